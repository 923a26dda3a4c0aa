// Shared helpers of the formats tests: a lane context with temp arenas, a log capture, and a
// scratch allocator.
#pragma once

#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/formats/formats.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Makes the calling thread lane 0 of 1 with 64 MiB temp arenas (once per process).
void formats_test_lane(void);

// Captures log lines while alive.
struct LogCapture {
  LogCapture();
  ~LogCapture();
  bool contains(const char* text) const;
  size_t count_level(int level) const;
  std::vector<std::string> lines;
  std::vector<int> levels;
};

// An arena allocator that owns its arena for one test.
struct TestArena {
  explicit TestArena(u64 reserve = MB(256));
  ~TestArena();
  Arena* arena;
  Allocator alloc;
};

// Reads a whole file; false when it cannot be opened.
bool read_file_bytes(const char* path, std::string* out);
