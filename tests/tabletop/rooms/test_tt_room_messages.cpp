// Names, chat and the table tools' messages between a host and two guests of the game, each with
// its own table world and netcode, over UDP on 127.0.0.1 in one process: the names the players
// choose reach every seat label, chat lines and tool messages take the seat (and name) of the
// connection they came on, the host relays them to the other guest and never back to the sender.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gizmos/gizmos.h"
#include "tabletop/rooms/tt_room_cursors.h"
#include "tabletop/rooms/tt_room_messages.h"
#include "tabletop/rooms/tt_room_names.h"
#include "tabletop/tabletop.h"
#include "engine/rendering/renderer_camera.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_curtain.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"
#include "tabletop/tt_script_events.h"
#include "tabletop/tt_sound.h"
#include "tabletop/tt_table_tools.h"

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

// One player: its net state, table world with the tools, and the names it shows, stepped in the
// order of the game's frame (names and chat in the game block, the tools after the table sync).
struct Player {
  Args args;
  TtNet net{};
  EcsWorld* w;
  TtMeshes meshes;
  TtAudioRig rig;
  EcsQuery pieces;
  TtToolsState* tools;
  TtPlayerNames names{};
  TtPlayerName display;
  TtNetLocalInput local{};
  Player(Args a, const char* shown) : args(std::move(a)) {
    lane();
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_audio_init(&rig, w);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    std::string notes = ::testing::TempDir();
    tools = tt_tools_init(w, notes.c_str());
    display = tt_player_name_sanitize(shown, (u32)strlen(shown));
    tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data());
  }
  ~Player() {
    tt_net_release(&net);
    tt_tools_release(w);
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(rig.arena);
  }
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    if (net.online && net.is_client) tt_net_client_input(&net, w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    tt_room_names_frame(&net, &names, nullptr, &display, tt_room_names_state(w), dt);
    TtToolsLink link;
    tt_room_tools_link(&net, &link);
    tt_room_chat_frame(&net, w, &link);
    tt_net_sync_table(&net, w, &pieces, &meshes, dt);
    tt_room_tools_link(&net, &link);
    tt_tools_net_update(&link, w);
    tt_room_tools_frame(&net, w, &link);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, dt, true);
  }
  // The stored stroke of (seat, id), or null.
  const TtStroke* stroke(u32 seat, u32 id) const {
    for (u32 i = 0; i < tools->stroke_count; ++i)
      if (tools->strokes[i].seat == seat && tools->strokes[i].id == id) return &tools->strokes[i];
    return nullptr;
  }
  u32 active_pings(u32 seat) const {
    u32 n = 0;
    for (u32 i = 0; i < TT_PING_MAX; ++i) n += tools->pings[i].active && tools->pings[i].seat == seat;
    return n;
  }
  // The seats of the "ping" script events queued since the last call.
  std::vector<std::string> ping_events() {
    TtScriptEvent ev[64];
    const u32 n = tt_script_events_take(w, ev, 64);
    std::vector<std::string> out;
    for (u32 i = 0; i < n; ++i)
      if (!strcmp(ev[i].type.value, "ping")) out.push_back(std::string(ev[i].fields.value).substr(0, 8));
    return out;
  }
  const TtChatLine& last_line() const { return tools->chat_lines[tools->chat_count - 1]; }
  // A two-point pen stroke from (x, z) drawn as `seat`, stored and queued as the pointer does.
  u32 draw(u32 seat, f32 x, f32 z) {
    TtStroke s = {};
    s.kind = TT_DRAW_PEN;
    s.seat = seat;
    s.color = 5;
    s.count = 2;
    s.points[0][0] = x;
    s.points[0][1] = z;
    s.points[1][0] = x + 0.1f;
    s.points[1][1] = z;
    tt_tools_commit_stroke(w, &s);
    return s.id;
  }
};

