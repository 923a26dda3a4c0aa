// Vehicles: creation and its checks, the vehicle slots and their commands, the wheel operations,
// the wheel rays, the per-step vehicle plan (ground links, colours, four-vehicle groups and their
// wheel bundles), the per-substep wheel rows, the wheel kernels and the write-back.
#include "engine/physics/physics_vehicle_internal.h"

#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_shape.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_world.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_query.h"
#include "engine/physics_collision/physics_terrain.h"
#include "engine/physics_collision/physics_tree.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <float.h>
#include <math.h>
#include <string.h>

// Simulates wheels as rays cast from a chassis body, with constraint rows for suspension, rolling,
// side grip and motor. Creation and destruction queue commands, and a vehicle becomes active or is
// released when its command applies. The step's casts find the ground, step setup then sorts
// vehicles into solver colours and copies their wheels into bundles of four lanes, the kernels
// work on those copies in each substep, and the write-back returns the results to the wheels.
// Bundles point at the wheels, so wheel memory must stay in place from setup to write-back.
QX_PHYS_NS_BEGIN

static const f32 PHYS_VEHICLE_DEFAULT_SLOPE = 1.3962634f;
static const f32 PHYS_HALF_PI_F = 1.5707964f;
static const f32 PHYS_WHEEL_TWO_PI = 6.2831855f;

// ---- small helpers -----------------------------------------------------------------------------

static f32 phys_len(v3 a) { return sqrtf(v3_len_sq(a)); }

// A vector of length 0 comes back as zero and not as NaN, so callers can pass a vanishing cross
// product.
static v3 phys_unit(v3 a) {
  f32 l = phys_len(a);
  return l > 0.0f ? v3_scale(a, 1.0f / l) : v3{0, 0, 0};
}

// I⁻¹ v for a symmetric xx, yy, zz, xy, xz, yz row.
static inline __attribute__((always_inline)) v3 phys_inertia_mul(const f32 i[6], v3 v) {
  return v3{i[0] * v.x + i[3] * v.y + i[4] * v.z, i[3] * v.x + i[1] * v.y + i[5] * v.z,
            i[4] * v.x + i[5] * v.y + i[2] * v.z};
}

// The store is made by the first vehicle; until then the pointer is null, which lookups such as
// phys_vehicle_get test for. Slot 0 is a real slot, so after the memset both ends of the free list
// have to be set to PHYS_NONE.
static PhysVehicleStore* phys_vehicle_store(PhysicsWorld* w) {
  if (!w->vehicle_store) {
    PhysVehicleStore* s = (PhysVehicleStore*)phys_world_realloc(w, nullptr, 0, sizeof(PhysVehicleStore), 64);
    memset(s, 0, sizeof(*s));
    s->free_head = s->free_tail = PHYS_NONE;
    w->vehicle_store = s;
  }
  return w->vehicle_store;
}

// A handle resolves while its generation matches the slot's. Release moves the generation on, so
// an old handle of a reused slot gives null. Pending vehicles resolve as well, which lets wheels
// be given input before the add command applies. The result points into an array that can move
// when it grows, so it must not be kept across a create.
static PhysVehicle* phys_vehicle_get(const PhysicsWorld* w, PhysicsHandle h) {
  const PhysVehicleStore* s = w ? w->vehicle_store : nullptr;
  if (!s || (h >> 32) == 0) return nullptr;
  u32 i = (u32)h;
  if (i >= s->count) return nullptr;
  PhysVehicle* v = &s->slots[i];
  if (v->generation != (u32)(h >> 32) || v->state == PHYS_VEHICLE_FREE) return nullptr;
  return v;
}

// Null covers both a stale handle and a wheel index past the vehicle's count, so the setters and
// the state query need one test.
static PhysWheel* phys_vehicle_wheel(const PhysicsWorld* w, PhysicsHandle h, u32 wheel) {
  PhysVehicle* v = phys_vehicle_get(w, h);
  return v && wheel < v->wheel_count ? &v->wheels[wheel] : nullptr;
}

// A pending body passes this test too, because only the free state is refused. A vehicle can
// therefore be created on a chassis whose own add command is still waiting.
static bool phys_body_live(const PhysicsWorld* w, u32 index, i32 generation) {
  return index < w->slot_count && w->slots[index].generation == generation && w->slots[index].set != PHYS_SLOT_FREE;
}

// ---- checks ------------------------------------------------------------------------------------

static bool phys_curve_finite(const PhysicsFrictionCurve* c) {
  // Entries past count are tested as well, so unused curve points must also hold finite numbers.
  for (u32 i = 0; i < 4; ++i)
    if (!f32_finite(c->x[i]) || !f32_finite(c->y[i])) return false;
  return true;
}

// Equal neighbours are accepted, for example x = 0, 0.1, 0.1, 1; phys_curve_eval is written so
// that such a step does not divide by zero.
static bool phys_friction_curve_valid(const PhysicsFrictionCurve* c) {
  if (c->count > 4) return false;
  for (u32 i = 1; i < c->count; ++i)
    if (!(c->x[i] >= c->x[i - 1])) return false;
  return true;
}

// Normalises in place, which is why the wheel check takes its settings through a non-const
// pointer. Lengths of 1e-6 or less are refused, since scaling them up would mostly amplify
// rounding.
static bool phys_normalize_checked(v3* a) {
  f32 l = phys_len(*a);
  if (!(l > 1e-6f)) return false;
  *a = v3_scale(*a, 1.0f / l);
  return true;
}

// Returns null for usable settings, otherwise the reason as text for the caller's log line. As a
// side effect the four axes are left at unit length, and the later code relies on that. The finite
// test comes first so that the comparisons after it see ordinary numbers.
static const char* phys_wheel_check(PhysicsWheelSettings* s) {
  const f32 scalars[] = {s->suspension_min, s->suspension_max, s->suspension_preload, s->stiffness, s->damping,
                         s->radius,         s->inertia,        s->spin_damping,       s->brake_torque,
                         s->handbrake_torque};
  bool finite = v3_finite(s->position) && v3_finite(s->suspension_dir) && v3_finite(s->steer_axis) &&
                v3_finite(s->wheel_up) && v3_finite(s->wheel_forward) && phys_curve_finite(&s->longitudinal_friction) &&
                phys_curve_finite(&s->lateral_friction);
  for (f32 v : scalars) finite = finite && f32_finite(v);
  if (!finite) return "a value that is not finite";
  if (!phys_normalize_checked(&s->suspension_dir) || !phys_normalize_checked(&s->steer_axis) ||
      !phys_normalize_checked(&s->wheel_up) || !phys_normalize_checked(&s->wheel_forward))
    return "a zero axis";
  // Both axes have unit length by now, so the cross product's length is the sine of their angle:
  // 0.001 is about 0.06 degrees. The steering frame is built from this cross product and would
  // have no axle for parallel axes.
  if (!(phys_len(v3_cross(s->wheel_up, s->wheel_forward)) >= 0.001f)) return "wheel_up parallel to wheel_forward";
  // Both values are inverted when a lane is filled, so neither may be 0.
  if (!(s->radius > 0.0f && s->inertia > 0.0f)) return "a radius or inertia not above zero";
  // min equal to max is allowed and means no travel; the substep update then leaves the spring row
  // off and the bump stop carries the wheel.
  if (!(s->suspension_min >= 0.0f && s->suspension_min <= s->suspension_max))
    return "suspension lengths outside 0 <= min <= max";
  if (!(s->stiffness >= 0.0f && s->damping >= 0.0f && s->spin_damping >= 0.0f)) return "a negative stiffness or damping";
  if (!(s->brake_torque >= 0.0f && s->handbrake_torque >= 0.0f)) return "a negative brake torque";
  if (!phys_friction_curve_valid(&s->longitudinal_friction) || !phys_friction_curve_valid(&s->lateral_friction))
    return "a friction curve with more than 4 points or unsorted x";
  return nullptr;
}

const char* phys_wheel_check_settings(PhysicsWheelSettings* s) { return phys_wheel_check(s); }

// A tire weight of 0 selects the geometric mean in phys_mix, where the ground weight plays no part
// and so is not checked. With a tire weight above 0 the sum of both weights is above 0 too, which
// makes it a usable divisor.
static bool phys_weights_ok(f32 tire, f32 ground) {
  return tire == 0.0f || (tire > 0.0f && f32_finite(tire) && ground >= 0.0f && f32_finite(ground));
}

// ---- slots -------------------------------------------------------------------------------------

static u32 phys_vehicle_take_slot(PhysicsWorld* w, PhysVehicleStore* s) {
  // Freed slots leave at the head of the list and return at its tail, so the slot that has been
  // free longest is reused first. A fresh slot starts at generation 1, because a handle whose high
  // half is 0 means none. Growth may move the array: fetch the slot's address after this call, not
  // before.
  u32 i;
  if (s->free_head != PHYS_NONE) {
    i = s->free_head;
    s->free_head = s->slots[i].next_free;
    // Taking the last entry must clear the tail as well, or the next release would append to a
    // slot that is in use.
    if (s->free_head == PHYS_NONE) s->free_tail = PHYS_NONE;
  } else {
    i = s->count;
    QX_ASSERTF(i < PHYS_VEHICLE_MAX_SLOTS, "physics: more than 2^26 vehicles");
    if (i >= s->capacity) {
      // Capacity goes 16, 32, 64 and so on. The memset below clears the part past the copied
      // slots, so a new slot starts with a null wheel pointer.
      u32 cap = s->capacity ? s->capacity * 2 : 16;
      PhysVehicle* n = (PhysVehicle*)phys_world_realloc(w, s->slots, sizeof(PhysVehicle) * s->count,
                                                        sizeof(PhysVehicle) * cap, 64);
      memset(n + s->count, 0, sizeof(PhysVehicle) * (cap - s->count));
      s->slots = n;
      s->capacity = cap;
    }
    s->count++;
    s->slots[i].generation = 1;
  }
  s->live++;
  w->vehicle_slot_count = s->count;
  w->vehicle_count = s->live;
  return i;
}

// A link of the chassis goes: its island may split at the next chance.
static void phys_vehicle_link_removed(PhysicsWorld* w, const PhysVehicle* v) {
  // A chassis that is gone, or has no island (a negative index), has no counter to raise.
  if (!phys_body_live(w, v->chassis_index, v->chassis_generation)) return;
  i32 island = w->bodies[v->chassis_index].island;
  if (island >= 0) w->islands[island].removed++;
}

// Frees the wheels and puts the slot at the tail of the free list. Called while commands are
// applied, not from the public destroy, so handles and wheels stay usable up to that point.
static void phys_vehicle_release(PhysicsWorld* w, u32 i) {
  PhysVehicleStore* s = w->vehicle_store;
  PhysVehicle* v = &s->slots[i];
  // The counter is raised once however many wheels were linked. This has to come before the
  // memset, which wipes the chassis reference it needs.
  for (u32 k = 0; k < v->wheel_count && v->wheels; ++k)
    if (v->wheels[k].linked) {
      phys_vehicle_link_removed(w, v);
      break;
    }
  if (v->wheels) tlsf_allocator_free(w->heap, v->wheels);
  // The generation is read before the slot is cleared. When the next value would be 0 or
  // 0xFFFFFFFF it restarts at 1, so a handle's high half cannot become 0.
  u32 gen = v->generation + 1;
  memset(v, 0, sizeof(*v));
  v->generation = gen == 0 || gen == 0xFFFFFFFFu ? 1 : gen;
  v->state = PHYS_VEHICLE_FREE;
  v->next_free = PHYS_NONE;
  if (s->free_tail != PHYS_NONE) s->slots[s->free_tail].next_free = i;
  else s->free_head = i;
  s->free_tail = i;
  s->live--;
  w->vehicle_count = s->live;
}

// ---- operations --------------------------------------------------------------------------------

