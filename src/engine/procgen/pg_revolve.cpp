// Solids of revolution about +y: any profile, cylinders, cones and frusta, UV spheres and bands.
#include "engine/procgen/pg_internal.h"

// Sweeps outlines around the y axis and appends the result to a mesh that may already hold other
// shapes. The shapes share one pattern: remember the current vertex count as base, reserve, add a
// grid of vertices, join them with triangles offset by base, and close one part. The last column
// of a full turn repeats the positions of the first, because the seam needs two different u
// values. Texture coordinates are lengths in mesh units rather than 0 to 1, and angle lengths of
// zero stand for the full range.
void pg_revolve(PgMesh* m, const PgV2* profile, u32 count, u32 segments, f32 phi_start, f32 phi_length) {
  if (count < 2 || !profile) {
    LOG_ERROR("procgen", "pg_revolve: profile needs at least two points (it has %); refused", count);
    return;
  }
  u32 S = segments > 1 ? segments : 1;
  f32 L = phi_length == 0 ? 2 * PG_PI : phi_length;
  L = fminf(fmaxf(L, 0.0f), 2 * PG_PI);
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  PgV2* nor = (PgV2*)arena_alloc(scratch, sizeof(PgV2) * count, 8, 0);
  f32* along = (f32*)arena_alloc(scratch, sizeof(f32) * count, 4, 0);
  // Turns the edge by a quarter so that a profile listed from bottom to top faces outwards: (1, 0)
  // to (1, 2) gives (2, 0), pointing away from the axis.
  auto edge = [&](u32 i) { return PgV2{profile[i + 1].y - profile[i].y, profile[i].x - profile[i + 1].x}; };
  auto norm2 = [](PgV2 v) {
    f32 l = sqrtf(v.x * v.x + v.y * v.y);
    return l > 0 ? PgV2{v.x / l, v.y / l} : v;
  };
  for (u32 i = 0; i < count; ++i) {
    if (i == 0) {
      nor[i] = norm2(edge(0));
    } else if (i == count - 1) {
      nor[i] = norm2(edge(count - 2));
    } else {
      // The edge normals are summed at full length, so the longer edge dominates: (3, 0) and (0,
      // 1) give about (0.95, 0.32).
      PgV2 a = edge(i - 1), b = edge(i);
      nor[i] = norm2(PgV2{a.x + b.x, a.y + b.y});
    }
  }
  f32 r_max = 0;
  along[0] = 0;
  for (u32 i = 0; i < count; ++i) {
    if (i) {
      f32 dx = profile[i].x - profile[i - 1].x, dy = profile[i].y - profile[i - 1].y;
      along[i] = along[i - 1] + sqrtf(dx * dx + dy * dy);
    }
    // The widest radius sets u for the whole profile, which keeps the texture columns straight
    // where the shape narrows.
    r_max = fmaxf(r_max, profile[i].x);
  }
  u32 base = m->positions.count;
  pg_reserve_vertices(m, base + (S + 1) * count);
  for (u32 t = 0; t <= S; ++t) {
    f32 phi = (f32)t / (f32)S * L;
    f32 s = sinf(phi + phi_start), c = cosf(phi + phi_start);
    for (u32 j = 0; j < count; ++j) {
      PgV2 p = profile[j], n = nor[j];
      pg_mesh_add_vertex(m, v3{p.x * s, p.y, p.x * c}, v3{n.x * s, n.y, n.x * c}, PgV2{phi * r_max, along[j]});
    }
  }
  pg_reserve_indices(m, m->indices.count + 6 * S * (count - 1));
  for (u32 t = 0; t < S; ++t)
    for (u32 k = 0; k + 1 < count; ++k) {
      // a and b are neighbours around the axis and a + 1 is the next profile point; this order
      // makes the faces agree with the normals from edge().
      u32 a = base + count * t + k, b = base + count * (t + 1) + k;
      pg_mesh_add_triangle(m, a, b, a + 1);
      pg_mesh_add_triangle(m, b + 1, a + 1, b);
    }
  pg_mesh_end_part(m, base);
  temp_scope_end(&scope);
}

