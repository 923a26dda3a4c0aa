// The decoder API: creation and its failures, packet framing checks, concealment requests and the
// mode switches of the loss concealment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/codec/opus/opus_decoder.h"
#include "opus_test_util.h"
#include "os/core/os_log.h"

namespace {

// Checks the engine's decoder through its return codes, its log messages and the fields of its
// internal state. Streams described by desc are encoded by libopus and passed through decode to
// the decoder a Dec owns, while hand-built byte packets probe the framing rules; a null pointer
// with length 0 requests concealment. Decoder state carries over between calls, so the order of
// good and lost frames within a test decides the expected values. LogCapture holds the log sink
// while it is in scope and gives it up on destruction, so two of them must not overlap.
struct LogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((LogCapture*)user)->lines.emplace_back(r->message, r->message_len); }
  LogCapture() { os_log_set_sink(sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
};

// Owns the allocator along with the decoder, since the decoder is created with the allocator's
// address; the destructor body runs before the members go, so the allocator is still there when
// the decoder is destroyed.
struct Dec {
  Allocator a = opus_test_allocator();
  OpusDecoder* d;
  explicit Dec(int ch) { d = opus_decoder_create(ch, &a); }
  ~Dec() { opus_decoder_destroy(d); }
};

OpusTestStreamDesc desc(int frame_size, int channels, int bw, int ms) {
  OpusTestStreamDesc d;
  d.frame_size = frame_size;
  d.channels = channels;
  d.bandwidth = bw;
  d.bitrate = 64000;
  d.vbr = 2;
  d.signal = SIG_CHORD;
  // 48 samples per millisecond, rounded down to whole frames: 100 ms at 960 samples is 4800 / 960
  // = 5 frames.
  d.frames = ms * 48 / frame_size;
  d.application = PEER_APP_LOWDELAY;
  d.complexity = 5;
  return d;
}

int decode(OpusDecoder* d, const OpusTestPacket& p, float* pcm, int cap) {
  return opus_decode_f32(d, p.bytes.data(), (int)p.bytes.size(), pcm, cap);
}

void* failing_alloc(void*, u64, u64, i32) { return nullptr; }

}  // namespace

TEST(OpusDecoderApi, CreateRefusalsAndReset) {
  LogCapture cap;
  Allocator a = opus_test_allocator();
  EXPECT_EQ(opus_decoder_create(3, &a), nullptr);
  EXPECT_EQ(cap.lines.back(), "opus_decoder_create: needs an allocator and 1 or 2 channels (got 3)");
  EXPECT_EQ(opus_decoder_create(1, nullptr), nullptr);
  Allocator bad = a;
  // Only the allocation fails; the channel count is valid, so the refusal must come from the
  // memory path.
  bad.alloc = failing_alloc;
  EXPECT_EQ(opus_decoder_create(2, &bad), nullptr);
  EXPECT_EQ(cap.lines.back(), "opus_decoder_create: out of memory");
  opus_decoder_destroy(nullptr);
  float pcm[1920];
  EXPECT_EQ(opus_decode_f32(nullptr, nullptr, 0, pcm, 960), OPUS_BAD_ARG);
  EXPECT_EQ(cap.lines.back(), "opus_decode_f32: needs a decoder and an output");

  // Reset gives back the creation state.
  Dec fresh(2), used(2);
  std::vector<OpusTestPacket> packets = peer_encode(desc(960, 2, PEER_BW_FB, 100), 3);
  for (const OpusTestPacket& p : packets) ASSERT_EQ(decode(used.d, p, pcm, 960), 960);
  // A loss after the good frames makes the concealment fields differ from their creation values
  // too, so the reset has more to undo.
  opus_decode_f32(used.d, nullptr, 0, pcm, 960);
  opus_decoder_reset(used.d);
  // Comparing with a decoder that was never used covers the whole float state without listing its
  // expected contents.
  EXPECT_EQ(memcmp(used.d->celt.state, fresh.d->celt.state, sizeof(f32) * CELT_STATE_FLOATS(2)), 0);
  EXPECT_EQ(used.d->has_decoded, 0);
  EXPECT_EQ(used.d->frame_size, 120);
  EXPECT_EQ(used.d->celt.rng, 0u);
  EXPECT_EQ(used.d->celt.skip_periodic, 1);
  EXPECT_EQ(used.d->celt.loss_duration, 0);
}