PhysicsHandle phys_vehicle_create(PhysicsWorld* w, PhysicsHandle chassis, const PhysicsVehicleDesc* d) {
  // All checks run before the store is touched, so a refused description returns 0 and leaves no
  // slot, wheel memory or command behind. On success the handle works at once for the wheel calls,
  // but the vehicle stays pending, without casts or solver rows, until its add command applies.
  if (!w) return 0;
  u32 ci = (u32)chassis;
  i32 cg = (i32)(chassis >> 32);
  if (!d || (chassis >> 32) == 0 || !phys_body_live(w, ci, cg)) {
    LOG_ERROR("physics", "physics_vehicle_create: %", "no desc or an invalid chassis");
    return 0;
  }
  // The first reason found ends the chain. The vehicle-wide friction weights are checked even when
  // per-wheel weights will replace them. The slope test is a negated range test, so a NaN is
  // refused too.
  const char* why = nullptr;
  if (w->bodies[ci].type != PHYSICS_BODY_DYNAMIC) why = "the chassis is not dynamic";
  else if (d->wheel_count < 1 || d->wheel_count > PHYS_VEHICLE_MAX_WHEELS || !d->wheels) why = "1 to 32 wheels";
  else if (d->anti_roll_bar_count > 0 && !d->anti_roll_bars) why = "anti-roll bars missing";
  else if (!(d->max_slope >= 0.0f && d->max_slope <= PHYS_HALF_PI_F)) why = "max_slope outside [0, pi / 2]";
  else if (!phys_weights_ok(d->tire_friction_weight, d->ground_friction_weight))
    why = "friction weights not tire > 0 and ground >= 0";
  else if (d->wheel_friction_weights) {
    // The array holds tire and ground weight in pairs: wheel 3 uses entries 6 and 7.
    for (u32 i = 0; i < d->wheel_count && !why; ++i)
      if (!phys_weights_ok(d->wheel_friction_weights[2 * i], d->wheel_friction_weights[2 * i + 1]))
        why = "a wheel's friction weights not tire > 0 and ground >= 0";
  }
  if (why) {
    LOG_ERROR("physics", "physics_vehicle_create: %", why);
    return 0;
  }
  // Working copies, since the check normalises the axes and the description is const. The
  // wheel-count test above keeps the loop inside this array.
  PhysicsWheelSettings settings[PHYS_VEHICLE_MAX_WHEELS];
  for (u32 i = 0; i < d->wheel_count; ++i) {
    settings[i] = d->wheels[i];
    const char* r = phys_wheel_check(&settings[i]);
    if (r) {
      LOG_ERROR("physics", "physics_vehicle_create: wheel %: %", i, r);
      return 0;
    }
  }
  // A wheel has room for one partner and one stiffness, so a second bar on the same wheel is
  // refused. The relation is stored on both sides: a bar between wheels 0 and 1 gives partner[0] =
  // 1 and partner[1] = 0.
  u32 partner[PHYS_VEHICLE_MAX_WHEELS];
  f32 bar[PHYS_VEHICLE_MAX_WHEELS];
  for (u32 i = 0; i < d->wheel_count; ++i) partner[i] = PHYS_NONE, bar[i] = 0.0f;
  for (u32 b = 0; b < d->anti_roll_bar_count; ++b) {
    const PhysicsAntiRollBar* r = &d->anti_roll_bars[b];
    if (r->wheel_a >= d->wheel_count || r->wheel_b >= d->wheel_count || r->wheel_a == r->wheel_b ||
        partner[r->wheel_a] != PHYS_NONE || partner[r->wheel_b] != PHYS_NONE || !(r->stiffness >= 0.0f) ||
        !f32_finite(r->stiffness)) {
      LOG_ERROR("physics",
                "physics_vehicle_create: anti-roll bar % names a bad wheel, one in another bar, or a negative stiffness",
                b);
      return 0;
    }
    partner[r->wheel_a] = r->wheel_b;
    partner[r->wheel_b] = r->wheel_a;
    bar[r->wheel_a] = bar[r->wheel_b] = r->stiffness;
  }
  PhysVehicleStore* s = phys_vehicle_store(w);
  u32 slot = phys_vehicle_take_slot(w, s);
  PhysVehicle* v = &s->slots[slot];
  u64 bytes = sizeof(PhysWheel) * (u64)d->wheel_count;
  PhysWheel* wheels = (PhysWheel*)phys_world_realloc(w, nullptr, 0, bytes, 64);
  memset(wheels, 0, bytes);
  for (u32 i = 0; i < d->wheel_count; ++i) {
    PhysWheel* wh = &wheels[i];
    wh->settings = settings[i];
    // Until its first cast a wheel counts as fully extended and without ground.
    wh->cast_length = wh->solved_length = settings[i].suspension_max;
    wh->ground_index = PHYS_NONE;
    wh->tire_friction_weight = d->wheel_friction_weights ? d->wheel_friction_weights[2 * i] : d->tire_friction_weight;
    wh->ground_friction_weight =
        d->wheel_friction_weights ? d->wheel_friction_weights[2 * i + 1] : d->ground_friction_weight;
    wh->partner = partner[i];
    wh->bar_stiffness = bar[i];
  }
  v->wheels = wheels;
  v->state = PHYS_VEHICLE_PENDING;
  v->chassis_index = ci;
  v->chassis_generation = cg;
  v->wheel_count = d->wheel_count;
  v->next_free = PHYS_NONE;
  // Mask in the high half, category in the low half; phys_wheel_cast_init takes them apart in the
  // same way.
  v->filter = (u64)d->mask << 32 | d->category;
  // A max_slope of 0 selects the default, which is 80 degrees: its cosine is about 0.17, and
  // ground whose normal has no larger part along up is ignored. At pi / 2 the float cosine comes
  // out slightly below 0, hence the clamp.
  f32 c = cosf(d->max_slope == 0.0f ? PHYS_VEHICLE_DEFAULT_SLOPE : d->max_slope);
  v->cos_max_slope = c > 0.0f ? c : 0.0f;
  // Intervals 0 and 1 mean the same: a cast in each substep.
  v->cast_interval = d->cast_interval ? d->cast_interval : 1;
  if (!w->solver.kernels) w->solver.kernels = phys_joint_kernels();
  PhysCommand cmd = {};
  // Slot and generation travel with the command, so that it can be recognised as stale if the slot
  // has been released by the time it applies.
  cmd.index = slot;
  cmd.generation = (i32)v->generation;
  cmd.kind = PHYS_CMD_ADD_VEHICLE;
  phys_command_push(w, &cmd);
  return ((u64)v->generation << 32) | slot;
}

// Only queues the release. A second destroy queued before the first has applied passes this lookup
// too; when it is applied the generation has moved on and it is counted as stale.
void phys_vehicle_destroy(PhysicsWorld* w, PhysicsHandle h) {
  PhysVehicle* v = phys_vehicle_get(w, h);
  if (!v) return;
  PhysCommand cmd = {};
  cmd.index = (u32)h;
  cmd.generation = (i32)(h >> 32);
  cmd.kind = PHYS_CMD_DESTROY_VEHICLE;
  phys_command_push(w, &cmd);
}

void phys_vehicle_apply_command(PhysicsWorld* w, u32 kind, u32 slot, i32 generation) {
  PhysVehicleStore* s = w->vehicle_store;
  if (!s || slot >= s->count || s->slots[slot].generation != (u32)generation) {
    w->stale_commands++;
    return;
  }
  PhysVehicle* v = &s->slots[slot];
  if (kind == PHYS_CMD_ADD_VEHICLE) {
    if (v->state != PHYS_VEHICLE_PENDING) return;
    const PhysBodySlot* c = v->chassis_index < w->slot_count ? &w->slots[v->chassis_index] : nullptr;
    // The chassis is tested again because it may have been destroyed since the vehicle was
    // created. Here a pending chassis is refused, although create accepts it, so the body's add
    // command has to apply before the vehicle's. On failure the slot is released and the handle
    // the caller holds stops resolving.
    if (c && c->generation == v->chassis_generation && c->set != PHYS_SLOT_FREE && c->set != PHYS_SLOT_PENDING) {
      v->state = PHYS_VEHICLE_ACTIVE;
    } else {
      phys_vehicle_release(w, slot);
    }
    return;
  }
  if (v->state != PHYS_VEHICLE_ACTIVE) return;
  // The chassis (when it still lives) is woken so that it falls on its own.
  if (phys_body_live(w, v->chassis_index, v->chassis_generation) &&
      w->slots[v->chassis_index].set >= (i32)PHYS_SET_FIRST_SLEEPING)
    phys_body_wake(w, v->chassis_index);
  // Step setup sets this flag while a wheel spins or is driven, and clears it when that ends.
  // After the release setup no longer visits this chassis, so a flag left set would go on holding
  // the body awake.
  if (phys_body_live(w, v->chassis_index, v->chassis_generation))
    w->bodies[v->chassis_index].sleep_flags &= ~PHYS_SLEEP_HELD_AWAKE;
  phys_vehicle_release(w, slot);
}

static bool phys_floats_finite(const f32* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (!f32_finite(p[i])) return false;
  return true;
}

i32 phys_vehicle_set_wheel_input(PhysicsWorld* w, PhysicsHandle h, u32 wheel, const PhysicsWheelInput* in) {
  PhysWheel* wh = phys_vehicle_wheel(w, h, wheel);
  if (!wh || !in) return 0;
  // Reads the input as a plain array of six floats that begins at drive_torque. A field added,
  // moved or retyped among them needs a matching change here.
  if (!phys_floats_finite(&in->drive_torque, 6)) {
    LOG_ERROR("physics", "physics_vehicle_set_wheel_input: wheel %: %", wheel, "a value that is not finite");
    return 0;
  }
  // Written straight to the wheel, not through a command. Step setup copies steer, brake and
  // torques into the lanes, so input that comes after setup takes effect in the next step.
  wh->input = *in;
  return 1;
}

i32 phys_vehicle_set_wheel_settings(PhysicsWorld* w, PhysicsHandle h, u32 wheel, const PhysicsWheelSettings* in) {
  PhysWheel* wh = phys_vehicle_wheel(w, h, wheel);
  if (!wh || !in) return 0;
  // The check changes what it is given, and a refused setting must leave the wheel as it was, so
  // it runs on a copy.
  PhysicsWheelSettings copy = *in;
  const char* r = phys_wheel_check(&copy);
  if (r) {
    LOG_ERROR("physics", "physics_vehicle_set_wheel_settings: wheel %: %", wheel, r);
    return 0;
  }
  wh->settings = copy;
  return 1;
}

i32 phys_vehicle_set_wheel_params(PhysicsWorld* w, PhysicsHandle h, u32 wheel, f32 spin,
                                  const PhysicsWheelImpulses* imp) {
  // Sets the spin and, when given, the impulses the next step starts from. A null `imp` keeps the
  // stored impulses. Both are tested before either is written. The next setup takes over the
  // suspension, bump stop and lateral impulses only if the wheel has a ground.
  PhysWheel* wh = phys_vehicle_wheel(w, h, wheel);
  if (!wh) return 0;
  if (!f32_finite(spin) || (imp && !phys_floats_finite(&imp->suspension, 4))) {
    LOG_ERROR("physics", "physics_vehicle_set_wheel_params: wheel %: %", wheel, "a value that is not finite");
    return 0;
  }
  wh->spin = spin;
  if (imp) wh->impulses = *imp;
  return 1;
}

i32 phys_vehicle_get_wheel_state(PhysicsWorld* w, PhysicsHandle h, u32 wheel, PhysicsWheelState* out) {
  PhysWheel* wh = phys_vehicle_wheel(w, h, wheel);
  if (!wh || !out) return 0;
  // Without contact the ground handle, point, normal and ground velocity stay at these zeros, and
  // the length is reported as suspension_max.
  memset(out, 0, sizeof(*out));
  bool contact = wh->ground_index != PHYS_NONE;
  out->in_contact = contact ? 1 : 0;
  if (contact) {
    out->ground = ((u64)(u32)wh->ground_generation << 32) | wh->ground_index;
    out->contact_point = wh->contact_point;
    out->contact_normal = wh->contact_normal;
    out->suspension_length = wh->solved_length;
    out->ground_friction = wh->ground_friction;
    if (phys_body_live(w, wh->ground_index, wh->ground_generation) &&
        w->slots[wh->ground_index].set == (i32)PHYS_SET_AWAKE) {
      u32 row = w->slots[wh->ground_index].row;
      const PhysBodySet* a = &w->sets[PHYS_SET_AWAKE];
      const PhysVelocityRow* vr = &a->velocities[row];
      // The ground's velocity at the contact point is its linear velocity plus spin × arm, with
      // the arm taken from its centre of mass. It is read only for an awake ground; a static or
      // sleeping one reports zero.
      v3 r = v3_sub(wh->contact_point, a->states[row].world_center);
      out->ground_velocity = v3_add(vr->linear_velocity, v3_cross(vr->angular_velocity, r));
    }
  } else {
    out->suspension_length = wh->settings.suspension_max;
  }
  out->spin = wh->spin;
  out->angle = wh->angle;
  out->slip_ratio = wh->slip_ratio;
  out->slip_angle = wh->slip_angle;
  out->impulses = wh->impulses;
  out->steer = wh->input.steer;
  out->forward_dir = wh->forward;
  out->side_dir = wh->side;
  out->longitudinal_mu = wh->longitudinal_mu;
  out->lateral_mu = wh->lateral_mu;
  return 1;
}

// ---- casts ---------------------------------------------------------------------------------------

struct PhysWheelCast {
  // A ray together with the best hit so far. `best` is a fraction of `cast`, starting at 1 and
  // shrinking with each nearer hit, and `shape` is PHYS_NONE until something is hit. Several
  // searches can run over one record in turn (cached shapes, the trees, a single body), and each
  // can only improve the result.
  PhysicsWorld* world;
  u32 chassis;
  u32 category, mask;
  v3 start, cast;
  v3 up;
  f32 cos_slope;
  f32 best;
  u32 shape;
  v3 normal;
  u32 moved_body;  // a body posed with the substep's deltas below (PHYS_NONE: none)
  v3 moved_dp;
  quat moved_dq;
  const PhysWheel* cached;  // a wheel whose listed mesh leaves stand for its cached mesh shape
};

static v3 phys_world_up(const PhysicsWorld* w) {
  // Up is the direction against gravity. Without gravity there is no such direction and +y is
  // used, because the slope test needs one.
  f32 g2 = v3_len_sq(w->gravity);
  return g2 > 0.0f ? v3_scale(w->gravity, -1.0f / sqrtf(g2)) : v3{0, 1, 0};
}

static f32 phys_wheel_cast_shape(PhysWheelCast* c, u32 si, f32 max_fraction) {
  // Tests one shape and returns how far the search still has to look: max_fraction unchanged after
  // a skip or a miss, the hit's fraction after a nearer hit. Ray and up vector are taken into the
  // shape's frame once, so the slope test can compare the local normal with the local up.
  PhysicsWorld* w = c->world;
  const PhysShape* s = &w->shapes[si];
  if (s->body == c->chassis || (s->flags & PHYS_SHAPE_SENSOR)) return max_fraction;
  u32 cat = s->category, mask = s->mask;
  // A filter with category and mask both 0 stands for category 1 and a full mask. Both sides must
  // accept each other.
  if (cat == 0 && mask == 0) cat = 1, mask = 0xffffffffu;
  if (!(mask & c->category) || !(c->mask & cat)) return max_fraction;
  const PhysBodySlot* slot = &w->slots[s->body];
  const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
  quat body = quat_normalize(row->rotation);
  v3 origin = row->position;
  // The state row holds the pose without this step's movement, so the body's deltas are added
  // here. The body turns about its centre of mass: the rotation is applied first, then the origin
  // is found by stepping back from the moved centre along the new orientation.
  if (s->body == c->moved_body) {
    body = quat_normalize(quat_mul(c->moved_dq, body));
    origin = v3_sub(v3_add(row->world_center, c->moved_dp), quat_rotate(body, row->local_center));
  }
  v3 pos = v3_add(origin, quat_rotate(body, s->position));
  quat rot = quat_normalize(quat_mul(body, quat_normalize(s->rotation)));
  quat inv = quat_conj(rot);
  v3 o = quat_rotate(inv, v3_sub(c->start, pos)), d = quat_rotate(inv, c->cast), up = quat_rotate(inv, c->up);
  PhysicsShapeHit h;
  i32 got = 0;
  // For the one mesh whose leaves were listed under this wheel, those leaves are tested instead of
  // the whole tree. That holds only for a ray inside the cached box, which phys_wheel_cast_cached
  // checks before it sets `cached`.
  if (s->type == ColliderType_TriMesh && c->cached && c->cached->cache_mesh == si) {
    got = phys_wheel_ray_mesh_leaves((const PhysicsMeshBlob*)w->cooked[s->geom.index], c->cached->cache_leaves,
                                     c->cached->cache_leaf_count, o, d, max_fraction, up, c->cos_slope, &h);
  } else if (s->type == ColliderType_TriMesh) {
    got = phys_wheel_ray_mesh((const PhysicsMeshBlob*)w->cooked[s->geom.index], o, d, max_fraction, up, c->cos_slope,
                              &h);
  } else if (s->type == ColliderType_Terrain) {
    got = phys_wheel_ray_terrain(&w->terrains[s->geom.index].terrain, o, d, max_fraction, up, c->cos_slope, &h);
  } else if (s->type == ColliderType_Sphere || s->type == ColliderType_Capsule || s->type == ColliderType_Box ||
             s->type == ColliderType_Hull) {
    Collider target;
    phys_shape_copy(&target, w, s);
    got = physics_ray_convex(&target, o, d, max_fraction, &h);
    // Mesh and terrain casts are handed the slope limit; for convex shapes it is applied here. A
    // surface that is too steep counts as a miss, so the ray can still find other shapes farther
    // along.
    if (got && !(v3_dot(h.normal, up) > c->cos_slope)) got = 0;
  }
  // Strictly nearer: of two equal hits the first one found stays, and a hit at the very end of the
  // ray, fraction 1, does not count.
  if (!got || !(h.fraction < c->best)) return max_fraction;
  c->best = h.fraction;
  c->shape = si;
  c->normal = quat_rotate(rot, h.normal);
  return h.fraction;
}

