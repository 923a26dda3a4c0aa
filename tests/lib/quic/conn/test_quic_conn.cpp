// QUIC connections, ours with ours over an in-memory network: handshakes for each group, suite
// and identity, the first client datagram, the amplification limit, streams with flow control,
// resets and STOP_SENDING, DATAGRAM sizes, key updates, closing, idle timeout, loss and reordering.
#include <algorithm>

#include "lib/quic/conn/quic_conn_test_util.h"
#include "lib/quic/conn/quic_vectors.h"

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
    u64 jitter, bytes, window;
  } cases[] = {{0, 0, 0, 2 << 20, 0}, {10, 1, 200000, 2 << 20, 0}, {0, 0, 0, 300000, 16384}};
  for (const Case& k : cases) {
    Net net;
    net.identity(p256);
    if (k.window) {  // small connection and stream windows: MAX_DATA must wake blocked streams
      for (QuicConfig* q : {&net.client_config, &net.server_config}) {
        q->initial_max_data = k.window;
        q->initial_max_stream_data_bidi_local = q->initial_max_stream_data_bidi_remote = k.window / 2;
      }
    }
    net.loss = k.loss;
    net.duplicate = k.dup;
    net.jitter = k.jitter;
    net.start();
    Echo echo(&net, k.bytes);
    ASSERT_TRUE(net.run_until([&] { return echo.client_fin != 0; }, 600000000, [&] { echo.app(); }))
        << "loss " << k.loss << " got " << echo.server_got << " back " << echo.client_got;
    echo.check();
    // Both ends asked the other, through ACK_FREQUENCY, to acknowledge less often.
    EXPECT_EQ(net.client->af_ever_sent + net.server->af_ever_sent, 2u);
    EXPECT_EQ(net.client->ack_frequency_received + net.server->ack_frequency_received, 2u);
    if (k.loss) {
      EXPECT_GT(net.client->packets_lost + net.server->packets_lost, 0u);
    }
  }
}

TEST_F(Fixture, GroupsSuitesAndIdentities) {
  Identity rsa;
  tlstest::make_rsa_identity(&rsa, 2048);
  struct Case {
    u16 group, suite;
    const Identity* id;
  } cases[] = {{TLS13_GROUP_X25519MLKEM768, 0, &p256},
               {TLS13_GROUP_X25519, TLS13_AES_128_GCM_SHA256, &p256},
               {TLS13_GROUP_SECP256R1, TLS13_CHACHA20_POLY1305_SHA256, &p256},
               {TLS13_GROUP_X25519, TLS13_CHACHA20_POLY1305_SHA256, &rsa}};
  for (const Case& k : cases) {
    Net net;
    net.identity(*k.id);
    net.client_config.tls.groups[0] = k.group;
    net.client_config.tls.group_count = 1;
    if (k.suite) {
      net.client_config.tls.suites[0] = k.suite;
      net.client_config.tls.suite_count = 1;
    }
    net.start();
    ASSERT_TRUE(net.run_until([&] { return net.connected(); })) << k.group;
    EXPECT_EQ(net.server->tls.group, k.group);
    if (k.suite) {
      EXPECT_EQ(net.server->tls.suite, k.suite);
    }
    Echo echo(&net, 100000);
    ASSERT_TRUE(net.run_until([&] { return echo.client_fin != 0; }, 60000000, [&] { echo.app(); }));
    echo.check();
  }
}

TEST_F(Fixture, DatagramsSizesAndQueue) {
  Net net;
  net.identity(p256);
  net.client_config.max_udp_payload_size = 1200;  // no path-MTU growth: sizes stay at 1200
  net.server_config.max_udp_payload_size = 1200;
  net.start();
  QuicConn* early = net.client;
  EXPECT_EQ(quic_conn_send_datagram(early, "x", 1, nullptr, 0), 0);  // not established
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  EXPECT_EQ(quic_conn_max_datagram(net.client), 1168u);  // 8-byte peer id at 1200 bytes
  std::vector<u8> big(1169, 7);
  EXPECT_EQ(quic_conn_send_datagram(net.client, big.data(), 1169, nullptr, 0), 0);
  for (u32 i = 0; i < 50; i++) {
    u8 payload[1168];
    memset(payload, (int)i, sizeof payload);
    ASSERT_EQ(quic_conn_send_datagram(net.client, payload, 600, payload + 600, 568 - i), 1);
  }
  // Read in turns by copy and in place (peek, then drop): the same datagrams in the same order.
  std::vector<std::vector<u8>> got;
  net.run_until([&] { return got.size() == 50; }, 5000000, [&] {
    u8 buf[2000];
    for (;;) {
      u32 n = 0;
      if (got.size() % 2) {
        const u8* at = quic_conn_peek_datagram(net.server, &n);
        if (!at) break;
        got.emplace_back(at, at + n);
        quic_conn_drop_datagram(net.server);
      } else {
        if ((n = quic_conn_recv_datagram(net.server, buf, sizeof buf)) == 0) break;
        got.emplace_back(buf, buf + n);
      }
    }
  });
  u32 none = 0;
  EXPECT_EQ(quic_conn_peek_datagram(net.server, &none), nullptr);
  ASSERT_EQ(got.size(), 50u);
  for (u32 i = 0; i < 50; i++) {
    EXPECT_EQ(got[i].size(), 1168u - i);
    EXPECT_EQ(got[i][0], (u8)i);
  }
  EXPECT_EQ(Net::count(net.server_events, QUIC_EVENT_DATAGRAM), 50);
  // A truncated read returns the buffer size; the 257th queued payload is refused.
  ASSERT_EQ(quic_conn_send_datagram(net.client, big.data(), 100, nullptr, 0), 1);
  net.run_until([&] { return net.server->dgram_recv.count == 1; }, 1000000);
  u8 small[10];
  EXPECT_EQ(quic_conn_recv_datagram(net.server, small, sizeof small), 10u);
  EXPECT_EQ(quic_conn_recv_datagram(net.server, small, sizeof small), 0u);
  for (u32 i = 0; i < 256; i++) ASSERT_EQ(quic_conn_send_datagram(net.client, big.data(), 4, nullptr, 0), 1);
  EXPECT_EQ(quic_conn_send_datagram(net.client, big.data(), 4, nullptr, 0), 0);
}

