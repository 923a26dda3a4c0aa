// The shared table: a host's table replicated to a guest over UDP on 127.0.0.1 (the starter table,
// purge on connect, seats, hands seen from each side), the guest's table actions and drag carried
// out on the host, the privacy rules and turn seats of the replication, the board mat download
// against sha256sum, and the spawn fallbacks.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/netcode/ecs_netcode.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "os/core/os_log.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_digest.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_invite.h"
#include "tabletop/tt_net_sfx.h"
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

// A game table world: physics, the table singletons, meshes and the pieces query.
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
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* pose(u64 e) { return (WorldTransform*)ecs_get(w, e, wt_id(w)); }
  // Piece id -> entity.
  std::map<u64, u64> by_id() {
    std::map<u64, u64> out;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 r = 0; r < it.count; ++r) out[piece(it.entities[r])->piece_id] = it.entities[r];
    return out;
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

// One side of a session: the game's record over its own table.
struct Side {
  Args args;
  TtNet net{};
  Table table;
  explicit Side(Args a) : args(std::move(a)) { tt_net_parse_options(&net, (i32)args.text.size(), args.argv.data()); }
  ~Side() { tt_net_release(&net); }
  TtNetLocalInput local{};
  bool skip_table = false;  // a modified guest that applies nothing the host sends (nor its kick)
  void frame() {
    const f32 dt = 1.0f / 60.0f;
    tt_net_intake_start(&net);
    tt_net_intake_flush(&net, dt, true);
    local.dt = dt;
    if (net.online && net.is_client) tt_net_client_input(&net, table.w, &local);
    if (net.online && !net.is_client) tt_net_build_invite(&net);
    if (!skip_table) tt_net_sync_table(&net, table.w, &table.pieces, &table.meshes, dt);
    tt_net_sync_update(&net);
    tt_net_sync_send(&net, dt, true);
    local.grab_press = local.grab_release = local.roll = 0;
  }
};

std::string port_text(u32 salt) { return std::to_string(21000 + (getpid() * 7 + salt) % 19000); }

// A host with the starter table and a guest joined to it, run until the guest mirrors every piece.
struct Session {
  std::string port;
  Side host;
  Side* guest = nullptr;
  explicit Session(u32 salt, const char* seat = "West")
      : port(port_text(salt)), host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"}) {
    tt_spawn_starter_set(host.table.w, &host.table.meshes);
    for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
    std::string invite = host.net.invite;
    guest = new Side(Args{"--join", invite.c_str(), "--seat", seat, "--name", "Bob"});
  }
  ~Session() { delete guest; }
  void frames(u32 n) {
    for (u32 i = 0; i < n; ++i) {
      host.frame();
      guest->frame();
    }
  }
  template <typename Fn>
  bool until(Fn done, u32 limit = 20000) {
    for (u32 i = 0; i < limit; ++i) {
      if (done()) return true;
      host.frame();
      guest->frame();
    }
    return done();
  }
  u32 guest_conn() {
    for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b)
      if (host.net.conns[b].active && !host.net.conns[b].local) return b;
    return TT_NET_MAX_CONNS;
  }
};

f32 angle_between(quat a, quat b) {
  f32 d = fabsf(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
  return 2.0f * acosf(d > 1 ? 1 : d);
}

}  // namespace

TEST(TtNetTable, GuestTableBecomesTheHostsAndFollowsIt) {
  Session s(1);
  Side& g = *s.guest;
  // The guest's own table before joining.
  u64 own = tt_spawn_die(g.table.w, &g.table.meshes, v3{0.3f, 0.05f, 0.3f}, 6, 2, "Mine");
  ASSERT_TRUE(ecs_is_alive(g.table.w, own));
  bool own_gone_first = true;
  bool synced = s.until([&] {
    if (g.net.mirror_count > 0 && ecs_is_alive(g.table.w, own)) own_gone_first = false;
    return g.net.mirror_count == s.host.net.piece_count && g.net.mirror_count > 0;
  });
  ASSERT_TRUE(synced);
  EXPECT_TRUE(own_gone_first);
  EXPECT_FALSE(ecs_is_alive(g.table.w, own));
  s.frames(30);
  // The guest took the seat it asked for; the host's own player is South with the host role.
  u32 b = s.guest_conn();
  ASSERT_LT(b, TT_NET_MAX_CONNS);
  EXPECT_EQ(s.host.net.conns[b].seat, 1u);
  EXPECT_EQ(s.host.net.conns[b].role, (u32)TT_NET_CONN_PLAYER);
  EXPECT_EQ(g.net.local_seat, 1u);
  EXPECT_EQ(tt_table_turns(s.host.table.w)->seat_mask, 0x3u);
  EXPECT_EQ(tt_table_turns(g.table.w)->seat_mask, 0x3u);
  // Every piece of the host's table within 1 mm and 0.01 rad on the guest, same kind.
  auto hp = s.host.table.by_id(), gp = g.table.by_id();
  EXPECT_EQ(hp.size(), gp.size());
  for (auto& [id, he] : hp) {
    ASSERT_TRUE(gp.count(id)) << id;
    u64 ge = gp[id];
    const WorldTransform* a = s.host.table.pose(he);
    const WorldTransform* c = g.table.pose(ge);
    EXPECT_EQ(s.host.table.piece(he)->kind, g.table.piece(ge)->kind);
    if (s.host.table.piece(he)->hand) continue;  // hands are laid out towards their seat
    EXPECT_NEAR(a->position.x, c->position.x, 0.001f);
    EXPECT_NEAR(a->position.y, c->position.y, 0.001f);
    EXPECT_NEAR(a->position.z, c->position.z, 0.001f);
    EXPECT_LT(angle_between(a->rotation, c->rotation), 0.01f) << id;
  }
  // A piece moved alone while every other piece rests follows on the guest (the only ghost of its
  // table written that frame).
  auto second = std::next(hp.begin());
  WorldTransform* alone = s.host.table.pose(second->second);
  alone->position = v3{-0.33f, alone->position.y, 0.21f};
  ASSERT_TRUE(s.until([&] {
    auto now = g.table.by_id();
    return now.count(second->first) && fabsf(g.table.pose(now[second->first])->position.x + 0.33f) < 0.001f &&
           fabsf(g.table.pose(now[second->first])->position.z - 0.21f) < 0.001f;
  }, 2000));
  // A move on the host follows on the guest; a removed piece goes.
  auto first = hp.begin();
  WorldTransform* moved = s.host.table.pose(first->second);
  moved->position = v3{0.42f, moved->position.y, -0.17f};
  auto last = std::prev(hp.end());
  ecs_entity_destroy(s.host.table.w, last->second);
  ASSERT_TRUE(s.until([&] {
    auto now = g.table.by_id();
    if (!now.count(first->first) || now.count(last->first)) return false;
    return fabsf(g.table.pose(now[first->first])->position.x - 0.42f) < 0.001f;
  }, 2000));
}

TEST(TtNetTable, GuestActionsAndDragActOnTheHost) {
  Session s(2, "East");
  Side& g = *s.guest;
  ASSERT_TRUE(s.until([&] { return g.net.mirror_count > 0 && g.net.local_seat == 3; }));
  u32 b = s.guest_conn();
  ASSERT_LT(b, TT_NET_MAX_CONNS);
  EXPECT_EQ(s.host.net.conns[b].seat, 3u);
  // The table intent becomes action code 1 and the host's own intent, once.
  tt_table_intent(g.table.w)->roll_all_dice = 1;
  ASSERT_TRUE(s.until([&] { return tt_table_intent(s.host.table.w)->roll_all_dice == 1; }, 2000));
  EXPECT_EQ(tt_table_intent(g.table.w)->roll_all_dice, 0u);
  tt_table_intent(s.host.table.w)->roll_all_dice = 0;
  s.frames(60);
  EXPECT_EQ(tt_table_intent(s.host.table.w)->roll_all_dice, 0u);  // a press acts once
  // A drag: press over a piece, carry it, let go.
  auto hp = s.host.table.by_id();
  u64 target = 0;
  for (auto& [id, e] : hp)
    if (!strcmp(s.host.table.piece(e)->label.value, "Emerald Ranger")) target = e;
  ASSERT_NE(target, 0u);
  v3 at = s.host.table.pose(target)->position;
  g.local.cursor_world = v3{at.x, 0, at.z};
  g.local.ray_origin = v3{at.x, 1.0f, at.z};
  g.local.ray_dir = v3{0, -1, 0};
  g.local.lmb_held = 1;
  g.local.grab_press = 1;
  ASSERT_TRUE(s.until([&] { return s.host.net.conns[b].held_piece == target; }, 2000));
  g.local.cursor_world = v3{-0.25f, 0, 0.2f};
  g.local.ray_origin = v3{-0.25f, 1.0f, 0.2f};
  // The carried piece follows the cursor point snapped to the grid, at the carry height.
  v3 want = tt_grid_snap(tt_table_grid(s.host.table.w), v3{-0.25f, 0, 0.2f});
  const TablePiece* tp = s.host.table.piece(target);
  ASSERT_TRUE(s.until([&] {
    v3 p = s.host.table.pose(target)->position;
    return fabsf(p.x - want.x) < 0.001f && fabsf(p.z - want.z) < 0.001f;
  }, 2000));
  EXPECT_NEAR(s.host.table.pose(target)->position.y, 0.118f + tp->half_height, 0.002f);
  g.local.lmb_held = 0;
  g.local.grab_release = 1;
  ASSERT_TRUE(s.until([&] { return s.host.net.conns[b].held_piece == 0; }, 2000));
  // The guest sees where the host put it.
  u64 id = s.host.table.piece(target)->piece_id;
  ASSERT_TRUE(s.until([&] {
    auto gp = g.table.by_id();
    return gp.count(id) && fabsf(g.table.pose(gp[id])->position.x - want.x) < 0.002f;
  }, 2000));
}

