// The global draw buckets: lane 0 merges the lanes' buckets after the prepare stage's lane job,
// resolves mirrored geometry, orders the buckets by pass order, pipeline and binding, sorts the
// transparent draws with a stable radix sort and writes the instance and shadow index lists.
#include <stdio.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Gathers the draw records that several lanes produced into one ordered set of buckets and writes
// the index lists those buckets draw from. Draw buckets and shadow buckets each live in a growable
// array paired with an open-addressed hash of u16 indices, so array and hash must be emptied,
// grown and reordered in step. renderer_merge_buckets drives the frame's work and hands a
// MergeState from stage to stage. Bucket counts are summed first, turned into start offsets, then
// reset and counted up again as write cursors while the lanes' instances are copied in.
static const char* RCH = "rendering";

// The running hash is shifted before each new value goes in, so the order of the arguments
// matters: swapping a first index and a count generally gives another hash.
static u32 combine(u32 h, u32 v) { return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2)); }
// Must not take in a value that find_slot leaves out of its comparison, or two equal keys could
// start probing at different slots. The 64-bit binding goes in as two halves so that its upper
// bits count too.
static u32 bucket_hash(u32 pipeline, u32 first, u32 count, u64 binding) {
  u32 h = combine(combine(pipeline, first), count);
  return combine(combine(h, (u32)binding), (u32)(binding >> 32));
}
// cascade_cached is the packed word cascade | cached << 8, for example 0x102 for cascade 2 with
// cached 1. Insert, lookup and rehash have to pack it alike, or a stored bucket is not found
// again.
static u32 shadow_hash(u32 first, u32 count, u32 pipeline, u32 cascade_cached, u64 key) {
  u32 h = combine(combine(combine(first, count), pipeline), cascade_cached);
  return combine(combine(h, (u32)key), (u32)(key >> 32));
}

// The caller's flag latches on the first call, so a ceiling hit by thousands of draws logs one
// line. Draw and shadow buckets pass separate flags, so each kind gets its own report.
void renderer_warn_bucket_ceiling(u32* once, const char* kind) {
  if (*once) return;
  *once = 1;
  LOG_ERROR(RCH,
            "renderer: % bucket ceiling (%) reached -- excess draws dropped this frame. the scene has more distinct "
            "(pipeline, geometry, material) combinations than the u16 bucket index allows",
            kind, 65534u);
}

// Grows an array of the prepare state's arena by copying (the old block stays in the arena).
static void* regrow(RendererPrepareState* p, void* old, u64 old_bytes, u64 bytes) {
  // With a null old pointer this is a plain allocation that carries nothing over, which suits
  // arrays that are refilled from the start.
  void* n = arena_alloc(p->arena, bytes, 16, 0);
  if (old && old_bytes) memcpy(n, old, old_bytes);
  return n;
}

// Filling with 0xFF bytes makes each u16 slot 0xFFFF, the empty mark. That value can therefore
// never serve as a bucket index.
static void hash_fill(u16* h, u32 slots) { memset(h, 0xFF, 2ull * slots); }

// The global bucket list and its hash, each alone in its arena (rows of the pools): the list
// doubles in place from 8 records up to the 65534 the u16 index allows, the hash from S slots.
static const u64 BUCKET_HASH_BUDGET = 266240;
// The floor equals 65534 records of 56 bytes plus 4096: 65534 * 56 + 4096 = 3674000. A larger
// RendererBucket raises the budget by itself, so the full list still fits.
static u64 global_bucket_budget(void) {
  u64 b = 65534 * (u64)sizeof(RendererBucket) + 4096;
  return b > 3674000 ? b : 3674000;
}

void renderer_bucket_pools_create(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  // A second call ends here and leaves the buckets and hash already in use untouched.
  if (p->bucket_arena) return;
  p->bucket_arena = renderer_pool_arena(r, global_bucket_budget(), 4096, "renderer: buckets (global)");
  p->bucket_hash_arena = renderer_pool_arena(r, BUCKET_HASH_BUDGET, 4096, "renderer: bucket_hash (global)");
  p->bucket_max = 65534;
  p->buckets = (RendererBucket*)arena_alloc(p->bucket_arena, 8 * sizeof(RendererBucket), 16, 0);
  p->bucket_capacity = 8;
  // slots * 4 is the byte size of a table twice as large, at 2 bytes a slot. At 65536 slots that
  // is 262144, within 266240, so the loop doubles once more and stops at 131072.
  u32 slots = 1;
  while (slots * 4 <= BUCKET_HASH_BUDGET) slots *= 2;  // the largest power of two the budget holds
  p->bucket_hash_max = slots;
  // The slot count has to be a power of two, since probing wraps with slots - 1 as a mask. The
  // clamp below keeps that property because the maximum is a power of two as well.
  slots = (u32)(r->plan.bucket_hash_slots ? r->plan.bucket_hash_slots : 16);
  if (slots > p->bucket_hash_max) slots = p->bucket_hash_max;
  p->bucket_hash = (u16*)arena_alloc(p->bucket_hash_arena, 2ull * slots, 8, 0);
  p->bucket_hash_slots = slots;
  hash_fill(p->bucket_hash, slots);
  r->bucket_hash = p->bucket_hash;
  r->bucket_hash_mask = slots - 1;
}

