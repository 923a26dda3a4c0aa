// Small services of the OS layer: dynamic libraries (also beside the program), environment
// variables, the program's path, fatal error boxes, the refresh rate of a window's monitor and
// handing a file or URL to the desktop.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// A name with this prefix is a file relative to the program's folder.
#define OS_DYNLIB_EXE_PREFIX "@executable_path/"

// A window of the X11 window layer: its display connection and window id.
struct OsWindowRef {
  void* display;  // Display*
  u64 window;     // Window (XID)
};

// One monitor output as the display mode lookup sees it (screen rectangle and current mode).
struct OsMonitorMode {
  i32 x, y;
  u32 width, height;
  u64 dot_clock;  // pixel clock in Hz
  u32 h_total, v_total;
  u32 double_scan;  // 1 when the mode is double-scanned
  u32 interlace;    // 1 when the mode is interlaced
};

// ---------------------------------------------------------------------------------------------
// Dynamic libraries

// Loads a library: "@executable_path/<file>" from the program's folder, any other name by the
// system's search rules. Null (logged) on failure.
void* os_dynlib_load(const char* name);
// The symbol's address or null (null library gives null).
void* os_dynlib_symbol(void* library, const char* name);
// Null is ignored.
void os_dynlib_unload(void* library);

// ---------------------------------------------------------------------------------------------
// Environment and program path

// The variable's UTF-8 value into `out` (emptied first when capacity > 0); its length, or 0 when
// unset, empty, not valid UTF-8, longer than capacity UTF-16 units or not fitting with its NUL.
u32 os_get_env(const char* name, char* out, u32 capacity);
// The program file's full path; length or 0 (buffer emptied first when capacity > 0).
u32 os_exe_path(char* buffer, u32 capacity);

// ---------------------------------------------------------------------------------------------
// User-facing

// Logs "<title>: <text>" at ERROR, then shows a modal error box (zenity) when a display is
// present. The arguments go to zenity as an argument vector, never through a shell.
void os_error_box(const char* title, const char* text);
// Refresh rate of the monitor nearest the window, 0 when unknown or the hardware default.
f32 os_window_display_mode(const OsWindowRef* window);
// The rule of os_window_display_mode over known monitors: the one overlapping the window most
// (nearest by distance when none overlaps); its rate, or 0 when that rate is 0 or 1.
f32 os_display_mode_pick(const OsMonitorMode* monitors, u32 count, i32 x, i32 y, u32 width, u32 height);
// Opens a file or URL with the desktop's handler (xdg-open as a child process). True when the
// handler was started and reported success.
bool os_shell_open(const char* target);