// DATAGRAM frames of an established connection's packets: the datagrams they carry, or the error
// and frame type the packet is closed with.
TEST_F(Fixture, DatagramFramesGiveTheirBytesOrTheirError) {
  Net net;
  net.identity(p256);
  net.server_config.max_datagram_frame_size = 1000;
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  QuicConn* c = net.server;
  // 997 bytes and their frame overhead are the 1000 the server takes; 998 are above it.
  const std::string largest = "3143e5" + std::string(997 * 2, 'a'), above = "3143e6" + std::string(998 * 2, 'a');
  struct Case {
    std::string frames;
    u32 space;
    u64 error, type;
    std::vector<std::string> datagrams;  // hex
  };
  const Case cases[] = {
      {"3103616263", QUIC_SPACE_APPLICATION, 0, 0x31, {"616263"}},
      {"30616263", QUIC_SPACE_APPLICATION, 0, 0x30, {"616263"}},                    // to the packet's end
      {"31016131026263", QUIC_SPACE_APPLICATION, 0, 0x31, {"61", "6263"}},
      {"3100", QUIC_SPACE_APPLICATION, 0, 0x31, {""}},                               // empty
      {"403103616263", QUIC_SPACE_APPLICATION, 0, 0x31, {"616263"}},                 // two-byte type
      {"0131016100", QUIC_SPACE_APPLICATION, 0, 0x00, {"61"}},                       // PING before, PADDING after
      {"3105616263", QUIC_SPACE_APPLICATION, QUIC_FRAME_ENCODING_ERROR, 0x31, {}},   // longer than the packet
      {"31", QUIC_SPACE_APPLICATION, QUIC_FRAME_ENCODING_ERROR, 0x31, {}},           // no length
      {"3140", QUIC_SPACE_APPLICATION, QUIC_FRAME_ENCODING_ERROR, 0x31, {}},         // a cut length
      {"310161310561", QUIC_SPACE_APPLICATION, QUIC_FRAME_ENCODING_ERROR, 0x31, {"61"}},
      {"3103616263", QUIC_SPACE_HANDSHAKE, QUIC_PROTOCOL_VIOLATION, 0x31, {}},       // not in long headers
      {largest, QUIC_SPACE_APPLICATION, 0, 0x31, {std::string(997 * 2, 'a')}},
      {above, QUIC_SPACE_APPLICATION, QUIC_PROTOCOL_VIOLATION, 0x31, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.frames.substr(0, 40));
    std::vector<u8> payload = unhex(k.frames);
    u8 dcid[1 + QUIC_MAX_CID] = {};
    QuicPacketInfo info = {};
    info.space = k.space;
    info.packet_type = k.space == QUIC_SPACE_APPLICATION ? QUIC_PACKET_1RTT : QUIC_PACKET_HANDSHAKE;
    info.dcid = dcid;
    info.from = &c->path.peer;
    u64 type = 0;
    EXPECT_EQ(quic_conn_on_frames(c, &info, payload.data(), (u32)payload.size(), c->now, &type), k.error);
    EXPECT_EQ(type, k.type);
    std::vector<std::string> got;
    u32 n;
    while (const u8* at = quic_conn_peek_datagram(c, &n)) {
      got.push_back(hex(at, n));
      quic_conn_drop_datagram(c);
    }
    EXPECT_EQ(got, k.datagrams);
  }
}

