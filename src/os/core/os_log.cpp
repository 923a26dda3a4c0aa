// The log sink and the assertion relay (Linux).
#include "os/core/os_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/base_string.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"

// ---- Process-wide state (static, nothing allocated) ------------------------------------------

char log_ring[LOG_RING_SIZE];
u32 log_ring_total;
u32 log_ring_wrapped;
char os_log_file_path[OS_LOG_FILE_PATH_CAP];

// The log lock. A statically initialised mutex exists before any code runs, so the sink works
// before os_init and no lazy creation can race.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static char log_message[LOG_MESSAGE_BUFFER_SIZE];
static char log_line[LOG_LINE_BUFFER_SIZE];
static i32 log_info_to_stderr;
static i32 log_file_fd = -1;
static LogSinkFn log_sink_fn;
static void* log_sink_user;
static u32 log_sink_uses;

static const char* const LEVEL_NAMES[4] = {"VERBOSE", "INFO", "WARN", "ERROR"};
static const char* const LEVEL_COLOURS[4] = {"\x1b[90m", nullptr, "\x1b[33m", "\x1b[31m"};
static const char COLOUR_RESET[] = "\x1b[0m";

// ---- Console ------------------------------------------------------------------------------

// Terminals on Linux take UTF-8 as it is, so console and redirected descriptors are written alike.
void os_console_write(i32 fd, const char* text, u64 n) {
  if (fd < 0 || !text) return;
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the sink never reports its own failures
    }
    text += w;
    n -= (u64)w;
  }
}

void os_log_set_info_to_stderr(i32 on) { __atomic_store_n(&log_info_to_stderr, on, __ATOMIC_RELAXED); }

// ---- Helpers ------------------------------------------------------------------------------

u32 log_tenths_from_ms(u64 elapsed_ms) {
  f32 t = (f32)elapsed_ms * 0.01f + 0.5f;
  return t >= 4294967040.0f ? 0xFFFFFFFFu : (u32)t;  // clamp: a u32 of tenths is 13 years
}

// The part after the last backslash, else after the last slash, else the whole path.
static const char* shorten_path(const char* file) {
  if (!file) return "";
  const char* b = strrchr(file, '\\');
  if (b) return b + 1;
  const char* s = strrchr(file, '/');
  return s ? s + 1 : file;
}

// Appends formatted text to a fixed builder (truncating at its end) without any allocation.
static void line_append(StringBuilder* sb, const char* pattern, const FmtArgs* args) {
  if (sb->length + 1 >= sb->capacity) return;
  sb->length += format_text(sb->data + sb->length, sb->capacity - sb->length, pattern, args);
}

// ---- The ring -----------------------------------------------------------------------------

static void ring_append(const char* line, u32 len) {
  u32 old = __atomic_fetch_add(&log_ring_total, len, __ATOMIC_SEQ_CST);
  u64 end = (u64)old + len;
  if (end >= LOG_RING_SIZE) __atomic_store_n(&log_ring_wrapped, 1u, __ATOMIC_RELEASE);
  u16 pos = (u16)old;
  for (u32 i = 0; i < len; i++, pos++) log_ring[pos] = line[i];
}

u32 log_ring_read(char* out, u32 cap) {
  u32 t = __atomic_load_n(&log_ring_total, __ATOMIC_ACQUIRE);
  u32 n = __atomic_load_n(&log_ring_wrapped, __ATOMIC_ACQUIRE) ? LOG_RING_SIZE : (t < LOG_RING_SIZE ? t : LOG_RING_SIZE);
  if (n > cap) n = cap;
  u32 start = (t - n) % LOG_RING_SIZE;
  u32 first = LOG_RING_SIZE - start < n ? LOG_RING_SIZE - start : n;
  memcpy(out, log_ring + start, first);
  memcpy(out + first, log_ring, n - first);
  return n;
}

// ---- log_write ----------------------------------------------------------------------------

