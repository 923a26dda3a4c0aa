// Feeds one input to every clip parser: wav_decode (and the 16-bit conversion of what it accepts),
// qoa_read_header, and a QOA stream opened, decoded frame by frame, seeked and decoded again.
#include <stdlib.h>
#include <string.h>

#include "engine/audio/audio_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 20)) return 0;
  AudioPcmClip clip;
  if (wav_decode(data, (u32)size, &clip)) {
    u64 n = (u64)clip.frames * clip.channels;
    if (n && n < (16u << 20)) {
      i16* out = (i16*)malloc(n * 2);
      wav_to_s16(&clip, out);
      free(out);
    }
  }
  QoaHeader h;
  qoa_read_header(data, (i32)size, &h);
  QoaStream s;
  if (qoa_stream_open(&s, data, (i32)size)) {
    i16* out = (i16*)malloc((size_t)QOA_FRAME_SAMPLES * QOA_MAX_CHANNELS * 2);
    for (u32 i = 0; i < 4 && qoa_stream_decode_frame(&s, out, QOA_FRAME_SAMPLES); ++i) {
    }
    u32 target = size > 16 ? data[size - 1] % (s.frame_count + 1) : 0;
    if (qoa_stream_seek(&s, target)) qoa_stream_decode_frame(&s, out, QOA_FRAME_SAMPLES);
    free(out);
  }
  return 0;
}
