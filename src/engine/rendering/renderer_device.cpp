// What the renderer asks of the device beyond the GPU layer's public answers, and its built-in
// programs.
#include "engine/gpu/gpu_internal.h"
#include "engine/rendering/renderer_internal.h"

u64 renderer_device_storage_range(void) {
  if (!g_gpu || !g_gpu->physical) return 0;
  VkPhysicalDeviceProperties p = {};
  vkGetPhysicalDeviceProperties(g_gpu->physical, &p);
  return p.limits.maxStorageBufferRange;
}

static const u32 blit_simple_vs_words[] = {
#include "blit_simple.vert.inc"
};
static const u32 blit_simple_fs_words[] = {
#include "blit_simple.frag.inc"
};

const u32* builtin_blit_simple_vs(u32* out_bytes) {
  *out_bytes = sizeof(blit_simple_vs_words);
  return blit_simple_vs_words;
}

const u32* builtin_blit_simple_fs(u32* out_bytes) {
  *out_bytes = sizeof(blit_simple_fs_words);
  return blit_simple_fs_words;
}
