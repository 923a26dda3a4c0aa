// Asynchronous file reads: started at once, carried out in the background, polled by their owner
// once per frame, waited for with a time limit, and ended by take, copy or release.
//
// Linux layer: a small pool of pread worker threads (at most 4) carries every kind of read; the
// "completion-port" starts open the file on the calling thread, the pooled starts may open it on
// the worker. Releasing a read that is still running cancels it when it has not started yet and
// otherwise waits for it, so no late read ever touches a released read, buffer or allocator.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"
#include "os/system/os_work_queue.h"

struct UserFile;

// ---------------------------------------------------------------------------------------------
// Records

// Read states.
static constexpr u32 FILE_READ_RUNNING = 1;
static constexpr u32 FILE_READ_DONE = 2;
static constexpr u32 FILE_READ_FAILED = 3;
// Worker threads of the read pool (fewer on machines with fewer processors).
static constexpr u32 FILE_READ_MAX_WORKERS = 4;

// One read: an OS-object pool entity of kind OS_ENTITY_FILE_READ.
struct FileRead {
  OsEntity* next;
  u32 kind;
  volatile u32 state;  // FILE_READ_*, changed only by atomic exchange
  u8* data;            // whole-file bytes; null for range reads (their bytes go to the caller's buffer)
  u32 size;            // bytes of a whole-file read
  i32 handle;          // the open file, or -1
  u64 offset;          // range reads: where the read starts
  u32 count;           // range reads: bytes asked for
  u32 range_read;      // an end of file counts as done
  volatile u32 bytes;  // bytes transferred
  u32 pooled;          // bytes from the caller's allocator, opened or read on the pool
  u32 has_allocator;
  Allocator allocator; // the caller's allocator (a copy), when has_allocator
  char* path_copy;     // pooled whole-file reads that have not opened their file yet
  u64 path_copy_size;
  u8* buffer;          // range reads: the caller's buffer
  volatile u32 refs;   // owner and worker
  volatile u32 phase;  // 0 queued, 1 running, 2 finished, 3 cancelled before it ran
  OsWorkItem work;     // link in the read pool's queue
};
static_assert(sizeof(FileRead) <= OS_ENTITY_SLOT_SIZE, "FileRead fits an OS-object slot");

// ---------------------------------------------------------------------------------------------
// Starting (null only when no OS object is free, or as noted; the read may already have failed)

// Whole file into pages from os_mem_alloc; files of 4 GiB or more are refused (logged).
FileRead* os_start_read_file(const char* path);
// Whole file into memory from `allocator`, opened on the pool; null when the path copy fails.
FileRead* os_start_read_file_pooled(const char* path, Allocator* allocator);
// Whole file into memory from `allocator`, opened here and read on the pool.
FileRead* os_start_read_file_v2(const char* path, Allocator* allocator);
// `count` bytes at `offset` into the caller's `buffer`; null without path, buffer or count.
FileRead* os_start_read_file_range(const char* path, u64 offset, u32 count, void* buffer);
// The same for one entry of a user-file batch; null for a missing entry, a folder or no path.
FileRead* os_start_read_handle(const UserFile* user_file, u64 offset, u32 count, void* buffer);
// Opens a file for reading (close-on-exec); -1 on failure.
i32 os_open_read_overlapped(const char* path);

// ---------------------------------------------------------------------------------------------
// Observing and finishing

// FILE_READ_* (FAILED for a null read). Never blocks.
u32 os_read_file_poll(FileRead* read);
// Waits while running, at most timeout_us; the state afterwards.
u32 os_read_file_wait(FileRead* read, u64 timeout_us);
// Bytes of a done read (range reads compare it with their count; pooled reads report 0); -1 for
// a null read or while not done.
i64 os_read_file_error(FileRead* read);
// A done read with bytes: hands them to the caller and frees the read. False keeps the read.
bool os_read_file_take(FileRead* read, ByteBuffer* out);
// A done read with bytes: copies them into memory from `allocator` and frees the read.
bool os_read_file_copy(FileRead* read, ByteBuffer* out, Allocator* allocator);
// Frees the read and its bytes; a running read is cancelled or awaited first. Null and other
// kinds of object are ignored.
void os_read_file_release(FileRead* read);
