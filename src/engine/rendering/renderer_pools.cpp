// Renderer pools and GPU buffers: capacities derived from the creation settings (64-bit
// arithmetic throughout), their creation-time invariants, and the arenas and buffers made from
// them. Every pool reserves its whole budget and commits on demand.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";

static u64 pow2_at_least(u64 v, u64 floor) {
  u64 n = 1;
  while (n < v) n <<= 1;
  return n < floor ? floor : n;
}
static u64 round4096(u64 v) { return (v + 4095) / 4096 * 4096; }
static u64 min64(u64 a, u64 b) { return a < b ? a : b; }
static u64 max64(u64 a, u64 b) { return a > b ? a : b; }

void renderer_pool_plan(RendererInitDesc* d, u32 lanes, const RendererDeviceLimits* limits, u32 motion, RendererPoolPlan* o) {
  memset(o, 0, sizeof(*o));
  o->si = d->max_submesh_instances ? d->max_submesh_instances : 8192;
  o->sm = d->max_submeshes ? d->max_submeshes : 4096;
  o->mat = d->max_materials ? d->max_materials : 1024;
  o->mo = d->max_models ? d->max_models : 256;
  o->mi = d->max_model_instances ? d->max_model_instances : 1024;
  o->l = d->max_lods ? d->max_lods : 8;
  o->t = d->max_transform_records ? d->max_transform_records : o->si;
  o->v = d->max_visible_instances ? d->max_visible_instances : o->si;
  o->p = d->max_passes_per_instance ? (d->max_passes_per_instance > 5 ? 5 : d->max_passes_per_instance) : 1;
  o->x = d->max_batch_instances;
  o->b = 0;
  if (o->x) {
    u64 want = o->x + (o->x + 7) / 8;
    o->b = want <= 0xFFFFFFFFull ? oa_size_bin_round_up((u32)want) : want;
    if (o->b < want) o->b = want;  // past the bins' range: keep the request
  }
  o->ib = d->max_instance_batches ? d->max_instance_batches : 64;
  o->k = d->max_buckets ? d->max_buckets : 256;
  if (d->max_transparent_instances == 0) {
    o->tr = min64(max64(1024, o->si / 16), 32768);
  } else if (d->max_transparent_instances > 32768) {
    LOG_ERROR(RCH, "renderer: max_transparent_instances % exceeds % (the sort key's 16-bit draw index); clamped",
              d->max_transparent_instances, 32768u);
    o->tr_clamped = d->max_transparent_instances;
    o->tr = 32768;
  } else {
    o->tr = d->max_transparent_instances;
  }
  o->sk = d->max_skinned_model_instances ? d->max_skinned_model_instances : o->mi;
  o->sc = d->max_shadow_caster_instances ? d->max_shadow_caster_instances : o->si;
  o->bo = d->max_bones ? d->max_bones : 1024;
  o->gb = d->max_gpu_bones;
  o->gm = d->max_gpu_morph_weights;
  bool grow = d->buffer_growth != 2;

  o->draw_slots = o->si + o->b;
  o->instance_entries = 16 * (o->si + o->mi * o->l);
  o->instance_runs = (o->l + 1) * o->mi + 2 * o->si;
  o->instance_arena = 8 * o->instance_entries + 4096;
  o->instance_arrays_arena = (o->t + 2) * 32 + 96 * o->si + 8 * ((o->si + 63) / 64) + 8 * o->mi + (1u << 20);
  o->batches_arena = (o->ib * 60 + 7) / 8 * 8 + 8 * o->ib + 4096;
  o->dedup_slots = pow2_at_least(2 * o->mat, 64);
  o->bucket_hash_slots = pow2_at_least(2 * o->k, 16);
  o->draw_data_initial = grow ? min64(o->si, 1024) : o->si;
  o->draw_data_max = o->si + o->b;
  o->transforms_initial = grow ? min64(12 * o->t, 16384) : 12 * o->t;
  o->transforms_max = 12 * (o->t + o->b);
  o->indices_initial = grow ? min64(o->p * o->v, 16384) : o->p * o->v;
  o->indices_max = o->p * (o->v + o->b);
  u64 mat_initial = d->material_buffer_initial ? d->material_buffer_initial : 256 * 1024;
  o->material_words_initial = mat_initial / 4;
  o->material_words_max = (u64)d->material_buffer_reserve > mat_initial ? d->material_buffer_reserve / 4 : o->material_words_initial;
  if (o->gb) {
    o->palette_gpu_start = round4096(o->bo);
    o->palette_slots = round4096(o->bo) + round4096(o->gb);
  } else {
    o->palette_gpu_start = o->bo;
    o->palette_slots = o->bo;
  }
  o->palette_entries = motion ? 2 * o->palette_slots : o->palette_slots;

  o->vertex_reserve = d->vertex_buffer_reserve ? d->vertex_buffer_reserve : (1ull << 30);
  o->index_reserve = d->index_buffer_reserve ? d->index_buffer_reserve : (512ull << 20);
  if (limits && limits->storage_buffer_range && o->vertex_reserve > limits->storage_buffer_range) {
    LOG_WARN(RCH, "renderer: RendererInitDesc.vertex_buffer_reserve % exceeds the device's storage-buffer range %; clamped",
             o->vertex_reserve, limits->storage_buffer_range);
    o->vertex_reserve = limits->storage_buffer_range;
    o->vertex_clamped = 1;
  }
  if (limits && limits->buffer_size && o->index_reserve > limits->buffer_size) {
    LOG_WARN(RCH, "renderer: RendererInitDesc.index_buffer_reserve % exceeds the device's buffer limit %; clamped", o->index_reserve,
             limits->buffer_size);
    o->index_reserve = limits->buffer_size;
    o->index_clamped = 1;
  }
  o->vertex_initial = min64(d->vertex_buffer_initial ? d->vertex_buffer_initial : (8ull << 20), o->vertex_reserve);
  o->index_initial = min64(d->index_buffer_initial ? d->index_buffer_initial : (4ull << 20), o->index_reserve);
  o->max_index_count = o->index_reserve / 4;

  o->lanes = lanes ? lanes : 1;
  o->lane_q = (o->v * o->p) / o->lanes + 256;
  o->lane_r = (o->p * o->si) / o->lanes + 256;

  const RendererBlendshapeDesc* bs = &d->blendshape;
  u64 w = bs->max_targets ? bs->max_targets : 4096;
  o->blendshape_weight_slots = o->gm ? round4096(w) + round4096(o->gm) : w;
  o->blendshape_data_initial = (u64)(bs->data_reserve_u32 ? bs->data_reserve_u32 : 65536) + 4 * (u64)(bs->delta_reserve ? bs->delta_reserve : 262144);
  o->blendshape_data_max = bs->data_max_u32 ? bs->data_max_u32 : 16 * o->blendshape_data_initial;
  if (o->blendshape_data_max < o->blendshape_data_initial) o->blendshape_data_max = o->blendshape_data_initial;
}

