// The field end to end: a dedicated server with positioned ghosts and its field on, and a client
// joined over loopback UDP, on one lane and on four. The link sends each connection's chain
// messages after its snapshot, the client decodes and acknowledges them in its command packets;
// through simulated loss the far records recover by deltas, keyframes and resends, and once the
// network is quiet the client's far chains equal the server's.
#include <gtest/gtest.h>
#include <math.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_internal.h"
#include "engine/netcode/net_server_tiles.h"
#include "engine/spatial_grid/grid_test_util.h"
#include "net_test_util.h"

namespace {

struct FieldMatch {
  CountingHeap heap;
  NetTestTypes types;
  std::vector<EcsWorld*> worlds;
  NetcodeRuntime* server = nullptr;
  NetcodeRuntime* client = nullptr;
  std::vector<NetcodeRuntime*> clients;  // client first
  u32 client_count = 1;
  u32 field = 1;
  f32 tile_size = 0.0f;  // above 0: tiles and shared pages
  f32 view_at[2] = {10.0f, 10.0f}, view_radius = 6.0f;
  bool drift = true;
  EcsWorld* sw = nullptr;
  u64 pos_id = 0, ghost_id = 0;
  std::vector<u64> ghosts;
  std::function<void(u32)> game;  // more of the server's game each frame
  u32 lanes = 1;
  u32 ghost_count = 90, max_ghosts = 256;
  std::function<void(u32, f32*)> place;  // where ghost i starts (else rows across the space)

