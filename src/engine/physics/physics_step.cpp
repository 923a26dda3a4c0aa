// The step pipeline: every lane of the calling lane group enters physics_step with the same world
// and description and the lanes share the stages without locks. Serial pieces and fixed chunks
// are claimed by compare-and-swap of a claim word to the stage's sequence number; open-ended work
// is taken through chunk counters; between stages the lanes meet at named waits on one completion
// counter that only grows.
#include "engine/physics/physics_hit_events.h"
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_lanes.h"
#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics/physics_sensor.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// Claim rows.
enum : u32 {
  PHYS_ROW_INTEGRATE = 24,
  PHYS_ROW_FINALIZE = 26,
  PHYS_ROW_FINALIZE_TAIL = 27,
  PHYS_ROW_SLEEP = 28,
  PHYS_ROW_COMMANDS = 29,
  PHYS_ROW_S3_TASKS = 30,
  PHYS_ROW_CONTACT_STATES = 31,
  PHYS_ROW_EARLY_INTEGRATE = 32,
  PHYS_ROW_PAIR_MERGE = 33,
  PHYS_ROW_REFIT = 34,
  PHYS_ROW_VEHICLE_HOOK = 35,
  PHYS_ROW_COMMANDS_AFTER_HOOK = 36,
  PHYS_ROW_CREATED_HOOK = 37,
  PHYS_ROW_NARROW = 38,  // 38..41: PHYS_NARROW_CHUNKS_PER_LANE words per lane
  PHYS_ROW_PREPARE = 42,
  PHYS_STEP_EPOCH = 0x100000,
  PHYS_BODY_CHUNK = 64,
  PHYS_PREPARE_CHUNK = 4,
  PHYS_COUNTER_WHEELS = 0,
  PHYS_COUNTER_NARROW = 1,
  PHYS_COUNTER_PREPARE = 2,
  PHYS_COUNTER_SENSORS = 4,
  PHYS_COUNTER_STRIDE = 8,  // u64 words per counter (one cache line each)
  PHYS_REFIT_DEPTH = 3,     // the shared refit's subtrees hang this many levels below the root
};

static_assert((u32)PHYS_ROW_NARROW + (u32)PHYS_NARROW_CHUNKS_PER_LANE / (u32)PHYS_SOLVE_CHUNKS_PER_LANE <= (u32)PHYS_ROW_PREPARE &&
                  (u32)PHYS_ROW_PREPARE < (u32)PHYS_CLAIM_ROWS &&
                  (u32)PHYS_NARROW_CHUNKS_PER_LANE % (u32)PHYS_SOLVE_CHUNKS_PER_LANE == 0,
              "the narrowphase's claim rows");

// What each lane keeps while it runs a step: every lane computes the same numbers and targets.
struct PhysStepRun {
  PhysicsWorld* world;
  PhysSim* sim;
  const PhysicsStepDesc* desc;
  u32 lane;
  u32 lanes;
  u64 seq;
  u32 target;
  bool help_rebuild;  // the awake-body tree's rebuild may have subtasks to run
  u64 narrow_seq;     // the narrowphase's sequence number in this step
  // While watching, a report of finished chunks that carries the completion counter to `goal`
  // sets `reached_goal`: exactly one report in the step does.
  bool watch_goal;
  bool reached_goal;
  u32 goal;
  u64 finalize_seq;   // the finalize pass's sequence number in this step
  u32 refit_depth;    // levels below the root whose moved subtrees the lanes refitted together
  bool sleep_in_tail; // hit events and island sleep wait for the sensor stage's tail
};

static u64* phys_claim_row(PhysicsWorld* w, u32 row) {
  return w->claim_rows + (u64)row * PHYS_SOLVE_CHUNKS_PER_LANE * w->lane_count;
}

