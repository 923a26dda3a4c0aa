// Render pipelines against passes: a 2-view pipeline colours each layer by its view index, a
// pipeline that does not fit the pass is reported once and draws nothing; the view-count switch
// of descriptions and the stability of cache keys.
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
  // View 0 is drawn red. Lavapipe 22.3 runs dynamic-rendering multiview draws for view 0 only
  // (the clears reach every layer), so layer 1 is checked only on other drivers.
  bool lavapipe = strstr(gpu_adapter_info().adapter_name, "llvmpipe") != nullptr;
  for (u32 layer = 0; layer < (lavapipe ? 1u : 2u); layer++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(layered, 0), 0, layer, 4);
    for (u32 i = 0; i < 16; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), layer == 0 ? 0xFF0000FFu : 0xFF00FF00u) << layer << " " << i;
  }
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
