// The systems that push entity state into the renderer's instances: materials, visibility,
// transforms, the own transforms of submesh slots, static shadows and projection overrides. All
// but the submesh visibility run only over tables that changed since they last saw them.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"

// Carries component rows into renderer calls: a system fetches its columns, leaves if a required
// one is null, then walks the rows and skips those without a valid handle. Both material systems
// end in apply_material, which finds the instances an entity stands for. A submesh entity reaches
// its instances through the model it names, by slot and across the rows of detail.
// sync_submesh_slot_transforms keeps its state in the EcsSubMeshOwnTransform tag, so that a slot's
// override can be withdrawn later, and marks a row modified when its owner has no instance yet.
const EcsMaterialAssetOps* ecs_renderer_material_asset_ops();

namespace {


// Declares p in the calling scope, one pointer per term, so the indices used below must follow the
// order of the term list. A null entry is how an absent optional component shows, and it holds for
// the whole table.
#define FETCH(run, terms, p) \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

// Calls fn on the slot's submesh instance in every row of detail, lowest row first.
template <typename F>
void for_slot(const RendererModelInstance* mi, u32 slot, F fn) {
  for (u32 l = 0; l < mi->lods.count; l++) {
    u64 h = ecs_renderer_slot_instance(&mi->lods.items[l], slot);
    // A row of detail may have no instance for the slot: with three rows and the slot present in
    // two, fn runs twice.
    if (ecs_renderer_handle_valid(h)) fn(h);
  }
}

// Tries the entity as a submesh first, then as a model instance, then as a submesh instance, and
// stops at the first kind that matches. A submesh changes only its own slot, a model instance the
// whole model. An entity of none of these kinds is left alone.
void apply_material(EcsWorld* w, RendererState* r, u64 e, u64 material) {
  const EcsSubMesh* sm = (const EcsSubMesh*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH));
  if (sm) {
    // An orphan's material is dropped before its model is looked up.
    if (ecs_has(w, e, ecs_renderer_component(w, ERC_SUBMESH_ORPHAN))) return;
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, sm->model, ecs_renderer_component(w, ERC_MODEL_INSTANCE));
    if (mi) {
      RendererModelInstance* rec = renderer_get_model_instance(r, mi->instance);
      if (rec) for_slot(rec, sm->slot, [&](u64 h) { renderer_submesh_instance_set_material(r, h, material); });
      // Returns even when the record was not found: an owner with a model instance is not tried as
      // a submesh instance as well.
      return;
    }
    // The owner may be a single submesh instance instead of a model. There is then only one
    // instance to set, and the slot is not consulted.
    const EcsSubMeshInstance* si =
        (const EcsSubMeshInstance*)ecs_get(w, sm->model, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE));
    if (si && ecs_renderer_handle_valid(si->instance)) renderer_submesh_instance_set_material(r, si->instance, material);
    return;
  }
  const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_MODEL_INSTANCE));
  if (mi) {
    if (ecs_renderer_handle_valid(mi->instance)) renderer_model_instance_set_material(r, mi->instance, material);
    return;
  }
  const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE));
  if (si && ecs_renderer_handle_valid(si->instance)) renderer_submesh_instance_set_material(r, si->instance, material);
}

// Compares exactly, without a tolerance. A rotation of (0, 0, 0, -1) turns nothing either but
// counts as not identity, as does a scale of 1.0001; such a submesh gets a transform of its own.
bool is_identity(const EcsTransform* t) {
  return t->position.x == 0 && t->position.y == 0 && t->position.z == 0 && t->rotation.x == 0 && t->rotation.y == 0 &&
         t->rotation.z == 0 && t->rotation.w == 1 && t->scale.x == 1 && t->scale.y == 1 && t->scale.z == 1;
}

// Copies raw bytes, so EcsTransform must be at least as large as RendererTransform and agree with
// it in layout over that length. A change to either type has to be made in both.
RendererTransform to_renderer(const EcsTransform* t) {
  RendererTransform rt;
  memcpy(&rt, t, sizeof(rt));
  return rt;
}

}  // namespace

// Walks no rows and does not ask whether a table changed, because the work concerns material
// assets and not entities. The refresh operation is optional.
void sync_dirty_material_assets(EcsSystemRun* run) {
  FETCH(run, t_dirty_assets, p);
  RendererState* r = (RendererState*)p[0];
  AssetSystem* assets = (AssetSystem*)p[1];
  const EcsMaterialAssetOps* ops = ecs_renderer_material_asset_ops();
  if (r && assets && ops->refresh) ops->refresh(r, assets);
}

