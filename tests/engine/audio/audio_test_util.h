// Shared helpers of the sound engine tests: temporary folders, files, shell commands and an
// allocator over a test arena.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// Gives the sound tests their disk, shell, log and memory access. A test makes a folder, fills it
// by hand or through a shell command, and reads the results back as bytes. Failures come back as
// an empty vector, false or a nonzero status, so the caller has to check them.
inline std::string audio_temp_dir() {
  char tmpl[] = "/tmp/qx_engine_audio_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

inline std::vector<u8> audio_read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

inline bool audio_write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // Buffered bytes may reach the disk only at fclose, so its result counts too; it stands first so
  // that the file is closed even after a short write.
  return fclose(f) == 0 && ok;
}

inline int audio_run(const std::string& cmd) { return system(cmd.c_str()); }

inline std::string audio_data_path(const char* name) { return std::string(QX_SOURCE_DIR) + "/tests/data/audio/" + name; }

inline bool audio_log_has(const char* text) {
  // The extra byte keeps room for the terminator when the read fills the whole ring.
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  return strstr(buf.data(), text) != nullptr;
}

inline u32 audio_log_count(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  u32 count = 0;
  for (const char* p = buf.data(); (p = strstr(p, text)) != nullptr; p += strlen(text)) ++count;
  return count;
}

// An arena and its allocator record for one test.
struct AudioTestArena {
  Arena* arena;
  Allocator allocator;
  AudioTestArena() {
    arena = arena_create(256ull << 20, 1 << 20);
    arena_allocator(&allocator, arena);
  }
  ~AudioTestArena() { arena_destroy(arena); }
};
