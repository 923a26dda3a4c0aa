// Draw templates: one per distinct (material data, bindings, pipelines, index range), shared by
// reference count and found through an open-addressing table; and the per-material doubly linked
// list of the submesh instances drawn with a material handle.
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

// The tables, made on first use.
static inline RendererMaterialTables* tables_of(RendererState* r) {
  return r->materials.ready ? &r->materials : renderer_material_tables(r);
}

static bool same_key(const RendererDrawTemplate& a, const RendererDrawTemplate& b) {
  return a.material == b.material && a.binding == b.binding && a.pipeline == b.pipeline && a.shadow_pipeline == b.shadow_pipeline &&
         a.first_index == b.first_index && a.index_count == b.index_count && a.extra_pass_count == b.extra_pass_count;
}

static bool empty(u64 b) { return (b >> 32) == NONE; }

static void insert(u64* table, u64 mask, u32 hash, u32 index) {
  u64 j = hash & mask;
  while (!empty(table[j])) j = (j + 1) & mask;
  table[j] = (u64)hash | ((u64)index << 32);
}

u16 renderer_acquire_draw_template(RendererState* r, u64 data, const RendererMaterial* m, u32 first_index, u32 index_count) {
  RendererMaterialTables* t = tables_of(r);
  // 1. The key.
  RendererDrawTemplate key = {};
  key.material = data;
  key.binding = m->ext_binding_id;
  key.pipeline = m->pipeline_index;
  key.shadow_pipeline = m->shadow_pipeline_index;
  key.first_index = first_index;
  key.index_count = index_count;
  key.ref_count = 1;
  key.extra_pass_count = (u8)m->extra_pass_count;
  key.writes_depth = (u8)(m->transparent_writes_depth != 0);
  u32 hash = template_hash(&key);
  // 2. An equal template.
  for (u64 j = hash & t->template_mask; !empty(r->template_hash[j]); j = (j + 1) & t->template_mask) {
    u64 b = r->template_hash[j];
    u32 index = (u32)(b >> 32);
    if ((u32)b == hash && same_key(t->templates[index], key)) {
      t->templates[index].ref_count++;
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
  t->templates[index] = key;
  // 4. Kept at most half full.
  u32 old_live = t->template_live++;
  if (2ull * old_live + 2 > t->template_mask + 1) {
    u64 size = 2 * (t->template_mask + 1);
    u64* grown = (u64*)r->allocator.alloc(r->allocator.ctx, 8 * size, 16, 0);
    memset(grown, 0xFF, 8 * size);
    for (u64 j = 0; j <= t->template_mask; j++)
      if (!empty(r->template_hash[j])) insert(grown, size - 1, (u32)r->template_hash[j], (u32)(r->template_hash[j] >> 32));
    r->allocator.free(r->allocator.ctx, r->template_hash);
    r->template_hash = grown;
    t->template_mask = size - 1;
  }
  // 5.
  insert(r->template_hash, t->template_mask, hash, index);
  return (u16)index;
}

void renderer_release_draw_template(RendererState* r, u16 index) {
  RendererMaterialTables* t = tables_of(r);
  if (index == 0xFFFF || index >= t->template_count) return;
  RendererDrawTemplate& tp = t->templates[index];
  if (tp.ref_count == 0) return;
  if (--tp.ref_count) return;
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
  t->template_live--;
  if (t->template_free_count == t->template_free_capacity) {
    u32 cap = t->template_free_capacity ? t->template_free_capacity * 2 : 64;
    const Allocator* a = t->template_free_allocator ? t->template_free_allocator : &r->allocator;
    t->template_free = (u16*)a->realloc(a->ctx, t->template_free, (u64)cap * sizeof(u16), 0);
    t->template_free_capacity = cap;
  }
  t->template_free[t->template_free_count++] = index;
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
