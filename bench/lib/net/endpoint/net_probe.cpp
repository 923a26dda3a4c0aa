// net_probe: a qx/1 endpoint on a UDP socket, as a server or as a client, printing the session's
// round trip, loss, messages per second and MB/s each second.
//
//   net_probe --listen 127.0.0.1:4433 --token-out probe.tok
//   net_probe --connect 127.0.0.1:4433 --token probe.tok --carrier quic|webtransport|websocket|udp [--sim loss5]
//   net_probe --listen 192.168.1.20:4433 --carrier rtc --signal-dir /tmp/qxsig
//   net_probe --connect 192.168.1.20:0 --carrier rtc --signal-dir /tmp/qxsig
//
// The server also takes WebSocket sessions ("qx1" on ws://HOST:PORT/qx, the same port number over
// TCP), and clients fall back to that WebSocket when QUIC does not connect within 1.5 s, moving
// onto QUIC once it does. --carrier websocket drops the client's UDP so that the session runs on
// the WebSocket at once. --carrier udp runs the session on the encrypted qx/1 UDP carrier, which
// the server takes on the same UDP port.
//
// The server draws a fresh token key, writes one connect token (valid for an hour) followed by
// the SHA-256 of its certificate and the token's session key (the UDP carrier's) to the token
// file (mode 0600: the token admits a client), and
// each second tells every client on lane 15 what it received from it. The client pins that
// certificate, keeps 256 KiB of reliable 16 KiB messages queued on lane 0, sends 64-byte unreliable
// messages on lane 1 (--unreliable N a turn, default 16), and prints its round trip and loss
// beside the server's figures.
// --seconds N ends either side after N seconds (default: run until interrupted).
//
// --carrier rtc runs the WebRTC-style carrier peer to peer: each side is an ICE endpoint on a UDP
// socket bound to the given address, which must be one of the machine's own non-loopback
// addresses (ICE never pairs loopback candidates; the client's port may be 0). The two sides
// exchange their lines through files in the signalling folder (made mode 0700; the files are
// mode 0600, they hold the ICE passwords and the connect token): the server writes "host.lines"
// (the token line "token HEX", its ICE lines and its rtc answer), the client "client.lines" (its
// ICE lines and its rtc offer). Start the server first: it clears both files. The association
// paces at 1 MiB/s unless --rate says otherwise; 64-byte unreliable messages at the default 16
// a turn take all of that, so --unreliable 1 leaves the reliable lane room.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/ice/ice_candidate.h"
#include "lib/net/ice/net_ice.h"
#include "lib/net/endpoint/net_websocket.h"
#include "lib/net/tls13/tls13_test_util.h"
#include "os/core/os_core.h"
#include "os/net/os_tcp_listener.h"

namespace {

constexpr u64 kProtocol = 0x7178000000000001ull;
constexpr u32 kTokenFileSize = NET_CONNECT_TOKEN_SIZE + 32 + 32;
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
  const char* signal_dir = nullptr;
  u32 seconds = 0;
  u32 unreliable = 16;  // 64-byte unreliable messages sent each turn (about a millisecond)
  u32 rate = 0;         // --rate: the sender's pacing rate in bytes per second (0: the carrier's default)
};

int usage() {
  fprintf(stderr,
          "usage: net_probe --listen HOST:PORT --token-out FILE [--seconds N]\n"
          "       net_probe --connect HOST:PORT --token FILE [--carrier quic|webtransport|websocket|udp] [--sim PROFILE] "
          "[--unreliable N] [--rate BYTES_PER_S] [--seconds N]\n"
          "       net_probe --listen ADDRESS:PORT --carrier rtc --signal-dir DIR [--seconds N]\n"
          "       net_probe --connect ADDRESS:PORT --carrier rtc --signal-dir DIR [--unreliable N] "
          "[--rate BYTES_PER_S] [--seconds N]\n"
          "       (rtc: ADDRESS is this machine's own non-loopback address on each side)\n");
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
  // --carrier rtc: the endpoint runs on an ICE endpoint over the socket.
  NetIce ice{};
  bool ice_live = false;
  NetAddress host{};
  NetDatagramIo ice_io{};
  u32 ice_peer = 0;
  NetAddress peer_address{};

  u32 rate = 0;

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
    config.congestion_rate = rate;
    return true;
  }
  bool open_ice(u32 controlling) {
    host = io.local_address;
    NetIceDesc desc{};
    desc.io = io;
    desc.agent.host_addresses = &host;
    desc.agent.host_count = 1;
    desc.agent.max_peers = 1;
    if (!net_ice_create(&ice, &desc, (Allocator*)tlstest::heap(), clock_us())) return false;
    ice_live = true;
    net_ice_bind_io(&ice_io, &ice);
    peer_address = net_ice_accept(&ice, controlling, 0, &ice_peer);
    return peer_address.family != 0;
  }
  ~Probe() {
    if (live) net_endpoint_free(&ep);
    if (ice_live) net_ice_free_peers(&ice);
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
    if (ice_live) net_ice_tick(&ice, now);
    if (live) net_endpoint_update(&ep, now);
    return now;
  }
};

