// Frames and submission, deferred release, the submission ring and the upload ring, barriers on
// real command buffers, descriptor pools and texture slots, and the recording calls.
#include <string.h>

#include <string>

#include "gpu_test_util.h"

static VkSemaphore make_gate(void) {
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkSemaphore gate = VK_NULL_HANDLE;
  vkCreateSemaphore(g_gpu->device, &si, nullptr, &gate);
  return gate;
}

// Opens the gate, lets the queue drain and destroys the gate.
static void open_gate(VkSemaphore gate) {
  VkSemaphoreSignalInfo sig = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  sig.semaphore = gate;
  sig.value = 1;
  EXPECT_EQ(vkSignalSemaphore(g_gpu->device, &sig), VK_SUCCESS);
  VkSemaphore sems[2] = {g_gpu->frame_fence, g_gpu->copy_fence};
  u64 values[2] = {g_gpu->fence_value, g_gpu->copy_fence_value};
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 2;
  wi.pSemaphores = sems;
  wi.pValues = values;
  EXPECT_EQ(vkWaitSemaphores(g_gpu->device, &wi, 5000000000ull), VK_SUCCESS);
  vkDestroySemaphore(g_gpu->device, gate, nullptr);
}

static u32 releases_waiting(void) {
  u32 n = 0;
  for (u32 s = 0; s < GPU_FRAME_SLOTS; s++) n += g_gpu->releases[s].count;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(GpuDeviceTest, ReleaseInsideAFrameWaitsForTheSlotToComeRound) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuBuffer a = gpu_vk_make_test_buffer(4096, GPU_USAGE_GPU_WRITE, "a");
  ASSERT_NE(a, 0u);
  gpu_begin_frame();
  u32 slot = gpu_frame_slot();
  u64 value = g_gpu->fence_value + 1;
  gpu_destroy_buffer(a);
  EXPECT_EQ(g_gpu->releases[slot].count, 1u);
  EXPECT_EQ(((GpuDeferredRelease*)g_gpu->releases[slot].items)[0].fence_value, value);
  gpu_end_frame();
  // Other slots' begin frames leave it; the slot's own begin frame waits for its fence first.
  frames(2);
  EXPECT_EQ(g_gpu->releases[slot].count, 1u);
  gpu_begin_frame();
  EXPECT_EQ(gpu_frame_slot(), slot);
  EXPECT_GE(gpu_vk_completed(g_gpu->frame_fence), value);
  EXPECT_EQ(g_gpu->releases[slot].count, 0u);
  gpu_end_frame();

  // Outside a frame: only the value already signalled (after the buffer batch, which holds the
  // new buffer's zero fill, was submitted).
  GpuBuffer b = gpu_vk_make_test_buffer(4096, GPU_USAGE_GPU_WRITE, "b");
  u32 next_slot = gpu_frame_slot();
  EXPECT_TRUE(g_gpu->batch_list.open);
  gpu_destroy_buffer(b);
  EXPECT_FALSE(g_gpu->batch_list.open);
  u64 signalled = g_gpu->fence_value;
  EXPECT_EQ(((GpuDeferredRelease*)g_gpu->releases[next_slot].items)[0].fence_value, signalled);
  gpu_wait_fence(signalled);
  gpu_begin_frame();
  EXPECT_EQ(g_gpu->releases[next_slot].count, 0u);
  gpu_end_frame();
}

// With latency 1 the second begin frame waits for the first frame; with latency 3 only the slot's
// own fence is waited for. The first frame is held on a gate, so a wait shows as the deadline.
TEST_F(GpuDeviceTest, FrameLatencyDecidesWhatBeginFrameWaitsFor) {
  for (u32 latency : {1u, 3u}) {
    SCOPED_TRACE(latency);
    GpuInitDesc desc = gpu_test_desc();
    desc.max_frame_latency = latency;
    ASSERT_TRUE(make_device(desc));
    g_gpu->wait_deadline_ms = 100;
    VkSemaphore gate = make_gate();
    gpu_begin_frame();
    gpu_vk_set_extra_wait(gate, 1);
    gpu_end_frame();
    gpu_begin_frame();
    if (latency == 1) {
      EXPECT_TRUE(gpu_device_lost());
    } else {
      EXPECT_FALSE(gpu_device_lost());
      gpu_end_frame();
      frames(1);
      EXPECT_FALSE(gpu_device_lost());
      gpu_begin_frame();  // slot 0 again: its own fence
      EXPECT_TRUE(gpu_device_lost());
    }
    open_gate(gate);
    g_gpu->in_frame = 0;
    gpu_shutdown();
  }
}

