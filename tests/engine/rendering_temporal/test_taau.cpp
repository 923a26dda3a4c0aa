// The temporal upscaler: its description defaults and jitter cycle, the resolve and mobile
// depth-clip blocks, and on lavapipe (validation on) both software variants upscaling a static
// textured scene 2x against the same scene resolved natively at the output size by TAA, the
// first frame's clear and reset, the paired entries' flip, and a resize of the output size alone.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/rendering/features/taa.h"
#include "engine/rendering/features/taau.h"
#include "engine/rendering/features/taau_internal.h"
#include "engine/rendering/renderer_state.h"
#include "renderer_child.h"
#include "upscaler_fake.h"

namespace {

TEST(Taau, DescriptionDefaultsAndJitterCycle) {
  struct Row {
    f32 scale;
    u32 phases;
  } rows[] = {{0.5f, 32}, {1.0f, 8}, {0.75f, 14}, {0.0f, 8}, {1.5f, 8}, {0.25f, 128}};
  for (const Row& row : rows) EXPECT_EQ(taau_jitter_phases(row.scale), row.phases) << row.scale;
  TaauDesc d = {};
  d.render_width = 32, d.render_height = 16, d.output_width = 64, d.output_height = 32;
  d.render_scale = 0.5f;
  TaauState s;
  taau_init(&s, &d);  // without a device: the state alone
  EXPECT_EQ(s.jitter_phases, 32u);
  EXPECT_EQ(s.sharpness, 0.5f);
  EXPECT_EQ(s.view_count, 0u);
  d.render_scale = 2.0f;
  d.view_count = 1;
  d.sharpness = 0.25f;
  taau_init(&s, &d);
  EXPECT_EQ(s.render_scale, 1.0f);
  EXPECT_EQ(s.jitter_phases, 8u);
  EXPECT_EQ(s.sharpness, 0.25f);
  EXPECT_EQ(s.view_count, 0u);
  // The jitter is TAA's Halton (2, 3) cycle from index 1 over this state's phases.
  f32 m[16] = {}, x, y;
  taau_jitter(&s, m, &x, &y);
  EXPECT_EQ(x, 0.0f);
  EXPECT_NEAR(y, -0.16666666f, 1e-6f);
  EXPECT_NEAR(m[9], (1.0f - 2.0f * 0.33333334f) / 16.0f, 1e-7f);
  s.frame_count = 8;  // a full cycle of 8 phases: index 1 again
  taau_jitter(&s, m, &x, &y);
  EXPECT_EQ(x, 0.0f);
}

TEST(Taau, BlocksCarryResetJitterAndViews) {
  TaauDesc d = {};
  d.render_width = 40, d.render_height = 30, d.output_width = 80, d.output_height = 60;
  d.render_scale = 0.5f;
  TaauState s;
  taau_init(&s, &d);
  f32 m[16] = {}, x, y;
  s.frame_count = 1;
  taau_jitter(&s, m, &x, &y);
  s.exposure_ratio = 2.0f;
  TaauResolveParams p = taau_resolve_params(&s);
  EXPECT_EQ(p.reset, 1.0f);
  EXPECT_EQ(p.jitter_x, x);
  EXPECT_EQ(p.jitter_y, -y);
  EXPECT_EQ(p.jitter_phases, 32.0f);
  EXPECT_EQ(p.history_scale, 2.0f);
  EXPECT_EQ(p.history_phase, 1u);
  s.history_valid = 1;
  EXPECT_EQ(taau_resolve_params(&s).reset, 0.0f);
  TaauInput in = {};
  in.views[0] = {0.1f, 100.0f, 0.75f, 1.0f};
  in.views[1] = {0.2f, 50.0f, 1.0f, 1.0f};
  TaauMobileClipParams c = taau_mobile_clip_params(&s, &in);
  EXPECT_EQ(c.views[0][0], 0.1f);
  EXPECT_EQ(c.views[0][1], 100.0f);
  EXPECT_NEAR(c.views[0][2], sqrtf(1.0f + 0.5625f + 1.0f), 1e-6f);
  for (f32 v : c.views[1]) EXPECT_EQ(v, 0.0f);  // one view: the second entry is zero
  EXPECT_EQ(c.rw, 40u);
  EXPECT_EQ(c.rh, 30u);
  EXPECT_EQ(c.ow, 80.0f);
  EXPECT_EQ(c.oh, 60.0f);
  EXPECT_EQ(c.reset, 0.0f);
  s.view_count = 2;  // two views: both carried
  c = taau_mobile_clip_params(&s, &in);
  EXPECT_EQ(c.views[1][0], 0.2f);
  EXPECT_EQ(c.views[1][1], 50.0f);
  EXPECT_NEAR(c.views[1][2], sqrtf(3.0f), 1e-6f);
}

// The software variant: a request wins (desktop only where R32F filters); without one the
// desktop variant runs where its 19 textures leave the scene 48 free slots, else the mobile one
// (lavapipe's 70 slots with the table's textures: mobile).
TEST(Taau, VariantFollowsRequestsAndFreeSlots) {
  const struct {
    u32 mobile_req, desktop_req;
    bool filtering;
    u32 slots, mobile;
  } rows[] = {
      {1, 0, true, 100000, 1}, {0, 1, true, 10, 0},  {0, 1, false, 100000, 1}, {0, 0, false, 100000, 1},
      {0, 0, true, 67, 0},     {0, 0, true, 66, 1},  {0, 0, true, 51, 1},      {0, 0, true, 65536, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(taau_pick_mobile(r.mobile_req, r.desktop_req, r.filtering, r.slots), r.mobile)
        << r.mobile_req << r.desktop_req << r.filtering << " slots " << r.slots;
}

// ---- on lavapipe -------------------------------------------------------------------------------

// Reads a texture back as RGBA8 codes through a point-sampled blit.
struct TaauReader {
  GpuRenderTarget target = 0;
  GpuBuffer buffer = 0;
  GpuPipeline blit = 0;
  u32 w = 0, h = 0;
  void init(u32 width, u32 height) {
    w = width, h = height;
    GpuRenderTargetDesc td = {};
    td.name = "taau test read";
    td.width = w, td.height = h;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    target = gpu_make_render_target(&td);
    GpuBufferDesc bd = {};
    bd.label = "taau test read";
    bd.size = w * h * 4;
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_GPU_WRITE;
    bd.allow_readback = 1;
    buffer = gpu_make_buffer(&bd);
    static GpuPipelineDesc d;
    d = {};
    d.name = "taau test blit";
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

// The test texture at output-pixel coordinates: a smooth pattern with two hard edges.
static f32 texture_at(f32 x, f32 y) {
  f32 v = 0.45f + 0.2f * sinf(6.2831853f * x / 9.3f) * sinf(6.2831853f * y / 7.1f) + 0.1f * sinf(6.2831853f * (x + 2.0f * y) / 13.0f);
  if (x + 0.3f * y > 40.0f) v += 0.2f;
  if (y - 0.2f * x > 30.0f) v -= 0.15f;
  return v;
}

static bool taau_wait_ready(const TaauState& s) {
  for (int i = 0; i < 10000 && !taau_software_ready(&s); i++) usleep(1000);
  return taau_software_ready(&s);
}

struct TaauFrameInputs {
  GpuTexture color, motion, depth, reactive;
};

static TaauFrameInputs taau_inputs(u32 w, u32 h, f32 jx, f32 jy, f32 scale) {
  std::vector<f32> color(w * h * 4, 1.0f), zero(w * h * 4, 0.0f), depth(w * h * 4, 0.5f);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      // Render pixel i holds the scene at i + 0.5 - jitter (render units).
      f32 v = texture_at(((f32)x + 0.5f - jx) / scale, ((f32)y + 0.5f - jy) / scale);
      color[(y * w + x) * 4 + 0] = color[(y * w + x) * 4 + 1] = color[(y * w + x) * 4 + 2] = v;
    }
  return {gpu_make_texture_rgba_float(w, h, color.data(), true), gpu_make_texture_rgba_float(w, h, zero.data(), true),
          gpu_make_texture_rgba_float(w, h, depth.data(), true), gpu_make_texture_rgba_float(w, h, zero.data(), true)};
}

static void taau_drop_inputs(const TaauFrameInputs& t) {
  gpu_destroy_texture(t.color);
  gpu_destroy_texture(t.motion);
  gpu_destroy_texture(t.depth);
  gpu_destroy_texture(t.reactive);
}

// One upscaled frame of the test scene; the output read back when asked.
static std::vector<u8> taau_frame(TaauState* s, TaauReader* reader, bool read, f32 exposure = 1.0f) {
  f32 m[16] = {}, jx, jy;
  taau_jitter(s, m, &jx, &jy);
  const f32 scale = (f32)s->render_width / (f32)s->output_width;
  TaauFrameInputs t = taau_inputs(s->render_width, s->render_height, jx, jy, scale);
  gpu_begin_frame();
  TaauInput in = {};
  in.color = t.color, in.motion = t.motion, in.depth_target = t.depth, in.reactive = t.reactive;
  in.pre_alpha_color = t.color, in.depth = t.depth;
  in.frame_ms = 16.6f;
  in.views[0] = {0.1f, 100.0f, 0.5f, 0.5f};
  in.exposure = exposure;
  GpuTexture out = taau_upscale(s, &in);
  CK(out != 0 && out != t.color);
  if (read) reader->queue(out);
  gpu_end_frame();
  taau_drop_inputs(t);
  return read ? reader->fetch() : std::vector<u8>();
}

// The same scene resolved by TAA at the output size, converged over four jitter cycles.
static std::vector<u8> taa_native(u32 w, u32 h, Allocator* al) {
  TaaDesc d = {};
  d.allocator = al;
  d.width = w, d.height = h;
  d.no_sharpen = 1;
  d.no_hardware = 1;
  TaaState s;
  taa_init(&s, &d);
  for (int i = 0; i < 5000 && (gpu_pipeline_status(s.pipeline) == 0 || gpu_compute_pipeline_status(s.cas_pipeline) == 0); i++) usleep(1000);
  TaauReader reader;
  reader.init(w, h);
  std::vector<f32> depth(w * h * 4, 0.5f);
  GpuTexture z = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  std::vector<u8> out;
  for (u32 f = 0; f < 64; f++) {
    f32 m[16] = {}, jx, jy;
    taa_jitter(&s, m, &jx, &jy);
    TaauFrameInputs t = taau_inputs(w, h, jx, jy, 1.0f);
    gpu_begin_frame();
    TaaInput in = {t.color, t.motion, 0, z, 1.0f};
    GpuTexture r = taa_resolve(&s, &in);
    if (f == 63) reader.queue(r);
    gpu_end_frame();
    taau_drop_inputs(t);
  }
  out = reader.fetch();
  reader.destroy();
  gpu_destroy_texture(z);
  taa_destroy(&s);
  return out;
}

static f64 psnr_red(const std::vector<u8>& a, const std::vector<u8>& b, u32 w, u32 h) {
  f64 se = 0.0;
  for (u32 i = 0; i < w * h; i++) {
    f64 d = (f64)a[i * 4] - (f64)b[i * 4];
    se += d * d;
  }
  f64 mse = se / (w * h);
  return mse > 0.0 ? 10.0 * log10(255.0 * 255.0 / mse) : 99.0;
}

// Both software variants upscale a static textured scene 2x: converged, within 30 dB PSNR of the
// native TAA picture; the first frame clears the previous resolve (reset 1), the paired entries
// flip every frame, and a reset starts over with a clear.
TEST(TaauGpu, SoftwareVariantsUpscaleToTheNativePicture) {
  struct Row {
    const char* name;
    u32 mobile;
  } rows[] = {{"desktop", 0}, {"mobile", 1}};
  for (const Row& row : rows) {
    int fails = renderer_child([&] {
      const u32 RW = 32, RH = 24, OW = 64, OH = 48;
      Arena* arena = arena_create(32ull << 20, 0);
      Allocator al;
      arena_allocator(&al, arena);
      RenderLogCapture log;
      log.install();
      TaauDesc d = {};
      d.allocator = &al;
      d.render_width = RW, d.render_height = RH, d.output_width = OW, d.output_height = OH;
      d.render_scale = 0.5f;
      d.no_hardware = 1;
      d.request_mobile = row.mobile;
      d.request_desktop = !row.mobile;
      TaauState s;
      taau_init(&s, &d);
      log.remove();
      char line[160];
      snprintf(line, sizeof(line), "taau: software %s upscaler 32x24 -> 64x48 (hardware not requested)", row.name);
      CK(log.count(line) == 1);
      CK(s.mobile == row.mobile && !s.hardware_active);
      CK(s.luma_mip_count == 6);  // floor(log2(32)) + 1
      CK(taau_wait_ready(s));
      TaauReader reader;
      reader.init(OW, OH);
      std::vector<u8> out;
      for (u32 f = 0; f < 96; f++) {
        const u32 before = s.resolve_index;
        out = taau_frame(&s, &reader, f == 95);
        CK(s.resolve_index == (before ^ 1u) && s.dilated_index == s.resolve_index);
        if (f == 0) CK(s.cleared_frames == 1 && s.history_valid == 1);
      }
      CK(s.cleared_frames == 1 && s.software_frames == 96);
      std::vector<u8> native = taa_native(OW, OH, &al);
      f64 db = psnr_red(out, native, OW, OH);
      fprintf(stderr, "%s: 2x upscale against native TAA %.2f dB\n", row.name, db);
      CK(db >= 30.0);
      taau_reset_history(&s);
      CK(taau_resolve_params(&s).reset == 1.0f && s.frame_count == 0);
      taau_frame(&s, &reader, false);
      CK(s.cleared_frames == 2);
      reader.destroy();
      gpu_wait_idle();
      taau_destroy(&s);
      CK(!s.scatter_pipeline && !s.lock_pipeline && !s.resolve_pipeline && !s.mobile_pipeline && !s.prev_depth);
      arena_destroy(arena);
    });
    EXPECT_EQ(fails, 0) << row.name;
  }
}

// The scatter's dilation and the lock pass's thin features over the whole render picture, edges
// included, against their documented rules computed here: dilated = (motion, depth) of the nearest
// surface (largest depth) of the 3 x 3 clamped to the picture, the centre unless a neighbour is
// strictly nearer, the first such in row order; a lock where both neighbours along one of the four
// lines differ from the pixel the same way. The depth codes are random with ties, the motion
// names its pixel, and the colour is a random pattern of two levels far apart (so the lock
// threshold and the exposure never decide).
TEST(TaauGpu, ScatterDilatesAndLocksFindThinFeatures) {
  for (u32 mobile = 0; mobile < 2; mobile++) {
    int fails = renderer_child([&] {
      const u32 RW = 29, RH = 19, OW = 58, OH = 38;
      Arena* arena = arena_create(32ull << 20, 0);
      Allocator al;
      arena_allocator(&al, arena);
      TaauDesc d = {};
      d.allocator = &al;
      d.render_width = RW, d.render_height = RH, d.output_width = OW, d.output_height = OH;
      d.render_scale = 0.5f;
      d.no_hardware = 1;
      d.request_mobile = mobile;
      d.request_desktop = !mobile;
      TaauState s;
      taau_init(&s, &d);
      CK(taau_wait_ready(s));
      std::vector<f32> color(RW * RH * 4, 1.0f), motion(RW * RH * 4, 0.0f), depth(RW * RH * 4, 0.0f), zero(RW * RH * 4, 0.0f);
      std::vector<u8> code(RW * RH), bright(RW * RH);
      u32 seed = 12345u + mobile;
      for (u32 i = 0; i < RW * RH; i++) {
        seed = seed * 1664525u + 1013904223u;
        code[i] = (u8)(1 + (seed >> 24) % 12);  // few levels: many ties
        bright[i] = (seed >> 9) % 3 == 0;
        depth[i * 4] = code[i] / 255.0f;
        motion[i * 4] = (f32)(i % RW + 1) / 255.0f, motion[i * 4 + 1] = (f32)(i / RW + 1) / 255.0f;
        color[i * 4] = color[i * 4 + 1] = color[i * 4 + 2] = bright[i] ? 1.0f : 0.05f;
      }
      GpuTexture tc = gpu_make_texture_rgba_float(RW, RH, color.data(), true), tm = gpu_make_texture_rgba_float(RW, RH, motion.data(), true),
                 tz = gpu_make_texture_rgba_float(RW, RH, depth.data(), true), tr = gpu_make_texture_rgba_float(RW, RH, zero.data(), true);
      TaauReader dil, locks;
      dil.init(RW, RH);
      locks.init(RW, RH);
      f32 m[16] = {}, jx, jy;
      taau_jitter(&s, m, &jx, &jy);
      const u32 written = s.dilated_index;
      gpu_begin_frame();
      TaauInput in = {};
      in.color = tc, in.motion = tm, in.depth_target = tz, in.reactive = tr, in.pre_alpha_color = tc, in.depth = tz;
      in.frame_ms = 16.6f;
      in.views[0] = {0.1f, 100.0f, 0.5f, 0.5f};
      in.exposure = 1.0f;
      CK(taau_upscale(&s, &in) != 0);
      dil.queue(s.dilated[written]);
      locks.queue(s.new_locks);
      gpu_end_frame();
      std::vector<u8> got_dil = dil.fetch(), got_locks = locks.fetch();
      auto at = [&](const std::vector<u8>& v, int x, int y) {
        x = x < 0 ? 0 : x >= (int)RW ? (int)RW - 1 : x, y = y < 0 ? 0 : y >= (int)RH ? (int)RH - 1 : y;
        return (int)v[y * RW + x];
      };
      u32 dil_bad = 0, lock_bad = 0, lock_count = 0;
      for (int y = 0; y < (int)RH; y++)
        for (int x = 0; x < (int)RW; x++) {
          int best = at(code, x, y), bx = x, by = y;
          for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
              if (!i && !j) continue;
              int qx = x + i < 0 ? 0 : x + i >= (int)RW ? (int)RW - 1 : x + i, qy = y + j < 0 ? 0 : y + j >= (int)RH ? (int)RH - 1 : y + j;
              if (at(code, qx, qy) > best) best = at(code, qx, qy), bx = qx, by = qy;
            }
          const u8* g = &got_dil[(y * RW + x) * 4];
          if (g[0] != bx + 1 || g[1] != by + 1 || g[2] != best) {
            if (dil_bad++ < 4) fprintf(stderr, "dilated (%d, %d): got %u %u %u, want %d %d %d\n", x, y, g[0], g[1], g[2], bx + 1, by + 1, best);
          }
          const int dirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
          const int c = at(bright, x, y);
          bool lock = false;
          for (const auto& dd : dirs)
            lock |= at(bright, x + dd[0], y + dd[1]) != c && at(bright, x - dd[0], y - dd[1]) != c;
          lock_count += lock;
          if ((got_locks[(y * RW + x) * 4] == 255) != lock) {
            if (lock_bad++ < 4) fprintf(stderr, "lock (%d, %d): got %u, want %d\n", x, y, got_locks[(y * RW + x) * 4], lock);
          }
        }
      CK(dil_bad == 0);
      CK(lock_bad == 0);
      CK(lock_count > RW * RH / 8 && lock_count < RW * RH);  // the pattern has thin features and plain parts
      dil.destroy();
      locks.destroy();
      for (GpuTexture t : {tc, tm, tz, tr}) gpu_destroy_texture(t);
      gpu_wait_idle();
      taau_destroy(&s);
      arena_destroy(arena);
    });
    EXPECT_EQ(fails, 0) << (mobile ? "mobile" : "desktop");
  }
}

// A resize that changes only the output size recreates every object and resets the history; the
// pipelines stay. A render size of 1 x 1 makes one luminance mip and runs no downsample pass.
TEST(TaauGpu, ResizeRecreatesAndTinyRenderSize) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(32ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    TaauDesc d = {};
    d.allocator = &al;
    d.render_width = 16, d.render_height = 16, d.output_width = 32, d.output_height = 32;
    d.render_scale = 0.5f;
    d.no_hardware = 1;
    TaauState s;
    taau_init(&s, &d);
    CK(!s.mobile);  // lavapipe filters R32F and a bare device keeps its 70 slots free: the desktop variant
    CK(taau_wait_ready(s));
    TaauReader reader;
    reader.init(32, 32);
    taau_frame(&s, &reader, false);
    taau_frame(&s, &reader, false);
    const GpuComputePipeline scatter = s.scatter_pipeline;
    taau_resize(&s, 16, 16, 48, 48);
    CK(s.history_valid == 0 && s.scatter_pipeline == scatter && s.output_width == 48);
    CK(fabsf(s.render_scale - 16.0f / 48.0f) < 1e-6f && s.jitter_phases == 72);
    GpuTextureInfo info = {};
    gpu_get_texture_desc(gpu_get_render_target_color(s.resolve_targets[0], 0), &info);
    CK(info.width == 48 && info.height == 48);
    const u32 cleared = s.cleared_frames;
    reader.destroy();
    reader.init(48, 48);
    taau_frame(&s, &reader, true);
    CK(s.cleared_frames == cleared + 1);
    // 1 x 1: one mip, no downsample, a valid picture.
    taau_resize(&s, 1, 1, 2, 2);
    CK(s.luma_mip_count == 1);
    reader.destroy();
    reader.init(2, 2);
    std::vector<u8> px = taau_frame(&s, &reader, true);
    CK(px.size() == 16);
    reader.destroy();
    gpu_wait_idle();
    taau_destroy(&s);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

// The hardware path on the scripted runtime: a software upscaler made while the runtime loads is
// promoted once loading finishes (history reset, software objects gone) and the hardware upscaler
// then runs each frame; a refusal at a resize falls back to software with its WARN and the picture
// stays valid; a runtime that finished loading but refuses creation leaves the software variant;
// two views never use it; promotion on hardware changes nothing.
TEST(TaauGpu, HardwarePromotionAndFallBack) {
  int fails = renderer_child([] {
    TaaFakeRuntime fake;
    g_taa_fake = &fake;
    gpu_vk_ngx_install_runtime(taa_fake_table());
    g_gpu->adapter.vendor_id = GPU_VENDOR_NVIDIA;
    RenderLogCapture log;
    log.install();
    Arena* arena = arena_create(32ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    TaauDesc d = {};
    d.allocator = &al;
    d.render_width = 16, d.render_height = 12, d.output_width = 32, d.output_height = 24;
    d.render_scale = 0.5f;
    d.no_hardware = 1;  // the runtime is still loading at start-up
    d.request_desktop = 1;
    TaauState s;
    taau_init(&s, &d);
    CK(!s.hardware_active && s.scatter_pipeline && fake.creates == 0);
    CK(taau_wait_ready(s));
    TaauReader reader;
    reader.init(32, 24);
    taau_frame(&s, &reader, false);
    CK(taau_promote_to_hardware(&s));
    CK(s.hardware_active && fake.creates == 1 && s.history_valid == 0 && !s.scatter_pipeline && !s.prev_depth && !s.resolve_targets[0]);
    CK(taau_promote_to_hardware(&s) && fake.creates == 1);  // already there: nothing changes
    std::vector<u8> px = taau_frame(&s, &reader, true);
    CK(fake.evaluates == 1 && s.history_valid == 1 && s.software_frames == 1);
    // The runtime refuses at a resize: the software upscaler takes over.
    fake.create_result = (i32)0xBAD00001;
    taau_resize(&s, 20, 15, 40, 30);
    CK(!s.hardware_active && s.scatter_pipeline && s.resolve_pipeline && s.history_valid == 0);
    CK(log.count("taau: hardware upscaler creation failed 20x15 -> 40x30, software desktop upscaler instead") == 1);
    CK(taau_wait_ready(s));
    reader.destroy();
    reader.init(40, 30);
    px = taau_frame(&s, &reader, true);
    CK(s.software_frames == 2 && s.cleared_frames == 2);
    u32 lit = 0;
    for (u32 i = 0; i < 40 * 30; i++) lit += px[i * 4] > 40;
    CK(lit > 40 * 30 / 2);  // the test texture, not a black or missing colour
    // Loaded but refusing: promotion fails and the software variant stays.
    CK(!taau_promote_to_hardware(&s) && !s.hardware_active && s.scatter_pipeline);
    // Two views never use it.
    if (gpu_max_view_count() >= 2) {
      fake.create_result = 1;
      const u32 creates = fake.creates;
      TaauDesc two = d;
      two.no_hardware = 0;
      two.view_count = 2;
      TaauState s2;
      taau_init(&s2, &two);
      CK(!s2.hardware_active && fake.creates == creates);
      CK(log.count("taau: software desktop upscaler 16x12 -> 32x24 (hardware unsupported)") == 1);
      CK(!taau_promote_to_hardware(&s2));
      gpu_wait_idle();
      taau_destroy(&s2);
    }
    log.remove();
    reader.destroy();
    gpu_wait_idle();
    taau_destroy(&s);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

// Two views: both software variants run their layered compute twins and multiview passes over
// two-layer inputs (validation silent, no missing twin), the frames flip their pairs as with one
// view.
TEST(TaauGpu, TwoViewsRunLayeredAndMultiview) {
  for (u32 mobile = 0; mobile < 2; mobile++) {
    int fails = renderer_child([&] {
      if (gpu_max_view_count() < 2) return;
      Arena* arena = arena_create(32ull << 20, 0);
      Allocator al;
      arena_allocator(&al, arena);
      RenderLogCapture log;
      log.install();
      GpuRenderTargetDesc td = {};
      td.name = "taau test views";
      td.width = 16, td.height = 12;
      td.color_count = 3;
      td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
      td.color_formats[1] = GPU_TEXTURE_FORMAT_RGBA16F;
      td.color_formats[2] = GPU_TEXTURE_FORMAT_R32F;
      td.view_count = 2;
      GpuRenderTarget views = gpu_make_render_target(&td);
      TaauDesc d = {};
      d.allocator = &al;
      d.render_width = 16, d.render_height = 12, d.output_width = 32, d.output_height = 24;
      d.render_scale = 0.5f;
      d.request_mobile = mobile;
      d.view_count = 2;
      TaauState s;
      taau_init(&s, &d);
      CK(s.view_count == 2 && s.mobile == mobile && !s.hardware_active);
      CK(taau_wait_ready(s));
      for (u32 f = 0; f < 3; f++) {
        f32 m[16] = {}, jx, jy;
        taau_jitter(&s, m, &jx, &jy);
        gpu_begin_frame();
        GpuPassDesc pd = {};
        pd.render_target = views;
        pd.per_attachment_clear = 1;
        const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f}, depth[4] = {0.5f, 0.0f, 0.0f, 0.0f};
        memcpy(pd.clear_colors[0], grey, sizeof(grey));
        memcpy(pd.clear_colors[2], depth, sizeof(depth));
        gpu_begin_pass(&pd);
        gpu_end_pass();
        TaauInput in = {};
        in.color = gpu_get_render_target_color(views, 0);
        in.motion = in.reactive = gpu_get_render_target_color(views, 1);
        in.depth_target = gpu_get_render_target_color(views, 2);
        in.pre_alpha_color = in.color;
        in.depth = in.depth_target;
        in.frame_ms = 16.6f;
        in.views[0] = in.views[1] = {0.1f, 100.0f, 0.5f, 0.5f};
        in.exposure = 1.0f;
        GpuTexture out = taau_upscale(&s, &in);
        CK(out != 0 && out != in.color);
        gpu_end_frame();
      }
      CK(s.software_frames == 3 && s.cleared_frames == 1 && s.resolve_index == 1);
      log.remove();
      CK(!log.has("layered twin") && !log.has("multiview twin"));
      gpu_wait_idle();
      taau_destroy(&s);
      gpu_destroy_render_target(views);
      arena_destroy(arena);
    });
    EXPECT_EQ(fails, 0) << (mobile ? "mobile" : "desktop");
  }
}

}  // namespace
