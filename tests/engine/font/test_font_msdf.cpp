// MSDF glyphs: the thresholded median against FreeType's coverage of the same outline, and the
// edge cases of colouring, framing and the corrections.
#include <algorithm>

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

// FreeType's 8-bit coverage of a scaled outline on a w x h grid, rows from the top.
static bool msdf_ft_coverage(FT_Library lib, FT_Outline* o, u32 w, u32 h, std::vector<u8>* cov) {
  cov->assign((size_t)w * h, 0);
  FT_Bitmap bitmap = {};
  bitmap.rows = h;
  bitmap.width = w;
  bitmap.pitch = (int)w;
  bitmap.buffer = cov->data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  return FT_Outline_Get_Bitmap(lib, o, &bitmap) == 0;
}

// Places outline points in 26.6 fine pixels of a grid f times finer than the glyph's box.
static FT_Pos msdf_ft_pos(f64 v, f64 translate, const MsdfGlyphGeometry& g, u32 f) {
  return (FT_Pos)lround((v + translate) * g.box_scale * f * 64);
}

struct MsdfIou {
  f64 all;   // over every fine pixel
  f64 band;  // leaving out pixels FreeType covers by 40% to 60%
  u64 inter, uni;
};

// IoU of the thresholded MSDF median and FreeType's coverage on a grid 4x finer than the box. The
// band figure leaves out the pixels whose centre lies within about 0.1 fine pixel (1/40 px) of an
// edge, which one step of the stored bytes (12/256 px) cannot place.
static bool msdf_iou(FT_Library lib, FT_Face ft, u32 glyph, const MsdfGlyphGeometry& g, const u8* bm, MsdfIou* out) {
  const u32 f = 4;
  u32 w = (u32)g.box_width * f, h = (u32)g.box_height * f;
  if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return false;
  FT_Outline* o = &ft->glyph->outline;
  for (i32 i = 0; i < o->n_points; i++) {
    o->points[i].x = msdf_ft_pos((f64)o->points[i].x, g.translate_x, g, f);
    o->points[i].y = msdf_ft_pos((f64)o->points[i].y, g.translate_y, g, f);
  }
  std::vector<u8> cov;
  if (!msdf_ft_coverage(lib, o, w, h, &cov)) return false;
  u64 inter = 0, uni = 0, band_inter = 0, band_uni = 0;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8 c = cov[(size_t)(h - 1 - y) * w + x];
      bool a = msdf_sample_median(bm, (u32)g.box_width, (u32)g.box_height, (x + 0.5) / f, (y + 0.5) / f) > 0.5, b = c >= 128;
      inter += a && b;
      uni += a || b;
      if (abs((i32)c - 128) <= 26) continue;
      band_inter += a && b;
      band_uni += a || b;
    }
  out->all = uni ? (f64)inter / (f64)uni : 1.0;
  out->band = band_uni ? (f64)band_inter / (f64)band_uni : 1.0;
  out->inter = inter;
  out->uni = uni;
  return true;
}

