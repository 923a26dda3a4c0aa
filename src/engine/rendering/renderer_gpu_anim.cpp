// GPU animation, the system and its entities: creation of the tables and the word buffer, the
// dispatch group and rest poses of rigs, GPU-animated entities over model
// instances (morph table, bounds), playback layers with their cross-fades, transform and
// visibility forwarding, the dirty flags and queue, and the clock that keeps GPU times small.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

// Keeps the CPU side of GPU animation: entity slots whose playback is recorded as a few weighted
// layers, with tables in one staged word buffer. Entity handles go through live_entity, so a stale
// one finds nothing. Playing and releasing a binding both end in set_layers, which rewrites the
// layer list, flags the slot and refreshes its bounds; transform and visibility changes are
// forwarded to the model instance and flagged. A flagged slot stays in dirty_queue until
// gpu_anim_dirty_clear. Layer times are f32 seconds after base, so gpu_anim_advance_clips must
// rewrite the layers whenever it moves base.
constexpr u32 NONE = GPU_ANIM_NONE;

template <typename T>
T* table(Allocator* a, u64 count) {
  // A count of 0 still asks for one element, so a limit of zero does not look like a failed
  // allocation. The system relies on zeroed memory here: alive, queued, generations and the dirty
  // flags are read before anything else sets them.
  T* p = (T*)a->alloc(a->ctx, sizeof(T) * (count ? count : 1), 16, 1);
  QX_ASSERTF(p, "gpu_anim: table of % entries could not be allocated", count);
  return p;
}

GpuAnimEntity* live_entity(GpuAnimSystem* s, u64 handle, u32* out_slot) {
  // Generations are never 0 once a slot is handed out, so a handle with an empty upper half, 0
  // included, names no entity. Slot 3 in its second use has the handle 0x200000003.
  if (!s || handle <= 0xFFFFFFFFull) return nullptr;
  const u32 slot = (u32)handle;
  // The generation only moves on at the next creation, so right after a destruction the old handle
  // still matches it; the alive flag is what rejects it until then.
  if (slot >= s->max_entities || !s->alive[slot] || s->generations[slot] != (u32)(handle >> 32)) return nullptr;
  if (out_slot) *out_slot = slot;
  return &s->entities[slot];
}

// Testing the duration before dividing makes a zero-length fade a plain step at fade_start. For a
// fade from 0 to 1 starting at 2 and lasting 0.5 seconds, t = 2.125 gives k = 0.25 and a weight of
// 0.25.
f32 layer_weight(const GpuAnimLayer* l, f32 t) {
  if (t < l->fade_start) return l->weight_from;
  if (l->fade_duration <= 0.0f || t >= l->fade_start + l->fade_duration) return l->weight_to;
  const f32 k = (t - l->fade_start) / l->fade_duration;
  return l->weight_from + (l->weight_to - l->weight_from) * k;
}

