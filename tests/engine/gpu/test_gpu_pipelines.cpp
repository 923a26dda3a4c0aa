// Render pipelines against passes and against CPU references: a 2-view pipeline colours each
// layer by its view index, a pipeline that does not fit the pass is reported once and draws
// nothing, an asynchronous pipeline draws once ready; triangle coverage by the top-left rule, the
// blend table and write masks, an indirect dispatch; the view-count switch and cache keys.
#include <unistd.h>

#include <array>
#include <memory>

#include "gpu_target_util.h"
#include "gpu_test_util.h"

namespace {

std::vector<u32> spirv(const char* name) {
  std::string path = std::string(QX_GPU_SHADER_DIR) + "/" + name;
  std::vector<u32> words(16384);
  FILE* f = fopen(path.c_str(), "rb");
  size_t n = f ? fread(words.data(), 4, words.size(), f) : 0;
  if (f) fclose(f);
  words.resize(n);
  return words;
}

class GpuPipelineTest : public GpuDeviceTest {
 protected:
  std::vector<u32> vs = spirv("fullscreen.vert.spv"), fs = spirv("view_index.frag.spv");
  std::unique_ptr<GpuPipelineDesc> desc(u32 views) {
    std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
    memset(d.get(), 0, sizeof(GpuPipelineDesc));
    d->name = "views";
    d->vs_code = vs.data();
    d->vs_code_len = (u32)vs.size() * 4;
    d->multiview_fs_code = fs.data();
    d->multiview_fs_code_len = (u32)fs.size() * 4;
    d->fs_code = fs.data();
    d->fs_code_len = (u32)fs.size() * 4;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d->view_count = views;
    return d;
  }
  GpuRenderTarget target(u32 views) {
    GpuRenderTargetDesc t = {};
    t.name = "views";
    t.width = t.height = 4;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    t.view_count = views;
    return gpu_make_render_target(&t);
  }
  void draw_in(GpuRenderTarget t, GpuPipeline p, u32 draws) {
    GpuPassDesc pass = {};
    pass.render_target = t;
    pass.clear_color[2] = 1.0f;
    pass.clear_color[3] = 1.0f;
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    for (u32 i = 0; i < draws; i++) {
      gpu_apply_pipeline(p);
      gpu_draw(3, 1);
      gpu_apply_pipeline(0);
    }
    gpu_end_pass();
    gpu_end_frame();
  }
};

}  // namespace

TEST_F(GpuPipelineTest, MultiviewDrawColoursEachLayerAndMisfitsAreSkipped) {
  ASSERT_TRUE(make_device());
  ASSERT_FALSE(fs.empty());
  if (gpu_max_view_count() < 2) GTEST_SKIP() << "no multiview";
  GpuPipeline two = gpu_make_pipeline(desc(2).get());
  ASSERT_NE(two, 0u);
  GpuRenderTarget layered = target(2), flat = target(1);
  draw_in(layered, two, 1);
  // View 0 is drawn red into layer 0, view 1 green into layer 1. Lavapipe's own multiview draws
  // every view into layer 0 with view index 0: there the pass is drawn once per layer.
  if (strstr(gpu_adapter_info().adapter_name, "llvmpipe")) {
    EXPECT_TRUE(gpu_multiview_per_layer());
    EXPECT_GE(gpu_multiview_per_layer_passes(), 1u);
  }
  for (u32 layer = 0; layer < 2; layer++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(layered, 0), 0, layer, 4);
    for (u32 i = 0; i < 16; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), layer == 0 ? 0xFF0000FFu : 0xFF00FF00u) << layer << " " << i;
  }
  // A read of the layered target gives its first view (a headset's left eye).
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = 4 * 4 * 4;
  bd.allow_readback = 1;
  bd.label = "views readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  gpu_begin_frame();
  EXPECT_EQ(gpu_queue_target_read(layered, readback), 1u);
  gpu_end_frame();
  std::vector<u8> first(4 * 4 * 4);
  bool read = false;
  for (u32 i = 0; i < 8 && !read; i++) {
    gpu_wait_idle();
    read = gpu_get_buffer_read(readback, 0, first.data(), (u32)first.size()) != 0;
    if (!read) {
      gpu_begin_frame();
      gpu_end_frame();
    }
  }
  ASSERT_TRUE(read);
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(gpu_test_u32_at(first, 4 * i), 0xFF0000FFu) << i;
  gpu_destroy_buffer(readback);
  // The 2-view pipeline in a 1-view pass: reported once however often applied; nothing drawn.
  draw_in(flat, two, 3);
  draw_in(flat, two, 1);
  EXPECT_EQ(log.count("gpu_apply_pipeline 'views': 2 views, 1 samples, tile stage 0 (0 = none), tile_coverage 0; the pass renders 1 views, "
                      "1 samples, tile stage 0, tile_coverage 0; draws skipped"),
            1u);
  std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(flat, 0), 0, 0, 4);
  for (u32 i = 0; i < 16; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFFFF0000u) << i;  // the clear only
  // A 1-view pipeline fits the 1-view pass and draws.
  GpuPipeline one = gpu_make_pipeline(desc(1).get());
  draw_in(flat, one, 1);
  px = gpu_test_read_texture(gpu_get_render_target_color(flat, 0), 0, 0, 4);
  EXPECT_EQ(gpu_test_u32_at(px, 0), 0xFF0000FFu);
  // Too many views are refused with the view-count message.
  EXPECT_EQ(gpu_make_pipeline(desc(gpu_max_view_count() + 1).get()), 0u);
  EXPECT_TRUE(log.has("gpu_make_pipeline: 'views' asks for " + std::to_string(gpu_max_view_count() + 1) + " views, gpu_max_view_count() is"));
  gpu_destroy_pipeline(one);
  gpu_destroy_pipeline(two);
  EXPECT_EQ(gpu_pipeline_status(two), 2u);
  EXPECT_EQ(gpu_pipeline_status(0), 2u);
  gpu_destroy_render_target(layered);
  gpu_destroy_render_target(flat);
}

TEST_F(GpuPipelineTest, ViewCountSwitchAndKeys) {
  static const u32 a_code[2] = {1, 2}, b_code[2] = {3, 4}, mv_fs[2] = {5, 6};
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->vs_code = a_code;
  d->vs_code_len = 8;
  d->fs_code = b_code;
  d->fs_code_len = 8;
  d->fs_output_mask = 1;
  EXPECT_TRUE(gpu_pipeline_desc_set_view_count(d.get(), 1));  // below 2: not multiview, code kept
  EXPECT_EQ(d->view_count, 0u);
  EXPECT_EQ(d->vs_code, (const void*)a_code);
  EXPECT_FALSE(gpu_pipeline_desc_set_view_count(d.get(), 2));  // no multiview code: unchanged
  EXPECT_EQ(d->view_count, 0u);
  EXPECT_EQ(d->uses_view_index, 0u);
  d->multiview_fs_code = mv_fs;
  d->multiview_fs_code_len = 8;
  d->multiview_fs_output_mask = 3;
  EXPECT_TRUE(gpu_pipeline_desc_set_view_count(d.get(), 2));  // only the fragment code switches
  EXPECT_EQ(d->vs_code, (const void*)a_code);
  EXPECT_EQ(d->fs_code, (const void*)mv_fs);
  EXPECT_EQ(d->fs_output_mask, 3u);
  EXPECT_EQ(d->view_count, 2u);
  EXPECT_TRUE(gpu_pipeline_desc_set_view_count(d.get(), 4));  // switched already: the count only
  EXPECT_EQ(d->view_count, 4u);

  // Keys: equal descriptions give equal keys (the values are fixed across runs: no pointers are
  // hashed); the view count counts above one view; any state or code byte changes the key.
  std::unique_ptr<GpuPipelineDesc> e(new GpuPipelineDesc());
  memset(e.get(), 0, sizeof(GpuPipelineDesc));
  e->vs_code = a_code;
  e->vs_code_len = 8;
  u64 base = gpu_vk_render_pipeline_key(e.get(), 7);
  static const u32 a_copy[2] = {1, 2};
  e->vs_code = a_copy;
  EXPECT_EQ(gpu_vk_render_pipeline_key(e.get(), 7), base);
  EXPECT_NE(gpu_vk_render_pipeline_key(e.get(), 8), base);
  e->view_count = 1;
  EXPECT_EQ(gpu_vk_render_pipeline_key(e.get(), 7), base);
  e->view_count = 2;
  EXPECT_NE(gpu_vk_render_pipeline_key(e.get(), 7), base);
  e->view_count = 0;
  e->cull_mode = GPU_CULL_BACK;
  EXPECT_NE(gpu_vk_render_pipeline_key(e.get(), 7), base);
  e->cull_mode = 0;
  e->vs_code = b_code;
  EXPECT_NE(gpu_vk_render_pipeline_key(e.get(), 7), base);
  // The same description hashed in any run gives this value (FNV-1a over fixed words).
  e->vs_code = a_code;
  EXPECT_EQ(gpu_vk_render_pipeline_key(e.get(), 7), base);
}