// The 65th outstanding submission waits for the oldest; a hung oldest ends at the deadline.
TEST_F(GpuDeviceTest, SixtyFifthSubmissionWaitsForTheOldest) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuBuffer buf = gpu_vk_make_test_buffer(256, GPU_USAGE_GPU_WRITE, "ring");
  GpuResource* res = gpu_vk_buffer(buf)->resource;
  // Free queue: 70 submissions go through, never more than 64 outstanding.
  for (u32 i = 0; i < 70; i++) {
    VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
    vkCmdFillBuffer(cmd, res->buffer, 0, 256, i);
    gpu_vk_buffer_batch_submit(nullptr);
    EXPECT_LE(g_gpu->submission_count, GPU_SUBMISSION_RING_SIZE);
  }
  EXPECT_FALSE(gpu_device_lost());
  // Hung queue: 64 submissions behind a gated frame, then the 65th.
  g_gpu->wait_deadline_ms = 100;
  gpu_wait_fence(g_gpu->fence_value);
  gpu_vk_retire_submissions();
  EXPECT_EQ(g_gpu->submission_count, 0u);
  VkSemaphore gate = make_gate();
  gpu_begin_frame();
  gpu_vk_set_extra_wait(gate, 1);
  gpu_end_frame();
  for (u32 i = 0; i < 64; i++) {
    VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
    vkCmdFillBuffer(cmd, res->buffer, 0, 256, i);
    gpu_vk_buffer_batch_submit(nullptr);
  }
  EXPECT_EQ(g_gpu->submission_count, 64u);
  EXPECT_FALSE(gpu_device_lost());
  VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
  vkCmdFillBuffer(cmd, res->buffer, 0, 256, 65);
  gpu_vk_buffer_batch_submit(nullptr);
  EXPECT_TRUE(gpu_device_lost());
  EXPECT_TRUE(log.has("vulkan: gpu wait deadline (100 ms): fence"));
  open_gate(gate);
  gpu_vk_retire_submissions();
  gpu_destroy_buffer(buf);
}

TEST_F(GpuDeviceTest, UploadRingReservations) {
  GpuInitDesc desc = gpu_test_desc();
  desc.upload_ring_size = 1 << 20;
  ASSERT_TRUE(make_device(desc));
  u64 size = g_gpu->ring_size, pos = 0;
  EXPECT_EQ(gpu_vk_upload_ring_reserve(1000, &pos), 1u);
  EXPECT_EQ(pos, 0u);
  // Positions are 512-aligned.
  g_gpu->ring_head = 1000;
  EXPECT_EQ(gpu_vk_upload_ring_reserve(100, &pos), 1u);
  EXPECT_EQ(pos, 1024u);
  // A reservation that would straddle the end starts the next lap.
  g_gpu->ring_head = g_gpu->ring_tail = size - 600;
  EXPECT_EQ(gpu_vk_upload_ring_reserve(1000, &pos), 1u);
  EXPECT_EQ(pos, size);
  // Not yet reclaimed: the tail is a whole ring behind.
  g_gpu->ring_tail = 0;
  EXPECT_EQ(gpu_vk_upload_ring_reserve(1000, &pos), 0u);
  // Larger than the ring: refused.
  EXPECT_EQ(gpu_vk_upload_ring_reserve(size + 1, &pos), 0u);
  g_gpu->ring_head = g_gpu->ring_tail = 0;
}