static f32 phys_wheel_cast_hit(f32 max_fraction, u32, u64 user, void* context) {
  return phys_wheel_cast_shape((PhysWheelCast*)context, (u32)user, max_fraction);
}

// Writes one wheel's cast result.
static void phys_wheel_cast_store(PhysicsWorld* w, PhysWheel* wh, const PhysWheelCast* c, v3 dir, f32 len, u32 substep) {
  // The stamps are written for a miss as well. On a miss only the ground index is cleared; point,
  // normal and distances keep their old values and must not be read without a ground.
  wh->cast_stamp = w->step_stamp;
  wh->cast_substep = substep;
  if (c->shape == PHYS_NONE) {
    wh->ground_index = PHYS_NONE;
    return;
  }
  const PhysShape* sh = &w->shapes[c->shape];
  wh->ground_index = sh->body;
  wh->ground_generation = w->slots[sh->body].generation;
  wh->contact_point = v3_add(c->start, v3_scale(c->cast, c->best));
  wh->contact_normal = phys_unit(c->normal);
  wh->world_dir = dir;
  // The distance runs from the mount to the ground, and the suspension length is what remains
  // after the radius. A hit at 0.5 of a ray 0.8 long is at distance 0.4; with radius 0.3 the
  // length is 0.1. The distance itself stays unclamped, since the bump stop measures its overlap
  // from it.
  wh->hit_distance = c->best * len;
  f32 l = wh->hit_distance - wh->settings.radius;
  wh->cast_length = l > 0.0f ? l : 0.0f;
  wh->ground_friction = sh->friction;
}

static void phys_wheel_cast_init(PhysWheelCast* c, PhysicsWorld* w, const PhysVehicle* v, v3 up) {
  *c = PhysWheelCast{};
  // Sets what the wheels of one vehicle share. `best` and `shape` are 0 after this, and 0 is a
  // real shape index, so the caller must set them to 1 and PHYS_NONE, along with start and cast,
  // before each ray.
  c->world = w;
  c->chassis = v->chassis_index;
  c->category = (u32)v->filter, c->mask = (u32)(v->filter >> 32);
  if (c->category == 0 && c->mask == 0) c->category = 1, c->mask = 0xffffffffu;
  c->up = up;
  c->cos_slope = v->cos_max_slope;
  c->moved_body = PHYS_NONE;
}

// ---- candidate cache -------------------------------------------------------------------------------

struct PhysWheelGather {
  const PhysWheelCast* cast;
  PhysWheel* wheel;
};

// Lists the leaves of a static mesh shape under the wheel's box; more than the cache holds lists none.
static void phys_wheel_gather_leaves(const PhysicsWorld* w, u32 si, PhysWheel* wh) {
  // The leaves are listed in the shape's own frame from its pose at this moment. That is why the
  // caller asks for static bodies only: the list has to hold for the whole step.
  const PhysShape* s = &w->shapes[si];
  const PhysBodySlot* slot = &w->slots[s->body];
  const PhysBodyStateRow* row = &w->sets[slot->set].states[slot->row];
  quat body = quat_normalize(row->rotation);
  v3 pos = v3_add(row->position, quat_rotate(body, s->position));
  quat inv = quat_conj(quat_normalize(quat_mul(body, quat_normalize(s->rotation))));
  // The world box taken into the shape's frame, as the box of the rotated box.
  v3 centre = v3_scale(v3_add(wh->cache_box.min, wh->cache_box.max), 0.5f);
  v3 half = v3_scale(v3_sub(wh->cache_box.max, wh->cache_box.min), 0.5f);
  v3 c = quat_rotate(inv, v3_sub(centre, pos));
  v3 ax = quat_rotate(inv, v3{1, 0, 0}), ay = quat_rotate(inv, v3{0, 1, 0}), az = quat_rotate(inv, v3{0, 0, 1});
  // Along each local axis the half extent is the sum of the projections of the three world half
  // extents. A box of halves (1, 0.1, 1) turned 45 degrees about y gives (1.41, 0.1, 1.41). The
  // result can be too large but not too small, so no leaf is lost.
  v3 e = {fabsf(ax.x) * half.x + fabsf(ay.x) * half.y + fabsf(az.x) * half.z,
          fabsf(ax.y) * half.x + fabsf(ay.y) * half.y + fabsf(az.y) * half.z,
          fabsf(ax.z) * half.x + fabsf(ay.z) * half.y + fabsf(az.z) * half.z};
  v3 lo = v3_sub(c, e), hi = v3_add(c, e);
  const PhysicsMeshBlob* m = (const PhysicsMeshBlob*)w->cooked[s->geom.index];
  if (!m || m->node_count == 0) return;
  const PhysMeshNode* nodes = phys_mesh_nodes(m);
  // Each visit pops one node and pushes at most two, so the stack grows by at most one entry per
  // level.
  u32 stack[PHYS_MESH_MAX_DEPTH + 2];
  u32 top = 0, count = 0;
  stack[top++] = 0;
  while (top) {
    u32 ni = stack[--top];
    const PhysMeshNode* n = &nodes[ni];
    if (n->lower.x > hi.x || n->upper.x < lo.x || n->lower.y > hi.y || n->upper.y < lo.y || n->lower.z > hi.z ||
        n->upper.z < lo.z)
      continue;
    // Low bits 3 mark a leaf. Otherwise the first child is the next node and the upper bits are
    // the distance to the second: node 7 with data 40 has its children at 8 and 17.
    if ((n->data & 3) == 3) {
      if (n->data <= 3) continue;  // an empty leaf
      if (count == PHYS_WHEEL_CACHE_LEAVES) return;
      wh->cache_leaves[count++] = ni;
      continue;
    }
    stack[top++] = ni + (n->data >> 2);
    stack[top++] = ni + 1;
  }
  // Set last. When the mesh is empty or has too many leaves, the function returns earlier,
  // cache_mesh stays PHYS_NONE and the cast goes through the whole mesh; leaves already written
  // are then ignored.
  wh->cache_mesh = si;
  wh->cache_leaf_count = count;
}

static bool phys_wheel_gather(u32, u64 user, void* context) {
  PhysWheelGather* g = (PhysWheelGather*)context;
  const PhysWheelCast* c = g->cast;
  const PhysicsWorld* w = c->world;
  PhysWheel* wh = g->wheel;
  u32 si = (u32)user;
  const PhysShape* s = &w->shapes[si];
  // The same exclusions as in phys_wheel_cast_shape. The two must stay in step: a shape dropped
  // here but accepted there would be missed whenever the cache is used.
  if (s->body == c->chassis || (s->flags & PHYS_SHAPE_SENSOR)) return true;
  u32 cat = s->category, mask = s->mask;
  if (cat == 0 && mask == 0) cat = 1, mask = 0xffffffffu;
  if (!(mask & c->category) || !(c->mask & cat)) return true;
  if (wh->cache_count == (i32)PHYS_WHEEL_CACHE_SHAPES) {
    wh->cache_count = -1;  // a seventh candidate: this step casts the trees
    return false;
  }
  wh->cache_shapes[wh->cache_count++] = si;
  // A wheel has room for one leaf list, and the first static mesh that fits takes it. Other meshes
  // are still cached as shapes and cast in full.
  if (s->type == ColliderType_TriMesh && wh->cache_mesh == PHYS_NONE && w->bodies[s->body].type == PHYSICS_BODY_STATIC)
    phys_wheel_gather_leaves(w, si, wh);
  return true;
}

// Refills a wheel's cache for the segment of the cast `c`, its box grown by `grow`.
static void phys_wheel_cache_fill(PhysicsWorld* w, PhysWheel* wh, const PhysWheelCast* c, f32 grow) {
  // Collects the shapes near the ray from tree 1, which holds what is not awake, and then from
  // tree 0. If the first query already overflowed, the count is -1 and the second must not run,
  // because it would append at index -1.
  v3 end = v3_add(c->start, c->cast);
  v3 g = {grow, grow, grow};
  wh->cache_box = aabb{v3_sub(v3_min(c->start, end), g), v3_add(v3_max(c->start, end), g)};
  wh->cache_stamp = w->step_stamp;
  wh->cache_count = 0;
  wh->cache_mesh = PHYS_NONE;
  wh->cache_leaf_count = 0;
  PhysWheelGather gather = {c, wh};
  phys_tree_query_aabb(&w->trees[1], wh->cache_box, (u64)c->mask, 0, phys_wheel_gather, &gather);
  if (wh->cache_count >= 0)
    phys_tree_query_aabb(&w->trees[0], wh->cache_box, (u64)c->mask, 0, phys_wheel_gather, &gather);
}

// Casts over the wheel's cached candidates when the cache is this step's, complete and covers the
// segment; false sends the caller to the trees. After the first substep only bodies that are not
// awake are taken from it, as from the static tree.
static bool phys_wheel_cast_cached(PhysWheelCast* c, const PhysWheel* wh, u32 substep) {
  const PhysicsWorld* w = c->world;
  // Each refusal leaves the cast record untouched, so the caller can go on with the trees. A stamp
  // from another step means the cache was not filled in this one, as happens for a wheel that was
  // not due in substep 0.
  if (wh->cache_stamp != w->step_stamp || wh->cache_count < 0) return false;
  v3 end = v3_add(c->start, c->cast);
  v3 lo = v3_min(c->start, end), hi = v3_max(c->start, end);
  const aabb* b = &wh->cache_box;
  if (lo.x < b->min.x || lo.y < b->min.y || lo.z < b->min.z || hi.x > b->max.x || hi.y > b->max.y || hi.z > b->max.z)
    return false;
  // The leaf list is in force only during this loop. It is reset afterwards because the same
  // record may go on to tree casts or to the moving body's shapes.
  c->cached = wh;
  for (i32 i = 0; i < wh->cache_count && c->best > 0.0f; ++i) {
    u32 si = wh->cache_shapes[i];
    if (substep > 0 && w->slots[w->shapes[si].body].set == (i32)PHYS_SET_AWAKE) continue;
    phys_wheel_cast_shape(c, si, c->best);
  }
  c->cached = nullptr;
  return true;
}

static bool phys_wheel_cast_due(const PhysicsWorld* w, const PhysVehicle* v, u32 wheel, u32 substep) {
  u32 substeps = w->substep_count ? w->substep_count : 1;
  // Substeps are counted through the whole run and the wheel index shifts the turn, so wheels
  // share out the casts. With 4 substeps and interval 4, wheel 0 casts in substep 0, wheel 1 in
  // substep 3, wheel 2 in substep 2 and wheel 3 in substep 1.
  return v->cast_interval < 2 || (substeps * (u32)w->step_count + substep + wheel) % v->cast_interval == 0;
}

static void phys_vehicle_cast_wheels(PhysicsWorld* w, u32 slot, v3 up, f32 dt) {
  // The cast for substep 0, from the chassis pose in its state row. A vehicle whose chassis sleeps
  // is skipped, and its wheels keep the ground they last had. It writes to its own wheels and to a
  // shared counter, which is atomic.
  PhysVehicle* v = &w->vehicle_store->slots[slot];
  if (v->state != PHYS_VEHICLE_ACTIVE || !phys_body_live(w, v->chassis_index, v->chassis_generation)) return;
  const PhysBodySlot* cs = &w->slots[v->chassis_index];
  if (cs->set != (i32)PHYS_SET_AWAKE) return;
  const PhysBodyStateRow* st = &w->sets[PHYS_SET_AWAKE].states[cs->row];
  quat q = quat_normalize(st->rotation);
  // The pose is rebuilt from the centre of mass, as the later substeps do it, to get the body
  // origin that wheel positions refer to.
  v3 origin = v3_sub(st->world_center, quat_rotate(q, st->local_center));
  PhysWheelCast c;
  phys_wheel_cast_init(&c, w, v, up);
  u32 casts = 0;
  // With later substeps to come, the candidates under each wheel are gathered once for the step:
  // the box reaches as far as the chassis and the ground can carry the segment in one step.
  bool refill = w->substep_count > 1;
  f32 margin = 0.0f, reach = 0.0f;
  if (refill) {
    const PhysVelocityRow* vr = &w->sets[PHYS_SET_AWAKE].velocities[cs->row];
    // `margin` covers straight movement during the step plus a spare 0.05: with gravity 10, speed
    // 20 and dt 1/60 it is about 0.003 + 0.333 + 0.05 = 0.386. `reach` is the angle turned in the
    // step; multiplied by the ray's farthest distance from the centre of mass it covers the
    // turning. A wheel that still leaves the box falls back to the tree.
    margin = phys_len(w->gravity) * dt * dt + phys_len(vr->linear_velocity) * dt + 0.05f;
    reach = phys_len(vr->angular_velocity) * dt;
  }
  for (u32 i = 0; i < v->wheel_count; ++i) {
    PhysWheel* wh = &v->wheels[i];
    const PhysicsWheelSettings* s = &wh->settings;
    if (!phys_wheel_cast_due(w, v, i, 0)) continue;
    f32 len = s->suspension_max + s->radius;
    v3 dir = quat_rotate(q, s->suspension_dir);
    c.start = v3_add(origin, quat_rotate(q, s->position));
    c.cast = v3_scale(dir, len);
    c.best = 1.0f;
    c.shape = PHYS_NONE;
    if (refill) phys_wheel_cache_fill(w, wh, &c, (phys_len(v3_sub(c.start, st->world_center)) + len) * reach + margin);
    if (!phys_wheel_cast_cached(&c, wh, 0)) {
      const v3 zero = {0, 0, 0};
      // The second tree is searched only up to the best hit of the first, and not at all when that
      // hit is at fraction 0 and cannot be beaten.
      phys_tree_cast(&w->trees[1], c.start, zero, c.cast, 1.0f, (u64)c.mask, 0, phys_wheel_cast_hit, &c);
      if (c.best > 0.0f)
        phys_tree_cast(&w->trees[0], c.start, zero, c.cast, c.best, (u64)c.mask, 0, phys_wheel_cast_hit, &c);
    }
    phys_wheel_cast_store(w, wh, &c, dir, len, 0);
    ++casts;
  }
  // Relaxed order is enough: the counter is a statistic and no other data depends on it.
  if (casts) __atomic_add_fetch(&w->vehicle_store->casts, casts, __ATOMIC_RELAXED);
}

