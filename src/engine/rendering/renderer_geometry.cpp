// The geometry pool: the shared vertex buffer (u32 words, read by index in the vertex programs)
// and index buffer (u16), ranges handed out by their offset allocators, the queue of cooked
// submeshes decoded by all lanes in the frame's drain, the retire list that frees ranges three
// frames late, and the map from an index range to its copy with reversed winding.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Hands out vertex and index ranges in two staged buffers and takes them back a few frames after
// they are freed. An immediate add packs and copies at once; a deferred add reserves space, marks
// it dirty and queues the blob, so the drain must fill it before geometry_pool_retire flushes.
// Freeing drops a queued blob and retires the range along with its reversed copy. drain_claim is
// both the lanes' work counter and the flag that adding and freeing assert to be zero. Reversed
// copies are index ranges of their own, found through a hash map with linear probing.
#define RCH "rendering"

namespace {

constexpr u64 GEOMETRY_DEFAULT_VERTEX_RESERVE = 0x40000000ull;
constexpr u64 GEOMETRY_DEFAULT_INDEX_RESERVE = 0x20000000ull;
constexpr u64 GEOMETRY_DEFAULT_VERTEX_INITIAL = 0x800000ull;
constexpr u64 GEOMETRY_DEFAULT_INDEX_INITIAL = 0x400000ull;
constexpr u32 GEOMETRY_DEFAULT_MAX_RANGES = 0x20000;
constexpr u64 REVERSED_EMPTY = ~0ull;

// Keeps the upper half of the product, because buckets are picked by the result's low bits and the
// product's own lowest bits depend on just the key's lowest bits.
u32 key_hash_u32(const void* key) {
  u32 k;
  memcpy(&k, key, 4);
  return (u32)(((u64)k * 0x9E3779B97F4A7C15ull) >> 32);
}
u32 key_equal_u32(const void* a, const void* b) { return memcmp(a, b, 4) == 0; }

// Scratch for the calling thread: its lane's temp arena, or the pool's own arena off the lanes.
Arena* pool_scratch(GeometryPool* pool) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[0] : pool->scratch_arena;
}

// Doubles from the current capacity, or from 8, until need fits: capacity 256 with need 257 gives
// 512. The array may move, so do not hold element pointers across a call.
template <typename T>
void grow_array(Arena* arena, T** items, u32* capacity, u32 need) {
  if (need <= *capacity) return;
  u32 cap = *capacity ? *capacity : 8;
  while (cap < need) cap *= 2;
  *items = (T*)arena_realloc(arena, *items, (u64)cap * sizeof(T), 1);
  *capacity = cap;
}

// Returns the bucket rather than the item, since removal starts from the bucket. The search stops
// at the first empty bucket, so no gap may lie between an entry's home and its place; n ends it
// after one lap.
u32 reversed_find_bucket(const GeometryPool* pool, u32 key) {
  const GeometryReversedMap* m = &pool->reversed;
  u32 h = m->hash(&key);
  for (u32 i = h & m->mask, n = 0; n <= m->mask; i = (i + 1) & m->mask, n++) {
    u64 b = m->buckets[i];
    if (b == REVERSED_EMPTY) return 0xFFFFFFFFu;
    if ((u32)b == h && m->equal(&m->items[b >> 32].first_index, &key)) return i;
  }
  return 0xFFFFFFFFu;
}

// Needs an empty bucket, or the loop never ends, and a key not yet in the table, as duplicates are
// not looked for. The entry carries its hash, so a rehash can place it without reading the items.
void reversed_place(GeometryReversedMap* m, u64 entry) {
  u32 i = (u32)entry & m->mask;
  while (m->buckets[i] != REVERSED_EMPTY) i = (i + 1) & m->mask;
  m->buckets[i] = entry;
}

