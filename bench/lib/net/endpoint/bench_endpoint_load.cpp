// The endpoint under load over UDP on 127.0.0.1, QUIC sessions (ALPN "qx/1"):
// - 1000 peers on one server endpoint: handshakes per second (from the time spent in the server's
//   update and flush, and from the wall clock with the clients' work on the same thread; connects
//   kept 64 in flight), heap bytes per peer on the server, microseconds of one server update per
//   idle peer;
// - 64-byte reliable and unreliable lane messages per second from 64 peers to one server, beside
//   ENet (libenet-dev) with the same mix (one host, 64 peers, reliable and plain packets);
// - MB/s of 1 MiB reliable messages on one peer, beside ENet and the bare QUIC connection pair.
// The ratios are printed after the run, by the wall clock and per CPU second of the process.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/quic/conn/quic_udp_harness.h"

namespace {

u64 now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// The process's CPU time: on a shared machine the wall clock also counts the time the benchmark
// waited for a processor, so the rates are printed per CPU second as well.
u64 cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// The C heap, counting the bytes it holds (the server's share of memory per peer).
u64 g_live = 0;
void* count_alloc(void*, u64 size, u64, i32 zero) {
  void* p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  g_live += malloc_usable_size(p);
  return p;
}
void* count_realloc(void*, void* p, u64 size, i32) {
  if (p) g_live -= malloc_usable_size(p);
  p = realloc(p, size ? size : 1);
  g_live += malloc_usable_size(p);
  return p;
}
void count_free(void*, void* p) {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  free(p);
}
Allocator g_count = {count_alloc, count_realloc, nullptr, nullptr, count_free, nullptr, nullptr, nullptr, nullptr};

void* plain_alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1); }
void* plain_realloc(void*, void* p, u64 size, i32) { return realloc(p, size ? size : 1); }
void plain_free(void*, void* p) { free(p); }
Allocator g_plain = {plain_alloc, plain_realloc, nullptr, nullptr, plain_free, nullptr, nullptr, nullptr, nullptr};

constexpr u64 kProtocol = 0x7178000000000002ull;
constexpr u64 kUnix = 1800000000;
const u8 kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

tlstest::Identity* server_identity() {
  static tlstest::Identity* id = nullptr;
  if (!id) {
    CryptoRng rng;
    crypto_rng_init(&rng);
    id = new tlstest::Identity();
    tlstest::make_p256_identity(id, &rng);
  }
  return id;
}

void endpoint_configs(NetEndpointConfig* server, NetEndpointConfig* client, u32 max_sessions) {
  net_quic_config_defaults(server);
  server->protocol_id = kProtocol;
  memcpy(server->token_key, kKey, 32);
  server->max_message_size = 2u << 20;
  server->max_sessions = max_sessions;
  *client = *server;
  client->max_sessions = 1;
  tlstest::Identity* id = server_identity();
  server->quic.tls.cert_chain = id->entries.data();
  server->quic.tls.cert_count = (u32)id->entries.size();
  server->quic.tls.ecdsa_key = id->p256;
  client->quic.tls.groups[0] = TLS13_GROUP_X25519;
  client->quic.tls.group_count = 1;
  client->quic.tls.server_name = "localhost";
  memcpy(client->quic.tls.pinned_digests[0], id->digest, 32);
  client->quic.tls.pinned_count = 1;
}

struct Peer {
  NetSocket* socket = nullptr;
  NetEndpoint ep{};
  bool live = false, up = false, down = false;
};

// One server endpoint on its own UDP socket with QUIC client endpoints joining it.
struct Farm {
  NetSocket* server_socket = nullptr;
  NetEndpoint server{};
  NetDatagramIo server_io{};
  NetEndpointConfig server_config{}, client_config{};
  std::vector<std::unique_ptr<Peer>> peers;
  CryptoRng rng;
  u64 server_bytes_idle = 0;
  u64 received = 0, received_bytes = 0;
  u64 server_us = 0;  // time spent in the server's update and flush
  bool ok = false;

