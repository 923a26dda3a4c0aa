// Room textures: the four paintings against a float64 numpy model (python3-numpy), the oak floor's
// repeat, the rug's border stripes, the marquetry's centre and the panel's board keys, and the
// quadratic-mean sRGB mip chain.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tabletop/tabletop.h"

namespace {

void write(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool same(v3 a, v3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

TEST(TtRoomTextures, PaintingsMatchTheNumpyModel) {
  std::vector<u8> oak(512 * 512 * 4), wool(512 * 512 * 4), marquetry(256 * 256 * 4), panel(1024 * 96 * 4);
  tt_room_texels_paint(oak.data(), 512, 512, tt_room_oak_floor_texel);
  tt_room_texels_paint(wool.data(), 512, 512, tt_room_wool_texel);
  tt_room_marquetry_paint(marquetry.data());
  tt_room_panel_grain_paint(panel.data());
  char dir[] = "/tmp/tt_room_textures_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string d = dir;
  write(d + "/oak.rgba", oak);
  write(d + "/wool.rgba", wool);
  write(d + "/marquetry.rgba", marquetry);
  write(d + "/panel.rgba", panel);
  std::string cmd = qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/tabletop/picture/room_textures_reference.py ") + d;
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0);
  system(("rm -rf " + d).c_str());
}

TEST(TtRoomTextures, RepeatStripesCentreAndBoards) {
  // The oak floor repeats every 512 pixels in x and in y.
  for (u32 y = 0; y < 512; y += 7)
    for (u32 x = 0; x < 512; x += 5) {
      ASSERT_TRUE(same(tt_room_oak_floor_texel(x + 512, y), tt_room_oak_floor_texel(x, y))) << x << "," << y;
      ASSERT_TRUE(same(tt_room_oak_floor_texel(x, y + 512), tt_room_oak_floor_texel(x, y))) << x << "," << y;
    }
  // The rug's border stripes are colour Ca (164, 136, 96) on all four sides, shaded by F <= 1.016;
  // just outside them they are not.
  auto is_ca = [](v3 c) {
    f32 f = c.x / 164.0f;
    return f > 0.5f && f < 1.02f && fabsf(c.y - 136 * f) < 0.01f && fabsf(c.z - 96 * f) < 0.01f;
  };
  const u32 stripes[] = {0, 1, 2, 3, 9, 10, 11, 32, 33, 34};
  for (u32 m : stripes) {
    for (u32 t = 40; t < 472; t += 37) {
      EXPECT_TRUE(is_ca(tt_room_wool_texel(t, m))) << "top " << m;
      EXPECT_TRUE(is_ca(tt_room_wool_texel(t, 511 - m))) << "bottom " << m;
      EXPECT_TRUE(is_ca(tt_room_wool_texel(m, t))) << "left " << m;
      EXPECT_TRUE(is_ca(tt_room_wool_texel(511 - m, t))) << "right " << m;
    }
  }
  EXPECT_FALSE(is_ca(tt_room_wool_texel(4, 200)));
  EXPECT_FALSE(is_ca(tt_room_wool_texel(200, 35)));
  // The marquetry's centre pixel is the boss colour shaded by the grain.
  std::vector<u8> m(256 * 256 * 4);
  tt_room_marquetry_paint(m.data());
  f64 G = 0.96 + 0.04 * sin(0.7578125 * (128 - 127.5) + 1.8 * sin((128 - 127.5) / 32));
  const u8* c = &m[(128 * 256 + 128) * 4];
  EXPECT_EQ(c[0], (u8)(191 * G));
  EXPECT_EQ(c[1], (u8)(151 * G));
  EXPECT_EQ(c[2], (u8)(89 * G));
  // Panel grain: one board key a column, fourteen boards (-7 ... 6) side by side across the 1,024
  // columns.
  std::vector<u8> p(1024 * 96 * 4);
  tt_room_panel_grain_paint(p.data());
  u32 boards = 0;
  i32 last = 1 << 30;
  for (u32 x = 0; x < 1024; ++x) {
    i32 f = (i32)floor(x * 0.012188489 - 6.240506);
    if (f != last) ++boards, last = f;
  }
  EXPECT_EQ(boards, 14u);
  for (u32 i = 0; i < p.size(); i += 4) ASSERT_EQ(p[i + 3], 255);
}

TEST(TtRoomTextures, QuadraticMeanMipChain) {
  // Four texels (0, 0, 0) and (255, 255, 255) twice give 180, not 128; alpha is the rounded mean.
  std::vector<u8> chain(tt_room_mip_chain_size(2, 2, 2));
  const u8 level0[16] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0};
  memcpy(chain.data(), level0, 16);
  tt_room_srgb_mip_chain(chain.data(), 2, 2, 2);
  EXPECT_EQ(chain.size(), 20u);
  EXPECT_EQ(chain[16], 180);
  EXPECT_EQ(chain[18], 180);
  EXPECT_EQ(chain[19], 128);
  // A 5 x 3 image wraps its reads: level 1 is 2 x 1, level 2 is 1 x 1, all inside the chain.
  EXPECT_EQ(tt_room_mip_chain_size(5, 3, 3), (u64)(15 + 2 + 1) * 4);
  EXPECT_EQ(tt_room_mip_chain_size(512, 512, 9), 349524u * 4);
  std::vector<u8> odd(tt_room_mip_chain_size(5, 3, 3), 200);
  tt_room_srgb_mip_chain(odd.data(), 5, 3, 3);
  for (u8 v : odd) EXPECT_EQ(v, 200);
}
