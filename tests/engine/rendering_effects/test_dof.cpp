// Depth of field: the sizes and colour mip counts, the parameter block (the range mode's radius
// capped at 2 half pixels, an end before the start counted as the start, blade count 2 giving a
// circle, DEFAULT quality at ULTRA giving 4 rings); on lavapipe the signed confusion of a depth
// ramp against numpy's thin-lens formula (physical mode) and the range mode's capped radius, and
// the blur and copy tile lists against the CPU's classification of the confusion read back, and
// two views through the layered twins against the one-view chain on each view's images.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/dof.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {
f32 word_f(const u8* b, u32 at) {
  f32 v;
  memcpy(&v, b + at, 4);
  return v;
}
u32 word_u(const u8* b, u32 at) {
  u32 v;
  memcpy(&v, b + at, 4);
  return v;
}
}  // namespace

TEST(Dof, SizesAndBlock) {
  DofSizes s = dof_sizes(1920, 1080);
  EXPECT_EQ(s.half_width, 960u);
  EXPECT_EQ(s.quarter_height, 270u);
  EXPECT_EQ(s.tile_columns, 240u);
  EXPECT_EQ(s.tile_rows, 135u);
  EXPECT_EQ(s.color_mips, 4u);
  EXPECT_EQ(dof_sizes(3, 3).color_mips, 2u);  // half size 2: one halving
  EXPECT_EQ(dof_sizes(2, 2).color_mips, 1u);  // half size below 2: one mip
  EXPECT_EQ(dof_quality_for_level(RENDERER_QUALITY_ULTRA), (u32)DOF_QUALITY_HIGH);
  PostProcessingParams pp = {};
  pp.dof_mode = DOF_MODE_RANGE;
  pp.dof_range_start = 3.0f, pp.dof_range_end = 1.0f, pp.dof_range_max_radius = 500.0f;
  pp.dof_blade_count = 2;
  f32 proj[16] = {};
  proj[0] = 1.0f, proj[5] = 1.5f, proj[10] = 0.001f, proj[14] = 0.1f;
  u8 b[DOF_BLOCK_BYTES];
  dof_block_build(b, &pp, &s, proj, 1920, 1080, DOF_QUALITY_HIGH, nullptr, 0);
  EXPECT_EQ(word_f(b, 56), 2.0f);   // capped
  EXPECT_EQ(word_f(b, 60), 2.0f);   // range
  EXPECT_EQ(word_f(b, 68), 3.0f);   // the end counts as the start
  EXPECT_EQ(word_f(b, 96), 0.0f);   // circular
  EXPECT_EQ(word_f(b, 108), 1.0f);
  EXPECT_EQ(word_f(b, 112), 4.0f);  // HIGH: 4 rings
  EXPECT_EQ(word_f(b, 128), 2.0f);
  EXPECT_EQ(word_u(b, 120), 4u);
  EXPECT_EQ(word_f(b, 32), 240.0f);
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_blade_count = 6, pp.dof_blade_rotation = 90.0f, pp.dof_blade_curvature = 0.25f;
  dof_block_build(b, &pp, &s, proj, 960, 540, 0, nullptr, 2);
  EXPECT_EQ(word_f(b, 60), 1.0f);
  EXPECT_FLOAT_EQ(word_f(b, 56), 32.0f * 1080.0f / 2160.0f);
  EXPECT_FLOAT_EQ(word_f(b, 108), cosf(3.14159265f / 6.0f));
  EXPECT_FLOAT_EQ(word_f(b, 104), 1.5707963f);
  EXPECT_EQ(word_f(b, 100), 0.75f);
  EXPECT_EQ(word_f(b, 112), 3.0f);  // quality not yet told: 3 rings
  EXPECT_EQ(word_f(b, 88), 0.5f);
  EXPECT_EQ(word_u(b, 144), 2u);
}

namespace {

// The devices' tests look down -z from the origin (50 degrees, 0.1 to 100 m) at a w x h picture.
Camera test_camera(u32 w, u32 h) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.target = v3{0, 0, -1};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  cam.near_plane = 0.1f, cam.far_plane = 100.0f;
  camera_update(&cam, w, h);
  return cam;
}

