// MSDF glyphs: the thresholded median against FreeType's coverage of the same outline, and the
// edge cases of colouring, framing and the corrections.
#include "font_test_util.h"

static FontProvider font_file_provider(OtfFace* face) {
  FontProvider p;
  p.outline = font_glyph_shape;
  p.glyph_index = font_file_glyph_index;
  p.advance = font_file_advance;
  p.user = face;
  return p;
}

// Bilinear sample of the byte median at fine-grid point (x, y) in texel units.
static f64 msdf_sample_median(const u8* bm, u32 w, u32 h, f64 x, f64 y) {
  x -= 0.5, y -= 0.5;
  i32 x0 = (i32)floor(x), y0 = (i32)floor(y);
  f64 fx = x - x0, fy = y - y0;
  f64 ch[3];
  for (u32 c = 0; c < 3; c++) {
    f64 v[4];
    for (u32 k = 0; k < 4; k++) {
      i32 xi = x0 + (i32)(k & 1), yi = y0 + (i32)(k >> 1);
      if (xi < 0) xi = 0;
      if (yi < 0) yi = 0;
      if (xi >= (i32)w) xi = (i32)w - 1;
      if (yi >= (i32)h) yi = (i32)h - 1;
      v[k] = (bm[((u64)yi * w + (u64)xi) * 4 + c] + 0.5) / 256.0;
    }
    ch[c] = (v[0] * (1 - fx) + v[1] * fx) * (1 - fy) + (v[2] * (1 - fx) + v[3] * fx) * fy;
  }
  return fmax(fmin(ch[0], ch[1]), fmin(fmax(ch[0], ch[1]), ch[2]));
}

// IoU of the thresholded MSDF median and FreeType's coverage on a grid 4x finer than the box.
static f64 msdf_iou(FT_Library lib, FT_Face ft, u32 glyph, const MsdfGlyphGeometry& g, const u8* bm, u32* far, u64* inter_out,
                    u64* union_out) {
  const u32 f = 4;
  u32 w = (u32)g.box_width * f, h = (u32)g.box_height * f;
  if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return -1;
  FT_Outline* o = &ft->glyph->outline;
  f64 k = g.box_scale * f * 64;
  for (i32 i = 0; i < o->n_points; i++) {
    o->points[i].x = (FT_Pos)lround((o->points[i].x + g.translate_x) * k);
    o->points[i].y = (FT_Pos)lround((o->points[i].y + g.translate_y) * k);
  }
  std::vector<u8> cov((size_t)w * h, 0);
  FT_Bitmap bitmap = {};
  bitmap.rows = h;
  bitmap.width = w;
  bitmap.pitch = (int)w;
  bitmap.buffer = cov.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(lib, o, &bitmap)) return -1;
  std::vector<u8> ours((size_t)w * h), theirs((size_t)w * h);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      ours[(size_t)y * w + x] = msdf_sample_median(bm, (u32)g.box_width, (u32)g.box_height, (x + 0.5) / f, (y + 0.5) / f) > 0.5;
      theirs[(size_t)y * w + x] = cov[(size_t)(h - 1 - y) * w + x] >= 128;
    }
  u64 inter = 0, uni = 0;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      bool a = ours[(size_t)y * w + x], b = theirs[(size_t)y * w + x];
      inter += a && b;
      uni += a || b;
      if (a == b) continue;
      // A disagreement more than one fine pixel away from FreeType's boundary.
      bool near = false;
      for (i32 dy = -1; dy <= 1 && !near; dy++)
        for (i32 dx = -1; dx <= 1 && !near; dx++) {
          i32 xx = (i32)x + dx, yy = (i32)y + dy;
          if (xx < 0 || yy < 0 || xx >= (i32)w || yy >= (i32)h) continue;
          near = theirs[(size_t)yy * w + (size_t)xx] == a;
        }
      if (!near) (*far)++;
    }
  *inter_out += inter;
  *union_out += uni;
  return uni ? (f64)inter / (f64)uni : 1.0;
}