// Takes an occupied bucket. After closing the gap in the buckets, it moves the last item into the
// freed slot, so the item array stays dense, and repoints that item's bucket.
void reversed_remove(GeometryPool* pool, u32 bucket) {
  GeometryReversedMap* m = &pool->reversed;
  u32 item = (u32)(m->buckets[bucket] >> 32);
  // Backward-shift deletion keeps every probe chain unbroken.
  u32 i = bucket;
  m->buckets[i] = REVERSED_EMPTY;
  for (u32 j = (i + 1) & m->mask;; j = (j + 1) & m->mask) {
    u64 b = m->buckets[j];
    if (b == REVERSED_EMPTY) break;
    u32 home = (u32)b & m->mask;
    // An entry whose home lies after the hole i and up to j must stay, since at i it would sit
    // before its home. With i = 5 and j = 7, home 6 stays and home 4 moves to 5. With i = 62 and j
    // = 1 in 64 buckets the range wraps: home 63 stays, home 60 moves.
    bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (between) continue;
    m->buckets[i] = b;
    m->buckets[j] = REVERSED_EMPTY;
    i = j;
  }
  u32 last = m->item_count - 1;
  if (item != last) {
    m->items[item] = m->items[last];
    // The bucket still names the last item: find it by its item index instead of its key.
    u32 h = m->hash(&m->items[item].first_index);
    for (u32 k = h & m->mask;; k = (k + 1) & m->mask) {
      if (m->buckets[k] != REVERSED_EMPTY && (u32)(m->buckets[k] >> 32) == last) {
        m->buckets[k] = (m->buckets[k] & 0xFFFFFFFFull) | ((u64)item << 32);
        break;
      }
    }
  }
  m->item_count--;
}

// fv and fi say which token is to be freed, so a reversed copy, which has no vertices of its own,
// can pass a dummy vertex token.
void retire_push(GeometryPool* pool, u32 vtoken, u32 itoken, u32 fv, u32 fi) {
  grow_array(pool->retire_arena, &pool->retire, &pool->retire_capacity, pool->retire_count + 1);
  GeometryRetireEntry* e = &pool->retire[pool->retire_count++];
  e->vertex_token = vtoken;
  e->index_token = itoken;
  e->free_vertex = fv;
  e->free_index = fi;
  e->frame = gpu_get_frame_index();
}

Arena* named_arena(u64 reserve, u64 commit, const char* name) {
  Arena* a = arena_create(reserve, commit);
  arena_set_name(a, name);
  return a;
}

}  // namespace

u64 geometry_pool_clamp_reserve(u64 requested, u64 default_bytes, const char* setting) {
  u64 value = requested ? requested : default_bytes;
  u64 limit = renderer_device_storage_range();
  // A limit of 0 leaves the size as it is. A warning is logged just for a size that was asked for;
  // a default is lowered silently.
  if (limit == 0 || limit >= value) return value;
  if (requested) LOG_WARN(RCH, "geometry pool: % = % is past the device's buffer limit; using %", setting, requested, limit);
  return limit;
}