// The merged shadow buckets and their hash, made once shadows draw: each alone in its arena like
// the global buckets (the list doubles in place from 8 records, the hash from S slots).
static u64 shadow_bucket_budget(void) {
  // Here the floor matches records of 48 bytes: 65534 * 48 + 4096 = 3149728.
  u64 b = 65534 * (u64)sizeof(RendererShadowBucket) + 4096;
  return b > 3149728 ? b : 3149728;
}

void renderer_shadow_bucket_pools_create(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  // renderer_shadow_bucket_add calls this on each add, so the pools come into being with the first
  // shadow bucket and later calls return here.
  if (p->shadow_bucket_arena) return;
  p->shadow_bucket_arena = renderer_pool_arena(r, shadow_bucket_budget(), 4096, "renderer: shadow_buckets (global)");
  p->shadow_hash_arena = renderer_pool_arena(r, BUCKET_HASH_BUDGET, 4096, "renderer: shadow_bucket_hash (global)");
  p->shadow_bucket_max = 65534;
  p->shadow_buckets = (RendererShadowBucket*)arena_alloc(p->shadow_bucket_arena, 8 * sizeof(RendererShadowBucket), 16, 0);
  p->shadow_bucket_capacity = 8;
  p->shadow_bucket_count = 0;
  u32 slots = 1;
  while (slots * 4 <= BUCKET_HASH_BUDGET) slots *= 2;
  p->shadow_hash_max = slots;
  slots = (u32)(r->plan.bucket_hash_slots ? r->plan.bucket_hash_slots : 16);
  if (slots > p->shadow_hash_max) slots = p->shadow_hash_max;
  p->shadow_hash = (u16*)arena_alloc(p->shadow_hash_arena, 2ull * slots, 8, 0);
  p->shadow_hash_slots = slots;
  hash_fill(p->shadow_hash, slots);
}

// The transparent list: its draws in their own arena (8 at first, doubling in place up to what
// the arena holds, never past the 65536 positions of a key's low 16 bits), its keys, sort scratch
// and sorted positions in three fixed blocks of the shared arena.
void renderer_transparent_pool_create(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (p->transparent_arena) return;
  // 512 KiB holds 65536 keys of 8 bytes, and the 128 KiB below holds 65536 u16 positions. Both
  // match the cap on transparent_max, so these blocks need no growth when the draw list grows.
  p->transparent_keys = (u64*)arena_alloc(r->arena, 512 * 1024, 64, 0);
  p->sort_scratch = (u64*)arena_alloc(r->arena, 512 * 1024, 64, 0);
  p->transparent_order = (u16*)arena_alloc(r->arena, 128 * 1024, 64, 0);
  // The default of 1024 draws gives 1024 * 80 + 4096 = 86016 bytes.
  u64 budget = (r->plan.tr ? r->plan.tr : 1024) * 80 + 4096;
  p->transparent_arena = renderer_pool_arena(r, budget, 4096, nullptr);
  // The limit follows the real record size, not the 80 bytes assumed in the budget, and stops at
  // 65536 so that the last position, 65535, still fits in 16 bits.
  u64 most = budget / sizeof(RendererTransparentDraw);
  p->transparent_max = (u32)(most < 65536 ? most : 65536);
  p->transparent = (RendererTransparentDraw*)arena_alloc(p->transparent_arena, 8 * sizeof(RendererTransparentDraw), 16, 0);
  p->transparent_capacity = 8;
}

// Rebuilds the whole hash from the bucket array. It serves two cases: a new slot count when the
// table grows, and the same count after the array was reordered and the stored indices went stale.
// The old slots are never read, so the resized block may hold anything before the fill.
static void rehash_buckets(RendererPrepareState* p, u32 slots) {
  if (slots != p->bucket_hash_slots) {
    p->bucket_hash = p->bucket_hash_arena ? (u16*)arena_realloc(p->bucket_hash_arena, p->bucket_hash, 2ull * slots, 0)
                                          : (u16*)regrow(p, nullptr, 0, 2ull * slots);
    p->bucket_hash_slots = slots;
  }
  hash_fill(p->bucket_hash, slots);
  u32 mask = slots - 1;
  for (u32 b = 0; b < p->bucket_count; b++) {
    const RendererBucket& x = p->buckets[b];
    // No key comparison is needed while reinserting, because the array holds each key once. The
    // probe ends only if a slot is free, so slots must exceed bucket_count.
    u32 i = bucket_hash(x.pipeline, x.first_index, x.index_count, x.binding) & mask;
    while (p->bucket_hash[i] != 0xFFFF) i = (i + 1) & mask;
    p->bucket_hash[i] = (u16)b;
  }
}

// Needs the arena made by renderer_shadow_bucket_pools_create, since there is no fallback
// allocation as in rehash_buckets.
static void rehash_shadow(RendererPrepareState* p, u32 slots) {
  if (slots != p->shadow_hash_slots) {
    p->shadow_hash = (u16*)arena_realloc(p->shadow_hash_arena, p->shadow_hash, 2ull * slots, 0);
    p->shadow_hash_slots = slots;
  }
  hash_fill(p->shadow_hash, slots);
  u32 mask = slots - 1;
  for (u32 b = 0; b < p->shadow_bucket_count; b++) {
    const RendererShadowBucket& x = p->shadow_buckets[b];
    u32 i = shadow_hash(x.first_index, x.index_count, x.shadow_pipeline, x.cascade | x.cached << 8, x.key) & mask;
    while (p->shadow_hash[i] != 0xFFFF) i = (i + 1) & mask;
    p->shadow_hash[i] = (u16)b;
  }
}

