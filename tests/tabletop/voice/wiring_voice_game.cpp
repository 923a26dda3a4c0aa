// Voice chat wired into the game: the world's voice singleton, the frame's voice step reaching the
// room service's voice socket while in a room, the seats the room's players hold, and the host's
// mutes and the speaking reports travelling as TtNetVoiceRpc between a host and a guest of the
// game over UDP on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_keys.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/tt_voice_game.h"
#include "voice_fakes.h"

namespace {

using namespace erb_test;

ThreadContext* lane() {
  static LaneGroup group{};
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
    made = true;
  }
  tctx_set_current(&ctx);
  return &ctx;
}

struct Table {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Table() {
    lane();
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  ~Table() {
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
};

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  Args(std::initializer_list<const char*> a) {
    text.push_back("pellimore");
    for (const char* s : a) text.push_back(s);
    for (std::string& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// One player of the game: its net state, table and voice (fake socket and microphone), stepped as
// the game's frame steps them.
struct Side {
  Args args;
  TtNet net{};
  Table table;
  FakeNet sock;
  FakeMic mic;
  TtVoiceState* voice = nullptr;
  TtNetLocalInput local{};
  explicit Side(Args a) : args(std::move(a)) {
    tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data());
    VoiceTransport t = sock.transport();
    VoiceMicIo m = mic.io();
    voice = tt_voice_init(table.w, &t, &m);
  }
  ~Side() {
    tt_voice_release(table.w, nullptr);
    tt_net_release(&net);
  }
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    if (net.online && net.is_client) tt_net_client_input(&net, table.w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    tt_voice_frame(table.w, &net, nullptr, false, dt);
    tt_net_sync_table(&net, table.w, &table.pieces, &table.meshes, dt);
    tt_voice_net_update(&net, table.w);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, dt, true);
  }
};

std::string port_text(u32 salt) { return std::to_string(23000 + (getpid() * 11 + salt) % 17000); }

// One voice step with the voice key held: the frame's push-to-talk request set as the keyboard
// layer sets it.
const char* voice_with_ptt(Side& side, bool text_focus) {
  tt_table_intent(side.table.w)->push_to_talk = 1;
  return tt_voice_frame(side.table.w, &side.net, nullptr, text_focus, 0.016f);
}

}  // namespace

TEST(TtVoiceGame, SingletonAndTheRoomsVoiceSocket) {
  Side solo(Args{"--name", "Ann"});
  TtVoiceState* v = tt_voice_find(solo.table.w);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, solo.voice);
  EXPECT_EQ(tt_voice_init(solo.table.w, nullptr, nullptr), v);  // created once
  EXPECT_EQ(v->volume, 1.0f);
  EXPECT_EQ(v->noise_cancel, 1u);
  EXPECT_EQ(v->reconnect_delay, 0.5f);
  EXPECT_EQ(v->enabled, 0u);

  // Outside a room holding V only enables voice; typing in a text field does nothing.
  EXPECT_EQ(voice_with_ptt(solo, true), nullptr);
  EXPECT_EQ(v->enabled, 0u);
  EXPECT_STREQ(voice_with_ptt(solo, false),
               "Voice enabled (join an online room to connect)");
  for (int i = 0; i < 5; ++i) tt_voice_frame(solo.table.w, &solo.net, nullptr, false, 0.016f);
  EXPECT_TRUE(solo.sock.urls.empty());

  // In a room (the room client's code and service base) the voice socket opens on the relay.
  Side guest(Args{"--name", "Bob", "--rooms-url", "ws://127.0.0.1:9/"});
  string64_set(&guest.net.room_code, "AB12CD34");
  EXPECT_STREQ(voice_with_ptt(guest, false), "Joining voice chat...");
  for (int i = 0; i < 3; ++i) tt_voice_frame(guest.table.w, &guest.net, nullptr, false, 0.016f);
  ASSERT_FALSE(guest.sock.urls.empty());
  EXPECT_EQ(guest.sock.urls[0], "ws://127.0.0.1:9/voice/AB12CD34?mode=opus");
  ASSERT_NE(guest.sock.last(), nullptr);
  ASSERT_FALSE(guest.sock.last()->sent.empty());  // the hello
  VoiceHeader hello;
  const std::vector<u8>& first = guest.sock.last()->sent[0];
  ASSERT_TRUE(voice_packet_parse(first.data(), (u32)first.size(), true, &hello));
  EXPECT_EQ(hello.flags, VOICE_FLAG_HELLO);
  EXPECT_EQ(hello.payload_length, 0u);

