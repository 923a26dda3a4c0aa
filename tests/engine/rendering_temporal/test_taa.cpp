// Temporal anti-aliasing: the Halton jitter against scipy's sequence, the creation rules, and the
// resolve on lavapipe (validation on): a static scene of thin lines and edges settles on the
// average of its jittered frames, a moving box leaves no trail behind it, and the exposure change
// rescales the history.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/gpu/gpu_internal.h"
#include "engine/rendering/features/taa.h"
#include "engine/rendering/renderer_state.h"
#include "renderer_child.h"
#include "upscaler_fake.h"

namespace {

// ---- CPU side ----------------------------------------------------------------------------------

TEST(Taa, DescriptionDefaults) {
  struct Case {
    u32 phases_in, phases_out;
    f32 sharp_in, sharp_out;
    u32 views_in, views_out, no_sharpen, sharpen;
  };
  const Case cases[] = {
      {0, 16, 0.0f, 0.4f, 0, 1, 0, 1},    {1000, 256, -1.0f, 0.4f, 1, 1, 0, 1}, {256, 256, 0.7f, 0.7f, 2, 2, 0, 0},
      {7, 7, 0.2f, 0.2f, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    TaaDesc d = {};
    d.jitter_phases = c.phases_in, d.sharpness = c.sharp_in, d.view_count = c.views_in, d.no_sharpen = c.no_sharpen;
    TaaState s;
    taa_init(&s, &d);  // no device: the state only
    EXPECT_EQ(s.jitter_phases, c.phases_out);
    EXPECT_FLOAT_EQ(s.sharpness, c.sharp_out);
    EXPECT_EQ(s.view_count, c.views_out);
    EXPECT_EQ(s.sharpen_enabled, c.sharpen);
  }
  TaaState s;
  taa_init(&s, nullptr);
  EXPECT_EQ(s.jitter_phases, 16u);
  EXPECT_EQ(s.view_count, 1u);
}

// The 16-phase cycle from index 1 against scipy.stats.qmc.Halton(d=2, scramble=False); each
// offset moves the projection's third column by (2 h - 1) / size.
TEST(Taa, JitterIsScipyHalton) {
  FILE* f = popen("/usr/bin/python3 -c \"from scipy.stats import qmc\n"
                  "for p in qmc.Halton(d=2, scramble=False).random(17)[1:]: print('%.9f %.9f' % (p[0], p[1]))\"",
                  "r");
  ASSERT_NE(f, nullptr);
  std::vector<f64> ref;
  f64 a, b;
  while (fscanf(f, "%lf %lf", &a, &b) == 2) ref.push_back(a), ref.push_back(b);
  ASSERT_EQ(pclose(f), 0);
  ASSERT_EQ(ref.size(), 32u);
  TaaDesc d = {};
  d.width = 64, d.height = 32;
  TaaState s;
  taa_init(&s, &d);
  for (u32 cycle = 0; cycle < 2; cycle++) {
    for (u32 k = 0; k < 16; k++) {
      f32 m[16] = {};
      f32 x, y;
      taa_jitter(&s, m, &x, &y);
      EXPECT_NEAR(x, ref[2 * k] - 0.5, 1e-6) << k;
      EXPECT_NEAR(y, ref[2 * k + 1] - 0.5, 1e-6) << k;
      EXPECT_NEAR(m[8], -(2.0 * ref[2 * k] - 1.0) / 64.0, 1e-6);
      EXPECT_NEAR(m[9], -(2.0 * ref[2 * k + 1] - 1.0) / 32.0, 1e-6);
      EXPECT_EQ(s.history_index, s.frame_count & 1);
      s.frame_count++;  // what a resolve does
    }
  }
  s.frame_count = 5;
  taa_reset_history(&s);
  f32 m[16] = {}, x, y;
  taa_jitter(&s, m, &x, &y);
  EXPECT_FLOAT_EQ(x, 0.0f);
  EXPECT_NEAR(y, -0.16666666f, 1e-7);
  EXPECT_EQ(s.history_valid, 0u);
}

// The block: reset until a frame was resolved, the tuning constants, the phase.
TEST(Taa, ParamsBlock) {
  TaaState s;
  taa_init(&s, nullptr);
  s.frame_count = 21;
  TaaParams p = taa_params(&s, 1.0f);
  EXPECT_EQ(p.reset, 1.0f);
  EXPECT_EQ(p.blend_min, 0.03125f);
  EXPECT_EQ(p.blend_max, 0.125f);
  EXPECT_EQ(p.variance_gamma, 1.5f);
  EXPECT_EQ(p.clip_blend, 1.0f);
  EXPECT_EQ(p.velocity_scale, 64.0f);
  EXPECT_EQ(p.deviation_floor, 0.005f);
  EXPECT_EQ(p.phase, 5u);
  s.history_frames = 7;
  EXPECT_EQ(p.history_frames, 0u);  // a reset reads no history
  EXPECT_EQ(taa_params(&s, 1.0f).history_frames, 0u);
  s.history_valid = 1;
  EXPECT_EQ(taa_params(&s, 1.0f).history_frames, 7u);
  EXPECT_EQ(taa_params(&s, 2.0f).reset, 0.0f);
  EXPECT_EQ(taa_params(&s, 2.0f).history_scale, 2.0f);
}

// ---- on lavapipe -------------------------------------------------------------------------------

// Reads a texture back as RGBA8 codes through a point-sampled blit into an RGBA8 target.
struct TaaReader {
  GpuRenderTarget target = 0;
  GpuBuffer buffer = 0;
  GpuPipeline blit = 0;
  u32 w = 0, h = 0;
  void init(u32 width, u32 height) {
    w = width, h = height;
    GpuRenderTargetDesc td = {};
    td.name = "taa test read";
    td.width = w, td.height = h;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    target = gpu_make_render_target(&td);
    GpuBufferDesc bd = {};
    bd.label = "taa test read";
    bd.size = w * h * 4;
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_GPU_WRITE;
    bd.allow_readback = 1;
    buffer = gpu_make_buffer(&bd);
    static GpuPipelineDesc d;
    d = {};
    d.name = "taa test blit";
    u32 vs = 0, fs = 0;
    d.vs_code = builtin_blit_simple_vs(&vs);
    d.vs_code_len = vs;
    d.fs_code = builtin_blit_simple_fs(&fs);
    d.fs_code_len = fs;
    d.texture_binding_count = 1;
    d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d.texture_bindings[0].array_size = 1;
    d.sampler_binding_count = 1;
    d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d.sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
    d.cull_mode = GPU_CULL_NONE;
    d.no_depth = 1;
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d.sample_count = 1;
    blit = gpu_make_pipeline(&d);
    for (int i = 0; i < 2000 && gpu_pipeline_status(blit) == 0; i++) usleep(1000);
  }
  // Inside a frame, outside passes.
  void queue(GpuTexture t) {
    gpu_texture_barrier(t, GPU_ACCESS_READ);
    GpuPassDesc pd = {};
    pd.render_target = target;
    gpu_begin_pass(&pd);
    gpu_apply_pipeline(blit);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = t;
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_queue_target_read(target, buffer);
  }
  std::vector<u8> fetch() {
    std::vector<u8> out(w * h * 4);
    gpu_wait_idle();
    CK(gpu_get_buffer_read(buffer, 0, out.data(), (u32)out.size()) == 1);
    return out;
  }
  void destroy() {
    gpu_destroy_pipeline(blit);
    gpu_destroy_render_target(target);
    gpu_destroy_buffer(buffer);
  }
};

static void taa_wait_ready(const TaaState& s) {
  for (int i = 0; i < 5000 && (gpu_pipeline_status(s.pipeline) == 0 || gpu_compute_pipeline_status(s.cas_pipeline) == 0); i++) usleep(1000);
  CK(gpu_pipeline_status(s.pipeline) == 1);
  CK(gpu_compute_pipeline_status(s.cas_pipeline) == 1);
}

static GpuRenderTarget taa_depth_target(u32 w, u32 h) {
  GpuRenderTargetDesc td = {};
  td.name = "taa test depth";
  td.width = w, td.height = h;
  td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  td.needs_depth = 1;
  td.depth_output = 1;
  return gpu_make_render_target(&td);
}

struct TaaRig {
  Arena* arena = nullptr;
  Allocator al;
  TaaState s;
  TaaReader reader;
  GpuRenderTarget depth = 0;
  u32 w, h;
  TaaRig(u32 width, u32 height, u32 no_sharpen = 1) : w(width), h(height) {
    arena = arena_create(16ull << 20, 0);
    arena_allocator(&al, arena);
    TaaDesc d = {};
    d.allocator = &al;
    d.width = w, d.height = h;
    d.no_sharpen = no_sharpen;
    taa_init(&s, &d);
    taa_wait_ready(s);
    reader.init(w, h);
    depth = taa_depth_target(w, h);
    gpu_begin_frame();
    GpuPassDesc pd = {};
    pd.render_target = depth;
    pd.clear_depth = 0.5f;
    gpu_begin_pass(&pd);
    gpu_end_pass();
    gpu_end_frame();
  }
  // One frame: the colour and motion (RGBA float rows) resolved; optionally read back.
  std::vector<u8> frame(const std::vector<f32>& color, const std::vector<f32>& motion, bool read, f32 exposure = 1.0f) {
    GpuTexture c = gpu_make_texture_rgba_float(w, h, color.data(), true);
    GpuTexture m = gpu_make_texture_rgba_float(w, h, motion.data(), true);
    gpu_begin_frame();
    TaaInput in = {c, m, 0, gpu_get_render_target_depth(depth), exposure};
    GpuTexture out = taa_resolve(&s, &in);
    CK(out != 0 && out != c);
    if (read) reader.queue(out);
    gpu_end_frame();
    gpu_destroy_texture(c);
    gpu_destroy_texture(m);
    return read ? reader.fetch() : std::vector<u8>();
  }
  ~TaaRig() {
    reader.destroy();
    gpu_destroy_render_target(depth);
    taa_destroy(&s);
    arena_destroy(arena);
  }
};

// Coverage of a pixel sample at (px, py) by the test scene: three thin lines (one pixel wide) at
// different angles and the edge of a half plane.
static f32 scene_at(f32 px, f32 py) {
  auto line = [&](f32 a, f32 b, f32 c) {  // a x + b y + c = 0, (a, b) unit
    return fabsf(a * px + b * py + c) < 0.5f ? 1.0f : 0.0f;
  };
  f32 v = 0.0f;
  v = fmaxf(v, line(0.8f, -0.6f, -4.0f));
  v = fmaxf(v, line(0.2425356f, 0.9701425f, -14.0f));
  v = fmaxf(v, line(0.9950372f, 0.0995037f, -22.0f));
  if (0.5f * px + py > 34.0f) v = fmaxf(v, 0.6f);
  return v;
}

// A static scene converges: 16 frames after creation the resolve is within 2 codes (RMS) of the
// average of the same 16 jittered frames (CPU model of the same sampling), far closer than any
// single jittered frame; after ten cycles it is still near that average and stable from one cycle
// to the next (all but a few pixels within one step of the history format).
TEST(TaaGpu, StaticSceneConvergesToTheJitterAverage) {
  int fails = renderer_child([] {
    const u32 W = 32, H = 32;
    TaaRig rig(W, H);
    std::vector<f64> avg(W * H, 0.0);
    std::vector<f32> motion(W * H * 4, 0.0f);
    std::vector<std::vector<f32>> frames(16);
    std::vector<u8> first_cycle, prev_cycle, last;
    const u32 count = 16 * 10;
    for (u32 f = 0; f < count; f++) {
      f32 proj[16] = {}, jx, jy;
      taa_jitter(&rig.s, proj, &jx, &jy);
      std::vector<f32> color(W * H * 4, 1.0f);
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          f32 v = scene_at((f32)x + 0.5f + jx, (f32)y + 0.5f + jy);
          color[(y * W + x) * 4 + 0] = color[(y * W + x) * 4 + 1] = color[(y * W + x) * 4 + 2] = v;
          if (f < 16) avg[y * W + x] += v / 16.0;
        }
      if (f < 16) frames[f] = color;
      bool read = f == 15 || f == count - 17 || f == count - 1;
      std::vector<u8> out = rig.frame(color, motion, read);
      if (f == 15) first_cycle = out;
      if (f == count - 17) prev_cycle = out;
      if (f == count - 1) last = out;
    }
    auto rms = [&](auto value) {
      f64 se = 0.0;
      for (u32 i = 0; i < W * H; i++) {
        f64 d = value(i) - avg[i] * 255.0;
        se += d * d;
      }
      return sqrt(se / (W * H));
    };
    f64 at16 = rms([&](u32 i) { return (f64)first_cycle[i * 4]; });
    f64 later = rms([&](u32 i) { return (f64)last[i * 4]; });
    f64 best_single = 1e9;
    for (u32 f = 0; f < 16; f++) best_single = fmin(best_single, rms([&](u32 i) { return frames[f][i * 4] * 255.0; }));
    u32 moved = 0;
    for (u32 i = 0; i < W * H; i++) moved += abs((int)last[i * 4] - (int)prev_cycle[i * 4]) > 4;
    fprintf(stderr, "static: rms to the average %.2f codes after 16 frames, %.2f after 160 (best single frame %.2f), %u pixels moved over a cycle\n",
            at16, later, best_single, moved);
    CK(at16 <= 2.0);
    CK(later < 0.5 * best_single);
    CK(moved <= W * H / 16);
  });
  EXPECT_EQ(fails, 0);
}

// A box moving 8 pixels a frame with its motion vectors: after each frame the background more
// than 2 pixels behind the box's trailing edge is the background, and the box is where it is.
TEST(TaaGpu, MovingBoxLeavesNoTrail) {
  int fails = renderer_child([] {
    const u32 W = 64, H = 16;
    TaaRig rig(W, H);
    const f32 bg = 0.1f, fg = 0.9f;
    for (u32 t = 0; t < 6; t++) {
      f32 proj[16] = {}, jx, jy;
      taa_jitter(&rig.s, proj, &jx, &jy);
      u32 x0 = 4 + 8 * t, x1 = x0 + 6;
      std::vector<f32> color(W * H * 4, 1.0f), motion(W * H * 4, 0.0f);
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          bool in = x >= x0 && x < x1 && y >= 4 && y < 12;
          f32* c = &color[(y * W + x) * 4];
          c[0] = c[1] = c[2] = in ? fg : bg;
          if (in && t > 0) motion[(y * W + x) * 4] = -8.0f / (f32)W;
        }
      std::vector<u8> out = rig.frame(color, motion, true);
      u32 trail = 0;
      for (u32 y = 4; y < 12; y++) {
        for (u32 x = 0; x + 2 < x0; x++) {
          int v = out[(y * W + x) * 4];
          if (abs(v - (int)lroundf(bg * 255.0f)) > 6) trail = 1;
        }
        for (u32 x = x0 + 1; x + 1 < x1; x++)
          if (abs((int)out[(y * W + x) * 4] - (int)lroundf(fg * 255.0f)) > 6) trail = 1;
      }
      if (trail) {
        fprintf(stderr, "trail at frame %u:", t);
        for (u32 x = 0; x < W; x++) fprintf(stderr, " %d", out[(8 * W + x) * 4]);
        fprintf(stderr, "\n");
      }
      CK(!trail);
    }
  });
  EXPECT_EQ(fails, 0);
}

