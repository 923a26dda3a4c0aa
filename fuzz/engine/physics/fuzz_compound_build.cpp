// Compound building from arbitrary bytes: each 48-byte record is one child (kind byte, collider
// floats, position, rotation, density as raw bit patterns); hull children point at one real cooked
// hull. Every result must be a refusal or a compound whose numbers are consistent.
#include "engine/physics/physics_shape.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

static HullBlob* fuzz_hull(Allocator* a) {
  static const v3 pts[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  HullBuildDesc d = {pts, 5, 0, 0};
  HullBlob* blob = nullptr;
  if (hull_build(&d, a, &blob) != 0) abort();
  return blob;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static Arena* hull_arena;
  static Allocator hull_alloc;
  static HullBlob* hull;
  if (!hull) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    hull_arena = arena_create(1ull << 20, 0);
    arena_allocator(&hull_alloc, hull_arena);
    hull = fuzz_hull(&hull_alloc);
  }
  const size_t rec = 48;
  u32 count = (u32)(size / rec);
  if (size > 0 && data[0] == 0xff) count = 256;  // also probe the count limit
  PhysCompoundChildDesc* kids = (PhysCompoundChildDesc*)calloc(count ? count : 1, sizeof(PhysCompoundChildDesc));
  for (u32 i = 0; i < count && (i + 1) * rec <= size; ++i) {
    const uint8_t* r = data + i * rec;
    f32 f[11];
    memcpy(f, r + 4, sizeof(f));
    PhysCompoundChildDesc* k = &kids[i];
    k->collider.type = (ColliderType)(r[0] % 9);
    switch (k->collider.type) {
      case ColliderType_Sphere: k->collider.sphere = {{f[0], f[1], f[2]}, f[3]}; break;
      case ColliderType_Capsule: k->collider.capsule = {{f[0], f[1], f[2]}, f[3], {f[4], f[5], f[6]}}; break;
      case ColliderType_Box: k->collider.box = {{f[0], f[1], f[2]}, {f[3], f[4], f[5]}}; break;
      case ColliderType_Hull: k->collider.hull = {hull, f[0]}; break;
      default: break;  // refused kinds: their geometry is never read
    }
    k->position = {f[6], f[7], f[8]};
    k->rotation = {f[9], f[10], f[0], f[1]};
    k->density = f[2];
  }
  Arena* arena = arena_create(64ull << 20, 0);
  Allocator out;
  arena_allocator(&out, arena);
  PhysCompound* c = compound_build(kids, count, &out);
  if (c) {
    if (c->child_count != count || !c->children || !(c->mass > 0)) abort();
    // Rotations whose squared length is a positive finite number are stored with unit length.
    for (u32 i = 0; i < count; ++i) {
      quat in = kids[i].rotation;
      f32 sq = in.x * in.x + in.y * in.y + in.z * in.z + in.w * in.w;
      if (!(sq > 1e-30f) || !isfinite(sq)) continue;
      quat q = c->children[i].rotation;
      f32 l = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
      if (fabsf(l - 1.0f) > 1e-3f) abort();
    }
  }
  arena_destroy(arena);
  free(kids);
  return 0;
}
