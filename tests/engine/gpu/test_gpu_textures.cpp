// Textures and their uploads: bytes of every path and format land exactly (copied back to a host
// buffer), footprints, KTX files (block formats included), arrays, volumes and mip chains, the
// half conversion against numpy, retries of a full ring, promotion, destruction during a copy,
// storage textures and region updates.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "lib/ktx/ktx.h"

namespace {

// Multiplying by 13, which is odd, walks through all 256 byte values before repeating, and i >> 8
// shifts each further run of 256 by one. With seed 0, byte 0 is 0 and byte 256 is 1, so a piece of
// data that lands 256 bytes off is noticed. Only the seed's low 8 bits matter.
std::vector<u8> pattern(u64 n, u32 seed) {
  std::vector<u8> v(n);
  for (u64 i = 0; i < n; i++) v[i] = (u8)(i * 13 + seed + (i >> 8));
  return v;
}

// A KTX 1.1 file of one face, little-endian, with the given levels' bytes.
std::vector<u8> make_ktx(u32 gl_internal, u32 width, u32 height, const std::vector<std::vector<u8>>& levels) {
  // The 12-byte KTX 1.1 identifier. With the 13 header words it makes 64 bytes, so the first
  // level's size word starts at offset 64 and its texels at 68.
  std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  // Appends a word lowest byte first, whatever the host's byte order, to agree with the endianness
  // word of the header.
  auto put = [&](u32 v) {
    for (u32 b = 0; b < 4; b++) f.push_back((u8)(v >> (8 * b)));
  };
  // In order: endianness, type, type size, format, internal format, base format, width, height,
  // depth, array elements, faces, levels and key/value bytes. Type and format stay 0 even for
  // RGBA8, so the internal format alone tells the loader what the data is.
  u32 words[13] = {KTX_ENDIAN_LITTLE, 0, 1, 0, gl_internal, 0, width, height, 0, 0, 1, (u32)levels.size(), 0};
  for (u32 w : words) put(w);
  for (const std::vector<u8>& l : levels) {
    // The size word holds the unpadded length; the padding after the data is not counted. A level
    // of 31 bytes is written as 31 and followed by one zero byte, which keeps the next size word
    // on a multiple of 4.
    put((u32)l.size());
    f.insert(f.end(), l.begin(), l.end());
    while (f.size() % 4) f.push_back(0);
  }
  return f;
}

}  // namespace

// Adds a readback to the device fixture. read_texture opens and ends its own frame, so tests call
// it between frames, never inside one, and it blocks until the GPU is done.
class GpuTextureTest : public GpuDeviceTest {
 protected:
  // The bytes of one subresource (tightly packed texels or blocks), copied in a frame of its own.
  std::vector<u8> read_texture(GpuTexture texture, u32 mip, u32 layer, u64 bytes) {
    GpuTextureRecord* t = gpu_vk_texture(texture);
    VkResult r;
    const char* call;
    GpuResource* rb = gpu_vk_create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "texture readback", &r, &call);
    gpu_begin_frame();
    // The copy below names TRANSFER_SRC_OPTIMAL as the image's layout, so the texture has to be
    // moved there first.
    gpu_texture_barrier(texture, GPU_ACCESS_COPY_SOURCE);
    GpuResource* res = t->resource;
    // Row length and image height stay 0, which Vulkan takes as tightly packed by the image
    // extent. The result therefore has no row padding and can be compared directly with the source
    // bytes.
    VkBufferImageCopy c = {};
    c.imageSubresource = {res->aspect, mip, layer, 1};
    u32 depth = t->is_3d ? 0 : 1;
    (void)depth;
    // Each mip halves the size, rounded down, and never falls below 1. For block formats this is
    // the size in texels: an 8x8 BC1 texture has a 2x2 mip 2, which still fills one 8-byte block
    // in the buffer.
    c.imageExtent = {t->width >> mip ? t->width >> mip : 1, t->height >> mip ? t->height >> mip : 1, 1};
    if (t->is_3d) {
      VkImageCreateInfo dummy = {};
      (void)dummy;
      // A volume's depth at this mip is worked out from the byte count the caller asks for: 32
      // bytes of a 2x2 RGBA8 mip are 32 / (2 * 2 * 4) = 2 slices. A wrong count from the caller
      // thus changes what is copied.
      c.imageExtent.depth = (u32)(bytes / ((u64)c.imageExtent.width * c.imageExtent.height * gpu_vk_format_texel_bytes(t->dxgi_format)));
    }
    vkCmdCopyImageToBuffer(g_gpu->cmd, res->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &c);
    // Waiting for the fence does not by itself make the GPU's writes visible to the host. This
    // barrier makes the transfer write available to host reads of the mapped buffer.
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(g_gpu->cmd, &dep);
    // Leaves the texture readable again, so the same texture can be read several times, one mip or
    // layer after another.
    gpu_texture_barrier(texture, GPU_ACCESS_READ);
    gpu_end_frame();
    // fence_value is taken after gpu_end_frame, so the wait covers the frame that recorded the
    // copy.
    gpu_wait_fence(g_gpu->fence_value);
    // The bytes are copied out before the buffer is destroyed, since the mapping belongs to it.
    std::vector<u8> out((u8*)rb->mapped, (u8*)rb->mapped + bytes);
    gpu_vk_destroy_resource(rb);
    return out;
  }
};