namespace {

// Coverage by an integer edge function at 8 sub-pixel bits with the top-left rule, in
// framebuffer coordinates (y down): pixel centres at 256 i + 128.
bool covers(const i64 v[3][2], i64 px, i64 py) {
  i64 a[3][2];
  memcpy(a, v, sizeof(a));
  i64 area = (a[1][0] - a[0][0]) * (a[2][1] - a[0][1]) - (a[2][0] - a[0][0]) * (a[1][1] - a[0][1]);
  if (area == 0) return false;
  if (area < 0) std::swap(a[1], a[2]);  // interior on the positive side of every edge
  for (u32 e = 0; e < 3; e++) {
    const i64* p = a[e];
    const i64* q = a[(e + 1) % 3];
    i64 dx = q[0] - p[0], dy = q[1] - p[1];
    i64 f = dx * (py - p[1]) - dy * (px - p[0]);
    bool top = dy == 0 && dx > 0, left = dy < 0;
    if (f < 0 || (f == 0 && !(top || left))) return false;
  }
  return true;
}

}  // namespace

// Random triangles on the 1/256-pixel grid, drawn additively: every pixel's count equals the
// number of triangles the CPU rasteriser says cover it; a quad split on its diagonal covers each
// pixel once.
TEST_F(GpuPipelineTest, TrianglesCoverWhatTheTopLeftRuleCovers) {
  ASSERT_TRUE(make_device());
  std::vector<u32> rvs = spirv("raster.vert.spv"), cfs = spirv("count.frag.spv");
  ASSERT_FALSE(rvs.empty());
  ASSERT_FALSE(cfs.empty());
  const u32 W = 64, H = 64, N = 24;
  std::vector<f32> pts;
  std::vector<std::array<std::array<i64, 2>, 3>> tris;
  u32 seed = 12345;
  auto next = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (u32 t = 0; t < N; t++) {
    std::array<std::array<i64, 2>, 3> tri;
    for (u32 k = 0; k < 3; k++) {
      // Corners on the grid; every fourth triangle snaps to pixel edges and centres, where the
      // tie rules decide.
      i64 x = next() % (W * 256 + 1), y = next() % (H * 256 + 1);
      if (t % 4 == 0) x = x / 128 * 128, y = y / 128 * 128;
      tri[k] = {x, y};
      pts.push_back((f32)x / 256.0f);
      pts.push_back((f32)y / 256.0f);
    }
    tris.push_back(tri);
  }
  // A quad split on its diagonal, both halves counter-clockwise and clockwise.
  const i64 quad[6][2] = {{5 * 256 + 77, 40 * 256 + 3}, {50 * 256 + 1, 44 * 256 + 200}, {47 * 256 + 130, 60 * 256 + 9},
                          {5 * 256 + 77, 40 * 256 + 3}, {6 * 256 + 5, 63 * 256 + 17}, {47 * 256 + 130, 60 * 256 + 9}};
  std::vector<f32> quad_pts;
  for (const i64* q : quad) {
    quad_pts.push_back((f32)q[0] / 256.0f);
    quad_pts.push_back((f32)q[1] / 256.0f);
  }
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.size = (u32)(pts.size() * 4);
  bd.data = pts.data();
  GpuBuffer points = gpu_make_buffer(&bd);
  bd.size = (u32)(quad_pts.size() * 4);
  bd.data = quad_pts.data();
  GpuBuffer quad_points = gpu_make_buffer(&bd);
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->name = "raster";
  d->vs_code = rvs.data();
  d->vs_code_len = (u32)rvs.size() * 4;
  d->fs_code = cfs.data();
  d->fs_code_len = (u32)cfs.size() * 4;
  d->srv_buffer_count = 1;
  d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 8, 0};
  d->push_constants_size = 8;
  d->push_constants_stage = GPU_STAGE_VERTEX;
  d->no_depth = 1;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  d->blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  GpuRenderTargetDesc td = {};
  td.name = "raster";
  td.width = W;
  td.height = H;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  GpuRenderTarget rt[2] = {gpu_make_render_target(&td), gpu_make_render_target(&td)};
  frames(1);
  const f32 size[2] = {(f32)W, (f32)H};
  std::unique_ptr<GpuBindings> set(new GpuBindings());
  memset(set.get(), 0, sizeof(GpuBindings));
  set->storage_buffer_count = 1;
  set->storage_buffers[0] = points;
  for (u32 pass_index = 0; pass_index < 2; pass_index++) {
    GpuPassDesc pass = {};
    pass.render_target = rt[pass_index];
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    set->storage_buffers[0] = pass_index == 0 ? points : quad_points;
    gpu_apply_bindings(set.get());
    gpu_set_root_constants((const u32*)size, 8);
    gpu_draw(pass_index == 0 ? 3 * N : 6, 1);
    gpu_end_pass();
    gpu_end_frame();
  }
  std::vector<u8> got = gpu_test_read_texture(gpu_get_render_target_color(rt[0], 0), 0, 0, 4);
  std::vector<u8> quad_got = gpu_test_read_texture(gpu_get_render_target_color(rt[1], 0), 0, 0, 4);
  u32 covered = 0, mismatches = 0;
  for (u32 y = 0; y < H; y++) {
    for (u32 x = 0; x < W; x++) {
      i64 cx = 256 * x + 128, cy = 256 * y + 128;
      u32 want = 0;
      for (const auto& t : tris) {
        const i64 v[3][2] = {{t[0][0], t[0][1]}, {t[1][0], t[1][1]}, {t[2][0], t[2][1]}};
        want += covers(v, cx, cy) ? 1 : 0;
      }
      covered += want ? 1 : 0;
      if (got[4 * (y * W + x)] != want && mismatches++ < 8) ADD_FAILURE() << "pixel " << x << "," << y << ": " << (u32)got[4 * (y * W + x)] << " != " << want;
      u32 q = (covers(quad, cx, cy) ? 1 : 0) + (covers(quad + 3, cx, cy) ? 1 : 0);
      EXPECT_LE(q, 1u);
      if (quad_got[4 * (y * W + x)] != q && mismatches++ < 8) ADD_FAILURE() << "quad pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(covered, W * H / 4);
  gpu_destroy_pipeline(p);
  gpu_destroy_buffer(points);
  gpu_destroy_buffer(quad_points);
  gpu_destroy_render_target(rt[0]);
  gpu_destroy_render_target(rt[1]);
}

namespace {

// Random triangles on the 1/256-pixel grid, each at one depth (a multiple of 1/64) and with one
// shade (its draw number + 1 in 8-bit steps), as (x, y, z, shade) points and as integer corners.
struct ShadedTriangles {
  std::vector<f32> points;
  std::vector<std::array<std::array<i64, 2>, 3>> corners;
  std::vector<f32> depths;
};

ShadedTriangles shaded_triangles(u32 n, u32 w, u32 h, u32 seed) {
  ShadedTriangles s;
  auto next = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (u32 t = 0; t < n; t++) {
    std::array<std::array<i64, 2>, 3> tri;
    f32 z = (f32)(1 + next() % 63) / 64.0f;
    for (u32 k = 0; k < 3; k++) {
      i64 x = next() % (w * 256 + 1), y = next() % (h * 256 + 1);
      tri[k] = {x, y};
      s.points.insert(s.points.end(), {(f32)x / 256.0f, (f32)y / 256.0f, z, (f32)(t + 1) / 255.0f});
    }
    s.corners.push_back(tri);
    s.depths.push_back(z);
  }
  return s;
}

std::unique_ptr<GpuPipelineDesc> shaded_desc(const std::vector<u32>& vs, const std::vector<u32>& fs) {
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->name = "shaded";
  d->vs_code = vs.data();
  d->vs_code_len = (u32)vs.size() * 4;
  d->fs_code = fs.data();
  d->fs_code_len = (u32)fs.size() * 4;
  d->srv_buffer_count = 1;
  d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 16, 0};
  d->push_constants_size = 8;
  d->push_constants_stage = GPU_STAGE_VERTEX;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  return d;
}

// One pass on `t` drawing every triangle of `s` with `p`.
void draw_shaded(GpuRenderTarget t, GpuPipeline p, const ShadedTriangles& s, u32 w, u32 h, f32 clear_depth) {
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.size = (u32)(s.points.size() * 4);
  bd.data = s.points.data();
  GpuBuffer points = gpu_make_buffer(&bd);
  std::unique_ptr<GpuBindings> set(new GpuBindings());
  memset(set.get(), 0, sizeof(GpuBindings));
  set->storage_buffer_count = 1;
  set->storage_buffers[0] = points;
  const f32 size[2] = {(f32)w, (f32)h};
  GpuPassDesc pass = {};
  pass.render_target = t;
  pass.clear_depth = clear_depth;
  gpu_begin_frame();
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(p);
  gpu_apply_bindings(set.get());
  gpu_set_root_constants((const u32*)size, 8);
  gpu_draw((u32)s.corners.size() * 3, 1);
  gpu_end_pass();
  gpu_end_frame();
  gpu_destroy_buffer(points);
}

}  // namespace

