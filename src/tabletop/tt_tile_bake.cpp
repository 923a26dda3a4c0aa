// Custom VOREL Terrain tiles: the atlas painter, the preview and UV template, the catalogue items
// of baked tiles and the tile builder's frame step.
#include "tabletop/tt_tile_bake.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_builder.h"

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_geometry.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_blob.h"
#include "lib/image/image.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Turns a picture and one of four base meshes into a new catalogue tile. Each call of
// tt_tile_builder_bake collects finished file reads, waits for the base texture and the mesh, and
// then has tt_tile_atlas_bake make a preview, a UV template or the final atlas. The bake starts
// from the base texture and passes the mesh's triangles to tt_tile_project_triangle, which paints
// the picture over it. A finished atlas goes into the asset store, and tt_vorel_tile_add makes an
// item from it, as it also does when tt_vorel_tile_restore brings back a saved tile. Settings, the
// pending request and the last previewed signature live in the TtTileBuilder, which must be
// attached to the world first.
const char* const kBaseNames[4] = {"Single-Hex", "Liquid-Tile", "15-Hex", "24-Hex"};

// The world resource behind the builder. It holds only a pointer to the builder, while the folder
// is copied, so the caller's string need not outlive the attach call.
struct TtTileBuilderRef {
  TtTileBuilder* builder;
  char saves_dir[512];
};

// Nearest-texel scale of an RGBA8 image over the whole canvas.
void canvas_blit_scaled(u8* canvas, u32 n, const u8* src, u32 w, u32 h) {
  // The source row is y * h / n in 64 bits, which stays below h because y < n. With h = 512 and n
  // = 1024, canvas rows 0 and 1 both read source row 0.
  for (u32 y = 0; y < n; ++y) {
    const u8* row = src + (u64)((u64)y * h / n) * w * 4;
    u8* out = canvas + (u64)y * n * 4;
    for (u32 x = 0; x < n; ++x) memcpy(out + x * 4, row + (u64)((u64)x * w / n) * 4, 4);
  }
}

// The model's arrays checked against the cooked record types before anything is read through them.
bool blob_array_ok(const BlobPtr* p, const char* type, u32 size) {
  // An empty array passes whatever its type says; the callers then get a count of 0 and form no
  // pointer.
  if (p->size == 0) return true;
  return p->type_size == size && p->typehash == reflect_typehash(type) && p->size % size == 0;
}

void draw_edge(u8* canvas, u32 n, const TtTileVertex* a, const TtTileVertex* b) {
  f32 du = fabsf((b->u - a->u) * (f32)n), dv = fabsf((b->v - a->v) * (f32)n);
  // One step more than the longer side in texels keeps samples less than a texel apart and avoids
  // dividing by zero when both ends meet. A side of 10.4 texels gives 11 steps and 12 samples.
  u32 steps = (u32)(du > dv ? du : dv) + 1;
  for (u32 k = 0; k <= steps; ++k) {
    f32 t = (f32)k / (f32)steps;
    f32 u = a->u + (b->u - a->u) * t, v = a->v + (b->v - a->v) * t;
    f32 fx = u * (f32)n, fy = v * (f32)n;
    // Written as a negation so that NaN coordinates are dropped too, before the conversion to an
    // unsigned index.
    if (!(fx >= 0 && fy >= 0 && fx < (f32)n && fy < (f32)n)) continue;
    u8* px = canvas + ((u64)(u32)fy * n + (u32)fx) * 4;
    px[0] = 255;
    px[1] = 64;
    px[2] = 255;
    px[3] = 255;
  }
}

// Returns 0 once the file is written, else -1. The name has no folder, so the PNG lands in the
// working directory. The encoded bytes stay with the caller's allocator.
i32 finish_png(const u8* canvas, u32 n, const char* base_name, Allocator* allocator) {
  u64 cap = image_png_encode_bound(n, n);
  u8* png = (u8*)allocator_alloc(allocator, cap);
  if (!png) return -1;
  u64 len = image_png_encode(canvas, n, n, n * 4, 2, png, cap, allocator);
  if (!len) return -1;
  char name[128];
  format_textf(name, sizeof(name), "% UV template.png", base_name);
  return os_write_file_atomic(name, png, len, 0) == OS_ATOMIC_WRITTEN ? 0 : -1;
}

}  // namespace

// Centre of the pointy-top cell that contains (x, z), with s as the corner-to-corner width:
// columns are 0.866 s apart, rows 0.75 s, and each row shifts by half a column. For s = 0.04, cell
// (1, 2) has its centre at about x 0.0693, z 0.06.
v3 tt_tile_cell_centre(f32 x, f32 z, f32 s) {
  i32 q = 0, r = 0;
  tt_hex_cell_at(v3{x, 0, z}, s, true, &q, &r);
  return v3{((f32)q + (f32)r * 0.5f) * s * 0.8660254f, 0, (f32)r * s * 0.75f};
}

