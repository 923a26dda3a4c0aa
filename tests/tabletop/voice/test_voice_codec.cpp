// The voice codec path against libopus 1.3.1: every voice packet our encoder writes decodes in
// libopus to one 20 ms frame, libopus's CELT-only packets at 48 kbit/s decode in ours, and
// espeak-ng speech over sox's pink noise through the processing and our codec keeps its segmental
// SNR within 1 dB of libopus's own encode and decode at the same settings.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/codec/opus/opus_decoder.h"
#include "lib/codec/opus/opus_encoder.h"
#include "tabletop/voice/tt_voice.h"
#include "tabletop/voice/voice_dsp.h"
#include "tabletop/voice/voice_opus_peer.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

// Gives an empty vector both when the file cannot be opened and when it holds nothing, so the
// caller needs only one check for either case. Bytes are taken as native 32-bit floats, the raw
// format sox is asked for below.
std::vector<f32> read_f32(const std::string& path) {
  std::vector<f32> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  f32 buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(f32), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Speech from espeak-ng at 48000 samples per second with pink noise from sox mixed in.
std::vector<f32> noisy_speech() {
  char dir[] = "/tmp/qx_voice_codec_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so dir has to be a writable array and not a
  // pointer to a literal.
  if (!mkdtemp(dir)) return {};
  std::string d = dir;
  std::string cmd = "espeak-ng -w " + d + "/s.wav \"The players gather round the table and roll the dice for the " +
                    "first turn of the evening.\" && sox " + d + "/s.wav -r 48000 -c 1 -b 32 -e floating-point -t raw " +
                    d + "/s.f32 && sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw " + d +
                    "/n.f32 synth 8 pinknoise vol 0.02";
  // The three commands are joined with &&, so a failure in any of them, such as a tool not
  // installed, makes the status non-zero.
  if (system(cmd.c_str()) != 0) return {};
  std::vector<f32> s = read_f32(d + "/s.f32"), n = read_f32(d + "/n.f32");
  system(("rm -rf " + d).c_str());
  // The mixing loop indexes the noise by the length of the speech, so the 8 seconds of noise
  // (384000 samples) must cover it.
  if (s.empty() || n.size() < s.size()) return {};
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * s[i] + n[i];
  // Cuts the tail to whole 960-sample frames, since the test walks this buffer in steps of 960
  // without a bounds check: 100000 samples become 104 frames, 99840 samples.
  s.resize(s.size() / 960 * 960);
  return s;
}

// Mean over 20 ms segments holding signal of 10 log10(signal / error), each clamped to -10..35 dB,
// at the delay (0..480 samples) that scores best.
f64 segmental_snr(const std::vector<f32>& ref, const std::vector<f32>& out) {
  f64 best = -1e9;
  // A codec returns its output late, and the two codecs need not be equally late, so each output
  // is scored at its own best shift.
  for (size_t delay = 0; delay <= 480; delay += 1) {
    f64 sum = 0;
    u32 segments = 0;
    // The output must hold delay samples beyond the segment. With buffers of equal length, any
    // delay above 0 therefore leaves out the last segment.
    for (size_t s = 0; s + 960 + delay <= out.size() && s + 960 <= ref.size(); s += 960) {
      f64 e = 0, r = 0;
      for (size_t i = s; i < s + 960; ++i) {
        f64 d = (f64)out[i + delay] - ref[i];
        e += d * d;
        r += (f64)ref[i] * ref[i];
      }
      // Skips segments whose mean square is below 1e-6 (an RMS of 0.001), where the ratio would
      // say little about the speech.
      if (r < 960 * 1e-6) continue;
      // The floor on the error avoids dividing by zero for an exact copy, which then clamps to 35.
      // A signal energy of 9.6 against an error of 0.96 gives 10 dB.
      f64 v = 10 * log10(r / (e > 1e-20 ? e : 1e-20));
      sum += v < -10 ? -10 : (v > 35 ? 35 : v);
      segments += 1;
    }
    if (segments && sum / segments > best) best = sum / segments;
  }
  return best;
}

TEST(VoiceCodec, PacketsCrossBothWaysWithLibopus) {
  VoiceTestArena mem;
  OpusEncoderDesc d = {1, 48000, 6, 1};
  OpusEncoder* ours_enc = opus_encoder_create(&d, &mem.allocator);
  OpusDecoder* ours_dec = opus_decoder_create(1, &mem.allocator);
  void* lib_enc = voice_peer_encoder_new(48000, 6);
  void* lib_dec = voice_peer_decoder_new();
  ASSERT_TRUE(ours_enc && ours_dec && lib_enc && lib_dec);
  VoiceNoise rng{5};
  // Room for 120 ms, the longest an Opus packet can last, so a packet of the wrong duration shows
  // up as a wrong sample count.
  std::vector<f32> pcm(960), out(960 * 6);
  u8 packet[1275];
  for (u32 f = 0; f < 150; ++f) {
    for (u32 i = 0; i < 960; ++i) {
      f64 t = (f * 960 + i) / 48000.0;
      f32 tone = (f32)(0.3 * sin(2 * M_PI * (180 + 40 * (f % 7)) * t));
      // Frames 0 to 2 of every ten have no tone, and the noise scale cycles through 0, 0.01 and
      // 0.02. Frame 0 is digital silence, frame 10 noise alone and frame 3 tone alone.
      pcm[i] = (f % 10 < 3 ? 0.0f : tone) + 0.01f * rng.next() * (f32)(f % 3);
    }
    i32 n = opus_encode_f32(ours_enc, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 1275);
    EXPECT_EQ(voice_peer_decode(lib_dec, packet, n, out.data(), 960 * 6), 960) << f;
    // The same buffer is reused, which works because libopus has already decoded our packet from
    // it.
    n = voice_peer_encode(lib_enc, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    EXPECT_EQ(opus_decode_f32(ours_dec, packet, n, out.data(), 960 * 6), 960) << f;
    // Conceals a lost frame after frames 0, 17, 34 and so on; the following packets must still
    // decode from the state this leaves.
    if (f % 17 == 0) { EXPECT_EQ(opus_decode_f32(ours_dec, nullptr, 0, out.data(), 960), 960); }  // concealment
  }
  opus_encoder_destroy(ours_enc);
  opus_decoder_destroy(ours_dec);
  voice_peer_encoder_free(lib_enc);
  voice_peer_decoder_free(lib_dec);
}

TEST(VoiceCodec, SpeechQualityBesideLibopus) {
  std::vector<f32> input = noisy_speech();
  ASSERT_GT(input.size(), 48000u) << "espeak-ng or sox failed";
  VoiceTestArena mem;
  VoiceDsp dsp;
  ASSERT_TRUE(voice_dsp_init(&dsp, &mem.allocator));
  std::vector<f32> processed = input;
  // Runs in place and in order, as the processing keeps state between frames. The result is the
  // reference for both codecs, so what the processing changes does not count as codec error.
  for (size_t i = 0; i < processed.size(); i += 960) voice_dsp_process(&dsp, processed.data() + i, 960, true, true);

  OpusEncoderDesc d = {1, 48000, 6, 1};
  OpusEncoder* ours_enc = opus_encoder_create(&d, &mem.allocator);
  OpusDecoder* ours_dec = opus_decoder_create(1, &mem.allocator);
  void* lib_enc = voice_peer_encoder_new(48000, 6);
  void* lib_dec = voice_peer_decoder_new();
  ASSERT_TRUE(ours_enc && ours_dec && lib_enc && lib_dec);
  std::vector<f32> ours(processed.size()), lib(processed.size());
  u8 packet[1275];
  for (size_t i = 0; i < processed.size(); i += 960) {
    i32 n = opus_encode_f32(ours_enc, processed.data() + i, 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    // Each frame is stored at its input's index, so the codec's delay stays in the output as a
    // shift for segmental_snr to find.
    ASSERT_EQ(opus_decode_f32(ours_dec, packet, n, ours.data() + i, 960), 960);
    n = voice_peer_encode(lib_enc, processed.data() + i, 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    ASSERT_EQ(voice_peer_decode(lib_dec, packet, n, lib.data() + i, 960), 960);
  }
  f64 snr_ours = segmental_snr(processed, ours), snr_lib = segmental_snr(processed, lib);
  printf("segmental SNR: ours %.2f dB, libopus %.2f dB\n", snr_ours, snr_lib);
  // An absolute floor, so the comparison below cannot pass just because both codecs score badly.
  EXPECT_GT(snr_lib, 5.0);
  EXPECT_GE(snr_ours, snr_lib - 1.0);
  opus_encoder_destroy(ours_enc);
  opus_decoder_destroy(ours_dec);
  voice_peer_encoder_free(lib_enc);
  voice_peer_decoder_free(lib_dec);
}

}  // namespace
