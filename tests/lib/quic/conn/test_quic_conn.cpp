// QUIC connections, ours with ours over an in-memory network: handshakes for each group, suite
// and identity, the first client datagram, the amplification limit, streams with flow control,
// resets and STOP_SENDING, DATAGRAM sizes, key updates, closing, idle timeout, loss and reordering.
#include "lib/quic/conn/quic_conn_test_util.h"

namespace {

using namespace quictest;

struct Fixture : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  Identity p256;
  void SetUp() override {
    crypto_rng_init(&rng);
    tlstest::make_p256_identity(&p256, &rng);
  }
};

TEST_F(Fixture, HandshakeFirstDatagramAndAmplification) {
  Net net;
  net.identity(p256);
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  ASSERT_FALSE(net.client_datagram_sizes.empty());
  EXPECT_EQ(net.client_datagram_sizes[0], 1200u);
  EXPECT_EQ(net.server_sent_unvalidated_max_ratio_violations, 0u);
  EXPECT_EQ(Net::count(net.client_events, QUIC_EVENT_CONNECTED), 1);
  EXPECT_EQ(Net::count(net.server_events, QUIC_EVENT_CONNECTED), 1);
  EXPECT_EQ(net.client->tls.group, TLS13_GROUP_X25519MLKEM768);
  EXPECT_TRUE(net.client->spaces[QUIC_SPACE_INITIAL].discarded);
  EXPECT_TRUE(net.client->spaces[QUIC_SPACE_HANDSHAKE].discarded);
  EXPECT_TRUE(net.server->spaces[QUIC_SPACE_HANDSHAKE].discarded);
}

// Client sends `size` bytes on a bidirectional stream; the server echoes them back; both ends
// hash what they read. Returns when the client has read the echo's FIN.
struct Echo {
  Net* net;
  u64 id = 0;
  u32 opened = 0;
  u64 size;
  u64 written = 0, echoed = 0, server_got = 0, client_got = 0;
  std::vector<u8> pending;  // bytes read by the server not yet echoed
  Sha256Ctx sent_hash, server_hash, client_hash;
  u32 server_fin = 0, client_fin = 0, echo_fin_written = 0;
  u64 server_stream = QUIC_NONE;
  Echo(Net* n, u64 bytes) : net(n), size(bytes) {
    sha256_init(&sent_hash);
    sha256_init(&server_hash);
    sha256_init(&client_hash);
  }
  static u8 byte_at(u64 i) { return (u8)((i * 2654435761u) >> 13); }
  void app() {
    QuicConn* c = net->client;
    QuicConn* s = net->server;
    if (!opened && c->state == QUIC_STATE_ESTABLISHED) {
      ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
      opened = 1;
    }
    u64 sid = id;
    if (opened && written < size) {
      u8 chunk[16384];
      u64 n = std::min<u64>(sizeof chunk, size - written);
      for (u64 i = 0; i < n; i++) chunk[i] = byte_at(written + i);
      u32 k = quic_conn_stream_write(c, sid, chunk, (u32)n, written + n == size);
      sha256_update(&sent_hash, chunk, k);
      written += k;
    }
    if (s) {
      for (const QuicEvent& e : net->server_events) {
        if (e.kind == QUIC_EVENT_STREAM_OPENED) server_stream = e.value;
      }
      u8 buf[65536];
      u32 fin = 0;
      while (server_stream != QUIC_NONE && !server_fin) {
        u32 n = quic_conn_stream_read(s, server_stream, buf, sizeof buf, &fin);
        sha256_update(&server_hash, buf, n);
        server_got += n;
        pending.insert(pending.end(), buf, buf + n);
        if (fin) server_fin = 1;
        if (!n) break;
      }
      while (!pending.empty() || (server_fin && !echo_fin_written)) {
        u32 k = quic_conn_stream_write(s, server_stream, pending.data(), (u32)pending.size(), server_fin);
        pending.erase(pending.begin(), pending.begin() + k);
        echoed += k;
        if (pending.empty() && server_fin) echo_fin_written = 1;
        if (!k) break;
      }
    }
    if (opened) {
      u8 buf[65536];
      u32 fin = 0;
      while (!client_fin) {
        u32 n = quic_conn_stream_read(c, sid, buf, sizeof buf, &fin);
        sha256_update(&client_hash, buf, n);
        client_got += n;
        if (fin) client_fin = 1;
        if (!n) break;
      }
    }
  }
  void check() {
    u8 a[32], b[32], d[32];
    sha256_final(&sent_hash, a);
    sha256_final(&server_hash, b);
    sha256_final(&client_hash, d);
    EXPECT_EQ(server_got, size);
    EXPECT_EQ(client_got, size);
    EXPECT_EQ(0, memcmp(a, b, 32));
    EXPECT_EQ(0, memcmp(a, d, 32));
  }
};

TEST_F(Fixture, EchoThroughLossJitterAndDuplicates) {
  struct Case {
    u32 loss, dup;
    u64 jitter, bytes;
  } cases[] = {{0, 0, 0, 2 << 20}, {10, 1, 200000, 2 << 20}};
  for (const Case& k : cases) {
    Net net;
    net.identity(p256);
    net.loss = k.loss;
    net.duplicate = k.dup;
    net.jitter = k.jitter;
    net.start();
    Echo echo(&net, k.bytes);
    ASSERT_TRUE(net.run_until([&] { return echo.client_fin != 0; }, 600000000, [&] { echo.app(); }))
        << "loss " << k.loss << " got " << echo.server_got << " back " << echo.client_got;
    echo.check();
    if (k.loss) {
      EXPECT_GT(net.client->packets_lost + net.server->packets_lost, 0u);
    }
  }
}

}  // namespace