namespace {

// a / 255 for every alpha byte, the same values the division gives.
struct AlphaTable {
  f32 v[256];
};
constexpr AlphaTable make_alpha_table() {
  AlphaTable t = {};
  for (u32 i = 0; i < 256; ++i) t.v[i] = (f32)i / 255.0f;
  return t;
}
constexpr AlphaTable kAlpha = make_alpha_table();

// The columns of row `cv` whose centres may lie inside the triangle: the barycentric conditions
// solved for the column in double precision, each bound widened by far more than the single
// precision test can differ from it and by two texels, so that the exact test in the loop still
// decides every texel at the triangle's edges. An edge too steep to bound well is not used.
void row_span(f64 cv, f64 u0, f64 v0, f64 du1, f64 dv1, f64 du2, f64 dv2, f64 d, u32 n, u32* lo, u32* hi) {
  // d * b1 = (cu - u0) dv2 - (cv - v0) du2, d * b2 = (cv - v0) du1 - (cu - u0) dv1: both linear in cu.
  const f64 cvv = cv - v0;
  // The three conditions are b1 >= 0, b2 >= 0 and b1 + b2 <= 1, each written as a slope a and a
  // constant c. The caller has already rejected a d near zero, so the divisions hold.
  const f64 a[3] = {dv2 / d, -dv1 / d, (dv2 - dv1) / d};
  const f64 c[3] = {-cvv * du2 / d, cvv * du1 / d, (cvv * du1 - cvv * du2) / d};
  f64 low = -1e30, high = 1e30;
  for (u32 k = 0; k < 3; ++k) {
    // a cu' + c >= 0 (k 0, 1) or a cu' + c <= 1 (k 2), with cu' = cu - u0 in -1..1.
    const f64 err = 1e-5 * (fabs(a[k]) + fabs(c[k]) + 1.0);
    if (!(fabs(a[k]) * 0.5 > err)) continue;  // the bound would be wider than the atlas
    const bool ge = k < 2;
    const f64 x = ((ge ? 0.0 : 1.0) - c[k]) / a[k] + u0;
    const f64 slack = err / fabs(a[k]);
    // A rising line that must stay above its limit, or a falling one that must stay below, bounds
    // the span from the left; the other two cases bound it from the right.
    if ((a[k] > 0) == ge) low = fmax(low, x - slack);
    else high = fmin(high, x + slack);
  }
  // Column i has its centre at (i + 0.5) / n, so u becomes u * n - 0.5, with two texels of margin.
  // With n = 1024, a low bound of 0.25 gives 253.5 and the span starts at column 253.
  const f64 first = low * (f64)n - 0.5 - 2.0, last = high * (f64)n - 0.5 + 2.0;
  // The negated test also catches NaN. An end of 0 stays empty after the caller narrows the span,
  // since hi is exclusive. Where no condition gave a bound, the values of 1e30 are clamped to the
  // full row.
  if (!(first <= last)) {
    *lo = 1, *hi = 0;
    return;
  }
  *lo = first <= 0 ? 0 : (first >= (f64)n ? n : (u32)first);
  *hi = last < 0 ? 0 : (last >= (f64)n ? n : (u32)last + 1);
}

}  // namespace