  FieldMatch() {
    NetComponentDesc* pos = types.desc("RfPos", 0x9a01, "rrr", 3);
    NetGhostType* t = types.type("piece", {pos});
    t->positioned = 1;
  }
  ~FieldMatch() {
    for (NetcodeRuntime* c : clients) netcode_close(c);
    if (server) netcode_close(server);
    for (EcsWorld* w : worlds) ecs_world_destroy(w);
  }
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585254ull;
    d.server_desc.max_ghosts = max_ghosts;
    d.server_desc.max_connections = 4;
    d.server_desc.play_space[3] = 320.0f, d.server_desc.play_space[4] = 10.0f, d.server_desc.play_space[5] = 320.0f;
    d.server_desc.field.enable = field;
    d.server_desc.tile_size = tile_size;
    d.server_desc.field.counts[NET_FIELD_FAR_PERIOD] = 8;
    d.server_desc.field.counts[NET_FIELD_TILE_PERIOD] = 4;
    return d;
  }
  // Made on lane 0 of the lanes the frames run on.
  void start() {
    sw = ecs_world_create();
    worlds.push_back(sw);
    for (u32 i = 0; i < client_count; ++i) worlds.push_back(ecs_world_create());
    NetcodeDesc d = desc(NETCODE_SERVER, sw);
    d.server.bind_address = "127.0.0.1";
    server = netcode_init(&d);
  }
  // After the server's first frame: the ghosts and the client.
  void join() {
    if (!server) return;
    pos_id = ecs_component_register(sw, 12, 4, "RfPos");
    ghost_id = ecs_component_register(sw, sizeof(NetGhost), 4, "NetGhost");
    for (u32 i = 0; i < ghost_count; ++i) {
      u64 e = ecs_entity_new(sw);
      NetGhost gh{0, 0, 0, 0};
      ecs_set(sw, e, ghost_id, &gh);
      f32 p[3] = {20.0f + 3.3f * (f32)i, 1.0f, 30.0f + 2.9f * (f32)(i % 40)};
      if (place) place(i, p);
      ecs_set(sw, e, pos_id, p);
      ghosts.push_back(e);
    }
    for (u32 i = 0; i < client_count; ++i) {
      u8 ticket[NETCODE_TICKET_MAX];
      NetcodeTicketDesc td{};
      td.client_id = 9 + i;
      u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
      NetcodeDesc cd = desc(NETCODE_CLIENT, worlds[1 + i]);
      cd.client.ticket = ticket;
      cd.client.ticket_len = n;
      cd.client.network_sim = 1;
      NetcodeRuntime* c = netcode_init(&cd);
      if (!c) return;
      clients.push_back(c);
    }
    client = clients[0];
  }
  // Ghosts drift; the connection looks from a corner with a small radius (the rest are far).
  void step(u32 frame) {
    if (game) game(frame);
    for (u32 i = 0; i < ghosts.size() && drift; ++i) {
      if (i % 3 || !ecs_is_alive(sw, ghosts[i])) continue;
      f32* p = (f32*)ecs_get(sw, ghosts[i], pos_id);
      p[0] += (frame / 120) % 2 ? 0.05f : -0.05f;
      p[2] += 0.02f;
      ecs_modified(sw, ghosts[i], pos_id);
    }
    for (u32 slot = 0; slot < server->max_connections; ++slot)
      if (server->slot_entity[slot]) {
        f32 at[3] = {view_at[0], 1.0f, view_at[1]};
        netcode_server_set_view(server->server, slot, at, view_radius);
      }
  }
  void frame_on_lane(u32 lane) {
    ThreadContext* ctx = tctx_get();
    for (u32 i = 0; i <= clients.size(); ++i) {
      NetcodeRuntime* rt = i ? clients[i - 1] : server;
      if (lane == 0) netcode_begin_frame(rt, 1.0f / 60.0f);
      lane_sync(ctx);
      netcode_run_list(rt, 0, lane, lanes);
      netcode_update(rt);
      netcode_run_list(rt, 1, lane, lanes);
    }
  }
  // Runs frames on the lanes while `more` says so (checked on lane 0 between frames).
  template <typename More>
  void run(u32 limit, More more) {
    grid_run_lanes(lanes, [&](u32 lane) {
      ThreadContext* ctx = tctx_get();
      if (lane == 0) start();
      lane_sync(ctx);
      if (!server) return;
      frame_on_lane(lane);
      lane_sync(ctx);
      if (lane == 0) join();
      lane_sync(ctx);
      if (!client) return;
      for (u32 f = 0; f < limit; ++f) {
        if (lane == 0) step(f);
        lane_sync(ctx);
        frame_on_lane(lane);
        lane_sync(ctx);
        u32 go = 0;
        if (lane == 0) stop_word = more(f) ? 1u : 0u;
        lane_sync(ctx);
        go = __atomic_load_n(&stop_word, __ATOMIC_ACQUIRE);
        if (!go) break;
      }
    });
  }
  u32 stop_word = 1;
  // Far ghosts among the first 256 that the client shows by a proxy.
  u32 proxies() const {
    if (!client || !client->client || !client->client->field_client) return 0;
    const NetFieldClient* c = (const NetFieldClient*)client->client->field_client;
    if (!c->configured) return 0;
    u32 n = 0;
    for (u32 g = 1; g <= 256; ++g) n += c->ghosts[g].entity != 0;
    return n;
  }
  // Each far chain as the server, its record of the client and the client see it (a failure's story).
  std::string far_report() const {
    if (!client || !client->client || !client->client->field_client) return "no client field";
    const NetField* f = server->server->field;
    const NetFieldClient* c = (const NetFieldClient*)client->client->field_client;
    char line[512];
    std::string out;
    for (u32 i = 0; i < f->max_connections; ++i) {
      const NetFieldConnection* fc = &f->connections[i];
      if (!fc->active) continue;
      snprintf(line, sizeof line, "\nconnection %u: sequence %u highest ack %u lost %llu asked %llu resends %llu queue %u", i,
               fc->sequence, fc->highest_ack, (unsigned long long)fc->messages_lost,
               (unsigned long long)fc->chains_asked, (unsigned long long)fc->resends_queued, fc->queue_count);
      out += line;
      for (u32 r = 0; r < f->far_chains; ++r) {
        const NetFieldChain* ch = &f->chains[r];
        const NetFieldUpdate* u = ch->update_count ? &ch->ring[(ch->update_count - 1) % ch->capacity] : nullptr;
        const NetFieldRow* rw = r < c->row_count ? &c->rows[r] : nullptr;
        u32 bad = 0;
        for (u32 b = 0; rw && b < 64; ++b) {
          if (!((f->far_masks[r] >> b) & 1u)) continue;
          const NetFieldFarGhost* g = &c->ghosts[64 * r + b];
          bad += !g->far_count || memcmp(&g->far_samples[g->far_head], &f->far_states[64 * r + b], 24) != 0;
        }
        snprintf(line, sizeof line,
                 "\n chain %u: server tick %u base %u updates %u mask %llx; believed %u key %u queued %u; client tick "
                 "%u mask %llx refresh %u request %u; %u states differ",
                 r, u ? u->tick : 0, u ? u->base_tick : 0, ch->update_count, (unsigned long long)f->far_masks[r],
                 fc->acks[r].client_tick, fc->acks[r].keyframe_tick, fc->acks[r].queued, rw ? rw->tick : 0,
                 rw ? (unsigned long long)rw->mask : 0ull, rw ? rw->needs_refresh : 0, rw ? rw->request_tick : 0, bad);
        out += line;
      }
    }
    snprintf(line, sizeof line, "\nclient: latest tick %u messages %llu malformed %llu updates %llu failed %llu", c->latest_tick,
             (unsigned long long)c->messages, (unsigned long long)c->malformed, (unsigned long long)c->updates,
             (unsigned long long)c->failed_updates);
    return out + line;
  }
  // Every far chain's latest update is the client's row, mask and coarse states.
  bool far_equal() const {
    if (!client || !client->client || !client->client->field_client) return false;
    const NetField* f = server->server->field;
    const NetFieldClient* c = (const NetFieldClient*)client->client->field_client;
    // No far chain yet (the server's lanes have not sorted the ghosts): nothing to compare, not equal.
    if (!c->configured || f->far_chains == 0) return false;
    // Chains without far ghosts yet (the first sorts may place none): nothing to compare either.
    u64 far_ghosts = 0;
    for (u32 r = 0; r < f->far_chains; ++r) far_ghosts |= f->far_masks[r];
    if (far_ghosts == 0) return false;
    for (u32 r = 0; r < f->far_chains; ++r) {
      const NetFieldChain* ch = &f->chains[r];
      if (!ch->update_count) return false;
      const NetFieldUpdate* u = &ch->ring[(ch->update_count - 1) % ch->capacity];
      if (c->rows[r].tick != u->tick || c->rows[r].mask != f->far_masks[r]) return false;
      for (u32 b = 0; b < 64; ++b) {
        if (!((f->far_masks[r] >> b) & 1u)) continue;
        const NetFieldFarGhost* g = &c->ghosts[64 * r + b];
        if (!g->far_count || memcmp(&g->far_samples[g->far_head], &f->far_states[64 * r + b], 24) != 0) return false;
      }
    }
    return true;
  }
};

