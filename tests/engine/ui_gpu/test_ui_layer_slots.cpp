// Layer slots on lavapipe (validation layer on): a frame with two layer groups makes two layer
// targets; while later frames need only one, the second slot keeps its target for 120 unused
// frames and releases it on the 121st. A group that needs the slot again gets a fresh target. A
// dropped batch invalidates every layer for the next frame.
#include <gtest/gtest.h>

#include <sched.h>

#include "engine/gpu/gpu_test_util.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_layer.h"
#include "engine/ui/ui_test_card.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

constexpr f32 kSize = 128;

UIElementDesc box(const char* name, f32 w, f32 h, UIColor color) {
  UIElementDesc d = {};
  d.id = ui_id(name);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = color;
  return d;
}

void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// A quad under an image; with `split`, a second quad lies on the image, which ends the first
// layer group and starts another.
void declare(bool split, u64 image) {
  lay_open_element();
  UIElementDesc root = box("SlotRoot", kSize, kSize, UIColor{});
  ui_configure(&root);
  leaf(box("SlotUnder", 60, 60, UIColor{10, 20, 30, 255}));
  lay_open_element();
  UIElementDesc img = box("SlotImage", 40, 40, UIColor{});
  img.image_data = (void*)(uintptr_t)image;
  ui_configure(&img);
  if (split) leaf(box("SlotOver", 20, 20, UIColor{200, 20, 30, 255}));
  lay_close_element();
  lay_close_element();
}

}  // namespace

class UILayerSlotsGpuTest : public GpuDeviceTest {};

TEST_F(UILayerSlotsGpuTest, AnUnusedSlotKeepsItsTargetFor120FramesAndReleasesItOnThe121st) {
  ASSERT_TRUE(make_device()) << error_text;
  UISystem* ui = ui_create(nullptr, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  ASSERT_TRUE(ui_layer_pipelines_ready(ui));
  GpuRenderTargetDesc rd = {};
  rd.name = "ui layer slots";
  rd.width = rd.height = (u32)kSize;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  UILayerCache* c = ui_layer_cache(ui);
  gpu_begin_frame();
  ASSERT_NE(ui_test_card_image(ui), 0u);
  gpu_end_frame();
  gpu_wait_idle();

  auto frame = [&](bool split) {
    gpu_begin_frame();
    ui_begin_frame(ui, nullptr, 0.016f);
    ui->scale = 1;
    ui->width = ui->height = kSize;
    lay_set_layout_dimensions(kSize, kSize);
    declare(split, ui_test_card_image(ui));
    ui_end_frame(ui);
    ui_render_layers(ui);
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    ui_set_draw_region(ui, kSize, kSize, 0, 0);
    ui->in_overlay = 1;
    ui_render_overlay(ui);
    ui->in_overlay = 0;
    gpu_end_pass();
    gpu_end_frame();
  };

  frame(true);
  ASSERT_EQ(c->layer_count, 2u);
  ASSERT_NE(c->target[0], 0u);
  ASSERT_NE(c->target[1], 0u);
  u64 second = c->target[1];
  for (u32 unused = 1; unused <= 120; unused++) {
    frame(false);
    ASSERT_EQ(c->layer_count, 1u);
    ASSERT_EQ(c->target[1], second) << "released after only " << unused << " unused frames";
  }
  EXPECT_NE(c->target[0], 0u) << "the slot in use keeps its target";
  frame(false);
  EXPECT_EQ(c->target[1], 0u) << "the 121st unused frame releases the slot's target";
  EXPECT_NE(c->target[0], 0u);

  frame(true);
  EXPECT_EQ(c->layer_count, 2u);
  EXPECT_NE(c->target[1], 0u) << "a group needing the slot again gets a new target";
  gpu_wait_idle();
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
}

// A batch the quad buffer drops leaves its layer short: the next frame redraws every layer whole
// (the buffer has grown by then), and the frame after it redraws nothing.
TEST_F(UILayerSlotsGpuTest, ADroppedBatchRedrawsEveryLayerWholeNextFrame) {
  ASSERT_TRUE(make_device()) << error_text;
  UIInitDesc desc = {};
  desc.initial_quad_instances = 2;  // the first frame's three quads do not fit
  UISystem* ui = ui_create(&desc, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  ASSERT_TRUE(ui_layer_pipelines_ready(ui));
  GpuRenderTargetDesc rd = {};
  rd.name = "ui layer drops";
  rd.width = rd.height = (u32)kSize;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  UILayerCache* c = ui_layer_cache(ui);
  auto frame = [&] {
    gpu_begin_frame();
    ui_begin_frame(ui, nullptr, 0.016f);
    ui->scale = 1;
    ui->width = ui->height = kSize;
    lay_set_layout_dimensions(kSize, kSize);
    lay_open_element();
    UIElementDesc root = box("DropRoot", kSize, kSize, UIColor{});
    ui_configure(&root);
    leaf(box("DropA", 30, 30, UIColor{10, 20, 30, 255}));
    leaf(box("DropB", 30, 30, UIColor{40, 20, 30, 255}));
    leaf(box("DropC", 30, 30, UIColor{70, 20, 30, 255}));
    lay_close_element();
    ui_end_frame(ui);
    ui_render_layers(ui);
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    ui_set_draw_region(ui, kSize, kSize, 0, 0);
    ui->in_overlay = 1;
    ui_render_overlay(ui);
    ui->in_overlay = 0;
    gpu_end_pass();
    gpu_end_frame();
  };
  frame();
  ASSERT_GT(ui->stats.dropped_batches, 0u) << "the first frame drops its layer's batch";
  u64 drops = ui->stats.dropped_batches;
  u32 whole = c->stats.whole_invalid;
  frame();
  EXPECT_EQ(ui->stats.dropped_batches, drops) << "the grown buffer holds the second frame";
  EXPECT_EQ(c->stats.whole_invalid, whole + c->layer_count) << "every layer redrawn whole after the drop";
  EXPECT_GT(c->stats.frame_area, 0.0);
  frame();
  EXPECT_EQ(c->stats.frame_area, 0.0) << "then an unchanged frame redraws nothing";
  gpu_wait_idle();
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
}
