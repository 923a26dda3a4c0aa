// Decoding libopus-made CELT streams: the final range after every packet equals libopus's, and the
// samples are those of opus_decode_float within 1e-4 of full scale.
#include <gtest/gtest.h>

#include <string>

#include "lib/codec/opus/opus_decoder.h"
#include "os/core/os_log.h"
#include "opus_test_util.h"

namespace {

// Totals of one decode_both run. status_mismatches counts differing return values, sample counts
// and error codes alike; first_mismatch is a zero-based packet index and stays -1 while the ranges
// agree. sig sums the peer's output alone, so the ratio to noise is relative to libopus.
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
                       int settle_samples = 0, int capacity = 960) {
  // capacity counts samples per channel. The default 960 is 20 ms at 48 kHz, so a caller with
  // longer packets has to raise it.
  PeerResult r;
  Allocator a = opus_test_allocator();
  OpusDecoder* ours = opus_decoder_create(out_channels, &a);
  PeerDecoder* ref = peer_decoder_create(out_channels);
  std::vector<float> p1(5760 * 2), p2(5760 * 2);
  int lost_run = 0;
  // Starting far above any settle_samples makes the packets before the first loss count as
  // settled, with room left to add sample counts without overflow.
  int since_loss = 1 << 30;
  for (const OpusTestPacket& p : packets) {
    // A cleared vector may still return a non-null data(), so the loss marker is turned into an
    // explicit null here.
    const u8* data = p.bytes.empty() ? nullptr : p.bytes.data();
    int len = (int)p.bytes.size();
    int n1 = opus_decode_f32(ours, data, len, p1.data(), capacity);
    int n2 = peer_decode(ref, data, len, p2.data(), capacity);
    r.packets++;
    if (n1 != n2) r.status_mismatches++;
    if (!data) {
      // Concealed output is not compared: a loss restarts the settling count and skips the range
      // and sample checks.
      since_loss = 0;
      lost_run++;
      continue;
    }
    lost_run = 0;
    unsigned rng = peer_final_range(ref);
    if (n1 > 0 && rng != ours->celt.rng) {
      // packets was already incremented for this one, hence the -1.
      if (r.first_mismatch < 0) r.first_mismatch = r.packets - 1;
      r.range_mismatches++;
    }
    if (n1 > 0 && n1 == n2) {
      // With settle_samples 9600 and 960-sample packets, the ten packets after a loss are skipped
      // and the eleventh, which starts at 9600, is compared.
      bool compare = compare_samples_after_loss || since_loss >= settle_samples;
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

// Zero noise would divide by zero, so it maps to 200 dB, above the thresholds used here.
double snr_db(const PeerResult& r) { return r.noise <= 0 ? 200.0 : 10 * log10((r.sig + 1e-30) / r.noise); }


}  // namespace

// Every frame size, channel count, bandwidth and rate mode over the test signals, at rates from 6
// to 510 kbit/s; each stream decoded to mono and to stereo output.
TEST(OpusPeer, FinalRangeAndSamplesMatchLibopus) {
  // 2.5, 5, 10 and 20 ms at 48 kHz.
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
          // Mixing the loop counters varies rate, signal and complexity without a full product of
          // cases. For fs 3, bw 1, vbr 2, ch 1 the index is 8 % 6 = 2, so 32 kbit/s.
          d.bitrate = rates[(fs + 2 * bw + vbr + ch) % 6];
          d.vbr = vbr;
          d.signal = (fs + bw + vbr + ch) % SIG_COUNT;
          // 200 ms whatever the frame size: 80 frames of 120 samples or 10 of 960.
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
            // Silence has next to no signal energy to form a ratio with, so it is held to the
            // absolute error bound alone.
            if (d.signal != SIG_SILENCE) {
              EXPECT_GE(snr_db(r), 60.0);
            }
          }
          streams++;
        }
}

namespace {

// Fills a low-delay, complexity 10 description; the caller may change fields afterwards. ms * 48
// is the length in samples, so 480 ms of 960-sample frames gives 24 frames.
OpusTestStreamDesc stream_desc(int frame_size, int channels, int bw, int rate, int vbr, int signal, int ms) {
  OpusTestStreamDesc d;
  d.frame_size = frame_size;
  d.channels = channels;
  d.bandwidth = bw;
  d.bitrate = rate;
  d.vbr = vbr;
  d.signal = signal;
  d.frames = ms * 48 / frame_size;
  d.application = PEER_APP_LOWDELAY;
  d.complexity = 10;
  return d;
}

}  // namespace