// A later substep's cast of one wheel from the chassis's pose of that substep: the static tree,
// then the shapes of the awake dynamic body the wheel stood on, posed with its own deltas. A hit
// counts only on that body or, without one, on a body that is not awake.
static void phys_wheel_recast(PhysicsWorld* w, PhysWheelBundle* b, u32 lane, u32 substep, v3 origin, quat q,
                              const PhysSolverBodies* bodies) {
  // Runs inside the solve, from the substep update. The result overwrites the wheel's stored
  // ground, so the update reads the ground after this call.
  PhysWheelLane* L = &b->lanes[lane];
  PhysWheel* wh = L->wheel;
  // The inverse of the packing in phys_wheel_lane_fill: 32 times the slot plus the wheel.
  u32 slot = (u32)b->code[lane] >> 5, k = (u32)b->code[lane] & 31;
  const PhysVehicle* v = &w->vehicle_store->slots[slot];
  if (!phys_wheel_cast_due(w, v, k, substep)) return;
  const PhysicsWheelSettings* s = &wh->settings;
  PhysWheelCast c;
  phys_wheel_cast_init(&c, w, v, phys_world_up(w));
  f32 len = s->suspension_max + s->radius;
  v3 dir = quat_rotate(q, s->suspension_dir);
  c.start = v3_add(origin, quat_rotate(q, s->position));
  c.cast = v3_scale(dir, len);
  c.best = 1.0f;
  c.shape = PHYS_NONE;
  u32 remembered = PHYS_NONE;
  // The mask bit is from setup, while the wheel's ground may have been cleared by a cast in an
  // earlier substep, so both are tested before the ground is used.
  if (((b->ground_mask >> lane) & 1) && wh->ground_index != PHYS_NONE) {
    remembered = wh->ground_index;
    const PhysVelocityRow* gr = &bodies->awake_velocities[b->ground_row[lane]];
    c.moved_body = remembered;
    c.moved_dp = gr->delta_position;
    c.moved_dq = gr->delta_rotation;
  }
  if (!phys_wheel_cast_cached(&c, wh, substep)) {
    const v3 zero = {0, 0, 0};
    phys_tree_cast(&w->trees[1], c.start, zero, c.cast, 1.0f, (u64)c.mask, 0, phys_wheel_cast_hit, &c);
  }
  if (remembered != PHYS_NONE) {
    // The awake body is reached through its own shape list, starting from the best hit of the cast
    // before it. Tree 0 is not searched in later substeps.
    for (i32 si = w->bodies[remembered].first_shape; si >= 0 && c.best > 0.0f; si = (i32)w->shapes[si].next)
      phys_wheel_cast_shape(&c, (u32)si, c.best);
  }
  if (c.shape != PHYS_NONE) {
    u32 body = w->shapes[c.shape].body;
    // Without a moving ground a body that is not awake counts: a sleeping one stands still this step
    // and wakes with the chassis at the next step's start.
    bool keep = remembered != PHYS_NONE ? body == remembered : w->slots[body].set != (i32)PHYS_SET_AWAKE;
    // A refused hit is stored as a miss, and the wheel is without ground for this substep.
    if (!keep) c.shape = PHYS_NONE;
  }
  phys_wheel_cast_store(w, wh, &c, dir, len, substep);
  __atomic_add_fetch(&w->vehicle_store->casts, 1u, __ATOMIC_RELAXED);
}

void phys_vehicle_cast_chunk(PhysicsWorld* w, u32 chunk, f32 dt) {
  PhysVehicleStore* s = w->vehicle_store;
  if (!s) return;
  v3 up = phys_world_up(w);
  // A chunk is four slots: chunk 2 covers slots 8 to 11. The last chunk may be partly empty.
  for (u32 i = chunk * 4; i < chunk * 4 + 4 && i < s->count; ++i) phys_vehicle_cast_wheels(w, i, up, dt);
}

// ---- waking across the wheels ---------------------------------------------------------------------

u32 phys_vehicle_wake_grounds(PhysicsWorld* w) {
  // Keeps a chassis in one island with the dynamic bodies its wheels stand on, so that they sleep
  // and wake together. For each wheel it drops an outdated link, wakes a sleeping chassis whose
  // ground moves, wakes a sleeping ground under an awake chassis, and then merges the two islands.
  // It works from the ground stored by the latest cast and returns how many wakes it asked for.
  PhysVehicleStore* s = w->vehicle_store;
  if (!s || s->live == 0) return 0;
  u32 woken = 0;
  for (u32 i = 0; i < s->count; ++i) {
    PhysVehicle* v = &s->slots[i];
    if (v->state != PHYS_VEHICLE_ACTIVE || !phys_body_live(w, v->chassis_index, v->chassis_generation)) continue;
    for (u32 k = 0; k < v->wheel_count; ++k) {
      PhysWheel* wh = &v->wheels[k];
      u32 g = wh->ground_index;
      bool dynamic = g != PHYS_NONE && phys_body_live(w, g, wh->ground_generation) &&
                     w->bodies[g].type == PHYSICS_BODY_DYNAMIC;
      u32 want = dynamic ? g : PHYS_NONE;
      // A link is outdated when the wheel stands on something else or the linked body is gone. The
      // new ground can be linked further down in the same pass.
      if (wh->linked && (wh->link_index != want || !phys_body_live(w, wh->link_index, wh->link_generation))) {
        wh->linked = 0;
        phys_vehicle_link_removed(w, v);
      }
      if (!dynamic) continue;
      bool chassis_awake = w->slots[v->chassis_index].set == (i32)PHYS_SET_AWAKE;
      if (!chassis_awake) {
        // A sleeping chassis over a ground that moves (it is not linked: linked bodies sleep together).
        if (w->slots[g].set != (i32)PHYS_SET_AWAKE) continue;
        const PhysVelocityRow* r = &w->sets[PHYS_SET_AWAKE].velocities[w->slots[g].row];
        f32 t = w->bodies[g].sleep_threshold;
        // A ground that is awake but nearly still does not wake the chassis. The squares are
        // added: speeds 0.04 linear and 0.04 angular give 0.0032, above 0.0025 for a threshold of
        // 0.05, and the chassis wakes. A ground held awake wakes it at any speed.
        if (!(w->bodies[g].sleep_flags & PHYS_SLEEP_HELD_AWAKE) &&
            v3_len_sq(r->linear_velocity) + v3_len_sq(r->angular_velocity) <= t * t)
          continue;
        phys_body_wake(w, v->chassis_index);
        ++woken;
        if (w->slots[v->chassis_index].set != (i32)PHYS_SET_AWAKE) continue;
      }
      if (wh->linked) continue;
      if (w->slots[g].set >= (i32)PHYS_SET_FIRST_SLEEPING) {
        phys_island_wake(w, (u32)w->slots[g].set);
        ++woken;
      }
      i32 ia = w->bodies[v->chassis_index].island, ib = w->bodies[g].island;
      // Without an island on both sides no link is recorded, so the next call tries again.
      if (ia < 0 || ib < 0) continue;
      phys_island_merge(w, (u32)ia, (u32)ib);
      wh->linked = 1;
      wh->link_index = g;
      wh->link_generation = w->slots[g].generation;
    }
  }
  return woken;
}

void phys_vehicle_island_links(const PhysicsWorld* w, u32 island, void (*unite)(u32 a, u32 b, void* ctx), void* ctx) {
  // Names the body pairs of an island that are joined by a wheel link. A search that follows only
  // other connections would find chassis and ground apart and could split them although the link
  // still stands.
  const PhysVehicleStore* s = w->vehicle_store;
  if (!s || s->live == 0) return;
  for (u32 i = 0; i < s->count; ++i) {
    const PhysVehicle* v = &s->slots[i];
    if (v->state != PHYS_VEHICLE_ACTIVE || !phys_body_live(w, v->chassis_index, v->chassis_generation) ||
        w->bodies[v->chassis_index].island != (i32)island)
      continue;
    for (u32 k = 0; k < v->wheel_count; ++k)
      if (v->wheels[k].linked && phys_body_live(w, v->wheels[k].link_index, v->wheels[k].link_generation))
        unite(v->chassis_index, v->wheels[k].link_index, ctx);
  }
}

// ---- the vehicle plan ---------------------------------------------------------------------------

static void* phys_vehicle_grow(PhysicsWorld* w, void* a, u32 count, u32* cap, u32 want, u32 size) {
  // `count` is how many entries to keep, `want` how many must fit. Capacity doubles from 16, so a
  // want of 40 gives 64, and the entries after the kept ones are zeroed. Arrays that setup
  // rebuilds from scratch pass a count of 0. The block may move, so the caller has to store the
  // result.
  if (a && want <= *cap) return a;
  u32 c = *cap ? *cap : 16;
  while (c < want) c *= 2;
  void* n = phys_world_realloc(w, a, (u64)count * size, (u64)c * size, 64);
  memset((u8*)n + (u64)count * size, 0, (u64)(c - count) * size);
  *cap = c;
  return n;
}

static bool phys_color_holds(const PhysicsWorld* w, const PhysVehicleStore* s, u32 color, u32 body) {
  // A body is taken when either the solver's own colour or a vehicle placed earlier in this setup
  // holds it. Body 130 is bit 2 of word 2. The solver's bitmap may be shorter than the body table,
  // so its length is tested; the vehicle bitmap has been sized for all slots before this is
  // called.
  const PhysGraphColor* c = &w->solver.colors[color];
  u32 word = body >> 6;
  if (word < c->body_words && (c->body_bits[word] >> (body & 63)) & 1) return true;
  return (s->bits[(u64)color * s->bit_words + word] >> (body & 63)) & 1;
}

static void phys_color_mark(PhysVehicleStore* s, u32 color, u32 body, bool on) {
  u64* word = &s->bits[(u64)color * s->bit_words + (body >> 6)];
  if (on) *word |= 1ull << (body & 63);
  else *word &= ~(1ull << (body & 63));
}

static bool phys_ground_dynamic_awake(const PhysicsWorld* w, const PhysWheel* wh) {
  // Uses the ground index without checking its generation. Step setup clears grounds that no
  // longer live before it calls this.
  return wh->ground_index != PHYS_NONE && w->bodies[wh->ground_index].type == PHYSICS_BODY_DYNAMIC &&
         w->slots[wh->ground_index].set == (i32)PHYS_SET_AWAKE;
}

static void phys_steer_axes(const PhysicsWheelSettings* s, f32 steer, v3* forward, v3* axle) {
  // Turns the wheel's axes about the steer axis by `steer` radians. Forward is rebuilt from up and
  // axle, because wheel_up and wheel_forward need not be perpendicular. Up +y with forward +z
  // gives the axle -x and forward +z again.
  f32 sh = sinf(0.5f * steer), ch = cosf(0.5f * steer);
  quat q = quat_normalize(quat{s->steer_axis.x * sh, s->steer_axis.y * sh, s->steer_axis.z * sh, ch});
  v3 up = quat_rotate(q, s->wheel_up), fwd = quat_rotate(q, s->wheel_forward);
  *axle = phys_unit(v3_cross(fwd, up));
  *forward = phys_unit(v3_cross(up, *axle));
}

