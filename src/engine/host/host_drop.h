// The file drop target of a windowed run: files dragged from the desktop onto the window reach the
// game as a batch of user files with the drop position, and the drag-over state is kept for it.
// The target's four operations (enter, over, leave, drop) work on a data-object interface (file
// count, path i), so they are the same for the desktop's drags and for tests.
//
// Linux: XDND version 5 with text/uri-list on a thread of its own, with its own X connection and an
// unmapped window that the main window names in XdndProxy, so the drag never passes the main pump.
#pragma once

#include "lib/base/base_types.h"

struct Arena;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u64 QX_DROP_ARENA_RESERVE = MB(16);
static constexpr u64 QX_DROP_ARENA_COMMIT = KB(64);
// What one drop keeps of another program's list, well inside the arena: the excess is skipped
// with a warning.
static constexpr u32 QX_DROP_MAX_FILES = 16384;
static constexpr u64 QX_DROP_MAX_BYTES = MB(8);
static constexpr u32 QX_DROP_XDND_VERSION = 5;
static constexpr u32 QX_DROP_JOIN_MS = 1000;

// Drop effects.
static constexpr u32 QX_DROP_EFFECT_NONE = 0;
static constexpr u32 QX_DROP_EFFECT_COPY = 1;

// Registration status (process-wide).
static constexpr i32 QX_DROP_STATUS_PENDING = 0;
static constexpr i32 QX_DROP_STATUS_REGISTERED = 1;
static constexpr i32 QX_DROP_STATUS_FAILED = -1;

// What was dragged: its files, each a path in the system's bytes (percent-decoded).
struct QxDropData {
  void* user;
  u32 (*file_count)(void* user);
  // The path of file i and its length; false when it cannot be had.
  bool (*path)(void* user, u32 index, const char** bytes, u32* length);
};

struct QxDropTarget {
  u32 refs;
  u32 has_files;
  Arena* arena;
  // Screen pixels to client pixels of the main window; false when it cannot be done.
  bool (*to_client)(void* user, i32 x, i32 y, i32* client_x, i32* client_y);
  void* user;
};

// ---------------------------------------------------------------------------------------------
// The target's operations (on the drop thread)

void qx_drop_target_init(QxDropTarget* target);
void qx_drop_target_release(QxDropTarget* target);
// Points are in screen pixels; each returns the effect.
u32 qx_drop_enter(QxDropTarget* target, const QxDropData* data, i32 x, i32 y);
u32 qx_drop_over(QxDropTarget* target, i32 x, i32 y);
void qx_drop_leave(QxDropTarget* target);
u32 qx_drop_drop(QxDropTarget* target, const QxDropData* data, i32 x, i32 y);

// ---------------------------------------------------------------------------------------------
// text/uri-list

// A parsed list: the local paths of its file:// URIs (empty or "localhost" host), percent-decoded,
// NUL-separated in `bytes`. Other URIs, comments and undecodable entries are left out.
struct QxUriList {
  const char** paths;
  u32* lengths;
  u32 count;
  u32 skipped;  // entries cut by the limits
};
// Parses `text` into the arena within the limits.
QxUriList qx_uri_list_parse(Arena* arena, const char* text, u64 length, u32 max_files, u64 max_bytes);
// The data object over a parsed list.
QxDropData qx_uri_list_data(QxUriList* list);

// ---------------------------------------------------------------------------------------------
// The drop thread (main thread side)

// Starts the thread for the main window (an X11 window id); false when it cannot be created.
bool qx_drop_start(u64 window);
// The registration status and its code (an errno-like number on failure).
i32 qx_drop_status(i32* code);
// Once the thread has reported, logs the outcome once (main loop).
void qx_drop_report(void);
// Asks the thread to end, waits at most QX_DROP_JOIN_MS and forgets it.
void qx_drop_stop(void);
