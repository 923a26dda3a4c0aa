// The sky feature "qx_sky" and its environment prefilter. Without a device: the roughness of each
// prefiltered level, the registration (output qx_env as a cube with the white fallback, the
// lighting slots 3 and 4), the ambient block without an environment, the skybox material rules and
// an environment asset that cannot load. On lavapipe (validation silent): an environment asset
// asked for while still loading is applied on the first frame it is ready, its prefiltered cube
// drawn as the background (each pixel the face its view direction meets), and dropping it clears
// the environment and the skybox; the prefilter's level 0 of a single bright texel is that texel
// and its lobe widens level by level; a 512 cube is resampled to the prefilter's 256 (9 levels); a
// diffuse white sphere inside a uniform environment shows the environment (the white furnace); a
// KTX cube of six PNG faces (tests/data/sky_cube) drawn as the background along each pixel's direction.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/formats/formats_types.h"
#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "renderer_test_util.h"
#include "test_sky_compile.h"

namespace {

// The sky feature of a renderer: the one start-up added, else one added here.
SkyFeature* sky_of(RendererState* r) {
  if (!renderer_sky_feature(r)) renderer_skybox_add(r, &r->allocator);
  return renderer_sky_feature(r);
}

f32 half_to_float(u16 h) {
  const u32 sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  f32 v = e ? ldexpf(1.0f + m / 1024.0f, (int)e - 15) : ldexpf(m / 1024.0f, -14);
  return sign ? -v : v;
}

// Texel (x, y) channel c of an RGBA16F read-back.
f32 texel(const std::vector<u8>& img, u32 width, u32 x, u32 y, u32 c) {
  u16 h;
  memcpy(&h, img.data() + ((size_t)(y * width + x) * 4 + c) * 2, 2);
  return half_to_float(h);
}

}  // namespace

TEST(SkyEnvironment, LevelRoughnessAndChainLength) {
  for (u32 n : {2u, 5u, 9u}) {
    EXPECT_EQ(ibl_level_roughness(0, n), 0.0f);
    EXPECT_NEAR(ibl_level_roughness(n - 1, n), 1.0f, 1e-5f);
    for (u32 i = 0; i < n; i++) {
      const f32 r = ibl_level_roughness(i, n);
      EXPECT_NEAR(r * (1.7f - 0.7f * r), (f32)i / (f32)(n - 1), 1e-5f) << i << " of " << n;
    }
  }
  EXPECT_EQ(ibl_level_roughness(0, 1), 0.0f);
  EXPECT_EQ(ibl_full_chain_levels(256), 9u);
  EXPECT_EQ(ibl_full_chain_levels(512), 10u);
  EXPECT_EQ(ibl_full_chain_levels(1), 1u);
}

TEST(SkyEnvironment, RegistrationAmbientBlockAndSkyboxRules) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  const u32 h = renderer_skybox_add(r, &r->allocator);
  ASSERT_NE(h, 0u);
  SkyFeature* f = renderer_sky_feature(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 3), h);
  EXPECT_EQ(renderer_find_lighting_slot_provider(r, 4), h);
  const RendererFeatureRecord* rec = renderer_feature_get(r, h);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->outputs[0].name, "qx_env");
  EXPECT_EQ(rec->outputs[0].texture_kind, 1u);
  EXPECT_EQ(rec->outputs[0].default_texture, 1u);
  EXPECT_EQ(rec->order, -1000000);
  // No environment: no cube index, the intensities one over the default exposure.
  const SkyAmbientBlock b = sky_ambient_block(f, 0.8333333f / 32768.0f);
  EXPECT_EQ(b.cubemap_idx, 0xFFFFFFFFu);
  EXPECT_NEAR(b.intensity, 1.0f, 1e-5f);
  EXPECT_NEAR(b.specular_intensity, 1.0f, 1e-5f);
  EXPECT_EQ(b.irradiance_sh, 0u);
  EXPECT_EQ(b.irradiance_scale[0], 0.0f);
  EXPECT_EQ(renderer_environment_asset(r), 0u);
  // The built-in skybox is the default material; setting it and clearing it.
  const u64 sky = renderer_sky_material(r);
  EXPECT_NE(sky, 0u);
  EXPECT_EQ(renderer_skybox_default_material(r), sky);
  renderer_set_skybox_material(r, &sky);
  EXPECT_EQ(f->skybox_material, sky);
  renderer_set_skybox_material(r, nullptr);
  EXPECT_EQ(f->skybox_material, 0u);
  // Scene-setting environments need a cube; intensities follow the call.
  renderer_sky_set_environment(r, 0, 2.0f, 3.0f, 4.0f);
  EXPECT_EQ(f->env_intensity, SKY_DEFAULT_INTENSITY);
  // The renderer's scene settings reach the sky: the specular intensity from its override, the
  // skybox's from the environment's while it is not positive.
  RendererSceneSettings ss = {};
  ss.env_cubemap = 0x10009;
  ss.env_intensity = 2.0f;
  ss.env_specular_override = 1, ss.env_specular_intensity = 3.0f;
  renderer_set_scene_settings(r, &ss);
  EXPECT_EQ(f->pending_cube, 0x10009u);
  EXPECT_EQ(f->pending_direct, 0u);
  EXPECT_TRUE(f->env_intensity == 2.0f && f->specular_intensity == 3.0f && f->skybox_intensity == 2.0f);
  ss.env_specular_override = 0, ss.skybox_intensity = 5.0f;
  renderer_set_scene_settings(r, &ss);
  EXPECT_TRUE(f->specular_intensity == 2.0f && f->skybox_intensity == 5.0f);
  // The cube in use is not prefiltered again when the settings come once more.
  f->current_cube = f->pending_cube, f->pending_cube = 0;
  renderer_set_scene_settings(r, &ss);
  EXPECT_EQ(f->pending_cube, 0u);
  f->current_cube = 0;
  // The finalised pipelines pass the skybox check.
  GpuPipelineDesc p = {};
  p.cull_mode = GPU_CULL_BACK, p.depth_write = 1, p.depth_test = 1, p.depth_compare = GPU_COMPARE_GREATER;
  renderer_finalize_skybox_material_pipeline(&p);
  EXPECT_TRUE(p.cull_mode == GPU_CULL_NONE && !p.depth_write && !p.depth_test);
  renderer_finalize_far_skybox_material_pipeline(&p);
  EXPECT_TRUE(p.cull_mode == GPU_CULL_NONE && !p.depth_write && p.depth_test && p.depth_compare == GPU_COMPARE_GREATER_EQUAL);
  // An environment asset without an asset system to load it: said, no environment, no stop.
  RenderLogCapture log;
  log.install();
  const RendererEnvironmentDesc env = {0x100000007ull, 0.0f};
  renderer_set_environment(r, nullptr, &env);
  log.remove();
  EXPECT_EQ(log.count("renderer_set_environment: environment asset 4294967303 failed to load; no environment"), 1u);
  EXPECT_EQ(renderer_environment_asset(r), 0u);
  EXPECT_EQ(f->cubemap_idx, SKY_NO_CUBE);
  arena_destroy(arena);
}

