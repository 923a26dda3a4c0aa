// The sky, the height fog and the clouds on lavapipe at 1280 x 720, each beside a per-pixel peer of
// the same model (GPU timers, the median of the measured frames; ratios printed in one run):
// - the atmosphere's sky pass reading its sky-view table (the table's own pass per frame counted
//   with it, and the draw alone) beside the same program marching every pixel's ray through the
//   same model with the table's segment counts (sky_atmosphere.frag with SKY_PER_PIXEL_MARCH);
//   goal: at least 4x faster;
// - the height fog's froxel pass (160 x 90 columns of 64 slices, with its history) plus each
//   pixel's lookup beside each pixel marching the same 64 slices of the same fog up to its
//   distance (bench_fog_apply.comp in its two forms, over a ground plane); goal: at least 2x;
// - the clouds' quarter-resolution march with its reconstruction beside the same march program
//   run for every pixel of the picture each frame; goal: at least 8x cheaper per frame.
// The pictures of each pair are compared (their mean difference printed; the clouds' picture is
// the reconstruction's after sixteen still frames beside one march per pixel). The programs' variants are
// compiled by this folder's build. Each case runs in a child process of its own. Needs a device
// (VK_DRIVER_FILES naming lavapipe); lavapipe is a CPU, so the times are that CPU's.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_child.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

constexpr u32 W = 1280, H = 720;
constexpr u32 kFrames = 12, kSkip = 4;


std::vector<u32> read_words(const char* name) {
  std::vector<u32> out;
  const std::string path = std::string(QX_BENCH_SKY_PROGRAMS) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    return out;
  }
  u32 w;
  while (fread(&w, 4, 1, f) == 1) out.push_back(w);
  fclose(f);
  return out;
}

f64 median(std::vector<f64> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

f32 half_to_f32(const u8* p) {
  u16 h;
  memcpy(&h, p, 2);
  const u32 s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  const f32 v = e == 0 ? ldexpf((f32)m, -24) : e == 31 ? INFINITY : ldexpf((f32)(m | 1024), (i32)e - 25);
  return s ? -v : v;
}

// The mean difference of two RGBA16F pictures' colour channels relative to the first picture's
// mean value.
f64 mean_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
  if (a.size() != b.size() || a.empty()) return -1.0;
  f64 sum = 0.0, diff = 0.0;
  for (size_t i = 0; i < a.size(); i += 8)
    for (u32 c = 0; c < 3; c++) {
      const f64 x = half_to_f32(&a[i + 2 * c]), y = half_to_f32(&b[i + 2 * c]);
      sum += fabs(x), diff += fabs(x - y);
    }
  return sum > 0.0 ? diff / sum : 0.0;
}

void wait_programs() {
  for (int spin = 0; spin < 600000 && gpu_pipelines_pending(); spin++) usleep(1000);
}

struct Times {
  f64 ours_ms, ours_part_ms, peer_ms, difference;
  f64 ours_wall_ms, peer_wall_ms;  // the clouds' frames by the wall clock (device idle at each end)
  u32 ok;
};

// What one side's timed frames measured: each frame's GPU time (the timer's answer for that very
// frame) and its wall-clock time from the start of its recording until the device is idle, with
// the frames given to warming up (pipelines compiled on first use, caches) left out.
struct FrameTimes {
  std::vector<f64> gpu_ms, wall_ms;
};

