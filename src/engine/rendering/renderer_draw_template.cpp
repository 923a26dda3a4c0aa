// Draw templates: one per distinct (material data, bindings, pipelines, index range), shared by
// reference count and found through an open-addressing table; and the per-material doubly linked
// list of the submesh instances drawn with a material handle.
#include <stddef.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";
static constexpr u32 NONE = 0xFFFFFFFFu;

RendererMaterialTables* renderer_material_tables(RendererState* r);

static u32 combine(u32 h, u32 v) { return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2)); }

static inline u32 template_hash(const RendererDrawTemplate* t) {
  u32 h = t->pipeline;
  h = combine(h, (u32)t->material);
  h = combine(h, (u32)(t->material >> 32));
  h = combine(h, t->shadow_pipeline);
  h = combine(h, t->first_index);
  h = combine(h, t->index_count);
  h = combine(h, t->extra_pass_count);
  h = combine(h, (u32)t->binding);
  h = combine(h, (u32)(t->binding >> 32));
  return h;
}

u32 draw_template_hash(const RendererDrawTemplate* t) { return template_hash(t); }


static bool empty(u64 b) { return (b >> 32) == NONE; }

// The front: TEMPLATE_FRONT_SLOTS u16 entries made with the first template, each the index of a
// live template (0xFFFF none). A key's entry lies in its slot pair (slots s and s ^ 1, s its own
// slot): a new entry takes its own slot, and the live template it displaces moves to the partner
// slot when that one holds none. A template leaves the front when its last reference goes, so an
// entry that names an index names a live template; a hit still compares the whole key.
static constexpr u32 FRONT_BITS = 14;
static constexpr u32 TEMPLATE_FRONT_SLOTS = 1u << FRONT_BITS;

static u16* front_of(RendererState* r, RendererMaterialTables* t) {
  if (!t->template_front) {
    t->template_front = (u16*)r->allocator.alloc(r->allocator.ctx, 2 * TEMPLATE_FRONT_SLOTS, 16, 0);
    memset(t->template_front, 0xFF, 2 * TEMPLATE_FRONT_SLOTS);
  }
  return t->template_front;
}

// A key's own front slot from its material-data handle and index range alone (the other fields
// come from the material record, so keys seldom differ in them only; those share a slot pair and
// are found in the table): the top FRONT_BITS bits of two CRC-32C steps (SSE4.2, in the build's
// baseline), a few cycles and no constants. (Its low bits put keys that step their first index by
// a small stride into the same slots more often than chance.)
static inline u32 front_slot_of(u64 data, u64 range) {
  return (u32)__builtin_ia32_crc32di(__builtin_ia32_crc32di(0, data), range) >> (32 - FRONT_BITS);
}

static inline void front_fill(const RendererMaterialTables* t, u16* front, u32 fs, u32 index) {
  u32 old = front[fs];
  front[fs] = (u16)index;
  if (old != index && old < t->template_count && front[fs ^ 1] == 0xFFFF) front[fs ^ 1] = (u16)old;
}

static void insert(u64* table, u64 mask, u32 hash, u32 index) {
  u64 j = hash & mask;
  while (!empty(table[j])) j = (j + 1) & mask;
  table[j] = (u64)hash | ((u64)index << 32);
}

// Doubling in place: `table` holds 2n slots, the first n as before. Every old entry is marked
// pending, then each is placed at the first slot of its probe run (in the doubled mask) that holds
// no placed entry: an empty slot takes it and its old slot empties; a pending one swaps with it and
// is placed next. A placed entry never moves again and its run from its home holds only placed
// entries, so every entry is found by probing once all are placed. No second table is needed,
// which keeps the whole table inside its arena at every size.
static constexpr u64 PENDING = 1ull << 63;  // template indices stay below 2^16