// Paints the part of a picture that falls on one triangle. u and v say where the triangle lies on
// the canvas, and p.x and p.z say where it lies under the picture: each texel centre becomes
// barycentric weights, then a model position, then picture coordinates s and t. The picture must
// be at least one texel in each direction, and the canvas must hold size * size RGBA texels.
void tt_tile_project_triangle(const TtTileProjection* pp, const TtTileVertex* p0, const TtTileVertex* p1,
                              const TtTileVertex* p2) {
  if (!pp->preview) {
    v3 e1 = v3_sub(p1->p, p0->p), e2 = v3_sub(p2->p, p0->p);
    f32 ny = e2.x * e1.z - e2.z * e1.x;
    f32 nx = e2.z * e1.y - e1.z * e2.y;
    f32 nz = e1.x * e2.y - e2.x * e1.y;
    // Keeps faces that point up and whose normal lies within about 63 degrees of vertical: ny
    // squared must be at least 0.2 of the squared length, a cosine of 0.447. Side walls and
    // triangles without area keep the base texture.
    if (!(ny > 0) || 0.2f * (nx * nx + ny * ny + nz * nz) > ny * ny) return;
  }
  f32 d = (p2->v - p0->v) * (p1->u - p0->u) - (p2->u - p0->u) * (p1->v - p0->v);
  // d is twice the signed area in UV space and divides every weight below. The negated tests
  // refuse NaN as well as tiny areas and scales of zero or less.
  if (!(fabsf(d) >= 1e-12f) || !(pp->scale_w > 0) || !(pp->scale_h > 0)) return;
  const u32 n = pp->size;
  auto clamp01 = [](f32 x) { return x < 0 ? 0.0f : (x > 1 ? 1.0f : x); };
  // Clamping clips UVs outside 0..1 at the atlas border; they do not wrap round.
  f32 umin = clamp01(fminf(p0->u, fminf(p1->u, p2->u))), umax = clamp01(fmaxf(p0->u, fmaxf(p1->u, p2->u)));
  f32 vmin = clamp01(fminf(p0->v, fminf(p1->v, p2->v))), vmax = clamp01(fmaxf(p0->v, fmaxf(p1->v, p2->v)));
  const f32 pw = (f32)pp->picture_width, ph = (f32)pp->picture_height;
  // Every texel's arithmetic is the formula's, term for term: only what does not change along a
  // row or a column is taken out of the loops, and columns that cannot be inside are not visited.
  const f32 u0 = p0->u, v0 = p0->v;
  const f32 du1 = p1->u - p0->u, dv1 = p1->v - p0->v, du2 = p2->u - p0->u, dv2 = p2->v - p0->v;
  const f32 dx1 = p1->p.x - p0->p.x, dx2 = p2->p.x - p0->p.x, dz1 = p1->p.z - p0->p.z, dz2 = p2->p.z - p0->p.z;
  const f32 fn = (f32)n;
  const u32 i_first = (u32)(umin * fn);
  // Finds the first column whose centre lies past umax. With n = 1024 and umax = 0.5, column 511
  // has its centre at 511.5 and is the last one in, so i_end is 512.
  u32 i_end = i_first;
  while (i_end < n && (f32)i_end + 0.5f <= umax * fn) ++i_end;
  const bool relief = pp->relief != 0.0f;  // k is exactly 1 without relief
  const u32 pwi = pp->picture_width, phi = pp->picture_height;
  for (u32 j = (u32)(vmin * fn); j < n && (f32)j + 0.5f <= vmax * fn; ++j) {
    const f32 cv = ((f32)j + 0.5f) / fn;
    const f32 cvv = cv - v0;
    const f32 r1 = cvv * du2, r2 = cvv * du1;
    u32 lo = 0, hi = 0;
    // The span is an estimate that is slightly too wide; it is cut to the bounding box here, and
    // the weight test in the loops makes the final decision.
    row_span(cv, u0, v0, du1, dv1, du2, dv2, d, n, &lo, &hi);
    if (lo < i_first) lo = i_first;
    if (hi > i_end) hi = i_end;
    u8* row = pp->canvas + (u64)j * n * 4;
    // The picture's texel at (s, t) blended into column i.
    auto blend = [&](u32 i, f32 s, f32 t) {
      // s and t are below 1, but the product can still round up to the full width or height, hence
      // the clamp to the last texel.
      u32 sx = (u32)(pw * s), ty = (u32)(ph * t);
      if (sx >= pwi) sx = pwi - 1;
      if (ty >= phi) ty = phi - 1;
      const u8* src = pp->picture + ((u64)ty * pwi + sx) * 4;
      u8* dst = row + (u64)i * 4;
      const f32 a = kAlpha.v[src[3]];
      f32 k = 1.0f;
      if (relief) {
        // Relief darkens the picture where the canvas is dark, so the base texture's shading shows
        // through. Brightness 0.4 with relief 0.5 gives k = 1 - 0.6 * 0.5 = 0.7. The canvas must
        // be read here, before its colour is overwritten.
        f32 lum = (0.2126f * dst[0] + 0.7152f * dst[1] + 0.0722f * dst[2]) / 255.0f;
        k = 1.0f - (1.0f - lum) * pp->relief;
      }
      const f32 keep = 1.0f - a;
      for (u32 c = 0; c < 3; ++c) {
        // Adding 0.5 makes the cut to an integer round to nearest: old 100 and new 200 at alpha
        // 0.6 give 160.5, stored as 160.
        f32 v = (f32)dst[c] * keep + (f32)src[c] * k * a + 0.5f;
        dst[c] = (u8)(v < 0 ? 0 : (v > 255 ? 255 : (i32)v));
      }
      // The preview takes the picture's alpha, so its background stays transparent; an atlas keeps
      // the alpha of its base texture.
      if (pp->preview) dst[3] = src[3];
    };
    u32 i = lo;
#if defined(__SSE2__)
    // Four columns at a time: the same single-precision operations in the same order (each lane
    // rounds as the scalar code does), then the blend of the lanes inside.
    if (!pp->tile) {
      // The repeating mapping does not come this way, because it looks up a hex cell for each
      // texel; the loop after this block handles it.
      const __m128 vfn = _mm_set1_ps(fn), vhalf = _mm_set1_ps(0.5f), vu0 = _mm_set1_ps(u0), vd = _mm_set1_ps(d);
      const __m128 vdv1 = _mm_set1_ps(dv1), vdv2 = _mm_set1_ps(dv2), vr1 = _mm_set1_ps(r1), vr2 = _mm_set1_ps(r2);
      const __m128 vx0 = _mm_set1_ps(p0->p.x), vz0 = _mm_set1_ps(p0->p.z), vdx1 = _mm_set1_ps(dx1), vdx2 = _mm_set1_ps(dx2);
      const __m128 vdz1 = _mm_set1_ps(dz1), vdz2 = _mm_set1_ps(dz2), vox = _mm_set1_ps(pp->origin_x), voz = _mm_set1_ps(pp->origin_z);
      const __m128 vc = _mm_set1_ps(pp->cos_t), vs = _mm_set1_ps(pp->sin_t), vsw = _mm_set1_ps(pp->scale_w);
      const __m128 vsh = _mm_set1_ps(pp->scale_h), vow = _mm_set1_ps(pp->offset_w), voh = _mm_set1_ps(pp->offset_h);
      const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
      // Stops when fewer than four columns are left, and the scalar loop goes on from the same i.
      // Because hi is at most n, the four-texel load and store stay inside the row.
      for (; i + 4 <= hi; i += 4) {
        const __m128 ci = _mm_cvtepi32_ps(_mm_setr_epi32((i32)i, (i32)i + 1, (i32)i + 2, (i32)i + 3));
        const __m128 cuu = _mm_sub_ps(_mm_div_ps(_mm_add_ps(ci, vhalf), vfn), vu0);
        const __m128 b1 = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(cuu, vdv2), vr1), vd);
        const __m128 b2 = _mm_div_ps(_mm_sub_ps(vr2, _mm_mul_ps(cuu, vdv1)), vd);
        __m128 in = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(b1, zero), _mm_cmpge_ps(b2, zero)),
                               _mm_cmple_ps(_mm_add_ps(b1, b2), one));
        // Four texels outside the triangle need no picture coordinates; the second mask below does
        // the same for those outside the picture.
        if (!_mm_movemask_ps(in)) continue;
        const __m128 x = _mm_sub_ps(_mm_add_ps(_mm_add_ps(vx0, _mm_mul_ps(b1, vdx1)), _mm_mul_ps(b2, vdx2)), vox);
        const __m128 z = _mm_sub_ps(_mm_add_ps(_mm_add_ps(vz0, _mm_mul_ps(b1, vdz1)), _mm_mul_ps(b2, vdz2)), voz);
        const __m128 s = _mm_add_ps(_mm_add_ps(_mm_div_ps(_mm_add_ps(_mm_mul_ps(vc, x), _mm_mul_ps(vs, z)), vsw), vhalf), vow);
        const __m128 t = _mm_add_ps(_mm_add_ps(_mm_div_ps(_mm_sub_ps(_mm_mul_ps(vc, z), _mm_mul_ps(vs, x)), vsh), vhalf), voh);
        in = _mm_and_ps(in, _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(s, zero), _mm_cmplt_ps(s, one)),
                                       _mm_and_ps(_mm_cmpge_ps(t, zero), _mm_cmplt_ps(t, one))));
        const u32 mask = (u32)_mm_movemask_ps(in);
        if (!mask) continue;
        alignas(16) f32 ss[4], ts[4];
        // Lanes outside the mask keep 0 and fetch nothing, because their s and t may point outside
        // the picture. Whatever is computed for them is discarded at the store.
        alignas(16) u32 texel[4] = {0, 0, 0, 0};
        _mm_store_ps(ss, s);
        _mm_store_ps(ts, t);
        for (u32 l = 0; l < 4; ++l) {
          if (!(mask & (1u << l))) continue;
          u32 sx = (u32)(pw * ss[l]), ty = (u32)(ph * ts[l]);
          if (sx >= pwi) sx = pwi - 1;
          if (ty >= phi) ty = phi - 1;
          memcpy(&texel[l], pp->picture + ((u64)ty * pwi + sx) * 4, 4);
        }
        // The blend of the four texels, channel by channel, as the per-texel code computes it.
        u8* dst = row + (u64)i * 4;
        const __m128i old = _mm_loadu_si128((const __m128i*)dst), pic = _mm_load_si128((const __m128i*)texel);
        const __m128i byte = _mm_set1_epi32(0xFF);
        auto channel = [&](__m128i v, int shift) { return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, shift), byte)); };
        const __m128 dr = channel(old, 0), dg = channel(old, 8), db = channel(old, 16);
        const __m128 sr = channel(pic, 0), sg = channel(pic, 8), sb = channel(pic, 16);
        const __m128i sa = _mm_srli_epi32(pic, 24);
        // Division gives the same value as kAlpha, so a texel comes out the same in a vector lane
        // and in the scalar tail.
        const __m128 a = _mm_div_ps(_mm_cvtepi32_ps(sa), _mm_set1_ps(255.0f));
        const __m128 keep = _mm_sub_ps(one, a);
        __m128 k = one;
        if (relief) {
          const __m128 lum = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2126f), dr), _mm_mul_ps(_mm_set1_ps(0.7152f), dg)),
                                                   _mm_mul_ps(_mm_set1_ps(0.0722f), db)),
                                        _mm_set1_ps(255.0f));
          k = _mm_sub_ps(one, _mm_mul_ps(_mm_sub_ps(one, lum), _mm_set1_ps(pp->relief)));
        }
        // v = d (1 - a) + s k a + 0.5 lies in 0.5..256: the byte is its integer part, at most 255.
        auto mixed = [&](__m128 d, __m128 src) {
          const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d, keep), _mm_mul_ps(_mm_mul_ps(src, k), a)), vhalf);
          // Truncation matches the scalar code's integer cast, and the minimum keeps a sum such as
          // 255.5 from becoming 256 and spilling into the next channel.
          return _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(255.0f)));
        };
        // Alpha follows the same rule as in blend: the picture's for a preview, the old value
        // otherwise.
        const __m128i alpha = pp->preview ? _mm_slli_epi32(sa, 24) : _mm_andnot_si128(_mm_set1_epi32(0x00FFFFFF), old);
        const __m128i out = _mm_or_si128(_mm_or_si128(mixed(dr, sr), _mm_slli_epi32(mixed(dg, sg), 8)),
                                         _mm_or_si128(_mm_slli_epi32(mixed(db, sb), 16), alpha));
        const __m128i sel = _mm_castps_si128(in);
        // All four texels are written, so lanes outside the mask get their old bytes back.
        _mm_storeu_si128((__m128i*)dst, _mm_or_si128(_mm_and_si128(sel, out), _mm_andnot_si128(sel, old)));
      }
    }
