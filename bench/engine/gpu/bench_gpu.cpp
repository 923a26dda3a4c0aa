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

// Times the engine's GPU layer against plain peers doing the same work: memcpy for uploads and
// flushes, and a small hand-written Vulkan loop for frames and draws. The benchmarks that need a
// device share one, created by whichever runs first and shut down at the end of main. The hand
// loop borrows that device and its queue, so it must be destroyed before the shutdown. Results
// reach main by two paths, the reporter's map of CPU times and a few global sums, and main prints
// the ratios from them.
void bench_device(void) {
  if (gpu_created()) return;
  // The last argument 0 keeps a value the user has already set. The environment has to be ready
  // before gpu_init runs.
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
    // Filled in by the header writer: the position in the file where the texels start.
    u32 offset;
    ktx_write_rgba8_header(file.data(), 512, 512, 1, false, &offset);
    // 512 x 512 x 4 is 1,048,576 bytes, exactly UPLOAD_BYTES, so the loop fills the texels and
    // stays within the file.
    for (u32 i = 0; i < UPLOAD_BYTES; i++) file[offset + i] = (u8)(i * 7);
  }
  return file;
}

// Overwritten in each iteration, so main prints the wait of the last one.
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
      // The texture handle is kept apart because the upload record is freed a few lines below,
      // while the texture must live until its copy has finished.
      made.push_back(up->texture);
      gpu_texture_upload_end(up);
      // regions is reached through the upload record, so it goes first. Both are freed with the
      // allocator that was handed to the begin call.
      allocator_free(a, up->regions);
      allocator_free(a, up);
    }
    // From here on nothing is timed. The textures are destinations of the pending copies, so the
    // list is submitted and its timeline value waited for before they are destroyed.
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
    // Reading starts 64 bytes into the file. A KTX header takes at least that much, so
    // UPLOAD_BYTES still remain from there.
    for (u32 i = 0; i < UPLOAD_COUNT; i++) gpu_update_buffer(b, file.data() + 64, UPLOAD_BYTES);
    // Submission and the GPU's own work stay out of the figure, which covers the gpu_update_buffer
    // calls alone.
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
  // The vector zero-fills its memory, so the pages are already touched when the timed copies
  // begin.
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
  // Waits for the last frame outside the loop, so that no work of this benchmark is pending when
  // the next one starts.
  gpu_wait_fence(g_gpu->fence_value);
}
BENCHMARK(BM_EngineEmptyFrame);

// The peer: the least a frame loop on three slots does in Vulkan (a timestamp pair per frame,
// a timeline semaphore to wait for the slot's last use).
struct HandLoop {
  VkDevice dev;
  VkQueue queue;
  // One pool per slot with a single command buffer in it, so resetting the pool recycles just that
  // slot's recording.
  VkCommandPool pools[3];
  VkCommandBuffer cmds[3];
  // The timeline value that each slot's latest submit signals; 0 means the slot has not been
  // submitted yet.
  u64 values[3];
  // Six timestamps, two per slot: slot 0 uses queries 0 and 1, slot 2 uses 4 and 5.
  VkQueryPool queries;
  VkSemaphore timeline;
  // The last timeline value handed to a submit. It only grows, as a timeline semaphore requires.
  u64 counter;
  u32 slot;
};

// Device and queue are borrowed from the engine, and the submits go to the engine's queue, so this
// loop must run on the thread that drives the engine's frames.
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
  // Chaining the type info makes this a timeline semaphore. Its initial value is left at 0, which
  // is why 0 can stand for an unused slot.
  si.pNext = &ti;
  vkCreateSemaphore(h->dev, &si, nullptr, &h->timeline);
}

// Blocks without a practical timeout until the timeline reaches the value. The pointer is only
// read during the call.
void hand_loop_wait(HandLoop* h, const u64* value) {
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &h->timeline;
  wi.pValues = value;
  vkWaitSemaphores(h->dev, &wi, ~0ull);
}

// Records and submits one frame, with at most three in flight. The first three frames use slots 0,
// 1 and 2 and signal 1, 2 and 3; the fourth returns to slot 0 and first waits for value 1.
void hand_loop_frame(HandLoop* h) {
  u32 slot = h->slot;
  if (h->values[slot]) hand_loop_wait(h, &h->values[slot]);
  VkCommandBuffer cmd = h->cmds[slot];
  // Legal only once the GPU has finished with the slot's command buffer, so the wait above has to
  // come first.
  vkResetCommandPool(h->dev, h->pools[slot], 0);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  // A query must be reset before it is written again. Only this slot's pair is touched, since the
  // other slots may still be in flight.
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
  // No fence is passed, because the timeline signal is what a later frame waits on.
  vkQueueSubmit2(h->queue, 1, &submit, VK_NULL_HANDLE);
  h->values[slot] = h->counter;
  h->slot = (slot + 1) % 3;
}