bool write_token_file(const char* path, const u8* token, const u8* digest, const u8* session_key) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // an older file keeps its mode otherwise
  u8 bytes[kTokenFileSize];
  memcpy(bytes, token, NET_CONNECT_TOKEN_SIZE);
  memcpy(bytes + NET_CONNECT_TOKEN_SIZE, digest, 32);
  memcpy(bytes + NET_CONNECT_TOKEN_SIZE + 32, session_key, 32);
  bool ok = write(fd, bytes, sizeof bytes) == (ssize_t)sizeof bytes;
  ok = close(fd) == 0 && ok;
  return ok;
}

// Lines through two files of the signalling folder: ours is appended to, theirs read from where
// the last complete line ended.
struct SignalFiles {
  std::string mine, theirs, partial;
  long read_at = 0;

  bool open(const char* dir, bool server) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // The lines admit a peer: a folder of another user or one others may write to is refused.
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) return false;
    mine = std::string(dir) + (server ? "/host.lines" : "/client.lines");
    theirs = std::string(dir) + (server ? "/client.lines" : "/host.lines");
    if (server) unlink(theirs.c_str());
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    close(fd);
    return true;
  }
  bool say(const std::string& line) {
    const int fd = ::open(mine.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    const std::string l = line + "\n";
    const bool ok = write(fd, l.data(), l.size()) == (ssize_t)l.size();
    close(fd);
    return ok;
  }
  std::vector<std::string> hear() {
    std::vector<std::string> lines;
    FILE* f = fopen(theirs.c_str(), "rb");
    if (!f) return lines;
    if (fseek(f, read_at, SEEK_SET) == 0) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        partial.append(buf, n);
        read_at += (long)n;
      }
    }
    fclose(f);
    size_t at;
    while ((at = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, at));
      partial.erase(0, at + 1);
    }
    return lines;
  }
  // The ICE endpoint's outgoing lines to the file, then the other side's lines: ICE lines to the
  // ICE endpoint, the others returned.
  std::vector<std::string> exchange(Probe* p) {
    NetIceSignal s;
    while (net_ice_poll_signal(&p->ice, &s)) say(s.line);
    std::vector<std::string> other;
    for (const std::string& line : hear()) {
      if (line.rfind("rtc ", 0) == 0 || line.rfind("token ", 0) == 0) other.push_back(line);
      else net_ice_add_signal(&p->ice, p->ice_peer, line.c_str());
    }
    return other;
  }
};