GeometryPool* geometry_pool_init(const GeometryPoolDesc* desc, Allocator* allocator) {
  // Nothing below sets the counts or drain_claim, and grow_array reads the capacities, so this
  // memory has to come back zeroed.
  GeometryPool* pool = (GeometryPool*)allocator->alloc(allocator->ctx, sizeof(GeometryPool), 64, 1);
  pool->allocator = allocator;
  const char* vset = desc->vertex_reserve_setting ? desc->vertex_reserve_setting : "vertex_reserve_bytes";
  const char* iset = desc->index_reserve_setting ? desc->index_reserve_setting : "index_reserve_bytes";
  u64 vres = geometry_pool_clamp_reserve(desc->vertex_reserve_bytes, GEOMETRY_DEFAULT_VERTEX_RESERVE, vset);
  u64 ires = geometry_pool_clamp_reserve(desc->index_reserve_bytes, GEOMETRY_DEFAULT_INDEX_RESERVE, iset);
  u64 vinit = desc->vertex_initial_bytes ? desc->vertex_initial_bytes : GEOMETRY_DEFAULT_VERTEX_INITIAL;
  u64 iinit = desc->index_initial_bytes ? desc->index_initial_bytes : GEOMETRY_DEFAULT_INDEX_INITIAL;
  vinit = vinit < vres ? vinit : vres;
  iinit = iinit < ires ? iinit : ires;
  u32 ranges = desc->max_ranges ? desc->max_ranges : GEOMETRY_DEFAULT_MAX_RANGES;
  pool->vertex_arena = named_arena(256ull << 20, 64 << 10, "geometry: vertex ranges");
  pool->index_arena = named_arena(256ull << 20, 64 << 10, "geometry: index ranges");
  arena_allocator(&pool->vertex_alloc, pool->vertex_arena);
  arena_allocator(&pool->index_alloc, pool->index_arena);
  GpuStagedBufferDesc vd = {};
  vd.kind = GPU_BUFFER_STORAGE;
  vd.stride = 4;
  vd.initial_count = (u32)(vinit / 4);
  vd.max_count = (u32)(vres / 4);
  vd.max_allocations = ranges;
  vd.gpu_writable = 1;
  vd.name = desc->vertex_name ? desc->vertex_name : "geometry vertices";
  vd.allocator = &pool->vertex_alloc;
  vd.raise_setting = vset;
  gpu_staged_buffer_create(&pool->vertices, &vd);
  // Starts from the vertex description, so the range limit carries over and each field that
  // differs must be overwritten below.
  GpuStagedBufferDesc id = vd;
  id.kind = GPU_BUFFER_INDEX;
  id.stride = 2;
  id.initial_count = (u32)(iinit / 2);
  id.max_count = (u32)(ires / 2 < 0x7FFFFFFFull ? ires / 2 : 0x7FFFFFFFull);  // bit 31 of a first index is reserved
  id.gpu_writable = 0;
  id.name = desc->index_name ? desc->index_name : "geometry indices";
  id.allocator = &pool->index_alloc;
  id.raise_setting = iset;
  gpu_staged_buffer_create(&pool->indices, &id);
  pool->queue_arena = named_arena(4ull << 20, 64 << 10, "geometry: blob queue");
  pool->retire_arena = named_arena(4ull << 20, 64 << 10, "geometry: retire list");
  pool->map_arena = named_arena(16ull << 20, 64 << 10, "geometry: reversed map");
  pool->scratch_arena = named_arena(1ull << 30, 1 << 20, "geometry: scratch");
  grow_array(pool->queue_arena, &pool->queue, &pool->queue_capacity, 256);
  grow_array(pool->retire_arena, &pool->retire, &pool->retire_capacity, 256);
  GeometryReversedMap* m = &pool->reversed;
  m->buckets = (u64*)arena_alloc(pool->map_arena, 64 * 8, 16, 0);
  memset(m->buckets, 0xFF, 64 * 8);
  m->mask = 63;
  grow_array(pool->map_arena, &m->items, &m->item_capacity, 32);
  m->item_size = sizeof(GeometryReversedItem);
  m->hash = key_hash_u32;
  m->equal = key_equal_u32;
  return pool;
}

// The buffers go first because their allocators draw on the vertex and index arenas.
void geometry_pool_destroy(GeometryPool* pool) {
  gpu_staged_buffer_destroy(&pool->vertices);
  gpu_staged_buffer_destroy(&pool->indices);
  arena_destroy(pool->vertex_arena);
  arena_destroy(pool->index_arena);
  arena_destroy(pool->queue_arena);
  arena_destroy(pool->retire_arena);
  arena_destroy(pool->map_arena);
  arena_destroy(pool->scratch_arena);
}

// Works out counts and layout without asking for the streams, so a deferred add can reserve space.
// The stride must match what mesh_pack_vertices later writes, or a decode would run past its
// range.
GeometryRange* geometry_range_from_blob(GeometryRange* out, const SubMeshBlobAsset* blob) {
  memset(out, 0, sizeof(*out));
  u32 words[4];
  f32 box[10];
  mesh_blob_read_submesh(blob, words, box, nullptr, nullptr, nullptr);
  const u32 f = words[3];
  out->index_count = words[1];
  out->vertex_count = words[2];
  out->joint_index_bits = (f & 1) ? ((f & 4) ? 16 : 8) : 0;
  out->has_uv1 = (f >> 1) & 1;
  out->has_colors = (f >> 3) & 1;
  // Four base words, one each for second UVs and colours, and two or three for 8-bit or 16-bit
  // joints. Flags 15 give 4 + 1 + 1 + 3 = 9; flags 1 give 6.
  out->vertex_stride = 4 + out->has_uv1 + out->has_colors + ((f & 1) ? ((f & 4) ? 3 : 2) : 0);
  memcpy(&out->bounds.min, box, 12);
  memcpy(&out->bounds.max, box + 3, 12);
  memcpy(out->uv_min, box + 6, 8);
  // The floor keeps a flat UV axis from having extent 0. A NaN fails the comparison and becomes
  // 1e-6 as well.
  for (u32 k = 0; k < 2; k++) out->uv_extent[k] = box[8 + k] >= 1e-6f ? box[8 + k] : 1e-6f;
  return out;
}

