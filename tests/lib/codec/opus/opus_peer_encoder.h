// libopus's encoder behind names of our own, for the encoder benchmark.
#pragma once

struct PeerEncoder;
PeerEncoder* peer_encoder_create(int channels, int bitrate, int complexity, int constrained_vbr);
void peer_encoder_destroy(PeerEncoder* p);
int peer_encode_float(PeerEncoder* p, const float* pcm, int frame_size, unsigned char* out, int capacity);