static void ensure_tables(RendererPrepareState* p) {
  // Without the pools, the first use builds a table of 16 slots in the prepare state's own arena,
  // and rehash_buckets and renderer_bucket_add then keep growing it there.
  if (!p->bucket_hash) rehash_buckets(p, 16);
}

// Returns the slot that holds the key or, when the key is absent, the empty slot where it belongs.
// Lookup and insertion can thus share one probe. Buckets are never removed singly, so an empty
// slot proves that the key is not further along.
static u32 find_slot(RendererPrepareState* p, u32 pipeline, u32 first, u32 count, u64 binding) {
  u32 mask = p->bucket_hash_slots - 1;
  u32 i = bucket_hash(pipeline, first, count, binding) & mask;
  while (p->bucket_hash[i] != 0xFFFF) {
    const RendererBucket& x = p->buckets[p->bucket_hash[i]];
    if (x.pipeline == pipeline && x.first_index == first && x.index_count == count && x.binding == binding) return i;
    // Wraps at the end of the table: with 16 slots, a probe that finds 14 and 15 taken goes on at
    // 0.
    i = (i + 1) & mask;
  }
  return i;
}

// Chosen when the bucket is added and stored in its record. A pipeline outside the entry table
// gives 0xFFFFFFFF, which merge_motion_draws later tests for.
static u32 bucket_variant(RendererState* r, u32 pipeline) {
  u32 mode = r->pipelines[0] ? r->current_render_mode : r->render_mode;
  if (pipeline >= r->pipeline_entry_count) return 0xFFFFFFFFu;
  return renderer_material_mode_variant(r, pipeline, mode);
}

// An absent key needs no special case: the probe ends on an empty slot, whose content is already
// the 0xFFFF that callers test for.
u16 renderer_bucket_find(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding) {
  RendererPrepareState* p = renderer_prepare_state(r);
  ensure_tables(p);
  return p->bucket_hash[find_slot(p, pipeline, first_index, index_count, binding)];
}

// Finds the bucket with this key or appends a new one. Material, pass order and pass kind are not
// part of the key, so the first caller's values stay for the bucket. The returned index holds only
// until merge_lane_buckets reorders the array.
u16 renderer_bucket_add(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding, u64 material,
                        i32 pass_order, u32 pass_kind) {
  RendererPrepareState* p = renderer_prepare_state(r);
  ensure_tables(p);
  u32 i = find_slot(p, pipeline, first_index, index_count, binding);
  if (p->bucket_hash[i] != 0xFFFF) return p->bucket_hash[i];
  const u32 hash_max = p->bucket_hash_max ? p->bucket_hash_max : (1u << 18);
  // Keeps the table at most half full, so probes stay short and always meet an empty slot. With 16
  // slots, 7 buckets give 2 * 7 + 2 = 16 and no growth; with 8 the sum is 18 and the table doubles
  // to 32.
  if (p->bucket_hash_slots < 2 * p->bucket_count + 2 && p->bucket_hash_slots < hash_max) {
    rehash_buckets(p, p->bucket_hash_slots * 2);
    // The slot found earlier belongs to the old table, so the probe has to be repeated after the
    // rehash.
    i = find_slot(p, pipeline, first_index, index_count, binding);
  }
  // Indices 0 to 65533 are usable. Refusing the next one keeps 0xFFFF free as the empty mark and
  // as the failure result.
  if (p->bucket_count > 0xFFFD) {
    renderer_warn_bucket_ceiling(&p->ceiling_warned[0], "draw");
    return 0xFFFF;
  }
  if (p->bucket_count == p->bucket_capacity) {
    u32 cap = p->bucket_capacity ? p->bucket_capacity * 2 : 8;
    if (p->bucket_arena) {
      // The last doubling, from 32768, would ask for 65536 records, so it is cut to 65534.
      if (cap > p->bucket_max) cap = p->bucket_max;
      p->buckets = (RendererBucket*)arena_realloc(p->bucket_arena, p->buckets, sizeof(RendererBucket) * (u64)cap, 0);
    } else {
      p->buckets = (RendererBucket*)regrow(p, p->buckets, sizeof(RendererBucket) * (u64)p->bucket_count, sizeof(RendererBucket) * (u64)cap);
    }
    p->bucket_capacity = cap;
  }
  u32 b = p->bucket_count++;
  // Instance counts start at zero because merge_lane_buckets adds each lane's share on top.
  p->buckets[b] = RendererBucket{pipeline, first_index, index_count, material, 0, 0, pass_order, pass_kind, binding,
                                 bucket_variant(r, pipeline), 0};
  p->bucket_hash[i] = (u16)b;
  return (u16)b;
}

