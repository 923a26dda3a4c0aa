// The furnished room's four painted textures (oak parquet, wool rug, marquetry picture, wainscot
// panel grain): each pixel from integer arithmetic and sines, truncated to a byte, uploaded with
// a CPU-built sRGB mip chain (quadratic-mean filter), and the room's materials that bind them.
#include "tabletop/tabletop.h"

#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

// Computes the room's textures on the CPU and wraps them in materials. Texel functions return
// colours in 0..255, which the painters store as RGBA8 level 0; tt_room_texture_create copies that
// level, filters the smaller ones from it and uploads the chain, and tt_room_material binds the
// result to a clone of the default material. Handles up to 0xFFFFFFFF count as no texture, and the
// material then keeps its plain colour. Several patterns are fitted to dimensions in tt_room.cpp,
// so the two have to change together.
constexpr double kPi = 3.14159265358979323846;

// Eases from 0 to 1 with zero slope at both ends. The input must already lie in 0..1, hence the
// clamp01 calls before it: t = 2 would give -4.
double smooth(double t) { return t * t * (3 - 2 * t); }
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

v3 shade(const double* color, double f) { return v3{(f32)(color[0] * f), (f32)(color[1] * f), (f32)(color[2] * f)}; }

// The conversion truncates, so 90.9 becomes 90. Nothing is clamped, so the shade factors must keep
// each channel within 0..255.
void put(u8* px, v3 c) {
  px[0] = (u8)c.x;
  px[1] = (u8)c.y;
  px[2] = (u8)c.z;
  px[3] = 255;
}

}  // namespace

v3 tt_room_oak_floor_texel(u32 x, u32 y) {
  // Diagonal coordinates lay the boards at 45 degrees. Masking with 511 wraps them, also when y -
  // x goes below zero, so the pattern repeats without a seam every 512 pixels.
  u32 s = (x + y) & 511u, d = (y - x) & 511u;
  u32 bi = (d / 64) % 8, bj = (s / 64) % 8, k = bi + bj;
  // Runs of four 64-pixel cells alternate between the two diagonals, giving boards of 256 by 64
  // with a along and c across. p and q stay constant over a board. For x = 100, y = 40: s = 140, d
  // = 452, bi = 7, bj = 2, k = 9, flag = 0, a = 12 + 64 = 76, c = 4, p = 1, q = 7.
  u32 flag = (k >> 2) & 1u;
  u32 a, c, p, q;
  if (flag) {
    a = d % 64 + 64 * (k % 4);
    c = s % 64;
    p = bj;
    q = (bi + 8 - k % 4) % 8;
  } else {
    a = s % 64 + 64 * (k % 4);
    c = d % 64;
    p = (8 - bi) % 8;
    q = bi;
  }
  // One number from 0 to 10 per board sets its tone, grain phase and knot position; the example
  // above gives 54 % 11 = 10.
  u32 l = (5 * p + 7 * q) % 11;
  double u = sin(1.7 * sin(0.02453125 * a + l) + 1.140625 * c + a / 128.0);
  double dc = 3.0 * c / 64.0 - 1.56, da = a / 256.0 - 0.25 - 0.03 * l;
  double v = dc * dc + 27 * da * da, A = sqrt(v);
  double w = 0.016 * l + (flag ? 0.88 : 0.99) + 0.046 * u;
  // Draws a knot on boards picked by p and q. A is 0 at its centre and 1 at its rim; the cosine
  // term is never positive, so the rings only darken, and 1 - A fades them out at the rim.
  if (v < 1 && (p + 2 * q) % 3 == 0) w += 0.06 * (cos(32 * A) - 1) * (1 - A);
  if (c == 0 || a == 0) w *= 0.65;
  else if (c == 1 || a == 1) w *= 1.07;
  static const double kOak[3] = {91, 72, 56};
  return shade(kOak, w);
}

