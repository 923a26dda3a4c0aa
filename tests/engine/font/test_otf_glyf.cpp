// TrueType glyph outlines on built fonts: simple and composite glyphs, implied points, limits.
#include "font_test_build.h"
#include "font_test_util.h"

struct GlyfFixture {
  Bytes bytes;
  OtfFace face;
  FontTestArena arena;
  explicit GlyfFixture(const std::vector<Bytes>& glyphs) : bytes(glyf_font(glyphs)) {
    EXPECT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), 0, arena.get()));
    EXPECT_EQ(face.outline_format, (u32)OTF_OUTLINE_GLYF);
  }
  // The recorded commands, or an empty list with ok false.
  std::vector<FontPathCommand> run(u32 glyph, bool* ok, OtfGlyphBox* box = nullptr) {
    FontPathSink sink;
    font_path_sink_init(&sink, arena.get());
    OtfGlyphBox b;
    *ok = otf_glyf_glyph_outline(&face, glyph, &sink.callbacks, box ? box : &b);
    return std::vector<FontPathCommand>(sink.commands, sink.commands + sink.count);
  }
};

static const Bytes SQUARE = glyf_simple({{{0, 0, true}, {100, 0, true}, {100, 100, true}, {0, 100, true}}});

TEST(FontGlyf, GlyphRangeAndEmptyGlyphs) {
  GlyfFixture f({SQUARE, SQUARE, Bytes(), glyf_simple({{{5, 5, true}}})});
  bool ok;
  f.run(3, &ok);
  EXPECT_FALSE(ok);  // a single point: nothing emitted, box inverted
  f.run(2, &ok);
  EXPECT_FALSE(ok);  // equal loca offsets
  OtfGlyphBox box;
  auto cmds = f.run(1, &ok, &box);
  ASSERT_TRUE(ok);
  EXPECT_EQ(box.x_max, 100);
  // The closing line is emitted even though the last point is not the start.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[4].verb, (u32)FONT_PATH_LINE_TO);
  EXPECT_EQ(cmds[4].to.x, 0);
  GlyfFixture g({SQUARE, SQUARE, SQUARE});
  g.run(2, &ok);
  EXPECT_TRUE(ok);  // glyph_count - 1
  g.run(3, &ok);
  EXPECT_FALSE(ok);  // glyph_count
}

TEST(FontGlyf, ImpliedPointsAndClosing) {
  // Four off-curve points: starts at the midpoint of points 0 and 1 and closes through point 0.
  GlyfFixture f({SQUARE, glyf_simple({{{0, 0, false}, {100, 0, false}, {100, 100, false}, {0, 100, false}}}),
                 glyf_simple({{{0, 0, true}, {100, 0, true}, {0, 0, true}}})});
  bool ok;
  auto c = f.run(1, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].verb, (u32)FONT_PATH_MOVE_TO);
  EXPECT_EQ(c[0].to.x, 50);
  EXPECT_EQ(c[0].to.y, 0);
  EXPECT_EQ(c[4].verb, (u32)FONT_PATH_QUAD_TO);
  EXPECT_EQ(c[4].c1.x, 0);
  EXPECT_EQ(c[4].c1.y, 0);
  EXPECT_EQ(c[4].to.x, 50);
  // Last point equal to the first: a zero-length closing line is still emitted.
  c = f.run(2, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3].verb, (u32)FONT_PATH_LINE_TO);
  EXPECT_EQ(c[3].to.x, 0);
}

TEST(FontGlyf, MalformedSimpleGlyphs) {
  // A repeat count that runs past the last point.
  Bytes rep;
  put16(rep, 1), put16(rep, 0), put16(rep, 0), put16(rep, 0), put16(rep, 0);
  put16(rep, 2), put16(rep, 0);
  put8(rep, 0x01 | 0x08 | 0x02 | 0x04 | 0x10 | 0x20), put8(rep, 5);
  rep.resize(rep.size() + 16, 0);
  // The last end point 0xFFFF.
  Bytes big;
  put16(big, 1), put16(big, 0), put16(big, 0), put16(big, 0), put16(big, 0), put16(big, 0xFFFF), put16(big, 0);
  GlyfFixture f({SQUARE, rep, big});
  bool ok;
  f.run(1, &ok);
  EXPECT_FALSE(ok);
  f.run(2, &ok);
  EXPECT_FALSE(ok);
}

TEST(FontGlyf, Composites) {
  const Bytes tri = glyf_simple({{{0, 0, true}, {10, 0, true}, {0, 10, true}}});
  GlyfFixture f({
      SQUARE,
      tri,                                                 // 1
      glyf_composite({{1, 0x0000, 7, 9, {}}}),             // 2: point matching, placed at (0, 0)
      glyf_composite({{1, 0x0002, 100, 0, {0x8000 / 1}}}), // 3: scale -2? (F2Dot14 0x8000 = -2)
      glyf_composite({{1, 0x0002, 100, 0, {0x7FFF}}}),     // 4: scale just under 2, dx 100
      glyf_composite({{5, 0x0002, 0, 0, {}}}),             // 5: itself
      glyf_composite({{1, 0x0002, 40000 - 65536, 0, {}}}), // 6: -25536 offset, in range
      glyf_composite({{1, 0x0002, 30000, 0, {}}, {1, 0x0002, 32760, 0, {}}}),  // 7: past 32767
  });
  bool ok;
  auto c = f.run(2, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c[0].to.x, 0);
  EXPECT_EQ(c[0].to.y, 0);
  c = f.run(4, &ok);
  ASSERT_TRUE(ok);
  f32 s = 0x7FFF / 16384.0f;
  EXPECT_FLOAT_EQ((f32)c[1].to.x, 10 * s + 100);  // the offset is not scaled
  EXPECT_FLOAT_EQ((f32)c[2].to.y, 10 * s);
  c = f.run(3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_FLOAT_EQ((f32)c[1].to.x, -20 + 100);
  f.run(5, &ok);
  EXPECT_FALSE(ok);  // self reference: depth 32
  f.run(6, &ok);
  EXPECT_TRUE(ok);
  f.run(7, &ok);
  EXPECT_FALSE(ok);  // box corner past 32767
}

TEST(FontGlyf, WorkLimitsStopHugeGlyphs) {
  // A glyph of 65,535 points, then a composite that places it 100,000 times over three levels:
  // the command limit stops it long before, and the glyph has no outline.
  std::vector<GPoint> pts;
  for (u32 i = 0; i < 65535; i++) pts.push_back({(i32)(i % 1000), (i32)(i / 1000), true});
  Bytes huge = glyf_simple({pts});
  std::vector<GComponent> many(60, GComponent{1, 0x0002, 0, 0, {}});
  std::vector<GComponent> many2(60, GComponent{2, 0x0002, 0, 0, {}});
  GlyfFixture f({SQUARE, huge, glyf_composite(many), glyf_composite(many2)});
  bool ok;
  auto c = f.run(1, &ok);
  EXPECT_TRUE(ok);  // one copy fits
  EXPECT_EQ(c.size(), 65536u);
  c = f.run(3, &ok);
  EXPECT_FALSE(ok);
  EXPECT_LE(c.size(), (size_t)FONT_PATH_MAX_COMMANDS);
  FontShape shape;
  EXPECT_FALSE(font_glyph_shape(&f.face, 3, &shape, f.arena.get()));
  EXPECT_TRUE(font_glyph_shape(&f.face, 0, &shape, f.arena.get()));
}
