// Shared helpers of the piece art tests: canvases in vectors, raw files and the python reference.
#pragma once

#include "tabletop/meshes/tt_meshes.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

// Backs the art tests with in-memory pixels, scratch files and a Python child process. A canvas
// owns its bytes while its TtCanvas borrows the vector's storage, so the vector must not be
// resized afterwards. A test can write an input to a temp path, run the reference on it and read
// the output file back to compare.
struct TestCanvas {
  std::vector<u8> bytes;
  TtCanvas c;
  TestCanvas(i32 w, i32 h, u8 fill = 0, u8 alpha = 255) : bytes((size_t)w * h * 4, fill) {
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = alpha;
    c = TtCanvas{bytes.data(), w, h};
  }
  u8* px(i32 x, i32 y) { return &bytes[((size_t)y * c.width + x) * 4]; }
  u8 r(i32 x, i32 y) { return px(x, y)[0]; }
};

static inline std::string tt_temp_path(const char* stem) {
  char path[256];
  snprintf(path, sizeof(path), "/tmp/%s_%d_%p", stem, (int)getpid(), (void*)&path);
  return path;
}

static inline void tt_write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  // A fatal assertion returns from this helper alone, so the calling test runs on unless it checks
  // for the failure itself.
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(data, 1, size, f), size);
  fclose(f);
}

static inline std::vector<u8> tt_read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Runs tests/tabletop/meshes/art_reference.py MODE INPUT [OUTPUT] and returns its standard output.
static inline std::string tt_run_reference(const char* mode, const std::string& input, const std::string& output = "") {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/meshes/art_reference.py " + mode +
                    " " + input + (output.empty() ? "" : " " + output);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The pipe is drained before pclose waits for the child; a failed popen counts as -1 and so
  // fails the check too.
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  return out;
}

static constexpr TtColor kTestWhite = {1, 1, 1, 1};
