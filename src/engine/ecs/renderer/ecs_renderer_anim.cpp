// CPU animation of skinned model entities: a clip reference becomes an animation state (with the
// clip-to-skeleton remap shared through a cache), the state is advanced and evaluated into the
// joint poses every frame, the poses become the skinning and joint matrices, and the palette,
// bounds and blendshape weights go to the model instance; bone attachments asked for by name are
// resolved into joint indices. Kept apart from the renderer's header (the animation records and
// the renderer name some of the same types); the renderer is reached through the binding's
// palette functions.
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// The entity's animation state: the animation module's layer record (all its layers).
typedef AnimationLayer EcsAnimationLayer;

namespace {

// A handle counts as set when its upper 32 bits are non-zero: 0x100000005 passes, while 0 and 5 do
// not. It says nothing about whether the asset is loaded or the instance still exists.
bool handle_ok(u64 handle) { return (handle >> 32) != 0; }

// Gets a component's id by registering it with the size and alignment of T. The systems call this
// on their runs instead of storing ids, so the name passed must be the same everywhere the
// component is used.
template <typename T>
u64 component_of(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}
// The name is the spelling of T, so the typedef EcsAnimationLayer gives "EcsAnimationLayer", not
// the name of the record behind it.
#define COMPONENT(w, T) component_of<T>(w, #T)
#define OPT_IN(T) ECS_TERM_OF_(T, ECS_ACCESS_DEFAULT, ECS_OPER_OPTIONAL)
#define OPT_INOUT(T) ECS_TERM_OF_(T, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL)
#define COUNT(a) (i32)(sizeof(a) / sizeof(a[0]))
// Declares p with one pointer per term, in table order. The systems index p by fixed numbers, so
// reordering a term table means changing those indices and the written arrays too. An optional
// term's pointer may be null.
#define FETCH(run, terms, p) \
  void* p[COUNT(terms)];     \
  ecs_run_fetch(run, terms, COUNT(terms), p)

// The remap cache held by EcsAnimationRemapCache (two words: the array, then count and capacity).
struct RemapEntry {
  // The first four fields together are the key. The blob addresses belong to it because a handle
  // can stay the same while its data is replaced.
  u64 clip;
  u64 model;
  const void* clip_blob;
  const void* model_blob;
  // Owned by the cache and destroyed with its entry; animation states only borrow the pointer.
  AnimationRemap* remap;
};
// Overlays the resource's two words, so all-zero words read as an empty cache with no array.
struct RemapCache {
  RemapEntry* entries;
  u32 count;
  u32 capacity;
};
// 8 bytes of pointer and two 4-byte counts make 16, the size of two u64 words. A field added here
// must be matched in EcsAnimationRemapCache, or the cast would run past the resource.
static_assert(sizeof(RemapCache) == sizeof(EcsAnimationRemapCache), "remap cache layout");

// A non-null allocator marks a value that owns state. Clearing it after the free makes a second
// pass over the same value do nothing.
void anim_layer_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld*) {
  EcsAnimationLayer* v = (EcsAnimationLayer*)values;
  for (i32 i = 0; i < count; i++) {
    if (v[i].allocator) animation_state_free(&v[i]);
    v[i].allocator = nullptr;
  }
}

// The model blob a reference names when it is loaded, else null.
const ModelBlobAsset* ready_model(AssetSystem* assets, const EcsModelRef* ref) {
  // Null covers a missing reference, an unset handle and an asset still loading alike; callers
  // that must tell these apart check the handle themselves first.
  if (!ref || !handle_ok(ref->model.handle) || !asset_is_ready(assets, ref->model.handle)) return nullptr;
  return (const ModelBlobAsset*)asset_get_data(assets, ref->model.handle);
}

// Blendshape targets of each mesh, in order (null and 0 for a model without meshes).
const MeshBlobAsset* model_meshes(const ModelBlobAsset* model, u32* count) {
  // Returns the mesh array itself; the caller reads each mesh's target count from it.
  return (const MeshBlobAsset*)blob_ptr_get(&model->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), count);
}

}  // namespace

