// Cascade fitting: light basis, snapped orthographic projections, the cascades that follow the
// camera, the single view fitted to a box, the skip rectangles, and applying a fit.
#include "engine/rendering/features/shadow_fit.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/rendering/features/shadow_cache.h"
#include "engine/rendering/renderer_camera.h"

namespace {

// Turns a camera and a light direction into up to four orthographic light views.
// shadows_provider_fit picks the box fit, the anchored cascades or the camera cascades; each path
// projects a sphere through shadow_cascade_projection and completes its entry with record_view.
// The fit then derives fades and biases, lets the static cache plan its redraws and copies the
// result into the pass setup. After the draw, shadows_provider_apply reads the same
// ShadowViewsRecord, so that record must stay untouched between the two calls. Moved anchors
// travel in its scratch bytes and reach the system only on apply.
f32 dot3(const f32* a, const f32* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The result is held in locals until all three parts are computed, so out may be the same array as
// a or b.
void cross3(const f32* a, const f32* b, f32* out) {
  const f32 x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}
void normalize3(f32* v) {
  f32 l = sqrtf(dot3(v, v));
  // A zero vector stays zero instead of turning into NaNs.
  if (l > 0.0f)
    for (u32 k = 0; k < 3; k++) v[k] /= l;
}
// p x M for a point (w 1).
void transform_point(const f32 m[16], const f32 p[3], f32 out[3]) {
  // No w is computed, so this holds for affine matrices alone; the light view and the orthographic
  // projections both qualify.
  for (u32 j = 0; j < 3; j++) out[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j];
}
void mat_mul(const f32 a[16], const f32 b[16], f32 out[16]) {
  // Built in a temporary so that out may alias either input.
  f32 t[16];
  for (u32 i = 0; i < 4; i++)
    for (u32 j = 0; j < 4; j++) t[i * 4 + j] = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
  memcpy(out, t, sizeof(t));
}
// The orthographic projection of [l, r] x [b, t] with light-space depth z0 -> 0 and z1 -> 1.
void ortho(f64 l, f64 r, f64 b, f64 t, f64 z0, f64 z1, f32 out[16]) {
  memset(out, 0, 16 * sizeof(f32));
  // The bounds come in as doubles because their sum and difference are rounded to float only at
  // the end. With l = 10 and r = 30 the scale is 0.1 and the offset -2, so x = 10 lands on -1 and
  // x = 30 on 1.
  out[0] = (f32)(2.0 / (r - l));
  out[12] = (f32)(-(r + l) / (r - l));
  out[5] = (f32)(2.0 / (t - b));
  out[13] = (f32)(-(t + b) / (t - b));
  // Depth maps to 0..1 and not to -1..1: z0 = -40 and z1 = 40 give scale 1/80 and offset 0.5.
  // Light-space depth grows toward the light, so 1 is the end nearest to it.
  out[10] = (f32)(1.0 / (z1 - z0));
  out[14] = (f32)(-z0 / (z1 - z0));
  out[15] = 1.0f;
}
// The six planes (w + x, w - x, w + y, w - y, w + z, w - z) of a row-vector matrix, normalised.
void matrix_planes(const f32 m[16], f32 out[6][4]) {
  for (u32 p = 0; p < 6; p++) {
    const u32 axis = p / 2;
    const f32 sign = (p & 1) ? -1.0f : 1.0f;
    f32 v[4];
    // With row vectors a clip component is the point times a matrix column, so each plane is the w
    // column plus or minus the column of one axis.
    for (u32 row = 0; row < 4; row++) v[row] = m[row * 4 + 3] + sign * m[row * 4 + axis];
    f32 l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A plane whose normal has practically no length is stored as zeros, since dividing by that
    // length would give infinities or NaNs.
    if (l < 1.17549435e-38f) {
      memset(out[p], 0, 16);
      continue;
    }
    for (u32 k = 0; k < 4; k++) out[p][k] = v[k] / l;
  }
}
// Light space back to the world: the basis is a rotation, so its inverse is the transpose.
void light_to_world(const f32 lv[16], const f32 p[3], f32 out[3]) {
  // Works without a subtraction because shadow_light_basis leaves the translation row at zero.
  for (u32 i = 0; i < 3; i++) out[i] = p[0] * lv[i * 4 + 0] + p[1] * lv[i * 4 + 1] + p[2] * lv[i * 4 + 2];
}
// The greatest camera view depth of a light-space box.
f32 box_view_depth(const f32 lv[16], const f64 rect[4], f64 z0, f64 z1, const ShadowCameraParams* cam) {
  f32 best = -INFINITY;
  for (u32 c = 0; c < 8; c++) {
    // The bits of c choose the corner: bit 0 right over left, bit 1 top over bottom, bit 2 z1 over
    // z0. Corner 5 (binary 101) is right, bottom, z1.
    const f32 lp[3] = {(f32)rect[(c & 1) ? 2 : 0], (f32)rect[(c & 2) ? 3 : 1], (f32)((c & 4) ? z1 : z0)};
    f32 w[3];
    light_to_world(lv, lp, w);
    const f32 rel[3] = {w[0] - cam->position[0], w[1] - cam->position[1], w[2] - cam->position[2]};
    f32 d = dot3(rel, cam->forward);
    best = d > best ? d : best;
  }
  return best;
}

}  // namespace

void shadow_camera_params(const Camera* c, ShadowCameraParams* out) {
  memset(out, 0, sizeof(*out));
  const f32* m = c->view.m;  // column-major: rows of the rotation are the camera's axes
  const f32 pos[3] = {c->pos.x, c->pos.y, c->pos.z};
  for (u32 k = 0; k < 3; k++) {
    out->position[k] = pos[k];
    out->right[k] = m[4 * k + 0];
    out->up[k] = m[4 * k + 1];
    // The camera looks down the negative z axis of its view space, hence the sign.
    out->forward[k] = -m[4 * k + 2];
  }
  // Missing or negative planes fall back to defaults here, and a missing aspect to 1 below, so the
  // fit gets positive distances.
  out->near_plane = c->near_plane > 0.0f ? c->near_plane : 0.3f;
  out->far_plane = c->far_plane > 0.0f ? c->far_plane : 10000.0f;
  camera_projection_extents(c, c->aspect > 0.0f ? c->aspect : 1.0f, out->extents);
}

void shadow_frustum_corners(const ShadowCameraParams* cam, f32 d0, f32 d1, f32 out[8][3]) {
  // Indices into extents (left, right, bottom, top) that walk round the rectangle: corner 2 takes
  // entries 1 and 3, the top right. shadow_clip_box_depth_range relies on this order in its face
  // table.
  static const u32 xs[4] = {0, 1, 1, 0}, ys[4] = {2, 2, 3, 3};
  for (u32 c = 0; c < 8; c++) {
    const f32 d = c < 4 ? d0 : d1;
    // The extents are measured at unit depth, so they grow in proportion to d.
    const f32 x = cam->extents[xs[c & 3]] * d, y = cam->extents[ys[c & 3]] * d;
    for (u32 k = 0; k < 3; k++) out[c][k] = cam->position[k] + cam->forward[k] * d + cam->right[k] * x + cam->up[k] * y;
  }
}

void shadow_light_basis(const f32 light_dir[3], f32 out[16]) {
  f32 l[3] = {light_dir[0], light_dir[1], light_dir[2]};
  normalize3(l);
  // For a light along Y the cross product with Y would vanish and leave no right axis, so nearly
  // vertical lights use X instead. L = (0, -1, 0) gives right = (0, 0, 1) and up = (1, 0, 0).
  const f32 axis[3] = {fabsf(l[1]) > 0.99f ? 1.0f : 0.0f, fabsf(l[1]) > 0.99f ? 0.0f : 1.0f, 0.0f};
  f32 r[3], u[3];
  cross3(l, axis, r);
  normalize3(r);
  cross3(r, l, u);
  memset(out, 0, 16 * sizeof(f32));
  // The axes go into the columns. The third is -L, so a point 10 units up under a light shining
  // straight down has depth 10, and greater depth means closer to the light.
  for (u32 i = 0; i < 3; i++) out[i * 4 + 0] = r[i], out[i * 4 + 1] = u[i], out[i * 4 + 2] = -l[i];
  out[15] = 1.0f;
}

ShadowCascadeRect shadow_cascade_projection(const f32 lv[16], const f32 c[3], f32 r, u32 snapped, u32 i, f32 dt, f32 da,
                                            const ShadowSystem* s, u32 res, ShadowViewsRecord* v) {
  f32 p[3];
  transform_point(lv, c, p);
  // World size of one texel: a radius of 16 at 1024 texels gives 0.03125.
  const f64 w = 2.0 * (f64)r / (f64)res;
  // The lower left corner is floored to whole texels, so a moving centre shifts the map by whole
  // texels and still edges do not shimmer. With p.x = 5.01, r = 16 and w = 0.03125, -10.99 / w is
  // -351.68, which becomes -352 and puts left at -11.
  const f64 lx = floor(((f64)p[0] - r) / w), by = floor(((f64)p[1] - r) / w);
  ShadowCascadeRect out;
  out.left = lx * w, out.bottom = by * w;
  f64 zt;
  // A snapped view also floors its depth to texels and derives right and top from left and bottom,
  // so small moves of the centre reproduce the same projection. Here zt counts texels; in the
  // other branch it is a plain light-space depth.
  if (snapped) {
    zt = floor((f64)p[2] / w);
    out.depth = zt * w;
    out.right = out.left + 2.0 * r, out.top = out.bottom + 2.0 * r;
  } else {
    zt = p[2];
    out.depth = p[2];
    out.right = floor(((f64)p[0] + r) / w) * w, out.top = floor(((f64)p[1] + r) / w) * w;
  }
  f32 o[16];
  // The sampling projection spans four radii to each side of the depth centre, which is the 8r
  // stored as the slab.
  ortho(out.left, out.right, out.bottom, out.top, out.depth - 4.0 * r, out.depth + 4.0 * r, o);
  mat_mul(lv, o, v->view_proj[i]);
  v->slab[i] = 8.0f * r;
  // Same rectangle, but with the caller's reaches as depth range: toward the light is the greater
  // depth, so dt is added and da subtracted. The culling planes are taken from this matrix.
  ortho(out.left, out.right, out.bottom, out.top, out.depth - da, out.depth + dt, o);
  mat_mul(lv, o, v->caster_proj[i]);
  const u32 cols = s->columns ? s->columns : 1, rows = s->rows ? s->rows : 1;
  // The scale covers the texels in use while the offsets step by whole grid cells. With 1024 tiles
  // in a 2 x 2 grid, view 3 at 512 texels gets scale 0.25 and offset (0.5, 0.5).
  v->atlas[i][0] = (f32)res / (f32)(s->resolution * cols);
  v->atlas[i][1] = (f32)res / (f32)(s->resolution * rows);
  v->atlas[i][2] = (f32)(i % cols) / (f32)cols;
  v->atlas[i][3] = (f32)(i / cols) / (f32)rows;
  ShadowFitRecord& f = v->fit[i];
  // Left and bottom are recorded as texel indices, not as world distances.
  f.left = lx, f.bottom = by, f.depth = zt;
  f.radius = r, f.texel = (f32)w, f.reach_toward = dt, f.reach_away = da;
  return out;
}

// The views' common entries after a cascade's projection.
static void record_view(ShadowViewsRecord* v, u32 i, f32 split, const f32 c[3], f32 r, u32 res, const f32 l[3]) {
  v->split[i] = split;
  v->center[i][0] = c[0], v->center[i][1] = c[1], v->center[i][2] = c[2], v->center[i][3] = 0.0f;
  v->radius[i] = r;
  v->texel[i] = 2.0f * r / (f32)res;
  v->resolution[i] = res;
  // The default reference depth; shadow_fit_bounds replaces it after this call.
  v->depth_ref[i] = 1.0f;
  memcpy(v->fit[i].light_dir, l, 12);
  // Needs caster_proj[i], so shadow_cascade_projection must have run for this view first.
  matrix_planes(v->caster_proj[i], v->planes[i]);
}

// Kernel width in texels for the filter number in the input block; skip_rect turns it into a
// margin.
static u32 kernel_texels(u32 kernel) { return kernel == 0 ? 2u : kernel == 1 ? 6u : 8u; }

// Cascade j's skip rectangle: the middle of cascade j - 1 that j need not draw, or none.
static void skip_rect(ShadowSystem* s, const ShadowCameraParams* cam, const ShadowCascadeRect* rects, u32 j, ShadowViewsRecord* v) {
  const ShadowCascadeRect& a = rects[j - 1];
  // The rectangle keeps the middle 80% of the previous cascade in each direction, 0.4 of the size
  // to either side of its centre.
  const f64 cx = 0.5 * (a.left + a.right), cy = 0.5 * (a.bottom + a.top), W = a.right - a.left, H = a.top - a.bottom;
  // In world units this is cascade j's normal bias offset plus half its kernel width. Radius 32,
  // 1024 texels, normal bias 1, filter radius 2 and a kernel of 6 give 32 * (4 + 6) / 1024 =
  // 0.3125, which is 0.125 of bias and 0.1875 of kernel.
  const f64 margin = v->radius[j] * (fabs(s->normal_bias) * 2.0 * s->filter_radius_texels + kernel_texels(s->input.shadow_filter)) /
                     v->resolution[j];
  const f64 outer[4] = {cx - 0.4 * W, cy - 0.4 * H, cx + 0.4 * W, cy + 0.4 * H};
  const f64 inner[4] = {outer[0] + margin, outer[1] + margin, outer[2] - margin, outer[3] - margin};
  // When the margin uses up the rectangle, the mask bit stays clear and the entry stays zero. The
  // negated test also leaves on NaN.
  if (!(inner[0] < inner[2] && inner[1] < inner[3])) return;
  // Depth check: the camera frustum's part inside the rectangle must lie within the previous
  // cascade's slab, else casters of that part would be lost.
  const f64 ra[4] = {a.left, a.bottom, a.right, a.top}, rb[4] = {rects[j].left, rects[j].bottom, rects[j].right, rects[j].top};
  const f64 r0 = v->radius[j - 1], r1 = v->radius[j];
  // The frustum is followed as far as the deeper of the two cascade boxes reaches, but not past a
  // usable far plane.
  f32 u = box_view_depth(v->light_view, ra, a.depth - 4 * r0, a.depth + 4 * r0, cam);
  f32 ub = box_view_depth(v->light_view, rb, rects[j].depth - 4 * r1, rects[j].depth + 4 * r1, cam);
  u = ub > u ? ub : u;
  if (cam->far_plane > cam->near_plane && u > cam->far_plane) u = cam->far_plane;
  // If both boxes end before the near plane, no visible part can fall inside, and the rectangle is
  // accepted without the depth test.
  if (u > cam->near_plane) {
    f32 corners[8][3], lc[8][3];
    shadow_frustum_corners(cam, cam->near_plane, u, corners);
    for (u32 k = 0; k < 8; k++) transform_point(v->light_view, corners[k], lc[k]);
    const f32 rect[4] = {(f32)outer[0], (f32)outer[1], (f32)outer[2], (f32)outer[3]};
    f32 zmin, zmax;
    if (shadow_clip_box_depth_range(lc, rect, &zmin, &zmax)) {
      const f64 start = fmin(a.depth - 4 * r0, rects[j].depth - 4 * r1), end = fmax(a.depth + 4 * r0, rects[j].depth + 4 * r1);
      const f64 lo = fmax(start, zmin), hi = fmin(end, zmax);
      // The frustum part may use only 80% of the previous slab's half depth, 3.2 of its 4 radii.
      // With r0 = 10 around depth 0, a range of -20..35 passes the limit of 32, so no rectangle is
      // set. An empty range (lo > hi) has nothing to lose and is accepted.
      if (lo <= hi && !(lo >= a.depth - 3.2 * r0 && hi <= a.depth + 3.2 * r0)) return;
    }
  }
  // The depth test used the outer rectangle; what is stored is the one shrunk by the margin.
  for (u32 k = 0; k < 4; k++) v->skip_rects[j][k] = (f32)inner[k];
  v->skip_mask |= 1u << j;
}

void shadow_fit_cascades(ShadowSystem* s, const f32 light_dir[3], const ShadowCameraParams* cam, u32 n, ShadowViewsRecord* v) {
  n = n < 4 ? n : 4;
  // Clears from just after count up to scratch. The fields behind scratch are cleared by
  // shadows_provider_fit before it calls here, and scratch itself keeps its old bytes.
  memset((u8*)v + 4, 0, offsetof(ShadowViewsRecord, scratch) - 4);
  v->count = n;
  f32 l[3] = {light_dir[0], light_dir[1], light_dir[2]};
  normalize3(l);
  shadow_light_basis(l, v->light_view);
  ShadowCascadeRect rects[4];
  for (u32 i = 0; i < n; i++) {
    // The slices touch: each cascade begins at the split where the previous one ends.
    const f32 d0 = i == 0 ? cam->near_plane : s->splits[i - 1], d1 = s->splits[i];
    f32 corners[8][3], c[3] = {0, 0, 0};
    shadow_frustum_corners(cam, d0, d1, corners);
    for (u32 k = 0; k < 8; k++)
      for (u32 a = 0; a < 3; a++) c[a] += corners[k][a] * 0.125f;
    // A sphere round the slice is fitted, not its box, so the size of the view does not depend on
    // which way the camera turns.
    f32 r = 0.0f;
    for (u32 k = 0; k < 8; k++) {
      const f32 d[3] = {corners[k][0] - c[0], corners[k][1] - c[1], corners[k][2] - c[2]};
      r = fmaxf(r, sqrtf(dot3(d, d)));
    }
    const bool stable = (s->stable_mask >> i) & 1u;
    // Rounding up to sixteenths hides float noise that would otherwise change the texel size from
    // frame to frame: 10.03 becomes 161 / 16 = 10.0625.
    if (stable) r = ceilf(16.0f * r) / 16.0f;
    f32 dt, da;
    bool snapped = stable;
    // An anchored cascade drops the frustum's centre and radius. The radius adds the distance the
    // camera may wander before the anchor moves: margin 0.25 and split 40 give 50, which still
    // holds points 40 away from a camera 10 off the anchor.
    if ((s->anchor_mask >> i) & 1u) {
      memcpy(c, s->anchors[i], 12);
      r = (1.0f + s->anchor_margin) * s->splits[i];
      dt = fmaxf(r + s->anchor_depth_reach, 4.0f * r);
      da = r;
      snapped = true;
    } else {
      // At least four radii each way, so the caster volume is never shallower than the sampling
      // slab.
      dt = da = fmaxf(s->max_distance * 0.5f, 4.0f * r);
    }
    const u32 res = s->cascade_resolution[i] ? s->cascade_resolution[i] : s->resolution;
    rects[i] = shadow_cascade_projection(v->light_view, c, r, snapped, i, dt, da, s, res, v);
    record_view(v, i, s->splits[i], c, r, res, l);
  }
  // Runs after the loop because it compares neighbouring rectangles and reads the radius and
  // resolution that record_view stored. Cascade 0 has no predecessor and gets no rectangle.
  for (u32 j = 1; j < n; j++) skip_rect(s, cam, rects, j, v);
}

void shadow_fit_bounds(ShadowSystem* s, const f32 light_dir[3], const f32 bmin[3], const f32 bmax[3], u32 guard, f32 margin,
                       ShadowViewsRecord* v) {
  memset((u8*)v + 4, 0, offsetof(ShadowViewsRecord, scratch) - 4);
  v->count = 1;
  f32 l[3] = {light_dir[0], light_dir[1], light_dir[2]};
  normalize3(l);
  shadow_light_basis(l, v->light_view);
  const f32* lv = v->light_view;
  f32 lo[3], hi[3];
  for (u32 j = 0; j < 3; j++) {
    lo[j] = hi[j] = 0.0f;
    // Finds the box's extent along a light axis without transforming eight corners: the sign of
    // each coefficient tells which side gives the minimum. A coefficient of -0.5 over 2..6 adds -3
    // to lo and -1 to hi.
    for (u32 i = 0; i < 3; i++) {
      const f32 m = lv[i * 4 + j];
      lo[j] += m * (m >= 0.0f ? bmin[i] : bmax[i]);
      hi[j] += m * (m >= 0.0f ? bmax[i] : bmin[i]);
    }
  }
  const f32 lc[3] = {0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
  const f32 half = fmaxf(hi[0] - lo[0], hi[1] - lo[1]) * 0.5f + margin;
  // A box that is flat along the light still gets a little depth.
  const f32 half_depth = fmaxf(hi[2] - lo[2], 0.001f) * 0.5f;
  const u32 res = s->cascade_resolution[0] ? s->cascade_resolution[0] : s->resolution;
  // The subtraction is signed, so a guard wider than the map gives a negative number, which is
  // raised to 1, instead of wrapping round.
  const f32 usable = (f32)((i32)res - 2 * (i32)guard) > 1.0f ? (f32)((i32)res - 2 * (i32)guard) : 1.0f;
  // Enlarged so that the box fits inside the guard texels, then rounded up to sixteenths. A half
  // size of 10 at 1024 texels with guard 4 gives 10 * 1024 / 1016 = 10.079, stored as 10.125.
  const f32 r = ceilf(16.0f * fmaxf(half, half_depth) * (f32)res / usable) / 16.0f;
  f32 c[3];
  light_to_world(lv, lc, c);
  const f32 reach = fmaxf(s->max_distance * 0.5f, 4.0f * r);
  shadow_cascade_projection(lv, c, r, 1, 0, reach, reach, s, res, v);
  record_view(v, 0, s->max_distance, c, r, res, l);
  // The box centre's depth in the sampling projection.
  f32 cp[3];
  transform_point(v->view_proj[0], c, cp);
  // Comes out close to 0.5, because the slab is centred on this point's depth floored to a texel.
  v->depth_ref[0] = cp[2] < 0.0f ? 0.0f : cp[2] > 1.0f ? 1.0f : cp[2];
}

// Sends each edge through one test: an inside start vertex is copied and a crossing adds a new
// one. Vertices on the line count as inside. An empty polygon returns 0, and out must be a
// different array from in.
u32 shadow_clip_polygon(const f32 (*in)[3], u32 count, u32 axis, f32 value, u32 keep_above, f32 (*out)[3]) {
  u32 n = 0;
  auto inside = [&](const f32* p) { return keep_above ? p[axis] >= value : p[axis] <= value; };
  for (u32 i = 0; i < count; i++) {
    const f32* a = in[i];
    const f32* b = in[(i + 1) % count];
    const bool ia = inside(a), ib = inside(b);
    if (ia) memcpy(out[n++], a, 12);
    if (ia != ib) {
      // The divisor cannot be zero: the two ends lie on different sides, so they differ on this
      // axis.
      const f32 t = (value - a[axis]) / (b[axis] - a[axis]);
      for (u32 k = 0; k < 3; k++) out[n][k] = a[k] + (b[k] - a[k]) * t;
      // Set exactly, so rounding in the interpolation cannot leave the vertex beside the line.
      out[n][axis] = value;
      n++;
    }
  }
  return n;
}

// Clipping the faces is enough: a line along the light enters and leaves a convex solid through
// its faces, so the extreme depths lie there. With nothing inside, the outputs stay at plus and
// minus infinity and must not be used.
u32 shadow_clip_box_depth_range(const f32 corners[8][3], const f32 rect[4], f32* out_min, f32* out_max) {
  static const u32 faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {1, 2, 6, 5}, {0, 3, 7, 4}};
  f32 zmin = INFINITY, zmax = -INFINITY;
  u32 any = 0;
  for (const auto& face : faces) {
    // Four clips of a quad keep at most eight vertices.
    f32 a[16][3], b[16][3];
    for (u32 k = 0; k < 4; k++) memcpy(a[k], corners[face[k]], 12);
    u32 n = 4;
    // The clips alternate between the two buffers, and after four of them the result is back in a.
    n = shadow_clip_polygon(a, n, 0, rect[0], 1, b);
    n = shadow_clip_polygon(b, n, 0, rect[2], 0, a);
    n = shadow_clip_polygon(a, n, 1, rect[1], 1, b);
    n = shadow_clip_polygon(b, n, 1, rect[3], 0, a);
    for (u32 k = 0; k < n; k++) zmin = fminf(zmin, a[k][2]), zmax = fmaxf(zmax, a[k][2]);
    any |= n > 0;
  }
  *out_min = zmin, *out_max = zmax;
  return any;
}

void shadows_provider_fit(ShadowSystem* s, const ShadowCameraParams* cam, const f32* light_dir, RendererShadowPassSetup* setup,
                          ShadowViewsRecord* v) {
  memset(setup, 0, sizeof(*setup));
  // Clears the fields behind scratch; the fit functions clear those before it.
  memset(v->camera_fade, 0, offsetof(ShadowViewsRecord, slab_again) + sizeof(v->slab_again) - offsetof(ShadowViewsRecord, camera_fade));
  if (!light_dir || (!cam && !s->fit_bounds_mode)) {
    v->count = 0;
    return;
  }
  f32 l[3] = {light_dir[0], light_dir[1], light_dir[2]};
  normalize3(l);
  if (s->fit_bounds_mode) {
    const f32* b = s->fit_bounds;
    // The box's thickness along the light. Times the light size it gives the widest penumbra,
    // which becomes the margin: thickness 10 and size 0.05 add 0.5 on each side.
    const f32 depth = fabsf(l[0]) * (b[3] - b[0]) + fabsf(l[1]) * (b[4] - b[1]) + fabsf(l[2]) * (b[5] - b[2]);
    shadow_fit_bounds(s, l, b, b + 3, 4, (s->pcss_off ? 0.0f : s->pcss_light_size) * depth, v);
  } else if (s->anchor_mask) {
    // Static anchors move in a working copy; the apply step keeps them.
    ShadowSystem work = *s;
    work.anchor_depth_reach = s->max_distance * 0.5f;
    // Only the anchors reported as too far from the camera are moved, so the other anchored
    // cascades keep their projection.
    shadow_static_anchors_update(&work, shadow_static_anchors_moved(&work, cam->position), cam->position);
    shadow_fit_cascades(&work, l, cam, shadow_cascade_count(&work), v);
    memcpy(v->scratch, work.anchors, sizeof(work.anchors));
  } else {
    shadow_fit_cascades(s, l, cam, shadow_cascade_count(s), v);
  }
  if (!s->fit_bounds_mode) {
    const f32 h = v->count ? v->split[v->count - 1] : 0.0f, g = s->fade_fraction, lo = (1.0f - g) * h;
    // The fade is linear in squared distance, scale * d * d + bias, from 0 at lo to 1 at h. With h
    // = 100 and a fraction of 0.2, lo is 80, the scale 1 / 3600 and the bias -6400 / 3600. The
    // test avoids a division by zero when lo equals h.
    if (h > 0.0f && h * h > lo * lo) {
      memcpy(v->camera_fade, cam->position, 12);
      v->camera_fade[3] = 1.0f / (h * h - lo * lo);
      v->fade_bias = -lo * lo / (h * h - lo * lo);
    }
    const f32 D = s->max_distance, u = (1.0f - g) * D;
    if (D * D > u * u) v->caster_fade[0] = 1.0f / (D * D - u * u), v->caster_fade[1] = -u * u / (D * D - u * u);
  }
  memcpy(v->light_dir, l, 12);
  for (u32 i = 0; i < v->count; i++) {
    // Both biases are given in filter-widened texels, so coarser cascades get larger ones: texel
    // 0.0625, bias 1 and filter radius 2 give 0.125.
    v->biases[i][0] = v->texel[i] * s->bias * s->filter_radius_texels;
    v->biases[i][1] = v->texel[i] * s->normal_bias * s->filter_radius_texels;
    v->biases[i][2] = v->biases[i][3] = 0.0f;
  }
  // The static cache picks the views to redraw (a changed view past the budget takes its cached
  // projection back for this frame) and the ones restored from it.
  if (s->cache.static_mask) {
    // Read before the plan, which may change the cache. A different view count makes every cached
    // view unusable for restoring.
    const u32 valid = v->count == s->cache.count ? s->cache.valid_mask : 0u;
    v->rebuild_mask = shadow_static_cache_plan(&s->cache, v, v->biases);
    setup->rebuild_mask = v->rebuild_mask;
    // Restored views are static, valid, live and not redrawn: static 1110, valid 0110, four views
    // and rebuild 0010 leave 0100.
    setup->restore_mask = s->cache.static_mask & valid & ((1u << v->count) - 1u) & ~v->rebuild_mask;
  }
  // The copy must follow the plan, which may have put cached views back into v.
  setup->count = v->count;
  setup->tile_resolution = s->resolution;
  const u32 cols = s->columns ? s->columns : 1;
  for (u32 i = 0; i < v->count; i++) {
    memcpy(setup->view_proj[i], v->view_proj[i], 64);
    memcpy(setup->planes[i], v->planes[i], 96);
    // Tiles sit at full cell steps even when a view uses fewer texels: with 1024 tiles in two
    // columns, view 3 starts at (1024, 1024).
    setup->viewport[i][0] = (f32)(s->resolution * (i % cols));
    setup->viewport[i][1] = (f32)(s->resolution * (i / cols));
    setup->viewport[i][2] = setup->viewport[i][3] = (f32)v->resolution[i];
    setup->viewport[i][4] = 0.0f, setup->viewport[i][5] = 1.0f;
    memcpy(setup->biases[i], v->biases[i], 16);
    setup->radius[i] = v->radius[i];
    setup->resolution[i] = v->resolution[i];
  }
  setup->filter_radius_texels = s->filter_radius_texels;
  memcpy(setup->light_view, v->light_view, 64);
  memcpy(setup->skip_rects, v->skip_rects, 64);
  setup->skip_mask = v->skip_mask;
  memcpy(setup->camera_fade, v->camera_fade, 16);
  setup->fade_bias = v->fade_bias;
  memcpy(setup->caster_fade, v->caster_fade, 16);
  memcpy(setup->light_dir, v->light_dir, 16);
  memcpy(v->slab_again, v->slab, 16);
  memcpy(setup->slab, v->slab, 16);
}

void shadow_apply_views(ShadowSystem* s, const ShadowViewsRecord* v) {
  ShadowInputBlock& b = s->input;
  const u32 n = v->count < 4 ? v->count : 4;
  b.cascade_count = n;
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
    const bool live = i < n;
    if (live) {
      b.cascade_splits[i] = v->split[i];
      memcpy(b.shadow_view_proj[i], v->view_proj[i], 64);
      memcpy(b.cascade_atlas_mul_add[i], v->atlas[i], 16);
      memcpy(s->caster_proj[i], v->caster_proj[i], 64);
      memcpy(s->caster_planes[i], v->planes[i], 96);
      memcpy(s->centers[i], v->center[i], 16);
      s->radii[i] = v->radius[i];
    } else {
      // Unused cascades are zeroed in the shading block, while the system's own matrices and
      // planes keep their last contents.
      b.cascade_splits[i] = 0.0f;
      memset(b.shadow_view_proj[i], 0, 64);
      memset(b.cascade_atlas_mul_add[i], 0, 16);
    }
  }
  memcpy(s->light_view, v->light_view, 64);
  memcpy(s->skip_rects, v->skip_rects, 64);
  s->skip_mask = v->skip_mask;
  const u32 cols = s->columns ? s->columns : 1, rows = s->rows ? s->rows : 1;
  b.shadow_atlas_resolution_rcp[0] = 1.0f / (f32)(s->resolution * cols);
  b.shadow_atlas_resolution_rcp[1] = 1.0f / (f32)(s->resolution * rows);
  s->fit_applied = 1;
}

