// The mixer over a scene of several blocks against a numpy model written from its rules
// (mixer_reference.py): clips of 1 and 2 channels at three rates, pitches around 1, pan, the
// distance laws and spatial placement under a turned listener, a fade-in, a start part-way into a
// clip, a clip that ends and decays, a stop with a fade, volume, pitch and position changes
// between blocks, bus and master gains that drive the soft clip. Every sample within 1e-6.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "engine/audio/audio_test_util.h"
#include "os/audio/os_audio.h"

namespace {

const char* atten_name(u32 a) {
  switch (a) {
    case AUDIO_ATTEN_LINEAR: return "linear";
    case AUDIO_ATTEN_EXP: return "exp";
    case AUDIO_ATTEN_NONE: return "none";
    default: return "inverse";
  }
}

std::string num(f64 x) {
  char b[40];
  snprintf(b, sizeof(b), "%.9g", x);
  return b;
}

std::string vec3(const f32* v) { return "[" + num(v[0]) + "," + num(v[1]) + "," + num(v[2]) + "]"; }

// Runs the calls on the system and writes them down for the model.
struct Scene {
  AudioSystem* sys;
  std::string sources = "", blocks = "", events = "";
  std::vector<u64> voices;
  std::vector<u64> source_handles;
  std::vector<std::vector<i16>> clips;
  std::vector<float> mixed;

  void add_event(const std::string& e) { events += (events.empty() ? "" : ",") + e; }
  void source(u32 channels, u32 rate, u32 frames, u32 seed) {
    clips.emplace_back((size_t)frames * channels);
    std::vector<i16>& s = clips.back();
    u32 x = seed;
    i32 smooth = 0;
    for (i16& v : s) {  // noise through a one-pole low-pass: the taps between samples matter
      x = x * 1664525u + 1013904223u;
      smooth += ((i32)(x >> 16) - 32768 - smooth) / 3;
      v = (i16)smooth;
    }
    AudioPcmClip c = {};
    c.channels = (u16)channels;
    c.sample_rate = rate;
    c.bits_per_sample = 16;
    c.samples = (const u8*)s.data();
    c.frames = frames;
    source_handles.push_back(audio_source_create_pcm(sys, &c, nullptr));
    std::string list;
    for (size_t i = 0; i < s.size(); ++i) list += (i ? "," : "") + std::to_string(s[i]);
    sources += std::string(sources.empty() ? "" : ",") + "{\"channels\":" + std::to_string(channels) +
               ",\"rate\":" + std::to_string(rate) + ",\"samples\":[" + list + "]}";
  }
  void play(u32 src, const AudioPlayParams& p) {
    voices.push_back(audio_play(sys, source_handles[src], &p));
    ASSERT_NE(voices.back(), 0u);
    add_event("{\"kind\":\"play\",\"source\":" + std::to_string(src) + ",\"params\":{\"volume\":" + num(p.volume) +
              ",\"pitch\":" + num(p.pitch) + ",\"pan\":" + num(p.pan) + ",\"loop\":" + std::to_string(p.loop) +
              ",\"bus\":" + std::to_string(p.bus) + ",\"start_time\":" + num(p.start_time) + ",\"fade_in\":" +
              num(p.fade_in) + ",\"spatial\":" + std::to_string(p.spatial) + ",\"position\":" + vec3(p.position) +
              ",\"atten\":\"" + atten_name(p.atten) + "\",\"min_distance\":" + num(p.min_distance) +
              ",\"max_distance\":" + num(p.max_distance) + "}}");
  }
  void voice_value(const char* kind, u32 v, f32 value) {
    if (!strcmp(kind, "volume")) audio_voice_set_volume(sys, voices[v], value);
    if (!strcmp(kind, "pitch")) audio_voice_set_pitch(sys, voices[v], value);
    if (!strcmp(kind, "stop")) audio_voice_stop(sys, voices[v], value);
    add_event(std::string("{\"kind\":\"") + kind + "\",\"voice\":" + std::to_string(v) + ",\"value\":" + num(value) + "}");
  }
  void position(u32 v, f32 x, f32 y, f32 z) {
    f32 p[3] = {x, y, z};
    audio_voice_set_position(sys, voices[v], p);
    add_event("{\"kind\":\"position\",\"voice\":" + std::to_string(v) + ",\"position\":" + vec3(p) + "}");
  }
  void bus_gain(u32 bus, f32 gain) {
    audio_set_bus_gain(sys, bus, gain);
    add_event("{\"kind\":\"bus_gain\",\"bus\":" + std::to_string(bus) + ",\"value\":" + num(gain) + "}");
  }
  void listener(const f32 pos[3], const f32 fwd[3], const f32 up[3]) {
    audio_set_listener(sys, pos, fwd, up);
    add_event("{\"kind\":\"listener\",\"position\":" + vec3(pos) + ",\"forward\":" + vec3(fwd) + ",\"up\":" + vec3(up) +
              "}");
  }
  void mix(f32 dt, u32 frames) {
    audio_mix_frames(sys, dt, frames);
    mixed.insert(mixed.end(), sys->output_buffer, sys->output_buffer + 2 * frames);
    blocks += std::string(blocks.empty() ? "" : ",") + "{\"dt\":" + num(dt) + ",\"frames\":" + std::to_string(frames) +
              ",\"events\":[" + events + "]}";
    events.clear();
  }
};

}  // namespace

