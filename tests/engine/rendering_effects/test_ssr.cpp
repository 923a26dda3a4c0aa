// Screen-space reflections: the trace state's sizes (a width of 3 gives a half width of 1, the
// pyramids only at full quality), the step counts, the reflection block (flag 0 before a last
// frame exists, all zero without a size), the refusal in forward mode; on lavapipe a mirror floor
// under a coloured box traced on the CPU: the reflection shows the box's colour at the mirrored
// point, linearly at MEDIUM and through the depth pyramid at HIGH, and rays that leave the picture
// without passing the box keep no reflection (confidence 0: the lit surface keeps its fallback).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/features/ssr.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

TEST(Ssr, SizesStepsAndBlock) {
  SsrSizes s = ssr_sizes(3, 3, 1);
  EXPECT_EQ(s.half_width, 1u);
  EXPECT_EQ(s.half_height, 1u);
  EXPECT_EQ(s.depth_mips, 1u);  // below 4 wide: no pyramid
  s = ssr_sizes(64, 48, 0);
  EXPECT_EQ(s.half_width, 32u);
  EXPECT_EQ(s.depth_mips, 1u);
  EXPECT_EQ(s.color_mips, 1u);
  s = ssr_sizes(64, 48, 1);
  // Half 32 x 24: 16 x 12, 8 x 6, 4 x 3, 2 x 1 (stops when the width is 3 or less or h' is 1).
  EXPECT_EQ(s.depth_mips, 5u);
  EXPECT_EQ(s.color_mips, 6u);  // 64x48 halves five times while both stay above 1
  EXPECT_EQ(ssr_trace_steps(3, 0), 1u);
  EXPECT_EQ(ssr_trace_steps(64, 0), 32u);
  EXPECT_EQ(ssr_trace_steps(64, 1), 64u);
  SsrParams p;
  ssr_params_default(&p);
  EXPECT_EQ(p.max_steps, 64u);
  EXPECT_EQ(p.max_distance, 100.0f);
  Ssr z = {};
  z.params = p;
  SsrReflectionInput in = ssr_reflection_input(&z);
  u32 words[8];
  memcpy(words, &in, sizeof(words));
  for (u32 w : words) EXPECT_EQ(w, 0u);
  z.sizes = ssr_sizes(64, 48, 0);
  in = ssr_reflection_input(&z);
  EXPECT_EQ(in.last_frame_valid, 0u);  // no last frame yet
  EXPECT_EQ(in.inv_width, 1.0f / 64.0f);
  EXPECT_EQ(in.roughness_cutoff, 0.7f);
  // A renderer in forward mode refuses the feature.
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RenderLogCapture log;
  log.install();
  EXPECT_EQ(renderer_ssr_add(r, &r->allocator, nullptr), 0u);
  log.remove();
  EXPECT_TRUE(log.has("renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode"));
  arena_destroy(arena);
}