void shadows_provider_apply(ShadowSystem* s, const ShadowViewsRecord* v) {
  if (!v) {
    // No shadow: dropping the cascade count is enough, and anchors and cached views stay as they
    // were.
    s->input.cascade_count = 0;
    return;
  }
  // The same condition under which the fit wrote anchors to scratch; in other modes those bytes
  // hold nothing for this frame.
  if (s->anchor_mask && !s->fit_bounds_mode) memcpy(s->anchors, v->scratch, sizeof(s->anchors));
  shadow_apply_views(s, v);
  ShadowInputBlock& b = s->input;
  memcpy(b.shadow_fade, v->camera_fade, 16);
  b.shadow_fade_bias = v->fade_bias;
  memcpy(b.shadow_caster_fade, v->caster_fade, 16);
  memcpy(s->caster_fade, v->caster_fade, 16);
  memcpy(b.shadow_light, v->light_dir, 16);
  memcpy(b.cascade_depth_m, v->slab_again, 16);
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
    if (i < b.cascade_count) {
      s->pcss_terms[i][0] = 2.0f * v->radius[i];
      s->pcss_terms[i][1] = v->slab[i];
      s->pcss_terms[i][2] = v->depth_ref[i];
      // The box fit hands over its whole slab depth here, the cascades their radius.
      s->pcss_terms[i][3] = s->fit_bounds_mode ? v->slab[i] : v->radius[i];
    } else {
      s->pcss_terms[i][0] = s->pcss_terms[i][1] = s->pcss_terms[i][2] = 1.0f;
      s->pcss_terms[i][3] = 0.0f;
    }
  }
  // Must come after the draw, since it declares the redrawn views to be what the cache now holds.
  if (s->cache.static_mask) shadow_static_cache_store(&s->cache, v, v->biases, v->rebuild_mask);
  s->shadow_setups++;
}
