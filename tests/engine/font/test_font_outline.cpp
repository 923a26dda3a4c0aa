// Path recording, shapes from paths, edge geometry, solvers and normalisation.
#include "font_test_util.h"

static FontShape shape_of(std::vector<FontPathCommand> cmds, Allocator* a, bool* ok) {
  FontShape s;
  *ok = font_shape_from_path(&s, cmds.data(), (u32)cmds.size(), a);
  return s;
}

static FontPathCommand M(f64 x, f64 y) { return {FONT_PATH_MOVE_TO, {}, {}, {x, y}}; }
static FontPathCommand L(f64 x, f64 y) { return {FONT_PATH_LINE_TO, {}, {}, {x, y}}; }
static FontPathCommand Q(f64 cx, f64 cy, f64 x, f64 y) { return {FONT_PATH_QUAD_TO, {cx, cy}, {}, {x, y}}; }
static FontPathCommand C(f64 ax, f64 ay, f64 bx, f64 by, f64 x, f64 y) { return {FONT_PATH_CUBIC_TO, {ax, ay}, {bx, by}, {x, y}}; }

TEST(FontOutline, ShapeFromPathEdgeCases) {
  FontTestArena arena;
  bool ok;
  shape_of({L(1, 1), L(2, 0)}, arena.get(), &ok);
  EXPECT_FALSE(ok);  // never moves

  FontShape s = shape_of({M(0, 0), L(0, 0), Q(5, 5, 0, 0)}, arena.get(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.contour_count, 1u);
  EXPECT_EQ(s.contours[0].count, 0u);

  s = shape_of({M(0, 0), L(10, 0), L(0, 10)}, arena.get(), &ok);
  ASSERT_EQ(s.contours[0].count, 3u);  // closing line added
  EXPECT_EQ(s.contours[0].edges[2].p[1].x, 0);
  EXPECT_EQ(s.contours[0].edges[2].p[1].y, 0);
  s = shape_of({M(0, 0), L(10, 0), L(0, 10), L(0, 0)}, arena.get(), &ok);
  EXPECT_EQ(s.contours[0].count, 3u);  // no zero-length closing line

  s = shape_of({M(0, 0), C(10, 0, 10, 10, 0, 0)}, arena.get(), &ok);
  ASSERT_EQ(s.contours[0].count, 1u);
  EXPECT_EQ(s.contours[0].edges[0].kind, (u32)FONT_EDGE_CUBIC);
  font_shape_normalize(&s, arena.get());
  ASSERT_EQ(s.contours[0].count, 3u);
  // The three pieces chain and close.
  for (u32 i = 0; i < 3; i++) {
    const FontEdge& e = s.contours[0].edges[i];
    const FontEdge& n = s.contours[0].edges[(i + 1) % 3];
    EXPECT_NEAR(e.p[3].x, n.p[0].x, 1e-12);
    EXPECT_NEAR(e.p[3].y, n.p[0].y, 1e-12);
  }
  // A cubic back to its start with controls on one line through it is dropped.
  s = shape_of({M(0, 0), C(1, 1, 2, 2, 0, 0)}, arena.get(), &ok);
  EXPECT_EQ(s.contours[0].count, 0u);
}

TEST(FontOutline, SolversAndGeometry) {
  f64 r[3];
  EXPECT_EQ(font_solve_quadratic(r, 0, 0, 0), -1);
  EXPECT_EQ(font_solve_quadratic(r, 0, 0, 1), 0);
  ASSERT_EQ(font_solve_quadratic(r, 1, 0, 0), 1);
  EXPECT_EQ(r[0], 0);
  ASSERT_EQ(font_solve_quadratic(r, 1, -3, 2), 2);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r[1], 1);
  ASSERT_EQ(font_solve_cubic(r, -6, 11, -6), 3);  // (x-1)(x-2)(x-3)
  f64 sorted[3] = {r[0], r[1], r[2]};
  std::sort(sorted, sorted + 3);
  EXPECT_NEAR(sorted[0], 1, 1e-9);
  EXPECT_NEAR(sorted[1], 2, 1e-9);
  EXPECT_NEAR(sorted[2], 3, 1e-9);
  ASSERT_EQ(font_solve_cubic(r, 0, 0, -8), 1);
  EXPECT_NEAR(r[0], 2, 1e-12);

  FontEdge e = {FONT_EDGE_CUBIC, FONT_WHITE, {{0, 0}, {0, 0}, {3, 4}, {10, 0}}};
  FontPoint d = font_edge_direction(&e, 0);
  EXPECT_EQ(d.x, 3);
  EXPECT_EQ(d.y, 4);
  // Bounds of a quadratic include its extreme point.
  FontEdge q = {FONT_EDGE_QUADRATIC, FONT_WHITE, {{0, 0}, {5, 10}, {10, 0}, {0, 0}}};
  f64 l = 1e240, b = 1e240, rr = -1e240, t = -1e240;
  font_edge_bounds(&q, &l, &b, &rr, &t);
  EXPECT_EQ(t, 5);
  EXPECT_EQ(rr, 10);
  // The shoelace sum (b.x - a.x)(a.y + b.y) is negative for a counter-clockwise square.
  FontTestArena arena;
  bool ok;
  FontShape sq = shape_of({M(0, 0), L(10, 0), L(10, 10), L(0, 10)}, arena.get(), &ok);
  EXPECT_EQ(font_contour_winding(&sq.contours[0]), -1);
  FontShape cw = shape_of({M(0, 0), L(0, 10), L(10, 10), L(10, 0)}, arena.get(), &ok);
  EXPECT_EQ(font_contour_winding(&cw.contours[0]), 1);
}

TEST(FontOutline, NormaliseSeparatesHeadOnCorners) {
  FontTestArena arena;
  bool ok;
  // A quadratic that comes back along the line it left on: the corner at (10, 0) is head-on.
  FontShape s = shape_of({M(0, 0), L(10, 0), Q(0, 0.0, 0, 5), L(0, 0)}, arena.get(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(s.contours[0].count, 3u);
  font_shape_normalize(&s, arena.get());
  const FontEdge& e = s.contours[0].edges[1];
  EXPECT_EQ(e.kind, (u32)FONT_EDGE_CUBIC);  // raised and its first control moved off the line
  EXPECT_NE(e.p[1].y, 0);
}

TEST(FontOutline, SinkStopsAtTheCommandLimit) {
  FontTestArena arena;
  FontPathSink sink;
  font_path_sink_init(&sink, arena.get());
  sink.callbacks.move_to(sink.callbacks.user, 0, 0);
  for (u32 i = 0; i < FONT_PATH_MAX_COMMANDS + 10; i++) sink.callbacks.line_to(sink.callbacks.user, (f32)i, 1);
  EXPECT_EQ(sink.count, FONT_PATH_MAX_COMMANDS);
  EXPECT_EQ(sink.overflow, 1u);

  // A glyph index past 65535 gives no shape, without touching the face.
  OtfFace face = {};
  face.outline_format = OTF_OUTLINE_GLYF;
  FontShape shape;
  EXPECT_FALSE(font_glyph_shape(&face, 65536, &shape, arena.get()));
  EXPECT_FALSE(font_glyph_shape(&face, -1, &shape, arena.get()));
}
