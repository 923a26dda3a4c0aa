// One codepoint to one glyph cell: outline and advance from the provider, normalised and
// oriented shape, framing at 32 pixels per em with a 12-pixel distance range (shrunk until the
// box fits the 64-pixel cell), then the distance field as bytes.
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"

// Turns a codepoint into a small four-channel distance-field bitmap plus the geometry needed to
// place it. msdf_glyph_generate drives the work: it loads and orients the outline, computes a
// pixel box, shrinks the scale until the box fits a cell, colours the edges, renders floats and
// converts them to bytes. MsdfGlyphGeometry carries the state between the steps, so the outline
// must be loaded before the box is computed, and the box before rendering. Glyphs with nothing to
// draw succeed with an empty box and no bitmap.
static constexpr f64 MSDF_PIXELS_PER_EM = 32;
static constexpr f64 MSDF_RANGE_PIXELS = 12;
static constexpr f64 MSDF_MITER_LIMIT = 1;
// Lies below the cell size because msdf_glyph_wrap_box rounds its sizes up after scaling.
static constexpr f64 MSDF_SHRINK_TARGET = 62;
static constexpr u32 MSDF_MAX_SHRINKS = 4;

// Draws a hollow rectangle as the substitute for a missing glyph 0, in font units, where u is one
// em. With a = 700 and s = 1/1000 it is 500 wide and 700 high, runs from x = 100 to 600, and has
// strokes 70 thick. A narrow advance limits the width to 0.8 of it; an advance below 1 is replaced
// by 0.6 em for the placement.
bool msdf_notdef_shape(FontShape* out, f64 a, f64 s, Allocator* allocator) {
  f64 u = 1 / s;
  f64 w, adv;
  if (a < 1) {
    w = 0.5 * u;
    adv = 0.6 * u;
  } else {
    adv = a;
    w = 0.6 * u <= a ? 0.5 * u : 0.8 * a;
  }
  f64 left = (adv - w) / 2, right = left + w, top = 0.7 * u, g = 0.07 * u;
  // The second contour runs in the opposite direction to the first, which makes it a hole.
  FontPathCommand c[10] = {
      {FONT_PATH_MOVE_TO, {}, {}, {left, 0}},
      {FONT_PATH_LINE_TO, {}, {}, {left, top}},
      {FONT_PATH_LINE_TO, {}, {}, {right, top}},
      {FONT_PATH_LINE_TO, {}, {}, {right, 0}},
      {FONT_PATH_LINE_TO, {}, {}, {left, 0}},
      {FONT_PATH_MOVE_TO, {}, {}, {left + g, g}},
      {FONT_PATH_LINE_TO, {}, {}, {right - g, g}},
      {FONT_PATH_LINE_TO, {}, {}, {right - g, 0.63 * u}},
      {FONT_PATH_LINE_TO, {}, {}, {left + g, 0.63 * u}},
      {FONT_PATH_LINE_TO, {}, {}, {left + g, g}},
  };
  return font_shape_from_path(out, c, 10, allocator);
}

// Reverses the order of the edges and then each edge itself; doing only one of the two would break
// the chain of end points. kind doubles as the index of an edge's last point, and the middle point
// of a quadratic can stay where it is.
static void msdf_reverse_contour(FontContour* c) {
  for (u32 i = 0, j = c->count ? c->count - 1 : 0; i < j; i++, j--) {
    FontEdge t = c->edges[i];
    c->edges[i] = c->edges[j];
    c->edges[j] = t;
  }
  for (u32 i = 0; i < c->count; i++) {
    FontEdge* e = &c->edges[i];
    FontPoint t = e->p[0];
    e->p[0] = e->p[e->kind];
    e->p[e->kind] = t;
    if (e->kind == FONT_EDGE_CUBIC) {
      t = e->p[1];
      e->p[1] = e->p[2];
      e->p[2] = t;
    }
  }
}

