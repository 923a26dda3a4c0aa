// Cameras and view math: matrices, frusta, projection extents and the jitter source.
#pragma once

#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct RendererState;

// ---------------------------------------------------------------------------------------------
// Camera and view math

// 16 floats column after column (translation in elements 12..14), acting on column vectors.
struct mat4 {
  f32 m[16];
};

// Six normalised planes (a, b, c, d): left, right, bottom, top, then the two depth planes.
struct Frustum {
  v4 planes[6];
};

// One view: right-handed view space looking down its local -Z with +Y up.
struct Camera {
  mat4 view;
  mat4 proj;
  mat4 view_proj;
  mat4 inv_view_proj;  // all zeros when view_proj is singular
  Frustum frustum;
  quat rot;
  v3 pos;
  v3 lod_origin;
  f32 fov;  // vertical, degrees (0..179)
  f32 near_plane, far_plane;  // 0 selects 0.3 and 10000
  f32 aspect;
  f32 tan_left, tan_right, tan_bottom, tan_top;  // all zero: the extents follow fov
  f32 lens_shift_x, lens_shift_y;  // in units of the half-extent
};

struct CameraDesc {
  v3 pos;
  v3 target;
  v3 euler;  // radians
  u32 use_euler;
  f32 fov;  // degrees
};

// The two clip conventions of the GPU layer: NDC y pointing down, clip depth running 0..1.
struct CameraClipConventions {
  u32 ndc_y_down;
  u32 depth_zero_to_one;
};
CameraClipConventions camera_clip_conventions(void);
// Replaces the answer of the GPU layer (tests); null restores it.
void camera_override_clip_conventions(const CameraClipConventions* conventions);

Camera* camera_init(Camera* camera, const CameraDesc* desc);
void camera_update(Camera* camera, u32 width, u32 height);
void camera_update_matrices(Camera* camera, u32 width, u32 height);
// Extents as tangents: out[0..3] = left, right, bottom, top.
void camera_projection_extents(const Camera* camera, f32 aspect, f32 out[4]);
void camera_extract_frustum(const Camera* camera, Frustum* out);
void camera_look_at(Camera* camera, v3 target);
v3 camera_screen_to_ray(const Camera* camera, f32 x, f32 y, u32 width, u32 height, v3* out_point, v3* out_dir);
void camera_world_to_screen(const mat4* view_proj, v3 point, f32 width, f32 height, f32 out[2]);
mat4 mat4_mul(const mat4* a, const mat4* b);
// Inverse by cofactors; all zeros when the determinant is exactly 0.
mat4 mat4_inverse(const mat4* a);

// The jitter source: called with a copy of a view's projection, which it may change, and answers
// the sub-pixel pair of that view.
struct RendererJitter {
  f32 x, y;
};
typedef RendererJitter (*RendererJitterFn)(void* user, mat4* projection);
void renderer_set_jitter_source(RendererState* r, u32 feature, RendererJitterFn fn, void* user);
RendererJitter renderer_frame_jitter(RendererState* r);
// Called by the prepare stage for the main view (kept as the frame jitter, main = 1) and every
// further view: answers the jittered projection (the camera's own without a source).
mat4 renderer_jitter_projection(RendererState* r, const Camera* camera, u32 main);