static void range_layout_from_packed(GeometryRange* out, const MeshPackedVertices* p) {
  out->index_count = p->index_count;
  out->vertex_count = p->vertex_count;
  out->vertex_stride = p->vertex_stride;
  out->joint_index_bits = p->joint_index_bits;
  out->has_uv1 = p->has_uv1;
  out->has_colors = p->has_colors;
  out->colors_f16 = p->colors_f16;
  out->has_aux = p->has_aux;
  out->has_outline_normals = p->has_outline_normals;
  out->bounds = p->bounds;
  memcpy(out->uv_min, p->uv_min, 8);
  memcpy(out->uv_extent, p->uv_extent, 8);
}

GeometryRange* geometry_pool_add_packed(GeometryRange* out, GeometryPool* pool, const MeshPackedVertices* packed) {
  QX_ASSERTF(__atomic_load_n(&pool->drain_claim, __ATOMIC_ACQUIRE) == 0,
             "geometry_pool_add_blob: called while a drain claims the queue");
  memset(out, 0, sizeof(*out));
  range_layout_from_packed(out, packed);
  u32 words = packed->vertex_count * packed->vertex_stride;
  // Empty input still reserves one element, so that there is a token to free; the true counts,
  // which may be 0, are written back below.
  gpu_staged_buffer_alloc_with_data(&out->vertex_range, &pool->vertices, packed->vertices, words ? words : 1);
  gpu_staged_buffer_alloc_with_data(&out->index_range, &pool->indices, packed->indices, packed->index_count ? packed->index_count : 1);
  out->vertex_range.count = words;
  out->index_range.count = packed->index_count;
  return out;
}

// A deferred range has no contents until the drain, and the blob must stay alive until then, since
// the queue keeps just its pointer.
GeometryRange* geometry_pool_add_blob(GeometryRange* out, GeometryPool* pool, const SubMeshBlobAsset* blob, u32 deferred) {
  if (!deferred) {
    Arena* scratch = pool_scratch(pool);
    TempScope scope;
    temp_scope_begin(&scope, scratch);
    Allocator a;
    arena_allocator(&a, scratch);
    MeshPackedVertices p = mesh_pack_vertices(blob, nullptr, &a);
    geometry_pool_add_packed(out, pool, &p);
    temp_scope_end(&scope);
    return out;
  }
  QX_ASSERTF(__atomic_load_n(&pool->drain_claim, __ATOMIC_ACQUIRE) == 0,
             "geometry_pool_add_blob: called while a drain claims the queue");
  geometry_range_from_blob(out, blob);
  u32 words = out->vertex_count * out->vertex_stride;
  u32 token = 0;
  out->vertex_range.offset = gpu_staged_buffer_alloc(&pool->vertices, words ? words : 1, &token);
  out->vertex_range.count = words;
  out->vertex_range.token = token;
  out->index_range.offset = gpu_staged_buffer_alloc(&pool->indices, out->index_count ? out->index_count : 1, &token);
  out->index_range.count = out->index_count;
  out->index_range.token = token;
  // Marked now because drain_entry writes through the raw pointer and marks nothing.
  gpu_staged_buffer_mark_dirty(&pool->vertices, out->vertex_range.offset, words);
  gpu_staged_buffer_mark_dirty(&pool->indices, out->index_range.offset, out->index_count);
  grow_array(pool->queue_arena, &pool->queue, &pool->queue_capacity, pool->queue_count + 1);
  pool->queue[pool->queue_count].range = *out;
  pool->queue[pool->queue_count].blob = blob;
  pool->queue_count++;
  return out;
}