// One 2D texture per format through gpu_make_texture_mips, and R8 through the pixel path.
TEST_F(GpuTextureTest, BytesOfEveryFormatLand) {
  ASSERT_TRUE(make_device());
  struct Case {
    u32 format, bpp;
  } cases[] = {{GPU_TEXTURE_FORMAT_RGBA8, 4},    {GPU_TEXTURE_FORMAT_RGBA8_SRGB, 4}, {GPU_TEXTURE_FORMAT_R16_UNORM, 2},
               {GPU_TEXTURE_FORMAT_RGBA16F, 8},  {GPU_TEXTURE_FORMAT_RGBA32F, 16},   {GPU_TEXTURE_FORMAT_RG16F, 4},
               {GPU_TEXTURE_FORMAT_R11G11B10F, 4}, {GPU_TEXTURE_FORMAT_RG8, 2},     {GPU_TEXTURE_FORMAT_R32F, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Sizes of 37 by 9 make rows such as 148 bytes for RGBA8, which do not fill an aligned staging
    // row. Any padding that leaked into the texels would shift all the rows after the first.
    std::vector<u8> data = pattern(37 * 9 * c.bpp, c.format);
    // Finite floats only: keep every half and float exponent away from all ones.
    if (c.format == GPU_TEXTURE_FORMAT_RGBA16F || c.format == GPU_TEXTURE_FORMAT_RG16F)
      for (u64 i = 1; i < data.size(); i += 2) data[i] &= 0x3B;
    // Byte 3 holds the sign and the upper exponent bits. Masking it with 0x3F clears the top
    // exponent bit, so the exponent is at most 127, well below the 255 of infinities and NaNs.
    if (c.format == GPU_TEXTURE_FORMAT_RGBA32F || c.format == GPU_TEXTURE_FORMAT_R32F)
      for (u64 i = 3; i < data.size(); i += 4) data[i] &= 0x3F;
    if (c.format == GPU_TEXTURE_FORMAT_R11G11B10F)
      for (u64 i = 0; i < data.size(); i += 4) {
        u32 v = 0x3C01E00Fu ^ (u32)(i * 2654435761u & 0x001F07C1u);
        memcpy(&data[i], &v, 4);
      }
    GpuTextureMipsDesc desc = {GPU_TEXTURE_2D, c.format, 37, 9, 0, 1, data.data(), data.size(), 0, "fmt"};
    GpuTexture t = gpu_make_texture_mips(&desc);
    ASSERT_NE(t, 0u);
    // The upload has only been started; a texture becomes ready in a later frame. The readback
    // that follows must still return the uploaded bytes.
    EXPECT_FALSE(gpu_texture_is_ready(t));
    EXPECT_EQ(read_texture(t, 0, 0, data.size()), data);
    gpu_destroy_texture(t);
  }
  // R8 of width 300 stages rows at a pitch of 512.
  GpuFootprint fp;
  // The pitch is the staged distance between rows and row_size the bytes that matter in each: 300
  // of 512 here, so 212 bytes at the end of each row must be skipped.
  gpu_vk_footprints(GPU_DXGI_R8_UNORM, 300, 5, 1, 1, 1, &fp);
  EXPECT_EQ(fp.row_pitch, 512u);
  EXPECT_EQ(fp.row_size, 300u);
  std::vector<u8> r8 = pattern(300 * 5, 1);
  // This path takes a DXGI format, while the mips path above takes a GPU_TEXTURE_FORMAT value.
  GpuTexture t = gpu_make_texture_from_pixels(300, 5, r8.data(), GPU_DXGI_R8_UNORM);
  EXPECT_EQ(read_texture(t, 0, 0, r8.size()), r8);
  gpu_destroy_texture(t);
  // R16 and RGBA float entries.
  std::vector<u8> r16 = pattern(10 * 3 * 2, 2);
  t = gpu_make_texture_r16(10, 3, r16.data());
  EXPECT_EQ(read_texture(t, 0, 0, r16.size()), r16);
  gpu_destroy_texture(t);
  std::vector<f32> floats(6 * 4 * 4);
  // The 96 values run from -3.0 to 20.75 in steps of 0.25, all of which a half holds exactly.
  for (u32 i = 0; i < floats.size(); i++) floats[i] = (f32)i * 0.25f - 3.0f;
  // A data_size of 0 goes with raw pixels, whose extent comes from the 6x4 size. With data_type 3
  // the floats are stored unchanged, as the byte comparison below shows.
  GpuTextureDesc fd = {floats.data(), 0, 3, 6, 4, 0, 0};
  t = gpu_make_texture(&fd);
  std::vector<u8> as_bytes((u8*)floats.data(), (u8*)floats.data() + floats.size() * 4);
  EXPECT_EQ(read_texture(t, 0, 0, as_bytes.size()), as_bytes);
  gpu_destroy_texture(t);
  // The same floats with data_type 2 are converted to halves on upload, so the readback asks for 2
  // bytes per channel, 192 in all.
  fd.data_type = 2;
  t = gpu_make_texture(&fd);
  std::vector<u8> halves = read_texture(t, 0, 0, floats.size() * 2);
  for (u32 i = 0; i < floats.size(); i++) {
    u16 h;
    memcpy(&h, &halves[i * 2], 2);
    EXPECT_EQ(h, gpu_vk_float_to_half(floats[i])) << i;
  }
  gpu_destroy_texture(t);
}

TEST_F(GpuTextureTest, ArraysVolumesAndMipChains) {
  ASSERT_TRUE(make_device());
  // A 2-layer array with 2 mips of 4x4 RGBA8: source offsets 0, 64, 128, 144 for subresources 0, 2, 1, 3.
  std::vector<u8> data = pattern(2 * (64 + 16), 4);
  // The source is ordered mip by mip, with all layers of a mip together, while subresource indices
  // run through the mips of one layer first. The two orders differ here, so mixing them up swaps
  // layer 1 of mip 0 with layer 0 of mip 1.
  GpuTextureMipsDesc desc = {GPU_TEXTURE_2D_ARRAY, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 2, 2, data.data(), data.size(), 0, "array"};
  GpuTexture t = gpu_make_texture_mips(&desc);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_2D_ARRAY);
  const u32 offsets[4] = {0, 128, 64, 144};  // by subresource index mip + layer x 2
  for (u32 i = 0; i < 4; i++) {
    // Index 1 is mip 1 of layer 0, found at offset 128; index 2 is mip 0 of layer 1, at offset 64.
    u32 mip = i % 2, layer = i / 2;
    u32 bytes = mip ? 16 : 64;
    EXPECT_EQ(read_texture(t, mip, layer, bytes), std::vector<u8>(data.begin() + offsets[i], data.begin() + offsets[i] + bytes))
        << i;
  }
  gpu_destroy_texture(t);
  // A volume 4x4x4 with 2 mips (the second 2x2x2).
  std::vector<u8> vol = pattern(4 * 4 * 4 * 4 + 2 * 2 * 2 * 4, 6);
  GpuTextureMipsDesc vd = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 4, 2, vol.data(), vol.size(), 0, "volume"};
  // A volume's depth halves along with its width and height: 256 + 32 = 288 bytes. Keeping all
  // four slices in mip 1 would give 320.
  EXPECT_EQ(gpu_texture_size(&vd), vol.size());
  t = gpu_make_texture_mips(&vd);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_3D);
  EXPECT_EQ(read_texture(t, 0, 0, 256), std::vector<u8>(vol.begin(), vol.begin() + 256));
  // 32 bytes make read_texture copy two slices. The layer stays 0, because the slices of a volume
  // are not array layers.
  EXPECT_EQ(read_texture(t, 1, 0, 32), std::vector<u8>(vol.begin() + 256, vol.end()));
  gpu_destroy_texture(t);
  // One byte short, and a cube, are refused.
  desc.data_size -= 1;
  EXPECT_EQ(gpu_make_texture_mips(&desc), 0u);
  EXPECT_TRUE(log.has("gpu_make_texture_mips: 'array' has 159 bytes, expected 160"));
  // A null name is logged as '(unnamed)'.
  GpuTextureMipsDesc cube = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA8, 4, 4, 6, 1, data.data(), 4 * 4 * 4 * 6, 0, nullptr};
  std::vector<u8> six(4 * 4 * 4 * 6);
  // data holds only 160 bytes, fewer than the 384 declared for the cube. The larger buffer makes
  // pointer and size agree, so the kind is the one reason left to refuse it.
  cube.data = six.data();
  EXPECT_EQ(gpu_make_texture_mips(&cube), 0u);
  EXPECT_TRUE(log.has("gpu_texture_upload_begin: '(unnamed)' asks for a cube, which only storage textures are"));
}

