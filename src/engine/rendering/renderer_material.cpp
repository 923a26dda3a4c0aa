// Materials: handle entries naming shared data records, creation from a description or a cooked
// shader, copy-on-write before every change, the per-frame commit that shares equal records one
// frame after their last change (a content hash into an open-addressing map), clone, release,
// destruction and the property setters writing the data words of the material buffer.
#include <emmintrin.h>
#include <stddef.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static const char* RCH = "rendering";

// The asset system's material readers (engine/assets/asset_callbacks.h, whose enumerations the
// renderer's header also declares).
u32 material_property_word_count(u32 type, u32 array_count);
u64 shader_keywords_hash(const char* const* list, u32 count);
static constexpr u32 NONE = 0xFFFFFFFFu;
static constexpr u64 FNV64_BASIS = 0xCBF29CE484222325ull;
static constexpr u64 FNV64_PRIME = 0x100000001B3ull;

// ---- tables ---------------------------------------------------------------------------------

// One remembered name hash: the name's address, its first 16 bytes (its NUL among them) and the
// FNV-1a 32 of the name. A later call with the same address and the same 16 bytes names the same
// text, so the hash holds.
struct alignas(16) MaterialNameMemo {
  u8 bytes[16];
  const char* name;
  u32 hash;
  u32 unused;
};
static constexpr u64 NAME_MEMO_SLOTS = 64;

// The same for the property names a description hands to creation (up to 31 bytes before the
// NUL): materials made from one description name the same texts again and again.
struct alignas(16) MaterialLongNameMemo {
  u8 bytes[32];
  const char* name;
  u32 hash;
  u32 unused;
};
static constexpr u64 LONG_NAME_MEMO_SLOTS = 64;

static f32 srgb_linear(f32 c) {
  return c <= 0.04045f ? c * 0.07739938f : __builtin_powf(c * 0.9478673f + 0.0521327f, 2.4f);
}

static u64 pow2_at_least(u64 v, u64 floor) {
  u64 p = floor;
  while (p < v) p *= 2;
  return p;
}

static RendererMaterialTables* tables(RendererState* r) {
  RendererMaterialTables* t = &r->materials;
  if (t->ready) return t;
  u32 max = (u32)r->plan.mat;
  if (!max) max = r->desc && r->desc->max_materials ? r->desc->max_materials : 1024;
  t->max_materials = max;
  handle_array_init(&t->handles, 64 < max ? 64 : max, max, &r->allocator);
  handle_array_init(&t->data, 16 < max ? 16 : max, max, &r->allocator);
  if (!r->dedup_table) {
    u64 slots = pow2_at_least(2ull * max, 64);
    r->dedup_table = (u64*)r->allocator.alloc(r->allocator.ctx, 8 * slots, 16, 0);
    memset(r->dedup_table, 0xFF, 8 * slots);
    r->dedup_mask = slots - 1;
  }
  if (!r->template_hash) {
    r->template_hash = (u64*)r->allocator.alloc(r->allocator.ctx, 256 * 8, 16, 0);
    memset(r->template_hash, 0xFF, 256 * 8);
  }
  t->template_mask = 255;
  t->template_max = 65535;
  t->resolved_quality = NONE;
  t->scratch = arena_create(64ull << 20, 0);
  if (!t->name_memo) {
    u64 bytes = NAME_MEMO_SLOTS * sizeof(MaterialNameMemo);
    t->name_memo = (MaterialNameMemo*)r->allocator.alloc(r->allocator.ctx, bytes, 64, 0);
    memset(t->name_memo, 0, bytes);
  }
  if (!t->create_memo) {
    u64 bytes = LONG_NAME_MEMO_SLOTS * sizeof(MaterialLongNameMemo);
    t->create_memo = (MaterialLongNameMemo*)r->allocator.alloc(r->allocator.ctx, bytes, 64, 0);
    memset(t->create_memo, 0, bytes);
  }
  t->srgb_one_fixed = srgb_linear(1.0f) == 1.0f;
  t->ready = 1;
  return t;
}

RendererMaterialTables* renderer_material_tables(RendererState* r);
RendererMaterialTables* renderer_material_tables(RendererState* r) { return tables(r); }

// The setters' remembered lookup no longer holds.
static inline void forget_lookup(RendererMaterialTables* t) {
  t->last_material = 0;
  t->last_data = nullptr;
}

// Scratch memory of one call: taken inside a temp scope of the tables' own arena.
static void* scratch(RendererState* r, u64 bytes) { return arena_alloc(tables(r)->scratch, bytes, 16, 0); }

MaterialHandleRecord* renderer_material_entry(RendererState* r, u64 material) {
  return handle_array_get(&tables(r)->handles, material);
}

RendererMaterial* renderer_material_data(RendererState* r, u64 material) {
  MaterialHandleRecord* e = renderer_material_entry(r, material);
  return e ? handle_array_get(&r->materials.data, e->data) : nullptr;
}

u64 renderer_default_material(RendererState* r) { return r->default_material; }

static u32 dense_of(RendererState* r, const RendererMaterial* m) { return (u32)(m - r->materials.data.items); }

// The mapping moves only when the buffer is made again or grows (its size changes with it): the
// pointer is looked up again then.
static __attribute__((noinline)) void words_look_up(RendererState* r) {
  RendererMaterialTables* t = &r->materials;
  GpuStagedBuffer* b = &r->material_buffer;
  t->words_base = (u32*)gpu_staged_buffer_ptr(b);
  t->words_buffer = b->upload_buffer;
  t->words_committed = b->committed;
}

static inline __attribute__((always_inline)) u32* words_of(RendererState* r, const RendererMaterial* m) {
  if (!m->buffer_view.size) return nullptr;
  RendererMaterialTables* t = &r->materials;
  const GpuStagedBuffer* b = &r->material_buffer;
  if (t->words_buffer != b->upload_buffer || t->words_committed != b->committed || !t->words_base) words_look_up(r);
  return t->words_base ? t->words_base + m->buffer_view.offset : nullptr;
}

static void mark_words(RendererState* r, const RendererMaterial* m, u32 first, u32 count) {
  if (m->buffer_view.size) gpu_staged_buffer_mark_dirty(&r->material_buffer, m->buffer_view.offset + first, count);
}

template <typename T>
static void list_push(RendererState* r, T** items, u32* count, u32* capacity, T value) {
  if (*count == *capacity) {
    u32 cap = *capacity ? *capacity * 2 : 16;
    *items = (T*)r->allocator.realloc(r->allocator.ctx, *items, (u64)cap * sizeof(T), 0);
    *capacity = cap;
  }
  (*items)[(*count)++] = value;
}

static void dirty_append(RendererState* r, u64 handle, MaterialHandleRecord* e) {
  RendererMaterialTables* t = &r->materials;
  e->dirty_index = t->dirty_count;
  list_push(r, &t->dirty, &t->dirty_count, &t->dirty_capacity, handle);
}

// The last element moves into the freed position.
static void list_remove(RendererState* r, u64* items, u32* count, u32* index, bool dirty) {
  if (*index == NONE) return;
  u32 last = *count - 1;
  if (*index != last) {
    items[*index] = items[last];
    MaterialHandleRecord* moved = handle_array_get(&r->materials.handles, items[*index]);
    if (moved) (dirty ? moved->dirty_index : moved->asset_list_index) = *index;
  }
  (*count)--;
  *index = NONE;
}

void renderer_material_pending_remove(RendererState* r, MaterialHandleRecord* e) {
  RendererMaterialTables* t = tables(r);
  list_remove(r, t->dirty, &t->dirty_count, &e->dirty_index, true);
}

void renderer_material_asset_list_remove(RendererState* r, MaterialHandleRecord* e) {
  RendererMaterialTables* t = tables(r);
  list_remove(r, t->asset_list, &t->asset_list_count, &e->asset_list_index, false);
}