  explicit Farm(u32 max_sessions) {
    crypto_rng_init(&rng);
    endpoint_configs(&server_config, &client_config, max_sessions);
    NetSocketDesc desc{};
    os_addr_parse("127.0.0.1", 0, &desc.local);
    const u64 before = g_live;
    if (!net_udp_socket_open(&server_socket, &desc, &g_count, &server_io)) return;
    net_endpoint_listen(&server, &server_config, &g_count, &server_io, nullptr, now_us(), kUnix);
    server_bytes_idle = g_live - before;
    ok = true;
  }
  ~Farm() {
    for (auto& p : peers) {
      if (p->live) net_endpoint_free(&p->ep);
      if (p->socket) net_udp_socket_close(&p->socket);
    }
    if (ok) net_endpoint_free(&server);
    if (server_socket) net_udp_socket_close(&server_socket);
  }
  bool start_peer() {
    auto p = std::make_unique<Peer>();
    NetSocketDesc desc{};
    os_addr_parse("127.0.0.1", 0, &desc.local);
    desc.buffer_size = 1u << 20;
    NetDatagramIo io{};
    if (!net_udp_socket_open(&p->socket, &desc, &g_plain, &io)) return false;
    u8 token[NET_CONNECT_TOKEN_SIZE];
    net_connect_token_write(kKey, kProtocol, peers.size() + 1, "p", 1, kUnix + 3600, &rng, token, nullptr);
    net_endpoint_connect_quic(&p->ep, &client_config, &g_plain, &io, nullptr, &server_io.local_address, token,
                              sizeof token, now_us(), kUnix);
    p->live = true;
    peers.push_back(std::move(p));
    return true;
  }
  void drain_server() {
    NetEvent e;
    while (net_endpoint_poll_event(&server, &e)) {
    }
    NetMessage m;
    while (net_endpoint_poll_message(&server, &m)) {
      received++;
      received_bytes += m.length;
    }
  }
  void update_peer(Peer* p, bool flush) {
    net_endpoint_update(&p->ep, now_us());
    NetEvent e;
    while (net_endpoint_poll_event(&p->ep, &e)) {
      if (e.type == NET_EVENT_CONNECTED) p->up = true;
      if (e.type == NET_EVENT_CLOSED) p->down = true;
    }
    NetMessage m;
    while (net_endpoint_poll_message(&p->ep, &m)) {
    }
    if (flush) net_endpoint_flush(&p->ep, now_us());
  }
  void update_server() {
    const u64 t0 = now_us();
    net_endpoint_update(&server, t0);
    drain_server();
    net_endpoint_flush(&server, now_us());
    server_us += now_us() - t0;
  }
  // Connects `count` peers, at most `in_flight` handshakes at a time; false on a stall.
  bool connect(u32 count, u32 in_flight) {
    const u64 limit = now_us() + 60000000;
    u32 pending_from = 0;
    for (u32 round = 0; now_us() < limit; round++) {
      u32 pending = 0, up = 0;
      if (round % 32 == 31)  // connected peers answer now and then (PINGs, acknowledgements)
        for (u32 i = 0; i < pending_from; i++) update_peer(peers[i].get(), true);
      for (u32 i = pending_from; i < peers.size(); i++) {
        Peer* p = peers[i].get();
        if (!p->up && !p->down) {
          update_peer(p, true);
          pending += !p->up;
        }
      }
      for (auto& p : peers) up += p->up;
      if (up == count) return true;
      while (pending < in_flight && peers.size() < count) {
        if (!start_peer()) return false;
        pending++;
      }
      while (pending_from < peers.size() && peers[pending_from]->up) pending_from++;
      update_server();
    }
    return false;
  }
  u32 session(u32 i) { return peers[i]->ep.main_session; }
};

// --- 1000 peers on one server endpoint

