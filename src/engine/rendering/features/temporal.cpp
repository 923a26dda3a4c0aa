// The temporal feature "qx_taa": registration, the jitter source, the AFTER_RESOLVE resolve, resize,
// history reset and the switch.
#include "engine/rendering/features/temporal.h"

#include <string.h>

#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"

static const char* k_taa = "qx_taa";
static const char* k_taau = "qx_taau";

TemporalFeature* renderer_temporal_feature(RendererState* r) {
  u32 h = renderer_find_feature(r, k_taa);
  if (!h) h = renderer_find_feature(r, k_taau);
  RendererFeatureRecord* rec = h ? renderer_feature_get(r, h) : nullptr;
  return rec ? (TemporalFeature*)rec->user_data : nullptr;
}

static void temporal_free(TemporalFeature* f) {
  taa_destroy(&f->taa);
  Allocator al = f->allocator;
  al.free(al.ctx, f);
}

static void temporal_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  TemporalFeature* f = (TemporalFeature*)user;
  if (!f->enabled) return;
  f->last_time = ctx->time;
  TaaInput in = {ctx->color_image, ctx->extra_images[0], ctx->extra_images[1], ctx->depth_image, renderer_get_exposure(r)};
  GpuTexture out = taa_resolve(&f->taa, &in);
  if (out && out != in.color) renderer_set_post_color(r, out);
  renderer_set_final_sharpen(r, f->taa.sharpness, 1);
}

static RendererJitter temporal_jitter(void* user, mat4* projection) {
  TemporalFeature* f = (TemporalFeature*)user;
  RendererJitter j = {0.0f, 0.0f};
  taa_jitter(&f->taa, projection->m, &j.x, &j.y);
  return j;
}

static void temporal_resize(RendererState*, u32 render_w, u32 render_h, u32, u32, void* user) {
  taa_resize(&((TemporalFeature*)user)->taa, render_w, render_h);
}

// Reason non-zero follows every resize, which already dropped the history.
static void temporal_reset_history(RendererState*, u32 reason, void* user) {
  if (reason == 0) taa_reset_history(&((TemporalFeature*)user)->taa);
}

static void temporal_destroy(RendererState*, void* user) { temporal_free((TemporalFeature*)user); }

u32 renderer_taa_add(RendererState* r, const Allocator* allocator, const TemporalSettings* settings) {
  TemporalSettings s = settings ? *settings : TemporalSettings{};
  if (r->render_mode == RENDERER_MODE_FORWARD) {
    LOG_ERROR("features", "taa: the forward render mode draws no motion or jitter; % refused", k_taa);
    return 0;
  }
  if (renderer_taau_enabled(r)) {
    LOG_ERROR("features", "upscale: the temporal upscaler is not part of this build; % refused", k_taau);
    return 0;
  }
  TemporalFeature* f = (TemporalFeature*)allocator->alloc(allocator->ctx, sizeof(TemporalFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  f->enabled = 1;
  TaaDesc d = {};
  d.allocator = &f->allocator;
  d.width = r->render_width, d.height = r->render_height;
  d.no_sharpen = 1;  // the final chain sharpens (mode 1)
  d.no_hardware = s.no_hardware;
  d.view_count = r->view_count;
  taa_init(&f->taa, &d);
  RendererFeatureDesc fd = {};
  fd.name = k_taa;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = temporal_record;
  fd.reads = 0x1d;
  fd.writes = 0x18;
  fd.resize = temporal_resize;
  fd.reset_history = temporal_reset_history;
  fd.destroy = temporal_destroy;
  fd.order = -1000000;
  fd.stereo_layers = 1;
  f->handle = renderer_add_feature_and_sync(r, &fd);
  if (!f->handle) {
    temporal_free(f);
    return 0;
  }
  renderer_set_jitter_source(r, f->handle, temporal_jitter, f);
  return f->handle;
}

void renderer_taa_set_enabled(RendererState* r, u32 enabled) {
  if (TemporalFeature* f = renderer_temporal_feature(r)) f->enabled = enabled ? 1u : 0u;
}

u32 renderer_taa_uses_hardware(RendererState* r) {
  TemporalFeature* f = renderer_temporal_feature(r);
  return f ? f->taa.hardware_active : 0u;
}
