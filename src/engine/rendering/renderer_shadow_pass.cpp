// The shadow pass's tile clears and static-cache restores.
#include "engine/rendering/renderer_shadow_pass.h"

#include <string.h>

#include "engine/rendering/renderer_internal.h"

// Both functions work on tiles of the shadow atlas picked by view bits, and cut the mask to the
// setup's view count, at most four, before using it. The clear draws one triangle per tile through
// a pipeline looked up in the renderer's entry table, and its entry number is stored plus one so
// that zero means none. The restore moves static depth back into the atlas, either as one whole
// texture copy or as up to four instanced rectangles. It compares against the targets, viewports
// and rectangles kept in the phase state, which it reads but does not update.
u32 shadow_clear_atlas_tiles(RendererState* r, GpuRenderTarget target, const RendererShadowSetup* setup, u32 mask) {
  if (!r || !target || !setup) return 0;
  const u32 entry = r->shadow_clear_entry ? r->shadow_clear_entry - 1 : 0xFFFFFFFFu;
  if (entry >= r->pipeline_entry_count) return 0;
  GpuPipeline gp = r->pipeline_entries[entry].pipeline;
  if (!gp || gpu_pipeline_status(gp) != 1) return 0;
  const u32 views = setup->view_count < 4 ? setup->view_count : 4;
  mask &= (1u << views) - 1u;
  if (!mask) return 1;
  GpuPassDesc g;
  memset(&g, 0, sizeof(g));
  g.render_target = target;
  g.load_depth = 1;
  gpu_begin_pass(&g);
  gpu_apply_pipeline(gp);
  for (u32 v = 0; v < views; v++) {
    if (!(mask >> v & 1u)) continue;
    const f32* rect = setup->view_records[v];
    const GpuViewport vp = {rect[0], rect[1], rect[2], rect[3], 0.0f, 1.0f};
    gpu_set_viewports(&vp, 1);
    gpu_draw(3, 1);
  }
  gpu_end_pass();
  return 1;
}

void shadow_restore_static_tiles(RendererState* r, GpuRenderTarget atlas, GpuRenderTarget static_target, const RendererShadowSetup* setup,
                                 u32 mask, u32 rebuilt, u32 restored_before) {
  if (!r || !atlas || !static_target || !setup) return;
  const u32 views = setup->view_count < 4 ? setup->view_count : 4;
  mask &= (1u << views) - 1u;
  if (!mask) return;
  const GpuTexture src = gpu_get_render_target_depth(static_target), dst = gpu_get_render_target_depth(atlas);
  if (!src || !dst) return;
  RendererPhaseState* s = renderer_phase_state(r);
  const GpuExtent e = gpu_get_render_target_extent(static_target, 0);
  const bool same = s->restore_atlas == atlas && s->restore_static == static_target;
  // With this false the loop below never runs, so `whole` stays true and the full copy is taken
  // without needing the restore pipeline.
  const bool partial = same && r->shadow_restore_pipeline && gpu_pipeline_status(r->shadow_restore_pipeline) == 1 && e.width > 0 &&
                       e.height > 0 && !r->phase_active[RENDERER_PHASE_SHADOW];
  f32 rects[4][4];
  memset(rects, 0, sizeof(rects));
  u32 n = 0;
  bool whole = true;
  for (u32 v = 0; v < views && partial; v++) {
    if (!(mask >> v & 1u)) continue;
    const f32* vr = setup->view_records[v];
    const bool moved = memcmp(vr, s->restore_viewports[v], 16) != 0;
    f32 q[4] = {vr[0], vr[1], vr[0] + vr[2], vr[1] + vr[3]};
    if ((restored_before >> v & 1u) && !(rebuilt >> v & 1u) && !moved) {
      // One kept view is enough to rule out the full copy, even if its own rectangle turns out
      // empty and is skipped.
      whole = false;
      memcpy(q, s->restore_rects[v], 16);
      if (!(q[2] > q[0] && q[3] > q[1])) continue;  // its moving casters touched nothing
    }
    const f32 W = (f32)e.width, H = (f32)e.height;
    // Pixels become clip coordinates with y flipped: in a 2048 wide and high target, x 1024 gives
    // 0, y 0 gives 1 and y 2048 gives -1.
    rects[n][0] = 2.0f * q[0] / W - 1.0f;
    rects[n][1] = 1.0f - 2.0f * q[1] / H;
    rects[n][2] = 2.0f * q[2] / W - 1.0f;
    rects[n][3] = 1.0f - 2.0f * q[3] / H;
    n++;
  }
  if (whole) {
    gpu_copy_texture(dst, src);
    s->restore_copies++;
    return;
  }
  if (!n) return;
  gpu_texture_barrier(src, GPU_ACCESS_READ);
  GpuPassDesc g;
  memset(&g, 0, sizeof(g));
  g.render_target = atlas;
  g.load_depth = 1;
  gpu_begin_pass(&g);
  gpu_apply_pipeline(r->shadow_restore_pipeline);
  gpu_apply_uniform_data(0, rects, sizeof(rects));
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = src;
  gpu_apply_bindings(&b);
  // Six vertices per instance, with one instance for each filled row of `rects`.
  gpu_draw(6, n);
  gpu_end_pass();
  s->restore_rect_count += n;
}