// The term tables (their sizes are declared with the binding's other tables).
extern const EcsTerm t_resolve_animation[7] = {EcsIn(EcsAnimationRef),        OPT_IN(EcsModelRef),
                                               EcsNot(EcsAnimationLayer),     EcsNot(EcsGpuAnimation),
                                               EcsResIn(AssetSystem),         EcsResInOut(EcsRendererAlloc),
                                               EcsResInOut(EcsAnimationRemapCache)};
// The system removes the spec once it has an answer, found or not, so an entity matches only while
// its request is open.
extern const EcsTerm t_resolve_bone_attachment[3] = {EcsIn(EcsBoneAttachmentSpec), EcsIn(EcsParent),
                                                     EcsResIn(AssetSystem)};
extern const EcsTerm t_animation_buffers[3] = {EcsInOut(EcsAnimationLayer), EcsIn(EcsSkinnedModel),
                                               EcsResInOut(EcsRendererAlloc)};
extern const EcsTerm t_animation_pose[2] = {EcsInOut(EcsSkinnedModel), EcsInOut(EcsAnimationLayer)};
// EcsChildren is optional and writable only so that its column can be marked changed; its values
// are not read.
extern const EcsTerm t_animation_skinning[8] = {EcsInOut(EcsSkinnedModel),   OPT_IN(EcsAnimationLayer),
                                                OPT_IN(EcsProceduralPose),   EcsIn(EcsModelRef),
                                                OPT_IN(EcsModelInstance),    OPT_INOUT(EcsChildren),
                                                EcsResIn(AssetSystem),       EcsResInOut(RendererState)};

// Without this hook, the allocations held by an animation state would outlive the component.
void ecs_renderer_register_animation_hooks(EcsWorld* w) {
  ecs_component_set_dtor(w, COMPONENT(w, EcsAnimationLayer), anim_layer_dtor);
}

// ---------------------------------------------------------------------------------------------
// The remap cache

AnimationRemap* ecs_animation_remap_get(EcsWorld* w, EcsAnimationRemapCache* cache_words, Allocator* a,
                                        AssetSystem* assets, u64 clip, const void* clip_blob, u64 model,
                                        const void* model_blob) {
  RemapCache* cache = (RemapCache*)cache_words;
  for (u32 i = 0; i < cache->count; i++) {
    const RemapEntry& e = cache->entries[i];
    // All four values must match: a reloaded clip keeps its handle but has a new blob address, so
    // it misses here and gets a new remap.
    if (e.clip == clip && e.model == model && e.clip_blob == clip_blob && e.model_blob == model_blob) return e.remap;
  }
  // Entries whose clip or model changed since they were built go first.
  for (u32 i = 0; i < cache->count;) {
    RemapEntry& e = cache->entries[i];
    if (asset_get_data(assets, e.clip) == e.clip_blob && asset_get_data(assets, e.model) == e.model_blob) {
      i++;
      continue;
    }
    animation_remap_destroy(a, e.remap);
    // The last entry fills the hole and i stays put, so the moved entry is checked next. With
    // three entries and the first one stale, entry 2 lands in slot 0 and the count drops to 2.
    e = cache->entries[--cache->count];
  }
  // Room is made before the remap is built, so a failed allocation leaves no remap without an
  // owner and keeps the old array usable. Capacity goes 16, 32, 64.
  if (cache->count == cache->capacity) {
    const u32 capacity = cache->capacity ? cache->capacity * 2 : 16;
    RemapEntry* grown = (RemapEntry*)a->alloc(a->ctx, sizeof(RemapEntry) * capacity, 16, 1);
    if (!grown) return nullptr;
    if (cache->entries) {
      memcpy(grown, cache->entries, sizeof(RemapEntry) * cache->count);
      a->free(a->ctx, cache->entries);
    }
    cache->entries = grown;
    cache->capacity = capacity;
  }
  AnimationRemap* remap =
      animation_remap_create(a, (const AnimationBlobAsset*)clip_blob, (const ModelBlobAsset*)model_blob);
  // A failure is not cached, so the next request for the pair tries again.
  if (!remap) return nullptr;
  cache->entries[cache->count++] = RemapEntry{clip, model, clip_blob, model_blob, remap};
  return remap;
}

