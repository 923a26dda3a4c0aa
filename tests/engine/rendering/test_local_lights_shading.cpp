// The standard surface lit through the light clusters, on lavapipe through the real frame (validation
// and synchronization validation silent): a white plane under one point, one spot and one rect
// light, no sun and no ambient, equals per pixel (within 2 codes after the neutral final chain) a
// CPU reference of the documented formulas: the point and spot lights with the GGX and Lambert
// terms, the distance window and the spot's cone factor; the rect light from a numerical area
// integral of the same BRDF x cos x cos / r^2 over the rectangle (an independent form of the
// program's clipped edge sum and of its LTC specular with the two 64 x 64 tables). A light destroyed leaves the picture without it, and pixels beyond every
// radius stay black.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/local_lights.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

constexpr u32 W = 96, H = 64;
constexpr f64 kEye[3] = {0.0, 0.0, 6.0};
constexpr f64 kPlaneHalf = 3.0;

f64 dot3(const f64* a, const f64* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void norm3(f64* v) {
  f64 l = sqrt(dot3(v, v));
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}
f64 linear_of(f64 srgb) { return srgb <= 0.04045 ? srgb / 12.92 : pow((srgb + 0.055) / 1.055, 2.4); }
f64 small_float(f64 v, u32 mbits) {
  if (!(v > 0)) return 0;
  int e;
  frexp(v, &e);
  f64 q = ldexp(1.0, e - 1 - (int)mbits);
  if (e - 1 < -14) q = ldexp(1.0, -14 - (int)mbits);
  return nearbyint(v / q) * q;
}
u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

// The plane z = 0 hit by the ray through target point (x, y) (y down).
bool hit_plane(f64 x, f64 y, f64 p[3]) {
  f64 ty = tan(25.0 * M_PI / 180.0), tx = ty * W / H;
  f64 d[3] = {(2 * x / W - 1) * tx, (1 - 2 * y / H) * ty, -1};
  f64 t = -kEye[2] / d[2];
  for (u32 k = 0; k < 3; k++) p[k] = kEye[k] + d[k] * t;
  return fabs(p[0]) <= kPlaneHalf && fabs(p[1]) <= kPlaneHalf;
}

// The plane's material: metallic and perceptual roughness (its colour is white).
struct Surface {
  f64 metallic = 0.0, roughness = 1.0;
};
Surface g_surface;

f64 window(f64 d, f64 radius) {
  f64 q = d / radius, w = fmin(fmax(1 - q * q * q * q, 0.0), 1.0);
  return w * w;
}

struct Light {
  u32 kind;  // 0 point, 1 spot, 2 rect
  f64 pos[3], radius, color[3], intensity;
  f64 dir[3], outer, inner;
  f64 right[3], up[3], half_w, half_h;
  bool live;
};

// The white Lambert term plus pi x the GGX specular (D V F) toward direction l (any length).
f64 brdf(const f64 n[3], const f64 v[3], const f64 l_in[3], f64 a2, f64 ndv, f64 f0) {
  const f64 diffuse = 1.0 - g_surface.metallic;
  f64 l[3] = {l_in[0], l_in[1], l_in[2]};
  norm3(l);
  f64 ndl = dot3(n, l);
  if (ndl <= 0) return 0;
  f64 h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
  norm3(h);
  f64 ndh = fmax(dot3(n, h), 0), vdh = fmax(dot3(v, h), 0);
  f64 dd = ndh * ndh * (a2 - 1) + 1, D = a2 / (M_PI * dd * dd);
  f64 V = 0.5 / (ndl * sqrt(ndv * ndv * (1 - a2) + a2) + ndv * sqrt(ndl * ndl * (1 - a2) + a2));
  f64 F = f0 + (1 - f0) * pow(1 - vdh, 5);
  return diffuse + M_PI * D * V * F;
}

// The lit colour (pre-exposed) of the white, non-metal, roughness-1 plane at p under the lights.
void shade(const std::vector<Light>& lights, f64 exposure, const f64 p[3], f64 out[3]) {
  const f64 n[3] = {0, 0, 1};
  f64 v[3] = {kEye[0] - p[0], kEye[1] - p[1], kEye[2] - p[2]};
  norm3(v);
  const f64 a = g_surface.roughness * g_surface.roughness, a2 = a * a, ndv = fmax(dot3(n, v), 1e-4);
  const f64 f0 = 0.04 + (1.0 - 0.04) * g_surface.metallic;
  out[0] = out[1] = out[2] = 0;
  for (const Light& L : lights) {
    if (!L.live) continue;
    const f64 scale = L.intensity * exposure / M_PI;
    if (L.kind == 2) {
      // The integral over the rectangle of BRDF x cos_surface x cos_emitter / r^2.
      f64 rel[3] = {p[0] - L.pos[0], p[1] - L.pos[1], p[2] - L.pos[2]};
      if (dot3(rel, L.dir) <= 0) continue;
      f64 u = fmin(fmax(dot3(rel, L.right) / L.half_w, -1.0), 1.0) * L.half_w;
      f64 w = fmin(fmax(dot3(rel, L.up) / L.half_h, -1.0), 1.0) * L.half_h;
      f64 nearest[3];
      for (u32 k = 0; k < 3; k++) nearest[k] = L.pos[k] + L.right[k] * u + L.up[k] * w - p[k];
      f64 win = window(sqrt(dot3(nearest, nearest)), L.radius);
      if (win <= 0) continue;
      const u32 steps = 24;
      f64 sum = 0, da = (2 * L.half_w / steps) * (2 * L.half_h / steps);
      for (u32 i = 0; i < steps; i++)
        for (u32 j = 0; j < steps; j++) {
          f64 su = (-1 + (2 * i + 1.0) / steps) * L.half_w, sv = (-1 + (2 * j + 1.0) / steps) * L.half_h, y[3];
          for (u32 k = 0; k < 3; k++) y[k] = L.pos[k] + L.right[k] * su + L.up[k] * sv - p[k];
          f64 r2 = dot3(y, y), r = sqrt(r2);
          f64 cx = dot3(n, y) / r, cy = -dot3(L.dir, y) / r;
          if (cx > 0 && cy > 0) sum += brdf(n, v, y, a2, ndv, f0) * cx * cy / r2 * da;
        }
      for (u32 k = 0; k < 3; k++) out[k] += sum * L.color[k] * scale * win;
      continue;
    }
    f64 l[3] = {L.pos[0] - p[0], L.pos[1] - p[1], L.pos[2] - p[2]};
    f64 d2 = dot3(l, l), d = sqrt(d2);
    norm3(l);
    f64 ndl = dot3(n, l);
    if (ndl <= 0) continue;
    f64 att = window(d, L.radius) / fmax(d2, 1e-4);
    if (L.kind == 1) {
      f64 a = fmax(cos(L.inner) - cos(L.outer), 1e-4);
      f64 s = fmin(fmax((-dot3(l, L.dir) - cos(L.outer)) / a, 0.0), 1.0);
      att *= s * s;
    }
    for (u32 k = 0; k < 3; k++) out[k] += brdf(n, v, l, a2, ndv, f0) * L.color[k] * scale * att * ndl;
  }
}

RendererLocalLightDesc to_desc(const Light& L, const f32 srgb[3]) {
  RendererLocalLightDesc d = {};
  d.position = {(f32)L.pos[0], (f32)L.pos[1], (f32)L.pos[2]};
  d.radius = (f32)L.radius;
  d.color = {srgb[0], srgb[1], srgb[2]};
  d.intensity = (f32)L.intensity;
  d.direction = {(f32)L.dir[0], (f32)L.dir[1], (f32)L.dir[2]};
  if (L.kind == 1) d.outer_angle = (f32)L.outer, d.inner_angle = (f32)L.inner;
  if (L.kind == 2) {
    d.kind = 1;
    d.up = {(f32)L.up[0], (f32)L.up[1], (f32)L.up[2]};
    d.width = (f32)(2 * L.half_w), d.height = (f32)(2 * L.half_h);
  }
  return d;
}

struct Scene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};

  explicit Scene(u32 max_lights = 8) {
    const Surface& m_surface = g_surface;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "light shading output";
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
    d.max_lights = max_lights;
    r = renderer_init(&d);
    std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
    std::vector<v4> tan(4, v4{1, 0, 0, 1});
    std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
    SubMeshDesc sd = {};
    sd.vertex_count = 4;
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = 6;
    u64 quad = renderer_upload_submesh(r, &sd);
    u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_float(r, m, "metallic", (f32)m_surface.metallic);
    material_set_float(r, m, "smoothness", (f32)(1.0 - m_surface.roughness));
    RendererSubmeshInstanceDesc id = {};
    id.submesh = quad;
    id.material = m;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {(f32)kPlaneHalf, (f32)kPlaneHalf, 1}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
    renderer_set_directional_lights(r, nullptr, 0);
    RendererSceneSettings ss = {};
    renderer_set_scene_settings(r, &ss);
    renderer_set_exposure_ev100(r, 0.0f);
    CameraDesc cd = {};
    cd.pos = v3{(f32)kEye[0], (f32)kEye[1], (f32)kEye[2]};
    cd.target = v3{0.0f, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  ~Scene() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  void frames(u32 n) {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  }
};

// Compares the picture with the reference; returns the pixels off by more than 2 codes.
u32 compare(Scene& s, const std::vector<Light>& lights, const char* what, u32* lit_pixels, u32* dark_outside) {
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return W * H;
  const f64 exposure = renderer_get_exposure(s.r);
  u32 bad = 0, worst = 0;
  *lit_pixels = 0, *dark_outside = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 p[3], pc[3];
      bool on = hit_plane(x + 0.5, y + 0.5, p);
      bool edge = false;
      for (u32 c = 0; c < 4; c++) edge |= hit_plane(x + (c & 1), y + (c >> 1), pc) != on;
      if (edge) continue;
      f64 want[3] = {0, 0, 0};
      if (on) shade(lights, exposure, p, want);
      bool beyond = true;
      for (const Light& L : lights) {
        f64 dl[3] = {p[0] - L.pos[0], p[1] - L.pos[1], p[2] - L.pos[2]};
        beyond &= !L.live || sqrt(dot3(dl, dl)) > L.radius + fmax(L.half_w, L.half_h);
      }
      u32 sum = 0;
      for (u32 k = 0; k < 3; k++) {
        u8 code = srgb_code(small_float(want[k], k < 2 ? 6 : 5));
        u8 got = img[(y * W + x) * 4 + k];
        sum += got;
        u32 diff = got > code ? got - code : code - got;
        worst = diff > worst ? diff : worst;
        if (diff > 2 && bad++ < 12) fprintf(stderr, "%s: pixel %u,%u channel %u: %u, want %u\n", what, x, y, k, got, code);
      }
      if (sum > 30) ++*lit_pixels;
      if (on && beyond && sum == 0) ++*dark_outside;
    }
  fprintf(stderr, "%s: worst %u codes, %u lit pixels, %u dark beyond every radius\n", what, worst, *lit_pixels, *dark_outside);
  return bad;
}

