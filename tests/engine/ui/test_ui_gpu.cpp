// The UI's GPU buffers on lavapipe with the validation layer: made at creation with the white
// texture, appended to per GPU frame, replaced by larger ones at a later GPU frame.
#include <gtest/gtest.h>

#include <sched.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_util.h"
#include "engine/ui/ui_gpu.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "engine/ui/ui_internal.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// lavapipe and the validation layer keep allocations of their own to the end of the process; kept
// loaded so that the leak report can name them.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

class UIGpuTest : public GpuDeviceTest {};

TEST_F(UIGpuTest, BuffersAreMadeAppendedAndReplacedWhenGrown) {
  ASSERT_TRUE(make_device()) << error_text;
  UISystem* ui = ui_create(nullptr, nullptr);
  ASSERT_TRUE(ui->initialised);
  EXPECT_NE(ui->white_texture, 0u);
  const UIGpuBuffer* quads = ui_gpu_buffer(ui, UI_BUFFER_QUAD);
  ASSERT_NE(quads->handle, 0u);
  EXPECT_EQ(gpu_buffer_capacity(quads->handle), 8192u * 160u);
  EXPECT_NE(ui_gpu_buffer(ui, UI_BUFFER_CLIP_PATH)->handle, 0u);
  std::vector<UIQuadInstance> staged(8192);
  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui_end_frame(ui);
  UIDrawRange a = {0, 8192, 0, 0, 0}, b = {0, 1, 0, 0, 0};
  EXPECT_TRUE(ui_upload_quad_range(ui, &a, staged.data()));
  EXPECT_FALSE(ui_upload_quad_range(ui, &b, staged.data()));
  u64 old = quads->handle;
  ui_gpu_buffers_update(ui);  // same GPU frame: the buffer is in use, nothing grows
  EXPECT_EQ(quads->handle, old);
  gpu_end_frame();
  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui_end_frame(ui);
  EXPECT_NE(quads->handle, old);
  EXPECT_EQ(quads->capacity, 16384u);
  EXPECT_EQ(gpu_buffer_capacity(quads->handle), 16384u * 160u);
  UIDrawRange c = {0, 8192, 0, 0, 0}, d = {0, 8192, 0, 0, 0};
  EXPECT_TRUE(ui_upload_quad_range(ui, &c, staged.data()));
  EXPECT_TRUE(ui_upload_quad_range(ui, &d, staged.data()));
  gpu_end_frame();
  EXPECT_TRUE(log.has("ui: grew quad buffer to 16384 elements"));
  ui_gpu_release(ui);
}

// Until a variant has compiled its batches draw with variant 0 ("ui_quad"), which handles every
// quad feature; a compiled variant draws its own batches.
TEST_F(UIGpuTest, UncompiledVariantsFallBackToTheGeneralPipeline) {
  ASSERT_TRUE(make_device()) << error_text;
  gpu_compile_hold(1);
  UISystem* ui = ui_create(nullptr, nullptr);
  UIDrawBatch batch = {};
  batch.kind = UI_BATCH_QUADS;
  for (u32 v = 1; v < UI_QUAD_VARIANTS; v++) {
    EXPECT_EQ(gpu_pipeline_status(ui->quad_pipelines[v]), 0u);
    batch.variant = v;
    EXPECT_EQ(ui_batch_pipeline(ui, &batch, false), ui->quad_pipelines[0]) << v;
  }
  gpu_compile_hold(0);
  while (gpu_pipelines_pending()) sched_yield();
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++) {
    ASSERT_EQ(gpu_pipeline_status(ui->quad_pipelines[v]), 1u) << v;
    batch.variant = v;
    EXPECT_EQ(ui_batch_pipeline(ui, &batch, false), ui->quad_pipelines[v]) << v;
  }
  batch.kind = UI_BATCH_GLYPHS;
  EXPECT_EQ(ui_batch_pipeline(ui, &batch, false), 0u) << "glyph programs come with text";
  ui_gpu_release(ui);
}

// Cooked font pages are asset files: a page whose pixel array is of the wrong element type or
// size, lies outside the blob or does not fill the page is refused with one error naming the
// asset, and no texture; a sound page, and an empty one, give a texture.
TEST_F(UIGpuTest, FontPagesAreCheckedBeforeTheirTexture) {
  ASSERT_TRUE(make_device()) << error_text;
  struct Page {
    u8 root[88];
    u8 pixels[64];
  };
  auto page = [](u32 typehash, u32 type_size, u32 size, i32 offset) {
    Page p = {};
    u32 words[4] = {4, 4, 4, 0};  // page index, width, height, glyph count
    memcpy(p.root + 56, words, 16);
    BlobPtr px = {offset, size, type_size, typehash};
    memcpy(p.root + 72, &px, sizeof(px));
    for (u32 i = 0; i < 64; i++) p.pixels[i] = (u8)(i * 3);
    return p;
  };
  const u32 u8_hash = reflect_typehash("u8");
  struct Case {
    const char* name;
    Page page;
    bool ok;
  } cases[] = {
      {"fonts/sound.qxa", page(u8_hash, 1, 64, 16), true},
      {"fonts/empty.qxa", page(u8_hash, 1, 0, 16), true},
      {"fonts/floats.qxa", page(reflect_typehash("f32"), 4, 64, 16), false},
      {"fonts/ragged.qxa", page(u8_hash, 4, 6, 16), false},
      {"fonts/outside.qxa", page(u8_hash, 1, 64, 64), false},
      {"fonts/backwards.qxa", page(u8_hash, 1, 64, -80), false},
      {"fonts/short.qxa", page(u8_hash, 1, 60, 16), false},
  };
  for (const Case& c : cases) {
    u64 texture = ui_font_page_texture(&c.page, sizeof(c.page), c.name);
    EXPECT_EQ(texture != 0, c.ok) << c.name;
    EXPECT_EQ(log.count(std::string("ui: font page ") + c.name + " refused"), c.ok ? 0u : 1u) << c.name;
    if (texture) gpu_destroy_texture(texture);
  }
  EXPECT_EQ(ui_font_page_texture(&cases[0].page, 40, "fonts/cut.qxa"), 0u);
  EXPECT_TRUE(log.has("ui: font page fonts/cut.qxa refused"));
}
