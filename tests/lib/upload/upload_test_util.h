// Helpers of the uploader tests: the scripted HTTPS upload API (upload_server.py under Debian's
// python3), a fake clock, temporary upload roots, and frame loops with a bound on the steps.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/upload/upload.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"

struct UploadServer {
  FILE* pipe = nullptr;
  int good = 0, otherca = 0, expired = 0, wrongname = 0, plain = 0;
  std::string folder;
  int generation = 0;
};

UploadServer& upload_server();
// Replaces the answer script: {"<prefix>": "200, 409, \"drop\""} pairs.
void upload_script(const std::vector<std::pair<std::string, std::string>>& paths);

struct UploadRequest {
  std::string method, path, authorization, digest, content_type, symbol_kind, body_sha512, body;
  int port = 0;
};
// Requests the server has logged, in order.
std::vector<UploadRequest> upload_requests();
void upload_requests_clear();

std::string upload_base(int port = 0);  // "https://127.0.0.1:<good>"
extern const char* const kTestKey;      // 64 hex digits

// A clock the tests move by hand.
struct FakeClock {
  u64 wall_ms = 1700000000000ull;
  u64 mono_ns = 1000000000ull;
  UploadClock clock;
  FakeClock();
  ~FakeClock();
  void advance_ms(u64 ms) {
    wall_ms += ms;
    mono_ns += ms * 1000000ull;
  }
};

// A fresh folder under /tmp, removed with its contents at the end.
struct TempRoot {
  std::string path;
  TempRoot();
  ~TempRoot();
  std::string sub(const std::string& rel) const { return path + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes, u64 mtime_ms = 0) const;
  std::vector<std::string> list(const std::string& rel) const;  // sorted base names
};

std::string read_all(const std::string& path, bool* exists = nullptr);

// Calls step() until it returns false or `max_steps` frames pass (0.2 ms apart in real time).
bool run_frames(const std::function<bool()>& step, u32 max_steps = 20000);

// Closes the keep-alive connections a test leaves parked (so the leak check sees none).
struct PoolGuard {
  ~PoolGuard();
};
