// Shared helpers of the procedural geometry sources (not part of the module's API).
#pragma once

#include "engine/procgen/procgen.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>

static constexpr f32 PG_PI = 3.14159265358979323846f;

// The calling lane's scratch arena that is not `conflict` (the fallback arena off the lanes).
Arena* pg_scratch_arena(Arena* conflict);
// Room for `needed` vertices in every stream that is on / for `needed` indices.
void pg_reserve_vertices(PgMesh* mesh, u32 needed);
void pg_reserve_indices(PgMesh* mesh, u32 needed);

static inline f32 pg_len(v3 v) { return sqrtf(v3_len_sq(v)); }
static inline v3 pg_normalize(v3 v) {
  f32 l = pg_len(v);
  return l > 0 ? v3_scale(v, 1.0f / l) : v3{0, 0, 0};
}
static inline v3 pg_transform_point(const f32 t[16], v3 p) {
  return v3{t[0] * p.x + t[4] * p.y + t[8] * p.z + t[12], t[1] * p.x + t[5] * p.y + t[9] * p.z + t[13],
            t[2] * p.x + t[6] * p.y + t[10] * p.z + t[14]};
}
// nm: rows of the inverse transpose (pg_normal_matrix); the result normalised, zero for zero.
static inline v3 pg_transform_normal(const f32 nm[9], v3 n) {
  v3 r = {nm[0] * n.x + nm[1] * n.y + nm[2] * n.z, nm[3] * n.x + nm[4] * n.y + nm[5] * n.z,
          nm[6] * n.x + nm[7] * n.y + nm[8] * n.z};
  return pg_normalize(r);
}
