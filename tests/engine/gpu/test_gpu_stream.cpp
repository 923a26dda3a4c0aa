// Stream buffers (page runs, the dirty countdown, growth, marks from eight lanes against a serial
// model, device contents equal to the frame copy) and frame uniform block registration.
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "gpu_test_util.h"

namespace {

// Tests stream buffers, which keep a CPU copy per frame slot and track dirty element bounds in
// pages of 4096, and the registration of frame uniform blocks. The device tests write or mark
// elements, flush, count the recorded copies and read the device buffer back. The lane test needs
// no device and compares page bounds left by eight threads with those of a serial replay. A CPU
// pointer belongs to one frame slot, so it is fetched inside the frame that flushes it.
struct HeapAllocator {
  static void* alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size) : malloc(size); }
  static void* realloc_fn(void*, void* ptr, u64 size, i32) { return realloc(ptr, size); }
  static void release(void*, void* ptr) { free(ptr); }
  static Allocator make() {
    Allocator a = {};
    a.alloc = alloc;
    a.realloc = realloc_fn;
    a.free = release;
    return a;
  }
};

// The descriptor keeps the `heap` pointer, so that allocator has to outlive the call. With
// `dirty_frames` left at 0, the tests expect a written page to be copied by three flushes.
GpuStreamBufferDesc stream_desc(Allocator* heap, u32 stride, u32 initial, u32 reserve, u8 dirty_frames = 0) {
  GpuStreamBufferDesc desc = {};
  desc.kind = GPU_BUFFER_STORAGE;
  desc.stride = stride;
  desc.initial_count = initial;
  desc.reserve_count = reserve;
  desc.allocator = heap;
  desc.name = "stream";
  desc.dirty_frames = dirty_frames;
  return desc;
}

class GpuStreamTest : public GpuDeviceTest {
 protected:
  // A fixture member, so it is still alive when a test destroys its buffers.
  Allocator heap = HeapAllocator::make();
  // `n` is in bytes. This opens its own frame and doesn't flush the stream, so flush first.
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
    gpu_wait_fence(g_gpu->fence_value);
    std::vector<u8> out(n);
    EXPECT_EQ(gpu_get_buffer_read(rb, 0, out.data(), n), 1u);
    gpu_destroy_buffer(rb);
    return out;
  }
  // Flushes inside a frame; returns the copies recorded (each copy is two barrier calls).
  u64 flush_in_frame(GpuStreamBuffer* s) {
    gpu_begin_frame();
    // Sampled after the frame begins and read again before it ends, which keeps barriers from the
    // frame's own start and end out of the count.
    u64 before = g_gpu->barrier_calls;
    gpu_stream_buffer_flush(s);
    u64 copies = (g_gpu->barrier_calls - before) / 2;
    gpu_end_frame();
    return copies;
  }
};

}  // namespace

TEST_F(GpuStreamTest, NeighbourPagesFlushAsOneRunAndPagesCountDown) {
  ASSERT_TRUE(make_device());
  GpuStreamBuffer s;
  GpuStreamBufferDesc desc = stream_desc(&heap, 4, 3 * 4096, 3 * 4096);
  gpu_stream_buffer_create(&s, &desc);
  // Creation leaves every page dirty once: one run over the whole buffer.
  EXPECT_EQ(s.page_dirty[2], 1u);
  EXPECT_EQ(flush_in_frame(&s), 1u);
  // A clean page has lo at the u32 maximum and hi at 0, an empty interval.
  EXPECT_EQ(s.page_lo[0], 0xFFFFFFFFu);
  u32 a = 0xAAAA0001, b = 0xBBBB0002;
  // Elements 4095 and 4096 are neighbours on either side of a page boundary. Page 0 gets
  // 4095..4096 and page 1 gets 4096..4097; the bounds meet, so one copy covers both.
  gpu_stream_buffer_write(&s, 4095, &a, 1);
  gpu_stream_buffer_write(&s, 4096, &b, 1);
  EXPECT_EQ(s.page_lo[0], 4095u);
  EXPECT_EQ(s.page_hi[0], 4096u);
  EXPECT_EQ(s.page_lo[1], 4096u);
  EXPECT_EQ(s.page_hi[1], 4097u);
  EXPECT_EQ(s.page_dirty[1], 3u);
  EXPECT_EQ(s.max_written, 4097u);
  // Copied by three flushes, then clean.
  for (u32 f = 0; f < 3; f++) EXPECT_EQ(flush_in_frame(&s), 1u) << f;
  EXPECT_EQ(s.page_dirty[0], 0u);
  EXPECT_EQ(s.page_lo[1], 0xFFFFFFFFu);
  EXPECT_EQ(s.page_hi[1], 0u);
  // The countdown has run out, so a fourth flush records nothing.
  EXPECT_EQ(flush_in_frame(&s), 0u);
  std::vector<u8> device = read_back(s.gpu_buffer, 3 * 4096 * 4);
  u32 got[2];
  memcpy(got, device.data() + 4095 * 4, 8);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  // Two pages apart: two runs.
  gpu_stream_buffer_mark_dirty(&s, 10, 1);
  // Lands in page 2 while page 1 stays clean, which keeps the two runs apart.
  gpu_stream_buffer_mark_dirty(&s, 2 * 4096 + 5, 1);
  EXPECT_EQ(flush_in_frame(&s), 2u);
  gpu_stream_buffer_destroy(&s);
}