void dof_coc_on_device() {
  const u32 w = 64, h = 32;
  const Camera cam = test_camera(w, h);
  const f32* P = cam.proj.m;
  // Linear depth by column: 0.5 .. 6.8 m, and nothing drawn in the last row.
  std::vector<f32> depth(w * h * 4, 0.0f);
  for (u32 y = 0; y + 1 < h; y++)
    for (u32 x = 0; x < w; x++) depth[(y * w + x) * 4] = P[14] / (0.5f + 0.1f * (f32)x) - P[10];
  const GpuTexture tex = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  Arena* arena = arena_create(8ull << 20, 0);
  Dof d = {};
  arena_allocator(&d.allocator, arena);
  d.sizes = dof_sizes(w, h);
  CK(dof_make_resources(&d));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  struct Mode {
    u32 mode;
    f32 focus, focal, aperture, max_coc, start, end, range_max;
  } modes[2] = {{DOF_MODE_PHYSICAL, 2.0f, 0.05f, 2.0f, 4000.0f, 0, 0, 0}, {DOF_MODE_RANGE, 0, 0, 0, 0, 1.5f, 3.0f, 100.0f}};
  for (u32 m = 0; m < 2; m++) {
    PostProcessingParams pp = {};
    pp.dof_mode = modes[m].mode;
    pp.dof_focus_distance = modes[m].focus, pp.dof_focal_length = modes[m].focal, pp.dof_aperture = modes[m].aperture;
    pp.dof_max_coc_pixels = modes[m].max_coc;
    pp.dof_range_start = modes[m].start, pp.dof_range_end = modes[m].end, pp.dof_range_max_radius = modes[m].range_max;
    u8 block[DOF_BLOCK_BYTES];
    dof_block_build(block, &pp, &d.sizes, cam.proj.m, w, h, DOF_QUALITY_MEDIUM, nullptr, 0);
    gpu_begin_frame();
    dof_run_coc(&d, tex, m, block);  // the R32F program for the second
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> raw = gpu_test_read_texture(d.coc, 0, 0, 4);
    CK(raw.size() == (size_t)w * h * 4);
    if (raw.size() != (size_t)w * h * 4) continue;
    // numpy: the thin lens f H p11 (z - F) / (8 N (F - f) z) limited to R; the range ramps.
    char cmd[1024];
    const f32 R = m == 0 ? 4000.0f * h / 2160.0f : fminf((f32)d.sizes.half_width * 100.0f / 1080.0f, 2.0f);
    snprintf(cmd, sizeof cmd,
             "/usr/bin/python3 -c \"\nimport numpy as np\nz=0.5+0.1*np.arange(%u,dtype=np.float64)\nR=%.9g\n"
             "if %u==0:\n  f,N,F,H,p=0.05,2.0,2.0,%u,%.9g\n  c=np.clip(f*H*p*(z-F)/(8*N*(F-f)*z),-R,R)\n"
             "else:\n  s,e=1.5,3.0\n  c=np.where(z<s,-R*np.clip((s-z)/s,0,1),np.where(z>e,R*np.clip((z-e)/e,0,1),0.0))\n"
             "print(' '.join('%%.9g'%%v for v in c))\n\"",
             w, R, m, h, P[5]);
    FILE* p = popen(cmd, "r");
    std::vector<f32> ref(w, 0.0f);
    u32 got = 0;
    while (p && got < w && fscanf(p, "%f", &ref[got]) == 1) got++;
    if (p) pclose(p);
    CK(got == w);
    u32 bad = 0;
    for (u32 y = 0; y + 1 < h; y++)
      for (u32 x = 0; x < w; x++) {
        f32 v;
        memcpy(&v, &raw[(y * w + x) * 4], 4);
        if (fabsf(v - ref[x]) > 1e-3f + 1e-4f * fabsf(ref[x])) {
          if (bad++ < 4) fprintf(stderr, "dof mode %u x %u: gpu %f numpy %f\n", modes[m].mode, x, v, ref[x]);
        }
      }
    CK(bad == 0);
    // Nothing drawn counts as far: R.
    f32 last;
    memcpy(&last, &raw[((h - 1) * w + 5) * 4], 4);
    CK(fabsf(last - R) < 1e-4f);
    if (m == 0) CK(ref[0] < 0.0f && ref[w - 1] > 0.0f);  // signs: in front negative, behind positive
  }
  dof_free(&d);
  gpu_destroy_texture(tex);
  arena_destroy(arena);
}

}  // namespace

