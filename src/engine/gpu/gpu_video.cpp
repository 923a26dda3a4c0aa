// The encoder core: the pool of encoder records, the choice of backend, slot states and the
// capture queue, packets in capture order, the per-frame service and teardown.
#include "engine/gpu/gpu_internal.h"
#include "engine/gpu/gpu_video_internal.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_tlsf.h"
#include "os/core/os_log.h"
#include "engine/commands/commands_registry.h"

namespace {

// Keeps video encoders in a handle pool and passes captured frames to a backend through a table of
// operations. A slot goes from free to captured when queued, to submitted when the service assigns
// it a fence value, and back to free when its packet is ended. Each encoder's queue is a ring of
// slot indices in capture order, and packets leave from its head alone, so a slow frame holds back
// those behind it. A backend error sets a lasting `failed` flag that stops submission and output,
// while teardown still waits for the GPU.
constexpr u32 POOL_FIRST_CAPACITY = 4;
constexpr u32 IDLE_WAIT_MS = 5000;
constexpr u32 NVIDIA_VENDOR = 0x10DE;

// One pool serves the current device. The heap outlives a device change, whereas the handle array
// is rebuilt for the new device.
struct EncoderPool {
  GpuDevice* device;  // the device the pool belongs to
  Tlsf* heap;
  Allocator allocator;
  HandleArray<GpuVideoEncoderRecord> encoders;
  u64 last_fence;
};

EncoderPool g_pool;  // zero until the first encoder
// A null entry means the built-in table for that kind, if there is one.
const GpuVideoEncoderBackend* g_backend_override[GPU_VIDEO_ENCODER_KIND_COUNT];

const char* const kBackendNames[GPU_VIDEO_ENCODER_KIND_COUNT] = {
    "auto", "NVENC", "Media Foundation (hardware)", "x264 (software)", "VideoToolbox", "Vulkan Video", "VA-API",
};

// Returns the pool for the current device, or null if there is none and `create` is false or the
// heap could not be made. Lookups pass false, so they never allocate.
EncoderPool* pool_get(bool create) {
  if (g_pool.device && g_pool.device != g_gpu) {
    // A device made after the pool's ended without the shutdown hook: start over.
    g_pool.device = nullptr;
  }
  if (g_pool.device || !create) return g_pool.device ? &g_pool : nullptr;
  if (!g_pool.heap) {
    g_pool.heap = TLSF_CREATE(16ull << 20, 64ull << 10);
    if (!g_pool.heap) return nullptr;
    tlsf_allocator(&g_pool.allocator, g_pool.heap);
  }
  // The heap is kept between devices, so an array left by the previous one is returned to it
  // before a new one is made.
  if (g_pool.encoders.base) allocator_free(&g_pool.allocator, g_pool.encoders.base);
  g_pool.encoders = {};
  handle_array_init(&g_pool.encoders, POOL_FIRST_CAPACITY, 0, &g_pool.allocator);
  g_pool.device = g_gpu;
  return &g_pool;
}

GpuVideoEncoderRecord* encoder_get(GpuVideoEncoder handle) {
  EncoderPool* p = pool_get(false);
  return p ? handle_array_get(&p->encoders, handle) : nullptr;
}

// An installed override wins over the built-in table, and can also supply a kind that has no
// built-in one.
const GpuVideoEncoderBackend* backend_table(u32 kind) {
  if (kind < GPU_VIDEO_ENCODER_KIND_COUNT && g_backend_override[kind]) return g_backend_override[kind];
  if (kind == GPU_VIDEO_ENCODER_SOFTWARE) return &gpu_video_x264_backend;
  if (kind == GPU_VIDEO_ENCODER_NVENC) return &gpu_video_nvenc_backend;
  return nullptr;
}

// Opens one kind into `e`; on failure nothing is left behind.
bool open_kind(GpuVideoEncoderRecord* e, u32 kind) {
  const GpuVideoEncoderBackend* table = backend_table(kind);
  if (!table) {
    LOG_WARN("gpu", "video encode: % is not available in this build", gpu_video_encoder_backend_name(kind));
    return false;
  }
  e->backend = table;
  e->backend_state = nullptr;
  // Surfaces come first because `open` runs only once they exist.
  bool ok = gpu_video_make_surfaces(e) && table->open(e);
  if (!ok) {
    // A null state means `open` left nothing to close. The record must end up clean, as automatic
    // choice tries the next kind with the same record.
    if (e->backend_state) table->close(e);
    e->backend_state = nullptr;
    gpu_video_release_surfaces(e);
    e->backend = nullptr;
  }
  return ok;
}

bool main_thread_only(const char* caller) {
  if (is_main_thread()) return true;
  LOG_WARN("gpu", "% can only be called from the main thread", caller);
  return false;
}

// Waits for every submitted slot, releases a held packet and the GPU work, then closes.
void wait_idle(GpuVideoEncoderRecord* e) {
  GpuDevice* d = g_gpu;
  u64 last_fence = 0;
  for (u32 i = 0; i < e->queue_count; i++) {
    GpuVideoEncoderSlot* s = &e->slots[e->queue[(e->queue_head + i) % GPU_VIDEO_MAX_SURFACES]];
    if (s->fence_value > last_fence) last_fence = s->fence_value;
    if (s->state == GPU_VIDEO_SLOT_SUBMITTED && !e->failed && e->backend &&
        !e->backend->wait(e, e->queue[(e->queue_head + i) % GPU_VIDEO_MAX_SURFACES], IDLE_WAIT_MS))
      LOG_ERROR("gpu", "video encode: an encode did not finish within % ms at destroy", IDLE_WAIT_MS);
  }
  if (e->packet_held && e->backend) {
    e->backend->release_output(e, e->queue[e->queue_head]);
    e->packet_held = 0;
  }
  // The queue does not cover slots whose packets were already taken, so every slot's fence value
  // is checked too.
  for (u32 i = 0; i < GPU_VIDEO_MAX_SURFACES; i++)
    if (e->slots[i].fence_value > last_fence) last_fence = e->slots[i].fence_value;
  // The fence wait comes before closing and releasing, as GPU work may still touch the surfaces.
  // It is skipped on a lost device or when no slot ever received a fence value.
  if (d && !d->lost && last_fence) gpu_wait_fence(last_fence);
  if (e->backend && e->backend_state) e->backend->close(e);
  e->backend_state = nullptr;
  gpu_video_release_surfaces(e);
}

}  // namespace