namespace {

struct Hit {
  f32 t;
  v3 p, n;
  u32 what;  // 0 nothing, 1 floor, 2 box
};

const v3 k_box_min = {-0.4f, 0.0f, -0.4f}, k_box_max = {0.4f, 0.8f, 0.4f};

v3 box_color(v3 p, v3 n) {
  if (n.y > 0.5f) return v3{0.9f, 0.85f, 0.1f};
  if (n.z > 0.5f) return v3{0.8f - 0.25f * p.y, 0.2f + 0.25f * p.x, 0.6f};
  if (n.z < -0.5f) return v3{0.3f, 0.3f, 0.9f};
  return v3{0.1f, 0.7f, 0.25f};
}

Hit trace(v3 o, v3 d, bool with_floor) {
  Hit h = {1e30f, {}, {}, 0};
  if (with_floor && d.y < 0) {
    const f32 t = -o.y / d.y;
    if (t > 1e-4f) h = {t, {o.x + d.x * t, 0, o.z + d.z * t}, {0, 1, 0}, 1};
  }
  f32 tmin = 0, tmax = 1e30f;
  v3 nmin = {};
  const f32 O[3] = {o.x, o.y, o.z}, D[3] = {d.x, d.y, d.z}, lo[3] = {k_box_min.x, k_box_min.y, k_box_min.z},
            hi[3] = {k_box_max.x, k_box_max.y, k_box_max.z};
  for (u32 a = 0; a < 3; a++) {
    if (fabsf(D[a]) < 1e-9f) {
      if (O[a] < lo[a] || O[a] > hi[a]) return h;
      continue;
    }
    f32 t0 = (lo[a] - O[a]) / D[a], t1 = (hi[a] - O[a]) / D[a];
    f32 s = -1.0f;
    if (t0 > t1) std::swap(t0, t1), s = 1.0f;
    if (t0 > tmin) {
      tmin = t0;
      nmin = v3{a == 0 ? s : 0.0f, a == 1 ? s : 0.0f, a == 2 ? s : 0.0f};
    }
    tmax = fminf(tmax, t1);
  }
  if (tmin <= tmax && tmin > 1e-4f && tmin < h.t) h = {tmin, {o.x + d.x * tmin, o.y + d.y * tmin, o.z + d.z * tmin}, nmin, 2};
  return h;
}

void ssr_mirror_on_device() {
  const u32 w = 96, hgt = 96;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.3f, 1.1f, 2.4f};
  cd.target = v3{0, 0.2f, 0};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  cam.near_plane = 0.05f, cam.far_plane = 50.0f;
  camera_update(&cam, w, hgt);
  auto xform = [](const mat4& m, v3 p, f32 wv) {
    f32 o[4];
    for (u32 r = 0; r < 4; r++) o[r] = m.m[r] * p.x + m.m[4 + r] * p.y + m.m[8 + r] * p.z + m.m[12 + r] * wv;
    return std::vector<f32>{o[0], o[1], o[2], o[3]};
  };
  std::vector<f32> expect_v;
  std::vector<f32> depth(w * hgt * 4, 0.0f), normals(w * hgt * 4, 0.0f), color(w * hgt * 4, 0.0f), expect(w * hgt * 4, -1.0f);
  // Floor pixels whose mirrored ray meets nothing and never passes over a box pixel on its way out
  // of the picture: they keep no reflection (confidence 0), so the lit surface keeps its fallback.
  std::vector<u8> what(w * hgt, 0), leaves(w * hgt, 0);
  std::vector<v3> floor_ray(w * hgt * 2);
  for (u32 y = 0; y < hgt; y++)
    for (u32 x = 0; x < w; x++) {
      const f32 nx = ((f32)x + 0.5f) / (f32)w * 2.0f - 1.0f, ny = 1.0f - ((f32)y + 0.5f) / (f32)hgt * 2.0f;
      std::vector<f32> a = xform(cam.inv_view_proj, v3{nx, ny, 1.0f}, 1.0f), b = xform(cam.inv_view_proj, v3{nx, ny, 0.5f}, 1.0f);
      const v3 o = {a[0] / a[3], a[1] / a[3], a[2] / a[3]};
      v3 d = {b[0] / b[3] - o.x, b[1] / b[3] - o.y, b[2] / b[3] - o.z};
      const f32 l = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
      d = v3{d.x / l, d.y / l, d.z / l};
      const Hit h = trace(o, d, true);
      const size_t i = (size_t)y * w + x;
      if (!h.what) continue;
      std::vector<f32> c = xform(cam.view_proj, h.p, 1.0f);
      depth[i * 4] = c[2] / c[3];
      normals[i * 4] = h.n.x * 0.5f + 0.5f, normals[i * 4 + 1] = h.n.y * 0.5f + 0.5f, normals[i * 4 + 2] = h.n.z * 0.5f + 0.5f;
      normals[i * 4 + 3] = 1.0f;
      what[i] = (u8)h.what;
      if (h.what == 1) floor_ray[i * 2] = h.p, floor_ray[i * 2 + 1] = v3{d.x, -d.y, d.z};
      const v3 col = h.what == 1 ? v3{0.2f, 0.2f, 0.2f} : box_color(h.p, h.n);
      color[i * 4] = col.x, color[i * 4 + 1] = col.y, color[i * 4 + 2] = col.z, color[i * 4 + 3] = 1.0f;
      if (h.what == 1) {
        // The mirrored ray: where it meets the box in view (its point visible from the camera).
        const v3 r = {d.x, -d.y, d.z};
        const Hit m = trace(h.p, r, false);
        if (m.what != 2) continue;
        std::vector<f32> mc = xform(cam.view_proj, m.p, 1.0f);
        const f32 u = (mc[0] / mc[3]) * 0.5f + 0.5f, v = 0.5f - (mc[1] / mc[3]) * 0.5f;
        if (u < 0.1f || u > 0.9f || v < 0.1f || v > 0.9f) continue;  // inside the edge fade
        v3 eye_to = {m.p.x - cam.pos.x, m.p.y - cam.pos.y, m.p.z - cam.pos.z};
        const f32 el = sqrtf(eye_to.x * eye_to.x + eye_to.y * eye_to.y + eye_to.z * eye_to.z);
        const Hit seen = trace(cam.pos, v3{eye_to.x / el, eye_to.y / el, eye_to.z / el}, true);
        if (seen.what != 2 || fabsf(seen.t - el) > 1e-3f) continue;  // hidden from the camera: not on screen
        const v3 want = box_color(m.p, m.n);
        expect[i * 4] = want.x, expect[i * 4 + 1] = want.y, expect[i * 4 + 2] = want.z;
        expect[i * 4 + 3] = u, expect_v.push_back(v);  // where it lies in the image
      }
    }
  for (size_t i = 0; i < (size_t)w * hgt; i++) {
    if (what[i] != 1) continue;
    const v3 o = floor_ray[i * 2], r = floor_ray[i * 2 + 1];
    if (trace(o, r, false).what) continue;
    bool crosses = false;
    for (u32 k = 1; k <= 400 && !crosses; k++) {
      const f32 t = 0.025f * (f32)k;
      std::vector<f32> c = xform(cam.view_proj, v3{o.x + r.x * t, o.y + r.y * t, o.z + r.z * t}, 1.0f);
      if (c[3] <= 0.0f) break;
      const i32 px = (i32)floorf(((c[0] / c[3]) * 0.5f + 0.5f) * (f32)w), py = (i32)floorf((0.5f - (c[1] / c[3]) * 0.5f) * (f32)hgt);
      if (px < 0 || py < 0 || px >= (i32)w || py >= (i32)hgt) break;  // out of the picture
      for (i32 dy = -2; dy <= 2; dy++)
        for (i32 dx = -2; dx <= 2; dx++) {
          const i32 qx = px + dx, qy = py + dy;
          if (qx >= 0 && qy >= 0 && qx < (i32)w && qy < (i32)hgt && what[(size_t)qy * w + (size_t)qx] == 2) crosses = true;
        }
    }
    leaves[i] = !crosses;
  }
  // Only mirrored points inside a face of one colour count (two pixels from any other colour):
  // at a face's edge the half-size trace may land on either side.
  size_t vi = 0;
  for (size_t i = 0; i < (size_t)w * hgt; i++) {
    if (expect[i * 4] < 0.0f) continue;
    const i32 px = (i32)(expect[i * 4 + 3] * (f32)w), py = (i32)(expect_v[vi++] * (f32)hgt);
    bool inside = true;
    for (i32 dy = -2; dy <= 2 && inside; dy++)
      for (i32 dx = -2; dx <= 2 && inside; dx++) {
        const i32 qx = px + dx, qy = py + dy;
        if (qx < 0 || qy < 0 || qx >= (i32)w || qy >= (i32)hgt) {
          inside = false;
          break;
        }
        const size_t q = (size_t)qy * w + (size_t)qx;
        for (u32 c = 0; c < 3; c++) inside = inside && fabsf(color[q * 4 + c] - expect[i * 4 + c]) * 255.0f <= 4.0f + 0.25f * 255.0f * 2.0f / (f32)hgt * 4.0f;
      }
    if (!inside) expect[i * 4] = -1.0f;
  }
  const GpuTexture tdepth = gpu_make_texture_rgba_float(w, hgt, depth.data(), true);
  const GpuTexture tnormals = gpu_make_texture_rgba_float(w, hgt, normals.data(), true);
  const GpuTexture tcolor = gpu_make_texture_rgba_float(w, hgt, color.data(), true);
  Arena* arena = arena_create(16ull << 20, 0);
  for (u32 full = 0; full < 2; full++) {
    Ssr s = {};
    arena_allocator(&s.allocator, arena);
    ssr_params_default(&s.params);
    s.params.depth_tolerance = 0.3f;
    s.full_quality = full;
    s.sizes = ssr_sizes(w, hgt, full);
    CK(ssr_make_resources(&s));
    CK(s.required_count == (full ? 6u : 3u));
    s.last_frame_valid = 1;
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    const i32 no_move[3] = {0, 0, 0};
    ssr_run(&s, tdepth, tnormals, tcolor, cam.view_proj.m, cam.view_proj.m, no_move, 1.0f, 2.0f);
    gpu_end_frame();
    gpu_wait_idle();
    CK(s.traces == 1);
    std::vector<u8> raw = gpu_test_read_texture(s.output, 0, 0, 8);
    CK(raw.size() == (size_t)w * hgt * 8);
    if (raw.size() != (size_t)w * hgt * 8) continue;
    auto half = [](const u8* p) {
      u16 h;
      memcpy(&h, p, 2);
      const u32 e = (h >> 10) & 31, m = h & 1023;
      return e ? ldexpf((f32)(m | 1024), (i32)e - 25) : ldexpf((f32)m, -24);
    };
    u32 candidates = 0, close = 0, missing = 0;
    for (size_t i = 0; i < (size_t)w * hgt; i++) {
      if (expect[i * 4] < 0.0f) continue;
      candidates++;
      const f32 a = half(&raw[i * 8 + 6]);
      if (a <= 0.0f) {
        missing++;
        continue;
      }
      f32 worst = 0;
      for (u32 c = 0; c < 3; c++) worst = fmaxf(worst, fabsf(half(&raw[i * 8 + c * 2]) - expect[i * 4 + c]));
      close += worst * 255.0f <= 4.0f;
    }
    u32 leaving = 0, kept_out = 0;
    for (size_t i = 0; i < (size_t)w * hgt; i++) {
      if (!leaves[i]) continue;
      leaving++;
      kept_out += half(&raw[i * 8 + 6]) == 0.0f;
    }
    fprintf(stderr, "ssr full %u: %u mirrored pixels, %u within 4 codes, %u without a hit; %u rays leaving, %u of them without\n", full,
            candidates, close, missing, leaving, kept_out);
    CK(candidates > 100);
    CK(close * 10 >= candidates * 9);
    CK(leaving > 200);
    CK(kept_out * 100 >= leaving * 98);
    ssr_free(&s);
  }
  arena_destroy(arena);
  gpu_destroy_texture(tdepth);
  gpu_destroy_texture(tnormals);
  gpu_destroy_texture(tcolor);
}