// Reversed depth: against a depth clear of 0 with GREATER, each pixel shows the nearest-to-1
// triangle covering its centre (the first drawn of equal depths) and the depth buffer holds that
// triangle's depth, as a CPU walk in draw order with the top-left rule gives.
TEST_F(GpuPipelineTest, ReversedDepthKeepsTheGreatestDepthAndWritesIt) {
  ASSERT_TRUE(make_device());
  std::vector<u32> rvs = spirv("raster_depth.vert.spv"), sfs = spirv("shade.frag.spv");
  ASSERT_FALSE(rvs.empty());
  ASSERT_FALSE(sfs.empty());
  const u32 W = 32, H = 32;
  ShadedTriangles s = shaded_triangles(40, W, H, 777);
  std::unique_ptr<GpuPipelineDesc> d = shaded_desc(rvs, sfs);
  d->depth_test = d->depth_write = 1;
  d->depth_compare = GPU_COMPARE_GREATER;
  d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  GpuRenderTargetDesc td = {};
  td.name = "depth";
  td.width = W;
  td.height = H;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  td.needs_depth = 1;
  td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  GpuRenderTarget t = gpu_make_render_target(&td);
  ASSERT_NE(t, 0u);
  draw_shaded(t, p, s, W, H, 0.0f);
  std::vector<u8> color = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
  GpuTextureRecord* dt = gpu_vk_texture(gpu_get_render_target_depth(t));
  ASSERT_NE(dt, nullptr);
  std::vector<u8> depth = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  u32 mismatches = 0, layered = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f32 z = 0.0f;
      u32 id = 0, hits = 0;
      for (u32 i = 0; i < s.corners.size(); i++) {
        const i64 v[3][2] = {{s.corners[i][0][0], s.corners[i][0][1]}, {s.corners[i][1][0], s.corners[i][1][1]},
                             {s.corners[i][2][0], s.corners[i][2][1]}};
        if (!covers(v, 256 * x + 128, 256 * y + 128)) continue;
        hits++;
        if (s.depths[i] > z) z = s.depths[i], id = i + 1;
      }
      layered += hits > 1 ? 1 : 0;
      u32 got_id = color[4 * (y * W + x)];
      f32 got_z = gpu_test_f32_at(depth, 4 * (y * W + x));
      if ((got_id != id || got_z != z) && mismatches++ < 8)
        ADD_FAILURE() << "pixel " << x << "," << y << ": triangle " << got_id << " at " << got_z << ", want " << id << " at " << z;
    }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(layered, W * H / 4);  // most pixels are decided by the depth test
  gpu_destroy_pipeline(p);
  gpu_destroy_render_target(t);
}

// 4x multisampling: each pixel of the resolved target is the average of its four samples at the
// standard positions, each sample covered by the top-left rule at its own position.
TEST_F(GpuPipelineTest, FourSampleCoverageResolvesToTheCpuAverage) {
  ASSERT_TRUE(make_device());
  std::vector<u32> rvs = spirv("raster_depth.vert.spv"), sfs = spirv("shade.frag.spv");
  ASSERT_FALSE(rvs.empty());
  const u32 W = 32, H = 32;
  ShadedTriangles s = shaded_triangles(12, W, H, 4242);
  for (u32 i = 3; i < s.points.size(); i += 4) s.points[i] = 1.0f;  // every triangle white
  std::unique_ptr<GpuPipelineDesc> d = shaded_desc(rvs, sfs);
  d->no_depth = 1;
  d->sample_count = 4;
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  GpuRenderTargetDesc td = {};
  td.name = "msaa";
  td.width = W;
  td.height = H;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  td.sample_count = 4;
  GpuRenderTarget t = gpu_make_render_target(&td);
  ASSERT_NE(t, 0u);
  draw_shaded(t, p, s, W, H, 0.0f);
  std::vector<u8> color = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
  static const i64 positions[4][2] = {{96, 32}, {224, 96}, {32, 160}, {160, 224}};  // (0.375, 0.125) ... in 1/256
  u32 mismatches = 0, partial = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      u32 samples = 0;
      for (const i64* at : positions) {
        bool hit = false;
        for (const auto& c : s.corners) {
          const i64 v[3][2] = {{c[0][0], c[0][1]}, {c[1][0], c[1][1]}, {c[2][0], c[2][1]}};
          hit = hit || covers(v, 256 * x + at[0], 256 * y + at[1]);
        }
        samples += hit ? 1 : 0;
      }
      partial += samples % 4 ? 1 : 0;
      f64 want = samples * 255.0 / 4.0;
      u32 got = color[4 * (y * W + x)];
      if (fabs(got - want) > 1.0 && mismatches++ < 8)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << ", want " << want << " (" << samples << " samples)";
    }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(partial, 20u);  // edges cross many pixels
  gpu_destroy_pipeline(p);
  gpu_destroy_render_target(t);
}

