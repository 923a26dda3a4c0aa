// Draws a line of text with a wide white shadow on lavapipe (validation layer on) into a linear
// RGBA8 target of 320 x 180 over black, and the same line without its shadow, for
// ui_text_shadow_picture_test.py: <out>_<blur>_text.rgba, <out>_<blur>_shadow.rgba and <out>.json
// (each case's blur, offset, downsample factor, and the tiles re-rendered by a second, unchanged
// frame). Exit status 0 only when the validation layer stayed silent.
// Usage: ui_text_shadow_picture_driver <out prefix>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../ui/ui_font_test_util.h"
#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_shadow.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
// RTLD_NODELETE keeps the driver and the validation layer mapped after they are closed, so the
// leak check at exit can still tie their stack frames to a library and match the suppressions.
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

static const u32 W = 320, H = 180;
static const char TEXT[] = "Shadow";

// The command stores only the address of fx, so the caller's TtTextFx must outlive every frame
// that draws the command. The box leaves room for the shadow inside the target: by the plan test's
// margin, blur 24 at size 40 needs 36 + 2 + 12 = 50 pixels, so with offset (6, 10) it spans x from
// 26 to 306 and y from 20 to 168.
static UIRenderCommand text_command(u64 font, const TtTextFx* fx) {
  UIRenderCommand c = {};
  c.command_type = UI_RENDER_COMMAND_TEXT;
  c.box = UIBox{70, 60, 180, 48};
  c.data.text.length = (i32)strlen(TEXT);
  c.data.text.chars = TEXT;
  c.data.text.base_chars = TEXT;
  c.data.text.color = UIColor{255, 255, 255, 255};
  c.data.text.font_id = ui_font_id(font);
  c.data.text.font_size = 40;
  c.data.text.element_box = c.box;
  c.baseline = 38;
  c.opacity = 1;
  c.second_factor = 1;
  c.transform = ui_transform_identity();
  c.user_data = (void*)fx;
  return c;
}

// One frame: the command planned, the shadow prepass, then the UI drawn into the target.
static void draw_frame(UISystem* ui, UIRenderCommand* cmd, GpuRenderTarget target, GpuBuffer readback, bool read) {
  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1;
  ui->width = (f32)W, ui->height = (f32)H;
  lay_set_layout_dimensions((f32)W, (f32)H);
  ui_end_frame(ui);
  // The frame declares no elements; its command list is replaced by the single hand-made command.
  // This has to follow ui_end_frame and precede the plan, which reads ui->commands.
  ui->commands = UIRenderCommandArray{1, 1, cmd};
  ui->frame_ended = 1;
  ui_plan_text_shadows(ui);
  // The prepass runs before gpu_begin_pass because the walk inside the pass draws the shadow from
  // its finished tile; without the prepass a wide layer is skipped.
  ui_render_text_shadows(ui);
  GpuPassDesc pass = {};
  pass.render_target = target;
  pass.clear_color[3] = 1;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, (f32)W, (f32)H, 0, 0);
  ui->in_overlay = 1;
  ui_render(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  if (read) gpu_queue_target_read(target, readback);
  gpu_end_frame();
  // Pages requested while drawing are rendered after the frame has ended, so a glyph missing now
  // can only show in a later frame.
  ui_render_font_pages_serial(ui);
}