TEST_F(GpuDeviceTest, FrameTimeAppearsOnceTheFirstSlotComesRound) {
  ASSERT_TRUE(make_device());
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    EXPECT_EQ(gpu_frame_time(), 0.0);
    f32 clear[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    ASSERT_TRUE(gpu_vk_begin_backbuffer_pass(clear));
    gpu_end_pass();
    gpu_end_frame();
    // The back buffer advances with every frame that drew into it.
    EXPECT_EQ(g_gpu->back_buffer_index, (i + 1) % 3);
  }
  gpu_begin_frame();
  EXPECT_GT(gpu_frame_time(), 0.0);
  gpu_end_frame();
  EXPECT_EQ(g_gpu->back_buffer_index, 0u);
}

TEST_F(GpuDeviceTest, FrameStatisticsAndRecordingRules) {
  ASSERT_TRUE(make_device());
  gpu_begin_frame();
  gpu_draw(0, 1);
  gpu_draw(7, 2);
  gpu_draw_indexed(6, 3, 0, 0);
  gpu_dispatch(0, 1, 1);
  gpu_dispatch(1, 1, 1);
  gpu_dispatch(2, 1, 1);
  EXPECT_EQ(log.count("vulkan: dispatch dropped: incomplete compute bindings (see prior errors)"), 1u);
  gpu_set_scissor(0, 0, 0, 10);
  EXPECT_TRUE(g_gpu->empty_scissor);
  GpuViewport vps[8];
  for (u32 i = 0; i < 8; i++) vps[i] = {0, 0, 32, 24, 0, 1};
  gpu_set_viewports(vps, 8);
  EXPECT_FALSE(g_gpu->empty_scissor);
  gpu_set_scissor(-4, -4, 20, 20);
  u32 constants[4] = {1, 2, 3, 4};
  gpu_set_root_constants(constants, 13);
  gpu_end_frame();
  GpuFrameStats s = gpu_frame_stats();
  EXPECT_EQ(s.draws, 0u);  // the last frame's statistics appear at the next begin frame
  gpu_begin_frame();
  s = gpu_frame_stats();
  EXPECT_EQ(s.draws, 3u);
  EXPECT_EQ(s.triangles, 4u + 6u);
  EXPECT_EQ(s.dispatches, 3u);
  gpu_end_frame();
  gpu_dispatch(1, 1, 1);
  EXPECT_TRUE(log.has("gpu_dispatch must be called inside a frame"));
  gpu_next_stage();
  EXPECT_TRUE(log.has("gpu_next_stage: not in stage 0 of a tile pass; ignored"));
}

TEST_F(GpuDeviceTest, UniformChains) {
  ASSERT_TRUE(make_device());
  gpu_begin_frame();
  void* a = nullptr;
  void* b = nullptr;
  GpuUniformRange ra = gpu_upload_uniforms(100, &a);
  GpuUniformRange rb = gpu_upload_uniforms(300, &b);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ra.offset, 0u);
  EXPECT_EQ(rb.offset, 256u);
  EXPECT_EQ(rb.frame, gpu_frame_counter());
  EXPECT_EQ((u8*)b - (u8*)a, 256);
  // A reservation past the block's end moves on to a second block.
  void* c = nullptr;
  GpuUniformRange rc = gpu_upload_uniforms((u32)GPU_UNIFORM_BLOCK_SIZE - 100, &c);
  EXPECT_EQ(rc.block, 1u);
  EXPECT_EQ(rc.offset, 0u);
  // Blocks double: the second is 16 MiB, and an upload larger than that gets a block of its size.
  EXPECT_TRUE(log.has("vulkan: uniform chain of frame slot 0 grows by 16777216"));
  GpuUniformRange rd = gpu_upload_uniforms(40u << 20, &c);
  EXPECT_EQ(rd.block, 2u);
  EXPECT_TRUE(log.has("vulkan: uniform chain of frame slot 0 grows by 41943040"));
  // Above 1 GiB nothing can hold it.
  GpuUniformRange re = gpu_upload_uniforms((1u << 30) + 1, &c);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(re.size, 0u);
  EXPECT_TRUE(log.has("gpu_upload_uniforms: uniform block of 1073741824 failed, 1073741825 bytes dropped"));
  // A 17th block is refused (the chain is padded with its first block for the check).
  GpuUniformChain* chain = &g_gpu->uniforms[g_gpu->frame_slot];
  u32 real = chain->count;
  for (u32 i = real; i < GPU_UNIFORM_CHAIN_MAX; i++) chain->blocks[i] = chain->blocks[0];
  chain->count = GPU_UNIFORM_CHAIN_MAX;
  chain->current = GPU_UNIFORM_CHAIN_MAX - 1;
  chain->position = GPU_UNIFORM_BLOCK_SIZE;
  gpu_upload_uniforms(64, &c);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(log.has("gpu_upload_uniforms: uniform chain full (16 blocks), 64 bytes dropped"));
  chain->count = real;
  chain->current = 0;
  gpu_end_frame();
}

