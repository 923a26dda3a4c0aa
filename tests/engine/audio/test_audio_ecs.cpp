// The ECS binding on one lane: components start, update, end and restart voices; the listener
// follows its entity's rotated transform (checked against Eigen); destroying an entity releases
// only its own reference on a shared source.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "engine/audio/audio_ecs.h"
#include "engine/assets/asset_system.h"
#include "engine/audio/audio_test_util.h"
#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/audio/os_audio.h"
#include "os/lanes/os_lanes.h"

namespace {

struct EcsAudioFixture : ::testing::Test {
  LaneGroup group{};
  ThreadContext ctx{};
  EcsWorld* world = nullptr;
  AssetSystem* assets = nullptr;
  AudioTestArena mem;
  AudioSystem sys;
  u64 source_id = 0, transform_id = 0, listener_id = 0;
  void SetUp() override {
    setenv("QX_AUDIO", "null", 1);
    tctx_create(&ctx, 0, 1, &group, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    world = ecs_world_create();
    audio_system_create(&sys, &mem.allocator, nullptr);
    audio_ecs_register(&sys, world);
    // The sources and mixer systems run only with both resources bound.
    AssetSystemCreateDesc d = {};
    d.reserve_size = 16ull << 20;
    d.lane_reserve_size = 16ull << 20;
    d.commit_size = 256 << 10;
    d.skip_builtin_types = 1;
    d.skip_source_extensions = 1;
    assets = asset_system_create(&d);
    ecs_resource_set(world, ecs_resource_find(world, "AssetSystem"), assets);
    // Frames here run faster than the device plays: paced, every frame mixes its 735 frames.
    audio_system_pace_begin(audio_system_capture_state(&sys), 60);
    source_id = ecs_component_register(world, sizeof(AudioSourceComp), alignof(AudioSourceComp), "AudioSourceComp");
    transform_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    listener_id = ecs_component_register(world, sizeof(AudioListenerComp), alignof(AudioListenerComp), "AudioListenerComp");
  }
  void TearDown() override {
    ecs_world_destroy(world);
    audio_system_destroy(&sys);
    os_audio_stop();
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    unsetenv("QX_AUDIO");
  }
  void frame() {
    audio_ecs_enqueue_systems(world);
    ecs_flush(world, 1.0f / 60.0f);
    tctx_reset_temp();
  }
  u64 clip(u32 frames) {
    std::vector<i16> s(frames, 8000);
    AudioPcmClip c = {};
    c.channels = 1;
    c.sample_rate = 44100;
    c.bits_per_sample = 16;
    c.samples = (const u8*)s.data();
    c.frames = frames;
    return audio_source_create_pcm(&sys, &c, nullptr);
  }
  AudioSourceComp* comp(u64 e) { return (AudioSourceComp*)ecs_get(world, e, source_id); }
  u64 entity(const AudioSourceComp& c) {
    u64 e = ecs_entity_new(world);
    ecs_set(world, e, source_id, &c);
    return e;
  }
};

}  // namespace

TEST_F(EcsAudioFixture, PlayOnSpawnStartsOnceAndEndsWithItsClip) {
  AudioSourceComp c = {};
  c._source = clip(400);  // shorter than a frame's mix
  c.play_on_spawn = 1;
  u64 e = entity(c);
  frame();
  ASSERT_NE(comp(e)->_voice, 0u);
  EXPECT_EQ(comp(e)->playing, 1u);
  EXPECT_EQ(comp(e)->play_on_spawn, 0u);
  u32 started = sys.play_sequence;
  for (int i = 0; i < 4; ++i) frame();  // the clip ends and its voice is released
  EXPECT_EQ(comp(e)->_voice, 0u);
  EXPECT_EQ(comp(e)->playing, 0u);
  EXPECT_EQ(sys.play_sequence, started);  // nothing restarted
}

TEST_F(EcsAudioFixture, LoopingCulledVoiceComesBackAndVolumeAndPitchFollowTheComponent) {
  AudioSourceComp c = {};
  c._source = clip(100000);
  c.playing = 1;
  c.loop = 1;
  c.volume = 0;  // plays the first frame at full volume (0 means the default)
  c.pitch = 0;   // starts at 1.0 and stays there
  u64 e = entity(c);
  frame();
  u64 first = comp(e)->_voice;
  ASSERT_NE(first, 0u);
  AudioVoice* v = handle_array_get(&sys.voices, first);
  EXPECT_EQ(v->volume, 1.0f);
  frame();
  v = handle_array_get(&sys.voices, first);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume, 0.0f);
  EXPECT_EQ(v->pitch, 1.0f);
  audio_voice_stop(&sys, first, 0);  // as a cull with stop does
  frame();                           // released by this frame's mix
  frame();                           // the component sees its voice gone
  EXPECT_EQ(comp(e)->_voice, 0u);
  EXPECT_EQ(comp(e)->playing, 1u);
  frame();                           // and starts a new one
  u64 again = comp(e)->_voice;
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, first);
  EXPECT_EQ(comp(e)->playing, 1u);
  comp(e)->playing = 0;  // the game stops it
  frame();
  EXPECT_EQ(comp(e)->_voice, 0u);
}

