// The flush's shape work for 4,096 visible boxes (overlay, blended, so all of them go through the
// far-to-near sort) queued in reverse key order (nearest first), beside the same expansion into
// 112-byte draws followed by a std::stable_sort of the same keys and the copy of the draws into
// the sorted order (the flush's order is the stable order, so both give the same draws).
// Median microseconds a frame and the ratio printed in one run; goal: at most 1.5x the peer.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/gizmos/gizmos_boxes.h"
#include "engine/rendering/renderer_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 BOXES = 4096;

void BM_FlushBoxesBesideStableSort(benchmark::State& state) {
  GizmoKindInfo kinds[GIZMO_KIND_COUNT] = {};
  f32 pos[GIZMO_WIRE_MAX_VERTICES][3];
  u16 pairs[GIZMO_WIRE_MAX_INDICES];
  gizmos_wire_form(GIZMO_KIND_CUBE, pos, pairs, kinds[0].wire_min, kinds[0].wire_max);
  for (u32 i = 0; i < 3; ++i) kinds[0].solid_min[i] = -0.5f, kinds[0].solid_max[i] = 0.5f;
  kinds[0].wire_pairs = pairs;
  kinds[0].wire_segments = 12;
  // A box-shaped view volume around everything queued (every plane tested, none culls).
  Frustum frustum = {};
  for (u32 p = 0; p < 6; ++p) {
    f32 n[3] = {0, 0, 0};
    n[p / 2] = p & 1 ? -1.0f : 1.0f;
    frustum.planes[p] = v4{n[0], n[1], n[2], 100.0f};
  }
  const f32 cam_pos[3] = {0, 0, 5};
  // Nearest first along the view axis, spread across the view.
  std::vector<GizmoShape> shapes(BOXES);
  for (u32 i = 0; i < BOXES; ++i) {
    GizmoShape& s = shapes[i];
    s = {};
    s.color[0] = 0.8f, s.color[3] = 0.5f;
    s.position[0] = 0.001f * (f32)(i % 64) - 0.032f, s.position[1] = 0.001f * (f32)(i / 64 % 64) - 0.032f;
    s.position[2] = -0.01f * (f32)i;
    s.rotation[3] = 1;
    s.half_size[0] = s.half_size[1] = s.half_size[2] = 0.01f;
  }
  const GizmoList<GizmoShape> list = {shapes.data(), BOXES, BOXES};
  Arena* arena = ARENA_CREATE(64ull << 20, 1ull << 20);
  std::vector<GizmoDraw> draws(BOXES), sorted(BOXES);
  std::vector<u32> order(BOXES);
  f64 flush_s = 0, peer_s = 0;
  u32 frames = 0, visible = 0;
  bool same = true;
  std::vector<f64> flush_frames, peer_frames;  // per frame, for the medians (the machine may be shared)
  for (auto _ : state) {
    for (u32 f = 0; f < 50; ++f) {
      arena_reset(arena);
      auto t0 = Clock::now();
      GizmoFrameDraws out;
      gizmos_frame_draws(&list, 1, kinds, &frustum, cam_pos, arena, &out);
      auto t1 = Clock::now();
      for (u32 i = 0; i < BOXES; ++i) {
        GizmoDraw& d = draws[i];
        d = {};
        gizmos_box_matrix(&shapes[i], kinds[0].solid_min, kinds[0].solid_max, d.world);
        const f32 dx = d.world[12] - cam_pos[0], dy = d.world[13] - cam_pos[1], dz = d.world[14] - cam_pos[2];
        d.sort_key = dx * dx + dy * dy + dz * dz;
        order[i] = i;
      }
      std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return draws[a].sort_key > draws[b].sort_key; });
      for (u32 i = 0; i < BOXES; ++i) sorted[i] = draws[order[i]];
      auto t2 = Clock::now();
      flush_s += std::chrono::duration<f64>(t1 - t0).count();
      peer_s += std::chrono::duration<f64>(t2 - t1).count();
      flush_frames.push_back(std::chrono::duration<f64>(t1 - t0).count());
      peer_frames.push_back(std::chrono::duration<f64>(t2 - t1).count());
      visible = out.overlay_blended_count;
      for (u32 i = 0; i < visible && i < BOXES; ++i) same = same && out.overlay_blended[i] == order[i];
      benchmark::DoNotOptimize(sorted.data());
    }
    frames += 50;
    state.SetIterationTime(flush_s);
  }
  (void)frames;
  std::sort(flush_frames.begin(), flush_frames.end());
  std::sort(peer_frames.begin(), peer_frames.end());
  const f64 flush_us = flush_frames[flush_frames.size() / 2] * 1e6, peer_us = peer_frames[peer_frames.size() / 2] * 1e6;
  state.counters["flush_us"] = flush_us;
  state.counters["stable_sort_us"] = peer_us;
  printf("4,096 visible boxes in reverse key order: flush shape work %.1f us a frame (median) (%u sorted, %s order), "
         "expansion + std::stable_sort + copies %.1f us; %.2fx (goal: at most 1.5x)\n",
         flush_us, visible, same ? "the same" : "a different", peer_us, flush_us / peer_us);
  arena_destroy(arena);
}
BENCHMARK(BM_FlushBoxesBesideStableSort)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
