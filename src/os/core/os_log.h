// The one log sink of the program and the assertion relay.
#pragma once

#include "lib/base/base_format.h"

enum LogLevel : i32 {
  LOG_LEVEL_VERBOSE = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_ERROR = 3,
};

// Sizes of the sink's static buffers.
#define LOG_RING_SIZE 65536          // recent output kept for crash records
#define LOG_MESSAGE_BUFFER_SIZE 32768
#define LOG_LINE_BUFFER_SIZE 32896
#define OS_LOG_FILE_PATH_CAP 1024    // os_log_file_path: at most 1023 bytes and a NUL

// What the callback sink receives for every line.
struct LogSinkRecord {
  i32 level;
  const char* channel;   // "main" when the caller gave none
  const char* file;      // the shortened path; "" when the caller gave none
  u32 line;
  const char* message;   // the formatted message alone
  u32 message_len;
};

// The callback sink. It runs with the log lock held and must not log.
typedef void (*LogSinkFn)(const LogSinkRecord* record, void* user);

// The ring of recent output and the session log path, read without locks by the crash capture.
// log_ring_total counts every byte ever appended (wrapping at 2^32, changed by atomic add);
// log_ring_wrapped is set once 65,536 bytes were reached and never cleared.
extern char log_ring[LOG_RING_SIZE];
extern u32 log_ring_total;
extern u32 log_ring_wrapped;
extern char os_log_file_path[OS_LOG_FILE_PATH_CAP];

// Writes one line: "[T<lane>: <LEVEL> <s>.<tenth>s] <file>:<line>: <message>" to the console,
// the recent-output ring, the session log file and the callback sink.
void log_write(i32 level, const char* channel, const char* pattern, const FmtArgs* args, const char* file, u32 line);

// Logs at ERROR with a null channel; the caller traps right after (see QX_ASSERT).
void assert_fail(u8 level, const char* pattern, const FmtArgs* args, const char* file, u32 line);

// Copies the recent output (oldest first) into out, at most cap bytes of its end; returns the bytes.
// Takes no lock: a line being appended at that moment may appear partly.
u32 log_ring_read(char* out, u32 cap);

// A line's time stamp in tenths of a second: elapsed ms as a float * 0.01 + 0.5, truncated.
u32 log_tenths_from_ms(u64 elapsed_ms);

// Sends INFO and VERBOSE lines to standard error instead of standard output (0 by default).
void os_log_set_info_to_stderr(i32 on);

// Writes text to a console or redirected descriptor; a negative descriptor writes nothing.
void os_console_write(i32 fd, const char* text, u64 n);

// Installs (or with a null fn removes) the callback sink. Returns once no call of the previous
// sink is in progress, so its user data may be released afterwards.
void os_log_set_sink(LogSinkFn fn, void* user);

// The session log folder: <XDG state folder>/pellimore/logs ($XDG_STATE_HOME, else
// $HOME/.local/state). False when neither variable gives an absolute folder or cap is too small.
bool os_log_session_folder(char* out, u32 cap);

// Creates `folder` when missing and opens "<folder>/session_<yyyy-MM-dd_HH-mm-ss>.log" for this
// run (an existing file of that name is replaced); from then on every line also goes there and
// os_log_file_path holds its full path. False (and no session file) when it cannot be created.
bool os_log_open_session_file(const char* folder, const DateTime* start_local);

// What os_init calls: the session folder above, else the relative folder "logs".
bool os_log_open_session(const DateTime* start_local);

template <typename... A>
static inline void log_fmt(i32 level, const char* channel, const char* file, u32 line, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  log_write(level, channel, pattern, &args, file, line);
}

template <typename... A>
static inline void assert_fmt(const char* file, u32 line, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  assert_fail(3, pattern, &args, file, line);
}

// LOG_INFO("os", "opened % (% bytes)", path, size): every bare % takes the next argument.
#define LOG_VERBOSE(channel, ...) log_fmt(LOG_LEVEL_VERBOSE, channel, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(channel, ...) log_fmt(LOG_LEVEL_INFO, channel, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(channel, ...) log_fmt(LOG_LEVEL_WARN, channel, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(channel, ...) log_fmt(LOG_LEVEL_ERROR, channel, __FILE__, __LINE__, __VA_ARGS__)

// A broken rule of use: logs "assert triggered: <expression>" and stops at a breakpoint trap.
#define QX_ASSERT(cond)                                                  \
  do {                                                                   \
    if (QX_UNLIKELY(!(cond))) {                                          \
      assert_fmt(__FILE__, __LINE__, "assert triggered: " #cond);        \
      QX_BREAKPOINT();                                                   \
    }                                                                    \
  } while (0)

// The same with a message: QX_ASSERTF(n < cap, "slot % is past %", n, cap).
#define QX_ASSERTF(cond, pattern, ...)                                               \
  do {                                                                               \
    if (QX_UNLIKELY(!(cond))) {                                                      \
      assert_fmt(__FILE__, __LINE__, "assert triggered: " pattern, ##__VA_ARGS__);  \
      QX_BREAKPOINT();                                                               \
    }                                                                                \
  } while (0)

// An unconditional stop with a message.
#define QX_FATAL(pattern, ...)                                                     \
  do {                                                                             \
    assert_fmt(__FILE__, __LINE__, "assert triggered: " pattern, ##__VA_ARGS__);  \
    QX_BREAKPOINT();                                                               \
  } while (0)
