// The one log sink of the program and the assertion relay.
#pragma once

#include "lib/base/base_format.h"

enum LogLevel : i32 {
  LOG_LEVEL_VERBOSE = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_ERROR = 3,
};

// Writes one line: "[T<lane>: <LEVEL> <s>.<tenth>s] <file>:<line>: <message>" to the console,
// the recent-output ring, the session log file and the callback sink.
void log_write(i32 level, const char* channel, const char* pattern, const FmtArgs* args, const char* file, u32 line);

// Logs at ERROR with a null channel; the caller traps right after (see QX_ASSERT).
void assert_fail(u8 level, const char* pattern, const FmtArgs* args, const char* file, u32 line);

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
