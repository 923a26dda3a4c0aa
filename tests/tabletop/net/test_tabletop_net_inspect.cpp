// Inspector edits and table styles between a host and two guests of the game over UDP on 127.0.0.1,
// in one process: a guest's edit reaches the host (with its clamps) and the other guest but not its
// sender, the host's edit every guest and not its own player, a spectator's edit is dropped by the
// host, an edit to the inspected piece reloads its fields, a promoted guest's table style rebuilds
// every table with the hand zones fitted, nothing made offline is sent after joining, and a guest
// cannot edit a piece in another seat's hand or hidden zone.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/ecs_netcode.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_inspector_net.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_table.h"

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

u64 wt_id(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }

// A game table world with the inspector: physics, the table singletons, meshes and the pieces query.
struct Table {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtInspectorState* inspector;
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
    inspector = tt_inspector_init(w);
  }
  ~Table() {
    tt_inspector_release(w);
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* pose(u64 e) { return (WorldTransform*)ecs_get(w, e, wt_id(w)); }
  u64 find(u64 id) { return tt_inspector_find_piece(w, &pieces, id); }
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

u64 rpc_id(const NetRpcRegistry* rpcs, const NetComponentDesc* desc) {
  for (u32 i = 0; i < rpcs->count; ++i)
    if (rpcs->types[i] == desc) return rpcs->component_ids[i];
  return 0;
}

// One side of a session: the game's record over its own table, run through the game frame's net
// steps with the inspector's between the table sync and the netcode's send. It counts the inspector
// edits and table styles that reach it (on a host: its server and its own player's client).
struct Side {
  Args args;
  TtNet net{};
  Table table;
  u32 edits_in = 0, styles_in = 0, own_player_edits_in = 0;
  explicit Side(Args a) : args(std::move(a)) { tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data()); }
  ~Side() { tt_net_release(&net); }
  TtNetLocalInput local{};
  void count_client(NetcodeClient* c, u32* edits, u32* styles) {
    if (!c || !c->world) return;
    u64 edit = rpc_id(&c->rpcs, &tt_net_inspect_rpc_desc), style = rpc_id(&c->rpcs, &tt_net_table_custom_rpc_desc);
    u32 end = c->rpc_flushed < c->rpcs.received_count ? c->rpc_flushed : c->rpcs.received_count;
    for (u32 i = 0; i < end; ++i) {
      if (edits && ecs_get(c->world, c->rpcs.received[i], edit)) ++*edits;
      if (styles && ecs_get(c->world, c->rpcs.received[i], style)) ++*styles;
    }
  }
  void count() {
    if (!net.online || !net.runtime) return;
    if (net.is_client) {
      count_client(net.runtime->client, &edits_in, &styles_in);
      return;
    }
    count_client(net.runtime->client, &own_player_edits_in, nullptr);
    NetcodeServer* s = net.runtime->server;
    if (!s || !net.server_world) return;
    u64 edit = rpc_id(&s->rpcs, &tt_net_inspect_rpc_desc), style = rpc_id(&s->rpcs, &tt_net_table_custom_rpc_desc);
    for (u32 i = 0; i < s->rpcs.received_count; ++i) {
      u64 e = s->rpcs.received[i];
      if (!ecs_is_alive(net.server_world, e)) continue;
      if (ecs_get(net.server_world, e, edit)) ++edits_in;
      if (ecs_get(net.server_world, e, style)) ++styles_in;
    }
  }
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    local.dt = dt;
    if (net.online && net.is_client) tt_net_client_input(&net, table.w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    tt_inspector_take_table_style(table.w);  // where the game's frame runs the inspector's update
    tt_net_sync_table(&net, table.w, &table.pieces, &table.meshes, dt);
    count();
    tt_inspector_net_update(&net, table.w, nullptr, &table.meshes, &table.pieces);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, dt, true);
  }
};

std::string port_text(u32 salt) { return std::to_string(21000 + (getpid() * 7 + 3001 + salt) % 19000); }

