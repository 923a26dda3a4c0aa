// Ambient occlusion's upsampling pass at half and quarter rate on lavapipe (validation on): every
// render pixel of "ao_full" against the pass's formula evaluated on the CPU from what the device
// left in the atlas (the last blurred visibility and the deinterleaved depth) and the full depth:
// the grid pixel under the render pixel and its four neighbours weighted by
// 1 / (0.01 + |z_k - z| / z), sky pixels 1. The depth has a ramp, a step and a sky band, so the
// weights differ between the pixels that share a grid pixel.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

void gtao_upscale_on_device() {
  const u32 w = 70, h = 46;  // not multiples of the rates: the last grid pixels are partial
  Camera cam = {};
  CameraDesc cd = {};
  cd.target = v3{0, 0, -1};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  cam.near_plane = 0.1f, cam.far_plane = 100.0f;
  camera_update(&cam, w, h);
  const f32* P = cam.proj.m;
  std::vector<f32> depth(w * h * 4, 0.0f), normals(w * h * 4, 0.0f);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const size_t i = ((size_t)y * w + x) * 4;
      normals[i] = 0.5f, normals[i + 1] = 1.0f, normals[i + 2] = 0.5f, normals[i + 3] = 1.0f;
      if (y >= h - 5) continue;  // sky
      const f32 z = 1.0f + 0.04f * (f32)x + 0.02f * (f32)y + (x >= 37 ? 2.5f : 0.0f);
      depth[i] = P[14] / z - P[10];
    }
  const GpuTexture depth_tex = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  const GpuTexture normals_tex = gpu_make_texture_rgba_float(w, h, normals.data(), false);
  Arena* arena = arena_create(16ull << 20, 0);
  const u32 rates[2] = {GTAO_RESOLUTION_HALF, GTAO_RESOLUTION_QUARTER};
  for (u32 rate : rates) {
    Gtao g = {};
    arena_allocator(&g.allocator, arena);
    RendererGtaoDesc d = {};
    d.resolution = rate;
    d.quality = GTAO_QUALITY_HIGH;
    d.upsample = GTAO_UPSAMPLE_PASS;
    gtao_configure(&g, &d, 9, gpu_max_storage_bindings());  // 9: the description's own settings
    CK(g.rate == rate);
    gtao_set_size(&g, w, h);
    CK(gtao_make_resources(&g));
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    const f32 scale[3] = {2, 1, 1};
    gtao_run(&g, depth_tex, normals_tex, cam.view.m, cam.proj.m, 0, scale, 0);
    gpu_end_frame();
    gpu_wait_idle();
    CK(g.runs == 1 && gtao_result(&g) == g.textures[GTAO_TEX_AO_FULL]);
    // An even number of blur passes leaves the last visibility in the ping texture.
    CK(g.blur_passes % 2 == 0);
    std::vector<u8> ao = gpu_test_read_texture(g.textures[GTAO_TEX_AO_DEINT_PING], 0, 0, 4);
    std::vector<u8> zd = gpu_test_read_texture(g.textures[GTAO_TEX_DEPTH_DEINT], 0, 0, 4);
    std::vector<u8> out = gpu_test_read_texture(g.textures[GTAO_TEX_AO_FULL], 0, 0, 4);
    const size_t atlas = (size_t)g.atlas_width * g.atlas_height;
    CK(ao.size() == atlas * 4 && zd.size() == atlas * 4 && out.size() == (size_t)w * h * 4);
    if (ao.size() != atlas * 4 || zd.size() != atlas * 4 || out.size() != (size_t)w * h * 4) {
      gtao_free(&g);
      continue;
    }
    auto atlas_of = [&](i32 px, i32 py) { return (size_t)((py & 1) * g.padded_height + (py >> 1)) * g.atlas_width + (px & 1) * g.padded_width + (px >> 1); };
    const i32 taps[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    u32 bad = 0, sky = 0, mixed = 0, ao_lo = 255, ao_hi = 0;
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        const f32 dv = depth[((size_t)y * w + x) * 4];
        f32 want = 1.0f;
        if (dv > 0.0f) {
          const f32 z = P[14] / fmaxf(dv + P[10], 1e-7f);
          const i32 gx = (i32)(x / g.rate), gy = (i32)(y / g.rate);
          f32 sum = 0.0f, wsum = 0.0f, wmin = 1e30f, wmax = 0.0f;
          for (const auto& t : taps) {
            const i32 px = gx + t[0] < 0 ? 0 : gx + t[0] >= (i32)g.grid_width ? (i32)g.grid_width - 1 : gx + t[0];
            const i32 py = gy + t[1] < 0 ? 0 : gy + t[1] >= (i32)g.grid_height ? (i32)g.grid_height - 1 : gy + t[1];
            const size_t a = atlas_of(px, py);
            const f32 wk = 1.0f / (0.01f + fabsf(gpu_test_f32_at(zd, a * 4) - z) / fmaxf(z, 1e-6f));
            sum += wk * (f32)ao[a * 4] / 255.0f;
            ao_lo = ao[a * 4] < ao_lo ? ao[a * 4] : ao_lo, ao_hi = ao[a * 4] > ao_hi ? ao[a * 4] : ao_hi;
            wsum += wk;
            wmin = fminf(wmin, wk), wmax = fmaxf(wmax, wk);
          }
          want = sum / wsum;
          mixed += wmax > 2.0f * wmin;
        } else {
          sky++;
        }
        const f32 got = (f32)out[((size_t)y * w + x) * 4] / 255.0f;
        if (fabsf(got - want) > 1.01f / 255.0f && bad++ < 4)
          fprintf(stderr, "gtao upscale rate %u at %u %u: device %.4f, formula %.4f\n", g.rate, x, y, got, want);
      }
    printf("gtao upscale rate %u: %u x %u pixels, %u sky, %u with unequal weights, visibility codes %u .. %u, %u off by more than a "
           "code\n", g.rate, w, h, sky, mixed, ao_lo, ao_hi, bad);
    CK(bad == 0);
    CK(sky == w * 5 && mixed > 50 && ao_hi - ao_lo > 20);
    gtao_free(&g);
  }
  gpu_destroy_texture(depth_tex);
  gpu_destroy_texture(normals_tex);
  arena_destroy(arena);
}

}  // namespace

TEST(GtaoUpscale, EveryRenderPixelFollowsTheFiveTapFormula) { EXPECT_EQ(renderer_child(gtao_upscale_on_device), 0); }
