// Pieces of the library drawn on lavapipe through the real frame (one sample, validation silent):
// the d6 in an atlas palette material, seen along each face normal, shows as many dark pips
// (scipy.ndimage.label) as the value that face carries; a card seen from above covers exactly the
// pixels inside the projection of its mesh (a convex solid: scipy's ConvexHull of the projected
// vertices), centres within 1e-3 px of the outline left out.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"
#include "tt_picture_scene.h"

namespace {

constexpr u32 kW = 128, kH = 128;
std::string g_prefix;
std::string face_path(u32 face) { return g_prefix + "_face" + std::to_string(face); }
std::string card_path() { return g_prefix + "_card"; }

// The d6's faces as the library builds them: +y 6, -y 1, +x 3, -x 4, +z 2, -z 5.
const v3 kNormals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
const u32 kValues[6] = {6, 1, 3, 4, 2, 5};

void draw_pieces() {
  TtPictureScene s(kW, kH, "piece picture output");
  RendererState* r = s.r;
  CK(r && (renderer_default_material(r) >> 32));
  if (!r) return;
  // The d6 in the library's ivory with the piece atlas as its albedo (as the palette's atlas clones
  // are made), scaled to fill about half the frame.
  const u64 d6 = tt_mesh_make_d6(r, kNormals, kValues, 0);
  const GpuTexture atlas = tt_piece_atlas_build(nullptr);
  const u64 ivory = renderer_clone_material(r, renderer_default_material(r));
  const TtPaletteEntry& pe = kTtPalette[8];
  material_set_color(r, ivory, "color", ColorF32{pe.color[0], pe.color[1], pe.color[2], pe.color[3]});
  material_set_texture(r, ivory, "albedo", atlas);
  CK((d6 >> 32) && (ivory >> 32) && (atlas >> 32));
  const f32 scale = 10.0f;
  for (u32 face = 0; face < 6; ++face) {
    // Along the face normal (a hair off the vertical for the top and bottom faces), lit head-on.
    v3 n = kNormals[face];
    v3 eye = {n.x * 1.6f, n.y * 1.6f, n.z * 1.6f + (n.y != 0 ? 0.002f : 0.0f)};
    RendererDirectionalLight light = {};
    light.direction = v3{-n.x, -n.y, -n.z};
    light.color = v3{1, 1, 1};
    light.intensity = 120000;
    renderer_set_directional_lights(r, &light, 1);
    Camera cam = s.camera_at(eye, 40.0f);
    std::vector<u8> img = s.draw(d6, ivory, scale, &cam);
    if (img.empty()) continue;
    std::vector<u8> raw(8);
    const u32 head[2] = {kW, kH};
    memcpy(raw.data(), head, 8);
    for (u32 p = 0; p < kW * kH; ++p)
      raw.push_back((u8)((54u * img[4 * p] + 183u * img[4 * p + 1] + 19u * img[4 * p + 2]) >> 8));
    tt_write_file(face_path(face), raw.data(), raw.size());
  }
  // A card from above (a little off the vertical) with the default material.
  Arena* arena = ARENA_CREATE(MB(4), KB(64));
  SubMeshDesc sd = {};
  const v3 half = {0.0315f, 0.0012f, 0.044f};
  tt_mesh_fill_card(&sd, arena, half, TtRect{0, 0, 128, 180}, TtRect{0, 720, 128, 900}, TtRect{0, 0, 1, 1});
  const u64 card = renderer_upload_submesh(r, &sd);
  CK(card >> 32);
  const f32 card_scale = 8.0f;
  Camera cam = s.camera_at(v3{0.05f, 1.3f, 0.25f}, 40.0f);
  std::vector<u8> img = s.draw(card, renderer_default_material(r), card_scale, &cam);
  if (!img.empty()) {
    std::vector<u8> raw(12);
    const u32 head[3] = {kW, kH, sd.vertex_count};
    memcpy(raw.data(), head, 12);
    for (u32 i = 0; i < sd.vertex_count; ++i) {
      const v3 p = sd.positions[i];
      f32 xy[2];
      camera_world_to_screen(&cam.view_proj, v3{p.x * card_scale, p.y * card_scale, p.z * card_scale}, (f32)kW,
                             (f32)kH, xy);
      const f64 d[2] = {xy[0], xy[1]};
      raw.insert(raw.end(), (const u8*)d, (const u8*)d + 16);
    }
    for (u32 p = 0; p < kW * kH; ++p) raw.push_back(img[4 * p] || img[4 * p + 1] || img[4 * p + 2]);
    tt_write_file(card_path(), raw.data(), raw.size());
  }
  arena_destroy(arena);
}

i64 number_after(const std::string& text, const char* word) {
  std::istringstream words(text);
  std::string token;
  while (words >> token)
    if (token == word) {
      i64 v = -1;
      words >> v;
      return v;
    }
  return -1;
}

}  // namespace

TEST(TtPiecePictures, DiePipsAndCardCoverage) {
  g_prefix = tt_temp_path("tt_piece_pic");
  EXPECT_EQ(renderer_child(draw_pieces, kW, kH), 0);
  for (u32 face = 0; face < 6; ++face) {
    std::string path = face_path(face), out = tt_run_reference("blobs", path);
    unlink(path.c_str());
    EXPECT_EQ(number_after(out, "blobs"), (i64)kValues[face]) << "face " << face << ": " << out;
  }
  std::string path = card_path(), out = tt_run_reference("coverage", path);
  unlink(path.c_str());
  EXPECT_EQ(number_after(out, "wrong"), 0) << out;
  EXPECT_GT(number_after(out, "inside"), 1000) << out;
}