// A host with the starter table and a coin, a six-sided die and a counter of its own, and two
// guests (West and North) joined to it, run until both mirror every piece.
struct Session {
  std::string port;
  Side host;
  std::unique_ptr<Side> guests[2];
  u64 coin_id = 0, die_id = 0, counter_id = 0;
  explicit Session(u32 salt)
      : port(port_text(salt)), host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"}) {
    tt_spawn_starter_set(host.table.w, &host.table.meshes);
    coin_id = host.table.piece(tt_spawn_coin(host.table.w, &host.table.meshes, v3{0.1f, 0.01f, 0.1f}, 1, "coin"))->piece_id;
    u64 die = tt_spawn_die(host.table.w, &host.table.meshes, v3{-0.1f, 0.05f, 0.1f}, 6, 2, "die");
    ((DiePiece*)ecs_get(host.table.w, die, tt_die_piece_id(host.table.w)))->value = 4;
    die_id = host.table.piece(die)->piece_id;
    counter_id = host.table.piece(tt_spawn_counter(host.table.w, &host.table.meshes, v3{0.1f, 0.01f, -0.1f}, 3, "n"))->piece_id;
    for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
    std::string first = host.net.invite;
    host.net.invite_len = 0;  // each invite's ticket is good for one guest
    for (u32 i = 0; i < 100 && !host.net.invite_len; ++i) host.frame();
    std::string second = host.net.invite;
    guests[0].reset(new Side(Args{"--join", first.c_str(), "--seat", "West", "--name", "Bob"}));
    guests[1].reset(new Side(Args{"--join", second.c_str(), "--seat", "North", "--name", "Cy"}));
  }
  void frame() {
    host.frame();
    guests[0]->frame();
    guests[1]->frame();
  }
  template <typename Fn>
  bool until(Fn done, u32 limit = 20000) {
    for (u32 i = 0; i < limit; ++i) {
      if (done()) return true;
      frame();
    }
    return done();
  }
  void frames(u32 n) {
    for (u32 i = 0; i < n; ++i) frame();
  }
  bool synced() {
    for (auto& g : guests)
      if (g->net.mirror_count != host.net.piece_count || !g->table.find(counter_id) || g->net.local_seat >= 4) return false;
    return host.net.piece_count > 0;
  }
  // The host's connection index of a guest, by the seat it took.
  u32 conn_of(u32 seat) {
    for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b)
      if (host.net.conns[b].active && !host.net.conns[b].local && host.net.conns[b].seat == seat) return b;
    return TT_NET_MAX_CONNS;
  }
};

// An edit of the piece with table id `id` committed on one side as the panel commits it.
void commit_on(Side& side, u64 id) {
  side.table.inspector->selected = side.table.find(id);
  ASSERT_NE(side.table.inspector->selected, 0u);
  tt_inspector_commit(side.table.inspector, side.table.w, nullptr);
}

// The hand zones of `got` are those of `want`, seat by seat.
void expect_same_hands(const TableZones* got, const TableZones* want) {
  u32 hands = 0;
  for (u32 i = 0; i < want->zone_count; ++i) {
    const TableZone& w = want->zones[i];
    if (w.kind != TT_ZONE_HAND) continue;
    ++hands;
    const TableZone* g = nullptr;
    for (u32 j = 0; j < got->zone_count; ++j)
      if (got->zones[j].kind == TT_ZONE_HAND && got->zones[j].seat == w.seat) g = &got->zones[j];
    ASSERT_NE(g, nullptr) << w.seat;
    EXPECT_EQ(g->center[0], w.center[0]) << w.seat;
    EXPECT_EQ(g->center[1], w.center[1]) << w.seat;
    EXPECT_EQ(g->half[0], w.half[0]) << w.seat;
    EXPECT_EQ(g->half[1], w.half[1]) << w.seat;
    EXPECT_EQ(g->yaw, w.yaw) << w.seat;
  }
  EXPECT_EQ(hands, 4u);
}

}  // namespace

