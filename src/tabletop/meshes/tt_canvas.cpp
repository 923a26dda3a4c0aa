// The software canvas: coverage blending, rectangles, discs, rounded rectangles, spikes, pips,
// suit symbols, the 5x7 label font, the vector stroke font and the scaled image copy.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Scratch

Arena* tt_scratch_begin(TtScratch* s, u64 size_hint) {
  *s = TtScratch{};
  // The thread's first temp arena is borrowed when there is one. Its position and last offset are
  // saved so that tt_scratch_end can rewind it, which means nested scratches on the same thread
  // must end in reverse order.
  ThreadContext* ctx = tctx_get();
  if (ctx && ctx->temp[0]) {
    s->arena = ctx->temp[0];
    s->position = s->arena->position;
    s->last_offset = s->arena->last_offset;
    return s->arena;
  }
  // Without a thread arena a private one is created with twice the hint plus 1 MiB, so a hint of
  // 368640 reserves 1785856 bytes. `owned` tells tt_scratch_end to destroy it instead of
  // rewinding.
  u64 reserve = size_hint * 2 + (1ull << 20);
  s->arena = ARENA_CREATE(reserve, 1ull << 20);
  s->owned = 1;
  return s->arena;
}

// After this call, memory taken from the arena since the matching begin must not be used. Clearing
// `arena` at the end turns a second call on the same scratch into a no-op.
void tt_scratch_end(TtScratch* s) {
  if (!s->arena) return;
  if (s->owned) {
    arena_destroy(s->arena);
  } else {
    s->arena->position = s->position;
    s->arena->last_offset = s->last_offset;
  }
  s->arena = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

// Truncation toward zero, kept inside the i32 range for any float.
inline i32 trunc_i(f32 v) {
  // The negated comparison also catches NaN, for which every ordered comparison is false; v != v
  // then picks it out and returns 0. Casting NaN or an out-of-range float to an integer is
  // undefined, so the cast below must not see them.
  if (!(v > -1.0e9f)) return v != v ? 0 : -1000000000;
  if (v > 1.0e9f) return 1000000000;
  return (i32)v;
}

inline f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline void mix(u8* p, TtColor c, f32 k) {
  p[3] = 255;
  const f32 cs[3] = {c.r, c.g, c.b};
  for (u32 i = 0; i < 3; ++i) {
    f32 o = (f32)p[i];
    f32 v = (cs[i] * 255.0f - o) * k + o;
    v = clampf(v, 0.0f, 255.0f);
    p[i] = (u8)(i32)v;
  }
}

// Inclusive row/column range clipped to the canvas; false when empty.
inline bool clip_range(i32 lo, i32 hi, i32 size, i32* out_lo, i32* out_hi) {
  // The bounds come in by value, so callers can name the same variables as outputs. Both ends are
  // inclusive, which is why the top limit is size - 1.
  if (lo < 0) lo = 0;
  if (hi > size - 1) hi = size - 1;
  *out_lo = lo;
  *out_hi = hi;
  return lo <= hi;
}

// The blend of one colour at a fixed weight k, for every old byte value: the interior of a filled
// shape (coverage 1 or more) mixes through it; the entries are the blend rule's own results.
// When every old value blends to the same result (an opaque colour), `solid` is set and a span
// is a plain fill with that one pixel.
struct MixTable {
  // Indexed by channel, then by the old byte value.
  u8 v[3][256];
  u32 solid;
  u8 pixel[4];
};

// Runs mix itself on all 256 old values, so a table lookup and a per-pixel blend agree to the last
// bit. Otherwise a seam could show where a shape's blended edge meets its table-filled interior.
void mix_table(MixTable* t, TtColor c, f32 k) {
  for (u32 o = 0; o < 256; ++o) {
    u8 p[4] = {(u8)o, (u8)o, (u8)o, 0};
    mix(p, c, k);
    t->v[0][o] = p[0];
    t->v[1][o] = p[1];
    t->v[2][o] = p[2];
  }
  t->solid = 1;
  for (u32 i = 0; i < 3; ++i)
    for (u32 o = 1; o < 256; ++o) t->solid &= t->v[i][o] == t->v[i][0] ? 1u : 0u;
  t->pixel[0] = t->v[0][0];
  t->pixel[1] = t->v[1][0];
  t->pixel[2] = t->v[2][0];
  t->pixel[3] = 255;
}

// Both ends are inclusive and must already be clipped, as nothing is checked here. A solid span
// from 0 to 5 is written as one block of four pixels and two single ones.
inline void mix_span(u8* row, i32 lo, i32 hi, const MixTable* t) {
  if (t->solid) {
    u8 quad[16];
    for (u32 i = 0; i < 16; ++i) quad[i] = t->pixel[i & 3];
    i32 x = lo;
    for (; x + 3 <= hi; x += 4) memcpy(row + (u64)x * 4, quad, 16);
    for (; x <= hi; ++x) memcpy(row + (u64)x * 4, quad, 4);
    return;
  }
  for (i32 x = lo; x <= hi; ++x) {
    u8* p = row + (u64)x * 4;
    p[0] = t->v[0][p[0]];
    p[1] = t->v[1][p[1]];
    p[2] = t->v[2][p[2]];
    p[3] = 255;
  }
}

}  // namespace