v3 tt_room_wool_texel(u32 x, u32 y) {
  static const double Ca[3] = {164, 136, 96}, Cb[3] = {118, 69, 56}, Cc[3] = {66, 72, 75}, Cd[3] = {139, 91, 69};
  // Mirrors the coordinates so that m is the distance to the nearest edge and t runs along that
  // edge, which carries the border round all four sides.
  i32 fx = x < 256 ? (i32)x : 511 - (i32)x, fy = y < 256 ? (i32)y : 511 - (i32)y;
  i32 m = fx < fy ? fx : fy;
  i32 t = fx < fy ? (i32)y : (i32)x;
  const double* color;
  if (m <= 3 || (m >= 9 && m <= 11) || (m >= 32 && m <= 34)) {
    color = Ca;
  } else if (m < 30) {
    // z grows in diamonds around m = 20, repeating every 26 pixels along the edge. At t = 13, m =
    // 20 it is 0 and gives Cb; at t = 18 it is 5 and gives Cc.
    double z = fabs((double)(t % 26) - 13) + 1.3 * fabs((double)m - 20);
    color = z < 4 ? Cb : (z <= 7 ? Cc : (z < 11 ? Ca : Cc));
  } else {
    // Odd rows of 32 pixels shift by half a cell, and the mask wraps negative values. At x = 0, y
    // = 48 the column is -16 & 31 = 16, the cell centre, so a Cd dot appears there.
    i32 col = ((i32)x - 16 * (i32)((y >> 5) % 2)) & 31;
    i32 dist = (col > 16 ? col - 16 : 16 - col) + ((i32)(y % 32) > 16 ? (i32)(y % 32) - 16 : 16 - (i32)(y % 32));
    color = dist < 3 ? Cd : Cb;
  }
  double gx = fabs((x + 0.5) / 256 - 1), gy = fabs((y + 0.5) / 256 - 1);
  double ha = clamp01((gx - 0.43) / 0.39), va = clamp01((gy - 0.29) / 0.41);
  double hb = clamp01((fabs(gx - 0.44) - 0.04) / 0.09), vb = clamp01((gy - 0.34) / 0.09);
  // Darkens the middle of the rug, then two strips around gx = 0.44, by up to 0.18 each. With ex =
  // 0.9 the rug's half-width is 1.33, so the strips fall at 0.44 * 1.33 = 0.585, under the
  // trestle's sides at 0.58.
  double F = 1 - 0.18 * (1 - smooth(va)) * (1 - smooth(ha)) - 0.18 * (1 - smooth(hb)) * (1 - smooth(vb));
  F *= 0.93 + 0.05 * ((x + (y >> 1)) % 2) + 0.036 * (y % 2);
  return shade(color, F);
}

void tt_room_texels_paint(u8* out, u32 width, u32 height, v3 (*texel)(u32 x, u32 y)) {
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x) put(out + 4 * ((u64)y * width + x), texel(x, y));
}

