// Staged buffers: the dirty-range table, growth that keeps contents, the fill warning, the five
// refusals and their report, and device contents equal to the CPU copy after flushes.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gpu_test_util.h"
#include "lib/heap/heap_offset.h"

namespace {

// Tests a staged buffer, which pairs a CPU copy with a device buffer and tracks changed elements
// in a dirty table. The table cases need no device: they replay marks on a zeroed buffer and
// compare the resulting half-open ranges. The fixture tests create a device, write through the CPU
// pointer, mark, flush, and then copy the device buffer back to compare bytes. A write has to be
// marked before the flush, and the flush has to precede the readback. The death cases use a
// refusing allocator or an injected Vulkan fault to reach an out-of-memory report.
struct Mark {
  u32 first, count;
};

// The marks are applied in order to a fresh buffer. `expect` is the whole resulting table, sorted
// by start, with `end` one past the last element.
struct DirtyCase {
  const char* name;
  u32 stride;
  std::vector<Mark> marks;
  std::vector<GpuStagedDirtyRange> expect;
};

std::vector<Mark> spaced(u32 n, u32 step) {
  std::vector<Mark> m;
  for (u32 k = 0; k < n; k++) m.push_back({k * step, 1});
  return m;
}

// A malloc allocator that starts refusing once `refuse` is set.
struct FailingHeap {
  // Static, so the value outlives any one Allocator made here. A test that needs a working heap
  // clears it first.
  static bool refuse;
  static void* alloc(void*, u64 size, u64, i32 zero) { return refuse ? nullptr : zero ? calloc(1, size) : malloc(size); }
  // A refusal returns before realloc runs, so the caller's old block stays valid and still has to
  // be freed.
  static void* realloc_fn(void*, void* ptr, u64 size, i32) { return refuse ? nullptr : realloc(ptr, size); }
  static void release(void*, void* ptr) { free(ptr); }
  static Allocator make() {
    Allocator a = {};
    a.alloc = alloc;
    a.realloc = realloc_fn;
    a.free = release;
    return a;
  }
};
bool FailingHeap::refuse = false;

// With `max` 0 the tests expect the initial count to be the ceiling: 75 of 100 elements counts as
// 75 percent full.
GpuStagedBufferDesc staged_desc(u32 stride, u32 initial, u32 max, const char* name = "staged") {
  GpuStagedBufferDesc desc = {};
  desc.kind = GPU_BUFFER_STORAGE;
  desc.stride = stride;
  desc.initial_count = initial;
  desc.max_count = max;
  desc.gpu_writable = 1;
  desc.name = name;
  return desc;
}

class GpuStagedTest : public GpuDeviceTest {
 protected:
  // `n` is in bytes. The copy runs in a frame of its own, so call this outside a frame and after
  // the source has been flushed.
  std::vector<u8> read_back(GpuBuffer source, u32 n) {
    GpuBufferDesc desc = {};
    desc.type = GPU_BUFFER_STORAGE;
    desc.usage = GPU_USAGE_GPU_WRITE;
    desc.size = n;
    desc.allow_readback = 1;
    desc.label = "readback";
    GpuBuffer rb = gpu_make_buffer(&desc);
    gpu_begin_frame();
    gpu_copy_buffer(g_gpu->cmd, rb, 0, source, 0, n);
    gpu_queue_buffer_read(rb);
    gpu_end_frame();
    // The copy has merely been submitted when the frame ends; without this wait the read could
    // come before the GPU has finished.
    gpu_wait_fence(g_gpu->fence_value);
    std::vector<u8> out(n);
    EXPECT_EQ(gpu_get_buffer_read(rb, 0, out.data(), n), 1u);
    gpu_destroy_buffer(rb);
    return out;
  }
};

}  // namespace

