// The temporal feature "qx_taa" / "qx_taau": registration, the jitter source, the AFTER_RESOLVE
// resolve or upscale, promotion to the hardware upscaler, resize, history reset and the switch.
#include "engine/rendering/features/temporal.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"

// Connects the renderer to the temporal resolve of its render mode, a TaaState or a TaauState,
// through one set of callbacks. renderer_taa_add allocates the TemporalFeature, sets up the
// matching state, registers the callbacks with the feature as their user data and then installs
// the jitter source. Each frame the record callback gathers the images, runs the resolve, hands a
// new colour to the later passes and sets the final sharpening. is_taau is fixed at creation and
// picks the branch in the callbacks, so only one of the two states is ever set up.
static const char* k_taa = "qx_taa";
static const char* k_taau = "qx_taau";

TemporalFeature* renderer_temporal_feature(RendererState* r) {
  // The lookup goes by name, and the cast below relies on both names belonging to features whose
  // user data is a TemporalFeature.
  u32 h = renderer_find_feature(r, k_taa);
  if (!h) h = renderer_find_feature(r, k_taau);
  RendererFeatureRecord* rec = h ? renderer_feature_get(r, h) : nullptr;
  return rec ? (TemporalFeature*)rec->user_data : nullptr;
}

static void temporal_free(TemporalFeature* f) {
  // The state goes first: it was given a pointer to the allocator inside this record.
  if (f->is_taau)
    taau_destroy(&f->taau);
  else
    taa_destroy(&f->taa);
  // Copied out because f->allocator lies in the very memory being freed.
  Allocator al = f->allocator;
  al.free(al.ctx, f);
}

static void temporal_record_taau(RendererState* r, const RendererRecordContext* ctx, TemporalFeature* f) {
  // The flag drops before the attempt, so promotion is tried once, and a failure leaves the
  // software upscaler running.
  if (f->promote_pending && !gpu_temporal_upscaler_loading()) {
    f->promote_pending = 0;
    if (taau_promote_to_hardware(&f->taau)) {
      LOG_INFO("features", "upscale: promoted to hardware");
      renderer_request_resize(r);
    }
  }
  // A last_time of 0 means no earlier frame, and 16.6 ms stands in. Otherwise times of 2.00 and
  // 2.02 seconds give 20 ms.
  const f32 frame_ms = f->last_time > 0.0f ? (ctx->time - f->last_time) * 1000.0f : 16.6f;
  f->last_time = ctx->time;
  TaauInput in = {};
  in.color = ctx->color_image;
  // The indices follow the order of extra_images: motion, reactive mask, colour before alpha,
  // depth target.
  in.motion = ctx->extra_images[0];
  in.reactive = ctx->extra_images[1];
  in.pre_alpha_color = ctx->extra_images[2];
  in.depth_target = ctx->extra_images[3];
  in.depth = ctx->depth_image;
  in.frame_ms = frame_ms;
  // Per view: the camera's planes and its larger near-plane extents; the eyes of a multiview
  // frame share the camera's planes and extents.
  const u32 views = renderer_multiview_count(r) ? renderer_multiview_count(r) : 1;
  // Bounded by the four entries of in.views; without a camera they stay zero.
  for (u32 v = 0; v < views && v < 4; v++) {
    const Camera* cam = ctx->camera;
    if (!cam) break;
    f32 ext[4];
    camera_projection_extents(cam, cam->aspect, ext);
    in.views[v].near_plane = cam->near_plane;
    in.views[v].far_plane = cam->far_plane;
    // An off-centre projection has unequal sides: -0.9 and 1.1 give 1.1, so the extent covers the
    // wider one.
    in.views[v].extent_x = fmaxf(fabsf(ext[0]), fabsf(ext[1]));
    in.views[v].extent_y = fmaxf(fabsf(ext[2]), fabsf(ext[3]));
  }
  in.exposure = renderer_get_exposure(r);
  GpuTexture out = taau_upscale(&f->taau, &in);
  // A null answer or the unchanged input leaves the post colour as it was.
  if (out && out != in.color) renderer_set_post_color(r, out);
  // The hardware upscaler uses sharpening mode 1, as the plain resolve does; the software one uses
  // mode 2.
  renderer_set_final_sharpen(r, f->taau.sharpness, f->taau.hardware_active ? 1u : 2u);
}

static void temporal_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  TemporalFeature* f = (TemporalFeature*)user;
  // While switched off, neither the post colour nor the sharpening is touched here.
  if (!f->enabled) return;
  if (f->is_taau) {
    temporal_record_taau(r, ctx, f);
    return;
  }
  f->last_time = ctx->time;
  TaaInput in = {ctx->color_image, ctx->extra_images[0], ctx->extra_images[1], ctx->depth_image, renderer_get_exposure(r)};
  GpuTexture out = taa_resolve(&f->taa, &in);
  if (out && out != in.color) renderer_set_post_color(r, out);
  renderer_set_final_sharpen(r, f->taa.sharpness, 1);
}

