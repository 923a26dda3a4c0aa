// The voice channel over an in-memory relay: the header table, the socket's greeting, keepalive and
// back-off on a fake clock, the per-slot pre-buffer and concealment, repeated and late packets, the
// seat a slot keeps, mutes, slots stopping after silence, and the capture step's transmit rules.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/audio/audio_system.h"
#include "os/audio/os_audio.h"
#include "tabletop/voice/tt_voice.h"
#include "tabletop/voice/voice_fakes.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

const char* kRoom = "a1b2c3d4";
const char* kBase = "https://rooms.example.test/";

f32 voiced(u32 i, f32 a) {
  f64 t = i / 48000.0;
  f64 phase = 2 * M_PI * (140.0 * t + 0.8 * sin(2 * M_PI * 4.0 * t));
  f64 s = 0;
  for (int h = 1; h <= 12; ++h) s += sin(h * phase) / h;
  return (f32)(a * s * 0.5);
}

struct VoiceFixture : ::testing::Test {
  VoiceTestArena mem;
  AudioSystem sys;
  FakeNet net;
  FakeMic mic;
  TtVoiceState v;
  std::vector<std::vector<u8>> frames;  // Opus packets of 20 ms of a voiced sound
  void SetUp() override {
    setenv("QX_AUDIO", "null", 1);
    audio_system_create(&sys, &mem.allocator, nullptr);
    VoiceTransport t = net.transport();
    VoiceMicIo m = mic.io();
    tt_voice_state_init(&v, &t, &m);
    v.held_seats = 0x1F;
    ASSERT_TRUE(tt_voice_ready(&v));
    OpusEncoderDesc d = {1, 48000, 6, 1};
    OpusEncoder* enc = opus_encoder_create(&d, &mem.allocator);
    ASSERT_NE(enc, nullptr);
    std::vector<f32> pcm(960);
    u8 out[1275];
    for (u32 f = 0; f < 40; ++f) {
      for (u32 i = 0; i < 960; ++i) pcm[i] = voiced(f * 960 + i, 0.3f);
      i32 n = opus_encode_f32(enc, pcm.data(), 960, out, sizeof out);
      ASSERT_GT(n, 0);
      frames.emplace_back(out, out + n);
    }
    opus_encoder_destroy(enc);
  }
  void TearDown() override {
    tt_voice_state_destroy(&v, &sys);
    audio_system_destroy(&sys);
    os_audio_stop();
    unsetenv("QX_AUDIO");
  }
  void receive(const std::vector<u8>& p) { tt_voice_receive_packet(&v, &sys, p.data(), (u32)p.size(), true); }
  u32 queued(u32 slot) { return v.peers[slot].stream ? audio_stream_queued_frames(&sys, v.peers[slot].stream) : 0; }
  void frame(u8 slot, u8 seat, u16 seq) { receive(voice_packet(seat, VOICE_FLAG_VOICE, seq, slot, frames[seq % frames.size()])); }
  // Connects the socket (opened by the fake relay at once) and greets.
  FakeConn* connect() {
    v.enabled = 1;
    tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
    tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
    return net.last();
  }
};

