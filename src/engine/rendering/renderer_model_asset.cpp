// Model assets: a cooked model becomes one renderer model (once per asset handle) with its
// submeshes in the geometry pool, their materials, blendshape sets and joint attachments; dropping
// a model frees what it owns after the instances still drawing it are gone.
#include <float.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds a renderer model from a cooked asset and takes it apart again. An upload looks for an
// existing model, checks the whole content, fills mesh and submesh records while growing the
// model's bounds, and takes the model handle last. It then links asset to model in the upload map
// and model slot to asset in the content state. The second link is the proof of ownership: a drop
// frees submeshes and blendshape sets when the slot's record holds the very handle being dropped.
// A drop destroys the drawing instances first, then the geometry, then the model record.
static const char* RCH = "rendering";
static constexpr u32 NONE = 0xFFFFFFFFu;

// ---- submeshes -----------------------------------------------------------------------------------

static u64 submesh_material(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets) {
  // Cooked blobs keep the reference at a 4-byte boundary: it is read through an aligned copy
  // (only its length, type and handle are used here, never the self-relative path).
  BlobAssetRef ref;
  memcpy(&ref, submesh_blob_material(blob), sizeof(ref));
  // A submesh without a reference has an empty path, so the path length is the test for one.
  // Without an asset system, or with no reference, control falls through to the default material
  // at the end.
  if (assets && ref.path.len) {
    u64 handle = ref.handle;
    // A reference of another type (content from a mod or a peer) keeps the default material.
    if (blob_asset_ref_check(&ref, "MaterialBlobAsset")) {
      // A material already made for this asset is shared, so ten submeshes naming one asset end up
      // with one material between them.
      u64 m = renderer_find_material_for_asset(r, handle);
      if (m && renderer_material_entry(r, m)) return m;
      // The first submesh naming a ready material asset makes its one material.
      const MaterialBlobAsset* mb = handle && asset_is_ready(assets, handle) ? (const MaterialBlobAsset*)asset_get_data(assets, handle) : nullptr;
      if (!m && mb) m = renderer_create_material_from_asset(r, assets, mb);
      if (m && renderer_material_entry(r, m)) {
        // The material is tied to the asset at its present revision, then entered in the map that
        // the lookup above reads; without that entry the next submesh naming the asset would make
        // a second material.
        renderer_material_follow_asset(r, m, handle, asset_get_revision(assets, handle));
        renderer_map_material_asset(r, handle, m);
        return m;
      }
    }
  }
  // Without a material of its own: the default of its kind (skinned or static).
  return renderer_default_material_for_mesh(r, submesh_blob_flags(blob) & 1u, 0);
}

// Completes the record (geometry range, then material) before a handle exists for it. The deferred
// flag goes straight to the geometry pool; the rest of the work is the same either way.
u64 renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets, u32 deferred) {
  renderer_check_upload_context(r, "renderer_upload_submesh_asset");
  RendererSubmesh rec = {};
  geometry_pool_add_blob(&rec.range, r->geometry, blob, deferred);
  rec.material = submesh_material(r, blob, assets);
  // A max_capacity of 0 means no declared ceiling, so the present capacity stands in for it. The
  // assert lets a full array pass when it has no ceiling but has an allocator: count 64 with max
  // 64 fails, count 64 with max 0 and an allocator goes through.
  u32 limit = r->submeshes.max_capacity ? r->submeshes.max_capacity : r->submeshes.capacity;
  QX_ASSERTF(r->submeshes.count < limit || (!r->submeshes.max_capacity && r->submeshes.allocator),
             "renderer: submesh count exceeds max_submeshes (%)", limit);
  return handle_array_alloc(&r->submeshes, &rec);
}

// ---- models --------------------------------------------------------------------------------------

