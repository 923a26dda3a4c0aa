// Bone palettes and skinning data: the palette checks, the per-frame palette write (this frame's
// copy of a double-buffered palette, never past the instance's range), morph weights per mesh,
// joint-attached meshes moved with their joints, and the rest pose of a model asset's joints.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Puts joint matrices and morph weights into model instances and does the matrix work for
// transforms that follow joints. set_bones checks the instance, limits the count, copies through
// renderer_write_bone_matrices and marks the same range dirty; the frame counter decides which
// copy of the palette both steps address. renderer_model_instance_attach_to_bones and
// model_joint_rest_pose work on 4x4 matrices instead, and both end in
// renderer_transform_from_matrix, which splits a matrix into position, rotation and scale.
static const char* RCH = "rendering";
static constexpr u32 NONE = 0xFFFFFFFFu;

// A palette entry is 12 floats, or 48 bytes. With 4096 palette slots, an odd frame and offset 10,
// writing starts at entry 4106. Neither the range nor the dirty state is handled here; set_bones
// does both.
void renderer_write_bone_matrices(RendererState* r, u32 palette_offset, const f32* matrices, u32 count) {
  u32 h = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
  f32* base = (f32*)gpu_stream_buffer_ptr(&r->bone_palette);
  memcpy(base + 12ull * (palette_offset + h), matrices, 48ull * count);
}

// Does nothing if the allocation succeeded; otherwise it tells apart the two ways to fail, no
// allocation slots left or no free range large enough.
void bone_palette_check_alloc(RendererState* r, u64 allocation, u32 requested) {
  if (allocation != OA_NO_SPACE) return;
  const OffsetAllocator* a = &r->palette_cpu;
  const u64 cap = r->plan.sk + 64;
  QX_ASSERTF(a->free_offset != 0,
             "renderer: bone palette out of instance slots (cap % = RendererInitDesc.max_skinned_model_instances + 64); raise RendererInitDesc.max_skinned_model_instances",
             cap);
  u64 lf = oa_largest_free(a);
  // The low half is the total free space and the high half the largest single range. With 1000
  // bones, 300 free and a largest range of 100, the message reports 700 in use, and a request for
  // 200 fails although 300 are free.
  u32 free_total = (u32)lf, largest = (u32)(lf >> 32);
  QX_FATAL("renderer: bone palette overflow: % bones requested, % of RendererInitDesc.max_bones = % in use, largest free range %; raise RendererInitDesc.max_bones (requests round up to allocator bins: leave headroom)",
           requested, r->plan.bo - free_total, r->plan.bo, largest);
}

void set_bones(RendererState* r, u64 handle, const f32* matrices, u32 count) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  // Stale handles, instances without a palette and null matrices are ignored silently, while a
  // borrowed palette is a caller error.
  if (!mi || mi->palette_base == NONE || !matrices) return;
  QX_ASSERTF(!mi->palette_borrowed, "set_bones: palette is borrowed; write it on its owner");
  if (mi->gpu_animated) {
    LOG_ERROR(RCH, "set_bones: the instance's palette is GPU-written (gpu_animated)");
    return;
  }
  const u32 room = mi->palette_bones + mi->extra_bones;
  if (count > room) {
    // The flag limits the message to one per instance, since a caller with too many matrices is
    // likely to repeat it every frame. The count is cut each time.
    if (!mi->bones_overflow_reported)
      LOG_ERROR(RCH, "set_bones: % matrices given, the palette holds %; the rest are not written", count, room);
    mi->bones_overflow_reported = 1;
    count = room;
  }
  renderer_write_bone_matrices(r, mi->palette_base, matrices, count);
  // Must be the same offset that renderer_write_bone_matrices used, or the upload would cover the
  // wrong copy.
  u32 h = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
  // A count of 0 uploads nothing but still marks the bounds dirty and the bones as written this
  // frame.
  if (count) gpu_stream_buffer_mark_dirty(&r->bone_palette, mi->palette_base + h, count);
  mi->bounds_dirty = 1;
  // Stored one higher, so that a value of 0 never looks like a write made in frame 0.
  mi->bones_frame = r->frame_counter + 1;
  f64* s = renderer_model_instance_stamp(r, handle);
  if (s) *s = -1.0;
}

// True only in the frame of the write: set_bones in frame 41 stores 42, which matches 41 + 1 but
// no longer 42 + 1.
u32 renderer_model_instance_bones_written(RendererState* r, u64 handle) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  return mi && mi->bones_frame == r->frame_counter + 1 ? 1u : 0u;
}

// The mesh index is applied to every LOD row, and each match gets the same weights. count must
// therefore equal the target count of each matching mesh, which blendshapes_set_weights asserts.
void renderer_model_instance_set_blendshape_weights(RendererState* r, u64 handle, u32 mesh, const f32* weights, u32 count) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  if (mi->gpu_animated) {
    LOG_ERROR(RCH, "renderer_model_instance_set_blendshape_weights: the instance's weights are GPU-written (gpu_animated)");
    return;
  }
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  for (u32 i = 0; i < mi->lods.count; i++) {
    ModelInstanceLod* row = &mi->lods.items[i];
    // Rows with fewer meshes are skipped, as are meshes whose handle has an empty upper half,
    // meaning no blendshape instance.
    if (mesh < row->meshes.count && (row->meshes.items[mesh].blendshape_instance >> 32) && bs)
      blendshapes_set_weights(bs, row->meshes.items[mesh].blendshape_instance, weights, count);
  }
  mi->weights_dirty = 1;
}

