// Layers: play requests (snap, crossfade, inertialize), fades and pruning, clip times, level-of-
// detail skipping, and the history and curve pools inertialization needs.
#include <math.h>
#include <string.h>

#include "engine/animation/animation_internal.h"

static void* pool_alloc(Allocator* a, u64 size) { return a->alloc(a->ctx, size ? size : 16, 16, 1); }
static void pool_free(Allocator* a, void* p) {
  if (p) a->free(a->ctx, p);
}

void animation_state_init(AnimationLayer* layer, Allocator* allocator) {
  memset(layer, 0, sizeof(*layer));
  layer->allocator = allocator;
  layer->state_allocator = allocator;
  layer->states = (AnimationState*)allocator->alloc(allocator->ctx, 16 * sizeof(AnimationState), 16, 1);
  layer->state_capacity = layer->states ? 16 : 0;
}

void animation_state_free(AnimationLayer* layer) {
  if (layer->allocator) {
    Allocator* a = layer->allocator;
    pool_free(a, layer->history_pose);
    pool_free(a, layer->history_prev_pose);
    pool_free(a, layer->joint_inertializers);
    pool_free(a, layer->curve_history);
    pool_free(a, layer->curve_history_prev);
    pool_free(a, layer->curve_inertializers);
    pool_free(a, layer->states);
  }
  memset(layer, 0, sizeof(*layer));
}

static AnimationState new_state(const AnimationBlobAsset* clip, f32 start, f32 speed, f32 weight, u32 loop) {
  AnimationState s;
  memset(&s, 0, sizeof(s));
  s.animation = clip;
  s.time = start;
  s.speed = speed;
  s.weight = weight;
  s.loop = loop;
  return s;
}

// Grows the state array to hold `need` states (limited by max_states); false when it cannot.
static bool grow_states(AnimationLayer* layer, u32 need) {
  if (layer->state_capacity >= need) return true;
  u32 cap = layer->state_capacity ? layer->state_capacity * 2 : 8;
  while (cap < need) cap *= 2;
  if (layer->max_states && cap > layer->max_states) cap = layer->max_states;
  if (cap < need || !layer->state_allocator) return false;
  Allocator* a = layer->state_allocator;
  AnimationState* s = (AnimationState*)a->alloc(a->ctx, (u64)cap * sizeof(AnimationState), 16, 1);
  if (!s) return false;
  if (layer->states) {
    memcpy(s, layer->states, (u64)layer->state_count * sizeof(AnimationState));
    a->free(a->ctx, layer->states);
  }
  layer->states = s;
  layer->state_capacity = cap;
  return true;
}

void animation_layer(AnimationLayer* layer, const AnimationBlobAsset* clip, u32 mode, f32 blend_time, f32 speed,
                     u32 loop, f32 start_time) {
  if (!clip) return;
  f32 start = 0.0f;
  if (clip->length > 0.0f) {
    start = start_time > 0.0f ? start_time : 0.0f;
    if (start > clip->length) start = clip->length;
  }
  bool snap_limit = layer->max_states == 1;
  if (mode == ANIMATION_CROSSFADE && layer->state_count > 0 && blend_time > 0.0f && !snap_limit) {
    u32 index;
    bool full = layer->max_states && layer->state_count >= layer->max_states;
    if (!full && grow_states(layer, layer->state_count + 1)) {
      index = layer->state_count++;
    } else {
      // No room: the new state replaces the lowest-weight state that is neither the base nor the
      // state fading in (or, with only those two, the one fading in).
      i32 pick = -1;
      for (u32 pass = 0; pass < 2 && pick < 0; ++pass) {
        for (u32 i = 0; i < layer->state_count; ++i) {
          if (i == layer->base_state) continue;
          if (pass == 0 && layer->fading && i == layer->fade_target) continue;
          if (pick < 0 || layer->states[i].weight < layer->states[pick].weight) pick = (i32)i;
        }
      }
      if (pick < 0) {
        snap_limit = true;
        goto snap;
      }
      index = (u32)pick;
    }
    layer->states[index] = new_state(clip, start, speed, 0.0f, loop);
    layer->blend_mode = ANIMATION_CROSSFADE;
    layer->fade_target = index;
    layer->fade_duration = blend_time;
    layer->fade_elapsed = 0.0f;
    layer->fading = 1;
    layer->inertialize_pending = 0;
    layer->inertialization_active = 0;
    return;
  }
snap : {
  u32 had_states = layer->state_count;
  layer->state_count = 0;
  if (layer->state_capacity == 0) {
    u32 cap = (layer->max_states >= 1 && layer->max_states <= 7) ? layer->max_states : 8;
    if (!grow_states(layer, cap)) return;
  }
  layer->states[0] = new_state(clip, start, speed, 1.0f, loop);
  layer->state_count = 1;
  layer->fading = 0;
  layer->base_state = 0;
  layer->blend_mode = mode;
  if (mode == ANIMATION_INERTIALIZE && had_states && blend_time > 0.0f) {
    if (layer->history_ready) {
      layer->inertialize_duration = blend_time;
      layer->inertialize_pending = 1;
      return;
    }
    LOG_WARN("animation",
             "animation_layer: INERTIALIZE requested but history not ready (call animation_layer_ensure_buffers, "
             "then evaluate at least once); snapping instead");
  }
  layer->inertialize_pending = 0;
  layer->inertialize_duration = 0.0f;
  layer->inertialization_active = 0;
}
}

void animation_layer_crossfade(AnimationLayer* layer, const AnimationBlobAsset* clip, f32 blend_time, f32 speed,
                               u32 loop) {
  animation_layer(layer, clip, ANIMATION_INERTIALIZE, blend_time, speed, loop, 0.0f);
}

u32 animation_layer_count(const AnimationLayer* layer) { return layer->state_count; }

AnimationState* animation_layer_at(AnimationLayer* layer, u32 i) {
  return i < layer->state_count ? &layer->states[i] : nullptr;
}

u32 animation_state_is_playing(const AnimationLayer* layer) {
  for (u32 i = 0; i < layer->state_count; ++i) {
    const AnimationState* s = &layer->states[i];
    if (s->remap && s->remap->bound_curve_count && s->weight > 0.0f) return 1;
  }
  return 0;
}

void animation_layer_reserve_history(AnimationLayer* layer, u32 joints) {
  if (joints == layer->history_capacity || joints == layer->history_failed) return;
  Allocator* a = layer->allocator;
  pool_free(a, layer->history_pose);
  pool_free(a, layer->history_prev_pose);
  pool_free(a, layer->joint_inertializers);
  layer->history_pose = layer->history_prev_pose = nullptr;
  layer->joint_inertializers = nullptr;
  layer->history_capacity = 0;
  layer->history_pose = (JointPose*)pool_alloc(a, (u64)joints * sizeof(JointPose));
  layer->history_prev_pose = (JointPose*)pool_alloc(a, (u64)joints * sizeof(JointPose));
  layer->joint_inertializers = (JointInertializer*)pool_alloc(a, (u64)joints * sizeof(JointInertializer));
  if (!layer->history_pose || !layer->history_prev_pose || !layer->joint_inertializers) {
    LOG_ERROR("animation", "animation: layer history pool exhausted at % joints (raise bridge_alloc_reserved)", joints);
    pool_free(a, layer->history_pose);
    pool_free(a, layer->history_prev_pose);
    pool_free(a, layer->joint_inertializers);
    layer->history_pose = layer->history_prev_pose = nullptr;
    layer->joint_inertializers = nullptr;
    layer->history_failed = joints;
    return;
  }
  layer->history_failed = 0;
  layer->history_ready = 0;
  layer->history_capacity = joints;
  layer->inertialization_active = 0;
  layer->inertialize_pending = 0;
}

void animation_layer_reserve_curves(AnimationLayer* layer, u32 curves) {
  if (curves == layer->curve_capacity || curves == layer->curve_failed) return;
  Allocator* a = layer->allocator;
  pool_free(a, layer->curve_history);
  pool_free(a, layer->curve_history_prev);
  pool_free(a, layer->curve_inertializers);
  layer->curve_history = layer->curve_history_prev = nullptr;
  layer->curve_inertializers = nullptr;
  layer->curve_capacity = 0;
  layer->curve_history_ready = 0;
  if (curves == 0) return;
  layer->curve_history = (f32*)pool_alloc(a, (u64)curves * 4);
  layer->curve_history_prev = (f32*)pool_alloc(a, (u64)curves * 4);
  layer->curve_inertializers = (InertializerPolynomial*)pool_alloc(a, (u64)curves * sizeof(InertializerPolynomial));
  if (!layer->curve_history || !layer->curve_history_prev || !layer->curve_inertializers) {
    LOG_ERROR("animation", "animation: layer curve pool exhausted at % curves (raise bridge_alloc_reserved)", curves);
    pool_free(a, layer->curve_history);
    pool_free(a, layer->curve_history_prev);
    pool_free(a, layer->curve_inertializers);
    layer->curve_history = layer->curve_history_prev = nullptr;
    layer->curve_inertializers = nullptr;
    layer->curve_failed = curves;
    return;
  }
  layer->curve_failed = 0;
  layer->curve_capacity = curves;
}

