// The start-up splash: the built-in mark centred over the window (or on a floating panel in a
// headset) for at least 2 s and until the first asset loads are done (at most 30 s), then faded
// out over half a second. Everything runs on the main thread. The GPU and XR calls go through
// installed tables of operations; without a GPU table nothing is drawn and the timing still runs.
#pragma once

#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"

// One byte per pixel in the GPU layer's format numbering.
static constexpr u32 SPLASH_MARK_FORMAT = 9;
static constexpr f32 SPLASH_MIN_SHOW_S = 2.0f;
static constexpr f32 SPLASH_MAX_SHOW_S = 30.0f;
static constexpr f32 SPLASH_FADE_S = 0.5f;
static constexpr f32 SPLASH_WINDOW_SCALE = 0.28f;
static constexpr f32 SPLASH_PANEL_SCALE = 0.7f;
static constexpr u32 SPLASH_PANEL_WIDTH = 1024, SPLASH_PANEL_HEIGHT = 768;

// The cooked mark: every mip level in order, one byte per pixel.
struct SplashImageBlobAsset {
  BlobAssetHeader header;
  u32 width;
  u32 height;
  u32 mip_count;
  u32 _pad0;
  BlobPtr pixels;  // u8
};

// What texture_data_size reads of a texture: kind 0 2-D, 2 volume, other non-zero kinds layered.
struct TextureDataDesc {
  u32 kind;
  u32 format;  // the GPU layer's format numbering (0..15 known)
  u32 width, height;
  u32 depth;   // depth of a volume texture, else the layer count
  u32 mips;    // 0 counts as 1
};

// Byte size of a texture's data over all its mips.
u64 texture_data_size(const TextureDataDesc* desc);

// The GPU calls the splash makes. Texture and pipeline handles are the layer's (0 = none).
struct SplashGpuOps {
  void* user;
  u64 (*texture_make)(void* user, const char* name, u32 width, u32 height, u32 mips, u32 format, const void* pixels,
                      u64 size);
  void (*texture_destroy)(void* user, u64 texture);
  // A pipeline of the "splash" template for the window's target (format 0) or a colour format.
  u64 (*pipeline_make)(void* user, const char* template_name, u32 color_format);
  void (*pipeline_destroy)(void* user, u64 pipeline);
  void (*pass_begin_window)(void* user);
  void (*pass_begin_image)(void* user, u64 image);
  void (*pass_end)(void* user);
  void (*pipeline_apply)(void* user, u64 pipeline);
  void (*uniforms)(void* user, u32 slot, const void* data, u32 size);
  void (*texture_bind)(void* user, u32 slot, u64 texture);
  void (*draw)(void* user, u32 vertices, u32 instances);
};

// The XR view state the panel is placed from: eye positions and orientations (x, y, z, w).
struct SplashViewState {
  u32 has_pose;
  u32 view_count;
  f32 position[2][3];
  f32 orientation[2][4];
};

// The XR calls of the headset panel.
struct SplashXrOps {
  void* user;
  bool (*session_running)(void* user, void* xr);
  bool (*frame_open)(void* user, void* xr);
  void (*view_state)(void* user, void* xr, SplashViewState* out);
  i32 (*quad_create)(void* user, void* xr, u32 width, u32 height);  // quad index, -1 when refused
  bool (*quad_acquire)(void* user, void* xr, i32 quad, u64* image, u32* color_format);
  void (*quad_submit)(void* user, void* xr, i32 quad, const f32 position[3], const f32 orientation[4], f32 width_m,
                      f32 height_m, u32 order);
  void (*quad_destroy)(void* user, void* xr, i32 quad);
};

struct SplashState {
  u32 active;
  u32 phase;  // 0 showing, 1 fading, 2 done
  f32 shown_time;
  f32 fade_time;
  f32 alpha;
  const SplashImageBlobAsset* image;  // the accepted mark, or null
  u64 mark_texture;
  u64 window_pipeline;
  u64 headset_pipeline;
  i32 headset_quad;  // quad index + 1; 0 = none
  u32 quad_refused;
  u32 panel_placed;
  f32 panel_position[3];
  f32 panel_orientation[4];  // x, y, z, w
};

// The tables used by every splash call (copied; null removes one).
void splash_set_gpu_ops(const SplashGpuOps* ops);
void splash_set_xr_ops(const SplashXrOps* ops);

// Clears the state; with `show`, starts it and checks the image (logging a refused one).
void splash_begin(SplashState* state, bool show, const SplashImageBlobAsset* image, u64 image_size);
// Advances by dt (wall seconds since the previous splash frame, so the showing and the fade last
// as long at 2 frames per second as at 60) and draws one frame; 1 while the splash goes on, 0
// when over or not active.
u32 splash_frame(SplashState* state, f32 dt, bool loads_in_flight, void* xr, u32 width, u32 height);
// Releases the pipelines, texture and quad; clears the state.
void splash_end(SplashState* state, void* xr);
// Whether `size` bytes at `image` are a usable mark.
bool splash_load_image(const SplashImageBlobAsset* image, u64 size);
// The mark's rectangle and alpha in target-relative units: left, top, width, height, alpha, 0, 0, 0.
void splash_rect(const SplashState* state, u32 width, u32 height, f32 scale, f32 out[8]);
// Draws the mark centred on the current pass.
void splash_draw(SplashState* state, u64 pipeline, u32 width, u32 height, f32 scale);
// Draws the mark into the headset panel and submits it (only inside an open XR frame).
void splash_xr_quad(SplashState* state, void* xr);
// Places the panel from a view state: false when it has no pose or no views.
bool splash_panel_place(const SplashViewState* view, f32 position[3], f32 orientation[4]);

// The GPU layer's fill of the table (in the program's GPU adapter library, qx_engine_splash_gpu).
const SplashGpuOps* splash_gpu_ops(void);

// The mark compiled into the program and its size in bytes.
const SplashImageBlobAsset* splash_builtin_image(u64* out_size);
