// Playing-card art (atlas faces, backs, full-size faces, court figures), mahjong tile faces and
// the backgammon hinge, all painted with the software canvas.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

const char* const kRankLabels[13] = {"A", "2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K"};

const TtColor kSmallRed = {0.78f, 0.09f, 0.12f, 1.0f};
const TtColor kSmallBlack = {0.08f, 0.08f, 0.11f, 1.0f};
const TtColor kFullRed = {0.78f, 0.12f, 0.14f, 1.0f};
const TtColor kFullBlack = {0.11f, 0.12f, 0.15f, 1.0f};
const TtColor kGold = {0.72f, 0.44f, 0.10f, 1.0f};
const TtColor kFrameColors[3] = {{0.82f, 0.88f, 0.97f, 1.0f}, {0.98f, 0.86f, 0.87f, 1.0f}, {0.98f, 0.90f, 0.64f, 1.0f}};

inline bool red_suit(u32 suit) { return suit == TT_SUIT_HEART || suit == TT_SUIT_DIAMOND; }

}  // namespace

// Row rank - 1 serves ranks 1 to 9, the cards 2 to 10. Entries are fractions of the pip area, and
// a negative x ends a row; the last row needs all 11 slots, ten pips and the end mark.
const f32 kTtCardPips[9][11][2] = {
    {{0.5f, 0}, {0.5f, 1}, {-1, 0}},
    {{0.5f, 0}, {0.5f, 0.5f}, {0.5f, 1}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0.5f}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 0.5f}, {1, 0.5f}, {0, 1}, {1, 1}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 0.5f}, {1, 0.5f}, {0, 1}, {1, 1}, {0.5f, 0.25f}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 0.5f}, {1, 0.5f}, {0, 1}, {1, 1}, {0.5f, 0.25f}, {0.5f, 0.75f}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 0.333f}, {1, 0.333f}, {0, 0.667f}, {1, 0.667f}, {0, 1}, {1, 1}, {0.5f, 0.5f}, {-1, 0}},
    {{0, 0}, {1, 0}, {0, 0.333f}, {1, 0.333f}, {0, 0.667f}, {1, 0.667f}, {0, 1}, {1, 1}, {0.5f, 0.17f}, {0.5f, 0.83f}, {-1, 0}},
};

// Classifies a point of the drawn figure that stands in for a portrait: 0 is outside, 1 takes the
// suit colour and 2 takes gold. The first matching test wins, so the order decides which part lies
// on top.
u32 tt_court_silhouette(u32 rank, f32 u, f32 v) {
  if (rank == 10) {
    // e and f are the point's coordinates along and across an axis tilted towards the upper right;
    // the shape below is built from bands of e limited by |f|.
    f32 e = 0.82f * v - 0.57f * u, f = 0.82f * u + 0.57f * v, g = fabsf(f);
    f32 lim = 0.708f + 0.492f * v - 0.342f * u;
    if (e < 0.28f && g < (lim < 0.2f ? lim : 0.2f)) return f > 0.05f ? 2u : 1u;
    if (e >= 0.22f && e < 0.4f && g < 0.56f) return 1;
    if (e >= 0.36f && e < 0.86f && g < 0.12f) return 1;
    return (e - 0.91f) * (e - 0.91f) + f * f < 0.045f ? 2u : 0u;
  }
  if (rank == 11) {
    f32 r = sqrtf(u * u + v * v);
    if (r < 0.24f) return 2;
    // A five-petalled outline whose radius swings between 0.58 and 0.98. The added quarter turn
    // points one petal straight up.
    return 0.78f + 0.2f * cosf(5.0f * (atan2f(v, u) + 1.5707964f)) > r ? 1u : 0u;
  }
  f32 a = fabsf(u);
  // The top edge is a zigzag: it peaks at v -0.98 in the middle, dips to about 0.03 at a 0.43 and
  // rises again towards the sides.
  f32 edge = a < 0.43f ? 2.35f * a - 0.98f : 0.03f - 1.45f * (a - 0.43f);
  if (v < edge || v > 0.76f || a > 0.84f - 0.24f * v) return 0;
  if ((v > 0.4f && v < 0.55f) || fabsf(v - 0.12f) + a < 0.19f) return 2;
  return 1;
}

