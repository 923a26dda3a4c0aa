// net_probe: a qx/1 endpoint on a UDP socket, as a server or as a client, printing the session's
// round trip, loss, messages per second and MB/s each second.
//
//   net_probe --listen 127.0.0.1:4433 --token-out probe.tok
//   net_probe --connect 127.0.0.1:4433 --token probe.tok --carrier quic|webtransport|websocket [--sim loss5]
//
// The server also takes WebSocket sessions ("qx1" on ws://HOST:PORT/qx, the same port number over
// TCP), and clients fall back to that WebSocket when QUIC does not connect within 1.5 s, moving
// onto QUIC once it does. --carrier websocket drops the client's UDP so that the session runs on
// the WebSocket at once.
//
// The server draws a fresh token key, writes one connect token (valid for an hour) followed by
// the SHA-256 of its certificate to the token file (mode 0600: the token admits a client), and
// each second tells every client on lane 15 what it received from it. The client pins that
// certificate, keeps 256 KiB of reliable 16 KiB messages queued on lane 0, sends 64-byte unreliable
// messages on lane 1 (--unreliable N a turn, default 16), and prints its round trip and loss
// beside the server's figures.
// --seconds N ends either side after N seconds (default: run until interrupted).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_websocket.h"
#include "lib/net/tls13/tls13_test_util.h"
#include "os/core/os_core.h"
#include "os/net/os_tcp_listener.h"

