// Auto exposure on lavapipe (validation on): a uniformly lit grey meters to the EV100 of the reduce
// program's formula (histogram bin centre, or the exact mean with the tile method) and adapts toward
// a brighter scene at the configured speed per second of frame time, read back every frame; the
// percentile clip ignores a 1 % patch 10 EV brighter; method switches make each method's pipelines
// once and restart adaptation; through the renderer, start-up adds the feature with the defaults
// when the limits are equal, and the readback drives the renderer's EV100.
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/features/exposure.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

// The EV of a histogram bin's centre for the default limits (-1, 16).
static f64 bin_ev(f64 ev) {
  f64 b = floor((ev + 1.0) / 17.0 * 128.0);
  return -1.0 + (b + 0.5) / 128.0 * 17.0;
}

struct ExposureRig {
  Arena* arena;
  Allocator al;
  AutoExposure e;
  ExposureRig(const AutoExposureParams& p) {
    arena = arena_create(16ull << 20, 0);
    arena_allocator(&al, arena);
    auto_exposure_init(&e, &al, &p, 1);
  }
  ~ExposureRig() {
    auto_exposure_release(&e);
    arena_destroy(arena);
  }
  void wait_ready() {
    for (int i = 0; i < 5000; i++) {
      bool busy = gpu_compute_pipeline_status(e.pipelines[e.mode][0]) == 0 || gpu_compute_pipeline_status(e.pipelines[e.mode][1]) == 0;
      if (!busy) break;
      usleep(1000);
    }
  }
  // One measurement of a W x H frame; answers the state read back.
  std::vector<f32> frame(GpuTexture color, u32 w, u32 h, f32 dt) {
    gpu_begin_frame();
    CK(auto_exposure_measure(&e, color, w, h, 1.0f, dt));
    gpu_buffer_barrier(e.state, GPU_ACCESS_COPY_SOURCE);
    gpu_queue_buffer_read(e.state);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> s(4, 0.0f);
    CK(gpu_get_buffer_read(e.state, 0, s.data(), 16) == 1);
    return s;
  }
};

static GpuTexture grey(u32 w, u32 h, f32 luminance, f32 patch_luminance = 0.0f, u32 patch_pixels = 0) {
  std::vector<f32> px(w * h * 4, luminance);
  for (u32 i = 0; i < patch_pixels; i++)
    for (u32 k = 0; k < 3; k++) px[i * 4 + k] = patch_luminance;
  for (u32 i = 0; i < w * h; i++) px[i * 4 + 3] = 1.0f;
  return gpu_make_texture_rgba_float(w, h, px.data(), true);
}

TEST(ExposureGpu, GreyMetersAndAdaptsAtTheConfiguredSpeed) {
  int fails = renderer_child([] {
    for (u32 mode : {1u, 0u}) {
      AutoExposureParams p = auto_exposure_defaults();
      p.metering = AUTO_EXPOSURE_METER_AVERAGE;
      ExposureRig rig(p);
      auto_exposure_set_mode(&rig.e, mode);
      rig.wait_ready();
      const u32 W = 48, H = 32;
      GpuTexture dim = grey(W, H, 0.5f), bright = grey(W, H, 8.0f);  // EV100 2 and 6
      f64 want_dim = mode ? bin_ev(2.0) : 2.0, want_bright = mode ? bin_ev(6.0) : 6.0;
      std::vector<f32> s = rig.frame(dim, W, H, 0.1f);
      CK(fabs(s[1] - want_dim) < 1e-3);  // the first frame takes the target
      CK(fabs(s[1] - 2.0) <= 0.1);
      f64 ev = s[1];
      for (u32 f = 0; f < 6; f++) {
        s = rig.frame(bright, W, H, 0.1f);
        ev += (want_bright - ev) * (1.0 - exp(-0.1 * 3.0));  // brighter: speed_dark_to_light
        CK(fabs(s[1] - ev) < 2e-3);
        CK(fabs(s[0] - want_bright) < 1e-3);
      }
      for (u32 f = 0; f < 4; f++) {
        s = rig.frame(dim, W, H, 0.25f);
        ev += (want_dim - ev) * (1.0 - exp(-0.25 * 1.0));  // darker: speed_light_to_dark
        CK(fabs(s[1] - ev) < 2e-3);
      }
      fprintf(stderr, "exposure mode %u: metered %.4f, adapted %.4f\n", mode, s[0], s[1]);
      gpu_destroy_texture(dim);
      gpu_destroy_texture(bright);
    }
  });
  EXPECT_EQ(fails, 0);
}

