// Polylines queued a run of segments at a time: runs crossing the 64-slot blocks, mixed with single
// lines, from several threads at once, and cut where the queue is full.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/gizmos/gizmos.h"

namespace {

const f32 kWhite[4] = {1, 1, 1, 1};

GizmoSystem* make(u32 max_lines) {
  GizmoInitDesc d = {};
  d.max_line_segments = max_lines;
  return gizmos_create(&d);
}

// Points (tag, k, 0): the segment from point k starts at x = tag, y = k.
std::vector<f32> points(f32 tag, u32 n) {
  std::vector<f32> p(n * 3);
  for (u32 k = 0; k < n; ++k) p[3 * k] = tag, p[3 * k + 1] = (f32)k, p[3 * k + 2] = 0;
  return p;
}

void polyline(GizmoSystem* s, const std::vector<f32>& p, u32 closed, u32 layer) {
  gizmos_polyline(s, (const f32(*)[3])p.data(), (u32)(p.size() / 3), closed, kWhite, 2.0f, layer);
}

}  // namespace

// One thread: lines and polylines of both layers in turn. Each layer's segments come out in the
// order queued, every polyline whole (closed ones back to their first point).
TEST(GizmoPolylines, RunsAcrossBlocksKeepTheOrderOfEachLayer) {
  GizmoSystem* s = make(4096);
  struct Item {
    f32 tag;
    u32 points, closed, layer;  // points 0: a single line
  } items[] = {{1, 0, 0, 1}, {2, 100, 0, 1}, {3, 70, 1, 0}, {4, 0, 0, 1}, {5, 130, 1, 1}, {6, 0, 0, 0}, {7, 2, 0, 0},
               {8, 64, 0, 1}, {9, 65, 1, 0}};
  std::vector<f32> want[2];  // per layer: each segment's tag and start point index
  std::vector<f32> want_end[2];
  for (const Item& it : items) {
    if (!it.points) {
      const f32 a[3] = {it.tag, 0, 0}, b[3] = {it.tag, 1, 0};
      gizmos_line(s, a, b, kWhite, 2.0f, it.layer);
      want[it.layer].insert(want[it.layer].end(), {it.tag, 0});
      want_end[it.layer].push_back(1);
      continue;
    }
    polyline(s, points(it.tag, it.points), it.closed, it.layer);
    const u32 segs = it.points - 1 + it.closed;
    for (u32 k = 0; k < segs; ++k) {
      want[it.layer].insert(want[it.layer].end(), {it.tag, (f32)k});
      want_end[it.layer].push_back(k + 1 < it.points ? (f32)(k + 1) : 0.0f);
    }
  }
  gizmos_flush(s, nullptr);
  for (u32 layer = 0; layer < 2; ++layer) {
    u32 n = 0;
    const GizmoSegment* seg = gizmos_flushed_lines(s, layer, &n);
    ASSERT_EQ(n, want_end[layer].size()) << layer;
    for (u32 i = 0; i < n; ++i) {
      ASSERT_EQ(seg[i].start[0], want[layer][2 * i]) << layer << " " << i;
      ASSERT_EQ(seg[i].start[1], want[layer][2 * i + 1]) << layer << " " << i;
      ASSERT_EQ(seg[i].end[0], want[layer][2 * i]) << layer << " " << i;
      ASSERT_EQ(seg[i].end[1], want_end[layer][i]) << layer << " " << i;
      ASSERT_EQ(seg[i].width, 2.0f);
      ASSERT_EQ(seg[i].color[3], 1.0f);
    }
  }
  EXPECT_EQ(s->dropped_lines, 0u);
}

// Four threads each queue 40 polylines of 33 points (32 segments, so runs start mid-block): every
// segment arrives once and each thread's come in the order it queued them.
TEST(GizmoPolylines, FromFourThreadsEverySegmentOnceInOrder) {
  GizmoSystem* s = make(8192);
  const u32 threads = 4, lines = 40, n = 33;
  std::vector<std::thread> pool;
  for (u32 t = 0; t < threads; ++t)
    pool.emplace_back([s, t] {
      for (u32 l = 0; l < lines; ++l) {
        std::vector<f32> p = points((f32)t, n);
        for (u32 k = 0; k < n; ++k) p[3 * k + 2] = (f32)l;
        polyline(s, p, 0, (l & 1) ? GIZMO_LAYER_SCENE : GIZMO_LAYER_OVERLAY);
      }
    });
  for (std::thread& th : pool) th.join();
  gizmos_flush(s, nullptr);
  std::vector<u8> seen(threads * lines * (n - 1), 0);
  for (u32 layer = 0; layer < 2; ++layer) {
    u32 count = 0;
    const GizmoSegment* seg = gizmos_flushed_lines(s, layer, &count);
    EXPECT_EQ(count, threads * lines / 2 * (n - 1));
    i32 last[threads] = {-1, -1, -1, -1};
    for (u32 i = 0; i < count; ++i) {
      const u32 t = (u32)seg[i].start[0], k = (u32)seg[i].start[1], l = (u32)seg[i].start[2];
      ASSERT_LT(t, threads);
      ASSERT_EQ(l & 1, layer);
      ASSERT_EQ(seg[i].end[1], (f32)(k + 1));
      const i32 order = (i32)(l * n + k);
      ASSERT_GT(order, last[t]) << "thread " << t << " out of order";
      last[t] = order;
      seen[(t * lines + l) * (n - 1) + k]++;
    }
  }
  for (u32 i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1u) << i;
}

// A queue of 100 slots: a polyline of 150 segments keeps its first 100 and counts 50 dropped; the
// next frame starts with the whole queue again.
TEST(GizmoPolylines, CutWhereTheQueueIsFull) {
  GizmoSystem* s = make(100);
  struct Case {
    u32 before, points, kept, dropped;  // single lines queued first, then the polyline's points
  } cases[] = {{0, 151, 100, 50}, {30, 80, 100, 9}, {0, 101, 100, 0}, {99, 3, 100, 1}};
  for (const Case& k : cases) {
    const f32 a[3] = {-1, 0, 0};
    for (u32 i = 0; i < k.before; ++i) gizmos_line(s, a, a, kWhite, 1.0f, GIZMO_LAYER_SCENE);
    polyline(s, points(5, k.points), 0, GIZMO_LAYER_SCENE);
    gizmos_flush(s, nullptr);
    u32 n = 0;
    const GizmoSegment* seg = gizmos_flushed_lines(s, GIZMO_LAYER_SCENE, &n);
    ASSERT_EQ(n, k.kept) << k.before << " " << k.points;
    EXPECT_EQ(s->dropped_lines, k.dropped) << k.before << " " << k.points;
    for (u32 i = k.before; i < n; ++i) ASSERT_EQ(seg[i].start[1], (f32)(i - k.before)) << i;
  }
}
