// Outline extrusion of outlines from outside (custom content): a header of depth, bevel, smoothing
// angle and hole count, then per contour a point count and that many points as i16 millimetres.
// Whatever the outline, the mesh stays consistent: every index names a vertex, streams agree.
#include <stdlib.h>
#include <string.h>

#include "engine/procgen/procgen.h"
#include "os/core/os_thread_context.h"

static void enter_lane() {
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    made = true;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  enter_lane();
  if (size < 4) return 0;
  static Arena* arena = ARENA_CREATE(MB(256), KB(64));
  arena_reset(arena);
  PgExtrudeDesc d = {};
  d.depth = (f32)data[0] / 1000.0f;
  d.bevel = ((f32)data[1] - 128.0f) / 10000.0f;
  d.smooth_angle = (f32)data[2];
  u32 holes = data[3] % 24;
  size_t at = 4;
  PgV2 points[25][64];
  PgContour contours[25];
  for (u32 k = 0; k <= holes; ++k) {
    u32 n = at < size ? data[at++] % 64 : 0;
    u32 got = 0;
    while (got < n && at + 4 <= size) {
      i16 x, y;
      memcpy(&x, data + at, 2);
      memcpy(&y, data + at + 2, 2);
      points[k][got++] = PgV2{(f32)x / 1000.0f, (f32)y / 1000.0f};
      at += 4;
    }
    contours[k] = PgContour{points[k], got};
  }
  d.outline = contours[0];
  d.holes = contours + 1;
  d.holes_count = holes;
  PgMesh m;
  pg_mesh_init(&m, arena, 0, 0);
  pg_extrude(&m, &d);
  if (m.normals.count != m.positions.count || m.uvs.count != m.positions.count) abort();
  if (m.indices.count % 3) abort();
  for (u32 i = 0; i < m.indices.count; ++i)
    if (m.indices.data[i] >= m.positions.count) abort();
  u32 covered = 0;
  for (u32 p = 0; p < m.parts.count; ++p) covered += m.parts.data[p].vertex_count;
  if (covered != m.positions.count) abort();
  return 0;
}
