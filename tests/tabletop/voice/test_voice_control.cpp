// The voice step and mutes: push-to-talk (not while typing), the seat a player transmits as, the
// host's mute broadcast and who it blocks, speaking reports judged by the host, the speaking mask
// of received slots, and the panel's texts, level bar and volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "os/audio/os_audio.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/voice_fakes.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

// Indexed by seat number, so seat 2 is North.
const char* kSeatNames[4] = {"South", "West", "North", "East"};

// A guest on seat 2 of an online room, wired to the in-memory socket and microphone. Voice itself
// starts off, so a test has to hold the key or feed packets to make something happen. The
// transport and microphone tables point into net and mic, which must outlive v.
struct ControlFixture : ::testing::Test {
  VoiceTestArena mem;
  AudioSystem sys;
  FakeNet net;
  FakeMic mic;
  TtVoiceState v;
  TtVoiceFrame f = {};
  void SetUp() override {
    setenv("QX_AUDIO", "null", 1);
    audio_system_create(&sys, &mem.allocator, nullptr);
    VoiceTransport t = net.transport();
    VoiceMicIo m = mic.io();
    tt_voice_state_init(&v, &t, &m);
    // One bit per seat: 0x1F sets bits 0 to 4.
    v.held_seats = 0x1F;
    f.online = 1;
    f.is_client = 1;
    f.local_seat = 2;
    f.local_role = 1;
    f.rooms_url = "http://127.0.0.1:9";
    f.room_code = "0123abcd";
  }
  // The voice state goes first because its teardown is handed the audio system, which must still
  // exist.
  void TearDown() override {
    tt_voice_state_destroy(&v, &sys);
    audio_system_destroy(&sys);
    os_audio_stop();
    unsetenv("QX_AUDIO");
  }
  // Adds up every connection made so far, not just the newest. Byte 3 holds the flags and is
  // compared whole, so a packet carrying further flags is not counted.
  u32 voice_frames_sent() {
    u32 n = 0;
    for (const FakeConn& c : net.conns)
      for (const auto& p : c.sent) n += p[3] == VOICE_FLAG_VOICE;
    return n;
  }
  // Feeds exactly what one step covers, 960 samples at 48 kHz for 0.02 s, and tells whether the
  // player is talking afterwards. The message tt_voice_step returns is dropped.
  bool step() {
    mic.samples.insert(mic.samples.end(), 960, 0.0f);
    tt_voice_step(&v, &f, &sys, 0.02f);
    return v.talking != 0;
  }
};

TEST_F(ControlFixture, PushToTalkJoinsButNotWhileTyping) {
  f.ptt_key = 1;
  f.text_focus = 1;
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(v.enabled, 0u);
  EXPECT_EQ(voice_frames_sent(), 0u);
  f.text_focus = 0;
  // Fed by hand instead of through step(), because the returned message is what is checked here.
  mic.samples.insert(mic.samples.end(), 960, 0.0f);
  EXPECT_STREQ(tt_voice_step(&v, &f, &sys, 0.02f), "Joining voice chat...");
  for (int i = 0; i < 5; ++i) step();
  EXPECT_TRUE(v.talking);
  EXPECT_GT(voice_frames_sent(), 0u);
  EXPECT_EQ(net.conns.back().sent.back()[2], 2);  // transmits as its own seat
  // A guest also reports its speaking to the host, as a message left pending with its seat and the
  // new state.
  EXPECT_EQ(v.speak_rpc_pending, 1u);
  EXPECT_EQ(v.speak_rpc_seat, 2u);
  EXPECT_EQ(v.speak_rpc_speaking, 1u);
  EXPECT_EQ(v.local_speaking, 1u << 2);
  // A player with no transport, microphone, audio system or room: the key still enables voice, but
  // the message says there is nothing to connect to.
  TtVoiceState w;
  tt_voice_state_init(&w, nullptr, nullptr);
  TtVoiceFrame alone = {};
  alone.ptt_key = 1;
  alone.room_code = "";
  EXPECT_STREQ(tt_voice_step(&w, &alone, nullptr, 0.02f), "Voice enabled (join an online room to connect)");
  tt_voice_state_destroy(&w, nullptr);
}