TEST(GpuDeath, NineViewportsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gpu_test_environment();
        GpuInitDesc desc = gpu_test_desc();
        gpu_init(&desc);
        gpu_begin_frame();
        GpuViewport vps[9] = {};
        gpu_set_viewports(vps, 9);
      },
      "assert triggered: too many viewports");
}

// ---------------------------------------------------------------------------------------------
// Barriers

TEST_F(GpuDeviceTest, OutOfFrameTransitionsMergeAndCancel) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuTexture t = gpu_vk_make_test_texture(16, 16, 1, 1, "merge");
  GpuTextureRecord* rec = gpu_vk_texture(t);
  GpuList* pending = &g_gpu->pending_barriers;
  // COMMON -> COPY_DEST -> COMMON cancels out.
  gpu_texture_barrier(t, GPU_ACCESS_COPY_DEST);
  EXPECT_EQ(pending->count, 1u);
  gpu_vk_transition_texture(rec, GPU_STATE_COMMON, GPU_ACCESS_NONE);
  EXPECT_EQ(pending->count, 0u);
  // COMMON -> COPY_DEST -> shader read leaves one COMMON -> shader read.
  gpu_texture_barrier(t, GPU_ACCESS_COPY_DEST);
  gpu_texture_barrier(t, GPU_ACCESS_READ);
  ASSERT_EQ(pending->count, 1u);
  GpuBarrier* b = (GpuBarrier*)pending->items;
  EXPECT_EQ(b->transition.before, (u32)GPU_STATE_COMMON);
  EXPECT_EQ(b->transition.after, (u32)GPU_STATE_ALL_SHADER_RESOURCE);
  // The next frame records it on its command buffer.
  u64 before = g_gpu->barriers_recorded;
  frames(1);
  EXPECT_EQ(g_gpu->barriers_recorded - before, 1u);
  EXPECT_EQ(pending->count, 0u);
  gpu_vk_destroy_test_texture(t);
}