// Merging depends on the gap in bytes, not elements. Ten free elements are 40 bytes at stride 4
// and merge, but 20480 bytes at stride 2048 and stay apart.
TEST(GpuStagedDirty, RangesMergeSplitAndStayAtSixteen) {
  std::vector<DirtyCase> cases = {
      {"within 1 KiB at stride 4", 4, {{0, 10}, {20, 10}}, {{0, 30}}},
      {"apart at stride 2048", 2048, {{0, 10}, {20, 10}}, {{0, 10}, {20, 30}}},
      {"touching at stride 2048", 2048, {{0, 10}, {10, 10}}, {{0, 20}}},
      {"empty mark", 4, {{5, 0}}, {}},
      {"bridging three", 2048, {{0, 1}, {5, 1}, {10, 1}, {1, 9}}, {{0, 11}}},
      {"inside a later range", 2048, {{0, 1}, {50, 10}, {52, 2}}, {{0, 1}, {50, 60}}},
      {"before the first", 2048, {{50, 1}, {10, 1}}, {{10, 11}, {50, 51}}},
  };
  // Seventeen ranges 10 apart: the first pair merges; with one closer pair that one merges.
  {
    // Marks sit at 0, 10, up to 160, so every gap is 9 elements. The tie goes to the first pair,
    // 0..1 and 10..11, which becomes 0..11 and brings 17 ranges back to 16.
    DirtyCase c{"17th, equal gaps", 2048, spaced(17, 10), {}};
    c.expect.push_back({0, 11});
    for (u32 k = 2; k < 17; k++) c.expect.push_back({k * 10, k * 10 + 1});
    cases.push_back(c);
  }
  {
    DirtyCase c{"17th, closest pair", 2048, spaced(17, 10), {}};
    // Moving mark 8 from 80 to 77 leaves a gap of 6 after 70..71 and of 12 before 90, against 9
    // elsewhere. That pair becomes 70..78.
    c.marks[8].first = 77;
    for (u32 k = 0; k < 17; k++) {
      if (k == 8) continue;
      if (k == 7) {
        c.expect.push_back({70, 78});
        continue;
      }
      c.expect.push_back({c.marks[k].first, c.marks[k].first + 1});
    }
    cases.push_back(c);
  }
  for (const DirtyCase& c : cases) {
    GpuStagedBuffer b = {};
    b.stride = c.stride;
    for (const Mark& m : c.marks) gpu_staged_buffer_mark_dirty(&b, m.first, m.count);
    // This has to be an ASSERT: the loop below indexes `expect` by `dirty_count` and would run
    // past its end on a mismatch.
    ASSERT_EQ(b.dirty_count, (u32)c.expect.size()) << c.name;
    for (u32 i = 0; i < b.dirty_count; i++) {
      EXPECT_EQ(b.dirty[i].start, c.expect[i].start) << c.name << " range " << i;
      EXPECT_EQ(b.dirty[i].end, c.expect[i].end) << c.name << " range " << i;
    }
  }
}

TEST_F(GpuStagedTest, GrowthKeepsContentsAndFlushesEqualTheCpuCopy) {
  ASSERT_TRUE(make_device());
  GpuStagedBufferDesc desc = staged_desc(16, 4096, 65536);
  GpuStagedBuffer b;
  gpu_staged_buffer_create(&b, &desc);
  EXPECT_EQ(b.ceiling, 65536u);
  EXPECT_EQ(b.committed, 4096u);
  std::vector<u8> data(4096 * 16);
  for (u32 i = 0; i < data.size(); i++) data[i] = (u8)(i * 7 + 1);
  GpuStagedRange r;
  gpu_staged_buffer_alloc_with_data(&r, &b, data.data(), 4096);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.token, 0xFFFFFFFFu);
  // Flushing before the growth matters: the readback at the end also covers early elements that no
  // later mark touches, so their device copy must come through the growth.
  gpu_begin_frame();
  gpu_staged_buffer_flush(&b);
  gpu_end_frame();
  // One more element doubles both buffers and keeps the first 4096.
  u32 at = gpu_staged_buffer_alloc(&b, 1, nullptr);
  EXPECT_EQ(at, 4096u);
  EXPECT_EQ(b.committed, 8192u);
  // Fetched after the growth, and no longer used once the ensure calls below grow the buffer
  // again.
  u8* cpu = (u8*)gpu_staged_buffer_ptr(&b);
  EXPECT_EQ(memcmp(cpu, data.data(), data.size()), 0);
  // Scattered writes, flushed inside a frame and outside one.
  srand(7);
  // The highest element reached is 7999 + 99 = 8098, inside the 8192 committed. Forty marks also
  // exceed the 16 table entries, so ranges have to merge along the way.
  for (u32 k = 0; k < 40; k++) {
    u32 first = (u32)rand() % 8000;
    u32 n = 1 + (u32)rand() % 100;
    for (u32 i = first * 16; i < (first + n) * 16; i++) cpu[i] = (u8)rand();
    gpu_staged_buffer_mark_dirty(&b, first, n);
    EXPECT_LE(b.dirty_count, 16u);
    // Marks 0 to 20 go out with this flush inside a frame; the other 19 wait for the flush after
    // the loop.
    if (k == 20) {
      gpu_begin_frame();
      gpu_staged_buffer_flush(&b);
      gpu_end_frame();
    }
  }
  gpu_staged_buffer_flush(&b);
  EXPECT_EQ(b.dirty_count, 0u);
  std::vector<u8> device = read_back(b.device_buffer, 8192 * 16);
  EXPECT_EQ(memcmp(device.data(), cpu, device.size()), 0);
  // ensure: below the ceiling grows, past it stops there and answers 1, at it answers 0.
  EXPECT_EQ(gpu_staged_buffer_ensure(&b, 100000), 1u);
  EXPECT_EQ(b.committed, 65536u);
  EXPECT_EQ(gpu_staged_buffer_ensure(&b, 100000), 0u);
  // Ten elements are already committed, so the answer is 1 even though the buffer can't grow
  // further.
  EXPECT_EQ(gpu_staged_buffer_ensure(&b, 10), 1u);
  gpu_staged_buffer_destroy(&b);
}