void log_write(i32 level, const char* channel, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
  // 1. Level name, stream and colour.
  bool known = level >= 0 && level <= 3;
  const char* level_name = known ? LEVEL_NAMES[level] : "UNKNOWN";
  bool to_stdout = (level == 0 || level == 1) && !__atomic_load_n(&log_info_to_stderr, __ATOMIC_RELAXED);
  i32 fd = to_stdout ? 1 : 2;
  const char* colour = known ? LEVEL_COLOURS[level] : nullptr;
  bool escapes = isatty(fd) == 1;
  // 2. The file path as shown.
  const char* short_file = shorten_path(file);
  // 4. Time and lane, outside the lock. Lines before the OS layer's start stamp show 0.0s.
  u64 start = os_perf_start();
  u32 tenths = 0;
  if (start) {
    u64 now = os_perf_counter();
    f64 ms = now > start ? (f64)(now - start) * os_perf_ns_per_tick() / 1e6 : 0.0;
    tenths = log_tenths_from_ms((u64)ms);
  }
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->lane : 0;

  pthread_mutex_lock(&log_lock);
  // 6. The message.
  u64 message_len = format_text(log_message, sizeof(log_message), pattern ? pattern : "", args);
  // 7. The line; one byte stays free so that the newline always ends it.
  StringBuilder sb;
  sb_init(&sb, log_line, sizeof(log_line) - 1);
  {
    FmtArgList<u32, const char*> a(lane, level_name);
    FmtArgs fa = a.args();
    line_append(&sb, "[T%: % ", &fa);
  }
  u64 prefix_len = sb.length;
  {
    FmtArgList<u32, char, u32> a(tenths / 10, '.', tenths % 10);
    FmtArgs fa = a.args();
    line_append(&sb, "%%%", &fa);
  }
  u64 stamp_len = sb.length - prefix_len;
  {
    FmtArgList<const char*, u32, String> a(short_file, line, String{log_message, (u32)message_len});
    FmtArgs fa = a.args();
    line_append(&sb, "s] %:%: %", &fa);
  }
  log_line[sb.length++] = '\n';
  log_line[sb.length] = 0;
  u32 line_len = (u32)sb.length;

  // 8. Console: the time stamp right-aligned in eight columns.
  static const char BLANKS[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  u64 pad = stamp_len < 8 ? 8 - stamp_len : 0;
  if (escapes && colour) {
    os_console_write(fd, colour, strlen(colour));
    os_console_write(fd, log_line, prefix_len);
    os_console_write(fd, BLANKS, pad);
    os_console_write(fd, log_line + prefix_len, line_len - prefix_len - 1);
    os_console_write(fd, COLOUR_RESET, sizeof(COLOUR_RESET) - 1);
    os_console_write(fd, "\n", 1);
  } else {
    os_console_write(fd, log_line, prefix_len);
    os_console_write(fd, BLANKS, pad);
    os_console_write(fd, log_line + prefix_len, line_len - prefix_len);
  }
  // 9. Ring.
  ring_append(log_line, line_len);
  // 10. Session file: one write per line (a write reaches the page cache, so it survives a crash
  // of the process without a flush).
  if (log_file_fd >= 0) os_console_write(log_file_fd, log_line, line_len);
  // 11. Callback sink.
  if (__atomic_load_n(&log_sink_fn, __ATOMIC_ACQUIRE)) {
    __atomic_fetch_add(&log_sink_uses, 1u, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    LogSinkFn fn = __atomic_load_n(&log_sink_fn, __ATOMIC_ACQUIRE);
    if (fn) {
      LogSinkRecord r;
      r.level = level;
      r.channel = (channel && channel[0]) ? channel : "main";
      r.file = short_file;
      r.line = line;
      r.message = log_message;
      r.message_len = (u32)message_len;
      fn(&r, __atomic_load_n(&log_sink_user, __ATOMIC_ACQUIRE));
    }
    __atomic_fetch_sub(&log_sink_uses, 1u, __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&log_lock);
}

void assert_fail(u8 level, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
  QX_UNUSED(level);
  log_write(LOG_LEVEL_ERROR, nullptr, pattern, args, file, line);
}

void os_log_set_sink(LogSinkFn fn, void* user) {
  // Sinks run under the log lock, so holding it means no call is in progress; the use counter
  // also covers a caller that raced past the first load.
  pthread_mutex_lock(&log_lock);
  __atomic_store_n(&log_sink_fn, (LogSinkFn) nullptr, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&log_sink_uses, __ATOMIC_SEQ_CST) != 0) sched_yield();
  __atomic_store_n(&log_sink_user, user, __ATOMIC_RELEASE);
  __atomic_store_n(&log_sink_fn, fn, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&log_lock);
}

// ---- Session log file ---------------------------------------------------------------------

// Creates every missing folder of `path` (mode 0700, as for the user's state folders).
static bool make_dirs(const char* path) {
  char buf[PATH_MAX];
  u32 len = cstr_len(path);
  if (len == 0 || len >= sizeof(buf)) return false;
  memcpy(buf, path, len + 1);
  for (u32 i = 1; i <= len; i++) {
    if (buf[i] == '/' || buf[i] == 0) {
      char c = buf[i];
      buf[i] = 0;
      if (mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
      buf[i] = c;
    }
  }
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool os_log_session_folder(char* out, u32 cap) {
  const char* state = getenv("XDG_STATE_HOME");
  u64 n;
  if (state && state[0] == '/') {
    n = format_textf(out, cap, "%/pellimore/logs", state);
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return false;
    n = format_textf(out, cap, "%/.local/state/pellimore/logs", home);
  }
  return n + 1 < cap;
}

bool os_log_open_session_file(const char* folder, const DateTime* start_local) {
  if (!folder || !folder[0] || !start_local || !make_dirs(folder)) return false;
  char path[PATH_MAX];
  u32 cut = 0;
  {
    FmtArgList<const char*, FmtArg> a(folder, fmt_datetime(*start_local, "yyyy-MM-dd_HH-mm-ss"));
    FmtArgs fa = a.args();
    format_text_ex(path, sizeof(path), "%/session_%.log", &fa, &cut);
  }
  if (cut) return false;
  i32 fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char full[PATH_MAX];
  pthread_mutex_lock(&log_lock);
  i32 old = log_file_fd;
  log_file_fd = fd;
  if (realpath(path, full) && strlen(full) < OS_LOG_FILE_PATH_CAP) {
    cstr_copy(os_log_file_path, full, OS_LOG_FILE_PATH_CAP);
  } else {
    os_log_file_path[0] = 0;
  }
  pthread_mutex_unlock(&log_lock);
  if (old >= 0) close(old);
  return true;
}

bool os_log_open_session(const DateTime* start_local) {
  char folder[PATH_MAX];
  if (os_log_session_folder(folder, sizeof(folder)) && os_log_open_session_file(folder, start_local)) return true;
  return os_log_open_session_file("logs", start_local);
}
