// The mixer block by block against values worked out by hand from its formulas: pan, spatial
// placement, distance laws, the soft clip, ramps on the audio clock, Catmull-Rom interpolation,
// the end-of-clip tail, voice culling, stream rings, QOA voices, captures and pacing.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/audio/audio_system.h"
#include "engine/audio/audio_test_util.h"
#include "os/audio/os_audio.h"

namespace {

// Drives the mixer directly and compares single samples with values computed here. The fixture
// brings up a system on the null output; a test then makes a source, plays it as a voice and calls
// audio_mix with the seconds that pass and the frames to mix. Results are interleaved stereo, so
// frame i starts at index 2 * i: bus_buffers hold them before the soft clip, output_buffer after
// it. clip_out repeats that last stage: a cubic that meets its flat limit at 1.65 (0.87 * 1.65 -
// 0.1 * 1.65^3 = 0.9862875), then a factor of 0.95.
f32 clip_out(f32 x) {
  f32 y = x <= -1.65f ? -0.9862875f : (x >= 1.65f ? 0.9862875f : 0.87f * x - 0.1f * x * x * x);
  return 0.95f * y;
}

struct MixFixture : ::testing::Test {
  AudioTestArena mem;
  AudioSystem sys;
  std::vector<i16> dc;
  void SetUp() override {
    // Has to be set before the system is created, since creating it is what brings the output up.
    setenv("QX_AUDIO", "null", 1);
    audio_system_create(&sys, &mem.allocator, nullptr);
  }
  void TearDown() override {
    // The system goes first, while the arena in `mem` that it was created on still exists.
    audio_system_destroy(&sys);
    os_audio_stop();
    unsetenv("QX_AUDIO");
  }
  // `s` counts samples over all channels, so it is divided to get frames. Tests pass temporary
  // vectors, so the source may not depend on `s` once this returns. The id carries the creator's
  // own reference.
  u64 pcm(const std::vector<i16>& s, u32 channels = 1, u32 rate = 44100) {
    AudioPcmClip c = {};
    c.channels = (u16)channels;
    c.sample_rate = rate;
    c.bits_per_sample = 16;
    c.samples = (const u8*)s.data();
    c.frames = (u32)(s.size() / channels);
    return audio_source_create_pcm(&sys, &c, nullptr);
  }
  // Looks the voice up afresh and gives null once it has been released, so tests call it again
  // after a mix instead of keeping the pointer.
  AudioVoice* voice(u64 v) { return handle_array_get(&sys.voices, v); }
};

}  // namespace

