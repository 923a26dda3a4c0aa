// The propagation operations and the composition they use. This file is compiled once per CPU
// level (baseline, AVX, AVX2), each time inside its own namespace, with contraction of floating-
// point operations off so that every level computes the same results.

// 4 x 4 matrix stored column by column: m[c * 4 + r].
struct Mat4 {
  f32 m[16];
};

// Rotation (of a possibly non-unit quaternion) scaled per column, then translation.
static inline Mat4 level_matrix(const EcsTransform* t) {
  f32 x = t->rotation.x, y = t->rotation.y, z = t->rotation.z, w = t->rotation.w;
  f32 n = x * x + y * y + z * z + w * w;
  f32 f = n == 0.0f ? 0.0f : 2.0f / n;
  Mat4 r;
  r.m[0] = (1.0f - f * (y * y + z * z)) * t->scale.x;
  r.m[1] = f * (x * y + w * z) * t->scale.x;
  r.m[2] = f * (x * z - w * y) * t->scale.x;
  r.m[3] = 0.0f;
  r.m[4] = f * (x * y - w * z) * t->scale.y;
  r.m[5] = (1.0f - f * (x * x + z * z)) * t->scale.y;
  r.m[6] = f * (y * z + w * x) * t->scale.y;
  r.m[7] = 0.0f;
  r.m[8] = f * (x * z + w * y) * t->scale.z;
  r.m[9] = f * (y * z - w * x) * t->scale.z;
  r.m[10] = (1.0f - f * (x * x + y * y)) * t->scale.z;
  r.m[11] = 0.0f;
  r.m[12] = t->position.x;
  r.m[13] = t->position.y;
  r.m[14] = t->position.z;
  r.m[15] = 1.0f;
  return r;
}

static inline Mat4 level_mul(const f32* a, const f32* b) {
  Mat4 r;
  for (u32 c = 0; c < 4; c++) {
    for (u32 row = 0; row < 4; row++) {
      f32 s = 0.0f;
      for (u32 k = 0; k < 4; k++) s += a[k * 4 + row] * b[c * 4 + k];
      r.m[c * 4 + row] = s;
    }
  }
  return r;
}

static void level_compose_bone(EcsTransform* out, const EcsTransform* parent_world, const EcsSkinnedModel* skinned,
                               u32 joint, const EcsTransform* local) {
  Mat4 mp = level_matrix(parent_world);
  Mat4 ml = level_matrix(local);
  Mat4 pj = level_mul(mp.m, skinned->joint_matrices + (u64)joint * 16);
  Mat4 m = level_mul(pj.m, ml.m);
  out->position = v3{m.m[12], m.m[13], m.m[14]};
  f32 col[3][3];
  f32 len[3];
  for (u32 c = 0; c < 3; c++) {
    f32 a = m.m[c * 4 + 0], b = m.m[c * 4 + 1], d = m.m[c * 4 + 2];
    len[c] = sqrtf(a * a + b * b + d * d);
    f32 inv = len[c] == 0.0f ? 0.0f : 1.0f / len[c];
    col[c][0] = a * inv;
    col[c][1] = b * inv;
    col[c][2] = d * inv;
  }
  // Determinant of the 3 x 3 part (columns of m).
  f32 det = m.m[0] * (m.m[5] * m.m[10] - m.m[9] * m.m[6]) - m.m[4] * (m.m[1] * m.m[10] - m.m[9] * m.m[2]) +
            m.m[8] * (m.m[1] * m.m[6] - m.m[5] * m.m[2]);
  if (det < 0.0f) {
    for (u32 c = 0; c < 3; c++) {
      len[c] = -len[c];
      col[c][0] = -col[c][0];
      col[c][1] = -col[c][1];
      col[c][2] = -col[c][2];
    }
  }
  out->scale = v3{len[0], len[1], len[2]};
  // rRC = row R of column C.
  f32 r00 = col[0][0], r10 = col[0][1], r20 = col[0][2];
  f32 r01 = col[1][0], r11 = col[1][1], r21 = col[1][2];
  f32 r02 = col[2][0], r12 = col[2][1], r22 = col[2][2];
  f32 trace = r00 + r11 + r22;
  quat q;
  if (trace >= 0.0f) {
    f32 s = sqrtf(trace + 1.0f);
    f32 f = 0.5f / s;
    q.w = 0.5f * s;
    q.x = (r21 - r12) * f;
    q.y = (r02 - r20) * f;
    q.z = (r10 - r01) * f;
  } else if (r00 >= r11 && r00 >= r22) {
    f32 s = sqrtf(1.0f + r00 - r11 - r22);
    f32 f = 0.5f / s;
    q.x = 0.5f * s;
    q.y = (r01 + r10) * f;
    q.z = (r02 + r20) * f;
    q.w = (r21 - r12) * f;
  } else if (r11 >= r22) {
    f32 s = sqrtf(1.0f + r11 - r00 - r22);
    f32 f = 0.5f / s;
    q.y = 0.5f * s;
    q.x = (r01 + r10) * f;
    q.z = (r12 + r21) * f;
    q.w = (r02 - r20) * f;
  } else {
    f32 s = sqrtf(1.0f + r22 - r00 - r11);
    f32 f = 0.5f / s;
    q.z = 0.5f * s;
    q.x = (r02 + r20) * f;
    q.y = (r12 + r21) * f;
    q.w = (r10 - r01) * f;
  }
  out->rotation = q;
}

