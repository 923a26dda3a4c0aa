// Pose evaluation: weighted blending of every state through its remap, normalization, quintic
// inertialization of joints and morph weights, and the double-buffered output for skipped frames.
#include <math.h>
#include <string.h>

#include "engine/animation/animation_internal.h"
#include "os/core/os_thread_context.h"

static constexpr f32 k_pi = 3.14159265358979f;

void animation_blend_state(AnimationBlendAccumulator* acc, const AnimationState* state) {
  if (!state->animation || !(state->weight > 0.0f)) return;
  if (!acc->any) {
    animation_state_sample(state, acc->pose, acc->joint_count, acc->weights, acc->weight_count);
    acc->any = 1;
  } else {
    TempScope scope;
    temp_scope_begin(&scope, anim_temp_arena());
    u32 n = acc->joint_count;
    JointPose* s = (JointPose*)arena_alloc(scope.arena, (u64)(n ? n : 1) * sizeof(JointPose), 16, 0);
    // Joints the sample does not reach add nothing.
    memset(s, 0, (u64)n * sizeof(JointPose));
    animation_state_sample(state, s, n, acc->weights, acc->weight_count);
    for (u32 i = 0; i < n; ++i) {
      JointPose* d = &acc->pose[i];
      d->translation = v3_add(d->translation, s[i].translation);
      d->scale += s[i].scale;
      quat q = s[i].rotation;
      if (quat_dot(q, d->rotation) < 0.0f) q = quat{-q.x, -q.y, -q.z, -q.w};
      d->rotation = quat{d->rotation.x + q.x, d->rotation.y + q.y, d->rotation.z + q.z, d->rotation.w + q.w};
    }
    temp_scope_end(&scope);
  }
  acc->total_weight += state->weight;
}

InertializerPolynomial animation_inertializer_fit(f32 y, f32 w, f32 T) {
  InertializerPolynomial p = {};
  if (!(fabsf(y) > 0.0f) || !(T > 0.0f)) return p;
  f32 s = y > 0.0f ? 1.0f : -1.0f;
  f32 x = fabsf(y);
  f32 v = s * w < 0.0f ? s * w : 0.0f;
  f32 t1 = T;
  if (v < 0.0f) {
    f32 e = -5.0f * x / v;
    t1 = e < T ? e : T;
  }
  if (!(t1 > 0.0f)) return p;
  f32 t2 = t1 * t1, t3 = t2 * t1, t4 = t3 * t1, t5 = t4 * t1;
  if (T <= 2.0f * t1) {
    p.a = s * (4.0f * x + v * t1) / t5;
    p.b = s * (-15.0f * x - 4.0f * v * t1) / t4;
    p.c = s * (20.0f * x + 6.0f * v * t1) / t3;
    p.d = s * (-10.0f * x - 4.0f * v * t1) / t2;
  } else {
    p.a = s * (-6.0f * x - 3.0f * v * t1) / t5;
    p.b = s * (15.0f * x + 8.0f * v * t1) / t4;
    p.c = s * (-10.0f * x - 6.0f * v * t1) / t3;
    p.d = 0.0f;
  }
  p.velocity = s * v;
  p.offset = s * x;
  p.end = t1;
  return p;
}

f32 animation_inertializer_value(const InertializerPolynomial* p, f32 t) {
  if (!(t < p->end)) return 0.0f;
  return ((((p->a * t + p->b) * t + p->c) * t + p->d) * t + p->velocity) * t + p->offset;
}

void animation_inertialize_curves(AnimationLayer* layer, f32* weights, u32 count, u32 new_transition, f32 inv_dt,
                                  f32 duration, f32 time) {
  if (!layer->curve_history_ready) {
    memcpy(layer->curve_history, weights, (u64)count * 4);
    memcpy(layer->curve_history_prev, weights, (u64)count * 4);
    layer->curve_history_ready = 1;
    return;
  }
  if (new_transition) {
    u32 active = 0;
    for (u32 i = 0; i < count; ++i) {
      f32 h = layer->curve_history[i];
      layer->curve_inertializers[i] =
          animation_inertializer_fit(h - weights[i], (h - layer->curve_history_prev[i]) * inv_dt, duration);
      if (layer->curve_inertializers[i].end > 0.0f) active = 1;
    }
    layer->curve_inertialization_active = active;
  }
  if (layer->curve_inertialization_active) {
    u32 active = 0;
    for (u32 i = 0; i < count; ++i) {
      const InertializerPolynomial* p = &layer->curve_inertializers[i];
      if (p->end > time) {
        weights[i] += animation_inertializer_value(p, time);
        active = 1;
      }
    }
    layer->curve_inertialization_active = active;
  }
  f32* old = layer->curve_history_prev;
  layer->curve_history_prev = layer->curve_history;
  layer->curve_history = old;
  memcpy(layer->curve_history, weights, (u64)count * 4);
}

