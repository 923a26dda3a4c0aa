// Draws the UI test card on lavapipe (validation layer on) into an sRGB RGBA8 target of
// 800 x 450 layout units at a UI scale, and writes for ui_picture_test.py: <out>.rgba (the read
// back pixels), <out>.json (the walk's batches with their scissors, the frame quads, the clip-path
// records and the checker texels). Exit status 0 only when the validation layer stayed silent.
// Usage: ui_picture_driver <out prefix> <scale>... (one picture per scale, <out prefix>_<scale>.*)
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_test_card.h"
#include "engine/commands/commands_registry.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// lavapipe and the validation layer keep allocations of their own to the end of the process; kept
// loaded so that the leak report can name them and the Mesa suppressions apply.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

static void write_floats(FILE* f, const f32* v, u32 n) {
  fputc('[', f);
  for (u32 i = 0; i < n; i++) fprintf(f, "%s%.9g", i ? "," : "", (double)v[i]);
  fputc(']', f);
}

// Waits until no compile is pending (as the other UI GPU tests do: a slow, loaded machine under the
// sanitizers takes many seconds, and a count of spins is no bound), then asks the general variant.
static bool wait_pipelines(const UISystem* ui) {
  while (gpu_pipelines_pending()) sched_yield();
  return gpu_pipeline_status(ui->quad_pipelines[0]) == 1;
}

// One picture of the card at `scale`; false when it could not be drawn or read back.
static bool draw_card(UISystem* ui, f32 scale, const std::string& out) {
  const u32 W = (u32)(800 * scale + 0.5f), H = (u32)(450 * scale + 0.5f);
  GpuRenderTargetDesc rd = {};
  rd.name = "ui picture";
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
  bd.label = "ui picture readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  u64 image = ui_test_card_image(ui);

  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;
  ui->width = 800, ui->height = 450;
  lay_set_layout_dimensions(800, 450);
  ui_test_card_declare(image);
  ui_end_frame(ui);
  GpuPassDesc pass = {};
  pass.render_target = target;
  pass.clear_color[3] = 1;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, (f32)W, (f32)H, 0, 0);
  ui->in_overlay = 1;
  ui_render(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  gpu_queue_target_read(target, readback);
  gpu_end_frame();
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
    return false;
  }
  FILE* f = fopen((out + ".rgba").c_str(), "wb");
  fwrite(pixels.data(), 1, pixels.size(), f);
  fclose(f);

  const UIWalkResult* r = ui_walk_result(ui);
  f = fopen((out + ".json").c_str(), "w");
  fprintf(f, "{\"width\":%u,\"height\":%u,\"scale\":%.9g,\"batches\":[", W, H, (double)scale);
  for (u32 i = 0; i < r->batch_count; i++) {
    const UIDrawBatch* b = &r->batches[i];
    const UIDrawRange* range = &r->ranges[b->range];
    fprintf(f, "%s{\"kind\":%u,\"first\":%u,\"count\":%u,\"variant\":%u,\"textured\":%u,\"dropped\":%u,\"scissor\":", i ? "," : "",
            b->kind, b->first, b->count, b->variant, b->texture != UI_WHITE_TEXTURE ? 1u : 0u, range->dropped);
    write_floats(f, b->scissor, 4);
    fputc('}', f);
  }
  fprintf(f, "],\"quads\":[");
  for (u32 i = 0; i < r->quad_count; i++) {
    if (i) fputc(',', f);
    write_floats(f, r->quads[i].w, UI_QUAD_WORDS);
  }
  fprintf(f, "],\"clips\":[");
  for (u32 i = 0; i < r->clip_record_count; i++) {
    if (i) fputc(',', f);
    write_floats(f, r->clip_records[i].w, UI_CLIP_RECORD_WORDS);
  }
  u8 texels[UI_TEST_CARD_CHECKER * UI_TEST_CARD_CHECKER * 4];
  ui_test_card_checker_texels(texels);
  fprintf(f, "],\"checker\":[");
  for (u32 i = 0; i < sizeof(texels); i++) fprintf(f, "%s%u", i ? "," : "", texels[i]);
  fprintf(f, "]}\n");
  fclose(f);
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ui_picture_driver <out prefix> <scale>...\n");
    return 2;
  }
  setenv("QX_GPU_VALIDATION", "1", 1);
  qx_main_thread_set();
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
  UISystem* ui = ui_create(nullptr, nullptr);
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  if (!wait_pipelines(ui)) {
    fprintf(stderr, "the quad pipelines did not compile\n");
    return 4;
  }
  for (int i = 2; i < argc; i++)
    if (!draw_card(ui, (f32)atof(argv[i]), std::string(argv[1]) + "_" + argv[i])) return 5;
  ui_gpu_release(ui);
  u32 messages = gpu_validation_message_count() - validation_before;
  gpu_shutdown();
  if (messages) {
    fprintf(stderr, "the validation layer reported %u messages\n", messages);
    return 6;
  }
  return 0;
}
