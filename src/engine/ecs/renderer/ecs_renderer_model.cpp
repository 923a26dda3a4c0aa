// Model references in the world: resolution of a reference into a model instance (or a lone
// submesh instance) with its extra LODs and CPU skinning state, its release, following later edits
// of the reference, the submesh entities of resolved models, and the GPU animation admission.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

// resolve_model_refs_system waits for the assets a reference names, uploads the model, creates a
// lone submesh instance or a full model instance, and records the handles as components.
// sync_model_refs_system later compares those components with the reference: it patches extra LODs
// in place and releases the model for any other difference, so that the entity can be resolved
// afresh. spawn_submesh_entities gives the model instance form one child entity per submesh and
// marks the entities of both forms as done. Data needed only during a system lives in the scratch
// arena, while what a queued write or spawn reads later must be in command memory. Two global
// rings remember reported problems, and one of them also holds back repeated uploads.
#define FETCH(run, terms, p)                 \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

template <typename T>
u64 component_of(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}
// The component's name is the type as spelled at the call, so it must match the strings given to
// find_component elsewhere. Unlike that lookup, this one registers the component.
#define COMPONENT(w, T) component_of<T>(w, #T)

// A component of another part of the binding or of another module, looked up by name: 0 while
// nothing registered it (then no entity has it).
u64 find_component(EcsWorld* w, const char* name) { return ecs_component_find_hash(w, ecs_name_hash(name)); }
// An id of 0 answers false, so the result of find_component can be passed straight in.
bool has(EcsWorld* w, u64 e, u64 component) { return component && ecs_has(w, e, component); }

// Keys already reported (a small ring: a report is repeated only after 64 others). The systems that
// report run as one task, one at a time.
struct ReportedKeys {
  // Parallel to revisions: the same index in both arrays belongs to one report.
  u64 keys[64];
  u32 revisions[64];
  // next is the slot a new key takes and wraps at 64; used counts the filled slots and stays at
  // 64. The 65th different key therefore overwrites slot 0, the oldest.
  u32 next, used;
};
// Keyed by model handle, with the revision left at 0.
ReportedKeys g_singular_models;
// Keyed by asset handle, with the revision whose upload failed.
ReportedKeys g_failed_uploads;

i32 reported_find(const ReportedKeys* s, u64 key) {
  for (u32 i = 0; i < s->used; i++)
    if (s->keys[i] == key) return (i32)i;
  return -1;
}
// A known key is updated where it stands, so it never takes two slots and its latest revision
// replaces the earlier one.
void reported_put(ReportedKeys* s, u64 key, u32 revision) {
  i32 at = reported_find(s, key);
  if (at < 0) {
    at = (i32)s->next;
    s->next = (s->next + 1) % 64;
    if (s->used < 64) s->used++;
  }
  s->keys[at] = key;
  s->revisions[at] = revision;
}

// Writes up to two columns for count entities in one block write (ids and values copied into the
// command memory, which lives until the flush has applied the write; null values: zero).
void block_write(EcsWorld* w, const u64* ids, u32 count, const u64* components, const void* const* values,
                 const u32* sizes, u32 columns) {
  if (!count) return;
  Allocator* cmd = ecs_cmd_allocator(w);
  u64* id_copy = (u64*)cmd->alloc(cmd->ctx, sizeof(u64) * count, 8, 0);
  memcpy(id_copy, ids, sizeof(u64) * count);
  EcsBlockColumn* cols = (EcsBlockColumn*)cmd->alloc(cmd->ctx, sizeof(EcsBlockColumn) * columns, 8, 0);
  for (u32 c = 0; c < columns; c++) {
    // Allocated zeroed, which is what a column without values relies on; the id array above is
    // overwritten in full and does not need it.
    void* copy = cmd->alloc(cmd->ctx, (u64)sizes[c] * count, 8, 1);
    if (values[c]) memcpy(copy, values[c], (u64)sizes[c] * count);
    cols[c].component = components[c];
    cols[c].values = copy;
  }
  EcsSetBlockDesc desc = {id_copy, count, cols, columns};
  ecs_set_block(w, &desc);
}

// A raw copy: both transform types must have the same layout, and a field added to one has to be
// added to the other.
RendererTransform to_renderer(const WorldTransform* t) {
  RendererTransform rt;
  memcpy(&rt, t, sizeof(rt));
  return rt;
}

