// The software canvas: the pixel vectors of each primitive, the fonts, discs, rounded rectangles
// and round-capped strokes against python3-cairo, suit areas against numpy, and the clipped
// scaled copy.
#include "tt_art_test_util.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace {

#include "glyph_table.inc"

TEST(TtCanvas, BlendAndRectVectors) {
  struct Case {
    const char* name;
    TtColor color;
    f32 coverage;
    u8 before[4];
    u8 after[4];
  };
  // Channels are truncated: 0.5 * 255 is 127.5 and is stored as 127. In the last case 0.8 * 0.5 *
  // 255 gives 102, and alpha becomes 255 although the colour is half transparent.
  const Case cases[] = {
      {"coverage 0 leaves the pixel", {1, 1, 1, 1}, 0.0f, {10, 20, 30, 7}, {10, 20, 30, 7}},
      {"negative coverage leaves the pixel", {1, 1, 1, 1}, -1.0f, {10, 20, 30, 7}, {10, 20, 30, 7}},
      {"coverage 2 acts as 1", {1, 0.5f, 0, 1}, 2.0f, {10, 20, 30, 7}, {255, 127, 0, 255}},
      {"alpha 0.5 over black", {0.8f, 0.4f, 1.0f, 0.5f}, 1.0f, {0, 0, 0, 0}, {102, 51, 127, 255}},
  };
  for (const Case& k : cases) {
    TestCanvas t(4, 4);
    memcpy(t.px(1, 2), k.before, 4);
    tt_canvas_blend_pixel(&t.c, 1, 2, k.color, k.coverage);
    EXPECT_EQ(0, memcmp(t.px(1, 2), k.after, 4)) << k.name;
  }
  // Outside the canvas nothing is written.
  TestCanvas o(4, 4);
  std::vector<u8> before = o.bytes;
  // -1 and 4 are the first positions off either side of a canvas 4 pixels wide and high; each is
  // tried on both axes.
  for (i32 xy : {-1, 4}) {
    tt_canvas_blend_pixel(&o.c, xy, 1, kTestWhite, 1);
    tt_canvas_blend_pixel(&o.c, 1, xy, kTestWhite, 1);
  }
  EXPECT_EQ(before, o.bytes);

  // Rectangles: empty, inverted and partly outside; alpha 0 still writes alpha 255.
  TestCanvas r(8, 8, 0, 0);
  // All bytes of this canvas start at 0, alpha included, so even a fill that left the colour black
  // would show up in the alpha.
  tt_canvas_fill_rect(&r.c, TtRect{0, 0, 0, 5}, kTestWhite);
  tt_canvas_fill_rect(&r.c, TtRect{5, 0, 2, 5}, kTestWhite);
  EXPECT_EQ(std::vector<u8>(8 * 8 * 4, 0), r.bytes);
  // Edges are truncated to whole pixels and clipped: x from -3.7 to 2.9 covers columns 0 and 1,
  // and y from 6.2 to 40 covers rows 6 and 7.
  tt_canvas_fill_rect(&r.c, TtRect{-3.7f, 6.2f, 2.9f, 40}, kTestWhite);
  for (i32 y = 0; y < 8; ++y)
    for (i32 x = 0; x < 8; ++x) EXPECT_EQ(r.r(x, y), (x < 2 && y >= 6) ? 255 : 0) << x << "," << y;
  tt_canvas_fill_rect(&r.c, TtRect{4, 0, 5, 1}, TtColor{1, 1, 1, 0});
  EXPECT_EQ(r.px(4, 0)[3], 255);
  EXPECT_EQ(r.px(4, 0)[0], 0);
}

