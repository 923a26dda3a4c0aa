// Noise and fog against a numpy float32 reimplementation, the card art (pips, aces, court figures
// with and without portraits, backs against numpy), mahjong tiles, and the piece atlas (mip chain
// against numpy, regions, golden SHA-256 values and a PNG for a person to look at).
#include "tt_art_test_util.h"

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_sha256.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Builds a portrait sheet whose bytes are the same on every run: s is a linear congruential
// generator started from a fixed number, so the noise in red and in alpha repeats exactly. The
// court test sends these bytes to numpy, and the second golden hash of the atlas test depends on
// each of them, so changing a constant here changes that hash.
std::vector<u8> test_portraits() {
  std::vector<u8> img(TT_COURT_IMAGE_WIDTH * TT_COURT_IMAGE_HEIGHT * 4);
  u32 s = 12345;
  for (u32 y = 0; y < TT_COURT_IMAGE_HEIGHT; ++y)
    for (u32 x = 0; x < TT_COURT_IMAGE_WIDTH; ++x) {
      u8* p = &img[(y * TT_COURT_IMAGE_WIDTH + x) * 4];
      s = s * 1664525u + 1013904223u;
      p[0] = (u8)(x * 7 + (s >> 24));
      p[1] = (u8)(y * 3);
      p[2] = (u8)((x ^ y) * 5);
      // Transparent background around an oval of varying opacity.
      f32 dx = ((f32)(x % 120) - 60.0f) / 50.0f, dy = ((f32)y - 73.0f) / 65.0f;
      // x % 120 restarts the oval every 120 pixels across the sheet. Inside it the noise takes 0
      // to 63 off 255, giving alpha 192 to 255; a thin ring round it has alpha 90, and the rest is
      // 0, so blending is tested with full, partial and no opacity.
      p[3] = dx * dx + dy * dy < 1.0f ? (u8)(255 - ((s >> 16) & 63)) : (dx * dx + dy * dy < 1.2f ? 90 : 0);
    }
  return img;
}

// Converts a colour channel to a byte by truncating, not rounding: 0.72 gives 183.6 and so 183.
// Exact comparisons below depend on this.
u8 code(f32 c) { return (u8)(i32)(c * 255.0f); }

