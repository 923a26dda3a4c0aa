// Arbitrary bytes as a KTX texture: upload begin, copy, end, then a frame and the destroy. The
// device runs on lavapipe with the validation layer; any validation message stops the run.
#include <stddef.h>
#include <stdint.h>
#include <dlfcn.h>
#include <stdlib.h>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Mesa's driver, its LLVM and the validation layer keep some allocations to the end: the same
// libraries as tests/engine/gpu/lsan_mesa.supp, given inline (no file is at hand this early).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM-15.so\nleak:libVkLayer_khronos_validation.so\n";
}

static void shutdown_device(void) {
  if (gpu_created()) gpu_shutdown();
}

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready;
  if (!ready) {
    ready = true;
    setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("QX_GPU_VALIDATION", "1", 1);
    // Held open to the end, so leak reports can name (and the suppressions match) their frames.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    qx_main_thread_set();
    os_log_set_sink(quiet, nullptr);
    GpuInitDesc desc = {};
    gpu_init(&desc);
    if (!gpu_created()) abort();
    atexit(shutdown_device);
  }
  if (size > (1u << 20)) return 0;
  u32 before = gpu_validation_message_count();
  GpuTextureUpload* up = gpu_texture_upload_begin(data, (u32)size, &g_gpu->heap_allocator);
  if (up) {
    gpu_texture_upload_copy(up, data);
    GpuTexture t = up->texture;
    gpu_texture_upload_end(up);
    allocator_free(&g_gpu->heap_allocator, up->regions);
    allocator_free(&g_gpu->heap_allocator, up);
    gpu_begin_frame();
    gpu_texture_barrier(t, GPU_ACCESS_READ);
    gpu_end_frame();
    gpu_destroy_texture(t);
  }
  if (gpu_validation_message_count() != before) abort();
  return 0;
}