void tt_court_portrait_blit(TtCanvas* c, const u8* img, u32 rank, i32 x, i32 y, u32 step) {
  if (!img || rank < 10 || rank > 12 || (step != 1 && step != 2)) return;
  // The three portraits lie side by side, 120 px apart, so rank 12 starts at column 240.
  u32 base = (rank - 10) * 120;
  for (u32 d = 0; d < TT_COURT_IMAGE_HEIGHT; d += step)
    for (u32 col = 0; col < 120; col += step) {
      // Colours are summed with alpha as their weight, so transparent texels do not tint the
      // average.
      u32 sa = 0, sr = 0, sg = 0, sb = 0;
      for (u32 dy = 0; dy < step; ++dy)
        for (u32 dx = 0; dx < step; ++dx) {
          u32 row = d + dy, cc = col + dx;
          // Texels beyond the portrait are skipped while the divisor below stays step * step, so
          // they count as transparent.
          if (row >= TT_COURT_IMAGE_HEIGHT || cc >= 120) continue;
          const u8* p = img + ((u64)row * TT_COURT_IMAGE_WIDTH + base + cc) * 4;
          sa += p[3];
          sr += p[3] * (u32)p[0];
          sg += p[3] * (u32)p[1];
          sb += p[3] * (u32)p[2];
        }
      if (sa == 0) continue;
      f32 A = (f32)sa;
      TtColor k = {(f32)sr / (255.0f * A), (f32)sg / (255.0f * A), (f32)sb / (255.0f * A), 1.0f};
      // Coverage is the mean alpha of the block: two opaque and two clear texels give 510 / 1020 =
      // 0.5.
      tt_canvas_blend_pixel(c, x + (i32)(col / step), y + (i32)(d / step), k, A / ((f32)(step * step) * 255.0f));
    }
}

void tt_court_figure_paint(TtCanvas* c, TtRect r, u32 rank, u32 suit, TtColor k, const u8* portraits) {
  // Measures in this function are for a frame 68 px wide and scale with s: the atlas cell passes a
  // width of 68, giving s 1, and the full-size face passes 136, giving s 2.
  f32 W = r.x1 - r.x0, s = W / 68.0f, cx = (r.x0 + r.x1) * 0.5f;
  u32 ri = rank >= 10 && rank <= 12 ? rank - 10 : 2;
  tt_canvas_round_rect(c, r, 6.0f * s, 0.0f, kFrameColors[ri]);
  tt_canvas_round_rect(c, r, 6.0f * s, 2.0f * s, k);
  const char* letter = rank == 10 ? "J" : (rank == 11 ? "Q" : "K");
  if (portraits) {
    // At s 2 the portrait is copied at its own 120 px width; at s 1 it is halved to 60 px. The
    // offset of 60 / step keeps it centred in both cases.
    u32 step = s > 1.5f ? 1u : 2u;
    tt_court_portrait_blit(c, portraits, rank, (i32)(cx - 60.0f / (f32)step), (i32)(r.y0 + 5.0f * s), step);
    tt_canvas_stroke_text(c, letter, cx - 20.0f * s, r.y0 + 82.0f * s, 30.0f * s, 3.8f * s, 0, k);
    tt_canvas_draw_suit(c, suit, cx + 15.0f * s, r.y0 + 98.0f * s, 8.5f * s, 0, k);
    return;
  }
  // Without portraits the silhouette is drawn around (cx, t). The pixel bounds reach 26.4 s from
  // there, or 1.2 silhouette units, which leaves room around the figures.
  f32 t = r.y0 + 29.0f * s, unit = 22.0f * s;
  i32 ya = (i32)(r.y0 + 2.6f * s), yb = (i32)(r.y0 + 55.4f * s);
  i32 xa = (i32)(cx - 26.4f * s), xb = (i32)(cx + 26.4f * s);
  for (i32 y = ya; y <= yb; ++y)
    for (i32 x = xa; x <= xb; ++x) {
      u32 ns = 0, ng = 0;
      // Four samples per pixel set both the colour and the coverage: one in the suit colour, two
      // in gold and one outside mix two thirds of the way to gold at coverage 0.75.
      for (u32 q = 0; q < 4; ++q) {
        f32 sx = (f32)x + 0.25f + 0.5f * (f32)(q % 2), sy = (f32)y + 0.25f + 0.5f * (f32)(q / 2);
        u32 cls = tt_court_silhouette(rank, (sx - cx) / unit, (sy - t) / unit);
        ns += cls == 1;
        ng += cls == 2;
      }
      if (ns + ng == 0) continue;
      f32 m = (f32)ng / (f32)(ns + ng);
      TtColor col = {k.r + (kGold.r - k.r) * m, k.g + (kGold.g - k.g) * m, k.b + (kGold.b - k.b) * m,
                     k.a + (kGold.a - k.a) * m};
      tt_canvas_blend_pixel(c, x, y, col, (f32)(ns + ng) * 0.25f);
    }
  tt_canvas_stroke_text(c, letter, cx - 11.8f * s, r.y0 + 56.0f * s, 38.0f * s, 4.6f * s, 0, k);
  tt_canvas_draw_suit(c, suit, cx, r.y0 + 106.0f * s, 10.0f * s, 0, k);
}

