// The main light's shadow on lavapipe through the real frame (validation and synchronization
// validation silent): the shadows feature's default caster draws a unit cube into its atlas tile,
// and the standard surface of a plane under the cube reads the atlas. Three pictures of one scene
// (sun and ambient with shadows; shadows switched off; ambient alone) are compared per pixel: on
// the plane, points whose ray toward the sun meets the cube show the ambient-alone picture (the
// shadowed-to-lit ratio is ambient / (ambient + sun x n.l)), the others and the cube's lit top
// show the unshadowed picture; pixels within a few cascade texels of a silhouette are left out.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

constexpr u32 W = 128, H = 96;
constexpr f64 kEye[3] = {0.0, -2.0, 8.0};
// In stereo the second eye sits this far to the side of the first (both look the same way).
constexpr f64 kEyeStep = 0.4;
// The eye whose picture is being checked.
f64 g_eye[3] = {kEye[0], kEye[1], kEye[2]};
constexpr f64 kPlaneHalf = 4.0;
// The sun's direction (from the sun into the scene), normalised in the test.
constexpr f64 kSun[3] = {1.0, 0.3, -0.8};

f64 dot3(const f64* a, const f64* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void norm3(f64* v) {
  f64 l = sqrt(dot3(v, v));
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}
f64 linear_of_code(u8 c) {
  f64 s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4);
}

// Ray against the cube [-0.5, 0.5]^2 x [0, 1]; the entry distance, or -1.
f64 hit_cube(const f64 o[3], const f64 d[3], u32* face) {
  const f64 lo[3] = {-0.5, -0.5, 0.0}, hi[3] = {0.5, 0.5, 1.0};
  f64 t0 = -1e30, t1 = 1e30;
  u32 axis = 0;
  for (u32 k = 0; k < 3; k++) {
    if (fabs(d[k]) < 1e-12) {
      if (o[k] < lo[k] || o[k] > hi[k]) return -1;
      continue;
    }
    f64 a = (lo[k] - o[k]) / d[k], b = (hi[k] - o[k]) / d[k];
    if (a > b) std::swap(a, b);
    if (a > t0) t0 = a, axis = k;
    t1 = fmin(t1, b);
  }
  if (t0 > t1 || t1 < 0) return -1;
  if (face) *face = axis;
  return t0 > 0 ? t0 : 0;
}

// What the camera ray through target point (x, y) (y down) sees: 0 nothing, 1 the plane (with the
// point), 2 the cube's top face, 3 another cube face.
u32 classify(const f64 fwd[3], const f64 right[3], const f64 up[3], f64 x, f64 y, f64 p[3]) {
  f64 ty = tan(25.0 * M_PI / 180.0), tx = ty * W / H;
  f64 d[3];
  for (u32 k = 0; k < 3; k++) d[k] = fwd[k] + right[k] * (2 * x / W - 1) * tx + up[k] * (1 - 2 * y / H) * ty;
  u32 face = 0;
  f64 tc = hit_cube(g_eye, d, &face);
  if (tc >= 0) return face == 2 ? 2 : 3;
  if (d[2] >= 0) return 0;
  f64 t = -g_eye[2] / d[2];
  for (u32 k = 0; k < 3; k++) p[k] = g_eye[k] + d[k] * t;
  return fabs(p[0]) <= kPlaneHalf && fabs(p[1]) <= kPlaneHalf ? 1 : 0;
}

// Whether the plane point p (moved by (dx, dy)) is shadowed: its ray toward the sun meets the cube.
bool in_shadow(const f64 p[3], f64 dx, f64 dy, const f64 sun[3]) {
  const f64 o[3] = {p[0] + dx, p[1] + dy, p[2]};
  const f64 toward[3] = {-sun[0], -sun[1], -sun[2]};
  return hit_cube(o, toward, nullptr) >= 0;
}

