// The bone palette: model-space joint matrices composed parents-first under the armature root,
// skinning matrices (joints, then skin binds) and the bounds of every joint's sphere.
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "engine/animation/animation_internal.h"
#include "os/core/os_thread_context.h"

u32 model_skin_matrix_count(const ModelBlobAsset* model) {
  u32 j = 0, s = 0;
  anim_blob_array_checked<JointBlobAsset>(&model->joints, &j);
  anim_blob_array_checked<SkinBindBlobAsset>(&model->skin_binds, &s);
  return j + s;
}

// Column-major affine matrix of a rotation (identity for a zero quaternion), uniform scale and
// translation.
static inline void trs_matrix(quat q, f32 s, v3 t, f32* m) {
  if (quat_is_zero(q)) q = quat_identity();
  f32 xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  f32 xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  f32 wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  m[0] = (1.0f - 2.0f * (yy + zz)) * s;
  m[1] = 2.0f * (xy + wz) * s;
  m[2] = 2.0f * (xz - wy) * s;
  m[3] = 0.0f;
  m[4] = 2.0f * (xy - wz) * s;
  m[5] = (1.0f - 2.0f * (xx + zz)) * s;
  m[6] = 2.0f * (yz + wx) * s;
  m[7] = 0.0f;
  m[8] = 2.0f * (xz + wy) * s;
  m[9] = 2.0f * (yz - wx) * s;
  m[10] = (1.0f - 2.0f * (xx + yy)) * s;
  m[11] = 0.0f;
  m[12] = t.x;
  m[13] = t.y;
  m[14] = t.z;
  m[15] = 1.0f;
}

// out = a x b for affine column-major matrices (a's last row is 0 0 0 1).
static inline void affine_mul(const f32* a, const f32* b, f32* out) {
  __m128 c0 = _mm_loadu_ps(a), c1 = _mm_loadu_ps(a + 4), c2 = _mm_loadu_ps(a + 8), c3 = _mm_loadu_ps(a + 12);
  for (u32 c = 0; c < 4; ++c) {
    __m128 r = _mm_mul_ps(c0, _mm_set1_ps(b[c * 4]));
    r = _mm_add_ps(r, _mm_mul_ps(c1, _mm_set1_ps(b[c * 4 + 1])));
    r = _mm_add_ps(r, _mm_mul_ps(c2, _mm_set1_ps(b[c * 4 + 2])));
    r = _mm_add_ps(r, _mm_mul_ps(c3, _mm_set1_ps(b[c * 4 + 3])));
    _mm_storeu_ps(out + c * 4, r);
  }
}

// The first three rows of w x ibm, row by row.
static inline void skin_rows(const f32* w, const f32* ibm, f32* out) {
  f32 m[16];
  affine_mul(w, ibm, m);
  for (u32 r = 0; r < 3; ++r) {
    out[r * 4 + 0] = m[r];
    out[r * 4 + 1] = m[4 + r];
    out[r * 4 + 2] = m[8 + r];
    out[r * 4 + 3] = m[12 + r];
  }
}

static inline void merge_box(f32* box, const f32* w, f32 radius, bool* any) {
  f32 x = w[12], y = w[13], z = w[14];
  if (!*any) {
    box[0] = x - radius, box[1] = y - radius, box[2] = z - radius;
    box[3] = x + radius, box[4] = y + radius, box[5] = z + radius;
    *any = true;
    return;
  }
  box[0] = box[0] < x - radius ? box[0] : x - radius;
  box[1] = box[1] < y - radius ? box[1] : y - radius;
  box[2] = box[2] < z - radius ? box[2] : z - radius;
  box[3] = box[3] > x + radius ? box[3] : x + radius;
  box[4] = box[4] > y + radius ? box[4] : y + radius;
  box[5] = box[5] > z + radius ? box[5] : z + radius;
}

