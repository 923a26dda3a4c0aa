// Models and model instances: one-mesh models made from submeshes, the LOD rows of a model
// instance in the instance tables (one submesh instance per submesh of the row's model), the row
// switches the prepare stage and the setters use, and the creation, destruction and movement of
// model instances with their palettes (owned, GPU-written or borrowed from a lender that keeps its
// range reserved until its last borrower goes).
#include <float.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

// Turns registered submeshes into models and places models in the scene as instances whose rows
// expand into submesh instances. model_instantiate settles the palette first, then reserves a
// transform range and has model_instance_build_lod_row fill row 0 and patch the per-instance draw
// records; renderer_destroy_model_instance gives the same pieces back. The row functions, the
// setters and the orphan list work on state shared through RendererState: the instance tables, the
// offset allocators and the staged draw data. Handles carry their slot in the low 32 bits, and a
// zero high half is read as "no handle". Records live inside growable arrays, so the order of
// allocations and pointer uses matters.
static const char* RCH = "rendering";
// All ones marks a missing joint, palette or search result, because 0 is a valid value for each of
// them.
static constexpr u32 NONE = 0xFFFFFFFFu;
// The largest finite f32, so no finite coverage can exceed row 0's switch value.
static constexpr f32 ROW0_COVERAGE = 3.4028235e38f;

static RendererInstanceTables* tables(RendererState* r) { return renderer_instance_tables(r); }

// ---- models --------------------------------------------------------------------------------------

u64 create_model(RendererState* r, const u64* entries, u32 count, u32 extra) {
  RendererInstanceTables* t = tables(r);
  QX_ASSERTF(count != 0, "create_model: empty submesh list");
  Allocator* a = &r->allocator;
  RendererModelMesh* mesh = (RendererModelMesh*)a->alloc(a->ctx, sizeof(RendererModelMesh), 16, 1);
  u64* list = (u64*)a->alloc(a->ctx, 8ull * count, 16, 1);
  // The list is sized exactly for count entries and starts empty; the loop below fills it. Its
  // null allocator marks storage that is not meant to grow.
  mesh->submeshes = RendererList<u64>{count, 0, 0, list, nullptr};
  // Without a joint, model_instance_build_lod_row passes the model instance's shared transform
  // range on to these submeshes.
  mesh->attach_joint = NONE;
  mesh->attach_local[0] = mesh->attach_local[5] = mesh->attach_local[10] = mesh->attach_local[15] = 1.0f;
  RendererModel m = {};
  // An inverted box lets the first submesh replace both ends without a special case. Submeshes
  // spanning x 0..2 and -1..1 end up as -1..2.
  for (u32 k = 0; k < 3; k++) m.bounds_min[k] = FLT_MAX, m.bounds_max[k] = -FLT_MAX;
  for (u32 i = 0; i < count; i++) {
    RendererSubmesh* s = handle_array_get(&r->submeshes, entries[2 * i]);
    QX_ASSERTF(s, "create_model: invalid submesh handle (%)", i);
    // This writes to the shared submesh record, not to a copy for this model, so rows built later
    // from other models using the same submesh pick up the material too.
    if (entries[2 * i + 1] >> 32) s->material = entries[2 * i + 1];
    list[mesh->submeshes.count++] = entries[2 * i];
    const f32 lo[3] = {s->range.bounds.min.x, s->range.bounds.min.y, s->range.bounds.min.z};
    const f32 hi[3] = {s->range.bounds.max.x, s->range.bounds.max.y, s->range.bounds.max.z};
    for (u32 k = 0; k < 3; k++) {
      if (lo[k] < m.bounds_min[k]) m.bounds_min[k] = lo[k];
      if (hi[k] > m.bounds_max[k]) m.bounds_max[k] = hi[k];
    }
  }
  m.meshes = RendererList<RendererModelMesh>{1, 1, 0, mesh, a};
  m.extra = extra;
  // With no max_capacity set, the present capacity is the limit, so the insert below then needs a
  // free slot in the array as it stands.
  u32 limit = t->models.max_capacity ? t->models.max_capacity : t->models.capacity;
  QX_ASSERTF(t->models.count < limit, "renderer: model count exceeds max_models (%)", limit);
  return handle_array_alloc(&t->models, &m);
}

// Reads instance_state directly and so returns null while there are no instance tables.
RendererModel* renderer_get_model(RendererState* r, u64 model) {
  return r->instance_state ? handle_array_get(&r->instance_state->models, model) : nullptr;
}

