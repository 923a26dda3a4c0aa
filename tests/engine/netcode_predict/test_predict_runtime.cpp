// An owned body predicted through the netcode runtime: a dedicated server runtime and a client
// runtime joined over loopback UDP. The player writes the body's input during its own simulation,
// before the frame's netcode update; the command packet carries it to the server, and the
// client's prediction runs the same game system on the body ahead of the server.
#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "../netcode/net_test_util.h"
#include "../netcode/net_test_body.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_runtime.h"

namespace {

struct Worlds {
  EcsWorld* server = nullptr;
  EcsWorld* client = nullptr;
  i32 server_move = -1, client_move = -1;
};
void tick_hook(void* user, EcsWorld* w) {
  Worlds* ws = (Worlds*)user;
  ecs_system_enqueue(w, w == ws->server ? ws->server_move : ws->client_move);
}

struct Match {
  CountingHeap heap;
  NetTestTypes types;
  Worlds worlds;
  NetcodeRuntime* server = nullptr;
  NetcodeRuntime* client = nullptr;
  u64 server_body = 0, body_id = 0, move_id = 0;

  Match() {
    NetComponentDesc* body = types.desc("PredBody", 0x9c01, "r", 1);
    body->lerp = net_test_lerp_body;
    body->delta = net_test_delta_body;
    body->add_scaled = net_test_add_scaled_body;
    types.type("body", {body});
    NetComponentDesc* move = types.input("PredMove", 0x9c02, "ii", {0, 1});
    move->input_gather = net_test_gather_move;
    g_net_test_move = move;
    types.types[0]->mask_mode = 2;  // predicted by its owner
    types.types[0]->input = move;
    worlds.server = ecs_world_create();
    worlds.client = ecs_world_create();
  }
  ~Match() {
    if (client) netcode_close(client);
    if (server) netcode_close(server);
    ecs_world_destroy(worlds.server);
    ecs_world_destroy(worlds.client);
  }
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585256ull;
    d.tick = tick_hook;
    d.tick_user = &worlds;
    d.server_desc.max_ghosts = 16;
    d.server_desc.max_connections = 2;
    d.client.min_input_delay = 1;
    return d;
  }
  void start() {
    NetcodeDesc d = desc(NETCODE_SERVER, worlds.server);
    d.server.bind_address = "127.0.0.1";
    server = netcode_init(&d);
    worlds.server_move = ecs_system_define(worlds.server, net_test_move_and_count, kNetTestBodyTerms, 2, ECS_RUN_SINGLE, 0, "rp_move")->index;
  }
  void join() {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 12;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    NetcodeDesc cd = desc(NETCODE_CLIENT, worlds.client);
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    cd.client.network_sim = 1;
    client = netcode_init(&cd);
    worlds.client_move = ecs_system_define(worlds.client, net_test_move_bodies, kNetTestBodyTerms, 2, ECS_RUN_SINGLE, 0, "rp_move")->index;
  }
  // The server gives the admitted connection a body of its own.
  void spawn_body() {
    const NetcodeServer* s = server->server;
    for (u32 r = 0; r < s->max_connections && !server_body; ++r) {
      if (!s->connections[r].in_use || !s->connections[r].admitted) continue;
      server_body = ecs_entity_new(worlds.server);
      NetGhost g{0, 0, 0, r + 1};
      ecs_set(worlds.server, server_body, s->ghost_id, &g);
      f32 zero = 0.0f;
      i32 still[2] = {0, 0};
      body_id = ecs_component_register(worlds.server, 4, 4, "PredBody");
      move_id = ecs_component_register(worlds.server, 8, 4, "PredMove");
      ecs_set(worlds.server, server_body, body_id, &zero);
      ecs_set(worlds.server, server_body, move_id, still);
    }
  }
  const GhostMirrorEntry* owned() const {
    const NetcodeClient* c = client ? client->client : nullptr;
    if (!c) return nullptr;
    for (u32 g = 1; g <= c->max_ghosts; ++g)
      if (c->mirror[g].in_use && c->mirror[g].owned && c->mirror[g].entity) return &c->mirror[g];
    return nullptr;
  }
  // One frame of each program; the player writes its input during its own simulation.
  void frame(i32 dx, i32 jumps = 0) {
    i32 input[2] = {dx, jumps};
    netcode_begin_frame(server, 1.0f / 60.0f);
    netcode_run_list(server, 0, 0, 1);
    netcode_update(server);
    netcode_run_list(server, 1, 0, 1);
    if (!client) return;
    netcode_begin_frame(client, 1.0f / 60.0f);
    netcode_run_list(client, 0, 0, 1);
    const GhostMirrorEntry* m = owned();
    if (m && m->prediction) {
      const NetGhostCodec* codec = &client->client->ghost_types[0];
      if (ecs_get(worlds.client, m->entity, codec->input_id)) ecs_set(worlds.client, m->entity, codec->input_id, input);
    }
    netcode_update(client);
    netcode_run_list(client, 1, 0, 1);
  }
  // Joined, with the owned body predicted and simulated.
  bool joined() {
    for (u32 frames = 0; frames < 3000; ++frames) {
      spawn_body();
      frame(0);
      const GhostMirrorEntry* o = owned();
      if (o && o->prediction && client->client->last_predicted_tick) return true;
    }
    return false;
  }
  const NetPredictEntry* entry() const {
    const GhostMirrorEntry* m = owned();
    const NetPredict* p = net_predict_of(client->client);
    return m && m->prediction ? &p->entries[m->prediction - 1] : nullptr;
  }
  f32 server_pos() const { return *(const f32*)ecs_get(worlds.server, server_body, body_id); }
  f32 client_pos() const {
    const GhostMirrorEntry* m = owned();
    return *(const f32*)ecs_get(worlds.client, m->entity, client->client->ghost_types[0].component_ids[0]);
  }
};