// Coverage may be any float: zero, negative and NaN draw nothing, and values above 1 count as 1.
// The shape painters rely on this and pass raw edge distances without clamping them.
void tt_canvas_blend_pixel(TtCanvas* c, i32 x, i32 y, TtColor color, f32 coverage) {
  if (x < 0 || y < 0 || x >= c->width || y >= c->height || !(coverage > 0.0f)) return;
  f32 k = (coverage < 1.0f ? coverage : 1.0f) * color.a;
  mix(c->pixels + ((u64)y * (u64)c->width + (u64)x) * 4, color, k);
}

void tt_canvas_fill_rect(TtCanvas* c, TtRect r, TtColor color) {
  // Edges are truncated and the far one is excluded, so x from 10.9 to 12.2 fills columns 10 and
  // 11. Rectangles that share an edge value therefore neither overlap nor leave a gap, and their
  // edges are not smoothed.
  i32 y0 = trunc_i(r.y0), y1 = trunc_i(r.y1) - 1, x0 = trunc_i(r.x0), x1 = trunc_i(r.x1) - 1;
  if (!clip_range(y0, y1, c->height, &y0, &y1) || !clip_range(x0, x1, c->width, &x0, &x1)) return;
  for (i32 y = y0; y <= y1; ++y) {
    u8* row = c->pixels + (u64)y * (u64)c->width * 4;
    for (i32 x = x0; x <= x1; ++x) mix(row + (u64)x * 4, color, color.a);
  }
}

// Along one row, a filled round shape's coverage grows towards its middle; the edge pixels are
// blended one by one from both ends inwards, and once both ends reach full coverage everything
// between them is full too and mixes through the table.
// Pixels left of `skip_lo` and right of `skip_hi` are known to have no coverage (a shape's bound
// along the row, taken with a pixel to spare) and are not visited.
template <typename Coverage>
static void fill_row(TtCanvas* c, i32 y, i32 x0, i32 x1, TtColor color, const MixTable* table, Coverage cov, f32 skip_lo = -1.0e9f,
                     f32 skip_hi = 1.0e9f) {
  i32 lo = x0, hi = x1;
  // The bounds shrink the walk but stay within x0 to x1, so the row remains clipped even when a
  // skip value lies outside the canvas.
  if (skip_lo > (f32)lo) lo = skip_lo < (f32)x1 ? trunc_i(skip_lo) : x1;
  if (skip_hi < (f32)hi) hi = skip_hi > (f32)lo ? trunc_i(skip_hi) : lo;
  // The left walk stops on the first full pixel without drawing it, and the right walk goes no
  // further than that pixel. No pixel is blended twice, which would show with a translucent
  // colour. Coverage must not dip between the two stops, since the span between them is filled
  // unseen.
  for (; lo <= hi; ++lo) {
    f32 k = cov(lo);
    if (k >= 1.0f) break;
    tt_canvas_blend_pixel(c, lo, y, color, k);
  }
  for (; hi >= lo; --hi) {
    f32 k = cov(hi);
    if (k >= 1.0f) break;
    tt_canvas_blend_pixel(c, hi, y, color, k);
  }
  if (lo <= hi) mix_span(c->pixels + (u64)y * (u64)c->width * 4, lo, hi, table);
}

// A round edge of radius r seen from a row at distance `off` (>= 0) from its centre: the half
// width X beyond which (|offset along the row| >= X + 1) the distance to the edge is over 1, so
// coverage is 0; negative when the whole row lies that far out. With the pixel to spare, float
// rounding cannot turn a skipped pixel into a covered one.
static f32 span_half(f32 r, f32 off) {
  off = fabsf(off);
  if (off > r + 1.5f) return -1.0f;
  // This is the half chord of a circle one pixel larger. With r 10, an offset of 0 gives 11, an
  // offset of 11.2 gives 0, and an offset of 12 was already rejected with -1.
  f32 e = (r + 1.0f) * (r + 1.0f) - off * off;
  return e > 0.0f ? sqrtf(e) : 0.0f;
}