void Load_1000Peers(benchmark::State& state) {
  const u32 count = 1000;
  for (auto _ : state) {
    Farm farm(1024);
    if (!farm.ok) {
      state.SkipWithError("no socket");
      return;
    }
    const u64 idle_bytes = g_live;
    const u64 t0 = now_us();
    farm.server_us = 0;
    if (!farm.connect(count, 64)) {
      state.SkipWithError("handshakes stalled");
      return;
    }
    const double seconds = (now_us() - t0) / 1e6;
    const double server_seconds = farm.server_us / 1e6;
    // Let the peers finish their side (acknowledgements of the last flights), then measure.
    for (u32 round = 0; round < 3; round++) {
      for (auto& p : farm.peers) farm.update_peer(p.get(), true);
      farm.update_server();
    }
    const double per_peer = (double)(g_live - idle_bytes) / count;
    const u32 updates = 200;
    const u64 u0 = now_us();
    for (u32 i = 0; i < updates; i++) farm.update_server();
    const double update_us = (double)(now_us() - u0) / updates;
    state.SetIterationTime(seconds);
    state.counters["handshakes_per_s"] = count / server_seconds;  // the server's work only
    state.counters["wall_handshakes_per_s"] = count / seconds;     // with the 1000 clients' work
    state.counters["bytes_per_peer"] = per_peer;
    state.counters["update_us_per_idle_peer"] = update_us / count;
    state.counters["established"] = farm.server.established;
  }
}

// --- 64-byte lane messages from 64 peers

constexpr u32 kPeers = 64;
constexpr u32 kSmall = 64;

// Runs `rounds` rounds in which every peer offers up to `per_round` 64-byte messages (reliable
// ones kept below `window` unanswered); returns messages per second received by the server and
// the share of the messages sent that arrived in `delivered`.
double lanes_ours(Farm* f, bool reliable, u32 per_peer, u32 per_round, double* delivered) {
  u8 msg[kSmall];
  memset(msg, 0x5a, sizeof msg);
  std::vector<u32> sent(f->peers.size(), 0);
  const u64 total = (u64)per_peer * f->peers.size();
  const u64 start_received = f->received;
  const u64 t0 = now_us();
  const u64 limit = t0 + 30000000;
  for (;;) {
    bool all_sent = true;
    for (u32 i = 0; i < f->peers.size(); i++) {
      Peer* p = f->peers[i].get();
      for (u32 k = 0; k < per_round && sent[i] < per_peer; k++) {
        if (!net_session_send(&p->ep, f->session(i), 1, msg, sizeof msg, reliable ? 1 : 0)) break;
        sent[i]++;
      }
      all_sent &= sent[i] == per_peer;
      f->update_peer(p, true);
    }
    f->update_server();
    const u64 got = f->received - start_received;
    if (reliable ? got >= total : all_sent) break;
    if (now_us() > limit) return 0;
  }
  if (!reliable) {  // the last datagrams still in flight
    for (u32 i = 0; i < 20; i++) f->update_server();
  }
  *delivered = (double)(f->received - start_received) / total;
  return (f->received - start_received) / ((now_us() - t0) / 1e6);
}

void lanes(benchmark::State& state, bool reliable) {
  Farm farm(kPeers + 8);
  if (!farm.ok || !farm.connect(kPeers, kPeers)) {
    state.SkipWithError("no sessions");
    return;
  }
  double rate = 0, delivered = 0, per_cpu = 0;
  for (auto _ : state) {
    const u64 t0 = now_us(), c0 = cpu_us();
    rate = lanes_ours(&farm, reliable, 2000, reliable ? 256 : 32, &delivered);
    if (rate == 0) state.SkipWithError("stalled");
    state.SetIterationTime((now_us() - t0) / 1e6);
    per_cpu = delivered * 2000 * farm.peers.size() / ((cpu_us() - c0) / 1e6);
  }
  state.counters["messages_per_s"] = rate;
  state.counters["messages_per_cpu_s"] = per_cpu;
  state.counters["delivered"] = delivered;
}
void Lanes64_Reliable_Ours(benchmark::State& state) { lanes(state, true); }
void Lanes64_Unreliable_Ours(benchmark::State& state) { lanes(state, false); }