namespace {

constexpr u64 kProtocol = 0x7178000000000001ull;
constexpr u32 kTokenFileSize = NET_CONNECT_TOKEN_SIZE + 32;
constexpr u32 kReportLane = 15;
constexpr u32 kChunk = 16384;
constexpr u32 kQueued = 256 * 1024;

u64 clock_us() { return os_time_ns() / 1000; }

struct Args {
  const char* listen = nullptr;
  const char* connect = nullptr;
  const char* token_out = nullptr;
  const char* token = nullptr;
  const char* carrier = "quic";
  const char* sim = nullptr;
  u32 seconds = 0;
  u32 unreliable = 16;  // 64-byte unreliable messages sent each turn (about a millisecond)
};

int usage() {
  fprintf(stderr,
          "usage: net_probe --listen HOST:PORT --token-out FILE [--seconds N]\n"
          "       net_probe --connect HOST:PORT --token FILE [--carrier quic|webtransport|websocket] [--sim PROFILE] "
          "[--unreliable N] [--seconds N]\n");
  return 2;
}

std::string host_of(const char* text) {
  std::string s(text);
  const size_t colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

bool parse_address(const char* text, NetAddress* out) {
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
  if (*end || port > 65535) return false;
  return os_addr_parse(s.substr(0, colon).c_str(), (u16)port, out);
}

// Counts what one peer received since the last report, by the low bits of its slot index.
struct Counts {
  u64 reliable, unreliable, bytes;
};

struct Probe {
  NetEndpoint ep{};
  NetEndpointConfig config{};
  NetSocket* socket = nullptr;
  NetDatagramIo io{};
  NetPoller* poller = nullptr;
  CryptoRng rng;
  tlstest::Identity id;
  bool live = false;

  bool open(const NetAddress* local) {
    crypto_rng_init(&rng);
    NetSocketDesc desc{};
    desc.local = *local;
    if (!net_udp_socket_open(&socket, &desc, tlstest::heap(), &io)) return false;
    poller = os_net_poller_create(tlstest::heap());
    os_net_poller_add(poller, socket);
    net_quic_config_defaults(&config);
    config.game_version = 1;
    config.protocol_id = kProtocol;
    return true;
  }
  ~Probe() {
    if (live) net_endpoint_free(&ep);
    if (poller) {
      os_net_poller_remove(poller, socket);
      os_net_poller_destroy(poller);
    }
    if (socket) net_udp_socket_close(&socket);
  }
  // Waits up to a millisecond for datagrams, then runs one update.
  u64 turn() {
    NetSocket* ready[1];
    os_net_poller_wait(poller, 1000, ready, 1);
    const u64 now = clock_us();
    net_endpoint_update(&ep, now);
    return now;
  }
};

bool write_token_file(const char* path, const u8* token, const u8* digest) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // an older file keeps its mode otherwise
  u8 bytes[kTokenFileSize];
  memcpy(bytes, token, NET_CONNECT_TOKEN_SIZE);
  memcpy(bytes + NET_CONNECT_TOKEN_SIZE, digest, 32);
  bool ok = write(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes;
  ok = close(fd) == 0 && ok;
  return ok;
}

int run_server(const Args& a) {
  NetAddress local{};
  if (!parse_address(a.listen, &local)) return usage();
  Probe p;
  if (!p.open(&local)) {
    fprintf(stderr, "net_probe: cannot open UDP %s\n", a.listen);
    return 1;
  }
  tlstest::make_p256_identity(&p.id, &p.rng);
  p.config.quic.tls.cert_chain = p.id.entries.data();
  p.config.quic.tls.cert_count = (u32)p.id.entries.size();
  p.config.quic.tls.ecdsa_key = p.id.p256;
  crypto_rng_fill(&p.rng, p.config.token_key, 32);
  const u64 unix_now = (u64)time(nullptr);
  u8 token[NET_CONNECT_TOKEN_SIZE];
  net_connect_token_write(p.config.token_key, kProtocol, 1, "net_probe", 9, unix_now + 3600, &p.rng, token, nullptr);
  if (!write_token_file(a.token_out, token, p.id.digest)) {
    fprintf(stderr, "net_probe: cannot write %s\n", a.token_out);
    return 1;
  }
  p.config.sessions_may_move = 1;
  net_endpoint_listen(&p.ep, &p.config, tlstest::heap(), &p.io, nullptr, clock_us(), unix_now);
  p.live = true;
  TcpListener* tcp = os_tcp_listen_plain(host_of(a.listen).c_str(), local.port);
  if (tcp) net_endpoint_set_tcp_listener(&p.ep, tcp);
  printf("listening on %s (UDP%s), token in %s\n", a.listen, tcp ? " and WebSocket over TCP" : "", a.token_out);
  fflush(stdout);
  Counts counts[256] = {};
  const u64 start = clock_us();
  u64 next_report = start + 1000000;
  for (;;) {
    const u64 now = p.turn();
    NetEvent e;
    while (net_endpoint_poll_event(&p.ep, &e)) {
      if (e.type == NET_EVENT_CONNECTED) {
        printf("session %u connected\n", e.session);
        counts[e.session & 255] = Counts{};
      }
      if (e.type == NET_EVENT_CLOSED)
        printf("session %u closed: %u %.*s\n", e.session, e.code, (int)e.reason_length, (const char*)e.reason);
    }
    NetMessage m;
    while (net_endpoint_poll_message(&p.ep, &m)) {
      Counts* c = &counts[m.session & 255];
      (m.reliable ? c->reliable : c->unreliable)++;
      c->bytes += m.length;
    }
    net_endpoint_flush(&p.ep, now);
    if (now < next_report) continue;
    for (u32 i = 0; i < p.ep.slot_count; i++) {
      NetSession* s = net_session_at(&p.ep, i);
      if (s->state != NET_SESSION_ESTABLISHED) continue;
      const u32 id = net_session_id(s);
      Counts* c = &counts[id & 255];
      u64 report[3] = {c->reliable, c->unreliable, c->bytes};
      net_session_send(&p.ep, id, kReportLane, report, sizeof report, 1);
      printf("session %u: rtt %.2f ms, reliable %llu msg/s, unreliable %llu msg/s, %.1f MB/s in\n", id,
             s->stats.smoothed_rtt / 1000.0, (unsigned long long)c->reliable, (unsigned long long)c->unreliable,
             c->bytes / 1e6);
      *c = Counts{};
    }
    fflush(stdout);
    next_report += 1000000;
    if (a.seconds && now - start >= (u64)a.seconds * 1000000) {
      net_endpoint_set_tcp_listener(&p.ep, nullptr);
      if (tcp) os_tcp_listener_close(tcp);
      return 0;
    }
  }
}

int run_client(const Args& a) {
  NetAddress server{};
  if (!parse_address(a.connect, &server)) return usage();
  const bool webtransport = strcmp(a.carrier, "webtransport") == 0;
  const bool websocket = strcmp(a.carrier, "websocket") == 0;
  if (!webtransport && !websocket && strcmp(a.carrier, "quic") != 0) return usage();
  u8 file[kTokenFileSize];
  FILE* f = fopen(a.token, "rb");
  const size_t got = f ? fread(file, 1, sizeof file, f) : 0;
  if (f) fclose(f);
  if (got != sizeof file) {
    fprintf(stderr, "net_probe: %s is not a token file\n", a.token);
    return 1;
  }
  NetSim sim_settings{};
  bool simulated = false;
  if (a.sim) {
    for (u32 i = 0; i < NET_SIM_PROFILES && !simulated; i++) {
      if (strcmp(net_sim_profile_name(i), a.sim) != 0) continue;
      sim_settings = net_sim_profile(i);
      simulated = true;
    }
    if (!simulated) {
      fprintf(stderr, "net_probe: no simulator profile %s; profiles:", a.sim);
      for (u32 i = 0; i < NET_SIM_PROFILES; i++) fprintf(stderr, " %s", net_sim_profile_name(i));
      fprintf(stderr, "\n");
      return 2;
    }
  }
  NetAddress local{};
  os_addr_parse(server.family == NET_FAMILY_IPV4 ? "0.0.0.0" : "::", 0, &local);
  Probe p;
  if (!p.open(&local)) {
    fprintf(stderr, "net_probe: cannot open a UDP socket\n");
    return 1;
  }
  p.config.quic.tls.groups[0] = TLS13_GROUP_X25519;
  p.config.quic.tls.group_count = 1;
  p.config.quic.tls.server_name = "localhost";
  memcpy(p.config.quic.tls.pinned_digests[0], file + NET_CONNECT_TOKEN_SIZE, 32);
  p.config.quic.tls.pinned_count = 1;
  p.config.webtransport = webtransport ? 1 : 0;
  const std::string url = "ws://" + host_of(a.connect) + ":" + std::to_string(server.port) + "/qx";
  p.config.fallback_url = url.c_str();
  if (websocket) {
    // No UDP gets through: the fall-back runs the session on the WebSocket at once.
    memset(&sim_settings, 0, sizeof sim_settings);
    sim_settings.up.loss = sim_settings.down.loss = 1000000;
    simulated = true;
    p.config.fallback_delay_ms = 1;
  }
  NetSimulator sim{};
  if (simulated) net_sim_init(&sim, &sim_settings, clock_us(), tlstest::heap());
  net_endpoint_connect_quic(&p.ep, &p.config, tlstest::heap(), &p.io, simulated ? &sim : nullptr, &server, file,
                            NET_CONNECT_TOKEN_SIZE, clock_us(), (u64)time(nullptr));
  p.live = true;
  u32 id = NET_SESSION_NONE;
  u8 chunk[kChunk], small[64];
  memset(chunk, 0x5A, sizeof chunk);
  memset(small, 0xA5, sizeof small);
  const u64 start = clock_us();
  int result = 0;
  for (bool running = true; running;) {
    const u64 now = p.turn();
    NetEvent e;
    while (net_endpoint_poll_event(&p.ep, &e)) {
      if (e.type == NET_EVENT_CONNECTED) {
        id = e.session;
        NetSession* cs = net_session_get(&p.ep, e.session);
        printf("connected over %s%s%s\n", cs && cs->kind == NET_KIND_WEBSOCKET ? "websocket" : a.carrier,
               a.sim ? ", simulated " : "", a.sim ? a.sim : "");
      }
      if (e.type == NET_EVENT_CLOSED) {
        printf("closed: %u %.*s\n", e.code, (int)e.reason_length, (const char*)e.reason);
        running = false;
        result = e.code == 0 ? 0 : 1;
      }
    }
    NetMessage m;
    while (net_endpoint_poll_message(&p.ep, &m)) {
      if (m.lane != kReportLane || m.length != 24) continue;
      u64 r[3];
      memcpy(r, m.bytes, sizeof r);
      NetSessionStats st{};
      net_session_stats(&p.ep, id, &st);
      printf("rtt %.2f ms, loss %.2f %%, reliable %llu msg/s, unreliable %llu msg/s, %.1f MB/s\n",
             st.smoothed_rtt / 1000.0, st.outbound_loss / 10000.0, (unsigned long long)r[0],
             (unsigned long long)r[1], r[2] / 1e6);
      fflush(stdout);
    }
    if (id != NET_SESSION_NONE && p.ep.main_session != id) {
      id = p.ep.main_session;  // the session moved onto QUIC
      printf("moved onto QUIC\n");
    }
    NetSession* s = id != NET_SESSION_NONE ? net_session_get(&p.ep, id) : nullptr;
    if (s && s->state == NET_SESSION_ESTABLISHED && s->kind == NET_KIND_WEBSOCKET && s->ws && s->ws->client) {
      // The WebSocket queues in the platform's client: keep as much waiting there.
      for (u32 i = 0; i < a.unreliable; i++) net_session_send(&p.ep, id, 1, small, sizeof small, 0);
      while (os_ws_send_pending(s->ws->client) < kQueued && net_session_send(&p.ep, id, 0, chunk, kChunk, 1)) {
      }
    } else if (s && s->state == NET_SESSION_ESTABLISHED) {
      // Unreliable messages share the congestion window with the reliable lane: on a lossy path
      // a high --unreliable count leaves the lane little room.
      for (u32 i = 0; i < a.unreliable; i++) net_session_send(&p.ep, id, 1, small, sizeof small, 0);
      while (s->lanes[0].pending_length < kQueued && net_session_send(&p.ep, id, 0, chunk, kChunk, 1)) {
      }
    }
    net_endpoint_flush(&p.ep, now);
    if (a.seconds && now - start >= (u64)a.seconds * 1000000 && s) {
      net_session_close(&p.ep, id, "done");
      // The GOODBYE goes out behind the queued lane bytes: run until the session is done.
      const u64 end = now + 2000000;
      for (NetSession* c = s; c && c->state != NET_SESSION_CLOSED && clock_us() < end;
           c = net_session_get(&p.ep, id)) {
        net_endpoint_flush(&p.ep, p.turn());
      }
      break;
    }
  }
  net_endpoint_free(&p.ep);
  p.live = false;
  if (simulated) net_sim_free(&sim);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (k == "--listen") a.listen = v;
    else if (k == "--connect") a.connect = v;
    else if (k == "--token-out") a.token_out = v;
    else if (k == "--token") a.token = v;
    else if (k == "--carrier") a.carrier = v;
    else if (k == "--sim") a.sim = v;
    else if (k == "--seconds") a.seconds = (u32)strtoul(v, nullptr, 10);
    else if (k == "--unreliable") a.unreliable = (u32)strtoul(v, nullptr, 10);
    else return usage();
  }
  if (a.listen && a.token_out && !a.connect) return run_server(a);
  if (a.connect && a.token && !a.listen) return run_client(a);
  return usage();
}