// The idle wait comes first because submitted frames may still use these objects. Destroying a
// pool frees its command buffer too; the borrowed device and queue are left alone.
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

// Counts CPU time of the calling thread only. Time spent asleep in a wait is left out, and so is
// work a driver does on threads of its own.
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
  // The library may call this function several times while it looks for an iteration count, so the
  // sums start over and main sees the last call only.
  g_engine_cpu_ns = g_hand_cpu_ns = 0;
  for (auto _ : state) {
    f64 t0 = thread_cpu_ns();
    for (u32 f = 0; f < 64; f++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
    // Drains the engine's frames before the hand loop's turn, and the wait after that turn does
    // the same in reverse, so neither side runs into the other's unfinished work.
    gpu_wait_fence(d->fence_value);
    f64 t1 = thread_cpu_ns();
    for (u32 f = 0; f < 64; f++) hand_loop_frame(&h);
    hand_loop_wait(&h, &h.counter);
    f64 t2 = thread_cpu_ns();
    g_engine_cpu_ns += t1 - t0;
    g_hand_cpu_ns += t2 - t1;
  }
  hand_loop_destroy(&h);
  // Nanoseconds to microseconds, then divided by the 64 frames of each iteration.
  state.counters["engine_cpu_us_per_frame"] = g_engine_cpu_ns / 1000.0 / (64.0 * (f64)state.iterations());
  state.counters["hand_cpu_us_per_frame"] = g_hand_cpu_ns / 1000.0 / (64.0 * (f64)state.iterations());
}
BENCHMARK(BM_FrameLoopsInTurns);