void renderer_pool_plan_check(const RendererPoolPlan* o) {
  QX_ASSERTF(o->draw_slots <= (1ull << 23), "renderer: % draw slots exceed the lit word's 23-bit slot", o->draw_slots);
  QX_ASSERTF(o->max_index_count < (1ull << 31), "renderer: index buffer past 2^31 indices collides with FIRST_INDEX_REV_PENDING");
  QX_ASSERT(o->tr <= 32768);
}

// ---------------------------------------------------------------------------------------------
// Creation

Arena* renderer_pool_arena(RendererState* r, u64 reserve, u64 commit, const char* label) {
  Arena* a = arena_create_loc(reserve, commit, __FILE__, __LINE__);
  QX_ASSERTF(a, "renderer: the pool arena % of % bytes could not be reserved", label ? label : "(unlabelled)", reserve);
  if (label) {
    arena_set_name(a, label);
    arena_track_register(a);
  }
  if (r->pool_arena_count < sizeof(r->pool_arenas) / sizeof(r->pool_arenas[0])) {
    r->pool_arenas[r->pool_arena_count].arena = a;
    r->pool_arenas[r->pool_arena_count].label = label;
    r->pool_arena_count++;
  }
  return a;
}

static void* arena_take(Arena* a, u64 bytes) { return arena_alloc(a, bytes, 64, 1); }

