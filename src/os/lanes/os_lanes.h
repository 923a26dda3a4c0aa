// Lane groups: the all-lane barrier (adaptive spin, then a sleep on the generation word with the
// watchdog's hooks), even splits of a range by lane, chunk claims from a shared cursor, claim
// walks over a fixed set of blocks, and wide scopes that bring the wide-only lanes in.
#pragma once

#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Records

// Barrier spin budget on a shared processor: the default, and the clamp of the adapted value
// (nanoseconds). Short on purpose: a lane that sleeps leaves its processor idle, so that on a
// loaded machine the scheduler can move a preempted lane there; lanes that spin longer hold every
// processor busy and the lane they wait for queues behind other programs.
static constexpr u32 LANE_SPIN_DEFAULT_NS = 2000;
static constexpr u32 LANE_SPIN_MIN_NS = 2000;
static constexpr u32 LANE_SPIN_MAX_NS = 250000;
// Spin budget while the lane's processor is its own (nanoseconds); how many offers in one wait
// that ran another thread (os_offer_spaced: OS_OFFER_SHARED_NS beyond an offer's cost) show that
// the processor is shared, and the time beyond its cost from which one offer shows it (longer
// than an interrupt: another thread ran its time slice).
static constexpr u32 LANE_SPIN_QUIET_NS = 100000;
static constexpr u32 LANE_YIELD_SHARED_COUNT = 2;
static constexpr u32 LANE_YIELD_SLICE_NS = 50000;
// Reads of the waited word per spin round (each followed by a pause instruction).
static constexpr u32 LANE_SPIN_ROUND_READS = 64;
// After the spin, naps: timed waits on the word of this many microseconds, for at most the nap
// window after the wait began, before the lane sleeps until woken. A napping lane leaves its
// processor to others but is not counted as a sleeper, so the lane that opens the barrier has no
// wake-up call to make (on a virtual machine one costs that lane tens of microseconds, often more
// than the wait it ends).
static constexpr u32 LANE_NAP_US = 20;
static constexpr u64 LANE_NAP_WINDOW_NS = 2000000;
// A nap that lasted longer than this (nanoseconds) overslept: a virtual machine may deliver a
// short timer on an idle processor hundreds of microseconds late. The lane then spins through the
// nap window instead of napping, for this long (nanoseconds) before it tries a nap again: lanes
// that see openings that late keep the others waiting past their spin, so that they nap too.
static constexpr u64 LANE_NAP_OVERSLEPT_NS = 150000;
static constexpr u64 LANE_NAP_OVERSLEPT_HOLD_NS = 1000000000;
// A sleepers word counts sleeping lanes in its low 16 bits and napping lanes in units of
// LANE_NAPPER above them: an opening is timed when either is not 0, wake-up calls are made only
// for sleepers.
static constexpr u32 LANE_NAPPER = 0x10000;
static constexpr u32 LANE_SLEEPER_MASK = 0xFFFF;
// Smallest default claim chunk, and the chunks per lane the default aims at.
static constexpr u32 LANE_CLAIM_MIN_CHUNK = 64;
static constexpr u32 LANE_CLAIM_CHUNKS_PER_LANE = 8;

// Barrier names, as the watchdog prints them.
#define LANE_BARRIER_ALL "the all-lane barrier"
#define LANE_BARRIER_FRAME_START "the frame-start barrier after the host began the frame"
#define LANE_BARRIER_WIDE "a wide lane scope"

// Arrivals of a group's own lanes meet in a combining tree before they reach `arrived`: at most
// LANE_TREE_LEAVES leaf counters, each shared by about lanes / leaves lanes (pairs up to twice as
// many lanes as leaves), then pairs of nodes up to at most LANE_TREE_TOP nodes, whose last lanes
// add their lanes to `arrived`; each counter on its own cache line. The last lane at a node goes
// on up; the others wait for the opening at once. Eight lanes adding to one counter queue behind
// each other for its line, one transfer between processors each (on a virtual machine most of a
// crossing); in the tree (up to 16 lanes) at most two meet at a node below the top. Groups of
// fewer than LANE_TREE_MIN_LANES lanes meet on `arrived` alone.
static constexpr u32 LANE_TREE_LEAVES = 8;
static constexpr u32 LANE_TREE_TOP = 4;
static constexpr u32 LANE_TREE_NODES = 12;  // 8 leaves, then 4 nodes
static constexpr u32 LANE_TREE_MIN_LANES = 8;

// A combining tree node: arrivals at the current barrier, on a cache line of its own.
struct alignas(64) LaneTreeNode {
  u32 arrived;
};

// The barrier of a set of lanes; each word on its own cache line.
struct alignas(64) LaneGroup {
  alignas(64) i32 arrived;     // lanes arrived at the current barrier
  alignas(64) i32 generation;  // advanced by one each time the barrier opens
  u64 release_ns;              // os_time_ns of the last opening that had sleepers
  alignas(64) u32 sleepers;    // lanes sleeping on generation
  alignas(64) i32 host_word;   // the owner's word (frame group: the host's frame-begin counter)
  LaneTreeNode tree[LANE_TREE_NODES];  // the arrivals' combining tree (lanes in the group's own contexts)
};
static_assert(sizeof(LaneGroup) == 256 + 64 * LANE_TREE_NODES, "four cache lines and the tree's");

// A wide scope's body; runs on every lane thread with the scope's user word.
typedef void (*LaneScopeFn)(u64 user);