// The CPU skinning state of a freshly resolved skinned model (buffers from EcsRendererAlloc).
void create_skinning_state(EcsWorld* w, Allocator* a, u64 e, u64 model, const ModelBlobAsset* blob,
                           const EcsModelBlobInfo* info) {
  // One matrix per joint plus one per skin bind, each 12 floats or 48 bytes: 50 joints and 60
  // binds give 110 matrices, 5280 bytes. Joint matrices take 16 floats (64 bytes) and joint poses
  // 8 floats (32 bytes).
  const u32 joints = info->joint_count, matrices = info->joint_count + info->skin_bind_count;
  const u32 weights = info->blendshape_targets;
  EcsSkinnedModel s = {};
  s.skin_matrices = (f32*)a->alloc(a->ctx, (u64)matrices * 48, 16, 1);
  s.joint_matrices = (f32*)a->alloc(a->ctx, (u64)joints * 64, 16, 1);
  s.joint_poses = (f32*)a->alloc(a->ctx, (u64)joints * 32, 16, 1);
  s.weights = weights ? (f32*)a->alloc(a->ctx, (u64)weights * 4, 16, 1) : nullptr;
  // All or nothing: if any buffer is missing, those obtained are given back and no EcsSkinnedModel
  // is set. A model without blendshape targets has no weights buffer, which is not a failure.
  if (!s.skin_matrices || !s.joint_matrices || !s.joint_poses || (weights && !s.weights)) {
    LOG_ERROR("renderer", "ecs_renderer: skinned-model pool exhausted at % joints (raise bridge_alloc_reserved)", joints);
    void* buffers[4] = {s.skin_matrices, s.joint_matrices, s.joint_poses, s.weights};
    for (void* b : buffers)
      if (b) a->free(a->ctx, b);
    return;
  }
  for (u32 m = 0; m < matrices; m++) {
    f32* row = s.skin_matrices + 12 * m;
    // Elements 0, 5 and 10 are the diagonal of a matrix with three rows of four; the others are
    // already zero, so each starts as the identity.
    row[0] = row[5] = row[10] = 1.0f;
  }
  const u32 singular = ecs_renderer_model_blob_joint_matrices(blob, s.joint_matrices, joints);
  // Many entities can share a model, so the warning is held back while the model is still in the
  // ring.
  if (singular && reported_find(&g_singular_models, model) < 0) {
    reported_put(&g_singular_models, model, 0);
    LOG_WARN("renderer", "ecs_renderer: % joint bind matrices of model % cannot be inverted: those joints stand at the identity",
             singular, model);
  }
  for (u32 j = 0; j < joints; j++) {
    // Eight floats per joint: 0 to 2 stay zero, 3 to 6 are the rotation and 7 is the scale.
    f32* pose = s.joint_poses + 8 * j;
    pose[6] = 1.0f;  // rotation (0, 0, 0, 1)
    pose[7] = 1.0f;  // scale
  }
  s.joint_count = joints;
  s.matrix_count = matrices;
  s.weight_count = weights;
  // The component takes over the four buffers here; nothing in this function frees them
  // afterwards.
  ecs_set(w, e, COMPONENT(w, EcsSkinnedModel), &s);
}

