// The built-in GPU tier table, cooked at build time from gpu_tier_table.txt (tools/gpu_tier_cook)
// and embedded as read-only bytes, 16-byte aligned as blobs need.
#include "engine/rendering/rendering.h"

#define QX_TIER_STR2(x) #x
#define QX_TIER_STR(x) QX_TIER_STR2(x)

extern "C" const u8 qx_gpu_tier_table_begin[];

asm(".section .rodata\n"
    ".balign 16\n"
    ".global qx_gpu_tier_table_begin\n"
    "qx_gpu_tier_table_begin:\n"
    ".incbin \"" QX_TIER_STR(QX_GPU_TIER_TABLE_PATH) "\"\n"
    ".previous\n");

const GpuTierTableBlob* builtin_gpu_tier_table(void) {
  return (const GpuTierTableBlob*)(const void*)qx_gpu_tier_table_begin;
}
const GpuTierTableBlob* builtin_gpu_tier_table_blob(void) { return builtin_gpu_tier_table(); }
