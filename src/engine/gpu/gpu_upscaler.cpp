// The hardware temporal upscaler's program side: the runtime's one initialisation (on the
// "ngx-load" thread or synchronously), the availability and loading queries, the optimal-settings
// query, creation inside and outside a frame, evaluation, and the release of retired features four
// frames later. The runtime is reached through a table of its calls; no provider of that table
// exists on this platform, so NVIDIA adapters log one failed initialisation and every other adapter
// never touches it.
#include <string.h>

#include "engine/gpu/gpu_internal.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

// Drives a temporal upscaling runtime through a function table and keeps its per-device state in
// `g_gpu`. Availability is decided once: a preload thread or the first query runs the
// initialisation, and `ngx_load_state` goes from 0 (not started) through 1 (thread running) to 2
// (settled). Creation bundles a runtime feature, its parameter block and an output texture into a
// pooled record, and evaluation refills that same block each time before recording into the
// frame's command buffer. Destruction moves the feature and block to a retired list, because the
// GPU may still be using them. Shutdown joins the thread first, then drains the pool and the list
// before closing the runtime.
static const GpuNgxRuntime* g_ngx_runtime;

static const char* GPU_NGX_PROJECT_ID = "d9d0a6a3-4f9c-3f0f-7a3c-8d0c7b0c0e0c";
static constexpr u32 GPU_NGX_SDK_VERSION = 0x15;

void gpu_vk_ngx_install_runtime(const GpuNgxRuntime* runtime) { g_ngx_runtime = runtime; }

// A result counts as failed when its top 12 bits are 0xBAD: 0xBAD00005 masks to 0xBAD00000 and
// fails, while 1 masks to 0 and passes.
bool gpu_vk_ngx_failed(i32 result) { return ((u32)result & 0xFFF00000u) == 0xBAD00000u; }

static void gpu_vk_ngx_log(const char* message) { LOG_INFO("gpu", "ngx: %", message); }

// The runtime's data folder: the per-user "ngx" folder, else the program's own folder (UTF-16).
static void gpu_vk_ngx_resolve_data_path(void) {
  GpuDevice* d = g_gpu;
  // The path is resolved once per device; a second call would otherwise leak the first buffer.
  if (d->ngx_data_path) return;
  char path[1024];
  u32 n = os_user_data_dir("ngx", path, sizeof(path));
  // A length of zero or one that does not fit the buffer counts as no user folder, and the
  // executable's path is tried instead.
  if (n == 0 || n >= sizeof(path)) {
    n = os_exe_path(path, sizeof(path));
    if (n >= sizeof(path)) n = 0;
    // Cuts the file name off: `cut` ends one past the last separator, so "/opt/app/game" keeps
    // "/opt/app/" (9 bytes). With no separator, or with a path too long for the buffer, the result
    // is an empty string.
    u32 cut = 0;
    for (u32 i = 0; i < n; i++)
      if (path[i] == '/' || path[i] == '\\') cut = i + 1;
    n = cut;
  }
  // The first conversion has no destination and just counts the UTF-16 units. The allocation is
  // two bytes per unit plus two spare units, one of which takes the terminator written below.
  u32 units = utf8_to_utf16(path, n, nullptr, 0);
  d->ngx_data_path = (u16*)allocator_alloc(&d->heap_allocator, ((u64)units + 2) * 2);
  utf8_to_utf16(path, n, d->ngx_data_path, units);
  d->ngx_data_path[units] = 0;
}

