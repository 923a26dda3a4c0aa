// The flush, the enqueue list, and the schedule with its cache.
#include "engine/ecs/ecs_flush.h"

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_spawn.h"
#include "lib/profile/profile_zone.h"
#include "os/lanes/os_lane_plan.h"

// Key mixing constants of the enqueue key and the schedule key.
static constexpr u32 ECS_ENQUEUE_KEY_ADD = 0x9E3779B1u;
static constexpr u64 ECS_ENQUEUE_KEY_PRIME = 0x100000001B3ull;
static constexpr u64 ECS_SCHEDULE_KEY_SYSTEMS = 0x9E3779B97F4A7C15ull;
static constexpr u64 ECS_SCHEDULE_KEY_TABLES = 0xC4CEB9FE1A85EC53ull;
static constexpr u64 ECS_SCHEDULE_KEY_LANES = 0xFF51AFD7ED558CCDull;
static constexpr u64 ECS_SCHEDULE_KEY_STEPS = 0xD6E8FEB86659FD93ull;
// The name the watchdog prints for lanes waiting at the run gate.
#define ECS_RUN_GATE_NAME "the ECS flush's run gate"
// Bytes of one claim record.
static constexpr u64 ECS_CLAIM_RECORD_SIZE = 64;

static inline bool ecs_mode_single(i32 mode) { return mode == ECS_RUN_SINGLE || mode == ECS_RUN_LOCKSTEP; }
static inline bool ecs_mode_split(i32 mode) { return mode == ECS_RUN_LANE_SPLIT || mode == ECS_RUN_CLAIMED; }
static inline u64 ecs_align16(u64 v) { return (v + 15) & ~15ull; }

// How an enqueued system enters the flush's task graph.
enum EcsGraphEntry : u8 {
  ECS_GRAPH_PARTS = 0,     // a task per part, and a join when it has more than one
  ECS_GRAPH_FUSED = 1,     // one task runs its parts in order and does the join's work
  ECS_GRAPH_LEFT_OUT = 2,  // nothing to do: no task
};
// The parts the spread statistics count for a system (a fused one ran its parts back to back).
static inline u8 ecs_graph_spread_parts(u8 how, u32 parts) {
  return how == ECS_GRAPH_LEFT_OUT ? 0 : how == ECS_GRAPH_FUSED ? 1 : (u8)parts;
}
// True when a system may be left out for seeing no change (a changed-only system of run mode 0
// to 2 with a cached query that runs per table).
static bool ecs_changed_only_candidate(const EcsSystem* s) {
  return s->changed_only && !s->runs_once && s->mode != ECS_RUN_LOCKSTEP && s->query->cached;
}

// The enqueued positions of the other systems of this flush that declare a write to a component
// the query of `s` reads (a position may repeat), into `out` when it is not null; returns how many.
static u32 ecs_changed_only_writers(EcsWorld* w, const EcsSystem* s, i32* out) {
  u32 n = 0;
  const EcsQuery* q = s->query;
  for (i32 i = 0; i < q->term_count; i++) {
    const EcsQueryTerm* t = &q->terms[i];
    if (t->oper == ECS_OPER_NOT || t->is_resource) continue;
    u32 access = t->access;
    if (!(access < 8 && ((ECS_ACCESS_READS_MASK >> access) & 1))) continue;
    const EcsComponentRecord* rec = ecs_component_record(w, t->id);
    if (!rec) continue;
    for (i32 k = 0; k < rec->access.writer_count; k++) {
      i32 index = rec->access.writers[k] & ~ECS_ACCESS_ORDERING_BIT;
      if (index == s->index) continue;
      const EcsSystem* other = ecs_system_at(w, index);
      if (!other || other->enqueue_epoch != w->flush_epoch) continue;
      if (out) out[n] = other->enqueue_position;
      n++;
    }
  }
  return n;
}

static void* ecs_graph_buffer(EcsWorld* w, void* old, u32* capacity, u64 count, u64 size, bool zero);

// How the enqueued systems enter the task graph before the changed-only test, and the changed-only
// candidates among them; worked out again only when the schedule, the world's structure (tables,
// their matches and rows: EcsWorld::version) or a system's changed-only flag changed since. A
// lane-split system too small to be worth spreading has its parts and join fused into one task,
// and a system with nothing to do (its query matches no table) is left out. Each candidate is kept
// as its position, its writers' count and their positions (ecs_changed_only_writers).
static void ecs_flush_prepare_entries(EcsWorld* w, const EcsSchedule* sch, i32 N) {
  w->how_base = (u8*)ecs_graph_buffer(w, w->how_base, &w->how_base_capacity, (u64)N, 1, false);
  u64 words = 0;
  for (i32 j = 0; j < N; j++) {
    const EcsSystem* s = ecs_system_at(w, ecs_enqueued_at(w, j));
    u32 p = sch->parts[j];
    if (s->mode != ECS_RUN_LOCKSTEP && ecs_system_idle(s)) w->how_base[j] = ECS_GRAPH_LEFT_OUT;
    else w->how_base[j] = p > 1 && ecs_system_fuse_parts(s, p) ? ECS_GRAPH_FUSED : ECS_GRAPH_PARTS;
    if (w->how_base[j] != ECS_GRAPH_LEFT_OUT && ecs_changed_only_candidate(s))
      words += 2 + ecs_changed_only_writers(w, s, nullptr);
  }
  w->how_quiet = (i32*)ecs_graph_buffer(w, w->how_quiet, &w->how_quiet_capacity, words ? words : 1, sizeof(i32), false);
  u32 used = 0;
  for (i32 j = 0; j < N; j++) {
    const EcsSystem* s = ecs_system_at(w, ecs_enqueued_at(w, j));
    if (w->how_base[j] == ECS_GRAPH_LEFT_OUT || !ecs_changed_only_candidate(s)) continue;
    u32 n = ecs_changed_only_writers(w, s, &w->how_quiet[used + 2]);
    w->how_quiet[used] = j;
    w->how_quiet[used + 1] = (i32)n;
    used += 2 + n;
  }
  w->how_quiet_count = used;
  w->how_entry = w->schedule_entry;
  w->how_stores = w->schedule_stores;
  w->how_version = w->version;
  w->how_flags = w->system_flags_version;
}

// How each enqueued system enters this flush's task graph (`how`, per position): as prepared,
// except that a changed-only candidate is left out when none of its matched tables changed since
// it last saw them and every other system of the flush that declares a write to a component its
// query reads is left out (decided in enqueue order). Structural changes wait for the end of the
// flush, so only such writes could change its tables before it runs.
static void ecs_flush_entries(EcsWorld* w, const EcsSchedule* sch, i32 N, u8* how) {
  if (N == 0) return;
  if (w->how_entry == nullptr || w->how_entry != w->schedule_entry || w->how_stores != w->schedule_stores ||
      w->how_version != w->version || w->how_flags != w->system_flags_version)
    ecs_flush_prepare_entries(w, sch, N);
  memcpy(how, w->how_base, (u64)N);
  const i32* list = w->how_quiet;
  for (u32 k = 0; k < w->how_quiet_count;) {
    const i32 j = list[k], n = list[k + 1];
    const i32* writers = &list[k + 2];
    k += 2 + (u32)n;
    if (ecs_query_changed(ecs_system_at(w, ecs_enqueued_at(w, j))->query)) continue;
    bool quiet = true;
    for (i32 i = 0; i < n && quiet; i++) quiet = how[writers[i]] == ECS_GRAPH_LEFT_OUT;
    if (quiet) how[j] = ECS_GRAPH_LEFT_OUT;
  }
}

// Whole-entry tasks whose last run took less than this together run on the filling lane alone,
// one after another, even when some could run beside others: a few crossings of the lanes cost
// more than such a run could gain from being spread.
static constexpr u64 ECS_SERIAL_RUN_MAX_NS = 8000;

// 1 when the whole-entry tasks of the kept graph took less than ECS_SERIAL_RUN_MAX_NS in their
// last run (a graph just filled has not run and counts as cheap). Every such task is its entry's
// only part, so its time is in the single-part sums the lanes kept on their own lines and the
// spread fold added up (ecs_flush_fold_spreads): the records themselves, one line per task
// written on whichever lane ran it, need not be fetched back here.
static u32 ecs_serial_run_cheap(const EcsWorld* w) { return w->graph_last_run_ns < ECS_SERIAL_RUN_MAX_NS ? 1 : 0; }

// One planned task of the flush's graph.
struct EcsGraphTask {
  MCRTaskFn fn;
  EcsSystemTask* arg;
  MCRTaskHandle* deps;
  u16 dep_count;
  u8 lockstep;
  u8 timed;  // the task stamps its record's end on the lane that completes it
};

// A profiling zone opened only while profiling is on.
struct EcsZone {
  ProfileZone zone;
  bool open;
};
static inline void ecs_zone_begin(EcsZone* z, const char* name) {
  z->open = profile_enabled() != 0;
  if (z->open) profile_zone_begin(&z->zone, name);
}
static inline void ecs_zone_end(EcsZone* z) {
  if (z->open) profile_zone_end(&z->zone);
}

// ---------------------------------------------------------------------------------------------
// Enqueueing

i32 ecs_enqueued_at(const EcsWorld* w, i32 position) {
  return w->enqueue_chunks[position / (i32)ECS_ENQUEUE_CHUNK_SIZE][position % (i32)ECS_ENQUEUE_CHUNK_SIZE];
}

// Enqueues system record `s` (index `index`), once per flush.
static inline i32 ecs_system_enqueue_record(EcsWorld* w, EcsSystem* s, i32 index) {
  if (s->enqueue_epoch == w->flush_epoch) return w->enqueue_count;
  i32 n = w->enqueue_count;
  QX_ASSERTF(n < ECS_MAX_ENQUEUED,
             "ecs_system_enqueue: '%' would be system % of this flush; the enqueue list holds % (% chunks of %)",
             s->name ? s->name : "", n + 1, ECS_MAX_ENQUEUED, ECS_ENQUEUE_CHUNKS, ECS_ENQUEUE_CHUNK_SIZE);
  if (n == 0) temp_scope_begin(&w->enqueue_scope, ecs_temp_arena(0));
  i32 chunk = n / (i32)ECS_ENQUEUE_CHUNK_SIZE;
  if (chunk >= w->enqueue_chunk_count) {
    w->enqueue_chunks[chunk] =
        (i32*)arena_alloc(w->enqueue_scope.arena, sizeof(i32) * ECS_ENQUEUE_CHUNK_SIZE, 16, 1);
    w->enqueue_chunk_count = chunk + 1;
  }
  w->enqueue_chunks[chunk][n % (i32)ECS_ENQUEUE_CHUNK_SIZE] = index;
  s->enqueue_epoch = w->flush_epoch;
  s->enqueue_position = n;
  u64 add = (u64)(u32)((u32)index + ECS_ENQUEUE_KEY_ADD);
  w->enqueue_key = ((((u64)n << 17) + add) ^ w->enqueue_key) * ECS_ENQUEUE_KEY_PRIME;
  w->enqueue_count = n + 1;
  return n + 1;
}