void run_match(u32 lanes) {
  FieldMatch m;
  m.lanes = lanes;
  NetSim loss{};
  u32 conn = 0;
  ASSERT_TRUE(net_sim_parse("loss20", &conn, &loss));
  u32 phase = 0, lossy_frames = 0, equal_before = 0;
  // The server's configuration, once the client has acknowledged it (a lost one is sent again after a
  // time, not a number of frames).
  auto configuration_acked = [&] {
    for (u32 i = 0; m.server && i < m.server->max_connections; ++i)
      if (m.server->server->field->connections[i].active && m.server->server->field->connections[i].configuration_acked) return true;
    return false;
  };
  std::chrono::steady_clock::time_point settle_until;
  m.run(400000, [&](u32) {
    if (phase == 0 && m.far_equal()) {
      equal_before = 1;
      netcode_set_sim(m.server, NETCODE_NONE, &loss);
      netcode_set_sim(m.client, NETCODE_NONE, &loss);
      phase = 1;
    } else if (phase == 1 && ++lossy_frames == 600) {
      netcode_set_sim(m.server, NETCODE_NONE, nullptr);
      netcode_set_sim(m.client, NETCODE_NONE, nullptr);
      phase = 2;
    } else if (phase == 2 && m.far_equal()) {
      phase = 3;
      settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    } else if (phase == 3 && ((m.proxies() > 60 && configuration_acked() && m.far_equal()) ||
                              std::chrono::steady_clock::now() > settle_until)) {
      // The client's frame after the states came makes the proxies (bounded wait). A chain's newest
      // update may still wait for the server's next send, so the end is a frame where every one
      // has arrived.
      phase = 4;
    }
    return phase != 4;
  });
  net_test_enter_lane();
  ASSERT_NE(m.server, nullptr);
  ASSERT_NE(m.client, nullptr);
  EXPECT_EQ(equal_before, 1u);
  EXPECT_EQ(phase, 4u) << m.far_report();
  EXPECT_TRUE(m.far_equal()) << m.far_report();
  const NetFieldConnection* fc = nullptr;
  for (u32 i = 0; i < m.server->max_connections; ++i)
    if (m.server->server->field->connections[i].active) fc = &m.server->server->field->connections[i];
  ASSERT_NE(fc, nullptr);
  EXPECT_GT(fc->highest_ack, 0u);
  EXPECT_EQ(fc->configuration_acked, 1u);
  // Far ghosts are shown by proxies, never together with a mirrored entity.
  const NetFieldClient* c = (const NetFieldClient*)m.client->client->field_client;
  for (u32 g = 1; g <= 256; ++g) {
    if (m.client->client->mirror[g].in_use) {
      EXPECT_EQ(c->ghosts[g].entity, 0u) << g;
    }
  }
  EXPECT_GT(m.proxies(), 60u);
}

