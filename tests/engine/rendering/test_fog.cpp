// Fog without a device: the height fog's defaults and registration (the fog slot, the distance fog
// removed, the slice count per quality level, creation settings of density 0 taking the
// defaults), its optical depth against a numerical integral of the density by scipy's quad, the
// froxel slice distribution (uniformity 1 and 0, the far distance clamped to the far plane, the
// encode and decode of a distance), the distance fog registered by its first description (also
// RENDERER_FOG_OFF), its _QxFogInput words and the height fog's, and renderer_set_fog reaching
// the registered feature.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "renderer_test_util.h"
#include "test_sky_compile.h"

namespace {

struct FogFixture {
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  FogFixture() { r = renderer_test_state(&arena); }
  ~FogFixture() { arena_destroy(arena); }
};

f32 srgb_lin(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace

TEST(Fog, HeightFogDefaultsRegistrationAndQuality) {
  HeightFogParams d;
  fog_desc_defaults(&d);
  EXPECT_EQ(d.density, 0.0025f);
  EXPECT_NEAR(d.height_falloff, logf(1000.0f) / 50.0f, 1e-6f);
  EXPECT_EQ(d.max_distance, 5000.0f);
  EXPECT_EQ(d.volume_distance, 64.0f);
  EXPECT_EQ(d.slice_uniformity, 0.75f);
  EXPECT_EQ(d.max_opacity, 1.0f);
  FogFixture x;
  x.r->quality_level = RENDERER_QUALITY_HIGH;
  // A distance fog first: the height fog takes its place and the fog slot.
  RendererFogDesc lin = {};
  lin.mode = RENDERER_FOG_LINEAR;
  fog_set_distance(x.r, &lin);
  ASSERT_NE(renderer_distance_fog_feature(x.r), nullptr);
  HeightFogParams zero = {};  // density 0: the defaults
  const u32 h = renderer_fog_add(x.r, &x.r->allocator, &zero);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(renderer_find_feature(x.r, "qx_fog"), 0u);
  EXPECT_EQ(renderer_find_lighting_slot_provider(x.r, 7), h);
  HeightFogFeature* f = renderer_height_fog_feature(x.r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->params.density, 0.0025f);
  EXPECT_EQ(f->slices, 64u);
  EXPECT_EQ(f->tile, 8u);
  const RendererFeatureRecord* rec = renderer_feature_get(x.r, h);
  EXPECT_STREQ(rec->outputs[0].name, "qx_fog_volume");
  EXPECT_EQ(rec->outputs[0].texture_kind, 3u);
  EXPECT_EQ(rec->outputs[0].default_texture, 3u);
  const u32 want[4] = {0, 0, 64, 128};
  for (u32 q = 0; q < 4; q++) {
    height_fog_quality_changed(x.r, q, f);
    EXPECT_EQ(f->slices, want[q]) << q;
  }
  // While the height fog lives the distance fog is not registered.
  fog_set_distance(x.r, &lin);
  EXPECT_EQ(renderer_find_feature(x.r, "qx_fog"), 0u);
  // Positive creation settings are kept.
  FogFixture y;
  HeightFogParams p = d;
  p.density = 0.5f, p.base_height = 3.0f;
  renderer_fog_add(y.r, &y.r->allocator, &p);
  EXPECT_EQ(renderer_height_fog_feature(y.r)->params.density, 0.5f);
  EXPECT_EQ(renderer_height_fog_feature(y.r)->params.base_height, 3.0f);
}

TEST(Fog, OpticalDepthAgainstNumericalIntegral) {
  struct Case {
    f32 density, base, falloff, y0, v, length;
  };
  const Case cases[] = {
      {0.0025f, 0.0f, 0.13815494f, 2.0f, 0.3f, 120.0f},    // above the base, rising
      {0.0025f, 0.0f, 0.13815494f, 30.0f, -0.4f, 200.0f},  // from above into the base layer
      {0.01f, 5.0f, 0.05f, -3.0f, 0.2f, 300.0f},           // from inside the layer up through its top
      {0.02f, 10.0f, 0.2f, 4.0f, 0.0f, 250.0f},            // parallel to the ground below the base: density x L
      {0.02f, 10.0f, 0.2f, 14.0f, 0.0f, 50.0f},            // parallel above the base
      {0.003f, 1.0f, 0.5f, 1.5f, 0.0004f, 80.0f},          // nearly flat, the series branch
      {0.004f, -2.0f, 0.01f, 100.0f, -1.0f, 90.0f},        // straight down, never reaching the base
  };
  std::string cmd =
      "/usr/bin/python3 -c \"\nimport sys,math\nfrom scipy import integrate\n"
      "for a in sys.argv[1:]:\n d,b,f,y0,v,L=map(float,a.split(','))\n"
      " g=lambda t: d if y0+v*t<b else d*math.exp(-f*(y0+v*t-b))\n"
      " c=[(b-y0)/v] if v!=0 and 0<(b-y0)/v<L else []\n"
      " print(repr(integrate.quad(g,0,L,points=c or None,epsabs=1e-12,epsrel=1e-10,limit=200)[0]))\"";
  for (const Case& c : cases) {
    char arg[160];
    snprintf(arg, sizeof arg, " %.9g,%.9g,%.9g,%.9g,%.9g,%.9g", c.density, c.base, c.falloff, c.y0, c.v, c.length);
    cmd += arg;
  }
  FILE* py = popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  for (const Case& c : cases) {
    double want = 0;
    ASSERT_EQ(fscanf(py, "%lf", &want), 1);
    HeightFogParams fog;
    fog_desc_defaults(&fog);
    fog.density = c.density, fog.base_height = c.base, fog.height_falloff = c.falloff;
    const f32 got = height_fog_optical_depth(&fog, c.y0, c.v, c.length);
    EXPECT_NEAR(got, want, 1e-4 * fmax(want, 1e-3)) << c.y0 << " " << c.v << " " << c.length;
  }
  EXPECT_EQ(pclose(py), 0);
  HeightFogParams flat;
  fog_desc_defaults(&flat);
  flat.density = 0.02f, flat.base_height = 10.0f;
  EXPECT_FLOAT_EQ(height_fog_optical_depth(&flat, 4.0f, 0.0000005f, 250.0f), 0.02f * 250.0f);
}

TEST(Fog, FroxelSliceDistribution) {
  EXPECT_NEAR(fog_slices(0.1f, 1000.0f, 64.0f, 1.0f).h, 0.001f, 1e-9f);
  EXPECT_EQ(fog_slices(0.1f, 1000.0f, 64.0f, 0.0f).h, 2.0f);
  EXPECT_EQ(fog_slices(0.1f, 1000.0f, 64.0f, 0.75f).far_distance, 64.1f);
  EXPECT_EQ(fog_slices(0.1f, 40.0f, 64.0f, 0.75f).far_distance, 40.0f);  // clamped to the far plane
  for (f32 u : {0.0f, 0.5f, 0.75f, 1.0f}) {
    const FogSlices s = fog_slices(0.3f, 500.0f, 64.0f, u);
    auto coord = [&](f32 z) { return s.encode[0] + s.encode[1] * log2f(z - s.encode[2]); };
    EXPECT_NEAR(coord(0.3f), 0.0f, 1e-4f) << u;
    EXPECT_NEAR(coord(s.far_distance), 1.0f, 1e-4f) << u;
    // decode: the distance of slice coordinate w is decode.x (2^(w L) - 1) + n, with decode.z = n - 1/h.
    for (f32 w : {0.25f, 0.5f, 0.9f}) {
      const f32 z = s.decode[0] * exp2f(w * s.decode[1]) + s.decode[2];
      EXPECT_NEAR(coord(z), w, 1e-4f) << u << " " << w;
    }
  }
  // Smaller uniformity puts more slices near the camera: the middle slice lies nearer.
  auto middle = [](f32 u) {
    const FogSlices s = fog_slices(0.3f, 500.0f, 64.0f, u);
    return s.decode[0] * exp2f(0.5f * s.decode[1]) + s.decode[2];
  };
  EXPECT_LT(middle(0.0f), middle(0.75f));
  EXPECT_LT(middle(0.75f), middle(1.0f));
}

TEST(Fog, DistanceFogRegistrationAndBlocks) {
  FogFixture x;
  RendererFogDesc off = {};
  off.mode = RENDERER_FOG_OFF;
  fog_set_distance(x.r, &off);
  DistanceFogFeature* f = renderer_distance_fog_feature(x.r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->block.mode, 0u);
  EXPECT_EQ(renderer_find_lighting_slot_provider(x.r, 7), f->feature);
  const RendererFeatureRecord* rec = renderer_feature_get(x.r, f->feature);
  EXPECT_EQ(rec->order, -1000000);
  // Through the renderer's call once registered: every field of the distance-fog column.
  RendererFogDesc d = {};
  d.mode = RENDERER_FOG_EXP2;
  d.color = ColorF32{0.5f, 0.25f, 1.0f, 1.0f};
  d.density = 0.03f, d.start = 2.0f, d.end = 80.0f;
  d.sky_unfogged = 7;
  renderer_set_fog(x.r, &d);
  const FogInputBlock& b = f->block;
  EXPECT_FLOAT_EQ(b.color[0], srgb_lin(0.5f));
  EXPECT_FLOAT_EQ(b.color[1], srgb_lin(0.25f));
  EXPECT_FLOAT_EQ(b.color[2], 1.0f);
  EXPECT_EQ(b.density, 0.03f);
  EXPECT_EQ(b.start, 2.0f);
  EXPECT_EQ(b.end, 80.0f);
  EXPECT_EQ(b.mode, 3u);
  EXPECT_EQ(b.sky_unfogged, 1u);
  EXPECT_EQ(b.volume, 0u);
  EXPECT_EQ(b.base_height, 0.0f);
  EXPECT_EQ(b.max_opacity, 0.0f);
  // The height fog's column.
  HeightFogParams p;
  fog_desc_defaults(&p);
  p.albedo = ColorF32{0.5f, 0.5f, 0.5f, 1.0f};
  p.base_height = 12.5f, p.anisotropy = 0.3f, p.start_distance = 4.0f;
  const FogInputBlock hb = height_fog_block(&p, 10);
  EXPECT_FLOAT_EQ(hb.color[0], srgb_lin(0.5f));
  EXPECT_EQ(hb.mode, RENDERER_FOG_HEIGHT);
  EXPECT_EQ(hb.start, 4.0f);
  EXPECT_EQ(hb.end, 0.0f);
  EXPECT_EQ(hb.base_height, 2.5f);
  EXPECT_EQ(hb.height_falloff, p.height_falloff);
  EXPECT_EQ(hb.anisotropy, 0.3f);
  EXPECT_EQ(hb.max_distance, 5000.0f);
  EXPECT_EQ(hb.max_opacity, 1.0f);
  EXPECT_EQ(hb.sky_unfogged, 0u);
  u8 raw[112];
  memcpy(raw, &hb, sizeof raw);
  u32 mode_word;
  memcpy(&mode_word, raw + 24, 4);
  EXPECT_EQ(mode_word, 4u);
  // The renderer's fog call registers the distance fog too, off included.
  FogFixture y;
  renderer_set_fog(y.r, &off);
  ASSERT_NE(renderer_distance_fog_feature(y.r), nullptr);
  EXPECT_EQ(renderer_distance_fog_feature(y.r)->block.mode, 0u);
}

namespace {

void fog_startup_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_MEDIUM;
  d.fog_enabled = 1;  // settings of density 0: the defaults
  RendererState* r = renderer_init(&d);
  HeightFogFeature* f = renderer_height_fog_feature(r);
  CK(f != nullptr);
  if (f) {
    CK(f->params.density == 0.0025f && f->slices == 0);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 2, 5};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    for (u32 i = 0; i < 2; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    CK(f->block.mode == RENDERER_FOG_HEIGHT && f->block.density == 0.0025f && f->block.max_opacity == 1.0f);
    // The skybox is always added; the distance fog stays away while the height fog lives.
    CK(renderer_sky_feature(r) != nullptr);
    RendererFogDesc lin = {};
    lin.mode = RENDERER_FOG_LINEAR;
    renderer_set_fog(r, &lin);
    CK(renderer_find_feature(r, "qx_fog") == 0 && f->block.mode == RENDERER_FOG_HEIGHT);
  }
  tctx_set_current(previous);
}

}  // namespace

TEST(Fog, StartUpAddsTheHeightFog) { EXPECT_EQ(renderer_child(fog_startup_on_device), 0); }

// ---- the forward fog program on lavapipe ----------------------------------------------------------

namespace {

struct FogEvalParams {
  f32 camera[4], surface[4], ambient[4], sun[4], to_sun[4];
  u32 count, pad[3];
};

// Runs the program over `points` with the fog block; results: per point the colour and visibility.
std::vector<f32> fog_eval(GpuComputePipeline p, const FogInputBlock& fog, const FogEvalParams& params, const std::vector<f32>& points) {
  std::vector<u8> lighting(1360, 0);
  memcpy(lighting.data(), &fog, sizeof(fog));
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE, bd.usage = GPU_USAGE_GPU_WRITE, bd.stride = 16;
  bd.size = (u32)(points.size() * 4), bd.data = points.data(), bd.label = "fog eval points";
  GpuBuffer in = gpu_make_buffer(&bd);
  bd.size = params.count * 32, bd.data = nullptr, bd.allow_readback = 1, bd.label = "fog eval results";
  GpuBuffer out = gpu_make_buffer(&bd);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b = {};
  b.srv_buffer_count = 1, b.srv_buffers[0] = in;
  b.uav_buffer_count = 1, b.uav_buffers[0] = out;
  gpu_apply_compute_bindings(&b);
  gpu_apply_compute_uniforms(1, lighting.data(), (u32)lighting.size());
  gpu_apply_compute_uniforms(4, &params, sizeof(params));
  gpu_dispatch((params.count + 63) / 64, 1, 1);
  gpu_buffer_barrier(out, GPU_ACCESS_READ);
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_idle();
  std::vector<f32> r(params.count * 8);
  CK(gpu_get_buffer_read(out, 0, r.data(), (u32)r.size() * 4) == 1);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  return r;
}

void fog_program_on_device() {
  const std::vector<u32> words = test_compile_program("test_fog_eval.comp");
  CK(!words.empty());
  if (words.empty()) return;
  GpuComputePipelineDesc cd = {};
  cd.name = "test_fog_eval";
  cd.cs_code = words.data();
  cd.cs_code_len = (u32)words.size() * 4;
  cd.uniform_block_count = 2;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, 1360, 1, 0, renderer_fnv1a32("_QxLighting")};
  cd.uniform_blocks[1] = {GPU_STAGE_COMPUTE, sizeof(FogEvalParams), 4, 0, renderer_fnv1a32("_FogEvalParams")};
  cd.srv_buffer_count = 1;
  cd.srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 16, 0};
  cd.uav_buffer_count = 1;
  cd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 16, 0};
  cd.thread_group_x = 64, cd.thread_group_y = 1, cd.thread_group_z = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(&cd);
  for (int spin = 0; spin < 20000 && gpu_compute_pipeline_status(p) == 0; spin++) usleep(1000);
  CK(gpu_compute_pipeline_status(p) == 1);
  // A plane receding from the camera: points along the view at growing distances, a little below
  // the camera and to the side.
  const f32 cam[3] = {0.5f, 3.0f, 2.0f};
  const u32 n = 96;
  std::vector<f32> pts;
  std::vector<f64> dist(n);
  for (u32 i = 0; i < n; i++) {
    const f32 z = -0.5f - 1.7f * (f32)i, x = 0.3f * (f32)(i % 7) - 1.0f;
    const f32 q[4] = {x, 0.0f, z, 1.0f};
    pts.insert(pts.end(), q, q + 4);
    const f64 dx = x - cam[0], dy = 0.0 - cam[1], dz = z - cam[2];
    dist[i] = sqrt(dx * dx + dy * dy + dz * dz);
  }
  FogEvalParams params = {};
  memcpy(params.camera, cam, sizeof cam);
  params.surface[0] = 0.8f, params.surface[1] = 0.3f, params.surface[2] = 0.1f;
  params.count = n;
  RendererFogDesc d = {};
  d.color = ColorF32{0.6f, 0.7f, 0.9f, 1.0f};
  d.density = 0.02f, d.start = 5.0f, d.end = 120.0f;
  const f64 fog_lin[3] = {srgb_lin(0.6f), srgb_lin(0.7f), srgb_lin(0.9f)};
  u32 worst_mode_misses = 0;
  for (u32 mode = 0; mode <= 3; mode++) {
    d.mode = mode;
    const std::vector<f32> r = fog_eval(p, fog_distance_block(&d), params, pts);
    u32 misses = 0;
    for (u32 i = 0; i < n; i++) {
      const f64 dd = dist[i];
      f64 f = 1.0;
      if (mode == 1) f = fmin(fmax((120.0 - dd) / (120.0 - 5.0), 0.0), 1.0);
      if (mode == 2) f = exp(-0.02 * dd);
      if (mode == 3) f = exp(-(0.02 * dd) * (0.02 * dd));
      if (fabs(r[i * 8 + 4] - f) > 1e-5) misses++;
      for (u32 c = 0; c < 3; c++) {
        const f64 want = params.surface[c] * f + fog_lin[c] * (1.0 - f);  // mix(fog, surface, f)
        if (fabs(r[i * 8 + c] - want) > 1e-5) misses++;
      }
    }
    if (misses) fprintf(stderr, "fog mode %u: %u values off\n", mode, misses);
    worst_mode_misses += misses;
  }
  CK(worst_mode_misses == 0);
  // The height fog's visibility: exp(-optical depth) of the CPU integral from the start distance.
  HeightFogParams hp;
  fog_desc_defaults(&hp);
  hp.density = 0.05f, hp.base_height = 1.0f, hp.start_distance = 2.0f, hp.max_opacity = 0.9f;
  const std::vector<f32> r = fog_eval(p, height_fog_block(&hp, 0), params, pts);
  u32 off = 0;
  for (u32 i = 0; i < n; i++) {
    const f64 dy = (0.0 - cam[1]) / dist[i];
    const f64 od = dist[i] > 2.0 ? height_fog_optical_depth(&hp, cam[1] + (f32)dy * 2.0f, (f32)dy, (f32)(dist[i] - 2.0)) : 0.0;
    const f64 want = 1.0 - fmin(1.0 - exp(-od), 0.9);
    if (fabs(r[i * 8 + 4] - want) > 1e-4) off++;
  }
  CK(off == 0);
  gpu_destroy_compute_pipeline(p);
}

}  // namespace