// Block data from KTX files lands block for block; signed BC5 becomes BC5_SNORM.
TEST_F(GpuTextureTest, KtxBlockFormatsLand) {
  ASSERT_TRUE(make_device());
  // A block size of 0 marks the uncompressed case, whose level sizes are counted in texels
  // instead.
  struct Case {
    u32 gl, dxgi, block;
  } cases[] = {{0x83F1, GPU_DXGI_BC1_UNORM, 8},   {0x83F3, GPU_DXGI_BC3_UNORM, 16}, {0x8DBD, GPU_DXGI_BC5_UNORM, 16},
               {0x8DBE, GPU_DXGI_BC5_SNORM, 16},  {0x8E8C, GPU_DXGI_BC7_UNORM, 16}, {0x8058, GPU_DXGI_R8G8B8A8_UNORM, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gl);
    // 8x8 with two levels: 2x2 blocks, then one block (or RGBA8 texels).
    u64 l0 = c.block ? 4 * c.block : 8 * 8 * 4, l1 = c.block ? c.block : 4 * 4 * 4;
    // Neighbouring seeds make the two levels differ from the first byte on, so a level read from
    // the wrong file offset does not match.
    std::vector<std::vector<u8>> levels = {pattern(l0, c.gl), pattern(l1, c.gl + 1)};
    std::vector<u8> file = make_ktx(c.gl, 8, 8, levels);
    EXPECT_EQ(gpu_ktx_native_format(c.gl), c.dxgi);
    // A nonzero data_size with data_type 0 means an encoded file; size and format then come from
    // its header, and the width and height here stay 0.
    GpuTextureDesc desc = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
    GpuTexture t = gpu_make_texture(&desc);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(gpu_vk_texture(t)->dxgi_format, c.dxgi);
    EXPECT_EQ(read_texture(t, 0, 0, l0), levels[0]);
    EXPECT_EQ(read_texture(t, 1, 0, l1), levels[1]);
    gpu_destroy_texture(t);
  }
  // A level smaller than its copy reads is refused; so is an unlisted format and a broken file.
  std::vector<u8> short_level = make_ktx(0x83F1, 8, 8, {pattern(31, 1)});
  GpuTextureDesc desc = {short_level.data(), (u32)short_level.size(), 0, 0, 0, 0, 0};
  // The count of live textures is taken first to show that a refused file gives back any record it
  // took.
  u32 live = g_gpu->textures.count;
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_TRUE(log.has("KTX level 0 holds 31 bytes, needs 32"));
  EXPECT_EQ(g_gpu->textures.count, live);
  // The file is well formed and holds one whole 16-byte block, so the refusal rests on the format
  // alone.
  std::vector<u8> signed_bptc = make_ktx(0x8E8E, 4, 4, {pattern(16, 1)});
  desc = {signed_bptc.data(), (u32)signed_bptc.size(), 0, 0, 0, 0, 0};
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_TRUE(log.has("Unsupported KTX format: 0x8e8e"));
  // The full file is 64 + 4 + 16 = 84 bytes. Cutting it to 70 keeps the identifier and header but
  // leaves 2 bytes of level data. Shrinking a vector does not move its storage, so desc.data still
  // points to it.
  signed_bptc.resize(70);
  desc.data_size = 70;
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_TRUE(log.has("Failed to parse KTX file"));
  // Eleven bytes are no KTX file: the image decoder refuses them.
  desc.data_size = 11;
  // Eleven bytes cannot hold the 12-byte identifier, so the data is not taken for KTX and the
  // error comes from the other decoder.
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_TRUE(log.has("Failed to decode texture: "));
}

// The half conversion: numpy's float16 for every value it holds exactly, and the layer's own
// answers outside the normal range.
TEST(GpuHalf, ConversionTable) {
  // 65504 is the largest finite half. Anything of 65536 or more becomes an infinity that keeps its
  // sign.
  EXPECT_EQ(gpu_vk_float_to_half(65504.0f), 0x7BFF);
  EXPECT_EQ(gpu_vk_float_to_half(65536.0f), 0x7C00);
  EXPECT_EQ(gpu_vk_float_to_half(-65536.0f), 0xFC00);
  // 2^-15 lies below the smallest normal half, 2^-14. The conversion returns a signed zero rather
  // than a subnormal, which is why numpy's table below starts at 0x0400.
  EXPECT_EQ(gpu_vk_float_to_half(0x1p-15f), 0x0000);
  EXPECT_EQ(gpu_vk_float_to_half(-0x1p-15f), 0x8000);
  // A NaN turns into positive infinity, so no NaN reaches a half texture through this conversion.
  EXPECT_EQ(gpu_vk_float_to_half(__builtin_nanf("")), 0x7C00);
  EXPECT_EQ(gpu_vk_float_to_half(1.0009765625f + 0x1p-12f), 0x3C01);  // dropped bits truncate
  // Prints pairs of a float's bits and its half for every 37th normal half, in both signs. Going
  // through bit patterns instead of decimal text keeps the values exact.
  std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np\n"
      "h = np.arange(0x0400, 0x7C00, 37, dtype=np.uint16)\n"
      "h = np.concatenate([h, h | 0x8000])\n"
      "f = h.view(np.float16).astype(np.float32)\n"
      "for a, b in zip(f.view(np.uint32), f.astype(np.float16).view(np.uint16)): print(int(a), int(b))\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  u32 bits, half, n = 0;
  while (fscanf(p, "%u %u", &bits, &half) == 2) {
    f32 v;
    memcpy(&v, &bits, 4);
    ASSERT_EQ(gpu_vk_float_to_half(v), half) << v;
    n++;
  }
  // The exit status tells a script that failed, for instance because numpy is absent, from one
  // that ran to its end.
  EXPECT_EQ(pclose(p), 0);
  // The range gives 831 halves, 1662 with the negative ones. The lower bound keeps the test from
  // passing when the loop read little or nothing.
  EXPECT_GT(n, 1500u);
}

TEST_F(GpuTextureTest, FullRingAsksForARetryAndLandedUploadsArePromoted) {
  GpuInitDesc idesc = gpu_test_desc();
  idesc.upload_ring_size = 1 << 20;
  ASSERT_TRUE(make_device(idesc));
  std::vector<std::vector<u8>> levels = {pattern(64 * 64 * 4, 1)};
  std::vector<u8> file = make_ktx(0x8058, 64, 64, levels);
  Allocator* a = &g_gpu->heap_allocator;
  // Hold the ring: the upload cannot be placed now.
  g_gpu->ring_head = g_gpu->ring_size - 100;
  g_gpu->ring_tail = 0;
  // retry starts at 7, a value neither outcome produces, so both calls have to write it.
  u32 live = g_gpu->textures.count, retry = 7;
  EXPECT_EQ(gpu_texture_upload_begin_ex(file.data(), (u32)file.size(), a, &retry), nullptr);
  EXPECT_EQ(retry, 1u);
  // A begin that asks for a retry must not keep a texture record, or each new attempt would use up
  // another one.
  EXPECT_EQ(g_gpu->textures.count, live);
  // Equal head and tail mean an empty ring, so the same request now succeeds.
  g_gpu->ring_head = g_gpu->ring_tail = 0;
  GpuTextureUpload* up = gpu_texture_upload_begin_ex(file.data(), (u32)file.size(), a, &retry);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(retry, 0u);
  gpu_texture_upload_copy(up, file.data());
  // The handle is taken out before up is freed; the texture outlives the upload structure.
  GpuTexture t = up->texture;
  EXPECT_FALSE(gpu_texture_is_ready(t));
  gpu_texture_upload_bytes(up);
  // The caller frees both allocations through the allocator given to begin. The regions go first,
  // because their pointer is stored in up.
  allocator_free(a, up->regions);
  allocator_free(a, up);
  // The copy lands; a later begin frame promotes it to shader read.
  gpu_vk_copy_list_submit();
  gpu_vk_wait_timeline(g_gpu->copy_fence, g_gpu->copy_fence_value, "test");
  // Finishing the copy is not enough for a texture to be ready: its state changes when a frame
  // begins and finds the copy done.
  frames(2);
  EXPECT_TRUE(gpu_texture_is_ready(t));
  EXPECT_EQ(gpu_vk_texture(t)->state, (u32)GPU_STATE_ALL_SHADER_RESOURCE);
  EXPECT_EQ(read_texture(t, 0, 0, levels[0].size()), levels[0]);
  gpu_destroy_texture(t);
}

