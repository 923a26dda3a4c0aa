// The Opus encoder against two decoders: ours and libopus must both read every packet, end on the
// encoder's final range and give the same samples; plus the encoder's decisions and edge cases.
#include <gtest/gtest.h>
#include <math.h>

#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_encoder.h"
#include "lib/codec/opus/opus_range.h"
#include "opus_test_util.h"
#include "os/core/os_log.h"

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

namespace {

struct EncoderHolder {
  Allocator a = opus_test_allocator();
  OpusEncoder* enc = nullptr;
  EncoderHolder(u32 channels, i32 bitrate, u32 complexity, i32 cvbr) {
    OpusEncoderDesc d = {channels, bitrate, complexity, cvbr};
    enc = opus_encoder_create(&d, &a);
  }
  ~EncoderHolder() { opus_encoder_destroy(enc); }
};

std::vector<u8> encode_stream(u32 channels, i32 bitrate, u32 complexity, i32 cvbr, const std::vector<f32>& pcm,
                              int frame_size, u32 capacity) {
  EncoderHolder h(channels, bitrate, complexity, cvbr);
  std::vector<u8> all;
  u8 buf[4000];
  for (size_t off = 0; off + (size_t)frame_size * channels <= pcm.size(); off += (size_t)frame_size * channels) {
    int n = opus_encode_f32(h.enc, &pcm[off], frame_size, buf, capacity);
    if (n < 0) return {};
    all.push_back((u8)n);
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

}  // namespace

TEST(OpusEncoder, CreateAndEncodeArguments) {
  struct Row {
    u32 channels;
    i32 bitrate;
    u32 complexity;
    bool ok;
  } rows[] = {
      {1, 48000, 0, true},     {1, 48000, 10, true},     {1, 48000, 11, false},  {1, 6000, 5, true},
      {1, 5999, 5, false},     {2, 1020000, 5, true},    {2, 1020001, 5, false}, {1, -48000, 5, false},
      {1, 510000, 5, true},    {1, 510001, 5, false},    {0, 48000, 5, false},   {3, 48000, 5, false},
  };
  for (const Row& r : rows) {
    EncoderHolder h(r.channels, r.bitrate, r.complexity, 1);
    EXPECT_EQ(h.enc != nullptr, r.ok) << r.channels << " " << r.bitrate << " " << r.complexity;
  }
  Allocator a = opus_test_allocator();
  EXPECT_EQ(opus_encoder_create(nullptr, &a), nullptr);
  OpusEncoderDesc d = {1, 48000, 6, 1};
  EXPECT_EQ(opus_encoder_create(&d, nullptr), nullptr);

  EncoderHolder h(1, 48000, 6, 1);
  ASSERT_NE(h.enc, nullptr);
  EXPECT_EQ(opus_encoder_lookahead(h.enc), 120);
  std::vector<f32> pcm(960, 0.1f);
  u8 out[1300];
  const char* message = "opus_encode_f32: needs an encoder, 120/240/480/960 samples and an output of 3+ bytes";
  std::vector<char> ring(LOG_RING_SIZE + 1);
  for (u32 capacity : {(u32)sizeof(out), 2u}) {
    i32 frame_size = capacity == 2 ? 960 : 100;
    u32 before = log_ring_read(ring.data(), LOG_RING_SIZE);
    ring[before] = 0;
    const char* last = strstr(ring.data(), message);
    size_t seen_before = 0;
    for (; last; last = strstr(last + 1, message)) seen_before++;
    EXPECT_EQ(opus_encode_f32(h.enc, pcm.data(), frame_size, out, capacity), -1);
    u32 after = log_ring_read(ring.data(), LOG_RING_SIZE);
    ring[after] = 0;
    size_t seen_after = 0;
    for (last = strstr(ring.data(), message); last; last = strstr(last + 1, message)) seen_after++;
    EXPECT_EQ(seen_after, seen_before + 1) << "frame " << frame_size << " capacity " << capacity;
  }
  EXPECT_EQ(opus_encode_f32(h.enc, nullptr, 960, out, sizeof(out)), -1);
  EXPECT_EQ(opus_encode_f32(nullptr, pcm.data(), 960, out, sizeof(out)), -1);
  EXPECT_GE(opus_encode_f32(h.enc, pcm.data(), 960, out, 3), 2);
}

// Complexity 0 codes as 10; a capacity of 4000 codes as 1276.
TEST(OpusEncoder, EquivalentSettingsGiveIdenticalPackets) {
  std::vector<f32> pcm = float_signal(SIG_CHORD, 2, 960 * 10, 3);
  EXPECT_EQ(encode_stream(2, 192000, 0, 0, pcm, 960, 1275), encode_stream(2, 192000, 10, 0, pcm, 960, 1275));
  std::vector<f32> loud = float_signal(SIG_WHITE, 2, 960 * 6, 4);
  std::vector<u8> a = encode_stream(2, 1020000, 10, 0, loud, 960, 4000);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, encode_stream(2, 1020000, 10, 0, loud, 960, 1276));
}

// Silence is a 2-byte CELT frame with every energy at -28; a NaN frame is coded as silence and the
// next frame codes normally; mono never sets the stereo bit; stereo at 48 kbit/s stays stereo.
TEST(OpusEncoder, SilenceNanAndStereoBit) {
  EncoderHolder h(1, 48000, 6, 1);
  std::vector<f32> zero(960, 0.f);
  u8 out[1300];
  int n = opus_encode_f32(h.enc, zero.data(), 960, out, sizeof(out));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(out[0] & 4, 0);
  EXPECT_EQ(h.enc->celt.rate_reservoir, 0);
  for (int i = 0; i < CELT_BANDS; i++) EXPECT_EQ(celt_enc_band_log(&h.enc->celt)[i], -28.f);

  std::vector<f32> nan = float_signal(SIG_CHORD, 1, 960, 1);
  nan[100] = NAN;
  n = opus_encode_f32(h.enc, nan.data(), 960, out, sizeof(out));
  EXPECT_GE(n, 2);
  Allocator a = opus_test_allocator();
  OpusDecoder* dec = opus_decoder_create(1, &a);
  std::vector<f32> pcm(960);
  EXPECT_EQ(opus_decode_f32(dec, out, n, pcm.data(), 960), 960);
  std::vector<f32> chord = float_signal(SIG_CHORD, 1, 960, 1);
  n = opus_encode_f32(h.enc, chord.data(), 960, out, sizeof(out));
  EXPECT_GT(n, 20);
  EXPECT_EQ(opus_decode_f32(dec, out, n, pcm.data(), 960), 960);
  opus_decoder_destroy(dec);

  EncoderHolder s(2, 48000, 10, 1);
  std::vector<f32> st = float_signal(SIG_CHORD, 2, 960, 2);
  n = opus_encode_f32(s.enc, st.data(), 960, out, sizeof(out));
  EXPECT_GE(n, 3);
  EXPECT_EQ(out[0] & 4, 4);
  EXPECT_EQ(s.enc->stream_channels, 2);
  EXPECT_EQ(out[0] >> 3, 31);  // CELT-only, fullband, 20 ms
}

TEST(OpusEncoder, IntensityHysteresis) {
  EXPECT_EQ(celt_intensity_decide(51999, 12, 21), 12);
  EXPECT_EQ(celt_intensity_decide(52000, 12, 21), 13);
  EXPECT_EQ(celt_intensity_decide(49000, 13, 21), 13);
  EXPECT_EQ(celt_intensity_decide(48999, 13, 21), 12);
  EXPECT_EQ(celt_intensity_decide(200000, 0, 17), 17);
}

// Tone detection and the pre-filter period: 1 kHz gives 48 with gain 0.75, 0.5 rad/sample a
// multiple of its period (25), a tone under 47 Hz the shortest period 15.
TEST(OpusEncoder, ToneDetectionAndPrefilterPeriod) {
  struct Row {
    double omega;
    int pitch;
  } rows[] = {{2 * M_PI * 1000 / 48000, 48}, {0.5, 25}, {2 * M_PI * 40 / 48000, 15}};
  Arena* arena = ARENA_CREATE(8ull << 20, 65536);
  for (const Row& r : rows) {
    arena_reset(arena);
    const int N = 960, n = N + 120;
    std::vector<f32> in(n);
    for (int i = 0; i < n; i++) in[i] = 10000.f * (f32)sin(r.omega * i);
    f32 toneishness = 0;
    f32 freq = celt_tone_detect(arena, in.data(), 1, n, &toneishness);
    EXPECT_NEAR(freq, r.omega, 2e-3) << r.omega;
    EXPECT_GT(toneishness, 0.99f);
    std::vector<f32> history(CELT_ENC_HISTORY_FLOATS, 0.f);
    CeltEncoderState st;
    celt_encoder_init(&st, history.data(), 1, 10);
    CeltPrefilterResult pf = celt_prefilter(arena, &st, in.data(), 1, N, 0, 1, 0.f, 100, freq, toneishness);
    EXPECT_EQ(pf.pitch, r.pitch) << r.omega;
  }
  // The 1 kHz tone with a long history keeps the filter on at the top gain.
  arena_reset(arena);
  std::vector<f32> history(CELT_ENC_HISTORY_FLOATS, 0.f);
  CeltEncoderState st;
  celt_encoder_init(&st, history.data(), 1, 10);
  const double w = 2 * M_PI * 1000 / 48000;
  for (int i = 0; i < CELT_ENC_PITCH_HISTORY; i++)
    celt_enc_pitch_history(&st, 0)[i] = 10000.f * (f32)sin(w * (i - CELT_ENC_PITCH_HISTORY));
  std::vector<f32> in(1080);
  for (int i = 0; i < 1080; i++) in[i] = 10000.f * (f32)sin(w * (i - 120));
  f32 ton = 0;
  f32 freq = celt_tone_detect(arena, in.data(), 1, 1080, &ton);
  CeltPrefilterResult pf = celt_prefilter(arena, &st, in.data(), 1, 960, 0, 1, 0.f, 100, freq, ton);
  EXPECT_EQ(pf.on, 1);
  EXPECT_EQ(pf.pitch, 48);
  EXPECT_EQ(pf.qg, 7);
  EXPECT_FLOAT_EQ(pf.gain, 0.75f);
  // Silence has no tone.
  std::vector<f32> zero(1080, 0.f);
  EXPECT_EQ(celt_tone_detect(arena, zero.data(), 1, 1080, &ton), -1.f);
  EXPECT_EQ(ton, 0.f);
  arena_destroy(arena);
}

// Silence is never transient, a click is (tf_estimate at its top), a low tone never is.
TEST(OpusEncoder, TransientDetection) {
  Arena* arena = ARENA_CREATE(1ull << 20, 65536);
  const int n = 1080;
  std::vector<f32> x(n, 0.f);
  f32 tf = -1;
  i32 chan = -1;
  EXPECT_EQ(celt_transient_detect(arena, x.data(), n, 1, -1.f, 0.f, &tf, &chan), 0);
  EXPECT_EQ(tf, 0.f);
  x[800] = 30000.f;
  EXPECT_EQ(celt_transient_detect(arena, x.data(), n, 1, -1.f, 0.f, &tf, &chan), 1);
  EXPECT_NEAR(tf, 0.993, 0.002);
  // The click in the second channel only: it is the transient channel.
  std::vector<f32> st(2 * n, 0.f);
  st[n + 700] = 30000.f;
  EXPECT_EQ(celt_transient_detect(arena, st.data(), n, 2, -1.f, 0.f, &tf, &chan), 1);
  EXPECT_EQ(chan, 1);
  // A strong low tone recognised as a tone is never transient.
  std::vector<f32> low(n);
  for (int i = 0; i < n; i++) low[i] = (i < 600 ? 100.f : 20000.f) * (f32)sin(0.02 * i);
  EXPECT_EQ(celt_transient_detect(arena, low.data(), n, 1, 0.02f, 0.995f, &tf, &chan), 0);
  EXPECT_EQ(tf, 0.f);
  arena_destroy(arena);
}

TEST(OpusEncoder, BandDecisions) {
  const CeltConfig* mode = celt_mode_get();
  Arena* arena = ARENA_CREATE(1ull << 20, 65536);
  OpusAnalysisResult none = {};
  f32 log1[2 * CELT_BANDS], prev[2 * CELT_BANDS];
  for (int i = 0; i < 2 * CELT_BANDS; i++) {
    log1[i] = (i % CELT_BANDS) == 5 ? 12.f : -20.f;
    prev[i] = 0;
  }
  i32 offsets[CELT_BANDS], importance[CELT_BANDS], weights[CELT_BANDS];
  // 2.5 ms at 48 kbit/s: effective bytes 15, no boosts.
  CeltBoostResult b = celt_band_boost_analysis(arena, mode, log1, log1, prev, 0, 21, 1, 24, 0, 1, 0, 15, &none, -1.f,
                                               0.f, offsets, importance, weights);
  EXPECT_EQ(b.total_boost, 0);
  for (int i = 0; i < 21; i++) {
    EXPECT_EQ(importance[i], 13);
    EXPECT_EQ(offsets[i], 0);
    EXPECT_TRUE(weights[i] >= 1 && weights[i] <= 32);
  }
  EXPECT_EQ(weights[5], 32);  // the loud band sits on its own masking curve
  EXPECT_EQ(weights[15], 1);  // far below the spread mask
  // 20 ms at 48 kbit/s: the isolated peak gets a boost.
  b = celt_band_boost_analysis(arena, mode, log1, log1, prev, 0, 21, 1, 24, 0, 0, 3, 120, &none, -1.f, 0.f, offsets,
                               importance, weights);
  EXPECT_GT(offsets[5], 0);
  EXPECT_GT(b.total_boost, 0);
  EXPECT_GT(importance[5], 13);

  // Dual stereo: identical channels never, one silent channel always.
  const int LM = 3, N = 960;
  std::vector<f32> X(2 * N, 0.f);
  for (int j = 0; j < N; j++) X[j] = X[N + j] = (f32)sin(0.37 * j);
  EXPECT_EQ(celt_dual_stereo_decide(mode, X.data(), LM, N), 0);
  for (int j = 0; j < N; j++) X[N + j] = 0;
  EXPECT_EQ(celt_dual_stereo_decide(mode, X.data(), LM, N), 1);
  arena_destroy(arena);
}

// Constrained VBR at 48 kbit/s holds the rate; unconstrained VBR never fills the reservoir.
TEST(OpusEncoder, RateControl) {
  std::vector<int> sizes;
  RunResult r = run_case({960, 1, 48000, 6, 1, SIG_PINK}, 250, 11, &sizes);
  double rate = r.total_bytes * 8.0 * 50 / r.packets;
  EXPECT_NEAR(rate, 48000.0, 48000.0 * 0.05);
  EXPECT_EQ(r.range_mismatches, 0);

  EncoderHolder h(2, 192000, 10, 0);
  std::vector<f32> pcm = float_signal(SIG_CLICKS, 2, 960 * 20, 5);
  u8 out[1300];
  for (int f = 0; f < 20; f++) {
    int n = opus_encode_f32(h.enc, &pcm[(size_t)f * 1920], 960, out, sizeof(out));
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 1275);
    EXPECT_EQ(h.enc->celt.rate_reservoir, 0);
  }
}