TEST_F(GpuStreamTest, GrowthDoublesWithinTheReserveAndKeepsContents) {
  ASSERT_TRUE(make_device());
  const u32 stride = 65536;  // whole 64 KiB growth units, so the device gets exactly what was asked
  // Starting from 100 elements, a need of 150 doubles to 200 under a reserve of 1000, but stops at
  // 180 when that is the reserve.
  struct Case {
    u32 reserve, expect;
  } cases[] = {{1000, 200}, {180, 180}};
  for (const Case& c : cases) {
    GpuStreamBuffer s;
    GpuStreamBufferDesc desc = stream_desc(&heap, stride, 100, c.reserve);
    gpu_stream_buffer_create(&s, &desc);
    u32 tag = 0x5EED;
    // Written straight into one slot's copy at the last of the initial 100 elements, where a copy
    // cut short during growth would lose it.
    memcpy((u8*)s.mapped[1] + 99ull * stride, &tag, 4);
    ASSERT_EQ(gpu_stream_buffer_ensure_count(&s, 150), 1u);
    EXPECT_EQ(gpu_buffer_capacity(s.gpu_buffer), c.expect * stride) << c.reserve;
    EXPECT_EQ(s.count, c.expect);
    EXPECT_EQ(s.page_count, 1u);
    u32 kept = 0;
    // Reads through `s.mapped[1]` again rather than a pointer saved before the growth.
    memcpy(&kept, (u8*)s.mapped[1] + 99ull * stride, 4);
    EXPECT_EQ(kept, tag);
    gpu_stream_buffer_destroy(&s);
  }
  // A write past the reserve logs once and writes nothing.
  GpuStreamBuffer s;
  GpuStreamBufferDesc desc = stream_desc(&heap, 4, 16, 32);
  gpu_stream_buffer_create(&s, &desc);
  u32 values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 30 + 8 = 38 exceeds the reserve of 32, so neither the count nor `max_written` may change.
  gpu_stream_buffer_write(&s, 30, values, 8);
  EXPECT_EQ(log.count("gpu_stream_buffer_ensure_count: 'stream' needs 38 elements, reserve is 32"), 1u);
  EXPECT_EQ(s.count, 16u);
  EXPECT_EQ(s.max_written, 0u);
  gpu_stream_buffer_destroy(&s);
}

TEST_F(GpuStreamTest, FlushedDeviceContentsEqualTheFrameCopy) {
  ASSERT_TRUE(make_device());
  GpuStreamBuffer s;
  // Five full pages and a last one of 100 elements, so the flush has to handle a partial page.
  const u32 count = 5 * 4096 + 100;
  GpuStreamBufferDesc desc = stream_desc(&heap, 8, count, count, 1);
  gpu_stream_buffer_create(&s, &desc);
  srand(3);
  gpu_begin_frame();
  // The pointer depends on the current frame slot, so it is taken after the frame begins. It still
  // names that slot's copy when the readback runs another frame.
  u8* cpu = (u8*)gpu_stream_buffer_ptr(&s);
  EXPECT_EQ(cpu, s.mapped[g_gpu->frame_slot]);
  for (u32 k = 0; k < 30; k++) {
    u32 first = (u32)rand() % count;
    u32 n = 1 + (u32)rand() % 700;
    // Cuts the run at the buffer's end; the byte loop below writes through the raw pointer with no
    // other bound.
    if (first + n > count) n = count - first;
    for (u32 i = first * 8; i < (first + n) * 8; i++) cpu[i] = (u8)rand();
    gpu_stream_buffer_mark_dirty(&s, first, n);
  }
  gpu_stream_buffer_flush(&s);
  gpu_end_frame();
  std::vector<u8> device = read_back(s.gpu_buffer, count * 8);
  EXPECT_EQ(memcmp(device.data(), cpu, device.size()), 0);
  // Outside a frame the flush goes through the upload context.
  u64 v = 0x1122334455667788ull;
  gpu_stream_buffer_write(&s, count - 1, &v, 1);
  gpu_stream_buffer_flush(&s);
  device = read_back(s.gpu_buffer, count * 8);
  EXPECT_EQ(memcmp(device.data() + (count - 1) * 8ull, &v, 8), 0);
  gpu_stream_buffer_destroy(&s);
}