static bool phys_claim(PhysicsWorld* w, u32 row, u32 k, u64 seq) {
  u64* word = phys_claim_row(w, row) + k;
  u64 cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  while (cur < seq) {
    if (__atomic_compare_exchange_n(word, &cur, seq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  }
  return false;
}

static void phys_complete(PhysicsWorld* w, u32 units) {
  if (units) __atomic_fetch_add(&w->completion, units, __ATOMIC_ACQ_REL);
}

// Waiting lanes only read the counter's line (a locked read by every waiting lane would take the
// line from the lanes about to report); the fence after a reached target keeps the full barrier
// the step's waits have always given.
static bool phys_reached(PhysStepRun* r) {
  u32 c = __atomic_load_n(&r->world->completion, __ATOMIC_ACQUIRE);
  if ((i32)(c - r->target) < 0) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return true;
}

// Runs one subtask of the awake-body tree's rebuild; the subtask that completes it counts its unit.
static bool phys_help_rebuild(PhysStepRun* r) {
  if (!r->help_rebuild) return false;
  PhysicsWorld* w = r->world;
  Allocator a;
  arena_allocator(&a, w->step_lanes[r->lane].arena);
  u32 bits = phys_tree_rebuild_run(&w->trees[0], &a);
  if (bits & PHYS_TREE_RUN_FINISHED) phys_complete(w, 1);
  return (bits & PHYS_TREE_RUN_WORKED) != 0;
}

// Spins until the completion counter reaches the lane's target (paced by PhysSpin); a waiting lane
// helps the tree rebuild while it runs.
static void phys_wait(PhysStepRun* r, const char* name) {
  (void)name;
  PhysSpin spin;
  phys_spin_begin(&spin);
  for (;;) {
    if (phys_reached(r)) return;
    if (phys_help_rebuild(r)) continue;
    phys_spin_pause(&spin);
  }
}

// Adds finished units to the completion counter; while the lane watches for its goal, notes
// whether this add is the one that carried the counter to it.
static void phys_report(PhysStepRun* r, u32 units) {
  u32 before = __atomic_fetch_add(&r->world->completion, units, __ATOMIC_ACQ_REL);
  if (r->watch_goal && (i32)(before - r->goal) < 0 && (i32)(before + units - r->goal) >= 0) r->reached_goal = true;
}

// Fixed chunks of a claim row, each lane starting at its even share and trying each chunk once.
template <typename F>
static void phys_run_chunks(PhysStepRun* r, u32 row, u32 chunks, F fn) {
  r->seq++;
  if (chunks == 0) return;
  if (r->lanes >= chunks && r->lane >= chunks) {
    r->target += chunks;
    return;
  }
  u32 start = r->lanes < chunks ? (u32)(((u64)r->lane * chunks) / r->lanes) : r->lane % chunks;
  u32 done = 0;
  for (u32 i = 0; i < chunks; ++i) {
    u32 k = (start + i) % chunks;
    if (!phys_claim(r->world, row, k, r->seq)) continue;
    fn(k);
    ++done;
  }
  r->target += chunks;
  if (done) phys_report(r, done);
}

template <typename F>
static void phys_run_serial(PhysStepRun* r, u32 row, F fn) {
  phys_run_chunks(r, row, 1, [&](u32) { fn(); });
}

// Chunks taken one at a time through a chunk counter: (sequence << 32) | next chunk.
template <typename F>
static u32 phys_run_counter(PhysStepRun* r, u32 counter, u32 chunks, F fn) {
  r->seq++;
  u64* word = r->world->chunk_counters + (u64)counter * PHYS_COUNTER_STRIDE;
  u32 seq = (u32)r->seq;
  u32 done = 0;
  while (chunks) {
    u64 cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    i32 age = (i32)((u32)(cur >> 32) - seq);
    if (age > 0) break;
    u32 index = age < 0 ? 0 : (u32)cur;
    if (index >= chunks) break;
    u64 next = ((u64)seq << 32) | (index + 1);
    if (!__atomic_compare_exchange_n(word, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
    fn(index, done == 0);
    ++done;
  }
  r->target += chunks;
  return done;
}

static u32 phys_chunk_cap(const PhysicsWorld* w) { return 4 * w->lane_count; }

static u32 phys_body_chunks(const PhysicsWorld* w, u32 count, u32 rows_per_chunk = PHYS_BODY_CHUNK) {
  u32 chunks = (count + rows_per_chunk - 1) / rows_per_chunk;
  return chunks < phys_chunk_cap(w) ? chunks : phys_chunk_cap(w);
}

static void phys_chunk_range(u32 count, u32 chunks, u32 k, u32* first, u32* end) {
  *first = (u32)(((u64)count * k) / chunks);
  *end = (u32)(((u64)count * (k + 1)) / chunks);
}

// ---- stage 1 ---------------------------------------------------------------------------------

// Room in the awake set for every body that could wake before integration, so that stage 4 never
// moves the awake rows.
static void phys_reserve_for_wakes(PhysicsWorld* w) {
  u32 sleeping = 0;
  for (u32 i = PHYS_SET_FIRST_SLEEPING; i < w->set_count; ++i) sleeping += w->sets[i].live ? w->sets[i].count : 0;
  phys_body_set_reserve(w, PHYS_SET_AWAKE, w->sets[PHYS_SET_AWAKE].count + sleeping);
  phys_body_set_reserve(w, PHYS_SET_AWAKE, 1);
}

static void phys_command_stage(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  bool pending = false;
  w->pending_flag = 0;
  for (u32 l = 0; l < w->lane_count; ++l) {
    const PhysLaneCommands* lc = &w->lane_commands[l];
    if (lc->count || lc->prepared_count || lc->held_count || lc->marked) pending = true;
    if (lc->prepared_count || lc->marked) w->pending_flag = 1;
  }
  w->commands_applied = 0;
  w->stale_commands = 0;
  w->created_bodies = 0;
  w->destroyed_bodies = 0;
  w->sets_woken = 0;
  pending = pending || w->moved_kinematic_count != 0 || w->pending_subtree_count != 0;
  w->s1_pending = pending;
  if (pending) {
    Allocator a;
    arena_allocator(&a, w->step_arena);
    phys_create_prepared(w, &a);
  }
  w->s1_deferred = r->desc->created_hook && w->created_count != 0;
  w->s1_created_total = w->s1_deferred ? w->created_count : 0;
  if (!w->s1_deferred) {
    phys_s1_apply(w, r->desc, pending);
    phys_reserve_for_wakes(w);
  }
  w->s1_awake_count = w->sets[PHYS_SET_AWAKE].count;
}

// ---- step context ----------------------------------------------------------------------------

static void phys_softness(f32 hertz, f32 zeta, f32 h, f32 out[3]) {
  if (hertz == 0.0f) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  f32 omega = PHYS_TWO_PI * hertz;
  f32 d = omega * h;
  f32 a2 = d * (d + 2.0f * zeta);
  f32 impulse = 1.0f / (1.0f + a2);
  f32 mass = a2 * impulse;
  f32 bias = omega / (d + 2.0f * zeta);
  out[0] = bias * mass;
  out[1] = mass;
  out[2] = impulse;
}

static void phys_step_context(const PhysicsWorld* w, f32 dt, PhysStepContext* c) {
  memset(c, 0, sizeof(*c));
  bool run = dt > 0.0f;
  c->gravity = w->gravity;
  c->dt = dt;
  c->substep_count = run ? w->substep_count : 0;
  c->h = run ? dt / (f32)w->substep_count : 0.0f;
  c->inv_dt = run ? 1.0f / dt : 0.0f;
  c->substep_rate = run ? (f32)w->substep_count / dt : 0.0f;
  c->max_linear_speed = w->max_linear_speed;
  c->max_angular_speed = c->inv_dt * PHYS_QUARTER_TURN;
  c->gyroscopic = w->step_option == 0;
  c->sensors = w->sensor_row_count != 0;
  f32 hertz = w->contact_hertz < 0.125f * c->substep_rate ? w->contact_hertz : 0.125f * c->substep_rate;
  phys_softness(hertz, w->contact_damping_ratio, c->h, c->contact_softness);
  phys_softness(2.0f * hertz, 0.5f * w->contact_damping_ratio, c->h, c->joint_softness);
  c->contact_speed = w->contact_speed;
  c->contact_threshold = w->contact_threshold;
  c->contact_reports = w->contact_reports;
}

// ---- stage 3 ---------------------------------------------------------------------------------

// The contact of narrowphase item k: colours 0..23 (regular list, then mesh list), then the awake list.
struct PhysNarrowMap {
  u32 ends[2 * PHYS_COLOR_COUNT + 1];
};

static void phys_narrow_map(const PhysicsWorld* w, PhysNarrowMap* m) {
  u32 n = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    n += w->solver.colors[c].contact_lanes;
    m->ends[2 * c] = n;
    n += w->solver.colors[c].mesh_count;
    m->ends[2 * c + 1] = n;
  }
  n += w->sim->awake_count;
  m->ends[2 * PHYS_COLOR_COUNT] = n;
}

// A colour's mesh pairs come in the solver's last layout order (by manifold count, then by their
// pieces' awake rows) while that layout still covers the list, so that a lane's share of the
// narrowphase holds about the pieces its finalize chunks held; items may run in any order.
// Where a walk over the items stands: the list it is in and the item that list begins with.
struct PhysNarrowCursor {
  u32 list;
  u32 begin;
};

// Item k, for k at or past the cursor's list (a chunk walks its items in order).
static u32 phys_narrow_item(const PhysicsWorld* w, const PhysNarrowMap* m, u32 k, PhysNarrowCursor* at) {
  u32 i = at->list, begin = at->begin;
  while (i < 2 * PHYS_COLOR_COUNT && k >= m->ends[i]) begin = m->ends[i++];
  at->list = i;
  at->begin = begin;
  if (i == 2 * PHYS_COLOR_COUNT) return w->sim->awake_list[k - begin];
  const PhysGraphColor* c = &w->solver.colors[i / 2];
  if (!(i & 1)) return c->contact_ids[k - begin];
  u32 j = k - begin;
  if (c->mesh_order && c->mesh_order_count == c->mesh_count) j = c->mesh_order[j];
  return c->mesh_ids[j];
}

// What a contact's narrowphase reads first, fetched ahead: a chunk's contacts lie scattered over
// the contact array (they are listed by colour), as do their shapes, bodies and touches, and in a
// large pile the step waited on each of those loads in turn. `depth` 0 is the contact itself, 1
// what it names (shapes, slots, touch), 2 what the slots name (the bodies' rows).
static inline __attribute__((always_inline)) void phys_narrow_prefetch(const PhysicsWorld* w, u32 ci, u32 depth) {
  const PhysSim* s = w->sim;
  const PhysContact* c = &s->contacts[ci];
  if (depth == 0) {
    phys_prefetch_bytes(c, sizeof(PhysContact));
    return;
  }
  if (depth == 1) {
    phys_prefetch(&w->shapes[c->shape_a].fat);
    phys_prefetch(&w->shapes[c->shape_b].fat);
    phys_prefetch(&w->slots[c->body_a]);
    phys_prefetch(&w->slots[c->body_b]);
    if ((c->flags & PHYS_CONTACT_TOUCHING) && !(c->flags & PHYS_CONTACT_MESH_PAIR))
      phys_prefetch_bytes(&s->touches[c->manifold], sizeof(PhysManifold));
    return;
  }
  const PhysBodySlot* sides[2] = {&w->slots[c->body_a], &w->slots[c->body_b]};
  for (u32 k = 0; k < 2; ++k) {
    const PhysBodySlot* sl = sides[k];
    if (sl->set < 0) continue;
    const PhysBodySet* set = &w->sets[sl->set];
    phys_prefetch_bytes(&set->states[sl->row], sizeof(PhysBodyStateRow));
    if (sl->set == (i32)PHYS_SET_STATIC) continue;
    phys_prefetch(&set->masses[sl->row].extent);
    if (sl->set == (i32)PHYS_SET_AWAKE) phys_prefetch(&set->velocities[sl->row]);
  }
}

// The narrowphase of items [first, end) of the step's list, each contact's data fetched some items
// ahead of its turn (its own lines furthest ahead, what they name nearer).
static void phys_narrow_chunk(PhysicsWorld* w, const PhysNarrowMap* map, u32 first, u32 end, u32 lane) {
  enum : u32 { AHEAD = 8, AHEAD_NAMES = 4, AHEAD_ROWS = 2 };
  u32 ids[AHEAD];  // ids[i % AHEAD] holds item first + i for the next AHEAD items
  u32 n = end - first;
  PhysNarrowCursor at = {0, 0};
  for (u32 i = 0; i < n && i < AHEAD; ++i) {
    ids[i] = phys_narrow_item(w, map, first + i, &at);
    phys_narrow_prefetch(w, ids[i], 0);
  }
  for (u32 i = 0; i < n && i < AHEAD_NAMES; ++i) phys_narrow_prefetch(w, ids[i], 1);
  for (u32 i = 0; i < n && i < AHEAD_ROWS; ++i) phys_narrow_prefetch(w, ids[i], 2);
  for (u32 i = 0; i < n; ++i) {
    u32 id = ids[i % AHEAD];
    if (i + AHEAD_NAMES < n) phys_narrow_prefetch(w, ids[(i + AHEAD_NAMES) % AHEAD], 1);
    if (i + AHEAD_ROWS < n) phys_narrow_prefetch(w, ids[(i + AHEAD_ROWS) % AHEAD], 2);
    if (i + AHEAD < n) {
      ids[i % AHEAD] = phys_narrow_item(w, map, first + i + AHEAD, &at);
      phys_narrow_prefetch(w, ids[i % AHEAD], 0);
    }
    phys_narrow_contact(w, id, lane);
  }
}

static void phys_stage3(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  u32 tasks[3];
  u32 task_count = 0;
  if (w->plan.rebuild & 1) tasks[task_count++] = 0;
  if (w->plan.rebuild & 2) tasks[task_count++] = 1;
  u32 split = s->split_island;
  if (split != PHYS_NONE) tasks[task_count++] = 2;
  r->help_rebuild = (w->plan.rebuild & 1) != 0;
  r->seq++;
  u32 done = 0;
  for (u32 k = 0; k < task_count; ++k) {
    if (!phys_claim(w, PHYS_ROW_S3_TASKS, k, r->seq)) continue;
    Allocator a;
    arena_allocator(&a, w->step_lanes[r->lane].arena);
    if (tasks[k] == 0) {
      u32 leaves = phys_tree_rebuild(&w->trees[0], &a);
      s->rebuild_leaves = leaves;
      if (leaves) {
        phys_tree_rebuild_arm(&w->trees[0]);
      } else {
        ++done;
      }
    } else if (tasks[k] == 1) {
      phys_tree_rebuild_serial(&w->trees[1], &a);
      w->static_tree_pending = 0;
      ++done;
    } else {
      phys_island_split(w, split);
      ++done;
    }
  }
  r->target += task_count;
  phys_complete(w, done);

  // The chunk count comes from the count stage 1 or 2 recorded: a lane that arrives late must
  // not read the lists, which stage 4 may already be changing once every chunk is done.
  u32 items = s->narrow_items;
  u32 size = (items + r->lanes * PHYS_NARROW_CHUNKS_PER_LANE - 1) / (r->lanes * PHYS_NARROW_CHUNKS_PER_LANE);
  size = size < 1 ? 1 : (size > PHYS_NARROW_CHUNK_MAX ? PHYS_NARROW_CHUNK_MAX : size);
  // The chunks' claim words: PHYS_NARROW_CHUNKS_PER_LANE per lane of the world.
  u32 claim_words = PHYS_NARROW_CHUNKS_PER_LANE * w->lane_count;
  if ((items + size - 1) / size > claim_words) size = (items + claim_words - 1) / claim_words;
  u32 chunks = (items + size - 1) / size;
  PhysNarrowMap map;
  PhysSimLane* ln = &s->lanes[r->lane];
  u64 seq = r->seq + 1;
  r->narrow_seq = seq;
  // Each lane starts at its even share of the chunks (and then takes any chunk left), so that
  // from step to step a lane collides about the same pairs and pieces.
  bool first = true;
  r->seq++;
  r->target += chunks;
  u32 work = 0;
  u32 start = r->lanes < chunks ? (u32)(((u64)r->lane * chunks) / r->lanes) : r->lane % (chunks ? chunks : 1);
  for (u32 i = 0; i < chunks; ++i) {
    u32 k = (start + i) % chunks;
    if (!phys_claim(w, PHYS_ROW_NARROW, k, r->seq)) continue;
    if (first) {
      first = false;
      phys_narrow_map(w, &map);
      QX_ASSERTF(map.ends[2 * PHYS_COLOR_COUNT] == items, "physics: % narrowphase items for % counted",
                 map.ends[2 * PHYS_COLOR_COUNT], items);
      ln->narrow_seq = seq;
      ln->changed_words = s->bitset_words;
      ln->changed = (u64*)arena_alloc(w->step_lanes[r->lane].arena, sizeof(u64) * (s->bitset_words ? s->bitset_words : 1), 64, 1);
      ln->new_count = 0;
      ln->new_capacity = 0;
      ln->new_manifolds = nullptr;
      ln->reused = 0;
      ln->work = 0;
    }
    phys_help_rebuild(r);
    u32 first_item = k * size, end = first_item + size < items ? first_item + size : items;
    phys_narrow_chunk(w, &map, first_item, end, r->lane);
    ln->work++;
    ++work;
  }
  phys_complete(w, work);
  phys_wait(r, "phys_wait_narrowphase");
  r->help_rebuild = false;
}

// ---- stage 4 and the integration passes -------------------------------------------------------

// The world inverse inertia of rows [first, end), then (early) their first velocity pass, which
// reads a row's own inverse inertia only.
static void phys_prepare_rows(PhysicsWorld* w, u32 first, u32 end, bool early, const PhysStepContext* ctx) {
  PhysBodySet* a = &w->sets[PHYS_SET_AWAKE];
  for (u32 row = first; row < end; ++row) phys_world_inverse_inertia(phys_inv_inertia_row(w, row), &a->states[row], &a->masses[row]);
  if (early) phys_integrate_velocity_rows(w, ctx, first, end);
}

static void phys_stage4(PhysStepRun* r, bool early, const PhysStepContext* ctx) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  const PhysBodySet* sets_before = w->sets;
  w->split_candidate = PHYS_NONE;
  s->ctx = *ctx;  // the next narrowphase sizes fast pieces' mesh margins from this step's dt
  phys_mesh_overflow_merge(w, r->lanes, r->narrow_seq);
  phys_apply_contact_changes(w, r->lanes, r->narrow_seq);
  phys_colour_plan(w);
  QX_ASSERTF(w->sets == sets_before && w->sets[PHYS_SET_AWAKE].count <= w->sets[PHYS_SET_AWAKE].capacity,
             "physics: stage 4 grew the awake set");
  u32 work = 0, reused = 0;
  for (u32 l = 0; l < r->lanes; ++l) {
    if (s->lanes[l].narrow_seq != r->narrow_seq) continue;
    work += s->lanes[l].work;
    reused += s->lanes[l].reused;
  }
  s->narrow_work = work;
  s->reused_contacts = reused;
  u32 count = w->sets[PHYS_SET_AWAKE].count;
  if (w->s1_awake_count < count) phys_prepare_rows(w, w->s1_awake_count, count, early, ctx);
  s->awake_after_s4 = count;
  const PhysSolverOps* ops = s->solver;
  s->prepare_items = ops && ops->prepare_count ? ops->prepare_count(w) : 0;
  s->store_items = ops && ops->store_count ? ops->store_count(w) : 0;
}

// One integration pass over the awake rows: 0 velocities, 1 positions.
static void phys_s6_integrate(PhysStepRun* r, u32 pass, const PhysStepContext* ctx, u32 count) {
  PhysicsWorld* w = r->world;
  phys_wait(r, "phys_wait_integrate");
  u32 chunks = phys_body_chunks(w, count);
  phys_run_chunks(r, PHYS_ROW_INTEGRATE, chunks, [&](u32 k) {
    u32 first, end;
    phys_chunk_range(count, chunks, k, &first, &end);
    if (pass == 0) {
      phys_integrate_velocity_rows(w, ctx, first, end);
    } else {
      phys_integrate_position_rows(w, ctx, first, end);
    }
  });
}

// ---- the end ---------------------------------------------------------------------------------

static void phys_step_end(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  u64 used = r->seq - w->claim_epoch;
  QX_ASSERTF(used <= 0xFFFFF, "physics: % claim syncs in one step", used);
  w->target_base = r->target + 1;  // this piece's own unit is added when it returns
  w->claim_epoch += PHYS_STEP_EPOCH;
  for (u32 i = 0; i < PHYS_CHUNK_COUNTERS; ++i)
    __atomic_store_n(w->chunk_counters + (u64)i * PHYS_COUNTER_STRIDE, ((u64)(u32)r->seq << 32) | 0xFFFFFFFFull,
                     __ATOMIC_RELEASE);
  r->sim->s2_merged = 0;
  if (r->desc->settle_hook) r->desc->settle_hook(w, r->desc->user);
}

// The sensor stage runs when the world holds sensors and the sleep stage found moved boxes.
static bool phys_sensor_stage_due(const PhysicsWorld* w) { return w->sensor_row_count != 0 && w->sim->moved_mode != 0; }

// Hit events, then the islands that fall asleep.
static void phys_hits_and_sleep(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  phys_hit_events_stage(w);
  if (s->solver && s->solver->hit_events && s->hit_event_contacts) s->solver->hit_events(w);
  phys_s8_sleep_islands(w, r->lanes, r->finalize_seq);
}

void phys_s8_tree_refit(PhysicsWorld* w, u32 lanes, u64 finalize_seq, u32 shared_depth) {
  PhysSim* s = w->sim;
  u32 grown = 0, sleepy = 0;
  for (u32 l = 0; l < lanes; ++l) {
    if (s->lanes[l].finalize_seq != finalize_seq) continue;
    grown += s->lanes[l].grown;
    sleepy += s->lanes[l].sleepy;
  }
  s->proxies_grown = grown;
  s->sleepy_bodies = sleepy;
  s->may_sleep = w->sleep_enabled && sleepy > 0;
  w->body_state_count = s->awake_after_s4;
  if (shared_depth) {
    phys_tree_refit_above(&w->trees[0], shared_depth);
  } else if (grown || (w->trees[0].nodes[0].word & PHYS_TREE_MOVED)) {
    TempScope scope;
    temp_scope_begin(&scope, w->step_arena);
    Allocator a;
    arena_allocator(&a, w->step_arena);
    phys_tree_refit_moved(&w->trees[0], &a);
    temp_scope_end(&scope);
  }
}

// The awake tree's refit shared out before stage 8: every lane lists the same moved subtrees below
// the top levels and takes some of them; stage 8 then refits the levels above. Once every lane is
// through stage 7 nothing else writes the tree, and stage 8 (which may take bodies out of it) waits
// for a unit of every lane after its last read of the tree.
static void phys_s8_shared_refit(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  if (r->lanes < 2) {
    r->seq++;  // the claim row goes unused
    return;
  }
  PhysTree* tree = &w->trees[0];
  u32 roots[1u << PHYS_REFIT_DEPTH];
  u32 n = phys_tree_refit_roots(tree, PHYS_REFIT_DEPTH, roots, 1u << PHYS_REFIT_DEPTH);
  phys_run_chunks(r, PHYS_ROW_REFIT, n, [&](u32 k) {
    TempScope scope;
    temp_scope_begin(&scope, w->step_lanes[r->lane].arena);
    Allocator a;
    arena_allocator(&a, w->step_lanes[r->lane].arena);
    phys_tree_refit_below(tree, roots[k], &a);
    temp_scope_end(&scope);
  });
  phys_report(r, 1);
  r->target += r->lanes;
  phys_wait(r, "phys_wait_refit");
  if (n) r->refit_depth = PHYS_REFIT_DEPTH;
}

// Stage 8. In its early form (sensors, and stage 7 had work) the moved boxes come first and the hit
// events and island sleep move to the sensor stage's tail when that stage runs, so sensors see the
// bodies where the finalize pass left them.
static void phys_sleep_stage(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  u64 finalize_seq = r->finalize_seq;
  phys_s8_tree_refit(w, r->lanes, finalize_seq, r->refit_depth);
  if (r->sleep_in_tail) {
    phys_build_moved_tree(w, r->lanes, finalize_seq);
    if (phys_sensor_stage_due(w)) return;  // the sensor stage's tail ends the step
    phys_hits_and_sleep(r);
  } else {
    phys_hits_and_sleep(r);
    if (w->sensor_row_count) phys_build_moved_tree(w, r->lanes, finalize_seq);
    // With sensors and moved boxes the sensor stage follows and its tail ends the step.
    if (phys_sensor_stage_due(w)) return;
  }
  phys_step_end(r);
}

// Stage 9: every lane tests claimed sensor chunks; the lane whose report completes them merges the
// lanes' results into events in sensor order and ends the step.
static void phys_s9_sensors(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  u32 sensors = w->sensor_row_count;
  u32 size = phys_sensor_chunk_size(sensors, r->lanes);
  u32 chunks = (sensors + size - 1) / size;
  u64 seq = r->seq + 1;
  u32 done = phys_run_counter(r, PHYS_COUNTER_SENSORS, chunks, [&](u32 k, bool first) {
    if (first) phys_sensor_lane_begin(w, r->lane, seq);
    u32 end = (k + 1) * size < sensors ? (k + 1) * size : sensors;
    phys_sensor_test_range(w, r->lane, k * size, end);
  });
  if (done) {
    u32 before = __atomic_fetch_add(&w->completion, done, __ATOMIC_ACQ_REL);
    if ((i32)(before - r->target) < 0 && (i32)(before + done - r->target) >= 0) {
      if (r->sleep_in_tail) phys_hits_and_sleep(r);
      phys_sensor_events(w, r->lanes, seq);
      phys_step_end(r);
      phys_complete(w, 1);
    }
  }
  r->target += 1;
  phys_wait(r, "phys_wait_sensor_events");
}

// ---- statistics ------------------------------------------------------------------------------

static void phys_write_stats(PhysicsWorld* w) {
  PhysSim* s = w->sim;
  PhysicsStepStats* st = &w->stats;
  st->step_count = ++w->step_count;
  memset(st->words, 0, sizeof(st->words));
  u32 sleeping = 0;
  for (u32 i = PHYS_SET_FIRST_SLEEPING; i < w->set_count; ++i) sleeping += w->sets[i].live ? w->sets[i].count : 0;
  u32* o = st->words;
  o[PHYS_STAT_STATIC_BODIES] = w->sets[PHYS_SET_STATIC].count;
  o[PHYS_STAT_AWAKE_BODIES] = w->sets[PHYS_SET_AWAKE].count;
  o[PHYS_STAT_SLEEPING_BODIES] = sleeping;
  o[PHYS_STAT_SLEEPING_SETS] = w->sleeping_set_count;
  o[PHYS_STAT_SHAPES] = w->shape_count;
  o[PHYS_STAT_COMMANDS_APPLIED] = w->commands_applied;
  o[PHYS_STAT_STALE_COMMANDS] = w->stale_commands;
  o[PHYS_STAT_BODIES_CREATED] = w->created_bodies;
  o[PHYS_STAT_BODIES_DESTROYED] = w->destroyed_bodies;
  o[PHYS_STAT_SETS_WOKEN] = w->sets_woken;
  o[PHYS_STAT_PREPARED_CREATED] = w->created_count_last;
  o[PHYS_STAT_ONE] = 1;
  o[PHYS_STAT_LIVE_CONTACTS] = w->contact_count;
  o[PHYS_STAT_PLAN_COLORS] = s->plan.nonempty_colors;
  o[PHYS_STAT_PLAN_BATCHES] = s->plan.total_batches;
  o[PHYS_STAT_CONTACTS_DESTROYED] = s->destroyed_contacts;
  o[PHYS_STAT_CONTACTS_BEGAN] = s->began_touching;
  o[PHYS_STAT_CONTACTS_STOPPED] = s->stopped_touching;
  o[PHYS_STAT_NARROW_WORK] = s->narrow_work;
  o[PHYS_STAT_DYNAMIC_CONSTRAINTS] = s->plan.dynamic_constraints;
  o[PHYS_STAT_STATIC_CONSTRAINTS] = s->plan.static_constraints;
  o[PHYS_STAT_OVERFLOW_CONSTRAINTS] = s->plan.overflow_constraints;
  o[PHYS_STAT_STAGE_GROUPS] = s->plan.group_count;
  o[PHYS_STAT_LARGE_GROUPS] = (u32)__builtin_popcount(s->plan.large_mask);
  o[PHYS_STAT_TREE_REBUILD] = s->rebuild_leaves;
  o[PHYS_STAT_CONTACTS_CREATED] = s->created_contacts;
  o[PHYS_STAT_CONTACTS_REUSED] = s->reused_contacts;
  o[PHYS_STAT_LIVE_ISLANDS] = w->island_count;
  o[PHYS_STAT_AWAKE_ISLANDS] = w->sets[PHYS_SET_AWAKE].island_count;
  o[PHYS_STAT_ISLANDS_SPLIT] = s->islands_split;
  o[PHYS_STAT_CONTACT_BEGIN_EVENTS] = w->contact_begin_count;
  o[PHYS_STAT_CONTACT_END_EVENTS] = w->contact_end_count;
  o[PHYS_STAT_HIT_EVENTS] = w->contact_hit_count;
  o[PHYS_STAT_SENSOR_BEGIN_EVENTS] = w->sensor_begin_count;
  o[PHYS_STAT_SENSOR_END_EVENTS] = w->sensor_end_count;
  phys_vehicle_write_stats(w, o);
}

static f64 phys_ms(u64 ns) { return (f64)ns / 1e6; }

// ---- the step --------------------------------------------------------------------------------

// The step's timing on lane 0: the start, the last lap and the time of each stage.
struct PhysStepClock {
  bool timing;
  u64 start;
  u64 mark;
  f64 times[PHYS_TIME_COUNT];
};

// Adds the time since the last lap to a stage's slot (lane 0 only).
static inline void phys_lap(PhysStepClock* c, u32 slot) {
  if (!c->timing) return;
  u64 now = os_time_ns();
  c->times[slot] += phys_ms(now - c->mark);
  c->mark = now;
}

// What the stages after the narrowphase share: the step's context, whether the bodies awake since
// stage 1 were integrated early, and the awake row count after stage 4.
struct PhysStepState {
  PhysStepContext ctx;
  bool early;
  u32 count;
  PhysBodySet* awake;  // the awake set as stage 4 left it
};

// The run record of this lane; on lane 0 the step's stamp, event counters, step arena and
// statistics are reset and the lanes counted in.
static void phys_step_begin(PhysStepRun* r, PhysicsWorld* w, const PhysicsStepDesc* desc, PhysStepClock* clock) {
  r->world = w;
  r->desc = desc;
  r->lane = phys_lane_index();
  r->lanes = phys_lane_count();
  r->help_rebuild = false;
  r->narrow_seq = 0;
  r->watch_goal = r->reached_goal = r->sleep_in_tail = false;
  r->goal = 0;
  r->finalize_seq = 0;
  r->refit_depth = 0;
  QX_ASSERTF(r->lanes <= w->lane_count, "physics: more lanes than the world's thread slots");
  r->seq = w->claim_epoch;
  r->target = w->target_base;
  arena_reset(w->step_lanes[r->lane].arena);
  clock->timing = r->lane == 0;
  clock->start = 0;
  memset(clock->times, 0, sizeof(clock->times));
  if (clock->timing) {
    clock->start = os_time_ns();
    w->step_stamp = w->step_stamp == 0xFFFFFFFFu ? 1 : w->step_stamp + 1;
    w->contact_begin_count = w->contact_end_count = w->contact_hit_count = 0;
    w->sensor_begin_count = w->sensor_end_count = 0;
    w->sensor_moved_count = 0;
    w->slept_count = w->woken_count = 0;
    arena_reset(w->step_arena);
    PhysSim* s = phys_sim(w);
    s->created_contacts = s->destroyed_contacts = s->began_touching = s->stopped_touching = 0;
    s->narrow_work = s->reused_contacts = s->islands_split = s->islands_slept = s->rebuild_leaves = 0;
    __atomic_fetch_add(&w->in_flight_enter, r->lanes, __ATOMIC_ACQ_REL);
  }
  phys_lane_sync();
  r->sim = w->sim;
  clock->mark = clock->timing ? os_time_ns() : 0;
}

// Stage 1: commands, the creation batch (with the created hook) and the broadphase plan.
static void phys_step_commands(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  const PhysicsStepDesc* desc = r->desc;
  phys_run_serial(r, PHYS_ROW_COMMANDS, [&] { phys_command_stage(r); });
  phys_wait(r, "phys_wait_commands");
  if (w->s1_deferred) {
    u32 count = w->s1_created_total;
    u32 slots4 = phys_chunk_cap(w);
    u32 size = (count + slots4 - 1) / slots4;
    size = size > 32 ? size : 32;
    u32 chunks = (count + size - 1) / size;
    phys_run_chunks(r, PHYS_ROW_CREATED_HOOK, chunks, [&](u32 k) {
      u32 first = size * k;
      u32 n = count - first < size ? count - first : size;
      desc->created_hook(w, first, n, desc->user);
    });
    phys_wait(r, "phys_wait_created");
    phys_run_serial(r, PHYS_ROW_COMMANDS_AFTER_HOOK, [&] {
      phys_s1_apply(w, desc, w->s1_pending);
      phys_reserve_for_wakes(w);
      w->s1_awake_count = w->sets[PHYS_SET_AWAKE].count;
    });
    phys_wait(r, "phys_wait_commands");
  } else {
    r->seq += 2;  // the created-hook pieces keep their numbers whether they run or not
  }
}

// Wheel casts, then stage 2: the lanes claim pair-finding chunks and one lane merges the pairs.
static void phys_step_broadphase(PhysStepRun* r) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  const PhysicsStepDesc* desc = r->desc;
  phys_complete(w, phys_run_counter(r, PHYS_COUNTER_WHEELS, w->plan.wheel_chunks,
                                    [&](u32 k, bool) { phys_vehicle_cast_chunk(w, k, desc->dt); }));
  if (w->plan.find_pairs) {
    u32 chunks = phys_s2_chunk_count(w);
    r->seq++;
    u64 stage_seq = r->seq;
    u32 epoch = (u32)stage_seq;
    u32 done = 0;
    for (;;) {
      u64 cur = __atomic_load_n(&s->s2_cursor, __ATOMIC_ACQUIRE);
      u32 index = (u32)(cur >> 32) == epoch ? (u32)cur : 0;
      if (index >= chunks) break;
      if (!__atomic_compare_exchange_n(&s->s2_cursor, &cur, ((u64)epoch << 32) | (index + 1), false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE))
        continue;
      if (done == 0) phys_s2_lane_begin(w, r->lane, stage_seq);
      phys_s2_run_chunk(w, r->lane, index);
      ++done;
    }
    if (done) phys_s2_lane_end(w, r->lane);
    r->target += chunks;
    phys_complete(w, done);
    phys_wait(r, "phys_wait_pairs");
    phys_run_serial(r, PHYS_ROW_PAIR_MERGE, [&] { phys_s2_merge(w, r->lanes, stage_seq); });
    phys_wait(r, "phys_wait_broadphase");
  } else {
    r->seq += 2;
  }
}

// Stage 4 and the early integration of the bodies awake since stage 1.
static void phys_step_contact_states(PhysStepRun* r, PhysStepState* st) {
  PhysicsWorld* w = r->world;
  const PhysStepContext* ctx = &st->ctx;
  const bool early = st->early;
  phys_run_serial(r, PHYS_ROW_CONTACT_STATES, [&] { phys_stage4(r, early, ctx); });
  st->awake = &w->sets[PHYS_SET_AWAKE];
  u32 s1_count = w->s1_awake_count;
  u32 early_chunks = phys_body_chunks(w, s1_count);
  phys_run_chunks(r, PHYS_ROW_EARLY_INTEGRATE, early_chunks, [&](u32 k) {
    u32 first, end;
    phys_chunk_range(s1_count, early_chunks, k, &first, &end);
    phys_prepare_rows(w, first, end, early, ctx);
  });
  phys_wait(r, "phys_wait_contact_states");
}

// Stage 5: preparation of the solver's items. Fixed chunks, each lane starting at its even share:
// the mesh batches follow their pieces' rows, so a lane prepares about the pairs its narrowphase
// share collided. Larger chunks keep the count within one claim row.
static void phys_step_prepare(PhysStepRun* r, const PhysStepState* st) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  const PhysSolverOps* ops = s->solver;
  const PhysStepContext* ctx = &st->ctx;
  u32 prepare_items = s->prepare_items;
  u32 prepare_size = PHYS_PREPARE_CHUNK, prepare_cap = PHYS_SOLVE_CHUNKS_PER_LANE * w->lane_count;
  if ((prepare_items + prepare_size - 1) / prepare_size > prepare_cap) prepare_size = (prepare_items + prepare_cap - 1) / prepare_cap;
  u32 prepare_chunks = (prepare_items + prepare_size - 1) / prepare_size;
  phys_run_chunks(r, PHYS_ROW_PREPARE, prepare_chunks, [&](u32 k) {
    u32 end = (k + 1) * prepare_size < prepare_items ? (k + 1) * prepare_size : prepare_items;
    for (u32 i = k * prepare_size; i < end; ++i) ops->prepare(w, ctx, i);
  });
}

