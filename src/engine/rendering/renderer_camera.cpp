// Camera and view math: the view and projection matrices (reversed depth when clip depth runs
// 0..1), the frustum planes, the two screen mappings, and the frame's sub-pixel jitter source.
#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Derives a camera's view, projection, combined and inverse matrices from its position, rotation
// and lens fields, and maps between screen and world with them. camera_update rebuilds the
// matrices first and then the frustum planes, which are read from the combined matrix. The other
// functions use those stored results, so a change to position, rotation or lens shows only after
// an update. The clip conventions are state shared by all cameras and are read both when a
// projection is built and when a point is mapped. The jitter functions work on a copy of the
// projection and leave the camera as it was.
static const char* RCH = "rendering";
static const f32 TINY = 1.1920929e-7f;       // 2^-23
static const f32 TINY_NORMAL = 1.1754944e-38f;  // 2^-126

// The GPU layer flips the viewport (negative height): NDC y points up and clip depth runs 0..1.
static CameraClipConventions g_clip_override;
static u32 g_clip_overridden;

CameraClipConventions camera_clip_conventions(void) {
  if (g_clip_overridden) return g_clip_override;
  return CameraClipConventions{0, 1};
}

// Null returns to the default conventions. Cameras keep matrices built under the old setting,
// while the screen mappings read the new one at once, so update each camera after a change.
void camera_override_clip_conventions(const CameraClipConventions* c) {
  g_clip_overridden = c != nullptr;
  if (c) g_clip_override = *c;
}

// Matrices are column-major, with element (row, c) at m[c * 4 + row]. The product a * b applies b
// first to a column vector. The result is built in a local, so assigning it over an input is fine.
mat4 mat4_mul(const mat4* a, const mat4* b) {
  mat4 out;
  for (u32 c = 0; c < 4; c++)
    for (u32 row = 0; row < 4; row++) {
      f32 s = 0.0f;
      for (u32 k = 0; k < 4; k++) s += a->m[k * 4 + row] * b->m[c * 4 + k];
      out.m[c * 4 + row] = s;
    }
  return out;
}

// Inverts by cofactors: inv receives the transposed cofactor matrix, which is then divided by the
// determinant.
mat4 mat4_inverse(const mat4* a) {
  const f32* m = a->m;
  f32 inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] -
           m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] +
           m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] -
           m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] +
            m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] +
           m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] -
           m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] +
           m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] -
            m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] -
           m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] +
           m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] -
            m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] +
            m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] +
           m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] -
           m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] +
            m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
            m[8] * m[2] * m[5];
  // Expands along four elements whose cofactors are already in inv.
  f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  mat4 out;
  // A singular matrix gives all zeros instead of infinities. camera_screen_to_ray then sees w = 0
  // and falls back to the origin as its point.
  if (det == 0.0f) {
    memset(&out, 0, sizeof(out));
    return out;
  }
  f32 d = 1.0f / det;
  for (u32 i = 0; i < 16; i++) out.m[i] = inv[i] * d;
  return out;
}

static v3 normalize_or_zero(v3 v) {
  f32 len = sqrtf(v3_dot(v, v));
  // Written as a negated comparison so that a NaN length also gives the zero vector.
  if (!(len >= TINY)) return v3{0, 0, 0};
  return v3_scale(v, 1.0f / len);
}

// The quaternion of the rotation with columns (right, up, back), by the trace method.
static quat quat_from_axes(v3 x, v3 y, v3 z) {
  f32 m00 = x.x, m11 = y.y, m22 = z.z;
  f32 trace = m00 + m11 + m22;
  quat q;
  // s is four times the component set from 0.25 * s, so each branch picks one that is not near
  // zero to divide by. The identity has trace 3, so s = 4 and w = 1. A half turn about y has
  // diagonal (-1, 1, -1) and takes the third branch, with s = 4 and y = 1.
  if (trace >= 0.0f) {
    f32 s = sqrtf(trace + 1.0f) * 2.0f;
    q.w = 0.25f * s;
    q.x = (y.z - z.y) / s;
    q.y = (z.x - x.z) / s;
    q.z = (x.y - y.x) / s;
  } else if (m00 > m11 && m00 > m22) {
    f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
    q.w = (y.z - z.y) / s;
    q.x = 0.25f * s;
    q.y = (y.x + x.y) / s;
    q.z = (z.x + x.z) / s;
  } else if (m11 > m22) {
    f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
    q.w = (z.x - x.z) / s;
    q.x = (y.x + x.y) / s;
    q.y = 0.25f * s;
    q.z = (z.y + y.z) / s;
  } else {
    f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
    q.w = (x.y - y.x) / s;
    q.x = (z.x + x.z) / s;
    q.y = (z.y + y.z) / s;
    q.z = 0.25f * s;
  }
  return q;
}