static void phys_wheel_lane_fill(PhysicsWorld* w, PhysWheelBundle* b, u32 lane, const PhysVehicle* v, u32 slot,
                                 u32 k) {
  // Flattens everything the kernels need for one wheel into a lane, so that they seldom have to
  // follow pointers. The lane first becomes an empty one: rows of -1, unit radius and inertia, an
  // identity rotation and a null wheel. It stays that way when the group has no vehicle here or
  // the vehicle has fewer wheels than this bundle's position.
  PhysWheelLane* L = &b->lanes[lane];
  memset(L, 0, sizeof(*L));
  b->code[lane] = -1;
  b->chassis_row[lane] = -1;
  b->ground_row[lane] = -1;
  L->radius = L->inv_radius = L->inertia = L->inv_inertia = 1.0f;
  L->rot_a = quat_identity();
  L->dir = v3{0, -1, 0};
  if (!v || k >= v->wheel_count) return;
  PhysWheel* wh = &v->wheels[k];
  const PhysicsWheelSettings* s = &wh->settings;
  const PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
  u32 crow = w->slots[v->chassis_index].row;
  // Five low bits hold the wheel, so up to 32 wheels and 2^26 slots fit in a non-negative i32.
  // Slot 3, wheel 2 is 98; -1 marks an empty lane.
  b->code[lane] = (i32)(slot * 32 + k);
  b->chassis_row[lane] = (i32)crow;
  b->chassis_mask |= 1u << lane;
  L->wheel = wh;
  const PhysBodyStateRow* cst = &awake->states[crow];
  L->inv_mass_a = cst->inv_mass;
  memcpy(L->inv_inertia_a, phys_inv_inertia_row(w, crow), sizeof(L->inv_inertia_a));
  L->com_a = cst->world_center;
  L->rot_a = quat_normalize(cst->rotation);
  L->local_center_a = cst->local_center;
  // Three kinds of ground come out of this. One that is not awake keeps row -1 and zero inverse
  // mass and is treated as at rest. An awake body has a row, so its velocity counts. Only an awake
  // dynamic body also gets a ground_mask bit, which allows impulses to be written to it.
  if (wh->ground_index != PHYS_NONE) {
    const PhysBodySlot* gs = &w->slots[wh->ground_index];
    const PhysBodyStateRow* gst = &w->sets[gs->set].states[gs->row];
    L->com_b = gst->world_center;
    if (gs->set == (i32)PHYS_SET_AWAKE) {
      b->ground_row[lane] = (i32)gs->row;
      L->inv_mass_b = gst->inv_mass;
      memcpy(L->inv_inertia_b, phys_inv_inertia_row(w, gs->row), sizeof(L->inv_inertia_b));
      if (w->bodies[wh->ground_index].type == PHYSICS_BODY_DYNAMIC) b->ground_mask |= 1u << lane;
      b->flags |= PHYS_WHEEL_GROUND_AWAKE;
    }
  }
  // Measured from the centre of mass and not from the body origin, because the substeps move and
  // turn the chassis about its centre.
  L->mount = v3_sub(s->position, cst->local_center);
  L->dir = s->suspension_dir;
  phys_steer_axes(s, wh->input.steer, &L->forward_local, &L->axle_local);
  L->radius = s->radius;
  L->inv_radius = 1.0f / s->radius;
  L->susp_min = s->suspension_min;
  L->susp_max = s->suspension_max;
  // The rest length lies past full extension by the preload, so with a positive preload the spring
  // still pushes at suspension_max.
  L->rest = s->suspension_max + s->suspension_preload;
  L->stiffness = s->stiffness;
  L->damping = s->damping;
  L->inertia = s->inertia;
  L->inv_inertia = 1.0f / s->inertia;
  L->spin_damping = s->spin_damping;
  L->brake_torque = wh->input.brake * s->brake_torque + wh->input.handbrake * s->handbrake_torque;
  L->drive_torque = wh->input.drive_torque;
  if (wh->input.motor_max_torque > 0.0f) {
    L->motor_speed = wh->input.motor_speed;
    L->motor_torque = wh->input.motor_max_torque;
    b->flags |= PHYS_WHEEL_MOTOR;
  }
  if (L->brake_torque > 0.0f) b->flags |= PHYS_WHEEL_BRAKE;
  L->tire_w = wh->tire_friction_weight;
  L->ground_w = wh->ground_friction_weight;
  // The partner's fixed geometry is copied, while its ground is read through the pointer in each
  // substep, since a later cast can change it.
  if (wh->partner != PHYS_NONE) {
    const PhysWheel* p = &v->wheels[wh->partner];
    L->partner = p;
    L->partner_mount = v3_sub(p->settings.position, cst->local_center);
    L->partner_dir = p->settings.suspension_dir;
    L->partner_radius = p->settings.radius;
    L->partner_max = p->settings.suspension_max;
    L->bar = wh->bar_stiffness;
  }
  bool ground = wh->ground_index != PHYS_NONE;
  // The solve starts from the impulses of the last step. Contact impulses are taken over only
  // while there is a ground; the motor's impulse needs only a motor. The rolling impulse has no
  // entry here because it starts from 0 in each substep.
  L->spin = wh->spin;
  L->angle = wh->angle;
  L->ls = ground ? wh->impulses.suspension : 0.0f;
  L->lt = ground ? wh->impulses.bump_stop : 0.0f;
  L->ld = ground ? wh->impulses.lateral : 0.0f;
  L->lm = wh->input.motor_max_torque > 0.0f ? wh->impulses.motor : 0.0f;
  // One past the highest filled lane. An empty lane can lie below it, when the vehicle there has
  // fewer wheels than a later one, so loops up to lane_count still test the wheel pointer.
  b->lane_count = lane + 1;
}

void phys_vehicle_step_setup(PhysicsWorld* w) {
  // Builds the step's vehicle plan. It reads the wheels' grounds and the body bits of the solver's
  // colours, so both must be final before it runs. The counts are reset even when no vehicle
  // lives, or the solver would run the bundles of an earlier step.
  PhysVehicleStore* s = w->vehicle_store;
  if (!s) return;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    s->colors[c].vehicle_count = 0;
    s->colors[c].bundle_count = 0;
    PhysGraphColor* g = &w->solver.colors[c];
    g->vehicle_count = 0;
    g->wheel_range_count = 0;
  }
  s->bundle_total = 0;
  s->item_total = 0;
  s->on_dynamic = 0;
  if (s->live == 0) return;
  // One bit per body slot in each colour below the overflow colour. The old contents need not be
  // copied when it grows, because the marks of each setup are removed again before it ends.
  u32 words = (w->slot_count + 63) / 64 + 1;
  if (words > s->bit_words) {
    u64 bytes = sizeof(u64) * (u64)words * PHYS_OVERFLOW_COLOR;
    if (s->bits) tlsf_allocator_free(w->heap, s->bits);
    s->bits = (u64*)phys_world_realloc(w, nullptr, 0, bytes, 64);
    memset(s->bits, 0, bytes);
    s->bit_words = words;
  }
  // Place every active vehicle with an awake chassis in a colour.
  for (u32 i = 0; i < s->count; ++i) {
    PhysVehicle* v = &s->slots[i];
    if (v->state != PHYS_VEHICLE_ACTIVE || !phys_body_live(w, v->chassis_index, v->chassis_generation) ||
        w->slots[v->chassis_index].set != (i32)PHYS_SET_AWAKE)
      continue;
    bool held = false, on_dynamic = false;
    for (u32 k = 0; k < v->wheel_count; ++k) {
      PhysWheel* wh = &v->wheels[k];
      if (wh->ground_index != PHYS_NONE && !phys_body_live(w, wh->ground_index, wh->ground_generation))
        wh->ground_index = PHYS_NONE;
      // Fast spin or drive torque holds the chassis awake, even if the body itself hardly moves.
      // The flag is written anew for each vehicle visited, so it ends together with its cause.
      if (fabsf(wh->spin) > PHYS_WHEEL_SPIN_AWAKE || wh->input.drive_torque != 0.0f) held = true;
      if (phys_ground_dynamic_awake(w, wh)) on_dynamic = true;
      // This statistic goes by body type, so a dynamic ground that is asleep is counted as well.
      if (wh->ground_index != PHYS_NONE && w->bodies[wh->ground_index].type == PHYSICS_BODY_DYNAMIC) s->on_dynamic++;
    }
    u32& flags = w->bodies[v->chassis_index].sleep_flags;
    flags = held ? (flags | PHYS_SLEEP_HELD_AWAKE) : (flags & ~PHYS_SLEEP_HELD_AWAKE);
    u32 color = PHYS_OVERFLOW_COLOR;
    // A colour is free when neither the chassis nor an awake dynamic ground is in use there, so
    // work within one colour does not write the same body twice. Vehicles on dynamic ground try
    // colours 0 to 19 upwards, the others 22 down to 1. When none is free the vehicle goes to the
    // overflow colour, which has no such guarantee.
    for (u32 t = 0; t < (on_dynamic ? 20u : 22u); ++t) {
      u32 c = on_dynamic ? t : 22 - t;
      bool free = !phys_color_holds(w, s, c, v->chassis_index);
      for (u32 k = 0; k < v->wheel_count && free; ++k)
        if (phys_ground_dynamic_awake(w, &v->wheels[k]) && phys_color_holds(w, s, c, v->wheels[k].ground_index))
          free = false;
      if (free) {
        color = c;
        break;
      }
    }
    if (color != PHYS_OVERFLOW_COLOR) {
      // The marks make the vehicles placed after this one avoid its bodies. The overflow colour
      // has no bits, so nothing is marked for it.
      phys_color_mark(s, color, v->chassis_index, true);
      for (u32 k = 0; k < v->wheel_count; ++k)
        if (phys_ground_dynamic_awake(w, &v->wheels[k])) phys_color_mark(s, color, v->wheels[k].ground_index, true);
    }
    PhysVehicleColor* vc = &s->colors[color];
    vc->vehicles = (u32*)phys_vehicle_grow(w, vc->vehicles, vc->vehicle_count, &vc->vehicle_capacity,
                                           vc->vehicle_count + 1, sizeof(u32));
    vc->vehicles[vc->vehicle_count++] = i;
  }
  // Clear the marks, then lay out the groups of four and their bundles.
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    PhysVehicleColor* vc = &s->colors[c];
    if (vc->vehicle_count == 0) continue;
    // Removes exactly the bits set above, which is cheaper than clearing the whole bitmap. It
    // depends on the wheels' grounds being the same as when the marks were made.
    for (u32 j = 0; j < vc->vehicle_count && c < PHYS_OVERFLOW_COLOR; ++j) {
      const PhysVehicle* v = &s->slots[vc->vehicles[j]];
      phys_color_mark(s, c, v->chassis_index, false);
      for (u32 k = 0; k < v->wheel_count; ++k)
        if (phys_ground_dynamic_awake(w, &v->wheels[k])) phys_color_mark(s, c, v->wheels[k].ground_index, false);
    }
    // Four vehicles form a group, the last one possibly partial: 5 vehicles give 2 groups. A group
    // has as many bundles as its longest vehicle has wheels, and bundle k holds wheel k of each.
    // Wheel counts 4, 4, 6 and 4 give 6 bundles, with two empty lanes... in the last two bundles
    // only the third lane is filled.
    u32 groups = (vc->vehicle_count + PHYS_WHEEL_BUNDLE_LANES - 1) / PHYS_WHEEL_BUNDLE_LANES;
    vc->range_first = (u32*)phys_vehicle_grow(w, vc->range_first, 0, &vc->range_capacity, groups + 1, sizeof(u32));
    u32 bundles = 0;
    for (u32 g = 0; g < groups; ++g) {
      vc->range_first[g] = bundles;
      u32 most = 0;
      for (u32 l = 0; l < PHYS_WHEEL_BUNDLE_LANES; ++l) {
        u32 j = g * PHYS_WHEEL_BUNDLE_LANES + l;
        if (j < vc->vehicle_count && s->slots[vc->vehicles[j]].wheel_count > most)
          most = s->slots[vc->vehicles[j]].wheel_count;
      }
      bundles += most;
    }
    // The closing entry lets group g be read as the range from range_first[g] to range_first[g +
    // 1], also for the last group.
    vc->range_first[groups] = bundles;
    vc->bundles = (PhysWheelBundle*)phys_vehicle_grow(w, vc->bundles, 0, &vc->bundle_capacity, bundles,
                                                      sizeof(PhysWheelBundle));
    vc->bundle_count = bundles;
    for (u32 g = 0; g < groups; ++g) {
      for (u32 b = vc->range_first[g]; b < vc->range_first[g + 1]; ++b) {
        PhysWheelBundle* bundle = &vc->bundles[b];
        u32 k = b - vc->range_first[g];
        bundle->chassis_mask = bundle->ground_mask = bundle->flags = bundle->lane_count = bundle->substep = 0;
        bundle->stamp = w->step_stamp;
        // Vehicles of the overflow colour may share bodies. The range solve then works on the body
        // rows directly instead of on local copies.
        bundle->shared = c == PHYS_OVERFLOW_COLOR;
        bundle->world = w;
        for (u32 l = 0; l < PHYS_WHEEL_BUNDLE_LANES; ++l) {
          u32 j = g * PHYS_WHEEL_BUNDLE_LANES + l;
          const PhysVehicle* v = j < vc->vehicle_count ? &s->slots[vc->vehicles[j]] : nullptr;
          phys_wheel_lane_fill(w, bundle, l, v, v ? vc->vehicles[j] : 0, k);
        }
      }
    }
    PhysGraphColor* gc = &w->solver.colors[c];
    gc->vehicle_count = vc->vehicle_count;
    gc->wheel_range_count = groups;
    gc->wheel_range_first = vc->range_first;
    gc->wheel_bundles = vc->bundles;
    s->bundle_total += bundles;
    s->item_total += groups;
  }
  if (!w->solver.kernels) w->solver.kernels = phys_joint_kernels();
}

void phys_vehicle_write_stats(PhysicsWorld* w, u32* o) {
  PhysVehicleStore* s = w->vehicle_store;
  if (!s) return;
  o[PHYS_STAT_VEHICLE_ITEMS] = s->item_total;
  o[PHYS_STAT_WHEEL_BATCHES] = s->bundle_total;
  // Reading the counter also sets it to 0, so the value covers the casts since the previous call.
  o[PHYS_STAT_WHEEL_CASTS] = __atomic_exchange_n(&s->casts, 0u, __ATOMIC_RELAXED);
  o[PHYS_STAT_WHEELS_ON_DYNAMIC] = s->on_dynamic;
}

// ---- per-substep rows ----------------------------------------------------------------------------

f32 phys_wheel_acos_poly(f32 x) {
  // acos(x) = pi/2 - asin(x); asin by the odd polynomial, with the half-angle form above 0.5.
  auto asin_poly = [](f32 z, f32 x2) {
    // x2 is the square of z. It is passed in because both callers already have it.
    f32 p = ((((0.0421632f * x2 + 0.024181312f) * x2 + 0.045470025f) * x2 + 0.074953005f) * x2 + 0.16666752f);
    return z + z * x2 * p;
  };
  f32 a = fabsf(x);
  // Rounding can push a ratio slightly above 1, and without the clamp the square root below would
  // get a negative number.
  if (a > 1.0f) a = 1.0f;
  f32 r;
  if (a > 0.5f) {
    // For x = 0.8: z2 = 0.1, z = 0.316, its arcsine is about 0.322 and the result 0.644, which is
    // acos(0.8). The polynomial is thus used for arguments up to 0.5 only.
    f32 z2 = 0.5f * (1.0f - a);
    f32 z = sqrtf(z2);
    r = 2.0f * asin_poly(z, z2);  // acos(a) = 2 asin(sqrt((1 - a) / 2))
  } else {
    r = PHYS_HALF_PI_F - asin_poly(a, a * a);
  }
  return x < 0.0f ? 3.14159274f - r : r;
}

static f32 phys_curve_eval(const PhysicsFrictionCurve* c, f32 s) {
  // The curve is padded to four points by repeating its last one, so one loop serves each count;
  // an empty curve gives 0. Outside the points the end values hold. A segment is reached only with
  // s above its left x, so one of zero width fails the test and is not divided by. Points (0, 0),
  // (0.1, 1), (1, 0.8) at s = 0.55 give 0.9.
  f32 x[4], y[4];
  u32 n = c->count > 4 ? 4 : c->count;
  for (u32 i = 0; i < 4; ++i) {
    u32 j = n == 0 ? 0 : (i < n ? i : n - 1);
    x[i] = n ? c->x[j] : 0.0f;
    y[i] = n ? c->y[j] : 0.0f;
  }
  if (s <= x[0]) return y[0];
  for (u32 i = 0; i < 3; ++i)
    if (s <= x[i + 1]) return y[i] + (s - x[i]) / (x[i + 1] - x[i]) * (y[i + 1] - y[i]);
  return y[3];
}