// 1 % of the pixels 10 EV brighter lie above percentile_high (0.9): the meter ignores them.
TEST(ExposureGpu, PercentileClipIgnoresABrightPatch) {
  int fails = renderer_child([] {
    AutoExposureParams p = auto_exposure_defaults();
    p.metering = AUTO_EXPOSURE_METER_AVERAGE;
    ExposureRig rig(p);
    rig.wait_ready();
    const u32 W = 100, H = 100;
    // Half-resolution places are means of 2 x 2 texels: the patch covers whole 2 x 2 blocks (a
    // 20 x 5 strip of the first rows... 100 pixels = 1 %).
    std::vector<f32> px(W * H * 4, 0.5f);
    for (u32 y = 0; y < 2; y++)
      for (u32 x = 0; x < 50; x++)
        for (u32 k = 0; k < 3; k++) px[(y * W + x) * 4 + k] = 0.5f * 1024.0f;
    GpuTexture t = gpu_make_texture_rgba_float(W, H, px.data(), true);
    std::vector<f32> s = rig.frame(t, W, H, 0.0f);
    fprintf(stderr, "exposure with a bright patch: %.4f (grey alone %.4f)\n", s[1], bin_ev(2.0));
    CK(fabs(s[1] - bin_ev(2.0)) < 1e-3);
    gpu_destroy_texture(t);
  });
  EXPECT_EQ(fails, 0);
}

TEST(ExposureGpu, MethodSwitchesMakePipelinesOnceAndRestart) {
  int fails = renderer_child([] {
    ExposureRig rig(auto_exposure_defaults());
    CK(rig.e.mode == 1 && rig.e.pipelines_made[1] == 1 && rig.e.pipelines_made[0] == 0);
    rig.e.first_frame = 0;
    for (u32 mode : {0u, 1u, 0u, 1u}) {
      auto_exposure_set_mode(&rig.e, mode);
      CK(rig.e.first_frame == 1);
      rig.e.first_frame = 0;
    }
    CK(rig.e.pipelines_made[0] == 1 && rig.e.pipelines_made[1] == 1);
    AutoExposureBlock b = auto_exposure_block(&rig.e, 0, 0, 0.0f, 0.0f, 1);
    CK(b.inv_exposure == 1e30f && b.tiles_x == 0);
    gpu_begin_frame();
    CK(!auto_exposure_measure(&rig.e, 0, 0, 0, 1.0f, 0.0f));  // a zero size records nothing
    gpu_end_frame();
  });
  EXPECT_EQ(fails, 0);
}

// Start-up with equal limits passes no settings (defaults -1, 16); the metered EV100 reaches the
// renderer through the readback.
TEST(ExposureGpu, StartUpDefaultsAndTheRendererFollows) {
  int fails = renderer_child([] {
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = 32, od.height = 32;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    GpuRenderTarget output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = 32, d.output_height = 32;
    d.dynamic_quality_off = 1;
    d.auto_exposure_enabled = 1;
    AutoExposureParams p = auto_exposure_defaults();
    p.limit_min_ev = p.limit_max_ev = 5.0f;
    memcpy(&d.exposure_settings, &p, sizeof(p));
    RendererState* r = renderer_init(&d);
    AutoExposure* e = renderer_exposure_feature(r);
    CK(e != nullptr);
    if (!e) return;
    CK(e->params.limit_min_ev == -1.0f && e->params.limit_max_ev == 16.0f);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 3};
    camera_init(&cam, &cd);
    camera_update(&cam, 32, 32);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    for (u32 i = 0; i < 400 && e->applied < 2; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
      gpu_wait_idle();
    }
    CK(e->measured > 0);
    fprintf(stderr, "renderer ev100 %.4f after %u readbacks\n", r->ev100, e->applied);
    CK(e->applied >= 2 && r->ev100 == e->applied_ev100 && r->ev100 >= -1.0f && r->ev100 <= 16.0f);
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
