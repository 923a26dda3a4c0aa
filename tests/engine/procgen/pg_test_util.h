// Helpers of the procedural geometry tests: a lane context with temp arenas and a mesh arena, a
// log capture, mesh files for the python checks and the checker itself.
#pragma once

#include "engine/procgen/procgen.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pg_test {

struct LogLine {
  i32 level;
  std::string channel;
  std::string message;
};

struct LogCapture {
  std::vector<LogLine> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->lines.push_back({r->level, r->channel ? r->channel : "", std::string(r->message, r->message_len)});
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  u32 count(i32 level, const std::string& text) const {
    u32 n = 0;
    for (auto& l : lines) n += l.level == level && l.message.find(text) != std::string::npos;
    return n;
  }
};

// A lane context (two temp arenas) for the calling thread and an arena for meshes.
struct Lane {
  ThreadContext ctx;
  Arena* arena;
  Lane() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(512), KB(64));
    tctx_set_current(&ctx);
    arena = ARENA_CREATE(GB(2), MB(1));
  }
  ~Lane() {
    arena_destroy(arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

class PgTest : public ::testing::Test {
 protected:
  Lane lane;
  PgMesh* new_mesh(u32 vc = 0, u32 ic = 0) {
    PgMesh* m = (PgMesh*)arena_alloc(lane.arena, sizeof(PgMesh), 16, 1);
    pg_mesh_init(m, lane.arena, vc, ic);
    return m;
  }
};

inline std::string temp_path(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qx_pg_" + std::to_string(getpid()) + "_" + name;
}

inline void put_u32(FILE* f, u32 v) { fwrite(&v, 4, 1, f); }

// Writes meshes as: count, then per mesh vertex count, index count, positions, indices.
inline void write_meshes(const std::string& path, const std::vector<const PgMesh*>& meshes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  put_u32(f, (u32)meshes.size());
  for (const PgMesh* m : meshes) {
    put_u32(f, m->positions.count);
    put_u32(f, m->indices.count);
    fwrite(m->positions.data, sizeof(v3), m->positions.count, f);
    fwrite(m->indices.data, 4, m->indices.count, f);
  }
  fclose(f);
}

// Runs the checker with the arguments; its output lines.
inline std::vector<std::string> run_check(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/procgen/pg_check.py " + args;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

struct SolidResult {
  i32 closed;
  double volume, area;
  i32 triangles;
};

inline std::vector<SolidResult> check_solids(const std::vector<const PgMesh*>& meshes) {
  std::string path = temp_path("solids.bin");
  write_meshes(path, meshes);
  std::vector<SolidResult> r;
  for (auto& line : run_check("solids " + path)) {
    SolidResult s = {};
    if (sscanf(line.c_str(), "closed %d volume %lf area %lf triangles %d", &s.closed, &s.volume, &s.area,
               &s.triangles) == 4)
      r.push_back(s);
  }
  unlink(path.c_str());
  EXPECT_EQ(r.size(), meshes.size());
  return r;
}

}  // namespace pg_test
