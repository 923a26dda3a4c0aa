// The QUIC server with our clients in memory: handshakes with and without Retry, the edge cases
// of Initial handling, tokens, the rate limiter, stateless resets, Version Negotiation, the reply
// queue, fair sending, reaping, and a thousand clients at once.
#include <stdio.h>

#include "lib/algo/algo_random.h"
#include "lib/quic/server/quic_server_test_util.h"
#include "os/core/os_core.h"

namespace {

using namespace servertest;

struct Fixture : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  Identity p256;
  void SetUp() override {
    crypto_rng_init(&rng);
    tlstest::make_p256_identity(&p256, &rng);
  }
};

u32 pop_reply(World& w, u8* buf, u32 cap, NetAddress* to) {
  u32 path;
  return quic_server_send(&w.server, w.now, buf, cap, to, &path);
}

TEST_F(Fixture, HandshakesWithAndWithoutRetryThenStreamsAndReaping) {
  for (u32 mode : {2u, 1u}) {
    World w(p256, mode);
    u32 a = w.add_client(), b = w.add_client();
    ASSERT_TRUE(w.run_until([&] { return w.connected(a) && w.connected(b); })) << "mode " << mode;
    EXPECT_EQ(w.server.connection_count, 2u);
    EXPECT_EQ(w.server.handshakes, 0u);
    EXPECT_EQ(w.server.counters.accepted, 2u);
    EXPECT_EQ(w.server.counters.retries_sent, mode == 1 ? 2u : 0u);
    EXPECT_EQ(w.clients[a].retries_seen, mode == 1 ? 1u : 0u);
    // The server's ids are 4 bytes beginning with its id byte.
    QuicConn* sc = quic_server_find_conn(&w.server, nullptr, 0);
    EXPECT_EQ(sc, nullptr);
    const QuicPeerCid* p = &w.clients[a].conn->peer_cids[w.clients[a].conn->peer_cid_index];
    EXPECT_EQ(p->len, 4u);
    EXPECT_EQ(p->id[0], 0x5A);
    // A stream message each way through the server.
    u64 id;
    ASSERT_TRUE(quic_conn_open_stream(w.clients[a].conn, 1, &id));
    quic_conn_stream_write(w.clients[a].conn, id, "ping", 4, 1);
    QuicConn* server_conn = nullptr;
    ASSERT_TRUE(w.run_until([&] {
      for (u32 i = 0; i < w.server.connection_count; i++) {
        QuicConn* c = w.server.connections[i];
        QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
        if (s && s->highest_received == 4) server_conn = c;
      }
      return server_conn != nullptr;
    }));
    char got[8] = {};
    u32 fin = 0;
    EXPECT_EQ(quic_conn_stream_read(server_conn, id, got, sizeof got, &fin), 4u);
    EXPECT_STREQ(got, "ping");
    // Close from the client; the server drains, reaps and calls the close callback once.
    int closed = 0;
    w.server.close_user = &closed;
    w.server.close_fn = [](void* u, QuicServer*, QuicConn*) { ++*(int*)u; };
    quic_conn_close(w.clients[a].conn, 0, "bye");
    ASSERT_TRUE(w.run_until([&] { return w.server.connection_count == 1; }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(w.server.early_close_logs, 0u);
    // Packets for the reaped connection's ids get a stateless reset carrying the token the
    // connection issued with that id; the client takes it as one.
    QuicConn* cb = w.clients[b].conn;
    std::vector<u8> dead(100, 0x40);
    memcpy(&dead[1], p->id, 4);
    w.now += 1000;
    quic_server_on_datagram(&w.server, w.now, 0, &w.clients[a].addr, dead.data(), (u32)dead.size());
    u8 buf[1500];
    NetAddress to;
    ASSERT_EQ(pop_reply(w, buf, sizeof buf, &to), 43u);
    EXPECT_EQ(memcmp(buf + 27, p->reset_token, 16), 0);
    EXPECT_EQ(buf[0] & 0xC0, 0x40);
    (void)cb;
  }
}

TEST_F(Fixture, InitialSizesShortIdsAndLoad) {
  World w(p256, 0);
  u32 a = w.add_client();
  std::vector<u8> first = w.client_datagram(a);
  ASSERT_EQ(first.size(), 1200u);
  w.to_server_dgram(a, std::vector<u8>(first.begin(), first.end() - 1));  // cut: its length field overruns
  EXPECT_EQ(w.server.counters.unparsable, 1u);
  std::vector<u8> short_initial = long_packet(1, 0, 8, 8, 1199);
  quic_server_on_datagram(&w.server, w.now, 0, &w.clients[a].addr, short_initial.data(), 1199);
  EXPECT_EQ(w.server.connection_count, 0u);
  EXPECT_EQ(w.server.counters.initials_dropped_room_left, 1u);
  w.to_server_dgram(a, first);
  EXPECT_EQ(w.server.connection_count, 1u);
  EXPECT_EQ(w.server.handshakes, 1u);
  // A 7-byte DCID without a token is dropped; 8 bytes would be taken (decryption then fails).
  std::vector<u8> seven = long_packet(1, 0, 7, 0, 1200);
  quic_server_on_datagram(&w.server, w.now, 0, &w.clients[a].addr, seven.data(), 1200);
  EXPECT_EQ(w.server.counters.initials_dropped_room_left, 2u);
  EXPECT_EQ(w.server.connection_count, 1u);
  // 63 more handshakes bring the load to 64: the next fresh Initial gets a Retry.
  for (int i = 0; i < 63; i++) {
    u32 c = w.add_client();
    w.to_server_dgram(c, w.client_datagram(c));
  }
  EXPECT_EQ(w.server.handshakes, 64u);
  u32 late = w.add_client();
  w.to_server_dgram(late, w.client_datagram(late));
  EXPECT_EQ(w.server.connection_count, 64u);
  EXPECT_EQ(w.server.counters.retries_sent, 1u);
  // The connection limit: a full server drops Initials, counted apart.
  World full(p256, 2, 1);
  u32 x = full.add_client(), y = full.add_client();
  full.to_server_dgram(x, full.client_datagram(x));
  full.to_server_dgram(y, full.client_datagram(y));
  EXPECT_EQ(full.server.connection_count, 1u);
  EXPECT_EQ(full.server.counters.initials_dropped_full, 1u);
}

TEST_F(Fixture, RetryTokens) {
  World w(p256);
  NetAddress a = World::client_address(7);
  u8 odcid[20];
  for (int i = 0; i < 20; i++) odcid[i] = (u8)i;
  u8 token[96], out[21];
  u64 t0 = 5000000;
  for (u32 len : {0u, 8u, 20u}) {
    u32 n = quic_retry_token_seal(&w.server, odcid, len, &a, t0, token);
    ASSERT_EQ(n, len + 57);
    ASSERT_TRUE(quic_retry_token_check(&w.server, token, n, &a, t0 + QUIC_RETRY_TOKEN_LIFETIME, out));
    EXPECT_EQ(out[0], len);
    EXPECT_EQ(memcmp(out + 1, odcid, len), 0);
    EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &a, t0 + QUIC_RETRY_TOKEN_LIFETIME + 1, out));
    EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &a, t0 - 1, out));
    NetAddress other = a;
    other.port++;
    EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &other, t0, out));
    other = a;
    other.address[3] ^= 1;
    EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &other, t0, out));
    other = a;
    other.address[8] = 9;  // past the 4 bytes an IPv4 address compares
    EXPECT_TRUE(quic_retry_token_check(&w.server, token, n, &other, t0, out));
    for (u32 i = 0; i < n; i++) {
      token[i] ^= 0x01;
      EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &a, t0, out)) << "byte " << i;
      token[i] ^= 0x01;
    }
    EXPECT_FALSE(quic_retry_token_check(&w.server, token, n - 1, &a, t0, out));
  }
  // Another server's key.
  World other(p256);
  u32 n = quic_retry_token_seal(&other.server, odcid, 8, &a, t0, token);
  EXPECT_FALSE(quic_retry_token_check(&w.server, token, n, &a, t0, out));
  // The plaintext layout.
  u8 plain[64];
  a.port = 0x1234;
  EXPECT_EQ(quic_retry_token_write(odcid, 3, &a, 0x0102030405060708ull, plain), 32u);
  const u8 want[] = {3, 0, 1, 2, 0, 4, 0x12, 0x34, 10, 0, 0, 7};
  EXPECT_EQ(memcmp(plain, want, sizeof want), 0);
  EXPECT_EQ(plain[24], 1);
  EXPECT_EQ(plain[31], 8);
}

