// Boxes with face grids, rounded boxes and platonic solids subdivided towards the sphere.
#include "engine/procgen/pg_internal.h"

// Appends boxes, rounded boxes and subdivided polyhedra to a PgMesh. Each generator notes the
// vertex count on entry, adds vertices and triangles, and passes that first index to
// pg_mesh_end_part last. Both box generators run one grid loop over six faces, using a table that
// maps a face's local u, v and normal directions to signed x, y and z axes. The rounded box adds a
// second table that steers its arc-length texture coordinates. Polyhedra cut each base triangle
// into a grid and push every grid point out to the sphere.
struct PgBoxFace {
  // Axis indices, 0 for x, 1 for y and 2 for z. In each table row they are a permutation, so
  // writing along u, v and w fills a whole vector.
  u32 u, v, w;
  // Directions, +1 or -1. The first row {2, 1, 0, -1, -1, +1} runs u along -z and v along -y with
  // normal +x, which makes the triangles counter-clockwise seen from outside.
  f32 su, sv, sw;
};

// Faces +x, -x, +y, -y, +z, -z: axes and signs of each face's u, v and normal (w) directions.
static const PgBoxFace PG_BOX_FACES[6] = {
    {2, 1, 0, -1, -1, +1}, {2, 1, 0, +1, -1, -1}, {0, 2, 1, +1, +1, +1},
    {0, 2, 1, +1, -1, -1}, {0, 1, 2, +1, -1, +1}, {0, 1, 2, -1, -1, -1},
};

// Returns a writable pointer into v; any axis other than 0 or 1 gives z.
static inline f32* v3_at(v3* v, u32 axis) { return axis == 0 ? &v->x : (axis == 1 ? &v->y : &v->z); }

// Zero segments on an axis count as one. Faces do not share vertices, so each keeps a flat normal:
// one segment per axis gives 6 * 4 = 24 vertices and 36 indices.
void pg_box(PgMesh* m, v3 size, u32 xs, u32 ys, u32 zs) {
  u32 seg[3] = {xs ? xs : 1, ys ? ys : 1, zs ? zs : 1};
  u32 first = m->positions.count;
  for (u32 f = 0; f < 6; ++f) {
    const PgBoxFace& F = PG_BOX_FACES[f];
    f32 U = v3_get(size, F.u), V = v3_get(size, F.v), W = v3_get(size, F.w);
    u32 gu = seg[F.u], gv = seg[F.v];
    u32 base = m->positions.count;
    pg_reserve_vertices(m, base + (gu + 1) * (gv + 1));
    v3 n = {0, 0, 0};
    *v3_at(&n, F.w) = F.sw;
    for (u32 iy = 0; iy <= gv; ++iy)
      for (u32 ix = 0; ix <= gu; ++ix) {
        v3 p;
        *v3_at(&p, F.u) = ((f32)ix * U / (f32)gu - U / 2) * F.su;
        *v3_at(&p, F.v) = ((f32)iy * V / (f32)gv - V / 2) * F.sv;
        *v3_at(&p, F.w) = W / 2 * F.sw;
        // Texture coordinates are in size units, not 0 to 1: on a face 2 wide, u runs from 0 to 2.
        // v is flipped, so row iy = 0 gets the full V.
        pg_mesh_add_vertex(m, p, n, PgV2{(f32)ix / (f32)gu * U, (1 - (f32)iy / (f32)gv) * V});
      }
    pg_reserve_indices(m, m->indices.count + 6 * gu * gv);
    for (u32 iy = 0; iy < gv; ++iy)
      for (u32 ix = 0; ix < gu; ++ix) {
        // A row holds gu + 1 vertices, so b lies one row after a. With gu = 2, base = 0, ix = 1
        // and iy = 0 the corners are a = 1, b = 4, c = 5, d = 2, and both triangles share the
        // diagonal b-d.
        u32 a = base + ix + (gu + 1) * iy, b = a + gu + 1, c = b + 1, d = a + 1;
        pg_mesh_add_triangle(m, a, b, d);
        pg_mesh_add_triangle(m, b, c, d);
      }
  }
  pg_mesh_end_part(m, first);
}

