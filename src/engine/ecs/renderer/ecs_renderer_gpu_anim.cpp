// GPU animation on entities: the cache that shares rigs, registered clips and bindings, the
// creation of a GPU-animated entity for an admitted entity's model instance, playing the requested
// clip (with a cross-fade when it replaces another), the clock, transform and visibility
// forwarding, and the release that turns the entity back into an ordinary model entity (its GPU
// entity destroyed first, and by the component's destructor hook when the entity goes).
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_log.h"

namespace {

// p[i] follows the position of a term in its table, and EcsNot terms take a position too: in
// t_resolve_gpu_anim two of them sit at 3 and 4, so the EcsGpuAnim resource is p[5]. Reordering a
// table therefore means changing the indices in its system. The count comes from sizeof, so terms
// must be a real array, not a pointer.
#define FETCH(run, terms, p)                 \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

template <typename T>
u64 component_of(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}
// The stringised type name is what identifies the component, so T has to be spelled the same way
// wherever its id is needed.
#define COMPONENT(w, T) component_of<T>(w, #T)

// A slot holds an entry index in its high half and the key's hash in its low half. Zero can't mark
// a free slot, because entry 0 with hash 0 packs to exactly that; index 0xFFFFFFFF is given up
// instead.
constexpr u64 EMPTY = 0xFFFFFFFF00000000ull;
constexpr u32 FIRST_ENTRIES = 64;
// Must be a power of two, since probing wraps with a mask of FIRST_SLOTS - 1.
constexpr u32 FIRST_SLOTS = 128;
constexpr f32 CLIP_FADE = 0.15f;

// Hashes the raw bytes of the key, padding included, so two keys with equal fields hash alike only
// if their padding matches too. Build keys with make_key.
u32 key_hash(const EcsGpuAnimKey* k) {
  const u8* b = (const u8*)k;
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < sizeof(*k); i++) h = (h ^ b[i]) * 16777619u;
  return h;
}
bool key_equal(const EcsGpuAnimKey* a, const EcsGpuAnimKey* b) { return memcmp(a, b, sizeof(*a)) == 0; }

// One table holds three sorts of entry, told apart by kind: 0 maps a model asset and its blob to a
// rig, 1 maps a clip asset and its blob to a registered clip, 2 maps a rig and a registered clip
// to a binding. With the blob address in the key, an asset whose data has moved under the same
// handle misses its old entry.
EcsGpuAnimKey make_key(u32 kind, u64 a, u64 b, const void* blob) {
  EcsGpuAnimKey k;
  // Clears the padding as well as the fields; key_hash and key_equal read both.
  memset(&k, 0, sizeof(k));
  k.kind = kind;
  k.a = a;
  k.b = b;
  k.blob = blob;
  return k;
}

// Linear probing without a check for duplicates. The loop ends only at a free slot, so the caller
// must guarantee one; ecs_gpu_anim_cache_put does so by keeping at least half of the slots free.
void cache_place(u64* slots, u32 mask, u32 hash, u32 index) {
  u32 at = hash & mask;
  while (slots[at] != EMPTY) at = (at + 1) & mask;
  // Index 3 with hash 0x10 is stored as 0x0000000300000010. The cast comes before the shift, or
  // the index would be shifted out of 32 bits.
  slots[at] = (u64)index << 32 | hash;
}

// Resource index 0 is taken as "not found", so the result is null in a world without the resource.
EcsGpuAnim* gpu_anim_state(EcsWorld* w) {
  const u32 index = ecs_resource_find(w, "EcsGpuAnim");
  return index ? (EcsGpuAnim*)ecs_resource_get(w, index) : nullptr;
}

RendererTransform to_renderer(const WorldTransform* t) {
  RendererTransform rt;
  // A raw copy: WorldTransform must be at least as large as RendererTransform and start with the
  // same layout.
  memcpy(&rt, t, sizeof(rt));
  return rt;
}