// ---- matrices (column-major 4x4) -------------------------------------------------------------------

static void mat_mul(const f32 a[16], const f32 b[16], f32 out[16]) {
  // The product is built aside, so out may be the same array as a or b. The result applies b
  // first, then a.
  f32 t[16];
  for (u32 c = 0; c < 4; c++)
    for (u32 rr = 0; rr < 4; rr++) {
      f32 s = 0;
      for (u32 k = 0; k < 4; k++) s += a[4 * k + rr] * b[4 * c + k];
      t[4 * c + rr] = s;
    }
  memcpy(out, t, 64);
}

// Translation, rotation, then a per-axis scale applied first.
static void matrix_from_trs(const f32 t[3], const f32 q[4], const f32 s[3], f32 out[16]) {
  f32 m[3][3];
  renderer_rotation_matrix(q, m);
  for (u32 c = 0; c < 3; c++) {
    // The source is indexed by row then column, the output by column. Scaling a whole column
    // stretches that local axis before the rotation.
    for (u32 rr = 0; rr < 3; rr++) out[4 * c + rr] = m[rr][c] * s[c];
    out[4 * c + 3] = 0;
  }
  out[12] = t[0], out[13] = t[1], out[14] = t[2], out[15] = 1;
}

// The quaternion of a rotation matrix r[row][col] by the trace test.
static void quat_from_rotation(const f32 m[3][3], f32 q[4]) {
  f32 tr = m[0][0] + m[1][1] + m[2][2];
  // Each branch takes the root for a component that is large enough to divide by; here s is at
  // least 2. A half turn about x has the diagonal (1, -1, -1) and trace -1, so the next branch
  // gets s = 4 and x = 1.
  if (tr >= 0.0f) {
    f32 s = sqrtf(tr + 1.0f) * 2.0f;
    q[3] = 0.25f * s;
    q[0] = (m[2][1] - m[1][2]) / s;
    q[1] = (m[0][2] - m[2][0]) / s;
    q[2] = (m[1][0] - m[0][1]) / s;
  } else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2]) {
    f32 s = sqrtf(1.0f + m[0][0] - m[1][1] - m[2][2]) * 2.0f;
    q[3] = (m[2][1] - m[1][2]) / s;
    q[0] = 0.25f * s;
    q[1] = (m[0][1] + m[1][0]) / s;
    q[2] = (m[0][2] + m[2][0]) / s;
  } else if (m[1][1] >= m[2][2]) {
    f32 s = sqrtf(1.0f + m[1][1] - m[0][0] - m[2][2]) * 2.0f;
    q[3] = (m[0][2] - m[2][0]) / s;
    q[0] = (m[0][1] + m[1][0]) / s;
    q[1] = 0.25f * s;
    q[2] = (m[1][2] + m[2][1]) / s;
  } else {
    f32 s = sqrtf(1.0f + m[2][2] - m[0][0] - m[1][1]) * 2.0f;
    q[3] = (m[1][0] - m[0][1]) / s;
    q[0] = (m[0][2] + m[2][0]) / s;
    q[1] = (m[1][2] + m[2][1]) / s;
    q[2] = 0.25f * s;
  }
}

// The column lengths become the scale and the normalized columns the rotation. Shear has no place
// in the result and is lost, and the bottom row is not read.
void renderer_transform_from_matrix(const f32 m[16], RendererTransform* out) {
  f32 cols[3][3], len[3];
  for (u32 c = 0; c < 3; c++) {
    len[c] = sqrtf(m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] + m[4 * c + 2] * m[4 * c + 2]);
    // A collapsed axis has length 0; its column becomes zero instead of the result of a division
    // by zero.
    f32 k = len[c] > 0.0f ? 1.0f / len[c] : 0.0f;
    for (u32 rr = 0; rr < 3; rr++) cols[c][rr] = m[4 * c + rr] * k;
  }
  const f32 det = cols[0][0] * (cols[1][1] * cols[2][2] - cols[2][1] * cols[1][2]) -
                  cols[1][0] * (cols[0][1] * cols[2][2] - cols[2][1] * cols[0][2]) +
                  cols[2][0] * (cols[0][1] * cols[1][2] - cols[1][1] * cols[0][2]);
  // A mirrored matrix has no rotation quaternion. Negating all three columns and scales makes the
  // determinant positive and keeps the product: a mirror in x becomes scale (-1, -1, -1) with a
  // half turn about x.
  if (det < 0.0f)
    for (u32 c = 0; c < 3; c++) {
      len[c] = -len[c];
      for (u32 rr = 0; rr < 3; rr++) cols[c][rr] = -cols[c][rr];
    }
  f32 rot[3][3];
  for (u32 rr = 0; rr < 3; rr++)
    for (u32 c = 0; c < 3; c++) rot[rr][c] = cols[c][rr];
  quat_from_rotation(rot, out->rotation);
  for (u32 k = 0; k < 3; k++) out->position[k] = m[12 + k], out->scale[k] = len[k];
}