void tt_canvas_fill_disc(TtCanvas* c, f32 cx, f32 cy, f32 radius, TtColor color) {
  i32 y0, y1, x0, x1;
  if (!clip_range(trunc_i(cy - radius - 2.0f), trunc_i(cy + radius + 2.0f), c->height, &y0, &y1)) return;
  if (!clip_range(trunc_i(cx - radius - 2.0f), trunc_i(cx + radius + 2.0f), c->width, &x0, &x1)) return;
  MixTable table;
  // The table serves the pixels at full coverage, where the blend weight is just the colour's
  // alpha.
  mix_table(&table, color, color.a);
  for (i32 y = y0; y <= y1; ++y) {
    f32 dy = (f32)y + 0.5f - cy;
    // Past |dx| >= X + 1 the distance is over 1 (coverage 0): those pixels are skipped.
    f32 span = span_half(radius, dy);
    if (span < 0.0f) continue;
    fill_row(
        c, y, x0, x1, color, &table,
        [&](i32 x) {
          f32 dx = (f32)x + 0.5f - cx;
          // d is the signed distance from the pixel centre to the circle, negative inside.
          // Coverage ramps over one pixel: d of -0.5 gives 1, 0 gives 0.5, and 0.2 gives 0.3.
          f32 d = sqrtf(dx * dx + dy * dy) - radius;
          // Pixels with d >= 0.5 are left alone (coverage 0 blends nothing).
          return d >= 0.5f ? 0.0f : clampf(0.5f - d, 0.0f, 1.0f);
        },
        floorf(cx - span - 1.5f), ceilf(cx + span + 0.5f));
  }
}

void tt_canvas_round_rect(TtCanvas* c, TtRect r, f32 radius, f32 stroke, TtColor color) {
  // An outline is centred on the edge and so reaches outside the rectangle; the visited area grows
  // by more than half the stroke to hold it.
  f32 m = stroke > 0.0f ? stroke + 1.0f : 1.0f;
  i32 y0, y1, x0, x1;
  if (!clip_range(trunc_i(r.y0 - m), trunc_i(r.y1 + m), c->height, &y0, &y1)) return;
  if (!clip_range(trunc_i(r.x0 - m), trunc_i(r.x1 + m), c->width, &x0, &x1)) return;
  f32 cx = (r.x0 + r.x1) * 0.5f, cy = (r.y0 + r.y1) * 0.5f;
  // Half extents of the core left after taking the corner radius off each side: a 100 px wide
  // rectangle with radius 10 has hx 40. The shape is the set of points within `radius` of that
  // core.
  f32 hx = (r.x1 - r.x0) * 0.5f - radius, hy = (r.y1 - r.y0) * 0.5f - radius;
  MixTable table;
  // Only the filled path reads the table, so an outline leaves it unset.
  if (stroke <= 0.0f) mix_table(&table, color, color.a);
  for (i32 y = y0; y <= y1; ++y) {
    f32 qy = fabsf((f32)y + 0.5f - cy) - hy;
    auto distance = [&](i32 x) {
      f32 qx = fabsf((f32)x + 0.5f - cx) - hx;
      f32 ox = qx > 0.0f ? qx : 0.0f, oy = qy > 0.0f ? qy : 0.0f;
      f32 in = qx > qy ? qx : qy;
      // Signed distance to the rounded edge. Outside the core the first term measures to its
      // nearest side or corner; inside, the larger of qx and qy supplies the negative depth. With
      // hx and hy 40 and radius 10, the centre gives -40 - 10 = -50.
      return sqrtf(ox * ox + oy * oy) + (in < 0.0f ? in : 0.0f) - radius;
    };
    if (stroke <= 0.0f) {
      // Rows beside the straight sides have qy at or below 0 and keep the full span; rows through
      // the corners narrow it. A negative radius switches the skipping off.
      f32 span = radius >= 0.0f ? span_half(radius, qy > 0.0f ? qy : 0.0f) : 1.0e9f;
      if (span < 0.0f) continue;
      fill_row(
          c, y, x0, x1, color, &table, [&](i32 x) { return 0.5f - distance(x); }, floorf(cx - hx - span - 1.5f),
          ceilf(cx + hx + span + 0.5f));
    } else {
      // The absolute distance turns the fill into a band around the edge. With stroke 3, coverage
      // is full up to 1 px from the edge, 0.5 at 1.5 px and 0 at 2 px.
      for (i32 x = x0; x <= x1; ++x) tt_canvas_blend_pixel(c, x, y, color, 0.5f - (fabsf(distance(x)) - stroke * 0.5f));
    }
  }
}