// Staging memory is reused: once nothing staged is in flight the ring starts over at its first
// byte. Uploads of different sizes (a mip chain, rows that are not a multiple of the pitch
// alignment) go back to back, each copy list submitted without waiting, and three rounds with
// new texels each read back equal, so no reuse overwrote staging that a copy still had to read.
TEST_F(GpuTextureTest, StagingIsReusedAndUploadsOfDifferentSizesLand) {
  GpuInitDesc idesc = gpu_test_desc();
  // The tight texels of one round come to 410,472 bytes, so three rounds need 1,231,416, more than
  // the 1,048,576 of this ring. Later rounds can only fit if the space of earlier ones is used
  // again.
  idesc.upload_ring_size = 1 << 20;
  ASSERT_TRUE(make_device(idesc));
  frames(1);
  struct Shape {
    u32 w, h, levels;
  };
  // The 32x16 chain has six levels, down to 1x1, with the height reaching 1 a level before the
  // width. Rows of 800 and 12 bytes come from the widths 200 and 3.
  const Shape shapes[] = {{64, 64, 1}, {200, 100, 1}, {32, 16, 6}, {256, 256, 1}, {3, 5, 1}, {128, 96, 1}};
  Allocator* a = &g_gpu->heap_allocator;
  const u8* first_staging[3] = {};
  for (u32 round = 0; round < 3; round++) {
    std::vector<std::vector<std::vector<u8>>> all;
    std::vector<GpuTexture> textures;
    for (u32 s = 0; s < sizeof(shapes) / sizeof(shapes[0]); s++) {
      const Shape& sh = shapes[s];
      std::vector<std::vector<u8>> levels;
      for (u32 l = 0; l < sh.levels; l++) {
        u32 w = sh.w >> l ? sh.w >> l : 1, h = sh.h >> l ? sh.h >> l : 1;
        // The same level of the same shape gets a seed 17 higher each round, so every byte of it
        // changes. Staging left over from the round before cannot pass for the new data.
        levels.push_back(pattern((u64)w * h * 4, 17 * round + 5 * s + l));
      }
      std::vector<u8> file = make_ktx(0x8058, sh.w, sh.h, levels);
      GpuTextureUpload* up = gpu_texture_upload_begin(file.data(), (u32)file.size(), a);
      ASSERT_NE(up, nullptr);
      // The staging address has to be noted now, because up is freed before this pass of the loop
      // ends.
      if (s == 0) first_staging[round] = up->staging;
      // Zero means the staging came from the ring. An upload with a buffer of its own would not
      // test reuse.
      EXPECT_EQ(gpu_vk_texture(up->texture)->staging_dedicated, 0u);
      gpu_texture_upload_copy(up, file.data());
      textures.push_back(up->texture);
      gpu_texture_upload_bytes(up);
      allocator_free(a, up->regions);
      allocator_free(a, up);
      gpu_vk_copy_list_submit();
      // The expected levels are kept outside the inner loop, as the comparison comes only after
      // all six uploads have been submitted.
      all.push_back(levels);
    }
    // One wait for the latest value covers the whole round, since a timeline that has reached a
    // value has passed all smaller ones.
    gpu_vk_wait_timeline(g_gpu->copy_fence, g_gpu->copy_fence_value, "test");
    frames(2);
    for (u32 s = 0; s < textures.size(); s++) {
      for (u32 l = 0; l < shapes[s].levels; l++)
        EXPECT_EQ(read_texture(textures[s], l, 0, all[s][l].size()), all[s][l]) << "round " << round << " shape " << s << " level " << l;
      gpu_destroy_texture(textures[s]);
    }
    frames(2);
  }
  // Rounds after the first start at the ring's first byte.
  EXPECT_EQ(first_staging[1], (const u8*)g_gpu->upload_ring->mapped);
  EXPECT_EQ(first_staging[2], first_staging[1]);
}

TEST_F(GpuTextureTest, DestroyDuringTheCopyWaitsForIt) {
  ASSERT_TRUE(make_device());
  frames(1);
  std::vector<u8> px = pattern(16 * 16 * 4, 3);
  GpuTexture t = gpu_make_texture_from_pixels(16, 16, px.data(), GPU_DXGI_R8G8B8A8_UNORM);
  // An assertion rather than an expectation, because entry 0 of the list is read below.
  ASSERT_EQ(g_gpu->pending_uploads.count, 1u);
  gpu_destroy_texture(t);
  GpuPendingUpload* p = (GpuPendingUpload*)g_gpu->pending_uploads.items;
  // Destroying the texture hands what it held to the pending entry and clears the entry's handle.
  // The handle is dead at once, while the image lives on until the copy that writes to it has
  // finished.
  EXPECT_NE(p[0].handed, nullptr);
  EXPECT_EQ(p[0].texture, 0u);
  frames(4);
  // Once frames have seen the copy complete, the entry is dropped, so a destroyed texture does not
  // stay in the list.
  EXPECT_EQ(g_gpu->pending_uploads.count, 0u);
}

TEST_F(GpuTextureTest, StorageTexturesAndKinds) {
  ASSERT_TRUE(make_device());
  GpuStorageTextureDesc deep = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA8, 1, 1, 2049, 0, 1};
  EXPECT_EQ(gpu_make_storage_texture(&deep), 0u);
  EXPECT_TRUE(log.has("gpu_make_storage_texture: depth 2049 exceeds the 2048 limit"));
  // 2048 itself is allowed, so this second refusal comes from the mip count and not from the
  // depth.
  deep.depth = 2048;
  deep.mips = 17;
  EXPECT_EQ(gpu_make_storage_texture(&deep), 0u);
  EXPECT_TRUE(log.has("gpu_make_storage_texture: 17 mips exceeds the 16 cap"));
  deep.width = deep.height = 2;
  deep.depth = 4;
  deep.mips = 2;
  GpuTexture vol = gpu_make_storage_texture(&deep);
  ASSERT_NE(vol, 0u);
  // Each mip gets its own view for shader writes, hence two for two mips.
  EXPECT_EQ(gpu_vk_texture(vol)->uav_count, 2u);
  // A cube is described by its width alone; height, depth and layers stay 0.
  GpuStorageTextureDesc cube = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA8, 8, 0, 0, 0, 1};
  GpuTexture c = gpu_make_storage_texture(&cube);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(gpu_get_texture_kind(c), (u32)GPU_TEXTURE_CUBE);
  GpuStorageTextureDesc arr = {GPU_TEXTURE_2D_ARRAY, GPU_TEXTURE_FORMAT_RGBA8, 8, 8, 0, 6, 1};
  GpuTexture a = gpu_make_storage_texture(&arr);
  EXPECT_EQ(gpu_get_texture_kind(a), (u32)GPU_TEXTURE_2D_ARRAY);
  // Storage textures hold zeros.
  EXPECT_EQ(read_texture(a, 0, 3, 8 * 8 * 4), std::vector<u8>(8 * 8 * 4, 0));
  for (GpuTexture t : {vol, c, a}) gpu_destroy_texture(t);
  // Lets the destroyed textures give back their slots before the counters are read; slots
  // returning later would disturb the comparisons.
  frames(3);
  // Volumes hold no bindless slot (the slot array is of 2D views): more volumes than there are 2D
  // slots are made while a 2D texture keeps its own slot, and a volume answers index 0.
  const u32 slots_handed = g_gpu->next_slot, slots_free = g_gpu->free_slot_count;
  GpuStorageTextureDesc small = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA8, 2, 2, 2, 1, 1};
  std::vector<GpuTexture> volumes;
  // Four more volumes than the slot capacity: if each took a slot, the loop would run out before
  // its end.
  for (u32 i = 0; i < g_gpu->slot_capacity + 4; i++) {
    volumes.push_back(gpu_make_storage_texture(&small));
    ASSERT_NE(volumes.back(), 0u) << i;
  }
  EXPECT_EQ(g_gpu->next_slot, slots_handed);
  EXPECT_EQ(g_gpu->free_slot_count, slots_free);
  EXPECT_EQ(gpu_get_descriptor_index(volumes[0]), 0u);
  EXPECT_EQ(gpu_get_texture_3d_srv_index(volumes[0]), 0u);
  for (GpuTexture t : volumes) gpu_destroy_texture(t);
  frames(3);
  // Destroying the volumes must not put slots on the free list that they never held.
  EXPECT_EQ(g_gpu->free_slot_count, slots_free);
}