// Runs `frames` frames of `work` inside the timer, each waited for. The timer's answer for a frame
// arrives when its frame slot is used again (GPU_FRAME_SLOTS frames later), so the slots are run
// round with frames of no work afterwards; a frame the timer did not measure is left out.
template <typename F>
FrameTimes timed_frames(GpuTimer timer, F work, u32 frames = kFrames, u32 skip = kSkip) {
  constexpr u32 kSlots = 3;  // the GPU layer's frame slots
  FrameTimes out;
  for (u32 i = 0; i < frames + kSlots; i++) {
    const u64 start = os_time_ns();
    gpu_begin_frame();
    if (i < frames) {
      gpu_timer_begin(timer);
      work();
      gpu_timer_end(timer);
    }
    gpu_end_frame();
    gpu_wait_idle();
    const u64 end = os_time_ns();
    if (i < frames && i >= skip) out.wall_ms.push_back((f64)(end - start) * 1e-6);
    // Frame i - kSlots's answer, read by this frame's start.
    if (i >= kSlots && i - kSlots >= skip) {
      GpuTimerStats st;
      gpu_timer_stats(&st, timer);
      const f64 t = gpu_timer_result(timer);
      if (st.valid && t > 0) out.gpu_ms.push_back(t);
    }
  }
  return out;
}

std::string list_ms(const std::vector<f64>& v) {
  std::string out;
  char buf[32];
  for (f64 x : v) snprintf(buf, sizeof(buf), out.empty() ? "%.1f" : " %.1f", x), out += buf;
  return out;
}

// ---- the sky ----------------------------------------------------------------------------------------

Times sky_case() {
  Times out = {};
  SkyAtmosphereParams p;
  sky_atmosphere_params_default(&p);
  const f32 sun[3] = {0.6f, 0.25f, 0.76f}, illuminance[3] = {1.0f, 1.0f, 1.0f};
  const f32 sl = sqrtf(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
  const f32 sun_dir[3] = {sun[0] / sl, sun[1] / sl, sun[2] / sl};
  const AtmosphereSkyView view = atmosphere_sky_view_for_quality(RENDERER_QUALITY_HIGH);
  const AtmosphereBlock block = atmosphere_block(&p, sun_dir, illuminance, 200.0f, &view, 0.0f);
  GpuRenderTargetDesc od = {};
  od.name = "bench sky";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  const GpuRenderTarget target = gpu_make_render_target(&od);
  GpuPipelineDesc pd = {};
  atmosphere_sky_pipeline_desc(&pd, RENDERER_MODE_FORWARD);
  pd.color_attachment_count = 1;
  pd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  pd.no_depth = 1;
  const GpuPipeline lut_program = gpu_make_pipeline(&pd);
  const std::vector<u32> march_words = read_words("sky_atmosphere_march.frag.spv");
  if (march_words.empty()) return out;
  pd.fs_code = march_words.data(), pd.fs_code_len = march_words.size() * 4;
  pd.multiview_fs_code = nullptr, pd.multiview_fs_code_len = 0;
  pd.name = "sky_atmosphere_march";
  const GpuPipeline march_program = gpu_make_pipeline(&pd);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 0};
  cd.target = v3{0.5f, 0.15f, 1.0f};
  cd.fov = 70.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  AtmosphereSkyDraw draw = {};
  memcpy(draw.inv_view_proj[0], cam.inv_view_proj.m, 64);
  memcpy(draw.view_proj[0], cam.view_proj.m, 64);
  memcpy(draw.prev_view_proj[0], cam.view_proj.m, 64);
  draw.scale[0] = 1.0f;
  AtmosphereTransmittanceLut t = {};
  AtmosphereMultiScatteringLut m = {};
  AtmosphereSkyViewLut s = {};
  bool t_done = false, m_done = false, s_done = false;
  for (u32 i = 0; i < 20 && !s_done; i++) {
    wait_programs();
    gpu_begin_frame();
    if (!t_done) t_done = atmosphere_transmittance_lut_record(&t, &block);
    if (t_done && !m_done) m_done = atmosphere_multi_scattering_lut_record(&m, t.texture, &block);
    if (m_done) s_done = atmosphere_sky_view_lut_record(&s, t.texture, m.texture, &block);
    gpu_end_frame();
  }
  wait_programs();
  gpu_wait_idle();
  if (!s_done || gpu_pipeline_status(lut_program) != 1 || gpu_pipeline_status(march_program) != 1) return out;
  bool drawn = true;
  auto draw_sky = [&](GpuPipeline program, GpuTexture first) {
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    drawn = atmosphere_sky_draw(program, first, t.texture, &block, &draw, 0) && drawn;
    gpu_end_pass();
  };
  const GpuTimer timer = gpu_create_timer("bench sky");
  // The table's path each frame: the sky-view table, then the draw; the draw alone; the march.
  out.ours_ms = median(timed_frames(timer, [&]() {
    atmosphere_sky_view_lut_record(&s, t.texture, m.texture, &block);
    draw_sky(lut_program, s.texture);
  }).gpu_ms);
  out.ours_part_ms = median(timed_frames(timer, [&]() { draw_sky(lut_program, s.texture); }).gpu_ms);
  const std::vector<u8> ours = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 8);
  out.peer_ms = median(timed_frames(timer, [&]() { draw_sky(march_program, m.texture); }).gpu_ms);
  const std::vector<u8> peer = gpu_test_read_texture(gpu_get_render_target_color(target, 0), 0, 0, 8);
  out.difference = mean_difference(ours, peer);
  out.ok = drawn && out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(timer);
  atmosphere_sky_view_lut_destroy(&s);
  atmosphere_multi_scattering_lut_destroy(&m);
  atmosphere_transmittance_lut_destroy(&t);
  gpu_destroy_pipeline(lut_program);
  gpu_destroy_pipeline(march_program);
  gpu_destroy_render_target(target);
  return out;
}

