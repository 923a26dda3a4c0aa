// An owned body predicted through the netcode runtime: a dedicated server runtime and a client
// runtime joined over loopback UDP. The player writes the body's input during its own simulation,
// before the frame's netcode update; the command packet carries it to the server, and the
// client's prediction runs the same game system on the body ahead of the server.
#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "../netcode/net_test_util.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_runtime.h"

namespace {

const EcsTerm kTerms[2] = {
    EcsTerm{4, 4, "RpBody", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{4, 4, "RpMove", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};

// The game's system, the same on the server and in the client's prediction.
void move_bodies(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kTerms, 2, cols);
  f32* pos = (f32*)cols[0];
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < run->count; ++i) pos[i] += (f32)mv[i];
  i32 written[2] = {1, 0};
  ecs_run_release(run, kTerms, 2, written);
}

const NetComponentDesc* g_move = nullptr;
void gather_move(EcsIter* run) { netcode_gather_inputs(run, g_move); }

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
    types.type("body", {types.desc("RpBody", 0x9c01, "r", 1)});
    NetComponentDesc* move = types.input("RpMove", 0x9c02, "i");
    move->input_gather = gather_move;
    g_move = move;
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
    worlds.server_move = ecs_system_define(worlds.server, move_bodies, kTerms, 2, ECS_RUN_SINGLE, 0, "rp_move")->index;
  }
  void join() {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 12;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    NetcodeDesc cd = desc(NETCODE_CLIENT, worlds.client);
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    client = netcode_init(&cd);
    worlds.client_move = ecs_system_define(worlds.client, move_bodies, kTerms, 2, ECS_RUN_SINGLE, 0, "rp_move")->index;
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
      i32 still = 0;
      body_id = ecs_component_register(worlds.server, 4, 4, "RpBody");
      move_id = ecs_component_register(worlds.server, 4, 4, "RpMove");
      ecs_set(worlds.server, server_body, body_id, &zero);
      ecs_set(worlds.server, server_body, move_id, &still);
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
  void frame(i32 input) {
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
      if (ecs_get(worlds.client, m->entity, codec->input_id)) ecs_set(worlds.client, m->entity, codec->input_id, &input);
    }
    netcode_update(client);
    netcode_run_list(client, 1, 0, 1);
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
  u32 frames = 0;
  for (; frames < 3000; ++frames) {
    m.spawn_body();
    m.frame(0);
    const GhostMirrorEntry* o = m.owned();
    if (o && o->prediction && m.client->client->last_predicted_tick) break;
  }
  ASSERT_LT(frames, 3000u) << "the owned body is never predicted";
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

}  // namespace
