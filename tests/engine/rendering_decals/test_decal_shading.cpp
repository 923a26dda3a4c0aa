// The decal walk of the standard surface on lavapipe through the real frame (validation on): a
// white plane under ambient light, a rotated decal box standing across it changes exactly the
// pixels whose surface point lies inside the box (pixels on the box's outline, where the four
// corners of the pixel disagree, are left out), paints them with its colour, and where two
// decals overlap the higher priority shows; the upper, lower and normal fades leave the coverage
// their curves give.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"
#include "renderer_test_util.h"

namespace {

constexpr u32 W = 96, H = 64;
constexpr f64 kEye = 6.0;
constexpr f64 kFov = 50.0;

// The plane z = 0 point seen through target point (x, y) (y down).
void plane_point(f64 x, f64 y, f64 p[2]) {
  const f64 t = tan(kFov * 0.5 * 3.14159265358979 / 180.0);
  const f64 dx = (2.0 * x / W - 1.0) * t * W / H, dy = (1.0 - 2.0 * y / H) * t;
  p[0] = dx * kEye, p[1] = dy * kEye;
}

struct Box {
  f64 cx, cy, angle, hx, hy;  // centre, rotation about z, half sizes (the box spans z -0.5..0.5)
};

bool in_box(const Box& b, const f64 p[2]) {
  const f64 c = cos(b.angle), s = sin(b.angle), dx = p[0] - b.cx, dy = p[1] - b.cy;
  return fabs(c * dx + s * dy) <= b.hx && fabs(-s * dx + c * dy) <= b.hy;
}

RendererDecalDesc decal_of(const Box& b, f32 r, f32 g, f32 bl, u8 priority) {
  RendererDecalDesc d = {};
  d.position = v3{(f32)b.cx, (f32)b.cy, 0.0f};
  d.rotation[2] = (f32)sin(b.angle * 0.5), d.rotation[3] = (f32)cos(b.angle * 0.5);
  d.size = v3{(f32)(2 * b.hx), (f32)(2 * b.hy), 1.0f};
  d.color[0] = r, d.color[1] = g, d.color[2] = bl, d.color[3] = 1.0f;
  d.layer_mask = DECAL_LAYERS_ALL;
  d.priority = priority;
  return d;
}

// -1: the pixel straddles an outline; else the bit set of boxes holding its centre.
int classify(const std::vector<Box>& boxes, u32 x, u32 y) {
  int centre = 0;
  f64 p[2];
  plane_point(x + 0.5, y + 0.5, p);
  for (u32 i = 0; i < boxes.size(); i++) centre |= in_box(boxes[i], p) << i;
  for (u32 c = 0; c < 4; c++) {
    plane_point(x + (c & 1), y + (c >> 1), p);
    int corner = 0;
    for (u32 i = 0; i < boxes.size(); i++) corner |= in_box(boxes[i], p) << i;
    if (corner != centre) return -1;
  }
  return centre;
}

void walk_scene() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "decal shading output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.msaa_samples = 1;
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = rt_upload_unit_quad(r);
  id.material = renderer_default_material(r);
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {10, 10, 1}};  // fills the view
  CK(renderer_instantiate_submesh(r, &id) != 0);
  renderer_set_directional_lights(r, nullptr, 0);
  RendererSceneSettings ss = {};
  ss.ambient = {1, 1, 1, 1};
  ss.ambient_intensity = 1.0f;
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, (f32)kEye};
  cd.target = v3{0, 0, 0};
  cd.fov = (f32)kFov;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  };
  const std::vector<u8> plain = frames(3);
  CK(plain.size() == (size_t)W * H * 4);
  if (plain.size() != (size_t)W * H * 4) return;
  CK(plain[((H / 2) * W + W / 2) * 4 + 1] > 40);  // the plane is lit

  const std::vector<Box> boxes = {{-0.6, 0.2, 0.5, 1.2, 0.6}, {0.5, -0.1, -0.3, 0.9, 0.8}};
  const u64 red = renderer_create_decal(r, &(const RendererDecalDesc&)decal_of(boxes[0], 1, 0, 0, 9));
  const u64 blue = renderer_create_decal(r, &(const RendererDecalDesc&)decal_of(boxes[1], 0, 0, 1, 5));
  CK(red && blue);
  const std::vector<u8> painted = frames(2);
  CK(painted.size() == plain.size());
  if (painted.size() != plain.size()) return;
  u32 bad = 0, counted[4] = {};
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const int in = classify(boxes, x, y);
      if (in < 0) continue;
      const u8* a = &plain[(y * W + x) * 4];
      const u8* b = &painted[(y * W + x) * 4];
      bool ok;
      if (in == 0) {
        ok = abs(a[0] - b[0]) <= 2 && abs(a[1] - b[1]) <= 2 && abs(a[2] - b[2]) <= 2;
      } else if (in & 1) {  // red on top where they overlap (priority 9 over 5)
        ok = b[0] + 2 >= a[0] && b[1] + 20 < a[1] && b[2] + 20 < a[2];
      } else {
        ok = b[2] + 2 >= a[2] && b[0] + 20 < a[0] && b[1] + 20 < a[1];
      }
      counted[in]++;
      if (!ok && bad++ < 8)
        fprintf(stderr, "pixel %u,%u (boxes %d): %u %u %u, plain %u %u %u\n", x, y, in, b[0], b[1], b[2], a[0], a[1], a[2]);
    }
  fprintf(stderr, "outside %u, red %u, blue %u, both %u, wrong %u\n", counted[0], counted[1], counted[2], counted[3], bad);
  CK(bad == 0);
  CK(counted[0] > 500 && counted[1] > 100 && counted[2] > 100 && counted[3] > 20);
  // Destroyed, the decals leave the plane as it was.
  renderer_destroy_decal(r, red);
  renderer_destroy_decal(r, blue);
  const std::vector<u8> again = frames(2);
  u32 changed = 0;
  for (size_t i = 0; i < again.size() && i < plain.size(); i++) changed += abs(again[i] - plain[i]) > 2;
  CK(changed == 0);

  // Fades: each faded decal beside an unfaded one (below it on the plane) whose colour alpha is
  // the coverage the fade should leave; their centre pixels match. Upper fade 2 where the plane
  // crosses the box's +z half at z = 0.5 ((1 - 0.5)^2), lower fade 1 on the -z half at -0.5 (the
  // upper fade 8 unused there), normal fade 0.5 on a box tilted by 60 degrees about x
  // (smoothstep(0.5, 1, (cos 60 + 1) / 2)).
  struct FadeCase {
    f32 x, z, tilt, upper, lower, normal, coverage;
  } fades[] = {
      {-2.0f, -0.25f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f},
      {0.0f, 0.25f, 0.0f, 8.0f, 1.0f, 0.0f, 0.0f},
      {2.0f, 0.0f, 1.04719755f, 0.0f, 0.0f, 0.5f, 0.0f},
  };
  // The coverage of the packed fades (a byte each: upper and lower / 8, normal fade).
  auto unorm = [](f32 v) { return (f32)(u32)(fminf(fmaxf(v, 0.0f), 1.0f) * 255.0f + 0.5f) / 255.0f; };
  fades[0].coverage = powf(0.5f, 8.0f * unorm(2.0f / 8.0f));
  fades[1].coverage = powf(0.5f, 8.0f * unorm(1.0f / 8.0f));
  {
    const f32 e = unorm(0.5f), t = (0.75f - e) / (1.0f - e);
    fades[2].coverage = t * t * (3.0f - 2.0f * t);
  }
  std::vector<u64> made;
  for (const FadeCase& f : fades) {
    RendererDecalDesc faded = decal_of(Box{f.x, 1.0, 0.0, 0.5, 0.5}, 1, 0, 0, 1);
    faded.position.z = f.z;
    faded.rotation[0] = sinf(f.tilt * 0.5f), faded.rotation[2] = 0.0f, faded.rotation[3] = cosf(f.tilt * 0.5f);
    faded.fade_upper = f.upper, faded.fade_lower = f.lower, faded.normal_fade = f.normal;
    RendererDecalDesc plain_decal = decal_of(Box{f.x, -1.0, 0.0, 0.5, 0.5}, 1, 0, 0, 1);
    plain_decal.color[3] = f.coverage;
    made.push_back(renderer_create_decal(r, &faded));
    made.push_back(renderer_create_decal(r, &plain_decal));
  }
  const std::vector<u8> faded = frames(2);
  CK(faded.size() == plain.size());
  const f64 half = ::tan(kFov * 0.5 * 3.14159265358979 / 180.0);
  for (u32 i = 0; i < 3 && faded.size() == plain.size(); i++) {
    const f64 px = (fades[i].x / kEye / (half * W / H) + 1.0) * W / 2;
    const f64 py_faded = (1.0 - 1.0 / kEye / half) * H / 2, py_plain = (1.0 + 1.0 / kEye / half) * H / 2;
    u32 worst = 0, darker = 0;
    for (int dy = -1; dy <= 1; dy++)
      for (int dx = -1; dx <= 1; dx++) {
        const u8* a = &faded[(((u32)py_faded + dy) * W + (u32)px + dx) * 4];
        const u8* b = &faded[(((u32)py_plain + dy) * W + (u32)px + dx) * 4];
        const u8* c = &plain[(((u32)py_faded + dy) * W + (u32)px + dx) * 4];
        for (u32 k = 0; k < 3; k++) worst = (u32)fmax(worst, abs(a[k] - b[k]));
        darker += a[1] + 10 < c[1] ? 1 : 0;
      }
    fprintf(stderr, "fade case %u: coverage %.4f, largest difference %u codes\n", i, fades[i].coverage, worst);
    CK(worst <= 2 && darker == 9);
  }
  for (u64 h : made) renderer_destroy_decal(r, h);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

