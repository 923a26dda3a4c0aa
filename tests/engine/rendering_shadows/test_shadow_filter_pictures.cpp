// The sun's shadow filters on lavapipe through the real frame (validation silent) against pictures
// of the same scene kept in tests/data/shadow_filter/ (P5 greyscale: the green channel of the
// sRGB output). The scene: squares hanging at three heights over a plane (one low, one high, one
// turned), under a tilted sun, seen by a camera over two cascades; drawn with the soft shadows at
// two source angles (16 blocker-search taps, then 32 filter taps) and with the three comparison
// kernels (1, 4 and 9 taps). Each kept picture came from an earlier build of the lit pass, so the
// comparison shows what a change of the shadow lookup did to the picture: nearly every pixel the
// same code, and the few that moved (taps landing on the other side of a texel edge, a decision
// taken early) within a small part of their shadow's depth. With QX_SHADOW_FILTER_PICTURES_WRITE
// naming a folder, the pictures are written there instead of compared.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "shadow_test_scene.h"

namespace {

constexpr u32 W = 128, H = 96;

RendererShadowsDesc filter_shadows() {
  RendererShadowsDesc sd = {};
  sd.resolution = 512;
  sd.cascade_count = 2;
  sd.max_distance = 12.0f;
  return sd;
}

struct Scene : ShadowTestRenderer {
  Scene() : ShadowTestRenderer("shadow filter output", W, H, filter_shadows()) {
    if (!r) return;
    u64 square = 0, two_sided = 0;
    squares(&square, &two_sided);
    CK(caster(square, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {6, 6, 1}}) != 0);
    // Low (a sharp shadow), high (a wide penumbra) and turned 30 degrees about z.
    const RendererTransform slabs[3] = {{{1.2f, -0.6f, 0.15f}, {0, 0, 0, 1}, {0.4f, 0.4f, 1}},
                                        {{-1.2f, 0.4f, 1.1f}, {0, 0, 0, 1}, {0.5f, 0.7f, 1}},
                                        {{0.5f, 2.0f, 0.5f}, {0, 0, 0.2588190f, 0.9659258f}, {0.45f, 0.3f, 1}}};
    for (const RendererTransform& t : slabs) CK(caster(two_sided, t) != 0);
    CameraDesc cd = {};
    cd.pos = v3{0.0f, -1.6f, 3.6f};
    cd.target = v3{0.0f, 0.4f, 0.0f};
    cd.fov = 55.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  // The green channel of the frame's output with the sun's source angle and shadow filter.
  std::vector<u8> picture(f32 source_angle_deg, u32 filter) {
    RendererDirectionalLight l = {};
    l.direction = v3{0.35f, 0.25f, -0.9f};
    const f32 len = sqrtf(l.direction.x * l.direction.x + l.direction.y * l.direction.y + l.direction.z * l.direction.z);
    l.direction = v3{l.direction.x / len, l.direction.y / len, l.direction.z / len};
    l.color = v3{1, 1, 1};
    l.intensity = 1.0f;
    l.cast_shadows = 1;
    l.source_angle_deg = source_angle_deg;
    renderer_set_directional_lights(r, &l, 1);
    RendererSceneSettings ss = {};
    ss.ambient = ColorF32{1, 1, 1, 1};
    ss.ambient_intensity = 0.2f;
    renderer_set_scene_settings(r, &ss);
    renderer_shadows_set_filter(r, filter);
    renderer_set_exposure_ev100(r, 0.0f);
    std::vector<u8> rgba = draw_and_read(), g;
    if (rgba.size() != (size_t)W * H * 4) return g;
    for (size_t i = 0; i < (size_t)W * H; i++) g.push_back(rgba[i * 4 + 1]);
    return g;
  }
};

bool write_pgm(const std::string& path, const std::vector<u8>& g) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fprintf(f, "P5\n%u %u\n255\n", W, H);
  bool ok = fwrite(g.data(), 1, g.size(), f) == g.size();
  return fclose(f) == 0 && ok;
}

std::vector<u8> read_pgm(const std::string& path) {
  std::vector<u8> g;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return g;
  u32 w = 0, h = 0, max = 0;
  if (fscanf(f, "P5 %u %u %u", &w, &h, &max) == 3 && w == W && h == H && max == 255 && fgetc(f) == '\n') {
    g.resize((size_t)W * H);
    if (fread(g.data(), 1, g.size(), f) != g.size()) g.clear();
  }
  fclose(f);
  return g;
}

struct Case {
  const char* name;
  f32 source_angle_deg;  // 0: the comparison kernel
  u32 filter;            // ShadowFilterQuality
};
// In drawing order (the soft shadows' per-frame rotation follows the frame counter).
const Case kCases[] = {{"soft_2deg", 2.0f, SHADOW_FILTER_HIGH},
                       {"soft_8deg", 8.0f, SHADOW_FILTER_HIGH},
                       {"kernel_9", 0.0f, SHADOW_FILTER_HIGH},
                       {"kernel_4", 0.0f, SHADOW_FILTER_LOW},
                       {"kernel_1", 0.0f, SHADOW_FILTER_HARD}};

void filter_pictures() {
  Scene s;
  if (!s.r) return;
  const char* write_dir = getenv("QX_SHADOW_FILTER_PICTURES_WRITE");
  const std::string dir = std::string(qx_src("@QX_SOURCE_DIR@" "/tests/data/shadow_filter/"));
  // The darkest and brightest codes of the plane: a shadow's full depth.
  u32 darkest = 255, brightest = 0;
  for (const Case& c : kCases) {
    const std::vector<u8> got = s.picture(c.source_angle_deg, c.filter);
    CK(got.size() == (size_t)W * H);
    if (got.size() != (size_t)W * H) return;
    if (write_dir) {
      CK(write_pgm(std::string(write_dir) + "/" + c.name + ".pgm", got));
      continue;
    }
    const std::vector<u8> want = read_pgm(dir + c.name + ".pgm");
    CK(want.size() == got.size());
    if (want.size() != got.size()) return;
    u32 shadowed = 0, moved = 0, moved_far = 0, worst = 0;
    u64 sum = 0;
    for (size_t i = 0; i < got.size(); i++) {
      darkest = want[i] < darkest ? want[i] : darkest;
      brightest = want[i] > brightest ? want[i] : brightest;
    }
    const u32 depth = brightest > darkest ? brightest - darkest : 1;
    for (size_t i = 0; i < got.size(); i++) {
      const u32 d = got[i] > want[i] ? got[i] - want[i] : want[i] - got[i];
      shadowed += want[i] + depth / 4 < brightest;
      moved += d > 1;
      moved_far += d * 8 > depth;  // more than an eighth of the shadow's depth
      worst = d > worst ? d : worst;
      sum += d;
    }
    fprintf(stderr, "%s: %u shadowed pixels, %u moved by more than 1 code, %u by more than %u / 8, worst %u, mean %.4f\n", c.name,
            shadowed, moved, moved_far, depth, worst, (f64)sum / got.size());
    // The scene has shadows to compare, and the picture stays what it was.
    CK(shadowed > 400);
    CK(moved * 100 <= shadowed);
    CK(moved_far * 400 <= shadowed);
    CK((f64)sum / got.size() < 0.1);
  }
}

}  // namespace

TEST(ShadowFilterPictures, EveryFilterKeepsItsPicture) { EXPECT_EQ(renderer_child(filter_pictures, W, H), 0); }