void lights_scene_with(u32 max_lights) {
  Scene s(max_lights);
  RendererState* r = s.r;
  CK(r && renderer_find_feature(r, "qx_lights") != 0);
  std::vector<Light> lights(3);
  Light& point = lights[0];
  point = {};
  point.kind = 0, point.pos[0] = -1.6, point.pos[1] = 0.9, point.pos[2] = 0.7, point.radius = 2.0, point.intensity = 1.6;
  Light& spot = lights[1];
  spot = {};
  spot.kind = 1, spot.pos[0] = 0.2, spot.pos[1] = -1.0, spot.pos[2] = 1.2, spot.radius = 3.0, spot.intensity = 2.5;
  spot.dir[2] = -1, spot.outer = 0.6, spot.inner = 0.3;
  Light& rect = lights[2];
  rect = {};
  rect.kind = 2, rect.pos[0] = 1.8, rect.pos[1] = 0.8, rect.pos[2] = 0.8, rect.radius = 2.5, rect.intensity = 2.0;
  rect.dir[2] = -1, rect.up[1] = 1, rect.right[0] = 1, rect.half_w = 0.5, rect.half_h = 0.3;
  // right = direction x up = (0, 0, -1) x (0, 1, 0) = (1, 0, 0).
  const f32 srgb[3][3] = {{1.0f, 0.9f, 0.7f}, {0.6f, 0.8f, 1.0f}, {1.0f, 1.0f, 1.0f}};
  u64 handles[3];
  for (u32 i = 0; i < 3; i++) {
    for (u32 k = 0; k < 3; k++) lights[i].color[k] = linear_of(srgb[i][k]);
    lights[i].live = true;
    RendererLocalLightDesc d = to_desc(lights[i], srgb[i]);
    handles[i] = renderer_create_local_light(r, &d);
    CK(handles[i] != 0);
  }
  s.frames(3);
  // The LTC tables are published and read back (after the frames that uploaded them) as the fit's texels (four 32-bit floats each).
  const u32 feature = renderer_find_feature(r, "qx_lights");
  const LocalLightsFeature* lf = (const LocalLightsFeature*)renderer_feature_user_data(r, feature);
  CK(lf && lf->ltc_mat && lf->ltc_amp);
  if (lf && lf->ltc_mat && lf->ltc_amp) {
    std::vector<u8> mat = gpu_test_read_texture(lf->ltc_mat, 0, 0, 16), amp = gpu_test_read_texture(lf->ltc_amp, 0, 0, 16);
    CK(mat.size() == 64 * 64 * 16 && amp.size() == 64 * 64 * 16);
    if (mat.size() == 64 * 64 * 16 && amp.size() == 64 * 64 * 16) {
      f32 m0[4], a0[4], last[4];
      memcpy(m0, mat.data(), 16), memcpy(a0, amp.data(), 16), memcpy(last, &mat[mat.size() - 16], 16);
      CK(m0[0] == 1.0f && m0[1] == 0.0f && m0[2] == 0.0f && fabsf(m0[3] - 2e-5f) < 6e-8f);
      CK(a0[0] == 1.0f && a0[1] == 0.0f && a0[2] == 0.0f && a0[3] == 0.0f);
      for (u32 k = 0; k < 4; k++) CK(last[k] == local_light_half_to_float(k_ltc_mat_half[LOCAL_LIGHTS_LTC_VALUES - 4 + k]));
    }
  }
  u32 lit = 0, dark = 0;
  CK(compare(s, lights, "three lights", &lit, &dark) == 0);
  CK(lit > W * H / 10 && dark > 50);
  // The point light destroyed: its corner goes dark, the others stay.
  renderer_destroy_local_light(r, handles[0]);
  lights[0].live = false;
  s.frames(2);
  u32 lit2 = 0;
  CK(compare(s, lights, "point light destroyed", &lit2, &dark) == 0);
  CK(lit2 < lit);
}