u32 ecs_animation_remap_count(const EcsAnimationRemapCache* cache) { return ((const RemapCache*)cache)->count; }

// ---------------------------------------------------------------------------------------------
// Systems

void resolve_animation_refs_system(EcsSystemRun* run) {
  FETCH(run, t_resolve_animation, p);
  const EcsAnimationRef* refs = (const EcsAnimationRef*)p[0];
  const EcsModelRef* models = (const EcsModelRef*)p[1];
  AssetSystem* assets = (AssetSystem*)p[4];
  EcsRendererAlloc* ra = (EcsRendererAlloc*)p[5];
  EcsAnimationRemapCache* cache = (EcsAnimationRemapCache*)p[6];
  if (!run->count || !refs || !assets || !ra || !ra->allocator.alloc) return;
  EcsWorld* w = run->world;
  Allocator* a = &ra->allocator;
  const u64 layer_id = COMPONENT(w, EcsAnimationLayer);
  for (i32 i = 0; i < run->count; i++) {
    const u64 clip = refs[i].animation.handle;
    if (!handle_ok(clip) || !asset_is_ready(assets, clip)) continue;
    const AnimationBlobAsset* clip_blob = (const AnimationBlobAsset*)asset_get_data(assets, clip);
    if (!clip_blob) continue;
    const EcsModelRef* model_ref = models ? &models[i] : nullptr;
    const ModelBlobAsset* model_blob = nullptr;
    // An entity without a model reference plays its clip without a remap. One whose model is named
    // but not loaded must wait, because once the layer is set the entity leaves this query and
    // would never get its remap.
    if (model_ref && handle_ok(model_ref->model.handle)) {
      model_blob = ready_model(assets, model_ref);
      if (!model_blob) continue;  // the model is still loading
    }
    // Built in a local and then handed to the entity; it is not freed here because its allocations
    // pass to the component, whose destructor hook releases them.
    EcsAnimationLayer layer;
    animation_state_init(&layer, a);
    animation_layer_crossfade(&layer, clip_blob, 0.0f, 1.0f, 1);
    if (model_blob && cache) {
      AnimationRemap* remap = ecs_animation_remap_get(w, cache, a, assets, clip, clip_blob, model_ref->model.handle, model_blob);
      for (u32 s = 0; s < animation_layer_count(&layer); s++) {
        AnimationState* state = animation_layer_at(&layer, s);
        // A remap fits one clip and model pair, so only states playing this clip receive it. It
        // may be null when none could be built.
        if (state->animation == clip_blob) state->remap = remap;
      }
    }
    ecs_set(w, run->entities[i], layer_id, &layer);
  }
}

void resolve_bone_attachment_system(EcsSystemRun* run) {
  FETCH(run, t_resolve_bone_attachment, p);
  const EcsBoneAttachmentSpec* specs = (const EcsBoneAttachmentSpec*)p[0];
  const EcsParent* parents = (const EcsParent*)p[1];
  AssetSystem* assets = (AssetSystem*)p[2];
  if (!run->count || !specs || !parents || !assets) return;
  EcsWorld* w = run->world;
  const u64 spec_id = COMPONENT(w, EcsBoneAttachmentSpec), bone_id = COMPONENT(w, EcsBoneAttachment);
  const u64 ref_id = COMPONENT(w, EcsModelRef);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    const String256Bytes& name = specs[i].bone_name;
    // An empty name asks for nothing, so the request is dropped without a warning.
    if (name.len == 0) {
      ecs_remove(w, e, spec_id);
      continue;
    }
    // The joint is looked up in the parent's model, not the entity's own. A parent without
    // EcsModelRef also gives null here, and the spec then stays in place.
    const ModelBlobAsset* model = ready_model(assets, (const EcsModelRef*)ecs_get(w, parents[i].parent, ref_id));
    if (!model) continue;  // tried again next frame
    const u32 len = name.len < 255 ? name.len : 255;
    u32 joints = 0;
    const StringBlob* names = (const StringBlob*)blob_ptr_get(&model->joint_names, "StringBlob", sizeof(StringBlob), &joints);
    // The joint count serves as "not found", which also sends a model with no joints to the
    // warning below.
    u32 found = joints;
    for (u32 j = 0; j < joints; j++) {
      // Comparing lengths first keeps memcmp inside the joint's name and rules out prefixes:
      // "hand" does not match "hand_l". The first of several equal names wins.
      if (names[j].len != len) continue;
      if (memcmp(blob_string_get(&names[j]), name.value, len) == 0) {
        found = j;
        break;
      }
    }
    if (found < joints) {
      EcsBoneAttachment bone = {found};
      ecs_set(w, e, bone_id, &bone);
      LOG_INFO("renderer", "[bone-attach] resolved entity bone '%' -> bone_index %", (const char*)name.value, found);
    } else {
      LOG_WARN("renderer", "EcsBoneAttachmentSpec: bone '%' not found in parent skeleton (% joints); dropping",
               (const char*)name.value, joints);
    }
    // Removed on success and failure alike, so the lookup and its log line happen once per
    // request.
    ecs_remove(w, e, spec_id);
  }
}