// The one initialisation; runs on the "ngx-load" thread or the main thread, never both.
static bool gpu_vk_ngx_init(void) {
  GpuDevice* d = g_gpu;
  if (d->ngx_decided) return d->ngx_available != 0;
  // Set before any work, so a failed attempt is final: later calls return the stored answer
  // instead of trying again.
  d->ngx_decided = 1;
  if (d->adapter.vendor_id != GPU_VENDOR_NVIDIA) return false;
  const GpuNgxRuntime* rt = g_ngx_runtime;
  if (!rt) {
    LOG_WARN("gpu", "ngx: init failed (%)", "no runtime on this platform");
    return false;
  }
  i32 r = rt->init(GPU_NGX_PROJECT_ID, 0, "0.5.0", d->ngx_data_path, d->device, gpu_vk_ngx_log, GPU_NGX_SDK_VERSION);
  if (gpu_vk_ngx_failed(r)) {
    LOG_WARN("gpu", "ngx: init failed (%)", fmt_hex((u32)r));
    return false;
  }
  void* caps = nullptr;
  r = rt->get_capability_parameters(&caps);
  if (gpu_vk_ngx_failed(r) || !caps) {
    LOG_WARN("gpu", "ngx: capability parameters unavailable (%)", fmt_hex((u32)r));
    // Initialisation has succeeded by this point, so this exit has to undo it.
    // `gpu_vk_ngx_shutdown` will not, since `ngx_available` is still 0.
    rt->shutdown(d->device);
    return false;
  }
  d->ngx_capability = caps;
  i32 available = 0;
  // The result starts at 0, so a query that writes nothing reads as unavailable.
  rt->get_i32(caps, "SuperSampling.Available", &available);
  if (available) {
    d->ngx_available = 1;
    LOG_INFO("gpu", "ngx: DLSS super resolution available");
    return true;
  }
  i32 needs_driver = 0;
  u32 major = 0, minor = 0;
  rt->get_i32(caps, "SuperSampling.NeedsUpdatedDriver", &needs_driver);
  rt->get_u32(caps, "SuperSampling.MinDriverVersionMajor", &major);
  rt->get_u32(caps, "SuperSampling.MinDriverVersionMinor", &minor);
  if (needs_driver)
    LOG_WARN("gpu", "ngx: DLSS needs a newer driver (minimum %.%)", major, minor);
  else
    LOG_WARN("gpu", "ngx: DLSS not available on this device");
  // Undoes the initialisation here and clears the pointer. Shutdown then finds no capability block
  // and `ngx_available` at 0, and neither frees nor closes a second time.
  rt->destroy_parameters(caps);
  d->ngx_capability = nullptr;
  rt->shutdown(d->device);
  return false;
}

static void gpu_vk_ngx_load_thread(void* user) {
  (void)user;
  gpu_vk_ngx_init();
  // The release half of this exchange publishes what the initialisation wrote; a thread that reads
  // 2 with acquire order also sees `ngx_available` and `ngx_capability`.
  __atomic_exchange_n(&g_gpu->ngx_load_state, 2, __ATOMIC_ACQ_REL);
}

// Starts the load early so that the first availability query need not pay for it. Does nothing
// without a device, after a decision, or once the state has left 0.
void gpu_temporal_upscaler_preload(void) {
  GpuDevice* d = g_gpu;
  if (!d || d->ngx_decided || __atomic_load_n(&d->ngx_load_state, __ATOMIC_ACQUIRE) != 0) return;
  // Other adapters are settled on the spot, without a thread or a data path.
  if (d->adapter.vendor_id != GPU_VENDOR_NVIDIA) {
    d->ngx_decided = 1;
    __atomic_store_n(&d->ngx_load_state, 2, __ATOMIC_RELEASE);
    return;
  }
  gpu_vk_ngx_resolve_data_path();
  // State 1 must be stored before the thread starts. Stored afterwards, it could overwrite the 2
  // of a thread that had already finished, and the loading query would stay true until a join.
  __atomic_store_n(&d->ngx_load_state, 1, __ATOMIC_RELEASE);
  d->ngx_thread = os_thread_start(gpu_vk_ngx_load_thread, nullptr);
  if (!d->ngx_thread) {
    // No thread: load here instead.
    gpu_vk_ngx_init();
    __atomic_store_n(&d->ngx_load_state, 2, __ATOMIC_RELEASE);
    return;
  }
  os_thread_set_name(d->ngx_thread, "ngx-load");
}

// True just while the thread is at work; it is false both before a load begins and after it ends,
// so it does not tell whether the upscaler is available.
bool gpu_temporal_upscaler_loading(void) { return g_gpu && __atomic_load_n(&g_gpu->ngx_load_state, __ATOMIC_ACQUIRE) == 1; }

