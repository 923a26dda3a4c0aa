// The renderer side of skinned model entities: a skinning state's bounds and palette, its
// blendshape weights, the palettes of skinned models nothing animated this frame, and the submesh
// instances attached to joints.
#include "engine/ecs/renderer/ecs_renderer_internal.h"

namespace {

#define FETCH(run, terms, p)                 \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

}  // namespace

void ecs_renderer_push_palette(RendererState* r, u64 instance, const EcsSkinnedModel* s) {
  const f32* b = s->bounds;
  // A box never evaluated (all zero, or flat on every axis) leaves the instance's bounds alone.
  if (b[3] != b[0] || b[4] != b[1] || b[5] != b[2]) renderer_model_instance_set_bounds(r, instance, b);
  set_bones(r, instance, s->skin_matrices, s->matrix_count ? s->matrix_count : s->joint_count);
}

void ecs_renderer_push_weights(RendererState* r, u64 instance, u32 mesh, const f32* weights, u32 count) {
  renderer_model_instance_set_blendshape_weights(r, instance, mesh, weights, count);
}

void sync_model_bones_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_model_bones, p);
  const EcsModelInstance* instances = (const EcsModelInstance*)p[0];
  const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)p[1];
  RendererState* r = (RendererState*)p[2];
  if (!run->count || !instances || !skinned || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const u64 h = instances[i].instance;
    if (!ecs_renderer_handle_valid(h) || !skinned[i].joint_count) continue;
    if (renderer_model_instance_bones_written(r, h)) continue;
    ecs_renderer_push_palette(r, h, &skinned[i]);
  }
}

void sync_model_bone_attachments_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_model_bone_attachments, p);
  const EcsModelInstance* instances = (const EcsModelInstance*)p[0];
  const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)p[1];
  RendererState* r = (RendererState*)p[3];
  if (!run->count || !instances || !skinned || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const u64 h = instances[i].instance;
    const EcsSkinnedModel& s = skinned[i];
    if (!ecs_renderer_handle_valid(h) || !s.joint_count || !s.joint_matrices) continue;
    renderer_model_instance_attach_to_bones(r, h, s.joint_matrices, s.joint_count);
  }
}