f32 phys_friction_curve_value(const PhysicsFrictionCurve* c, f32 s) { return phys_curve_eval(c, s); }

// Combines tire and ground friction. Tire weight 0 gives the geometric mean, with a product not
// above 0 counted as 0. Otherwise it is the weighted average: 1.2 and 0.6 with weights 3 and 1
// give (3.6 + 0.6) / 4 = 1.05.
static f32 phys_mix(f32 f, f32 mg, f32 wt, f32 wg) { return wt == 0.0f ? sqrtf(f * mg > 0.0f ? f * mg : 0.0f) : (f * wt + mg * wg) / (wt + wg); }

struct PhysWheelBody {
  PhysVelocityRow* row;  // null: not moved
  v3 v, w;
};

static inline __attribute__((always_inline)) PhysVelocityRow* phys_wheel_row(const PhysSolverBodies* bodies, i32 row) {
  return row >= 0 ? &bodies->awake_velocities[row] : nullptr;
}

static inline __attribute__((always_inline)) v3 phys_point_velocity(const PhysVelocityRow* r, v3 p) {
  // A null row stands for a body at rest, which is how static and sleeping ground enter the rows.
  return r ? v3_add(r->linear_velocity, v3_cross(r->angular_velocity, p)) : v3{0, 0, 0};
}

// Effective inverse mass along n at pa / pb; writes I⁻¹ (p × n) for both bodies.
static f32 phys_wheel_k(const PhysWheelLane* L, bool ground, v3 n, v3* ka, v3* kb) {
  v3 ra = v3_cross(L->pa, n), rb = v3_cross(L->pb, n);
  *ka = phys_inertia_mul(L->inv_inertia_a, ra);
  *kb = ground ? phys_inertia_mul(L->inv_inertia_b, rb) : v3{0, 0, 0};
  f32 k = L->inv_mass_a + v3_dot(ra, *ka);
  if (ground) k += L->inv_mass_b + v3_dot(rb, *kb);
  return k;
}

// Distance along the ray from the mount to a contact plane, or -1 without an intersection.
static f32 phys_plane_t(v3 n, f32 plane, v3 mount, v3 d) {
  // Only a ray running against the normal counts. With normal +y, the plane at height 0, the mount
  // at height 1 and the ray pointing down, the result is (0 - 1) / -1 = 1. A mount behind the
  // plane gives another negative value, so callers test t >= 0.
  f32 nd = v3_dot(n, d);
  return nd < -1e-6f ? (plane - v3_dot(n, mount)) / nd : -1.0f;
}

static void phys_wheel_lane_update(PhysWheelBundle* b, u32 lane, u32 substep, const PhysSolverBodies* bodies) {
  // Recomputes what holds for one wheel during one substep: ground, suspension length, contact
  // frame, effective masses, friction values, and the spin after damping, drive and brake. The
  // solver rounds that follow change only velocities, spin and impulses.
  PhysWheelLane* L = &b->lanes[lane];
  PhysWheel* wh = L->wheel;
  if (!wh) return;
  f32 h = bodies->h;
  // Damping is applied as a factor and cut off at 0, so strong damping stops the wheel instead of
  // turning it backwards: with h = 0.01 and damping 150 the factor would be -0.5.
  f32 damp = 1.0f - h * L->spin_damping;
  f32 wd = (damp > 0.0f ? damp : 0.0f) * L->spin;
  L->angle += wd * h;
  PhysVelocityRow* ra = phys_wheel_row(bodies, b->chassis_row[lane]);
  PhysVelocityRow* rb = phys_wheel_row(bodies, b->ground_row[lane]);
  bool ground_moves = rb != nullptr;
  // Substep 0 uses the cast made before the solve. Later substeps cast from the moved chassis, and
  // that must happen before the ground is read below.
  if (substep > 0) {
    quat q = quat_normalize(quat_mul(ra->delta_rotation, L->rot_a));
    v3 com = v3_add(L->com_a, ra->delta_position);
    phys_wheel_recast(b->world, b, lane, substep, v3_sub(com, quat_rotate(q, L->local_center_a)), q, bodies);
  }
  L->in_contact = wh->ground_index != PHYS_NONE;
  // Derived values are cleared first, so a wheel that has lost its ground carries nothing over
  // from the previous substep into the kernels or the write-back. A stop gap of 1e6 means far from
  // the stop.
  L->valid = L->touching = L->spring_on = 0;
  L->length = L->susp_max;
  L->slip_ratio = L->slip_angle = L->mu_long = L->mu_lat = 0.0f;
  L->spring_mass = L->spring_factor = L->spring_bias = L->stop_mass = L->roll_mass = L->side_mass = 0.0f;
  L->stop_gap = 1e6f;
  L->lock_budget = 0.0f;
  if (!L->in_contact) L->ls = L->lt = L->ld = 0.0f;
  if (L->in_contact) {
    // The chassis's pose at this substep.
    quat q = quat_normalize(quat_mul(ra->delta_rotation, L->rot_a));
    v3 com = v3_add(L->com_a, ra->delta_position);
    v3 mount = v3_add(com, quat_rotate(q, L->mount));
    v3 d = quat_rotate(q, L->dir);
    v3 n = wh->contact_normal;
    f32 plane = v3_dot(n, wh->contact_point);
    // A cast from this very substep gives distance, direction and point directly. Otherwise, as
    // with a cast interval above 1, the last contact plane is kept and the ray from the moved
    // mount is intersected with it.
    bool fresh = wh->cast_stamp == b->stamp && wh->cast_substep == substep;
    f32 t = -1.0f;
    v3 point = {0, 0, 0};
    if (fresh) {
      t = wh->hit_distance;
      d = wh->world_dir;
      point = wh->contact_point;
    } else {
      t = phys_plane_t(n, plane, mount, d);
      if (t >= 0.0f) point = v3_add(mount, v3_scale(d, t));
    }
    L->normal = n;
    L->ground_friction = wh->ground_friction;
    if (t >= 0.0f) {
      L->valid = 1;
      f32 len = t - L->radius;
      // The spring works with a length clamped to 0 and suspension_max. The stop gap uses the
      // unclamped distance, so it shows how deep the overlap is: t = 0.35, radius 0.3 and minimum
      // 0.1 with a vertical ray give -0.05.
      L->length = len < 0.0f ? 0.0f : (len > L->susp_max ? L->susp_max : len);
      L->stop_gap = -v3_dot(n, d) * (t - L->radius - L->susp_min);
      f32 bar = 0.0f;
      const PhysWheel* p = L->partner;
      if (p && p->ground_index != PHYS_NONE) {
        f32 lp = p->settings.suspension_max;
        // The partner may not have been cast yet in this substep. Its length is then estimated
        // from its last contact plane and the chassis's present pose.
        if (p->cast_stamp == b->stamp && p->cast_substep == substep) {
          lp = p->cast_length;
        } else {
          v3 pm = v3_add(com, quat_rotate(q, L->partner_mount));
          f32 tp = phys_plane_t(p->contact_normal, v3_dot(p->contact_normal, p->contact_point), pm,
                                quat_rotate(q, L->partner_dir));
          if (tp >= 0.0f) lp = tp - L->partner_radius;
        }
        lp = lp < 0.0f ? 0.0f : (lp > L->partner_max ? L->partner_max : lp);
        // Positive when this wheel is extended further than its partner. Added to the spring's
        // bias it lowers this wheel's push, and the partner gets the opposite sign, so the bar
        // works against roll.
        bar = (L->length - lp) * h * L->bar;
        b->flags |= PHYS_WHEEL_PARTNER;
      }
      L->pa = v3_sub(point, com);
      v3 comb = L->com_b;
      if (ground_moves) comb = v3_add(comb, rb->delta_position);
      L->pb = v3_sub(point, comb);
      // The cosine between ray and normal. It is held at 0.1 or more because the spring bias
      // divides by it.
      f32 c = -v3_dot(n, d);
      c = c > 0.1f ? c : 0.1f;
      // The spring is a soft constraint: g is added to the inverse mass, which keeps stiff springs
      // stable. With h = 0.01, stiffness 50000, damping 4000 and c = 1, den is 45 and g is 0.0222.
      // At 0.1 below the rest length the bias is -1.11, so at zero speed the row settles at 1.11 /
      // 0.0222 = 50, the spring force 5000 times h.
      f32 den = h * (L->damping + h * L->stiffness);
      f32 g = den > 0.0f ? c / den : 0.0f;
      f32 K = phys_wheel_k(L, ground_moves, n, &L->ka_n, &L->kb_n);
      L->spring_factor = g;
      L->spring_bias = (L->length - L->rest) * g * L->stiffness * h / c + bar;
      f32 ms = K + g;
      L->spring_mass = ms > 0.0f ? 1.0f / ms : 0.0f;
      L->stop_mass = K > 0.0f ? 1.0f / K : 0.0f;
      L->spring_on = L->susp_min < L->susp_max && K > 0.0f;
      // Without a spring row its stored impulse must go, or it would still be applied by the warm
      // start and raise the friction limits.
      if (!L->spring_on) L->ls = 0.0f;
      // The kernels go by this flag and not by in_contact: a wheel can have a ground whose plane
      // its ray no longer meets.
      L->touching = 1;
      // Contact frame.
      v3 axle = quat_rotate(q, L->axle_local), fwd_w = quat_rotate(q, L->forward_local);
      // Forward is axle × normal and so lies in the ground plane. It vanishes when the wheel lies
      // flat with its axle along the normal; then some direction perpendicular to the normal is
      // taken. The sign test afterwards keeps it on the side the wheel points to.
      v3 f = v3_cross(axle, n);
      if (v3_len_sq(f) <= 1.17549435e-38f) {
        f = fabsf(n.x) > fabsf(n.y) ? v3{-n.z, 0.0f, n.x} : v3{0.0f, n.z, -n.y};
      }
      f = phys_unit(f);
      if (v3_dot(f, fwd_w) < 0.0f) f = v3_neg(f);
      L->forward = f;
      L->side = phys_unit(v3_cross(f, n));
      f32 kf = phys_wheel_k(L, ground_moves, L->forward, &L->ka_f, &L->kb_f);
      f32 ks = phys_wheel_k(L, ground_moves, L->side, &L->ka_s, &L->kb_s);
      L->roll_mass = kf > 0.0f ? 1.0f / kf : 0.0f;
      L->side_mass = ks > 0.0f ? 1.0f / ks : 0.0f;
      // Slips.
      v3 v = v3_sub(phys_point_velocity(ra, L->pa), phys_point_velocity(rb, L->pb));
      // The part along the normal belongs to the suspension, so slip is measured on what remains.
      v = v3_sub(v, v3_scale(n, v3_dot(v, n)));
      f32 vl = v3_dot(v, f), vm = phys_len(v);
      // The absolute value makes the angle run from 0 to 90 degrees, alike in forward and reverse.
      // Below a speed of 0.001 the direction means nothing and the angle is 0.
      L->slip_angle = vm >= 0.001f ? phys_wheel_acos_poly(fabsf(vl) / vm) : 0.0f;
      // Slip ratio is rim speed minus ground speed, relative to ground speed. Radius 0.3, spin 40
      // and speed 10 give (12 - 10) / 10 = 0.2. The divisor is held at 0.001 or more, so a wheel
      // spinning on the spot gets a large but finite ratio.
      f32 sden = fabsf(vl) > 0.001f ? fabsf(vl) : 0.001f;
      if (vl < 0.0f) sden = -sden;
      L->slip_ratio = fabsf((L->radius * wd - vl) / sden);
      f32 fl = phys_curve_eval(&wh->settings.longitudinal_friction, L->slip_ratio);
      // The lateral curve takes its x in degrees, while the slip angle is in radians.
      f32 fs = phys_curve_eval(&wh->settings.lateral_friction, L->slip_angle * 57.29578f);
      L->mu_long = phys_mix(fl, L->ground_friction, L->tire_w, L->ground_w);
      L->mu_lat = phys_mix(fs, L->ground_friction, L->tire_w, L->ground_w);
    } else {
      // The ray misses the contact plane, so the wheel is handled as if in the air and its stored
      // contact impulses are dropped.
      L->ls = L->lt = L->ld = 0.0f;
    }
  }
  // Spin: drive, then brake.
  f32 w = wd + L->drive_torque * h * L->inv_inertia;
  if (L->brake_torque > 0.0f && h > 0.0f) {
    // `stop` is the torque that would halt the wheel within this substep. If the brake has more,
    // the wheel locks, and the surplus becomes an impulse at the rim for the rolling row. Spin 2,
    // inertia 1 and h = 0.01 need 200; a brake of 500 with radius 0.3 leaves 300 · 0.01 / 0.3 =
    // 10.
    f32 stop = fabsf(w) * L->inertia / h;
    if (stop < L->brake_torque) {
      L->lock_budget = (L->brake_torque - stop) * h / L->radius;
      w = 0.0f;
    } else {
      // The brake torque is at most `stop` here, so this change cannot carry the spin past 0.
      f32 dw = L->brake_torque * h * L->inv_inertia;
      w = w > 0.0f ? w - dw : w + dw;
    }
  }
  L->spin = w;
}

// Applies an impulse change along a row's axis: the chassis takes +Δ at pa, the ground −Δ at pb.
static inline __attribute__((always_inline)) void phys_wheel_apply(PhysVelocityRow* ra, PhysVelocityRow* rb, const PhysWheelLane* L, v3 axis, v3 ka, v3 kb,
                             f32 delta) {
  if (ra) {
    ra->linear_velocity = v3_add(ra->linear_velocity, v3_scale(axis, L->inv_mass_a * delta));
    ra->angular_velocity = v3_add(ra->angular_velocity, v3_scale(ka, delta));
  }
  if (rb) {
    rb->linear_velocity = v3_sub(rb->linear_velocity, v3_scale(axis, L->inv_mass_b * delta));
    rb->angular_velocity = v3_sub(rb->angular_velocity, v3_scale(kb, delta));
  }
}

// Relative velocity of ground and chassis at the contact along an axis.
static inline __attribute__((always_inline)) f32 phys_wheel_u(const PhysVelocityRow* ra, const PhysVelocityRow* rb, const PhysWheelLane* L, v3 axis) {
  // Ground minus chassis: along the normal a positive value means that the two approach. The rows
  // add impulse in proportion to it.
  return v3_dot(axis, v3_sub(phys_point_velocity(rb, L->pb), phys_point_velocity(ra, L->pa)));
}

static inline __attribute__((always_inline)) bool phys_wheel_ground_written(const PhysWheelBundle* b, u32 lane) { return (b->ground_mask >> lane) & 1; }