#endif
    for (; i < hi; ++i) {
      const f32 cuu = ((f32)i + 0.5f) / fn - u0;
      f32 b1 = (cuu * dv2 - r1) / d;
      f32 b2 = (r2 - cuu * dv1) / d;
      // Weights of exactly 0 and a sum of exactly 1 count as inside, so a texel centre on a shared
      // edge is not left out by both triangles.
      if (!(b1 >= 0 && b2 >= 0 && b1 + b2 <= 1)) continue;
      f32 x = p0->p.x + b1 * dx1 + b2 * dx2 - pp->origin_x;
      f32 z = p0->p.z + b1 * dz1 + b2 * dz2 - pp->origin_z;
      if (pp->tile) {
        // Measuring from the centre of the texel's own cell makes the picture start afresh in
        // every hexagon.
        v3 c = tt_tile_cell_centre(x, z, pp->cell_size);
        x -= c.x;
        z -= c.z;
      }
      f32 s = (pp->cos_t * x + pp->sin_t * z) / pp->scale_w + 0.5f + pp->offset_w;
      f32 t = (pp->cos_t * z - pp->sin_t * x) / pp->scale_h + 0.5f + pp->offset_h;
      // Wraps the coordinates so that a picture smaller than its cell repeats: -0.25 becomes 0.75.
      if (pp->tile) {
        s -= floorf(s);
        t -= floorf(t);
      }
      // Without wrapping, texels beyond the picture's border keep what the canvas already holds.
      if (!(s >= 0 && s < 1 && t >= 0 && t < 1)) continue;
      blend(i, s, t);
    }
  }
}

// Finds the catalogue item that serves as template for a base; a base outside 1..3 selects the
// first name. Items made by tt_vorel_tile_add copy the template's base_mesh but have their texture
// name cleared, so the length test stops a baked tile from becoming a template.
i32 tt_tile_base_item(const TtVorelBundle* b, u32 base) {
  if (!b) return -1;
  const char* name = kBaseNames[base >= 1 && base <= 3 ? base : 0];
  for (u32 i = 0; i < b->item_count; ++i)
    if (strcmp(b->items[i].base_mesh.value, name) == 0 && b->items[i].texture.len) return (i32)i;
  return -1;
}

