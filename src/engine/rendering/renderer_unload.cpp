// The asset system's unload hooks: when a model, material, texture or environment asset unloads,
// the renderer drops what it made from it.
#include "engine/rendering/rendering.h"

void renderer_unload_model_asset(AssetSystem* assets, u64 handle, void* renderer) {
  (void)assets;
  RendererState* r = (RendererState*)renderer;
  u64 model = renderer_find_uploaded_model(r, handle);
  if (model) renderer_drop_model(r, model);
}

void renderer_unload_material_asset(AssetSystem* assets, u64 handle, void* renderer) {
  (void)assets;
  renderer_release_material_asset((RendererState*)renderer, handle);
}

void renderer_unload_texture_asset(AssetSystem* assets, u64 handle, void* renderer) {
  (void)assets;
  renderer_drop_asset_texture((RendererState*)renderer, handle);
}

void renderer_unload_hdr_environment_asset(AssetSystem* assets, u64 handle, void* renderer) {
  // The sky's environment goes with its asset (to none at intensity 0); another leaves it alone.
  RendererState* r = (RendererState*)renderer;
  if (!handle || renderer_environment_asset(r) != handle) return;
  const RendererEnvironmentDesc none = {0, 0.0f};
  renderer_set_environment(r, assets, &none);
}

// The settings the asset system's material readers ask for: 0 G-buffer (GBUFFER or TAAU), 1 TAAU,
// 2 view modes, 3 view count, 4 alpha-to-coverage mode, 5 motion pass, 6 other render modes (none:
// the render mode is fixed at start-up).
u32 renderer_asset_setting(RendererState* r, u32 which) {
  switch (which) {
    case 0: return r->render_mode != RENDERER_MODE_FORWARD;
    case 1: return r->render_mode == RENDERER_MODE_TAAU;
    case 2: return r->desc ? r->desc->view_modes : 0;
    case 3: return r->view_count;
    case 4: return r->alpha_coverage;
    case 5: return renderer_motion_pass_enabled(r);
    case 6: return renderer_extra_hdr_modes(r);
    default: return 0;
  }
}