// Turns an asset into a renderer material at most once where the operations keep a map: find is
// asked first, and a miss creates the material, then registers it. Of two rows naming the same
// asset, the first creates and the second finds. Only find is required; create, follow and map may
// each be null.
void sync_material_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_material, p);
  const EcsMaterial* m = (const EcsMaterial*)p[0];
  RendererState* r = (RendererState*)p[1];
  AssetSystem* assets = (AssetSystem*)p[2];
  const EcsMaterialAssetOps* ops = ecs_renderer_material_asset_ops();
  if (!m || !r || !assets || !ops->find) return;
  for (i32 i = 0; i < run->count; i++) {
    const u64 asset = m[i].material.handle;
    // Readiness is tested before find, so a row whose asset is not ready keeps whatever material
    // its instances have.
    if (!ecs_renderer_handle_valid(asset) || !asset_is_ready(assets, asset)) continue;
    u64 material = ops->find(r, asset);
    if (!ecs_renderer_handle_valid(material)) {
      const void* blob = asset_get_data(assets, asset);
      if (!blob || !ops->create) continue;
      material = ops->create(r, assets, blob);
      // A failed creation is neither followed nor mapped, so it leaves no entry behind that a
      // later find could return.
      if (!ecs_renderer_handle_valid(material)) continue;
      // Hands over the asset's revision along with the material, taken right after creation.
      if (ops->follow) ops->follow(r, material, asset, asset_get_revision(assets, asset));
      if (ops->map) ops->map(r, asset, material);
    }
    apply_material(run->world, r, run->entities[i], material);
  }
}

// The component already holds a renderer material, so no asset is involved. Going through
// apply_material gives it the same rules for submeshes, orphans and models as an asset material.
void sync_material_instance_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_material_instance, p);
  const EcsMaterialInstance* m = (const EcsMaterialInstance*)p[0];
  RendererState* r = (RendererState*)p[1];
  if (!m || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(m[i].material)) apply_material(run->world, r, run->entities[i], m[i].material);
}

// Does not ask whether the table changed: the instances written to belong to the model the row
// names, and that model can get its instance while the submesh's own table stays as it was.
void sync_submesh_visibility(EcsSystemRun* run) {
  FETCH(run, t_submesh_visibility, p);
  const EcsSubMesh* sm = (const EcsSubMesh*)p[0];
  const EcsVisibility* v = (const EcsVisibility*)p[1];
  RendererState* r = (RendererState*)p[3];
  if (!sm || !v || !r) return;
  EcsWorld* w = run->world;
  const u64 mi_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);
  const u64 si_id = ecs_renderer_component(w, ERC_SUBMESH_INSTANCE);
  for (i32 i = 0; i < run->count; i++) {
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, sm[i].model, mi_id);
    if (mi) {
      RendererModelInstance* rec = renderer_get_model_instance(r, mi->instance);
      // The owner has the component but the renderer has no record for its handle; the row is
      // simply tried again on the next run.
      if (!rec) continue;
      for_slot(rec, sm[i].slot, [&](u64 h) { renderer_submesh_instance_set_visible(r, h, v[i].visible); });
      for_slot(rec, sm[i].slot, [&](u64 h) { renderer_submesh_instance_set_casts_shadow(r, h, v[i].casts_shadow); });
      for_slot(rec, sm[i].slot, [&](u64 h) { renderer_submesh_instance_set_sort_priority(r, h, v[i].sort_priority); });
      continue;
    }
    // An owner that is a single submesh instance takes the values directly, so if several
    // submeshes name it, the last row processed decides.
    const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, sm[i].model, si_id);
    if (!si || !ecs_renderer_handle_valid(si->instance)) continue;
    renderer_submesh_instance_set_visible(r, si->instance, v[i].visible);
    renderer_submesh_instance_set_casts_shadow(r, si->instance, v[i].casts_shadow);
    renderer_submesh_instance_set_sort_priority(r, si->instance, v[i].sort_priority);
  }
}

// Gives a slot its own world transform when the submesh does not simply sit on its owner, and
// takes it back when it does again. The tag records that an override was set. Without it, a
// submesh back at identity could not be told from one that never moved.
void sync_submesh_slot_transforms(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_slot_transforms, p);
  const EcsSubMesh* sm = (const EcsSubMesh*)p[0];
  const EcsTransform* world = (const EcsTransform*)p[1];
  const EcsTransform* local = (const EcsTransform*)p[2];
  const EcsParent* parent = (const EcsParent*)p[3];
  // The tag is read per table, not per row: either all rows here have it or none does.
  const bool has_tag = p[4] != nullptr;
  RendererState* r = (RendererState*)p[6];
  // parent is left out of this test because null is a valid case: a submesh without a parent.
  if (!sm || !world || !local || !r) return;
  EcsWorld* w = run->world;
  const u64 own_id = ecs_renderer_component(w, ERC_SUBMESH_OWN_TRANSFORM);
  const u64 world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
  const u64 mi_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    // Three cases need an override: no parent, a parent other than the owner, or a local offset. A
    // child of its owner at local position (0, 1.5, 0) needs one; at identity it does not.
    const bool needs_own = !parent || parent[i].parent != sm[i].model || !is_identity(&local[i]);
    // The common case, nothing to set and nothing to undo, leaves before the owner is looked up.
    if (!needs_own && !has_tag) continue;
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, sm[i].model, mi_id);
    if (mi && renderer_get_model_instance(r, mi->instance)) {
      if (needs_own) {
        RendererTransform t = to_renderer(&world[i]);
        // The world transform is passed, not the local one, since the parent may be an entity
        // other than the owner.
        renderer_model_instance_set_slot_transforms(r, mi->instance, sm[i].slot, &t);
        // Later changes to a tagged row only update the transform; the tag is not set a second
        // time.
        if (!has_tag) {
          EcsSubMeshOwnTransform tag = {};
          ecs_set(w, e, own_id, &tag);
        }
      } else {
        // Null withdraws the override. The tag goes in the same step, so the next run takes the
        // early exit for this row.
        renderer_model_instance_set_slot_transforms(r, mi->instance, sm[i].slot, nullptr);
        ecs_remove(w, e, own_id);
      }
    } else if (needs_own) {
      // Applied once the owner's model instance exists: the table is seen as changed again.
      ecs_modified(w, e, world_id);
    }
  }
}