namespace {

// SNR in dB of a decoded stream against its input, delayed by the codec's 120 samples; the first
// 20 ms are left out (the codec's start-up).
double stream_snr(const std::vector<f32>& in, const std::vector<f32>& out, int channels) {
  double s = 0, n = 0;
  const size_t delay = (size_t)OPUS_ENC_LOOKAHEAD * channels;
  for (size_t i = delay + 960 * (size_t)channels; i < out.size() && i < in.size() + delay; i++) {
    double x = in[i - delay], e = out[i] - x;
    s += x * x;
    n += e * e;
  }
  return 10.0 * log10((s + 1e-20) / (n + 1e-20));
}

std::vector<f32> peer_decode_all(const std::vector<OpusTestPacket>& packets, int channels, int frame_size) {
  PeerDecoder* d = peer_decoder_create(channels);
  std::vector<f32> out, buf((size_t)frame_size * channels);
  for (const OpusTestPacket& p : packets) {
    int n = peer_decode(d, p.bytes.data(), (int)p.bytes.size(), buf.data(), frame_size);
    if (n != frame_size) break;
    out.insert(out.end(), buf.begin(), buf.end());
  }
  peer_decoder_destroy(d);
  return out;
}

}  // namespace

// Quality beside libopus in its low-delay (CELT-only) mode at the same rate, complexity and VBR
// mode, both decoded by libopus: ours is at most 1 dB worse. The share of identical packets is
// printed.
TEST(OpusEncoder, QualityBesideLibopus) {
  struct Row {
    int channels, bitrate, complexity, cvbr, signal;
    double tolerance_db;
  } rows[] = {
      {1, 48000, 6, 1, SIG_CHORD, 1.0},   {1, 48000, 6, 1, SIG_PINK, 1.0},    {1, 48000, 6, 1, SIG_CLICKS, 1.0},
      {2, 192000, 10, 0, SIG_CHORD, 1.0}, {2, 192000, 10, 0, SIG_WHITE, 1.0}, {2, 192000, 10, 0, SIG_SWEEP, 1.0},
      {2, 96000, 6, 1, SIG_PINK, 1.0},
  };
  const int frames = 50, fs = 960;
  for (const Row& r : rows) {
    OpusTestStreamDesc d;
    d.frame_size = fs;
    d.channels = r.channels;
    d.bandwidth = PEER_BW_FB;
    d.bitrate = r.bitrate;
    d.vbr = r.cvbr ? 2 : 1;
    d.signal = r.signal;
    d.frames = frames;
    d.application = PEER_APP_LOWDELAY;
    d.complexity = r.complexity;
    std::vector<OpusTestPacket> theirs = peer_encode(d, 21);
    std::vector<f32> in = float_signal(r.signal, r.channels, fs * frames, 21);
    EncoderHolder h((u32)r.channels, r.bitrate, (u32)r.complexity, r.cvbr);
    std::vector<OpusTestPacket> ours;
    u8 buf[1300];
    for (int f = 0; f < frames; f++) {
      int n = opus_encode_f32(h.enc, &in[(size_t)f * fs * r.channels], fs, buf, 1275);
      ASSERT_GE(n, 2);
      ours.push_back({std::vector<u8>(buf, buf + n)});
    }
    int same = 0;
    long bytes_ours = 0, bytes_theirs = 0;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); i++) {
      same += ours[i].bytes == theirs[i].bytes;
      bytes_ours += (long)ours[i].bytes.size();
      bytes_theirs += (long)theirs[i].bytes.size();
    }
    double snr_ours = stream_snr(in, peer_decode_all(ours, r.channels, fs), r.channels);
    double snr_theirs = stream_snr(in, peer_decode_all(theirs, r.channels, fs), r.channels);
    printf("signal %d, %d ch, %d bit/s, cx %d, %s: SNR ours %.2f dB (%ld bytes), libopus %.2f dB (%ld bytes), "
           "identical packets %d/%d\n",
           r.signal, r.channels, r.bitrate, r.complexity, r.cvbr ? "cvbr" : "vbr", snr_ours, bytes_ours, snr_theirs,
           bytes_theirs, same, frames);
    EXPECT_GE(snr_ours, snr_theirs - r.tolerance_db) << "signal " << r.signal;
  }
}