  // A room code that is not 8 characters is no room.
  Side other(Args{"--name", "Cy", "--rooms-url", "ws://127.0.0.1:9"});
  string64_set(&other.net.room_code, "AB12");
  voice_with_ptt(other, false);
  for (int i = 0; i < 3; ++i) tt_voice_frame(other.table.w, &other.net, nullptr, false, 0.016f);
  EXPECT_TRUE(other.sock.urls.empty());
}

// The voice key reaches the voice step through the frame's TableIntent: the keyboard layer sets
// push_to_talk while V (as bound) is held, the step takes it and clears it.
TEST(TtVoiceGame, PushToTalkTravelsThroughTheIntent) {
  Side solo(Args{"--name", "Ann"});
  TtSettings* settings = tt_settings(solo.table.w);
  tt_settings_defaults(settings);
  TtAccess* access = (TtAccess*)calloc(1, sizeof(TtAccess));
  TtHotkeyFrame hk = {1280, 720, 0, 0, 0, 0};
  TableIntent* intent = tt_table_intent(solo.table.w);
  auto keys = [&](u32 down) {
    InputSnapshot raw = {};
    if (down) raw.keys[down] = KeyState{1, 0, 0};
    tt_hotkeys_run(solo.table.w, access, &raw, &hk);
  };
  keys(0);
  EXPECT_EQ(intent->push_to_talk, 0u);
  keys(QX_KEY_A + 21);  // V held
  EXPECT_EQ(intent->push_to_talk, 1u);
  EXPECT_STREQ(tt_voice_frame(solo.table.w, &solo.net, nullptr, false, 0.016f),
               "Voice enabled (join an online room to connect)");
  EXPECT_EQ(solo.voice->ptt_held, 1u);
  EXPECT_EQ(intent->push_to_talk, 0u);  // taken by the step
  keys(0);
  tt_voice_frame(solo.table.w, &solo.net, nullptr, false, 0.016f);
  EXPECT_EQ(solo.voice->ptt_held, 0u);
  // The voice key follows the letter bindings: logical V on the physical G key.
  settings->key_bindings[21] = 6;
  keys(QX_KEY_A + 21);
  EXPECT_EQ(intent->push_to_talk, 0u);
  keys(QX_KEY_A + 6);
  EXPECT_EQ(intent->push_to_talk, 1u);
  // Held while a text field has the keyboard: the step ignores and clears it.
  tt_voice_frame(solo.table.w, &solo.net, nullptr, true, 0.016f);
  EXPECT_EQ(solo.voice->ptt_held, 0u);
  EXPECT_EQ(intent->push_to_talk, 0u);
  // The table_intent driver's name for it.
  u32 word = 0, type = 9;
  ASSERT_TRUE(tt_intent_field_find("push_to_talk", 12, &word, &type));
  EXPECT_EQ(word * 4, (u32)__builtin_offsetof(TableIntent, push_to_talk));
  EXPECT_EQ(type, (u32)TT_INTENT_U32);
  free(access);
}

