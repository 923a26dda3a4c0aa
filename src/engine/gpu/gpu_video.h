// H.264 encoding of rendered frames: a GpuVideoEncoder owns a few capture surfaces (NV12). Each
// frame the caller may capture a render target or the back buffer into a free surface; after the
// frame is submitted the per-frame service hands the captured surfaces to a backend with the
// frame's fence value, and the caller takes the finished access units out in capture order, one
// packet at a time. Backends: "NVENC" (the NVIDIA driver, loaded at run time) and "x264 (software)"
// (libx264, loaded at run time); the others are named but not available in this build. Main
// thread only; messages go to the channel "gpu".
#pragma once

#include "lib/base/base_types.h"

typedef u64 GpuVideoEncoder;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 GPU_VIDEO_MAX_SURFACES = 16;

enum GpuVideoEncoderKind : u32 {
  GPU_VIDEO_ENCODER_AUTO = 0,
  GPU_VIDEO_ENCODER_NVENC = 1,
  GPU_VIDEO_ENCODER_MF_HARDWARE = 2,  // the render adapter's hardware encoder
  GPU_VIDEO_ENCODER_SOFTWARE = 3,     // libx264
  GPU_VIDEO_ENCODER_VIDEOTOOLBOX = 4,
  GPU_VIDEO_ENCODER_VULKAN_VIDEO = 5,
  GPU_VIDEO_ENCODER_VAAPI = 6,
  GPU_VIDEO_ENCODER_KIND_COUNT = 7,
};

struct GpuVideoEncoderDesc {
  u32 width, height;  // 0: the swapchain's; rounded down to even
  u32 fps;            // required
  u32 kbps;           // 0: max(1000, width * height * fps / 10000)
  u32 surfaces;       // 2..16
  u32 offline;        // 1: quality with a variable bitrate; 0: low latency, constant bitrate
  u32 kind;           // GpuVideoEncoderKind; 0 chooses
};

struct GpuVideoCaptureDesc {
  u64 texture;           // a GpuTexture; any value up to 0xFFFFFFFF: the current back buffer
  u32 width, height;     // region from the top-left corner; 0: whole; clamped to the input
  u64 frame;             // the caller's frame number, carried to the packet
  u32 force_keyframe;    // encode this picture as an IDR picture
};

// One access unit (Annex-B byte stream), valid until gpu_video_encoder_packet_end.
struct GpuVideoPacket {
  const u8* data;
  u32 size;
  u64 frame;
  u32 keyframe;  // holds an IDR slice
  f32 gpu_ms;    // GPU time of the capture, 0 when unknown
};

struct GpuVideoEncoderInfo {
  u32 width, height, fps, kbps, surfaces, offline;
  u32 kind;  // the backend actually opened
};

struct GpuVideoEncoderRecord;

// A backend: a static table of operations, each taking the encoder record first.
struct GpuVideoEncoderBackend {
  u32 kind;
  bool (*available)(GpuVideoEncoderRecord* e);
  void* (*make_surface)(GpuVideoEncoderRecord* e, u32 slot);  // null: the core makes the surfaces
  bool (*open)(GpuVideoEncoderRecord* e);
  void (*close)(GpuVideoEncoderRecord* e);  // safe after a half-way open
  bool (*submit)(GpuVideoEncoderRecord* e, u32 slot, u64 fence_value);
  bool (*poll)(GpuVideoEncoderRecord* e, u32 slot);  // output ready (or failed)
  bool (*wait)(GpuVideoEncoderRecord* e, u32 slot, u32 milliseconds);
  bool (*get_output)(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* packet);
  void (*release_output)(GpuVideoEncoderRecord* e, u32 slot);
};

// ---------------------------------------------------------------------------------------------
// Functions

GpuVideoEncoder gpu_make_video_encoder(const GpuVideoEncoderDesc* desc);
// Outside a frame.
void gpu_destroy_video_encoder(GpuVideoEncoder encoder);
// Inside a frame, outside passes: captures into the first free surface. False when refused or
// when no surface is free.
bool gpu_video_encoder_capture(GpuVideoEncoder encoder, const GpuVideoCaptureDesc* desc);
// The oldest access unit when it is ready; every begin is followed by an end.
bool gpu_video_encoder_packet_begin(GpuVideoEncoder encoder, GpuVideoPacket* out);
void gpu_video_encoder_packet_end(GpuVideoEncoder encoder);
// Waits for the oldest submitted surface; false when there is none or the wait failed.
bool gpu_video_encoder_wait(GpuVideoEncoder encoder, u32 milliseconds);
GpuVideoEncoderInfo gpu_video_encoder_info(GpuVideoEncoder encoder);
bool gpu_video_encoder_failed(GpuVideoEncoder encoder);
u32 gpu_video_encoder_free_slots(GpuVideoEncoder encoder);
u32 gpu_video_encoder_busy_slots(GpuVideoEncoder encoder);
const char* gpu_video_encoder_backend_name(u32 kind);

// The GPU layer's hooks: after a frame is submitted (with its fence value), and at shutdown.
void gpu_video_encoders_service(u64 fence_value);
void gpu_video_encoders_destroy_all(void);
// The frame fence value of the last submitted frame.
u64 gpu_video_last_fence_value(void);

// Test seam: replaces the table of one kind (null restores the built-in one).
void gpu_video_set_backend(u32 kind, const GpuVideoEncoderBackend* backend);
// Test seam: the NVENC driver and CUDA libraries to load (null: the system's); forgets a loaded one.
void gpu_video_nvenc_set_libraries(const char* encode_path, const char* cuda_path);
