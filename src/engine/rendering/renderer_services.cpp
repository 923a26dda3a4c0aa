// The shadow provider and the size services: a shadow feature that fits and applies the shadow
// views, the visibility of a box in those views, pending resizes, the output size and mode, and
// the per-view matrices handed to features.
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Keeps the installed shadow provider and works out which render and output sizes are in force,
// all in the shared RendererState. A provider is accepted only outside draw_frame, and the first
// one accepted fixes the caster sizing that later ones have to fit. A size change is only marked
// as pending elsewhere; it takes effect in renderer_apply_resize, which renderer_output_size runs
// first so that its answer is current. Removing a feature clears the hooks stored under its
// handle.
static const char* RCH = "rendering";

// Returns the atlas format, or 0 when refused. The first accepted provider sets the limits: after
// one with 4 views, a later one with 2 views and the same format is accepted, while
// shadow_view_count stays 4.
u32 renderer_set_shadow_provider(RendererState* r, u32 feature, const RendererShadowProviderDesc* d) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_shadow_provider: outside draw_frame");
  RendererFeatureRecord* f = renderer_feature_get(r, feature);
  bool provides = f && (f->lighting_slots >> RENDERER_LIGHTING_SHADOW & 1);
  if (!r->shadows_enabled || !provides || !d || !d->fit || !d->apply || d->view_count < 1 || d->view_count > 4) {
    LOG_ERROR(RCH, "renderer_set_shadow_provider: needs shadows_enabled, a live feature providing SHADOW, fit, apply and 1..% views", 4u);
    return 0;
  }
  if (!r->caster_sized) {
    r->caster_format = d->atlas_format;
    r->caster_views = d->view_count;
    r->caster_sized = 1;
    r->shadow_view_count = d->view_count;
  } else if (d->atlas_format != r->caster_format || d->view_count > r->caster_views) {
    LOG_ERROR(RCH, "renderer_set_shadow_provider: % must match the atlas format and fit the % views the caster buffers were sized for",
              f->name, r->caster_views);
    return 0;
  }
  // The description is copied, so the caller's struct may go away, but whatever its pointers name
  // must live as long as the provider is installed.
  r->shadow_provider = *d;
  r->shadow_provider_feature = feature;
  r->shadow_feature = feature;
  return d->atlas_format;
}

void renderer_services_feature_removed(RendererState* r, u32 handle) {
  if (r->shadow_provider_feature == handle) {
    // A zeroed fit is what makes renderer_shadow_provider_active answer 0 afterwards. The caster
    // sizing is kept, so a successor still has to match it.
    memset(&r->shadow_provider, 0, sizeof(r->shadow_provider));
    r->shadow_provider_feature = 0;
    memset(&r->shadow_views, 0, sizeof(r->shadow_views));
  }
  if (r->main_light_feature == handle) {
    r->main_light_fn = nullptr;
    r->main_light_user = nullptr;
  }
}

i32 renderer_shadow_provider_active(RendererState* r) {
  if (!r->shadows_enabled || !r->shadow_provider.fit) return 0;
  RendererFeatureRecord* f = renderer_feature_get(r, r->shadow_provider_feature);
  return f && f->active ? 1 : 0;
}

GpuTexture renderer_shadow_provider_depth(RendererState* r) {
  if (!r->shadows_enabled || !r->shadow_provider.atlas) return 0;
  return gpu_get_render_target_depth(r->shadow_provider.atlas);
}

RendererShadowViews* renderer_shadow_views(RendererState* r) { return &r->shadow_views; }

u32 renderer_shadow_views_visible(const RendererShadowViews* views, const f32 box[6]) {
  u32 mask = 0;
  u32 n = views->count < 32 ? views->count : 32;
  for (u32 i = 0; i < n; i++) {
    bool inside = true;
    for (u32 k = 0; k < 6 && inside; k++) {
      // A box is min x, y, z then max x, y, z. Only the corner farthest along the plane's normal
      // is tested: if that one is behind, the whole box is. With plane (1, 0, 0, 5) and x from -10
      // to -6 the corner is -6, and -5 <= -6 fails, so the box is outside.
      const v4& p = views->views[i].planes[k];
      f32 cx = p.x > 0 ? box[3] : box[0];
      f32 cy = p.y > 0 ? box[4] : box[1];
      f32 cz = p.z > 0 ? box[5] : box[2];
      inside = -p.w <= p.x * cx + p.y * cy + p.z * cz;
    }
    if (inside) mask |= 1u << i;
  }
  return mask;
}

void renderer_apply_resize(RendererState* r) {
  if (!r->size_dirty || r->inside_draw_frame || r->quality_applying) return;
  // Cleared before the callbacks run, so a resize callback that asks for the output size does not
  // enter this again. When the function returns early above, the flag stays set for a later call.
  r->size_dirty = 0;
  u32 w = r->render_width, h = r->render_height;
  renderer_compute_render_size(r);
  if (w == r->render_width && h == r->render_height) return;
  renderer_resize_pipelines(r);
  if (r->motion_vectors_needed) r->history_invalid = 1;
  u32 ow = r->upscaling ? (u32)(r->output_width * r->output_scale) : r->render_width;
  u32 oh = r->upscaling ? (u32)(r->output_height * r->output_scale) : r->render_height;
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (f->live && f->resize) f->resize(r, r->render_width, r->render_height, ow, oh, f->user_data);
  }
  // A second pass, so that every live feature has its new size before any history is reset.
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (f->live && f->reset_history) f->reset_history(r, 1, f->user_data);
  }
}

f32 renderer_output_size(RendererState* r, u32* out_w, u32* out_h) {
  renderer_apply_resize(r);
  u32 w = r->upscaling ? (u32)(r->output_width * r->output_scale) : r->render_width;
  u32 h = r->upscaling ? (u32)(r->output_height * r->output_scale) : r->render_height;
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  r->last_output_size = (f32)h;
  return r->last_output_size;
}

u32 renderer_output_mode(RendererState* r) { return r->direct ? RENDERER_OUTPUT_DIRECT : r->output_mode; }

i32 renderer_multiview_output(RendererState* r) {
  if (r->view_count < 2 || r->output_mode != RENDERER_OUTPUT_FULL || !r->has_output_target) return 0;
  GpuRenderTargetInfo info = {};
  gpu_get_render_target_info(&info, r->output_target);
  return info.view_count >= 2 ? 1 : 0;
}

void renderer_stereo_view_matrices(RendererState* r, RendererStereoViews* out) {
  memset(out, 0, sizeof(*out));
  if (r->view_count < 2) return;
  out->view_count = r->view_count < RENDERER_MAX_VIEWS ? r->view_count : RENDERER_MAX_VIEWS;
  for (u32 i = 0; i < out->view_count; i++) {
    out->view_proj[i] = r->scene_views[i].view_proj;
    out->camera_pos[i] = r->scene_views[i].camera_pos;
  }
}