void tt_card_cell_paint(TtCanvas* c, u32 card, const u8* portraits) {
  card %= 52;
  // Cards run suit by suit, 13 ranks each, and the atlas has one row per suit: card 30 is suit 2,
  // rank 4, with its cell at (512, 360).
  u32 suit = card / 13, rank = card % 13;
  f32 x0 = (f32)(rank * 128), y0 = (f32)(suit * 180);
  TtColor k = red_suit(suit) ? kSmallRed : kSmallBlack;
  tt_canvas_fill_rect(c, TtRect{x0, y0, x0 + 128, y0 + 180}, TtColor{0.86f, 0.84f, 0.78f, 1});
  TtRect inner = {x0 + 1.5f, y0 + 1.5f, x0 + 126.5f, y0 + 178.5f};
  // The fill goes down before the outline, which would otherwise lose its inner half.
  tt_canvas_round_rect(c, inner, 9, 0, TtColor{0.985f, 0.975f, 0.94f, 1});
  tt_canvas_round_rect(c, inner, 9, 1.2f, TtColor{0.68f, 0.65f, 0.58f, 1});
  // Half the label width at height 21. Rank 9 is the two-character "10", 29.4 px wide; the others
  // are 13.02 px.
  f32 h = rank == 9 ? 14.7f : 6.51f;
  tt_canvas_stroke_text(c, kRankLabels[rank], x0 + 16 - h, y0 + 9, 21, 2.6f, 0, k);
  tt_canvas_stroke_text(c, kRankLabels[rank], x0 + 112 - h, y0 + 150, 21, 2.6f, 1, k);
  tt_canvas_draw_suit(c, suit, x0 + 16, y0 + 44, 8.5f, 0, k);
  tt_canvas_draw_suit(c, suit, x0 + 112, y0 + 136, 8.5f, 1, k);
  if (rank == 0) {
    tt_canvas_draw_suit(c, suit, x0 + 64, y0 + 90, suit == TT_SUIT_SPADE ? 34.0f : 28.0f, 0, k);
  } else if (rank <= 9) {
    const f32(*pips)[2] = kTtCardPips[rank - 1];
    // Pips spread over a 48 x 112 area, and those below the middle are turned over, as on a
    // printed card; pips at exactly 0.5 stay upright.
    for (u32 p = 0; p < 11 && pips[p][0] >= 0.0f; ++p)
      tt_canvas_draw_suit(c, suit, x0 + 40 + 48 * pips[p][0], y0 + 34 + 112 * pips[p][1], 11, pips[p][1] > 0.55f, k);
  } else {
    tt_court_figure_paint(c, TtRect{x0 + 30, y0 + 30, x0 + 98, y0 + 150}, rank, suit, k, portraits);
  }
}