TEST(TtCanvas, ShapeVectors) {
  // A radius-0 disc gives the pixel centred on it coverage 0.5.
  TestCanvas d(6, 6);
  tt_canvas_fill_disc(&d.c, 2.5f, 2.5f, 0, kTestWhite);
  // Pixel (2, 2) has its centre at (2.5, 2.5), so its distance is 0 and its coverage 0.5 - 0,
  // stored as 127.
  EXPECT_EQ(d.r(2, 2), 127);

  // A stadium: its left end is the disc of radius half the height.
  TestCanvas st(40, 20), disc(40, 20);
  // The rectangle is 10 high, so radius 5 puts the centre of the left arc at (7, 7). Only columns
  // left of 7 are compared, as the straight part starts there.
  tt_canvas_round_rect(&st.c, TtRect{2, 2, 30, 12}, 5, 0, kTestWhite);
  tt_canvas_fill_disc(&disc.c, 7, 7, 5, kTestWhite);
  for (i32 y = 0; y < 20; ++y)
    for (i32 x = 0; x < 7; ++x) EXPECT_EQ(st.r(x, y), disc.r(x, y)) << x << "," << y;

  // A stroke of 3 spreads 1.5 pixels each side of the outline.
  TestCanvas band(50, 40);
  tt_canvas_round_rect(&band.c, TtRect{10, 10, 40, 30}, 4, 3, kTestWhite);
  // The outline's top edge is y = 10 and the band covers 8.5 to 11.5. Row 8 has its centre at 8.5,
  // just on the band's edge, and gets half coverage (127); rows 9 and 10 are fully covered, and
  // row 11 is half covered again.
  const u8 column[6] = {0, 127, 255, 255, 127, 0};
  for (i32 k = 0; k < 6; ++k) EXPECT_EQ(band.r(25, 7 + k), column[k]) << "row " << 7 + k;
  EXPECT_EQ(band.r(25, 20), 0);

  // Spikes: apex above the base points up, below points down; under one pixel draws nothing.
  auto row_width = [](TestCanvas& t, i32 y) {
    i32 n = 0;
    for (i32 x = 0; x < t.c.width; ++x) n += t.r(x, y) > 0;
    return n;
  };
  TestCanvas up(40, 50), down(40, 50), flat(40, 50);
  // The last two numbers are the base row and the apex row, so this spike has its base at 40 and
  // its tip at 10. Row 12 is close to the tip and must be narrower than row 38.
  tt_canvas_fill_spike(&up.c, 10, 30, 40, 10, kTestWhite);
  tt_canvas_fill_spike(&down.c, 10, 30, 10, 40, kTestWhite);
  EXPECT_LT(row_width(up, 12), row_width(up, 38));
  EXPECT_GT(row_width(down, 12), row_width(down, 38));
  EXPECT_EQ(row_width(up, 5), 0);
  // The height here is 0.9 of a pixel. The pip counts 0 and 7 lie outside 1 to 6. All three calls
  // share one canvas, so a single comparison with a black one covers them.
  tt_canvas_fill_spike(&flat.c, 10, 30, 20, 20.9f, kTestWhite);
  tt_canvas_draw_pips(&flat.c, TtRect{0, 0, 40, 40}, 0);
  tt_canvas_draw_pips(&flat.c, TtRect{0, 0, 40, 40}, 7);
  TestCanvas black(40, 50);
  EXPECT_EQ(flat.bytes, black.bytes);
  TestCanvas pips(40, 40);
  tt_canvas_draw_pips(&pips.c, TtRect{0, 0, 40, 40}, 1);
  EXPECT_EQ(pips.px(20, 20)[0], (u8)(0.08f * 255.0f));
}

