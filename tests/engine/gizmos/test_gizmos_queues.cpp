// The gizmo queues and flush without a device: the edge cases of the queuing calls, the
// capacities (the excess dropped with one warning per frame and kind), and lines queued from
// eight threads at once.
#include <gtest/gtest.h>
#include <math.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "engine/gizmos/gizmos.h"
#include "os/core/os_log.h"

namespace {

struct LogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((LogCapture*)user)->lines.emplace_back(r->message, r->message_len); }
  LogCapture() { os_log_set_sink(sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

GizmoSystem* make(u32 max_lines = 0) {
  GizmoInitDesc d = {};
  d.max_line_segments = max_lines;
  return gizmos_create(&d);
}

u32 flushed(GizmoSystem* s, u32 layer) {
  u32 n = 0;
  gizmos_flushed_lines(s, layer, &n);
  return n;
}

const f32 kWhite[4] = {1, 1, 1, 1};
const f32 kFlat[4] = {0.70710678f, 0, 0, 0.70710678f};

}  // namespace

TEST(Gizmos, CircleAndPolylineCounts) {
  GizmoSystem* s = make();
  const f32 c[3] = {0, 0, 0};
  struct Case {
    u32 segments, want;
  } cases[] = {{0, 32}, {1, 32}, {2, 32}, {3, 3}, {40, 40}};
  for (const Case& k : cases) {
    gizmos_circle(s, c, kFlat, 0.5f, k.segments, kWhite, 2.0f, GIZMO_LAYER_SCENE);
    gizmos_flush(s, nullptr);
    EXPECT_EQ(flushed(s, 1), k.want) << k.segments;
  }
  // The circle lies in the rotation's XY plane: a quarter turn about x puts it on y = 0, radius kept.
  gizmos_circle(s, c, kFlat, 0.5f, 3, kWhite, 2.0f, GIZMO_LAYER_OVERLAY);
  gizmos_flush(s, nullptr);
  u32 n = 0;
  const GizmoSegment* seg = gizmos_flushed_lines(s, 0, &n);
  ASSERT_EQ(n, 3u);
  for (u32 i = 0; i < n; ++i) {
    EXPECT_NEAR(seg[i].start[1], 0.0f, 1e-6f);
    EXPECT_NEAR(hypotf(seg[i].start[0], seg[i].start[2]), 0.5f, 1e-6f);
    // Closed: each segment ends where the next starts.
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(seg[i].end[k], seg[(i + 1) % 3].start[k]);
  }
  // A zero rotation puts every point on the centre.
  const f32 zero[4] = {0, 0, 0, 0};
  gizmos_circle(s, c, zero, 0.5f, 4, kWhite, 2.0f, GIZMO_LAYER_OVERLAY);
  gizmos_flush(s, nullptr);
  seg = gizmos_flushed_lines(s, 0, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(seg[2].start[0], 0.0f);
  // Polylines: one point draws nothing, two closed points go there and back.
  const f32 pts[2][3] = {{0, 0, 0}, {1, 2, 3}};
  gizmos_polyline(s, pts, 1, 1, kWhite, 1.0f, GIZMO_LAYER_SCENE);
  gizmos_polyline(s, nullptr, 2, 0, kWhite, 1.0f, GIZMO_LAYER_SCENE);
  gizmos_flush(s, nullptr);
  EXPECT_EQ(flushed(s, 1), 0u);
  gizmos_polyline(s, pts, 2, 1, kWhite, 1.0f, GIZMO_LAYER_SCENE);
  gizmos_flush(s, nullptr);
  seg = gizmos_flushed_lines(s, 1, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(seg[0].end[2], 3.0f);
  EXPECT_EQ(seg[1].start[2], 3.0f);
  EXPECT_EQ(seg[1].end[2], 0.0f);
}

TEST(Gizmos, SegmentRecordAndColours) {
  GizmoSystem* s = make();
  const f32 a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  const f32 col[4] = {0.5f, 0.04f, 1.0f, 0.25f};
  gizmos_line(s, a, b, col, 3.5f, GIZMO_LAYER_SCENE);
  gizmos_line(s, b, a, kWhite, 1.0f, GIZMO_LAYER_OVERLAY);
  gizmos_flush(s, nullptr);
  u32 n = 0;
  const GizmoSegment* seg = gizmos_flushed_lines(s, 1, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(seg->start[2], 3.0f);
  EXPECT_EQ(seg->end[0], 4.0f);
  EXPECT_EQ(seg->width, 3.5f);
  EXPECT_EQ(seg->zero, 0u);
  EXPECT_NEAR(seg->color[0], powf((0.5f + 0.055f) / 1.055f, 2.4f), 1e-6f);
  EXPECT_NEAR(seg->color[1], 0.04f / 12.92f, 1e-7f);
  EXPECT_EQ(seg->color[2], 1.0f);
  EXPECT_EQ(seg->color[3], 0.25f);
  // The overlay segment sits right behind the scene ones.
  const GizmoSegment* o = gizmos_flushed_lines(s, 0, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(o, seg + 1);
  EXPECT_EQ(o->start[0], 4.0f);
  // The next flush starts empty.
  gizmos_flush(s, nullptr);
  EXPECT_EQ(flushed(s, 0) + flushed(s, 1), 0u);
}

TEST(Gizmos, GridsDefaultsAndOutlines) {
  GizmoSystem* s = make();
  GizmoGrid g = {};
  g.rotation[3] = 1;
  g.half_size_x = 2, g.half_size_z = 1;
  g.line_color[3] = 0.5f;
  g.outline = 1;
  g.layer = GIZMO_LAYER_SCENE;
  gizmos_grid(s, &g);  // outline: line colour (outline alpha 0), width 1.5
  g.infinite = 1;
  gizmos_grid(s, &g);  // infinite: never an outline
  g.infinite = 0, g.cell_size = 0.25f, g.extent = 3, g.outline_color[0] = 1, g.outline_color[3] = 1, g.outline_width = 4;
  g.layer = GIZMO_LAYER_OVERLAY;
  gizmos_grid(s, &g);
  gizmos_grid(s, nullptr);
  gizmos_flush(s, nullptr);
  u32 n = 0;
  const GizmoGrid* grids = gizmos_flushed_grids(s, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(grids[0].cell_size, 1.0f);
  EXPECT_EQ(grids[0].extent, 10.0f);
  EXPECT_EQ(grids[2].cell_size, 0.25f);
  EXPECT_EQ(grids[2].extent, 3.0f);
  const GizmoSegment* seg = gizmos_flushed_lines(s, 1, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(seg[0].width, 1.5f);
  EXPECT_EQ(seg[0].color[3], 0.5f);
  EXPECT_EQ(seg[0].start[0], -2.0f);
  EXPECT_EQ(seg[0].start[2], -1.0f);
  EXPECT_EQ(seg[1].start[0], 2.0f);
  seg = gizmos_flushed_lines(s, 0, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(seg[0].width, 4.0f);
  EXPECT_EQ(seg[0].color[0], 1.0f);
  // The grid lists empty at the flush.
  gizmos_flush(s, nullptr);
  gizmos_flushed_grids(s, &n);
  EXPECT_EQ(n, 0u);
}

TEST(Gizmos, BoxesDroppedBeforeThePrimitivesLinesDrawn) {
  GizmoSystem* s = make();
  const f32 c[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, h[3] = {1, 1, 1};
  gizmos_box(s, c, q, h, kWhite, 0);
  gizmos_box(s, c, q, h, kWhite, 1);
  gizmos_line(s, c, h, kWhite, 1, GIZMO_LAYER_OVERLAY);
  gizmos_flush(s, nullptr);
  EXPECT_EQ(s->dropped_shapes, 2u);
  EXPECT_EQ(s->instances_ready, 0u);
  EXPECT_EQ(flushed(s, 0), 1u);
}

// Past the capacity the excess is dropped and one warning per frame and kind names the setting;
// the kept segments are the scene ones first.
TEST(Gizmos, OverflowClampsAndWarnsOncePerFrame) {
  LogCapture log;
  GizmoSystem* s = make(8);
  const f32 a[3] = {0, 0, 0};
  struct Case {
    u32 scene, overlay, kept_scene, kept_overlay;
  } cases[] = {{5, 3, 5, 3}, {5, 6, 5, 3}, {20, 0, 8, 0}, {0, 30, 0, 8}, {12, 12, 8, 0}};
  u32 warnings = 0;
  for (const Case& k : cases) {
    for (u32 i = 0; i < k.scene; ++i) {
      f32 b[3] = {(f32)i, 0, 0};
      gizmos_line(s, a, b, kWhite, 1, GIZMO_LAYER_SCENE);
    }
    for (u32 i = 0; i < k.overlay; ++i) {
      f32 b[3] = {(f32)i, 1, 0};
      gizmos_line(s, a, b, kWhite, 1, GIZMO_LAYER_OVERLAY);
    }
    gizmos_flush(s, nullptr);
    EXPECT_EQ(flushed(s, 1), k.kept_scene) << k.scene << " " << k.overlay;
    EXPECT_EQ(flushed(s, 0), k.kept_overlay) << k.scene << " " << k.overlay;
    u32 n = 0;
    const GizmoSegment* o = gizmos_flushed_lines(s, 0, &n);
    for (u32 i = 0; i < n; ++i) EXPECT_EQ(o[i].end[1], 1.0f);
    bool over = k.scene + k.overlay > 8;
    warnings += over;
    EXPECT_EQ(log.count("raise GizmoInitDesc.max_line_segments"), warnings);
  }
}

// Eight threads queue 7,500 lines each at once: every one arrives, once.
TEST(Gizmos, LinesFromEightThreadsAllArrive) {
  GizmoSystem* s = make();
  const u32 threads = 8, per = 7500;
  std::vector<std::thread> pool;
  for (u32 t = 0; t < threads; ++t)
    pool.emplace_back([s, t] {
      for (u32 i = 0; i < per; ++i) {
        const f32 a[3] = {(f32)t, (f32)i, 0}, b[3] = {0, 0, 0};
        gizmos_line(s, a, b, kWhite, 1, (i & 1) ? GIZMO_LAYER_SCENE : GIZMO_LAYER_OVERLAY);
      }
    });
  for (std::thread& th : pool) th.join();
  gizmos_flush(s, nullptr);
  std::vector<u8> seen(threads * per, 0);
  for (u32 layer = 0; layer < 2; ++layer) {
    u32 n = 0;
    const GizmoSegment* seg = gizmos_flushed_lines(s, layer, &n);
    EXPECT_EQ(n, threads * per / 2);
    for (u32 i = 0; i < n; ++i) {
      u32 t = (u32)seg[i].start[0], k = (u32)seg[i].start[1];
      ASSERT_LT(t * per + k, threads * per);
      EXPECT_EQ(k & 1, layer);
      seen[t * per + k]++;
    }
  }
  for (u32 i = 0; i < threads * per; ++i) ASSERT_EQ(seen[i], 1u) << i;
}

// Three threads feed several systems at once, line by line, over three frames: each system gets
// every line once, in each layer each thread's lines keep the order it queued them, and nothing is
// left over for the next frame. Four systems keep each thread's blocks per system; five make the
// threads give up their blocks of one system for another's (their later blocks may lie lower);
// overlay lines that take exactly every block of the layer make a thread that starts at last
// frame's blocks run past the end and claim lower ones. The blocks the threads leave part-filled are closed up
// at the flush.
TEST(Gizmos, EachThreadsLinesKeepTheirOrderAcrossSystemsAndFrames) {
  struct Case {
    u32 systems, capacity, per, run;
  } cases[] = {{4, 1000, 150, 30}, {5, 4096, 150, 30}, {2, 6 * 64, 99, 33}};
  for (const Case& c : cases) {
    const u32 systems = c.systems, threads = 3, per = c.per;
    GizmoSystem* s[5];
    for (u32 j = 0; j < systems; ++j) s[j] = make(c.capacity);
    // The same threads every frame (a thread's blocks start where they started last frame).
    std::barrier<> start(threads + 1), done(threads + 1);
    std::vector<std::thread> pool;
    for (u32 t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (u32 frame = 0; frame < 3; ++frame) {
          start.arrive_and_wait();
          for (u32 run = 0; run < per; run += c.run)  // runs of lines per system
            for (u32 j = 0; j < systems; ++j)
              for (u32 i = run; i < run + c.run; ++i) {
                const f32 a[3] = {(f32)t, (f32)i, (f32)frame}, b[3] = {(f32)j, 0, 0};
                gizmos_line(s[j], a, b, kWhite, 1, (i % 3 == 0) ? GIZMO_LAYER_SCENE : GIZMO_LAYER_OVERLAY);
              }
          done.arrive_and_wait();
        }
      });
    for (u32 frame = 0; frame < 3; ++frame) {
      start.arrive_and_wait();
      done.arrive_and_wait();
      for (u32 j = 0; j < systems; ++j) {
        gizmos_flush(s[j], nullptr);
        std::vector<u8> seen(threads * per, 0);
        for (u32 layer = 0; layer < 2; ++layer) {
          u32 n = 0;
          const GizmoSegment* seg = gizmos_flushed_lines(s[j], layer, &n);
          EXPECT_EQ(n, threads * (layer ? per / 3 : per - per / 3)) << systems << " systems, " << j << " " << frame;
          i32 last[threads] = {-1, -1, -1};
          for (u32 i = 0; i < n; ++i) {
            u32 t = (u32)seg[i].start[0], k = (u32)seg[i].start[1];
            ASSERT_LT(t, threads);
            ASSERT_LT(k, per);
            EXPECT_EQ(seg[i].start[2], (f32)frame);
            EXPECT_EQ(seg[i].end[0], (f32)j);
            EXPECT_GT((i32)k, last[t]) << "thread " << t << " out of order in system " << j << " of " << systems;
            last[t] = (i32)k;
            seen[t * per + k]++;
          }
        }
        for (u32 i = 0; i < threads * per; ++i) ASSERT_EQ(seen[i], 1u) << systems << " systems, " << j << " " << i;
      }
    }
    for (std::thread& th : pool) th.join();
  }
}

// A thread starts a frame at the block where it started the frame before and claims upward;
// past the last block it takes a lower one, and its lines still come out in the order it queued
// them. Three threads queue a block each, one after another (blocks 0, 1, 2 of four); next frame
// the third queues three blocks (2, 3, then 0 below them) and then the first one block (1).
TEST(Gizmos, AThreadPastTheLastBlockKeepsItsOrder) {
  GizmoSystem* s = make(4 * 64);
  const u32 steps[][2] = {{0, 64}, {1, 64}, {2, 64}, {2, 192}, {0, 64}};  // thread, lines
  const u32 frame_ends[] = {3, 5};
  std::barrier<> go(4), done(4);
  std::vector<std::thread> pool;
  for (u32 t = 0; t < 3; ++t)
    pool.emplace_back([&, t] {
      for (const auto& step : steps) {
        go.arrive_and_wait();
        if (step[0] == t)
          for (u32 i = 0; i < step[1]; ++i) {
            const f32 a[3] = {(f32)t, (f32)i, 0}, b[3] = {0, 0, 0};
            gizmos_line(s, a, b, kWhite, 1, GIZMO_LAYER_OVERLAY);
          }
        done.arrive_and_wait();
      }
    });
  u32 step = 0;
  for (u32 end : frame_ends) {
    u32 want[3] = {0, 0, 0};
    for (; step < end; ++step) {
      go.arrive_and_wait();
      done.arrive_and_wait();
      want[steps[step][0]] += steps[step][1];
    }
    gizmos_flush(s, nullptr);
    u32 n = 0;
    const GizmoSegment* seg = gizmos_flushed_lines(s, 0, &n);
    EXPECT_EQ(n, want[0] + want[1] + want[2]);
    u32 next[3] = {0, 0, 0};
    for (u32 i = 0; i < n; ++i) {
      const u32 t = (u32)seg[i].start[0];
      ASSERT_LT(t, 3u);
      EXPECT_EQ((u32)seg[i].start[1], next[t]) << "thread " << t << "'s lines in the order queued";
      next[t]++;
    }
    for (u32 t = 0; t < 3; ++t) EXPECT_EQ(next[t], want[t]);
  }
  for (std::thread& th : pool) th.join();
}