// The look-at rotation from pos towards target. A vertical view direction has no right axis: the
// previous orientation is kept (false).
static bool look_at_rotation(v3 pos, v3 target, quat* out) {
  // Points from the target back to the camera, since the camera looks along its negative z axis.
  v3 f = normalize_or_zero(v3_sub(pos, target));
  // This is the cross product of world up (0, 1, 0) with f. From (0, 0, 3) towards the origin, f
  // is (0, 0, 1), right is (1, 0, 0) and up becomes (0, 1, 0).
  v3 right = normalize_or_zero(v3{f.z, 0.0f, -f.x});
  // Also true when position and target coincide, because f is then zero.
  if (v3_len_sq(right) == 0.0f) return false;
  v3 up = v3_cross(f, right);
  *out = quat_from_axes(right, up, f);
  return true;
}

// Clears the whole camera before filling it, so earlier contents are lost. A null description
// gives a camera at (0, 0, 3) facing the origin.
Camera* camera_init(Camera* c, const CameraDesc* desc) {
  CameraDesc d;
  if (desc) {
    d = *desc;
  } else {
    memset(&d, 0, sizeof(d));
    d.pos = v3{0, 0, 3};
    d.fov = 60.0f;
  }
  memset(c, 0, sizeof(*c));
  if (d.use_euler) {
    // Angles are in radians. The result is the quaternion product x * y * z, so a vector is turned
    // about z first, then y, then x.
    f32 a = d.euler.x * 0.5f, b = d.euler.y * 0.5f, g = d.euler.z * 0.5f;
    f32 sa = sinf(a), ca = cosf(a), sb = sinf(b), cb = cosf(b), sc = sinf(g), cc = cosf(g);
    c->rot = quat{cc * sa * cb + sc * ca * sb, cc * ca * sb - sc * sa * cb, cc * sa * sb + sc * ca * cb,
                  cc * ca * cb - sc * sa * sb};
  } else {
    // Identity is what remains when the look-at has no solution.
    quat q = quat_identity();
    look_at_rotation(d.pos, d.target, &q);
    c->rot = q;
  }
  c->pos = d.pos;
  c->fov = d.fov > 0.0f ? d.fov : 60.0f;
  // An aspect of 16 to 9 holds until camera_update is given the real size.
  camera_update_matrices(c, 16, 9);
  camera_extract_frustum(c, &c->frustum);
  return c;
}

// Changes only the rotation; the matrices and frustum follow at the next camera_update.
void camera_look_at(Camera* c, v3 target) {
  quat q;
  if (look_at_rotation(c->pos, target, &q)) c->rot = q;
}

// Gives left, right, bottom and top of the view window at distance 1. Any nonzero tangent selects
// the four explicit values, and then both fov and aspect are ignored.
void camera_projection_extents(const Camera* c, f32 aspect, f32 out[4]) {
  f32 l, r, b, t;
  if (c->tan_left == 0.0f && c->tan_right == 0.0f && c->tan_bottom == 0.0f && c->tan_top == 0.0f) {
    // The cap at 179 degrees keeps the half angle below 90, where the tangent has no finite value.
    f32 fov = c->fov > 0.0f ? (c->fov < 179.0f ? c->fov : 179.0f) : 60.0f;
    // Dividing by 360 halves the angle and converts it to radians at once: 60 degrees gives
    // tan(30) = 0.577, and at 16:9 the sides lie at about 1.026.
    t = tanf(fov * 3.14159265358979f / 360.0f);
    l = -t * aspect;
    r = t * aspect;
    b = -t;
  } else {
    l = c->tan_left;
    r = c->tan_right;
    b = c->tan_bottom;
    t = c->tan_top;
  }
  // A shift of 1 moves the window by half its size, so sides at -1 and 1 become 0 and 2.
  f32 sx = (r - l) * c->lens_shift_x * 0.5f, sy = (t - b) * c->lens_shift_y * 0.5f;
  out[0] = l + sx;
  out[1] = r + sx;
  out[2] = b + sy;
  out[3] = t + sy;
}

