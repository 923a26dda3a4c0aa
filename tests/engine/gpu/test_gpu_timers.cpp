// GPU timers on lavapipe (durations against the CPU's view of a large copy, start offsets, the
// slot lag, pair reuse, misuse) and the GPU memory tracker (entries, pools, resident bytes).
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "gpu_test_util.h"

namespace {

// Reads CLOCK_MONOTONIC, which setting the wall clock does not move, so the difference of two
// readings is a real span. Seconds and nanoseconds are both scaled to milliseconds: 2 s and 500000
// ns give 2000.5.
f64 now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (f64)ts.tv_sec * 1e3 + (f64)ts.tv_nsec * 1e-6;
}

// Adds nothing to GpuDeviceTest. Each test calls make_device itself, which lets
// NoDeviceAnswersZero run with no device at all.
class GpuTimerTest : public GpuDeviceTest {};

}  // namespace

TEST_F(GpuTimerTest, LargeCopyDurationLiesInsideTheCpuView) {
  ASSERT_TRUE(make_device());
  // 64 MiB gives the copy a duration well above zero.
  const u32 bytes = 64u << 20;
  GpuBuffer src = gpu_vk_make_test_buffer(bytes, GPU_USAGE_GPU_WRITE, "copy-src");
  GpuBuffer dst = gpu_vk_make_test_buffer(bytes, GPU_USAGE_GPU_WRITE, "copy-dst");
  GpuTimer timer = gpu_create_timer("copy");
  ASSERT_NE(timer, 0u);
  // Drains earlier work so that the span measured below holds only this frame's submission.
  gpu_wait_idle();
  gpu_begin_frame();
  gpu_timer_begin(timer);
  gpu_copy_buffer(g_gpu->cmd, dst, 0, src, 0, bytes);
  gpu_timer_end(timer);
  // The clock is read after recording but before gpu_end_frame submits. The GPU cannot start the
  // copy before t0, so its duration has to fit between t0 and the fence.
  f64 t0 = now_ms();
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  f64 cpu_ms = now_ms() - t0;
  // The frame's slot comes round again after two more frames.
  frames(2);
  // Timer results are collected when a later frame begins on the same slot. If the copy is frame
  // N, frames N+1 and N+2 leave valid at 0, and the begin of N+3 is the first to read the queries.
  GpuTimerStats stats;
  gpu_timer_stats(&stats, timer);
  EXPECT_EQ(stats.valid, 0u);
  gpu_begin_frame();
  gpu_timer_stats(&stats, timer);
  EXPECT_EQ(stats.valid, 1u);
  // Start offsets count from the earliest timer of the frame, so a lone timer starts at exactly 0
  // and its end equals its duration.
  EXPECT_EQ(stats.start_ms, 0.0f);
  f32 gpu_ms = gpu_timer_result(timer);
  // The copy ran between the submission and the fence: its time is positive and inside that span
  // (a busy machine only makes the span longer).
  EXPECT_GT(gpu_ms, 0.0f);
  // The 0.01 ms of slack covers small differences between the GPU's timestamps and the CPU clock.
  EXPECT_LE(gpu_ms, cpu_ms + 0.01) << "cpu " << cpu_ms;
  EXPECT_NEAR(stats.end_ms, gpu_ms, 1e-3);
  fprintf(stderr, "64 MiB copy: timer %.3f ms, submission to fence %.3f ms\n", gpu_ms, cpu_ms);
  gpu_end_frame();
  // A frame without the timer keeps the old duration and reads as not valid.
  frames(3);
  // valid describes the most recently collected frame, while the duration stays until a new one
  // replaces it. A reader that needs fresh numbers has to check valid first.
  gpu_timer_stats(&stats, timer);
  EXPECT_EQ(stats.valid, 0u);
  EXPECT_EQ(gpu_timer_result(timer), gpu_ms);
  gpu_destroy_timer(timer);
  gpu_destroy_buffer(src);
  gpu_destroy_buffer(dst);
}

