// The frame into the back buffer and its capture on lavapipe: the output pass into the default
// target is made for the back buffer's sRGB colour and depth (the validation layer stays silent),
// the inside-frame mark is lowered after each frame and a pending resize is applied by the next
// frame; a screenshot request becomes a PNG (decoded by python3-pil) whose pixels equal the back
// buffer read back, alpha 255, in the clear colour. Captures take nothing from the renderer's arena,
// and a capture that cannot get its memory is logged and dropped while the frames go on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/host/host_queries.h"
#include "renderer_child.h"

// Sanitizers reserve terabytes of shadow memory: an address-space limit cannot be set under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHOT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SHOT_SANITIZED 1
#endif
#endif

namespace {

void frame(RendererState* r, const RendererBeginFrameDesc* fd) {
  gpu_begin_frame();
  renderer_draw_frame(r, fd);
  gpu_end_frame();
}

// The RGBA bytes of a PNG as python3-pil decodes them (empty when it cannot).
std::vector<u8> decode_png(const std::string& path, u32* w, u32* h) {
  std::string raw = path + ".rgba";
  std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                    "print(im.size[0], im.size[1], im.mode); open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\" '" +
                    path + "' '" + raw + "' > '" + raw + ".txt'";
  std::vector<u8> out;
  if (system(cmd.c_str()) != 0) return out;
  FILE* t = fopen((raw + ".txt").c_str(), "rb");
  char mode[16] = {};
  if (!t || fscanf(t, "%u %u %15s", w, h, mode) != 3) return out;
  fclose(t);
  if (strcmp(mode, "RGBA")) return out;
  FILE* f = fopen(raw.c_str(), "rb");
  if (!f) return out;
  out.resize((size_t)*w * *h * 4);
  out.resize(fread(out.data(), 1, out.size(), f));
  fclose(f);
  return out;
}

TEST(RendererScreenshot, TheBackBufferFrameIsDrawnForItsFormatsAndCapturedAsPng) {
  char dir[] = "/tmp/renderer_shot_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/sub/frame.png";
  int fails = renderer_child([&] {
    // The default target describes the back buffer passes into it draw to.
    GpuRenderTarget bb = gpu_get_default_render_target();
    GpuRenderTargetInfo info = {};
    gpu_get_render_target_info(&info, bb);
    GpuExtent e = gpu_get_render_target_extent(bb, 0);
    CK(gpu_get_render_target_format(bb, 0) == GPU_TEXTURE_FORMAT_RGBA8_SRGB && gpu_get_render_target_format(bb, 1) == 0);
    CK(info.sample_count == 1 && info.view_count == 1 && info.has_depth == 1 && e.width == 64.0f && e.height == 48.0f);
    RenderLogCapture log;
    log.install();
    RendererInitDesc d = {};
    d.output_width = 64;
    d.output_height = 48;
    d.dynamic_quality_off = 1;
    RendererState* r = renderer_init(&d);
    RendererTargetLayout overlay = renderer_phase_target_layout(r, RENDERER_PHASE_OVERLAY);
    CK(overlay.color_formats[0] == GPU_TEXTURE_FORMAT_RGBA8_SRGB && overlay.has_depth == 1 && overlay.sample_count == 1);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 1, 4};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.clear_color[0] = 0.5f, fr.clear_color[1] = 0.25f, fr.clear_color[2] = 0.75f, fr.clear_color[3] = 1.0f;
    // The output size the window would report (this process has no window); the first frame
    // applies it.
    r->output_width = 64, r->output_height = 48;
    renderer_request_resize(r);
    frame(r, &fr);
    CK(r->render_width == 64 && r->render_height == 48 && !r->size_dirty);
    // Outside the frame again: a feature can be added, and a resize waits for the next frame.
    CK(r->inside_draw_frame == 0);
    RendererFeatureDesc fd = {};
    fd.name = "after_frame";
    CK(renderer_add_feature(r, &fd) != 0);
    r->render_scale = 0.5f;
    renderer_request_resize(r);
    frame(r, &fr);
    CK(r->render_width == 32 && r->render_height == 24 && !r->size_dirty);
    r->render_scale = 1.0f;
    renderer_request_resize(r);
    for (u32 i = 0; i < 3; i++) frame(r, &fr);
    CK(r->render_width == 64);
    // The capture: requested, copied after the final pass, written once its frame has finished.
    CK(qx_request_screenshot(path.c_str()));
    CK(!qx_request_screenshot(path.c_str()));  // one at a time
    u32 frames = 0;
    while (qx_screenshot_pending() && frames < 10) frame(r, &fr), frames++;
    gpu_wait_idle();
    CK(!qx_screenshot_pending() && frames >= 2);
    CK(log.count("screenshot: wrote " + path + " (64x48)") == 1);
    u32 w = 0, h = 0;
    std::vector<u8> png = decode_png(path, &w, &h);
    CK(w == 64 && h == 48 && png.size() == 64u * 48 * 4);
    // Every back buffer holds the same frame by now.
    std::vector<u8> back = gpu_test_read_image(g_gpu->back_buffers[0], GPU_STATE_PRESENT, 0, 0, 4);
    CK(back.size() == png.size());
    for (size_t i = 3; i < back.size(); i += 4) back[i] = 255;
    CK(back == png);
    // The clear colour is given in sRGB: the output holds it again (neutral grade).
    const u8 want[3] = {gpu_test_unorm8(0.5f), gpu_test_unorm8(0.25f), gpu_test_unorm8(0.75f)};
    u32 worst = 0;
    for (size_t i = 0; i < png.size(); i += 4)
      for (u32 k = 0; k < 3; k++) {
        u32 diff = png[i + k] > want[k] ? png[i + k] - want[k] : want[k] - png[i + k];
        worst = diff > worst ? diff : worst;
      }
    if (worst > 2) fprintf(stderr, "clear colour off by %u: %u %u %u\n", worst, png[0], png[1], png[2]);
    CK(worst <= 2);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
}

#ifndef SHOT_SANITIZED
// The address space this process has mapped (VmSize), in bytes.
u64 mapped_bytes() {
  FILE* f = fopen("/proc/self/status", "rb");
  char line[256];
  u64 kb = 0;
  while (f && fgets(line, sizeof(line), f))
    if (sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
  if (f) fclose(f);
  return kb * 1024;
}
#endif

TEST(RendererScreenshot, ManyCapturesLeaveTheArenaAsItWasAndOneWithoutMemoryIsDropped) {
  char dir[] = "/tmp/renderer_shots_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/shot.png";
  int fails = renderer_child(
      [&] {
        RenderLogCapture log;
        log.install();
        RendererInitDesc d = {};
        d.output_width = 1280;
        d.output_height = 720;
        d.dynamic_quality_off = 1;
        RendererState* r = renderer_init(&d);
        Camera cam = {};
        CameraDesc cd = {};
        cd.pos = v3{0, 1, 4};
        cd.fov = 50.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, 1280, 720);
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.clear_color[3] = 1.0f;
        r->output_width = 1280, r->output_height = 720;
        renderer_request_resize(r);
        // The first frames make what the renderer keeps (pipelines, targets); then its arena rests
        // (each frame's final draw once took its bindings from it).
        for (u32 i = 0; i < 4; i++) frame(r, &fr);
        u64 used = arena_size_used(r->arena);
        auto capture = [&] {
          CK(qx_request_screenshot(path.c_str()));
          u32 frames = 0;
          while (qx_screenshot_pending() && frames < 10) frame(r, &fr), frames++;
          CK(!qx_screenshot_pending());
        };
        // Each capture once kept 11 MB of the renderer's 64 MB arena: the 4th ended the process.
        for (u32 i = 0; i < 10; i++) capture();
        CK(log.count("screenshot: wrote " + path + " (1280x720)") == 10);
        CK(arena_size_used(r->arena) == used);
#ifndef SHOT_SANITIZED
        // Address space for a few more mappings but not for a capture's block.
        struct rlimit old = {};
        getrlimit(RLIMIT_AS, &old);
        struct rlimit tight = old;
        tight.rlim_cur = mapped_bytes() + (24ull << 20);
        CK(setrlimit(RLIMIT_AS, &tight) == 0);
        capture();
        setrlimit(RLIMIT_AS, &old);
        CK(log.count("screenshot: no memory for the 1280x720 frame") == 1);
        CK(log.count("screenshot: wrote " + path + " (1280x720)") == 10);
        frame(r, &fr);
        capture();
        CK(log.count("screenshot: wrote " + path + " (1280x720)") == 11);
        CK(arena_size_used(r->arena) == used);
#endif
        log.remove();
      },
      1280, 720);
  EXPECT_EQ(fails, 0);
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
}

}  // namespace
