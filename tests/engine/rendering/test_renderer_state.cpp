// Small start-up services without a device: the multi-view rule of pipeline descriptions, the
// texture LOD bias, the per-view texture kind and the sRGB transfer.
#include <math.h>

#include "lib/formats/formats_types.h"
#include "renderer_test_util.h"

namespace {

TEST(RendererState, PipelineViewCount) {
  RenderLogCapture log;
  log.install();
  GpuPipelineDesc d = {};
  d.name = "lit";
  d.uniform_block_count = 2;
  d.uniform_blocks[0].name_hash = reflect_typehash("_SceneParams");
  d.uniform_blocks[0].size = 880;
  d.uniform_blocks[1].name_hash = reflect_typehash("Other");
  d.uniform_blocks[1].size = 16;
  pipeline_set_view_count(&d, 1);
  EXPECT_EQ(d.view_count, 0u);
  // Mono code in a 2-view pass: logged, the block unchanged.
  pipeline_set_view_count(&d, 2);
  EXPECT_EQ(d.view_count, 2u);
  EXPECT_EQ(d.uniform_blocks[0].size, 880u);
  EXPECT_TRUE(log.has("renderer: pipeline lit draws in a 2 view pass with a mono _SceneParams (load its QX_MULTIVIEW variant)"));
  // With multi-view code the scene block grows to one record per view.
  static const u32 words[1] = {0};
  d.multiview_vs_code = words;
  d.multiview_vs_code_len = 4;
  log.lines.clear();
  pipeline_set_view_count(&d, 2);
  EXPECT_EQ(d.uniform_blocks[0].size, 1760u);
  EXPECT_EQ(d.uniform_blocks[1].size, 16u);
  EXPECT_FALSE(log.has("mono _SceneParams"));
  // A shader that reads the view index itself is left alone.
  GpuPipelineDesc v = d;
  v.uniform_blocks[0].size = 880;
  v.uses_view_index = 1;
  pipeline_set_view_count(&v, 2);
  EXPECT_EQ(v.uniform_blocks[0].size, 880u);
  log.remove();
}

static u32 taa_enabled = 1;

TEST(RendererState, LodBias) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  r->output_width = 1920;
  r->output_height = 1080;
  r->render_width = 1280;
  renderer_update_lod_bias(r);
  EXPECT_NEAR(r->texture_lod_bias, log2f(1280.0f / 1920.0f), 1e-6f);
  EXPECT_EQ(r->scene_dirty, 1u);
  r->scene_dirty = 0;
  renderer_update_lod_bias(r);
  EXPECT_EQ(r->scene_dirty, 0u);  // unchanged: not marked
  // A jitter source with active temporal anti-aliasing sharpens by half a mip; a given temporal
  // bias replaces that.
  RendererFeatureDesc f = {};
  f.name = "qx_taa";
  f.user_data = &taa_enabled;
  r->jitter_feature = renderer_add_feature(r, &f);
  renderer_update_lod_bias(r);
  EXPECT_NEAR(r->texture_lod_bias, log2f(1280.0f / 1920.0f) - 0.5f, 1e-6f);
  r->temporal_mip_bias = -1.0f;
  r->temporal_mip_bias_set = 1;
  renderer_update_lod_bias(r);
  EXPECT_NEAR(r->texture_lod_bias, log2f(1280.0f / 1920.0f) - 1.0f, 1e-6f);
  // Removing the jitter source drops the temporal term.
  renderer_remove_feature(r, r->jitter_feature);
  EXPECT_NEAR(r->texture_lod_bias, log2f(1280.0f / 1920.0f), 1e-6f);
  r->render_width = 1920;
  renderer_update_lod_bias(r);
  EXPECT_EQ(r->texture_lod_bias, 0.0f);
  arena_destroy(a);
}

TEST(RendererState, ViewTextureKindAndSrgb) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  EXPECT_EQ(renderer_view_texture_kind(r), (u8)GPU_TEXTURE_2D);
  r->view_count = 2;
  EXPECT_EQ(renderer_view_texture_kind(r), (u8)GPU_TEXTURE_2D_ARRAY);
  r->output_mode = RENDERER_OUTPUT_TILE;
  EXPECT_EQ(renderer_view_texture_kind(r), (u8)GPU_TEXTURE_2D);
  EXPECT_EQ(renderer_gbuffer_enabled(r), 0);
  r->render_mode = RENDERER_MODE_TAAU;
  EXPECT_EQ(renderer_gbuffer_enabled(r), 1);
  EXPECT_NEAR(renderer_srgb_to_linear(0.04045f), 0.04045f / 12.92f, 1e-7f);
  EXPECT_NEAR(renderer_srgb_to_linear(1.0f), 1.0f, 1e-6f);
  renderer_request_resize(r);
  EXPECT_EQ(r->size_dirty, 1u);
  arena_destroy(a);
}

}  // namespace