// ---- data records ----------------------------------------------------------------------------
// A record is about 8 KB, nearly all of it the room for 64 properties, of which a material uses
// a dozen or so. Records are made in place and moved by their used bytes only: the head up to the
// properties, the properties in use, and the tail from the storage-buffer slots on. Bytes past
// the property count are never read.

static constexpr u64 PROPS_AT = offsetof(RendererMaterial, mat.properties);
static constexpr u64 TAIL_AT = offsetof(RendererMaterial, mat.srv_slots);

static void record_copy(RendererMaterial* dst, const RendererMaterial* src) {
  u32 n = src->mat.property_count < MATERIAL_MAX_PROPERTIES ? src->mat.property_count : MATERIAL_MAX_PROPERTIES;
  memcpy((void*)dst, (const void*)src, PROPS_AT + (u64)n * sizeof(MaterialProperty));
  memcpy((u8*)dst + TAIL_AT, (const u8*)src + TAIL_AT, sizeof(RendererMaterial) - TAIL_AT);
}

// A new live record, its bytes as the place left them; the handle array's hand-out without the
// copy of a whole record.
static u64 record_alloc(RendererMaterialTables* t, RendererMaterial** out) {
  forget_lookup(t);
  return handle_array_alloc_place(&t->data, out);
}

// Clears bytes with plain 16-byte stores (the inline string fill a compiler picks for a fixed size
// starts slowly, and on a record's cold lines it stalls); `bytes` is a multiple of 8.
static inline void zero_bytes(void* at, u64 bytes) {
  u8* p = (u8*)at;
  u64 i = 0;
  for (; i + 16 <= bytes; i += 16) _mm_storeu_si128((__m128i*)(p + i), _mm_setzero_si128());
  if (i < bytes) _mm_storel_epi64((__m128i*)(p + i), _mm_setzero_si128());
}

// A new record cleared in its used bytes (the properties are cleared as they are filled).
static u64 record_alloc_cleared(RendererMaterialTables* t, RendererMaterial** out) {
  u64 h = record_alloc(t, out);
  static_assert(PROPS_AT % 8 == 0 && (sizeof(RendererMaterial) - TAIL_AT) % 8 == 0, "cleared in 8-byte steps");
  zero_bytes(*out, PROPS_AT);
  zero_bytes((u8*)*out + TAIL_AT, sizeof(RendererMaterial) - TAIL_AT);
  return h;
}

// Releases a record: the last one moves into its place by its used bytes, then the handle array
// frees the (now last) position without a move of its own.
static void record_free(RendererMaterialTables* t, u64 handle) {
  HandleArray<RendererMaterial>* a = &t->data;
  HandleSlot* s = handle_array_slot(a, handle);
  if (!s) return;
  forget_lookup(t);
  u32 p = s->index, last = a->count - 1;
  if (p != last) {
    record_copy(&a->items[p], &a->items[last]);
    u32 moved = a->dense[last];
    a->dense[p] = moved;
    a->slots[moved].index = p;
    a->dense[last] = (u32)handle;
    s->index = last;
  }
  handle_array_free(a, handle);
}

// ---- content hash, equality, the map ----------------------------------------------------------

u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m) {
  u64 seed = (((u64)m->pipeline_index << 32) | m->shadow_pipeline_index) ^
             ((u64)(m->ext_buf_count ^ (m->extra_pass_count << 8)) << 48) ^ m->binding_id;
  const u32* w = words_of(r, m);
  u64 h = wyhash(w, w ? 4ull * m->buffer_view.size : 0, seed);
  return (u32)(h ^ (h >> 32));
}

bool renderer_material_data_equal(RendererState* r, const RendererMaterial* a, const RendererMaterial* b) {
  if (a->pipeline_index != b->pipeline_index || a->shadow_pipeline_index != b->shadow_pipeline_index ||
      a->lod_fade_pipeline_index != b->lod_fade_pipeline_index ||
      memcmp(a->quality_pipeline, b->quality_pipeline, sizeof(a->quality_pipeline)) != 0 ||
      memcmp(a->quality_fade_pipeline, b->quality_fade_pipeline, sizeof(a->quality_fade_pipeline)) != 0 ||
      a->extra_pass_count != b->extra_pass_count || a->ext_buf_count != b->ext_buf_count || a->binding_id != b->binding_id ||
      a->skips_depth_prepass != b->skips_depth_prepass || a->buffer_view.size != b->buffer_view.size ||
      a->mat.property_count != b->mat.property_count || a->mat.srv_slot_count != b->mat.srv_slot_count ||
      a->mat.pipeline != b->mat.pipeline)
    return false;
  const u32* wa = words_of(r, a);
  const u32* wb = words_of(r, b);
  if (wa && wb && memcmp(wa, wb, 4ull * a->buffer_view.size) != 0) return false;
  u32 x = a->extra_pass_count < 4 ? a->extra_pass_count : 4;
  u32 eb = a->ext_buf_count < 4 ? a->ext_buf_count : 4;
  return memcmp(a->extra_pipeline, b->extra_pipeline, 4 * x) == 0 && memcmp(a->extra_order, b->extra_order, 4 * x) == 0 &&
         memcmp(a->ext_bufs, b->ext_bufs, 12 * eb) == 0 && memcmp(a->tex_mat_prop, b->tex_mat_prop, 128) == 0 &&
         memcmp(a->mat.srv_slots, b->mat.srv_slots, 4 * a->mat.srv_slot_count) == 0 &&
         memcmp(a->mat.properties, b->mat.properties, a->mat.property_count * sizeof(MaterialProperty)) == 0;
}

static bool map_empty(u64 e) { return (e >> 32) == NONE; }

void renderer_material_map_insert(RendererState* r, u32 dense, RendererMaterial* m, u32 h) {
  RendererMaterialTables* t = tables(r);
  m->content_hash = h;
  m->in_map = 1;
  u32 n = t->map_count++;
  if (r->dedup_mask + 1 < 2ull * (n + 1)) {
    u64 size = 2 * (r->dedup_mask + 1);
    u64* grown = (u64*)r->allocator.alloc(r->allocator.ctx, 8 * size, 16, 0);
    memset(grown, 0xFF, 8 * size);
    u64 mask = size - 1;
    for (u64 i = 0; i <= r->dedup_mask; i++) {
      u64 e = r->dedup_table[i];
      if (map_empty(e)) continue;
      u64 j = (u32)e & mask;
      while (!map_empty(grown[j])) j = (j + 1) & mask;
      grown[j] = e;
    }
    r->allocator.free(r->allocator.ctx, r->dedup_table);
    r->dedup_table = grown;
    r->dedup_mask = mask;
  }
  u64 j = h & r->dedup_mask;
  while (!map_empty(r->dedup_table[j])) j = (j + 1) & r->dedup_mask;
  r->dedup_table[j] = (u64)h | ((u64)dense << 32);
}

// Backward-shift deletion of bucket `hole` of a linear-probing table.
static void backward_shift(u64* table, u64 mask, u64 hole) {
  u64 j = (hole + 1) & mask;
  while (!map_empty(table[j])) {
    u64 home = (u32)table[j] & mask;
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      table[hole] = table[j];
      hole = j;
    }
    j = (j + 1) & mask;
  }
  table[hole] = ~0ull;
}

static u64 map_find(RendererState* r, u32 hash, u32 dense) {
  u64 j = hash & r->dedup_mask;
  while (!map_empty(r->dedup_table[j])) {
    u64 e = r->dedup_table[j];
    if ((u32)e == hash && (u32)(e >> 32) == dense) return j;
    j = (j + 1) & r->dedup_mask;
  }
  return ~0ull;
}

void renderer_material_map_remove(RendererState* r, u32 dense, RendererMaterial* m) {
  if (!m->in_map) return;
  u64 j = map_find(r, m->content_hash, dense);
  if (j != ~0ull) backward_shift(r->dedup_table, r->dedup_mask, j);
  r->materials.map_count--;
  m->in_map = 0;
}

