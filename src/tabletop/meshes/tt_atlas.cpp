// The piece atlas: card faces and backs, card edge and deck side strips, d6 and doubling-cube
// faces and the d20 number tiles on one 2048 x 1024 canvas, with a CPU-built mip chain.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"

#include <stdio.h>

// Faces sit three to a row in 128 px cells starting at x 1664, so value 5 lands at (1792, 128); a
// value outside 1 to 6 paints nothing. The shaded square is written straight into the pixels, and
// the pips are then blended over it.
void tt_d6_face_paint(TtCanvas* c, u32 value) {
  if (value < 1 || value > 6) return;
  i32 x0 = 1664 + 128 * (i32)((value - 1) % 3), y0 = 128 * (i32)((value - 1) / 3);
  for (i32 y = y0; y < y0 + 128; ++y) {
    if (y < 0 || y >= c->height) continue;
    for (i32 x = x0; x < x0 + 128; ++x) {
      if (x < 0 || x >= c->width) continue;
      i32 e = x - x0;
      if (x0 + 128 - x < e) e = x0 + 128 - x;
      if (y - y0 < e) e = y - y0;
      if (y0 + 128 - y < e) e = y0 + 128 - y;
      // The grey falls off over the 12 px next to the border: e of 0 gives 173, 6 gives 214, and
      // 12 or more stays white.
      f32 t = 1.0f - (f32)e / 12.0f;
      t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
      f32 g = 255.0f - t * 81.6f;
      g = g < 0.0f ? 0.0f : (g > 255.0f ? 255.0f : g);
      u8* p = c->pixels + ((u64)y * (u64)c->width + (u64)x) * 4;
      p[0] = p[1] = p[2] = (u8)(i32)g;
      p[3] = 255;
    }
  }
  for (u32 k = 0; k < 7 && kTtPipTable[value - 1][k][0] >= 0.0f; ++k)
    tt_canvas_fill_disc(c, (f32)x0 + 128.0f * kTtPipTable[value - 1][k][0], (f32)y0 + 128.0f * kTtPipTable[value - 1][k][1],
                        11.5f, TtColor{0.07f, 0.07f, 0.09f, 1});
}

void tt_piece_atlas_paint(u8* out, const u8* court_portraits) {
  TtCanvas c = {out, (i32)TT_ATLAS_WIDTH, (i32)TT_ATLAS_HEIGHT};
  // Later shapes blend with the bytes already there, so the top level needs a known value before
  // anything else is drawn.
  tt_canvas_fill_rect(&c, TtRect{0, 0, 2048, 1024}, TtColor{1, 1, 1, 1});
  for (u32 card = 0; card < 52; ++card) tt_card_cell_paint(&c, card, court_portraits);
  for (u32 d = 0; d < 4; ++d) tt_card_back_paint(&c, d);
  tt_canvas_fill_rect(&c, TtRect{128, 720, 256, 900}, TtColor{0.93f, 0.91f, 0.85f, 1});
  tt_canvas_fill_rect(&c, TtRect{256, 720, 384, 900}, TtColor{0.93f, 0.91f, 0.86f, 1});
  for (u32 y = 720; y < 900; y += 3)
    tt_canvas_fill_rect(&c, TtRect{256, (f32)y, 384, (f32)(y + 1)}, TtColor{0.72f, 0.70f, 0.65f, 1});
  for (u32 v = 1; v <= 6; ++v) tt_d6_face_paint(&c, v);
  u32 value = 2;
  for (u32 k = 1; k <= 6; ++k, value *= 2) {
    f32 x0 = 768.0f + 128.0f * (f32)(k - 1);
    char text[8];
    snprintf(text, sizeof(text), "%u", value);
    // Half the text width at height 62, used to centre it: one digit is 0.62 * 62 = 38.44 wide,
    // two digits with their gap are 86.8.
    f32 h = value < 10 ? 19.22f : 43.4f;
    tt_canvas_fill_rect(&c, TtRect{x0, 720, x0 + 128, 848}, TtColor{0.96f, 0.86f, 0.65f, 1});
    tt_canvas_stroke_text(&c, text, x0 + 64 - h, 753, 62, 6, 0, TtColor{0.10f, 0.08f, 0.04f, 1});
  }
  const TtColor ink = {0.06f, 0.06f, 0.08f, 1};
  for (u32 n = 1; n <= 20; ++n) {
    f32 x0 = 1664.0f + 96.0f * (f32)((n - 1) % 4), y0 = 256.0f + 96.0f * (f32)((n - 1) / 4);
    char text[8];
    snprintf(text, sizeof(text), "%u", n);
    f32 cw = n < 10 ? 8.37f : 18.9f;
    tt_canvas_fill_rect(&c, TtRect{x0, y0, x0 + 96, y0 + 96}, TtColor{1, 1, 1, 1});
    tt_canvas_stroke_text(&c, text, x0 + 48 - cw, y0 + 43.428f, 27, 3.4f, 0, ink);
    // A 6 and a 9 are half turns of one another, so a bar 3 px below the digit marks its foot.
    if (n == 6 || n == 9)
      tt_canvas_round_rect(&c, TtRect{x0 + 48 - cw, y0 + 73.428f, x0 + 48 + cw, y0 + 75.928f}, 1, 0, ink);
  }
  // Mip chain: each level the truncated mean of 2 x 2 texels of the one above.
  const u8* src = out;
  u32 w = TT_ATLAS_WIDTH, h = TT_ATLAS_HEIGHT;
  for (u32 l = 1; l < TT_ATLAS_LEVELS; ++l) {
    // Levels are packed back to back, so `out` must hold the sum of their sizes; the first step
    // skips 2048 * 1024 * 4 bytes. This runs last because it reads the finished painting.
    u8* dst = (u8*)src + (u64)w * h * 4;
    u32 nw = w / 2, nh = h / 2;
    for (u32 y = 0; y < nh; ++y) {
      const u8* r0 = src + (u64)(2 * y) * w * 4;
      const u8* r1 = r0 + (u64)w * 4;
      u8* o = dst + (u64)y * nw * 4;
      // One output texel advances the source by two texels, or 8 bytes. Channel values 255, 255,
      // 255 and 0 sum to 765 and give 191.
      for (u32 x = 0; x < nw; ++x)
        for (u32 ch = 0; ch < 4; ++ch)
          o[x * 4 + ch] = (u8)(((u32)r0[x * 8 + ch] + r0[x * 8 + 4 + ch] + r1[x * 8 + ch] + r1[x * 8 + 4 + ch]) >> 2);
    }
    src = dst;
    w = nw;
    h = nh;
  }
}

GpuTexture tt_piece_atlas_build(const u8* court_portraits) {
  TtScratch s;
  Arena* a = tt_scratch_begin(&s, TT_ATLAS_BYTES);
  u8* pixels = (u8*)arena_alloc(a, TT_ATLAS_BYTES, 16, 1);
  tt_piece_atlas_paint(pixels, court_portraits);
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  d.width = TT_ATLAS_WIDTH;
  d.height = TT_ATLAS_HEIGHT;
  d.mip_count = TT_ATLAS_LEVELS;
  d.data = pixels;
  d.data_size = TT_ATLAS_BYTES;
  d.name = "tt_piece_atlas";
  // d.data points into the scratch arena, so the texture is made before tt_scratch_end gives that
  // memory back.
  GpuTexture t = gpu_make_texture_mips(&d);
  tt_scratch_end(&s);
  return t;
}
