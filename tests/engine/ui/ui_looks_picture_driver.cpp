// Draws the looks row of the UI test card on lavapipe (validation layer on) into an sRGB RGBA8
// target of 800 x 450 layout units at a UI scale, and writes for ui_looks_picture_test.py:
// <out>.rgba (the read back pixels) and <out>.json (each painted element's box in target pixels
// with its gradients and layers). Exit status 0 only when the validation layer stayed silent.
// Usage: ui_looks_picture_driver <out prefix> <scale>... (<out prefix>_<scale>.*)
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_text_shadow.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_icon.h"
#include "engine/ui/ui_looks_card.h"
#include "engine/commands/commands_registry.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// LeakSanitizer calls this hook by name at startup. The suppression path is relative, so the
// driver has to be started from the directory that holds tests/.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
// RTLD_NODELETE keeps the driver and the layer mapped after the Vulkan loader closes them. Leak
// stacks reported at exit can then still be resolved to module names, which suppressions match on.
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

// Writes one complete JSON object, so callers print the key first. Nine significant digits are
// enough for a 32-bit float to survive the trip through text unchanged.
static void write_gradient(FILE* f, const UIGradientDesc* g) {
  fprintf(f, "{\"kind\":%d,\"angle\":%.9g,\"has_center\":%u,\"cx\":%.9g,\"cy\":%.9g,\"circle\":%u,\"size\":%d,\"repeat\":%u,\"stops\":[",
          g->kind, (double)g->angle, g->has_center, (double)g->center_x, (double)g->center_y, g->circle, g->size, g->repeat);
  for (u32 i = 0; i < g->stop_count; i++) {
    const UIGradientStop& s = g->stops[i];
    fprintf(f, "%s[%.9g,%.9g,%.9g,%.9g,%.9g]", i ? "," : "", (double)s.position, (double)s.color.r, (double)s.color.g,
            (double)s.color.b, (double)s.color.a);
  }
  fprintf(f, "]}");
}

// Writes a bare member without braces, so the caller must have an object open. The box comes from
// the latest layout in layout units: at scale 1.5, an x of 100 is written as 150.
static void write_box(FILE* f, UIElementId id, f32 scale) {
  UIElementData d = lay_get_element_data(id);
  fprintf(f, "\"box\":[%.9g,%.9g,%.9g,%.9g]", (double)(d.box.x * scale), (double)(d.box.y * scale),
          (double)(d.box.width * scale), (double)(d.box.height * scale));
}

// Must run after draw_card has laid the card out at this same scale, because write_box looks
// elements up by id. The remaining values come from the card's own accessors, called with the same
// indices as the ids.
static void write_card(FILE* f, f32 scale, u32 W, u32 H) {
  fprintf(f, "{\"width\":%u,\"height\":%u,\"scale\":%.9g,\"gradients\":[", W, H, (double)scale);
  for (u32 i = 0; i < UI_LOOKS_GRADIENT_BOXES; i++) {
    fprintf(f, "%s{", i ? "," : "");
    write_box(f, ui_idi("LooksGradient", i), scale);
    fprintf(f, ",\"fill\":");
    write_gradient(f, ui_looks_card_gradient(i));
    fputc('}', f);
  }
  fprintf(f, "],\"layers\":[");
  for (u32 i = 0; i < UI_LOOKS_LAYER_BOXES; i++) {
    UIColor bg;
    const UILayeredEffects* l = ui_looks_card_layers(i, &bg);
    fprintf(f, "%s{", i ? "," : "");
    write_box(f, ui_idi("LooksLayers", i), scale);
    fprintf(f, ",\"background\":[%g,%g,%g,%g],\"layers\":[", (double)bg.r, (double)bg.g, (double)bg.b, (double)bg.a);
    for (u32 k = 0; k < l->count; k++) {
      const UILayeredEffect& e = l->entries[k];
      fprintf(f, "%s{\"size\":[%g,%g],\"anchor\":[%g,%g],\"offset\":[%g,%g],\"repeat\":%u,\"paint\":", k ? "," : "",
              (double)e.width, (double)e.height, (double)e.anchor_x, (double)e.anchor_y, (double)e.offset_x, (double)e.offset_y,
              e.repeat);
      write_gradient(f, e.paint);
      fputc('}', f);
    }
    fprintf(f, "]}");
  }
  UILooksBorder b = ui_looks_card_border();
  fprintf(f, "],\"border\":{");
  write_box(f, ui_id("LooksBorder"), scale);
  fprintf(f, ",\"border_width\":%g,\"outline_width\":%g,\"outline_offset\":%g,\"fill\":[%g,%g,%g],\"border\":", (double)b.border_width,
          (double)b.outline_width, (double)b.outline_offset, (double)b.fill.r, (double)b.fill.g, (double)b.fill.b);
  write_gradient(f, b.border);
  fprintf(f, ",\"outline\":");
  write_gradient(f, b.outline);
  // The icons: each element's box with its strokes (view-box points and widths).
  u64 size = 0;
  const UIIconStrokesBlob* set = (const UIIconStrokesBlob*)ui_looks_card_icon_set(&size);
  // The offset counts from the address of the strokes field itself, not from the start of the
  // blob; points works the same way.
  const UIIconStroke* strokes = (const UIIconStroke*)((const u8*)&set->strokes + set->strokes.offset);
  const UIIconStrokePoint* points = (const UIIconStrokePoint*)((const u8*)&set->points + set->points.offset);
  fprintf(f, "},\"view\":[%g,%g],\"icons\":[", (double)set->view_w, (double)set->view_h);
  for (u32 i = 0; i < UI_LOOKS_ICONS; i++) {
    fprintf(f, "%s{", i ? "," : "");
    write_box(f, ui_idi("LooksIcon", i), scale);
    fprintf(f, ",\"strokes\":[");
    // Counts the strokes written for this icon. The comma depends on it rather than on k, since an
    // icon's first match may lie anywhere in the shared stroke list.
    u32 n = 0;
    // The size is in bytes and a stroke takes 16, so a size of 48 means three strokes.
    for (u32 k = 0; k < set->strokes.size / 16; k++) {
      if (strokes[k].code_point != ui_looks_card_icon(i)) continue;
      fprintf(f, "%s{\"width\":%g,\"points\":[", n++ ? "," : "", (double)strokes[k].width);
      for (u32 p = 0; p < strokes[k].count; p++)
        fprintf(f, "%s[%g,%g]", p ? "," : "", (double)points[strokes[k].first + p].x, (double)points[strokes[k].first + p].y);
      fprintf(f, "]}");
    }
    fprintf(f, "]}");
  }
  fprintf(f, "],\"card_color\":[28,30,36],\"icon_color\":[250,250,250]}\n");
}

