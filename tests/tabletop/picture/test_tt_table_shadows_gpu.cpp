// The table's sun shadows and a room lamp on lavapipe through the real frame (a child process, validation silent):
// a die and a carried card over the felt under two lighting presets applied as the game applies
// them (tt_lighting_apply, sun casting shadows). For each preset the picture with shadows is
// compared with the same frame with shadows off: felt points whose ray toward that preset's sun
// meets the die or the card are darker, felt points farther than a margin from every such point
// are unchanged, each object's shadow lies on the side away from the sun, and switching the
// preset moves the shadows.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_child.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_room.h"

namespace {

constexpr u32 W = 160, H = 96;
constexpr f64 kEye[3] = {0.0, 4.2, 0.9};
constexpr f64 kFov = 50.0;
constexpr f64 kFeltHalf = 3.0;
// The die (a 0.5 cube on the felt) and the carried card (0.6 x 0.9, 0.02 thick, 0.45 up).
struct Box {
  f64 lo[3], hi[3];
};
const Box kBoxes[2] = {{{-1.0, 0.0, -0.25}, {-0.5, 0.5, 0.25}}, {{0.4, 0.45, -0.45}, {1.0, 0.47, 0.45}}};

f64 dot3(const f64* a, const f64* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void norm3(f64* v) {
  f64 l = sqrt(dot3(v, v));
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}
f64 linear_of_code(u8 c) {
  f64 s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4);
}
void cross3(const f64* a, const f64* b, f64* o) {
  o[0] = a[1] * b[2] - a[2] * b[1], o[1] = a[2] * b[0] - a[0] * b[2], o[2] = a[0] * b[1] - a[1] * b[0];
}

// Ray o + t d (t > 0) against the box; the entry distance or -1.
f64 hit_box(const Box& b, const f64 o[3], const f64 d[3]) {
  f64 t0 = -1e30, t1 = 1e30;
  for (u32 k = 0; k < 3; k++) {
    if (fabs(d[k]) < 1e-12) {
      if (o[k] < b.lo[k] || o[k] > b.hi[k]) return -1;
      continue;
    }
    f64 a = (b.lo[k] - o[k]) / d[k], c = (b.hi[k] - o[k]) / d[k];
    if (a > c) std::swap(a, c);
    t0 = fmax(t0, a), t1 = fmin(t1, c);
  }
  if (t0 > t1 || t1 < 0) return -1;
  return t0 > 0 ? t0 : 0;
}

// Which box the felt point p's ray toward the sun meets (-1 none).
i32 shadow_of(const f64 p[3], const f64 toward_sun[3]) {
  for (i32 i = 0; i < 2; i++)
    if (hit_box(kBoxes[i], p, toward_sun) >= 0) return i;
  return -1;
}

u64 box_submesh(RendererState* r, const Box& b) {
  std::vector<v3> pos, nrm;
  std::vector<v4> tan;
  std::vector<v2> uv;
  std::vector<u16> idx;
  for (u32 axis = 0; axis < 3; axis++)
    for (u32 side = 0; side < 2; side++) {
      const u32 u = (axis + 1) % 3, v = (axis + 2) % 3;
      const f64 sign = side ? 1.0 : -1.0;
      const u16 base = (u16)pos.size();
      const f64 corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
      for (u32 c = 0; c < 4; c++) {
        f64 p[3];
        p[axis] = side ? b.hi[axis] : b.lo[axis];
        p[u] = corner[c][0] ? b.hi[u] : b.lo[u];
        p[v] = corner[c][1] ? b.hi[v] : b.lo[v];
        pos.push_back(v3{(f32)p[0], (f32)p[1], (f32)p[2]});
        f32 n[3] = {0, 0, 0}, t[3] = {0, 0, 0};
        n[axis] = (f32)sign, t[u] = 1;
        nrm.push_back(v3{n[0], n[1], n[2]});
        tan.push_back(v4{t[0], t[1], t[2], 1});
        uv.push_back(v2{(f32)corner[c][0], (f32)corner[c][1]});
      }
      // (u, v, axis) is right-handed: counter-clockwise seen from +axis.
      const u16 front[6] = {0, 1, 2, 0, 2, 3}, back[6] = {0, 2, 1, 0, 3, 2};
      for (u16 k : side ? front : back) idx.push_back((u16)(base + k));
    }
  SubMeshDesc sd = {};
  sd.vertex_count = (u32)pos.size();
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = (u32)idx.size();
  return renderer_upload_submesh(r, &sd);
}

struct Preset {
  std::vector<u8> shadowed, open;
  f64 sun[3];  // from the sun into the scene
};

// A renderer on lavapipe drawing the felt, the die and the card into a W x H picture.
struct Table {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};

