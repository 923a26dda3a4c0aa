// The file system face of the OS layer: whole-file reads and writes, atomic replace-by-rename,
// append files, attribute queries, moves, folder creation, listings, the user data folder, the
// argument vector and the text conversions the layer uses. Paths are UTF-8; both '/' and '\' are
// accepted as separators and paths handed back use '/'.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---------------------------------------------------------------------------------------------
// Records

// File attribute bits (the values files and callers compare against).
static constexpr u32 OS_FILE_ATTRIBUTE_READONLY = 0x1;     // no write permission bit set
static constexpr u32 OS_FILE_ATTRIBUTE_DIRECTORY = 0x10;
static constexpr u32 OS_FILE_ATTRIBUTE_NORMAL = 0x80;      // a plain file with no other bit
static constexpr u32 OS_FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link (listings only)

// os_write_file_atomic results and flags.
static constexpr i32 OS_ATOMIC_WRITTEN = 0;
static constexpr i32 OS_ATOMIC_FAILED = 1;   // always logged
static constexpr i32 OS_ATOMIC_REFUSED = 2;  // rename refused though the target is not read-only; silent
static constexpr u32 OS_ATOMIC_FLUSH = 1;    // flag bit 0: flush the data to the device first
static constexpr u32 OS_ATOMIC_PRIVATE = 2;  // flag bit 1: owner-only file (0600) from its creation on

// Ticks of 100 ns between 1601-01-01 and 1970-01-01 (the epoch of FileInfo times).
static constexpr u64 OS_FILETIME_UNIX_EPOCH = 116444736000000000ull;
// Simultaneously open append files.
static constexpr u32 OS_APPEND_SLOTS = 4;
// os_move_file refuses paths of this many UTF-16 units or more.
static constexpr u32 OS_MOVE_PATH_UNITS = 260;
// Suffix of the temporary files of atomic writes: "<path>.<pid>-<tid>.qxtmp".
#define OS_ATOMIC_TEMP_SUFFIX ".qxtmp"

// The result of a whole-file read: `data` comes from the caller's allocator. Failed: ok 0, size 0.
struct ByteBuffer {
  u32 size;
  u8* data;
  b32 ok;
};

// A 64-bit count of 100 ns ticks since 1601-01-01 UTC in two halves.
struct OsFileTime {
  u32 low;
  u32 high;
};

// File attributes in the layout of the system's attribute record.
struct FileInfo {
  u32 attributes;  // OS_FILE_ATTRIBUTE_* bits
  OsFileTime creation_time;
  OsFileTime last_access_time;
  OsFileTime last_write_time;
  u32 size_high;
  u32 size_low;
};

// Missing paths give all zero.
struct FileStat {
  u64 mtime_us;  // last write, microseconds since 1970-01-01 UTC
  u32 exists;
  u64 size;
};

// One of OS_APPEND_SLOTS process-wide slots.
struct AppendFile {
  i32 handle;          // file descriptor; -1 when closed
  volatile u32 in_use; // claimed by compare-and-swap 0 -> 1
};

// A listing: array and strings from the caller's allocator; empty = null items, count 0.
struct PathList {
  char** items;
  u32 count;
};

// One directory entry of os_read_dir.
struct DirEntry {
  char* name;      // NUL-terminated UTF-8
  u32 attributes;  // OS_FILE_ATTRIBUTE_* (DIRECTORY for folders and links to folders)
};

// The growing entry array os_read_dir appends to (starts at `capacity`, doubles from 8 when
// empty, never beyond `max` when max is not 0). The array grows through `allocator`.
struct DirEntryList {
  DirEntry* items;
  u32 count;
  u32 capacity;
  u32 max;
  Allocator* allocator;
};

// A bump buffer for os_utf8_to_wide_bump.
struct OsBumpBuffer {
  u8* data;
  u64 capacity;
  u64 used;
};

// ---------------------------------------------------------------------------------------------
// Text and path conversion