TEST(TtCanvas, LabelFontMatchesBitmapsAndFoldsCase) {
  for (u32 g = 0; g < 37; ++g) {
    TestCanvas t(40, 40);
    // A glyph of 5 x 7 cells at scale 3 is 15 x 21 pixels. Centred on 20.5 its left edge is 20.5 -
    // 7.5 = 13 and its top 20.5 - 10.5 = 10, which are the offsets used below.
    tt_canvas_draw_label(&t.c, kSpecGlyphs[g][0], 20.5f, 20.5f, 3, kTestWhite);
    u32 rows[7];
    sscanf(kSpecGlyphs[g][1], "%x %x %x %x %x %x %x", &rows[0], &rows[1], &rows[2], &rows[3], &rows[4], &rows[5], &rows[6]);
    for (i32 y = 0; y < 40; ++y)
      for (i32 x = 0; x < 40; ++x) {
        i32 c = (x - 13) / 3, r = (y - 10) / 3;
        // x >= 13 and y >= 10 must come first: integer division truncates towards zero, so x = 11
        // would also give column 0, and smaller values would give a negative shift or row index.
        // Bit 0x10 is the leftmost of the five columns.
        bool set = x >= 13 && y >= 10 && c < 5 && r < 7 && (rows[r] & (0x10u >> c));
        ASSERT_EQ(t.r(x, y), set ? 255 : 0) << kSpecGlyphs[g][0] << " at " << x << "," << y;
      }
  }
  TestCanvas lower(80, 30), upper(80, 30), spaced(80, 30), full(80, 30);
  tt_canvas_draw_label(&lower.c, "ab-1", 40, 15, 2, kTestWhite);
  tt_canvas_draw_label(&upper.c, "AB-1", 40, 15, 2, kTestWhite);
  EXPECT_EQ(lower.bytes, upper.bytes);
  tt_canvas_draw_label(&spaced.c, "A B", 40, 15, 2, kTestWhite);
  tt_canvas_draw_label(&full.c, "AXB", 40, 15, 2, kTestWhite);
  // Left edge 40 - (36 - 2)/2 = 23; the middle cell spans x 35..46.
  for (i32 y = 0; y < 30; ++y)
    for (i32 x = 0; x < 80; ++x) {
      // A space draws nothing but still takes up a cell, so A and B stay where they are in "AXB".
      if (x >= 35 && x < 47) EXPECT_EQ(spaced.r(x, y), 0);
      else EXPECT_EQ(spaced.r(x, y), full.r(x, y)) << x << "," << y;
    }
  TestCanvas none(10, 10), zero(10, 10);
  // An empty string, scale 0 and a null string must all leave the canvas untouched.
  tt_canvas_draw_label(&none.c, "", 5, 5, 2, kTestWhite);
  tt_canvas_draw_label(&none.c, "A", 5, 5, 0, kTestWhite);
  tt_canvas_draw_label(&none.c, nullptr, 5, 5, 2, kTestWhite);
  EXPECT_EQ(none.bytes, zero.bytes);
}

