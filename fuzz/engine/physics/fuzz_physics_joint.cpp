// Joint descriptions from arbitrary bytes: the bytes are a PhysicsJointDesc's raw fields (the type
// and the mode bytes folded into range half of the time so that deep checks are reached). Every
// description is refused or normalised into records whose floats are all finite.
#include "engine/physics/physics_joint.h"
#include "os/core/os_thread_context.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Aborts unless every f32 in bytes [from, to) of a record is finite.
static void fuzz_finite(const void* record, size_t from, size_t to) {
  for (size_t o = from; o + 4 <= to; o += 4) {
    f32 v;
    memcpy(&v, (const u8*)record + o, 4);
    if (!(v - v == 0.0f)) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    ready = true;
  }
  PhysicsJointDesc d;
  memset(&d, 0, sizeof(d));
  memcpy(&d, data, size < sizeof(d) ? size : sizeof(d));
  if (size > sizeof(d) && (data[sizeof(d)] & 1)) {
    d.type %= 6;
    d.motor_mode %= 3;
    d.drive_mode %= 3;
    d.drive_spring &= 1;
    d.linear_drive_spring &= 1;
    d.linear_drive_axes &= 7;
  }
  if (!phys_sse42::phys_joint_check_desc(&d, "fuzz")) return 0;
  PhysJointData data_out;
  PhysJointDrive drive;
  bool driven = phys_sse42::phys_joint_normalize(&d, &data_out, &drive);
  // Every word is a float but the flags, the joint slot, the drive index and the linear flags.
  fuzz_finite(&data_out, 0, offsetof(PhysJointData, flags));
  fuzz_finite(&data_out, offsetof(PhysJointData, friction), offsetof(PhysJointData, linear_flags));
  if (driven) fuzz_finite(&drive, 0, offsetof(PhysJointDrive, flags));
  return 0;
}