// The first packet's bandwidth has no hysteresis and a rate at a threshold takes the higher
// bandwidth (fullband at 12000 + 281 without a speech estimate, that is below complexity 7, where
// complexity 6 scales the rate by 96/100); complexity 4 scales it by 94/100 and 9/10; the second
// packet keeps fullband through the hysteresis.
TEST(OpusEncoder, BandwidthFromTheRate) {
  struct Row {
    i32 bitrate;
    u32 complexity;
    int toc_bandwidth;  // 3 fullband, 2 super-wideband
  } rows[] = {{12793, 6, 3}, {12792, 6, 2}, {14518, 4, 3}, {14517, 4, 2}};
  std::vector<f32> pcm = float_signal(SIG_PINK, 1, 1920, 9);
  for (const Row& r : rows) {
    EncoderHolder h(1, r.bitrate, r.complexity, 0);
    u8 out[1300];
    ASSERT_GE(opus_encode_f32(h.enc, pcm.data(), 960, out, sizeof(out)), 2);
    EXPECT_EQ((out[0] >> 5) & 3, r.toc_bandwidth) << r.bitrate << " cx " << r.complexity;
    if (r.toc_bandwidth == 3) {
      ASSERT_GE(opus_encode_f32(h.enc, pcm.data() + 960, 960, out, sizeof(out)), 2);
      EXPECT_EQ((out[0] >> 5) & 3, 3);
    }
  }
  // The lowest rate codes narrowband.
  EncoderHolder low(1, 6000, 10, 0);
  u8 out[1300];
  ASSERT_GE(opus_encode_f32(low.enc, pcm.data(), 960, out, sizeof(out)), 2);
  EXPECT_EQ((out[0] >> 5) & 3, 0);
  EXPECT_EQ(low.enc->celt.end_band, 13);
}