TEST(Fog, ForwardFogProgramPerMode) { EXPECT_EQ(renderer_child(fog_program_on_device), 0); }

namespace {

// Distance fog in the picture: a ground plane receding from the camera drawn without fog and with
// each mode; numpy (fog_plane_reference.py) checks every pixel of the plane against the unfogged
// picture mixed toward the fog colour by the mode's visibility of the pixel's view distance.
void fog_plane_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 128ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  constexpr u32 W = 64, H = 48;
  GpuRenderTargetDesc od = {};
  od.name = "fog plane output";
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
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_MEDIUM;
  d.msaa_samples = 1;
  RendererState* r = renderer_init(&d);
  RendererDirectionalLight sun = {};
  sun.direction = v3{0.3f, -0.8f, -0.5f};
  sun.color = v3{1.0f, 0.9f, 0.8f};
  sun.intensity = 20000.0f;
  renderer_set_directional_lights(r, &sun, 1);
  // The ground: a quad of 400 m at height 0 turned to face up, from z 50 to -350.
  CK(rt_instantiate_ground(r, -150.0f) != 0);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 3.0f, 4.0f};
  cd.target = v3{0.0f, 0.0f, -30.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  const f32 fog_srgb[3] = {0.6f, 0.7f, 0.9f};
  struct Mode {
    u32 mode;
    f32 density, start, end;
  } modes[3] = {{RENDERER_FOG_LINEAR, 0.0f, 6.0f, 40.0f}, {RENDERER_FOG_EXP, 0.05f, 0.0f, 0.0f}, {RENDERER_FOG_EXP2, 0.04f, 0.0f, 0.0f}};
  std::vector<u8> file;
  auto put = [&](const void* p, size_t n) { file.insert(file.end(), (const u8*)p, (const u8*)p + n); };
  const u32 head[3] = {W, H, 3};
  put(head, sizeof head);
  put(fog_srgb, sizeof fog_srgb);
  for (const Mode& m : modes) put(&m, sizeof m);
  // Each pixel's view distance to the plane through its centre; -1 off the plane or near its edges
  // and at the horizon, where a pixel spans tens of metres.
  std::vector<f32> dist(W * H, -1.0f);
  u32 on_plane = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      const f32 nx = (2.0f * (x + 0.5f) / W) - 1.0f, ny = 1.0f - (2.0f * (y + 0.5f) / H);
      f64 dir[3];
      rt_ndc_ray_dir(cam, nx, ny, dir);
      if (dir[1] >= 0.0) continue;
      const f64 t = -3.0 / dir[1], hx = dir[0] * t, hz = 4.0 + dir[2] * t;
      const f64 dd = t * sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      if (fabs(hx) < 190.0 && hz > -340.0 && hz < 40.0 && dd < 120.0) dist[y * W + x] = (f32)dd, on_plane++;
    }
  put(dist.data(), dist.size() * 4);
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  };
  RendererFogDesc fd = {};
  fd.color = ColorF32{fog_srgb[0], fog_srgb[1], fog_srgb[2], 1.0f};
  fd.mode = RENDERER_FOG_OFF;
  renderer_set_fog(r, &fd);
  frames(3);
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  // The unfogged ground is lit and nowhere near white (its light is not cut by the output).
  u32 lit = 0, clipped = 0;
  for (u32 i = 0; i < W * H && img.size() == (size_t)W * H * 4; i++)
    if (dist[i] >= 0.0f) lit += img[i * 4] > 20, clipped += img[i * 4] > 240 || img[i * 4 + 1] > 240 || img[i * 4 + 2] > 240;
  fprintf(stderr, "fog plane: %u pixels on the plane, %u lit, %u near white; middle %u %u %u\n", on_plane, lit, clipped, img[(H * 3 / 4 * W + W / 2) * 4], img[(H * 3 / 4 * W + W / 2) * 4 + 1], img[(H * 3 / 4 * W + W / 2) * 4 + 2]);
  CK(lit == on_plane && clipped == 0 && on_plane > W * H / 3);
  put(img.data(), img.size());
  for (const Mode& m : modes) {
    fd.mode = m.mode, fd.density = m.density, fd.start = m.start, fd.end = m.end;
    renderer_set_fog(r, &fd);
    frames(2);
    img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    CK(img.size() == (size_t)W * H * 4);
    put(img.data(), img.size());
  }
  char dir[] = "/tmp/qx_fog_plane_XXXXXX";
  CK(mkdtemp(dir) != nullptr);
  const std::string path = std::string(dir) + "/pictures.bin";
  FILE* f = fopen(path.c_str(), "wb");
  CK(f != nullptr);
  if (f) {
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/fog_plane_reference.py " + path;
  CK(system(cmd.c_str()) == 0);
  remove(path.c_str());
  rmdir(dir);
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

}  // namespace