TEST_F(GpuDeviceTest, SubresourceAndWholeTextureTransitions) {
  ASSERT_TRUE(make_device());
  GpuTexture t = gpu_vk_make_test_texture(32, 32, 4, 2, "mips");
  GpuTextureRecord* rec = gpu_vk_texture(t);
  gpu_begin_frame();
  u64 n0 = g_gpu->barriers_recorded;
  gpu_texture_barrier(t, GPU_ACCESS_COPY_DEST);  // uniform: one barrier for all
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 1u);
  gpu_texture_barrier(t, GPU_ACCESS_COPY_DEST);  // already there: none
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 1u);
  gpu_texture_barrier_subresource(t, 1, 1, GPU_ACCESS_COPY_SOURCE);  // mip 1 of both layers
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 3u);
  EXPECT_EQ(rec->sub_states[1], (u32)GPU_STATE_COPY_SOURCE);
  EXPECT_EQ(rec->sub_states[1 + 4], (u32)GPU_STATE_COPY_SOURCE);
  EXPECT_EQ(rec->sub_states[0], (u32)GPU_STATE_COPY_DEST);
  // Diverged: the whole-texture move is one barrier per subresource.
  gpu_texture_barrier(t, GPU_ACCESS_READ);
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 3u + 8u);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(rec->sub_states[i], (u32)GPU_STATE_ALL_SHADER_RESOURCE);
  // Uses a texture barrier ignores.
  gpu_texture_barrier(t, GPU_ACCESS_INDIRECT);
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 11u);
  // A real copy between two mips, checked by synchronization validation.
  gpu_texture_barrier_subresource(t, 0, 1, GPU_ACCESS_COPY_SOURCE);
  gpu_texture_barrier_subresource(t, 1, 1, GPU_ACCESS_COPY_DEST);
  VkImageCopy region = {};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 2};
  region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 2};
  region.extent = {16, 16, 1};
  vkCmdCopyImage(g_gpu->cmd, rec->resource->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rec->resource->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  gpu_texture_barrier(t, GPU_ACCESS_READ);
  gpu_end_frame();
  // Batched: 64 fit, the 65th is recorded at once with a warning.
  GpuTexture textures[65];
  for (u32 i = 0; i < 65; i++) textures[i] = gpu_vk_make_test_texture(4, 4, 1, 1, "batch");
  frames(1);
  gpu_begin_frame();
  gpu_vk_batch_begin();
  u64 calls = g_gpu->barrier_calls;
  for (u32 i = 0; i < 65; i++) gpu_texture_barrier(textures[i], GPU_ACCESS_COPY_DEST);
  EXPECT_EQ(g_gpu->batch_count, 64u);
  EXPECT_EQ(log.count("gpu_submit_barrier: batched barrier overflow, submitting immediately"), 1u);
  gpu_vk_batch_submit();
  EXPECT_EQ(g_gpu->barrier_calls - calls, 2u);
  gpu_end_frame();
  for (u32 i = 0; i < 65; i++) gpu_vk_destroy_test_texture(textures[i]);
  gpu_vk_destroy_test_texture(t);
}

TEST_F(GpuDeviceTest, StorageBuffersGetUavBarriers) {
  ASSERT_TRUE(make_device());
  GpuBuffer b = gpu_vk_make_test_buffer(1024, GPU_USAGE_GPU_WRITE, "storage");
  GpuBufferRecord* rec = gpu_vk_buffer(b);
  gpu_begin_frame();
  u64 n0 = g_gpu->barriers_recorded;
  gpu_buffer_barrier(b, GPU_ACCESS_STORAGE);  // COMMON -> UNORDERED_ACCESS
  EXPECT_EQ(rec->state, (u32)GPU_STATE_UNORDERED_ACCESS);
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 1u);
  gpu_buffer_barrier(b, GPU_ACCESS_STORAGE);  // storage after storage: a UAV barrier
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 2u);
  gpu_buffer_barrier(b, GPU_ACCESS_READ);  // read after storage: UAV barrier, state stays
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 3u);
  EXPECT_EQ(rec->state, (u32)GPU_STATE_UNORDERED_ACCESS);
  EXPECT_EQ(rec->last_access, (u32)GPU_ACCESS_READ);
  gpu_buffer_barrier(b, GPU_ACCESS_COLOR_TARGET);  // ignored by buffers
  gpu_buffer_barrier(b, GPU_ACCESS_DEPTH_WRITE);
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 3u);
  EXPECT_EQ(rec->last_access, (u32)GPU_ACCESS_READ);
  gpu_buffer_barrier(b, GPU_ACCESS_INDIRECT);  // UAV barrier, then the transition
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 5u);
  EXPECT_EQ(rec->state, (u32)GPU_STATE_INDIRECT_ARGUMENT);
  // Copies around the barriers, checked by synchronization validation.
  GpuBuffer c = gpu_vk_make_test_buffer(1024, GPU_USAGE_GPU_WRITE, "copy");
  rec = gpu_vk_buffer(b);
  gpu_buffer_barrier(b, GPU_ACCESS_COPY_DEST);
  vkCmdFillBuffer(g_gpu->cmd, rec->resource->buffer, 0, 1024, 7);
  gpu_buffer_barrier(b, GPU_ACCESS_COPY_SOURCE);
  gpu_buffer_barrier(c, GPU_ACCESS_COPY_DEST);
  VkBufferCopy copy = {0, 512, 256};
  vkCmdCopyBuffer(g_gpu->cmd, rec->resource->buffer, gpu_vk_buffer(c)->resource->buffer, 1, &copy);
  gpu_buffer_barrier(c, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(b, GPU_ACCESS_COPY_DEST);
  vkCmdFillBuffer(g_gpu->cmd, rec->resource->buffer, 0, 1024, 9);
  gpu_end_frame();
  gpu_destroy_buffer(b);
  gpu_destroy_buffer(c);
}