void tt_room_marquetry_paint(u8* out) {
  for (u32 y = 0; y < TT_ROOM_MARQUETRY_SIZE; ++y) {
    double cy = (y + 0.5) / 128 - 1;
    for (u32 x = 0; x < TT_ROOM_MARQUETRY_SIZE; ++x) {
      // The factor 1.55 matches the picture quad's 0.578 by 0.373, so circles stay round on the
      // wall.
      double gx = ((x + 0.5) / 128 - 1) * 1.55;
      double r = sqrt(gx * gx + cy * cy);
      double ea = 1 - fabs(cy), eb = 1.55 - fabs(gx), e = ea < eb ? ea : eb;
      double theta = atan2(cy, gx);
      // Finds the nearest of eight rays. Both -4 and 4 are even, so the star has no break where
      // atan2 jumps.
      double n = round(theta * 4 / kPi);  // halves away from zero
      double tp = theta - n * kPi / 4, at = fabs(tp);
      bool odd = ((i64)n & 1) != 0;
      // k1 is the radius of a star point and k2 is 0.27 * k1 * sin(pi / 8). The edge test below
      // then runs straight from k1 on the ray to 0.27 halfway to the next, so changing k1 alone
      // would bend the star out of shape.
      double k1 = odd ? 0.53 : 0.74, k2 = odd ? 0.054762 : 0.07646016;
      double color[3];
      auto set = [&](double a, double b, double c) { color[0] = a, color[1] = b, color[2] = c; };
      // The first match wins, so order is layering: the border lines lie over everything, and the
      // long points, reaching 0.74, cover the ring at 0.65.
      if (e < 0.025 || (e > 0.065 && e < 0.08)) set(174, 139, 91);
      else if (r < 0.083) set(191, 151, 89);
      else if (r < k2 / (0.27 * sin(kPi / 8 - at) + k1 * sin(at))) tp >= 0 ? set(188, 161, 111) : set(134, 92, 63);
      else if (fabs(r - 0.65) < 0.012) set(127, 108, 78);
      else if (fabs(fabs(gx) - 1.1) + fabs(cy) < 0.105) set(155, 125, 86);
      else set(50, 78, 78);
      double G = 0.96 + 0.04 * sin(0.7578125 * (y - 127.5) + 1.8 * sin((x - 127.5) / 32));
      put(out + 4 * ((u64)y * TT_ROOM_MARQUETRY_SIZE + x), shade(color, G));
    }
  }
}

void tt_room_panel_grain_paint(u8* out) {
  static const double kPanel[3] = {106, 84, 71};
  for (u32 x = 0; x < TT_ROOM_PANEL_WIDTH; ++x) {
    // The whole part of e numbers the boards, about 82 pixels wide. The constants are 9.86 / (0.79
    // * 1024) and 4.93 / 0.79, which put the joints under the wainscot's battens.
    double e = x * 0.012188489 - 6.240506;
    double f = floor(e), ef = e - f;
    // f runs from -7 to 6, so adding 11 keeps the remainder non-negative. It gives each board its
    // own tone and grain phase.
    double g = (double)((37 * ((i32)f + 11)) % 19);
    for (u32 y = 0; y < TT_ROOM_PANEL_HEIGHT; ++y) {
      double l = sin(y / 16.0 - 1.7 * g), m = sin(y / 32.0 + g);
      double t = 0.0234 * sin(0.04 * l + 0.14 * m + 199 * ef);
      double u = sin((0.02 * l + 0.07 * m + ef) * (g + 84) + g);
      put(out + 4 * ((u64)y * TT_ROOM_PANEL_WIDTH + x), shade(kPanel, 0.91 + 0.007 * g + 0.036 * u + t));
    }
  }
}