TEST(Fog, DistanceFogOnARecedingPlaneMatchesNumpy) {
  if (system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy is not installed";
  EXPECT_EQ(renderer_child(fog_plane_on_device), 0);
}

// ---- the froxel volume on lavapipe -----------------------------------------------------------------

namespace {

constexpr u32 kVolW = 64, kVolH = 48;

// Every slice of a 3D RGBA16F texture, copied in a frame of its own (read outside frames).
std::vector<f32> read_volume(GpuTexture texture, u32 w, u32 h, u32 slices) {
  GpuTextureRecord* t = gpu_vk_texture(texture);
  GpuResource* res = t->resource;
  const u32 state = t->sub_states[0];
  const u64 bytes = (u64)w * h * slices * 8;
  VkResult vr;
  const char* call;
  GpuResource* rb = gpu_vk_create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "fog volume readback", &vr, &call);
  gpu_begin_frame();
  GpuBarrier b = {};
  b.type = GPU_BARRIER_TRANSITION;
  b.transition.resource = res;
  b.transition.subresource = 0;
  b.transition.before = state;
  b.transition.after = GPU_STATE_COPY_SOURCE;
  gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
  VkBufferImageCopy c = {};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {w, h, slices};
  vkCmdCopyImageToBuffer(g_gpu->cmd, res->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &c);
  std::swap(b.transition.before, b.transition.after);
  gpu_vk_record_barriers(g_gpu->cmd, 1, &b);
  VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
  mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(g_gpu->cmd, &dep);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<f32> out(bytes / 2);
  const u16* halves = (const u16*)rb->mapped;
  for (u64 i = 0; i < bytes / 2; i++) {
    const u16 hv = halves[i];
    const u32 e = (hv >> 10) & 31, m = hv & 1023;
    const f64 v = e ? ldexp(1.0 + m / 1024.0, (i32)e - 15) : ldexp((f64)m, -24);
    out[i] = (f32)((hv & 0x8000) ? -v : v);
  }
  gpu_vk_release_resource(rb);
  return out;
}

// How far the first pass's froxels of one view (no history, jitter 0; its slices from depth layer
// `first` on) lie from the fog seen from the view's own camera: the transmittance from the camera
// to the end of each slice against the fog's optical depth along the froxel's ray, and the light
// against the constant light of the ray's fog times its opacity (both relative).
struct FroxelErrors {
  f64 transmittance, light, darkest;
};
FroxelErrors froxel_errors(const std::vector<f32>& vol, u32 gw, u32 gh, u32 gs, u32 first, const SceneParams& sp, const HeightFogParams& fp) {
  FroxelErrors e = {0, 0, 1};
  const FogSlices sl = fog_slices(sp.near_plane, sp.far_plane, fp.volume_distance, fp.slice_uniformity);
  const f64 alb[3] = {srgb_lin(fp.albedo.r), srgb_lin(fp.albedo.g), srgb_lin(fp.albedo.b)};
  const SceneDirectionalLight& L = sp.lights.directional[0];
  for (u32 y = 0; y < gh; y++)
    for (u32 x = 0; x < gw; x++) {
      // The ray through the froxel's centre, as the view's inverse rotation-projection gives it.
      const f64 ndc[2] = {((x + 0.5) / gw) * 2 - 1, 1 - ((y + 0.5) / gh) * 2};
      f64 pa[4], pb[4];
      for (u32 k = 0; k < 4; k++) {
        const f32* m = sp.inv_view_proj_rot.m;
        pa[k] = m[k] * ndc[0] + m[4 + k] * ndc[1] + m[8 + k] * 1.0 + m[12 + k];
        pb[k] = m[k] * ndc[0] + m[4 + k] * ndc[1] + m[8 + k] * 0.5 + m[12 + k];
      }
      f64 dir[3], len = 0;
      for (u32 k = 0; k < 3; k++) dir[k] = pb[k] / pb[3] - pa[k] / pa[3], len += dir[k] * dir[k];
      for (u32 k = 0; k < 3; k++) dir[k] /= sqrt(len);
      const f64 g = fp.anisotropy, cs = -(dir[0] * L.direction.x + dir[1] * L.direction.y + dir[2] * L.direction.z);
      const f64 den = 1 + g * g - 2 * g * cs, phase = (1 - g * g) / (4 * M_PI * den * sqrt(den));
      const f64 lc[3] = {L.color.x, L.color.y, L.color.z}, am[3] = {sp.lights.ambient.x, sp.lights.ambient.y, sp.lights.ambient.z};
      for (u32 sl_i = 0; sl_i < gs; sl_i++) {
        const f64 t_end = sl.decode[0] * exp2(((sl_i + 1.0) / gs) * sl.decode[1]) + sl.decode[2];
        const f64 od = height_fog_optical_depth(&fp, sp.camera_pos.y, (f32)dir[1], (f32)t_end);
        const f64 want_t = exp(-od);
        const f32* texel = &vol[4 * (((first + sl_i) * gh + y) * gw + x)];
        e.transmittance = fmax(e.transmittance, fabs(texel[3] - want_t) / want_t);
        e.darkest = fmin(e.darkest, want_t);
        for (u32 k = 0; k < 3; k++) {
          const f64 src = alb[k] * (am[k] * sp.lights.ambient_intensity + lc[k] * L.intensity * M_PI * phase);
          const f64 want_l = src * (1 - want_t);
          e.light = fmax(e.light, fabs(texel[k] - want_l) / fmax(want_l, 1e-3));
        }
      }
    }
  return e;
}

// A ground plane receding from the camera under a sun, in the height fog at HIGH (the froxel
// volume) and then at MEDIUM (the closed form).
void froxel_volume_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "fog test output";
  od.width = kVolW, od.height = kVolH;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  HeightFogParams fp;
  fog_desc_defaults(&fp);
  fp.density = 0.04f, fp.base_height = 0.5f, fp.albedo = ColorF32{0.8f, 0.85f, 0.9f, 1.0f}, fp.anisotropy = 0.3f;
  fp.volume_distance = 40.0f;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = kVolW, d.output_height = kVolH;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.fog_enabled = 1;
  memcpy(d.fog_settings.words, &fp, sizeof(fp));
  RendererState* r = renderer_init(&d);
  HeightFogFeature* f = renderer_height_fog_feature(r);
  CK(f && f->slices == 64 && f->volume.width == kVolW / 8 && f->volume.height == kVolH / 8 && f->volume.slices == 64);
  if (!f || !f->volume.volume) {
    tctx_set_current(previous);
    return;
  }
  RendererDirectionalLight sun = {};
  sun.direction = v3{0.3f, -0.5f, -0.8f};
  sun.color = v3{1.0f, 0.95f, 0.9f};
  sun.intensity = 3.0f;
  renderer_set_directional_lights(r, &sun, 1);
  // The ground: a quad of 400 m turned to face up.
  CK(rt_instantiate_ground(r, -150.0f) != 0);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 3.0f, 4.0f};
  cd.target = v3{0.0f, 0.5f, -30.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, kVolW, kVolH);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frame = [&] {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
  };
  for (u32 i = 0; i < 8 && f->volume.dispatches == 0; i++) frame();
  CK(f->volume.dispatches == 1 && f->block.volume == 1 && f->block.volume_slices == 64);
  // The first pass (no history, jitter 0): each froxel's transmittance from the camera to the end
  // of its slice against the fog's optical depth along the froxel's ray, and its light against
  // the constant light of the ray's fog times its opacity.
  const u32 gw = f->volume.width, gh = f->volume.height, gs = f->volume.slices;
  const std::vector<f32> vol = read_volume(f->volume.volume, gw, gh, gs);
  const SceneParams& sp = r->scene;
  const FogSlices sl = fog_slices(sp.near_plane, sp.far_plane, fp.volume_distance, fp.slice_uniformity);
  CK(fabsf(f->block.volume_far - sl.far_distance) < 1e-4f && fabsf(sl.far_distance - (sp.near_plane + 40.0f)) < 1e-3f);
  const FroxelErrors e = froxel_errors(vol, gw, gh, gs, 0, sp, fp);
  const f64 worst_t = e.transmittance, worst_l = e.light, darkest = e.darkest;
  fprintf(stderr, "froxel volume %ux%ux%u: transmittance worst %.4f relative (down to %.3f), light worst %.4f relative\n", gw, gh, gs,
          worst_t, darkest, worst_l);
  CK(worst_t <= 0.01 && worst_l <= 0.01 && darkest < 0.5);
  // The lit surface reads the volume: the picture at HIGH equals the closed form's at MEDIUM
  // (without shadows the volume's fog is the closed form's) on the ground, which the fog veils.
  frame();
  const std::vector<u8> high = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  renderer_set_quality(r, RENDERER_QUALITY_MEDIUM, -1);
  for (u32 i = 0; i < 3; i++) frame();
  CK(f->volume.volume == 0 && f->block.volume == 0);
  const std::vector<u8> medium = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(high.size() == (size_t)kVolW * kVolH * 4 && medium.size() == high.size());
  u32 worst = 0, ground = 0;
  for (u32 i = 0; i < high.size() && medium.size() == high.size(); i += 4) {
    for (u32 k = 0; k < 3; k++) worst = (u32)fmax(worst, abs((int)high[i + k] - (int)medium[i + k]));
    ground += (i / 4) / kVolW > kVolH / 2;
  }
  // Without the fog the ground would be far darker than the fog's light in the distance.
  const u8* far_px = &medium[4 * ((kVolH / 2 + 2) * kVolW + kVolW / 2)];
  const u8* near_px = &medium[4 * ((kVolH - 1) * kVolW + kVolW / 2)];
  fprintf(stderr, "fog picture: worst %u codes between the volume and the closed form; far %u %u %u near %u %u %u\n", worst, far_px[0],
          far_px[1], far_px[2], near_px[0], near_px[1], near_px[2]);
  CK(worst <= 3 && ground > 0 && far_px[2] != near_px[2]);
  // A height fog added at HIGH while its volume's program is still compiling: the feature is on
  // with the closed form (the picture equals MEDIUM's) and the renderer's pipelines are not all
  // ready; once the program is ready the volume is built and read.
  renderer_set_quality(r, RENDERER_QUALITY_HIGH, -1);
  frame();
  renderer_remove_feature(r, renderer_find_feature(r, "qx_height_fog"));
  gpu_compile_hold(1);
  const u32 again = renderer_fog_add(r, &r->allocator, &fp);
  f = renderer_height_fog_feature(r);
  CK(again && f && f->volume.volume && f->volume.froxel && gpu_compute_pipeline_status(f->volume.froxel) == 0);
  for (u32 i = 0; f && i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
  }
  CK(f && f->volume.dispatches == 0 && f->block.mode == RENDERER_FOG_HEIGHT && f->block.volume == 0 && !renderer_pipelines_ready(r));
  const std::vector<u8> compiling = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  u32 worst_compiling = compiling.size() == medium.size() ? 0 : 255;
  for (u32 i = 0; i < compiling.size() && compiling.size() == medium.size(); i += 4)
    for (u32 k = 0; k < 3; k++) worst_compiling = (u32)fmax(worst_compiling, abs((int)compiling[i + k] - (int)medium[i + k]));
  CK(worst_compiling <= 1);
  gpu_compile_hold(0);
  for (u32 i = 0; f && i < 8 && f->volume.dispatches == 0; i++) frame();
  CK(f && f->volume.dispatches >= 1 && f->block.volume == 1 && renderer_pipelines_ready(r));
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