void tt_card_back_paint(TtCanvas* c, u32 design) {
  design &= 3;
  struct Back {
    TtColor base, pattern, frame;
    f32 outer_width;
    f32 inner_inset, inner_radius;  // 0: no inner outline
    f32 medal_frame, medal_base;
    u32 emblem;
  };
  static const Back kBacks[4] = {
      {{0.11f, 0.17f, 0.40f, 1}, {0.24f, 0.36f, 0.70f, 1}, {0.88f, 0.72f, 0.34f, 1}, 2.0f, 0, 0, 24, 21, TT_SUIT_DIAMOND},
      {{0.48f, 0.08f, 0.12f, 1}, {0.68f, 0.18f, 0.22f, 1}, {0.92f, 0.76f, 0.36f, 1}, 2.2f, 17, 3, 26, 22, TT_SUIT_HEART},
      {{0.08f, 0.34f, 0.22f, 1}, {0.16f, 0.50f, 0.32f, 1}, {0.94f, 0.91f, 0.80f, 1}, 2.2f, 0, 0, 24, 20.5f, TT_SUIT_CLUB},
      {{0.11f, 0.12f, 0.16f, 1}, {0.32f, 0.28f, 0.18f, 1}, {0.94f, 0.78f, 0.34f, 1}, 2.2f, 18, 2, 24, 21, TT_SUIT_SPADE},
  };
  const Back& b = kBacks[design];
  // Design 0 sits at x 0 and designs 1 to 3 at 384, 512 and 640. The columns from 128 to 383
  // belong to the card edge and deck side strips of tt_piece_atlas_paint.
  f32 x0 = design == 0 ? 0.0f : (f32)(256 + 128 * design), x1 = x0 + 128, cx = x0 + 64;
  tt_canvas_fill_rect(c, TtRect{x0, 720, x1, 900}, TtColor{0.86f, 0.84f, 0.78f, 1});
  tt_canvas_round_rect(c, TtRect{x0 + 1.5f, 721.5f, x1 - 1.5f, 898.5f}, 9, 0, TtColor{0.97f, 0.96f, 0.92f, 1});
  tt_canvas_round_rect(c, TtRect{x0 + 7, 727, x1 - 7, 893}, 6, 0, b.base);
  for (i32 y = 731; y <= 888; ++y)
    for (i32 x = (i32)x0 + 11; x <= (i32)x1 - 12; ++x) {
      // The formulas below let cov leave the 0 to 1 range and rely on tt_canvas_blend_pixel to
      // clamp it.
      f32 fx = (f32)x, fy = (f32)y, cov;
      if (design == 0) {
        f32 s = (fx + fy) / 14.0f, t = (fx - fy) / 14.0f;
        f32 ds = fabsf(s - roundf(s)), dt = fabsf(t - roundf(t));
        // s and t step by 1 across each family of diagonals, and 9.8994 is 14 / sqrt(2), which
        // turns the distance to the nearest line into pixels. Lines are therefore about 9.9 px
        // apart.
        cov = 1.1f - 9.8994f * (ds < dt ? ds : dt);
      } else if (design == 1) {
        f32 dx = fx - cx, dy = fy - 810.0f;
        f32 r = sqrtf(dx * dx + dy * dy) / 12.0f;
        // Rings lie 12 px apart: r 1.05 is 0.6 px from a ring and gives coverage 0.6.
        cov = 1.2f - 12.0f * fabsf(r - roundf(r));
      } else if (design == 2) {
        // Taking |fx - cx| mirrors the slanted lines about the centre, so they meet there as
        // chevrons repeating every 14 px down the card.
        f32 m = (fabsf(fx - cx) + fy) / 14.0f;
        cov = 1.5f - 14.0f * fabsf(m - roundf(m));
      } else {
        // The factor is 10 / pi, so a full turn spans 20 units and gives 20 rays. The wrap from
        // -10 to 10 falls on a ray, so no seam shows.
        f32 a = atan2f(fy - 810.0f, fx - cx) * 3.183099f;
        cov = 0.3f - fabsf(a - roundf(a));
      }
      tt_canvas_blend_pixel(c, x, y, b.pattern, cov);
    }
  tt_canvas_round_rect(c, TtRect{x0 + 11, 731, x1 - 11, 889}, 4, b.outer_width, b.frame);
  if (b.inner_inset > 0.0f)
    tt_canvas_round_rect(c, TtRect{x0 + b.inner_inset, 720 + b.inner_inset, x1 - b.inner_inset, 900 - b.inner_inset},
                         b.inner_radius, 1.2f, b.frame);
  // The smaller base disc covers the middle of the frame disc and leaves a ring, 3 px wide for
  // design 0, before the emblem goes on top.
  tt_canvas_fill_disc(c, cx, 810, b.medal_frame, b.frame);
  tt_canvas_fill_disc(c, cx, 810, b.medal_base, b.base);
  tt_canvas_draw_suit(c, b.emblem, cx, 810, 13, 0, b.frame);
}

