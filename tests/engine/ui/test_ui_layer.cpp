// Offscreen UI layers: groups and layer budget, damage from the item diff (counted without a
// device), and on lavapipe with the validation layer: an unchanged frame redraws nothing, a changed
// button redraws only its rectangle, the layered picture equals the direct one, an unused layer
// slot is released after 120 frames and a dropped batch makes the next frame redraw whole.
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_test_util.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_layer.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"
#include "engine/ui/ui_font_test_util.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// LeakSanitizer calls this hook by name at start-up to get its options, so the suppression list
// applies without an environment variable.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
// RTLD_NODELETE keeps the driver and the validation layer mapped after the Vulkan loader closes
// them. The leak report at process exit can then still name the library a stack frame belongs to,
// which the suppressions need in order to match.
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

// Minimum and maximum of both axes are the same value, so layout can neither grow nor shrink the
// box. The index is part of the id, which lets a loop declare many boxes under one name. Callers
// that pass 0, 0 replace the axes with a FIT sizing before configuring.
UIElementDesc box(const char* name, u32 index, f32 w, f32 h, UIColor color) {
  UIElementDesc d = {};
  d.id = ui_idi(name, index);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = color;
  return d;
}

// An element without children. It becomes a child of whichever element is open at the time, so the
// call has to stand between the parent's ui_configure and its close.
void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// A panel of six buttons at (20, 20), 60 x 30 with gaps of 10; button `hot` is lighter.
void buttons(u32 hot) {
  // The panel's size follows from its content: 20 + 6 x 60 + 5 x 10 + 20 = 450 wide and 20 + 30 +
  // 20 = 70 high. Button i starts at x = 20 + 70 i. The area checks in the tests rest on these
  // numbers, so a change here must be carried over to them.
  lay_open_element();
  UIElementDesc panel = box("LayerPanel", 0, 0, 0, UIColor{30, 32, 40, 255});
  panel.width = panel.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  panel.padding_left = panel.padding_top = panel.padding_right = panel.padding_bottom = 20;
  panel.child_gap = 10;
  ui_configure(&panel);
  for (u32 i = 0; i < 6; i++) {
    UIElementDesc b = box("LayerButton", i, 60, 30, i == hot ? UIColor{220, 120, 60, 255} : UIColor{70, 90, 140, 255});
    b.corner_radius = UICornerRadii{6, 6, 6, 6};
    leaf(b);
  }
  lay_close_element();
}

// Scale and size are written after ui_begin_frame and before `declare`, so the declaration and
// ui_end_frame both work with fixed values whatever the begin call set. The expected pixel
// rectangles hold only at scale 1. Nothing is drawn here: the caller goes on with ui_render_layers
// and then ui_render_overlay.
template <typename F>
void layout(UISystem* ui, F declare, f32 w = 800, f32 h = 450) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1;
  ui->width = w, ui->height = h;
  lay_set_layout_dimensions(w, h);
  declare();
  ui_end_frame(ui);
}

}  // namespace

