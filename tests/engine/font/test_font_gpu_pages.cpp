// Font pages on the GPU: a runtime whose texture calls are the GPU layer's (lavapipe with the
// validation layer) places its glyph cells in page textures that read back byte for byte equal to
// its CPU page copies and cache files, also when a later runtime starts from the cache; the
// validation layer says nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/font/font.h"
#include "engine/gpu/gpu_test_util.h"
#include "lib/base/base_arena.h"
#include "os/lanes/lanes_harness.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>
// lavapipe and the validation layer keep allocations of their own to the end of the process.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

// The page texture calls as the UI fills them from the GPU layer.
struct GpuPages {
  u32 made = 0, updates = 0, destroyed = 0;
};

u64 gpu_page_make(void* user, u32 width, u32 height) {
  GpuTextureDesc d = {};
  d.data_type = 1;
  d.width = width;
  d.height = height;
  d.srgb = 1;
  GpuTexture t = gpu_make_texture(&d);
  if (t) ((GpuPages*)user)->made++;
  return t;
}

void gpu_page_update(void* user, u64 texture, u32 x, u32 y, u32 width, u32 height, const void* pixels) {
  gpu_update_texture_region(texture, x, y, width, height, pixels);
  ((GpuPages*)user)->updates++;
}

void gpu_page_destroy(void* user, u64 texture) {
  gpu_destroy_texture(texture);
  ((GpuPages*)user)->destroyed++;
}

std::vector<u8> read_font(const char* name) {
  const char* root = getenv("QX_SOURCE_DIR");
  std::string path = std::string(root ? root : QX_SOURCE_DIR) + "/tests/data/fonts/" + name;
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize((size_t)n);
  if (fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
  fclose(f);
  return out;
}

}  // namespace

class FontGpuPagesTest : public GpuDeviceTest {
 protected:
  // The whole RGBA8 page, copied to a host buffer in a frame of its own.
  std::vector<u8> read_page(GpuTexture texture) {
    const u64 bytes = FONT_PAGE_BYTES;
    VkResult r;
    const char* call;
    GpuResource* rb = gpu_vk_create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 2, "font page readback", &r, &call);
    if (!rb) return {};
    gpu_begin_frame();
    gpu_texture_barrier(texture, GPU_ACCESS_COPY_SOURCE);
    GpuResource* res = gpu_vk_texture(texture)->resource;
    VkBufferImageCopy c = {};
    c.imageSubresource = {res->aspect, 0, 0, 1};
    c.imageExtent = {FONT_PAGE_SIDE, FONT_PAGE_SIDE, 1};
    vkCmdCopyImageToBuffer(g_gpu->cmd, res->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb->buffer, 1, &c);
    VkMemoryBarrier2 mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(g_gpu->cmd, &dep);
    gpu_texture_barrier(texture, GPU_ACCESS_READ);
    gpu_end_frame();
    gpu_wait_fence(g_gpu->fence_value);
    std::vector<u8> out((u8*)rb->mapped, (u8*)rb->mapped + bytes);
    gpu_vk_destroy_resource(rb);
    return out;
  }

  // The pixels of a page file the runtime wrote, checked against the hash its name carries.
  std::vector<u8> page_file(UIFontRuntime* rt, u32 page) {
    char path[768];
    font_cache_file_path(rt, rt->page_name[page], "", path, sizeof(path));
    std::vector<u8> bytes = read_font_file(path);
    const u8* pixels = font_cache_check_page(bytes.data(), bytes.size(), font_cache_name_hash(rt->page_name[page], (u32)strlen(rt->page_name[page])));
    if (!pixels) return {};
    return std::vector<u8>(pixels, pixels + FONT_PAGE_BYTES);
  }

  static std::vector<u8> read_font_file(const char* path) {
    std::vector<u8> out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    out.resize((size_t)n);
    if (fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
    fclose(f);
    return out;
  }
};

// 300 glyphs: page 0 fills (written and its copy freed), page 1 holds 44 cells in its copy. Each
// flush runs in a frame on the main thread, as the UI's upkeep does; rasterizing runs on 4 lanes.
TEST_F(FontGpuPagesTest, PageTexturesReadBackEqualTheCpuPages) {
  ASSERT_TRUE(make_device());
  std::vector<u8> font = read_font("DejaVuSans-Latin.ttf");
  ASSERT_FALSE(font.empty());
  char folder[256];
  snprintf(folder, sizeof(folder), "/tmp/qx_font_gpu_%d", (int)getpid());
  std::string wipe = std::string("rm -rf ") + folder;
  ASSERT_EQ(system(wipe.c_str()), 0);
  GpuPages pages;
  FontTextureApi api = {gpu_page_make, gpu_page_update, gpu_page_destroy, &pages};
  UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, folder, 0x5eed, &api);
  ASSERT_NE(rt, nullptr);
  ASSERT_GE(rt->glyph_count, 300u);
  for (u32 g = 0; g < 300; g++) font_runtime_request_glyph(rt, g);
  u32 placed = 0;
  for (u32 frame = 0; frame < 16 && (rt->pending_count || frame == 0); frame++) {
    lane_harness_run_fn(4, 4, [&](ThreadContext*) { font_runtime_rasterize(rt); });
    gpu_begin_frame();
    placed += font_runtime_flush(rt);
    gpu_end_frame();
  }
  ASSERT_EQ(rt->pending_count, 0u);
  ASSERT_GT(placed, 256u);  // a space or two take no cell
  EXPECT_EQ(pages.made, 2u);
  EXPECT_EQ(pages.updates, placed);
  ASSERT_EQ(rt->page_copies[0], nullptr);
  ASSERT_NE(rt->page_copies[1], nullptr);
  std::vector<u8> want0 = page_file(rt, 0);
  ASSERT_EQ(want0.size(), (size_t)FONT_PAGE_BYTES);
  std::vector<u8> want1(rt->page_copies[1], rt->page_copies[1] + FONT_PAGE_BYTES);
  EXPECT_TRUE(read_page(font_runtime_page_texture(rt, 0)) == want0);
  EXPECT_TRUE(read_page(font_runtime_page_texture(rt, 1)) == want1);
  font_runtime_destroy(rt);  // saves page 1 and the index, destroys both textures
  EXPECT_EQ(pages.destroyed, 2u);

  // A runtime that starts from the cache uploads every page in whole; they read back as the files.
  pages = GpuPages();
  gpu_begin_frame();
  rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, folder, 0x5eed, &api);
  gpu_end_frame();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(pages.made, 2u);
  EXPECT_EQ(pages.updates, 2u);
  EXPECT_FALSE(log.has("discarding"));
  EXPECT_TRUE(read_page(font_runtime_page_texture(rt, 0)) == want0);
  EXPECT_TRUE(read_page(font_runtime_page_texture(rt, 1)) == page_file(rt, 1));
  EXPECT_TRUE(page_file(rt, 1) == want1);
  font_runtime_destroy(rt);
  frames(3);
  ASSERT_EQ(system(wipe.c_str()), 0);
}
