// A renderer on lavapipe for the CPU animation tests, kept apart from them (the animation records
// and the renderer name some of the same types): a skinned model instance made from the fixture's
// submeshes and a view of its bone palette.
#include <math.h>

#include "engine/rendering/test_renderer_instance_fixture.h"

struct AnimRendererRig {
  InstanceFixture fx;
  u64 model = 0;
};

// Runs body in a child with a lavapipe device (validation on); the child's failures are body's
// answer plus any validation message.
int anim_renderer_child(int (*body)(void* user), void* user) {
  return renderer_child([&] { g_child_fails += body(user); });
}

AnimRendererRig* anim_rig_create() {
  AnimRendererRig* rig = new AnimRendererRig();
  tctx_set_current(rig->fx.previous);  // the caller's lanes bring their own contexts
  return rig;
}
void anim_rig_destroy(AnimRendererRig* rig) {
  tctx_set_current(&rig->fx.ctx);
  delete rig;
}
RendererState* anim_rig_renderer(AnimRendererRig* rig) { return rig->fx.r; }

// A model instance whose palette holds `matrices` skinning matrices.
u64 anim_rig_skinned_instance(AnimRendererRig* rig, u32 matrices) {
  RendererState* r = rig->fx.r;
  if (!rig->model) {
    const u64 entries[2] = {rig->fx.quad, 0};
    rig->model = create_model(r, entries, 1, 0);
    RendererModel* m = renderer_get_model(r, rig->model);
    m->has_skeleton = 1;
    m->skin_matrix_count = matrices;
    m->meshes.items[0].skinned = 1;
  }
  RendererModelInstanceDesc d = {};
  d.model = rig->model;
  d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  return model_instantiate(r, &d);
}

// The instance's palette as last written (12 floats per matrix), or null.
const f32* anim_rig_palette(AnimRendererRig* rig, u64 instance) {
  RendererState* r = rig->fx.r;
  const RendererModelInstance* mi = renderer_get_model_instance(r, instance);
  if (!mi) return nullptr;
  const u32 half = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
  return (const f32*)gpu_stream_buffer_ptr(&r->bone_palette) + 12ull * (mi->palette_base + half);
}
u32 anim_rig_bones_written(AnimRendererRig* rig, u64 instance) {
  return renderer_model_instance_bones_written(rig->fx.r, instance);
}
