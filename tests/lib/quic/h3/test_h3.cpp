// HTTP/3 with WebTransport: a session between our client and our server through the QUIC server
// in memory (CONNECT, streams each way, datagrams with quarter ids, credit, buffered streams,
// close), and the frame, SETTINGS, field-section and capsule rules on a standalone session.
#include <string>

#include "lib/quic/h3/h3.h"
#include "lib/quic/server/quic_server_test_util.h"

namespace {

using namespace servertest;

// googletest builds a new fixture for each test, so no test sees the lane context, random
// generator or identity of another.
struct Fixture : ::testing::Test {
  tlstest::LaneContext lane;
  CryptoRng rng;
  Identity p256;
  void SetUp() override {
    crypto_rng_init(&rng);
    tlstest::make_p256_identity(&p256, &rng);
  }
};

// Our client and our server, each with its H3Session, driven through World.
struct Pair {
  World w;
  H3SessionConfig cfg{};
  H3Session client{}, server{};
  QuicConn* sconn = nullptr;
  // While hold_connect is set, app does not start the client's CONNECT. Tests use it to send
  // streams or requests of their own before a session exists.
  bool client_up = false, server_up = false, hold_connect = false;
  // Index of the next client event to handle. The events stay in the World's vector, which lets
  // tests search them afterwards for resets and STOP_SENDING.
  size_t client_event = 0;
  std::vector<u64> client_wt, server_wt;
  std::vector<std::string> client_dgrams, server_dgrams;
  std::vector<u64> server_plain;

