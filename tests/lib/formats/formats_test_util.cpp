/*
 * Supplies the tests with a static thread context, a log sink that stores messages, an
 * arena-backed allocator and a file reader.
 */
#include "formats_test_util.h"

#include <stdio.h>
#include <string.h>

static ThreadContext g_lane;
static bool g_lane_ready;

void formats_test_lane(void) {
  if (!g_lane_ready) {
    tctx_create(&g_lane, 0, 1, nullptr, nullptr, MB(64), KB(64));
    g_lane_ready = true;
  }
  // Runs on each call, while the creation above happens once.
  tctx_set_current(&g_lane);
}

static void capture_sink(const LogSinkRecord* r, void* user) {
  LogCapture* c = (LogCapture*)user;
  c->lines.emplace_back(r->message, r->message_len);
  c->levels.push_back(r->level);
}

LogCapture::LogCapture() { os_log_set_sink(capture_sink, this); }
// Removes the sink rather than restoring an earlier one, so the lifetimes of two captures must not
// overlap.
LogCapture::~LogCapture() { os_log_set_sink(nullptr, nullptr); }

bool LogCapture::contains(const char* text) const {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::count_level(int level) const {
  size_t n = 0;
  for (int l : levels) n += l == level;
  return n;
}

TestArena::TestArena(u64 reserve) {
  arena = arena_create(reserve, KB(64));
  arena_allocator(&alloc, arena);
}
TestArena::~TestArena() { arena_destroy(arena); }

bool read_file_bytes(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  // Reached only after a successful open; when the open fails, the caller's string keeps its
  // contents.
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}