// Bounds of an entity's rig under its current layers: a box around the armature translation.
void entity_bounds(GpuAnimSystem* s, const GpuAnimEntity* e, const GpuAnimRig* rig, f32 out[6]) {
  const u32 J = rig->joint_count;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  f32* reach = (f32*)arena_alloc(scope.arena, 8ull * (J ? J : 1), 16, 1);
  f32* scale = reach + J;
  // Each layer's binding is resolved once, outside the joint loop. One that no longer resolves
  // stays null and adds nothing to the bounds.
  const GpuAnimBinding* bound[GPU_ANIM_MAX_LAYERS] = {};
  for (u32 i = 0; i < e->layer_count; i++) bound[i] = handle_array_get(&s->bindings, e->layers[i].binding);
  f32 radius = 0.0f;
  // Parents must come before their children in joint_order, because a child reads the finished
  // reach and scale of its parent.
  for (u32 k = 0; k < J; k++) {
    const u32 j = rig->joint_order[k];
    if (j >= J) continue;
    // The rest pose is the floor, and the largest bound over the layers wins whatever their
    // weights. The box therefore holds throughout a cross-fade and need not be recomputed as
    // weights move.
    f32 tb = rig->rest_translation_length[j], sb = rig->rest_scale[j];
    for (u32 i = 0; i < e->layer_count; i++) {
      if (!bound[i]) continue;
      if (bound[i]->translation_bound[j] > tb) tb = bound[i]->translation_bound[j];
      if (bound[i]->scale_bound[j] > sb) sb = bound[i]->scale_bound[j];
    }
    const i32 p = rig->parent[j];
    const f32 reach_p = p >= 0 ? reach[p] : 0.0f;
    const f32 scale_p = p >= 0 ? scale[p] : rig->armature_scale;
    // Reach is the greatest distance of the joint from the armature origin, as if all bones above
    // it pointed the same way. With an armature scale of 1, a root with translation bound 1 and
    // scale bound 2 reaches 1; its child with translation bound 0.5 reaches 2 x 0.5 + 1 = 2.
    reach[j] = scale_p * tb + reach_p;
    scale[j] = scale_p * sb;
    const f32 r = reach[j] + scale[j] * rig->bound_radius[j];
    if (r > radius) radius = r;
  }
  // Skin binds carry radii of their own around the same joints, so they can widen the sphere
  // further. This has to follow the walk, which fills reach and scale.
  for (u32 b = 0; b < rig->skin_bind_count; b++) {
    const u32 j = rig->skin_joint[b];
    const f32 r = reach[j] + scale[j] * rig->skin_radius[b];
    if (r > radius) radius = r;
  }
  // A sphere around the armature translation holds under any rotation, which is why neither joint
  // rotations nor the armature's rotation enter the calculation.
  for (u32 a = 0; a < 3; a++) {
    out[a] = rig->armature_translation[a] - radius;
    out[3 + a] = rig->armature_translation[a] + radius;
  }
  temp_scope_end(&scope);
}

// Recomputes the bounds; when they changed, stores them in the entity and the model instance.
bool refresh_bounds(GpuAnimSystem* s, GpuAnimEntity* e) {
  const GpuAnimRig* rig = handle_array_get(&s->rigs, e->rig);
  if (!rig) return false;
  f32 box[6];
  entity_bounds(s, e, rig, box);
  // A bitwise comparison is enough: the same inputs give the same floats, and a needless
  // difference would only cost one more update.
  if (memcmp(box, e->bounds, sizeof(box)) == 0) return false;
  memcpy(e->bounds, box, sizeof(box));
  if (s->renderer) renderer_model_instance_set_bounds(s->renderer, e->instance, box);
  return true;
}

// The new layers first, then (with a fade) the strongest old ones fading out; bounds follow.
void set_layers(GpuAnimSystem* s, u32 slot, const GpuAnimLayer* fresh, u32 count, f32 fade, f32 t) {
  GpuAnimEntity* e = &s->entities[slot];
  // The new list is built aside because the old layers are still being read while it fills;
  // e->layers is overwritten only at the end.
  GpuAnimLayer list[GPU_ANIM_MAX_LAYERS];
  u32 n = 0;
  for (u32 i = 0; i < count && n < GPU_ANIM_MAX_LAYERS; i++) list[n++] = fresh[i];
  if (fade > 0.0f) {
    bool taken[GPU_ANIM_MAX_LAYERS] = {};
    // Picks the heaviest remaining old layer until the list is full. With one new layer at most
    // three old ones survive, and the lightest are cut off at once. Weights are taken at time t,
    // so a layer caught in the middle of a fade continues from its present weight.
    while (n < GPU_ANIM_MAX_LAYERS) {
      i32 best = -1;
      f32 best_weight = 0.0f;
      for (u32 i = 0; i < e->layer_count; i++) {
        const f32 w = layer_weight(&e->layers[i], t);
        // Starting from 0 with a strict comparison leaves out layers that have already faded away;
        // equal weights go to the lower index.
        if (!taken[i] && w > best_weight) best = (i32)i, best_weight = w;
      }
      if (best < 0) break;
      taken[best] = true;
      // The copy keeps its clip time and speed, so the old clip goes on moving while it fades;
      // only the fade is replaced. An old layer at 1 and a new one from 0, faded over 0.5 seconds,
      // both stand at 0.5 after 0.25 seconds.
      GpuAnimLayer l = e->layers[best];
      l.weight_from = best_weight;
      l.weight_to = 0.0f;
      l.fade_start = t;
      l.fade_duration = fade;
      list[n++] = l;
    }
  }
  memcpy(e->layers, list, sizeof(GpuAnimLayer) * n);
  e->layer_count = n;
  gpu_anim_entity_mark_layers_dirty(s, slot);
  if (refresh_bounds(s, e)) gpu_anim_entity_mark_dirty(s, slot);
}

