// The renderer side of the CPU animation benchmark, kept apart from it (the animation records and
// the renderer name some of the same types): an offscreen renderer with room for the skinned
// instances, a skinned model whose palette holds `matrices` matrices, its instances, and the
// palette and bounds setters the plain loop calls.
#include "engine/rendering/rendering.h"

RendererState* bench_anim_renderer(u32 instances, u32 matrices) {
  if (!gpu_created()) {
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = 64;
    gd.height = 64;
    gpu_init(&gd);
    if (!gpu_created()) return nullptr;
  }
  RendererInitDesc d = {};
  d.output_width = 64;
  d.output_height = 64;
  d.max_model_instances = 2 * instances;
  d.max_skinned_model_instances = 2 * instances;
  d.max_submesh_instances = 4 * instances;
  d.max_bones = 2 * instances * matrices;
  d.dynamic_quality_off = 1;
  return renderer_init(&d);
}

// `count` instances of one skinned model of one triangle whose palette holds `matrices` matrices.
void bench_anim_instances(RendererState* r, u32 matrices, u32 count, u64* out) {
  v3 pos[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, nrm[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  u16 joints[12] = {0, 1, 0, 0, 1, 2, 0, 0, 2, 3, 0, 0};
  v4 weights[3] = {{0.5f, 0.5f, 0, 0}, {0.5f, 0.5f, 0, 0}, {0.5f, 0.5f, 0, 0}};
  u16 idx[3] = {0, 1, 2};
  SubMeshDesc sd = {};
  sd.vertex_count = 3;
  sd.positions = pos, sd.normals = nrm;
  sd.joint_indices = joints, sd.joint_weights = weights;
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx;
  sd.index_count = 3;
  const u64 entries[2] = {renderer_upload_submesh(r, &sd), 0};
  const u64 model = create_model(r, entries, 1, 0);
  RendererModel* m = renderer_get_model(r, model);
  m->has_skeleton = 1;
  m->skin_matrix_count = matrices;
  m->meshes.items[0].skinned = 1;
  for (u32 i = 0; i < count; i++) {
    RendererModelInstanceDesc md = {};
    md.model = model;
    md.transform = RendererTransform{{(f32)(i % 32), (f32)(i / 32), 0}, {0, 0, 0, 1}, {1, 1, 1}};
    out[i] = model_instantiate(r, &md);
  }
}

void bench_anim_push(RendererState* r, u64 instance, const f32* skin, u32 count, const f32* bounds) {
  if (bounds[3] != bounds[0] || bounds[4] != bounds[1] || bounds[5] != bounds[2])
    renderer_model_instance_set_bounds(r, instance, bounds);
  set_bones(r, instance, skin, count);
}

// Whether the instance's palette was written this frame (the binding's pushes reached it).
u32 bench_anim_bones_written(RendererState* r, u64 instance) { return renderer_model_instance_bones_written(r, instance); }
