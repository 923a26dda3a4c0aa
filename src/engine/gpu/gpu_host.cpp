// The engine host's GPU operations, filled with the layer's public calls. Operations whose
// subsystems are not part of the layer yet (the swapchain's present pacing, mip generation, the
// pipeline cache) do nothing and claim nothing.
#include "engine/gpu/gpu_internal.h"
#include "engine/host/host_seams.h"

static bool gpu_host_init(void* user, const QxGpuInitDesc* in) {
  GpuInitDesc desc = {};
  // On Linux the host's window is an X11 Window id and its display a Display*.
  desc.window = (u64)(uintptr_t)in->window;
  desc.display = in->display;
  desc.composition_surface = (u64)(uintptr_t)in->surface;
  desc.offscreen = in->offscreen;
  desc.composition = in->composed;
  desc.width = in->width;
  desc.height = in->height;
  desc.vsync = in->vsync;
  desc.xr_binding = in->xr_binding;
  desc.max_render_targets = in->max_render_targets;
  desc.max_textures = in->max_textures;
  desc.max_anisotropy = in->max_anisotropy;
  desc.max_frame_latency = in->max_frame_latency;
  desc.error_text = in->error_text;
  desc.error_text_capacity = in->error_capacity;
  gpu_init(&desc);
  return gpu_created();
}

static void gpu_host_resize_swapchain(void* user, u32 width, u32 height) {}
static void gpu_host_begin_frame(void* user) { gpu_begin_frame(); }
static void gpu_host_end_frame(void* user) { gpu_end_frame(); }
static bool gpu_host_device_lost(void* user) { return gpu_device_lost(); }
static void gpu_host_device_lost_hint(void* user) { gpu_device_lost_hint(); }
static const char* gpu_host_device_lost_reason(void* user) { return gpu_device_lost_reason(); }

// The adapter's strings live as long as the program (the host keeps the pointers).
static GpuAdapterInfo g_gpu_host_adapter;

static const char* gpu_host_adapter_info(void* user) {
  g_gpu_host_adapter = gpu_adapter_info();
  return g_gpu_host_adapter.adapter_name;
}

static const char* gpu_host_driver_info(void* user) {
  g_gpu_host_adapter = gpu_adapter_info();
  return g_gpu_host_adapter.driver_version;
}

static f32 gpu_host_frame_time_ms(void* user) { return (f32)gpu_frame_time(); }
static u32 gpu_host_present_interval(void* user) { return 0; }
static bool gpu_host_set_present_interval(void* user, u32 refreshes) { return false; }
static void gpu_host_set_vsync(void* user, bool on) {}
static bool gpu_host_vsync_available(void* user) { return false; }
// Texture uploads still waiting for their copy to land.
static bool gpu_host_uploads_pending(void* user) { return g_gpu && g_gpu->pending_uploads.count > 0; }
static void gpu_host_mipgen_stop(void* user) {}
static void gpu_host_pipeline_cache_save(void* user) {}

static void gpu_host_memory_report(void* user) { gpu_memory_report(); }

static const QxGpuOps g_gpu_host_ops = {
    nullptr,
    gpu_host_init,
    gpu_host_resize_swapchain,
    gpu_host_begin_frame,
    gpu_host_end_frame,
    gpu_host_device_lost,
    gpu_host_device_lost_hint,
    gpu_host_device_lost_reason,
    gpu_host_adapter_info,
    gpu_host_driver_info,
    gpu_host_frame_time_ms,
    gpu_host_present_interval,
    gpu_host_set_present_interval,
    gpu_host_set_vsync,
    gpu_host_vsync_available,
    gpu_host_uploads_pending,
    gpu_host_mipgen_stop,
    gpu_host_pipeline_cache_save,
    gpu_host_memory_report,
};

const QxGpuOps* gpu_host_ops(void) { return &g_gpu_host_ops; }
