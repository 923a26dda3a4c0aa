// The renderer drawing both eyes into the runtime's swapchain images on the tests' runtime
// (lavapipe, validation on): each frame acquires the view target's images, draws the two views
// from the located eye poses through the renderer's stereo path and submits them in the
// projection layer; the images the runtime holds afterwards show the two views with the eyes'
// parallax and match the renderer's own stereo frame of the same views.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "xr_session_util.h"

namespace {

constexpr u32 kSize = 128;

class XrViewsGpu : public XrSessionTest {
 public:
  using XrSessionTest::begin;
  using XrSessionTest::end;
  using XrSessionTest::xr;
  using XrRuntimeTest::script;

 protected:
  ThreadContext ctx = {};
  ThreadContext* previous = nullptr;
  void SetUp() override {
    XrSessionTest::SetUp();
    script->recommended_width = script->recommended_height = kSize;
    script->max_width = script->max_height = kSize;
    previous = tctx_get();
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  void TearDown() override {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    XrSessionTest::TearDown();
  }
};

// An eye's camera: the runtime's pose (orientation x, y, z, w, position) and tangents.
Camera eye_camera(const XrEyeViews& v, u32 eye) {
  Camera c = {};
  const f32* p = v.pose[eye];
  c.rot = quat{p[0], p[1], p[2], p[3]};
  c.pos = v3{p[4], p[5], p[6]};
  c.tan_left = v.tangents[eye][0];
  c.tan_right = v.tangents[eye][1];
  c.tan_bottom = v.tangents[eye][2];
  c.tan_top = v.tangents[eye][3];
  c.near_plane = 0.05f;
  c.far_plane = 50.0f;
  camera_update(&c, v.width, v.height);
  return c;
}

struct OutputChoice {
  GpuRenderTarget target;
};
GpuRenderTarget choose_output(RendererState*, void* user) { return ((OutputChoice*)user)->target; }

// Mean x of the pixels that differ from the clear colour in one row band.
f64 covered_mean_x(const std::vector<u8>& img, u32 y0, u32 y1, u32* count) {
  f64 sum = 0;
  *count = 0;
  for (u32 y = y0; y < y1; y++)
    for (u32 x = 0; x < kSize; x++) {
      const u8* p = &img[(y * kSize + x) * 4];
      if (p[0] > 100 && p[1] < 60) sum += x + 0.5, (*count)++;
    }
  return *count ? sum / *count : -1.0;
}

// The scene (a red quad 0.5 m ahead of the head before a grey square 3 m away) drawn for `frames`
// frames into the runtime's images as the game draws it, the images read back, and the same views
// drawn once more by the renderer into a target of its own.
struct EyesRun {
  XrEyeViews views = {};
  Camera eyes[2] = {};
  v3 quad_at = {};
  f32 quad_depth = 0.5f;
  f32 quad_height = 0.0f;  // above the eyes
  GpuTexture mirror_copy = 0;  // when set: the last frame's window mirror (64 x 48) copied here
  std::vector<u8> runtime_img[2], reference_img[2];
  u32 submitted = 0;
  i32 ended = 0;
  RendererState* r = nullptr;  // made by the first run, kept for the next
  u32 retargeted = 0;          // frames whose view target the renderer took anew
  bool reference = true;       // the views drawn once more into a target of the renderer's own
};

// The renderer drawing both eyes into the session's view target, as the game makes it.
RendererState* make_eye_renderer(XrState* xr) {
  RendererInitDesc d = {};
  d.output_target = xr->view_target;
  d.output_width = kSize;
  d.output_height = kSize;
  d.view_count = 2;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  return renderer_init(&d);
}

void draw_eyes(XrViewsGpu* t, u32 frame_count, EyesRun* run) {
  XrState* xr = t->xr;
  XrFakeScript* script = t->script;
  ASSERT_NE(xr->view_target, 0u);
  ASSERT_EQ(xr->view_width, kSize);
  const bool first = !run->r;
  if (first) run->r = make_eye_renderer(xr);
  RendererState* r = run->r;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->view_count, 2u);
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tan(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  u64 quad = first ? renderer_upload_submesh(r, &sd) : 0;
  ASSERT_TRUE(quad != 0 || !first);
  struct Item {
    ColorF32 color;
    v3 at;
    f32 scale;
  } items[2] = {{{0.9f, 0.05f, 0.05f, 1.0f}, {0.0f, run->quad_height, -run->quad_depth}, 0.06f}, {{0.3f, 0.3f, 0.3f, 1.0f}, {0.0f, 0.0f, -3.0f}, 1.0f}};
  // Placed ahead of the head where the first frame's views put it.
  auto place = [&](const XrEyeViews& v) {
    for (Item& it : items) {
      it.at.x += 0.5f * (v.pose[0][4] + v.pose[1][4]);
      it.at.y += 0.5f * (v.pose[0][5] + v.pose[1][5]);
      it.at.z += 0.5f * (v.pose[0][6] + v.pose[1][6]);
    }
    run->quad_at = items[0].at;
    for (const Item& it : items) {
      u64 m = renderer_clone_material(r, renderer_default_material(r));
      material_set_color(r, m, "color", it.color);
      material_set_color(r, m, "emission_color", it.color);
      material_set_float(r, m, "emission_intensity", 1.0f);
      RendererSubmeshInstanceDesc id = {};
      id.submesh = quad;
      id.material = m;
      id.transform = RendererTransform{{it.at.x, it.at.y, it.at.z}, {0, 0, 0, 1}, {it.scale, it.scale, it.scale}};
      EXPECT_NE(renderer_instantiate_submesh(r, &id), 0u);
    }
  };
  OutputChoice out = {xr->view_target};
  RendererBeginFrameDesc fr = {};
  fr.clear_color[0] = 0.0f, fr.clear_color[1] = 0.0f, fr.clear_color[2] = 0.5f, fr.clear_color[3] = 1.0f;
  fr.acquire_output = choose_output;
  fr.acquire_output_user = &out;
  fr.camera = &run->eyes[0];
  fr.views[0] = &run->eyes[0];
  fr.views[1] = &run->eyes[1];
  const int ended_before = script->frames_ended;
  for (u32 frame = 0; frame < frame_count; frame++) {
    ASSERT_TRUE(t->begin());
    ASSERT_TRUE(xr_views_acquire(xr, &run->views));
    ASSERT_EQ(run->views.target, xr->view_target);
    if (frame == 0 && first) place(run->views);
    // A session recreated after a loss hands out a view target of its own, as the game takes it.
    if (run->views.target != r->output_target)
      run->retargeted += renderer_set_output_target(r, run->views.target, run->views.width, run->views.height);
    out.target = run->views.target;
    for (u32 e = 0; e < 2; e++) run->eyes[e] = eye_camera(run->views, e);
    renderer_draw_frame(r, &fr);
    xr_views_rendered(xr, false, 0.05f, 50.0f);
    if (run->mirror_copy && frame + 1 == frame_count) {
      xr_mirror_draw(xr, 64, 48);
      gpu_copy_region(run->mirror_copy, 0, 0, 0, 64, 48);
    }
    t->end();
    run->submitted += script->end_layer_count == 1 && script->end_layer_types[0] == XR_TYPE_COMPOSITION_LAYER_PROJECTION;
    if (frame == 0)
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  }
  run->ended = script->frames_ended - ended_before;
  gpu_wait_idle();
  // The image the runtime was handed last, layer by layer.
  for (u32 e = 0; e < 2; e++) run->runtime_img[e] = gpu_test_read_texture(gpu_get_render_target_color(xr->view_target, 0), 0, e, 4);
  if (!run->reference) return;
  GpuRenderTargetDesc od = {};
  od.name = "reference eyes";
  od.width = od.height = kSize;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = 2;
  out.target = gpu_make_render_target(&od);
  ASSERT_NE(out.target, 0u);
  ASSERT_TRUE(t->begin());
  renderer_draw_frame(r, &fr);
  t->end();
  gpu_wait_idle();
  for (u32 e = 0; e < 2; e++) run->reference_img[e] = gpu_test_read_texture(gpu_get_render_target_color(out.target, 0), 0, e, 4);
  gpu_destroy_render_target(out.target);
}

// 100 frames as the game draws them: each acquires the images, draws both eyes from the located
// poses and submits a projection layer (view i in array layer i); the images the runtime holds at
// the end equal the renderer's own stereo frame of the same views, within 2 codes per eye, and
// show the scene.
TEST_F(XrViewsGpu, HundredFramesLeaveTheRenderersStereoFrameInTheRuntimesImages) {
  ASSERT_TRUE(start()) << dump();
  EyesRun run;
  draw_eyes(this, 100, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.ended, 100);
  EXPECT_EQ(run.submitted, 100u);
  EXPECT_EQ(script->projection_array_index[0], 0u);
  EXPECT_EQ(script->projection_array_index[1], 1u);
  EXPECT_EQ(script->projection_has_depth, 0);  // the renderer's depth stays its own
  EXPECT_NEAR(run.views.pose[1][4] - run.views.pose[0][4], 0.064, 1e-4);
  for (u32 e = 0; e < 2; e++) {
    ASSERT_EQ(run.runtime_img[e].size(), (size_t)kSize * kSize * 4);
    ASSERT_EQ(run.reference_img[e].size(), run.runtime_img[e].size());
    u32 worst = 0;
    for (size_t i = 0; i < run.runtime_img[e].size(); i++)
      worst = std::max(worst, (u32)abs((i32)run.reference_img[e][i] - (i32)run.runtime_img[e][i]));
    EXPECT_LE(worst, 2u) << "eye " << e;
  }
  u32 red = 0;
  covered_mean_x(run.runtime_img[0], 0, kSize, &red);
  EXPECT_GT(red, 100u);
}

// A session lost and recreated hands out a view target of its own: the renderer made for the
// old one takes it (renderer_set_output_target) at the first frame that acquires it, and the new
// images end each frame as the renderer's own stereo frame of the scene. A target of another
// shape (one view) is refused and the renderer keeps the one it has.
TEST_F(XrViewsGpu, TheRendererTakesARecreatedSessionsTarget) {
  ASSERT_TRUE(start()) << dump();
  EyesRun run;
  run.reference = false;
  draw_eyes(this, 2, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.retargeted, 0u);
  u32 red = 0;
  covered_mean_x(run.runtime_img[0], 0, kSize, &red);
  EXPECT_GT(red, 100u);  // the scene shows before the loss
  const u64 before = xr->view_target;
  script->post_loss_pending = 1;
  xr_pump_events(xr);  // lost: the session and its target go
  EXPECT_FALSE(xr_session_running(xr));
  for (u32 pump = 0; pump < 4 && !xr_session_running(xr); pump++) {
    xr->recreate_next_ns = 0;  // a second has passed
    xr_pump_events(xr);
  }
  ASSERT_TRUE(xr_session_running(xr)) << dump();
  EXPECT_EQ(count(LOG_LEVEL_INFO, "xr: session recreated after the loss"), 1u) << dump();
  ASSERT_NE(xr->view_target, 0u);
  ASSERT_NE(xr->view_target, before);
  // Another shape: refused, named, the output kept.
  GpuRenderTargetDesc mono = {};
  mono.name = "one eye";
  mono.width = mono.height = kSize;
  mono.color_count = 1;
  mono.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  mono.needs_depth = 1;
  GpuRenderTarget one = gpu_make_render_target(&mono);
  ASSERT_NE(one, 0u);
  const GpuRenderTarget kept = run.r->output_target;
  std::vector<std::string> errors;
  os_log_set_sink(
      [](const LogSinkRecord* rec, void* user) {
        if (rec->level == LOG_LEVEL_ERROR) ((std::vector<std::string>*)user)->emplace_back(rec->message, rec->message_len);
      },
      &errors);
  EXPECT_FALSE(renderer_set_output_target(run.r, one, kSize, kSize));
  os_log_set_sink(sink, this);
  EXPECT_EQ(run.r->output_target, kept);
  const std::string format = std::to_string(gpu_get_render_target_format(one, 0));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "renderer_set_output_target: the target has 1 views, 1 samples, depth 1, format " + format +
                           "; the renderer draws 2 views, 1 samples, depth 1, format " + format + "; kept");
  gpu_destroy_render_target(one);
  run.reference = true;
  draw_eyes(this, 2, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.retargeted, 1u);
  EXPECT_EQ(run.r->output_target, xr->view_target);
  EXPECT_EQ(run.ended, 2);
  EXPECT_EQ(run.submitted, 4u);  // both runs' frames
  for (u32 e = 0; e < 2; e++) {
    ASSERT_EQ(run.runtime_img[e].size(), run.reference_img[e].size());
    u32 worst = 0;
    for (size_t i = 0; i < run.runtime_img[e].size(); i++)
      worst = std::max(worst, (u32)abs((i32)run.reference_img[e][i] - (i32)run.runtime_img[e][i]));
    EXPECT_LE(worst, 2u) << "eye " << e;
  }
  covered_mean_x(run.runtime_img[0], 0, kSize, &red);
  EXPECT_GT(red, 100u);
}

// Mean row of the red pixels of an image (row 0 at the top).
f64 red_mean_row(const std::vector<u8>& img, u32 width, u32 height, u32* count) {
  f64 sum = 0;
  *count = 0;
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++) {
      const u8* p = &img[(y * width + x) * 4];
      if (p[0] > 100 && p[1] < 60) sum += y + 0.5, (*count)++;
    }
  return *count ? sum / *count : -1.0;
}