namespace {

f32 blend_factor(u32 f, const f32* s, const f32* d, u32 c) {
  f32 sa = s[3], da = d[3];
  switch (f) {
    case GPU_BLEND_ZERO: return 0;
    case GPU_BLEND_ONE: return 1;
    case GPU_BLEND_SRC_COLOR: return s[c];
    case GPU_BLEND_ONE_MINUS_SRC_COLOR: return 1 - s[c];
    case GPU_BLEND_SRC_ALPHA: return sa;
    case GPU_BLEND_ONE_MINUS_SRC_ALPHA: return 1 - sa;
    case GPU_BLEND_DST_COLOR: return d[c];
    case GPU_BLEND_ONE_MINUS_DST_COLOR: return 1 - d[c];
    case GPU_BLEND_DST_ALPHA: return da;
    default: return 1 - da;
  }
}

}  // namespace

// Blend factors, operations and write masks on an 8-bit UNORM target against the CPU blend
// (within one step of the channel).
TEST_F(GpuPipelineTest, BlendTableAndWriteMasksMatchTheCpu) {
  ASSERT_TRUE(make_device());
  std::vector<u32> tvs = spirv("fullscreen.vert.spv"), tfs = spirv("triangle.frag.spv");
  ASSERT_FALSE(tfs.empty());
  struct Case {
    u32 src, dst, op, src_a, dst_a, op_a;
    u8 mask;
  } cases[] = {
      {GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_SUBTRACT, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_REVERSE_SUBTRACT, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_SRC_COLOR, GPU_BLEND_ONE_MINUS_SRC_COLOR, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_DST_COLOR, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_DST_ALPHA, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_ONE_MINUS_DST_COLOR, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE_MINUS_DST_ALPHA, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, 0},
      {GPU_BLEND_DST_ALPHA, GPU_BLEND_ONE_MINUS_DST_ALPHA, GPU_BLEND_OP_SUBTRACT, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_REVERSE_SUBTRACT, 0},
      {GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 1 | 8},  // red and alpha only
      {GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 2 | 4},  // green and blue only
      {GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, 0x10},   // no channel
  };
  const f32 src[4] = {0.8f, 0.25f, 0.6f, 0.4f};
  const f32 dst[4] = {0.2f, 0.5f, 0.9f, 0.7f};
  GpuRenderTargetDesc td = {};
  td.name = "blend";
  td.width = td.height = 4;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  GpuRenderTarget t = gpu_make_render_target(&td);
  u32 index = 0;
  for (const Case& c : cases) {
    std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
    memset(d.get(), 0, sizeof(GpuPipelineDesc));
    d->name = "blend";
    d->vs_code = tvs.data();
    d->vs_code_len = (u32)tvs.size() * 4;
    d->fs_code = tfs.data();
    d->fs_code_len = (u32)tfs.size() * 4;
    d->push_constants_size = 16;
    d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d->blend = {1, c.src, c.dst, c.op, c.src_a, c.dst_a, c.op_a};
    d->color_write_mask[0] = c.mask;
    GpuPipeline p = gpu_make_pipeline(d.get());
    ASSERT_NE(p, 0u);
    GpuPassDesc pass = {};
    pass.render_target = t;
    memcpy(pass.clear_color, dst, sizeof(dst));
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    gpu_set_root_constants((const u32*)src, 16);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
    // The clear and the source pass through 8 bits first, as the target holds them.
    f32 d8[4], s8[4];
    for (u32 k = 0; k < 4; k++) {
      d8[k] = gpu_test_unorm8(dst[k]) / 255.0f;
      s8[k] = src[k];
    }
    for (u32 k = 0; k < 4; k++) {
      bool alpha = k == 3;
      u32 fs = alpha ? c.src_a : c.src, fd = alpha ? c.dst_a : c.dst, op = alpha ? c.op_a : c.op;
      f32 a = s8[k] * blend_factor(fs, s8, d8, k), b = d8[k] * blend_factor(fd, s8, d8, k);
      f32 v = op == GPU_BLEND_OP_ADD ? a + b : op == GPU_BLEND_OP_SUBTRACT ? a - b : b - a;
      v = v < 0 ? 0 : v > 1 ? 1 : v;
      bool written = c.mask == 0 || (!(c.mask & 0x10) && (c.mask & (1u << k)));
      i32 want = written ? (i32)lround(v * 255.0f) : gpu_test_unorm8(dst[k]);
      EXPECT_NEAR((i32)px[k], want, 1) << "case " << index << " channel " << k;
    }
    gpu_destroy_pipeline(p);
    index++;
  }
  gpu_destroy_render_target(t);
}

// An indirect dispatch takes its group counts from a buffer an earlier dispatch of the frame
// wrote (the layer orders the write before the argument read); clean under synchronization
// validation.
TEST_F(GpuPipelineTest, IndirectDispatchTakesCountsADispatchWrote) {
  ASSERT_TRUE(make_device());
  std::vector<u32> code = spirv("indirect.comp.spv");
  ASSERT_FALSE(code.empty());
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->name = "indirect";
  cd->cs_code = code.data();
  cd->cs_code_len = (u32)code.size() * 4;
  cd->uav_buffer_count = 2;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
  cd->uav_buffers[1] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
  cd->push_constants_size = 4;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = 16;
  bd.allow_readback = 1;
  GpuBuffer args = gpu_make_buffer(&bd);
  GpuBuffer count = gpu_make_buffer(&bd);
  frames(1);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  memset(set.get(), 0, sizeof(GpuComputeBindings));
  set->uav_buffer_count = 2;
  set->uav_buffers[0] = args;
  set->uav_buffers[1] = count;
  gpu_apply_compute_bindings(set.get());
  u32 mode = 0;
  gpu_set_root_constants(&mode, 4);
  gpu_dispatch(1, 1, 1);
  mode = 1;
  gpu_set_root_constants(&mode, 4);
  gpu_dispatch_indirect(args, 0);
  gpu_queue_buffer_read(count);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  u32 got = 0;
  ASSERT_EQ(gpu_get_buffer_read(count, 0, &got, 4), 1u);
  EXPECT_EQ(got, 3u * 2u * 1u * 64u);
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_buffer(args);
  gpu_destroy_buffer(count);
}

// A render pipeline compiled on the threads draws nothing (and reports no misfit) until it is
// ready, then draws.
TEST_F(GpuPipelineTest, AsyncRenderPipelineDrawsOnceReady) {
  ASSERT_TRUE(make_device());
  std::unique_ptr<GpuPipelineDesc> d = desc(1);
  d->compile_async = 1;
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  EXPECT_EQ(gpu_compile_threads_started(), 1u);
  GpuRenderTarget t = target(1);
  // Whatever the status is now, a pipeline still compiling records nothing.
  if (gpu_pipeline_status(p) == 0) {
    draw_in(t, p, 1);
    EXPECT_FALSE(log.has("gpu_apply_pipeline 'views'"));
  }
  while (gpu_pipelines_pending()) usleep(1000);
  EXPECT_EQ(gpu_pipeline_status(p), 1u);
  draw_in(t, p, 1);
  std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
  for (u32 i = 0; i < 16; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFF0000FFu) << i;
  gpu_destroy_pipeline(p);
  gpu_destroy_render_target(t);
}

