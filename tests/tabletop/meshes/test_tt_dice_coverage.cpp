// The die meshes drawn on lavapipe through the real frame (one sample, the default material, the
// validation layer silent): from a fixed camera each kind covers exactly the pixels whose centres
// lie inside the 2D convex hull (scipy.spatial.ConvexHull) of its hull points' projections, centres
// within 1e-3 px of the outline left out: the renderer's mesh against the solid qhull describes.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"
#include "tt_picture_scene.h"

namespace {

constexpr u32 kW = 96, kH = 72;
constexpr f32 kScale = 16.0f;  // a power of two: the CPU's scaled points are exact
const u32 kSides[8] = {2, 4, 6, 8, 10, 12, 20, 100};

// Named in the parent before the fork, so that the child writes where the parent reads.
std::string g_prefix;
std::string input_path(u32 sides) { return g_prefix + "_d" + std::to_string(sides); }

void draw_dice() {
  TtPictureScene s(kW, kH, "dice coverage output");
  RendererState* r = s.r;
  CK(r && (renderer_default_material(r) >> 32));
  if (!r) return;
  Camera cam = s.camera_at(v3{0.42f, 0.66f, 0.81f}, 40.0f);
  Arena* arena = ARENA_CREATE(MB(16), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  for (u32 sides : kSides) {
    TtDieShape shape;
    CK(tt_die_hull_build(&shape, sides, &allocator));
    u64 mesh = tt_die_mesh_build(r, nullptr, &shape, shape.hull);
    CK(mesh >> 32);
    std::vector<u8> img = s.draw(mesh, renderer_default_material(r), kScale, &cam);
    if (img.empty()) continue;
    // The hull points on the screen, and the drawn pixels (anything but the black clear).
    v3 points[TT_DIE_MAX_POINTS];
    u32 count = tt_die_points(sides, points, false);
    std::vector<u8> raw(12);
    const u32 head[3] = {kW, kH, count};
    memcpy(raw.data(), head, 12);
    for (u32 i = 0; i < count; ++i) {
      f32 sp[2];
      camera_world_to_screen(&cam.view_proj, v3{points[i].x * kScale, points[i].y * kScale, points[i].z * kScale},
                             (f32)kW, (f32)kH, sp);
      const f64 xy[2] = {sp[0], sp[1]};
      raw.insert(raw.end(), (const u8*)xy, (const u8*)xy + 16);
    }
    for (u32 p = 0; p < kW * kH; ++p) raw.push_back(img[4 * p] || img[4 * p + 1] || img[4 * p + 2]);
    tt_write_file(input_path(sides), raw.data(), raw.size());
  }
  arena_destroy(arena);
}

TEST(TtDiceCoverage, EachKindCoversTheConvexHullOfItsPoints) {
  g_prefix = tt_temp_path("tt_die_cover");
  EXPECT_EQ(renderer_child(draw_dice, kW, kH), 0);
  for (u32 sides : kSides) {
    SCOPED_TRACE(testing::Message() << "d" << sides);
    std::string path = input_path(sides);
    std::string out = tt_run_reference("coverage", path);
    unlink(path.c_str());
    fprintf(stderr, "d%u: %s", sides, out.c_str());
    std::istringstream words(out);
    std::string word;
    i64 compared = -1, inside = -1, wrong = -1;
    while (words >> word) {
      if (word == "compared") words >> compared;
      else if (word == "inside") words >> inside;
      else if (word == "wrong") words >> wrong;
    }
    EXPECT_EQ(wrong, 0) << out;
    EXPECT_GT(inside, 200) << out;  // the die fills a good part of the frame
    EXPECT_GT(compared, (i64)(kW * kH) - 200) << out;
  }
}

}  // namespace