// The client's entity of a ghost slot: the mirror's while it is near, else the far proxy's.
u64 shown_entity(const FieldMatch& m, u32 g) {
  const NetcodeClient* c = m.client->client;
  if (c->mirror[g].in_use) return c->mirror[g].entity;
  const NetFieldClient* f = (const NetFieldClient*)c->field_client;
  return f && f->configured ? f->ghosts[g].entity : 0;
}

// The server's connection row of client i, or NET_SERVER_NO_ROW.
u32 row_of(const FieldMatch& m, u32 i) {
  for (u32 r = 0; r < m.server->max_connections; ++r)
    if (m.server->slot_entity[r] && m.server->slot_client[r] == 9 + i) return r;
  return NET_SERVER_NO_ROW;
}

// Empty when client i mirrors exactly the ghosts of its connection's live subscribed tiles, each
// with the server's newest state.
std::string page_mismatch(const FieldMatch& m, u32 i) {
  std::string name = "client " + std::to_string(i);
  u32 row = row_of(m, i);
  if (row == NET_SERVER_NO_ROW || !m.clients[i]->client) return name + " not connected";
  const NetcodeServer* s = m.server->server;
  const NetSubscriptionList* l = s->connections[row].subscriptions;
  const NetcodeClient* cl = m.clients[i]->client;
  u32 wanted = 0;
  for (u64 e : m.ghosts) {
    u32 g = ((const NetGhost*)ecs_get(m.sw, e, m.ghost_id))->index;
    if (!g || !s->tile_state->leaf_of[g]) continue;
    u32 tile = s->tile_state->leaf_of[g] - 1;
    bool subscribed = false;
    for (u32 k = 0; l && k < l->count && !subscribed; ++k)
      subscribed = net_subscription_tile(&l->items[k]) == tile && l->items[k].state == NET_SUB_LIVE;
    if (!subscribed) continue;
    wanted++;
    const GhostMirrorEntry& me = cl->mirror[g];
    if (!me.in_use || !me.history_count) return name + " ghost " + std::to_string(g) + " missing";
    const u32* st = me.history + (u64)me.history_head * cl->ghost_types[0].W;
    if (memcmp(st, ecs_get(m.sw, e, m.pos_id), 12) != 0) return name + " ghost " + std::to_string(g) + " stale";
  }
  u32 in_use = 0;
  for (u32 g = 1; g <= cl->max_ghosts; ++g) in_use += cl->mirror[g].in_use;
  if (!wanted) return name + " subscribes to no ghost";
  if (in_use != wanted) return name + " holds " + std::to_string(in_use) + " of " + std::to_string(wanted);
  return "";
}

}  // namespace