// A mip chain made by compute in one frame: level 0 written, then each level read as a storage
// image while the next is written (two mips of one texture bound at once), with the layer's
// barriers between the dispatches; every level equals the CPU average of the one above, and the
// synchronization validation stays silent.
TEST_F(GpuPipelineTest, ComputeReadsOneMipWhileWritingTheNext) {
  ASSERT_TRUE(make_device());
  std::vector<u32> code = spirv("mip_chain.comp.spv");
  ASSERT_FALSE(code.empty());
  const u32 S = 16, kMips = 5;
  GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA32F, S, S, 0, 0, kMips};
  GpuTexture tex = gpu_make_storage_texture(&sd);
  ASSERT_NE(tex, 0u);
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->name = "mip_chain";
  cd->cs_code = code.data();
  cd->cs_code_len = (u32)code.size() * 4;
  cd->storage_image_count = 2;
  cd->storage_images[0] = {0, GPU_TEXTURE_FORMAT_RGBA32F, {}};
  cd->storage_images[1] = {1, GPU_TEXTURE_FORMAT_RGBA32F, {}};
  cd->push_constants_size = 4;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  frames(1);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  for (u32 m = 0; m < kMips; m++) {
    memset(set.get(), 0, sizeof(GpuComputeBindings));
    set->image_count = 2;
    set->images[0] = {tex, m ? m - 1 : 1};  // level 0 reads nothing; any other level stands in
    set->images[1] = {tex, m};
    gpu_apply_compute_bindings(set.get());
    u32 mode = m ? 1 : 0;
    gpu_set_root_constants(&mode, 4);
    u32 size = S >> m;
    gpu_dispatch((size + 7) / 8, (size + 7) / 8, 1);
  }
  gpu_end_frame();
  std::vector<f64> above;
  for (u32 m = 0; m < kMips; m++) {
    u32 size = S >> m;
    std::vector<u8> px = gpu_test_read_texture(tex, m, 0, 16);
    ASSERT_EQ(px.size(), (size_t)size * size * 16);
    std::vector<f64> want(size * size * 4);
    for (u32 y = 0; y < size; y++)
      for (u32 x = 0; x < size; x++)
        for (u32 k = 0; k < 4; k++) {
          f64 w;
          if (m == 0) {
            const f64 v[4] = {(f64)x, (f64)y, (f64)(x * y), 1.0};
            w = v[k];
          } else {
            u32 up = size * 2;
            auto at = [&](u32 xx, u32 yy) { return above[4 * (yy * up + xx) + k]; };
            w = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) / 4.0;
          }
          want[4 * (y * size + x) + k] = w;
          ASSERT_NEAR(gpu_test_f32_at(px, 16 * (y * size + x) + 4 * k), w, 1e-4) << "level " << m << " texel " << x << "," << y;
        }
    above = want;
  }
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_texture(tex);
}

namespace {

// The sampling tests' parts: a 4 x 4 RGBA8 (linear) texture, the coordinates as a storage buffer,
// one RGBA32F value per sample written back, and a compute description reading both buffers.
const u32 kSampleW = 4, kSampleH = 4;

GpuTexture make_sample_texture(const u8* texels) {
  GpuTextureDesc td = {};
  td.data = texels;
  td.data_size = kSampleW * kSampleH * 4;
  td.data_type = 5;  // RGBA8, linear
  td.width = kSampleW;
  td.height = kSampleH;
  return gpu_make_texture(&td);
}

void make_sample_buffers(const f32* uvs, u32 uv_count, u32 values, GpuBuffer* in, GpuBuffer* out) {
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.size = uv_count * 8;
  bd.data = uvs;
  *in = gpu_make_buffer(&bd);
  bd.data = nullptr;
  bd.size = values * 16;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.allow_readback = 1;
  *out = gpu_make_buffer(&bd);
}

std::unique_ptr<GpuComputePipelineDesc> sample_desc(const char* name, const std::vector<u32>& code, u32 constants) {
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->name = name;
  cd->cs_code = code.data();
  cd->cs_code_len = (u32)code.size() * 4;
  cd->srv_buffer_count = 1;
  cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 8, 0};
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 16, 0};
  cd->push_constants_size = constants;
  return cd;
}

std::unique_ptr<GpuComputeBindings> sample_bindings(GpuBuffer in, GpuBuffer out) {
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  memset(set.get(), 0, sizeof(GpuComputeBindings));
  set->srv_buffer_count = 1;
  set->srv_buffers[0] = in;
  set->uav_buffer_count = 1;
  set->uav_buffers[0] = out;
  return set;
}

// Ends the frame and reads the values back; the read's result.
u32 finish_samples(GpuBuffer out, u32 values, std::vector<f32>* got) {
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  got->resize(values * 4);
  return gpu_get_buffer_read(out, 0, got->data(), values * 16);
}

}  // namespace

// A pipeline's static sampler (point clamp) reads normalised coordinates: every texel of a 4 x 4
// texture comes back at its centre and coordinates outside clamp to the edge (an unbound sampler
// reads unnormalised coordinates on lavapipe and returns texel (0, 0) for all of them).
TEST_F(GpuPipelineTest, StaticSamplerReadsNormalisedCoordinates) {
  ASSERT_TRUE(make_device());
  std::vector<u32> code = spirv("sample_static.comp.spv");
  ASSERT_FALSE(code.empty());
  const u32 W = kSampleW, H = kSampleH;
  u8 texels[W * H * 4];
  for (u32 i = 0; i < W * H * 4; i++) texels[i] = (u8)(i * 13 + 7);
  GpuTexture tex = make_sample_texture(texels);
  ASSERT_NE(tex, 0u);
  std::vector<f32> uvs;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) uvs.push_back((x + 0.5f) / W), uvs.push_back((y + 0.5f) / H);
  const f32 outside[][2] = {{-0.3f, 0.4f}, {1.6f, 0.9f}, {0.6f, -2.0f}, {0.2f, 1.01f}};
  for (const auto& o : outside) uvs.push_back(o[0]), uvs.push_back(o[1]);
  const u32 n = (u32)uvs.size() / 2;
  GpuBuffer in, out;
  make_sample_buffers(uvs.data(), n, n, &in, &out);
  std::unique_ptr<GpuComputePipelineDesc> cd = sample_desc("sample_static", code, 4);
  cd->texture_binding_count = 1;
  cd->texture_bindings[0] = {GPU_STAGE_COMPUTE, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
  cd->sampler_binding_count = 1;
  cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  frames(2);
  ASSERT_EQ(gpu_texture_is_ready(tex), 1u);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set = sample_bindings(in, out);
  set->texture_count = 1;
  set->textures[0] = tex;
  gpu_apply_compute_bindings(set.get());
  gpu_set_root_constants(&n, 4);
  gpu_dispatch(1, 1, 1);
  std::vector<f32> got;
  ASSERT_EQ(finish_samples(out, n, &got), 1u);
  for (u32 i = 0; i < n; i++) {
    f32 u = uvs[2 * i] * W, v = uvs[2 * i + 1] * H;
    i32 x = (i32)floorf(u), y = (i32)floorf(v);
    x = x < 0 ? 0 : x >= (i32)W ? (i32)W - 1 : x;
    y = y < 0 ? 0 : y >= (i32)H ? (i32)H - 1 : y;
    for (u32 k = 0; k < 4; k++)
      EXPECT_NEAR(got[4 * i + k] * 255.0f, texels[4 * (y * W + x) + k], 0.01f) << "at " << uvs[2 * i] << "," << uvs[2 * i + 1];
  }
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  gpu_destroy_texture(tex);
}

