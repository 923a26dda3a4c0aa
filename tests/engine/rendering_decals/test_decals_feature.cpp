// The decals feature over a renderer on lavapipe (a child process, validation on): start-up adds
// it without an AssetSystem, a decal without textures is made and a textured one is answered 2
// with the AssetSystem message (once); frames cull the live decals (a hidden one and one behind
// the camera are left out) and a frame in which none survives keeps a visible count of 0.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

constexpr u32 W = 64, H = 48;

RendererDecalDesc decal_at(v3 p) {
  RendererDecalDesc d = {};
  d.position = p;
  d.rotation[3] = 1.0f;
  d.size = v3{1, 1, 1};
  d.color[0] = d.color[1] = d.color[2] = d.color[3] = 1.0f;
  d.layer_mask = DECAL_LAYERS_ALL;
  return d;
}

void feature_frames() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "decal feature output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.msaa_samples = 1;
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  DecalsFeature* f = renderer_decals_feature(r);
  CK(f != nullptr);
  if (!f) return;
  CK(f->system.max_decals == 256u);

  RenderLogCapture log;
  log.install();
  RendererDecalDesc textured = decal_at(v3{0, 0, 0});
  textured.albedo = (1ull << 32) | 5;
  CK(renderer_decal_textures_pending(r, &textured) == 2);
  CK(renderer_decal_textures_pending(r, &textured) == 2);
  CK(renderer_create_decal(r, &textured) == 0);
  log.remove();
  CK(log.count("decals: a decal declares a texture but the renderer was given no AssetSystem") == 1);

  const RendererDecalDesc front = decal_at(v3{0, 0, 0});
  const RendererDecalDesc behind = decal_at(v3{0, 0, 40});
  const u64 a = renderer_create_decal(r, &front);
  const u64 b = renderer_create_decal(r, &behind);
  const u64 c = renderer_create_decal(r, &front);
  CK(a && b && c);
  renderer_decal_set_visible(r, c, 0);
  const RendererDecalDesc* got = renderer_get_decal(r, a);
  CK(got && got->position.z == 0.0f);

  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 5};
  cd.target = v3{0, 0, 0};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  };
  frames(2);
  CK(decal_system_visible_count(&f->system) == 1);
  CK(f->system.visible[0] == a);
  // Every live decal out of view: nothing visible, words per tile 0 in the block.
  renderer_set_decal(r, a, &behind);
  frames(1);
  CK(decal_system_visible_count(&f->system) == 0);
  renderer_destroy_decal(r, a);
  renderer_destroy_decal(r, b);
  renderer_destroy_decal(r, c);
  CK(renderer_get_decal(r, a) == nullptr);
  CK(f->system.decals.count == 0);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

}  // namespace

TEST(DecalsFeature, StartUpAddsItAndFramesCullTheDecals) { EXPECT_EQ(renderer_child(feature_frames, W, H), 0); }