TEST(FontMsdf, MedianMatchesFreeTypeCoverage) {
  struct Case {
    const char* name;
    u32 face;
    u32 first, last;  // code point range
    u32 max_glyphs;
  };
  const Case cases[] = {
      {"DejaVuSans-Latin.ttf", 0, 0x21, 0x7E, 1000},
      {"LiberationSans-Latin.ttf", 0, 0x21, 0x7E, 1000},
      {"Cantarell-Regular.otf", 0, 0x21, 0x7E, 1000},
      {"Inter-Latin.otf", 0, 0x21, 0x7E, 1000},
      {"WenQuanYiMicroHei-Subset.ttc", 0, 0x3000, 0xFFFF, 500},
  };
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = font_read_file(font_test_path(c.name));
    FontTestArena arena;
    OtfFace face;
    ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), c.face, arena.get()));
    FT_Face ft;
    ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), c.face, &ft), 0);
    FontProvider provider = font_file_provider(&face);
    u64 base = arena.arena->position;
    u32 glyphs = 0, low = 0, far_total = 0;
    u64 inter = 0, uni = 0;
    f64 worst = 1;
    for (u32 cp = c.first; cp <= c.last && glyphs < c.max_glyphs; cp++) {
      u32 g = otf_glyph_index(&face, cp);
      if (!g) continue;
      MsdfGlyphGeometry geo;
      memset(&geo, 0, sizeof(geo));
      u8* bm = nullptr;
      ASSERT_TRUE(msdf_glyph_generate(&provider, cp, 1.0 / face.units_per_em, &geo, &bm, arena.get())) << cp;
      if (bm) {
        u32 far = 0;
        f64 iou = msdf_iou(lib, ft, g, geo, bm, &far, &inter, &uni);
        worst = fmin(worst, iou);
        far_total += far;
        // Byte quantisation moves the 0.5 line by up to 1/20 texel, a whole fine row where an edge
        // lies on a row's centre, so thin bars dip below 0.98 alone; sharp spikes lose a few fine
        // pixels at their tips. Each glyph stays above 0.85 and each font above 0.98 in all.
        if (iou < 0.85 && low++ < 5)
          ADD_FAILURE() << "U+" << std::hex << cp << std::dec << " IoU " << iou << ", " << far << " pixels off the boundary";
        glyphs++;
      }
      arena.arena->position = base;
    }
    EXPECT_EQ(low, 0u);
    f64 total = uni ? (f64)inter / (f64)uni : 1.0;
    EXPECT_GE(total, 0.98);
    printf("  %s: %u glyphs, IoU over all %.4f, lowest %.4f, %u pixels off the boundary\n", c.name, glyphs, total, worst,
           far_total);
    FT_Done_Face(ft);
  }
  FT_Done_FreeType(lib);
}

// ---------------------------------------------------------------------------------------------
// Edge cases

static FontShape msdf_shape(std::vector<FontPathCommand> cmds, Allocator* a) {
  FontShape s;
  EXPECT_TRUE(font_shape_from_path(&s, cmds.data(), (u32)cmds.size(), a));
  return s;
}

static FontPathCommand MV(f64 x, f64 y) { return {FONT_PATH_MOVE_TO, {}, {}, {x, y}}; }
static FontPathCommand LN(f64 x, f64 y) { return {FONT_PATH_LINE_TO, {}, {}, {x, y}}; }
static FontPathCommand QD(f64 cx, f64 cy, f64 x, f64 y) { return {FONT_PATH_QUAD_TO, {cx, cy}, {}, {x, y}}; }
static FontPathCommand CB(f64 ax, f64 ay, f64 bx, f64 by, f64 x, f64 y) { return {FONT_PATH_CUBIC_TO, {ax, ay}, {bx, by}, {x, y}}; }