void tt_canvas_fill_spike(TtCanvas* c, f32 xl, f32 xr, f32 yb, f32 ya, TtColor color) {
  f32 ymin = yb < ya ? yb : ya, ymax = yb < ya ? ya : yb;
  // A spike less than 1 px tall is dropped, which also keeps the division by the height below away
  // from zero and drops NaN heights.
  if (!(ymax - ymin >= 1.0f)) return;
  f32 cx = (xl + xr) * 0.5f, hb = (xr - xl) * 0.5f;
  i32 j0, j1;
  if (!clip_range(trunc_i(ymin), trunc_i(ymax), c->height, &j0, &j1)) return;
  for (i32 j = j0; j <= j1; ++j) {
    // The half width grows linearly from the tip at ya to the base at yb, whichever of them is
    // higher on the canvas. For a height of 100 and hb of 10, a row 25 px from the tip has w 2.5.
    f32 w = fabsf((f32)j + 0.5f - ya) / (ymax - ymin) * hb;
    i32 i0, i1;
    if (!clip_range(trunc_i(cx - w - 1.0f), trunc_i(cx + w + 1.0f), c->width, &i0, &i1)) continue;
    for (i32 i = i0; i <= i1; ++i) tt_canvas_blend_pixel(c, i, j, color, (w + 0.5f) - fabsf((f32)i + 0.5f - cx));
  }
}

// Pip centres as fractions of the face, one row per value. A negative x ends a row; the slots
// after it are zero-filled and would pass for pips, so readers must stop at the first negative
// entry.
const f32 kTtPipTable[6][7][2] = {
    {{0.5f, 0.5f}, {-1, 0}},
    {{0.27f, 0.27f}, {0.73f, 0.73f}, {-1, 0}},
    {{0.27f, 0.27f}, {0.5f, 0.5f}, {0.73f, 0.73f}, {-1, 0}},
    {{0.27f, 0.27f}, {0.73f, 0.27f}, {0.27f, 0.73f}, {0.73f, 0.73f}, {-1, 0}},
    {{0.27f, 0.27f}, {0.73f, 0.27f}, {0.27f, 0.73f}, {0.73f, 0.73f}, {0.5f, 0.5f}, {-1, 0}},
    {{0.27f, 0.25f}, {0.73f, 0.25f}, {0.27f, 0.5f}, {0.73f, 0.5f}, {0.27f, 0.75f}, {0.73f, 0.75f}, {-1, 0}},
};

void tt_canvas_draw_pips(TtCanvas* c, TtRect r, u32 value) {
  if (value < 1 || value > 6) return;
  f32 w = r.x1 - r.x0, h = r.y1 - r.y0;
  // The pip size follows the shorter side, so pips stay round and in proportion on a face that is
  // not square.
  f32 radius = 0.095f * (w < h ? w : h);
  const TtColor pip = {0.08f, 0.09f, 0.12f, 1.0f};
  for (u32 k = 0; k < 7 && kTtPipTable[value - 1][k][0] >= 0.0f; ++k)
    tt_canvas_fill_disc(c, r.x0 + w * kTtPipTable[value - 1][k][0], r.y0 + h * kTtPipTable[value - 1][k][1], radius, pip);
}

namespace {

// Tests a point in symbol units, where the height runs from v -1 at the top to 1 at the bottom.
// Taking |u| mirrors the right half, so one disc or slope describes both sides.
bool suit_inside(u32 suit, f32 u, f32 v) {
  f32 a = fabsf(u);
  if (suit == TT_SUIT_DIAMOND) return fabsf(v) + 1.351351f * a <= 1.0f;
  // Two lobes of radius 0.52 centred at |u| 0.46, plus a wedge down to the tip at v 1. At v -0.32
  // the wedge is 0.98 wide on each side, the same as the lobes' outer reach, so the outline has no
  // step.
  if (suit == TT_SUIT_HEART)
    return (v + 0.32f) * (v + 0.32f) + (a - 0.46f) * (a - 0.46f) <= 0.2704f ||
           (v >= -0.32f && a <= 0.7424242f * (1.0f - v));
  // The spade and the club share this foot, which widens from 0.07 at v 0.25 to 0.385 at v 1.
  bool stem = v >= 0.25f && v <= 1.0f && a <= 0.42f * (v - 0.25f) + 0.07f;
  if (stem) return true;
  // The heart's construction turned over: lobes of radius 0.5 and a wedge from the tip at v -1
  // that reaches 0.95 at v 0.12, level with the lobes.
  if (suit == TT_SUIT_SPADE)
    return (v - 0.12f) * (v - 0.12f) + (a - 0.45f) * (a - 0.45f) <= 0.25f || (v <= 0.12f && a <= 0.8482143f * (v + 1.0f));
  // Three leaves of radius 0.37, and a disc of radius 0.22 that closes the gap between them.
  return (v + 0.5f) * (v + 0.5f) + u * u <= 0.1369f || (v - 0.08f) * (v - 0.08f) + (a - 0.47f) * (a - 0.47f) <= 0.1369f ||
         u * u + v * v <= 0.0484f;
}

}  // namespace

