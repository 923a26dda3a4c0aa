// Back buffers and presentation: offscreen back buffers that advance only on frames that
// rendered, resizes (with an injected failure keeping the old size), composition sizing, the
// present interval, and under an Xvfb the test starts itself: an Xlib window showing the presented
// frames (read back with XGetImage), a window resize, a composition surface showing the render at
// its placement, and a lost surface making the swapchain unusable.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "gpu_target_util.h"
// Xlib last: its macros (None, Status, Bool) would reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class GpuSwapchainTest : public GpuDeviceTest {};

TEST_F(GpuSwapchainTest, BackBuffersAdvanceOnlyOnFramesThatRendered) {
  ASSERT_TRUE(make_device());
  EXPECT_EQ(g_gpu->back_buffer_index, 0u);
  frames(2);
  EXPECT_EQ(g_gpu->back_buffer_index, 0u);
  for (u32 i = 1; i <= 4; i++) {
    gpu_begin_frame();
    const f32 c[4] = {0, 0, 0, 1};
    ASSERT_TRUE(gpu_vk_begin_backbuffer_pass(c));
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(g_gpu->back_buffer_index, i % 3);
  }
  EXPECT_EQ(gpu_native_swapchain(), 0u);
  EXPECT_FALSE(gpu_vsync_available());
}

TEST_F(GpuSwapchainTest, ResizeRemakesTheBuffersAndKeepsTheOldSizeWhenTheyCannotBeMade) {
  ASSERT_TRUE(make_device());
  EXPECT_EQ(gpu_resize_swapchain(80, 60), 1u);
  EXPECT_EQ(g_gpu->back_buffers[0]->width, 80u);
  EXPECT_EQ(g_gpu->depth_buffer->height, 60u);
  // The same size and a zero height change nothing.
  GpuResource* before = g_gpu->back_buffers[0];
  gpu_resize_swapchain(80, 60);
  gpu_resize_swapchain(90, 0);
  EXPECT_EQ(g_gpu->back_buffers[0], before);
  setenv("QX_GPU_FAULT", "vkCreateImage:2", 1);
  gpu_vk_fault_reset();
  EXPECT_EQ(gpu_resize_swapchain(100, 100), 0u);
  EXPECT_TRUE(log.has("gpu_resize_swapchain: the buffers at 100x100 failed: VK_ERROR_OUT_OF_HOST_MEMORY"));
  EXPECT_TRUE(log.has("; staying at 80x60"));
  EXPECT_EQ(g_gpu->back_buffers[0], before);
  EXPECT_EQ(g_gpu->width, 80u);
  EXPECT_FALSE(gpu_device_lost());
  // The old buffers still take a frame.
  GpuTexture copy = gpu_make_target_copy_texture(0, 80, 60);
  gpu_begin_frame();
  GpuPassDesc p = {};
  p.clear_color[0] = 1;
  p.clear_color[3] = 1;
  gpu_begin_pass(&p);
  gpu_end_pass();
  gpu_copy_region(copy, 0, 0, 0, 80, 60);
  gpu_end_frame();
  EXPECT_EQ(gpu_test_u32_at(gpu_test_read_texture(copy, 0, 0, 4), 4 * (80 * 60 - 1)), 0xFF0000FFu);
  gpu_destroy_texture(copy);
}

TEST_F(GpuSwapchainTest, CompositionBuffersOnlyGrowAndPlacementIsKept) {
  GpuInitDesc desc = {};
  desc.composition = 1;
  desc.width = 1920;
  desc.height = 1080;
  desc.vsync = 1;
  ASSERT_TRUE(make_device(desc));
  struct Step {
    u32 w, h, buffer_w, buffer_h;
  } steps[] = {{1280, 720, 1920, 1080}, {2560, 1080, 2560, 1080}, {1920, 1200, 2560, 1200}};
  for (const Step& s : steps) {
    GpuResource* before = g_gpu->back_buffers[0];
    EXPECT_EQ(gpu_resize_swapchain(s.w, s.h), 1u);
    EXPECT_EQ(g_gpu->width, s.w);
    EXPECT_EQ(g_gpu->height, s.h);
    EXPECT_EQ(g_gpu->back_buffers[0]->width, s.buffer_w);
    EXPECT_EQ(g_gpu->back_buffers[0]->height, s.buffer_h);
    EXPECT_EQ(g_gpu->back_buffers[0] == before, s.buffer_w == 1920 && s.buffer_h == 1080);
  }
  gpu_swapchain_reserve(3000, 100);
  EXPECT_EQ(g_gpu->back_buffers[0]->width, 3000u);
  EXPECT_EQ(g_gpu->back_buffers[0]->height, 1200u);
  EXPECT_EQ(g_gpu->width, 1920u);
  gpu_swapchain_set_composition(10, 20, 640, 360);
  EXPECT_EQ(g_gpu->comp_width, 640u);
  EXPECT_EQ(g_gpu->comp_dirty, 1u);
  // The present interval: kept between 1 and 4 with vsync; nothing is measured on X11.
  EXPECT_TRUE(gpu_set_present_interval(0));
  EXPECT_EQ(g_gpu->present_interval, 1u);
  EXPECT_TRUE(gpu_set_present_interval(9));
  EXPECT_EQ(g_gpu->present_interval, 4u);
  EXPECT_EQ(gpu_present_interval(), 0u);
}