static f32 pg_sign0(f32 v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }

struct PgRoundUv {
  u32 uv_axis, proj_axis, side_axis, flipped;
};

// Per face: the u and v rows of the arc-length texture table.
static const PgRoundUv PG_ROUND_UV[6][2] = {
    {{2, 1, 2, 0}, {1, 2, 1, 1}}, {{2, 1, 2, 1}, {1, 2, 1, 1}}, {{0, 2, 0, 1}, {2, 0, 2, 0}},
    {{0, 2, 0, 1}, {2, 0, 2, 1}}, {{0, 1, 0, 1}, {1, 0, 1, 1}}, {{0, 1, 0, 0}, {1, 0, 1, 1}},
};

// Measures the distance across a face profile made of an eighth circle, a flat centre and another
// eighth circle. With side 4 and r 1 the span is 2 + 1.571 = 3.571; at angle 0 the positive half
// gives 0.785 and the other half 2.785, exactly the flat 2 apart. At 45 degrees they reach 0 and
// 3.571.
static f32 pg_round_box_arc(v3 m, v3 dir, u32 uv_axis, u32 proj_axis, f32 r, f32 side, u32 flipped) {
  f32 arc = r * PG_PI / 2;
  f32 centre = fmaxf(side - 2 * r, 0.0f);
  f32 span = centre + arc;
  f32 ratio = (r * PG_PI / 4) / span;
  v3 p = m;
  *v3_at(&p, proj_axis) = 0;
  p = pg_normalize(p);
  f32 lp = pg_len(p), ld = pg_len(dir);
  // Rounding can push the cosine just past 1, where acosf gives NaN, hence the clamp; a
  // zero-length vector takes a right angle instead of dividing by zero.
  f32 angle = lp * ld == 0 ? PG_PI / 2 : acosf(fminf(fmaxf(v3_dot(p, dir) / (lp * ld), -1.0f), 1.0f));
  f32 a = angle * 4 / PG_PI;
  f32 fraction = v3_get(p, uv_axis) > 0 ? (1 - a) * ratio : (r * PG_PI / 4 + centre) / span + a * ratio;
  return (flipped ? 1 - fraction : fraction) * span;
}

// The radius is capped at half the smallest side, so the inner box half never goes negative
// through it. Cells share no vertices: the default of 2 segments gives n = 5 and 36 * 25 = 900
// vertices.
void pg_round_box(PgMesh* mesh, v3 size, u32 segments, f32 radius) {
  u32 segs = segments ? segments : 2;
  // n must be odd so that no grid line falls on a face centre, where the sign would be 0 and the
  // point would not move to either side of the inner box.
  u32 n = 2 * segs + 1;
  f32 r = fminf(fminf(fminf(size.x / 2, size.y / 2), size.z / 2), radius);
  v3 half = {size.x / 2 - r, size.y / 2 - r, size.z / 2 - r};
  f32 h = 0.5f / (f32)n;
  static const f32 DU[6] = {0, 0, 1, 0, 1, 1}, DV[6] = {0, 1, 0, 1, 1, 0};
  u32 first = mesh->positions.count;
  pg_reserve_vertices(mesh, first + 36 * n * n);
  pg_reserve_indices(mesh, mesh->indices.count + 36 * n * n);
  for (u32 f = 0; f < 6; ++f) {
    const PgBoxFace& F = PG_BOX_FACES[f];
    v3 dir = {0, 0, 0};
    *v3_at(&dir, F.w) = F.sw;
    for (u32 j = 0; j < n; ++j)
      for (u32 k = 0; k < n; ++k) {
        u32 cell = mesh->positions.count;
        for (u32 c = 0; c < 6; ++c) {
          v3 q;
          *v3_at(&q, F.u) = (((f32)k + DU[c]) / (f32)n - 0.5f) * F.su;
          *v3_at(&q, F.v) = (((f32)j + DV[c]) / (f32)n - 0.5f) * F.sv;
          *v3_at(&q, F.w) = 0.5f * F.sw;
          v3 sq = {pg_sign0(q.x), pg_sign0(q.y), pg_sign0(q.z)};
          // Pulls the point half a cell towards the centre. With n = 5 the lines at -0.1 and 0.1
          // both land on about 0, so the middle cell's two sides share a normal, and adding half *
          // sq then stretches that cell into the flat part.
          v3 mm = pg_normalize(v3_sub(q, v3_scale(sq, h)));
          v3 pos = v3_add(v3_mul(half, sq), v3_scale(mm, r));
          PgV2 uv;
          const PgRoundUv& ru = PG_ROUND_UV[f][0];
          const PgRoundUv& rv = PG_ROUND_UV[f][1];
          uv.x = pg_round_box_arc(mm, dir, ru.uv_axis, ru.proj_axis, r, v3_get(size, ru.side_axis), ru.flipped);
          uv.y = pg_round_box_arc(mm, dir, rv.uv_axis, rv.proj_axis, r, v3_get(size, rv.side_axis), rv.flipped);
          pg_mesh_add_vertex(mesh, pos, mm, uv);
        }
        pg_mesh_add_triangle(mesh, cell, cell + 1, cell + 2);
        pg_mesh_add_triangle(mesh, cell + 3, cell + 4, cell + 5);
      }
  }
  pg_mesh_end_part(mesh, first);
}