TEST_F(GpuTextureTest, RegionUpdates) {
  ASSERT_TRUE(make_device());
  std::vector<u8> px(8 * 8 * 4, 0);
  GpuTexture t = gpu_make_texture_from_pixels(8, 8, px.data(), GPU_DXGI_R8G8B8A8_UNORM);
  std::vector<u8> patch = pattern(3 * 2 * 4, 9);
  // Called outside a frame, so it is refused with a message and writes nothing.
  gpu_update_texture_region(t, 1, 1, 3, 2, patch.data());
  EXPECT_TRUE(log.has("gpu_update_texture_region: must be called inside a frame, outside a render pass"));
  gpu_begin_frame();
  // A region of zero width changes nothing. It also claims five rows where the patch holds two, so
  // the call must not read the data.
  gpu_update_texture_region(t, 0, 0, 0, 5, patch.data());
  // 6 + 3 = 9 passes the width of 8. The region is refused whole, not clipped to the two columns
  // that would fit.
  gpu_update_texture_region(t, 6, 0, 3, 2, patch.data());
  EXPECT_TRUE(log.has("gpu_update_texture_region: region 6,0 3x2 out of bounds 8x8"));
  // The one update that takes effect: columns 2 to 4 of rows 5 and 6.
  gpu_update_texture_region(t, 2, 5, 3, 2, patch.data());
  gpu_end_frame();
  std::vector<u8> got = read_texture(t, 0, 0, 8 * 8 * 4);
  for (u32 y = 0; y < 8; y++)
    for (u32 x = 0; x < 8; x++)
      for (u32 ch = 0; ch < 4; ch++) {
        // Every texel outside the patch must still be 0, which also proves that the three calls
        // above wrote nothing.
        bool inside = x >= 2 && x < 5 && y >= 5 && y < 7;
        // The patch is packed in rows of three texels: x = 3, y = 6 reads texel 1 * 3 + 1 = 4, at
        // byte 16.
        u8 want = inside ? patch[((y - 5) * 3 + (x - 2)) * 4 + ch] : 0;
        ASSERT_EQ(got[(y * 8 + x) * 4 + ch], want) << x << "," << y;
      }
  gpu_destroy_texture(t);
}

// A KTX file with six faces per level (each face padded to 4 bytes).
static std::vector<u8> make_cube_ktx(u32 gl, u32 width, u32 height, u32 faces, const std::vector<std::vector<u8>>& face_levels) {
  std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  auto put = [&](u32 v) {
    for (u32 b = 0; b < 4; b++) f.push_back((u8)(v >> (8 * b)));
  };
  u32 words[13] = {KTX_ENDIAN_LITTLE, 0, 1, 0, gl, 0, width, height, 0, 0, faces, (u32)face_levels.size(), 0};
  for (u32 w : words) put(w);
  for (u32 m = 0; m < face_levels.size(); m++) {
    // Each entry of face_levels joins all faces of one level, so its size must be a multiple of
    // faces. For a cube, KTX stores the size of a single face: 192 bytes over six faces are
    // written as 32.
    u32 image = (u32)face_levels[m].size() / faces;
    put(image);
    for (u32 face = 0; face < faces; face++) {
      f.insert(f.end(), face_levels[m].begin() + face * image, face_levels[m].begin() + (face + 1) * image);
      while (f.size() % 4) f.push_back(0);
    }
  }
  return f;
}

TEST_F(GpuTextureTest, CubeMaps) {
  ASSERT_TRUE(make_device());
  // Six RGBA8 faces.
  std::vector<u8> faces = pattern(6 * 8 * 8 * 4, 2);
  // data_type 1 is raw RGBA8 with faces of 8x8, and the six faces follow each other without gaps,
  // 256 bytes each.
  GpuCubemapDesc desc = {faces.data(), 0, 1, 8, 0};
  GpuTexture c = gpu_make_cubemap(&desc);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(gpu_get_texture_kind(c), (u32)GPU_TEXTURE_CUBE);
  for (u32 f = 0; f < 6; f++)
    EXPECT_EQ(read_texture(c, 0, f, 256), std::vector<u8>(faces.begin() + f * 256, faces.begin() + (f + 1) * 256)) << f;
  gpu_destroy_texture(c);
  // A face size of 100: rows at a pitch of 512, faces 100 x 512 apart.
  GpuFootprint fp[6];
  gpu_vk_footprints(GPU_DXGI_R8G8B8A8_UNORM, 100, 100, 1, 1, 6, fp);
  EXPECT_EQ(fp[0].row_pitch, 512u);
  // The distance between faces includes the padding of every row: 51200 bytes, where the texels
  // alone would take 40000. Code that fills the staging memory has to step by these offsets.
  EXPECT_EQ(fp[1].offset - fp[0].offset, 100u * 512);
  // A BC1 cube of 8x8 with mips 8, 4, 2: the 2x2 mip takes one block per face (a 4x4 footprint).
  std::vector<std::vector<u8>> levels = {pattern(6 * 4 * 8, 1), pattern(6 * 8, 2), pattern(6 * 8, 3)};
  std::vector<u8> file = make_cube_ktx(0x83F1, 8, 8, 6, levels);
  GpuTexture bc = gpu_make_cubemap_ktx(file.data(), (u32)file.size());
  ASSERT_NE(bc, 0u);
  for (u32 f = 0; f < 6; f++) {
    // Mip 2 is read by the size of a whole block, 8 bytes per face, although the mip is only 2x2
    // texels.
    EXPECT_EQ(read_texture(bc, 2, f, 8), std::vector<u8>(levels[2].begin() + f * 8, levels[2].begin() + (f + 1) * 8)) << f;
    EXPECT_EQ(read_texture(bc, 0, f, 32), std::vector<u8>(levels[0].begin() + f * 32, levels[0].begin() + (f + 1) * 32)) << f;
  }
  gpu_destroy_texture(bc);
  // Non-square: made square with the width; the rows the file lacks are zero.
  std::vector<std::vector<u8>> wide = {pattern(6 * 8 * 4 * 4, 5)};
  file = make_cube_ktx(0x8058, 8, 4, 6, wide);
  GpuTexture sq = gpu_make_cubemap_ktx(file.data(), (u32)file.size());
  ASSERT_NE(sq, 0u);
  GpuTextureInfo info;
  ASSERT_EQ(gpu_get_texture_desc(sq, &info), 1u);
  EXPECT_EQ(info.width, 8u);
  EXPECT_EQ(info.height, 8u);
  std::vector<u8> face3 = read_texture(sq, 0, 3, 8 * 8 * 4);
  // An 8x4 RGBA8 face is 128 bytes, so face 3 starts at byte 384. Growing it to 256 bytes with
  // zeros gives the expected lower four rows.
  std::vector<u8> want(wide[0].begin() + 3 * 128, wide[0].begin() + 4 * 128);
  want.resize(8 * 8 * 4, 0);
  EXPECT_EQ(face3, want);
  gpu_destroy_texture(sq);
  // Refusals leave nothing behind.
  u32 live = g_gpu->textures.count;
  file = make_cube_ktx(0x8058, 4, 4, 1, {pattern(64, 1)});
  EXPECT_EQ(gpu_make_cubemap_ktx(file.data(), (u32)file.size()), 0u);
  EXPECT_TRUE(log.has("gpu_make_cubemap_ktx: num_faces=1, expected 6"));
  file = make_cube_ktx(0x93B0, 4, 4, 6, {pattern(6 * 16, 1)});
  EXPECT_EQ(gpu_make_cubemap_ktx(file.data(), (u32)file.size()), 0u);
  EXPECT_TRUE(log.has("gpu_make_cubemap_ktx: unsupported format 0x93b0"));
  EXPECT_EQ(g_gpu->textures.count, live);
  u64 before = g_gpu->stats_running.uploaded_bytes;
  GpuCubemapDesc floats = {faces.data(), 0, 2, 4, 0};
  EXPECT_EQ(gpu_make_cubemap(&floats), 0u);
  // The refused call still counts its bytes: 4 * 4 texels on 6 faces at 16 bytes each are 1536.
  // The counter is raised before data_type is rejected.
  EXPECT_EQ(g_gpu->stats_running.uploaded_bytes - before, 4u * 4 * 6 * 16);
  EXPECT_TRUE(log.has("gpu_make_cubemap: unsupported data_type 2"));
}

