// The multicore task runtime: a graph of small tasks with dependency edges, run on every lane of
// a group at once. One lane fills the graph; every lane then calls mcr_run, which takes ready
// tasks from a shared queue, runs lock-step tasks on every lane, releases dependents as tasks
// finish, parks idle lanes on an address wait, and returns with the queue empty again (lane 0
// returns once the other lanes have left and the queue is reset).
//
// A lane that releases dependents keeps the first one that is not lock-step and runs it next
// itself; the others go to the shared queue. Parked lanes are woken when work is queued and when
// a lane that ran out of work finds every task finished.
//
// The ready tasks queued while the graph was filled (its roots) go to the lanes by slot first:
// lane l starts with root l, so that a graph run again and again keeps each chain of work on the
// same lane and its data in that lane's caches. A root whose lane is late is taken by another.
//
// A task can be pinned to lane 0 (mcr_task_pin_first): whichever lane releases it, lane 0 runs it,
// so that work that must wait for lane 0 anyway (the end of the run) keeps its data in lane 0's
// caches from one run to the next. A kept graph's pending counts are restored by the lane that
// releases each task, on the line it has just written.
//
// Lane 0 may leave a run as soon as every task has finished (mcr_defer_exit): the wait for the
// other lanes to leave and the queue's reset then come with mcr_settle, before the next run.
//
// A filled graph can be kept (mcr_keep): its run then leaves the graph in the queue, every
// pending count restored and the roots queued again, and the next mcr_run runs it once more
// without a refill, until mcr_clear empties the queue.
#pragma once

#include "lib/base/base_arena.h"
#include "os/lanes/os_lanes.h"

// ---------------------------------------------------------------------------------------------
// Records

// A task's index in its queue (0 ... 65,535); valid until the run that follows ends.
typedef u16 MCRTaskHandle;
typedef void (*MCRTaskFn)(void* arg);

// Edges per task that mcr_init sizes the queue for.
static constexpr u32 MCR_EDGES_PER_TASK = 32;
// Newly ready tasks released together after a task finishes.
static constexpr u32 MCR_READY_BATCH = 16;
// Words per task in `pending`: each count on a cache line of its own, so that lanes finishing
// neighbouring tasks do not contend for one line.
static constexpr u32 MCR_PENDING_STRIDE = 16;
// The largest task handle.
static constexpr u32 MCR_MAX_TASK_HANDLE = 65535;
// The barrier name the watchdog prints for lanes parked in a run.
#define MCR_BARRIER_NAME "the MCR task queue"

struct MCRTask {
  MCRTaskFn fn;
  void* arg;
  u32 edge_head;   // index + 1 of the first edge out of this task; 0 = none
  u32 dependents;  // edges out of this task
  u32 dep_count;   // dependencies it was added with (a kept graph restores its pending count)
};

struct MCREdge {
  u32 next;            // index + 1 of the next edge of the same task; 0 = end
  MCRTaskHandle task;  // the dependent
};

// Hot counters, each on its own cache line.
struct alignas(64) MCRCounters {
  alignas(64) u64 ready_count;   // ready slots handed out
  alignas(64) u64 ready_cursor;  // next ready slot to take
  alignas(64) u32 wake;          // generation word parked lanes sleep on
  u32 over;                      // 1 once a lane found every task of the run finished (read with wake)
  alignas(64) u32 parked;        // lanes parked or about to park
  alignas(64) u32 wake_sleepers;
  alignas(64) u64 lockstep_count;
  alignas(64) u64 pinned_count;  // slots of the pinned queue handed out
  u32 first_asleep;              // 1 while lane 0 waits in the barrier's wait (a pinned task wakes it)
};

// Per lane slot, each word tagged with a run (its number times 2, plus 1): tasks this lane
// completed (tag in the high half), the last run it left (written by this lane alone), the last
// run whose root in this lane's home slot was taken (mostly by this lane), and the last run it
// entered.
struct alignas(64) MCRDoneLine {
  u64 done;
  u32 left;
  u32 home;
  u32 entered;  // the last run this lane entered (written by this lane alone)
};

