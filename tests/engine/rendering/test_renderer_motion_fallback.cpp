// The built-in motion program on lavapipe (validation on): a moving quad drawn with the default
// material, which has no motion program of its own, reaches the application's motion target
// through the `motion_vectors` pipeline while the camera slides sideways; every texel of the quad
// holds the camera's motion in UV units (the previous frame's place minus the current one), the
// rest stays cleared. A material that asks to be skipped without a motion program of its own
// draws nothing in the motion pass: the target stays cleared.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

static GpuRenderTarget g_motion;

static f32 half_to_f32(u32 h) {
  f32 sign = h & 0x8000 ? -1.0f : 1.0f;
  u32 e = (h >> 10) & 31, m = h & 1023;
  if (e == 0) return sign * ldexpf((f32)m, -24);
  return sign * ldexpf(1.0f + (f32)m / 1024.0f, (i32)e - 15);
}
static GpuRenderTarget acquire(void*) { return g_motion; }

static void fallback_frames(bool skip) {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  const u32 W = 64, H = 48;
  GpuRenderTargetDesc od = {};
  od.name = "motion fallback output";
  od.width = W;
  od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = W;
  d.output_height = H;
  d.dynamic_quality_off = 1;
  d.msaa_samples = 1;
  d.motion_vectors = 1;
  RendererState* r = renderer_init(&d);
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  u64 quad = renderer_upload_submesh(r, &sd);
  u64 material = renderer_default_material(r);
  CK(material != 0);
  RendererMaterial* m = renderer_material_data(r, material);
  CK(m && m->motion_pipeline_index == RENDERER_MOTION_GENERIC);  // no motion program of its own
  if (m && skip) m->motion_pipeline_index = RENDERER_MOTION_SKIP;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = quad;
  id.material = material;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}};
  u64 inst = renderer_instantiate_submesh(r, &id);
  CK(inst != 0);
  GpuRenderTargetDesc md = {};
  md.name = "test motion";
  md.width = W;
  md.height = H;
  md.color_count = 1;
  md.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  md.needs_depth = 1;
  md.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  g_motion = gpu_make_render_target(&md);
  // The camera 10 units in front of the quad's plane, looking straight at it, 0.1 to the right
  // each frame; the quad moves too, so that it is in the motion draw list.
  const f32 step = 0.1f;
  Camera cam = {};
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.clear_color[3] = 1.0f;
  fr.acquire_motion = acquire;
  for (u32 i = 0; i < 5; i++) {
    for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
    CameraDesc cd = {};
    cd.pos = v3{step * (f32)i, 0.0f, 10.0f};
    cd.target = v3{step * (f32)i, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
    RendererTransform t = {{0.05f * (f32)i, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}};
    renderer_submesh_instance_set_transform(r, inst, &t);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  RendererTransientState* t = r->transient;
  CK(r->motion_drawn);
  CK(t != nullptr);
  if (t && skip) CK(t->motion_fallback_draws == 0 && t->motion_draws == 0);
  if (t && !skip) CK(t->motion_fallback_draws >= 1);
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(g_motion, 0), 0, 0, 8);
  CK(img.size() == (size_t)W * H * 8);
  // prev - cur in UV units: the camera moved `step` along x at distance 10.
  const f64 tx = tan(25.0 * M_PI / 180.0) * W / H;
  const f64 want = 0.5 * step / (10.0 * tx);
  u32 moving = 0, still = 0, other = 0;
  f64 worst = 0;
  for (size_t i = 0; i + 7 < img.size(); i += 8) {
    f32 x = half_to_f32(img[i] | img[i + 1] << 8), y = half_to_f32(img[i + 2] | img[i + 3] << 8);
    if (x == 0.0f && y == 0.0f) {
      still++;
      continue;
    }
    f64 e = fmax(fabs(x - want), fabs(y));
    if (e > worst) worst = e;
    if (e < 2e-4) moving++;
    else other++;
  }
  printf("motion fallback%s: %u texels of the quad (want %.6f, worst error %.2e), %u cleared, %u else\n", skip ? " (skipped)" : "", moving,
         want, worst, still, other);
  if (skip) CK(still == W * H);
  else CK(moving > 100 && still > 100 && other == 0);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

}  // namespace

TEST(RendererMotionFallback, DefaultMaterialDrawsCameraMotion) {
  EXPECT_EQ(renderer_child([] { fallback_frames(false); }), 0);
}

TEST(RendererMotionFallback, MaterialAskingToBeSkippedDrawsNoMotion) {
  EXPECT_EQ(renderer_child([] { fallback_frames(true); }), 0);
}