TEST(TtNetInspect, EditsReachEveryOtherPlayerOnceAndNeverTheirSender) {
  Session s(1);
  ASSERT_TRUE(s.synced() || s.until([&] { return s.synced(); }));
  Side& bob = *s.guests[0];
  Side& cy = *s.guests[1];

  // Bob renames, tints and moves the coin; the y beyond the table's ceiling is clamped by the pose.
  u64 mine = bob.table.find(s.coin_id);
  ASSERT_TRUE(tt_inspector_edit_text(bob.table.w, mine, TT_INSPECT_NAME, "Bob's coin", 10));
  ASSERT_TRUE(tt_inspector_edit_tint(bob.table.w, nullptr, mine, 3));
  commit_on(bob, s.coin_id);
  bob.table.inspector->edit_out.pos = v3{0.25f, 5.0f, -0.3f};
  const u32 tint = tt_inspector_tint_color(3);
  EXPECT_EQ(bob.table.piece(mine)->tint_rgba, tint);  // the sender's table changes at once
  u64 on_host = s.host.table.find(s.coin_id), on_cy = cy.table.find(s.coin_id);
  ASSERT_TRUE(s.until([&] { return !strcmp(cy.table.piece(on_cy)->label.value, "Bob's coin"); }, 3000));
  EXPECT_STREQ(s.host.table.piece(on_host)->label.value, "Bob's coin");
  EXPECT_EQ(s.host.table.piece(on_host)->tint_rgba, tint);
  EXPECT_EQ(cy.table.piece(on_cy)->tint_rgba, tint);
  EXPECT_EQ(s.host.table.pose(on_host)->position.x, 0.25f);
  EXPECT_EQ(s.host.table.pose(on_host)->position.y, 3.0f);
  EXPECT_EQ(s.host.table.pose(on_host)->position.z, -0.3f);
  s.frames(20);
  EXPECT_EQ(s.host.edits_in, 1u);
  EXPECT_EQ(cy.edits_in, 1u);
  EXPECT_EQ(bob.edits_in, 0u);
  EXPECT_EQ(bob.table.inspector->edit_pending, 0u);

  // The host's edit: each guest once, the host's own player nothing.
  u64 die = s.host.table.find(s.die_id);
  ASSERT_TRUE(tt_inspector_edit_text(s.host.table.w, die, TT_INSPECT_NOTES, "house die", 9));
  commit_on(s.host, s.die_id);
  ASSERT_TRUE(s.until([&] {
    return !strcmp(bob.table.piece(bob.table.find(s.die_id))->notes.value, "house die") &&
           !strcmp(cy.table.piece(cy.table.find(s.die_id))->notes.value, "house die");
  }, 3000));
  s.frames(20);
  EXPECT_EQ(bob.edits_in, 1u);
  EXPECT_EQ(cy.edits_in, 2u);
  EXPECT_EQ(s.host.edits_in, 1u);
  EXPECT_EQ(s.host.own_player_edits_in, 0u);
}

