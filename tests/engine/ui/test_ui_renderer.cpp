// The UI drawn by the renderer: a renderer on lavapipe (validation on) with the feature "ui"
// registered draws a frame's UI over its output in the OVERLAY phase, with pipelines made for
// the overlay pass's attachments.
#include <gtest/gtest.h>

#include <sched.h>

#include <vector>

#include "engine/rendering/renderer_child.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"

namespace {

// Takes one red box from its declaration to pixels in a render target and checks where it landed.
// declare_frame lays out a 64 x 48 panel whose padding of 10 puts the box at x 10 to 40 and y 10
// to 30. The test declares and draws that frame twice, waiting for the pipelines in between, then
// reads the target back and samples one pixel inside the box and two outside.
void declare_frame(UISystem* ui) {
  ui_begin_frame(ui, nullptr, 1.0f / 60);
  // Set after ui_begin_frame, which got no input here; scale 1 and matching layout dimensions make
  // one layout unit one pixel of the target.
  ui->scale = 1, ui->width = 64, ui->height = 48;
  lay_set_layout_dimensions(64, 48);
  UIElementDesc panel = {};
  panel.id = ui_id("RendererPanel");
  panel.width = UISizingAxis{64, 64, LAY_SIZING_FIXED};
  panel.height = UISizingAxis{48, 48, LAY_SIZING_FIXED};
  panel.padding_left = panel.padding_top = 10;
  lay_open_element();
  ui_configure(&panel);
  UIElementDesc box = {};
  box.id = ui_id("RendererBox");
  box.width = UISizingAxis{30, 30, LAY_SIZING_FIXED};
  box.height = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  box.background_color = UIColor{255, 0, 0, 255};
  lay_open_element();
  ui_configure(&box);
  lay_close_element();
  lay_close_element();
  ui_end_frame(ui);
}

TEST(UIRenderer, FeatureDrawsTheFrameOverTheOutput) {
  int fails = renderer_child([] {
    GpuRenderTargetDesc od = {};
    od.name = "ui test output";
    od.width = 64;
    od.height = 48;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    GpuRenderTarget output = gpu_make_render_target(&od);
    RendererInitDesc rd = {};
    rd.output_target = output;
    rd.output_width = 64;
    rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    CK(r != nullptr);
    UISystem* ui = ui_create(nullptr, nullptr);
    CK(ui_register_render_feature(ui, r) != 0);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 1, 5};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_GPU_WRITE;
    bd.size = 64 * 48 * 4;
    bd.allow_readback = 1;
    GpuBuffer readback = gpu_make_buffer(&bd);
    // The first overlay makes the feature's pipelines (compiled on the GPU layer's threads); the
    // frame after they are ready draws the UI.
    gpu_begin_frame();
    declare_frame(ui);
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    while (gpu_pipelines_pending()) sched_yield();
    // Sampled before the second frame, because only a pipeline that is ready by now can draw the
    // box in it.
    bool drawn = ui->feature_pipelines[0] && gpu_pipeline_status(ui->feature_pipelines[0]) == 1;
    gpu_begin_frame();
    declare_frame(ui);
    renderer_draw_frame(r, &fr);
    // Queued after the draw and within the same GPU frame, so the copy holds the finished image.
    gpu_queue_target_read(output, readback);
    gpu_end_frame();
    CK(drawn);
    std::vector<u8> px(64 * 48 * 4);
    bool read = false;
    // The data may not be available at once: up to four tries, each after a wait for the GPU, with
    // an empty frame submitted between them.
    for (u32 i = 0; i < 4 && !read; i++) {
      gpu_wait_idle();
      read = gpu_get_buffer_read(readback, 0, px.data(), (u32)px.size()) != 0;
      if (!read) {
        gpu_begin_frame();
        gpu_end_frame();
      }
    }
    CK(read);
    // Rows are tightly packed at four bytes a pixel: (25, 20) starts at byte (20 * 64 + 25) * 4 =
    // 5220.
    auto at = [&](u32 x, u32 y) { return &px[(y * 64 + x) * 4]; };
    const u8* inside = at(25, 20);
    CK(inside[0] == 255 && inside[1] == 0 && inside[2] == 0);
    // Lies in the panel's padding. The test only demands that it is not pure red, as the colour
    // behind the UI is not fixed here.
    const u8* outside = at(5, 5);
    CK(!(outside[0] == 255 && outside[1] == 0 && outside[2] == 0));
    // Five pixels past the box's right edge at 40, on the same row as the inside sample, so a box
    // drawn too wide is noticed.
    const u8* right = at(45, 20);
    CK(!(right[0] == 255 && right[1] == 0 && right[2] == 0));
    ui_gpu_release(ui);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
