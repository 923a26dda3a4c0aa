// Helpers shared by the OS system tests: a temporary folder, log capture, small file helpers.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "os/core/os_log.h"

namespace qxtest {

// A fresh folder under /tmp, removed with its contents at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/qx_ossys_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // Removing an entry needs write permission on its folder, so the mode is opened up before rm
    // runs. The empty if only consumes the result: a failed cleanup does not fail a test.
    std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (system(cmd.c_str())) {
    }
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Captures every log message (channel, level, text) while alive.
struct LogCapture {
  struct Line {
    int level;
    std::string channel, message;
  };
  std::mutex lock;
  std::vector<Line> lines;
  // Static because the log takes a plain function pointer; user carries the capture back in. The
  // text is copied by its stated length, under the lock that the queries below also take.
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* self = (LogCapture*)user;
    std::lock_guard<std::mutex> g(self->lock);
    self->lines.push_back({r->level, r->channel ? r->channel : "", std::string(r->message, r->message_len)});
  }
  LogCapture() { os_log_set_sink(sink, this); }
  // Sets a null sink instead of putting an earlier one back, so captures should not be nested.
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& l : lines) if (l.message == text) return true;
    return false;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& l : lines) if (l.message.find(part) != std::string::npos) return true;
    return false;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return lines.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    lines.clear();
  }
};

// A file that cannot be opened reads as empty text, the same as an empty file.
inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// lstat does not follow links, so a dangling symlink counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names in a folder that end with ".qxtmp".
inline std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // A file called just ".qxtmp" has 6 characters and is not counted.
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".qxtmp") == 0) out.push_back(n);
  }
  closedir(d);
  return out;
}

}  // namespace qxtest
