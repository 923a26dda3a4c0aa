// Cascade fitting of the main light's shadow: the camera and the light direction turned into up to
// four orthographic shadow views (texel-snapped projections, atlas tiles, culling planes, biases,
// fades and the skip rectangles of the cascades), written into the views record and the shadow
// pass setup, and applied back into the shadow system and its _QxShadowInput block.
//
// Matrices are 16 floats stored row by row and applied to row vectors (p' = p x M, translation in
// the last row).
#pragma once

#include "engine/rendering/features/shadow_atlas.h"

struct Camera;

// The views of one shadow frame (3112 bytes).
struct ShadowViewsRecord {
  u32 count;
  f32 split[4];
  f32 view_proj[4][16];    // sampling projection: light view x orthographic
  f32 caster_proj[4][16];  // same footprint, the caster volume's depth
  f32 planes[4][6][4];
  f32 slab[4];
  f32 depth_ref[4];
  f32 atlas[4][4];  // scale x, scale y, offset x, offset y
  f32 center[4][4];
  f32 radius[4];
  f32 texel[4];
  u32 zero0;
  ShadowFitRecord fit[4];
  u32 resolution[4];
  f32 light_view[16];
  f32 skip_rects[4][4];  // x min, y min, x max, y max in light space; entry 0 always zero
  u32 skip_mask;
  u32 zero1;
  u32 rebuild_mask;
  f32 biases[4][4];  // depth bias, normal bias, 0, 0
  u8 scratch[1488];
  f32 camera_fade[4];  // camera position and fade scale
  f32 fade_bias;
  f32 caster_fade[4];
  f32 light_dir[4];
  f32 slab_again[4];
};
static_assert(sizeof(ShadowViewsRecord) == 3112, "shadow views record");

// What the shadow pass reads to clear, restore and draw the atlas tiles (1052 bytes).
struct RendererShadowPassSetup {
  u32 count;
  u32 tile_resolution;
  f32 view_proj[4][16];
  f32 planes[4][6][4];
  f32 viewport[4][6];  // x, y, width, height, min depth 0, max depth 1
  f32 biases[4][4];
  f32 radius[4];
  u32 resolution[4];
  f32 filter_radius_texels;
  f32 light_view[16];
  f32 skip_rects[4][4];
  u32 skip_mask;
  u32 restore_mask;
  u32 rebuild_mask;
  f32 camera_fade[4];
  f32 fade_bias;
  f32 caster_fade[4];
  f32 light_dir[4];
  f32 slab[4];
};
static_assert(sizeof(RendererShadowPassSetup) == 1052, "shadow pass setup");

// The caster programs' uniform block (352 bytes).
struct ShadowPassParams {
  f32 light_view_proj[4][16];
  f32 light_direction[4];
  f32 cascade_bias[4][4];
  u32 static_pass;
  u32 pad[3];
};
static_assert(sizeof(ShadowPassParams) == 352, "_ShadowPassParams");

// The camera as the fit needs it: position, unit axes, near and far planes and the projection's
// extents at unit depth (left, right, bottom, top).
struct ShadowCameraParams {
  f32 position[3], right[3], up[3], forward[3];
  f32 near_plane, far_plane;
  f32 extents[4];
};
void shadow_camera_params(const Camera* camera, ShadowCameraParams* out);
// The eight world corners of the camera frustum between view depths d0 and d1: near (x min, y min),
// (x max, y min), (x max, y max), (x min, y max), then the far ones in the same order.
void shadow_frustum_corners(const ShadowCameraParams* cam, f32 d0, f32 d1, f32 out[8][3]);

// The light view: right = normalise(L x Y) (X when |L.y| > 0.99), up = right x L; p maps to
// (p.right, p.up, -p.L).
void shadow_light_basis(const f32 light_dir[3], f32 out[16]);

struct ShadowCascadeRect {
  f64 left, bottom, right, top, depth;
};
// One cascade's projections, atlas transform and fit record into `views` entry i; returns the
// light-space rectangle and depth centre.
ShadowCascadeRect shadow_cascade_projection(const f32 light_view[16], const f32 center[3], f32 radius, u32 snapped, u32 i,
                                            f32 reach_toward, f32 reach_away, const ShadowSystem* s, u32 res,
                                            ShadowViewsRecord* views);
void shadow_fit_cascades(ShadowSystem* s, const f32 light_dir[3], const ShadowCameraParams* cam, u32 n, ShadowViewsRecord* views);
void shadow_fit_bounds(ShadowSystem* s, const f32 light_dir[3], const f32 box_min[3], const f32 box_max[3], u32 guard_texels,
                       f32 margin, ShadowViewsRecord* views);
// Sutherland-Hodgman against one plane of the rectangle (axis 0: x, 1: y; keep >= value when
// keep_above, else <=); returns the vertices kept (at most count + 1 ... out holds 2 x count).
u32 shadow_clip_polygon(const f32 (*in)[3], u32 count, u32 axis, f32 value, u32 keep_above, f32 (*out)[3]);
// The light-space depth range of the box's faces clipped to the rectangle; 0 when nothing stays.
u32 shadow_clip_box_depth_range(const f32 corners[8][3], const f32 rect[4], f32* out_min, f32* out_max);

// The frame's fit: views and pass setup for the camera (null in the fit-bounds mode) and the light
// direction (null: no shadow this frame).
void shadows_provider_fit(ShadowSystem* s, const ShadowCameraParams* cam, const f32* light_dir, RendererShadowPassSetup* setup,
                          ShadowViewsRecord* views);
// After the casters are drawn: the views into the system and its block (null: no shadow).
void shadows_provider_apply(ShadowSystem* s, const ShadowViewsRecord* views);
void shadow_apply_views(ShadowSystem* s, const ShadowViewsRecord* views);