static void level_compose(EcsTransform* out, i32 copy_parent, const EcsBoneAttachment* attachment,
                          const EcsTransform* parent_world, const EcsSkinnedModel* skinned, const EcsTransform* local) {
  if (copy_parent) {
    *out = *parent_world;
    return;
  }
  if (skinned && attachment && attachment->bone_index < skinned->joint_count && skinned->joint_matrices) {
    level_compose_bone(out, parent_world, skinned, attachment->bone_index, local);
    return;
  }
  const quat qp = parent_world->rotation;
  const quat ql = local->rotation;
  f32 n = sqrtf(qp.x * qp.x + qp.y * qp.y + qp.z * qp.z + qp.w * qp.w);
  f32 inv = n == 0.0f ? 0.0f : 1.0f / n;
  f32 ux = qp.x * inv, uy = qp.y * inv, uz = qp.z * inv, uw = qp.w * inv;
  f32 vx = parent_world->scale.x * local->position.x;
  f32 vy = parent_world->scale.y * local->position.y;
  f32 vz = parent_world->scale.z * local->position.z;
  f32 uv = ux * vx + uy * vy + uz * vz;
  f32 uu = ux * ux + uy * uy + uz * uz;
  f32 ww = uw * uw - uu;
  f32 cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
  EcsTransform r;
  r.position.x = parent_world->position.x + (2.0f * uv * ux + ww * vx + 2.0f * uw * cx);
  r.position.y = parent_world->position.y + (2.0f * uv * uy + ww * vy + 2.0f * uw * cy);
  r.position.z = parent_world->position.z + (2.0f * uv * uz + ww * vz + 2.0f * uw * cz);
  r.rotation.x = qp.w * ql.x + qp.x * ql.w + qp.y * ql.z - qp.z * ql.y;
  r.rotation.y = qp.w * ql.y - qp.x * ql.z + qp.y * ql.w + qp.z * ql.x;
  r.rotation.z = qp.w * ql.z + qp.x * ql.y - qp.y * ql.x + qp.z * ql.w;
  r.rotation.w = qp.w * ql.w - qp.x * ql.x - qp.y * ql.y - qp.z * ql.z;
  r.scale.x = parent_world->scale.x * local->scale.x;
  r.scale.y = parent_world->scale.y * local->scale.y;
  r.scale.z = parent_world->scale.z * local->scale.z;
  *out = r;
}

static void level_propagate_subtree(EcsPropagateCtx* ctx, u64 entity, const EcsTransform* parent_world,
                                    const EcsSkinnedModel* parent_skinned);

// Meeting the walk's anchor again below itself: the children lists hold a cycle, which is left
// alone (logged once per run).
static inline bool level_cycle(EcsPropagateCtx* ctx, u64 anchor, u64 child) {
  if (child != anchor) return false;
  if (!ctx->cycle_logged) {
    ctx->cycle_logged = 1;
    LOG_ERROR("ecs", "ecs_transform: entity % is its own descendant (a parent cycle); the walk stops there and its "
              "transforms are left unchanged", child);
  }
  return true;
}