// Makes one of three results: a preview texture left in tb->preview (returns 0), a UV template PNG
// (returns 0), or an atlas added to the store (returns its index). Failure returns -1. The mesh
// must be ready and the base texture read in beforehand. Canvas memory belongs to the caller's
// allocator and is not freed here, while decoded images are.
i32 tt_tile_atlas_bake(TtVorelBundle* b, TtTileBuilder* tb, TtAssetStore* store, AssetSystem* assets,
                       RendererState* renderer, u32 template_index, u32 uv_template, u32 preview, Allocator* allocator) {
  if (!b || !tb || !assets || template_index >= b->item_count || tb->base >= 4) return -1;
  const TtVorelItem* item = &b->items[template_index];
  const TtVorelMesh* mesh = &b->meshes[item->mesh];
  if (!tt_handle_valid(mesh->asset) || !asset_is_ready(assets, mesh->asset)) return -1;
  const ModelBlobAsset* model = (const ModelBlobAsset*)asset_get_data(assets, mesh->asset);
  const ByteBuffer* base_tex = &b->base_textures[tb->base];
  if (!model || !base_tex->ok || !base_tex->data) return -1;

  const u32 n = preview ? TT_TILE_PREVIEW_SIZE : (item->footprint_hex_count < 2 ? TT_TILE_ATLAS_SMALL : TT_TILE_ATLAS_LARGE);
  ImageDecodeOptions opt = {};
  opt.flip_vertical = item->shares_mesh ? 1 : 0;
  ImageInfo info = {};
  u8* base_px = image_decode(base_tex->data, base_tex->size, &opt, &info);
  if (!base_px || !info.width || !info.height) {
    image_free(base_px, &info);
    return -1;
  }
  u8* canvas = (u8*)allocator_alloc(allocator, (u64)n * n * 4);
  if (!canvas) {
    image_free(base_px, &info);
    return -1;
  }
  // The base texture covers the whole atlas first, so walls and any part the picture does not
  // reach keep their usual look.
  canvas_blit_scaled(canvas, n, base_px, info.width, info.height);
  image_free(base_px, &info);

  u8* pic = nullptr;
  ImageInfo pinfo = {};
  if (!uv_template) {
    // tb->image is the store index plus one, with 0 for no picture: 3 means entry 2.
    if (!store || tb->image == 0 || tb->image > store->count) return -1;
    const TtAssetEntry* e = &store->entries[tb->image - 1];
    ImageDecodeOptions po = {};
    po.apply_orientation = 1;
    pic = e->data ? image_decode(e->data, e->size, &po, &pinfo) : nullptr;
    if (!pic || !pinfo.width || !pinfo.height) {
      image_free(pic, &pinfo);
      return -1;
    }
  }
  u8* pview = nullptr;
  if (preview) {
    pview = (u8*)allocator_alloc(allocator, (u64)n * n * 4);
    if (!pview) {
      image_free(pic, &pinfo);
      return -1;
    }
    memset(pview, 0, (u64)n * n * 4);
  }

  bool ok = true;
  // In this mode the picture already is an atlas laid out for the mesh, so it is stretched over
  // the canvas and no triangle is projected.
  if (tb->uv_mode == 1 && !preview && !uv_template) {
    canvas_blit_scaled(canvas, n, pic, pinfo.width, pinfo.height);
  } else {
    const f32 W = 2 * item->half_extents.x, D = 2 * item->half_extents.z;
    TtTileProjection proj = {};
    if (pic) {
      const f32 aspect = (f32)pinfo.height / (f32)pinfo.width;
      const f32 E = W * aspect;
      // E is the picture's depth when it spans the tile's width W. Mapping 0 fits the picture
      // inside the tile, 1 covers the tile, and others use one cell. With W = 0.10, D = 0.08 and a
      // 200 by 100 picture, E is 0.05: fitting gives 0.10 by 0.05, covering 0.16 by 0.08.
      f32 m = tb->mapping == 0 ? fminf(E, D) : (tb->mapping == 1 ? fmaxf(E, D) : b->cell_size);
      // Each scale step is a quarter of the fitted size: 2 gives 1.5 times, -3 gives 0.25. At -4
      // the size is 0, which the projection refuses.
      f32 k = (1.0f + (f32)tb->scale * 0.25f) * m;
      proj.picture = pic;
      proj.picture_width = pinfo.width;
      proj.picture_height = pinfo.height;
      proj.scale_h = k;
      proj.scale_w = k * ((f32)pinfo.width / (f32)pinfo.height);
    }
    proj.canvas = canvas;
    proj.size = n;
    // Rotation counts sixths of a turn, the symmetry of a hexagon: 2 is 120 degrees.
    f32 theta = (f32)tb->rotation * 60.0f * 0.017453292519943f;
    proj.cos_t = cosf(theta);
    proj.sin_t = sinf(theta);
    proj.relief = (f32)tb->relief * 0.25f;
    proj.tile = tb->mapping == 2 ? 1 : 0;
    proj.cell_size = b->cell_size;
    // Offsets count eighths of the picture's own size, so 4 moves it by half whatever its scale.
    proj.offset_w = (f32)tb->offset_x / 8.0f;
    proj.offset_h = (f32)tb->offset_z / 8.0f;
    TtTileProjection prev = {};
    if (preview) {
      // The preview samples the atlas canvas that the first pass painted, or the picture itself
      // when that is the atlas. Scale 1 and no rotation make its projection s = x + 0.5, which
      // undoes the 0.5 subtracted from the UVs below.
      bool uv = tb->uv_mode == 1;
      prev.picture = uv ? pic : canvas;
      prev.picture_width = uv ? pinfo.width : n;
      prev.picture_height = uv ? pinfo.height : n;
      prev.canvas = pview;
      prev.size = n;
      prev.scale_w = prev.scale_h = 1;
      prev.cos_t = 1;
      prev.preview = 1;
    }
    // One divisor for both axes keeps the tile's proportions in the square preview; the fallback
    // to 1 avoids dividing by zero for an item without extent.
    const f32 M = fmaxf(W, D) > 0 ? fmaxf(W, D) : 1.0f;

    ok = blob_array_ok(&model->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset));
    u32 mesh_count = ok ? model->meshes.size / sizeof(MeshBlobAsset) : 0;
    // A blob's offset counts from the address of its own BlobPtr, so the record must be read in
    // place and not through a copy.
    const MeshBlobAsset* meshes = mesh_count ? (const MeshBlobAsset*)((const u8*)&model->meshes + model->meshes.offset) : nullptr;
    // Two passes when previewing: the top faces are painted into the atlas first, then the
    // preview shows each top face with the texture it will carry.
    for (u32 pass = 0; ok && pass < (preview && tb->uv_mode != 1 ? 2u : 1u); ++pass) {
      for (u32 mi = 0; ok && mi < mesh_count; ++mi) {
        const BlobPtr* subs = &meshes[mi].submeshes;
        if (!blob_array_ok(subs, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset))) {
          ok = false;
          break;
        }
        u32 sub_count = subs->size / sizeof(SubMeshBlobAsset);
        const SubMeshBlobAsset* sub = sub_count ? (const SubMeshBlobAsset*)((const u8*)subs + subs->offset) : nullptr;
        for (u32 si = 0; si < sub_count; ++si) {
          TempScope scope;
          temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
          Allocator sa;
          arena_allocator(&sa, scope.arena);
          // The decoded arrays live in scratch memory that is given back after every submesh, so
          // nothing may keep a pointer to them past the triangle loop.
          SubMeshDesc sd = submesh_blob_decode(&sub[si], &sa);
          u32 tris = sd.positions && sd.uvs && sd.indices ? sd.index_count / 3 : 0;
          for (u32 t = 0; t < tris; ++t) {
            TtTileVertex v[3];
            bool inside = true;
            for (u32 c = 0; c < 3; ++c) {
              u32 idx = sd.index_format == GPU_INDEX_FORMAT_U32 ? ((const u32*)sd.indices)[t * 3 + c]
                                                                 : ((const u16*)sd.indices)[t * 3 + c];
              // An index past the vertex count drops the whole triangle before the arrays are read
              // with it.
              if (idx >= sd.vertex_count) inside = false;
              if (!inside) break;
              v[c] = TtTileVertex{sd.uvs[idx].x, sd.uvs[idx].y, sd.positions[idx]};
            }
            if (!inside) continue;
            if (uv_template) {
              draw_edge(canvas, n, &v[0], &v[1]);
              draw_edge(canvas, n, &v[1], &v[2]);
              draw_edge(canvas, n, &v[2], &v[0]);
              continue;
            }
            // A projected preview paints the atlas in pass 0 and is drawn in pass 1, since a
            // triangle may show atlas texels that a later one paints. When the picture is the
            // atlas itself, one pass does both.
            bool last_pass = !preview || tb->uv_mode == 1 || pass == 1;
            if (pass == 0 && tb->uv_mode != 1) tt_tile_project_triangle(&proj, &v[0], &v[1], &v[2]);
            if (preview && last_pass) {
              // The projection skips its own facing test for previews, so faces that point down or
              // stand upright are dropped here; otherwise they could draw over the top.
              f32 up = (v[2].p.x - v[0].p.x) * (v[1].p.z - v[0].p.z) - (v[1].p.x - v[0].p.x) * (v[2].p.z - v[0].p.z);
              if (!(up > 0)) continue;
              TtTileVertex w[3];
              // The roles swap: the model position becomes the place on the canvas and the UV
              // becomes the place in the picture. A vertex at x = 0 lands in the middle of the
              // canvas, and u = 0.75 is stored as 0.25.
              for (u32 c = 0; c < 3; ++c)
                w[c] = TtTileVertex{v[c].p.x / M + 0.5f, v[c].p.z / M + 0.5f, v3{v[c].u - 0.5f, 0, v[c].v - 0.5f}};
              tt_tile_project_triangle(&prev, &w[0], &w[1], &w[2]);
            }
          }
          temp_scope_end(&scope);
        }
      }
    }
  }
  image_free(pic, &pinfo);
  if (!ok) return -1;

  if (preview) {
    GpuTextureDesc d = {};
    d.data = pview;
    d.data_size = n * n * 4;
    d.data_type = 1;
    d.width = n;
    d.height = n;
    d.srgb = 1;
    GpuTexture tex = gpu_make_texture(&d);
    if (!tex) return -1;
    // The old preview is destroyed once its successor exists, so a failed upload leaves the
    // previous one showing.
    if (tt_handle_valid(tb->preview)) gpu_destroy_texture(tb->preview);
    tb->preview = tex;
    return 0;
  }
  if (uv_template) return finish_png(canvas, n, item->base_mesh.value, allocator);
  return store ? tt_asset_store_add_rgba(store, renderer, "VOREL tile atlas", canvas, n, n) : -1;
}

