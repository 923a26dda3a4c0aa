// Mesh collide from arbitrary bytes: a small cooked mesh or terrain and a convex shape (sphere,
// capsule, box, hull or another kind) at poses taken from the input, collided a few times in a row
// with one pair record so that the triangle cache and the kernels' states are reused. Every
// reported manifold must have at most four points and finite normals, positions and separations.
// Byte 0: bit 0 a terrain instead of a mesh, bits 1..3 the shape kind; then float fields read
// as raw bit patterns (bounded where the physics bounds them), then vertex triples and indices.
#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  u8 byte() { return n ? (n--, *p++) : 0; }
  f32 unit() { return (f32)byte() / 255.0f; }
  // A finite value in [-range, range].
  f32 coord(f32 range) {
    u32 v = (u32)byte() | ((u32)byte() << 8);
    return ((f32)v / 65535.0f * 2.0f - 1.0f) * range;
  }
};

Allocator* heap_allocator() {
  static Allocator a = {};
  a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (p && zero) memset(p, 0, size);
    return p;
  };
  a.free = [](void*, void* p) { ::free(p); };
  return &a;
}

bool finite3(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready = false;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    ready = true;
  }
  if (size < 8) return 0;
  Reader in = {data, size};
  u8 mode = in.byte();
  bool use_terrain = mode & 1;
  u32 kind = (mode >> 1) & 7;
  Allocator* heap = heap_allocator();

  Collider shape = {};
  HullBlob* hull = nullptr;
  switch (kind) {
    case 0:
    case 5:
      shape.type = ColliderType_Sphere;
      shape.sphere.radius = 0.001f + in.unit();
      break;
    case 1:
      shape.type = ColliderType_Capsule;
      shape.capsule.point_a = v3{in.coord(0.5f), in.coord(0.5f), in.coord(0.5f)};
      shape.capsule.point_b = v3{in.coord(0.5f), in.coord(0.5f), in.coord(0.5f)};
      shape.capsule.radius = 0.001f + in.unit();
      break;
    case 2:
    case 6:
      shape.type = ColliderType_Box;
      shape.box.half_size = v3{0.001f + in.unit(), 0.001f + in.unit(), 0.001f + in.unit()};
      break;
    case 3: {
      v3 pts[10];
      for (auto& p : pts) p = v3{in.coord(0.5f), in.coord(0.5f), in.coord(0.5f)};
      HullBuildDesc hd = {pts, 10, 0, 0};
      if (hull_build(&hd, heap, &hull) != HULL_BUILD_OK) return 0;
      shape.type = ColliderType_Hull;
      shape.hull.hull = hull;
      shape.hull.scale = 0.1f + 2.0f * in.unit();
      break;
    }
    default: shape.type = ColliderType_Triangle; break;
  }

  PhysicsMeshBlob* mesh = nullptr;
  std::vector<i16> heights;
  std::vector<PhysTerrainBlock> levels[4];
  TerrainCollider terrain = {};
  if (use_terrain) {
    // One patch of up to 8 × 8 cells; the levels above hold one block each.
    i32 cols = 1 + in.byte() % 8, rows = 1 + in.byte() % 8;
    heights.resize((size_t)(cols + 1) * (rows + 1));
    for (auto& h : heights) h = (i16)((i32)in.byte() - 128);
    for (auto& l : levels) l.assign(1, PhysTerrainBlock{});
    PhysTerrainBlock& p = levels[0][0];
    p.diagonal_bits = 0;
    for (u32 i = 0; i < 8; ++i) p.diagonal_bits |= (u64)in.byte() << (8 * i);
    for (i32 r = 0; r < rows; ++r)
      for (i32 c = 0; c < cols; ++c) {
        u32 bit = (u32)(r * 8 + c);
        u8 b = in.byte();
        if (b & 1) p.first_bits |= 1ull << bit;
        if (b & 2) p.second_bits |= 1ull << bit;
        p.child_min[bit] = -32768;
        p.child_max[bit] = 32767;
      }
    p.min_height = -32768;
    p.max_height = 32767;
    for (u32 l = 1; l < 4; ++l) {
      levels[l][0] = p;
      levels[l][0].first_bits = (p.first_bits | p.second_bits) ? 1 : 0;
    }
    terrain.heights = heights.data();
    terrain.patches = levels[0].data();
    terrain.tiles = levels[1].data();
    terrain.quarters = levels[2].data();
    terrain.sections = levels[3].data();
    terrain.rows = rows;
    terrain.cols = cols;
    terrain.patches_per_row = terrain.tiles_per_row = terrain.quarters_per_row = terrain.sections_per_row = 1;
    terrain.patch_rows = terrain.tile_rows = terrain.quarter_rows = terrain.section_rows = 1;
    terrain.scale = v3{0.05f + in.unit(), 0.001f + 0.01f * in.unit(), 0.05f + in.unit()};
  } else {
    u32 vc = 3 + in.byte() % 24, tc = 1 + in.byte() % 32;
    std::vector<v3> v(vc);
    for (auto& p : v) p = v3{in.coord(2.0f), in.coord(0.5f), in.coord(2.0f)};
    std::vector<u32> t(tc * 3);
    for (auto& i : t) i = in.byte() % vc;
    mesh = physics_mesh_cook(v.data(), vc, t.data(), tc, in.byte() & 1, heap);
    if (!mesh) {
      if (hull) heap->free(heap->ctx, hull);
      return 0;
    }
  }

  PhysMeshRecord record = {};
  record.query_lower = v3{3e38f, 3e38f, 3e38f};
  record.query_upper = v3{-3e38f, -3e38f, -3e38f};
  std::vector<PhysMeshCacheEntry> cache(PHYS_MESH_TRIANGLE_CAP);
  record.triangle_cache = cache.data();
  std::vector<PhysMeshRawManifold> out(PHYS_MESH_TRIANGLE_CAP);
  v3 base = {in.coord(2.0f), in.coord(0.6f), in.coord(2.0f)};
  for (u32 round = 0; round < 4; ++round) {
    v3 pos = v3_add(base, v3{in.coord(0.05f), in.coord(0.05f), in.coord(0.05f)});
    quat q = {in.coord(1.0f), in.coord(1.0f), in.coord(1.0f), in.coord(1.0f)};
    u32 fast = in.byte() & 1;
    f32 spec = (in.byte() & 1) ? 0.0f : 0.02f + 0.1f * in.unit();
    u32 n = phys_sse42::physics_mesh_collide(mesh, use_terrain ? &terrain : nullptr, v3{0, 0, 0}, quat{0, 0, 0, 1}, &shape,
                                             pos, q, fast, spec, &record, out.data(), PHYS_MESH_TRIANGLE_CAP, nullptr);
    if (record.triangle_count > PHYS_MESH_TRIANGLE_CAP) __builtin_trap();
    for (u32 i = 0; i < n && i < PHYS_MESH_TRIANGLE_CAP; ++i) {
      if (out[i].point_count > 4 || !finite3(out[i].normal)) __builtin_trap();
      for (u32 j = 0; j < out[i].point_count; ++j)
        if (!finite3(out[i].points[j].position) || !isfinite(out[i].points[j].separation)) __builtin_trap();
    }
  }
  if (mesh) heap->free(heap->ctx, mesh);
  if (hull) heap->free(heap->ctx, hull);
  return 0;
}