// The four material samplers (linear wrap, linear clamp, point wrap, point clamp) read an 8 x 8
// texture with 4 mips through bindless slots at chosen coordinates inside and outside it and at
// explicit levels of detail, equal to the Vulkan filtering formulas on the CPU (bilinear texels
// with 8-bit sub-texel weights, linear or nearest mips). The texture is read at two slots: a
// driver that takes the sampler of the texture's unit number (lavapipe, with a run-time slot)
// gives every sampler one filter and one address mode unless the layer corrects for it. Lavapipe
// filters 8-bit texels in 8-bit arithmetic, so linear results may sit up to 2 steps off; wrong
// wraps, clamps, weights or mips miss by far more; nearest ones are exact.
TEST_F(GpuPipelineTest, MaterialSamplersMatchTheFilteringFormulas) {
  ASSERT_TRUE(make_device());
  std::vector<u32> code = spirv("sample.comp.spv");
  ASSERT_FALSE(code.empty());
  const u32 W = 8, H = 8, kMips = 4;
  std::vector<u8> texels;
  u32 seed = 99;
  for (u32 m = 0; m < kMips; m++)
    for (u32 i = 0; i < (W >> m) * (H >> m) * 4; i++) {
      seed = seed * 1664525u + 1013904223u;
      texels.push_back((u8)(seed >> 24));
    }
  auto level_base = [&](u32 m) {
    u32 at = 0;
    for (u32 k = 0; k < m; k++) at += (W >> k) * (H >> k) * 4;
    return at;
  };
  GpuTextureMipsDesc md = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, W, H, 1, kMips, texels.data(), texels.size(), 0, "mips"};
  // The same texels at a low slot and, after a few others, at a higher one.
  GpuTexture first = gpu_make_texture_mips(&md);
  GpuTexture fillers[5];
  for (GpuTexture& f : fillers) f = gpu_make_texture_mips(&md);
  GpuTexture later = gpu_make_texture_mips(&md);
  ASSERT_NE(first, 0u);
  ASSERT_NE(later, 0u);
  const f32 uvs[][3] = {{0.375f, 0.625f, 0.0f}, {0.13f, 0.41f, -1.0f}, {0.5f, 0.5f, 0.0f},     {0.9f, 0.07f, 0.25f},
                        {-0.2f, 0.33f, 0.0f},   {1.17f, 0.71f, 0.0f},  {0.62f, -0.4f, 0.75f},   {0.03f, 0.97f, 1.0f},
                        {1.9f, 1.3f, 1.4375f},  {0.31f, 0.77f, 1.5625f}, {0.56f, 0.18f, 2.25f},  {-0.7f, 0.44f, 7.0f}};
  const u32 n = sizeof(uvs) / sizeof(uvs[0]);
  std::vector<f32> coords;
  for (const auto& c : uvs) coords.insert(coords.end(), {c[0], c[1], c[2], 0.0f});
  GpuBuffer in, out;
  make_sample_buffers(coords.data(), 2 * n, 8 * n, &in, &out);
  std::unique_ptr<GpuComputePipelineDesc> cd = sample_desc("sample", code, 16);
  cd->srv_buffers[0].element_stride = 16;
  cd->has_srv_heap = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  frames(2);
  ASSERT_EQ(gpu_texture_is_ready(first), 1u);
  ASSERT_EQ(gpu_texture_is_ready(later), 1u);
  const u32 slots[2] = {gpu_vk_texture(first)->slot, gpu_vk_texture(later)->slot};
  ASSERT_NE(slots[0], slots[1]);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set = sample_bindings(in, out);
  gpu_apply_compute_bindings(set.get());
  for (u32 t = 0; t < 2; t++)
    for (u32 s = 0; s < 4; s++) {
      const u32 root[4] = {slots[t], n, s, (t * 4 + s) * n};
      gpu_set_root_constants(root, 16);
      gpu_dispatch(1, 1, 1);
    }
  std::vector<f32> got;
  ASSERT_EQ(finish_samples(out, 8 * n, &got), 1u);
  auto texel = [&](u32 m, i32 x, i32 y, bool wrap, u32 k) {
    i32 w = (i32)(W >> m), h = (i32)(H >> m);
    if (wrap) {
      x = ((x % w) + w) % w;
      y = ((y % h) + h) % h;
    } else {
      x = x < 0 ? 0 : x >= w ? w - 1 : x;
      y = y < 0 ? 0 : y >= h ? h - 1 : y;
    }
    return texels[level_base(m) + 4 * (y * w + x) + k] / 255.0;
  };
  auto level = [&](u32 m, f64 u, f64 v, bool linear, bool wrap, u32 k) {
    u *= (W >> m), v *= (H >> m);
    if (!linear) return texel(m, (i32)floor(u), (i32)floor(v), wrap, k);
    f64 x = u - 0.5, y = v - 0.5;
    i32 x0 = (i32)floor(x), y0 = (i32)floor(y);
    f64 a = floor((x - x0) * 256.0 + 0.5) / 256.0, b = floor((y - y0) * 256.0 + 0.5) / 256.0;
    return (1 - a) * (1 - b) * texel(m, x0, y0, wrap, k) + a * (1 - b) * texel(m, x0 + 1, y0, wrap, k) +
           (1 - a) * b * texel(m, x0, y0 + 1, wrap, k) + a * b * texel(m, x0 + 1, y0 + 1, wrap, k);
  };
  for (u32 t = 0; t < 2; t++)
    for (u32 s = 0; s < 4; s++) {
      bool linear = s < 2, wrap = s == 0 || s == 2;
      for (u32 i = 0; i < n; i++) {
        f64 d = uvs[i][2] < 0 ? 0.0 : uvs[i][2] > kMips - 1 ? kMips - 1.0 : uvs[i][2];
        for (u32 k = 0; k < 4; k++) {
          f64 want;
          if (!linear) {
            want = level((u32)(ceil(d + 0.5) - 1), uvs[i][0], uvs[i][1], false, wrap, k);
          } else {
            u32 lo = (u32)floor(d), hi = lo + 1 < kMips ? lo + 1 : lo;
            f64 f = floor((d - lo) * 16.0 + 0.5) / 16.0;
            want = (1 - f) * level(lo, uvs[i][0], uvs[i][1], true, wrap, k) + f * level(hi, uvs[i][0], uvs[i][1], true, wrap, k);
          }
          EXPECT_NEAR(got[4 * ((t * 4 + s) * n + i) + k] * 255.0, want * 255.0, linear ? 2.0 : 0.01)
              << "slot " << slots[t] << " sampler " << s << " at " << uvs[i][0] << "," << uvs[i][1] << " lod " << uvs[i][2]
              << " channel " << k;
        }
      }
    }
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  gpu_destroy_texture(first);
  gpu_destroy_texture(later);
  for (GpuTexture f : fillers) gpu_destroy_texture(f);
}