TEST(TtCanvas, StrokeTextCellsTurnsAndCapacity) {
  TestCanvas one(120, 80), onez(120, 80), ten(120, 80), blank(120, 80);
  tt_canvas_stroke_text(&one.c, "1", 10, 10, 50, 4, 0, kTestWhite);
  tt_canvas_stroke_text(&onez.c, "1Z", 10, 10, 50, 4, 0, kTestWhite);
  tt_canvas_stroke_text(&ten.c, "10", 10, 10, 50, 4, 0, kTestWhite);
  // The stroke font has no Z, and a character without a glyph adds no pixels; "ZB" below draws
  // nothing at all.
  EXPECT_EQ(one.bytes, onez.bytes);
  EXPECT_NE(one.bytes, blank.bytes);
  // At height 50 a character takes 35 pixels, so the second one starts at 10 + 35 = 45 and
  // everything left of that must equal the lone "1".
  for (i32 y = 0; y < 80; ++y)
    for (i32 x = 0; x < 10 + 35; ++x) EXPECT_EQ(one.r(x, y), ten.r(x, y)) << x << "," << y;
  TestCanvas zb(120, 80);
  tt_canvas_stroke_text(&zb.c, "ZB", 10, 10, 50, 4, 0, kTestWhite);
  EXPECT_EQ(zb.bytes, blank.bytes);

  // The half turn draws the text turned about its box centre (45, 35): pixel (i, j) <-> (89-i, 69-j).
  TestCanvas turned(120, 80), centred(120, 80), centred_pi(120, 80);
  tt_canvas_stroke_text(&turned.c, "10", 10, 10, 50, 4, 1, kTestWhite);
  tt_canvas_stroke_text_centered(&centred.c, "10", 45, 35, 50, 4, 0, kTestWhite);
  tt_canvas_stroke_text_centered(&centred_pi.c, "10", 45, 35, 50, 4, 3.1415927f, kTestWhite);
  i32 worst_turn = 0, worst_pi = 0, worst_centre = 0;
  for (i32 y = 0; y < 70; ++y)
    for (i32 x = 0; x < 90; ++x) {
      worst_turn = std::max(worst_turn, abs((i32)turned.r(89 - x, 69 - y) - (i32)ten.r(x, y)));
      worst_pi = std::max(worst_pi, abs((i32)centred_pi.r(89 - x, 69 - y) - (i32)centred.r(x, y)));
      worst_centre = std::max(worst_centre, abs((i32)centred.r(x, y) - (i32)ten.r(x, y)));
    }
  EXPECT_LE(worst_turn, 1);
  // 3.1415927f is not exactly pi, so this path rotates by very slightly less or more than half a
  // turn and is allowed one code more than the flag-driven turn.
  EXPECT_LE(worst_pi, 2);
  EXPECT_LE(worst_centre, 1);

  // Eleven zeros need 264 segments; the buffer keeps the first 256.
  TtPoint2 starts[256], ends[256];
  TtStrokeBuffer b = {starts, ends, 0, 256, {0, 0}, {10, 16}, 0};
  // Ten zeros fill 240 entries. The eleventh adds 16 and its last 8 segments are dropped, so the
  // count stops at the capacity and the arrays are not overrun.
  for (u32 i = 0; i < 11; ++i) tt_stroke_glyph(&b, '0');
  EXPECT_EQ(b.count, 256u);
  // Uses the same arrays again with count at 0; only the count is checked, so overwriting the
  // earlier segments does no harm.
  TtStrokeBuffer one_zero = {starts, ends, 0, 256, {0, 0}, {10, 16}, 0};
  tt_stroke_glyph(&one_zero, '0');
  EXPECT_EQ(one_zero.count, 24u);

  // The letters of the mahjong tiles each draw something inside their cell.
  for (const char* s : {"E", "F", "N", "S", "W"}) {
    TestCanvas t(40, 40);
    tt_canvas_stroke_text(&t.c, s, 10, 5, 30, 2, 0, kTestWhite);
    u32 lit = 0, outside = 0;
    for (i32 y = 0; y < 40; ++y)
      for (i32 x = 0; x < 40; ++x) {
        if (!t.r(x, y)) continue;
        lit++;
        // The cell runs from y 5 to 35 and starts at x 10. The limits leave 2 pixels round it,
        // enough for a stroke of width 2, whose caps reach 1 pixel past the line.
        outside += x < 8 || x > 31 || y < 3 || y > 37;
      }
    EXPECT_GT(lit, 60u) << s;
    EXPECT_EQ(outside, 0u) << s;
  }
}