u32 model_morph_target_count(const RendererModel* m) {
  u32 n = 0;
  for (u32 i = 0; m && i < m->meshes.count; i++) n += m->meshes.items[i].morph_target_count;
  return n;
}

// Hands out storage in 8-byte units, rounded up: 3 items of 12 bytes are 36 bytes and take 5
// units. A request for zero bytes still takes one unit, so the caller has a real range to free in
// either case. The caller must keep *out, which is what oa_free needs later; its low 32 bits are
// the unit offset behind the returned pointer.
void* renderer_instance_tables_alloc(RendererState* r, u32 count, u32 size, u64* out) {
  RendererInstanceTables* t = tables(r);
  u64 bytes = (u64)count * size;
  u32 units = bytes ? (u32)((bytes + 7) / 8) : 1;
  OffsetAllocation a = oa_alloc(&r->instance_tables, units);
  QX_ASSERTF(a != OA_NO_SPACE, "renderer: model instance tables full; raise RendererInitDesc.max_model_instances or max_submesh_instances");
  *out = a;
  return t->table_units + (u32)a;
}

// The default material of a mesh without its own: blendshape, skinned or static.
static u64 renderer_default_material_for(RendererState* r, u32 skinned, bool blendshapes) {
  return renderer_default_material_for_mesh(r, skinned, blendshapes ? 1u : 0u);
}

// ---- LOD rows ------------------------------------------------------------------------------------