// Timer b is nested inside a: a opens before the first copy, b between the two copies, and b
// closes first. So a defines offset 0, b starts later by the time of the first copy, and b may not
// end after a.
TEST_F(GpuTimerTest, TwoTimersStartAfterTheEarliest) {
  ASSERT_TRUE(make_device());
  GpuBuffer src = gpu_vk_make_test_buffer(8u << 20, GPU_USAGE_GPU_WRITE, "src");
  GpuBuffer dst = gpu_vk_make_test_buffer(8u << 20, GPU_USAGE_GPU_WRITE, "dst");
  GpuTimer a = gpu_create_timer("a");
  GpuTimer b = gpu_create_timer("b");
  gpu_begin_frame();
  gpu_timer_begin(a);
  gpu_copy_buffer(g_gpu->cmd, dst, 0, src, 0, 8u << 20);
  gpu_timer_begin(b);
  gpu_copy_buffer(g_gpu->cmd, src, 0, dst, 0, 8u << 20);
  gpu_timer_end(b);
  gpu_timer_end(a);
  gpu_end_frame();
  frames(3);
  GpuTimerStats sa, sb;
  gpu_timer_stats(&sa, a);
  gpu_timer_stats(&sb, b);
  ASSERT_EQ(sa.valid, 1u);
  ASSERT_EQ(sb.valid, 1u);
  EXPECT_EQ(sa.start_ms, 0.0f);
  EXPECT_GT(sb.start_ms, 0.0f);
  EXPECT_LE(sb.end_ms, sa.end_ms);
  // The offsets and the stored duration describe the same pair of timestamps, so end minus start
  // must give the result back within 1e-3 ms.
  EXPECT_NEAR(sb.end_ms - sb.start_ms, gpu_timer_result(b), 1e-3);
  EXPECT_NEAR(sa.end_ms, gpu_timer_result(a), 1e-3);
  // Enumeration and names.
  EXPECT_EQ(gpu_timer_count(), 2u);
  EXPECT_EQ(gpu_timer_at(0), a);
  EXPECT_EQ(gpu_timer_at(1), b);
  // An index past the last live timer gives the null handle.
  EXPECT_EQ(gpu_timer_at(2), 0u);
  EXPECT_STREQ(gpu_timer_name(b), "b");
  gpu_destroy_timer(a);
  gpu_destroy_timer(b);
  // A stale handle is tolerated: the name reads as null and the result as 0.
  EXPECT_EQ(gpu_timer_name(a), nullptr);
  EXPECT_EQ(gpu_timer_result(a), 0.0f);
  gpu_destroy_buffer(src);
  gpu_destroy_buffer(dst);
}

TEST_F(GpuTimerTest, PairsAreReusedAndTheSixtyFifthIsRefused) {
  ASSERT_TRUE(make_device());
  GpuTimer first = gpu_create_timer("first");
  GpuTimer second = gpu_create_timer("second");
  // The pair index is internal, so it is read straight from the handle array, and before the
  // destroy, while the handle still resolves.
  u32 pair = handle_array_get(&g_gpu->timers, first)->pair;
  gpu_destroy_timer(first);
  GpuTimer again = gpu_create_timer("again");
  EXPECT_EQ(handle_array_get(&g_gpu->timers, again)->pair, pair);
  // With second and again already live, 62 more reach the limit of 64.
  GpuTimer timers[62];
  for (GpuTimer& t : timers) t = gpu_create_timer("t");
  for (GpuTimer t : timers) EXPECT_NE(t, 0u);
  EXPECT_EQ(gpu_timer_count(), 64u);
  EXPECT_EQ(gpu_create_timer("65th"), 0u);
  EXPECT_TRUE(log.has("gpu_create_timer: 64 timers live; refused"));
  // All 64 pairs in one frame land in their own slot's queries.
  gpu_begin_frame();
  // All timers begin before the first one ends, so the 64 intervals overlap. Two timers sharing a
  // query would disturb each other's results.
  for (u32 i = 0; i < gpu_timer_count(); i++) gpu_timer_begin(gpu_timer_at(i));
  for (u32 i = 0; i < gpu_timer_count(); i++) gpu_timer_end(gpu_timer_at(i));
  gpu_end_frame();
  frames(3);
  GpuTimerStats s;
  for (u32 i = 0; i < gpu_timer_count(); i++) {
    gpu_timer_stats(&s, gpu_timer_at(i));
    EXPECT_EQ(s.valid, 1u) << i;
  }
  // Outside a frame the calls log and do nothing.
  gpu_timer_begin(second);
  EXPECT_TRUE(log.has("gpu_timer_begin must be called inside a frame"));
  gpu_destroy_timer(second);
  gpu_destroy_timer(again);
  for (GpuTimer t : timers) gpu_destroy_timer(t);
  EXPECT_EQ(gpu_timer_count(), 0u);
}

// make_device is deliberately not called. Queries must answer zero, and stats for a handle that
// was never created must still fill in valid.
TEST_F(GpuTimerTest, NoDeviceAnswersZero) {
  EXPECT_EQ(gpu_create_timer("x"), 0u);
  EXPECT_EQ(gpu_timer_count(), 0u);
  EXPECT_EQ(gpu_get_frame_index(), 0u);
  GpuTimerStats s;
  gpu_timer_stats(&s, 1);
  EXPECT_EQ(s.valid, 0u);
  gpu_wait_idle();
}