TEST_F(ControlFixture, HostMutesAreBroadcastAndBind) {
  // The host mutes seat 2: one broadcast, another when a player joins.
  TtVoiceState host;
  tt_voice_state_init(&host, nullptr, nullptr);
  // A null return means the mute was changed; a refusal returns the text to show, as for the guest
  // further down.
  EXPECT_EQ(tt_voice_mute_check(&host, 2), nullptr);
  TtNetVoiceRpc m;
  std::vector<std::pair<u32, u32>> sent;
  // The second argument is the number of players joined. The first call sends the new mask, the
  // repeats at 1 send nothing, the rise to 2 sends it again and the last call is quiet.
  for (u32 joined : {1u, 1u, 1u, 2u, 2u})
    if (tt_voice_host_mutes_due(&host, joined, &m)) sent.push_back({m.seat, m.speaking});
  ASSERT_EQ(sent.size(), 2u);
  // Seat 256 is no real seat: it marks the message as a mute mask carried in the speaking field,
  // where 4 is 1 << 2 for seat 2.
  EXPECT_EQ(sent[0], std::make_pair(256u, 4u));
  EXPECT_EQ(sent[1], std::make_pair(256u, 4u));
  // The host never relays speaking for the muted seat, nor from a connection without a seat.
  TtNetVoiceRpc relay;
  // The report is still relayed, but with speaking forced to 0, so the guests also see the muted
  // seat as silent.
  ASSERT_TRUE(tt_voice_host_take_speaking(&host, true, 2, 1, &relay));
  EXPECT_EQ(relay.seat, 2u);
  EXPECT_EQ(relay.speaking, 0u);
  EXPECT_FALSE(tt_voice_seat_speaking(&host, 2));
  ASSERT_TRUE(tt_voice_host_take_speaking(&host, true, 1, 1, &relay));
  EXPECT_EQ(relay.speaking, 1u);
  EXPECT_FALSE(tt_voice_host_take_speaking(&host, false, 3, 1, &relay));
  tt_voice_state_destroy(&host, nullptr);

  // The guest on seat 2 receives the mutes: it cannot unmute seat 2, its row says so, and it is
  // blocked from transmitting with the key held.
  f.ptt_key = 1;
  // One step with the key held before the mute arrives, so the mute has to stop a player who is
  // already set to transmit.
  step();
  TtNetVoiceRpc mutes = {256, 4};
  tt_voice_client_take(&v, &mutes);
  EXPECT_STREQ(tt_voice_mute_check(&v, 2), "Seat is muted by the host");
  EXPECT_TRUE(tt_voice_seat_muted(&v, 2));
  char row[64];
  tt_voice_seat_row_text(&v, 2, kSeatNames[2], row, sizeof row);
  EXPECT_STREQ(row, "North  [HOST MUTED]");
  // Compared with a count taken here and not with zero, since the step before the mute may already
  // have sent a frame.
  u32 before = voice_frames_sent();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(step());
  EXPECT_EQ(voice_frames_sent(), before);
  // Local mutes stay when the netcode stops; the host's go.
  EXPECT_EQ(tt_voice_mute_check(&v, 0), nullptr);
  tt_voice_net_offline(&v);
  // Only bit 0 is left, the local mute of seat 0 made just above; the host's bit for seat 2 is not
  // mixed into this mask.
  EXPECT_EQ(v.muted_seats, 1u);
  tt_voice_seat_row_text(&v, 0, kSeatNames[0], row, sizeof row);
  EXPECT_STREQ(row, "South  [MUTED]");
}

