// Hand-built piece meshes: cards and deck blocks, the d6 and doubling cube, the d20, the game
// board, the image token disc, the standee slab and the textured box. Each fills a SubMeshDesc
// from an arena; the make forms do so in a temp scope and upload through the given seam.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"

#include <math.h>

namespace {

struct Arrays {
  v3* positions;
  v3* normals;
  v2* uvs;
  u16* indices;
};

// The four arrays in one zeroed block, each starting on a 16-byte boundary.
Arrays take_arrays(Arena* a, u32 vertices, u32 indices) {
  u64 p3 = ((u64)vertices * sizeof(v3) + 15) & ~15ull, p2 = ((u64)vertices * sizeof(v2) + 15) & ~15ull;
  u8* block = (u8*)arena_alloc(a, 2 * p3 + p2 + (u64)indices * sizeof(u16), 16, 1);
  Arrays r;
  r.positions = (v3*)block;
  r.normals = (v3*)(block + p3);
  r.uvs = (v2*)(block + 2 * p3);
  r.indices = (u16*)(block + 2 * p3 + p2);
  return r;
}

void finish(SubMeshDesc* out, const Arrays& a, u32 vertices, u32 indices) {
  *out = SubMeshDesc{};
  out->vertex_count = vertices;
  out->index_count = indices;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = a.indices;
  out->positions = a.positions;
  out->normals = a.normals;
  out->uvs = a.uvs;
}

TtMeshBuild build_over(const Arrays& a) { return TtMeshBuild{a.positions, a.normals, a.uvs, a.indices, 0, 0}; }

inline v3 madd(v3 c, v3 a, f32 s) { return v3{c.x + a.x * s, c.y + a.y * s, c.z + a.z * s}; }

// The build's pointers and counts are read once into locals: the stores into the arrays could
// otherwise alias the build record and make every field reload.
inline void add_quad_uv(TtMeshBuild* m, v3 c, v3 n, v3 p, f32 a, f32 b, const v2 uv[4]) {
  v3 s = v3_cross(p, n);
  u32 l = m->vertex_count, ic = m->index_count;
  v3* pos = m->positions + l;
  v3* nrm = m->normals + l;
  v2* tex = m->uvs + l;
  u16* idx = m->indices + ic;
  v3 lo = madd(c, p, -b), hi = madd(c, p, b);
  const v3 corners[4] = {madd(lo, s, -a), madd(lo, s, a), madd(hi, s, a), madd(hi, s, -a)};
  for (u32 k = 0; k < 4; ++k) {
    pos[k] = corners[k];
    nrm[k] = n;
    tex[k] = uv[k];
  }
  idx[0] = (u16)l;
  idx[1] = (u16)(l + 1);
  idx[2] = (u16)(l + 2);
  idx[3] = (u16)l;
  idx[4] = (u16)(l + 2);
  idx[5] = (u16)(l + 3);
  m->vertex_count = l + 4;
  m->index_count = ic + 6;
}

}  // namespace