TEST(GpuStreamLanes, EightLanesLeaveTheSerialModelsBounds) {
  Allocator heap = HeapAllocator::make();
  const u32 reserve = 64 * 4096;
  GpuStreamBufferDesc desc = stream_desc(&heap, 16, 0, reserve);
  GpuStreamBuffer parallel, serial;
  gpu_stream_buffer_create(&parallel, &desc);
  gpu_stream_buffer_create(&serial, &desc);
  const u32 lanes = 8, marks = 2000;
  std::vector<u32> firsts(lanes * marks), counts(lanes * marks);
  // The marks are drawn before any thread starts: rand() need not be thread-safe, and both buffers
  // must receive the same list.
  srand(11);
  for (u32 i = 0; i < lanes * marks; i++) {
    firsts[i] = (u32)rand() % (reserve + 8192);  // some marks run past the reserve: ignored there
    // Counts run from 0 to 8999. A mark at 4095 with 8999 elements ends at 13094 and touches pages
    // 0 to 3, so lanes often meet on a page.
    counts[i] = (u32)rand() % 9000;
  }
  std::vector<std::thread> threads;
  // Lane 2 takes marks 4000 to 5999. `l` is captured by value because the loop changes it while
  // threads run.
  for (u32 l = 0; l < lanes; l++)
    threads.emplace_back([&, l] {
      for (u32 i = l * marks; i < (l + 1) * marks; i++) gpu_stream_buffer_mark_dirty(&parallel, firsts[i], counts[i]);
    });
  // All lanes must finish before the bounds are read.
  for (std::thread& t : threads) t.join();
  for (u32 i = 0; i < lanes * marks; i++) gpu_stream_buffer_mark_dirty(&serial, firsts[i], counts[i]);
  // The order of the lanes is unpredictable, so equality requires that the result not depend on
  // the order of marks.
  for (u32 p = 0; p < reserve / 4096; p++) {
    EXPECT_EQ(parallel.page_lo[p], serial.page_lo[p]) << p;
    EXPECT_EQ(parallel.page_hi[p], serial.page_hi[p]) << p;
    EXPECT_EQ(parallel.page_dirty[p], serial.page_dirty[p]) << p;
  }
  EXPECT_EQ(parallel.max_written, serial.max_written);
  gpu_stream_buffer_destroy(&parallel);
  gpu_stream_buffer_destroy(&serial);
}

TEST_F(GpuStreamTest, FrameUniformBlockRegistration) {
  ASSERT_TRUE(make_device());
  // Repeating a size or asking for a smaller one is silent. Growing to 256 logs, and the block
  // keeps its 192 bytes.
  gpu_register_frame_uniform_block(0xABC, 192);
  gpu_register_frame_uniform_block(0xABC, 192);
  gpu_register_frame_uniform_block(0xABC, 100);
  EXPECT_EQ(log.count("gpu_register_frame_uniform_block"), 0u);
  gpu_register_frame_uniform_block(0xABC, 256);
  EXPECT_EQ(log.count("gpu_register_frame_uniform_block: block abc grew from 192 to 256 bytes; larger values bind per draw"), 1u);
  EXPECT_EQ(g_gpu->frame_uniforms.blocks[0].size, 192u);
  // One byte over 64 KiB is refused with the table-full message, although the table holds a single
  // block.
  gpu_register_frame_uniform_block(0x1, 65537);
  EXPECT_EQ(log.count("table full, block 1 binds per draw"), 1u);
  gpu_register_frame_uniform_block(0x2, 6176);
  // The refused block took no space, so the next one starts right after the first 192 bytes.
  EXPECT_EQ(g_gpu->frame_uniforms.blocks[1].offset, 192u);
  // Together with the two blocks already registered, these make 64 entries, and the next new block
  // is refused.
  for (u32 i = 0; i < 62; i++) gpu_register_frame_uniform_block(0x100 + i, 16);
  EXPECT_EQ(g_gpu->frame_uniforms.count, 64u);
  gpu_register_frame_uniform_block(0x999, 16);
  EXPECT_EQ(log.count("table full, block 999 binds per draw"), 1u);
  // 192 + 6176 + 992 = 7360 bytes; the refused blocks and the attempted growth add nothing.
  EXPECT_EQ(g_gpu->frame_uniforms.bytes_used, 192u + 6176u + 62u * 16u);
}