TEST(MixerReference, BlocksMatchTheNumpyModelOfTheMixingRules) {
  setenv("QX_AUDIO", "null", 1);
  AudioTestArena mem;
  AudioSystem sys;
  audio_system_create(&sys, &mem.allocator, nullptr);
  ASSERT_EQ(sys.sample_rate, 44100u);
  Scene sc = {};
  sc.sys = &sys;
  sc.source(1, 44100, 3000, 1);
  sc.source(2, 48000, 2000, 2);
  sc.source(1, 22050, 1500, 3);
  sc.source(1, 44100, 300, 4);

  auto params = [] {
    AudioPlayParams p = {};
    p.volume = 1;
    p.pitch = 1;
    p.loop = 1;
    p.atten = AUDIO_ATTEN_INVERSE;
    return p;
  };
  AudioPlayParams p = params();
  p.pan = -0.3f, p.pitch = 1.07f, p.volume = 0.7f, p.bus = AUDIO_BUS_SFX;
  sc.play(0, p);
  p = params();
  p.pan = 0.5f, p.pitch = 0.93f, p.volume = 0.6f, p.bus = AUDIO_BUS_MUSIC;
  sc.play(1, p);
  p = params();
  p.spatial = 1, p.position[0] = 4, p.position[2] = -10, p.bus = AUDIO_BUS_SFX;
  sc.play(2, p);
  p = params();
  p.spatial = 1, p.atten = AUDIO_ATTEN_LINEAR, p.position[0] = -20, p.position[1] = 1, p.position[2] = 3;
  p.min_distance = 2, p.max_distance = 60, p.bus = AUDIO_BUS_UI, p.pitch = 1.01f;
  sc.play(0, p);
  p = params();
  p.spatial = 1, p.atten = AUDIO_ATTEN_EXP, p.position[2] = -50, p.bus = AUDIO_BUS_VOICE;
  sc.play(2, p);
  p = params();  // ends within the first block, decays and is released
  p.loop = 0, p.spatial = 1, p.atten = AUDIO_ATTEN_NONE, p.position[0] = 7, p.bus = AUDIO_BUS_SFX, p.pitch = 0.95f;
  sc.play(3, p);
  p = params();
  p.fade_in = 0.05f, p.volume = 0.9f, p.bus = AUDIO_BUS_MASTER;
  sc.play(1, p);
  p = params();  // starts part-way: its first block comes up from silence
  p.start_time = 0.0123f, p.pan = 0.8f, p.bus = AUDIO_BUS_REPLAY, p.pitch = 1.1f;
  sc.play(0, p);
  sc.bus_gain(AUDIO_BUS_SFX, 0.8f);
  sc.bus_gain(AUDIO_BUS_MUSIC, 0.5f);
  sc.bus_gain(AUDIO_BUS_MASTER, 1.6f);  // loud enough to bend the clip
  // Block sizes differ from what the audio clock advances: the clock follows dt alone.
  sc.mix(1.0f / 60, 735);
  sc.mix(1.0f / 60, 256);
  sc.mix(1.0f / 60, 256);

  const f32 at[3] = {1, 0, 2}, fwd[3] = {0.6f, 0, -0.8f}, up[3] = {0, 1, 0};
  sc.listener(at, fwd, up);
  sc.voice_value("volume", 0, 0.3f);
  sc.voice_value("pitch", 1, 1.05f);
  sc.voice_value("stop", 2, 0.03f);
  sc.position(3, 5, 0, -1);
  sc.bus_gain(AUDIO_BUS_MASTER, 2.2f);
  sc.mix(1.0f / 60, 256);
  sc.mix(0.02f, 512);
  sc.voice_value("stop", 4, 0);
  sc.mix(1.0f / 60, 256);
  sc.mix(1.0f / 60, 128);
  ASSERT_EQ(sc.events, "");

  std::string dir = audio_temp_dir();
  std::string scene = "{\"rate\":44100,\"sources\":[" + sc.sources + "],\"blocks\":[" + sc.blocks + "]}";
  ASSERT_TRUE(audio_write_file(dir + "/scene.json", scene.data(), scene.size()));
  ASSERT_TRUE(audio_write_file(dir + "/mixed.f32", sc.mixed.data(), sc.mixed.size() * 4));
  std::string script = std::string(QX_SOURCE_DIR) + "/tests/engine/audio/mixer_reference.py";
  EXPECT_EQ(audio_run("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " + script + " " + dir + "/scene.json " + dir + "/mixed.f32"), 0);
  audio_run("rm -rf " + dir);
  audio_system_destroy(&sys);
  os_audio_stop();
  unsetenv("QX_AUDIO");
}