TEST_F(GpuDeviceTest, PendingBarrierOfADestroyedTextureIsNeverRecorded) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuTexture t = gpu_vk_make_test_texture(8, 8, 1, 1, "doomed");
  gpu_texture_barrier(t, GPU_ACCESS_COPY_DEST);
  EXPECT_EQ(g_gpu->pending_barriers.count, 1u);
  gpu_vk_destroy_test_texture(t);
  EXPECT_EQ(g_gpu->pending_barriers.count, 0u);
  u64 n0 = g_gpu->barriers_recorded;
  frames(4);
  EXPECT_EQ(g_gpu->barriers_recorded, n0);
}

// ---------------------------------------------------------------------------------------------
// Descriptor pools and texture slots

TEST_F(GpuDeviceTest, DescriptorPoolPagesAndReuse) {
  ASSERT_TRUE(make_device());
  GpuDescriptorPool* pool = (GpuDescriptorPool*)allocator_alloc(&g_gpu->heap_allocator, sizeof(GpuDescriptorPool));
  gpu_vk_descriptor_pool_init(pool, "uav", 2);
  for (u32 i = 0; i < 256; i++) ASSERT_EQ(gpu_vk_descriptor_pool_alloc(pool), i);
  EXPECT_EQ(pool->page_count, 1u);
  u32 index;
  VkImageView* entry;
  ASSERT_TRUE(gpu_vk_descriptor_alloc(pool, &index, &entry));
  EXPECT_EQ(index, 256u);
  EXPECT_EQ(pool->page_count, 2u);
  EXPECT_EQ(entry, &pool->pages[1][0]);
  gpu_vk_descriptor_release(pool, 10);
  gpu_vk_descriptor_release(pool, 20);
  EXPECT_EQ(gpu_vk_descriptor_pool_alloc(pool), 20u);
  EXPECT_EQ(gpu_vk_descriptor_pool_alloc(pool), 10u);
  EXPECT_EQ(gpu_vk_descriptor_pool_alloc(pool), 257u);
  // 1024 full pages.
  while (pool->high_water < 1024 * 256) gpu_vk_descriptor_pool_alloc(pool);
  EXPECT_EQ(gpu_vk_descriptor_pool_alloc(pool), GPU_INVALID_INDEX);
  EXPECT_TRUE(log.has("vulkan: no uav descriptor free in 1024 pages: views are leaking, or the device refused a new page"));
  for (u32 p = 0; p < pool->page_count; p++) {
    allocator_free(&g_gpu->heap_allocator, pool->pages[p]);
    allocator_free(&g_gpu->heap_allocator, pool->free_list[p]);
  }
  allocator_free(&g_gpu->heap_allocator, pool);
}