TEST_F(Fixture, DatagramQueueWrapsAndGrows) {
  QuicDatagramQueue q = {};
  q.max_entries = 1000;
  const Allocator* a = tlstest::heap();
  std::vector<u8> p(3000);
  for (u32 i = 0; i < 3000; i++) p[i] = (u8)i;
  // Grows from 4096 to 8192 keeping order.
  for (u32 i = 0; i < 3; i++) ASSERT_EQ(quic_dgram_queue_push(&q, a, p.data(), 2000, nullptr, 0), 1);
  EXPECT_EQ(q.capacity, 8192u);
  quic_dgram_queue_pop(&q);
  quic_dgram_queue_pop(&q);
  // Wraps: the next entry does not fit before the end and continues at 0 after a 0xFFFF marker.
  ASSERT_EQ(quic_dgram_queue_push(&q, a, p.data() + 1, 2500, nullptr, 0), 1);
  ASSERT_EQ(quic_dgram_queue_push(&q, a, p.data() + 2, 1000, nullptr, 0), 1);
  EXPECT_EQ(q.capacity, 8192u);
  EXPECT_LT(q.write, q.read);
  u32 lens[] = {2000, 2500, 1000};
  u8 firsts[] = {0, 1, 2};
  for (u32 i = 0; i < 3; i++) {
    u32 at = q.read;
    if (q.capacity - at < 2 || (q.data[at] == 0xFF && q.data[at + 1] == 0xFF)) at = 0;
    EXPECT_EQ(((u32)q.data[at] << 8) | q.data[at + 1], lens[i]);
    EXPECT_EQ(q.data[at + 2], firsts[i]);
    quic_dgram_queue_pop(&q);
  }
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.read, 0u);
  EXPECT_EQ(quic_dgram_queue_push(&q, a, p.data(), 65535, nullptr, 0), 0);
  a->free(a->ctx, q.data);
}

TEST_F(Fixture, KeyUpdatesBothWays) {
  Net net;
  net.identity(p256);
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  Echo echo(&net, 300000);
  int stage = 0;
  ASSERT_TRUE(net.run_until([&] { return echo.client_fin != 0; }, 60000000, [&] {
    echo.app();
    if (stage == 0 && echo.server_got > 50000) {
      quic_conn_force_key_update(net.server);  // our client follows the server's update
      stage = 1;
    }
  }));
  echo.check();
  EXPECT_EQ(net.client->key_updates, 1u);
  EXPECT_EQ(net.client->key_phase, 1u);
  EXPECT_EQ(net.server->key_phase, 1u);
  EXPECT_EQ(net.server->state, QUIC_STATE_ESTABLISHED);
}

// A copy of one of the client's packets reaches the server first from another port (the server
// follows it there), the client's later packets bring it back to the client's own address, and
// the server's datagrams are lost until that second validation runs out: the server returns to
// the path it had validated at the handshake instead of closing (RFC 9000 section 9.3), and the
// echo completes once its datagrams get through again.
TEST_F(Fixture, AFailedRevalidationAfterAStrayAddressReturnsToTheValidatedPath) {
  Net net;
  net.identity(p256);
  net.start();
  Echo echo(&net, 300000);
  ASSERT_TRUE(net.run_until([&] { return net.connected() && echo.server_got > 50000; }, 60000000, [&] { echo.app(); }));
  auto next = std::find_if(net.wire.begin(), net.wire.end(), [](const InFlight& f) { return f.to_server != 0; });
  ASSERT_NE(next, net.wire.end());
  std::vector<u8> copy = next->bytes;
  NetAddress stray = net.client_addr;
  stray.port++;
  net.server_muted = true;
  quic_conn_on_datagram(net.server, net.now, 0, &stray, copy.data(), (u32)copy.size());
  ASSERT_EQ(net.server->path.peer.port, stray.port);
  ASSERT_TRUE(net.run_until([&] { return net.server->path.peer.port == net.client_addr.port; }, 60000000,
                            [&] { echo.app(); }));
  ASSERT_TRUE(net.server->path.validating);
  ASSERT_TRUE(net.run_until([&] { return !net.server->path.validating; }, 60000000, [&] { echo.app(); }));
  EXPECT_EQ(net.server->state, QUIC_STATE_ESTABLISHED);
  EXPECT_TRUE(net.server->path.validated);
  EXPECT_EQ(net.server->path.peer.port, net.client_addr.port);
  net.server_muted = false;
  ASSERT_TRUE(net.run_until([&] { return echo.client_fin != 0; }, 600000000, [&] { echo.app(); }));
  echo.check();
  EXPECT_EQ(Net::count(net.server_events, QUIC_EVENT_PATH_CHANGED), 2);
  EXPECT_EQ(Net::count(net.server_events, QUIC_EVENT_CLOSED), 0);
}