// Stage 6: the substeps (integrate velocities, warm start and solve, integrate positions, relax).
static void phys_step_substeps(PhysStepRun* r, const PhysStepState* st, PhysStepClock* clock) {
  PhysicsWorld* w = r->world;
  const PhysSolverOps* ops = r->sim->solver;
  const PhysStepContext* ctx = &st->ctx;
  for (u32 sub = 0; sub < ctx->substep_count; ++sub) {
    if (!(sub == 0 && st->early)) phys_s6_integrate(r, 0, ctx, st->count);
    phys_lap(clock, PHYS_TIME_INTEGRATE);
    if (ops && ops->solve) {
      phys_wait(r, "phys_wait_warm_start");
      ops->solve(w, PHYS_SOLVE_WARM_START, ctx, r->lane, r->lanes);
      phys_lap(clock, PHYS_TIME_WARM_START);
      ops->solve(w, PHYS_SOLVE_SOLVE, ctx, r->lane, r->lanes);
      phys_lap(clock, PHYS_TIME_SOLVE);
    }
    phys_s6_integrate(r, 1, ctx, st->count);
    phys_lap(clock, PHYS_TIME_INTEGRATE);
    if (ops && ops->solve) {
      phys_wait(r, "phys_wait_relax");
      ops->solve(w, PHYS_SOLVE_RELAX, ctx, r->lane, r->lanes);
      phys_lap(clock, PHYS_TIME_RELAX);
    }
  }
  phys_wait(r, "phys_wait_relax");
}

// Stage 7: finalize, its tail (the solver's stores) and the vehicle hook. Returns whether the
// vehicle hook ran; sets *early_sleep_stage when the lane finishing stage 7 runs stage 8 at once.
static bool phys_step_finalize(PhysStepRun* r, const PhysStepState* st, bool* early_sleep_stage) {
  PhysicsWorld* w = r->world;
  PhysSim* s = r->sim;
  const PhysicsStepDesc* desc = r->desc;
  const PhysSolverOps* ops = s->solver;
  const PhysStepContext* ctx = &st->ctx;
  const u32 count = st->count;
  PhysBodySet* awake = st->awake;
  // Half the integration's chunk: a body's finalize costs far more when it sweeps for continuous
  // collision, so the chunks are smaller to even out the lanes.
  u32 fin_chunks = phys_body_chunks(w, count, PHYS_BODY_CHUNK / 2);
  u64 finalize_seq = r->seq + 1;
  r->finalize_seq = finalize_seq;
  u32 store_items = s->store_items;
  u32 store_chunks = (store_items + 3) / 4;
  if (store_chunks > phys_chunk_cap(w)) store_chunks = phys_chunk_cap(w);
  bool vehicle_hook = desc->vehicle_hook && desc->vehicle_hook_chunks > 0;
  u32 hook_chunks = 0;
  if (vehicle_hook) hook_chunks = desc->vehicle_hook_chunks < phys_chunk_cap(w) ? desc->vehicle_hook_chunks : phys_chunk_cap(w);
  // Every lane ends stage 7 with one unit of its own, after its last read of the stage's state, so
  // that stage 8 begins after every lane is through. With sensors, the lane whose report finishes
  // stage 7 runs stage 8 at once.
  *early_sleep_stage = w->sensor_row_count != 0 && fin_chunks + store_chunks + hook_chunks > 0;
  if (*early_sleep_stage) {
    r->watch_goal = true;
    r->reached_goal = false;
    r->goal = r->target + fin_chunks + store_chunks + hook_chunks + r->lanes;
  }
  PhysSimLane* ln = &s->lanes[r->lane];
  phys_run_chunks(r, PHYS_ROW_FINALIZE, fin_chunks, [&](u32 k) {
    if (ln->finalize_seq != finalize_seq) {
      ln->finalize_seq = finalize_seq;
      ln->grown = ln->sleepy = 0;
      ln->split_island = PHYS_NONE;
      ln->split_time = 0.0f;
      ln->moved_count = ln->moved_capacity = 0;
      ln->moved = nullptr;
      ln->awake_island_words = 0;
      ln->awake_islands = nullptr;
      if (w->sleep_enabled) {
        u32 words = (awake->island_count + 63) / 64;
        ln->awake_island_words = words;
        ln->awake_islands = (u64*)arena_alloc(w->step_lanes[r->lane].arena, sizeof(u64) * (words ? words : 1), 64, 1);
      }
    }
    u32 first, end;
    phys_chunk_range(count, fin_chunks, k, &first, &end);
    for (u32 i = first; i < end; ++i) phys_finalize_body(w, ctx, i, ln);
    if (desc->sink_hook && end > first) desc->sink_hook(w, w->body_states + first, end - first, desc->user);
  });
  phys_run_chunks(r, PHYS_ROW_FINALIZE_TAIL, store_chunks, [&](u32 k) {
    u32 first, end;
    phys_chunk_range(store_items, store_chunks, k, &first, &end);
    for (u32 i = first; i < end; ++i) ops->store(w, i);
  });
  if (vehicle_hook) {
    phys_wait(r, "phys_wait_finalize");
    u32 chunks = hook_chunks;
    phys_run_chunks(r, PHYS_ROW_VEHICLE_HOOK, chunks, [&](u32 k) { desc->vehicle_hook(w, k, chunks, desc->user); });
  } else {
    r->seq++;
  }
  phys_report(r, 1);
  r->target += r->lanes;
  return vehicle_hook;
}