TEST_F(MixFixture, PanSpatialAndDistanceLaws) {
  u64 src = pcm(std::vector<i16>(4096, 16384));  // 0.5 everywhere
  const f32 ahead[3] = {0, 0, -3}, side[3] = {3, 0, 0}, at[3] = {0, 0, 0};
  struct Case {
    const char* name;
    f32 pan;
    u32 spatial, atten;
    f32 pos[3];
    f32 left, right;  // expected channel gains before the clip
  };
  // The expected gains assume a minimum distance of 5 and a maximum of 100, which the play
  // parameters leave at their defaults. At distance 50 a common fade of 1 - 50/100 = 0.5
  // multiplies the law's own factor: 5/50 = 0.1 for inverse, giving 0.05, and 1 - 45/95 = 0.526
  // for linear, giving 0.263.
  f32 inv_between = (1 - 50.0f / 100) * (5.0f / 50);
  f32 lin_between = (1 - 50.0f / 100) * (1 - 45.0f / 95);
  // At or inside the minimum distance the law's own factor is 1, which leaves the fade alone: 0.95
  // at 5 and 0.98 at 2.
  f32 at_min = 1 - 5.0f / 100;
  f32 near = 1 - 2.0f / 100;
  // Centre pan gives each channel 0.7071, so the summed power equals that of one side alone. A
  // spatial source straight ahead gives 0.6 to both channels, and one at the listener gives 1.0 to
  // both. Without attenuation even distance 100 changes nothing.
  Case cases[] = {
      {"pan left", -1, 0, 0, {0, 0, 0}, 1.0f, 0.0f},
      {"pan centre", 0, 0, 0, {0, 0, 0}, 0.70710678f, 0.70710678f},
      {"pan right", 1, 0, 0, {0, 0, 0}, 0.0f, 1.0f},
      {"ahead", 0, 1, AUDIO_ATTEN_NONE, {ahead[0], ahead[1], ahead[2]}, 0.6f, 0.6f},
      {"right side", 0, 1, AUDIO_ATTEN_NONE, {side[0], side[1], side[2]}, 0.2f, 1.0f},
      {"at listener", 0, 1, AUDIO_ATTEN_INVERSE, {at[0], at[1], at[2]}, 1.0f, 1.0f},
      {"inverse at min", 0, 1, AUDIO_ATTEN_INVERSE, {0, 0, -5}, 0.6f * at_min, 0.6f * at_min},
      {"inverse nearer than min", 0, 1, AUDIO_ATTEN_INVERSE, {0, 0, -2}, 0.6f * near, 0.6f * near},
      {"inverse between", 0, 1, AUDIO_ATTEN_INVERSE, {0, 0, -50}, 0.6f * inv_between, 0.6f * inv_between},
      {"linear between", 0, 1, AUDIO_ATTEN_LINEAR, {0, 0, -50}, 0.6f * lin_between, 0.6f * lin_between},
      {"exp between", 0, 1, AUDIO_ATTEN_EXP, {0, 0, -50}, 0.6f * inv_between, 0.6f * inv_between},
      {"inverse at max", 0, 1, AUDIO_ATTEN_INVERSE, {0, 0, -100}, 0, 0},
      {"linear at max", 0, 1, AUDIO_ATTEN_LINEAR, {0, 0, -100}, 0, 0},
      {"exp at max", 0, 1, AUDIO_ATTEN_EXP, {0, 0, -100}, 0, 0},
      {"none at max", 0, 1, AUDIO_ATTEN_NONE, {0, 0, -100}, 0.6f, 0.6f},
  };
  for (const Case& c : cases) {
    AudioPlayParams p = {};
    p.pan = c.pan;
    p.spatial = c.spatial;
    p.atten = c.atten;
    memcpy(p.position, c.pos, 12);
    u64 v = audio_play(&sys, src, &p);
    ASSERT_NE(v, 0u);
    audio_mix(&sys, 0, 64);
    EXPECT_NEAR(sys.output_buffer[0], clip_out(0.5f * c.left), 1e-6) << c.name;
    EXPECT_NEAR(sys.output_buffer[1], clip_out(0.5f * c.right), 1e-6) << c.name;
    // Index 126 is the left sample of frame 63, the block's last: the gain holds from the first
    // frame on and does not ramp up.
    EXPECT_NEAR(sys.output_buffer[126], clip_out(0.5f * c.left), 1e-6) << c.name;
    // Otherwise this voice would still sound in the next case and add to its levels.
    audio_voice_release(&sys, v);
  }
}

TEST_F(MixFixture, SoftClipLimitsAFullScaleSignalAtMasterGainTwo) {
  // Interleaved stereo: the left channel stays at the positive limit and the right one at the
  // negative.
  std::vector<i16> s = {32767, -32768, 32767, -32768};
  u64 src = pcm(s, 2);
  AudioPlayParams p = {};
  p.spatial = 1;  // at the listener: both channels at full level
  p.loop = 1;
  audio_play(&sys, src, &p);
  // Doubles a level of about 1.0 to 2.0, past the 1.65 knee, so the output sits at 0.9862875 *
  // 0.95 = 0.93697.
  audio_set_bus_gain(&sys, AUDIO_BUS_MASTER, 2.0f);
  audio_mix(&sys, 0, 8);
  EXPECT_NEAR(sys.output_buffer[0], 0.93697f, 1e-5);
  EXPECT_NEAR(sys.output_buffer[1], -0.93697f, 1e-5);
  for (u32 i = 0; i < 16; ++i) EXPECT_LE(fabsf(sys.output_buffer[i]), 0.9369732f);
  audio_set_bus_gain(&sys, 9, 3.0f);  // out of range: ignored
  EXPECT_EQ(sys.bus_gain[AUDIO_BUS_MASTER], 2.0f);
  AudioPlayParams bad = {};
  // One past the last bus; the play call returns 0 and logs the range.
  bad.bus = 6;
  EXPECT_EQ(audio_play(&sys, src, &bad), 0u);
  EXPECT_TRUE(audio_log_has("audio: bus 6 out of range (0..5)"));
}