TEST(Dof, ConfusionOfADepthRampOnTheDevice) { EXPECT_EQ(renderer_child(dof_coc_on_device), 0); }

namespace {

// A scene 128 x 64 whose left half is in focus and whose right quarter is far out of focus.
void dof_lists_on_device() {
  const u32 w = 128, h = 64;
  const Camera cam = test_camera(w, h);
  const f32* P = cam.proj.m;
  std::vector<f32> depth(w * h * 4, 0.0f);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const f32 z = x < 96 ? 2.0f : 40.0f;
      depth[(y * w + x) * 4] = P[14] / z - P[10];
    }
  const GpuTexture tex = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  Arena* arena = arena_create(8ull << 20, 0);
  Dof d = {};
  arena_allocator(&d.allocator, arena);
  d.sizes = dof_sizes(w, h);
  CK(dof_make_resources(&d));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  PostProcessingParams pp = {};
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 2.0f, pp.dof_focal_length = 0.2f, pp.dof_aperture = 1.4f, pp.dof_max_coc_pixels = 100.0f;
  u8 block[DOF_BLOCK_BYTES];
  dof_block_build(block, &pp, &d.sizes, cam.proj.m, w, h, DOF_QUALITY_MEDIUM, nullptr, 0);
  f32 R;
  memcpy(&R, block + 56, 4);
  gpu_begin_frame();
  dof_run_coc(&d, tex, 0, block);
  dof_run_tiles(&d, R);
  gpu_queue_buffer_read(d.list_info);
  gpu_queue_buffer_read(d.tile_list);
  gpu_end_frame();
  gpu_wait_idle();
  const u32 cols = d.sizes.tile_columns, rows = d.sizes.tile_rows;
  u32 info[12] = {};
  std::vector<u32> list(cols * rows * 2, 0xFFFFFFFFu);
  CK(gpu_get_buffer_read(d.list_info, 0, info, sizeof(info)) == 1);
  CK(gpu_get_buffer_read(d.tile_list, 0, list.data(), (u32)list.size() * 4) == 1);
  // The CPU classification from the confusion read back: per-tile max |coc| >= 0.5 marks a
  // blurred tile; dilation by D1 then the Chebyshev distance within D2; distance <= 1 blurs.
  std::vector<u8> raw = gpu_test_read_texture(d.coc, 0, 0, 4);
  CK(raw.size() == (size_t)w * h * 4);
  if (raw.size() != (size_t)w * h * 4) return;
  std::vector<f32> lo(cols * rows, 1e30f), hi(cols * rows, -1e30f);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      f32 c;
      memcpy(&c, &raw[(y * w + x) * 4], 4);
      const u32 t = (y / 8) * cols + x / 8;
      lo[t] = fminf(lo[t], c), hi[t] = fmaxf(hi[t], c);
    }
  const i32 d1 = (i32)dof_dilate_radius(R), d2 = (i32)dof_distance_radius(R, d.sizes.color_mips, cols, rows);
  std::vector<u8> blurred(cols * rows, 0);
  for (i32 ty = 0; ty < (i32)rows; ty++)
    for (i32 tx = 0; tx < (i32)cols; tx++) {
      f32 a = 1e30f, b = -1e30f;
      for (i32 dy = -d1; dy <= d1; dy++)
        for (i32 dx = -d1; dx <= d1; dx++) {
          const i32 qx = tx + dx, qy = ty + dy;
          if (qx < 0 || qy < 0 || qx >= (i32)cols || qy >= (i32)rows) continue;
          a = fminf(a, lo[qy * cols + qx]), b = fmaxf(b, hi[qy * cols + qx]);
        }
      blurred[ty * cols + tx] = fmaxf(fabsf(a), fabsf(b)) >= 0.5f;
    }
  std::vector<u8> in_blur(cols * rows, 0);
  u32 want_blur = 0;
  for (i32 ty = 0; ty < (i32)rows; ty++)
    for (i32 tx = 0; tx < (i32)cols; tx++) {
      i32 best = d2 + 1;
      for (i32 dy = -d2; dy <= d2; dy++)
        for (i32 dx = -d2; dx <= d2; dx++) {
          const i32 qx = tx + dx, qy = ty + dy;
          if (qx < 0 || qy < 0 || qx >= (i32)cols || qy >= (i32)rows || !blurred[qy * cols + qx]) continue;
          best = std::min(best, std::max(abs(dx), abs(dy)));
        }
      in_blur[ty * cols + tx] = best <= 1;
      want_blur += best <= 1;
    }
  const u32 total = cols * rows;
  CK(info[0] == want_blur && info[1] == total - want_blur && info[11] == total);
  CK(info[2] == want_blur && info[3] == 1 && info[5] == total - want_blur && info[8] == want_blur);
  CK(want_blur > 0 && want_blur < total);
  // Every tile exactly once, each in its list.
  std::vector<u8> seen(total, 0);
  u32 wrong = 0;
  for (u32 i = 0; i < total; i++) {
    const u32 e = list[i * 2], tx = e & 0xFFFF, ty = e >> 16;
    if (tx >= cols || ty >= rows || seen[ty * cols + tx]++) {
      wrong++;
      continue;
    }
    if ((i < info[0]) != (in_blur[ty * cols + tx] != 0)) wrong++;
  }
  CK(wrong == 0);
  dof_free(&d);
  gpu_destroy_texture(tex);
  arena_destroy(arena);
}

}  // namespace

