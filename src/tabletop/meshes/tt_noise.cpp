// Tileable value noise and the fog-of-war noise texture built from it.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"

namespace {

// Wrapping both indices by p makes corner p reuse the value of corner 0, which is what lets the
// noise repeat; p = 0 skips the wrap. The unsigned products overflow on purpose, and the result
// lies in 0 to 1.
inline f32 lattice(u32 i, u32 j, u32 p, u32 seed) {
  if (p) {
    i %= p;
    j %= p;
  }
  u32 n = i * 374761393u + j * 668265263u - seed * 2048144777u;
  n ^= n >> 13;
  n *= 1274126177u;
  n ^= n >> 16;
  return (f32)(n & 0xFFFFu) / 65535.0f;
}

}  // namespace

// Blends four lattice corners with smoothstep weights. With period 8, x = 7.5 mixes corners 7 and
// 0. The casts cut toward zero, so coordinates must not be negative.
f32 tt_value_noise(f32 x, f32 y, u32 period, u32 seed) {
  i32 ix = (i32)x, iy = (i32)y;
  f32 fx = x - (f32)ix, fy = y - (f32)iy;
  f32 sx = fx * fx * (3.0f - 2.0f * fx), sy = fy * fy * (3.0f - 2.0f * fy);
  u32 ux = (u32)ix, uy = (u32)iy;
  f32 h00 = lattice(ux, uy, period, seed), h10 = lattice(ux + 1, uy, period, seed);
  f32 h01 = lattice(ux, uy + 1, period, seed), h11 = lattice(ux + 1, uy + 1, period, seed);
  f32 top = h00 + (h10 - h00) * sx;
  f32 bottom = h01 + (h11 - h01) * sx;
  return top + (bottom - top) * sy;
}

void tt_fog_noise_paint(u8* out) {
  for (u32 r = 0; r < 256; ++r)
    for (u32 c = 0; c < 256; ++c) {
      f32 sum = 0.0f, amp = 0.55f;
      // The octaves use 4, 8, 16 and 32 cells, with the period equal to the cell count, so
      // opposite edges match.
      for (u32 k = 1; k <= 4; ++k) {
        u32 f = 1u << (k + 1);
        sum += amp * tt_value_noise((f32)f * (f32)c / 256.0f, (f32)f * (f32)r / 256.0f, f, k);
        amp *= 0.5f;
      }
      u8* p = out + r * 1024 + c * 4;
      f32 rg = sum * 56.1f + 198.9f;
      f32 b = sum * 59.4f + 210.6f;
      f32 a = sum * 0.75f + 0.35f;
      a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
      p[0] = p[1] = (u8)(i32)rg;
      p[2] = (u8)(i32)(b < 255.0f ? b : 255.0f);
      p[3] = (u8)(i32)(a * 255.0f);
    }
}

GpuTexture tt_fog_noise_texture(void) {
  TtScratch s;
  Arena* a = tt_scratch_begin(&s, 262144);
  u8* pixels = (u8*)arena_alloc(a, 262144, 16, 1);
  tt_fog_noise_paint(pixels);
  GpuTextureDesc d = {};
  d.data = pixels;
  d.data_size = 262144;
  d.data_type = 1;
  d.width = 256;
  d.height = 256;
  d.srgb = 1;
  // The descriptor points into scratch memory, so the texture is made before the scratch ends.
  GpuTexture t = gpu_make_texture(&d);
  tt_scratch_end(&s);
  return t;
}
