// World creation and destruction, the world allocator, and entity ids.
#include "engine/ecs/ecs_world.h"

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_owned.h"
#include "engine/ecs/ecs_spawn.h"

// Process-wide world numbering; the first world is 1.
static u32 g_ecs_world_counter;

// ---------------------------------------------------------------------------------------------
// The world allocator: its context is the world, every slot forwards to the world arena.

static void* ecs_world_allocator_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  // Debug builds check the arena before an alloc or realloc is forwarded; the other slots forward
  // without it.
  EcsWorld* w = (EcsWorld*)ctx;
#if QX_DEBUG_CHECKS
  ecs_world_arena_check(w);
#endif
  return w->world_arena_allocator.alloc(w->world_arena_allocator.ctx, size, align, zero);
}
static void* ecs_world_allocator_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  EcsWorld* w = (EcsWorld*)ctx;
#if QX_DEBUG_CHECKS
  ecs_world_arena_check(w);
#endif
  return w->world_arena_allocator.realloc(w->world_arena_allocator.ctx, ptr, size, zero);
}
static void ecs_world_allocator_reset(void* ctx) {
  EcsWorld* w = (EcsWorld*)ctx;
  w->world_arena_allocator.reset(w->world_arena_allocator.ctx);
}
static void ecs_world_allocator_destroy(void* ctx) {
  EcsWorld* w = (EcsWorld*)ctx;
  // The world record lives in the arena: copy the forwarding record first.
  Allocator inner = w->world_arena_allocator;
  inner.destroy(inner.ctx);
}
static void ecs_world_allocator_free(void* ctx, void* ptr) {
  EcsWorld* w = (EcsWorld*)ctx;
  w->world_arena_allocator.free(w->world_arena_allocator.ctx, ptr);
}
static u64 ecs_world_allocator_reserved(void* ctx) {
  EcsWorld* w = (EcsWorld*)ctx;
  return w->world_arena_allocator.size_reserved(w->world_arena_allocator.ctx);
}
static u64 ecs_world_allocator_used(void* ctx) {
  EcsWorld* w = (EcsWorld*)ctx;
  return w->world_arena_allocator.size_used(w->world_arena_allocator.ctx);
}
static u64 ecs_world_allocator_remaining(void* ctx) {
  EcsWorld* w = (EcsWorld*)ctx;
  return w->world_arena_allocator.size_remaining(w->world_arena_allocator.ctx);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

static u64 desc_or(const EcsWorldInitDesc* desc, u64 EcsWorldInitDesc::*field, u64 fallback) {
  // `field` is a pointer to a member, so one helper serves every setting. A null desc and a zero
  // field both give the fallback, which means a caller cannot ask for 0 explicitly.
  return (desc && desc->*field) ? desc->*field : fallback;
}

EcsWorld* ecs_world_create(void) { return ecs_world_create_ex(nullptr); }

EcsWorld* ecs_world_create_ex(const EcsWorldInitDesc* desc) {
  u64 arena_reserved = desc_or(desc, &EcsWorldInitDesc::arena_reserved, ECS_DEFAULT_ARENA_RESERVED);
  u64 arena_commit = desc_or(desc, &EcsWorldInitDesc::arena_commit, ECS_DEFAULT_ARENA_COMMIT);
  u64 cmd_buffer_reserved = desc_or(desc, &EcsWorldInitDesc::cmd_buffer_reserved, ECS_DEFAULT_CMD_BUFFER_RESERVED);
  u64 cmd_buffer_commit = desc_or(desc, &EcsWorldInitDesc::cmd_buffer_commit, ECS_DEFAULT_CMD_BUFFER_COMMIT);
  u64 cmd_index_reserved = desc_or(desc, &EcsWorldInitDesc::cmd_index_reserved, ECS_DEFAULT_CMD_INDEX_RESERVED);
  // Needs no fallback constant: 0 is itself the default, meaning no lower bound.
  u64 bridge_reserved = desc ? desc->bridge_alloc_reserved : 0;
  u64 table_threshold = desc_or(desc, &EcsWorldInitDesc::table_arena_threshold, ECS_DEFAULT_TABLE_ARENA_THRESHOLD);

  Arena* arena = arena_create_loc(arena_reserved, arena_commit, __FILE__, __LINE__);
  QX_ASSERTF(arena != nullptr, "ecs: the world arena (% bytes) could not be reserved", arena_reserved);
  arena_set_name(arena, "ecs: world");
  // The world record lives in the arena it owns, so releasing that arena at the end of
  // ecs_world_destroy releases the record as well.
  EcsWorld* w = (EcsWorld*)arena_alloc(arena, sizeof(EcsWorld), alignof(EcsWorld), 1);
  arena_allocator(&w->world_arena_allocator, arena);

  w->bridge_alloc_reserved = bridge_reserved;
  w->table_arena_threshold = table_threshold;
  // The slots and ctx have to be in place before the allocator is handed on, as it is to the task
  // queue below. ctx points back at the record, and id_allocator points into it, so an EcsWorld
  // cannot be copied or moved to another address.
  w->allocator.alloc = ecs_world_allocator_alloc;
  w->allocator.realloc = ecs_world_allocator_realloc;
  w->allocator.reset = ecs_world_allocator_reset;
  w->allocator.destroy = ecs_world_allocator_destroy;
  w->allocator.free = ecs_world_allocator_free;
  w->allocator.size_reserved = ecs_world_allocator_reserved;
  w->allocator.size_used = ecs_world_allocator_used;
  w->allocator.size_remaining = ecs_world_allocator_remaining;
  w->allocator.ctx = w;
  w->id_allocator = &w->allocator;

  u32 n = lane_count();
  // The strides give each lane 64 bytes: 8 eight-byte slots here and in lane_ticks, 16 u32 words
  // in lane_run_sequence. Lane 3's pointer is at index 24, byte 192, and the 64-byte alignment
  // keeps it on a cache line of its own.
  w->lane_running_system = (EcsSystem**)arena_alloc(arena, sizeof(EcsSystem*) * n * ECS_LANE_SLOT_STRIDE, 64, 1);
  w->lane_ticks = (u64*)arena_alloc(arena, sizeof(u64) * n * ECS_LANE_SLOT_STRIDE, 64, 1);
  w->lane_run_sequence = (u32*)arena_alloc(arena, sizeof(u32) * n * ECS_RUN_SEQUENCE_STRIDE, 64, 1);
  // Sized for QX_MAX_LANES, not for the n lanes running now, unlike the arrays above.
  w->lane_stats = (EcsLaneFlushStats*)ecs_world_alloc(w, sizeof(EcsLaneFlushStats) * QX_MAX_LANES, 64);

  w->tick_counter = 2;
  w->current_tick = 2;
  // The add returns the new value, so the first world gets 1. Relaxed order is enough because only
  // the uniqueness of the number matters, even when worlds are created on several threads.
  w->world_id = __atomic_add_fetch(&g_ecs_world_counter, 1, __ATOMIC_RELAXED);

  // Position 0 of the dense array stays unused, because a record's dense of 0 means "not in the
  // array". A new world therefore has the empty alive region [1, 1).
  w->alive_count = 1;
  w->entity_id_count = 1;
  w->entity_id_capacity = ECS_ENTITY_IDS_INITIAL;
  w->entity_ids = (u64*)ecs_world_alloc(w, sizeof(u64) * ECS_ENTITY_IDS_INITIAL, 16);
  w->entity_page_capacity = ECS_ENTITY_PAGES_INITIAL;
  w->entity_pages = (EcsEntityRecord**)ecs_world_alloc(w, sizeof(EcsEntityRecord*) * ECS_ENTITY_PAGES_INITIAL, 16);
  w->entity_page_count = 0;
  // The counter only rises from here, so indices 1 to 384 are not handed out as fresh ids; they
  // can enter only through ecs_entity_make_alive.
  w->last_entity_id = ECS_ENTITY_COUNTER_START;
  w->entity_lock = mutex_create();

  w->next_small_component_id = ECS_FIRST_COMPONENT_ID;
  w->component_infos = (EcsComponentInfo*)ecs_world_alloc(w, sizeof(EcsComponentInfo) * ECS_SMALL_ID_LIMIT, 16);
  w->component_records = (EcsComponentRecord*)ecs_world_alloc(w, sizeof(EcsComponentRecord) * ECS_SMALL_ID_LIMIT, 16);
  w->component_arena = arena_create_loc(ECS_COMPONENT_ARENA_RESERVED, ECS_COMPONENT_ARENA_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(w->component_arena != nullptr, "ecs: the component arena could not be reserved");
  arena_set_name(w->component_arena, "ecs: components");
  arena_allocator(&w->component_allocator, w->component_arena);

  w->flush_epoch = 1;
  // The flush's task runtime exists from the start (its barrier group in particular); each flush
  // sizes it for its graph.
  mcr_queue_create_ex(&w->tasks, &w->allocator, 1, 1);
  w->run_gate = (EcsRunGate*)ecs_world_alloc(w, sizeof(EcsRunGate), 64);

  w->lanes = (EcsLaneCommands*)ecs_world_alloc(w, sizeof(EcsLaneCommands) * n, alignof(EcsLaneCommands));
  w->lane_count = (i32)n;
  // Each lane records into two arenas of its own, outside the world arena, so ecs_world_destroy
  // has to release them one by one. The lane is reset last, when both of its allocators are set
  // up.
  for (u32 i = 0; i < n; i++) {
    EcsLaneCommands* lane = &w->lanes[i];
    lane->buffer_arena = arena_create_loc(cmd_buffer_reserved, cmd_buffer_commit, __FILE__, __LINE__);
    QX_ASSERTF(lane->buffer_arena != nullptr, "ecs: a command buffer arena could not be reserved");
    arena_set_name(lane->buffer_arena, "ecs: cmd buffer");
    arena_allocator(&lane->buffer_allocator, lane->buffer_arena);
    lane->index_arena = arena_create_loc(cmd_index_reserved, ECS_CMD_INDEX_COMMIT, __FILE__, __LINE__);
    QX_ASSERTF(lane->index_arena != nullptr, "ecs: a command index arena could not be reserved");
    arena_set_name(lane->index_arena, "ecs: cmd index");
    arena_allocator(&lane->index_allocator, lane->index_arena);
    ecs_lane_commands_reset(lane);
  }

  w->table_map = (EcsTableMap*)ecs_world_alloc(w, sizeof(EcsTableMap), 16);
  EcsTable* root = ecs_table_alloc(w);
  ecs_table_init(w, root, nullptr, 0);
  w->root_table = root;

  w->component_lock = mutex_create();
  return w;
}

void ecs_world_destroy(EcsWorld* w) {
  if (!w) return;
  // Lanes may still be on their way out of the last flush and reading the run gate and sequences,
  // which live in the memory released below. Nothing may be freed before they have left.
  ecs_flush_wait_lanes_left(w);
  for (i32 i = 0; i < w->lane_count; i++) {
    arena_destroy(w->lanes[i].buffer_arena);
    w->lanes[i].buffer_arena = nullptr;
    arena_destroy(w->lanes[i].index_arena);
    w->lanes[i].index_arena = nullptr;
  }
  // An entry that was not used has a null arena and is skipped.
  for (u32 i = 0; i < ECS_SCHEDULE_CACHE_ENTRIES; i++) {
    if (w->schedule_cache[i].arena) arena_destroy(w->schedule_cache[i].arena);
    w->schedule_cache[i].arena = nullptr;
  }
  // Only tables listed in arena_tables have arenas for their ids and columns. This walk reads the
  // table records, so it must come before the world's own memory goes.
  for (i32 i = 0; i < w->arena_table_count; i++) {
    EcsTable* t = w->arena_tables[i];
    arena_destroy(t->entity_arena);
    t->entity_arena = nullptr;
    for (i32 c = 0; c < t->column_count; c++) {
      arena_destroy(t->columns[c].arena);
      t->columns[c].arena = nullptr;
    }
  }
  w->arena_table_count = 0;
  // o->next is read after o's heap is destroyed, so the list record must not be allocated from
  // that heap.
  for (EcsOwnedAllocator* o = w->owned_allocators; o; o = o->next) o->heap.destroy(o->heap.ctx);
  w->owned_allocators = nullptr;
  mutex_destroy(w->component_lock);
  mutex_destroy(w->entity_lock);
  arena_destroy(w->component_arena);
  // Must be last: the mutexes, the lists and the lane array walked above are all reached through
  // w, which is gone after this call.
  w->allocator.destroy(w->allocator.ctx);
}

// ---------------------------------------------------------------------------------------------
// Entity ids

i32 ecs_is_alive(const EcsWorld* w, u64 id) { return ecs_entity_record(w, id) != nullptr; }

// An id is alive when its index has a record, the record's dense lies in [1, alive_count), and the
// array holds exactly this id there. The last comparison covers the generation: once index 400 has
// been freed and reused, the array holds generation 1, so the old id with generation 0 gives null.
EcsEntityRecord* ecs_entity_record(const EcsWorld* w, u64 id) {
  if ((u32)id == 0) return nullptr;
  EcsEntityRecord* r = ecs_record_of_index(w, id);
  if (!r) return nullptr;
  i32 dense = ecs_load_relaxed(&r->dense);
  // The acquire pairs with the release stores of alive_count: a reader that sees the larger count
  // also sees the id and dense written before it.
  if (dense < 1 || dense >= ecs_load_acquire(&w->alive_count)) return nullptr;
  const u64* ids = ecs_load_acquire(&w->entity_ids);
  if (ecs_load_relaxed(&ids[dense]) != id) return nullptr;
  return r;
}

// Raises the id counter by n atomically; past the index limit is fatal. Returns the new value.
static u64 ecs_counter_add(EcsWorld* w, u64 n) {
  // Relaxed order suffices: each caller needs a range of its own, and the counter publishes no
  // other data.
  u64 v = __atomic_add_fetch(&w->last_entity_id, n, __ATOMIC_RELAXED);
  QX_ASSERTF(v <= ECS_ID_INDEX_MAX, "ecs: entity ids exhausted");
  return v;
}

void ecs_entity_ids_reserve(EcsWorld* w, i32 needed, Allocator* allocator) {
  if (needed <= w->entity_id_capacity) return;
  // Doubles, or takes `needed` if that is larger: from 1024, a need of 1025 gives 2048 and a need
  // of 5000 gives 5000.
  i32 cap = w->entity_id_capacity * 2;
  if (cap < needed) cap = needed;
  u64* ids = (u64*)allocator->alloc(allocator->ctx, sizeof(u64) * (u64)cap, 16, 1);
  // The copy is filled before its pointer is published, and the pointer before the capacity, so a
  // lane loading entity_ids with acquire finds a complete array. Only the entity_id_count
  // positions in use are carried over.
  memcpy(ids, w->entity_ids, sizeof(u64) * (u64)w->entity_id_count);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ecs_store_release(&w->entity_ids, ids);
  ecs_store_release(&w->entity_id_capacity, cap);
}

// Returns the start of the page, not the record; the caller adds the slot. Index 20000 is page 19,
// slot 544: with a capacity of 16 the page table first grows to 32, then page 19 is allocated.
EcsEntityRecord* ecs_entity_page_ensure(EcsWorld* w, u64 id, Allocator* allocator) {
  u32 index = (u32)id;
  i32 page = (i32)(index >> ECS_ENTITY_PAGE_SHIFT);
  if (page >= w->entity_page_capacity) {
    i32 cap = w->entity_page_capacity * 2;
    if (cap < page + 1) cap = page + 1;
    EcsEntityRecord** pages =
        (EcsEntityRecord**)allocator->alloc(allocator->ctx, sizeof(EcsEntityRecord*) * (u64)cap, 16, 1);
    for (i32 i = 0; i < w->entity_page_capacity; i++) pages[i] = ecs_load_relaxed(&w->entity_pages[i]);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The larger table is published before its capacity, so a reader that acquires the new
    // capacity cannot pair it with the old, shorter table.
    ecs_store_release(&w->entity_pages, pages);
    ecs_store_release(&w->entity_page_capacity, cap);
  }
  EcsEntityRecord* p = ecs_load_relaxed(&w->entity_pages[page]);
  if (!p) {
    // Zeroed memory is required: dense 0 marks every record of the new page as not in the dense
    // array.
    p = (EcsEntityRecord*)allocator->alloc(allocator->ctx, sizeof(EcsEntityRecord) * ECS_ENTITY_PAGE_SIZE, 16, 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ecs_store_release(&w->entity_pages[page], p);
  }
  if (w->entity_page_count < page + 1) ecs_store_release(&w->entity_page_count, page + 1);
  return p;
}

// The page must already exist; neither the page table's bounds nor a null page is checked.
static inline EcsEntityRecord* ecs_record_at(EcsWorld* w, u64 id) {
  u32 index = (u32)id;
  return &w->entity_pages[index >> ECS_ENTITY_PAGE_SHIFT][index & (ECS_ENTITY_PAGE_SIZE - 1)];
}

// Three ways to get an id: a fresh one with a queued create while deferring, the freed id next to
// the alive region, or a fresh one appended to the array.
u64 ecs_entity_new(EcsWorld* w) {
  if (w->deferring) {
    // The dense array and pages are left alone here, as other lanes may be reading them. Freed ids
    // are not reused on this path, only the atomic counter is touched.
    u64 id = ecs_counter_add(w, 1) & 0xFFFFFFFFull;
    ecs_cmd_queue(w, ECS_CMD_CREATE, id, 0, nullptr, 0);
    return id;
  }
  // The id at alive_count is the first one past the alive region. ecs_entity_free_record already
  // raised its generation and left its dense at this position, so moving the boundary is enough to
  // revive it.
  if (w->alive_count < w->entity_id_count) {
    u64 id = w->entity_ids[w->alive_count];
    ecs_store_release(&w->alive_count, w->alive_count + 1);
    return id;
  }
  // Unlike ecs_counter_add this is a plain read and write, so this path must not run while other
  // lanes take ids.
  u64 v = w->last_entity_id + 1;
  QX_ASSERTF(v <= ECS_ID_INDEX_MAX, "ecs: entity ids exhausted");
  w->last_entity_id = v;
  u64 id = v & 0xFFFFFFFFull;
  ecs_entity_ids_reserve(w, w->entity_id_count + 1, w->id_allocator);
  ecs_store_relaxed(&w->entity_ids[w->entity_id_count], id);
  ecs_entity_page_ensure(w, id, w->id_allocator);
  // No freed ids are left here, so alive_count equals entity_id_count and the appended position is
  // also the next alive one.
  ecs_store_relaxed(&ecs_record_at(w, id)->dense, w->alive_count);
  w->entity_id_count++;
  ecs_store_release(&w->alive_count, w->alive_count + 1);
  return id;
}

void ecs_entity_new_n(EcsWorld* w, u64* out_ids, u32 n) {
  if (n > 0) ecs_entity_ids_alloc(w, out_ids, n);
}

void ecs_entity_ids_alloc(EcsWorld* w, u64* out, u32 n) {
  mutex_lock(w->entity_lock);
  // Positions after the alive region that spawns being applied hold are not free to take. With 10
  // positions used, 7 alive and none reserved, 3 are free; a request for 5 takes positions 9, 8
  // and 7, then 2 fresh ids.
  i32 freed = w->entity_id_count - w->spawn_reserved_ids - w->alive_count;
  u32 k = freed <= 0 ? 0 : ((u32)freed < n ? (u32)freed : n);
  for (u32 i = 0; i < k; i++) {
    u64 id = w->entity_ids[w->entity_id_count - 1 - (i32)i];
    out[i] = id;
    // The id leaves the dense array, so its record must say so; ecs_entity_make_alive then appends
    // it again instead of trusting an old position.
    ecs_store_relaxed(&ecs_record_at(w, id)->dense, 0);
  }
  w->entity_id_count -= (i32)k;
  if (k < n) {
    // One add claims the whole run. With the counter at 384 and 2 ids missing, end is 386 and
    // first is 385. Fresh ids get no page or dense position yet.
    u64 end = ecs_counter_add(w, n - k);
    u64 first = end - (n - k) + 1;
    for (u32 i = k; i < n; i++) out[i] = first + (i - k);
  }
  mutex_unlock(w->entity_lock);
}

EcsEntityRecord* ecs_entity_make_alive(EcsWorld* w, u64 id, Allocator* allocator) {
  // Inside a deferred region queued spawns may still read their taken ids from past the end of
  // the dense array, where this appends.
  if (w->deferring) ecs_spawn_keep_taken(w);
  EcsEntityRecord* page = ecs_entity_page_ensure(w, id, allocator);
  EcsEntityRecord* r = &page[(u32)id & (ECS_ENTITY_PAGE_SIZE - 1)];
  // An id outside the array is appended just past the used positions, then takes the same swap as
  // a freed one. An id already in the alive region returns early with nothing changed.
  if (r->dense == 0) {
    ecs_entity_ids_reserve(w, w->entity_id_count + 1, allocator);
    ecs_store_relaxed(&w->entity_ids[w->entity_id_count], id);
    ecs_store_relaxed(&r->dense, w->entity_id_count);
    w->entity_id_count++;
    u64 index = (u32)id;
    u64 last = ecs_load_relaxed(&w->last_entity_id);
    // Lifts the counter to at least this index so that a later fresh id cannot collide with it:
    // making 1000 alive at counter 384 sets it to 1000, and the next fresh index is 1001. A failed
    // exchange reloads `last`, so the loop also ends when another lane has raised the counter far
    // enough.
    while (index > last && !__atomic_compare_exchange_n(&w->last_entity_id, &last, index, true, __ATOMIC_RELAXED,
                                                        __ATOMIC_RELAXED)) {
    }
  } else if (r->dense < w->alive_count) {
    return r;
  }
  // Swap it into the alive region.
  i32 pos = w->alive_count;
  // With alive_count 5 and the id at position 7, the id at 5 moves to 7, this one goes to 5, and
  // alive_count becomes 6.
  i32 from = r->dense;
  if (from != pos) {
    u64 other = w->entity_ids[pos];
    ecs_store_relaxed(&w->entity_ids[from], other);
    EcsEntityRecord* ro = ecs_record_of_index(w, other);
    if (ro) ecs_store_relaxed(&ro->dense, from);
  }
  // Stores the id as given, so the caller's generation replaces the one the array held for this
  // index.
  ecs_store_relaxed(&w->entity_ids[pos], id);
  ecs_store_relaxed(&r->dense, pos);
  ecs_store_release(&w->alive_count, pos + 1);
  return r;
}

// A stale or already freed id finds no record and is ignored, so freeing twice does nothing.
void ecs_entity_free_id(EcsWorld* w, u64 id) {
  EcsEntityRecord* r = ecs_entity_record(w, id);
  if (r) ecs_entity_free_record(w, id, r);
}

// Swap-remove: with alive_count 6 and the entity at 2, the id at 5 moves to 2, the freed one goes
// to 5, and alive_count drops to 5. This changes the dense order of alive ids, so positions must
// not be kept across a free.
void ecs_entity_free_record(EcsWorld* w, u64 id, EcsEntityRecord* r) {
  i32 last = w->alive_count - 1;
  i32 pos = r->dense;
  if (pos != last) {
    u64 moved = w->entity_ids[last];
    ecs_store_relaxed(&w->entity_ids[pos], moved);
    ecs_store_relaxed(&ecs_record_at(w, moved)->dense, pos);
  }
  r->table = nullptr;
  r->row = 0;
  ecs_store_relaxed(&r->dense, last);
  // Adds 1 to the generation in the high half and leaves the index alone, so existing copies of
  // the old id stop matching at once. Index 385 at generation 0 is stored as 385 at generation 1,
  // ready for reuse.
  ecs_store_relaxed(&w->entity_ids[last], (u64)(id + (1ull << 32)));
  ecs_store_release(&w->alive_count, last);
}