// Without a device the layered path keeps its books (groups, damage, idle slots) and draws nothing.
TEST(UILayerBooks, GroupsDamageAndIdleSlots) {
  UISystem* ui = ui_create(nullptr, nullptr);
  UILayerCache* c = ui_layer_cache(ui);
  c->without_gpu = 1;
  // One complete layered frame: ui_render_layers sorts the items into layers and counts the
  // damage, then ui_render_overlay finishes the frame. The frame_ counters describe the latest
  // frame, so they are checked before the next call.
  auto frame = [&](u32 hot, f32 w = 800) {
    layout(ui, [&] { buttons(hot); }, w);
    ui_render_layers(ui);
    EXPECT_TRUE(c->prepared);
    ui_render_overlay(ui);
  };
  frame(0);
  ASSERT_EQ(c->layer_count, 1u);
  // 450 rounds up to 512 (8 x 64) and 70 rounds up to 128 (2 x 64). The first frame has no earlier
  // content to compare with, so the whole snapped rectangle counts as redrawn.
  EXPECT_EQ(c->stats.frame_area, 512.0 * 128.0) << "the panel (450 x 70 at 0, 0) snapped to the 64-pixel grid";
  frame(0);
  EXPECT_EQ(c->stats.frame_rects, 0u);
  EXPECT_EQ(c->stats.frame_area, 0.0);
  EXPECT_EQ(c->stats.frame_composites, 1u);
  // Each damage rectangle is the 60 x 30 button with two more pixels in both directions. The panel
  // behind the buttons is the same as before and adds no rectangle of its own.
  frame(2);  // button 0 back to plain, button 2 lit: two rectangles of 62 x 32
  EXPECT_EQ(c->stats.frame_rects, 2u);
  EXPECT_EQ(c->stats.frame_area, 2 * 62.0 * 32.0);
  // This counter runs on across frames, unlike the frame_ ones, so the test takes its value first
  // and checks the increase.
  u32 invalid = c->stats.whole_invalid;
  frame(2, 700);
  EXPECT_EQ(c->stats.whole_invalid, invalid + 1) << "a resize redraws every layer whole";

  // An image between two quads: the second quad lies on the image and starts a new group.
  layout(ui, [] {
    lay_open_element();
    UIElementDesc root = box("Stack", 0, 200, 200, UIColor{});
    ui_configure(&root);
    leaf(box("Under", 0, 100, 100, UIColor{10, 20, 30, 255}));
    lay_open_element();
    UIElementDesc img = box("Image", 0, 50, 50, UIColor{});
    // With without_gpu set nothing is sampled, so any nonzero value will do as an image handle.
    img.image_data = (void*)(uintptr_t)0x55;
    ui_configure(&img);
    leaf(box("Over", 0, 30, 30, UIColor{200, 20, 30, 255}));
    lay_close_element();
    lay_close_element();
  });
  ui_render_layers(ui);
  // "Under" goes into the first group. The image draws directly, and "Over" must appear on top of
  // it, so it cannot join a group that is composited before the image. That makes two groups with
  // a layer each.
  EXPECT_EQ(c->group_count, 2u);
  EXPECT_EQ(c->layer_count, 2u);
  ui_render_overlay(ui);

  // 33 groups, each a quad over the image before it: the 33rd draws directly.
  layout(ui, [] {
    // Each cell puts a quad on its own image, so quad i cannot share a group with quad i - 1:
    // image i has to be drawn between them. The row is 33 x 20 = 660 wide and fits the 800 of the
    // layout.
    lay_open_element();
    UIElementDesc row = box("Row", 0, 0, 0, UIColor{});
    row.width = row.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
    ui_configure(&row);
    for (u32 i = 0; i < 33; i++) {
      lay_open_element();
      UIElementDesc img = box("CellImage", i, 20, 20, UIColor{});
      img.image_data = (void*)(uintptr_t)0x55;
      ui_configure(&img);
      leaf(box("CellQuad", i, 10, 10, UIColor{90, 90, 90, 255}));
      lay_close_element();
    }
    lay_close_element();
  });
  ui_render_layers(ui);
  EXPECT_EQ(c->layer_count, 32u);
  const UIWalkResult* r = ui_walk_result(ui);
  u32 direct_quads = 0;
  // The texture test keeps batches bound to an image's texture out of the count, since images draw
  // directly in this scene too. What remains are plain quads that found no layer.
  for (u32 i = 0; i < r->batch_count; i++) direct_quads += r->batches[i].kind == UI_BATCH_QUADS && r->batches[i].direct && r->batches[i].texture == UI_WHITE_TEXTURE;
  EXPECT_EQ(direct_quads, 1u) << "the 33rd group's quad";
  ui_render_overlay(ui);

  // 140 boxes all recoloured: a diff past 128 edits redraws the layer whole.
  auto grid = [](u8 red) {
    // `red` is captured by value because the returned lambda runs after grid() has ended and its
    // parameter is gone.
    return [red] {
      lay_open_element();
      UIElementDesc g = box("Grid", 0, 700, 400, UIColor{});
      g.layout_direction = LAY_LEFT_TO_RIGHT;
      ui_configure(&g);
      for (u32 i = 0; i < 140; i++) leaf(box("GridCell", i, 4, 4, UIColor{(f32)red, 40, 40, 255}));
      lay_close_element();
    };
  };
  // The second frame repeats the first and has no edits; the third changes the colour of all 140
  // cells, more than the 128 a diff may hold. The expected total of 1 covers the whole test, so
  // swapping the 33-cell row for this grid must not count as an overflowing diff either.
  for (u8 red : {10, 10, 200}) {
    layout(ui, grid(red));
    ui_render_layers(ui);
    ui_render_overlay(ui);
  }
  EXPECT_EQ(c->stats.whole_diff, 1u);
}

