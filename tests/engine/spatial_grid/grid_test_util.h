// Fixtures of the spatial grid tests: lanes on threads, a rebuild on them, point clouds, a
// brute-force reference and a log capture.
#pragma once

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/spatial_grid/spatial_grid.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Runs fn(lane) on `lanes` threads, each a lane of one group with its own context.
template <typename F>
void grid_run_lanes(u32 lanes, F fn) {
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      fn(i);
      tctx_set_current(nullptr);
    });
  tctx_set_current(&ctx[0]);
  fn(0u);
  tctx_set_current(before);
  for (auto& t : threads) t.join();
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
}

// A point cloud with ids and one u32 payload per point (its own index times 3).
struct GridCloud {
  std::vector<f32> xyz;
  std::vector<u64> ids;
  std::vector<u32> payload;
  u32 size() const { return (u32)ids.size(); }
  void add(f32 x, f32 y, f32 z) {
    xyz.insert(xyz.end(), {x, y, z});
    ids.push_back(1000 + ids.size());
    payload.push_back((u32)payload.size() * 3);
  }
  SpatialGridInput batch(u32 first, u32 count) const {
    SpatialGridInput in = {};
    in.positions = xyz.data() + 3 * first;
    in.position_stride = 12;
    in.ids = ids.data() + first;
    in.count = count;
    in.payloads = payload.data() + first;
    in.payload_stride = 4;
    return in;
  }
};

// Clouds: uniform in the box, clustered (a few tight balls), one point repeated, or spread well
// outside the box.
enum class CloudKind { Uniform, Clustered, SinglePoint, Outside };

inline GridCloud grid_make_cloud(CloudKind kind, u32 n, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
  GridCloud c;
  std::vector<v3> centres;
  for (u32 i = 0; i < 6; ++i) centres.push_back(v3{unit(rng) * 100, unit(rng) * 100, unit(rng) * 100});
  for (u32 i = 0; i < n; ++i) {
    switch (kind) {
      case CloudKind::Uniform: c.add(unit(rng) * 100, unit(rng) * 100, unit(rng) * 100); break;
      case CloudKind::Clustered: {
        v3 m = centres[i % centres.size()];
        c.add(m.x + unit(rng) * 0.5f, m.y + unit(rng) * 0.5f, m.z + unit(rng) * 0.5f);
        break;
      }
      case CloudKind::SinglePoint: c.add(42.5f, 17.25f, 3.0f); break;
      case CloudKind::Outside: c.add(unit(rng) * 400 - 150, unit(rng) * 400 - 150, unit(rng) * 400 - 150); break;
    }
  }
  return c;
}

// Runs one rebuild of `grid` over `batches` on `lanes` lanes.
inline void grid_rebuild(SpatialGrid* grid, const std::vector<SpatialGridInput>& batches, u32 lanes) {
  grid_run_lanes(lanes, [&](u32 lane) {
    ThreadContext* ctx = tctx_get();
    if (lane == 0) spatial_grid_input(grid, batches.data(), (u32)batches.size());
    lane_sync(ctx);
    spatial_grid_count(grid, lane, lanes);
    lane_sync(ctx);
    spatial_grid_prefix(grid, lane, lanes);
    lane_sync(ctx);
    spatial_grid_starts(grid, lane, lanes);
    lane_sync(ctx);
    spatial_grid_scatter(grid, lane, lanes);
    lane_sync(ctx);
    spatial_grid_refine(grid, lane, lanes);
  });
}

// One query's results: (squared distance, id) pairs sorted by distance then id.
struct GridHit {
  f32 d;
  u64 id;
  bool operator<(const GridHit& o) const { return d < o.d || (d == o.d && id < o.id); }
  bool operator==(const GridHit& o) const { return d == o.d && id == o.id; }
};

struct GridCollect {
  const GridCloud* cloud;
  v3 point;
  std::vector<GridHit> hits;
  std::vector<SpatialGridEntry> entries;
};

inline f32 grid_collect_visit(SpatialGridEntry e, void* user) {
  GridCollect* c = (GridCollect*)user;
  f32 dx = e.x - c->point.x, dy = e.y - c->point.y, dz = e.z - c->point.z;
  c->hits.push_back({dx * dx + dy * dy + dz * dz, e.id});
  c->entries.push_back(e);
  return 0.0f;
}

// The grid's answer, sorted.
inline std::vector<GridHit> grid_query(const SpatialGrid* grid, v3 p, f32 radius, u32 k, GridCollect* keep = nullptr) {
  GridCollect c;
  c.point = p;
  u32 n = spatial_grid_query_radius(grid, p, radius, k, grid_collect_visit, &c);
  EXPECT_EQ(n, c.hits.size());
  if (keep) *keep = c;
  std::sort(c.hits.begin(), c.hits.end());
  return c.hits;
}

// Brute force over the cloud: the k nearest within the radius, sorted.
inline std::vector<GridHit> grid_brute(const GridCloud& cloud, v3 p, f32 radius, u32 k) {
  std::vector<GridHit> all;
  for (u32 i = 0; i < cloud.size(); ++i) {
    f32 dx = cloud.xyz[3 * i] - p.x, dy = cloud.xyz[3 * i + 1] - p.y, dz = cloud.xyz[3 * i + 2] - p.z;
    f32 d = dx * dx + dy * dy + dz * dz;
    if (d <= radius * radius) all.push_back({d, cloud.ids[i]});
  }
  std::sort(all.begin(), all.end());
  if (all.size() > k) all.resize(k);
  return all;
}

// Equal as result sets: the same distances, and the same ids except among ties at the cut.
inline void grid_expect_same(const std::vector<GridHit>& got, const std::vector<GridHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  if (got.empty()) return;
  f32 cut = want.back().d;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].d, want[i].d) << "result " << i;
    if (want[i].d < cut) {
      ASSERT_EQ(got[i].id, want[i].id) << "result " << i;
    }
  }
}

// Collects the messages logged while it lives.
struct GridLogCapture {
  std::vector<std::string> messages;
  static void sink(const LogSinkRecord* r, void* user) {
    ((GridLogCapture*)user)->messages.emplace_back(r->message, r->message_len);
  }
  GridLogCapture() { os_log_set_sink(&GridLogCapture::sink, this); }
  ~GridLogCapture() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& m) const { return (u32)std::count(messages.begin(), messages.end(), m); }
};
