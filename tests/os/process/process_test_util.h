// Helpers shared by the OS-layer tests of processes, reads and desktop services: a log capture
// and small file utilities.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/core/os_log.h"

// Collects the messages of the log sink while alive.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<int> levels;
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* self = (LogCapture*)user;
    std::lock_guard<std::mutex> g(self->lock);
    self->lines.emplace_back(r->message, r->message_len);
    self->levels.push_back(r->level);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return lines.size();
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& l : lines)
      if (l == text) return true;
    return false;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};