// Filled discs and rounded rectangles equal the per-pixel rule applied to every pixel of the
// canvas (the fills skip pixels known to be uncovered and fill covered spans at once): fractional
// centres, shapes clipped by the canvas, radius 0, a radius larger than the half size and a
// translucent colour, over a background holding every byte value.
TEST(TtCanvas, FilledShapesEqualThePixelRule) {
  // With rect = 0, (x0, y0) is the centre of a disc and x1, y1 are not used by its rule; with rect
  // = 1 the four values are the corners.
  struct Case {
    u32 rect;
    f32 x0, y0, x1, y1, radius, alpha;
  };
  const Case cases[] = {
      {0, 20.3f, 19.6f, 0, 0, 13.3f, 1.0f}, {0, 2.5f, 37.0f, 0, 0, 6.0f, 1.0f},    {0, 21.0f, 21.0f, 0, 0, 0.0f, 1.0f},
      {0, 30.7f, 5.2f, 0, 0, 19.9f, 0.6f},  {0, 20.0f, 20.0f, 0, 0, 0.7f, 1.0f},   {1, 3.5f, 4.25f, 36.75f, 30.5f, 7.0f, 1.0f},
      {1, -6.0f, 10.0f, 20.0f, 45.0f, 9.5f, 1.0f}, {1, 10.0f, 10.0f, 20.0f, 16.0f, 8.0f, 1.0f},
      {1, 5.0f, 5.0f, 35.0f, 35.0f, 0.0f, 0.6f},   {1, 12.2f, 8.9f, 31.1f, 33.3f, 4.0f, 0.6f},
  };
  const TtColor color = {0.9f, 0.3f, 0.55f, 1.0f};
  for (const Case& k : cases) {
    TestCanvas got(41, 40), want(41, 40);
    // Both canvases start with the same varied bytes, so a pixel that a fill wrongly touches or
    // skips stands out from its background.
    for (size_t i = 0; i < got.bytes.size(); ++i) got.bytes[i] = want.bytes[i] = (u8)(i * 7 + (i >> 6));
    TtColor col = color;
    col.a = k.alpha;
    f32 cx = (k.x0 + k.x1) * 0.5f, cy = (k.y0 + k.y1) * 0.5f;
    // The half size of the inner box that the radius is added round; only rectangles use it. It
    // goes negative when the radius exceeds the half size: 10 to 20 by 10 to 16 with radius 8
    // gives -3 and -5.
    f32 hx = (k.x1 - k.x0) * 0.5f - k.radius, hy = (k.y1 - k.y0) * 0.5f - k.radius;
    if (k.rect)
      tt_canvas_round_rect(&got.c, TtRect{k.x0, k.y0, k.x1, k.y1}, k.radius, 0, col);
    else
      tt_canvas_fill_disc(&got.c, k.x0, k.y0, k.radius, col);
    for (i32 y = 0; y < 40; ++y)
      for (i32 x = 0; x < 41; ++x) {
        f32 cov;
        if (k.rect) {
          // Signed distance to the rounded outline: ox and oy measure how far the pixel lies
          // outside the inner box, and in takes over as a negative depth inside it. For the square
          // from 5 to 35 with radius 0, the pixel at x 5 has distance -0.5 and coverage 1, and the
          // one at x 4 has distance 0.5 and coverage 0.
          f32 qx = fabsf((f32)x + 0.5f - cx) - hx, qy = fabsf((f32)y + 0.5f - cy) - hy;
          f32 ox = qx > 0.0f ? qx : 0.0f, oy = qy > 0.0f ? qy : 0.0f, in = qx > qy ? qx : qy;
          cov = 0.5f - (sqrtf(ox * ox + oy * oy) + (in < 0.0f ? in : 0.0f) - k.radius);
        } else {
          f32 dx = (f32)x + 0.5f - k.x0, dy = (f32)y + 0.5f - k.y0;
          f32 d = sqrtf(dx * dx + dy * dy) - k.radius;
          cov = d >= 0.5f ? 0.0f : 0.5f - d;
        }
        // The coverage may be below 0 or above 1 here; the blend limits it, as the vectors in the
        // first test show.
        tt_canvas_blend_pixel(&want.c, x, y, col, cov);
      }
    // The match is exact, so the rule above must keep the same order of float operations as the
    // fills; an equivalent formula could round differently.
    EXPECT_EQ(got.bytes, want.bytes) << (k.rect ? "rounded rectangle " : "disc ") << k.x0 << "," << k.y0 << " r " << k.radius;
  }
}