// Ambient occlusion and reflections in one renderer, as the game's QX_RENDER_FEATURES gtao,ssr
// starts them: both run every frame on the structure pass's depth and normals (the renderer made
// that target only at a later resize before); the two hold 10 texture slots at MEDIUM (lavapipe
// has 70 for everything); going to HIGH takes 2 slots more until the frame ends (the depth
// pyramid made again and the colour pyramid), not every reflection texture twice.
void gtao_and_ssr_together_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 96, od.height = 64;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = 96, d.output_height = 64;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_MEDIUM;
  d.msaa_samples = 1;
  d.gbuffer_enabled = d.depth_prepass = d.prepass_normals = 1;
  d.gtao_enabled = d.ssr_enabled = 1;
  RendererState* r = renderer_init(&d);
  Gtao* g = renderer_gtao_feature(r);
  Ssr* s = renderer_ssr_feature(r);
  CK(g && s);
  if (!g || !s) {
    tctx_set_current(previous);
    return;
  }
  u32 held = s->last_frame ? 1 : 0;  // the last frame's colour
  for (GpuTexture t : {s->half_depth, s->half_normals, s->hit, s->color_pyramid, s->output}) held += t ? 1 : 0;
  for (GpuTexture t : g->textures) held += t ? 1 : 0;
  CK(held == 10);
  Camera cam = {};
  CameraDesc cdesc = {};
  cdesc.pos = v3{0, 2, 5};
  cdesc.fov = 50.0f;
  camera_init(&cam, &cdesc);
  camera_update(&cam, 96, 64);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  };
  CK(s->sizes.width == 96 && s->sizes.height == 64);
  for (u32 i = 0; i < 100 && !(g->runs && s->traces); i++) frames(1);  // until every program has compiled
  const u32 runs0 = g->runs, traces0 = s->traces;
  frames(3);
  CK(runs0 && g->runs == runs0 + 3 && s->traces == traces0 + 3 && s->last_frame_valid == 1);
  const u32 free_medium = gpu_texture_slots_free();
  // Switching to HIGH at the same size keeps the textures it does not reshape (the half depth gains
  // its mip pyramid; storage textures take a slot only when a program finds them by index, so the
  // slot count alone would not show a texture made again).
  const GpuTexture kept[3] = {s->half_normals, s->hit, s->output};
  gpu_begin_frame();
  renderer_set_quality(r, RENDERER_QUALITY_HIGH, -1);
  const u32 free_high = gpu_texture_slots_free();
  gpu_end_frame();
  CK(s->full_quality == 1 && s->color_pyramid && s->made.depth_mips > 1);
  CK(kept[0] == s->half_normals && kept[1] == s->hit && kept[2] == s->output);
  CK(free_high <= free_medium && free_medium - free_high <= 2);
  fprintf(stderr, "gtao and ssr: %u textures at MEDIUM, %u slots free, %u while switching to HIGH\n", held, free_medium, free_high);
  const u32 runs = g->runs, traces = s->traces;
  frames(2);
  CK(g->runs == runs + 2 && s->traces == traces + 2);
  // Both features stay on (no program failed).
  for (const char* name : {"qx_gtao", "qx_ssr"}) {
    const RendererFeatureRecord* rec = renderer_feature_get(r, renderer_find_feature(r, name));
    CK(rec && !rec->disabled);
  }
  gpu_wait_idle();
  gpu_destroy_render_target(output);
  tctx_set_current(previous);
}

}  // namespace

TEST(Ssr, MirrorFloorUnderABoxOnTheDevice) { EXPECT_EQ(renderer_child(ssr_mirror_on_device), 0); }
TEST(Ssr, TogetherWithAmbientOcclusionOnTheDevice) { EXPECT_EQ(renderer_child(gtao_and_ssr_together_on_device), 0); }