// The signal analysis: one result after the first 20 ms and one per 960 input frames after it;
// the bandwidth is 20 for the first three steps; zero classifier weights give 0.5 for both
// probabilities (and the features the classifier saw are kept); all-zero input repeats the previous (here the empty) record; a huge band energy
// marks the record invalid.
TEST(OpusEncoder, SignalAnalysis) {
  Arena* arena = ARENA_CREATE(8ull << 20, 65536);
  const CeltConfig* mode = celt_mode_get();
  OpusAnalysisState* st = (OpusAnalysisState*)calloc(1, sizeof(OpusAnalysisState));
  st->rate = 48000;
  st->classifier = &opus_analysis_classifier_zero;
  std::vector<f32> sine(960 * 12);
  for (size_t i = 0; i < sine.size(); i++) sine[i] = 0.3f * (f32)sin(2 * M_PI * 500.0 * (double)i / 48000.0);
  // 480 + 480 frames: the first 20 ms complete after the second call.
  opus_analysis_step(arena, st, mode, sine.data(), 480, 0, 0, -1, 1, 24);
  EXPECT_EQ(st->write_index, 0);
  opus_analysis_step(arena, st, mode, sine.data() + 480, 480, 0, 0, -1, 1, 24);
  EXPECT_EQ(st->write_index, 1);
  for (int k = 1; k < 11; k++) {
    arena_reset(arena);
    opus_analysis_step(arena, st, mode, sine.data() + 960 * k, 960, 0, 0, -1, 1, 16);
    EXPECT_EQ(st->write_index, k + 1);
    const OpusAnalysisResult& r = st->results[k];
    EXPECT_EQ(r.valid, 1);
    EXPECT_FLOAT_EQ(r.music_prob, 0.5f);
    EXPECT_FLOAT_EQ(r.active_probability, 0.5f);
    EXPECT_FLOAT_EQ(st->features[20], r.tonality - 0.154723f);
    if (k < 3) { EXPECT_EQ(r.bandwidth, 20) << k; }
    EXPECT_GE(r.low_band_ratio, 0.99f);  // all of a 500 Hz tone lies below 3200 Hz
  }
  EXPECT_LT(st->results[10].bandwidth, 20);  // at 16 bits the half-band filter's leakage is below the floor
  EXPECT_GT(st->results[10].tonality, 0.5f);
  OpusAnalysisResult info;
  opus_analysis_read(st, &info, 960);
  EXPECT_EQ(info.valid, 1);
  EXPECT_GE(info.music_prob_max, info.music_prob_min);

  memset(st, 0, sizeof(*st));
  st->rate = 48000;
  std::vector<f32> zero(960, 0.f);
  opus_analysis_step(arena, st, mode, zero.data(), 960, 0, 0, -1, 1, 24);
  EXPECT_EQ(st->write_index, 1);
  EXPECT_EQ(st->results[0].valid, 0);

  memset(st, 0, sizeof(*st));
  st->rate = 48000;
  std::vector<f32> huge(960);
  for (int i = 0; i < 960; i++) huge[i] = 1e6f * (f32)sin(0.3 * i);
  opus_analysis_step(arena, st, mode, huge.data(), 960, 0, 0, -1, 1, 24);
  EXPECT_EQ(st->results[0].valid, 0);
  free(st);
  arena_destroy(arena);

  for (f32 a = -3.f; a < 3.f; a += 0.37f)
    EXPECT_NEAR(opus_atan2_approx(sinf(a) * 2.f, cosf(a) * 2.f), atan2f(sinf(a), cosf(a)), 1e-3f) << a;
  EXPECT_EQ(opus_atan2_approx(0.f, 0.f), 0.f);
}

