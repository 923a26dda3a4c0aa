// The procedural clips and stems against a numpy implementation of their recipes (within one
// 16-bit step, exact sample counts), and the finishing rules.
#include "tabletop/tabletop.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

TEST(TtSynth, ClipsAndStemsEqualNumpy) {
  Arena* arena = ARENA_CREATE(MB(8), KB(256));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  char path[] = "/tmp/tt_synthXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (u32 k = 0; k < 11; ++k) {
    i16* samples = nullptr;
    u32 count = 0;
    bool ok = k < 8 ? tt_audio_synth_clip(k, &allocator, &samples, &count)
                    : tt_audio_synth_stem(k - 8, &allocator, &samples, &count);
    ASSERT_TRUE(ok) << k;
    EXPECT_EQ(count, k < 8 ? tt_audio_clip_samples(k) : (u32)TT_STEM_SAMPLES);
    ASSERT_EQ(write(fd, &count, 4), 4);
    ASSERT_EQ(write(fd, samples, count * 2), (ssize_t)(count * 2));
  }
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/synth_reference.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  printf("numpy comparison (count, reference count, largest difference):\n%s", out.c_str());
  std::istringstream in(out);
  for (u32 k = 0; k < 11; ++k) {
    i64 count = -2, ref = -2, diff = -2;
    in >> count >> ref >> diff;
    EXPECT_EQ(count, ref) << k;
    EXPECT_GE(diff, 0) << k;
    EXPECT_LE(diff, 1) << k;
  }
  arena_destroy(arena);
}

TEST(TtSynth, FinishingRules) {
  Arena* arena = ARENA_CREATE(MB(1), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  f64 silent[100] = {};
  i16* out = nullptr;
  EXPECT_FALSE(tt_audio_finish_pcm(silent, 100, 10, 10, 0.1, true, &allocator, &out));
  // NaN and huge values count as 0; the peak caps the gain at 0.92.
  f64 x[4] = {NAN, 1e9, 1.0, -0.5};
  ASSERT_TRUE(tt_audio_finish_pcm(x, 4, 0, 0, 10.0, false, &allocator, &out));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], (i16)round(0.92 * 32767));
  EXPECT_EQ(out[3], (i16)-round(0.46 * 32767));
  EXPECT_FALSE(tt_audio_synth_clip(8, &allocator, &out, nullptr));
  arena_destroy(arena);
}

}  // namespace

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "tt_idle_assets.h"

namespace {

struct RigWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtAudioRig rig;
  RigWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_singletons_init(w, nullptr, nullptr);
    bind_idle_assets(w);
    tt_audio_init(&rig, w);
  }
  ~RigWorld() {
    ecs_world_destroy(w);
    arena_destroy(rig.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  void update(bool ready = true, f32 amb = 1.0f) { tt_audio_update(&rig, w, v3{0, 1.15f, 1.1f}, ready, 0.7f, amb); }
};

TEST(TtAudioRig, MuteVolumeBusesAndAmbience) {
  erb_test::LogCapture log;
  RigWorld t;
  AudioSystem* a = &t.rig.audio;
  u32 pcm = 0;
  for (u32 i = 0; i < a->sources.count; ++i) pcm += a->sources.items[i].kind == AUDIO_SOURCE_PCM && a->sources.items[i].ready;
  EXPECT_EQ(pcm, 11u);  // 8 clips and 3 stems, copied into the audio system
  EXPECT_EQ(log.count("audio: ready (31 SFX clips, 8/8 procedural cues, 3/3 ambience stems)"), 1u);
  t.update(false);
  EXPECT_EQ(a->bus_gain[AUDIO_BUS_MASTER], 0.8f);
  EXPECT_EQ(a->bus_gain[AUDIO_BUS_UI], 0.7f);
  EXPECT_EQ(t.rig.ambience_started, 0u);
  t.update(false);
  EXPECT_EQ(log.count("audio: master volume=0.8 (muted=0)"), 1u);  // no change, applied once
  // Muting sets the master gain to 0 once; muting again restores it.
  TableIntent* in = tt_table_intent(t.w);
  in->audio_mute_toggle = 1;
  t.update(false);
  EXPECT_EQ(a->bus_gain[AUDIO_BUS_MASTER], 0.0f);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Audio muted");
  EXPECT_EQ(log.count("audio: master volume=0 (muted=1)"), 1u);
  in->audio_mute_toggle = 1;
  t.update(false);
  EXPECT_EQ(a->bus_gain[AUDIO_BUS_MASTER], 0.8f);
  // Volume steps: 0.05 down one step gives 0 and keeps the mute state; up from 0 clears a mute.
  TableAudioState* st = tt_table_audio_state(t.w);
  st->master_volume = 0.05f;
  in->audio_volume_step = -1;
  t.update(false);
  EXPECT_EQ(st->master_volume, 0.0f);
  EXPECT_EQ(st->muted, 0u);
  st->muted = 1;
  in->audio_volume_step = 1;
  t.update(false);
  EXPECT_NEAR(st->master_volume, 0.1f, 1e-6f);
  EXPECT_EQ(st->muted, 0u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Volume: 10pct");
  // The ambience starts once, with the room's preset (room 7 is preset 1), even if ready drops.
  tt_table_style(t.w)->room = 7;
  u32 voices = a->play_sequence;
  t.update(true);
  EXPECT_EQ(t.rig.ambience_started, 1u);
  EXPECT_EQ(a->play_sequence, voices + 4);  // the room tone and three stems
  EXPECT_EQ(t.rig.ambience_gains[0], 0.09f);
  EXPECT_EQ(log.count("audio: ambience started (preset=1)"), 1u);
  t.update(false);
  t.update(true);
  EXPECT_EQ(a->play_sequence, voices + 4);
  // An ambience volume of 0.0005 silences the voices; 0.5 lets them play on without a restart.
  t.update(true, 0.0005f);
  for (u64 v : t.rig.ambience) EXPECT_EQ(handle_array_get(&a->voices, v)->state, (u32)AUDIO_VOICE_PAUSING);
  t.update(true, 0.5f);
  for (u64 v : t.rig.ambience) EXPECT_EQ(handle_array_get(&a->voices, v)->state, (u32)AUDIO_VOICE_PLAYING);
  EXPECT_EQ(a->play_sequence, voices + 4);
  // A change of room cross-fades: 0.2 s steps count as 0.05 s.
  tt_table_style(t.w)->room = 3;
  tt_table_clock(t.w)->dt = 0.2f;
  t.update(true);
  f32 want = 0.09f + (1 - expf(-2.5f * 0.05f)) * (0.12f - 0.09f);
  EXPECT_NEAR(t.rig.ambience_gains[0], want, 1e-6f);
  EXPECT_NEAR(a->listener_forward[1], -1.15f / sqrtf(1.15f * 1.15f + 1.1f * 1.1f), 1e-5f);
}

}  // namespace