// Where textures live: 256x256 RGBA8 in group 2 (four 64 KiB units), 64x64 in group 1, storage
// textures, render targets and anything over 32 MiB committed; the spare heap starts at half fill.
TEST_F(GpuTextureTest, TextureHeapPlacement) {
  ASSERT_TRUE(make_device());
  ASSERT_NE(g_gpu->heap_memory_type, GPU_INVALID_INDEX);
  auto placed = [](GpuTexture t) { return gpu_vk_texture(t)->resource; };
  std::vector<u8> px = pattern(256 * 256 * 4, 1);
  GpuTexture big = gpu_make_texture_from_pixels(256, 256, px.data(), GPU_DXGI_R8G8B8A8_UNORM);
  GpuResource* r = placed(big);
  // Group numbers start at 1, with 0 for committed memory, so group 2 is element 1 of heap_groups.
  EXPECT_EQ(r->heap_group, 2u);
  // 256 * 256 * 4 bytes are 262144, exactly four units of 65536.
  EXPECT_EQ(oa_allocation_size(&g_gpu->heap_groups[1].heaps[r->heap_index].allocator, r->heap_allocation), 4u);
  GpuTexture small = gpu_make_texture_from_pixels(64, 64, px.data(), GPU_DXGI_R8G8B8A8_UNORM);
  EXPECT_EQ(placed(small)->heap_group, 1u);
  EXPECT_TRUE(gpu_vk_small_placement_ok(GPU_DXGI_R8G8B8A8_UNORM, 64, 64, 1, false, 1));
  EXPECT_FALSE(gpu_vk_small_placement_ok(GPU_DXGI_R8G8B8A8_UNORM, 64, 64, 1, false, 4));  // multisampled
  EXPECT_FALSE(gpu_vk_small_placement_ok(GPU_DXGI_R8G8B8A8_UNORM, 256, 256, 1, false, 1));
  // The same 256x256 that is refused in RGBA8 passes in BC1: 4096 blocks of 8 bytes are 32 KiB
  // against 256 KiB.
  EXPECT_TRUE(gpu_vk_small_placement_ok(GPU_DXGI_BC1_UNORM, 256, 256, 1, false, 1));  // 64x64 blocks of 8 bytes
  GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, 64, 64, 0, 0, 1};
  GpuTexture storage = gpu_make_storage_texture(&sd);
  EXPECT_EQ(placed(storage)->heap_group, 0u);
  EXPECT_EQ(g_gpu->back_buffers[0]->heap_group, 0u);
  // 3000 * 3000 * 4 is 36,000,000 bytes, above the 33,554,432 of 32 MiB. Only the placement
  // matters here, so no pixels are given.
  GpuTexture huge = gpu_make_texture_from_pixels(3000, 3000, nullptr, GPU_DXGI_R8G8B8A8_UNORM);
  EXPECT_EQ(placed(huge)->heap_group, 0u);
  EXPECT_EQ(read_texture(big, 0, 0, px.size()), px);
  for (GpuTexture t : {big, small, storage, huge}) gpu_destroy_texture(t);
  // Lets the freed textures leave their heaps; the counts below rely on the group-2 heap being
  // empty again.
  frames(3);
  // 4 MiB textures: 64 units of the 1024 in a group-2 heap.
  std::vector<GpuTexture> many;
  GpuHeapGroup* g = &g_gpu->heap_groups[1];
  for (u32 i = 0; i < 16; i++) {
    many.push_back(gpu_make_texture_from_pixels(1024, 1024, nullptr, GPU_DXGI_R8G8B8A8_UNORM));
    EXPECT_EQ(placed(many.back())->heap_group, 2u);
    // Seven textures take 448 of the 1024 units and the eighth makes it 512, exactly half. The two
    // checks pin the request for the spare heap to that step.
    if (i == 6) {
      EXPECT_FALSE(g->spare_in_flight);
    }
    if (i == 7) {
      EXPECT_TRUE(g->spare_in_flight);  // the newest heap is half full
    }
  }
  // Sixteen textures of 64 units fill the heap to the last unit without needing a second one; the
  // seventeenth moves on to heap 1.
  EXPECT_EQ(g->count, 1u);
  many.push_back(gpu_make_texture_from_pixels(1024, 1024, nullptr, GPU_DXGI_R8G8B8A8_UNORM));
  EXPECT_EQ(g->count, 2u);
  EXPECT_EQ(placed(many.back())->heap_index, 1u);
  for (GpuTexture t : many) gpu_destroy_texture(t);
  frames(3);
}

// ---------------------------------------------------------------------------------------------
// Formats are the right ones: texels and blocks with values known from the format definitions,
// blitted into an RGBA32F image and read back (and, for the hand-made ones, sampled nearest by a
// compute program, which reads the same values); BC1 and BC3 against Pillow's DDS decoder, both ways.

