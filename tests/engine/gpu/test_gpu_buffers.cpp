// Buffers of every usage: creation with and without data, writes, appends, growth in place and
// by copy, copies across staging regions and readbacks, all checked by reading the bytes back.
#include <string.h>

#include <string>
#include <vector>

#include "gpu_test_util.h"

namespace {

// Byte i is i * 31 + seed cut to 8 bits, so seed 3 gives 3, 34, 65 and so on, repeating after 256
// bytes. Two seeds that differ modulo 256 differ at each position, which lets a test tell old
// contents from new ones.
std::vector<u8> pattern(u32 n, u32 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 31 + seed);
  return v;
}

// With data set, size bytes are read from it; null data leaves a buffer that reads as zeros. A
// reserve of 0 makes a buffer that gpu_buffer_grow refuses, and a size of 0 is accepted when there
// is a reserve. The label turns up in log messages.
GpuBuffer make(u32 usage, u32 size, const void* data, u32 reserve = 0, u32 readback = 0, const char* label = "test") {
  GpuBufferDesc desc = {};
  desc.type = GPU_BUFFER_STORAGE;
  desc.usage = usage;
  desc.size = size;
  desc.data = data;
  desc.reserve_size = reserve;
  desc.allow_readback = readback;
  desc.label = label;
  return gpu_make_buffer(&desc);
}

}  // namespace

class GpuBufferTest : public GpuDeviceTest {
 protected:
  // The buffer's first `n` bytes, copied through a readback buffer in a frame of their own.
  std::vector<u8> read_back(GpuBuffer source, u32 n, u32 offset = 0) {
    // The destination needs allow_readback, or gpu_queue_buffer_read refuses it. Going through a
    // second buffer lets sources made without that flag be checked too.
    GpuBuffer rb = make(GPU_USAGE_GPU_WRITE, n, nullptr, 0, 1, "readback");
    gpu_begin_frame();
    gpu_copy_buffer(g_gpu->cmd, rb, 0, source, offset, n);
    gpu_queue_buffer_read(rb);
    gpu_end_frame();
    // After gpu_end_frame, fence_value belongs to the frame just submitted. Without the wait the
    // read could come before the copy has completed and return 0.
    gpu_wait_fence(g_gpu->fence_value);
    std::vector<u8> out(n);
    EXPECT_EQ(gpu_get_buffer_read(rb, 0, out.data(), n), 1u);
    gpu_destroy_buffer(rb);
    return out;
  }
};

TEST_F(GpuBufferTest, CreationOfEveryUsageLandsTheBytes) {
  ASSERT_TRUE(make_device());
  std::vector<u8> data = pattern(1000, 3);
  GpuBuffer s = make(GPU_USAGE_STATIC, 1000, data.data());
  GpuBuffer w = make(GPU_USAGE_GPU_WRITE, 1000, data.data());
  GpuBuffer u = make(GPU_USAGE_UPLOAD, 1000, data.data());
  GpuBuffer zero = make(GPU_USAGE_STATIC, 1000, nullptr);
  GpuBuffer zero_w = make(GPU_USAGE_GPU_WRITE, 1000, nullptr);
  for (GpuBuffer b : {s, w, u, zero, zero_w}) ASSERT_NE(b, 0u);
  // uploaded_bytes counts creation data (the next begin frame publishes it).
  gpu_begin_frame();
  // Three buffers brought 1000 bytes each; the two made with null data add nothing to the count.
  EXPECT_EQ(gpu_frame_stats().uploaded_bytes, 3000u);
  gpu_end_frame();
  EXPECT_EQ(read_back(s, 1000), data);
  EXPECT_EQ(read_back(w, 1000), data);
  EXPECT_EQ(read_back(u, 1000), data);
  EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(u), data.data(), 1000), 0);
  EXPECT_EQ(read_back(zero, 1000), std::vector<u8>(1000, 0));
  EXPECT_EQ(read_back(zero_w, 1000), std::vector<u8>(1000, 0));
  EXPECT_EQ(gpu_buffer_capacity(s), 1000u);
  EXPECT_EQ(gpu_buffer_capacity(0), 0u);
  // A made-up handle yields null, whereas a valid handle of an unmapped device buffer ends the
  // process, as the death test at the end shows.
  EXPECT_EQ(gpu_buffer_mapped_ptr(0x12345678900ull), nullptr);
  for (GpuBuffer b : {s, w, u, zero, zero_w}) gpu_destroy_buffer(b);
  // The loop has already destroyed s, so this second call meets a stale handle and must be logged.
  gpu_destroy_buffer(s);
  EXPECT_TRUE(log.has("gpu_destroy_buffer: invalid buffer handle"));
}

