// Systems: definition, rebuilding, access lists, term access inside bodies, and the task bodies.
#include "engine/ecs/ecs_system.h"

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_resources.h"
#include "lib/profile/profile_zone.h"

static inline bool ecs_is_extern_access(u32 access) {
  return access >= ECS_ACCESS_EXTERN_IN && access <= ECS_ACCESS_EXTERN_INOUT;
}
static inline bool ecs_component_writes(u32 access) { return access < 8 && ((ECS_ACCESS_WRITES_MASK >> access) & 1); }
static inline bool ecs_component_reads(u32 access) { return access < 8 && ((ECS_ACCESS_READS_MASK >> access) & 1); }
static inline bool ecs_resource_writes(u32 access) { return access < 4 && ((ECS_RESOURCE_WRITES_MASK >> access) & 1); }
static inline bool ecs_resource_reads(u32 access) { return access < 4 && ((ECS_RESOURCE_READS_MASK >> access) & 1); }

// ---------------------------------------------------------------------------------------------
// The system list

EcsSystem* ecs_system_at(const EcsWorld* w, i32 index) {
  if (index < 0 || index >= w->system_count) return nullptr;
  return &w->system_chunks[index / ECS_SYSTEM_CHUNK_SIZE][index % ECS_SYSTEM_CHUNK_SIZE];
}