TEST(TtNetInspect, TheHostAppliesAGuestsEditWithItsRules) {
  Session s(2);
  ASSERT_TRUE(s.until([&] { return s.synced(); }));
  Side& bob = *s.guests[0];
  Table& h = s.host.table;
  u64 coin = h.find(s.coin_id), die = h.find(s.die_id), counter = h.find(s.counter_id);
  const quat coin_turn = h.pose(coin)->rotation;
  struct Case {
    const char* what;
    u64 id;
    f32 scale;
    u32 flags;
    i32 value;
    u32 die_face, scale_after_x100, face_up;
    i32 counter_after;
  };
  // Scale 5 is refused, the rest taken; a die keeps its face for 9 and 0 on six sides; flags without
  // the face-up bit set the flag alone; a counter takes any value.
  const Case cases[] = {
      {"scale 5", s.coin_id, 5.0f, TT_INSPECT_FACE_UP, 0, 4, 100, 1, 3},
      {"scale 2", s.coin_id, 2.0f, TT_INSPECT_FACE_UP, 0, 4, 200, 1, 3},
      {"face down", s.coin_id, 2.0f, 0, 0, 4, 200, 0, 3},
      {"die 9", s.die_id, 1.0f, TT_INSPECT_FACE_UP | TT_INSPECT_HAS_VALUE, 9, 4, 200, 0, 3},
      {"die 0", s.die_id, 1.0f, TT_INSPECT_FACE_UP | TT_INSPECT_HAS_VALUE, 0, 4, 200, 0, 3},
      {"die 6", s.die_id, 1.0f, TT_INSPECT_FACE_UP | TT_INSPECT_HAS_VALUE, 6, 6, 200, 0, 3},
      {"counter", s.counter_id, 1.0f, TT_INSPECT_FACE_UP | TT_INSPECT_HAS_VALUE, -7, 6, 200, 0, -7},
  };
  u32 n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commit_on(bob, c.id);
    TtNetInspectRpc& m = bob.table.inspector->edit_out;
    m.scale = c.scale;
    m.flags = c.flags;
    m.state_val = c.value;
    m.pos = v3{0.05f * (f32)(n + 1), 0.02f, 0.3f};
    m.tint_rgba = 0x11223300u + n;
    snprintf(m.label_bytes, sizeof m.label_bytes, "case %u", n);
    u64 e = h.find(c.id);
    const u32 want_edits = ++n;
    ASSERT_TRUE(s.until([&] { return s.host.edits_in == want_edits && !strcmp(h.piece(e)->label.value, m.label_bytes); }, 3000));
    EXPECT_EQ(h.pose(e)->position.x, m.pos.x);
    EXPECT_EQ(h.piece(e)->tint_rgba, m.tint_rgba);
    EXPECT_EQ((u32)lroundf(100.0f * (h.piece(coin)->user_scale > 0 ? h.piece(coin)->user_scale : 1.0f)), c.scale_after_x100);
    EXPECT_EQ(h.piece(coin)->face_up, c.face_up);
    EXPECT_EQ(((DiePiece*)ecs_get(h.w, die, tt_die_piece_id(h.w)))->value, c.die_face);
    EXPECT_EQ(((CounterPiece*)ecs_get(h.w, counter, tt_counter_piece_id(h.w)))->value, c.counter_after);
  }
  // The face-down edit turned nothing: the coin's rotation is the one the messages carried.
  EXPECT_GT(fabsf(quat_dot(h.pose(coin)->rotation, coin_turn)), 0.999f);
}

TEST(TtNetInspect, ASpectatorsEditIsDroppedAndTheInspectedPieceReloadsItsFields) {
  Session s(3);
  ASSERT_TRUE(s.until([&] { return s.synced(); }));
  Side& bob = *s.guests[0];
  Side& cy = *s.guests[1];
  Table& h = s.host.table;
  // The host inspects the counter and is typing a name when Cy's edit of it arrives.
  u64 counter = h.find(s.counter_id);
  h.inspector->selected = counter;
  ui_text_field_set_text(&h.inspector->name_field, "half typ", 8);
  ASSERT_TRUE(tt_inspector_edit_text(cy.table.w, cy.table.find(s.counter_id), TT_INSPECT_NAME, "Cy's", 4));
  commit_on(cy, s.counter_id);
  ASSERT_TRUE(s.until([&] { return s.host.edits_in == 1; }, 3000));
  EXPECT_STREQ(h.piece(counter)->label.value, "Cy's");
  EXPECT_EQ(std::string(h.inspector->name_field.text, h.inspector->name_field.length), "Cy's");
  // Bob demoted to a spectator: his edit never reaches the host's table nor Cy.
  u32 b = s.conn_of(1);
  ASSERT_LT(b, TT_NET_MAX_CONNS);
  tt_net_demote(&s.host.net, h.w, &h.meshes, &h.pieces, b);
  ASSERT_TRUE(s.host.net.conns[b].restricted);
  ASSERT_TRUE(tt_inspector_edit_text(bob.table.w, bob.table.find(s.counter_id), TT_INSPECT_NAME, "Bob's", 5));
  commit_on(bob, s.counter_id);
  s.frames(120);
  EXPECT_STREQ(h.piece(counter)->label.value, "Cy's");
  EXPECT_STREQ(cy.table.piece(cy.table.find(s.counter_id))->label.value, "Cy's");
  EXPECT_EQ(cy.edits_in, 0u);
}