namespace {

constexpr u32 W = 64, H = 48;
constexpr u32 kFace = 8;
// Face colours (+X, -X, +Y, -Y, +Z, -Z), stored as linear values.
const u8 kFaceColor[6][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}, {40, 200, 200}, {120, 60, 180}};

std::vector<u8> cube_ktx(u32 size, const u8 (*face_color)[3] = kFaceColor) {
  std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  auto put = [&](u32 v) {
    for (u32 b = 0; b < 4; b++) f.push_back((u8)(v >> (8 * b)));
  };
  const u32 words[13] = {0x04030201, 0x1401, 1, 0x1908, 0x8058, 0x1908, size, size, 0, 0, 6, 1, 0};
  for (u32 w : words) put(w);
  put(size * size * 4);
  for (u32 face = 0; face < 6; face++)
    for (u32 i = 0; i < size * size; i++) {
      for (u32 c = 0; c < 3; c++) f.push_back(face_color[face][c]);
      f.push_back(255);
    }
  return f;
}

// An HdrEnvironmentBlobAsset naming `cube_path`, with the environment's intensity.
std::vector<u8> environment_blob(const char* cube_path, f32 intensity) {
  const u32 root = 96, len = (u32)strlen(cube_path);
  std::vector<u8> b((root + len + 1 + 15) & ~15u, 0);
  BlobAssetRef* ref = (BlobAssetRef*)(b.data() + sizeof(BlobAssetHeader));
  ref->path.offset = (i32)(root - sizeof(BlobAssetHeader));
  ref->path.len = len;
  ref->type_size = 1;
  ref->typehash = reflect_typehash("u8");
  memcpy(b.data() + sizeof(BlobAssetHeader) + sizeof(BlobAssetRef), &intensity, 4);
  memcpy(b.data() + root, cube_path, len);
  blob_header_fill((BlobAssetHeader*)b.data(), "HdrEnvironmentBlobAsset", b.size());
  return b;
}

void write_bytes(const char* path, const std::vector<u8>& bytes) {
  FILE* f = fopen(path, "wb");
  CK(f != nullptr);
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  const f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

struct SkyScene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  AssetSystem* assets = nullptr;
  Camera cam = {};
  SkyScene() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "sky output";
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
    r = renderer_init(&d);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    assets = asset_system_create(&ad);
    // Looking between -Z and +X, a little up: the picture meets three faces.
    CameraDesc cd = {};
    cd.pos = v3{0.0f, 0.0f, 0.0f};
    cd.target = v3{1.0f, 0.6f, -1.0f};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  ~SkyScene() { tctx_set_current(previous); }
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

void settle(AssetSystem* s) {
  for (u32 i = 0; i < 2000 && (i == 0 || asset_loads_in_flight(s)); i++) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    usleep(1000);
  }
}

