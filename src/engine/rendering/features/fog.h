// Fog: the distance fog feature "qx_fog" (off, linear, exponential or squared exponential, set with
// a RendererFogDesc) and the height fog feature "qx_height_fog" (an exponential height fog over a
// constant-density base layer, with sun in-scattering). Both describe themselves to forward
// shading in the _QxFogInput block and provide the fog lighting slot (bit 7); while the height fog
// lives the distance fog is not registered.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_environment.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

// HeightFogParams, 52 bytes.
struct HeightFogParams {
  f32 density;         // extinction per metre below base_height
  f32 base_height;     // world height (m) of the top of the constant layer
  f32 height_falloff;  // above the base the density falls as exp(-falloff (h - base))
  ColorF32 albedo;     // sRGB
  f32 anisotropy;
  f32 start_distance;
  f32 max_opacity;
  f32 max_distance;
  f32 volume_distance;   // depth (m beyond the near plane) covered by the froxel volume
  f32 slice_uniformity;  // 1: uniform slices; smaller: more slices near the camera
};
static_assert(sizeof(HeightFogParams) == 52, "HeightFogParams");

// `_QxFogInput`, 112 bytes (member of _QxLighting at byte 0).
struct FogInputBlock {
  f32 color[3];  // linear
  f32 density;
  f32 start;
  f32 end;
  u32 mode;    // RendererFogMode, 4 for the height fog
  u32 volume;  // 1 once the froxel volume holds this frame's fog
  f32 base_height;
  f32 height_falloff;
  f32 anisotropy;
  f32 max_distance;
  f32 max_opacity;
  u32 zero0[3];
  f32 volume_encode[3];
  u32 volume_slices;
  f32 volume_far;
  u32 volume_idx;
  f32 volume_texel[2];
  u32 sky_unfogged;
  u32 zero1[3];
};
static_assert(sizeof(FogInputBlock) == 112, "_QxFogInput");

static constexpr u32 RENDERER_FOG_HEIGHT = 4;
static constexpr u32 RENDERER_FOG_SLOT_MASK = 1u << 7;

// The froxel volume's slice distribution: a view distance z lies at slice coordinate
// encode[0] + encode[1] log2(z - encode[2]); decode = (1/h, L, n - 1/h); far = the volume's far
// distance.
struct FogSlices {
  f32 encode[3];
  f32 decode[3];
  f32 far_distance;
  f32 h;
};

// The distance fog's feature record (its user data starts with the operations record that
// renderer_set_fog reaches).
struct DistanceFogFeature {
  const RendererFogOps* ops;
  RendererState* renderer;
  u32 feature;
  FogInputBlock block;
};

// `_FogFroxelParams`, 688 bytes: the froxel pass's uniform block.
struct FogFroxelParams {
  f32 inv_view_proj_rot[16];
  f32 prev_view_proj[16];
  f32 shadow_view_proj[4][16];
  f32 shadow_rect[4][4];
  f32 shadow_texel[4];
  f32 decode[3];
  u32 slices;
  f32 prev_encode[3];
  f32 history_weight;  // 6/7
  f32 camera_pos[3];
  f32 near_plane;
  f32 prev_camera_pos[3];
  f32 start_distance;
  f32 camera_forward[3];
  f32 depth_a;
  f32 sun_toward[3];
  f32 depth_b;
  f32 sun_illuminance[3];  // the sun's light on the fog, times the linear albedo
  f32 sigma;
  f32 jitter[3];  // pixel x, y (in froxels) and slice offsets
  f32 base_height;
  f32 falloff;
  f32 anisotropy;
  u32 shadow_count;
  u32 has_depth;
  u32 dims[3];
  u32 history_used;
  f32 shadow_fade[4];  // fade, caster fade, depth (m), fade bias
  f32 ambient[3];      // the ambient light on the fog, times the linear albedo
  f32 max_distance;
  u32 view_first_slice;  // where this view's slices begin in the volume (views one after another in depth)
  u32 pad[7];
};
static_assert(sizeof(FogFroxelParams) == 688, "_FogFroxelParams");

static constexpr u32 FOG_VOLUME_MAX_VIEWS = 2;

// The froxel volume: (fog light, transmittance) from the camera to the end of each froxel, and
// the two histories of the froxels' own light and extinction (one read, one written each frame).
// A frame of two views drawn together holds each view's grid, from its own camera, in the same
// textures: view k's slices are the depth layers k x slices .. (k + 1) x slices - 1.
struct FogVolume {
  u32 width, height, slices;
  u32 views;  // grids held (1, or 2 for a frame of two views); depth = slices x views
  GpuTexture volume;
  GpuTexture history[2];
  u32 history_index;  // the history written this frame
  u32 history_valid;
  u32 has_volume;
  f32 prev_encode[3];
  f32 prev_camera[FOG_VOLUME_MAX_VIEWS][3];
  f32 prev_view_proj[FOG_VOLUME_MAX_VIEWS][16];
  u32 frame;
  FogSlices current;
  GpuComputePipeline froxel;
  GpuRenderTarget fallback_depth;  // "height fog fallback depth"
  u32 dispatches;
};

struct HeightFogFeature {
  HeightFogParams params;
  Allocator allocator;
  u32 feature;
  u32 enabled;
  u32 tile;    // froxel tile size in pixels (8)
  u32 slices;  // 0 at LOW and MEDIUM, 64 at HIGH, 128 at ULTRA
  FogInputBlock block;  // the block set in the last recorded frame
  FogVolume volume;
  GpuTexture published;  // the volume as qx_fog_volume (none until a pass has written it)
};

// The froxel pass's seven-step jitter (pixel x, y and slice offsets) of frame counter `frame`.
void fog_froxel_jitter(u32 frame, f32 out[3]);
// Makes the volume (and its histories) for a grid of each of `views` views (0 counts as 1),
// dropping the old one; 0 x 0 x 0 drops all. False when nothing changed.
bool fog_volume_resize(FogVolume* v, u32 width, u32 height, u32 slices, u32 views);
void fog_volume_destroy(FogVolume* v);

void fog_desc_defaults(HeightFogParams* out);
// The distance fog's block for a description (the sRGB colour decoded).
FogInputBlock fog_distance_block(const RendererFogDesc* desc);
// Sets the distance fog: registers "qx_fog" when neither it nor another fog-slot provider lives,
// then sets its _QxFogInput. Nothing happens while the height fog provides the fog slot.
void fog_set_distance(RendererState* r, const RendererFogDesc* desc);
// The distance fog record behind the renderer (null without it).
DistanceFogFeature* renderer_distance_fog_feature(RendererState* r);

// Height fog: added by renderer start-up (null params: the defaults; a density of 0 or less also
// takes the defaults). Removes a live "qx_fog" first.
u32 renderer_fog_add(RendererState* r, const Allocator* allocator, const HeightFogParams* params);
HeightFogFeature* renderer_height_fog_feature(RendererState* r);
// Optical depth of the fog along a straight ray from height y0 with vertical direction component v
// (of a unit direction) over `length` metres.
f32 height_fog_optical_depth(const HeightFogParams* fog, f32 y0, f32 v, f32 length);
// The slice distribution for a near plane, a far plane and the fog's settings.
FogSlices fog_slices(f32 near_plane, f32 far_plane, f32 volume_distance, f32 slice_uniformity);
// The height fog's block (without a volume) with the scene origin's whole-metre height.
FogInputBlock height_fog_block(const HeightFogParams* p, i32 origin_y);
void height_fog_quality_changed(RendererState* r, u32 quality, void* user);