// Draws at fixed coordinates from the canvas origin, so the canvas should be 256 x 360; a smaller
// one clips the picture.
void tt_card_face_paint_full(TtCanvas* c, u32 card, const u8* portraits) {
  card %= 52;
  u32 suit = card / 13, rank = card % 13;
  TtColor k = red_suit(suit) ? kFullRed : kFullBlack;
  tt_canvas_fill_rect(c, TtRect{0, 0, 256, 360}, TtColor{0.98f, 0.97f, 0.94f, 1});
  tt_canvas_round_rect(c, TtRect{8, 8, 248, 352}, 16, 3, TtColor{0.80f, 0.78f, 0.72f, 1});
  tt_canvas_stroke_text_centered(c, kRankLabels[rank], 38, 44, 34, 4.5f, 0, k);
  // The corner label is rotated by pi about its centre, and that centre mirrors the first label's
  // through the middle of the card: 256 - 38 = 218 and 360 - 44 = 316.
  tt_canvas_stroke_text_centered(c, kRankLabels[rank], 218, 316, 34, 4.5f, 3.1415927f, k);
  tt_canvas_draw_suit(c, suit, 38, 82, 14, 0, k);
  tt_canvas_draw_suit(c, suit, 218, 278, 14, 1, k);
  if (rank == 0) {
    tt_canvas_draw_suit(c, suit, 128, 180, 44, 0, k);
  } else if (rank <= 9) {
    const f32(*pips)[2] = kTtCardPips[rank - 1];
    for (u32 p = 0; p < 11 && pips[p][0] >= 0.0f; ++p)
      tt_canvas_draw_suit(c, suit, 84 + 88 * pips[p][0], 84 + 192 * pips[p][1], 18, pips[p][1] > 0.6f, k);
  } else {
    tt_court_figure_paint(c, TtRect{60, 60, 196, 300}, rank, suit, k, portraits);
  }
}

// Paints a full-size (256 x 360) card picture with `paint` and makes its sRGB texture.
static GpuTexture tt__card_texture(void (*paint)(TtCanvas*, u32, const u8*), u32 card, const u8* court_portraits) {
  TtScratch s;
  Arena* a = tt_scratch_begin(&s, 368640);
  // 368640 is 256 * 360 * 4, the bytes of one RGBA picture. The pixels live in the scratch arena,
  // so the texture is made before tt_scratch_end.
  TtCanvas canvas = {(u8*)arena_alloc(a, 368640, 16, 1), 256, 360};
  paint(&canvas, card, court_portraits);
  GpuTextureDesc d = {};
  d.data = canvas.pixels;
  d.data_size = 368640;
  d.data_type = 1;
  d.width = 256;
  d.height = 360;
  d.srgb = 1;
  GpuTexture texture = gpu_make_texture(&d);
  tt_scratch_end(&s);
  return texture;
}

GpuTexture tt_card_faces_paint(TtCardFaces* faces, u32 card) {
  card %= 52;
  // A handle whose upper 32 bits are zero counts as not made yet. The face is painted on first
  // request and kept in `faces`; a result that still has them zero is tried again on the next
  // call.
  if (!(faces->card_faces[card] >> 32))
    faces->card_faces[card] = tt__card_texture(tt_card_face_paint_full, card, faces->court_portraits);
  return faces->card_faces[card];
}

GpuTexture tt_card_back_texture(TtCardFaces* faces) {
  if (!(faces->card_back >> 32))
    faces->card_back = tt__card_texture([](TtCanvas* c, u32, const u8*) { tt_card_back_paint(c, 0); }, 0, nullptr);
  return faces->card_back;
}

// ---------------------------------------------------------------------------------------------
// Mahjong tiles and the backgammon hinge

