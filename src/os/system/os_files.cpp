// Files and folders over POSIX calls. Atomic writes: an exclusive temporary file beside the
// target, written and flushed, renamed over the target, then the folder flushed; every failure
// removes the temporary file, and a crashed run's leftovers are swept at start-up.
#include "os/system/os_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/base.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

// Largest piece of one write call.
static constexpr u64 OS_WRITE_PIECE = 0x40000000ull;
// Entry buffer and first entry array of a listing.
static constexpr u32 OS_LIST_ENTRY_BUFFER = 65536;
// Starting size only: os_list_dir puts this first array in scratch memory, and dir_entries_push
// doubles it when a folder holds more entries.
static constexpr u32 OS_LIST_FIRST_ENTRIES = 256;
// First size of the result array in os_list_dir, allocated at the first match, so a listing
// without matches takes nothing from the caller's allocator.
static constexpr u32 OS_LIST_FIRST_PATHS = 256;
// os_exe_stem: the UTF-8 name must fit this many bytes; os_user_data_dir's lookup buffers.
static constexpr u32 OS_EXE_STEM_MAX = 511;
static constexpr u32 OS_USER_DATA_BASE_CAP = 512;
// The tighter of the two stem limits: os_user_data_dir passes this buffer to os_exe_stem, so there
// a program name of 128 bytes or more gives no folder, although OS_EXE_STEM_MAX alone would let it
// pass.
static constexpr u32 OS_USER_DATA_STEM_CAP = 128;
// A writer process that started this much after a temporary file's last change cannot own it.
static constexpr u64 OS_SWEEP_START_MARGIN_S = 2;

// ---------------------------------------------------------------------------------------------
// Error classes the handlers below tell apart, from errno (the one place they are mapped).

enum OsFileError : u32 {
  OS_FILE_ERROR_OTHER = 0,
  OS_FILE_ERROR_PATH_NOT_FOUND,  // a folder of the path is missing
  OS_FILE_ERROR_ACCESS,          // refused for access, sharing or lock reasons
  OS_FILE_ERROR_IS_DIRECTORY,    // the target is a folder
  OS_FILE_ERROR_EXISTS,
};

// Takes a saved errno value, since later calls may overwrite errno itself. Codes without a case
// fall to OTHER, which os_write_file_atomic reports as a plain failure.
static OsFileError os_file_error_class(i32 e) {
  switch (e) {
    case ENOENT: return OS_FILE_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY: return OS_FILE_ERROR_ACCESS;
    case EISDIR:
    case ENOTEMPTY: return OS_FILE_ERROR_IS_DIRECTORY;
    case EEXIST: return OS_FILE_ERROR_EXISTS;
    default: return OS_FILE_ERROR_OTHER;
  }
}

// ---------------------------------------------------------------------------------------------
// Text and path conversion

bool os_path_to_native_buf(const char* path, char* out, u32 capacity) {
  // Backslashes become slashes one for one, so the length stays the same and n + 1 bytes are
  // enough. Null, empty and oversized paths fail before `out` is touched.
  if (!path || !path[0] || !out) return false;
  u32 n = (u32)strlen(path);
  if (n + 1 > capacity) return false;
  for (u32 i = 0; i < n; i++) out[i] = path[i] == '\\' ? '/' : path[i];
  out[n] = 0;
  return true;
}

// The copy is sized from the input, so the conversion below cannot run out of room. Returns null
// for a null or empty path or when the allocation fails.
char* os_path_to_native(const char* path, Allocator* allocator) {
  if (!path || !path[0] || !allocator) return nullptr;
  u32 n = (u32)strlen(path);
  char* out = (char*)allocator->alloc(allocator->ctx, n + 1, 1, 0);
  if (!out) return nullptr;
  os_path_to_native_buf(path, out, n + 1);
  return out;
}

// True when the whole text is valid UTF-8; *units gets its UTF-16 length.
static bool utf8_valid(const char* text, u32 len, u32* units) {
  u32 u = 0;
  for (u32 pos = 0; pos < len;) {
    u32 cp;
    u32 n = utf8_decode_at(text, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) return false;
    // Code points from 0x10000 up need a surrogate pair in UTF-16. A text of one 1-byte, one
    // 3-byte and one 4-byte character is 8 bytes long and counts 1 + 1 + 2 = 4 units.
    u += cp >= 0x10000 ? 2 : 1;
    pos += n;
  }
  if (units) *units = u;
  return true;
}

// Validates and measures in one pass, then converts into a block of exactly that many units plus
// the NUL. Invalid UTF-8 gives null before anything is allocated; an empty text gives a lone NUL.
u16* os_utf8_to_wide(const char* text, Allocator* allocator) {
  if (!text || !allocator) return nullptr;
  u32 len = (u32)strlen(text), units;
  if (!utf8_valid(text, len, &units)) return nullptr;
  u16* out = (u16*)allocator->alloc(allocator->ctx, (u64)(units + 1) * 2, 16, 0);
  if (!out) return nullptr;
  utf8_to_utf16(text, len, out, units);
  out[units] = 0;
  return out;
}