// The per-model records: the pool's MO records (a model's slot is below max_models), else a list
// that doubles.
static void set_model_asset(RendererState* r, u64 model, u64 asset) {
  // Each slot takes two u64 values: the asset at 2 * slot and the full model handle at 2 * slot +
  // 1. The slot is the low half of the handle; keeping the whole handle lets renderer_drop_model
  // tell this model from another one in the same slot.
  RendererContentState* c = renderer_content(r);
  u32 slot = (u32)model;
  // The first call adopts the records prepared in advance, if there are any, with the plan's count
  // as their fixed size.
  if (!c->model_assets && r->model_asset_records) {
    c->model_assets = r->model_asset_records;
    c->model_asset_count = (u32)r->plan.mo;
  }
  // Adopted records have a fixed size, so a slot past them is asserted here before the growth
  // below could hand that block to realloc.
  if (c->model_assets == r->model_asset_records && r->model_asset_records)
    QX_ASSERTF(slot < c->model_asset_count, "renderer: model slot % past max_models (%)", slot, c->model_asset_count);
  if (slot >= c->model_asset_count) {
    // Doubles until the slot fits: with 16 records and slot 40, n goes 16, 32, 64.
    u32 n = c->model_asset_count ? c->model_asset_count : 16;
    while (n <= slot) n *= 2;
    c->model_assets = (u64*)r->allocator.realloc(r->allocator.ctx, c->model_assets, 16ull * n, 0);
    // Clears the added tail alone, since realloc does not. Growing from 16 to 64 records zeroes 48
    // * 16 = 768 bytes from element 32 on, so new slots claim no model.
    memset(c->model_assets + 2ull * c->model_asset_count, 0, 16ull * (n - c->model_asset_count));
    c->model_asset_count = n;
  }
  c->model_assets[2ull * slot] = model ? asset : 0;
  c->model_assets[2ull * slot + 1] = model;
}

// Checks everything a model may not hold before anything is made; false with one ERROR.
static bool model_content_ok(const char* path, const void* meshes, u32 mesh_count, u32 joints) {
  // Stops at the first violation. It reads each mesh with the same reader the upload uses later,
  // which is why the upload need not test that reader's result again.
  for (u32 i = 0; i < mesh_count; i++) {
    ModelAssetMeshView v;
    if (!model_blob_read_mesh(meshes, i, &v)) {
      LOG_ERROR(RCH, "renderer: model '%' mesh % holds arrays of the wrong records; not uploaded", path, i);
      return false;
    }
    // Bit 0 of the flags marks a skinned submesh. The first submesh sets the kind for the mesh and
    // the loop compares the others with it; a mesh without submeshes counts as static.
    u32 skinned = v.submesh_count ? submesh_blob_flags(model_blob_submesh(&v, 0)) & 1u : 0u;
    for (u32 k = 1; k < v.submesh_count; k++)
      if ((submesh_blob_flags(model_blob_submesh(&v, k)) & 1u) != skinned) {
        LOG_ERROR(RCH, "renderer: model '%': mesh % mixes skinned and static submeshes; not uploaded", path, i);
        return false;
      }
    if (skinned && joints == 0) {
      LOG_ERROR(RCH, "renderer: model '%': mesh % is skinned but the model has no skeleton; not uploaded", path, i);
      return false;
    }
    // The joint is stored plus one so that 0 can mean no attachment. With 4 joints, a stored 4 is
    // joint 3 and passes, while a stored 5 is joint 4 and is refused; with no joints any
    // attachment is refused.
    if (v.attach_joint_plus_one) {
      u32 joint = v.attach_joint_plus_one - 1;
      if (joint >= joints) {
        LOG_ERROR(RCH, "renderer: model '%': mesh % attach joint % out of range (% joints); not uploaded", path, i, joint, joints);
        return false;
      }
      if (skinned) {
        LOG_ERROR(RCH, "renderer: model '%': mesh % is both skinned and joint-attached; not uploaded", path, i);
        return false;
      }
    }
  }
  return true;
}