// Blocks until the load thread has ended and clears its handle, so a second call skips the join.
static void gpu_vk_ngx_join(void) {
  GpuDevice* d = g_gpu;
  if (d->ngx_thread) {
    os_thread_join(d->ngx_thread, 0);
    d->ngx_thread = nullptr;
  }
  __atomic_store_n(&d->ngx_load_state, 2, __ATOMIC_RELEASE);
}

// Answers definitively, at the cost of blocking: it waits for a running load, or performs the
// whole initialisation on the calling thread if none was started. Callers that must not stall can
// check `gpu_temporal_upscaler_loading` first.
bool gpu_supports_temporal_upscaler(void) {
  GpuDevice* d = g_gpu;
  if (!d) return false;
  i32 state = __atomic_load_n(&d->ngx_load_state, __ATOMIC_ACQUIRE);
  // The handle is tested as well as the state because a finished thread has already stored 2 but
  // still needs joining.
  if (state == 1 || d->ngx_thread) {
    gpu_vk_ngx_join();
    return d->ngx_available != 0;
  }
  if (state == 2) return d->ngx_available != 0;
  // The path has to exist before the initialisation, which passes it to the runtime.
  gpu_vk_ngx_resolve_data_path();
  d->ngx_sync_loads++;
  __atomic_store_n(&d->ngx_load_state, 2, __ATOMIC_RELEASE);
  return gpu_vk_ngx_init();
}

// Maps the engine's mode number to the runtime's quality value. Mode 2 and any number not listed
// give 1, the value that creation also uses for ordinary upscaling.
static u32 gpu_vk_ngx_quality(i32 mode) {
  switch (mode) {
    case 0: return 5;
    case 1: return 2;
    case 3: return 0;
    case 4: return 3;
    default: return 1;
  }
}

// Asks the runtime which render size suits an output size. The request and the answer both travel
// through the shared capability block, so each query overwrites the last one's values. `out` is
// zeroed first and stays zero on every false return.
bool gpu_temporal_upscaler_settings(i32 mode, i32 output_width, i32 output_height, GpuTemporalUpscalerSettings* out) {
  memset(out, 0, sizeof(*out));
  if (!gpu_supports_temporal_upscaler()) return false;
  GpuDevice* d = g_gpu;
  const GpuNgxRuntime* rt = g_ngx_runtime;
  void* caps = d->ngx_capability;
  i32 (*callback)(void*) = nullptr;
  if (gpu_vk_ngx_failed(rt->get_callback(caps, "DLSSOptimalSettingsCallback", &callback)) || !callback) return false;
  rt->set_u32(caps, "Width", (u32)output_width);
  rt->set_u32(caps, "Height", (u32)output_height);
  rt->set_i32(caps, "PerfQualityValue", (i32)gpu_vk_ngx_quality(mode));
  rt->set_i32(caps, "RTXValue", 0);
  if (gpu_vk_ngx_failed(callback(caps))) return false;
  u32 w = 0, h = 0;
  rt->get_u32(caps, "OutWidth", &w);
  rt->get_u32(caps, "OutHeight", &h);
  // A zero dimension means there is no usable size for this mode, even though the callback itself
  // reported success.
  if (w == 0 || h == 0) return false;
  u32 dyn[4] = {};
  rt->get_u32(caps, "DLSS.Get.Dynamic.Min.Render.Width", &dyn[0]);
  rt->get_u32(caps, "DLSS.Get.Dynamic.Min.Render.Height", &dyn[1]);
  rt->get_u32(caps, "DLSS.Get.Dynamic.Max.Render.Width", &dyn[2]);
  rt->get_u32(caps, "DLSS.Get.Dynamic.Max.Render.Height", &dyn[3]);
  out->optimal_width = w;
  out->optimal_height = h;
  // A missing dynamic limit falls back to the optimal size. With an optimum of 1280x720 and four
  // zeros, minimum and maximum both become 1280x720, a range with no room to vary.
  out->min_width = dyn[0] ? dyn[0] : w;
  out->min_height = dyn[1] ? dyn[1] : h;
  out->max_width = dyn[2] ? dyn[2] : w;
  out->max_height = dyn[3] ? dyn[3] : h;
  return true;
}

