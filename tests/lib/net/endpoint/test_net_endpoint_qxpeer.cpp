// The endpoint against an independent qx/1 peer written on quic-go (tests/lib/quic/h3/go/qxpeer.go),
// over QUIC ("qx/1") and over WebTransport on /qx, with the peer as client and as server, on
// UDP sockets of 127.0.0.1: HELLO with a token minted here, WELCOME with its client id, reliable
// lanes (small messages in order and one large one), DATAGRAMs (an empty one delivered, lane 16
// dropped), QUALITY, PING/PONG both ways, GOODBYE codes, and a lane 16 stream refused.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "endpoint_test_util.h"
#include "lib/quic/conn/quic_udp_harness.h"

using namespace eptest;

namespace {

std::string hex(const u8* bytes, u32 n) {
  std::string s;
  char b[3];
  for (u32 i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

std::string hex64(u64 v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// Builds the quic-go qx/1 peer (Debian's golang-go and golang-github-lucas-clemente-quic-go-dev,
// GOPATH mode) once: the program is kept in /tmp while it is newer than its source (linking it
// takes seconds), replaced atomically so that tests running at once share it. Empty when Go or
// quic-go is missing.
std::string build_qxpeer(const std::string& dir) {
  const std::string src = std::string(QX_SOURCE_DIR) + "/tests/lib/quic/h3/go/qxpeer.go";
  const std::string kept = "/tmp/qx_qxpeer_" + std::to_string(getuid());
  struct stat a, b;
  if (stat(src.c_str(), &a) == 0 && stat(kept.c_str(), &b) == 0 && b.st_mtime > a.st_mtime) return kept;
  const std::string cmd = "cd " + dir + " && cp " + src + " . && GO111MODULE=off GOPATH=/usr/share/gocode " +
                          "GOCACHE=/tmp/qx_h3_gocache go build -o qxpeer qxpeer.go > build.log 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  if (rename((dir + "/qxpeer").c_str(), kept.c_str()) != 0) return dir + "/qxpeer";
  return kept;
}

bool has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// One of our endpoints on a UDP socket of 127.0.0.1, driven at the wall clock.
struct Ours {
  World w;
  NetSocket* socket = nullptr;
  NetDatagramIo io{};
  NetPoller* poller = nullptr;
  Side* side = nullptr;
  std::string dir = quictest::temp_dir();
  Ours() {
    NetSocketDesc desc{};
    os_addr_parse("127.0.0.1", 0, &desc.local);
    EXPECT_EQ(net_udp_socket_open(&socket, &desc, tlstest::heap(), &io), 1);
    poller = os_net_poller_create(tlstest::heap());
    os_net_poller_add(poller, socket);
    w.now = quictest::wall_us();
    w.server_config.report_interval_ms = 50;
    w.client_config.report_interval_ms = 50;
  }
  ~Ours() {
    if (w.server.live) net_endpoint_free(&w.server.ep);
    for (auto& c : w.clients)
      if (c->live) net_endpoint_free(&c->ep);
    w.server.live = false;
    for (auto& c : w.clients) c->live = false;
    os_net_poller_remove(poller, socket);
    os_net_poller_destroy(poller);
    net_udp_socket_close(&socket);
    (void)!system(("rm -rf " + dir).c_str());
  }
  // The clock as the endpoint is made: building the Go peer (a cold Go cache takes seconds) lies
  // between the fixture's start and these calls, and an endpoint made at a time long past would see
  // its handshake timers run out at its first tick.
  void catch_up_clock() {
    const u64 t = quictest::wall_us();
    w.now = t > w.now ? t : w.now;
  }
  void listen() {
    catch_up_clock();
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    side = &w.server;
  }
  void connect(u16 port, const u8 digest[32], u32 webtransport, const std::vector<u8>& tok) {
    w.clients.push_back(std::make_unique<Side>());
    side = w.clients.back().get();
    NetEndpointConfig cfg = w.client_config;
    memcpy(cfg.quic.tls.pinned_digests[0], digest, 32);
    cfg.webtransport = webtransport;
    NetAddress to = loop_addr(port);
    catch_up_clock();
    net_endpoint_connect_quic(&side->ep, &cfg, tlstest::heap(), &io, nullptr, &to, tok.data(), (u32)tok.size(), w.now,
                              kUnixStart);
    side->live = true;
  }
  // The peer as client of our server, presenting `tok` with game version `game`.
  std::vector<std::string> peer_client_args(const std::string& peer, const char* carrier, const std::vector<u8>& tok,
                                            const char* game) {
    return {peer, "client", carrier, std::to_string(io.local_address.port), hex(tok.data(), (u32)tok.size()), game,
            hex64(w.server_config.rpc_hash), hex64(w.server_config.schema_hash)};
  }
  // The peer as server: it checks HELLO against our versions (game version `game`) and opens
  // tokens with our token key at our Unix time.
  std::vector<std::string> peer_server_args(const std::string& peer, const char* carrier, const char* game) {
    return {peer,
            "server",
            carrier,
            hex(token_key(), 32),
            hex64(kProtocol),
            std::to_string(kUnixStart),
            game,
            hex64(w.server_config.rpc_hash),
            hex64(w.server_config.schema_hash)};
  }
  // Waits for the peer server's "READY <port> <certificate digest>" and connects to it, pinning
  // that certificate.
  bool connect_to_peer(const std::string& log, u32 webtransport, u64 client_id) {
    unsigned port = 0;
    char digest_hex[65] = {};
    // The peer's start on a loaded machine (its first run after the build above) can take seconds:
    // the bound only stops a peer that never gets ready.
    const u64 end = quictest::wall_us() + 60000000;
    while (port == 0 && quictest::wall_us() < end) {
      sscanf(quictest::read_text(log).c_str(), "READY %u %64s", &port, digest_hex);
      if (port == 0) usleep(10000);
    }
    if (port == 0 || strlen(digest_hex) != 64) return false;
    u8 digest[32];
    for (u32 i = 0; i < 32; i++) digest[i] = (u8)strtoul(std::string(digest_hex + 2 * i, 2).c_str(), nullptr, 16);
    connect((u16)port, digest, webtransport, w.token(client_id, kUnixStart + 3600, "go-player"));
    return true;
  }
  // The bound only stops a test that hangs: a loaded two-core machine may take many seconds over a
  // handshake the Go peer answers late.
  bool run_until(const std::function<bool()>& done, u64 limit_us = 60000000) {
    const u64 end = quictest::wall_us() + limit_us;
    while (!done()) {
      if (quictest::wall_us() > end) return false;
      NetSocket* ready[1];
      os_net_poller_wait(poller, 2000, ready, 1);
      w.step = 0;
      catch_up_clock();
      w.tick();
    }
    return true;
  }
  u32 session() const {
    const NetEvent* e = side->event(NET_EVENT_CONNECTED);
    return e ? e->session : NET_SESSION_NONE;
  }
};

// The peer's fixed script as our side sees it: lane 2 in order, lane 15, the large lane 7
// message, the lane 4 datagram and the empty lane 9 one; nothing on lane 16.
void expect_peer_traffic(const std::vector<Received>& got, bool lossy) {
  std::vector<std::string> lane2;
  bool lane15 = false, big = false, u4 = false, u9 = false;
  for (const Received& r : got) {
    std::string text(r.bytes.begin(), r.bytes.end());
    EXPECT_LT(r.lane, 16u);
    if (r.reliable && r.lane == 2) lane2.push_back(text);
    if (r.reliable && r.lane == 15) lane15 = text == "go-15-0";
    if (r.reliable && r.lane == 7) {
      big = r.bytes.size() == 200000;
      for (u32 i = 0; big && i < r.bytes.size(); i++) big = r.bytes[i] == (u8)(i * 13);
    }
    if (!r.reliable && r.lane == 4) u4 = text == "go-u4";
    if (!r.reliable && r.lane == 9) u9 = r.bytes.empty();
  }
  EXPECT_EQ(lane2, (std::vector<std::string>{"go-2-0", "go-2-1", "go-2-2"}));
  EXPECT_TRUE(lane15);
  EXPECT_TRUE(big);
  // Datagrams may be lost on a lossy path; never more than once.
  EXPECT_TRUE(u4 || lossy);
  EXPECT_TRUE(u9 || lossy);
}

bool peer_traffic_in(const std::vector<Received>& got) {
  u32 n = 0;
  for (const Received& r : got) n += r.reliable ? 1 : 0;
  return n >= 5;
}

// Our half of the script once the session is up: two messages on lane 1, a large one on lane 6,
// a datagram on lane 3, a PING; once the peer's traffic is in, "end" on lane 1.
void run_script(Ours& o, const std::string& log_path, bool lossy = false) {
  const u32 id = o.session();
  ASSERT_NE(id, NET_SESSION_NONE);
  ASSERT_EQ(net_session_send(&o.side->ep, id, 1, "ours-1-0", 8, 1), 1);
  ASSERT_EQ(net_session_send(&o.side->ep, id, 1, "ours-1-1", 8, 1), 1);
  std::vector<u8> big(100000);
  for (u32 i = 0; i < big.size(); i++) big[i] = (u8)(i * 7);
  ASSERT_EQ(net_session_send(&o.side->ep, id, 6, big.data(), (u32)big.size(), 1), 1);
  net_session_send(&o.side->ep, id, 3, "ours-u3", 7, 0);
  u8 ping[8];
  const u64 now = o.w.now;
  memcpy(ping, &now, 8);
  net_session_write(&o.side->ep, net_session_get(&o.side->ep, id), NET_MSG_PING, ping, 8);
  NetSession* s = net_session_get(&o.side->ep, id);
  // Lanes are independent streams: "end" goes out once the peer has everything else.
  ASSERT_TRUE(o.run_until([&] {
    const std::string log = quictest::read_text(log_path);
    return peer_traffic_in(o.side->messages) && s->has_rtt && s->stats.peer_loss != 0 &&
           (lossy || has(log, "UNR 3 ours-u3")) && has(log, "REL 6 big 100000 true") && has(log, "REL 1 ours-1-1") &&
           log.find("QUALITY ") != std::string::npos;
  })) << quictest::read_text(log_path);
  expect_peer_traffic(o.side->messages, lossy);
  // The peer's QUALITY loss of 5000000 is kept as 1000000; its PONG gave a round trip.
  EXPECT_EQ(s->stats.peer_loss, 1000000u);
  EXPECT_EQ(s->stats.peer_rtt, 1234u);
  EXPECT_TRUE(s->has_rtt);
  ASSERT_EQ(net_session_send(&o.side->ep, id, 1, "end", 3, 1), 1);
}

void expect_peer_saw_ours(const std::string& log, bool lossy = false) {
  for (const char* line : {"REL 1 ours-1-0", "REL 1 ours-1-1", "REL 6 big 100000 true", "PING", "PONG", "REL 1 end", "DONE"})
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  EXPECT_TRUE(lossy || has(log, "UNR 3 ours-u3")) << log;
  EXPECT_NE(log.find("QUALITY "), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  // "ours-1-0" comes before "ours-1-1".
  EXPECT_LT(log.find("REL 1 ours-1-0"), log.find("REL 1 ours-1-1"));
}

// Whether the peer saw our close with its code and reason. quic-go drops stream bytes it has not
// yet handed to its reader once the connection closes, so under WebTransport, whose close code
// travels in a capsule on the CONNECT stream just before the QUIC close with 256, the peer may
// see only that QUIC close; the code is then checked on our side alone.
bool peer_saw_close(const std::string& log, const std::string& expect, u32 webtransport) {
  if (log.find(expect) != std::string::npos) return true;
  return webtransport && log.find("CLOSED 256") != std::string::npos;
}

struct Carrier {
  const char* name;
  u32 webtransport;
};
const Carrier kCarriers[] = {{"quic", 0}, {"wt", 1}};

// The peer as client against our server: it is admitted with the token, and its GOODBYE (0,
// "go client done") is reported as a remote close with its code and reason; no slot is left.
// With lossy: 3 % of the datagrams lost each way, reordered and duplicated by our server's
// simulator, so that both QUIC stacks recover each other's losses.
void peer_client_session(const Carrier& carrier, bool lossy) {
  {
    Ours o;
    std::string peer = build_qxpeer(o.dir);
    if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed: " << quictest::read_text(o.dir + "/build.log");
    o.listen();
    if (lossy) {
      NetSim sim{};
      for (NetSimDirection* d : {&sim.up, &sim.down}) {
        d->loss = 30000;
        d->reorder = 20000;
        d->reorder_delay = 2;
        d->duplicate = 10000;
      }
      net_server_set_sim(&o.w.server.ep, &sim);
    }
    std::vector<u8> tok = o.w.token(77, kUnixStart + 3600, "go-player");
    const std::string log = o.dir + "/peer.log";
    quictest::Child child(o.peer_client_args(peer, carrier.name, tok, "7"), log);
    ASSERT_TRUE(o.run_until([&] { return o.session() != NET_SESSION_NONE; })) << quictest::read_text(log);
    const NetEvent* c = o.side->event(NET_EVENT_CONNECTED);
    EXPECT_EQ(c->client_id, 77u);
    EXPECT_EQ(memcmp(c->user_data, "go-player", 10), 0);
    EXPECT_EQ(net_session_get(&o.side->ep, o.session())->kind, carrier.webtransport ? (u32)NET_KIND_WEBTRANSPORT
                                                                                    : (u32)NET_KIND_QUIC);
    run_script(o, log, lossy);
    if (lossy) {
      NetSession* s = net_session_get(&o.side->ep, o.session());
      ASSERT_NE(s->sim, nullptr);
      EXPECT_GT(s->sim->stats[0].lost + s->sim->stats[1].lost, 0u);
    }
    int code = -1;
    ASSERT_TRUE(o.run_until([&] { return o.side->event(NET_EVENT_CLOSED) && (code = child.wait(0)) >= 0; }))
        << quictest::read_text(log);
    const NetEvent* closed = o.side->event(NET_EVENT_CLOSED);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->remote, 1u);
    EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "go client done");
    EXPECT_EQ(code, 0);
    const std::string text = quictest::read_text(log);
    EXPECT_TRUE(has(text, "WELCOME 77")) << text;
    expect_peer_saw_ours(text, lossy);
    EXPECT_TRUE(o.run_until([&] {
      for (u32 i = 0; i < o.side->ep.slot_count; i++)
        if (net_session_at(&o.side->ep, i)->state != NET_SESSION_FREE) return false;
      return true;
    }));
  }
}

TEST(NetEndpointQxPeer, PeerClientAgainstOurServer) {
  for (const Carrier& carrier : kCarriers) {
    SCOPED_TRACE(carrier.name);
    peer_client_session(carrier, false);
  }
}

TEST(NetEndpointQxPeer, PeerClientThroughLoss) {
  for (const Carrier& carrier : kCarriers) {
    SCOPED_TRACE(carrier.name);
    peer_client_session(carrier, true);
  }
}

// Our client against the peer as server: the peer opens our token with the token key and
// answers WELCOME; its GOODBYE (264, "go server done") is our client's remote close.
TEST(NetEndpointQxPeer, OurClientAgainstPeerServer) {
  for (const Carrier& carrier : kCarriers) {
    SCOPED_TRACE(carrier.name);
    Ours o;
    std::string peer = build_qxpeer(o.dir);
    if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed: " << quictest::read_text(o.dir + "/build.log");
    const std::string log = o.dir + "/peer.log";
    quictest::Child child(o.peer_server_args(peer, carrier.name, "7"), log);
    ASSERT_TRUE(o.connect_to_peer(log, carrier.webtransport, 78)) << quictest::read_text(log);
    ASSERT_TRUE(o.run_until([&] { return o.session() != NET_SESSION_NONE; })) << quictest::read_text(log);
    EXPECT_EQ(o.side->event(NET_EVENT_CONNECTED)->client_id, 78u);
    run_script(o, log);
    ASSERT_TRUE(o.run_until([&] { return o.side->event(NET_EVENT_CLOSED) && child.wait(0) >= 0; }))
        << quictest::read_text(log);
    EXPECT_EQ(child.status, 0);
    const NetEvent* closed = o.side->event(NET_EVENT_CLOSED);
    EXPECT_EQ(closed->code, 264u);
    EXPECT_EQ(closed->remote, 1u);
    EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "go server done");
    const std::string text = quictest::read_text(log);
    EXPECT_TRUE(has(text, "HELLO 1 7 " + std::string("1111222233334444 5555666677778888 78 go-player"))) << text;
    if (carrier.webtransport) {
      EXPECT_TRUE(has(text, "CONNECT webtransport-h3 /qx")) << text;
    }
    expect_peer_saw_ours(text);
  }
}

// A lane stream for lane 16 from the peer closes the session with 262 "bad channel"; the peer
// sees the close with that code.
TEST(NetEndpointQxPeer, PeerLaneSixteenIsBadChannel) {
  for (const Carrier& carrier : kCarriers) {
    SCOPED_TRACE(carrier.name);
    Ours o;
    std::string peer = build_qxpeer(o.dir);
    if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed";
    o.listen();
    std::vector<u8> tok = o.w.token(79);
    const std::string log = o.dir + "/peer.log";
    std::vector<std::string> args = o.peer_client_args(peer, carrier.name, tok, "7");
    args.push_back("badlane");
    quictest::Child child(args, log);
    int code = -1;
    ASSERT_TRUE(o.run_until([&] { return o.side->event(NET_EVENT_CLOSED) && (code = child.wait(0)) >= 0; }))
        << quictest::read_text(log);
    const NetEvent* closed = o.side->event(NET_EVENT_CLOSED);
    EXPECT_EQ(closed->code, 262u);
    EXPECT_EQ(closed->remote, 0u);
    // Over QUIC the reason goes out only with the connection close.
    EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length),
              carrier.webtransport ? "bad channel" : "");
    const std::string text = quictest::read_text(log);
    EXPECT_TRUE(peer_saw_close(text, "262 bad channel", carrier.webtransport)) << text;
  }
}

}  // namespace