  Table() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "table shadows output";
    od.width = W, od.height = H;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.view_count = 1;
    d.output_target = output;
    d.output_width = W, d.output_height = H;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    d.shadows_enabled = 1;
    d.max_lights = 4;
    RendererShadowsDesc sd = {};
    sd.resolution = 1024;
    sd.cascade_count = 1;
    sd.max_distance = 6.0f;
    memcpy(&d.shadow_settings, &sd, sizeof(sd));
    r = renderer_init(&d);
    CK(r != nullptr && renderer_shadows_feature(r) != nullptr);
    if (!r || !renderer_shadows_feature(r)) {
      r = nullptr;
      return;
    }
    const Box felt = {{-kFeltHalf, -0.01, -kFeltHalf}, {kFeltHalf, 0.0, kFeltHalf}};
    RendererSubmeshInstanceDesc id = {};
    id.material = renderer_default_material(r);
    id.casts_shadow = 1;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    for (const Box& b : {felt, kBoxes[0], kBoxes[1]}) {
      id.submesh = box_submesh(r, b);
      CK(renderer_instantiate_submesh(r, &id) != 0);
    }
    CameraDesc cd = {};
    cd.pos = v3{(f32)kEye[0], (f32)kEye[1], (f32)kEye[2]};
    cd.target = v3{0, 0, 0};
    cd.fov = (f32)kFov;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  ~Table() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  std::vector<u8> picture(u32 shadows) {
    renderer_shadows_set_enabled(r, shadows);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < 3; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  }
};

// The camera ray through pixel (x, y) and the felt point it meets; false when it misses the felt,
// a box hides the point or the pixel's footprint touches a box's outline.
bool felt_point(u32 x, u32 y, f64 p[3]) {
  f64 fwd[3] = {-kEye[0], -kEye[1], -kEye[2]};
  norm3(fwd);
  const f64 ref[3] = {0, 1, 0};
  f64 right[3], up[3];
  cross3(fwd, ref, right);
  norm3(right);
  cross3(right, fwd, up);
  const f64 ty = tan(kFov * 0.5 * M_PI / 180.0), tx = ty * W / H;
  auto ray = [&](f64 px, f64 py, f64 dir[3]) {
    for (u32 c = 0; c < 3; c++) dir[c] = fwd[c] + right[c] * (2 * px / W - 1) * tx + up[c] * (1 - 2 * py / H) * ty;
  };
  f64 dir[3];
  ray(x + 0.5, y + 0.5, dir);
  if (dir[1] >= 0) return false;
  const f64 t = -kEye[1] / dir[1];
  p[0] = kEye[0] + dir[0] * t, p[1] = 0.0, p[2] = kEye[2] + dir[2] * t;
  if (fabs(p[0]) > kFeltHalf - 0.1 || fabs(p[2]) > kFeltHalf - 0.1) return false;
  for (u32 c = 0; c < 4; c++) {
    f64 dc[3];
    ray(x + (c & 1), y + (c >> 1), dc);
    for (const Box& b : kBoxes)
      if (hit_box(b, kEye, dc) >= 0) return false;
  }
  return true;
}