// The model uploaded from an asset; 0 when the upload failed (reported once per asset revision,
// and not tried again until the asset changes).
u64 upload_model(RendererState* r, AssetSystem* assets, u64 asset) {
  const u32 revision = asset_get_revision(assets, asset);
  const i32 failed = reported_find(&g_failed_uploads, asset);
  // Example: an asset that failed at revision 3 returns 0 at once for every entity naming it, and
  // is uploaded again when its revision is 4. A second failure then overwrites the stored 3.
  if (failed >= 0 && g_failed_uploads.revisions[failed] == revision) return 0;
  const u64 model = renderer_upload_model_asset_deferred(r, assets, asset);
  if (ecs_renderer_handle_valid(model)) return model;
  reported_put(&g_failed_uploads, asset, revision);
  LOG_ERROR("renderer", "ecs_renderer: model asset % could not be uploaded: its entities wait until it changes", asset);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GPU animation admission

bool ecs_gpu_animation_allowed(EcsWorld* w, u64 e, u32 joint_count) {
  const EcsGpuAnim* state = (const EcsGpuAnim*)ecs_resource_get(w, ecs_resource_find(w, "EcsGpuAnim"));
  // Stays null when nothing stands against the request. The tests form one chain, so only the
  // first reason found is logged: an entity with both CPU animation and IK is reported for the
  // animation.
  const char* reason = nullptr;
  if (!state || !state->system)
    reason = "ecs_gpu_anim_init was not called";
  else if (joint_count == 0)
    reason = "the model has no skeleton";
  else if (has(w, e, find_component(w, "EcsAnimationRef")) || has(w, e, find_component(w, "EcsAnimationLayer")))
    reason = "it also has CPU animation (EcsAnimationRef or EcsAnimationLayer)";
  else if (has(w, e, find_component(w, "EcsProceduralPose")))
    reason = "it also has EcsProceduralPose";
  else if (has(w, e, find_component(w, "EcsIkRigRef")))
    reason = "it also has IK (EcsIkRigRef)";
  if (!reason) return true;
  LOG_ERROR("renderer", "EcsGpuAnimation on entity %: refused, %", e, reason);
  // The refusal is kept on the entity. resolve_model_refs_system looks for it before asking here,
  // so the error is not logged again, and the entity stays unresolved instead of being drawn
  // without its animation.
  EcsGpuAnimationRejected rejected = {};
  ecs_set(w, e, COMPONENT(w, EcsGpuAnimationRejected), &rejected);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Resolution

void resolve_model_refs_system(EcsSystemRun* run) {
  FETCH(run, t_resolve_refs, p);
  const EcsModelRef* refs = (const EcsModelRef*)p[0];
  const WorldTransform* transforms = (const WorldTransform*)p[1];
  const EcsVisibility* vis = (const EcsVisibility*)p[2];
  RendererState* r = (RendererState*)p[5];
  AssetSystem* assets = (AssetSystem*)p[6];
  EcsRendererAlloc* ra = (EcsRendererAlloc*)p[7];
  const EcsRendererWorld* rw = (const EcsRendererWorld*)p[8];
  // ra and rw are left out of this test because the system can do without them: with no allocator
  // a skinned model gets no CPU skinning state, and with no EcsRendererWorld the world counts as
  // not secondary.
  if (!run->count || !refs || !transforms || !vis || !r || !assets) return;
  EcsWorld* w = run->world;
  const u64 static_id = ecs_renderer_component(w, ERC_STATIC_SHADOW);
  const u64 gpu_id = COMPONENT(w, EcsGpuAnimation);
  const u64 rejected_id = COMPONENT(w, EcsGpuAnimationRejected);
  const u64 skinned_id = ecs_renderer_component(w, ERC_SKINNED_MODEL);
  const bool secondary = rw && rw->secondary != 0;

  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  const u32 n = (u32)run->count;
  // Two groups of three parallel arrays, one group for each drawn form. An entity lands in at most
  // one group, so n places are enough in each.
  u64* simple_e = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u64* simple_m = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u64* simple_i = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u64* model_e = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u64* model_m = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u64* model_i = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  u32 simple_count = 0, model_count = 0;

  for (u32 i = 0; i < n; i++) {
    const u64 e = run->entities[i];
    const EcsModelRef* ref = &refs[i];
    const EcsVisibility& v = vis[i];
    const bool is_static = ecs_has(w, e, static_id);
    const u64 asset = ref->model.handle;
    // Up to the instantiation below, each continue leaves the entity without an instance or model
    // components, so it simply stays unresolved.
    if (!ecs_renderer_handle_valid(asset) || !asset_is_ready(assets, asset)) continue;
    // Extra LODs naming no asset are passed over (as the reference's sync does); the others must
    // be loaded first.
    const u32 lod_count = ref->extra_lod_count < ECS_MODEL_REF_MAX_LODS ? ref->extra_lod_count : ECS_MODEL_REF_MAX_LODS;
    // Counts the LODs that name an asset, ready or not; the choice of the simple form depends on
    // it.
    u32 named_lods = 0;
    bool waiting = false;
    for (u32 l = 0; l < lod_count; l++) {
      const u64 h = ref->extra_lods[l].model.handle;
      if (!ecs_renderer_handle_valid(h)) continue;
      named_lods++;
      if (!asset_is_ready(assets, h)) waiting = true;
    }
    if (waiting) continue;
    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_data(assets, asset);
    if (!blob) continue;
    const u64 model = upload_model(r, assets, asset);
    if (!ecs_renderer_handle_valid(model)) continue;
    EcsModelBlobInfo info;
    ecs_renderer_model_blob_info(blob, &info);
    const bool gpu = ecs_has(w, e, gpu_id);
    if (gpu) {
      // Must come before the admission check, which would log the refusal again.
      if (ecs_has(w, e, rejected_id)) continue;
      if (!ecs_gpu_animation_allowed(w, e, info.joint_count)) continue;
    }
    u8 view = v.view_mask;
    // Added to a copy of the mask, so EcsVisibility keeps the value it was given.
    if (secondary) view |= ECS_RENDERER_SECONDARY_VIEW_BIT;
    const RendererTransform t = to_renderer(&transforms[i]);

    // The lone submesh form is only for models that need nothing more: no extra LOD, no skeleton,
    // one mesh with a single submesh and no blendshape targets. One mesh with two submeshes
    // already takes the model instance path.
    const bool simple = named_lods == 0 && info.joint_count == 0 && info.mesh_count == 1 &&
                        info.first_mesh_submeshes == 1 && info.first_mesh_targets == 0;
    if (simple) {
      const RendererModel* m = renderer_get_model(r, model);
      // The submesh handle is read from the uploaded model, so an entity whose model shows no mesh
      // or no submesh is passed over before anything is instantiated.
      if (!m || !m->meshes.count || !m->meshes.items[0].submeshes.count) continue;
      RendererSubmeshInstanceDesc d = {};
      d.submesh = m->meshes.items[0].submeshes.items[0];
      d.transform = t;
      d.casts_shadow = (i32)v.casts_shadow;
      d.static_shadow = is_static ? 1 : 0;
      d.sort_priority = v.sort_priority;
      d.view_mask = view;
      const u64 instance = renderer_instantiate_submesh(r, &d);
      // A call is made only to hide the instance; hidden_shadow is set in either case.
      if (!v.visible) renderer_submesh_instance_set_visible(r, instance, 0);
      renderer_submesh_instance_set_hidden_shadow(r, instance, v.hidden_shadow);
      // The handles are collected and written after the loop in one block per form, not one entity
      // at a time.
      simple_e[simple_count] = e, simple_m[simple_count] = model, simple_i[simple_count] = instance;
      simple_count++;
      continue;
    }

    RendererModelInstanceDesc d = {};
    d.model = model;
    d.transform = t;
    d.casts_shadow = v.casts_shadow;
    // The static tag is not enough for a model with joints, since its shape can move. The simple
    // branch needs no such test because it has no joints by definition.
    d.static_shadow = is_static && info.joint_count == 0 ? 1 : 0;
    d.sort_priority = v.sort_priority;
    d.gpu_animated = gpu ? 1 : 0;
    d.view_mask = view;
    const u64 instance = model_instantiate(r, &d);
    // A failed GPU-animated instance is recorded as rejected, so the test near the top of the loop
    // stops it from being tried again on later runs.
    if (gpu && !ecs_renderer_handle_valid(instance)) {
      EcsGpuAnimationRejected rejected = {};
      ecs_set(w, e, rejected_id, &rejected);
      continue;
    }
    if (!v.visible) renderer_model_instance_set_visible(r, instance, 0);
    renderer_model_instance_set_hidden_shadow(r, instance, v.hidden_shadow);
    // Goes through the same clamped range and skips the same entries as the loop that checked
    // readiness, so each asset added here was ready then. Order is that of the reference.
    for (u32 l = 0; l < lod_count; l++) {
      const EcsModelLodEntry& entry = ref->extra_lods[l];
      if (!ecs_renderer_handle_valid(entry.model.handle)) continue;
      renderer_add_lod_asset(r, assets, instance, entry.model.handle, entry.switch_coverage);
    }
    model_e[model_count] = e, model_m[model_count] = model, model_i[model_count] = instance;
    model_count++;
    if (info.joint_count) {
      ecs_renderer_update_node_attachments(w, e, blob, !gpu);
      // GPU-animated models do without this state, and an entity that already has an
      // EcsSkinnedModel keeps it rather than getting a second set of buffers.
      if (!gpu && !ecs_has(w, e, skinned_id) && ra) create_skinning_state(w, &ra->allocator, e, model, blob, &info);
    }
  }

  const u64 model_id = ecs_renderer_component(w, ERC_MODEL);
  // The value arrays hold bare u64 handles and are copied by these sizes, so EcsModel and both
  // instance components must each be exactly one u64 wide. A field added to any of them breaks
  // these writes.
  const u32 sizes[2] = {sizeof(EcsModel), sizeof(u64)};
  const u64 simple_cols[2] = {model_id, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE)};
  const void* simple_values[2] = {simple_m, simple_i};
  block_write(w, simple_e, simple_count, simple_cols, simple_values, sizes, 2);
  const u64 model_cols[2] = {model_id, ecs_renderer_component(w, ERC_MODEL_INSTANCE)};
  const void* model_values[2] = {model_m, model_i};
  block_write(w, model_e, model_count, model_cols, model_values, sizes, 2);
  // Submesh entities of an earlier resolution whose tag or list arrived after their release (both
  // are written by systems of the same frame): a fresh resolution starts without them.
  const u64 spawned_id = ecs_renderer_component(w, ERC_SUBMESH_SPAWNED);
  const u64 children_id = ecs_renderer_component(w, ERC_SUBMESH_CHILDREN);
  // Pass 0 covers the simple entities and pass 1 the model instances.
  for (u32 pass = 0; pass < 2; pass++) {
    const u64* ids = pass ? model_e : simple_e;
    const u32 count = pass ? model_count : simple_count;
    for (u32 i = 0; i < count; i++) {
      if (ecs_has(w, ids[i], spawned_id)) ecs_remove(w, ids[i], spawned_id);
      if (ecs_has(w, ids[i], children_id)) ecs_remove(w, ids[i], children_id);
    }
  }
  // The arrays may go now although the block writes can still be queued: block_write copied them
  // into command memory.
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Release

void ecs_renderer_release_model(EcsWorld* w, u64 e) {
  // Removed without a test, so callers should pass entities that have a model; the components
  // listed below are optional and are tested first. The reference itself is not touched.
  ecs_remove(w, e, ecs_renderer_component(w, ERC_MODEL));
  // The animation state goes too: its remap was built for this model, which may be gone when the
  // entity is resolved again (the clip reference makes a new state then).
  const u64 ids[8] = {ecs_renderer_component(w, ERC_MODEL_INSTANCE),
                      ecs_renderer_component(w, ERC_SUBMESH_INSTANCE),
                      ecs_renderer_component(w, ERC_SUBMESH_SPAWNED),
                      ecs_renderer_component(w, ERC_SUBMESH_CHILDREN),
                      ecs_renderer_component(w, ERC_SKINNED_MODEL),
                      find_component(w, "EcsGpuAnimationInstance"),
                      find_component(w, "EcsGpuAnimationPending"),
                      find_component(w, "EcsAnimationLayer")};
  // An id is 0 when nothing registered that component; has then answers false and the removal is
  // skipped.
  for (u64 id : ids)
    if (has(w, e, id)) ecs_remove(w, e, id);
}

// The query of this system picks the entities; the loop releases each one it is given without
// looking at its reference.
void release_unreferenced_models_system(EcsSystemRun* run) {
  for (i32 i = 0; i < run->count; i++) ecs_renderer_release_model(run->world, run->entities[i]);
}

// ---------------------------------------------------------------------------------------------
// Following edits of the reference

void sync_model_refs_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_sync_refs, p);
  const EcsModelRef* refs = (const EcsModelRef*)p[0];
  const EcsModel* models = (const EcsModel*)p[1];
  // A column belongs to a whole table, so a null here means that every entity of this run is drawn
  // in the simple form. It is therefore not part of the test below.
  const EcsModelInstance* instances = (const EcsModelInstance*)p[2];
  RendererState* r = (RendererState*)p[4];
  AssetSystem* assets = (AssetSystem*)p[5];
  if (!run->count || !refs || !models || !r || !assets) return;
  EcsWorld* w = run->world;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // Reused for each entity, with count starting from 0 again. It cannot overflow because at most
  // ECS_MODEL_REF_MAX_LODS entries are looked at.
  RendererLodEntry* wanted = (RendererLodEntry*)arena_alloc(scope.arena, sizeof(RendererLodEntry) * ECS_MODEL_REF_MAX_LODS, 8, 1);
  bool any_pending = false;
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    const EcsModelRef* ref = &refs[i];
    // The reference was emptied, so the model goes.
    if (!ecs_renderer_handle_valid(ref->model.handle)) {
      ecs_renderer_release_model(w, e);
      continue;
    }
    const u64 uploaded = renderer_find_uploaded_model(r, ref->model.handle);
    u32 count = 0;
    bool pending = false;
    // The largest finite f32, so the first LOD passes with any finite coverage above 0.
    f32 previous = 3.40282347e+38f;
    const u32 lod_count = ref->extra_lod_count < ECS_MODEL_REF_MAX_LODS ? ref->extra_lod_count : ECS_MODEL_REF_MAX_LODS;
    for (u32 l = 0; l < lod_count; l++) {
      const EcsModelLodEntry& entry = ref->extra_lods[l];
      if (!ecs_renderer_handle_valid(entry.model.handle)) continue;
      if (!asset_is_ready(assets, entry.model.handle)) {
        // A LOD still loading is left out for now and does not move the limit in previous; those
        // that are ready are applied without waiting for it.
        pending = true;
        continue;
      }
      // Coverages must be positive and strictly falling: 0.5, 0.6, 0.2 keeps 0.5 and 0.2, and an
      // equal value is dropped as well.
      if (entry.switch_coverage > 0.0f && entry.switch_coverage < previous) {
        wanted[count++] = RendererLodEntry{entry.model.handle, entry.switch_coverage, 0};
        previous = entry.switch_coverage;
      }
    }
    // Catches both a reference that names another asset and an asset whose uploaded model is no
    // longer the one recorded here. Neither can be patched in place, so the entity starts again
    // from resolution.
    if (uploaded != models[i].model) {
      ecs_renderer_release_model(w, e);
      continue;
    }
    if (!instances && count) {
      // Drawn in the simple form: it must become a model instance.
      ecs_renderer_release_model(w, e);
      continue;
    }
    // Noted only for entities that were not released above: a released one waits for its LODs in
    // resolve_model_refs_system.
    if (pending) any_pending = true;
    if (!instances) continue;
    const u64 instance = instances[i].instance;
    if (!ecs_renderer_handle_valid(instance)) continue;
    // The table can count as changed because of another row, so rows whose LODs already match are
    // left as they are.
    if (renderer_model_instance_lods_equal(r, instance, wanted, count)) continue;
    set_lods(r, assets, instance, wanted, count);
    // The new rows' submesh instances take the submesh entities' materials and own transforms again.
    const EcsSubMeshChildren* children =
        (const EcsSubMeshChildren*)ecs_get(w, e, ecs_renderer_component(w, ERC_SUBMESH_CHILDREN));
    // No list exists before the submesh entities have been spawned, and then there is nothing to
    // pass on.
    if (!children || !children->entities) continue;
    const u64 material_id = COMPONENT(w, EcsMaterial);
    const u64 material_instance_id = ecs_renderer_component(w, ERC_MATERIAL_INSTANCE);
    const u64 own_id = ecs_renderer_component(w, ERC_SUBMESH_OWN_TRANSFORM);
    const u64 world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
    for (u32 s = 0; s < children->count; s++) {
      const u64 c = children->entities[s];
      // An entry can be 0 or name an entity that has since been destroyed.
      if (!c || !ecs_is_alive(w, c)) continue;
      // Nothing is altered: the component is only marked as changed, so that what follows its
      // changes applies it to the new instances.
      if (ecs_has(w, c, material_id)) ecs_modified(w, c, material_id);
      if (ecs_has(w, c, material_instance_id)) ecs_modified(w, c, material_instance_id);
      // The presence of the own-transform component is the condition, but the world transform is
      // what gets marked, since it holds the placement to be applied.
      if (ecs_has(w, c, own_id)) ecs_modified(w, c, world_id);
    }
  }
  if (any_pending) {
    // The table counts as changed, so the waiting LODs are looked at again next frame.
    i32 written[sizeof(t_sync_refs) / sizeof(t_sync_refs[0])] = {1};
    // Only the first entry of written is 1, and the first term is the EcsModelRef column, so that
    // column alone is reported as written although no value in it changed.
    ecs_run_release(run, t_sync_refs, (i32)(sizeof(t_sync_refs) / sizeof(t_sync_refs[0])), written);
  }
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Submesh entities

