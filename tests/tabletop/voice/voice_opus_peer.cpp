/*
 * Wraps libopus encoder and decoder states as untyped handles, which the caller creates, passes
 * back to each call and frees with the matching function.
 */
#include "tabletop/voice/voice_opus_peer.h"

#include <opus/opus.h>

void* voice_peer_encoder_new(i32 bitrate, i32 complexity) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!e || err != OPUS_OK) return nullptr;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity));
  return e;
}
i32 voice_peer_encode(void* e, const f32* pcm, i32 frame, u8* out, i32 capacity) {
  // Returns the packet's byte count or a negative Opus error; frame counts samples, so 20 ms is
  // 960.
  return opus_encode_float((OpusEncoder*)e, pcm, frame, out, capacity);
}
void voice_peer_encoder_free(void* e) { opus_encoder_destroy((OpusEncoder*)e); }
void* voice_peer_decoder_new(void) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 1, &err);
  return err == OPUS_OK ? d : nullptr;
}
i32 voice_peer_decode(void* d, const u8* packet, i32 length, f32* pcm, i32 capacity) {
  // For a null packet, capacity sets the length concealed and must be a multiple of 120 samples
  // (2.5 ms).
  return opus_decode_float((OpusDecoder*)d, packet, length, pcm, capacity, 0);
}
void voice_peer_decoder_free(void* d) { opus_decoder_destroy((OpusDecoder*)d); }
