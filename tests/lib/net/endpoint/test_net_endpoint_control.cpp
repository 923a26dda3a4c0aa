// The qx/1 control stream's place (the client's first bidirectional stream, 0) and its refusals on
// both sides, and acknowledgements that wait for the owner's flush.
#include "endpoint_test_util.h"

using namespace eptest;

namespace {

bool connected(Side* s) { return s->event(NET_EVENT_CONNECTED) != nullptr; }
bool closed(Side* s) { return s->event(NET_EVENT_CLOSED) != nullptr; }

NetSession* client_session(Side* c) { return net_session_at(&c->ep, 0); }

// A server that grants no bidirectional stream: the client cannot open its control stream and
// closes with 262; the server admits nobody.
TEST(NetEndpointControl, ClientRefusedItsControlStream) {
  World w;
  w.server_config.quic.initial_max_streams_bidi = 0;
  w.listen();
  Side* c = w.connect(w.token(3));
  ASSERT_TRUE(w.run_until([&] { return closed(c); }));
  const NetEvent* e = c->event(NET_EVENT_CLOSED);
  EXPECT_EQ(e->code, 262u);
  EXPECT_EQ(e->remote, 0u);
  // The reason goes with the QUIC close to the server.
  NetSession* cs = client_session(c);
  EXPECT_EQ(std::string((const char*)cs->quic->reason, cs->quic->reason_len), "control stream refused");
  EXPECT_EQ(c->event(NET_EVENT_CONNECTED), nullptr);
  w.run_until([] { return false; }, 50);
  EXPECT_EQ(w.server.event(NET_EVENT_CONNECTED), nullptr);
  EXPECT_EQ(w.server.ep.established, 0u);
}

// A client whose first bidirectional stream was spent before the handshake ended would get 4 for
// its control stream: it refuses it itself.
TEST(NetEndpointControl, ClientControlStreamNotZero) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(4));
  NetSession* cs = client_session(c);
  ASSERT_NE(cs->quic, nullptr);
  cs->quic->next_local_stream[0] = 1;  // stream 0 already spent
  ASSERT_TRUE(w.run_until([&] { return closed(c); }));
  const NetEvent* e = c->event(NET_EVENT_CLOSED);
  EXPECT_EQ(e->code, 262u);
  EXPECT_EQ(std::string((const char*)cs->quic->reason, cs->quic->reason_len), "control stream refused");
  EXPECT_EQ(c->event(NET_EVENT_CONNECTED), nullptr);
}

// The server takes only stream 0 as a qx/1 client's control stream: a client that speaks first
// on stream 4 is closed with 262 and never admitted.
TEST(NetEndpointControl, ServerRefusesControlOnAnotherStream) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(5));
  NetSession* cs = client_session(c);
  // Keep the client endpoint from opening its own control stream; the test drives the streams.
  cs->state = NET_SESSION_ESTABLISHED;
  ASSERT_TRUE(w.run_until([&] { return cs->quic->state == QUIC_STATE_ESTABLISHED; }));
  u64 first = 99, second = 99;
  ASSERT_EQ(quic_conn_open_stream(cs->quic, 1, &first), 1);
  ASSERT_EQ(quic_conn_open_stream(cs->quic, 1, &second), 1);
  EXPECT_EQ(first, 0u);
  ASSERT_EQ(second, 4u);
  const u8 bytes[4] = {1, 2, 0, 0};  // the start of a record on the wrong stream
  ASSERT_EQ(quic_conn_stream_write(cs->quic, second, bytes, 4, 0), 4u);
  ASSERT_TRUE(w.run_until([&] { return cs->quic->state >= QUIC_STATE_CLOSING; }));
  EXPECT_EQ(cs->quic->close_reason, QUIC_CLOSE_PEER);
  EXPECT_EQ(cs->quic->peer_error_code, 262u);
  EXPECT_EQ(std::string((const char*)cs->quic->peer_reason, cs->quic->peer_reason_len), "unexpected bidi stream");
  EXPECT_EQ(w.server.event(NET_EVENT_CONNECTED), nullptr);
  EXPECT_EQ(w.server.ep.established, 0u);
}

// Acknowledgement-only packets sent by a client's update and flush while the server streams
// reliable messages to it.
struct AckCount {
  u64 in_update = 0, in_flush = 0;
};

AckCount count_acks(World& w, Side* c, u32 server_id, bool client_flushes, u32 ticks) {
  AckCount n;
  QuicConn* q = client_session(c)->quic;
  const u8 payload[64] = {7};
  for (u32 i = 0; i < ticks; i++) {
    w.now += w.step;
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    EXPECT_EQ(net_session_send(&w.server.ep, server_id, 1, payload, sizeof payload, 1), 1);
    net_endpoint_flush(&w.server.ep, w.now);
    u64 before = q->packets_sent_non_eliciting;
    net_endpoint_update(&c->ep, w.now);
    c->drain();
    n.in_update += q->packets_sent_non_eliciting - before;
    if (client_flushes) {
      before = q->packets_sent_non_eliciting;
      net_endpoint_flush(&c->ep, w.now);
      n.in_flush += q->packets_sent_non_eliciting - before;
    }
  }
  return n;
}

TEST(NetEndpointControl, AcksWaitForTheOwnersFlush) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(6));
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }));
  const u32 server_id = w.server.event(NET_EVENT_CONNECTED)->session;
  // An owner that flushes every frame: acknowledgements leave with its flush, none alone in the
  // update's send step.
  const AckCount flushing = count_acks(w, c, server_id, true, 40);
  EXPECT_EQ(flushing.in_update, 0u);
  EXPECT_GT(flushing.in_flush, 0u);
  // An owner that stops flushing: after one update still waiting for the flush that was due,
  // acknowledgements go out from the update itself.
  const AckCount idle = count_acks(w, c, server_id, false, 40);
  EXPECT_GT(idle.in_update, 0u);
  const u64 got = c->messages.size();
  EXPECT_GE(got, 70u);
}

}  // namespace