TEST(TtCanvas, ShapesAgainstCairo) {
  std::string list = tt_temp_path("tt_cairo_list");
  std::ostringstream lines;
  std::vector<std::string> files;
  // Saves the canvas to a file of its own, numbered by files.size(), and adds one line for the
  // script: kind, canvas size, box to compare, file and shape parameters. Nothing is compared
  // until the script runs on the whole list.
  auto add = [&](const char* kind, TestCanvas& t, i32 bx0, i32 by0, i32 bx1, i32 by1, const std::string& params) {
    std::string f = tt_temp_path("tt_cairo_px") + std::to_string(files.size());
    tt_write_file(f, t.bytes.data(), t.bytes.size());
    files.push_back(f);
    lines << kind << " " << t.c.width << " " << t.c.height << " " << bx0 << " " << by0 << " " << bx1 << " " << by1 << " "
          << f << " " << params << "\n";
  };
  for (f32 r : {4.0f, 13.3f, 40.0f}) {
    TestCanvas t(100, 100);
    tt_canvas_fill_disc(&t.c, 50.3f, 49.6f, r, kTestWhite);
    // lo uses the smaller centre coordinate and hi the larger, so one square box holds the disc on
    // both axes. For r = 40 it runs from 7 to 93.
    i32 lo = (i32)(49.6f - r - 2), hi = (i32)(50.3f + r + 3);
    add("disc", t, lo, lo, hi, hi, std::to_string(50.3f) + " " + std::to_string(49.6f) + " " + std::to_string(r));
  }
  for (f32 r : {4.0f, 12.0f, 30.0f}) {
    TestCanvas f(120, 100), o(120, 100);
    TtRect rc = {10.5f, 12.25f, 100.75f, 85.5f};
    tt_canvas_round_rect(&f.c, rc, r, 0, kTestWhite);
    tt_canvas_round_rect(&o.c, rc, r, 3, kTestWhite);
    char p[160];
    snprintf(p, sizeof(p), "%f %f %f %f %f", rc.x0, rc.y0, rc.x1, rc.y1, r);
    add("rrect", f, 8, 10, 104, 89, p);
    // The same parameters with the stroke width added. The box is 2 pixels wider on each side
    // because the stroke lies half outside the rectangle.
    add("rrect_outline", o, 6, 8, 106, 91, std::string(p) + " 3");
  }
  for (const char* text : {"7", "4", "T", "1"}) {
    TestCanvas t(80, 80);
    tt_canvas_stroke_text(&t.c, text, 20, 10, 50, 5, 0, kTestWhite);
    TtPoint2 s[256], e[256];
    TtStrokeBuffer b = {s, e, 0, 256, {20, 10}, {31, 50}, 0};
    // Collects the segments of the same glyph, with the origin and height used for the drawing,
    // and hands them to cairo. The comparison therefore tests how strokes are drawn, not whether
    // the glyph has the right shape.
    tt_stroke_glyph(&b, (u8)text[0]);
    std::string p = "5";
    for (u32 k = 0; k < b.count; ++k)
      p += " " + std::to_string(s[k].x) + " " + std::to_string(s[k].y) + " " + std::to_string(e[k].x) + " " +
           std::to_string(e[k].y);
    add("stroke", t, 14, 4, 58, 68, p);
  }
  std::string text = lines.str();
  tt_write_file(list, text.data(), text.size());
  std::istringstream out(tt_run_reference("cairo", list));
  std::string kind;
  f32 db;
  u32 n = 0;
  // The loop ends at the first line that does not parse, so a script that fails early would leave
  // shapes unchecked; the count after the loop catches that.
  while (out >> kind >> db) {
    EXPECT_GE(db, 30.0f) << kind << " shape " << n;
    n++;
  }
  EXPECT_EQ(n, files.size());
  unlink(list.c_str());
  for (auto& f : files) unlink(f.c_str());
}