static void level_update_entities(EcsPropagateCtx* ctx, const EcsTransform* parent_world,
                                  const EcsSkinnedModel* parent_skinned, const EcsChildren* children) {
  EcsWorld* w = ctx->world;
  ctx->depth++;
  // At power-of-two depths the children become the anchors of their own subtrees.
  bool reanchor = (ctx->depth & (ctx->depth - 1)) == 0;
  u64 saved_anchor = ctx->anchor;
  for (u32 i = 0; i < children->count; i++) {
    u64 child = children->children[i];
    if (level_cycle(ctx, saved_anchor, child)) continue;
    if (reanchor) ctx->anchor = child;
    EcsEntityRecord* rec = ecs_entity_record(w, child);
    EcsTable* t = rec ? rec->table : nullptr;
    if (t && t != ctx->last_table) {
      ctx->last_table = t;
      ctx->local_column = ecs_table_column_index(t, ctx->local_id);
      ctx->world_column = ecs_table_column_index(t, ctx->world_id);
      ctx->parent_to_world_column = ecs_table_column_index(t, ctx->parent_to_world_id);
      ctx->children_column = ecs_table_column_index(t, ctx->children_id);
      ctx->bone_column = ecs_table_column_index(t, ctx->bone_attachment_id);
      ctx->skinned_column = ecs_table_column_index(t, ctx->skinned_id);
      ctx->has_copy_tag = ecs_table_has(t, ctx->copy_tag_id);
      ecs_table_mark_changed(w, t, ctx->world_column);
      ecs_table_mark_changed(w, t, ctx->parent_to_world_column);
    }
    if (t && ctx->local_column >= 0 && ctx->world_column >= 0) {
      u32 row = rec->row;
      if (ctx->parent_to_world_column >= 0)
        *(EcsTransform*)ecs_table_column_row(t, row, ctx->parent_to_world_column) = *parent_world;
      const EcsBoneAttachment* attachment =
          (parent_skinned && ctx->bone_column >= 0) ? (const EcsBoneAttachment*)ecs_table_column_row(t, row, ctx->bone_column)
                                                    : nullptr;
      EcsTransform* world = (EcsTransform*)ecs_table_column_row(t, row, ctx->world_column);
      level_compose(world, ctx->has_copy_tag, attachment, parent_world, parent_skinned,
                    (const EcsTransform*)ecs_table_column_row(t, row, ctx->local_column));
      if (ctx->children_column >= 0) {
        EcsTransform next = *world;
        const EcsSkinnedModel* skinned =
            ctx->skinned_column >= 0 ? (const EcsSkinnedModel*)ecs_table_column_row(t, row, ctx->skinned_column) : nullptr;
        const EcsChildren* grand = (const EcsChildren*)ecs_table_column_row(t, row, ctx->children_column);
        level_update_entities(ctx, &next, skinned, grand);
      }
    } else {
      level_propagate_subtree(ctx, child, parent_world, parent_skinned);
    }
  }
  ctx->anchor = saved_anchor;
  ctx->depth--;
}

static void level_propagate_subtree(EcsPropagateCtx* ctx, u64 entity, const EcsTransform* parent_world,
                                    const EcsSkinnedModel* parent_skinned) {
  EcsWorld* w = ctx->world;
  const EcsTransform* local = (const EcsTransform*)ecs_get(w, entity, ctx->local_id);
  EcsTransform* world = (EcsTransform*)ecs_get(w, entity, ctx->world_id);
  if (world) ecs_modified(w, entity, ctx->world_id);
  if (!local || !world) return;
  EcsTransform* to_world = (EcsTransform*)ecs_get(w, entity, ctx->parent_to_world_id);
  if (to_world) {
    ecs_modified(w, entity, ctx->parent_to_world_id);
    *to_world = *parent_world;
  }
  i32 copy = ecs_has(w, entity, ctx->copy_tag_id);
  const EcsBoneAttachment* attachment =
      parent_skinned ? (const EcsBoneAttachment*)ecs_get(w, entity, ctx->bone_attachment_id) : nullptr;
  level_compose(world, copy, attachment, parent_world, parent_skinned, local);
  const EcsChildren* children = (const EcsChildren*)ecs_get(w, entity, ctx->children_id);
  if (children) {
    EcsTransform next = *world;
    level_update_entities(ctx, &next, (const EcsSkinnedModel*)ecs_get(w, entity, ctx->skinned_id), children);
  }
}

static const EcsPropagateOps level_propagate_ops = {level_update_entities, level_propagate_subtree};
static const EcsComposeOps level_compose_ops = {level_compose, level_compose_bone};