void tt_room_srgb_mip_chain(u8* chain, u32 width, u32 height, u32 levels) {
  u8* prev = chain;
  u32 pw = width, ph = height;
  for (u32 level = 1; level < levels; ++level) {
    // Each level follows directly after the one it is filtered from, the same layout that
    // tt_room_mip_chain_size adds up.
    u8* cur = prev + (u64)pw * ph * 4;
    u32 w = width >> level ? width >> level : 1, h = height >> level ? height >> level : 1;
    for (u32 j = 0; j < h; ++j) {
      for (u32 k = 0; k < w; ++k) {
        // The remainders keep the four samples inside the previous level: once a side has shrunk
        // to 1, index 1 % 1 reads texel 0 again.
        const u8* t[4] = {prev + 4 * ((u64)((2 * j) % ph) * pw + (2 * k) % pw),
                          prev + 4 * ((u64)((2 * j) % ph) * pw + (2 * k + 1) % pw),
                          prev + 4 * ((u64)((2 * j + 1) % ph) * pw + (2 * k) % pw),
                          prev + 4 * ((u64)((2 * j + 1) % ph) * pw + (2 * k + 1) % pw)};
        u8* o = cur + 4 * ((u64)j * w + k);
        for (u32 c = 0; c < 3; ++c) {
          f32 sum = 0;
          for (u32 i = 0; i < 4; ++i) sum += (f32)t[i][c] * (f32)t[i][c];
          // Squaring before averaging approximates a mean in linear light. Two texels of 0 and two
          // of 255 give 180, where a plain mean would give 127.
          f32 v = sqrtf(sum / (4.0f * 255.0f * 255.0f)) * 255.0f + 0.5f;
          o[c] = (u8)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
        o[3] = (u8)((t[0][3] + t[1][3] + t[2][3] + t[3][3] + 2) >> 2);
      }
    }
    prev = cur;
    pw = w;
    ph = h;
  }
}

u64 tt_room_mip_chain_size(u32 width, u32 height, u32 levels) {
  u64 size = 0;
  // Zero levels count as one. A 512 by 512 chain of 9 levels, down to 2 by 2, takes 1398096 bytes.
  for (u32 i = 0; i < (levels ? levels : 1); ++i) {
    u64 w = width >> i ? width >> i : 1, h = height >> i ? height >> i : 1;
    size += w * h * 4;
  }
  return size;
}

GpuTexture tt_room_texture_create(Allocator* allocator, const u8* pixels, u32 width, u32 height, u32 levels,
                                  const char* name) {
  if (!gpu_created()) return 0;
  u64 size = tt_room_mip_chain_size(width, height, levels);
  // The chain is not freed here, so the allocator should reclaim its memory in bulk, as the
  // scratch arena of tt_room_meshes_build does.
  u8* chain = (u8*)allocator->alloc(allocator->ctx, size, 16, 1);
  memcpy(chain, pixels, (u64)width * height * 4);
  tt_room_srgb_mip_chain(chain, width, height, levels);
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  d.width = width;
  d.height = height;
  d.depth_or_layers = 1;
  d.mip_count = levels;
  d.data = chain;
  d.data_size = size;
  d.name = name;
  GpuTexture t = gpu_make_texture_mips(&d);
  if (t <= 0xFFFFFFFFull) LOG_WARN("tabletop", "room texture %: the GPU layer refused it; the material keeps its colour", name);
  return t;
}

u64 tt_room_material(RendererState* r, const f32 color[4], f32 smoothness, GpuTexture albedo) {
  // A clone of the renderer's default material; a renderer without one gives none, and the
  // furnishing draws with its submesh's own material.
  u64 m = renderer_clone_material(r, renderer_default_material(r));
  if (!m) return 0;
  material_set_color(r, m, "color", ColorF32{color[0], color[1], color[2], color[3]});
  material_set_float(r, m, "smoothness", smoothness);
  if (albedo > 0xFFFFFFFFull) material_set_texture(r, m, "albedo", albedo);
  return m;
}

namespace {

u64 painted_material(RendererState* r, Allocator* allocator, u32 width, u32 height, u32 levels, const char* name,
                     f32 smoothness, void (*paint)(u8*)) {
  // The painters take no size and use their own constants, so width and height must match the
  // painter passed in.
  u8* pixels = (u8*)allocator->alloc(allocator->ctx, (u64)width * height * 4, 16, 0);
  paint(pixels);
  GpuTexture t = tt_room_texture_create(allocator, pixels, width, height, levels, name);
  const f32 white[4] = {1, 1, 1, 1};
  return tt_room_material(r, white, smoothness, t);
}

}  // namespace

u64 tt_room_marquetry_material(RendererState* r, Allocator* allocator) {
  return painted_material(r, allocator, TT_ROOM_MARQUETRY_SIZE, TT_ROOM_MARQUETRY_SIZE, 8, "tt_brassel_marquetry",
                          0.31f, tt_room_marquetry_paint);
}

u64 tt_room_panel_grain_material(RendererState* r, Allocator* allocator) {
  // Seven levels take the height from 96 down to 1, while the width is still 16.
  return painted_material(r, allocator, TT_ROOM_PANEL_WIDTH, TT_ROOM_PANEL_HEIGHT, 7, "tt_brassel_panel_grain", 0.23f,
                          tt_room_panel_grain_paint);
}
