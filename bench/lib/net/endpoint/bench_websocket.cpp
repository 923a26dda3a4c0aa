// The WebSocket carrier over loopback TCP:
// - 64-byte reliable records per second and MB/s of 1 MiB messages from a client endpoint that
//   fell back to its WebSocket (the platform's client) to a server endpoint on its listener;
// - 1000 WebSocket peers (raw sockets: upgrade and HELLO) on one server endpoint: heap bytes per
//   peer and microseconds of one server update per idle peer.
// - beside them, when libwebsockets is found at configure time, a libwebsockets client and server
//   passing the same messages, and iperf3's TCP rate over loopback as the ceiling; the ratios are
//   printed after the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/net/endpoint/net_websocket.h"
#if QX_BENCH_LWS
#include "bench_websocket_lws.h"
#endif
#include "lib/wire/wire.h"
#include "os/net/os_net_address.h"
#include "os/net/os_tcp_listener.h"

namespace {

// Microseconds of the monotonic clock, used for the endpoints' time, the deadlines and the
// manually reported times.
u64 now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// Heap bytes now held through g_count. It is a plain counter without a lock, so it is exact only
// while the allocator is called from one thread at a time.
u64 g_live = 0;
void* count_alloc(void*, u64 size, u64, i32 zero) {
  void* p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
  // Adds the block's usable size, which can be larger than the request, so the figure is nearer to
  // what the heap really gives up. The free and realloc paths must subtract by the same measure or
  // the count would drift.
  g_live += malloc_usable_size(p);
  return p;
}
void* count_realloc(void*, void* p, u64 size, i32) {
  // The old size has to be read before realloc, which may release the block. A null pointer has
  // nothing to subtract, and realloc then acts as malloc.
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

constexpr u64 kProtocol = 0x7178000000000003ull;
constexpr u64 kUnix = 1800000000;
const u8 kKey[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

void config(NetEndpointConfig* c, u32 max_sessions) {
  net_quic_config_defaults(c);
  c->protocol_id = kProtocol;
  memcpy(c->token_key, kKey, 32);
  // 2 MiB, to leave room for the 1 MiB messages.
  c->max_message_size = 2u << 20;
  c->max_sessions = max_sessions;
}

// A server endpoint (its UDP socket unused) with a TCP listener on 127.0.0.1.
struct WsServer {
  NetSocket* socket = nullptr;
  NetDatagramIo io{};
  NetEndpoint ep{};
  TcpListener* listener = nullptr;
  NetEndpointConfig cfg{};
  CryptoRng rng;
  u32 port = 0;
  // The endpoint must be listening before the TCP listener is attached to it. Port 0 lets the
  // system choose, and the chosen port is kept for the clients' addresses.
  explicit WsServer(u32 max_sessions) {
    crypto_rng_init(&rng);
    config(&cfg, max_sessions);
    NetSocketDesc desc{};
    os_addr_parse("127.0.0.1", 0, &desc.local);
    net_udp_socket_open(&socket, &desc, &g_count, &io);
    net_endpoint_listen(&ep, &cfg, &g_count, &io, nullptr, now_us(), kUnix);
    listener = os_tcp_listen_plain("127.0.0.1", 0);
    port = os_tcp_listener_port(listener);
    net_endpoint_set_tcp_listener(&ep, listener);
  }
  // The endpoint goes first, as it still refers to the listener and the socket.
  ~WsServer() {
    net_endpoint_free(&ep);
    os_tcp_listener_close(listener);
    net_udp_socket_close(&socket);
  }
  void step() {
    net_endpoint_update(&ep, now_us());
    net_endpoint_flush(&ep, now_us());
  }
  // The token is valid for an hour from kUnix, the time the endpoint was started with. The session
  // key is not asked for, since the peers here don't use it.
  std::vector<u8> token(u64 id) {
    std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
    net_connect_token_write(kKey, kProtocol, id, "p", 1, kUnix + 3600, &rng, t.data(), nullptr);
    return t;
  }
};

// Records from a client endpoint on its fall-back WebSocket (QUIC aimed at a closed port).
void run_records(benchmark::State& state, u32 size, u32 count) {
  WsServer server(4);
  NetEndpointConfig client_cfg;
  config(&client_cfg, 1);
  // The configuration keeps a bare pointer into this string, so the string has to stay alive and
  // unchanged while the configuration is in use.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/qx";
  client_cfg.fallback_url = url.c_str();
  // With nothing answering the QUIC attempt, the client turns to the WebSocket after about a
  // millisecond.
  client_cfg.fallback_delay_ms = 1;
  NetSocket* cs = nullptr;
  NetDatagramIo cio{};
  NetSocketDesc desc{};
  os_addr_parse("127.0.0.1", 0, &desc.local);
  net_udp_socket_open(&cs, &desc, &g_count, &cio);
  NetAddress nowhere;
  os_addr_parse("127.0.0.1", 9, &nowhere);
  NetEndpoint client{};
  const std::vector<u8> tok = server.token(1);
  net_endpoint_connect_quic(&client, &client_cfg, &g_count, &cio, nullptr, &nowhere, tok.data(), (u32)tok.size(),
                            now_us(), kUnix);
  NetEvent e;
  bool up = false;
  // Allows 10 s. The server's CONNECTED event is the sign that the whole path works: the fallback,
  // the upgrade and the token.
  for (u64 end = now_us() + 10000000; !up && now_us() < end;) {
    net_endpoint_update(&client, now_us());
    server.step();
    while (net_endpoint_poll_event(&server.ep, &e)) up = up || e.type == NET_EVENT_CONNECTED;
  }
  if (!up) {
    state.SkipWithError("the WebSocket session did not come up");
  } else {
    std::vector<u8> payload(size, 0x5A);
    for (auto _ : state) {
      const u64 start = now_us();
      u32 sent = 0, got = 0;
      // A limit of 60 s for one iteration; when it is reached, got is below count and the run is
      // marked as failed.
      while (got < count && now_us() - start < 60000000) {
        // Looked up again each round, because the session may have ended during the updates; a
        // null result just stops the sending.
        NetSession* s = net_session_get(&client, client.main_session);
        // Sending pauses once the socket client holds 1 MiB unsent, which is 16384 records of 64
        // bytes by payload. The test comes before the send, so a 1 MiB message still goes out when
        // the queue is short, and may take it past the mark.
        while (sent < count && s && s->ws && s->ws->client && os_ws_send_pending(s->ws->client) < (1u << 20)) {
          if (!net_session_send(&client, client.main_session, 1, payload.data(), size, 1)) break;
          sent++;
        }
        net_endpoint_update(&client, now_us());
        net_endpoint_update(&server.ep, now_us());
        NetMessage m;
        while (net_endpoint_poll_message(&server.ep, &m)) got++;
        net_endpoint_flush(&server.ep, now_us());
      }
      // The benchmark is registered with manual time, so the iteration must report its own
      // seconds.
      state.SetIterationTime((double)(now_us() - start) / 1e6);
      if (got < count) state.SkipWithError("not every record arrived");
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * (u64)size);
  }
  // The client is freed before its socket; the server is destroyed after both, at the end of the
  // function.
  net_endpoint_free(&client);
  net_udp_socket_close(&cs);
}

// 200000 records of 64 bytes are 12.8 MB an iteration; the large case sends 64 messages of 1 MiB.
void WebSocket_Records64(benchmark::State& state) { run_records(state, 64, 200000); }
void WebSocket_Megabyte(benchmark::State& state) { run_records(state, 1u << 20, 64); }

// Builds the peer's first message by hand: the fixed fields and the token, behind a two-byte
// record prefix, in one masked WebSocket frame. The token must fit in the 256-byte buffer with its
// length and the 24 bytes of fixed fields.
std::string hello_frame(const NetEndpointConfig& c, const std::vector<u8>& tok) {
  u8 p[256];
  WireWriter w = wire_writer(p, sizeof p);
  wire_write_u32(&w, 1);
  wire_write_u32(&w, c.game_version);
  // The 64-bit hashes go out as two halves, high half first: 0x1122334455667788 becomes 0x11223344
  // and then 0x55667788.
  wire_write_u32(&w, (u32)(c.rpc_hash >> 32));
  wire_write_u32(&w, (u32)c.rpc_hash);
  wire_write_u32(&w, (u32)(c.schema_hash >> 32));
  wire_write_u32(&w, (u32)c.schema_hash);
  wire_write_varint(&w, tok.size());
  wire_write_bytes(&w, tok.data(), (u32)tok.size());
  std::string record = std::string("\x20\x01", 2) + std::string((const char*)p, (size_t)(w.pos - p));
  // 14 bytes is the longest WebSocket frame header: 2 fixed, 8 of extended length and 4 of mask.
  // The string is then cut to the length really built.
  std::string out(record.size() + 14, '\0');
  // WebSocket requires a client's frames to be masked; a constant mask meets that here.
  const u8 mask[4] = {1, 2, 3, 4};
  out.resize(ws_frame_build((u8*)out.data(), 1, 2, mask, record.data(), record.size()));
  return out;
}

// 1000 peers: heap bytes each on the server and one idle update's cost per peer.
void WebSocket_1000Peers(benchmark::State& state) {
  // Both ends of each connection are in this process, so 1000 peers need about 2000 descriptors.
  // The soft limit is raised to 4096 where the hard limit permits it.
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 4096 && r.rlim_max >= 4096) {
    r.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  constexpr u32 kPeers = 1000;
  for (auto _ : state) {
    WsServer server(kPeers + 8);
    // Taken after the server is built, so the difference later holds what the peers added and not
    // the server's own tables.
    const u64 before = g_live;
    std::vector<int> fds;
    u32 connected = 0;
    const u64 start = now_us();
    for (u32 i = 0; i < kPeers; i++) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((u16)server.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, (sockaddr*)&a, sizeof a) != 0) break;
      // The upgrade request and the HELLO frame go out in one send, without waiting for the
      // server's answer. The server thus has to keep the bytes that follow the request's blank
      // line.
      const std::string request =
          "GET /qx HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: qx1\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
          hello_frame(server.cfg, server.token(i + 1));
      send(fd, request.data(), request.size(), 0);
      fds.push_back(fd);
      // Steps the server after every 64th connection (i = 63, 127 and so on), so that waiting
      // connections are accepted before the listener's queue fills up.
      if (i % 64 == 63) server.step();
    }
    NetEvent e;
    for (u64 end = now_us() + 30000000; connected < kPeers && now_us() < end;) {
      server.step();
      while (net_endpoint_poll_event(&server.ep, &e)) connected += e.type == NET_EVENT_CONNECTED;
      char sink[4096];
      // Reads and drops what the server sent, so the receive buffers don't fill. MSG_DONTWAIT
      // keeps a peer with no data from blocking the loop.
      for (int fd : fds) recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    }
    const double joined_s = (double)(now_us() - start) / 1e6;
    // Read while all the sockets are still open. The peers' own side uses raw sockets and standard
    // containers, which don't go through g_count.
    const u64 held = g_live - before;
    const u64 t0 = now_us();
    for (u32 i = 0; i < 100; i++) net_endpoint_update(&server.ep, now_us());
    // The mean time of one update in microseconds, later divided by the peers: 500 for an update
    // with 1000 peers would be 0.5 a peer.
    const double update_us = (double)(now_us() - t0) / 100.0;
    // Only the joining phase is reported as the iteration's time; the idle updates appear in their
    // counter alone.
    state.SetIterationTime(joined_s);
    state.counters["peers"] = connected;
    state.counters["heap_bytes_per_peer"] = connected ? (double)held / connected : 0;
    state.counters["update_us_per_peer"] = connected ? update_us / connected : 0;
    state.counters["joins_per_s"] = connected / joined_s;
    for (int fd : fds) close(fd);
  }
}

#if QX_BENCH_LWS
// The pair measures itself and hands back its seconds, so its setup isn't counted. A rate of zero
// or less means that it failed.
void run_lws(benchmark::State& state, u32 size, u32 count) {
  for (auto _ : state) {
    double seconds = 0;
    if (lws_pair_rate(size, count, &seconds) <= 0) {
      state.SkipWithError("the libwebsockets pair did not run");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * (u64)size);
}

void Lws_Records64(benchmark::State& state) { run_lws(state, 64, 200000); }
void Lws_Megabyte(benchmark::State& state) { run_lws(state, 1u << 20, 64); }

// The ceiling: bytes per second of one iperf3 TCP stream over loopback.
void Iperf3_Tcp(benchmark::State& state) {
  for (auto _ : state) {
    const double rate = iperf3_loopback_bytes_per_second();
    if (rate <= 0) {
      state.SkipWithError("iperf3 did not run");
      break;
    }
    // A fixed value, because manual time needs one; the result is the rate in the counter and not
    // anything derived from this time.
    state.SetIterationTime(2.0);
    state.counters["ceiling_bytes_per_second"] = rate;
  }
}
#endif

// Prints "<ours>: ratio of <theirs>" for each pair after the run, and iperf3's ceiling.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the name up to the first slash, unlike the full names the console shows.
  std::map<std::string, double> items, bytes;
  double ceiling = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Cuts off what the registration adds: "WebSocket_Records64/iterations:3/manual_time"
      // becomes "WebSocket_Records64". A name without a slash stays whole.
      const std::string name = r.benchmark_name().substr(0, r.benchmark_name().find('/'));
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) items[name] = it->second;
      it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytes[name] = it->second;
      it = r.counters.find("ceiling_bytes_per_second");
      if (it != r.counters.end()) ceiling = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* pairs[][2] = {{"WebSocket_Records64", "Lws_Records64"}, {"WebSocket_Megabyte", "Lws_Megabyte"}};
    for (auto& p : pairs) {
      // Without libwebsockets the second name is never recorded and the pair is passed over.
      // Record rates can be compared directly because both sides send the same sizes and counts.
      if (items.count(p[0]) && items.count(p[1]) && items[p[1]] > 0)
        printf("%s: %.0f records/s, %.1f MB/s: %.2fx of %s\n", p[0], items[p[0]], bytes[p[0]] / 1e6,
               items[p[0]] / items[p[1]], p[1]);
    }
    if (ceiling > 0) {
      printf("iperf3 TCP over loopback (the ceiling): %.1f MB/s\n", ceiling / 1e6);
      if (bytes.count("WebSocket_Megabyte"))
        printf("WebSocket_Megabyte: %.2fx of the ceiling\n", bytes["WebSocket_Megabyte"] / ceiling);
    }
  }
};

}  // namespace

// Three iterations are fixed, as each one moves a full batch; the rates use the seconds set by
// SetIterationTime.
BENCHMARK(WebSocket_Records64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WebSocket_Megabyte)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
#if QX_BENCH_LWS
BENCHMARK(Lws_Records64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Lws_Megabyte)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Iperf3_Tcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif
// One iteration is enough: it makes a new server with all its peers, and the counters describe
// that single run.
BENCHMARK(WebSocket_1000Peers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