// ENet: one server host with 64 client hosts on 127.0.0.1.
struct EnetFarm {
  ENetHost* server = nullptr;
  std::vector<ENetHost*> clients;
  std::vector<ENetPeer*> peers;
  u64 received = 0, received_bytes = 0;
  double delivered = 0;  // share of the messages of the last run that arrived
  bool ok = false;
  explicit EnetFarm(u32 count) {
    enet_initialize();
    ENetAddress a{};
    enet_address_set_host(&a, "127.0.0.1");
    server = enet_host_create(&a, count, 2, 0, 0);
    if (!server) return;
    ENetAddress to = server->address;
    enet_address_set_host(&to, "127.0.0.1");
    for (u32 i = 0; i < count; i++) {
      ENetHost* c = enet_host_create(nullptr, 1, 2, 0, 0);
      if (!c) return;
      clients.push_back(c);
      peers.push_back(enet_host_connect(c, &to, 2, 0));
    }
    u32 up = 0;
    const u64 limit = now_us() + 10000000;
    while (up < count && now_us() < limit) {
      ENetEvent e;
      while (enet_host_service(server, &e, 0) > 0) {
      }
      for (ENetHost* c : clients)
        while (enet_host_service(c, &e, 0) > 0) up += e.type == ENET_EVENT_TYPE_CONNECT;
    }
    ok = up == count;
  }
  ~EnetFarm() {
    for (ENetHost* c : clients) enet_host_destroy(c);
    if (server) enet_host_destroy(server);
    enet_deinitialize();
  }
  void service() {
    ENetEvent e;
    for (ENetHost* c : clients)
      while (enet_host_service(c, &e, 0) > 0) {
      }
    while (enet_host_service(server, &e, 0) > 0) {
      if (e.type == ENET_EVENT_TYPE_RECEIVE) {
        received++;
        received_bytes += e.packet->dataLength;
        enet_packet_destroy(e.packet);
      }
    }
  }
  // Messages (or bytes with size > 64) per second received by the server.
  double run(bool reliable, u32 per_peer, u32 per_round, u32 size) {
    std::vector<u8> msg(size, 0x5a);
    std::vector<u32> sent(clients.size(), 0);
    const u64 total = (u64)per_peer * clients.size();
    const u64 start = received;
    const u64 t0 = now_us();
    const u64 limit = t0 + 30000000;
    const u64 in_flight_bytes = size >= 65536 ? 2ull * size : (u64)clients.size() * 64 * size;
    u64 sent_total = 0;
    for (;;) {
      bool all_sent = true;
      for (u32 i = 0; i < clients.size(); i++) {
        // Reliable messages unanswered are capped (64 a peer; two of 1 MiB): more stalls ENet.
        for (u32 k = 0; k < per_round && sent[i] < per_peer; k++) {
          if (reliable && (sent_total - (received - start)) * size >= in_flight_bytes) break;
          ENetPacket* packet = enet_packet_create(msg.data(), size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
          if (enet_peer_send(peers[i], 1, packet) != 0) {
            enet_packet_destroy(packet);
            break;
          }
          sent[i]++;
          sent_total++;
        }
        all_sent &= sent[i] == per_peer;
      }
      service();
      if (reliable ? received - start >= total : all_sent) break;
      if (now_us() > limit) {
        if (getenv("QX_BENCH_VERBOSE")) printf("enet: %llu of %llu\n", (unsigned long long)(received - start), (unsigned long long)total);
        return 0;
      }
    }
    if (!reliable)
      for (u32 i = 0; i < 20; i++) service();
    delivered = (double)(received - start) / total;
    return (received - start) / ((now_us() - t0) / 1e6);
  }
};

void enet_lanes(benchmark::State& state, bool reliable) {
  EnetFarm farm(kPeers);
  if (!farm.ok) {
    state.SkipWithError("no ENet peers");
    return;
  }
  double rate = 0, per_cpu = 0;
  for (auto _ : state) {
    const u64 t0 = now_us(), c0 = cpu_us();
    rate = farm.run(reliable, 2000, reliable ? 256 : 32, kSmall);
    if (rate == 0) state.SkipWithError("stalled");
    state.SetIterationTime((now_us() - t0) / 1e6);
    per_cpu = farm.delivered * 2000 * kPeers / ((cpu_us() - c0) / 1e6);
  }
  state.counters["messages_per_s"] = rate;
  state.counters["messages_per_cpu_s"] = per_cpu;
  state.counters["delivered"] = farm.delivered;
}
void Lanes64_Reliable_Enet(benchmark::State& state) { enet_lanes(state, true); }
void Lanes64_Unreliable_Enet(benchmark::State& state) { enet_lanes(state, false); }

// --- 1 MiB reliable messages on one peer

constexpr u32 kMiB = 1u << 20;
constexpr u32 kMegabytes = 64;

// Argument 1: the rate controller at 400 MB/s (as the carrier benchmark runs it) instead of the
// default congestion controller; 2: all 64 messages queued at once (the lane holds 64 MiB).
void Megabyte_Endpoint(benchmark::State& state) {
  Farm farm(4);
  if (state.range(0) == 1) farm.client_config.congestion_rate = farm.server_config.congestion_rate = 400000000;
  if (!farm.ok || !farm.connect(1, 1)) {
    state.SkipWithError("no session");
    return;
  }
  Peer* p = farm.peers[0].get();
  std::vector<u8> msg(kMiB, 0x42);
  double mbps = 0, per_cpu = 0;
  for (auto _ : state) {
    const u64 start = farm.received_bytes;
    const u64 t0 = now_us(), c0 = cpu_us();
    u32 sent = 0;
    while (farm.received_bytes - start < (u64)kMegabytes * kMiB) {
      // Two messages ahead of the receiver at most, as a game streaming a download would keep them.
      const u64 ahead = state.range(0) == 2 ? (u64)kMegabytes * kMiB : 2 * kMiB;
      while (sent < kMegabytes && (u64)sent * kMiB < farm.received_bytes - start + ahead &&
             net_session_send(&p->ep, farm.session(0), 1, msg.data(), kMiB, 1))
        sent++;
      farm.update_peer(p, true);
      farm.update_server();
      if (now_us() - t0 > 60000000) {
        state.SkipWithError("stalled");
        return;
      }
    }
    const double s = (now_us() - t0) / 1e6;
    mbps = kMegabytes * (double)kMiB / s / 1e6;
    per_cpu = kMegabytes * (double)kMiB / ((cpu_us() - c0) / 1e6) / 1e6;
    state.SetIterationTime(s);
  }
  state.counters["MB_per_s"] = mbps;
  state.counters["MB_per_cpu_s"] = per_cpu;
}

void Megabyte_Enet(benchmark::State& state) {
  EnetFarm farm(1);
  if (!farm.ok) {
    state.SkipWithError("no ENet peer");
    return;
  }
  double mbps = 0, per_cpu = 0;
  for (auto _ : state) {
    const u64 t0 = now_us(), c0 = cpu_us();
    const double rate = farm.run(true, kMegabytes, 4, kMiB);
    if (rate == 0) state.SkipWithError("stalled");
    const double s = (now_us() - t0) / 1e6;
    mbps = rate * kMiB / 1e6;
    per_cpu = kMegabytes * (double)kMiB / ((cpu_us() - c0) / 1e6) / 1e6;
    state.SetIterationTime(s);
  }
  state.counters["MB_per_s"] = mbps;
  state.counters["MB_per_cpu_s"] = per_cpu;
}

// The bare QUIC connection pair over 127.0.0.1: the client writes the same bytes on one stream.
void Megabyte_BareQuic(benchmark::State& state) {
  CryptoRng rng;
  crypto_rng_init(&rng);
  tlstest::Identity* id = server_identity();
  quictest::UdpEndpoint s, c;
  s.open();
  c.open();
  s.server = 1;
  s.rng = &rng;
  quic_config_defaults(&s.config);
  s.config.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  s.config.tls.alpn_count = 1;
  s.config.tls.cert_chain = id->entries.data();
  s.config.tls.cert_count = (u32)id->entries.size();
  s.config.tls.ecdsa_key = id->p256;
  QuicConfig cc;
  quic_config_defaults(&cc);
  cc.tls.alpn[0] = s.config.tls.alpn[0];
  cc.tls.alpn_count = 1;
  memcpy(cc.tls.pinned_digests[0], id->digest, 32);
  cc.tls.pinned_count = 1;
  NetAddress to = os_net_local_address(s.sock);
  c.conn = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &to, now_us());
  std::vector<u8> blob(kMiB, 0x42);
  static u8 buf[1 << 16];
  u64 stream = 0;
  bool opened = false;
  double mbps = 0, per_cpu = 0;
  for (auto _ : state) {
    u64 written = 0, got = 0;
    const u64 want = (u64)kMegabytes * kMiB;
    u64 t0 = now_us(), c0 = cpu_us();
    const u64 limit = t0 + 60000000;
    c.flush(now_us());
    while (got < want && now_us() < limit) {
      c.turn(0);
      s.turn(0);
      if (!opened && c.conn->state == QUIC_STATE_ESTABLISHED) {
        quic_conn_open_stream(c.conn, 1, &stream);
        opened = true;
        t0 = now_us();
        c0 = cpu_us();
      }
      if (opened)
        while (written < want) {
          const u32 k = quic_conn_stream_write(c.conn, stream, blob.data() + written % kMiB,
                                               (u32)std::min<u64>(kMiB - written % kMiB, want - written), 0);
          if (!k) break;
          written += k;
        }
      if (s.conn) {
        u32 fin = 0, n;
        while ((n = quic_conn_stream_read(s.conn, stream, buf, sizeof buf, &fin)) > 0) got += n;
        s.flush(now_us());
      }
      c.events.clear();
      s.events.clear();
      c.flush(now_us());
    }
    if (got < want) {
      state.SkipWithError("stalled");
      return;
    }
    const double secs = (now_us() - t0) / 1e6;
    mbps = want / secs / 1e6;
    per_cpu = want / ((cpu_us() - c0) / 1e6) / 1e6;
    state.SetIterationTime(secs);
  }
  state.counters["MB_per_s"] = mbps;
  state.counters["MB_per_cpu_s"] = per_cpu;
}

}  // namespace