// u is the angle around y times the radius, from 0 to 2 pi; v is the height angle times the
// radius, 0 at the bottom pole and pi at the top.
u32 pg_sphere_vertex(PgMesh* m, v3 point, f32 radius) {
  v3 d = pg_normalize(point);
  v3 p = v3_scale(d, radius);
  v3 n = pg_normalize(p);
  PgV2 uv = {(atan2f(p.z, -p.x) + PG_PI) * radius,
             (PG_PI / 2 - atan2f(-p.y, sqrtf(p.x * p.x + p.z * p.z))) * radius};
  return pg_mesh_add_vertex(m, p, n, uv);
}

// PG_T * PG_IT is 1 to rounding, which gives all dodecahedron corners the same length: 0.382 +
// 2.618 = 3 = 1 + 1 + 1.
static const f32 PG_T = 1.6180339887f;
static const f32 PG_IT = 0.6180339887f;

static const f32 PG_TETRA_V[] = {1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1};
static const u8 PG_TETRA_F[] = {2, 1, 0, 0, 3, 2, 1, 3, 0, 2, 3, 1};
static const f32 PG_OCTA_V[] = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
static const u8 PG_OCTA_F[] = {0, 2, 4, 0, 4, 3, 0, 3, 5, 0, 5, 2, 1, 2, 5, 1, 5, 3, 1, 3, 4, 1, 4, 2};
static const f32 PG_ICOSA_V[] = {-1, PG_T, 0, 1, PG_T, 0, -1, -PG_T, 0, 1, -PG_T, 0, 0, -1, PG_T, 0, 1, PG_T,
                                 0, -1, -PG_T, 0, 1, -PG_T, PG_T, 0, -1, PG_T, 0, 1, -PG_T, 0, -1, -PG_T, 0, 1};