// Cubes live in the bindless cube array under their own numbering. A cube of 4 x 4 faces, each its
// own colour, reads each face's colour along +X, -X, +Y, -Y, +Z and -Z (off-centre, inside the
// face); a cube slot nobody holds reads the default black cube; a destroyed cube's slot comes back
// to the next cube, which then reads its own colours there. Cubes filter linearly with their own
// sampler: at a face's centre a cube of 2 x 2 faces with four different texels per face, in a slot
// past the four material samplers, reads their mean (lavapipe reads texel (0, 0) of the face for
// an image-sampler chosen by a run-time slot unless the program branches per slot).
TEST_F(GpuPipelineTest, CubesSampleThroughTheirBindlessSlot) {
  ASSERT_TRUE(make_device());
  std::vector<u32> code = spirv("sample_cube.comp.spv");
  ASSERT_FALSE(code.empty());
  ASSERT_GE(g_gpu->cube_slot_capacity, 2u);
  const u32 F = 4;
  auto make_cube = [&](const u8 (*colours)[4]) {
    std::vector<u8> faces(6 * F * F * 4);
    for (u32 f = 0; f < 6; f++)
      for (u32 i = 0; i < F * F; i++) memcpy(&faces[(f * F * F + i) * 4], colours[f], 4);
    return gpu_make_cubemap_rgba8(faces.data(), F, false);
  };
  const u8 first_colours[6][4] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                                  {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
  const u8 second_colours[6][4] = {{10, 20, 30, 255},   {40, 50, 60, 255},   {70, 80, 90, 255},
                                   {100, 110, 120, 255}, {130, 140, 150, 255}, {160, 170, 180, 40}};
  // The six faces off-centre, then the six face centres.
  const f32 dirs[12][4] = {{1.0f, 0.3f, -0.2f, 0.0f}, {-2.0f, -0.5f, 0.4f, 0.0f}, {0.25f, 1.0f, 0.1f, 0.0f},
                           {-0.1f, -3.0f, 0.6f, 0.0f}, {0.3f, -0.3f, 1.0f, 0.0f},  {-0.45f, 0.2f, -1.0f, 0.0f},
                           {1.0f, 0.0f, 0.0f, 0.0f},   {-1.0f, 0.0f, 0.0f, 0.0f},  {0.0f, 1.0f, 0.0f, 0.0f},
                           {0.0f, -1.0f, 0.0f, 0.0f},  {0.0f, 0.0f, 1.0f, 0.0f},   {0.0f, 0.0f, -1.0f, 0.0f}};
  GpuTexture blank_2d = gpu_vk_make_test_texture(4, 4, 1, 1, "2d");
  GpuTexture cube = make_cube(first_colours);
  ASSERT_NE(cube, 0u);
  // Fillers put the next cube past slot 3.
  GpuTexture fillers[4];
  for (GpuTexture& f : fillers) f = make_cube(second_colours);
  std::vector<u8> mixed(6 * 2 * 2 * 4);
  for (u32 i = 0; i < mixed.size(); i++) mixed[i] = (u8)(i * 37 + 11);
  GpuTexture texels = gpu_make_cubemap_rgba8(mixed.data(), 2, false);
  ASSERT_NE(texels, 0u);
  const u32 index = gpu_get_texture_cube_srv_index(cube);
  EXPECT_EQ(gpu_get_descriptor_index(cube), index);
  EXPECT_LT(index, g_gpu->cube_slot_capacity);
  EXPECT_EQ(gpu_vk_texture(cube)->slot, g_gpu->slot_capacity + index);
  EXPECT_EQ(gpu_get_texture_cube_srv_index(blank_2d), 0u);
  EXPECT_TRUE(log.has("gpu_get_texture_cube_srv_index: not a cube texture"));
  GpuBuffer in, out;
  make_sample_buffers(&dirs[0][0], 24, 3 * 12, &in, &out);
  std::unique_ptr<GpuComputePipelineDesc> cd = sample_desc("sample_cube", code, 16);
  cd->srv_buffers[0].element_stride = 16;
  cd->has_srv_heap = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(p, 0u);
  std::unique_ptr<GpuComputeBindings> set = sample_bindings(in, out);
  // Samples each listed cube slot along all twelve directions; the texels in 8-bit steps.
  auto run = [&](std::initializer_list<u32> runs, std::vector<f32>* got) {
    gpu_begin_frame();
    gpu_apply_compute_pipeline(p);
    gpu_apply_compute_bindings(set.get());
    u32 k = 0;
    for (u32 slot : runs) {
      const u32 root[4] = {slot, 12, 12 * k++, 0};
      gpu_set_root_constants(root, 16);
      gpu_dispatch(1, 1, 1);
    }
    if (!finish_samples(out, 3 * 12, got)) return false;
    for (f32& v : *got) v *= 255.0f;
    return true;
  };
  frames(2);
  ASSERT_EQ(gpu_texture_is_ready(cube), 1u);
  ASSERT_EQ(gpu_texture_is_ready(texels), 1u);
  const u32 spare = g_gpu->cube_slot_capacity - 1;
  ASSERT_NE(spare, index);
  std::vector<f32> got;
  const u32 mixed_index = gpu_get_texture_cube_srv_index(texels);
  ASSERT_GE(mixed_index, 4u);
  ASSERT_TRUE(run({index, spare, mixed_index}, &got));
  for (u32 d = 0; d < 12; d++)
    for (u32 c = 0; c < 4; c++) {
      EXPECT_NEAR(got[4 * d + c], first_colours[d % 6][c], 0.5f) << "direction " << d << " channel " << c;
      EXPECT_EQ(got[4 * (12 + d) + c], 0.0f) << "free slot, direction " << d;
    }
  for (u32 f = 0; f < 6; f++)
    for (u32 c = 0; c < 4; c++) {
      f32 mean = 0.0f;
      for (u32 t = 0; t < 4; t++) mean += mixed[(f * 4 + t) * 4 + c] / 4.0f;
      EXPECT_NEAR(got[4 * (24 + 6 + f) + c], mean, 2.0f) << "face centre " << f << " channel " << c;
    }
  // Freed: the slot shows the default cube again and, once the GPU is done, serves the next cube.
  gpu_destroy_texture(cube);
  frames(3);
  GpuTexture again = make_cube(second_colours);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(gpu_get_texture_cube_srv_index(again), index);
  frames(2);
  ASSERT_EQ(gpu_texture_is_ready(again), 1u);
  ASSERT_TRUE(run({index}, &got));
  for (u32 d = 0; d < 12; d++)
    for (u32 c = 0; c < 4; c++) EXPECT_NEAR(got[4 * d + c], second_colours[d % 6][c], 0.5f) << "reused slot, direction " << d;
  gpu_destroy_compute_pipeline(p);
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  gpu_destroy_texture(again);
  gpu_destroy_texture(texels);
  for (GpuTexture f : fillers) gpu_destroy_texture(f);
  gpu_vk_destroy_test_texture(blank_2d);
}

// A fragment program samples a bindless texture with the level of detail taken from its
// screen-space derivatives (coordinates growing by `scale` per pixel over a 64 x 64 texture of
// seven single-colour mips) while drawing into a render target, which holds a bindless slot of its
// own: nearest mips pick the rounded level, linear mips blend the two around it, and the
// validation layer sees no image in a layout its descriptor does not name.
TEST_F(GpuPipelineTest, FragmentSamplesTakeTheLevelOfDetailFromDerivatives) {
  ASSERT_TRUE(make_device());
  std::vector<u32> fs_code = spirv("sample_lod.frag.spv");
  ASSERT_FALSE(fs_code.empty());
  const u32 kSize = 64, kMips = 7, kTarget = 16;
  auto colour = [](u32 m, u32 k) { return k == 0 ? 10 + 30 * m : k == 1 ? 250 - 30 * m : k == 2 ? 7 * m : 255; };
  std::vector<u8> texels;
  for (u32 m = 0; m < kMips; m++)
    for (u32 i = 0; i < (kSize >> m) * (kSize >> m); i++)
      for (u32 k = 0; k < 4; k++) texels.push_back((u8)colour(m, k));
  GpuTextureMipsDesc md = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, kSize, kSize, 1, kMips, texels.data(), texels.size(), 0, "lod"};
  GpuTexture tex = gpu_make_texture_mips(&md);
  ASSERT_NE(tex, 0u);
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->name = "lod";
  d->vs_code = vs.data();
  d->vs_code_len = (u32)vs.size() * 4;
  d->fs_code = fs_code.data();
  d->fs_code_len = (u32)fs_code.size() * 4;
  d->no_depth = 1;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  d->push_constants_size = 16;
  d->push_constants_stage = GPU_STAGE_FRAGMENT;
  d->has_srv_heap = 1;
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  GpuRenderTargetDesc td = {};
  td.name = "lod";
  td.width = td.height = kTarget;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  GpuRenderTarget rt = gpu_make_render_target(&td);
  ASSERT_NE(rt, 0u);
  frames(2);
  ASSERT_EQ(gpu_texture_is_ready(tex), 1u);
  const f32 lods[] = {0.0f, 0.4f, 1.0f, 1.25f, 2.0f, 2.75f, 3.3f, 5.6f};  // no ties at x.5
  for (u32 sampler : {0u, 2u}) {
    const bool linear = sampler == 0;
    for (f32 lod : lods) {
      const f32 scale = exp2f(lod) / (f32)kSize;
      u32 root[4] = {gpu_vk_texture(tex)->slot, sampler, 0, 0};
      memcpy(&root[2], &scale, 4);
      GpuPassDesc pass = {};
      pass.render_target = rt;
      gpu_begin_frame();
      gpu_begin_pass(&pass);
      gpu_apply_pipeline(p);
      gpu_set_root_constants(root, 16);
      gpu_draw(3, 1);
      gpu_end_pass();
      gpu_end_frame();
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(rt, 0), 0, 0, 4);
      ASSERT_EQ(px.size(), (size_t)kTarget * kTarget * 4);
      for (u32 k = 0; k < 4; k++) {
        f64 want;
        if (!linear) {
          want = colour((u32)(ceilf(lod + 0.5f) - 1), k);
        } else {
          u32 lo = (u32)floorf(lod), hi = lo + 1 < kMips ? lo + 1 : lo;
          f64 f = lod - lo;
          want = (1 - f) * colour(lo, k) + f * colour(hi, k);
        }
        for (u32 i = 0; i < kTarget * kTarget; i++)
          ASSERT_NEAR(px[4 * i + k], want, linear ? 2.5 : 0.0) << "sampler " << sampler << " lod " << lod << " channel " << k << " pixel " << i;
      }
    }
  }
  gpu_destroy_pipeline(p);
  gpu_destroy_render_target(rt);
  gpu_destroy_texture(tex);
}