void push_face(std::vector<v3>& pos, std::vector<v3>& nrm, std::vector<v4>& tan, std::vector<v2>& uv, std::vector<u16>& idx, v3 n, v3 a,
               v3 b) {
  // The face of normal n at 0.5 n, spanned by a and b (a x b = n).
  u16 base = (u16)pos.size();
  const f32 s[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (u32 i = 0; i < 4; i++) {
    pos.push_back(v3{0.5f * (n.x + s[i][0] * a.x + s[i][1] * b.x), 0.5f * (n.y + s[i][0] * a.y + s[i][1] * b.y),
                     0.5f * (n.z + s[i][0] * a.z + s[i][1] * b.z)});
    nrm.push_back(n);
    tan.push_back(v4{a.x, a.y, a.z, 1});
    uv.push_back(v2{0.5f + 0.5f * s[i][0], 0.5f + 0.5f * s[i][1]});
  }
  const u16 q[6] = {0, 1, 2, 0, 2, 3};
  for (u16 k : q) idx.push_back((u16)(base + k));
}

struct Scene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {}, second = {};
  u32 views = 1;
  u64 cube_instance = 0;

  explicit Scene(u32 view_count = 1) : views(view_count) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "shadow caster output";
    od.width = W, od.height = H;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    od.view_count = views > 1 ? views : 0;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.view_count = views;
    d.output_target = output;
    d.output_width = W, d.output_height = H;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    d.shadows_enabled = 1;
    d.max_lights = 4;
    // The shadows feature start-up adds: one 1024-texel cascade reaching 10 units.
    RendererShadowsDesc sd = {};
    sd.resolution = 1024;
    sd.cascade_count = 1;
    sd.max_distance = 10.0f;
    memcpy(&d.shadow_settings, &sd, sizeof(sd));
    r = renderer_init(&d);
    CK(r != nullptr);
    if (!r) return;
    CK(renderer_shadows_feature(r) != nullptr && r->shadow_caster_entry != 0);
    // The plane.
    std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
    std::vector<v4> tan(4, v4{1, 0, 0, 1});
    std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
    u64 plane = submesh(pos, nrm, tan, uv, idx);
    // The unit cube.
    pos.clear(), nrm.clear(), tan.clear(), uv.clear(), idx.clear();
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, 1}, v3{1, 0, 0}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, -1}, v3{0, 1, 0}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{1, 0, 0}, v3{0, 1, 0}, v3{0, 0, 1});
    push_face(pos, nrm, tan, uv, idx, v3{-1, 0, 0}, v3{0, 0, 1}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 1, 0}, v3{0, 0, 1}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, -1, 0}, v3{1, 0, 0}, v3{0, 0, 1});
    u64 cube = submesh(pos, nrm, tan, uv, idx);
    u64 m = renderer_default_material(r);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = plane;
    id.material = m;
    id.casts_shadow = 1;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {(f32)kPlaneHalf, (f32)kPlaneHalf, 1}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
    id.submesh = cube;
    id.transform = RendererTransform{{0, 0, 0.5f}, {0, 0, 0, 1}, {1, 1, 1}};
    cube_instance = renderer_instantiate_submesh(r, &id);
    CK(cube_instance != 0);
    CameraDesc cd = {};
    cd.pos = v3{(f32)kEye[0], (f32)kEye[1], (f32)kEye[2]};
    cd.target = v3{0.0f, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
    cd.pos.x += (f32)kEyeStep;
    cd.target.x += (f32)kEyeStep;
    camera_init(&second, &cd);
    camera_update(&second, W, H);
  }
  ~Scene() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  u64 submesh(std::vector<v3>& pos, std::vector<v3>& nrm, std::vector<v4>& tan, std::vector<v2>& uv, std::vector<u16>& idx) {
    SubMeshDesc sd = {};
    sd.vertex_count = (u32)pos.size();
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = (u32)idx.size();
    return renderer_upload_submesh(r, &sd);
  }
  // Sun (intensity sun) and ambient (intensity ambient), then frames; the output read back.
  std::vector<u8> picture(f32 sun, f32 ambient, u32 shadows) {
    f64 dir[3] = {kSun[0], kSun[1], kSun[2]};
    norm3(dir);
    RendererDirectionalLight l = {};
    l.direction = v3{(f32)dir[0], (f32)dir[1], (f32)dir[2]};
    l.color = v3{1, 1, 1};
    l.intensity = sun;
    l.cast_shadows = 1;
    renderer_set_directional_lights(r, &l, 1);
    RendererSceneSettings ss = {};
    ss.ambient = ColorF32{1, 1, 1, 1};
    ss.ambient_intensity = ambient;
    renderer_set_scene_settings(r, &ss);
    renderer_set_exposure_ev100(r, 0.0f);
    renderer_shadows_set_enabled(r, shadows);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    if (views > 1) fr.views[1] = &second;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < 3; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return read(0);
  }
  // Eye `layer` of the last picture.
  std::vector<u8> read(u32 layer) { return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, layer, 4); }
};