std::string port_text(u32 salt) { return std::to_string(23000 + (getpid() * 13 + salt) % 17000); }

struct Room {
  std::string port = port_text(7);
  Player host{Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--clients", "4", "--name", "Hal"}, "Hal"};
  std::vector<Player*> guests;
  ~Room() {
    for (Player* g : guests) delete g;
  }
  void frame() {
    host.frame();
    for (Player* g : guests) g->frame();
  }
  template <typename Fn>
  bool until(Fn done, u32 frames = 20000) {
    for (u32 i = 0; i < frames && !done(); ++i) frame();
    return done();
  }
  void settle(u32 frames = 90) {
    for (u32 i = 0; i < frames; ++i) frame();
  }
  // A guest with a fresh invite (each admits one player).
  Player* join(const char* seat, const char* shown, std::vector<Player*>* prepare = nullptr) {
    host.net.invite_len = 0;
    host.frame();
    std::string invite = host.net.invite;
    Player* g = new Player(Args{"--join", invite.c_str(), "--seat", seat}, shown);
    if (prepare) prepare->push_back(g);
    guests.push_back(g);
    return g;
  }
};

TEST(RoomMessages, NamesChatAndToolsTravelBetweenThreePlayers) {
  Room room;
  Player& host = room.host;
  for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);

  Player& ann = *room.join("West", "Ann");
  ASSERT_TRUE(room.until([&] { return ann.net.local_seat == 1 && tt_room_netcode_running(&ann.net); }));
  // A stroke drawn before joining stays local: its message is dropped with the offline outbox.
  Player& bea = *room.join("North", "Bea");
  const u32 offline_id = bea.draw(2, -0.3f, 0.3f);
  EXPECT_EQ(bea.tools->draw_outbox.pending, 1u);
  bea.frame();
  EXPECT_EQ(bea.tools->draw_outbox.pending, 0u);
  ASSERT_TRUE(room.until([&] { return bea.net.local_seat == 2 && tt_room_netcode_running(&bea.net); }));

  // Names: the guests have none at the host until they send them; then every machine names the seats.
  ASSERT_TRUE(room.until([&] {
    for (Player* p : {&host, &ann, &bea})
      if (strcmp(p->names.seat_names[1].text, "Ann") || strcmp(p->names.seat_names[2].text, "Bea") ||
          strcmp(p->names.seat_names[0].text, "Hal"))
        return false;
    return true;
  }));
  for (Player* p : {&host, &ann, &bea}) EXPECT_EQ(p->names.seat_names[3].length, 0u);
  // A guest knows the room's three cursors, its own among them, and marks the other two.
  {
    TtNetCursor list[16];
    u32 own = 16;
    const u32 n = tt_room_cursors(&ann.net, list, 16, &own);
    ASSERT_EQ(n, 3u);
    ASSERT_LT(own, n);
    EXPECT_EQ(list[own].seat, 1u);
    GizmoInitDesc d = {};
    GizmoSystem* g = gizmos_create(&d);
    tt_net_cursor_gizmos_list(ann.w, &ann.net, list, n, own, g);
    gizmos_flush(g, nullptr);
    u32 lines = 0;
    gizmos_flushed_lines(g, GIZMO_LAYER_SCENE, &lines);
    EXPECT_EQ(lines, 2u * 25u);  // a ring of 24 and a stem each
  }
  // The resend stops once the host shows the name: the timer runs out and stays at 0.
  room.settle(120);
  EXPECT_EQ(tt_room_names_state(ann.w)->resend_timer, 0.0f);
  EXPECT_EQ(host.stroke(2, offline_id), nullptr);
  EXPECT_EQ(ann.stroke(2, offline_id), nullptr);

