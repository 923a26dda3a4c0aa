// The temporal feature through the renderer on lavapipe (validation on): "qx_taa" added in the
// gbuffer mode supplies the Halton jitter, resolves each frame into the colour the final pass
// reads, stops while switched off, and restarts the sequence on a history reset of reason 0 only;
// the forward mode refuses it.
#include <string.h>

#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_camera.h"
#include "renderer_child.h"

namespace {

static RendererState* temporal_renderer(u32 gbuffer, GpuRenderTarget* out_target) {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64, od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  *out_target = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = *out_target;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.gbuffer_enabled = gbuffer;
  RendererState* r = renderer_init(&d);
  TemporalSettings ts = {};
  ts.no_hardware = 1;
  renderer_taa_add(r, &r->allocator, &ts);
  return r;
}

static void temporal_frame(RendererState* r, Camera* cam) {
  RendererBeginFrameDesc fr = {};
  fr.camera = cam;
  gpu_begin_frame();
  renderer_draw_frame(r, &fr);
  gpu_end_frame();
}

TEST(TemporalFeature, GbufferResolvesEveryFrame) {
  int fails = renderer_child([] {
    RenderLogCapture log;
    log.install();
    GpuRenderTarget output;
    RendererState* r = temporal_renderer(1, &output);
    CK(renderer_find_feature(r, "qx_taa") != 0);
    CK(renderer_has_jitter_source(r));
    TemporalFeature* f = renderer_temporal_feature(r);
    CK(f != nullptr);
    if (f) {
      CK(f->enabled == 1 && !f->taa.hardware_active && !f->taa.sharpen_enabled && f->taa.cas_pipeline);
      CK(renderer_taa_uses_hardware(r) == 0);
      Camera cam = {};
      CameraDesc cd = {};
      cd.pos = v3{0, 0, 3};
      cd.fov = 50.0f;
      camera_init(&cam, &cd);
      camera_update(&cam, 64, 48);
      // Frames until the resolve's pipeline has compiled, then three resolved frames.
      for (u32 i = 0; i < 400 && f->taa.resolves == 0; i++) {
        temporal_frame(r, &cam);
        gpu_wait_idle();
      }
      CK(f->taa.resolves > 0);
      u32 before = f->taa.resolves;
      for (u32 i = 0; i < 3; i++) temporal_frame(r, &cam);
      CK(f->taa.resolves == before + 3);
      CK(f->taa.history_valid == 1);
      // The frame's jitter is the state's Halton offset.
      RendererJitter j = renderer_frame_jitter(r);
      CK(j.x == f->taa.jitter_x && j.y == f->taa.jitter_y);
      CK(j.x != 0.0f || j.y != 0.0f);
      // Off: nothing recorded, nothing released.
      renderer_taa_set_enabled(r, 0);
      temporal_frame(r, &cam);
      CK(f->taa.resolves == before + 3);
      CK(f->taa.pipeline != 0 && f->taa.history[0] != 0);
      renderer_taa_set_enabled(r, 1);
      // A reset of reason 1 (after a resize) leaves the history; reason 0 restarts at index 1.
      RendererFeatureRecord* rec = renderer_feature_get(r, f->handle);
      CK(rec != nullptr);
      if (rec) {
        u32 count = f->taa.frame_count;
        rec->reset_history(r, 1, rec->user_data);
        CK(f->taa.frame_count == count && f->taa.history_valid == 1);
        rec->reset_history(r, 0, rec->user_data);
        CK(f->taa.frame_count == 0 && f->taa.history_valid == 0);
        temporal_frame(r, &cam);
        j = renderer_frame_jitter(r);
        CK(j.x == 0.0f && j.y > -0.1666667f && j.y < -0.1666666f);
      }
    }
    CK(!log.has("not added"));
    log.remove();
    gpu_wait_idle();
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TemporalFeature, ForwardModeRefusesIt) {
  int fails = renderer_child([] {
    RenderLogCapture log;
    log.install();
    GpuRenderTarget output;
    RendererState* r = temporal_renderer(0, &output);
    CK(renderer_find_feature(r, "qx_taa") == 0 && renderer_find_feature(r, "qx_taau") == 0);
    CK(renderer_temporal_feature(r) == nullptr);
    renderer_taa_set_enabled(r, 0);  // nothing to switch
    CK(renderer_taa_uses_hardware(r) == 0);
    CK(!renderer_has_jitter_source(r));
    CK(log.has("taa: the forward render mode draws no motion or jitter; qx_taa refused"));
    log.remove();
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