class GpuFormatTest : public GpuTextureTest {
 protected:
  // Lets the GPU's own format decoding produce the floats: a blit to RGBA32F converts sRGB, packed
  // and block formats. Source and target rectangles are equal and the filter is nearest, so no
  // texels are mixed.
  std::vector<f32> blit_read(GpuTexture src, u32 w, u32 h) {
    GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA32F, w, h, 0, 0, 1};
    GpuTexture dst = gpu_make_storage_texture(&sd);
    GpuTextureRecord* s = gpu_vk_texture(src);
    GpuTextureRecord* t = gpu_vk_texture(dst);
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(g_gpu->physical, s->resource->format, &fp);
    // Vulkan allows a blit only from formats that have this feature with optimal tiling.
    EXPECT_TRUE(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) << s->resource->format;
    gpu_begin_frame();
    gpu_texture_barrier(src, GPU_ACCESS_COPY_SOURCE);
    gpu_texture_barrier(dst, GPU_ACCESS_COPY_DEST);
    VkImageBlit b = {};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Element 0 of the offsets stays zero from the initialiser; element 1 is the far corner,
    // exclusive, with a depth of 1.
    b.srcOffsets[1] = {(i32)w, (i32)h, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[1] = {(i32)w, (i32)h, 1};
    vkCmdBlitImage(g_gpu->cmd, s->resource->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->resource->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    gpu_end_frame();
    // Runs after gpu_end_frame because read_texture begins a frame itself. Each RGBA32F texel
    // takes 16 bytes.
    std::vector<u8> bytes = read_texture(dst, 0, 0, (u64)w * h * 16);
    gpu_destroy_texture(dst);
    std::vector<f32> out(w * h * 4);
    memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  // The texels as a compute program samples them at their centres through a point-clamp static
  // sampler (RGBA32F values back).
  std::vector<f32> sample_read(GpuTexture src, u32 w, u32 h) {
    std::vector<u32> code(16384);
    FILE* f = fopen(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/sample_static.comp.spv"), "rb");
    // The vector is cut down to the words actually read. A file that cannot be opened leaves it
    // empty and fails the check below.
    code.resize(f ? fread(code.data(), 4, code.size(), f) : 0);
    if (f) fclose(f);
    EXPECT_FALSE(code.empty());
    std::vector<f32> uvs;
    // Texel x is sampled at (x + 0.5) / w, so for a width of 4 at 0.125, 0.375, 0.625 and 0.875.
    // Centres keep nearest sampling away from the edge between two texels. The row order matches
    // that of blit_read, so results compare index by index.
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) uvs.push_back((x + 0.5f) / w), uvs.push_back((y + 0.5f) / h);
    const u32 n = w * h;
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.size = n * 8;
    bd.data = uvs.data();
    GpuBuffer in = gpu_make_buffer(&bd);
    // The description is reused for the output buffer. The pointer must be cleared, since uvs
    // holds 8 bytes per texel and the new size is 16.
    bd.data = nullptr;
    bd.size = n * 16;
    bd.usage = GPU_USAGE_GPU_WRITE;
    // The output is fetched on the CPU through gpu_queue_buffer_read and gpu_get_buffer_read
    // below.
    bd.allow_readback = 1;
    GpuBuffer out = gpu_make_buffer(&bd);
    GpuComputePipelineDesc cd;
    // Clears the fields that are not set below, so that unused bindings and counts are zero.
    memset(&cd, 0, sizeof(cd));
    cd.name = "sample_nearest";
    cd.cs_code = code.data();
    cd.cs_code_len = (u32)code.size() * 4;
    cd.srv_buffer_count = 1;
    cd.srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 8, 0};
    cd.uav_buffer_count = 1;
    cd.uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 16, 0};
    cd.push_constants_size = 4;
    cd.texture_binding_count = 1;
    cd.texture_bindings[0] = {GPU_STAGE_COMPUTE, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    cd.sampler_binding_count = 1;
    cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
    GpuComputePipeline p = gpu_make_compute_pipeline(&cd);
    EXPECT_NE(p, 0u);
    // Runs frames until the upload has been promoted, but at most eight, so a texture that never
    // becomes ready fails the test instead of hanging it.
    for (u32 i = 0; i < 8 && !gpu_texture_is_ready(src); i++) frames(1);
    GpuComputeBindings set;
    memset(&set, 0, sizeof(set));
    set.srv_buffer_count = 1;
    set.srv_buffers[0] = in;
    set.uav_buffer_count = 1;
    set.uav_buffers[0] = out;
    set.texture_count = 1;
    set.textures[0] = src;
    gpu_begin_frame();
    gpu_apply_compute_pipeline(p);
    gpu_apply_compute_bindings(&set);
    gpu_set_root_constants(&n, 4);
    // Rounds up to whole groups of 64 texels: 1 and 16 texels take one group, 128 take two. The
    // shader receives the true count in n.
    gpu_dispatch((n + 63) / 64, 1, 1);
    // The read is queued in the same frame, after the dispatch, and collected once the fence has
    // passed.
    gpu_queue_buffer_read(out);
    gpu_end_frame();
    gpu_wait_fence(g_gpu->fence_value);
    std::vector<f32> values(n * 4);
    EXPECT_EQ(gpu_get_buffer_read(out, 0, values.data(), n * 16), 1u);
    gpu_destroy_compute_pipeline(p);
    gpu_destroy_buffer(in);
    gpu_destroy_buffer(out);
    return values;
  }
  // Blitted and sampled nearest: both give the same texels.
  std::vector<f32> read_both(GpuTexture t, u32 w, u32 h) {
    std::vector<f32> v = blit_read(t, w, h), s = sample_read(t, w, h);
    // Two separate GPU paths decode the texel, so a wrong view format or sampler setting shows up
    // as a difference between them.
    for (u32 i = 0; i < v.size(); i++) EXPECT_NEAR(s[i], v[i], 1e-6) << "texel " << i / 4 << " channel " << i % 4;
    return v;
  }
};

TEST_F(GpuFormatTest, KnownTexelsAndBlocks) {
  ASSERT_TRUE(make_device());
  auto texel = [&](u32 format, const void* data, u32 bytes) {
    GpuTextureMipsDesc d = {GPU_TEXTURE_2D, format, 1, 1, 0, 1, data, bytes, 0, "texel"};
    GpuTexture t = gpu_make_texture_mips(&d);
    std::vector<f32> v = read_both(t, 1, 1);
    gpu_destroy_texture(t);
    return v;
  };
  // An sRGB texel of 0x80 reads back as ((128/255 + 0.055) / 1.055)^2.4.
  u8 srgb[4] = {0x80, 0x00, 0xFF, 0xFF};
  std::vector<f32> v = texel(GPU_TEXTURE_FORMAT_RGBA8_SRGB, srgb, 4);
  // Stored or viewed as plain RGBA8, the texel would read as 0.502, far outside the tolerance.
  EXPECT_NEAR(v[0], 0.21586f, 1e-3);
  EXPECT_NEAR(v[1], 0.0f, 1e-6);
  EXPECT_NEAR(v[2], 1.0f, 1e-6);
  // R11G11B10F: 1.0, 2.0, 0.5.
  u32 packed = 0x3C0u | 0x400u << 11 | 0x1C0u << 22;
  v = texel(GPU_TEXTURE_FORMAT_R11G11B10F, &packed, 4);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 2.0f);
  EXPECT_FLOAT_EQ(v[2], 0.5f);
  // RGB9E5 (through a KTX file): mantissas 256, 128, 64 with exponent 16 are 1.0, 0.5, 0.25.
  u32 e5 = 256u | 128u << 9 | 64u << 18 | 16u << 27;
  std::vector<u8> e5_bytes((u8*)&e5, (u8*)&e5 + 4);
  std::vector<u8> file = make_ktx(0x8C3D, 1, 1, {e5_bytes});
  GpuTextureDesc kd = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  GpuTexture t = gpu_make_texture(&kd);
  v = read_both(t, 1, 1);
  gpu_destroy_texture(t);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 0.5f);
  EXPECT_FLOAT_EQ(v[2], 0.25f);
  // Signed BC5: red endpoints +127 / -127 all at index 0 (+1), green all at index 1 (-1).
  u8 bc5[16] = {127, 0x81, 0, 0, 0, 0, 0, 0, 127, 0x81, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
  file = make_ktx(0x8DBE, 4, 4, {std::vector<u8>(bc5, bc5 + 16)});
  kd = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  t = gpu_make_texture(&kd);
  v = read_both(t, 4, 4);
  gpu_destroy_texture(t);
  for (u32 i = 0; i < 16; i++) {
    EXPECT_FLOAT_EQ(v[i * 4 + 0], 1.0f) << i;
    EXPECT_FLOAT_EQ(v[i * 4 + 1], -1.0f) << i;
  }
  // BC1: colour 0 pure red, colour 1 pure blue, every index 0 -> red.
  u8 bc1[8] = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
  file = make_ktx(0x83F1, 4, 4, {std::vector<u8>(bc1, bc1 + 8)});
  kd = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  t = gpu_make_texture(&kd);
  v = read_both(t, 4, 4);
  gpu_destroy_texture(t);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[2], 0.0f);
  EXPECT_FLOAT_EQ(v[3], 1.0f);
}

