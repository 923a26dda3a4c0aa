// Video decoders: the device keeps a pool of decoders that decode compressed pictures on the
// device's video queue into textures. This build makes no decoders (the Vulkan devices it runs on
// have no video decode queue; the pool stays empty); the submission of the video command list and
// the destruction of a decoder are here, with a test seam that makes a decoder record over a
// command list of the graphics queue. Main thread only; messages go to the channel "gpu".
#pragma once

#include "lib/base/base_types.h"

typedef u64 GpuVideoDecoder;

static constexpr u32 GPU_VIDEO_DECODER_MAX_PICTURES = 8;
static constexpr u32 GPU_VIDEO_FENCE_RING = 4;

// Closes the video command list of the current frame and submits it; the video fence value of
// the submission, or 0 when nothing was submitted.
u64 gpu_video_submit(GpuVideoDecoder decoder);
// Submits what the decoder recorded, waits (at most 2000 ms) for the video queue and frees it.
void gpu_destroy_video_decoder(GpuVideoDecoder decoder);
// At shutdown: every decoder still alive is reported as leaked "video decoder" and destroyed;
// then the video queue's objects go.
void gpu_video_decoders_destroy_all(void);

// Test seams: a decoder record with `pictures` pictures of `slices` slices each (its picture
// image, a mapped readback buffer and two textures per picture), and a decode stand-in that
// records a write of one slice into the video command list (leaving it pending).
GpuVideoDecoder gpu_video_decoder_make_for_tests(u32 pictures, u32 slices);
bool gpu_video_decoder_record_for_tests(GpuVideoDecoder decoder, u32 slice);
// The video fence's completed value.
u64 gpu_video_fence_completed(void);