TEST_F(ControlFixture, SpeakingFromReceivedSlots) {
  OpusEncoderDesc d = {1, 48000, 6, 1};
  OpusEncoder* enc = opus_encoder_create(&d, &mem.allocator);
  // An encoded frame of silence is enough: the seat counts as speaking because voice is arriving,
  // not because it is loud.
  std::vector<f32> pcm(960, 0.0f);
  u8 out[1275];
  i32 n = opus_encode_f32(enc, pcm.data(), 960, out, sizeof out);
  ASSERT_GT(n, 0);
  std::vector<u8> payload(out, out + n);
  opus_encoder_destroy(enc);
  // Seat 1 in slot 3: the different numbers show that the mask goes by the seat in the packet, 1
  // << 1, and not by the slot.
  auto p = voice_packet(1, VOICE_FLAG_VOICE, 1, 3, payload);
  tt_voice_receive_packet(&v, &sys, p.data(), (u32)p.size(), true);
  step();
  EXPECT_EQ(v.local_speaking, 1u << 1);
  char row[64];
  tt_voice_seat_row_text(&v, 1, kSeatNames[1], row, sizeof row);
  EXPECT_STREQ(row, "West  [SPEAKING]");
  // A local mute takes the seat out of the speaking mask at the next step.
  tt_voice_mute_check(&v, 1);
  step();
  EXPECT_EQ(v.local_speaking, 0u);
  EXPECT_FALSE(tt_voice_seat_speaking(&v, 1));
  // Seat 3 has sent no audio here; the host's message alone marks it as speaking.
  TtNetVoiceRpc talk = {3, 1};
  tt_voice_client_take(&v, &talk);
  EXPECT_TRUE(tt_voice_seat_speaking(&v, 3));
}

TEST(VoicePanel, TextsLevelAndVolume) {
  TtVoiceState v;
  tt_voice_state_init(&v, nullptr, nullptr);
  struct Level {
    // The bar shows six times the level, capped at 1: 0.1 gives 0.6, 1/6 just fills it and 0.5
    // stays at 1.
    f32 level, fraction;
  } levels[] = {{0, 0}, {0.1f, 0.6f}, {1.0f / 6.0f, 1.0f}, {0.5f, 1.0f}};
  for (const Level& l : levels) {
    v.level = l.level;
    EXPECT_NEAR(tt_voice_level_fraction(&v), l.fraction, 1e-6f);
  }
  char text[96];
  // Fifteen steps of 0.1 cover more than the whole range, so both ends are checked for clamping
  // whatever the starting volume.
  for (int i = 0; i < 15; ++i) tt_voice_volume_step(&v, -0.1f);
  tt_voice_volume_text(&v, text, sizeof text);
  EXPECT_STREQ(text, "Vol 0%");
  for (int i = 0; i < 15; ++i) tt_voice_volume_step(&v, 0.1f);
  tt_voice_volume_text(&v, text, sizeof text);
  EXPECT_STREQ(text, "Vol 100%");
  struct Status {
    // The rows fix which condition wins: a denied microphone still reads as connected (listen
    // only) when the socket is up, but hides the connecting text when it is not.
    u32 denied, connected, enabled, test;
    bool room;
    const char* text;
  } cases[] = {
      {1, 1, 1, 0, true, "Connected (listen only \xE2\x80\x94 mic denied) (3 peers)"},
      {1, 0, 1, 0, true, "Microphone permission denied"},
      {0, 1, 1, 0, true, "Connected (Opus Voice) (3 peers)"},
      {0, 0, 1, 0, true, "Connecting voice..."},
      {0, 0, 1, 0, false, "Join an online room to connect voice"},
      {0, 0, 0, 1, false, "Mic test loopback active"},
      {0, 0, 0, 0, false, "Disconnected (click Join Voice or hold V)"},
  };
  v.peer_count = 3;
  for (const Status& c : cases) {
    v.mic_denied = c.denied, v.voice_connected = c.connected, v.enabled = c.enabled, v.mic_test = c.test;
    tt_voice_status_text(&v, c.room, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace
