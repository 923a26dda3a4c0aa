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
// The static cache's tiles of the masked views into the atlas. A view restored at the previous
// frame's pass into the same two targets, with the same viewport, not rebuilt now, takes back only
// the rectangle its moving casters touched then (nothing when they touched nothing); the others
// take their whole tile. When every view takes its whole tile (or the targets changed, or a
// feature records in the shadow pass) the whole static depth texture is copied in one copy (the
// views outside the mask are cleared afterwards by the caller); otherwise the rectangles (at most
// four) are drawn in one pass with the shadow_restore pipeline. `restored_before` is the previous
// frame's restored mask.
void shadow_restore_static_tiles(RendererState* r, GpuRenderTarget atlas, GpuRenderTarget static_target, const RendererShadowSetup* setup,
                                 u32 view_mask, u32 rebuilt_mask, u32 restored_before);