u16* os_utf8_to_wide_bump(OsBumpBuffer* bump, const char* text) {
  if (!bump || !text) return nullptr;
  u32 len = (u32)strlen(text), units;
  if (!utf8_valid(text, len, &units)) return nullptr;
  // Rounding to 8 keeps `used` a multiple of 8 from one string to the next, if it started as one.
  // Three units plus NUL take 8 bytes; four plus NUL are 10 and take 16.
  u64 bytes = align_up_pow2((u64)(units + 1) * 2, 8);
  // The first test keeps the subtraction from wrapping around. On failure `used` is unchanged, so
  // the bump buffer can still serve a shorter text.
  if (bump->used > bump->capacity || bump->capacity - bump->used < bytes) return nullptr;
  u16* out = (u16*)(bump->data + bump->used);
  utf8_to_utf16(text, len, out, units);
  out[units] = 0;
  bump->used += bytes;
  return out;
}

// A negative count means `wide` ends with a NUL. Returns the UTF-8 length without the NUL; 0
// stands for empty input as well as for failure, and `dst` is then an empty string as long as it
// has room for one byte.
u32 os_wide_to_utf8(const u16* wide, i32 count, char* dst, u32 capacity) {
  if (capacity == 0 || !dst) return 0;
  dst[0] = 0;
  if (!wide) return 0;
  u32 n = 0;
  if (count < 0) {
    while (wide[n]) n++;
  } else {
    n = (u32)count;
  }
  // Strict: an unpaired surrogate fails.
  for (u32 i = 0; i < n; i++) {
    u16 w = wide[i];
    if (w >= 0xD800 && w <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one. For D83D DE00 the pair is accepted
      // and the extra i++ steps over DE00, which would otherwise be rejected below as unpaired.
      if (i + 1 >= n || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return 0;
      i++;
    } else if (w >= 0xDC00 && w <= 0xDFFF) {
      return 0;
    }
  }
  // The first call only measures, so a text that does not fit is refused whole instead of being
  // cut in the middle of a character.
  u32 bytes = utf16_to_utf8(wide, n, nullptr, 0);
  if (bytes + 1 > capacity) return 0;
  utf16_to_utf8(wide, n, dst, bytes);
  dst[bytes] = 0;
  return bytes;
}

// Packs the pointer table and all strings into one block, so the result is a single allocation.
// For the arguments "a" and "bc" with 8-byte pointers that is 3 * 8 + 2 + 3 = 29 bytes. One
// argument with invalid UTF-8 fails the whole call before memory is taken.
char** os_args_utf8(i32 argc, char** argv) {
  if (argc < 0) return nullptr;
  u64 bytes = (u64)(argc + 1) * sizeof(char*);
  for (i32 i = 0; i < argc; i++) {
    u32 len = (u32)strlen(argv[i]);
    if (!utf8_valid(argv[i], len, nullptr)) return nullptr;
    bytes += len + 1;
  }
  char** block = (char**)os_mem_alloc(bytes);
  if (!block) {
    LOG_ERROR("os", "VirtualAlloc failed. Size: %, Error: %", bytes, errno);
    return nullptr;
  }
  char* strings = (char*)(block + argc + 1);
  for (i32 i = 0; i < argc; i++) {
    u32 len = (u32)strlen(argv[i]);
    memcpy(strings, argv[i], len + 1);
    block[i] = strings;
    strings += len + 1;
  }
  // The table has argc + 1 slots so that it ends with null, as argv does.
  block[argc] = nullptr;
  return block;
}

// ---------------------------------------------------------------------------------------------
// Whole files

static i32 open_native(const char* path, i32 flags, u32 mode = 0) {
  char native[PATH_MAX];
  // Null and empty paths end up here too, so callers see ENAMETOOLONG for every path the
  // conversion refuses.
  if (!os_path_to_native_buf(path, native, sizeof(native))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  i32 fd;
  // A signal can interrupt open before it finishes; that is no failure, so it is tried again.
  // O_CLOEXEC keeps the descriptor from leaking into programs started by this process.
  do fd = open(native, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the whole file into one block of the caller's allocator. `ok` is set only at the very end,
// so every early return hands back an empty result with ok = 0. A file that cannot be opened fails
// without a log line; later errors are logged, except for a folder.
ByteBuffer os_read_file(const char* path, Allocator* allocator) {
  ByteBuffer result = {0, nullptr, 0};
  if (!allocator) return result;
  i32 fd = open_native(path, O_RDONLY);
  if (fd < 0) return result;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    LOG_ERROR("os", "Failed to get file size: %", path);
    close(fd);
    return result;
  }
  if (S_ISDIR(st.st_mode)) {  // a folder cannot be opened as a file
    close(fd);
    return result;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (st.st_size < 0 || (u64)st.st_size > 0xFFFFFFFFull) {
    LOG_ERROR("os", "os_read_file: file exceeds u32 buffer (% bytes): %", (i64)st.st_size, path);
    close(fd);
    return result;
  }
  u32 size = (u32)st.st_size;
  // An empty file still gets one byte, so a successful read has a non-null `data` even with size
  // 0.
  u8* data = (u8*)allocator->alloc(allocator->ctx, size ? size : 1, 16, 0);
  if (!data) {
    LOG_ERROR("os", "Failed to allocate memory for file: %", path);
    close(fd);
    return result;
  }
  u64 done = 0;
  while (done < size) {
    ssize_t r = read(fd, data + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 before `size` bytes means the file shrank after fstat; the check below then
    // fails the call. Bytes added after fstat are not read.
    if (r <= 0) break;
    done += (u64)r;
  }
  close(fd);
  if (done != size) {
    LOG_ERROR("os", "Failed to read file completely: %", path);
    if (allocator->free) allocator->free(allocator->ctx, data);
    return result;
  }
  result.size = size;
  result.data = data;
  result.ok = 1;
  return result;
}

// Returns the bytes read, which is less than `count` when the file ends inside the range and 0
// when `offset` lies at or past the end. A read error drops what was already read and also returns
// 0, so a short count always means end of file.
u32 os_read_file_range(const char* path, u64 offset, u32 count, void* buffer) {
  if (!path || !buffer || count == 0) return 0;
  i32 fd = open_native(path, O_RDONLY);
  if (fd < 0) return 0;
  u32 done = 0;
  while (done < count) {
    ssize_t r = pread(fd, (u8*)buffer + done, count - done, (off_t)(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      done = 0;
      break;
    }
    if (r == 0) break;  // end of file
    done += (u32)r;
  }
  close(fd);
  return done;
}

// Write may take fewer bytes than asked, so the loop goes on from where it stopped. Size 0
// succeeds without a call. On failure part of the data may already be in the file, and errno holds
// the cause for the caller to log.
bool os_write_all(i32 fd, const void* data, u64 size) {
  const u8* p = (const u8*)data;
  while (size > 0) {
    u64 piece = size < OS_WRITE_PIECE ? size : OS_WRITE_PIECE;
    ssize_t w = write(fd, p, piece);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied; callers would otherwise log a stale
      // code.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    size -= (u64)w;
  }
  return true;
}

// Opening truncates the old file, so a failure after that leaves neither the old content nor the
// complete new one. os_write_file_atomic is the variant that keeps the old file until the new one
// is ready.
bool os_write_file(const char* path, const void* data, u64 size) {
  i32 fd = open_native(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    LOG_ERROR("os", "Error opening file for writing: %", path);
    return false;
  }
  bool ok = ftruncate(fd, (off_t)size) == 0 && os_write_all(fd, data, size);
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    LOG_ERROR("os", "Error writing to file: %", path);
    return false;
  }
  return true;
}

// Flushes the folder that holds `native_path` so a rename in it survives a power cut.
static void fsync_parent(const char* native_path) {
  char dir[PATH_MAX];
  cstr_copy(dir, native_path, sizeof(dir));
  // Three cases: "a.txt" has no slash and flushes ".", "/a.txt" keeps the slash and flushes "/",
  // and "d/a.txt" is cut to "d".
  char* slash = strrchr(dir, '/');
  if (!slash) cstr_copy(dir, ".", sizeof(dir));
  else if (slash == dir) dir[1] = 0;
  else *slash = 0;
  i32 fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already taken effect by now, so a folder that cannot be opened or
  // flushed does not turn the caller's success into a failure.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// True when the path exists and is a folder or carries no write permission at all (the
// counterpart of the read-only attribute).
static bool is_dir_or_read_only(const char* native_path) {
  struct stat st;
  // A missing target counts as replaceable, which lets a first write pass.
  if (stat(native_path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Returns OS_ATOMIC_WRITTEN, OS_ATOMIC_REFUSED when the rename was denied although the target is
// neither a folder nor read-only, or OS_ATOMIC_FAILED for everything else. The order is what
// protects the target: data is written, flushed and closed under the temporary name first, so the
// target's name leads to the old content or to the complete new one.
i32 os_write_file_atomic(const char* path, const void* data, u64 size, u32 flags) {
  // The flush of flag bit 0 always happens here: without it a power cut after the rename could
  // leave an empty target on file systems that delay allocation.
  // OS_ATOMIC_PRIVATE: the temporary file is created readable by the owner only and keeps that
  // mode, so a private key is never readable by others, not even in between.
  const mode_t mode = (flags & OS_ATOMIC_PRIVATE) ? 0600 : 0666;
  char temp_name[PATH_MAX + 64], temp[PATH_MAX + 64], target[PATH_MAX];
  u32 cut = 0;
  {
    FmtArgList<const char*, u64, u64> a(path ? path : "", (u64)getpid(), os_current_thread_id());
    FmtArgs fa = a.args();
    // For "save/a.dat", process 120 and thread 7 this gives "save/a.dat.120-7" plus the suffix,
    // the shape parse_temp_name takes apart again. The ids keep concurrent writers apart, and
    // staying in the target's folder keeps the rename within one directory.
    format_text_ex(temp_name, sizeof(temp_name), "%.%-%" OS_ATOMIC_TEMP_SUFFIX, &fa, &cut);
  }
  // A cut name must be refused: it could lack the suffix, so the sweep would not recognise it, or
  // clash with another file.
  if (!path || cut || !os_path_to_native_buf(path, target, sizeof(target)) ||
      !os_path_to_native_buf(temp_name, temp, PATH_MAX)) {
    LOG_ERROR("os", "os_write_file_atomic: bad path %", path ? path : "");
    return OS_ATOMIC_FAILED;
  }

  i32 fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    // Same process and thread ids: a leftover of an earlier run, never a write in progress.
    unlink(temp);
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  }
  // Missing folders are created only after the first open fails, so the usual case costs nothing
  // extra. The result of os_make_dir_all is not needed, because the second open decides.
  if (fd < 0 && os_file_error_class(errno) == OS_FILE_ERROR_PATH_NOT_FOUND) {
    char* slash = strrchr(target, '/');
    if (slash && slash > target) {
      *slash = 0;
      os_make_dir_all(target);
      *slash = '/';
      fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
  }
  if (fd < 0) {
    LOG_ERROR("os", "os_write_file_atomic: cannot create % (error %)", (const char*)temp_name, errno);
    return OS_ATOMIC_FAILED;
  }
  // The replacement keeps the permission bits of the file it replaces (a private file stays 0600).
  struct stat old;
  // The mode given to open is reduced by the umask, so the final bits are set explicitly. This
  // happens before any data is written, so the content never sits under looser permissions than
  // the file will end with.
  if (flags & OS_ATOMIC_PRIVATE) {
    fchmod(fd, 0600);
  } else if (stat(target, &old) == 0 && S_ISREG(old.st_mode)) {
    fchmod(fd, old.st_mode & 07777);
  }

  bool ok = os_write_all(fd, data, size) && fsync(fd) == 0;
  // Saved at once, because close may change errno before the message is logged.
  i32 err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    LOG_ERROR("os", "os_write_file_atomic: cannot write % (error %)", (const char*)temp_name, err);
    unlink(temp);
    return OS_ATOMIC_FAILED;
  }

  i32 result = OS_ATOMIC_WRITTEN;
  // The layer refuses to replace a folder or a read-only file (the rename alone would).
  if (is_dir_or_read_only(target)) {
    LOG_ERROR("os", "os_write_file_atomic: % is a directory or read-only", path);
    result = OS_ATOMIC_FAILED;
  } else if (rename(temp, target) != 0) {
    err = errno;
    OsFileError cls = os_file_error_class(err);
    if (cls == OS_FILE_ERROR_ACCESS || cls == OS_FILE_ERROR_IS_DIRECTORY) {
      // The target may have changed since the check above, so an access error is looked at again
      // to tell a folder or read-only file from a refusal with another cause.
      if (cls == OS_FILE_ERROR_IS_DIRECTORY || is_dir_or_read_only(target)) {
        LOG_ERROR("os", "os_write_file_atomic: % is a directory or read-only", path);
        result = OS_ATOMIC_FAILED;
      } else {
        result = OS_ATOMIC_REFUSED;
      }
    } else {
      LOG_ERROR("os", "os_write_file_atomic: cannot replace % (error %)", path, err);
      result = OS_ATOMIC_FAILED;
    }
  }
  // The rename did not happen, so the temporary file still exists and has to be removed here.
  if (result != OS_ATOMIC_WRITTEN) {
    unlink(temp);
    return result;
  }
  fsync_parent(target);
  return OS_ATOMIC_WRITTEN;
}

// ---------------------------------------------------------------------------------------------
// Sweep of temporary files left by crashed writers

// Seconds since the epoch at which process `pid` started; 0 when unknown.
static u64 process_start_epoch_s(u32 pid) {
  char path[64], text[1024];
  format_textf(path, sizeof(path), "/proc/%/stat", pid);
  i32 fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  // Field 22 (start time in clock ticks since boot) counts from after the ")" of the name.
  const char* p = strrchr(text, ')');
  if (!p) return 0;
  p++;
  // The text after the ")" begins with field 3, so 19 rounds skip fields 3 to 21 and leave `p`
  // just before field 22; strtoull steps over the blank. The search took the last ")" because the
  // process name may itself contain blanks and brackets.
  for (u32 field = 3; field < 22 && *p; field++) {
    while (*p == ' ') p++;
    while (*p && *p != ' ') p++;
  }
  u64 ticks = strtoull(p, nullptr, 10);
  i32 sfd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return 0;
  char stat_text[8192];
  n = read(sfd, stat_text, sizeof(stat_text) - 1);
  close(sfd);
  if (n <= 0) return 0;
  stat_text[n] = 0;
  // The btime line holds the boot time in seconds since the epoch, the base to which the ticks are
  // added.
  const char* b = strstr(stat_text, "\nbtime ");
  if (!b) return 0;
  u64 boot = strtoull(b + 7, nullptr, 10);
  long hz = sysconf(_SC_CLK_TCK);
  // With 100 ticks per second, 12345 ticks are 123 whole seconds after boot. The fraction is
  // dropped, one reason temp_writer_gone compares with a margin.
  return boot + ticks / (u64)(hz > 0 ? hz : 100);
}

// Parses "<anything>.<pid>-<tid>.qxtmp"; false for other names.
static bool parse_temp_name(const char* name, u32* pid, u64* tid) {
  u32 len = (u32)strlen(name), slen = (u32)strlen(OS_ATOMIC_TEMP_SUFFIX);
  if (len <= slen || strcmp(name + len - slen, OS_ATOMIC_TEMP_SUFFIX) != 0) return false;
  // Parsed from the end, because the part in front may contain dots, dashes and digits of its own.
  // In "a.dat.120-7" plus suffix, `end` is 11, the first scan stops at the dash at index 9 and the
  // second at the dot at index 5, giving thread 7 and process 120. Either number being empty
  // rejects the name.
  i32 end = (i32)(len - slen);  // one past the thread id
  i32 i = end - 1;
  while (i >= 0 && name[i] >= '0' && name[i] <= '9') i--;
  if (i < 0 || i == end - 1 || name[i] != '-') return false;
  *tid = strtoull(name + i + 1, nullptr, 10);
  i32 dash = i;
  i--;
  while (i >= 0 && name[i] >= '0' && name[i] <= '9') i--;
  if (i < 0 || i == dash - 1 || name[i] != '.') return false;
  *pid = (u32)strtoul(name + i + 1, nullptr, 10);
  return true;
}

// Decides whether a temporary file may be deleted. When in doubt the answer is false, since a
// leftover costs only space while deleting a live writer's file would break its rename.
static bool temp_writer_gone(u32 pid, u64 tid, u64 mtime_s, bool at_start) {
  if (pid == (u32)getpid()) {
    // At start-up this process has written nothing yet, so its own id in a name comes from an
    // earlier process that had the same id. The caller must therefore pass at_start only before
    // the first atomic write.
    if (at_start) return true;
    char path[64];
    format_textf(path, sizeof(path), "/proc/self/task/%", tid);
    // Later on, a file of this process is abandoned only if the thread that named it no longer
    // exists.
    return access(path, F_OK) != 0;
  }
  // Signal 0 only probes. ESRCH means no such process; a permission error means it exists under
  // another user, so the start time has to decide.
  if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return true;
  // A live process with that id that started after the file was last written is another one.
  u64 start = process_start_epoch_s(pid);
  // With a last change at second 1000, a process started at 1002 may still be the writer, while
  // one started at 1003 cannot be. An unknown start time (0) keeps the file.
  return start != 0 && start > mtime_s + OS_SWEEP_START_MARGIN_S;
}

// `depth` is the number of folder levels to enter below `dir`; 0 looks at `dir` alone. Returns the
// number of files removed, and a folder that cannot be opened counts as 0.
static u32 sweep_dir(const char* dir, u32 depth, bool at_start) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  u32 removed = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[PATH_MAX];
    u32 cut = 0;
    FmtArgList<const char*, const char*> a(dir, (const char*)e->d_name);
    FmtArgs fa = a.args();
    format_text_ex(path, sizeof(path), "%/%", &fa, &cut);
    if (cut) continue;
    struct stat st;
    // lstat does not follow links, so the sweep never leaves the tree through a linked folder, and
    // a link that merely has a matching name is not a regular file and stays.
    if (lstat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) removed += sweep_dir(path, depth - 1, at_start);
      continue;
    }
    u32 pid;
    u64 tid;
    if (!S_ISREG(st.st_mode) || !parse_temp_name(e->d_name, &pid, &tid)) continue;
    if (temp_writer_gone(pid, tid, (u64)st.st_mtime, at_start) && unlink(path) == 0) {
      LOG_INFO("os", "removed % left by an interrupted write", (const char*)path);
      removed++;
    }
  }
  closedir(d);
  return removed;
}

u32 os_sweep_temp_files(const char* dir, u32 depth, bool at_start) {
  char native[PATH_MAX];
  if (!os_path_to_native_buf(dir, native, sizeof(native))) return 0;
  return sweep_dir(native, depth, at_start);
}

// ---------------------------------------------------------------------------------------------
// Append files

static AppendFile g_append_slots[OS_APPEND_SLOTS] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};

AppendFile* os_append_open(const char* path) {
  i32 fd = open_native(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    LOG_ERROR("os", "failed to open file for appending: %", path ? path : "");
    return nullptr;
  }
  for (u32 i = 0; i < OS_APPEND_SLOTS; i++) {
    u32 expected = 0;
    // The exchange from 0 to 1 lets just one thread win a slot. Until the winner stores its
    // descriptor the handle is still -1, which os_append_write and os_append_close reject.
    if (__atomic_compare_exchange_n(&g_append_slots[i].in_use, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      g_append_slots[i].handle = fd;
      return &g_append_slots[i];
    }
  }
  close(fd);
  LOG_ERROR("os", "os_append_open: all % slots in use", OS_APPEND_SLOTS);
  return nullptr;
}

bool os_append_write(AppendFile* file, const void* data, u32 count) {
  if (!file || !__atomic_load_n(&file->in_use, __ATOMIC_ACQUIRE) || file->handle < 0) return false;
  return os_write_all(file->handle, data, count);
}

void os_append_close(AppendFile* file) {
  if (!file || !__atomic_load_n(&file->in_use, __ATOMIC_ACQUIRE) || file->handle < 0) return;
  close(file->handle);
  // Cleared before the slot is released: once in_use is 0 another thread may claim the slot and
  // store its own descriptor, which a later reset would wipe out.
  file->handle = -1;
  __atomic_exchange_n(&file->in_use, 0u, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------------------------
// Queries and changes

static inline OsFileTime filetime_from(const struct timespec& ts) {
  // Counts in steps of 100 ns from an epoch earlier than the Unix one: 1 s and 500 ns become the
  // offset + 10000000 + 5. The 64-bit sum is then split into a low and a high half.
  u64 ticks = OS_FILETIME_UNIX_EPOCH + (u64)ts.tv_sec * 10000000ull + (u64)ts.tv_nsec / 100;
  return OsFileTime{(u32)ticks, (u32)(ticks >> 32)};
}

// The base of the queries below. It follows symbolic links, so a link reports its target and a
// dangling link counts as missing. `info` is written only on success.
bool os_file_attributes(const char* path, FileInfo* info) {
  char native[PATH_MAX];
  if (!info || !os_path_to_native_buf(path, native, sizeof(native))) return false;
  struct statx sx;
  if (statx(AT_FDCWD, native, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  memset(info, 0, sizeof(*info));
  u32 attributes = 0;
  if (S_ISDIR(sx.stx_mode)) attributes |= OS_FILE_ATTRIBUTE_DIRECTORY;
  if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= OS_FILE_ATTRIBUTE_READONLY;
  // NORMAL is used only when no other attribute applies; it is not combined with them.
  info->attributes = attributes ? attributes : OS_FILE_ATTRIBUTE_NORMAL;
  auto ts = [](const struct statx_timestamp& t) { return timespec{(time_t)t.tv_sec, (long)t.tv_nsec}; };
  // Not every file system records a creation time; the mask says whether it was delivered, and the
  // time of the last status change stands in when it was not.
  info->creation_time = filetime_from(ts((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  info->last_access_time = filetime_from(ts(sx.stx_atime));
  info->last_write_time = filetime_from(ts(sx.stx_mtime));
  u64 size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  info->size_high = (u32)(size >> 32);
  info->size_low = (u32)size;
  return true;
}

// Folders count as existing too; os_dir_exists is the narrower question.
bool os_file_exists(const char* path) {
  FileInfo info;
  return os_file_attributes(path, &info);
}

bool os_dir_exists(const char* path) {
  FileInfo info;
  return os_file_attributes(path, &info) && (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY);
}

FileStat os_file_stat(const char* path) {
  FileStat out = {0, 0, 0};
  FileInfo info;
  if (!os_file_attributes(path, &info)) return out;
  u64 ticks = ((u64)info.last_write_time.high << 32) | info.last_write_time.low;
  // Undoes filetime_from: taking off the epoch offset leaves 100 ns ticks since 1970, and ten of
  // them make a microsecond.
  out.mtime_us = (ticks - OS_FILETIME_UNIX_EPOCH) / 10;
  out.exists = 1;
  out.size = ((u64)info.size_high << 32) | info.size_low;
  return out;
}

// 0 can mean missing, folder or empty file; os_file_stat tells a missing path apart through
// `exists`.
u64 os_file_size(const char* path) {
  FileInfo info;
  if (!os_file_attributes(path, &info) || (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return ((u64)info.size_high << 32) | info.size_low;
}

bool os_delete_file(const char* path) {
  char native[PATH_MAX];
  return os_path_to_native_buf(path, native, sizeof(native)) && unlink(native) == 0;
}

// UTF-16 units of a path, or ~0u when it is not valid UTF-8.
static u32 utf16_units(const char* path) {
  u32 units;
  return utf8_valid(path, (u32)strlen(path), &units) ? units : ~0u;
}

bool os_move_file(const char* from, const char* to) {
  // One UTF-16 unit takes at most 3 bytes of UTF-8 (a 4-byte character counts as two units), so
  // any path under the unit limit fits with its NUL. Invalid UTF-8 measures as ~0u and fails the
  // same comparison.
  char a[OS_MOVE_PATH_UNITS * 3], b[OS_MOVE_PATH_UNITS * 3];
  if (!from || !to || utf16_units(from) >= OS_MOVE_PATH_UNITS || utf16_units(to) >= OS_MOVE_PATH_UNITS) return false;
  if (!os_path_to_native_buf(from, a, sizeof(a)) || !os_path_to_native_buf(to, b, sizeof(b))) return false;
  struct stat st;
  if (stat(b, &st) == 0 && S_ISDIR(st.st_mode)) return false;  // never replaces a folder
  // Replaces an existing file in one step. Rename does not work across file systems, and nothing
  // is copied instead: the call returns false and the source stays.
  if (rename(a, b) != 0) return false;
  fsync_parent(b);  // write-through
  return true;
}

bool os_set_file_time(const char* path, u64 mtime_us) {
  char native[PATH_MAX];
  if (!os_path_to_native_buf(path, native, sizeof(native))) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time changes.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = (time_t)(mtime_us / 1000000);
  // The remainder is in microseconds and the field in nanoseconds: 1500000 gives 1 s and 500000 *
  // 1000 = 500000000 ns.
  times[1].tv_nsec = (long)(mtime_us % 1000000) * 1000;
  return utimensat(AT_FDCWD, native, times, 0) == 0;
}

// ---------------------------------------------------------------------------------------------
// Folders

static bool is_dir(const char* native) {
  struct stat st;
  return stat(native, &st) == 0 && S_ISDIR(st.st_mode);
}

// Succeeds when the folder exists at the end, whether this call or someone else created it, so
// concurrent callers do not disturb each other. A file in the place of a folder makes it fail.
bool os_make_dir_all(const char* path) {
  char native[PATH_MAX];
  if (!os_path_to_native_buf(path, native, sizeof(native))) return false;
  u32 len = (u32)strlen(native);
  while (len > 1 && native[len - 1] == '/') native[--len] = 0;
  if (mkdir(native, 0777) == 0 || errno == EEXIST) return is_dir(native);
  // Only a missing parent is worth the walk below; any other error would come back there.
  if (errno != ENOENT) return false;
  // Create each missing level from the root down; an existing level must be a folder.
  for (u32 i = 1; i < len; i++) {
    // For "a/b/c" the string is cut in place at each slash, creating "a" and then "a/b"; the last
    // level has no slash after it and is made by the final return. Starting at index 1 skips the
    // slash of an absolute path.
    if (native[i] != '/') continue;
    native[i] = 0;
    bool ok = mkdir(native, 0777) == 0 || (errno == EEXIST && is_dir(native));
    native[i] = '/';
    if (!ok) return false;
  }
  return (mkdir(native, 0777) == 0 || errno == EEXIST) && is_dir(native);
}

char* os_current_dir(char* buffer, u32 capacity) {
  if (!buffer || capacity == 0) return nullptr;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return nullptr;
  u32 n = (u32)strlen(cwd);
  // A folder name that is not valid UTF-8 is refused, because the rest of the program treats paths
  // as UTF-8.
  if (!utf8_valid(cwd, n, nullptr) || n + 1 > capacity) return nullptr;
  memcpy(buffer, cwd, n + 1);
  return buffer;
}

u32 os_exe_stem(char* buffer, u32 capacity) {
  char exe[PATH_MAX];
  // readlink writes no NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return 0;
  exe[n] = 0;
  const char* name = strrchr(exe, '/');
  name = name ? name + 1 : exe;
  u32 len = (u32)strlen(name);
  const char* dot = strrchr(name, '.');
  // Only the last extension goes: "app.tar.gz" becomes "app.tar". A name whose only dot comes
  // first, such as ".app", is kept whole, since cutting it would leave nothing.
  if (dot && dot != name) len = (u32)(dot - name);
  if (len == 0 || len > OS_EXE_STEM_MAX || len + 1 > capacity || !buffer) return 0;
  memcpy(buffer, name, len);
  buffer[len] = 0;
  return len;
}

// Builds "<base>/<program stem>", plus "/<name>" when a name is given, and creates each part.
// Returns the length, or 0 on failure. The folders are made before the caller's buffer is checked,
// so they may exist even after a 0.
u32 os_user_data_dir(const char* name, char* buffer, u32 capacity) {
  char base[OS_USER_DATA_BASE_CAP], stem[OS_USER_DATA_STEM_CAP], dir[PATH_MAX];
  if (os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, base, sizeof(base)) <= 0) return 0;
  if (os_exe_stem(stem, sizeof(stem)) == 0) return 0;
  u32 cut = 0;
  {
    FmtArgList<const char*, const char*> a((const char*)base, (const char*)stem);
    FmtArgs fa = a.args();
    format_text_ex(dir, sizeof(dir), "%/%", &fa, &cut);
  }
  if (cut || !os_make_dir_all(dir)) return 0;
  if (name && name[0]) {
    u32 n = (u32)strlen(dir);
    // Room for the present path, a slash, the name and the NUL; nothing is appended unless all of
    // it fits.
    if (n + 1 + strlen(name) + 1 > sizeof(dir)) return 0;
    dir[n] = '/';
    memcpy(dir + n + 1, name, strlen(name) + 1);
    if (!os_make_dir_all(dir)) return 0;
  }
  u32 n = (u32)strlen(dir);
  if (!buffer || n + 1 > capacity) return 0;
  memcpy(buffer, dir, n + 1);
  return n;
}

// The kernel's directory record (getdents64).
struct LinuxDirent64 {
  u64 d_ino;
  i64 d_off;
  // Size of the whole record including name and padding; adding it to the current offset leads to
  // the next record.
  u16 d_reclen;
  u8 d_type;
  char d_name[];
};

// Appends one entry, growing by doubling up to `max` (0 means no limit). With capacity 256 and max
// 300 the next array holds 300, and entry 301 is refused. The old array is not freed, so the list
// suits an arena allocator.
static bool dir_entries_push(DirEntryList* list, const DirEntry& entry) {
  if (!list->items || list->count >= list->capacity) {
    u32 cap;
    if (!list->items) cap = list->capacity ? list->capacity : 8;
    else cap = list->capacity ? list->capacity * 2 : 8;
    if (list->max && cap > list->max) cap = list->max;
    if (list->count >= cap || !list->allocator) return false;
    DirEntry* items = (DirEntry*)list->allocator->alloc(list->allocator->ctx, sizeof(DirEntry) * cap, 8, 0);
    if (!items) return false;
    if (list->count) memcpy(items, list->items, sizeof(DirEntry) * list->count);
    list->items = items;
    list->capacity = cap;
  }
  list->items[list->count++] = entry;
  return true;
}

// The kernel fills `entry_buffer` with many records per call and overwrites it on the next one, so
// each name is copied through `name_allocator` before it goes into the list. Entries arrive in the
// kernel's order, unsorted.
bool os_read_dir(const char* dir, void* entry_buffer, u32 buffer_size, Allocator* name_allocator, DirEntryList* entries) {
  if (!entry_buffer || buffer_size < 512 || !name_allocator || !entries) return false;
  i32 fd = open_native(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, entry_buffer, buffer_size);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const LinuxDirent64* d = (const LinuxDirent64*)((const u8*)entry_buffer + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0) continue;
      u32 len = (u32)strlen(nm);
      char* copy = (char*)name_allocator->alloc(name_allocator->ctx, len + 1, 1, 0);
      if (!copy) {
        LOG_WARN("os", "os: undecodable directory entry in %", dir);
        continue;
      }
      memcpy(copy, nm, len + 1);
      u32 attributes = OS_FILE_ATTRIBUTE_NORMAL;
      u8 type = d->d_type;
      // Some file systems do not report a type, and for a link the target matters; fstatat with
      // flag 0 follows the link, so a link to a folder is listed as a folder. A dangling link
      // keeps only the reparse attribute.
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        if (fstatat(fd, nm, &st, 0) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
        if (d->d_type == DT_LNK) attributes = OS_FILE_ATTRIBUTE_REPARSE_POINT;
      }
      // The mask drops NORMAL, which must not stand beside DIRECTORY, but keeps the mark of a
      // link.
      if (type == DT_DIR) attributes = (attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT) | OS_FILE_ATTRIBUTE_DIRECTORY;
      if (!dir_entries_push(entries, DirEntry{copy, attributes})) break;
    }
  }
  close(fd);
  return true;
}

// Scratch for a listing: the calling lane's temp arena that is not behind the result allocator,
// or a private arena on threads without a context (their fallback arena is too small).
struct ListScratch {
  // Begun and ended only when `owned` is false; a private arena is destroyed as a whole instead.
  TempScope scope;
  Arena* arena;
  bool owned;
};

static void list_scratch_begin(ListScratch* s, Allocator* result) {
  // The result may itself live in one of the thread's scratch arenas. Using that same arena here
  // would roll the result back together with the scratch data, so it is named as the one to avoid.
  Arena* conflict = allocator_get_arena(result);
  if (tctx_get()) {
    s->arena = tctx_scratch_arena(conflict);
    s->owned = false;
    temp_scope_begin(&s->scope, s->arena);
  } else {
    s->arena = ARENA_CREATE(MB(64), KB(128));
    arena_set_name(s->arena, "os: listing scratch");
    s->owned = true;
  }
}

static void list_scratch_end(ListScratch* s) {
  if (s->owned) arena_destroy(s->arena);
  else temp_scope_end(&s->scope);
}

// Collects all entries in scratch memory, then copies only the matching ones as "<dir>/<name>"
// into the caller's allocator, so nothing returned points into scratch. A folder that cannot be
// read and one without matches both give an empty list. If memory runs out, the paths gathered so
// far are returned.
PathList os_list_dir(const char* dir, const char* suffix, bool want_folders, Allocator* allocator) {
  PathList out = {nullptr, 0};
  if (!dir || !allocator) return out;
  ListScratch scratch = {};
  list_scratch_begin(&scratch, allocator);
  Allocator names;
  arena_allocator(&names, scratch.arena);
  void* buffer = arena_alloc(scratch.arena, OS_LIST_ENTRY_BUFFER, 16, 0);
  DirEntryList entries = {};
  entries.items = (DirEntry*)arena_alloc(scratch.arena, sizeof(DirEntry) * OS_LIST_FIRST_ENTRIES, 8, 0);
  entries.capacity = OS_LIST_FIRST_ENTRIES;
  entries.allocator = &names;
  if (os_read_dir(dir, buffer, OS_LIST_ENTRY_BUFFER, &names, &entries)) {
    u32 cap = 0;
    for (u32 i = 0; i < entries.count; i++) {
      const DirEntry& e = entries.items[i];
      bool folder = (e.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (folder != want_folders) continue;
      if (suffix && suffix[0] && !cstr_ends_with(e.name, suffix)) continue;
      if (out.count == cap) {
        // For 600 matches the array grows from 256 to 512 to 1024. Earlier arrays stay with the
        // caller's allocator and are not freed here.
        u32 ncap = cap ? cap * 2 : OS_LIST_FIRST_PATHS;
        char** items = (char**)allocator->alloc(allocator->ctx, sizeof(char*) * ncap, 8, 0);
        if (!items) break;
        if (out.count) memcpy(items, out.items, sizeof(char*) * out.count);
        out.items = items;
        cap = ncap;
      }
      String s = string_formatf(allocator, "%/%", dir, (const char*)e.name);
      if (!s.value) break;
      out.items[out.count++] = (char*)s.value;
    }
  }
  // The names in `entries` die here, so it must come after the last path has been formatted.
  list_scratch_end(&scratch);
  if (out.count == 0) out.items = nullptr;
  return out;
}

PathList os_list_dirs(const char* dir, Allocator* allocator) { return os_list_dir(dir, nullptr, true, allocator); }
PathList os_list_files(const char* dir, const char* suffix, Allocator* allocator) {
  return os_list_dir(dir, suffix, false, allocator);
}