// Same probe as find_slot, returning either the match or the empty slot for insertion. cc must be
// packed as cascade | cached << 8, since it is compared with the record's two fields packed that
// way.
static u32 find_shadow_slot(RendererPrepareState* p, u32 first, u32 count, u32 pipeline, u32 cc, u64 key) {
  u32 mask = p->shadow_hash_slots - 1;
  u32 i = shadow_hash(first, count, pipeline, cc, key) & mask;
  while (p->shadow_hash[i] != 0xFFFF) {
    const RendererShadowBucket& x = p->shadow_buckets[p->shadow_hash[i]];
    if (x.first_index == first && x.index_count == count && x.shadow_pipeline == pipeline && (x.cascade | x.cached << 8) == cc &&
        x.key == key)
      return i;
    i = (i + 1) & mask;
  }
  return i;
}

u16 renderer_shadow_bucket_find(RendererState* r, u32 first_index, u32 index_count, u32 shadow_pipeline, u32 cascade, u32 cached,
                                u64 key) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (!p->shadow_hash) return 0xFFFF;  // shadows never drew
  return p->shadow_hash[find_shadow_slot(p, first_index, index_count, shadow_pipeline, cascade | cached << 8, key)];
}

// Find-or-append for shadow buckets. The material is not part of the key, so a bucket keeps the
// one it was first added with; 0xFFFF comes back when the list is full.
u16 renderer_shadow_bucket_add(RendererState* r, u32 first_index, u32 index_count, u32 shadow_pipeline, u32 cascade,
                               u32 cached, u64 material, u64 key) {
  RendererPrepareState* p = renderer_prepare_state(r);
  renderer_shadow_bucket_pools_create(r);
  u32 cc = cascade | cached << 8;
  u32 i = find_shadow_slot(p, first_index, index_count, shadow_pipeline, cc, key);
  if (p->shadow_hash[i] != 0xFFFF) return p->shadow_hash[i];
  // The same half-full rule as for draw buckets. The array has room for 65534 records and the hash
  // can reach 131072 slots, so a free slot remains even at the ceiling.
  if (p->shadow_hash_slots < 2 * p->shadow_bucket_count + 2 && p->shadow_hash_slots < p->shadow_hash_max) {
    rehash_shadow(p, p->shadow_hash_slots * 2);
    i = find_shadow_slot(p, first_index, index_count, shadow_pipeline, cc, key);
  }
  if (p->shadow_bucket_count > 0xFFFD) {
    renderer_warn_bucket_ceiling(&p->ceiling_warned[1], "shadow");
    return 0xFFFF;
  }
  if (p->shadow_bucket_count == p->shadow_bucket_capacity) {
    u32 cap = p->shadow_bucket_capacity * 2;
    if (cap > p->shadow_bucket_max) cap = p->shadow_bucket_max;
    p->shadow_buckets = (RendererShadowBucket*)arena_realloc(p->shadow_bucket_arena, p->shadow_buckets, sizeof(RendererShadowBucket) * (u64)cap, 0);
    p->shadow_bucket_capacity = cap;
  }
  u32 b = p->shadow_bucket_count++;
  p->shadow_buckets[b] = RendererShadowBucket{first_index, index_count, shadow_pipeline, cascade, cached, 0, 0, material, key};
  p->shadow_hash[i] = (u16)b;
  return (u16)b;
}

// Returns a label that is formatted once per key and then reused from the prepare state's arena.
// It reads the bucket's instance count, so it should be called after the merge has filled the
// counts.
const char* renderer_bucket_zone_name(RendererState* r, const RendererBucket* b) {
  RendererPrepareState* p = renderer_prepare_state(r);
  // Instances times triangles decides whether a bucket gets its own label. With 900 indices, or
  // 300 triangles, 99 instances give 29700 and count as small, while 100 give 30000 and do not.
  bool small = (u64)b->count * (b->index_count / 3) < 30000;
  // Small buckets of one pipeline share a key whose low half is 0xFFFFFFFF, so they all get the
  // same ".rest" label.
  u64 key = (u64)b->pipeline << 32 | (small ? 0xFFFFFFFFull : b->first_index);
  for (u32 i = 0; i < p->zone_count; i++)
    if (p->zone_keys[i] == key) return p->zone_names[i];
  const char* name = b->pipeline < r->pipeline_entry_count ? r->pipeline_entries[b->pipeline].name : "";
  const char* slash = strrchr(name, '/');
  if (slash) name = slash + 1;
  char buf[128];
  if (small) snprintf(buf, sizeof(buf), "m.%s#%u.rest", name, b->pipeline);
  else snprintf(buf, sizeof(buf), "m.%s#%u.%u", name, b->pipeline, b->first_index);
  // Both arrays grow together because a key and its name share one index.
  if (p->zone_count == p->zone_capacity) {
    u32 cap = p->zone_capacity ? p->zone_capacity * 2 : 32;
    p->zone_keys = (u64*)regrow(p, p->zone_keys, 8ull * p->zone_count, 8ull * cap);
    p->zone_names = (const char**)regrow(p, p->zone_names, sizeof(char*) * (u64)p->zone_count, sizeof(char*) * (u64)cap);
    p->zone_capacity = cap;
  }
  u64 n = strlen(buf) + 1;
  char* s = (char*)arena_alloc(p->arena, n, 1, 0);
  memcpy(s, buf, n);
  p->zone_keys[p->zone_count] = key;
  p->zone_names[p->zone_count++] = s;
  return s;
}