// One eye's three pictures (sun with shadows, sun without, ambient alone) checked per pixel.
void check_eye(ShadowsFeature* f, const std::vector<u8>& shadowed, const std::vector<u8>& unshadowed, const std::vector<u8>& ambient,
               u32 layer) {
  g_eye[0] = kEye[0] + layer * kEyeStep;
  CK(shadowed.size() == (size_t)W * H * 4 && unshadowed.size() == shadowed.size() && ambient.size() == shadowed.size());
  if (shadowed.size() != (size_t)W * H * 4 || unshadowed.size() != shadowed.size() || ambient.size() != shadowed.size()) return;
  f64 sun[3] = {kSun[0], kSun[1], kSun[2]};
  norm3(sun);
  f64 fwd[3] = {-kEye[0], -kEye[1], -kEye[2]};
  norm3(fwd);
  f64 right[3] = {fwd[1] * 1 - fwd[2] * 0, fwd[2] * 0 - fwd[0] * 1, 0};  // fwd x (0, 0, 1) is not used: up is +y
  {
    // Camera axes as camera_init makes them: up (0, 1, 0) as reference.
    const f64 ref[3] = {0, 1, 0};
    right[0] = fwd[1] * ref[2] - fwd[2] * ref[1], right[1] = fwd[2] * ref[0] - fwd[0] * ref[2], right[2] = fwd[0] * ref[1] - fwd[1] * ref[0];
    norm3(right);
  }
  f64 up[3] = {right[1] * fwd[2] - right[2] * fwd[1], right[2] * fwd[0] - right[0] * fwd[2], right[0] * fwd[1] - right[1] * fwd[0]};
  // The margin around silhouettes: the filter's reach and the offsets (five texels of the
  // cascade), stretched on the plane by the light's slant, and a twentieth of a unit for the
  // pixel's own size.
  const f64 texel = f->system.input.cascade_depth_m[0] / 8.0 * 2.0 / f->system.resolution;
  const f64 margin = 5.0 * texel / fabs(sun[2]) + 0.05;
  u32 dark = 0, lit = 0, top = 0, bad = 0, blank = 0;
  f64 ratio_sum = 0, ratio_want = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 p[3], pc[3];
      u32 what = classify(fwd, right, up, x + 0.5, y + 0.5, p);
      bool edge = false;
      for (u32 c = 0; c < 4; c++) edge |= classify(fwd, right, up, x + (c & 1), y + (c >> 1), pc) != what;
      if (edge || what == 0 || what == 3) continue;
      const u8* a = &shadowed[(y * W + x) * 4];
      const u8* b = &unshadowed[(y * W + x) * 4];
      const u8* c = &ambient[(y * W + x) * 4];
      const f64 got = linear_of_code(a[1]), open = linear_of_code(b[1]), amb = linear_of_code(c[1]);
      const u8* want = b;
      if (what == 1) {
        bool s0 = in_shadow(p, 0, 0, sun);
        bool mixed = false;
        for (u32 k = 0; k < 8; k++) {
          f64 ang = k * M_PI / 4;
          mixed |= in_shadow(p, margin * cos(ang), margin * sin(ang), sun) != s0;
        }
        if (mixed) continue;
        if (s0) {
          want = c;
          dark++;
          ratio_sum += got / open;
          ratio_want += amb / open;
        } else {
          lit++;
          blank += b[1] < 20;  // the sun lights the open plane well above black
        }
      } else {
        top++;
      }
      for (u32 k = 0; k < 3; k++) {
        u32 diff = a[k] > want[k] ? a[k] - want[k] : want[k] - a[k];
        if (diff > 2 && bad++ < 12)
          fprintf(stderr, "pixel %u,%u (%s) channel %u: %u, want %u (open %u, ambient %u)\n", x, y,
                  what == 2 ? "cube top" : want == c ? "shadow" : "lit plane", k, a[k], want[k], b[k], c[k]);
      }
    }
  fprintf(stderr, "cascade texel %.4f, margin %.4f\n", texel, margin);
  fprintf(stderr, "eye %u: %u shadowed, %u lit plane and %u cube-top pixels; mean shadowed/lit %.4f, want %.4f; %u off by more than 2 codes\n", layer, dark,
          lit, top, dark ? ratio_sum / dark : 0.0, dark ? ratio_want / dark : 0.0, bad);
  CK(dark > 50 && lit > 1000 && top > 20 && bad == 0 && blank == 0);
  CK(dark && fabs(ratio_sum / ratio_want - 1.0) < 0.05);
  // The lit-to-shadowed difference is real: the sun is well above the ambient there.
  CK(dark && ratio_want / dark < 0.6);
}