const char* gpu_video_encoder_backend_name(u32 kind) {
  return kind < GPU_VIDEO_ENCODER_KIND_COUNT ? kBackendNames[kind] : "unknown";
}

void gpu_video_set_backend(u32 kind, const GpuVideoEncoderBackend* backend) {
  if (kind < GPU_VIDEO_ENCODER_KIND_COUNT) g_backend_override[kind] = backend;
}

GpuVideoEncoder gpu_make_video_encoder(const GpuVideoEncoderDesc* desc) {
  if (!main_thread_only("gpu_make_video_encoder")) return 0;
  GpuDevice* d = g_gpu;
  if (!d || d->lost) {
    LOG_ERROR("gpu", "gpu_make_video_encoder: no gpu device");
    return 0;
  }
  if (!desc || desc->fps == 0 || desc->surfaces < 2 || desc->surfaces > GPU_VIDEO_MAX_SURFACES ||
      desc->kind >= GPU_VIDEO_ENCODER_KIND_COUNT) {
    LOG_ERROR("gpu", "gpu_make_video_encoder: invalid desc (fps set, 2..% surfaces)", GPU_VIDEO_MAX_SURFACES);
    return 0;
  }
  GpuExtent swapchain = gpu_get_render_target_extent(gpu_get_default_render_target(), 0);
  // A zero width or height is taken from the default render target, each on its own.
  u32 width = desc->width ? desc->width : (u32)swapchain.width;
  u32 height = desc->height ? desc->height : (u32)swapchain.height;
  if (width < 16 || height < 16) {
    LOG_ERROR("gpu", "gpu_make_video_encoder: %x% is too small to encode", width & ~1u, height & ~1u);
    return 0;
  }
  // Rounds down to even, so 1081 becomes 1080. The minimum of 16 is itself even, so rounding
  // cannot fall below it.
  width &= ~1u;
  height &= ~1u;
  u32 kbps = desc->kbps;
  if (!kbps) {
    // Computed in 64 bits because the product can exceed 32. 1920x1080 at 60 fps gives 124416000 /
    // 10000 = 12441 kbps; 320x240 at 30 gives 230 and is raised to 1000.
    u64 k = (u64)width * height * desc->fps / 10000;
    kbps = k < 1000 ? 1000 : (u32)k;
  }
  EncoderPool* p = pool_get(true);
  if (!p || !gpu_video_capture_pipeline_ready()) return 0;

  // Built as a local and copied into the pool after a backend opens, so a failed attempt uses no
  // handle. The address that `open` receives is therefore not the one later calls pass, and a
  // backend must not keep it.
  GpuVideoEncoderRecord e = {};
  e.width = width;
  e.height = height;
  e.fps = desc->fps;
  e.kbps = kbps;
  e.surfaces = desc->surfaces;
  e.offline = desc->offline;
  e.kind = desc->kind;
  GpuAdapterInfo adapter = gpu_adapter_info();
  bool opened = false;
  // An explicit kind is tried alone, with no fallback.
  if (desc->kind) {
    opened = open_kind(&e, desc->kind);
  } else {
    // Automatic choice tries NVENC first on NVIDIA adapters, then the hardware kind, then
    // software. On other adapters the hardware kind is already first and is not tried twice.
    u32 first = adapter.vendor_id == NVIDIA_VENDOR ? GPU_VIDEO_ENCODER_NVENC : GPU_VIDEO_ENCODER_MF_HARDWARE;
    opened = open_kind(&e, first) || (first != GPU_VIDEO_ENCODER_MF_HARDWARE && open_kind(&e, GPU_VIDEO_ENCODER_MF_HARDWARE)) ||
             open_kind(&e, GPU_VIDEO_ENCODER_SOFTWARE);
  }
  if (!opened) {
    LOG_ERROR("gpu", "gpu_make_video_encoder: no H.264 encoder opened on % (%x% at % fps)", (const char*)adapter.adapter_name,
              width, height, desc->fps);
    return 0;
  }
  LOG_INFO("gpu", "video encode: % on %, %x% @ % fps, % kbps, % surfaces, %", gpu_video_encoder_backend_name(e.backend->kind),
           (const char*)adapter.adapter_name, width, height, e.fps, kbps, e.surfaces, "NV12 planes copied from R8/RG8");
  GpuVideoEncoderRecord* placed = nullptr;
  Handle h = handle_array_alloc_place(&p->encoders, &placed);
  *placed = e;
  return h;
}