i32 ecs_system_enqueue(EcsWorld* w, i32 index) {
  EcsSystem* s = ecs_system_at(w, index);
  QX_ASSERTF(s != nullptr, "ecs_system_enqueue: no system has index % (% are defined)", index, w->system_count);
  return ecs_system_enqueue_record(w, s, index);
}

// Enqueues every defined system that is not held back, in index order, chunk by chunk.
static void ecs_system_enqueue_all(EcsWorld* w) {
  const i32 count = w->system_count;
  for (i32 base = 0; base < count; base += ECS_SYSTEM_CHUNK_SIZE) {
    EcsSystem* chunk = w->system_chunks[base / ECS_SYSTEM_CHUNK_SIZE];
    const i32 end = count - base < ECS_SYSTEM_CHUNK_SIZE ? count - base : ECS_SYSTEM_CHUNK_SIZE;
    for (i32 i = 0; i < end; i++)
      if (!chunk[i].held_back) ecs_system_enqueue_record(w, &chunk[i], base + i);
  }
}

// ---------------------------------------------------------------------------------------------
// Schedule building

u64 ecs_schedule_key(const EcsWorld* w, u32 lanes, i32 steps) {
  return ((u64)w->system_count * ECS_SCHEDULE_KEY_SYSTEMS) ^ ((u64)w->table_count * ECS_SCHEDULE_KEY_TABLES) ^
         ((u64)lanes * ECS_SCHEDULE_KEY_LANES) ^ ((u64)(i64)steps * ECS_SCHEDULE_KEY_STEPS) ^ w->enqueue_key;
}

// Sum of the parts of the enqueued systems (one step).
static i32 ecs_schedule_parts_per_step(const EcsSchedule* sch, i32 systems) {
  i32 total = 0;
  for (i32 j = 0; j < systems; j++) total += sch->parts[j];
  return total;
}

u64 ecs_schedule_size(const EcsSchedule* sch, i32 systems, i32 steps) {
  i32 slots = ecs_schedule_parts_per_step(sch, systems) * steps;
  u64 size = ecs_align16(sizeof(i32*) * (u64)systems) + ecs_align16(sizeof(i32) * (u64)systems) +
             ecs_align16((u64)systems) + ecs_align16(sizeof(u16*) * (u64)slots) + ecs_align16(sizeof(u16) * (u64)slots);
  for (i32 j = 0; j < systems; j++) size += ecs_align16(sizeof(i32) * (u64)sch->dep_counts[j]);
  for (i32 k = 0; k < slots; k++) size += ecs_align16(sizeof(u16) * (u64)sch->task_dep_counts[k]);
  return size;
}

void ecs_schedule_cache_store(EcsScheduleCacheEntry* e, EcsWorld* w, const EcsSchedule* sch, i32 systems, i32 steps) {
  u64 size = ecs_schedule_size(sch, systems, steps);
  if (e->arena && arena_size_reserved(e->arena) < size) {
    arena_destroy(e->arena);
    e->arena = nullptr;
  }
  if (e->arena) {
    arena_reset(e->arena);
  } else {
    u64 reserve = 2 * ((size + ECS_SCHEDULE_ARENA_STEP - 1) / ECS_SCHEDULE_ARENA_STEP * ECS_SCHEDULE_ARENA_STEP);
    e->arena = arena_create_loc(reserve, ECS_SCHEDULE_ARENA_STEP, __FILE__, __LINE__);
    QX_ASSERTF(e->arena != nullptr, "ecs: a schedule cache arena of % bytes could not be reserved", reserve);
    arena_set_name(e->arena, "ecs: sched cache");
  }
  Arena* a = e->arena;
  i32 slots = ecs_schedule_parts_per_step(sch, systems) * steps;
  EcsSchedule* c = &e->schedule;
  c->deps = (i32**)arena_alloc(a, ecs_align16(sizeof(i32*) * (u64)systems), 16, 0);
  c->dep_counts = (i32*)arena_alloc(a, ecs_align16(sizeof(i32) * (u64)systems), 16, 0);
  c->parts = (u8*)arena_alloc(a, ecs_align16((u64)systems), 16, 0);
  for (i32 j = 0; j < systems; j++) {
    c->dep_counts[j] = sch->dep_counts[j];
    c->parts[j] = sch->parts[j];
    c->deps[j] = nullptr;
    if (sch->dep_counts[j]) {
      c->deps[j] = (i32*)arena_alloc(a, ecs_align16(sizeof(i32) * (u64)sch->dep_counts[j]), 16, 0);
      memcpy(c->deps[j], sch->deps[j], sizeof(i32) * (u64)sch->dep_counts[j]);
    }
  }
  c->task_deps = (u16**)arena_alloc(a, ecs_align16(sizeof(u16*) * (u64)slots), 16, 0);
  c->task_dep_counts = (u16*)arena_alloc(a, ecs_align16(sizeof(u16) * (u64)slots), 16, 0);
  for (i32 k = 0; k < slots; k++) {
    c->task_dep_counts[k] = sch->task_dep_counts[k];
    c->task_deps[k] = nullptr;
    if (sch->task_dep_counts[k]) {
      c->task_deps[k] = (u16*)arena_alloc(a, ecs_align16(sizeof(u16) * (u64)sch->task_dep_counts[k]), 16, 0);
      memcpy(c->task_deps[k], sch->task_deps[k], sizeof(u16) * (u64)sch->task_dep_counts[k]);
    }
  }
  c->steps = steps;
  w->schedule = *c;
  e->steps = steps;
  e->systems = systems;
  e->stamp = ++w->schedule_clock;
  e->valid = 1;
  w->schedule_entry = e;
  w->schedule_stores++;
}

// Do two cached queries share a matched table?
static bool ecs_queries_share_table(const EcsQuery* a, const EcsQuery* b) {
  if (!a->cached || !b->cached) return false;
  for (const EcsMatch* m = a->match_head; m; m = m->next)
    for (const EcsMatch* n = b->match_head; n; n = n->next)
      if (m->table == n->table) return true;
  return false;
}

// Dependency discovery of one enqueued position (working storage of the build).
struct EcsDepBuilder {
  EcsWorld* world;
  i32 position;       // the position being analysed
  i32* mark;          // per earlier position: dependency index + 1 once marked for this position
  i32* list;          // dependencies (system indices) in discovery order
  u8* hard;
  i32 count;
};

// Adds the system at position q (index w) as a dependency; returns its dependency index.
static void ecs_dep_add(EcsDepBuilder* b, i32 w, i32 q, bool hard) {
  b->mark[q] = b->count + 1;
  b->list[b->count] = w;
  b->hard[b->count] = hard ? 1 : 0;
  b->count++;
}

// A candidate of another system for a component term of the analysed system.
static void ecs_dep_component(EcsDepBuilder* b, const EcsSystem* self, i32 value, bool term_ordering) {
  EcsWorld* world = b->world;
  i32 index = value & ~ECS_ACCESS_ORDERING_BIT;
  if (index == self->index) return;
  const EcsSystem* other = ecs_system_at(world, index);
  if (!other || other->enqueue_epoch != world->flush_epoch) return;
  i32 q = other->enqueue_position;
  if (q >= b->position) return;
  bool ordering = term_ordering || (value & ECS_ACCESS_ORDERING_BIT) != 0;
  if (b->mark[q]) {
    if (ordering) b->hard[b->mark[q] - 1] = 1;
    return;
  }
  if (ordering) ecs_dep_add(b, index, q, true);
  else if (ecs_queries_share_table(self->query, other->query)) ecs_dep_add(b, index, q, false);
}

static void ecs_dep_term(EcsDepBuilder* b, const EcsSystem* self, const EcsQueryTerm* t) {
  if (t->oper == ECS_OPER_NOT || t->is_resource) return;
  u32 a = t->access;
  bool writes = a < 8 && ((ECS_ACCESS_WRITES_MASK >> a) & 1);
  bool reads = a < 8 && ((ECS_ACCESS_READS_MASK >> a) & 1);
  if (!writes && !reads) return;
  bool ordering = a >= ECS_ACCESS_EXTERN_IN && a <= ECS_ACCESS_EXTERN_INOUT;
  EcsComponentRecord* rec = ecs_component_record(b->world, t->id);
  if (!rec) return;
  const EcsAccessLists* l = &rec->access;
  for (i32 i = 0; i < l->writer_count; i++) ecs_dep_component(b, self, l->writers[i], ordering);
  if (writes)
    for (i32 i = 0; i < l->reader_count; i++) ecs_dep_component(b, self, l->readers[i], ordering);
}

// A candidate of another system for a resource term; true when it is an earlier, not yet marked,
// enqueued system.
static bool ecs_dep_resource_candidate(EcsDepBuilder* b, const EcsSystem* self, i32 index, const EcsSystem** out) {
  if (index == self->index) return false;
  const EcsSystem* other = ecs_system_at(b->world, index);
  if (!other || other->enqueue_epoch != b->world->flush_epoch) return false;
  i32 q = other->enqueue_position;
  if (q >= b->position || b->mark[q]) return false;
  *out = other;
  return true;
}

static void ecs_dep_resource(EcsDepBuilder* b, const EcsSystem* self, const EcsResourceTerm* r) {
  if (r->index == 0) return;
  EcsResourceEntry* e = ecs_resource_entry(b->world, (u32)r->index);
  if (!e) return;
  u32 a = r->access;
  bool reads = a < 4 && ((ECS_RESOURCE_READS_MASK >> a) & 1);
  bool writes = a < 4 && ((ECS_RESOURCE_WRITES_MASK >> a) & 1);
  if (!reads && !writes) return;
  bool single = ecs_mode_single(self->mode);
  const EcsAccessLists* l = &e->access;
  for (i32 i = 0; i < l->writer_count; i++) {
    const EcsSystem* other;
    if (!ecs_dep_resource_candidate(b, self, l->writers[i] & ~ECS_ACCESS_ORDERING_BIT, &other)) continue;
    if (writes && !reads && !single && !ecs_mode_single(other->mode)) continue;
    ecs_dep_add(b, other->index, other->enqueue_position, false);
  }
  if (writes) {
    for (i32 i = 0; i < l->reader_count; i++) {
      const EcsSystem* other;
      if (!ecs_dep_resource_candidate(b, self, l->readers[i] & ~ECS_ACCESS_ORDERING_BIT, &other)) continue;
      ecs_dep_add(b, other->index, other->enqueue_position, false);
    }
  }
}