  // Chat: Ann claims seat 3 and another name; the host posts and relays it as Ann in West.
  tt_chat_send(ann.w, "gg all", "Mallory");
  ann.tools->chat_outbox.seat = 3;
  ASSERT_TRUE(room.until([&] { return bea.tools->chat_count == 1; }));
  for (Player* p : {&host, &bea}) {
    ASSERT_EQ(p->tools->chat_count, 1u);
    EXPECT_STREQ(p->last_line().name.value, "Ann");
    EXPECT_EQ(p->last_line().seat, 1u);
    EXPECT_STREQ(p->last_line().text.value, "gg all");
    EXPECT_EQ(p->tools->chat_unread, 1u);
  }
  std::string toast = tt_table_hud(bea.w)->toast.value;
  EXPECT_EQ(toast, "[Ann] gg all");
  // The host's own line reaches both guests under its name.
  tt_chat_send(host.w, "welcome", "Hal");
  ASSERT_TRUE(room.until([&] { return ann.tools->chat_count == 2 && bea.tools->chat_count == 2; }));
  EXPECT_STREQ(ann.last_line().name.value, "Hal");
  EXPECT_EQ(ann.last_line().seat, 0u);

  // Two players draw at once, each numbering its own strokes: every stroke reaches everyone.
  const u32 a1 = ann.draw(1, 0.2f, 0.1f);
  const u32 b1 = bea.draw(2, -0.2f, -0.1f);
  const u32 h1 = host.draw(0, 0.0f, 0.3f);
  ASSERT_TRUE(room.until([&] {
    for (Player* p : {&host, &ann, &bea})
      if (!p->stroke(1, a1) || !p->stroke(2, b1) || !p->stroke(0, h1)) return false;
    return true;
  }));
  room.settle();
  EXPECT_EQ(host.tools->stroke_count, 3u);
  EXPECT_EQ(ann.tools->stroke_count, 3u);  // its own stroke was not sent back
  EXPECT_EQ(bea.tools->stroke_count, 4u);  // with the one drawn offline
  EXPECT_EQ(ann.stroke(1, a1)->color, 5u);
  EXPECT_FLOAT_EQ(host.stroke(1, a1)->points[1][0], 0.3f);

  // Ann's eraser removes her stroke only, on every machine.
  ASSERT_TRUE(tt_tools_erase_at(ann.w, 0.25f, 0.1f));
  ASSERT_TRUE(room.until([&] { return !host.stroke(1, a1) && !bea.stroke(1, a1); }));
  room.settle();
  for (Player* p : {&host, &bea}) {
    EXPECT_NE(p->stroke(2, b1), nullptr);
    EXPECT_NE(p->stroke(0, h1), nullptr);
  }

  // A draw message claiming seat 3 is applied with the sender's own seat.
  TtStroke forged = {};
  forged.id = 77;
  forged.kind = TT_DRAW_LINE;
  forged.seat = 3;
  forged.count = 2;
  forged.points[1][0] = 0.5f;
  ann.tools->draw_outbox.pending = 1;
  ann.tools->draw_outbox.op = TT_DRAW_OP_ADD;
  ann.tools->draw_outbox.stroke = forged;
  ASSERT_TRUE(room.until([&] { return host.stroke(1, 77) && bea.stroke(1, 77); }));
  EXPECT_EQ(host.stroke(3, 77), nullptr);
  // ... and clearing "seat 3" clears only the sender's strokes.
  ann.tools->draw_outbox.pending = 1;
  ann.tools->draw_outbox.op = TT_DRAW_OP_CLEAR_SEAT;
  ann.tools->draw_outbox.stroke.seat = 0;
  ASSERT_TRUE(room.until([&] { return !host.stroke(1, 77) && !bea.stroke(1, 77); }));
  EXPECT_NE(host.stroke(0, h1), nullptr);
  EXPECT_NE(bea.stroke(0, h1), nullptr);