TEST_F(MixFixture, FadeInAndStopFollowTheAudioClock) {
  u64 src = pcm(std::vector<i16>(44100, 16384));
  AudioPlayParams p = {};
  p.volume = 0.8f;
  p.fade_in = 1.0f;
  p.loop = 1;
  u64 v = audio_play(&sys, src, &p);
  EXPECT_EQ(voice(v)->volume, 0.0f);
  // Ramps follow the seconds passed in, not the 32 frames mixed: a quarter of the one-second fade
  // gives 0.8 * 0.25 = 0.2. The next half second reaches 0.6, and the one after it overshoots the
  // end and is held at 0.8.
  audio_mix(&sys, 0.25f, 32);
  EXPECT_NEAR(voice(v)->volume, 0.2f, 1e-6);
  // Within a block the channel gain moves to its target in equal steps, so frame 0 of 32 already
  // has 1/32 of it.
  EXPECT_EQ(sys.output_buffer[0], clip_out(0.5f * voice(v)->target_left / 32));  // the first block starts from silence
  audio_mix(&sys, 0.5f, 32);
  EXPECT_NEAR(voice(v)->volume, 0.6f, 1e-6);
  audio_mix(&sys, 0.5f, 32);
  EXPECT_NEAR(voice(v)->volume, 0.8f, 1e-6);
  EXPECT_FALSE(voice(v)->volume_ramp.active);

  audio_voice_stop(&sys, v, 1.0f);
  audio_mix(&sys, 0.25f, 32);
  // Volume, the three quarters left of the one-second stop fade, and centre pan multiply to about
  // 0.424.
  f32 level = 0.8f * 0.75f * 0.70710678f;
  EXPECT_NEAR(voice(v)->target_left, level, 1e-6);
  audio_voice_set_paused(&sys, v, false, 0);  // cancels the stop: plays on at full volume
  audio_mix(&sys, 0.25f, 32);
  EXPECT_NEAR(voice(v)->target_left, 0.8f * 0.70710678f, 1e-6);
  audio_voice_set_paused(&sys, v, true, 0.5f);
  audio_mix(&sys, 0.25f, 32);
  EXPECT_TRUE(audio_voice_is_playing(&sys, v));
  audio_mix(&sys, 0.25f, 32);  // the fade ends
  // The paused state is looked for one block after the fade has run out, not in the block that
  // ends it.
  audio_mix(&sys, 0.25f, 32);
  EXPECT_FALSE(audio_voice_is_playing(&sys, v));
  EXPECT_EQ(voice(v)->state, (u32)AUDIO_VOICE_PAUSED);
  audio_voice_set_paused(&sys, v, false, 0);
  audio_voice_stop(&sys, v, 0.5f);
  audio_mix(&sys, 0.25f, 32);
  EXPECT_NE(voice(v), nullptr);
  audio_mix(&sys, 0.25f, 32);  // time reaches the fade's end: released after this block
  EXPECT_EQ(voice(v), nullptr);
}