// ---- the merge -----------------------------------------------------------------------------------

static void empty_buckets(RendererPrepareState* p) {
  // Count and hash have to be cleared together: a slot left over would point at a record that is
  // no longer part of the list.
  p->bucket_count = 0;
  hash_fill(p->bucket_hash, p->bucket_hash_slots);
}

// Equal buckets compare false in both directions, which is what keeps the insertion sort in
// merge_lane_buckets stable.
static bool bucket_before(const RendererBucket& a, const RendererBucket& b) {
  if (a.pass_order != b.pass_order) return a.pass_order < b.pass_order;
  if (a.pipeline != b.pipeline) return a.pipeline < b.pipeline;
  return a.binding < b.binding;
}

// Room for n kept draws (n never passes max_transparent_instances, which the list's arena holds).
static void transparent_reserve(RendererPrepareState* p, u32 n) {
  if (n <= p->transparent_capacity) return;
  u32 cap = p->transparent_capacity ? p->transparent_capacity : 8;
  while (cap < n) cap *= 2;
  if (p->transparent_arena) {
    if (cap > p->transparent_max) cap = p->transparent_max;
    p->transparent = (RendererTransparentDraw*)arena_realloc(p->transparent_arena, p->transparent, sizeof(RendererTransparentDraw) * (u64)cap, 0);
  } else {
    // Nothing is copied over, because merge_transparent refills the list from position 0 after
    // reserving it.
    p->transparent = (RendererTransparentDraw*)regrow(p, nullptr, 0, sizeof(RendererTransparentDraw) * (u64)cap);
    p->transparent_keys = (u64*)regrow(p, nullptr, 0, 8ull * cap);
    p->sort_scratch = (u64*)regrow(p, nullptr, 0, 8ull * cap);
    p->transparent_order = (u16*)regrow(p, nullptr, 0, 2ull * cap);
  }
  p->transparent_capacity = cap;
}

// The shadow index list: one word per caster and shadow view, made when shadows first draw.
static void make_shadow_indices(RendererState* r, RendererPrepareState* p) {
  // The clamp keeps the byte size within 32 bits: 0x3FFFFFFF words of 4 bytes make 0xFFFFFFFC.
  u64 reserve = r->plan.sc * 4;
  if (reserve > 0x3FFFFFFFull) reserve = 0x3FFFFFFFull;
  p->shadow_index_pages = arena_create(1u << 20, 64 * 1024);  // page tables only
  Allocator pages;
  arena_allocator(&pages, p->shadow_index_pages);
  GpuStreamBufferDesc d = {};
  d.kind = GPU_BUFFER_STORAGE;
  d.stride = 4;
  d.initial_count = (u32)(reserve < 1024 ? reserve : 1024);
  d.reserve_count = (u32)reserve;
  d.allocator = &pages;
  d.name = "renderer: shadow indices";
  gpu_stream_buffer_create(&r->shadow_indices, &d);
}

// What the merge's stages share: the prepare state, the shares merged, the totals and whether
// this frame's draws were dropped for a short reserve.
struct MergeState {
  RendererState* r;
  RendererPrepareState* p;
  u32 lanes;
  // Set by merge_reserve. visible is also the position in the index list where the transparent run
  // starts.
  u32 visible, transparent;
  // When set, the later stages copy no instances and collect no transparent draws; the shadow
  // stages still run, as they use a list of their own.
  bool lost;
  u32* out;  // the instance index list
};

// 1. Dirty ranges of the transform and palette streams.
static void merge_mark_dirty_streams(MergeState* m) {
  RendererState* r = m->r;
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &m->p->lanes[l];
    // transform_range is a begin and an end, so the length is their difference, and an end not
    // above the begin means nothing changed.
    if (k->transform_range[1] > k->transform_range[0])
      gpu_stream_buffer_mark_dirty(&r->transforms, k->transform_range[0], k->transform_range[1] - k->transform_range[0]);
    // Unlike the transform range, these are pairs of start and length, laid flat in one array.
    for (u32 i = 0; i + 1 < k->palette_ranges.count; i += 2)
      gpu_stream_buffer_mark_dirty(&r->bone_palette, k->palette_ranges.items[i], k->palette_ranges.items[i + 1]);
    // Emptied once consumed, so that the next merge does not mark the same ranges again.
    k->palette_ranges.count = 0;
  }
}

// 3. Mirrors: make the reversed copies, then point the pending draws at them.
static void merge_mirrors(MergeState* m) {
  RendererState* r = m->r;
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &m->p->lanes[l];
    // Pending draws are resolved only in lanes that recorded mirror pairs, so a lane that sets the
    // pending flag must also record the pair.
    if (!k->mirror_pairs.count || !r->geometry) continue;
    renderer_check_upload_context(r, "mirrored instances");
    for (u32 i = 0; i + 1 < k->mirror_pairs.count; i += 2)
      geometry_pool_reverse_indices(r->geometry, k->mirror_pairs.items[i], k->mirror_pairs.items[i + 1]);
    // The final first index has to be in place before merge_lane_buckets, because it is part of
    // the bucket key and the flag bit would otherwise be hashed with it.
    for (u32 b = 0; b < k->buckets.count; b++) {
      RendererLaneBucket& x = k->buckets.items[b];
      if (x.first_index & FIRST_INDEX_REV_PENDING) x.first_index = geometry_pool_find_reversed(r->geometry, x.first_index & ~FIRST_INDEX_REV_PENDING);
    }
    for (u32 d = 0; d < k->transparent.count; d++) {
      RendererTransparentDraw& x = k->transparent.items[d];
      if (x.first_index & FIRST_INDEX_REV_PENDING) x.first_index = geometry_pool_find_reversed(r->geometry, x.first_index & ~FIRST_INDEX_REV_PENDING);
    }
  }
}