TEST(TtVoiceGame, HostMutesAndSpeakingTravelThroughTheNetcode) {
  std::string port = port_text(1);
  Side host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"});
  // The host mutes North before anyone joins: the guest receives the mask when it joins.
  EXPECT_EQ(tt_voice_mute_check(host.voice, 2), nullptr);
  for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);
  std::string invite = host.net.invite;
  Side guest(Args{"--join", invite.c_str(), "--seat", "West", "--name", "Bob"});
  auto until = [&](auto done) {
    for (u32 i = 0; i < 20000 && !done(); ++i) {
      host.frame();
      guest.frame();
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return guest.voice->host_muted_seats == 4u; }));
  EXPECT_EQ(guest.voice->muted_seats & 4u, 4u);
  EXPECT_EQ(guest.voice->host_mutes_apply, 1u);
  EXPECT_STREQ(tt_voice_mute_check(guest.voice, 2), "Seat is muted by the host");
  EXPECT_EQ(guest.voice->muted_seats & 4u, 4u);
  char row[96];
  tt_voice_seat_row_text(guest.voice, 2, "North", row, sizeof row);
  EXPECT_STREQ(row, "North  [HOST MUTED]");

  // The room's players: the host (South) and the guest (West).
  ASSERT_TRUE(until([&] { return guest.net.local_seat == 1 && host.voice->held_seats == 0x3u; }));
  EXPECT_EQ(tt_voice_held_seats(&host.net, host.table.w), 0x3u);
  // The guest knows the seats of the replicated table and lets seatless speakers through.
  ASSERT_TRUE(until([&] { return guest.voice->held_seats == 0x13u; }));

  // The guest's speaking report: the host takes the seat of the guest's connection (not the
  // message's) and relays nothing back to it; the host's own report reaches the guest.
  guest.voice->speak_rpc_pending = 1;
  guest.voice->speak_rpc_seat = 3;
  guest.voice->speak_rpc_speaking = 1;
  ASSERT_TRUE(until([&] { return host.voice->net_speaking != 0; }));
  EXPECT_EQ(host.voice->net_speaking, 2u);
  EXPECT_EQ(guest.voice->speak_rpc_pending, 0u);
  host.voice->speak_rpc_pending = 1;
  host.voice->speak_rpc_seat = 0;
  host.voice->speak_rpc_speaking = 1;
  ASSERT_TRUE(until([&] { return (guest.voice->net_speaking & 1u) != 0; }));
  EXPECT_TRUE(tt_voice_seat_speaking(guest.voice, 0));

  // The host mutes West: the guest learns it, and the guest's speaking no longer counts.
  guest.voice->speak_rpc_pending = 1;
  guest.voice->speak_rpc_seat = 1;
  guest.voice->speak_rpc_speaking = 0;
  ASSERT_TRUE(until([&] { return host.voice->net_speaking == 0; }));
  EXPECT_EQ(tt_voice_mute_check(host.voice, 1), nullptr);
  ASSERT_TRUE(until([&] { return guest.voice->host_muted_seats == 6u; }));
  guest.voice->speak_rpc_pending = 1;
  guest.voice->speak_rpc_seat = 1;
  guest.voice->speak_rpc_speaking = 1;
  for (int i = 0; i < 120; ++i) {
    host.frame();
    guest.frame();
  }
  EXPECT_EQ(host.voice->net_speaking, 0u);

  // Unmuting North clears it on the guest; its own mutes stay its own.
  EXPECT_EQ(tt_voice_mute_check(host.voice, 2), nullptr);
  ASSERT_TRUE(until([&] { return guest.voice->host_muted_seats == 2u; }));
  EXPECT_EQ(tt_voice_mute_check(guest.voice, 3), nullptr);
  EXPECT_EQ(guest.voice->muted_seats, 0xAu);

  // The turn clock travels in the same step: the guest's tools follow the host's, and the clock
  // running out on the host tells the guest once.
  std::string notes = ::testing::TempDir();
  TtToolsState* host_tools = tt_tools_init(host.table.w, notes.c_str());
  TtToolsState* guest_tools = tt_tools_init(guest.table.w, notes.c_str());
  ASSERT_TRUE(host_tools && guest_tools);
  host_tools->clock_mode = 1;
  host_tools->clock_turn_left = 12.3456f;
  host_tools->clock_paused = 1;
  ASSERT_TRUE(until([&] { return guest_tools->clock_mode == 1 && guest_tools->clock_turn_left > 12.0f; }));
  EXPECT_FLOAT_EQ(guest_tools->clock_turn_left, 12.346f);
  EXPECT_EQ(guest_tools->clock_paused, 1u);
  EXPECT_EQ(guest.voice->clock_last_ms, 12346u);
  host_tools->clock_turn_left = 0.0f;
  ASSERT_TRUE(until([&] { return guest.voice->clock_last_ms == 0; }));
  std::string expired = std::string("Time expired for ") + tt_seat_label(guest.table.w, 0) + "!";
  EXPECT_EQ(std::string(tt_table_hud(guest.table.w)->toast.value), expired);
  string64_set(&tt_table_hud(guest.table.w)->toast, "");
  host.frame();
  guest.frame();
  EXPECT_STREQ(tt_table_hud(guest.table.w)->toast.value, "");

  // The netcode stopping clears the net-borne state and keeps the local mutes.
  tt_net_stop(&guest.net);
  guest.net.online = 0;
  guest.frame();
  EXPECT_EQ(guest.voice->host_muted_seats, 0u);
  EXPECT_EQ(guest.voice->net_speaking, 0u);
  EXPECT_EQ(guest.voice->muted_seats, 8u);
}