TEST_F(MixFixture, CatmullRomIsExactOnQuadraticsAndWrapsAtTheLoopPoint) {
  std::vector<i16> q(16);
  // The largest value is 15 * 15 * 100 = 22500, which still fits 16 bits. A Catmull-Rom curve
  // reproduces a quadratic exactly, so position 5.5 must give 3025 / 32768.
  for (u32 i = 0; i < 16; ++i) q[i] = (i16)(i * i * 100);
  for (f32 f : {0.0f, 0.25f, 0.5f, 0.75f}) {
    f32 x = 5 + f;
    EXPECT_NEAR(audio_sample_cubic(q.data(), 1, 16, 5, f, 0, false), x * x * 100 / 32768.0f, 1e-6) << f;
  }
  std::vector<i16> s = {1000, -2000, 3000, 500, -700, 1200, 2500, -3000};
  // The expected spline through p1 and p2, with p0 and p3 as outer neighbours; f = 0 returns p1
  // itself.
  auto cr = [](f32 p0, f32 p1, f32 p2, f32 p3, f32 f) {
    return p1 + f * (0.5f * (p2 - p0) + f * ((p0 - 2.5f * p1 + 2 * p2 - 0.5f * p3) + f * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
  };
  const f32 k = 1 / 32768.0f;
  // Between the last sample and the loop point the neighbours are samples 6, 7, 0 and 1. Without a
  // loop, as in the next check, the last sample stands in for both missing ones.
  EXPECT_NEAR(audio_sample_cubic(s.data(), 1, 8, 7, 0.3f, 0, true), cr(2500 * k, -3000 * k, 1000 * k, -2000 * k, 0.3f), 1e-6);
  EXPECT_NEAR(audio_sample_cubic(s.data(), 1, 8, 7, 0.3f, 0, false), cr(2500 * k, -3000 * k, -3000 * k, -3000 * k, 0.3f), 1e-6);
  EXPECT_NEAR(audio_sample_cubic(s.data(), 1, 8, 0, 0.6f, 0, true), cr(-3000 * k, 1000 * k, -2000 * k, 3000 * k, 0.6f), 1e-6);

  // A looping voice at pitch 0.5 crosses its loop point with samples from the start.
  u64 src = pcm(s);
  AudioPlayParams p = {};
  // Half a sample a frame: frame 15 reads position 7.5, between the last sample and the first, and
  // frame 16 reads 8, which is 0 again.
  p.pitch = 0.5f;
  p.loop = 1;
  p.bus = AUDIO_BUS_SFX;
  p.spatial = 1;
  audio_play(&sys, src, &p);
  audio_mix(&sys, 0, 20);
  // The bus is read because the soft clip has not touched it yet; at the listener the voice's gain
  // is 1, so samples compare directly.
  const float* bus = sys.bus_buffers[AUDIO_BUS_SFX];
  EXPECT_NEAR(bus[2 * 15], cr(2500 * k, -3000 * k, 1000 * k, -2000 * k, 0.5f), 1e-6);  // position 7.5
  EXPECT_NEAR(bus[2 * 16], 1000 * k, 1e-6);                                              // wrapped to 0
}

TEST_F(MixFixture, AClipEndsWithA112FrameTailAndIsReleased) {
  u64 src = pcm(std::vector<i16>(10, 16384));
  AudioPlayParams p = {};
  p.bus = AUDIO_BUS_SFX;
  p.spatial = 1;
  u64 v = audio_play(&sys, src, &p);
  audio_mix(&sys, 0, 200);
  const float* bus = sys.bus_buffers[AUDIO_BUS_SFX];
  EXPECT_FLOAT_EQ(bus[2 * 9], 0.5f);
  // After frame 9, the last of the clip, its value is held and shrinks by 0.94 a frame, with frame
  // 10 still at full level. 0.94^111 is about 0.00104 and 0.94^112 about 0.00098, so the 112th
  // step is the first to fall below 0.001.
  f32 g = 1.0f;
  for (u32 i = 10; i < 122; ++i) {
    EXPECT_NEAR(bus[2 * i], 0.5f * g, 1e-7) << i;
    g *= 0.94f;
  }
  EXPECT_LT(g, 0.001f);  // the decay ended with frame 121: the voice goes at the end of the block
  EXPECT_LT(bus[2 * 199], 1e-5f);
  EXPECT_EQ(voice(v), nullptr);
  EXPECT_EQ(sys.sources.count, 1u);  // the creator's reference keeps the source
}

TEST_F(MixFixture, VoiceLimitCullsTheQuietestAndTheNewestOnTies) {
  AudioSystem small;
  AudioSystemDesc d = {};
  d.voice_capacity = 64;
  d.mix_voice_limit = 32;
  // Replaces the fixture's system with a smaller one in the same variable, so pcm, voice and
  // TearDown go on working with it.
  audio_system_destroy(&sys);
  audio_system_create(&sys, &mem.allocator, &d);
  (void)small;
  u64 src = pcm(std::vector<i16>(1000, 1000));
  for (u32 mode = 0; mode < 3; ++mode) {
    std::vector<u64> v(40);
    for (u32 i = 0; i < 40; ++i) {
      AudioPlayParams p = {};
      // 7 and 40 share no factor, so (i * 7) % 40 takes each value from 0 to 39 once and the
      // volumes run from 0.10 to 0.49 without ties, in an order unrelated to age.
      p.volume = mode == 0 ? 1.0f : 0.1f + 0.01f * (f32)((i * 7) % 40);  // ties in mode 0
      p.cull = mode;
      p.loop = 1;
      v[i] = audio_play(&sys, src, &p);
    }
    audio_mix(&sys, 0, 16);  // ranks by last block's audibility: fills it in
    audio_mix(&sys, 0, 16);
    u32 culled = 0;
    for (u32 i = 0; i < 40; ++i) {
      AudioVoice* x = voice(v[i]);
      // 40 voices against a limit of 32 leave 8 to cull. With equal volumes these are the last
      // started, 32 to 39; otherwise they are the eight lowest volumes.
      bool quiet = mode == 0 ? i >= 32 : ((i * 7) % 40) < 8;
      if (!quiet) {
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->frames_advanced, 32u) << mode << " " << i;
        // Two blocks of 16 frames. A voice culled with its time kept advances just as far unheard,
        // while a frozen one stays at 0.
        continue;
      }
      ++culled;
      if (mode == AUDIO_CULL_FREEZE) { EXPECT_EQ(x->frames_advanced, 0u); }
      if (mode == AUDIO_CULL_KEEP_TIME) { EXPECT_EQ(x->frames_advanced, 32u); }
      if (mode == AUDIO_CULL_STOP) { EXPECT_EQ(x, nullptr); }  // stopped at once, released the next block
    }
    EXPECT_EQ(culled, 8u);
    // Looping voices would not end by themselves, and the next mode's 40 on top of the remaining
    // ones would exceed the capacity of 64.
    for (u32 i = 0; i < 40; ++i) audio_voice_release(&sys, v[i]);
  }
}

TEST_F(MixFixture, StreamRingsWaitResumeAndCapTheirLatency) {
  AudioStreamDesc d = {};
  d.sample_rate = 48000;
  d.channels = 1;
  d.sizing = 1;
  d.latency_seconds = 0.24f;
  u64 chat = audio_source_create_stream(&sys, &d);
  AudioSource* s = handle_array_get(&sys.sources, chat);
  // 48000 * 0.24 = 11520 frames. The ring below holds twice that plus one frame, at 2 bytes a
  // frame.
  EXPECT_EQ(s->max_queued_frames, 11520u);
  EXPECT_EQ(s->ring.size, 23041u * 2);

  AudioStreamDesc e = {};
  e.sample_rate = 44100;  // the mix rate: one ring frame per output frame
  e.ring_bytes = 2001;    // rounded down to 1,000 frames
  u64 st = audio_source_create_stream(&sys, &e);
  EXPECT_EQ(handle_array_get(&sys.sources, st)->ring.size, 2000u);
  AudioPlayParams p = {};
  p.loop = 1;
  p.bus = AUDIO_BUS_SFX;
  p.spatial = 1;
  u64 v = audio_play(&sys, st, &p);
  EXPECT_TRUE(audio_log_has("audio: loop ignored on a stream voice"));
  audio_mix(&sys, 0, 64);  // empty: silence, the voice waits
  EXPECT_EQ(sys.bus_buffers[AUDIO_BUS_SFX][0], 0.0f);
  // Only frames taken from the ring count as progress, so silence while waiting leaves this at 0.
  EXPECT_EQ(voice(v)->frames_advanced, 0u);
  std::vector<i16> ramp(300);
  for (u32 i = 0; i < 300; ++i) ramp[i] = (i16)(i * 10);
  audio_stream_push(&sys, st, ramp.data(), 2 * 100 + 1);  // the odd byte is dropped
  EXPECT_EQ(audio_stream_queued_frames(&sys, st), 100u);
  audio_mix(&sys, 0, 64);
  EXPECT_NEAR(sys.bus_buffers[AUDIO_BUS_SFX][2 * 10], 100 / 32768.0f, 1e-7);
  // 100 pushed less 64 mixed. The next block finds only these 36, the last of them sample 99 with
  // the value 990, and fills the rest with silence.
  EXPECT_EQ(audio_stream_queued_frames(&sys, st), 36u);
  audio_mix(&sys, 0, 64);  // 36 frames, then it starves and waits
  EXPECT_NEAR(sys.bus_buffers[AUDIO_BUS_SFX][2 * 35], 990 / 32768.0f, 1e-7);
  EXPECT_EQ(sys.bus_buffers[AUDIO_BUS_SFX][2 * 36], 0.0f);
  EXPECT_EQ(voice(v)->frames_advanced, 100u);
  // More than the ring holds: only the newest 999 frames stay.
  std::vector<i16> big(1500);
  for (u32 i = 0; i < 1500; ++i) big[i] = (i16)i;
  // A ring of 1000 frames holds at most 999. Of 1500 pushed the oldest 501 are lost, so the next
  // frame mixed has the value 501.
  audio_stream_push(&sys, st, big.data(), 3000);
  EXPECT_EQ(audio_stream_queued_frames(&sys, st), 999u);
  audio_mix(&sys, 0, 1);
  EXPECT_NEAR(sys.bus_buffers[AUDIO_BUS_SFX][0], 501 / 32768.0f, 1e-7);
  audio_stream_clear(&sys, st);
  EXPECT_EQ(audio_stream_queued_frames(&sys, st), 0u);

  // The latency cap drops the oldest frames after each block.
  AudioStreamDesc c = {};
  c.sample_rate = 44100;
  c.sizing = 1;
  // Chosen to give a cap of exactly 100 frames at 44100 hertz.
  c.latency_seconds = 100.0f / 44100.0f;
  u64 capped = audio_source_create_stream(&sys, &c);
  audio_play(&sys, capped, nullptr);
  audio_stream_push(&sys, capped, big.data(), 2 * 180);
  audio_mix(&sys, 0, 10);
  EXPECT_EQ(audio_stream_queued_frames(&sys, capped), 100u);
  // 180 pushed less 10 mixed leaves 170, and cutting that to 100 drops 70.
  EXPECT_EQ(handle_array_get(&sys.sources, capped)->dropped_frames, 70u);
}

TEST_F(MixFixture, QoaAndPcmVoicesMatchTheWholeDecodeAcrossFramesAndLoops) {
  std::vector<u8> f = audio_read_file(audio_data_path("sweep_mono.qoa"));
  ASSERT_FALSE(f.empty());
  u32 frames, channels, rate;
  i16* all = qoa_decode_all(f.data(), (i32)f.size(), &mem.allocator, &frames, &channels, &rate);
  ASSERT_EQ(frames, 12000u);
  // Built by hand instead of through a create call, so the fields are set here, including the
  // creator's reference. qoa_data is the address of f's bytes, which must stay in place while the
  // voice plays.
  AudioSource s = {};
  s.kind = AUDIO_SOURCE_QOA;
  s.qoa_data = f.data();
  s.qoa_size = (u32)f.size();
  s.frames = frames;
  s.sample_rate = rate;
  s.channels = channels;
  s.ready = 1;
  s.refs = 1;
  u64 qoa_src = handle_array_alloc(&sys.sources, &s);
  // The same samples as a PCM clip take the mixer's other paths (the clip's interior in chunks,
  // the general loop near the ends) and must give the same output.
  std::vector<i16> decoded(all, all + frames);
  u64 pcm_src = pcm(decoded);
  for (u64 src : {qoa_src, pcm_src})
  for (f32 pitch : {1.0f, 0.9f, 1.7f}) {
    SCOPED_TRACE(src == qoa_src ? "QOA" : "PCM");
    AudioPlayParams p = {};
    p.pitch = pitch;
    p.loop = 1;
    p.bus = AUDIO_BUS_SFX;
    p.spatial = 1;
    u64 v = audio_play(&sys, src, &p);
    // Positions are 32.32 fixed point: the upper half is the frame, the lower half the fraction,
    // so 2^31 means half a frame. Adding the voice's own step in integers keeps this position free
    // of rounding drift over the whole run.
    u64 step = voice(v)->step, pos = 0;
    // Even the slowest pitch, 0.9, covers 13500 source frames and so passes the end at 12000; 1.7
    // covers 25500 and wraps twice.
    u32 n = 15000;  // past the end: wraps to the start
    audio_mix(&sys, 0, (i32)n);
    const float* bus = sys.bus_buffers[AUDIO_BUS_SFX];
    u32 bad = 0;
    for (u32 m = 0; m < n; ++m) {
      // The expected value comes from the whole decode, with neighbours wrapped at the loop point.
      // Errors at QOA frame borders or at the loop would therefore show up as mismatches.
      f32 want = audio_sample_cubic(all, 1, frames, (i64)(pos >> 32), (f32)((f64)(u32)pos / 4294967296.0), 0, true);
      if (fabsf(bus[2 * m] - want) > 1e-6f) ++bad;
      pos += step;
      while (pos >= ((u64)frames << 32)) pos -= (u64)frames << 32;
    }
    EXPECT_EQ(bad, 0u) << pitch;
    audio_voice_release(&sys, v);
  }
}

TEST_F(MixFixture, PacingTotalsAndCaptureSlots) {
  AudioMixOutput* out = audio_system_capture_state(&sys);
  struct Case {
    u32 rate, fps, ticks;
    // 44100 / 60 is 735 and 48000 / 60 is 800. 48000 / 59 is about 813.6, so blocks switch between
    // 813 and 814, and the remainder has to carry over for 59 ticks to reach exactly 48000.
    u64 total;
  } cases[] = {{44100, 60, 60, 44100}, {48000, 60, 60, 48000}, {48000, 59, 59, 48000}};
  for (const Case& c : cases) {
    sys.sample_rate = c.rate;
    ASSERT_TRUE(audio_system_pace_begin(out, c.fps));
    u64 before = sys.frames_mixed;
    for (u32 t = 0; t < c.ticks; ++t) {
      u64 f0 = sys.frames_mixed;
      audio_system_update(&sys, 1.0f / (f32)c.fps);
      u64 block = sys.frames_mixed - f0;
      if (c.rate == 44100) { EXPECT_EQ(block, 735u); }
      if (c.fps == 59) { EXPECT_TRUE(block == 813 || block == 814) << block; }
      if (c.fps == 60 && c.rate == 48000) { EXPECT_EQ(block, 800u); }
    }
    audio_system_update(&sys, 0);  // no time passed: nothing mixed
    EXPECT_EQ(sys.frames_mixed - before, c.total);
    audio_system_pace_end(out);
    EXPECT_EQ(out->pace_fps, 0u);
  }
  sys.sample_rate = 44100;
  EXPECT_FALSE(audio_system_pace_begin(out, 0));
  ASSERT_TRUE(audio_system_pace_begin(out, 30));
  // Pacing nests at the same rate: a second begin succeeds and needs its own end, while the
  // refused one at 60 adds nothing. The first end therefore leaves 30 in force and the second
  // clears it.
  EXPECT_TRUE(audio_system_pace_begin(out, 30));
  EXPECT_FALSE(audio_system_pace_begin(out, 60));
  EXPECT_TRUE(audio_log_has("audio_system_pace_begin: already paced at 30 fps, asked for 60"));
  audio_system_pace_end(out);
  EXPECT_EQ(out->pace_fps, 30u);
  audio_system_pace_end(out);
  EXPECT_EQ(out->pace_fps, 0u);

  u32 slots[4];
  // Slots are numbered from 1 because 0 reports failure, so slots[1] is slot 2 and its record is
  // captures[1].
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(slots[i] = audio_capture_begin(out), i + 1);
  EXPECT_EQ(audio_capture_begin(out), 0u);
  EXPECT_TRUE(audio_log_has("audio_capture_begin: all 4 captures are in use"));
  u64 src = pcm(std::vector<i16>(100, 16384));
  AudioPlayParams p = {};
  p.spatial = 1;
  p.loop = 1;
  audio_play(&sys, src, &p);
  // Half a second is 22050 frames at this rate, so the buffer has to grow in the middle of the
  // capture.
  audio_mix(&sys, 0, 30000);  // more than the half second the slot starts with
  audio_mix(&sys, 0, 100);
  u32 got = 0;
  float* cap = audio_capture_take(out, slots[1], &got);
  ASSERT_TRUE(cap);
  EXPECT_EQ(got, 30100u);
  // Frame 30050 lies 50 frames into the second block, so this shows that the block was appended
  // behind the first and that the capture holds the output after the soft clip.
  EXPECT_NEAR(cap[2 * 30050], clip_out(0.5f), 1e-6);
  EXPECT_GE(out->captures[1].capacity_frames, 30100u);
  // A take empties the slot. Asking again still returns a pointer with a count of 0, which differs
  // from the null given once the capture has ended.
  EXPECT_TRUE(audio_capture_take(out, slots[1], &got));
  EXPECT_EQ(got, 0u);
  audio_capture_end(out, slots[1]);
  EXPECT_EQ(audio_capture_take(out, slots[1], &got), nullptr);
  // The other three captures still run, so the slot just ended is the one handed out.
  EXPECT_EQ(audio_capture_begin(out), 2u);
}

TEST_F(MixFixture, SecondSystemReusesTheOutputAndTheTickFollowsTheFifo) {
  AudioSystem second;
  audio_system_create(&second, &mem.allocator, nullptr);
  EXPECT_TRUE(os_audio_is_active());
  // The output is shared between systems: destroying the second must leave it running for the
  // first.
  audio_system_destroy(&second);
  // No voice: nothing is pushed.
  ASSERT_TRUE(os_audio_is_active());
  u64 pushed = sys.frames_pushed;
  audio_system_update(&sys, 1.0f / 60);
  EXPECT_EQ(sys.frames_pushed, pushed);
  u64 src = pcm(std::vector<i16>(100, 1000));
  AudioPlayParams p = {};
  p.loop = 1;
  audio_play(&sys, src, &p);
  // Read before the update, because the device may take frames in the meantime and make more room;
  // the push is therefore at least this large.
  i32 room = os_audio_writable_frames();
  audio_system_update(&sys, 1.0f / 60);
  EXPECT_GE(sys.last_push_frames, (u64)room);
  EXPECT_EQ(sys.frames_pushed, sys.last_push_frames);
}