// ---- the height fog ---------------------------------------------------------------------------------

struct FogBenchParams {
  f32 inv_view_proj[16];
  f32 camera_far[4];
  f32 decode_slices[4];
  f32 encode_start[4];
  f32 sun_sigma[4];
  f32 to_sun_g[4];
  f32 ambient_falloff[4];
  f32 jitter_base[4];
  f32 surface[4];
};

GpuComputePipeline fog_apply_program(const std::vector<u32>& words, const char* name) {
  GpuComputePipelineDesc cd = {};
  cd.name = name;
  cd.cs_code = words.data(), cd.cs_code_len = words.size() * 4;
  cd.uniform_block_count = 1;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(FogBenchParams), 0, 0, renderer_fnv1a32("_FogBenchParams")};
  cd.storage_image_count = 1;
  cd.storage_images[0] = {0, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  cd.texture_binding_count = 1;
  cd.texture_bindings[0].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[0].texture_binding = 0;
  cd.sampler_binding_count = 1;
  cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  cd.thread_group_x = 8, cd.thread_group_y = 8, cd.thread_group_z = 1;
  cd.compile_async = 1;
  return gpu_make_compute_pipeline(&cd);
}

Times fog_case() {
  Times out = {};
  HeightFogParams fp;
  fog_desc_defaults(&fp);
  fp.density = 0.03f, fp.height_falloff = 0.2f, fp.anisotropy = 0.5f, fp.base_height = 1.0f;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 2.0f, 0.0f};
  cd.target = v3{0.0f, 1.2f, -20.0f};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  const FogSlices sl = fog_slices(cam.near_plane, cam.far_plane, fp.volume_distance, fp.slice_uniformity);
  FogVolume v = {};
  const u32 gw = (W + 7) / 8, gh = (H + 7) / 8, slices = 64;
  fog_volume_resize(&v, gw, gh, slices, 1);
  const std::vector<u32> lookup_words = read_words("fog_apply_lookup.comp.spv"), march_words = read_words("fog_apply_march.comp.spv");
  if (lookup_words.empty() || march_words.empty() || !v.volume) return out;
  const GpuComputePipeline lookup = fog_apply_program(lookup_words, "bench_fog_lookup");
  const GpuComputePipeline march = fog_apply_program(march_words, "bench_fog_march");
  const GpuStorageTextureDesc td = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, W, H, 1, 1, 1};
  const GpuTexture picture = gpu_make_storage_texture(&td);
  wait_programs();
  gpu_wait_idle();
  if (gpu_compute_pipeline_status(v.froxel) != 1 || gpu_compute_pipeline_status(lookup) != 1 || gpu_compute_pipeline_status(march) != 1)
    return out;
  const f32 to_sun[3] = {0.48f, 0.6f, -0.64f};
  const f32 sun_light[3] = {3.0f, 2.8f, 2.5f}, ambient[3] = {0.3f, 0.35f, 0.4f};
  // The froxel pass's block for this still camera (the volume's history taken after the first
  // frame, as the feature does).
  FogFroxelParams p = {};
  memcpy(p.inv_view_proj_rot, cam.inv_view_proj.m, 64);
  memcpy(p.prev_view_proj, cam.view_proj.m, 64);
  memcpy(p.decode, sl.decode, sizeof(p.decode));
  p.slices = slices;
  memcpy(p.prev_encode, sl.encode, sizeof(p.prev_encode));
  p.history_weight = 6.0f / 7.0f;
  p.camera_pos[0] = cam.pos.x, p.camera_pos[1] = cam.pos.y, p.camera_pos[2] = cam.pos.z;
  memcpy(p.prev_camera_pos, p.camera_pos, sizeof(p.prev_camera_pos));
  p.near_plane = cam.near_plane;
  p.start_distance = fp.start_distance;
  memcpy(p.sun_toward, to_sun, sizeof(p.sun_toward));
  memcpy(p.sun_illuminance, sun_light, sizeof(p.sun_illuminance));
  p.sigma = fp.density;
  p.base_height = fp.base_height;
  p.falloff = fp.height_falloff;
  p.anisotropy = fp.anisotropy;
  memcpy(p.ambient, ambient, sizeof(p.ambient));
  p.max_distance = 0.0f;
  p.dims[0] = gw, p.dims[1] = gh, p.dims[2] = slices;
  FogBenchParams bp = {};
  memcpy(bp.inv_view_proj, cam.inv_view_proj.m, 64);
  bp.camera_far[0] = cam.pos.x, bp.camera_far[1] = cam.pos.y, bp.camera_far[2] = cam.pos.z, bp.camera_far[3] = sl.far_distance;
  memcpy(bp.decode_slices, sl.decode, 12);
  bp.decode_slices[3] = (f32)slices;
  memcpy(bp.encode_start, sl.encode, 12);
  bp.encode_start[3] = fp.start_distance;
  memcpy(bp.sun_sigma, sun_light, 12);
  bp.sun_sigma[3] = fp.density;
  memcpy(bp.to_sun_g, to_sun, 12);
  bp.to_sun_g[3] = fp.anisotropy;
  memcpy(bp.ambient_falloff, ambient, 12);
  bp.ambient_falloff[3] = fp.height_falloff;
  bp.jitter_base[3] = fp.base_height;
  bp.surface[0] = 0.4f, bp.surface[1] = 0.3f, bp.surface[2] = 0.2f;
  u32 frame = 0;
  auto froxels = [&]() {
    const GpuTexture write = v.history[frame & 1u], read = v.history[(frame & 1u) ^ 1u];
    fog_froxel_jitter(frame, p.jitter);
    p.history_used = frame > 0 ? 1u : 0u;
    gpu_texture_barrier(v.volume, GPU_ACCESS_STORAGE);
    gpu_texture_barrier(write, GPU_ACCESS_STORAGE);
    gpu_texture_barrier(read, GPU_ACCESS_READ);
    gpu_apply_compute_pipeline(v.froxel);
    GpuComputeBindings b = {};
    b.image_count = 2;
    b.images[0] = {v.volume, 0};
    b.images[1] = {write, 0};
    b.texture_count = 1;
    b.textures[0] = read;
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &p, sizeof(p));
    gpu_dispatch((gw + 7) / 8, (gh + 7) / 8, 1);
    gpu_texture_barrier(v.volume, GPU_ACCESS_READ);
    gpu_texture_barrier(write, GPU_ACCESS_READ);
    frame++;
  };
  auto apply = [&](GpuComputePipeline program, u32 jitter_frame) {
    f32 j[3];
    fog_froxel_jitter(jitter_frame, j);
    bp.jitter_base[2] = j[2];
    gpu_texture_barrier(picture, GPU_ACCESS_STORAGE);
    gpu_apply_compute_pipeline(program);
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {picture, 0};
    b.texture_count = 1;
    b.textures[0] = v.volume;
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &bp, sizeof(bp));
    gpu_dispatch((W + 7) / 8, (H + 7) / 8, 1);
    gpu_texture_barrier(picture, GPU_ACCESS_READ);
  };
  const GpuTimer timer = gpu_create_timer("bench fog");
  out.ours_ms = median(timed_frames(timer, [&]() {
    froxels();
    apply(lookup, 0);
  }).gpu_ms);
  // The picture of a volume made without its history, beside the march with the same jitter.
  frame = 0;
  gpu_begin_frame();
  froxels();
  apply(lookup, 0);
  gpu_end_frame();
  gpu_wait_idle();
  const std::vector<u8> ours = gpu_test_read_texture(picture, 0, 0, 8);
  out.ours_part_ms = median(timed_frames(timer, [&]() { apply(lookup, 0); }).gpu_ms);
  out.peer_ms = median(timed_frames(timer, [&]() { apply(march, 0); }).gpu_ms);
  const std::vector<u8> peer = gpu_test_read_texture(picture, 0, 0, 8);
  out.difference = mean_difference(ours, peer);
  out.ok = out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(timer);
  gpu_destroy_texture(picture);
  gpu_destroy_compute_pipeline(lookup);
  gpu_destroy_compute_pipeline(march);
  fog_volume_destroy(&v);
  return out;
}