void phys_wheel_warm_start(PhysGraphColor* color, u32 bundle, const PhysSolverBodies* bodies) {
  // Opens a substep for one bundle: refreshes its lanes, then applies the impulses carried over.
  // It counts the substeps itself, so it has to be called exactly once per bundle and substep,
  // before the range solve.
  PhysWheelBundle* b = &((PhysWheelBundle*)color->wheel_bundles)[bundle];
  u32 substep = b->substep++;
  // These two flags are found again in each substep, while the motor, brake and awake-ground flags
  // stay as setup made them.
  b->flags &= ~(u32)(PHYS_WHEEL_TOUCHING | PHYS_WHEEL_PARTNER);
  for (u32 l = 0; l < b->lane_count; ++l) {
    PhysWheelLane* L = &b->lanes[l];
    if (!L->wheel) continue;
    phys_wheel_lane_update(b, l, substep, bodies);
    L->lr = 0.0f;
    // The motor's stored impulse acts on the spin and not on the chassis, so it is applied to
    // wheels in the air as well.
    if (L->motor_torque > 0.0f) L->spin += L->lm * L->inv_inertia;
    if (!L->touching) continue;
    b->flags |= PHYS_WHEEL_TOUCHING;
    PhysVelocityRow* ra = phys_wheel_row(bodies, b->chassis_row[l]);
    // A kinematic ground has a row to read but no mask bit, so its velocity counts in the update
    // while no impulse is written to it.
    PhysVelocityRow* rb = phys_wheel_ground_written(b, l) ? phys_wheel_row(bodies, b->ground_row[l]) : nullptr;
    phys_wheel_apply(ra, rb, L, L->normal, L->ka_n, L->kb_n, L->ls + L->lt);
    phys_wheel_apply(ra, rb, L, L->side, L->ka_s, L->kb_s, L->ld);
  }
}

// The stop's gap in the relax pass, measured again from the chassis's pose change of the step so
// far (the solver's rounds do not move it, so it is measured once per pass).
static f32 phys_wheel_relax_gap(const PhysWheelLane* L, const PhysVelocityRow* ra) {
  // The same measure as stop_gap, positive above the stop and negative past it. When the ray no
  // longer runs against the contact plane, 1e6 keeps the stop out of play.
  quat q = quat_normalize(quat_mul(ra->delta_rotation, L->rot_a));
  v3 d = quat_rotate(q, L->dir);
  f32 c = v3_dot(L->normal, d);
  if (!(c < -1e-6f)) return 1e6f;
  v3 pnt = v3_add(v3_add(L->com_a, ra->delta_position), quat_rotate(q, L->mount));
  f32 plane = v3_dot(L->normal, L->wheel->contact_point);
  return ((plane - v3_dot(L->normal, pnt)) / c - L->radius - L->susp_min) * (-c);
}

static void phys_wheel_suspension(PhysWheelBundle* b, u32 l, const PhysSolverParams* p, const PhysSolverBodies* bodies,
                                  u32 bias, PhysVelocityRow* ra) {
  // Two rows along the normal: the soft spring, then the hard bump stop. Both keep a total impulse
  // that is not allowed below 0, since the ground can push but not pull, and apply only the
  // change. `rb` gives the ground's velocity; `wb` is null when that body must not be written.
  PhysWheelLane* L = &b->lanes[l];
  PhysVelocityRow* rb = phys_wheel_row(bodies, b->ground_row[l]);
  PhysVelocityRow* wb = phys_wheel_ground_written(b, l) ? rb : nullptr;
  if (L->spring_on) {
    f32 u = phys_wheel_u(ra, rb, L, L->normal);
    f32 nl = L->ls + L->spring_mass * (u - (L->spring_factor * L->ls + L->spring_bias));
    nl = nl > 0.0f ? nl : 0.0f;
    phys_wheel_apply(ra, wb, L, L->normal, L->ka_n, L->kb_n, nl - L->ls);
    L->ls = nl;
  }
  f32 g = bias ? L->stop_gap : L->relax_gap;
  f32 b_stop, ms = 1.0f, is = 0.0f;
  // While there is a gap, only approach faster than gap · rate is resisted: a gap of 0.01 at rate
  // 400 leaves speeds up to 4 alone. Past the stop, the pass with bias pushes the wheel out at a
  // capped speed and with softened response; the pass without bias only stops further approach.
  if (g > 0.0f) {
    b_stop = g * p->rate;
  } else if (bias) {
    bool dyn = rb != nullptr;
    f32 factor = dyn ? p->contact_bias : p->static_bias;
    b_stop = g * factor;
    if (b_stop < -p->push_out_cap) b_stop = -p->push_out_cap;
    ms = dyn ? p->contact_mass_scale : p->static_mass_scale;
    is = dyn ? p->contact_impulse_scale : p->static_impulse_scale;
  } else {
    b_stop = 0.0f;
  }
  // The velocity is taken again because the spring has just changed it.
  f32 u = phys_wheel_u(ra, rb, L, L->normal);
  f32 nt = L->lt + L->stop_mass * ms * (u - b_stop) - is * L->lt;
  nt = nt > 0.0f ? nt : 0.0f;
  phys_wheel_apply(ra, wb, L, L->normal, L->ka_n, L->kb_n, nt - L->lt);
  L->lt = nt;
}

static void phys_wheel_rolling(PhysWheelBundle* b, u32 l, const PhysSolverBodies* bodies, PhysVelocityRow* ra) {
  PhysWheelLane* L = &b->lanes[l];
  // The motor drives the spin towards its target speed. Its total impulse over the substep is
  // limited to torque · h in both directions. It stands before the contact test because it also
  // works in the air.
  if (L->motor_torque > 0.0f) {
    f32 cap = L->motor_torque * bodies->h;
    f32 nm = L->lm + (L->motor_speed - L->spin) * L->inertia;
    nm = nm < -cap ? -cap : (nm > cap ? cap : nm);
    L->spin += (nm - L->lm) * L->inv_inertia;
    L->lm = nm;
  }
  if (!L->touching) return;
  PhysVelocityRow* rb = phys_wheel_row(bodies, b->ground_row[l]);
  PhysVelocityRow* wb = phys_wheel_ground_written(b, l) ? rb : nullptr;
  f32 u = phys_wheel_u(ra, rb, L, L->forward);
  f32 vc = -u;
  // Grip is limited by the normal impulses of this moment, so the suspension pass of a round has
  // to run first.
  f32 limit = (L->ls + L->lt) * L->mu_long;
  f32 F = L->lock_budget;
  f32 nr;
  if (F > 0.0f) {
    // A locked wheel slides. The row works to remove the ground speed, with no more impulse than
    // brake surplus and grip allow. The impulse is kept opposed to the motion, within -J to 0 when
    // moving forward, so a brake can stop the vehicle but not push it.
    f32 J = F < limit ? F : limit;
    nr = L->lr + u * L->roll_mass;
    if (vc >= 0.0f) nr = nr < -J ? -J : (nr > 0.0f ? 0.0f : nr);
    else nr = nr < 0.0f ? 0.0f : (nr > J ? J : nr);
  } else {
    // A free wheel gets the impulse that matches its rim to the ground through the wheel's own
    // inertia. Spin 40, ground speed 9, radius 0.3 and inertia 1 give (40 - 30) / 0.3 = 33.3. If
    // grip allows it, the spin then falls by 0.3 · 33.3 = 10 to 30, which is rolling without slip.
    nr = (L->spin - vc * L->inv_radius) * L->inertia * L->inv_radius + L->lr;
    nr = nr < -limit ? -limit : (nr > limit ? limit : nr);
  }
  f32 delta = nr - L->lr;
  phys_wheel_apply(ra, wb, L, L->forward, L->ka_f, L->kb_f, delta);
  L->lr = nr;
  // The reaction on the wheel. A locked wheel skips it, because the brake holds its spin.
  if (F <= 0.0f) L->spin -= L->radius * delta * L->inv_inertia;
}

static void phys_wheel_side(PhysWheelBundle* b, u32 l, const PhysSolverBodies* bodies, PhysVelocityRow* ra) {
  // Works to bring the sideways contact speed to 0 within the lateral grip. Rolling and side
  // impulses are limited separately, not as one combined force.
  PhysWheelLane* L = &b->lanes[l];
  PhysVelocityRow* rb = phys_wheel_row(bodies, b->ground_row[l]);
  PhysVelocityRow* wb = phys_wheel_ground_written(b, l) ? rb : nullptr;
  f32 limit = (L->ls + L->lt) * L->mu_lat;
  f32 nd = L->ld + phys_wheel_u(ra, rb, L, L->side) * L->side_mass;
  nd = nd < -limit ? -limit : (nd > limit ? limit : nd);
  phys_wheel_apply(ra, wb, L, L->side, L->ka_s, L->kb_s, nd - L->ld);
  L->ld = nd;
}

// ---- the range solve, four lanes at once ---------------------------------------------------------
//
// When no lane of a range stands on an awake body (the ground rows are all zero rows) and the lanes'
// chassis are their own, the rows of each lane are solved with the lane's values held side by side:
// the same arithmetic as the one-lane kernels above, lane by lane, with selects for their branches.

typedef f32 PhysF4 __attribute__((vector_size(16)));
// Comparing two PhysF4 gives -1 or 0 per lane in this type, which is what the selects and the
// bitwise operators below work on.
typedef i32 PhysI4 __attribute__((vector_size(16)));

// One bundle's values, four lanes wide.
struct PhysWheelRows4 {
  // A lane without wheel or contact stays all zero. Its arithmetic still runs, but the selects
  // discard the outcome.
  PhysF4 touching, wheel;  // all-ones masks as f32 bit patterns are not used: 1 or 0
  PhysF4 spring_on;
  PhysF4 nx, ny, nz, pax, pay, paz, knx, kny, knz;
  PhysF4 fx, fy, fz, kfx, kfy, kfz;
  PhysF4 sx, sy, sz, ksx, ksy, ksz;
  PhysF4 inv_mass, spring_mass, spring_factor, spring_bias, stop_mass, stop_bias, stop_ms, stop_is;
  PhysF4 motor, motor_speed, inertia, inv_inertia, mu_long, lock, roll_mass, inv_radius, radius, mu_lat, side_mass;
  PhysF4 ls, lt, lr, ld, lm, spin;
};

struct PhysChassis4 {
  // Component by component: vx holds the x velocity of the four chassis, one per lane.
  PhysF4 vx, vy, vz, wx, wy, wz;
};