// The trained classifier tells held-out speech (espeak-ng voices and languages it was not trained on)
// from held-out music (General MIDI pieces rendered by fluidsynth), 16 s of each decoded from
// tests/data/opus: the music probability is on the right side of 0.5 for at least 85 % of the
// analysed steps after the first half second; zero weights stay at 0.5 throughout. The activity output
// is high over the music and low over a faint noise bed. The encoder acts on it in its stereo decision.
TEST(OpusEncoder, ClassifierTellsSpeechFromMusic) {
  Arena* arena = ARENA_CREATE(8ull << 20, 65536);
  const CeltConfig* mode = celt_mode_get();
  Allocator a = opus_test_allocator();
  OpusAnalysisState* st = (OpusAnalysisState*)calloc(1, sizeof(OpusAnalysisState));
  // Runs the analysis over pcm from a fresh state; returns the records of the steps after the first 25.
  auto analyse = [&](const std::vector<f32>& pcm, const OpusAnalysisClassifier* net) {
    memset(st, 0, sizeof(*st));
    st->rate = 48000;
    st->classifier = net;
    std::vector<OpusAnalysisResult> out;
    for (size_t off = 0; off + 960 <= pcm.size(); off += 960) {
      arena_reset(arena);
      i32 at = st->write_index;
      opus_analysis_step(arena, st, mode, pcm.data() + off, 960, 0, 0, -1, 1, 24);
      if (st->write_index != at && st->results[at].valid && off >= 25 * 960) out.push_back(st->results[at]);
    }
    return out;
  };
  struct File {
    const char* name;
    int music;
  } files[] = {{"classifier_speech.opus", 0}, {"classifier_music.opus", 1}};
  int right = 0, steps = 0;
  for (const File& f : files) {
    std::vector<std::vector<u8>> packets = ogg_packets(read_all(std::string(QX_SOURCE_DIR) + "/tests/data/opus/" + f.name));
    ASSERT_GT(packets.size(), 700u) << f.name;
    OpusDecoder* dec = opus_decoder_create(1, &a);
    std::vector<f32> pcm, frame(5760);
    for (size_t i = 2; i < packets.size(); i++) {
      int n = opus_decode_f32(dec, packets[i].data(), (int)packets[i].size(), frame.data(), 5760);
      ASSERT_GT(n, 0) << f.name << " packet " << i;
      pcm.insert(pcm.end(), frame.begin(), frame.begin() + n);
    }
    opus_decoder_destroy(dec);
    std::vector<OpusAnalysisResult> trained = analyse(pcm, nullptr);
    ASSERT_GT(trained.size(), 700u) << f.name;
    int here = 0;
    f32 activity = 0;
    for (const OpusAnalysisResult& r : trained) {
      here += (r.music_prob > 0.5f) == (f.music == 1);
      activity += r.active_probability;
    }
    printf("%s: music probability on the right side of 0.5 in %d of %zu steps, mean activity %.2f\n", f.name, here,
           trained.size(), activity / (f32)trained.size());
    if (f.music) { EXPECT_GT(activity / (f32)trained.size(), 0.7f); }
    right += here;
    steps += (int)trained.size();
    // The encoder's stereo decision weighs the speech share (its threshold is 16,000 bit/s for music
    // and nears 18,000 for speech, 2,000 more to return from mono): at complexity 10 a stereo stream
    // of speech at 17,000 bit/s turns mono, which zero weights (16,484) would not do, and one of music
    // at 18,200 bit/s codes stereo.
    std::vector<f32> stereo(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++) stereo[2 * i] = stereo[2 * i + 1] = pcm[i];
    for (const OpusAnalysisClassifier* net : {(const OpusAnalysisClassifier*)nullptr, &opus_analysis_classifier_zero}) {
      if (f.music && net) continue;
      EncoderHolder h(2, f.music ? 18200 : 17000, 10, 0);
      h.enc->analysis.classifier = net;
      int stereo_packets = 0, packets_counted = 0;
      u8 packet[1300];
      for (size_t off = 0; off + 1920 <= stereo.size(); off += 1920) {
        ASSERT_GE(opus_encode_f32(h.enc, stereo.data() + off, 960, packet, sizeof(packet)), 2);
        if (off < 50 * 1920) continue;
        packets_counted++;
        stereo_packets += (packet[0] >> 2) & 1;
      }
      printf("%s, %s weights: %d of %d packets stereo\n", f.name, net ? "zero" : "trained", stereo_packets,
             packets_counted);
      if (f.music || net) {
        EXPECT_GE(stereo_packets, packets_counted * 9 / 10) << f.name;
      } else {
        EXPECT_LE(stereo_packets, packets_counted / 10) << f.name;
      }
    }
    for (const OpusAnalysisResult& r : analyse(pcm, &opus_analysis_classifier_zero)) {
      ASSERT_FLOAT_EQ(r.music_prob, 0.5f);
      ASSERT_FLOAT_EQ(r.active_probability, 0.5f);
    }
  }
  EXPECT_GE(right, steps * 85 / 100) << right << " of " << steps << " steps classified right";

  // A faint (-60 dBFS) seeded white-noise bed is not active.
  std::vector<f32> noise(960 * 150);
  u32 seed = 12345;
  for (f32& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = 1e-3f * ((f32)(seed >> 8) / 8388608.f - 1.f);
  }
  std::vector<OpusAnalysisResult> bed = analyse(noise, nullptr);
  f32 activity = 0;
  for (const OpusAnalysisResult& r : bed) activity += r.active_probability;
  printf("noise bed: mean activity %.2f\n", activity / (f32)bed.size());
  EXPECT_LT(activity / (f32)bed.size(), 0.3f);
  free(st);
  arena_destroy(arena);
}