TEST(Dof, TileListsMatchTheCpuClassificationOnTheDevice) { EXPECT_EQ(renderer_child(dof_lists_on_device), 0); }

namespace {

f32 half_to_f32(u16 h) {
  const u32 sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  f32 v = e == 0 ? ldexpf((f32)m, -24) : e == 31 ? INFINITY : ldexpf((f32)(m | 1024), (i32)e - 25);
  return sign ? -v : v;
}

struct BokehCase {
  const char* what;
  f32 focus;    // metres; the plane stands at 10 m
  u32 blades;   // below 3: circular
  f32 expect_radius;  // in full pixels along 0 degrees; 0: the point stays one pixel
  f32 ratio_30;       // radius at 30 degrees over the radius at 0 degrees
};

// A bright single pixel on a plane: in focus it stays one pixel; out of focus the confusion (R = 8
// half pixels) spreads it to a bokeh disc of radius 2 R full pixels, a hexagon with 6 blades (a
// vertex at 0 degrees, an edge's middle at 30 degrees: cos 30 of the vertex radius), a circle with 2.
void dof_bokeh_on_device() {
  const u32 w = 128, h = 128;
  const Camera cam = test_camera(w, h);
  const f32* P = cam.proj.m;
  std::vector<f32> depth(w * h * 4, 0.0f), color(w * h * 4, 0.0f);
  for (u32 i = 0; i < w * h; i++) depth[i * 4] = P[14] / 10.0f - P[10];
  const u32 px = 64, py = 64;
  for (u32 c = 0; c < 3; c++) color[(py * w + px) * 4 + c] = 1000.0f;
  const GpuTexture dtex = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  const GpuTexture ctex = gpu_make_texture_rgba_float(w, h, color.data(), true);
  Arena* arena = arena_create(8ull << 20, 0);
  Dof d = {};
  arena_allocator(&d.allocator, arena);
  d.sizes = dof_sizes(w, h);
  CK(dof_make_resources(&d));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  const BokehCase cases[] = {
      {"in focus", 10.0f, 0, 0.0f, 0.0f},
      {"circle (2 blades)", 2.0f, 2, 16.0f, 1.0f},
      {"hexagon", 2.0f, 6, 16.0f, 0.8660254f},
  };
  for (const BokehCase& k : cases) {
    PostProcessingParams pp = {};
    pp.dof_mode = DOF_MODE_PHYSICAL;
    pp.dof_focus_distance = k.focus, pp.dof_focal_length = 0.2f, pp.dof_aperture = 0.1f;  // far past R: limited to it
    pp.dof_max_coc_pixels = 8.0f * 2160.0f / (f32)h;  // R = 8 half pixels
    pp.dof_blade_count = k.blades;
    u8 block[DOF_BLOCK_BYTES];
    dof_block_build(block, &pp, &d.sizes, cam.proj.m, w, h, DOF_QUALITY_MEDIUM, nullptr, 0);
    gpu_begin_frame();
    CK(dof_run(&d, dtex, 0, ctex, block));
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> raw = gpu_test_read_texture(d.output, 0, 0, 8);
    CK(raw.size() == (size_t)w * h * 8);
    if (raw.size() != (size_t)w * h * 8) continue;
    auto at = [&](i32 x, i32 y) -> f32 {
      if (x < 0 || y < 0 || x >= (i32)w || y >= (i32)h) return 0.0f;
      u16 v;
      memcpy(&v, &raw[((size_t)y * w + x) * 8], 2);
      return half_to_f32(v);
    };
    if (k.expect_radius == 0.0f) {
      u32 lit = 0;
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) lit += at((i32)x, (i32)y) > 0.0f;
      if (lit != 1 || fabsf(at(px, py) - 1000.0f) > 1.0f) fprintf(stderr, "%s: %u pixels lit, centre %f\n", k.what, lit, at(px, py));
      CK(lit == 1 && fabsf(at(px, py) - 1000.0f) <= 1.0f);
      continue;
    }
    // The disc: pixels above half the peak; its centre and its extent along two directions.
    f32 peak = 0.0f, sx = 0.0f, sy = 0.0f, n = 0.0f;
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) peak = fmaxf(peak, at((i32)x, (i32)y));
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++)
        if (at((i32)x, (i32)y) >= 0.5f * peak) sx += (f32)x, sy += (f32)y, n += 1.0f;
    CK(n > 0.0f);
    if (n == 0.0f) continue;
    const f32 cx = sx / n, cy = sy / n;
    auto extent = [&](f32 deg) {
      const f32 a = deg * 0.017453292f;
      f32 r = 0.0f;
      for (f32 t = 0.0f; t < 40.0f; t += 0.25f)
        if (at((i32)lroundf(cx + t * cosf(a)), (i32)lroundf(cy + t * sinf(a))) >= 0.5f * peak) r = t;
      return r + 0.5f;  // to the pixel's outer edge
    };
    const f32 r0 = 0.5f * (extent(0.0f) + extent(180.0f));
    const f32 r30 = 0.5f * (extent(30.0f) + extent(210.0f));
    // The energy spreads evenly: the peak is about 1000 / (pi (2R)^2).
    const f32 flat = 1000.0f / (3.14159265f * 256.0f);
    fprintf(stderr, "%s: radius %.2f at 0 degrees, %.2f at 30, peak %.3f (flat %.3f)\n", k.what, r0, r30, peak, flat);
    CK(fabsf(r0 - k.expect_radius) <= 1.0f);
    CK(fabsf(r30 - k.expect_radius * k.ratio_30) <= 1.0f);
    CK(fabsf(peak - flat) <= 0.5f * flat);
  }
  dof_free(&d);
  gpu_destroy_texture(dtex);
  gpu_destroy_texture(ctex);
  arena_destroy(arena);
}

