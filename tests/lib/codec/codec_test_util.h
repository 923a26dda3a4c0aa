// Helpers shared by the codec tests: a lane context for the calling thread, reference scripts
// run under Debian's python3, and small byte utilities.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

// Gives the calling thread a lane context (lane 0 of 1) with 64 MiB temp arenas, once.
static inline void codec_test_enter_lane() {
  static thread_local ThreadContext ctx;
  static thread_local bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
}

static inline std::string codec_test_source_dir() {
  const char* s = getenv("QX_SOURCE_DIR");
  return s ? s : QX_SOURCE_DIR;
}

// Runs tests/lib/codec/<script> under /usr/bin/python3 with the arguments (and optional stdin
// text, passed through a temporary file); returns its standard output. Fails the test on a
// non-zero exit.
static inline std::string codec_test_python(const std::string& script, const std::string& args,
                                            const std::string& input = std::string()) {
  std::string dir = codec_test_source_dir() + "/tests/lib/codec/";
  std::string cmd = "/usr/bin/python3 '" + dir + script + "' " + args;
  char in_path[] = "/tmp/qx_codec_inXXXXXX";
  if (!input.empty()) {
    int fd = mkstemp(in_path);
    if (fd >= 0) {
      (void)!write(fd, input.data(), input.size());
      close(fd);
    }
    cmd += std::string(" < '") + in_path + "'";
  }
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int status = pclose(f);
    if (status != 0) out = "PYTHON FAILED: " + cmd;
  }
  if (!input.empty()) unlink(in_path);
  return out;
}

static inline std::vector<std::string> codec_test_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

static inline std::string codec_test_hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    u8 b = ((const u8*)data)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

static inline std::vector<u8> codec_test_unhex(const std::string& s) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((u8)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// An Allocator over a private 256 MiB arena, reset for each use.
struct CodecTestArena {
  Arena* arena;
  Allocator allocator;
  CodecTestArena() {
    arena = ARENA_CREATE(MB(256), 0);
    arena_allocator(&allocator, arena);
  }
  ~CodecTestArena() { arena_destroy(arena); }
  const Allocator* get() {
    arena_reset(arena);
    return &allocator;
  }
};