// The first packet's stereo decision compares with 16000 + 281 (the stream starts stereo; the speech
// weight is 48 without an estimate): complexity 6 scales the rate by 96/100, so 16961 bit/s codes
// stereo and 16960 mono. At complexity 10 the analysis's speech share (50 % with zero classifier
// weights, set here) gives 16000 + 484. A mono stream keeps to mono (it would need 18000 and more), a stereo
// one keeps the lower threshold.
TEST(OpusEncoder, StereoDecisionThreshold) {
  struct Row {
    i32 bitrate;
    u32 complexity;
    int first, second;  // stream channels of the first two packets
  } rows[] = {{16961, 6, 2, 2}, {16960, 6, 1, 1}, {16485, 10, 2, 2}, {16484, 10, 1, 1}};
  std::vector<f32> pcm = float_signal(SIG_CHORD, 2, 1920, 12);
  for (const Row& r : rows) {
    EncoderHolder h(2, r.bitrate, r.complexity, 0);
    h.enc->analysis.classifier = &opus_analysis_classifier_zero;
    u8 out[1300];
    ASSERT_GE(opus_encode_f32(h.enc, pcm.data(), 960, out, sizeof(out)), 2);
    EXPECT_EQ(h.enc->stream_channels, r.first) << r.bitrate;
    EXPECT_EQ((out[0] >> 2) & 1, r.first == 2) << r.bitrate;
    ASSERT_GE(opus_encode_f32(h.enc, pcm.data() + 1920, 960, out, sizeof(out)), 2);
    EXPECT_EQ(h.enc->stream_channels, r.second) << r.bitrate;
  }
}