// Uses plain TEST because the device is made inside the death statement, in the child process. The
// threadsafe style runs the test binary afresh for that child instead of continuing from a bare
// fork.
TEST(GpuDeath, TimerMisuseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gpu_test_environment();
        GpuInitDesc desc = gpu_test_desc();
        gpu_init(&desc);
        GpuTimer t = gpu_create_timer("twice");
        gpu_begin_frame();
        gpu_timer_begin(t);
        gpu_timer_begin(t);
      },
      "assert triggered: gpu_timer_begin: timer 'twice' already begun this frame");
  // Here the end comes with no begin in the same frame. The expected text is matched against the
  // child's stderr, so the timer's name must appear in it.
  EXPECT_DEATH(
      {
        gpu_test_environment();
        GpuInitDesc desc = gpu_test_desc();
        gpu_init(&desc);
        GpuTimer t = gpu_create_timer("unbegun");
        gpu_begin_frame();
        gpu_timer_end(t);
      },
      "assert triggered: gpu_timer_end: timer 'unbegun' was not begun this frame");
}

TEST_F(GpuTimerTest, WaitIdleFinishesUploadsAndFrames) {
  ASSERT_TRUE(make_device());
  // 65536 bytes of initial data give the buffer creation something to upload.
  std::vector<u8> bytes(1 << 16, 7);
  GpuBufferDesc desc = {};
  desc.type = GPU_BUFFER_STORAGE;
  desc.usage = GPU_USAGE_GPU_WRITE;
  desc.size = (u32)bytes.size();
  desc.data = bytes.data();
  desc.label = "idle";
  GpuBuffer b = gpu_make_buffer(&desc);
  frames(2);
  gpu_wait_idle();
  // Idle means that the fence has completed up to the last submitted value and that no upload
  // batch is still open for recording.
  EXPECT_EQ(gpu_vk_completed(g_gpu->frame_fence), g_gpu->fence_value);
  EXPECT_FALSE(g_gpu->batch_list.open);
  gpu_destroy_buffer(b);
}

// ---------------------------------------------------------------------------------------------
// The memory tracker

TEST(GpuMemoryTracker, EntriesReuseFreeSlotsAndLeaveByResource) {
  // The tracker is global to the process and works without a device, so totals are compared with a
  // starting value, not with zero.
  u64 base = gpu_memory_tracker_total();
  // The addresses of these ints serve as the resource keys, so each must stay distinct while
  // registered.
  int r1 = 0, r2 = 0, r3 = 0, r4 = 0;
  u32 a = gpu_memory_tracker_register(&r1, "a", GPU_MEMORY_BUFFER, 100, nullptr, 0);
  u32 b = gpu_memory_tracker_register(&r2, nullptr, GPU_MEMORY_TEXTURE, 200, nullptr, 0);
  u32 c = gpu_memory_tracker_register(&r3, "c", GPU_MEMORY_DEPTH, 300, nullptr, 0);
  EXPECT_EQ(gpu_memory_tracker_total(), base + 600);
  GpuMemoryStats s = gpu_get_memory_stats();
  EXPECT_STREQ(s.entries[b].name, "unlabeled");
  EXPECT_EQ(s.entries[c].kind, (u32)GPU_MEMORY_DEPTH);
  gpu_memory_tracker_unregister(&r2);
  EXPECT_EQ(gpu_memory_tracker_total(), base + 400);
  s = gpu_get_memory_stats();
  // A freed slot stays in the entries with a null name, and the next registration takes its index
  // again. Code walking the entries has to skip null names.
  EXPECT_EQ(s.entries[b].name, nullptr);
  EXPECT_EQ(gpu_memory_tracker_register(&r4, "d", GPU_MEMORY_INTERNAL, 50, nullptr, 0), b);
  // A resource without an entry changes nothing.
  int stranger = 0;
  gpu_memory_tracker_unregister(&stranger);
  EXPECT_EQ(gpu_memory_tracker_total(), base + 450);
  gpu_memory_tracker_unregister(&r1);
  gpu_memory_tracker_unregister(&r3);
  gpu_memory_tracker_unregister(&r4);
  EXPECT_EQ(gpu_memory_tracker_total(), base);
  (void)a;
}