void camera_update_matrices(Camera* c, u32 width, u32 height) {
  if (height == 0) height = 1;  // a zero height counts as 1
  quat q = quat_normalize(c->rot);
  // Rotation columns from the (possibly zero) quaternion.
  f32 x = q.x, y = q.y, z = q.z, w = q.w;
  f32 R[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),
              2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
              2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
  // For a zero quaternion the formula above would yield the identity. Zeros are used instead,
  // which makes the combined matrix singular and its inverse zero.
  if (quat_is_zero(q)) memset(R, 0, sizeof(R));
  mat4 v;
  memset(&v, 0, sizeof(v));
  // view = [Rᵀ | −Rᵀ·pos]: row i of the view is column i of R.
  for (u32 i = 0; i < 3; i++) {
    const f32* col = &R[i * 3];
    v.m[0 * 4 + i] = col[0];
    v.m[1 * 4 + i] = col[1];
    v.m[2 * 4 + i] = col[2];
    v.m[12 + i] = -(col[0] * c->pos.x + col[1] * c->pos.y + col[2] * c->pos.z);
  }
  v.m[15] = 1.0f;
  c->view = v;
  c->lod_origin = c->pos;
  c->aspect = (f32)width / (f32)height;
  // Missing or NaN plane distances are replaced in the camera itself, so later readers see the
  // values the projection used.
  if (!(c->near_plane > 0.0f)) c->near_plane = 0.3f;
  if (!(c->far_plane > 0.0f)) c->far_plane = 10000.0f;
  f32 e[4];
  camera_projection_extents(c, c->aspect, e);
  f32 l = e[0], r = e[1], b = e[2], t = e[3], n = c->near_plane, f = c->far_plane;
  CameraClipConventions cc = camera_clip_conventions();
  mat4 p;
  memset(&p, 0, sizeof(p));
  p.m[0] = 2.0f / (r - l);
  // Nonzero only for a window that is off centre, through explicit tangents or lens shift.
  p.m[8] = (l + r) / (r - l);
  if (cc.ndc_y_down) {
    p.m[5] = -2.0f / (t - b);
    p.m[9] = (b + t) / (b - t);
  } else {
    p.m[5] = 2.0f / (t - b);
    p.m[9] = (b + t) / (t - b);
  }
  if (cc.depth_zero_to_one) {
    p.m[10] = n / (n - f);
    p.m[14] = n * f / (f - n);
  } else {
    // With near 1 and far 3 these are -2 and -3, so the near plane maps to -1 and the far plane to
    // 1.
    p.m[10] = -(f + n) / (f - n);
    p.m[14] = -2.0f * f * n / (f - n);
  }
  p.m[11] = -1.0f;
  c->proj = p;
  c->view_proj = mat4_mul(&c->proj, &c->view);
  c->inv_view_proj = mat4_inverse(&c->view_proj);
}

void camera_update(Camera* c, u32 width, u32 height) {
  camera_update_matrices(c, width, height);
  camera_extract_frustum(c, &c->frustum);
}

// Each plane is the fourth row of view_proj plus or minus one of the first three, so normals point
// inwards and a point inside gives a value of zero or more. It needs the matrices to be current.
void camera_extract_frustum(const Camera* c, Frustum* out) {
  const f32* m = c->view_proj.m;
  v4 row[4];
  for (u32 i = 0; i < 4; i++) row[i] = v4{m[i], m[4 + i], m[8 + i], m[12 + i]};
  for (u32 k = 0; k < 6; k++) {
    const v4& a = row[3];
    const v4& b = row[k / 2];
    f32 s = (k & 1) ? -1.0f : 1.0f;
    v4 pl = v4{a.x + s * b.x, a.y + s * b.y, a.z + s * b.z, a.w + s * b.w};
    f32 len = sqrtf(pl.x * pl.x + pl.y * pl.y + pl.z * pl.z);
    // A row without a usable normal becomes a zero plane, which evaluates to 0 for each finite
    // point.
    if (!(len >= TINY_NORMAL)) {
      out->planes[k] = v4{0, 0, 0, 0};
    } else {
      f32 inv = 1.0f / len;
      out->planes[k] = v4{pl.x * inv, pl.y * inv, pl.z * inv, pl.w * inv};
    }
  }
}