// Refusals return 0 ahead of the first allocation, so there is nothing to undo. An asset that is
// not loaded and a full model table are treated as caller errors and asserted instead.
u64 upload_model_asset(RendererState* r, AssetSystem* assets, u64 asset, u32 deferred) {
  // A known asset returns its model before the blob is looked at, so the deferred flag has no
  // effect on a repeated upload.
  u64 known = renderer_find_uploaded_model(r, asset);
  if (known) return known;
  const void* blob = asset_get_data(assets, asset);
  const char* path = asset_get_path(assets, asset);
  QX_ASSERTF(blob, "renderer: upload_model_asset '%' is not loaded — a model asset must be resident before it is uploaded",
             path ? path : "<unknown model asset>");
  // The path may be null. It is replaced only after the assert, which therefore carries its own
  // fallback text.
  if (!path) path = "<unknown model asset>";
  const void* meshes = nullptr;
  u32 mesh_count = 0, joints = 0, binds = 0;
  if (!model_blob_read(blob, &meshes, &mesh_count, &joints, &binds)) {
    LOG_ERROR(RCH, "renderer: model '%' holds arrays of the wrong records; not uploaded", path);
    return 0;
  }
  if (!model_content_ok(path, meshes, mesh_count, joints)) return 0;
  RendererInstanceTables* t = renderer_instance_tables(r);
  u32 limit = t->models.max_capacity ? t->models.max_capacity : t->models.capacity;
  QX_ASSERTF(t->models.count < limit, "renderer: model count exceeds max_models (%)", limit);
  Allocator* a = &r->allocator;
  RendererModel m = {};
  // The box starts inside out so that the first submesh replaces both ends: bounds of -1 to 2 give
  // -1 < FLT_MAX and 2 > -FLT_MAX. A model without submeshes keeps the inverted box.
  for (u32 k = 0; k < 3; k++) m.bounds_min[k] = FLT_MAX, m.bounds_max[k] = -FLT_MAX;
  m.has_skeleton = joints > 0;
  // One matrix per joint plus one per skin bind: 20 joints and 30 binds give 50.
  m.skin_matrix_count = joints + binds;
  RendererModelMesh* list = mesh_count ? (RendererModelMesh*)a->alloc(a->ctx, (u64)mesh_count * sizeof(RendererModelMesh), 16, 1) : nullptr;
  // The list is allocated at its exact final size and its count starts at 0; the loop raises the
  // count as it claims each mesh.
  m.meshes = RendererList<RendererModelMesh>{mesh_count, 0, 0, list, a};
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  for (u32 i = 0; i < mesh_count; i++) {
    ModelAssetMeshView v;
    // The result is not tested because model_content_ok has already read this mesh successfully.
    model_blob_read_mesh(meshes, i, &v);
    RendererModelMesh* mesh = &list[m.meshes.count++];
    u64* handles = v.submesh_count ? (u64*)a->alloc(a->ctx, 8ull * v.submesh_count, 16, 1) : nullptr;
    mesh->submeshes = RendererList<u64>{v.submesh_count, 0, 0, handles, a};
    for (u32 k = 0; k < v.submesh_count; k++) {
      u64 h = renderer_upload_submesh_asset(r, model_blob_submesh(&v, k), assets, deferred);
      handles[mesh->submeshes.count++] = h;
      // The bounds come from the range that geometry_pool_add_blob filled. They are joined as they
      // stand: a mesh's attachment transform plays no part in the model's box.
      const RendererSubmesh* s = handle_array_get(&r->submeshes, h);
      const f32 lo[3] = {s->range.bounds.min.x, s->range.bounds.min.y, s->range.bounds.min.z};
      const f32 hi[3] = {s->range.bounds.max.x, s->range.bounds.max.y, s->range.bounds.max.z};
      for (u32 c = 0; c < 3; c++) {
        if (lo[c] < m.bounds_min[c]) m.bounds_min[c] = lo[c];
        if (hi[c] > m.bounds_max[c]) m.bounds_max[c] = hi[c];
      }
    }
    // Mixed meshes were refused earlier, so the first submesh speaks for the whole mesh.
    mesh->skinned = v.submesh_count ? submesh_blob_flags(model_blob_submesh(&v, 0)) & 1u : 0u;
    mesh->attach_joint = NONE;
    memset(mesh->attach_local, 0, sizeof(mesh->attach_local));
    // Elements 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix, so a mesh without an attachment
    // has the identity.
    mesh->attach_local[0] = mesh->attach_local[5] = mesh->attach_local[10] = mesh->attach_local[15] = 1.0f;
    if (v.attach_joint_plus_one) {
      mesh->attach_joint = v.attach_joint_plus_one - 1;
      memcpy(mesh->attach_local, v.attach_local, sizeof(mesh->attach_local));
      m.attached_mesh_count++;
    }
    if (v.target_count && bs) {
      Arena* scratch = tctx_scratch_arena(nullptr);
      TempScope scope;
      temp_scope_begin(&scope, scratch);
      // One offset per submesh, in scratch memory because the values are copied into the submesh
      // records before the scope ends. A mesh without submeshes still asks for one element, never
      // for zero bytes.
      u32* offsets = (u32*)arena_alloc(scratch, 4ull * (v.submesh_count ? v.submesh_count : 1), 16, 1);
      mesh->blendshapes = blendshapes_vtx(bs, v.mesh, offsets);
      mesh->morph_target_count = v.target_count;
      for (u32 k = 0; k < v.submesh_count; k++) {
        // Looked up again by handle: a pointer taken while submeshes were still being added might
        // not outlive growth of the array.
        RendererSubmesh* s = handle_array_get(&r->submeshes, handles[k]);
        s->blendshape_target_count = v.target_count;
        s->blendshape_offset = offsets[k];
      }
      temp_scope_end(&scope);
    }
  }
  // The handle is taken once the meshes are complete. The two calls after it make the asset
  // findable by later uploads and mark the model as the owner of its submeshes.
  u64 model = handle_array_alloc(&t->models, &m);
  renderer_set_uploaded_model(r, asset, model);
  set_model_asset(r, model, asset);
  return model;
}