// ---- clone, release, dedup ---------------------------------------------------------------------

u64 renderer_material_data_clone(RendererState* r, u64 data) {
  RendererMaterialTables* t = tables(r);
  RendererMaterial* src = handle_array_get(&t->data, data);
  if (!src) return 0;
  // The new slice first: making it may move the buffer's mapping, never the records.
  GpuStagedRange range = {};
  if (src->buffer_view.size) {
    u32 n = src->buffer_view.size;
    TempScope scope;
    temp_scope_begin(&scope, t->scratch);
    u32* words = (u32*)scratch(r, 4ull * n);
    const u32* w = words_of(r, src);
    if (w) memcpy(words, w, 4ull * n);
    else memset(words, 0, 4ull * n);
    gpu_staged_buffer_alloc_with_data(&range, &r->material_buffer, words, n);
    temp_scope_end(&scope);
  }
  RendererMaterial* copy = nullptr;
  u64 h = record_alloc(t, &copy);
  src = handle_array_get(&t->data, data);  // the hand-out may have grown (moved) the array
  record_copy(copy, src);
  if (copy->buffer_view.size) {
    copy->buffer_view.offset = range.offset;
    copy->buffer_view.allocation = range.token;
  }
  copy->share_count = 1;
  copy->content_hash = 0;
  copy->in_map = 0;
  return h;
}

void renderer_material_data_release(RendererState* r, u64 data) {
  RendererMaterialTables* t = tables(r);
  RendererMaterial* m = handle_array_get(&t->data, data);
  if (!m) return;
  if (m->share_count-- != 1) return;
  u32 dense = dense_of(r, m);
  renderer_material_map_remove(r, dense, m);
  if (m->buffer_view.size) gpu_staged_buffer_free(&r->material_buffer, m->buffer_view.allocation);
  u32 last = t->data.count - 1;
  record_free(t, data);
  if (dense != last) {
    RendererMaterial* moved = &t->data.items[dense];
    if (moved->in_map) {
      u64 j = map_find(r, moved->content_hash, last);
      if (j != ~0ull) r->dedup_table[j] = (u64)moved->content_hash | ((u64)dense << 32);
    }
  }
}

void renderer_material_dedup(RendererState* r, MaterialHandleRecord* e) {
  RendererMaterialTables* t = tables(r);
  RendererMaterial* m = handle_array_get(&t->data, e->data);
  if (!m || m->in_map || m->share_count > 1) return;
  u32 h = renderer_material_content_hash(r, m);
  u64 j = h & r->dedup_mask;
  while (!map_empty(r->dedup_table[j])) {
    u64 entry = r->dedup_table[j];
    if ((u32)entry == h) {
      u32 dense = (u32)(entry >> 32);
      RendererMaterial* s = &t->data.items[dense];
      if (s != m && renderer_material_data_equal(r, m, s)) {
        s->share_count++;
        u64 old = e->data;
        e->data = handle_array_handle_at(&t->data, dense);
        forget_lookup(t);
        renderer_material_data_release(r, old);
        renderer_material_repoint_instances(r, e);
        return;
      }
    }
    j = (j + 1) & r->dedup_mask;
  }
  renderer_material_map_insert(r, dense_of(r, m), m, h);
}

// ---- write access and the per-frame commit ------------------------------------------------------

RendererMaterial* renderer_material_data_for_write(RendererState* r, u64 material) {
  RendererMaterialTables* t = tables(r);
  MaterialHandleRecord* e = handle_array_get(&t->handles, material);
  if (!e) return nullptr;
  RendererMaterial* m = handle_array_get(&t->data, e->data);
  if (!m) return nullptr;
  if (m->share_count < 2) {
    renderer_material_map_remove(r, dense_of(r, m), m);
  } else {
    u64 copy = renderer_material_data_clone(r, e->data);
    m = handle_array_get(&t->data, e->data);  // the clone may have moved the array
    m->share_count--;
    e->data = copy;
    forget_lookup(t);
    renderer_material_repoint_instances(r, e);
    m = handle_array_get(&t->data, copy);
  }
  e->dirty_epoch = t->epoch;
  if (e->dirty_index == NONE) dirty_append(r, material, e);
  return m;
}

// Starts loading the bytes of a record that equality and hashing read (its head, the properties
// in use, the tail from the storage-buffer slots on): a record made many materials ago is out of
// the caches, and each one lies on pages of its own.
static inline void record_prefetch(const RendererMaterial* m) {
  const char* b = (const char*)m;
  u32 n = m->mat.property_count < MATERIAL_MAX_PROPERTIES ? m->mat.property_count : MATERIAL_MAX_PROPERTIES;
  u64 end = PROPS_AT + (u64)n * sizeof(MaterialProperty);
  for (u64 at = 64; at < end; at += 64) __builtin_prefetch(b + at);
  for (u64 at = TAIL_AT & ~63ull; at < sizeof(RendererMaterial); at += 64) __builtin_prefetch(b + at);
}

// The record of the dirty entry at `i`, when one resolves (the head's line is asked for first:
// the property count decides how far the rest reaches).
static inline const RendererMaterial* dirty_record(RendererMaterialTables* t, u32 i) {
  const MaterialHandleRecord* e = handle_array_get(&t->handles, t->dirty[i]);
  return e ? handle_array_get(&t->data, e->data) : nullptr;
}

static constexpr u32 COMMIT_AHEAD = 2;

void renderer_commit_dirty_materials(RendererState* r) {
  RendererMaterialTables* t = tables(r);
  u32 e0 = t->epoch++;
  u32 i = 0;
  // An entry that leaves the list hands its position to the list's last, examined next: the
  // records of the entries COMMIT_AHEAD and one more from the end load while this one commits
  // (the farther one's head first, whose property count tells how far the rest reaches).
  while (i < t->dirty_count) {
    u64 handle = t->dirty[i];
    u32 c = t->dirty_count;
    if (c > i + COMMIT_AHEAD + 1) {
      if (const RendererMaterial* a = dirty_record(t, c - COMMIT_AHEAD)) record_prefetch(a);
      if (const RendererMaterial* b = dirty_record(t, c - COMMIT_AHEAD - 1)) __builtin_prefetch(b);
    }
    MaterialHandleRecord* e = handle_array_get(&t->handles, handle);
    if (e && e->dirty_epoch == e0) {
      i++;
      continue;
    }
    u32 last = --t->dirty_count;
    if (i != last) {
      t->dirty[i] = t->dirty[last];
      MaterialHandleRecord* moved = handle_array_get(&t->handles, t->dirty[i]);
      if (moved) moved->dirty_index = i;
    }
    if (e) {
      e->dirty_index = NONE;
      renderer_material_dedup(r, e);
    }
  }
}

// ---- bindings -------------------------------------------------------------------------------

u64 renderer_material_binding_hash(const RendererMaterial* m) {
  u64 h = (FNV64_BASIS ^ m->mat.sampler) * FNV64_PRIME;
  for (u32 i = 0; i < m->mat.property_count; i++) {
    const MaterialProperty& p = m->mat.properties[i];
    if (p.type != MAT_PROP_TEXTURE) continue;
    GpuTexture tex = p.value.tex.texture;
    h = (h ^ p.name_hash) * FNV64_PRIME;
    h = (h ^ (u32)tex) * FNV64_PRIME;
    if (tex <= 0xFFFFFFFFull) h = (h ^ ((u32)p.texture_kind << 8 | p.default_texture)) * FNV64_PRIME;
  }
  for (u32 i = 0; i < m->ext_buf_count && i < 4; i++) {
    h = (h ^ m->ext_bufs[i].name_hash) * FNV64_PRIME;
    h = (h ^ (u32)m->ext_bufs[i].buffer) * FNV64_PRIME;
  }
  return h;
}