void geometry_pool_free(GeometryPool* pool, const GeometryRange* range) {
  QX_ASSERTF(__atomic_load_n(&pool->drain_claim, __ATOMIC_ACQUIRE) == 0,
             "geometry_pool_free: called while a drain claims the queue");
  // A blob still waiting must leave the queue, or the drain would decode into space already given
  // up. Swapping in the last entry changes the order, which is harmless because entries write to
  // separate ranges.
  for (u32 i = 0; i < pool->queue_count; i++) {
    const GeometryRange* q = &pool->queue[i].range;
    if (q->vertex_range.token == range->vertex_range.token && q->vertex_range.offset == range->vertex_range.offset) {
      pool->queue[i] = pool->queue[--pool->queue_count];
      break;
    }
  }
  retire_push(pool, range->vertex_range.token, range->index_range.token, 1, 1);
  u32 bucket = reversed_find_bucket(pool, range->index_range.offset);
  if (bucket != 0xFFFFFFFFu) {
    // The token has to be read before reversed_remove, which may overwrite this item. Dropping the
    // entry now keeps a later range at the same first index from finding the old copy.
    const GeometryReversedItem* it = &pool->reversed.items[pool->reversed.buckets[bucket] >> 32];
    retire_push(pool, 0xFFFFFFFFu, it->copy_token, 0, 1);
    reversed_remove(pool, bucket);
  }
}

// 0xFFFFFFFF means no copy; no real first index reaches it, as the index buffer holds at most
// 0x7FFFFFFF indices.
u32 geometry_pool_find_reversed(const GeometryPool* pool, u32 first_index) {
  u32 bucket = reversed_find_bucket(pool, first_index);
  if (bucket == 0xFFFFFFFFu) return 0xFFFFFFFFu;
  return pool->reversed.items[pool->reversed.buckets[bucket] >> 32].copy_first_index;
}

// Makes one copy per first index and returns it on later calls without comparing index_count, so a
// first index must come with the same count each time.
u32 geometry_pool_reverse_indices(GeometryPool* pool, u32 first_index, u32 index_count) {
  QX_ASSERTF(lane_is_first(), "geometry_pool_reverse_indices: main thread only");
  u32 found = geometry_pool_find_reversed(pool, first_index);
  if (found != 0xFFFFFFFFu) return found;
  Arena* scratch = pool_scratch(pool);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u16* copy = (u16*)arena_alloc(scratch, (u64)(index_count ? index_count : 1) * 2, 16, 1);
  // Reads the CPU copy, so a deferred range must have been drained first.
  const u16* src = (const u16*)gpu_staged_buffer_ptr(&pool->indices);
  if (src) {
    src += first_index;
    // Swapping the second and third corners turns (0, 1, 2) into (0, 2, 1). With 8 indices, whole
    // is 6 and the last two are copied unchanged.
    u32 whole = index_count - index_count % 3;
    for (u32 i = 0; i < whole; i += 3) {
      copy[i] = src[i];
      copy[i + 1] = src[i + 2];
      copy[i + 2] = src[i + 1];
    }
    for (u32 i = whole; i < index_count; i++) copy[i] = src[i];
  }
  GpuStagedRange r;
  gpu_staged_buffer_alloc_with_data(&r, &pool->indices, copy, index_count ? index_count : 1);
  temp_scope_end(&scope);
  GeometryReversedMap* m = &pool->reversed;
  // Keeps the table under half full, so probes soon meet an empty bucket: 64 buckets take 31
  // items, and adding the 32nd doubles them to 128.
  if (2 * (m->item_count + 1) + 2 > m->mask + 1) {
    u32 old = m->mask + 1;
    u64* previous = m->buckets;
    m->buckets = (u64*)arena_alloc(pool->map_arena, (u64)old * 2 * 8, 16, 0);
    memset(m->buckets, 0xFF, (u64)old * 2 * 8);
    m->mask = old * 2 - 1;
    for (u32 i = 0; i < old; i++)
      if (previous[i] != REVERSED_EMPTY) reversed_place(m, previous[i]);
  }
  GeometryReversedItem item = {first_index, r.offset, index_count, r.token};
  grow_array(pool->map_arena, &m->items, &m->item_capacity, m->item_count + 1);
  reversed_place(m, (u64)m->hash(&first_index) | ((u64)m->item_count << 32));
  m->items[m->item_count++] = item;
  return r.offset;
}