TEST(OpusDecoderApi, FramingTable) {
  Dec dec(1);
  std::vector<float> pcm(5760 * 2);
  // 2.5 ms fullband TOC with code 3: 49 frames is past 120 ms; 48 frames of 3 bytes decode.
  std::vector<u8> p49 = {0xE3, 49};
  // 49 x 3 bytes divide evenly among the frames, so the length is valid and only the duration, 49
  // x 2.5 = 122.5 ms, is refused.
  p49.resize(2 + 49 * 3, 0x5a);
  EXPECT_EQ(opus_decode_f32(dec.d, p49.data(), (int)p49.size(), pcm.data(), 5760), OPUS_INVALID_PACKET);
  std::vector<u8> p48 = {0xE3, 48};
  p48.resize(2 + 48 * 3, 0x5a);
  // 48 frames of 120 samples fill the capacity of 5760 exactly.
  EXPECT_EQ(opus_decode_f32(dec.d, p48.data(), (int)p48.size(), pcm.data(), 5760), 5760);
  i16 sizes[48];
  i32 off = 0;
  EXPECT_EQ(opus_packet_frames(p48.data(), (int)p48.size(), sizes, &off), 48);
  EXPECT_EQ(off, 2);
  EXPECT_EQ(sizes[47], 3);
  // Code 1 with an odd payload; code 2 whose first size runs past the payload.
  u8 c1[4] = {0xE1, 1, 2, 3};
  EXPECT_EQ(opus_decode_f32(dec.d, c1, 4, pcm.data(), 960), OPUS_INVALID_PACKET);
  u8 c2[4] = {0xE2, 10, 1, 2};
  EXPECT_EQ(opus_decode_f32(dec.d, c2, 4, pcm.data(), 960), OPUS_INVALID_PACKET);
  // The size byte gives the first frame 2 bytes and the second takes the 2 that remain; the offset
  // of 2 skips the TOC and that size byte.
  u8 c2ok[6] = {0xE2, 2, 7, 7, 9, 9};
  EXPECT_EQ(opus_packet_frames(c2ok, 6, sizes, &off), 2);
  EXPECT_EQ(sizes[0], 2);
  EXPECT_EQ(sizes[1], 2);
  EXPECT_EQ(off, 2);
  // Code 3 VBR with padding: 255 adds 254, then 3; sizes coded in one and two bytes.
  std::vector<u8> c3 = {0xE3, 0xC3, 255, 3, 252, 1, 5};
  size_t header = c3.size();
  // In 0xC3 the top bit means VBR, the next one padding, and the low bits count 3 frames. The
  // padding is 254 + 3 = 257 bytes, the first size is 252 + 4 x 1 = 256, the second is 5, and the
  // last frame has no coded size: it gets the 7 bytes left over.
  c3.resize(header + 256 + 5 + 7 + 257, 0x33);
  EXPECT_EQ(opus_packet_frames(c3.data(), (int)c3.size(), sizes, &off), 3);
  EXPECT_EQ(off, (int)header);
  EXPECT_EQ(sizes[0], 256);
  EXPECT_EQ(sizes[1], 5);
  EXPECT_EQ(sizes[2], 7);
  // A padding byte of 255 says another one follows, but the packet ends there.
  u8 truncated_pad[3] = {0xE3, 0x41, 255};
  EXPECT_EQ(opus_packet_frames(truncated_pad, 3, sizes, &off), OPUS_INVALID_PACKET);
  // Two constant-size frames cannot share 3 bytes.
  u8 cbr_uneven[5] = {0xE3, 0x02, 1, 2, 3};
  EXPECT_EQ(opus_packet_frames(cbr_uneven, 5, sizes, &off), OPUS_INVALID_PACKET);
  // A negative length is a caller's error, while an empty packet is a malformed one, as it lacks
  // even the TOC.
  EXPECT_EQ(opus_packet_frames(c1, -1, sizes, &off), OPUS_BAD_ARG);
  EXPECT_EQ(opus_packet_frames(c1, 0, sizes, &off), OPUS_INVALID_PACKET);
  // One byte more than the 1275 a single frame may have.
  std::vector<u8> big(1 + 1276, 1);
  big[0] = 0xF8;
  EXPECT_EQ(opus_packet_frames(big.data(), (int)big.size(), sizes, &off), OPUS_INVALID_PACKET);
  EXPECT_EQ(opus_decode_f32(dec.d, c1, -1, pcm.data(), 960), OPUS_BAD_ARG);
  // Capacities.
  u8 toc20[1] = {0xF8};
  EXPECT_EQ(opus_decode_f32(dec.d, p48.data(), (int)p48.size(), pcm.data(), 100), OPUS_BUFFER_TOO_SMALL);
  // Concealment works in steps of 120 samples: 100 holds none and is a bad argument, zero or less
  // is reported as too small, and 1000 is cut to 8 x 120 = 960.
  EXPECT_EQ(opus_decode_f32(dec.d, nullptr, 0, pcm.data(), 100), OPUS_BAD_ARG);
  EXPECT_EQ(opus_decode_f32(dec.d, nullptr, 0, pcm.data(), 0), OPUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(opus_decode_f32(dec.d, nullptr, 0, pcm.data(), -120), OPUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(opus_decode_f32(dec.d, nullptr, 0, pcm.data(), 1000), 960);
  // A packet of just the TOC has an empty frame, yet it still yields the duration the TOC names:
  // 960 samples here, 120 for 0xE0.
  EXPECT_EQ(opus_decode_f32(dec.d, toc20, 1, pcm.data(), 960), 960);
  u8 toc25[1] = {0xE0};
  EXPECT_EQ(opus_decode_f32(dec.d, toc25, 1, pcm.data(), 960), 120);
  EXPECT_EQ(opus_toc_frame_samples(0xF8, 48000), 960);
  EXPECT_EQ(opus_toc_frame_samples(0xE0, 48000), 120);
}

// Concealment before any decoded frame writes silence and leaves the state alone.
TEST(OpusDecoderApi, ConcealBeforeFirstFrameIsSilence) {
  Dec dec(2), fresh(2);
  // Starts at 1 so that the zeros checked below must have been written by the decoder.
  std::vector<float> pcm(1920, 1.f);
  EXPECT_EQ(opus_decode_f32(dec.d, nullptr, 0, pcm.data(), 960), 960);
  for (float v : pcm) ASSERT_EQ(v, 0.f);
  // An empty stereo frame must behave like a loss request here and leave the state as created.
  u8 toc[1] = {0xFC};
  EXPECT_EQ(opus_decode_f32(dec.d, toc, 1, pcm.data(), 960), 960);
  EXPECT_EQ(memcmp(dec.d->celt.state, fresh.d->celt.state, sizeof(f32) * CELT_STATE_FLOATS(2)), 0);
  EXPECT_EQ(dec.d->celt.last_frame_kind, CELT_FRAME_NONE);
  EXPECT_EQ(dec.d->celt.loss_duration, 0);
}

TEST(OpusDecoderApi, ChannelMappingAndBandwidth) {
  // A mono packet on a stereo decoder: the same signal in both channels.
  std::vector<OpusTestPacket> mono = peer_encode(desc(480, 1, PEER_BW_FB, 60), 1);
  Dec st(2);
  std::vector<float> pcm(1920);
  for (const OpusTestPacket& p : mono) {
    ASSERT_EQ(decode(st.d, p, pcm.data(), 960), 480);
    for (int i = 0; i < 480; i++) ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]);
  }
  // A wideband packet decodes with 17 bands: bands 17..20 stay silent.
  std::vector<OpusTestPacket> wb = peer_encode(desc(960, 1, PEER_BW_WB, 200), 2);
  Dec d(1);
  for (const OpusTestPacket& p : wb) {
    // For a CELT packet these two TOC bits hold the bandwidth, 1 being wideband; this makes sure
    // libopus really coded what the band checks below depend on.
    ASSERT_EQ(p.bytes[0] >> 5 & 3, 1);
    ASSERT_EQ(decode(d.d, p, pcm.data(), 960), 960);
    EXPECT_EQ(d.d->celt.end_band, 17);
    const f32* bl = celt_band_log(&d.d->celt);
    for (int i = 17; i < 21; i++) EXPECT_EQ(bl[i], 0.f);
  }
  // 10 ms packets, then a loss concealed with room for 960: two 480-sample pieces, the same as
  // two requests of 480.
  std::vector<OpusTestPacket> p10 = peer_encode(desc(480, 1, PEER_BW_FB, 40), 4);
  // Both decoders get the same packets first, so any difference afterwards can come only from how
  // the loss was requested.
  Dec once(1), twice(1);
  std::vector<float> pcm2(960);
  for (const OpusTestPacket& p : p10) {
    ASSERT_EQ(decode(once.d, p, pcm.data(), 960), 480);
    ASSERT_EQ(decode(twice.d, p, pcm2.data(), 960), 480);
  }
  EXPECT_EQ(opus_decode_f32(once.d, nullptr, 0, pcm.data(), 960), 960);
  EXPECT_EQ(opus_decode_f32(twice.d, nullptr, 0, pcm2.data(), 480), 480);
  EXPECT_EQ(opus_decode_f32(twice.d, nullptr, 0, pcm2.data() + 480, 480), 480);
  // Counted in units of 120 samples: 960 / 120 = 8, though the loss was made in two pieces.
  EXPECT_EQ(once.d->celt.loss_duration, 8);
  for (int i = 0; i < 960; i++) ASSERT_EQ(pcm[i], pcm2[i]) << i;
}