// Two clients over loopback UDP whose connections look from one point of a server with tiles:
// they take the ghosts around the view as shared pages (one encoding for both) and mirror exactly
// the ghosts of their subscribed tiles; when the view moves across the space the old tiles' ghosts
// leave through page removals (no resynchronisation); through 20 % loss they converge again once
// the network is quiet.
TEST(NetFieldRuntime, PagesOverLoopbackUdpFollowAMovingViewAndRecoverFromLoss) {
  FieldMatch m;
  m.field = 0;
  m.tile_size = 10.0f;
  m.client_count = 2;
  m.view_at[0] = 60.0f, m.view_at[1] = 80.0f, m.view_radius = 40.0f;
  NetSim loss{};
  u32 conn = 0;
  ASSERT_TRUE(net_sim_parse("loss20", &conn, &loss));
  u32 phase = 0, start = 0;
  std::vector<std::set<u32>> first_view(2);
  std::vector<u32> held(2), resyncs_before_loss(2);
  bool moved_out = true;
  auto set_loss = [&](const NetSim* sim) {
    netcode_set_sim(m.server, NETCODE_NONE, sim);
    for (NetcodeRuntime* c : m.clients) netcode_set_sim(c, NETCODE_NONE, sim);
  };
  m.run(8000, [&](u32 frame) {
    bool match = page_mismatch(m, 0).empty() && page_mismatch(m, 1).empty();
    if (phase == 0 && frame >= 120) {
      m.drift = false;  // quiet: the clients catch up
      phase = 1;
    } else if (phase == 1 && match) {
      for (u32 i = 0; i < 2; ++i)
        for (u32 g = 1; g <= m.clients[i]->client->max_ghosts; ++g)
          if (m.clients[i]->client->mirror[g].in_use) first_view[i].insert(g);
      // The view moves across the space (the two views share no tile).
      m.view_at[0] = 220.0f, m.view_at[1] = 110.0f;
      m.drift = true;
      phase = 2, start = frame;
    } else if (phase == 2 && frame >= start + 200) {
      m.drift = false;
      phase = 3;
    } else if (phase == 3 && match) {
      for (u32 i = 0; i < 2; ++i) {
        held[i] = m.server->server->connections[row_of(m, i)].ghost_count;
        resyncs_before_loss[i] = m.clients[i]->client->generation;
        for (u32 g : first_view[i]) moved_out = moved_out && !m.clients[i]->client->mirror[g].in_use;
      }
      // A fifth of the datagrams lost both ways while the ghosts drift.
      set_loss(&loss);
      m.drift = true;
      phase = 4, start = frame;
    } else if (phase == 4 && frame >= start + 300) {
      set_loss(nullptr);
      m.drift = false;
      phase = 5;
    } else if (phase == 5 && match) {
      phase = 6;
    }
    return phase != 6;
  });
  net_test_enter_lane();
  ASSERT_EQ(m.clients.size(), 2u);
  EXPECT_EQ(phase, 6u) << page_mismatch(m, 0) << " / " << page_mismatch(m, 1);
  EXPECT_TRUE(moved_out);
  u64 reused = 0, stored = 0;
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_FALSE(first_view[i].empty()) << i;
    EXPECT_EQ(held[i], 0u) << i;  // every ghost came in pages
    EXPECT_EQ(resyncs_before_loss[i], 0u) << i;
    const NetServerConnection* sc = &m.server->server->connections[row_of(m, i)];
    EXPECT_GT(sc->subscriptions->pages_considered, 0u) << i;
    reused += sc->reused, stored += sc->stored;
  }
  EXPECT_GT(stored, 0u);
  EXPECT_GT(reused, 0u);
}

