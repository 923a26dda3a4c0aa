// Device start-up, its failure exits, the limit queries, device loss three ways and the program
// run offscreen on lavapipe.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gpu_test_util.h"
#include "lib/base/base_string.h"

// POSIX leaves the declaration of this variable to the program; run_pellimore builds the child's
// environment from it.
extern char** environ;

// lavapipe under AddressSanitizer: Mesa keeps some of its own allocations to the end of the
// process (shader caches, LLVM state); the suppressions name only Mesa's and LLVM's libraries.
#if defined(QX_SANITIZE)
#include <dlfcn.h>
// The LeakSanitizer runtime calls this hook by name for its default options, hence the C linkage.
// The program runs at the end of the file are separate processes and get their suppressions
// through LSAN_OPTIONS.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
// The loader unloads the driver and the layer with each instance; held open here, their frames
// stay readable in leak reports (and the suppressions can match them).
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
// Both handles are opened during static initialization, before a test creates an instance, and
// RTLD_NODELETE keeps the libraries mapped even if something closes them.
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

// ---------------------------------------------------------------------------------------------
// Pure pieces

TEST(GpuPure, VendorNames) {
  // An unknown id gives an empty string, not null, so callers can print the result unchecked.
  EXPECT_STREQ(gpu_vendor_name(0x8086), "Intel");
  EXPECT_STREQ(gpu_vendor_name(0x10005), "Mesa");
  EXPECT_STREQ(gpu_vendor_name(0x1022), "AMD");
  EXPECT_STREQ(gpu_vendor_name(0x1234), "");
}

// Each call must return without touching a device. This holds only while no device exists, so a
// test that ran earlier in the process must have shut its own down.
TEST(GpuPure, NoDeviceAnswersNeutrally) {
  gpu_test_environment();
  EXPECT_FALSE(gpu_created());
  GpuAdapterInfo info = gpu_adapter_info();
  GpuAdapterInfo zero = {};
  // The comparison covers the whole struct, padding included, so the neutral answer has to be zero
  // in each byte.
  EXPECT_EQ(memcmp(&info, &zero, sizeof(info)), 0);
  EXPECT_EQ(gpu_max_buffer_size(), 0u);
  EXPECT_EQ(gpu_max_storage_bindings(), 0u);
  // The neutral view count is 1 where the other limits answer 0.
  EXPECT_EQ(gpu_max_view_count(), 1u);
  EXPECT_FALSE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "");
  // A non-null start value shows that the call itself stores null on failure.
  void* cpu = (void*)1;
  GpuUniformRange range = gpu_upload_uniforms(64, &cpu);
  EXPECT_EQ(cpu, nullptr);
  // The OR is 0 only if offset, size and block are all 0.
  EXPECT_EQ(range.offset | range.size | range.block, 0u);
  EXPECT_EQ(range.frame, 0u);
  gpu_begin_frame();
  gpu_draw(3, 1);
  gpu_end_frame();
  // No device will ever reach value 5, so this must return at once instead of waiting.
  gpu_wait_fence(5);
  EXPECT_EQ(gpu_frame_time(), 0.0);
}

TEST(GpuPure, ResultNamesAndMeanings) {
  EXPECT_STREQ(gpu_vk_result_name(VK_ERROR_DEVICE_LOST), "VK_ERROR_DEVICE_LOST");
  EXPECT_NE(gpu_vk_result_meaning(VK_ERROR_DEVICE_LOST), nullptr);
  EXPECT_STREQ(gpu_vk_result_name(-123456), "unknown");
  // An unknown code still has a printable name but a null meaning, so callers must test the
  // meaning before using it.
  EXPECT_EQ(gpu_vk_result_meaning(-123456), nullptr);
}