TEST_F(Fixture, CloseIdleAndEvents) {
  {
    Net net;
    net.identity(p256);
    net.start();
    ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
    std::string reason(100, 'r');
    quic_conn_close(net.client, 77, reason.c_str());
    quic_conn_close(net.client, 78, "second");
    EXPECT_EQ(net.client->error_code, 77u);
    EXPECT_EQ(net.client->state, QUIC_STATE_CLOSING);
    u64 deadline = net.client->closing_deadline;
    EXPECT_EQ(quic_conn_next_timeout(net.client), deadline);
    net.run_until([&] { return net.server->state >= QUIC_STATE_DRAINING; }, 1000000);
    net.drain_events();
    EXPECT_EQ(Net::count(net.server_events, QUIC_EVENT_CLOSED), 1);
    EXPECT_EQ(net.server_events.back().code, 77u);
    EXPECT_EQ(net.server_events.back().flag, 1u);
    EXPECT_EQ(net.server->peer_reason_len, 64u);
    EXPECT_EQ(net.server->close_reason, QUIC_CLOSE_PEER);
    u64 sent = net.server->packets_sent;
    net.run_until([&] { return net.client->state == QUIC_STATE_CLOSED && net.server->state == QUIC_STATE_CLOSED; },
                  10000000);
    EXPECT_EQ(net.server->packets_sent, sent);  // nothing sent while draining
    EXPECT_EQ(quic_conn_next_timeout(net.client), QUIC_NONE);
  }
  {
    Net net;
    net.identity(p256);
    net.start();
    ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
    u64 t0 = net.now;
    net.run_until([&] { return net.client->state == QUIC_STATE_CLOSED; }, 60000000);
    EXPECT_EQ(net.client->close_reason, QUIC_CLOSE_IDLE);
    EXPECT_GE(net.now - t0, 29000000u);
    EXPECT_LE(net.now - t0, 31000000u);
    net.drain_events();
    int closed = 0;
    for (const QuicEvent& e : net.client_events) closed += e.kind == QUIC_EVENT_CLOSED && e.code == 0;
    EXPECT_EQ(closed, 1);
  }
  {
    // The event ring keeps order across growth.
    QuicConn c = {};
    c.allocator = tlstest::heap();
    for (u32 i = 0; i < 40; i++) quic_conn_push_event(&c, QUIC_EVENT_STREAM_ACKED, i, 0);
    QuicEvent e;
    for (u32 i = 0; i < 40; i++) {
      ASSERT_EQ(quic_conn_poll_event(&c, &e), 1);
      EXPECT_EQ(e.value, i);
    }
    EXPECT_EQ(quic_conn_poll_event(&c, &e), 0);
    EXPECT_EQ(c.event_capacity, 64u);
    tlstest::heap()->free(nullptr, c.events);
  }
}

TEST_F(Fixture, StreamLimitsResetsAndReadableEvents) {
  Net net;
  net.identity(p256);
  net.server_config.initial_max_streams_bidi = 4;
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  QuicConn* c = net.client;
  QuicConn* s = net.server;
  u64 ids[5];
  for (u32 i = 0; i < 4; i++) ASSERT_EQ(quic_conn_open_stream(c, 1, &ids[i]), 1);
  EXPECT_EQ(quic_conn_open_stream(c, 1, &ids[4]), 0);  // the peer allows 4
  // One-byte writes while the server does not poll: one readable event per stream.
  net.poll_server = false;
  for (u32 i = 0; i < 200; i++) {
    quic_conn_stream_write(c, ids[0], "a", 1, 0);
    net.flush(c, 1);
    net.step();
  }
  net.run_until([&] { return net.wire.empty(); }, 1000000);
  int readable = 0;
  QuicEvent e;
  while (quic_conn_poll_event(s, &e)) readable += e.kind == QUIC_EVENT_STREAM_READABLE && e.value == ids[0];
  EXPECT_EQ(readable, 1);
  net.poll_server = true;
  // Reading, resetting and stopping.
  u8 buf[512];
  u32 fin;
  EXPECT_EQ(quic_conn_stream_read(s, ids[0], buf, sizeof buf, &fin), 200u);
  quic_conn_stream_reset(c, ids[1], 9);
  quic_conn_stream_write(c, ids[2], "b", 1, 0);
  quic_conn_stream_stop(c, ids[2], 11);
  // The client resets its side of stream 1 (code 9) and asks the server to stop sending on
  // stream 2 (code 11), which resets the server's side with that code.
  quic_conn_stream_write(s, ids[2], "x", 1, 0);
  net.run_until([&] {
    return Net::count(net.server_events, QUIC_EVENT_STREAM_RESET) == 1 &&
           Net::count(net.server_events, QUIC_EVENT_STOP_SENDING) == 1 &&
           Net::count(net.client_events, QUIC_EVENT_STREAM_RESET) == 1;
  }, 2000000);
  for (const QuicEvent& ev : net.server_events) {
    if (ev.kind == QUIC_EVENT_STREAM_RESET) {
      EXPECT_EQ(ev.value * 100 + ev.code, ids[1] * 100 + 9);
    }
    if (ev.kind == QUIC_EVENT_STOP_SENDING) {
      EXPECT_EQ(ev.value * 100 + ev.code, ids[2] * 100 + 11);
    }
  }
  for (const QuicEvent& ev : net.client_events) {
    if (ev.kind == QUIC_EVENT_STREAM_RESET) {
      EXPECT_EQ(ev.value * 100 + ev.code, ids[2] * 100 + 11);
    }
  }
  EXPECT_EQ(quic_conn_stream_write(s, ids[2], "y", 1, 0), 0u);  // reset: nothing more is taken
  // Finishing both directions of the first streams returns credit: a fifth stream opens.
  for (u32 i = 0; i < 4; i++) {
    quic_conn_stream_write(c, ids[i], nullptr, 0, 1);
    quic_conn_stream_write(s, ids[i], nullptr, 0, 1);
  }
  u64 fifth = 0;
  net.run_until([&] { return quic_conn_open_stream(c, 1, &fifth) == 1; }, 5000000, [&] {
    for (u32 i = 0; i < 4; i++) {
      quic_conn_stream_read(s, ids[i], buf, sizeof buf, &fin);
      quic_conn_stream_read(c, ids[i], buf, sizeof buf, &fin);
    }
  });
  EXPECT_EQ(fifth, 16u) << s->max_streams[0] << " " << c->peer_max_streams[0] << " closed " << s->closed_peer_streams[0];
}