void table_shadows() {
  Table table;
  RendererState* r = table.r;
  if (!r) return;
  // Brassel's sun comes from -x, Hearth's from +x and +z.
  const u32 rooms[2] = {0, 2};
  Preset presets[2];
  for (u32 k = 0; k < 2; k++) {
    TableStyle style = {};
    style.room = rooms[k];
    tt_lighting_apply(r, &style, 1, 0.0f, 1.0f, 0.0f);
    renderer_set_exposure_ev100(r, 15.0f);
    const v3 l = r->scene.lights.directional[0].direction;
    presets[k].sun[0] = l.x, presets[k].sun[1] = l.y, presets[k].sun[2] = l.z;
    norm3(presets[k].sun);
    presets[k].shadowed = table.picture(1);
    presets[k].open = table.picture(0);
    CK(presets[k].shadowed.size() == (size_t)W * H * 4 && presets[k].open.size() == presets[k].shadowed.size());
    if (presets[k].shadowed.size() != (size_t)W * H * 4 || presets[k].open.size() != presets[k].shadowed.size()) return;
  }
  const f64 texel = 2.0 * renderer_shadows_feature(r)->system.input.cascade_depth_m[0] / 8.0 / 1024.0;
  std::vector<u8> dark[2];
  for (u32 k = 0; k < 2; k++) {
    const Preset& pr = presets[k];
    const f64 toward[3] = {-pr.sun[0], -pr.sun[1], -pr.sun[2]};
    // The filter's reach and the receiver offsets (five texels), stretched by the sun's slant,
    // and the pixel's own footprint.
    const f64 margin = 5.0 * texel / fabs(pr.sun[1]) + 0.04;
    u32 inside[2] = {0, 0}, darker[2] = {0, 0}, outside = 0, changed = 0;
    f64 centre[2][2] = {{0, 0}, {0, 0}};
    dark[k].assign((size_t)W * H, 0);
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        f64 p[3];
        if (!felt_point(x, y, p)) continue;
        const i32 s0 = shadow_of(p, toward);
        bool mixed = false;
        for (u32 a = 0; a < 8; a++) {
          const f64 ang = a * M_PI / 4;
          const f64 q[3] = {p[0] + margin * cos(ang), 0.0, p[2] + margin * sin(ang)};
          mixed |= shadow_of(q, toward) != s0;
        }
        const size_t at = ((size_t)y * W + x) * 4 + 1;
        const i32 got = pr.shadowed[at], open = pr.open[at];
        if (got + 6 < open) dark[k][(size_t)y * W + x] = 1;
        if (mixed) continue;
        if (s0 >= 0) {
          inside[s0]++;
          darker[s0] += got + 6 < open;
          centre[s0][0] += p[0], centre[s0][1] += p[2];
        } else {
          outside++;
          if (abs(got - open) > 2 && changed++ < 8) fprintf(stderr, "preset %u: felt pixel %u,%u changed %d -> %d outside every shadow\n", k, x, y, open, got);
        }
      }
    fprintf(stderr, "preset %u: margin %.3f, sun (%.3f, %.3f, %.3f), die shadow %u/%u darker, card shadow %u/%u darker, %u lit felt pixels (%u changed)\n", k, margin,
            pr.sun[0], pr.sun[1], pr.sun[2], darker[0], inside[0], darker[1], inside[1], outside, changed);
    for (u32 b = 0; b < 2; b++) {
      CK(inside[b] >= 10 && darker[b] == inside[b]);
      if (!inside[b]) continue;
      // The footprint's centre lies past the object's centre, away from the sun.
      const f64 cx = centre[b][0] / inside[b] - 0.5 * (kBoxes[b].lo[0] + kBoxes[b].hi[0]);
      const f64 cz = centre[b][1] / inside[b] - 0.5 * (kBoxes[b].lo[2] + kBoxes[b].hi[2]);
      CK(cx * pr.sun[0] + cz * pr.sun[2] > 0.05);
    }
    CK(outside > 2000 && changed == 0);
  }
  // The preset switch moves the shadows: each preset darkens felt the other leaves lit.
  u32 only[2] = {0, 0};
  for (size_t i = 0; i < (size_t)W * H; i++) {
    only[0] += dark[0][i] && !dark[1][i];
    only[1] += dark[1][i] && !dark[0][i];
  }
  fprintf(stderr, "darkened only under the first preset %u, only under the second %u\n", only[0], only[1]);
  CK(only[0] > 100 && only[1] > 100);
}



