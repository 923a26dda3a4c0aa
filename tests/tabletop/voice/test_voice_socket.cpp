// The voice socket over real WebSockets on loopback against a small relay (voice_relay.py, Debian's
// python3-websockets): slot assignment, voice frames relayed into the listener's slot, the relay
// closing every connection (WARN, silenced slots, back-off, reconnection) and slot-left packets.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/audio/audio_system.h"
#include "os/audio/os_audio.h"
#include "tabletop/voice/tt_voice.h"
#include "tabletop/voice/voice_test_util.h"

namespace {

using Relay = VoiceRelay;

f32 voiced(u32 i, f32 a) {
  f64 t = i / 48000.0;
  f64 s = 0;
  for (int h = 1; h <= 10; ++h) s += sin(2 * M_PI * 150.0 * h * t) / h;
  return (f32)(a * s * 0.5);
}

TEST(VoiceSocket, RelayedOverLoopback) {
  Relay relay;
  ASSERT_TRUE(relay.start()) << "voice_relay.py did not start";
  setenv("QX_AUDIO", "null", 1);
  VoiceTestArena mem;
  AudioSystem sys;
  audio_system_create(&sys, &mem.allocator, nullptr);
  VoiceTransport ws = voice_transport_websocket();
  TtVoiceState a, b;
  tt_voice_state_init(&a, &ws, nullptr);
  tt_voice_state_init(&b, &ws, nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string(relay.port) + "/";
  const char* room = "0123abcd";
  for (TtVoiceState* v : {&a, &b}) {
    v->enabled = 1;
    v->held_seats = 0x3;
  }
  // Steps both players until the condition holds, at most 1000 frames of 10 ms.
  auto run = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      tt_voice_connect(&a, base.c_str(), room, &sys, 0, 0.02f);
      tt_voice_connect(&b, base.c_str(), room, &sys, 1, 0.02f);
      if (done()) return true;
      usleep(10000);
    }
    return false;
  };
  ASSERT_TRUE(run([&] { return a.voice_connected && b.voice_connected && (a.peer_count == 2 || b.peer_count == 2); }))
      << a.voice_connected << b.voice_connected << " peers " << b.peer_count << " state "
      << (b.voice_socket ? ws.state(ws.user, b.voice_socket) : 9);
  EXPECT_NE(a.own_slot, b.own_slot);
  const u8 a_slot = a.own_slot;

  // A sends twenty voice frames as seat 0; B decodes them into A's slot.
  ASSERT_TRUE(tt_voice_ready(&a));
  OpusEncoderDesc d = {1, 48000, 6, 1};
  OpusEncoder* enc = opus_encoder_create(&d, &mem.allocator);
  std::vector<f32> pcm(960);
  u8 packet[VOICE_MAX_PACKET];
  for (u16 f = 0; f < 20; ++f) {
    for (u32 i = 0; i < 960; ++i) pcm[i] = voiced(f * 960 + i, 0.3f);
    i32 n = opus_encode_f32(enc, pcm.data(), 960, packet + 8, VOICE_MAX_OPUS_BYTES);
    ASSERT_GT(n, 0);
    voice_packet_write_header(packet, 0, VOICE_FLAG_VOICE, f, a.own_slot);
    ASSERT_TRUE(ws.send_binary(ws.user, a.voice_socket, packet, 8 + (u32)n));
  }
  opus_encoder_destroy(enc);
  ASSERT_TRUE(run([&] { return b.peers[a_slot].has_seq && b.peers[a_slot].last_seq == 19; }));
  EXPECT_TRUE(b.peers[a_slot].playing);
  EXPECT_EQ(b.peers[a_slot].seat, 0);
  EXPECT_EQ(audio_stream_queued_frames(&sys, b.peers[a_slot].stream), 20u * 960);

  // The relay drops everyone and refuses for a while: both warn, silence and back off.
  u32 warns = voice_log_count("voice: room socket closed");
  relay.command("close");
  ASSERT_TRUE(run([&] { return !a.voice_connected && !b.voice_connected; }));
  EXPECT_GE(voice_log_count("voice: room socket closed"), warns + 2);
  EXPECT_FALSE(b.peers[a_slot].playing);
  EXPECT_EQ(audio_stream_queued_frames(&sys, b.peers[a_slot].stream), 0u);
  relay.command("open");
  ASSERT_TRUE(run([&] { return a.voice_connected && b.voice_connected && (a.peer_count == 2 || b.peer_count == 2); }));

  // A leaves voice: B hears its slot leave.
  b.peers[a.own_slot].active = 1;
  const u8 left = a.own_slot;
  a.enabled = 0;
  ASSERT_TRUE(run([&] { return b.peers[left].active == 0 && b.peer_count == 1; }));

  tt_voice_state_destroy(&a, &sys);
  tt_voice_state_destroy(&b, &sys);
  audio_system_destroy(&sys);
  os_audio_stop();
  unsetenv("QX_AUDIO");
}

}  // namespace