// Packs the settings that change the pixels into one number, each factor being the number of
// values that setting may take. One step of rotation moves the result by 5 * 7 * 9 * 9 * 2 = 5670.
// Values outside those spans can collide. Biome and name are left out, as they do not affect the
// image.
u64 tt_tile_settings_sig(const TtTileBuilder* t) {
  u64 s = 4 * ((u64)t->image + 1) + t->base;
  s = 3 * s + t->mapping;
  s = 6 * s + t->rotation;
  s = 5 * s + t->relief;
  s = 7 * s + (u64)(i64)t->scale;
  s = 9 * s + (u64)(i64)t->offset_x;
  s = 9 * s + (u64)(i64)t->offset_z;
  return 2 * s + t->uv_mode + 404;
}

// Derives the id from the content, so the same atlas, picture, biome and name give the same id
// again, and the builder can find an existing tile instead of adding a second.
void tt_tile_id_make(char* out, u32 out_size, u32 base, const char* atlas_hash, const char* picture_hash, u32 biome,
                     const char* name) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  String text = string_formatf(&a, "%/%/%/%", atlas_hash ? atlas_hash : "", picture_hash ? picture_hash : "", biome,
                               name ? name : "");
  String128Bytes digest = tt_sha256_hex(text.value, (u32)text.len);
  char id[160];
  format_textf(id, sizeof(id), "tile-%-%", base, digest.value);
  // Cuts the id to 63 characters: seven for the prefix, such as tile-2-, and 56 of the digest's 64
  // digits.
  id[63] = 0;
  format_textf(out, out_size, "%", (const char*)id);
  temp_scope_end(&scope);
}

// Adds a baked tile to the catalogue as a copy of its base item with the texture, picture and
// names replaced. Returns the new index, or -1. It does not look for an existing item with this
// id.
i32 tt_vorel_tile_add(TtVorelBundle* b, TtAssetStore* store, RendererState* renderer, const char* id,
                      const char* atlas_name, const char* name, const char* biome_name, const char* picture_name,
                      const char* saves_dir) {
  // The length test comes first so that the characters at 5 and 6 exist. The digit at 5 selects
  // the base, 0 to 3.
  if (!b || !store || !id || strlen(id) <= 6 || strncmp(id, "tile-", 5) != 0 || id[5] < '0' || id[5] > '3' ||
      id[6] != '-' || b->item_count >= TT_VOREL_MAX_ITEMS)
    return -1;
  i32 tmpl = tt_tile_base_item(b, (u32)(id[5] - '0'));
  if (tmpl < 0) return -1;
  (void)renderer;
  // The store checks the name (hex digits only) and the content against it before reading.
  i32 atlas = tt_asset_store_load(store, saves_dir ? saves_dir : "saves", atlas_name ? atlas_name : "", name);
  if (atlas < 0 || !store->entries[atlas].has_texture) return -1;
  // The picture is optional: if it cannot be loaded, the tile is still added, with an empty image
  // hash.
  i32 picture = picture_name && picture_name[0] ? tt_asset_store_load(store, saves_dir ? saves_dir : "saves", picture_name, name) : -1;
  const TtAssetEntry* ae = &store->entries[atlas];
  // The count grows after the last check that can fail, so a refused tile leaves the catalogue
  // unchanged.
  u32 index = b->item_count++;
  TtVorelItem* item = &b->items[index];
  *item = b->items[tmpl];
  string64_set(&item->id, id);
  string64_set(&item->atlas_key, ae->key.value);
  const char* ph = picture >= 0 ? store->entries[picture].hash.value : "";
  item->image_hash = {};
  item->image_hash.len = (u32)strnlen(ph, 127);
  memcpy(item->image_hash.value, ph, item->image_hash.len);
  string64_set(&item->name, name && name[0] ? name : b->items[tmpl].base_mesh.value);
  item->biome = tt_vorel_biome_find(biome_name);
  // The copied texture names, reads and handles belong to the template's loading and must not be
  // carried on by this item. The cleared texture name also marks it as no base for
  // tt_tile_base_item.
  item->texture = {};
  item->texture_path = {};
  item->thumbnail_path = {};
  item->texture_read = nullptr;
  item->texture_asset = item->thumbnail_asset = 0;
  item->texture_upload = item->thumbnail_upload = 0;
  // Material and texture are the store entry's own and already usable, so the ready flags are set
  // at once and pieces need not wait for a load.
  item->material = ae->material;
  item->gpu_texture = item->thumbnail_texture = ae->texture;
  item->material_ready = item->thumbnail_ready = 1;
  return (i32)index;
}

