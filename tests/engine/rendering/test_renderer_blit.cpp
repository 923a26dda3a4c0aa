// The renderer's blit program on lavapipe: a render target's colour sampled through the program's
// linear clamp sampler at normalized coordinates into an R11G11B10F target, texel for texel and
// magnified 2x (bilinear weights 1/4 and 3/4), read back and compared with the filter computed
// here; the validation layer reports nothing.
#include <math.h>
#include <stdio.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// An unsigned small float of R11G11B10F: 5 exponent bits over `mantissa_bits`.
static f64 unpack_ufloat(u32 v, u32 mantissa_bits) {
  u32 m = v & ((1u << mantissa_bits) - 1), e = v >> mantissa_bits & 31;
  if (e == 0) return ldexp((f64)m / (1u << mantissa_bits), -14);
  return ldexp(1.0 + (f64)m / (1u << mantissa_bits), (i32)e - 15);
}

static const u32 SW = 8, SH = 4;

static u8 source_texel(u32 x, u32 y, u32 k) {
  switch (k) {
    case 0: return (u8)(32 * x);
    case 1: return (u8)(64 * y);
    case 2: return (u8)(16 * (x + y) + 8);
    default: return 255;
  }
}

// Linear filtering with clamped edges at the centre of destination pixel (x, y) of a w x h target.
static f64 filtered(u32 x, u32 y, u32 w, u32 h, u32 k) {
  f64 u = (x + 0.5) / w * SW - 0.5, v = (y + 0.5) / h * SH - 0.5;
  f64 fu = floor(u), fv = floor(v);
  f64 au = u - fu, av = v - fv;
  auto at = [&](f64 tx, f64 ty) {
    i32 cx = (i32)tx < 0 ? 0 : (i32)tx > (i32)SW - 1 ? (i32)SW - 1 : (i32)tx;
    i32 cy = (i32)ty < 0 ? 0 : (i32)ty > (i32)SH - 1 ? (i32)SH - 1 : (i32)ty;
    return source_texel((u32)cx, (u32)cy, k) / 255.0;
  };
  return (1 - av) * ((1 - au) * at(fu, fv) + au * at(fu + 1, fv)) + av * ((1 - au) * at(fu, fv + 1) + au * at(fu + 1, fv + 1));
}

TEST(RendererBlit, SamplesTargetColourAtNormalizedCoordinates) {
  int fails = renderer_child([] {
    RendererState* r = renderer_init(nullptr);
    CK(r->blit_pipeline != 0);
    GpuRenderTargetDesc sd = {};
    sd.name = "blit source";
    sd.width = SW, sd.height = SH;
    sd.color_count = 1;
    sd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget source = gpu_make_render_target(&sd);
    GpuTexture src = gpu_get_render_target_color(source, 0);
    u8 pixels[SW * SH * 4];
    for (u32 y = 0; y < SH; y++)
      for (u32 x = 0; x < SW; x++)
        for (u32 k = 0; k < 4; k++) pixels[(y * SW + x) * 4 + k] = source_texel(x, y, k);
    struct Case {
      u32 w, h;
    } cases[] = {{SW, SH}, {2 * SW, 2 * SH}};
    for (const Case& c : cases) {
      GpuRenderTargetDesc dd = {};
      dd.name = "blit destination";
      dd.width = c.w, dd.height = c.h;
      dd.color_count = 1;
      dd.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
      GpuRenderTarget dst = gpu_make_render_target(&dd);
      gpu_begin_frame();
      gpu_update_texture_region(src, 0, 0, SW, SH, pixels);
      gpu_texture_barrier(src, GPU_ACCESS_READ);
      GpuPassDesc p = {};
      p.render_target = dst;
      gpu_begin_pass(&p);
      gpu_apply_pipeline(r->blit_pipeline);
      GpuBindings b = {};
      b.texture_count = 1;
      b.textures[0] = src;
      gpu_apply_bindings(&b);
      gpu_draw(3, 1);
      gpu_end_pass();
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(dst, 0), 0, 0, 4);
      CK(px.size() == (size_t)c.w * c.h * 4);
      if (px.size() != (size_t)c.w * c.h * 4) continue;
      f64 worst = 0;
      u32 distinct_columns = 0;
      for (u32 y = 0; y < c.h; y++)
        for (u32 x = 0; x < c.w; x++) {
          u32 word = gpu_test_u32_at(px, ((u64)y * c.w + x) * 4);
          f64 got[3] = {unpack_ufloat(word & 0x7FF, 6), unpack_ufloat(word >> 11 & 0x7FF, 6), unpack_ufloat(word >> 22, 5)};
          for (u32 k = 0; k < 3; k++) {
            f64 want = filtered(x, y, c.w, c.h, k);
            // The target keeps 6 (blue 5) mantissa bits: half a unit in the last place.
            f64 tolerance = want * (k == 2 ? 1.0 / 64 : 1.0 / 128) + 1e-4;
            f64 err = fabs(got[k] - want);
            if (err > worst) worst = err;
            if (err > tolerance) {
              if (g_child_fails < 6) fprintf(stderr, "%ux%u pixel %u,%u channel %u: %.5f, want %.5f\n", c.w, c.h, x, y, k, got[k], want);
              g_child_fails++;
            }
          }
          if (y == 0 && x > 0 && got[0] != unpack_ufloat(gpu_test_u32_at(px, (x - 1) * 4) & 0x7FF, 6)) distinct_columns++;
        }
      printf("blit %ux%u -> %ux%u: worst difference %.5f, %u of %u steps between columns\n", SW, SH, c.w, c.h, worst, distinct_columns,
             c.w - 1);
      CK(distinct_columns > c.w / 2);
    }
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