// Creates the record pool on first use, so `upscalers.base` stays null until a feature has been
// created; lookups and shutdown test it for that reason.
static void gpu_vk_ngx_pool(void) {
  GpuDevice* d = g_gpu;
  if (d->upscalers.base) return;
  d->pool_arenas[3] = arena_create_loc(MB(1), 0, __FILE__, __LINE__);
  arena_set_name(d->pool_arenas[3], "gpu: upscalers");
  arena_allocator(&d->pool_allocators[3], d->pool_arenas[3]);
  handle_array_init(&d->upscalers, 4, 1024, &d->pool_allocators[3]);
}

// Acquires the parameter block, then the output texture, then the feature; each failure releases
// what was acquired before it and returns handle 0.
GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc) {
  if (!gpu_supports_temporal_upscaler()) return 0;
  GpuDevice* d = g_gpu;
  const GpuNgxRuntime* rt = g_ngx_runtime;
  void* params = nullptr;
  i32 r = rt->allocate_parameters(&params);
  if (gpu_vk_ngx_failed(r) || !params) {
    LOG_WARN("gpu", "ngx: AllocateParameters failed (%)", fmt_hex((u32)r));
    return 0;
  }
  // Equal render and output sizes mean no scaling, which selects quality value 5 below, the same
  // value that mode 0 maps to.
  bool dlaa = desc->render_width == desc->output_width && desc->render_height == desc->output_height;
  rt->set_u32(params, "CreationNodeMask", 1);
  rt->set_u32(params, "VisibilityNodeMask", 1);
  rt->set_u32(params, "Width", desc->render_width);
  rt->set_u32(params, "Height", desc->render_height);
  rt->set_u32(params, "OutWidth", desc->output_width);
  rt->set_u32(params, "OutHeight", desc->output_height);
  rt->set_i32(params, "PerfQualityValue", dlaa ? 5 : 1);
  // The two flag words differ in one bit, 0x08, which is set for inverted depth.
  rt->set_i32(params, "DLSS.Feature.Create.Flags", desc->depth_inverted ? 0x4B : 0x43);
  GpuStorageTextureDesc td = {};
  td.kind = GPU_TEXTURE_2D;
  td.format = desc->output_format;
  td.width = desc->output_width;
  td.height = desc->output_height;
  td.mips = 1;
  GpuTexture output = gpu_make_storage_texture(&td);
  if (!output) {
    LOG_WARN("gpu", "ngx: DLSS output texture creation failed");
    rt->destroy_parameters(params);
    return 0;
  }
  void* feature = nullptr;
  if (d->in_frame) {
    r = rt->create_feature(d->cmd, GPU_NGX_FEATURE_SUPER_SAMPLING, params, &feature);
  } else {
    // Outside a frame: a list of its own, submitted and waited for.
    GpuVkAllocator* a = gpu_vk_acquire_allocator(GPU_LIST_DIRECT);
    if (!a) {
      LOG_ERROR("gpu", "vulkan: % (% 0x%)", "ngx: CreateCommandList failed", gpu_vk_result_name(VK_ERROR_OUT_OF_HOST_MEMORY),
                fmt_hex((u32)VK_ERROR_OUT_OF_HOST_MEMORY));
      gpu_destroy_texture(output);
      rt->destroy_parameters(params);
      return 0;
    }
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(a->cmd, &bi);
    r = rt->create_feature(a->cmd, GPU_NGX_FEATURE_SUPER_SAMPLING, params, &feature);
    vkEndCommandBuffer(a->cmd);
    gpu_vk_buffer_batch_submit(nullptr);
    // The fence value advances only if the submit succeeded. Otherwise later waits would target a
    // value that nothing is going to signal.
    u64 value = d->fence_value + 1;
    if (gpu_vk_submit(d->queue, a->cmd, VK_NULL_HANDLE, 0, d->frame_fence, value, "ngx: vkQueueSubmit2 failed") == VK_SUCCESS)
      d->fence_value = value;
    // The command buffer may not be reused while the GPU is executing it, so the wait comes before
    // the recycle.
    gpu_wait_idle();
    gpu_vk_recycle_allocator(a);
  }
  if (gpu_vk_ngx_failed(r) || !feature) {
    LOG_WARN("gpu", "ngx: CreateFeature failed (%)", fmt_hex((u32)r));
    gpu_destroy_texture(output);
    rt->destroy_parameters(params);
    return 0;
  }
  gpu_vk_ngx_pool();
  // The record takes over the feature, block and texture. The block is kept because every
  // evaluation writes its inputs into it.
  GpuUpscalerRecord rec = {feature, params, output, desc->render_width, desc->render_height, desc->motion_vector_scale_x,
                           desc->motion_vector_scale_y};
  return handle_array_alloc(&d->upscalers, &rec);
}