static quat normalized_or_identity(quat q) { return quat_or_identity(quat_normalize(q)); }

static f32 wrap_pi(f32 a) {
  if (a > k_pi) a -= 2.0f * k_pi;
  if (a < -k_pi) a += 2.0f * k_pi;
  return a;
}

static void set_lane(JointInertializer* r, u32 lane, const InertializerPolynomial* p) {
  r->coef[0][lane] = p->a;
  r->coef[1][lane] = p->b;
  r->coef[2][lane] = p->c;
  r->coef[3][lane] = p->d;
  r->coef[4][lane] = p->velocity;
  r->coef[5][lane] = p->offset;
  r->end[lane] = p->end;
}

void animation_inertializer_begin_joint(JointInertializer* record, const JointPose* p, const JointPose* prev,
                                        const JointPose* prev2, f32 inv_dt, f32 duration) {
  memset(record, 0, sizeof(*record));
  quat pc = quat_conj(p->rotation);
  quat q = normalized_or_identity(quat_mul(prev->rotation, pc));
  f32 s = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z);
  f32 theta = 2.0f * atan2f(s, q.w);
  v3 axis = s >= 1.1920929e-07f ? v3{q.x / s, q.y / s, q.z / s} : v3{0, 0, 0};
  if (theta > k_pi) {
    theta = 2.0f * k_pi - theta;
    axis = v3_neg(axis);
  }
  quat q2 = normalized_or_identity(quat_mul(prev2->rotation, pc));
  f32 theta2 = wrap_pi(2.0f * atan2f(v3_dot(axis, v3{q2.x, q2.y, q2.z}), q2.w));
  f32 ang_vel = wrap_pi(wrap_pi(theta - theta2) * inv_dt);
  v3 e = v3_sub(prev->translation, p->translation);
  f32 x = sqrtf(v3_len_sq(e));
  v3 dir = x > 1e-9f ? v3_scale(e, 1.0f / x) : v3{0, 0, 0};
  f32 lin_vel = (x - v3_dot(dir, v3_sub(prev2->translation, p->translation))) * inv_dt;
  f32 ds = prev->scale - p->scale;
  f32 scale_vel = (prev->scale - prev2->scale) * inv_dt;
  InertializerPolynomial l0 = animation_inertializer_fit(theta, ang_vel, duration);
  InertializerPolynomial l1 = animation_inertializer_fit(x, lin_vel, duration);
  InertializerPolynomial l3 = animation_inertializer_fit(ds, scale_vel, duration);
  set_lane(record, 0, &l0);
  set_lane(record, 1, &l1);
  set_lane(record, 3, &l3);
  record->axis[0] = axis.x, record->axis[1] = axis.y, record->axis[2] = axis.z;
  record->direction[0] = dir.x, record->direction[1] = dir.y, record->direction[2] = dir.z;
}

static f32 lane_value(const JointInertializer* r, u32 lane, f32 t) {
  if (!(t < r->end[lane])) return 0.0f;
  return ((((r->coef[0][lane] * t + r->coef[1][lane]) * t + r->coef[2][lane]) * t + r->coef[3][lane]) * t +
          r->coef[4][lane]) * t + r->coef[5][lane];
}

void animation_inertializer_apply_joint(const JointInertializer* r, JointPose* pose, f32 t) {
  f32 theta = lane_value(r, 0, t), x = lane_value(r, 1, t), sigma = lane_value(r, 3, t);
  v3 axis = {r->axis[0], r->axis[1], r->axis[2]};
  f32 l = sqrtf(v3_len_sq(axis));
  if (l > 0.0f) axis = v3_scale(axis, 1.0f / l);
  f32 h = sinf(theta * 0.5f);
  quat o = {axis.x * h, axis.y * h, axis.z * h, cosf(theta * 0.5f)};
  pose->rotation = quat_mul(o, pose->rotation);
  pose->translation = v3_add(pose->translation, v3_scale(v3{r->direction[0], r->direction[1], r->direction[2]}, x));
  pose->scale += sigma;
}