TEST(GpuMemoryTracker, PoolBytesReachEntriesWithTheSameNamePointer) {
  // Two arrays hold equal text at different addresses. Pools are matched to entries by name
  // pointer, not by content, so the entry named equal_text must stay at 0.
  static const char name[] = "pool";
  static char equal_text[] = "pool";
  int r1 = 0, r2 = 0, r3 = 0;
  u32 e1 = gpu_memory_tracker_register(&r1, name, GPU_MEMORY_BUFFER, 4096, nullptr, 0);
  u32 e2 = gpu_memory_tracker_register(&r2, name, GPU_MEMORY_BUFFER, 4096, nullptr, 0);
  u32 e3 = gpu_memory_tracker_register(&r3, equal_text, GPU_MEMORY_BUFFER, 4096, nullptr, 0);
  u32 peak = 10;
  GpuMemoryStats before = gpu_get_memory_stats();
  // The tracker keeps the address of peak and multiplies its value by the element size: 10 * 12 =
  // 120 bytes.
  gpu_memory_tracker_add(name, &peak, 12);
  GpuMemoryStats s = gpu_get_memory_stats();
  EXPECT_EQ(s.entries[e1].used, 120u);
  EXPECT_EQ(s.entries[e2].used, 120u);
  EXPECT_EQ(s.entries[e3].used, 0u);
  // Both matching entries show 120, yet the total grows by 120 only once, because it counts the
  // pool and not the entries.
  EXPECT_EQ(s.used, before.used + 120);
  EXPECT_EQ(s.pool_count, before.pool_count + 1);
  // Changing the counter alone moves the result to 20 * 12 = 240, so it is read at each query. It
  // must therefore outlive the pool, and its address is also the key for removal.
  peak = 20;
  EXPECT_EQ(gpu_get_memory_stats().entries[e1].used, 240u);
  gpu_memory_tracker_remove(&peak);
  EXPECT_EQ(gpu_get_memory_stats().pool_count, before.pool_count);
  gpu_memory_tracker_unregister(&r1);
  gpu_memory_tracker_unregister(&r2);
  gpu_memory_tracker_unregister(&r3);
}

TEST(GpuMemoryTracker, ResidentBytesAndWorkingSet) {
  u64 page = (u64)sysconf(_SC_PAGESIZE);
  u64 size = 64ull << 20;
  // Anonymous pages get physical memory only when touched, so the fresh mapping reads as 0
  // resident bytes.
  u8* mem = (u8*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  EXPECT_EQ(gpu_memory_resident_bytes(mem, 16 * page), 0u);
  EXPECT_EQ(gpu_memory_resident_bytes(nullptr, 16 * page), 0u);
  EXPECT_EQ(gpu_memory_resident_bytes(mem, 0), 0u);
  int r = 0;
  u32 e = gpu_memory_tracker_register(&r, "mapped", GPU_MEMORY_BUFFER, 16 * page, mem, 16 * page);
  // Taken before memset so that the growth from touching the pages can be measured.
  u64 ws_before = gpu_get_memory_stats().process_working_set;
  EXPECT_GT(ws_before, 0u);
  memset(mem, 1, size);
  GpuMemoryStats s = gpu_get_memory_stats();
  EXPECT_EQ(s.entries[e].resident, 16 * page);
  // Resident bytes count whole pages: a range starting one byte in still touches all 16 of them.
  EXPECT_EQ(gpu_memory_resident_bytes(mem + 1, 16 * page - 1), 16 * page);
  EXPECT_EQ(gpu_memory_resident_bytes(mem, 4096 * page), 4096 * page);
  // 4096 pages is the largest range that is measured; one more gives 0 instead of a partial count.
  EXPECT_EQ(gpu_memory_resident_bytes(mem, 4097 * page), 0u);
  // Touching 64 MiB should raise the working set by about as much; 4 MiB of slack allows for other
  // changes in the process.
  EXPECT_GE(s.process_working_set, ws_before + (60ull << 20));
  gpu_memory_tracker_unregister(&r);
  munmap(mem, size);
}

TEST_F(GpuTimerTest, DeviceAllocationsAreCounted) {
  u64 base = gpu_memory_tracker_total();
  ASSERT_TRUE(make_device());
  u64 with_device = gpu_memory_tracker_total();
  // Making the device registers memory of its own, so the buffer below is compared with
  // with_device and not with base.
  EXPECT_GT(with_device, base);
  GpuBuffer b = gpu_vk_make_test_buffer(1 << 20, GPU_USAGE_GPU_WRITE, "counted");
  EXPECT_GE(gpu_memory_tracker_total(), with_device + (1 << 20));
  GpuTexture t = gpu_vk_make_test_texture(256, 256, 1, 1, "counted");
  EXPECT_GT(gpu_memory_tracker_total(), with_device + (1 << 20));
  gpu_destroy_buffer(b);
  gpu_destroy_texture(t);
  // Runs frames after the destroys so that deferred releases can happen before shutdown, after
  // which the total must be back at base.
  frames(4);
  gpu_shutdown();
  EXPECT_EQ(gpu_memory_tracker_total(), base);
}