// Stage 8: counters, the refit, islands falling asleep, the moved boxes and the end of the step;
// run at once by the lane that finished stage 7 in the early form, else after a wait by one lane.
static void phys_step_sleep(PhysStepRun* r, bool early_sleep_stage, bool vehicle_hook) {
  PhysicsWorld* w = r->world;
  if (early_sleep_stage) {
    r->watch_goal = false;
    r->sleep_in_tail = true;
    r->seq++;  // the claim row of the waiting form goes unused
    if (r->reached_goal) {
      phys_sleep_stage(r);
      phys_complete(w, 1);
    }
    r->target += 1;
  } else {
    phys_wait(r, vehicle_hook ? "phys_wait_stage7_tail" : "phys_wait_finalize");
    phys_s8_shared_refit(r);
    phys_run_serial(r, PHYS_ROW_SLEEP, [&] { phys_sleep_stage(r); });
  }
  phys_wait(r, "phys_wait_sleep");
}

void phys_step(PhysicsWorld* w, const PhysicsStepDesc* desc) {
  QX_ASSERTF(w != nullptr && desc != nullptr, "physics_step: no world or no desc");
  PhysStepRun r;
  PhysStepClock clock;
  phys_step_begin(&r, w, desc, &clock);

  phys_step_commands(&r);
  phys_lap(&clock, PHYS_TIME_COMMANDS);
  phys_step_broadphase(&r);
  phys_lap(&clock, PHYS_TIME_BROADPHASE);

  // Stage 3: tree rebuilds, the island split and the narrowphase.
  PhysStepState st;
  phys_step_context(w, desc->dt, &st.ctx);
  phys_stage3(&r);
  phys_lap(&clock, PHYS_TIME_NARROWPHASE);

  st.early = st.ctx.substep_count > 0 && w->vehicle_count == 0;
  phys_step_contact_states(&r, &st);
  phys_lap(&clock, PHYS_TIME_CONTACT_STATES);
  st.count = r.sim->awake_after_s4;

  phys_step_prepare(&r, &st);
  phys_lap(&clock, PHYS_TIME_PREPARE);
  phys_step_substeps(&r, &st, &clock);
  phys_lap(&clock, PHYS_TIME_INTEGRATE);

  bool early_sleep_stage = false;
  bool vehicle_hook = phys_step_finalize(&r, &st, &early_sleep_stage);
  phys_lap(&clock, PHYS_TIME_FINALIZE);
  phys_step_sleep(&r, early_sleep_stage, vehicle_hook);
  phys_lap(&clock, PHYS_TIME_SLEEP);

  // Stage 9 when sensors saw moved boxes; then lane 0 writes the statistics and stage times.
  if (phys_sensor_stage_due(w)) {
    phys_s9_sensors(&r);
    phys_lap(&clock, PHYS_TIME_SENSORS);
  }
  if (clock.timing) {
    phys_write_stats(w);
    clock.times[PHYS_TIME_TOTAL] = phys_ms(os_time_ns() - clock.start);
    memcpy(w->step_times, clock.times, sizeof(clock.times));
  }
  __atomic_fetch_add(&w->in_flight_leave, 1, __ATOMIC_ACQ_REL);
}

void phys_step_dt(PhysicsWorld* w, f32 dt) {
  PhysicsStepDesc d;
  memset(&d, 0, sizeof(d));
  d.dt = dt;
  phys_step(w, &d);
}

QX_PHYS_NS_END
