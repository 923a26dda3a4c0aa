/*
 * Keeps a reference-counted registry of assets and accepts the requests that the lanes later load.
 * A request is turned into a key, looked up in a hash index over the entry table, and either adds
 * a reference to the entry found or creates a queued one; ready callbacks and unloading finish its
 * life. One mutex guards entries, index, queue and in-memory blobs, and functions ending in
 * _locked expect the caller to hold it. User callbacks and unloaders run with that mutex released,
 * so data they need is copied out first and entries are looked up again by handle afterwards.
 * Creation builds heaps, lists, lanes and lock in that order before it requests the catalog.
 */
#include "engine/assets/asset_system.h"

#include <string.h>
#include <sys/resource.h>

#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Lists and memory

static void* list_alloc(AssetSystem* system, u32 capacity, u64 item_size) {
  // The capacity is widened to 64 bits before the multiplication, so a large list cannot wrap the
  // byte count.
  return system->allocator.alloc(system->allocator.ctx, (u64)capacity * item_size, 16, 1);
}

// Capacity doubles, starting at 8 for an empty list: 0, 8, 16, 32. The block may move, so the
// caller must store the returned pointer and drop old pointers into the list.
void* asset_list_grow(AssetSystem* system, void* items, u32* capacity, u64 item_size) {
  u32 cap = *capacity ? *capacity * 2 : 8;
  void* grown = system->allocator.realloc(system->allocator.ctx, items, (u64)cap * item_size, 1);
  // The check comes before the capacity is written, so the recorded capacity is not raised for a
  // block that was not obtained.
  QX_ASSERTF(grown, "asset system: a list could not grow to % items", cap);
  *capacity = cap;
  return grown;
}

// Bytes must go back to the heap they came from, and owner records which one: 0 is the asset heap,
// 3 is the file heap of lane 2. A null pointer is ignored whatever the owner.
void asset_free_owned(AssetSystem* system, void* bytes, u8 owner) {
  if (!bytes) return;
  if (owner == 0) {
    allocator_free(&system->allocator, bytes);
  } else {
    QX_ASSERTF(owner <= system->lane_count, "asset system: bytes owned by lane % of %", owner - 1, system->lane_count);
    allocator_free(&system->lanes[owner - 1].allocator, bytes);
  }
}

// The calling thread's scratch arena: the lane's first temporary arena, else the thread's own.
static Arena* scratch_arena(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[0] : tctx_fallback_arena();
}

// Raises the soft open-file limit as far as the hard limit allows and returns what the loader
// may count on (the OS layer's figure, or less when the system's limit stays below it).
static u32 open_file_limit(void) {
  u64 limit = os_open_file_limit();
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raising is tried only when the soft limit is finite and below the hard one; otherwise there
    // is nothing to gain.
    if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        // rl is replaced only after the system accepted the change, so the comparison at the end
        // uses the limit really in force.
        rl = raised;
      } else if (rl.rlim_max == RLIM_INFINITY) {
        // Some systems refuse an infinite soft limit; ask for what the loader uses at most.
        raised.rlim_cur = limit;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
      }
    }
    // With an OS figure of 4096, a soft limit of 256 and a hard limit of 1024, a successful raise
    // gives 1024. If the raise is refused, the result is 256.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit) limit = rl.rlim_cur;
  }
  return (u32)limit;
}

// ---------------------------------------------------------------------------------------------
// Creation

AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc) {
  AssetSystemCreateDesc d{};
  // The description is copied so that defaults can be filled in without writing to the caller's
  // struct.
  if (desc) d = *desc;
  if (!d.reserve_size) d.reserve_size = ASSET_DEFAULT_RESERVE_SIZE;
  if (!d.lane_reserve_size) d.lane_reserve_size = ASSET_DEFAULT_LANE_RESERVE_SIZE;
  if (!d.commit_size) d.commit_size = ASSET_DEFAULT_COMMIT_SIZE;
  if (!d.lane_read_capacity) d.lane_read_capacity = ASSET_DEFAULT_LANE_READ_CAPACITY;
  // A caller may ask for a small reserve and leave the commit at its default; the commit can't
  // exceed the address space it lies in.
  if (d.commit_size > d.reserve_size) d.commit_size = d.reserve_size;

  // 1. The asset heap; running out of it stops the program.
  Tlsf* heap = tlsf_create_loc(d.reserve_size, d.commit_size, __FILE__, __LINE__);
  QX_ASSERTF(heap, "asset system: the asset heap of % could not be reserved", fmt_bytes(d.reserve_size));
  heap->fatal_when_full = 1;
  heap->name = "assets: heap";
  // The system struct lives inside its own asset heap. It is allocated straight from the heap
  // because the locked allocator used from here on is itself a member of this struct.
  AssetSystem* s = (AssetSystem*)tlsf_alloc(heap, sizeof(AssetSystem), 64, 1);
  s->heap = heap;
  tlsf_allocator(&s->heap_locked.inner, heap);
  s->heap_locked.mutex = mutex_create();
  locked_allocator(&s->allocator, &s->heap_locked);

  // 2. Entries and lists.
  handle_array_init(&s->entries, ASSET_ENTRY_CAPACITY, 0, &s->allocator);
  s->type_capacity = ASSET_TYPE_TABLE_CAPACITY;
  s->types = (AssetTypeEntry*)list_alloc(s, s->type_capacity, sizeof(AssetTypeEntry));
  s->unloader_capacity = ASSET_UNLOADER_CAPACITY;
  s->unloaders = (AssetUnloader*)list_alloc(s, s->unloader_capacity, sizeof(AssetUnloader));
  s->source_ext_capacity = ASSET_SOURCE_EXT_CAPACITY;
  s->source_exts = (AssetSourceExt*)list_alloc(s, s->source_ext_capacity, sizeof(AssetSourceExt));
  s->memory_capacity = ASSET_MEMORY_CAPACITY;
  s->memory = (AssetMemoryRegistration*)list_alloc(s, s->memory_capacity, sizeof(AssetMemoryRegistration));
  s->queue_capacity = ASSET_QUEUE_CAPACITY;
  s->queue = (AssetQueueItem*)list_alloc(s, s->queue_capacity, sizeof(AssetQueueItem));
  s->waiting_capacity = ASSET_WAITING_CAPACITY;
  s->waiting = (u64*)list_alloc(s, s->waiting_capacity, sizeof(u64));
  // Lookups treat a slot as empty when the upper half of its handle is 0, so a fresh table has to
  // start out with zero handles.
  s->index = (AssetPathSlot*)list_alloc(s, ASSET_INDEX_SLOTS, sizeof(AssetPathSlot));
  // Probing wraps with a bit mask, which works only for a power-of-two slot count: 4096 slots give
  // the mask 4095. Growth by doubling keeps this true.
  s->index_mask = ASSET_INDEX_SLOTS - 1;

  // 3. Remote source.
  if (d.remote_url && d.remote_url[0]) {
    s->remote_url_len = cstr_len(d.remote_url);
    s->remote_url = cstr_dup_n(&s->allocator, d.remote_url, s->remote_url_len);
    s->remote_only = d.remote_only ? 1 : 0;
  }

  // 4. Lanes of the calling thread's group.
  ThreadContext* ctx = tctx_get();
  // A thread without a context or without a lane group gets a single lane.
  u32 lanes = ctx && ctx->group_lanes ? ctx->group_lanes : 1;
  // An entry stores its owner as lane + 1 in a u8. With 254 lanes the highest value is 254, which
  // still fits.
  QX_ASSERTF(lanes <= ASSET_MAX_LANES, "asset system: % lanes, at most 254", lanes);
  s->lane_count = lanes;

  // 5. Reads in flight: half the open-file limit, at most 640, split over the lanes.
  u32 capacity = d.lane_read_capacity;
  // Only half of the limit is used for reads, which leaves descriptors for the rest of the
  // process.
  u32 limit = open_file_limit() / 2;
  if (limit > ASSET_MAX_READS_IN_FLIGHT) limit = ASSET_MAX_READS_IN_FLIGHT;
  // A limit of 1024 halves to 512; 16 lanes asking for 64 each would need 1024, so each gets 512 /
  // 16 = 32.
  if ((u64)capacity * lanes > limit) capacity = limit / lanes;
  // With more lanes than the limit allows, the division gives 0. Each lane still needs room for
  // one read, so the total may then exceed the limit.
  if (capacity < 1) capacity = 1;
  s->lane_read_capacity = capacity;

  // 6. One file heap and read list per lane.
  s->lanes = (AssetLane*)s->allocator.alloc(s->allocator.ctx, sizeof(AssetLane) * lanes, 64, 1);
  for (u32 i = 0; i < lanes; ++i) {
    AssetLane* lane = &s->lanes[i];
    // The commit was clamped against the asset heap's reserve only; a lane's reserve can be
    // smaller, so it is clamped again here.
    u64 lane_commit = d.commit_size > d.lane_reserve_size ? d.lane_reserve_size : d.commit_size;
    lane->heap = tlsf_create_loc(d.lane_reserve_size, lane_commit, __FILE__, __LINE__);
    QX_ASSERTF(lane->heap, "asset system: lane % file heap of % could not be reserved", i,
               fmt_bytes(d.lane_reserve_size));
    lane->heap->name = "assets: lane file heap";
    tlsf_allocator(&lane->locked.inner, lane->heap);
    lane->locked.mutex = mutex_create();
    locked_allocator(&lane->allocator, &lane->locked);
    lane->capacity = capacity;
    lane->reads = (AssetRead*)list_alloc(s, capacity, sizeof(AssetRead));
  }

  // 7-9. Wake condition, types and source rules, the lock.
  s->wake = cond_create();
  if (!d.skip_builtin_types) asset_type_table_init(s);
  if (!d.skip_source_extensions) asset_register_source_exts(s);
  // The catalog request below takes this mutex, so it must exist by then. The type and source
  // rules above are set up before it does.
  s->mutex = mutex_create();

  // 10. The catalog.
  if (!d.skip_builtin_types) {
    AssetLoadDesc load{};
    load.path = ASSET_CATALOG_PATH;
    load.type_name = ASSET_CATALOG_TYPE;
    // This comes last because a request uses the entries, the index, the queue and the lock. It
    // only queues the catalog; the load happens later, and the handle is kept to find it again.
    s->catalog_handle = asset_load_ex(s, &load, 0);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Path index

static u32 index_key(u32 hash, u32 raw) { return raw ? hash ^ ASSET_RAW_KEY_XOR : hash; }
// The upper 32 bits of a handle are its generation, so a zero there marks a slot that holds no
// entry.
static bool slot_empty(const AssetPathSlot* slot) { return (slot->handle >> 32) == 0; }

// Linear probing from the key's home slot until an empty one. The loop ends because insertion
// keeps at least half of the slots free. Returns 0 when the path is not indexed. Caller holds the
// lock.
u64 asset_index_find(AssetSystem* system, u32 hash, u32 raw, const char* path, u32 path_len) {
  u32 key = index_key(hash, raw);
  for (u32 i = key & system->index_mask;; i = (i + 1) & system->index_mask) {
    AssetPathSlot* slot = &system->index[i];
    if (slot_empty(slot)) return 0;
    if (slot->key != key) continue;
    AssetEntry* e = asset_entry_get(system, slot->handle);
    // Equal keys are not proof of a match, since two paths can share a hash and a raw key can
    // equal a cooked one. The raw flag and the full path decide.
    if (e && e->raw == raw && string_eq_n(e->path, e->path_len, path, path_len)) return slot->handle;
  }
}

// Takes the first free slot at or after the home slot. It does not look for an existing entry, so
// callers must place each handle once.
static void index_place(AssetSystem* system, u32 key, u64 handle) {
  u32 i = key & system->index_mask;
  while (!slot_empty(&system->index[i])) i = (i + 1) & system->index_mask;
  system->index[i].key = key;
  system->index[i].handle = handle;
}

// The entry must already be in the entry table, because a rebuild reads the table and the size
// test counts it. Caller holds the lock.
void asset_index_insert(AssetSystem* system, u32 hash, u32 raw, u64 handle) {
  u64 slots = (u64)system->index_mask + 1;
  // With 4096 slots, a count of 2047 still fits (2 * 2048 = 4096), while 2048 needs 4098 and
  // doubles the table to 8192.
  if (slots < 2 * ((u64)system->entries.count + 1)) {
    u64 grown = slots * 2;
    // The old slots can go before the new ones exist, because the rebuild takes hash and raw flag
    // from the entries and not from the old table.
    allocator_free(&system->allocator, system->index);
    system->index = (AssetPathSlot*)list_alloc(system, (u32)grown, sizeof(AssetPathSlot));
    system->index_mask = (u32)grown - 1;
    // Entries whose last reference went are out of the index already and stay out.
    for (u32 n = 0; n < system->entries.count; ++n) {
      const AssetEntry* e = &system->entries.items[n];
      u64 h = handle_array_handle_at(&system->entries, n);
      // The new entry is skipped here because the final call places it; otherwise it would take
      // two slots and a later removal would leave one behind.
      if (e->ref_count > 0 && h != handle) index_place(system, index_key(e->path_hash, e->raw), h);
    }
  }
  index_place(system, index_key(hash, raw), handle);
}

// Finds the slot by handle, starting from the same home slot as the lookup. Reaching an empty slot
// means the handle is not indexed, and nothing changes.
void asset_index_remove(AssetSystem* system, u32 hash, u32 raw, u64 handle) {
  u32 mask = system->index_mask;
  u32 i = index_key(hash, raw) & mask;
  for (;; i = (i + 1) & mask) {
    if (slot_empty(&system->index[i])) return;
    if (system->index[i].handle == handle) break;
  }
  // Backward shift: pull each following slot into the hole unless its home lies cyclically in
  // (hole, slot].
  u32 hole = i;
  // Just emptying the slot would break lookups, since a probe stops at the first gap and would
  // miss entries pushed past it. The walk ends at the next empty slot.
  for (u32 j = (hole + 1) & mask; !slot_empty(&system->index[j]); j = (j + 1) & mask) {
    u32 home = system->index[j].key & mask;
    // With the hole at 5 and a slot at 7, home 6 stays reachable and stays, while home 5 moves
    // into the hole. Across the wrap, with the hole at 4095 and a slot at 1, home 0 stays and home
    // 4094 moves.
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    system->index[hole] = system->index[j];
    hole = j;
  }
  // After the moves, the hole is the last slot vacated, and clearing it restores the chain's end.
  system->index[hole].key = 0;
  system->index[hole].handle = 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

static void append_callback(AssetSystem* system, AssetEntry* e, AssetReadyFn fn, void* user) {
  // Callbacks are appended at the tail so they run in the order they were requested. The next
  // pointer is not set here, so the walkers, which stop at null, count on the node arriving
  // zeroed.
  AssetReadyCallback* node =
      (AssetReadyCallback*)system->allocator.alloc(system->allocator.ctx, sizeof(AssetReadyCallback), 16, 1);
  node->fn = fn;
  node->user = user;
  if (e->callbacks_tail) {
    e->callbacks_tail->next = node;
  } else {
    e->callbacks_head = node;
  }
  e->callbacks_tail = node;
}

// Raises only: an equal or lower priority changes nothing, and neither does a finished entry. The
// new value is passed down to the dependencies, since the entry can't become ready before them.
// Caller holds the lock.
void asset_raise_priority_locked(AssetSystem* system, u64 handle, i32 priority) {
  AssetEntry* e = asset_entry_get(system, handle);
  if (!e || e->priority >= priority || e->state == ASSET_READY || e->state == ASSET_FAILED) return;
  e->priority = priority;
  // The queue is ordered by priority, so a queued entry is pushed again with the new value. This
  // function does not take out its earlier item.
  if (e->state == ASSET_QUEUED) asset_queue_push(system, priority, handle);
  // A cycle ends here: every entry on it already has the new priority.
  u32 count = e->dependency_count;
  u64* deps = e->dependencies;
  for (u32 i = 0; i < count; ++i) asset_raise_priority_locked(system, deps[i], priority);
}

// Each call adds one reference, which the caller must give back with asset_unload. When the entry
// exists, its type, compression and memory source stay those of the first request. The two flags
// tell the caller whether to wake lanes and whether the callback was stored.
u64 asset_acquire_locked(AssetSystem* system, const AssetRequestKey* key, AssetReadyFn on_ready, void* user,
                         i32 priority, bool* out_queued, bool* out_callback_added) {
  *out_queued = false;
  *out_callback_added = false;
  u64 h = asset_index_find(system, key->hash, key->raw, key->path.value, key->path.len);
  if (h) {
    asset_raise_priority_locked(system, h, priority);
    AssetEntry* e = asset_entry_get(system, h);
    e->ref_count++;
    // A finished entry will not run its list again, so the callback is left out and the caller
    // handles it.
    if (on_ready && e->state != ASSET_READY && e->state != ASSET_FAILED) {
      append_callback(system, e, on_ready, user);
      *out_callback_added = true;
    }
    return h;
  }

  AssetEntry e{};
  e.path_len = key->path.len;
  e.path = cstr_dup_n(&system->allocator, key->path.value, key->path.len);
  e.path_hash = key->hash;
  // A blob registered for this path replaces the file. Its data pointer moves to the entry, which
  // now owns it.
  i32 reg = asset_find_memory_entry(system, key->hash, e.path);
  if (reg >= 0) {
    AssetMemoryRegistration* m = &system->memory[reg];
    e.memory_data = m->data;
    e.memory_size = m->size;
    e.in_memory = 1;
    // The entry has its own copy of the path, so the registration's copy is freed. The last
    // registration then fills the gap, which means indices into this list do not stay valid.
    allocator_free(&system->allocator, m->path);
    system->memory[reg] = system->memory[--system->memory_count];
  }
  e.state = ASSET_QUEUED;
  e.type_hash = key->type_hash;
  e.raw = key->raw;
  e.compressed = key->compressed;
  e.ref_count = 1;
  e.priority = priority;
  h = handle_array_alloc(&system->entries, &e);
  if (on_ready) {
    // The callback goes on the stored entry, looked up by handle; the local e was only the
    // template for it.
    append_callback(system, asset_entry_get(system, h), on_ready, user);
    *out_callback_added = true;
  }
  asset_index_insert(system, key->hash, key->raw, h);
  asset_queue_push(system, priority, h);
  *out_queued = true;
  return h;
}

u64 asset_load_ex(AssetSystem* system, const AssetLoadDesc* desc, u32 raw) {
  QX_ASSERTF(desc && desc->path, "asset_load: a request without a path");
  TempScope scope;
  Arena* arena = scratch_arena();
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  // The key is built in scratch memory and before locking, so path mapping does not hold up other
  // threads. Whatever must outlive the call is copied into the entry.
  AssetRequestKey key = asset_request_make(system, desc->path, desc->type_name, raw ? 1 : 0, 0, 0, 0, &scratch);

  bool queued, added;
  mutex_lock(system->mutex);
  u64 h = asset_acquire_locked(system, &key, desc->on_ready, desc->user, desc->priority, &queued, &added);
  // Lanes are woken only for new work, and only if some are waiting.
  if (queued && system->waiting_lanes) cond_broadcast(system->wake);
  mutex_unlock(system->mutex);

  // The callback was not stored because the entry had already finished. For a ready entry it is
  // called right here; for a failed one it is not called.
  if (desc->on_ready && !added) {
    AssetReadyInfo info{};
    bool ready = false;
    mutex_lock(system->mutex);
    AssetEntry* e = asset_entry_get(system, h);
    if (e && e->state == ASSET_READY) {
      ready = true;
      info = AssetReadyInfo{h, e->data, e->size, desc->user};
    }
    mutex_unlock(system->mutex);
    // This runs without the lock, so the callback may call the asset functions. It also runs
    // before the handle is returned, so it should take the handle from the info.
    if (ready) desc->on_ready(&info);
  }
  temp_scope_end(&scope);
  return h;
}

u64 asset_load(AssetSystem* system, const AssetLoadDesc* desc) { return asset_load_ex(system, desc, 0); }

// ---------------------------------------------------------------------------------------------
// Queries (under the lock: a request or unload on another thread may grow or reorder the table)

bool asset_is_ready(AssetSystem* system, u64 handle) { return asset_get_state(system, handle) == ASSET_READY; }

u32 asset_get_state(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  u32 state = e ? e->state : 0;
  mutex_unlock(system->mutex);
  return state;
}

// The returned text belongs to the entry and is freed with it, so it is good only while the caller
// holds a reference.
const char* asset_get_path(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  const char* path = e ? e->path : nullptr;
  mutex_unlock(system->mutex);
  return path;
}

void* asset_get_data(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  // Data of an entry still loading or waiting for dependencies is held back; only a ready one
  // hands out its pointer, which lives as long as the entry.
  void* data = e && e->state == ASSET_READY ? e->data : nullptr;
  mutex_unlock(system->mutex);
  return data;
}

u32 asset_get_revision(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  u32 revision = e ? e->revision : 0;
  mutex_unlock(system->mutex);
  return revision;
}

// Caller holds the lock.
static u64 find_ready_locked(AssetSystem* system, const char* path, u32 len) {
  u32 hash = asset_hash_bytes(path, len);
  for (u32 raw = 0; raw < 2; ++raw) {
    u64 h = asset_index_find(system, hash, raw, path, len);
    if (h) {
      AssetEntry* e = asset_entry_get(system, h);
      // The first entry found decides: if the cooked one exists but is not ready, the result is 0
      // and the raw one is not tried.
      return e->state == ASSET_READY ? h : 0;
    }
  }
  return 0;
}

u64 asset_find_ready(AssetSystem* system, const char* path) {
  if (!path) return 0;
  mutex_lock(system->mutex);
  u64 h = find_ready_locked(system, path, cstr_len(path));
  mutex_unlock(system->mutex);
  return h;
}

u64 asset_get_handle_by_path(AssetSystem* system, const char* path) {
  u64 h = path ? asset_find_ready_handle(system, path) : 0;
  if (!h) LOG_WARN(ASSET_LOG, "asset_get_handle_by_path: not found: %", path ? path : "(null)");
  return h;
}

void* asset_get_data_by_path(AssetSystem* system, const char* path) {
  if (!path) return nullptr;
  u64 h = asset_find_ready_handle(system, path);
  // The lock is released between the two calls. asset_get_data checks the handle again, so an
  // unload in between gives null.
  return h ? asset_get_data(system, h) : nullptr;
}

AssetPendingCounts asset_pending_counts(AssetSystem* system) {
  mutex_lock(system->mutex);
  // All four counters are read under one lock, so work passing from one stage to the next can't be
  // missed between reads.
  AssetPendingCounts c{system->queue_count, system->waiting_count, system->loads_in_progress,
                       system->reads_outstanding};
  mutex_unlock(system->mutex);
  return c;
}

bool asset_loads_in_flight(AssetSystem* system) {
  AssetPendingCounts c = asset_pending_counts(system);
  return c.queued || c.waiting || c.loads_in_progress || c.reads_outstanding;
}

// ---------------------------------------------------------------------------------------------
// In-memory blobs

i32 asset_find_memory_entry(AssetSystem* system, u32 path_hash, const char* path) {
  u32 len = cstr_len(path);
  for (u32 i = 0; i < system->memory_count; ++i) {
    const AssetMemoryRegistration* m = &system->memory[i];
    if (m->path_hash == path_hash && string_eq_n(m->path, m->path_len, path, len)) return (i32)i;
  }
  return -1;
}

// The system takes over data whether or not this succeeds: on failure it is freed here, so the
// caller must not use or free it afterwards.
bool asset_register_memory(AssetSystem* system, const char* path, void* data, u32 size) {
  char* resolved = asset_resolve_path(system, path);
  u32 len = cstr_len(resolved);
  u32 hash = asset_hash_bytes(resolved, len);
  mutex_lock(system->mutex);
  // A path is refused if it is registered already or has a cooked or raw entry. Such an entry has
  // passed the point where a request picks up a blob.
  bool taken = asset_find_memory_entry(system, hash, resolved) >= 0 || asset_index_find(system, hash, 0, resolved, len) ||
               asset_index_find(system, hash, 1, resolved, len);
  if (!taken) {
    if (system->memory_count == system->memory_capacity) {
      system->memory = (AssetMemoryRegistration*)asset_list_grow(system, system->memory, &system->memory_capacity,
                                                                 sizeof(AssetMemoryRegistration));
    }
    system->memory[system->memory_count++] = AssetMemoryRegistration{hash, resolved, len, data, size};
  }
  mutex_unlock(system->mutex);
  if (taken) {
    LOG_ERROR(ASSET_LOG, "asset_register_memory: % is already registered or loaded", resolved);
    allocator_free(&system->allocator, resolved);
    allocator_free(&system->allocator, data);
    return false;
  }
  return true;
}

// The path is hashed as given, without mapping. On failure the two outputs are left unwritten.
bool asset_unregister_memory(AssetSystem* system, const char* path, char** out_path, void** out_data) {
  u32 hash = asset_hash_bytes(path, cstr_len(path));
  mutex_lock(system->mutex);
  i32 i = asset_find_memory_entry(system, hash, path);
  if (i >= 0) {
    *out_path = system->memory[i].path;
    *out_data = system->memory[i].data;
    // The outputs were read first because this overwrites the slot with the last registration.
    system->memory[i] = system->memory[--system->memory_count];
  }
  mutex_unlock(system->mutex);
  return i >= 0;
}

// ---------------------------------------------------------------------------------------------
// Ready callbacks and unloading

void asset_free_callbacks_locked(AssetSystem* system, AssetReadyCallback* head) {
  while (head) {
    AssetReadyCallback* next = head->next;
    allocator_free(&system->allocator, head);
    head = next;
  }
}

void asset_fire_callbacks(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  // Callbacks stay on the list until the entry is ready, so calling this too early loses none.
  if (!e || e->state != ASSET_READY || !e->callbacks_head) {
    mutex_unlock(system->mutex);
    return;
  }
  AssetReadyCallback* head = e->callbacks_head;
  // Detaching the list under the lock means that two threads firing the same entry can't both run
  // a callback.
  e->callbacks_head = e->callbacks_tail = nullptr;
  void* data = e->data;
  u64 size = e->size;
  mutex_unlock(system->mutex);
  for (AssetReadyCallback* n = head; n; n = n->next) {
    AssetReadyInfo info{handle, data, size, n->user};
    n->fn(&info);
  }
  mutex_lock(system->mutex);
  asset_free_callbacks_locked(system, head);
  mutex_unlock(system->mutex);
}

// Growing may move the list that asset_unload walks without the lock, so registration has to be
// finished before other threads unload.
u32 asset_register_unloader(AssetSystem* system, u64 type_hash, AssetUnloadFn fn, void* user) {
  if (system->unloader_count == system->unloader_capacity) {
    system->unloaders = (AssetUnloader*)asset_list_grow(system, system->unloaders, &system->unloader_capacity,
                                                        sizeof(AssetUnloader));
  }
  system->unloaders[system->unloader_count] = AssetUnloader{type_hash, fn, user};
  return system->unloader_count++;
}

// Frees what the entry owns. It does not give back references on dependencies or touch the index;
// asset_unload does both earlier. Caller holds the lock.
void asset_entry_release_locked(AssetSystem* system, u64 handle) {
  AssetEntry* e = asset_entry_get(system, handle);
  if (!e) return;
  if (e->dependencies) allocator_free(&system->allocator, e->dependencies);
  asset_free_callbacks_locked(system, e->callbacks_head);
  asset_free_owned(system, e->allocation, e->owner);
  // The loaded bytes may be the registered blob itself. Comparing the pointers keeps that buffer
  // from being freed twice.
  if (e->in_memory && e->memory_data && e->memory_data != e->allocation) {
    allocator_free(&system->allocator, e->memory_data);
  }
  allocator_free(&system->allocator, e->path);
  // Last, because the fields above are read from the entry until here; after this the handle is
  // stale.
  handle_array_free(&system->entries, handle);
}

void asset_unload(AssetSystem* system, u64 handle) {
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, handle);
  if (!e || e->ref_count == 0) {
    mutex_unlock(system->mutex);
    return;
  }
  if (e->ref_count > 1) {
    e->ref_count--;
    mutex_unlock(system->mutex);
    return;
  }
  // The path leaves the index before the lock is released, so a request made during the unload
  // creates a new entry instead of reviving this one.
  asset_index_remove(system, e->path_hash, e->raw, handle);
  // A count of 0 makes a second unload of the same handle return early while this one is still
  // running.
  e->ref_count = 0;
  u64 type_hash = e->type_hash;
  u32 dep_count = e->dependency_count;
  u64* deps = e->dependencies;
  mutex_unlock(system->mutex);

  // Unloaders are registered at start-up; the list is read without the lock.
  for (u32 i = 0; i < system->unloader_count; ++i) {
    const AssetUnloader* u = &system->unloaders[i];
    if (u->type_hash == type_hash) u->fn(system, handle, u->user);
  }
  // Gives back the one reference held on each dependency, which may unload it in turn. The handle
  // array is still valid because the entry is released only below.
  for (u32 i = 0; i < dep_count; ++i) asset_unload(system, deps[i]);

  mutex_lock(system->mutex);
  // The table may have moved while the lock was released, so the old pointer can't be used.
  e = asset_entry_get(system, handle);
  if (e && e->publishing) {
    e->release_pending = 1;  // the commit frees it once its resolve has returned
  } else {
    asset_entry_release_locked(system, handle);
  }
  mutex_unlock(system->mutex);
}

// ---------------------------------------------------------------------------------------------
// Blob references

void* asset_blob_get(AssetSystem* system, const BlobAssetRef* ref) {
  const char* path = blob_string_get(&ref->path);
  // A reference with a generation is followed directly; one without is looked up by its path,
  // which must belong to a ready asset.
  if (ref->handle >> 32) {
    mutex_lock(system->mutex);
    AssetEntry* e = asset_entry_get(system, ref->handle);
    bool live = e != nullptr;
    void* data = e ? e->data : nullptr;
    mutex_unlock(system->mutex);
    // The checks use values copied under the lock, so a failing one does not stop the program with
    // the mutex held.
    QX_ASSERTF(live, "blob asset handle pointed to a invalid entry: %", path);
    QX_ASSERTF(data, "blob asset handle has invalid data, make sure asset_is_ready is true before calling this function: %",
               path);
    return data;
  }
  u64 h = asset_find_ready_handle(system, path);
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, h);
  bool found = e != nullptr;
  void* data = e ? e->data : nullptr;
  mutex_unlock(system->mutex);
  QX_ASSERTF(found, "could not find asset entry for blob path: %", path);
  QX_ASSERTF(data, "blob asset handle has invalid data, make sure asset_isready is true before calling this function: %",
             path);
  return data;
}

// Returns the loaded buffer rather than the data pointer that asset_blob_get gives. A bad handle
// asserts, but a path with no ready asset yields null and size 0.
void* asset_blob_ref_resolve(AssetSystem* system, const BlobAssetRef* ref, u64* out_size) {
  void* allocation = nullptr;
  u64 size = 0;
  mutex_lock(system->mutex);
  if (ref->handle) {
    AssetEntry* e = asset_entry_get(system, ref->handle);
    if (e) {
      allocation = e->allocation;
      size = e->size;
    }
    mutex_unlock(system->mutex);
    QX_ASSERTF(e, "BlobAssetRef handle invalid");
  } else {
    mutex_unlock(system->mutex);
    u64 h = asset_find_ready_handle(system, blob_string_get(&ref->path));
    mutex_lock(system->mutex);
    AssetEntry* e = asset_entry_get(system, h);
    if (e && e->state == ASSET_READY) {
      allocation = e->allocation;
      size = e->size;
    }
    mutex_unlock(system->mutex);
  }
  if (out_size) *out_size = size;
  return allocation;
}