namespace {

// What the spawn's column callbacks read (command memory: they run when the spawn is applied).
struct SubmeshSpawnData {
  // These are the owner entities, not the renderer's model handles: they come from run->entities
  // and also become the parents of the new entities.
  const u64* models;                 // per row of the group
  const ModelBlobAsset* const* blobs;  // per row of the group
  // Together with model_of this maps both ways: owners with 2 and 3 submeshes give first = {0, 2}
  // and model_of = {0, 0, 1, 1, 1}.
  const u32* first;                  // per row: its first new entity
  const u32* model_of;               // per new entity: its row
  // 0 where the owner had no EcsModelInstance when the batch was built.
  const u64* instances;              // per row: the owner's model instance
};

// A slot with an empty name is called "submesh", so names are not unique among the children of one
// owner.
const char* slot_name(const SubmeshSpawnData* d, u32 k, u32 slot) {
  const char* name = model_blob_submesh_name(d->blobs[k], slot);
  return name[0] ? name : "submesh";
}

// rows points at the part being filled while first is that part's offset in the whole spawn, so
// output is indexed by j and the shared arrays by first + j. The other callbacks do the same.
void fill_submesh(void*, void* rows, const void* data, u32 first, u32 count, const u64*) {
  const SubmeshSpawnData* d = (const SubmeshSpawnData*)data;
  EcsSubMesh* out = (EcsSubMesh*)rows;
  for (u32 j = 0; j < count; j++) {
    // The slot is the distance from the owner's first new entity: with owners of 2 and 3
    // submeshes, new entity 3 belongs to row 1, which starts at 2, so it is slot 1.
    const u32 k = d->model_of[first + j], slot = first + j - d->first[k];
    out[j] = EcsSubMesh{};
    out[j].model = d->models[k];
    out[j].slot = slot;
    string64_set(&out[j].name, slot_name(d, k, slot));
  }
}

void fill_parent(void*, void* rows, const void* data, u32 first, u32 count, const u64*) {
  const SubmeshSpawnData* d = (const SubmeshSpawnData*)data;
  EcsParent* out = (EcsParent*)rows;
  for (u32 j = 0; j < count; j++) out[j].parent = d->models[d->model_of[first + j]];
}

void fill_owner_instance(void*, void* rows, const void* data, u32 first, u32 count, const u64*) {
  const SubmeshSpawnData* d = (const SubmeshSpawnData*)data;
  EcsSubMeshOwnerInstance* out = (EcsSubMeshOwnerInstance*)rows;
  for (u32 j = 0; j < count; j++) out[j].instance = d->instances[d->model_of[first + j]];
}

// Uses the same name lookup as fill_submesh, so the entity's name agrees with the one in its
// EcsSubMesh.
void fill_name(void*, void* rows, const void* data, u32 first, u32 count, const u64*) {
  const SubmeshSpawnData* d = (const SubmeshSpawnData*)data;
  EntityName* out = (EntityName*)rows;
  for (u32 j = 0; j < count; j++) {
    const u32 k = d->model_of[first + j];
    out[j] = EntityName{};
    string64_set(&out[j].name, slot_name(d, k, first + j - d->first[k]));
  }
}

}  // namespace