// One client over loopback UDP of a server with 4,096 pieces on a 64 x 64 grid across the space,
// a third of them drifting: the client mirrors only the pieces of the tiles around its view (a
// small share of them all, none far from the view), every one at the server's state once quiet,
// none held one by one; what it receives while the pieces drift stays within a bound a fraction of
// what the whole world's changes would take; neither side logs an error.
TEST(NetFieldRuntime, AClientOfThousandsOfPiecesMirrorsOnlyThoseNearItsViewOverLoopbackUdp) {
  FieldMatch m;
  m.field = 0;
  m.tile_size = 20.0f;
  m.ghost_count = 4096, m.max_ghosts = 4096 + 64;
  m.place = [](u32 i, f32* p) { p[0] = 2.5f + 5.0f * (f32)(i % 64), p[2] = 2.5f + 5.0f * (f32)(i / 64); };
  m.view_at[0] = 150.0f, m.view_at[1] = 170.0f, m.view_radius = 30.0f;
  struct Errors {
    std::vector<std::string> lines;
    static void sink(const LogSinkRecord* r, void* user) {
      if (r->level >= LOG_LEVEL_ERROR) ((Errors*)user)->lines.emplace_back(r->message, r->message_len);
    }
  } errors;
  os_log_set_sink(Errors::sink, &errors);
  u32 phase = 0, start = 0;
  u64 bytes_at_start = 0, drift_bytes = 0;
  const u32 measured_frames = 180;  // three seconds of 60 ticks
  auto received = [&] {
    NetcodeStats st;
    netcode_stats(&st, m.client);
    return st.recv_unreliable_bytes;
  };
  m.run(6000, [&](u32 frame) {
    if (phase == 0 && frame >= 120) {  // the first pages are in: measure while the pieces drift
      bytes_at_start = received();
      phase = 1, start = frame;
    } else if (phase == 1 && frame >= start + measured_frames) {
      drift_bytes = received() - bytes_at_start;
      m.drift = false;
      phase = 2;
    } else if (phase == 2 && page_mismatch(m, 0).empty()) {
      phase = 3;
    }
    return phase != 3;
  });
  os_log_set_sink(nullptr, nullptr);
  net_test_enter_lane();
  ASSERT_NE(m.client, nullptr);
  EXPECT_EQ(phase, 3u) << page_mismatch(m, 0);
  const NetcodeClient* c = m.client->client;
  u32 mirrored = 0;
  f32 farthest = 0.0f;
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    if (!c->mirror[g].in_use) continue;
    mirrored++;
    const u32* st = c->mirror[g].history + (u64)c->mirror[g].history_head * c->ghost_types[0].W;
    f32 p[3];
    memcpy(p, st, 12);
    farthest = fmaxf(farthest, hypotf(p[0] - m.view_at[0], p[2] - m.view_at[1]));
  }
  // The view's circle holds about 110 pieces; its tiles with their hysteresis a few hundred.
  EXPECT_GT(mirrored, 100u);
  EXPECT_LT(mirrored, 4096u / 8);
  // Within the radius and two tile diagonals (the tiles reached and kept).
  EXPECT_LT(farthest, m.view_radius + 2.0f * 1.415f * m.tile_size);
  EXPECT_EQ(m.server->server->connections[row_of(m, 0)].ghost_count, 0u);
  EXPECT_EQ(c->generation, 0u);  // never resynchronised
  // About 1,365 pieces move each tick; each update of one costs at least 2 bytes, so the whole
  // world's would be at least 160 KB a second. The mirrored few take a fraction of that.
  u64 per_second = drift_bytes * 60 / measured_frames;
  EXPECT_GT(per_second, 0u);
  EXPECT_LT(per_second, 40000u) << mirrored << " mirrored";
  printf("mirrored %u of 4096, farthest %.1f from the view, %llu B/s while drifting\n", mirrored, farthest,
         (unsigned long long)per_second);
  EXPECT_TRUE(errors.lines.empty()) << errors.lines.size() << " errors, first: " << errors.lines[0];
}

