// Files the user hands to the program (through a file or folder dialog, or dropped on the window)
// as batches the game takes once per frame; the drag-over state; plain-text copy and paste.
//
// Linux layer: dialogs run zenity as a child process on a dialog thread of their own (argument
// vector only); tests install a scripted backend instead. The clipboard is a store inside the
// process (the X11 CLIPBOARD selection is not wired yet).
#pragma once

#include "lib/base/base_types.h"

struct Arena;

// ---------------------------------------------------------------------------------------------
// Records

// Batch slots; a slot counts from its push until its release.
static constexpr u32 USER_FILES_SLOTS = 16;
static constexpr u64 USER_FILES_ARENA_RESERVE = MB(64);
static constexpr u64 USER_FILES_ARENA_COMMIT = KB(64);
static constexpr u64 PICK_FILES_ARENA_RESERVE = MB(64);
static constexpr u64 PICK_ARENA_RESERVE = MB(1);
static constexpr u64 PICK_ARENA_COMMIT = KB(64);
// Bytes of the single picker's result buffer: a path of 32767 UTF-16 units in UTF-8 with its NUL.
static constexpr u32 PICK_RESULT_SIZE = 98302;
// How long the clipboard is retried while another party holds it (ms).
static constexpr u32 CLIPBOARD_OPEN_RETRY_MS = 250;

// Batch origins.
static constexpr u32 USER_FILES_ORIGIN_DROPPED = 0;
static constexpr u32 USER_FILES_ORIGIN_PICKED = 1;

// pick_files and os_pick_poll results.
static constexpr i32 PICK_NONE = 0;
static constexpr i32 PICK_OPEN = 1;
static constexpr i32 PICK_DONE = 2;
static constexpr i32 PICK_CANCELLED = 3;

// One file of a batch (32 bytes).
struct UserFile {
  const char* name;  // file name without folder, UTF-8
  const char* path;  // full path with '/' separators
  u64 size;
  u32 reserved;      // 0
  u32 is_folder;
};
static_assert(sizeof(UserFile) == 32, "UserFile layout");

// What os_user_files_next copies out; items stay valid until os_user_files_release(id).
struct UserFilesBatch {
  u32 id;              // never 0
  u32 origin;          // USER_FILES_ORIGIN_*
  f32 drop_x, drop_y;  // client coordinates / window scale; 0 for picked files
  UserFile* items;
  u32 count;
};

// Files hovering over the window.
struct UserFilesDrag {
  i32 active;
  f32 x, y;
  i32 file_count;
};

// Options of the multi-file picker (all optional).
struct PickFilesOptions {
  const char* title;
  const char* filter_name;
  const char* filter_pattern;  // "*.png;*.jpg"
  i32 multi_select;
};

// What a dialog backend is asked to show.
enum OsDialogKind : u32 {
  OS_DIALOG_OPEN_FILES = 0,  // one or more existing files
  OS_DIALOG_OPEN_FILE = 1,   // one existing file (the single picker with a filter)
  OS_DIALOG_FOLDER = 2,      // one folder
};

struct OsDialogRequest {
  u32 kind;  // OsDialogKind
  const char* title;           // or null
  const char* filter_name;     // or null
  const char* filter_pattern;  // or null ("*.png;*.jpg")
  const char* start_folder;    // or null
  u32 multi_select;
};

// Dialog outcomes.
enum OsDialogStatus : u32 {
  OS_DIALOG_CHOSEN = 0,
  OS_DIALOG_CANCELLED = 1,
  OS_DIALOG_FAILED = 2,
};

struct OsDialogResult {
  u32 status;               // OsDialogStatus
  const char* failed_step;  // with OS_DIALOG_FAILED: the step that failed
  i32 code;                 // and its result code
  char** paths;             // with OS_DIALOG_CHOSEN: full paths from the arena
  u32 count;
};

// Shows one dialog on the dialog thread and blocks until it closes; strings go into `arena`.
typedef void (*OsDialogRunFn)(void* user, const OsDialogRequest* request, Arena* arena, OsDialogResult* out);
struct OsDialogBackend {
  OsDialogRunFn run;
  void* user;
};

// ---------------------------------------------------------------------------------------------
// Dialogs

// Installs a dialog backend (tests); null restores zenity. Not while a dialog is open.
void os_dialog_set_backend(const OsDialogBackend* backend);
// The zenity backend (argument vector only; the program is looked up on PATH as "zenity").
void os_dialog_zenity_run(void* user, const OsDialogRequest* request, Arena* arena, OsDialogResult* out);

// Opens the multi-file picker; false when one is already open or its thread cannot start.
bool pick_files_begin(const PickFilesOptions* options);
// PICK_NONE, PICK_OPEN, PICK_DONE (files pushed as a batch, its id in *id) or PICK_CANCELLED
// (cancelled, failed or the batch refused).
i32 pick_files(u32* id);
// Opens the single picker: a folder, or with with_filter one file; false when one is open.
bool pick_begin(const char* title, const char* start_folder, i32 with_filter, const char* filter_name,
                const char* filter_pattern);
// A folder picker.
bool pick_begin_default(const char* title, const char* start_folder);
// PICK_NONE, PICK_OPEN, PICK_DONE (the path copied into out with its NUL) or PICK_CANCELLED.
i32 os_pick_poll(char* out, u32 capacity);

// ---------------------------------------------------------------------------------------------
// Batches

// Pushes a batch; sizes and folder_flags may be null (the files are then looked up). The id, or 0
// when the store is full or no path exists.
u32 os_user_files_push(u32 origin, f32 drop_x, f32 drop_y, const char* const* paths, const u32* folder_flags,
                       const u64* sizes, u32 count);
// Takes the oldest unread batch.
bool os_user_files_next(UserFilesBatch* out);
// Frees a batch's slot; 0 and unknown ids are ignored.
void os_user_files_release(u32 id);
void os_user_files_set_drag(i32 active, f32 x, f32 y, i32 file_count);
UserFilesDrag os_user_files_get_drag(void);
// Sets the id counter (tests of the wrap past 0xFFFFFFFF).
void os_user_files_set_next_id(u32 last_id);

// ---------------------------------------------------------------------------------------------
// Clipboard

// True when the clipboard can be reached (retried for up to 250 ms while another holder has it).
bool os_clipboard_open(void);
// Copies the clipboard's text into buffer (at most capacity - 1 bytes, never half a character)
// with a NUL; the bytes written. 0 for no buffer, capacity 0, no clipboard or no text.
u32 os_clipboard_get_text(char* buffer, u32 capacity);
// Replaces the clipboard's text with `length` bytes of UTF-8 (malformed bytes become U+FFFD).
bool os_clipboard_set_text(const char* text, u32 length);