void gpu_animation_instance_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  EcsGpuAnim* state = gpu_anim_state(w);
  // The hook may run in a world whose state is missing or was never given a system; there is then
  // nothing to destroy through.
  if (!state || !state->system) return;
  const EcsGpuAnimationInstance* v = (const EcsGpuAnimationInstance*)values;
  for (i32 i = 0; i < count; i++) gpu_anim_entity_destroy(state->system, v[i].gpu_entity);
}

bool clip_named(const EcsGpuAnimation* request) { return ecs_renderer_handle_valid(request->animation.handle); }

// The binding of an instance's rig to a clip: cached, or registered and bound now; 0 on failure.
u64 binding_for(EcsGpuAnim* state, AssetSystem* assets, const EcsGpuAnimationInstance* inst, const BlobAssetRef* clip) {
  if (!ecs_renderer_handle_valid(clip->handle) || !asset_is_ready(assets, clip->handle)) {
    LOG_ERROR("renderer", "ecs_gpu_anim: the clip is unset or not loaded");
    return 0;
  }
  const void* clip_blob = asset_get_data(assets, clip->handle);
  const ModelBlobAsset* model =
      asset_is_ready(assets, inst->model_asset) ? (const ModelBlobAsset*)asset_get_data(assets, inst->model_asset) : nullptr;
  if (!clip_blob || !model) {
    LOG_ERROR("renderer", "ecs_gpu_anim: the clip or the model asset is gone");
    return 0;
  }
  // The key holds the blob address, so it can be built only after the data has been fetched.
  const EcsGpuAnimKey clip_key = make_key(1, clip->handle, 0, clip_blob);
  u64 registered = ecs_gpu_anim_cache_find(state, &clip_key);
  if (!registered) {
    registered = gpu_anim_clip_register(state->system, (const AnimationBlobAsset*)clip_blob);
    // A failed registration is not cached, so a later request for the clip tries again.
    if (!ecs_renderer_handle_valid(registered)) return 0;
    ecs_gpu_anim_cache_put(state, &clip_key, registered);
  }
  // Keyed by the registered clip rather than the asset handle, so a clip that had to be registered
  // anew also gets a new binding.
  const EcsGpuAnimKey bind_key = make_key(2, inst->rig, registered, nullptr);
  u64 binding = ecs_gpu_anim_cache_find(state, &bind_key);
  if (!binding) {
    binding = gpu_anim_bind(state->system, model, inst->rig, (const AnimationBlobAsset*)clip_blob, registered);
    if (ecs_renderer_handle_valid(binding)) ecs_gpu_anim_cache_put(state, &bind_key, binding);
  }
  return binding;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and the cache

void ecs_gpu_anim_init(EcsWorld* w, GpuAnimSystem* system, Allocator* allocator) {
  EcsGpuAnim* state = gpu_anim_state(w);
  QX_ASSERTF(state && system && allocator, "ecs_gpu_anim_init: call it after ecs_renderer_init, with a system and an allocator");
  // Calling init again drops the old cache. The arrays must go back through the old allocator,
  // before the memset and the assignment below overwrite it; the cached handles came from the
  // previous system and are forgotten with them.
  if (state->entries) state->allocator.free(state->allocator.ctx, state->entries);
  if (state->slots) state->allocator.free(state->allocator.ctx, state->slots);
  memset(state, 0, sizeof(*state));
  state->system = system;
  state->allocator = *allocator;
  state->entries = (EcsGpuAnimCacheEntry*)allocator->alloc(allocator->ctx, sizeof(EcsGpuAnimCacheEntry) * FIRST_ENTRIES, 8, 1);
  state->capacity = FIRST_ENTRIES;
  state->slots = (u64*)allocator->alloc(allocator->ctx, sizeof(u64) * FIRST_SLOTS, 8, 0);
  QX_ASSERTF(state->entries && state->slots, "ecs_gpu_anim_init: the cache could not be allocated");
  // Zeroed slots would read as entry 0 with hash 0, so each one is marked free explicitly.
  for (u32 i = 0; i < FIRST_SLOTS; i++) state->slots[i] = EMPTY;
  state->mask = FIRST_SLOTS - 1;
  state->hash = key_hash;
  state->equal = key_equal;
  ecs_component_set_dtor(w, COMPONENT(w, EcsGpuAnimationInstance), gpu_animation_instance_dtor);
}

// Walks the same probe path as cache_place. Entries are never removed one by one, so the first
// free slot proves that the key is absent. 0 means a miss, which works because callers store only
// handles that pass ecs_renderer_handle_valid.
u64 ecs_gpu_anim_cache_find(const EcsGpuAnim* state, const EcsGpuAnimKey* key) {
  if (!state->slots) return 0;
  const u32 h = state->hash(key);
  for (u32 at = h & state->mask;; at = (at + 1) & state->mask) {
    const u64 s = state->slots[at];
    if (s == EMPTY) return 0;
    const u32 index = (u32)(s >> 32);
    // Comparing the stored hash first avoids touching the entry array for most slots that belong
    // to other keys.
    if ((u32)s == h && state->equal(&state->entries[index].key, key)) return state->entries[index].value;
  }
}

// Appends without looking for the key, so callers try ecs_gpu_anim_cache_find first. A repeated
// key would add a second entry that lookups never reach, as the earlier one comes first on the
// probe path.
void ecs_gpu_anim_cache_put(EcsGpuAnim* state, const EcsGpuAnimKey* key, u64 value) {
  Allocator* a = &state->allocator;
  if (state->count == state->capacity) {
    const u32 grown = state->capacity * 2;
    EcsGpuAnimCacheEntry* e = (EcsGpuAnimCacheEntry*)a->alloc(a->ctx, sizeof(EcsGpuAnimCacheEntry) * grown, 8, 1);
    QX_ASSERTF(e, "ecs_gpu_anim: the cache could not grow to % entries", grown);
    memcpy(e, state->entries, sizeof(EcsGpuAnimCacheEntry) * state->count);
    a->free(a->ctx, state->entries);
    state->entries = e;
    state->capacity = grown;
  }
  const u32 index = state->count++;
  state->entries[index].key = *key;
  state->entries[index].value = value;
  // Keeps at least half of the slots free. With 128 slots the 63rd entry still fits (128 < 128 is
  // false), while the 64th gives 128 < 130 and the table grows to 2 * 127 + 2 = 256, again a power
  // of two.
  if (state->mask + 1 < 2 * state->count + 2) {
    const u32 slots = 2 * state->mask + 2;
    u64* s = (u64*)a->alloc(a->ctx, sizeof(u64) * slots, 8, 0);
    QX_ASSERTF(s, "ecs_gpu_anim: the cache could not grow to % slots", slots);
    for (u32 i = 0; i < slots; i++) s[i] = EMPTY;
    // Positions depend on the mask, so all entries are placed afresh. The new entry is already in
    // the array and counted, which is why this branch returns without the cache_place below.
    for (u32 i = 0; i < state->count; i++) cache_place(s, slots - 1, state->hash(&state->entries[i].key), i);
    a->free(a->ctx, state->slots);
    state->slots = s;
    state->mask = slots - 1;
    return;
  }
  cache_place(state->slots, state->mask, state->hash(key), index);
}

// ---------------------------------------------------------------------------------------------
// Systems

void release_gpu_animation_system(EcsSystemRun* run) {
  FETCH(run, t_release_gpu_anim, p);
  const EcsGpuAnimationInstance* inst = (const EcsGpuAnimationInstance*)p[0];
  EcsGpuAnim* state = (EcsGpuAnim*)p[2];
  for (i32 i = 0; i < run->count; i++) {
    // The GPU entity goes before the model instance whose palette it writes.
    if (inst && state && state->system) gpu_anim_entity_destroy(state->system, inst[i].gpu_entity);
    // Runs even when there is no state or system, so the model instance is released in either
    // case.
    ecs_renderer_release_model(run->world, run->entities[i]);
  }
}

void resolve_gpu_animation_system(EcsSystemRun* run) {
  FETCH(run, t_resolve_gpu_anim, p);
  const EcsGpuAnimation* req = (const EcsGpuAnimation*)p[0];
  const EcsModelInstance* mi = (const EcsModelInstance*)p[1];
  const EcsVisibility* vis = (const EcsVisibility*)p[2];
  EcsGpuAnim* state = (EcsGpuAnim*)p[5];
  RendererState* r = (RendererState*)p[6];
  AssetSystem* assets = (AssetSystem*)p[7];
  if (!state || !state->system || !req || !mi || !vis || !r || !assets) return;
  EcsWorld* w = run->world;
  const u64 ref_id = ecs_renderer_component(w, ERC_MODEL_REF), world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
  const u64 instance_id = COMPONENT(w, EcsGpuAnimationInstance), pending_id = COMPONENT(w, EcsGpuAnimationPending);
  const u64 rejected_id = COMPONENT(w, EcsGpuAnimationRejected);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    const EcsModelRef* ref = (const EcsModelRef*)ecs_get(w, e, ref_id);
    const WorldTransform* wt = (const WorldTransform*)ecs_get(w, e, world_id);
    // Neither component is in the term table, so an entity may lack one; it gets no marker and is
    // looked at again on the next run.
    if (!ref || !wt) continue;
    const ModelBlobAsset* blob = ecs_renderer_handle_valid(ref->model.handle) && asset_is_ready(assets, ref->model.handle)
                                     ? (const ModelBlobAsset*)asset_get_data(assets, ref->model.handle)
                                     : nullptr;
    // Both start as 0, which fails the handle test, so a model that is not ready, a failed rig and
    // a failed creation all end in the one refusal below.
    u64 rig = 0, gpu_entity = 0;
    if (blob) {
      const EcsGpuAnimKey key = make_key(0, ref->model.handle, 0, blob);
      rig = ecs_gpu_anim_cache_find(state, &key);
      if (!rig) {
        rig = gpu_anim_rig_register(state->system, blob);
        if (ecs_renderer_handle_valid(rig)) ecs_gpu_anim_cache_put(state, &key, rig);
      }
    }
    if (ecs_renderer_handle_valid(rig)) {
      const RendererTransform t = to_renderer(wt);
      GpuAnimEntityDesc d = {rig, mi[i].instance, &t};
      gpu_entity = gpu_anim_entity_create(state->system, r, &d);
    }
    if (!ecs_renderer_handle_valid(gpu_entity)) {
      LOG_ERROR("renderer", "EcsGpuAnimation on entity %: refused, the GPU entity could not be created", e);
      renderer_model_instance_set_visible(r, mi[i].instance, 0);
      EcsGpuAnimationRejected rejected = {};
      // The marker is excluded by t_resolve_gpu_anim, so the refusal is not repeated and logged on
      // each run.
      ecs_set(w, e, rejected_id, &rejected);
      continue;
    }
    // An instance that shows only its hidden shadow still needs its pose: visible 0 with
    // hidden_shadow 1 keeps the GPU entity on while the model instance itself is set invisible.
    gpu_anim_entity_set_visible(state->system, gpu_entity, vis[i].visible || vis[i].hidden_shadow);
    renderer_model_instance_set_visible(r, mi[i].instance, vis[i].visible);
    renderer_model_instance_set_hidden_shadow(r, mi[i].instance, vis[i].hidden_shadow);
    renderer_model_instance_set_sort_priority(r, mi[i].instance, vis[i].sort_priority);
    // The final 0 means that no clip has been played yet, so the first one starts without a fade.
    const EcsGpuAnimationInstance inst = {gpu_entity, rig, ref->model.handle, 0};
    ecs_set(w, e, instance_id, &inst);
    if (clip_named(&req[i])) {
      EcsGpuAnimationPending pending = {};
      ecs_set(w, e, pending_id, &pending);
    }
  }
}