// The memory type of each heap kind on typical layouts: discrete (device-local, a BAR type,
// host coherent, host cached), integrated (all host-visible) and lavapipe (one type, all flags).
TEST(GpuPure, MemoryTypeChoice) {
  const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                              HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  // The position in types is the memory type index, and bit i of bits allows type i. With 0xF the
  // discrete layout uploads through type 2, ahead of the device-local type 1, and reads back
  // through the cached type 3. With 0x3 those two are masked out, and both kinds fall back to type
  // 1. Where no allowed type is host-visible the answer is GPU_INVALID_INDEX.
  struct Case {
    const char* name;
    std::vector<VkMemoryPropertyFlags> types;
    u32 bits;
    u32 expect[3];  // default, upload, readback
  } cases[] = {
      {"discrete", {DL, DL | HV | HC, HV | HC, HV | HC | CA}, 0xF, {0, 2, 3}},
      {"discrete, buffer excludes system types", {DL, DL | HV | HC, HV | HC, HV | HC | CA}, 0x3, {0, 1, 1}},
      {"integrated", {DL, DL | HV | HC, DL | HV | HC | CA}, 0x7, {0, 1, 2}},
      {"lavapipe", {DL | HV | HC | CA}, 0x1, {0, 0, 0}},
      {"no cached type", {DL, HV | HC}, 0x3, {0, 1, 1}},
      {"nothing host-visible", {DL}, 0x1, {0, GPU_INVALID_INDEX, GPU_INVALID_INDEX}},
  };
  for (const Case& c : cases) {
    VkPhysicalDeviceMemoryProperties p = {};
    p.memoryTypeCount = (u32)c.types.size();
    for (u32 i = 0; i < p.memoryTypeCount; i++) p.memoryTypes[i].propertyFlags = c.types[i];
    // The index k is both the heap kind passed in and the position in expect: 0 default, 1 upload,
    // 2 readback.
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(gpu_vk_memory_type(&p, c.bits, k), c.expect[k]) << c.name << " kind " << k;
  }
}

TEST(GpuPure, TextureSlotCapacity) {
  // Limits not set here stay 0, so a capacity function that starts reading another limit needs it
  // filled in by this test as well.
  VkPhysicalDeviceLimits lavapipe = {};
  lavapipe.maxPerStageDescriptorSampledImages = 128;
  lavapipe.maxPerStageResources = 128;
  lavapipe.maxDescriptorSetSampledImages = 256;
  lavapipe.maxPerStageDescriptorSamplers = 32;
  VkPhysicalDeviceLimits big = {};
  big.maxPerStageDescriptorSampledImages = 1u << 20;
  big.maxPerStageResources = 1u << 20;
  big.maxDescriptorSetSampledImages = 1u << 20;
  big.maxPerStageDescriptorSamplers = 1u << 20;
  // 86 sampled images beside the per-draw ones: 16 cubes and 70 2D textures.
  EXPECT_EQ(gpu_vk_cube_slot_capacity(&lavapipe), 16u);
  // The per-stage 128 is the tightest limit: less 42 per-draw images it leaves 86, and less 16
  // cubes 70. The set limit of 256 does not come into play.
  EXPECT_EQ(gpu_vk_texture_slot_capacity(0, 0, &lavapipe), 70u);
  EXPECT_EQ(gpu_vk_cube_slot_capacity(&big), 16u);
  // A small limit gives the cubes a quarter of the room.
  VkPhysicalDeviceLimits small = lavapipe;
  // 70 - 42 leaves 28; a quarter of that is 7 cubes, and the other 21 are 2D slots.
  small.maxPerStageDescriptorSampledImages = small.maxPerStageResources = 70;
  EXPECT_EQ(gpu_vk_cube_slot_capacity(&small), 7u);
  EXPECT_EQ(gpu_vk_texture_slot_capacity(0, 0, &small), 21u);
  // Cubes count as samplers too: 4 material and 8 static samplers leave 8 of 20.
  small = lavapipe;
  small.maxPerStageDescriptorSamplers = 20;
  EXPECT_EQ(gpu_vk_cube_slot_capacity(&small), 8u);
  // The images still allow 86, and the 8 cubes that the samplers permit leave 78 for 2D textures.
  EXPECT_EQ(gpu_vk_texture_slot_capacity(0, 0, &small), 78u);
  EXPECT_EQ(gpu_vk_texture_slot_capacity(0, 0, &big), 65536u);
  // Ample limits give the number asked for: 65536 when both capacities are 0, and 72000 for 60000
  // and 1000, the same figure ClampsAndHeadlessShapes finds in slot_count_part.
  EXPECT_EQ(gpu_vk_texture_slot_capacity(60000, 1000, &big), 72000u);
}