// ---- the clouds -------------------------------------------------------------------------------------

Times clouds_case() {
  Times out = {};
  CloudNoise n = {};
  CloudMarch m = {};
  if (!clouds_noise_init(&n)) return out;
  CloudMarchTier tier;
  clouds_march_tier(RENDERER_QUALITY_HIGH, &tier);
  clouds_march_resize(&m, W, H, &tier);
  const std::vector<u32> words = read_words("clouds_march.comp.spv");
  if (words.empty()) return out;
  // The march program as the clouds make it, for every pixel.
  GpuComputePipelineDesc cd = {};
  cd.name = "bench_clouds_march_full";
  cd.cs_code = words.data(), cd.cs_code_len = words.size() * 4;
  cd.uniform_block_count = 1;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(CloudsMarchParams), 0, 0, renderer_fnv1a32("_CloudsMarchParams")};
  cd.texture_binding_count = 6;
  for (u32 i = 0; i < 6; i++) cd.texture_bindings[i].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[i].texture_binding = i;
  cd.sampler_binding_count = 1;
  cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR, 0, 0, 0};
  cd.storage_image_count = 2;
  for (u32 i = 0; i < 2; i++) cd.storage_images[i] = {i, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  cd.thread_group_x = 8, cd.thread_group_y = 8, cd.thread_group_z = 1;
  cd.compile_async = 1;
  const GpuComputePipeline full = gpu_make_compute_pipeline(&cd);
  const GpuStorageTextureDesc td = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, W, H, 1, 1, 1};
  const GpuTexture full_color = gpu_make_storage_texture(&td), full_depth = gpu_make_storage_texture(&td);
  bool generated = false;
  for (u32 i = 0; i < 20 && !generated; i++) {
    wait_programs();
    gpu_begin_frame();
    generated = clouds_generate_noise(&n);
    gpu_end_frame();
  }
  wait_programs();
  gpu_wait_idle();
  if (!generated || !clouds_march_ready(&m, &n) || gpu_compute_pipeline_status(full) != 1) return out;
  CloudsParams cp;
  clouds_params_default(&cp);
  CloudsFrameInput in = {};
  const f32 sl = sqrtf(0.3f * 0.3f + 0.6f * 0.6f + 0.2f * 0.2f);
  in.sun_direction[0] = 0.3f / sl, in.sun_direction[1] = 0.6f / sl, in.sun_direction[2] = 0.2f / sl;
  in.sun_illuminance[0] = 3.0f, in.sun_illuminance[1] = 2.8f, in.sun_illuminance[2] = 2.5f;
  in.camera[1] = 1.5f;
  in.bottom_radius_m = 6360000.0f;
  in.marching = 1;
  const CloudsBlock block = clouds_params_build(&cp, &in);
  Camera cam = {};
  CameraDesc camd = {};
  camd.pos = v3{0, 0, 0};
  camd.target = v3{1.0f, 0.45f, 0.2f};
  camd.fov = 70.0f;
  camera_init(&cam, &camd);
  camera_update(&cam, W, H);
  auto params = [&]() {
    CloudsMarchParams mp = {};
    mp.clouds = block;
    clouds_march_params_fill(&m, &cp, &mp);
    memcpy(mp.inv_view_proj_rot, cam.inv_view_proj.m, sizeof(mp.inv_view_proj_rot));
    memcpy(mp.prev_view_proj, cam.view_proj.m, sizeof(mp.prev_view_proj));
    mp.depth_a = cam.near_plane, mp.depth_b = cam.far_plane;
    mp.flat_ambient[0] = 0.2f, mp.flat_ambient[1] = 0.25f, mp.flat_ambient[2] = 0.3f;
    mp.cascade_count = 0;
    return mp;
  };
  // Every pixel marched: the quarter texel q of a picture four times as large each way at the
  // sub-pixel (0, 0) is the ray through pixel q + 1/8 of this picture.
  auto march_full = [&]() {
    CloudsMarchParams mp = params();
    mp.full_size[0] = 4 * W, mp.full_size[1] = 4 * H;
    mp.sub_pixel[0] = mp.sub_pixel[1] = 0;
    gpu_texture_barrier(full_color, GPU_ACCESS_STORAGE);
    gpu_texture_barrier(full_depth, GPU_ACCESS_STORAGE);
    gpu_texture_barrier(m.cascades, GPU_ACCESS_READ);
    gpu_apply_compute_pipeline(full);
    GpuComputeBindings b = {};
    b.texture_count = 6;
    b.textures[0] = n.weather, b.textures[1] = n.shape, b.textures[2] = n.shape_detail, b.textures[3] = n.turbulence;
    b.textures[4] = gpu_get_render_target_depth(m.fallback_depth);
    b.textures[5] = m.cascades;
    b.image_count = 2;
    b.images[0] = {full_color, 0};
    b.images[1] = {full_depth, 0};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &mp, sizeof(mp));
    gpu_dispatch((W + 7) / 8, (H + 7) / 8, 1);
    gpu_texture_barrier(full_color, GPU_ACCESS_READ);
    gpu_texture_barrier(full_depth, GPU_ACCESS_READ);
  };
  // Which path each side runs, checked before its figures count: the quarter-size march (a
  // quarter of the picture each way) and the full-size reconstruction every frame, one march
  // recorded per frame, the sub-pixel offset moving on each frame; the peer's march of every pixel.
  GpuTextureInfo qi = {}, ri = {};
  gpu_get_texture_desc(m.quarter_color, &qi);
  gpu_get_texture_desc(m.resolved, &ri);
  const u32 qw = (W + 3) / 4, qh = (H + 3) / 4;
  bool ran = true;
  const u32 marches_before = m.marches;
  const GpuTimer ours_timer = gpu_create_timer("bench clouds quarter"), peer_timer = gpu_create_timer("bench clouds full");
  // The cost of a frame depends on its sub-pixel offset: a whole cycle of sixteen frames is measured
  // after the warm-up frames (pipelines compiled on first use). The machine's speed drifts (other
  // work shares its memory and caches), so the two sides take turns: four frames of ours, then one
  // of the peer's (seconds on lavapipe), four times.
  u32 measured_offsets = 0, frame_no = 0;
  auto quarter = [&]() {
    CloudsMarchParams mp = params();
    if (frame_no++ >= kSkip) measured_offsets |= 1u << (mp.sub_pixel[1] * 4 + mp.sub_pixel[0]);
    ran = clouds_march_record(&m, &n, &mp, 0, m.frame > 0) && ran;
  };
  timed_frames(ours_timer, quarter, kSkip, kSkip);
  timed_frames(peer_timer, march_full, 1, 1);
  FrameTimes ours_t, peer_t;
  for (u32 round = 0; round < 4; round++) {
    const FrameTimes o = timed_frames(ours_timer, quarter, 4, 0), p = timed_frames(peer_timer, march_full, 1, 0);
    ours_t.gpu_ms.insert(ours_t.gpu_ms.end(), o.gpu_ms.begin(), o.gpu_ms.end());
    ours_t.wall_ms.insert(ours_t.wall_ms.end(), o.wall_ms.begin(), o.wall_ms.end());
    peer_t.gpu_ms.insert(peer_t.gpu_ms.end(), p.gpu_ms.begin(), p.gpu_ms.end());
    peer_t.wall_ms.insert(peer_t.wall_ms.end(), p.wall_ms.begin(), p.wall_ms.end());
  }
  const u32 marches = m.marches - marches_before;
  // The still frames above (more than sixteen) completed the reconstruction the picture is compared by.
  const std::vector<u8> ours = gpu_test_read_texture(m.resolved, 0, 0, 8);
  const std::vector<u8> peer = gpu_test_read_texture(full_color, 0, 0, 8);
  const bool path_ok = qi.width == qw && qi.height == qh && ri.width == W && ri.height == H && marches == kSkip + 16 &&
                       __builtin_popcount(measured_offsets) == 16 && ours_t.gpu_ms.size() == 16 && peer_t.gpu_ms.size() == 4;
  fprintf(stderr,
          "clouds path: march of %ux%u (%ux%u groups) and reconstruction to %ux%u (%ux%u groups) in each of %u frames, %u marches "
          "recorded, %d of the 16 sub-pixel offsets in the measured frames; the peer marches %ux%u (%ux%u groups) per frame%s\n",
          qi.width, qi.height, (qw + 7) / 8, (qh + 7) / 8, ri.width, ri.height, (W + 7) / 8, (H + 7) / 8, kSkip + 16, marches,
          __builtin_popcount(measured_offsets), W, H, (W + 7) / 8, (H + 7) / 8, path_ok ? "" : " -- NOT the measured path: no figures");
  fprintf(stderr, "clouds frames: quarter march GPU ms [%s] wall ms [%s]; full march GPU ms [%s] wall ms [%s]\n",
          list_ms(ours_t.gpu_ms).c_str(), list_ms(ours_t.wall_ms).c_str(), list_ms(peer_t.gpu_ms).c_str(), list_ms(peer_t.wall_ms).c_str());
  out.ours_ms = median(ours_t.gpu_ms), out.peer_ms = median(peer_t.gpu_ms);
  out.ours_wall_ms = median(ours_t.wall_ms), out.peer_wall_ms = median(peer_t.wall_ms);
  // A GPU time far from its frame's wall-clock time measured something else than the frame's work.
  const bool timers_ok = out.ours_ms > 0.5 * out.ours_wall_ms && out.ours_ms <= 1.05 * out.ours_wall_ms && out.peer_ms > 0.5 * out.peer_wall_ms &&
                         out.peer_ms <= 1.05 * out.peer_wall_ms;
  if (!timers_ok) fprintf(stderr, "clouds: the GPU timers disagree with the wall clock: no figures\n");
  out.difference = mean_difference(ours, peer);
  out.ok = ran && path_ok && timers_ok && out.ours_ms > 0 && out.peer_ms > 0;
  gpu_destroy_timer(ours_timer);
  gpu_destroy_timer(peer_timer);
  gpu_destroy_texture(full_color);
  gpu_destroy_texture(full_depth);
  gpu_destroy_compute_pipeline(full);
  clouds_march_destroy(&m);
  clouds_noise_destroy(&n);
  return out;
}