TEST_F(Fixture, InvalidTokenInInitialIsDropped) {
  World w(p256, 1);
  u32 a = w.add_client();
  w.to_server_dgram(a, w.client_datagram(a));
  u8 buf[1500];
  NetAddress to;
  u32 n = pop_reply(w, buf, sizeof buf, &to);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[0] & 0xF0, 0xF0);
  // The client takes the Retry; its next Initial carries the token. From another port it fails.
  quic_conn_on_datagram(w.clients[a].conn, w.now, 0, &w.server_addr, buf, n);
  std::vector<u8> second = w.client_datagram(a);
  w.clients[a].addr.port++;
  w.to_server_dgram(a, second);
  EXPECT_EQ(w.server.counters.invalid_tokens, 1u);
  EXPECT_EQ(w.server.connection_count, 0u);
  w.clients[a].addr.port--;
  w.to_server_dgram(a, second);
  EXPECT_EQ(w.server.connection_count, 1u);
  EXPECT_TRUE(w.server.connections[0]->path.validated);
}

TEST_F(Fixture, RateLimiterBurstsAndRefills) {
  World w(p256, 1);
  // Slots are found by a keyed hash: with a random key two of the hosts and ports below share a
  // slot in about one run of fifty. A fixed key under which they do not keeps the counts exact.
  w.server.id_seed = 0x5EED5EED00C0FFEEull;
  u32 a = w.add_client();
  std::vector<u8> first = w.client_datagram(a);
  for (int i = 0; i < 9; i++) w.to_server_dgram(a, first);
  EXPECT_EQ(w.server.counters.retries_sent, 8u);
  EXPECT_EQ(w.server.counters.rate_limited, 1u);
  w.now += 99999;
  w.to_server_dgram(a, first);
  EXPECT_EQ(w.server.counters.retries_sent, 8u);
  w.now += 1;
  w.to_server_dgram(a, first);
  EXPECT_EQ(w.server.counters.retries_sent, 9u);
  // Another port of the same host has its own slot; resets use the host alone.
  NetAddress h = World::client_address(99);
  int ok = 0;
  for (int i = 0; i < 20; i++) {
    h.port = (u16)(1000 + i);
    ok += quic_server_rate_allow(&w.server, &h, 1, w.now);
  }
  EXPECT_EQ(ok, 20);
  ok = 0;
  for (int i = 0; i < 20; i++) {
    h.port = (u16)(1000 + i);
    ok += quic_server_rate_allow(&w.server, &h, 0, w.now);
  }
  EXPECT_EQ(ok, 8);
  // The shared budget: 1024 with ports from many hosts, then one every 125 µs.
  World s(p256);
  ok = 0;
  for (u32 i = 0; i < 1100; i++) {
    NetAddress x = World::client_address(i * 7919);
    ok += quic_server_rate_allow(&s.server, &x, 1, 1000000);
  }
  EXPECT_GE(ok, 1020);
  EXPECT_LE(ok, 1024);
}