// Hands newly captured slots to their backends, oldest first, so submission follows capture order.
void gpu_video_encoders_service(u64 fence_value) {
  EncoderPool* p = pool_get(false);
  if (!p) return;
  p->last_fence = fence_value;
  for (u32 n = 0; n < p->encoders.count; n++) {
    GpuVideoEncoderRecord* e = &p->encoders.items[n];
    for (u32 i = 0; i < e->queue_count; i++) {
      u32 slot = e->queue[(e->queue_head + i) % GPU_VIDEO_MAX_SURFACES];
      GpuVideoEncoderSlot* s = &e->slots[slot];
      if (s->state != GPU_VIDEO_SLOT_CAPTURED) continue;
      // Called inside a frame (by a recorder, for the frames before): this frame's captures wait.
      if (g_gpu && g_gpu->in_frame && s->gpu_frame == g_gpu->frame_counter) continue;
      // The fence value and state are set even for a failed encoder, because `wait_idle` needs the
      // value to know when the GPU is done with the surface.
      s->fence_value = fence_value;
      s->state = GPU_VIDEO_SLOT_SUBMITTED;
      if (e->failed) continue;
      if (!e->backend->submit(e, slot, fence_value)) {
        LOG_ERROR("gpu", "video encode: % failed to submit frame %; the encoder stops", gpu_video_encoder_backend_name(e->backend->kind),
                  s->frame);
        e->failed = 1;
      }
    }
  }
}

u64 gpu_video_last_fence_value(void) { return g_gpu ? g_gpu->fence_value : 0; }

// Looks only at the queue's head. False can mean not ready, empty or failed, so a caller polling
// for output should also check `gpu_video_encoder_failed`.
bool gpu_video_encoder_packet_begin(GpuVideoEncoder handle, GpuVideoPacket* out) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  if (!e || !out || e->failed || e->queue_count == 0) return false;
  QX_ASSERTF(!e->packet_held, "gpu_video_encoder_packet_begin: the previous packet was not ended");
  u32 slot = e->queue[e->queue_head];
  GpuVideoEncoderSlot* s = &e->slots[slot];
  if (s->state != GPU_VIDEO_SLOT_SUBMITTED || !e->backend->poll(e, slot)) return false;
  *out = {};
  if (!e->backend->get_output(e, slot, out)) {
    LOG_ERROR("gpu", "video encode: % could not read frame %'s bitstream; the encoder stops",
              gpu_video_encoder_backend_name(e->backend->kind), s->frame);
    e->failed = 1;
    return false;
  }
  out->frame = s->frame;
  out->gpu_ms = gpu_video_capture_ms(e, slot);
  // The slot stays at the head and is not reusable until the matching end call, which keeps the
  // packet's data valid.
  e->packet_held = 1;
  return true;
}