TEST_F(Fixture, StreamFlowControlUnits) {
  Net net;
  net.identity(p256);
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  QuicConn* c = net.client;
  QuicConn* s = net.server;
  u64 id;
  ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
  // 2 MiB offered to a fresh stream with the default 1 MiB limit: 1 MiB taken, FIN not recorded.
  std::vector<u8> two(2 << 20, 1);
  EXPECT_EQ(quic_conn_stream_write(c, id, two.data(), (u32)two.size(), 1), 1u << 20);
  EXPECT_EQ(((QuicStream*)quic_map_find(&c->streams, id))->fin_requested, 0u);
  // Peer stream index 5 with next index 0 creates 0..5 and six opened events; index 128 is over the limit.
  u64 err = 0;
  ASSERT_NE(quic_stream_get(c, 5 << 2 | 1, &err), nullptr);
  EXPECT_EQ(err, 0u);
  int opened = 0;
  QuicEvent e;
  while (quic_conn_poll_event(c, &e)) opened += e.kind == QUIC_EVENT_STREAM_OPENED;
  EXPECT_EQ(opened, 6);
  EXPECT_EQ(quic_stream_get(c, 128 << 2 | 1, &err), nullptr);
  EXPECT_EQ(err, QUIC_STREAM_LIMIT_ERROR);
  EXPECT_EQ(quic_stream_get(c, 9 << 2, &err), nullptr);  // an unopened local stream
  EXPECT_EQ(err, QUIC_STREAM_STATE_ERROR);
  // Out-of-order data is not readable until the gap fills; a FIN below what arrived is refused.
  QuicStream* ps = quic_stream_get(s, id, &err);
  (void)ps;
  QuicStream* st = quic_stream_create(s, 4 << 2);  // a stream of our own making, for the data path
  EXPECT_EQ(quic_stream_on_data(s, st, 10, (const u8*)"later", 5, 0), 0u);
  u8 buf[64];
  u32 fin;
  EXPECT_EQ(quic_conn_stream_read(s, 4 << 2, buf, sizeof buf, &fin), 0u);
  EXPECT_EQ(quic_stream_on_data(s, st, 0, (const u8*)"0123456789", 10, 0), 0u);
  EXPECT_EQ(quic_conn_stream_read(s, 4 << 2, buf, sizeof buf, &fin), 15u);
  EXPECT_EQ(quic_stream_on_data(s, st, 0, (const u8*)"01", 2, 1), QUIC_FINAL_SIZE_ERROR);
  EXPECT_EQ(quic_stream_on_data(s, st, 0, nullptr, 0x200000, 0), QUIC_FLOW_CONTROL_ERROR);
}

TEST_F(Fixture, LocalTransportParametersAndPeerChecks) {
  Net net;
  net.identity(p256);
  net.start();
  QuicConn* c = net.client;
  ASSERT_EQ(c->local_params_len, 78u);
  std::string k = hex(c->local_cids[0].id, 8);
  EXPECT_EQ(hex(c->local_params_bytes, 78),
            "0f08" + k + "0104800075300302" "45ac040481000000050480100000060480100000070480100000" "08024080" "09024080"
            "0e010820048000ffffc0000000ff04de1b0243e8800071580103");
  QuicConfig cfg = net.client_config;
  cfg.idle_timeout = 10000;
  QuicConn* d = quic_conn_create_client(&cfg, tlstest::heap(), &rng, nullptr, &net.server_addr, net.now);
  EXPECT_EQ(d->local_params_len, 76u);
  quic_conn_free(d);
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  // The server's parameters start with the client's original destination id, then its reset token.
  const u8* sp = net.server->local_params_bytes;
  EXPECT_EQ(sp[0], 0x00);
  EXPECT_EQ(sp[1], 16);
  EXPECT_EQ(0, memcmp(sp + 2, c->odcid, 16));
  EXPECT_EQ(sp[18], 0x02);
  EXPECT_EQ(sp[19], 0x10);
  // Idle timeout: the smaller non-zero value; path-MTU search between 1200 and the smaller limit.
  EXPECT_EQ(c->idle_timeout, 30000u);
  EXPECT_EQ(c->path.probe_upper, 1452u);
  // Transport-parameter checks on the client: a server that omits retry_scid after a Retry.
  Net r;
  r.identity(p256);
  r.start();
  r.client->retry_accepted = 1;  // as if a Retry had been taken: the server's parameters lack its id
  r.run_until([&] { return r.client->state >= QUIC_STATE_CLOSING; }, 2000000);
  EXPECT_EQ(r.client->close_reason, QUIC_CLOSE_TRANSPORT);
  EXPECT_EQ(r.client->error_code, QUIC_TRANSPORT_PARAMETER_ERROR);
}

