// Shared helpers of the voice tests: an allocator over a test arena, deterministic noise and the
// numpy/scipy reference runner.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "os/core/os_log.h"

struct VoiceTestArena {
  Arena* arena;
  Allocator allocator;
  VoiceTestArena() {
    arena = ARENA_CREATE(256ull << 20, 1ull << 20);
    arena_allocator(&allocator, arena);
  }
  ~VoiceTestArena() { arena_destroy(arena); }
};

inline u32 voice_log_count(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  u32 count = 0;
  for (const char* p = buf.data(); (p = strstr(p, text)) != nullptr; p += strlen(text)) ++count;
  return count;
}

// Uniform noise in -1..1 from a 32-bit state.
struct VoiceNoise {
  u32 state;
  f32 next() {
    state = state * 1664525u + 1013904223u;
    return (f32)((state >> 8) * (1.0 / 8388608.0) - 1.0);
  }
};

// Named float arrays written for voice_reference.py, and the figures it prints.
struct VoiceReference {
  std::vector<u8> bytes;
  void add(const char* name, const f32* v, u32 count) {
    u32 n = (u32)strlen(name);
    bytes.insert(bytes.end(), (u8*)&n, (u8*)&n + 4);
    bytes.insert(bytes.end(), (const u8*)name, (const u8*)name + n);
    bytes.insert(bytes.end(), (u8*)&count, (u8*)&count + 4);
    bytes.insert(bytes.end(), (const u8*)v, (const u8*)(v + count));
  }
  std::map<std::string, double> run() {
    std::map<std::string, double> out;
    char path[] = "/tmp/qx_voice_ref_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return out;
    FILE* f = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    const char* root = getenv("QX_SOURCE_DIR");
    std::string cmd = std::string("/usr/bin/python3 ") + (root ? root : QX_SOURCE_DIR) +
                      "/tests/tabletop/voice/voice_reference.py " + path;
    FILE* p = popen(cmd.c_str(), "r");
    char name[64];
    double value;
    while (p && fscanf(p, "%63s %lf", name, &value) == 2) out[name] = value;
    if (p) pclose(p);
    unlink(path);
    return out;
  }
};

// Words from espeak-ng at 48000 samples per second (sox converts), whole 20 ms frames; empty when
// either tool fails.
inline std::vector<f32> voice_espeak(const char* text) {
  std::vector<f32> out;
  char dir[] = "/tmp/qx_voice_speech_XXXXXX";
  if (!mkdtemp(dir)) return out;
  std::string d = dir;
  std::string cmd = "espeak-ng -w " + d + "/s.wav \"" + text + "\" && sox " + d +
                    "/s.wav -r 48000 -c 1 -b 32 -e floating-point -t raw " + d + "/s.f32";
  if (system(cmd.c_str()) == 0) {
    FILE* f = fopen((d + "/s.f32").c_str(), "rb");
    f32 buf[4096];
    size_t n;
    while (f && (n = fread(buf, sizeof(f32), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
    if (f) fclose(f);
  }
  std::string rm = "rm -rf " + d;
  if (system(rm.c_str()) != 0) out.clear();
  out.resize(out.size() / 960 * 960);
  return out;
}

// The voice relay of the tests (voice_relay.py on python3-websockets), started in a process of its
// own; `command` sends it a control line ("close", "open").
struct VoiceRelay {
  pid_t pid = -1;
  FILE* to = nullptr;
  int port = 0;
  bool start() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = std::string(QX_SOURCE_DIR) + "/tests/tabletop/voice/voice_relay.py";
      execl("/usr/bin/python3", "python3", script.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    FILE* from = fdopen(out[0], "r");
    bool ok = from && fscanf(from, "listening %d", &port) == 1;
    return ok && port > 0;
  }
  void command(const char* line) {
    fprintf(to, "%s\n", line);
    fflush(to);
  }
  ~VoiceRelay() {
    if (to) fclose(to);  // the relay ends at the end of its input
    if (pid > 0) {
      int status;
      for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
};
