// The engine host's GPU operations, filled with the layer's public calls, and the timers and
// counters the performance statistics read. Mip generation has no thread of its own, so stopping
// it does nothing.
#include "engine/gpu/gpu_internal.h"
#include "engine/host/host_seams.h"
#include "engine/perf/perf.h"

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

static void gpu_host_resize_swapchain(void* user, u32 width, u32 height) { gpu_resize_swapchain(width, height); }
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
static u32 gpu_host_present_interval(void* user) { return gpu_present_interval(); }
static bool gpu_host_set_present_interval(void* user, u32 refreshes) { return gpu_set_present_interval(refreshes); }
static void gpu_host_set_vsync(void* user, bool on) { gpu_suspend_vsync(on ? 0 : 1); }
static bool gpu_host_vsync_available(void* user) { return gpu_vsync_available(); }
// Texture uploads still waiting for their copy to land.
static bool gpu_host_uploads_pending(void* user) { return g_gpu && g_gpu->pending_uploads.count > 0; }
static void gpu_host_mipgen_stop(void* user) {}
// At the end of a run the pipeline compile threads stop first: a compile still running in the
// driver when the process exits would run into the driver's own teardown. A live device then
// writes what the cache gained; a lost one writes nothing.
static void gpu_host_pipeline_cache_save(void* user) {
  if (!g_gpu) return;
  gpu_compile_shutdown();
  if (!g_gpu->lost) gpu_pipeline_cache_save();
}

static void gpu_host_memory_report(void* user) { gpu_memory_report(); }
static u64 gpu_host_present_count(void* user) { return g_gpu && gpu_native_swapchain() ? g_gpu->frames_presented : 0; }
static void gpu_host_swapchain_reserve(void* user, u32 width, u32 height) { gpu_swapchain_reserve(width, height); }
static void gpu_host_swapchain_set_composition(void* user, f32 x, f32 y, u32 width, u32 height) {
  gpu_swapchain_set_composition(x, y, width, height);
}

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
    gpu_host_present_count,
    gpu_host_swapchain_reserve,
    gpu_host_swapchain_set_composition,
};

const QxGpuOps* gpu_host_ops(void) { return &g_gpu_host_ops; }

// ---------------------------------------------------------------------------------------------
// Performance statistics

static u64 gpu_perf_timer_create(void* user, const char* name) { return gpu_create_timer(name); }
static void gpu_perf_timer_destroy(void* user, u64 timer) { gpu_destroy_timer(timer); }
static void gpu_perf_timer_begin(void* user, u64 timer) { gpu_timer_begin(timer); }
static void gpu_perf_timer_end(void* user, u64 timer) { gpu_timer_end(timer); }
// The layer stamps no vertex stage: the vertex stamp is the start.
static bool gpu_perf_timer_stats(void* user, u64 timer, f32* start, f32* vertex, f32* end) {
  GpuTimerStats s;
  gpu_timer_stats(&s, timer);
  *start = s.start_ms, *vertex = s.start_ms, *end = s.end_ms;
  return s.valid != 0;
}
static u32 gpu_perf_timer_count(void* user) { return gpu_timer_count(); }
static u64 gpu_perf_timer_at(void* user, u32 index) { return gpu_timer_at(index); }
static const char* gpu_perf_timer_name(void* user, u64 timer) { return gpu_timer_name(timer); }
static f32 gpu_perf_timer_result(void* user, u64 timer) { return gpu_timer_result(timer); }
static f32 gpu_perf_frame_time(void* user) { return (f32)gpu_frame_time(); }
static void gpu_perf_frame_stats(void* user, u64* draws, u64* triangles, u64* binds) {
  GpuFrameStats s = gpu_frame_stats();
  *draws = s.draws, *triangles = s.triangles, *binds = s.pipeline_switches;
}
static u64 gpu_perf_memory_total(void* user) { return gpu_memory_tracker_total(); }
static void gpu_perf_memory_report(void* user) { gpu_memory_report(); }

static const PerfSources g_gpu_perf_sources = {
    nullptr,
    gpu_perf_timer_create,
    gpu_perf_timer_destroy,
    gpu_perf_timer_begin,
    gpu_perf_timer_end,
    gpu_perf_timer_stats,
    gpu_perf_timer_count,
    gpu_perf_timer_at,
    gpu_perf_timer_name,
    gpu_perf_timer_result,
    gpu_perf_frame_time,
    gpu_perf_frame_stats,
    gpu_perf_memory_total,
    gpu_perf_memory_report,
    nullptr,  // the engine's dt comes from the host
};

const PerfSources* gpu_host_perf_sources(void) { return &g_gpu_perf_sources; }