TEST_F(GpuDeviceTest, TextureSlotsComeBackThroughTheGpu) {
  ASSERT_TRUE(make_device());
  u32 cap = g_gpu->slot_capacity;
  std::vector<GpuTexture> textures;
  for (u32 i = 0; i < cap; i++) textures.push_back(gpu_vk_make_test_texture(4, 4, 1, 1, "slot"));
  EXPECT_EQ(g_gpu->next_slot, cap);
  EXPECT_EQ(gpu_vk_texture(textures[5])->slot, 5u);
  for (GpuTexture t : textures) gpu_vk_texture_slot_write(gpu_vk_texture(t)->slot, gpu_vk_texture(t)->resource->view, gpu_vk_texture(t)->resource);
  for (GpuTexture t : textures) gpu_texture_barrier(t, GPU_ACCESS_READ);
  frames(1);
  // Every slot waits in a deferred release of the frame that destroyed its texture.
  gpu_begin_frame();
  for (GpuTexture t : textures) gpu_vk_destroy_test_texture(t);
  gpu_end_frame();
  EXPECT_EQ(g_gpu->free_slot_count, 0u);
  EXPECT_GE(releases_waiting(), 2 * cap);
  GpuTexture again = gpu_vk_make_test_texture(4, 4, 1, 1, "again");
  ASSERT_NE(again, 0u);
  EXPECT_LT(gpu_vk_texture(again)->slot, cap);
  EXPECT_EQ(g_gpu->free_slot_count, cap - 1);
  frames(3);
  gpu_vk_destroy_test_texture(again);
}

// ---------------------------------------------------------------------------------------------
// Uploads through the upload context, the upload throttle, breadcrumbs

TEST_F(GpuDeviceTest, UploadSubmissionReleasesOnceTheFencePasses) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuBuffer b = gpu_vk_make_test_buffer(4096, GPU_USAGE_STATIC, "target");
  VkResult r;
  const char* call;
  GpuResource* staging = gpu_vk_create_buffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 1, "staging", &r, &call);
  ASSERT_NE(staging, nullptr);
  memset(staging->mapped, 0x5A, 4096);
  // A barrier made outside a frame is recorded when the upload context's list opens.
  gpu_buffer_barrier(b, GPU_ACCESS_COPY_DEST);
  EXPECT_EQ(g_gpu->pending_barriers.count, 1u);
  GpuVkAllocator* a = gpu_vk_acquire_allocator(GPU_LIST_DIRECT);
  VkCommandBuffer cmd = gpu_vk_immediate_list_open(a);
  ASSERT_NE(cmd, VK_NULL_HANDLE);
  EXPECT_EQ(g_gpu->pending_barriers.count, 0u);
  VkBufferCopy copy = {0, 0, 4096};
  vkCmdCopyBuffer(cmd, staging->buffer, gpu_vk_buffer(b)->resource->buffer, 1, &copy);
  gpu_submit_upload(staging, a);
  ASSERT_EQ(g_gpu->retired.count, 1u);
  // Outside a frame it signals a value of its own at once.
  EXPECT_EQ(((GpuRetired*)g_gpu->retired.items)[0].value, g_gpu->fence_value);
  gpu_wait_fence(g_gpu->fence_value);
  gpu_begin_frame();
  EXPECT_EQ(g_gpu->retired.count, 0u);
  gpu_end_frame();
  gpu_destroy_buffer(b);
}

// The throttle waits for the oldest pending upload's copy fence, within the deadline.
TEST_F(GpuDeviceTest, UploadThrottleWaitsWithinTheDeadline) {
  ASSERT_TRUE(make_device());
  frames(1);
  GpuBuffer b = gpu_vk_make_test_buffer(256, GPU_USAGE_GPU_WRITE, "copied");
  auto copy_submission = [&]() {
    VkCommandBuffer cmd = gpu_vk_copy_list();
    vkCmdFillBuffer(cmd, gpu_vk_buffer(b)->resource->buffer, 0, 256, 1);
    gpu_vk_copy_list_submit();
  };
  auto fill_pending = [&](u64 value) {
    while (g_gpu->pending_uploads.count < GPU_UPLOAD_THROTTLE) {
      GpuPendingUpload* p = (GpuPendingUpload*)gpu_list_push(&g_gpu->pending_uploads, sizeof(GpuPendingUpload));
      p->copy_value = value;
    }
  };
  // A free queue: the throttle waits for the copy and settles everything.
  copy_submission();
  fill_pending(g_gpu->copy_fence_value);
  gpu_vk_throttle_uploads();
  EXPECT_EQ(g_gpu->pending_uploads.count, 0u);
  EXPECT_FALSE(gpu_device_lost());
  // A hung queue: the wait ends at the deadline and the device is lost.
  g_gpu->wait_deadline_ms = 100;
  VkSemaphore gate = make_gate();
  gpu_begin_frame();
  gpu_vk_set_extra_wait(gate, 1);
  gpu_end_frame();
  copy_submission();
  fill_pending(g_gpu->copy_fence_value);
  gpu_vk_throttle_uploads();
  EXPECT_TRUE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "copy fence wait deadline exceeded");
  open_gate(gate);
  g_gpu->pending_uploads.count = 0;
  gpu_destroy_buffer(b);
}

