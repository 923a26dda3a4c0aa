// The application contract: the read-only declaration `qx_app_config` that an application
// defines once, and the callbacks the engine calls into it (start-up and frame on every lane,
// types, host messages, the size of its state record). Every field has a meaning at zero.
#pragma once

#include "lib/base/base_types.h"

struct QxEngine;

// ---------------------------------------------------------------------------------------------
// Records

enum QxGraphicsMode : i32 {
  QX_GRAPHICS_WINDOWED = 0,
  QX_GRAPHICS_OFFSCREEN = 1,  // renders, no window
  QX_GRAPHICS_NONE = 2,       // no GPU at all
};

enum QxXrMode : i32 {
  QX_XR_OFF = 0,
  QX_XR_REQUIRED = 1,
  QX_XR_OPTIONAL = 2,
};

struct QxAppConfig {
  const char* name;         // window title, XR name, "% cannot start"; null: "QX"
  i32 window_width;         // logical size at 96 DPI; <= 0: 1280 x 720
  i32 window_height;
  i32 vsync;                // 0 or 1: vsync; other values: without
  f32 frame_ms;             // interval of runs without a window: > 0 that, < 0 uncapped, 0: 16.666666
  i32 graphics;             // QxGraphicsMode
  u32 max_textures;         // 0: the GPU layer's default
  u32 max_render_targets;   // 0: the GPU layer's default
  u32 lanes;                // 0: --lanes, QX_LANES or the CPU topology
  u32 temp_heap_size;       // per temporary arena; 0: QxEngineConfig's, else 64 MiB
  u32 max_anisotropy;       // clamped to 16; 0: 8
  u32 max_frame_latency;    // 1..3; other values: 3
  i32 frame_pacing;         // 1: STEADY pacing
  f32 frame_rate;           // 0: display maximum; > 0: most frames per second
  i32 app_kind;             // 1: the engine's editor; 0: a game
  f32 max_dpr;              // render device-pixel ratio cap; 0: none
  u32 max_pixels;           // cap on rendered pixels; 0: none
  i32 xr;                   // QxXrMode
  i32 xr_no_mirror;
  i32 log_info_to_stderr;
  i32 run_when_hidden;
  i32 xr_no_depth;
  f32 xr_resolution_scale;
  i32 xr_stage;
  u32 host_buffer_size;     // host channel's outbound buffer; 0: 4 MiB
};

// One entry of an application's host message table.
struct QxHostMessageDecl {
  u32 id;
  u32 payload_size;
  u32 direction;  // 0 app to host, 1 host to app
};

// A host message delivered to the application.
struct QxHostMessage {
  u32 kind;
  const void* payload;
  const void* data;
  u32 data_size;
};

// Defaults and constants of the contract.
static constexpr i32 QX_APP_DEFAULT_WIDTH = 1280;
static constexpr i32 QX_APP_DEFAULT_HEIGHT = 720;
static constexpr u32 QX_APP_DEFAULT_TEMP_HEAP = 0x4000000;  // 64 MiB
static constexpr u32 QX_APP_DEFAULT_ANISOTROPY = 8;
static constexpr u32 QX_APP_MAX_ANISOTROPY = 16;
#define QX_APP_DEFAULT_TITLE "QX"

// ---------------------------------------------------------------------------------------------
// Defined by the application

extern const QxAppConfig qx_app_config;

// Registers the application's reflected types.
void tt_app_register_types(void);
// The host message table and its entry count.
const QxHostMessageDecl* tt_app_host_messages(u32* out_count);
// 64-bit hash identifying that table.
u64 tt_app_message_schema_hash(void);
// Bytes of the application's state record.
u64 tt_app_state_size(void);
// Start-up and frame, entered by every lane between all-lane barriers.
void tt_app_init(QxEngine* engine);
void tt_app_frame(QxEngine* engine);
// A host message, on the main thread.
void tt_app_on_host_message(QxEngine* engine, const QxHostMessage* message);