TEST_F(GpuBufferTest, UpdatesAppendsAndOverflow) {
  ASSERT_TRUE(make_device());
  std::vector<u8> a = pattern(64, 1), b = pattern(64, 2);
  GpuBuffer s = make(GPU_USAGE_STATIC, 64, a.data());
  gpu_update_buffer(s, b.data(), 64);
  EXPECT_TRUE(log.has("gpu_update_buffer: cannot update static buffer"));
  // The refused update must leave the creation bytes in place.
  EXPECT_EQ(read_back(s, 64), a);
  // GPU-writable: outside a frame through the upload ring, inside through the staging arena.
  GpuBuffer w = make(GPU_USAGE_GPU_WRITE, 64, nullptr);
  gpu_update_buffer(w, a.data(), 64);
  EXPECT_EQ(read_back(w, 64), a);
  gpu_begin_frame();
  gpu_update_buffer(w, b.data(), 64);
  gpu_end_frame();
  EXPECT_EQ(read_back(w, 64), b);
  gpu_update_buffer(w, b.data(), 65);
  EXPECT_TRUE(log.has("gpu_update_buffer: size 65 exceeds buffer size 64"));
  gpu_update_buffer(0x1234500000000ull, b.data(), 4);
  EXPECT_TRUE(log.has("gpu_update_buffer: invalid buffer handle"));
  // Used bytes and overflow.
  GpuBuffer c = make(GPU_USAGE_CPU_WRITE, 16, nullptr);
  gpu_update_buffer(c, a.data(), 5);
  // An update sets used to its own size rounded up to 4: 5 bytes give 8, and the next 12 replace
  // that instead of adding to it. Of the 16 bytes 4 then remain, so 4 more fit and 5 do not.
  EXPECT_EQ(gpu_vk_buffer(c)->used, 8u);
  gpu_update_buffer(c, a.data(), 12);
  EXPECT_FALSE(gpu_buffer_would_overflow(c, 4));
  EXPECT_TRUE(gpu_buffer_would_overflow(c, 5));
  // Two appends in one frame: the frame copy is the second; used is the sum rounded up to 4.
  gpu_begin_frame();
  // Beginning a frame takes used back to 0, so the 12 bytes from before do not count against this
  // frame's appends.
  EXPECT_EQ(gpu_vk_buffer(c)->used, 0u);
  EXPECT_EQ(gpu_append_buffer(c, a.data(), 6), 0u);
  u64 first = gpu_vk_buffer(c)->frame_offset;
  EXPECT_EQ(gpu_append_buffer(c, b.data(), 5), 0u);
  u64 second = gpu_vk_buffer(c)->frame_offset;
  EXPECT_NE(first, second);
  EXPECT_EQ(memcmp((u8*)g_gpu->dynamic_buffer->mapped + second, b.data(), 5), 0);
  // Rounding happens at each append: 6 bytes take used to 8, and 5 more make 13, which becomes 16.
  // Rounding just the total of 11 would give 12.
  EXPECT_EQ(gpu_vk_buffer(c)->used, 16u);
  gpu_end_frame();
  for (GpuBuffer x : {s, w, c}) gpu_destroy_buffer(x);
}

TEST_F(GpuBufferTest, ReadbackAfterTheFrameAndRepeatedly) {
  ASSERT_TRUE(make_device());
  std::vector<u8> data = pattern(256, 9);
  GpuBuffer w = make(GPU_USAGE_GPU_WRITE, 256, data.data(), 0, 1);
  gpu_queue_buffer_read(w);
  EXPECT_TRUE(log.has("gpu_queue_buffer_read must be called inside a frame"));
  std::vector<u8> out(256, 0);
  gpu_begin_frame();
  gpu_queue_buffer_read(w);
  // The copy has been recorded but not submitted, so there is no result yet and the call returns
  // 0.
  EXPECT_EQ(gpu_get_buffer_read(w, 0, out.data(), 256), 0u);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  // Reading does not consume the result; a second read returns the same bytes.
  for (u32 i = 0; i < 2; i++) {
    EXPECT_EQ(gpu_get_buffer_read(w, 0, out.data(), 256), 1u);
    EXPECT_EQ(out, data);
  }
  // 254 + 4 = 258 runs past the 256 bytes, so the whole read is refused, not shortened.
  EXPECT_EQ(gpu_get_buffer_read(w, 254, out.data(), 4), 0u);
  EXPECT_TRUE(log.has("gpu_get_buffer_read: overflow"));
  GpuBuffer plain = make(GPU_USAGE_GPU_WRITE, 256, nullptr);
  gpu_begin_frame();
  gpu_queue_buffer_read(plain);
  gpu_end_frame();
  EXPECT_TRUE(log.has("gpu_queue_buffer_read: buffer not created with allow_readback"));
  gpu_destroy_buffer(w);
  gpu_destroy_buffer(plain);
}