class UILayerGpuTest : public GpuDeviceTest {};

// Draws a frame of `hot` (layered or direct) into an sRGB target and reads it back.
static std::vector<u8> picture(UISystem* ui, GpuRenderTarget target, GpuBuffer readback, u32 hot, bool layered) {
  gpu_begin_frame();
  layout(ui, [&] { buttons(hot); });
  ui_layering_set(ui, layered);
  ui_render_layers(ui);
  GpuPassDesc pass = {};
  pass.render_target = target;
  pass.clear_color[3] = 1;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, 800, 450, 0, 0);
  ui->in_overlay = 1;
  ui_render_overlay(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  gpu_queue_target_read(target, readback);
  gpu_end_frame();
  std::vector<u8> px(800 * 450 * 4);
  // The read may not be available straight after the frame that queued it. Each failed try submits
  // an empty frame to move the device on, and after eight tries the function gives up.
  for (u32 i = 0; i < 8; i++) {
    gpu_wait_idle();
    if (gpu_get_buffer_read(readback, 0, px.data(), (u32)px.size())) return px;
    gpu_begin_frame();
    gpu_end_frame();
  }
  return {};
}

TEST_F(UILayerGpuTest, UnchangedFramesCompositeAndChangesRedrawTheirRectangle) {
  ASSERT_TRUE(make_device()) << error_text;
  UISystem* ui = ui_create(nullptr, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  // The result of this first call is ignored. It stands before the wait so that pipelines it asks
  // for are among those the loop waits for; the assert after the loop is the real check.
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  ASSERT_TRUE(ui_layer_pipelines_ready(ui));
  GpuRenderTargetDesc rd = {};
  rd.name = "ui layer picture";
  rd.width = 800, rd.height = 450;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  rd.clear_color[3] = 1;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  // Four bytes for each RGBA8 pixel, 1,440,000 in all. It must match the size of the vector
  // picture() reads into.
  bd.size = 800 * 450 * 4;
  bd.allow_readback = 1;
  bd.label = "ui layer readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  UILayerCache* c = ui_layer_cache(ui);

  std::vector<u8> first = picture(ui, target, readback, 0, true);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(c->layer_count, 1u);
  EXPECT_NE(c->target[0], 0u);
  std::vector<u8> same = picture(ui, target, readback, 0, true);
  EXPECT_EQ(c->stats.frame_area, 0.0) << "an unchanged frame redraws nothing";
  EXPECT_EQ(c->stats.frame_composites, 1u);
  EXPECT_EQ(same, first);
  // The highlight moves from button 0 to button 3, so both buttons change and two rectangles are
  // redrawn into the layer kept from the frame before.
  std::vector<u8> changed = picture(ui, target, readback, 3, true);
  EXPECT_EQ(c->stats.frame_rects, 2u);
  EXPECT_EQ(c->stats.frame_area, 2 * 62.0 * 32.0);
  std::vector<u8> direct = picture(ui, target, readback, 3, false);
  ASSERT_EQ(changed.size(), direct.size());
  // The largest difference over all channel bytes. One step of 255 is allowed because the layered
  // path stores and blends its pixels once more than the direct path, and each store rounds.
  u32 worst = 0;
  for (size_t i = 0; i < direct.size(); i++) {
    u32 d = (u32)abs((int)changed[i] - (int)direct[i]);
    worst = d > worst ? d : worst;
  }
  EXPECT_LE(worst, 1u) << "the layered picture against the same frame drawn directly";
  // Without this check the comparison above would also pass if the changed button never reached
  // the screen in either picture.
  EXPECT_NE(changed, first);
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
}

// The six buttons and, with `picture`, an image under a second panel: the image draws directly,
// so the panel over it starts a second group and layer.
static void buttons_and_picture(u64 picture) {
  buttons(0);
  if (!picture) return;
  lay_open_element();
  UIElementDesc img = box("LayerPicture", 0, 40, 40, UIColor{});
  img.image_data = (void*)(uintptr_t)picture;
  img.floating.attach_to = LAY_ATTACH_TO_ROOT;
  img.floating.offset = UIVec2{500, 300};
  ui_configure(&img);
  lay_close_element();
  lay_open_element();
  UIElementDesc over = box("LayerOverPicture", 0, 60, 60, UIColor{120, 200, 90, 255});
  over.floating.attach_to = LAY_ATTACH_TO_ROOT;
  over.floating.offset = UIVec2{490, 290};
  over.floating.z_index = 1;
  ui_configure(&over);
  lay_close_element();
}

// One frame into `target` without reading it back.
static void still_frame(UISystem* ui, GpuRenderTarget target, u64 picture) {
  gpu_begin_frame();
  layout(ui, [&] { buttons_and_picture(picture); });
  ui_render_layers(ui);
  GpuPassDesc pass = {};
  pass.render_target = target;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, 800, 450, 0, 0);
  ui->in_overlay = 1;
  ui_render_overlay(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  gpu_end_frame();
}

// A layer slot left unused keeps its target for 120 frames and releases it on the 121st; a batch
// dropped by a full quad buffer makes the next frame redraw every layer whole.
TEST_F(UILayerGpuTest, IdleSlotsReleaseAndDroppedBatchesInvalidate) {
  ASSERT_TRUE(make_device()) << error_text;
  UIInitDesc desc = {};
  // Equal initial and maximum sizes mean the buffer can never grow. The button scene declares
  // seven boxes and nine with the picture, which stays under 16; the grid of 20 cells further down
  // goes over it.
  desc.initial_quad_instances = desc.max_quad_instances = 16;
  UISystem* ui = ui_create(&desc, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  ASSERT_TRUE(ui_layer_pipelines_ready(ui));
  GpuRenderTargetDesc rd = {};
  rd.name = "ui layer idle";
  rd.width = 800, rd.height = 450;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  // Two by two RGBA texels: red, green, blue and white. A real texture is needed here because the
  // device samples it, unlike the made-up handle in the test without a device.
  u8 texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  GpuTextureDesc td = {};
  td.data = texels, td.data_size = sizeof(texels), td.data_type = 1, td.width = td.height = 2;
  GpuTexture picture = gpu_make_texture(&td);
  ASSERT_NE(picture, 0u);
  UILayerCache* c = ui_layer_cache(ui);

  still_frame(ui, target, picture);
  ASSERT_EQ(c->layer_count, 2u);
  ASSERT_NE(c->target[1], 0u);
  // `f` counts the frames in a row in which slot 1 has no layer. Its target must still be there at
  // f = 120 and be gone once f = 121 has run, while slot 0, in use throughout, keeps its own.
  for (u32 f = 1; f <= 121; f++) {
    still_frame(ui, target, 0);
    ASSERT_EQ(c->layer_count, 1u);
    if (f == 120) {
      EXPECT_NE(c->target[1], 0u) << "kept after 120 unused frames";
    }
  }
  EXPECT_EQ(c->target[1], 0u) << "released on the 121st";
  EXPECT_NE(c->target[0], 0u);

  // Over 16 quads: the buffer cannot grow, a batch is dropped, and the frame after it redraws whole.
  still_frame(ui, target, 0);
  EXPECT_EQ(c->stats.frame_area, 0.0);
  auto many = [&] {
    gpu_begin_frame();
    layout(ui, [] {
      lay_open_element();
      UIElementDesc g = box("DropGrid", 0, 700, 400, UIColor{});
      ui_configure(&g);
      for (u32 i = 0; i < 20; i++) leaf(box("DropCell", i, 8, 8, UIColor{200, 40, 40, 255}));
      lay_close_element();
    });
    ui_render_layers(ui);
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    ui_set_draw_region(ui, 800, 450, 0, 0);
    ui->in_overlay = 1;
    ui_render_overlay(ui);
    ui->in_overlay = 0;
    gpu_end_pass();
    gpu_end_frame();
  };
  // A drop may be counted as a batch or as a run, so the test compares the sum of the two.
  u64 dropped = ui->stats.dropped_batches + ui->stats.dropped_runs;
  many();
  EXPECT_GT(ui->stats.dropped_batches + ui->stats.dropped_runs, dropped);
  // Read after many(), so that frame's own redraw is not included. The next frame must add exactly
  // one, and the frame after that must add none and redraw nothing: the invalidation lasts a
  // single frame.
  u32 invalid = c->stats.whole_invalid;
  still_frame(ui, target, 0);
  EXPECT_EQ(c->stats.whole_invalid, invalid + 1) << "the layer after a dropped batch";
  still_frame(ui, target, 0);
  EXPECT_EQ(c->stats.whole_invalid, invalid + 1);
  EXPECT_EQ(c->stats.frame_area, 0.0);
  gpu_wait_idle();
  gpu_destroy_texture(picture);
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
}

// A panel with a title and a labelled button: the text draws into the panel's layer.
static void labelled(const char* label) {
  lay_open_element();
  UIElementDesc panel = box("TextPanel", 0, 0, 0, UIColor{30, 32, 40, 255});
  panel.width = panel.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  panel.padding_left = panel.padding_top = panel.padding_right = panel.padding_bottom = 16;
  panel.child_gap = 12;
  panel.layout_direction = LAY_TOP_TO_BOTTOM;
  ui_configure(&panel);
  UITextConfig t = {};
  t.text_color = UIColor{230, 232, 240, 255};
  t.font_size = 20;
  lay_open_text_element(lay_string("Player panel"), lay_store_text_config(t));
  lay_open_element();
  UIElementDesc button = box("TextButton", 0, 0, 0, UIColor{70, 90, 140, 255});
  button.width = button.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  button.padding_left = button.padding_right = 10;
  button.padding_top = button.padding_bottom = 4;
  ui_configure(&button);
  t.font_size = 16;
  lay_open_text_element(lay_string(label), lay_store_text_config(t));
  lay_close_element();
  lay_close_element();
}

// Text runs join the layers: nothing redrawn while the text stands still, a changed label redraws
// its button's rectangle only, and the layered picture equals the direct one.
TEST_F(UILayerGpuTest, TextDrawsIntoLayers) {
  UiTestLane lane;
  ASSERT_TRUE(make_device()) << error_text;
  UIInitDesc desc = {};
  desc.font_cache_dir = "";
  UISystem* ui = ui_create(&desc, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  ui_layer_pipelines_ready(ui);
  while (gpu_pipelines_pending()) sched_yield();
  ASSERT_TRUE(ui_layer_pipelines_ready(ui));
  GpuRenderTargetDesc rd = {};
  rd.name = "ui layer text";
  rd.width = 800, rd.height = 450;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = 800 * 450 * 4;
  bd.allow_readback = 1;
  bd.label = "ui layer text readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  UILayerCache* c = ui_layer_cache(ui);

  // The font pages are rendered after gpu_end_frame, so a glyph first asked for in this frame can
  // appear in a later one at the earliest. Without `read` the returned vector is empty, which is
  // no failure; with it, empty means the readback never came.
  auto frame = [&](const char* label, bool layered, bool read) {
    gpu_begin_frame();
    layout(ui, [&] { labelled(label); });
    ui_layering_set(ui, layered);
    ui_render_layers(ui);
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    ui_set_draw_region(ui, 800, 450, 0, 0);
    ui->in_overlay = 1;
    ui_render_overlay(ui);
    ui->in_overlay = 0;
    gpu_end_pass();
    if (read) gpu_queue_target_read(target, readback);
    gpu_end_frame();
    ui_render_font_pages_serial(ui);
    std::vector<u8> px;
    if (!read) return px;
    px.resize(800 * 450 * 4);
    for (u32 i = 0; i < 8; i++) {
      gpu_wait_idle();
      if (gpu_get_buffer_read(readback, 0, px.data(), (u32)px.size())) return px;
      gpu_begin_frame();
      gpu_end_frame();
    }
    return std::vector<u8>();
  };
  // Returns the number of glyph batches in the last walk and puts into `direct` how many of them
  // bypass the layers. The caller needs both: a `direct` of 0 proves nothing when there are no
  // glyph batches.
  auto glyph_batches = [&](u32* direct) {
    const UIWalkResult* r = ui_walk_result(ui);
    u32 n = 0;
    *direct = 0;
    for (u32 i = 0; r && i < r->batch_count; i++)
      if (r->batches[i].kind == UI_BATCH_GLYPHS) n++, *direct += r->batches[i].direct;
    return n;
  };
  // Until the platform font's glyphs are resident and drawn.
  u32 direct = 0, glyphs = 0;
  // Both labels are drawn until complete, so that glyphs arriving late cannot cause redraws in the
  // frames measured below. "Player panel" has 11 visible glyphs and each label 4, 15 together.
  // "Roll" comes last, which makes the following "Roll" frames unchanged ones.
  for (const char* label : {"Deal", "Roll"}) {
    glyphs = 0;
    for (u32 f = 0; f < 16 && glyphs < 15; f++) {
      frame(label, true, false);
      ui_text_frame_glyphs(ui, &glyphs);
    }
    ASSERT_EQ(glyphs, 15u) << "\"Player panel\" and " << label;
  }
  frame("Roll", true, false);
  ASSERT_GE(glyph_batches(&direct), 1u);
  EXPECT_EQ(direct, 0u) << "glyph runs are layered";
  EXPECT_EQ(c->layer_count, 1u);
  std::vector<u8> still = frame("Roll", true, true);
  EXPECT_EQ(c->stats.frame_area, 0.0) << "still text redraws nothing";
  EXPECT_EQ(c->stats.frame_composites, 1u);
  std::vector<u8> changed = frame("Deal", true, true);
  EXPECT_GT(c->stats.frame_rects, 0u);
  // target_rect holds left, top, right and bottom. The label's extent depends on the platform's
  // font, so the test bounds the redrawn area by half the layer instead of naming exact pixels.
  f64 layer_area = (c->target_rect[0][2] - c->target_rect[0][0]) * (f64)(c->target_rect[0][3] - c->target_rect[0][1]);
  EXPECT_LT(c->stats.frame_area, 0.5 * layer_area) << "only the label's rectangle";
  std::vector<u8> direct_picture = frame("Deal", false, true);
  ASSERT_EQ(changed.size(), direct_picture.size());
  ASSERT_FALSE(changed.empty());
  u32 worst = 0;
  for (size_t i = 0; i < changed.size(); i++) {
    u32 d = (u32)abs((int)changed[i] - (int)direct_picture[i]);
    worst = d > worst ? d : worst;
  }
  EXPECT_LE(worst, 1u) << "layered text against the same frame drawn directly";
  EXPECT_NE(changed, still);
  // The device may still be using the buffer and the target, so it has to be idle before they are
  // destroyed.
  gpu_wait_idle();
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
}