void register_types() {
  if (type_table_find(reflect_typehash("HdrEnvironmentBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// Background pixels off by more than 2 codes from the face their view direction meets (pixels
// within a texel of a face edge left out); *checked counts the compared pixels.
u32 background_misses(SkyScene& s, u32* checked, u32 faces_seen[6]) {
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
  const Camera& c = s.cam;
  u32 misses = 0;
  *checked = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      // The pixel's direction from two points of its ray.
      const f32 nx = (2.0f * (x + 0.5f) / W) - 1.0f, ny = 1.0f - (2.0f * (y + 0.5f) / H);
      f64 ray[3];
      rt_ndc_ray_dir(c, nx, ny, ray);
      const f32 d[3] = {(f32)ray[0], (f32)ray[1], (f32)ray[2]};
      u32 axis = 0;
      for (u32 i = 1; i < 3; i++)
        if (fabsf(d[i]) > fabsf(d[axis])) axis = i;
      const u32 face = axis * 2 + (d[axis] < 0 ? 1 : 0);
      // Away from the face's edges: the two other coordinates well inside the face.
      bool inside = true;
      for (u32 i = 0; i < 3; i++)
        if (i != axis && fabsf(d[i] / d[axis]) > 1.0f - 2.0f / kFace) inside = false;
      if (!inside) continue;
      (*checked)++;
      faces_seen[face]++;
      for (u32 ch = 0; ch < 3; ch++) {
        const int want = srgb_code(kFaceColor[face][ch] / 255.0), got = img[(y * W + x) * 4 + ch];
        if (abs(want - got) > 2 && misses++ < 6) fprintf(stderr, "  (%u, %u) face %u channel %u: %d, want %d\n", x, y, face, ch, got, want);
      }
    }
  return misses;
}

void environment_on_device() {
  register_types();
  char tmpl[] = "/tmp/qx_sky_env_XXXXXX";
  CK(mkdtemp(tmpl) != nullptr);
  char old[4096];
  CK(getcwd(old, sizeof old) != nullptr);
  CK(chdir(tmpl) == 0);
  CK(system("mkdir -p cooked") == 0);
  write_bytes("cooked/sky_cube_bc6h.ktx", cube_ktx(kFace));
  write_bytes("cooked/sky.qxa", environment_blob("cooked/sky_cube", 39321.6f));
  {
    SkyScene s;
    SkyFeature* f = sky_of(s.r);
    CK(f != nullptr);
    if (!f) return;
    AssetLoadDesc d = {};
    d.path = "cooked/sky.qxa";
    d.type_name = "HdrEnvironmentBlobAsset";
    const u64 env = asset_load(s.assets, &d);
    CK(!asset_is_ready(s.assets, env));
    // Asked for while loading: kept, said once, nothing applied yet (no assertion).
    RenderLogCapture log;
    log.install();
    const RendererEnvironmentDesc ed = {env, 0.0f};
    renderer_set_environment(s.r, s.assets, &ed);
    renderer_set_environment(s.r, s.assets, &ed);
    s.frames(3);
    log.remove();
    CK(log.count("is still loading; it is applied once ready") == 1);
    CK(f->cubemap_idx == SKY_NO_CUBE && f->skybox_material == 0);
    CK(renderer_environment_asset(s.r) == env);
    // Ready three frames later: applied on the next frame, the skybox drawn from it.
    settle(s.assets);
    CK(asset_is_ready(s.assets, env));
    s.frames(1);
    CK(f->env_asset == env);
    s.frames(3);
    CK(f->cubemap_idx != SKY_NO_CUBE);
    CK(f->last_block.cubemap_idx == f->cubemap_idx);
    CK(f->skybox_material == renderer_sky_material(s.r));
    CK(fabsf(f->env_intensity - 39321.6f) < 0.01f);  // the blob's own intensity
    u32 checked = 0, seen[6] = {};
    const u32 misses = background_misses(s, &checked, seen);
    fprintf(stderr, "sky background: %u misses over %u pixels (faces %u %u %u %u %u %u)\n", misses, checked, seen[0], seen[1],
            seen[2], seen[3], seen[4], seen[5]);
    CK(misses == 0 && checked > W * H / 2 && seen[0] > 50 && seen[5] > 50 && seen[2] > 20);
    // The same asset again without an intensity changes nothing.
    const GpuTexture cube = f->current_cube;
    renderer_set_environment(s.r, s.assets, &ed);
    CK(f->current_cube == cube && f->pending_cube == 0);
    // Unloading the asset clears the environment and the skybox: the background stays clear.
    renderer_unload_hdr_environment_asset(nullptr, env, s.r);
    CK(renderer_environment_asset(s.r) == 0 && f->cubemap_idx == SKY_NO_CUBE && f->skybox_material == 0);
    s.frames(1);
    CK(f->last_block.cubemap_idx == SKY_NO_CUBE);
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    u32 lit = 0;
    for (u32 i = 0; i < W * H; i++) lit += img[i * 4] > 2 || img[i * 4 + 1] > 2 || img[i * 4 + 2] > 2;
    CK(lit == 0);
  }
  CK(chdir(old) == 0);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf %s", tmpl);
  CK(system(cmd) == 0);
}

f64 srgb_decode(u8 code) {
  const f64 s = code / 255.0;
  return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4);
}

// The white furnace: a diffuse white sphere (metallic 0, smoothness 0) inside a uniform environment
// of radiance L, no other light: every pixel of the sphere shows L x the ambient intensity within
// 1 %. The same sphere black shows only its specular part, well below L (the pixels are the
// sphere's, not the background's).
void white_furnace_on_device() {
  register_types();
  char tmpl[] = "/tmp/qx_sky_furnace_XXXXXX";
  CK(mkdtemp(tmpl) != nullptr);
  char old[4096];
  CK(getcwd(old, sizeof old) != nullptr);
  CK(chdir(tmpl) == 0);
  CK(system("mkdir -p cooked") == 0);
  const u8 L[3] = {200, 150, 100};
  const u8 uniform[6][3] = {{L[0], L[1], L[2]}, {L[0], L[1], L[2]}, {L[0], L[1], L[2]}, {L[0], L[1], L[2]}, {L[0], L[1], L[2]}, {L[0], L[1], L[2]}};
  write_bytes("cooked/sky_cube_bc6h.ktx", cube_ktx(kFace, uniform));
  write_bytes("cooked/sky.qxa", environment_blob("cooked/sky_cube", 39321.6f));
  {
    SkyScene s;
    SkyFeature* f = sky_of(s.r);
    CK(f != nullptr);
    if (!f) return;
    renderer_set_directional_lights(s.r, nullptr, 0);
    s.r->ambient_intensity = 0.0f;
    AssetLoadDesc d = {};
    d.path = "cooked/sky.qxa";
    d.type_name = "HdrEnvironmentBlobAsset";
    const u64 env = asset_load(s.assets, &d);
    settle(s.assets);
    CK(asset_is_ready(s.assets, env));
    const RendererEnvironmentDesc ed = {env, 0.0f};
    renderer_set_environment(s.r, s.assets, &ed);
    // A unit sphere 3 m along the view.
    const f32 len = sqrtf(1.0f + 0.36f + 1.0f), centre[3] = {3.0f / len, 1.8f / len, -3.0f / len};
    std::vector<v3> pos, nrm;
    std::vector<v4> tan;
    std::vector<v2> uv;
    std::vector<u16> idx;
    const u32 seg = 48, rings = 24;
    for (u32 j = 0; j <= rings; j++)
      for (u32 i = 0; i <= seg; i++) {
        const f32 th = 3.14159265f * (f32)j / (f32)rings, ph = 6.2831853f * (f32)i / (f32)seg;
        const v3 q = {sinf(th) * cosf(ph), cosf(th), sinf(th) * sinf(ph)};
        pos.push_back(q), nrm.push_back(q);
        tan.push_back(v4{-sinf(ph), 0, cosf(ph), 1});
        uv.push_back(v2{(f32)i / (f32)seg, (f32)j / (f32)rings});
      }
    for (u32 j = 0; j < rings; j++)
      for (u32 i = 0; i < seg; i++) {
        const u16 a = (u16)(j * (seg + 1) + i), b = (u16)(a + seg + 1);
        idx.insert(idx.end(), {a, (u16)(a + 1), b, (u16)(a + 1), (u16)(b + 1), b});
      }
    SubMeshDesc sd = {};
    sd.vertex_count = (u32)pos.size();
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = (u32)idx.size();
    const u64 m = renderer_clone_material(s.r, renderer_default_material(s.r));
    material_set_color(s.r, m, "color", ColorF32{1, 1, 1, 1});
    material_set_float(s.r, m, "metallic", 0.0f);
    material_set_float(s.r, m, "smoothness", 0.0f);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = renderer_upload_submesh(s.r, &sd);
    id.material = m;
    id.transform = RendererTransform{{centre[0], centre[1], centre[2]}, {0, 0, 0, 1}, {1, 1, 1}};
    CK(renderer_instantiate_submesh(s.r, &id) != 0);
    s.frames(4);
    CK(f->cubemap_idx != SKY_NO_CUBE && f->last_block.cubemap_idx == f->cubemap_idx);
    const f32 k = f->last_block.intensity;
    CK(fabsf(k - 1.0f) < 0.01f && f->last_block.specular_intensity == k);
    // The sphere's pixels: the pixel's ray meets a sphere of 0.95 (edge pixels left out).
    auto sphere_pixels = [&](auto&& each) {
      const Camera& c = s.cam;
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          const f32 nx = (2.0f * (x + 0.5f) / W) - 1.0f, ny = 1.0f - (2.0f * (y + 0.5f) / H);
          f64 dir[3], dl = 0, along = 0, c2 = 0;
          rt_ndc_ray_dir(c, nx, ny, dir);
          for (u32 i = 0; i < 3; i++) dl += dir[i] * dir[i];
          for (u32 i = 0; i < 3; i++) dir[i] /= sqrt(dl), along += dir[i] * centre[i], c2 += (f64)centre[i] * centre[i];
          if (along > 0 && c2 - along * along < 0.95 * 0.95) each(x, y);
        }
    };
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    u32 n = 0, off = 0;
    f64 worst = 0;
    sphere_pixels([&](u32 x, u32 y) {
      n++;
      for (u32 c = 0; c < 3; c++) {
        const f64 want = L[c] / 255.0 * k, got = srgb_decode(img[(y * W + x) * 4 + c]), e = fabs(got - want) / want;
        worst = fmax(worst, e);
        if (e > 0.01 && off++ < 6) fprintf(stderr, "  furnace (%u, %u) channel %u: %.4f, want %.4f\n", x, y, c, got, want);
      }
    });
    fprintf(stderr, "white furnace: %u sphere pixels, worst %.4f relative\n", n, worst);
    CK(off == 0 && n > 200);
    material_set_color(s.r, m, "color", ColorF32{0, 0, 0, 1});
    s.frames(2);
    img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    u32 bright = 0;
    sphere_pixels([&](u32 x, u32 y) { bright += srgb_decode(img[(y * W + x) * 4]) > 0.5 * L[0] / 255.0 * k; });
    CK(bright == 0);
  }
  CK(chdir(old) == 0);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf %s", tmpl);
  CK(system(cmd) == 0);
}

// The KTX cube fixture: six PNG faces made with PIL (tests/data/sky_cube: red rising with the
// column, green with the row, blue naming the face), decoded by the image decoder and cooked as
// the environment asset's KTX cube, loaded through the asset system and drawn as the background.
// Every background pixel away from the face edges equals the cube sampled along the pixel's view
// direction (the faces' ramps at the direction's face coordinates) within 2 codes; a face flipped,
// turned or swapped misses by tens of codes.
void ktx_cube_fixture_on_device() {
  register_types();
  const char* names[6] = {"px", "nx", "py", "ny", "pz", "nz"};
  constexpr u32 S = 16;
  std::vector<u8> ktx = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  auto put = [&](u32 v) {
    for (u32 b = 0; b < 4; b++) ktx.push_back((u8)(v >> (8 * b)));
  };
  const u32 words[13] = {0x04030201, 0x1401, 1, 0x1908, 0x8058, 0x1908, S, S, 0, 0, 6, 1, 0};
  for (u32 w : words) put(w);
  put(S * S * 4);
  for (u32 face = 0; face < 6; face++) {
    const std::string path = std::string(QX_SOURCE_DIR) + "/tests/data/sky_cube/face_" + names[face] + ".png";
    FILE* f = fopen(path.c_str(), "rb");
    CK(f != nullptr);
    if (!f) return;
    std::vector<u8> png(4096);
    png.resize(fread(png.data(), 1, png.size(), f));
    fclose(f);
    ImageInfo info = {};
    u8* px = image_decode(png.data(), png.size(), nullptr, &info);
    CK(px != nullptr && info.width == S && info.height == S);
    if (!px) return;
    ktx.insert(ktx.end(), px, px + S * S * 4);
    image_free(px, &info);
  }
  char tmpl[] = "/tmp/qx_sky_fixture_XXXXXX";
  CK(mkdtemp(tmpl) != nullptr);
  char old[4096];
  CK(getcwd(old, sizeof old) != nullptr);
  CK(chdir(tmpl) == 0);
  CK(system("mkdir -p cooked") == 0);
  write_bytes("cooked/sky_cube_bc6h.ktx", ktx);
  write_bytes("cooked/sky.qxa", environment_blob("cooked/sky_cube", 39321.6f));
  {
    SkyScene s;
    SkyFeature* f = sky_of(s.r);
    CK(f != nullptr);
    if (!f) return;
    AssetLoadDesc d = {};
    d.path = "cooked/sky.qxa";
    d.type_name = "HdrEnvironmentBlobAsset";
    const u64 env = asset_load(s.assets, &d);
    settle(s.assets);
    CK(asset_is_ready(s.assets, env));
    const RendererEnvironmentDesc ed = {env, 0.0f};
    renderer_set_environment(s.r, s.assets, &ed);
    s.frames(4);
    CK(f->cubemap_idx != SKY_NO_CUBE && f->skybox_material == renderer_sky_material(s.r));
    const f64 k = f->env_intensity * renderer_get_exposure(s.r);
    const std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    CK(img.size() == (size_t)W * H * 4);
    if (img.size() != (size_t)W * H * 4) return;
    u32 checked = 0, misses = 0, seen[6] = {};
    int worst = 0;
    const Camera& c = s.cam;
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        const f64 nx = (2.0 * (x + 0.5) / W) - 1.0, ny = 1.0 - (2.0 * (y + 0.5) / H);
        f64 ray[3];
        rt_ndc_ray_dir(c, nx, ny, ray);
        const f64 dx = ray[0], dy = ray[1], dz = ray[2];
        // The face and its coordinates as a cube sampler addresses them.
        f64 ma, sc, tc;
        u32 face;
        if (fabs(dx) >= fabs(dy) && fabs(dx) >= fabs(dz)) face = dx > 0 ? 0 : 1, ma = fabs(dx), sc = dx > 0 ? -dz : dz, tc = -dy;
        else if (fabs(dy) >= fabs(dz)) face = dy > 0 ? 2 : 3, ma = fabs(dy), sc = dx, tc = dy > 0 ? dz : -dz;
        else face = dz > 0 ? 4 : 5, ma = fabs(dz), sc = dz > 0 ? dx : -dx, tc = -dy;
        const f64 u = (sc / ma + 1.0) * 0.5, v = (tc / ma + 1.0) * 0.5;
        // Away from the edges (a texel and a half): the ramps have no seam to cross there.
        if (u < 1.5 / S || u > 1.0 - 1.5 / S || v < 1.5 / S || v > 1.0 - 1.5 / S) continue;
        checked++;
        seen[face]++;
        const f64 want[3] = {36.0 + 12.0 * (u * S - 0.5), 36.0 + 12.0 * (v * S - 0.5), 20.0 + 40.0 * face};
        for (u32 ch = 0; ch < 3; ch++) {
          const int w = srgb_code(want[ch] / 255.0 * k), got = img[(y * W + x) * 4 + ch];
          worst = abs(w - got) > worst ? abs(w - got) : worst;
          if (abs(w - got) > 2 && misses++ < 6) fprintf(stderr, "  (%u, %u) face %u channel %u: %d, want %d\n", x, y, face, ch, got, w);
        }
      }
    fprintf(stderr, "sky cube fixture: %u pixels checked, worst %d codes (faces %u %u %u %u %u %u)\n", checked, worst, seen[0], seen[1],
            seen[2], seen[3], seen[4], seen[5]);
    CK(misses == 0 && checked > W * H / 2 && seen[0] > 50 && seen[5] > 50 && seen[2] > 20);
  }
  CK(chdir(old) == 0);
  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf %s", tmpl);
  CK(system(cmd) == 0);
}

