// XR render targets: 2-layer images made by the test stand in for the runtime's swapchain
// images on a device made with the runtime's binding (this device's UUID). Passes render into the
// image acquired this frame, both layers; images go back in the runtime's layouts; the refusals
// and the misuse assertions hold.
#include "gpu_target_util.h"

namespace {

// The fixture owns the images: each runtime_image call appends one to `images`, while a render
// target only gets GpuXrImage descriptions of them. A test calls make_xr_device first, since
// creating and zeroing an image needs the device.
class GpuXrTest : public GpuDeviceTest {
 protected:
  GpuXrRequirements req = {};
  std::vector<GpuResource*> images;

  // A failed ASSERT can leave a test with its frame still open, so that is closed first. The wait
  // comes before the images are destroyed because submitted work may still use them, and the base
  // teardown runs last because destroying them needs the device.
  void TearDown() override {
    if (gpu_created()) {
      if (g_gpu->in_frame) gpu_end_frame();
      gpu_wait_idle();
      for (GpuResource* r : images) gpu_vk_destroy_resource(r);
    }
    images.clear();
    GpuDeviceTest::TearDown();
  }
  // A device with the runtime's binding: the UUID of the device a plain start picks.
  bool make_xr_device(bool matching = true) {
    // The device is made twice. The plain one exists just to read its UUID, which has to happen
    // before gpu_shutdown; the second is made with that UUID in the binding.
    if (!make_device()) return false;
    VkPhysicalDeviceIDProperties idp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &idp;
    vkGetPhysicalDeviceProperties2(g_gpu->physical, &p2);
    gpu_shutdown();
    req.kind = 2;
    memcpy(req.device_uuid, idp.deviceUUID, 16);
    // XOR with 0xFF flips all eight bits, so the first byte differs whatever it was (0x10 becomes
    // 0xEF) and the UUID no longer matches this device's.
    if (!matching) req.device_uuid[0] ^= 0xFF;
    GpuInitDesc desc = gpu_test_desc();
    desc.xr_binding = &req;
    return make_device(desc);
  }
  // The runtime's image: layers of RGBA8 (or D32) holding zeros, handed over in its attachment layout.
  GpuXrImage runtime_image(u32 w, u32 h, u32 layers, bool depth = false) {
    GpuVkImageDesc id = {};
    id.width = w;
    id.height = h;
    id.depth = 1;
    id.mips = 1;
    id.layers = layers;
    id.format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
    // Transfer destination lets the zeroing below write the image, and transfer source lets the
    // tests copy it back for reading.
    id.usage = (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    id.name = "runtime image";
    id.array = 1;
    VkResult r;
    const char* call;
    GpuResource* res = gpu_vk_create_image(&id, &r, &call);
    EXPECT_NE(res, nullptr);
    images.push_back(res);
    // The zeroing is recorded in a frame of its own, so call this helper outside a frame.
    gpu_begin_frame();
    gpu_vk_zero_image_on(g_gpu->cmd, res, GPU_STATE_COMMON, depth ? GPU_STATE_DEPTH_WRITE : GPU_STATE_RENDER_TARGET);
    gpu_end_frame();
    GpuXrImage im = {};
    im.resource = (void*)res->image;
    im.width = w;
    im.height = h;
    im.layers = layers;
    return im;
  }
};

}  // namespace

TEST_F(GpuXrTest, ClearAfterAcquireLandsInBothLayersOfTheChosenImage) {
  ASSERT_TRUE(make_xr_device());
  GpuXrBinding binding;
  gpu_xr_binding(&binding);
  EXPECT_EQ(binding.api, 2u);
  EXPECT_EQ(binding.device, (u64)g_gpu->device);
  EXPECT_EQ(binding.queue, (u64)g_gpu->queue);
  EXPECT_EQ(binding.physical_device, (u64)g_gpu->physical);
  EXPECT_EQ(memcmp(&binding.adapter_luid, req.device_uuid, 8), 0);  // no LUID: the UUID's first bytes
  // Braced initialisers run left to right, so colors[1] describes images[1]; the checks below rely
  // on that pairing.
  GpuXrImage colors[2] = {runtime_image(16, 8, 2), runtime_image(16, 8, 2)};
  // A depth format without depth images makes the target create its own depth, which the info and
  // depth checks below confirm.
  GpuRenderTarget t = gpu_xr_make_render_target(colors, 2, GPU_TEXTURE_FORMAT_RGBA8, nullptr, 0, GPU_DEPTH_FORMAT_D32_FLOAT);
  ASSERT_NE(t, 0u);
  GpuRenderTargetInfo info;
  gpu_get_render_target_info(&info, t);
  EXPECT_EQ(info.view_count, 2u);
  EXPECT_EQ(info.has_depth, 1u);
  EXPECT_NE(gpu_get_render_target_depth(t), 0u);
  // The local depth is discarded by the first pass.
  EXPECT_EQ(gpu_vk_target(t)->discard_mask, 1u << 8);
  // The same image is acquired in both frames, so the second pass starts from an image that has
  // already been used and handed back once.
  for (u32 frame = 0; frame < 2; frame++) {
    gpu_begin_frame();
    gpu_xr_image_acquired(t, 1, 0);
    GpuPassDesc p = {};
    p.render_target = t;
    p.clear_color[0] = 0.2f;
    p.clear_color[1] = 0.4f;
    p.clear_color[2] = 0.6f;
    p.clear_color[3] = 1.0f;
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
  }
  // The depth bit set at creation is gone after the passes, so later passes no longer discard the
  // local depth.
  EXPECT_EQ(gpu_vk_target(t)->discard_mask, 0u);
  // Image 1 holds the clear in both layers, in the runtime's layout; image 0 was never touched.
  GpuResource* img1 = images[1];
  for (u32 layer = 0; layer < 2; layer++) {
    std::vector<u8> px = gpu_test_read_image(img1, GPU_STATE_RENDER_TARGET, 0, layer, 4);
    // Red is the lowest byte: 0.2 * 255 = 51 = 0x33, 0.4 gives 102 = 0x66, 0.6 gives 153 = 0x99
    // and alpha 1.0 gives 0xFF, hence 0xFF996633.
    for (u32 i = 0; i < 16 * 8; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFF996633u) << layer << " " << i;
  }
  EXPECT_EQ(gpu_vk_texture(gpu_vk_target(t)->xr_textures[1])->state, (u32)GPU_STATE_RENDER_TARGET);
  EXPECT_EQ(gpu_test_u32_at(gpu_test_read_image(images[0], GPU_STATE_RENDER_TARGET, 0, 0, 4), 0), 0u);
  // A refused acquire; the target cannot be resized or take samples.
  gpu_begin_frame();
  // With two colour images the valid indices are 0 and 1, so 2 is the first one out of range.
  // Depth index 0 is accepted in the frames above although the target has no depth images.
  gpu_xr_image_acquired(t, 2, 0);
  EXPECT_TRUE(log.has("gpu_xr_image_acquired: image 2 / 0 out of 2 / 0; refused"));
  gpu_end_frame();
  gpu_resize_render_target(t, 32, 32);
  EXPECT_TRUE(log.has("gpu_resize_render_target: 'xr_view' wraps runtime swapchain images; remake it with the swapchain; refused"));
  EXPECT_EQ(gpu_set_render_target_sample_count(t, 4), 0u);
  gpu_destroy_render_target(t);
}

TEST_F(GpuXrTest, DepthImagesAreTheTargetsDepthAndGoBackInTheirLayout) {
  ASSERT_TRUE(make_xr_device());
  GpuXrImage color = runtime_image(8, 8, 2);
  GpuXrImage depth = runtime_image(8, 8, 2, true);
  GpuRenderTarget t = gpu_xr_make_render_target(&color, 1, GPU_TEXTURE_FORMAT_RGBA8, &depth, 1, GPU_DEPTH_FORMAT_D32_FLOAT);
  ASSERT_NE(t, 0u);
  GpuTimer timer = gpu_create_timer("xr pass");
  gpu_begin_frame();
  gpu_xr_image_acquired(t, 0, 0);
  GpuPassDesc p = {};
  p.render_target = t;
  p.clear_color[3] = 1;
  p.clear_depth = 0.25f;
  gpu_begin_pass(&p);
  // Both timer calls sit inside the pass. In a Vulkan multiview pass a timestamp takes one query
  // per view, so two views use twice the queries of an ordinary pass.
  gpu_timer_begin(timer);
  gpu_timer_end(timer);
  gpu_end_pass();
  gpu_end_frame();
  // The timer of the 2-view pass reads as valid when its slot comes round.
  frames(2);
  GpuTimerStats stats;
  gpu_begin_frame();
  gpu_timer_stats(&stats, timer);
  gpu_end_frame();
  EXPECT_EQ(stats.valid, 1u);
  EXPECT_GE(gpu_timer_result(timer), 0.0f);
  EXPECT_LT(gpu_timer_result(timer), 1000.0f);
  for (u32 layer = 0; layer < 2; layer++) {
    // images[1] is the depth image because it was made second. 0.25 is exact in a float and
    // differs from the zeros the image began with, so an exact compare proves the clear reached
    // this layer.
    std::vector<u8> px = gpu_test_read_image(images[1], GPU_STATE_DEPTH_WRITE, 0, layer, 4);
    EXPECT_EQ(gpu_test_f32_at(px, 0), 0.25f) << layer;
  }
  gpu_destroy_timer(timer);
  gpu_destroy_render_target(t);
}

TEST_F(GpuXrTest, RefusalsAndAWrongBinding) {
  ASSERT_TRUE(make_xr_device());
  GpuXrImage a = runtime_image(8, 8, 2), b = runtime_image(8, 4, 2);
  GpuXrImage nine[9];
  for (GpuXrImage& im : nine) im = a;
  EXPECT_EQ(gpu_xr_make_render_target(nine, 9, 0, nullptr, 0, 0), 0u);
  EXPECT_TRUE(log.has("gpu_xr_make_render_target: 9 colour / 0 depth images (supported 1..8); refused"));
  GpuXrImage pair[2] = {a, b};
  // The count of 1 means just pair[0] is looked at. The mismatch comes from b as the depth image,
  // 8x4 against 8x8, and the message calls it image 1 because depth images are numbered after the
  // colour ones.
  EXPECT_EQ(gpu_xr_make_render_target(pair, 1, 0, &b, 1, 0), 0u);
  EXPECT_TRUE(log.has("gpu_xr_make_render_target: image 1 differs from the first colour image's shape; refused"));
  GpuXrImage layered = a;
  // Only the description claims 6 layers; the image behind it has 2.
  layered.layers = 6;
  EXPECT_EQ(gpu_xr_make_render_target(&layered, 1, 0, nullptr, 0, 0), 0u);
  EXPECT_TRUE(log.has("gpu_xr_make_render_target: 6 layers, the device renders 4 views; refused"));
  GpuRenderTargetDesc d = {};
  d.width = d.height = 4;
  GpuRenderTarget plain = gpu_make_render_target(&d);
  gpu_begin_frame();
  gpu_xr_image_acquired(plain, 0, 0);
  gpu_end_frame();
  EXPECT_TRUE(log.has("gpu_xr_image_acquired: not an XR render target"));
  EXPECT_EQ(gpu_xr_set_density_maps(nullptr), 0u);
  EXPECT_TRUE(log.has("gpu_xr_set_density_maps: this layer has no fragment density maps"));
  EXPECT_EQ(gpu_xr_native_depth_format(7), (u32)VK_FORMAT_D32_SFLOAT);
  EXPECT_EQ(gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB), (u32)VK_FORMAT_R8G8B8A8_SRGB);
  gpu_destroy_render_target(plain);
  // These images belong to the device about to be shut down, so they are destroyed here. Clearing
  // the list keeps TearDown from destroying them a second time under the next device.
  gpu_wait_idle();
  for (GpuResource* r : images) gpu_vk_destroy_resource(r);
  images.clear();
  // A binding naming another device: an error and a device without XR.
  gpu_shutdown();
  // Emptying the log makes the checks below see just what the second device writes.
  log.lines.clear();
  ASSERT_TRUE(make_xr_device(false));
  EXPECT_TRUE(log.has("the XR runtime's adapter (luid"));
  EXPECT_TRUE(log.has("is not present; the device is made without XR"));
  GpuXrBinding binding;
  gpu_xr_binding(&binding);
  EXPECT_EQ(binding.api, 0u);
  // The image that a describes is already destroyed, so the refusal has to come before its handle
  // is used.
  EXPECT_EQ(gpu_xr_make_render_target(&a, 1, 0, nullptr, 0, 0), 0u);
}