void rearm_gpu_animation_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_rearm_gpu_anim, p);
  const EcsGpuAnimation* req = (const EcsGpuAnimation*)p[0];
  const EcsGpuAnimationInstance* inst = (const EcsGpuAnimationInstance*)p[1];
  if (!req || !inst) return;
  const u64 pending_id = COMPONENT(run->world, EcsGpuAnimationPending);
  for (i32 i = 0; i < run->count; i++) {
    // A request without a clip is passed over, so clearing the handle leaves the current clip
    // playing.
    if (!clip_named(&req[i]) || req[i].animation.handle == inst[i].played_clip) continue;
    EcsGpuAnimationPending pending = {};
    ecs_set(run->world, run->entities[i], pending_id, &pending);
  }
}

void play_gpu_animation_system(EcsSystemRun* run) {
  FETCH(run, t_play_gpu_anim, p);
  const EcsGpuAnimation* req = (const EcsGpuAnimation*)p[0];
  EcsGpuAnimationInstance* inst = (EcsGpuAnimationInstance*)p[1];
  EcsGpuAnim* state = (EcsGpuAnim*)p[3];
  AssetSystem* assets = (AssetSystem*)p[4];
  if (!state || !state->system || !req || !inst || !assets) return;
  const u64 pending_id = COMPONENT(run->world, EcsGpuAnimationPending);
  for (i32 i = 0; i < run->count; i++) {
    if (clip_named(&req[i])) {
      if (!asset_is_ready(assets, req[i].animation.handle)) continue;  // still loading: stays pending
      const u64 binding = binding_for(state, assets, &inst[i], &req[i].animation);
      if (ecs_renderer_handle_valid(binding)) {
        GpuAnimPlayDesc d = {};
        d.speed = 0.0f;
        d.loop = 1;
        d.start_time = 0.0f;
        // 0 for the first clip, CLIP_FADE once an earlier one has been played.
        d.fade = ecs_renderer_handle_valid(inst[i].played_clip) ? CLIP_FADE : 0.0f;
        gpu_anim_entity_play(state->system, inst[i].gpu_entity, binding, &d);
      }
      // Recorded even when the binding failed; otherwise rearm_gpu_animation_system would mark the
      // entity again and the same error would come back continually.
      inst[i].played_clip = req[i].animation.handle;
    }
    // Also reached when the request no longer names a clip, which drops the pending mark without
    // playing anything.
    ecs_remove(run->world, run->entities[i], pending_id);
  }
}