static void grow_in_place(u64* table, u64 n) {
  memset(table + n, 0xFF, 8 * n);
  for (u64 j = 0; j < n; j++)
    if (!empty(table[j])) table[j] |= PENDING;
  const u64 mask = 2 * n - 1;
  for (u64 i = 0; i < n; i++) {
    while (!empty(table[i]) && (table[i] & PENDING)) {
      u64 e = table[i] & ~PENDING;
      u64 j = (u32)e & mask;
      while (!empty(table[j]) && !(table[j] & PENDING)) j = (j + 1) & mask;
      if (j == i) {
        table[i] = e;
        break;
      }
      table[i] = table[j];  // empty, or a pending entry placed on the next turn
      table[j] = e;
    }
  }
}

static_assert(offsetof(RendererDrawTemplate, shadow_pipeline) == offsetof(RendererDrawTemplate, pipeline) + 4 &&
                  offsetof(RendererDrawTemplate, index_count) == offsetof(RendererDrawTemplate, first_index) + 4,
              "template key pairs");

// The key in registers, its u32 pairs as the u64 words they form in the template (little
// endian); a key record built on the stack and read back in wider words stalls on store forwarding.
struct TemplateKey {
  u64 material, binding;
  u64 pipelines;  // pipeline | shadow_pipeline << 32
  u64 range;      // first_index | index_count << 32
  u32 extra_pass_count;
};

static inline u64 pair_at(const u32* first) {
  u64 v;
  memcpy(&v, first, 8);
  return v;
}

static inline bool key_is(const RendererDrawTemplate& a, const TemplateKey& k) {
  return a.material == k.material && a.binding == k.binding && pair_at(&a.pipeline) == k.pipelines && pair_at(&a.first_index) == k.range &&
         a.extra_pass_count == k.extra_pass_count;
}

static inline u32 key_hash(const TemplateKey& k) {
  u32 h = (u32)k.pipelines;
  h = combine(h, (u32)k.material);
  h = combine(h, (u32)(k.material >> 32));
  h = combine(h, (u32)(k.pipelines >> 32));
  h = combine(h, (u32)k.range);
  h = combine(h, (u32)(k.range >> 32));
  h = combine(h, k.extra_pass_count);
  h = combine(h, (u32)k.binding);
  h = combine(h, (u32)(k.binding >> 32));
  return h;
}

static inline u32 front_slot(const TemplateKey& k) { return front_slot_of(k.material, k.range); }

static_assert(offsetof(RendererMaterial, shadow_pipeline_index) == offsetof(RendererMaterial, pipeline_index) + 4, "material pipeline pair");

// range: first_index | index_count << 32.
static inline TemplateKey key_of(u64 data, const RendererMaterial* m, u64 range) {
  return TemplateKey{data, m->ext_binding_id, pair_at(&m->pipeline_index), range, (u8)m->extra_pass_count};
}

