// Shared helpers of the ECS tests: a thread context for the test thread and a runner that starts
// a group of lane threads.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/ecs/ecs.h"
#include "os/lanes/os_lanes.h"

// Gives the calling thread a one-lane context (lane 0 of 1) for the life of the object.
struct EcsTestContext {
  ThreadContext ctx;
  LaneGroup group{};
  ThreadContext* previous;
  EcsTestContext() {
    previous = tctx_get();
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
  }
  ~EcsTestContext() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Makes the calling thread lane 0 of a group of `lanes` for the life of the object (schedules
// are built for that many lanes; no other lane runs, so nothing may flush meanwhile).
struct EcsLanesContext {
  ThreadContext ctx;
  LaneGroup group{};
  ThreadContext* previous;
  explicit EcsLanesContext(u32 lanes) {
    previous = tctx_get();
    tctx_create(&ctx, 0, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
  }
  ~EcsLanesContext() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Runs fn(lane) on n lane threads of one group (lane i of n each) and joins them.
template <typename F>
void ecs_run_lanes(u32 n, F fn) {
  LaneGroup group{};
  std::vector<std::thread> threads;
  for (u32 i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      ThreadContext ctx;
      tctx_create(&ctx, i, n, &group, nullptr, MB(256), KB(64));
      tctx_set_current(&ctx);
      fn(i);
      tctx_set_current(nullptr);
      arena_destroy(ctx.temp[0]);
      arena_destroy(ctx.temp[1]);
    });
  }
  for (auto& t : threads) t.join();
}

// A test fixture with a context and a fresh world.
struct EcsWorldTest : ::testing::Test {
  EcsTestContext context;
  EcsWorld* world = nullptr;
  void SetUp() override { world = ecs_world_create(); }
  void TearDown() override { ecs_world_destroy(world); }
};

struct Vec3 {
  f32 x, y, z;
};

#include <string>

#include "os/core/os_log.h"

// Collects the messages logged while it lives.
struct EcsLogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((EcsLogCapture*)user)->lines.emplace_back(r->message, r->message_len);
  }
  EcsLogCapture() { os_log_set_sink(sink, this); }
  ~EcsLogCapture() { os_log_set_sink(nullptr, nullptr); }
  bool contains(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The record of an id's index (alive or not), for tests that look at freed ids.
static inline EcsEntityRecord* ecs_test_index_record(EcsWorld* w, u64 id) {
  u32 index = (u32)id;
  return &w->entity_pages[index >> ECS_ENTITY_PAGE_SHIFT][index & (ECS_ENTITY_PAGE_SIZE - 1)];
}
