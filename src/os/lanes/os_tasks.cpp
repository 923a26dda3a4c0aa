// The multicore task runtime.
#include "os/lanes/os_tasks.h"

#include <string.h>

#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"

// Pause rounds of a short wait on another lane's store between looks at the clock for an offer of
// the processor (when lanes outnumber processors the lane it waits for may need one), spaced by
// what an offer costs (os_offer_spaced).
static constexpr u32 MCR_SPIN_BEFORE_OFFER = 64;
// How long a lane out of work watches the wake-up word with plain reads before the barrier's wait.
static constexpr u64 MCR_PARK_SPIN_NS = 4000;
// No kept task.
static constexpr u32 MCR_NO_TASK = 0xFFFFFFFFu;
// Published-flag value of a queued ready slot.
static constexpr u32 MCR_SLOT_QUEUED = 1;

struct McrZone {
  ProfileZone zone;
  bool open;
};
static inline void mcr_zone_begin(McrZone* z, const char* name) {
  z->open = profile_enabled() != 0;
  if (z->open) profile_zone_begin(&z->zone, name);
}
static inline void mcr_zone_end(McrZone* z) {
  if (z->open) profile_zone_end(&z->zone);
}

// Waits until *flag is not 0 (a slot handed out before its handle was written).
static inline void mcr_wait_published(const u32* flag) {
  if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) return;
  u32 spins = 0;
  u64 last_offer = os_time_ns();
  while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) {
    os_spin_pause();
    if (++spins >= MCR_SPIN_BEFORE_OFFER) {
      os_offer_spaced(&last_offer, os_time_ns(), false);
      spins = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Creation

static void* mcr_alloc(const Allocator* a, u64 size, u64 align) { return a->alloc(a->ctx, size, align, 1); }
static void mcr_free(const Allocator* a, void* p) {
  if (p) a->free(a->ctx, p);
}

static void mcr_clear_all(MCRTaskQueue* q);

void mcr_queue_create_ex(MCRTaskQueue* q, const Allocator* a, u32 task_capacity, u32 edge_capacity) {
  if (task_capacity == 0) task_capacity = 1;
  if (edge_capacity == 0) edge_capacity = 1;
  mcr_settle(q);
  // Storage that grows is allocated anew: a kept graph is dropped first.
  if (q->kept && (edge_capacity > q->edge_capacity || task_capacity > q->task_capacity)) mcr_clear_all(q);
  if (!q->group) q->group = (LaneGroup*)mcr_alloc(a, sizeof(LaneGroup), alignof(LaneGroup));
  if (edge_capacity > q->edge_capacity) {
    mcr_free(a, q->edges);
    q->edges = (MCREdge*)mcr_alloc(a, (u64)edge_capacity * sizeof(MCREdge), alignof(MCREdge));
    q->edge_capacity = edge_capacity;
    q->edge_count = 0;
  }
  if (task_capacity > q->task_capacity) {
    mcr_free(a, q->tasks);
    mcr_free(a, q->pending);
    mcr_free(a, q->ready);
    mcr_free(a, q->ready_published);
    mcr_free(a, q->lockstep);
    mcr_free(a, q->lockstep_queue);
    mcr_free(a, q->lockstep_published);
    mcr_free(a, q->lockstep_finished);
    mcr_free(a, q->counters);
    mcr_free(a, q->done);
    mcr_free(a, q->pinned);
    mcr_free(a, q->pinned_slots);
    u64 n = task_capacity;
    q->tasks = (MCRTask*)mcr_alloc(a, n * sizeof(MCRTask), alignof(MCRTask));
    q->pending = (u32*)mcr_alloc(a, n * sizeof(u32) * MCR_PENDING_STRIDE, 64);
    q->ready = (MCRTaskHandle*)mcr_alloc(a, n * sizeof(MCRTaskHandle), 2);
    q->ready_published = (u32*)mcr_alloc(a, n * sizeof(u32), 4);
    q->lockstep = (u8*)mcr_alloc(a, n, 1);
    q->lockstep_queue = (MCRTaskHandle*)mcr_alloc(a, n * sizeof(MCRTaskHandle), 2);
    q->lockstep_published = (u32*)mcr_alloc(a, n * sizeof(u32), 4);
    q->lockstep_finished = (u32*)mcr_alloc(a, n * sizeof(u32), 4);
    q->counters = (MCRCounters*)mcr_alloc(a, sizeof(MCRCounters), alignof(MCRCounters));
    q->done = (MCRDoneLine*)mcr_alloc(a, QX_MAX_LANES * sizeof(MCRDoneLine), alignof(MCRDoneLine));
    q->pinned = (u8*)mcr_alloc(a, n, 1);
    q->pinned_slots = (u32*)mcr_alloc(a, n * sizeof(u32), 4);
    q->task_capacity = task_capacity;
    q->task_count = 0;
  }
}

MCRTaskQueue* mcr_init(MCRTaskQueue* out, const Allocator* allocator, u32 task_capacity) {
  memset(out, 0, sizeof(*out));
  if (task_capacity == 0) task_capacity = 1;
  mcr_queue_create_ex(out, allocator, task_capacity, MCR_EDGES_PER_TASK * task_capacity);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scheduling

static void mcr_wake_parked(MCRTaskQueue* q) {
  MCRCounters* c = q->counters;
  if (__atomic_load_n(&c->parked, __ATOMIC_SEQ_CST) == 0) return;
  __atomic_add_fetch(&c->wake, 1, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if ((__atomic_load_n(&c->wake_sleepers, __ATOMIC_SEQ_CST) & LANE_SLEEPER_MASK) != 0) os_wake_address_all(&c->wake);
}

static void mcr_push_ready(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 n) {
  u64 s = __atomic_fetch_add(&q->counters->ready_count, (u64)n, __ATOMIC_SEQ_CST);
  QX_ASSERTF(s + n <= q->task_capacity, "MCRTaskQueue ready_queue overflow: % + % > %", s, n, q->task_capacity);
  // The slots are published with plain release stores: a lane that took one waits for its flag
  // (mcr_wait_published), and parking lanes look at the count, which the add above made visible
  // in order with the look for parked lanes below. A locked exchange per flag waited each time for
  // the flag's line, which the lanes that took the slots last run hold.
  for (u32 i = 0; i < n; i++) {
    q->ready[s + i] = handles[i];
    __atomic_store_n(&q->ready_published[s + i], 1u, __ATOMIC_RELEASE);
  }
  mcr_wake_parked(q);
}

static void mcr_push_lockstep(MCRTaskQueue* q, MCRTaskHandle h) {
  u64 s = __atomic_fetch_add(&q->counters->lockstep_count, 1ull, __ATOMIC_SEQ_CST);
  QX_ASSERTF(s < q->task_capacity, "MCRTaskQueue lock-step overflow: % >= %", s, q->task_capacity);
  q->lockstep_queue[s] = h;
  __atomic_exchange_n(&q->lockstep_published[s], 1u, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  mcr_wake_parked(q);
}

// Queues a pinned task for lane 0, which alone takes it: lane 0 watches its next slot itself while
// it waits for work, so the other lanes are not woken for it (each would fetch the lines lane 0
// then works on); only a lane 0 in the barrier's wait is woken, by the wake-up word.
static void mcr_push_pinned(MCRTaskQueue* q, MCRTaskHandle h) {
  MCRCounters* c = q->counters;
  u64 s = __atomic_fetch_add(&c->pinned_count, 1ull, __ATOMIC_SEQ_CST);
  QX_ASSERTF(s < q->task_capacity, "MCRTaskQueue pinned overflow: % >= %", s, q->task_capacity);
  __atomic_store_n(&q->pinned_slots[s], (u32)h + 1u, __ATOMIC_RELEASE);
  // Lane 0 says it is going to sleep and then looks at its slot again: it sees the task, or is
  // seen here.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__atomic_load_n(&c->first_asleep, __ATOMIC_SEQ_CST) != 0) mcr_wake_parked(q);
}

// Lane 0's next pinned task (handle + 1), or 0 when none is queued yet.
static inline u32 mcr_pinned_next(const MCRTaskQueue* q, u64 slot) {
  return slot < q->task_capacity ? __atomic_load_n(&q->pinned_slots[slot], __ATOMIC_ACQUIRE) : 0;
}

static void mcr_schedule(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 n) {
  bool any_lockstep = false;
  for (u32 i = 0; i < n && !any_lockstep; i++) any_lockstep = q->lockstep[handles[i]] != 0;
  if (!any_lockstep) {
    mcr_push_ready(q, handles, n);
    return;
  }
  for (u32 i = 0; i < n; i++) {
    if (q->lockstep[handles[i]])
      mcr_push_lockstep(q, handles[i]);
    else
      mcr_push_ready(q, &handles[i], 1);
  }
}

MCRTaskHandle mcr_task_add_ex(MCRTaskQueue* q, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps, u16 dep_count,
                              bool lockstep) {
  // One lane fills the graph before the run, so the counters and lists are advanced with plain
  // atomic loads and stores: no locked instruction per task or edge.
  mcr_settle(q);
  u64 id = __atomic_load_n(&q->task_count, __ATOMIC_RELAXED);
  QX_ASSERTF(!q->kept, "mcr_task_add: the queue keeps a graph; mcr_clear it before filling another");
  QX_ASSERTF(id < q->task_capacity, "MCRTaskQueue tasks overflow: task_id=% >= %", id, q->task_capacity);
  QX_ASSERTF(id <= MCR_MAX_TASK_HANDLE, "MCRTaskHandle overflow: task_id=% exceeds u16 max", id);
  __atomic_store_n(&q->task_count, id + 1, __ATOMIC_RELEASE);
  MCRTask* t = &q->tasks[id];
  t->fn = fn;
  t->arg = arg;
  t->dep_count = dep_count;
  q->lockstep[id] = lockstep ? 1 : 0;
  q->pinned[id] = 0;
  __atomic_store_n(&q->pending[id * MCR_PENDING_STRIDE], (u32)dep_count, __ATOMIC_RELAXED);
  u32 e = __atomic_load_n(&q->edge_count, __ATOMIC_RELAXED);
  for (u16 i = 0; i < dep_count; i++, e++) {
    MCRTaskHandle d = deps[i];
    QX_ASSERTF(d < q->task_capacity, "MCRTaskQueue dependency handle % >= capacity %", d, q->task_capacity);
    QX_ASSERTF(e < q->edge_capacity, "MCRTaskQueue edge overflow: % edges (capacity %); size the queue with mcr_queue_create_ex",
               (u64)e + 1, q->edge_capacity);
    MCREdge* edge = &q->edges[e];
    edge->task = (MCRTaskHandle)id;
    MCRTask* dt = &q->tasks[d];
    edge->next = __atomic_load_n(&dt->edge_head, __ATOMIC_RELAXED);
    __atomic_store_n(&dt->edge_head, e + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&dt->dependents, __atomic_load_n(&dt->dependents, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&q->edge_count, e, __ATOMIC_RELEASE);
  MCRTaskHandle h = (MCRTaskHandle)id;
  if (dep_count == 0) {
    // Nothing runs while the graph is filled: these are the first slots of their queue.
    if (lockstep) q->fill_lockstep++;
    else q->fill_ready++;
    mcr_schedule(q, &h, 1);
  }
  return h;
}

void mcr_task_pin_first(MCRTaskQueue* q, MCRTaskHandle t) {
  QX_ASSERTF(t < q->task_count, "mcr_task_pin_first: task % was not filled (% are)", t, q->task_count);
  QX_ASSERTF(!q->lockstep[t], "mcr_task_pin_first: task % is lock-step: it runs on every lane", t);
  q->pinned[t] = q->tasks[t].dep_count != 0 ? 1 : 0;
}

MCRTaskHandle mcr_task_add(MCRTaskQueue* q, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps, u16 dep_count) {
  return mcr_task_add_ex(q, fn, arg, deps, dep_count, false);
}

MCRTaskHandle mcr_task_add_lockstep(MCRTaskQueue* q, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps,
                                    u16 dep_count) {
  return mcr_task_add_ex(q, fn, arg, deps, dep_count, true);
}

// Releases the dependents of a finished task and counts it on this lane's line. The first
// dependent that became ready and is not lock-step is handed back in *keep (when keep is not
// null) for this lane to run next, without a trip through the shared ready queue; the others are
// scheduled; a pinned dependent is kept only on lane 0 and goes to lane 0's queue otherwise.
// Parked lanes are woken by the scheduling of new work only: a lane that runs out of work checks
// for the end of the run itself and wakes the parked lanes then (see mcr_run).
static void mcr_complete(MCRTaskQueue* q, MCRTaskHandle t, u32 lane, u32 tag, u32* keep) {
  MCRTaskHandle batch[MCR_READY_BATCH];
  u32 n = 0;
  for (u32 e = __atomic_load_n(&q->tasks[t].edge_head, __ATOMIC_ACQUIRE); e != 0; e = q->edges[e - 1].next) {
    MCRTaskHandle u = q->edges[e - 1].task;
    u32* pending = &q->pending[u * MCR_PENDING_STRIDE];
    if (__atomic_sub_fetch(pending, 1u, __ATOMIC_ACQ_REL) == 0) {
      // A kept graph's count is restored for the next run by the lane that released the task
      // (nothing else touches it for the rest of this run), on the line it has just written: the
      // lane that releases a task in one run mostly releases it in the next as well.
      if (q->kept) __atomic_store_n(pending, q->tasks[u].dep_count, __ATOMIC_RELAXED);
      if (q->pinned[u]) {
        if (lane == 0 && keep && *keep == MCR_NO_TASK) *keep = u;
        else mcr_push_pinned(q, u);
        continue;
      }
      if (keep && *keep == MCR_NO_TASK && !q->lockstep[u]) {
        *keep = u;
        continue;
      }
      batch[n++] = u;
      if (n == MCR_READY_BATCH) {
        mcr_schedule(q, batch, n);
        n = 0;
      }
    }
  }
  if (n) mcr_schedule(q, batch, n);
  const u64 v = q->done[lane].done;
  const u64 count = (u32)(v >> 32) == tag ? (u32)v + 1 : 1;
  __atomic_store_n(&q->done[lane].done, ((u64)tag << 32) | count, __ATOMIC_RELEASE);
}

// Tasks completed in the run tagged `tag` (a line still tagged with an earlier run counts 0).
static u64 mcr_done_sum(const MCRTaskQueue* q, u32 lanes, u32 tag) {
  u64 sum = 0;
  for (u32 i = 0; i < lanes; i++) {
    const u64 v = __atomic_load_n(&q->done[i].done, __ATOMIC_SEQ_CST);
    if ((u32)(v >> 32) == tag) sum += (u32)v;
  }
  return sum;
}

// The tag of run `run` in the lanes' lines: odd, so never the 0 of a line not written yet.
static inline u32 mcr_run_tag(u32 run) { return (run << 1) | 1u; }

// Takes root `slot` of the first `home` ready slots (lane `slot`'s own) for run `tag`; false when
// a lane took it already.
static bool mcr_take_home(MCRTaskQueue* q, u32 slot, u32 tag) {
  u32* word = &q->done[slot].home;
  u32 v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  return v != tag && __atomic_compare_exchange_n(word, &v, tag, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

#if QX_DEBUG_CHECKS
// Replays the graph Kahn-style on copies of the pending counts: every task must be reachable.
static void mcr_check_graph(MCRTaskQueue* q) {
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u64 n = q->task_count;
  u32* pending = (u32*)arena_alloc(arena, n * sizeof(u32) + 4, 4, 0);
  u32* stack = (u32*)arena_alloc(arena, n * sizeof(u32) + 4, 4, 0);
  u64 top = 0;
  for (u64 i = 0; i < n; i++) {
    pending[i] = q->pending[i * MCR_PENDING_STRIDE];
    if (pending[i] == 0) stack[top++] = (u32)i;
  }
  u64 visited = 0;
  while (top) {
    u32 t = stack[--top];
    visited++;
    for (u32 e = q->tasks[t].edge_head; e != 0; e = q->edges[e - 1].next) {
      u32 u = q->edges[e - 1].task;
      if (u < n && --pending[u] == 0) stack[top++] = u;
    }
  }
  QX_ASSERTF(visited == n, "mcr dependency graph unreachable tasks: visited=% expected=% (dep cycle?)", visited, n);
  temp_scope_end(&scope);
}
#endif

// ---------------------------------------------------------------------------------------------
// Running

// Empties the queue: the graph, the queues and the counters. The lanes' lines need nothing: they
// are tagged with the run they were written in.
static void mcr_reset_all(MCRTaskQueue* q) {
  MCRCounters* c = q->counters;
  u64 tasks = q->task_count < q->task_capacity ? q->task_count : q->task_capacity;
  for (u64 t = 0; t < tasks; t++) {
    q->tasks[t].edge_head = 0;
    q->tasks[t].dependents = 0;
    q->pending[t * MCR_PENDING_STRIDE] = 0;
    q->lockstep[t] = 0;
    q->pinned[t] = 0;
  }
  q->edge_count = 0;
  u64 ready = c->ready_count < q->task_capacity ? c->ready_count : q->task_capacity;
  for (u64 s = 0; s < ready; s++) q->ready_published[s] = 0;
  u64 locksteps = c->lockstep_count < q->task_capacity ? c->lockstep_count : q->task_capacity;
  for (u64 s = 0; s < locksteps; s++) {
    q->lockstep_published[s] = 0;
    q->lockstep_finished[s] = 0;
  }
  u64 pins = c->pinned_count < q->task_capacity ? c->pinned_count : q->task_capacity;
  for (u64 s = 0; s < pins; s++) q->pinned_slots[s] = 0;
  c->pinned_count = 0;
  c->first_asleep = 0;
  c->lockstep_count = 0;
  c->ready_count = 0;
  c->ready_cursor = 0;
  c->wake = 0;
  c->parked = 0;
  c->wake_sleepers = 0;
  c->over = 0;
  q->fill_ready = 0;
  q->fill_lockstep = 0;
  q->kept = 0;
  __atomic_store_n(&q->task_count, 0ull, __ATOMIC_RELEASE);
}

static void mcr_clear_all(MCRTaskQueue* q) { mcr_reset_all(q); }

// The end of a run of a kept graph: the tasks, edges and (restored) pending counts stay; the roots
// are queued again in their slots; the rest of the queues and the counters start over.
static void mcr_reset_kept(MCRTaskQueue* q) {
  MCRCounters* c = q->counters;
  u64 ready = c->ready_count < q->task_capacity ? c->ready_count : q->task_capacity;
  // The roots' slots keep their flags (their lanes take them by the lanes' home words).
  for (u64 s = q->fill_ready; s < ready; s++) q->ready_published[s] = 0;
  u64 locksteps = c->lockstep_count < q->task_capacity ? c->lockstep_count : q->task_capacity;
  for (u64 s = 0; s < locksteps; s++) {
    if (s >= q->fill_lockstep) q->lockstep_published[s] = 0;
    q->lockstep_finished[s] = 0;
  }
  u64 pins = c->pinned_count < q->task_capacity ? c->pinned_count : q->task_capacity;
  for (u64 s = 0; s < pins; s++) q->pinned_slots[s] = 0;
  c->pinned_count = 0;
  c->first_asleep = 0;
  c->lockstep_count = q->fill_lockstep;
  c->ready_count = q->fill_ready;
  c->ready_cursor = 0;
  c->wake = 0;
  c->parked = 0;
  c->wake_sleepers = 0;
  c->over = 0;
}

void mcr_keep(MCRTaskQueue* q) {
  mcr_settle(q);
  q->kept = 1;
}

void mcr_clear(MCRTaskQueue* q) {
  mcr_settle(q);
  if (q->kept) mcr_clear_all(q);
}

void mcr_defer_exit(MCRTaskQueue* q, bool on) {
  if (!on) mcr_settle(q);
  q->exit_deferred = on ? 1 : 0;
}

// True when every lane has entered the run tagged `tag`.
static bool mcr_lanes_entered(const MCRTaskQueue* q, u32 lanes, u32 tag) {
  for (u32 l = 1; l < lanes; l++)
    if (__atomic_load_n(&q->done[l].entered, __ATOMIC_ACQUIRE) != tag) return false;
  return true;
}

// Lane 0: waits until the word `field` of every other lane's line holds `tag` (the lane entered
// or left the run tagged `tag`).
static void mcr_wait_lanes_at(const MCRTaskQueue* q, u32 lanes, u32 tag, u32 MCRDoneLine::*field) {
  u64 last_offer = 0;  // read from the clock once a wait is seen
  for (u32 l = 1; l < lanes; l++) {
    u32 spins = 0;
    while (__atomic_load_n(&(q->done[l].*field), __ATOMIC_ACQUIRE) != tag) {
      if (last_offer == 0) last_offer = os_time_ns();
      os_spin_pause();
      if (++spins >= MCR_SPIN_BEFORE_OFFER) {
        os_offer_spaced(&last_offer, os_time_ns(), false);
        spins = 0;
      }
    }
  }
}

// Lane 0 after a run tagged `tag` on `lanes` lanes: waits until every other lane has left it,
// moves the run number on and resets the queue.
static void mcr_exit_wait(MCRTaskQueue* q, u32 lanes, u32 tag) {
  McrZone zone;
  mcr_zone_begin(&zone, "mcr_exit_departed");
  mcr_wait_lanes_at(q, lanes, tag, &MCRDoneLine::left);
  __atomic_store_n(&q->run, q->run + 1, __ATOMIC_RELAXED);
  mcr_zone_end(&zone);
  if (q->kept) mcr_reset_kept(q);
  else mcr_reset_all(q);
}

void mcr_settle(MCRTaskQueue* q) {
  if (!q->unsettled) return;
  q->unsettled = 0;
  mcr_exit_wait(q, q->unsettled_lanes, q->unsettled_tag);
}

// What a lane's watch for work and its parking read of the run it is in.
struct McrLaneView {
  MCRCounters* c;  // the counters the run entered with
  u32 lane, lanes, tag, home;
  u64 next_lockstep, next_pinned;
};

// Watches for work (or the end) with plain reads for a short while before the lane parks; true
// when some came. Lane 0 also notes when every lane has entered the run.
static inline __attribute__((always_inline)) bool mcr_watch_for_work(MCRTaskQueue* q, const McrLaneView* v,
                                                                     bool* all_entered) {
  MCRCounters* c = v->c;
  const u32 lane = v->lane, lanes = v->lanes, tag = v->tag, home = v->home;
  const u64 next_lockstep = v->next_lockstep, next_pinned = v->next_pinned;
  const u64 spin_start = os_time_ns();
  for (u32 i = 1;; i++) {
    if (lane == 0 && !*all_entered) *all_entered = mcr_lanes_entered(q, lanes, tag);
    if (next_lockstep < __atomic_load_n(&c->lockstep_count, __ATOMIC_ACQUIRE) ||
        (lane == 0 && mcr_pinned_next(q, next_pinned) != 0) ||
        home + __atomic_load_n(&c->ready_cursor, __ATOMIC_ACQUIRE) <
            __atomic_load_n(&c->ready_count, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&c->over, __ATOMIC_ACQUIRE)) {
      return true;
    }
    os_spin_pause();
    if ((i & 15) == 0 && os_time_ns() - spin_start >= MCR_PARK_SPIN_NS) return false;
  }
}

// Parks the lane until work or the end comes: announces it, then looks again so that a wake-up in
// between is not lost, and sleeps. Lane 0 also says it sleeps and looks at its pinned queue again
// (mcr_push_pinned). False when the run is over.
static inline __attribute__((always_inline)) bool mcr_park_lane(MCRTaskQueue* q, const McrLaneView* v, u64 total) {
  MCRCounters* c = v->c;
  const u32 lane = v->lane, lanes = v->lanes, tag = v->tag, home = v->home;
  const u64 next_lockstep = v->next_lockstep, next_pinned = v->next_pinned;
  McrZone zone;
  u32 g = __atomic_load_n(&c->wake, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&c->parked, 1u, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (lane == 0) __atomic_store_n(&c->first_asleep, 1u, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  bool work = next_lockstep < __atomic_load_n(&c->lockstep_count, __ATOMIC_SEQ_CST) ||
              (lane == 0 && mcr_pinned_next(q, next_pinned) != 0) ||
              home + __atomic_load_n(&c->ready_cursor, __ATOMIC_SEQ_CST) <
                  __atomic_load_n(&c->ready_count, __ATOMIC_SEQ_CST) ||
              mcr_done_sum(q, lanes, tag) == total;
  if (!work) {
    mcr_zone_begin(&zone, "mcr_park");
    lane_barrier_block(&c->wake, g, &c->wake_sleepers, MCR_BARRIER_NAME, nullptr, 0, nullptr);
    mcr_zone_end(&zone);
  }
  if (lane == 0) __atomic_store_n(&c->first_asleep, 0u, __ATOMIC_RELAXED);
  // Woken by the end of the run: no wake-up can be owed any more, and the count of parked lanes
  // starts over with the next run.
  if (__atomic_load_n(&c->over, __ATOMIC_ACQUIRE)) return false;
  __atomic_sub_fetch(&c->parked, 1u, __ATOMIC_SEQ_CST);
  return true;
}

// The exit: every task has finished, so a lane may leave at once; lane 0 waits until every other
// lane has left the loop and then resets the queue (mcr_exit_wait), or, when its exit is
// deferred, leaves that to mcr_settle. Each lane says so on its own line (the run's number moves
// on only after that wait), so lanes leaving together do not queue up for one shared line, and
// lane 0 reads the lines side by side. The departures are the exit's only crossing: an all-lane
// barrier here as well would only hold the other lanes back until lane 0 had arrived.
static inline void mcr_leave_run(MCRTaskQueue* q, u32 lane, u32 lanes, u32 tag, bool all_entered) {
  if (lane != 0) {
    __atomic_store_n(&q->done[lane].left, tag, __ATOMIC_RELEASE);
    return;
  }
  if (q->exit_deferred && lanes > 1) {
    // Every lane must have entered the run before lane 0 goes on: a lane that came to the run only
    // after the caller had moved on (a lane that finds the next run opened, say) might never enter
    // it and never leave it. The lanes mostly entered long before; lane 0 mostly saw that while it
    // waited for work.
    if (!all_entered) mcr_wait_lanes_at(q, lanes, tag, &MCRDoneLine::entered);
    q->unsettled = 1;
    q->unsettled_lanes = lanes;
    q->unsettled_tag = tag;
    return;
  }
  mcr_exit_wait(q, lanes, tag);
}

void mcr_run(MCRTaskQueue* q) {
  ThreadContext* ctx = tctx_get();
  u32 lanes = (ctx && ctx->group_lanes) ? ctx->group_lanes : 1;
  u32 lane = ctx ? ctx->group_lane : 0;

  // Lane 0 settles a run it left early before any lane can enter this one.
  if (lane == 0) mcr_settle(q);
#if QX_DEBUG_CHECKS
  lane_group_sync(q->group, lanes);
  if (lane == 0) mcr_check_graph(q);
#endif

  McrZone zone;
  mcr_zone_begin(&zone, "mcr_entry_barrier");
  lane_group_sync(q->group, lanes);
  mcr_zone_end(&zone);
  mcr_run_entered(q);
}

void mcr_run_entered(MCRTaskQueue* q) {
  ThreadContext* ctx = tctx_get();
  u32 lanes = (ctx && ctx->group_lanes) ? ctx->group_lanes : 1;
  u32 lane = ctx ? ctx->group_lane : 0;
  McrZone zone;
  // Read after the entry: the filling lane may have grown the queue (and moved its counters) just
  // before it.
  MCRCounters* c = q->counters;

  QX_ASSERTF(lane != 0 || !q->unsettled,
             "mcr_run_entered: the last run is not settled (mcr_settle before opening a run)");
  u64 next_lockstep = 0;
  u64 next_pinned = 0;  // lane 0: the next slot of the pinned queue
  u32 keep = MCR_NO_TASK;  // a dependent this lane released and runs next itself
  // The run's tag in the lanes' lines (lane 0 moves the run number on only once every lane left).
  const u32 tag = mcr_run_tag(__atomic_load_n(&q->run, __ATOMIC_RELAXED));
  __atomic_store_n(&q->done[lane].entered, tag, __ATOMIC_RELEASE);
  // Lane 0: every lane has entered this run (a deferred exit waits for that, below).
  bool all_entered = lanes == 1;
  // Roots in the first `home` slots go by slot to lane: each is taken by a compare-and-swap of the
  // home word on its lane's line, by its own lane here or, once out of work, by any other lane
  // (so that a late lane's root does not wait for it). The cursor hands out the slots after them.
  const u32 home = q->fill_ready < lanes ? q->fill_ready : lanes;
  if (lane < home && mcr_take_home(q, lane, tag)) keep = q->ready[lane];
  for (;;) {
    if (next_lockstep < __atomic_load_n(&c->lockstep_count, __ATOMIC_ACQUIRE)) {
      mcr_zone_begin(&zone, "mcr_lockstep_wait");
      mcr_wait_published(&q->lockstep_published[next_lockstep]);
      mcr_zone_end(&zone);
      MCRTaskHandle h = q->lockstep_queue[next_lockstep];
      q->tasks[h].fn(q->tasks[h].arg);
      if (__atomic_add_fetch(&q->lockstep_finished[next_lockstep], 1u, __ATOMIC_ACQ_REL) == lanes)
        mcr_complete(q, h, lane, tag, keep == MCR_NO_TASK ? &keep : nullptr);
      next_lockstep++;
      continue;
    }
    if (lane == 0 && keep == MCR_NO_TASK) {
      const u32 pinned = mcr_pinned_next(q, next_pinned);
      if (pinned != 0) {
        keep = pinned - 1;
        next_pinned++;
      }
    }
    if (keep != MCR_NO_TASK) {
      MCRTaskHandle h = (MCRTaskHandle)keep;
      keep = MCR_NO_TASK;
      q->tasks[h].fn(q->tasks[h].arg);
      mcr_complete(q, h, lane, tag, &keep);
      continue;
    }
    u64 cursor = __atomic_load_n(&c->ready_cursor, __ATOMIC_ACQUIRE);
    if (home + cursor < __atomic_load_n(&c->ready_count, __ATOMIC_ACQUIRE)) {
      if (!__atomic_compare_exchange_n(&c->ready_cursor, &cursor, cursor + 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED))
        continue;
      const u64 slot = home + cursor;
      mcr_wait_published(&q->ready_published[slot]);
      MCRTaskHandle h = q->ready[slot];
      q->tasks[h].fn(q->tasks[h].arg);
      mcr_complete(q, h, lane, tag, &keep);
      continue;
    }
    // Out of work. When another lane has found every task finished, leave at once; when this lane
    // finds it, say so (beside the wake-up word that parked lanes watch), wake the parked lanes
    // (completions do not wake them) and leave. Only the finder writes a shared line: the lanes
    // it ends leave on reading the flag, without adding to the run's tail.
    if (__atomic_load_n(&c->over, __ATOMIC_ACQUIRE)) break;
    u64 total = __atomic_load_n(&q->task_count, __ATOMIC_ACQUIRE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (mcr_done_sum(q, lanes, tag) == total) {
      if (!__atomic_load_n(&c->over, __ATOMIC_RELAXED)) __atomic_store_n(&c->over, 1u, __ATOMIC_RELEASE);
      mcr_wake_parked(q);
      break;
    }
    // A root still waiting for its late lane is taken here (the lanes' lines were just read).
    for (u32 l = 0; l < home && keep == MCR_NO_TASK; l++)
      if (l != lane && mcr_take_home(q, l, tag)) keep = q->ready[l];
    if (keep != MCR_NO_TASK) continue;

    // Every root was taken (above): only released tasks, lock-step tasks and the end can come,
    // mostly within a few microseconds. The lane first watches for them with plain reads, without
    // counting itself as parked: nobody owes it a wake-up call meanwhile, so the lanes that queue
    // work or end the run make none (an add on the wake-up word, whose line every watching lane
    // holds, and a fence, before the queueing lane can go on), and a lane that finds work need not
    // take itself off the count, a line every such lane would write in turn. (The barrier's wait
    // offers the processor between its rounds of reads, and an offer, a system call, leaves the
    // lane blind while it lasts.) Lane 0 watches its pinned queue's next slot as well.
    McrLaneView view = {c, lane, lanes, tag, home, next_lockstep, next_pinned};
    if (mcr_watch_for_work(q, &view, &all_entered)) continue;

    if (!mcr_park_lane(q, &view, total)) break;
  }

  mcr_leave_run(q, lane, lanes, tag, all_entered);
}