namespace {

// HELLOs from the peer that our server refuses: each close reaches the peer with its code and
// reason, no session is admitted and no slot stays taken.
TEST(NetEndpointQxPeer, PeerHelloRefusals) {
  struct Case {
    const char* name;
    const char* game;
    u64 expiry;
    u32 flip;  // token byte changed (0: none)
    u32 code;
    const char* expect;
  };
  const Case cases[] = {
      {"game version", "8", kUnixStart + 3600, 0, 257, " 257 game version: server 7, client 8"},
      {"forged token", "7", kUnixStart + 3600, 60, 258, " 258 invalid connect token"},
      {"expired token", "7", kUnixStart, 0, 259, " 259 connect token expired"},
  };
  for (const Carrier& carrier : kCarriers) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(carrier.name) + ": " + k.name);
      Ours o;
      std::string peer = build_qxpeer(o.dir);
      if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed";
      o.listen();
      std::vector<u8> tok = o.w.token(80, k.expiry);
      if (k.flip) tok[k.flip] ^= 1;
      const std::string log = o.dir + "/peer.log";
      quictest::Child child(o.peer_client_args(peer, carrier.name, tok, k.game), log);
      ASSERT_TRUE(o.run_until([&] {
        if (child.wait(0) < 0) return false;
        for (u32 i = 0; i < o.side->ep.slot_count; i++)
          if (net_session_at(&o.side->ep, i)->state != NET_SESSION_FREE) return false;
        return true;
      })) << quictest::read_text(log);
      const std::string text = quictest::read_text(log);
      EXPECT_TRUE(peer_saw_close(text, k.expect, carrier.webtransport)) << text;
      EXPECT_EQ(text.find("WELCOME"), std::string::npos) << text;
      EXPECT_EQ(o.side->event(NET_EVENT_CONNECTED), nullptr);
      ASSERT_NE(o.side->event(NET_EVENT_CLOSED), nullptr);
      EXPECT_EQ(o.side->event(NET_EVENT_CLOSED)->code, k.code);
      EXPECT_EQ(o.side->event(NET_EVENT_CLOSED)->remote, 0u);
    }
  }
}

// The peer as server refusing our client's HELLO with GOODBYE 257: our client reports a remote
// close with that code and reason.
TEST(NetEndpointQxPeer, PeerServerRefusesHello) {
  Ours o;
  std::string peer = build_qxpeer(o.dir);
  if (peer.empty()) GTEST_SKIP() << "Go or quic-go is not installed";
  const std::string log = o.dir + "/peer.log";
  quictest::Child child(o.peer_server_args(peer, "quic", "8"), log);
  ASSERT_TRUE(o.connect_to_peer(log, 0, 81)) << quictest::read_text(log);
  ASSERT_TRUE(o.run_until([&] { return o.side->event(NET_EVENT_CLOSED) && child.wait(0) >= 0; }))
      << quictest::read_text(log);
  const NetEvent* closed = o.side->event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->code, 257u);
  EXPECT_EQ(closed->remote, 1u);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "version mismatch");
  EXPECT_EQ(o.side->event(NET_EVENT_CONNECTED), nullptr);
  EXPECT_NE(quictest::read_text(log).find("REFUSED 257 version mismatch"), std::string::npos);
}

}  // namespace