std::string hex_of(const u8* bytes, u32 length) {
  std::string out;
  char b[3];
  for (u32 i = 0; i < length; i++) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

bool unhex(const std::string& text, u8* out, u32 length) {
  if (text.size() != (size_t)length * 2) return false;
  for (u32 i = 0; i < length; i++) {
    unsigned v;
    if (sscanf(text.c_str() + i * 2, "%2x", &v) != 1) return false;
    out[i] = (u8)v;
  }
  return true;
}

int run_server(const Args& a) {
  NetAddress local{};
  if (!parse_address(a.listen, &local)) return usage();
  Probe p;
  p.rate = a.rate;
  if (!p.open(&local)) {
    fprintf(stderr, "net_probe: cannot open UDP %s\n", a.listen);
    return 1;
  }
  const bool rtc = strcmp(a.carrier, "rtc") == 0;
  tlstest::make_p256_identity(&p.id, &p.rng);
  p.config.quic.tls.cert_chain = p.id.entries.data();
  p.config.quic.tls.cert_count = (u32)p.id.entries.size();
  p.config.quic.tls.ecdsa_key = p.id.p256;
  crypto_rng_fill(&p.rng, p.config.token_key, 32);
  const u64 unix_now = (u64)time(nullptr);
  u8 token[NET_CONNECT_TOKEN_SIZE], session_key[32];
  net_connect_token_write(p.config.token_key, kProtocol, 1, "net_probe", 9, unix_now + 3600, &p.rng, token,
                          session_key);
  SignalFiles signal;
  TcpListener* tcp = nullptr;
  if (rtc) {
    if (!signal.open(a.signal_dir, true)) {
      fprintf(stderr, "net_probe: cannot use the signalling folder %s (it must be ours, writable by us only)\n",
              a.signal_dir);
      return 1;
    }
    if (!p.open_ice(1)) {
      fprintf(stderr, "net_probe: cannot start ICE on %s\n", a.listen);
      return 1;
    }
    signal.say("token " + hex_of(token, NET_CONNECT_TOKEN_SIZE));
    net_endpoint_listen(&p.ep, &p.config, tlstest::heap(), &p.ice_io, nullptr, clock_us(), unix_now);
    p.live = true;
    printf("listening on %s (ICE), lines in %s\n", a.listen, a.signal_dir);
  } else {
    if (!write_token_file(a.token_out, token, p.id.digest, session_key)) {
      fprintf(stderr, "net_probe: cannot write %s\n", a.token_out);
      return 1;
    }
    p.config.sessions_may_move = 1;
    net_endpoint_listen(&p.ep, &p.config, tlstest::heap(), &p.io, nullptr, clock_us(), unix_now);
    p.live = true;
    tcp = os_tcp_listen_plain(host_of(a.listen).c_str(), local.port);
    if (tcp) net_endpoint_set_tcp_listener(&p.ep, tcp);
    printf("listening on %s (UDP%s), token in %s\n", a.listen, tcp ? " and WebSocket over TCP" : "", a.token_out);
  }
  fflush(stdout);
  Counts counts[256] = {};
  const u64 start = clock_us();
  u64 next_report = start + 1000000;
  for (;;) {
    const u64 now = p.turn();
    if (rtc) {
      for (const std::string& line : signal.exchange(&p)) {
        NetRtcOffer offer;
        if (line.rfind("rtc ", 0) != 0 || !net_rtc_parse_offer(line.data(), (u32)line.size(), &offer)) continue;
        offer.address = p.peer_address;
        if (net_endpoint_rtc_offer(&p.ep, &offer) == NET_SESSION_NONE) {
          printf("offer refused: %s\n", line.c_str());
          continue;
        }
        char answer[NET_RTC_LINE_MIN];
        const u32 n = net_rtc_make_offer(net_rtc_answer_role(offer.role), NET_RTC_SCTP_PORT, NET_RTC_MAX_MESSAGE,
                                         net_endpoint_rtc_fingerprint(&p.ep), answer, sizeof answer);
        signal.say(std::string(answer, n));
      }
    }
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
      if (tcp) {
        net_endpoint_set_tcp_listener(&p.ep, nullptr);
        os_tcp_listener_close(tcp);
      }
      return 0;
    }
  }
}

// The joining side of --carrier rtc: waits for the server's token line, connects, writes its ICE
// lines and rtc offer, and takes the server's answer.
// Closes the session with "done" and runs the endpoint for up to 2 s until it is closed: the
// GOODBYE goes out behind the queued lane bytes.
void close_and_drain(Probe* p, u32 id, u64 now) {
  net_session_close(&p->ep, id, "done");
  const u64 end = now + 2000000;
  for (NetSession* c = net_session_get(&p->ep, id); c && c->state != NET_SESSION_CLOSED && clock_us() < end;
       c = net_session_get(&p->ep, id)) {
    net_endpoint_flush(&p->ep, p->turn());
  }
}

// Prints each report the server sent (messages and bytes per second) with the session's own round
// trip and loss.
void print_reports(NetEndpoint* ep, u32 id) {
  NetMessage m;
  while (net_endpoint_poll_message(ep, &m)) {
    if (m.lane != kReportLane || m.length != 24) continue;
    u64 r[3];
    memcpy(r, m.bytes, sizeof r);
    NetSessionStats st{};
    net_session_stats(ep, id, &st);
    printf("rtt %.2f ms, loss %.2f %%, reliable %llu msg/s, unreliable %llu msg/s, %.1f MB/s\n",
           st.smoothed_rtt / 1000.0, st.outbound_loss / 10000.0, (unsigned long long)r[0],
           (unsigned long long)r[1], r[2] / 1e6);
    fflush(stdout);
  }
}