// 4-5. Global buckets from the lanes' buckets, in a stable order by (pass order, pipeline,
// binding), with the hash made again.
static void merge_lane_buckets(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    for (u32 b = 0; b < k->buckets.count; b++) {
      const RendererLaneBucket& x = k->buckets.items[b];
      // Equal keys from different lanes meet in one global bucket, so lanes holding 3 and 5
      // instances of it give a count of 8.
      u16 g = renderer_bucket_add(r, x.pipeline, x.first_index, x.index_count, x.binding, x.material, x.pass_order, x.pass_kind);
      // At the bucket ceiling the lane's instances are left out of the totals here, and
      // merge_fill_bucket_runs skips them again when its lookup fails.
      if (g != 0xFFFF) {
        p->buckets[g].count += x.count;
        p->buckets[g].moving |= x.moving;
      }
    }
  }
  // An insertion sort: cheap when the buckets arrive nearly in order, quadratic in their number
  // when they do not.
  for (u32 i = 1; i < p->bucket_count; i++) {
    RendererBucket x = p->buckets[i];
    u32 j = i;
    while (j > 0 && bucket_before(x, p->buckets[j - 1])) {
      p->buckets[j] = p->buckets[j - 1];
      j--;
    }
    p->buckets[j] = x;
  }
  // Sorting moved the records, so the stored indices are stale. Without this rebuild, the lookups
  // in merge_fill_bucket_runs would copy instances into the wrong runs.
  rehash_buckets(p, p->bucket_hash_slots);
}

// 6-7. Totals and the reserve: when the instance index list cannot hold them, this frame's draws
// are dropped (reported).
static void merge_reserve(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  u32 visible = 0, transparent = 0;
  for (u32 b = 0; b < p->bucket_count; b++) visible += p->buckets[b].count;
  for (u32 l = 0; l < m->lanes; l++) transparent += p->lanes[l].transparent.count;
  bool lost = false;
  bool lane_short = false;  // a lane's words outgrew its list: the same shortage as the list's
  for (u32 l = 0; l < m->lanes; l++) lane_short |= p->lanes[l].words_short != 0;
  // A frame with nothing to draw skips the check. If a lane already ran short, the list is not
  // grown at all, since its draws are dropped anyway.
  if (visible + transparent > 0 && (lane_short || !gpu_stream_buffer_ensure_count(&r->instance_indices, visible + transparent))) {
    LOG_ERROR(RCH,
              "renderer: instance indices need % (visible % + transparent %) but the reserve is short -- raise "
              "max_visible_instances or max_passes_per_instance. dropping this frame's draws",
              visible + transparent, visible, transparent);
    // With no buckets and zero totals, the following stages need no special case for most of their
    // work.
    empty_buckets(p);
    visible = transparent = 0;
    lost = true;
  }
  m->visible = visible;
  m->transparent = transparent;
  m->lost = lost;
}

// 8-9. Prefix sums, then the bucket runs filled lane after lane.
static void merge_fill_bucket_runs(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  u32 run = 0;
  // Each start is the sum of the counts before it: counts 3, 5 and 2 give starts 0, 3 and 8. The
  // count is then zeroed to serve as the write cursor of its run.
  for (u32 b = 0; b < p->bucket_count; b++) {
    p->buckets[b].start = run;
    run += p->buckets[b].count;
    p->buckets[b].count = 0;
  }
  // Taken only after merge_reserve has ensured the size the runs need.
  u32* out = (u32*)gpu_stream_buffer_ptr(&r->instance_indices);
  m->out = out;
  for (u32 l = 0; l < m->lanes && !m->lost; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    for (u32 b = 0; b < k->buckets.count; b++) {
      const RendererLaneBucket& x = k->buckets.items[b];
      if (!x.count) continue;
      u16 g = renderer_bucket_find(r, x.pipeline, x.first_index, x.index_count, x.binding);
      if (g == 0xFFFF) continue;
      RendererBucket& y = p->buckets[g];
      // Lanes are copied in order, so a bucket's instances keep lane order, and the growing count
      // ends at the total summed before.
      memcpy(out + y.start + y.count, x.items, 4ull * x.count);
      y.count += x.count;
    }
  }
}