TEST_F(Fixture, StatelessResetSizesVersionNegotiationAndReplyQueue) {
  World w(p256);
  NetAddress from = World::client_address(3);
  u8 buf[1500];
  NetAddress to;
  struct Case {
    u32 in, out;
  } cases[] = {{100, 43}, {30, 29}, {23, 22}, {22, 0}};
  for (const Case& c : cases) {
    std::vector<u8> d(c.in, 0x41);
    w.now += 1000000;
    quic_server_on_datagram(&w.server, w.now, 0, &from, d.data(), c.in);
    u32 n = pop_reply(w, buf, sizeof buf, &to);
    EXPECT_EQ(n, c.out) << c.in;
    if (!n) continue;
    u8 mac[32];
    hmac_sha256(w.server.reset_key, 32, &d[1], 4, mac);
    EXPECT_EQ(memcmp(buf + n - 16, mac, 16), 0);
    EXPECT_EQ(buf[0] & 0xC0, 0x40);
  }
  // Version Negotiation for an unknown version in 1200 bytes; nothing for 1199 or for version 0.
  std::vector<u8> v = long_packet(0xFF00001D, 0, 20, 20, 1200);
  quic_server_on_datagram(&w.server, w.now, 0, &from, v.data(), 1200);
  u32 n = pop_reply(w, buf, sizeof buf, &to);
  ASSERT_EQ(n, 1u + 4 + 1 + 20 + 1 + 20 + 8);
  EXPECT_EQ(buf[0] & 0x80, 0x80);
  EXPECT_EQ(memcmp(buf + 1, "\0\0\0\0", 4), 0);
  EXPECT_EQ(buf[6], 0x80);      // DCID = the packet's SCID
  EXPECT_EQ(buf[6 + 21], 0x11);  // SCID = the packet's DCID
  const u8 versions[] = {0, 0, 0, 1, 0x1A, 0x2A, 0x3A, 0x4A};
  EXPECT_EQ(memcmp(buf + n - 8, versions, 8), 0);
  QuicPacketHeader h;
  ASSERT_TRUE(quic_parse_header(buf, n, 4, &h));
  EXPECT_EQ(h.type, (u32)QUIC_PACKET_VERSION_NEGOTIATION);
  quic_server_on_datagram(&w.server, w.now, 0, &from, v.data(), 1199);
  std::vector<u8> vn = long_packet(0, 0, 8, 8, 1200);
  quic_server_on_datagram(&w.server, w.now, 0, &from, vn.data(), 1200);
  EXPECT_EQ(pop_reply(w, buf, sizeof buf, &to), 0u);
  EXPECT_EQ(w.server.counters.unsupported_or_short, 2u);
  // A long header of version 1 for no connection (Handshake type) is dropped without answer.
  std::vector<u8> hs = long_packet(1, 2, 8, 8, 1200);
  quic_server_on_datagram(&w.server, w.now, 0, &from, hs.data(), 1200);
  EXPECT_EQ(w.server.counters.long_without_conn, 1u);
  // A reply too large for the caller's buffer is dropped and the next one returned.
  w.now += 1000000;
  quic_server_on_datagram(&w.server, w.now, 0, &from, v.data(), 1200);
  std::vector<u8> d(30, 0x41);
  quic_server_on_datagram(&w.server, w.now, 0, &from, d.data(), 30);
  EXPECT_EQ(w.server.reply_count, 2u);
  EXPECT_EQ(pop_reply(w, buf, 40, &to), 29u);
  EXPECT_EQ(w.server.reply_count, 0u);
  // The queue holds 64: the 65th reply is counted as queue full. Batch access drains it.
  for (u32 i = 0; i < 65; i++) {
    NetAddress x = World::client_address(1000 + i);
    quic_server_on_datagram(&w.server, w.now, 3, &x, d.data(), 30);
  }
  EXPECT_EQ(w.server.reply_count, 64u);
  EXPECT_EQ(w.server.counters.reply_queue_full, 1u);
  QuicServerReply* r = quic_server_reply_slot(&w.server, 63);
  EXPECT_EQ(r->length, 29u);
  EXPECT_EQ(r->path_id, 3u);
  quic_server_reply_consume(&w.server, 64);
  EXPECT_EQ(w.server.reply_count, 0u);
}