// The shared wide-scope record, owned by the engine host and reached through ThreadContext.wide.
struct alignas(64) LaneWide {
  LaneGroup group;                   // the wide group: every lane thread
  alignas(64) u32 dispatch;          // advanced once per wide scope
  alignas(64) u32 dispatch_sleepers;  // wide-only lanes sleeping on dispatch
  LaneScopeFn fn;                    // the scope being run
  u64 user;
  u32 stop;                          // not 0 ends lane_worker_loop
};

// A claim on a shared cursor: high 32 bits of *cursor = pass, low 32 bits = next item.
struct LaneClaim {
  u64* cursor;
  u32 pass;
  u32 count;  // items
  u32 chunk;  // items per claim
};

// A claim walk over a fixed set of blocks; words[i] == pass marks block i claimed in this pass.
struct LaneBlocks {
  u32* words;
  u32 count;
  u32 pass;
  u32 start;  // this lane's first block
  u32 step;   // blocks visited so far
};

// A half-open range of items.
struct LaneRange {
  u32 begin;
  u32 end;
};

// ---------------------------------------------------------------------------------------------
// Barriers

// Returns once `lanes` lanes have arrived. `watch` (or null) is a word the sleeping loop watches:
// until it differs from `watch_value` the wait is not counted by the watchdog. A lane whose context
// runs in `group` with `lanes` lanes arrives through the group's tree at its own lane index; any
// other caller adds itself to `arrived`. The lanes of one barrier are either all of the first kind
// or all of the second (a lane of the group and one from outside it never meet at one barrier).
void lane_barrier_wait(LaneGroup* group, u32 lanes, const char* name, const volatile u32* watch, u32 watch_value);
// "the all-lane barrier" of the context's group for its group_lanes.
void lane_sync(ThreadContext* ctx);
// "the all-lane barrier" of `group`.
void lane_group_sync(LaneGroup* group, u32 lanes);
// "the frame-start barrier after the host began the frame": watches *host_word (the frame
// group's host_word) against the value the caller last saw.
void lane_frame_start_sync(LaneGroup* group, u32 lanes, const volatile u32* host_word, u32 value);
// The waiting half of the barrier: returns once *word differs from `value`. `release` (or null)
// is the opening time the spin budget adapts to.
void lane_barrier_block(volatile u32* word, u32 value, u32* sleepers, const char* name, const volatile u32* watch,
                        u32 watch_value, u64* release);
// Whether the calling thread's barrier waits skip their naps now: one of its naps overslept (on a
// processor whose offers came straight back) within the last LANE_NAP_OVERSLEPT_HOLD_NS.
bool lane_naps_held(void);
// The clock and the processor offer of the calling thread's barrier waits: null fields (or a
// null record) use the system's. Setting either ends the thread's hold on naps. Tests drive the
// nap rules with it on any load.
struct LaneWaitClock {
  void* user;
  u64 (*now)(void* user);
  // As os_offer_spaced: 0 when not offered, else 1 plus the time it took beyond its cost.
  u64 (*offer)(void* user, u64* last_offer, u64 now, bool always);
};
void lane_wait_clock_set(const LaneWaitClock* clock);
// What the calling thread's barrier waits did, counted since it started.
struct LaneWaitCounts {
  u64 naps;            // timed waits on the word
  u64 naps_overslept;  // of them, those that held the next naps
  u64 naps_spun;       // rounds of reads spun in place of a nap while naps were held
  u64 sleeps;          // waits that slept until woken
};
LaneWaitCounts lane_wait_counts(void);

// ---------------------------------------------------------------------------------------------
// Work splitting

// This lane's even share of `count` items, packed as end << 32 | begin (the first count % lanes
// lanes get one more).
u64 lane_split_range(u32 lane, u32 lanes, u32 count);
static inline u32 lane_range_begin(u64 packed) { return (u32)packed; }
static inline u32 lane_range_end(u64 packed) { return (u32)(packed >> 32); }

// Starts a claim; pass 0 is an assertion. chunk 0 = max(64, count / (8 * group_lanes)).
LaneClaim* lane_claim_begin(LaneClaim* out, u64* cursor, u32 pass, u32 count, u32 chunk);
// The next chunk; false when the items are used up. The first claim of a new pass resets the cursor.
bool lane_claim_next(LaneClaim* claim, LaneRange* out);

// Starts a block walk at this lane's even share; pass 0 is an assertion.
LaneBlocks* lane_blocks_begin(LaneBlocks* out, u32* words, u32 count, u32 pass, u32 lane, u32 lanes);
// A newly claimed block; false when every block has been visited.
bool lane_blocks_next(LaneBlocks* blocks, u32* out_index);

// ---------------------------------------------------------------------------------------------
// Wide scopes

// Called by every frame lane at the same point: runs fn(user) on every lane thread.
void lane_scope_run(LaneScopeFn fn, u64 user);
// Body of a wide-only lane after its context is set; returns the stop word.
u32 lane_worker_loop(void);
// On lane 0 outside wide scopes: rewinds the temp arenas of the wide-only lanes.
void lane_wide_reset_temp_arenas(void);

// ---------------------------------------------------------------------------------------------
// Queries

// The calling context's total_lanes; 1 without a context.
u32 lane_count(void);
// The native thread id recorded for a lane slot (0 when none); slots of 128 and above assert.
u64 lane_native_thread_id(u32 slot);