// One 8-bit RGBA cube of `size` with every texel 0 but texel (x, y) of face `face`, 255.
std::vector<u8> one_texel_cube(u32 size, u32 face, u32 x, u32 y) {
  std::vector<u8> px((size_t)6 * size * size * 4, 0);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  u8* t = &px[(((size_t)face * size + y) * size + x) * 4];
  t[0] = t[1] = t[2] = 255;
  return px;
}

// Runs the prefilter inside frames until it answers (pipelines compile meanwhile).
bool prefilter_now(IblPrefilter* p, GpuTexture cube, u32 direct) {
  for (u32 i = 0; i < 200; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    const IblInput in = {cube, direct};
    const bool ok = ibl_prefilter(p, &in);
    gpu_end_frame();
    if (ok) {
      gpu_wait_idle();
      return true;
    }
  }
  return false;
}

void prefilter_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  // A single bright texel at the centre of +Z: level 0 is that texel alone; each rougher level
  // spreads it over a wider lobe.
  const u32 size = 32;
  IblPrefilter p;
  const IblSettings st = {size, 5, 64};
  ibl_init(&p, &st, &al);
  const std::vector<u8> px = one_texel_cube(size, 4, 16, 16);
  const GpuTexture cube = gpu_make_cubemap_rgba8(px.data(), size, false);
  CK(prefilter_now(&p, cube, 0));
  std::vector<u8> l0 = gpu_test_read_texture(p.ibl_cubemap, 0, 4, 8);
  u32 others = 0;
  for (u32 y = 0; y < size; y++)
    for (u32 x = 0; x < size; x++)
      if (!(x == 16 && y == 16) && texel(l0, size, x, y, 0) > 1e-3f) others++;
  CK(fabsf(texel(l0, size, 16, 16, 0) - 1.0f) < 1e-3f && others == 0);
  // The lobe's spread: the weighted mean angle from the bright direction, per level.
  f64 last_spread = 0.0;
  for (u32 m = 1; m < 5; m++) {
    const u32 fs = size >> m;
    f64 sum = 0, weighted = 0;
    for (u32 face = 0; face < 6; face++) {
      std::vector<u8> img = gpu_test_read_texture(p.ibl_cubemap, m, face, 8);
      for (u32 y = 0; y < fs; y++)
        for (u32 x = 0; x < fs; x++) {
          const f64 v = texel(img, fs, x, y, 0);
          const f64 u = (x + 0.5) / fs * 2 - 1, w = (y + 0.5) / fs * 2 - 1;
          f64 d[3];
          switch (face) {
            case 0: d[0] = 1, d[1] = -w, d[2] = -u; break;
            case 1: d[0] = -1, d[1] = -w, d[2] = u; break;
            case 2: d[0] = u, d[1] = 1, d[2] = w; break;
            case 3: d[0] = u, d[1] = -1, d[2] = -w; break;
            case 4: d[0] = u, d[1] = -w, d[2] = 1; break;
            default: d[0] = -u, d[1] = -w, d[2] = -1; break;
          }
          const f64 l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          sum += v;
          weighted += v * acos(fmin(d[2] / l, 1.0));
        }
    }
    const f64 spread = sum > 0 ? weighted / sum : 0;
    fprintf(stderr, "prefilter level %u: spread %.4f rad (energy %.4g)\n", m, spread, sum);
    CK(sum > 0 && spread > last_spread);
    last_spread = spread;
  }
  ibl_destroy(&p);
  gpu_destroy_texture(cube);
  // A 512 cube is resampled to the prefilter's 256 first: a chain of 9 levels whose level 0 keeps
  // each face's constant colour.
  IblPrefilter big;
  ibl_init(&big, nullptr, &al);
  CK(big.size == 256 && big.mip_count == 5 && big.sample_count == 64);
  std::vector<u8> faces((size_t)6 * 512 * 512 * 4);
  for (u32 face = 0; face < 6; face++)
    for (size_t i = 0; i < (size_t)512 * 512; i++) {
      u8* t = &faces[((size_t)face * 512 * 512 + i) * 4];
      t[0] = kFaceColor[face][0], t[1] = kFaceColor[face][1], t[2] = kFaceColor[face][2], t[3] = 255;
    }
  const GpuTexture big_cube = gpu_make_cubemap_rgba8(faces.data(), 512, false);
  CK(prefilter_now(&big, big_cube, 1));
  GpuTextureInfo info = {};
  CK(gpu_get_texture_desc(big.src_chain, &info) && info.width == 256 && info.mip_count == 9);
  for (u32 face = 0; face < 6; face += 5) {
    std::vector<u8> img = gpu_test_read_texture(big.src_chain, 0, face, 8);
    u32 off = 0;
    for (u32 i = 0; i < 256 * 256; i += 97)
      for (u32 c = 0; c < 3; c++)
        if (fabsf(texel(img, 256, i % 256, i / 256, c) - kFaceColor[face][c] / 255.0f) > 2e-3f) off++;
    CK(off == 0);
  }
  ibl_destroy(&big);
  gpu_destroy_texture(big_cube);
  arena_destroy(arena);
  tctx_set_current(previous);
}