TEST(TtNetInspect, APromotedGuestsTableStyleRebuildsEveryTableWithFittedHands) {
  Session s(4);
  ASSERT_TRUE(s.until([&] { return s.synced(); }));
  Side& bob = *s.guests[0];
  Side& cy = *s.guests[1];
  for (Side* side : {&s.host, &bob, &cy}) tt_zones_default_hands(side->table.w);
  // What the hand zones become on a 2.4 x 1.5 m hex table.
  TableZones expect;
  {
    Table probe;
    tt_zones_default_hands(probe.w);
    TableStyle style = *tt_table_style(probe.w);
    TtNetTableCustomRpc m = {7, 6, 1, 2, 8, 0};
    tt_inspector_table_style_from_rpc(&style, &m);
    tt_zones_fit_table(probe.w, &style);
    expect = *tt_table_zones(probe.w);
    lane();
  }
  // A player's style change is refused by the host.
  TableStyle* mine = tt_table_style(bob.table.w);
  *mine = TableStyle{7, 6, 9.0f, 9.0f, 1, 2, 8, 0, 1};
  s.frames(120);
  EXPECT_EQ(s.host.styles_in, 0u);
  EXPECT_NE(tt_table_style(s.host.table.w)->shape, 2u);
  // Promoted, the same change rebuilds the host's and Cy's tables; nothing comes back to Bob.
  u32 b = s.conn_of(1);
  ASSERT_LT(b, TT_NET_MAX_CONNS);
  tt_net_promote(&s.host.net, b);
  ASSERT_EQ(s.host.net.conns[b].role, (u32)TT_NET_CONN_PROMOTED);
  *mine = TableStyle{7, 6, 9.0f, 9.0f, 1, 2, 8, 0, 1};
  ASSERT_TRUE(s.until([&] { return cy.styles_in == 1; }, 3000));
  s.frames(30);
  for (Side* side : {&s.host, &cy}) {
    const TableStyle* st = tt_table_style(side->table.w);
    EXPECT_EQ(st->shape, 2u);
    EXPECT_EQ(st->size, 2u);
    EXPECT_EQ(st->room, 2u);
    EXPECT_EQ(st->width, 2.4f);
    EXPECT_EQ(st->depth, 1.5f);
    EXPECT_EQ(st->rebuild, 0u);  // a received style is not sent again
    expect_same_hands(tt_table_zones(side->table.w), &expect);
  }
  EXPECT_EQ(s.host.styles_in, 1u);
  EXPECT_EQ(bob.styles_in, 0u);
}

TEST(TtNetInspect, NothingMadeOfflineIsSentAfterJoining) {
  std::string port = port_text(5);
  Side host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"});
  u64 id = host.table.piece(tt_spawn_coin(host.table.w, &host.table.meshes, v3{0, 0.01f, 0}, 1, "coin"))->piece_id;
  // Before hosting, the host's own edit and style change stay local.
  commit_on(host, id);
  tt_table_style(host.table.w)->rebuild = 1;
  for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
  std::string invite = host.net.invite;
  Side guest(Args{"--join", invite.c_str(), "--seat", "West", "--name", "Bob"});
  // The guest's table before it is joined: an edit committed there is never sent.
  u64 own = tt_spawn_coin(guest.table.w, &guest.table.meshes, v3{0, 0.01f, 0}, 2, "own");
  guest.table.piece(own)->piece_id = id;
  ASSERT_TRUE(tt_inspector_edit_text(guest.table.w, own, TT_INSPECT_NAME, "offline", 7));
  commit_on(guest, id);
  tt_table_style(guest.table.w)->rebuild = 1;
  for (u32 i = 0; i < 20000 && !(guest.net.mirror_count == host.net.piece_count && guest.net.mirror_count); ++i) {
    host.frame();
    guest.frame();
  }
  ASSERT_GT(guest.net.mirror_count, 0u);
  for (u32 i = 0; i < 120; ++i) {
    host.frame();
    guest.frame();
  }
  EXPECT_EQ(host.edits_in + host.styles_in + guest.edits_in + guest.styles_in, 0u);
  EXPECT_STREQ(host.table.piece(host.table.find(id))->label.value, "coin");
}

