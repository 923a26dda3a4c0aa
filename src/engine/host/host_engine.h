// The running engine: start-up (qx_init) from the platform entry's QxEngineConfig and the
// application's qx_app_config, the QxEngine record handed to the application on every lane,
// the engine system registry, the frame tick, the lane routines, services and shutdown.
#pragma once

#include "engine/host/host_app.h"
#include "engine/input/input_events.h"

struct PerfFrameRing;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 QX_SYSTEM_REGISTRY_CAPACITY = 64;
static constexpr u32 QX_KEY_LABEL_COUNT = 85;
static constexpr u32 QX_ENGINE_TEMP_HEAP_SIZE = 0x20000000;  // what the entry passes: 512 MiB
static constexpr u64 QX_TEMP_ARENA_COMMIT = KB(64);
static constexpr u32 QX_GPU_ERROR_CAPACITY = 512;
static constexpr u32 QX_MAX_RECORDINGS = 4;
static constexpr u64 QX_FIXED_DT_HOLD_LIMIT_MS = 30000;
// The fixed step of --fixed-dt: 1/60 s (the float 0x3c888889).
static constexpr f32 QX_FIXED_DT = 1.0f / 60.0f;
#define QX_NO_GPU_MESSAGE "No compatible GPU was found. Update the graphics driver."

// What the platform entry hands qx_init.
struct QxEngineConfig {
  void* window;        // null when offscreen, embedded or without a GPU
  void* display;       // null on this platform
  void* surface;       // the editor's composition surface when embedded
  u32 composed;        // 1 for an editor-kind application
  u32 width, height;   // logical client size
  f32 dpi_scale;       // DPI / 96
  f32 insets[4];       // safe-area insets, logical pixels
  u32 vsync;
  u32 temp_heap_size;  // temporary arena reserve per lane
  u32 graphics;        // resolved QxGraphicsMode
  u32 max_textures, max_render_targets;
  void* app_memory;    // storage for the application's state record; null: the engine allocates it
};

struct QxSystemEntry {
  u32 name_hash;  // FNV-1a 32 of the name
  void* system;
};

struct QxEngine {
  f32 dt;            // game seconds of this frame (0 while held)
  f32 time;          // sum of every dt
  u32 frame;         // incremented at the end of each frame
  u32 width, height; // logical size
  f32 dpr;           // render device-pixel ratio after the caps
  f32 insets[4];     // QxEngineConfig.insets as (second, first, fourth, third)
  InputEvents input; // the frame's raw input
  void* app_state;
  u64 app_state_size;
  void* display;
  QxSystemEntry systems[QX_SYSTEM_REGISTRY_CAPACITY];
  u32 system_count;
  u32 focused;
  u32 graphics;
  const u8* key_labels;  // the 85-byte shortcut-label table, null during a replay's hold
  u32 dynamic_quality_off;  // 1 forbids the renderer's dynamic quality (a fixed level)
};

// A caller's cached registry lookup.
struct QxSystemRef {
  u32 name_hash;
  i32 slot;  // -1 when not found yet
};


// ---------------------------------------------------------------------------------------------
// Start-up and shutdown (main thread)

// Starts the engine; false when it cannot run (the entry then exits with code 1).
bool qx_init(const QxEngineConfig* config);
// Tears down what must be closed in order; true on the first lane.
bool qx_shutdown(void);
// The running engine's record, null before start-up and after shutdown.
QxEngine* qx_engine(void);
// A lost GPU device: logs, writes a crash record, ends the run with exit code 1.
void qx_device_lost(void);
// Crash reports, reports and telemetry.
void qx_services_start(void);
void qx_services_stop(u32 reason);

// ---------------------------------------------------------------------------------------------
// Running state

// True while frames run.
bool qx_running(void);
// The process exit code: 0, or 1 after a failure that ended the run.
i32 qx_exit_code(void);
// Asks the main loop to end (acted on at the end of the next frame). Async-signal-safe.
void qx_request_exit(void);
// The lane count L and thread count T of this run.
u32 qx_lane_count(void);
u32 qx_thread_count(void);

// ---------------------------------------------------------------------------------------------
// Frame

// One engine frame with the measured frame time in seconds (main thread only).
void qx_frame_tick(f32 frame_seconds);
// The --fixed-dt load hold: true while game time is held for loads in flight.
bool qx_fixed_dt_hold(void);
// The frame history: tick time, interval and GPU time (milliseconds) of the last 1024 frames.
const PerfFrameRing* qx_frame_history(void);

// ---------------------------------------------------------------------------------------------
// Engine system registry

// Adds (or replaces) a system by name; a full registry is an assertion.
void qx_system_register(const char* name, void* system);
// Looks a system up through the caller's cache (initialise it with qx_system_ref).
void* qx_system_get(QxSystemRef* ref);
QxSystemRef qx_system_ref(const char* name);
// Uncached lookup.
void* qx_system_find(const char* name);

// ---------------------------------------------------------------------------------------------
// Host messages

// True when the host message channel exists; else logs the refusal for `operation`.
bool qx_host_check(const char* operation);
// The attachment of a host message: bytes sent after the payload (none: null and 0).
struct QxHostData {
  const void* data;
  u64 size;
};
static_assert(sizeof(QxHostData) == 16, "the attachment record is 16 bytes");
// Queues a message for the host (kind, payload, its size, attachment, request id, flags); false
// when refused.
bool qx_host_send(u32 id, const void* payload, u32 size, QxHostData data, u64 request_id, u64 flags);

// ---------------------------------------------------------------------------------------------
// Lane routines (started by qx_init)

// Worker lane t (1 <= t < L): start-up and frames in lockstep with lane 0.
void qx_lane_main(void* context);
// Lane threads beyond L: the lane runtime's worker loop (wide scopes and tasks).
void qx_extra_worker_main(void* context);