void queue(GpuAnimSystem* s, u32 slot) {
  // Only the caller that turns the flag from 0 to 1 appends, so a slot is in the queue at most
  // once and max_entities entries are enough, even when several lanes mark entities together.
  if (__atomic_exchange_n(&s->queued[slot], 1u, __ATOMIC_ACQ_REL) == 0) {
    const u32 at = __atomic_fetch_add(&s->dirty_count, 1u, __ATOMIC_ACQ_REL);
    s->dirty_queue[at] = slot;
  }
}

// Builds the morph table of a new entity: per LOD row and rig mesh with targets, the instance's
// weight slots of that mesh, or all ones (with a warning) where the row's mesh does not match.
void bind_morph_weights(GpuAnimSystem* s, RendererState* r, GpuAnimEntity* e, const GpuAnimRig* rig, const RendererModelInstance* mi) {
  const u32 L = mi->lods.count, T = rig->morph_target_count;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // The table is the LOD count followed by one row of T words per LOD. The meshes' target ranges
  // cover a row without gaps, so all words get written although the block is not requested zeroed.
  u32* w = (u32*)arena_alloc(scope.arena, 4ull * (1 + (u64)L * T), 16, 0);
  w[0] = L;
  for (u32 b = 0; b < L; b++) {
    const ModelInstanceLod* row = &mi->lods.items[b];
    for (u32 m = 0; m < rig->mesh_count; m++) {
      const u32 first = rig->mesh_first_target[m], n = rig->mesh_first_target[m + 1] - first;
      if (!n) continue;
      const ModelInstanceLodMesh* mesh = m < row->meshes.count ? &row->meshes.items[m] : nullptr;
      // With two meshes of 2 and 3 targets, T is 5 and the second mesh starts at 2, so its first
      // weight in LOD 1 lands at word 1 + 5 + 2 = 8.
      u32* out = w + 1 + (u64)b * T + first;
      // The counts must be equal because targets are matched by position alone. A LOD with fewer
      // meshes than the rig also takes the other branch.
      if (mesh && mesh->morph_target_count == n && mesh->weights_offset != NONE) {
        for (u32 k = 0; k < n; k++) out[k] = mesh->weights_offset + k;
      } else {
        LOG_WARN("rendering", "gpu_anim_entity_create: LOD % mesh % has % morph targets where the base has %; its weights stay unset", b,
                 m, mesh ? mesh->morph_target_count : 0u, n);
        for (u32 k = 0; k < n; k++) out[k] = NONE;
      }
    }
  }
  (void)r;
  e->morph_offset = gpu_anim_words_put(s, w, 1 + L * T, &e->morph_allocation);
  s->morph_count++;
  temp_scope_end(&scope);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The system

void gpu_anim_system_create(GpuAnimSystem* s, const GpuAnimDesc* desc, const Allocator* allocator) {
  memset(s, 0, sizeof(*s));
  s->allocator = *allocator;
  // From here on the system's own copy is used, so the caller's allocator record need not outlive
  // this call.
  Allocator* a = &s->allocator;
  s->max_entities = desc->max_entities;
  s->max_rigs = desc->max_rigs;
  s->max_clips = desc->max_clips;
  s->max_bindings = desc->max_bindings;
  handle_array_init(&s->rigs, 0, desc->max_rigs, a);
  handle_array_init(&s->clips, 0, desc->max_clips, a);
  handle_array_init(&s->bindings, 0, desc->max_bindings, a);
  const u32 E = desc->max_entities;
  s->entities = table<GpuAnimEntity>(a, E);
  s->generations = table<u32>(a, E);
  s->alive = table<u8>(a, E);
  s->free_slots = table<u32>(a, E);
  for (u32 i = 0; i < E; i++) s->free_slots[i] = E - 1 - i;  // slot 0 on top
  s->free_count = E;
  s->state_dirty = table<u8>(a, E);
  s->layers_dirty = table<u8>(a, E);
  s->queued = table<u32>(a, E);
  s->dirty_queue = table<u32>(a, E);
  s->rig_entities = table<u32>(a, desc->max_rigs);
  s->rig_table_dirty = table<u8>(a, desc->max_rigs);
  GpuStagedBufferDesc bd = {};
  bd.kind = GPU_BUFFER_STORAGE;
  bd.stride = 4;
  // The defaults come to 256 KiB at first and 64 MiB at most, at 4 bytes a word.
  bd.initial_count = desc->initial_words ? desc->initial_words : 65536;
  bd.max_count = desc->max_words ? desc->max_words : 16u << 20;
  bd.name = "gpu animation words";
  bd.allocator = a;
  bd.raise_setting = "GpuAnimDesc.max_words";
  gpu_staged_buffer_create(&s->words, &bd);
}

void gpu_anim_system_destroy(GpuAnimSystem* s) {
  Allocator* a = &s->allocator;
  // The blocks owned by rigs and bindings are reached through the handle arrays, so they must be
  // freed before the arrays' own memory. One free per record is enough, since the other per-joint
  // pointers lead into the same block.
  for (u32 i = 0; i < s->rigs.count; i++) a->free(a->ctx, s->rigs.items[i].joint_order);
  for (u32 i = 0; i < s->bindings.count; i++) a->free(a->ctx, s->bindings.items[i].translation_bound);
  void* tables[] = {s->rigs.base,  s->clips.base,       s->bindings.base,    s->entities,     s->generations,
                    s->alive,      s->free_slots,       s->state_dirty,      s->layers_dirty, s->queued,
                    s->dirty_queue, s->rig_entities,    s->rig_table_dirty};
  for (void* p : tables)
    if (p) a->free(a->ctx, p);
  gpu_staged_buffer_destroy(&s->words);
  // With max_entities back at 0, live_entity turns away any handle that is still around.
  memset(s, 0, sizeof(*s));
}

u32* gpu_anim_words(GpuAnimSystem* s) { return (u32*)gpu_staged_buffer_ptr(&s->words); }

u32 gpu_anim_words_put(GpuAnimSystem* s, const u32* words, u32 n, u32* out_allocation) {
  // The token, not the offset, is what gpu_staged_buffer_free needs later, so a caller that means
  // to release the words has to keep it.
  GpuStagedRange range = {};
  gpu_staged_buffer_alloc_with_data(&range, &s->words, words, n);
  if (out_allocation) *out_allocation = range.token;
  return range.offset;
}

void gpu_anim_entity_mark_dirty(GpuAnimSystem* s, u32 slot) {
  s->state_dirty[slot] = 1;
  queue(s, slot);
}

void gpu_anim_entity_mark_layers_dirty(GpuAnimSystem* s, u32 slot) {
  s->layers_dirty[slot] = 1;
  queue(s, slot);
}

void gpu_anim_dirty_clear(GpuAnimSystem* s) {
  // Walks only the queued slots instead of the whole table. This relies on flags being set solely
  // together with queue(), and on no lane marking entities at the same time.
  for (u32 i = 0; i < s->dirty_count; i++) {
    const u32 slot = s->dirty_queue[i];
    s->queued[slot] = 0;
    s->state_dirty[slot] = s->layers_dirty[slot] = 0;
  }
  s->dirty_count = 0;
}

// ---------------------------------------------------------------------------------------------
// Rigs

void gpu_anim_dispatch_group(u32 J, u32* group_size, u32* rigs_per_group) {
  *group_size = *rigs_per_group = 0;
  // Both results stay 0 for no joints or more than 256, the largest group tried.
  if (J == 0 || J > 256) return;
  u32 best = 0;
  f32 best_ratio = -1.0f;
  // Takes the smallest group that whole rigs fill to at least three quarters, else the fullest
  // one. 40 joints fill 40 of 64 (0.63) but 120 of 128 (0.94), giving 128 with 3 rigs. 90 joints
  // fill 0.70 of both 128 and 256, and the strict comparison keeps 128 with one rig.
  for (u32 g = 64; g <= 256; g *= 2) {
    if (g < J) continue;
    const f32 ratio = (f32)(g - g % J) / (f32)g;
    if (ratio >= 0.75f) {
      best = g;
      break;
    }
    if (ratio > best_ratio) best = g, best_ratio = ratio;
  }
  *group_size = best;
  *rigs_per_group = best ? best / J : 0;
}

void gpu_anim_rest_poses(const ModelBlobAsset* model, f32* out, u32 joints) {
  // The floats are written through a JointPose pointer, so its size must stay at 8 floats or the
  // callers' buffers no longer fit.
  static_assert(sizeof(JointPose) == 32, "rest pose: 8 floats");
  model_joint_rest_pose(model, (JointPose*)out, joints);
}

// ---------------------------------------------------------------------------------------------
// Entities

GpuAnimEntity* gpu_anim_entity_get(GpuAnimSystem* s, u64 entity) { return live_entity(s, entity, nullptr); }

u64 gpu_anim_entity_create(GpuAnimSystem* s, RendererState* r, const GpuAnimEntityDesc* desc) {
  GpuAnimRig* rig = handle_array_get(&s->rigs, desc->rig);
  RendererModelInstance* mi = r ? renderer_get_model_instance(r, desc->instance) : nullptr;
  // All refusals come before the first change of state, so a failed creation leaves no slot, count
  // or table behind.
  if (!rig || !mi) {
    LOG_ERROR("rendering", "gpu_anim_entity_create: invalid rig or renderer instance");
    return 0;
  }
  // Only a palette the GPU writes counts (a CPU-posed instance has none for this system).
  const bool owns = mi->gpu_animated && mi->palette_base != NONE && !mi->palette_borrowed && mi->palette_range != OA_NO_SPACE;
  if (!mi->gpu_animated || !owns || mi->palette_bones < rig->palette_size) {
    LOG_ERROR("rendering", "gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette of % (it has %)",
              rig->palette_size, owns ? mi->palette_bones : 0u);
    return 0;
  }
  if (s->renderer && s->renderer != r) {
    LOG_ERROR("rendering", "gpu_anim_entity_create: the system already serves another renderer");
    return 0;
  }
  if (s->free_count == 0) {
    LOG_ERROR("rendering", "gpu_anim_entity_create: % entities, raise GpuAnimDesc.max_entities", s->max_entities);
    return 0;
  }
  s->renderer = r;
  const u32 slot = s->free_slots[--s->free_count];
  if (slot + 1 > s->high_water) s->high_water = slot + 1;
  s->alive[slot] = 1;
  s->live_count++;
  // Raising the generation at creation makes handles from the slot's earlier uses stale. Wrapping
  // to 0 is skipped because live_entity rejects that generation.
  if (++s->generations[slot] == 0) s->generations[slot] = 1;
  GpuAnimEntity* e = &s->entities[slot];
  memset(e, 0, sizeof(*e));
  e->rig = desc->rig;
  e->instance = desc->instance;
  e->palette_offset = mi->palette_base;
  // Has to precede bind_morph_weights: NONE is how destruction knows that there is no morph table
  // to free.
  e->morph_offset = NONE;
  e->morph_allocation = NONE;
  if (desc->transform) memcpy(e->transform, desc->transform, sizeof(e->transform));
  e->visible = mi->visible;
  if (rig->morph_target_count) bind_morph_weights(s, r, e, rig, mi);
  rig->entity_count++;
  // The low half of a rig handle is its slot, which indexes the per-rig tables.
  const u32 rig_slot = (u32)desc->rig;
  s->rig_entities[rig_slot]++;
  s->rig_table_dirty[rig_slot] = 1;
  if (desc->transform) renderer_model_instance_set_transform(r, desc->instance, desc->transform);
  // There are no layers yet, so these are the bounds of the rest pose; the first play widens them
  // where its clip reaches further.
  entity_bounds(s, e, rig, e->bounds);
  renderer_model_instance_set_bounds(r, desc->instance, e->bounds);
  gpu_anim_entity_mark_layers_dirty(s, slot);
  gpu_anim_entity_mark_dirty(s, slot);
  return ((u64)s->generations[slot] << 32) | slot;
}

void gpu_anim_entity_destroy(GpuAnimSystem* s, u64 entity) {
  u32 slot = 0;
  GpuAnimEntity* e = live_entity(s, entity, &slot);
  if (!e) return;
  if (e->morph_offset != NONE) {
    gpu_staged_buffer_free(&s->words, e->morph_allocation);
    s->morph_count--;
  }
  GpuAnimRig* rig = handle_array_get(&s->rigs, e->rig);
  if (rig && rig->entity_count) rig->entity_count--;
  const u32 rig_slot = (u32)e->rig;
  if (rig_slot < s->max_rigs) {
    if (s->rig_entities[rig_slot]) s->rig_entities[rig_slot]--;
    s->rig_table_dirty[rig_slot] = 1;
  }
  memset(e, 0, sizeof(*e));
  s->alive[slot] = 0;
  // queued is left alone because the slot may still be in dirty_queue. If it is reused before the
  // queue is cleared, the old entry serves the new entity and no second one is added.
  s->state_dirty[slot] = s->layers_dirty[slot] = 0;
  s->free_slots[s->free_count++] = slot;
  s->live_count--;
}

void gpu_anim_entity_play(GpuAnimSystem* s, u64 entity, u64 binding, const GpuAnimPlayDesc* desc) {
  u32 slot = 0;
  GpuAnimEntity* e = live_entity(s, entity, &slot);
  if (!e) return;
  const GpuAnimBinding* b = handle_array_get(&s->bindings, binding);
  // A binding's joint map and morph table are indexed by the joints and targets of its own rig, so
  // it cannot drive an entity of another.
  if (!b || b->rig != e->rig) {
    LOG_ERROR("rendering", "gpu_anim: the binding is invalid or made for another rig");
    return;
  }
  f32 speed = 1.0f, start = 0.0f, fade = 0.0f;
  u32 loop = 0;
  if (desc) {
    speed = desc->speed != 0.0f ? desc->speed : 1.0f;
    loop = desc->loop ? 1 : 0;
    start = desc->start_time;
    fade = desc->fade;
  }
  const f32 t = (f32)(s->now - s->base);
  GpuAnimLayer l = {};
  l.binding = binding;
  l.gpu_offset = b->gpu_offset;
  // Solves clip_time + speed x t = start for the present t. At t = 10 with speed 2 and start 0.5
  // it is -19.5, which gives 0.5 now and 2.5 one second later, with no per-frame update of the
  // layer.
  l.clip_time = start - speed * t;
  l.speed = speed;
  l.loop = loop;
  // Without an older layer to fade from, the clip starts at full weight even when a fade was asked
  // for.
  l.weight_from = fade > 0.0f && e->layer_count ? 0.0f : 1.0f;
  l.weight_to = 1.0f;
  l.fade_start = t;
  l.fade_duration = fade > 0.0f ? fade : 0.0f;
  set_layers(s, slot, &l, 1, fade, t);
}

void gpu_anim_entity_set_transform(GpuAnimSystem* s, u64 entity, const RendererTransform* t) {
  u32 slot = 0;
  GpuAnimEntity* e = live_entity(s, entity, &slot);
  // An unchanged transform returns before the flag is set, so setting it every frame does not
  // queue an entity that stands still.
  if (!e || !t || memcmp(e->transform, t, sizeof(e->transform)) == 0) return;
  memcpy(e->transform, t, sizeof(e->transform));
  if (s->renderer) renderer_model_instance_set_transform(s->renderer, e->instance, t);
  gpu_anim_entity_mark_dirty(s, slot);
}

void gpu_anim_entity_set_visible(GpuAnimSystem* s, u64 entity, bool visible) {
  u32 slot = 0;
  GpuAnimEntity* e = live_entity(s, entity, &slot);
  const u32 v = visible ? 1 : 0;
  if (!e || e->visible == v) return;
  e->visible = v;
  if (s->renderer) renderer_model_instance_set_visible(s->renderer, e->instance, v);
  gpu_anim_entity_mark_dirty(s, slot);
}

// ---------------------------------------------------------------------------------------------
// Releasing registrations

bool gpu_anim_rig_release(GpuAnimSystem* s, u64 handle) {
  GpuAnimRig* rig = s ? handle_array_get(&s->rigs, handle) : nullptr;
  if (!rig) return false;
  // Entities and bindings hold the rig's handle and bindings are built on its joint count, so its
  // record has to outlive them all.
  if (rig->entity_count || rig->binding_count) {
    LOG_ERROR("rendering", "gpu_anim_rig_release: % entities and % bindings still use the rig", rig->entity_count,
              rig->binding_count);
    return false;
  }
  Allocator* a = &s->allocator;
  gpu_staged_buffer_free(&s->words, rig->allocation);
  a->free(a->ctx, rig->joint_order);  // one block for every per-joint array
  const u32 slot = (u32)handle;
  s->rig_entities[slot] = 0;
  s->rig_table_dirty[slot] = 1;  // the rig table changes shape
  handle_array_free(&s->rigs, handle);
  return true;
}

bool gpu_anim_clip_release(GpuAnimSystem* s, u64 handle) {
  GpuAnimClip* clip = s ? handle_array_get(&s->clips, handle) : nullptr;
  if (!clip) return false;
  // A binding's record stores the absolute word offset of its clip, which would point into reused
  // words if the clip went first.
  if (clip->binding_count) {
    LOG_ERROR("rendering", "gpu_anim_clip_release: % bindings still use the clip", clip->binding_count);
    return false;
  }
  gpu_staged_buffer_free(&s->words, clip->allocation);
  handle_array_free(&s->clips, handle);
  return true;
}

bool gpu_anim_binding_release(GpuAnimSystem* s, u64 handle) {
  GpuAnimBinding* b = s ? handle_array_get(&s->bindings, handle) : nullptr;
  if (!b) return false;
  // No entity may keep reading the freed words: the layers playing the binding go.
  const f32 t = (f32)(s->now - s->base);
  for (u32 slot = 0; slot < s->high_water; slot++) {
    if (!s->alive[slot]) continue;
    GpuAnimEntity* e = &s->entities[slot];
    GpuAnimLayer kept[GPU_ANIM_MAX_LAYERS];
    u32 n = 0;
    for (u32 i = 0; i < e->layer_count; i++)
      if (e->layers[i].binding != handle) kept[n++] = e->layers[i];
    if (n != e->layer_count) {
      // The kept layers are passed as new ones with no fade, so they keep their own running fades,
      // and the bounds shrink to what is left.
      e->layer_count = 0;
      set_layers(s, slot, kept, n, 0.0f, t);
    }
  }
  GpuAnimRig* rig = handle_array_get(&s->rigs, b->rig);
  GpuAnimClip* clip = handle_array_get(&s->clips, b->clip);
  if (rig && rig->binding_count) rig->binding_count--;
  if (clip && clip->binding_count) clip->binding_count--;
  Allocator* a = &s->allocator;
  gpu_staged_buffer_free(&s->words, b->allocation);
  a->free(a->ctx, b->translation_bound);  // scale_bound shares the block
  // Comes last, because b points into this array and its fields are read up to here.
  handle_array_free(&s->bindings, handle);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The clock

void gpu_anim_advance_clips(GpuAnimSystem* s, f32 dt) {
  s->now += (f64)dt;
  // Below 1024 seconds an f32 still resolves about 0.0001 seconds; letting t grow would make slow
  // motion and short fades stutter. now and base are f64 and keep their precision.
  if (s->now - s->base < 1024.0) return;
  // Whole blocks are moved at once, so one very long step is handled too: a difference of 2050
  // shifts by 2048 and leaves t = 2.
  const f64 shift = floor((s->now - s->base) / 1024.0) * 1024.0;
  s->base += shift;
  const f32 t = (f32)(s->now - s->base);
  for (u32 slot = 0; slot < s->high_water; slot++) {
    if (!s->alive[slot]) continue;
    GpuAnimEntity* e = &s->entities[slot];
    u32 kept = 0;
    for (u32 i = 0; i < e->layer_count; i++) {
      GpuAnimLayer l = e->layers[i];
      const GpuAnimBinding* b = handle_array_get(&s->bindings, l.binding);
      const f32 len = b ? b->clip_length : 0.0f;
      // Moves the clip time to the new base without changing what plays. With clip_time -19.5 and
      // speed 2, a shift of 1024 gives 2028.5; at t = 0.5 that is 2029.5, just as before at t =
      // 1024.5. The sum is done in f64, as the terms may be large and nearly cancel.
      f32 c = (f32)((f64)l.clip_time + (f64)l.speed * shift);
      if (l.loop && len > 0.0f) {
        // Whole loops are taken off so the value stays small: 2028.5 in a clip of length 2 becomes
        // 0.5. floorf also brings negative times from reverse play into the clip.
        c = c - floorf(c / len) * len;
      } else if (l.speed >= 0.0f && c > len) {
        // A clip that does not loop and is already past its end can only move further away, so it
        // is pinned there; reverse play is pinned at 0 in the next branch.
        c = len;
      } else if (!(l.speed > 0.0f) && !(c > 0.0f)) {
        c = 0.0f;
      }
      l.clip_time = c;
      // May go negative for a fade still running across the shift, which layer_weight handles, as
      // it only uses the difference to t.
      l.fade_start = (f32)((f64)l.fade_start - shift);
      // A finished fade is folded into a constant weight, so its start time does not drift further
      // back with later shifts.
      if (t >= l.fade_start + l.fade_duration) {
        l.weight_from = l.weight_to;
        l.fade_start = 0.0f;
        l.fade_duration = 0.0f;
      }
      // Layers that have faded out are dropped here and the rest move up in order; kept never
      // passes i, so compacting in place is fine.
      if (l.weight_from == 0.0f && l.weight_to == 0.0f) continue;
      e->layers[kept++] = l;
    }
    e->layer_count = kept;
    gpu_anim_entity_mark_layers_dirty(s, slot);
  }
}