// Returns false if the provider has no outline, except for the notdef codepoint, which gets the
// substitute shape. In that case codepoint and advance are not yet set, and msdf_glyph_generate
// fills them in.
bool msdf_glyph_load(MsdfGlyphGeometry* g, const FontProvider* provider, u32 codepoint, f64 geometry_scale, Allocator* allocator) {
  i32 glyph = codepoint == MSDF_NOTDEF_CODEPOINT ? 0 : provider->glyph_index(provider->user, codepoint);
  i32 advance = provider->advance(provider->user, glyph);
  if (!provider->outline(provider->user, glyph, &g->shape, allocator)) {
    if (codepoint != MSDF_NOTDEF_CODEPOINT) return false;
    if (!msdf_notdef_shape(&g->shape, advance, geometry_scale, allocator)) return false;
  }
  g->codepoint = codepoint;
  g->geometry_scale = geometry_scale;
  g->advance = advance * geometry_scale;
  font_shape_normalize(&g->shape, allocator);
  // With no edges these inverted limits remain, and the later test for right <= left then treats
  // the glyph as empty.
  f64 l = 1e240, b = 1e240, r = -1e240, t = -1e240;
  for (u32 c = 0; c < g->shape.contour_count; c++)
    for (u32 e = 0; e < g->shape.contours[c].count; e++) font_edge_bounds(&g->shape.contours[c].edges[e], &l, &b, &r, &t);
  g->left = l, g->bottom = b, g->right = r, g->top = t;
  if (g->shape.contour_count) {
    // Orientation: a point outside the box must come out outside.
    FontPoint p = {l - (r - l) - 1, b - (t - b) - 1};
    // Starts farther away than real edges, so the first one replaces it. For a box from (0, 0) to
    // (10, 20) the probe point is (-11, -21).
    FontSignedDistance best = {-1e240, 1};
    for (u32 c = 0; c < g->shape.contour_count; c++)
      for (u32 e = 0; e < g->shape.contours[c].count; e++) {
        f64 param;
        FontSignedDistance d = font_edge_signed_distance(&g->shape.contours[c].edges[e], p, &param);
        if (font_sd_less(d, best)) best = d;
      }
    // A positive distance means that the outside point counts as inside. All contours are turned
    // together, so holes stay opposite to their outlines.
    if (best.distance > 0)
      for (u32 c = 0; c < g->shape.contour_count; c++) msdf_reverse_contour(&g->shape.contours[c]);
  }
  g->loaded = 1;
  return true;
}

void font_shape_bound_miters(const FontShape* shape, f64* l, f64* b, f64* r, f64* t, f64 border, f64 miter_limit, i32 polarity) {
  for (u32 ci = 0; ci < shape->contour_count; ci++) {
    const FontContour* c = &shape->contours[ci];
    if (c->count == 0) continue;
    FontPoint prev = font_unit(font_edge_direction(&c->edges[c->count - 1], 1));
    for (u32 i = 0; i < c->count; i++) {
      const FontEdge* e = &c->edges[i];
      FontPoint dir = font_scale(font_unit(font_edge_direction(e, 0)), -1);
      if (polarity * font_cross(prev, dir) >= 0) {
        // q is the squared sine of half the corner angle, so 1 / sqrt(q) is the miter length in
        // units of border. A right angle gives 1.41, which a limit of 1 cuts to 1. An edge folding
        // straight back has q = 0 and takes the limit instead of dividing by zero.
        f64 q = 0.5 * (1 - font_dot(prev, dir));
        f64 len = q > 0 ? fmin(1 / sqrt(q), miter_limit) : miter_limit;
        FontPoint m = font_add(e->p[0], font_scale(font_unit(font_add(prev, dir)), border * len));
        font_bounds_add(m, l, b, r, t);
      }
      prev = font_unit(font_edge_direction(e, 1));
    }
  }
}