TEST(NetPredictRuntime, ThePlayersInputReachesTheServerAndThePredictionRunsAhead) {
  Match m;
  net_test_enter_lane();
  m.start();
  ASSERT_NE(m.server, nullptr);
  m.frame(0);
  m.join();
  ASSERT_NE(m.client, nullptr);
  ASSERT_TRUE(m.joined()) << "the owned body is never predicted";
  ASSERT_EQ(m.server_pos(), 0.0f);
  // Right for a second: the server's body follows the commands.
  for (u32 i = 0; i < 60; ++i) m.frame(1);
  f32 right = m.server_pos();
  EXPECT_GT(right, 40.0f);
  // Left: a new input reaches the server (commands sent after the prediction carried the previous
  // command's input for ever), and the client shows the turn before the server has it.
  f32 before = m.client_pos(), server_before = m.server_pos();
  u32 client_turned = 0, server_turned = 0;
  for (u32 i = 1; i <= 60; ++i) {
    m.frame(-1);
    if (!client_turned && m.client_pos() < before) client_turned = i;
    if (!server_turned && m.server_pos() < server_before) server_turned = i;
    before = m.client_pos();
    server_before = m.server_pos();
  }
  EXPECT_NE(client_turned, 0u);
  EXPECT_NE(server_turned, 0u);
  EXPECT_LE(client_turned, 3u);  // the input delay (1 tick) and the predicted tick's step
  EXPECT_LT(m.server_pos(), right - 40.0f);
  // Still: prediction and server agree once the last commands are in.
  for (u32 i = 0; i < 60; ++i) m.frame(0);
  EXPECT_EQ(m.client_pos(), m.server_pos());
  EXPECT_EQ(net_predict_of(m.client->client)->stats[NET_PREDICT_MISPREDICTIONS], 0u);
}

// Over a simulated network that loses a fifth of the datagrams both ways and doubles a tenth: the
// body the player sees stays within the fading correction of its simulation when the server pushes
// it, every jump reaches the server's simulation exactly once (the commands carry running totals,
// repeated), and once the network is quiet the prediction and the server agree.
TEST(NetPredictRuntime, OverALossyNetworkTheBodyConvergesAndEachJumpCountsOnce) {
  Match m;
  net_test_enter_lane();
  m.start();
  ASSERT_NE(m.server, nullptr);
  m.frame(0);
  m.join();
  ASSERT_NE(m.client, nullptr);
  ASSERT_TRUE(m.joined());
  NetSim sim{};
  u32 conn = 0;
  // Loss and duplicates only: frames run as fast as the machine allows here, so a delay of a few
  // milliseconds would be many ticks while the client's clock takes it for a fraction of one
  // (late and reordered messages in ticks are the in-process link's test).
  ASSERT_TRUE(net_sim_parse("loss=20,dup=10", &conn, &sim));
  ASSERT_TRUE(netcode_set_sim(m.server, NETCODE_NONE, &sim));
  ASSERT_TRUE(netcode_set_sim(m.client, NETCODE_NONE, &sim));
  g_net_test_server_jumps = 0;
  u64 jumps = 0;
  u32 corrected = 0;
  const u32 offset = m.client->client->ghost_types[0].storage_offsets[0];
  for (u32 i = 0; i < 600; ++i) {
    i32 dx = (i / 40) % 2 ? -1 : 1;
    i32 jump = i % 9 == 0 ? 1 : 0;
    jumps += (u32)jump;
    // Now and then the server pushes the body, which the client cannot foresee: a correction.
    if (i % 150 == 75) {
      f32* x = (f32*)ecs_get(m.worlds.server, m.server_body, m.body_id);
      *x += 20.0f;
      ecs_modified(m.worlds.server, m.server_body, m.body_id);
    }
    m.frame(dx, jump);
    // What the player sees is the simulated state plus at most a tick's blend and what is left of
    // the running correction.
    const NetPredictEntry* e = m.entry();
    if (!e) continue;
    const u8* now = net_predict_saved(net_predict_of(m.client->client), e, e->state_tick);
    if (!now) continue;
    f32 sim_x, left = 0.0f;
    memcpy(&sim_x, now + offset, 4);
    if (e->correction_active) {
      memcpy(&left, e->correction + offset, 4);
      left = fabsf(left) * net_predict_correction_factor(0.0f, e->correction_timer - 1.0f / 60.0f);
    }
    EXPECT_LE(fabsf(m.client_pos() - sim_x), 1.0f + left + 0.05f) << i;
    corrected += e->correction_active;
  }
  NetSim quiet{};
  ASSERT_TRUE(netcode_set_sim(m.server, NETCODE_NONE, &quiet));
  ASSERT_TRUE(netcode_set_sim(m.client, NETCODE_NONE, &quiet));
  for (u32 i = 0; i < 240; ++i) m.frame(0);
  EXPECT_EQ(m.client_pos(), m.server_pos());
  EXPECT_EQ(m.entry()->correction_active, 0u);
  EXPECT_EQ(g_net_test_server_jumps, jumps);
  EXPECT_GT(net_predict_of(m.client->client)->stats[NET_PREDICT_MISPREDICTIONS], 0u);
  EXPECT_GT(corrected, 0u);
}

}  // namespace