// 10-11. Transparent merge: whole instances from the lanes in order up to the limit, and the
// report of those dropped.
static void merge_transparent(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  p->transparent_count = 0;
  p->needs_opaque_depth_copy = 0;
  u32 limit = m->transparent < (u32)r->plan.tr ? m->transparent : (u32)r->plan.tr;
  u32 dropped_lanes = 0;
  transparent_reserve(p, limit + 1);
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    // Added before the skip below, so that draws a lane dropped by itself are reported even when
    // the list is full or the frame was lost.
    dropped_lanes += k->transparent_dropped;
    if (p->transparent_count >= limit || m->lost) continue;
    p->needs_opaque_depth_copy |= k->needs_opaque_depth_copy;
    u32 n = k->transparent.count < limit - p->transparent_count ? k->transparent.count : limit - p->transparent_count;
    // Backs up to the first draw of an instance that would be cut. With slots 7, 7, 8, 8, 8 and
    // room for 4, n falls to 2, so instance 8 is left out whole. The freed room stays open to
    // later lanes.
    if (n < k->transparent.count)
      while (n > 0 && k->transparent.items[n].slot == k->transparent.items[n - 1].slot) n--;
    for (u32 d = 0; d < n; d++) {
      u32 i = p->transparent_count++;
      p->transparent[i] = k->transparent.items[d];
      // The position goes into the low 16 bits, which the lane's key must leave zero. It leads
      // from a sorted key back to its draw.
      p->transparent[i].key |= i;
      p->transparent_keys[i] = p->transparent[i].key;
    }
  }
  // What the frame's transparent variant follows: none collected (0xFFFFFFFF), or whether one of
  // the collected draws writes depth.
  u32 writes_depth = p->transparent_count ? 0u : 0xFFFFFFFFu;
  // The loop stops at the first draw that writes depth. With none collected, the value is already
  // nonzero and the loop does not run.
  for (u32 i = 0; i < p->transparent_count && !writes_depth; i++) {
    const u32 e = p->transparent[i].pipeline;
    writes_depth = e < r->pipeline_entry_count && r->pipeline_entries[e].depth_write;
  }
  r->transparent_writes_depth = writes_depth;
  // If 1100 draws arrive, 1024 are kept and the lanes dropped 20 themselves, this gives 1100 -
  // 1024 + 20 = 96.
  u32 dropped = m->transparent - p->transparent_count + dropped_lanes;
  if (m->lost) dropped = dropped_lanes;
  p->dropped = dropped;
  if (dropped > 0)
    LOG_ERROR(RCH, "renderer: % transparent draws past RendererInitDesc.max_transparent_instances (%) this frame; dropped", dropped,
              (u32)r->plan.tr);
}

// 13-14. The stable sort on key bits 16..63 (positions are the low 16 bits), and the transparent
// run written after the buckets.
static void merge_sort_transparent(MergeState* m) {
  RendererPrepareState* p = m->p;
  RadixSortDesc sd = {};
  // Leaving the position bits out of the sort means draws with equal upper bits keep the order in
  // which they were collected.
  sd.lo_bit = 16;
  sd.hi_bit = 0;
  sd.digit_bits = 0;
  u64* sorted = p->transparent_keys;
  if (p->transparent_count > 1)
    sorted = (u64*)radix_sort_auto_u64(p->transparent_keys, nullptr, p->sort_scratch, nullptr, p->transparent_count, &sd).keys;
  // The sorted keys are read through the returned pointer. A key ending in 0x0005, for example,
  // names transparent[5].
  for (u32 j = 0; j < p->transparent_count; j++) p->transparent_order[j] = (u16)(sorted[j] & 0xFFFF);
  u32 visible = m->visible;
  // With 10 visible instances and 3 transparent draws, the transparent run takes words 10 to 12.
  p->transparent_base = visible;
  p->visible = visible;
  for (u32 j = 0; j < p->transparent_count; j++) m->out[visible + j] = p->transparent[p->transparent_order[j]].slot;
  if (visible + p->transparent_count) gpu_stream_buffer_mark_dirty(&m->r->instance_indices, 0, visible + p->transparent_count);
}

// The motion draw list: opaque main-pass buckets holding an instance still counting down.
static void merge_motion_draws(RendererPrepareState* p) {
  p->motion_draw_count = 0;
  for (u32 b = 0; b < p->bucket_count; b++) {
    const RendererBucket& y = p->buckets[b];
    // Relies on the counts rebuilt by merge_fill_bucket_runs, so it has to run after that stage.
    if (y.pass_kind != 0 || !y.count || !y.moving) continue;
    if (p->motion_draw_count == p->motion_draw_capacity) {
      u32 cap = p->motion_draw_capacity ? p->motion_draw_capacity * 2 : 16;
      p->motion_draws = (RendererMotionDraw*)regrow(p, p->motion_draws, sizeof(RendererMotionDraw) * (u64)p->motion_draw_count,
                                                    sizeof(RendererMotionDraw) * (u64)cap);
      p->motion_draw_capacity = cap;
    }
    // Refers to the bucket by its sorted index, which holds until the next merge. The last value
    // is 1 when the bucket has no variant.
    p->motion_draws[p->motion_draw_count++] = RendererMotionDraw{b, y.start, y.count, y.variant == 0xFFFFFFFFu ? 1u : 0u};
  }
}