// Sends the visibility flags before the transform. A row that becomes visible gets its current
// transform in the same pass, which makes up for the updates skipped while it was hidden.
void sync_model_instances_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_model_instances, p);
  const EcsModelInstance* mi = (const EcsModelInstance*)p[0];
  const EcsTransform* world = (const EcsTransform*)p[1];
  const EcsVisibility* v = (const EcsVisibility*)p[2];
  RendererState* r = (RendererState*)p[4];
  if (!mi || !world || !v || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const u64 h = mi[i].instance;
    if (!ecs_renderer_handle_valid(h)) continue;
    renderer_model_instance_set_visible(r, h, v[i].visible);
    renderer_model_instance_set_hidden_shadow(r, h, v[i].hidden_shadow);
    renderer_model_instance_set_sort_priority(r, h, v[i].sort_priority);
    // Both flags must be off to skip: with visible 0 and hidden_shadow 1 the shadow is still
    // wanted and has to follow the entity.
    if (!v[i].visible && !v[i].hidden_shadow) continue;  // a hidden instance keeps its last transform
    RendererTransform t = to_renderer(&world[i]);
    renderer_model_instance_set_transform(r, h, &t);
  }
}

// Covers entities that own a single submesh instance; unlike the model version it also passes
// casts_shadow.
void sync_submesh_instances_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_submesh_instances, p);
  const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)p[0];
  const EcsTransform* world = (const EcsTransform*)p[1];
  const EcsVisibility* v = (const EcsVisibility*)p[2];
  RendererState* r = (RendererState*)p[3];
  if (!si || !world || !v || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const u64 h = si[i].instance;
    if (!ecs_renderer_handle_valid(h)) continue;
    renderer_submesh_instance_set_visible(r, h, v[i].visible);
    renderer_submesh_instance_set_casts_shadow(r, h, v[i].casts_shadow);
    renderer_submesh_instance_set_hidden_shadow(r, h, v[i].hidden_shadow);
    renderer_submesh_instance_set_sort_priority(r, h, v[i].sort_priority);
    // The same rule as for models: the transform is skipped only when neither the mesh nor its
    // hidden shadow is wanted.
    if (!v[i].visible && !v[i].hidden_shadow) continue;
    RendererTransform t = to_renderer(&world[i]);
    renderer_submesh_instance_set_transform(r, h, &t);
  }
}

// Passes 1 and never 0. The columns used start at p[1]; the first term is not read.
void sync_static_shadow_submesh_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_static_submesh, p);
  const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!si || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(si[i].instance)) renderer_submesh_instance_set_static_shadow(r, si[i].instance, 1);
}

// The model counterpart, with the flag set on the model instance as a whole and not slot by slot.
void sync_static_shadow_model_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_static_model, p);
  const EcsModelInstance* mi = (const EcsModelInstance*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!mi || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(mi[i].instance)) renderer_model_instance_set_static_shadow(r, mi[i].instance, 1);
}

// The override component is optional in the query, so tables without it are visited too and get 0.
// That is how the override is switched off again after the component is removed.
void sync_projection_override_submesh_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_override_submesh, p);
  const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)p[0];
  const u32 on = p[1] != nullptr;
  RendererState* r = (RendererState*)p[2];
  if (!si || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(si[i].instance))
      renderer_submesh_instance_set_projection_override(r, si[i].instance, on);
}

void sync_projection_override_model_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_override_model, p);
  const EcsModelInstance* mi = (const EcsModelInstance*)p[0];
  // Presence alone decides, for the whole table; the component's contents are not read.
  const u32 on = p[1] != nullptr;
  RendererState* r = (RendererState*)p[2];
  if (!mi || !r) return;
  for (i32 i = 0; i < run->count; i++)
    if (ecs_renderer_handle_valid(mi[i].instance))
      renderer_model_instance_set_projection_override(r, mi[i].instance, on);
}
