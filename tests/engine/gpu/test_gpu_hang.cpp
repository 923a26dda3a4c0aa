// Loss by a real hang: a compute dispatch spins on the GPU (lavapipe) until the test opens its
// gate (a gate rather than a fixed spin, so no timing decides the outcome); with a 200 ms deadline and breadcrumbs on, the device is declared lost at the frame
// fence and the report names the spinning dispatch's pipeline as the last marker reached.
#include <memory>

#include "gpu_test_util.h"

namespace {

std::vector<u32> spin_code(void) {
  std::vector<u32> words(16384);
  FILE* f = fopen(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/spin.comp.spv"), "rb");
  size_t n = f ? fread(words.data(), 4, words.size(), f) : 0;
  if (f) fclose(f);
  words.resize(n);
  return words;
}

}  // namespace

TEST_F(GpuDeviceTest, SpinningDispatchLosesTheDeviceAndTheReportNamesIt) {
  setenv("QX_GPU_DRED", "1", 1);
  ASSERT_TRUE(make_device());
  ASSERT_TRUE(g_gpu->dred);
  g_gpu->wait_deadline_ms = 200;
  std::vector<u32> code = spin_code();
  ASSERT_FALSE(code.empty());
  std::unique_ptr<GpuComputePipelineDesc> cd(new GpuComputePipelineDesc());
  memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
  cd->cs_code = code.data();
  cd->cs_code_len = (u32)code.size() * 4;
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
  cd->name = "spinner";
  GpuComputePipeline spinner = gpu_make_compute_pipeline(cd.get());
  cd->name = "after";
  GpuComputePipeline after = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(spinner, 0u);
  ASSERT_NE(after, 0u);
  // The gate lives in host-visible memory the test writes while the dispatch runs.
  VkResult vr;
  const char* call;
  GpuResource* gate = gpu_vk_create_buffer(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 2, "gate", &vr, &call);
  ASSERT_NE(gate, nullptr);
  ASSERT_NE(gate->mapped, nullptr);
  memset(gate->mapped, 0, 256);
  frames(1);
  gpu_begin_frame();
  for (GpuComputePipeline p : {spinner, after}) {
    gpu_apply_compute_pipeline(p);
    GpuComputePipelineRecord* r = handle_array_get(&g_gpu->computes, p);
    VkDescriptorBufferInfo info = {gate->buffer, 0, 256};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = GPU_BINDING_UAV_BUFFER;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &info;
    g_gpu->push_descriptor_set(g_gpu->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r->objects->layout.layout, 1, 1, &w);
    g_gpu->compute_bindings_complete = 1;
    gpu_dispatch(p == spinner ? 65535 : 1, 1, 1);  // the spinner: 4M invocations, each until the gate opens
  }
  gpu_end_frame();
  for (u32 i = 0; i < 6 && !gpu_device_lost(); i++) frames(1);
  ASSERT_TRUE(gpu_device_lost());
  EXPECT_STREQ(gpu_device_lost_reason(), "frame fence wait deadline exceeded");
  gpu_device_lost_hint();
  std::string report = log.find("DRED: marker 1 of 2 in frame slot");
  EXPECT_NE(report.find("'spinner'"), std::string::npos) << report;
  EXPECT_FALSE(log.has("DRED: every tracked command list finished"));
  // Open the gate: both dispatches finish and the queue drains before the shutdown. Draining takes
  // every one of the spinner's 4M invocations a last round on the gate's line, seconds on a loaded
  // machine, so the wait is long: it only has to end before the buffer goes.
  __atomic_store_n((volatile u32*)gate->mapped, 1u, __ATOMIC_SEQ_CST);
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &g_gpu->frame_fence;
  wi.pValues = &g_gpu->fence_value;
  EXPECT_EQ(vkWaitSemaphores(g_gpu->device, &wi, 120000000000ull), VK_SUCCESS);
  EXPECT_GT(((volatile u32*)gate->mapped)[1], 0u);  // the spinner went round until the gate opened
  gpu_vk_destroy_resource(gate);
  gpu_destroy_compute_pipeline(spinner);
  gpu_destroy_compute_pipeline(after);
}