TEST(FontMsdfEdges, Colouring) {
  FontTestArena arena;
  // Two circles of four quadratics: smooth, one colour each, magenta then yellow.
  const f64 k = 0.7071067811865476;
  QX_UNUSED(k);
  std::vector<FontPathCommand> circle = {MV(100, 0), QD(100, 100, 0, 100), QD(-100, 100, -100, 0), QD(-100, -100, 0, -100), QD(100, -100, 100, 0),
            MV(300, 0), QD(300, 100, 200, 100), QD(100, 100, 100, 0), QD(100, -100, 200, -100), QD(300, -100, 300, 0)};
  FontShape s = msdf_shape(circle, arena.get());
  msdf_edge_coloring(&s, 3, 0, arena.get());
  for (u32 e = 0; e < 4; e++) EXPECT_EQ(s.contours[0].edges[e].colour, (u32)FONT_MAGENTA);
  for (u32 e = 0; e < 4; e++) EXPECT_EQ(s.contours[1].edges[e].colour, (u32)FONT_YELLOW);
  // A line and a cubic meeting smoothly at (100, 0) and at a corner at (0, 0): six pieces.
  FontShape t = msdf_shape({MV(0, 0), LN(100, 0), CB(200, 0, 0, 200, 0, 0)}, arena.get());
  msdf_edge_coloring(&t, 3, 0, arena.get());
  ASSERT_EQ(t.contours[0].count, 6u);
  const u32 want[6] = {FONT_MAGENTA, FONT_MAGENTA, FONT_WHITE, FONT_WHITE, FONT_YELLOW, FONT_YELLOW};
  for (u32 e = 0; e < 6; e++) EXPECT_EQ(t.contours[0].edges[e].colour, want[e]) << e;
  // A square: four corners, colours differ at each corner.
  FontShape sq = msdf_shape({MV(0, 0), LN(10, 0), LN(10, 10), LN(0, 10)}, arena.get());
  msdf_edge_coloring(&sq, 3, 0, arena.get());
  for (u32 e = 0; e < 4; e++) {
    u32 a = sq.contours[0].edges[e].colour, b = sq.contours[0].edges[(e + 1) % 4].colour;
    u32 common = a & b;
    EXPECT_EQ(common & (common - 1), 0u) << e;  // at most one shared channel
  }
}

// A provider over one fixed shape in a 1000-unit em.
struct ShapeProvider {
  std::vector<FontPathCommand> cmds;
  i32 advance;
  bool fail;
};

static bool sp_outline(void* user, i32 glyph, FontShape* out, Allocator* a) {
  ShapeProvider* p = (ShapeProvider*)user;
  if (p->fail || glyph != 1) return false;
  return font_shape_from_path(out, p->cmds.data(), (u32)p->cmds.size(), a);
}
static i32 sp_index(void*, u32 cp) { return cp == ' ' ? 2 : 1; }
static i32 sp_advance(void* user, i32) { return ((ShapeProvider*)user)->advance; }

static bool sp_generate(ShapeProvider* sp, u32 cp, MsdfGlyphGeometry* g, u8** bm, Allocator* a) {
  FontProvider p = {sp_outline, sp_index, sp_advance, sp};
  memset(g, 0, sizeof(*g));
  return msdf_glyph_generate(&p, cp, 1.0 / 1000, g, bm, a);
}