TEST_F(GpuDeviceTest, BreadcrumbsNameTheLastCompletedMarker) {
  setenv("QX_GPU_DRED", "1", 1);
  ASSERT_TRUE(make_device());
  ASSERT_TRUE(g_gpu->dred);
  gpu_begin_frame();
  const char* names[3] = {"shadow", "opaque", "opaque"};
  for (const char* n : names) gpu_vk_marker(n);
  u32 slot = gpu_frame_slot();
  EXPECT_EQ(g_gpu->marker_count[slot], 3u);
  EXPECT_EQ(g_gpu->marker_table[slot][1], g_gpu->marker_table[slot][2]);  // same name, one text
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  gpu_vk_halt("test");
  gpu_device_lost_hint();
  EXPECT_TRUE(log.has("DRED: every tracked command list finished"));
  EXPECT_TRUE(log.has("DRED: frame slot 0 recorded 3 markers, the last 'opaque'"));
}

// Landed uploads are promoted at most 512 a frame; the rest wait for the next frames.
TEST_F(GpuDeviceTest, LandedTexturesArePromoted512AFrame) {
  ASSERT_TRUE(make_device());
  frames(1);
  const u32 n = 600;
  std::vector<GpuTexture> handles;
  for (u32 i = 0; i < n; i++) {
    GpuVkImageDesc id = {1, 1, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, 0, "landed"};
    VkResult r;
    const char* call;
    GpuTextureRecord rec = {};
    rec.resource = gpu_vk_create_image(&id, &r, &call);
    ASSERT_NE(rec.resource, nullptr);
    rec.slot = GPU_INVALID_INDEX;
    rec.width = rec.height = 1;
    rec.first_use_fence = 1;  // a copy value that has passed once the copy fence reaches 1
    gpu_vk_texture_init_states(&rec, 1, 1, GPU_STATE_COMMON, GPU_ACCESS_NONE);
    GpuTexture h = handle_array_alloc(&g_gpu->textures, &rec);
    handles.push_back(h);
    *(GpuTexture*)gpu_list_push(&g_gpu->landed, sizeof(GpuTexture)) = h;
  }
  // Let the copy fence reach 1.
  VkCommandBuffer cmd = gpu_vk_copy_list();
  ASSERT_NE(cmd, VK_NULL_HANDLE);
  gpu_vk_copy_list_submit();
  gpu_vk_wait_timeline(g_gpu->copy_fence, 1, "test");
  u64 n0 = g_gpu->barriers_recorded;
  gpu_begin_frame();
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 512u);
  EXPECT_EQ(g_gpu->landed.count, n - 512);
  gpu_end_frame();
  gpu_begin_frame();
  EXPECT_EQ(g_gpu->barriers_recorded - n0, (u64)n);
  EXPECT_EQ(g_gpu->landed.count, 0u);
  gpu_end_frame();
  u32 ready = 0;
  for (GpuTexture h : handles) ready += gpu_texture_is_ready(h);
  EXPECT_EQ(ready, n);
  for (GpuTexture h : handles) gpu_destroy_texture(h);
}