// The exposure rescales the history: a frame drawn at exposure 2 after one at 1 keeps the same
// scene (values in pre-exposed units double with it); a zero exposure counts as 1.
TEST(TaaGpu, ExposureRescalesHistoryAndZeroCountsAsOne) {
  int fails = renderer_child([] {
    const u32 W = 16, H = 16;
    TaaRig rig(W, H);
    // A checkerboard of 0.1 and 0.3 at exposure 1, then the same scene at exposure 2: the
    // unscaled history lies inside the neighbourhood's box and would hold the result near half.
    std::vector<f32> motion(W * H * 4, 0.0f), c1(W * H * 4, 1.0f), c2(W * H * 4, 1.0f);
    for (u32 i = 0; i < W * H; i++)
      for (u32 k = 0; k < 3; k++) c1[i * 4 + k] = ((i % W + i / W) & 1) ? 0.3f : 0.1f, c2[i * 4 + k] = 2.0f * c1[i * 4 + k];
    rig.frame(c1, motion, false, 0.0f);
    CK(rig.s.last_exposure == 1.0f);
    std::vector<u8> out = rig.frame(c2, motion, true, 2.0f);
    for (u32 i = 0; i < W * H; i++) CK(abs((int)out[i * 4] - (int)lroundf(c2[i * 4] * 255.0f)) <= 3);
    CK(rig.s.frame_count == 2 && rig.s.history_valid == 1);
  });
  EXPECT_EQ(fails, 0);
}

