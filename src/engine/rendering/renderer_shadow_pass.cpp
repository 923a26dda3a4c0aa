// The shadow pass's tile clears and static-cache restores.
#include "engine/rendering/renderer_shadow_pass.h"

#include <string.h>

#include "engine/rendering/renderer_internal.h"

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
                                 u32 mask) {
  if (!r || !atlas || !static_target || !setup) return;
  const u32 views = setup->view_count < 4 ? setup->view_count : 4;
  if (!(mask & ((1u << views) - 1u))) return;
  const GpuTexture src = gpu_get_render_target_depth(static_target), dst = gpu_get_render_target_depth(atlas);
  if (!src || !dst) return;
  gpu_copy_texture(dst, src);
}