static GpuUpscalerRecord* gpu_vk_upscaler(GpuTemporalUpscaler upscaler) {
  GpuDevice* d = g_gpu;
  return d && d->upscalers.base ? handle_array_get(&d->upscalers, upscaler) : nullptr;
}

// Records one upscale into the frame's command buffer, writing to the texture that
// `gpu_temporal_upscaler_info` returns.
void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* in) {
  GpuDevice* d = g_gpu;
  GpuUpscalerRecord* u = gpu_vk_upscaler(upscaler);
  QX_ASSERTF(u != nullptr, "gpu_temporal_upscale: invalid upscaler handle");
  QX_ASSERTF(d->in_frame, "gpu_temporal_upscale: must be called in a frame");
  if (d->lost) return;
  GpuTextureRecord* color = gpu_vk_texture(in->color);
  GpuTextureRecord* depth = gpu_vk_texture(in->depth);
  GpuTextureRecord* motion = gpu_vk_texture(in->motion_vectors);
  GpuTextureRecord* output = gpu_vk_texture(u->output);
  QX_ASSERTF(color && depth && motion && output, "gpu_temporal_upscale: invalid input texture handle");
  // The layer's own transitions come before the evaluation: three inputs become readable by
  // compute work and the output becomes writable.
  gpu_vk_transition_texture(color, GPU_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_ACCESS_READ);
  gpu_vk_transition_texture(depth, GPU_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_ACCESS_READ);
  gpu_vk_transition_texture(motion, GPU_STATE_NON_PIXEL_SHADER_RESOURCE, GPU_ACCESS_READ);
  gpu_vk_transition_texture(output, GPU_STATE_UNORDERED_ACCESS, GPU_ACCESS_STORAGE);
  const GpuNgxRuntime* rt = g_ngx_runtime;
  void* p = u->parameters;
  rt->set_resource(p, "Color", color->resource);
  rt->set_resource(p, "Depth", depth->resource);
  rt->set_resource(p, "MotionVectors", motion->resource);
  rt->set_resource(p, "Output", output->resource);
  rt->set_f32(p, "Jitter.Offset.X", in->jitter_x);
  // Vertical jitter changes sign on the way to the runtime: an input of 0.25 is passed as -0.25.
  rt->set_f32(p, "Jitter.Offset.Y", -in->jitter_y);
  rt->set_f32(p, "MV.Scale.X", u->mv_scale_x);
  rt->set_f32(p, "MV.Scale.Y", u->mv_scale_y);
  rt->set_i32(p, "Reset", in->reset ? 1 : 0);
  // The render size is the one fixed at creation, not the size of the input textures; a different
  // render size needs a new upscaler.
  rt->set_u32(p, "DLSS.Render.Subrect.Dimensions.Width", u->render_width);
  rt->set_u32(p, "DLSS.Render.Subrect.Dimensions.Height", u->render_height);
  // Zero and negative pre-exposure are replaced by 1, so a caller that leaves the field zeroed
  // gets a neutral factor.
  rt->set_f32(p, "DLSS.Pre.Exposure", in->pre_exposure > 0.0f ? in->pre_exposure : 1.0f);
  rt->set_f32(p, "DLSS.Exposure.Scale", 1.0f);
  i32 r = rt->evaluate_feature(d->cmd, u->feature, p);
  if (gpu_vk_ngx_failed(r)) LOG_ERROR("gpu", "ngx: EvaluateFeature failed (%)", fmt_hex((u32)r));
  // The runtime recorded behind the layer's back: bindings are made again.
  d->current_pipeline = 0;
  d->current_compute = 0;
  d->compute_bindings_complete = 0;
  gpu_vk_bind_bindless(true);
}