static u64 ext_binding_hash(const RendererMaterial* m) {
  if (!m->ext_buf_count) return 0;
  u64 h = FNV64_BASIS;
  for (u32 i = 0; i < m->ext_buf_count && i < 4; i++) {
    h = (h ^ m->ext_bufs[i].name_hash) * FNV64_PRIME;
    h = (h ^ (u32)m->ext_bufs[i].buffer) * FNV64_PRIME;
  }
  return h | 1;
}

GpuTexture renderer_default_texture(RendererState* r, u8 kind, u8 code) { return renderer_default_texture_for(r, kind, code); }

// The GPU layer's texture kind a property kind expects: 2D, cube, 2D array, 3D.
static u32 gpu_kind_of(u32 kind) {
  static const u32 map[4] = {0, 3, 1, 2};
  return kind < 4 ? map[kind] : 0;
}

// A 2D texture's word: the bindless slot in bits 0-25, the last level of its mip chain in bits
// 26-29 and the material's sampler in bits 30-31. The programs take the chain's length from the
// word, as the texture's record has it: a level-count query on a texture chosen by a run-time slot
// answers one level on lavapipe whenever the slot array's first element has one, and a minified
// map was then filtered from level 0 alone.
static u32 texture_word_2d(u32 sampler, GpuTexture tex) {
  if (tex <= 0xFFFFFFFFull) return sampler << 30;
  GpuTextureInfo info = {};
  u32 top = gpu_get_texture_desc(tex, &info) && info.mip_count > 1 ? info.mip_count - 1 : 0;
  return sampler << 30 | (top < 15 ? top : 15) << 26 | (gpu_get_descriptor_index(tex) & 0x03FFFFFFu);
}

u32 material_texture_word(const RendererMaterial* m, u32 kind, GpuTexture tex) {
  switch (kind) {
    case 2: return tex > 0xFFFFFFFFull ? gpu_get_texture_array_srv_index(tex) : 0;
    case 3: return tex > 0xFFFFFFFFull ? gpu_get_texture_3d_srv_index(tex) : 0;
    case 1: return tex > 0xFFFFFFFFull ? gpu_get_texture_cube_srv_index(tex) : 0;
    case 0: return texture_word_2d(m->mat.sampler, tex);
    default: return tex > 0xFFFFFFFFull ? gpu_get_descriptor_index(tex) : 0;
  }
}

// material_write_texture; `mark` false leaves the word's upload to a mark already covering it.
static void write_texture(RendererState* r, RendererMaterial* m, MaterialProperty* p, u32 e, GpuTexture tex, u32 store, bool mark) {
  if (tex > 0xFFFFFFFFull) {
    u32 have = gpu_get_texture_kind(tex);
    u32 want = gpu_kind_of(p->texture_kind);
    if (have != want) {
      LOG_ERROR(RCH, "material: a % texture set on a % property", have, want);
      tex = renderer_default_texture_for(r, p->texture_kind, p->default_texture);
    }
  }
  if (store) p->value.tex.texture = tex;
  u32* w = words_of(r, m);
  u32 at = p->offset + e;
  if (w && at < m->buffer_view.size) {
    w[at] = material_texture_word(m, p->texture_kind, tex);
    if (mark) mark_words(r, m, at, 1);
  }
}

void material_write_texture(RendererState* r, RendererMaterial* m, MaterialProperty* p, u32 e, GpuTexture tex, u32 store) {
  write_texture(r, m, p, e, tex, store, true);
}

void renderer_material_map_texture_bindings(RendererState* r, RendererMaterial* m) {
  for (u32 j = 0; j < 32; j++) m->tex_mat_prop[j] = NONE;
  if (m->pipeline_index >= r->pipeline_entry_count) return;
  const RendererPipelineEntry& e = r->pipeline_entries[m->pipeline_index];
  for (u32 j = 0; j < e.tex_count && j < 32; j++) {
    if (e.tex_semantics[j] != MAT_TEX_NONE) continue;
    for (u32 i = 0; i < m->mat.property_count; i++)
      if (m->mat.properties[i].type == MAT_PROP_TEXTURE && m->mat.properties[i].name_hash == e.tex_hashes[j]) {
        m->tex_mat_prop[j] = i;
        break;
      }
  }
}

static bool bind_output(RendererState* r, RendererMaterial* m, u32 name_hash, u32 kind, GpuTexture tex, u32 code_for_default) {
  bool any = false;
  for (u32 i = 0; i < m->mat.property_count; i++) {
    MaterialProperty* p = &m->mat.properties[i];
    if (p->type != MAT_PROP_TEXTURE || p->name_hash != name_hash || p->texture_kind != kind) continue;
    GpuTexture t = tex ? tex : renderer_default_texture_for(r, kind, code_for_default == NONE ? p->default_texture : code_for_default);
    for (u32 e = 0; e < (p->array_count > 1 ? p->array_count : 1); e++) material_write_texture(r, m, p, e, t, e == 0);
    any = true;
  }
  return any;
}

void renderer_material_bind_feature_textures(RendererState* r, RendererMaterial* m) {
  bool any = false;
  for (u32 f = 0; f < r->feature_count; f++) {
    const RendererFeatureRecord& rec = r->features[f];
    if (!rec.live || rec.disabled) continue;
    for (u32 o = 0; o < rec.output_count; o++) {
      const RendererFeatureOutputRecord& out = rec.outputs[o];
      any |= bind_output(r, m, out.name_hash, out.texture_kind, out.published ? out.published : out.bound, out.default_texture);
    }
  }
  if (any) m->binding_id = renderer_material_binding_hash(m);
}

void renderer_rebind_texture_in_materials(RendererState* r, u32 name_hash, u8 kind, GpuTexture tex) {
  RendererMaterialTables* t = tables(r);
  for (u32 d = 0; d < t->data.count; d++) {
    RendererMaterial* m = &t->data.items[d];
    if (!bind_output(r, m, name_hash, kind, tex, NONE)) continue;
    m->binding_id = renderer_material_binding_hash(m);
    if (m->in_map) {
      renderer_material_map_remove(r, d, m);
      renderer_material_map_insert(r, d, m, renderer_material_content_hash(r, m));
    }
  }
}

// ---- creation, clone, destruction ----------------------------------------------------------------

static void fill_material(RendererMaterialTables* t, Material* out, const MaterialDesc* desc, GpuPipeline pipeline);

// A new record's default textures; its whole slice is already marked for upload.
static void write_default_textures(RendererState* r, RendererMaterial* m) {
  for (u32 i = 0; i < m->mat.property_count; i++) {
    MaterialProperty* p = &m->mat.properties[i];
    if (p->type != MAT_PROP_TEXTURE) continue;
    // A cube property gets the neutral cube (a 2D descriptor would be sampled as a cube).
    GpuTexture tex = renderer_default_texture_for(r, p->texture_kind, p->default_texture);
    for (u32 e = 0; e < (p->array_count > 1 ? p->array_count : 1); e++) write_texture(r, m, p, e, tex, e == 0, false);
  }
}