TEST(VoicePacket, HeaderTable) {
  struct Case {
    u32 length;
    u8 magic, version, seat;
    bool binary, ok;
  } cases[] = {
      {7, 0x56, 1, 0, true, false},    {8, 0x56, 1, 0, true, true},     {1283, 0x56, 1, 3, true, true},
      {1284, 0x56, 1, 0, true, false}, {20, 0x57, 1, 0, true, false},   {20, 0x56, 2, 0, true, false},
      {20, 0x56, 1, 4, true, true},    {20, 0x56, 1, 5, true, false},   {20, 0x56, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    std::vector<u8> b(c.length < 8 ? 8 : c.length, 0xAB);
    b[0] = c.magic;
    b[1] = c.version;
    b[2] = c.seat;
    b[3] = 1;
    b[4] = 0x34;
    b[5] = 0x12;
    b[6] = 0xFD;
    b[7] = 5;
    VoiceHeader h;
    bool ok = voice_packet_parse(b.data(), c.length, c.binary, &h);
    EXPECT_EQ(ok, c.ok) << c.length << " " << (int)c.magic << " " << (int)c.version << " " << (int)c.seat;
    if (ok) {
      EXPECT_EQ(h.sequence, 0x1234);
      EXPECT_EQ(h.slot, 5);
      EXPECT_EQ(h.count, 5);
      EXPECT_EQ(h.payload_length, c.length - 8);
    }
  }
  u8 out[8];
  voice_packet_write_header(out, 9, VOICE_FLAG_STOPPED, 0xBEEF, 11);
  const u8 want[8] = {0x56, 1, 4, 16, 0xEF, 0xBE, 3, 0};
  EXPECT_EQ(memcmp(out, want, 8), 0);
}

TEST(VoiceUrl, FromTheRoomServiceBase) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {{"https://rooms.example/", "wss://rooms.example/voice/a1b2c3d4?mode=opus"},
               {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/voice/a1b2c3d4?mode=opus"},
               {"wss://r.example//", "wss://r.example/voice/a1b2c3d4?mode=opus"}};
  for (const Case& c : cases) {
    char out[256];
    tt_voice_url(out, sizeof out, c.base, kRoom);
    EXPECT_STREQ(out, c.url);
  }
}

TEST_F(VoiceFixture, PreBufferAndConcealment) {
  frame(2, 1, 10);
  frame(2, 1, 11);
  EXPECT_EQ(queued(2), 1920u);
  EXPECT_FALSE(v.peers[2].playing);
  frame(2, 1, 12);
  EXPECT_EQ(queued(2), 2880u);
  EXPECT_TRUE(v.peers[2].playing);
  EXPECT_TRUE(audio_voice_is_playing(&sys, v.peers[2].voice));
  struct Step {
    u16 seq;
    u32 added;
  } steps[] = {
      {12, 0},       // repeated: not decoded again
      {5, 0},        // late: not played out of order
      {14, 1920},    // one frame lost: concealed
      {17, 2880},    // two lost: both concealed
      {21, 960},     // three lost: not concealed
      {21 + 40000, 0},  // 40000 ahead is behind modulo 65536
  };
  for (const Step& s : steps) {
    u32 before = queued(2);
    frame(2, 1, s.seq);
    EXPECT_EQ(queued(2) - before, s.added) << s.seq;
  }
  EXPECT_EQ(v.peers[2].last_seq, 21);
  // Sequence numbers wrap: 65535 then 1 conceals one frame.
  frame(5, 2, 65535);
  frame(5, 2, 1);
  EXPECT_EQ(queued(5), 960u * 3);
  EXPECT_EQ(v.peers[5].last_seq, 1);
}

TEST_F(VoiceFixture, ControlPackets) {
  receive(voice_packet(0, VOICE_FLAG_SLOT_ASSIGN, 0, 6, frames[0], 4));
  EXPECT_EQ(v.own_slot, 6);
  EXPECT_EQ(v.voice_connected, 1u);
  EXPECT_EQ(v.peer_count, 4u);
  EXPECT_EQ(v.peers[6].active, 0u);
  EXPECT_EQ(v.peers[6].stream, 0u);  // its audio is not played
  frame(3, 0, 1);
  EXPECT_EQ(v.peers[3].speak_hang, 0.3f);
  receive(voice_packet(0, VOICE_FLAG_STOPPED, 2, 3, {}));
  EXPECT_EQ(v.peers[3].speak_hang, 0.0f);
  EXPECT_EQ(v.peers[3].active, 1u);
  receive(voice_packet(0, VOICE_FLAG_SLOT_LEFT, 0, 3, {}));
  EXPECT_EQ(v.peers[3].active, 0u);
  EXPECT_EQ(v.peers[3].has_seq, 0u);
  EXPECT_EQ(queued(3), 0u);
}

// A slot keeps the seat of its first frame until it leaves; claims of another seat, of the
// spectator seat after a mute, or of a seat nobody holds are not heard.
TEST_F(VoiceFixture, SlotKeepsItsSeat) {
  v.held_seats = 0x1B;  // seats 0, 1, 3 and spectators
  frame(1, 3, 1);
  ASSERT_EQ(queued(1), 960u);
  v.local_muted_seats = v.muted_seats = 1u << 3;  // this listener mutes seat 3
  struct Claim {
    u8 seat;
    const char* why;
  } claims[] = {{3, "muted seat"}, {4, "spectator claim after the mute"}, {0, "another player's seat"}};
  u16 seq = 2;
  for (const Claim& c : claims) {
    frame(1, c.seat, seq++);
    EXPECT_EQ(queued(1), 960u) << c.why;
    EXPECT_EQ(v.peers[1].seat, 3) << c.why;
  }
  frame(4, 2, 1);  // seat 2 is held by nobody
  EXPECT_EQ(v.peers[4].active, 0u);
  EXPECT_EQ(queued(4), 0u);
  receive(voice_packet(0, VOICE_FLAG_SLOT_LEFT, 0, 1, {}));
  frame(1, 0, 50);  // a new player in the slot
  EXPECT_EQ(v.peers[1].seat, 0);
  EXPECT_EQ(queued(1), 960u);
}

TEST_F(VoiceFixture, SlotStopsAfterSilenceAndPrimesAgain) {
  for (u16 s = 1; s <= 3; ++s) frame(0, 1, s);
  ASSERT_TRUE(v.peers[0].playing);
  const u64 voice = v.peers[0].voice;
  // 0.37 s without packets: still playing; 0.39 s: stopped (the limit is 0.38 s).
  for (int i = 0; i < 3; ++i) tt_voice_update_slots(&v, &sys, 0.1f);
  tt_voice_update_slots(&v, &sys, 0.07f);
  EXPECT_TRUE(v.peers[0].playing);
  tt_voice_update_slots(&v, &sys, 0.02f);
  EXPECT_FALSE(v.peers[0].playing);
  EXPECT_EQ(queued(0), 0u);
  for (int i = 0; i < 10; ++i) audio_mix_frames(&sys, 0.02f, sys.sample_rate / 50);  // the fade-out ends
  EXPECT_FALSE(audio_voice_is_playing(&sys, voice));
  frame(0, 1, 4);
  frame(0, 1, 5);
  EXPECT_FALSE(v.peers[0].playing);
  frame(0, 1, 6);
  EXPECT_TRUE(v.peers[0].playing);
  EXPECT_EQ(v.peers[0].voice, voice);  // the same voice resumes
  EXPECT_TRUE(audio_voice_is_playing(&sys, voice));
}

// A relay that drops and reorders: every accepted packet is newer than the last, gaps of one or
// two lost frames are concealed, and the frames queued match that rule exactly.
TEST_F(VoiceFixture, LossyReorderingRelay) {
  for (u32 percent : {5u, 20u}) {
    VoiceNoise rng{percent};
    std::vector<u16> order;
    for (u32 s = 1; s <= 400; ++s) {
      if ((rng.next() * 0.5f + 0.5f) * 100.0f < (f32)percent) continue;
      order.push_back((u16)(s + 65400));  // crosses the wrap
    }
    for (size_t i = 0; i + 1 < order.size(); i += 7) std::swap(order[i], order[i + 1]);
    u8 slot = percent == 5 ? 6 : 7;
    bool has = false;
    u16 last = 0;
    for (u16 s : order) {
      u32 before = queued(slot);
      frame(slot, 0, s);
      u16 gap = (u16)(s - last);
      u32 want = !has ? 960 : (gap == 0 || gap >= 32768) ? 0 : (gap == 2 || gap == 3) ? 960 * gap : 960;
      ASSERT_EQ(queued(slot) - before, want) << percent << "% seq " << s;
      if (want) has = true, last = s;
      if (queued(slot) > 8000) audio_stream_clear(&sys, v.peers[slot].stream);
    }
  }
}

// SILK and hybrid packets (TOC configurations 0..15) are dropped before the CELT-only decoder.
TEST_F(VoiceFixture, NonCeltPacketsAreDropped) {
  frame(1, 0, 1);
  std::vector<u8> silk = frames[2];
  silk[0] = (u8)((silk[0] & 7) | (9 << 3));
  u32 errors = voice_log_count("SILK packet");
  receive(voice_packet(0, VOICE_FLAG_VOICE, 2, 1, silk));
  EXPECT_EQ(queued(1), 960u);
  EXPECT_EQ(v.peers[1].last_seq, 1);
  EXPECT_EQ(voice_log_count("SILK packet"), errors);
  frame(1, 0, 2);
  EXPECT_EQ(queued(1), 1920u);
}

TEST_F(VoiceFixture, HostMutedSeatIsNotDecoded) {
  v.host_muted_seats = 1u << 2;
  frame(3, 2, 1);
  EXPECT_EQ(queued(3), 0u);
  EXPECT_EQ(v.peers[3].last_seq, 1);
  EXPECT_TRUE(tt_voice_seat_muted(&v, 2));
  EXPECT_FALSE(tt_voice_seat_muted(&v, 4));
}

TEST_F(VoiceFixture, BackOffOnAFakeClock) {
  net.fail_connect = true;
  v.enabled = 1;
  std::vector<f32> attempts;
  f32 t = 0;
  for (int i = 0; i < 2400; ++i, t += 0.01f) {
    size_t before = net.urls.size();
    tt_voice_connect(&v, kBase, kRoom, &sys, 0, 0.01f);
    if (net.urls.size() != before) attempts.push_back(t);
  }
  ASSERT_GE(attempts.size(), 7u);
  const f32 want[] = {0.5f, 1, 2, 4, 8, 8};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(attempts[i + 1] - attempts[i], want[i], 0.025f) << i;
  EXPECT_EQ(net.urls[0], "wss://rooms.example.test/voice/a1b2c3d4?mode=opus");
  net.fail_connect = false;
  while (!v.voice_socket) tt_voice_connect(&v, kBase, kRoom, &sys, 0, 0.01f);
  tt_voice_connect(&v, kBase, kRoom, &sys, 0, 0.01f);
  EXPECT_EQ(v.reconnect_delay, 0.5f);
  EXPECT_EQ(v.voice_connected, 1u);
}

TEST_F(VoiceFixture, GreetingKeepaliveAndRelayVanishing) {
  FakeConn* c = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(c->sent[0].size(), 8u);
  EXPECT_EQ(c->sent[0][3], VOICE_FLAG_HELLO);
  for (int i = 0; i < 1000; ++i) tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
  EXPECT_EQ(c->sent.size(), 2u);  // one keepalive after 20 s
  c->inbox.push_back(voice_packet(0, VOICE_FLAG_SLOT_ASSIGN, 0, 2, {}));
  for (u16 s = 1; s <= 3; ++s) c->inbox.push_back(voice_packet(0, 1, s, 4, frames[s]));
  tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
  EXPECT_EQ(v.own_slot, 2);
  EXPECT_TRUE(v.peers[4].playing);
  c->state = WS_STATE_CLOSED;
  u32 warns = voice_log_count("voice: room socket closed (state 3), reconnecting");
  tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
  EXPECT_EQ(voice_log_count("voice: room socket closed (state 3), reconnecting"), warns + 1);
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(v.voice_connected, 0u);
  EXPECT_FALSE(v.peers[4].playing);
  EXPECT_EQ(queued(4), 0u);
  EXPECT_EQ(v.reconnect_wait, 0.5f);
  size_t conns = net.conns.size();
  for (int i = 0; i < 40 && !v.voice_connected; ++i) tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
  EXPECT_EQ(net.conns.size(), conns + 1);
  EXPECT_EQ(v.voice_connected, 1u);
  // Leaving voice closes the socket at once.
  v.enabled = 0;
  tt_voice_connect(&v, kBase, kRoom, &sys, 1, 0.02f);
  EXPECT_TRUE(net.last()->closed);
}

// One capture step per 20 ms frame with a frame of samples waiting each time.
struct CaptureRun {
  u32 sent = 0;
  u32 stopped = 0;
};

TEST_F(VoiceFixture, PushToTalkAndOpenMicrophone) {
  FakeConn* c = connect();
  size_t base = c->sent.size();
  auto step = [&](f32 amplitude, u32 n0) {
    for (u32 i = 0; i < 960; ++i) mic.samples.push_back(amplitude > 0 ? voiced(n0 + i, amplitude) : 0.0f);
    return tt_voice_encode_send(&v, &sys, 1, false, 0.02f);
  };
  auto voice_frames = [&]() {
    u32 n = 0;
    for (size_t i = base; i < c->sent.size(); ++i) n += c->sent[i][3] == VOICE_FLAG_VOICE;
    return n;
  };
  // Push-to-talk in silence sends every frame.
  v.ptt_held = 1;
  for (int f = 0; f < 30; ++f) EXPECT_TRUE(step(0, 0));
  EXPECT_EQ(voice_frames(), 30u);
  v.ptt_held = 0;
  EXPECT_FALSE(step(0, 0));
  ASSERT_EQ(c->sent.back()[3], VOICE_FLAG_STOPPED);
  // Open microphone: speech, then silence; transmission stops 0.3 s after the last speech frame.
  v.always_on = 1;
  base = c->sent.size();
  std::vector<int> speech, sent;  // per step
  for (int f = 0; f < 85; ++f) {
    size_t before = c->sent.size();
    step(f < 25 ? 0.3f : 0.0f, (u32)f * 960);
    speech.push_back(v.vad_hang == 0.3f);
    sent.push_back(c->sent.size() > before && c->sent.back()[3] == VOICE_FLAG_VOICE);
  }
  int last_speech = -1;
  for (int f = 0; f < 85; ++f)
    if (speech[f]) last_speech = f;
  ASSERT_GE(last_speech, 10);
  u32 after_speech = 0;
  for (int f = last_speech + 1; f < 85; ++f) after_speech += sent[f];
  for (int f = last_speech + 1; f < last_speech + 14; ++f) EXPECT_TRUE(sent[f]) << f;
  size_t quiet = c->sent.size();
  for (int f = 0; f < 20; ++f) EXPECT_FALSE(step(0, 0));
  EXPECT_EQ(c->sent.size(), quiet);
  // Sequence numbers run on from frame to frame.
  u16 prev = 0;
  bool first = true;
  for (size_t i = base; i < c->sent.size(); ++i) {
    if (c->sent[i][3] != VOICE_FLAG_VOICE) continue;
    u16 s = (u16)(c->sent[i][4] | c->sent[i][5] << 8);
    if (!first) { EXPECT_EQ((u16)(s - prev), 1); }
    prev = s, first = false;
  }
  // Blocked (self-muted or host-muted): nothing is sent even with the key held.
  v.ptt_held = 1;
  size_t before = c->sent.size();
  for (int f = 0; f < 5; ++f) EXPECT_FALSE(tt_voice_encode_send(&v, &sys, 1, true, 0.02f));
  EXPECT_EQ(c->sent.size(), before);
}

// A full send queue drops frames (their sequence numbers are used up) without waiting.
TEST_F(VoiceFixture, FullSendQueueDropsFrames) {
  FakeConn* c = connect();
  v.ptt_held = 1;
  size_t before = c->sent.size();
  c->pending = 8192;
  for (int f = 0; f < 10; ++f) {
    mic.samples.insert(mic.samples.end(), 960, 0.0f);
    tt_voice_encode_send(&v, &sys, 1, false, 0.02f);
  }
  EXPECT_EQ(c->sent.size(), before);
  EXPECT_EQ(v.send_seq, 10);
  c->pending = 8191;
  mic.samples.insert(mic.samples.end(), 960, 0.0f);
  tt_voice_encode_send(&v, &sys, 1, false, 0.02f);
  ASSERT_EQ(c->sent.size(), before + 1);
  EXPECT_EQ(c->sent.back()[4], 10);
}

// Switching the system echo cancellation reopens the microphone and resets the processing.
TEST_F(VoiceFixture, EchoCancellationSwitchReopens) {
  v.enabled = 1;
  mic.samples.insert(mic.samples.end(), 960 * 3, 0.1f);
  tt_voice_encode_send(&v, &sys, 0, false, 0.02f);
  EXPECT_EQ(mic.opens, 1u);
  EXPECT_GT(v.dsp.blocks, 0u);
  v.os_aec = 1;
  tt_voice_encode_send(&v, &sys, 0, false, 0.02f);
  EXPECT_EQ(mic.opens, 2u);
  EXPECT_TRUE(mic.last_aec);
  EXPECT_EQ(v.dsp.blocks, 0u);
}

// The microphone test plays the processed voice back through slot 8 without a socket.
TEST_F(VoiceFixture, MicrophoneTestLoopsBack) {
  v.mic_test = 1;
  v.noise_cancel = 0;
  for (u32 f = 0; f < 4; ++f) {
    for (u32 i = 0; i < 960; ++i) mic.samples.push_back(voiced(f * 960 + i, 0.3f));
    EXPECT_FALSE(tt_voice_encode_send(&v, &sys, 0, false, 0.02f));
  }
  EXPECT_EQ(queued(VOICE_TEST_SLOT), 960u * 4);
  EXPECT_TRUE(v.peers[VOICE_TEST_SLOT].playing);
  EXPECT_TRUE(net.conns.empty());
  EXPECT_GT(v.level, 0.0f);
  v.mic_test = 0;
  tt_voice_encode_send(&v, &sys, 0, false, 0.02f);
  EXPECT_FALSE(mic.open);
  EXPECT_EQ(v.level, 0.0f);
}

}  // namespace