static inline __attribute__((always_inline)) PhysF4 phys_f4(f32 x) { return PhysF4{x, x, x, x}; }
static inline __attribute__((always_inline)) PhysF4 phys_sel(PhysI4 m, PhysF4 a, PhysF4 b) { return m ? a : b; }
static inline __attribute__((always_inline)) PhysF4 phys_max0(PhysF4 x) { return x > 0.0f ? x : phys_f4(0.0f); }
static inline __attribute__((always_inline)) PhysF4 phys_clamp4(PhysF4 x, PhysF4 lo, PhysF4 hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// −axis · (v + w × pa): the ground is at rest.
static inline __attribute__((always_inline)) PhysF4 phys_wheel_u4(const PhysChassis4* c, const PhysWheelRows4* r,
                                                                  PhysF4 ax, PhysF4 ay, PhysF4 az) {
  PhysF4 px = c->vx + (c->wy * r->paz - c->wz * r->pay);
  PhysF4 py = c->vy + (c->wz * r->pax - c->wx * r->paz);
  PhysF4 pz = c->vz + (c->wx * r->pay - c->wy * r->pax);
  PhysF4 zero = phys_f4(0.0f);
  return ax * (zero - px) + ay * (zero - py) + az * (zero - pz);
}

static inline __attribute__((always_inline)) void phys_wheel_apply4(PhysChassis4* c, const PhysWheelRows4* r, PhysF4 ax,
                                                                    PhysF4 ay, PhysF4 az, PhysF4 kx, PhysF4 ky, PhysF4 kz,
                                                                    PhysF4 delta) {
  PhysF4 s = r->inv_mass * delta;
  c->vx = c->vx + ax * s;
  c->vy = c->vy + ay * s;
  c->vz = c->vz + az * s;
  c->wx = c->wx + kx * delta;
  c->wy = c->wy + ky * delta;
  c->wz = c->wz + kz * delta;
}

static bool phys_wheel_range_at_rest(const PhysWheelBundle* bundles, u32 count) {
  // The fast solve loads each lane's chassis once, from the first bundle, so all bundles of the
  // range must name the same chassis in a lane. An empty lane in some bundle therefore sends the
  // range to the one-lane kernels. The count limit is the size of the row array there.
  if (bundles[0].shared || count > PHYS_VEHICLE_MAX_WHEELS) return false;
  for (u32 k = 0; k < count; ++k)
    for (u32 l = 0; l < PHYS_WHEEL_BUNDLE_LANES; ++l)
      if (bundles[k].ground_row[l] >= 0 || bundles[k].chassis_row[l] != bundles[0].chassis_row[l]) return false;
  return true;
}

static void phys_wheel_range_solve4(PhysWheelBundle* bundles, u32 count, const PhysSolverParams* p,
                                    const PhysSolverBodies* bodies, u32 bias) {
  // Loads the lanes into rows, runs the rounds on them and stores the results. A change to
  // phys_wheel_suspension, phys_wheel_rolling or phys_wheel_side has to be made here as well, or
  // vehicles would behave differently depending on what they stand on.
  const u32 W = PHYS_WHEEL_BUNDLE_LANES;
  static_assert(PHYS_WHEEL_BUNDLE_LANES == 4, "the range solve holds four lanes");
  PhysWheelRows4 rows[PHYS_VEHICLE_MAX_WHEELS];
  PhysVelocityRow* ra[W];
  PhysChassis4 c;
  for (u32 l = 0; l < W; ++l) {
    // A lane without a chassis works on zero velocities and is skipped when the velocities are
    // stored.
    ra[l] = bundles[0].chassis_row[l] >= 0 ? phys_wheel_row(bodies, bundles[0].chassis_row[l]) : nullptr;
    v3 v = ra[l] ? ra[l]->linear_velocity : v3{0, 0, 0}, w = ra[l] ? ra[l]->angular_velocity : v3{0, 0, 0};
    c.vx[l] = v.x, c.vy[l] = v.y, c.vz[l] = v.z, c.wx[l] = w.x, c.wy[l] = w.y, c.wz[l] = w.z;
  }
  for (u32 k = 0; k < count; ++k) {
    PhysWheelBundle* b = &bundles[k];
    PhysWheelRows4* r = &rows[k];
    memset(r, 0, sizeof(*r));
    for (u32 l = 0; l < b->lane_count && l < W; ++l) {
      const PhysWheelLane* L = &b->lanes[l];
      if (!L->wheel) continue;
      r->wheel[l] = 1.0f;
      r->motor[l] = L->motor_torque;
      r->motor_speed[l] = L->motor_speed;
      r->inertia[l] = L->inertia;
      r->inv_inertia[l] = L->inv_inertia;
      r->lm[l] = L->lm;
      r->spin[l] = L->spin;
      // The motor values above are loaded for each wheel, the contact values below only for a
      // touching one. So the motor still runs in the air.
      if (!L->touching || !ra[l]) continue;
      r->touching[l] = 1.0f;
      r->spring_on[l] = L->spring_on ? 1.0f : 0.0f;
      r->nx[l] = L->normal.x, r->ny[l] = L->normal.y, r->nz[l] = L->normal.z;
      r->pax[l] = L->pa.x, r->pay[l] = L->pa.y, r->paz[l] = L->pa.z;
      r->knx[l] = L->ka_n.x, r->kny[l] = L->ka_n.y, r->knz[l] = L->ka_n.z;
      r->fx[l] = L->forward.x, r->fy[l] = L->forward.y, r->fz[l] = L->forward.z;
      r->kfx[l] = L->ka_f.x, r->kfy[l] = L->ka_f.y, r->kfz[l] = L->ka_f.z;
      r->sx[l] = L->side.x, r->sy[l] = L->side.y, r->sz[l] = L->side.z;
      r->ksx[l] = L->ka_s.x, r->ksy[l] = L->ka_s.y, r->ksz[l] = L->ka_s.z;
      r->inv_mass[l] = L->inv_mass_a;
      r->spring_mass[l] = L->spring_mass;
      r->spring_factor[l] = L->spring_factor;
      r->spring_bias[l] = L->spring_bias;
      r->stop_mass[l] = L->stop_mass;
      // The stop's bias and softness hold for the whole pass (the ground is at rest: the static set).
      f32 g = bias ? L->stop_gap : phys_wheel_relax_gap(L, ra[l]);
      f32 b_stop = 0.0f, ms = 1.0f, is = 0.0f;
      if (g > 0.0f) {
        b_stop = g * p->rate;
      } else if (bias) {
        b_stop = g * p->static_bias;
        if (b_stop < -p->push_out_cap) b_stop = -p->push_out_cap;
        ms = p->static_mass_scale;
        is = p->static_impulse_scale;
      }
      r->stop_bias[l] = b_stop;
      r->stop_ms[l] = ms;
      r->stop_is[l] = is;
      r->mu_long[l] = L->mu_long;
      r->lock[l] = L->lock_budget;
      r->roll_mass[l] = L->roll_mass;
      r->inv_radius[l] = L->inv_radius;
      r->radius[l] = L->radius;
      r->mu_lat[l] = L->mu_lat;
      r->side_mass[l] = L->side_mass;
      r->ls[l] = L->ls, r->lt[l] = L->lt, r->lr[l] = L->lr, r->ld[l] = L->ld;
    }
  }
  const PhysF4 zero = phys_f4(0.0f), h = phys_f4(bodies->h);
  for (u32 it = 0; it < PHYS_WHEEL_ITERATIONS; ++it) {
    // Each round treats the suspension of all wheels first, then rolling, then side grip. The
    // friction limits thus come from this round's normal impulses.
    for (u32 k = 0; k < count; ++k) {
      PhysWheelRows4* r = &rows[k];
      PhysI4 touch = r->touching > 0.0f;
      PhysI4 spring = (r->spring_on > 0.0f) & touch;
      PhysF4 u = phys_wheel_u4(&c, r, r->nx, r->ny, r->nz);
      PhysF4 nl = phys_max0(r->ls + r->spring_mass * (u - (r->spring_factor * r->ls + r->spring_bias)));
      // Lanes without a spring get a change of 0, which leaves their chassis velocity as it is.
      // The later rows use the same device in place of branches.
      PhysF4 d = phys_sel(spring, nl - r->ls, zero);
      phys_wheel_apply4(&c, r, r->nx, r->ny, r->nz, r->knx, r->kny, r->knz, d);
      r->ls = phys_sel(spring, nl, r->ls);
      // Taken again after the spring has changed the velocities, as in the one-lane kernel.
      u = phys_wheel_u4(&c, r, r->nx, r->ny, r->nz);
      PhysF4 nt = phys_max0(r->lt + r->stop_mass * r->stop_ms * (u - r->stop_bias) - r->stop_is * r->lt);
      d = phys_sel(touch, nt - r->lt, zero);
      phys_wheel_apply4(&c, r, r->nx, r->ny, r->nz, r->knx, r->kny, r->knz, d);
      r->lt = phys_sel(touch, nt, r->lt);
    }
    for (u32 k = 0; k < count; ++k) {
      PhysWheelRows4* r = &rows[k];
      PhysI4 touch = r->touching > 0.0f;
      PhysI4 motor = (r->motor > 0.0f) & (r->wheel > 0.0f);
      PhysF4 cap = r->motor * h;
      PhysF4 nm = phys_clamp4(r->lm + (r->motor_speed - r->spin) * r->inertia, zero - cap, cap);
      r->spin = phys_sel(motor, r->spin + (nm - r->lm) * r->inv_inertia, r->spin);
      r->lm = phys_sel(motor, nm, r->lm);
      PhysF4 u = phys_wheel_u4(&c, r, r->fx, r->fy, r->fz);
      PhysF4 vc = zero - u;
      PhysF4 limit = (r->ls + r->lt) * r->mu_long;
      PhysI4 locked = r->lock > 0.0f;
      PhysF4 J = r->lock < limit ? r->lock : limit;
      PhysF4 nr_lock = r->lr + u * r->roll_mass;
      // Both clamps are computed and the direction of travel picks one: -J to 0 when moving
      // forward, 0 to J in reverse.
      nr_lock = phys_sel(vc >= 0.0f, nr_lock < zero - J ? zero - J : (nr_lock > 0.0f ? zero : nr_lock),
                         nr_lock < 0.0f ? zero : (nr_lock > J ? J : nr_lock));
      PhysF4 nr_roll = (r->spin - vc * r->inv_radius) * r->inertia * r->inv_radius + r->lr;
      nr_roll = phys_clamp4(nr_roll, zero - limit, limit);
      PhysF4 nr = phys_sel(locked, nr_lock, nr_roll);
      PhysF4 d = phys_sel(touch, nr - r->lr, zero);
      phys_wheel_apply4(&c, r, r->fx, r->fy, r->fz, r->kfx, r->kfy, r->kfz, d);
      r->lr = phys_sel(touch, nr, r->lr);
      // Only touching wheels that are not locked take the reaction.
      r->spin = phys_sel(touch & ~locked, r->spin - r->radius * d * r->inv_inertia, r->spin);
    }
    for (u32 k = 0; k < count; ++k) {
      PhysWheelRows4* r = &rows[k];
      PhysI4 touch = r->touching > 0.0f;
      PhysF4 limit = (r->ls + r->lt) * r->mu_lat;
      PhysF4 nd = phys_clamp4(r->ld + phys_wheel_u4(&c, r, r->sx, r->sy, r->sz) * r->side_mass, zero - limit, limit);
      PhysF4 d = phys_sel(touch, nd - r->ld, zero);
      phys_wheel_apply4(&c, r, r->sx, r->sy, r->sz, r->ksx, r->ksy, r->ksz, d);
      r->ld = phys_sel(touch, nd, r->ld);
    }
  }
  for (u32 k = 0; k < count; ++k) {
    PhysWheelBundle* b = &bundles[k];
    const PhysWheelRows4* r = &rows[k];
    for (u32 l = 0; l < b->lane_count && l < W; ++l) {
      PhysWheelLane* L = &b->lanes[l];
      if (!L->wheel) continue;
      L->spin = r->spin[l];
      L->lm = r->lm[l];
      // Rows of a lane that does not touch were not loaded, so only its spin and motor impulse are
      // stored.
      if (r->touching[l] == 0.0f) continue;
      L->ls = r->ls[l], L->lt = r->lt[l], L->lr = r->lr[l], L->ld = r->ld[l];
    }
  }
  for (u32 l = 0; l < W; ++l) {
    if (!ra[l]) continue;
    ra[l]->linear_velocity = v3{c.vx[l], c.vy[l], c.vz[l]};
    ra[l]->angular_velocity = v3{c.wx[l], c.wy[l], c.wz[l]};
  }
}

void phys_wheel_range_solve(PhysGraphColor* color, u32 first, u32 count, const PhysSolverParams* params,
                            const PhysSolverBodies* bodies, u32 bias) {
  // Solves one vehicle group's bundles. `bias` tells the pass that corrects overlap from the relax
  // pass. The warm start of the same substep must have refreshed the lanes first, as it sets the
  // flags and masses used here.
  PhysWheelBundle* bundles = (PhysWheelBundle*)color->wheel_bundles + first;
  if (count == 0) return;
  if (phys_wheel_range_at_rest(bundles, count)) {
    phys_wheel_range_solve4(bundles, count, params, bodies, bias);
    return;
  }
  // The bundles of a range share each lane's chassis: outside the overflow colour no other lane
  // touches it, so its velocities are kept in a local row for the ten rounds and written back once.
  const u32 W = PHYS_WHEEL_BUNDLE_LANES;
  PhysVelocityRow local[W];
  PhysVelocityRow* ra[W];
  // With exclusive chassis each lane works on a local copy. The colour marks keep a wheel from
  // standing on another vehicle's chassis within the colour, so no lane reads an outdated row as
  // its ground. In the overflow colour bodies may be shared, and each change must go to the body
  // row at once for the next lane to see.
  bool own = !bundles[0].shared;
  for (u32 l = 0; l < W; ++l) {
    PhysVelocityRow* row = bundles[0].chassis_row[l] >= 0 ? phys_wheel_row(bodies, bundles[0].chassis_row[l]) : nullptr;
    if (own && row) {
      local[l] = *row;
      ra[l] = &local[l];
    } else {
      ra[l] = row;
    }
  }
  if (!bias) {
    for (u32 k = 0; k < count; ++k) {
      PhysWheelBundle* b = &bundles[k];
      if (!(b->flags & PHYS_WHEEL_TOUCHING)) continue;
      for (u32 l = 0; l < b->lane_count; ++l)
        if (b->lanes[l].touching) b->lanes[l].relax_gap = phys_wheel_relax_gap(&b->lanes[l], ra[l]);
    }
  }
  for (u32 it = 0; it < PHYS_WHEEL_ITERATIONS; ++it) {
    for (u32 k = 0; k < count; ++k) {
      PhysWheelBundle* b = &bundles[k];
      if (!(b->flags & PHYS_WHEEL_TOUCHING)) continue;
      for (u32 l = 0; l < b->lane_count; ++l)
        if (b->lanes[l].touching) phys_wheel_suspension(b, l, params, bodies, bias, ra[l]);
    }
    for (u32 k = 0; k < count; ++k) {
      PhysWheelBundle* b = &bundles[k];
      // A bundle with a motor takes part even if none of its wheels touches; phys_wheel_rolling
      // then handles just the motor.
      if (!(b->flags & (PHYS_WHEEL_TOUCHING | PHYS_WHEEL_MOTOR))) continue;
      for (u32 l = 0; l < b->lane_count; ++l)
        if (b->lanes[l].wheel) phys_wheel_rolling(b, l, bodies, ra[l]);
    }
    for (u32 k = 0; k < count; ++k) {
      PhysWheelBundle* b = &bundles[k];
      if (!(b->flags & PHYS_WHEEL_TOUCHING)) continue;
      for (u32 l = 0; l < b->lane_count; ++l)
        if (b->lanes[l].touching) phys_wheel_side(b, l, bodies, ra[l]);
    }
  }
  if (own) {
    // The whole row is copied back, not only the velocities, so nothing else may change that row
    // while the range is being solved.
    for (u32 l = 0; l < W; ++l)
      if (ra[l] == &local[l]) *phys_wheel_row(bodies, bundles[0].chassis_row[l]) = local[l];
  }
}

// ---- write-back ----------------------------------------------------------------------------------

u32 phys_vehicle_store_count(const PhysicsWorld* w) { return w->vehicle_store ? w->vehicle_store->bundle_total : 0; }

void phys_vehicle_store_bundle(PhysicsWorld* w, u32 index) {
  // `index` counts the bundles through all colours in order: with 3 in colour 0 and 5 in colour 1,
  // index 4 is bundle 1 of colour 1. Valid values are below phys_vehicle_store_count. A wheel sits
  // in one lane of one bundle, so different indices write different wheels.
  PhysVehicleStore* s = w->vehicle_store;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    PhysVehicleColor* vc = &s->colors[c];
    if (index >= vc->bundle_count) {
      index -= vc->bundle_count;
      continue;
    }
    PhysWheelBundle* b = &vc->bundles[index];
    for (u32 l = 0; l < b->lane_count; ++l) {
      PhysWheelLane* L = &b->lanes[l];
      PhysWheel* wh = L->wheel;
      if (!wh) continue;
      wh->spin = L->spin;
      // fmodf keeps the sign of its argument, so an angle of -1 stays -1 and is lifted to about
      // 5.28. The stored angle thus stays within one turn.
      f32 a = fmodf(L->angle, PHYS_WHEEL_TWO_PI);
      wh->angle = a < 0.0f ? a + PHYS_WHEEL_TWO_PI : a;
      // These impulses are what the next setup starts from. The rolling impulse is not kept.
      wh->impulses.suspension = L->ls;
      wh->impulses.bump_stop = L->lt;
      wh->impulses.lateral = L->ld;
      wh->impulses.motor = L->lm;
      wh->slip_ratio = L->slip_ratio;
      wh->slip_angle = L->slip_angle;
      wh->solved_length = L->length;
      wh->longitudinal_mu = L->mu_long;
      wh->lateral_mu = L->mu_lat;
      // A wheel that did not touch in the last substep reports zero directions instead of an old
      // contact frame.
      wh->forward = L->touching ? L->forward : v3{0, 0, 0};
      wh->side = L->touching ? L->side : v3{0, 0, 0};
    }
    return;
  }
  QX_ASSERTF(false, "physics: wheel store item past the bundles");
}

QX_PHYS_NS_END