// The hearth-side lamp of the room (a point light made the way the room makes its lamps) over the
// felt with neither sun nor ambient: each felt pixel it reaches shows the standard surface's
// point-light formula, (Lambert + GGX at roughness 1) x colour x intensity x pre-exposure / pi x
// n.l x window(d) / d^2, window(d) = clamp(1 - (d / R)^4, 0, 1)^2; with the lamp destroyed the
// felt is black again.
void table_lamp() {
  Table table;
  RendererState* r = table.r;
  if (!r) return;
  RendererDirectionalLight sun = {};
  sun.direction = v3{0, -1, 0};
  renderer_set_directional_lights(r, &sun, 1);
  RendererSceneSettings scene = {};
  renderer_set_scene_settings(r, &scene);
  const f64 ev100 = 16.0;
  renderer_set_exposure_ev100(r, (f32)ev100);
  TtRoomLightDesc lamp = {};
  lamp.position = v3{-0.1f, 1.1f, 0.28f};
  lamp.radius = 2.85f;
  lamp.color = v3{1.0f, 0.91f, 0.77f};
  lamp.intensity = 145000.0f;
  const u64 light = tt_room_light_create(r, &lamp);
  CK(light != 0);
  const std::vector<u8> lit = table.picture(0);
  tt_room_light_destroy(r, light);
  const std::vector<u8> dark = table.picture(0);
  CK(lit.size() == (size_t)W * H * 4 && dark.size() == lit.size());
  if (lit.size() != (size_t)W * H * 4 || dark.size() != lit.size()) return;
  const f64 pre = 0.8333333 / exp2(ev100);
  const f64 colour[3] = {1.0, pow((0.91 + 0.055) / 1.055, 2.4), pow((0.77 + 0.055) / 1.055, 2.4)};
  const f64 L[3] = {lamp.position.x, lamp.position.y, lamp.position.z};
  u32 compared = 0, off = 0, black = 0;
  f64 worst = 0, sum = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 p[3];
      if (!felt_point(x, y, p)) continue;
      const size_t at = ((size_t)y * W + x) * 4;
      black += dark[at] == 0 && dark[at + 1] == 0 && dark[at + 2] == 0;
      f64 l[3] = {L[0] - p[0], L[1] - p[1], L[2] - p[2]}, v[3] = {kEye[0] - p[0], kEye[1] - p[1], kEye[2] - p[2]};
      const f64 d = sqrt(dot3(l, l));
      norm3(l), norm3(v);
      const f64 q = d / lamp.radius, window = q < 1 ? (1 - q * q * q * q) * (1 - q * q * q * q) : 0.0;
      const f64 ndl = l[1], ndv = v[1];
      f64 h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
      norm3(h);
      const f64 vdh = fmax(dot3(v, h), 0.0);
      const f64 spec = M_PI * (1.0 / M_PI) * (0.5 / (ndl + ndv)) * (0.04 + 0.96 * pow(1 - vdh, 5));
      for (u32 k = 0; k < 3; k++) {
        const f64 want = (1.0 + spec) * colour[k] * lamp.intensity * pre / M_PI * ndl * window / (d * d);
        if (want < 0.05 || want > 0.9) continue;
        const f64 got = linear_of_code(lit[at + k]), err = fabs(got - want) / want;
        compared++;
        sum += err;
        worst = fmax(worst, err);
        if (err > 0.1 && off++ < 8) fprintf(stderr, "felt pixel %u,%u channel %u: %.4f, want %.4f\n", x, y, k, got, want);
      }
    }
  fprintf(stderr, "lamp: %u channels compared, mean relative error %.4f, worst %.4f, %u off by more than 10 %%; %u felt pixels black without it\n",
          compared, compared ? sum / compared : 0.0, worst, off, black);
  CK(compared > 3000 && off == 0 && black > 5000);
}

}  // namespace

TEST(TtTableShadowsGpu, DieAndCardShadowsFallAwayFromEachPresetsSun) { EXPECT_EQ(renderer_child(table_shadows, W, H), 0); }
TEST(TtTableShadowsGpu, TheLampLightsTheFeltByThePointLightFormula) { EXPECT_EQ(renderer_child(table_lamp, W, H), 0); }