TEST_F(GpuStagedTest, LargeRangesTakeTheStagingRingWhenTheArenaIsFull) {
  ASSERT_TRUE(make_device());
  // 24 MiB in 256-byte elements is 98304, marked below as one range.
  const u32 count = (24u << 20) / 256;
  GpuStagedBufferDesc desc = staged_desc(256, count, 0);
  desc.gpu_writable = 0;
  GpuStagedBuffer b;
  gpu_staged_buffer_create(&b, &desc);
  u8* cpu = (u8*)gpu_staged_buffer_ptr(&b);
  // Each 4-byte word holds its own byte offset, so a piece copied to the wrong place shows up in
  // the comparison.
  for (u32 i = 0; i < count * 256; i += 4) memcpy(cpu + i, &i, 4);
  gpu_staged_buffer_mark_dirty(&b, 0, count);
  gpu_begin_frame();
  gpu_staged_buffer_flush(&b);
  gpu_end_frame();
  std::vector<u8> device = read_back(b.device_buffer, count * 256);
  EXPECT_EQ(memcmp(device.data(), cpu, device.size()), 0);
  gpu_staged_buffer_destroy(&b);
}

TEST_F(GpuStagedTest, RangesFreeWarnOnceAndCountInTheTracker) {
  ASSERT_TRUE(make_device());
  Allocator heap = FailingHeap::make();
  FailingHeap::refuse = false;
  GpuStagedBufferDesc desc = staged_desc(64, 100, 0, "ranges");
  desc.allocator = &heap;
  desc.raise_setting = "gpu.ranges";
  GpuStagedBuffer b;
  gpu_staged_buffer_create(&b, &desc);
  u32 t1 = 0, t2 = 0;
  gpu_staged_buffer_alloc(&b, 40, &t1);
  GpuMemoryStats stats = gpu_get_memory_stats();
  // Sampled after the first allocation, so the difference below is the second one alone: 35 * 64 =
  // 2240 bytes.
  u64 used_before = stats.used;
  gpu_staged_buffer_alloc(&b, 35, &t2);
  EXPECT_EQ(log.count("staged buffer 'ranges' is 75 percent full"), 1u);
  EXPECT_EQ(gpu_get_memory_stats().used, used_before + 35 * 64);
  gpu_staged_buffer_free(&b, t2);
  EXPECT_EQ(b.used, 40u);
  EXPECT_EQ(b.live_ranges, 1u);
  u32 again = 0;
  // Usage goes from 40 to 90 and crosses 75 percent a second time, yet the warning count must stay
  // at 1.
  gpu_staged_buffer_alloc(&b, 50, &again);
  EXPECT_EQ(log.count("staged buffer 'ranges' is 75 percent full"), 1u);
  EXPECT_EQ(b.peak, 90u);
  // Freeing more than is in use leaves 0.
  b.used = 10;
  gpu_staged_buffer_free(&b, again);
  EXPECT_EQ(b.used, 0u);
  gpu_staged_buffer_free(&b, t1);
  gpu_staged_buffer_destroy(&b);
}