TEST(TtCanvas, SuitCoverageMatchesArea) {
  std::string list = tt_temp_path("tt_suits");
  const f32 sizes[2] = {20, 40};
  std::string text;
  f64 ours[2][4];
  for (u32 si = 0; si < 2; ++si)
    for (u32 suit = 0; suit < 4; ++suit) {
      TestCanvas t(100, 100);
      tt_canvas_draw_suit(&t.c, suit, 50, 50, sizes[si], 0, kTestWhite);
      f64 sum = 0;
      // White on black makes red / 255 the coverage of a pixel, so the sum is the symbol's area in
      // pixels.
      for (i32 i = 0; i < 100 * 100; ++i) sum += t.bytes[(size_t)i * 4] / 255.0;
      ours[si][suit] = sum;
      text += std::to_string(suit) + " " + std::to_string(sizes[si]) + "\n";
      // Upside down about a pixel corner is the same samples turned by half a turn.
      TestCanvas u(100, 100);
      tt_canvas_draw_suit(&u.c, suit, 50, 50, sizes[si], 1, kTestWhite);
      // (50, 50) is the corner shared by four pixels, so a half turn takes the centre x + 0.5 to
      // 99.5 - x, which is the centre of pixel 99 - x. No resampling is involved and the match is
      // exact.
      for (i32 y = 0; y < 100; ++y)
        for (i32 x = 0; x < 100; ++x) ASSERT_EQ(u.r(x, y), t.r(99 - x, 99 - y)) << suit << " " << x << "," << y;
    }
  tt_write_file(list, text.data(), text.size());
  std::istringstream out(tt_run_reference("suit", list));
  for (u32 si = 0; si < 2; ++si)
    for (u32 suit = 0; suit < 4; ++suit) {
      u32 s;
      f64 area = 0;
      // The results come in the order in which the list was written; s only steps over the suit
      // number. If the output is too short, area stays 0, the tolerance is 0 too, and the check
      // fails.
      out >> s >> area;
      EXPECT_NEAR(ours[si][suit], area, area * 0.01) << "suit " << suit << " size " << sizes[si];
    }
  unlink(list.c_str());
}

TEST(TtCanvas, BlitScaledStaysInsideTheDestination) {
  const u32 W = 20, H = 12, guard = 64;
  std::vector<u8> image(7 * 5 * 4);
  // 37 is odd, so the 140 bytes of the image are all different and a copy from the wrong source
  // position cannot go unnoticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = (u8)(i * 37 + 11);
  struct Rect {
    u32 x, y, w, h;
  };
  // One rectangle inside, then some that cross the right or bottom edge or both, some wholly
  // outside, an x that would be -16 as a signed number, and one of zero width.
  const Rect rects[] = {{3, 2, 9, 7}, {15, 8, 14, 11}, {0, 10, 40, 9}, {19, 0, 3, 30}, {25, 3, 4, 4}, {2, 50, 4, 4},
                        {0xFFFFFFF0u, 0, 8, 8}, {0, 0, 0, 5}};
  for (const Rect& r : rects) {
    std::vector<u8> dst(W * H * 4 + guard, 0xAB);
    std::vector<u8> want(W * H * 4, 0xAB);
    tt_canvas_blit_scaled(dst.data(), W, H, r.x, r.y, r.w, r.h, image.data(), 7, 5);
    for (u64 row = 0; row < r.h; ++row)
      for (u64 col = 0; col < r.w; ++col) {
        // The sums are made in 64 bits so that a large x cannot wrap round to a column inside the
        // canvas.
        u64 dx = (u64)r.x + col, dy = (u64)r.y + row;
        if (dx >= W || dy >= H) continue;
        // Nearest source pixel, rounded down: column 8 of a width of 9 reads 8 * 7 / 9 = 6. A zero
        // width never reaches the division because the loop over col does not run.
        u64 sr = std::min<u64>(row * 5 / r.h, 4), sc = std::min<u64>(col * 7 / r.w, 6);
        memcpy(&want[(dy * W + dx) * 4], &image[(sr * 7 + sc) * 4], 4);
      }
    EXPECT_EQ(0, memcmp(dst.data(), want.data(), want.size())) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    // The 64 bytes after the last row must keep their fill value, which shows that the copy did
    // not write past the end of the destination.
    for (u32 g = 0; g < guard; ++g) ASSERT_EQ(dst[W * H * 4 + g], 0xAB);
  }
}

}  // namespace