// A new raw gain within 0.1 of the previous frame's is quantised from the previous gain (0.375
// stays qg 3 whether the new one is 0.40 or 0.47); without that previous gain 0.47 is qg 4.
TEST(OpusEncoder, PrefilterGainContinuity) {
  struct Row {
    f32 previous_gain, raw_gain;
    i32 qg;
  } rows[] = {{0.375f, 0.40f, 3}, {0.375f, 0.47f, 3}, {0.f, 0.47f, 4}, {0.f, 0.40f, 3}};
  Arena* arena = ARENA_CREATE(8ull << 20, 65536);
  const double w = 2 * M_PI * 1000 / 48000;
  for (const Row& r : rows) {
    arena_reset(arena);
    std::vector<f32> history(CELT_ENC_HISTORY_FLOATS, 0.f);
    CeltEncoderState st;
    celt_encoder_init(&st, history.data(), 1, 10);
    for (int i = 0; i < CELT_ENC_PITCH_HISTORY; i++)
      celt_enc_pitch_history(&st, 0)[i] = 10000.f * (f32)sin(w * (i - CELT_ENC_PITCH_HISTORY));
    st.pf_period = 48;
    st.pf_gain = r.previous_gain;
    st.analysis.valid = 1;
    st.analysis.low_band_ratio = r.raw_gain / 0.75f;  // the tone's raw gain is 0.75
    std::vector<f32> in(1080);
    for (int i = 0; i < 1080; i++) in[i] = 10000.f * (f32)sin(w * (i - 120));
    f32 ton = 0;
    f32 freq = celt_tone_detect(arena, in.data(), 1, 1080, &ton);
    CeltPrefilterResult pf = celt_prefilter(arena, &st, in.data(), 1, 960, 0, 1, 0.f, 100, freq, ton);
    SCOPED_TRACE(testing::Message() << "previous " << r.previous_gain << " raw " << r.raw_gain);
    EXPECT_EQ(pf.on, 1);
    EXPECT_EQ(pf.pitch, 48);
    EXPECT_EQ(pf.qg, r.qg);
    EXPECT_FLOAT_EQ(pf.gain, 0.09375f * (r.qg + 1));
  }
  arena_destroy(arena);
}

