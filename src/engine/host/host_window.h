// The desktop window of a windowed run: its backend (X11, or the headless backend that replays a
// scripted queue), the per-frame message pump that turns raw mouse and keyboard input, characters,
// size, focus, close and DPI messages into the live InputEvents record, and the placement file
// window.dat with the alternative of tiling the window on a cell of the work area.
//
// Every backend delivers its messages in one raw form (QxWinMessage): mouse button flags and
// wheel deltas, set-1 make codes with the E0 and break flags, UTF-16 units, so one pump serves both.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 QX_WINDOW_DAT_SIZE = 64;
static constexpr u32 QX_WINDOW_PLACEMENT_LENGTH = 44;
// Show commands, with the Windows numbers window.dat keeps.
static constexpr i32 QX_SHOW_HIDE = 0;
static constexpr i32 QX_SHOW_NORMAL = 1;
static constexpr i32 QX_SHOW_MINIMIZED = 2;
static constexpr i32 QX_SHOW_MAXIMIZED = 3;
static constexpr i32 QX_SHOW_NOACTIVATE = 4;
static constexpr i32 QX_SHOW_SHOW = 5;
static constexpr i32 QX_SHOW_MIN_NOACTIVE = 7;
static constexpr i32 QX_SHOW_NA = 8;
// Placement flag: restore to maximised after being minimised.
static constexpr u32 QX_PLACEMENT_RESTORE_TO_MAXIMIZED = 2;
// Raw mouse button flags (down, up pairs) and the wheel flag.
static constexpr u32 QX_MOUSE_LEFT_DOWN = 0x0001, QX_MOUSE_LEFT_UP = 0x0002;
static constexpr u32 QX_MOUSE_RIGHT_DOWN = 0x0004, QX_MOUSE_RIGHT_UP = 0x0008;
static constexpr u32 QX_MOUSE_MIDDLE_DOWN = 0x0010, QX_MOUSE_MIDDLE_UP = 0x0020;
static constexpr u32 QX_MOUSE_BUTTON4_DOWN = 0x0040, QX_MOUSE_BUTTON4_UP = 0x0080;
static constexpr u32 QX_MOUSE_BUTTON5_DOWN = 0x0100, QX_MOUSE_BUTTON5_UP = 0x0200;
static constexpr u32 QX_MOUSE_WHEEL = 0x0400;
// Raw keyboard flags.
static constexpr u32 QX_KEY_FLAG_BREAK = 1, QX_KEY_FLAG_E0 = 2;
// Wheel units per notch.
static constexpr f32 QX_WHEEL_DELTA = 120.0f;
// Size types.
static constexpr u32 QX_SIZE_RESTORED = 0, QX_SIZE_MINIMIZED = 1, QX_SIZE_MAXIMIZED = 2;
// The virtual key of F4 (system keys).
static constexpr u32 QX_VK_F4 = 0x73;
// Quiet time after the last move or size before the placement is saved (no end-of-move event).
static constexpr u64 QX_WINDOW_SAVE_QUIET_NS = 500000000ull;

enum QxWinMessageKind : u32 {
  QX_WMSG_NONE = 0,
  QX_WMSG_MOUSE,     // flags, dx, dy, absolute, wheel
  QX_WMSG_KEYBOARD,  // make_code, key_flags
  QX_WMSG_CHAR,      // unit (one UTF-16 unit)
  QX_WMSG_SYSKEY,    // vkey, alt
  QX_WMSG_SIZE,      // size_type, width, height (client pixels)
  QX_WMSG_CLOSE,
  QX_WMSG_ACTIVATE,  // active
  QX_WMSG_DPI,       // dpi
  QX_WMSG_LAYOUT,    // the input language (keyboard layout) changed
  QX_WMSG_DEVICES,   // device nodes changed (gamepad rescan)
  QX_WMSG_MOVED,     // a user move or size has ended
  QX_WMSG_QUIT,
};

// One message in the pump's raw form.
struct QxWinMessage {
  u32 kind;
  u32 flags;        // mouse: QX_MOUSE_* ; keyboard: QX_KEY_FLAG_*
  i32 dx, dy;       // mouse motion (device pixels)
  u32 absolute;     // mouse: the motion is absolute (ignored)
  i32 wheel;        // mouse: signed wheel delta (120 per notch)
  u32 make_code;    // keyboard: set-1 make code
  u32 unit;         // char: UTF-16 unit; syskey: virtual key
  u32 alt;          // syskey: the Alt bit
  u32 size_type;    // size: QX_SIZE_*
  u32 width, height;
  u32 active;       // activate
  u32 dpi;          // dpi
};

// The OS window-placement record (the first 44 bytes of window.dat).
struct QxWindowPlacement {
  u32 length;
  u32 flags;
  u32 show_command;
  i32 min_x, min_y;
  i32 max_x, max_y;
  i32 normal[4];  // left, top, right, bottom
};
static_assert(sizeof(QxWindowPlacement) == 44, "the placement record is 44 bytes");

// window.dat decoded.
struct QxWindowDat {
  QxWindowPlacement placement;
  i32 arranged_rect[4];
  i32 arranged;
};

