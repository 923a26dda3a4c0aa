// Hand-built piece meshes: cards and deck blocks, the d6 and doubling cube, the d20, the game
// board, the image token disc, the standee slab and the textured box. Each fills a SubMeshDesc
// from an arena; the make forms do so in a temp scope and upload through the given seam.
//
// The shapes are fixed up to a few sizes, so whatever does not depend on the inputs (normals,
// index lists, the disc's angles and texture corners, the d20's number tiles) sits in tables
// built at compile time, and the generators only compute what the sizes change. Every value is
// formed by the same float operations in the same order as the plain per-vertex form, so the
// bytes do not depend on which form runs.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#define TT_INLINE inline __attribute__((always_inline))

namespace {

struct Arrays {
  v3* positions;
  v3* normals;
  v2* uvs;
  u16* indices;
};

// The four arrays in one block, each starting on a 16-byte boundary. Every generator writes all
// of its elements, so only the padding behind each array is cleared.
TT_INLINE Arrays take_arrays(Arena* a, u32 vertices, u32 indices) {
  u64 n3 = (u64)vertices * sizeof(v3), n2 = (u64)vertices * sizeof(v2);
  u64 p3 = (n3 + 15) & ~15ull, p2 = (n2 + 15) & ~15ull, ni = (u64)indices * sizeof(u16);
  u8* block = (u8*)arena_alloc(a, 2 * p3 + p2 + ni, 16, 0);
  memset(block + n3, 0, p3 - n3);
  memset(block + p3 + n3, 0, p3 - n3);
  memset(block + 2 * p3 + n2, 0, p2 - n2);
  Arrays r;
  r.positions = (v3*)block;
  r.normals = (v3*)(block + p3);
  r.uvs = (v2*)(block + 2 * p3);
  r.indices = (u16*)(block + 2 * p3 + p2);
  return r;
}

// Copies one of the fixed tables below (at least 16 bytes) with 16-byte moves, the last one
// overlapping where the size is not a multiple of 16: for a few hundred bytes a plain constant
// size memcpy becomes a string move that takes longer to start than the copy itself.
TT_INLINE void copy_table(void* dst, const void* src, u64 n) {
  u8* d = (u8*)dst;
  const u8* s = (const u8*)src;
#pragma GCC unroll 128
  for (u64 i = 0; i + 16 <= n; i += 16) _mm_storeu_si128((__m128i*)(d + i), _mm_loadu_si128((const __m128i*)(s + i)));
  if (n % 16) _mm_storeu_si128((__m128i*)(d + n - 16), _mm_loadu_si128((const __m128i*)(s + n - 16)));
}

TT_INLINE void finish(SubMeshDesc* out, const Arrays& a, u32 vertices, u32 indices) {
  *out = SubMeshDesc{};
  out->vertex_count = vertices;
  out->index_count = indices;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = a.indices;
  out->positions = a.positions;
  out->normals = a.normals;
  out->uvs = a.uvs;
}

// One quad at vertex v and index i: corners about centre c across s = p x n by a and along p
// by b (lo - s a, lo + s a, hi + s a, hi - s a with lo, hi = c -+ p b), texture corners uv, two
// triangles 0-1-2 and 0-2-3. Each lane does the float operations of the per-component form in
// the same order; the four corners and normals are packed into three 16-byte stores each.
TT_INLINE __m128 load3(v3 a) { return _mm_setr_ps(a.x, a.y, a.z, 0.0f); }

TT_INLINE void store3x4(v3* out, __m128 c0, __m128 c1, __m128 c2, __m128 c3) {
  f32* f = &out->x;
  _mm_storeu_ps(f, _mm_blend_ps(c0, _mm_shuffle_ps(c1, c1, _MM_SHUFFLE(0, 0, 0, 0)), 8));
  _mm_storeu_ps(f + 4, _mm_shuffle_ps(c1, c2, _MM_SHUFFLE(1, 0, 2, 1)));
  _mm_storeu_ps(f + 8, _mm_blend_ps(_mm_shuffle_ps(c3, c3, _MM_SHUFFLE(2, 1, 0, 0)), _mm_shuffle_ps(c2, c2, _MM_SHUFFLE(2, 2, 2, 2)), 1));
}

TT_INLINE void put_quad(const Arrays& o, u32 v, u32 i, v3 c, v3 n, v3 p, f32 a, f32 b, const v2 uv[4]) {
  __m128 C = load3(c), N = load3(n), P = load3(p);
  __m128 S = _mm_sub_ps(_mm_mul_ps(_mm_shuffle_ps(P, P, _MM_SHUFFLE(3, 0, 2, 1)), _mm_shuffle_ps(N, N, _MM_SHUFFLE(3, 1, 0, 2))),
                        _mm_mul_ps(_mm_shuffle_ps(P, P, _MM_SHUFFLE(3, 1, 0, 2)), _mm_shuffle_ps(N, N, _MM_SHUFFLE(3, 0, 2, 1))));
  __m128 lo = _mm_add_ps(C, _mm_mul_ps(P, _mm_set1_ps(-b))), hi = _mm_add_ps(C, _mm_mul_ps(P, _mm_set1_ps(b)));
  __m128 sa = _mm_mul_ps(S, _mm_set1_ps(a)), sna = _mm_mul_ps(S, _mm_set1_ps(-a));
  store3x4(o.positions + v, _mm_add_ps(lo, sna), _mm_add_ps(lo, sa), _mm_add_ps(hi, sa), _mm_add_ps(hi, sna));
  store3x4(o.normals + v, N, N, N, N);
  _mm_storeu_ps(&o.uvs[v].x, _mm_setr_ps(uv[0].x, uv[0].y, uv[1].x, uv[1].y));
  _mm_storeu_ps(&o.uvs[v + 2].x, _mm_setr_ps(uv[2].x, uv[2].y, uv[3].x, uv[3].y));
  u16* idx = o.indices + i;
  idx[0] = (u16)v;
  idx[1] = (u16)(v + 1);
  idx[2] = (u16)(v + 2);
  idx[3] = (u16)v;
  idx[4] = (u16)(v + 2);
  idx[5] = (u16)(v + 3);
}

// The correctly rounded single-precision square root of a positive x, usable while the tables
// below are built at compile time (the same value as sqrtf): Newton steps in double from above,
// then the float nearest the root, found by comparing x with squares of midpoints between
// neighbouring floats (exact in double).
constexpr f32 const_sqrtf(f32 x) {
  if (x == 0.0f) return x;
  f64 v = x, y = v > 1.0 ? v : 1.0;
  for (u32 i = 0; i < 80; ++i) y = 0.5 * (y + v / y);
  f32 f = (f32)y;
  for (u32 i = 0; i < 2; ++i) {
    f32 up = __builtin_bit_cast(f32, __builtin_bit_cast(u32, f) + 1u);
    f64 mid = ((f64)f + (f64)up) * 0.5;
    if (v > mid * mid) f = up;
    f32 down = __builtin_bit_cast(f32, __builtin_bit_cast(u32, f) - 1u);
    mid = ((f64)down + (f64)f) * 0.5;
    if (v < mid * mid) f = down;
  }
  return f;
}

// The texture corners of an atlas cell: 1.5 pixels inside, v down.
TT_INLINE void atlas_uvs(TtRect px, v2 uv[4]) {
  uv[0] = v2{(px.x0 + 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f};
  uv[1] = v2{(px.x1 - 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f};
  uv[2] = v2{(px.x1 - 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f};
  uv[3] = v2{(px.x0 + 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f};
}

TT_INLINE void rect_uvs(TtRect r, v2 uv[4]) {
  uv[0] = v2{r.x0, r.y1};
  uv[1] = v2{r.x1, r.y1};
  uv[2] = v2{r.x1, r.y0};
  uv[3] = v2{r.x0, r.y0};
}

}  // namespace

void tt_mesh_add_atlas_quad(TtMeshBuild* m, v3 c, v3 n, v3 p, f32 a, f32 b, TtRect px) {
  v2 uv[4];
  atlas_uvs(px, uv);
  Arrays o = {m->positions, m->normals, m->uvs, m->indices};
  put_quad(o, m->vertex_count, m->index_count, c, n, p, a, b, uv);
  m->vertex_count += 4;
  m->index_count += 6;
}

void tt_mesh_add_quad(TtMeshBuild* m, v3 c, v3 n, v3 p, f32 a, f32 b, TtRect r) {
  v2 uv[4];
  rect_uvs(r, uv);
  Arrays o = {m->positions, m->normals, m->uvs, m->indices};
  put_quad(o, m->vertex_count, m->index_count, c, n, p, a, b, uv);
  m->vertex_count += 4;
  m->index_count += 6;
}

// ---------------------------------------------------------------------------------------------
// Board

namespace {

struct BoardTables {
  v3 positions[36];
  v3 normals[36];
  v2 uvs[36];  // the top's whole-image corners, the strips' corner texel
  u16 indices[54];
};

constexpr BoardTables make_board_tables() {
  const f32 T = 0.008f, M = 0.0068f, ix = 0.5988f, iz = 0.4188f, ox = 0.6f, oz = 0.42f;
  const f32 r2 = 0.70710677f;
  BoardTables t = {{
                       {-ix, T, iz},  {ix, T, iz},   {ix, T, -iz},  {-ix, T, -iz},  // top
                       {ix, T, -iz},  {ix, T, iz},   {ox, M, oz},   {ox, M, -oz},   // +x chamfer
                       {ox, M, -oz},  {ox, M, oz},   {ox, 0, oz},   {ox, 0, -oz},   // +x side
                       {-ix, T, iz},  {-ix, T, -iz}, {-ox, M, -oz}, {-ox, M, oz},   // -x chamfer
                       {-ox, M, oz},  {-ox, M, -oz}, {-ox, 0, -oz}, {-ox, 0, oz},   // -x side
                       {-ix, T, iz},  {ix, T, iz},   {ox, M, oz},   {-ox, M, oz},   // +z chamfer
                       {-ox, M, oz},  {ox, M, oz},   {ox, 0, oz},   {-ox, 0, oz},   // +z side
                       {ix, T, -iz},  {-ix, T, -iz}, {-ox, M, -oz}, {ox, M, -oz},   // -z chamfer
                       {ox, M, -oz},  {-ox, M, -oz}, {-ox, 0, -oz}, {ox, 0, -oz},   // -z side
                   },
                   {},
                   {},
                   {}};
  const v3 normals[9] = {{0, 1, 0}, {r2, r2, 0}, {1, 0, 0}, {-r2, r2, 0}, {-1, 0, 0},
                         {0, r2, r2}, {0, 0, 1}, {0, r2, -r2}, {0, 0, -1}};
  const v2 strip[4] = {{0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.01f}, {0.01f, 0.01f}};
  const v2 top[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // The quads facing +z and -z list their corners the other way round, so their triangles take
  // the reverse order to face outwards like the rest.
  const u32 front[6] = {0, 1, 2, 0, 2, 3}, reversed[6] = {0, 2, 1, 0, 3, 2};
  for (u32 q = 0; q < 9; ++q) {
    for (u32 k = 0; k < 4; ++k) {
      t.normals[4 * q + k] = normals[q];
      t.uvs[4 * q + k] = q == 0 ? top[k] : strip[k];
    }
    for (u32 k = 0; k < 6; ++k) t.indices[6 * q + k] = (u16)(4 * q + (q >= 5 ? reversed[k] : front[k]));
  }
  return t;
}

constexpr BoardTables kBoard = make_board_tables();

}  // namespace

void tt_mesh_fill_board(SubMeshDesc* out, Arena* arena, f32 tile_m) {
  Arrays a = take_arrays(arena, 36, 54);
  copy_table(a.positions, kBoard.positions, sizeof(kBoard.positions));
  copy_table(a.normals, kBoard.normals, sizeof(kBoard.normals));
  copy_table(a.uvs, kBoard.uvs, sizeof(kBoard.uvs));
  copy_table(a.indices, kBoard.indices, sizeof(kBoard.indices));
  // A tile size repeats the top's texture every tile_m metres.
  if (tile_m > 0.0f)
    for (u32 k = 0; k < 4; ++k) a.uvs[k] = v2{kBoard.positions[k].x / tile_m, kBoard.positions[k].z / tile_m};
  finish(out, a, 36, 54);
}

// ---------------------------------------------------------------------------------------------
// Cards and deck blocks

namespace {

// The outline's angles are 90 c + 30 j degrees: the cosines and sines of 0, 30, 60 and 90
// degrees turned by quarter turns, exact to single precision.
struct CardTables {
  f32 cosk[16], sink[16];
  v3 normals[136];
  u16 indices[384];
};

constexpr CardTables make_card_tables() {
  CardTables t = {};
  const f32 kCos[4] = {1.0f, 0.8660254f, 0.5f, 0.0f}, kSin[4] = {0.0f, 0.5f, 0.8660254f, 1.0f};
  for (u32 k = 0; k < 16; ++k) {
    u32 corner = k / 4, j = k % 4;
    f32 c = kCos[j], sn = kSin[j];
    t.cosk[k] = corner == 0 ? c : (corner == 1 ? -sn : (corner == 2 ? -c : sn));
    t.sink[k] = corner == 0 ? sn : (corner == 1 ? c : (corner == 2 ? -sn : -c));
  }
  // Top fan (centre 0, rim 1-16), bottom fan (centre 17, rim 18-33), then the three edge bands
  // (top bevel, side, bottom bevel) of 17 rungs of two vertices from 34 on.
  for (u32 k = 0; k < 17; ++k) {
    t.normals[k] = v3{0, 1, 0};
    t.normals[17 + k] = v3{0, -1, 0};
  }
  const f32 band_ny[3] = {0.72f, 0.0f, -0.72f};
  const f32 inv = 1.0f / const_sqrtf(1.5184f);
  u32 vc = 34, ic = 0;
  for (u32 band = 0; band < 3; ++band)
    for (u32 j = 0; j <= 16; ++j) {
      u32 k = j % 16;
      v3 n = band == 1 ? v3{t.cosk[k], 0, t.sink[k]} : v3{t.cosk[k] * inv, band_ny[band] * inv, t.sink[k] * inv};
      t.normals[vc++] = n;
      t.normals[vc++] = n;
    }
  for (u32 k = 1; k <= 15; ++k) {
    t.indices[ic++] = 0;
    t.indices[ic++] = (u16)(k + 1);
    t.indices[ic++] = (u16)k;
  }
  t.indices[ic++] = 0;
  t.indices[ic++] = 1;
  t.indices[ic++] = 16;
  for (u32 m = 0; m <= 14; ++m) {
    t.indices[ic++] = 17;
    t.indices[ic++] = (u16)(18 + m);
    t.indices[ic++] = (u16)(19 + m);
  }
  t.indices[ic++] = 17;
  t.indices[ic++] = 33;
  t.indices[ic++] = 18;
  for (u32 band = 0; band < 3; ++band)
    for (u32 q = 0; q < 16; ++q) {
      u32 Y = 34 + 34 * band + 2 * q;
      const u32 tri[6] = {Y, Y + 2, Y + 1, Y + 2, Y + 3, Y + 1};
      for (u32 s = 0; s < 6; ++s) t.indices[ic++] = (u16)tri[s];
    }
  return t;
}

constexpr CardTables kCard = make_card_tables();

}  // namespace

void tt_mesh_fill_card(SubMeshDesc* out, Arena* arena, v3 e, TtRect top, TtRect bottom, TtRect edge) {
  Arrays a = take_arrays(arena, 136, 384);
  f32 mn = e.x < e.z ? e.x : e.z;
  f32 w = mn * 0.14f;
  w = w < 0.0012f ? 0.0012f : (w > 0.0046f ? 0.0046f : w);
  f32 shrink = mn * 0.025f < w * 0.16f ? mn * 0.025f : w * 0.16f;
  f32 vr = w - shrink > 0.0f ? w - shrink : 0.0f;
  f32 A = e.x - w > 0.0f ? e.x - w : 0.0f, B = e.z - w > 0.0f ? e.z - w : 0.0f;
  f32 S = e.y * 0.32f < 0.00055f ? e.y * 0.32f : 0.00055f;
  // The rounded outline (outer, at the side band) and its inset (inner, the faces' rim), with
  // each rim point's place across the face (x / e.x and z / e.z, halved) shared by both faces.
  const f32 csx[4] = {1, -1, -1, 1}, csz[4] = {1, 1, -1, -1};
  f32 ox[16], oz[16], ix[16], iz[16], hx[16], hz[16];
  for (u32 k = 0; k < 16; ++k) {
    f32 ccx = csx[k / 4] * A, ccz = csz[k / 4] * B;
    ox[k] = ccx + w * kCard.cosk[k];
    oz[k] = ccz + w * kCard.sink[k];
    ix[k] = ccx + vr * kCard.cosk[k];
    iz[k] = ccz + vr * kCard.sink[k];
    hx[k] = ix[k] / e.x * 0.5f;
    hz[k] = iz[k] / e.z * 0.5f;
  }
  // Top and bottom faces: centre then rim; the bottom shows its image mirrored in u.
  const f32 ty0 = top.x0 + 1.5f, tsx = top.x1 - top.x0 - 3.0f, ty1 = top.y1 - 1.5f, tsy = top.y0 - top.y1 + 3.0f;
  const f32 by0 = bottom.x0 + 1.5f, bsx = bottom.x1 - bottom.x0 - 3.0f, by1 = bottom.y1 - 1.5f,
            bsy = bottom.y0 - bottom.y1 + 3.0f;
  a.positions[0] = v3{0, e.y, 0};
  a.uvs[0] = v2{(top.x0 + top.x1) / 4096.0f, (top.y0 + top.y1) / 2048.0f};
  a.positions[17] = v3{0, -e.y, 0};
  a.uvs[17] = v2{(bottom.x0 + bottom.x1) / 4096.0f, (bottom.y0 + bottom.y1) / 2048.0f};
  for (u32 k = 0; k < 16; ++k) {
    a.positions[1 + k] = v3{ix[k], e.y, iz[k]};
    a.uvs[1 + k] = v2{(ty0 + tsx * (hx[k] * 1.0f + 0.5f)) / 2048.0f, (ty1 + tsy * (0.5f - hz[k])) / 1024.0f};
    a.positions[18 + k] = v3{ix[k], -e.y, iz[k]};
    a.uvs[18 + k] = v2{(by0 + bsx * (hx[k] * -1.0f + 0.5f)) / 2048.0f, (by1 + bsy * (0.5f - hz[k])) / 1024.0f};
  }
  // Edge bands: top bevel (inner to outer), side (outer), bottom bevel (outer to inner), each
  // 17 rungs around with the strip's u along it.
  f32 U = edge.y0 + 1.5f, V = edge.y1 - 1.5f;
  const f32 band_v[4] = {U / 1024.0f, (U + 0.15f * (V - U)) / 1024.0f, (U + 0.85f * (V - U)) / 1024.0f, V / 1024.0f};
  const f32 band_y[4] = {e.y, e.y - S, -(e.y - S), -e.y};
  const f32 ex0 = edge.x0 + 1.5f, exs = edge.x1 - edge.x0 - 3.0f;
  v3* pos = a.positions + 34;
  v2* tex = a.uvs + 34;
  for (u32 j = 0; j <= 16; ++j) {
    u32 k = j & 15;
    f32 u = (ex0 + exs * (f32)j * 0.0625f) / 2048.0f;
    pos[2 * j] = v3{ix[k], band_y[0], iz[k]};
    pos[2 * j + 1] = v3{ox[k], band_y[1], oz[k]};
    pos[34 + 2 * j] = v3{ox[k], band_y[1], oz[k]};
    pos[34 + 2 * j + 1] = v3{ox[k], band_y[2], oz[k]};
    pos[68 + 2 * j] = v3{ox[k], band_y[2], oz[k]};
    pos[68 + 2 * j + 1] = v3{ix[k], band_y[3], iz[k]};
    for (u32 band = 0; band < 3; ++band) {
      tex[34 * band + 2 * j] = v2{u, band_v[band]};
      tex[34 * band + 2 * j + 1] = v2{u, band_v[band + 1]};
    }
  }
  copy_table(a.normals, kCard.normals, sizeof(kCard.normals));
  copy_table(a.indices, kCard.indices, sizeof(kCard.indices));
  finish(out, a, 136, 384);
}

// ---------------------------------------------------------------------------------------------
// d6 and doubling cube

namespace {

// A face value's atlas cell: the pip faces three to a row of 128-pixel cells from (1664, 0), the
// doubling cube's faces (value k for 2^k) in a row from (768, 720).
constexpr TtRect d6_cell(u32 v, u32 style) {
  TtRect r = {};
  if (style == 0) {
    r.x0 = 1664.0f + (f32)(((v - 1) % 3) * 128);
    r.y0 = (f32)(((v - 1) / 3) * 128);
    r.x1 = r.x0 + 128;
    r.y1 = r.y0 + 128;
  } else {
    r.x0 = (f32)(v - 1) * 128.0f + 768.0f;
    r.y0 = 720;
    r.x1 = r.x0 + 128;
    r.y1 = 848;
  }
  return r;
}

// The texture corners of values 1-6 in both styles, as atlas_uvs gives them.
struct D6Tables {
  v2 uvs[2][6][4];
};

constexpr D6Tables make_d6_tables() {
  D6Tables t = {};
  for (u32 style = 0; style < 2; ++style)
    for (u32 v = 1; v <= 6; ++v) {
      TtRect px = d6_cell(v, style);
      v2* uv = t.uvs[style][v - 1];
      uv[0] = v2{(px.x0 + 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f};
      uv[1] = v2{(px.x1 - 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f};
      uv[2] = v2{(px.x1 - 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f};
      uv[3] = v2{(px.x0 + 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f};
    }
  return t;
}

constexpr D6Tables kD6 = make_d6_tables();

}  // namespace

void tt_mesh_fill_d6(SubMeshDesc* out, Arena* arena, const v3* normals, const u32* values, u32 style) {
  Arrays a = take_arrays(arena, 24, 36);
  for (u32 i = 0; i < 6; ++i) {
    v3 n = normals[i];
    v3 up = fabsf(n.y) > 0.5f ? v3{0, 0, -1} : v3{0, 1, 0};
    u32 v = values[i];
    v2 own[4];
    const v2* uv = own;
    if (v - 1 < 6 && style < 2) {
      uv = kD6.uvs[style][v - 1];
    } else {
      atlas_uvs(d6_cell(v, style), own);
    }
    put_quad(a, 4 * i, 6 * i, v3_scale(n, 0.017f), n, up, 0.017f, 0.017f, uv);
  }
  finish(out, a, 24, 36);
}

// ---------------------------------------------------------------------------------------------
// d20

namespace {

constexpr f32 kIcoA = 0.0212663f, kIcoB = 0.0131433f;
constexpr v3 kIco[12] = {{0, kIcoA, kIcoB},  {kIcoA, kIcoB, 0},  {kIcoB, 0, kIcoA},  {0, -kIcoA, kIcoB},
                         {-kIcoA, kIcoB, 0}, {kIcoB, 0, -kIcoA}, {0, kIcoA, -kIcoB}, {kIcoA, -kIcoB, 0},
                         {-kIcoB, 0, kIcoA}, {0, -kIcoA, -kIcoB}, {-kIcoA, -kIcoB, 0}, {-kIcoB, 0, -kIcoA}};

inline u32 nearest_vertex(const v3* vertices, v3 dir, u32 skip_a, u32 skip_b) {
  f32 best = -1.0e9f;
  u32 index = 0;
  for (u32 i = 0; i < 12; ++i) {
    if (i == skip_a || i == skip_b) continue;
    f32 d = v3_dot(vertices[i], dir);
    if (d > best) {
      best = d;
      index = i;
    }
  }
  return index;
}

// Face j's number tile (four to a row of 96-pixel cells from 1664, 256) and the index list,
// which is just 0 ... 59.
struct D20Tables {
  v2 uvs[60];
  u16 indices[60];
};

constexpr D20Tables make_d20_tables() {
  D20Tables t = {};
  for (u32 j = 0; j < 20; ++j) {
    f32 H = ((f32)((j % 4) * 96) + 1664.0f) / 2048.0f, I = ((f32)((j / 4) * 96) + 256.0f) / 1024.0f;
    t.uvs[3 * j] = v2{H + 0.0234375f, I + 0.005625f};
    t.uvs[3 * j + 1] = v2{H + 0.001875f, I + 0.080625f};
    t.uvs[3 * j + 2] = v2{H + 0.045f, I + 0.080625f};
    for (u32 k = 0; k < 3; ++k) t.indices[3 * j + k] = (u16)(3 * j + k);
  }
  return t;
}

constexpr D20Tables kD20 = make_d20_tables();

}  // namespace

void tt_icosahedron_vertices(v3* out) { memcpy(out, kIco, sizeof(kIco)); }

u32 tt_nearest_vertex(const v3* vertices, v3 dir, u32 skip_a, u32 skip_b) {
  return nearest_vertex(vertices, dir, skip_a, skip_b);
}

namespace {

// The three largest of the dots seen so far (b0 >= b1 >= b2) and their vertices. A dot enters
// only where it is strictly larger, so among equal dots the vertex seen first stays ahead.
struct Top3 {
  __m128 b0, b1, b2;
  __m128i i0, i1, i2;
};

TT_INLINE void top3_insert(Top3* t, __m128 d, u32 vertex) {
  __m128i vi = _mm_set1_epi32((i32)vertex);
  __m128i g0 = _mm_castps_si128(_mm_cmpgt_ps(d, t->b0)), g1 = _mm_castps_si128(_mm_cmpgt_ps(d, t->b1)),
          g2 = _mm_castps_si128(_mm_cmpgt_ps(d, t->b2));
  // Without NaNs (lanes with a NaN direction are replaced afterwards), max and min move the
  // values down the list exactly as the comparisons do.
  __m128 m0 = _mm_min_ps(d, t->b0), m1 = _mm_min_ps(d, t->b1);
  t->b0 = _mm_max_ps(d, t->b0);
  t->b2 = _mm_max_ps(m1, t->b2);
  t->b1 = _mm_max_ps(m0, t->b1);
  t->i2 = _mm_blendv_epi8(_mm_blendv_epi8(t->i2, vi, g2), t->i1, g1);
  t->i1 = _mm_blendv_epi8(_mm_blendv_epi8(t->i1, vi, g1), t->i0, g0);
  t->i0 = _mm_blendv_epi8(t->i0, vi, g0);
}

}  // namespace

// Four faces at a time, one per SIMD lane. Each direction is normalised, its dots with the twelve
// vertices (x, then y, then z added, as v3_dot does) taken in vertex order, and the three largest
// kept by insertion with strict comparisons: the same picks as three searches that each take the
// first largest of the vertices not yet picked (lower index on ties). Vertices 6-11 are the
// opposites of 3, 4, 5, 0, 1, 2, and a dot with the opposite is the negated dot (rounding is
// symmetric; only the sign of a zero can differ, which no comparison sees). A direction that is
// not finite compares with nothing and gets vertex 0 three times, as the searches give.
void tt_mesh_fill_d20(SubMeshDesc* out, Arena* arena, const v3* directions) {
  Arrays a = take_arrays(arena, 60, 60);
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (u32 g = 0; g < 5; ++g) {
    const v3* dir = directions + 4 * g;
    __m128 dx = _mm_setr_ps(dir[0].x, dir[1].x, dir[2].x, dir[3].x);
    __m128 dy = _mm_setr_ps(dir[0].y, dir[1].y, dir[2].y, dir[3].y);
    __m128 dz = _mm_setr_ps(dir[0].z, dir[1].z, dir[2].z, dir[3].z);
    __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
    __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), len);
    __m128 some = _mm_cmpgt_ps(len, _mm_setzero_ps());
    dx = _mm_and_ps(some, _mm_mul_ps(dx, inv));
    dy = _mm_and_ps(some, _mm_mul_ps(dy, inv));
    dz = _mm_and_ps(some, _mm_mul_ps(dz, inv));
    __m128 dots[6];
    for (u32 i = 0; i < 6; ++i)
      dots[i] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(kIco[i].x), dx), _mm_mul_ps(_mm_set1_ps(kIco[i].y), dy)),
                           _mm_mul_ps(_mm_set1_ps(kIco[i].z), dz));
    Top3 t = {_mm_set1_ps(-1.0e9f), _mm_set1_ps(-1.0e9f), _mm_set1_ps(-1.0e9f), _mm_setzero_si128(), _mm_setzero_si128(),
              _mm_setzero_si128()};
    for (u32 i = 0; i < 6; ++i) top3_insert(&t, dots[i], i);
    static const u32 kOpposite[6] = {3, 4, 5, 0, 1, 2};
    for (u32 i = 0; i < 6; ++i) top3_insert(&t, _mm_xor_ps(dots[kOpposite[i]], sign), 6 + i);
    __m128i finite = _mm_castps_si128(_mm_cmpord_ps(_mm_add_ps(_mm_add_ps(dx, dy), dz), _mm_setzero_ps()));
    __m128i i0 = _mm_and_si128(t.i0, finite), i1 = _mm_and_si128(t.i1, finite), i2 = _mm_and_si128(t.i2, finite);
    alignas(16) f32 nx[4], ny[4], nz[4];
    alignas(16) u32 p0s[4], p1s[4], p2s[4];
    _mm_store_ps(nx, dx);
    _mm_store_ps(ny, dy);
    _mm_store_ps(nz, dz);
    _mm_store_si128((__m128i*)p0s, i0);
    _mm_store_si128((__m128i*)p1s, i1);
    _mm_store_si128((__m128i*)p2s, i2);
    for (u32 l = 0; l < 4; ++l) {
      u32 j = 4 * g + l, p0 = p0s[l], p1 = p1s[l], p2 = p2s[l];
      v3 d = {nx[l], ny[l], nz[l]};
      v3 cr = v3_cross(v3_sub(kIco[p1], kIco[p0]), v3_sub(kIco[p2], kIco[p0]));
      if (v3_dot(d, cr) < 0.0f) {
        u32 t = p1;
        p1 = p2;
        p2 = t;
      }
      a.positions[3 * j] = kIco[p0];
      a.positions[3 * j + 1] = kIco[p1];
      a.positions[3 * j + 2] = kIco[p2];
      a.normals[3 * j] = d;
      a.normals[3 * j + 1] = d;
      a.normals[3 * j + 2] = d;
    }
  }
  copy_table(a.uvs, kD20.uvs, sizeof(kD20.uvs));
  copy_table(a.indices, kD20.indices, sizeof(kD20.indices));
  finish(out, a, 60, 60);
}

// ---------------------------------------------------------------------------------------------
// Disc, slab and box

namespace {

// 28 steps of 0.22439948 radians make quarter turns of 7 steps: the cosines and sines of the
// first seven angles give the rest. Both caps' rims, the sides' outward normals (the mean of
// their two rim directions) and every texture corner follow from them.
constexpr f32 kDiscCos7[7] = {0x1p+0f, 0x1.f329cp-1f, 0x1.cd4bcap-1f, 0x1.904c36p-1f, 0x1.3f3a0ep-1f, 0x1.bc4c06p-2f, 0x1.c7b904p-3f};
constexpr f32 kDiscSin7[7] = {0x0p+0f, 0x1.c7b90ep-3f, 0x1.bc4c06p-2f, 0x1.3f3a1p-1f, 0x1.904c38p-1f, 0x1.cd4bcap-1f, 0x1.f329cp-1f};

struct DiscTables {
  f32 cs[29], sn[29];
  v3 normals[170];
  v2 uvs[170];
  u16 indices[336];
};

constexpr DiscTables make_disc_tables() {
  DiscTables t = {};
  for (u32 k = 0; k < 7; ++k) {
    t.cs[k] = kDiscCos7[k];
    t.sn[k] = kDiscSin7[k];
  }
  for (u32 k = 7; k <= 28; ++k) {
    t.cs[k] = -t.sn[k - 7];
    t.sn[k] = t.cs[k - 7];
  }
  u32 vc = 0, ic = 0;
  for (u32 cap = 0; cap < 2; ++cap) {
    v3 n = {0, cap == 0 ? 1.0f : -1.0f, 0};
    u32 c = vc;
    t.normals[vc] = n;
    t.uvs[vc++] = v2{0.5f, 0.5f};
    for (u32 k = 0; k < 28; ++k) {
      t.normals[vc] = n;
      t.uvs[vc++] = v2{t.cs[k] * 0.48f + 0.5f, t.sn[k] * 0.48f + 0.5f};
    }
    for (u32 k = 0; k < 28; ++k) {
      u32 m = (k + 1) % 28;
      t.indices[ic++] = (u16)c;
      t.indices[ic++] = (u16)(cap == 0 ? c + 1 + m : c + 1 + k);
      t.indices[ic++] = (u16)(cap == 0 ? c + 1 + k : c + 1 + m);
    }
  }
  for (u32 k = 0; k < 28; ++k) {
    f32 nx = t.cs[k] + t.cs[k + 1], nz = t.sn[k] + t.sn[k + 1];
    f32 len = const_sqrtf(nx * nx + nz * nz);
    v3 n = len > 0.0f ? v3{nx / len, 0, nz / len} : v3{0, 0, 0};
    u32 i = vc;
    const v2 uv[4] = {{0.02f, 0.02f}, {0.04f, 0.02f}, {0.04f, 0.04f}, {0.02f, 0.04f}};
    for (u32 q = 0; q < 4; ++q) {
      t.normals[vc] = n;
      t.uvs[vc++] = uv[q];
    }
    const u32 tri[6] = {i, i + 1, i + 2, i, i + 2, i + 3};
    for (u32 s = 0; s < 6; ++s) t.indices[ic++] = (u16)tri[s];
  }
  return t;
}

constexpr DiscTables kDisc = make_disc_tables();

}  // namespace

void tt_mesh_fill_disc(SubMeshDesc* out, Arena* arena, f32 r, f32 h) {
  Arrays a = take_arrays(arena, 170, 336);
  f32 rc[29], rs[29];
  for (u32 k = 0; k <= 28; ++k) {
    rc[k] = r * kDisc.cs[k];
    rs[k] = r * kDisc.sn[k];
  }
  // Caps: centre then 28 rim points, top at +h and bottom at -h.
  v3* top = a.positions;
  v3* bot = a.positions + 29;
  top[0] = v3{0, h, 0};
  bot[0] = v3{0, -h, 0};
  for (u32 k = 0; k < 28; ++k) {
    top[1 + k] = v3{rc[k], h, rs[k]};
    bot[1 + k] = v3{rc[k], -h, rs[k]};
  }
  // Sides: one quad per step, top edge then bottom edge.
  v3* side = a.positions + 58;
  for (u32 k = 0; k < 28; ++k) {
    side[4 * k] = v3{rc[k], h, rs[k]};
    side[4 * k + 1] = v3{rc[k + 1], h, rs[k + 1]};
    side[4 * k + 2] = v3{rc[k + 1], -h, rs[k + 1]};
    side[4 * k + 3] = v3{rc[k], -h, rs[k]};
  }
  copy_table(a.normals, kDisc.normals, sizeof(kDisc.normals));
  copy_table(a.uvs, kDisc.uvs, sizeof(kDisc.uvs));
  copy_table(a.indices, kDisc.indices, sizeof(kDisc.indices));
  finish(out, a, 170, 336);
}

void tt_mesh_fill_slab(SubMeshDesc* out, Arena* arena, f32 W, f32 H) {
  Arrays a = take_arrays(arena, 44, 66);
  f32 t = H * 0.5f + 0.0045f, E = 0.56f * W;
  v2 face[4], patch[4];
  rect_uvs(TtRect{0.01f, 0.01f, 0.99f, 0.99f}, face);
  rect_uvs(TtRect{0.01f, 0.96f, 0.04f, 0.99f}, patch);
  const v3 up = {0, 1, 0}, back = {0, 0, -1};
  put_quad(a, 0, 0, v3{0, t, 0.0016f}, v3{0, 0, 1}, up, W * 0.5f, H * 0.5f, face);
  put_quad(a, 4, 6, v3{0, t, -0.0016f}, v3{0, 0, -1}, up, W * 0.5f, H * 0.5f, face);
  put_quad(a, 8, 12, v3{W * 0.5f, t, 0}, v3{1, 0, 0}, up, 0.0016f, H * 0.5f, patch);
  put_quad(a, 12, 18, v3{-W * 0.5f, t, 0}, v3{-1, 0, 0}, up, 0.0016f, H * 0.5f, patch);
  put_quad(a, 16, 24, v3{0, H + 0.0045f, 0}, v3{0, 1, 0}, back, W * 0.5f, 0.0016f, patch);
  put_quad(a, 20, 30, v3{0, 0.0045f, 0}, v3{0, 1, 0}, back, E, 0.015f, patch);
  put_quad(a, 24, 36, v3{0, 0, 0}, v3{0, -1, 0}, back, E, 0.015f, patch);
  put_quad(a, 28, 42, v3{E, 0.00225f, 0}, v3{1, 0, 0}, up, 0.015f, 0.00225f, patch);
  put_quad(a, 32, 48, v3{-E, 0.00225f, 0}, v3{-1, 0, 0}, up, 0.015f, 0.00225f, patch);
  put_quad(a, 36, 54, v3{0, 0.00225f, 0.015f}, v3{0, 0, 1}, up, E, 0.00225f, patch);
  put_quad(a, 40, 60, v3{0, 0.00225f, -0.015f}, v3{0, 0, -1}, up, E, 0.00225f, patch);
  finish(out, a, 44, 66);
}

void tt_mesh_fill_box(SubMeshDesc* out, Arena* arena, v3 e, TtRect top, TtRect bottom, TtRect side) {
  Arrays a = take_arrays(arena, 24, 36);
  v2 t[4], b[4], s[4];
  rect_uvs(top, t);
  rect_uvs(bottom, b);
  rect_uvs(side, s);
  const v3 up = {0, 1, 0}, back = {0, 0, -1};
  put_quad(a, 0, 0, v3{0, e.y, 0}, v3{0, 1, 0}, back, e.x, e.z, t);
  put_quad(a, 4, 6, v3{0, -e.y, 0}, v3{0, -1, 0}, back, e.x, e.z, b);
  put_quad(a, 8, 12, v3{e.x, 0, 0}, v3{1, 0, 0}, up, e.z, e.y, s);
  put_quad(a, 12, 18, v3{-e.x, 0, 0}, v3{-1, 0, 0}, up, e.z, e.y, s);
  put_quad(a, 16, 24, v3{0, 0, e.z}, v3{0, 0, 1}, up, e.x, e.y, s);
  put_quad(a, 20, 30, v3{0, 0, -e.z}, v3{0, 0, -1}, up, e.x, e.y, s);
  finish(out, a, 24, 36);
}

// ---------------------------------------------------------------------------------------------
// Make forms: fill in a temp scope and hand the description to the renderer's upload.

namespace {

u64 upload(RendererState* r, const SubMeshDesc* d) { return r ? renderer_upload_submesh(r, d) : 0; }

}  // namespace

#define TT_MAKE(call)                         \
  TtScratch s;                                \
  Arena* arena = tt_scratch_begin(&s, 65536); \
  SubMeshDesc d;                              \
  call;                                       \
  u64 h = upload(r, &d);                      \
  tt_scratch_end(&s);                         \
  return h

u64 tt_mesh_make_board(RendererState* r, f32 tile_m) { TT_MAKE(tt_mesh_fill_board(&d, arena, tile_m)); }
u64 tt_mesh_make_card(RendererState* r, v3 half, TtRect top, TtRect bottom, TtRect edge) {
  TT_MAKE(tt_mesh_fill_card(&d, arena, half, top, bottom, edge));
}
u64 tt_mesh_make_d6(RendererState* r, const v3* normals, const u32* values, u32 style) {
  TT_MAKE(tt_mesh_fill_d6(&d, arena, normals, values, style));
}
u64 tt_mesh_make_d20(RendererState* r, const v3* directions) { TT_MAKE(tt_mesh_fill_d20(&d, arena, directions)); }
u64 tt_mesh_make_disc(RendererState* r, f32 radius, f32 half_height) {
  TT_MAKE(tt_mesh_fill_disc(&d, arena, radius, half_height));
}
u64 tt_mesh_make_slab(RendererState* r, f32 width, f32 height) { TT_MAKE(tt_mesh_fill_slab(&d, arena, width, height)); }
u64 tt_mesh_make_box(RendererState* r, v3 half, TtRect top, TtRect bottom, TtRect side) {
  TT_MAKE(tt_mesh_fill_box(&d, arena, half, top, bottom, side));
}

// ---------------------------------------------------------------------------------------------
// Custom deck sheets

void tt_custom_card_uvs(u32 columns, u32 rows, u32 per_card_back, u32 card, TtRect* front, TtRect* back) {
  f32 cols = (f32)(columns ? columns : 1), rws = (f32)(rows ? rows : 1);
  f32 c = (f32)(card % (columns ? columns : 1)), r = (f32)(card / (columns ? columns : 1));
  TtRect f = {c * 0.5f / cols + 0.006f / cols, r / rws + 0.012f / rws, (c + 1) * 0.5f / cols - 0.006f / cols,
              (r + 1) / rws - 0.012f / rws};
  if (front) *front = f;
  if (back) *back = per_card_back ? TtRect{f.x0 + 0.5f, f.y0, f.x1 + 0.5f, f.y1} : TtRect{0.503f, 0.004f, 0.997f, 0.996f};
}

TtRect tt_custom_deck_uv(u32 columns, u32 rows, u32 per_card_back) {
  if (!per_card_back) return TtRect{0.503f, 0.004f, 0.997f, 0.996f};
  f32 cols = (f32)(columns ? columns : 1), rws = (f32)(rows ? rows : 1);
  return TtRect{0.503f, 0.004f, 0.5f / cols + 0.497f, 1 / rws - 0.004f};
}

TtRect tt_custom_side_uv(void) { return TtRect{0.495f, 0.01f, 0.499f, 0.04f}; }

void tt_custom_deck_atlas_size(u32 sheet_width, u32 sheet_height, u32* half_width, u32* height) {
  *half_width = sheet_width < 1024 ? sheet_width : 1024;
  *height = sheet_height < 1024 ? sheet_height : 1024;
}

void tt_custom_deck_atlas_paint(u8* atlas, u32 W, u32 H, const u8* sheet, u32 sw, u32 sh, const u8* back, u32 bw,
                                u32 bh) {
  tt_canvas_blit_scaled(atlas, 2 * W, H, 0, 0, W, H, sheet, sw, sh);
  if (back && bw && bh) {
    tt_canvas_blit_scaled(atlas, 2 * W, H, W, 0, W, H, back, bw, bh);
    return;
  }
  TtCanvas c = {atlas, (i32)(2 * W), (i32)H};
  f32 w = (f32)W, h = (f32)H;
  tt_canvas_fill_rect(&c, TtRect{w, 0, 2 * w, h}, TtColor{0.11f, 0.19f, 0.36f, 1});
  tt_canvas_round_rect(&c, TtRect{w + 14, 14, 2 * w - 14, h - 14}, 12, 4, TtColor{0.86f, 0.72f, 0.30f, 1});
}
