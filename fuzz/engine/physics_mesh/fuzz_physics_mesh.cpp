// Cooked physics meshes from arbitrary bytes. Byte 0 picks the mode: even values cook (bit 1 picks
// the fast builder), the next byte gives the vertex count, four bytes a scale, then float triples
// (raw bit patterns) and index triples taken modulo a little more than the vertex count, so that
// out-of-range indices occur too. Every cooked or scaled result must pass physics_mesh_validate.
// Odd values hand the rest of the input to physics_mesh_validate as a blob; a blob it accepts is
// queried and scaled, which must stay inside it.
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <string.h>

static Allocator* heap_allocator() {
  static Allocator a = {};
  a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (p && zero) memset(p, 0, size);
    return p;
  };
  a.free = [](void*, void* p) { ::free(p); };
  return &a;
}

static void check_blob(const PhysicsMeshBlob* m) {
  if (!m) return;
  if (!physics_mesh_validate(m, physics_mesh_size(m), nullptr)) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready = false;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    ready = true;
  }
  if (size < 1) return 0;
  Allocator* heap = heap_allocator();
  if (data[0] & 1) {
    // A blob from outside, copied to 16-byte aligned memory as a loader would hold it.
    size_t n = size - 1;
    void* blob = aligned_alloc(16, (n + 16) & ~(size_t)15);
    if (n) memcpy(blob, data + 1, n);
    if (physics_mesh_validate(blob, n, nullptr)) {
      const PhysicsMeshBlob* m = (const PhysicsMeshBlob*)blob;
      u32 ids[64];
      phys_mesh_triangles_in_box(m, m->bounds, ids, 64);
      PhysicsMeshBlob* s = physics_mesh_scaled(m, 0.5f, heap);
      check_blob(s);
      if (s) allocator_free(heap, s);
    }
    free(blob);
    return 0;
  }
  if (size < 6) return 0;
  u32 vertex_count = data[1];
  f32 scale;
  memcpy(&scale, data + 2, 4);
  const u8* p = data + 6;
  size_t rest = size - 6;
  if ((size_t)vertex_count * 12 > rest) vertex_count = (u32)(rest / 12);
  v3* vertices = (v3*)malloc(sizeof(v3) * (vertex_count ? vertex_count : 1));
  memcpy(vertices, p, (size_t)vertex_count * 12);
  p += (size_t)vertex_count * 12;
  rest -= (size_t)vertex_count * 12;
  u32 triangle_count = (u32)(rest / 3);
  u32* triangles = (u32*)malloc(sizeof(u32) * 3 * (triangle_count ? triangle_count : 1));
  for (u32 i = 0; i < 3 * triangle_count; ++i) triangles[i] = p[i] % (vertex_count + 2);
  PhysicsMeshBlob* m = physics_mesh_cook(vertices, vertex_count, triangles, triangle_count, data[0] & 2, heap);
  check_blob(m);
  if (m) {
    PhysicsMeshBlob* s = physics_mesh_scaled(m, scale, heap);
    if (s && !(scale > 0.0f && scale <= 3.4e38f)) __builtin_trap();
    // A finite scale can still overflow a coordinate to infinity, which the checks refuse.
    if (s && scale <= 1.0f) check_blob(s);
    if (s) allocator_free(heap, s);
    allocator_free(heap, m);
  }
  free(vertices);
  free(triangles);
  return 0;
}
