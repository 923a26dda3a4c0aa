// A renderer on lavapipe for the GPU animation system's tests, kept apart from them (the animation
// records and the renderer name some of the same types): gpu_animated model instances (or plain
// ones) made from the fixture's quad with a palette of a given size, and views of their state.
#include <math.h>
#include <string.h>

#include "engine/rendering/test_renderer_instance_fixture.h"

struct GpuAnimRendererRig {
  InstanceFixture* fx = nullptr;
  u64 model[2] = {};
  u32 matrices[2] = {};
};

// Runs body in a child with a lavapipe device (validation on); the child's failures are body's
// answer plus any validation message.
int gpu_anim_renderer_child(int (*body)(void* user), void* user) {
  return renderer_child([&] { g_child_fails += body(user); });
}

namespace {
RendererInitDesc gpu_desc() {
  RendererInitDesc d = {};
  d.max_gpu_bones = 4096;
  return d;
}
}  // namespace

GpuAnimRendererRig* gpu_anim_renderer_create() {
  GpuAnimRendererRig* rig = new GpuAnimRendererRig();
  RendererInitDesc d = gpu_desc();
  rig->fx = new InstanceFixture(&d);
  return rig;
}
void gpu_anim_renderer_destroy(GpuAnimRendererRig* rig) {
  delete rig->fx;
  delete rig;
}
RendererState* gpu_anim_renderer(GpuAnimRendererRig* rig) { return rig->fx->r; }

// A model instance whose palette holds `matrices` bones; gpu_animated or CPU-posed.
u64 gpu_anim_renderer_instance(GpuAnimRendererRig* rig, u32 matrices, u32 gpu_animated) {
  RendererState* r = rig->fx->r;
  const u32 k = gpu_animated ? 1 : 0;
  if (!rig->model[k] || rig->matrices[k] != matrices) {
    const u64 entries[2] = {rig->fx->quad, 0};
    rig->model[k] = create_model(r, entries, 1, 0);
    RendererModel* m = renderer_get_model(r, rig->model[k]);
    m->has_skeleton = 1;
    m->skin_matrix_count = matrices;
    m->meshes.items[0].skinned = 1;
    rig->matrices[k] = matrices;
  }
  RendererModelInstanceDesc d = {};
  d.model = rig->model[k];
  d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  d.gpu_animated = gpu_animated;
  return model_instantiate(r, &d);
}
void gpu_anim_renderer_destroy_instance(GpuAnimRendererRig* rig, u64 instance) {
  renderer_destroy_model_instance(rig->fx->r, instance);
}
// The instance's local bounds (6 floats), position (3) and visibility; false when it is gone.
bool gpu_anim_renderer_instance_state(GpuAnimRendererRig* rig, u64 instance, f32 bounds[6], f32 position[3], u32* visible,
                                      u32* palette_base) {
  const RendererModelInstance* mi = renderer_get_model_instance(rig->fx->r, instance);
  if (!mi) return false;
  memcpy(bounds, mi->local_bounds, 24);
  memcpy(position, mi->transform.position, 12);
  *visible = mi->visible;
  *palette_base = mi->palette_base;
  return true;
}

// Sets (and returns the previous) morph target count and weight slot of the instance's first
// mesh in its first row, as a model with blendshapes would have them.
void gpu_anim_renderer_set_mesh_weights(GpuAnimRendererRig* rig, u64 instance, u32* count, u32* offset) {
  RendererModelInstance* mi = renderer_get_model_instance(rig->fx->r, instance);
  if (!mi || !mi->lods.count || !mi->lods.items[0].meshes.count) return;
  ModelInstanceLodMesh* m = &mi->lods.items[0].meshes.items[0];
  const u32 c = m->morph_target_count, o = m->weights_offset;
  m->morph_target_count = *count;
  m->weights_offset = *offset;
  *count = c;
  *offset = o;
}