// A ghost walks from the far field into the connection's view and out again: the mirror takes the
// far proxy's entity and hands it back, one entity throughout, and each change of hands glides
// instead of jumping. A ghost destroyed on the server leaves the client's field through the tick's
// ghost list and its proxy goes.
TEST(NetFieldRuntime, AGhostPassingNearAndFarKeepsOneEntityAndGlides) {
  FieldMatch m;
  u32 phase = 0, start = 0, g = 0, hand_overs = 0, glides = 0, dead_g = 0;
  bool was_near = false;
  std::set<u64> entities;
  f32 last[3] = {}, max_step = 0.0f, step_now = 0.0f, hand_step = 0.0f;
  const f32 home[3] = {20.0f, 1.0f, 30.0f}, view[3] = {10.0f, 1.0f, 10.0f};
  m.game = [&](u32 frame) {
    if (phase == 0 || phase > 3) return;
    f32* p = (f32*)ecs_get(m.sw, m.ghosts[0], m.pos_id);
    const f32* to = phase == 1 ? view : home;
    f32 d[3] = {to[0] - p[0], 0.0f, to[2] - p[2]};
    f32 len = sqrtf(d[0] * d[0] + d[2] * d[2]);
    if (len > 0.1f) {
      p[0] += 0.1f * d[0] / len, p[2] += 0.1f * d[2] / len;
    } else if (phase == 1 && frame > start + 600) {
      phase = 2;  // stood in the view for a while: walk home
    } else if (phase == 2) {
      phase = 3, start = frame;
    }
    ecs_modified(m.sw, m.ghosts[0], m.pos_id);
  };
  m.run(12000, [&](u32 frame) {
    if (phase == 0) {
      if (!m.far_equal()) return true;
      g = ((const NetGhost*)ecs_get(m.sw, m.ghosts[0], m.ghost_id))->index;
      if (!shown_entity(m, g)) return true;
      phase = 1, start = frame;
      was_near = m.client->client->mirror[g].in_use != 0;
    }
    const NetcodeClient* c = m.client->client;
    u64 e = shown_entity(m, g);
    if (e) {
      entities.insert(e);
      const f32* at = (const f32*)ecs_get(m.worlds[1], e, c->ghost_types[0].component_ids[0]);
      if (at && !entities.empty() && (phase < 4)) {
        f32 dx = at[0] - last[0], dz = at[2] - last[2];
        f32 step = sqrtf(dx * dx + dz * dz);
        step_now = step;
        if (frame > start + 2 && step > max_step) max_step = step;
        memcpy(last, at, 12);
      }
    }
    bool near = c->mirror[g].in_use != 0;
    if (near != was_near) {
      hand_overs++;
      if (step_now > hand_step) hand_step = step_now;
      const NetFieldClient* f = (const NetFieldClient*)c->field_client;
      glides += f->ghosts[g].blend_pending || f->ghosts[g].blend_time > 0.0f;
      was_near = near;
    }
    if (phase == 3 && frame > start + 300) {
      // Back in the far field: a far ghost dies on the server.
      dead_g = ((const NetGhost*)ecs_get(m.sw, m.ghosts[7], m.ghost_id))->index;
      ecs_entity_destroy(m.sw, m.ghosts[7]);
      phase = 4, start = frame;
    }
    if (phase == 4) {
      const NetFieldClient* f = (const NetFieldClient*)c->field_client;
      if (f->ghosts[dead_g].entity == 0 && f->ghosts[dead_g].death_tick != 0) phase = 5;
      return frame < start + 240 && phase == 4;
    }
    return phase < 5;
  });
  net_test_enter_lane();
  ASSERT_NE(m.client, nullptr);
  EXPECT_EQ(phase, 5u);
  EXPECT_EQ(entities.size(), 1u);
  // Into the view and out again (a ghost the first snapshot still held may leave first).
  EXPECT_GE(hand_overs, 2u);
  EXPECT_EQ(glides, hand_overs);
  // Walking 0.1 units a tick; without the glide a change of hands jumps by the mirror's
  // interpolation delay and the field's coarse steps.
  // At the frame of each change of hands the entity moves less than a walking step (it starts
  // the glide where it stood; without it the step is about 0.19).
  EXPECT_LT(hand_step, 0.05f);
  EXPECT_LT(max_step, 0.35f);
  EXPECT_GT(max_step, 0.05f);
}

TEST(NetFieldRuntime, ChainsOverLoopbackUdpWithLossOnOneLane) { run_match(1); }

TEST(NetFieldRuntime, ChainsOverLoopbackUdpWithLossOnFourLanes) { run_match(4); }