// The lit programs read a small light table from a uniform block and a large one (past its 128
// rows, the rect's extra row among them) from the light buffer: both tables give the reference.
void lights_scene() { lights_scene_with(8); }
void lights_scene_large_table() { lights_scene_with(200); }

TEST(LocalLightsShading, PlaneUnderPointSpotAndRectMatchesTheReference) {
  EXPECT_EQ(renderer_child(lights_scene, W, H), 0);
  EXPECT_EQ(renderer_child(lights_scene_large_table, W, H), 0);
}

}  // namespace

namespace {

// A smooth metal plane under a rect light: the specular lobe dominates, so the picture follows the
// LTC fit; it must stay within 7 % of the brute-force integral of the GGX lobe over the rectangle
// where the light is bright.
void rect_on_metal() {
  g_surface.metallic = 1.0, g_surface.roughness = 0.5;
  Scene s;
  std::vector<Light> lights(1);
  Light& rect = lights[0];
  rect = {};
  rect.kind = 2, rect.pos[0] = 0.3, rect.pos[1] = 0.4, rect.pos[2] = 1.5, rect.radius = 4.0, rect.intensity = 1.5;
  rect.dir[2] = -1, rect.up[1] = 1, rect.right[0] = 1, rect.half_w = 0.6, rect.half_h = 0.4, rect.live = true;
  const f32 white[3] = {1, 1, 1};
  for (f64& c : rect.color) c = 1.0;
  RendererLocalLightDesc d = to_desc(rect, white);
  CK(renderer_create_local_light(s.r, &d) != 0);
  s.frames(3);
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return;
  const f64 exposure = renderer_get_exposure(s.r);
  u32 bright = 0, off = 0;
  f64 worst = 0;
  for (u32 y = 0; y < H; y += 2)
    for (u32 x = 0; x < W; x += 2) {
      f64 p[3], want[3];
      if (!hit_plane(x + 0.5, y + 0.5, p)) continue;
      shade(lights, exposure, p, want);
      if (want[1] < 0.05 || want[1] > 0.9) continue;
      f64 got = img[(y * W + x) * 4 + 1] / 255.0;
      got = got <= 0.04045 ? got / 12.92 : pow((got + 0.055) / 1.055, 2.4);
      f64 rel = fabs(got - want[1]) / want[1];
      worst = fmax(worst, rel);
      bright++;
      off += rel > 0.07;
    }
  fprintf(stderr, "rect on metal: %u bright pixels compared, %u off by more than 7 %%, worst %.3f\n", bright, off, worst);
  CK(bright > 100 && off == 0);
}

TEST(LocalLightsShading, RectLightOnMetalFollowsTheGgxLobe) { EXPECT_EQ(renderer_child(rect_on_metal, W, H), 0); }

}  // namespace