// The froxel volume in the main light's cascaded shadows: a roof 6 m up over the left half of the
// view and the ground, under a low sun. Each froxel's light (the first pass after a history reset,
// jitter 0) lies between the fog's light with the sun taken out and kept in at the points whose
// shadow a model cannot tell (within a metre of the roof's shadow edge or its height, or near and
// below the ground), its transmittance is the fog's alone, and the roof's shadow takes the sun out of
// the fog behind it where the lit half keeps it.
void froxel_shadow_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "fog shadow test output";
  od.width = kVolW, od.height = kVolH;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  HeightFogParams fp;
  fog_desc_defaults(&fp);
  fp.density = 0.04f, fp.base_height = 0.5f, fp.albedo = ColorF32{0.8f, 0.85f, 0.9f, 1.0f}, fp.anisotropy = 0.3f;
  fp.volume_distance = 40.0f;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = kVolW, d.output_height = kVolH;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.fog_enabled = 1;
  d.shadows_enabled = 1;
  RendererShadowsDesc shd = {};
  shd.resolution = 1024;
  shd.cascade_count = 1;  // one cascade over the whole volume
  shd.max_distance = 60.0f;
  memcpy(&d.shadow_settings, &shd, sizeof(shd));
  memcpy(d.fog_settings.words, &fp, sizeof(fp));
  RendererState* r = renderer_init(&d);
  HeightFogFeature* f = renderer_height_fog_feature(r);
  ShadowsFeature* sh = renderer_shadows_feature(r);
  CK(f && f->volume.volume && sh && sh->system.atlas);
  if (!f || !f->volume.volume || !sh) {
    tctx_set_current(previous);
    return;
  }
  RendererDirectionalLight sun = {};
  sun.direction = v3{0.3f, -0.8f, -0.3f};
  sun.color = v3{1.0f, 0.95f, 0.9f};
  sun.intensity = 100000.0f;  // a clear day's sun: its light outweighs the ambient light in the fog
  renderer_set_directional_lights(r, &sun, 1);
  // Quads in the xy plane turned to face up, drawn from both sides.
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tan(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 12;
  const f32 qs = sinf(-0.25f * 3.14159265f), qc = cosf(-0.25f * 3.14159265f);
  // The ground: 400 m, top at y 0, centre z -150. The roof: x -60..-3, z -60..10, at y 6.
  const f32 roof_y = 6.0f, roof_x[2] = {-60.0f, -3.0f}, roof_z[2] = {-60.0f, 10.0f};
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = renderer_default_material(r);
  id.casts_shadow = 1;
  id.transform = RendererTransform{{0.0f, 0.0f, -150.0f}, {qs, 0.0f, 0.0f, qc}, {200.0f, 200.0f, 200.0f}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  // The turn takes the quad's y to -z: its scale's y is the roof's depth.
  id.submesh = renderer_upload_submesh(r, &sd);
  id.transform = RendererTransform{{0.5f * (roof_x[0] + roof_x[1]), roof_y, 0.5f * (roof_z[0] + roof_z[1])},
                                   {qs, 0.0f, 0.0f, qc},
                                   {0.5f * (roof_x[1] - roof_x[0]), 0.5f * (roof_z[1] - roof_z[0]), 1.0f}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 3.0f, 4.0f};
  cd.target = v3{0.0f, 0.5f, -30.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, kVolW, kVolH);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frame = [&] {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
  };
  for (u32 i = 0; i < 12 && (f->volume.dispatches < 2 || sh->system.shadow_setups < 2 || !renderer_pipelines_ready(r)); i++) frame();
  CK(f->volume.dispatches >= 2 && sh->system.input.cascade_count >= 1 && renderer_pipelines_ready(r));
  // One pass as the first: no history, jitter 0, with the shadows of this frame's atlas.
  f->volume.history_valid = 0;
  f->volume.frame = 0;
  frame();
  const u32 gw = f->volume.width, gh = f->volume.height, gs = f->volume.slices;
  const std::vector<f32> vol = read_volume(f->volume.volume, gw, gh, gs);
  const SceneParams& sp = r->scene;
  const FogSlices sl = fog_slices(sp.near_plane, sp.far_plane, fp.volume_distance, fp.slice_uniformity);
  const f64 alb[3] = {srgb_lin(0.8f), srgb_lin(0.85f), srgb_lin(0.9f)};
  const SceneDirectionalLight& L = sp.lights.directional[0];
  const f64 dl = sqrt((f64)L.direction.x * L.direction.x + (f64)L.direction.y * L.direction.y + (f64)L.direction.z * L.direction.z);
  const f64 toward[3] = {-L.direction.x / dl, -L.direction.y / dl, -L.direction.z / dl};
  // 0 in shadow, 1 lit, -1 when a model cannot tell.
  auto visibility = [&](const f64 p[3]) -> int {
    if (p[1] < 0.5) return -1;  // the ground's own shadow, and its edge
    if (fabs(p[1] - roof_y) < 1.0) return -1;
    if (p[1] > roof_y) return 1;
    const f64 t = (roof_y - p[1]) / toward[1];
    const f64 hx = p[0] + toward[0] * t, hz = p[2] + toward[2] * t;
    const f64 inside = fmin(fmin(hx - roof_x[0], roof_x[1] - hx), fmin(hz - roof_z[0], roof_z[1] - hz));
    if (fabs(inside) < 1.0) return -1;
    return inside > 0 ? 0 : 1;
  };
  f64 worst_t = 0, worst_out = 0;
  u32 dimmed = 0, lit_kept = 0, lit_rays = 0;
  for (u32 y = 0; y < gh; y++)
    for (u32 x = 0; x < gw; x++) {
      const f64 ndc[2] = {((x + 0.5) / gw) * 2 - 1, 1 - ((y + 0.5) / gh) * 2};
      f64 pa[4], pb[4];
      for (u32 k = 0; k < 4; k++) {
        const f32* m = sp.inv_view_proj_rot.m;
        pa[k] = m[k] * ndc[0] + m[4 + k] * ndc[1] + m[8 + k] * 1.0 + m[12 + k];
        pb[k] = m[k] * ndc[0] + m[4 + k] * ndc[1] + m[8 + k] * 0.5 + m[12 + k];
      }
      f64 dir[3], len = 0;
      for (u32 k = 0; k < 3; k++) dir[k] = pb[k] / pb[3] - pa[k] / pa[3], len += dir[k] * dir[k];
      for (u32 k = 0; k < 3; k++) dir[k] /= sqrt(len);
      const f64 g = fp.anisotropy, cs = dir[0] * toward[0] + dir[1] * toward[1] + dir[2] * toward[2];
      const f64 den = 1 + g * g - 2 * g * cs, phase = (1 - g * g) / (4 * M_PI * den * sqrt(den));
      const f64 lc[3] = {L.color.x, L.color.y, L.color.z}, am[3] = {sp.lights.ambient.x, sp.lights.ambient.y, sp.lights.ambient.z};
      // The pass's own sum, with the sun in (hi), out (lo) where unknown, and everywhere (full).
      f64 trans = 1, lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, full[3] = {0, 0, 0}, near_t = 0;
      for (u32 si = 0; si < gs; si++) {
        const f64 far_t = sl.decode[0] * exp2(((si + 1.0) / gs) * sl.decode[1]) + sl.decode[2];
        const f64 at = sl.decode[0] * exp2(((si + 0.5) / gs) * sl.decode[1]) + sl.decode[2];
        const f64 p[3] = {sp.camera_pos.x + dir[0] * at, sp.camera_pos.y + dir[1] * at, sp.camera_pos.z + dir[2] * at};
        const f64 sigma = fp.density * exp(-fp.height_falloff * fmax(p[1] - f->block.base_height, 0.0));
        const f64 seg_len = fmax(fmin(far_t, fp.max_distance > 0 ? fp.max_distance : 1e30) - fmax(near_t, fmax(fp.start_distance, 0.0f)), 0.0);
        const f64 seg = exp(-sigma * seg_len);
        const int vis = visibility(p);
        for (u32 k = 0; k < 3; k++) {
          const f64 a = alb[k] * am[k] * sp.lights.ambient_intensity, s_ = alb[k] * lc[k] * L.intensity * M_PI * phase;
          lo[k] += trans * (1 - seg) * (a + (vis == 1 ? s_ : 0.0));
          hi[k] += trans * (1 - seg) * (a + (vis == 0 ? 0.0 : s_));
          full[k] += trans * (1 - seg) * (a + s_);
        }
        trans *= seg;
        near_t = far_t;
        const f32* texel = &vol[4 * ((si * gh + y) * gw + x)];
        worst_t = fmax(worst_t, fabs(texel[3] - trans) / trans);
        for (u32 k = 0; k < 3; k++) {
          const f64 below = lo[k] * 0.99 - 1e-4 - texel[k], above = texel[k] - hi[k] * 1.01 - 1e-4;
          worst_out = fmax(worst_out, fmax(below, above) / fmax(full[k], 1e-3));
        }
        // Froxels behind the roof's shadow whatever the unknown points do (the bounds above hold
        // their light below hi), and froxels whose rays are lit all the way, which keep the
        // unshadowed light.
        if (hi[0] < 0.8 * full[0]) dimmed++;
        if (lo[0] >= full[0] * (1 - 1e-9)) lit_rays++, lit_kept += fabs(texel[0] - full[0]) <= 0.01 * full[0] ? 1u : 0u;
      }
    }
  fprintf(stderr, "froxel shadows %ux%ux%u: transmittance worst %.4f relative, light outside its bounds by %.4f of the unshadowed; %u froxels "
          "dimmed by the roof, %u of %u on lit rays as without shadows\n",
          gw, gh, gs, worst_t, worst_out, dimmed, lit_kept, lit_rays);
  CK(worst_t <= 0.01 && worst_out <= 0.0 && dimmed >= 50 && lit_rays >= 50 && lit_kept == lit_rays);
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

// A frame of two views drawn together: the volume holds a grid per view, each from its own camera
// (the views at different heights looking different ways): the first pass's froxels of each view
// against the fog seen from that view's camera, and unlike the other camera's; with the history
// of a few still frames each view keeps its own camera's fog.
void froxel_two_views_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "fog two views output";
  od.width = kVolW, od.height = kVolH;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = 2;
  GpuRenderTarget output = gpu_make_render_target(&od);
  HeightFogParams fp;
  fog_desc_defaults(&fp);
  fp.density = 0.04f, fp.base_height = 0.5f, fp.albedo = ColorF32{0.8f, 0.85f, 0.9f, 1.0f}, fp.anisotropy = 0.3f;
  fp.volume_distance = 40.0f;
  RendererInitDesc d = {};
  d.view_count = 2;
  d.output_target = output;
  d.output_width = kVolW, d.output_height = kVolH;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.fog_enabled = 1;
  memcpy(d.fog_settings.words, &fp, sizeof(fp));
  RendererState* r = renderer_init(&d);
  HeightFogFeature* f = renderer_height_fog_feature(r);
  CK(r && renderer_multiview_count(r) == 2 && f && f->volume.views == 2 && f->volume.slices == 64);
  if (!f || !f->volume.volume) {
    tctx_set_current(previous);
    return;
  }
  RendererDirectionalLight sun = {};
  sun.direction = v3{0.3f, -0.5f, -0.8f};
  sun.color = v3{1.0f, 0.95f, 0.9f};
  sun.intensity = 3.0f;
  renderer_set_directional_lights(r, &sun, 1);
  Camera cams[2] = {};
  const v3 pos[2] = {{0.0f, 3.0f, 4.0f}, {2.0f, 9.0f, 4.0f}}, target[2] = {{0.0f, 0.5f, -30.0f}, {-30.0f, 4.0f, -10.0f}};
  for (u32 k = 0; k < 2; k++) {
    CameraDesc cd = {};
    cd.pos = pos[k], cd.target = target[k];
    cd.fov = 60.0f;
    camera_init(&cams[k], &cd);
    camera_update(&cams[k], kVolW, kVolH);
  }
  RendererBeginFrameDesc fr = {};
  fr.camera = &cams[0];
  fr.views[0] = &cams[0], fr.views[1] = &cams[1];
  fr.clear_color[3] = 1.0f;
  auto frame = [&] {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
  };
  for (u32 i = 0; i < 8 && f->volume.dispatches == 0; i++) frame();
  CK(f->volume.dispatches >= 1 && f->block.volume == 1 && f->block.volume_slices == 64);
  const u32 gw = f->volume.width, gh = f->volume.height, gs = f->volume.slices;
  SceneParams views[2];
  for (u32 k = 0; k < 2; k++) renderer_scene_params_for_view(r, k, &views[k]);
  CK(fabsf(views[0].camera_pos.y - 3.0f) < 1e-4f && fabsf(views[1].camera_pos.y - 9.0f) < 1e-4f);
  // The first pass again (no history, jitter 0).
  f->volume.history_valid = 0;
  f->volume.frame = 0;
  frame();
  const std::vector<f32> vol = read_volume(f->volume.volume, gw, gh, 2 * gs);
  FroxelErrors own[2], other[2];
  for (u32 k = 0; k < 2; k++) {
    own[k] = froxel_errors(vol, gw, gh, gs, k * gs, views[k], fp);
    other[k] = froxel_errors(vol, gw, gh, gs, k * gs, views[k ^ 1u], fp);
  }
  fprintf(stderr, "froxel volume of two views %ux%ux%u each: transmittance worst %.4f / %.4f, light %.4f / %.4f; against the other camera "
          "%.3f / %.3f\n", gw, gh, gs, own[0].transmittance, own[1].transmittance, own[0].light, own[1].light, other[0].transmittance,
          other[1].transmittance);
  for (u32 k = 0; k < 2; k++) CK(own[k].transmittance <= 0.01 && own[k].light <= 0.01 && own[k].darkest < 0.5 && other[k].transmittance > 0.2);
  // Still cameras over a few frames with history: each view's grid is the one-view volume of its
  // camera after the same frames (a view reading the other's layers would carry that camera's fog
  // into it). The one-view volume: a renderer of one view drawing the second camera.
  for (u32 i = 0; i < 6; i++) frame();
  const std::vector<f32> later = read_volume(f->volume.volume, gw, gh, 2 * gs);
  const u32 frames = f->volume.frame;
  od.name = "fog one view output";
  od.view_count = 1;
  GpuRenderTarget mono_output = gpu_make_render_target(&od);
  d.view_count = 1;
  d.output_target = mono_output;
  RendererState* mono = renderer_init(&d);
  HeightFogFeature* mf = mono ? renderer_height_fog_feature(mono) : nullptr;
  CK(mf && mf->volume.views == 1 && mf->volume.width == gw && mf->volume.height == gh);
  if (mf && mf->volume.volume) {
    renderer_set_directional_lights(mono, &sun, 1);
    RendererBeginFrameDesc mfr = {};
    mfr.camera = mfr.views[0] = &cams[1];
    mfr.clear_color[3] = 1.0f;
    auto mono_frame = [&] {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(mono, &mfr);
      gpu_end_frame();
      gpu_wait_idle();
    };
    for (u32 i = 0; i < 8 && mf->volume.dispatches == 0; i++) mono_frame();
    mf->volume.history_valid = 0;
    mf->volume.frame = 0;
    while (mf->volume.frame < frames && mf->volume.dispatches < 64) mono_frame();
    const std::vector<f32> one = read_volume(mf->volume.volume, gw, gh, gs);
    f64 worst[2] = {0, 0};  // view 1's layers, then view 0's, against the one view of camera 1
    for (u32 i = 0; i < one.size(); i++)
      for (u32 k = 0; k < 2; k++) worst[k] = fmax(worst[k], fabs(later[(k ^ 1u) * one.size() + i] - one[i]) / fmax(fabs(one[i]), 1e-3));
    fprintf(stderr, "after %u frames with history: the second view's grid differs from its camera's one-view volume by %.5f (the first "
            "view's by %.3f)\n", frames, worst[0], worst[1]);
    CK(mf->volume.frame == frames && worst[0] <= 2e-3 && worst[1] > 0.2);
  }
  gpu_destroy_render_target(mono_output);
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

}  // namespace

TEST(Fog, FroxelVolumeAgainstTheOpticalDepthAndInThePicture) { EXPECT_EQ(renderer_child(froxel_volume_on_device), 0); }
TEST(Fog, FroxelVolumeInTheMainLightsShadows) { EXPECT_EQ(renderer_child(froxel_shadow_on_device), 0); }
TEST(Fog, FroxelVolumeOfEachOfTwoViews) { EXPECT_EQ(renderer_child(froxel_two_views_on_device), 0); }