void tt_tile_builder_attach(EcsWorld* world, TtTileBuilder* builder, const char* saves_dir) {
  u32 index = ecs_resource_find(world, "TtTileBuilderRef");
  if (!index) index = ecs_resource_add(world, sizeof(TtTileBuilderRef), alignof(TtTileBuilderRef), "TtTileBuilderRef");
  TtTileBuilderRef* ref = (TtTileBuilderRef*)ecs_resource_ensure(world, index);
  ref->builder = builder;
  format_textf(ref->saves_dir, sizeof(ref->saves_dir), "%", saves_dir && saves_dir[0] ? saves_dir : "saves");
}

static TtTileBuilderRef* builder_ref(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtTileBuilderRef") : 0;
  return index ? (TtTileBuilderRef*)ecs_resource_get(world, index) : nullptr;
}

TtTileBuilder* tt_tile_builder_of(EcsWorld* world) {
  TtTileBuilderRef* ref = builder_ref(world);
  return ref ? ref->builder : nullptr;
}

const char* tt_tile_saves_dir(EcsWorld* world) {
  TtTileBuilderRef* ref = builder_ref(world);
  return ref ? ref->saves_dir : "saves";
}

// The builder's picture, read in: stored in the custom asset store and chosen, its file name
// offered as the tile's name.
static void take_picture(TtTileBuilder* tb, TtAssetStore* store, RendererState* renderer, EcsWorld* world) {
  // Does nothing while no read is pending or one is still running. A finished read is settled in
  // this one call, whether it worked or not, and its fields are cleared at the end so that the
  // next call returns here.
  if (!tb->image_read) return;
  u32 state = os_read_file_poll(tb->image_read);
  if (state == FILE_READ_RUNNING) return;
  bool ok = false;
  if (state == FILE_READ_DONE) {
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    Allocator a;
    arena_allocator(&a, scope.arena);
    ByteBuffer buf = {};
    if (os_read_file_copy(tb->image_read, &buf, &a)) {
      // The byte count must equal the size recorded for the picture, so a file that was cut short
      // or has changed is refused.
      if (buf.ok && buf.size == tb->image_size && store) {
        i32 index = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, tb->image_name.value, "", buf.data, buf.size);
        if (index >= 0 && tt_custom_image_decode(&store->entries[index], renderer)) {
          tb->image = (u32)index + 1;
          ui_text_field_set_text(&tb->name_field, tb->image_name.value, tb->image_name.len);
          ok = true;
        }
      }
    } else {
      os_read_file_release(tb->image_read);
    }
    temp_scope_end(&scope);
  } else {
    os_read_file_release(tb->image_read);
  }
  if (!ok) tt_hud_toast(world, "Could not read tile image");
  // Comes after the bytes have been copied and handed to the store, because the arena is destroyed
  // whether or not the picture was accepted.
  if (tb->image_arena) arena_destroy(tb->image_arena);
  tb->image_arena = nullptr;
  tb->image_read = nullptr;
  tb->image_data = nullptr;
}

// The tile base's raw texture file, read in: copied into the pack's arena.
static bool take_base_texture(TtVorelBundle* b, TtTileBuilder* tb, EcsWorld* world) {
  // Returns false only when the read failed. True also covers a read still running, so the caller
  // must check the texture itself.
  if (!b->base_texture_read) return true;
  u32 state = os_read_file_poll(b->base_texture_read);
  if (state == FILE_READ_DONE) {
    Allocator a;
    arena_allocator(&a, b->arena);
    ByteBuffer buf = {};
    if (os_read_file_copy(b->base_texture_read, &buf, &a) && b->base_texture_base < 4) b->base_textures[b->base_texture_base] = buf;
    else if (!buf.ok) os_read_file_release(b->base_texture_read);
    b->base_texture_read = nullptr;
  } else if (state == FILE_READ_FAILED) {
    os_read_file_release(b->base_texture_read);
    b->base_texture_read = nullptr;
    // Dropping the request and closing the builder keeps the next call from starting the same
    // failing read again.
    tb->request = 0;
    tb->open = 0;
    tt_hud_toast(world, "Could not load base texture");
    return false;
  }
  return true;
}

static void write_saved_blob(const char* saves_dir, const TtAssetEntry* e) {
  // Files are named by the hash of their content, so a second write replaces a file with the same
  // bytes. An entry without data or without a full 64-digit hash is skipped.
  if (!e || !e->data || e->hash.len != 64) return;
  char path[700];
  format_textf(path, sizeof(path), "%/assets", saves_dir);
  os_make_dir_all(path);
  // The name is the store's own hash of the bytes: 64 hex digits, nothing from a document.
  format_textf(path, sizeof(path), "%/assets/%", saves_dir, e->hash.value);
  os_write_file_atomic(path, e->data, e->size, 0);
}