// Packets of several frames: code 1 (two equal CBR frames), code 2 (two VBR frames), code 3 with
// and without padding, up to 120 ms per packet.
TEST(OpusPeer, MultiFramePacketsMatchLibopus) {
  // count * frame_size must stay within 5760 samples, the 120 ms limit of a packet; 48 frames of
  // 120 and 6 of 960 both reach it exactly.
  struct Case {
    int frame_size, channels, vbr, count, pad;
  } cases[] = {
      {960, 1, 0, 2, 0}, {960, 2, 1, 2, 0}, {480, 1, 1, 3, 0},  {240, 2, 0, 4, 7},
      {120, 1, 1, 48, 0}, {120, 2, 0, 6, 300}, {960, 2, 2, 6, 0}, {480, 2, 1, 2, 1},
  };
  for (const Case& c : cases) {
    std::vector<OpusTestPacket> frames = peer_encode(stream_desc(c.frame_size, c.channels, PEER_BW_FB, 96000, c.vbr, SIG_CHORD, 480), 7);
    std::vector<OpusTestPacket> packets = peer_repacketize(frames, c.count, c.pad);
    ASSERT_FALSE(packets.empty());
    // The low two bits of a packet's first byte are its frame count code.
    u8 code = packets[0].bytes[0] & 3;
    if (c.count == 2 && !c.pad) {
      EXPECT_EQ(code, c.vbr ? 2 : 1);
    } else {
      EXPECT_EQ(code, 3);
    }
    for (int och = 1; och <= 2; och++) {
      SCOPED_TRACE(testing::Message() << "frame " << c.frame_size << " count " << c.count << " pad " << c.pad << " out " << och);
      // The capacity is raised to 5760 because the joined packets outgrow the default 960.
      PeerResult r = decode_both(packets, och, true, 0, 5760);
      EXPECT_EQ(r.range_mismatches, 0);
      EXPECT_EQ(r.status_mismatches, 0);
      EXPECT_LT(r.max_err, 1e-4);
    }
  }
}

// Lost packets: the ranges of the packets after a loss still match, status codes and sample counts
// match, and 200 ms after the loss the samples are back to libopus's (SNR >= 40 dB).
TEST(OpusPeer, LossPatternsRecover) {
  // The losses last 20, 40, 102.5, 120, 10 and 10 ms in this order. Each ends early enough in the
  // 1000 ms stream to leave settled packets to compare.
  struct Case {
    int frame_size, channels, lose_at, lose_count;
  } cases[] = {
      {960, 1, 10, 1}, {960, 2, 10, 2}, {120, 1, 60, 41}, {960, 1, 12, 6}, {480, 2, 20, 1}, {240, 1, 30, 2},
  };
  for (const Case& c : cases) {
    for (int sig : {(int)SIG_CHORD, (int)SIG_PINK}) {
      std::vector<OpusTestPacket> packets =
          peer_encode(stream_desc(c.frame_size, c.channels, PEER_BW_FB, 64000, 2, sig, 1000), 3);
      for (int k = 0; k < c.lose_count; k++) packets[c.lose_at + k].bytes.clear();
      SCOPED_TRACE(testing::Message() << "frame " << c.frame_size << " ch " << c.channels << " lost " << c.lose_count
                                      << " signal " << sig);
      PeerResult r = decode_both(packets, c.channels, false, 9600, 960);
      EXPECT_EQ(r.range_mismatches, 0);
      EXPECT_EQ(r.status_mismatches, 0);
      EXPECT_GE(snr_db(r), 40.0);
    }
  }
}

namespace {

// Collects log messages while it is in scope. The sink holds a pointer to this object, so it must
// not be copied or moved, and the destructor has to unhook it before the pointer dies. Messages
// are copied by length, which needs no terminator.
struct LogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->lines.emplace_back(r->message, r->message_len);
  }
  LogCapture() { os_log_set_sink(sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
};

}  // namespace

// SILK-only and hybrid packets of libopus in VOIP mode are refused with the message and -5.
TEST(OpusPeer, SilkAndHybridRefused) {
  // The rate steers the mode libopus picks: 12 kbit/s at wideband gives SILK, 24 kbit/s at
  // superwideband gives hybrid.
  struct Case {
    int rate;
    const char* kind;
  } cases[] = {{12000, "SILK"}, {24000, "hybrid"}};
  for (const Case& c : cases) {
    OpusTestStreamDesc d = stream_desc(960, 1, c.rate == 12000 ? PEER_BW_WB : PEER_BW_SWB, c.rate, 1, SIG_CHORD, 200);
    d.application = PEER_APP_VOIP;
    std::vector<OpusTestPacket> packets = peer_encode(d, 1);
    ASSERT_FALSE(packets.empty());
    Allocator a = opus_test_allocator();
    OpusDecoder* dec = opus_decoder_create(1, &a);
    float pcm[960];
    LogCapture cap;
    int refused = 0;
    for (const OpusTestPacket& p : packets) {
      // The top bit of the first byte marks a CELT-only packet, which the encoder may choose even
      // in VOIP mode. Those are skipped, and the count below proves that some packet of the wanted
      // kind was seen.
      if (p.bytes[0] & 0x80) continue;
      EXPECT_EQ(opus_decode_f32(dec, p.bytes.data(), (i32)p.bytes.size(), pcm, 960), OPUS_UNSUPPORTED);
      refused++;
    }
    EXPECT_GT(refused, 0);
    ASSERT_FALSE(cap.lines.empty());
    std::string want = std::string("opus_decode_f32: a ") + c.kind + " packet; the engine's Opus decoder is CELT-only (no SILK)";
    EXPECT_EQ(cap.lines.back(), want);
    opus_decoder_destroy(dec);
  }
}
