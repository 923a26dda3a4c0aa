// The runtime's ICE ways in: STUN/TURN server URLs, the server list (five servers, replaced
// credentials), signalling lines that do not fit, accept on a client, the login keys, and a
// dedicated server and a client joining through ICE peers whose lines are carried in-process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_ice_servers.h"
#include "engine/netcode/net_identity.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_runtime_internal.h"
#include "net_test_util.h"

namespace {

TEST(NetIceServers, UrlForms) {
  struct Case {
    const char* url;
    bool ok;
    u32 kind, transport, port;
    const char* host;
  };
  const Case cases[] = {
      {"turns:192.0.2.10:443?transport=tcp", true, ICE_SERVER_TURN, ICE_TRANSPORT_TLS, 443, "192.0.2.10"},
      {"turn:[2001:db8::1]:3479", true, ICE_SERVER_TURN, ICE_TRANSPORT_UDP, 3479, "2001:db8::1"},
      {"turn:relay.example:3478?transport=tcp", true, ICE_SERVER_TURN, ICE_TRANSPORT_TCP, 3478, "relay.example"},
      {"turn:relay.example?transport=udp", true, ICE_SERVER_TURN, ICE_TRANSPORT_UDP, 3478, "relay.example"},
      {"stun:stun.example", true, ICE_SERVER_STUN, ICE_TRANSPORT_UDP, 3478, "stun.example"},
      {"turns:relay.example", true, ICE_SERVER_TURN, ICE_TRANSPORT_TLS, 5349, "relay.example"},
      {"stun:192.0.2.10:65535", true, ICE_SERVER_STUN, ICE_TRANSPORT_UDP, 65535, "192.0.2.10"},
      {"stun:192.0.2.10?transport=tcp", false, 0, 0, 0, nullptr},
      {"turns:192.0.2.10?transport=udp", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10?transport=sctp", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10:0", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10:123456", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10:65536", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10:", false, 0, 0, 0, nullptr},
      {"turn:192.0.2.10:34a", false, 0, 0, 0, nullptr},
      {"turn:[2001:db8::1", false, 0, 0, 0, nullptr},
      {"turn:[2001:db8::1]x", false, 0, 0, 0, nullptr},
      {"turn:", false, 0, 0, 0, nullptr},
      {"http://192.0.2.10", false, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    NetIceUrl u;
    ASSERT_EQ(netcode_parse_ice_url(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.kind, c.kind) << c.url;
    EXPECT_EQ(u.transport, c.transport) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(std::string(u.host, u.host_len), c.host) << c.url;
  }
  std::string long_host = "stun:" + std::string(254, 'a');
  NetIceUrl u;
  EXPECT_FALSE(netcode_parse_ice_url(long_host.c_str(), &u));
  long_host.pop_back();
  EXPECT_TRUE(netcode_parse_ice_url(long_host.c_str(), &u));
}

struct Game {
  NetTestTypes types;
  NetComponentDesc* pos;
  Game() {
    pos = types.desc("IcePos", 0x9201, "iii", 3);
    types.type("piece", {pos});
  }
};

struct Session {
  CountingHeap heap;
  Game g;
  std::vector<EcsWorld*> worlds;
  std::vector<NetcodeRuntime*> runtimes;
  EcsWorld* world() {
    worlds.push_back(ecs_world_create());
    return worlds.back();
  }
  ~Session() {
    for (NetcodeRuntime* rt : runtimes) netcode_close(rt);
    for (EcsWorld* w : worlds) ecs_world_destroy(w);
  }
  NetcodeDesc desc(u32 role, EcsWorld* w) {
    NetcodeDesc d{};
    d.role = role;
    d.world = w;
    d.registry = g.types.reg();
    d.alloc = &heap.alloc;
    d.protocol_id = 0x51585255ull;
    d.server_desc.max_ghosts = 64;
    d.server_desc.max_connections = 4;
    return d;
  }
};

TEST(NetIceServers, ServerListCredentialsAndLimits) {
  net_test_enter_lane();
  Session s;
  NetcodeDesc d = s.desc(NETCODE_SERVER, s.world());
  d.server.bind_address = "127.0.0.1";
  NetcodeRuntime* rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  s.runtimes.push_back(rt);
  {
    const char* four[] = {"stun:127.0.0.1:3478", nullptr, nullptr,  "turn:127.0.0.1:3478", "u1", "p1",
                          "turns:127.0.0.1:443?transport=tcp", "u1", "p1", "not-a-url", "", ""};
    NetTestLog log;
    EXPECT_FALSE(netcode_set_ice_servers(rt, four, 12));
    EXPECT_TRUE(log.has("netcode: 'not-a-url' is not a stun:, turn: or turns: URL"));
    ASSERT_EQ(rt->ice_state->server_count, 3u);
  }
  const char* more[] = {"turn:127.0.0.1:3478?transport=tcp", "u", "p", "stun:127.0.0.2", "", ""};
  {
    NetTestLog log;
    EXPECT_FALSE(netcode_set_ice_servers(rt, more, 6));
    EXPECT_TRUE(log.has("netcode: more than 4 ICE servers"));
    EXPECT_EQ(rt->ice_state->server_count, 4u);
  }
  // The same URL with a new password replaces the credential in place (cut at 256 characters).
  std::string long_password(300, 'x');
  const char* again[] = {"turn:127.0.0.1:3478", "u2", long_password.c_str()};
  EXPECT_TRUE(netcode_set_ice_servers(rt, again, 3));
  EXPECT_EQ(rt->ice_state->server_count, 4u);
  const NetIceServer* turn = &rt->ice_state->servers[1];
  EXPECT_STREQ(turn->username, "u2");
  EXPECT_EQ(strlen(turn->credential), 256u);
  EXPECT_EQ(turn->given, 0u);  // no ICE endpoint yet
  EXPECT_EQ(turn->address_count, 1u);
  // Accept and the signal lines need the server's ICE endpoint.
  NetTestLog log;
  EXPECT_EQ(netcode_ice_accept(rt), NETCODE_NONE);
  EXPECT_TRUE(log.has("netcode_ice_accept: no ICE endpoint"));
  char line[64];
  EXPECT_EQ(netcode_ice_poll_signal(rt, nullptr, line, sizeof line), 0u);
  EXPECT_FALSE(netcode_ice_add_signal(rt, 0, "end-of-candidates", 17));
}

TEST(NetIceServers, IdentityKeysNeedTheBlockAndAnRs256Key) {
  net_test_enter_lane();
  Session s;
  NetcodeDesc d = s.desc(NETCODE_SERVER, s.world());
  d.server.bind_address = "127.0.0.1";
  NetcodeRuntime* plain = netcode_init(&d);
  ASSERT_NE(plain, nullptr);
  s.runtimes.push_back(plain);
  const char* jwks =
      "{\"keys\":[{\"kty\":\"RSA\",\"use\":\"sig\",\"alg\":\"RS256\",\"kid\":\"k1\",\"e\":\"AQAB\",\"n\":"
      "\"qWyxtvZxorCxbGbr3VPGaHkZvnQwE_E2bfAFW7z6HQVQagLoPOeibDjLTZRQRAN94cHRe4wfWbYaZAf9IRqLNXiTlgbRPD4ng38m"
      "3jPjv-jhArGiZpfEdrHfiq0eCOg1WjW3b_iSa0imwGwspWyyTU8jxgETQ_w5kjBGv8T6N488Y6k64sJIu6i8NaiuDZsLuIwH_yjV"
      "N_qLdZcI5Zx6A_46pEqx6IzowphKwEseonT8bWEKMfXk7EQadBVpjv3GZMOp4dImbu189ppdWM-HL3wOmgaGQlVchw3j1gboSgPe"
      "XEPdODPryT3eKBE-MVWJXmaKidEPOpkkN4zcrxLvow\"}]}";
  NetcodeIdentityKeysDesc kd{"https://rooms.example", "ABCDEF12", jwks, (u32)strlen(jwks), "host-1", "Ann"};
  {
    NetTestLog log;
    EXPECT_FALSE(netcode_identity_keys(plain, &kd));
    EXPECT_TRUE(log.has("netcode_identity_keys: this server was not created with require_identity"));
  }
  d.server.require_identity = 1;
  NetcodeRuntime* rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  s.runtimes.push_back(rt);
  NetcodeIdentityKeysDesc missing = kd;
  missing.audience = "";
  const char* hmac = "{\"keys\":[{\"kty\":\"oct\",\"k\":\"AAAA\",\"alg\":\"HS256\"}]}";
  NetcodeIdentityKeysDesc no_rsa = kd;
  no_rsa.jwks = hmac;
  no_rsa.jwks_len = (u32)strlen(hmac);
  {
    NetTestLog log;
    EXPECT_FALSE(netcode_identity_keys(rt, &missing));
    EXPECT_TRUE(log.has("netcode_identity_keys: issuer, audience and jwks are required"));
    EXPECT_FALSE(netcode_identity_keys(rt, &no_rsa));
    EXPECT_TRUE(log.has("netcode_identity_keys: the JWKS has no RS256 signing key"));
    EXPECT_EQ(rt->server->identity, nullptr);  // nothing required before keys stand
  }
  NetTestLog log;
  ASSERT_TRUE(netcode_identity_keys(rt, &kd));
  EXPECT_TRUE(log.has("netcode: 1 identity key(s) of https://rooms.example for ABCDEF12"));
  ASSERT_NE(rt->server->identity, nullptr);
  EXPECT_STREQ(rt->server->identity->audience, "ABCDEF12");
  // Installing again replaces the keys; the digest texts follow the certificate once it stands.
  NetcodeIdentityKeysDesc other = kd;
  other.audience = "00000000";
  ASSERT_TRUE(netcode_identity_keys(rt, &other));
  EXPECT_STREQ(rt->server->identity->audience, "00000000");
  for (u32 i = 0; i < 50 && !rt->listening; ++i) netcode_frame(rt, 1.0f / 60.0f);
  ASSERT_EQ(rt->listening, 1u);
  ASSERT_EQ(rt->identity_block->identity.digest_count, 1u);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 7;
  u32 n = netcode_make_ticket(rt, &td, ticket, sizeof ticket);
  char hex[65];
  ASSERT_EQ(netcode_ticket_digest_hex(ticket, n, hex, sizeof hex), 64u);
  EXPECT_STREQ(rt->identity_block->identity.digests[0], hex);
  EXPECT_GT(rt->identity_block->identity.now, 1700000000);
}

TEST(NetIceServers, SignalLinesThatDoNotFitAndNamesThatNeverResolve) {
  net_test_enter_lane();
  Session s;
  NetcodeDesc d = s.desc(NETCODE_SERVER, s.world());
  d.server.bind_address = "127.0.0.1";
  d.server.ice_peers = 1;
  NetcodeRuntime* rt = netcode_init(&d);
  ASSERT_NE(rt, nullptr);
  s.runtimes.push_back(rt);
  for (u32 i = 0; i < 50 && !rt->listening; ++i) netcode_frame(rt, 1.0f / 60.0f);
  ASSERT_TRUE(netcode_ice_ready(rt));
  u32 peer = netcode_ice_accept(rt);
  ASSERT_NE(peer, NETCODE_NONE);
  EXPECT_EQ(netcode_ice_accept(rt), NETCODE_NONE);  // one slot only
  char big[512];
  while (netcode_ice_poll_signal(rt, nullptr, big, sizeof big)) {
  }
  std::string fits(63, 'a'), too_long(64, 'b');
  net_ice_queue_signal(&rt->ice_state->ice, peer, fits.c_str());
  char line[64];
  u32 got_peer = NETCODE_NONE;
  EXPECT_EQ(netcode_ice_poll_signal(rt, &got_peer, line, sizeof line), 63u);
  EXPECT_EQ(got_peer, peer);
  EXPECT_EQ(fits, line);
  {
    NetTestLog log;
    net_ice_queue_signal(&rt->ice_state->ice, peer, too_long.c_str());
    EXPECT_EQ(netcode_ice_poll_signal(rt, nullptr, line, sizeof line), 0u);
    EXPECT_TRUE(log.has("netcode_ice_poll_signal: a 64 byte line does not fit in 64"));
  }
  // Remote lines over the ICE line limit, and rtc lines that do not parse, are refused.
  std::string over(NET_ICE_LINE_MAX + 1, 'c');
  EXPECT_FALSE(netcode_ice_add_signal(rt, peer, over.c_str(), (u32)over.size()));
  EXPECT_FALSE(netcode_ice_add_signal(rt, peer, "rtc nonsense", 12));
  EXPECT_FALSE(netcode_ice_add_signal(rt, peer + 1000, "end-of-candidates", 17));
  // A server name that does not resolve holds the end of gathering until its lookup fails. The
  // lookup can fail before the call returns, so the log is watched from before it.
  NetTestLog log;
  const char* never[] = {"stun:never-resolves.invalid", nullptr, nullptr};
  EXPECT_TRUE(netcode_set_ice_servers(rt, never, 3));
  NetIceServer* e = &rt->ice_state->servers[0];
  if (e->lookup) {
    EXPECT_EQ(e->holding, 1u);
    EXPECT_FALSE(ice_agent_gathering_done(rt->ice_state->ice.agent));
  }
  for (u32 i = 0; i < 20000 && e->lookup; ++i) {
    netcode_frame(rt, 1.0f / 60.0f);
    usleep(1000);
  }
  EXPECT_EQ(e->lookup, nullptr);
  EXPECT_EQ(e->holding, 0u);
  EXPECT_EQ(e->address_count, 0u);
  EXPECT_TRUE(log.has("netcode: ICE server 'never-resolves.invalid' did not resolve"));
}

// Carries every waiting line of one side to the other; returns how many moved.
u32 carry(NetcodeRuntime* from, NetcodeRuntime* to, u32 to_peer, std::vector<std::string>* seen) {
  char line[NET_ICE_LINE_MAX + 1];
  u32 peer = 0, moved = 0;
  while (u32 n = netcode_ice_poll_signal(from, &peer, line, sizeof line)) {
    if (seen) seen->push_back(line);
    EXPECT_TRUE(netcode_ice_add_signal(to, to_peer, line, n)) << line;
    moved++;
  }
  return moved;
}

TEST(NetIceServers, ClientJoinsThroughAnIcePeer) {
  net_test_enter_lane();
  for (u32 rtc : {0u, 1u}) {
    Session s;
    EcsWorld* sw = s.world();
    EcsWorld* cw = s.world();
    NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
    d.server.bind_address = "127.0.0.1";
    d.server.ice_peers = 2;
    NetcodeRuntime* server = netcode_init(&d);
    ASSERT_NE(server, nullptr);
    s.runtimes.push_back(server);
    {
      NetTestLog log;
      for (u32 i = 0; i < 50 && !server->listening; ++i) netcode_frame(server, 1.0f / 60.0f);
      EXPECT_TRUE(log.has("netcode: ICE on udp "));
    }
    ASSERT_EQ(server->listening, 1u);
    u32 peer = netcode_ice_accept(server);
    ASSERT_NE(peer, NETCODE_NONE);
    u8 ticket[NETCODE_TICKET_MAX];
    NetcodeTicketDesc td{};
    td.client_id = 77;
    u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
    ASSERT_GT(n, 0u);
    NetcodeDesc cd = s.desc(NETCODE_CLIENT, cw);
    cd.client.ticket = ticket;
    cd.client.ticket_len = n;
    cd.client.ice = 1;
    cd.client.rtc = rtc;
    NetcodeRuntime* client = netcode_init(&cd);
    ASSERT_NE(client, nullptr);
    s.runtimes.push_back(client);
    std::vector<std::string> to_server, to_client;
    for (u32 i = 0; i < 20000 && netcode_state(client) != NETCODE_RUNNING; ++i) {
      netcode_frame(server, 1.0f / 60.0f);
      netcode_frame(client, 1.0f / 60.0f);
      carry(client, server, peer, &to_server);
      carry(server, client, NETCODE_NONE, &to_client);
    }
    ASSERT_EQ(netcode_state(client), (u32)NETCODE_RUNNING) << rtc;
    EXPECT_TRUE(netcode_ice_joined(client));
    EXPECT_FALSE(netcode_ice_joined(server));  // it serves its peers, it joined none
    // The path is selected once the controlling side nominates its pair (the session may already run).
    IcePeerInfo info;
    for (u32 i = 0; i < 5000 && !netcode_ice_peer_info(client, NETCODE_NONE, &info); ++i) {
      netcode_frame(server, 1.0f / 60.0f);
      netcode_frame(client, 1.0f / 60.0f);
      carry(client, server, peer, &to_server);
      carry(server, client, NETCODE_NONE, &to_client);
      usleep(1000);
    }
    ASSERT_TRUE(netcode_ice_peer_info(client, NETCODE_NONE, &info));
    IcePeerInfo host_side;
    EXPECT_TRUE(netcode_ice_peer_info(server, peer, &host_side));
    EXPECT_EQ(info.path, ICE_PATH_DIRECT);
    bool offer = false, answer = false;
    for (const std::string& l : to_server) offer |= l.rfind("rtc ", 0) == 0;
    for (const std::string& l : to_client) answer |= l.rfind("rtc ", 0) == 0;
    EXPECT_EQ(offer, rtc != 0);
    EXPECT_EQ(answer, rtc != 0);
    NetcodeStats cs;
    netcode_stats(&cs, client);
    EXPECT_EQ(cs.carrier, rtc ? (u32)NET_KIND_RTC : (u32)NET_KIND_QUIC);
    for (u32 i = 0; i < 2000 && server->connection_count == 0; ++i) {
      netcode_frame(server, 1.0f / 60.0f);
      netcode_frame(client, 1.0f / 60.0f);
    }
    EXPECT_EQ(server->connection_count, 1u);
  }
}

// A join over ICE stays on the ICE path: while the peer path is slow to come (here: no signalling
// line is carried, and the WebSocket fall-back delay is 1 ms), the joiner does not turn to the
// ticket's WebSocket port at the ticket's host text. That text is no address of the host (a room's
// host names none, so it reads 127.0.0.1): a fall-back there reaches whatever listens on the
// joiner's own machine, or, on one machine, the host around ICE. Once the lines flow, the joiner
// connects over QUIC on the ICE path.
TEST(NetIceServers, AnIceJoinDoesNotFallBackToTheTicketsWebSocket) {
  net_test_enter_lane();
  Session s;
  EcsWorld* sw = s.world();
  EcsWorld* cw = s.world();
  NetcodeDesc d = s.desc(NETCODE_SERVER, sw);
  d.server.bind_address = "127.0.0.1";
  d.server.websocket_port = (u16)(20000 + getpid() % 20000);  // a free one when taken
  d.server.ice_peers = 1;
  NetcodeRuntime* server = netcode_init(&d);
  ASSERT_NE(server, nullptr);
  s.runtimes.push_back(server);
  for (u32 i = 0; i < 50 && !server->listening; ++i) netcode_frame(server, 1.0f / 60.0f);
  ASSERT_EQ(server->listening, 1u);
  u32 peer = netcode_ice_accept(server);
  ASSERT_NE(peer, NETCODE_NONE);
  u8 ticket[NETCODE_TICKET_MAX];
  NetcodeTicketDesc td{};
  td.client_id = 78;
  u32 n = netcode_make_ticket(server, &td, ticket, sizeof ticket);
  ASSERT_GT(n, 0u);
  NetJoinTicket parsed;
  ASSERT_TRUE(netcode_ticket_parse(ticket, n, &parsed));
  ASSERT_NE(parsed.tcp_port, 0u);  // the ticket names a WebSocket port on 127.0.0.1
  NetcodeDesc cd = s.desc(NETCODE_CLIENT, cw);
  cd.client.ticket = ticket;
  cd.client.ticket_len = n;
  cd.client.ice = 1;
  cd.client.fallback_delay_ms = 1;
  NetcodeRuntime* client = netcode_init(&cd);
  ASSERT_NE(client, nullptr);
  s.runtimes.push_back(client);
  // Frames with the lines held back: a WebSocket on loopback would open within a few.
  for (u32 i = 0; i < 300 && netcode_state(client) != NETCODE_RUNNING; ++i) {
    netcode_frame(server, 1.0f / 60.0f);
    netcode_frame(client, 1.0f / 60.0f);
    usleep(1000);
  }
  EXPECT_NE(netcode_state(client), (u32)NETCODE_RUNNING);
  EXPECT_EQ(server->connection_count, 0u);
  for (u32 i = 0; i < 20000 && netcode_state(client) != NETCODE_RUNNING; ++i) {
    netcode_frame(server, 1.0f / 60.0f);
    netcode_frame(client, 1.0f / 60.0f);
    carry(client, server, peer, nullptr);
    carry(server, client, NETCODE_NONE, nullptr);
  }
  ASSERT_EQ(netcode_state(client), (u32)NETCODE_RUNNING);
  NetcodeStats cs;
  netcode_stats(&cs, client);
  EXPECT_EQ(cs.carrier, (u32)NET_KIND_QUIC);
}

}  // namespace