// Creation: the software path's objects, no_sharpen (the cas pipeline stays, no cas_out), and two
// views (neither the sharpening pass nor the hardware upscaler); the sharpening pass runs and
// keeps a flat area flat.
TEST(TaaGpu, CreationVariantsAndSharpening) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(16ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    TaaDesc d = {};
    d.allocator = &al;
    d.width = 16, d.height = 16;
    d.no_sharpen = 1;
    TaaState s;
    taa_init(&s, &d);
    CK(!s.hardware_active && s.history[0] && s.history[1] && s.pipeline && s.cas_pipeline && !s.cas_out);
    taa_destroy(&s);
    CK(!s.pipeline && !s.cas_pipeline && !s.history[0]);
    if (gpu_max_view_count() >= 2) {
      d.no_sharpen = 0;
      d.view_count = 2;
      taa_init(&s, &d);
      CK(!s.hardware_active && !s.sharpen_enabled && !s.cas_out && s.pipeline && s.cas_pipeline);
      taa_wait_ready(s);
      taa_destroy(&s);
    }
    arena_destroy(arena);
    // Sharpening on: the result is cas_out; a flat grey stays grey.
    TaaRig rig(16, 16, 0);
    CK(rig.s.cas_out != 0);
    std::vector<f32> motion(16 * 16 * 4, 0.0f), c(16 * 16 * 4, 0.5f);
    GpuTexture cc = gpu_make_texture_rgba_float(16, 16, c.data(), true);
    GpuTexture mm = gpu_make_texture_rgba_float(16, 16, motion.data(), true);
    gpu_begin_frame();
    TaaInput in = {cc, mm, 0, gpu_get_render_target_depth(rig.depth), 1.0f};
    GpuTexture out = taa_resolve(&rig.s, &in);
    CK(out == rig.s.cas_out);
    rig.reader.queue(out);
    gpu_end_frame();
    std::vector<u8> px = rig.reader.fetch();
    for (u32 i = 0; i < 16 * 16; i++) CK(abs((int)px[i * 4] - 128) <= 1);
    gpu_destroy_texture(cc);
    gpu_destroy_texture(mm);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace

// ---- the hardware path on a scripted upscaler runtime ----------------------------------------

namespace {

// With the hardware upscaler, TAA runs it at 1:1 and makes nothing of its own; two views never use
// it; when it cannot be made again at a resize, the state falls back to its own resolve (targets,
// programs, history reset) with one WARN, and the frame still gets a valid colour.
TEST(TaaGpu, HardwarePathAndTheFallBackAtAResize) {
  int fails = renderer_child([] {
    TaaFakeRuntime fake;
    g_taa_fake = &fake;
    gpu_vk_ngx_install_runtime(taa_fake_table());
    g_gpu->adapter.vendor_id = GPU_VENDOR_NVIDIA;
    RenderLogCapture log;
    log.install();
    Arena* arena = arena_create(16ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    TaaDesc d = {};
    d.allocator = &al;
    d.width = 32, d.height = 16;
    TaaState s;
    taa_init(&s, &d);
    CK(s.hardware_active == 1 && fake.creates == 1);
    CK(!s.history[0] && !s.history[1] && !s.pipeline && !s.cas_pipeline && !s.cas_out);
    std::vector<f32> px(32 * 16 * 4, 0.25f);
    GpuTexture c = gpu_make_texture_rgba_float(32, 16, px.data(), true);
    GpuRenderTarget depth = taa_depth_target(32, 16);
    gpu_begin_frame();
    TaaInput in = {c, c, 0, gpu_get_render_target_depth(depth), 2.0f};
    GpuTexture out = taa_resolve(&s, &in);
    gpu_end_frame();
    CK(out != 0 && out == gpu_temporal_upscaler_info(s.hardware));
    CK(fake.evaluates == 1 && s.frame_count == 1 && s.history_valid == 1 && s.first_exposure == 2.0f);
    // Two views: never the hardware upscaler.
    TaaDesc two = d;
    two.view_count = 2;
    TaaState s2;
    if (gpu_max_view_count() >= 2) {
      taa_init(&s2, &two);
      CK(!s2.hardware_active && fake.creates == 1 && s2.pipeline != 0);
      taa_destroy(&s2);
    }
    // The runtime refuses at the resize: the own resolve takes over.
    fake.create_result = (i32)0xBAD00001;
    taa_resize(&s, 24, 12);
    CK(!s.hardware_active && s.history[0] && s.history[1] && s.pipeline && s.cas_pipeline && s.history_valid == 0);
    CK(log.count("taa: the hardware upscaler could not be made again at 24x12; using the software resolve") == 1);
    taa_wait_ready(s);
    std::vector<f32> small(24 * 12 * 4, 0.25f);
    GpuTexture c2 = gpu_make_texture_rgba_float(24, 12, small.data(), true);
    GpuRenderTarget depth2 = taa_depth_target(24, 12);
    gpu_begin_frame();
    TaaInput in2 = {c2, c2, 0, gpu_get_render_target_depth(depth2), 1.0f};
    out = taa_resolve(&s, &in2);
    gpu_end_frame();
    CK(out == s.cas_out && s.cas_out != 0 && s.resolves == 1 && s.history_valid == 1);  // sharpened
    log.remove();
    gpu_wait_idle();
    taa_destroy(&s);
    gpu_destroy_texture(c);
    gpu_destroy_texture(c2);
    gpu_destroy_render_target(depth);
    gpu_destroy_render_target(depth2);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
