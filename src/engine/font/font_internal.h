// Inside the font module: edge geometry and polynomial solvers on f64, and the OpenType
// reader's internal records and steps (INDEX and DICT reading, the big integers of the real
// parser, character-map subtables, kerning collection).
#pragma once

#include <math.h>

#include "engine/font/font.h"

// ---------------------------------------------------------------------------------------------
// Points

static inline FontPoint font_pt(f64 x, f64 y) { return FontPoint{x, y}; }
static inline FontPoint font_add(FontPoint a, FontPoint b) { return FontPoint{a.x + b.x, a.y + b.y}; }
static inline FontPoint font_sub(FontPoint a, FontPoint b) { return FontPoint{a.x - b.x, a.y - b.y}; }
static inline FontPoint font_scale(FontPoint a, f64 s) { return FontPoint{a.x * s, a.y * s}; }
static inline FontPoint font_mix(FontPoint a, FontPoint b, f64 t) { return FontPoint{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
static inline f64 font_dot(FontPoint a, FontPoint b) { return a.x * b.x + a.y * b.y; }
static inline f64 font_cross(FontPoint a, FontPoint b) { return a.x * b.y - a.y * b.x; }
static inline f64 font_length(FontPoint a) { return sqrt(a.x * a.x + a.y * a.y); }
static inline bool font_pt_eq(FontPoint a, FontPoint b) { return a.x == b.x && a.y == b.y; }
static inline bool font_pt_zero(FontPoint a) { return a.x == 0 && a.y == 0; }
// Unit vector; the zero vector stays zero.
static inline FontPoint font_unit(FontPoint a) {
  f64 l = font_length(a);
  return l == 0 ? FontPoint{0, 0} : FontPoint{a.x / l, a.y / l};
}
static inline f64 font_sign(f64 v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

// ---------------------------------------------------------------------------------------------
// Solvers

// Roots of a·x² + b·x + c; −1 when every x solves it.
static inline i32 font_solve_quadratic(f64 roots[2], f64 a, f64 b, f64 c) {
  if (a == 0 || fabs(b) > 1e12 * fabs(a)) {
    if (b == 0) return c == 0 ? -1 : 0;
    roots[0] = -c / b;
    return 1;
  }
  f64 d = b * b - 4 * a * c;
  if (d > 0) {
    f64 s = sqrt(d);
    roots[0] = (-b + s) / (2 * a);
    roots[1] = (-b - s) / (2 * a);
    return 2;
  }
  if (d == 0) {
    roots[0] = -b / (2 * a);
    return 1;
  }
  return 0;
}

// Real roots of the monic cubic x³ + a·x² + b·x + c.
static inline i32 font_solve_cubic(f64 roots[3], f64 a, f64 b, f64 c) {
  f64 a2 = a * a;
  f64 q = (a2 - 3 * b) / 9;
  f64 r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
  f64 r2 = r * r;
  f64 q3 = q * q * q;
  f64 a3 = a / 3;
  if (r2 < q3) {
    f64 t = r / sqrt(q3);
    if (t < -1) t = -1;
    if (t > 1) t = 1;
    t = acos(t);
    f64 m = -2 * sqrt(q);
    roots[0] = m * cos(t / 3) - a3;
    roots[1] = m * cos((t + 2 * M_PI) / 3) - a3;
    roots[2] = m * cos((t - 2 * M_PI) / 3) - a3;
    return 3;
  }
  f64 u = cbrt(fabs(r) + sqrt(r2 - q3));
  if (r >= 0) u = -u;
  f64 v = u == 0 ? 0 : q / u;
  roots[0] = (u + v) - a3;
  if (u == v || fabs(u - v) < 1e-12 * fabs(u + v)) {
    roots[1] = -0.5 * (u + v) - a3;
    return 2;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Edge geometry

static inline FontPoint font_edge_point(const FontEdge* e, f64 t) {
  switch (e->kind) {
    case FONT_EDGE_LINE:
      return font_mix(e->p[0], e->p[1], t);
    case FONT_EDGE_QUADRATIC:
      return font_mix(font_mix(e->p[0], e->p[1], t), font_mix(e->p[1], e->p[2], t), t);
    default: {
      FontPoint m = font_mix(e->p[1], e->p[2], t);
      return font_mix(font_mix(font_mix(e->p[0], e->p[1], t), m, t), font_mix(m, font_mix(e->p[2], e->p[3], t), t), t);
    }
  }
}

static inline FontPoint font_edge_direction(const FontEdge* e, f64 t) {
  switch (e->kind) {
    case FONT_EDGE_LINE:
      return font_sub(e->p[1], e->p[0]);
    case FONT_EDGE_QUADRATIC: {
      FontPoint d = font_mix(font_sub(e->p[1], e->p[0]), font_sub(e->p[2], e->p[1]), t);
      return font_pt_zero(d) ? font_sub(e->p[2], e->p[0]) : d;
    }
    default: {
      FontPoint d = font_mix(font_mix(font_sub(e->p[1], e->p[0]), font_sub(e->p[2], e->p[1]), t),
                             font_mix(font_sub(e->p[2], e->p[1]), font_sub(e->p[3], e->p[2]), t), t);
      if (font_pt_zero(d)) {
        if (t == 0) return font_sub(e->p[2], e->p[0]);
        if (t == 1) return font_sub(e->p[3], e->p[1]);
      }
      return d;
    }
  }
}

static inline void font_bounds_add(FontPoint p, f64* l, f64* b, f64* r, f64* t) {
  if (p.x < *l) *l = p.x;
  if (p.y < *b) *b = p.y;
  if (p.x > *r) *r = p.x;
  if (p.y > *t) *t = p.y;
}

// Widens the box by the edge (callers start at 1e240 / −1e240).
static inline void font_edge_bounds(const FontEdge* e, f64* l, f64* b, f64* r, f64* t) {
  font_bounds_add(e->p[0], l, b, r, t);
  font_bounds_add(e->p[e->kind], l, b, r, t);
  if (e->kind == FONT_EDGE_QUADRATIC) {
    FontPoint d1 = font_sub(e->p[1], e->p[0]);
    FontPoint d2 = font_sub(e->p[2], e->p[1]);
    f64 dx = d1.x - d2.x, dy = d1.y - d2.y;
    if (dx != 0) {
      f64 s = d1.x / dx;
      if (s > 0 && s < 1) font_bounds_add(font_edge_point(e, s), l, b, r, t);
    }
    if (dy != 0) {
      f64 s = d1.y / dy;
      if (s > 0 && s < 1) font_bounds_add(font_edge_point(e, s), l, b, r, t);
    }
  } else if (e->kind == FONT_EDGE_CUBIC) {
    const FontPoint* p = e->p;
    f64 ax = p[3].x - 3 * p[2].x + 3 * p[1].x - p[0].x, ay = p[3].y - 3 * p[2].y + 3 * p[1].y - p[0].y;
    f64 bx = 2 * (p[2].x - p[1].x - (p[1].x - p[0].x)), by = 2 * (p[2].y - p[1].y - (p[1].y - p[0].y));
    f64 cx = p[1].x - p[0].x, cy = p[1].y - p[0].y;
    f64 roots[2];
    i32 n = font_solve_quadratic(roots, ax, bx, cx);
    for (i32 i = 0; i < n; i++)
      if (roots[i] > 0 && roots[i] < 1) font_bounds_add(font_edge_point(e, roots[i]), l, b, r, t);
    n = font_solve_quadratic(roots, ay, by, cy);
    for (i32 i = 0; i < n; i++)
      if (roots[i] > 0 && roots[i] < 1) font_bounds_add(font_edge_point(e, roots[i]), l, b, r, t);
  }
}

// The three pieces at t = 1/3 and 2/3, each keeping the edge's kind and colour.
static inline void font_edge_split_thirds(const FontEdge* e, FontEdge* o1, FontEdge* o2, FontEdge* o3) {
  *o1 = FontEdge{e->kind, e->colour, {}};
  *o2 = *o1;
  *o3 = *o1;
  const FontPoint* p = e->p;
  FontPoint a = font_edge_point(e, 1.0 / 3.0), b = font_edge_point(e, 2.0 / 3.0);
  if (e->kind == FONT_EDGE_LINE) {
    o1->p[0] = p[0], o1->p[1] = a;
    o2->p[0] = a, o2->p[1] = b;
    o3->p[0] = b, o3->p[1] = p[1];
  } else if (e->kind == FONT_EDGE_QUADRATIC) {
    o1->p[0] = p[0], o1->p[1] = font_mix(p[0], p[1], 1.0 / 3.0), o1->p[2] = a;
    o2->p[0] = a;
    o2->p[1] = font_add(font_add(font_scale(p[0], 2.0 / 9.0), font_scale(p[1], 5.0 / 9.0)), font_scale(p[2], 2.0 / 9.0));
    o2->p[2] = b;
    o3->p[0] = b, o3->p[1] = font_mix(p[1], p[2], 2.0 / 3.0), o3->p[2] = p[2];
  } else {
    const f64 t1 = 1.0 / 3.0, t2 = 2.0 / 3.0;
    o1->p[0] = p[0];
    o1->p[1] = font_pt_eq(p[0], p[1]) ? p[0] : font_mix(p[0], p[1], t1);
    o1->p[2] = font_mix(font_mix(p[0], p[1], t1), font_mix(p[1], p[2], t1), t1);
    o1->p[3] = a;
    o2->p[0] = a;
    o2->p[1] = font_mix(font_mix(font_mix(p[0], p[1], t1), font_mix(p[1], p[2], t1), t2),
                        font_mix(font_mix(p[1], p[2], t1), font_mix(p[2], p[3], t1), t2), t1);
    o2->p[2] = font_mix(font_mix(font_mix(p[0], p[1], t2), font_mix(p[1], p[2], t2), t1),
                        font_mix(font_mix(p[1], p[2], t2), font_mix(p[2], p[3], t2), t1), t2);
    o2->p[3] = b;
    o3->p[0] = b;
    o3->p[1] = font_mix(font_mix(p[1], p[2], t2), font_mix(p[2], p[3], t2), t2);
    o3->p[2] = font_pt_eq(p[2], p[3]) ? p[3] : font_mix(p[2], p[3], t2);
    o3->p[3] = p[3];
  }
}

static inline f64 font_shoelace(FontPoint a, FontPoint b) { return (b.x - a.x) * (a.y + b.y); }

// −1, 0 or +1.
static inline i32 font_contour_winding(const FontContour* c) {
  if (c->count == 0) return 0;
  f64 total = 0;
  if (c->count == 1) {
    FontPoint a = font_edge_point(&c->edges[0], 0), b = font_edge_point(&c->edges[0], 1.0 / 3.0),
              d = font_edge_point(&c->edges[0], 2.0 / 3.0);
    total = font_shoelace(a, b) + font_shoelace(b, d) + font_shoelace(d, a);
  } else if (c->count == 2) {
    FontPoint a = font_edge_point(&c->edges[0], 0), b = font_edge_point(&c->edges[0], 0.5),
              d = font_edge_point(&c->edges[1], 0), e = font_edge_point(&c->edges[1], 0.5);
    total = font_shoelace(a, b) + font_shoelace(b, d) + font_shoelace(d, e) + font_shoelace(e, a);
  } else {
    FontPoint prev = font_edge_point(&c->edges[c->count - 1], 0);
    for (u32 i = 0; i < c->count; i++) {
      FontPoint cur = font_edge_point(&c->edges[i], 0);
      total += font_shoelace(prev, cur);
      prev = cur;
    }
  }
  return (i32)font_sign(total);
}

// Lowers a degenerate curve's degree in place (points[0..degree]).
static inline void font_curve_simplify(FontPoint* points, u32* degree) {
  if (*degree == 3 && (font_pt_eq(points[1], points[0]) || font_pt_eq(points[1], points[3])) &&
      (font_pt_eq(points[2], points[0]) || font_pt_eq(points[2], points[3]))) {
    points[1] = points[3];
    *degree = 1;
  } else if (*degree == 2 && (font_pt_eq(points[1], points[0]) || font_pt_eq(points[1], points[2]))) {
    points[1] = points[2];
    *degree = 1;
  }
  if (*degree == 1 && font_pt_eq(points[0], points[1])) *degree = 0;
}

// Which way two edges meeting head-on at a corner turn apart: −1, 0 or +1.
i32 font_convergent_ordering(const FontPoint* before, u32 degree_before, const FontPoint* after, u32 degree_after);

// ---------------------------------------------------------------------------------------------
// Big-endian reads (callers check the bounds)

static inline u16 otf_u16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
static inline i16 otf_i16(const u8* p) { return (i16)otf_u16(p); }
static inline u32 otf_u24(const u8* p) { return ((u32)p[0] << 16) | ((u32)p[1] << 8) | p[2]; }
static inline u32 otf_u32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// ---------------------------------------------------------------------------------------------
// Character maps

// 0 ends the scan of encoding records, 1 skips the record, 2 keeps the subtable.
u32 otf_cmap_subtable_open(OtfView cmap, u32 record, OtfCmapSubtable* out);
void otf_cmap_subtable_range(OtfCmapSubtable* sub);
// The glyph, or OTF_CMAP_NO_ANSWER.
u32 otf_cmap_subtable_lookup(const OtfCmapSubtable* sub, u32 code);

// ---------------------------------------------------------------------------------------------
// CFF tables

struct OtfReader {
  const u8* bytes;
  u64 size;
  u64 pos;
};

static constexpr u32 OTF_CFF_DICT_OPERANDS = 48;
static constexpr u32 OTF_CFF2_DICT_OPERANDS = 513;
static constexpr u32 OTF_BIG_LIMBS = 64;

struct OtfDictParser {
  const u8* bytes;
  u64 size;
  u64 pos;
  u64 operand_start;
  f64* operands;
  u32 capacity;
  u32 count;
  Allocator* allocator;
};

struct OtfBig {
  u32 limbs[OTF_BIG_LIMBS];
  u32 n;
};

bool otf_index_read(OtfReader* reader, bool count32, bool skip, OtfCffIndex* out);
bool otf_index_get(const OtfCffIndex* index, i64 item, OtfView* out);
u32 otf_index_count(const OtfCffIndex* index);
void otf_dict_init(OtfDictParser* p, const u8* bytes, u64 size, u32 capacity, Allocator* allocator);
bool otf_dict_next_op(OtfDictParser* p, u32* op);
bool otf_dict_operands(OtfDictParser* p);
bool otf_dict_read_operand(u8 first, OtfDictParser* p, f64* out);
bool otf_dict_read_real(OtfDictParser* p, f64* out, Allocator* allocator);
// An offset or size operand: truncated, saturating at 2147483647; false when not given.
bool otf_dict_int(f64 v, i64* out);
bool otf_private_subrs(OtfView private_dict, i64* subrs_offset, Allocator* allocator);
bool otf_cff_charset_read(u32 glyph_count, OtfReader* reader, u32* kind, OtfView* charset);
bool otf_cff_init(OtfCffFont* cff, OtfView table, u16 units_per_em, Allocator* allocator);
bool otf_cff2_init(OtfCff2Font* cff2, OtfView table, Allocator* allocator);
bool otf_cff_fd_subrs(const OtfCffFont* cff, u32 glyph, OtfCffIndex* out, Allocator* allocator);
bool otf_cff2_fd_subrs(const OtfCff2Font* cff2, u32 glyph, OtfCffIndex* out, Allocator* allocator);
bool otf_cff_seac_glyph(const OtfCffFont* cff, f32 code, u32* glyph);
void otf_big_mul_add(OtfBig* a, u32 factor, u32 addend);
void otf_big_mul_pow10(OtfBig* a, u32 k);
void otf_big_shl(OtfBig* a, u32 bits);

// ---------------------------------------------------------------------------------------------
// Kerning collection

// The merged glyph pairs and the glyph-to-slot chains.
struct OtfKernCollect {
  u32* pair_keys;    // left glyph << 16 | right glyph, ascending
  i32* pair_values;  // summed value, never 0
  u32 pair_count;
  i32* glyph_first_slot;  // num_glyphs entries, −1 = no slot
  i32* slot_next;         // per slot, −1 ends the chain
  u16* glyphs_in_use;     // ascending
  u32 glyphs_in_use_count;
  u32 num_glyphs;
  u32 class_subtable;  // offset in the font bytes of the chosen class subtable, 0 = none
  u32 records_collected;
};

OtfKernCollect otf_kern_pairs_collect(const u8* bytes, u64 size, u32 directory, const u32* slot_glyphs, u32 slot_count,
                                      Allocator* allocator);
i32 otf_coverage_index(const u8* bytes, u64 size, u32 table, u32 glyph);
u32 otf_class_def_lookup(const u8* bytes, u64 size, u32 table, u32 glyph);
u32 otf_pair_pos_class_weight(const u8* bytes, u64 size, u32 subtable);
// Stable radix sort of (key, value) pairs by the key's low `bits` bits; the result is in keys/values.
void otf_sort_kern_keys(u64* keys, u32* values, u32 count, u32 bits, Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// MSDF internals

struct MsdfEdgeCache {
  // Where the edge was last evaluated and what was found there (zeroed for every glyph).
  FontPoint point;
  f64 abs_distance;
  f64 a_domain, b_domain;
  f64 a_perp, b_perp;
  // Fixed for the glyph: the edge, its end points, its unit directions at both ends and the unit
  // bisectors with the neighbours' directions there.
  const FontEdge* edge;
  FontPoint p0, p1, a_dir, b_dir, a_bisector, b_bisector;
};

struct MsdfChannelSelector {
  FontSignedDistance true_distance;
  f64 negative;
  f64 positive;
  const MsdfEdgeCache* near_edge;
  f64 near_param;
};

struct MsdfContourSelector {
  FontPoint point;
  MsdfChannelSelector channels[3];
};

// Red, green, blue and the true distance.
struct MsdfDistance4 {
  f64 v[4];
};

struct FontScanlineCrossing {
  f64 x;
  i32 direction;
};

struct FontScanline {
  FontScanlineCrossing* crossings;
  u32 count;
  u32 cap;
};

static inline bool font_sd_less(FontSignedDistance a, FontSignedDistance b) {
  f64 x = fabs(a.distance), y = fabs(b.distance);
  return x < y || (x == y && a.dot < b.dot);
}

void msdf_selector_reset(MsdfContourSelector* s, FontPoint p);
// Fills the fixed part of an edge's cache from the edge and its neighbours in the contour.
void msdf_edge_cache_init(MsdfEdgeCache* cache, const FontEdge* prev, const FontEdge* edge, const FontEdge* next);
void msdf_selector_add_edge(MsdfContourSelector* s, MsdfEdgeCache* cache);
MsdfDistance4 msdf_selector_distance(const MsdfContourSelector* s);
u32 font_edge_scanline(const FontEdge* edge, f64 y, f64 x[3], i32 dy[3]);
void font_shape_scanline(FontScanline* scanline, const FontShape* shape, f64 y);
bool font_scanline_filled(const FontScanline* scanline, f64 x);
void msdf_sign_correction(MsdfBitmap* bitmap, const FontShape* shape, FontPoint scale, FontPoint translate, f64 lower,
                          f64 upper, Allocator* allocator);
void msdf_error_correction(MsdfBitmap* bitmap, const FontShape* shape, FontPoint scale, FontPoint translate, f64 lower,
                           f64 upper, Allocator* allocator);

// A 4 MiB page copy from the OS (a fatal assertion when there is no memory).
u8* font_runtime_copy_page(void);