void animation_poses_to_matrices(AnimationPoseBuffers* b, const ModelBlobAsset* model) {
  u32 J = 0, S = 0, order_count = 0;
  const JointBlobAsset* joints = anim_blob_array_checked<JointBlobAsset>(&model->joints, &J);
  const SkinBindBlobAsset* binds = anim_blob_array_checked<SkinBindBlobAsset>(&model->skin_binds, &S);
  const u32* order = anim_blob_array_checked<u32>(&model->joint_order, &order_count);
  QX_ASSERTF(b->skin_matrix_capacity >= J + S,
             "animation_poses_to_matrices: % skinning matrices needed (% joints + % skin binds), pose holds %: size "
             "them by model_skin_matrix_count",
             J + S, J, S, b->skin_matrix_capacity);
  if (J + S == 0) return;
  f32 root[16];
  quat ar = {model->armature_rotation[0], model->armature_rotation[1], model->armature_rotation[2],
             model->armature_rotation[3]};
  // The root's rotation is the one the quaternion stands for, whatever its length (a cooked or
  // edited model may carry one slightly off unit length); a zero quaternion is no rotation.
  const f32 ar_len = sqrtf(quat_dot(ar, ar));
  if (ar_len > 0.0f) ar = quat{ar.x / ar_len, ar.y / ar_len, ar.z / ar_len, ar.w / ar_len};
  trs_matrix(ar, model->armature_scale,
             v3{model->armature_translation[0], model->armature_translation[1], model->armature_translation[2]}, root);

  TempScope scope;
  temp_scope_begin(&scope, anim_temp_arena());
  f32* world = (f32*)arena_alloc(scope.arena, (u64)(J ? J : 1) * 64, 16, 0);
  f32* scale = b->bounds ? (f32*)arena_alloc(scope.arena, (u64)(J ? J : 1) * 4, 16, 0) : nullptr;
  // Joints written so far: a parent not yet written (or never) counts as the armature root.
  u8* seen = (u8*)arena_alloc(scope.arena, J ? J : 1, 16, 1);
  const bool stream = b->joint_matrices && ((uintptr_t)b->joint_matrices & 15) == 0;
  bool any = false, bad = false;
  f32 box[6];
  const u32 steps = order_count < J ? order_count : J;
  if (order_count != J) bad = true;
  for (u32 i = 0; i < steps; ++i) {
    u32 j = order[i];
    if (j >= J) {
      bad = true;
      continue;
    }
    i32 p = joints[j].parent_index;
    bool parent_ok = p >= 0 && (u32)p < J;
    if (!parent_ok && p != -1) bad = true;
    parent_ok = parent_ok && seen[p];
    seen[j] = 1;
    const JointPose* pose = &b->pose[j];
    f32 local[16];
    trs_matrix(pose->rotation, pose->scale, pose->translation, local);
    f32* w = world + 16ull * j;
    affine_mul(parent_ok ? world + 16ull * p : root, local, w);
    if (b->joint_matrices) {
      f32* dst = b->joint_matrices + 16ull * j;
      if (stream) {
        for (u32 c = 0; c < 4; ++c) _mm_stream_ps(dst + 4 * c, _mm_loadu_ps(w + 4 * c));
      } else {
        memcpy(dst, w, 64);
      }
    }
    skin_rows(w, joints[j].inverse_bind_matrix, b->skin_matrices + 12ull * j);
    if (scale) {
      scale[j] = (parent_ok ? scale[p] : model->armature_scale) * pose->scale;
      merge_box(box, w, scale[j] * joints[j].bound_radius, &any);
    }
  }
  // Joints no entry reached hang from the armature root: their palette entry (and joint matrix)
  // comes from it.
  for (u32 j = 0; j < J; ++j) {
    if (seen[j]) continue;
    bad = true;
    memcpy(world + 16ull * j, root, 64);
    if (scale) scale[j] = model->armature_scale;
    if (b->joint_matrices) memcpy(b->joint_matrices + 16ull * j, root, 64);
    skin_rows(root, joints[j].inverse_bind_matrix, b->skin_matrices + 12ull * j);
  }
  for (u32 k = 0; k < S; ++k) {
    u32 j = binds[k].joint;
    if (j >= J) {
      bad = true;
      skin_rows(root, binds[k].inverse_bind_matrix, b->skin_matrices + 12ull * (J + k));
      continue;
    }
    skin_rows(world + 16ull * j, binds[k].inverse_bind_matrix, b->skin_matrices + 12ull * (J + k));
    if (scale) merge_box(box, world + 16ull * j, scale[j] * binds[k].bound_radius, &any);
  }
  if (stream) _mm_sfence();
  if (b->bounds && any) memcpy(b->bounds, box, sizeof(box));
  if (bad && anim_log_once(model, 1)) {
    LOG_WARN("animation",
             "animation: model skeleton has joint order, parent or skin-bind entries outside its % joints; they are "
             "skipped",
             J);
  }
  temp_scope_end(&scope);
}
