// Reading the gizmo queues a flush kept: runs of segments (a line, a polyline's or a circle's
// segments) with their colour, width, height above the table and, for circles, their radius.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include "engine/gizmos/gizmos.h"
#include "lib/math/math_base.h"

struct GizmoRun {
  u32 count;     // segments of the run
  v4 color;      // as queued (sRGB); x = 0 checks the alpha alone
  f32 width;
  f32 y;         // of every segment's start
  f32 radius;    // circles: distance of every start from the run's mean; 0: not checked
};

// The flushed segments of `layer` from `first` on, one run after another; answers the segments read.
static inline u32 expect_gizmo_runs(const GizmoSystem* s, u32 layer, u32 first, const GizmoRun* runs, u32 run_count) {
  u32 n = 0;
  const GizmoSegment* seg = gizmos_flushed_lines(s, layer, &n);
  u32 at = first;
  for (u32 r = 0; r < run_count; ++r) {
    const GizmoRun& w = runs[r];
    SCOPED_TRACE(testing::Message() << "layer " << layer << " run " << r);
    if (at + w.count > n) {
      ADD_FAILURE() << "only " << n << " segments, run wants " << at + w.count;
      return at;
    }
    f32 want[4];
    gizmos_linear_color(&w.color.x, want);
    f32 cx = 0, cz = 0;
    for (u32 i = 0; i < w.count; ++i) cx += seg[at + i].start[0] / w.count, cz += seg[at + i].start[2] / w.count;
    for (u32 i = 0; i < w.count; ++i) {
      const GizmoSegment& g = seg[at + i];
      if (w.color.x != 0) {
        for (u32 k = 0; k < 4; ++k) EXPECT_EQ(g.color[k], want[k]) << "segment " << i;
      } else {
        EXPECT_EQ(g.color[3], want[3]) << "segment " << i;
      }
      EXPECT_EQ(g.width, w.width) << "segment " << i;
      EXPECT_FLOAT_EQ(g.start[1], w.y) << "segment " << i;
      if (w.radius > 0) {
        EXPECT_NEAR(hypotf(g.start[0] - cx, g.start[2] - cz), w.radius, 1e-5f) << "segment " << i;
      }
    }
    at += w.count;
  }
  return at;
}
