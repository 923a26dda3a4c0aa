// Lane groups, barriers, work splitting and wide scopes.
#include "os/lanes/os_lanes.h"

#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lane_plan.h"

#include <sys/prctl.h>

// Set once the calling thread's timer slack has been lowered for naps.
static thread_local u8 t_lane_nap_slack_set;
// Until this time (os_time_ns) the thread does not nap: one of its naps overslept.
static thread_local u64 t_lane_naps_held_until;
// The thread's wait clock (null fields: the system's) and what its waits did.
static thread_local LaneWaitClock t_lane_clock;
static thread_local LaneWaitCounts t_lane_wait_counts;

static inline u64 lane_now(void) { return t_lane_clock.now ? t_lane_clock.now(t_lane_clock.user) : os_time_ns(); }

static inline u32 load_u32(const volatile u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// A profiler zone that is only opened while profiling is on (a disabled one costs one load).
struct LaneZone {
  ProfileZone zone;
  bool open;
};
static inline void lane_zone_begin(LaneZone* z, const char* name) {
  z->open = profile_enabled() != 0;
  if (z->open) profile_zone_begin(&z->zone, name);
}
static inline void lane_zone_end(LaneZone* z) {
  if (z->open) profile_zone_end(&z->zone);
}

// ---------------------------------------------------------------------------------------------
// Barriers

// One arrival at a tree node that `expected` arrivals complete: true for the one that completes
// it, which resets the node (before it goes on, so before the barrier can open and a lane can
// arrive for the next one).
static inline bool lane_tree_arrive(LaneTreeNode* node, u32 expected) {
  if (__atomic_add_fetch(&node->arrived, 1u, __ATOMIC_ACQ_REL) != expected) return false;
  __atomic_store_n(&node->arrived, 0u, __ATOMIC_RELEASE);
  return true;
}

// The first lane of leaf k of `leaves` over `lanes` lanes (leaf k holds the lanes i with
// i * leaves / lanes == k, so leaves differ by at most one lane); leaf `leaves` gives `lanes`.
// Up to twice as many lanes as leaves the leaves are pairs (the last one alone for an odd count)
// and need no division.
static inline u32 lane_tree_leaf_first(u32 k, u32 leaves, u32 lanes) {
  if (lanes <= 2 * LANE_TREE_LEAVES) return 2 * k < lanes ? 2 * k : lanes;
  return (k * lanes + leaves - 1) / leaves;
}

// Arrives at the group's current barrier; true for the lane whose arrival completes it. A lane
// with an index (below `lanes`) climbs the tree while it is the last at each node it reaches and
// adds the lanes under the top node it completed to `arrived`; it stops at the first node where
// it is not the last. A lane without one adds itself to `arrived`. Either way `arrived` reaches
// `lanes` only once every lane has arrived (a lane from outside the group meeting the group's
// own lanes at one barrier leaves its node short: the barrier never opens, and the watchdog says
// where the lanes wait).
static bool lane_barrier_arrive(LaneGroup* group, u32 lanes, u32 lane) {
  u32 count = 1;
  if (lane < lanes && lanes >= LANE_TREE_MIN_LANES) {
    const u32 leaves = (lanes + 1) / 2 < LANE_TREE_LEAVES ? (lanes + 1) / 2 : LANE_TREE_LEAVES;
    u32 k = lanes <= 2 * LANE_TREE_LEAVES ? lane / 2 : lane * leaves / lanes;
    u32 expected = lane_tree_leaf_first(k + 1, leaves, lanes) - lane_tree_leaf_first(k, leaves, lanes);
    if (expected > 1 && !lane_tree_arrive(&group->tree[k], expected)) return false;
    // Levels of nodes over pairs of the level below, up to the top; a node without a sibling
    // passes straight up.
    u32 base = 0, width = leaves, depth = 0;
    while (width > LANE_TREE_TOP) {
      if ((k ^ 1u) < width && !lane_tree_arrive(&group->tree[base + width + k / 2], 2)) return false;
      base += width;
      width = (width + 1) / 2;
      k /= 2;
      depth++;
    }
    // Top node k covers leaves [k << depth, (k + 1) << depth), within the leaves.
    u32 hi = (k + 1) << depth;
    if (hi > leaves) hi = leaves;
    count = lane_tree_leaf_first(hi, leaves, lanes) - lane_tree_leaf_first(k << depth, leaves, lanes);
  }
  return (u32)__atomic_add_fetch(&group->arrived, (i32)count, __ATOMIC_ACQ_REL) == lanes;
}

void lane_barrier_wait(LaneGroup* group, u32 lanes, const char* name, const volatile u32* watch, u32 watch_value) {
  volatile u32* generation = (volatile u32*)&group->generation;
  u32 g = load_u32(generation);

  // Let the watchdog and crash capture see where this lane waits.
  ThreadContext* ctx = tctx_get();
  u32 lane = lanes;  // no index: the lane adds itself to `arrived`
  if (ctx && ctx->group == group) {
    LaneSlot* slot = tctx_lane_slot(ctx->lane);
    if (!__atomic_load_n(&slot->thread_id, __ATOMIC_RELAXED))
      __atomic_store_n(&slot->thread_id, os_current_thread_id(), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->wait_generation, g, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->wait_word, generation, __ATOMIC_RELEASE);
    if (ctx->group_lanes == lanes) lane = ctx->group_lane;
  }

  if (lane_barrier_arrive(group, lanes, lane)) {
    __atomic_store_n(&group->arrived, 0, __ATOMIC_RELEASE);
    if (__atomic_load_n(&group->sleepers, __ATOMIC_SEQ_CST) != 0)
      __atomic_exchange_n(&group->release_ns, os_time_ns(), __ATOMIC_SEQ_CST);
    __atomic_exchange_n(generation, g + 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if ((__atomic_load_n(&group->sleepers, __ATOMIC_SEQ_CST) & LANE_SLEEPER_MASK) != 0) os_wake_address_all(generation);
    return;
  }

  LaneZone zone;
  lane_zone_begin(&zone, "lane_barrier_wait");
  lane_barrier_block(generation, g, &group->sleepers, name, watch, watch_value, &group->release_ns);
  lane_zone_end(&zone);
}

void lane_sync(ThreadContext* ctx) { lane_barrier_wait(ctx->group, ctx->group_lanes, LANE_BARRIER_ALL, nullptr, 0); }

void lane_group_sync(LaneGroup* group, u32 lanes) { lane_barrier_wait(group, lanes, LANE_BARRIER_ALL, nullptr, 0); }

void lane_frame_start_sync(LaneGroup* group, u32 lanes, const volatile u32* host_word, u32 value) {
  lane_barrier_wait(group, lanes, LANE_BARRIER_FRAME_START, host_word, value);
}

// Adapts the lane's spin budget to how long it took this lane to see an opening at `*release`
// that came after `since` (a nap or a sleep began): a quarter of the way towards that latency.
static void lane_adapt_spin(ThreadContext* ctx, u64 budget, const u64* release, u64 since) {
  if (!ctx || !release) return;
  u64 released = __atomic_load_n(release, __ATOMIC_ACQUIRE);
  if (released <= since) return;
  u64 latency = os_elapsed_ns(os_time_ns(), released);
  u64 spin = (latency + 3 * budget) / 4;
  if (spin < LANE_SPIN_MIN_NS) spin = LANE_SPIN_MIN_NS;
  if (spin > LANE_SPIN_MAX_NS) spin = LANE_SPIN_MAX_NS;
  ctx->spin_ns = (u32)spin;
}

// Offers the processor (os_offer_spaced) and counts a slow offer; true once offers in this wait
// show that the processor is shared, which also ends the thread's hold on naps.
static bool lane_offer_shows_shared(u64* last_offer, u64 now, u32* slow_offers) {
  const u64 offer = t_lane_clock.offer ? t_lane_clock.offer(t_lane_clock.user, last_offer, now, *slow_offers != 0)
                                       : os_offer_spaced(last_offer, now, *slow_offers != 0);
  if (offer <= OS_OFFER_SHARED_NS || (++*slow_offers != LANE_YIELD_SHARED_COUNT && offer <= LANE_YIELD_SLICE_NS))
    return false;
  t_lane_naps_held_until = 0;
  return true;
}

void lane_barrier_block(volatile u32* word, u32 value, u32* sleepers, const char* name, const volatile u32* watch,
                        u32 watch_value, u64* release) {
  ThreadContext* ctx = tctx_get();
  u64 budget = (ctx && ctx->spin_ns) ? ctx->spin_ns : LANE_SPIN_DEFAULT_NS;

  // 1. Spin in rounds of reads. Between rounds the lane offers its processor: when lanes
  // outnumber free processors (a loaded or small machine) the lane being waited for may need it.
  // While every offer comes straight back the processor is this lane's alone, and the lane spins
  // for the quiet budget: a nap would cost the next opening the wake-up of an idle processor.
  // Once offers ran another thread (one slow offer may be an interrupt, one long one is not), the
  // processor is shared and the (short) budget applies. Offers are spaced by their cost
  // (os_offer_spaced); once one was slow, the wait offers after every round.
  // A lane whose naps overslept on a processor of its own spins through the nap window instead,
  // until its offers show that the processor is shared (naps are back from then on).
  u64 spin_start = lane_now();
  bool no_nap = spin_start < t_lane_naps_held_until;
  u64 limit = no_nap ? LANE_NAP_WINDOW_NS : budget > LANE_SPIN_QUIET_NS ? budget : LANE_SPIN_QUIET_NS;
  u32 slow_offers = 0;
  u64 last_offer = spin_start;
  for (;;) {
    for (u32 i = 0; i < LANE_SPIN_ROUND_READS; i++) {
      if (load_u32(word) != value) return;
      os_spin_pause();
    }
    u64 now = lane_now();
    if (os_elapsed_ns(now, spin_start) >= limit) break;
    if (lane_offer_shows_shared(&last_offer, now, &slow_offers)) {
      limit = budget;
      no_nap = false;
    }
  }

  // 2. Nap in short timed waits, counted as a napper (nobody has to wake this lane). A nap is
  // short only with the thread's timer slack at its least: by default the kernel may end a timed
  // wait of an ordinary thread 50 microseconds late, more than the nap itself.
  if (!t_lane_nap_slack_set) {
    prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul);
    t_lane_nap_slack_set = 1;
  }
  u64 nap_start = lane_now();  // before announcing: an opening seen after it is later
  __atomic_add_fetch(sleepers, LANE_NAPPER, __ATOMIC_SEQ_CST);
  bool opened = false;
  for (;;) {
    if (load_u32(word) != value) {
      opened = true;
      break;
    }
    const u64 nap = lane_now();
    if (os_elapsed_ns(nap, spin_start) >= LANE_NAP_WINDOW_NS) break;
    if (no_nap) {
      // A round of reads and an offer in place of the nap.
      for (u32 i = 0; i < LANE_SPIN_ROUND_READS && load_u32(word) == value; i++) os_spin_pause();
      t_lane_wait_counts.naps_spun++;
      if (lane_offer_shows_shared(&last_offer, lane_now(), &slow_offers)) no_nap = false;
      continue;
    }
    t_lane_wait_counts.naps++;
    os_wait_on_address_timeout(word, value, LANE_NAP_US);
    // A nap overslept on a processor whose offers came straight back: late timers, not another
    // thread's time slice.
    const u64 woke = lane_now();
    if (os_elapsed_ns(woke, nap) > LANE_NAP_OVERSLEPT_NS && slow_offers == 0) {
      t_lane_naps_held_until = woke + LANE_NAP_OVERSLEPT_HOLD_NS;
      t_lane_wait_counts.naps_overslept++;
      no_nap = true;
    }
  }
  __atomic_sub_fetch(sleepers, LANE_NAPPER, __ATOMIC_SEQ_CST);
  if (opened) {
    lane_adapt_spin(ctx, budget, release, nap_start);
    return;
  }

  // 3. Sleep on the word in slices, with the watchdog's checks after each slice. The sleep's start
  // is read before announcing, as the nap's is: the last lane may open the barrier as soon as it
  // sees the announcement, and that opening is later than the start.
  t_lane_wait_counts.sleeps++;
  u64 sleep_start = os_time_ns();
  __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  u64 t0 = sleep_start;
  u64 slice_end = sleep_start;
  u64 frozen_ms = 0;
  u64 largest_gap_ms = 0;
  u64 reports = 0;
  u64 sampled_period = 0;  // period (reports + 1) whose sample was attempted
  const bool forever = watch != nullptr && watch == word;
  bool watching = watch != nullptr && !forever;

  while (load_u32(word) == value) {
    if (forever) {
      os_wait_on_address(word, value);
      continue;
    }
    u32 w = lane_watchdog_seconds();
    u64 k = watching ? (w ? w : 1) : 1;
    os_wait_on_address_timeout(word, value, k * 1000000ull);

    u64 now = os_time_ns();
    u64 d = os_elapsed_ns(now, slice_end) / 1000000ull;
    slice_end = now;
    if (d > 2000 * k) frozen_ms += d - 1000 * k;  // the process or machine was not running
    if (d > largest_gap_ms) largest_gap_ms = d;

    if (w == 0 || load_u32(word) != value) continue;
    if (!watching) {
      u64 waited_ms = os_elapsed_ns(now, t0) / 1000000ull;
      u64 held_s = waited_ms > frozen_ms ? (waited_ms - frozen_ms) / 1000 : 0;
      u64 due = (u64)w * (reports + 1);
      if (w >= 2 && held_s + 1 >= due && sampled_period != reports + 1) {
        sampled_period = reports + 1;
        lane_watchdog_sample(word, value);
      }
      if (held_s >= due) {
        lane_watchdog_report(name, held_s, word, value, frozen_ms, largest_gap_ms, (u32)k);
        reports++;
      }
    } else if (load_u32(watch) != watch_value) {
      // The watched word moved (the host began the frame): from now on the wait counts.
      watching = false;
      t0 = now;
      frozen_ms = 0;
      largest_gap_ms = 0;
    }
  }

  // 4. Leave, and 5. adapt the spin budget to how long a wake-up took.
  __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
  lane_adapt_spin(ctx, budget, release, sleep_start);
}

bool lane_naps_held(void) { return lane_now() < t_lane_naps_held_until; }

void lane_wait_clock_set(const LaneWaitClock* clock) {
  t_lane_clock = clock ? *clock : LaneWaitClock{};
  t_lane_naps_held_until = 0;
}

LaneWaitCounts lane_wait_counts(void) { return t_lane_wait_counts; }

// ---------------------------------------------------------------------------------------------
// Work splitting

u64 lane_split_range(u32 lane, u32 lanes, u32 count) {
  if (lanes == 0) lanes = 1;
  u32 per = count / lanes;
  u32 rest = count % lanes;
  u32 begin = lane * per + (lane < rest ? lane : rest);
  u32 end = begin + per + (lane < rest ? 1 : 0);
  return ((u64)end << 32) | begin;
}

LaneClaim* lane_claim_begin(LaneClaim* out, u64* cursor, u32 pass, u32 count, u32 chunk) {
  QX_ASSERTF(pass != 0, "lane_claim_begin: pass 0 is the never-used state");
  if (chunk == 0) {
    ThreadContext* ctx = tctx_get();
    u32 lanes = (ctx && ctx->group_lanes) ? ctx->group_lanes : 1;
    u32 share = count / (LANE_CLAIM_CHUNKS_PER_LANE * lanes);
    chunk = share > LANE_CLAIM_MIN_CHUNK ? share : LANE_CLAIM_MIN_CHUNK;
  }
  out->cursor = cursor;
  out->pass = pass;
  out->count = count;
  out->chunk = chunk;
  return out;
}

bool lane_claim_next(LaneClaim* claim, LaneRange* out) {
  for (;;) {
    u64 old = __atomic_fetch_add(claim->cursor, (u64)claim->chunk, __ATOMIC_ACQ_REL);
    if ((u32)(old >> 32) == claim->pass) {
      u32 begin = (u32)old;
      if (begin >= claim->count) return false;
      out->begin = begin;
      out->end = claim->count - begin > claim->chunk ? begin + claim->chunk : claim->count;
      return true;
    }
    // The cursor belongs to an earlier pass: the first lane of this pass resets it.
    u64 c = __atomic_load_n(claim->cursor, __ATOMIC_ACQUIRE);
    while ((u32)(c >> 32) != claim->pass) {
      u32 cpass = (u32)(c >> 32);
      QX_ASSERTF((i32)(cpass - claim->pass) < 0,
                 "lane_claim_next: cursor already at pass %, claiming pass %; passes must grow", cpass, claim->pass);
      u64 fresh = ((u64)claim->pass << 32) | claim->chunk;
      if (__atomic_compare_exchange_n(claim->cursor, &c, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (claim->count == 0) return false;
        out->begin = 0;
        out->end = claim->count < claim->chunk ? claim->count : claim->chunk;
        return true;
      }
    }
    // Another lane reset it for this pass: claim again.
  }
}

LaneBlocks* lane_blocks_begin(LaneBlocks* out, u32* words, u32 count, u32 pass, u32 lane, u32 lanes) {
  QX_ASSERTF(pass != 0, "lane_blocks_begin: pass 0 is the never-claimed state");
  u32 l = lanes ? lanes : 1;
  out->words = words;
  out->count = count;
  out->pass = pass;
  out->step = 0;
  if (count == 0) {
    out->start = 0;
  } else {
    u32 rest = count % l;
    u64 start = (u64)(lane < rest ? lane : rest) + (u64)lane * (count / l);
    out->start = (u32)(start % count);
  }
  return out;
}

bool lane_blocks_next(LaneBlocks* blocks, u32* out_index) {
  for (;;) {
    u32 i = blocks->step;
    if (i >= blocks->count) return false;
    blocks->step = i + 1;
    u32 index = blocks->start + i;
    if (index >= blocks->count) index -= blocks->count;
    u32 w = __atomic_load_n(&blocks->words[index], __ATOMIC_ACQUIRE);
    if (w == blocks->pass) continue;
    if (!__atomic_compare_exchange_n(&blocks->words[index], &w, blocks->pass, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      continue;
    *out_index = index;
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Wide scopes

void lane_scope_run(LaneScopeFn fn, u64 user) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(ctx != nullptr, "lane_scope_run: called on a thread that is not a lane");
  QX_ASSERTF(ctx->in_wide_scope == 0, "lane_scope_run: wide scopes start from the default scope and do not nest");
  u32 s = ctx->group_lanes;
  u32 n = ctx->total_lanes;
  LaneGroup* frame_group = ctx->group;
  lane_barrier_wait(frame_group, s, LANE_BARRIER_ALL, nullptr, 0);

  LaneWide* wide = ctx->wide;
  if (s < n) {
    if (ctx->lane == 0) {
      wide->fn = fn;
      wide->user = user;
      __atomic_add_fetch(&wide->dispatch, 1, __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      if ((__atomic_load_n(&wide->dispatch_sleepers, __ATOMIC_SEQ_CST) & LANE_SLEEPER_MASK) != 0)
        os_wake_address_all(&wide->dispatch);
    }
    ctx->group = &wide->group;
    ctx->group_lanes = (u8)n;
  }

  ctx->in_wide_scope = 1;
  fn(user);
  ctx->in_wide_scope = 0;
  lane_barrier_wait(ctx->group, ctx->group_lanes, LANE_BARRIER_ALL, nullptr, 0);

  ctx->group_lanes = (u8)s;
  ctx->group = frame_group;
}

u32 lane_worker_loop(void) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(ctx != nullptr && ctx->wide != nullptr, "lane_worker_loop: the lane has no context or wide record");
  LaneWide* wide = ctx->wide;
  // The dispatch count this lane has joined: none yet. Reading the live word here instead would
  // miss a scope that the frame lanes dispatched before this thread got to run, and that scope's
  // closing barrier would then wait for this lane forever. A scope cannot close without every
  // wide-only lane, so the live count is never more than one ahead.
  u32 d = 0;
  while (!__atomic_load_n(&wide->stop, __ATOMIC_ACQUIRE)) {
    lane_barrier_block(&wide->dispatch, d, &wide->dispatch_sleepers, LANE_BARRIER_WIDE, &wide->dispatch, d, nullptr);
    d = load_u32(&wide->dispatch);
    if (__atomic_load_n(&wide->stop, __ATOMIC_ACQUIRE)) break;
    ctx->in_wide_scope = 1;
    wide->fn(wide->user);
    ctx->in_wide_scope = 0;
    lane_barrier_wait(ctx->group, ctx->group_lanes, LANE_BARRIER_ALL, nullptr, 0);
  }
  return __atomic_load_n(&wide->stop, __ATOMIC_ACQUIRE);
}

void lane_wide_reset_temp_arenas(void) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(ctx != nullptr && ctx->lane == 0 && ctx->in_wide_scope == 0,
             "lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
  for (u32 slot = ctx->group_lanes; slot < ctx->total_lanes; slot++) {
    ThreadContext* other = tctx_lane_context(slot);
    if (!other) continue;
    for (u32 t = 0; t < 2; t++) {
      Arena* a = other->temp[t];
      if (!a) continue;
      if (!a->tracked) arena_track_register(a);
      arena_reset(a);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

u32 lane_count(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->total_lanes : 1;
}

u64 lane_native_thread_id(u32 slot) {
  QX_ASSERTF(slot < QX_MAX_LANES, "lane_native_thread_id: slot % is past QX_MAX_LANES (%)", slot, QX_MAX_LANES);
  return __atomic_load_n(&tctx_lane_slot(slot)->thread_id, __ATOMIC_ACQUIRE);
}
