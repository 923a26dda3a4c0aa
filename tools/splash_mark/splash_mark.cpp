// Writes the start-up mark: 844 x 789 coverage of a rounded die face with five pips and a frame
// line, anti-aliased by 4 x 4 supersampling, followed by every mip level (2 x 2 box means), cooked
// as a SplashImageBlobAsset. The output is the same on every run.
//   qx_splash_mark <output file>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/splash/splash.h"
#include "lib/formats/formats_types.h"

static constexpr u32 MARK_WIDTH = 844, MARK_HEIGHT = 789;

// Signed distance to a rounded rectangle centred at (cx, cy) with half extents (hx, hy), radius r.
static f64 rounded_rect_distance(f64 x, f64 y, f64 cx, f64 cy, f64 hx, f64 hy, f64 r) {
  f64 qx = fabs(x - cx) - (hx - r), qy = fabs(y - cy) - (hy - r);
  f64 ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
  f64 inside = qx > qy ? qx : qy;
  return sqrt(ox * ox + oy * oy) + (inside < 0 ? inside : 0) - r;
}

static bool mark_inside(f64 x, f64 y) {
  const f64 cx = MARK_WIDTH * 0.5, cy = MARK_HEIGHT * 0.5;
  // The die's outline: a ring 30 px wide.
  f64 d = rounded_rect_distance(x, y, cx, cy, 360, 340, 90);
  if (d <= 0 && d > -30) return true;
  // Five pips.
  const f64 pips[5][2] = {{-170, -160}, {170, -160}, {0, 0}, {-170, 160}, {170, 160}};
  for (const auto& p : pips) {
    f64 dx = x - (cx + p[0]), dy = y - (cy + p[1]);
    if (dx * dx + dy * dy <= 62.0 * 62.0) return true;
  }
  // A frame line under the die, across the image.
  return y >= MARK_HEIGHT - 14 && y < MARK_HEIGHT - 4 && x >= 24 && x < MARK_WIDTH - 24;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qx_splash_mark <output file>\n");
    return 2;
  }
  u32 mips = 32u - (u32)__builtin_clz(MARK_WIDTH > MARK_HEIGHT ? MARK_WIDTH : MARK_HEIGHT);
  std::vector<std::vector<u8>> levels(mips);
  levels[0].resize((size_t)MARK_WIDTH * MARK_HEIGHT);
  for (u32 y = 0; y < MARK_HEIGHT; y++)
    for (u32 x = 0; x < MARK_WIDTH; x++) {
      u32 hits = 0;
      for (u32 sy = 0; sy < 4; sy++)
        for (u32 sx = 0; sx < 4; sx++) hits += mark_inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0);
      levels[0][(size_t)y * MARK_WIDTH + x] = (u8)((hits * 255 + 8) / 16);
    }
  u32 w = MARK_WIDTH, h = MARK_HEIGHT;
  for (u32 m = 1; m < mips; m++) {
    u32 nw = w >> 1 ? w >> 1 : 1, nh = h >> 1 ? h >> 1 : 1;
    levels[m].resize((size_t)nw * nh);
    for (u32 y = 0; y < nh; y++)
      for (u32 x = 0; x < nw; x++) {
        u32 x0 = 2 * x < w ? 2 * x : w - 1, x1 = 2 * x + 1 < w ? 2 * x + 1 : w - 1;
        u32 y0 = 2 * y < h ? 2 * y : h - 1, y1 = 2 * y + 1 < h ? 2 * y + 1 : h - 1;
        const std::vector<u8>& s = levels[m - 1];
        u32 sum = s[(size_t)y0 * w + x0] + s[(size_t)y0 * w + x1] + s[(size_t)y1 * w + x0] + s[(size_t)y1 * w + x1];
        levels[m][(size_t)y * nw + x] = (u8)((sum + 2) / 4);
      }
    w = nw, h = nh;
  }

  u64 pixel_bytes = 0;
  for (const auto& l : levels) pixel_bytes += l.size();
  const u32 pixels_at = (u32)((sizeof(SplashImageBlobAsset) + 15) & ~15u);
  std::vector<u8> blob(pixels_at + pixel_bytes, 0);
  SplashImageBlobAsset* root = (SplashImageBlobAsset*)blob.data();
  blob_header_fill(&root->header, "SplashImageBlobAsset", blob.size());
  root->width = MARK_WIDTH;
  root->height = MARK_HEIGHT;
  root->mip_count = mips;
  root->pixels.offset = (i32)(pixels_at - offsetof(SplashImageBlobAsset, pixels));
  root->pixels.size = (u32)pixel_bytes;
  root->pixels.type_size = 1;
  root->pixels.typehash = reflect_typehash("u8");
  u64 at = pixels_at;
  for (const auto& l : levels) memcpy(blob.data() + at, l.data(), l.size()), at += l.size();

  FILE* f = fopen(argv[1], "wb");
  if (!f || fwrite(blob.data(), 1, blob.size(), f) != blob.size() || fclose(f) != 0) {
    fprintf(stderr, "qx_splash_mark: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