// Two views drawn together: the layered twins read each view's layer of the depth and colour
// arrays and write its layer of the output; each layer equals the one-view chain run on that
// view's own images (the eyes see different depths and bright points, each spread to a disc), and
// the second view's run leaves the first view's layer as it was.
void dof_layered_on_device() {
  const u32 w = 96, h = 64;
  const Camera cam = test_camera(w, h);
  const f32* P = cam.proj.m;
  const f32 plane[2] = {10.0f, 4.0f};
  const u32 spot[2][2] = {{48, 32}, {30, 40}};
  std::vector<f32> depth[2], color[2];
  for (u32 v = 0; v < 2; v++) {
    depth[v].assign(w * h * 4, 0.0f), color[v].assign(w * h * 4, 0.05f);
    for (u32 i = 0; i < w * h; i++) depth[v][i * 4] = P[14] / plane[v] - P[10];
    for (u32 c = 0; c < 3; c++) color[v][(spot[v][1] * w + spot[v][0]) * 4 + c] = 5000.0f;
  }
  auto layered = [&](const std::vector<f32>* layers) {
    std::vector<f32> both(layers[0]);
    both.insert(both.end(), layers[1].begin(), layers[1].end());
    GpuTextureMipsDesc t = {};
    t.kind = GPU_TEXTURE_2D_ARRAY;
    t.format = GPU_TEXTURE_FORMAT_RGBA32F;
    t.width = w, t.height = h, t.depth_or_layers = 2, t.mip_count = 1;
    t.data = both.data(), t.data_size = both.size() * 4;
    t.name = "dof test layers";
    return gpu_make_texture_mips(&t);
  };
  const GpuTexture darr = layered(depth), carr = layered(color);
  GpuTexture dsingle[2], csingle[2];
  for (u32 v = 0; v < 2; v++) {
    dsingle[v] = gpu_make_texture_rgba_float(w, h, depth[v].data(), true);
    csingle[v] = gpu_make_texture_rgba_float(w, h, color[v].data(), true);
  }
  CK(darr && carr && dsingle[0] && dsingle[1] && csingle[0] && csingle[1]);
  Arena* arena = arena_create(16ull << 20, 0);
  Dof two = {}, one = {};
  arena_allocator(&two.allocator, arena);
  arena_allocator(&one.allocator, arena);
  two.view_count = 2;
  two.sizes = one.sizes = dof_sizes(w, h);
  CK(dof_make_resources(&two) && dof_make_resources(&one));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  PostProcessingParams pp = {};
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 2.0f, pp.dof_focal_length = 0.2f, pp.dof_aperture = 0.1f;
  pp.dof_max_coc_pixels = 6.0f * 2160.0f / (f32)h;  // R = 6 half pixels
  pp.dof_blade_count = 6;
  u8 block[2][DOF_BLOCK_BYTES];
  for (u32 v = 0; v < 2; v++) dof_block_build(block[v], &pp, &two.sizes, P, w, h, DOF_QUALITY_MEDIUM, nullptr, v);
  gpu_begin_frame();
  for (u32 v = 0; v < 2; v++) CK(dof_run(&two, darr, 0, carr, block[v]));
  gpu_end_frame();
  gpu_wait_idle();
  auto halves = [&](GpuTexture t, u32 layer) {
    std::vector<u8> raw = gpu_test_read_texture(t, 0, layer, 8);
    std::vector<f32> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
      u16 v;
      memcpy(&v, &raw[i * 2], 2);
      out[i] = half_to_f32(v);
    }
    return out;
  };
  std::vector<f32> got[2] = {halves(two.output, 0), halves(two.output, 1)};
  for (u32 v = 0; v < 2; v++) {
    gpu_begin_frame();
    CK(dof_run(&one, dsingle[v], 0, csingle[v], block[v]));
    gpu_end_frame();
    gpu_wait_idle();
    const std::vector<f32> want = halves(one.output, 0);
    CK(want.size() == (size_t)w * h * 4 && got[v].size() == want.size());
    if (want.size() != got[v].size()) continue;
    u32 off = 0, spread = 0;
    for (size_t i = 0; i < want.size(); i++) {
      if (fabsf(got[v][i] - want[i]) > 1e-3f * fmaxf(1.0f, fabsf(want[i]))) off++;
      if (i % 4 == 0 && want[i] > 1.0f) spread++;
    }
    fprintf(stderr, "layer %u: %u values off, %u pixels brighter than 1\n", v, off, spread);
    CK(off == 0);
    CK(spread > 20);  // out of focus: the point became a disc
  }
  // The two eyes' discs differ (their depths differ): the layers are not copies of one another.
  u32 differ = 0;
  for (size_t i = 0; i < got[0].size() && i < got[1].size(); i++) differ += fabsf(got[0][i] - got[1][i]) > 0.1f;
  CK(differ > 20);
  dof_free(&two);
  dof_free(&one);
  for (u32 v = 0; v < 2; v++) gpu_destroy_texture(dsingle[v]), gpu_destroy_texture(csingle[v]);
  gpu_destroy_texture(darr);
  gpu_destroy_texture(carr);
  arena_destroy(arena);
}

}  // namespace