static Allocator* arena_alloc_record(RendererState* r, Arena* a) {
  Allocator* out = (Allocator*)arena_alloc(r->arena, sizeof(Allocator), 16, 1);
  return arena_allocator(out, a);
}

// A handle array's pool: its own arena with room for `capacity` records, their dense entries
// and slots, plus 1 MiB (the doubling steps round up past the capacity only at its last step).
static Allocator* handle_pool(RendererState* r, u64 capacity, u64 record_size) {
  Arena* a = renderer_pool_arena(r, handle_array_memory_size(capacity, record_size) + 8 * capacity + (1u << 20), 64 * 1024, nullptr);
  return arena_alloc_record(r, a);
}
static u32 first_slots(u64 first, u64 capacity) { return (u32)(capacity && capacity < first ? capacity : first); }

RendererMaterialTables* renderer_material_tables(RendererState* r);

static void make_stream(RendererState* r, GpuStreamBuffer* out, const char* name, u64 initial, u64 max, Allocator* pages) {
  GpuStreamBufferDesc d = {};
  d.kind = GPU_BUFFER_STORAGE;
  d.stride = 4;
  d.initial_count = (u32)initial;
  d.reserve_count = (u32)max;
  d.allocator = pages;
  d.name = name;
  gpu_stream_buffer_create(out, &d);
}

// What the stages of renderer_pools_create hand on to the records made last: the instance
// tables' units, the pools of the handle arrays, and the draw templates' pools.
struct PoolsMade {
  u64* table_units;
  Allocator *instance_alloc, *material_handle_alloc, *material_alloc;
  Allocator *template_alloc, *template_free_alloc;
  Arena* template_hash_arena;
  const u64* hash_first;
};

// 2-5. The instance tables, the geometry pool and submesh table, the material data with the
// material buffer, the draw data buffer and the transforms.
static void pools_buffers(RendererState* r, const RendererPoolPlan* o, PoolsMade* m) {
  Allocator* shared = &r->allocator;
  // 2: instance tables: the arena holds the E entries themselves; the offset allocator's nodes
  // live in the shared arena
  Arena* inst = renderer_pool_arena(r, o->instance_arena, 64 * 1024, "renderer: instance tables");
  oa_init(&r->instance_tables, (u32)o->instance_entries, (u32)o->instance_runs, shared);
  // A fresh arena's pages read zero: the entries are not cleared (that would commit them all).
  m->table_units = o->instance_entries ? (u64*)arena_alloc(inst, 8 * o->instance_entries, 64, 0) : nullptr;
  // 3: geometry pool and the submesh table
  renderer_geometry_create(r);
  // 4: material data and the material buffer
  Arena* mat = renderer_pool_arena(r, (o->mat + 2050) * 32, 4096, nullptr);
  Allocator* mat_alloc = arena_alloc_record(r, mat);
  GpuStagedBufferDesc sd = {};
  sd.kind = GPU_BUFFER_STORAGE;
  sd.stride = 4;
  sd.initial_count = (u32)o->material_words_initial;
  sd.max_count = (u32)o->material_words_max;
  sd.max_allocations = (u32)o->mat;
  sd.name = "renderer: material buffer";
  sd.allocator = mat_alloc;
  sd.raise_setting = "RendererInitDesc.material_buffer_reserve";
  gpu_staged_buffer_create(&r->material_buffer, &sd);
  GpuStagedBufferDesc dd = {};
  dd.kind = GPU_BUFFER_STORAGE;
  dd.stride = 64;
  dd.initial_count = (u32)o->draw_data_initial;
  dd.max_count = (u32)o->draw_data_max;
  dd.name = "renderer: draw data buffer";
  dd.raise_setting = "RendererInitDesc.max_submesh_instances";
  gpu_staged_buffer_create(&r->draw_data, &dd);
  // 5: transforms
  Arena* tr = renderer_pool_arena(r, 4u << 20, 4096, nullptr);
  make_stream(r, &r->transforms, "renderer: transforms (offset pool, cur+prev)", o->transforms_initial, o->transforms_max, arena_alloc_record(r, tr));
}