TEST(TtNetTable, HandsAreSeenFaceDownTowardsTheirSeatAndTiltedInTheOwnHand) {
  Session s(3, "West");
  Side& g = *s.guest;
  // A card in the guest's hand (West) and one in North's hand (nobody sits there).
  u64 mine = tt_spawn_card(s.host.table.w, &s.host.table.meshes, v3{-0.5f, 0.01f, 0}, true, 12, 1);
  u64 north = tt_spawn_card(s.host.table.w, &s.host.table.meshes, v3{0, 0.01f, -0.5f}, true, 30, 2);
  s.host.table.piece(mine)->hand = 2;
  s.host.table.piece(north)->hand = 3;
  u64 mine_id = s.host.table.piece(mine)->piece_id, north_id = s.host.table.piece(north)->piece_id;
  ASSERT_TRUE(s.until([&] {
    auto gp = g.table.by_id();
    return g.net.local_seat == 1 && gp.count(mine_id) && gp.count(north_id) &&
           ecs_get(g.table.w, gp[mine_id], tt_card_piece_id(g.table.w));
  }));
  s.frames(10);
  auto gp = g.table.by_id();
  // Own hand: the face, tilted 31.5 degrees, at least 0.028 high.
  const CardPiece* face = (const CardPiece*)ecs_get(g.table.w, gp[mine_id], tt_card_piece_id(g.table.w));
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->card, 12u);
  const WorldTransform* own = g.table.pose(gp[mine_id]);
  EXPECT_GE(own->position.y, 0.028f);
  quat yaw{0, sinf(-0.7853982f), 0, cosf(-0.7853982f)};
  quat tilt{0.27154693f, 0, 0, 0.9624252f};
  quat want{yaw.w * tilt.x + yaw.x * tilt.w + yaw.y * tilt.z - yaw.z * tilt.y,
            yaw.w * tilt.y - yaw.x * tilt.z + yaw.y * tilt.w + yaw.z * tilt.x,
            yaw.w * tilt.z + yaw.x * tilt.y - yaw.y * tilt.x + yaw.z * tilt.w,
            yaw.w * tilt.w - yaw.x * tilt.x - yaw.y * tilt.y - yaw.z * tilt.z};
  EXPECT_LT(angle_between(own->rotation, want), 0.01f);
  // Another seat's hand: a hidden card (no face on this side), face down at 0.0032.
  EXPECT_STREQ(g.table.piece(gp[north_id])->label.value, "Hidden Card");
  EXPECT_EQ(ecs_get(g.table.w, gp[north_id], tt_card_piece_id(g.table.w)), nullptr);
  EXPECT_NEAR(g.table.pose(gp[north_id])->position.y, 0.0032f, 1e-5f);
  EXPECT_NEAR(g.table.pose(gp[north_id])->scale.y, 0.10909092f, 1e-6f);
}

TEST(TtNetTable, DedicatedServerSeatsItsFirstGuestAsHostAndTheNextAsPlayer) {
  std::string port = port_text(4);
  Side server(Args{"--server", "--port", port.c_str(), "--bind", "127.0.0.1"});
  tt_spawn_starter_set(server.table.w, &server.table.meshes);
  for (u32 i = 0; i < 4000 && !server.net.invite_len; ++i) server.frame();
  ASSERT_GT(server.net.invite_len, 0u);
  std::string first_invite = server.net.invite;
  server.net.invite_len = 0;  // a second ticket for the second guest
  for (u32 i = 0; i < 100 && !server.net.invite_len; ++i) server.frame();
  std::string second_invite = server.net.invite;
  Side a(Args{"--join", first_invite.c_str(), "--name", "Ann"});
  auto run = [&](Side* b, u32 limit, auto done) {
    for (u32 i = 0; i < limit && !done(); ++i) {
      server.frame();
      a.frame();
      if (b) b->frame();
    }
    return done();
  };
  ASSERT_TRUE(run(nullptr, 20000, [&] { return a.net.mirror_count == server.net.piece_count && a.net.local_seat < 4; }));
  Side b(Args{"--join", second_invite.c_str(), "--name", "Bob"});
  ASSERT_TRUE(run(&b, 20000, [&] { return b.net.mirror_count == server.net.piece_count && b.net.local_seat < 4; }));
  run(&b, 20, [] { return false; });
  EXPECT_EQ(a.net.local_seat, 0u);
  EXPECT_EQ(a.net.local_role, (u32)TT_NET_CONN_HOST);
  EXPECT_EQ(b.net.local_seat, 1u);
  EXPECT_EQ(b.net.local_role, (u32)TT_NET_CONN_PLAYER);
  EXPECT_EQ(server.net.joined_count, 2u);
  EXPECT_EQ(tt_table_turns(b.table.w)->seat_mask, 0x3u);
}

TEST(TtNetTable, GuestKeepsItsLastTableWhenTheHostIsGone) {
  Session s(5);
  Side& g = *s.guest;
  ASSERT_TRUE(s.until([&] { return g.net.mirror_count == s.host.net.piece_count && g.net.mirror_count > 0; }));
  size_t pieces = g.table.by_id().size();
  tt_net_release(&s.host.net);  // the host's netcode ends without a word to the guest
  s.host.net = TtNet{};
  for (u32 i = 0; i < 20000 && g.net.online; ++i) {
    g.frame();
    if (i % 64 == 0) usleep(1000);
  }
  EXPECT_EQ(g.net.online, 0u);
  ASSERT_NE(g.net.status_text, nullptr);
  EXPECT_EQ(std::string(g.net.status_text).rfind("Disconnected from host: ", 0), 0u) << g.net.status_text;
  EXPECT_EQ(g.table.by_id().size(), pieces);
}

// ---- the replication on the host alone (no network) ----------------------------------------------

namespace {

// A host record with a server world and two players: the host's own (South) and one in `seat`.
struct Replica {
  TtNet net{};
  Table table;
  Args args{};
  explicit Replica(u32 guest_seat) {
    tt_net_parse_options(&net, 1, args.argv.data());
    net.online = 1;
    net.role = TT_NET_ROLE_HOST;
    net.world = ecs_world_create();
    net.server_world = ecs_world_create();
    net.conns[0] = TtNetConn{};
    net.conns[0].active = 1;
    net.conns[0].local = 1;
    net.conns[0].role = TT_NET_CONN_HOST;
    if (guest_seat < 4) {
      net.conns[1].active = 1;
      net.conns[1].conn_index = 1;
      net.conns[1].seat = guest_seat;
      net.conns[1].role = TT_NET_CONN_PLAYER;
    }
  }
  ~Replica() { tt_net_release(&net); }
  void run() { tt_net_replicate_table(&net, table.w, &table.pieces, 1.0f / 60.0f); }
  const TtNetRepEntry* entry(u64 piece) {
    u64 id = table.piece(piece)->piece_id;
    const TtNetRepEntry* list = (const TtNetRepEntry*)net.piece_list;
    for (u32 i = 0; i < net.piece_count; ++i)
      if (list[i].piece_id == id) return &list[i];
    return nullptr;
  }
  const TtNetPiece* sent(u64 piece) {
    const TtNetRepEntry* en = entry(piece);
    return en ? (const TtNetPiece*)ecs_get(net.server_world, en->ghost,
                                           ecs_component_register(net.server_world, sizeof(TtNetPiece), 4, "TtNetPiece"))
              : nullptr;
  }
  const TtNetCardPrivate* secret(u64 piece) {
    const TtNetRepEntry* en = entry(piece);
    return en ? (const TtNetCardPrivate*)ecs_get(
                    net.server_world, en->ghost,
                    ecs_component_register(net.server_world, sizeof(TtNetCardPrivate), 4, "TtNetCardPrivate"))
              : nullptr;
  }
  u32 owner(u64 piece) {
    const TtNetRepEntry* en = entry(piece);
    const NetGhost* g = (const NetGhost*)ecs_get(net.server_world, en->ghost,
                                                 ecs_component_register(net.server_world, sizeof(NetGhost), 4, "NetGhost"));
    return g ? g->owner : 99;
  }
};

}  // namespace

