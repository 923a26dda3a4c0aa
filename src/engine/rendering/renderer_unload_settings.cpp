// The renderer's settings table for the asset system's material readers (which variants a cooked
// material names): installed when the renderer links its asset system. This file sees the asset
// system's records, so it reads the renderer through renderer_asset_setting.
#include "engine/assets/asset_callbacks.h"

struct RendererState;
u32 renderer_asset_setting(RendererState* r, u32 which);

static u32 gbuffer_enabled(void* r) { return renderer_asset_setting((RendererState*)r, 0); }
static u32 taau_enabled(void* r) { return renderer_asset_setting((RendererState*)r, 1); }
static u32 view_modes_enabled(void* r) { return renderer_asset_setting((RendererState*)r, 2); }
static u32 view_count(void* r) { return renderer_asset_setting((RendererState*)r, 3); }
static u32 alpha_coverage_mode(void* r) { return renderer_asset_setting((RendererState*)r, 4); }
static u32 motion_pass_enabled(void* r) { return renderer_asset_setting((RendererState*)r, 5); }
static u32 other_render_modes(void* r) { return renderer_asset_setting((RendererState*)r, 6); }

static AssetRendererOps g_renderer_settings;

void renderer_install_asset_settings(RendererState* r) {
  g_renderer_settings.user = r;
  g_renderer_settings.gbuffer_enabled = gbuffer_enabled;
  g_renderer_settings.taau_enabled = taau_enabled;
  g_renderer_settings.view_modes_enabled = view_modes_enabled;
  g_renderer_settings.view_count = view_count;
  g_renderer_settings.alpha_coverage_mode = alpha_coverage_mode;
  g_renderer_settings.motion_pass_enabled = motion_pass_enabled;
  g_renderer_settings.other_render_modes = other_render_modes;
  asset_install_renderer(&g_renderer_settings);
}
