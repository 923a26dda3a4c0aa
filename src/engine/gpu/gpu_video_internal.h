// The encoder record shared by the core, the capture and the backends.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_video.h"

struct GpuResource;

enum GpuVideoSlotState : u32 {
  GPU_VIDEO_SLOT_FREE = 0,
  GPU_VIDEO_SLOT_CAPTURED = 1,
  GPU_VIDEO_SLOT_SUBMITTED = 2,
};

struct GpuVideoEncoderSlot {
  GpuResource* surface;  // host-visible NV12 bytes: the Y plane, then the interleaved UV plane
  u32 state;             // GpuVideoSlotState
  u64 frame;
  u32 force_keyframe;
  u64 fence_value;
  u64 gpu_frame;  // the GPU frame counter at the capture
};

struct GpuVideoEncoderRecord {
  // The description as opened.
  u32 width, height, fps, kbps, surfaces, offline, kind;
  const GpuVideoEncoderBackend* backend;
  GpuVideoEncoderSlot slots[GPU_VIDEO_MAX_SURFACES];
  u32 surfaces_created;
  // Slots that are not free, oldest first.
  u32 queue[GPU_VIDEO_MAX_SURFACES];
  u32 queue_head, queue_count;
  u32 packet_held;
  u32 failed;
  // Capture intermediates: the luma (R8) and chroma (RG8) planes.
  GpuTexture luma, chroma;
  // Timestamps: a query pool of two per slot (null without timestamps).
  void* timestamps;  // VkQueryPool
  void* backend_state;
};

// The record of a live handle, or null.
GpuVideoEncoderRecord* gpu_video_encoder_record(GpuVideoEncoder handle);

// Capture side (gpu_video_capture.cpp).
bool gpu_video_capture_pipeline_ready(void);
void gpu_video_capture_pipeline_release(void);
bool gpu_video_make_surfaces(GpuVideoEncoderRecord* e);
void gpu_video_release_surfaces(GpuVideoEncoderRecord* e);
// GPU milliseconds of a slot's capture (0 when unknown).
f32 gpu_video_capture_ms(GpuVideoEncoderRecord* e, u32 slot);
// A surface's NV12 bytes, made visible to the host (after the slot's fence). Backends keep the
// surfaces, not the record (records move in the pool).
const u8* gpu_video_surface_bytes(GpuResource* surface);
// Waits for the frame fence to reach `value`; false on timeout or loss.
bool gpu_video_wait_fence(u64 value, u32 milliseconds);
// A wait's length on this device: a software device (which compiles shaders on its queue at the
// first use) waits at least as long as the GPU layer waits before it declares the device lost.
u32 gpu_video_wait_budget_ms(u32 milliseconds);
u32 gpu_video_slot_take(GpuVideoEncoderRecord* e);  // first free slot, or GPU_VIDEO_MAX_SURFACES
void gpu_video_slot_queue(GpuVideoEncoderRecord* e, u32 slot);

// The software backend (gpu_video_x264.cpp).
extern const GpuVideoEncoderBackend gpu_video_x264_backend;

// The NVENC backend (gpu_video_nvenc.cpp); the driver library is unloaded with the encoders.
extern const GpuVideoEncoderBackend gpu_video_nvenc_backend;
void gpu_video_nvenc_unload(void);