TEST(Dof, PointLightBokehOnTheDevice) { EXPECT_EQ(renderer_child(dof_bokeh_on_device), 0); }
TEST(Dof, LayeredTwinsForTwoViewsOnTheDevice) { EXPECT_EQ(renderer_child(dof_layered_on_device), 0); }

namespace {

// Start-up adds depth of field, lens flares and god rays on their switches; depth of field records
// nothing while the frame's mode is OFF and runs its chain once the mode is PHYSICAL.
void effects_startup_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.dof_enabled = 1;
  d.lens_flare_enabled = 1;
  d.god_rays_enabled = 1;
  RendererState* r = renderer_init(&d);
  Dof* dof = renderer_dof_feature(r);
  CK(dof != nullptr);
  CK(renderer_find_feature(r, "qx_lens_flare") != 0);
  CK(renderer_find_feature(r, "qx_god_rays") != 0);
  if (!dof) {
    tctx_set_current(previous);
    return;
  }
  Camera cam = {};
  CameraDesc cdesc = {};
  cdesc.pos = v3{0, 2, 5};
  cdesc.fov = 50.0f;
  camera_init(&cam, &cdesc);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  PostProcessingParams pp = *renderer_get_post_processing(r);
  pp.dof_mode = DOF_MODE_OFF;
  renderer_set_post_processing(r, &pp);
  for (u32 i = 0; i < 4; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  CK(dof->runs == 0);
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 1.0f;
  renderer_set_post_processing(r, &pp);
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(dof->runs == 2);
  // Every program compiled: none of the three features was switched off.
  const char* names[3] = {"qx_dof", "qx_lens_flare", "qx_god_rays"};
  for (const char* name : names) {
    const RendererFeatureRecord* rec = renderer_feature_get(r, renderer_find_feature(r, name));
    CK(rec && !rec->disabled);
  }
  tctx_set_current(previous);
}

}  // namespace

