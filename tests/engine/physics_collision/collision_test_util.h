// Helpers of the collision tests: a lane context for scratch memory, a heap allocator that counts
// its live blocks, log capture, qhull (qconvex) as the outside reference, and point clouds.
#pragma once

#include "engine/physics_collision/physics_hull.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace coll_test {

// Makes the calling thread a lane with roomy temporary arenas while it lives.
struct LaneScope {
  ThreadContext ctx;
  ThreadContext* before;
  LaneScope() {
    before = tctx_get();
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~LaneScope() {
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// malloc-backed Allocator that counts live blocks (so leaks and double frees show).
struct CountingHeap {
  Allocator a = {};
  i64 live = 0;
  static void* alloc(void* ctx, u64 size, u64 align, i32 zero) {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (p && zero) memset(p, 0, size);
    if (p) ((CountingHeap*)ctx)->live++;
    return p;
  }
  static void free_block(void* ctx, void* p) {
    if (!p) return;
    ((CountingHeap*)ctx)->live--;
    ::free(p);
  }
  CountingHeap() {
    a.alloc = &CountingHeap::alloc;
    a.free = &CountingHeap::free_block;
    a.ctx = this;
  }
};

struct LogCapture {
  std::vector<std::string> messages;
  std::vector<i32> levels;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->messages.emplace_back(r->message, r->message_len);
    ((LogCapture*)user)->levels.push_back((i32)r->level);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& m) const {
    for (const auto& s : messages)
      if (s == m) return true;
    return false;
  }
};

// What qconvex says about a cloud: the input indices of the hull's vertices, its facets (merged
// polygons, as input indices), its area and volume.
struct Qhull {
  std::vector<u32> vertices;
  std::vector<std::vector<u32>> facets;
  double area = 0, volume = 0;
};

inline Qhull qhull_run(const std::vector<v3>& pts, const char* options = "") {
  char path[] = "/tmp/qx_qhull_XXXXXX";
  int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  fprintf(f, "3\n%zu\n", pts.size());
  for (const v3& p : pts) fprintf(f, "%.9g %.9g %.9g\n", p.x, p.y, p.z);
  fclose(f);
  std::string cmd = std::string("qconvex ") + options + " FS Fx i < " + path;
  FILE* in = popen(cmd.c_str(), "r");
  Qhull q;
  int n = 0;
  if (fscanf(in, "%d", &n) == 1) {
    for (int i = 0; i < n; ++i) {
      double x;
      if (fscanf(in, "%lf", &x) != 1) break;
    }
  }
  int k = 0;
  if (fscanf(in, "%d %lf %lf", &k, &q.area, &q.volume) != 3) q.area = q.volume = -1;
  int nv = 0;
  if (fscanf(in, "%d", &nv) == 1) {
    for (int i = 0; i < nv; ++i) {
      unsigned v;
      if (fscanf(in, "%u", &v) == 1) q.vertices.push_back(v);
    }
  }
  int nf = 0;
  char line[4096];
  if (fscanf(in, "%d", &nf) == 1) {
    if (!fgets(line, sizeof(line), in)) nf = 0;
    for (int i = 0; i < nf && fgets(line, sizeof(line), in); ++i) {
      std::vector<u32> facet;
      char* s = line;
      char* end;
      for (unsigned long v = strtoul(s, &end, 10); end != s; v = strtoul(s, &end, 10)) {
        facet.push_back((u32)v);
        s = end;
      }
      q.facets.push_back(facet);
    }
  }
  pclose(in);
  unlink(path);
  return q;
}

inline std::vector<v3> random_cloud(u32 n, u32 seed, int kind) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<v3> pts;
  while (pts.size() < n) {
    v3 p = {u(rng), u(rng), u(rng)};
    if (kind == 1) {  // on a sphere
      p = {g(rng), g(rng), g(rng)};
      float l = std::sqrt(v3_len_sq(p));
      p = v3_scale(p, 1.0f / l);
    } else if (kind == 2) {  // ellipsoid-ish blob, scaled and shifted
      p = {3.0f * u(rng), 0.5f * u(rng), 1.5f * u(rng)};
      if (p.x * p.x / 9 + p.y * p.y / 0.25f + p.z * p.z / 2.25f > 1) continue;
      p = v3_add(p, v3{10, -4, 2});
    }
    pts.push_back(p);
  }
  return pts;
}

}  // namespace coll_test