u64 renderer_create_material(RendererState* r, MaterialDesc* desc) {
  RendererMaterialTables* t = tables(r);
  // 1-3.
  QX_ASSERTF(desc->pipeline.name, "material name cannot be null");
  if (desc->alpha_to_coverage && !desc->is_cutout) {
    LOG_ERROR(RCH, "renderer_create_material: '%' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored",
              desc->pipeline.name);
    desc->alpha_to_coverage = 0;
  }
  if (desc->is_gbuffer && r->render_mode == RENDERER_MODE_TAAU) desc->is_taau = 1;
  QX_ASSERTF(t->handles.count < t->max_materials, "renderer: material count exceeds max_materials");
  // 4. Pipelines.
  u32 main = NONE, fade = NONE;
  renderer_material_build_pipelines(r, desc, &main, &fade);
  // 5-6. The record, made in place, and its data slice, zeroed where it lies.
  TempScope scope;
  temp_scope_begin(&scope, t->scratch);
  RendererMaterial* m = nullptr;
  u64 data = record_alloc_cleared(t, &m);
  // The next record's place, asked for writing now: each record lies on pages of its own, and
  // its lines would otherwise be fetched while the next creation stores into them.
  if (t->data.count < t->data.capacity) {
    const char* next = (const char*)&t->data.items[t->data.count];
    u32 n = desc->property_count < MATERIAL_MAX_PROPERTIES ? desc->property_count : MATERIAL_MAX_PROPERTIES;
    for (u64 at = 0; at < PROPS_AT + (u64)n * sizeof(MaterialProperty); at += 64) __builtin_prefetch(next + at, 1);
    for (u64 at = TAIL_AT & ~63ull; at < sizeof(RendererMaterial); at += 64) __builtin_prefetch(next + at, 1);
  }
  if (desc->material_data_size) {
    u32 n = desc->material_data_size;
    u32 token = 0;
    u32 offset = gpu_staged_buffer_alloc(&r->material_buffer, n, &token);
    m->buffer_view = MaterialBufferView{offset, n, token};
    if (u32* w = words_of(r, m)) memset(w, 0, 4ull * n);
    gpu_staged_buffer_mark_dirty(&r->material_buffer, offset, n);
  }
  m->pipeline_index = main;
  m->lod_fade_pipeline_index = fade;
  for (u32 q = 0; q < 4; q++) {
    m->quality_pipeline[q] = main;
    m->quality_fade_pipeline[q] = fade;
  }
  m->shadow_pipeline_index = NONE;
  m->motion_pipeline_index = NONE;
  m->skips_depth_prepass = desc->is_cutout || desc->skips_depth_prepass;
  m->transparent_writes_depth = desc->is_transparent && desc->transparent_depth_write;
  // 7. Motion pipeline (frame synthesis only).
  if (t->frame_synthesis && desc->motion_variant && desc->motion_variant->fs_output_mask == 1) {
    MaterialDesc* md = (MaterialDesc*)scratch(r, sizeof(MaterialDesc));
    *md = *desc;
    MaterialRasterState rs = {(u8)desc->pipeline.cull_mode, desc->pipeline.depth_test, desc->pipeline.depth_write};
    const char* kw[3] = {"QX_MULTIVIEW", "QX_RENDERER_GBUFFER", "QX_RENDERER_MOTION"};
    u64 h = r->view_count > 1 ? shader_keywords_hash(kw, 3) : shader_keywords_hash(kw + 1, 2);
    m->motion_pipeline_index = renderer_material_build_motion_pipeline(r, desc->motion_variant, desc->pipeline.name,
                                                                        h ^ desc->variant_hash, rs, desc->pipeline.depth_compare, md);
  }
  // 8-12.
  GpuPipeline gp = main < r->pipeline_entry_count ? r->pipeline_entries[main].pipeline : 0;
  fill_material(t, &m->mat, desc, gp);
  renderer_material_map_texture_bindings(r, m);
  write_default_textures(r, m);
  renderer_material_bind_feature_textures(r, m);
  m->binding_id = renderer_material_binding_hash(m);
  m->ext_binding_id = 0;
  m->share_count = 1;
  // 14. Into the tables, dirty from birth.
  temp_scope_end(&scope);
  MaterialHandleRecord e = {};
  e.data = data;
  e.first_instance = NONE;
  e.asset_list_index = NONE;
  e.dirty_index = NONE;
  e.dirty_epoch = t->epoch;
  e.references = 1;
  u64 handle = handle_array_alloc(&t->handles, &e);
  dirty_append(r, handle, handle_array_get(&t->handles, handle));
  return handle;
}

u64 renderer_create_material_from_shader(RendererState* r, const char* name, const ShaderVariantBlobAsset* variant,
                                         const MaterialShaderBlobAsset* shader, MaterialRasterState raster) {
  TempScope scope;
  temp_scope_begin(&scope, tables(r)->scratch);
  MaterialDesc* d = (MaterialDesc*)scratch(r, sizeof(MaterialDesc));
  memset(d, 0, sizeof(*d));
  shader_blob_read_reflection(variant, name, &raster, &d->pipeline);
  if (d->pipeline.uniform_block_count > RENDERER_ENTRY_MAX_UNIFORMS) {
    // A cooked shader (a mod's or a peer's) the pipeline cache cannot bind: refused, not fatal.
    LOG_ERROR(RCH, "material '%': its shader has % uniform blocks and the renderer binds at most %; not created", name,
              d->pipeline.uniform_block_count, RENDERER_ENTRY_MAX_UNIFORMS);
    temp_scope_end(&scope);
    return 0;
  }
  d->variant_hash = 0;
  d->is_gbuffer = r->render_mode != RENDERER_MODE_FORWARD;
  d->is_taau = r->render_mode == RENDERER_MODE_TAAU;
  if (shader) material_desc_from_shader_blob(d, shader);
  u32 room = r->material_buffer.ceiling / 8;
  if (d->material_data_size > room) {
    // A hostile or broken data size would exhaust the shared material buffer (a fatal report).
    LOG_ERROR(RCH, "material '%': its data block of % words is over an eighth of the material buffer (% words); not created", name,
              d->material_data_size, r->material_buffer.ceiling);
    temp_scope_end(&scope);
    return 0;
  }
  renderer_resolve_shader_bindings(r, d, &d->pipeline);
  u64 h = renderer_create_material(r, d);
  temp_scope_end(&scope);
  return h;
}

u64 renderer_clone_material(RendererState* r, u64 material) {
  RendererMaterialTables* t = tables(r);
  MaterialHandleRecord* src = handle_array_get(&t->handles, material);
  if (!src) return 0;
  QX_ASSERTF(t->handles.count < t->max_materials, "renderer: material count exceeds max_materials");
  renderer_material_dedup(r, src);
  RendererMaterial* m = handle_array_get(&t->data, src->data);
  if (m) m->share_count++;
  MaterialHandleRecord e = *src;
  e.first_instance = NONE;
  e.asset_list_index = NONE;
  e.dirty_index = NONE;
  e.references = 1;
  e.no_asset_list = 1;
  return handle_array_alloc(&t->handles, &e);
}

void renderer_destroy_material(RendererState* r, u64 material) {
  RendererMaterialTables* t = tables(r);
  MaterialHandleRecord* e = handle_array_get(&t->handles, material);
  if (!e) return;
  if (e->references > 1) {
    e->references--;
    return;
  }
  renderer_material_pending_remove(r, e);
  renderer_material_asset_list_remove(r, e);
  // Instances still naming the handle are not touched: their template keeps the released record's
  // stale handle, which the draw loops skip.
  renderer_material_data_release(r, e->data);
  handle_array_free(&t->handles, material);
  forget_lookup(t);
}

// ---- setters --------------------------------------------------------------------------------

bool material_find_property(RendererState* r, u64 material, const char* name, const RendererMaterial** out_data,
                            const MaterialProperty** out_property) {
  RendererMaterial* m = renderer_material_data(r, material);
  if (!m) return false;
  u32 h = renderer_fnv1a32(name ? name : "");
  for (u32 i = 0; i < m->mat.property_count; i++)
    if (m->mat.properties[i].name_hash == h) {
      if (out_data) *out_data = m;
      if (out_property) *out_property = &m->mat.properties[i];
      return true;
    }
  return false;
}

// The setters' lookup, kept in this file so that it inlines: the handle's data (an empty table
// before the first material answers null) and the property whose name hash matches.
static inline u32 name_hash(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 16777619u;
  return h;
}

