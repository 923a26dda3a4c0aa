// The engine's command line: the process arguments kept as UTF-8, exact-match lookups, the table
// of known options (the engine's own and those the program installs) with the check that refuses
// an unknown option or a missing value and the --help text, and the checks and parsing of the
// engine's own options (graphics mode, frame caps, --embed exclusions, window size and tile,
// recording options). Every refusal is one ERROR line and a false result.
#pragma once

#include "engine/host/host_app.h"

// ---------------------------------------------------------------------------------------------
// Records

// Window-size bounds of --window-size (logical pixels) and digits per number.
static constexpr u32 QX_WINDOW_SIZE_MIN = 16;
static constexpr u32 QX_WINDOW_SIZE_MAX = 16384;
static constexpr u32 QX_WINDOW_SIZE_MAX_DIGITS = 5;
static constexpr u32 QX_WINDOW_TILE_MAX = 16;
static constexpr u32 QX_RECORD_VIDEO_FPS_MAX = 240;

struct QxWindowTile {
  u32 column, row, columns, rows;
};

// What the recorder is asked for (0 = the recorder's default).
struct QxRecordVideoDesc {
  const char* path;
  f32 ring_seconds;  // 0 = no ring
  u32 width, height;
  u32 fps;
  u32 fixed_step;    // --fixed-dt is on
};

// The host display settings the entry fills before the window exists.
struct QxHostDisplay {
  const char* title;
  u32 width, height;         // logical pixels
  u32 vsync;
  u64 frame_interval_ns;     // the host interval
  u64 max_fps_interval_ns;   // the --max-fps interval (0 when not given)
  i32 graphics;              // QxGraphicsMode
};

// One known option: its exact name, the placeholder of its value (null for a flag) and its line of
// --help (null keeps it out of the help: removed flags and test hooks).
struct QxOption {
  const char* name;
  const char* value;
  const char* help;
  u32 own_check;  // a missing value is left to the option's own check (its own message and time)
};

// Exit status of a refused command line (an unknown option, a missing value).
static constexpr i32 QX_EXIT_USAGE = 2;

// ---------------------------------------------------------------------------------------------
// Arguments

// Keeps the argument array (argument 0 the program); a negative count reads as 0.
void qx_args_set(i32 count, char** args);
i32 qx_arg_count(void);
char** qx_args(void);
// True when an argument after argument 0 equals `flag`.
bool qx_has_arg(const char* flag);
// The argument after the first occurrence of `flag` that has a successor; null otherwise.
const char* qx_arg_value(const char* flag);

// ---------------------------------------------------------------------------------------------
// Known options

// The program's own options beside the engine's (the table is kept, not copied; install before
// qx_main). A second call replaces the first.
void qx_host_install_options(const QxOption* options, u32 count);
// The known option of that exact name (engine first, then the program's); null when unknown.
const QxOption* qx_find_option(const char* name);
// Every argument after argument 0 is a known option, and each option that takes a value has one
// (an argument that is not itself a known option); otherwise one ERROR naming the first fault
// and false.
bool qx_check_args(void);
// The --help text (usage and every documented option) into out; its length (cut at capacity - 1).
u32 qx_help_text(const char* program, char* out, u32 capacity);

// ---------------------------------------------------------------------------------------------
// Option checks

// The graphics mode from the removed flags, --offscreen and --no-gpu; false on a refusal.
bool qx_parse_gpu_flags(i32 app_graphics, bool offscreen_supported, bool no_gpu_supported, i32* out_graphics);
// frame_ms of the application, then --uncapped and --max-fps on the host interval.
bool qx_parse_frame_flags(u64* host_interval_ns);
bool qx_parse_frame_flags_ex(f32 frame_ms, u64* host_interval_ns, u64* max_fps_interval_ns);
// The display-flag checks of the entry: graphics mode, --embed exclusions, the host display
// settings from the application, --window-size and the frame flags.
bool qx_check_embed_flags(void);
bool qx_check_embed_flags_ex(const QxAppConfig* app, QxHostDisplay* out);
// The host display settings qx_check_embed_flags resolved.
const QxHostDisplay* qx_host_display(void);
// A "<w>x<h>" value of --window-size: two numbers of at most 5 digits, each 16..16384.
bool qx_parse_window_size(const char* text, u32* width, u32* height);
// --window-tile <col>,<row>,<cols>,<rows>; false without a message when absent.
bool qx_window_tile(QxWindowTile* out);
// --record-video-size, --record-video-fps and --record-video-ring into `out`.
bool qx_record_video_options(const char* path, QxRecordVideoDesc* out);