namespace {

TEST(LocalLightsShading, HalfFloatsToFloats) {
  const struct {
    u16 h;
    f32 want;
  } cases[] = {{0x3c00, 1.0f},          {0xc000, -2.0f},           {0x0000, 0.0f},         {0x0001, 5.9604645e-8f},
               {0x0150, 2.002716e-5f}, {0x03ff, 6.097555e-5f},    {0x0400, 6.1035156e-5f}, {0x7bff, 65504.0f},
               {0x7c00, INFINITY},     {0xfc00, -INFINITY},       {0x3555, 0.33325195f}};
  for (const auto& c : cases) EXPECT_EQ(local_light_half_to_float(c.h), c.want) << std::hex << c.h;
  EXPECT_TRUE(isnan(local_light_half_to_float(0x7e00)));
  f32 neg_zero = local_light_half_to_float(0x8000);
  EXPECT_TRUE(neg_zero == 0.0f && signbit(neg_zero));
}

}  // namespace

namespace {

// A stereo view is clustered with its own camera: the frame's view record (matrices, position,
// planes) with the tangent extents of its own off-centre projection.
TEST(LocalLightsShading, StereoViewCameraFromTheFramesViewRecord) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  r->view_count = 2;
  Camera main = {}, eyes[2] = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1, 5};
  cd.target = v3{0, 0, 0};
  cd.fov = 60.0f;
  camera_init(&main, &cd);
  camera_update(&main, 64, 48);
  for (u32 k = 0; k < 2; k++) {
    CameraDesc ed = cd;
    ed.pos.x += k ? 0.3f : -0.3f;
    camera_init(&eyes[k], &ed);
    eyes[k].tan_left = k ? -0.9f : -0.6f, eyes[k].tan_right = k ? 0.6f : 0.9f;  // off-centre, mirrored
    eyes[k].tan_bottom = -0.5f, eyes[k].tan_top = 0.55f;
    eyes[k].near_plane = 0.05f, eyes[k].far_plane = 300.0f + 100.0f * (f32)k;
    camera_update(&eyes[k], 64, 48);
    SceneViewRecord& v = r->scene_views[k];
    v.view = eyes[k].view;
    v.view_proj_unjittered = eyes[k].view_proj;
    v.camera_pos = eyes[k].pos;
    v.near_plane = eyes[k].near_plane, v.far_plane = eyes[k].far_plane;
  }
  for (u32 k = 0; k < 2; k++) {
    Camera got;
    local_lights_view_camera(r, &main, k, &got);
    EXPECT_EQ(memcmp(got.view.m, eyes[k].view.m, 64), 0);
    EXPECT_EQ(got.pos.x, eyes[k].pos.x);
    EXPECT_EQ(got.near_plane, eyes[k].near_plane);
    EXPECT_EQ(got.far_plane, eyes[k].far_plane);
    f32 want[4], have[4];
    camera_projection_extents(&eyes[k], eyes[k].aspect, want);
    camera_projection_extents(&got, got.aspect, have);
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(have[i], want[i], 1e-4f) << k << " " << i;
  }
  arena_destroy(arena);
}

}  // namespace