// Makes up to eight attempts, since the copy may not be readable at once. Returns false without
// creating the file when none succeeds.
static bool read_pixels(GpuBuffer readback, const std::string& path) {
  std::vector<u8> pixels((size_t)W * H * 4);
  bool read = false;
  for (u32 i = 0; i < 8 && !read; i++) {
    gpu_wait_idle();
    read = gpu_get_buffer_read(readback, 0, pixels.data(), W * H * 4) != 0;
    if (!read) {
      // An empty frame moves the GPU frame sequence on before the next attempt.
      gpu_begin_frame();
      gpu_end_frame();
    }
  }
  if (!read) return false;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(pixels.data(), 1, pixels.size(), f);
  fclose(f);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ui_text_shadow_picture_driver <out prefix>\n");
    return 2;
  }
  // Set before gpu_init, so the variable is in place when the device is created.
  setenv("QX_GPU_VALIDATION", "1", 1);
  qx_main_thread_set();
  UiTestLane lane;
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 64;
  gd.height = 48;
  gpu_init(&gd);
  if (!gpu_created()) {
    fprintf(stderr, "no GPU device\n");
    return 3;
  }
  // Messages are counted from here, so those raised while creating the device do not fail the run.
  u32 validation_before = gpu_validation_message_count();
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  if (!font) {
    fprintf(stderr, "DejaVu Sans is not installed\n");
    return 4;
  }
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8);
  GpuRenderTargetDesc rd = {};
  rd.name = "ui text-shadow picture";
  rd.width = W;
  rd.height = H;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  rd.clear_color[3] = 1;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = W * H * 4;
  bd.allow_readback = 1;
  bd.label = "ui text-shadow picture readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  std::string out = argv[1];
  FILE* json = fopen((out + ".json").c_str(), "w");
  fprintf(json, "{\"width\":%u,\"height\":%u,\"cases\":[", W, H);
  const f32 blurs[2] = {12, 24};
  int status = 0;
  // A failed read stops further cases, but the current one still writes its entry, which keeps the
  // JSON well formed.
  for (u32 c = 0; c < 2 && !status; c++) {
    TtTextFx plain = {};
    plain.tag = UI_TEXT_FX_TAG;
    plain.paint = -1;
    // Copying plain makes the shadow layer the only difference between the two pictures.
    TtTextFx fx = plain;
    fx.layers[0] = TtTextShadow{255, 255, 255, 255, 6, 10, blurs[c]};
    fx.layer_count = 1;
    UIRenderCommand text = text_command(font, &plain), shadowed = text_command(font, &fx);
    // The glyphs arrive over a few frames; pipelines compile meanwhile.
    for (u32 frame = 0; frame < 8; frame++) {
      while (gpu_pipelines_pending()) sched_yield();
      draw_frame(ui, &shadowed, target, readback, false);
    }
    draw_frame(ui, &text, target, readback, true);
    std::string name = out + "_" + std::to_string((int)blurs[c]);
    if (!read_pixels(readback, name + "_text.rgba")) status = 5;
    // The first frame brings the shadow back after the plain one; the second repeats it unchanged,
    // so the dirty_count read below tells whether a still frame re-rendered its tile.
    draw_frame(ui, &shadowed, target, readback, false);
    draw_frame(ui, &shadowed, target, readback, true);
    const UITextShadowState* s = ui->text_shadows;
    u32 dirty = s->dirty_count;
    u64 renders = s->renders;
    if (!read_pixels(readback, name + "_shadow.rgba")) status = 5;
    u32 n = 0;
    ui->commands = UIRenderCommandArray{1, 1, &shadowed};
    // Planned again only to fetch the job for the JSON, after dirty and renders were saved. An
    // inverse_downsample of 0.25 is written as k = 4, and k is 0 when there is no job.
    ui_plan_text_shadows(ui);
    const UITextShadowJob* jobs = ui_text_shadow_jobs(ui, &n);
    fprintf(json, "%s{\"blur\":%g,\"offset\":[6,10],\"k\":%g,\"jobs\":%u,\"still_dirty\":%u,\"renders\":%llu,\"text\":\"%s\",\"shadow\":\"%s\"}",
            c ? "," : "", (double)blurs[c], n ? (double)(1.0f / jobs[0].inverse_downsample) : 0.0, n, dirty,
            (unsigned long long)renders, (name + "_text.rgba").c_str(), (name + "_shadow.rgba").c_str());
    ui_text_shadow_frame_end(ui);
  }
  fprintf(json, "]}\n");
  fclose(json);
  gpu_wait_idle();
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
  // Counted after the UI and the target are released, so messages from their teardown are
  // included, and before the device is shut down.
  u32 messages = gpu_validation_message_count() - validation_before;
  gpu_shutdown();
  if (status) {
    fprintf(stderr, "a picture was not read back\n");
    return status;
  }
  if (messages) {
    fprintf(stderr, "the validation layer reported %u messages\n", messages);
    return 6;
  }
  return 0;
}
