// Decoding libopus-made CELT streams: the final range after every packet equals libopus's, and the
// samples are those of opus_decode_float within 1e-4 of full scale.
#include <gtest/gtest.h>

#include "lib/codec/opus/opus_decoder.h"
#include "opus_test_util.h"

namespace {

struct PeerResult {
  int packets = 0;
  int range_mismatches = 0;
  int first_mismatch = -1;
  int status_mismatches = 0;
  double max_err = 0;
  double sig = 0, noise = 0;
};

// Decodes packets with both decoders (null packet = loss) and compares.
PeerResult decode_both(const std::vector<OpusTestPacket>& packets, int out_channels, bool compare_samples_after_loss,
                       int settle_samples = 0) {
  PeerResult r;
  Allocator a = opus_test_allocator();
  OpusDecoder* ours = opus_decoder_create(out_channels, &a);
  PeerDecoder* ref = peer_decoder_create(out_channels);
  std::vector<float> p1(5760 * 2), p2(5760 * 2);
  int since_loss = 1 << 30;
  for (const OpusTestPacket& p : packets) {
    const u8* data = p.bytes.empty() ? nullptr : p.bytes.data();
    int len = (int)p.bytes.size();
    int n1 = opus_decode_f32(ours, data, len, p1.data(), 960);
    int n2 = peer_decode(ref, data, len, p2.data(), 960);
    r.packets++;
    if (n1 != n2) r.status_mismatches++;
    if (!data) {
      since_loss = 0;
      continue;
    }
    unsigned rng = peer_final_range(ref);
    if (n1 > 0 && rng != ours->celt.rng) {
      if (r.first_mismatch < 0) r.first_mismatch = r.packets - 1;
      r.range_mismatches++;
    }
    if (n1 > 0 && n1 == n2) {
      bool compare = since_loss >= settle_samples || compare_samples_after_loss;
      if (compare) {
        for (int i = 0; i < n1 * out_channels; i++) {
          double e = fabs((double)p1[i] - (double)p2[i]);
          if (e > r.max_err) r.max_err = e;
          r.sig += (double)p2[i] * p2[i];
          r.noise += e * e;
        }
      }
      since_loss += n1;
    }
  }
  opus_decoder_destroy(ours);
  peer_decoder_destroy(ref);
  return r;
}

double snr_db(const PeerResult& r) { return r.noise <= 0 ? 200.0 : 10 * log10((r.sig + 1e-30) / r.noise); }


}  // namespace

// Every frame size, channel count, bandwidth and rate mode over the test signals, at rates from 6
// to 510 kbit/s; each stream decoded to mono and to stereo output.
TEST(OpusPeer, FinalRangeAndSamplesMatchLibopus) {
  const int frame_sizes[4] = {120, 240, 480, 960};
  const int rates[6] = {6000, 16000, 32000, 64000, 160000, 510000};
  int streams = 0;
  for (int fs = 0; fs < 4; fs++)
    for (int ch = 1; ch <= 2; ch++)
      for (int bw = 0; bw < 4; bw++)
        for (int vbr = 0; vbr < 3; vbr++) {
          OpusTestStreamDesc d;
          d.frame_size = frame_sizes[fs];
          d.channels = ch;
          d.bandwidth = bw;
          d.bitrate = rates[(fs + 2 * bw + vbr + ch) % 6];
          d.vbr = vbr;
          d.signal = (fs + bw + vbr + ch) % SIG_COUNT;
          d.frames = 9600 / d.frame_size;
          d.application = PEER_APP_LOWDELAY;
          d.complexity = (fs * 3 + bw + vbr) % 11;
          std::vector<OpusTestPacket> packets = peer_encode(d, (unsigned)streams);
          ASSERT_FALSE(packets.empty());
          for (int och = 1; och <= 2; och++) {
            PeerResult r = decode_both(packets, och, true);
            SCOPED_TRACE(testing::Message() << "frame " << d.frame_size << " ch " << ch << " bw " << bw << " vbr " << vbr
                                            << " rate " << d.bitrate << " signal " << d.signal << " out " << och);
            EXPECT_EQ(r.range_mismatches, 0) << "first at packet " << r.first_mismatch;
            EXPECT_EQ(r.status_mismatches, 0);
            EXPECT_LT(r.max_err, 1e-4);
            if (d.signal != SIG_SILENCE) EXPECT_GE(snr_db(r), 60.0);
            if (getenv("OPUS_TEST_VERBOSE")) printf("fs %d ch %d bw %d vbr %d rate %d sig %d och %d: packets %d maxerr %.3g snr %.1f\n", d.frame_size, ch, bw, vbr, d.bitrate, d.signal, och, r.packets, r.max_err, snr_db(r));
          }
          streams++;
        }
}