// The name memo reads 16 bytes from the name's address, past its NUL for short names (within
// the name's page, never across it); the sanitizer builds hash every name instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_NAME_MEMO 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QX_NAME_MEMO 0
#endif
#endif
#ifndef QX_NAME_MEMO
#define QX_NAME_MEMO 1
#endif

static inline u64 memo_slot(const char* s) { return ((u64)(uintptr_t)s * 0x9E3779B97F4A7C15ull) >> 58; }
static_assert(NAME_MEMO_SLOTS == 64, "memo_slot gives 6 bits");

static inline bool memo_readable(const char* s) { return s && ((uintptr_t)s & 4095) <= 4096 - 16; }

// The name's hash from the memo, or false (not remembered: the full path hashes it).
static inline __attribute__((always_inline)) bool memo_hash(const RendererMaterialTables* t, const char* s, u32* out) {
#if QX_NAME_MEMO
  if (!memo_readable(s)) return false;
  const MaterialNameMemo* e = &t->name_memo[memo_slot(s)];
  if (e->name != s) return false;
  __m128i v = _mm_loadu_si128((const __m128i*)s);
  __m128i k = _mm_load_si128((const __m128i*)e->bytes);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, k)) != 0xFFFF) return false;
  *out = e->hash;
  return true;
#else
  if (!s) return false;
  *out = name_hash(s);
  return true;
#endif
}

// The name's hash, remembered when the name ends within the 16 bytes read (the hash is taken from
// the bytes read, so the memo's bytes and hash always agree).
static __attribute__((noinline)) u32 name_hash_remember(RendererMaterialTables* t, const char* s) {
#if QX_NAME_MEMO
  if (t->name_memo && memo_readable(s)) {
    alignas(16) u8 bytes[16];
    _mm_store_si128((__m128i*)bytes, _mm_loadu_si128((const __m128i*)s));
    u32 n = 0;
    while (n < 16 && bytes[n]) n++;
    if (n < 16) {
      u32 h = 0x811C9DC5u;
      for (u32 i = 0; i < n; i++) h = (h ^ bytes[i]) * 16777619u;
      MaterialNameMemo* e = &t->name_memo[memo_slot(s)];
      memcpy(e->bytes, bytes, 16);
      e->name = s;
      e->hash = h;
      return h;
    }
  }
#endif
  return name_hash(s ? s : "");
}

// A property name's hash at creation: from the long memo when the address and the 32 bytes from
// it are the ones remembered, else hashed (and remembered when its NUL lies among them).
static u32 create_name_hash(RendererMaterialTables* t, const char* s) {
  if (!s) return name_hash("");
#if QX_NAME_MEMO
  if (t->create_memo && ((uintptr_t)s & 4095) <= 4096 - 32) {
    MaterialLongNameMemo* e = &t->create_memo[memo_slot(s)];
    const __m128i a = _mm_loadu_si128((const __m128i*)s);
    const __m128i b = _mm_loadu_si128((const __m128i*)(s + 16));
    if (e->name == s) {
      const __m128i ka = _mm_load_si128((const __m128i*)e->bytes);
      const __m128i kb = _mm_load_si128((const __m128i*)(e->bytes + 16));
      if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, ka), _mm_cmpeq_epi8(b, kb))) == 0xFFFF) return e->hash;
    }
    alignas(16) u8 bytes[32];
    _mm_store_si128((__m128i*)bytes, a);
    _mm_store_si128((__m128i*)(bytes + 16), b);
    u32 n = 0;
    while (n < 32 && bytes[n]) n++;
    if (n < 32) {
      u32 h = 0x811C9DC5u;
      for (u32 i = 0; i < n; i++) h = (h ^ bytes[i]) * 16777619u;
      memcpy(e->bytes, bytes, 32);
      e->name = s;
      e->hash = h;
      return h;
    }
  }
#else
  (void)t;
#endif
  return name_hash(s);
}

// A material's drawable part from its description (material_from_desc); with `t`, the names'
// hashes come from its creation memo.
static void fill_material(RendererMaterialTables* t, Material* out, const MaterialDesc* desc, GpuPipeline pipeline) {
  out->pipeline = pipeline;
  out->sampler = desc->sampler < 4 ? desc->sampler : MATERIAL_SAMPLER_LINEAR_REPEAT;
  u32 count = desc->property_count < MATERIAL_MAX_PROPERTIES ? desc->property_count : MATERIAL_MAX_PROPERTIES;
  out->property_count = count;
  for (u32 i = 0; i < count; i++) {
    const MaterialPropertyDesc& s = desc->properties[i];
    MaterialProperty& p = out->properties[i];
    static_assert(sizeof(MaterialProperty) % 8 == 0, "cleared in 8-byte steps");
    zero_bytes(&p, sizeof(p));
    p.name = s.name;
    p.name_hash = t ? create_name_hash(t, s.name) : name_hash(s.name ? s.name : "");
    p.binding = s.binding;
    p.offset = s.offset;
    p.semantic = s.semantic;
    p.per_pass = s.per_pass;
    p.default_texture = s.default_texture;
    p.texture_kind = s.texture_kind;
    p.array_count = s.array_count;
    p.type = s.type;
  }
  u32 n = desc->pipeline.srv_buffer_count < 16 ? desc->pipeline.srv_buffer_count : 16;
  out->srv_slot_count = n;
  for (u32 i = 0; i < n; i++) out->srv_slots[i] = desc->srv_semantics[i];
}

void material_from_desc(Material* out, const MaterialDesc* desc, GpuPipeline pipeline) {
  fill_material(nullptr, out, desc, pipeline);
}

static inline __attribute__((always_inline)) MaterialProperty* find(RendererState* r, u64 material, const char* name,
                                                                    RendererMaterial** out) {
  RendererMaterialTables* t = &r->materials;
  RendererMaterial* m = t->last_data;
  if (material != t->last_material || !m) {
    MaterialHandleRecord* e = handle_array_get(&t->handles, material);
    m = e ? handle_array_get(&t->data, e->data) : nullptr;
    if (!m) return nullptr;
    t->last_material = material;
    t->last_data = m;
  }
  u32 h = name_hash_remember(t, name);
  MaterialProperty* p = m->mat.properties;
  for (u32 i = 0, n = m->mat.property_count; i < n; i++)
    if (p[i].name_hash == h) {
      *out = m;
      return &p[i];
    }
  return nullptr;
}

// The unchanged path of the float and colour setters, inline and without a call: the handle's
// data from the last lookup, the name's hash from the memo, the property, and the address of its
// words in the buffer's mapping as last looked up. Null when any of these does not hold (another
// handle, a name not remembered, a moved mapping, words out of the slice): the full path then
// decides everything again.
static inline __attribute__((always_inline)) const u32* fast_property(RendererState* r, u64 material, const char* name, u32 n,
                                                                      const MaterialProperty** out) {
  const RendererMaterialTables* t = &r->materials;
  const RendererMaterial* m = t->last_data;
  u32 h;
  if (material != t->last_material || !m || !memo_hash(t, name, &h)) return nullptr;
  const MaterialProperty* p = m->mat.properties;
  const MaterialProperty* end = p + m->mat.property_count;
  while (p != end && p->name_hash != h) p++;
  if (p == end) return nullptr;
  const GpuStagedBuffer* b = &r->material_buffer;
  u32 at = p->offset;
  if (t->words_buffer != b->upload_buffer || t->words_committed != b->committed || !t->words_base || at + n > m->buffer_view.size)
    return nullptr;
  *out = p;
  return t->words_base + m->buffer_view.offset + at;
}

// The common shape: unchanged words and value change nothing; else copy-on-write, store, mark.
// `m` and `p` are the handle's current data and the property found by name.
// A few words compared in place (the setters' values are 1 to 16 words).
static inline __attribute__((always_inline)) bool same_words(const void* a, const void* b, u32 n) {
  u32 diff = 0;
  for (u32 i = 0; i < n; i++) {
    u32 x, y;
    memcpy(&x, (const u8*)a + 4 * i, 4);
    memcpy(&y, (const u8*)b + 4 * i, 4);
    diff |= x ^ y;
  }
  return diff == 0;
}

