// The temporal feature through the renderer on lavapipe (validation on): "qx_taa", added by
// start-up in the gbuffer mode, supplies the Halton jitter, resolves each frame into the colour the
// final pass reads, stops while switched off, and restarts the sequence on a history reset of
// reason 0 only; the forward mode refuses it. The scene's motion leaves the jitter out: a still
// camera draws zero motion and a sliding one exactly the camera's motion.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/commands/commands_registry.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_camera.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

// A 64 x 48 sRGB output with depth, and a renderer description drawing into it without dynamic
// quality.
static RendererInitDesc temporal_init_desc(GpuRenderTarget* out_target) {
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
  return d;
}

static RendererState* temporal_renderer(u32 gbuffer, GpuRenderTarget* out_target) {
  RendererInitDesc d = temporal_init_desc(out_target);
  d.gbuffer_enabled = gbuffer;
  RendererState* r = renderer_init(&d);
  // Start-up adds the feature itself in the gbuffer mode; the forward mode is asked here.
  if (!gbuffer) {
    TemporalSettings ts = {};
    ts.no_hardware = 1;
    renderer_taa_add(r, &r->allocator, &ts);
  }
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
      // Off (the console's switch): nothing recorded, nothing released.
      QxCommandCall call = {};
      call.args = "taau=0";
      renderer_rperf_command(&call, r);
      CK(f->enabled == 0);
      temporal_frame(r, &cam);
      CK(f->taa.resolves == before + 3);
      CK(f->taa.pipeline != 0 && f->taa.history[0] != 0);
      call.args = "taau=1";
      renderer_rperf_command(&call, r);
      CK(f->enabled == 1);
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
    QxCommandCall call = {};
    call.args = "taau=0";
    renderer_rperf_command(&call, r);
    CK(log.has("rperf: no temporal feature to switch") && !log.has("rperf: taau=0 -> render"));
    CK(renderer_taa_uses_hardware(r) == 0);
    CK(!renderer_has_jitter_source(r));
    CK(log.has("taa: the forward render mode draws no motion or jitter; qx_taa refused"));
    log.remove();
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}

static f32 half_value(u32 h) {
  f32 sign = h & 0x8000 ? -1.0f : 1.0f;
  u32 e = (h >> 10) & 31, m = h & 1023;
  if (e == 0) return sign * ldexpf((f32)m, -24);
  return sign * ldexpf(1.0f + (f32)m / 1024.0f, (i32)e - 15);
}

// The G-buffer's motion (RG16F, UV units) of the last frame: texels at `want` in x and 0 in y
// (within `tol`), texels at zero (within 1e-4, a 160th of a texel here), and the others.
struct MotionCount {
  u32 at_want, zero, other;
};
static MotionCount count_motion(RendererState* r, f64 want, f64 tol) {
  MotionCount c = {0, 0, 0};
  GpuRenderTarget t = r->pipelines[0] ? r->pipelines[0]->targets[0] : 0;
  std::vector<u8> img = t ? gpu_test_read_texture(gpu_get_render_target_color(t, 1), 0, 0, 4) : std::vector<u8>();
  CK(img.size() == 64u * 48u * 4u);
  for (size_t i = 0; i + 3 < img.size(); i += 4) {
    f32 x = half_value(img[i] | img[i + 1] << 8), y = half_value(img[i + 2] | img[i + 3] << 8);
    if (fabs(x) <= 1e-4 && fabs(y) <= 1e-4) c.zero++;
    else if (fabs(x - want) < tol && fabs(y) < tol) c.at_want++;
    else c.other++;
  }
  return c;
}

// A quad filling part of the view, the camera 10 units in front of it: still for a few jittered
// frames, then sliding 0.1 to the right for one frame.
static void motion_without_jitter() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTarget output;
  RendererState* r = temporal_renderer(1, &output);
  TemporalFeature* f = renderer_temporal_feature(r);
  CK(f != nullptr);
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = renderer_default_material(r);
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {3, 3, 3}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  Camera cam = {};
  auto place = [&](f32 x) {
    CameraDesc cd = {};
    cd.pos = v3{x, 0.0f, 10.0f};
    cd.target = v3{x, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
  };
  place(0.0f);
  for (u32 i = 0; f && i < 400 && f->taa.resolves < 3; i++) {
    for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
    temporal_frame(r, &cam);
    gpu_wait_idle();
  }
  CK(f && f->taa.resolves >= 3);
  RendererJitter j = renderer_frame_jitter(r);
  CK(j.x != 0.0f || j.y != 0.0f);
  // Still: no texel moves (the jitter alone would move every one by up to half a pixel).
  MotionCount still = count_motion(r, 0.0, 0.0);
  CK(still.other == 0 && still.at_want == 0);
  // Sliding: every texel of the quad holds the camera's motion, prev - cur in UV units.
  place(0.1f);
  temporal_frame(r, &cam);
  gpu_wait_idle();
  j = renderer_frame_jitter(r);
  CK(j.x != 0.0f || j.y != 0.0f);
  const f64 want = 0.5 * 0.1 / (10.0 * tan(25.0 * M_PI / 180.0) * 64.0 / 48.0);
  MotionCount moving = count_motion(r, want, 2e-4);
  printf("motion without jitter: still %u zero, %u else; sliding %u at %.6f, %u zero, %u else\n", still.zero, still.other, moving.at_want,
         want, moving.zero, moving.other);
  CK(moving.at_want > 64 * 48 / 4 && moving.zero > 100 && moving.other == 0);
  gpu_wait_idle();
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(TemporalFeature, MotionLeavesTheJitterOut) { EXPECT_EQ(renderer_child(motion_without_jitter), 0); }

}  // namespace