// A quad above the eyes is in the upper part of the left eye's image, and the window mirror shows
// it there too (the 128 x 128 eye fitted into the 64 x 48 back buffer at 48 x 48).
TEST_F(XrViewsGpu, TheMirrorShowsTheLeftEyeUpright) {
  ASSERT_TRUE(start()) << dump();
  EyesRun run;
  run.quad_height = 0.1f;
  run.mirror_copy = gpu_make_target_copy_texture(0, 64, 48);
  ASSERT_NE(run.mirror_copy, 0u);
  draw_eyes(this, 3, &run);
  if (HasFatalFailure()) return;
  u32 n = 0;
  f64 eye_row = red_mean_row(run.runtime_img[0], kSize, kSize, &n);
  ASSERT_GT(n, 40u);
  f32 px[2];
  camera_world_to_screen(&run.eyes[0].view_proj, run.quad_at, (f32)kSize, (f32)kSize, px);
  EXPECT_NEAR(eye_row, px[1], 1.0);
  EXPECT_LT(eye_row, kSize / 2 - 8.0);
  std::vector<u8> window = gpu_test_read_texture(run.mirror_copy, 0, 0, 4);
  gpu_destroy_texture(run.mirror_copy);
  ASSERT_EQ(window.size(), 64u * 48 * 4);
  f64 window_row = red_mean_row(window, 64, 48, &n);
  ASSERT_GT(n, 4u);
  EXPECT_NEAR(window_row, eye_row * 48.0 / kSize, 1.5);
}

