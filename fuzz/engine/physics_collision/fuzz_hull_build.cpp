// Hull building from arbitrary bytes: the first byte picks the vertex budget, the second scales a
// tolerance, the rest are float triples (raw bit patterns, so NaN, infinities, denormals, huge and
// coincident values all occur). Every result must be a valid blob or a refusal with a null output.
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready = false;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    ready = true;
  }
  if (size < 2) return 0;
  HullBuildDesc d = {};
  d.max_vertices = data[0];
  d.tolerance = data[1] < 128 ? 0.0f : (f32)(data[1] - 128) * 1e-3f;
  d.count = (u32)((size - 2) / 12);
  v3* pts = (v3*)malloc(sizeof(v3) * (d.count ? d.count : 1));
  memcpy(pts, data + 2, (size_t)d.count * 12);
  d.points = pts;
  Arena* out_arena = arena_create(64ull << 20, 0);
  Allocator out;
  arena_allocator(&out, out_arena);
  HullBlob* blob = nullptr;
  u32 r = hull_build(&d, &out, &blob);
  if (r == HULL_BUILD_OK) {
    if (!blob || !phys_sse42::hull_validate(blob)) abort();
    if (blob->vertex_count > 128 || blob->face_count > 128 || blob->half_edge_count > 256) abort();
  } else if (blob) {
    abort();
  }
  arena_destroy(out_arena);
  free(pts);
  return 0;
}
