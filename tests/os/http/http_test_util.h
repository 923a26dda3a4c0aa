// Helpers of the HTTP and WebSocket client tests: scripted servers run under Debian's python3,
// polling with deadlines, and an arena allocator.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

static inline std::string http_test_source_dir() {
  const char* s = getenv("QX_SOURCE_DIR");
  return s ? s : QX_SOURCE_DIR;
}

// Starts tests/os/http/<script> and returns the first line it prints (its ports). The server
// ends when this process ends (it watches its parent).
static inline std::string http_test_start_server(const std::string& script, FILE** out_pipe) {
  std::string cmd = "exec /usr/bin/python3 '" + http_test_source_dir() + "/tests/os/http/" + script + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char line[1024] = {0};
  if (!fgets(line, sizeof(line), f)) return "";
  *out_pipe = f;
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Calls poll() until it returns something other than `running` or the deadline passes.
template <typename F>
static inline u32 http_test_wait(F poll, u32 running, u64 deadline_ms = 10000) {
  u64 start = os_time_ns();
  for (;;) {
    u32 st = poll();
    if (st != running) return st;
    if (os_time_ns() - start > deadline_ms * 1000000ull) return st;
    usleep(500);
  }
}

struct HttpTestArena {
  Arena* arena = ARENA_CREATE(GB(1), 0);
  Allocator allocator;
  HttpTestArena() { arena_allocator(&allocator, arena); }
  ~HttpTestArena() { arena_destroy(arena); }
};

// The bytes the scripted server sends for a body of n bytes.
static inline std::string http_test_body(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 31 + 7) & 0xFF);
  return s;
}

static inline std::string http_test_read_file(const std::string& path, bool* exists = nullptr) {
  FILE* f = fopen(path.c_str(), "rb");
  if (exists) *exists = f != nullptr;
  if (!f) return "";
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}