// 6-9. The instance arrays (transform ranges, the batch region, slot bitmaps and side arrays),
// the instance batches, the instance materials and the instance index list.
static void pools_instance_arrays(RendererState* r, const RendererPoolPlan* o) {
  Arena* arrays = renderer_pool_arena(r, o->instance_arrays_arena, 64 * 1024, "renderer: instance arrays");
  Allocator* arrays_alloc = arena_alloc_record(r, arrays);
  oa_init(&r->transform_ranges, (u32)(12 * o->t), (u32)o->t, arrays_alloc);
  if (o->b) {
    r->batch_slots = (u8*)arena_take(arrays, o->b);
    u32 ok = gpu_staged_buffer_ensure(&r->draw_data, (u32)(o->si + o->b));
    ok &= gpu_stream_buffer_ensure_count(&r->transforms, (u32)(12 * (o->t + o->b))) ? 1u : 0u;
    if (!ok) LOG_ERROR(RCH, "renderer: instance batch region of % instances could not be committed", o->b);
  }
  // 7: instance batches
  Arena* batches = renderer_pool_arena(r, o->batches_arena, 4096, "renderer: instance batches");
  arena_take(batches, o->ib * 60);
  arena_take(batches, o->ib * 8);
  if (o->b) oa_init(&r->batch_ranges, (u32)o->b, (u32)(2 * o->ib + 1), arena_alloc_record(r, batches));
  r->draw_slot_bitmap = (u64*)arena_take(arrays, 8 * ((o->si + 63) / 64));
  r->model_instance_marks = (f64*)arena_alloc(arrays, 8 * o->mi, 8, 0);
  for (u64 i = 0; i < o->mi; i++) r->model_instance_marks[i] = 2e300;
  static const u32 slot_bytes[4] = {8, 40, 24, 24};
  for (u32 k = 0; k < 4; k++) r->slot_arrays[k] = (u8*)arena_take(arrays, slot_bytes[k] * o->si);
  // 8: instance materials
  Arena* im = renderer_pool_arena(r, 16 * o->si + 16 * 1024, 64 * 1024, "renderer: instance materials");
  r->instance_materials[0] = (u8*)arena_take(im, 8 * o->si);
  r->instance_materials[1] = (u8*)arena_alloc(im, 4 * o->si, 8, 0);
  r->instance_materials[2] = (u8*)arena_alloc(im, 4 * o->si, 8, 0);
  // 9: instance indices
  Arena* idx = renderer_pool_arena(r, 4u << 20, 4096, nullptr);
  make_stream(r, &r->instance_indices, "renderer: instance indices buffer", o->indices_initial, o->indices_max, arena_alloc_record(r, idx));
}

// 10-17. Handle arrays of the scene records, each alone in its arena so that it doubles in place
// up to its capacity, the material dedup table, the view identity indices and the instance
// tables' record.
static void pools_scene_records(RendererState* r, const RendererPoolPlan* o, PoolsMade* m) {
  Allocator* shared = &r->allocator;
  Allocator* submesh_alloc = handle_pool(r, o->sm, sizeof(RendererSubmesh));
  handle_array_init(&r->submeshes, first_slots(64, o->sm), (u32)o->sm, submesh_alloc);
  m->material_handle_alloc = handle_pool(r, o->mat, sizeof(MaterialHandleRecord));
  m->material_alloc = handle_pool(r, o->mat, sizeof(RendererMaterial));
  Arena* dedup = renderer_pool_arena(r, 16 * o->mat + 8 * o->dedup_slots + 16 * 1024, 4096, "renderer: material dedup");
  r->dedup_table = (u64*)arena_alloc(dedup, 8 * o->dedup_slots, 8, 0);
  memset(r->dedup_table, 0xFF, 8 * o->dedup_slots);
  r->dedup_mask = o->dedup_slots - 1;
  arena_take(dedup, 16 * o->mat);
  m->instance_alloc = handle_pool(r, o->si, sizeof(RendererSubmeshInstance));
  // 15: the view identity indices 0 .. SI - 1, built in scratch memory
  {
    Arena* tmp = arena_create_loc(4 * o->si + 4096, 0, __FILE__, __LINE__);
    u32* ids = (u32*)arena_alloc(tmp, 4 * o->si, 4, 0);
    for (u32 i = 0; i < o->si; i++) ids[i] = i;
    GpuBufferDesc vd = {};
    vd.type = GPU_BUFFER_STORAGE;
    vd.usage = GPU_USAGE_STATIC;
    vd.size = (u32)(4 * o->si);
    vd.stride = 4;
    vd.data = ids;
    vd.label = "renderer: view identity indices";
    r->view_identity = gpu_make_buffer(&vd);
    arena_destroy(tmp);
  }
  // 16..22
  Allocator* model_alloc = handle_pool(r, o->mo, sizeof(RendererModel));
  Allocator* model_instance_alloc = handle_pool(r, o->mi, sizeof(RendererModelInstance));
  {
    // The instance tables' record, made here so that its arrays are the pools' (the instance
    // module finds it made).
    RendererInstanceTables* t = (RendererInstanceTables*)shared->alloc(shared->ctx, sizeof(RendererInstanceTables), 64, 1);
    handle_array_init(&t->submesh_instances, first_slots(64, o->si), (u32)o->si, m->instance_alloc);
    handle_array_init(&t->models, first_slots(16, o->mo), (u32)o->mo, model_alloc);
    handle_array_init(&t->model_instances, first_slots(64, o->mi), (u32)o->mi, model_instance_alloc);
    t->table_units = m->table_units;
    t->override_bits = (u64*)shared->alloc(shared->ctx, 8 * ((o->si + 63) / 64) + 8, 16, 1);
    r->instance_state = t;
  }
}

