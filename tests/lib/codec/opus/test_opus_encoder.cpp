// The Opus encoder against two decoders: ours and libopus must both read every packet, end on the
// encoder's final range and give the same samples; plus the encoder's decisions and edge cases.
#include <gtest/gtest.h>
#include <math.h>

#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_encoder.h"
#include "lib/codec/opus/opus_range.h"
#include "opus_test_util.h"

namespace {

std::vector<f32> float_signal(int kind, int channels, int samples, unsigned seed) {
  std::vector<i16> s = opus_test_signal(kind, channels, samples, seed);
  std::vector<f32> f(s.size());
  for (size_t i = 0; i < s.size(); i++) f[i] = (f32)s[i] / 32768.f;
  return f;
}

struct EncodeCase {
  int frame_size, channels, bitrate, complexity, cvbr, signal;
};

struct RunResult {
  int packets = 0;
  int range_mismatches = 0;
  int peer_errors = 0;
  int our_errors = 0;
  double max_diff = 0;
  double signal = 0, noise = 0;  // against the input, delayed by the lookahead
  int max_bytes = 0;
  long total_bytes = 0;
};

RunResult run_case(const EncodeCase& c, int frames, unsigned seed, std::vector<int>* sizes = nullptr) {
  RunResult r;
  Allocator a = opus_test_allocator();
  OpusEncoderDesc desc = {(u32)c.channels, c.bitrate, (u32)c.complexity, c.cvbr};
  OpusEncoder* enc = opus_encoder_create(&desc, &a);
  EXPECT_NE(enc, nullptr);
  if (!enc) return r;
  OpusDecoder* ours = opus_decoder_create(c.channels, &a);
  PeerDecoder* peer = peer_decoder_create(c.channels);
  std::vector<f32> in = float_signal(c.signal, c.channels, c.frame_size * frames, seed);
  std::vector<f32> out_ours((size_t)c.frame_size * c.channels), out_peer((size_t)c.frame_size * c.channels);
  std::vector<f32> decoded;
  u8 packet[1500];
  for (int f = 0; f < frames; f++) {
    int n = opus_encode_f32(enc, &in[(size_t)f * c.frame_size * c.channels], c.frame_size, packet, 1275);
    EXPECT_GE(n, 2);
    if (n < 2) break;
    if (sizes) sizes->push_back(n);
    r.packets++;
    r.max_bytes = n > r.max_bytes ? n : r.max_bytes;
    r.total_bytes += n;
    u32 enc_range = enc->celt.seed;
    int a1 = opus_decode_f32(ours, packet, n, out_ours.data(), c.frame_size);
    int a2 = peer_decode(peer, packet, n, out_peer.data(), c.frame_size);
    if (a1 != c.frame_size) r.our_errors++;
    if (a2 != c.frame_size) r.peer_errors++;
    if (n > 2 && peer_final_range(peer) != enc_range) r.range_mismatches++;
    for (size_t i = 0; i < out_ours.size(); i++) {
      double d = fabs((double)out_ours[i] - out_peer[i]);
      r.max_diff = d > r.max_diff ? d : r.max_diff;
    }
    decoded.insert(decoded.end(), out_peer.begin(), out_peer.end());
  }
  const int delay = OPUS_ENC_LOOKAHEAD * c.channels;
  for (size_t i = (size_t)delay + 960 * c.channels; i < decoded.size(); i++) {
    double x = in[i - delay], e = decoded[i] - x;
    r.signal += x * x;
    r.noise += e * e;
  }
  peer_decoder_destroy(peer);
  opus_decoder_destroy(ours);
  opus_encoder_destroy(enc);
  return r;
}

double snr_db(const RunResult& r) { return 10.0 * log10((r.signal + 1e-20) / (r.noise + 1e-20)); }

}  // namespace

// Every frame size and channel count over rates, complexities, both VBR modes and signals: both
// decoders accept every packet, end on the encoder's range and agree on the samples.
TEST(OpusEncoder, PacketsDecodeInBothDecodersWithMatchingRange) {
  const int frame_sizes[4] = {120, 240, 480, 960};
  const int rates[6] = {6000, 16000, 32000, 64000, 128000, 510000};
  int k = 0;
  for (int fs = 0; fs < 4; fs++)
    for (int ch = 1; ch <= 2; ch++)
      for (int cvbr = 0; cvbr < 2; cvbr++)
        for (int s = 0; s < 3; s++) {
          EncodeCase c;
          c.frame_size = frame_sizes[fs];
          c.channels = ch;
          c.bitrate = rates[(fs + 2 * s + cvbr + ch) % 6] * ch;
          if (c.bitrate > 510000 * ch) c.bitrate = 510000 * ch;
          c.complexity = (fs * 3 + s * 5 + cvbr + ch) % 11;
          c.cvbr = cvbr;
          c.signal = (fs + s * 2 + cvbr + ch) % SIG_COUNT;
          SCOPED_TRACE(testing::Message() << "frame " << c.frame_size << " ch " << ch << " rate " << c.bitrate
                                          << " cx " << c.complexity << " cvbr " << cvbr << " signal " << c.signal);
          RunResult r = run_case(c, 4800 / c.frame_size, (unsigned)k++);
          EXPECT_EQ(r.our_errors, 0);
          EXPECT_EQ(r.peer_errors, 0);
          EXPECT_EQ(r.range_mismatches, 0);
          EXPECT_LT(r.max_diff, 1e-4);
          EXPECT_LE(r.max_bytes, 1275);
        }
}

// The quality reached for the rate: a chord and a sweep at the voice and recording settings.
TEST(OpusEncoder, SnrReasonableForTheRate) {
  struct Row {
    EncodeCase c;
    double min_snr;
  } rows[] = {
      {{960, 1, 48000, 6, 1, SIG_CHORD}, 20.0},
      {{960, 2, 192000, 10, 0, SIG_CHORD}, 28.0},
      {{960, 1, 48000, 6, 1, SIG_SWEEP}, 22.0},
      {{480, 1, 96000, 10, 0, SIG_CHORD}, 28.0},
  };
  for (const Row& row : rows) {
    RunResult r = run_case(row.c, 48000 / row.c.frame_size / 2, 7);
    SCOPED_TRACE(testing::Message() << "rate " << row.c.bitrate << " signal " << row.c.signal << " ch "
                                    << row.c.channels);
    EXPECT_EQ(r.range_mismatches, 0);
    EXPECT_GE(snr_db(r), row.min_snr);
    printf("snr %.1f dB, %.0f bit/s\n", snr_db(r), r.total_bytes * 8.0 * 48000 / (row.c.frame_size * (double)r.packets));
  }
}