// Sizes each state's buffers from its skinned model: history by joint count, and curves by weight
// count only where the model has weights.
void ensure_animation_buffers_system(EcsSystemRun* run) {
  FETCH(run, t_animation_buffers, p);
  EcsAnimationLayer* layers = (EcsAnimationLayer*)p[0];
  const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)p[1];
  if (!run->count || !layers || !skinned) return;
  bool any = false;
  for (i32 i = 0; i < run->count; i++) {
    if (!animation_layer_count(&layers[i])) continue;
    animation_layer_reserve_history(&layers[i], skinned[i].joint_count);
    if (skinned[i].weights) animation_layer_reserve_curves(&layers[i], skinned[i].weight_count);
    any = true;
  }
  // The layer column is marked written only if some row had a layer, so idle tables do not look
  // changed.
  if (any) {
    const i32 written[COUNT(t_animation_buffers)] = {1};
    ecs_run_release(run, t_animation_buffers, COUNT(t_animation_buffers), written);
  }
}

// Advances each state by the frame time and evaluates it into the joint poses. The matrices are
// made from those poses by animation_skinning_system, which also reads the weights_due flag left
// here.
void animation_pose_system(EcsSystemRun* run) {
  FETCH(run, t_animation_pose, p);
  EcsSkinnedModel* skinned = (EcsSkinnedModel*)p[0];
  EcsAnimationLayer* layers = (EcsAnimationLayer*)p[1];
  if (!run->count || !skinned || !layers) return;
  bool posed = false;
  for (i32 i = 0; i < run->count; i++) {
    EcsAnimationLayer* layer = &layers[i];
    if (!animation_layer_count(layer)) continue;
    EcsSkinnedModel* s = &skinned[i];
    AnimationLodParams params = {};
    params.dt = run->delta_time;
    animation_advance(layer, &params);
    const bool playing = s->weights && animation_state_is_playing(layer);
    // Weights stay due for one frame after playback ends, so the final values still reach the
    // instance. If a clip stops in frame 4, playing is false but was_playing is true, so frame 4
    // is due and frame 5 is not.
    const bool due = playing || s->was_playing;
    AnimationPoseBuffers b = {};
    b.joint_count = s->joint_count;
    b.pose = (JointPose*)s->joint_poses;
    b.skin_matrices = s->skin_matrices;
    // A matrix count of 0 means the model has one skin matrix per joint.
    b.skin_matrix_capacity = s->matrix_count ? s->matrix_count : s->joint_count;
    b.joint_matrices = s->joint_matrices;
    // When not due, the weight buffer stays null with count 0, so evaluation is given no weights
    // to write.
    if (due) {
      b.morph_weights = s->weights;
      b.morph_weight_count = s->weight_count;
    }
    animation_evaluate(layer, &b);
    s->weights_due = due ? 1 : 0;
    // Must follow the computation of due, which needs the previous frame's value.
    s->was_playing = playing ? 1 : 0;
    posed = true;
  }
  i32 written[COUNT(t_animation_pose)] = {posed ? 1 : 0, 1};
  ecs_run_release(run, t_animation_pose, COUNT(t_animation_pose), written);
}