void pg_cylinder(PgMesh* m, const PgCylinderDesc* d) {
  u32 R = d->radial_segments > 3 ? d->radial_segments : 3;
  u32 H = d->height_segments > 1 ? d->height_segments : 1;
  f32 T = d->theta_length == 0 ? 2 * PG_PI : d->theta_length;
  f32 rt = d->radius_top, rb = d->radius_bottom, height = d->height;
  // Tilts the side normal to match the taper: radii 0 at the top and 1 at the bottom over height 2
  // give 0.5, which leans the normal upwards.
  f32 slope = (rb - rt) / height;
  u32 base = m->positions.count;
  f32 rmax = fmaxf(rt, rb);
  // Besides the side grid, there is room for two caps of R centre and R + 1 rim vertices.
  pg_reserve_vertices(m, base + (R + 1) * (H + 1) + 2 * (2 * R + 1));
  for (u32 i = 0; i <= H; ++i) {
    f32 v = (f32)i / (f32)H;
    f32 r = v * (rb - rt) + rt;
    for (u32 j = 0; j <= R; ++j) {
      f32 th = (f32)j / (f32)R * T + d->theta_start;
      f32 s = sinf(th), c = cosf(th);
      pg_mesh_add_vertex(m, v3{r * s, height / 2 - v * height, r * c}, pg_normalize(v3{s, slope, c}),
                         PgV2{(f32)j / (f32)R * rmax * T, (1 - v) * height});
    }
  }
  for (u32 j = 0; j < R; ++j)
    for (u32 i = 0; i < H; ++i) {
      u32 a = base + j + (R + 1) * i, b = a + (R + 1), c = b + 1, dd = a + 1;
      // At a tip of radius zero, a and dd coincide, so this triangle would have no area; the check
      // below does the same for the bottom row.
      if (!(rt <= 0 && i == 0)) pg_mesh_add_triangle(m, a, b, dd);
      if (!(rb <= 0 && i == H - 1)) pg_mesh_add_triangle(m, b, c, dd);
    }
  if (!d->open_ended) {
    // sigma is the y direction of the cap, first top, then bottom, and it also mirrors the cap's
    // v. It must be signed, as the loop ends when it reaches -3.
    for (i32 sigma = 1; sigma >= -1; sigma -= 2) {
      f32 r = sigma > 0 ? rt : rb;
      if (!(r > 0)) continue;
      f32 y = (f32)sigma * height / 2;
      v3 n = {0, (f32)sigma, 0};
      u32 centre = m->positions.count;
      // Caps have their own rim instead of sharing the side's, since they need flat normals and
      // planar coordinates. The centre is repeated once per segment.
      for (u32 x = 0; x < R; ++x) pg_mesh_add_vertex(m, v3{0, y, 0}, n, PgV2{0, 0});
      u32 rim = m->positions.count;
      for (u32 x = 0; x <= R; ++x) {
        f32 th = (f32)x / (f32)R * T + d->theta_start;
        f32 s = sinf(th), c = cosf(th);
        pg_mesh_add_vertex(m, v3{r * s, y, r * c}, n, PgV2{r * c, (f32)sigma * r * s});
      }
      for (u32 x = 0; x < R; ++x) {
        // The bottom cap reverses the rim order so that its faces point down.
        if (sigma > 0)
          pg_mesh_add_triangle(m, rim + x, rim + x + 1, centre + x);
        else
          pg_mesh_add_triangle(m, rim + x + 1, rim + x, centre + x);
      }
    }
  }
  pg_mesh_end_part(m, base);
}

void pg_sphere(PgMesh* m, const PgSphereDesc* d) {
  u32 W = d->width_segments > 3 ? d->width_segments : 3;
  u32 H = d->height_segments > 2 ? d->height_segments : 2;
  f32 Phi = d->phi_length == 0 ? 2 * PG_PI : d->phi_length;
  f32 Th = d->theta_length == 0 ? PG_PI : d->theta_length;
  // Used for the pole tests alone; the rows below still step through the unclamped Th.
  f32 th_end = fminf(d->theta_start + Th, PG_PI);
  f32 radius = d->radius;
  u32 base = m->positions.count;
  pg_reserve_vertices(m, base + (W + 1) * (H + 1));
  for (u32 iy = 0; iy <= H; ++iy) {
    f32 v = (f32)iy / (f32)H;
    f32 th = d->theta_start + v * Th;
    f32 y = radius * cosf(th);
    // Rounding can make the difference slightly negative near a pole, and the clamp keeps sqrtf
    // from returning NaN.
    f32 rho = sqrtf(fmaxf(radius * radius - y * y, 0.0f));
    // A pole vertex serves one triangle, so its u moves half a segment to sit above the middle of
    // that triangle's base. With W = 4 the shift is 0.125, forwards at the top and backwards at
    // the bottom.
    f32 delta = 0;
    if (iy == 0 && d->theta_start == 0) delta = 0.5f / (f32)W;
    else if (iy == H && th_end == PG_PI) delta = -0.5f / (f32)W;
    for (u32 ix = 0; ix <= W; ++ix) {
      f32 u = (f32)ix / (f32)W;
      f32 phi = d->phi_start + u * Phi;
      v3 p = {-rho * cosf(phi), y, rho * sinf(phi)};
      f32 l = pg_len(p);
      // A point at the origin has no direction of its own, so its normal falls back to straight up
      // or down.
      v3 n = l > 0 ? v3_scale(p, 1.0f / l) : (y >= 0 ? v3{0, 1, 0} : v3{0, -1, 0});
      pg_mesh_add_vertex(m, p, n, PgV2{(u + delta) * Phi * radius, (1 - v) * Th * radius});
    }
  }
  for (u32 iy = 0; iy < H; ++iy)
    for (u32 ix = 0; ix < W; ++ix) {
      u32 a = base + iy * (W + 1) + ix + 1, b = base + iy * (W + 1) + ix;
      u32 c = base + (iy + 1) * (W + 1) + ix, dd = base + (iy + 1) * (W + 1) + ix + 1;
      // Both upper corners of a cell meet at the top pole, and both lower ones at the bottom pole,
      // so those cells keep just one triangle.
      if (!(iy == 0 && d->theta_start <= 0)) pg_mesh_add_triangle(m, a, b, dd);
      if (!(iy == H - 1 && th_end >= PG_PI)) pg_mesh_add_triangle(m, b, c, dd);
    }
  pg_mesh_end_part(m, base);
}