void tt_canvas_draw_suit(TtCanvas* c, u32 suit, f32 cx, f32 cy, f32 size, u32 upside_down, TtColor color) {
  i32 y0, y1, x0, x1;
  if (!clip_range(trunc_i(cy - size - 1.0f), trunc_i(cy + size + 1.0f), c->height, &y0, &y1)) return;
  if (!clip_range(trunc_i(cx - size - 1.0f), trunc_i(cx + size + 1.0f), c->width, &x0, &x1)) return;
  if (suit > TT_SUIT_CLUB) suit = TT_SUIT_CLUB;
  for (i32 j = y0; j <= y1; ++j)
    for (i32 i = x0; i <= x1; ++i) {
      u32 inside = 0;
      // The outline has no distance formula here, so a 4 x 4 grid of samples per pixel estimates
      // the coverage: 10 samples inside give 0.625. Turning the symbol over negates both u and v,
      // which is a half turn and not a mirror image.
      for (u32 k = 0; k < 16; ++k) {
        f32 sx = (f32)i + 0.125f + 0.25f * (f32)(k % 4), sy = (f32)j + 0.125f + 0.25f * (f32)(k / 4);
        f32 u = upside_down ? (cx - sx) / size : (sx - cx) / size;
        f32 v = upside_down ? (cy - sy) / size : (sy - cy) / size;
        inside += suit_inside(suit, u, v) ? 1u : 0u;
      }
      tt_canvas_blend_pixel(c, i, j, color, (f32)inside * 0.0625f);
    }
}

// ---------------------------------------------------------------------------------------------
// 5x7 label font

namespace {

// Rows follow label_glyph's numbering, so an entry added or moved here needs the same change
// there. Each byte is one row of dots, with bit 0x10 as the leftmost of five columns.
const u8 kLabelFont[37][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x12, 0x12, 0x0C},
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11},
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x06, 0x08, 0x10, 0x1F}, {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x0E, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E},
    {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00},
};

// Letters map to 0 to 25 regardless of case, digits to 26 to 35 and the hyphen to 36; other bytes
// return -1.
i32 label_glyph(u8 ch) {
  if (ch >= 'a' && ch <= 'z') ch = (u8)(ch - 'a' + 'A');
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= '0' && ch <= '9') return 26 + (ch - '0');
  if (ch == '-') return 36;
  return -1;
}

}  // namespace