std::vector<f32> ambient_eval(GpuComputePipeline p, const SkyAmbientBlock& block, const std::vector<f32>& dirs, const f32* sky_sh = nullptr) {
  const u32 n = (u32)dirs.size() / 4;
  std::vector<u8> lighting(1360, 0);
  memcpy(lighting.data() + 224, &block, sizeof(block));
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE, bd.usage = GPU_USAGE_GPU_WRITE, bd.stride = 16;
  bd.size = n * 16, bd.data = dirs.data(), bd.label = "ambient eval directions";
  GpuBuffer in = gpu_make_buffer(&bd);
  bd.size = n * 32, bd.data = nullptr, bd.allow_readback = 1, bd.label = "ambient eval results";
  GpuBuffer out = gpu_make_buffer(&bd);
  f32 zeros[36] = {};
  bd.size = sizeof(zeros), bd.data = sky_sh ? sky_sh : zeros, bd.allow_readback = 0, bd.label = "ambient eval sky SH";
  GpuBuffer sh = gpu_make_buffer(&bd);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b = {};
  b.srv_buffer_count = 2, b.srv_buffers[0] = in, b.srv_buffers[1] = sh;
  b.uav_buffer_count = 1, b.uav_buffers[0] = out;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(1, lighting.data(), (u32)lighting.size());
  const u32 params[4] = {n, 0, 0, 0};
  gpu_apply_compute_uniforms(4, params, sizeof(params));
  gpu_dispatch((n + 63) / 64, 1, 1);
  gpu_buffer_barrier(out, GPU_ACCESS_READ);
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_idle();
  std::vector<f32> r(n * 8);
  CK(gpu_get_buffer_read(out, 0, r.data(), (u32)r.size() * 4) == 1);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  gpu_destroy_buffer(sh);
  return r;
}

