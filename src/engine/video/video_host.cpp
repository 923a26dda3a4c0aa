// The engine host's video seam, filled from the recorder.
#include "engine/host/host_args.h"
#include "engine/host/host_seams.h"
#include "engine/video/video_record.h"

namespace {

// The descriptor starts zeroed, so any recorder setting not copied here stays 0. The caller must
// pass an AudioMixOutput as `audio_mix`, since the cast is unchecked. The returned handle is what
// the functions below cast back to VideoRecording.
void* host_begin(void*, const QxRecordVideoDesc* d, void* audio_mix) {
  VideoRecordDesc desc = {};
  desc.path = d->path;
  desc.ring_seconds = d->ring_seconds;
  desc.width = d->width;
  desc.height = d->height;
  desc.fps = d->fps;
  return video_record_begin(&desc, (AudioMixOutput*)audio_mix, d->fixed_step != 0);
}

bool host_save(void*, void* recording, const char* path, f32 seconds) {
  return video_record_save((VideoRecording*)recording, path, seconds);
}
void host_capture_frame(void*, void* recording, f32 dt) { video_record_capture_frame((VideoRecording*)recording, dt); }
void host_end(void*, void* recording) { video_record_end((VideoRecording*)recording); }
bool host_failed(void*, void* recording) { return video_record_stopped((VideoRecording*)recording); }

// Filled by position, so the entries must keep QxVideoOps' member order.
const QxVideoOps kOps = {nullptr, host_begin, host_save, host_capture_frame, host_end, host_failed};

}  // namespace

const QxVideoOps* video_host_ops(void) { return &kOps; }