// 15. Shadows: the lanes' dirty rectangles joined per view, and the provider told which cached
// views changed.
static void merge_shadow_dirty_rects(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  // An all-zero rectangle stands for empty, both here and in the lanes.
  memset(p->dirty_rects, 0, sizeof(p->dirty_rects));
  u32 changed = 0;
  p->shadow_casters_moved = 0;
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    changed |= k->cached_views_changed;
    p->shadow_casters_moved |= k->shadow_casters_moved;
    for (u32 v = 0; v < 4; v++) {
      const f32* q = k->dirty_rects[v];
      if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) continue;
      f32* d = p->dirty_rects[v];
      // The first rectangle is copied, because joining it with the zeros would stretch it to the
      // origin. After that, (2, 3, 5, 6) and (4, 1, 7, 5) join to (2, 1, 7, 6).
      if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) memcpy(d, q, 16);
      else {
        d[0] = d[0] < q[0] ? d[0] : q[0];
        d[1] = d[1] < q[1] ? d[1] : q[1];
        d[2] = d[2] > q[2] ? d[2] : q[2];
        d[3] = d[3] > q[3] ? d[3] : q[3];
      }
    }
  }
  if (changed && r->shadow_provider.invalidate) r->shadow_provider.invalidate(r->shadow_provider.user, changed);
}

// 15. Shadows: global shadow buckets from the lanes', their prefix sums, the reserve (this frame's
// shadow draws dropped, reported, when short) and the shadow index runs.
static void merge_shadow_buckets(MergeState* m) {
  RendererState* r = m->r;
  RendererPrepareState* p = m->p;
  p->shadow_bucket_count = 0;
  if (p->shadow_hash) hash_fill(p->shadow_hash, p->shadow_hash_slots);
  for (u32 l = 0; l < m->lanes; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    for (u32 b = 0; b < k->shadow_buckets.count; b++) {
      const RendererLaneShadowBucket& x = k->shadow_buckets.items[b];
      if (!x.count) continue;
      // Cascade is passed as 0 here and in the lookup below; the two have to agree or the second
      // pass finds nothing.
      u16 g = renderer_shadow_bucket_add(r, x.first_index, x.index_count, x.shadow_pipeline, 0, x.cached, x.material, x.key);
      if (g != 0xFFFF) p->shadow_buckets[g].count += x.count;
    }
  }
  u32 total = 0;
  // A zero stride shows that the stream has not been created yet, so frames without shadow buckets
  // never allocate it.
  if (p->shadow_bucket_count && !r->shadow_indices.stride) make_shadow_indices(r, p);
  for (u32 b = 0; b < p->shadow_bucket_count; b++) {
    p->shadow_buckets[b].start = total;
    total += p->shadow_buckets[b].count;
    // Reset so the copy loop below can use it as a cursor, as with the draw buckets.
    p->shadow_buckets[b].count = 0;
  }
  bool shadow_short = false;
  for (u32 l = 0; l < m->lanes; l++) shadow_short |= p->lanes[l].shadow_short != 0;
  if (total > 0 && (shadow_short || !gpu_stream_buffer_ensure_count(&r->shadow_indices, total))) {
    LOG_ERROR(RCH,
              "renderer: shadow indices need % but the reserve is short -- raise max_shadow_caster_instances or "
              "max_batch_instances. dropping this frame's shadow draws",
              total);
    // Only the shadow buckets are emptied; the draw buckets merged before stay valid.
    p->shadow_bucket_count = 0;
    if (p->shadow_hash) hash_fill(p->shadow_hash, p->shadow_hash_slots);
    total = 0;
  }
  u32* sout = total ? (u32*)gpu_stream_buffer_ptr(&r->shadow_indices) : nullptr;
  for (u32 l = 0; l < m->lanes && total; l++) {
    RendererLaneScratch* k = &p->lanes[l];
    for (u32 b = 0; b < k->shadow_buckets.count; b++) {
      const RendererLaneShadowBucket& x = k->shadow_buckets.items[b];
      if (!x.count) continue;
      u16 g = renderer_shadow_bucket_find(r, x.first_index, x.index_count, x.shadow_pipeline, 0, x.cached, x.key);
      if (g == 0xFFFF) continue;
      RendererShadowBucket& y = p->shadow_buckets[g];
      memcpy(sout + y.start + y.count, x.items, 4ull * x.count);
      y.count += x.count;
    }
  }
  if (total) gpu_stream_buffer_mark_dirty(&r->shadow_indices, 0, total);
  p->shadow_total = total;
}

// The stages depend on their order. Mirrors settle the first indices that the bucket keys use, the
// reserve ensures room before runs are written, the fill sets the output pointer that the
// transparent sort writes through, and the motion list reads the finished counts.
void renderer_merge_buckets(RendererState* r, u32 lanes) {
  RendererPrepareState* p = renderer_prepare_state(r);
  // empty_buckets writes into the hash, so the table has to exist even in a frame without draws.
  ensure_tables(p);
  // The records of every share the frame ran in (more than the lanes when fewer lanes ran than
  // start-up counted), in order.
  lanes = renderer_prepare_shares(r, lanes);
  // Keeps the loops within the lane records that exist.
  if (lanes > p->lane_count) lanes = p->lane_count;
  MergeState m = {r, p, lanes, 0, 0, false, nullptr};
  merge_mark_dirty_streams(&m);
  empty_buckets(p);  // 2. Empty the global buckets.
  merge_mirrors(&m);
  merge_lane_buckets(&m);
  merge_reserve(&m);
  merge_fill_bucket_runs(&m);
  merge_transparent(&m);
  merge_sort_transparent(&m);
  merge_motion_draws(p);
  merge_shadow_dirty_rects(&m);
  merge_shadow_buckets(&m);
}