struct QxRect {
  i32 left, top, right, bottom;
};

// What a window backend does. Rectangles are in screen pixels; the window rectangle includes the
// decorations (the frame bounds are the visible part of it).
struct QxWindowBackend {
  void* user;
  // The next message without waiting; false when none is queued.
  bool (*next_message)(void* user, QxWinMessage* out);
  bool (*get_placement)(void* user, QxWindowPlacement* out);
  void (*set_placement)(void* user, const QxWindowPlacement* placement);
  void (*show)(void* user, i32 show_command);
  // Moves and sizes the window rectangle (no z-order change, no activation).
  void (*move)(void* user, i32 x, i32 y, i32 width, i32 height);
  bool (*window_rect)(void* user, QxRect* out);
  bool (*frame_bounds)(void* user, QxRect* out);
  bool (*work_area)(void* user, QxRect* out);
  bool (*arranged)(void* user);  // snapped by the window manager (never on X11)
  void (*client_size)(void* user, u32* width, u32* height);
  u32 (*dpi)(void* user);
  // The pointer in client pixels; false when unknown.
  bool (*pointer)(void* user, i32* x, i32* y);
  // Whether the window has the keyboard focus.
  bool (*focused)(void* user);
};

// ---------------------------------------------------------------------------------------------
// Window

// Installs the backend of the main window (null: none). Main thread.
void qx_window_set_backend(const QxWindowBackend* backend);
const QxWindowBackend* qx_window_backend(void);
// The window's DPI scale (DPI / 96).
f32 qx_window_dpi_scale(void);
void qx_window_set_dpi_scale(f32 scale);
// Drains the backend's messages once (never blocks).
void qx_pump_messages(void);
// Handles one message as the pump and the window procedure do.
void qx_window_dispatch(const QxWinMessage* message);
// Resizes the engine to the window's client size.
void qx_window_resize(void);
// Places and shows the window from window.dat; false when the file is not used.
bool qx_window_restore(i32 startup_show_command);
// Writes window.dat (nothing for a tiled window).
void qx_window_save(void);
// Places the window on its --window-tile cell.
void qx_window_tile_apply(void);
// The tiled flag.
bool qx_window_tiled(void);
// Clears the process-wide window state (tests).
void qx_window_reset(void);

// ---------------------------------------------------------------------------------------------
// window.dat and the tile cell (pure)

// Decodes window.dat: false unless exactly 64 bytes with placement length 44.
bool qx_window_dat_parse(const void* data, u64 size, QxWindowDat* out);
// Encodes the 64 bytes.
void qx_window_dat_build(const QxWindowDat* dat, u8 out[QX_WINDOW_DAT_SIZE]);
// The window rectangle (x, y, width, height) that puts the visible frame on a cell of the work
// area, given the invisible borders (left, top, right, bottom).
void qx_window_tile_rect(const QxRect* work, u32 column, u32 row, u32 columns, u32 rows, const QxRect* borders,
                         i32* x, i32* y, i32* width, i32* height);

// ---------------------------------------------------------------------------------------------
// Headless backend: a scripted queue and a simulated window

struct QxHeadlessWindow {
  QxWinMessage queue[256];
  u32 head, count;
  QxRect rect;         // window rectangle
  QxRect borders;      // invisible borders (left, top, right, bottom)
  QxRect work;         // work area
  u32 has_work;
  u32 dpi;
  i32 show_state;      // the last show command applied
  u32 shown;
  QxWindowPlacement placement;
  i32 pointer_x, pointer_y;
  u32 focused;
  u32 moves;           // move calls
};

// Zeroes the window: 96 DPI, a 1280 x 720 client at (100, 100), no work area.
void qx_headless_window_init(QxHeadlessWindow* window);
void qx_headless_window_push(QxHeadlessWindow* window, const QxWinMessage* message);
// The backend over the window.
QxWindowBackend qx_headless_window_backend(QxHeadlessWindow* window);

// ---------------------------------------------------------------------------------------------
// X11 backend (one main window per process)

// Opens the display named by DISPLAY; false (logged) when none can be opened.
bool qx_x11_open(void);
// The screen's logical DPI: the root window's Xft.dpi resource, else 96.
u32 qx_x11_screen_dpi(void);
// Before the window is made: no frame from the window manager (Motif hints without decorations);
// button 1 in the UI's title regions moves, iconifies, maximizes and closes the window.
void qx_x11_window_set_frameless(bool on);
bool qx_x11_window_frameless(void);
// Creates the window with a client size (device pixels) and installs it as the window backend;
// false (logged "Failed to create window") on failure.
bool qx_x11_window_create(const char* title, u32 client_width, u32 client_height);
// The Display* and the window id handed to the GPU layer.
void* qx_x11_display(void);
u64 qx_x11_window_id(void);
// Selects XInput 2 raw mouse and keyboard events; false when the server has no XInput 2.0.
bool qx_x11_register_raw_input(void);
// The keyboard layout's character of a set-1 scan code (extended ones carry 0xE000), for
// qx_keyboard_set_layout.
u32 qx_x11_layout_char(void* user, u32 scan);
// Closes the display.
void qx_x11_close(void);