void tt_canvas_draw_label(TtCanvas* c, const char* text, f32 cx, f32 cy, f32 s, TtColor color) {
  if (!text || !text[0] || !(s > 0.0f)) return;
  u32 n = (u32)strlen(text);
  // A character takes 6 dots of width, 5 for the glyph and 1 for the gap, and the last gap is left
  // out. Three characters at s 1.6 are 27.2 px wide, so the text starts 13.6 px left of cx.
  f32 left = cx - (6.0f * s * (f32)n - s) * 0.5f;
  f32 top = cy - 3.5f * s;
  for (u32 i = 0; i < n; ++i) {
    i32 g = label_glyph((u8)text[i]);
    // A character without a glyph, such as a space, still takes up its place because positions
    // come from i.
    if (g < 0) continue;
    for (u32 row = 0; row < 7; ++row)
      for (u32 col = 0; col < 5; ++col) {
        if (!(kLabelFont[g][row] & (0x10u >> col))) continue;
        f32 x0 = left + 6.0f * s * (f32)i + (f32)col * s, y0 = top + (f32)row * s;
        // tt_canvas_fill_rect truncates its edges; the added half pixel rounds the far ones to the
        // nearest pixel, so small dots do not vanish.
        tt_canvas_fill_rect(c, TtRect{x0, y0, x0 + s + 0.5f, y0 + s + 0.5f}, color);
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Stroke font

void tt_stroke_line(TtStrokeBuffer* b, f32 ua, f32 va, f32 ub, f32 vb) {
  // A full buffer drops further segments silently.
  if (b->count >= b->capacity) return;
  // The turn is made in unit cell coordinates, before scaling: (0.1, 0.97) becomes (0.9, 0.03).
  if (b->half_turn) {
    ua = 1.0f - ua;
    va = 1.0f - va;
    ub = 1.0f - ub;
    vb = 1.0f - vb;
  }
  b->starts[b->count] = TtPoint2{b->origin.x + ua * b->cell_size.x, b->origin.y + va * b->cell_size.y};
  b->ends[b->count] = TtPoint2{b->origin.x + ub * b->cell_size.x, b->origin.y + vb * b->cell_size.y};
  b->count++;
}

void tt_stroke_arc(TtStrokeBuffer* b, f32 cu, f32 cv, f32 ru, f32 rv, f32 a0, f32 a1) {
  // Angles are in degrees, with about 15 per segment and never fewer than 4 segments: a full
  // circle gets 24 and a sweep of 190 gets 12. An end angle below the start sweeps backwards, as
  // the first arc of 'S' does from 330 to 90.
  f32 steps = fabsf(a1 - a0) / 15.0f;
  u32 n = (u32)(steps > 4.0f ? steps : 4.0f);
  f32 pu = 0, pv = 0;
  for (u32 k = 0; k <= n; ++k) {
    f32 t = (a0 + (a1 - a0) * (f32)k / (f32)n) * 0.017453292f;
    f32 u = cu + ru * cosf(t), v = cv + rv * sinf(t);
    // The first point only sets the start of the first segment.
    if (k > 0) tt_stroke_line(b, pu, pv, u, v);
    pu = u;
    pv = v;
  }
}

namespace {

// One stroke: kind 'L' line (ua, va, ub, vb) or 'E' arc (cu, cv, ru, rv, a0, a1).
struct StrokeOp {
  char kind;
  f32 a[6];
};

struct GlyphStrokes {
  char ch;
  u8 count;
  StrokeOp ops[4];
};

// Coordinates are fractions of the character cell with v pointing down. An entry holds at most
// four strokes, and its count must match the strokes listed, since tt_stroke_glyph draws just that
// many.
const GlyphStrokes kStrokeFont[] = {
    {'0', 1, {{'E', {0.5f, 0.5f, 0.4f, 0.47f, 0, 360}}}},
    {'1', 2, {{'L', {0.28f, 0.2f, 0.56f, 0.03f}}, {'L', {0.56f, 0.03f, 0.56f, 0.97f}}}},
    {'2', 3, {{'E', {0.5f, 0.3f, 0.38f, 0.27f, 200, 390}}, {'L', {0.83f, 0.43f, 0.1f, 0.97f}}, {'L', {0.1f, 0.97f, 0.92f, 0.97f}}}},
    {'3', 2, {{'E', {0.5f, 0.27f, 0.35f, 0.24f, 200, 450}}, {'E', {0.5f, 0.74f, 0.4f, 0.24f, 270, 520}}}},
    {'4', 3, {{'L', {0.7f, 0.97f, 0.7f, 0.03f}}, {'L', {0.7f, 0.03f, 0.07f, 0.7f}}, {'L', {0.07f, 0.7f, 0.94f, 0.7f}}}},
    {'5', 3, {{'L', {0.86f, 0.03f, 0.22f, 0.03f}}, {'L', {0.22f, 0.03f, 0.17f, 0.46f}}, {'E', {0.5f, 0.68f, 0.38f, 0.29f, 215, 510}}}},
    {'6', 2, {{'E', {0.5f, 0.69f, 0.38f, 0.28f, 0, 360}}, {'E', {0.78f, 0.69f, 0.66f, 0.66f, 180, 255}}}},
    {'7', 2, {{'L', {0.08f, 0.03f, 0.92f, 0.03f}}, {'L', {0.92f, 0.03f, 0.36f, 0.97f}}}},
    {'8', 2, {{'E', {0.5f, 0.26f, 0.31f, 0.23f, 0, 360}}, {'E', {0.5f, 0.73f, 0.38f, 0.24f, 0, 360}}}},
    {'9', 2, {{'E', {0.5f, 0.31f, 0.38f, 0.28f, 0, 360}}, {'E', {0.22f, 0.31f, 0.66f, 0.66f, 0, 75}}}},
    {'A', 3, {{'L', {0.05f, 0.97f, 0.5f, 0.03f}}, {'L', {0.5f, 0.03f, 0.95f, 0.97f}}, {'L', {0.24f, 0.62f, 0.76f, 0.62f}}}},
    {'H', 3, {{'L', {0.12f, 0.03f, 0.12f, 0.97f}}, {'L', {0.88f, 0.03f, 0.88f, 0.97f}}, {'L', {0.12f, 0.5f, 0.88f, 0.5f}}}},
    {'J', 3, {{'L', {0.42f, 0.03f, 0.9f, 0.03f}}, {'L', {0.72f, 0.03f, 0.72f, 0.68f}}, {'E', {0.44f, 0.68f, 0.28f, 0.29f, 0, 165}}}},
    {'K', 3, {{'L', {0.14f, 0.03f, 0.14f, 0.97f}}, {'L', {0.86f, 0.03f, 0.14f, 0.62f}}, {'L', {0.36f, 0.45f, 0.9f, 0.97f}}}},
    {'Q', 2, {{'E', {0.5f, 0.47f, 0.42f, 0.45f, 0, 360}}, {'L', {0.6f, 0.72f, 0.95f, 0.99f}}}},
    {'T', 2, {{'L', {0.05f, 0.03f, 0.95f, 0.03f}}, {'L', {0.5f, 0.03f, 0.5f, 0.97f}}}},
    {'+', 2, {{'L', {0.1f, 0.5f, 0.9f, 0.5f}}, {'L', {0.5f, 0.15f, 0.5f, 0.85f}}}},
    {'-', 1, {{'L', {0.15f, 0.5f, 0.85f, 0.5f}}}},
    // The letters of the mahjong winds, dragons, flowers and seasons.
    {'E', 4, {{'L', {0.86f, 0.03f, 0.14f, 0.03f}}, {'L', {0.14f, 0.03f, 0.14f, 0.97f}}, {'L', {0.14f, 0.97f, 0.86f, 0.97f}}, {'L', {0.14f, 0.5f, 0.72f, 0.5f}}}},
    {'F', 3, {{'L', {0.88f, 0.03f, 0.14f, 0.03f}}, {'L', {0.14f, 0.03f, 0.14f, 0.97f}}, {'L', {0.14f, 0.5f, 0.74f, 0.5f}}}},
    {'N', 3, {{'L', {0.12f, 0.97f, 0.12f, 0.03f}}, {'L', {0.12f, 0.03f, 0.88f, 0.97f}}, {'L', {0.88f, 0.97f, 0.88f, 0.03f}}}},
    {'S', 2, {{'E', {0.5f, 0.265f, 0.37f, 0.235f, 330, 90}}, {'E', {0.5f, 0.735f, 0.4f, 0.235f, 270, 510}}}},
    {'W', 4, {{'L', {0.04f, 0.03f, 0.26f, 0.97f}}, {'L', {0.26f, 0.97f, 0.5f, 0.35f}}, {'L', {0.5f, 0.35f, 0.74f, 0.97f}}, {'L', {0.74f, 0.97f, 0.96f, 0.03f}}}},
};

void render_strokes(TtCanvas* c, const TtStrokeBuffer* b, i32 y0, i32 y1, i32 x0, i32 x1, f32 w, TtColor color) {
  if (!clip_range(y0, y1, c->height, &y0, &y1) || !clip_range(x0, x1, c->width, &x0, &x1)) return;
  for (i32 j = y0; j <= y1; ++j)
    for (i32 i = x0; i <= x1; ++i) {
      f32 px = (f32)i + 0.5f, py = (f32)j + 0.5f;
      // Each pixel keeps its distance to the nearest segment and is blended once, so crossing
      // strokes do not darken where they meet. With no segments the starting value leaves the
      // coverage negative and nothing is drawn.
      f32 best = 1.0e9f;
      for (u32 s = 0; s < b->count; ++s) {
        f32 ax = b->starts[s].x, ay = b->starts[s].y;
        f32 dx = b->ends[s].x - ax, dy = b->ends[s].y - ay;
        f32 len2 = dx * dx + dy * dy;
        f32 t = 0.0f;
        // Clamping t to the segment measures to its end points beyond either end, which gives
        // round caps and joins. A segment of almost no length is treated as a point, avoiding a
        // division by zero.
        if (len2 > 1.0e-6f) t = clampf(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f);
        f32 ex = px - (ax + t * dx), ey = py - (ay + t * dy);
        f32 d2 = ex * ex + ey * ey;
        if (d2 < best) best = d2;
      }
      // With w 3.4, coverage is full up to 1.2 px from the stroke's centre line and reaches 0 at
      // 2.2 px.
      tt_canvas_blend_pixel(c, i, j, color, 0.5f - (sqrtf(best) - w * 0.5f));
    }
}

// Opens the stroke buffer's scratch; the caller ends it.
void stroke_buffer_begin(TtStrokeBuffer* b, TtScratch* s) {
  Arena* a = tt_scratch_begin(s, 2 * TT_STROKE_CAPACITY * sizeof(TtPoint2));
  *b = TtStrokeBuffer{};
  b->starts = (TtPoint2*)arena_alloc(a, TT_STROKE_CAPACITY * sizeof(TtPoint2), 16, 1);
  b->ends = (TtPoint2*)arena_alloc(a, TT_STROKE_CAPACITY * sizeof(TtPoint2), 16, 1);
  // One capacity covers a whole string, not a single character.
  b->capacity = TT_STROKE_CAPACITY;
}

}  // namespace

// Appends the strokes of one character at the buffer's current origin. The match is exact, so
// lower-case letters and other unlisted characters add nothing.
void tt_stroke_glyph(TtStrokeBuffer* b, u8 ch) {
  for (const GlyphStrokes& g : kStrokeFont) {
    if ((u8)g.ch != ch) continue;
    for (u32 k = 0; k < g.count; ++k) {
      const StrokeOp& op = g.ops[k];
      if (op.kind == 'L') tt_stroke_line(b, op.a[0], op.a[1], op.a[2], op.a[3]);
      else tt_stroke_arc(b, op.a[0], op.a[1], op.a[2], op.a[3], op.a[4], op.a[5]);
    }
    return;
  }
}

void tt_canvas_stroke_text(TtCanvas* c, const char* text, f32 x, f32 y, f32 h, f32 w, u32 half_turn, TtColor color) {
  if (!text) return;
  u32 n = (u32)strlen(text);
  // Cells are 0.62 h wide with gaps of 0.16 h. Two characters at h 21 take 3.36 + 26.04 = 29.4 px.
  f32 total = n ? (f32)(n - 1) * 0.16f * h + (f32)n * 0.62f * h : 0.0f;
  TtScratch s;
  TtStrokeBuffer b;
  stroke_buffer_begin(&b, &s);
  b.cell_size = TtPoint2{0.62f * h, h};
  b.half_turn = half_turn ? 1u : 0u;
  for (u32 i = 0; i < n; ++i) {
    // A half turn of the whole string needs both the turned glyphs and the reversed order: the '1'
    // of "10" goes into the right-hand slot.
    u32 slot = half_turn ? n - 1 - i : i;
    b.origin = TtPoint2{x + 0.78f * h * (f32)slot, y};
    tt_stroke_glyph(&b, (u8)text[i]);
  }
  render_strokes(c, &b, trunc_i(y - w - 1.0f), trunc_i(y + h + w + 1.0f), trunc_i(x - w - 1.0f),
                 trunc_i(x + total + w + 1.0f), w, color);
  tt_scratch_end(&s);
}

void tt_canvas_stroke_text_centered(TtCanvas* c, const char* text, f32 cx, f32 cy, f32 h, f32 w, f32 angle,
                                    TtColor color) {
  if (!text) return;
  u32 n = (u32)strlen(text);
  f32 left = cx - ((f32)(n ? n - 1 : 0) * 0.08f * h + (f32)n * 0.31f * h);
  f32 top = cy - 0.5f * h;
  TtScratch s;
  TtStrokeBuffer b;
  stroke_buffer_begin(&b, &s);
  b.cell_size = TtPoint2{0.62f * h, h};
  for (u32 i = 0; i < n; ++i) {
    b.origin = TtPoint2{left + 0.78f * h * (f32)i, top};
    tt_stroke_glyph(&b, (u8)text[i]);
  }
  // Without strokes the bounds below would keep their inverted starting values. This exit has to
  // end the scratch itself.
  if (b.count == 0) {
    tt_scratch_end(&s);
    return;
  }
  f32 co = cosf(angle), si = sinf(angle);
  f32 minx = 1e30f, miny = 1e30f, maxx = -1e30f, maxy = -1e30f;
  // Segment ends are rotated in place about (cx, cy), and the bounds are taken afterwards, so they
  // fit the turned text. With y pointing down, a positive angle turns clockwise.
  for (u32 k = 0; k < b.count; ++k) {
    TtPoint2* pts[2] = {&b.starts[k], &b.ends[k]};
    for (TtPoint2* p : pts) {
      f32 dx = p->x - cx, dy = p->y - cy;
      p->x = dx * co - dy * si + cx;
      p->y = dx * si + dy * co + cy;
      minx = fminf(minx, p->x);
      maxx = fmaxf(maxx, p->x);
      miny = fminf(miny, p->y);
      maxy = fmaxf(maxy, p->y);
    }
  }
  f32 g = w + 1.0f;
  render_strokes(c, &b, trunc_i(miny - g), trunc_i(maxy + g), trunc_i(minx - g), trunc_i(maxx + g), w, color);
  tt_scratch_end(&s);
}

// ---------------------------------------------------------------------------------------------
// Scaled copy

void tt_canvas_blit_scaled(u8* dst, u32 dst_row_pixels, u32 dst_height, u32 x, u32 y, u32 w, u32 h, const u8* image,
                           u32 image_width, u32 image_height) {
  if (!dst || !image || w == 0 || h == 0 || image_width == 0 || image_height == 0) return;
  // Rejecting a start outside the target keeps the unsigned subtractions below from wrapping.
  if ((u64)x >= dst_row_pixels || (u64)y >= dst_height) return;
  u64 rows = (u64)dst_height - y < h ? (u64)dst_height - y : h;
  u64 cols = (u64)dst_row_pixels - x < w ? (u64)dst_row_pixels - x : w;
  for (u64 r = 0; r < rows; ++r) {
    // Nearest-row sampling against the unclipped height h, so an image cut off by the target's
    // edge keeps its scale. With h 100 and 50 source rows, row 99 reads row 49.
    u64 sr = r * image_height / h;
    if (sr > image_height - 1) sr = image_height - 1;
    const u8* src_row = image + sr * image_width * 4;
    u8* out = dst + ((y + r) * (u64)dst_row_pixels + x) * 4;
    for (u64 col = 0; col < cols; ++col) {
      u64 sc = col * image_width / w;
      if (sc > image_width - 1) sc = image_width - 1;
      // Pixels replace the target as they are, alpha included, without blending.
      memcpy(out + col * 4, src_row + sc * 4, 4);
    }
  }
}