void tt_mesh_add_atlas_quad(TtMeshBuild* m, v3 c, v3 n, v3 p, f32 a, f32 b, TtRect px) {
  const v2 uv[4] = {{(px.x0 + 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f},
                        {(px.x1 - 1.5f) / 2048.0f, (px.y1 - 1.5f) / 1024.0f},
                        {(px.x1 - 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f},
                        {(px.x0 + 1.5f) / 2048.0f, (px.y0 + 1.5f) / 1024.0f}};
  add_quad_uv(m, c, n, p, a, b, uv);
}

void tt_mesh_add_quad(TtMeshBuild* m, v3 c, v3 n, v3 p, f32 a, f32 b, TtRect r) {
  const v2 uv[4] = {{r.x0, r.y1}, {r.x1, r.y1}, {r.x1, r.y0}, {r.x0, r.y0}};
  add_quad_uv(m, c, n, p, a, b, uv);
}

// ---------------------------------------------------------------------------------------------
// Board

void tt_mesh_fill_board(SubMeshDesc* out, Arena* arena, f32 tile_m) {
  Arrays a = take_arrays(arena, 36, 54);
  const f32 T = 0.008f, M = 0.0068f, ix = 0.5988f, iz = 0.4188f, ox = 0.6f, oz = 0.42f;
  const f32 r2 = 0.70710677f;
  const v3 pos[36] = {
      {-ix, T, iz},  {ix, T, iz},   {ix, T, -iz},  {-ix, T, -iz},                     // top
      {ix, T, -iz},  {ix, T, iz},   {ox, M, oz},   {ox, M, -oz},                      // +x chamfer
      {ox, M, -oz},  {ox, M, oz},   {ox, 0, oz},   {ox, 0, -oz},                      // +x side
      {-ix, T, iz},  {-ix, T, -iz}, {-ox, M, -oz}, {-ox, M, oz},                      // -x chamfer
      {-ox, M, oz},  {-ox, M, -oz}, {-ox, 0, -oz}, {-ox, 0, oz},                      // -x side
      {-ix, T, iz},  {ix, T, iz},   {ox, M, oz},   {-ox, M, oz},                      // +z chamfer
      {-ox, M, oz},  {ox, M, oz},   {ox, 0, oz},   {-ox, 0, oz},                      // +z side
      {ix, T, -iz},  {-ix, T, -iz}, {-ox, M, -oz}, {ox, M, -oz},                      // -z chamfer
      {ox, M, -oz},  {-ox, M, -oz}, {-ox, 0, -oz}, {ox, 0, -oz},                      // -z side
  };
  const v3 normals[9] = {{0, 1, 0}, {r2, r2, 0}, {1, 0, 0}, {-r2, r2, 0}, {-1, 0, 0},
                         {0, r2, r2}, {0, 0, 1}, {0, r2, -r2}, {0, 0, -1}};
  const v2 strip[4] = {{0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.01f}, {0.01f, 0.01f}};
  const v2 top[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  for (u32 q = 0; q < 9; ++q) {
    for (u32 k = 0; k < 4; ++k) {
      u32 v = 4 * q + k;
      a.positions[v] = pos[v];
      a.normals[v] = normals[q];
      a.uvs[v] = q == 0 ? (tile_m > 0.0f ? v2{pos[v].x / tile_m, pos[v].z / tile_m} : top[k]) : strip[k];
    }
    // The quads facing +z and -z list their corners the other way round, so their triangles
    // take the reverse order to face outwards like the rest.
    static const u32 kFront[6] = {0, 1, 2, 0, 2, 3}, kReversed[6] = {0, 2, 1, 0, 3, 2};
    const u32* tri = q >= 5 ? kReversed : kFront;
    for (u32 k = 0; k < 6; ++k) a.indices[6 * q + k] = (u16)(4 * q + tri[k]);
  }
  finish(out, a, 36, 54);
}

// ---------------------------------------------------------------------------------------------
// Cards and deck blocks

void tt_mesh_fill_card(SubMeshDesc* out, Arena* arena, v3 e, TtRect top, TtRect bottom, TtRect edge) {
  Arrays a = take_arrays(arena, 136, 384);
  f32 mn = e.x < e.z ? e.x : e.z;
  f32 w = mn * 0.14f;
  w = w < 0.0012f ? 0.0012f : (w > 0.0046f ? 0.0046f : w);
  f32 shrink = mn * 0.025f < w * 0.16f ? mn * 0.025f : w * 0.16f;
  f32 vr = w - shrink > 0.0f ? w - shrink : 0.0f;
  f32 A = e.x - w > 0.0f ? e.x - w : 0.0f, B = e.z - w > 0.0f ? e.z - w : 0.0f;
  f32 S = e.y * 0.32f < 0.00055f ? e.y * 0.32f : 0.00055f;
  // The outline's angles are 90 c + 30 j degrees: the cosines and sines of 0, 30, 60 and 90
  // degrees turned by quarter turns, exact to single precision.
  static const f32 kCos[4] = {1.0f, 0.8660254f, 0.5f, 0.0f}, kSin[4] = {0.0f, 0.5f, 0.8660254f, 1.0f};
  f32 cosk[16], sink[16], outer[16][2], inner[16][2];
  const f32 csx[4] = {1, -1, -1, 1}, csz[4] = {1, 1, -1, -1};
  for (u32 k = 0; k < 16; ++k) {
    u32 corner = k / 4, j = k % 4;
    f32 c = kCos[j], sn = kSin[j];
    cosk[k] = corner == 0 ? c : (corner == 1 ? -sn : (corner == 2 ? -c : sn));
    sink[k] = corner == 0 ? sn : (corner == 1 ? c : (corner == 2 ? -sn : -c));
    f32 ccx = csx[corner] * A, ccz = csz[corner] * B;
    outer[k][0] = ccx + w * cosk[k];
    outer[k][1] = ccz + w * sink[k];
    inner[k][0] = ccx + vr * cosk[k];
    inner[k][1] = ccz + vr * sink[k];
  }
  auto face_uv = [&](TtRect r, f32 x, f32 z, f32 mirror) {
    f32 u = (r.x0 + 1.5f + (r.x1 - r.x0 - 3.0f) * (x / e.x * 0.5f * mirror + 0.5f)) / 2048.0f;
    f32 v = (r.y1 - 1.5f + (r.y0 - r.y1 + 3.0f) * (0.5f - z / e.z * 0.5f)) / 1024.0f;
    return v2{u, v};
  };
  u32 ic = 0;
  // Top face.
  a.positions[0] = v3{0, e.y, 0};
  a.normals[0] = v3{0, 1, 0};
  a.uvs[0] = v2{(top.x0 + top.x1) / 4096.0f, (top.y0 + top.y1) / 2048.0f};
  for (u32 k = 0; k < 16; ++k) {
    a.positions[1 + k] = v3{inner[k][0], e.y, inner[k][1]};
    a.normals[1 + k] = v3{0, 1, 0};
    a.uvs[1 + k] = face_uv(top, inner[k][0], inner[k][1], 1.0f);
  }
  for (u32 k = 1; k <= 15; ++k) {
    a.indices[ic++] = 0;
    a.indices[ic++] = (u16)(k + 1);
    a.indices[ic++] = (u16)k;
  }
  a.indices[ic++] = 0;
  a.indices[ic++] = 1;
  a.indices[ic++] = 16;
  // Bottom face.
  a.positions[17] = v3{0, -e.y, 0};
  a.normals[17] = v3{0, -1, 0};
  a.uvs[17] = v2{(bottom.x0 + bottom.x1) / 4096.0f, (bottom.y0 + bottom.y1) / 2048.0f};
  for (u32 k = 0; k < 16; ++k) {
    a.positions[18 + k] = v3{inner[k][0], -e.y, inner[k][1]};
    a.normals[18 + k] = v3{0, -1, 0};
    a.uvs[18 + k] = face_uv(bottom, inner[k][0], inner[k][1], -1.0f);
  }
  for (u32 m = 0; m <= 14; ++m) {
    a.indices[ic++] = 17;
    a.indices[ic++] = (u16)(18 + m);
    a.indices[ic++] = (u16)(19 + m);
  }
  a.indices[ic++] = 17;
  a.indices[ic++] = 33;
  a.indices[ic++] = 18;
  // Edge bands: top bevel, side, bottom bevel.
  f32 U = edge.y0 + 1.5f, V = edge.y1 - 1.5f;
  const f32 band_v[4] = {U, U + 0.15f * (V - U), U + 0.85f * (V - U), V};
  const f32 band_y[4] = {e.y, e.y - S, -(e.y - S), -e.y};
  const f32 band_ny[3] = {0.72f, 0.0f, -0.72f};
  const f32 inv = 1.0f / sqrtf(1.5184f);
  u32 vc = 34;
  for (u32 band = 0; band < 3; ++band) {
    u32 start = vc;
    for (u32 j = 0; j <= 16; ++j) {
      u32 k = j % 16;
      f32 u = (edge.x0 + 1.5f + (edge.x1 - edge.x0 - 3.0f) * (f32)j * 0.0625f) / 2048.0f;
      v3 n = band == 1 ? v3{cosk[k], 0, sink[k]} : v3{cosk[k] * inv, band_ny[band] * inv, sink[k] * inv};
      for (u32 side = 0; side < 2; ++side) {
        u32 level = band + side;  // rows of band_y / band_v
        bool use_inner = (band == 0 && side == 0) || (band == 2 && side == 1);
        const f32* pt = use_inner ? inner[k] : outer[k];
        a.positions[vc] = v3{pt[0], band_y[level], pt[1]};
        a.normals[vc] = n;
        a.uvs[vc] = v2{u, band_v[level] / 1024.0f};
        vc++;
      }
    }
    for (u32 q = 0; q < 16; ++q) {
      u32 Y = start + 2 * q;
      const u32 tri[6] = {Y, Y + 2, Y + 1, Y + 2, Y + 3, Y + 1};
      for (u32 t = 0; t < 6; ++t) a.indices[ic++] = (u16)tri[t];
    }
  }
  finish(out, a, vc, ic);
}

// ---------------------------------------------------------------------------------------------
// d6 and doubling cube

void tt_mesh_fill_d6(SubMeshDesc* out, Arena* arena, const v3* normals, const u32* values, u32 style) {
  Arrays a = take_arrays(arena, 24, 36);
  TtMeshBuild m = build_over(a);
  for (u32 i = 0; i < 6; ++i) {
    v3 n = normals[i];
    v3 up = fabsf(n.y) > 0.5f ? v3{0, 0, -1} : v3{0, 1, 0};
    u32 v = values[i];
    TtRect r;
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
    tt_mesh_add_atlas_quad(&m, v3_scale(n, 0.017f), n, up, 0.017f, 0.017f, r);
  }
  finish(out, a, m.vertex_count, m.index_count);
}

// ---------------------------------------------------------------------------------------------
// d20

void tt_icosahedron_vertices(v3* out) {
  const f32 A = 0.0212663f, B = 0.0131433f;
  const v3 v[12] = {{0, A, B},  {A, B, 0},  {B, 0, A},  {0, -A, B},  {-A, B, 0},  {B, 0, -A},
                    {0, A, -B}, {A, -B, 0}, {-B, 0, A}, {0, -A, -B}, {-A, -B, 0}, {-B, 0, -A}};
  for (u32 i = 0; i < 12; ++i) out[i] = v[i];
}

namespace {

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

}  // namespace

u32 tt_nearest_vertex(const v3* vertices, v3 dir, u32 skip_a, u32 skip_b) {
  return nearest_vertex(vertices, dir, skip_a, skip_b);
}

void tt_mesh_fill_d20(SubMeshDesc* out, Arena* arena, const v3* directions) {
  Arrays a = take_arrays(arena, 60, 60);
  v3 ico[12];
  tt_icosahedron_vertices(ico);
  for (u32 j = 0; j < 20; ++j) {
    v3 d = directions[j];
    f32 len = sqrtf(v3_dot(d, d));
    d = len > 0.0f ? v3_scale(d, 1.0f / len) : v3{0, 0, 0};
    u32 p0 = nearest_vertex(ico, d, 12, 12);
    u32 p1 = nearest_vertex(ico, d, p0, 12);
    u32 p2 = nearest_vertex(ico, d, p0, p1);
    v3 cr = v3_cross(v3_sub(ico[p1], ico[p0]), v3_sub(ico[p2], ico[p0]));
    if (v3_dot(d, cr) < 0.0f) {
      u32 t = p1;
      p1 = p2;
      p2 = t;
    }
    f32 H = ((f32)((j % 4) * 96) + 1664.0f) / 2048.0f, I = ((f32)((j / 4) * 96) + 256.0f) / 1024.0f;
    const v2 uv[3] = {{H + 0.0234375f, I + 0.005625f}, {H + 0.001875f, I + 0.080625f}, {H + 0.045f, I + 0.080625f}};
    const u32 tri[3] = {p0, p1, p2};
    for (u32 k = 0; k < 3; ++k) {
      a.positions[3 * j + k] = ico[tri[k]];
      a.normals[3 * j + k] = d;
      a.uvs[3 * j + k] = uv[k];
      a.indices[3 * j + k] = (u16)(3 * j + k);
    }
  }
  finish(out, a, 60, 60);
}

// ---------------------------------------------------------------------------------------------
// Disc, slab and box

void tt_mesh_fill_disc(SubMeshDesc* out, Arena* arena, f32 r, f32 h) {
  Arrays a = take_arrays(arena, 170, 336);
  const f32 step = 0.22439948f;
  // 28 steps make quarter turns of 7 steps: the first seven angles give the rest.
  f32 cs[29], sn[29];
  for (u32 k = 0; k < 7; ++k) {
    cs[k] = cosf((f32)k * step);
    sn[k] = sinf((f32)k * step);
  }
  for (u32 k = 7; k <= 28; ++k) {
    cs[k] = -sn[k - 7];
    sn[k] = cs[k - 7];
  }
  u32 vc = 0, ic = 0;
  for (u32 cap = 0; cap < 2; ++cap) {
    f32 y = cap == 0 ? h : -h;
    v3 n = {0, cap == 0 ? 1.0f : -1.0f, 0};
    u32 c = vc;
    a.positions[vc] = v3{0, y, 0};
    a.normals[vc] = n;
    a.uvs[vc++] = v2{0.5f, 0.5f};
    for (u32 k = 0; k < 28; ++k) {
      a.positions[vc] = v3{r * cs[k], y, r * sn[k]};
      a.normals[vc] = n;
      a.uvs[vc++] = v2{cs[k] * 0.48f + 0.5f, sn[k] * 0.48f + 0.5f};
    }
    for (u32 k = 0; k < 28; ++k) {
      u32 m = (k + 1) % 28;
      a.indices[ic++] = (u16)c;
      a.indices[ic++] = (u16)(cap == 0 ? c + 1 + m : c + 1 + k);
      a.indices[ic++] = (u16)(cap == 0 ? c + 1 + k : c + 1 + m);
    }
  }
  for (u32 k = 0; k < 28; ++k) {
    f32 nx = cs[k] + cs[k + 1], nz = sn[k] + sn[k + 1];
    f32 len = sqrtf(nx * nx + nz * nz);
    v3 n = len > 0.0f ? v3{nx / len, 0, nz / len} : v3{0, 0, 0};
    u32 i = vc;
    const v3 p[4] = {{r * cs[k], h, r * sn[k]}, {r * cs[k + 1], h, r * sn[k + 1]}, {r * cs[k + 1], -h, r * sn[k + 1]},
                     {r * cs[k], -h, r * sn[k]}};
    const v2 uv[4] = {{0.02f, 0.02f}, {0.04f, 0.02f}, {0.04f, 0.04f}, {0.02f, 0.04f}};
    for (u32 q = 0; q < 4; ++q) {
      a.positions[vc] = p[q];
      a.normals[vc] = n;
      a.uvs[vc++] = uv[q];
    }
    const u32 tri[6] = {i, i + 1, i + 2, i, i + 2, i + 3};
    for (u32 t = 0; t < 6; ++t) a.indices[ic++] = (u16)tri[t];
  }
  finish(out, a, vc, ic);
}

void tt_mesh_fill_slab(SubMeshDesc* out, Arena* arena, f32 W, f32 H) {
  Arrays a = take_arrays(arena, 44, 66);
  TtMeshBuild m = build_over(a);
  f32 t = H * 0.5f + 0.0045f, E = 0.56f * W;
  const TtRect face = {0.01f, 0.01f, 0.99f, 0.99f}, patch = {0.01f, 0.96f, 0.04f, 0.99f};
  const v3 up = {0, 1, 0}, back = {0, 0, -1};
  tt_mesh_add_quad(&m, v3{0, t, 0.0016f}, v3{0, 0, 1}, up, W * 0.5f, H * 0.5f, face);
  tt_mesh_add_quad(&m, v3{0, t, -0.0016f}, v3{0, 0, -1}, up, W * 0.5f, H * 0.5f, face);
  tt_mesh_add_quad(&m, v3{W * 0.5f, t, 0}, v3{1, 0, 0}, up, 0.0016f, H * 0.5f, patch);
  tt_mesh_add_quad(&m, v3{-W * 0.5f, t, 0}, v3{-1, 0, 0}, up, 0.0016f, H * 0.5f, patch);
  tt_mesh_add_quad(&m, v3{0, H + 0.0045f, 0}, v3{0, 1, 0}, back, W * 0.5f, 0.0016f, patch);
  tt_mesh_add_quad(&m, v3{0, 0.0045f, 0}, v3{0, 1, 0}, back, E, 0.015f, patch);
  tt_mesh_add_quad(&m, v3{0, 0, 0}, v3{0, -1, 0}, back, E, 0.015f, patch);
  tt_mesh_add_quad(&m, v3{E, 0.00225f, 0}, v3{1, 0, 0}, up, 0.015f, 0.00225f, patch);
  tt_mesh_add_quad(&m, v3{-E, 0.00225f, 0}, v3{-1, 0, 0}, up, 0.015f, 0.00225f, patch);
  tt_mesh_add_quad(&m, v3{0, 0.00225f, 0.015f}, v3{0, 0, 1}, up, E, 0.00225f, patch);
  tt_mesh_add_quad(&m, v3{0, 0.00225f, -0.015f}, v3{0, 0, -1}, up, E, 0.00225f, patch);
  finish(out, a, m.vertex_count, m.index_count);
}

void tt_mesh_fill_box(SubMeshDesc* out, Arena* arena, v3 e, TtRect top, TtRect bottom, TtRect side) {
  Arrays a = take_arrays(arena, 24, 36);
  TtMeshBuild m = build_over(a);
  const v3 up = {0, 1, 0}, back = {0, 0, -1};
  tt_mesh_add_quad(&m, v3{0, e.y, 0}, v3{0, 1, 0}, back, e.x, e.z, top);
  tt_mesh_add_quad(&m, v3{0, -e.y, 0}, v3{0, -1, 0}, back, e.x, e.z, bottom);
  tt_mesh_add_quad(&m, v3{e.x, 0, 0}, v3{1, 0, 0}, up, e.z, e.y, side);
  tt_mesh_add_quad(&m, v3{-e.x, 0, 0}, v3{-1, 0, 0}, up, e.z, e.y, side);
  tt_mesh_add_quad(&m, v3{0, 0, e.z}, v3{0, 0, 1}, up, e.x, e.y, side);
  tt_mesh_add_quad(&m, v3{0, 0, -e.z}, v3{0, 0, -1}, up, e.x, e.y, side);
  finish(out, a, m.vertex_count, m.index_count);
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