RendererList<ModelInstanceLodMesh>* model_instance_build_lod_row(RendererList<ModelInstanceLodMesh>* out, RendererState* r,
                                                                 u64 model, u32 palette, const RendererTransform* tr,
                                                                 const u64* shared, u32 lod_index, u32 visible,
                                                                 u32 casts_shadow, u32 static_shadow, u8 view_mask,
                                                                 i16 sort_priority, u32 gpu_weights, u64* out_table) {
  // Creates one entry per mesh and one submesh instance per submesh, with the lists stored in
  // fixed ranges of the instance tables. A model handle that does not resolve gives an empty row
  // that still owns a one-unit table, so the result must go through model_instance_free_lod_row
  // either way.
  RendererInstanceTables* t = tables(r);
  RendererModel* m = handle_array_get(&t->models, model);
  const u32 mesh_count = m ? m->meshes.count : 0;
  out->capacity = mesh_count;
  out->count = 0;
  out->maximum = 0;
  out->allocator = nullptr;
  out->items = (ModelInstanceLodMesh*)renderer_instance_tables_alloc(r, mesh_count, sizeof(ModelInstanceLodMesh), out_table);
  // The row index goes into bits 8 to 10 of a draw record word and is capped at 7 to stay inside
  // them: row 2 gives 0x200, row 9 gives 0x700.
  const u32 lod_bits = (lod_index < 7 ? lod_index : 7) << 8;
  f32 model_box[6] = {};
  if (m) {
    memcpy(model_box, m->bounds_min, 12);
    memcpy(model_box + 3, m->bounds_max, 12);
  }
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  for (u32 mi = 0; mi < mesh_count; mi++) {
    // The mesh may move when the model array grows: only reads happen below, none grow it.
    const RendererModelMesh* mesh = &m->meshes.items[mi];
    const u32 n = mesh->submeshes.count;
    ModelInstanceLodMesh e = {};
    // A mesh without submeshes still reserves one handle, so e.storage is a range that can be
    // freed like the others.
    u64* handles = (u64*)renderer_instance_tables_alloc(r, n ? n : 1, 8, &e.storage);
    e.instances = RendererList<u64>{n, 0, 0, handles, nullptr};
    for (u32 k = 0; k < n; k++) {
      const u64 sh = mesh->submeshes.items[k];
      RendererSubmesh* sub = handle_array_get(&r->submeshes, sh);
      RendererSubmeshInstanceDesc d = {};
      d.submesh = sh;
      // A submesh that only carries the static default takes its mesh's kind of default
      // (blendshapes are known per mesh, not per submesh).
      const bool blendshapes = (mesh->blendshapes >> 32) != 0;
      // True when the submesh holds the plain static default but its mesh is skinned or has
      // blendshapes; the material is then chosen by mesh kind below, as if the submesh had none.
      const bool static_default = sub && sub->material == r->default_material && (mesh->skinned || blendshapes);
      if (sub && (sub->material >> 32) && !static_default) d.material = sub->material;
      else d.material = renderer_default_material_for(r, mesh->skinned, blendshapes);
      d.transform = *tr;
      d.casts_shadow = (i32)casts_shadow;
      d.static_shadow = (i32)static_shadow;
      d.sort_priority = sort_priority;
      d.view_mask = view_mask;
      // Bones can carry vertices outside a submesh's own bounds, so a skinned submesh gets the box
      // of the whole model.
      d.bounds = mesh->skinned ? model_box : nullptr;
      // Rigid meshes get no palette even when the model instance has one.
      d.borrowed_palette = (mesh->skinned && palette != NONE) ? &palette : nullptr;
      // Only meshes without an attach joint are given the model instance's transform range; a mesh
      // on a joint passes null here.
      u64 h = instantiate(r, &d, mesh->attach_joint == NONE ? shared : nullptr);
      handles[e.instances.count++] = h;
      // A draw record is 16 words, indexed by the low half of the instance handle, so slot 3
      // starts at word 48.
      u32* w = (u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * (u32)h;
      w[14] |= lod_bits;
      gpu_staged_buffer_mark_dirty(&r->draw_data, (u32)h, 1);
      // Hidden rows are built in full and then switched off, so showing one later takes no more
      // than a flag change.
      if (!visible) renderer_get_submesh_instance(r, h)->flags &= (u8)~RENDERER_INSTANCE_VISIBLE;
    }
    if (mesh->blendshapes >> 32) {
      // One weight instance serves the whole mesh. It stays 0 when there is no blendshape system
      // or creation fails; the row is still completed, and renderer_row_lacks_weights lets the
      // caller detect the gap.
      e.blendshape_instance = bs ? blendshapes_instance_create(bs, mesh->blendshapes, gpu_weights) : 0;
      const BlendshapeInstance* bi = e.blendshape_instance ? handle_array_get(&bs->instances, e.blendshape_instance) : nullptr;
      e.weights_offset = bi ? bi->weights_offset : 0;
      // A second pass over the submeshes is needed because the weights offset is known only now.
      // Words 12 and 13 take the submesh's blendshape offset and the mesh's weights offset.
      for (u32 k = 0; k < n; k++) {
        RendererSubmesh* sub = handle_array_get(&r->submeshes, mesh->submeshes.items[k]);
        u32 slot = (u32)handles[k];
        u32* w = (u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * slot;
        w[12] = sub ? sub->blendshape_offset : 0;
        w[13] = e.weights_offset;
        gpu_staged_buffer_mark_dirty(&r->draw_data, slot, 1);
      }
    }
    e.morph_target_count = mesh->morph_target_count;
    out->items[out->count++] = e;
  }
  return out;
}

// Release runs from the inside out: the submesh instances first, since their handles are read from
// e->storage, then that storage, and last the table that holds the mesh entries themselves. The
// ModelInstanceLod record is not part of the table and stays with the caller, left with no meshes.
void model_instance_free_lod_row(RendererState* r, ModelInstanceLod* row) {
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  for (u32 i = 0; i < row->meshes.count; i++) {
    ModelInstanceLodMesh* e = &row->meshes.items[i];
    for (u32 k = 0; k < e->instances.count; k++) renderer_destroy_submesh_instance(r, e->instances.items[k]);
    if ((e->blendshape_instance >> 32) && bs) blendshapes_instance_free(bs, e->blendshape_instance);
    oa_free(&r->instance_tables, e->storage);
  }
  oa_free(&r->instance_tables, row->table);
  row->meshes.count = 0;
}

// The table holds asset and model pairs indexed by the asset's slot. Comparing the whole asset
// handle rejects an older or newer asset that uses the same slot; such a miss returns 0.
u64 renderer_find_uploaded_model(RendererState* r, u64 asset) {
  RendererInstanceTables* t = r->instance_state;
  u32 slot = (u32)asset;
  if (!t || !(asset >> 32) || slot >= t->uploaded_count || t->uploaded[2ull * slot] != asset) return 0;
  return t->uploaded[2ull * slot + 1];
}

void renderer_set_uploaded_model(RendererState* r, u64 asset, u64 model) {
  RendererInstanceTables* t = tables(r);
  u32 slot = (u32)asset;
  if (slot >= t->uploaded_count) {
    // Capacity doubles from 16 until the slot fits: slot 40 goes 16, 32, 64.
    u32 n = t->uploaded_count ? t->uploaded_count : 16;
    while (n <= slot) n *= 2;
    const Allocator* a = t->uploaded_allocator ? t->uploaded_allocator : &r->allocator;
    t->uploaded = (u64*)a->realloc(a->ctx, t->uploaded, 16ull * n, 0);
    // The new tail must be zeroed, because a zero asset is what makes an unused slot miss in
    // renderer_find_uploaded_model.
    memset(t->uploaded + 2ull * t->uploaded_count, 0, 16ull * (n - t->uploaded_count));
    t->uploaded_count = n;
  }
  // Recording model 0 clears the key as well, which removes the entry.
  t->uploaded[2ull * slot] = model ? asset : 0;
  t->uploaded[2ull * slot + 1] = model;
}

// A model handle set directly in the entry wins; otherwise the entry's asset is looked up among
// the uploaded models, giving 0 if it has not been uploaded.
static u64 entry_model(RendererState* r, const RendererLodEntry* e) {
  u64 model;
  memcpy(&model, &e->model, 8);
  if (model >> 32) return model;
  u64 asset;
  memcpy(&asset, &e->asset, 8);
  return renderer_find_uploaded_model(r, asset);
}

u32 model_instance_lod_entry_matches(RendererState* r, const ModelInstanceLod* row, const RendererLodEntry* entry) {
  u64 m = entry_model(r, entry);
  // The high-half test keeps an unresolved entry from matching a row whose model is also 0.
  return (m >> 32) && m == row->model ? 1u : 0u;
}

// Visits the row's submesh instances mesh by mesh, passing over handles that no longer resolve, so
// the callbacks get a valid pointer.
template <typename F>
static void each_row_instance(RendererState* r, ModelInstanceLod* row, F f) {
  for (u32 i = 0; i < row->meshes.count; i++) {
    ModelInstanceLodMesh* e = &row->meshes.items[i];
    for (u32 k = 0; k < e->instances.count; k++) {
      RendererSubmeshInstance* s = renderer_get_submesh_instance(r, e->instances.items[k]);
      if (s) f(e->instances.items[k], s);
    }
  }
}

void model_instance_push_lod_transforms(RendererState* r, RendererModelInstance* mi, u32 row) {
  // current_lod equals the row count while the instance is culled by coverage, so an index one
  // past the end is an expected input here and in the two row switches below.
  if (row >= mi->lods.count) return;
  each_row_instance(r, &mi->lods.items[row], [&](u64 h, RendererSubmeshInstance* s) {
    // Submesh instances given their own transform by renderer_model_instance_set_slot_transforms
    // lack this flag and keep their placement when the model moves.
    if (s->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) renderer_submesh_instance_set_transform(r, h, &mi->transform);
  });
}

// Changes the submesh instances but not the row's row_flags; the caller must update that copy, as
// model_instance_refresh_lod_flags does.
void model_instance_set_lod_row_flags(RendererState* r, RendererModelInstance* mi, u32 row, u8 flags) {
  if (row >= mi->lods.count) return;
  each_row_instance(r, &mi->lods.items[row], [&](u64, RendererSubmeshInstance* s) {
    if (s->shadow_bits != flags) s->shadow_bits = flags;
  });
}

void model_instance_set_lod_row_visible(RendererState* r, RendererModelInstance* mi, u32 row, u32 visible) {
  if (row >= mi->lods.count) return;
  // A row of a hidden model instance cannot be switched on; the request is combined with the
  // instance's own visibility.
  const bool v = visible && mi->visible;
  each_row_instance(r, &mi->lods.items[row], [&](u64, RendererSubmeshInstance* s) {
    s->flags = (u8)(v ? s->flags | RENDERER_INSTANCE_VISIBLE : s->flags & ~RENDERER_INSTANCE_VISIBLE);
  });
}

void model_instance_refresh_lod_flags(RendererState* r, RendererModelInstance* mi) {
  // Bit 7 is set when the model is hidden but should still cast its shadow. It goes to the current
  // row alone: with current_lod 1, row 1 gets 0x8F and the others 0x0F.
  const u8 h = (!mi->visible && mi->hidden_shadow && mi->casts_shadow) ? 0x80 : 0;
  for (u32 i = 0; i < mi->lods.count; i++) {
    u8 want = (u8)(i == mi->current_lod ? 0x0F | h : 0x0F);
    // row_flags remembers what was last pushed, so unchanged rows skip the walk over their submesh
    // instances.
    if (want != mi->lods.items[i].row_flags) {
      model_instance_set_lod_row_flags(r, mi, i, want);
      mi->lods.items[i].row_flags = want;
    }
  }
  mi->lod_flags_altered = 0;
}

void renderer_report_gpu_morph_weights(RendererState* r, const char* name, const RendererModel* m) {
  // Separates a limit that was never configured from a pool that has run out, since the two need
  // different advice.
  if (r->desc && r->desc->max_gpu_morph_weights == 0)
    LOG_ERROR(RCH, "%: a gpu_animated model with morph targets needs RendererInitDesc.max_gpu_morph_weights", name);
  else
    LOG_ERROR(RCH, "%: GPU morph weights full, % needed (raise RendererInitDesc.max_gpu_morph_weights)", name,
              model_morph_target_count(m));
}

// True when a mesh with morph targets got no weight instance in the row.
u32 renderer_row_lacks_weights(RendererState* r, const RendererModel* m, const ModelInstanceLod* row) {
  (void)r;
  // Row entries are built in mesh order, so index i names the same mesh in both lists. A null
  // model reports nothing missing.
  for (u32 i = 0; m && i < m->meshes.count && i < row->meshes.count; i++)
    if ((m->meshes.items[i].blendshapes >> 32) && !(row->meshes.items[i].blendshape_instance >> 32)) return 1;
  return 0;
}

// ---- model instances -----------------------------------------------------------------------------

RendererModelInstance* renderer_get_model_instance(RendererState* r, u64 handle) {
  return r->instance_state ? handle_array_get(&r->instance_state->model_instances, handle) : nullptr;
}

// Returns null for a handle that does not resolve or a slot at or beyond plan.mi, the bound used
// for the marks array.
f64* renderer_model_instance_stamp(RendererState* r, u64 handle) {
  if (!renderer_get_model_instance(r, handle) || (u32)handle >= r->plan.mi) return nullptr;
  return &r->model_instance_marks[(u32)handle];
}

static void mark(RendererState* r, u64 handle) {
  f64* s = renderer_model_instance_stamp(r, handle);
  if (s) *s = -1.0;
}

// A scale of zero on all three axes is taken as an unset transform and replaced by identity,
// translation included. A scale such as (1, 0, 1) is kept. This applies at instantiation;
// renderer_model_instance_set_transform stores what it is given.
static void fix_identity(RendererTransform* t) {
  if (t->scale[0] == 0.0f && t->scale[1] == 0.0f && t->scale[2] == 0.0f) {
    *t = RendererTransform{};
    t->rotation[3] = 1.0f;
    t->scale[0] = t->scale[1] = t->scale[2] = 1.0f;
  }
}

// The checks that can return 0 come before the transform range, rows and handle are taken, and the
// GPU palette is the last of them, so those early exits have nothing to give back. The one later
// failure, missing morph weights, undoes everything through renderer_destroy_model_instance.
u64 model_instantiate(RendererState* r, const RendererModelInstanceDesc* desc) {
  RendererInstanceTables* t = tables(r);
  RendererModel* m = handle_array_get(&t->models, desc->model);
  QX_ASSERTF(m, "model_instantiate: invalid model handle");
  RendererModelInstance mi = {};
  mi.model = desc->model;
  mi.transform = desc->transform;
  fix_identity(&mi.transform);
  memcpy(mi.local_bounds, m->bounds_min, 12);
  memcpy(mi.local_bounds + 3, m->bounds_max, 12);
  renderer_transform_box(&mi.transform, mi.local_bounds, mi.world_bounds);
  memcpy(mi.last_bounds, mi.world_bounds, 24);
  // Written as a greater-than test so that negative values and NaN both become 0.
  mi.cull_coverage = desc->cull_coverage > 0.0f ? desc->cull_coverage : 0.0f;
  mi.lod_ignores_quality = desc->lod_ignores_quality;
  mi.visible = 1;
  // With shadows disabled in the renderer both shadow flags start at 0, whatever the description
  // asks for.
  mi.casts_shadow = r->shadows_enabled && desc->casts_shadow ? 1 : 0;
  mi.static_shadow = r->shadows_enabled && desc->static_shadow ? 1 : 0;
  mi.sort_priority = desc->sort_priority;
  mi.view_mask = desc->view_mask ? desc->view_mask : 1;
  mi.palette_base = NONE;
  mi.palette_bones = m->skin_matrix_count;
  mi.extra_bones = desc->extra_bones;
  mi.gpu_animated = desc->gpu_animated;
  mi.palette_range = OA_NO_SPACE;
  RendererModelInstance* lender = nullptr;
  if (desc->bone_source) {
    lender = handle_array_get(&t->model_instances, desc->bone_source);
    QX_ASSERTF(lender && lender->palette_base != NONE, "instantiate: bone_source owns no palette");
    QX_ASSERTF(desc->extra_bones == 0, "instantiate: a borrowed palette cannot carry extra bones");
    // The base and bone count are copied but palette_range stays OA_NO_SPACE, so the borrower
    // holds no range of its own to free.
    mi.palette_base = lender->palette_base;
    mi.palette_bones = lender->palette_bones;
    mi.palette_borrowed = 1;
    mi.bone_source = desc->bone_source;
  } else if (desc->gpu_animated) {
    if (!m->has_skeleton || desc->extra_bones) {
      LOG_ERROR(RCH, "renderer: a gpu_animated instance needs a model with a skeleton and no extra bones");
      return 0;
    }
    if (r->plan.gb == 0) {
      LOG_ERROR(RCH, "renderer: a gpu_animated instance needs RendererInitDesc.max_gpu_bones");
      return 0;
    }
    if (r->desc && r->desc->max_gpu_morph_weights == 0 && model_morph_target_count(m)) {
      LOG_ERROR(RCH, "%: a gpu_animated model with morph targets needs RendererInitDesc.max_gpu_morph_weights", "renderer");
      return 0;
    }
    // A skeleton with no skin matrices is treated like a full palette, because the allocator is
    // not asked for zero bones.
    OffsetAllocation pa = mi.palette_bones ? oa_alloc(&r->palette_gpu, mi.palette_bones) : OA_NO_SPACE;
    if (pa == OA_NO_SPACE) {
      LOG_ERROR(RCH, "renderer: GPU bone palette full, % more needed (raise RendererInitDesc.max_gpu_bones)", m->skin_matrix_count);
      return 0;
    }
    mi.palette_range = pa;
    // The allocator counts from the start of the GPU-written part, so the base is shifted: with a
    // part starting at 4096, allocation 32 gives base 4128.
    mi.palette_base = (u32)r->plan.palette_gpu_start + (u32)pa;
  } else if ((m->has_skeleton || desc->extra_bones) && mi.palette_bones + desc->extra_bones) {
    // Extra bones share one range with the model's own, and a model without a skeleton can still
    // get a palette from extra bones alone.
    u32 n = mi.palette_bones + desc->extra_bones;
    OffsetAllocation pa = oa_alloc(&r->palette_cpu, n);
    bone_palette_check_alloc(r, pa, n);
    mi.palette_range = pa;
    mi.palette_base = (u32)pa;
    // The bones start as identities, so the instance has defined matrices before any pose is
    // written.
    renderer_palette_write_identity(r, mi.palette_base, n);
  }
  u32 limit = t->model_instances.max_capacity ? t->model_instances.max_capacity : t->model_instances.capacity;
  QX_ASSERTF(t->model_instances.count < limit, "renderer: model instance count exceeds max_model_instances (%)", limit);
  OffsetAllocation ta = oa_alloc(&r->transform_ranges, 12);
  QX_ASSERTF(ta != OA_NO_SPACE, "renderer: transform pool overflow (bump max_transform_records)");
  gpu_stream_buffer_ensure_count(&r->transforms, (u32)ta + 12);
  mi.transform_range = ta;
  mi.transform_slot = (u32)ta;
  // At least one row is reserved, so row 0 fits even when the plan gives no LOD count.
  const u32 max_lods = (u32)(r->plan.l ? r->plan.l : 1);
  mi.lods.items = (ModelInstanceLod*)renderer_instance_tables_alloc(r, max_lods, sizeof(ModelInstanceLod), &mi.lods_range);
  mi.lods.capacity = max_lods;
  ModelInstanceLod row = {};
  model_instance_build_lod_row(&row.meshes, r, desc->model, mi.palette_base, &mi.transform, &mi.transform_range, 0, 1,
                               mi.casts_shadow, mi.static_shadow, mi.view_mask, mi.sort_priority, mi.gpu_animated, &row.table);
  row.model = desc->model;
  row.switch_coverage = ROW0_COVERAGE;
  row.row_flags = 0x0F;
  mi.lods.items[mi.lods.count++] = row;
  // Counted only once the early exits are past, and before the insert below, since lender points
  // into the same array and that array may move when it grows.
  if (lender) lender->borrowers++;
  u64 h = handle_array_alloc(&t->model_instances, &mi);
  // This check waits until the instance is in the array because the destroy path works from a
  // handle. Destroying it returns the rows, the ranges and the palette or the borrow.
  if (mi.gpu_animated && renderer_row_lacks_weights(r, m, &row)) {
    renderer_report_gpu_morph_weights(r, "renderer", m);
    renderer_destroy_model_instance(r, h);
    return 0;
  }
  mark(r, h);
  return h;
}

// Lender palettes kept for their borrowers.
static void orphan_add(RendererState* r, u64 lender, const RendererModelInstance* mi) {
  RendererInstanceTables* t = r->instance_state;
  if (t->orphan_count == t->orphan_capacity) {
    u32 cap = t->orphan_capacity ? 2 * t->orphan_capacity : 8;
    t->orphans = (u64*)r->allocator.realloc(r->allocator.ctx, t->orphans, 24ull * cap, 0);
    t->orphan_capacity = cap;
  }
  // An orphan is three words: the lender's handle, its palette range, and a last word with the GPU
  // flag in the high half and the live borrower count in the low half. A GPU palette (flag 1) with
  // 3 borrowers is stored as 0x100000003.
  u64* o = t->orphans + 3ull * t->orphan_count++;
  o[0] = lender;
  o[1] = mi->palette_range;
  o[2] = (u64)mi->gpu_animated << 32 | mi->borrowers;
}

static void free_palette(RendererState* r, u64 range, u32 gpu) {
  // OA_NO_SPACE means no range was taken, so there is nothing to return.
  if (range == OA_NO_SPACE) return;
  oa_free(gpu ? &r->palette_gpu : &r->palette_cpu, range);
}

// While the lender lives, only its count drops and the range stays with it. Once the lender is
// destroyed its handle no longer resolves, and the count kept in the orphan list decides when the
// range is freed.
static void borrower_gone(RendererState* r, u64 lender_handle) {
  RendererInstanceTables* t = r->instance_state;
  RendererModelInstance* lender = handle_array_get(&t->model_instances, lender_handle);
  if (lender) {
    if (lender->borrowers) lender->borrowers--;
    return;
  }
  for (u32 i = 0; i < t->orphan_count; i++) {
    u64* o = t->orphans + 3ull * i;
    if (o[0] != lender_handle) continue;
    u32 left = (u32)o[2] - 1;
    if (left) {
      // Only the low half changes, which preserves the GPU flag: 0x100000002 becomes 0x100000001,
      // and the next call reaches 0 and frees the range.
      o[2] = (o[2] & ~0xFFFFFFFFull) | left;
      return;
    }
    free_palette(r, o[1], (u32)(o[2] >> 32));
    // Closes the gap so the live orphans stay contiguous for the search and for orphan_add, which
    // appends at orphan_count.
    memmove(o, o + 3, 24ull * (t->orphan_count - i - 1));
    t->orphan_count--;
    return;
  }
}

void renderer_destroy_model_instance(RendererState* r, u64 handle) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  // The rows must be released before lods_range, because the row records are stored in that range.
  for (u32 i = 0; i < mi->lods.count; i++) model_instance_free_lod_row(r, &mi->lods.items[i]);
  mi->lods.count = 0;
  oa_free(&r->instance_tables, mi->lods_range);
  oa_free(&r->transform_ranges, mi->transform_range);
  if (mi->palette_borrowed) {
    borrower_gone(r, mi->bone_source);
  } else if (mi->palette_base != NONE) {
    if (mi->borrowers) {
      LOG_ERROR(RCH, "renderer: a model instance lending its palette was destroyed while % instances borrow it; the range stays reserved until the last one goes",
                mi->borrowers);
      // The range moves to the orphan list instead of being freed, since the borrowers' submesh
      // instances still refer to it. The list copies the borrower count, so this must happen
      // before the record is freed.
      orphan_add(r, handle, mi);
    } else {
      free_palette(r, mi->palette_range, mi->gpu_animated);
    }
  }
  // Overwrites the slot's stamp on release; a new instance in the slot has it set to -1.0 by mark.
  if ((u32)handle < r->plan.mi) r->model_instance_marks[(u32)handle] = 2e300;
  handle_array_free(&r->instance_state->model_instances, handle);
}

void renderer_model_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  // The comparison is bytewise, so an identical transform costs nothing further, while 0.0 against
  // -0.0 counts as a move.
  if (!mi || !t || memcmp(&mi->transform, t, sizeof(*t)) == 0) return;
  const bool caster = mi->static_shadow && (mi->visible || (mi->hidden_shadow && mi->casts_shadow));
  // A moving static caster affects two places, so the old box is reported before world_bounds is
  // overwritten and the new one after.
  if (caster) renderer_static_shadow_box(r, mi->world_bounds);
  mi->transform = *t;
  renderer_transform_box(&mi->transform, mi->local_bounds, mi->world_bounds);
  if (caster) renderer_static_shadow_box(r, mi->world_bounds);
  // The submesh instances are not touched here; the flag records that the new transform still has
  // to reach the rows.
  mi->transform_dirty = 1;
  mark(r, handle);
}