u64 renderer_upload_model_asset(RendererState* r, AssetSystem* assets, u64 asset) { return upload_model_asset(r, assets, asset, 0); }

u64 renderer_upload_model_asset_deferred(RendererState* r, AssetSystem* assets, u64 asset) {
  return upload_model_asset(r, assets, asset, 1);
}

// ---- dropping ------------------------------------------------------------------------------------

static bool uses_submesh(RendererState* r, u64 instance, const u64* submeshes, u32 count) {
  // An instance without slot info uses nothing. Full handles are compared, not slots, so another
  // submesh in a reused slot does not match.
  const RendererInstanceSlotInfo* info = renderer_instance_slot_info(r, (u32)instance);
  for (u32 k = 0; info && k < count; k++)
    if (info->submesh == submeshes[k]) return true;
  return false;
}

// A model of 0 matches no model instance by model, and a submesh_count of 0 skips the second pass.
// A model instance counts once however many submesh instances go with it.
u32 renderer_destroy_instances_of(RendererState* r, u64 model, const u64* submeshes, u32 submesh_count) {
  RendererInstanceTables* t = r->instance_state;
  if (!t) return 0;
  u32 gone = 0;
  // Model instances with a row on the model or drawing one of the submeshes (their submesh
  // instances go with them).
  for (u32 i = t->model_instances.count; i-- > 0;) {
    // The count is read again because a destroy may have shortened the list below the index.
    // Walking down from the end keeps the unvisited lower indices usable after a removal.
    if (i >= t->model_instances.count) continue;
    const RendererModelInstance* mi = &t->model_instances.items[i];
    // The instance's own model is tested first, then each detail row's model, then the submesh
    // instances in the row; the loops stop at the first match.
    bool uses = model && mi->model == model;
    for (u32 l = 0; !uses && l < mi->lods.count; l++) {
      const ModelInstanceLod* row = &mi->lods.items[l];
      uses = model && row->model == model;
      for (u32 e = 0; !uses && e < row->meshes.count; e++)
        for (u32 k = 0; !uses && k < row->meshes.items[e].instances.count; k++)
          uses = uses_submesh(r, row->meshes.items[e].instances.items[k], submeshes, submesh_count);
    }
    if (!uses) continue;
    renderer_destroy_model_instance(r, handle_array_handle_at(&t->model_instances, i));
    gone++;
  }
  // Loose submesh instances of the submeshes.
  for (u32 i = t->submesh_instances.count; submesh_count && i-- > 0;) {
    if (i >= t->submesh_instances.count) continue;
    u64 h = handle_array_handle_at(&t->submesh_instances, i);
    if (!uses_submesh(r, h, submeshes, submesh_count)) continue;
    renderer_destroy_submesh_instance(r, h);
    gone++;
  }
  return gone;
}

