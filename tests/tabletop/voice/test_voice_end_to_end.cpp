// Two players over an in-memory relay that assigns slots and forwards packets as the room service
// does: the speaker's espeak-ng words go through capture, processing, Opus, the relay, the
// listener's decoder, pre-buffer and mixer; the listener's mixer recording holds them
// (cross-correlation above 0.8) and the speaker's own recording holds nothing.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/audio/audio_system.h"
#include "os/audio/os_audio.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/voice_fakes.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

struct Player {
  AudioSystem sys;
  FakeNet net;
  FakeMic mic;
  TtVoiceState v;
  TtVoiceFrame f = {};
  u32 capture = 0;
  std::vector<f32> recording;  // left channel of the mixer output
};

// Normalized cross-correlation of b against a at one lag.
f64 correlation_at(const std::vector<f32>& a, const std::vector<f32>& b, u32 lag) {
  f64 ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i + lag < b.size(); ++i) {
    ab += (f64)a[i] * b[i + lag];
    aa += (f64)a[i] * a[i];
    bb += (f64)b[i + lag] * b[i + lag];
  }
  return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

// Sums of 8 samples: speech keeps most of its energy below the 3 kHz these pass.
std::vector<f32> decimated(const std::vector<f32>& x) {
  std::vector<f32> out(x.size() / 8);
  for (size_t i = 0; i < out.size(); ++i)
    for (u32 k = 0; k < 8; ++k) out[i] += x[8 * i + k];
  return out;
}

// The best normalized cross-correlation of b against a over lags 0..max_lag: the lag is found on
// both signals decimated by 8 and then refined at full rate around it (every lag at full rate
// would take billions of steps). The value returned is the full-rate correlation at the lag
// found, never more than the best over all lags.
f64 best_correlation(const std::vector<f32>& a, const std::vector<f32>& b, u32 max_lag, u32* at) {
  const std::vector<f32> a8 = decimated(a), b8 = decimated(b);
  f64 coarse = -1;
  u32 coarse_lag = 0;
  for (u32 lag = 0; lag <= max_lag / 8; ++lag) {
    f64 c = correlation_at(a8, b8, lag);
    if (c > coarse) coarse = c, coarse_lag = lag;
  }
  f64 best = -1;
  const u32 from = coarse_lag * 8 > 16 ? coarse_lag * 8 - 16 : 0;
  for (u32 lag = from; lag <= coarse_lag * 8 + 16 && lag <= max_lag; ++lag) {
    f64 c = correlation_at(a, b, lag);
    if (c > best) best = c, *at = lag;
  }
  return best;
}

TEST(VoiceEndToEnd, ListenerHearsTheSpeakerAndNotItself) {
  std::vector<f32> speech = voice_espeak("Roll the dice and move your piece three squares.");
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng or sox failed";
  // Half a second of quiet room noise first, as a microphone has before anyone talks, so the noise
  // estimate learns the room rather than the words.
  VoiceNoise rng{11};
  std::vector<f32> lead(24000);
  for (f32& x : lead) x = 0.001f * rng.next();
  for (f32& x : speech) x = 0.5f * x + 0.001f * rng.next();
  speech.insert(speech.begin(), lead.begin(), lead.end());
  setenv("QX_AUDIO", "null", 1);
  VoiceTestArena mem;
  Player players[2];
  for (u32 i = 0; i < 2; ++i) {
    Player& p = players[i];
    audio_system_create(&p.sys, &mem.allocator, nullptr);
    VoiceTransport t = p.net.transport();
    VoiceMicIo m = p.mic.io();
    tt_voice_state_init(&p.v, &t, &m);
    p.v.held_seats = 0x3;
    p.f.online = 1;
    p.f.is_client = i;
    p.f.local_seat = i;
    p.f.local_role = 1;
    p.f.rooms_url = "http://127.0.0.1:9";
    p.f.room_code = "0123abcd";
    p.v.enabled = 1;
    p.v.always_on = 1;
    p.capture = audio_capture_begin(audio_system_capture_state(&p.sys));
    ASSERT_NE(p.capture, 0u);
  }
  const u32 frames = (u32)speech.size() / 960 + 40;
  for (u32 n = 0; n < frames; ++n) {
    for (u32 i = 0; i < 2; ++i) {
      Player& p = players[i];
      if (i == 0 && n < speech.size() / 960) p.mic.samples.insert(p.mic.samples.end(), speech.begin() + n * 960, speech.begin() + (n + 1) * 960);
      else p.mic.samples.insert(p.mic.samples.end(), 960, 0.0f);
      tt_voice_step(&p.v, &p.f, &p.sys, 0.02f);
      FakeConn* c = p.net.last();
      if (c && n == 1) c->inbox.push_back(voice_packet(0, VOICE_FLAG_SLOT_ASSIGN, 0, (u8)i, {}, 2));
    }
    // The relay: every packet a player sent goes to the other with the sender's slot and the count.
    for (u32 i = 0; i < 2; ++i) {
      FakeConn* from = players[i].net.last();
      FakeConn* to = players[1 - i].net.last();
      if (!from) continue;
      for (auto& m : from->sent) {
        if (m[3] & VOICE_FLAG_HELLO) continue;
        m[6] = (u8)i;
        m[7] = 2;
        if (to) to->inbox.push_back(m);
      }
      from->sent.clear();
    }
    for (Player& p : players) {
      audio_mix_frames(&p.sys, 0.02f, p.sys.sample_rate / 50);
      u32 got = 0;
      f32* cap = audio_capture_take(audio_system_capture_state(&p.sys), p.capture, &got);
      for (u32 k = 0; cap && k < got; ++k) p.recording.push_back(cap[2 * k]);
    }
  }
  for (Player& p : players) {
    if (p.sys.sample_rate != 48000) {  // compare at the voice rate
      std::vector<f32> r;
      f64 step = (f64)p.sys.sample_rate / 48000.0;
      for (f64 t = 0; t + 1 < p.recording.size(); t += step) {
        size_t k = (size_t)t;
        r.push_back((f32)(p.recording[k] + (t - k) * (p.recording[k + 1] - p.recording[k])));
      }
      p.recording = r;
    }
  }
  EXPECT_EQ(players[1].v.peers[0].seat, 0);
  EXPECT_EQ(players[0].v.own_slot, 0);
  EXPECT_EQ(players[1].v.own_slot, 1);
  u32 lag = 0;
  f64 c = best_correlation(speech, players[1].recording, 9600, &lag);
  printf("listener: correlation %.3f at %u samples (%.1f ms)\n", c, lag, lag / 48.0);
  EXPECT_GT(c, 0.8);
  f64 own = 0;
  for (f32 x : players[0].recording) own += (f64)x * x;
  EXPECT_LT(own, 1e-6);
  for (Player& p : players) {
    audio_capture_end(audio_system_capture_state(&p.sys), p.capture);
    tt_voice_state_destroy(&p.v, &p.sys);
    audio_system_destroy(&p.sys);
  }
  os_audio_stop();
  unsetenv("QX_AUDIO");
}

}  // namespace
