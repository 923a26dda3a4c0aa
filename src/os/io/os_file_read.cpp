// Asynchronous reads on a small pool of pread workers.
#include "os/io/os_file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/desktop/os_user_files.h"

// Runs file reads on a worker queue and lets their owners poll, wait for, collect or abandon them.
// A start call fills a FileRead and submit queues it; run_read does the I/O, closes the file and
// publishes the outcome. Two atomics divide the work: `phase` decides whether the worker or a
// release claims a queued read, while `state` is what owners poll and sleep on. Owner and worker
// hold one reference apiece, so the record lasts until both let go. An owner ends a read once, by
// a successful take or copy or by release.
enum : u32 { PHASE_QUEUED = 0, PHASE_RUNNING = 1, PHASE_FINISHED = 2, PHASE_CANCELLED = 3 };

// Returns the bytes the way they were obtained. Pages need their size, so `size` must still be the
// allocated one here; clearing `data` makes a second call harmless.
static void free_bytes(FileRead* r) {
  if (!r->data) return;
  if (r->has_allocator) {
    r->allocator.free(r->allocator.ctx, r->data);
  } else {
    os_mem_free(r->data, r->size);
  }
  r->data = nullptr;
}

// Drops one reference; the last closes the file, frees the bytes and the entity.
static void read_unref(FileRead* r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (r->handle >= 0) close(r->handle);
  r->handle = -1;
  free_bytes(r);
  if (r->path_copy) {
    r->allocator.free(r->allocator.ctx, r->path_copy);
    r->path_copy = nullptr;
  }
  os_entity_free((OsEntity*)r);
}

// The `state` exchange comes last because the owner may collect the result as soon as it sees it.
// The worker's own reference keeps the address valid for the wake.
static void publish(FileRead* r, u32 state) {
  __atomic_store_n(&r->phase, PHASE_FINISHED, __ATOMIC_RELEASE);
  __atomic_exchange_n(&r->state, state, __ATOMIC_ACQ_REL);
  os_wake_address_all(&r->state);
}

// Reads exactly `want` bytes from the current position (pooled loop) or at `offset`; stops at an
// error or at the end of the file. The bytes read.
static u64 read_loop(int fd, u8* into, u64 want, u64 offset, bool positioned, bool* failed) {
  u64 done = 0;
  *failed = false;
  while (done < want) {
    // Caps one call at 1 GiB. A `want` of 0xFFFFFFFF takes four full calls: three of 1 GiB and one
    // of 1 GiB minus 1.
    u64 chunk = want - done < 0x40000000ull ? want - done : 0x40000000ull;
    ssize_t n = positioned ? pread(fd, into + done, chunk, (off_t)(offset + done)) : read(fd, into + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *failed = true;
      break;
    }
    if (n == 0) break;
    done += (u64)n;
  }
  return done;
}

