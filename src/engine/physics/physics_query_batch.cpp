// The query batch: every lane of the calling group claims chunks of 64 queries from a shared
// cursor and answers each with the world query of its kind; the lanes meet at the group barrier
// before any of them returns.
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_lanes.h"
#include "engine/physics/physics_world_query.h"
#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <string.h>

QX_PHYS_NS_BEGIN

void phys_query_batch_run(PhysicsWorld* w, const PhysicsQuery* q, PhysicsQueryResult* r) {
  memset(r, 0, sizeof(*r));
  // The clear above makes each early return below read as a miss; the triangle index needs -1
  // because zero could pass for a real triangle.
  r->hit.triangle_index = -1;
  switch (q->kind) {
    case PHYSICS_QUERY_RAY:
    case PHYSICS_QUERY_CAST: {
      // This must come before the length is chosen: a NaN fails the test `> 0` and would quietly
      // become a length of 1.
      if (!f32_finite(q->max_distance)) {
        LOG_ERROR("physics", "%: the query input is not finite", "physics_world_query_batch");
        return;
      }
      // A distance of zero or less makes `direction` itself the whole translation.
      f32 length = q->max_distance > 0.0f ? q->max_distance : 1.0f;
      v3 translation = v3_scale(q->direction, length);
      if (q->kind == PHYSICS_QUERY_RAY) {
        r->has_hit = phys_world_ray_cast(w, &q->position, &translation, q->filter, nullptr, nullptr, &r->hit);
      } else {
        r->has_hit =
            phys_world_cast(w, &q->shape, &q->position, &q->rotation, &translation, q->filter, nullptr, nullptr, &r->hit);
      }
      // Turns the fraction of the translation into a multiple of `direction`: 0.25 of length 8
      // becomes 2.
      if (r->has_hit) r->hit.fraction *= length;
      return;
    }
    case PHYSICS_QUERY_OVERLAP:
      r->overlap_count = phys_world_overlap(w, &q->shape, &q->position, &q->rotation, q->filter, nullptr, nullptr,
                                            nullptr, 0);
      r->has_hit = r->overlap_count != 0 ? 1 : 0;
      return;
    case PHYSICS_QUERY_CLOSEST_POINT:
      // A negative radius is a miss without a log entry; zero is still queried.
      if (q->radius < 0.0f) return;
      r->has_hit = phys_world_closest_points(w, &q->position, q->radius, q->filter, nullptr, nullptr, &r->hit);
      return;
    default:
      LOG_ERROR("physics", "physics_world_query_batch: unknown query kind %", q->kind);
      return;
  }
}

void phys_world_query_batch(PhysicsWorld* w, PhysicsQueryBatchClaim* claim, const PhysicsQuery* queries, u32 count,
                            PhysicsQueryResult* results) {
  ProfileZone zone;
  profile_zone_begin(&zone, "physics_world_query_batch");
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->group_lane : 0;
  QX_ASSERTF(lane < PHYSICS_QUERY_BATCH_LANES, "physics_world_query_batch: lane % has no pass counter", lane);
  // Lanes sharing a claim must make the same sequence of batch calls, so that their pass numbers
  // agree on the cursor. Counting skips 0: -1 steps to 1.
  i32* pass = &claim->passes[lane];
  *pass = *pass == -1 ? 1 : *pass + 1;
  LaneClaim c;
  lane_claim_begin(&c, &claim->cursor, (u32)*pass, count, PHYSICS_QUERY_BATCH_CHUNK);
  LaneRange range;
  // Result i answers query i whichever lane claims it, so lanes write separate elements without a
  // lock.
  while (lane_claim_next(&c, &range))
    for (u32 i = range.begin; i < range.end; ++i) phys_query_batch_run(w, &queries[i], &results[i]);
  profile_zone_end(&zone);
  // A lane that finds no chunk left waits here, since others may still be writing results its
  // caller will read.
  phys_lane_sync();
}

QX_PHYS_NS_END
