// libopus's encoder as the peer of the encoder benchmark (kept apart: libopus's header uses the
// same names as ours). CELT-only low-delay mode, the engine's settings.
#include <opus/opus.h>

#include "opus_peer_encoder.h"

struct PeerEncoder {
  OpusEncoder* enc;
};

PeerEncoder* peer_encoder_create(int channels, int bitrate, int complexity, int constrained_vbr) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!enc) return nullptr;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(constrained_vbr != 0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity));
  PeerEncoder* p = new PeerEncoder;
  p->enc = enc;
  return p;
}

void peer_encoder_destroy(PeerEncoder* p) {
  if (!p) return;
  opus_encoder_destroy(p->enc);
  delete p;
}

int peer_encode_float(PeerEncoder* p, const float* pcm, int frame_size, unsigned char* out, int capacity) {
  return opus_encode_float(p->enc, pcm, frame_size, out, capacity);
}