TEST_F(Fixture, PmtuAndIdleFromPeerParameters) {
  Net net;
  net.identity(p256);
  net.client_config.idle_timeout = 10000;
  net.server_config.max_udp_payload_size = 1500;
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  EXPECT_EQ(net.client->idle_timeout, 10000u);
  EXPECT_EQ(net.server->idle_timeout, 10000u);
  EXPECT_EQ(net.server->path.probe_upper, 1452u);
  // The first probe is 1200 + (1452 - 1200 + 1) / 2 = 1326; without loss the halving search
  // (1326, 1389, 1421, 1437, 1445, 1449, 1451) ends one byte below the bound.
  EXPECT_EQ(net.server->path.probe_size, 1326u);
  net.run_until([&] { return net.server->path.probe_size == 0 && net.client->path.probe_size == 0; }, 5000000);
  EXPECT_EQ(net.server->path.max_datagram_size, 1451u);
  EXPECT_EQ(net.client->path.max_datagram_size, 1451u);
  Net zero;
  zero.identity(p256);
  zero.client_config.idle_timeout = 0;
  zero.start();
  ASSERT_TRUE(zero.run_until([&] { return zero.connected(); }));
  EXPECT_EQ(zero.client->idle_timeout, 30000u);
}

TEST_F(Fixture, AppendixAPacketsThroughTheConnection) {
  QuicConfig cfg;
  quic_config_defaults(&cfg);
  cfg.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  cfg.tls.alpn_count = 1;
  cfg.tls.cert_chain = p256.entries.data();
  cfg.tls.cert_count = 1;
  cfg.tls.ecdsa_key = p256.p256;
  NetAddress peer = {};
  peer.family = NET_FAMILY_IPV4;
  // A.2: the client Initial opened by a server connection made from its header. Its ClientHello
  // offers the ALPN "alpn", which this server does not speak: no_application_protocol (0x178).
  std::vector<u8> a2 = unhex(kClientPacket);
  QuicPacketHeader h;
  ASSERT_EQ(quic_parse_header(a2.data(), (u32)a2.size(), 8, &h), 1);
  QuicConn* s = quic_conn_create_server(&cfg, tlstest::heap(), &rng, nullptr, &h, 0, &peer, 1000);
  quic_conn_on_datagram(s, 1000, 0, &peer, a2.data(), (u32)a2.size());
  EXPECT_EQ(s->packets_received, 1u);
  EXPECT_EQ(s->spaces[0].largest_received, 2u);
  EXPECT_EQ(s->error_code, 0x178u);
  quic_conn_free(s);
  // A.3: the server Initial opened by a client whose first Initial went to the same id with an
  // empty source id (the ServerHello does not answer this client's hello: the TLS alert closes it).
  QuicConfig cc = cfg;
  cc.zero_length_cids = 1;
  memcpy(cc.tls.pinned_digests[0], p256.digest, 32);
  cc.tls.pinned_count = 1;
  QuicConn* c = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &peer, 1000);
  std::vector<u8> dcid = unhex(kDcidHex);
  c->odcid_len = 8;
  memcpy(c->odcid, dcid.data(), 8);
  c->peer_cids[0].len = 8;
  memcpy(c->peer_cids[0].id, dcid.data(), 8);
  quic_initial_keys(dcid.data(), 8, &c->spaces[0].tx, &c->spaces[0].rx);
  u8 out[1500];
  NetAddress to;
  u32 path;
  ASSERT_EQ(quic_conn_send(c, 1000, out, sizeof out, &to, &path), 1200u);  // packet 0, which A.3 acknowledges
  std::vector<u8> a3 = unhex(kServerPacket);
  quic_conn_on_datagram(c, 2000, 0, &peer, a3.data(), (u32)a3.size());
  EXPECT_EQ(c->packets_received, 1u);
  EXPECT_EQ(c->spaces[0].largest_received, 1u);
  EXPECT_EQ(c->spaces[0].largest_acked, 0u);
  EXPECT_EQ(hex(c->peer_cids[0].id, c->peer_cids[0].len), "f067a5502a4262b5");
  quic_conn_free(c);
  // A.4: the Retry for that id is taken once: new peer id, the token kept for later Initials.
  c = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &peer, 1000);
  c->odcid_len = 8;
  memcpy(c->odcid, dcid.data(), 8);
  c->peer_cids[0].len = 8;
  memcpy(c->peer_cids[0].id, dcid.data(), 8);
  std::vector<u8> a4 = unhex(kRetryPacket);
  std::vector<u8> bad = a4;
  bad.back() ^= 1;
  quic_conn_on_datagram(c, 2000, 0, &peer, bad.data(), (u32)bad.size());
  EXPECT_EQ(c->retry_accepted, 0u);
  quic_conn_on_datagram(c, 2000, 0, &peer, a4.data(), (u32)a4.size());
  EXPECT_EQ(c->retry_accepted, 1u);
  EXPECT_EQ(std::string((const char*)c->token, c->token_len), "token");
  EXPECT_EQ(hex(c->peer_cids[0].id, c->peer_cids[0].len), "f067a5502a4262b5");
  quic_conn_free(c);
  // A.5: the ChaCha20-Poly1305 short-header packet opened with 1-RTT keys from its secret.
  c = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &peer, 1000);
  QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
  quic_keys_from_secret(&app->rx, TLS13_CHACHA20_POLY1305_SHA256, unhex(kChachaSecret).data());
  quic_keys_update(&c->next_rx, &app->rx);
  app->largest_received = 654360563;
  std::vector<u8> a5 = unhex(kChachaPacket);
  quic_conn_on_datagram(c, 2000, 0, &peer, a5.data(), (u32)a5.size());
  EXPECT_EQ(c->packets_received, 1u);
  EXPECT_EQ(app->largest_received, 654360564u);
  EXPECT_EQ(app->immediate_ack + (app->ack_deadline != 0), 1u);  // the PING asks for an ACK
  quic_conn_free(c);
}