// Vertices are packed straight into the buffer, while indices come from the packer's own memory
// and are copied. If either base pointer is null, nothing is decoded.
static void drain_entry(GeometryPool* pool, const GeometryBlobQueueEntry* e, u32* vbase, u16* ibase) {
  Arena* scratch = pool_scratch(pool);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  if (vbase && ibase) {
    MeshPackedVertices p = mesh_pack_vertices(e->blob, vbase + e->range.vertex_range.offset, &a);
    memcpy(ibase + e->range.index_range.offset, p.indices, (u64)e->range.index_count * 2);
  }
  temp_scope_end(&scope);
}

void geometry_pool_drain(GeometryPool* pool) {
  ThreadContext* ctx = tctx_get();
  if (!ctx || ctx->group_lanes <= 1) {
    geometry_pool_drain_serial(pool);
    return;
  }
  u32* vbase = (u32*)gpu_staged_buffer_ptr(&pool->vertices);
  u16* ibase = (u16*)gpu_staged_buffer_ptr(&pool->indices);
  const u32 count = pool->queue_count;
  for (;;) {
    // Each claim yields a different index, so lanes never share an entry. Every lane overshoots
    // once before leaving: 5 entries and 4 lanes leave the counter at 9.
    u32 i = __atomic_fetch_add(&pool->drain_claim, 1, __ATOMIC_ACQ_REL);
    if (i >= count) break;
    drain_entry(pool, &pool->queue[i], vbase, ibase);
  }
  // Waits until all lanes have stopped claiming. Reset any earlier, the counter would hand entry 0
  // to a lane still looping.
  lane_sync(ctx);
  if (ctx->group_lane == 0) {
    pool->queue_count = 0;
    __atomic_store_n(&pool->drain_claim, 0, __ATOMIC_RELEASE);
  }
  // Holds the lanes until lane 0 has emptied the queue, so none can go on to add a blob while
  // drain_claim is still raised.
  lane_sync(ctx);
}

void geometry_pool_drain_serial(GeometryPool* pool) {
  u32* vbase = (u32*)gpu_staged_buffer_ptr(&pool->vertices);
  u16* ibase = (u16*)gpu_staged_buffer_ptr(&pool->indices);
  // One thread needs no claiming; the 1 makes the asserts in add and free fire during the drain.
  __atomic_store_n(&pool->drain_claim, 1, __ATOMIC_RELEASE);
  for (u32 i = 0; i < pool->queue_count; i++) drain_entry(pool, &pool->queue[i], vbase, ibase);
  pool->queue_count = 0;
  __atomic_store_n(&pool->drain_claim, 0, __ATOMIC_RELEASE);
}

void geometry_pool_retire(GeometryPool* pool, u64 frame) {
  for (u32 i = 0; i < pool->retire_count;) {
    GeometryRetireEntry* e = &pool->retire[i];
    // An entry stamped at frame 10 stays through frame 12 and is freed at 13. The stamps come from
    // gpu_get_frame_index, so frame must follow the same counter.
    if (e->frame + GEOMETRY_RETIRE_FRAMES > frame) {
      i++;
      continue;
    }
    if (e->free_vertex) gpu_staged_buffer_free(&pool->vertices, e->vertex_token);
    if (e->free_index) gpu_staged_buffer_free(&pool->indices, e->index_token);
    // i stays put, because the last entry has moved into this slot and needs its own check.
    pool->retire[i] = pool->retire[--pool->retire_count];
  }
  gpu_staged_buffer_flush(&pool->vertices);
  gpu_staged_buffer_flush(&pool->indices);
}