std::string sha_hex(const u8* data, u64 size) {
  u8 d[32];
  sha256(data, size, d);
  char hex[65];
  // Each snprintf writes two digits and a terminator that the next pair overwrites; the last one
  // lands in hex[64], hence the 65 bytes.
  for (u32 i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(TtNoise, LatticeTilingAndSeeds) {
  EXPECT_EQ(tt_value_noise(0, 0, 4, 1), 13914.0f / 65535.0f);
  f32 worst = 0;
  // p is the period. The steps 0.375 and 0.125 are exact in binary, so x + p carries no rounding
  // error and the wrapped value can be required to match with no tolerance. With p = 4 the samples
  // up to 6 also run past one period.
  for (u32 p : {4u, 8u, 32u})
    for (f32 y = 0; y < 6; y += 0.375f)
      for (f32 x = 0; x < 6; x += 0.125f) {
        f32 v = tt_value_noise(x, y, p, 3);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        worst = fmaxf(worst, fabsf(tt_value_noise(x + (f32)p, y, p, 3) - v));
        worst = fmaxf(worst, fabsf(tt_value_noise(x, y + (f32)p, p, 3) - v));
      }
  EXPECT_EQ(worst, 0.0f);
  u32 differ = 0;
  // x takes the eight values 0.25, 0.75, ... 3.75, and the two seeds must differ at every one of
  // them.
  for (f32 x = 0.25f; x < 4; x += 0.5f) differ += tt_value_noise(x, 1.5f, 8, 1) != tt_value_noise(x, 1.5f, 8, 2);
  EXPECT_EQ(differ, 8u);
  EXPECT_EQ(tt_value_noise(2.7f, 1.1f, 8, 5), tt_value_noise(2.7f, 1.1f, 8, 5));
}

TEST(TtNoise, FogTextureMatchesNumpyAndTiles) {
  // 256 x 256 pixels of 4 bytes.
  std::vector<u8> fog(262144);
  tt_fog_noise_paint(fog.data());
  std::string in = tt_temp_path("tt_fog_in"), out = tt_temp_path("tt_fog_out");
  // The fog painter takes no input, so a single byte is enough for the input file.
  tt_write_file(in, "x", 1);
  tt_run_reference("fog", in, out);
  std::vector<u8> ref = tt_read_file(out);
  ASSERT_EQ(ref.size(), fog.size());
  u32 equal = 0;
  i32 worst = 0;
  for (size_t i = 0; i < fog.size(); ++i) {
    equal += fog[i] == ref[i];
    worst = std::max(worst, abs((i32)fog[i] - (i32)ref[i]));
  }
  // 0.999 of 262144 is 261881, so at most 263 bytes may differ from numpy, and the next check
  // limits each of those to a difference of 1.
  EXPECT_GE(equal, (u32)(fog.size() * 0.999));
  EXPECT_LE(worst, 1);
  u8 max_rg = 0, min_a = 255;
  for (size_t i = 0; i < fog.size(); i += 4) {
    max_rg = std::max({max_rg, fog[i], fog[i + 1]});
    min_a = std::min(min_a, fog[i + 3]);
  }
  EXPECT_LE(max_rg, 252);
  EXPECT_GE(min_a, 89);
  // Repeated 2 x 2, the step across the wrap edge is no larger than the largest step inside.
  auto at = [&](u32 x, u32 y, u32 ch) { return (i32)fog[((y % 256) * 256 + (x % 256)) * 4 + ch]; };
  i32 inside = 0, across = 0;
  for (u32 ch = 0; ch < 4; ++ch)
    for (u32 a = 0; a < 256; ++a)
      for (u32 b = 0; b < 256; ++b) {
        i32 sx = abs(at(b + 1, a, ch) - at(b, a, ch)), sy = abs(at(a, b + 1, ch) - at(a, b, ch));
        // At b = 255 the neighbour is index 256, which the lambda wraps to 0, so that step crosses
        // the tile edge. sx and sy swap the roles of a and b, so one pass covers both the vertical
        // and the horizontal edge.
        i32& slot = b == 255 ? across : inside;
        slot = std::max({slot, sx, sy});
      }
  EXPECT_LE(across, inside);
  unlink(in.c_str());
  unlink(out.c_str());
}

// Paints a cell background like the card's (edge fill, then the face fill) and one suit symbol.
bool symbol_matches(TestCanvas& painted, u32 suit, f32 cx, f32 cy, f32 size, u32 upside, TtColor bg, TtColor face,
                    TtColor k) {
  // The reference is as large as the painted canvas so that the symbol is drawn at the same
  // coordinates, with the same rounding, and can be compared byte for byte.
  TestCanvas ref(painted.c.width, painted.c.height, 0);
  tt_canvas_fill_rect(&ref.c, TtRect{0, 0, (f32)ref.c.width, (f32)ref.c.height}, bg);
  tt_canvas_fill_rect(&ref.c, TtRect{0, 0, (f32)ref.c.width, (f32)ref.c.height}, face);
  tt_canvas_draw_suit(&ref.c, suit, cx, cy, size, upside, k);
  // Only a box reaching size + 1 from the centre is compared, so other pips and the corner marks
  // do not count. The box has to lie inside the canvas.
  for (i32 y = (i32)(cy - size - 1); y <= (i32)(cy + size + 1); ++y)
    for (i32 x = (i32)(cx - size - 1); x <= (i32)(cx + size + 1); ++x)
      for (u32 ch = 0; ch < 4; ++ch)
        if (painted.px(x, y)[ch] != ref.px(x, y)[ch]) return false;
  return true;
}

TEST(TtCardArt, PipsAcesAndOrientation) {
  // Four suits of 180 rows each. A card is suit * 13 + rank, where rank 0 is the ace and 10 to 12
  // are the court cards.
  TestCanvas atlas(TT_ATLAS_WIDTH, 720, 255);
  for (u32 card = 0; card < 52; ++card) tt_card_cell_paint(&atlas.c, card, nullptr);
  const TtColor red = {0.78f, 0.09f, 0.12f, 1}, black = {0.08f, 0.08f, 0.11f, 1};
  for (u32 suit = 0; suit < 4; ++suit) {
    TtColor k = (suit == 1 || suit == 2) ? red : black;
    // Ranks 1 to 9 are the two to the ten. A row of the pip table holds up to 11 entries and ends
    // early at a negative u; p < 11 is tested first so that a full row is not read past its end.
    for (u32 rank = 1; rank <= 9; ++rank)
      for (u32 p = 0; p < 11 && kTtCardPips[rank - 1][p][0] >= 0; ++p) {
        // In a cell, u covers 48 pixels from x 40 and v covers 112 pixels from y 34. A pip with u
        // = 0.5 therefore lies at x 64, the middle of the 128-pixel cell.
        f32 x = (f32)(rank * 128) + 40 + 48 * kTtCardPips[rank - 1][p][0];
        f32 y = (f32)(suit * 180) + 34 + 112 * kTtCardPips[rank - 1][p][1];
        const u8* px = atlas.px((i32)x, (i32)y);
        EXPECT_NEAR(px[0], code(k.r), 2) << "suit " << suit << " rank " << rank << " pip " << p;
        EXPECT_NEAR(px[1], code(k.g), 2);
        EXPECT_NEAR(px[2], code(k.b), 2);
      }
  }
  const TtColor bg = {0.86f, 0.84f, 0.78f, 1}, face = {0.985f, 0.975f, 0.94f, 1};
  // The nine of spades: pips at v 0.333 upright, 0.667 upside down.
  f32 x9 = 8 * 128 + 40;
  EXPECT_TRUE(symbol_matches(atlas, 0, x9, 34 + 112 * 0.333f, 11, 0, bg, face, black));
  EXPECT_TRUE(symbol_matches(atlas, 0, x9, 34 + 112 * 0.667f, 11, 1, bg, face, black));
  // The same pip drawn upright must not match, which shows that the comparison does notice the
  // orientation.
  EXPECT_FALSE(symbol_matches(atlas, 0, x9, 34 + 112 * 0.667f, 11, 0, bg, face, black));
  // Aces: 34 for spades, 28 for the others.
  EXPECT_TRUE(symbol_matches(atlas, 0, 64, 90, 34, 0, bg, face, black));
  EXPECT_TRUE(symbol_matches(atlas, 1, 64, 180 + 90, 28, 0, bg, face, red));
  EXPECT_TRUE(symbol_matches(atlas, 3, 64, 540 + 90, 28, 0, bg, face, black));

  // Full-size nine: the threshold is 0.6.
  TestCanvas full(256, 360);
  tt_card_face_paint_full(&full.c, 8, nullptr);
  const TtColor fblack = {0.11f, 0.12f, 0.15f, 1}, fface = {0.98f, 0.97f, 0.94f, 1};
  // fface is passed twice because the helper always does two fills; the second one then changes
  // nothing.
  EXPECT_TRUE(symbol_matches(full, 0, 84, 84 + 192 * 0.333f, 18, 0, fface, fface, fblack));
  EXPECT_TRUE(symbol_matches(full, 0, 84, 84 + 192 * 0.667f, 18, 1, fface, fface, fblack));
}

TEST(TtCardArt, CourtFiguresWithAndWithoutPortraits) {
  // A point in the figure's own units and the class expected there: 0 is outside the figure, 1 the
  // suit colour, 2 gold.
  struct Probe {
    u32 rank;
    f32 u, v;
    u32 cls;
  };
  const Probe probes[] = {{10, 0, 0, 1},      {10, 0.5f, -0.5f, 2}, {10, 0.5f, 1.0f, 0}, {10, -0.55f, 0.79f, 2},
                          {11, 0, 0, 2},      {11, 0.5f, 0, 1},     {11, 0.95f, 0, 0},   {12, 0, 0.12f, 2},
                          {12, 0.3f, 0.3f, 1}, {12, 0.2f, 0.45f, 2}, {12, 0, 0.9f, 0},    {12, 0, -1.0f, 0}};
  for (const Probe& p : probes) EXPECT_EQ(tt_court_silhouette(p.rank, p.u, p.v), p.cls) << p.rank << " " << p.u << "," << p.v;

  // Without portraits the emblem pixels show the classes: all-gold samples gold, all-suit samples suit colour.
  TestCanvas atlas(TT_ATLAS_WIDTH, 180, 255);
  const TtColor black = {0.08f, 0.08f, 0.11f, 1}, gold = {0.72f, 0.44f, 0.10f, 1};
  u32 seen[3] = {0, 0, 0};
  for (u32 rank = 10; rank <= 12; ++rank) {
    tt_card_cell_paint(&atlas.c, rank, nullptr);
    // The figure's origin is at (cx, 59) and one unit is 22 pixels, so the first sample of row 33
    // has v = (33.25 - 59) / 22, about -1.17.
    f32 cx = (f32)(rank * 128) + 64, t = 59, unit = 22;
    for (i32 y = 33; y < 80; ++y)
      for (i32 x = (i32)cx - 26; x <= (i32)cx + 26; ++x) {
        u32 cls[4];
        for (u32 q = 0; q < 4; ++q)
          cls[q] = tt_court_silhouette(rank, ((f32)x + 0.25f + 0.5f * (f32)(q % 2) - cx) / unit,
                                       ((f32)y + 0.25f + 0.5f * (f32)(q / 2) - t) / unit);
        // The four samples sit at the quarter points of the pixel. Where they disagree the pixel
        // is a blend of colours with no single expected value, so only pixels wholly in class 1 or
        // 2 are checked.
        if (cls[0] != cls[1] || cls[0] != cls[2] || cls[0] != cls[3] || cls[0] == 0) continue;
        TtColor want = cls[0] == 2 ? gold : black;
        seen[cls[0]]++;
        EXPECT_NEAR(atlas.px(x, y)[0], code(want.r), 2) << rank << " " << x << "," << y;
        EXPECT_NEAR(atlas.px(x, y)[2], code(want.b), 2) << rank << " " << x << "," << y;
      }
  }
  // Guards against the loop skipping nearly everything and passing without having checked much.
  EXPECT_GT(seen[1], 300u);
  EXPECT_GT(seen[2], 300u);

  // The portrait blit equals numpy's alpha-weighted block average at steps 1 and 2.
  std::vector<u8> img = test_portraits();
  std::string in = tt_temp_path("tt_court_in"), out = tt_temp_path("tt_court_out");
  tt_write_file(in, img.data(), img.size());
  tt_run_reference("court", in, out);
  std::vector<u8> ref = tt_read_file(out);
  // The reference holds both results back to back: 70080 bytes for step 1 (120 x 146), then 17520
  // for step 2 (60 x 73).
  ASSERT_EQ(ref.size(), (size_t)(120 * 146 + 60 * 73) * 4);
  // Both canvases start at mid grey, so a wrong alpha shows as a shift in colour.
  TestCanvas one(120, 146, 128), two(60, 73, 128);
  tt_court_portrait_blit(&one.c, img.data(), 10, 0, 0, 1);
  tt_court_portrait_blit(&two.c, img.data(), 10, 0, 0, 2);
  i32 worst = 0;
  for (size_t i = 0; i < one.bytes.size(); ++i) worst = std::max(worst, abs((i32)one.bytes[i] - (i32)ref[i]));
  for (size_t i = 0; i < two.bytes.size(); ++i)
    worst = std::max(worst, abs((i32)two.bytes[i] - (i32)ref[one.bytes.size() + i]));
  EXPECT_LE(worst, 1);
  unlink(in.c_str());
  unlink(out.c_str());

  // With portraits the court cells differ from the emblem cells, and nothing else does.
  TestCanvas with(TT_ATLAS_WIDTH, 180, 255), without(TT_ATLAS_WIDTH, 180, 255);
  for (u32 card = 0; card < 13; ++card) {
    tt_card_cell_paint(&with.c, card, img.data());
    tt_card_cell_paint(&without.c, card, nullptr);
  }
  // Compares only the top row of each of these cells. It must stay the same even for the court
  // cells, since a portrait does not reach the card's top edge.
  for (i32 x : {64, 9 * 128 + 64, 10 * 128 + 64, 12 * 128 + 64})
    EXPECT_EQ(memcmp(with.px(x - 64, 0), without.px(x - 64, 0), 128 * 4) == 0, true);
  bool court_differs = false;
  // Looks for a difference in the cell of rank 10, which starts at x 1280. The loop after it
  // covers the ten cells to the left over their full height.
  for (i32 y = 30; y < 150 && !court_differs; ++y) court_differs = memcmp(with.px(1280, y), without.px(1280, y), 128 * 4) != 0;
  EXPECT_TRUE(court_differs);
  for (i32 y = 0; y < 180; ++y) ASSERT_EQ(0, memcmp(with.px(0, y), without.px(0, y), 1280 * 4)) << y;
}

TEST(TtCardArt, BackPatternsMatchNumpy) {
  std::string in = tt_temp_path("tt_backs_in"), out = tt_temp_path("tt_backs_out");
  tt_write_file(in, "x", 1);
  tt_run_reference("backs", in, out);
  std::vector<u8> ref = tt_read_file(out);
  ASSERT_EQ(ref.size(), (size_t)4 * 128 * 180 * 4);
  TestCanvas c(768, 900, 0, 0);
  for (u32 d = 0; d < 4; ++d) tt_card_back_paint(&c.c, d);
  for (u32 d = 0; d < 4; ++d) {
    // The backs start at row 720. Design 0 is at x 0, and designs 1 to 3 are at 384, 512 and 640,
    // which ends at the canvas width of 768.
    i32 x0 = d == 0 ? 0 : 256 + 128 * (i32)d;
    i32 worst = 0;
    for (i32 y = 745; y < 876; ++y)
      for (i32 x = x0 + 20; x < x0 + 108; ++x) {
        f32 dx = (f32)(x - x0 - 64), dy = (f32)(y - 810);
        // The frame is left out by the loop bounds and the emblem by this circle of radius 31
        // round (64, 810), so numpy is compared with the pattern alone.
        if (dx * dx + dy * dy < 31 * 31) continue;
        for (u32 ch = 0; ch < 4; ++ch)
          worst = std::max(worst, abs((i32)c.px(x, y)[ch] - (i32)ref[(((size_t)d * 180 + (y - 720)) * 128 + (x - x0)) * 4 + ch]));
      }
    EXPECT_LE(worst, 1) << "design " << d;
  }
  // Back 0 carries the diamond emblem in its frame colour at (64, 810).
  EXPECT_EQ(c.px(64, 810)[0], code(0.88f));
  unlink(in.c_str());
  unlink(out.c_str());
}

TEST(TtMahjong, TilesSticksDotsAndWinds) {
  const i32 W = 112, H = 152;
  TestCanvas c(7 * W, 6 * H, 0, 0);
  // The arena only backs the allocator handed to the painter. The checks read the canvas, so the
  // arena can be destroyed before them.
  Arena* arena = ARENA_CREATE(1 << 20, 1 << 16);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (u32 t = 0; t < 42; ++t) {
    f32 x0 = (f32)((t % 7) * W), y0 = (f32)((t / 7) * H);
    tt_mahjong_tile_paint(&c.c, TtRect{x0, y0, x0 + W, y0 + H}, t, &alloc);
  }
  arena_destroy(arena);
  const TtColor ivory = {0.96f, 0.94f, 0.87f, 1}, green = {0.11f, 0.44f, 0.27f, 1}, red = {0.76f, 0.14f, 0.14f, 1},
                blue = {0.13f, 0.25f, 0.56f, 1};
  // Allows 2 codes of difference in red, green and blue, and ignores alpha.
  auto is = [&](f32 x, f32 y, TtColor k) {
    const u8* p = c.px((i32)x, (i32)y);
    return abs(p[0] - code(k.r)) <= 2 && abs(p[1] - code(k.g)) <= 2 && abs(p[2] - code(k.b)) <= 2;
  };
  // Every cell paints over the ivory inside its frame.
  for (u32 t = 0; t < 42; ++t) {
    // art counts the pixels that are not ivory. The inset of 12 keeps the green frame out of the
    // count, as it would otherwise let a blank tile pass.
    i32 x0 = (i32)(t % 7) * W, y0 = (i32)(t / 7) * H, art = 0;
    for (i32 y = y0 + 12; y < y0 + H - 12; ++y)
      for (i32 x = x0 + 12; x < x0 + W - 12; ++x) art += !is((f32)x, (f32)y, ivory);
    EXPECT_GT(art, 150) << "tile " << t;
    EXPECT_TRUE(is((f32)x0 + 4, (f32)y0 + 60, green)) << "frame of tile " << t;
  }
  auto centre = [&](u32 t) { return TtPoint2{(f32)((t % 7) * W) + W / 2.0f, (f32)((t / 7) * H) + H / 2.0f}; };
  // Bamboo sticks: the eight has red sticks 1 and 4; others alternate green and blue.
  for (u32 n : {6u, 8u, 9u}) {
    // Bamboo n is tile 8 + n, dots n is tile 17 + n, and the winds are tiles 27 to 30.
    TtPoint2 o = centre(8 + n);
    // (n + 2) / 3 rounds the row count up: 6 sticks make 2 rows, 8 and 9 make 3.
    u32 cols = 3, rows = (n + 2) / 3;
    for (u32 k = 0; k < n; ++k) {
      // Columns are 0.22 W apart and centred, so column 0 is 24.64 pixels left of the centre. The
      // row below samples 0.05 H, or 7.6 pixels, above the grid point.
      f32 x = o.x - (f32)(cols - 1) * 0.11f * W + (f32)(k % cols) * 0.22f * W;
      f32 y = o.y - (f32)(rows - 1) * 0.11f * H + (f32)(k / cols) * 0.22f * H - 0.05f * H;
      TtColor want = (n == 8 && (k == 1 || k == 4)) ? red : (k % 2 ? blue : green);
      EXPECT_TRUE(is(x, y, want)) << "bamboo " << n << " stick " << k;
    }
  }
  // Dots: two is one column, three two columns (the third under the left one), five three columns.
  struct Dot {
    u32 n;
    f32 dx, dy;  // in units of 0.12 W and 0.105 H
    bool present;
  };
  const Dot dots[] = {{2, 0, -1, true},  {2, 0, 1, true},  {2, -2, -1, false}, {3, -1, -1, true}, {3, 1, -1, true},
                      {3, -1, 1, true},  {3, 1, 1, false}, {5, -2, -1, true},  {5, 0, -1, true},  {5, 2, -1, true},
                      {5, -2, 1, true},  {5, 0, 1, true},  {5, 2, 1, false}};
  for (const Dot& d : dots) {
    TtPoint2 o = centre(17 + d.n);
    // An offset of -2 is 0.24 W, or 26.88 pixels, to the left. The entries marked absent make sure
    // that a wrong column count or a centred last row is noticed.
    f32 x = o.x + d.dx * 0.12f * W, y = o.y + d.dy * 0.105f * H;
    EXPECT_EQ(!is(x, y, ivory), d.present) << "dots " << d.n << " at " << d.dx << "," << d.dy;
  }
  // A picture of the 42 tiles for a person to look at.
  std::string raw = tt_temp_path("tt_mahjong");
  tt_write_file(raw, c.bytes.data(), c.bytes.size());
  // 784 x 912 is 7 tiles of 112 by 6 of 152. The PNG stays in /tmp; only the raw pixels are
  // deleted.
  EXPECT_EQ(tt_run_reference("png", raw, "/tmp/pellimore_tt_mahjong.png 784 912"), "written\n");
  unlink(raw.c_str());
  // Each wind letter is drawn, and the four differ.
  std::vector<std::vector<u8>> winds;
  for (u32 t = 27; t <= 30; ++t) {
    TtPoint2 o = centre(t);
    std::vector<u8> block;
    u32 dark = 0;
    for (i32 y = (i32)o.y - 14; y < (i32)o.y + 14; ++y)
      for (i32 x = (i32)o.x - 12; x < (i32)o.x + 12; ++x) {
        dark += c.px(x, y)[0] < 80;
        block.insert(block.end(), c.px(x, y), c.px(x, y) + 4);
      }
    EXPECT_GT(dark, 40u) << "wind " << t;
    // Each block is compared with all earlier ones, so every pair of winds is covered.
    for (auto& other : winds) EXPECT_NE(other, block);
    winds.push_back(block);
  }
}

TEST(TtBackgammon, HingeShape) {
  TestCanvas c(1000, 200, 0);
  tt_backgammon_hinge_paint(&c.c, 100);
  // The probes sit on both sides of x 500: light at 499 (code 239), dark at 501 (code 99). The
  // canvas starts at 0, so the last probe shows that the hinge does not reach x 480.
  EXPECT_EQ(c.px(499, 100)[0], code(0.94f));
  EXPECT_EQ(c.px(501, 100)[0], code(0.39f));
  EXPECT_EQ(c.px(490, 87)[0], code(0.39f));
  EXPECT_EQ(c.px(487, 100)[0], code(0.77f));
  EXPECT_EQ(c.px(480, 100)[0], 0);
}

TEST(TtAtlas, RegionsMipsGoldenValuesAndPicture) {
  std::vector<u8> atlas(TT_ATLAS_BYTES);
  tt_piece_atlas_paint(atlas.data(), nullptr);
  TtCanvas c = {atlas.data(), 2048, 1024};
  // Reads level 0 only, which is at the start of the buffer; the smaller levels follow it.
  auto px = [&](i32 x, i32 y) { return &atlas[((size_t)y * 2048 + x) * 4]; };
  // d6 tiles: 173 at the border, 255 at the centre of the two.
  EXPECT_EQ(px(1664 + 128, 64)[0], 173);
  EXPECT_EQ(px(1664 + 128 + 64, 64)[0], 255);
  // Deck side: 60 lines, the last on row 897.
  u32 lines = 0, last = 0;
  // Column 300 crosses the deck side. Sixty lines three rows apart from row 720 end at 720 + 59 *
  // 3 = 897.
  for (i32 y = 720; y < 900; ++y)
    if (px(300, y)[0] == code(0.72f)) {
      lines++;
      last = (u32)y;
    }
  EXPECT_EQ(lines, 60u);
  EXPECT_EQ(last, 897u);
  // Bars under 6 and 9 only.
  for (u32 n = 1; n <= 20; ++n) {
    // Number tiles are 96 pixels square, four to a row from (1664, 256); tile 6 starts at (1760,
    // 352). The bar tells 6 from 9, which look alike when turned round.
    i32 x0 = 1664 + 96 * (i32)((n - 1) % 4), y0 = 256 + 96 * (i32)((n - 1) / 4);
    EXPECT_EQ(px(x0 + 48, y0 + 74)[0] < 100, n == 6 || n == 9) << "tile " << n;
  }
  // White outside the regions.
  const i32 white[4][4] = {{0, 900, 1664, 1024}, {1664, 736, 2048, 1024}, {768, 848, 1664, 900}, {1536, 720, 1664, 848}};
  // Rectangles are left, top, right, bottom, with right and bottom excluded. The AND of the four
  // channels is 255 only if all four are, so the XOR gives 0 only for opaque white.
  for (const auto& r : white)
    for (i32 y = r[1]; y < r[3]; ++y)
      for (i32 x = r[0]; x < r[2]; ++x) ASSERT_EQ(0u, (u32)(px(x, y)[0] & px(x, y)[1] & px(x, y)[2] & px(x, y)[3]) ^ 255u)
          << x << "," << y;
  (void)c;
  // Levels 1-5 against numpy.
  std::string file = tt_temp_path("tt_atlas"), png = "/tmp/pellimore_tt_piece_atlas.png";
  tt_write_file(file, atlas.data(), atlas.size());
  // The size is six levels of 4-byte pixels: 8388608 + 2097152 + 524288 + 131072 + 32768 + 8192 =
  // 11182080.
  EXPECT_EQ(tt_run_reference("mips", file), "size 11182080 mismatches 0\n");
  if (getenv("QX_TT_ATLAS_PNG")) png = getenv("QX_TT_ATLAS_PNG");
  EXPECT_EQ(tt_run_reference("png", file, png), "written\n");
  unlink(file.c_str());
  // Golden values without and with the test portraits.
  EXPECT_EQ(sha_hex(atlas.data(), atlas.size()), "adf58dfe7a4adcf811aaea7901a1b344039ef4a1579f492c2c09b382a4a13b1a");
  std::vector<u8> img = test_portraits();
  // Paints over the first result without clearing it, so the second hash also relies on the
  // painter not letting old pixels show through.
  tt_piece_atlas_paint(atlas.data(), img.data());
  EXPECT_EQ(sha_hex(atlas.data(), atlas.size()), "a37b071d9d451b6d421de714c4947031b30fd3ef7320be2216878257b5226ab7");
}

}  // namespace