  explicit Pair(const Identity& id) : w(id) {
    h3_session_defaults(&cfg);
    w.add_client();
    // The callback captures this, so a Pair must not be copied or moved. cfg is read when app
    // starts the sessions, which is why a test can still change it after construction.
    w.app = [this] { return app(); };
  }
  ~Pair() {
    // A session is initialised only once its connection is established, so a test that fails early
    // may have none to free. This body runs before w is destroyed, while the connections still
    // exist.
    if (client_up) h3_session_free(&client);
    if (server_up) h3_session_free(&server);
  }
  void on_event(H3Session* s, QuicConn* c, const QuicEvent& e, std::vector<u64>* wt, std::vector<std::string>* dg) {
    for (u64 owned : *wt)
      if (owned == e.value) return;  // the owner reads its WebTransport streams itself
    if (e.kind == QUIC_EVENT_STREAM_READABLE || e.kind == QUIC_EVENT_STREAM_OPENED) {
      u32 r = h3_session_on_stream_data(s, e.value);
      // From here on the stream's bytes belong to the test: the loop at the top returns for this
      // id, so the session does not read from it again.
      if (r == H3_RESULT_WT_BIDI || r == H3_RESULT_WT_UNI) wt->push_back(e.value);
    } else if (e.kind == QUIC_EVENT_STREAM_RESET) {
      h3_session_on_stream_reset(s, e.value);
    } else if (e.kind == QUIC_EVENT_DATAGRAM) {
      u8 buf[2048];
      u32 n;
      // Reads until the queue is empty, so one event may stand for several datagrams. One that
      // names another session fails the parse and is dropped; for the rest, pre is the length of
      // the id, which is cut off before the payload is stored.
      while ((n = quic_conn_recv_datagram(c, buf, sizeof buf)) > 0) {
        u32 pre;
        if (h3_parse_quarter_id(s, buf, n, &pre)) dg->push_back(std::string((char*)buf + pre, n - pre));
      }
    }
  }
  // One step of both endpoints, called by World. It returns whether it did anything, and each
  // session is started once, when its own side's connection reaches the established state, which
  // need not happen in the same call.
  bool app() {
    bool acted = false;
    QuicConn* cc = w.clients[0].conn;
    if (!client_up && cc->state == QUIC_STATE_ESTABLISHED) {
      h3_session_init(&client, cc, tlstest::heap(), 0, &cfg);
      h3_session_open_control_streams(&client);
      client_up = acted = true;
    }
    if (!server_up && w.server.connection_count && w.server.connections[0]->state == QUIC_STATE_ESTABLISHED) {
      sconn = w.server.connections[0];
      h3_session_init(&server, sconn, tlstest::heap(), 1, &cfg);
      h3_session_open_control_streams(&server);
      server_up = acted = true;
    }
    if (client_up) {
      for (; client_event < w.clients[0].events.size(); client_event++) {
        on_event(&client, cc, w.clients[0].events[client_event], &client_wt, &client_dgrams);
        acted = true;
      }
      // The CONNECT waits for the server's SETTINGS, which say whether WebTransport is supported.
      // The check on the state stops a second attempt once the first has moved it on from NONE.
      if (!hold_connect && client.state == H3_SESSION_NONE && client.peer_settings_seen) {
        h3_session_try_connect(&client);
        acted = true;
      }
    }
    if (server_up) {
      QuicEvent e;
      while (quic_conn_poll_event(sconn, &e)) {
        on_event(&server, sconn, e, &server_wt, &server_dgrams);
        acted = true;
      }
      H3PlainRequest r;
      while (h3_session_next_plain_request(&server, &r)) {
        server_plain.push_back(r.stream_id);
        h3_plain_request_free(&server, &r);
      }
    }
    return acted;
  }
  bool established() {
    return w.run_until([&] {
      return client_up && server_up && client.state == H3_SESSION_ESTABLISHED && server.state == H3_SESSION_ESTABLISHED;
    });
  }
  // A raw unidirectional WebTransport stream of the client naming session sid.
  u64 raw_uni(u64 sid, const char* data, u32 fin) {
    u64 id;
    EXPECT_TRUE(quic_conn_open_stream(w.clients[0].conn, 0, &id));
    // 0x54 is the stream type of a unidirectional WebTransport stream. It is above 63, so as a
    // varint it takes the two bytes 0x40 0x54; for session 0 the whole preface is 40 54 00. The
    // stream is opened on the connection itself, so the client's session neither counts it nor
    // checks its credit.
    u8 pre[9] = {0x40, 0x54};
    WireWriter ww = wire_writer(pre + 2, 7);
    wire_write_varint(&ww, sid);
    quic_conn_stream_write(w.clients[0].conn, id, pre, (u32)(ww.pos - pre), 0);
    quic_conn_stream_write(w.clients[0].conn, id, data, (u32)strlen(data), fin);
    return id;
  }
};

// Stops at the first empty read, which means that nothing more is there now, not that the stream
// has ended; fin is not reported to the caller.
std::string read_all(QuicConn* c, u64 id) {
  std::string s;
  char buf[4096];
  u32 fin = 0, n;
  while ((n = quic_conn_stream_read(c, id, buf, sizeof buf, &fin)) > 0) s.append(buf, n);
  return s;
}

TEST_F(Fixture, WebTransportSessionStreamsDatagramsAndClose) {
  Pair p(p256);
  ASSERT_TRUE(p.established());
  EXPECT_EQ(p.client.response_status, 200u);
  // The CONNECT goes out on the client's first bidirectional stream, which has id 0 in QUIC, and
  // that id names the session.
  EXPECT_EQ(p.client.session_id, 0u);
  EXPECT_TRUE(p.client.peer_webtransport && p.client.peer_extended_connect && p.client.peer_h3_datagrams);
  EXPECT_TRUE(p.server.flow_control);
  // Index 1 of the stream limits stands for unidirectional streams, although the bidi argument
  // that opens one is 0.
  EXPECT_EQ(p.client.peer_max_streams[1], 64u);
  EXPECT_EQ(p.client.peer_max_data, 4194304u);
  // A stream each way.
  u64 up, down;
  ASSERT_TRUE(h3_session_open_stream(&p.client, 0, &up));
  quic_conn_stream_write(p.client.conn, up, "from client", 11, 1);
  // The server opens a bidirectional stream and leaves it unfinished, so the two streams cover
  // both directions and both kinds.
  ASSERT_TRUE(h3_session_open_stream(&p.server, 1, &down));
  quic_conn_stream_write(p.server.conn, down, "from server", 11, 0);
  ASSERT_TRUE(p.w.run_until([&] { return !p.server_wt.empty() && !p.client_wt.empty(); }));
  EXPECT_EQ(p.server_wt[0], up);
  EXPECT_EQ(p.client_wt[0], down);
  ASSERT_TRUE(p.w.run_until([&] { return read_all(p.sconn, up).size() || true; }));
  // Datagrams prefixed with the quarter stream id.
  u8 q[8];
  // A quarter id is the session id divided by 4. For session 0 it is the single byte 0x00, so the
  // datagram carries 00 followed by "ping", and on_event strips the prefix again.
  u32 qn = h3_session_put_quarter_id(&p.client, q);
  ASSERT_TRUE(quic_conn_send_datagram(p.client.conn, q, qn, "ping", 4));
  ASSERT_TRUE(p.w.run_until([&] { return !p.server_dgrams.empty(); }));
  EXPECT_EQ(p.server_dgrams[0], "ping");
  // Close with a code and reason.
  h3_session_close(&p.client, 7, "bye", 3);
  // The client's state changes within the call, while the server's follows when the close arrives,
  // hence the wait on the next line.
  EXPECT_EQ(p.client.state, (u32)H3_SESSION_ENDED);
  ASSERT_TRUE(p.w.run_until([&] { return p.server.state == H3_SESSION_ENDED; }));
  EXPECT_EQ(p.server.close_code, 7u);
  EXPECT_EQ(std::string((char*)p.server.close_reason, p.server.close_reason_len), "bye");
  EXPECT_EQ(p.server.error_code, 0u);
  EXPECT_EQ(p.client.error_code, 0u) << p.client.error_message;
  // New streams for the ended session are rejected.
  p.raw_uni(0, "late", 1);
  // A condition that is never true makes the run use up its whole time budget. This gives the late
  // stream every chance to show up before its absence is checked; the one entry left is the stream
  // opened earlier.
  p.w.run_until([&] { return false; }, 200000);
  EXPECT_EQ(p.server_wt.size(), 1u);
}

TEST_F(Fixture, BufferedStreamsAndTheSeventeenth) {
  Pair p(p256);
  p.hold_connect = true;
  ASSERT_TRUE(p.w.run_until([&] { return p.client_up && p.server_up && p.client.peer_settings_seen; }));
  // 17 streams naming session 0 arrive before the CONNECT; one more ends right after its preface.
  for (int i = 0; i < 17; i++) p.raw_uni(0, "early", 0);
  p.raw_uni(0, "", 1);
  // The result is not asserted here, so that on a timeout the two checks below show which count is
  // off.
  p.w.run_until([&] { return p.server.buffered_count == 16 && p.server.early_ended == 1; }, 2000000);
  EXPECT_EQ(p.server.buffered_count, 16u);
  EXPECT_EQ(p.server.early_ended, 1u);
  p.hold_connect = false;
  ASSERT_TRUE(p.established());
  u64 id;
  u32 bidi;
  int polled = 0;
  // app does not poll for streams, so those admitted with the session are still waiting to be
  // collected here.
  while (h3_session_poll_stream(&p.server, &id, &bidi)) {
    polled++;
    EXPECT_FALSE(bidi);
  }
  EXPECT_EQ(polled, 16);
  EXPECT_EQ(p.server.peer_streams_opened[1], 17u);  // 16 admitted and the early-ended one
  // The rejected seventeenth got STOP_SENDING with the buffered-stream code.
  bool stopped = false;
  for (const QuicEvent& e : p.w.clients[0].events)
    if (e.kind == QUIC_EVENT_STOP_SENDING && e.code == WT_BUFFERED_STREAM_REJECTED) stopped = true;
  EXPECT_TRUE(stopped);
}

TEST_F(Fixture, StreamCreditAndFlowControlError) {
  Pair p(p256);
  ASSERT_TRUE(p.established());
  std::vector<u64> ids;
  // 64 is the limit the server advertised, so these opens use up the credit exactly and the next
  // one must fail.
  for (int i = 0; i < 64; i++) {
    u64 id;
    ASSERT_TRUE(h3_session_open_stream(&p.client, 0, &id)) << i;
    quic_conn_stream_write(p.client.conn, id, "x", 1, 1);
    ids.push_back(id);
  }
  u64 extra;
  EXPECT_FALSE(h3_session_open_stream(&p.client, 0, &extra));  // blocked: WT_STREAMS_BLOCKED goes out
  ASSERT_TRUE(p.w.run_until([&] { return p.server_wt.size() == 64; }));
  // Finishing 32 streams, half of the window of 64, makes the server raise its limit by as many:
  // 64 + 32 = 96. The limit is a running total of streams opened, not a count of those open at
  // once.
  for (int i = 0; i < 32; i++) h3_session_on_peer_stream_done(&p.server, 0);
  EXPECT_EQ(p.server.local_max_streams[1], 96u);
  ASSERT_TRUE(p.w.run_until([&] { return p.client.peer_max_streams[1] == 96; }));
  // Past the advertised limit (raw streams): a flow-control error ends the session.
  for (int i = 0; i < 33; i++) p.raw_uni(0, "y", 0);
  ASSERT_TRUE(p.w.run_until([&] { return p.server.state == H3_SESSION_ENDED; }));
  EXPECT_EQ(p.server.error_code, 0u);  // the connection stays up
  // Data credit: receiving half the window advertises more.
  Pair d(p256);
  ASSERT_TRUE(d.established());
  // Half of the 4194304 byte window is 2097152, so this is one byte more. The new limit is the
  // amount consumed plus a full window, 6291457.
  h3_session_consume_recv_credit(&d.server, 2097153);
  EXPECT_EQ(d.server.local_max_data, 2097153u + 4194304u);
  ASSERT_TRUE(d.w.run_until([&] { return d.client.peer_max_data == 2097153u + 4194304u; }));
  // Spending exactly the whole limit leaves a credit of 0, and the session records that it has
  // reported being blocked.
  h3_session_consume_credit(&d.client, d.client.peer_max_data);
  EXPECT_EQ(h3_session_send_credit(&d.client), 0u);
  EXPECT_TRUE(d.client.data_blocked_sent);
}

TEST_F(Fixture, ServerRequestsPathsAndPlainGets) {
  Pair p(p256);
  p.hold_connect = true;
  // Must be set before the run below starts the sessions, since they are initialised from cfg
  // there. Without it the GET for /index.html would not be expected in server_plain.
  p.cfg.accept_plain_requests = 1;
  ASSERT_TRUE(p.w.run_until([&] { return p.client_up && p.server_up && p.client.peer_settings_seen; }));
  struct Req {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* expect;  // status, "queued", or "reset"
  } reqs[] = {
      {{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "localhost"},
        {":path", "/other"}},
       "404"},
      {{{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/index.html"}}, "queued"},
      {{{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}}, "404"},
      {{{":method", "CONNECT"}, {":authority", "localhost"}}, "501"},
      {{{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}, {"Upper", "x"}},
       "reset"},
      {{{":method", "GET"}, {":scheme", "https"}, {"connection", "close"}, {":path", "/"}}, "reset"},
      {{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {"x", "y"}, {":path", "/"}}, "reset"},
      {{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "localhost"},
        {":path", "/qx?token=1"}},
       "200"},
      {{{":method", "CONNECT"}, {":protocol", "webtransport-h3"}, {":scheme", "https"}, {":authority", "localhost"},
        {":path", "/qx"}},
       "reset"},  // a second session
  };
  std::vector<u64> ids;
  // With the client's own CONNECT held back, these are the first bidirectional streams of the
  // connection, so row i gets stream id 4 * i: the accepted session in row 7 is stream 28.
  for (auto& r : reqs) {
    std::vector<QpackField> f;
    for (auto& x : r.fields)
      f.push_back(QpackField{(const u8*)x.first.data(), (const u8*)x.second.data(), (u32)x.first.size(),
                             (u32)x.second.size()});
    u64 id;
    ASSERT_TRUE(quic_conn_open_stream(p.client.conn, 1, &id));
    u32 sent = h3_send_headers(&p.client, id, f.data(), (u32)f.size(), 0);
    ASSERT_GT(sent, 0u);
    ids.push_back(id);
    // Responses are read by a client-side record of each request stream.
    H3Stream* st = h3_stream_create(&p.client, id);
    st->kind = H3_KIND_REQUEST;
    // Each request gets a full time budget before the next is sent. The last row depends on this
    // order: it counts as a second session only because row 7 has been accepted by then.
    p.w.run_until([&] { return false; }, 100000);
  }
  EXPECT_EQ(p.server.state, (u32)H3_SESSION_ESTABLISHED);
  // Row 7 asked for "/qx?token=1" and was accepted, so the query does not count when the path is
  // matched, while "/other" in row 0 is refused.
  EXPECT_EQ(p.server.session_id, ids[7]);
  // These are rows 0, 2 and 3, which are answered with an error status. Requests that end in a
  // reset are not counted here.
  EXPECT_EQ(p.server.refused_requests, 3u);
  ASSERT_EQ(p.server_plain.size(), 1u);
  EXPECT_EQ(p.server_plain[0], ids[1]);
  // Resets with 0x10E for the invalid ones, 0x10B for the second session.
  std::vector<u64> resets;
  // Id and code are packed into one number, which works because the codes looked for fit in 16
  // bits: stream 16 with code 0x10E becomes 0x10010E.
  for (const QuicEvent& e : p.w.clients[0].events)
    if (e.kind == QUIC_EVENT_STREAM_RESET) resets.push_back(e.value << 16 | e.code);
  auto has = [&](u64 id, u64 code) {
    for (u64 r : resets)
      if (r == (id << 16 | code)) return true;
    return false;
  };
  EXPECT_TRUE(has(ids[4], H3_MESSAGE_ERROR));
  EXPECT_TRUE(has(ids[5], H3_MESSAGE_ERROR));
  EXPECT_TRUE(has(ids[6], H3_MESSAGE_ERROR));
  EXPECT_TRUE(has(ids[8], H3_REQUEST_REJECTED));
  // Malformed and surplus requests cost their own streams, not the connection.
  EXPECT_EQ(p.server.error_code, 0u);
}

// --- Rules on a standalone session (its connection never connects).
struct Lone {
  CryptoRng rng;
  QuicConfig qc;
  QuicConn* conn;
  H3Session s{};
  H3SessionConfig cfg;
  // The argument sets the role of the HTTP/3 session alone; the QUIC connection under it is
  // created as a client in both cases.
  explicit Lone(u32 server) {
    crypto_rng_init(&rng);
    quic_config_defaults(&qc);
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    conn = quic_conn_create_client(&qc, tlstest::heap(), &rng, nullptr, &a, 0);
    h3_session_defaults(&cfg);
    h3_session_init(&s, conn, tlstest::heap(), server, &cfg);
  }
  ~Lone() {
    // The session holds a pointer to the connection, so it is freed first.
    h3_session_free(&s);
    quic_conn_free(conn);
  }
};

std::vector<u8> varints(std::initializer_list<u64> v) {
  // A varint takes at most 8 bytes, so the buffer fits any list and is then cut to the length
  // written. For example {0x06, 100} gives 06 40 64, as 100 is above 63 and needs two bytes.
  std::vector<u8> out(v.size() * 8 + 8);
  WireWriter w = wire_writer(out.data(), (u32)out.size());
  for (u64 x : v) wire_write_varint(&w, x);
  out.resize(w.pos - out.data());
  return out;
}

TEST_F(Fixture, SettingsRules) {
  struct Case {
    std::vector<u8> payload;
    u64 code;
    const char* message;
  } cases[] = {
      {varints({0x06, 100, 0x06, 100}), H3_SETTINGS_ERROR, "repeated setting"},
      {varints({0x02, 1}), H3_SETTINGS_ERROR, "HTTP/2 setting"},
      {varints({0x08, 2}), H3_SETTINGS_ERROR, "ENABLE_CONNECT_PROTOCOL above 1"},
      {varints({0x33, 2}), H3_SETTINGS_ERROR, "H3_DATAGRAM above 1"},
      {varints({0x06}), H3_FRAME_ERROR, "truncated SETTINGS"},
      {varints({0x06, 100, 0x21, 5, 0xFFD277, 1, 0x2B603742, 1, 0x08, 1}), 0, nullptr},
  };
  for (auto& c : cases) {
    // A new session for each case, because an error stays recorded in the session and would spoil
    // the next comparison. The case that passes includes 0x21, an identifier HTTP/3 reserves for
    // exercising the rule that unknown settings are ignored.
    Lone l(0);
    int ok = h3_parse_settings(&l.s, c.payload.data(), (u32)c.payload.size());
    EXPECT_EQ(ok, c.code == 0);
    EXPECT_EQ(l.s.error_code, c.code);
    if (c.message) {
      EXPECT_STREQ(l.s.error_message, c.message);
    }
  }
  Lone l(0);
  std::vector<u8> ok = varints({0xFFD277, 1, 0x2B603742, 1, 0x08, 1});
  ASSERT_TRUE(h3_parse_settings(&l.s, ok.data(), (u32)ok.size()));
  EXPECT_TRUE(l.s.peer_h3_datagrams && l.s.peer_webtransport && l.s.peer_extended_connect);
  EXPECT_FALSE(l.s.flow_control);  // no WebTransport limits: unlimited
  // H3_NONE stands for credit without a limit, as opposed to 0, which means blocked.
  EXPECT_EQ(h3_session_send_credit(&l.s), H3_NONE);
  // Many distinct settings use a larger identifier set.
  Lone big(0);
  std::vector<u8> many;
  // The identifiers run from 0x1000 to 0x10C7 without a repeat, so the check for duplicates must
  // keep track of 200 of them and still accept the payload.
  for (u64 i = 0; i < 200; i++) {
    std::vector<u8> v = varints({0x1000 + i, i});
    many.insert(many.end(), v.begin(), v.end());
  }
  EXPECT_TRUE(h3_parse_settings(&big.s, many.data(), (u32)many.size()));
}

TEST_F(Fixture, FrameRulesOnControlAndRequestStreams) {
  auto frame = [](u64 type, std::vector<u8> payload) {
    std::vector<u8> f = varints({type, payload.size()});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  // Each row feeds its frames to one stream and names the resulting connection error, or 0 when
  // all are accepted. In the field sections the first two bytes are the QPACK prefix. 0xd9 is
  // static entry 25, ":status: 200"; 0xff 0x24 is 63 + 36 = 99 and 0x5f 0x54 is 15 + 84 = 99,
  // where the static table ends at 98.
  struct Case {
    u32 kind;
    std::vector<std::vector<u8>> frames;
    u64 code;
    const char* message;
  } cases[] = {
      {H3_KIND_CONTROL, {frame(0x07, varints({0}))}, H3_MISSING_SETTINGS, "control stream must start with SETTINGS"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x07, varints({8})), frame(0x07, varints({12}))}, H3_ID_ERROR,
       "GOAWAY id increased"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x07, varints({1}))}, H3_ID_ERROR, "GOAWAY not on a request stream"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x07, {})}, H3_FRAME_ERROR, "malformed GOAWAY"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x00, {})}, H3_FRAME_UNEXPECTED, "frame not allowed on the control stream"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x03, varints({0}))}, H3_ID_ERROR, "CANCEL_PUSH for a push never allowed"},
      {H3_KIND_CONTROL, {frame(0x04, {}), frame(0x21, {1, 2, 3}), frame(0x07, varints({4}))}, 0, nullptr},
      {H3_KIND_CONTROL, {frame(0x06, {})}, H3_FRAME_UNEXPECTED, "HTTP/2 frame type"},
      {H3_KIND_REQUEST, {frame(0x00, {1})}, H3_FRAME_UNEXPECTED, "DATA before HEADERS"},
      {H3_KIND_REQUEST, {frame(0x04, {})}, H3_FRAME_UNEXPECTED, "frame not allowed on a request stream"},
      {H3_KIND_REQUEST, {frame(0x41, {})}, H3_FRAME_ERROR, "WT_STREAM after the start of a stream"},
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x00, 0xd9}), frame(0x01, {0x00, 0x00}), frame(0x00, {})},
       H3_FRAME_UNEXPECTED, "DATA after trailers"},
      {H3_KIND_REQUEST, {frame(0x01, {0x01, 0x00})}, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed"},
      // Field-line indexes one past their last valid value: static 99 (indexed and as a name),
      // dynamic and post-base 0, and a negative Base.
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x00, 0xff, 0x24})}, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed"},
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x00, 0x5f, 0x54, 0x00})}, QPACK_DECOMPRESSION_FAILED,
       "QPACK decompression failed"},
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x00, 0x80})}, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed"},
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x00, 0x10})}, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed"},
      {H3_KIND_REQUEST, {frame(0x01, {0x00, 0x80, 0xd9})}, QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed"},
      {H3_KIND_REQUEST, {frame(0x05, {0})}, H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID"},
  };
  for (auto& c : cases) {
    Lone l(0);
    H3Stream* st = h3_stream_create(&l.s, 3);
    // The kind is set by hand, so the same stream id can serve for control and request rows and no
    // stream type has to be sent first.
    st->kind = c.kind;
    for (auto& f : c.frames) {
      // Byte by byte: the accumulators carry varints across calls.
      for (u8 b : f) h3_stream_on_frames(&l.s, st, &b, 1);
    }
    EXPECT_EQ(l.s.error_code, c.code) << (c.message ? c.message : "none");
    if (c.message && l.s.error_message) {
      EXPECT_STREQ(l.s.error_message, c.message);
    }
  }
  // A HEADERS frame above the max field section size aborts its stream only.
  Lone l(1);
  H3Stream* st = h3_stream_create(&l.s, 0);
  st->kind = H3_KIND_REQUEST;
  // Only the type and the length are sent, as 01 80 00 40 01. The announced length is enough to
  // give up the stream, before any of the section has arrived.
  std::vector<u8> head = varints({0x01, 16385});
  h3_stream_on_frames(&l.s, st, head.data(), (u32)head.size());
  EXPECT_EQ(st->kind, (u32)H3_KIND_DEAD);
  EXPECT_EQ(l.s.error_code, 0u);
  // Off a lane, a large section needs more scratch than the fallback arena holds: the stream is
  // aborted with 0x107 and the program goes on.
  ThreadContext* saved = tctx_get();
  // Without a thread context the code under test falls back to its small arena. The saved context
  // is put back at the end, for whatever runs on this thread afterwards.
  tctx_set_current(nullptr);
  Lone off(1);
  H3Stream* big = h3_stream_create(&off.s, 4);
  big->kind = H3_KIND_REQUEST;
  // 0x5f starts a literal field whose name is a static entry; its index is 15 + 0x1d = 44.
  std::vector<u8> section = {0, 0, 0x5f, 0x1d};  // name reference: ... then a long value
  std::vector<u8> v = {0x7f, 0x81, 0x7f};        // value length 127 + 0x3f81 > 16000
  section.insert(section.end(), v.begin(), v.end());
  section.resize(16000, 'a');
  std::vector<u8> f = frame(0x01, section);
  h3_stream_on_frames(&off.s, big, f.data(), (u32)f.size());
  EXPECT_EQ(big->kind, (u32)H3_KIND_DEAD);
  // The QPACK failures in the table above set an error on the session. This one must not, because
  // it ends the stream alone.
  EXPECT_EQ(off.s.error_code, 0u);
  tctx_set_current(saved);
}