static RendererJitter temporal_jitter(void* user, mat4* projection) {
  TemporalFeature* f = (TemporalFeature*)user;
  RendererJitter j = {0.0f, 0.0f};
  if (f->is_taau)
    taau_jitter(&f->taau, projection->m, &j.x, &j.y);
  else
    taa_jitter(&f->taa, projection->m, &j.x, &j.y);
  return j;
}

// The plain resolve works at the render size, so it has no use for the output size.
static void temporal_resize(RendererState*, u32 render_w, u32 render_h, u32 output_w, u32 output_h, void* user) {
  TemporalFeature* f = (TemporalFeature*)user;
  if (f->is_taau)
    taau_resize(&f->taau, render_w, render_h, output_w, output_h);
  else
    taa_resize(&f->taa, render_w, render_h);
}

// Reason non-zero follows every resize, which already dropped the history.
static void temporal_reset_history(RendererState*, u32 reason, void* user) {
  TemporalFeature* f = (TemporalFeature*)user;
  if (reason != 0) return;
  if (f->is_taau)
    taau_reset_history(&f->taau);
  else
    taa_reset_history(&f->taa);
}

static void temporal_destroy(RendererState*, void* user) { temporal_free((TemporalFeature*)user); }

u32 renderer_taa_add(RendererState* r, const Allocator* allocator, const TemporalSettings* settings) {
  TemporalSettings s = settings ? *settings : TemporalSettings{};
  // Refused before anything is allocated, so there is nothing to undo.
  if (r->render_mode == RENDERER_MODE_FORWARD) {
    LOG_ERROR("features", "taa: the forward render mode draws no motion or jitter; % refused", k_taa);
    return 0;
  }
  TemporalFeature* f = (TemporalFeature*)allocator->alloc(allocator->ctx, sizeof(TemporalFeature), 16, 1);
  if (!f) return 0;
  // Copied before either init, since both are handed the address of this copy, which lives as long
  // as the record.
  f->allocator = *allocator;
  f->enabled = 1;
  f->is_taau = renderer_taau_enabled(r) ? 1u : 0u;
  if (f->is_taau) {
    // The upscaled size, as the resolve phase sees it.
    const u32 ow = (u32)(r->output_width * r->output_scale), oh = (u32)(r->output_height * r->output_scale);
    f->promote_pending = s.promote_when_loaded;
    TaauDesc d = {};
    d.allocator = &f->allocator;
    d.render_width = r->render_width, d.render_height = r->render_height;
    d.output_width = ow, d.output_height = oh;
    // 1280 over 1920 gives about 0.667; an output width of 0 gives 1 instead of a division by
    // zero.
    d.render_scale = ow ? (f32)r->render_width / (f32)ow : 1.0f;
    d.sharpness = 0.5f;
    d.no_hardware = s.no_hardware;
    d.request_mobile = s.request_mobile;
    d.request_desktop = s.request_desktop;
    d.depth_from_target = s.depth_from_target;
    d.view_count = renderer_multiview_count(r);
    taau_init(&f->taau, &d);
  } else {
    TaaDesc d = {};
    d.allocator = &f->allocator;
    d.width = r->render_width, d.height = r->render_height;
    d.no_sharpen = 1;  // the final chain sharpens (mode 1)
    d.no_hardware = s.no_hardware;
    d.view_count = r->view_count;
    taa_init(&f->taa, &d);
  }
  RendererFeatureDesc fd = {};
  // Must stay one of the two names renderer_temporal_feature looks for, or the switch and the
  // hardware query would not find the feature.
  fd.name = f->is_taau ? k_taau : k_taa;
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
  // Registration failed, so the renderer holds no reference and the record is freed here; after
  // success the destroy callback does that.
  if (!f->handle) {
    temporal_free(f);
    return 0;
  }
  // Comes after registration because the jitter source is tied to the feature's handle.
  renderer_set_jitter_source(r, f->handle, temporal_jitter, f);
  return f->handle;
}

void renderer_taa_set_enabled(RendererState* r, u32 enabled) {
  // Any non-zero value is stored as 1; without the feature the call does nothing.
  if (TemporalFeature* f = renderer_temporal_feature(r)) f->enabled = enabled ? 1u : 0u;
}

u32 renderer_taa_uses_hardware(RendererState* r) {
  TemporalFeature* f = renderer_temporal_feature(r);
  return f ? (f->is_taau ? f->taau.hardware_active : f->taa.hardware_active) : 0u;
}