TEST(Dof, StartupSwitchesAndModeOffOnTheDevice) { EXPECT_EQ(renderer_child(effects_startup_on_device), 0); }

// A renderer drawing two views in one pass: depth of field runs its layered twins (no missing-twin
// line) once per view into a two-layer output; lens flares and god rays are left out as mono.
void dof_two_views_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "dof two views output";
  od.width = 64, od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = 2;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RenderLogCapture log;
  log.install();
  RendererInitDesc d = {};
  d.view_count = 2;
  d.output_target = output;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.dof_enabled = 1;
  d.lens_flare_enabled = 1;
  d.god_rays_enabled = 1;
  RendererState* r = renderer_init(&d);
  Dof* dof = renderer_dof_feature(r);
  CK(dof != nullptr && renderer_multiview_count(r) == 2);
  CK(renderer_find_feature(r, "qx_lens_flare") == 0 && renderer_find_feature(r, "qx_god_rays") == 0);
  if (!dof) {
    log.remove();
    tctx_set_current(previous);
    return;
  }
  CK(dof->view_count == 2);
  GpuTextureInfo info = {};
  CK(gpu_get_texture_desc(dof->output, &info) && info.layer_count == 2);
  Camera cam = {}, eyes[2] = {};
  CameraDesc cdesc = {};
  cdesc.pos = v3{0, 2, 5};
  cdesc.fov = 50.0f;
  camera_init(&cam, &cdesc);
  camera_update(&cam, 64, 48);
  for (u32 v = 0; v < 2; v++) {
    cdesc.pos = v3{v ? 0.03f : -0.03f, 2, 5};
    camera_init(&eyes[v], &cdesc);
    camera_update(&eyes[v], 64, 48);
  }
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &eyes[0], fr.views[1] = &eyes[1];
  PostProcessingParams pp = *renderer_get_post_processing(r);
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 1.0f;
  renderer_set_post_processing(r, &pp);
  u32 frames = 0;
  for (; frames < 40 && dof->runs == 0; frames++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  const u32 runs = dof->runs;
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  log.remove();
  CK(runs > 0 && dof->runs == runs + 4);  // two frames of two views
  CK(!log.has("no layered twin"));
  CK(log.has("lens_flare_enabled is excluded in stereo FULL output"));
  const RendererFeatureRecord* rec = renderer_feature_get(r, renderer_find_feature(r, "qx_dof"));
  CK(rec && !rec->disabled);
  tctx_set_current(previous);
}

TEST(Dof, TwoViewsRunTheLayeredTwinsOnTheDevice) { EXPECT_EQ(renderer_child(dof_two_views_on_device), 0); }