void animation_evaluate(AnimationLayer* layer, AnimationPoseBuffers* b) {
  if (!b || !b->pose || layer->state_count == 0) return;
  // Without a contributing state every output stays as it was.
  bool any = false;
  for (u32 i = 0; i < layer->state_count; ++i) {
    if (layer->states[i].animation && layer->states[i].weight > 0.0f) any = true;
  }
  if (!any) return;
  const u32 J = b->joint_count;
  const bool weights_on = b->morph_weights && b->morph_weight_count > 0;
  const bool weights_double = weights_on && b->lod_prev_weights && b->lod_next_weights;
  const bool pose_double = b->lod_prev_pose && b->lod_next_pose;
  const u32 K = weights_on ? b->morph_weight_count : 0;
  if (pose_double && layer->lod_primed) {
    memcpy(b->lod_prev_pose, b->lod_next_pose, (u64)J * sizeof(JointPose));
    if (weights_double) memcpy(b->lod_prev_weights, b->lod_next_weights, (u64)K * 4);
  }
  JointPose* out = pose_double ? b->lod_next_pose : b->pose;
  f32* wout = weights_on ? (pose_double && weights_double ? b->lod_next_weights : b->morph_weights) : nullptr;

  AnimationBlendAccumulator acc = {};
  acc.pose = out;
  acc.joint_count = J;
  acc.weights = wout;
  acc.weight_count = K;
  if (wout) memset(wout, 0, (u64)K * 4);
  for (u32 i = 0; i < layer->state_count; ++i) animation_blend_state(&acc, &layer->states[i]);
  if (!acc.any) return;

  const f32 k = acc.total_weight > 0.0f ? 1.0f / acc.total_weight : 1.0f;
  for (u32 i = 0; i < J; ++i) {
    out[i].translation = v3_scale(out[i].translation, k);
    out[i].scale *= k;
    out[i].rotation = normalized_or_identity(out[i].rotation);
  }
  for (u32 i = 0; i < K; ++i) wout[i] *= k;

  const f32 step = layer->last_dt > 0.0f ? layer->last_dt : 0.016666668f;
  const f32 inv_dt = layer->prev_dt > 0.0f ? 1.0f / layer->prev_dt : 60.0f;
  if (weights_on && K == layer->curve_capacity && layer->curve_history) {
    u32 fresh = layer->inertialize_pending && layer->curve_history_ready;
    animation_inertialize_curves(layer, wout, K, fresh, inv_dt, step + layer->inertialize_duration,
                                 layer->inertialize_pending ? step : layer->inertialization_time);
  }
  if (J == layer->history_capacity && layer->history_pose) {
    if (!layer->history_ready) {
      memcpy(layer->history_pose, out, (u64)J * sizeof(JointPose));
      memcpy(layer->history_prev_pose, out, (u64)J * sizeof(JointPose));
      layer->history_ready = 1;
    } else {
      if (layer->inertialize_pending) {
        f32 duration = step + layer->inertialize_duration;
        for (u32 i = 0; i < J; ++i) {
          animation_inertializer_begin_joint(&layer->joint_inertializers[i], &out[i], &layer->history_pose[i],
                                             &layer->history_prev_pose[i], inv_dt, duration);
        }
        layer->inertialization_active = 1;
        layer->inertialization_time = step;
        layer->inertialize_pending = 0;
      }
      if (layer->inertialization_active) {
        const f32 t = layer->inertialization_time;
        bool done = true;
        for (u32 i = 0; i < J; ++i) {
          const JointInertializer* r = &layer->joint_inertializers[i];
          animation_inertializer_apply_joint(r, &out[i], t);
          if (t < r->end[0] || t < r->end[1] || t < r->end[3]) done = false;
        }
        if (done) layer->inertialization_active = 0;
      }
      JointPose* old = layer->history_prev_pose;
      layer->history_prev_pose = layer->history_pose;
      layer->history_pose = old;
      memcpy(layer->history_pose, out, (u64)J * sizeof(JointPose));
      layer->inertialization_time += step;
    }
  }
  if (pose_double) {
    if (!layer->lod_primed) {
      memcpy(b->lod_prev_pose, b->lod_next_pose, (u64)J * sizeof(JointPose));
      if (weights_double) memcpy(b->lod_prev_weights, b->lod_next_weights, (u64)K * 4);
      layer->lod_primed = 1;
    }
    memcpy(b->pose, b->lod_prev_pose, (u64)J * sizeof(JointPose));
    if (weights_double) memcpy(b->morph_weights, b->lod_prev_weights, (u64)K * 4);
  }
}