// A staged-buffer flush of 16 scattered dirty ranges totalling 8 MiB (CPU side: the copies into
// the frame's dynamic arena and the recorded copy commands), beside memcpy of the same bytes.
constexpr u32 STAGED_STRIDE = 16;
constexpr u32 STAGED_RANGE_BYTES = 512u << 10;
// Ranges start 2 MiB apart and are 512 KiB long, which leaves 1.5 MiB gaps between them. In
// elements of 16 bytes, range k starts at k * 131,072 and covers 32,768.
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
    // Opening the frame, marking the ranges and ending the frame are all untimed; the timer runs
    // around the flush alone.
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
  // Frames recorded above may still read the buffer, so the GPU must be idle before it is
  // destroyed.
  gpu_wait_idle();
  gpu_staged_buffer_destroy(&b);
}
// UseRealTime adds "/real_time" to the reported name, and main looks the results up under that
// full name.
BENCHMARK(BM_StagedFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StagedMemcpy(benchmark::State& state) {
  std::vector<u8> src(16ull * STAGED_SPACING, 0x5A), dst(16ull * STAGED_RANGE_BYTES);
  for (auto _ : state) {
    // Mirrors the flush's access pattern: sources scattered 2 MiB apart, destinations packed one
    // after another.
    for (u32 k = 0; k < 16; k++) memcpy(dst.data() + (u64)k * STAGED_RANGE_BYTES, src.data() + (u64)k * STAGED_SPACING, STAGED_RANGE_BYTES);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((i64)state.iterations() * 16 * STAGED_RANGE_BYTES);
}
BENCHMARK(BM_StagedMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stream-buffer page marking from 1, 2, 4 and 8 lanes at once (marks per second, all lanes).
GpuStreamBuffer g_bench_stream;

// Runs on every benchmark thread at once. Thread 0 creates the buffer before the loop and destroys
// it after; the library holds all threads at the start and end of the loop, so the others never
// see it half made or already gone.
void BM_StreamMarks(benchmark::State& state) {
  // Static, because the buffer is given a pointer to it and the threads share that buffer.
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
    // The device pointer is set aside during creation and put back afterwards, so a device made by
    // an earlier benchmark remains usable for later ones and for the shutdown in main.
    const GpuDevice* keep = g_gpu;
    g_gpu = nullptr;  // page tables only
    gpu_stream_buffer_create(s, &desc);
    g_gpu = (GpuDevice*)keep;
  }
  // A different seed per thread gives each its own sequence. It must not be zero, since the
  // xorshift steps below would then stay at zero; an odd factor times a small nonzero number
  // cannot wrap to zero.
  u32 x = 0x9E3779B9u * (u32)(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The low 20 bits pick the first element and the top 8 bits the count, from 1 to 256: x =
    // 0x03000005 marks 4 elements from element 5.
    gpu_stream_buffer_mark_dirty(&g_bench_stream, x % (1u << 20), 1 + (x >> 24));
  }
  state.counters["marks_per_s"] = benchmark::Counter((f64)state.iterations(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    // The buffer was made with no device set, so it is destroyed under the same condition.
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
  // Keyed by the full benchmark name; a later run of the same name replaces the earlier one. Times
  // are in each benchmark's own unit, so two entries may be divided only if their units agree.
  std::map<std::string, double> cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};


// ---------------------------------------------------------------------------------------------
// 10k draws: the pipeline switched every 100 draws; per draw one storage buffer and one texture,
// 64 bytes of uniform data, root constants and an indexed draw. The layer's recording beside a
// hand-written loop recording the same commands on the same device (pipeline and set 0 bound on
// a switch, one push-descriptor call, push constants, vkCmdDrawIndexed, the uniform bytes copied
// into a mapped ring). Recording only: the layer's frame submit and the hand loop's reset are
// outside the timing.

constexpr u32 DRAWS = 10000;
// 10,000 draws give 100 pipeline binds, alternating between the two pipelines.
constexpr u32 DRAWS_PER_PIPELINE = 100;

// Reads at most 16,384 words (64 KiB). A file that cannot be opened gives an empty vector, which
// draw_scene_make turns into a failure.
std::vector<u32> bench_spirv(const char* name) {
  std::string path = std::string(QX_GPU_BENCH_SHADER_DIR) + "/" + name;
  std::vector<u32> words(16384);
  FILE* f = fopen(path.c_str(), "rb");
  size_t n = f ? fread(words.data(), 4, words.size(), f) : 0;
  if (f) fclose(f);
  words.resize(n);
  return words;
}

struct DrawScene {
  GpuPipeline pipelines[2];
  GpuBuffer corners, indices;
  GpuTexture texture;
  GpuRenderTarget target;
  GpuResource* ring;  // the hand loop's mapped uniform ring
  std::vector<u32> vs, fs;
};

bool draw_scene_make(DrawScene* s) {
  s->vs = bench_spirv("draw_bench.vert.spv");
  s->fs = bench_spirv("draw_bench.frag.spv");
  if (s->vs.empty() || s->fs.empty()) return false;
  GpuPipelineDesc* d = new GpuPipelineDesc();
  memset(d, 0, sizeof(*d));
  d->vs_code = s->vs.data();
  // The code length is in bytes, while the vectors hold 4-byte words.
  d->vs_code_len = (u32)s->vs.size() * 4;
  d->fs_code = s->fs.data();
  d->fs_code_len = (u32)s->fs.size() * 4;
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX, 64, 0, 0, 0};
  d->srv_buffer_count = 1;
  d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 16, 0};
  d->texture_binding_count = 1;
  d->texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
  d->push_constants_size = 16;
  d->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
  d->no_depth = 1;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  for (u32 i = 0; i < 2; i++) {
    // The two pipelines differ in cull mode alone, so switching changes the bound pipeline but not
    // the bindings the draws need.
    d->cull_mode = i ? GPU_CULL_BACK : GPU_CULL_NONE;
    s->pipelines[i] = gpu_make_pipeline(d);
  }
  delete d;
  const f32 corners[12] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.size = sizeof(corners);
  bd.data = corners;
  s->corners = gpu_make_buffer(&bd);
  const u16 idx[4] = {0, 1, 2, 0};
  bd.type = GPU_BUFFER_INDEX;
  bd.size = sizeof(idx);
  bd.data = idx;
  s->indices = gpu_make_buffer(&bd);
  u8 texels[16 * 16 * 4];
  for (u32 i = 0; i < sizeof(texels); i++) texels[i] = (u8)(i * 13);
  GpuTextureDesc td = {};
  td.width = td.height = 16;
  td.data_type = 1;
  td.data = texels;
  td.data_size = sizeof(texels);
  s->texture = gpu_make_texture(&td);
  GpuRenderTargetDesc rd = {};
  rd.name = "draws";
  rd.width = rd.height = 64;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  s->target = gpu_make_render_target(&rd);
  VkResult r;
  const char* call;
  // One 256-byte step per draw, 2,560,000 bytes in all. Only 64 bytes of each step are used, but
  // 256 is the largest uniform offset alignment Vulkan lets a device demand.
  s->ring = gpu_vk_create_buffer(256ull * DRAWS, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 2, "hand uniform ring", &r, &call);
  for (u32 f = 0; f < 3; f++) {
    gpu_begin_frame();
    gpu_end_frame();
  }
  return s->pipelines[0] && s->pipelines[1] && s->corners && s->indices && s->texture && s->target && s->ring && s->ring->mapped;
}

void draw_scene_destroy(DrawScene* s) {
  gpu_wait_idle();
  for (GpuPipeline p : s->pipelines) gpu_destroy_pipeline(p);
  gpu_destroy_buffer(s->corners);
  gpu_destroy_buffer(s->indices);
  gpu_destroy_texture(s->texture);
  gpu_destroy_render_target(s->target);
  if (s->ring) gpu_vk_destroy_resource(s->ring);
}

// The layer: records 10k draws inside a pass; returns the thread CPU time of the recording.
f64 layer_draws(DrawScene* s) {
  GpuPassDesc pass = {};
  pass.render_target = s->target;
  // Beginning the frame stays ahead of the first clock reading, so the figure covers the pass and
  // its draws only.
  gpu_begin_frame();
  f64 t0 = thread_cpu_ns();
  gpu_begin_pass(&pass);
  GpuBindings* b = new GpuBindings();
  memset(b, 0, sizeof(*b));
  b->index_buffer = s->indices;
  b->index_format = GPU_INDEX_FORMAT_U16;
  b->storage_buffer_count = 1;
  b->storage_buffers[0] = s->corners;
  b->texture_count = 1;
  b->textures[0] = s->texture;
  f32 uniform[16] = {};
  const f32 tint[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < DRAWS; i++) {
    // Draws 0 to 99 use pipeline 0, 100 to 199 pipeline 1, 200 to 299 pipeline 0 again.
    if (i % DRAWS_PER_PIPELINE == 0) gpu_apply_pipeline(s->pipelines[(i / DRAWS_PER_PIPELINE) & 1]);
    gpu_apply_bindings(b);
    // Places the draws on a 100 by 100 grid from -1 upwards in steps of 0.02: draw 250 lands at x
    // = 0, y = -0.96. The hand loop computes the same values.
    uniform[0] = (f32)(i % 100) * 0.02f - 1.0f;
    uniform[1] = (f32)(i / 100) * 0.02f - 1.0f;
    gpu_apply_uniform_data(0, uniform, 64);
    gpu_set_root_constants((const u32*)tint, 16);
    gpu_draw_indexed(3, 1, 0, 0);
  }
  gpu_end_pass();
  f64 t1 = thread_cpu_ns();
  gpu_end_frame();
  delete b;
  return t1 - t0;
}

// The hand loop on the same device: the same commands into its own command buffer (recorded,
// then reset without a submit).
f64 hand_draws(HandLoop* h, DrawScene* s) {
  GpuDevice* d = g_gpu;
  u32 slot = h->slot;
  // The slot advances without a submit, so no timeline value is recorded and the pool reset below
  // needs no wait.
  h->slot = (slot + 1) % 3;
  VkCommandBuffer cmd = h->cmds[slot];
  vkResetCommandPool(h->dev, h->pools[slot], 0);
  // Handles are resolved to records before the clock starts, so the hand loop's figure has no
  // lookup cost in it.
  GpuRenderTargetRecord* rt = gpu_vk_target(s->target);
  GpuRenderPipelineRecord* pr[2] = {gpu_vk_render(s->pipelines[0]), gpu_vk_render(s->pipelines[1])};
  GpuBufferRecord* corners = gpu_vk_buffer(s->corners);
  GpuBufferRecord* indices = gpu_vk_buffer(s->indices);
  GpuTextureRecord* tex = gpu_vk_texture(s->texture);
  VkDescriptorSet set0 = d->bindless_set;
  f64 t0 = thread_cpu_ns();
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  a.imageView = rt->color[0]->view;
  a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {64, 64}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &a;
  vkCmdBeginRendering(cmd, &ri);
  // The negative height, with y starting at 64, flips the image so that +Y points up.
  VkViewport vp = {0, 64, 64, -64, 0, 1};
  VkRect2D sc = {{0, 0}, {64, 64}};
  vkCmdSetViewport(cmd, 0, 1, &vp);
  vkCmdSetScissor(cmd, 0, 1, &sc);
  u8* ring = (u8*)s->ring->mapped;
  f32 uniform[16] = {};
  const f32 tint[4] = {1, 1, 1, 1};
  // Set at draw 0, which always counts as a switch, and then kept for the draws that follow.
  VkPipelineLayout layout = VK_NULL_HANDLE;
  for (u32 i = 0; i < DRAWS; i++) {
    if (i % DRAWS_PER_PIPELINE == 0) {
      GpuRenderPipelineRecord* r = pr[(i / DRAWS_PER_PIPELINE) & 1];
      layout = r->objects->layout.layout;
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r->objects->pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set0, 0, nullptr);
    }
    vkCmdBindIndexBuffer(cmd, indices->resource->buffer, 0, VK_INDEX_TYPE_UINT16);
    uniform[0] = (f32)(i % 100) * 0.02f - 1.0f;
    uniform[1] = (f32)(i / 100) * 0.02f - 1.0f;
    // Each draw writes its own step of the ring, draw 3 at byte 768, because all recorded draws
    // would otherwise share the last values written.
    memcpy(ring + 256ull * i, uniform, 64);
    VkDescriptorBufferInfo ub = {s->ring->buffer, 256ull * i, 64};
    VkDescriptorBufferInfo sb = {corners->resource->buffer, 0, corners->size};
    VkDescriptorImageInfo im = {VK_NULL_HANDLE, tex->resource->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w[3] = {};
    for (VkWriteDescriptorSet& x : w) {
      x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      x.descriptorCount = 1;
    }
    // Binding numbers and descriptor types must match set 1 of the layout the pipelines were
    // created with.
    w[0].dstBinding = 0;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[0].pBufferInfo = &ub;
    w[1].dstBinding = 32;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[1].pBufferInfo = &sb;
    w[2].dstBinding = 128;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w[2].pImageInfo = &im;
    // Pushes set 1 straight into the command buffer, so no descriptor set is allocated; set 0
    // stays bound from the last switch.
    d->push_descriptor_set(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 3, w);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL, 0, 16, tint);
    vkCmdDrawIndexed(cmd, 3, 1, 0, 0, 0);
  }
  vkCmdEndRendering(cmd);
  vkEndCommandBuffer(cmd);
  return thread_cpu_ns() - t0;
}

f64 g_draws_engine_ns, g_draws_hand_ns;
u64 g_draws_runs;

// Both in turns, so that a busy machine weighs on both alike.
void BM_TenThousandDraws(benchmark::State& state) {
  bench_device();
  DrawScene s = {};
  if (!gpu_created() || !draw_scene_make(&s)) {
    state.SkipWithError("no device or no programs");
    return;
  }
  HandLoop h;
  hand_loop_create(&h, g_gpu);
  // Cleared on each call for the same reason as the frame sums: the library may enter the function
  // more than once.
  g_draws_engine_ns = g_draws_hand_ns = 0;
  g_draws_runs = 0;
  for (auto _ : state) {
    g_draws_engine_ns += layer_draws(&s);
    g_draws_hand_ns += hand_draws(&h, &s);
    g_draws_runs++;
  }
  state.counters["engine_us_per_draw"] = g_draws_engine_ns / 1000.0 / ((f64)DRAWS * (f64)g_draws_runs);
  state.counters["hand_us_per_draw"] = g_draws_hand_ns / 1000.0 / ((f64)DRAWS * (f64)g_draws_runs);
  hand_loop_destroy(&h);
  draw_scene_destroy(&s);
}
BENCHMARK(BM_TenThousandDraws)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.cpu;
  // Both names are checked first, since a command-line filter may leave one out and indexing the
  // map would then insert a zero. The ratio is peer over engine: 8 us against 10 us prints 0.80.
  if (t.count("BM_EngineEmptyFrame") && t.count("BM_HandWrittenFrame"))
    printf("ratio hand-written/engine empty frame CPU time: %.2f (goal >= 0.8)\n",
           t["BM_HandWrittenFrame"] / t["BM_EngineEmptyFrame"]);
  // The sum stays zero when the benchmark did not run, and the line is then skipped.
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
  if (g_draws_engine_ns > 0)
    printf("ratio hand-written/engine CPU time recording 10k draws (switch every 100, buffer + texture + 64 B uniforms + root "
           "constants + indexed draw): %.2f (goal >= 0.8)\n",
           g_draws_hand_ns / g_draws_engine_ns);
  // No device exists if only CPU benchmarks were selected, so the shutdown depends on one having
  // been created.
  if (gpu_created()) gpu_shutdown();
  benchmark::Shutdown();
  return 0;
}