TEST_F(GpuSwapchainTest, PresentIntervalNeedsVsyncAndAPresentingDevice) {
  ASSERT_TRUE(make_device());
  EXPECT_FALSE(gpu_set_present_interval(2));
  gpu_shutdown();
  GpuInitDesc desc = {};
  desc.composition = 1;
  desc.width = 32;
  desc.height = 32;
  ASSERT_TRUE(make_device(desc));
  EXPECT_FALSE(gpu_set_present_interval(2));
  // Without a composition surface nothing is placed.
  gpu_swapchain_reserve(64, 64);
  EXPECT_EQ(g_gpu->back_buffers[0]->width, 64u);
}

// ---------------------------------------------------------------------------------------------
// Under Xvfb

class GpuWindowTest : public GpuDeviceTest {
 protected:
  pid_t xvfb = 0;
  Display* display = nullptr;

  void SetUp() override {
    GpuDeviceTest::SetUp();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb): the window tests need it";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb = fork();
    if (xvfb == 0) {
      close(fds[0]);
      char fd[16];
      snprintf(fd, sizeof(fd), "%d", fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    char number[32] = {};
    ssize_t n = 0, got;
    while (n < (ssize_t)sizeof(number) - 1 && (got = read(fds[0], number + n, sizeof(number) - 1 - n)) > 0) {
      n += got;
      if (number[n - 1] == '\n') break;
    }
    close(fds[0]);
    ASSERT_GT(n, 0) << "Xvfb did not report its display";
    number[strcspn(number, "\n")] = 0;
    std::string name = std::string(":") + number;
    display = XOpenDisplay(name.c_str());
    ASSERT_NE(display, nullptr) << name;
  }
  void TearDown() override {
    if (gpu_created()) {
      if (g_gpu->in_frame) gpu_end_frame();
      gpu_shutdown();
    }
    if (display) XCloseDisplay(display);
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    GpuDeviceTest::TearDown();
  }
  Window make_window(u32 w, u32 h, i32 x = 0, i32 y = 0) {
    Window win = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, w, h, 0, 0, 0x123456);
    XMapWindow(display, win);
    XSync(display, False);
    return win;
  }
  // One frame clearing the back buffer to `c` (linear; the back buffer stores sRGB).
  void present(const f32 c[4]) {
    gpu_begin_frame();
    GpuPassDesc p = {};
    memcpy(p.clear_color, c, sizeof(f32) * 4);
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    XSync(display, False);
  }
  // The window's pixel as 0xRRGGBB.
  u32 pixel(Window win, i32 x, i32 y) {
    XImage* img = XGetImage(display, win, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFFu;
    u32 v = (u32)XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return v;
  }
  static u32 rgb(const f32 c[4]) {
    return (u32)gpu_test_srgb8(c[0]) << 16 | (u32)gpu_test_srgb8(c[1]) << 8 | gpu_test_srgb8(c[2]);
  }
  static bool near(u32 a, u32 b) {
    for (u32 s = 0; s < 24; s += 8) {
      i32 d = (i32)((a >> s) & 0xFF) - (i32)((b >> s) & 0xFF);
      if (d < -1 || d > 1) return false;
    }
    return true;
  }
};

TEST_F(GpuWindowTest, WindowShowsTheLastOfTenPresentedFramesAndSurvivesAResize) {
  Window win = make_window(320, 240);
  GpuInitDesc desc = {};
  desc.window = (u64)win;
  desc.display = display;
  desc.width = 320;
  desc.height = 240;
  ASSERT_TRUE(make_device(desc)) << error_text;
  EXPECT_NE(gpu_native_swapchain(), 0u);
  f32 c[4] = {};
  for (u32 i = 0; i < 10; i++) {
    // Distinct channels, so the channel order shows.
    c[0] = 0.9f - 0.05f * i;
    c[1] = 0.1f + 0.03f * i;
    c[2] = 0.02f * i;
    c[3] = 1;
    present(c);
  }
  EXPECT_EQ(g_gpu->frames_presented, 10u);
  for (auto xy : {std::pair<i32, i32>{0, 0}, {319, 239}, {160, 100}}) EXPECT_TRUE(near(pixel(win, xy.first, xy.second), rgb(c))) << std::hex << pixel(win, xy.first, xy.second) << " vs " << rgb(c);
  // A larger window: the swapchain follows and the whole window shows the render.
  XResizeWindow(display, win, 400, 300);
  XSync(display, False);
  EXPECT_EQ(gpu_resize_swapchain(400, 300), 1u);
  const f32 blue[4] = {0, 0, 1, 1};
  present(blue);
  present(blue);
  EXPECT_FALSE(gpu_device_lost());
  EXPECT_EQ(g_gpu->swapchain_width, 400u);
  EXPECT_EQ(pixel(win, 399, 299), 0x0000FFu);
  EXPECT_EQ(pixel(win, 0, 0), 0x0000FFu);
}

TEST_F(GpuWindowTest, CompositionSurfaceShowsTheRenderAtItsPlacement) {
  // The editor's view stands in as a second window; the program renders 160 x 120 into it.
  make_window(100, 100);
  Window view = make_window(320, 240, 50, 50);
  GpuInitDesc desc = {};
  desc.composition_surface = (u64)view;
  desc.display = display;
  desc.width = 160;
  desc.height = 120;
  ASSERT_TRUE(make_device(desc)) << error_text;
  gpu_swapchain_set_composition(40, 20, 240, 180);
  const f32 green[4] = {0, 1, 0, 1};
  present(green);
  present(green);
  // Inside the scaled, offset rectangle: the render; outside: black.
  EXPECT_EQ(pixel(view, 40, 20), 0x00FF00u);
  EXPECT_EQ(pixel(view, 279, 199), 0x00FF00u);
  EXPECT_EQ(pixel(view, 39, 20), 0u);
  EXPECT_EQ(pixel(view, 280, 199), 0u);
  EXPECT_EQ(pixel(view, 100, 200), 0u);
  // A render size that fits keeps the buffers; the placement follows at the next present.
  GpuResource* before = g_gpu->back_buffers[0];
  EXPECT_EQ(gpu_resize_swapchain(80, 60), 1u);
  EXPECT_EQ(g_gpu->back_buffers[0], before);
  gpu_swapchain_set_composition(0, 0, 0, 0);
  present(green);
  EXPECT_EQ(pixel(view, 79, 59), 0x00FF00u);
  EXPECT_EQ(pixel(view, 80, 59), 0u);
}

TEST_F(GpuWindowTest, ALostSurfaceMakesTheSwapchainUnusable) {
  Window win = make_window(64, 48);
  GpuInitDesc desc = {};
  desc.window = (u64)win;
  desc.display = display;
  desc.width = 64;
  desc.height = 48;
  setenv("QX_GPU_FAULT", "vkAcquireNextImageKHR:2", 1);
  ASSERT_TRUE(make_device(desc)) << error_text;
  const f32 c[4] = {1, 0, 0, 1};
  present(c);
  EXPECT_FALSE(gpu_device_lost());
  present(c);
  EXPECT_TRUE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "the swapchain is unusable");
  EXPECT_TRUE(log.has("vulkan: the swapchain is unusable: vkAcquireNextImageKHR failed: VK_ERROR_SURFACE_LOST_KHR"));
  frames(1);
}

