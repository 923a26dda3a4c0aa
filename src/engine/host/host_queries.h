// Small engine services the window, the editor channel, the UI, the renderer and the game call:
// the device-pixel-ratio cap and the resize from the host, window metrics, the text-input flag,
// the title bar's state and regions, frame-capture requests, the keyboard layout's shortcut
// labels, the window-placement path, the console control handler and injected input events.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 QX_TITLE_REGION_MAX = 32;
static constexpr u32 QX_SCREENSHOT_PATH_SIZE = 1024;
#define QX_WINDOW_DAT_NAME "window.dat"

struct WindowMetrics {
  u32 width, height;  // logical
  f32 dpr;            // capped
  f32 device_ratio;
  f32 insets[4];      // in the order of QxEngineConfig
};

struct QxTitleRegion {
  f32 x, y, width, height;  // window pixels
  u32 kind;
};

struct QxTitleState {
  i32 chrome_kind;
  i32 custom_title_bar;  // chrome kind 1 and the window not arranged
  f32 caption;           // caption measure; 0 without a window
  u8 zero[16];
  u32 one_a, one_b;      // both 1
  u32 zero_c;
  i32 maximised;
  i32 arranged;          // snapped by the OS
  i32 focused;
  const char* title;     // QxAppConfig.name, default "QX"
};

// The window's title-bar facts; installed by the window layer (absent without a window).
struct QxWindowTitleTable {
  QxTitleRegion regions[QX_TITLE_REGION_MAX];
  u32 count;
  i32 chrome_kind;
  f32 caption;
  i32 maximised;
  i32 arranged;
};

// The keyboard layout: the character the current layout types for a set-1 scan code (extended
// codes carry 0xE000), 0 when none. Installed by the window layer; without one the keys carry
// their own US-layout characters.
typedef u32 (*QxLayoutCharFn)(void* user, u32 scan);

// ---------------------------------------------------------------------------------------------
// Ratio and size

// The capped ratio for a device ratio and a logical size, by QxAppConfig's max_dpr and max_pixels.
f32 qx_dpr_cap(f32 device_ratio, u32 width, u32 height);
f32 qx_dpr_cap_ex(f32 device_ratio, u32 width, u32 height, f32 max_dpr, u32 max_pixels);
// The resize from the editor or the window.
void qx_host_resize(u32 width, u32 height, f32 device_ratio, const f32 insets[4]);
void qx_window_metrics(WindowMetrics* out);

// ---------------------------------------------------------------------------------------------
// Text input, title bar and frame capture

i32 qx_text_input_active(void);
void qx_text_input_begin(void);
void qx_text_input_end(void);
void qx_window_title_state(QxTitleState* out);
// The window layer's table (null: no window).
void qx_window_set_title_table(QxWindowTitleTable* table);
void qx_window_set_title_regions(const QxTitleRegion* regions, u32 count);
bool qx_screenshot_pending(void);
bool qx_request_screenshot(const char* path);
// The capture side: takes the requested path (null when none), then reports it written.
const char* qx_screenshot_take(void);
void qx_screenshot_done(void);

// ---------------------------------------------------------------------------------------------
// Keyboard layout

// Rebuilds the shortcut-label table from the installed layout (main thread).
void qx_keyboard_read_layout(void);
void qx_keyboard_set_layout(QxLayoutCharFn fn, void* user);
// Builds a label table from a layout; returns the labels that land on another key.
u32 qx_keyboard_build_labels(u8 table[85], QxLayoutCharFn fn, void* user);
// The table the engine keeps (85 bytes).
const u8* qx_key_labels(void);
// The US layout's character of a scan code (the default layout source).
u32 qx_keyboard_us_char(void* user, u32 scan);

// ---------------------------------------------------------------------------------------------
// Others

// The window-placement file: <user data folder>/window.dat, else "window.dat". Length.
u32 qx_window_dat_path(char* buffer, u32 capacity);
// Console control events (Control-C, close): asks the run to end. Async-signal-safe.
void qx_console_ctrl(u32 event);
// Editor input into the live InputEvents record (dropped when 20 are queued).
void qx_inject_key(u32 key, bool released);
void qx_inject_pair(i32 kind, f32 a, f32 b);
void qx_inject_value(i32 kind, u32 value);
// The live InputEvents record the platform side writes.
struct InputEvents* qx_live_input(void);
