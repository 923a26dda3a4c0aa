// The public vehicle operations: each forwards to the vehicle slot of the world's own operation
// table; the checks and curves that need no world answer at the baseline level.
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "engine/physics/physics_world.h"

// Guards the public vehicle calls against a null world, then hands them to the backend chosen for
// that world. A null world yields 0 or, for destruction, nothing; handles, wheel indices and
// pointers go on unchecked, so the backend functions must judge them. The validity query instead
// reads the vehicle store directly, and the three helpers at the end take no world.
PhysicsHandle physics_vehicle_create(PhysicsWorld* world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc) {
  if (!world) return 0;
  return world->backend->vehicle_create(world, chassis, desc);
}

void physics_vehicle_destroy(PhysicsWorld* world, PhysicsHandle vehicle) {
  if (world) world->backend->vehicle_destroy(world, vehicle);
}

i32 physics_vehicle_set_wheel_input(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input) {
  return world ? world->backend->vehicle_set_wheel_input(world, vehicle, wheel, input) : 0;
}

i32 physics_vehicle_set_wheel_settings(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                       const PhysicsWheelSettings* settings) {
  return world ? world->backend->vehicle_set_wheel_settings(world, vehicle, wheel, settings) : 0;
}

i32 physics_vehicle_set_wheel_params(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin,
                                     const PhysicsWheelImpulses* impulses) {
  return world ? world->backend->vehicle_set_wheel_params(world, vehicle, wheel, spin, impulses) : 0;
}

i32 physics_vehicle_get_wheel_state(PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* out) {
  return world ? world->backend->vehicle_get_wheel_state(world, vehicle, wheel, out) : 0;
}

// A handle holds the generation in its high 32 bits and the slot in its low 32: 0x0000000300000005
// means slot 5, generation 3. A zero generation is refused, so handle 0 is never valid.
bool physics_vehicle_is_valid(const PhysicsWorld* world, PhysicsHandle vehicle) {
  if (!world || (vehicle >> 32) == 0 || !world->vehicle_store) return false;
  const PhysVehicleStore* s = world->vehicle_store;
  u32 i = (u32)vehicle;
  // The bound must be tested before the slot is read. A pending vehicle already counts as valid,
  // since only the free state is excluded.
  return i < s->count && s->slots[i].generation == (u32)(vehicle >> 32) && s->slots[i].state != PHYS_VEHICLE_FREE;
}

// Writes through the pointer, so pass a copy if the original axes matter.
const char* physics_wheel_check_settings(PhysicsWheelSettings* settings) {
  return phys_sse42::phys_wheel_check_settings(settings);
}

f32 physics_friction_curve_eval(const PhysicsFrictionCurve* curve, f32 s) {
  return phys_sse42::phys_friction_curve_value(curve, s);
}

f32 physics_wheel_acos(f32 x) { return phys_sse42::phys_wheel_acos_poly(x); }
