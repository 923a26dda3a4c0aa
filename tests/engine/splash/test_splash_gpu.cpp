// The splash drawn on lavapipe through the GPU layer's fill of its table: the mark shows in its
// rectangle as Vulkan's trilinear filter of its mip chain gives it (stored through the sRGB view the
// back buffer's passes use), nothing shows outside it, and the validation layer says nothing.
#include "engine/gpu/gpu_target_util.h"
#include "engine/splash/splash.h"

#include <math.h>

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// lavapipe and the validation layer keep allocations of their own to the end of the process; they
// stay loaded so that the leak check can name them.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

GpuRenderTarget g_target;

void pass_on_target(void*) {
  GpuPassDesc p = {};
  p.render_target = g_target;
  gpu_begin_pass(&p);
}

class SplashGpuTest : public GpuDeviceTest {};

}  // namespace

TEST_F(SplashGpuTest, TheMarkShowsInItsRectangle) {
  ASSERT_TRUE(make_device());
  const u32 W = 200, H = 100;
  GpuRenderTargetDesc td = {};
  td.name = "splash test";
  td.width = W;
  td.height = H;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;  // as the back buffer's view
  td.clear_color[3] = 1.0f;
  td.needs_depth = 1;
  td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  g_target = gpu_make_render_target(&td);
  ASSERT_NE(g_target, 0u);
  SplashGpuOps ops = *splash_gpu_ops();
  ops.pass_begin_window = pass_on_target;
  splash_set_gpu_ops(&ops);

  u64 size = 0;
  const SplashImageBlobAsset* mark = splash_builtin_image(&size);
  SplashState s;
  splash_begin(&s, true, mark, size);
  // The mark's upload lands a frame or two later; until then its draws are skipped.
  for (u32 f = 0; f < 4; f++) {
    gpu_begin_frame();
    ASSERT_EQ(splash_frame(&s, 0.01f, true, nullptr, W, H), 1u);
    gpu_end_frame();
  }
  gpu_wait_idle();
  std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(g_target, 0), 0, 0, 4);

  f32 r[8];
  splash_rect(&s, W, H, SPLASH_WINDOW_SCALE, r);
  // The reference: Vulkan's trilinear filter (linear within and between mips, clamped) over the
  // mark's own chain at the footprint's level of detail.
  const u8* chain = (const u8*)&mark->pixels + mark->pixels.offset;
  std::vector<const u8*> levels;
  std::vector<u32> lw, lh;
  for (u32 m = 0, at = 0; m < mark->mip_count; m++) {
    u32 w = mark->width >> m ? mark->width >> m : 1, h = mark->height >> m ? mark->height >> m : 1;
    levels.push_back(chain + at), lw.push_back(w), lh.push_back(h);
    at += w * h;
  }
  auto bilinear = [&](u32 m, f64 u, f64 v) {
    f64 x = u * lw[m] - 0.5, y = v * lh[m] - 0.5;
    i32 x0 = (i32)floor(x), y0 = (i32)floor(y);
    f64 a = x - x0, b = y - y0;
    auto at = [&](i32 i, i32 j) {
      i = i < 0 ? 0 : i >= (i32)lw[m] ? (i32)lw[m] - 1 : i;
      j = j < 0 ? 0 : j >= (i32)lh[m] ? (i32)lh[m] - 1 : j;
      return (f64)levels[m][j * lw[m] + i];
    };
    return (1 - a) * (1 - b) * at(x0, y0) + a * (1 - b) * at(x0 + 1, y0) + (1 - a) * b * at(x0, y0 + 1) +
           a * b * at(x0 + 1, y0 + 1);
  };
  f64 lod = log2(fmax(mark->width / (r[2] * W), mark->height / (r[3] * H)));
  u32 m0 = (u32)floor(lod);
  f64 t = lod - m0;
  f64 error = 0, worst = 0, brightest = 0;
  u32 inside = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 u = ((x + 0.5) / W - r[0]) / r[2], v = ((y + 0.5) / H - r[1]) / r[3];
      u8 got = px[4 * (y * W + x)];
      f64 margin = 1.5 / (r[2] * W);
      if (u < -margin || u > 1 + margin || v < -margin || v > 1 + margin) {
        ASSERT_EQ(got, 0) << x << "," << y;
        continue;
      }
      if (u < margin || u > 1 - margin || v < margin || v > 1 - margin) continue;
      // Blended over black in linear light and stored sRGB-encoded.
      f64 want = gpu_test_srgb8((f32)(((1 - t) * bilinear(m0, u, v) + t * bilinear(m0 + 1, u, v)) / 255.0));
      f64 d = fabs(got - want);
      error += d;
      worst = d > worst ? d : worst;
      brightest = got > brightest ? got : brightest;
      inside++;
    }
  ASSERT_GT(inside, 500u);
  EXPECT_LT(error / inside, 3.0) << "mean difference from the trilinear reference";
  EXPECT_LT(worst, 24.0) << "largest difference from the trilinear reference";
  EXPECT_GT(brightest, 200.0);

  splash_end(&s, nullptr);
  splash_set_gpu_ops(nullptr);
  gpu_destroy_render_target(g_target);
}