int run_rtc_client(const Args& a) {
  NetAddress local{};
  if (!parse_address(a.connect, &local)) return usage();
  Probe p;
  p.rate = a.rate;
  SignalFiles signal;
  if (!signal.open(a.signal_dir, false)) {
    fprintf(stderr, "net_probe: cannot use the signalling folder %s\n", a.signal_dir);
    return 1;
  }
  if (!p.open(&local) || !p.open_ice(0)) {
    fprintf(stderr, "net_probe: cannot start ICE on %s\n", a.connect);
    return 1;
  }
  u32 id = NET_SESSION_NONE;
  u8 chunk[kChunk], small[64];
  memset(chunk, 0x5A, sizeof chunk);
  memset(small, 0xA5, sizeof small);
  const u64 start = clock_us();
  int result = 0;
  bool answered = false;
  for (bool running = true; running;) {
    const u64 now = p.turn();
    for (const std::string& line : signal.exchange(&p)) {
      u8 token[NET_CONNECT_TOKEN_SIZE];
      if (!p.live && line.rfind("token ", 0) == 0 && unhex(line.substr(6), token, sizeof token)) {
        id = net_endpoint_connect_rtc(&p.ep, &p.config, tlstest::heap(), &p.ice_io, nullptr, token, sizeof token, now,
                                      (u64)time(nullptr));
        p.live = true;
        char offer[NET_RTC_LINE_MIN];
        const u32 n = net_rtc_make_offer(NET_RTC_ROLE_ACTPASS, NET_RTC_SCTP_PORT, NET_RTC_MAX_MESSAGE,
                                         net_endpoint_rtc_fingerprint(&p.ep), offer, sizeof offer);
        signal.say(std::string(offer, n));
        continue;
      }
      NetRtcOffer answer;
      if (p.live && !answered && line.rfind("rtc ", 0) == 0 &&
          net_rtc_parse_offer(line.data(), (u32)line.size(), &answer)) {
        answer.address = p.peer_address;
        answered = true;
        net_endpoint_rtc_answer(&p.ep, &answer);
      }
    }
    if (!p.live) {
      if (a.seconds && now - start >= (u64)a.seconds * 1000000) return 1;
      continue;
    }
    NetEvent e;
    while (net_endpoint_poll_event(&p.ep, &e)) {
      if (e.type == NET_EVENT_CONNECTED) {
        IcePeerInfo info{};
        ice_agent_peer_info(net_ice_agent(&p.ice), p.ice_peer, &info);
        printf("connected over rtc (ICE path kind %u, rtt %u us)\n", info.path, info.rtt_us);
      }
      if (e.type == NET_EVENT_CLOSED) {
        printf("closed: %u %.*s\n", e.code, (int)e.reason_length, (const char*)e.reason);
        running = false;
        result = e.code == 0 ? 0 : 1;
      }
    }
    print_reports(&p.ep, id);
    NetSession* s = running ? net_session_get(&p.ep, id) : nullptr;
    if (s && s->state == NET_SESSION_ESTABLISHED && s->rtc) {
      // Reliable messages wait in the association and the carrier's pending queue: keep that much
      // queued there.
      for (u32 i = 0; i < a.unreliable; i++) net_session_send(&p.ep, id, 1, small, sizeof small, 0);
      while (s->rtc->pending_bytes + (s->rtc->sctp ? sctp_buffered_bytes(s->rtc->sctp) : 0) < kQueued &&
             net_session_send(&p.ep, id, 0, chunk, kChunk, 1)) {
      }
    }
    net_endpoint_flush(&p.ep, now);
    if (a.seconds && now - start >= (u64)a.seconds * 1000000 && s) {
      close_and_drain(&p, id, now);
      break;
    }
  }
  net_endpoint_free(&p.ep);
  p.live = false;
  return result;
}

int run_client(const Args& a) {
  NetAddress server{};
  if (!parse_address(a.connect, &server)) return usage();
  const bool webtransport = strcmp(a.carrier, "webtransport") == 0;
  const bool websocket = strcmp(a.carrier, "websocket") == 0;
  const bool udp = strcmp(a.carrier, "udp") == 0;
  if (!webtransport && !websocket && !udp && strcmp(a.carrier, "quic") != 0) return usage();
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
  p.rate = a.rate;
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
  if (udp)
    net_endpoint_connect_udp(&p.ep, &p.config, tlstest::heap(), &p.io, simulated ? &sim : nullptr, &server, file,
                             NET_CONNECT_TOKEN_SIZE, file + NET_CONNECT_TOKEN_SIZE + 32, clock_us(),
                             (u64)time(nullptr));
  else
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
    print_reports(&p.ep, id);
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
      close_and_drain(&p, id, now);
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
    else if (k == "--signal-dir") a.signal_dir = v;
    else if (k == "--seconds") a.seconds = (u32)strtoul(v, nullptr, 10);
    else if (k == "--unreliable") a.unreliable = (u32)strtoul(v, nullptr, 10);
    else if (k == "--rate") a.rate = (u32)strtoul(v, nullptr, 10);
    else return usage();
  }
  if (strcmp(a.carrier, "rtc") == 0) {
    if (!a.signal_dir) return usage();
    if (a.listen && !a.connect) return run_server(a);
    if (a.connect && !a.listen) return run_rtc_client(a);
    return usage();
  }
  if (a.listen && a.token_out && !a.connect) return run_server(a);
  if (a.connect && a.token && !a.listen) return run_client(a);
  return usage();
}