// 18-22. The pipeline entry list, the texture map, the per-model asset records and the table of
// uploaded model assets.
static void pools_lookup_tables(RendererState* r, const RendererPoolPlan* o) {
  // 18: the pipeline entry list, alone in its arena (it doubles in place from 16 entries)
  r->pipeline_entry_allocator = arena_alloc_record(r, renderer_pool_arena(r, 1u << 20, 4096, nullptr));
  r->pipeline_entry_cap = (u32)((1u << 20) / sizeof(RendererPipelineEntry));
  renderer_pool_arena(r, 1u << 20, 4096, nullptr);
  Arena* tex = renderer_pool_arena(r, 64u << 20, 64 * 1024, nullptr);
  r->texture_map = (u64*)arena_alloc(tex, 256 * 8, 8, 0);
  memset(r->texture_map, 0xFF, 256 * 8);
  r->texture_map_mask = 255;
  arena_take(tex, 64 * 16 + 64 * 32);
  // 21: per model slot, the asset it was uploaded from and the model (zeroed; slots stay below MO)
  Arena* per_model = renderer_pool_arena(r, 16 * o->mo + 64 * 1024, 4096, nullptr);
  r->model_asset_records = (u64*)arena_take(per_model, 16 * o->mo);
  // 22: the uploaded model assets, 1024 zeroed 16-byte records at first, doubling in place
  {
    Allocator* a = arena_alloc_record(r, renderer_pool_arena(r, 64u << 20, 64 * 1024, nullptr));
    RendererInstanceTables* t = r->instance_state;
    t->uploaded_allocator = a;
    t->uploaded = (u64*)a->alloc(a->ctx, 16 * 1024, 16, 1);
    t->uploaded_count = 1024;
  }
}

// 25-27. The draw template list and its free list, each doubling in place in its arena up to the
// 65535 templates a u16 index names, and the template hash.
static void pools_templates(RendererState* r, PoolsMade* m) {
  u64 tb = 65535 * (u64)sizeof(RendererDrawTemplate) + 4096, fb = 65535 * 4 + 4096;
  m->template_alloc = arena_alloc_record(r, renderer_pool_arena(r, tb > 5246896 ? tb : 5246896, 4096, "renderer: draw templates"));
  m->template_free_alloc = arena_alloc_record(r, renderer_pool_arena(r, fb, 4096, "renderer: draw template free list"));
  m->template_hash_arena = renderer_pool_arena(r, 2101248, 4096, "renderer: draw template hash");
  r->template_hash = (u64*)arena_alloc(m->template_hash_arena, 256 * 8, 8, 0);
  memset(r->template_hash, 0xFF, 256 * 8);
  m->hash_first = r->template_hash;
}