BENCHMARK(Load_1000Peers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Lanes64_Reliable_Ours)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Lanes64_Reliable_Enet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Lanes64_Unreliable_Ours)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Lanes64_Unreliable_Enet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Megabyte_Endpoint)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Megabyte_Enet)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Megabyte_BareQuic)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints "<name>: ours / theirs" for each pair after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate, cpu_rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      for (const char* name : {"messages_per_s", "MB_per_s"}) {
        auto it = r.counters.find(name);
        if (it != r.counters.end()) rate[key] = it->second;
      }
      for (const char* name : {"messages_per_cpu_s", "MB_per_cpu_s"}) {
        auto it = r.counters.find(name);
        if (it != r.counters.end()) cpu_rate[key] = it->second;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* pairs[][2] = {{"Lanes64_Reliable_Ours", "Lanes64_Reliable_Enet"},
                              {"Lanes64_Unreliable_Ours", "Lanes64_Unreliable_Enet"},
                              {"Megabyte_Endpoint/0", "Megabyte_Enet"},
                              {"Megabyte_Endpoint/0", "Megabyte_BareQuic"},
                              {"Megabyte_Endpoint/2", "Megabyte_BareQuic"}};
    for (auto& p : pairs) {
      if (rate.count(p[0]) && rate.count(p[1]) && rate[p[1]] > 0)
        printf("%s: %.2fx of %s\n", p[0], rate[p[0]] / rate[p[1]], p[1]);
      if (cpu_rate.count(p[0]) && cpu_rate.count(p[1]) && cpu_rate[p[1]] > 0)
        printf("%s: %.2fx of %s per CPU second\n", p[0], cpu_rate[p[0]] / cpu_rate[p[1]], p[1]);
    }
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