// The TAAU render mode (gbuffer at render scale 0.5): start-up adds "qx_taau", which upscales each
// frame from the render size to the output size in software, supplies the jitter of its longer
// cycle (32 phases), asks the final chain for its own sharpening pass (mode 2), and follows the
// console's switch.
TEST(TemporalFeature, TaauModeUpscalesEveryFrame) {
  int fails = renderer_child([] {
    RenderLogCapture log;
    log.install();
    GpuRenderTarget output;
    RendererInitDesc d = temporal_init_desc(&output);
    d.gbuffer_enabled = 1;
    d.render_scale = 0.5f;
    RendererState* r = renderer_init(&d);
    CK(renderer_taau_enabled(r) == 1);
    CK(renderer_find_feature(r, "qx_taau") != 0 && renderer_find_feature(r, "qx_taa") == 0);
    TemporalFeature* f = renderer_temporal_feature(r);
    CK(f != nullptr);
    if (f) {
      CK(f->is_taau == 1 && !f->taau.hardware_active && f->taau.jitter_phases == 32);
      CK(f->taau.render_width == 32 && f->taau.output_width == 64);
      // No variant asked: lavapipe's 70 texture slots, less the renderer's own, leave the desktop
      // variant's 19 no room beside a scene's 48: the mobile one runs, saying why.
      CK(f->taau.mobile == 1 && log.has("the desktop variant keeps 19 beside the scene's 48: the mobile variant runs"));
      CK(log.has("taau: software mobile upscaler 32x24 -> 64x48 (hardware unsupported)") ||
         log.has("taau: software mobile upscaler 32x24 -> 64x48 (hardware not requested)"));
      Camera cam = {};
      CameraDesc cd = {};
      cd.pos = v3{0, 0, 3};
      cd.fov = 50.0f;
      camera_init(&cam, &cd);
      camera_update(&cam, 64, 48);
      for (u32 i = 0; i < 400 && f->taau.software_frames == 0; i++) {
        temporal_frame(r, &cam);
        gpu_wait_idle();
      }
      CK(f->taau.software_frames > 0);
      const u32 before = f->taau.software_frames;
      for (u32 i = 0; i < 3; i++) temporal_frame(r, &cam);
      CK(f->taau.software_frames == before + 3 && f->taau.history_valid == 1);
      CK(r->final_chain->sharpen_mode == 2 && r->final_chain->sharpen == 0.5f);
      RendererJitter j = renderer_frame_jitter(r);
      CK(j.x == f->taau.jitter_x && j.y == f->taau.jitter_y);
      // The texture LOD bias: the render-to-output ratio, and -0.5 while the upscaler is on.
      CK(fabsf(r->texture_lod_bias + 1.5f) < 1e-5f);
      QxCommandCall call = {};
      call.args = "taau=0";
      renderer_rperf_command(&call, r);
      temporal_frame(r, &cam);
      CK(f->enabled == 0 && f->taau.software_frames == before + 3);
      CK(fabsf(r->texture_lod_bias + 1.0f) < 1e-5f);
      call.args = "taau=1";
      renderer_rperf_command(&call, r);
      temporal_frame(r, &cam);
      CK(f->taau.software_frames == before + 4);
      CK(renderer_taa_uses_hardware(r) == 0);
    }
    log.remove();
    gpu_wait_idle();
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}

// Upscaling on (TAAU mode from the upscaler preset): a quality change with another preset resizes
// everything at once: the render size, the main pipeline's render-size targets and the upscaler's
// own textures all take the preset's size, and the next frame upscales from it. The preset change
// used to compute the render size before asking for the resize, which then saw no change and left
// the targets and the upscaler at the old size.
TEST(TemporalFeature, TaauPresetChangeResizesTargetsAndUpscaler) {
  int fails = renderer_child([] {
    GpuRenderTarget output;
    RendererInitDesc d = temporal_init_desc(&output);
    d.gbuffer_enabled = 1;
    d.upscale = 1;
    d.upscale_quality = 1;  // 0.6666667 of the output: 43 x 32
    RendererState* r = renderer_init(&d);
    CK(renderer_taau_enabled(r) == 1 && r->render_width == 43 && r->render_height == 32);
    TemporalFeature* f = renderer_temporal_feature(r);
    CK(f != nullptr);
    if (f) {
      Camera cam = {};
      CameraDesc cd = {};
      cd.pos = v3{0, 0, 3};
      cd.fov = 50.0f;
      camera_init(&cam, &cd);
      camera_update(&cam, 64, 48);
      for (u32 i = 0; i < 400 && f->taau.software_frames == 0; i++) {
        temporal_frame(r, &cam);
        gpu_wait_idle();
      }
      CK(f->taau.software_frames > 0);
      struct Row {
        i32 preset;
        u32 w, h;
      } rows[] = {{3, 32, 24}, {4, 21, 16}, {0, 64, 48}, {1, 43, 32}};
      for (const Row& row : rows) {
        renderer_set_quality(r, renderer_quality_level(r), row.preset);
        CK(r->render_width == row.w && r->render_height == row.h);
        CK(f->taau.render_width == row.w && f->taau.render_height == row.h && f->taau.output_width == 64 && f->taau.output_height == 48);
        CK(f->taau.history_valid == 0);
        GpuTextureInfo ti = {};
        CK(gpu_get_texture_desc(f->taau.dilated[0], &ti) && ti.width == row.w && ti.height == row.h);
        u32 wrong = 0;
        CK(rt_render_sized_targets(r, row.w, row.h, &wrong) > 0 && wrong == 0);
        const u32 before = f->taau.software_frames;
        temporal_frame(r, &cam);
        CK(f->taau.software_frames == before + 1 && f->taau.history_valid == 1);
      }
    }
    gpu_wait_idle();
    gpu_destroy_render_target(output);
  });
  EXPECT_EQ(fails, 0);
}