// The bars below hold for the stored format, not 0.98 per glyph: the range of 12 px in bytes
// places an edge only to 12/256 px, and the box's whole-pixel bottom puts the horizontal edges of
// fonts with round coordinates on, or within that step of, fine-pixel centres, so a thin bar (or
// a thin stem) gains or loses a whole fine row. ByteStepHidesFineRow shows no reading of the bytes
// avoids that. Leaving those pixels out, what remains is the 32 px-per-em texel pitch: dots,
// spike tips and the densest CJK glyphs, whose gaps are narrower than a texel.
TEST(FontMsdf, MedianMatchesFreeTypeCoverage) {
  struct Case {
    const char* name;
    u32 first, last;  // code point range
    u32 max_glyphs;
    f64 band_bar;
  };
  const Case cases[] = {
      {"DejaVuSans-Latin.ttf", 0x21, 0x7E, 1000, 0.97},
      {"LiberationSans-Latin.ttf", 0x21, 0x7E, 1000, 0.97},
      {"Cantarell-Regular.otf", 0x21, 0x7E, 1000, 0.97},
      {"Inter-Latin.otf", 0x21, 0x7E, 1000, 0.97},
      {"WenQuanYiMicroHei-Subset.ttc", 0x3000, 0xFFFF, 500, 0.93},
  };
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = font_read_file(font_test_path(c.name));
    FontTestArena arena;
    OtfFace face;
    ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), 0, arena.get()));
    FT_Face ft;
    ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), 0, &ft), 0);
    FontProvider provider = font_file_provider(&face);
    u64 base = arena.arena->position;
    u32 glyphs = 0;
    u64 inter = 0, uni = 0;
    struct Worst {
      u32 cp;
      f64 all, band;
    };
    std::vector<Worst> results;
    for (u32 cp = c.first; cp <= c.last && glyphs < c.max_glyphs; cp++) {
      u32 g = otf_glyph_index(&face, cp);
      if (!g) continue;
      MsdfGlyphGeometry geo;
      memset(&geo, 0, sizeof(geo));
      u8* bm = nullptr;
      ASSERT_TRUE(msdf_glyph_generate(&provider, cp, 1.0 / face.units_per_em, &geo, &bm, arena.get())) << cp;
      if (bm) {
        MsdfIou r;
        ASSERT_TRUE(msdf_iou(lib, ft, g, geo, bm, &r)) << cp;
        inter += r.inter;
        uni += r.uni;
        results.push_back({cp, r.all, r.band});
        EXPECT_GE(r.all, 0.88) << "U+" << std::hex << cp;
        EXPECT_GE(r.band, c.band_bar) << "U+" << std::hex << cp;
        glyphs++;
      }
      arena.arena->position = base;
    }
    f64 total = uni ? (f64)inter / (f64)uni : 1.0;
    EXPECT_GE(total, 0.98);
    std::sort(results.begin(), results.end(), [](const Worst& a, const Worst& b) { return a.all < b.all; });
    u32 below = 0;
    for (const Worst& w : results) below += w.all < 0.98;
    printf("  %s: %u glyphs, IoU over all %.4f, %u below 0.98; lowest", c.name, glyphs, total, below);
    for (size_t i = 0; i < 3 && i < results.size(); i++) printf(" U+%04X %.3f", results[i].cp, results[i].all);
    std::sort(results.begin(), results.end(), [](const Worst& a, const Worst& b) { return a.band < b.band; });
    printf("; outside the byte step lowest");
    for (size_t i = 0; i < 3 && i < results.size(); i++) printf(" U+%04X %.3f", results[i].cp, results[i].band);
    printf("\n");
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

// Two bars whose tops differ by 0.37 font units (1/85 px), on either side of a fine-pixel centre,
// store the same colour bytes, while FreeType's coverage at 4x differs by that whole fine row. Any
// reading of the bytes is off by half the row or more against one of them, so a bar 2.6 px tall
// cannot reach 0.98 there: the 12 px range in bytes places an edge only to 12/256 px.
TEST(FontMsdf, ByteStepHidesFineRow) {
  FontTestArena arena;
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  // The box's bottom is 7 px below the baseline (half the range plus half a pixel, snapped), so
  // the centre of fine row 38 lies at this height in a 1000-unit em at 32 px per em.
  const f64 centre = ((38 + 0.5) / 4 - 7) / 0.032;
  const f64 tops[2] = {centre + 0.03, centre + 0.40};
  std::string colour[2];
  u64 inside[2] = {};
  for (u32 k = 0; k < 2; k++) {
    ShapeProvider bar = {{MV(100, 0), LN(900, 0), LN(900, tops[k]), LN(100, tops[k])}, 1000, false};
    MsdfGlyphGeometry g;
    u8* bm;
    ASSERT_TRUE(sp_generate(&bar, 'A', &g, &bm, arena.get()));
    ASSERT_NEAR(g.translate_y * g.box_scale, 7, 1e-9);
    for (u64 i = 0; i < (u64)g.box_width * g.box_height; i++) colour[k].append((const char*)bm + i * 4, 3);
    const f64 xs[4] = {100, 900, 900, 100}, ys[4] = {0, 0, tops[k], tops[k]};
    FT_Vector points[4];
    char tags[4] = {FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON};
    short ends[1] = {3};
    for (u32 i = 0; i < 4; i++) points[i] = {msdf_ft_pos(xs[i], g.translate_x, g, 4), msdf_ft_pos(ys[i], g.translate_y, g, 4)};
    FT_Outline o = {};
    o.n_contours = 1;
    o.n_points = 4;
    o.points = points;
    o.tags = tags;
    o.contours = ends;
    std::vector<u8> cov;
    ASSERT_TRUE(msdf_ft_coverage(lib, &o, (u32)g.box_width * 4, (u32)g.box_height * 4, &cov));
    for (u8 c : cov) inside[k] += c >= 128;
  }
  EXPECT_EQ(colour[0], colour[1]);
  u64 row = inside[1] - inside[0];
  EXPECT_EQ(row, 102u);  // 800 units at 0.128 fine pixels a unit
  // For any reading O: |O^A| + |O^B| >= row, and IoU(O, X) <= |X| / (|X| + |O^X|).
  f64 bound = (f64)inside[1] / ((f64)inside[1] + row / 2.0);
  printf("  bars of %llu and %llu fine pixels, same bytes: best IoU for both at most %.4f\n", (unsigned long long)inside[0],
         (unsigned long long)inside[1], bound);
  EXPECT_LT(bound, 0.98);
  FT_Done_FreeType(lib);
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