void gpu_video_encoder_packet_end(GpuVideoEncoder handle) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  if (!e || !e->packet_held) return;
  u32 slot = e->queue[e->queue_head];
  // The backend lets go of the output before the slot is marked free, since a free slot may be
  // captured into again.
  e->backend->release_output(e, slot);
  e->slots[slot].state = GPU_VIDEO_SLOT_FREE;
  e->packet_held = 0;
  // The head wraps around the ring: after index 15 comes 0.
  e->queue_head = (e->queue_head + 1) % GPU_VIDEO_MAX_SURFACES;
  e->queue_count--;
}

bool gpu_video_encoder_wait(GpuVideoEncoder handle, u32 milliseconds) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  if (!e || e->failed || e->queue_count == 0) return false;
  u32 slot = e->queue[e->queue_head];
  // A head that is captured but not yet serviced has nothing to wait for, so this returns false at
  // once.
  if (e->slots[slot].state != GPU_VIDEO_SLOT_SUBMITTED) return false;
  return e->backend->wait(e, slot, milliseconds);
}

GpuVideoEncoderInfo gpu_video_encoder_info(GpuVideoEncoder handle) {
  GpuVideoEncoderInfo info = {};
  GpuVideoEncoderRecord* e = encoder_get(handle);
  if (!e) return info;
  info = {e->width, e->height, e->fps, e->kbps, e->surfaces, e->offline, e->backend ? e->backend->kind : 0};
  return info;
}

bool gpu_video_encoder_failed(GpuVideoEncoder handle) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  // A missing device, an invalid handle and a lost device all count as failure.
  return !g_gpu || !e || e->failed || g_gpu->lost;
}

u32 gpu_video_encoder_free_slots(GpuVideoEncoder handle) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  // Slots stay in the queue from capture until their packet is ended: with 4 surfaces and 3
  // queued, 1 is free.
  return e ? e->surfaces_created - e->queue_count : 0;
}

u32 gpu_video_encoder_busy_slots(GpuVideoEncoder handle) {
  GpuVideoEncoderRecord* e = encoder_get(handle);
  return e ? e->queue_count : 0;
}

void gpu_destroy_video_encoder(GpuVideoEncoder handle) {
  if (!is_main_thread()) {
    LOG_WARN("gpu", "gpu_destroy_video_encoder can only be called from the main thread");
    return;
  }
  GpuVideoEncoderRecord* e = encoder_get(handle);
  if (!e) return;
  // Closing waits on fence values, so it has to happen between frames.
  QX_ASSERTF(!g_gpu->in_frame, "gpu_destroy_video_encoder: called inside a frame");
  wait_idle(e);
  handle_array_free(&g_pool.encoders, handle);
}

void gpu_video_encoders_destroy_all(void) {
  EncoderPool* p = pool_get(false);
  if (p) {
    Handle live[64];
    while (p->encoders.count) {
      u32 n = p->encoders.count < 64 ? p->encoders.count : 64;
      // Handles are gathered before anything is freed, so the index walk does not run over an
      // array that is shrinking. More than 64 encoders take several rounds.
      for (u32 i = 0; i < n; i++) live[i] = handle_array_handle_at(&p->encoders, i);
      for (u32 i = 0; i < n; i++) {
        gpu_report_leaks("video encoder", nullptr, live[i]);
        GpuVideoEncoderRecord* e = handle_array_get(&p->encoders, live[i]);
        if (!e) continue;
        wait_idle(e);
        handle_array_free(&p->encoders, live[i]);
      }
    }
    // Marks the pool as unowned; the next creation rebuilds the array in the heap that is kept.
    p->device = nullptr;
  }
  gpu_video_nvenc_unload();
  gpu_video_capture_pipeline_release();
}

// Returns the lowest free slot without reserving it; `gpu_video_slot_queue` changes its state.
// GPU_VIDEO_MAX_SURFACES means none is free and must not be used as an index.
u32 gpu_video_slot_take(GpuVideoEncoderRecord* e) {
  for (u32 i = 0; i < e->surfaces_created; i++)
    if (e->slots[i].state == GPU_VIDEO_SLOT_FREE) return i;
  return GPU_VIDEO_MAX_SURFACES;
}

void gpu_video_slot_queue(GpuVideoEncoderRecord* e, u32 slot) {
  e->slots[slot].state = GPU_VIDEO_SLOT_CAPTURED;
  // Appends behind the newest entry: with head 14 and 3 queued, the index is 17 % 16 = 1. There is
  // no check for a full ring, so the slot must come from `gpu_video_slot_take`.
  e->queue[(e->queue_head + e->queue_count) % GPU_VIDEO_MAX_SURFACES] = slot;
  e->queue_count++;
}

GpuVideoEncoderRecord* gpu_video_encoder_record(GpuVideoEncoder handle) { return encoder_get(handle); }