// Each eye's layer against the scene seen from that eye.
void cube_on_plane(u32 views) {
  Scene s(views);
  RendererState* r = s.r;
  if (!r) return;
  ShadowsFeature* f = renderer_shadows_feature(r);
  CK(f != nullptr);
  if (!f) return;
  std::vector<u8> layers[3][2];
  layers[0][0] = s.picture(1.0f, 0.25f, 1);
  if (views > 1) layers[0][1] = s.read(1);
  const u32 draws = r->phase_state->shadow_draws;
  // The atlas: the cube and the plane were drawn into the first tile.
  {
    std::vector<u8> depth = gpu_test_read_texture(gpu_get_render_target_depth(f->system.atlas), 0, 0, 2);
    GpuExtent e = gpu_get_render_target_extent(f->system.atlas, 0);
    u32 written = 0;
    for (size_t i = 0; i + 1 < depth.size(); i += 2) written += (depth[i] | depth[i + 1] << 8) != 0;
    fprintf(stderr, "atlas %ux%u (format %u): %u texels written, %u caster draws\n", (u32)e.width, (u32)e.height, f->system.depth_format,
            written, draws);
    CK(f->system.depth_format == GPU_DEPTH_FORMAT_D16_UNORM && depth.size() == (size_t)e.width * e.height * 2);
    CK(written > 1000 && draws >= 1);
    CK(f->system.input.cascade_count == 1);
  }
  layers[1][0] = s.picture(1.0f, 0.25f, 0);
  if (views > 1) layers[1][1] = s.read(1);
  layers[2][0] = s.picture(0.0f, 0.25f, 1);
  if (views > 1) layers[2][1] = s.read(1);
  for (u32 layer = 0; layer < views; layer++) check_eye(f, layers[0][layer], layers[1][layer], layers[2][layer], layer);
}

}  // namespace

TEST(ShadowCasters, CubeShadowOnThePlaneMatchesTheLightsProjection) {
  EXPECT_EQ(renderer_child([] { cube_on_plane(1); }, W, H), 0);
}
// Stereo: one shadow pass serves both eyes, each eye's layer holds the shadow seen from that eye
// (on lavapipe the GPU layer draws the stereo passes once per eye).
TEST(ShadowCasters, BothEyesSeeTheCubesShadowWhereTheLightProjectsIt) {
  EXPECT_EQ(renderer_child([] { cube_on_plane(2); }, W, H), 0);
}