// Everything but a hit in the front: the table's probe and the making of a new template. Out of
// line, so that a hit stays a short leaf call.
static __attribute__((noinline)) u16 acquire_from_table(RendererState* r, u64 data, const RendererMaterial* m, u64 range) {
  RendererMaterialTables* t = r->materials.ready ? &r->materials : renderer_material_tables(r);
  const TemplateKey key = key_of(data, m, range);
  u16* front = front_of(r, t);
  u32 fs = front_slot(key);
  u32 hash = key_hash(key);
  for (u64 j = hash & t->template_mask; !empty(r->template_hash[j]); j = (j + 1) & t->template_mask) {
    u64 b = r->template_hash[j];
    u32 index = (u32)(b >> 32);
    if ((u32)b == hash && key_is(t->templates[index], key)) {
      t->templates[index].ref_count++;
      front_fill(t, front, fs, index);
      return (u16)index;
    }
  }
  // 3. An index: the free list first, else a new one below the ceiling.
  u32 index;
  if (t->template_free_count) {
    index = t->template_free[--t->template_free_count];
  } else {
    if (t->template_count >= t->template_max) {
      if (!t->template_ceiling_reported)
        LOG_ERROR(RCH, "renderer: draw template ceiling (%) reached; those instances will not draw", 65535);
      t->template_ceiling_reported = 1;
      return 0xFFFF;
    }
    if (t->template_count == t->template_capacity) {
      u32 cap = t->template_capacity ? t->template_capacity * 2 : 64;
      const Allocator* a = t->template_allocator ? t->template_allocator : &r->allocator;
      t->templates = (RendererDrawTemplate*)a->realloc(a->ctx, t->templates, (u64)cap * sizeof(RendererDrawTemplate), 0);
      t->template_capacity = cap;
    }
    index = t->template_count++;
  }
  RendererDrawTemplate& made = t->templates[index];
  memset(&made, 0, sizeof(made));
  made.material = key.material;
  made.binding = key.binding;
  made.pipeline = (u32)key.pipelines;
  made.shadow_pipeline = (u32)(key.pipelines >> 32);
  made.first_index = (u32)key.range;
  made.index_count = (u32)(key.range >> 32);
  made.ref_count = 1;
  made.extra_pass_count = (u8)key.extra_pass_count;
  made.writes_depth = (u8)(m->transparent_writes_depth != 0);
  // 4. Kept at most half full.
  u32 old_live = t->template_live++;
  if (2ull * old_live + 2 > t->template_mask + 1) {
    // Doubled where it lies: its own arena extends the block in place (the shared allocator
    // copies it), then the entries are re-placed in place.
    u64 n = t->template_mask + 1;
    const Allocator* a = t->template_hash_allocator ? t->template_hash_allocator : &r->allocator;
    r->template_hash = (u64*)a->realloc(a->ctx, r->template_hash, 16 * n, 0);
    grow_in_place(r->template_hash, n);
    t->template_mask = 2 * n - 1;
  }
  // 5.
  insert(r->template_hash, t->template_mask, hash, index);
  front_fill(t, front, fs, index);
  return (u16)index;
}

// A hit in the front: the template at an index it names, when that one equals the key.
static inline bool front_hit(const RendererMaterialTables* t, u32 seen, u64 data, const RendererMaterial* m, u64 range) {
  if (seen >= t->template_count) return false;  // also 0xFFFF, the empty entry
  RendererDrawTemplate& tp = t->templates[seen];
  if (tp.material != data || pair_at(&tp.first_index) != range || tp.binding != m->ext_binding_id ||
      pair_at(&tp.pipeline) != pair_at(&m->pipeline_index) || tp.extra_pass_count != (u8)m->extra_pass_count)
    return false;
  tp.ref_count++;
  return true;
}

u16 renderer_acquire_draw_template(RendererState* r, u64 data, const RendererMaterial* m, u32 first_index, u32 index_count) {
  // 1.-2. An equal template in the key's front slot pair (the front exists once the first template
  // was made, the tables being ready then); anything else takes the table's path.
  const RendererMaterialTables* t = &r->materials;
  const u64 range = (u64)first_index | (u64)index_count << 32;
  if (const u16* front = t->template_front) {
    const u32 fs = front_slot_of(data, range);
    if (front_hit(t, front[fs], data, m, range)) return front[fs];
    if (front_hit(t, front[fs ^ 1], data, m, range)) return front[fs ^ 1];
  }
  return acquire_from_table(r, data, m, range);
}

