// The libopus side of the tests (kept apart: libopus's header uses the same names as ours).
#include <opus/opus.h>

#include "opus_test_util.h"

// Wraps libopus's encoder, repacketizer and decoder in functions that use only the test header's
// types, all running at 48000 Hz. Streams go from peer_encode to peer_repacketize or straight to a
// decoder, and a PeerDecoder carries its state from one peer_decode call to the next. Failures
// while making packets show up as fewer packets, not as an error code.
static int peer_bandwidth(int bw) {
  static const int v[4] = {OPUS_BANDWIDTH_NARROWBAND, OPUS_BANDWIDTH_WIDEBAND, OPUS_BANDWIDTH_SUPERWIDEBAND,
                           OPUS_BANDWIDTH_FULLBAND};
  return v[bw & 3];
}

std::vector<OpusTestPacket> peer_encode(const OpusTestStreamDesc& d, unsigned seed) {
  static const int apps[3] = {OPUS_APPLICATION_VOIP, OPUS_APPLICATION_AUDIO, OPUS_APPLICATION_RESTRICTED_LOWDELAY};
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, d.channels, apps[d.application], &err);
  std::vector<OpusTestPacket> out;
  if (!enc) return out;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(d.bitrate));
  opus_encoder_ctl(enc, OPUS_SET_VBR(d.vbr != 0));
  // Set for both VBR modes because libopus constrains VBR by default; without it a stream with vbr
  // 1 would be constrained too.
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(d.vbr == 2));
  opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(peer_bandwidth(d.bandwidth)));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(d.complexity));
  std::vector<i16> pcm = opus_test_signal(d.signal, d.channels, d.frame_size * d.frames, seed);
  u8 buf[1500];
  for (int f = 0; f < d.frames; f++) {
    int n = opus_encode(enc, &pcm[(size_t)f * d.frame_size * d.channels], d.frame_size, buf, sizeof(buf));
    if (n < 0) break;
    out.push_back({std::vector<u8>(buf, buf + n)});
  }
  opus_encoder_destroy(enc);
  return out;
}

std::vector<OpusTestPacket> peer_repacketize(const std::vector<OpusTestPacket>& in, int count, int pad) {
  std::vector<OpusTestPacket> out;
  OpusRepacketizer* rp = opus_repacketizer_create();
  // Only full groups are joined: 5 packets with a count of 2 give 2 joined packets and the fifth
  // is dropped.
  for (size_t i = 0; i + count <= in.size(); i += count) {
    // Drops the previous group's frames. The repacketizer keeps pointers into the packets it is
    // given, so `in` must stay unchanged until opus_repacketizer_out has copied them.
    opus_repacketizer_init(rp);
    bool ok = true;
    for (int k = 0; k < count; k++)
      ok = ok && opus_repacketizer_cat(rp, in[i + k].bytes.data(), (opus_int32)in[i + k].bytes.size()) == OPUS_OK;
    if (!ok) continue;
    // Room for 48 frames of 1275 bytes (120 ms of 2.5 ms frames), their headers, and the padding,
    // which is added in place.
    std::vector<u8> buf(1275 * 48 + 64 + pad);
    int n = opus_repacketizer_out(rp, buf.data(), (opus_int32)buf.size());
    if (n <= 0) continue;
    if (pad > 0 && opus_packet_pad(buf.data(), n, n + pad) == OPUS_OK) n += pad;
    buf.resize(n);
    out.push_back({buf});
  }
  opus_repacketizer_destroy(rp);
  return out;
}

struct PeerDecoder {
  OpusDecoder* dec;
};

PeerDecoder* peer_decoder_create(int channels) {
  int err = 0;
  PeerDecoder* d = new PeerDecoder;
  d->dec = opus_decoder_create(48000, channels, &err);
  return d;
}

void peer_decoder_destroy(PeerDecoder* d) {
  opus_decoder_destroy(d->dec);
  delete d;
}

int peer_decode(PeerDecoder* d, const u8* data, int len, float* pcm, int frame_size) {
  return opus_decode_float(d->dec, data, len, pcm, frame_size, 0);
}

// The range coder's state after the last decoded packet; it equals the encoder's when both stayed
// in step.
unsigned peer_final_range(PeerDecoder* d) {
  opus_uint32 r = 0;
  opus_decoder_ctl(d->dec, OPUS_GET_FINAL_RANGE(&r));
  return r;
}