TEST(FontMsdfEdges, FramingAndMissingGlyph) {
  FontTestArena arena;
  MsdfGlyphGeometry g;
  u8* bm;
  // One em tall from the baseline: a 46-pixel box, rows -7 to 39.
  ShapeProvider em = {{MV(0, 0), LN(500, 0), LN(500, 1000), LN(0, 1000)}, 600, false};
  ASSERT_TRUE(sp_generate(&em, 'A', &g, &bm, arena.get()));
  EXPECT_EQ(g.box_height, 46);
  EXPECT_NEAR(g.translate_y * g.box_scale, 7, 1e-9);
  EXPECT_EQ(g.box_scale, 0.032);
  EXPECT_NE(bm, nullptr);
  // Three em tall: shrunk until it fits.
  ShapeProvider tall = {{MV(0, 0), LN(500, 0), LN(500, 3000), LN(0, 3000)}, 600, false};
  ASSERT_TRUE(sp_generate(&tall, 'A', &g, &bm, arena.get()));
  EXPECT_LE(g.box_height, 64);
  EXPECT_LT(g.box_scale, 0.032);
  EXPECT_EQ(g.translate_y * g.box_scale, floor(g.translate_y * g.box_scale + 0.5));
  // A space: advance only, no bitmap.
  ASSERT_TRUE(sp_generate(&em, ' ', &g, &bm, arena.get()));
  EXPECT_EQ(bm, nullptr);
  EXPECT_EQ(g.box_width, 0);
  EXPECT_DOUBLE_EQ(g.advance, 0.6);
  // The missing glyph without an outline and with advance 0: a hollow box 0.5 em wide.
  ShapeProvider none = {{}, 0, true};
  ASSERT_TRUE(sp_generate(&none, MSDF_NOTDEF_CODEPOINT, &g, &bm, arena.get()));
  ASSERT_NE(bm, nullptr);
  EXPECT_DOUBLE_EQ(g.right - g.left, 500);
  EXPECT_DOUBLE_EQ(g.left, 50);
  // The middle of the box is outside (the hole), the stroke inside.
  f64 cx = (g.left + g.right) / 2 + g.translate_x, cy = 350 + g.translate_y;
  u32 px = (u32)(cx * g.box_scale), py = (u32)(cy * g.box_scale);
  const u8* mid = bm + ((u64)py * g.box_width + px) * 4;
  EXPECT_LT(std::max(std::min(mid[0], mid[1]), std::min(std::max(mid[0], mid[1]), mid[2])), 128);
  u32 sx = (u32)((g.left + 35 + g.translate_x) * g.box_scale);
  const u8* stroke = bm + ((u64)py * g.box_width + sx) * 4;
  EXPECT_GT(std::max(std::min(stroke[0], stroke[1]), std::min(std::max(stroke[0], stroke[1]), stroke[2])), 128);
  // A glyph far wider than the cell is shrunk until it fits.
  ShapeProvider wide = {{MV(0, 0), LN(900000, 0), LN(900000, 10), LN(0, 10)}, 600, false};
  EXPECT_TRUE(sp_generate(&wide, 'A', &g, &bm, arena.get()));
  EXPECT_LE(g.box_width, 64);
}

TEST(FontMsdfEdges, FieldProperties) {
  FontTestArena arena;
  MsdfGlyphGeometry g1, g2;
  u8 *b1, *b2;
  // The same glyph wound either way gives the same field.
  ShapeProvider ccw = {{MV(100, 0), LN(600, 0), LN(350, 700)}, 700, false};
  ShapeProvider cw = {{MV(100, 0), LN(350, 700), LN(600, 0)}, 700, false};
  ASSERT_TRUE(sp_generate(&ccw, 'A', &g1, &b1, arena.get()));
  ASSERT_TRUE(sp_generate(&cw, 'A', &g2, &b2, arena.get()));
  ASSERT_EQ(g1.box_width, g2.box_width);
  ASSERT_EQ(g1.box_height, g2.box_height);
  u32 differ = 0;
  for (u64 i = 0; i < 4ull * g1.box_width * g1.box_height; i += 4) {
    u8 m1 = std::max(std::min(b1[i], b1[i + 1]), std::min(std::max(b1[i], b1[i + 1]), b1[i + 2]));
    u8 m2 = std::max(std::min(b2[i], b2[i + 1]), std::min(std::max(b2[i], b2[i + 1]), b2[i + 2]));
    differ += abs((int)m1 - (int)m2) > 1;
  }
  EXPECT_EQ(differ, 0u);

  // A texel centre on an edge maps to 0.5 in the channels that see it.
  FontShape sq = msdf_shape({MV(2.5, -20), LN(30, -20), LN(30, 40), LN(2.5, 40)}, arena.get());
  msdf_edge_coloring(&sq, 3, 0, arena.get());
  std::vector<f32> field(16 * 16 * 4);
  MsdfBitmap bm = {field.data(), 16, 16, 4};
  msdf_generate(&bm, &sq, FontPoint{1, 1}, FontPoint{0, 0}, -4, 4, arena.get());
  u32 left_colour = sq.contours[0].edges[3].colour;
  const f32* t = &field[(8 * 16 + 2) * 4];
  for (u32 ch = 0; ch < 3; ch++) {
    if (left_colour & (1u << ch)) {
      EXPECT_EQ(t[ch], 0.5f) << ch;
    }
  }
  EXPECT_EQ(t[3], 0.5f);

  // An inner contour wound like the outer one stays filled (nonzero rule).
  FontShape two = msdf_shape({MV(0, 0), LN(40, 0), LN(40, 40), LN(0, 40), MV(10, 10), LN(30, 10), LN(30, 30), LN(10, 30)},
                             arena.get());
  msdf_edge_coloring(&two, 3, 0, arena.get());
  std::vector<f32> f2(48 * 48 * 4);
  MsdfBitmap b2m = {f2.data(), 48, 48, 4};
  msdf_generate(&b2m, &two, FontPoint{1, 1}, FontPoint{4, 4}, -3, 3, arena.get());
  const f32* centre = &f2[(24 * 48 + 24) * 4];
  f32 med = std::max(std::min(centre[0], centre[1]), std::min(std::max(centre[0], centre[1]), centre[2]));
  EXPECT_GT(med, 0.5f);
  EXPECT_GT(centre[3], 0.5f);
  const f32* outside = &f2[(1 * 48 + 1) * 4];
  EXPECT_LT(outside[3], 0.5f);

  // A line along the scanline gives no crossing.
  FontEdge flat = {FONT_EDGE_LINE, FONT_WHITE, {{0, 5}, {10, 5}, {}, {}}};
  f64 xs[3];
  i32 dys[3];
  EXPECT_EQ(font_edge_scanline(&flat, 5, xs, dys), 0u);
  FontEdge up = {FONT_EDGE_LINE, FONT_WHITE, {{0, 0}, {10, 10}, {}, {}}};
  ASSERT_EQ(font_edge_scanline(&up, 5, xs, dys), 1u);
  EXPECT_EQ(xs[0], 5);
  EXPECT_EQ(dys[0], 1);
}