// The change: copy-on-write, store the value, write and mark the words (out of line: the
// unchanged path is the common one).
static __attribute__((noinline)) void write_words(RendererState* r, u64 material, u32 index, const u32* words, u32 n,
                                                  const void* value, u32 value_bytes) {
  RendererMaterial* m = renderer_material_data_for_write(r, material);
  if (!m) return;
  MaterialProperty* p = &m->mat.properties[index];
  memcpy(&p->value, value, value_bytes);
  u32* dst = words_of(r, m);
  if (dst && (u32)p->offset + n <= m->buffer_view.size) {
    memcpy(dst + p->offset, words, 4 * n);
    mark_words(r, m, p->offset, n);
  }
}

static inline __attribute__((always_inline)) void set_words(RendererState* r, u64 material, RendererMaterial* m, MaterialProperty* p,
                                                            const u32* words, u32 n, const void* value, u32 value_bytes) {
  bool same_value = value_bytes % 4 == 0 ? same_words(&p->value, value, value_bytes / 4)
                                         : memcmp(&p->value, value, value_bytes) == 0;
  if (same_value) {
    const u32* w = words_of(r, m);
    bool fits = (u32)p->offset + n <= m->buffer_view.size;
    if (!w || !fits || same_words(w + p->offset, words, n)) return;
  }
  write_words(r, material, (u32)(p - m->mat.properties), words, n, value, value_bytes);
}

static u32 fbits(f32 f) {
  u32 u;
  memcpy(&u, &f, 4);
  return u;
}

static __attribute__((noinline)) void set_float_full(RendererState* r, u64 material, const char* name, f32 value) {
  RendererMaterial* m = nullptr;
  MaterialProperty* p = find(r, material, name, &m);
  if (!p) return;
  QX_ASSERTF(p->type != MAT_PROP_UINT, "material_set_float called on uint property '%'. use material_set_uint", name);
  u32 w = fbits(value);
  set_words(r, material, m, p, &w, 1, &value, 4);
}

void material_set_float(RendererState* r, u64 material, const char* name, f32 value) {
  const MaterialProperty* p = nullptr;
  const u32* w = fast_property(r, material, name, 1, &p);
  u32 bits = fbits(value), held;
  if (w) {
    memcpy(&held, &p->value, 4);
    if (p->type != MAT_PROP_UINT && held == bits && w[0] == bits) return;
  }
  set_float_full(r, material, name, value);
}

void material_set_uint(RendererState* r, u64 material, const char* name, u32 value) {
  RendererMaterial* m = nullptr;
  MaterialProperty* p = find(r, material, name, &m);
  if (!p) return;
  QX_ASSERTF(p->type == MAT_PROP_UINT || p->type == MAT_PROP_TEXTURE, "material_set_uint called on non-uint property '%'", name);
  // A texture property takes a raw descriptor word; its value stays.
  set_words(r, material, m, p, &value, 1, &value, p->type == MAT_PROP_UINT ? 4 : 0);
}

static void set_floats(RendererState* r, u64 material, const char* name, const f32* v, u32 n, const void* value, u32 bytes) {
  RendererMaterial* m = nullptr;
  MaterialProperty* p = find(r, material, name, &m);
  if (!p) return;
  u32 w[4];
  memcpy(w, v, 4 * n);
  set_words(r, material, m, p, w, n, value, bytes);
}

void material_set_vec2(RendererState* r, u64 material, const char* name, f32 x, f32 y) {
  f32 v[2] = {x, y};
  set_floats(r, material, name, v, 2, v, 8);
}

void material_set_vec3(RendererState* r, u64 material, const char* name, const f32* v) {
  if (v) set_floats(r, material, name, v, 3, v, 12);
}

void material_set_vec4(RendererState* r, u64 material, const char* name, const f32* v) {
  if (v) set_floats(r, material, name, v, 4, v, 16);
}

// Whether the conversion gives the number itself (0 and 1; 1 is asked once).
static __attribute__((noinline)) bool srgb_fixed_other(f32 x) { return fbits(srgb_linear(x)) == fbits(x); }

static inline __attribute__((always_inline)) bool srgb_fixed(f32 x) {
  if (x == 1.0f) {
    static const bool one = fbits(srgb_linear(1.0f)) == fbits(1.0f);
    return one;
  }
  return x == 0.0f ? true : srgb_fixed_other(x);
}

// An unchanged colour is told without converting it. With the stored value equal to `c`, each
// colour word was last written either converted (by a colour setter) or raw (by a vector or float
// setter writing the same numbers): a word holding the raw number where the conversion gives
// another means a raw write, so the colour must be written. Alpha is stored raw.
static inline __attribute__((always_inline)) bool color_unchanged(RendererState* r, const RendererMaterial* m, const MaterialProperty* p,
                                                                   const ColorF32& c, u32 n) {
  // Compared channel by channel from registers (a colour passed in two vector registers, spilled
  // and read back as one 16-byte word, stalls on store forwarding).
  const u32 bits[4] = {fbits(c.r), fbits(c.g), fbits(c.b), fbits(c.a)};
  u32 v[4];
  memcpy(v, &p->value, 16);
  if (((v[0] ^ bits[0]) | (v[1] ^ bits[1]) | (v[2] ^ bits[2]) | (v[3] ^ bits[3])) != 0) return false;
  const u32* w = words_of(r, m);
  if (!w || (u32)p->offset + n > m->buffer_view.size) return true;
  w += p->offset;
  if ((w[0] == bits[0] && !srgb_fixed(c.r)) || (w[1] == bits[1] && !srgb_fixed(c.g)) || (w[2] == bits[2] && !srgb_fixed(c.b)))
    return false;
  return n < 4 || w[3] == bits[3];
}

static __attribute__((noinline)) void write_color(RendererState* r, u64 material, RendererMaterial* m, MaterialProperty* p, f32 cr,
                                                  f32 cg, f32 cb, f32 ca, u32 n) {
  const ColorF32 c = {cr, cg, cb, ca};
  f32 v[4] = {srgb_linear(c.r), srgb_linear(c.g), srgb_linear(c.b), c.a};
  u32 w[4];
  memcpy(w, v, 16);
  set_words(r, material, m, p, w, n, &c, 16);
}

static __attribute__((noinline)) void set_color_words(RendererState* r, u64 material, const char* name, ColorF32 c, u32 n) {
  RendererMaterial* m = nullptr;
  MaterialProperty* p = find(r, material, name, &m);
  if (!p || color_unchanged(r, m, p, c, n)) return;
  write_color(r, material, m, p, c.r, c.g, c.b, c.a, n);  // channel by channel: see color_unchanged
}

// color_unchanged on the inline path: a channel whose word holds the raw number is settled here
// only for 0 and 1 (the conversion keeps 0, and 1 where srgb_one_fixed says so); others go the
// full path.
static inline __attribute__((always_inline)) bool color_fast_unchanged(RendererState* r, u64 material, const char* name, ColorF32 c,
                                                                        u32 n) {
  const MaterialProperty* p = nullptr;
  const u32* w = fast_property(r, material, name, n, &p);
  if (!w) return false;
  // Four channels at once: the stored value bit for bit, the words, and the channels the
  // conversion keeps.
  // (The colour arrives as two register halves, r g and b a: joined in registers, not through
  // memory, where two 8-byte stores read back as one 16-byte load stall.)
  u64 rg, ba;
  memcpy(&rg, &c.r, 8);
  memcpy(&ba, &c.b, 8);
  asm("" : "+r"(rg), "+r"(ba));  // kept in registers: the compiler would join them through memory again
  const __m128i bits = _mm_set_epi64x((long long)ba, (long long)rg);
  const __m128 cv = _mm_castsi128_ps(bits);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128((const __m128i*)&p->value), bits)) != 0xFFFF) return false;
  __m128i words = n == 4 ? _mm_loadu_si128((const __m128i*)w) : _mm_set_epi32(0, (int)w[2], (int)w[1], (int)w[0]);
  u32 raw = (u32)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, bits)));
  __m128 one = _mm_and_ps(_mm_cmpeq_ps(cv, _mm_set1_ps(1.0f)), _mm_castsi128_ps(_mm_set1_epi32(r->materials.srgb_one_fixed ? -1 : 0)));
  u32 keeps = (u32)_mm_movemask_ps(_mm_or_ps(_mm_cmpeq_ps(cv, _mm_setzero_ps()), one));
  if (raw & ~keeps & 7) return false;
  return n < 4 || (raw & 8);
}