// Draws and reads back one picture, then writes its two files. The layout stays 800 x 450 at every
// scale and only the target grows, so target and readback buffer are made anew for each call.
static bool draw_card(UISystem* ui, f32 scale, const std::string& out) {
  // Adding 0.5 rounds to the nearest pixel: scale 1.25 gives 1000 x 563, from 562.5.
  const u32 W = (u32)(800 * scale + 0.5f), H = (u32)(450 * scale + 0.5f);
  GpuRenderTargetDesc rd = {};
  rd.name = "ui looks picture";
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
  bd.label = "ui looks readback";
  GpuBuffer readback = gpu_make_buffer(&bd);
  gpu_begin_frame();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;
  ui->width = 800, ui->height = 450;
  lay_set_layout_dimensions(800, 450);
  ui_looks_card_declare(ui);
  ui_end_frame(ui);
  ui_render_text_shadows(ui);  // the wide shadow's prepass, as the renderer feature runs it
  GpuPassDesc pass = {};
  pass.render_target = target;
  pass.clear_color[3] = 1;
  gpu_begin_pass(&pass);
  ui_set_draw_region(ui, (f32)W, (f32)H, 0, 0);
  ui->in_overlay = 1;
  ui_render(ui);
  ui->in_overlay = 0;
  gpu_end_pass();
  // Queued after the pass has ended, when the target holds the finished picture, but still inside
  // the GPU frame.
  gpu_queue_target_read(target, readback);
  gpu_end_frame();
  std::vector<u8> pixels((size_t)W * H * 4);
  bool read = false;
  // The copy may not be available after the first wait. Each failed try submits an empty frame to
  // move the GPU layer on, and after eight tries the picture counts as lost.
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
  f = fopen((out + ".json").c_str(), "w");
  // The empty frames above are GPU frames only, so the layout of this picture is still the one
  // write_box reads.
  write_card(f, scale, W, H);
  fclose(f);
  gpu_destroy_buffer(readback);
  gpu_destroy_render_target(target);
  return true;
}

// Each failure has its own exit status: 2 for usage, 3 for no device, 4 for the paint pipeline, 5
// for a failed readback and 6 for validation messages.
int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ui_looks_picture_driver <out prefix> <scale>...\n");
    return 2;
  }
  // Set ahead of gpu_init so it is in place when the device is created; the last argument replaces
  // a value inherited from the shell.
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
  // Baseline for the count at the end, so messages from device creation are left out.
  u32 validation_before = gpu_validation_message_count();
  UISystem* ui = ui_create(nullptr, nullptr);
  // The format has to match the colour format of the target made in draw_card.
  ui_make_pipelines(ui, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
  while (gpu_pipelines_pending()) sched_yield();
  // The wait above ends once nothing is pending, which does not tell whether compiling succeeded,
  // so the status is checked separately.
  if (gpu_pipeline_status(ui->quad_pipelines[UI_QUAD_VARIANT_PAINT]) != 1) {
    fprintf(stderr, "the paint pipelines did not compile\n");
    return 4;
  }
  // The scale's text goes into the file name as typed, so 1.5 gives <out prefix>_1.5.rgba and 1.50
  // a different file.
  for (int i = 2; i < argc; i++)
    if (!draw_card(ui, (f32)atof(argv[i]), std::string(argv[1]) + "_" + argv[i])) return 5;
  ui_gpu_release(ui);
  // Read after ui_gpu_release, so messages raised by the release count too, and before
  // gpu_shutdown takes the device down.
  u32 messages = gpu_validation_message_count() - validation_before;
  gpu_shutdown();
  if (messages) {
    fprintf(stderr, "the validation layer reported %u messages\n", messages);
    return 6;
  }
  return 0;
}
