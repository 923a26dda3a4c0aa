// A small stand-in for the engine host's lane set-up: contexts, a frame group, the wide record
// and one thread per lane. Frame lanes run a body and end; wide-only lanes run lane_worker_loop
// until the harness stops them.
#pragma once

#include <sched.h>
#include <string.h>

#include "os/core/os_core.h"
#include "os/lanes/os_lanes.h"

struct LaneHarness {
  LaneGroup group;
  LaneWide wide;
  ThreadContext ctx[QX_MAX_LANES];
  OsThread* threads[QX_MAX_LANES];
  u32 lanes;        // frame lanes
  u32 total;        // lane threads in all
  void (*body)(ThreadContext* ctx, void* user);
  void* user;
};

// Microseconds wide-only lanes sleep before entering their worker loop (tests of late starts).
inline u32 g_lane_harness_worker_delay_us = 0;

struct LaneHarnessStart {
  LaneHarness* h;
  u32 slot;
};

static inline void lane_harness_thread(void* raw) {
  LaneHarnessStart* s = (LaneHarnessStart*)raw;
  LaneHarness* h = s->h;
  ThreadContext* ctx = &h->ctx[s->slot];
  tctx_set_current(ctx);
  if (s->slot < h->lanes)
    h->body(ctx, h->user);
  else {
    if (g_lane_harness_worker_delay_us) os_sleep_precise(g_lane_harness_worker_delay_us);
    lane_worker_loop();
  }
  tctx_set_current(nullptr);
}

// Runs body(ctx, user) on `lanes` frame lanes, with `total - lanes` wide-only lanes beside them,
// and returns when every lane thread has ended.
static inline void lane_harness_run(u32 lanes, u32 total, void (*body)(ThreadContext*, void*), void* user) {
  LaneHarness* h = new LaneHarness;
  memset((void*)h, 0, sizeof(*h));
  h->lanes = lanes;
  h->total = total;
  h->body = body;
  h->user = user;
  LaneHarnessStart starts[QX_MAX_LANES];
  for (u32 i = 0; i < total; i++) {
    LaneSlot* slot = tctx_lane_slot(i);
    slot->wait_word = nullptr;
    slot->wait_generation = 0;
    bool frame = i < lanes;
    tctx_create(&h->ctx[i], i, total, frame ? &h->group : &h->wide.group, &h->wide, MB(1), KB(64));
    h->ctx[i].group_lanes = (u8)(frame ? lanes : total);
    starts[i] = LaneHarnessStart{h, i};
  }
  for (u32 i = 0; i < total; i++) h->threads[i] = os_thread_start(lane_harness_thread, &starts[i]);
  for (u32 i = 0; i < lanes; i++) os_thread_join(h->threads[i], 0);
  // Nothing in the engine stops wide workers; the harness does, to join them.
  __atomic_store_n(&h->wide.stop, 1u, __ATOMIC_RELEASE);
  __atomic_add_fetch(&h->wide.dispatch, 1u, __ATOMIC_SEQ_CST);
  os_wake_address_all(&h->wide.dispatch);
  for (u32 i = lanes; i < total; i++) os_thread_join(h->threads[i], 0);
  for (u32 i = 0; i < total; i++) {
    arena_destroy(h->ctx[i].temp[0]);
    arena_destroy(h->ctx[i].temp[1]);
  }
  delete h;
}

// The same with a lambda (captures allowed).
template <typename F>
static inline void lane_harness_run_fn(u32 lanes, u32 total, F fn) {
  lane_harness_run(
      lanes, total, [](ThreadContext* ctx, void* user) { (*(F*)user)(ctx); }, &fn);
}

// Restricts the calling thread, and so the lane threads it starts, to the first `count`
// processors it may run on (`pinned` false when it may run on fewer); the destructor restores its
// processors.
struct ProcessorPin {
  cpu_set_t old;
  bool pinned = false;
  explicit ProcessorPin(u32 count) {
    if (sched_getaffinity(0, sizeof(old), &old) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    u32 n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < count; c++)
      if (CPU_ISSET(c, &old)) {
        CPU_SET(c, &set);
        n++;
      }
    pinned = n == count && sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~ProcessorPin() {
    if (pinned) sched_setaffinity(0, sizeof(old), &old);
  }
};
