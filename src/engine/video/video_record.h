// Video recording: the program's own output captured each frame into the GPU H.264 encoder, the
// mixed sound of an audio system into an AAC or Opus track, cut into groups of pictures (GOPs)
// that start with a forced keyframe once per second, each GOP paired with the audio packets that
// fall into it and written as one movie fragment of a fragmented MP4 on a writer thread, so the
// file plays up to its last whole second even when the program is killed. Realtime recordings
// take frames by wall-clock time and drop frames when the encoder is busy; offline recordings
// (a fixed time step) take every engine frame, wait for the encoder and pace the mixer by game
// time. All entry points run on the main lane; messages go to the channel "video".
#pragma once

#include "lib/base/base_types.h"

struct AudioSystem;
struct AudioMixOutput;
struct VideoRecording;
struct QxVideoOps;

struct VideoRecordDesc {
  const char* path;   // output file, or null
  f32 ring_seconds;   // seconds to keep for clip saves; 0 or less: no ring
  u32 width, height;  // 0: the swapchain's
  u32 fps;            // 0: 60
  u32 kbps;           // 0: the encoder's default
  u32 reserved;
  AudioSystem* audio;  // replaces the capture state given to video_record_begin, or null
  u32 audio_codec;     // 0 automatic (AAC), 1 AAC, 2 Opus
  u32 offline;         // 1 asks for offline mode
};

// Null (logged) when the recording cannot start; everything made so far is undone.
VideoRecording* video_record_begin(const VideoRecordDesc* desc, AudioMixOutput* audio, bool offline);
// Once per frame, inside the GPU frame after the game has drawn and before it ends.
void video_record_capture_frame(VideoRecording* recording, f32 dt);
// Queues the last `seconds` of the ring into a clip at `path` (written later by the save worker;
// the result is logged). False when refused (logged).
bool video_record_save(VideoRecording* recording, const char* path, f32 seconds);
// True when the recording is null or stopped after a failure; its owner then ends it.
bool video_record_stopped(const VideoRecording* recording);
// Finishes the file and frees the recording (outside the GPU frame).
void video_record_end(VideoRecording* recording);

// The engine host's video seam, filled from the recorder.
const QxVideoOps* video_host_ops(void);