// A program that declares the program constant draws with the variant of the device's value: set
// before the pipeline is applied, and set again between two draws of one pass (the blend adds
// both draws); the variants are made once per value and the pipeline's own value makes none; a
// program without the constant makes none either.
TEST_F(GpuPipelineTest, ProgramConstantPicksTheVariantOfTheDevicesValue) {
  ASSERT_TRUE(make_device());
  std::vector<u32> cfs = spirv("program_constant.frag.spv"), tfs = spirv("triangle.frag.spv");
  ASSERT_FALSE(cfs.empty());
  std::unique_ptr<GpuPipelineDesc> d = desc(1);
  d->name = "program constant";
  d->multiview_fs_code = nullptr;
  d->multiview_fs_code_len = 0;
  d->fs_code = cfs.data();
  d->fs_code_len = (u32)cfs.size() * 4;
  d->blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD};
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  d->fs_code = tfs.data();
  d->fs_code_len = (u32)tfs.size() * 4;
  d->push_constants_size = 16;
  d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
  GpuPipeline plain = gpu_make_pipeline(d.get());
  ASSERT_NE(plain, 0u);
  GpuRenderTarget t = target(1);
  struct Case {
    u32 first, second;  // the value at the apply, the value of a second draw (none when equal)
    u8 rgb[3];
  } cases[] = {{0, 0, {0, 0, 0}}, {1, 1, {255, 0, 0}}, {2, 4, {0, 255, 255}}, {1, 2, {255, 255, 0}}, {4, 4, {0, 0, 255}}};
  for (const Case& c : cases) {
    GpuPassDesc pass = {};
    pass.render_target = t;
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    gpu_set_program_constant(c.first);
    gpu_apply_pipeline(p);
    gpu_draw(3, 1);
    if (c.second != c.first) {
      gpu_set_program_constant(c.second);
      gpu_draw(3, 1);
    }
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
    ASSERT_EQ(px.size(), 64u);
    for (u32 i = 0; i < 16; i++)
      for (u32 k = 0; k < 3; k++) ASSERT_EQ(px[4 * i + k], c.rgb[k]) << "values " << c.first << ", " << c.second << " pixel " << i;
  }
  EXPECT_EQ(gpu_pipeline_constant_variant_count(p), 3u);  // 1, 2 and 4; 0 is its own
  EXPECT_EQ(gpu_program_constant(), 4u);
  gpu_set_program_constant(7);
  GpuPassDesc pass = {};
  pass.render_target = t;
  gpu_begin_frame();
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(plain);
  gpu_draw(3, 1);
  gpu_end_pass();
  gpu_end_frame();
  EXPECT_EQ(gpu_pipeline_constant_variant_count(plain), 0u);
  gpu_set_program_constant(0);
  gpu_destroy_pipeline(p);
  gpu_destroy_pipeline(plain);
  gpu_destroy_render_target(t);
}

// A pipeline reading the program constant whose description names no value is made for the
// device's value at its making (no variant while that value draws, one for another); a value the
// description names is its own whatever the device's value.
TEST_F(GpuPipelineTest, ProgramConstantOfTheDeviceMakesThePipeline) {
  ASSERT_TRUE(make_device());
  std::vector<u32> cfs = spirv("program_constant.frag.spv");
  ASSERT_FALSE(cfs.empty());
  std::unique_ptr<GpuPipelineDesc> d = desc(1);
  d->name = "program constant of the device";
  d->multiview_fs_code = nullptr;
  d->multiview_fs_code_len = 0;
  d->fs_code = cfs.data();
  d->fs_code_len = (u32)cfs.size() * 4;
  gpu_set_program_constant(2);
  GpuPipeline unnamed = gpu_make_pipeline(d.get());
  d->program_constant = 4;
  GpuPipeline named = gpu_make_pipeline(d.get());
  ASSERT_NE(unnamed, 0u);
  ASSERT_NE(named, 0u);
  GpuRenderTarget t = target(1);
  struct Case {
    GpuPipeline pipeline;
    u32 value;
    u8 rgb[3];
    u32 variants;  // the pipeline's variants after the draw
  } cases[] = {{unnamed, 2, {0, 255, 0}, 0}, {named, 4, {0, 0, 255}, 0}, {unnamed, 0, {0, 0, 0}, 1}, {named, 2, {0, 255, 0}, 1}};
  for (const Case& c : cases) {
    GpuPassDesc pass = {};
    pass.render_target = t;
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    gpu_set_program_constant(c.value);
    gpu_apply_pipeline(c.pipeline);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
    ASSERT_EQ(px.size(), 64u);
    for (u32 i = 0; i < 16; i++)
      for (u32 k = 0; k < 3; k++) ASSERT_EQ(px[4 * i + k], c.rgb[k]) << "value " << c.value << " pixel " << i;
    EXPECT_EQ(gpu_pipeline_constant_variant_count(c.pipeline), c.variants) << "value " << c.value;
  }
  gpu_set_program_constant(0);
  gpu_destroy_pipeline(unnamed);
  gpu_destroy_pipeline(named);
  gpu_destroy_render_target(t);
}