TEST_F(GpuFormatTest, Bc1AndBc3MatchPillow) {
  ASSERT_TRUE(make_device());
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qx_ddsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    u32 gl;
    const char* fourcc;
    u32 block;
  } cases[] = {{0x83F1, "DXT1", 8}, {0x83F3, "DXT5", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourcc);
    const u32 w = 16, h = 8;
    std::vector<u8> blocks = pattern((w / 4) * (h / 4) * c.block, c.block * 7);
    // Keep BC1 blocks in four-colour mode (colour 0 above colour 1) so no texel is transparent.
    if (c.block == 8)
      for (u32 b = 0; b < blocks.size(); b += 8) {
        // Bytes 1 and 3 are the high bytes of the two endpoints. Setting the top bit of the first
        // and clearing that of the second gives colour 0 at least 0x8000 and colour 1 at most
        // 0x7FFF.
        blocks[b + 1] |= 0x80;
        blocks[b + 3] &= 0x7F;
      }
    std::string blocks_path = std::string(dir) + "/blocks.bin", rgba_path = std::string(dir) + "/rgba.bin";
    FILE* f = fopen(blocks_path.c_str(), "wb");
    fwrite(blocks.data(), 1, blocks.size(), f);
    fclose(f);
    // The script puts a 128-byte DDS header before the raw blocks, with the four-character code at
    // bytes 84 to 87, and writes the decoded image as plain RGBA bytes.
    std::string cmd = std::string("/usr/bin/python3 -c \"import io, struct, sys\nfrom PIL import Image\n") +
                      "data = open('" + blocks_path + "', 'rb').read()\n" +
                      "hdr = struct.pack('<4s7I44x8I5I', b'DDS ', 124, 0x1007, " + std::to_string(h) + ", " + std::to_string(w) +
                      ", 0, 0, 1, 32, 4, 0, 0, 0, 0, 0, 0, 0x1000, 0, 0, 0, 0)\n" +
                      "hdr = hdr[:84] + b'" + c.fourcc + "' + hdr[88:]\n" +
                      "im = Image.open(io.BytesIO(hdr + data)).convert('RGBA')\n" +
                      "open('" + rgba_path + "', 'wb').write(im.tobytes())\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<u8> pillow(w * h * 4);
    f = fopen(rgba_path.c_str(), "rb");
    ASSERT_EQ(fread(pillow.data(), 1, pillow.size(), f), pillow.size());
    fclose(f);
    // The very same blocks go to the GPU, wrapped as KTX instead of DDS.
    std::vector<u8> file = make_ktx(c.gl, w, h, {blocks});
    GpuTextureDesc kd = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
    GpuTexture t = gpu_make_texture(&kd);
    std::vector<f32> v = read_both(t, w, h);
    gpu_destroy_texture(t);
    u32 off_by_more = 0;
    for (u32 i = 0; i < w * h * 4; i++) {
      // Adding 0.5 before the cast rounds to the nearest byte; a plain cast would cut 254.9 down
      // to 254.
      i32 ours = (i32)(v[i] * 255.0f + 0.5f);
      if (abs(ours - (i32)pillow[i]) > 1) off_by_more++;
    }
    // Both decoders interpolate the palette; they may round one step apart, never more.
    EXPECT_EQ(off_by_more, 0u);
  }
  std::string rm = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST_F(GpuTextureTest, KindQueriesAndIndirectArguments) {
  ASSERT_TRUE(make_device());
  std::vector<u8> six(6 * 4 * 4 * 4, 1);
  GpuTexture cube = gpu_make_cubemap_rgba8(six.data(), 4, false);
  EXPECT_EQ(gpu_get_texture_array_srv_index(cube), 0u);
  EXPECT_TRUE(log.has("gpu_get_texture_array_srv_index: not a 2D-array texture"));
  // Cube slots are numbered after the 2D ones, and the index handed out counts from the start of
  // the cube range, hence the subtraction.
  EXPECT_EQ(gpu_get_descriptor_index(cube), gpu_vk_texture(cube)->slot - g_gpu->slot_capacity);
  EXPECT_EQ(gpu_get_texture_cube_srv_index(cube), gpu_get_descriptor_index(cube));
  EXPECT_EQ(gpu_get_texture_3d_srv_index(cube), 0u);
  EXPECT_TRUE(log.has("gpu_get_texture_3d_srv_index: not a 3D texture"));
  EXPECT_EQ(gpu_get_preferred_bc_format(5), 5u);
  EXPECT_EQ(gpu_get_preferred_bc_format(6), 1u);
  EXPECT_EQ(gpu_get_preferred_hdr_format(), 8u);
  gpu_destroy_texture(cube);
  // Indirect arguments written as storage: a UAV barrier, then INDIRECT_ARGUMENT.
  GpuBufferDesc desc = {GPU_BUFFER_STORAGE, GPU_USAGE_GPU_WRITE, 64, 4, nullptr, 0, "args", 0};
  GpuBuffer args = gpu_make_buffer(&desc);
  // Without a frame the call is refused, and it does not appear in the dispatch count checked at
  // the end.
  gpu_dispatch_indirect(args, 0);
  EXPECT_TRUE(log.has("gpu_dispatch_indirect must be called inside a frame"));
  gpu_begin_frame();
  // Puts the buffer into the storage state, so the indirect dispatch has a shader write to wait
  // for as well as a state to change.
  gpu_buffer_barrier(args, GPU_ACCESS_STORAGE);
  u64 n0 = g_gpu->barriers_recorded;
  // No pipeline has been applied in this frame, so the dispatch itself is dropped. Its two
  // barriers are recorded all the same and the buffer's state changes with them.
  gpu_dispatch_indirect(args, 0);
  EXPECT_EQ(g_gpu->barriers_recorded - n0, 2u);
  EXPECT_EQ(gpu_vk_buffer(args)->state, (u32)GPU_STATE_INDIRECT_ARGUMENT);
  EXPECT_TRUE(log.has("vulkan: indirect dispatch dropped (see prior errors)"));
  gpu_dispatch_indirect(0x777700000001ull, 0);
  EXPECT_TRUE(log.has("gpu_dispatch_indirect: invalid args buffer"));
  gpu_end_frame();
  gpu_begin_frame();
  // Read in the next frame, the statistics show the frame just finished. Both calls made inside it
  // count, the dropped one and the one with the invalid handle.
  EXPECT_EQ(gpu_frame_stats().dispatches, 2u);
  gpu_end_frame();
  gpu_destroy_buffer(args);
}

// Sizes no device makes are refused before Vulkan sees them (a crafted file may ask for any).
TEST_F(GpuTextureTest, OversizedKtxIsRefused) {
  ASSERT_TRUE(make_device());
  // 0xFFFFFFFF + 3 wraps to 2 in 32 bits, so rounding this width up to blocks in 32-bit arithmetic
  // would give no blocks at all and a size that seems to fit the 64 bytes supplied.
  std::vector<u8> file = make_ktx(0x8E8C, 0xFFFFFFFFu, 0x00FFFFFFu, {pattern(64, 1)});
  GpuTextureDesc desc = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  u32 live = g_gpu->textures.count;
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_EQ(g_gpu->textures.count, live);
  // The level holds all 80000 bytes its size calls for, so the data checks pass and it is the
  // creation of the texture that fails.
  file = make_ktx(0x8058, 20000, 1, {pattern(20000 * 4, 1)});
  desc = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
  EXPECT_TRUE(log.has("gpu_texture_upload_begin: 'ktx' texture creation failed"));
  // More mips than the size allows.
  std::vector<std::vector<u8>> levels(4, pattern(16, 1));
  // A 2x2 texture has two levels at most, 2x2 and 1x1. Each of the four holds 16 bytes, enough for
  // any of them, so a short level is not the reason for the refusal.
  file = make_ktx(0x8058, 2, 2, levels);
  desc = {file.data(), (u32)file.size(), 0, 0, 0, 0, 0};
  EXPECT_EQ(gpu_make_texture(&desc), 0u);
}