void msdf_glyph_wrap_box(MsdfGlyphGeometry* g, f64 scale, f64 range, f64 miter_limit, f64 margin) {
  f64 k = scale * g->geometry_scale;
  g->box_scale = k;
  // Half the pixel range converted to font units; it grows as the scale shrinks, so the range
  // stays the same in pixels.
  g->range_upper = range / 2 / k;
  g->range_lower = -g->range_upper;
  g->margin = margin;
  if (g->right <= g->left || g->top <= g->bottom) {
    g->box_width = g->box_height = 0;
    g->translate_x = g->translate_y = 0;
    return;
  }
  f64 l = g->left + g->range_lower, b = g->bottom + g->range_lower, r = g->right - g->range_lower, t = g->top - g->range_lower;
  if (miter_limit > 0) font_shape_bound_miters(&g->shape, &l, &b, &r, &t, range / 2 / k, miter_limit, 1);
  f64 h = margin / k;
  f64 w = (r + h - (l - h)) * k;
  // Leaves at least one spare pixel and centres the shape in it: a width of 30.4 gives a box of 32
  // with 0.8 pixels on either side.
  g->box_width = (i32)ceil(w) + 1;
  g->translate_x = (g->box_width - w) * 0.5 / k - (l - h);
  // Vertically the box snaps to whole pixels, which puts y = 0 on a pixel boundary. A bottom at
  // -8.2 and a top at 24.1 give v = -9, a height of 25 + 9 = 34 and a baseline 9 pixels up.
  f64 v = floor((b - h) * k - 0.5);
  g->box_height = (i32)(ceil((t + h) * k + 0.5) - v);
  g->translate_y = -v / k;
}

// Returns false only if the box still exceeds the cell after the last shrink. True with a null
// bitmap means that there is nothing to draw, though the advance is valid.
bool msdf_glyph_generate(const FontProvider* provider, u32 codepoint, f64 geometry_scale, MsdfGlyphGeometry* g,
                         u8** bitmap_out, Allocator* allocator) {
  *bitmap_out = nullptr;
  if (!msdf_glyph_load(g, provider, codepoint, geometry_scale, allocator) || !g->loaded) {
    i32 glyph = codepoint == MSDF_NOTDEF_CODEPOINT ? 0 : provider->glyph_index(provider->user, codepoint);
    g->codepoint = codepoint;
    g->box_width = g->box_height = 0;
    g->advance = provider->advance(provider->user, glyph) * geometry_scale;
    return true;
  }
  if (g->right <= g->left || g->top <= g->bottom) {
    g->box_width = g->box_height = 0;
    return true;
  }
  f64 scale = MSDF_PIXELS_PER_EM;
  msdf_glyph_wrap_box(g, scale, MSDF_RANGE_PIXELS, MSDF_MITER_LIMIT, 0);
  // The distance range does not shrink with the outline, so one pass may not be enough. An outline
  // 100 pixels wide has a box of 113, then 68 after the first shrink, and 64 after the second,
  // which fits.
  for (u32 shrink = 0; g->box_width > (i32)MSDF_CELL || g->box_height > (i32)MSDF_CELL; shrink++) {
    if (shrink == MSDF_MAX_SHRINKS) return false;
    scale *= MSDF_SHRINK_TARGET / (f64)(g->box_width > g->box_height ? g->box_width : g->box_height);
    msdf_glyph_wrap_box(g, scale, MSDF_RANGE_PIXELS, MSDF_MITER_LIMIT, 0);
  }
  if (g->box_width <= 0 || g->box_height <= 0) return true;
  msdf_edge_coloring(&g->shape, 3, 0, allocator);
  u32 w = (u32)g->box_width, h = (u32)g->box_height;
  MsdfBitmap bm = {(f32*)allocator->alloc(allocator->ctx, sizeof(f32) * 4 * (u64)w * h, 16, 1), w, h, 4};
  msdf_generate(&bm, &g->shape, FontPoint{g->box_scale, g->box_scale}, FontPoint{g->translate_x, g->translate_y}, g->range_lower,
                g->range_upper, allocator);
  u8* out = (u8*)allocator->alloc(allocator->ctx, 4 * (u64)w * h, 16, 0);
  for (u64 i = 0; i < 4 * (u64)w * h; i++) {
    // 0.5 becomes 128, while 1.0 would be 256 and is clamped to 255. NaN is the one value unequal
    // to itself and is stored as 0.
    f32 v = bm.texels[i] * 256.0f;
    out[i] = v == v ? (u8)(i32)fminf(fmaxf(v, 0.0f), 255.0f) : 0;
  }
  *bitmap_out = out;
  return true;
}