void material_set_color3(RendererState* r, u64 material, const char* name, ColorF32 c) {
  if (!color_fast_unchanged(r, material, name, c, 3)) set_color_words(r, material, name, c, 3);
}

void material_set_color(RendererState* r, u64 material, const char* name, ColorF32 c) {
  if (!color_fast_unchanged(r, material, name, c, 4)) set_color_words(r, material, name, c, 4);
}

void material_set_texture(RendererState* r, u64 material, const char* name, GpuTexture tex) {
  RendererMaterial* m = nullptr;
  MaterialProperty* p = find(r, material, name, &m);
  if (!p) return;
  u32 index = (u32)(p - m->mat.properties);
  bool wrong_kind = tex > 0xFFFFFFFFull && gpu_get_texture_kind(tex) != gpu_kind_of(p->texture_kind);
  if (!wrong_kind) {
    const u32* w = words_of(r, m);
    u32 word = material_texture_word(m, p->texture_kind, tex);
    bool same_word = !w || p->offset >= m->buffer_view.size || w[p->offset] == word;
    if (same_word && p->value.tex.texture == tex) return;
  }
  m = renderer_material_data_for_write(r, material);
  if (!m) return;
  material_write_texture(r, m, &m->mat.properties[index], 0, tex, 1);
  m->binding_id = renderer_material_binding_hash(m);
}

void material_set_sampler(RendererState* r, u64 material, u32 s) {
  if (s >= 4) {
    LOG_ERROR(RCH, "material_set_sampler: % is not a MaterialSampler", s);
    return;
  }
  RendererMaterial* m = renderer_material_data(r, material);
  if (!m || m->mat.sampler == s) return;
  m = renderer_material_data_for_write(r, material);
  if (!m) return;
  m->mat.sampler = s;
  u32* w = words_of(r, m);
  for (u32 i = 0; w && i < m->mat.property_count; i++) {
    const MaterialProperty& p = m->mat.properties[i];
    if (p.type != MAT_PROP_TEXTURE || p.texture_kind != 0) continue;
    for (u32 e = 0; e < (p.array_count > 1 ? p.array_count : 1); e++) {
      u32 at = p.offset + e;
      if (at >= m->buffer_view.size) break;
      w[at] = s << 30 | (w[at] & 0x3FFFFFFFu);
      mark_words(r, m, at, 1);
    }
  }
  m->binding_id = renderer_material_binding_hash(m);
}

void material_set_buffer(RendererState* r, u64 material, const char* block, GpuBuffer buffer) {
  RendererMaterial* m = renderer_material_data(r, material);
  if (!m || !block) return;
  u32 h = renderer_fnv1a32(block);
  u32 at = m->ext_buf_count;
  for (u32 i = 0; i < m->ext_buf_count; i++)
    if (m->ext_bufs[i].name_hash == h) at = i;
  if (at < m->ext_buf_count && m->ext_bufs[at].buffer == buffer) return;
  if (at == 4) {
    LOG_ERROR(RCH, "material_set_buffer: '%' is a fifth storage buffer; a material binds at most 4", block);
    return;
  }
  m = renderer_material_data_for_write(r, material);
  if (!m) return;
  m->ext_bufs[at].name_hash = h;
  m->ext_bufs[at].buffer = buffer;
  if (at == m->ext_buf_count) m->ext_buf_count++;
  m->binding_id = renderer_material_binding_hash(m);
  m->ext_binding_id = ext_binding_hash(m);
}

// ---- storage buffers of a draw ----------------------------------------------------------------

void renderer_resolve_srv_buffers(RendererState* r, u32 entry, const RendererMaterial* m, RendererSrvBuffers* out) {
  QX_ASSERTF(entry < r->pipeline_entry_count, "renderer_resolve_srv_buffers: entry % of %", entry, r->pipeline_entry_count);
  RendererMaterialTables* t = tables(r);
  const RendererPipelineEntry& e = r->pipeline_entries[entry];
  out->count = e.buffer_count;
  out->written = 0;
  for (u32 i = 0; i < e.buffer_count && i < 16; i++) {
    GpuBuffer b = 0;
    bool write = true;
    switch (e.buffer_semantics[i]) {
      case MAT_SRV_VERTEX_DATA: b = r->vertex_buffer; break;
      case MAT_SRV_DRAW_DATA: b = r->draw_data.device_buffer; break;
      case MAT_SRV_INSTANCE_INDICES: b = r->instance_indices.gpu_buffer; break;
      case MAT_SRV_TRANSFORMS: b = r->transforms.gpu_buffer; break;
      case MAT_SRV_BONE_DATA: b = r->bone_palette.gpu_buffer; break;
      case MAT_SRV_MATERIAL_DATA: b = r->material_buffer.device_buffer; break;
      case MAT_SRV_SHADOW_INDICES: b = r->shadow_indices.gpu_buffer; break;
      case MAT_SRV_BS_DATA:
      case MAT_SRV_BS_WEIGHTS: {
        // The blendshape store's buffers once it made them, else the fallback.
        const RendererBlendshapeSystem* bs = (const RendererBlendshapeSystem*)r->blendshape_system;
        if (bs && bs->buffers_made)
          b = e.buffer_semantics[i] == MAT_SRV_BS_DATA ? bs->data_buffer.device_buffer : bs->weights.gpu_buffer;
        else
          b = r->neutral_storage;
        break;
      }
      case MAT_SRV_EXTERNAL: {
        u32 k = e.buffer_hashes[i];
        for (u32 j = 0; m && j < m->ext_buf_count && j < 4; j++)
          if (m->ext_bufs[j].name_hash == k) {
            b = m->ext_bufs[j].buffer;
            break;
          }
        if (!b) b = renderer_find_published_buffer(r, k);
        if (!b) {
          // Mods and peers bring materials: report once per entry and bind the neutral buffer.
          bool warned = false;
          for (u32 w = 0; w < t->srv_warned_count; w++) warned |= t->srv_warned_entries[w] == entry;
          if (!warned) {
            if (t->srv_warned_count < 8) t->srv_warned_entries[t->srv_warned_count++] = entry;
            const char* block = nullptr;
            for (u32 n = 0; n < r->buffer_name_count; n++)
              if (r->buffer_names[n].hash == k) block = r->buffer_names[n].name;
            if (block)
              LOG_ERROR(RCH,
                        "renderer: shader '%' reads SSBO block '%' and nothing supplied it -- call material_set_buffer(r, mat, \"%\", "
                        "buf) or publish it from a feature",
                        e.name, block, block);
            else
              LOG_ERROR(RCH,
                        "renderer: shader '%' reads an SSBO block (slot %, name hash %) and nothing supplied it -- call "
                        "material_set_buffer(r, mat, \"<block>\", buf) or publish it from a feature",
                        e.name, i, k);
          }
          b = r->neutral_storage;
        }
        break;
      }
      default: write = false; break;
    }
    if (write) {
      out->buffers[i] = b;
      out->written |= 1u << i;
    }
  }
}