// The fourth channel against a brute-force distance to the outline flattened into short lines.
TEST(FontMsdf, TrueDistanceMatchesBruteForce) {
  std::vector<u8> bytes = font_read_file(font_test_path("DejaVuSans-Latin.ttf"));
  FontTestArena arena;
  OtfFace face;
  ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), 0, arena.get()));
  FontProvider provider = font_file_provider(&face);
  f64 worst = 0;
  u32 texels = 0;
  for (u32 cp : {'g', 'S', '&', '@'}) {
    MsdfGlyphGeometry g;
    memset(&g, 0, sizeof(g));
    ASSERT_TRUE(msdf_glyph_load(&g, &provider, cp, 1.0 / face.units_per_em, arena.get()));
    msdf_glyph_wrap_box(&g, 32, 12, 1, 0);
    msdf_edge_coloring(&g.shape, 3, 0, arena.get());
    u32 w = (u32)g.box_width, h = (u32)g.box_height;
    std::vector<f32> field((size_t)w * h * 4);
    MsdfBitmap bm = {field.data(), w, h, 4};
    msdf_generate(&bm, &g.shape, FontPoint{g.box_scale, g.box_scale}, FontPoint{g.translate_x, g.translate_y}, g.range_lower,
                  g.range_upper, arena.get());
    // Flatten every edge into 256 lines.
    std::vector<FontPoint> a, b;
    for (u32 c = 0; c < g.shape.contour_count; c++)
      for (u32 e = 0; e < g.shape.contours[c].count; e++)
        for (u32 i = 0; i < 256; i++) {
          a.push_back(font_edge_point(&g.shape.contours[c].edges[e], i / 256.0));
          b.push_back(font_edge_point(&g.shape.contours[c].edges[e], (i + 1) / 256.0));
        }
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        FontPoint p = {(x + 0.5) / g.box_scale - g.translate_x, (y + 0.5) / g.box_scale - g.translate_y};
        f64 best = 1e300;
        for (size_t i = 0; i < a.size(); i++) {
          FontPoint ab = font_sub(b[i], a[i]), ap = font_sub(p, a[i]);
          f64 l2 = font_dot(ab, ab);
          f64 t = l2 > 0 ? fmin(fmax(font_dot(ap, ab) / l2, 0), 1) : 0;
          best = fmin(best, font_length(font_sub(ap, font_scale(ab, t))));
        }
        f64 d = field[((size_t)y * w + x) * 4 + 3] * (g.range_upper - g.range_lower) + g.range_lower;
        // Within the range the field is exact; beyond it the stored value is only clamped later.
        if (best > g.range_upper) continue;
        worst = fmax(worst, fabs(fabs(d) - best) * g.box_scale);
        texels++;
      }
  }
  printf("  %u texels, largest difference %.5f px\n", texels, worst);
  EXPECT_LT(worst, 1.0 / 50);
}