static const u8 PG_ICOSA_F[] = {0, 11, 5, 0, 5,  1,  0,  1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                4, 11, 10, 2, 10, 7, 6, 7,  1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                                6, 8,  3,  8, 9,  4, 9, 5,  2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
static const f32 PG_DODECA_V[] = {-1, -1, -1, -1, -1, 1, -1, 1, -1, -1, 1, 1, 1, -1, -1, 1, -1, 1, 1, 1, -1, 1, 1, 1,
                                  0, -PG_IT, -PG_T, 0, -PG_IT, PG_T, 0, PG_IT, -PG_T, 0, PG_IT, PG_T,
                                  -PG_IT, -PG_T, 0, -PG_IT, PG_T, 0, PG_IT, -PG_T, 0, PG_IT, PG_T, 0,
                                  -PG_T, 0, -PG_IT, PG_T, 0, -PG_IT, -PG_T, 0, PG_IT, PG_T, 0, PG_IT};
static const u8 PG_DODECA_F[] = {3,  11, 7,  3,  7,  15, 3,  15, 13, 7,  19, 17, 7,  17, 6,  7,  6,  15,
                                 17, 4,  8,  17, 8,  10, 17, 10, 6,  8,  0,  16, 8,  16, 2,  8,  2,  10,
                                 0,  12, 1,  0,  1,  18, 0,  18, 16, 6,  10, 2,  6,  2,  13, 6,  13, 15,
                                 2,  16, 18, 2,  18, 3,  2,  3,  13, 18, 1,  9,  18, 9,  11, 18, 11, 3,
                                 4,  14, 12, 4,  12, 0,  4,  0,  8,  11, 9,  5,  11, 5,  19, 11, 19, 7,
                                 19, 5,  14, 19, 14, 4,  19, 4,  17, 1,  12, 14, 1,  14, 5,  1,  5,  9};

static v3 pg_lerp(v3 p, v3 q, f32 s) { return v3_add(p, v3_scale(v3_sub(q, p), s)); }

// A kind not matched below stays an octahedron. Each base triangle becomes cols * cols smaller
// ones with vertices of their own, so detail 1 on 8 faces gives 32 triangles and 96 vertices.
void pg_polyhedron(PgMesh* m, u32 kind, f32 radius, u32 detail) {
  const f32* V = PG_OCTA_V;
  const u8* F = PG_OCTA_F;
  u32 faces = 8;
  if (kind == PG_POLYHEDRON_TETRAHEDRON) V = PG_TETRA_V, F = PG_TETRA_F, faces = 4;
  if (kind == PG_POLYHEDRON_ICOSAHEDRON) V = PG_ICOSA_V, F = PG_ICOSA_F, faces = 20;
  if (kind == PG_POLYHEDRON_DODECAHEDRON) V = PG_DODECA_V, F = PG_DODECA_F, faces = 36;
  u32 cols = detail + 1;
  u32 first = m->positions.count;
  pg_reserve_vertices(m, first + faces * cols * cols * 3);
  pg_reserve_indices(m, m->indices.count + faces * cols * cols * 3);
  for (u32 f = 0; f < faces; ++f) {
    v3 f0 = {V[F[3 * f] * 3], V[F[3 * f] * 3 + 1], V[F[3 * f] * 3 + 2]};
    v3 f1 = {V[F[3 * f + 1] * 3], V[F[3 * f + 1] * 3 + 1], V[F[3 * f + 1] * 3 + 2]};
    v3 f2 = {V[F[3 * f + 2] * 3], V[F[3 * f + 2] * 3 + 1], V[F[3 * f + 2] * 3 + 2]};
    // Grid point j of row i, with rows running from edge f0-f1 to corner f2. Row i has cols - i
    // steps; the last has none, so it returns early instead of dividing by zero.
    auto G = [&](u32 i, u32 j) {
      v3 a = pg_lerp(f0, f2, (f32)i / (f32)cols);
      if (i == cols) return a;
      v3 b = pg_lerp(f1, f2, (f32)i / (f32)cols);
      return pg_lerp(a, b, (f32)j / (f32)(cols - i));
    };
    for (u32 i = 0; i < cols; ++i)
      for (u32 j = 0; j + 1 <= 2 * (cols - i) - 1; ++j) {
        u32 k = j / 2;
        v3 c0, c1, c2;
        // Even j is a triangle standing on row i, odd j the inverted one filling the gap beside
        // it. Both list their corners in the turning sense of f0, f1, f2.
        if (j % 2 == 0) {
          c0 = G(i, k + 1), c1 = G(i + 1, k), c2 = G(i, k);
        } else {
          c0 = G(i, k + 1), c1 = G(i + 1, k + 1), c2 = G(i + 1, k);
        }
        u32 a = pg_sphere_vertex(m, c0, radius);
        u32 b = pg_sphere_vertex(m, c1, radius);
        u32 c = pg_sphere_vertex(m, c2, radius);
        pg_mesh_add_triangle(m, a, b, c);
      }
  }
  // Without subdivision the radial normals are handed over for recomputation; with detail above 0
  // they stay as pg_sphere_vertex wrote them.
  if (detail == 0) pg_mesh_compute_normals(m, first);
  pg_mesh_end_part(m, first);
}