// The material tables (made with the dedup table and the template hash): their two handle arrays
// move, still empty, into their pools, and the template lists take theirs.
static void pools_material_tables(RendererState* r, const PoolsMade* m) {
  RendererMaterialTables* mt = renderer_material_tables(r);
  handle_array_init(&mt->handles, first_slots(64, mt->max_materials), mt->max_materials, m->material_handle_alloc);
  handle_array_init(&mt->data, first_slots(16, mt->max_materials), mt->max_materials, m->material_alloc);
  if (!mt->templates) mt->template_allocator = m->template_alloc;
  if (!mt->template_free) mt->template_free_allocator = m->template_free_alloc;
  if (r->template_hash == m->hash_first) mt->template_hash_allocator = arena_alloc_record(r, m->template_hash_arena);
}

void renderer_pools_create(RendererState* r, RendererInitDesc* desc) {
  RendererPoolPlan* o = &r->plan;
  renderer_pool_plan_check(o);
  PoolsMade m = {};
  pools_buffers(r, o, &m);
  pools_instance_arrays(r, o);
  pools_scene_records(r, o, &m);
  pools_lookup_tables(r, o);
  // 23, 24: the global bucket list and its hash
  renderer_bucket_pools_create(r);
  pools_templates(r, &m);
  // 28: transparent scratch (three blocks of the shared arena, then the draw list in its own)
  renderer_transparent_pool_create(r);
  // 29: per-lane tables, one record per lane counted, each list in its own arena
  renderer_lane_scratch_create(r);
  pools_material_tables(r, &m);
  (void)desc;
}

void renderer_bone_palette_create(RendererState* r) {
  RendererPoolPlan* o = &r->plan;
  Arena* bp = renderer_pool_arena(r, 8u << 20, 4096, "renderer: bone palette");
  Allocator* a = arena_alloc_record(r, bp);
  GpuStreamBufferDesc d = {};
  d.kind = GPU_BUFFER_STORAGE;
  d.stride = 48;
  d.initial_count = (u32)o->palette_entries;
  d.reserve_count = (u32)o->palette_entries;
  d.allocator = a;
  d.name = "renderer: bone palette";
  gpu_stream_buffer_create(&r->bone_palette, &d);
  static const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  gpu_stream_buffer_write(&r->bone_palette, 0, identity, 1);
  if (o->palette_entries > o->palette_slots) gpu_stream_buffer_write(&r->bone_palette, (u32)o->palette_slots, identity, 1);
  oa_init(&r->palette_cpu, (u32)o->bo, (u32)(o->sk + 64), a);
  if (o->gb) oa_init(&r->palette_gpu, (u32)o->gb, (u32)(o->sk + 64), a);
}

void* renderer_blendshape_system_create(Allocator* a, const RendererBlendshapeDesc* bs, u32 gm, GpuBuffer neutral) {
  RendererBlendshapeSystem* s = (RendererBlendshapeSystem*)a->alloc(a->ctx, sizeof(RendererBlendshapeSystem), 16, 1);
  RendererBlendshapeDesc d = bs ? *bs : RendererBlendshapeDesc{};
  s->max_meshes = d.max_meshes ? d.max_meshes : 64;
  s->max_instances = d.max_instances ? d.max_instances : 256;
  u32 w = d.max_targets ? d.max_targets : 4096;
  s->cpu_slots = w;
  s->gpu_start = gm ? (u32)round4096(w) : w;
  s->total_slots = gm ? (u32)(round4096(w) + round4096(gm)) : w;
  s->data_initial = (u64)(d.data_reserve_u32 ? d.data_reserve_u32 : 65536) + 4 * (u64)(d.delta_reserve ? d.delta_reserve : 262144);
  s->data_max = d.data_max_u32 ? d.data_max_u32 : 16 * s->data_initial;
  if (s->data_max < s->data_initial) s->data_max = s->data_initial;
  s->neutral = neutral;
  s->mesh_free = -1;
  s->instance_free = -1;
  oa_init(&s->cpu_weights, w, s->max_instances, a);
  if (gm) oa_init(&s->gpu_weights, gm, s->max_instances, a);
  s->allocator = a;
  s->has_gpu_weights = gm ? 1 : 0;
  return s;
}