// A textured decal: a 16 x 16 BC7 texture (decal_bc7.py: sixteen blocks of one colour each, the
// smaller mips grey) on a 3.2 x 3.2 box over the plane. While the texture loads the pending check
// answers 1; once loaded, 0, and the decal shows every block's colour as Pillow decodes it: each
// pixel well inside a block equals, within 2 codes, the same pixel of a second picture in which
// sixteen untextured decals carry Pillow's colours. Then the ORM, emission and normal maps change
// the light where their decals lie.
void textured_scene() {
  LaneGroup group = {};
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, &group, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  char buf[4096];
  const std::string old = getcwd(buf, sizeof buf) ? buf : ".";
  char tmpl[] = "/tmp/qx_decal_bc7_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  CK(chdir(dir.c_str()) == 0);
  const std::string cmd = "/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/engine/rendering_decals/decal_bc7.py .";
  CK(system(cmd.c_str()) == 0);
  std::vector<u8> texels(16 * 16 * 4);
  FILE* f = fopen("decal_texels.bin", "rb");
  CK(f && fread(texels.data(), 1, texels.size(), f) == texels.size());
  if (f) fclose(f);
  if (!type_table_find(reflect_typehash("TextureBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* b = reflect_builtin_types(&n);
    type_table_register(b, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* assets = asset_system_create(&ad);

  GpuRenderTargetDesc od = {};
  od.name = "textured decal output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.msaa_samples = 1;
  d.assets = assets;
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  renderer_register_asset_unloaders(r, assets);
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tangents(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tangents.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = renderer_default_material(r);
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {10, 10, 1}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  renderer_set_directional_lights(r, nullptr, 0);
  RendererSceneSettings ss = {};
  ss.ambient = {1, 1, 1, 1};
  ss.ambient_intensity = 1.0f;
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, (f32)kEye};
  cd.target = v3{0, 0, 0};
  cd.fov = (f32)kFov;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  };

  AssetLoadDesc ld = {};
  ld.path = "cooked/t/decal.qxa";
  ld.type_name = "TextureBlobAsset";
  const u64 texture = asset_load(assets, &ld);
  RendererDecalDesc textured = decal_of(Box{0.0, 0.0, 0.0, 1.6, 1.6}, 1, 1, 1, 1);
  textured.albedo = texture;
  CK(renderer_decal_textures_pending(r, &textured) == 1);
  for (u32 i = 0; i < 20000 && asset_loads_in_flight(assets); i++) {
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
    tctx_reset_temp();
    usleep(1000);
  }
  CK(asset_is_ready(assets, texture) && renderer_decal_textures_pending(r, &textured) == 0);
  const u64 decal = renderer_create_decal(r, &textured);
  CK(decal != 0);
  const std::vector<u8> painted = frames(3);
  renderer_destroy_decal(r, decal);
  // Block (bx, by) covers box x -1.6 + 0.8 bx .. + 0.8 and y 1.6 - 0.8 by .. - 0.8 (v runs down).
  std::vector<u64> blocks;
  for (u32 by = 0; by < 4; by++)
    for (u32 bx = 0; bx < 4; bx++) {
      const u8* t = &texels[((by * 4) * 16 + bx * 4) * 4];
      const Box b = {-1.2 + 0.8 * bx, 1.2 - 0.8 * by, 0.0, 0.4, 0.4};
      blocks.push_back(renderer_create_decal(r, &(const RendererDecalDesc&)decal_of(b, t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, 1)));
    }
  const std::vector<u8> reference = frames(2);
  CK(painted.size() == (size_t)W * H * 4 && reference.size() == painted.size());
  if (reference.size() != (size_t)W * H * 4 || painted.size() != reference.size()) return;
  u32 compared = 0, wrong = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 p[2];
      plane_point(x + 0.5, y + 0.5, p);
      const f64 u = (p[0] + 1.6) / 0.8, v = (1.6 - p[1]) / 0.8;  // in blocks
      if (u < 0 || v < 0 || u >= 4 || v >= 4) continue;
      // Bilinear filtering reaches half a texel (1/8 block) beyond a block's edge.
      const f64 fu = u - floor(u), fv = v - floor(v);
      if (fu < 0.15 || fu > 0.85 || fv < 0.15 || fv > 0.85) continue;
      const u8* a = &painted[(y * W + x) * 4];
      const u8* b = &reference[(y * W + x) * 4];
      compared++;
      if ((abs(a[0] - b[0]) > 2 || abs(a[1] - b[1]) > 2 || abs(a[2] - b[2]) > 2) && wrong++ < 8)
        fprintf(stderr, "pixel %u,%u (block %d,%d): %u %u %u, Pillow's colour gives %u %u %u\n", x, y, (int)u, (int)v, a[0], a[1],
                a[2], b[0], b[1], b[2]);
    }
  fprintf(stderr, "textured decal: %u pixels compared, %u wrong\n", compared, wrong);
  CK(compared > 300 && wrong == 0);
  for (u64 h : blocks) renderer_destroy_decal(r, h);

  // The other maps, each on a 1 x 1 box beside the plain plane. Under the ambient light: an ORM
  // map of metalness 1 leaves no diffuse light (darker); an emission intensity of 1 on a red decal
  // adds red beyond the same decal without it. Under a light from +x: a normal map tilted toward
  // +x brightens, one tilted toward -x darkens.
  u64 maps[3] = {};
  const char* names[3] = {"cooked/t/orm.qxa", "cooked/t/tilt.qxa", "cooked/t/tilt_back.qxa"};
  for (u32 k = 0; k < 3; k++) {
    ld.path = names[k];
    maps[k] = asset_load(assets, &ld);
  }
  for (u32 i = 0; i < 20000 && asset_loads_in_flight(assets); i++) {
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
    tctx_reset_temp();
    usleep(1000);
  }
  auto centre = [&](const std::vector<u8>& img, f64 wx, u32 c) {
    const f64 half = ::tan(kFov * 0.5 * 3.14159265358979 / 180.0);
    const u32 px = (u32)((wx / kEye / (half * W / H) + 1.0) * W / 2), py = H / 2;
    return (int)img[(py * W + px) * 4 + c];
  };
  const std::vector<u8> ambient_plain = frames(2);
  RendererDecalDesc metal = decal_of(Box{-3.0, 0.0, 0.0, 0.5, 0.5}, 1, 1, 1, 1);
  metal.orm = maps[0];
  RendererDecalDesc glow = decal_of(Box{3.0, 0.0, 0.0, 0.5, 0.5}, 1, 0, 0, 1), red = decal_of(Box{0.0, 0.0, 0.0, 0.5, 0.5}, 1, 0, 0, 1);
  glow.emission_intensity = 1.0f;
  CK(renderer_decal_textures_pending(r, &metal) == 0);
  const u64 placed[3] = {renderer_create_decal(r, &metal), renderer_create_decal(r, &glow), renderer_create_decal(r, &red)};
  const std::vector<u8> ambient_maps = frames(2);
  for (u64 h : placed) renderer_destroy_decal(r, h);
  fprintf(stderr, "metal %d (plain %d), red with emission %d (without %d)\n", centre(ambient_maps, -3.0, 1), centre(ambient_plain, -3.0, 1),
          centre(ambient_maps, 3.0, 0), centre(ambient_maps, 0.0, 0));
  CK(centre(ambient_maps, -3.0, 1) + 20 < centre(ambient_plain, -3.0, 1));
  CK(centre(ambient_maps, 3.0, 0) > centre(ambient_maps, 0.0, 0) + 10);
  RendererDirectionalLight sun = {};
  sun.direction = v3{-0.8f, 0.0f, -0.6f};  // from +x, down onto the plane
  sun.color = v3{1, 1, 1};
  sun.intensity = 1.0f;
  renderer_set_directional_lights(r, &sun, 1);
  ss.ambient_intensity = 0.2f;
  renderer_set_scene_settings(r, &ss);
  const std::vector<u8> lit_plain = frames(2);
  RendererDecalDesc toward = decal_of(Box{-3.0, 0.0, 0.0, 0.5, 0.5}, 1, 1, 1, 0), away = decal_of(Box{3.0, 0.0, 0.0, 0.5, 0.5}, 1, 1, 1, 0);
  toward.color[3] = away.color[3] = 0.0f;  // the albedo untouched: only the normal is painted
  toward.normal = maps[1], away.normal = maps[2];
  toward.normal_strength = away.normal_strength = 1.0f;
  CK(renderer_decal_textures_pending(r, &toward) == 0 && renderer_decal_textures_pending(r, &away) == 0);
  const u64 tilted[2] = {renderer_create_decal(r, &toward), renderer_create_decal(r, &away)};
  const std::vector<u8> lit_maps = frames(2);
  for (u64 h : tilted) renderer_destroy_decal(r, h);
  fprintf(stderr, "normal toward the light %d (plain %d), away %d (plain %d)\n", centre(lit_maps, -3.0, 1), centre(lit_plain, -3.0, 1),
          centre(lit_maps, 3.0, 1), centre(lit_plain, 3.0, 1));
  CK(centre(lit_maps, -3.0, 1) > centre(lit_plain, -3.0, 1) + 10);
  CK(centre(lit_maps, 3.0, 1) + 10 < centre(lit_plain, 3.0, 1));
  CK(chdir(old.c_str()) == 0);
  const std::string rm = "rm -rf " + dir;
  CK(system(rm.c_str()) == 0);
  tctx_set_current(previous);
}

// A die on the plane: a unit cube standing on z = 0, turned about z, seen from above at a slant,
// and a red decal box over one of its corners and the plane beside it. The pixels painted (green
// well below the plain picture's) are those whose nearest surface point lies inside the box: the
// CPU casts each pixel's ray at the plane and the cube; pixels whose corners meet another surface
// or disagree about the box are left out. The painted and the projected masks agree (IoU 0.98),
// and the die's top, its sides and the plane each take paint.
constexpr f64 kDieTurn = 0.4;
struct DieHit {
  int surface;  // 0 nothing, 1 the plane, 2 + face of the cube (top 2, sides 3..6)
  f64 p[3];
};

DieHit die_ray(const Camera* cam, f64 x, f64 y) {
  v3 o, dir;
  camera_screen_to_ray(cam, (f32)x, (f32)y, W, H, &o, &dir);
  DieHit h = {0, {0, 0, 0}};
  f64 best = 1e30;
  if (dir.z < 0) {
    best = -o.z / dir.z;
    h.surface = 1;
  }
  // The cube in its own frame (turned back about z).
  const f64 c = cos(-kDieTurn), s = sin(-kDieTurn);
  const f64 lo[3] = {c * o.x - s * o.y, s * o.x + c * o.y, o.z}, ld[3] = {c * dir.x - s * dir.y, s * dir.x + c * dir.y, dir.z};
  const f64 mn[3] = {-0.5, -0.5, 0.0}, mx[3] = {0.5, 0.5, 1.0};
  f64 t0 = -1e30, t1 = 1e30;
  int axis = -1, side = 0;
  for (int k = 0; k < 3; k++) {
    if (fabs(ld[k]) < 1e-12) {
      if (lo[k] < mn[k] || lo[k] > mx[k]) t0 = 1e30;
      continue;
    }
    f64 a = (mn[k] - lo[k]) / ld[k], b = (mx[k] - lo[k]) / ld[k];
    const int enter_side = a < b ? 0 : 1;
    if (a > b) std::swap(a, b);
    if (a > t0) t0 = a, axis = k, side = enter_side;
    t1 = fmin(t1, b);
  }
  if (t0 <= t1 && t0 > 0 && t0 < best) {
    best = t0;
    h.surface = axis == 2 ? 2 : 3 + axis * 2 + side;
  }
  if (h.surface) h.p[0] = o.x + dir.x * best, h.p[1] = o.y + dir.y * best, h.p[2] = o.z + dir.z * best;
  return h;
}

void die_scene() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "decal die output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.msaa_samples = 1;
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  // The plane, and the cube of 24 corners (a face's four share its normal).
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tangents(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tangents.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = renderer_default_material(r);
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {10, 10, 1}};
  const u64 plane_instance = renderer_instantiate_submesh(r, &id);
  CK(plane_instance != 0);
  std::vector<v3> cp, cn;
  std::vector<v4> ct;
  std::vector<v2> cu;
  std::vector<u16> ci;
  for (int f = 0; f < 6; f++) {
    const int k = f / 2;
    const f32 sign = f % 2 ? 1.0f : -1.0f;
    f32 n[3] = {0, 0, 0}, a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    n[k] = sign, a[(k + 1) % 3] = 1, b[(k + 2) % 3] = 1;
    // a x b = the axis k: wind counter-clockwise around the outward normal.
    if (sign < 0) std::swap(a, b);
    const u16 base = (u16)cp.size();
    for (int q = 0; q < 4; q++) {
      const f32 sa = (q == 1 || q == 2) ? 0.5f : -0.5f, sb = q >= 2 ? 0.5f : -0.5f;
      v3 v = {n[0] * 0.5f + a[0] * sa + b[0] * sb, n[1] * 0.5f + a[1] * sa + b[1] * sb, n[2] * 0.5f + a[2] * sa + b[2] * sb};
      v.z += 0.5f;  // standing on the plane
      cp.push_back(v);
      cn.push_back(v3{n[0], n[1], n[2]});
      ct.push_back(v4{a[0], a[1], a[2], 1});
      cu.push_back(v2{sa + 0.5f, sb + 0.5f});
    }
    for (u16 i : {0, 1, 2, 0, 2, 3}) ci.push_back((u16)(base + i));
  }
  SubMeshDesc cube = sd;
  cube.vertex_count = (u32)cp.size();
  cube.positions = cp.data(), cube.normals = cn.data(), cube.tangents = ct.data(), cube.uvs = cu.data();
  cube.indices = ci.data();
  cube.index_count = (u32)ci.size();
  RendererSubmeshInstanceDesc die = {};
  die.submesh = renderer_upload_submesh(r, &cube);
  die.material = renderer_default_material(r);
  die.transform = RendererTransform{{0, 0, 0}, {0, 0, (f32)sin(kDieTurn / 2), (f32)cos(kDieTurn / 2)}, {1, 1, 1}};
  const u64 die_instance = renderer_instantiate_submesh(r, &die);
  CK(die_instance != 0);
  CK(renderer_submesh_instance_decal_layers(r, die_instance) == 0xFF);
  renderer_set_directional_lights(r, nullptr, 0);
  RendererSceneSettings ss = {};
  ss.ambient = {1, 1, 1, 1};
  ss.ambient_intensity = 1.0f;
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{2.0f, -3.0f, 3.5f};
  cd.target = v3{0.0f, 0.0f, 0.4f};
  cd.fov = 45.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  };
  const std::vector<u8> plain = frames(3);
  // A box over the die's corner toward the camera and the plane beside it, reaching 0.6 above the
  // die's top and below the plane.
  const f64 bc[3] = {0.45, -0.35, 0.5}, turn = 0.3, half[3] = {0.6, 0.5, 1.1};
  RendererDecalDesc dd = decal_of(Box{bc[0], bc[1], turn, half[0], half[1]}, 1, 0, 0, 1);
  dd.position.z = (f32)bc[2];
  dd.size.z = (f32)(2 * half[2]);
  const u64 decal = renderer_create_decal(r, &dd);
  CK(decal != 0);
  const std::vector<u8> painted = frames(2);
  CK(plain.size() == (size_t)W * H * 4 && painted.size() == plain.size());
  if (plain.size() != (size_t)W * H * 4 || painted.size() != plain.size()) return;
  auto inside = [&](const DieHit& h) {
    if (!h.surface) return false;
    const f64 c = cos(turn), s = sin(turn), dx = h.p[0] - bc[0], dy = h.p[1] - bc[1];
    return fabs(c * dx + s * dy) <= half[0] && fabs(-s * dx + c * dy) <= half[1] && fabs(h.p[2] - bc[2]) <= half[2];
  };
  u32 both = 0, either = 0, classified = 0, per_surface[7] = {};
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const DieHit centre = die_ray(&cam, x + 0.5, y + 0.5);
      const bool in = inside(centre);
      bool clear = centre.surface != 0;
      for (u32 k = 0; k < 4 && clear; k++) {
        const DieHit corner = die_ray(&cam, x + (k & 1), y + (k >> 1));
        clear = corner.surface == centre.surface && inside(corner) == in;
      }
      if (!clear) continue;
      classified++;
      const u8* a = &plain[(y * W + x) * 4];
      const u8* b = &painted[(y * W + x) * 4];
      const bool red = b[1] + 20 < a[1] && b[0] + 2 >= a[0];
      both += red && in;
      either += red || in;
      if (red && in) per_surface[centre.surface]++;
    }
  const f64 iou = either ? (f64)both / either : 0.0;
  fprintf(stderr, "die scene: %u pixels classified, IoU %.4f (%u / %u); painted on the plane %u, top %u, sides %u %u %u %u\n",
          classified, iou, both, either, per_surface[1], per_surface[2], per_surface[3], per_surface[4], per_surface[5],
          per_surface[6]);
  CK(classified > W * H / 2 && iou >= 0.98);
  CK(per_surface[1] > 50 && per_surface[2] > 30);
  CK(per_surface[3] + per_surface[4] + per_surface[5] + per_surface[6] > 30);
  // Decal layers: a surface takes a decal only when their layers share a bit. Each row: the
  // decal's layers, the plane's and the die's; whether the plane and the die show the paint
  // (pixel for pixel the picture above) or the plain surface.
  struct LayerCase {
    u8 decal, plane, die;
    bool plane_painted, die_painted;
  };
  const LayerCase cases[] = {
      {1, 0xFF, 2, true, false}, {1, 0xFF, 3, true, true}, {0xFF, 0, 0x80, false, true}, {4, 1, 2, false, false}};
  for (const LayerCase& c : cases) {
    dd.layer_mask = c.decal;
    renderer_set_decal(r, decal, &dd);
    renderer_submesh_instance_set_decal_layers(r, plane_instance, c.plane);
    renderer_submesh_instance_set_decal_layers(r, die_instance, c.die);
    const std::vector<u8> got = frames(2);
    CK(got.size() == plain.size());
    if (got.size() != plain.size()) break;
    u32 checked[2] = {0, 0}, wrong[2] = {0, 0};
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        const DieHit centre = die_ray(&cam, x + 0.5, y + 0.5);
        if (!inside(centre)) continue;
        bool clear = true;
        for (u32 k = 0; k < 4 && clear; k++) clear = die_ray(&cam, x + (k & 1), y + (k >> 1)).surface == centre.surface;
        if (!clear) continue;
        const u32 on_die = centre.surface >= 2;
        const bool want_paint = on_die ? c.die_painted : c.plane_painted;
        const u8* want = &(want_paint ? painted : plain)[(y * W + x) * 4];
        const u8* px = &got[(y * W + x) * 4];
        checked[on_die]++;
        for (u32 ch = 0; ch < 3; ch++) wrong[on_die] += abs((int)px[ch] - (int)want[ch]) > 1;
      }
    fprintf(stderr, "layers decal %u plane %u die %u: plane %u pixels (%u channels off), die %u (%u)\n", c.decal, c.plane,
            c.die, checked[0], wrong[0], checked[1], wrong[1]);
    CK(checked[0] > 50 && checked[1] > 50 && wrong[0] == 0 && wrong[1] == 0);
  }
  renderer_destroy_decal(r, decal);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

}  // namespace

TEST(DecalShading, TexturedDecalShowsTheTexelsPillowDecodesAndItsMaps) { EXPECT_EQ(renderer_child(textured_scene, W, H), 0); }

TEST(DecalShading, BoxOnPlanePaintsExactlyItsPixelsHigherPriorityOnTop) { EXPECT_EQ(renderer_child(walk_scene, W, H), 0); }

TEST(DecalShading, BoxOverADieAndThePlanePaintsWhereItMeetsThem) { EXPECT_EQ(renderer_child(die_scene, W, H), 0); }