// slot counts submeshes across the meshes of a row. With meshes of 2 and 3 submeshes, slot 3 is
// submesh 1 of mesh 1, where base is 2. The search is repeated per row because rows can use
// different models. A null t drops the override and returns the submesh to the shared transform.
void renderer_model_instance_set_slot_transforms(RendererState* r, u64 handle, u32 slot, const RendererTransform* t) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  for (u32 ri = 0; ri < mi->lods.count; ri++) {
    ModelInstanceLod* row = &mi->lods.items[ri];
    RendererModel* m = renderer_get_model(r, row->model);
    const u32 meshes = m ? (row->meshes.count < m->meshes.count ? row->meshes.count : m->meshes.count) : 0;
    u32 base = 0, found = NONE;
    for (u32 i = 0; i < meshes; i++) {
      u32 n = row->meshes.items[i].instances.count;
      if (slot >= base && slot < base + n) {
        found = i;
        break;
      }
      base += n;
    }
    // Rows without this slot are skipped, and so are meshes attached to a joint, which do not use
    // the shared transform.
    if (found == NONE || m->meshes.items[found].attach_joint != NONE) continue;
    const u64 h = row->meshes.items[found].instances.items[slot - base];
    RendererSubmeshInstance* s = renderer_get_submesh_instance(r, h);
    if (!s) continue;
    const u32 si = (u32)h;
    u64* ta = renderer_instance_transform_alloc(r, si);
    bool changed = false;
    if (!t) {
      if (s->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) continue;
      // The submesh's own range is freed before its entry is replaced by the shared one. The early
      // exit above matters: without it, this would free the range the model instance still owns.
      oa_free(&r->transform_ranges, *ta);
      *ta = mi->transform_range;
      s->flags |= RENDERER_INSTANCE_SHARED_TRANSFORM;
      changed = true;
    } else if (s->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) {
      // The first override needs a private range; writing through the shared one would move the
      // sibling submeshes too. Later overrides find the flag cleared and reuse the range.
      OffsetAllocation a = oa_alloc(&r->transform_ranges, 12);
      QX_ASSERTF(a != OA_NO_SPACE, "renderer: transform pool overflow (bump max_transform_records)");
      gpu_stream_buffer_ensure_count(&r->transforms, (u32)a + 12);
      *ta = a;
      s->flags &= (u8)~RENDERER_INSTANCE_SHARED_TRANSFORM;
      changed = true;
    }
    if (changed) {
      u32* w = (u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * si;
      // Word 15 of the draw record is the transform offset, so it must follow a change of range.
      w[15] = (u32)*ta;
      gpu_staged_buffer_mark_dirty(&r->draw_data, si, 1);
      s->flags |= RENDERER_INSTANCE_TRANSFORM_DIRTY;
    }
    renderer_submesh_instance_set_transform(r, h, t ? t : &mi->transform);
    // Skinned submeshes are bounded by the whole model's box, as when the row was built: that box
    // under t, or the model instance's current world box once the override is gone.
    if (m->meshes.items[found].skinned) {
      f32 box[6];
      if (t) renderer_transform_box(t, mi->local_bounds, box);
      else memcpy(box, mi->world_bounds, 24);
      memcpy(s->world_min, box, 12);
      memcpy(s->world_max, box + 3, 12);
    }
  }
}