// Triangular reachability rows: row x holds (x >> 6) + 1 words (only ids below x can be reached).
static inline u64 ecs_reach_offset(u64 x) {
  u64 a = x >> 6, r = x & 63;
  return x + 32 * a * (a - 1) + a * r;
}

// Does the task (step, position, part) wait for its dependency through the end task?
static inline bool ecs_wait_end(const EcsSystem* waiter, u32 waiter_parts, const EcsSystem* dep, bool hard) {
  return dep->barrier == 1 || (waiter_parts == 1 && ecs_mode_split(dep->mode)) || waiter->mode == ECS_RUN_CLAIMED ||
         hard || dep->mode == ECS_RUN_CLAIMED;
}

// A schedule being built: the enqueued systems, their dependencies and the task numbering.
struct EcsScheduleBuild {
  EcsWorld* w;
  Arena* arena;
  EcsSchedule built;
  u8** hard;  // per system and dependency: hard ordering
  EcsSystem** systems;
  i32 N;      // enqueued systems
  i32 n;      // steps
  u32 L;      // lanes
  i32* offset;       // per system: its first task id within a step
  i32* part_offset;  // per system: its first part slot within a step
  i64 T, P, total;   // task ids per step, parts per step, task ids in all
  i32* rev_count;
  i32** rev;  // per system: (dependent, dependency index) pairs
};

static inline u32 ecs_build_first_id(const EcsScheduleBuild* sb, i32 j, i32 i) { return (u32)(i * sb->T + sb->offset[j]); }
static inline u32 ecs_build_end_id(const EcsScheduleBuild* sb, i32 j, i32 i) {
  return ecs_build_first_id(sb, j, i) + (sb->built.parts[j] > 1 ? sb->built.parts[j] : 0);
}

// A cached schedule for this key, systems, steps and lanes (its stamp refreshed on a key match).
static bool ecs_schedule_from_cache(EcsWorld* w, EcsSchedule* sch, u64 key, i32 N, i32 n, u32 L) {
  for (u32 c = 0; c < ECS_SCHEDULE_CACHE_ENTRIES; c++) {
    EcsScheduleCacheEntry* e = &w->schedule_cache[c];
    if (!e->valid || e->key != key) continue;
    e->stamp = ++w->schedule_clock;
    if (e->systems == N && e->steps == n && e->lanes == (i32)L) {
      *sch = e->schedule;
      sch->steps = n;
      w->schedule_entry = e;
      return true;
    }
    break;
  }
  return false;
}

// Dependencies between systems, from their query, extern and resource terms.
static void ecs_schedule_system_deps(EcsScheduleBuild* sb) {
  Arena* arena = sb->arena;
  const i32 N = sb->N;
  EcsDepBuilder b = {};
  b.world = sb->w;
  b.mark = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 1);
  b.list = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 0);
  b.hard = (u8*)arena_alloc(arena, (u64)N, 16, 0);
  for (i32 p = 0; p < N; p++) {
    const EcsSystem* s = sb->systems[p];
    b.position = p;
    b.count = 0;
    memset(b.mark, 0, sizeof(i32) * (u64)p);
    for (i32 i = 0; i < s->query->term_count; i++) ecs_dep_term(&b, s, &s->query->terms[i]);
    for (i32 i = 0; i < s->extern_count; i++) ecs_dep_term(&b, s, &s->extern_terms[i]);
    for (i32 i = 0; i < s->resource_term_count; i++) ecs_dep_resource(&b, s, &s->resource_terms[i]);
    sb->built.dep_counts[p] = b.count;
    if (b.count) {
      sb->built.deps[p] = (i32*)arena_alloc(arena, sizeof(i32) * (u64)b.count, 16, 0);
      sb->hard[p] = (u8*)arena_alloc(arena, (u64)b.count, 16, 0);
      memcpy(sb->built.deps[p], b.list, sizeof(i32) * (u64)b.count);
      memcpy(sb->hard[p], b.hard, (u64)b.count);
    }
  }
}

// Parts of each system and the numbering of task ids and part slots.
static void ecs_schedule_number(EcsScheduleBuild* sb) {
  Arena* arena = sb->arena;
  const i32 N = sb->N;
  sb->offset = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 0);
  sb->part_offset = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 0);
  i64 T = 0, P = 0;
  for (i32 j = 0; j < N; j++) {
    u32 p = ecs_mode_single(sb->systems[j]->mode) ? 1 : sb->L;
    sb->built.parts[j] = (u8)p;
    sb->offset[j] = (i32)T;
    sb->part_offset[j] = (i32)P;
    T += p + (p > 1 ? 1 : 0);
    P += p;
  }
  sb->T = T;
  sb->P = P;
  sb->total = T * sb->n;
  QX_ASSERTF(sb->total <= (i64)MCR_MAX_TASK_HANDLE, "ecs schedule: % systems x % steps = % tasks exceeds u16 handles",
             N, sb->n, sb->total);
}

// Who depends on each system (later positions, with the dependency's list index).
static void ecs_schedule_reverse_deps(EcsScheduleBuild* sb) {
  Arena* arena = sb->arena;
  EcsWorld* w = sb->w;
  const i32 N = sb->N;
  const EcsSchedule& built = sb->built;
  i32* rev_count = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 1);
  i32** rev = (i32**)arena_alloc(arena, sizeof(i32*) * (u64)N, 16, 1);
  for (i32 t = 0; t < N; t++)
    for (i32 l = 0; l < built.dep_counts[t]; l++) rev_count[ecs_system_at(w, built.deps[t][l])->enqueue_position]++;
  for (i32 j = 0; j < N; j++) {
    rev[j] = (i32*)arena_alloc(arena, sizeof(i32) * 2 * (u64)(rev_count[j] ? rev_count[j] : 1), 16, 0);
    rev_count[j] = 0;
  }
  for (i32 t = 0; t < N; t++) {
    for (i32 l = 0; l < built.dep_counts[t]; l++) {
      i32 j = ecs_system_at(w, built.deps[t][l])->enqueue_position;
      rev[j][2 * rev_count[j]] = t;
      rev[j][2 * rev_count[j] + 1] = l;
      rev_count[j]++;
    }
  }
  sb->rev_count = rev_count;
  sb->rev = rev;
}

// Task dependencies and their transitive reduction, in task id order.
static void ecs_schedule_task_deps(EcsScheduleBuild* sb) {
  Arena* arena = sb->arena;
  EcsWorld* w = sb->w;
  EcsSchedule& built = sb->built;
  const i32 N = sb->N, n = sb->n;
  const i64 P = sb->P, total = sb->total;
  u8** hard = sb->hard;
  EcsSystem** systems = sb->systems;
  i32* rev_count = sb->rev_count;
  i32** rev = sb->rev;
  i32* part_offset = sb->part_offset;
  i64 slots = P * n;
  built.task_deps = (u16**)arena_alloc(arena, sizeof(u16*) * (u64)slots, 16, 1);
  built.task_dep_counts = (u16*)arena_alloc(arena, sizeof(u16) * (u64)slots, 16, 1);
  u64 words = ((u64)total + 63) / 64;
  u64* reach = (u64*)arena_alloc(arena, sizeof(u64) * ecs_reach_offset((u64)total), 64, 1);
  u64* marked = (u64*)arena_alloc(arena, sizeof(u64) * (words ? words : 1), 64, 1);
  u32 cand_cap = (u32)N * 2 + 2;
  u32* cand = (u32*)arena_alloc(arena, sizeof(u32) * cand_cap, 16, 0);
  u16* kept = (u16*)arena_alloc(arena, sizeof(u16) * (u64)(total ? total : 1), 16, 0);
  for (i32 i = 0; i < n; i++) {
    for (i32 j = 0; j < N; j++) {
      const EcsSystem* s = systems[j];
      u32 p = built.parts[j];
      for (u32 k = 0; k < p; k++) {
        u32 x = ecs_build_first_id(sb, j, i) + k;
        u32 nc = 0;
        for (i32 l = 0; l < built.dep_counts[j]; l++) {
          const EcsSystem* d = ecs_system_at(w, built.deps[j][l]);
          i32 q = d->enqueue_position;
          if (ecs_wait_end(s, p, d, hard[j][l] != 0)) cand[nc++] = ecs_build_end_id(sb, q, i);
          else if (ecs_mode_single(d->mode)) cand[nc++] = ecs_build_first_id(sb, q, i);
          else cand[nc++] = ecs_build_first_id(sb, q, i) + k;
        }
        if (i > 0) {
          cand[nc++] = ecs_build_end_id(sb, j, i - 1);
          for (i32 r = 0; r < rev_count[j]; r++) {
            i32 t = rev[j][2 * r], l = rev[j][2 * r + 1];
            const EcsSystem* ts = systems[t];
            bool to_end = ts->barrier == 1 || (p == 1 && ecs_mode_split(ts->mode)) || s->mode == ECS_RUN_CLAIMED ||
                          hard[t][l] != 0 || ts->mode == ECS_RUN_CLAIMED;
            if (to_end) cand[nc++] = ecs_build_end_id(sb, t, i - 1);
            else if (ecs_mode_single(ts->mode)) cand[nc++] = ecs_build_first_id(sb, t, i - 1);
            else cand[nc++] = ecs_build_first_id(sb, t, i - 1) + k;
          }
        }
        // Reduce: the latest candidates first; keep those not reachable through a kept one.
        u64* rx = reach + ecs_reach_offset(x);
        for (u32 c = 0; c < nc; c++) marked[cand[c] >> 6] |= 1ull << (cand[c] & 63);
        u32 nk = 0;
        for (i64 wi = (i64)(x >> 6); wi >= 0; wi--) {
          while (marked[wi]) {
            u32 bit = 63 - (u32)__builtin_clzll(marked[wi]);
            marked[wi] &= ~(1ull << bit);
            u32 u = (u32)wi * 64 + bit;
            if (rx[u >> 6] & (1ull << (u & 63))) continue;
            kept[nk++] = (u16)u;
            rx[u >> 6] |= 1ull << (u & 63);
            const u64* ru = reach + ecs_reach_offset(u);
            for (u64 q = 0; q <= (u >> 6); q++) rx[q] |= ru[q];
          }
        }
        i64 slot = (i64)i * P + part_offset[j] + k;
        built.task_dep_counts[slot] = (u16)nk;
        if (nk) {
          built.task_deps[slot] = (u16*)arena_alloc(arena, sizeof(u16) * nk, 16, 0);
          memcpy(built.task_deps[slot], kept, sizeof(u16) * nk);
        }
      }
      if (p > 1) {
        // The join reaches its parts and everything they reach.
        u32 x = ecs_build_first_id(sb, j, i) + p;
        u64* rx = reach + ecs_reach_offset(x);
        for (u32 k = 0; k < p; k++) {
          u32 u = ecs_build_first_id(sb, j, i) + k;
          rx[u >> 6] |= 1ull << (u & 63);
          const u64* ru = reach + ecs_reach_offset(u);
          for (u64 q = 0; q <= (u >> 6); q++) rx[q] |= ru[q];
        }
      }
    }
  }
}