static void run_read(FileRead* r) {
  u32 expected = PHASE_QUEUED;
  // Competes with the exchange in os_read_file_release for QUEUED. After losing, the handle,
  // buffer and allocator may be gone, so only the reference is dropped.
  if (!__atomic_compare_exchange_n(&r->phase, &expected, PHASE_RUNNING, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    read_unref(r);  // cancelled before it ran
    return;
  }
  bool failed = false;
  u32 state = FILE_READ_FAILED;
  if (r->range_read) {
    // A short count still ends as DONE: 100 bytes asked at offset 950 of a 1000-byte file give
    // `bytes` = 50.
    u64 n = read_loop(r->handle, r->buffer, r->count, r->offset, true, &failed);
    r->bytes = (u32)n;
    state = failed ? FILE_READ_FAILED : FILE_READ_DONE;
  } else {
    if (r->path_copy) {
      // A pooled whole-file read opens its file here.
      r->handle = os_open_read_overlapped(r->path_copy);
      r->allocator.free(r->allocator.ctx, r->path_copy);
      r->path_copy = nullptr;
      struct stat st;
      if (r->handle >= 0 && fstat(r->handle, &st) == 0 && S_ISREG(st.st_mode) && (u64)st.st_size <= 0xFFFFFFFFull) {
        r->size = (u32)st.st_size;
        // An empty file keeps `data` null and still succeeds, since zero bytes read equals `size`.
        r->data = r->size ? (u8*)r->allocator.alloc(r->allocator.ctx, r->size, 16, 0) : nullptr;
        if (r->size && !r->data) r->size = 0, failed = true;
      } else {
        failed = true;
      }
      if (!failed) {
        u64 n = read_loop(r->handle, r->data, r->size, 0, false, &failed);
        // A file that shrank after fstat yields fewer bytes than `size` and fails.
        state = !failed && n == r->size ? FILE_READ_DONE : FILE_READ_FAILED;
      }
    } else {
      u64 n = read_loop(r->handle, r->data, r->size, 0, !r->pooled, &failed);
      if (!r->pooled) r->bytes = (u32)n;
      state = !failed && n == r->size ? FILE_READ_DONE : FILE_READ_FAILED;
    }
  }
  // Closed before publishing, so an owner that sees the final state finds -1 and does not close
  // the descriptor again.
  if (r->handle >= 0) close(r->handle);
  r->handle = -1;
  publish(r, state);
  read_unref(r);
}

// The queue links the `work` member embedded in FileRead; subtracting its offset recovers the
// record.
static void worker_run(OsWorkItem* item) { run_read((FileRead*)((u8*)item - offsetof(FileRead, work))); }

static OsWorkQueue g_pool = {worker_run, "qx-file-read", FILE_READ_MAX_WORKERS};

// Hands the read to the pool, or runs it at once when the pool cannot start.
static void submit(FileRead* r) {
  // Both references must exist before the push, because a worker may finish and drop its own
  // before the push returns.
  r->refs = 2;
  r->phase = PHASE_QUEUED;
  if (!os_work_queue_push(&g_pool, &r->work)) run_read(r);
}

// One reference and phase FINISHED let a read that fails before submit be released normally:
// nothing to cancel, nothing to wait for.
static FileRead* read_new(void) {
  FileRead* r = (FileRead*)os_entity_new(OS_ENTITY_FILE_READ);
  if (!r) return nullptr;
  r->state = FILE_READ_RUNNING;
  r->handle = -1;
  r->refs = 1;
  r->phase = PHASE_FINISHED;
  return r;
}

// Plain stores suffice, because the read was not submitted and no worker knows it.
static FileRead* fail_now(FileRead* r) {
  if (r->handle >= 0) close(r->handle);
  r->handle = -1;
  free_bytes(r);
  r->state = FILE_READ_FAILED;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Starting

i32 os_open_read_overlapped(const char* path) {
  if (!path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Linux lets a directory be opened read-only, so it is turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens `path` for a whole read; the size, or fails the read. `who` names the start in messages.
static bool open_whole(FileRead* r, const char* path, const char* who) {
  r->handle = os_open_read_overlapped(path);
  struct stat st;
  if (r->handle < 0 || fstat(r->handle, &st) != 0) return false;
  if ((u64)st.st_size > 0xFFFFFFFFull) {
    LOG_ERROR("os", "%: file exceeds u32 buffer (% bytes): %", who, (u64)st.st_size, path);
    return false;
  }
  r->size = (u32)st.st_size;
  return true;
}

FileRead* os_start_read_file(const char* path) {
  FileRead* r = read_new();
  if (!r) return nullptr;
  if (!open_whole(r, path, "os_start_read_file")) return fail_now(r);
  // Zero bytes cannot be given pages: an empty file fails too.
  r->data = r->size ? (u8*)os_mem_alloc(r->size) : nullptr;
  if (!r->data) return fail_now(r);
  submit(r);
  return r;
}

FileRead* os_start_read_file_pooled(const char* path, Allocator* allocator) {
  if (!path || !allocator) return nullptr;
  FileRead* r = read_new();
  if (!r) return nullptr;
  u32 len = cstr_len(path);
  r->allocator = *allocator;
  r->has_allocator = 1;
  r->pooled = 1;
  // The worker opens the file later, so the path is copied and the caller may reuse its own string
  // at once.
  r->path_copy = (char*)allocator->alloc(allocator->ctx, (u64)len + 1, 16, 0);
  if (!r->path_copy) {
    os_entity_free((OsEntity*)r);
    return nullptr;
  }
  memcpy(r->path_copy, path, (size_t)len + 1);
  r->path_copy_size = (u64)len + 1;
  submit(r);
  return r;
}

FileRead* os_start_read_file_v2(const char* path, Allocator* allocator) {
  FileRead* r = read_new();
  if (!r) return nullptr;
  r->pooled = 1;
  if (allocator) {
    r->allocator = *allocator;
    r->has_allocator = 1;
  }
  // A null allocator gives a failed read to release, not a null pointer as in the pooled start.
  if (!allocator || !open_whole(r, path, "os_start_read_file_v2")) return fail_now(r);
  r->data = r->size ? (u8*)allocator->alloc(allocator->ctx, r->size, 16, 0) : nullptr;
  if (r->size && !r->data) return fail_now(r);
  submit(r);
  return r;
}

// The worker writes straight into `buffer`, which must stay valid until the read has finished or
// been released.
FileRead* os_start_read_file_range(const char* path, u64 offset, u32 count, void* buffer) {
  if (!path || !buffer || count == 0) return nullptr;
  FileRead* r = read_new();
  if (!r) return nullptr;
  r->range_read = 1;
  r->offset = offset;
  r->count = count;
  r->buffer = (u8*)buffer;
  r->handle = os_open_read_overlapped(path);
  if (r->handle < 0) return fail_now(r);
  submit(r);
  return r;
}

FileRead* os_start_read_handle(const UserFile* user_file, u64 offset, u32 count, void* buffer) {
  if (!user_file || !user_file->path || user_file->is_folder || !buffer || count == 0) return nullptr;
  return os_start_read_file_range(user_file->path, offset, count, buffer);
}

// ---------------------------------------------------------------------------------------------
// Observing and finishing

u32 os_read_file_poll(FileRead* read) {
  if (!read) return FILE_READ_FAILED;
  return __atomic_load_n(&read->state, __ATOMIC_ACQUIRE);
}

u32 os_read_file_wait(FileRead* read, u64 timeout_us) {
  if (!read) return FILE_READ_FAILED;
  u64 start = os_time_ns();
  for (;;) {
    if (__atomic_load_n(&read->state, __ATOMIC_ACQUIRE) != FILE_READ_RUNNING) break;
    u64 elapsed_us = os_elapsed_ns(os_time_ns(), start) / 1000;
    if (elapsed_us >= timeout_us) break;
    u64 left = timeout_us - elapsed_us;
    // Sleeps ask for at least 1000 us: with 300 us left the wait may end slightly after the limit.
    os_wait_on_address_timeout(&read->state, FILE_READ_RUNNING, left < 1000 ? 1000 : left);
  }
  return os_read_file_poll(read);
}

i64 os_read_file_error(FileRead* read) {
  if (!read || os_read_file_poll(read) != FILE_READ_DONE) return -1;
  return read->pooled ? 0 : (i64)read->bytes;
}

// Ownership of the bytes moves to the caller, to be freed as they were obtained. An empty file
// returns false, and that read still needs a release.
bool os_read_file_take(FileRead* read, ByteBuffer* out) {
  if (!read || os_read_file_poll(read) != FILE_READ_DONE || !read->data) return false;
  out->data = read->data;
  out->size = read->size;
  out->ok = 1;
  read->data = nullptr;
  read->size = 0;
  read_unref(read);
  return true;
}

bool os_read_file_copy(FileRead* read, ByteBuffer* out, Allocator* allocator) {
  if (!read || !allocator || os_read_file_poll(read) != FILE_READ_DONE || !read->data) return false;
  u8* copy = (u8*)allocator->alloc(allocator->ctx, read->size, 16, 1);
  if (!copy) return false;
  memcpy(copy, read->data, read->size);
  out->data = copy;
  out->size = read->size;
  out->ok = 1;
  // Freed now rather than with the last reference, which the worker may drop after the caller's
  // allocator is gone.
  free_bytes(read);
  read_unref(read);
  return true;
}

void os_read_file_release(FileRead* read) {
  if (!read || read->kind != OS_ENTITY_FILE_READ) return;
  u32 expected = PHASE_QUEUED;
  // Winning here means the worker will later find CANCELLED and merely drop its reference.
  if (!__atomic_compare_exchange_n(&read->phase, &expected, PHASE_CANCELLED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // Already running: wait for it, so it never writes into memory its owner has given back.
    while (__atomic_load_n(&read->state, __ATOMIC_ACQUIRE) == FILE_READ_RUNNING) os_wait_on_address(&read->state, FILE_READ_RUNNING);
  }
  // The worker no longer touches the file, the bytes or the caller's allocator: give them back
  // here, so nothing outlives this call even when the worker drops its reference later.
  if (read->handle >= 0) close(read->handle);
  read->handle = -1;
  free_bytes(read);
  if (read->path_copy) {
    read->allocator.free(read->allocator.ctx, read->path_copy);
    read->path_copy = nullptr;
  }
  read_unref(read);
}