TEST_F(GpuBufferTest, ReservedBuffersRoundAndRefuse) {
  ASSERT_TRUE(make_device());
  // Capacity moves in steps of 65536 bytes: size 0 still gets one step, a request for 100 changes
  // nothing, and 65537 goes to 131072.
  GpuBuffer r = make(GPU_USAGE_GPU_WRITE, 0, nullptr, 3 * 65536);
  EXPECT_EQ(gpu_buffer_capacity(r), 65536u);
  EXPECT_TRUE(gpu_buffer_grow(r, 100));
  EXPECT_EQ(gpu_buffer_capacity(r), 65536u);
  EXPECT_TRUE(gpu_buffer_grow(r, 65536 + 1));
  EXPECT_EQ(gpu_buffer_capacity(r), 131072u);
  // The request is rounded before it is compared with the reserve: 196609 becomes 262144, the
  // figure the message quotes.
  EXPECT_FALSE(gpu_buffer_grow(r, 3 * 65536 + 1));
  EXPECT_TRUE(log.has("gpu_buffer_grow: 262144 bytes exceeds reserve 196608 bytes"));
  GpuBuffer plain = make(GPU_USAGE_GPU_WRITE, 64, nullptr);
  EXPECT_FALSE(gpu_buffer_grow(plain, 128));
  EXPECT_TRUE(log.has("gpu_buffer_grow: buffer not created with reserve_size"));
  GpuBuffer cpu = make(GPU_USAGE_CPU_WRITE, 64, nullptr, 65536, 0, "cpu");
  EXPECT_TRUE(log.has("gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('cpu')"));
  for (GpuBuffer b : {r, plain, cpu}) gpu_destroy_buffer(b);
}

// A growable upload buffer keeps its CPU address through 31 growths (32 regions); the next
// growth is refused. A copy across a region boundary takes two copies and lands the bytes.
TEST_F(GpuBufferTest, GrowableUploadBufferKeepsItsAddress) {
  ASSERT_TRUE(make_device());
  ASSERT_TRUE(g_gpu->existing_heaps);
  // The reserve of 40 regions is larger than the 32 the region list holds, so the list and not the
  // reserve ends the growth below.
  GpuBuffer u = make(GPU_USAGE_UPLOAD, 65536, nullptr, 40 * 65536);
  u8* base = (u8*)gpu_buffer_mapped_ptr(u);
  ASSERT_NE(base, nullptr);
  for (u32 i = 2; i <= 32; i++) {
    ASSERT_TRUE(gpu_buffer_grow(u, i * 65536)) << i;
    EXPECT_EQ(gpu_buffer_mapped_ptr(u), base);
  }
  EXPECT_EQ(gpu_vk_buffer(u)->reserve->region_count, 32u);
  EXPECT_FALSE(gpu_buffer_grow(u, 33 * 65536));
  EXPECT_TRUE(log.has("vulkan: staging region list full (32)"));
  EXPECT_EQ(gpu_buffer_capacity(u), 32u * 65536);
  std::vector<u8> data = pattern(32 * 65536, 5);
  // One copy through the first address fills all 32 regions, which works because the growths
  // extended a single contiguous mapping.
  memcpy(base, data.data(), data.size());
  // 10 bytes starting 6 before the end of the first region.
  std::vector<u8> got = read_back(u, 10, 65536 - 6);
  // Bytes 65530 to 65535 come from the first region and the next 4 from the second.
  EXPECT_EQ(got, std::vector<u8>(data.begin() + 65536 - 6, data.begin() + 65536 + 4));
  gpu_destroy_buffer(u);
  frames(3);
}

TEST_F(GpuBufferTest, DeviceBuffersGrowByCopyWithTheirContents) {
  ASSERT_TRUE(make_device());
  std::vector<u8> data = pattern(1000, 7);
  GpuBuffer w = make(GPU_USAGE_GPU_WRITE, 1000, data.data(), 4 * 65536, 1);
  EXPECT_EQ(gpu_buffer_capacity(w), 65536u);
  EXPECT_TRUE(gpu_buffer_grow(w, 2 * 65536));  // outside a frame: through the upload context
  gpu_begin_frame();
  EXPECT_TRUE(gpu_buffer_grow(w, 3 * 65536));  // inside a frame: on the frame list
  gpu_queue_buffer_read(w);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  // Nothing is read until both growths are done, so the 1000 bytes must survive two moves. The
  // remaining 195608 of the 196608 bytes were never written and must read as zero.
  std::vector<u8> out(3 * 65536);
  ASSERT_EQ(gpu_get_buffer_read(w, 0, out.data(), (u32)out.size()), 1u);
  EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 1000), data);
  EXPECT_EQ(std::vector<u8>(out.begin() + 1000, out.end()), std::vector<u8>(out.size() - 1000, 0));
  gpu_destroy_buffer(w);
}

TEST(GpuBufferDeath, MappedPointerOfADeviceBufferStops) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // plain fork, which matters in a process where drivers may have started threads. The device is
  // made inside the statement, so it exists in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gpu_test_environment();
        GpuInitDesc desc = gpu_test_desc();
        gpu_init(&desc);
        GpuBuffer w = make(GPU_USAGE_GPU_WRITE, 64, nullptr);
        gpu_buffer_mapped_ptr(w);
      },
      "gpu_buffer_mapped_ptr: buffer is not mapped \\(GPU_WRITE buffers are not cpu-accessible on vulkan\\)");
}