TEST_F(Fixture, SixteenDatagramFairness) {
  World w(p256);
  u32 a = w.add_client(), b = w.add_client();
  ASSERT_TRUE(w.run_until([&] { return w.connected(a) && w.connected(b); }));
  ASSERT_EQ(w.server.connection_count, 2u);
  // Both server connections have a large message to send and an open window.
  static u8 big[200000];
  for (u32 i = 0; i < 2; i++) {
    QuicConn* c = w.server.connections[i];
    c->cc.window = 1u << 30;
    c->cc.algorithm = CONGESTION_RATE;
    c->cc.max_pacing_rate = 0;
    u64 id;
    ASSERT_TRUE(quic_conn_open_stream(c, 0, &id));
    quic_conn_stream_write(c, id, big, sizeof big, 1);
  }
  std::vector<QuicConn*> order;
  u8 buf[1500];
  NetAddress to;
  u32 path;
  for (int i = 0; i < 120; i++) {
    if (!quic_server_send(&w.server, w.now, buf, sizeof buf, &to, &path)) break;
    order.push_back(w.server.last_sender);
  }
  ASSERT_GE(order.size(), 60u);
  u32 run = 1, longest = 1, switches = 0;
  for (size_t i = 1; i < order.size(); i++) {
    run = order[i] == order[i - 1] ? run + 1 : 1;
    switches += order[i] != order[i - 1];
    longest = std::max(longest, run);
  }
  EXPECT_EQ(longest, 16u);
  EXPECT_GE(switches, 3u);
}

TEST_F(Fixture, ThousandClients) {
  World w(p256);
#if defined(__SANITIZE_ADDRESS__)
  const u32 n = 100;  // the sanitizer build is ten times slower
#else
  const u32 n = 1000;
#endif
  u64 start = os_time_ns();
  for (u32 i = 0; i < n; i++) w.add_client();
  u32 done = 0;
  ASSERT_TRUE(w.run_until([&] {
    done = 0;
    for (u32 i = 0; i < n; i++) done += w.connected(i);
    return done == n;
  })) << done << " connected";
  double secs = (double)(os_time_ns() - start) / 1e9;
  printf("%u clients: %.0f handshakes/s (both sides in one thread), %llu datagrams to the server, %llu back, "
         "%llu dropped, %llu Retries under load\n",
         n, n / secs, (unsigned long long)w.to_server, (unsigned long long)w.to_clients,
         (unsigned long long)w.server.counters.dropped, (unsigned long long)w.server.counters.retries_sent);
  EXPECT_EQ(w.server.connection_count, n);
  EXPECT_EQ(w.server.handshakes, 0u);
  // Routing by id alone: every client's current id finds its connection.
  u8 d[64] = {0x40};
  for (u32 i = 0; i < n; i += 97) {
    const QuicPeerCid* p = &w.clients[i].conn->peer_cids[w.clients[i].conn->peer_cid_index];
    memcpy(d + 1, p->id, 4);
    QuicConn* c = quic_server_find_conn(&w.server, d, sizeof d);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(os_addr_equal(&c->path.peer, &w.clients[i].addr));
  }
}

}  // namespace
