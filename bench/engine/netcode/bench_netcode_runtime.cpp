// The netcode runtime under load: one dedicated server runtime with 64 client runtimes in the same
// process over real loopback UDP (QUIC), 4,096 positioned ghosts of which 10 % change every tick,
// at 60 Hz, with the server's host sockets on 1, 4 and 8 lanes (one socket, or RSS sockets).
// Printed: join time of the 64 players, the server's milliseconds per tick by phase (receive half,
// server step, gather, snapshots, send), bytes per second down and up per player.
// Anchor for the transport's share: an ENet 1.3 server (libenet-dev, benchmark only) sending the
// same per-connection snapshot bytes, unreliably, to 64 ENet peers each tick. Goals: our "send"
// phase at least 1.0x as fast as ENet's send of those bytes, and the whole send half for 64
// players under 4 ms per tick.
// The frames run on one worker lane here (the socket lanes are served one after another); a
// second argument runs the send half on that many worker lanes (threads of one lane group). On
// more worker lanes than socket lanes the flush builds each socket lane's datagrams on one lane
// while all the worker lanes send them, chunk by chunk as they are built.
#include <enet/enet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_snapshot.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "bench_netcode_heap.h"
#include "bench_netcode_lanes.h"

namespace {

constexpr u32 PLAYERS = 64;
constexpr u32 GHOSTS = 4096;
constexpr u32 TICKS = 300;

f64 now_ms() {
  return std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <u32 W>
void to_wire(const NetEntityMap*, const void* c, u32* w) {
  memcpy(w, c, 4 * W);
}
template <u32 W>
void from_wire(const NetEntityMap*, const u32* w, void* c) {
  memcpy(c, w, 4 * W);
}

const u8 kFields[3] = {0, 1, 2};
const u8 kKinds[3] = {0, 0, 0};

struct Registry {
  NetComponentDesc pos{};
  NetGhostType piece{};
  const NetGhostType* types[1];
  NetRegistry reg{};
  Registry() {
    pos.name = "BenchPos";
    pos.type_hash = 0xB001;
    pos.size = 12;
    pos.align = 4;
    pos.words = 3;
    pos.fields = 3;
    pos.word_fields = kFields;
    pos.word_kinds = kKinds;
    pos.to_wire = to_wire<3>;
    pos.from_wire = from_wire<3>;
    pos.second_hash = 0xB002;
    piece.name = "piece";
    piece.components[0] = &pos;
    piece.component_count = 1;
    types[0] = &piece;
    reg.ghost_types = types;
    reg.ghost_type_count = 1;
  }
};

void quiet(const LogSinkRecord*, void*) {}

struct Result {
  f64 join_ms = 0;
  std::map<std::string, f64> phase_ms;  // per tick
  f64 receive_ms = 0, update_ms = 0, send_half_ms = 0;
  f64 down_bps = 0, up_bps = 0;
  f64 snapshot_bytes_per_conn_tick = 0;
  f64 step_ms[8] = {};  // the snapshot writer's own steps (acknowledgements, planning, merge, ...)
  // Per snapshot: ghost updates written, updates found lost, encodings taken from and put into the
  // shared per-tick caches.
  f64 updates_per_snapshot = 0, lost_per_snapshot = 0, reused_per_snapshot = 0, stored_per_snapshot = 0;
  u32 joined = 0;
};

Result run(u32 socket_lanes, u32 worker_lanes) {
  Result r;
  Registry reg;
  EcsWorld* sw = ecs_world_create();
  NetcodeDesc d{};
  d.role = NETCODE_SERVER;
  d.world = sw;
  d.registry = &reg.reg;
  d.alloc = &kHeap;
  d.server.bind_address = "127.0.0.1";
  d.server.socket_lanes = socket_lanes;
  d.server_desc.max_ghosts = GHOSTS + 64;
  d.server_desc.max_connections = PLAYERS;
  NetcodeRuntime* server = netcode_init(&d);
  netcode_frame(server, 1.0f / 60.0f);
  u64 pos_id = ecs_component_register(sw, 12, 4, "BenchPos");
  std::mt19937 rng(5);
  std::vector<u64> ghosts;
  for (u32 i = 0; i < GHOSTS; ++i) {
    u64 e = ecs_entity_new(sw);
    NetGhost g{0, 0, 0, 0};
    ecs_set(sw, e, server->server->ghost_id, &g);
    u32 p[3] = {(u32)(rng() % 100000), (u32)(rng() % 100000), (u32)(rng() % 100000)};
    ecs_set(sw, e, pos_id, p);
    ghosts.push_back(e);
  }
  std::vector<EcsWorld*> worlds;
  std::vector<NetcodeRuntime*> clients;
  f64 t0 = now_ms();
  for (u32 i = 0; i < PLAYERS; ++i) {
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = i + 1;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    worlds.push_back(ecs_world_create());
    NetcodeDesc cd{};
    cd.role = NETCODE_CLIENT;
    cd.world = worlds.back();
    cd.registry = &reg.reg;
    cd.alloc = &kHeap;
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    clients.push_back(netcode_init(&cd));
  }
  auto all_running = [&] {
    for (NetcodeRuntime* c : clients)
      if (netcode_state(c) != 2) return false;
    return server->connection_count == PLAYERS;
  };
  for (u32 f = 0; f < 20000 && !all_running(); ++f) {
    netcode_frame(server, 1.0f / 60.0f);
    for (NetcodeRuntime* c : clients) netcode_frame(c, 1.0f / 60.0f);
  }
  r.join_ms = now_ms() - t0;
  r.joined = server->connection_count;
  // Settle: every client holds the whole set before measuring.
  for (u32 f = 0; f < 120; ++f) {
    netcode_frame(server, 1.0f / 60.0f);
    for (NetcodeRuntime* c : clients) netcode_frame(c, 1.0f / 60.0f);
  }
  NetcodeStats before;
  netcode_stats(&before, server);
  u64 up_before = 0;
  for (NetcodeRuntime* c : clients) {
    NetcodeStats cs;
    up_before += netcode_stats(&cs, c)->session.counters[2];
  }
  // The writer's step counters, summed over the worker lanes.
  auto steps_now = [&](u64* out) {
    for (u32 k = 0; k < 8; ++k) {
      out[k] = 0;
      for (u32 l = 0; l < worker_lanes; ++l) out[k] += server->server->stats[(u64)l * NET_SERVER_STATS + k];
    }
  };
  u64 steps_before[8], steps_after[8];
  steps_now(steps_before);
  auto writer_counts = [&](u64* out) {
    out[0] = out[1] = out[2] = out[3] = out[4] = 0;
    for (u32 i = 0; i < server->server->max_connections; ++i) {
      const NetServerConnection* c = &server->server->connections[i];
      out[0] += c->updates_sent, out[1] += c->updates_lost, out[2] += c->snapshots_written;
      out[3] += c->reused, out[4] += c->stored;
    }
  };
  u64 counts_before[5], counts_after[5];
  writer_counts(counts_before);
  u32 n0, n1;
  const NetcodePhase* list0 = netcode_phase_list(server, 0, &n0);
  const NetcodePhase* list1 = netcode_phase_list(server, 1, &n1);
  auto run_timed = [&](const NetcodePhase* list, u32 n, bool record, u32 lane, u32 lanes, ThreadContext* ctx) {
    for (u32 i = 0; i < n; ++i) {
      const NetcodePhase* p = &list[i];
      bool run = (!p->gate || *p->gate != 0) && (!p->ready || p->ready(p->arg));
      f64 a = now_ms();
      if (run && p->all_lanes)
        p->fn(p->arg, lane, lanes);
      else if (run && lane == 0)
        p->fn(p->arg, 0, 1);
      if (lanes > 1) lane_sync(ctx);
      if (run && record && lane == 0) r.phase_ms[p->name] += now_ms() - a;
    }
  };
  // The send half runs on the worker lanes' group; everything else stays on the one-lane context
  // of the calling thread (netcode_update and the clients' frames take the current group's lanes).
  ThreadContext* single = tctx_get();
  auto ticks = [&](u32 lane, u32 lanes, ThreadContext* ctx) {
    for (u32 t = 0; t < TICKS; ++t) {
      f64 c = 0;
      if (lane == 0) {
        tctx_set_current(single);
        for (u32 k = 0; k < GHOSTS / 10; ++k) {
          u32 p[3] = {(u32)(rng() % 100000), (u32)(rng() % 100000), (u32)(rng() % 100000)};
          ecs_set(sw, ghosts[rng() % GHOSTS], pos_id, p);
        }
        netcode_begin_frame(server, 1.0f / 60.0f);
        f64 a = now_ms();
        run_timed(list0, n0, false, 0, 1, single);
        f64 b = now_ms();
        netcode_update(server);
        c = now_ms();
        r.receive_ms += b - a;
        r.update_ms += c - b;
        tctx_set_current(ctx);
      }
      if (lanes > 1) lane_sync(ctx);
      run_timed(list1, n1, true, lane, lanes, ctx);
      if (lane == 0) {
        r.send_half_ms += now_ms() - c;
        tctx_set_current(single);
        for (NetcodeRuntime* cl : clients) netcode_frame(cl, 1.0f / 60.0f);
        tctx_set_current(ctx);
      }
      if (lanes > 1) lane_sync(ctx);
    }
  };
  if (worker_lanes > 1) {
    bench_on_lanes(worker_lanes, MB(64), [&](u32 lane, ThreadContext* ctx) { ticks(lane, worker_lanes, ctx); });
  } else {
    ticks(0, 1, tctx_get());
  }
  steps_now(steps_after);
  writer_counts(counts_after);
  if (counts_after[2] > counts_before[2]) {
    f64 n = (f64)(counts_after[2] - counts_before[2]);
    r.updates_per_snapshot = (f64)(counts_after[0] - counts_before[0]) / n;
    r.lost_per_snapshot = (f64)(counts_after[1] - counts_before[1]) / n;
    r.reused_per_snapshot = (f64)(counts_after[3] - counts_before[3]) / n;
    r.stored_per_snapshot = (f64)(counts_after[4] - counts_before[4]) / n;
  }
  for (u32 k = 0; k < 8; ++k) r.step_ms[k] = (f64)(steps_after[k] - steps_before[k]) / 1e6 / TICKS;
  NetcodeStats after;
  netcode_stats(&after, server);
  u64 up_after = 0;
  for (NetcodeRuntime* c : clients) {
    NetcodeStats cs;
    up_after += netcode_stats(&cs, c)->session.counters[2];
  }
  f64 seconds = TICKS / 60.0;
  r.down_bps = (f64)(after.snapshot_bytes - before.snapshot_bytes) / seconds / PLAYERS;
  r.up_bps = (f64)(up_after - up_before) / seconds / PLAYERS;
  r.snapshot_bytes_per_conn_tick = (f64)(after.snapshot_bytes - before.snapshot_bytes) / TICKS / PLAYERS;
  r.receive_ms /= TICKS;
  r.update_ms /= TICKS;
  r.send_half_ms /= TICKS;
  for (auto& [k, v] : r.phase_ms) v /= TICKS;
  for (NetcodeRuntime* c : clients) netcode_close(c);
  netcode_close(server);
  for (EcsWorld* w : worlds) ecs_world_destroy(w);
  ecs_world_destroy(sw);
  return r;
}

// ENet: 64 connected peers; each tick the server sends `bytes` to every peer unreliably (split
// into packets of at most 1200 bytes) and flushes. Returns milliseconds per tick of the send.
f64 enet_send(u32 bytes) {
  enet_initialize();
  ENetAddress a{};
  enet_address_set_host(&a, "127.0.0.1");
  a.port = 0;
  ENetHost* server = enet_host_create(&a, PLAYERS, 2, 0, 0);
  ENetAddress to{};
  enet_address_set_host(&to, "127.0.0.1");
  to.port = server->address.port;
  std::vector<ENetHost*> hosts;
  std::vector<ENetPeer*> server_peers;
  for (u32 i = 0; i < PLAYERS; ++i) {
    ENetHost* c = enet_host_create(nullptr, 1, 2, 0, 0);
    enet_host_connect(c, &to, 2, 0);
    hosts.push_back(c);
  }
  ENetEvent e;
  for (u32 round = 0; round < 20000 && server_peers.size() < PLAYERS; ++round) {
    while (enet_host_service(server, &e, 0) > 0)
      if (e.type == ENET_EVENT_TYPE_CONNECT) server_peers.push_back(e.peer);
    for (ENetHost* c : hosts)
      while (enet_host_service(c, &e, 0) > 0) {
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
      }
  }
  std::vector<u8> payload(bytes ? bytes : 1, 0x5A);
  f64 total = 0;
  for (u32 t = 0; t < TICKS; ++t) {
    f64 a0 = now_ms();
    for (ENetPeer* p : server_peers) {
      for (u32 off = 0; off < bytes; off += 1200) {
        u32 n = bytes - off < 1200 ? bytes - off : 1200;
        ENetPacket* packet = enet_packet_create(payload.data() + off, n, ENET_PACKET_FLAG_UNSEQUENCED);
        if (enet_peer_send(p, 1, packet) != 0) enet_packet_destroy(packet);
      }
    }
    enet_host_flush(server);
    total += now_ms() - a0;
    for (ENetHost* c : hosts)
      while (enet_host_service(c, &e, 0) > 0)
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
    while (enet_host_service(server, &e, 0) > 0) {
    }
  }
  for (ENetHost* c : hosts) enet_host_destroy(c);
  enet_host_destroy(server);
  enet_deinitialize();
  return total / TICKS;
}

}  // namespace

int main(int argc, char** argv) {
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  os_log_set_sink(quiet, nullptr);
  printf("netcode runtime: 1 server, %u client runtimes over loopback UDP, %u ghosts, 10%% changing, 60 Hz, "
         "%u ticks\n", PLAYERS, GHOSTS, TICKS);
  // An argument names one socket lane count to run alone (1, 4 or 8); none runs the three.
  std::vector<u32> lane_counts = {1u, 4u, 8u};
  if (argc > 1) lane_counts = {(u32)atoi(argv[1])};
  u32 worker_lanes = argc > 2 && atoi(argv[2]) > 1 ? (u32)atoi(argv[2]) : 1u;
  for (u32 lanes : lane_counts) {
    Result r = run(lanes, worker_lanes);
    printf("\nhost socket lanes %u, send half on %u worker lane%s: %u joined in %.1f ms\n", lanes, worker_lanes,
           worker_lanes == 1 ? "" : "s", r.joined, r.join_ms);
    printf("  server ms/tick: receive half %.3f, server step %.3f, send half %.3f\n", r.receive_ms, r.update_ms,
           r.send_half_ms);
    f64 gather = 0;
    for (auto& [k, v] : r.phase_ms)
      if (k != "link send begin" && k != "snapshots" && k != "send" && k.rfind("flush ", 0) != 0) gather += v;
    f64 flush = 0;
    for (auto& [k, v] : r.phase_ms)
      if (k.rfind("flush ", 0) == 0) flush += v;
    printf("  phases: gather %.3f, snapshots %.3f, send %.3f, flush %.3f\n", gather, r.phase_ms["snapshots"],
           r.phase_ms["send"], flush);
    printf("  snapshot steps (summed over lanes): acknowledgements %.3f, planning %.3f, merge %.3f, individual updates %.3f, "
           "recording %.3f\n", r.step_ms[NET_TIME_ACKNOWLEDGEMENT], r.step_ms[NET_TIME_PLANNING],
           r.step_ms[NET_TIME_MERGE], r.step_ms[NET_TIME_INDIVIDUAL], r.step_ms[NET_TIME_RECORDING]);
    printf("  per snapshot: %.1f ghost updates, %.1f updates found lost, encodings %.1f shared and %.1f stored\n",
           r.updates_per_snapshot, r.lost_per_snapshot, r.reused_per_snapshot, r.stored_per_snapshot);
    printf("  per player: down %.0f B/s, up %.0f B/s (snapshot bytes per connection and tick %.0f)\n", r.down_bps,
           r.up_bps, r.snapshot_bytes_per_conn_tick);
    f64 send_ours = r.phase_ms["send"] + flush;
    f64 anchor = enet_send((u32)r.snapshot_bytes_per_conn_tick);
    printf("  anchor ENet send of the same bytes to %u peers: %.3f ms/tick; ours (send + flush) %.3f ms/tick: "
           "%.2fx (goal >= 1.0x)\n", PLAYERS, anchor, send_ours, send_ours > 0 ? anchor / send_ours : 0.0);
    printf("  send half for %u players %.3f ms/tick (goal < 4 ms)\n", PLAYERS, r.send_half_ms);
  }
  return 0;
}
