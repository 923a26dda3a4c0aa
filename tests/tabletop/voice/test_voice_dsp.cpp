// The capture processing against numpy and scipy (the FFT, the 85 Hz high-pass, the noise
// estimate's first blocks and the whole suppression chain against a float64 model), and its
// pass-through delay, soft limiter and gate release worked out from their formulas.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "tabletop/voice/voice_dsp.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

struct DspFixture : ::testing::Test {
  VoiceTestArena mem;
  VoiceDsp dsp;
  void SetUp() override { ASSERT_TRUE(voice_dsp_init(&dsp, &mem.allocator)); }
};

// A voiced sound: a 140 Hz harmonic series with a slow vibrato, amplitude a.
f32 voiced(u32 i, f32 a) {
  f64 t = i / 48000.0;
  f64 phase = 2 * M_PI * (140.0 * t + 0.8 * sin(2 * M_PI * 4.0 * t));
  f64 s = 0;
  for (int h = 1; h <= 12; ++h) s += sin(h * phase) / h;
  return (f32)(a * s * 0.5);
}

TEST_F(DspFixture, AgreesWithNumpyAndScipy) {
  VoiceReference ref;
  VoiceNoise rng{7};
  // The FFT and its inverse on one random complex block.
  std::vector<f32> re(512), im(512), ore(512), oim(512);
  for (u32 i = 0; i < 512; ++i) re[i] = rng.next(), im[i] = rng.next();
  ref.add("fft_in_re", re.data(), 512);
  ref.add("fft_in_im", im.data(), 512);
  ore = re, oim = im;
  voice_fft_512(&dsp, ore.data(), oim.data(), false);
  ref.add("fft_out_re", ore.data(), 512);
  ref.add("fft_out_im", oim.data(), 512);
  ore = re, oim = im;
  voice_fft_512(&dsp, ore.data(), oim.data(), true);
  ref.add("ifft_out_re", ore.data(), 512);
  ref.add("ifft_out_im", oim.data(), 512);

  // The high-pass on noise over a DC offset and a 40 Hz hum.
  std::vector<f32> hp(9600);
  for (u32 i = 0; i < hp.size(); ++i) hp[i] = 0.2f + 0.3f * (f32)sin(2 * M_PI * 40.0 * i / 48000.0) + 0.2f * rng.next();
  ref.add("hp_in", hp.data(), (u32)hp.size());
  voice_dsp_highpass(&dsp, hp.data(), (u32)hp.size());
  ref.add("hp_out", hp.data(), (u32)hp.size());

  // The noise estimate over the first 20 blocks (suppression off: no high-pass in front).
  voice_dsp_reset(&dsp);
  std::vector<f32> noise(20 * 256);
  for (f32& x : noise) x = 0.05f * rng.next();
  ref.add("noise_in", noise.data(), (u32)noise.size());
  std::vector<f32> work = noise;
  voice_dsp_process(&dsp, work.data(), (u32)work.size(), false, false);
  EXPECT_EQ(dsp.blocks, 20u);
  ref.add("noise_out", dsp.noise, VOICE_BINS);

  // The whole suppression chain: noise, then speech over the noise, then noise again.
  voice_dsp_reset(&dsp);
  std::vector<f32> chain(48000 * 2);
  for (u32 i = 0; i < chain.size(); ++i) {
    f32 x = 0.004f * rng.next();
    if (i >= 24000 && i < 62400) x += voiced(i, 0.25f);
    chain[i] = x;
  }
  ref.add("chain_in", chain.data(), (u32)chain.size());
  u32 speech_blocks = 0, blocks_seen = 0;
  for (u32 i = 0; i < chain.size(); i += 960) {
    voice_dsp_process(&dsp, chain.data() + i, 960, true, false);
    speech_blocks += dsp.speech;
    blocks_seen += 1;
  }
  ref.add("chain_out", chain.data(), (u32)chain.size());
  EXPECT_GT(speech_blocks, 10u);
  EXPECT_LT(speech_blocks, blocks_seen);

  auto r = ref.run();
  ASSERT_EQ(r.count("chain_max"), 1u) << "voice_reference.py gave no figures";
  EXPECT_NEAR(r["butter_b0"], VOICE_HP_B0, 1e-6);
  EXPECT_NEAR(r["butter_b1"], VOICE_HP_B1, 1e-6);
  EXPECT_NEAR(r["butter_b2"], VOICE_HP_B2, 1e-6);
  EXPECT_NEAR(r["butter_a1"], VOICE_HP_A1, 1e-6);
  EXPECT_NEAR(r["butter_a2"], VOICE_HP_A2, 1e-6);
  EXPECT_LT(r["fft_rel"], 1e-5);
  EXPECT_LT(r["ifft_rel"], 1e-5);
  EXPECT_LT(r["hp_max"], 1e-4);
  EXPECT_LT(r["noise20_rel"], 1e-4);
  EXPECT_LT(r["chain_max"], 2e-3);
}