// The renderer's stereo frame carries each eye's own camera: view i of the scene block the
// programs read holds eye i's matrices and position, which put the quad apart by the eye
// distance times the focal length over the depth.
TEST_F(XrViewsGpu, EachViewOfTheSceneBlockIsItsEyesCamera) {
  ASSERT_TRUE(start()) << dump();
  EyesRun run;
  run.reference = false;
  draw_eyes(this, 2, &run);
  if (HasFatalFailure()) return;
  f32 px[2][2];
  for (u32 e = 0; e < 2; e++) {
    SceneParams sp = {};
    renderer_scene_params_for_view(run.r, e, &sp);
    for (u32 k = 0; k < 16; k++) {
      EXPECT_NEAR(sp.view_proj.m[k], run.eyes[e].view_proj.m[k], 1e-6f) << "eye " << e << " element " << k;
      EXPECT_NEAR(sp.view.m[k], run.eyes[e].view.m[k], 1e-6f) << "eye " << e << " element " << k;
    }
    EXPECT_NEAR(sp.camera_pos.x, run.views.pose[e][4], 1e-6f);
    camera_world_to_screen(&sp.view_proj, run.quad_at, (f32)kSize, (f32)kSize, px[e]);
  }
  const f64 eye_distance = run.views.pose[1][4] - run.views.pose[0][4];
  const f64 focal = kSize / (run.views.tangents[0][1] - run.views.tangents[0][0]);
  EXPECT_NEAR(px[0][0] - px[1][0], eye_distance * focal / run.quad_depth, 0.25);
}