// Spawns the children of one group of rows as a single spawn. blobs and tagged need one entry per
// entity of the run, a null blob leaves its row out, and total must be the sum of the submesh
// counts of the group.
void ecs_renderer_spawn_submesh_batch(EcsSystemRun* run, const ModelBlobAsset* const* blobs, const u8* tagged,
                                      u32 group, u32 total, u64 scene_tag) {
  if (!total) return;
  EcsWorld* w = run->world;
  Allocator* cmd = ecs_cmd_allocator(w);
  // Zeroed command memory: the callbacks read it when the spawn is applied, after this function
  // has returned. A request for 0 bytes is raised to 8.
  auto take = [&](u64 size) { return cmd->alloc(cmd->ctx, size ? size : 8, 16, 1); };
  u32 rows = 0;
  // Must apply the same test as the filling loop below, because rows sizes the arrays that k
  // indexes.
  for (i32 i = 0; i < run->count; i++) rows += blobs[i] && tagged[i] == group ? 1 : 0;
  u64* models = (u64*)take(sizeof(u64) * rows);
  const ModelBlobAsset** row_blobs = (const ModelBlobAsset**)take(sizeof(void*) * rows);
  u32* first = (u32*)take(sizeof(u32) * rows);
  u32* model_of = (u32*)take(sizeof(u32) * total);
  u64* instances = (u64*)take(sizeof(u64) * rows);
  const u64 instance_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);
  u32 k = 0, next = 0;
  for (i32 i = 0; i < run->count; i++) {
    if (!blobs[i] || tagged[i] != group) continue;
    const u32 n = model_blob_submesh_count(blobs[i]);
    models[k] = run->entities[i];
    row_blobs[k] = blobs[i];
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, run->entities[i], instance_id);
    instances[k] = mi ? mi->instance : 0;
    first[k] = next;
    // The bound on next keeps model_of within its total entries should a blob report more
    // submeshes than were summed.
    for (u32 s = 0; s < n && next < total; s++) model_of[next++] = k;
    k++;
  }
  SubmeshSpawnData* data = (SubmeshSpawnData*)take(sizeof(SubmeshSpawnData));
  *data = SubmeshSpawnData{models, row_blobs, first, model_of, instances};
  // One value serves all rows, which the 1 in its column says; the same goes for the tag value.
  LocalTransform* identity = (LocalTransform*)take(sizeof(LocalTransform));
  *identity = LocalTransform{v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1}};
  u8* tag_value = (u8*)take(8);

  EcsSpawnColumn* columns = (EcsSpawnColumn*)take(sizeof(EcsSpawnColumn) * 6);
  columns[0] = EcsSpawnColumn{ecs_renderer_component(w, ERC_SUBMESH), data, 0, fill_submesh, nullptr};
  columns[1] = EcsSpawnColumn{ecs_renderer_component(w, ERC_PARENT), data, 0, fill_parent, nullptr};
  columns[2] = EcsSpawnColumn{ecs_renderer_component(w, ERC_LOCAL_TRANSFORM), identity, 1, nullptr, nullptr};
  columns[3] = EcsSpawnColumn{ecs_renderer_component(w, ERC_ENTITY_NAME), data, 0, fill_name, nullptr};
  columns[4] = EcsSpawnColumn{COMPONENT(w, EcsSubMeshOwnerInstance), data, 0, fill_owner_instance, nullptr};
  columns[5] = EcsSpawnColumn{scene_tag, tag_value, 1, nullptr, nullptr};
  EcsSpawnDesc desc = {};
  // Uses the number of entities actually mapped to an owner, so no callback looks up an entry that
  // was not filled.
  desc.count = next;
  desc.columns = columns;
  // The scene tag is placed last so that it can be left off by the count alone: group 0, or a
  // world where the tag is not registered, uses the first five columns.
  desc.column_count = group == 1 && scene_tag ? 6 : 5;
  ecs_spawn(w, &desc);
}