// The path in the system's form: '\' turned into '/', NUL-terminated, from `allocator`; null for
// a null or empty path. (The system takes UTF-8 bytes, so there is no long-path form.)
char* os_path_to_native(const char* path, Allocator* allocator);
// The same into a caller buffer; false when null, empty or it does not fit.
bool os_path_to_native_buf(const char* path, char* out, u32 capacity);
// Strict UTF-8 to NUL-terminated UTF-16 (16-byte aligned, from `allocator`); null when invalid.
u16* os_utf8_to_wide(const char* text, Allocator* allocator);
// Strict UTF-8 to UTF-16 into the next 2*n bytes of the bump buffer (n units with the NUL,
// rounded up to 8); null, with nothing taken, when invalid or out of room.
u16* os_utf8_to_wide_bump(OsBumpBuffer* bump, const char* text);
// Strict UTF-16 to UTF-8 (count -1: NUL-terminated); bytes without NUL, 0 on failure with dst
// emptied (capacity 0 leaves dst alone).
u32 os_wide_to_utf8(const u16* wide, i32 count, char* dst, u32 capacity);
// The argument vector as one block (argc + 1 pointers, then the strings), never freed; null when
// an argument is not valid UTF-8 or the block cannot be allocated (logged).
char** os_args_utf8(i32 argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Whole files

// Reads the whole file into memory from `allocator` (16-byte aligned). Missing or unopenable
// files fail silently; size and read failures are logged.
ByteBuffer os_read_file(const char* path, Allocator* allocator);
// Reads up to `count` bytes at `offset`; bytes read, 0 on failure.
u32 os_read_file_range(const char* path, u64 offset, u32 count, void* buffer);
// Creates or truncates the file, sets its length, writes everything. Parent folders must exist.
bool os_write_file(const char* path, const void* data, u64 size);
// Writes `size` bytes to the descriptor in pieces of at most 1 GiB.
bool os_write_all(i32 fd, const void* data, u64 size);
// Replaces the file in one rename: exclusive temporary file beside it, write, flush, rename,
// flush of the folder. OS_ATOMIC_WRITTEN, OS_ATOMIC_FAILED (logged) or OS_ATOMIC_REFUSED.
// Missing parent folders are created. The temporary file never outlives a detected failure.
i32 os_write_file_atomic(const char* path, const void* data, u64 size, u32 flags);
// Removes temporary files of atomic writes whose writer is gone (its process ended, or its
// thread ended in this process; at_start: every one of this process), in `dir` and its
// sub-folders to `depth` levels. Returns the files removed.
u32 os_sweep_temp_files(const char* dir, u32 depth, bool at_start = false);

// ---------------------------------------------------------------------------------------------
// Append files

// Creates the file anew and claims a free slot; null (logged) when it fails or all are in use.
AppendFile* os_append_open(const char* path);
// Writes all `count` bytes; false for a null or closed slot or a short write.
bool os_append_write(AppendFile* file, const void* data, u32 count);
// Closes and frees the slot; null and closed slots are ignored.
void os_append_close(AppendFile* file);

// ---------------------------------------------------------------------------------------------
// Queries and changes (false or 0 on failure, no message)

// Attributes of the path (links followed).
bool os_file_attributes(const char* path, FileInfo* info);
bool os_file_exists(const char* path);
bool os_dir_exists(const char* path);
FileStat os_file_stat(const char* path);
// 0 for a missing path or a folder.
u64 os_file_size(const char* path);
bool os_delete_file(const char* path);
// Renames, replacing an existing target, and flushes the folder. Paths of OS_MOVE_PATH_UNITS
// UTF-16 units or more fail.
bool os_move_file(const char* from, const char* to);
// Sets only the last-write time.
bool os_set_file_time(const char* path, u64 mtime_us);

// ---------------------------------------------------------------------------------------------
// Folders

// True when the folder exists afterwards (creates every missing level). Never logs.
bool os_make_dir_all(const char* path);
// The working folder into `buffer`; buffer, or null when it does not fit.
char* os_current_dir(char* buffer, u32 capacity);
// The program file's name without folder and last extension; length or 0.
u32 os_exe_stem(char* buffer, u32 capacity);
// <local data folder>/<program stem>[/<name>], created; length or 0.
u32 os_user_data_dir(const char* name, char* buffer, u32 capacity);
// Raw enumeration of a folder into `entries` (names from `name_allocator`), using the caller's
// entry buffer for the system's records. False when the folder cannot be opened.
bool os_read_dir(const char* dir, void* entry_buffer, u32 buffer_size, Allocator* name_allocator,
                 DirEntryList* entries);
// "<dir>/<name>" for every entry whose folder bit equals want_folders and, with a suffix, whose
// name ends with it (case-sensitive). Unsorted.
PathList os_list_dir(const char* dir, const char* suffix, bool want_folders, Allocator* allocator);
PathList os_list_dirs(const char* dir, Allocator* allocator);
PathList os_list_files(const char* dir, const char* suffix, Allocator* allocator);