// Each eye shows the quad where its own camera projects it: the left eye, 32 mm to the left, sees
// it right of centre, the right eye left of it, apart by the eye distance times the focal length
// over the depth. On lavapipe, whose own multiview draws every view into the first layer with
// view index 0, the GPU layer draws the renderer's multiview passes once per layer.
TEST_F(XrViewsGpu, EachEyeSeesTheQuadWithTheEyeOffsetsParallax) {
  ASSERT_TRUE(start()) << dump();
  EyesRun run;
  draw_eyes(this, 3, &run);
  if (HasFatalFailure()) return;
  if (strstr(gpu_adapter_info().adapter_name, "llvmpipe")) { EXPECT_GT(gpu_multiview_per_layer_passes(), 0u); }
  f64 mean[2];
  for (u32 e = 0; e < 2; e++) {
    u32 n = 0;
    mean[e] = covered_mean_x(run.runtime_img[e], kSize / 2 - 4, kSize / 2 + 4, &n);
    ASSERT_GT(n, 40u) << "eye " << e;
    f32 px[2];
    camera_world_to_screen(&run.eyes[e].view_proj, run.quad_at, (f32)kSize, (f32)kSize, px);
    EXPECT_NEAR(mean[e], px[0], 1.0) << "eye " << e;
  }
  const f64 eye_distance = run.views.pose[1][4] - run.views.pose[0][4];
  const f64 focal = kSize / (run.views.tangents[0][1] - run.views.tangents[0][0]);
  EXPECT_NEAR(mean[0] - mean[1], eye_distance * focal / run.quad_depth, 1.0);
}

// Nothing is handed out outside a begun frame that is to be drawn, and a draw reported without an
// acquire is refused: the frame ends without a projection layer.
TEST_F(XrViewsGpu, NoViewsOutsideADrawnFrame) {
  ASSERT_TRUE(start()) << dump();
  XrEyeViews views;
  EXPECT_FALSE(xr_views_acquire(xr, &views));  // no frame
  EXPECT_EQ(views.target, 0u);
  ASSERT_TRUE(xr_wait_frame(xr, nullptr));
  EXPECT_FALSE(xr_views_acquire(xr, &views));  // waited, not begun
  xr_begin_frame(xr);
  gpu_begin_frame();
  xr_views_rendered(xr, false, 0.05f, 50.0f);
  EXPECT_EQ(count(LOG_LEVEL_ERROR, "xr: xr_views_rendered without xr_views_acquire in this frame; the views are not submitted"), 1u);
  end();
  EXPECT_EQ(script->end_layer_count, 0u);
  script->should_render_off = 1;
  ASSERT_TRUE(begin());
  EXPECT_FALSE(xr_views_acquire(xr, &views));
  end();
  EXPECT_EQ(script->acquires, 0);
}

}  // namespace