void renderer_warn_destroyed_instances(RendererState* r, u32 gone, const char* what) {
  // A drop that destroyed nothing returns before the flag is touched and so does not use up the
  // one warning.
  if (!gone) return;
  RendererContentState* c = renderer_content(r);
  if (c->dropped_instances_warned) return;
  c->dropped_instances_warned = 1;
  LOG_WARN(RCH, "renderer: % instance(s) still drew a dropped %; destroyed with it (their handles are stale)", gone, what);
}

static void free_blendshape_set(RendererState* r, u64 set) {
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  BlendshapeData* d = bs ? handle_array_get(&bs->data, set) : nullptr;
  if (!d) return;
  // A token of NONE means the set holds no space in the data buffer. The record goes last because
  // the token and the table pointer are read from it.
  if (d->token != NONE) gpu_staged_buffer_free(&bs->data_buffer, d->token);
  if (d->table_offsets) bs->allocator->free(bs->allocator->ctx, d->table_offsets);
  handle_array_free(&bs->data, set);
}

// A stale handle is ignored. The order matters: instances first, as they refer to the geometry,
// and the model record last, as the mesh lists are reached through it.
void renderer_drop_model(RendererState* r, u64 model) {
  RendererModel* m = renderer_get_model(r, model);
  if (!m) return;
  RendererContentState* c = renderer_content(r);
  u32 slot = (u32)model;
  // Models that were not uploaded from an asset have no matching record here. Their lists and
  // record are freed, but the submeshes and blendshape sets they refer to stay.
  bool owns = slot < c->model_asset_count && c->model_assets[2ull * slot + 1] == model;
  // Instances drawing the model, and loose instances of the submeshes it owns.
  u32 sub_total = 0;
  for (u32 i = 0; i < m->meshes.count; i++) sub_total += m->meshes.items[i].submeshes.count;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u64* subs = (u64*)arena_alloc(scratch, 8ull * (sub_total ? sub_total : 1), 16, 0);
  u32 n = 0;
  // For a model that does not own its submeshes the list stays empty, so loose instances of those
  // submeshes survive the drop.
  for (u32 i = 0; owns && i < m->meshes.count; i++)
    for (u32 k = 0; k < m->meshes.items[i].submeshes.count; k++) subs[n++] = m->meshes.items[i].submeshes.items[k];
  renderer_warn_destroyed_instances(r, renderer_destroy_instances_of(r, model, subs, n), "model");
  temp_scope_end(&scope);
  // Fetched again because destroying instances ran other renderer code since the first lookup.
  m = renderer_get_model(r, model);
  Allocator* a = &r->allocator;
  for (u32 i = 0; i < m->meshes.count; i++) {
    RendererModelMesh* mesh = &m->meshes.items[i];
    if (owns) {
      for (u32 k = 0; k < mesh->submeshes.count; k++) {
        RendererSubmesh* s = handle_array_get(&r->submeshes, mesh->submeshes.items[k]);
        // A submesh that is already gone is skipped, which also covers a handle listed twice.
        if (!s) continue;
        // The range lives in the submesh record, so the pool gets its space back before the record
        // is released.
        geometry_pool_free(r->geometry, &s->range);
        handle_array_free(&r->submeshes, mesh->submeshes.items[k]);
      }
      // A handle with an empty upper half names no set.
      if (mesh->blendshapes >> 32) free_blendshape_set(r, mesh->blendshapes);
    }
    if (mesh->submeshes.items) a->free(a->ctx, mesh->submeshes.items);
  }
  if (m->meshes.items) a->free(a->ctx, m->meshes.items);
  if (owns) {
    u64 asset = c->model_assets[2ull * slot];
    // The map entry is cleared only while it still names this model, so an entry that has moved on
    // to another model is kept.
    if (renderer_find_uploaded_model(r, asset) == model) renderer_set_uploaded_model(r, asset, 0);
    c->model_assets[2ull * slot] = c->model_assets[2ull * slot + 1] = 0;
  }
  handle_array_free(&renderer_instance_tables(r)->models, model);
}