// The mode switches of the concealment.
TEST(OpusDecoderApi, ConcealmentModes) {
  std::vector<OpusTestPacket> p20 = peer_encode(desc(960, 1, PEER_BW_FB, 400), 5);
  Dec d(1);
  std::vector<float> pcm(960);
  CeltDecoderState* st = &d.d->celt;
  size_t next = 0;
  // Steps through the 20 encoded packets and wraps around, so a test may ask for any number of
  // good frames. A failed ASSERT leaves only the lambda, not the test.
  auto good = [&]() { ASSERT_EQ(decode(d.d, p20[next++ % p20.size()], pcm.data(), 960), 960); };
  auto lose = [&]() { ASSERT_EQ(opus_decode_f32(d.d, nullptr, 0, pcm.data(), 960), 960); };
  good();
  good();
  // Five lost 20 ms frames are periodic (40 units); the sixth is noise.
  for (int i = 0; i < 5; i++) {
    lose();
    EXPECT_EQ(st->last_frame_kind, CELT_FRAME_PERIODIC) << i;
    // The fold is still owed after each periodic frame; switching to noise settles it, as the
    // checks after the sixth loss show.
    EXPECT_EQ(st->fold_pending, 1);
  }
  lose();
  EXPECT_EQ(st->last_frame_kind, CELT_FRAME_NOISE);
  EXPECT_EQ(st->fold_pending, 0);
  // After a noise concealment one good frame is not enough for periodic concealment; two are.
  good();
  lose();
  EXPECT_EQ(st->last_frame_kind, CELT_FRAME_NOISE);
  good();
  good();
  lose();
  EXPECT_EQ(st->last_frame_kind, CELT_FRAME_PERIODIC);
  // The fold of a periodic concealment runs with the next frame, which clears it.
  good();
  EXPECT_EQ(st->fold_pending, 0);
  EXPECT_EQ(st->last_frame_kind, CELT_FRAME_DECODED);
  good();
  // Noise concealment never raises a band's energy above the last frame's.
  for (int i = 0; i < 8; i++) lose();
  std::vector<f32> before(celt_band_log(st), celt_band_log(st) + 21);
  for (int i = 0; i < 4; i++) {
    lose();
    EXPECT_EQ(st->last_frame_kind, CELT_FRAME_NOISE);
    for (int b = 0; b < 21; b++) EXPECT_LE(celt_band_log(st)[b], before[b]);
    // Moves the reference on, so each frame is held against the one just before it, not against
    // the first.
    before.assign(celt_band_log(st), celt_band_log(st) + 21);
  }
  // The loss counter saturates at 10000.
  for (int i = 0; i < 1300; i++) lose();
  EXPECT_EQ(st->loss_duration, CELT_LOSS_CAP);
  good();
  EXPECT_EQ(st->loss_duration, 0);
  for (float v : pcm) ASSERT_TRUE(std::isfinite(v));
}

// Shows that the switch depends on lost time, not on the number of calls: 40 frames of one unit
// last as long as the five 20 ms frames of the previous test.
TEST(OpusDecoderApi, ConcealmentSwitchesAfter40ShortFrames) {
  std::vector<OpusTestPacket> p = peer_encode(desc(120, 2, PEER_BW_FB, 100), 6);
  Dec d(2);
  std::vector<float> pcm(240);
  for (int i = 0; i < 8; i++) ASSERT_EQ(decode(d.d, p[i], pcm.data(), 120), 120);
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(opus_decode_f32(d.d, nullptr, 0, pcm.data(), 120), 120);
    ASSERT_EQ(d.d->celt.last_frame_kind, CELT_FRAME_PERIODIC) << i;
  }
  // The 41st loss starts with 40 units already counted, which ends the periodic stage.
  ASSERT_EQ(opus_decode_f32(d.d, nullptr, 0, pcm.data(), 120), 120);
  EXPECT_EQ(d.d->celt.last_frame_kind, CELT_FRAME_NOISE);
  EXPECT_EQ(d.d->celt.loss_duration, 41);
}