v3 camera_screen_to_ray(const Camera* c, f32 x, f32 y, u32 width, u32 height, v3* out_point, v3* out_dir) {
  CameraClipConventions cc = camera_clip_conventions();
  // Pixels run from 0 to width, so x = width / 2 maps to 0. Width and height must not be zero.
  f32 nx = 2.0f * x / (f32)width - 1.0f;
  f32 ny = cc.ndc_y_down ? 2.0f * y / (f32)height - 1.0f : 1.0f - 2.0f * y / (f32)height;
  f32 nz = cc.depth_zero_to_one ? 1.0f : -1.0f;
  const f32* m = c->inv_view_proj.m;
  f32 p[4];
  for (u32 i = 0; i < 4; i++) p[i] = m[i] * nx + m[4 + i] * ny + m[8 + i] * nz + m[12 + i];
  // Undoes the perspective divide.
  v3 point = p[3] != 0.0f ? v3{p[0] / p[3], p[1] / p[3], p[2] / p[3]} : v3{0, 0, 0};
  v3 d = v3_sub(point, c->pos);
  f32 sq = v3_dot(d, d);
  // The direction is zero when the point coincides with the camera position.
  v3 dir = sq > 0.0f ? v3_scale(d, 1.0f / sqrtf(sq)) : v3{0, 0, 0};
  if (out_point) *out_point = point;
  if (out_dir) *out_dir = dir;
  return dir;
}

void camera_world_to_screen(const mat4* vp, v3 p, f32 width, f32 height, f32 out[2]) {
  const f32* m = vp->m;
  f32 cx = m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12];
  f32 cy = m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13];
  f32 cw = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
  // A point in the camera's own plane has no projection, so the screen centre is returned. The
  // sign of cw is not reported, so a caller that cares about points behind the camera has to test
  // that itself.
  if (cw == 0.0f) {
    out[0] = width * 0.5f;
    out[1] = height * 0.5f;
    return;
  }
  f32 sy = camera_clip_conventions().ndc_y_down ? cy : -cy;
  // For example cx = 1, cw = 2 and width 800 give (0.25 + 0.5) * 800 = 600.
  out[0] = (cx / (2.0f * cw) + 0.5f) * width;
  out[1] = (sy / (2.0f * cw) + 0.5f) * height;
}

void renderer_set_jitter_source(RendererState* r, u32 feature, RendererJitterFn fn, void* user) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_jitter_source: outside draw_frame");
  // A stale handle leaves the previous source in place.
  if (!renderer_feature_get(r, feature)) {
    LOG_ERROR(RCH, "renderer_set_jitter_source: stale feature handle");
    return;
  }
  r->jitter_fn = (void*)fn;
  r->jitter_user = user;
  r->jitter_feature = feature;
  renderer_update_lod_bias(r);
}

RendererJitter renderer_frame_jitter(RendererState* r) { return RendererJitter{r->frame_jitter[0], r->frame_jitter[1]}; }

mat4 renderer_jitter_projection(RendererState* r, const Camera* camera, u32 main) {
  // The callback receives this copy and may alter it, so the camera's own projection stays without
  // jitter.
  mat4 p = camera->proj;
  RendererJitter j = {0.0f, 0.0f};
  // The feature handle is checked on each call, so a source whose feature is gone gives zero
  // jitter and an unchanged projection.
  if (r->jitter_fn && renderer_feature_get(r, r->jitter_feature)) j = ((RendererJitterFn)r->jitter_fn)(r->jitter_user, &p);
  // Only the main view records its offset, so other views do not overwrite what
  // renderer_frame_jitter reports.
  if (main) {
    r->frame_jitter[0] = j.x;
    r->frame_jitter[1] = j.y;
  }
  return p;
}