EcsSystem* ecs_system_find(const EcsWorld* w, EcsSystemFn body) {
  for (i32 i = 0; i < w->system_count; i++) {
    EcsSystem* s = ecs_system_at(w, i);
    if (s->body == body) return s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Access lists

static void ecs_i32_list_push(EcsWorld* w, i32** items, i32* count, i32* capacity, i32 value) {
  if (*count == *capacity) {
    i32 cap = *capacity ? *capacity * 2 : ECS_ACCESS_LIST_INITIAL;
    i32* list = (i32*)ecs_world_alloc_raw(w, sizeof(i32) * (u64)cap, 16);
    for (i32 i = 0; i < *count; i++) list[i] = (*items)[i];
    *items = list;
    *capacity = cap;
  }
  (*items)[(*count)++] = value;
}

void ecs_access_lists_add(EcsWorld* w, EcsAccessLists* l, i32 value, i32 writes, i32 reads) {
  if (writes) ecs_i32_list_push(w, &l->writers, &l->writer_count, &l->writer_capacity, value);
  if (reads) ecs_i32_list_push(w, &l->readers, &l->reader_count, &l->reader_capacity, value);
}

static void ecs_i32_list_remove(i32* items, i32* count, i32 index) {
  i32 n = 0;
  for (i32 i = 0; i < *count; i++)
    if ((items[i] & ~ECS_ACCESS_ORDERING_BIT) != index) items[n++] = items[i];
  *count = n;
}

void ecs_access_lists_remove(EcsAccessLists* l, i32 index) {
  ecs_i32_list_remove(l->writers, &l->writer_count, index);
  ecs_i32_list_remove(l->readers, &l->reader_count, index);
}

// ---------------------------------------------------------------------------------------------
// Definition

EcsSystem* ecs_system_define(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode, i32 barrier,
                             const char* name) {
  return ecs_system_define_ex(w, body, terms, count, mode, barrier, name, 0);
}

EcsSystem* ecs_system_redefine(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode, i32 barrier,
                               const char* name) {
  return ecs_system_define_ex(w, body, terms, count, mode, barrier, name, 1);
}

EcsSystem* ecs_system_define_ex(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode, i32 barrier,
                                const char* name, i32 redefine) {
  i32 walked = 0, resources = 0;
  for (i32 i = 0; i < count; i++) {
    if (terms[i].target == ECS_TERM_COMPONENT && ecs_is_extern_access(terms[i].access)) continue;
    walked++;
    if (terms[i].target != ECS_TERM_COMPONENT) resources++;
  }
  if (walked > (i32)ECS_QUERY_MAX_TERMS || resources > (i32)ECS_MAX_ARRAY_TERMS) {
    LOG_ERROR("ecs", "ecs: system '%' has % walked terms (at most %), % of them resources or arrays (at most %): refused",
              name ? name : "", walked, ECS_QUERY_MAX_TERMS, resources, ECS_MAX_ARRAY_TERMS);
    return nullptr;
  }
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  u64 n = count > 0 ? (u64)count : 1;
  EcsQueryTerm* all = (EcsQueryTerm*)arena_alloc(scope.arena, sizeof(EcsQueryTerm) * n, 16, 1);
  EcsQueryTerm* walk = (EcsQueryTerm*)arena_alloc(scope.arena, sizeof(EcsQueryTerm) * n, 16, 1);
  EcsQueryTerm* ext = (EcsQueryTerm*)arena_alloc(scope.arena, sizeof(EcsQueryTerm) * n, 16, 1);
  ecs_terms_normalize(w, terms, count, all);
  EcsSystemDesc desc = {};
  desc.walked = walk;
  desc.externs = ext;
  for (i32 i = 0; i < count; i++) {
    if (terms[i].target == ECS_TERM_COMPONENT && ecs_is_extern_access(terms[i].access)) ext[desc.extern_count++] = all[i];
    else walk[desc.walked_count++] = all[i];
  }
  desc.body = body;
  desc.name = name;
  desc.mode = mode;
  desc.barrier = barrier;
  EcsSystem* s = ecs_system_find(w, body);
  if (s && redefine) {
    _ecs_system_redefine(w, s, &desc);
  } else if (!s) {
    s = ecs_system_create(w, &desc);
  }
  temp_scope_end(&scope);
  return s;
}

EcsSystem* ecs_system_create(EcsWorld* w, const EcsSystemDesc* desc) {
  i32 index = w->system_count;
  i32 chunk = index / ECS_SYSTEM_CHUNK_SIZE;
  if (chunk >= w->system_chunk_capacity) {
    i32 cap = w->system_chunk_capacity ? w->system_chunk_capacity * 2 : ECS_SYSTEM_CHUNKS_INITIAL;
    if (cap < chunk + 1) cap = chunk + 1;
    EcsSystem** chunks = (EcsSystem**)ecs_world_alloc(w, sizeof(EcsSystem*) * (u64)cap, 16);
    for (i32 i = 0; i < w->system_chunk_capacity; i++) chunks[i] = w->system_chunks[i];
    w->system_chunks = chunks;
    w->system_chunk_capacity = cap;
  }
  if (!w->system_chunks[chunk])
    w->system_chunks[chunk] = (EcsSystem*)ecs_world_alloc(w, sizeof(EcsSystem) * ECS_SYSTEM_CHUNK_SIZE, 64);
  EcsSystem* s = &w->system_chunks[chunk][index % ECS_SYSTEM_CHUNK_SIZE];
  memset(s, 0, sizeof(*s));
  s->entity = ecs_entity_new(w);
  s->query = (EcsQuery*)ecs_world_alloc(w, sizeof(EcsQuery), 16);
  s->index = index;
  ecs_system_build(w, s, desc);
  w->system_count++;
  return s;
}

void ecs_system_set_changed_only(EcsSystem* s, i32 changed_only) {
  const i32 value = changed_only ? 1 : 0;
  if (s->changed_only == value) return;
  s->changed_only = value;
  s->query->world->system_flags_version++;
}

static bool ecs_extern_names(const EcsSystem* s, u64 id) {
  for (i32 i = 0; i < s->extern_count; i++)
    if (s->extern_terms[i].id == id) return true;
  return false;
}

void ecs_system_build(EcsWorld* w, EcsSystem* s, const EcsSystemDesc* desc) {
  s->body = desc->body;
  s->name = desc->name;
  s->mode = desc->mode;
  s->barrier = desc->barrier;
  s->query->world = w;
  s->resource_term_count = 0;

  EcsQueryTerm components[ECS_QUERY_MAX_TERMS];
  i32 component_term_count = 0;
  for (i32 i = 0; i < desc->walked_count; i++) {
    const EcsQueryTerm* t = &desc->walked[i];
    if (t->is_resource) {
      QX_ASSERTF(s->resource_term_count < (i32)ECS_MAX_ARRAY_TERMS, "sys->array_access_count < ECS_MAX_ARRAY_TERMS");
      s->resource_terms[s->resource_term_count].index = (i32)t->id;
      s->resource_terms[s->resource_term_count].access = (u8)t->access;
      s->resource_term_count++;
    } else {
      QX_ASSERTF(component_term_count < (i32)ECS_QUERY_MAX_TERMS, "component_term_count < ECS_QUERY_MAX_TERMS");
      components[component_term_count++] = *t;
    }
  }
  if (desc->extern_count > s->extern_capacity) {
    s->extern_terms = (EcsQueryTerm*)ecs_world_alloc(w, sizeof(EcsQueryTerm) * (u64)desc->extern_count, 16);
    s->extern_capacity = desc->extern_count;
  }
  for (i32 i = 0; i < desc->extern_count; i++) s->extern_terms[i] = desc->externs[i];
  s->extern_count = desc->extern_count;

  i32 n_c = component_term_count, n_x = s->extern_count, n_r = s->resource_term_count;
  if (n_c > 0 || n_x > 0) s->runs_once = 0;
  if (n_c > 0) ecs_query_build(s->query, w, components, n_c);
  bool once = n_r > 0 && ((n_c == 0 && n_x > 0) || (s->mode == ECS_RUN_LOCKSTEP && n_c > 0 && s->query->column_count == 0));
  if (once) {
    s->runs_once = 1;
    if (s->mode == ECS_RUN_CLAIMED) s->mode = ECS_RUN_LANE_SPLIT;
  } else if (n_c > 0) {
#if QX_DEBUG_CHECKS
    if (s->query->column_count == 0)
      LOG_WARN("ecs",
               "ecs: system '%' declares component terms but ITERATES nothing (only EcsNot/EcsExtern*), so its body "
               "runs once per matched table instead of once. A pure ordering system gives its extern terms a resource "
               "term (EcsRes*, the resource it writes) and runs once.",
               s->name ? s->name : "");
#endif
    ecs_query_cache(s->query);
  } else if (n_x > 0) {
    ecs_query_build(s->query, w, s->extern_terms, 1);
    ecs_query_cache(s->query);
  } else if (n_r > 0) {
    s->runs_once = 1;
    if (s->mode == ECS_RUN_CLAIMED) s->mode = ECS_RUN_LANE_SPLIT;  // nothing to claim
  }
  QX_ASSERTF(s->mode != ECS_RUN_LOCKSTEP || s->runs_once, "ecs: lock-step system '%' must be resource/array-only",
             s->name ? s->name : "");
  for (i32 i = 0; i < n_x; i++) {
    u32 a = s->extern_terms[i].access;
    if (a == ECS_ACCESS_EXTERN_OUT || a == ECS_ACCESS_EXTERN_INOUT) s->barrier = 1;
  }

  for (i32 i = 0; i < n_c; i++) {
    const EcsQueryTerm* t = &components[i];
    if (t->oper == ECS_OPER_NOT) continue;
    EcsComponentRecord* rec = ecs_component_record(w, t->id);
    if (!rec) continue;
    i32 value = s->index | (ecs_extern_names(s, t->id) ? ECS_ACCESS_ORDERING_BIT : 0);
    ecs_access_lists_add(w, &rec->access, value, ecs_component_writes(t->access), ecs_component_reads(t->access));
  }
  for (i32 i = 0; i < n_x; i++) {
    const EcsQueryTerm* t = &s->extern_terms[i];
    EcsComponentRecord* rec = ecs_component_record(w, t->id);
    if (!rec) continue;
    ecs_access_lists_add(w, &rec->access, s->index | ECS_ACCESS_ORDERING_BIT, ecs_component_writes(t->access),
                         ecs_component_reads(t->access));
  }
  for (i32 i = 0; i < n_r; i++) {
    const EcsResourceTerm* r = &s->resource_terms[i];
    EcsResourceEntry* e = ecs_resource_entry(w, (u32)r->index);
    if (!e) continue;
    ecs_access_lists_add(w, &e->access, s->index, ecs_resource_writes(r->access), ecs_resource_reads(r->access));
  }
  for (i32 i = 0; i < n_r; i++)
    if (ecs_resource_writes(s->resource_terms[i].access)) s->barrier = 1;
}

void _ecs_system_redefine(EcsWorld* w, EcsSystem* s, const EcsSystemDesc* desc) {
  QX_ASSERTF(ecs_lane_first(), "_ecs_system_redefine: main lane only");
  QX_ASSERTF(s->enqueue_epoch != w->flush_epoch, "_ecs_system_redefine: '%' is in the schedule being built",
             s->name ? s->name : "");
  EcsQuery* q = s->query;
  for (i32 i = 0; i < q->term_count; i++) {
    if (q->terms[i].is_resource) continue;
    EcsComponentRecord* rec = ecs_component_record(w, q->terms[i].id);
    if (rec) ecs_access_lists_remove(&rec->access, s->index);
  }
  for (i32 i = 0; i < s->extern_count; i++) {
    EcsComponentRecord* rec = ecs_component_record(w, s->extern_terms[i].id);
    if (rec) ecs_access_lists_remove(&rec->access, s->index);
  }
  for (i32 i = 0; i < s->resource_term_count; i++) {
    EcsResourceEntry* e = ecs_resource_entry(w, (u32)s->resource_terms[i].index);
    if (e) ecs_access_lists_remove(&e->access, s->index);
  }
  if (q->cached) {
    i32 n = 0;
    for (i32 i = 0; i < w->cached_query_count; i++)
      if (w->cached_queries[i] != q) w->cached_queries[n++] = w->cached_queries[i];
    w->cached_query_count = n;
    if (q->match_head) {
      q->match_tail->next = w->match_free_list;
      w->match_free_list = q->match_head;
    }
  }
  memset(q, 0, sizeof(*q));
  q->world = w;
  s->runs_once = 0;
  s->resource_term_count = 0;
  s->extern_count = 0;
  ecs_system_build(w, s, desc);
  for (u32 i = 0; i < ECS_SCHEDULE_CACHE_ENTRIES; i++) w->schedule_cache[i].valid = 0;
}

// ---------------------------------------------------------------------------------------------
// Term access inside a body

void ecs_run_fetch(EcsSystemRun* run, const EcsTerm* terms, i32 count, void** out) {
  i32 k = 0, r = 0;
  const EcsQuery* q = run->query;
  const EcsTable* t = run->table;
  for (i32 i = 0; i < count; i++) {
    const EcsTerm* term = &terms[i];
    out[i] = nullptr;
    if (term->target != ECS_TERM_COMPONENT) {
      if (r < run->resource_count) out[i] = run->resources[r];
      r++;
      continue;
    }
    if (ecs_is_extern_access(term->access)) continue;
    i32 index = k++;
    if (!q || !t || index >= q->term_count) continue;
    const EcsQueryTerm* qt = &q->terms[index];
    i32 c = -1;
    if (qt->oper == ECS_OPER_OR) c = ecs_table_column_index(t, qt->id);
    else if (qt->slot >= 0) c = run->columns[qt->slot];
    if (c < 0) continue;
    const EcsColumn* col = &t->columns[c];
    out[i] = col->data + (u64)col->info->size * (u64)run->first_row;
  }
}

void ecs_run_release(EcsSystemRun* run, const EcsTerm* terms, i32 count, const i32* written) {
  i32 k = 0;
  const EcsQuery* q = run->query;
  EcsTable* t = run->table;
  for (i32 i = 0; i < count; i++) {
    const EcsTerm* term = &terms[i];
    if (term->target != ECS_TERM_COMPONENT || ecs_is_extern_access(term->access)) continue;
    i32 index = k++;
    if (!written[i] || !q || !t || index >= q->term_count) continue;
    i32 slot = q->terms[index].slot;
    if (slot < 0 || run->columns[slot] < 0) continue;
    ecs_table_mark_changed(run->world, t, run->columns[slot]);
  }
}

i32 ecs_run_table_changed(EcsSystemRun* run) {
  if (run->query && run->query->cached && run->match) return ecs_match_changed(run->query, run->match);
  return 1;
}

void ecs_run_mark_table_seen(EcsSystemRun* run) {
  if (run->match) ecs_match_mark_seen(run->world, run->match);
}

// ---------------------------------------------------------------------------------------------
// Running a part

// A task's change tick and step in the running flush.
static inline u64 ecs_task_tick(const EcsWorld* w, const EcsSystemTask* task) { return w->run_tick_base + task->entry; }
static inline i32 ecs_task_step(const EcsWorld* w, const EcsSystemTask* task) {
  return w->run_step_base + task->step_index;
}

// The lane slot of the calling thread in the world's per-lane arrays.
static u32 ecs_run_lane(const EcsWorld* w) {
  u32 lane = ecs_lane_index();
  QX_ASSERTF(lane < (u32)w->lane_count, "ecs: lane % runs a system of a world made with % lanes", lane, w->lane_count);
  return lane;
}

// Resolves the resource terms into the run record; false when one is missing.
static bool ecs_run_resolve(EcsWorld* w, const EcsSystem* s, EcsSystemRun* run) {
  run->resource_count = s->resource_term_count;
  for (i32 r = 0; r < s->resource_term_count; r++) {
    i32 index = s->resource_terms[r].index;
    if (index == 0 || (u32)index > w->resource_count) return false;
    void* p = ecs_resource_get(w, (u32)index);
    if (!p) return false;
    run->resources[r] = p;
  }
  return true;
}

// Loads the walk's current table into the run record.
static inline void ecs_run_load(EcsSystemRun* run, const EcsIter* walk) {
  run->table = walk->table;
  run->match = walk->match;
  run->entities = walk->entities;
  memcpy(run->columns, walk->columns, sizeof(run->columns));
  run->column_mask = walk->column_mask;
}

// Records the matched tables as seen once every part of a split or claimed system is through:
// with one part at its end, with more in the join task that runs after the last of them (one
// task per system instead of a counter that every part's lane updates). Columns stamped meanwhile
// by a system that runs later in the flush (a higher tick) are left as they were.
static void ecs_system_finish_parts(EcsSystem* s, EcsSystemTask* task, u32 lanes) {
  if (lanes > 1 || !s->query->cached) return;
  const u64 task_tick = ecs_task_tick(s->query->world, task);
  for (EcsMatch* m = s->query->match_head; m; m = m->next) {
    const EcsTable* t = m->table;
    m->seen[0] = ecs_load_relaxed(&t->ticks[0]);
    for (i32 c = 0; c < t->column_count; c++) {
      u64 tick = ecs_load_relaxed(&t->ticks[c + 1]);
      if (tick <= task_tick) m->seen[c + 1] = tick;
    }
  }
}

// The join's work, without touching the lane's clock chain.
static void ecs_system_join(EcsSystemTask* task) {
  EcsSystem* s = task->system;
  if (s->mode == ECS_RUN_LANE_SPLIT || s->mode == ECS_RUN_CLAIMED) ecs_system_finish_parts(s, task, 1);
}

void ecs_system_join_task(void* arg) {
  EcsSystemTask* task = (EcsSystemTask*)arg;
  EcsWorld* w = task->system->query->world;
  ecs_system_join(task);
  // Untimed: a task released by the join reads the clock itself.
  w->lane_stats[ecs_run_lane(w)].clock_task = nullptr;
}

bool ecs_system_fuse_parts(const EcsSystem* s, u32 parts) {
  if (parts < 2 || !s->query->cached || s->runs_once) return false;
  if (s->mode != ECS_RUN_LANE_SPLIT && s->mode != ECS_RUN_CLAIMED) return false;
  u64 rows = 0;
  u64 limit = s->mode == ECS_RUN_CLAIMED ? 1 : (u64)parts * ECS_SPLIT_MIN_ROWS_PER_PART;
  for (const EcsMatch* m = s->query->match_head; m && rows < limit; m = m->next) rows += (u64)m->table->count;
  return rows < limit;
}

// The body over one table of a mode 0 or 1 walk (run: table, match, columns and row base loaded):
// mode 1 gets the whole table, mode 0 this part's slice of it.
static inline void ecs_system_run_table(EcsSystem* s, const EcsSystemTask* task, EcsSystemRun* run, i32 rows) {
  EcsTable* t = run->table;
  if (s->mode == ECS_RUN_SINGLE) {
    run->first_row = 0;
    run->count = rows;
    run->entities = t->entities;
    s->body(run);
    return;
  }
  u64 range = lane_split_range(task->part, run->lane_count, (u32)rows);
  u32 begin = lane_range_begin(range), end = lane_range_end(range);
  if (end > begin) {
    run->first_row = (i32)begin;
    run->count = (i32)(end - begin);
    run->entities = t->entities + begin;
    s->body(run);
  }
}

// One part, on a lane of a group of `lanes`.
static void ecs_system_run_part_on(EcsSystemTask* task, u32 lanes) {
  EcsSystem* s = task->system;
  EcsWorld* w = s->query->world;
  EcsSystemRun run;
  memset(&run, 0, sizeof(run));
  run.world = w;
  run.delta_time = w->run_delta_time;
  run.part = task->part;
  run.step = ecs_task_step(w, task);
  run.lane_count = (u8)lanes;
  if (!ecs_run_resolve(w, s, &run)) return;
  run.query = s->query;
  if (s->runs_once) {
    run.first_row = 0;
    run.count = 1;
    run.row_base = 0;
    s->body(&run);
    return;
  }
  for (u32 i = 0; i < ECS_QUERY_MAX_TERMS; i++) run.columns[i] = -1;
  if (s->mode == ECS_RUN_CLAIMED) {
    ecs_system_run_claimed(s, task, &run, run.lane_count);
    return;
  }
  EcsQuery* q = s->query;
  if (q->cached) {
    // The matched tables straight from the list (what a cached walk gives, without copying each
    // table's columns into a walk record first and into the run record after).
    i32 row_base = 0;
    for (EcsMatch* m = q->term_count ? q->match_head : nullptr; m; m = m->next) {
      EcsTable* t = m->table;
      i32 rows = t->count;
      if (rows == 0) continue;
      run.table = t;
      run.match = m;
      memcpy(run.columns, m->columns, sizeof(run.columns));
      run.column_mask = m->column_mask;
      run.row_base = row_base;
      ecs_system_run_table(s, task, &run, rows);
      if (s->mode == ECS_RUN_SINGLE) ecs_match_mark_seen(w, m);
      row_base += rows;
    }
  } else {
    EcsIter walk;
    ecs_query_iter(&walk, q);
    i32 row_base = 0;
    while (ecs_iter_next(&walk)) {
      i32 rows = walk.count;
      ecs_run_load(&run, &walk);
      run.row_base = row_base;
      ecs_system_run_table(s, task, &run, rows);
      if (s->mode == ECS_RUN_SINGLE && walk.match) ecs_match_mark_seen(w, walk.match);
      row_base += rows;
    }
  }
  if (s->mode == ECS_RUN_LANE_SPLIT) ecs_system_finish_parts(s, task, run.lane_count);
}

void ecs_system_run_part(EcsSystemTask* task) { ecs_system_run_part_on(task, ecs_group_lanes()); }

// Runs the body over rows [lo, hi) of the matched tables, walking forward from the table the walk
// stands at (back to the first table when the range lies before it).
static void ecs_run_claimed_range(EcsSystem* s, EcsSystemRun* run, EcsIter* walk, bool* have, u32* base, u32 lo,
                                  u32 hi) {
  if (lo < *base) {
    ecs_query_iter(walk, s->query);
    *have = ecs_iter_next(walk) != 0;
    *base = 0;
  }
  while (lo < hi) {
    while (*have && *base + (u32)walk->count <= lo) {
      *base += (u32)walk->count;
      *have = ecs_iter_next(walk) != 0;
    }
    if (!*have) break;
    u32 rows = (u32)walk->count;
    u32 end = hi < *base + rows ? hi : *base + rows;
    ecs_run_load(run, walk);
    run->row_base = (i32)*base;
    run->first_row = (i32)(lo - *base);
    run->count = (i32)(end - lo);
    run->entities = walk->entities + (lo - *base);
    s->body(run);
    lo = end;
  }
}

// Units in the next piece of a share with `left` units unclaimed: 1/divisor of what is left, at
// least one unit; and the pieces of a share of `size` units.
static inline u32 ecs_claim_piece(u32 left, u32 divisor) { return (left + divisor - 1) / divisor; }
static u32 ecs_claim_piece_count(u32 size, u32 divisor) {
  u32 pieces = 0;
  for (u32 at = 0; at < size; pieces++) at += ecs_claim_piece(size - at, divisor);
  return pieces;
}

void ecs_system_run_claimed(EcsSystem* s, EcsSystemTask* task, EcsSystemRun* run, u32 lane_count) {
  EcsIter walk;
  ecs_query_iter(&walk, s->query);
  u32 total = 0;
  while (ecs_iter_next(&walk)) total += (u32)walk.count;
  const u32 pass = s->query->world->run_claim_pass;
  ecs_query_iter(&walk, s->query);
  bool have = ecs_iter_next(&walk) != 0;
  u32 base = 0;
  u64* shares = task->claim->shares;
  if (shares && total > 0) {
    // Units of LANE_CLAIM_MIN_CHUNK rows in even shares, this lane's share first (the same rows
    // each flush while the lanes keep up with each other), then what the next lanes have not
    // claimed yet; each share in pieces of falling size (ecs_claim_piece).
    u32 lanes = lane_count ? lane_count : 1;
    const u32 units = (total + LANE_CLAIM_MIN_CHUNK - 1) / LANE_CLAIM_MIN_CHUNK;
    // One lane has no one to hand rows to: its share is one piece.
    const u32 divisor = lanes == 1 ? 1 : ECS_CLAIM_PIECE_DIVISOR;
    u32 me = ecs_group_lane() % lanes;
    for (u32 v = 0; v < lanes; v++) {
      u32 m = me + v < lanes ? me + v : me + v - lanes;
      u64 share = lane_split_range(m, lanes, units);
      const u32 first = lane_range_begin(share), size = lane_range_end(share) - first;
      if (size == 0) continue;
      const u32 pieces = ecs_claim_piece_count(size, divisor);
      LaneClaim claim;
      lane_claim_begin(&claim, &shares[(u64)m * ECS_CLAIM_SHARE_STRIDE], pass, pieces, 1);
      // Claims come in rising order: the walk over the share's pieces only moves forward.
      u32 piece = 0, at = 0;
      LaneRange r;
      while (lane_claim_next(&claim, &r)) {
        for (; piece < r.begin; piece++) at += ecs_claim_piece(size - at, divisor);
        const u32 lo = at;
        for (; piece < r.end; piece++) at += ecs_claim_piece(size - at, divisor);
        const u64 row_lo = (u64)(first + lo) * LANE_CLAIM_MIN_CHUNK, row_hi = (u64)(first + at) * LANE_CLAIM_MIN_CHUNK;
        ecs_run_claimed_range(s, run, &walk, &have, &base, (u32)row_lo, row_hi < total ? (u32)row_hi : total);
      }
    }
  } else {
    LaneClaim claim;
    lane_claim_begin(&claim, &task->claim->cursor, pass, total, 0);
    LaneRange r;
    while (lane_claim_next(&claim, &r)) ecs_run_claimed_range(s, run, &walk, &have, &base, r.begin, r.end);
  }
  ecs_system_finish_parts(s, task, lane_count);
}

// ---------------------------------------------------------------------------------------------
// Task bodies


// A task's start: the end stamp of the timed task this lane ran last when nothing lies between
// the two: in a graph the lane runs alone, task after task (st->back_to_back), or when this task
// waited for that one alone (its completion here released this task, and only the runtime's
// hand-over lies between); else the clock. One clock read per boundary between two tasks.
static inline u64 ecs_task_start_ns(const EcsLaneFlushStats* st, const EcsSystemTask* task) {
  return st->clock_task && (st->back_to_back || st->clock_task == task->after) ? st->clock_ns : os_time_ns();
}

void ecs_system_task(void* arg) {
  EcsSystemTask* task = (EcsSystemTask*)arg;
  EcsSystem* s = task->system;
  EcsWorld* w = s->query->world;
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->lane : 0;
  u32 lanes = ctx ? ctx->group_lanes : 1;
  QX_ASSERTF(lane < (u32)w->lane_count, "ecs: lane % runs a system of a world made with % lanes", lane, w->lane_count);
  EcsLaneFlushStats* st = &w->lane_stats[lane];
  if (ecs_system_idle(s)) {
    task->start_ns = task->end_ns = 0;
    st->clock_task = nullptr;
    return;
  }
  w->lane_running_system[(lane) * ECS_LANE_SLOT_STRIDE] = s;
  w->lane_ticks[(lane) * ECS_LANE_SLOT_STRIDE] = ecs_task_tick(w, task);
  ProfileZone zone;
  bool profiling = profile_enabled() != 0;
  if (profiling) profile_zone_begin(&zone, s->name ? s->name : "ecs system");
  u64 start = profiling ? os_time_ns() : ecs_task_start_ns(st, task);
  task->start_ns = start;
  ecs_system_run_part_on(task, lanes);
  u64 end = os_time_ns();
  task->end_ns = end;
  u64 took = end - start;
  st->systems_ns += took;
  // A task that is its entry's only part counts here, on this lane's line, rather than being read
  // back from its record by the first lane.
  if (s->mode == ECS_RUN_SINGLE || lanes == 1) st->single_part_ns += took;
  // With profiling on, the zones' own work lies between two tasks: no chaining then.
  st->clock_task = profiling ? nullptr : task;
  st->clock_ns = end;
  if (profiling) profile_zone_end(&zone);
  w->lane_ticks[(lane) * ECS_LANE_SLOT_STRIDE] = 0;
  w->lane_running_system[(lane) * ECS_LANE_SLOT_STRIDE] = nullptr;
}

void ecs_system_lockstep_task(void* arg) {
  EcsSystemTask* task = (EcsSystemTask*)arg;
  EcsSystem* s = task->system;
  EcsWorld* w = s->query->world;
  u32 lane = ecs_run_lane(w);
  bool first = ecs_group_lane() == 0;
  w->lane_running_system[(lane) * ECS_LANE_SLOT_STRIDE] = s;
  w->lane_ticks[(lane) * ECS_LANE_SLOT_STRIDE] = ecs_task_tick(w, task);
  ProfileZone zone;
  bool profiling = profile_enabled() != 0;
  if (profiling) profile_zone_begin(&zone, s->name ? s->name : "ecs system");
  u64 start = os_time_ns();
  if (first) task->start_ns = start;
  EcsSystemRun run;
  memset(&run, 0, sizeof(run));
  run.world = w;
  run.query = s->query;
  run.delta_time = w->run_delta_time;
  run.step = ecs_task_step(w, task);
  run.part = (u8)ecs_group_lane();
  run.lane_count = (u8)ecs_group_lanes();
  run.count = 1;
  for (u32 i = 0; i < ECS_QUERY_MAX_TERMS; i++) run.columns[i] = -1;
  if (ecs_run_resolve(w, s, &run)) s->body(&run);
  u64 end = os_time_ns();
  if (first) task->end_ns = end;
  w->lane_stats[lane].systems_ns += end - start;
  if (first) w->lane_stats[lane].single_part_ns += end - start;
  // The task completes on whichever lane runs it last, later than this lane's end.
  w->lane_stats[lane].clock_task = nullptr;
  if (profiling) profile_zone_end(&zone);
  w->lane_ticks[(lane) * ECS_LANE_SLOT_STRIDE] = 0;
  w->lane_running_system[(lane) * ECS_LANE_SLOT_STRIDE] = nullptr;
}

void ecs_system_fused_task(void* arg) {
  EcsSystemTask* tasks = (EcsSystemTask*)arg;
  EcsSystem* s = tasks[0].system;
  EcsWorld* w = s->query->world;
  u32 parts = ecs_group_lanes();
  u32 lane = ecs_run_lane(w);
  EcsLaneFlushStats* st = &w->lane_stats[lane];
  if (ecs_system_idle(s)) {
    tasks[0].start_ns = tasks[0].end_ns = 0;
    st->clock_task = nullptr;
    return;
  }
  w->lane_running_system[lane * ECS_LANE_SLOT_STRIDE] = s;
  w->lane_ticks[lane * ECS_LANE_SLOT_STRIDE] = ecs_task_tick(w, &tasks[0]);
  ProfileZone zone;
  bool profiling = profile_enabled() != 0;
  if (profiling) profile_zone_begin(&zone, s->name ? s->name : "ecs system");
  u64 start = profiling ? os_time_ns() : ecs_task_start_ns(st, &tasks[0]);
  EcsSystemRun run;
  memset(&run, 0, sizeof(run));
  run.world = w;
  run.delta_time = w->run_delta_time;
  run.step = ecs_task_step(w, &tasks[0]);
  run.lane_count = (u8)parts;
  if (ecs_run_resolve(w, s, &run)) {
    run.query = s->query;
    for (u32 i = 0; i < ECS_QUERY_MAX_TERMS; i++) run.columns[i] = -1;
    // Every table's rows split by part exactly as the parts would split them (lane_split_range),
    // part after part, straight from the matched-table list (fused systems have cached queries).
    EcsQuery* q = s->query;
    i32 row_base = 0;
    for (EcsMatch* m = q->term_count ? q->match_head : nullptr; m; m = m->next) {
      EcsTable* t = m->table;
      const u32 rows = (u32)t->count;
      if (rows == 0) continue;
      const u32 per = rows / parts, rest = rows % parts;
      u32 begin = 0;
      for (u32 k = 0; k < parts; k++) {
        const u32 end = begin + per + (k < rest ? 1 : 0);
        if (end > begin) {
          // Loaded for every part: a body may have changed the record.
          run.table = t;
          run.match = m;
          memcpy(run.columns, m->columns, sizeof(run.columns));
          run.column_mask = m->column_mask;
          run.row_base = row_base;
          run.part = (u8)k;
          run.first_row = (i32)begin;
          run.count = (i32)(end - begin);
          run.entities = t->entities + begin;
          s->body(&run);
        }
        begin = end;
      }
      row_base += (i32)rows;
    }
  }
  // The join's work is this task's own: it is timed with the parts.
  ecs_system_join(tasks);
  u64 end = os_time_ns();
  tasks[0].start_ns = start;
  tasks[0].end_ns = end;
  st->systems_ns += end - start;
  st->single_part_ns += end - start;
  st->clock_task = profiling ? nullptr : &tasks[0];
  st->clock_ns = end;
  if (profiling) profile_zone_end(&zone);
  w->lane_ticks[lane * ECS_LANE_SLOT_STRIDE] = 0;
  w->lane_running_system[lane * ECS_LANE_SLOT_STRIDE] = nullptr;
}