void spawn_submesh_entities(EcsSystemRun* run) {
  FETCH(run, t_spawn_submeshes, p);
  const EcsModelRef* refs = (const EcsModelRef*)p[1];
  AssetSystem* assets = (AssetSystem*)p[3];
  if (!run->count || !refs || !assets) return;
  EcsWorld* w = run->world;
  // 0 while the tag is not registered; all rows then fall into group 0.
  const u64 scene_tag = find_component(w, "SceneEntityTag");
  const u64 simple_id = ecs_renderer_component(w, ERC_SUBMESH_INSTANCE);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  const u32 n = (u32)run->count;
  const ModelBlobAsset** blobs = (const ModelBlobAsset**)arena_alloc(scope.arena, sizeof(void*) * n, 8, 1);
  u8* tagged = (u8*)arena_alloc(scope.arena, n, 8, 1);
  u64* mark = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 8, 0);
  // totals is indexed by the tagged flag: 0 for owners without the scene tag, 1 for those with it.
  u32 marked = 0, totals[2] = {0, 0};
  for (u32 i = 0; i < n; i++) {
    const u64 e = run->entities[i];
    const u64 asset = refs[i].model.handle;
    if (!ecs_renderer_handle_valid(asset) || !asset_is_ready(assets, asset)) continue;
    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_data(assets, asset);
    if (!blob) continue;
    // Marked before the test for the simple form, so those entities also count as handled although
    // they get no children. Entities whose asset is not ready are left unmarked.
    mark[marked++] = e;
    if (ecs_has(w, e, simple_id)) continue;  // the simple form has no submesh entities
    blobs[i] = blob;
    tagged[i] = scene_tag && ecs_has(w, e, scene_tag) ? 1 : 0;
    totals[tagged[i]] += model_blob_submesh_count(blob);
  }
  // Two spawns, because the children of tagged owners carry one more component. The batch copies
  // what it needs from blobs and tagged, so both may stay in scratch memory.
  ecs_renderer_spawn_submesh_batch(run, blobs, tagged, 0, totals[0], scene_tag);
  ecs_renderer_spawn_submesh_batch(run, blobs, tagged, 1, totals[1], scene_tag);
  const u64 spawned_id = ecs_renderer_component(w, ERC_SUBMESH_SPAWNED);
  const u32 size = sizeof(EcsSubMeshSpawned);
  const void* none = nullptr;
  // The null value pointer makes block_write store a zeroed EcsSubMeshSpawned on each marked
  // entity.
  block_write(w, mark, marked, &spawned_id, &none, &size, 1);
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// GPU animation requests on entities with cloth: refused for good (their model references are
// never resolved here, so they never reach the admission check).

void reject_gpu_animation_cloth_system(EcsSystemRun* run) {
  EcsWorld* w = run->world;
  const u64 rejected_id = COMPONENT(w, EcsGpuAnimationRejected);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    LOG_ERROR("renderer", "EcsGpuAnimation on entity %: refused, it also has cloth (EcsClothRefs)", e);
    // The same mark that ecs_gpu_animation_allowed leaves, so a refusal reads alike wherever it
    // was made.
    EcsGpuAnimationRejected rejected = {};
    ecs_set(w, e, rejected_id, &rejected);
  }
}