TEST_F(Fixture, StatelessResetAndVersionNegotiation) {
  Net net;
  net.identity(p256);
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  // 20 bytes ending in the token never reset; 21 do.
  std::vector<u8> d(21, 0x41);
  memcpy(d.data() + 5, net.client->peer_cids[0].reset_token, 16);
  ASSERT_EQ(net.client->peer_cids[0].token_valid, 1u);
  quic_conn_on_datagram(net.client, net.now, 0, &net.server_addr, d.data() + 1, 20);
  EXPECT_EQ(net.client->state, QUIC_STATE_ESTABLISHED);
  quic_conn_on_datagram(net.client, net.now, 0, &net.server_addr, d.data(), 21);
  EXPECT_EQ(net.client->state, QUIC_STATE_CLOSED);
  EXPECT_EQ(net.client->close_reason, QUIC_CLOSE_STATELESS_RESET);
  // Version Negotiation: listing version 1 is ignored; listing only others closes with reason 6.
  for (int list_v1 = 1; list_v1 >= 0; list_v1--) {
    QuicConn* c = quic_conn_create_client(&net.client_config, tlstest::heap(), &rng, nullptr, &net.server_addr, 0);
    std::vector<u8> vn = {0x80, 0, 0, 0, 0, c->local_cids[0].len};
    vn.insert(vn.end(), c->local_cids[0].id, c->local_cids[0].id + c->local_cids[0].len);
    vn.push_back(16);
    vn.insert(vn.end(), c->odcid, c->odcid + 16);
    const u8 v[] = {0xff, 0, 0, 0x1d, 0, 0, 0, (u8)list_v1};
    vn.insert(vn.end(), v, v + 8);
    quic_conn_on_datagram(c, 10, 0, &net.server_addr, vn.data(), (u32)vn.size());
    EXPECT_EQ(c->state, list_v1 ? QUIC_STATE_HANDSHAKING : QUIC_STATE_CLOSED);
    if (!list_v1) {
      EXPECT_EQ(c->close_reason, QUIC_CLOSE_VERSION_NEGOTIATION);
    }
    quic_conn_free(c);
  }
}

TEST_F(Fixture, MaxDataWakesAStreamWrittenAtOnce) {
  // The whole message is written before the peer's small connection window opens again, so no
  // later write re-queues the stream: MAX_DATA must.
  Net net;
  net.identity(p256);
  net.server_config.initial_max_data = 16384;
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }));
  u64 id;
  ASSERT_EQ(quic_conn_open_stream(net.client, 1, &id), 1);
  std::vector<u8> msg(300000, 0x33);
  ASSERT_EQ(quic_conn_stream_write(net.client, id, msg.data(), (u32)msg.size(), 1), msg.size());
  u64 got = 0;
  u32 fin = 0;
  net.run_until([&] { return fin != 0; }, 10000000, [&] {
    u8 buf[65536];
    u32 n;
    while (!fin && (n = quic_conn_stream_read(net.server, id, buf, sizeof buf, &fin)) > 0) got += n;
  });
  QuicStream* st = (QuicStream*)quic_map_find(&net.client->streams, id);
  EXPECT_EQ(got, msg.size()) << (st ? st->send_offset : 0) << " " << net.client->peer_max_data << " "
                             << net.client->stream_bytes_sent << " srv " << net.server->max_data << " "
                             << net.server->bytes_consumed << " " << net.server->max_data_pending << " q "
                             << (st ? st->queued : 9);
  EXPECT_EQ(fin, 1u);
}