// The forward ambient terms over the prefiltered cube of a uniform environment: every direction's
// diffuse term is the environment times the intensity and every specular term, at any roughness,
// the environment times the specular intensity (so a white diffuse surface shows L x albedo);
// without an environment both are 0. With the atmosphere's SH sky on, the SH gives the diffuse term.
void ambient_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  const std::vector<u32> words = test_compile_program("test_sky_ambient_eval.comp");
  CK(!words.empty());
  GpuComputePipelineDesc cd = {};
  cd.name = "test_sky_ambient_eval";
  cd.cs_code = words.data();
  cd.cs_code_len = (u32)words.size() * 4;
  cd.uniform_block_count = 2;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, 1360, 1, 0, renderer_fnv1a32("_QxLighting")};
  cd.uniform_blocks[1] = {GPU_STAGE_COMPUTE, 16, 4, 0, renderer_fnv1a32("_AmbientEvalParams")};
  cd.srv_buffer_count = 2;
  cd.srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 16, 0};
  cd.srv_buffers[1] = {GPU_STAGE_COMPUTE, 14, 1, 16, 0};
  cd.uav_buffer_count = 1;
  cd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, 0};
  cd.has_srv_heap = 1;
  cd.thread_group_x = 64, cd.thread_group_y = 1, cd.thread_group_z = 1;
  GpuComputePipeline p = words.empty() ? 0 : gpu_make_compute_pipeline(&cd);
  for (int spin = 0; spin < 20000 && p && gpu_compute_pipeline_status(p) == 0; spin++) usleep(1000);
  CK(p && gpu_compute_pipeline_status(p) == 1);
  // A uniform environment, prefiltered.
  const u8 L[3] = {200, 150, 100};
  const u32 size = 16;
  std::vector<u8> px((size_t)6 * size * size * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = L[0], px[i + 1] = L[1], px[i + 2] = L[2], px[i + 3] = 255;
  const GpuTexture cube = gpu_make_cubemap_rgba8(px.data(), size, false);
  IblPrefilter ibl;
  const IblSettings st = {size, 5, 64};
  ibl_init(&ibl, &st, &al);
  CK(prefilter_now(&ibl, cube, 0));
  std::vector<f32> dirs;
  const u32 n = 40;
  for (u32 i = 0; i < n; i++) {
    const f32 a = 0.7f * (f32)i, z = 1.0f - 2.0f * ((f32)i + 0.5f) / (f32)n, s = sqrtf(1.0f - z * z);
    const f32 d[4] = {s * cosf(a), z, s * sinf(a), (f32)(i % 5) / 4.0f};
    dirs.insert(dirs.end(), d, d + 4);
  }
  SkyAmbientBlock b = {};
  b.cubemap_idx = gpu_get_descriptor_index(ibl.ibl_cubemap);
  b.intensity = 2.0f, b.specular_intensity = 3.0f;
  if (p) {
    const std::vector<f32> r = ambient_eval(p, b, dirs);
    u32 off = 0;
    for (u32 i = 0; i < n; i++) {
      const f32 rough = dirs[i * 4 + 3];
      for (u32 c = 0; c < 3; c++) {
        const f32 l = L[c] / 255.0f;
        if (fabsf(r[i * 8 + c] - 2.0f * l) > 0.01f * 2.0f * l) off++;
        if (fabsf(r[i * 8 + 4 + c] - 3.0f * l) > 0.01f * 3.0f * l) off++;
      }
      if (r[i * 8 + 3] != 1.0f || fabsf(r[i * 8 + 7] - rough * (1.7f - 0.7f * rough) * 4.0f) > 1e-5f) off++;
      if (off && i < 3) fprintf(stderr, "ambient %u: %g %g %g / %g %g %g\n", i, r[i * 8], r[i * 8 + 1], r[i * 8 + 2], r[i * 8 + 4], r[i * 8 + 5], r[i * 8 + 6]);
    }
    CK(off == 0);
    b.cubemap_idx = SKY_NO_CUBE;
    const std::vector<f32> none = ambient_eval(p, b, dirs);
    u32 lit = 0;
    for (u32 i = 0; i < n; i++)
      for (u32 c = 0; c < 4; c++) lit += none[i * 8 + c] != 0.0f || (c < 3 && none[i * 8 + 4 + c] != 0.0f);
    CK(lit == 0);
    // The atmosphere's SH sky takes the diffuse term (with or without a cube): a sky of radiance
    // 1 + y (per unit illuminance; coefficients 0.282095 x 4 pi and 0.488603 x 4 pi / 3) lights a
    // white surface of normal n with 1 + 2 n.y / 3, times the irradiance scale; the specular term
    // stays the cube's (none without one).
    f32 linear[36] = {};
    for (u32 c = 0; c < 3; c++) linear[c] = 0.282095f * 4.0f * 3.14159265f, linear[4 + c] = 0.488603f * 4.0f * 3.14159265f / 3.0f;
    b.irradiance_sh = 1;
    b.irradiance_scale[0] = 0.5f, b.irradiance_scale[1] = 1.0f, b.irradiance_scale[2] = 2.0f;
    for (u32 with_cube = 0; with_cube < 2; with_cube++) {
      b.cubemap_idx = with_cube ? gpu_get_descriptor_index(ibl.ibl_cubemap) : SKY_NO_CUBE;
      const std::vector<f32> skylit = ambient_eval(p, b, dirs, linear);
      u32 wrong = 0;
      for (u32 i = 0; i < n; i++)
        for (u32 c = 0; c < 3; c++) {
          const f32 want = (1.0f + 2.0f * dirs[i * 4 + 1] / 3.0f) * b.irradiance_scale[c];
          if (fabsf(skylit[i * 8 + c] - want) > 1e-3f * want + 1e-5f) wrong++;
          const f32 spec = with_cube ? 3.0f * L[c] / 255.0f : 0.0f;
          if (fabsf(skylit[i * 8 + 4 + c] - spec) > 0.01f * spec + 1e-6f) wrong++;
        }
      if (wrong) fprintf(stderr, "sky SH ambient: %u off (cube %u): %g %g %g\n", wrong, with_cube, skylit[0], skylit[1], skylit[2]);
      CK(wrong == 0);
    }
    gpu_destroy_compute_pipeline(p);
  }
  ibl_destroy(&ibl);
  gpu_destroy_texture(cube);
  arena_destroy(arena);
  tctx_set_current(previous);
}