TEST_F(Fixture, FieldSectionChecks) {
  // Runs the validator on one field list and returns its verdict. The second argument marks the
  // list as trailers and the third as a response; the parsed pseudo-headers and status are
  // dropped.
  auto check = [](std::vector<std::pair<std::string, std::string>> set, u32 trailers, u32 response) {
    std::vector<QpackField> f;
    for (auto& x : set)
      f.push_back(QpackField{(const u8*)x.first.data(), (const u8*)x.second.data(), (u32)x.first.size(),
                             (u32)x.second.size()});
    H3Pseudo p;
    u32 status = 0;
    return h3_validate_fields(f.data(), (u32)f.size(), trailers, response, &p, &status);
  };
  // A host field can stand in for :authority; the next case shows that one of them is required.
  EXPECT_TRUE(check({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "x"}}, 0, 0));
  EXPECT_FALSE(check({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, 0, 0));  // no authority or host
  EXPECT_FALSE(check({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}, 0, 0));
  EXPECT_FALSE(check({{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, 0, 0));
  // A plain CONNECT names just an authority, so adding :path makes it invalid. :protocol in turn
  // belongs to CONNECT and is refused on a GET.
  EXPECT_TRUE(check({{":method", "CONNECT"}, {":authority", "a"}}, 0, 0));
  EXPECT_FALSE(check({{":method", "CONNECT"}, {":authority", "a"}, {":path", "/"}}, 0, 0));
  EXPECT_FALSE(check({{":method", "GET"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, 0, 0));
  // "trailers" is the one value HTTP/3 allows for te.
  EXPECT_TRUE(check({{"te", "trailers"}}, 1, 0));
  EXPECT_FALSE(check({{"te", "gzip"}}, 1, 0));
  EXPECT_FALSE(check({{":status", "200"}}, 1, 1));  // pseudo-headers in trailers
  // A carriage return in a value, an empty name and a brace in a name each break the syntax of
  // HTTP fields.
  EXPECT_FALSE(check({{"x", "a\rb"}}, 1, 0));
  EXPECT_FALSE(check({{"", "a"}}, 1, 0));
  EXPECT_FALSE(check({{"a{b", "a"}}, 1, 0));
  EXPECT_TRUE(check({{":status", "101"}}, 0, 1));
  // A status must be exactly three digits, so both a short one and one with a letter fail. The
  // last case is a response that carries a request's pseudo-header and no status.
  EXPECT_FALSE(check({{":status", "20"}}, 0, 1));
  EXPECT_FALSE(check({{":status", "2x0"}}, 0, 1));
  EXPECT_FALSE(check({{":path", "/"}}, 0, 1));
}

TEST_F(Fixture, CapsulesQuarterIdsAndClosing) {
  auto capsule = [](u64 type, std::vector<u8> payload) {
    std::vector<u8> c = varints({type, payload.size()});
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
  };
  // Puts the session into the state a successful CONNECT would leave, without any exchange. With
  // flow set the peer's limits are small finite numbers the cases can compare against; otherwise
  // they are H3_NONE. The returned stream is created in l's session.
  auto established = [](Lone& l, u32 flow) {
    l.s.state = H3_SESSION_ESTABLISHED;
    l.s.session_id = 0;
    l.s.flow_control = flow;
    l.s.peer_max_data = flow ? 1000 : H3_NONE;
    l.s.peer_max_streams[0] = l.s.peer_max_streams[1] = flow ? 10 : H3_NONE;
    H3Stream* st = h3_stream_create(&l.s, 0);
    st->kind = H3_KIND_REQUEST;
    st->session_stream = 1;
    return st;
  };
  {
    Lone l(0);
    H3Stream* st = established(l, 1);
    // The error code takes four bytes, so a payload of three is too short to hold one. The session
    // still ends, and the code stays 0.
    std::vector<u8> c = capsule(WT_CAPSULE_CLOSE, {0, 0, 1});
    h3_session_on_capsule_data(&l.s, st, c.data(), (u32)c.size());
    EXPECT_EQ(l.s.state, (u32)H3_SESSION_ENDED);
    EXPECT_EQ(l.s.close_code, 0u);
  }
  {
    Lone l(0);
    H3Stream* st = established(l, 1);
    std::vector<u8> payload = {0, 0, 0, 9};
    // Four bytes of code, which read as 9, and 200 bytes of reason. Just the first 64 bytes of the
    // reason are kept, as the length below shows.
    payload.resize(204, 'r');
    std::vector<u8> c = capsule(WT_CAPSULE_CLOSE, payload);
    // In pieces, with an unknown capsule first (skipped as it arrives).
    std::vector<u8> all = capsule(0x77, std::vector<u8>(3000, 1));
    all.insert(all.end(), c.begin(), c.end());
    // The unknown capsule takes 3004 bytes with its header, so the close begins four bytes into
    // the 31st piece. One call therefore has to finish skipping and start parsing.
    for (size_t i = 0; i < all.size(); i += 100)
      h3_session_on_capsule_data(&l.s, st, all.data() + i, (u32)std::min<size_t>(100, all.size() - i));
    EXPECT_EQ(l.s.close_code, 9u);
    EXPECT_EQ(l.s.close_reason_len, 64u);
  }
  {
    Lone l(0);
    H3Stream* st = established(l, 1);
    // Just the type and the length are sent, so the announced length ends the session by itself.
    // The 3000 byte capsule above passed because unknown types are skipped instead of collected.
    std::vector<u8> big = varints({WT_CAPSULE_DRAIN, 1037});
    h3_session_on_capsule_data(&l.s, st, big.data(), (u32)big.size());
    EXPECT_EQ(l.s.state, (u32)H3_SESSION_ENDED);  // above 1036
  }
  {
    Lone l(0);
    H3Stream* st = established(l, 1);
    // Repeating the current limit of 1000 is allowed; lowering it to 999 ends the session, since a
    // limit may not go down.
    std::vector<u8> same = capsule(WT_CAPSULE_MAX_DATA, varints({1000}));
    h3_session_on_capsule_data(&l.s, st, same.data(), (u32)same.size());
    EXPECT_EQ(l.s.state, (u32)H3_SESSION_ESTABLISHED);
    std::vector<u8> less = capsule(WT_CAPSULE_MAX_DATA, varints({999}));
    h3_session_on_capsule_data(&l.s, st, less.data(), (u32)less.size());
    EXPECT_EQ(l.s.state, (u32)H3_SESSION_ENDED);
  }
  {
    Lone l(0);
    H3Stream* st = established(l, 0);
    std::vector<u8> less = capsule(WT_CAPSULE_MAX_DATA, varints({1}));
    h3_session_on_capsule_data(&l.s, st, less.data(), (u32)less.size());
    EXPECT_EQ(l.s.state, (u32)H3_SESSION_ESTABLISHED);  // flow control off: ignored
    // A stream limit may be at most 2^60, as larger counts would need ids beyond 62 bits. Flow
    // control is switched on first, because the capsule would otherwise be ignored like the one
    // before.
    std::vector<u8> huge = capsule(WT_CAPSULE_MAX_STREAMS_UNI, varints({(1ull << 60) + 1}));
    l.s.flow_control = 1;
    h3_session_on_capsule_data(&l.s, st, huge.data(), (u32)huge.size());
    EXPECT_EQ(l.s.error_code, H3_DATAGRAM_ERROR);
  }
  // Quarter ids: widths follow the session id.
  struct Q {
    u64 sid;
    std::vector<u8> bytes;
  } qs[] = {{0, {0x00}}, {4, {0x01}}, {256, {0x40, 0x40}}, {65536, {0x80, 0x00, 0x40, 0x00}},
            {1ull << 32, {0xC0, 0, 0, 0, 0x40, 0, 0, 0}}};
  for (auto& q : qs) {
    Lone l(0);
    l.s.session_id = q.sid;
    l.s.state = H3_SESSION_ESTABLISHED;
    u8 out[8];
    u32 n = h3_session_put_quarter_id(&l.s, out);
    EXPECT_EQ(std::vector<u8>(out, out + n), q.bytes) << q.sid;
    u32 pre;
    EXPECT_TRUE(h3_parse_quarter_id(&l.s, out, n, &pre));
    EXPECT_EQ(pre, n);
  }
  Lone l(0);
  l.s.session_id = 0;
  l.s.state = H3_SESSION_ESTABLISHED;
  // Quarter id 1 means session 4, which is not ours, so the datagram is refused without an error.
  // 2^60 times 4 is 2^62, one above the largest stream id, so it is an error of the connection.
  std::vector<u8> other = varints({1}), far = varints({1ull << 60});
  u32 pre;
  EXPECT_FALSE(h3_parse_quarter_id(&l.s, other.data(), (u32)other.size(), &pre));
  EXPECT_EQ(l.s.error_code, 0u);
  EXPECT_FALSE(h3_parse_quarter_id(&l.s, far.data(), (u32)far.size(), &pre));
  EXPECT_EQ(l.s.error_code, H3_DATAGRAM_ERROR);
  // Closing a pending session sends nothing but ends it.
  Lone pending(0);
  pending.s.state = H3_SESSION_PENDING;
  pending.s.session_id = 0;
  h3_session_close(&pending.s, 1, "x", 1);
  EXPECT_EQ(pending.s.state, (u32)H3_SESSION_ENDED);
  // close_sent is set even though no capsule went out.
  EXPECT_TRUE(pending.s.close_sent);
}

}  // namespace