// Runs one case in a child process with its own device and reads its times back.
Times run_in_child(Times (*body)()) {
  return bench_run_in_child<Times>([&] {
    if (!bench_child_offscreen_gpu(W, H)) return Times{};
    Times got = body();
    gpu_wait_idle();
    return got;
  });
}

}  // namespace

// The cases print their own lines (the counters carry the same figures).
static void print_sky(benchmark::State& state) {
  Times t = {};
  for (auto _ : state) {
    t = run_in_child(sky_case);
    if (!t.ok) {
      state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe), a program that did not build, or no timings");
      return;
    }
    state.SetIterationTime(t.ours_ms / 1000.0);
  }
  state.counters["ratio"] = t.peer_ms / t.ours_ms;
  printf("sky at %ux%u: GPU %.3f ms for the sky-view table and the draw from it (%.3f ms the draw alone), %.3f ms marching every "
         "pixel: %.2fx faster with the table each frame, %.2fx the draw alone (goal: at least 4x); pictures differ by %.2f %% on average\n",
         W, H, t.ours_ms, t.ours_part_ms, t.peer_ms, t.peer_ms / t.ours_ms, t.peer_ms / t.ours_part_ms, 100.0 * t.difference);
}

static void print_fog(benchmark::State& state) {
  Times t = {};
  for (auto _ : state) {
    t = run_in_child(fog_case);
    if (!t.ok) {
      state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe), a program that did not build, or no timings");
      return;
    }
    state.SetIterationTime(t.ours_ms / 1000.0);
  }
  state.counters["ratio"] = t.peer_ms / t.ours_ms;
  printf("height fog at %ux%u: GPU %.3f ms for the froxel pass (160 x 90 x 64) and every pixel's lookup (%.3f ms the lookup "
         "alone), %.3f ms marching the same 64 slices per pixel: %.2fx faster (goal: at least 2x); pictures differ by %.2f %% on average\n",
         W, H, t.ours_ms, t.ours_part_ms, t.peer_ms, t.peer_ms / t.ours_ms, 100.0 * t.difference);
}

static void print_clouds(benchmark::State& state) {
  Times t = {};
  for (auto _ : state) {
    t = run_in_child(clouds_case);
    if (!t.ok) {
      state.SkipWithError("no device, a program that did not build, no timings, or not the measured path (see the lines above)");
      return;
    }
    state.SetIterationTime(t.ours_ms / 1000.0);
  }
  state.counters["ratio"] = t.peer_ms / t.ours_ms;
  printf("clouds at %ux%u: GPU %.3f ms per frame for the quarter-resolution march and its reconstruction, %.3f ms marching "
         "every pixel: %.2fx cheaper (goal: at least 8x; by the wall clock %.1f and %.1f ms, %.2fx); pictures differ by %.2f %% on average\n",
         W, H, t.ours_ms, t.peer_ms, t.peer_ms / t.ours_ms, t.ours_wall_ms, t.peer_wall_ms, t.peer_wall_ms / t.ours_wall_ms,
         100.0 * t.difference);
}

BENCHMARK(print_sky)->Name("BM_SkyFromTablesBesidePerPixelMarch")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_fog)->Name("BM_FogFroxelsBesidePerPixelMarch")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(print_clouds)->Name("BM_CloudsQuarterMarchBesideFullMarch")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