// Every statement runs in a child process, so its device, environment changes and `refuse` flag
// don't reach the next case. The threadsafe style re-executes the test binary instead of
// continuing from a bare fork.
TEST(GpuDeath, StagedBufferRefusalsEndInTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto device = [] {
    gpu_test_environment();
    GpuInitDesc desc = gpu_test_desc();
    gpu_init(&desc);
  };
  // Four 16-byte elements fill the 64 B ceiling, so the fifth finds 0 B free. The GPU memory
  // figure varies by machine and is matched loosely.
  EXPECT_DEATH(
      {
        device();
        GpuStagedBufferDesc desc = staged_desc(16, 4, 4, "full");
        desc.raise_setting = "gpu.full";
        GpuStagedBuffer b;
        gpu_staged_buffer_create(&b, &desc);
        gpu_staged_buffer_alloc(&b, 4, nullptr);
        gpu_staged_buffer_alloc(&b, 1, nullptr);
      },
      "assert triggered: staged buffer 'full' out of memory \\(the ceiling is reached\\): requested 16 B, in use 64 B, "
      "largest free 0 B, committed 64 B, ceiling 64 B, live ranges 1, GPU memory [^;]*; raise gpu.full");
  // Nothing is in use here; the request of 101 is by itself larger than the 100 elements
  // available.
  EXPECT_DEATH(
      {
        device();
        Allocator heap = FailingHeap::make();
        GpuStagedBufferDesc desc = staged_desc(16, 100, 0, "big");
        desc.allocator = &heap;
        GpuStagedBuffer b;
        gpu_staged_buffer_create(&b, &desc);
        gpu_staged_buffer_alloc(&b, 101, nullptr);
      },
      "staged buffer 'big' out of memory \\(no free range that large below the ceiling\\)");
  // `refuse` is set after creation, so creation succeeds. Ten single elements would fit in 100,
  // which leaves the range table as what runs out.
  EXPECT_DEATH(
      {
        device();
        Allocator heap = FailingHeap::make();
        GpuStagedBufferDesc desc = staged_desc(16, 100, 0, "nodes");
        desc.allocator = &heap;
        desc.max_allocations = 4;
        GpuStagedBuffer b;
        gpu_staged_buffer_create(&b, &desc);
        FailingHeap::refuse = true;
        for (u32 i = 0; i < 10; i++) gpu_staged_buffer_alloc(&b, 1, nullptr);
      },
      "staged buffer 'nodes' out of memory \\(the range table could not grow\\)");
  // The fault is armed after the device exists, so it hits the buffer's creation and not the
  // setup.
  EXPECT_DEATH(
      {
        device();
        setenv("QX_GPU_FAULT", "vkCreateBuffer:1", 1);
        gpu_vk_fault_reset();
        GpuStagedBufferDesc desc = staged_desc(16, 16, 0, "made");
        GpuStagedBuffer b;
        gpu_staged_buffer_create(&b, &desc);
      },
      "staged buffer 'made' out of memory \\(the gpu buffer could not be created\\)");
  // Armed between creation and allocation: 8192 elements exceed the initial 4096 but not the
  // ceiling of 1048576, so a new device buffer is needed.
  EXPECT_DEATH(
      {
        device();
        GpuStagedBufferDesc desc = staged_desc(16, 4096, 1 << 20, "grow");
        GpuStagedBuffer b;
        gpu_staged_buffer_create(&b, &desc);
        setenv("QX_GPU_FAULT", "vkCreateBuffer:1", 1);
        gpu_vk_fault_reset();
        gpu_staged_buffer_alloc(&b, 8192, nullptr);
      },
      "staged buffer 'grow' out of memory \\(the device refused to grow the buffer\\)");
}