TEST_F(GpuXrTest, AcquireMisuseStopsTheProgram) {
  // In the threadsafe style each death test runs in a freshly started process that goes through
  // the test again up to its own statement, so no device or driver thread is inherited from the
  // parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gpu_test_environment();
        ASSERT_TRUE(make_xr_device());
        GpuXrImage a = runtime_image(8, 8, 1);
        GpuRenderTarget t = gpu_xr_make_render_target(&a, 1, 0, nullptr, 0, 0);
        gpu_begin_frame();
        gpu_xr_image_acquired(t, 0, 0);
        gpu_xr_image_acquired(t, 0, 0);
      },
      "gpu_xr_image_acquired: the target already holds this frame's images");
  // runtime_image has closed its own frame by the time it returns, so no frame is open at the
  // acquire.
  EXPECT_DEATH(
      {
        gpu_test_environment();
        ASSERT_TRUE(make_xr_device());
        GpuXrImage a = runtime_image(8, 8, 1);
        GpuRenderTarget t = gpu_xr_make_render_target(&a, 1, 0, nullptr, 0, 0);
        gpu_xr_image_acquired(t, 0, 0);
      },
      "gpu_xr_image_acquired: the release transition is recorded in this frame");
  // Nine separate targets wrap one image and each is acquired once, so the check for a repeated
  // acquire stays quiet and the ninth target passes the limit of 8.
  EXPECT_DEATH(
      {
        gpu_test_environment();
        ASSERT_TRUE(make_xr_device());
        GpuXrImage a = runtime_image(8, 8, 1);
        GpuRenderTarget ts[9];
        for (GpuRenderTarget& t : ts) t = gpu_xr_make_render_target(&a, 1, 0, nullptr, 0, 0);
        gpu_begin_frame();
        for (GpuRenderTarget t : ts) gpu_xr_image_acquired(t, 0, 0);
      },
      "gpu_xr_image_acquired: more than 8 XR targets in one frame");
}
