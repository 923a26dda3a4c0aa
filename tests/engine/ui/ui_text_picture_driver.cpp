// Draws the text rows of the UI test card on lavapipe (validation layer on) into an sRGB RGBA8
// target of 800 x 450, over frames until the OS fonts' glyphs have arrived, and writes for
// ui_text_picture_test.py: <out>.rgba (the read back pixels), <out>.json (each text command: its
// bytes in hex, box, baseline, size, outline, effects flag and font file) and <out>_font<slot>.bin
// (the bytes of each font a command uses). Exit status 0 only when the validation layer stayed silent.
// Usage: ui_text_picture_driver <out prefix>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_card.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

static const u32 W = 800, H = 450;

static void write_commands(UISystem* ui, const UIRenderCommandArray& commands, const std::string& out) {
  FILE* f = fopen((out + ".json").c_str(), "w");
  fprintf(f, "{\"width\":%u,\"height\":%u,\"texts\":[", W, H);
  std::vector<u32> written;
  bool first = true;
  for (i32 i = 0; i < commands.length; i++) {
    const UIRenderCommand* c = &commands.items[i];
    if (c->command_type != UI_RENDER_COMMAND_TEXT) continue;
    u32 slot = 0;
    UIResolvedFont r = ui_resolve_font(ui, c->data.text.font_id, &slot);
    if (!r.font || !r.font->runtime) continue;
    bool have = false;
    for (u32 s : written) have = have || s == slot;
    if (!have) {
      written.push_back(slot);
      FILE* ff = fopen((out + "_font" + std::to_string(slot) + ".bin").c_str(), "wb");
      fwrite(r.font->runtime->bytes, 1, r.font->runtime->size, ff);
      fclose(ff);
    }
    fprintf(f, "%s{\"hex\":\"", first ? "" : ",");
    for (i32 k = 0; k < c->data.text.length; k++) fprintf(f, "%02x", (u8)c->data.text.chars[k]);
    fprintf(f, "\",\"box\":[%.9g,%.9g,%.9g,%.9g],\"baseline\":%.9g,\"size\":%.9g,\"outline\":%u,\"effects\":%u,", (double)c->box.x,
            (double)c->box.y, (double)c->box.width, (double)c->box.height, (double)c->baseline, (double)c->data.text.font_size,
            (u32)c->data.text.outline_size, c->user_data ? 1u : 0u);
    fprintf(f, "\"truncated\":%u,\"face\":%u,\"font\":\"%s_font%u.bin\"}", c->data.text.truncated ? 1u : 0u,
            r.font->runtime->os_font ? r.font->runtime->os_font->face_index : 0u, out.c_str(), slot);
    first = false;
  }
  fprintf(f, "]}\n");
  fclose(f);
}

// One frame of the card drawn into the target; the glyph rasterizing runs after it.
static void draw_frame(UISystem* ui, GpuRenderTarget target, GpuBuffer readback, const char* out) {
  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1;
  ui->width = (f32)W, ui->height = (f32)H;
  lay_set_layout_dimensions((f32)W, (f32)H);
  ui_text_card_declare(ui);
  ui_end_frame(ui);
  if (out) write_commands(ui, ui_render_commands(ui), out);  // the draw clears the commands
  GpuPassDesc pass = {};
  pass.render_target = target;
  pass.clear_color[3] = 1;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, (f32)W, (f32)H, 0, 0);
  ui->in_overlay = 1;
  ui_render(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  if (out) gpu_queue_target_read(target, readback);
  gpu_end_frame();
  ui_render_font_pages_serial(ui);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ui_text_picture_driver <out prefix>\n");
    return 2;
  }
  setenv("QX_GPU_VALIDATION", "1", 1);
  qx_main_thread_set();
  // Lane 0 of a one-lane group: rasterizing glyphs takes a lane's temp arenas.
  static LaneGroup group = {};
  static ThreadContext lane = {};
  tctx_create(&lane, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&lane);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 64;
  gd.height = 48;
  gpu_init(&gd);
  if (!gpu_created()) {
    fprintf(stderr, "no GPU device\n");
    return 3;
  }
  u32 validation_before = gpu_validation_message_count();
  UIInitDesc desc = {};
  desc.font_cache_dir = "";
  UISystem* ui = ui_create(&desc, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  GpuRenderTargetDesc rd = {};
  rd.name = "ui text picture";
  rd.width = W;
  rd.height = H;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  rd.clear_color[3] = 1;
  GpuRenderTarget target = gpu_make_render_target(&rd);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = W * H * 4;
  bd.allow_readback = 1;
  bd.label = "ui text picture readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  // The card's glyphs arrive 64 a frame; pipelines compile on their own threads meanwhile.
  for (u32 frame = 0; frame < 24; frame++) {
    while (gpu_pipelines_pending()) sched_yield();
    draw_frame(ui, target, readback, nullptr);
  }
  draw_frame(ui, target, readback, argv[1]);
  std::vector<u8> pixels((size_t)W * H * 4);
  bool read = false;
  for (u32 i = 0; i < 8 && !read; i++) {
    gpu_wait_idle();
    read = gpu_get_buffer_read(readback, 0, pixels.data(), W * H * 4) != 0;
    if (!read) {
      gpu_begin_frame();
      gpu_end_frame();
    }
  }
  if (!read) {
    fprintf(stderr, "the picture was not read back\n");
    return 5;
  }
  FILE* f = fopen((std::string(argv[1]) + ".rgba").c_str(), "wb");
  fwrite(pixels.data(), 1, pixels.size(), f);
  fclose(f);
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  ui_gpu_release(ui);
  u32 messages = gpu_validation_message_count() - validation_before;
  gpu_shutdown();
  if (messages) {
    fprintf(stderr, "the validation layer reported %u messages\n", messages);
    return 6;
  }
  return 0;
}
