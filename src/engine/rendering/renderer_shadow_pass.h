// The shadow pass's tile work: clearing atlas tiles and restoring the static cache's tiles into
// the atlas. The renderer's shadow pass (renderer_draw_shadows) orders them around its two caster
// draws: with static views rebuilt, their tiles of the static target are cleared and the static
// casters drawn into them; then the rebuilt and kept views are restored into the atlas and the
// other views' tiles cleared (a plain clear of the whole atlas without any static view); last the
// dynamic casters are drawn on top. Main thread, inside a frame, outside a render pass.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct RendererState;
struct RendererShadowSetup;

// One tile-clear triangle (the shadow_clear pipeline) per view below the view count and in the
// mask, each inside its viewport, in one pass that keeps the other tiles. Without the pipeline
// nothing is drawn; 0 then, else 1.
u32 shadow_clear_atlas_tiles(RendererState* r, GpuRenderTarget target, const RendererShadowSetup* setup, u32 view_mask);
// The static cache's tiles of the masked views into the atlas: the whole static depth texture is
// copied (one copy; the views outside the mask are cleared afterwards by the caller). Nothing when
// the mask is empty or either target is missing.
void shadow_restore_static_tiles(RendererState* r, GpuRenderTarget atlas, GpuRenderTarget static_target, const RendererShadowSetup* setup,
                                 u32 view_mask);