void animation_layer_ensure_buffers(AnimationLayer* layer, u32 joint_count, u32 morph_weight_count) {
  animation_layer_reserve_history(layer, joint_count);
  if (morph_weight_count) animation_layer_reserve_curves(layer, morph_weight_count);
}

AnimationLodDecision animation_lod_decide(const AnimationLodParams* params, u16 lod_shift, u8* lod_skipped) {
  AnimationLodDecision d = {};
  const AnimationLodTable* t = params->table;
  if (!t) {
    d.evaluate = 1;
    d.changed = 1;
    return d;
  }
  f32 m = params->lod_metric;
  u32 r = m > t->thresholds[0] ? t->rates[0]
          : m > t->thresholds[1] ? t->rates[1]
          : m > t->thresholds[2] ? t->rates[2]
          : m > 0.0f ? t->rates[3]
                     : t->rates[4];
  if (r == 0) r = 1;
  if ((params->frame + lod_shift) % r == 0) {
    *lod_skipped = 0;
    d.evaluate = 1;
    d.changed = 1;
    return d;
  }
  if (*lod_skipped != 255) *lod_skipped += 1;
  if (r < t->max_interpolated_rate) {
    d.interpolate = 1;
    d.changed = 1;
    d.fraction = (f32)*lod_skipped / (f32)r;
  }
  return d;
}

static void remove_state(AnimationLayer* layer, u32 i) {
  u32 last = layer->state_count - 1;
  if (i != last) {
    layer->states[i] = layer->states[last];
    if (layer->base_state == last) layer->base_state = i;
    if (layer->fading && layer->fade_target == last) layer->fade_target = i;
  }
  layer->state_count = last;
}

AnimationLodDecision animation_advance(AnimationLayer* layer, const AnimationLodParams* params) {
  AnimationLodDecision zero = {};
  if (layer->state_count == 0) return zero;
  const f32 dt = params->dt;
  if (layer->fading) {
    layer->fade_elapsed += dt;
    f32 w = 1.0f;
    if (layer->fade_duration > 0.0f) {
      w = layer->fade_elapsed / layer->fade_duration;
      w = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
    }
    const u32 target = layer->fade_target;
    layer->states[target].weight = w;
    f32 sum = 0.0f;
    for (u32 i = 0; i < layer->state_count; ++i) {
      if (i != target) sum += layer->states[i].weight;
    }
    if (sum > 0.0f) {
      f32 k = (1.0f - w) / sum;
      for (u32 i = 0; i < layer->state_count; ++i) {
        if (i != target) layer->states[i].weight *= k;
      }
    }
    for (u32 i = 0; i < layer->state_count; ++i) {
      if (i == target || i == layer->base_state) continue;
      f32 v = layer->states[i].weight * 0.9f;
      layer->states[i].weight = v < 0.01f ? 0.0f : v;
    }
    if (layer->fade_elapsed >= layer->fade_duration) {
      layer->base_state = target;
      layer->fading = 0;
    }
  }
  for (u32 i = layer->state_count; i-- > 0;) {
    if (layer->states[i].weight >= 0.01f) continue;
    if (i == layer->base_state || (layer->fading && i == layer->fade_target)) continue;
    remove_state(layer, i);
  }
  for (u32 i = 0; i < layer->state_count; ++i) {
    AnimationState* s = &layer->states[i];
    if (!s->animation || s->weight == 0.0f) continue;
    f32 L = s->animation->length;
    f32 t = s->time + dt * s->speed;
    if (s->loop && L > 0.0f) {
      t = fmodf(t, L);
      if (t < 0.0f) t += L;
    } else {
      t = t < 0.0f ? 0.0f : (t > L ? L : t);
    }
    s->time = t;
  }
  layer->prev_dt = layer->last_dt > 0.0f ? layer->last_dt : dt;
  layer->last_dt = dt;
  return animation_lod_decide(params, layer->lod_shift, &layer->lod_skipped);
}