// Update-after-bind limits size the slot array where the device can update sampled images after
// binding and they hold more; the pools' total caps the set.
TEST(GpuPure, UpdateAfterBindLimitsSizeTheSlots) {
  VkPhysicalDeviceLimits lavapipe = {};
  lavapipe.maxPerStageDescriptorSampledImages = lavapipe.maxPerStageResources = 128;
  lavapipe.maxDescriptorSetSampledImages = 256;
  lavapipe.maxPerStageDescriptorSamplers = 32;
  VkPhysicalDeviceLimits big = lavapipe;
  big.maxPerStageDescriptorSampledImages = big.maxPerStageResources = big.maxDescriptorSetSampledImages = 1u << 20;
  big.maxPerStageDescriptorSamplers = 1u << 20;
  VkPhysicalDeviceDescriptorIndexingProperties wide = {};
  wide.maxPerStageDescriptorUpdateAfterBindSampledImages = wide.maxPerStageUpdateAfterBindResources = 65536;
  wide.maxDescriptorSetUpdateAfterBindSampledImages = wide.maxPerStageDescriptorUpdateAfterBindSamplers = 65536;
  wide.maxUpdateAfterBindDescriptorsInAllPools = 67108863;
  VkPhysicalDeviceDescriptorIndexingProperties pooled = wide;
  pooled.maxUpdateAfterBindDescriptorsInAllPools = 1u << 20;  // 5,461 per set: 3 frame slots x 4 pools x 16 sets
  // The argument offered says whether the device can update after binding, and taken is the
  // expected return value. Taking the wide limits gives 65536 - 42 - 16 = 65478 slots. The pooled
  // ones give 1048576 / 192 = 5461 per set, so 5403 slots. In the last case the plain limit of
  // 1048576 beats 65536, and the slots stop at the number asked for.
  struct Case {
    const char* name;
    const VkPhysicalDeviceLimits* plain;
    const VkPhysicalDeviceDescriptorIndexingProperties* indexing;
    bool offered, taken;
    u32 slots;
  } cases[] = {
      {"offered, 65,536", &lavapipe, &wide, true, true, 65536 - 42 - 16},
      {"not offered", &lavapipe, &wide, false, false, 70},
      {"capped by the pools", &lavapipe, &pooled, true, true, 5461 - 42 - 16},
      {"plain limits hold more", &big, &wide, true, false, 65536},
  };
  for (const Case& c : cases) {
    // This is left uninitialized on purpose of the check: the function has to fill it when it
    // returns false too, since the capacities below are computed from it either way.
    VkPhysicalDeviceLimits got;
    EXPECT_EQ(gpu_vk_bindless_limits(c.plain, c.indexing, c.offered, &got), c.taken) << c.name;
    EXPECT_EQ(gpu_vk_texture_slot_capacity(0, 0, &got), c.slots) << c.name;
    EXPECT_EQ(gpu_vk_cube_slot_capacity(&got), 16u) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(GpuDeviceTest, OffscreenStartUpOnLavapipe) {
  ASSERT_TRUE(make_device());
  // Validation is on because gpu_test_environment sets QX_GPU_VALIDATION; the fixture's message
  // count at the end depends on it.
  EXPECT_TRUE(g_gpu->validation);
  EXPECT_NE(g_gpu->messenger, VK_NULL_HANDLE);
  GpuAdapterInfo info = gpu_adapter_info();
  EXPECT_STREQ(info.backend, "vulkan");
  EXPECT_EQ(info.vendor_id, 0x10005u);
  EXPECT_STREQ(info.vendor_name, "Mesa");
  EXPECT_EQ(info.adapter_kind, (u32)GPU_ADAPTER_SOFTWARE);
  EXPECT_EQ(strncmp(info.adapter_name, "llvmpipe", 8), 0) << info.adapter_name;
  EXPECT_EQ(strncmp(info.driver_version, "Mesa", 4), 0) << info.driver_version;
  EXPECT_GT(info.video_memory, 0u);
  // Defaults of a desc whose capacities are all 0.
  const GpuInitDesc* d = &g_gpu->desc;
  EXPECT_EQ(d->max_buffers, 2048u);
  EXPECT_EQ(d->max_textures, 16384u);
  EXPECT_EQ(d->max_pipelines, 256u);
  EXPECT_EQ(d->max_render_targets, 256u);
  EXPECT_EQ(d->max_compute_pipelines, 256u);
  EXPECT_EQ(d->max_pending_uploads, 512u);
  EXPECT_EQ(d->max_frame_releases, 512u);
  EXPECT_EQ(d->upload_ring_size, 67108864u);
  EXPECT_EQ(g_gpu->slot_count_part, 65536u);
  // The 65536 slots asked for shrink to what the device allows, by the sum worked out in
  // TextureSlotCapacity: 128 - 42 - 16 = 70.
  EXPECT_EQ(g_gpu->slot_capacity, 70u);
  EXPECT_EQ(g_gpu->cube_slot_capacity, 16u);
  EXPECT_TRUE(log.has("vulkan: 70 bindless texture slots (of 65536 asked for) and 16 cube slots"));
  EXPECT_TRUE(log.has("vulkan: adapter llvmpipe"));
  EXPECT_EQ(d->max_anisotropy, 8u);
  EXPECT_EQ(d->max_frame_latency, 3u);
  // Capabilities: multiview gives shader model 6.1 and four views; no sparse binding.
  EXPECT_EQ(g_gpu->shader_model, 0x61);
  // The shader model keeps its major number in the high four bits and its minor in the low four,
  // so 0x61 reads as 6.1.
  EXPECT_EQ(gpu_max_view_count(), 4u);
  EXPECT_EQ(g_gpu->tiled_tier, 0u);
  EXPECT_EQ(gpu_max_buffer_size(), GPU_MAX_BUFFER_SIZE);
  EXPECT_TRUE(gpu_max_storage_bindings() == 8u || gpu_max_storage_bindings() == 64u);
  EXPECT_TRUE(gpu_supports_pass_resolve());
  // Offscreen: three back buffers and the depth buffer.
  for (u32 i = 0; i < 3; i++) EXPECT_NE(g_gpu->back_buffers[i], nullptr);
  EXPECT_NE(g_gpu->depth_buffer, nullptr);
  // Four frames are one more than the three frame slots, so the first slot is used a second time.
  frames(4);
  EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuDeviceTest, ClampsAndHeadlessShapes) {
  // A latency of 0 takes the default 3 and 7 is cut to 3; an anisotropy of 0 takes 8 and 40 is cut
  // to 16. Back buffers need both offscreen and a size that is not zero, while the depth buffer
  // needs just the size: the first case has depth alone, and the second, of width 0, has neither.
  struct Case {
    u32 latency, anisotropy, offscreen, width, height;
    u32 want_latency, want_anisotropy;
    bool back_buffers, depth;
  } cases[] = {
      {0, 40, 0, 64, 48, 3, 16, false, true},
      {7, 0, 1, 0, 48, 3, 8, false, false},
      {1, 4, 1, 16, 16, 1, 4, true, true},
  };
  for (const Case& c : cases) {
    GpuInitDesc desc = gpu_test_desc();
    desc.max_frame_latency = c.latency;
    desc.max_anisotropy = c.anisotropy;
    desc.offscreen = c.offscreen;
    desc.width = c.width;
    desc.height = c.height;
    desc.max_textures = 60000;
    desc.max_render_targets = 1000;
    ASSERT_TRUE(make_device(desc));
    EXPECT_EQ(g_gpu->max_frame_latency, c.want_latency);
    EXPECT_EQ(g_gpu->max_anisotropy, c.want_anisotropy);
    EXPECT_EQ(g_gpu->back_buffers[0] != nullptr, c.back_buffers);
    EXPECT_EQ(g_gpu->depth_buffer != nullptr, c.depth);
    EXPECT_EQ(g_gpu->slot_count_part, 72000u);
    frames(2);
    // Each round needs a fresh device, so the current one must go before the next make_device.
    gpu_shutdown();
  }
}

// Each start-up step fails in turn through QX_GPU_FAULT; each leaves its ERROR line, the user text
// and no device.
TEST_F(GpuDeviceTest, EveryStartUpExitReportsAndLeavesNoDevice) {
  // A fault names a Vulkan call and which of its uses fails, counted from 1. The numbers follow
  // the creation order at start-up: vkCreateImage:2 falls among the three back buffers, 4 is the
  // depth buffer, 5 the default texture and 6 the default cube. Adding or moving a creation shifts
  // the later numbers, and these rows must then follow.
  struct Case {
    const char* fault;
    const char* step;
    const char* result;
  } cases[] = {
      {"vkCreateInstance:1", "vkCreateInstance", "VK_ERROR_INITIALIZATION_FAILED"},
      {"vkCreateDebugUtilsMessengerEXT:1", "vkCreateDebugUtilsMessengerEXT", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkEnumeratePhysicalDevices:1", "vkEnumeratePhysicalDevices", "VK_ERROR_INITIALIZATION_FAILED"},
      {"vkCreateDevice:1", "vkCreateDevice", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateSemaphore:1", "vkCreateSemaphore (frame fence)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateCommandPool:2", "vkCreateCommandPool", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkAllocateCommandBuffers:3", "vkAllocateCommandBuffers", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateImage:2", "vkCreateImage (headless back buffers)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkAllocateMemory:1", "vkAllocateMemory (headless back buffers)", "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
      {"vkBindImageMemory:3", "vkBindImageMemory (headless back buffers)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateImageView:2", "vkCreateImageView (headless back buffers)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateImage:4", "vkCreateImage (swapchain depth)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkAllocateMemory:4", "vkAllocateMemory (swapchain depth)", "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
      {"vkCreateSampler:3", "vkCreateSampler", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateDescriptorSetLayout:1", "vkCreateDescriptorSetLayout (bindless)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreatePipelineLayout:1", "vkCreatePipelineLayout (bindless)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateImage:5", "vkCreateImage (default texture)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateImage:6", "vkCreateImage (default cube)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateDescriptorPool:2", "vkCreateDescriptorPool (bindless)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateSemaphore:2", "the upload context", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateBuffer:2", "the uniform buffer (see the vkAllocateMemory error above)", "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
      {"vkCreateBuffer:4", "vkCreateBuffer (dynamic arena)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkMapMemory:5", "vkMapMemory (staging arena)", "VK_ERROR_MEMORY_MAP_FAILED"},
      {"vkCreateSemaphore:3", "vkCreateSemaphore (copy)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkAllocateMemory:12", "vkAllocateMemory (upload ring)", "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
      {"vkCreateQueryPool:1", "vkCreateQueryPool (timestamps)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {"vkCreateQueryPool:2", "vkCreateQueryPool (frame timer)", "VK_ERROR_OUT_OF_HOST_MEMORY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    setenv("QX_GPU_FAULT", c.fault, 1);
    // The line must occur once for this case, so lines from earlier cases have to go first.
    log.lines.clear();
    // The filler wipes the previous case's text, which could otherwise satisfy the checks below.
    memset(error_text, 'x', sizeof(error_text));
    EXPECT_FALSE(make_device());
    // The expected line stops after the opening of the hexadecimal code, so the name of the result
    // is checked but its number is not.
    std::string line = std::string("vulkan: gpu_init: ") + c.step + " failed: " + c.result + " (0x";
    EXPECT_EQ(log.count(line), 1u) << line;
    std::string text(error_text);
    // These three calls fail before an adapter has been chosen, so the user text cannot name one.
    // For all other steps it must.
    bool instance_gone = strncmp(c.fault, "vkCreateInstance", 16) == 0 || strncmp(c.fault, "vkCreateDebug", 13) == 0 ||
                         strncmp(c.fault, "vkEnumerate", 11) == 0;
    std::string tail = std::string("\nVulkan setup failed at ") + c.step + ": " + c.result;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("GPU: ", 0), 0u) << text;
    EXPECT_NE(text.find(tail), std::string::npos) << text;
    if (!instance_gone) {
      EXPECT_NE(text.find("llvmpipe"), std::string::npos) << text;
    }
  }
  // The user text is cut at capacity - 1; capacity 0 writes nothing.
  setenv("QX_GPU_FAULT", "vkCreateDevice:1", 1);
  // make_device would set the full capacity, so gpu_init is called directly. Capacity 1 leaves
  // room for the terminator alone and gives an empty string; capacity 12 gives the 11 characters
  // "GPU: llvmpi".
  for (u32 cap : {0u, 1u, 12u}) {
    memset(error_text, 'x', sizeof(error_text));
    GpuInitDesc desc = gpu_test_desc();
    desc.error_text = error_text;
    desc.error_text_capacity = cap;
    gpu_init(&desc);
    EXPECT_FALSE(gpu_created());
    if (cap == 0) {
      EXPECT_EQ(error_text[0], 'x');
    } else {
      EXPECT_EQ(strlen(error_text), cap - 1);
      EXPECT_EQ(std::string(error_text), std::string("GPU: llvmpipe (LLVM").substr(0, cap - 1));
    }
  }
  // The vkCreateDevice failure is still armed and would stop the last start. That start has to
  // succeed after all the failed ones in the same process.
  unsetenv("QX_GPU_FAULT");
  ASSERT_TRUE(make_device());
}

// The device reports 6.1, so 6.5 is refused with a text for the user. A bare "6" is accepted, and
// so is "6.1", which shows that the minimum is inclusive.
TEST_F(GpuDeviceTest, MinimumShaderModel) {
  setenv("QX_GPU_MIN_SHADER_MODEL", "6.5", 1);
  EXPECT_FALSE(make_device());
  std::string text(error_text);
  EXPECT_NE(text.find("This GPU reports shader model 6.1, and the app needs 6.5."), std::string::npos) << text;
  EXPECT_NE(text.find("\nDriver: Mesa"), std::string::npos) << text;
  EXPECT_TRUE(log.has("vulkan: gpu_init: GPU: llvmpipe"));
  setenv("QX_GPU_MIN_SHADER_MODEL", "6", 1);
  EXPECT_TRUE(make_device());
  gpu_shutdown();
  setenv("QX_GPU_MIN_SHADER_MODEL", "6.1", 1);
  EXPECT_TRUE(make_device());
}

// ---------------------------------------------------------------------------------------------
// Loss

// An injected VK_ERROR_DEVICE_LOST at a submission: logged once, and afterwards frames, draws
// and waits do nothing; slot and counter stay.
TEST_F(GpuDeviceTest, InjectedLossAtSubmit) {
  // Submissions: the first begin frame submits the start-up clears (1), each end frame one more.
  setenv("QX_GPU_FAULT", "vkQueueSubmit2:4", 1);
  ASSERT_TRUE(make_device());
  // These two frames make submissions 2 and 3, so the fourth, which fails, is the end of the next
  // frame.
  frames(2);
  EXPECT_FALSE(gpu_device_lost());
  gpu_begin_frame();
  // Both values are taken inside the frame that will fail, because a failed end must not advance
  // either of them.
  u32 slot = gpu_frame_slot();
  u64 counter = gpu_frame_counter();
  gpu_end_frame();
  EXPECT_TRUE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "VK_ERROR_DEVICE_LOST");
  EXPECT_EQ(gpu_frame_slot(), slot);
  EXPECT_EQ(gpu_frame_counter(), counter);
  // After the loss gpu_begin_frame opens no frame, so the draw and the end that follow have
  // nothing to act on and must return quietly.
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    EXPECT_FALSE(g_gpu->in_frame);
    gpu_draw(3, 1);
    gpu_end_frame();
  }
  EXPECT_EQ(gpu_frame_slot(), slot);
  EXPECT_EQ(gpu_frame_counter(), counter);
  // The counts are taken after three more rounds, so they also show that later calls do not log
  // the loss again.
  EXPECT_EQ(log.count("vulkan: device lost: VK_ERROR_DEVICE_LOST"), 1u);
  EXPECT_EQ(log.count("gpu_end_frame: vkQueueSubmit2 failed"), 1u);
  gpu_device_lost_hint();
  EXPECT_TRUE(log.has("vulkan: set the environment variable QX_GPU_DRED=1"));
}

// A real hang: the frame submission waits on a semaphore nobody signals; the slot's next begin
// frame gives up at the deadline and declares the device lost. Signalling afterwards drains.
TEST_F(GpuDeviceTest, HungQueueHitsTheWaitDeadline) {
  ASSERT_TRUE(make_device());
  // A short deadline keeps the test quick, and the message checked below quotes this number.
  g_gpu->wait_deadline_ms = 200;
  // A timeline semaphore starts at 0 here, so a wait for value 1 blocks the queue until the test
  // signals it from the CPU.
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkSemaphore gate;
  ASSERT_EQ(vkCreateSemaphore(g_gpu->device, &si, nullptr, &gate), VK_SUCCESS);
  gpu_begin_frame();
  // Ending this frame will signal the next fence value, which is the one the deadline message must
  // name.
  u64 hung_value = g_gpu->fence_value + 1;
  // Earlier submissions have to finish first, or the completed value read on the next line could
  // still move and not match the "last" number in the message.
  gpu_wait_fence(g_gpu->fence_value);
  u64 before = gpu_vk_completed(g_gpu->frame_fence);
  // The wait goes into the next submission, made by gpu_end_frame just below, so this must come
  // between the begin and the end of the frame.
  gpu_vk_set_extra_wait(gate, 1);
  gpu_end_frame();
  // These frames use the other two of the three slots, so neither has to wait for the hung one and
  // no loss is noticed yet.
  frames(2);
  EXPECT_FALSE(gpu_device_lost());
  gpu_begin_frame();  // the hung frame's slot
  EXPECT_TRUE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "frame fence wait deadline exceeded");
  // This loss was declared by the engine and not returned by Vulkan. The device itself still
  // works, which is why the signal and the wait below can succeed.
  EXPECT_EQ(g_gpu->lost_result, GPU_VK_DECLARED_LOSS);
  std::string want = "vulkan: gpu wait deadline (200 ms): fence " + std::to_string(hung_value) + " never signaled (last " +
                     std::to_string(before) + ")";
  EXPECT_TRUE(log.has(want)) << want;
  VkSemaphoreSignalInfo sig = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  sig.semaphore = gate;
  sig.value = 1;
  ASSERT_EQ(vkSignalSemaphore(g_gpu->device, &sig), VK_SUCCESS);
  // Vulkan forbids destroying a semaphore that pending submissions still use, so the queue must
  // reach the last submitted value before gate goes. The timeout is 5 seconds in nanoseconds.
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &g_gpu->frame_fence;
  wi.pValues = &g_gpu->fence_value;
  EXPECT_EQ(vkWaitSemaphores(g_gpu->device, &wi, 5000000000ull), VK_SUCCESS);
  vkDestroySemaphore(g_gpu->device, gate, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The program offscreen

struct ChildResult {
  // Stays -1 if the temporary file or the process could not be made; otherwise it holds the exit
  // status, or 128 plus the signal number for a child killed by a signal.
  int code = -1;
  std::string output;
};

// Runs the program with its output sent to a temporary file, waits for it to end and then reads
// the file. A file takes the output while the parent sits in waitpid; with a pipe that nobody
// drains the child would block once it filled up. There is no time limit, so the arguments or the
// environment must make the program end by itself.
static ChildResult run_pellimore(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ChildResult res;
  char out_path[] = "/tmp/qx_gpu_childXXXXXX";
  int fd = mkstemp(out_path);
  if (fd < 0) return res;
  std::vector<std::string> all_env;
  // The given variables replace inherited ones of the same name (the first occurrence is the one read).
  for (char** e = environ; *e; e++) {
    const char* eq = strchr(*e, '=');
    // The length includes the equals sign, so "HOME=" is compared over 5 characters and does not
    // match a variable whose name merely begins with HOME. An entry without the sign is compared
    // whole.
    size_t name = eq ? (size_t)(eq - *e) + 1 : strlen(*e);
    bool replaced = false;
    for (const std::string& g : env) replaced |= g.compare(0, name, *e, name) == 0;
    if (!replaced) all_env.push_back(*e);
  }
  for (const std::string& e : env) all_env.push_back(e);
  // The pointers refer to the strings inside all_env, which must not change from here until the
  // spawn. The same holds for argv and argv_s below.
  std::vector<char*> envp;
  for (std::string& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {QX_PELLIMORE_PATH};
  for (const std::string& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error share one open file and so one write position, which keeps
  // their text in the order it was written.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid;
  if (posix_spawn(&pid, QX_PELLIMORE_PATH, &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  // Opening the file again by its path starts at the beginning, while the position of fd has moved
  // with the child's writes.
  FILE* f = fopen(out_path, "rb");
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) res.output.append(buf, n);
    fclose(f);
  }
  unlink(out_path);
  return res;
}

static std::string make_temp_dir(void) {
  // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
  // string literal. A failure returns an empty string.
  char dir[] = "/tmp/qx_gpu_homeXXXXXX";
  return mkdtemp(dir) ? std::string(dir) : std::string();
}

static void remove_tree(const std::string& path) {
  // The single quotes protect the path only if it contains none itself, which holds for the names
  // make_temp_dir returns. A failed removal is ignored.
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) return;
}

// Returns 0 if the folder cannot be opened. The text is taken from the first record in directory
// order that can be read, at most 8192 bytes of it, and first_text may be null when just the count
// matters.
static u32 count_crash_records(const std::string& folder, std::string* first_text) {
  u32 n = 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The extension has 8 characters, so a name must be longer than that to count. The file
    // last.qxcrash is left out of the number.
    if (name.size() > 8 && name.substr(name.size() - 8) == ".qxcrash" && name != "last.qxcrash") {
      n++;
      FILE* f = fopen((folder + "/" + name).c_str(), "rb");
      if (f && first_text && first_text->empty()) {
        char buf[8192];
        size_t got = fread(buf, 1, sizeof(buf), f);
        first_text->assign(buf, got);
      }
      if (f) fclose(f);
    }
  }
  closedir(dir);
  return n;
}

TEST(GpuProgram, OffscreenRunMakesARealDeviceAndRunsFrames) {
  gpu_test_environment();
  // The child's home and data folders all point here, so the run neither reads nor changes the
  // user's own files.
  std::string home = make_temp_dir();
  char commands[] = "/tmp/qx_gpu_cmdsXXXXXX";
  int fd = mkstemp(commands);
  ASSERT_GE(fd, 0);
  // A few frames before quitting: the run draws, and the driver's shader work started at start-up
  // is not still in flight when the program ends.
  ASSERT_EQ(write(fd, "wait 5\nquit\n", 12), 12);
  close(fd);
  // A small window: the frames' pixels are lavapipe's work, and nothing here depends on their count.
  ChildResult r = run_pellimore({"--offscreen", "--window-size", "320x180", "--commands", commands},
                                {"XDG_DATA_HOME=" + home, "XDG_STATE_HOME=" + home, "HOME=" + home,
                                 qx_src("LSAN_OPTIONS=suppressions=" "@QX_SOURCE_DIR@" "/tests/engine/gpu/lsan_mesa.supp")});
  // The child has ended by now, since run_pellimore waits for it, so nothing reads the command
  // file any more.
  unlink(commands);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("vulkan: adapter llvmpipe"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("vulkan: timestamp queries ready"), std::string::npos) << r.output;
  // These texts must be absent: the run has to use a real device without falling back, and the
  // validation layer has to stay silent in the child as well.
  EXPECT_EQ(r.output.find("no GPU device could be created"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("vulkan: validation:"), std::string::npos) << r.output;
  remove_tree(home);
}

// The fault is set only in the child's environment, so this process keeps running without one. No
// command file tells the program to quit; the lost device alone has to end it.
TEST(GpuProgram, LostDeviceEndsTheRunThroughTheHost) {
  gpu_test_environment();
  std::string home = make_temp_dir();
  ChildResult r = run_pellimore({"--offscreen"}, {"XDG_DATA_HOME=" + home, "XDG_STATE_HOME=" + home, "HOME=" + home,
                                                  "QX_GPU_FAULT=vkQueueSubmit2:3",
                                                  qx_src("LSAN_OPTIONS=suppressions=" "@QX_SOURCE_DIR@" "/tests/engine/gpu/lsan_mesa.supp")});
  // Exit status 1 means the program left through its own exit; a crash by signal would show as 128
  // or more.
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("vulkan: device lost: VK_ERROR_DEVICE_LOST"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("gpu device lost: reason VK_ERROR_DEVICE_LOST; gpu llvmpipe"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("vulkan: validation:"), std::string::npos) << r.output;
  std::string text;
  // One loss must leave exactly one pending record, and its text is read before the folder is
  // removed.
  EXPECT_EQ(count_crash_records(home + "/qx/crashes/pending", &text), 1u);
  EXPECT_NE(text.find("GPU_DEVICE_LOST"), std::string::npos) << text;
  remove_tree(home);
}