namespace {

const TtColor kIvory = {0.96f, 0.94f, 0.87f, 1};
const TtColor kGreen = {0.11f, 0.44f, 0.27f, 1};
const TtColor kRed = {0.76f, 0.14f, 0.14f, 1};
const TtColor kBlue = {0.13f, 0.25f, 0.56f, 1};
const TtColor kMjGold = {0.82f, 0.62f, 0.18f, 1};

// Formats into the allocator and copies into a NUL-terminated local buffer.
template <typename... A>
void label(char* out, u32 cap, Allocator* allocator, const char* pattern, const A&... args) {
  String s = string_formatf(allocator, pattern, args...);
  // Text longer than cap - 1 bytes is cut to leave room for the terminator, so cap must be at
  // least 1.
  u32 n = s.len < cap - 1 ? s.len : cap - 1;
  if (s.value) memcpy(out, s.value, n);
  out[n] = 0;
}

}  // namespace

void tt_mahjong_tile_paint(TtCanvas* c, TtRect r, u32 tile, Allocator* allocator) {
  f32 x0 = r.x0, y0 = r.y0, x1 = r.x1, y1 = r.y1;
  f32 W = x1 - x0, H = y1 - y0, cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f;
  char text[16];
  // The base and border are painted for any tile number; a number above 41 matches no branch below
  // and stays blank inside.
  tt_canvas_fill_rect(c, r, kIvory);
  tt_canvas_round_rect(c, TtRect{x0 + 4, y0 + 4, x1 - 4, y1 - 4}, 8, 3, kGreen);
  if (tile <= 8) {
    label(text, sizeof(text), allocator, "%", tile + 1);
    tt_canvas_stroke_text_centered(c, text, cx, y0 + 0.31f * H, 22, 3, 0, kRed);
    tt_canvas_round_rect(c, TtRect{x0 + 18, cy + 0.04f * H, x1 - 18, y1 - 18}, 6, 0, kBlue);
    tt_canvas_round_rect(c, TtRect{x0 + 21, cy + 0.04f * H + 3, x1 - 21, y1 - 21}, 4, 2, kMjGold);
    tt_canvas_draw_label(c, "WAN", cx, cy + 0.24f * H, 1.6f, kIvory);
  } else if (tile <= 17) {
    u32 n = tile - 8;
    if (n == 1) {
      tt_canvas_fill_disc(c, cx, cy, 0.26f * W, kGreen);
      tt_canvas_fill_disc(c, cx, cy, 0.15f * W, kMjGold);
      tt_canvas_fill_disc(c, cx + 0.08f * W, cy - 0.1f * H, 0.09f * W, kRed);
    } else {
      // Rows are rounded up, so 7 gives 3 columns and 3 rows with a single bar in the last. A
      // short last row fills from the left.
      u32 cols = n < 4 ? n : 3, rows = (n + cols - 1) / cols;
      for (u32 k = 0; k < n; ++k) {
        // Starting half the grid's width left of the centre keeps the columns centred: three
        // columns lie at -0.22 W, 0 and 0.22 W.
        f32 x = cx - (f32)(cols - 1) * 0.11f * W + (f32)(k % cols) * 0.22f * W;
        f32 y = cy - (f32)(rows - 1) * 0.11f * H + (f32)(k / cols) * 0.22f * H;
        TtColor col = (k % 2 == 0) ? kGreen : kBlue;
        if (n == 8 && (k == 1 || k == 4)) col = kRed;
        tt_canvas_round_rect(c, TtRect{x - 4, y - 0.08f * H, x + 4, y + 0.08f * H}, 3, 0, col);
        tt_canvas_fill_rect(c, TtRect{x - 5, y - 1.5f, x + 5, y + 1.5f}, kMjGold);
      }
    }
    label(text, sizeof(text), allocator, "%", n);
    tt_canvas_stroke_text_centered(c, text, x0 + 16, y0 + 18, 10, 1.8f, 0, kGreen);
  } else if (tile <= 26) {
    u32 n = tile - 17;
    if (n == 1) {
      tt_canvas_fill_disc(c, cx, cy, 0.3f * W, kGreen);
      tt_canvas_fill_disc(c, cx, cy, 0.22f * W, kMjGold);
      tt_canvas_fill_disc(c, cx, cy, 0.14f * W, kRed);
      tt_canvas_fill_disc(c, cx, cy, 0.05f * W, kIvory);
    } else {
      // Two discs stack in one column, three or four use two columns, and larger counts use three.
      u32 cols = n == 2 ? 1 : (n <= 4 ? 2 : 3), rows = (n + cols - 1) / cols;
      f32 r1 = n <= 4 ? 0.12f * W : 0.095f * W, r2 = n <= 4 ? 0.0624f * W : 0.0494f * W,
          r3 = n <= 4 ? 0.0288f * W : 0.0228f * W;
      for (u32 k = 0; k < n; ++k) {
        f32 x = cx - (f32)(cols - 1) * 0.12f * W + (f32)(k % cols) * 0.24f * W;
        f32 y = cy - (f32)(rows - 1) * 0.105f * H + (f32)(k / cols) * 0.21f * H;
        TtColor col = k % 3 == 0 ? kRed : (k % 3 == 1 ? kBlue : kGreen);
        // Three discs from large to small leave a coloured ring with a dot inside; the order
        // matters because each covers the middle of the one before.
        tt_canvas_fill_disc(c, x, y, r1, col);
        tt_canvas_fill_disc(c, x, y, r2, kIvory);
        tt_canvas_fill_disc(c, x, y, r3, col);
      }
    }
    label(text, sizeof(text), allocator, "%", n);
    tt_canvas_stroke_text_centered(c, text, x0 + 16, y0 + 18, 10, 1.8f, 0, kBlue);
  } else if (tile <= 30) {
    static const char* const kWinds[4] = {"E", "S", "W", "N"};
    tt_canvas_fill_disc(c, cx, cy, 0.28f * W, TtColor{0.90f, 0.88f, 0.80f, 1});
    // Tiles 27 to 30 index the four letters, which keeps tile - 27 within the table.
    tt_canvas_stroke_text_centered(c, kWinds[tile - 27], cx, cy, 24, 3.2f, 0, TtColor{0.11f, 0.13f, 0.18f, 1});
  } else if (tile == 31) {
    tt_canvas_round_rect(c, TtRect{cx - 22, cy - 30, cx + 22, cy + 30}, 6, 4, kRed);
    tt_canvas_fill_rect(c, TtRect{cx - 4, cy - 40, cx + 4, cy + 40}, kRed);
  } else if (tile == 32) {
    tt_canvas_round_rect(c, TtRect{cx - 24, cy - 32, cx + 24, cy + 32}, 8, 0, kGreen);
    tt_canvas_stroke_text_centered(c, "FA", cx, cy, 18, 2.8f, 0, kMjGold);
  } else if (tile == 33) {
    tt_canvas_round_rect(c, TtRect{cx - 26, cy - 36, cx + 26, cy + 36}, 6, 5, kBlue);
    tt_canvas_round_rect(c, TtRect{cx - 18, cy - 28, cx + 18, cy + 28}, 4, 2, kGreen);
  } else if (tile <= 41) {
    // Tiles 34 to 37 and 38 to 41 share this emblem; each group numbers its tiles 1 to 4.
    bool flower = tile <= 37;
    tt_canvas_fill_disc(c, cx, cy, 0.25f * W, kMjGold);
    tt_canvas_fill_disc(c, cx, cy, 0.16f * W, flower ? kGreen : kRed);
    label(text, sizeof(text), allocator, "%%", flower ? "F" : "S", flower ? tile - 33 : tile - 37);
    tt_canvas_stroke_text_centered(c, text, cx, cy, 14, 2.2f, 0, kIvory);
  }
}

// p is the vertical centre, while the columns are fixed around x 500. Layers go from back to
// front: the dark plate, a plate 2 px smaller that leaves a rim, the centre pin with its
// highlight, then the screws.
void tt_backgammon_hinge_paint(TtCanvas* c, f32 p) {
  const TtColor dark = {0.39f, 0.26f, 0.12f, 1};
  tt_canvas_round_rect(c, TtRect{482, p - 22, 518, p + 22}, 4, 0, dark);
  tt_canvas_round_rect(c, TtRect{484, p - 20, 516, p + 20}, 3, 0, TtColor{0.77f, 0.61f, 0.33f, 1});
  tt_canvas_fill_rect(c, TtRect{497, p - 21, 503, p + 21}, dark);
  tt_canvas_fill_rect(c, TtRect{498, p - 21, 500, p + 21}, TtColor{0.94f, 0.81f, 0.51f, 1});
  const f32 screws[4][2] = {{490, -13}, {510, -13}, {490, 13}, {510, 13}};
  for (const auto& s : screws) tt_canvas_fill_disc(c, s[0], p + s[1], 2.6f, dark);
}