struct MCRTaskQueue {
  MCRTask* tasks;
  u64 task_count;  // tasks added since the last run
  u32* pending;    // per task, at [task * MCR_PENDING_STRIDE]: dependencies not yet finished
  MCREdge* edges;
  u32 edge_count;
  u32 edge_capacity;
  MCRTaskHandle* ready;     // ready queue handles
  u32* ready_published;     // per ready slot: 1 once its handle is written
  u8* lockstep;             // per task: 1 for a lock-step task
  MCRTaskHandle* lockstep_queue;
  u32* lockstep_published;
  u32* lockstep_finished;   // per lock-step slot: lanes that ran it
  MCRCounters* counters;
  LaneGroup* group;         // the entry barrier
  MCRDoneLine* done;        // QX_MAX_LANES lines
  u32 task_capacity;
  u32 fill_ready;           // ready slots queued while filling (the roots)
  u32 fill_lockstep;        // lock-step slots queued while filling
  u32 kept;                 // 1: runs leave the graph in the queue (mcr_keep)
  u32 run;                  // runs ended so far (moved on by lane 0 once every lane has left a run)
  u8* pinned;               // per task: 1 for a task that lane 0 runs (mcr_task_pin_first)
  u32* pinned_slots;        // lane 0's queue: per slot, the pinned task's handle + 1 once queued
  u32 exit_deferred;        // 1: lane 0 leaves a run without waiting for the others (mcr_defer_exit)
  u32 unsettled;            // 1: a run ended whose departures and reset are owed (mcr_settle)
  u32 unsettled_lanes;      // that run's lanes
  u32 unsettled_tag;        // and its tag in the lanes' lines
};

// ---------------------------------------------------------------------------------------------
// Creation

// A new, empty queue of `task_capacity` tasks (0 counts as 1) and 32 edges per task.
MCRTaskQueue* mcr_init(MCRTaskQueue* out, const Allocator* allocator, u32 task_capacity);
// Creates or grows the storage of an empty queue; smaller requests change nothing. Growing drops
// a kept graph.
void mcr_queue_create_ex(MCRTaskQueue* queue, const Allocator* allocator, u32 task_capacity, u32 edge_capacity);

// ---------------------------------------------------------------------------------------------
// Filling (one lane, before the run)

// A normal task that runs once after every listed dependency finished.
MCRTaskHandle mcr_task_add(MCRTaskQueue* queue, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps, u16 dep_count);
// A lock-step task: fn runs once on every lane of the group.
MCRTaskHandle mcr_task_add_lockstep(MCRTaskQueue* queue, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps,
                                    u16 dep_count);
MCRTaskHandle mcr_task_add_ex(MCRTaskQueue* queue, MCRTaskFn fn, void* arg, const MCRTaskHandle* deps, u16 dep_count,
                              bool lockstep);

// Pins a filled task to lane 0 of the group (the filling lane): whichever lane releases it, lane 0
// runs it (and, as any lane does, keeps the first dependent it releases to run next). A task
// without dependencies goes by slot as every root does (root 0 is lane 0's). On the filling lane,
// before the run; a kept graph keeps its pins.
void mcr_task_pin_first(MCRTaskQueue* queue, MCRTaskHandle task);

// Keeps the filled graph (on the filling lane, before mcr_run): each run leaves it in the queue
// ready to run again; nothing can be added until mcr_clear.
void mcr_keep(MCRTaskQueue* queue);
// Empties a queue that keeps a graph (between runs, on one lane); nothing when it keeps none.
void mcr_clear(MCRTaskQueue* queue);

// ---------------------------------------------------------------------------------------------
// Running

// Called by every lane of the current group at the same point; returns when every task of the
// graph has finished, with the queue empty again (or, for a kept graph, ready to run again).
void mcr_run(MCRTaskQueue* queue);
// With `on`, lane 0 leaves each run as soon as every task of it has finished, without waiting for
// the other lanes to leave it too: that wait and the queue's reset are owed until mcr_settle. The
// filling and running calls settle a run owed first; a caller of mcr_run_entered, which opens the
// run to the other lanes itself, calls mcr_settle before it does (lane 0 asserts it). On the
// filling lane, between runs.
void mcr_defer_exit(MCRTaskQueue* queue, bool on);
// Waits until every lane has left the last run and resets the queue for the next one, when lane 0
// left that run without (mcr_defer_exit); nothing otherwise. On the filling lane, between runs.
void mcr_settle(MCRTaskQueue* queue);

// mcr_run without its entry barrier, for a caller that has made the filled graph visible to every
// lane itself (each lane calls it only after acquiring what the filling lane released once it had
// filled the graph): a lane starts on the graph as soon as it sees it, without waiting for the rest.
void mcr_run_entered(MCRTaskQueue* queue);