// The texture belongs to the upscaler and is destroyed with it, so it must not be kept beyond
// that. An invalid handle gives 0.
GpuTexture gpu_temporal_upscaler_info(GpuTemporalUpscaler upscaler) {
  GpuUpscalerRecord* u = gpu_vk_upscaler(upscaler);
  return u ? u->output : 0;
}

static void gpu_vk_ngx_release(const GpuNgxRetired* r) {
  const GpuNgxRuntime* rt = g_ngx_runtime;
  if (!rt) return;
  if (r->feature) rt->release_feature(r->feature);
  if (r->parameters) rt->destroy_parameters(r->parameters);
}

// Releases retired features that are old enough, or the whole list when `all` is set, which
// requires that the GPU has finished with them.
void gpu_vk_ngx_release_retired(bool all) {
  GpuDevice* d = g_gpu;
  for (u32 i = 0; i < d->ngx_retired_count;) {
    GpuNgxRetired* r = &d->ngx_retired[i];
    // A feature retired in frame 10 is kept while the counter is at most 13 and released at 14.
    if (!all && r->frame + 3 >= d->frame_counter) {
      i++;
      continue;
    }
    gpu_vk_ngx_release(r);
    // The last entry fills the gap, so `i` stays put and the moved entry is examined next.
    d->ngx_retired[i] = d->ngx_retired[--d->ngx_retired_count];
  }
}

void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler) {
  GpuDevice* d = g_gpu;
  GpuUpscalerRecord* u = gpu_vk_upscaler(upscaler);
  if (!u) return;
  // The list has a fixed size. When it is full, this waits for the last fence value and empties
  // it, which stalls the caller but makes room for the new entry.
  if (d->ngx_retired_count == GPU_NGX_RETIRED_MAX) {
    gpu_vk_buffer_batch_submit(nullptr);
    gpu_wait_fence(d->fence_value);
    d->ngx_waits++;
    gpu_vk_ngx_release_retired(true);
  }
  // The entry copies the pointers out of the record, since the record's slot is freed just below.
  d->ngx_retired[d->ngx_retired_count++] = GpuNgxRetired{u->feature, u->parameters, d->frame_counter};
  gpu_destroy_texture(u->output);
  handle_array_free(&d->upscalers, upscaler);
}

void gpu_vk_ngx_shutdown(void) {
  GpuDevice* d = g_gpu;
  // The thread writes the availability and capability fields, so it has to end before they are
  // read or cleared.
  if (d->ngx_thread) gpu_vk_ngx_join();
  if (d->upscalers.base) {
    while (d->upscalers.count) {
      Handle h = handle_array_handle_at(&d->upscalers, d->upscalers.count - 1);
      gpu_report_leaks("upscaler", nullptr, h);
      gpu_destroy_temporal_upscaler(h);
    }
  }
  // The loop above only retired the features; they are released here whatever their age, while the
  // runtime is still open.
  gpu_vk_ngx_release_retired(true);
  const GpuNgxRuntime* rt = g_ngx_runtime;
  if (rt && d->ngx_capability) rt->destroy_parameters(d->ngx_capability);
  d->ngx_capability = nullptr;
  if (rt && d->ngx_available) rt->shutdown(d->device);
  d->ngx_available = 0;
  if (d->ngx_data_path) allocator_free(&d->heap_allocator, d->ngx_data_path);
  d->ngx_data_path = nullptr;
}