// The skybox's forms on a cube of six flat faces (+X, -X, +Y, -Y, +Z, -Z): the one-view draw shows
// each face's colour x scale where the direction lies well inside it (within 1e-3); one draw of two
// views leaves the first camera's sky in the first layer; the G-buffer form draws the same colour,
// the motion of the direction at infinity from last frame's camera (2e-3) and an upward normal.
void skybox_forms_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 16ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  constexpr u32 S = 16, W = 32, H = 32;
  const u8 colors[6][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}, {40, 200, 200}, {200, 40, 200}};
  std::vector<u8> faces((size_t)6 * S * S * 4);
  for (u32 f = 0; f < 6; f++)
    for (u32 i = 0; i < S * S; i++)
      for (u32 c = 0; c < 4; c++) faces[((size_t)f * S * S + i) * 4 + c] = c < 3 ? colors[f][c] : 255;
  const GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), S, false);
  auto camera = [&](v3 target) {
    Camera cam = {};
    CameraDesc cd = {};
    cd.target = target;
    cd.fov = 70.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
    return cam;
  };
  const Camera cam = camera(v3{1.0f, 0.3f, 0.2f}), prev = camera(v3{1.0f, 0.25f, 0.3f}), other = camera(v3{-0.3f, 0.1f, -1.0f});
  auto block = [&](const Camera& c, const Camera& p) {
    SkyboxDraw d = {};
    memcpy(d.inv_view_proj[0], c.inv_view_proj.m, 64);
    memcpy(d.view_proj[0], c.view_proj.m, 64);
    memcpy(d.prev_view_proj[0], p.view_proj.m, 64);
    d.scale[0] = 0.5f, d.scale[1] = 1.0f, d.scale[2] = 2.0f, d.scale[3] = 100.0f;
    return d;
  };
  GpuRenderTargetDesc od = {};
  od.name = "skybox one view";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  const GpuRenderTarget one = gpu_make_render_target(&od);
  GpuRenderTargetDesc td = od;
  td.name = "skybox two views";
  td.view_count = 2;
  const GpuRenderTarget two = gpu_make_render_target(&td);
  GpuRenderTargetDesc gd = od;
  gd.name = "skybox g-buffer";
  gd.color_count = 3;
  gd.color_formats[1] = GPU_TEXTURE_FORMAT_RG16F;
  gd.color_formats[2] = GPU_TEXTURE_FORMAT_RGBA8;
  const GpuRenderTarget gbuf = gpu_make_render_target(&gd);
  GpuPipelineDesc pd = {};
  sky_skybox_pipeline_desc(&pd, RENDERER_MODE_FORWARD);
  pd.color_attachment_count = 1;
  pd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  pd.no_depth = 1;
  const GpuPipeline p1 = gpu_make_pipeline(&pd);
  CK(gpu_pipeline_desc_set_view_count(&pd, 2));
  const GpuPipeline p2 = gpu_make_pipeline(&pd);
  GpuPipelineDesc gpd = {};
  sky_skybox_pipeline_desc(&gpd, RENDERER_MODE_GBUFFER);
  gpd.color_attachment_count = 3;
  gpd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  gpd.color_formats[1] = GPU_TEXTURE_FORMAT_RG16F;
  gpd.color_formats[2] = GPU_TEXTURE_FORMAT_RGBA8;
  gpd.no_depth = 1;
  const GpuPipeline pg = gpu_make_pipeline(&gpd);
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  SkyboxDraw both = block(cam, cam);
  memcpy(both.inv_view_proj[1], other.inv_view_proj.m, 64);
  bool drew = true;
  gpu_begin_frame();
  GpuPassDesc pass = {};
  pass.render_target = one;
  gpu_begin_pass(&pass);
  SkyboxDraw b1 = block(cam, cam), bg = block(cam, prev);
  drew = sky_skybox_draw(p1, cube, &b1) && drew;
  gpu_end_pass();
  pass.render_target = two;
  gpu_begin_pass(&pass);
  drew = sky_skybox_draw(p2, cube, &both) && drew;
  gpu_end_pass();
  pass.render_target = gbuf;
  gpu_begin_pass(&pass);
  drew = sky_skybox_draw(pg, cube, &bg) && drew;
  gpu_end_pass();
  gpu_end_frame();
  gpu_wait_idle();
  CK(drew);
  const std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(one, 0), 0, 0, 8);
  const std::vector<u8> layer0 = gpu_test_read_texture(gpu_get_render_target_color(two, 0), 0, 0, 8);
  const std::vector<u8> gcolor = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 0), 0, 0, 8);
  const std::vector<u8> motion = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 1), 0, 0, 4);
  const std::vector<u8> normal = gpu_test_read_texture(gpu_get_render_target_color(gbuf, 2), 0, 0, 4);
  CK(img.size() == W * H * 8u && layer0 == img && gcolor == img && motion.size() == W * H * 4u && normal.size() == W * H * 4u);
  u32 bad = 0, inside = 0;
  if (img.size() == W * H * 8u && motion.size() == W * H * 4u && normal.size() == W * H * 4u)
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        const f64 nx = 2.0 * (x + 0.5) / W - 1.0, ny = 1.0 - 2.0 * (y + 0.5) / H;
        f64 d[4] = {0, 0, 0, 0};
        rt_ndc_ray_dir(cam, nx, ny, d);
        // The face: the major axis, checked where it leads the others by a fifth.
        u32 axis = 0;
        for (u32 i = 1; i < 3; i++) axis = fabs(d[i]) > fabs(d[axis]) ? i : axis;
        const f64 major = fabs(d[axis]), second = fmax(fabs(d[(axis + 1) % 3]), fabs(d[(axis + 2) % 3]));
        if (major > 1.2 * second) {
          inside++;
          const u32 face = axis * 2 + (d[axis] < 0.0 ? 1 : 0);
          for (u32 c = 0; c < 3; c++) {
            const f64 want = colors[face][c] / 255.0 * b1.scale[c], got = texel(img, W, x, y, c);
            if (!(fabs(got - want) <= 1e-3 * want + 1e-3) && bad++ < 4) fprintf(stderr, "skybox pixel %u,%u face %u channel %u: %g, want %g\n", x, y, face, c, got, want);
          }
        }
        f64 uv[2][2];
        for (u32 k = 0; k < 2; k++) {
          const f32* m = k ? prev.view_proj.m : cam.view_proj.m;
          f64 cl[4] = {};
          for (u32 i = 0; i < 4; i++)
            for (u32 j = 0; j < 4; j++) cl[i] += m[j * 4 + i] * d[j];
          uv[k][0] = 0.5 + 0.5 * cl[0] / cl[3], uv[k][1] = 0.5 - 0.5 * cl[1] / cl[3];
        }
        u16 hx, hy;
        memcpy(&hx, &motion[(y * W + x) * 4], 2);
        memcpy(&hy, &motion[(y * W + x) * 4 + 2], 2);
        const f64 mx = half_to_float(hx), my = half_to_float(hy), wx = uv[1][0] - uv[0][0], wy = uv[1][1] - uv[0][1];
        const u8* n = &normal[(y * W + x) * 4];
        const bool ok = fabs(mx - wx) <= 2e-3 + 2e-3 * fabs(wx) && fabs(my - wy) <= 2e-3 + 2e-3 * fabs(wy) && n[0] >= 127 && n[0] <= 128 &&
                        n[1] == 255 && n[3] == 255;
        if (!ok && bad++ < 4) fprintf(stderr, "skybox g-buffer %u,%u: motion %g %g, want %g %g; normal %u %u %u\n", x, y, mx, my, wx, wy, n[0], n[1], n[2]);
      }
  CK(bad == 0 && inside > W * H / 4);
  gpu_destroy_pipeline(p1);
  gpu_destroy_pipeline(p2);
  gpu_destroy_pipeline(pg);
  gpu_destroy_render_target(one);
  gpu_destroy_render_target(two);
  gpu_destroy_render_target(gbuf);
  gpu_destroy_texture(cube);
  tctx_set_current(previous);
}

}  // namespace

TEST(SkyEnvironment, SkyboxFormsOnTheDevice) { EXPECT_EQ(renderer_child(skybox_forms_on_device), 0); }

TEST(SkyEnvironment, AssetAppliedWhenReadyAndDrawnAsTheBackground) { EXPECT_EQ(renderer_child(environment_on_device, W, H), 0); }

TEST(SkyEnvironment, WhiteFurnaceSphereShowsTheEnvironment) { EXPECT_EQ(renderer_child(white_furnace_on_device, W, H), 0); }

TEST(SkyEnvironment, KtxCubeFixtureDrawnAlongEachPixelsDirection) { EXPECT_EQ(renderer_child(ktx_cube_fixture_on_device, W, H), 0); }

TEST(SkyEnvironment, PrefilterLevelsAndInputChain) { EXPECT_EQ(renderer_child(prefilter_on_device), 0); }

TEST(SkyEnvironment, AmbientTermsOfAUniformEnvironment) { EXPECT_EQ(renderer_child(ambient_on_device), 0); }