// The builder's step, meant to be called repeatedly. While the base texture or the mesh is loading
// it returns with the request still set, and a later call carries on. Once both are there, it
// makes one preview or serves one request.
void tt_tile_builder_bake(TtVorelBundle* b, EcsWorld* world, RendererState* renderer, AssetSystem* assets,
                          EcsQuery* pieces) {
  TtTileBuilder* tb = tt_tile_builder_of(world);
  if (!b || !tb) return;
  TtAssetStore* store = tt_asset_store_of(world);
  take_picture(tb, store, renderer, world);
  if (!take_base_texture(b, tb, world)) return;

  const u64 sig = tt_tile_settings_sig(tb);
  // A preview is made when no request waits, the builder is open with a picture, and a setting
  // differs from the last one shown.
  const bool preview = tb->request == 0 && tb->open == 1 && tb->image != 0 && sig != tb->last_settings;
  if (tb->request == 0 && !preview) return;
  i32 tmpl = tt_tile_base_item(b, tb->base);
  if (tmpl < 0) {
    tb->request = 0;
    tt_hud_toast(world, "Base mesh unavailable");
    return;
  }
  tt_vorel_bundle_load_item(b, assets, (u32)tmpl);
  const u32 base = tb->base < 4 ? tb->base : 0;
  if (!b->base_textures[base].ok) {
    // One base texture is read at a time; if another is still on its way, this base waits for a
    // later call.
    if (!b->base_texture_read) {
      b->base_texture_base = base;
      b->base_texture_read = tt_vorel_bundle_read_file(b, b->items[tmpl].texture.value);
    }
    return;
  }
  const TtVorelMesh* mesh = &b->meshes[b->items[tmpl].mesh];
  u32 state = assets && tt_handle_valid(mesh->asset) ? asset_get_state(assets, mesh->asset) : ASSET_FAILED;
  if (state == ASSET_FAILED) {
    tb->request = 0;
    // Recording the signature on failure stops the preview from trying, and showing this message,
    // on every call until a setting changes.
    tb->last_settings = sig;
    tt_hud_toast(world, "Could not load VOREL mesh");
    return;
  }
  if (!asset_is_ready(assets, mesh->asset)) return;

  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  if (preview) {
    tt_tile_atlas_bake(b, tb, store, assets, renderer, (u32)tmpl, 0, 1, &a);
    tb->last_settings = sig;
    temp_scope_end(&scope);
    return;
  }
  const u32 r = tb->request;
  // Cleared before the work, so a bake that fails is reported once and not repeated.
  tb->request = 0;
  // Request 2 is the UV template, which needs neither a picture nor a free catalogue slot.
  if (r != 2 && (tb->image == 0 || b->item_count >= TT_VOREL_MAX_ITEMS)) {
    tt_hud_toast(world, "Select an image or free a catalog slot");
    temp_scope_end(&scope);
    return;
  }
  i32 result = tt_tile_atlas_bake(b, tb, store, assets, renderer, (u32)tmpl, r == 2 ? 1 : 0, 0, &a);
  if (result < 0 || r == 2) {
    tt_hud_toast(world, result < 0 ? "Could not bake VOREL tile" : "Saved UV template PNG");
    temp_scope_end(&scope);
    return;
  }
  // Entries are looked up after the bake, because the bake itself adds one to the store.
  const TtAssetEntry* atlas = &store->entries[result];
  const TtAssetEntry* picture = tb->image <= store->count ? &store->entries[tb->image - 1] : nullptr;
  char name[80];
  name[0] = 0;
  if (tb->name_field.text && tb->name_field.length > 0) {
    u32 len = (u32)tb->name_field.length < 63 ? (u32)tb->name_field.length : 63;
    memcpy(name, tb->name_field.text, len);
    name[len] = 0;
  }
  char id[80];
  tt_tile_id_make(id, sizeof(id), base, atlas->hash.value, picture ? picture->hash.value : "", tb->biome, name);
  const char* saves = tt_tile_saves_dir(world);
  // A tile with the same content is already in the catalogue under this id: it is used again, and
  // just its files are written.
  i32 index = tt_vorel_item_find(b, id);
  if (index < 0) {
    // The files first, so that the item is brought back from them as a table document would.
    write_saved_blob(saves, atlas);
    write_saved_blob(saves, picture);
    index = tt_vorel_tile_add(b, store, renderer, id, atlas->hash.value, name[0] ? name : b->items[tmpl].base_mesh.value,
                              tt_vorel_biome_name(tb->biome), picture ? picture->hash.value : "", saves);
  } else {
    write_saved_blob(saves, atlas);
    write_saved_blob(saves, picture);
  }
  if (index >= 0) {
    // The preview becomes the tile's thumbnail, so it is baked now if there is none or if the
    // settings changed since it was made.
    if (!tt_handle_valid(tb->preview) || tb->last_settings != sig) {
      tt_tile_atlas_bake(b, tb, store, assets, renderer, (u32)tmpl, 0, 1, &a);
    }
    if (tt_handle_valid(tb->preview)) b->items[index].thumbnail_texture = tb->preview;
    // The item uses this texture from here on. Clearing the builder's handle keeps the next
    // preview from destroying it, and clearing the signature makes that preview due.
    tb->preview = 0;
    tb->last_settings = 0;
    // History is recorded before and after the placement, so that the state without the new piece
    // is kept as well.
    tt_history_push(world, pieces);
    u64 e = tt_vorel_place_item(b, (u32)index, world, renderer, assets, pieces);
    char objects[700];
    format_textf(objects, sizeof(objects), "%/objects", saves);
    if (e && tt_saved_object_save(world, pieces, store, e, objects)) string64_set(&tb->last_tile_id, id);
    tt_history_push(world, pieces);
  }
  temp_scope_end(&scope);
}

// Brings a baked tile back from its id and the 60-digit atlas key that a piece carries. Returns
// the new catalogue index, or -1 if the arguments do not fit or no atlas is found.
i32 tt_vorel_tile_restore(EcsWorld* world, TtVorelBundle* b, const char* id, const char* atlas_key) {
  TtAssetStore* store = tt_asset_store_of(world);
  if (!b || !store || !id || strncmp(id, "tile-", 5) != 0 || !atlas_key || strlen(atlas_key) != 60) return -1;
  // Lower-case hex digits only, the form in which the atlas files are named.
  for (u32 i = 0; i < 60; ++i)
    if (!((atlas_key[i] >= '0' && atlas_key[i] <= '9') || (atlas_key[i] >= 'a' && atlas_key[i] <= 'f'))) return -1;
  const char* saves = tt_tile_saves_dir(world);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  char folder[700];
  format_textf(folder, sizeof(folder), "%/assets", saves);
  // The atlas file is named by its full hash; the piece keeps the key (its first 60 digits).
  char full[80] = {};
  // The store is asked first, and the folder is listed only when it does not know the key.
  i32 in_store = tt_asset_store_find(store, atlas_key);
  if (in_store >= 0) format_textf(full, sizeof(full), "%", store->entries[in_store].hash.value);
  PathList files = full[0] ? PathList{} : os_list_files(folder, nullptr, &a);
  for (u32 i = 0; i < files.count && !full[0]; ++i) {
    // Listed entries may carry a path, so the name is moved past the last slash before it is
    // compared.
    const char* name = files.items[i];
    for (const char* c = name; *c; ++c)
      if (*c == '/') name = c + 1;
    // The length test leaves out other files, and the first name that starts with the key ends the
    // search.
    if (strlen(name) == 64 && strncmp(name, atlas_key, 60) == 0) format_textf(full, sizeof(full), "%", name);
  }
  // The biome is not part of what a caller passes in, so a restored tile is listed as Common.
  i32 index = full[0] ? tt_vorel_tile_add(b, store, ecs_renderer_get(world), id, full, "", "Common", "", saves) : -1;
  temp_scope_end(&scope);
  return index;
}