// A bin whose phase advances steadily from step to step (a sine at the centre of a bin) has zero
// second phase differences from the third step on: tonality 0.985 before the neighbour smoothing
// and 0.9 x 0.985 after it. A steady sine through the whole analysis reaches that state too.
TEST(OpusEncoder, BinTonalityOfASteadyPhase) {
  OpusAnalysisState* st = (OpusAnalysisState*)calloc(1, sizeof(OpusAnalysisState));
  // Bin 10 carries equal first and second frames, (1, -1) each; every other bin is empty.
  std::vector<f32> spectrum(960, 0.f);
  spectrum[2 * 10] = 1.f;         // re(10)
  spectrum[2 * 470 + 1] = 1.f;    // im(480 - 10)
  f32 tonal[240], noise[240], raw[240];
  for (int step = 0; step < 4; step++) {
    opus_analysis_bin_tonality(st, spectrum.data(), tonal, noise, raw);
    if (step < 2) {
      EXPECT_LT(raw[10], 0.9f) << step;
    } else {
      EXPECT_FLOAT_EQ(raw[10], 0.985f) << step;
      EXPECT_FLOAT_EQ(tonal[10], 0.8865f) << step;
      EXPECT_FLOAT_EQ(noise[10], 0.f) << step;
    }
  }

  // 500 Hz is the centre of bin 10 of the half-rate analysis: its second differences settle at 0.
  memset(st, 0, sizeof(*st));
  st->rate = 48000;
  Arena* arena = ARENA_CREATE(8ull << 20, 65536);
  const CeltConfig* mode = celt_mode_get();
  std::vector<f32> sine(960 * 6);
  for (size_t i = 0; i < sine.size(); i++) sine[i] = 0.3f * (f32)sin(2 * M_PI * 500.0 * (double)i / 48000.0);
  for (int k = 0; k < 6; k++) {
    arena_reset(arena);
    opus_analysis_step(arena, st, mode, sine.data() + 960 * k, 960, 0, 0, -1, 1, 24);
  }
  EXPECT_LT(st->phase_dd[10], 1e-10f);
  arena_destroy(arena);
  free(st);
}

// The peak of a block, whatever its length (the vector lanes and the tail) and wherever a NaN
// stands: a NaN later on is passed over, a NaN first sample gives NaN (then the input is not silent).
TEST(OpusEncoder, PeakOfABlock) {
  std::vector<f32> x(21);
  for (int i = 0; i < 21; i++) x[i] = 0.01f * (f32)(i % 7) - 0.02f;
  EXPECT_EQ(celt_max_abs(x.data(), 0), 0.f);
  EXPECT_FLOAT_EQ(celt_max_abs(x.data(), 3), 0.02f);  // -0.02 first
  x[19] = -0.5f;
  EXPECT_FLOAT_EQ(celt_max_abs(x.data(), 21), 0.5f);  // in the scalar tail
  EXPECT_FLOAT_EQ(celt_max_abs(x.data(), 19), 0.04f);
  x[6] = 0.75f;
  x[9] = NAN;
  EXPECT_FLOAT_EQ(celt_max_abs(x.data(), 16), 0.75f);  // in a lane, beside a NaN
  x[0] = NAN;
  EXPECT_TRUE(std::isnan(celt_max_abs(x.data(), 21)));
  EXPECT_TRUE(std::isnan(celt_max_abs(x.data(), 3)));
}