// Turns joint poses into matrices and bounds, whether an animation layer or other code
// (EcsProceduralPose) wrote them, then sends the results to the model instance if there is one.
void animation_skinning_system(EcsSystemRun* run) {
  FETCH(run, t_animation_skinning, p);
  EcsSkinnedModel* skinned = (EcsSkinnedModel*)p[0];
  const EcsAnimationLayer* layers = (const EcsAnimationLayer*)p[1];
  const EcsProceduralPose* procedural = (const EcsProceduralPose*)p[2];
  const EcsModelRef* refs = (const EcsModelRef*)p[3];
  const EcsModelInstance* instances = (const EcsModelInstance*)p[4];
  const void* children = p[5];
  AssetSystem* assets = (AssetSystem*)p[6];
  RendererState* r = (RendererState*)p[7];
  if (!run->count || !skinned || !refs || !assets) return;
  // From here on a null procedural column implies that layers is set, which the row test below
  // relies on when it indexes layers.
  if (!procedural && !layers) return;
  bool skinned_any = false;
  // Rows of a chunk mostly share their model: the asset system (whose lookups take its lock) is
  // asked once per run of equal handles, not once per row from every lane.
  u64 last_handle = 0;
  const ModelBlobAsset* last_model = nullptr;
  for (i32 i = 0; i < run->count; i++) {
    if (!procedural && !animation_layer_count(&layers[i])) continue;
    // Handles A, A, B, A cost three lookups. A null result is reused as well, so neighbouring rows
    // of a model still loading are skipped together.
    if (!last_handle || refs[i].model.handle != last_handle) {
      last_handle = refs[i].model.handle;
      last_model = ready_model(assets, &refs[i]);
    }
    const ModelBlobAsset* model = last_model;
    if (!model) continue;
    EcsSkinnedModel* s = &skinned[i];
    AnimationPoseBuffers b = {};
    b.joint_count = s->joint_count;
    b.pose = (JointPose*)s->joint_poses;
    b.skin_matrices = s->skin_matrices;
    b.skin_matrix_capacity = s->matrix_count ? s->matrix_count : s->joint_count;
    b.joint_matrices = s->joint_matrices;
    b.bounds = s->bounds;
    animation_poses_to_matrices(&b, model);
    // Set before the renderer checks: the matrices have changed even if there is no renderer or
    // instance to receive them.
    skinned_any = true;
    const u64 instance = instances ? instances[i].instance : 0;
    if (!r || !handle_ok(instance)) continue;
    if (s->joint_count) ecs_renderer_push_palette(r, instance, s);
    if (!s->weights_due || !s->weights) continue;
    // c is the mesh's offset in the flat weight array. Meshes with 3, 0 and 2 targets start at 0,
    // 3 and 3, so the third mesh takes weights 3 and 4.
    u32 mesh_count = 0, c = 0;
    const MeshBlobAsset* meshes = model_meshes(model, &mesh_count);
    for (u32 m = 0; m < mesh_count; m++) {
      u32 n = 0;
      blob_ptr_get(&meshes[m].blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &n);
      // A mesh is pushed only if its whole range fits: with a weight_count of 4, the mesh needing
      // weights 3 and 4 is left out. skip_mesh_plus_one holds a mesh index plus one, so 0 skips
      // none and 1 skips mesh 0.
      if (n && c + n <= s->weight_count && s->skip_mesh_plus_one != m + 1)
        ecs_renderer_push_weights(r, instance, m, s->weights + c, n);
      // Advances for skipped meshes too, otherwise every later mesh would read its neighbour's
      // weights.
      c += n;
    }
  }
  if (skinned_any) {
    // The children (those on bones among them) are placed again from the new joint matrices.
    i32 written[COUNT(t_animation_skinning)] = {1, 0, 0, 0, 0, children ? 1 : 0};
    ecs_run_release(run, t_animation_skinning, COUNT(t_animation_skinning), written);
  }
}