TEST(TtNetTable, PrivacyOfHandsAndHiddenZones) {
  Replica r(1);  // the guest (connection 1) sits West
  Table& t = r.table;
  TableZone z{};
  z.kind = TT_ZONE_HIDDEN;
  z.seat = 1;
  z.center[0] = -0.6f;
  z.half[0] = z.half[1] = 0.1f;
  tt_zone_add(t.w, &z);
  u64 empty_hand = tt_spawn_card(t.w, &t.meshes, v3{0, 0.01f, 0}, true, 7, 0);
  t.piece(empty_hand)->hand = 3;  // North: nobody there
  u64 down = tt_spawn_card(t.w, &t.meshes, v3{-0.6f, 0.01f, 0.05f}, false, 9, 0);
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{-0.62f, 0.05f, 0}, 6, 2, "Die");
  ((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value = 5;
  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{-0.55f, 0.02f, -0.03f}, 17, "Counter");
  u64 open_die = tt_spawn_die(t.w, &t.meshes, v3{0.4f, 0.05f, 0}, 6, 2, "Die");
  ((DiePiece*)ecs_get(t.w, open_die, tt_die_piece_id(t.w)))->value = 3;
  r.run();
  // A card in an empty seat's hand: nobody sees it.
  EXPECT_EQ(r.sent(empty_hand)->public_card, 255u);
  EXPECT_EQ(r.secret(empty_hand), nullptr);
  EXPECT_EQ(r.owner(empty_hand), 0u);
  // Face down in West's zone: not private, no face.
  EXPECT_EQ(r.sent(down)->public_card, 255u);
  EXPECT_EQ(r.sent(down)->hidden_seat, 2u);
  EXPECT_EQ(r.secret(down), nullptr);
  // The die and the counter in West's zone: their values only in West's private part.
  EXPECT_EQ(r.sent(die)->die_value, 0u);
  ASSERT_NE(r.secret(die), nullptr);
  EXPECT_EQ(r.secret(die)->die_value, 5u);
  EXPECT_EQ(r.owner(die), 2u);
  EXPECT_EQ(r.sent(counter)->counter_val, 0);
  ASSERT_NE(r.secret(counter), nullptr);
  EXPECT_EQ(r.secret(counter)->counter_val, 17);
  EXPECT_EQ(r.sent(open_die)->die_value, 3u);
  EXPECT_EQ(r.secret(open_die), nullptr);
  // Turned face up inside the zone: private to West, the ghost made again with that owner.
  u64 old_ghost = r.entry(down)->ghost;
  t.piece(down)->face_up = 1;
  r.run();
  EXPECT_EQ(r.owner(down), 2u);
  EXPECT_NE(r.entry(down)->ghost, old_ghost);
  EXPECT_FALSE(ecs_is_alive(r.net.server_world, old_ghost));
  ASSERT_NE(r.secret(down), nullptr);
  EXPECT_EQ(r.secret(down)->private_card_plus_1, 10u);
  // West leaves: the cards of West's hand become unowned.
  u64 held = tt_spawn_card(t.w, &t.meshes, v3{0, 0.01f, 0.3f}, true, 4, 0);
  t.piece(held)->hand = 2;
  r.run();
  EXPECT_EQ(r.owner(held), 2u);
  r.net.conns[1].active = 0;
  r.run();
  EXPECT_EQ(r.owner(held), 0u);
  EXPECT_EQ(r.secret(held), nullptr);
  EXPECT_EQ(tt_table_turns(t.w)->seat_mask, 0x1u);
}