void advance_gpu_animation_system(EcsSystemRun* run) {
  FETCH(run, t_advance_gpu_anim, p);
  EcsGpuAnim* state = (EcsGpuAnim*)p[0];
  if (state && state->system) gpu_anim_advance_clips(state->system, run->delta_time);
}

void evaluate_gpu_animation_system(EcsSystemRun* run) {
  FETCH(run, t_evaluate_gpu_anim, p);
  EcsGpuAnim* state = (EcsGpuAnim*)p[0];
  if (state && state->system) gpu_anim_evaluate(state->system);
}

void sync_gpu_animation_instances_system(EcsSystemRun* run) {
  // Transforms and visibility are forwarded only for tables that changed; the rest keep what was
  // last set.
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_sync_gpu_anim, p);
  const EcsGpuAnimationInstance* inst = (const EcsGpuAnimationInstance*)p[0];
  const EcsModelInstance* mi = (const EcsModelInstance*)p[1];
  const WorldTransform* wt = (const WorldTransform*)p[2];
  const EcsVisibility* vis = (const EcsVisibility*)p[3];
  EcsGpuAnim* state = (EcsGpuAnim*)p[4];
  RendererState* r = (RendererState*)p[5];
  if (!state || !state->system || !inst || !mi || !wt || !vis || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const RendererTransform t = to_renderer(&wt[i]);
    // The transform goes to the GPU entity alone, while visibility below goes to both it and the
    // model instance, split as in resolve_gpu_animation_system.
    gpu_anim_entity_set_transform(state->system, inst[i].gpu_entity, &t);
    gpu_anim_entity_set_visible(state->system, inst[i].gpu_entity, vis[i].visible || vis[i].hidden_shadow);
    renderer_model_instance_set_visible(r, mi[i].instance, vis[i].visible);
    renderer_model_instance_set_hidden_shadow(r, mi[i].instance, vis[i].hidden_shadow);
    renderer_model_instance_set_sort_priority(r, mi[i].instance, vis[i].sort_priority);
  }
}