  // The host and Bea erase at once, each its own stroke; Ann keeps neither, and nothing else goes.
  ASSERT_TRUE(tt_tools_erase_at(host.w, 0.05f, 0.3f));
  ASSERT_TRUE(tt_tools_erase_at(bea.w, -0.15f, -0.1f));
  ASSERT_TRUE(room.until([&] { return !ann.stroke(0, h1) && !ann.stroke(2, b1) && !host.stroke(2, b1) && !bea.stroke(0, h1); }));
  room.settle();
  EXPECT_EQ(host.tools->stroke_count, 0u);
  EXPECT_EQ(ann.tools->stroke_count, 0u);
  ASSERT_EQ(bea.tools->stroke_count, 1u);
  EXPECT_NE(bea.stroke(2, offline_id), nullptr);

  // Bea (on the host's slot 2) pings claiming seat 0: every other player shows, hears and tags it
  // as North's, and its scripts get the event once; Bea hears her own ping once and gets none back.
  ASSERT_TRUE(host.net.conns[2].active && !host.net.conns[2].local);
  ASSERT_EQ(host.net.conns[2].seat, 2u);
  for (Player* p : {&host, &ann, &bea}) p->ping_events();
  const u32 heard[3] = {host.rig.play_count, ann.rig.play_count, bea.rig.play_count};
  tt_tools_ping_at(bea.w, 0.1f, -0.2f);
  bea.tools->ping_outbox.seat = 0;
  ASSERT_TRUE(room.until([&] { return host.active_pings(2) == 1 && ann.active_pings(2) == 1; }));
  room.settle();
  EXPECT_EQ(host.active_pings(0), 0u);
  EXPECT_EQ(ann.active_pings(0), 0u);
  EXPECT_EQ(bea.active_pings(2), 1u);
  EXPECT_EQ(host.rig.play_count, heard[0] + 1);
  EXPECT_EQ(ann.rig.play_count, heard[1] + 1);
  EXPECT_EQ(bea.rig.play_count, heard[2] + 1);
  Camera cam;
  CameraDesc cd = {};
  cd.pos = v3{0, 1.15f, 1.1f};
  cd.fov = 42;
  camera_init(&cam, &cd);
  camera_update(&cam, 1280, 720);
  for (Player* p : {&host, &ann}) {
    EXPECT_EQ(p->ping_events(), std::vector<std::string>{"\"seat\":2"});
    for (u32 i = 0; i < TT_PING_MAX; ++i) {
      const TtPing& ping = p->tools->pings[i];
      if (!ping.active || ping.seat != 2) continue;
      EXPECT_NEAR(ping.position.x, 0.1f, 1e-6f);
      EXPECT_NEAR(ping.position.z, -0.2f, 1e-6f);
      char tag[32];
      tt_ping_tag_text(tag, sizeof tag, ping.seat);
      EXPECT_STREQ(tag, "North PING");
      f32 at[2];
      EXPECT_TRUE(tt_world_to_screen_inset(&cam, v3{ping.position.x, 0.148f, ping.position.z}, 1280, 720, at));
    }
  }
  EXPECT_EQ(bea.ping_events(), std::vector<std::string>{"\"seat\":2"});

  // A 600-byte rules note arrives as its first 511 bytes.
  std::string rules;  // 15 lines of 39 letters
  for (u32 line = 0; line < 15; ++line) rules += std::string(39, (char)('a' + line)) + "\n";
  ASSERT_EQ(rules.size(), 600u);
  tt_note_lines_split(host.tools->rules_note, rules.c_str());
  host.tools->rules_changed = 1;
  auto joined = [](Player& p) {
    Arena* a = ARENA_CREATE(MB(1), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, a);
    String s = tt_note_lines_join(p.tools->rules_note, &alloc);
    std::string out(s.value, s.len);
    arena_destroy(a);
    return out;
  };
  ASSERT_EQ(joined(host).size(), 599u);  // the last break is no line of its own
  const std::string sent = rules.substr(0, 511);
  ASSERT_TRUE(room.until([&] { return joined(ann) == sent && joined(bea) == sent; }));
}

}  // namespace
