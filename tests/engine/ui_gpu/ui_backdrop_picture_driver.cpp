// A frosted panel on lavapipe (validation layer on): a renderer with the feature "ui" draws a
// checker of coloured squares into a 160 x 90 RGBA8 output, once alone and once under a panel with
// a backdrop blur and no fill of its own, for ui_backdrop_picture_test.py: <out>_plain.rgba,
// <out>_panel.rgba and <out>.json (the panel's box, the blur's sigma in target pixels, the
// splits drawn, whether the output is sRGB). Exit status 0 only when every check held and the validation layer stayed silent.
// With "window" the renderer draws into the window's output instead (the device's back buffer,
// which the split copies from between the overlay pass's halves; the UI made with
// UIInitDesc.backdrop_filters).
// Usage: ui_backdrop_picture_driver <out prefix> [window]
#include <sched.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "engine/host/host_engine.h"
#include "engine/rendering/renderer_child.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

extern QxEngine g_qx_engine;  // the host's engine record: the window size a renderer without a target draws at

static const u32 W = 160, H = 90;
static const f32 PANEL[4] = {20, 5, 120, 80};  // x, y, width, height
static f32 g_blur = 3;

static UISizingAxis fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }

static void declare_frame(UISystem* ui, bool panel) {
  ui_begin_frame(ui, nullptr, 1.0f / 60);
  ui->scale = 1, ui->width = (f32)W, ui->height = (f32)H;
  lay_set_layout_dimensions((f32)W, (f32)H);
  UIElementDesc root = {};
  root.id = ui_id("BackdropRoot");
  root.width = fixed((f32)W);
  root.height = fixed((f32)H);
  root.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  ui_configure(&root);
  for (u32 y = 0; y < 9; y++) {
    UIElementDesc row = {};
    row.id = ui_idi("BackdropRow", y);
    row.width = fixed((f32)W);
    row.height = fixed(10);
    lay_open_element();
    ui_configure(&row);
    for (u32 x = 0; x < 16; x++) {
      UIElementDesc sq = {};
      sq.id = ui_idi("BackdropSquare", y * 16 + x);
      sq.width = fixed(10);
      sq.height = fixed(10);
      bool dark = ((x + y) & 1) != 0;
      sq.background_color = dark ? UIColor{(f32)(20 + 14 * x), 30, (f32)(200 - 20 * y), 255} : UIColor{240, (f32)(120 + 12 * y), 40, 255};
      lay_open_element();
      ui_configure(&sq);
      lay_close_element();
    }
    lay_close_element();
  }
  if (panel) {
    UIElementDesc p = {};
    p.id = ui_id("FrostedPanel");
    p.width = fixed(PANEL[2]);
    p.height = fixed(PANEL[3]);
    p.floating.attach_to = LAY_ATTACH_TO_ROOT;
    p.floating.offset = UIVec2{PANEL[0], PANEL[1]};
    p.floating.z_index = 10;
    p.backdrop_blur = g_blur;
    lay_open_element();
    ui_configure(&p);
    lay_close_element();
  }
  lay_close_element();
  ui_end_frame(ui);
}

static bool read_back(GpuBuffer readback, const std::string& path) {
  std::vector<u8> px((size_t)W * H * 4);
  bool read = false;
  for (u32 i = 0; i < 8 && !read; i++) {
    gpu_wait_idle();
    read = gpu_get_buffer_read(readback, 0, px.data(), (u32)px.size()) != 0;
    if (!read) {
      gpu_begin_frame();
      gpu_end_frame();
    }
  }
  if (!read) return false;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(px.data(), 1, px.size(), f);
  fclose(f);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ui_backdrop_picture_driver <out prefix> [window]\n");
    return 2;
  }
  std::string out = argv[1];
  const bool window = argc > 2 && std::string(argv[2]) == "window";
  int fails = renderer_child(
      [&] {
        GpuRenderTargetDesc od = {};
        od.name = "ui backdrop output";
        od.width = W;
        od.height = H;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        od.needs_depth = 1;
        GpuRenderTarget output = window ? gpu_get_default_render_target() : gpu_make_render_target(&od);
        RendererInitDesc rd = {};
        if (window) g_qx_engine.width = W, g_qx_engine.height = H, g_qx_engine.dpr = 1.0f;
        if (!window) {
          rd.output_target = output;
          rd.output_width = W;
          rd.output_height = H;
        }
        RendererState* r = renderer_init(&rd);
        CK(r != nullptr);
        UIInitDesc ud = {};
        ud.font_cache_dir = "";
        ud.backdrop_filters = window ? 1 : 0;
        UISystem* ui = ui_create(&ud, nullptr);
        CK(ui_register_render_feature(ui, r) != 0);
        Camera cam = {};
        CameraDesc cd = {};
        cd.pos = v3{0, 1, 5};
        cd.fov = 60.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, (f32)W, (f32)H);
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        GpuBufferDesc bd = {};
        bd.type = GPU_BUFFER_STORAGE;
        bd.usage = GPU_USAGE_GPU_WRITE;
        bd.size = W * H * 4;
        bd.allow_readback = 1;
        GpuBuffer readback = gpu_make_buffer(&bd);
        // Frames until every pipeline is ready (the feature's set compiles on the GPU threads).
        for (u32 f = 0; f < 6; f++) {
          gpu_begin_frame();
          declare_frame(ui, true);
          renderer_draw_frame(r, &fr);
          gpu_end_frame();
          while (gpu_pipelines_pending()) sched_yield();
        }
        gpu_begin_frame();
        declare_frame(ui, false);
        renderer_draw_frame(r, &fr);
        gpu_queue_target_read(output, readback);
        gpu_end_frame();
        CK(read_back(readback, out + "_plain.rgba"));
        FILE* j = fopen((out + ".json").c_str(), "w");
        // The window's output is drawn through an sRGB view (its copy is sampled as sRGB): there the
        // blur works in linear light, on the test's RGBA8 target on the stored values.
        fprintf(j, "{\"width\":%u,\"height\":%u,\"srgb\":%d,\"panel\":[%g,%g,%g,%g],\"plain\":\"%s\",\"cases\":[", W, H,
                window ? 1 : 0, (double)PANEL[0], (double)PANEL[1], (double)PANEL[2], (double)PANEL[3], (out + "_plain.rgba").c_str());
        // Blur 3 keeps the full resolution; blur 7 is shrunk by 4 first.
        const f32 blurs[2] = {3, 7};
        for (u32 c = 0; c < 2; c++) {
          g_blur = blurs[c];
          u64 before = ui->backdrop->renders;
          gpu_begin_frame();
          declare_frame(ui, true);
          u32 count = 0;
          const UIBackdropJob* job = ui_backdrop_jobs(ui, &count);
          u32 n = count ? job->downsample : 0;
          renderer_draw_frame(r, &fr);
          gpu_queue_target_read(output, readback);
          gpu_end_frame();
          u64 splits = ui->backdrop->renders - before;
          std::string name = out + "_panel" + std::to_string((int)g_blur) + ".rgba";
          CK(read_back(readback, name));
          CK(splits == 1);
          CK(ui->backdrop->refused == 0);
          fprintf(j, "%s{\"sigma\":%g,\"downsample\":%u,\"splits\":%llu,\"frosted\":\"%s\"}", c ? "," : "", (double)g_blur, n,
                  (unsigned long long)splits, name.c_str());
        }
        fprintf(j, "]}\n");
        fclose(j);
        gpu_destroy_buffer(readback);
        ui_gpu_release(ui);
      },
      W, H);
  if (fails) fprintf(stderr, "%d checks failed\n", fails);
  return fails ? 1 : 0;
}