// Expects full 4x4 joint matrices of 16 floats, not the 12-float entries of the palette, and uses
// the instance transform as it stands at the time of the call.
void renderer_model_instance_attach_to_bones(RendererState* r, u64 handle, const f32* joints, u32 count) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi || !joints) return;
  RendererModel* base = renderer_get_model(r, mi->model);
  // The base model decides for all LODs: if it has no attached meshes, the rows are not looked at.
  if (!base || base->attached_mesh_count == 0) return;
  f32 w[16];
  matrix_from_trs(mi->transform.position, mi->transform.rotation, mi->transform.scale, w);
  for (u32 ri = 0; ri < mi->lods.count; ri++) {
    ModelInstanceLod* row = &mi->lods.items[ri];
    RendererModel* m = renderer_get_model(r, row->model);
    if (!m) continue;
    for (u32 i = 0; i < row->meshes.count && i < m->meshes.count; i++) {
      const RendererModelMesh* mesh = &m->meshes.items[i];
      // Meshes without a joint, or with one past the given count, keep their present transform.
      if (mesh->attach_joint == NONE || mesh->attach_joint >= count) continue;
      f32 wj[16], full[16];
      mat_mul(w, joints + 16ull * mesh->attach_joint, wj);
      // Read from right to left: the mesh's local offset, then the joint, then the instance.
      // Another order would place the offset in the wrong space.
      mat_mul(wj, mesh->attach_local, full);
      RendererTransform t;
      renderer_transform_from_matrix(full, &t);
      const ModelInstanceLodMesh* e = &row->meshes.items[i];
      for (u32 k = 0; k < e->instances.count; k++) renderer_submesh_instance_set_transform(r, e->instances.items[k], &t);
    }
  }
}

// General inverse by cofactors; a zero determinant gives the zero matrix.
static void mat_inverse(const f32 m[16], f32 out[16]) {
  // Filled completely before out is written, so a matrix can be inverted in place.
  f32 inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Reuses four cofactors already computed above to expand the determinant.
  f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  f32 k = det != 0.0f ? 1.0f / det : 0.0f;
  for (u32 i = 0; i < 16; i++) out[i] = inv[i] * k;
}

// Writes at most n entries, fewer if the blob holds fewer joints; the rest of out is left
// untouched.
void model_joint_rest_pose(const ModelBlobAsset* blob, JointPose* out, u32 n) {
  if (!blob || !out) return;
  // The cooked layout: the armature at 120 (translation), 132 (rotation), 148 (uniform scale) and
  // the joints array at 168, of 88-byte joints (inverse bind matrix at 0, parent index at 64).
  const u8* bytes = (const u8*)blob;
  u32 have = 0;
  const u8* joints = (const u8*)blob_ptr_get((const BlobPtr*)(bytes + 168), "JointBlobAsset", 88, &have);
  if (n > have) n = have;
  f32 arm_t[3], arm_q[4], arm_s;
  memcpy(arm_t, bytes + 120, 12);
  memcpy(arm_q, bytes + 132, 16);
  memcpy(&arm_s, bytes + 148, 4);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // All bind matrices are computed before any local pose, so a parent may come after its child in
  // the array. At least one matrix is requested even when n is 0.
  f32* b = (f32*)arena_alloc(scope.arena, 64ull * (n ? n : 1), 16, 0);
  for (u32 i = 0; i < n; i++) {
    f32 ibm[16];
    memcpy(ibm, joints + 88ull * i, 64);
    // The blob stores the inverse bind matrix, so inverting it gives the joint's own matrix.
    mat_inverse(ibm, b + 16ull * i);
  }
  f32 a[16];
  const f32 s3[3] = {arm_s, arm_s, arm_s};
  matrix_from_trs(arm_t, arm_q, s3, a);
  for (u32 i = 0; i < n; i++) {
    i32 parent;
    memcpy(&parent, joints + 88ull * i + 64, 4);
    // A joint whose parent is negative or outside the first n is placed relative to the armature
    // instead.
    const f32* p = (parent >= 0 && (u32)parent < n) ? b + 16ull * parent : a;
    f32 pinv[16], local[16];
    mat_inverse(p, pinv);
    // Removing the parent's matrix leaves the pose relative to it: without rotation or scale, a
    // parent at height 1 and a joint at height 3 give a local height of 2.
    mat_mul(pinv, b + 16ull * i, local);
    RendererTransform t;
    renderer_transform_from_matrix(local, &t);
    memcpy(out[i].translation, t.position, 12);
    memcpy(out[i].rotation, t.rotation, 16);
    // JointPose holds a single scale, so the x axis stands for all three.
    out[i].scale = t.scale[0];
  }
  temp_scope_end(&scope);
}
