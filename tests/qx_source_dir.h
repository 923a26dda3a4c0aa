#pragma once
// Where the source tree is, found at run time. Test programs are compiled with this header forced in
// (see qx_test in cmake/qx.cmake) instead of having the tree's path compiled into them: an object that
// names the folder it was cloned into never hits the compiler cache from another clone.
//
// CTest gives every test QX_SOURCE_DIR (and runs it in the tree); a program started by hand without it
// finds the tree through the CMakeCache.txt of the build folder it lives in.
//
// QX_SOURCE_DIR is a call, not a string literal: write `qx_src("@QX_SOURCE_DIR@/tests/data/x.png")` or
// `std::string(QX_SOURCE_DIR) + "/tests/data/x.png"`. A build output or another folder a test needs is
// named in CMake with qx_run_time_path (cmake/qx.cmake), never with a path definition.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

// The build folder this program lives in: the nearest folder above it holding CMakeCache.txt.
inline const char* qx_binary_dir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return;
    std::string at(exe, (size_t)n);
    for (size_t cut = at.rfind('/'); cut != std::string::npos && cut > 0; cut = at.rfind('/')) {
      at.resize(cut);
      if (access((at + "/CMakeCache.txt").c_str(), R_OK) == 0) {
        dir = at;
        return;
      }
    }
  });
  return dir.c_str();
}

inline const char* qx_source_dir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    const char* env = getenv("QX_SOURCE_DIR");
    if (env && *env) {
      dir = env;
      return;
    }
    std::ifstream cache(std::string(qx_binary_dir()) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.compare(0, key.size(), key) == 0) {
        dir = line.substr(key.size());
        return;
      }
    }
  });
  return dir.c_str();
}

// `text` with every "@QX_SOURCE_DIR@" replaced by the source folder and every "@QX_BINARY_DIR@" by
// the build folder; the result lives until exit.
inline const char* qx_src(const char* text) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<std::string>> kept;
  std::string out = text;
  const char* markers[2][2] = {{"@QX_SOURCE_DIR@", qx_source_dir()}, {"@QX_BINARY_DIR@", qx_binary_dir()}};
  for (const auto& m : markers) {
    const size_t len = strlen(m[0]);
    for (size_t at = out.find(m[0]); at != std::string::npos; at = out.find(m[0], at)) {
      out.replace(at, len, m[1]);
      at += strlen(m[1]);
    }
  }
  std::lock_guard<std::mutex> hold(lock);
  kept.push_back(std::make_unique<std::string>(std::move(out)));
  return kept.back()->c_str();
}

// A program's own leak-checker defaults (`__lsan_default_options`) name their suppressions file relative
// to the tree, where CTest runs every test: the sanitizer asks for them before it can run any
// instrumented code, so they must stay a plain literal.

#define QX_SOURCE_DIR qx_source_dir()