// Stores the built schedule in the cache: the first invalid entry, else the least recently used.
static void ecs_schedule_cache_put(EcsScheduleBuild* sb, u64 key) {
  EcsWorld* w = sb->w;
  EcsScheduleCacheEntry* slot = nullptr;
  for (u32 c = 0; c < ECS_SCHEDULE_CACHE_ENTRIES && !slot; c++)
    if (!w->schedule_cache[c].valid) slot = &w->schedule_cache[c];
  if (!slot) {
    for (u32 c = 0; c < ECS_SCHEDULE_CACHE_ENTRIES; c++)
      if (!slot || w->schedule_cache[c].stamp < slot->stamp) slot = &w->schedule_cache[c];
    slot->valid = 0;
  }
  slot->key = key;
  slot->lanes = (i32)sb->L;
  ecs_schedule_cache_store(slot, w, &sb->built, sb->N, sb->n);
}

void ecs_schedule_build(EcsWorld* w, i32 n) {
  EcsSchedule* sch = &w->schedule;
  i32 N = w->enqueue_count;
  w->schedule_entry = nullptr;
  if (N == 0 || n <= 0) {
    *sch = EcsSchedule{};
    sch->steps = n;
    return;
  }
  sch->steps = n;
  u32 L = ecs_group_lanes();
  u64 key = ecs_schedule_key(w, L, n);
  if (ecs_schedule_from_cache(w, sch, key, N, n, L)) return;

  TempScope scope;
  Arena* arena = ecs_temp_arena(1);
  temp_scope_begin(&scope, arena);
  EcsScheduleBuild sb = {};
  sb.w = w;
  sb.arena = arena;
  sb.N = N;
  sb.n = n;
  sb.L = L;
  sb.built.steps = n;
  sb.built.deps = (i32**)arena_alloc(arena, sizeof(i32*) * (u64)N, 16, 1);
  sb.built.dep_counts = (i32*)arena_alloc(arena, sizeof(i32) * (u64)N, 16, 1);
  sb.built.parts = (u8*)arena_alloc(arena, (u64)N, 16, 1);
  sb.hard = (u8**)arena_alloc(arena, sizeof(u8*) * (u64)N, 16, 1);
  sb.systems = (EcsSystem**)arena_alloc(arena, sizeof(EcsSystem*) * (u64)N, 16, 0);
  for (i32 j = 0; j < N; j++) sb.systems[j] = ecs_system_at(w, ecs_enqueued_at(w, j));

  ecs_schedule_system_deps(&sb);
  ecs_schedule_number(&sb);
  ecs_schedule_reverse_deps(&sb);
  ecs_schedule_task_deps(&sb);
  ecs_schedule_cache_put(&sb, key);
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Filling the task graph

// Grows a buffer of the world allocator to hold `count` items of `size` bytes (contents dropped).
static void* ecs_graph_buffer(EcsWorld* w, void* old, u32* capacity, u64 count, u64 size, bool zero) {
  if (count <= *capacity && old) return old;
  if (old) w->allocator.free(w->allocator.ctx, old);
  u64 cap = count > 2 * (u64)*capacity ? count : 2 * (u64)*capacity;
  if (cap == 0) cap = 1;
  void* p = w->allocator.alloc(w->allocator.ctx, cap * size, 64, zero ? 1 : 0);
  QX_ASSERTF(p != nullptr, "ecs: the flush's task records (% bytes) could not be allocated", cap * size);
  *capacity = (u32)cap;
  return p;
}

// The join of a spread system that every other task of the graph runs either before or after (a
// cut of the graph: nothing can run beside it) is pinned to the filling lane. The join and the
// single systems after it then run on that lane, the one that ends the flush, with their records,
// counts and the lane's statistics in its caches from the frame before, instead of on whichever
// lane finished a part last (each frame another one, so every line of them came from another
// processor); and while it runs them no other lane can have work. In fill order (every dependency
// comes first) task t is such a cut when no edge leads from a task before it to one after it,
// every task before it has a dependent and every task after it a dependency.
static void ecs_flush_pin_joins(MCRTaskQueue* q, const EcsGraphTask* plan, u32 planned, Arena* a) {
  if (planned < 2) return;
  u32* last_dependent = (u32*)arena_alloc(a, sizeof(u32) * planned, 16, 1);  // 0: none
  u32 last_root = 0;
  for (u32 t = 0; t < planned; t++) {
    if (plan[t].dep_count == 0) last_root = t;
    for (u16 d = 0; d < plan[t].dep_count; d++)
      if (last_dependent[plan[t].deps[d]] < t) last_dependent[plan[t].deps[d]] = t;
  }
  u32 reach = 0;  // the latest dependent of any task before t
  bool sink = false;  // some task before t has no dependent
  for (u32 t = 0; t < planned; t++) {
    if (plan[t].fn == ecs_system_join_task && reach <= t && !sink && last_root < t)
      mcr_task_pin_first(q, (MCRTaskHandle)t);
    if (last_dependent[t] > reach) reach = last_dependent[t];
    if (last_dependent[t] == 0) sink = true;
  }
}

// The sizes and inputs one run of the flush shares between its stages.
struct EcsFlushRun {
  EcsWorld* w;
  Arena* a;
  const EcsSchedule* sch;
  u8* fused;  // per enqueued system: how it enters the task graph
  u32 L;      // lanes
  i32 n;      // steps
  i32 S;      // systems
  i32 N;      // enqueued systems
  i32 E;      // entries: steps times enqueued systems
  i32 P;      // schedule parts per step
};

// The task plan being filled: what each schedule task id stands for, the planned tasks and their
// edges (see ecs_flush_plan_tasks).
struct EcsFlushPlan {
  const EcsSchedule* sch;
  Arena* a;
  const MCRTaskHandle** stand;
  u16* stand_count;
  MCRTaskHandle* own;
  EcsGraphTask* plan;
  u32* mark;  // per handle: the list that took it last
  MCRTaskHandle* scratch;
  u32 lists;
  u32 planned;
  u64 B;
};

// Settles the queue, builds the schedule and reserves what the tasks read of this flush: its
// ticks, delta time, first step and claim pass; then decides how each enqueued system enters the
// task graph.
static void ecs_flush_run_begin(EcsFlushRun* r, EcsWorld* w, TempScope* scope, f32 delta_time, i32 n, i32 s0) {
  // The filling lane leaves a run of the task queue once every task has finished, without
  // waiting for the other lanes to leave it as well: nothing it does before the next run needs
  // them gone (their tasks' records, statistics and commands are complete once their tasks are),
  // and by then they have long left, so that wait and the queue's reset cost nothing here.
  mcr_defer_exit(&w->tasks, true);
  mcr_settle(&w->tasks);
  w->schedule_entry = nullptr;
  if (w->enqueue_count > 0 && n > 0) ecs_schedule_build(w, n);
  r->w = w;
  r->n = n;
  r->L = ecs_group_lanes();
  r->S = w->system_count;
  r->N = n > 0 ? w->enqueue_count : 0;
  r->E = n > 0 ? n * r->N : 0;
  r->sch = &w->schedule;
  r->P = r->E ? ecs_schedule_parts_per_step(r->sch, r->N) : 0;
  r->a = scope->arena;

  // What the tasks read of this flush: its ticks (reserved at once, one per entry), delta time,
  // first step and claim pass.
  u64 t0 = __atomic_fetch_add(&w->tick_counter, (u64)r->E, __ATOMIC_RELAXED);
  w->run_tick_base = t0 + 1;
  w->run_delta_time = delta_time;
  w->run_step_base = s0;
  if (++w->run_claim_pass == 0) w->run_claim_pass = 1;

  // How each enqueued system enters the task graph (decided by its matched tables and rows, so it
  // can change between flushes with the same schedule, and by the changes its tables saw).
  r->fused = (u8*)arena_alloc(r->a, (u64)(r->N ? r->N : 1), 16, 0);
  ecs_flush_entries(w, r->sch, r->N, r->fused);
}

// The graph kept from an earlier flush runs again when it was filled from this very schedule
// (the cache entry, not stored again since), for the same lanes and steps, with the same systems
// fused: its tasks, edges and records are as this flush would fill them, and only the run fields
// differ. Filling it again would only write the same lines once more on this lane, lines the
// lanes that run the tasks then have to fetch back.
static bool ecs_flush_graph_reusable(const EcsFlushRun* r) {
  const EcsWorld* w = r->w;
  return r->E > 0 && (w->graph_is_serial || w->tasks.kept) && w->graph_entry != nullptr &&
         w->graph_entry == w->schedule_entry && w->graph_stores == w->schedule_stores && w->graph_steps == r->n &&
         w->graph_systems == r->N && w->graph_lanes == r->L && memcmp(w->graph_fused, r->fused, (u64)r->N) == 0;
}

// Points the spread statistics of every entry at the kept graph's records.
static void ecs_flush_reuse_records(const EcsFlushRun* r) {
  EcsWorld* w = r->w;
  i32 record = 0;
  for (i32 i = 0; i < r->n; i++) {
    for (i32 j = 0; j < r->N; j++) {
      i32 e = i * r->N + j;
      u32 p = r->sch->parts[j];
      w->spread_tasks[e] = &w->graph_records[record];
      w->spread_parts[e] = ecs_graph_spread_parts(r->fused[j], p);
      record += (i32)p;
    }
  }
  w->run_serial = w->graph_is_serial ? 1 : w->graph_serial_whole ? ecs_serial_run_cheap(w) : 0;
}

// Clears the queue and forgets the kept graph before a new one is filled.
static void ecs_flush_graph_reset(EcsWorld* w) {
  mcr_clear(&w->tasks);
  w->graph_entry = nullptr;
  w->graph_is_serial = 0;
  w->graph_serial_whole = 0;
  w->graph_last_run_ns = 0;
  w->graph_last_spawned = 0;
}

// Sizes the records, claim records and share cursors the graph keeps past the flush; returns the
// first share cursor (null when no entry is claimed).
static u64* ecs_flush_graph_buffers(const EcsFlushRun* r, u64 share_words) {
  EcsWorld* w = r->w;
  const i32 n = r->n, N = r->N, E = r->E;
  // The records outlive the flush with the graph: the world keeps them (claim cursors start at
  // pass 0, below every run's pass).
  w->graph_records = (EcsSystemTask*)ecs_graph_buffer(w, w->graph_records, &w->graph_record_capacity,
                                                      (u64)r->P * (u64)(n > 0 ? n : 0), sizeof(EcsSystemTask), false);
  w->graph_claims = (EcsClaimRecord*)ecs_graph_buffer(w, w->graph_claims, &w->graph_claim_capacity, (u64)(E + 1),
                                                     sizeof(EcsClaimRecord), true);
  w->graph_fused = (u8*)ecs_graph_buffer(w, w->graph_fused, &w->graph_fused_capacity, (u64)(N ? N : 1), 1, false);
  memcpy(w->graph_fused, r->fused, (u64)N);
  // Share cursors for every claimed entry (zeroed when first allocated: pass 0 is never run;
  // cursors kept from earlier graphs hold earlier passes).
  u64 claimed_entries = 0;
  for (i32 j = 0; j < N; j++)
    if (r->fused[j] != ECS_GRAPH_LEFT_OUT && ecs_system_at(w, ecs_enqueued_at(w, j))->mode == ECS_RUN_CLAIMED)
      claimed_entries++;
  claimed_entries *= (u64)(n > 0 ? n : 0);
  u64* claim_shares = nullptr;
  if (claimed_entries)
    claim_shares = w->graph_claim_shares = (u64*)ecs_graph_buffer(
        w, w->graph_claim_shares, &w->graph_claim_share_capacity, claimed_entries * share_words, sizeof(u64), true);
  return claim_shares;
}

// Sizes the plan: one slot per schedule task id of every step.
static void ecs_flush_plan_init(const EcsFlushRun* r, EcsFlushPlan* pl) {
  Arena* a = r->a;
  u64 ids = 0;
  for (i32 j = 0; j < r->N; j++) ids += r->sch->parts[j] + (r->sch->parts[j] > 1 ? 1 : 0);
  ids *= (u64)(r->n > 0 ? r->n : 0);
  const u64 id_slots = ids ? ids : 1;
  pl->sch = r->sch;
  pl->a = a;
  pl->stand = (const MCRTaskHandle**)arena_alloc(a, sizeof(void*) * id_slots, 16, 0);
  pl->stand_count = (u16*)arena_alloc(a, sizeof(u16) * id_slots, 16, 0);
  pl->own = (MCRTaskHandle*)arena_alloc(a, sizeof(MCRTaskHandle) * id_slots, 16, 0);
  pl->plan = (EcsGraphTask*)arena_alloc(a, sizeof(EcsGraphTask) * id_slots, 16, 0);
  pl->mark = (u32*)arena_alloc(a, sizeof(u32) * id_slots, 16, 1);
  pl->scratch = (MCRTaskHandle*)arena_alloc(a, sizeof(MCRTaskHandle) * id_slots, 16, 0);
  pl->lists = 0;
  pl->planned = 0;
  pl->B = 0;
}

// The handles that the dependencies of parts [k0, k1) of the slot range starting at slot0 stand
// for, each once, into scratch; returns their count.
static inline u16 ecs_flush_plan_expand(EcsFlushPlan* pl, i64 slot0, u32 k0, u32 k1) {
  pl->lists++;
  u32 nd = 0;
  const EcsSchedule* sch = pl->sch;
  for (u32 k = k0; k < k1; k++) {
    for (u16 d = 0; d < sch->task_dep_counts[slot0 + k]; d++) {
      u16 id = sch->task_deps[slot0 + k][d];
      for (u16 h = 0; h < pl->stand_count[id]; h++) {
        MCRTaskHandle t = pl->stand[id][h];
        if (pl->mark[t] == pl->lists) continue;
        pl->mark[t] = pl->lists;
        pl->scratch[nd++] = t;
      }
    }
  }
  return (u16)nd;
}

// Plans one task that waits for the first nd handles of scratch; returns its handle.
static inline MCRTaskHandle ecs_flush_plan_add(EcsFlushPlan* pl, MCRTaskFn fn, EcsSystemTask* arg, u16 nd,
                                               bool lockstep, bool timed) {
  EcsGraphTask* g = &pl->plan[pl->planned];
  g->fn = fn;
  g->arg = arg;
  g->deps = nullptr;
  if (nd) {
    g->deps = (MCRTaskHandle*)arena_alloc(pl->a, sizeof(MCRTaskHandle) * nd, 16, 0);
    memcpy(g->deps, pl->scratch, sizeof(MCRTaskHandle) * nd);
  }
  g->dep_count = nd;
  g->lockstep = lockstep ? 1 : 0;
  g->timed = timed ? 1 : 0;
  pl->B += nd;
  pl->own[pl->planned] = (MCRTaskHandle)pl->planned;
  return (MCRTaskHandle)pl->planned++;
}

// Plans the tasks (their handles are their positions: the queue hands them out in order), so
// that the queue is sized for the edges they end up with, and fills every entry's records and
// claim record. Each schedule task id stands for the task handles a dependency on it means: its
// own task's, the fused task's, or, for a system left out, whatever that system's parts would
// have waited for.
static void ecs_flush_plan_tasks(const EcsFlushRun* r, EcsFlushPlan* pl, u64* claim_shares, u64 share_words) {
  EcsWorld* w = r->w;
  const EcsSchedule* sch = r->sch;
  const i32 n = r->n, N = r->N, P = r->P;
  EcsClaimRecord* claims = w->graph_claims;
  u32 id = 0;
  i32 record = 0;
  for (i32 i = 0; i < n && N; i++) {
    i32 part_offset = 0;
    for (i32 j = 0; j < N; j++) {
      i32 e = i * N + j;
      EcsSystem* s = ecs_system_at(w, ecs_enqueued_at(w, j));
      u32 p = sch->parts[j];
      EcsSystemTask* tasks = &w->graph_records[record];
      record += (i32)p;
      bool lockstep = s->mode == ECS_RUN_LOCKSTEP;
      u8 how = r->fused[j];
      w->spread_tasks[e] = tasks;
      w->spread_parts[e] = ecs_graph_spread_parts(how, p);
      // A fused system's task reads and writes the first record only; a system left out keeps
      // records that say it took no time.
      for (u32 k = 0; k < (how == ECS_GRAPH_PARTS ? p : 1); k++) {
        EcsSystemTask* t = &tasks[k];
        t->system = s;
        t->claim = &claims[e];
        t->start_ns = 0;
        t->end_ns = 0;
        t->after = nullptr;
        t->entry = (u32)e;
        t->step_index = i;
        t->part = (u8)k;
      }
      if (how != ECS_GRAPH_LEFT_OUT && s->mode == ECS_RUN_CLAIMED && claim_shares) {
        claims[e].shares = claim_shares;
        claim_shares += share_words;
      } else {
        claims[e].shares = nullptr;
      }
      i64 slot0 = (i64)i * P + part_offset;
      u32 span = p + (p > 1 ? 1 : 0);  // schedule ids of the system: its parts, then its join
      if (how == ECS_GRAPH_LEFT_OUT) {
        // Whatever waits for a part or the join waits for what any part waited for.
        u16 nd = ecs_flush_plan_expand(pl, slot0, 0, p);
        MCRTaskHandle* list = nullptr;
        if (nd) {
          list = (MCRTaskHandle*)arena_alloc(r->a, sizeof(MCRTaskHandle) * nd, 16, 0);
          memcpy(list, pl->scratch, sizeof(MCRTaskHandle) * nd);
        }
        for (u32 k = 0; k < span; k++) {
          pl->stand[id + k] = list;
          pl->stand_count[id + k] = nd;
        }
      } else if (how == ECS_GRAPH_FUSED) {
        // One task runs the parts in order and then does the join's work: it waits for what
        // any part waits for, and whatever waits for a part or the join waits for it.
        MCRTaskHandle h =
            ecs_flush_plan_add(pl, ecs_system_fused_task, tasks, ecs_flush_plan_expand(pl, slot0, 0, p), false, true);
        for (u32 k = 0; k < span; k++) {
          pl->stand[id + k] = &pl->own[h];
          pl->stand_count[id + k] = 1;
        }
      } else {
        for (u32 k = 0; k < p; k++) {
          MCRTaskHandle h = ecs_flush_plan_add(pl, lockstep ? ecs_system_lockstep_task : ecs_system_task, &tasks[k],
                                               ecs_flush_plan_expand(pl, slot0, k, k + 1), lockstep, !lockstep);
          pl->stand[id + k] = &pl->own[h];
          pl->stand_count[id + k] = 1;
        }
        if (p > 1) {
          for (u32 k = 0; k < p; k++) pl->scratch[k] = pl->own[pl->planned - p + k];
          MCRTaskHandle h = ecs_flush_plan_add(pl, ecs_system_join_task, tasks, (u16)p, false, false);
          pl->stand[id + p] = &pl->own[h];
          pl->stand_count[id + p] = 1;
        }
      }
      id += span;
      part_offset += (i32)p;
    }
  }
}

// Links timed tasks to the one they start after, decides whether the graph is a chain or a graph
// of whole entries (kept as a serial list for the filling lane), else fills the task queue; then
// records which schedule the graph was filled from.
static void ecs_flush_graph_finish(const EcsFlushRun* r, const EcsFlushPlan* pl) {
  EcsWorld* w = r->w;
  MCRTaskQueue* q = &w->tasks;
  const EcsGraphTask* plan = pl->plan;
  const u32 planned = pl->planned, L = r->L;
  // A task whose only dependency is a timed task (a part of an ordinary or fused system, timed on
  // the lane that completes it; not a lock-step part or a join) may start at that task's end stamp
  // (ecs_system_task).
  bool chain = true;  // each task waits for the one before it alone
  bool whole = true;  // every task is a whole (step, system) entry: no lock-step task, no part of a spread
  for (u32 t = 0; t < planned; t++) {
    const EcsGraphTask* g = &plan[t];
    if (g->timed && g->dep_count == 1 && plan[g->deps[0]].timed) g->arg->after = plan[g->deps[0]].arg;
    if (g->dep_count != (t ? 1 : 0) || (t && g->deps[0] != (MCRTaskHandle)(t - 1))) chain = false;
    if (g->lockstep || !g->timed || (g->fn == ecs_system_task && ecs_mode_split(g->arg->system->mode) && L > 1))
      whole = false;
  }
  chain = chain && whole;
  w->graph_serial_count = 0;
  if (whole) {
    // A graph of whole entries in the order they were filled (an order that keeps every edge),
    // for the filling lane to run alone (ecs_flush_ex): always a chain, which no lane could run a
    // task of beside another; another graph of such tasks while they take little time.
    w->graph_serial = (EcsSerialTask*)ecs_graph_buffer(w, w->graph_serial, &w->graph_serial_capacity,
                                                       (u64)(planned ? planned : 1), sizeof(EcsSerialTask), false);
    for (u32 t = 0; t < planned; t++) w->graph_serial[t] = EcsSerialTask{plan[t].fn, plan[t].arg};
    w->graph_serial_count = planned;
  }
  const bool serial = chain;
  if (!chain) {
    i32 biggest = r->S > r->E ? r->S : r->E;
    mcr_queue_create_ex(q, &w->allocator, (L + 1) * (u32)biggest, (u32)pl->B);
    for (u32 t = 0; t < planned; t++) {
      const EcsGraphTask* g = &plan[t];
      MCRTaskHandle h = mcr_task_add_ex(q, g->fn, g->arg, g->deps, g->dep_count, g->lockstep != 0);
      QX_ASSERTF(h == (MCRTaskHandle)t, "ecs: task % of the flush's graph got handle %", t, h);
    }
    ecs_flush_pin_joins(q, plan, planned, r->a);
  }
  w->graph_serial_whole = whole ? 1 : 0;
  w->run_serial = chain ? 1 : whole ? ecs_serial_run_cheap(w) : 0;
  if (r->E > 0 && w->schedule_entry) {
    if (!serial) mcr_keep(q);
    w->graph_is_serial = serial ? 1 : 0;
    w->graph_entry = w->schedule_entry;
    w->graph_stores = w->schedule_stores;
    w->graph_steps = r->n;
    w->graph_systems = r->N;
    w->graph_lanes = L;
  }
}

void ecs_flush_run_steps(EcsWorld* w, TempScope* scope, f32 delta_time, i32 n, i32 s0) {
  EcsFlushRun r;
  ecs_flush_run_begin(&r, w, scope, delta_time, n, s0);
  bool reuse = ecs_flush_graph_reusable(&r);
  // The spread statistics read per entry its records and parts; a graph of whole entries spread
  // nothing (ecs_flush_fold_spreads), so a kept one needs neither.
  w->spread_count = r.E;
  w->spread_tasks = nullptr;
  w->spread_parts = nullptr;
  if (reuse && w->graph_serial_whole) {
    w->run_serial = w->graph_is_serial ? 1 : ecs_serial_run_cheap(w);
    return;
  }
  w->spread_tasks = (EcsSystemTask**)arena_alloc(r.a, sizeof(EcsSystemTask*) * (u64)(r.E + 1), 16, 1);
  w->spread_parts = (u8*)arena_alloc(r.a, (u64)(r.E + 1), 16, 1);
  if (reuse) {
    ecs_flush_reuse_records(&r);
    return;
  }
  ecs_flush_graph_reset(w);
  const u64 share_words = (u64)ECS_CLAIM_SHARE_STRIDE * r.L;
  u64* claim_shares = ecs_flush_graph_buffers(&r, share_words);
  EcsFlushPlan plan;
  ecs_flush_plan_init(&r, &plan);
  ecs_flush_plan_tasks(&r, &plan, claim_shares, share_words);
  ecs_flush_graph_finish(&r, &plan);
}

// ---------------------------------------------------------------------------------------------
// Statistics of the spreads

static void ecs_flush_fold_spreads(EcsWorld* w) {
  bool have_prev = false;
  u64 prev_end = 0;
  // A graph of whole entries spread nothing: every time it took is a single-part time.
  const i32 spreads = w->graph_serial_whole ? 0 : w->spread_count;
  for (i32 e = 0; e < spreads; e++) {
    EcsSystemTask* tasks = w->spread_tasks[e];
    u32 m = w->spread_parts[e];
    if (!tasks || m == 0) continue;
    if (m == 1) continue;  // counted by the lane that ran it (below)
    u64 min_start = tasks[0].start_ns, max_end = tasks[0].end_ns;
    for (u32 k = 1; k < m; k++) {
      if (tasks[k].start_ns < min_start) min_start = tasks[k].start_ns;
      if (tasks[k].end_ns > max_end) max_end = tasks[k].end_ns;
    }
    // A system whose query matched no table left every part untimed (0): no spread to count.
    if (max_end == 0) continue;
    u64 tail = 0, head = 0;
    for (u32 k = 0; k < m; k++) {
      tail += max_end - tasks[k].end_ns;
      head += tasks[k].start_ns - min_start;
    }
    w->spread_tail_wait_ns += tail;
    w->spread_head_skew_ns += head;
    tasks[0].system->spread_tail_wait += tail;
    tasks[0].system->spread_head_skew += head;
    if (have_prev && min_start > prev_end) w->spread_gap_ns += (min_start - prev_end) * m;
    prev_end = max_end;
    have_prev = true;
  }
  // Every task of the run has finished: the lanes' single-part times are complete (for a graph of
  // whole entries, the time of all its tasks). After a run the filling lane made alone, no other lane
  // ran a task since the last fold cleared its sum: their lines, written on those lanes, are not
  // fetched, and a line is written back only when its sum is not 0.
  u64 run_ns = 0;
  const i32 own = (i32)ecs_lane_index();
  const i32 begin = w->run_serial ? own : 0, end = w->run_serial ? own + 1 : w->lane_count;
  for (i32 l = begin; l < end; l++) {
    const u64 ns = w->lane_stats[l].single_part_ns;
    if (ns == 0) continue;
    run_ns += ns;
    w->lane_stats[l].single_part_ns = 0;
  }
  w->single_part_ns += run_ns;
  w->graph_last_run_ns = run_ns;
}

// ---------------------------------------------------------------------------------------------
// The run gate

static constexpr u32 ECS_RUN_SEQUENCE_MASK = 0x3FFFFFFFu;
// How long a lane at the run gate reads the word in a tight loop before the barrier's wait.
static constexpr u64 ECS_RUN_GATE_SPIN_NS = 4000;
// Waiting for the end of a flush the filling lane ends alone: offers of the processor between
// rounds of reads (spaced by their cost, os_offer_spaced) until this long, then naps of this many
// microseconds.
static constexpr u64 ECS_RUN_END_OFFER_NS = 100000;
static constexpr u64 ECS_RUN_END_NAP_US = 20;
// Naps of a wait that has lasted this long are longer (a lane waiting at the gate while the
// filling lane does other work).
static constexpr u64 ECS_RUN_LONG_WAIT_NS = 1000000;
static constexpr u64 ECS_RUN_LONG_NAP_US = 200;

// Tells the other lanes how run `sequence` goes (EcsRunGateMode). The word is stored first and
// sleepers are looked for afterwards (ecs_run_gate_wake, whose fence orders the two): lanes that
// spin see it as soon as it lands, and the filling lane need not wait for that before going on.
static void ecs_run_gate_publish(EcsWorld* w, u32 sequence, u32 mode) {
  EcsRunGate* g = w->run_gate;
  if (__atomic_load_n(&g->sleepers, __ATOMIC_SEQ_CST) != 0)
    __atomic_exchange_n(&g->release_ns, os_time_ns(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&g->word, ((sequence & ECS_RUN_SEQUENCE_MASK) << 2) | mode, __ATOMIC_RELEASE);
}
// Wakes the lanes that sleep at the gate (after ecs_run_gate_publish; a sleeper either sees the
// new word or is seen here).
static void ecs_run_gate_wake(EcsWorld* w) {
  EcsRunGate* g = w->run_gate;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if ((__atomic_load_n(&g->sleepers, __ATOMIC_SEQ_CST) & LANE_SLEEPER_MASK) != 0) os_wake_address_all(&g->word);
}
static void ecs_run_gate_open(EcsWorld* w, u32 sequence, u32 mode) {
  ecs_run_gate_publish(w, sequence, mode);
  ecs_run_gate_wake(w);
}

// True when the gate's word `v` names run `want` or a later one.
static inline bool ecs_run_gate_reached(u32 v, u32 want) {
  return (((v >> 2) - want) & ECS_RUN_SEQUENCE_MASK) <= (ECS_RUN_SEQUENCE_MASK >> 1);
}

// Waits while the gate's word is `v` (and `reached` says so) and returns the word that ended the
// wait. The lanes mostly reach the gate a little before the filling lane opens it: for
// ECS_RUN_GATE_SPIN_NS they watch the word with plain reads, since the barrier's wait offers the
// processor between its rounds of reads, and an offer (a system call) can leave a lane blind to
// the opening for longer than a whole run the filling lane makes alone.
template <typename Waiting>
static u32 ecs_run_gate_block(EcsRunGate* g, u32 v, Waiting waiting) {
  if (waiting(v)) {
    const u64 start = os_time_ns();
    for (u32 i = 1; waiting(v); i++) {
      os_spin_pause();
      v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
      if ((i & 15) == 0 && os_time_ns() - start >= ECS_RUN_GATE_SPIN_NS) break;
    }
  }
  while (waiting(v)) {
    lane_barrier_block(&g->word, v, &g->sleepers, ECS_RUN_GATE_NAME, nullptr, 0, &g->release_ns);
    v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
  }
  return v;
}

// Waits while `waiting(word)` holds, for a word the filling lane may move on with a plain store
// and no look for sleepers (the end of a flush, ECS_RUN_GATE_ENDED): a fence after the store would
// hold that lane until every watching lane's copy of the line is gone, the very crossing it ends
// the flush alone to avoid. So this lane never sleeps without a time limit here: it spins, then
// offers its processor between rounds of reads, then naps in timed waits: short ones, counted as
// napping (nobody makes a wake-up call for them), and after ECS_RUN_LONG_WAIT_NS long ones,
// counted among the gate's sleepers, so that an opening (ecs_run_gate_wake) or an end that finds
// it counted cuts the nap short; an end that missed it costs at most one nap. The lane watchdog
// hears of a wait that lasts. Returns the word that ended the wait.
template <typename Waiting>
static u32 ecs_run_gate_poll(EcsRunGate* g, Waiting waiting) {
  u32 v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
  if (!waiting(v)) return v;
  const u64 start = os_time_ns();
  u64 reports = 0, last_offer = start;
  for (u32 i = 1;; i++) {
    v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
    if (!waiting(v)) return v;
    if ((i & 15) != 0) {
      os_spin_pause();
      continue;
    }
    const u64 now = os_time_ns();
    const u64 waited = now - start;
    if (waited < ECS_RUN_GATE_SPIN_NS) continue;
    if (waited < ECS_RUN_END_OFFER_NS) {
      os_offer_spaced(&last_offer, now, false);
      continue;
    }
    // Short naps count as napping, long ones as sleeping: only the latter cost the filling lane a
    // wake-up call (ecs_run_gate_wake, the end below), as at the barrier.
    const bool long_nap = waited >= ECS_RUN_LONG_WAIT_NS;
    const u32 unit = long_nap ? 1u : LANE_NAPPER;
    __atomic_add_fetch(&g->sleepers, unit, __ATOMIC_SEQ_CST);
    v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
    if (waiting(v)) os_wait_on_address_timeout(&g->word, v, long_nap ? ECS_RUN_LONG_NAP_US : ECS_RUN_END_NAP_US);
    __atomic_sub_fetch(&g->sleepers, unit, __ATOMIC_SEQ_CST);
    const u32 seconds = lane_watchdog_seconds();
    const u64 held_s = (os_time_ns() - start) / 1000000000ull;
    if (seconds && held_s >= (u64)seconds * (reports + 1)) {
      lane_watchdog_report(ECS_RUN_GATE_NAME, held_s, &g->word, v, 0, 0, 1);
      reports++;
    }
  }
}

// Waits until the filling lane opened the gate for run `sequence`; returns its EcsRunGateMode.
// A word that names a later run means that the filling lane ended this run's flush alone
// (ECS_RUN_GATE_ENDED) and has gone on to another flush without this lane. After a flush that
// ended with ECS_RUN_GATE_ENDED (the gate is quiet), the filling lane may end this one so too
// without opening the gate first: this lane then waits in timed naps only (ecs_run_gate_poll).
static u32 ecs_run_gate_wait(EcsWorld* w, u32 sequence) {
  EcsRunGate* g = w->run_gate;
  const u32 want = sequence & ECS_RUN_SEQUENCE_MASK;
  auto waiting = [want](u32 x) { return !ecs_run_gate_reached(x, want); };
  u32 v;
  if (__atomic_load_n(&g->quiet, __ATOMIC_ACQUIRE) != 0) {
    v = ecs_run_gate_poll(g, waiting);
  } else {
    v = __atomic_load_n(&g->word, __ATOMIC_ACQUIRE);
    v = ecs_run_gate_block(g, v, waiting);
  }
  return (v >> 2) == want ? (v & 3) : (u32)ECS_RUN_GATE_ENDED;
}

// After ECS_RUN_GATE_ALONE or ECS_RUN_GATE_PARALLEL (`mode`) for the last run of a flush, once
// this lane's part of the flush is done: waits until the filling lane has ended the flush (the word
// moves on to ECS_RUN_GATE_ENDED, or to a later run).
static void ecs_run_gate_wait_end(EcsWorld* w, u32 sequence, u32 mode) {
  const u32 alone = ((sequence & ECS_RUN_SEQUENCE_MASK) << 2) | mode;
  ecs_run_gate_poll(w->run_gate, [alone](u32 x) { return x == alone; });
}

// Spin rounds of the short waits below between looks at the clock for a processor offer (spaced
// by what an offer costs, os_offer_spaced: a lane waited for may need this processor).
static constexpr u32 ECS_WAIT_OFFER_ROUNDS = 64;

void ecs_flush_wait_lanes_left(EcsWorld* w) {
  u64 last_offer = os_time_ns();
  for (i32 l = 0; l < w->lane_count; l++) {
    const u32* entered = &w->lane_run_sequence[(u32)l * ECS_RUN_SEQUENCE_STRIDE];
    u32 spins = 0;
    while (__atomic_load_n(entered + 1, __ATOMIC_ACQUIRE) != __atomic_load_n(entered, __ATOMIC_ACQUIRE)) {
      os_spin_pause();
      if (++spins >= ECS_WAIT_OFFER_ROUNDS) {
        os_offer_spaced(&last_offer, os_time_ns(), false);
        spins = 0;
      }
    }
  }
}

// Waits until every lane of the group has entered run `sequence` (published its count).
static void ecs_run_wait_lanes(EcsWorld* w, u32 sequence) {
  const u32 lanes = ecs_group_lanes();
  u64 last_offer = os_time_ns();
  for (u32 l = 0; l < lanes; l++) {
    const u32* word = &w->lane_run_sequence[l * ECS_RUN_SEQUENCE_STRIDE];
    u32 spins = 0;
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != sequence) {
      os_spin_pause();
      if (++spins >= ECS_WAIT_OFFER_ROUNDS) {
        os_offer_spaced(&last_offer, os_time_ns(), false);
        spins = 0;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The flush

void ecs_flush(EcsWorld* w, f32 delta_time) {
  EcsFlushDesc d = {delta_time, 1, 0};
  ecs_flush_ex(w, &d);
}

// What one lane's flush carries from pass to pass and to its end.
struct EcsFlushState {
  EcsWorld* w;
  const EcsFlushDesc* desc;
  u64 flush_start;
  bool first;
  u32 lane;
  EcsLaneFlushStats* stats;
  EcsLaneCommands* commands;
  bool deferred;
  i32 passes;
  i32 steps_per_pass;
  u32* own_sequence;
  u32 run_sequence;
  TempScope flush_scope;
  EcsZone zone;
  // The flush ends with ECS_RUN_GATE_ENDED rather than at the all-lane barrier (its last run was
  // made alone, or by every lane); on another lane, wait_end: it has yet to see the end, while the
  // gate says end_mode.
  bool ended, wait_end, quiet_end;
  u32 end_mode;
  // A lane left out of a run the filling lane made alone keeps no statistics of it.
  bool keep_stats;
  // The filling lane's clock after its last pass's commands: the flush's end when it ends alone
  // (only the bookkeeping below lies between).
  u64 commands_end;
};

// One pass of the flush on this lane.
struct EcsFlushPass {
  i32 r;
  // Whose command buffers the filling lane applies: every lane's, or its own alone after a run
  // it made alone when no spawn waits (the other lanes ran no task, and their buffers hold
  // nothing that was not applied before; they may still be resetting them).
  i32 apply_begin, apply_end;
  u64 t;  // the end of the build on the first lane is the start of its task graph
  u32 sequence;
  bool spawns_alone;  // this lane's spawns are applied by this lane alone (the filling lane)
  bool spawns_skip;   // the filling lane applies the spawns alone: the others do not take part
  // The end of this lane's tasks when the run's last task stamped it (else 0: read the clock),
  // and the start of its commands when nothing but the spread fold and the tick lies between.
  u64 tasks_end, commands_from;
};

// This lane's records, the passes (one per step when commands apply per step, which a deferred
// region refuses) and the run number it continues from.
static void ecs_flush_begin(EcsFlushState* f, EcsWorld* w, const EcsFlushDesc* desc) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(!(ctx && ctx->in_wide_scope), "ecs_flush inside lane_scope_run: flush from the default scope");
  f->w = w;
  f->desc = desc;
  f->flush_start = os_time_ns();
  f->first = ecs_lane_first();
  f->lane = ecs_lane_index();
  f->stats = &w->lane_stats[f->lane];
  f->commands = ecs_lane_commands(w);
  i32 steps = desc->steps > 0 ? desc->steps : 0;
  f->deferred = f->commands->in_region != 0;
  bool per_step = desc->apply_commands_per_step != 0 && steps > 1;
  if (desc->apply_commands_per_step != 0 && f->deferred) {
    if (f->first)
      LOG_ERROR("ecs", "ecs_flush_ex: apply_commands_per_step inside ecs_begin/ecs_end; the region's ecs_end applies them");
    per_step = false;
  }
  f->passes = per_step ? steps : 1;
  // Every lane numbers the runs of this flush on from the last run it entered: at the end of a
  // flush every lane of the group has entered its last run, and the filling lane sets the lanes
  // outside the group to that run as well, so that lanes joining later agree. No lane writes
  // another's number while the others may still read theirs.
  f->own_sequence = &w->lane_run_sequence[ecs_group_lane() * ECS_RUN_SEQUENCE_STRIDE];
  f->run_sequence = __atomic_load_n(f->own_sequence, __ATOMIC_RELAXED);
  f->steps_per_pass = per_step ? 1 : steps;
  temp_scope_begin(&f->flush_scope, ecs_temp_arena(0));
  f->ended = f->wait_end = f->quiet_end = false;
  f->end_mode = ECS_RUN_GATE_ALONE;
  f->keep_stats = true;
  f->commands_end = 0;
}

// The pass's command buffers reset; on the filling lane the systems enqueued and the task graph
// built (its end stamp is the start of the tasks).
static void ecs_flush_pass_build(EcsFlushState* f, EcsFlushPass* p) {
  EcsWorld* w = f->w;
  if (!f->deferred) ecs_lane_commands_reset(f->commands);
  p->apply_begin = 0;
  p->apply_end = w->lane_count;
  if (f->first) {
    if (!f->deferred) ecs_store_release(&w->deferring, 1);
    if (w->enqueue_count == 0) ecs_system_enqueue_all(w);
  }
  p->t = 0;
  if (f->first) {
    ecs_zone_begin(&f->zone, "ecs_flush_append");
    // The first pass's build starts with the flush (only the resets above lie between).
    u64 tb = p->r == 0 && !f->zone.open ? f->flush_start : os_time_ns();
    ecs_flush_run_steps(w, &f->flush_scope, f->desc->delta_time, f->steps_per_pass, p->r * f->steps_per_pass);
    p->t = os_time_ns();
    f->stats->build_ns += p->t - tb;
    ecs_zone_end(&f->zone);
    if (f->zone.open) p->t = os_time_ns();
  } else {
    p->t = os_time_ns();
  }
}

// The filling lane runs a serial graph itself. A run that took little time and queued no spawns
// last time: the other lanes are let go before it (they cross to the flush's end meanwhile), and
// this lane applies its commands and any spawns alone. Otherwise they are let go after it, and
// spawns, when some are queued, are applied by every lane from every lane's buffers: each lane
// must have reset its own for this run first (in a run of the task queue, its leaving says so);
// without spawns, only this lane's commands are applied.
static void ecs_flush_pass_run_serial(EcsFlushState* f, EcsFlushPass* p) {
  EcsWorld* w = f->w;
  EcsLaneFlushStats* stats = f->stats;
  const u32 lane = f->lane;
  const bool last_pass = p->r + 1 == f->passes;
  const bool early = w->graph_last_run_ns < ECS_SERIAL_RUN_MAX_NS && !w->graph_last_spawned;
  // The flush's last such run after a flush that ended with ECS_RUN_GATE_ENDED: the other
  // lanes wait at the gate in timed naps (ecs_run_gate_wait), and the end they see there lets
  // them go as the gate would. The gate's line is written once, as this lane leaves, instead
  // of before the run as well: that store's crossing to every watching lane would hold this
  // lane's stores, and so its run, until the line came back.
  f->quiet_end = early && last_pass && __atomic_load_n(&w->run_gate->quiet, __ATOMIC_RELAXED) != 0;
  // A group of one lane has nobody at the gate to let go or wake.
  const bool lone = ecs_group_lanes() == 1;
  if (early && !f->quiet_end && !lone) ecs_run_gate_publish(w, p->sequence, ECS_RUN_GATE_ALONE);
  // Task after task with nothing between: the first starts at the build's end stamp (any
  // task record stands for "the chain's last stamp" while the lane runs back to back), and
  // when no gate is opened or woken after them, the last one's end stamp is the run's end.
  const bool chained = early && (f->quiet_end || lone) && !f->zone.open;
  if (chained && w->graph_serial_count > 0) {
    stats->clock_task = (const EcsSystemTask*)w->graph_serial[0].arg;
    stats->clock_ns = p->t;
  }
  stats->back_to_back = 1;
  for (u32 k = 0; k < w->graph_serial_count; k++) w->graph_serial[k].fn(w->graph_serial[k].arg);
  stats->back_to_back = 0;
  if (chained) p->tasks_end = w->graph_serial_count == 0 ? p->t : stats->clock_task ? stats->clock_ns : 0;
  const bool spawned = __atomic_load_n(&w->pending_spawns, __ATOMIC_ACQUIRE) != 0;
  if (!spawned) p->commands_from = p->tasks_end;
  w->graph_last_spawned = spawned ? 1 : 0;
  if (early) {
    if (!f->quiet_end && !lone) ecs_run_gate_wake(w);
    f->ended = last_pass;
    p->spawns_alone = true;
    p->apply_begin = (i32)lane;
    p->apply_end = (i32)lane + 1;
  } else {
    ecs_run_gate_open(w, p->sequence, ECS_RUN_GATE_DONE);
    if (spawned) {
      ecs_run_wait_lanes(w, p->sequence);
    } else {
      p->apply_begin = (i32)lane;
      p->apply_end = (i32)lane + 1;
    }
  }
}

// Another lane waits at the run gate and joins the run when it is made by every lane; it learns
// whether it takes part in the spawns and whether the flush ends with this run.
static void ecs_flush_pass_join(EcsFlushState* f, EcsFlushPass* p) {
  EcsWorld* w = f->w;
  const u32 mode = ecs_run_gate_wait(w, p->sequence);
  if (mode == ECS_RUN_GATE_PARALLEL) {
    f->stats->clock_task = nullptr;
    mcr_run_entered(&w->tasks);
  }
  p->spawns_skip = mode == ECS_RUN_GATE_ALONE || mode == ECS_RUN_GATE_ENDED;
  // The flush's last run made alone or by every lane: this lane leaves once the filling lane
  // has ended the flush; of a run made alone it keeps no statistics.
  f->ended = mode == ECS_RUN_GATE_ENDED ||
             ((mode == ECS_RUN_GATE_ALONE || mode == ECS_RUN_GATE_PARALLEL) && p->r + 1 == f->passes);
  f->wait_end = mode == ECS_RUN_GATE_ALONE || (mode == ECS_RUN_GATE_PARALLEL && f->ended);
  f->end_mode = mode;
  f->keep_stats = mode == ECS_RUN_GATE_PARALLEL || !f->ended;
}

// The run of the pass's graph on this lane: the run gate holds the other lanes until the filling
// lane has built the graph; a chain the filling lane has run alone by the time it opens the gate.
static void ecs_flush_pass_run(EcsFlushState* f, EcsFlushPass* p) {
  EcsWorld* w = f->w;
  // No task of this run has ended on a lane yet (the other lanes note it once they know they take
  // part: after a run the filling lane ended alone they write nothing that lane may read meanwhile).
  if (f->first) f->stats->clock_task = nullptr;
  // Every lane publishes the run's number once it has reset its command buffers.
  p->sequence = ++f->run_sequence;
  __atomic_store_n(f->own_sequence, p->sequence, __ATOMIC_RELEASE);
  p->spawns_alone = false;
  p->spawns_skip = false;
  p->tasks_end = 0;
  p->commands_from = 0;
  if (f->first) {
    if (w->run_serial) {
      ecs_flush_pass_run_serial(f, p);
    } else {
      ecs_run_gate_open(w, p->sequence, ECS_RUN_GATE_PARALLEL);
      mcr_run_entered(&w->tasks);
      // Every task has finished (the other lanes may still be leaving the run; the next build
      // waits for that, mcr_settle): the other lanes have only spawns to apply with this one,
      // then wait for the end this lane announces once it has applied the commands, instead of
      // all crossing the closing barrier.
      f->ended = p->r + 1 == f->passes;
    }
  } else {
    ecs_flush_pass_join(f, p);
  }
  if (f->keep_stats) f->stats->tasks_ns += (p->tasks_end != 0 ? p->tasks_end : os_time_ns()) - p->t;
}

// After the run: the spread statistics and the tick (filling lane), the spawns, then the
// commands (filling lane).
static void ecs_flush_pass_apply(EcsFlushState* f, const EcsFlushPass* p) {
  EcsWorld* w = f->w;
  if (f->first) {
    ecs_zone_begin(&f->zone, "ecs_flush_spreads");
    ecs_flush_fold_spreads(w);
    w->spread_count = 0;
    ecs_zone_end(&f->zone);
    w->current_tick = __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_RELAXED);
  }
  if (!f->deferred && !p->spawns_skip) {
    ecs_zone_begin(&f->zone, "ecs_flush_spawn_apply");
    ecs_apply_spawns_ex(w, p->spawns_alone ? 1 : 0);
    ecs_zone_end(&f->zone);
  }
  if (f->first && !f->deferred) {
    ecs_store_release(&w->deferring, 0);
    ecs_zone_begin(&f->zone, "ecs_flush_commands");
    u64 tc = p->commands_from != 0 && !f->zone.open ? p->commands_from : os_time_ns();
    ecs_apply_commands_of(w, p->apply_begin, p->apply_end);
    f->commands_end = os_time_ns();
    f->stats->commands_ns += f->commands_end - tc;
    ecs_zone_end(&f->zone);
  }
}

// The flush's scratch released; on the filling lane also the enqueue list, and the lanes outside
// the group set to the flush's last run.
static void ecs_flush_release(EcsFlushState* f) {
  EcsWorld* w = f->w;
  if (f->first) {
    // The enqueue list and the flush's scratch both live on this lane's first temp arena; the
    // arena goes back to the lower of the two starts whichever was opened first.
    if (w->enqueue_count > 0 && w->enqueue_scope.arena == f->flush_scope.arena &&
        w->enqueue_scope.position < f->flush_scope.position) {
      temp_scope_end(&f->flush_scope);
      temp_scope_end(&w->enqueue_scope);
    } else {
      if (w->enqueue_count > 0) temp_scope_end(&w->enqueue_scope);
      temp_scope_end(&f->flush_scope);
    }
    w->flush_epoch++;
    for (i32 l = (i32)ecs_group_lanes(); l < w->lane_count; l++) {
      __atomic_store_n(&w->lane_run_sequence[l * ECS_RUN_SEQUENCE_STRIDE], f->run_sequence, __ATOMIC_RELAXED);
      __atomic_store_n(&w->lane_run_sequence[l * ECS_RUN_SEQUENCE_STRIDE + 1], f->run_sequence, __ATOMIC_RELEASE);
    }
    w->enqueue_count = 0;
    w->enqueue_chunk_count = 0;
    w->enqueue_key = 0;
  } else {
    temp_scope_end(&f->flush_scope);
  }
}

// The end of the flush: announced at the gate by the filling lane, awaited there by the others,
// or met at the all-lane barrier.
static void ecs_flush_end(EcsFlushState* f) {
  EcsWorld* w = f->w;
  EcsLaneFlushStats* stats = f->stats;
  if (f->ended && f->first) {
    // Everything of the flush is done: the other lanes may leave, and this one goes on.
    stats->flush_ns += (f->commands_end != 0 && !f->zone.open ? f->commands_end : os_time_ns()) - f->flush_start;
    w->flush_count++;
    if (ecs_group_lanes() > 1) {
      EcsRunGate* g = w->run_gate;
      if (__atomic_load_n(&g->quiet, __ATOMIC_RELAXED) == 0) __atomic_store_n(&g->quiet, 1u, __ATOMIC_RELAXED);
      const u32 word = ((f->run_sequence & ECS_RUN_SEQUENCE_MASK) << 2) | ECS_RUN_GATE_ENDED;
      __atomic_store_n(&g->word, word, __ATOMIC_RELEASE);
      // The lanes wait for the end in timed naps (ecs_run_gate_poll): those napping for a while
      // are woken, without a fence (one counted just now misses the call and ends its nap).
      if ((__atomic_load_n(&g->sleepers, __ATOMIC_RELAXED) & LANE_SLEEPER_MASK) != 0) os_wake_address_all(&g->word);
    }
  } else if (f->ended) {
    if (f->wait_end) ecs_run_gate_wait_end(w, f->run_sequence, f->end_mode);
    if (f->keep_stats) stats->flush_ns += os_time_ns() - f->flush_start;
  } else {
    // The lanes meet at the barrier: at the next gate they may sleep until it opens.
    if (f->first && ecs_group_lanes() > 1 && __atomic_load_n(&w->run_gate->quiet, __ATOMIC_RELAXED) != 0)
      __atomic_store_n(&w->run_gate->quiet, 0u, __ATOMIC_RELAXED);
    ecs_zone_begin(&f->zone, "ecs_flush_end_sync");
    ecs_lane_sync();
    ecs_zone_end(&f->zone);
    stats->flush_ns += os_time_ns() - f->flush_start;
    if (f->first) w->flush_count++;
  }
  __atomic_store_n(f->own_sequence + 1, f->run_sequence, __ATOMIC_RELEASE);
}

void ecs_flush_ex(EcsWorld* w, const EcsFlushDesc* desc) {
  EcsFlushState f;
  ecs_flush_begin(&f, w, desc);
  for (i32 r = 0; r < f.passes; r++) {
    EcsFlushPass p;
    p.r = r;
    ecs_flush_pass_build(&f, &p);
    ecs_flush_pass_run(&f, &p);
    ecs_flush_pass_apply(&f, &p);
    if (r + 1 < f.passes) ecs_lane_sync();
  }
  ecs_flush_release(&f);
  ecs_flush_end(&f);
}