// Without suppression and gain every bin passes at gain 1 and the squared windows add to one, so
// once the gate has opened the output is the input delayed by the 256 queued samples of silence
// plus the 256-sample analysis hop.
TEST_F(DspFixture, PassThroughIsADelayedCopy) {
  VoiceNoise rng{3};
  std::vector<f32> in(48000), out(48000);
  for (f32& x : in) x = 0.6f * rng.next();
  out = in;
  for (u32 i = 0; i < out.size(); i += 960) voice_dsp_process(&dsp, out.data() + i, 960, false, false);
  const u32 delay = 512;
  for (u32 i = 0; i < delay; ++i) ASSERT_LT(fabsf(out[i]), 1e-6f) << i;
  f32 worst = 0;
  for (u32 i = 48000 / 4; i < out.size(); ++i) worst = fmaxf(worst, fabsf(out[i] - in[i - delay]));
  EXPECT_LT(worst, 1e-5f);
  EXPECT_EQ(dsp.gate, 1.0f);
}

TEST(VoiceDsp, SoftLimiter) {
  struct Case {
    f32 in, out, tolerance;
  } cases[] = {{0.5f, 0.5f, 0}, {0.85f, 0.85f, 0}, {-0.85f, -0.85f, 0}, {1.2f, 0.948f, 5e-4f},
               {-1.2f, -0.948f, 5e-4f}, {1000.0f, 0.99f, 1e-3f}};
  for (const Case& c : cases) EXPECT_NEAR(voice_soft_limit(c.in), c.out, c.tolerance) << c.in;
  EXPECT_LE(voice_soft_limit(1e6f), 0.99f);
}

// After speech the gate closes by 6 % a block and snaps to 0 below 0.002: about 100 blocks.
TEST_F(DspFixture, GateReleasesOverAHundredBlocks) {
  std::vector<f32> frame(256);
  u32 n = 0;
  for (int b = 0; b < 40; ++b) {
    for (f32& x : frame) x = voiced(n++, 0.3f);
    voice_dsp_process(&dsp, frame.data(), 256, true, false);
  }
  ASSERT_EQ(dsp.speech, 1u);
  ASSERT_GT(dsp.gate, 0.99f);
  std::fill(frame.begin(), frame.end(), 0.0f);
  u32 closed_after = 0, since_speech = 0;
  f32 last = dsp.gate;
  for (int b = 0; b < 200 && !closed_after; ++b) {
    voice_dsp_process(&dsp, frame.data(), 256, true, false);
    if (dsp.speech) {
      since_speech = 0;
      last = dsp.gate;
      continue;
    }
    since_speech += 1;
    if (dsp.gate == 0) {
      closed_after = since_speech;
      EXPECT_LT(last * 0.94f, 0.002f + 1e-6f);
    } else {
      EXPECT_NEAR(dsp.gate, last * 0.94f, 1e-6f);
    }
    last = dsp.gate;
  }
  EXPECT_GE(closed_after, 98u);
  EXPECT_LE(closed_after, 103u);
}

TEST_F(DspFixture, ResetRestoresTheStart) {
  std::vector<f32> frame(960);
  VoiceNoise rng{9};
  for (f32& x : frame) x = 0.5f * rng.next();
  voice_dsp_process(&dsp, frame.data(), 960, true, true);
  voice_dsp_reset(&dsp);
  EXPECT_EQ(dsp.out_count, 256u);
  EXPECT_EQ(dsp.in_fill, 0u);
  EXPECT_EQ(dsp.blocks, 0u);
  EXPECT_EQ(dsp.gate, 0.0f);
  for (u32 k = 0; k < VOICE_BINS; ++k) {
    ASSERT_EQ(dsp.noise[k], 1e-6f);
    ASSERT_EQ(dsp.prev_gain[k], 1.0f);
    ASSERT_EQ(dsp.prev_snr[k], 1.0f);
  }
  EXPECT_EQ(dsp.agc.gain, 1.0f);
  EXPECT_EQ(dsp.agc.target_level, 0.14f);
  EXPECT_EQ(dsp.agc.max_gain, 4.5f);
}

}  // namespace
