// CPU cost of an empty frame (gpu_begin_frame + gpu_end_frame) beside a hand-written Vulkan frame
// loop on the same device: reset the slot's pool, record the frame's two timestamps, submit with a
// timeline signal, wait for the slot. Runs on lavapipe unless VK_DRIVER_FILES says otherwise.
// Prints the ratio of CPU times after the runs (goal: >= 0.8). Also staged-buffer flushes beside
// memcpy and stream-buffer marking from several lanes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_core.h"

namespace {

void bench_device(void) {
  if (gpu_created()) return;
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  unsetenv("QX_GPU_VALIDATION");
  qx_main_thread_set();
  GpuInitDesc desc = {};
  desc.offscreen = 1;
  desc.width = 64;
  desc.height = 64;
  desc.upload_ring_size = 256ull << 20;  // room for a whole run of uploads in the ring
  gpu_init(&desc);
}

constexpr u32 UPLOAD_COUNT = 64;
constexpr u32 UPLOAD_BYTES = 1u << 20;

// A 512x512 RGBA8 KTX file (1 MiB of texels).
std::vector<u8>& upload_file(void) {
  static std::vector<u8> file;
  if (file.empty()) {
    u32 size = ktx_rgba8_size(512, 512, 1);
    file.resize(size);
    u32 offset;
    ktx_write_rgba8_header(file.data(), 512, 512, 1, false, &offset);
    for (u32 i = 0; i < UPLOAD_BYTES; i++) file[offset + i] = (u8)(i * 7);
  }
  return file;
}

f64 g_copy_fence_ms;

// 64 MiB as 1 MiB texture uploads: begin, copy, end (CPU side; the copy list goes at the end).
void BM_TextureUploads(benchmark::State& state) {
  bench_device();
  std::vector<u8>& file = upload_file();
  std::vector<GpuTexture> made;
  Allocator* a = &g_gpu->heap_allocator;
  for (auto _ : state) {
    for (u32 i = 0; i < UPLOAD_COUNT; i++) {
      GpuTextureUpload* up = gpu_texture_upload_begin(file.data(), (u32)file.size(), a);
      gpu_texture_upload_copy(up, file.data());
      made.push_back(up->texture);
      gpu_texture_upload_end(up);
      allocator_free(a, up->regions);
      allocator_free(a, up);
    }
    state.PauseTiming();
    u64 t0 = os_time_ns();
    gpu_vk_copy_list_submit();
    gpu_vk_wait_timeline(g_gpu->copy_fence, g_gpu->copy_fence_value, "bench");
    g_copy_fence_ms = os_ns_to_ms(os_elapsed_ns(os_time_ns(), t0));
    for (GpuTexture t : made) gpu_destroy_texture(t);
    made.clear();
    for (u32 f = 0; f < 4; f++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
    gpu_wait_fence(g_gpu->fence_value);
    state.ResumeTiming();
  }
  state.SetBytesProcessed((i64)state.iterations() * UPLOAD_COUNT * UPLOAD_BYTES);
}
BENCHMARK(BM_TextureUploads)->Unit(benchmark::kMillisecond);

// 64 MiB as 1 MiB gpu_update_buffer calls on a GPU-writable buffer (outside a frame).
void BM_BufferUpdates(benchmark::State& state) {
  bench_device();
  std::vector<u8>& file = upload_file();
  GpuBufferDesc desc = {};
  desc.type = GPU_BUFFER_STORAGE;
  desc.usage = GPU_USAGE_GPU_WRITE;
  desc.size = UPLOAD_BYTES;
  GpuBuffer b = gpu_make_buffer(&desc);
  for (auto _ : state) {
    for (u32 i = 0; i < UPLOAD_COUNT; i++) gpu_update_buffer(b, file.data() + 64, UPLOAD_BYTES);
    state.PauseTiming();
    gpu_vk_buffer_batch_submit(nullptr);
    gpu_wait_fence(g_gpu->fence_value);
    gpu_vk_retire_submissions();
    state.ResumeTiming();
  }
  gpu_destroy_buffer(b);
  state.SetBytesProcessed((i64)state.iterations() * UPLOAD_COUNT * UPLOAD_BYTES);
}
BENCHMARK(BM_BufferUpdates)->Unit(benchmark::kMillisecond);

// The peer: memcpy of the same bytes into 64 MiB of memory.
void BM_Memcpy(benchmark::State& state) {
  std::vector<u8>& file = upload_file();
  std::vector<u8> dst((u64)UPLOAD_COUNT * UPLOAD_BYTES);
  for (auto _ : state) {
    for (u32 i = 0; i < UPLOAD_COUNT; i++) memcpy(dst.data() + (u64)i * UPLOAD_BYTES, file.data() + 64, UPLOAD_BYTES);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((i64)state.iterations() * UPLOAD_COUNT * UPLOAD_BYTES);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_EngineEmptyFrame(benchmark::State& state) {
  bench_device();
  if (!gpu_created()) {
    state.SkipWithError("no device");
    return;
  }
  for (auto _ : state) {
    gpu_begin_frame();
    gpu_end_frame();
  }
  gpu_wait_fence(g_gpu->fence_value);
}
BENCHMARK(BM_EngineEmptyFrame);

// The peer: the least a frame loop on three slots does in Vulkan (a timestamp pair per frame,
// a timeline semaphore to wait for the slot's last use).
struct HandLoop {
  VkDevice dev;
  VkQueue queue;
  VkCommandPool pools[3];
  VkCommandBuffer cmds[3];
  u64 values[3];
  VkQueryPool queries;
  VkSemaphore timeline;
  u64 counter;
  u32 slot;
};

void hand_loop_create(HandLoop* h, GpuDevice* d) {
  *h = HandLoop{};
  h->dev = d->device;
  h->queue = d->queue;
  for (u32 i = 0; i < 3; i++) {
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = d->queue_family;
    vkCreateCommandPool(h->dev, &pi, nullptr, &h->pools[i]);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = h->pools[i];
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(h->dev, &ai, &h->cmds[i]);
  }
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 6;
  vkCreateQueryPool(h->dev, &qi, nullptr, &h->queries);
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  vkCreateSemaphore(h->dev, &si, nullptr, &h->timeline);
}

void hand_loop_wait(HandLoop* h, const u64* value) {
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &h->timeline;
  wi.pValues = value;
  vkWaitSemaphores(h->dev, &wi, ~0ull);
}

void hand_loop_frame(HandLoop* h) {
  u32 slot = h->slot;
  if (h->values[slot]) hand_loop_wait(h, &h->values[slot]);
  VkCommandBuffer cmd = h->cmds[slot];
  vkResetCommandPool(h->dev, h->pools[slot], 0);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  vkCmdResetQueryPool(cmd, h->queries, 2 * slot, 2);
  vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_NONE, h->queries, 2 * slot);
  vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, h->queries, 2 * slot + 1);
  vkEndCommandBuffer(cmd);
  VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  ci.commandBuffer = cmd;
  VkSemaphoreSubmitInfo sig = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  sig.semaphore = h->timeline;
  sig.value = ++h->counter;
  sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &ci;
  submit.signalSemaphoreInfoCount = 1;
  submit.pSignalSemaphoreInfos = &sig;
  vkQueueSubmit2(h->queue, 1, &submit, VK_NULL_HANDLE);
  h->values[slot] = h->counter;
  h->slot = (slot + 1) % 3;
}

void hand_loop_destroy(HandLoop* h) {
  vkDeviceWaitIdle(h->dev);
  vkDestroySemaphore(h->dev, h->timeline, nullptr);
  vkDestroyQueryPool(h->dev, h->queries, nullptr);
  for (u32 i = 0; i < 3; i++) vkDestroyCommandPool(h->dev, h->pools[i], nullptr);
}

void BM_HandWrittenFrame(benchmark::State& state) {
  bench_device();
  if (!gpu_created()) {
    state.SkipWithError("no device");
    return;
  }
  HandLoop h;
  hand_loop_create(&h, g_gpu);
  for (auto _ : state) hand_loop_frame(&h);
  hand_loop_destroy(&h);
}
BENCHMARK(BM_HandWrittenFrame);

f64 thread_cpu_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (f64)ts.tv_sec * 1e9 + (f64)ts.tv_nsec;
}

// Both loops in turns of 64 frames, so that a busy machine weighs on both alike; the thread CPU
// time of each is summed and the ratio printed.
f64 g_engine_cpu_ns, g_hand_cpu_ns;
void BM_FrameLoopsInTurns(benchmark::State& state) {
  bench_device();
  GpuDevice* d = g_gpu;
  HandLoop h;
  hand_loop_create(&h, d);
  g_engine_cpu_ns = g_hand_cpu_ns = 0;
  for (auto _ : state) {
    f64 t0 = thread_cpu_ns();
    for (u32 f = 0; f < 64; f++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
    gpu_wait_fence(d->fence_value);
    f64 t1 = thread_cpu_ns();
    for (u32 f = 0; f < 64; f++) hand_loop_frame(&h);
    hand_loop_wait(&h, &h.counter);
    f64 t2 = thread_cpu_ns();
    g_engine_cpu_ns += t1 - t0;
    g_hand_cpu_ns += t2 - t1;
  }
  hand_loop_destroy(&h);
  state.counters["engine_cpu_us_per_frame"] = g_engine_cpu_ns / 1000.0 / (64.0 * (f64)state.iterations());
  state.counters["hand_cpu_us_per_frame"] = g_hand_cpu_ns / 1000.0 / (64.0 * (f64)state.iterations());
}
BENCHMARK(BM_FrameLoopsInTurns);

// A staged-buffer flush of 16 scattered dirty ranges totalling 8 MiB (CPU side: the copies into
// the frame's dynamic arena and the recorded copy commands), beside memcpy of the same bytes.
constexpr u32 STAGED_STRIDE = 16;
constexpr u32 STAGED_RANGE_BYTES = 512u << 10;
constexpr u32 STAGED_SPACING = 2u << 20;

void BM_StagedFlush(benchmark::State& state) {
  bench_device();
  GpuStagedBufferDesc desc = {};
  desc.kind = GPU_BUFFER_STORAGE;
  desc.stride = STAGED_STRIDE;
  desc.initial_count = 16 * STAGED_SPACING / STAGED_STRIDE;
  desc.gpu_writable = 1;
  desc.name = "bench staged";
  GpuStagedBuffer b;
  gpu_staged_buffer_create(&b, &desc);
  memset(gpu_staged_buffer_ptr(&b), 0x5A, 16ull * STAGED_SPACING);
  for (auto _ : state) {
    state.PauseTiming();
    gpu_begin_frame();
    for (u32 k = 0; k < 16; k++) gpu_staged_buffer_mark_dirty(&b, k * STAGED_SPACING / STAGED_STRIDE, STAGED_RANGE_BYTES / STAGED_STRIDE);
    state.ResumeTiming();
    gpu_staged_buffer_flush(&b);
    state.PauseTiming();
    gpu_end_frame();
    state.ResumeTiming();
  }
  state.SetBytesProcessed((i64)state.iterations() * 16 * STAGED_RANGE_BYTES);
  gpu_wait_idle();
  gpu_staged_buffer_destroy(&b);
}
BENCHMARK(BM_StagedFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StagedMemcpy(benchmark::State& state) {
  std::vector<u8> src(16ull * STAGED_SPACING, 0x5A), dst(16ull * STAGED_RANGE_BYTES);
  for (auto _ : state) {
    for (u32 k = 0; k < 16; k++) memcpy(dst.data() + (u64)k * STAGED_RANGE_BYTES, src.data() + (u64)k * STAGED_SPACING, STAGED_RANGE_BYTES);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((i64)state.iterations() * 16 * STAGED_RANGE_BYTES);
}
BENCHMARK(BM_StagedMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stream-buffer page marking from 1, 2, 4 and 8 lanes at once (marks per second, all lanes).
GpuStreamBuffer g_bench_stream;

void BM_StreamMarks(benchmark::State& state) {
  static Allocator heap;
  if (state.thread_index() == 0) {
    heap.alloc = [](void*, u64 size, u64, i32) -> void* { return calloc(1, size); };
    heap.realloc = [](void*, void* p, u64 size, i32) -> void* { return realloc(p, size); };
    heap.free = [](void*, void* p) { free(p); };
    GpuStreamBufferDesc desc = {};
    desc.stride = 64;
    desc.reserve_count = 1u << 20;
    desc.allocator = &heap;
    GpuStreamBuffer* s = &g_bench_stream;
    const GpuDevice* keep = g_gpu;
    g_gpu = nullptr;  // page tables only
    gpu_stream_buffer_create(s, &desc);
    g_gpu = (GpuDevice*)keep;
  }
  u32 x = 0x9E3779B9u * (u32)(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    gpu_stream_buffer_mark_dirty(&g_bench_stream, x % (1u << 20), 1 + (x >> 24));
  }
  state.counters["marks_per_s"] = benchmark::Counter((f64)state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    const GpuDevice* keep = g_gpu;
    g_gpu = nullptr;
    gpu_stream_buffer_destroy(&g_bench_stream);
    g_gpu = (GpuDevice*)keep;
  }
}
BENCHMARK(BM_StreamMarks)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Forwards to the console and keeps each run's CPU time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.cpu;
  if (t.count("BM_EngineEmptyFrame") && t.count("BM_HandWrittenFrame"))
    printf("ratio hand-written/engine empty frame CPU time: %.2f (goal >= 0.8)\n",
           t["BM_HandWrittenFrame"] / t["BM_EngineEmptyFrame"]);
  if (g_engine_cpu_ns > 0)
    printf("ratio hand-written/engine empty frame CPU time, loops in turns: %.2f (goal >= 0.8)\n", g_hand_cpu_ns / g_engine_cpu_ns);
  if (t.count("BM_Memcpy") && t.count("BM_TextureUploads"))
    printf("ratio memcpy/texture uploads (64 x 1 MiB, CPU side): %.2f (goal >= 0.8); copy fence passed %.1f ms after the submit\n",
           t["BM_Memcpy"] / t["BM_TextureUploads"], g_copy_fence_ms);
  if (t.count("BM_Memcpy") && t.count("BM_BufferUpdates"))
    printf("ratio memcpy/gpu_update_buffer (64 x 1 MiB, CPU side): %.2f (goal >= 0.8)\n", t["BM_Memcpy"] / t["BM_BufferUpdates"]);
  if (t.count("BM_StagedMemcpy/real_time") && t.count("BM_StagedFlush/real_time"))
    printf("ratio memcpy/staged-buffer flush (16 ranges, 8 MiB, CPU side): %.2f (goal >= 0.8)\n",
           t["BM_StagedMemcpy/real_time"] / t["BM_StagedFlush/real_time"]);
  if (gpu_created()) gpu_shutdown();
  benchmark::Shutdown();
  return 0;
}