// Loss recovery on a bare connection: sent-packet records made by hand and ACK frames parsed from
// bytes, in the Application space of a confirmed connection.
struct Recovery {
  QuicConn c = {};
  CryptoRng rng;
  Recovery(u32 algorithm) {
    crypto_rng_init(&rng);
    QuicConfig cfg;
    quic_config_defaults(&cfg);
    cfg.congestion_algorithm = algorithm;
    cfg.max_pacing_rate = algorithm == CONGESTION_RATE ? 10000000 : 0;
    NetAddress peer = {};
    quic_conn_init(&c, &cfg, tlstest::heap(), &rng, nullptr, &peer, 0);
    c.state = QUIC_STATE_ESTABLISHED;
    c.handshake_confirmed = 1;
    c.rtt.smoothed_rtt = 20000;
    c.rtt.rtt_variance = 5000;
    c.rtt.latest_rtt = c.rtt.min_rtt = 20000;
    c.rtt.has_sample = 1;
    c.rtt.first_sample_time = 1;
  }
  ~Recovery() {
    QuicPnSpace* s = &c.spaces[QUIC_SPACE_APPLICATION];
    tlstest::heap()->free(nullptr, s->sent);
    tlstest::heap()->free(nullptr, s->frames);
    for (u32 i = 0; i < 3; i++) quic_range_set_free(&c.spaces[i].received);
    quic_map_free(&c.streams);
    tlstest::heap()->free(nullptr, c.events);
  }
  void send(u64 pn, u64 t) {
    QuicPnSpace* s = &c.spaces[QUIC_SPACE_APPLICATION];
    NetSentPacket* p = quic_conn_add_sent_packet(&c, QUIC_SPACE_APPLICATION, pn);
    s->next_pn = pn + 1;
    p->send_time = t;
    p->size = 1200;
    p->ack_eliciting = p->in_flight = 1;
    p->owner_field64 = s->frame_next;
    congestion_on_packet_sent(&c.cc, p);
    s->last_eliciting_sent = t;
  }
  u64 ack(std::vector<u8> frame, u64 now) {
    WireReader r = wire_reader(frame.data(), (u32)frame.size());
    QuicFrame f;
    EXPECT_EQ(quic_parse_frame(&r, &f), 0u);
    return quic_conn_on_ack_frame(&c, QUIC_SPACE_APPLICATION, &f, now);
  }
  int done(u64 pn) {
    NetSentPacket* p = quic_conn_sent_packet_at(&c.spaces[QUIC_SPACE_APPLICATION], pn);
    return !p || p->owner_flags[0];
  }
};

TEST_F(Fixture, LossThresholdsPersistentCongestionAndProbeTimeouts) {
  {
    // Packet threshold: 0 is lost once 3 is acknowledged, not while only 1 and 2 are.
    Recovery r(CONGESTION_CUBIC);
    for (u64 pn = 0; pn < 4; pn++) r.send(pn, 100000 + pn);
    EXPECT_EQ(r.ack({0x02, 0x02, 0x00, 0x00, 0x01}, 100100), 0u);  // 1..2
    EXPECT_EQ(r.c.packets_lost, 0u);
    EXPECT_NE(r.c.spaces[2].loss_time, 0u);  // the time threshold waits for it
    EXPECT_EQ(r.ack({0x02, 0x03, 0x00, 0x00, 0x00}, 100200), 0u);  // 3
    EXPECT_EQ(r.c.packets_lost, 1u);
    EXPECT_TRUE(r.done(0));
    // Acknowledging a packet number never sent is a protocol violation.
    EXPECT_EQ(r.ack({0x02, 0x09, 0x00, 0x00, 0x00}, 100300), QUIC_PROTOCOL_VIOLATION);
  }
  {
    // Time threshold: 9/8 of the RTT after its send time, fewer than 3 later packets acknowledged.
    Recovery r(CONGESTION_CUBIC);
    r.send(0, 100000);
    r.send(1, 200000);
    EXPECT_EQ(r.ack({0x02, 0x01, 0x00, 0x00, 0x00}, 200100), 0u);
    EXPECT_EQ(r.c.packets_lost, 1u);
  }
  for (u32 alg : {CONGESTION_CUBIC, CONGESTION_NEWRENO, CONGESTION_RATE}) {
    // Two lost ack-eliciting packets more than the persistent-congestion duration apart.
    Recovery r(alg);
    u64 period = 600000;  // well above 3 x (smoothed RTT + 4 x variance + max ack delay) after this ACK
    r.send(0, 100000);
    r.send(1, 100000 + period + 1000);
    r.send(2, 100000 + period + 2000);
    r.send(3, 100000 + period + 3000);
    r.send(4, 100000 + period + 4000);
    EXPECT_EQ(r.ack({0x02, 0x04, 0x00, 0x00, 0x01}, 100000 + period + 50000), 0u);  // 3..4
    EXPECT_EQ(r.c.packets_lost, 2u);
    if (alg == CONGESTION_RATE) {
      EXPECT_GT(r.c.cc.window, 2400u);
    } else {
      EXPECT_EQ(r.c.cc.window, 2400u) << alg;
    }
  }
  {
    // The probe timeout doubles with each firing and returns to its base after an acknowledgement.
    Recovery r(CONGESTION_CUBIC);
    r.send(0, 1000000);
    r.send(1, 1000001);
    u32 sp;
    u64 base = quic_conn_pto_deadline(&r.c, &sp) - 1000001;
    EXPECT_EQ(sp, QUIC_SPACE_APPLICATION);
    EXPECT_EQ(base, 20000u + 20000 + 25000);
    quic_conn_on_timeout(&r.c, 1000001 + base);
    EXPECT_EQ(r.c.pto_count, 1u);
    EXPECT_EQ(r.c.spaces[2].probes, 2u);
    EXPECT_EQ(quic_conn_pto_deadline(&r.c, &sp), 1000001 + 2 * base);
    quic_conn_on_timeout(&r.c, 1000001 + 2 * base);
    EXPECT_EQ(quic_conn_pto_deadline(&r.c, &sp), 1000001 + 4 * base);
    EXPECT_EQ(r.ack({0x02, 0x01, 0x00, 0x00, 0x00}, 1000001 + 2 * base + 10), 0u);
    EXPECT_EQ(r.c.pto_count, 0u);
  }
}

}  // namespace