// A hidden zone turned a quarter turn: its long side runs along z, so what lies along z from its
// centre is inside and what lies along x is not; pieces of two kinds (chips and dice) are tested,
// and a piece that moves between frames is placed again.
TEST(TtNetTable, ATurnedHiddenZoneHoldsWhatLiesInItsTurnedRectangle) {
  Replica r(1);  // the guest sits West (seat 1)
  Table& t = r.table;
  TableZone z{};
  z.kind = TT_ZONE_HIDDEN;
  z.seat = 1;
  z.center[0] = 0.5f;
  z.yaw = 1.5707964f;
  z.half[0] = 0.15f;
  z.half[1] = 0.02f;
  tt_zone_add(t.w, &z);
  u64 along_z = tt_spawn_chip(t.w, &t.meshes, v3{0.5f, 0.0022f, 0.1f}, 0, "Chip");
  u64 along_x = tt_spawn_chip(t.w, &t.meshes, v3{0.6f, 0.0022f, 0.0f}, 0, "Chip");
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.5f, 0.02f, -0.12f}, 6, 2, "Die");
  ((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value = 4;
  r.run();
  EXPECT_EQ(r.sent(along_z)->hidden_seat, 2u);
  EXPECT_EQ(r.sent(along_x)->hidden_seat, 0u);
  EXPECT_EQ(r.sent(die)->hidden_seat, 2u);
  EXPECT_EQ(r.sent(die)->die_value, 0u);
  ASSERT_NE(r.secret(die), nullptr);
  EXPECT_EQ(r.secret(die)->die_value, 4u);
  t.pose(along_z)->position = v3{0.62f, 0.0022f, 0.0f};
  t.pose(along_x)->position = v3{0.5f, 0.0022f, -0.14f};
  r.run();
  EXPECT_EQ(r.sent(along_z)->hidden_seat, 0u);
  EXPECT_EQ(r.sent(along_x)->hidden_seat, 2u);
}

TEST(TtNetTable, TurnSeatsFollowTheOccupiedSeats) {
  struct Case {
    std::vector<u32> seats;  // seats of the remote players (the host's own sits South unless absent)
    bool host_seated;
    u32 classic, turn, want;
  } cases[] = {
      {{1, 3}, false, 3, 0, 1}, {{1, 3}, false, 3, 2, 3}, {{1, 2}, true, 3, 1, 2},
      {{1, 2}, true, 3, 3, 0},  {{1, 3}, false, 0, 0, 0}, {{}, true, 3, 1, 2},
  };
  for (const Case& c : cases) {
    Replica r(4);
    r.net.conns[0].active = c.host_seated ? 1 : 0;
    for (u32 i = 0; i < c.seats.size(); ++i) {
      r.net.conns[2 + i].active = 1;
      r.net.conns[2 + i].seat = c.seats[i];
      r.net.conns[2 + i].role = TT_NET_CONN_PLAYER;
    }
    TableTurns* turns = tt_table_turns(r.table.w);
    turns->classic = c.classic;
    turns->turn_seat = c.turn;
    r.run();
    EXPECT_EQ(turns->turn_seat, c.want) << c.classic << " " << c.turn << " seats " << c.seats.size();
  }
}

TEST(TtNetTable, PieceCapAndLeavers) {
  Replica r(4);
  for (u32 i = 0; i < 1025; ++i) tt_spawn_coin(r.table.w, &r.table.meshes, v3{(f32)(i % 40) * 0.05f, 0.02f, (f32)(i / 40) * 0.05f}, 1, "Token");
  r.run();
  EXPECT_EQ(r.net.piece_count, 1024u);
  auto pieces = r.table.by_id();
  u32 removed = 0;
  for (auto& [id, e] : pieces)
    if (removed < 30) {
      ecs_entity_destroy(r.table.w, e);
      removed++;
    }
  r.run();
  EXPECT_EQ(r.net.piece_count, 994u);  // the list frees the leavers' entries after this frame's pieces
  r.run();
  EXPECT_EQ(r.net.piece_count, 995u);
}

// A full table over the wire: of 1025 pieces a guest gets 1024, beside the table, the hidden zones
// and the cursors, which take ghosts of their own.
TEST(TtNetTable, AGuestMirrorsTheFull1024PiecesOfAFullerTable) {
  Session s(11);
  const u32 starter = (u32)s.host.table.by_id().size();
  for (u32 i = starter; i < 1025; ++i)
    tt_spawn_coin(s.host.table.w, &s.host.table.meshes, v3{(f32)(i % 40) * 0.05f - 1.0f, 0.02f, (f32)(i / 40) * 0.05f - 0.6f},
                  1, "Token");
  Side& g = *s.guest;
  EXPECT_TRUE(s.until([&] { return g.net.mirror_count == 1024u && g.net.local_seat == 1u; }, 6000))
      << g.net.mirror_count << " of " << s.host.net.piece_count;
  EXPECT_EQ(s.host.net.piece_count, 1024u);
  EXPECT_EQ(g.table.by_id().size(), 1024u);
}

TEST(TtNetTable, BoardMatDownloadChecksItsDigest) {
  lane();
  std::vector<u8> image(20000);
  u32 x = 12345;
  for (u8& b : image) b = (u8)((x = x * 1103515245u + 12345u) >> 16);
  // The digest a real peer computes.
  char path[] = "/tmp/tt_mat_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, image.data(), image.size()), (ssize_t)image.size());
  close(fd);
  std::string cmd = std::string("sha256sum ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  char hex[65] = {};
  ASSERT_EQ(fread(hex, 1, 64, p), 64u);
  pclose(p);
  unlink(path);
  EXPECT_EQ(std::string(tt_sha256(image.data(), (u32)image.size()).text), std::string(hex));

  Args args{};
  TtNet net{};
  tt_net_parse_options(&net, 1, args.argv.data());
  net.mat_arena = ARENA_CREATE(68157440ull, KB(64));
  auto start = [&] {
    arena_reset(net.mat_arena);
    net.mat_buf = (u8*)arena_alloc(net.mat_arena, image.size(), 16, 0);
    net.mat_size = (u32)image.size();
    memcpy(net.mat_expect, hex, 64);
    net.mat_received = 0;
    net.mat_done = 0;
  };
  // Three bursts of 16 chunks from the requests 1, 8193 and 16385; an out-of-order chunk is dropped.
  auto burst = [&](u32 request, const std::vector<u8>& src) {
    for (u32 off = request - 1, n = 0; off < src.size() && n < 16; off += 512, ++n) {
      TtMatChunk c{};
      c.offset = off;
      memcpy(c.hash, hex, 64);
      memcpy(c.data, src.data() + off, std::min<size_t>(512, src.size() - off));
      tt_net_mat_take_chunk(&net, &c);
    }
  };
  start();
  std::vector<u32> requests;
  for (u32 i = 0; i < 4 && !net.mat_done; ++i) {
    requests.push_back(net.mat_received + 1);
    TtMatChunk late{};
    late.offset = net.mat_received + 512;
    memcpy(late.hash, hex, 64);
    tt_net_mat_take_chunk(&net, &late);
    burst(net.mat_received + 1, image);
  }
  EXPECT_EQ(requests, (std::vector<u32>{1, 8193, 16385}));
  EXPECT_EQ(net.mat_done, 1u);
  EXPECT_EQ(memcmp(net.mat_buf, image.data(), image.size()), 0);
  // A corrupted chunk: the whole image is discarded and asked for again from offset 0.
  std::vector<u8> bad = image;
  bad[9000] ^= 0x40;
  start();
  burst(1, bad);
  burst(8193, bad);
  burst(16385, bad);
  EXPECT_EQ(net.mat_done, 0u);
  EXPECT_EQ(net.mat_received, 0u);
  burst(1, image);
  burst(8193, image);
  burst(16385, image);
  EXPECT_EQ(net.mat_done, 1u);
  tt_net_release(&net);
}

TEST(TtNetTable, SpawnFallbacks) {
  Table t;
  struct Case {
    u32 kind, face, stack, mesh, sides;
    const char* label;
    u32 want_stack, want_mesh;
  } cases[] = {
      {PIECE_KIND_CARD, 60, 1, 0, 0, "Hidden Card", 1, ~0u},
      {PIECE_KIND_CARD, 255, 1, 0, 0, "Hidden Card", 1, ~0u},
      {PIECE_KIND_DECK, 255, 200, 0, 0, "Deck", 52, ~0u},
      {PIECE_KIND_DECK, 255, 0, 0, 0, "Deck", 1, ~0u},
      {PIECE_KIND_DIE, 255, 1, 0, 0, "Die", 1, ~0u},
      {PIECE_KIND_MINI, 255, 1, 30, 0, "Piece", 1, 4},
      {PIECE_KIND_MINI, 255, 1, 9, 0, "Piece", 1, 9},
      {PIECE_KIND_TERRAIN, 255, 1, 2, 0, "Terrain", 1, ~0u},
  };
  for (const Case& c : cases) {
    TtNetPiece np{};
    np.kind = c.kind;
    np.stack_count = c.stack;
    np.mesh_index = c.mesh;
    np.die_sides = c.sides;
    np.card_back = 2;
    np.piece_id_lo = 77;
    np.pos = v3{0.1f, 0.05f, 0.1f};
    np.rot = quat{0, 0, 0, 1};
    u64 e = tt_net_spawn_replicated(t.w, &t.meshes, &np, c.face);
    ASSERT_NE(e, 0u) << c.label;
    const TablePiece* p = t.piece(e);
    EXPECT_STREQ(p->label.value, c.label);
    EXPECT_EQ(p->piece_id, 77u);
    EXPECT_EQ(p->stack_count, c.want_stack) << c.label;
    if (c.want_mesh != ~0u) {
      EXPECT_EQ(p->mesh_index, c.want_mesh);
    }
    if (c.kind == PIECE_KIND_CARD) {
      EXPECT_EQ(p->card_back, 2u);
    }
    if (c.kind == PIECE_KIND_DIE) {
      EXPECT_EQ(((const DiePiece*)ecs_get(t.w, e, tt_die_piece_id(t.w)))->sides, 6u);
    }
    ecs_entity_destroy(t.w, e);
  }
}

TEST(TtNetTable, PressTotalsCountOnceAndSeatsFillInOrder) {
  lane();
  Args args{};
  TtNet net{};
  tt_net_parse_options(&net, 1, args.argv.data());
  net.conns[1].active = 1;
  net.conns[1].seat = 1;
  net.conns[1].role = TT_NET_CONN_PLAYER;
  // Running totals as received per tick: repeated, late and jumping ones; each rise counts once.
  const u32 totals[] = {0, 1, 1, 3, 2, 3, 4};
  u32 counted = 0;
  for (u32 t : totals) {
    TtNetInput in{};
    in.roll = t;
    in.ui_press = t;
    in.ui_action = 1;
    tt_net_accumulate_one(&net, 2, &in);
    counted += net.conns[1].presses[5];
    net.conns[1].presses[5] = 0;
  }
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(net.conns[1].ui_presses, 4u);
  // A spectator (no seat, role 0) takes nothing from its input.
  net.conns[2].active = 1;
  net.conns[2].seat = TT_NET_SEAT_NONE;
  TtNetInput in{};
  in.roll = 5;
  tt_net_accumulate_one(&net, 3, &in);
  EXPECT_EQ(net.conns[2].presses[5], 0u);
  EXPECT_FALSE(tt_net_conn_may_act(&net.conns[2]));
  // Free seats on a host: West, North, East, then South; from zero on a dedicated server.
  memset(net.conns, 0, sizeof(TtNetConn) * TT_NET_MAX_CONNS);
  std::vector<u32> host_order, server_order;
  for (u32 i = 0; i < 5; ++i) {
    u32 seat = tt_net_free_seat(&net, false);
    host_order.push_back(seat);
    net.conns[i].active = 1;
    net.conns[i].seat = seat;
  }
  memset(net.conns, 0, sizeof(TtNetConn) * TT_NET_MAX_CONNS);
  for (u32 i = 0; i < 5; ++i) {
    u32 seat = tt_net_free_seat(&net, true);
    server_order.push_back(seat);
    net.conns[i].active = 1;
    net.conns[i].seat = seat;
  }
  EXPECT_EQ(host_order, (std::vector<u32>{1, 2, 3, 0, 4}));
  EXPECT_EQ(server_order, (std::vector<u32>{0, 1, 2, 3, 4}));
  tt_net_release(&net);
}

// ---- the host carrying out its remote players' input (no network) --------------------------------

namespace {

// A host with two remote players: connection 1 in West and connection 2 in North.
struct Hands : Replica {
  Hands() : Replica(1) {
    net.conns[2].active = 1;
    net.conns[2].conn_index = 2;
    net.conns[2].seat = 2;
    net.conns[2].role = TT_NET_CONN_PLAYER;
  }
  TtNetConn& c(u32 b) { return net.conns[b]; }
  void point(u32 b, v3 at) {
    c(b).cursor_world[0] = at.x;
    c(b).cursor_world[1] = at.y;
    c(b).cursor_world[2] = at.z;
    c(b).ray_origin[0] = at.x;
    c(b).ray_origin[1] = 1.0f;
    c(b).ray_origin[2] = at.z;
    c(b).ray_dir[0] = c(b).ray_dir[1] = c(b).ray_dir[2] = 0;  // near zero: the cursor search
  }
  void apply(u32 frames = 1) {
    for (u32 i = 0; i < frames; ++i) tt_net_apply_inputs(&net, table.w, &table.pieces, &table.meshes, 1.0f / 60.0f);
  }
  // Grab at `at` with connection b, carry to `to` for a second, let go.
  void carry(u32 b, v3 at, v3 to) {
    point(b, at);
    c(b).lmb_held = 1;
    c(b).presses[0] = 1;
    apply();
    point(b, to);
    apply(90);
    c(b).lmb_held = 0;
    c(b).presses[1] = 1;
    apply();
  }
};

}  // namespace

TEST(TtNetTable, SeatClaimsAndGrabsOfOneFrameGoToTheLowerConnection) {
  Hands h;
  Table& t = h.table;
  // Both ask for East in the same frame: connection 1 gets it, 2 keeps North.
  for (u32 b : {2u, 1u}) {
    h.c(b).seat_presses = 1;
    h.c(b).want_seat = 3;
  }
  h.apply();
  EXPECT_EQ(h.c(1).seat, 3u);
  EXPECT_EQ(h.c(2).seat, 2u);
  // Asking for no seat makes a player a spectator, who can no longer act.
  h.c(2).seat_presses = 1;
  h.c(2).want_seat = 4;
  h.apply();
  EXPECT_EQ(h.c(2).seat, 4u);
  EXPECT_EQ(h.c(2).role, (u32)TT_NET_CONN_SPECTATOR);
  u64 fig = tt_spawn_figure(t.w, &t.meshes, v3{0.1f, 0.049f, 0.1f}, 4, 4, "Hero");
  h.point(2, v3{0.1f, 0, 0.1f});
  h.c(2).lmb_held = 1;
  h.c(2).presses[0] = 1;
  h.c(2).ui_presses = 1;
  h.c(2).ui_action = 1;
  h.apply();
  EXPECT_EQ(h.c(2).held_piece, 0u);  // a spectator is inert
  EXPECT_EQ(tt_table_intent(t.w)->roll_all_dice, 0u);
  // Back to North; both grab the same piece in one frame: the lower connection holds it.
  h.c(2).seat_presses = 1;
  h.c(2).want_seat = 2;
  h.apply();
  ASSERT_EQ(h.c(2).role, (u32)TT_NET_CONN_PLAYER);
  for (u32 b : {1u, 2u}) {
    h.point(b, v3{0.1f, 0, 0.1f});
    h.c(b).lmb_held = 1;
    h.c(b).presses[0] = 1;
  }
  h.apply();
  EXPECT_EQ(h.c(1).held_piece, fig);
  EXPECT_EQ(h.c(2).held_piece, 0u);
  // Four turns left: a half turn more on the carried yaw; the piece follows it.
  f32 yaw = h.c(1).held_yaw;
  h.c(1).presses[2] = 4;
  h.apply(120);
  EXPECT_NEAR(h.c(1).held_yaw - yaw, 3.14159265f, 1e-5f);
  quat r = t.pose(fig)->rotation;
  EXPECT_NEAR(fabsf(r.w), fabsf(cosf((yaw + 3.14159265f) * 0.5f)), 1e-3f);
  // The table action of a seated player acts once.
  h.c(2).ui_presses = 1;
  h.c(2).ui_action = 1;
  h.apply();
  EXPECT_EQ(tt_table_intent(t.w)->roll_all_dice, 1u);
}

// A held seat is refused unless its holder itself asked for the claimant's seat: then the two swap,
// whether the two claims come in one frame or one after the other.
TEST(TtNetTable, HeldSeatsAreRefusedUnlessTheHoldersAskedForEachOthers) {
  struct Case {
    u32 want1, want2;  // connection 1 (West) asks first, connection 2 (North) second
    u32 seat1, seat2;  // where they end
  };
  const Case cases[] = {
      {2, 1, 2, 1},  // each the other's seat: swapped
      {2, 0, 1, 2},  // 2 asks for the host's South: both refused
      {0, 1, 1, 2},  // 1 waits for South, not North: 2's claim for West is refused too
  };
  for (const Case& k : cases)
    for (bool one_frame : {true, false}) {
      SCOPED_TRACE(k.want1 * 100 + k.want2 * 10 + (one_frame ? 1 : 0));
      Hands h;
      h.c(1).seat_presses = 1;
      h.c(1).want_seat = k.want1;
      if (!one_frame) h.apply();
      h.c(2).seat_presses = 1;
      h.c(2).want_seat = k.want2;
      h.apply();
      EXPECT_EQ(h.c(1).seat, k.seat1);
      EXPECT_EQ(h.c(2).seat, k.seat2);
      EXPECT_EQ(h.c(0).seat, 0u);
    }
  // A wish made from a seat since left no longer swaps: 1 asks for North, then for no seat and back
  // to West; 2's claim for West is refused.
  Hands h;
  for (u32 want : {2u, 4u, 1u}) {
    h.c(1).seat_presses = 1;
    h.c(1).want_seat = want;
    h.apply();
  }
  ASSERT_EQ(h.c(1).seat, 1u);
  h.c(2).seat_presses = 1;
  h.c(2).want_seat = 1;
  h.apply();
  EXPECT_EQ(h.c(1).seat, 1u);
  EXPECT_EQ(h.c(2).seat, 2u);
}

TEST(TtNetTable, RemoteHandPicksGrabsAndReleases) {
  struct Case {
    const char* what;
    u32 spawn;        // 0 figure, 1 deck, 2 locked die, 3 locked bag, 4 empty bag, 5 other seat's hand card
    v3 at;            // the pointer, relative to the piece
    bool held;        // a piece ends up held
    bool is_target;   // the held piece is the one spawned
  } cases[] = {
      {"figure", 0, {0, 0, 0}, true, true},
      {"figure at 4 cm", 0, {0.04f, 0, 0}, true, true},
      {"figure at 10 cm", 0, {0.1f, 0, 0}, false, false},
      {"deck gives its top card", 1, {0, 0, 0}, true, false},
      {"locked die", 2, {0, 0, 0}, false, false},
      {"locked bag gives a piece", 3, {0, 0, 0}, true, false},
      {"empty bag gives nothing", 4, {0, 0, 0}, false, false},
      {"card in another seat's hand", 5, {0, 0, 0}, false, false},
  };
  for (const Case& k : cases) {
    Hands h;
    Table& t = h.table;
    v3 p{0.2f, 0.05f, -0.1f};
    u64 e = 0;
    PieceBagItem item{};
    item.kind = PIECE_KIND_TOKEN;
    item.mesh = 10;
    item.color = 7;
    switch (k.spawn) {
      case 0: e = tt_spawn_figure(t.w, &t.meshes, p, 4, 4, "Hero"); break;
      case 1: e = tt_spawn_standard_deck(t.w, &t.meshes, p, nullptr, 0, 0, "Deck"); break;
      case 2: e = tt_spawn_die(t.w, &t.meshes, p, 6, 2, "Die"); break;
      case 3: e = tt_spawn_bag(t.w, &t.meshes, p, 7, "Bag", false, &item, 1); break;
      case 4: e = tt_spawn_bag(t.w, &t.meshes, p, 7, "Bag", false, nullptr, 0); break;
      case 5:
        e = tt_spawn_card(t.w, &t.meshes, p, true, 3, 0);
        t.piece(e)->hand = 3;  // North's
        break;
    }
    if (k.spawn == 2 || k.spawn == 3) tt_piece_set_locked(t.w, e, true);
    u32 cards = k.spawn == 1 ? ((const CardStack*)ecs_get(t.w, e, tt_card_stack_id(t.w)))->card_count : 0;
    h.point(1, v3{p.x + k.at.x, 0, p.z + k.at.z});
    h.c(1).lmb_held = 1;
    h.c(1).presses[0] = 1;
    h.apply();
    EXPECT_EQ(h.c(1).held_piece != 0, k.held) << k.what;
    if (k.held) {
      EXPECT_EQ(h.c(1).held_piece == e, k.is_target) << k.what;
    }
    if (k.spawn == 1) {
      const TablePiece* card = t.piece(h.c(1).held_piece);
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(card->kind, (u32)PIECE_KIND_CARD);
      EXPECT_EQ(((const CardStack*)ecs_get(t.w, e, tt_card_stack_id(t.w)))->card_count, cards - 1);
    }
  }
}

TEST(TtNetTable, RemoteReleaseGoesIntoAHandADeckABagOrFalls) {
  struct Case {
    const char* what;
    u32 onto;  // 0 West's hand zone, 1 a deck, 2 a bag, 3 the open table
  } cases[] = {{"hand", 0}, {"deck", 1}, {"bag", 2}, {"table", 3}};
  for (const Case& k : cases) {
    Hands h;
    Table& t = h.table;
    tt_zones_default_hands(t.w);
    const TableZones* zones = tt_table_zones(t.w);
    v3 to = tt_grid_snap(tt_table_grid(t.w), v3{0.2f, 0, -0.05f});
    if (k.onto != 0) {
      ASSERT_LT(tt_zone_find_at(zones, to.x, to.z, TT_ZONE_HAND), 0);
    }
    for (u32 i = 0; i < zones->zone_count; ++i)
      if (k.onto == 0 && zones->zones[i].kind == TT_ZONE_HAND && zones->zones[i].seat == 1)
        to = v3{zones->zones[i].center[0], 0, zones->zones[i].center[1]};
    u64 under = 0;
    if (k.onto == 1) under = tt_spawn_standard_deck(t.w, &t.meshes, v3{to.x, 0, to.z}, nullptr, 0, 0, "Deck");
    if (k.onto == 2) under = tt_spawn_bag(t.w, &t.meshes, v3{to.x, 0, to.z}, 7, "Bag", false, nullptr, 0);
    u32 before = under && k.onto == 1 ? ((const CardStack*)ecs_get(t.w, under, tt_card_stack_id(t.w)))->card_count : 0;
    v3 from{-0.2f, 0.01f, 0.0f};
    u64 card = tt_spawn_card(t.w, &t.meshes, from, true, 5, 0);
    u64 id = t.piece(card)->piece_id;
    tt_table_history(t.w)->dirty = 0;
    h.carry(1, from, to);
    EXPECT_EQ(h.c(1).held_piece, 0u) << k.what;
    EXPECT_EQ(tt_table_history(t.w)->dirty, 1u) << k.what;
    auto now = t.by_id();
    switch (k.onto) {
      case 0:
        ASSERT_TRUE(now.count(id));
        EXPECT_EQ(t.piece(now[id])->hand, 2u);
        break;
      case 1:
        EXPECT_FALSE(now.count(id)) << "the card joined the deck";
        EXPECT_EQ(((const CardStack*)ecs_get(t.w, under, tt_card_stack_id(t.w)))->card_count, before + 1);
        break;
      case 2:
        EXPECT_FALSE(now.count(id)) << "the card went into the bag";
        EXPECT_EQ(((const PieceBag*)ecs_get(t.w, under, tt_piece_bag_id(t.w)))->item_count, 1u);
        break;
      case 3: {
        ASSERT_TRUE(now.count(id));
        EXPECT_EQ(t.piece(card)->hand, 0u);
        const RigidBody* rb = (const RigidBody*)ecs_get(
            t.w, card, ecs_component_register(t.w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"));
        ASSERT_NE(rb, nullptr);
        EXPECT_FLOAT_EQ(rb->velocity.linear.y, -0.25f);
        break;
      }
    }
  }
}

TEST(TtNetTable, RolesPromoteDemoteAndKick) {
  Hands h;
  Table& t = h.table;
  u64 fig = tt_spawn_figure(t.w, &t.meshes, v3{0.1f, 0.049f, 0.1f}, 4, 4, "Hero");
  h.point(1, v3{0.1f, 0, 0.1f});
  h.c(1).lmb_held = 1;
  h.c(1).presses[0] = 1;
  h.apply();
  ASSERT_EQ(h.c(1).held_piece, fig);
  // Demoted: no seat, restricted, the piece let go; a seat claim is refused until promoted.
  tt_net_demote(&h.net, t.w, &t.meshes, &t.pieces, 1);
  EXPECT_EQ(h.c(1).held_piece, 0u);
  EXPECT_EQ(h.c(1).seat, 4u);
  EXPECT_EQ(h.c(1).restricted, 1u);
  h.c(1).seat_presses = 1;
  h.c(1).want_seat = 3;
  h.apply();
  EXPECT_EQ(h.c(1).seat, 4u);
  tt_net_promote(&h.net, 1);
  EXPECT_EQ(h.c(1).restricted, 0u);
  EXPECT_EQ(h.c(1).seat, 1u);  // the first free seat from South (the host's own player sits there)
  EXPECT_EQ(h.c(1).role, (u32)TT_NET_CONN_PLAYER);
  tt_net_promote(&h.net, 1);
  EXPECT_EQ(h.c(1).role, (u32)TT_NET_CONN_PROMOTED);
  // The host's own slot and a host-role player are never demoted or kicked.
  tt_net_demote(&h.net, t.w, &t.meshes, &t.pieces, 0);
  EXPECT_EQ(h.c(0).role, (u32)TT_NET_CONN_HOST);
  h.c(2).role = TT_NET_CONN_HOST;
  tt_net_kick(&h.net, t.w, &t.meshes, &t.pieces, 2);
  EXPECT_EQ(h.c(2).removed, 0u);
  // A host-role player's permission request kicks connection 1 (target 1, request 3).
  h.c(1).cursor_entity = ecs_entity_new(h.net.server_world);
  h.c(2).perm_presses = 1;
  h.c(2).perm_packed = (1u << 2) | 3u;
  h.apply();
  EXPECT_EQ(h.c(1).removed, 1u);
  const TtNetCursor* cur = (const TtNetCursor*)ecs_get(
      h.net.server_world, h.c(1).cursor_entity,
      ecs_component_register(h.net.server_world, sizeof(TtNetCursor), 4, "TtNetCursor"));
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->conn_id, 1u | 0x8000u);
  EXPECT_EQ(cur->seat, 4u);
  // A removed player's input is ignored from now on.
  h.c(1).presses[0] = 1;
  h.apply();
  EXPECT_EQ(h.c(1).held_piece, 0u);
}

TEST(TtNetTable, GuestAsksForItsSeatOnceAbout045SecondsAfterConnecting) {
  Session s(6, "North");
  Side& g = *s.guest;
  u32 running = 0, asked_at = 0;
  ASSERT_TRUE(s.until([&] {
    if (g.net.runtime && netcode_state(g.net.runtime) == NETCODE_RUNNING) running++;
    if (g.net.seat_requested && !asked_at) asked_at = running;
    return g.net.local_seat == 2;
  }));
  // 0.45 s of 1/60 s frames counted from the first running frame (the request goes out in the 27th).
  EXPECT_GE(asked_at, 27u);
  EXPECT_LE(asked_at, 28u);
  EXPECT_EQ(g.net.input_counts[8], 1u);  // one seat press
  s.frames(60);
  EXPECT_EQ(g.net.input_counts[8], 1u);
  // While seated as a player its presses count; a spectator's do not.
  u32 grabs = g.net.input_counts[0];
  g.local.grab_press = 1;
  g.frame();
  EXPECT_EQ(g.net.input_counts[0], grabs + 1);
  g.net.local_role = TT_NET_CONN_SPECTATOR;
  g.local.grab_press = 1;
  tt_table_intent(g.table.w)->roll_all_dice = 1;
  tt_net_client_input(&g.net, g.table.w, &g.local);
  EXPECT_EQ(g.net.input_counts[0], grabs + 1);
  EXPECT_EQ(g.net.input_counts[7], 0u);
  EXPECT_EQ(tt_table_intent(g.table.w)->roll_all_dice, 0u);  // cleared all the same
}

// A host too busy to send its snapshots when the seat request is due: the request waits for the
// guest's cursor ghost and then reaches the host (it was lost before, the guest stayed in West).
TEST(TtNetTable, ASeatRequestDueBeforeTheOwnCursorArrivesStillReachesTheHost) {
  Session s(14, "East");
  Side& g = *s.guest;
  ASSERT_TRUE(s.until([&] { return g.net.runtime && netcode_state(g.net.runtime) == NETCODE_RUNNING; }));
  ASSERT_FALSE(g.net.own_cursor && ecs_is_alive(g.net.world, g.net.own_cursor));
  for (u32 i = 0; i < 60; ++i) g.frame();  // the host stands still for a second
  ASSERT_EQ(g.net.seat_requested, 1u);
  ASSERT_TRUE(s.until([&] { return g.net.local_seat == 3; }));
  EXPECT_EQ(s.host.net.conns[s.guest_conn()].seat, 3u);
  EXPECT_EQ(g.net.input_counts[8], 1u);
}

// Two guests joining at once, each given at its join the seat the other then asks for: the two
// swap, whichever asks first and however far apart (each claim was refused before, the seat being
// held by the other, and both stayed in seats they had not asked for).
TEST(TtNetTable, TwoGuestsGivenEachOthersSeatsAtTheirJoinsSwapThem) {
  struct Case {
    u32 first;  // the guest that asks first
    u32 gap;    // frames between the two requests
  };
  for (Case k : {Case{0, 0}, Case{1, 20}}) {
    SCOPED_TRACE(k.first * 100 + k.gap);
    std::string port = port_text(31 + k.first);
    Side host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"});
    for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
    ASSERT_NE(host.net.invite_len, 0u);
    std::string invite_a = host.net.invite;
    host.net.invite_len = 0;  // an invite admits one guest
    for (u32 i = 0; i < 100 && !host.net.invite_len; ++i) host.frame();
    std::string invite_b = host.net.invite;
    Side a(Args{"--join", invite_a.c_str(), "--name", "Bob"});
    Side b(Args{"--join", invite_b.c_str(), "--name", "Cat"});
    Side* g[2] = {&a, &b};
    auto step = [&] {
      host.frame();
      a.frame();
      b.frame();
    };
    auto seated = [](Side& x) {
      return x.net.own_cursor && ecs_is_alive(x.net.world, x.net.own_cursor) && x.net.local_seat < 4;
    };
    for (u32 i = 0; i < 20000 && !(seated(a) && seated(b)); ++i) step();
    ASSERT_TRUE(seated(a) && seated(b));
    const u32 given[2] = {a.net.local_seat, b.net.local_seat};
    ASSERT_EQ(given[0] + given[1], 3u);  // West and North, the host's first two
    // Each asks for the other's seat, as its start seat (asked for once, when due).
    const u32 second = 1 - k.first;
    g[k.first]->net.start_seat = (i32)given[second];
    for (u32 i = 0; i < k.gap; ++i) step();
    g[second]->net.start_seat = (i32)given[k.first];
    auto swapped = [&] { return a.net.local_seat == given[1] && b.net.local_seat == given[0]; };
    // Both requests sent, then a bounded wait for the host's answer.
    for (u32 i = 0; i < 20000 && !(a.net.seat_requested && b.net.seat_requested); ++i) step();
    for (u32 i = 0; i < 2000 && !swapped(); ++i) step();
    EXPECT_EQ(a.net.local_seat, given[1]);
    EXPECT_EQ(b.net.local_seat, given[0]);
    u32 held[4] = {};
    for (u32 c = 0; c < TT_NET_MAX_CONNS; ++c)
      if (host.net.conns[c].active && host.net.conns[c].seat < 4) held[host.net.conns[c].seat]++;
    EXPECT_EQ(held[0] + held[1] + held[2] + held[3], 3u);
    EXPECT_TRUE(held[0] == 1 && held[1] == 1 && held[2] == 1);
  }
}

TEST(TtNetTable, APlayerWhoLeavesDropsWhatItHeldAndFreesItsSeat) {
  struct Case {
    const char* what;
    bool over_hand;  // the held card is over West's hand zone when the player goes
  } cases[] = {{"into the hand under it", true}, {"falls", false}};
  for (const Case& k : cases) {
    Hands h;
    Table& t = h.table;
    tt_zones_default_hands(t.w);
    const TableZones* zones = tt_table_zones(t.w);
    v3 to = tt_grid_snap(tt_table_grid(t.w), v3{0.2f, 0, -0.05f});
    for (u32 i = 0; i < zones->zone_count; ++i)
      if (k.over_hand && zones->zones[i].kind == TT_ZONE_HAND && zones->zones[i].seat == 1)
        to = v3{zones->zones[i].center[0], 0, zones->zones[i].center[1]};
    v3 from{-0.2f, 0.01f, 0.0f};
    u64 card = tt_spawn_card(t.w, &t.meshes, from, true, 5, 0);
    h.point(1, from);
    h.c(1).lmb_held = 1;
    h.c(1).presses[0] = 1;
    h.apply();
    ASSERT_EQ(h.c(1).held_piece, card) << k.what;
    h.point(1, to);
    h.apply(90);
    // The connection is gone (killed): its slot frees at once, the piece is let go at the next frame.
    tt_net_player_left(&h.net, 1);
    EXPECT_EQ(h.c(1).active, 0u);
    EXPECT_EQ(h.c(1).seat, 4u);
    EXPECT_EQ(tt_net_free_seat(&h.net, false), 1u) << k.what;
    EXPECT_EQ(h.net.drop_count, 1u);
    h.apply();
    EXPECT_EQ(h.net.drop_count, 0u);
    ASSERT_TRUE(ecs_is_alive(t.w, card));
    if (k.over_hand) {
      EXPECT_EQ(t.piece(card)->hand, 2u) << k.what;
    } else {
      EXPECT_EQ(t.piece(card)->hand, 0u);
      const RigidBody* rb = (const RigidBody*)ecs_get(
          t.w, card, ecs_component_register(t.w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"));
      ASSERT_NE(rb, nullptr);
      EXPECT_FLOAT_EQ(rb->velocity.linear.y, -0.25f);
    }
  }
}

TEST(TtNetTable, RemoteFlipRollAndLockOfPiecesNotHeld) {
  Hands h;
  Table& t = h.table;
  v3 at{0.2f, 0.01f, -0.1f};
  u64 card = tt_spawn_card(t.w, &t.meshes, at, true, 5, 0);
  h.point(1, at);
  h.c(1).presses[4] = 1;  // flip
  h.apply();
  EXPECT_EQ(t.piece(card)->face_up, 0u);
  EXPECT_NEAR(t.pose(card)->position.y, at.y + 0.03f, 1e-5f);
  // Locking needs a promoted player; a locked card is neither turned nor flipped.
  h.c(1).presses[6] = 1;
  h.apply();
  EXPECT_EQ(t.piece(card)->locked, 0u);
  h.c(1).role = TT_NET_CONN_PROMOTED;
  h.c(1).presses[6] = 1;
  h.apply();
  EXPECT_EQ(t.piece(card)->locked, 1u);
  h.c(1).presses[4] = 1;
  h.apply();
  EXPECT_EQ(t.piece(card)->face_up, 0u);
  // A roll press over a die rolls it, locked or not.
  v3 dp{-0.2f, 0.02f, 0.1f};
  u64 die = tt_spawn_die(t.w, &t.meshes, dp, 6, 2, "Die");
  tt_piece_set_locked(t.w, die, true);
  h.point(1, dp);
  h.c(1).presses[5] = 1;
  h.apply();
  EXPECT_EQ(((const DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->rolling, 1u);
}

// A guest's sound cue counts by the connection it came on, as the host knows it: a seated player's
// cue is played on the host and sent on to the other guest once, never back to its sender; the cue
// of a demoted guest, and of a kicked guest that keeps sending, is refused and reaches no one.
TEST(TtNetTable, AGuestsSoundCueCountsByItsConnectionAndReachesTheOtherGuestsOnly) {
  std::string port = port_text(11);
  Side host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--clients", "4", "--name", "Ann"});
  for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);
  std::string first = host.net.invite;
  host.net.invite_len = 0;  // an invite admits one guest
  for (u32 i = 0; i < 100 && !host.net.invite_len; ++i) host.frame();
  std::string second = host.net.invite;
  Side bob(Args{"--join", first.c_str(), "--seat", "West", "--name", "Bob"});
  Side cy(Args{"--join", second.c_str(), "--seat", "North", "--name", "Cy"});
  // How often each guest heard a cue at x (a client's received cues stay readable for one frame).
  std::map<Side*, u32> heard;
  f32 listen_x = 0;
  auto frame = [&] {
    host.frame();
    for (Side* g : {&bob, &cy}) {
      g->frame();
      TtNetSfxRpc got[16];
      const u32 n = tt_net_sfx_receive(&g->net, nullptr, got, 16);
      for (u32 i = 0; i < n && i < 16; ++i) heard[g] += fabsf(got[i].x - listen_x) < 1e-4f;
    }
  };
  auto until = [&](auto done) {
    for (u32 i = 0; i < 20000 && !done(); ++i) frame();
    return done();
  };
  ASSERT_TRUE(until([&] { return bob.net.local_seat == 1 && cy.net.local_seat == 2; }));
  u32 b_conn = TT_NET_MAX_CONNS, c_conn = TT_NET_MAX_CONNS;
  for (u32 b = 0; b < TT_NET_MAX_CONNS; ++b) {
    if (host.net.conns[b].active && host.net.conns[b].seat == 1) b_conn = b;
    if (host.net.conns[b].active && host.net.conns[b].seat == 2) c_conn = b;
  }
  ASSERT_LT(b_conn, TT_NET_MAX_CONNS);
  ASSERT_LT(c_conn, TT_NET_MAX_CONNS);
  const TtNetConn& hb = host.net.conns[b_conn];
  const TtNetConn& hc = host.net.conns[c_conn];
  auto send = [&](Side& g, u32 kind, f32 x) {
    listen_x = x;
    heard.clear();
    TtNetSfxRpc cue = tt_net_sfx_make(kind, v3{x, 0.0f, 0.2f}, 0.7f, 1.0f);
    netcode_send_rpc(g.net.runtime, NETCODE_TO_SERVER, &tt_net_sfx_rpc_desc, &cue);
  };
  // Bob, seated in West: the host plays it and sends it on to Cy alone.
  send(bob, 5, 0.37f);
  ASSERT_TRUE(until([&] { return heard[&cy] > 0; }));
  for (u32 i = 0; i < 120; ++i) frame();
  EXPECT_EQ(heard[&cy], 1u);
  EXPECT_EQ(heard[&bob], 0u);
  EXPECT_EQ(hb.cues_played, 1u);
  EXPECT_EQ(hb.cues_refused, 0u);
  // A kind past the last one is dropped unheard and uncounted.
  send(bob, 13, 0.39f);
  for (u32 i = 0; i < 240; ++i) frame();
  EXPECT_EQ(heard[&cy], 0u);
  EXPECT_EQ(hb.cues_played + hb.cues_refused, 1u);
  // Cy demoted by the host: a spectator without a seat, whose cues are refused.
  host.net.pending_action = 1;
  host.net.pending_conn = c_conn;
  ASSERT_TRUE(until([&] { return hc.restricted == 1; }));
  send(cy, 5, 0.41f);
  ASSERT_TRUE(until([&] { return hc.cues_refused == 1; }));
  for (u32 i = 0; i < 120; ++i) frame();
  EXPECT_EQ(heard[&bob], 0u);
  EXPECT_EQ(hc.cues_played, 0u);
  // Bob kicked but still sending, as a modified guest that ignores the kick would: refused.
  bob.skip_table = true;
  host.net.pending_action = 2;
  host.net.pending_conn = b_conn;
  ASSERT_TRUE(until([&] { return hb.removed == 1; }));
  send(bob, 5, 0.43f);
  ASSERT_TRUE(until([&] { return hb.cues_refused == 1; }));
  for (u32 i = 0; i < 120; ++i) frame();
  EXPECT_EQ(heard[&cy], 0u);
  EXPECT_EQ(hb.cues_played, 1u);
}

// A guest whose invite was already used is refused: its net_status says so (the panel's
// "Disconnected" and the netcode's reason), where it said "Online" before.
TEST(TtNetTable, AGuestRefusedWithAUsedInviteReportsItDisconnected) {
  std::string port = port_text(13);
  Side host(Args{"--host", "--port", port.c_str(), "--bind", "127.0.0.1", "--name", "Ann"});
  for (u32 i = 0; i < 4000 && !host.net.invite_len; ++i) host.frame();
  ASSERT_GT(host.net.invite_len, 0u);
  std::string invite = host.net.invite;
  Side first(Args{"--join", invite.c_str(), "--name", "Bob"});
  for (u32 i = 0; i < 20000 && first.net.local_seat != 1; ++i) {
    host.frame();
    first.frame();
  }
  ASSERT_EQ(first.net.local_seat, 1u);
  Side again(Args{"--join", invite.c_str(), "--name", "Cy"});
  for (u32 i = 0; i < 20000 && !(again.net.runtime && netcode_state(again.net.runtime) == NETCODE_FAILED); ++i) {
    host.frame();
    first.frame();
    again.frame();
  }
  ASSERT_TRUE(again.net.runtime && netcode_state(again.net.runtime) == NETCODE_FAILED);
  std::string said;
  os_log_set_sink([](const LogSinkRecord* r, void* user) {
    ((std::string*)user)->append(r->message, r->message_len).append("\n");
  }, &said);
  QxCommandCall call{};
  call.args = "";
  tt_net_cmd_status(&call, &again.net);
  os_log_set_sink(nullptr, nullptr);
  EXPECT_NE(said.find("state failed, status Disconnected,"), std::string::npos) << said;
  EXPECT_NE(said.find("net_status: reason "), std::string::npos) << said;
}

namespace {

// A real program instance with its output in `log`.
pid_t start_program(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(log.c_str(), "w", stdout);
    (void)f;
    dup2(fileno(stdout), 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    setenv("QX_AUDIO", "null", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string read_text(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The connection number the log's "tt_net: player conn N joined as <seat>" line gives.
u32 joined_conn(const std::string& log, const std::string& seat) {
  const std::string tail = " joined as " + seat;
  const size_t at = log.find(tail);
  if (at == std::string::npos) return TT_NET_MAX_CONNS;
  const size_t begin = log.rfind("player conn ", at);
  return begin == std::string::npos ? TT_NET_MAX_CONNS : (u32)atoi(log.c_str() + begin + 12);
}

}  // namespace

// A dedicated server (a real program instance) with two guests of this test: Mod, its first guest
// and so its host-role player, and Eve in West, a modified guest. Eve's chat line claiming East and
// the name "Mallory" is posted as West's under the name the server knows; her input for Mod's
// cursor (a ghost she does not own) rolls nothing, her own roll acts once; once Mod demotes her,
// her sound cues are refused, and once Mod kicks her (she ignores it and goes on sending), her chat
// is dropped and her cues refused. The server's net_status reports show each of these.
TEST(TtNetProcesses, AModifiedGuestCannotActForAnotherSeatOrAfterItsRemoval) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a dedicated server program and two guests: release build only (under AddressSanitizer the "
                  "server's start-up outruns the waits on a loaded machine)";
#endif
  char tmpl[] = "/tmp/tt_net_forged_XXXXXX";
  const char* made = mkdtemp(tmpl);
  ASSERT_NE(made, nullptr);
  const std::string dir = made;
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  const std::string log = dir + "/server.log", first = dir + "/first.hex", second = dir + "/second.hex";
  {
    FILE* f = fopen((dir + "/server.cmd").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "wait 10\nnet_invite %s\nwait 10\nnet_invite %s\n", first.c_str(), second.c_str());
    // A report every half second (a program without a GPU runs ten frames a second): each step
    // below waits for the next whole report after what it sent.
    for (int i = 0; i < 4000; ++i) fprintf(f, "wait 5\nnet_status\n");
    fprintf(f, "quit\n");
    fclose(f);
  }
  const std::string port = port_text(12);
  pid_t server = start_program({QX_PELLIMORE_PATH, "--no-gpu", "--server", "--port", port, "--bind", "127.0.0.1",
                                "--clients", "4", "--commands", dir + "/server.cmd"},
                               log);
  ASSERT_GT(server, 0);
  struct Stop {
    pid_t pid;
    void now() {
      int status = 0;
      if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, &status, 0);
      pid = -1;
    }
    ~Stop() { now(); }
  } stop{server};
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = !read_text(second).empty();
    if (!ready) usleep(100000);
  }
  ASSERT_TRUE(ready) << read_text(log);
  Side mod(Args{"--join", ("@" + first).c_str(), "--name", "Mod"});
  Side eve(Args{"--join", ("@" + second).c_str(), "--seat", "West", "--name", "Eve"});
  // Frames at the server's pace (60 a second of the monotonic clock; a late frame is not made up
  // for), both guests each time; `done` is checked every 10 frames, for at most 11,000 frames.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  auto until = [&](auto done) {
    for (u32 i = 0; i < 11000; ++i) {
      if (i % 10 == 0 && done()) return true;
      mod.frame();
      eve.frame();
      next.tv_nsec += 16666667;
      if (next.tv_nsec >= 1000000000) {
        next.tv_sec++;
        next.tv_nsec -= 1000000000;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
      else clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return done();
  };
  // The server's report after `from` (a byte offset of its log) that holds `what`.
  // Whether a whole status report written after `from` holds the line (a report written while a
  // message was still on its way does not, a later one does).
  auto reported = [&](const std::string& what, size_t from) {
    const std::string text = read_text(log);
    for (size_t report = text.find("net_status: role ", from); report != std::string::npos;) {
      const size_t next = text.find("net_status: role ", report + 1);
      if (next == std::string::npos) return false;
      if (text.substr(report, next - report).find(what) != std::string::npos) return true;
      report = next;
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return mod.net.local_role == TT_NET_CONN_HOST && eve.net.local_seat == 1; }))
      << read_text(log);
  const u32 m_conn = joined_conn(read_text(log), "South (Host)"), e_conn = joined_conn(read_text(log), "West (Player)");
  ASSERT_LT(m_conn, TT_NET_MAX_CONNS);
  ASSERT_LT(e_conn, TT_NET_MAX_CONNS);
  const std::string e = std::to_string(e_conn);
  NetcodeRuntime* ert = eve.net.runtime;
  auto send_chat = [&](u32 seat, const char* sender, const char* text) {
    TtNetChatRpc chat{};
    chat.seat = seat;
    memcpy(chat.sender_bytes, sender, strlen(sender));
    memcpy(chat.text_bytes, text, strlen(text));
    netcode_send_rpc(ert, NETCODE_TO_SERVER, &tt_net_chat_rpc_desc, &chat);
  };
  auto send_cue = [&] {
    TtNetSfxRpc cue = tt_net_sfx_make(5, v3{0.3f, 0.0f, 0.2f}, 0.7f, 1.0f);
    netcode_send_rpc(ert, NETCODE_TO_SERVER, &tt_net_sfx_rpc_desc, &cue);
  };
  TtNetNameRpc name{};
  memcpy(name.name_bytes, "Eve", 3);
  netcode_send_rpc(ert, NETCODE_TO_SERVER, &tt_net_name_rpc_desc, &name);
  ASSERT_TRUE(until([&] { return reported(" seat 1 role 1 name Eve", 0); })) << read_text(log);

  // Seated: the forged chat line, a cue, and input for Mod's cursor ghost, which Eve marks as her own.
  send_chat(3, "Mallory", "forged seat");
  send_cue();
  NetcodeClient* client = ert->client;
  ASSERT_NE(client, nullptr);
  const u64 input_id = ecs_component_register(eve.net.world, tt_net_input_desc.size, tt_net_input_desc.align,
                                              tt_net_input_desc.name);
  u32 forged = 0;
  for (u32 g = 1; g <= client->max_ghosts && !forged; ++g) {
    GhostMirrorEntry* m = &client->mirror[g];
    if (!m->in_use || m->owned || client->ghost_types[m->type].type.input != &tt_net_input_desc) continue;
    m->owned = 1;
    net_client_sync_input_ring(client, g);
    TtNetInput in{};
    in.ui_press = 1;
    in.ui_action = 1;  // roll all dice
    ecs_set(eve.net.world, m->entity, input_id, &in);
    forged = g;
  }
  ASSERT_NE(forged, 0u);
  eve.skip_table = true;  // from here on Eve applies nothing from the server: her own cursor stays hers
  size_t mark = read_text(log).size();
  ASSERT_TRUE(until([&] { return reported("player " + e + " sound cues 1 played, 0 refused", mark); })) << read_text(log);
  ASSERT_TRUE(until([&] { return reported("net_status: chat seat 1 name Eve text forged seat", mark); }))
      << read_text(log);
  // Her own roll after the forged input: the only table action the server carries out.
  EXPECT_EQ(client->mirror[forged].owned, 1u);
  EXPECT_NE(client->mirror[forged].input_ring, 0u);
  tt_table_intent(eve.table.w)->roll_all_dice = 1;
  ASSERT_TRUE(until([&] { return read_text(log).find("tt_net: conn " + e + " table action 1") != std::string::npos; }))
      << read_text(log);
  mark = read_text(log).size();
  ASSERT_TRUE(until([&] { return reported("net_status: role ", mark); }));

  // Mod (the host-role player) demotes Eve: her cue is refused.
  auto moderate = [&](u32 want) {
    TtNetInput in{};
    if (const TtNetInput* pending = (const TtNetInput*)ecs_get(mod.net.world, mod.net.own_cursor, input_id)) in = *pending;
    in.perm_press += 1;
    in.perm_packed = e_conn << 2 | want;
    ecs_set(mod.net.world, mod.net.own_cursor, input_id, &in);
  };
  moderate(TT_NET_CONN_SPECTATOR);
  ASSERT_TRUE(until([&] { return read_text(log).find("tt_net: demoted conn " + e) != std::string::npos; }))
      << read_text(log);
  send_cue();
  mark = read_text(log).size();
  ASSERT_TRUE(until([&] { return reported("player " + e + " sound cues 1 played, 1 refused", mark); })) << read_text(log);

  // Kicked, Eve goes on sending: her chat line is dropped, her cue refused.
  moderate(3);
  ASSERT_TRUE(until([&] { return read_text(log).find("tt_net: kicked conn " + e) != std::string::npos; }))
      << read_text(log);
  send_chat(1, "Eve", "after the kick");
  for (u32 i = 0; i < 30; ++i) eve.frame();
  send_cue();
  mark = read_text(log).size();
  ASSERT_TRUE(until([&] { return reported("player " + e + " sound cues 1 played, 2 refused", mark); })) << read_text(log);
  mark = read_text(log).size();
  ASSERT_TRUE(until([&] { return reported("net_status: role ", mark); }));

  stop.now();
  const std::string text = read_text(log);
  EXPECT_EQ(occurrences(text, "table action"), 1u) << text;
  EXPECT_EQ(text.find("Mallory"), std::string::npos) << text;
  EXPECT_EQ(text.find("net_status: chat seat 3"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the kick"), std::string::npos) << text;
  if (!HasFailure()) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
}