TEST(TtNetInspect, AGuestMayNotEditAPieceInAnotherSeatsHandOrHiddenZone) {
  Session s(6);
  ASSERT_TRUE(s.until([&] { return s.synced(); }));
  Side& bob = *s.guests[0];
  Side& cy = *s.guests[1];
  Table& h = s.host.table;
  const u32 cy_seat = cy.net.local_seat;
  ASSERT_LT(cy_seat, 4u);
  ASSERT_NE(bob.net.local_seat, cy_seat);
  // On the host's table: the coin in Cy's hand, the die inside a hidden zone of Cy's.
  u64 coin = h.find(s.coin_id), die = h.find(s.die_id);
  h.piece(coin)->hand = cy_seat + 1;
  TableZone hidden = {};
  hidden.kind = TT_ZONE_HIDDEN;
  hidden.seat = (i32)cy_seat;
  hidden.center[0] = h.pose(die)->position.x;
  hidden.center[1] = h.pose(die)->position.z;
  hidden.half[0] = hidden.half[1] = 0.05f;
  tt_zone_add(h.w, &hidden);
  struct Case {
    const char* what;
    u64 id, e;
  };
  const Case cases[] = {{"in Cy's hand", s.coin_id, coin}, {"in Cy's hidden zone", s.die_id, die}};
  u32 host_in = 0, bob_in = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const v3 at = h.pose(c.e)->position;
    const std::string label = h.piece(c.e)->label.value;
    const u32 face_up = h.piece(c.e)->face_up;
    // Bob's edit names the piece (his own table may not show it): taken to the middle face up and
    // renamed. The host drops it and passes nothing on.
    commit_on(bob, s.counter_id);
    TtNetInspectRpc& peek = bob.table.inspector->edit_out;
    peek.piece_id_lo = (u32)c.id;
    peek.piece_id_hi = (u32)(c.id >> 32);
    peek.pos = v3{0, 0.02f, 0};
    peek.flags = TT_INSPECT_FACE_UP;
    snprintf(peek.label_bytes, sizeof peek.label_bytes, "peek");
    ASSERT_TRUE(s.until([&] { return s.host.edits_in == host_in + 1; }, 3000));
    ++host_in;
    s.frames(60);
    EXPECT_EQ(h.pose(c.e)->position.x, at.x);
    EXPECT_EQ(h.pose(c.e)->position.z, at.z);
    EXPECT_EQ(h.piece(c.e)->face_up, face_up);
    EXPECT_EQ(std::string(h.piece(c.e)->label.value), label);
    EXPECT_EQ(cy.edits_in, 0u);
    // Cy's own edit of the same piece is taken and reaches Bob.
    commit_on(cy, c.id);
    TtNetInspectRpc& own = cy.table.inspector->edit_out;
    own.pos = at;
    snprintf(own.label_bytes, sizeof own.label_bytes, "Cy's %u", host_in);
    ASSERT_TRUE(s.until([&] { return !strcmp(h.piece(c.e)->label.value, own.label_bytes); }, 3000));
    ++host_in;
    ASSERT_TRUE(s.until([&] { return bob.edits_in == bob_in + 1; }, 3000));
    ++bob_in;
  }
}