// A program drawn into the back buffer of a window (the back buffer's depth bound, as every pass
// on it has) is what the window shows after the present, frame after frame.
TEST_F(GpuWindowTest, ATriangleDrawnIntoTheBackBufferIsShownInTheWindow) {
  Window win = make_window(64, 48);
  GpuInitDesc desc = {};
  desc.window = (u64)win;
  desc.display = display;
  desc.width = 64;
  desc.height = 48;
  ASSERT_TRUE(make_device(desc)) << error_text;
  auto load = [](const char* path) {
    std::vector<u32> code(4096);
    FILE* f = fopen(path, "rb");
    EXPECT_NE(f, nullptr);
    size_t words = f ? fread(code.data(), 4, code.size(), f) : 0;
    if (f) fclose(f);
    code.resize(words);
    return code;
  };
  std::vector<u32> vs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.vert.spv"));
  std::vector<u32> fs = load(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/triangle.frag.spv"));
  std::unique_ptr<GpuPipelineDesc> d(new GpuPipelineDesc());
  memset(d.get(), 0, sizeof(GpuPipelineDesc));
  d->name = "triangle";
  d->vs_code = vs.data();
  d->vs_code_len = (u32)vs.size() * 4;
  d->fs_code = fs.data();
  d->fs_code_len = (u32)fs.size() * 4;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  d->push_constants_size = 16;
  d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
  GpuPipeline p = gpu_make_pipeline(d.get());
  ASSERT_NE(p, 0u);
  const f32 red[4] = {1, 0, 0, 1};
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.clear_color[2] = 1, pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    gpu_set_root_constants((const u32*)red, 16);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    XSync(display, False);
  }
  EXPECT_FALSE(gpu_device_lost());
  // The lower-left half is the triangle's, the upper-right corner the clear colour's.
  EXPECT_EQ(pixel(win, 2, 45), 0xFF0000u);
  EXPECT_EQ(pixel(win, 61, 2), 0x0000FFu);
  gpu_destroy_pipeline(p);
}

}  // namespace