// A template whose last reference went: out of the table, its index on the free list.
static __attribute__((noinline)) void remove_template(RendererState* r, RendererMaterialTables* t, u16 index) {
  RendererDrawTemplate& tp = t->templates[index];
  u32 hash = template_hash(&tp);
  u64 mask = t->template_mask;
  u64* table = r->template_hash;
  for (u64 j = hash & mask; !empty(table[j]); j = (j + 1) & mask) {
    if ((u32)table[j] != hash || (u32)(table[j] >> 32) != index) continue;
    // Backward shift: later buckets whose home is not cyclically in (hole, j] move into the hole.
    u64 hole = j;
    for (u64 k = (hole + 1) & mask; !empty(table[k]); k = (k + 1) & mask) {
      u64 home = (u32)table[k] & mask;
      bool stays = hole <= k ? (home > hole && home <= k) : (home > hole || home <= k);
      if (!stays) {
        table[hole] = table[k];
        hole = k;
      }
    }
    table[hole] = ~0ull;
    break;
  }
  // Out of the front: its entry lies in its own slot pair.
  if (u16* front = t->template_front) {
    u32 fs = front_slot_of(tp.material, pair_at(&tp.first_index));
    if (front[fs] == index) front[fs] = 0xFFFF;
    if (front[fs ^ 1] == index) front[fs ^ 1] = 0xFFFF;
  }
  t->template_live--;
  if (t->template_free_count == t->template_free_capacity) {
    u32 cap = t->template_free_capacity ? t->template_free_capacity * 2 : 64;
    const Allocator* a = t->template_free_allocator ? t->template_free_allocator : &r->allocator;
    t->template_free = (u16*)a->realloc(a->ctx, t->template_free, (u64)cap * sizeof(u16), 0);
    t->template_free_capacity = cap;
  }
  t->template_free[t->template_free_count++] = index;
}

void renderer_release_draw_template(RendererState* r, u16 index) {
  RendererMaterialTables* t = &r->materials;
  // The count is 0 until the first template is made, and never above 65,535: 0xFFFF is ignored here too.
  if (index >= t->template_count) return;
  RendererDrawTemplate& tp = t->templates[index];
  if (tp.ref_count == 0) return;
  if (--tp.ref_count == 0) remove_template(r, t, index);
}

// ---- instance lists ---------------------------------------------------------------------------

static u64* slot_materials(RendererState* r) { return (u64*)r->instance_materials[0]; }
static u32* slot_prev(RendererState* r) { return (u32*)r->instance_materials[1]; }
static u32* slot_next(RendererState* r) { return (u32*)r->instance_materials[2]; }

void renderer_link_instance_material(RendererState* r, u64 material, u32 slot) {
  MaterialHandleRecord* e = renderer_material_entry(r, material);
  QX_ASSERTF(e, "renderer_link_instance_material: stale material handle");
  slot_materials(r)[slot] = material;
  slot_prev(r)[slot] = NONE;
  slot_next(r)[slot] = e->first_instance;
  if (e->first_instance != NONE) slot_prev(r)[e->first_instance] = slot;
  e->first_instance = slot;
}

void renderer_material_unlink_instance(RendererState* r, u32 slot) {
  u64 material = slot_materials(r)[slot];
  MaterialHandleRecord* e = material ? renderer_material_entry(r, material) : nullptr;
  if (e) {
    u32 p = slot_prev(r)[slot], n = slot_next(r)[slot];
    if (p != NONE) slot_next(r)[p] = n;
    else if (e->first_instance == slot) e->first_instance = n;
    if (n != NONE) slot_prev(r)[n] = p;
  }
  slot_materials(r)[slot] = 0;
}

void renderer_material_repoint_instances(RendererState* r, MaterialHandleRecord* e) {
  RendererMaterialTables* t = renderer_material_tables(r);
  RendererMaterial* m = handle_array_get(&t->data, e->data);
  if (!m || !r->instance_materials[2]) return;
  u32* draw = (u32*)gpu_staged_buffer_ptr(&r->draw_data);
  for (u32 slot = e->first_instance; slot != NONE; slot = slot_next(r)[slot]) {
    u16* tp = t->instance_template ? t->instance_template(r, slot) : nullptr;
    if (tp && *tp < t->template_count) {
      const RendererDrawTemplate old = t->templates[*tp];
      u16 fresh = renderer_acquire_draw_template(r, e->data, m, old.first_index, old.index_count);
      renderer_release_draw_template(r, *tp);
      *tp = fresh;
    }
    if (draw && slot < r->draw_data.committed) {
      draw[16 * slot + 2] = m->buffer_view.offset;
      gpu_staged_buffer_mark_dirty(&r->draw_data, slot, 1);
    }
  }
}