TEST_F(EcsAudioFixture, SharedSourceReleasedOnlyByItsOwnersAndSpatialPosition) {
  u64 shared = clip(100000);
  AudioSource* s = handle_array_get(&sys.sources, shared);
  s->refs += 1;  // two owners, as two entities of one clip get
  AudioSourceComp c = {};
  c._source = shared;
  c.playing = 1;
  c.loop = 1;
  c.spatial = 1;
  c.bus = AUDIO_BUS_SFX;
  u64 a = entity(c);
  u64 b = entity(c);
  WorldTransform t = {};
  t.position = v3{1, 2, 3};
  t.rotation = quat{0, 0, 0, 1};
  t.scale = v3{1, 1, 1};
  ecs_set(world, b, transform_id, &t);
  frame();
  frame();
  AudioVoice* vb = handle_array_get(&sys.voices, comp(b)->_voice);
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->world_position[2], 3.0f);
  AudioVoice* va = handle_array_get(&sys.voices, comp(a)->_voice);
  ASSERT_TRUE(va);
  EXPECT_EQ(va->world_position[0], 0.0f);  // no transform: the origin
  EXPECT_EQ(handle_array_get(&sys.sources, shared)->refs, 4u);  // two owners, two voices
  ecs_entity_destroy(world, a);
  frame();
  frame();
  s = handle_array_get(&sys.sources, shared);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->refs, 2u);  // b and its voice
  ecs_entity_destroy(world, b);
  frame();
  frame();
  EXPECT_EQ(handle_array_get(&sys.sources, shared), nullptr);
}

TEST_F(EcsAudioFixture, ListenerFollowsTheRotatedTransform) {
  u64 e = ecs_entity_new(world);
  AudioListenerComp tag = {};
  ecs_set(world, e, listener_id, &tag);
  Eigen::Quaternionf q(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0.3f, 1.0f, -0.2f).normalized()));
  WorldTransform t = {};
  t.position = v3{4, 5, 6};
  t.rotation = quat{q.x() * 2, q.y() * 2, q.z() * 2, q.w() * 2};  // not normalised: the binding does it
  t.scale = v3{1, 1, 1};
  ecs_set(world, e, transform_id, &t);
  frame();
  Eigen::Vector3f fwd = q * Eigen::Vector3f(0, 0, -1), up = q * Eigen::Vector3f(0, 1, 0);
  EXPECT_EQ(sys.listener_position[1], 5.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(sys.listener_forward[i], fwd[i], 1e-6);
    EXPECT_NEAR(sys.listener_up[i], up[i], 1e-6);
  }
}

TEST(AudioEcsReflection, RangesClampACopy) {
  AudioSourceComp c = {};
  c.volume = -2;
  c.pitch = -1;
  c.bus = 9;
  EXPECT_GE(reflect_clamp_struct(&type_info_AudioSourceComp, &c), 2u);
  EXPECT_EQ(c.volume, 0.0f);
  EXPECT_EQ(c.pitch, 0.0f);
  u32 n = 0;
  EXPECT_EQ(audio_ecs_reflected_types(&n)[0], &type_info_AudioSourceComp);
  const FieldInfo* bus = nullptr;
  for (u32 i = 0; i < type_info_AudioSourceComp.field_count; ++i)
    if (strcmp(type_info_AudioSourceComp.fields[i].name, "bus") == 0) bus = &type_info_AudioSourceComp.fields[i];
  ASSERT_TRUE(bus && bus->range);
  EXPECT_EQ(bus->range->max, 5.0);
}
