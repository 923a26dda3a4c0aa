// Carrier moves between a client and a server endpoint: QUIC through the loopback network (held
// back by the client's simulator), the fall-back WebSocket over loopback TCP. Numbered messages on
// every lane in both directions while the session moves must arrive once and in order.
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/net/endpoint/net_websocket.h"
#include "os/net/os_net_address.h"
#include "os/net/os_tcp_listener.h"

using namespace eptest;

namespace {

// A heap whose blocks remember their owner: a block freed through another heap is counted (what
// moves to another endpoint must be re-made in that endpoint's heap).
struct TaggedHeap {
  Allocator a{};
  i64 live = 0;
  u64 foreign_frees = 0;
  TaggedHeap() { a = {alloc, nullptr, nullptr, nullptr, release, nullptr, nullptr, nullptr, this}; }
  static void* alloc(void* ctx, u64 size, u64, i32 zero) {
    u8* base = (u8*)aligned_alloc(16, (size + 31) / 16 * 16);
    *(TaggedHeap**)base = (TaggedHeap*)ctx;
    ((TaggedHeap*)ctx)->live++;
    if (zero) memset(base + 16, 0, size);
    return base + 16;
  }
  static void release(void* ctx, void* p) {
    if (!p) return;
    u8* base = (u8*)p - 16;
    TaggedHeap* owner = *(TaggedHeap**)base;
    if (owner != ctx) ((TaggedHeap*)ctx)->foreign_frees++;
    owner->live--;
    free(base);
  }
};

struct MoveWorld : World {
  TcpListener* listener = nullptr;
  std::string url;
  NetSimulator sim{};
  Side* c = nullptr;
  std::function<void()> between_updates;  // runs after the server's update, before the client's

  // With two_endpoints, a second server endpoint (index 1, a heap of its own) holds the WebSocket
  // listener while QUIC reaches the first: both are one host's, whose step resolves ATTACH
  // messages across them after their updates.
  std::unique_ptr<Side> lane1;
  TaggedHeap heaps[2];
  u32 shared_established = 0;
  size_t moved_at_message = SIZE_MAX;  // where the first MOVED event fell among the server's messages

  explicit MoveWorld(u32 may_move = 1, bool two_endpoints = false, u32 webtransport = 0) {
    server_config.sessions_may_move = may_move;
    if (webtransport) {  // the preferred carrier is WebTransport
      client_config.webtransport = 1;
      client_config.quic.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
    }
    if (two_endpoints) {
      server_config.established_counter = &shared_established;
      net_endpoint_listen(&server.ep, &server_config, &heaps[0].a, bind(1), nullptr, now, kUnixStart);
      server.live = true;
      NetEndpointConfig second = server_config;
      second.endpoint_index = 1;
      lane1 = std::make_unique<Side>();
      net_endpoint_listen(&lane1->ep, &second, &heaps[1].a, bind(2), nullptr, now, kUnixStart);
      lane1->live = true;
      server.ep.host_member = lane1->ep.host_member = 1;
    } else {
      listen();
    }
    listener = os_tcp_listen_plain("127.0.0.1", 0);
    net_endpoint_set_tcp_listener(lane1 ? &lane1->ep : &server.ep, listener);
    url = "ws://127.0.0.1:" + std::to_string(os_tcp_listener_port(listener)) + "/qx";
    client_config.fallback_url = url.c_str();
    // The WebSocket opens after 100 virtual ms (1.5 s by default): these tests are about what
    // follows, and each virtual millisecond costs a real one.
    client_config.fallback_delay_ms = 100;
    NetSim blocked;
    memset(&blocked, 0, sizeof blocked);
    blocked.up.loss = 1000000;  // QUIC does not get through until unblocked
    net_sim_init(&sim, &blocked, 7, tlstest::heap());
    c = connect(token(77), 0, &client_config, &sim);
  }
  ~MoveWorld() {
    free_all();
    net_sim_free(&sim);
  }
  void free_all() {
    for (auto& side : clients)
      if (side->live) net_endpoint_free(&side->ep);
    for (auto& side : clients) side->live = false;
    if (server.live) net_endpoint_free(&server.ep);
    server.live = false;
    if (lane1 && lane1->live) net_endpoint_free(&lane1->ep);
    if (lane1) lane1->live = false;
    if (listener) os_tcp_listener_close(listener);
    listener = nullptr;
  }
  // The host's receive step: its endpoints' updates, then ATTACH messages resolved across them,
  // then the owner reads both endpoints as one.
  void host_update() {
    net_endpoint_update(&lane1->ep, now);
    NetEndpoint* group[2] = {&server.ep, &lane1->ep};
    net_endpoint_resolve_attach(group, 2);
    for (NetEndpoint* ep : group) {
      NetEvent e;
      while (net_endpoint_poll_event(ep, &e)) {
        if (e.type == NET_EVENT_MOVED && moved_at_message == SIZE_MAX) moved_at_message = server.messages.size();
        server.events.push_back(e);
      }
      NetMessage m;
      while (net_endpoint_poll_message(ep, &m))
        server.messages.push_back(Received{m.session, m.lane, m.reliable, std::vector<u8>(m.bytes, m.bytes + m.length)});
    }
  }
  void set_loss(u32 up, u32 down) {
    sim.settings.up.loss = up;
    sim.settings.down.loss = down;
  }
  void step_once() {
    now += step;
    net_endpoint_update(&server.ep, now);
    if (lane1)
      host_update();
    else
      server.drain();
    if (between_updates) between_updates();
    net_endpoint_update(&c->ep, now);
    c->drain();
    net_endpoint_flush(&server.ep, now);
    if (lane1) net_endpoint_flush(&lane1->ep, now);
    net_endpoint_flush(&c->ep, now);
  }
  // One virtual millisecond per step, one real millisecond for the platform's WebSocket threads.
  bool pump(const std::function<bool()>& done, u32 limit = 8000) {
    for (u32 i = 0; i < limit; i++) {
      if (done()) return true;
      step_once();
      poll(nullptr, 0, 1);
    }
    return done();
  }
  NetSession* main() { return net_session_get(&c->ep, c->ep.main_session); }
  NetSession* candidate() { return net_session_get(&c->ep, c->ep.candidate_session); }
  NetSession* server_ws() {
    NetEndpoint* ep = lane1 ? &lane1->ep : &server.ep;
    for (u32 i = 0; i < ep->slot_count; i++) {
      NetSession* s = net_session_at(ep, i);
      if (s->state != NET_SESSION_FREE && s->kind == NET_KIND_WEBSOCKET) return s;
    }
    return nullptr;
  }
  // Fall back (QUIC blocked), then wait until the main session runs on the WebSocket with its
  // resume key.
  void reach_movable() {
    ASSERT_TRUE(pump([&] {
      NetSession* m = main();
      return m && m->state == NET_SESSION_ESTABLISHED && m->move && m->move->state == NET_MOVE_KEY_KNOWN;
    }));
  }
};

// Numbered messages: every lane, both directions, each message "lane, number" as two u32.
struct Traffic {
  Side* client;
  Side* server;
  u32 server_session = NET_SESSION_NONE;
  NetEndpoint* server_ep = nullptr;  // where server_session lives (null: the server side's)
  u32 per_lane = 625;  // 10,000 messages each way
  u64 sent_up[NET_LANES] = {}, sent_down[NET_LANES] = {};
  u64 got_up[NET_LANES] = {}, got_down[NET_LANES] = {};
  size_t seen_up = 0, seen_down = 0, seen_events = 0;
  u32 moved_events = 0;
  // Sending goes on (past per_lane) until this says the interesting part is over.
  std::function<bool()> may_stop = [] { return true; };

  Traffic(Side* client_side, Side* server_side, u32 server_id)
      : client(client_side), server(server_side), server_session(server_id) {}

  static void put(u8 out[8], u32 lane, u32 n) {
    memcpy(out, &lane, 4);
    memcpy(out + 4, &n, 4);
  }
  void send_round() {
    for (; seen_events < server->events.size(); seen_events++) {
      const NetEvent& e = server->events[seen_events];
      if (e.type == NET_EVENT_MOVED && e.previous_session == server_session) {
        server_session = e.session;
        server_ep = nullptr;  // the new session is the server side's
        moved_events++;
      }
    }
    const bool stop = may_stop();
    for (u32 lane = 0; lane < NET_LANES; lane++) {
      u8 m[8];
      if (sent_up[lane] < per_lane || !stop) {
        put(m, lane, (u32)sent_up[lane]);
        if (net_session_send(&client->ep, client->ep.main_session, lane, m, 8, 1)) sent_up[lane]++;
      }
      if (sent_down[lane] < per_lane || !stop) {
        put(m, lane, (u32)sent_down[lane]);
        if (net_session_send(server_ep ? server_ep : &server->ep, server_session, lane, m, 8, 1)) sent_down[lane]++;
      }
    }
  }
  static void check(const std::vector<Received>& in, size_t* seen, u64* got) {
    for (; *seen < in.size(); (*seen)++) {
      const Received& r = in[*seen];
      ASSERT_EQ(r.bytes.size(), 8u);
      u32 lane, n;
      memcpy(&lane, r.bytes.data(), 4);
      memcpy(&n, r.bytes.data() + 4, 4);
      ASSERT_EQ(lane, r.lane);
      ASSERT_EQ(n, got[lane]) << "lane " << lane;  // once and in order
      got[lane]++;
    }
  }
  bool all_arrived() {
    check(server->messages, &seen_up, got_up);
    check(client->messages, &seen_down, got_down);
    if (!may_stop()) return false;
    for (u32 lane = 0; lane < NET_LANES; lane++)
      if (sent_up[lane] < per_lane || got_up[lane] != sent_up[lane] || sent_down[lane] < per_lane ||
          got_down[lane] != sent_down[lane])
        return false;
    return true;
  }
};

const NetEvent* closed_event(const Side& s) { return s.event(NET_EVENT_CLOSED); }

}  // namespace

// The WebSocket opens while the preferred carrier (QUIC, then WebTransport) is held back: the main
// session runs on the WebSocket and the preferred carrier goes on as a candidate; once it gets
// through, the session moves onto it while messages flow on all lanes both ways, and the WebSocket
// goes on both sides.
TEST(NetMove, WebSocketFirstThenMoveOntoQuicLosesAndRepeatsNothing) {
  for (u32 webtransport = 0; webtransport < 2; webtransport++) {
  SCOPED_TRACE(webtransport ? "WebTransport" : "QUIC");
  const u32 kind = webtransport ? NET_KIND_WEBTRANSPORT : NET_KIND_QUIC;
  MoveWorld w(1, false, webtransport);
  w.reach_movable();
  NetSession* m = w.main();
  EXPECT_EQ(m->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(m->quic, nullptr);
  EXPECT_EQ(m->h3, nullptr);
  NetSession* cand = w.candidate();
  ASSERT_NE(cand, nullptr);
  EXPECT_EQ(cand->kind, kind);
  EXPECT_TRUE(cand->attach_pending);
  NetSession* sws = w.server_ws();
  ASSERT_NE(sws, nullptr);
  ASSERT_NE(sws->move, nullptr);
  EXPECT_EQ(sws->move->state, (u32)NET_MOVE_KEY_KNOWN);
  const u32 ws_id = net_session_id(sws);
  const u32 client_ws_main = w.c->ep.main_session;

  Traffic t(w.c, &w.server, ws_id);
  t.may_stop = [&] { return t.moved_events == 1 && w.c->ep.main_session != client_ws_main; };
  for (u32 i = 0; i < 40; i++) {  // traffic on the WebSocket before the move
    t.send_round();
    w.step_once();
    poll(nullptr, 0, 1);
  }
  w.set_loss(0, 0);
  ASSERT_TRUE(w.pump(
      [&] {
        t.send_round();
        if (::testing::Test::HasFatalFailure()) return true;
        return t.all_arrived();
      },
      30000));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The move happened while messages were under way on both carriers.
  NetSession* moved = w.main();
  EXPECT_EQ(moved->kind, kind);
  EXPECT_EQ(w.c->ep.candidate_session, NET_SESSION_NONE);
  const NetEvent* mv = w.server.event(NET_EVENT_MOVED);
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->previous_session, ws_id);
  EXPECT_EQ(mv->client_id, 77u);
  NetSession* srv = net_session_get(&w.server.ep, mv->session);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->kind, kind);
  // MOVE_DONE ends the move and the WebSocket on both sides.
  ASSERT_TRUE(w.pump([&] { return srv->move->state == NET_MOVE_ENDED && !srv->ws && !w.main()->ws; }, 3000));
  EXPECT_EQ(w.server.ep.websocket_sessions, 0u);
  EXPECT_EQ(closed_event(w.server), nullptr);
  EXPECT_EQ(closed_event(*w.c), nullptr);
  // Messages went both ways on each carrier.
  u32 on_ws = 0, on_new = 0;
  for (const Received& r : w.server.messages) {
    on_ws += r.session == ws_id;
    on_new += r.session == mv->session;
  }
  EXPECT_GT(on_ws, 0u);
  EXPECT_GT(on_new, 0u);
  EXPECT_EQ(on_ws + on_new, w.server.messages.size());
  EXPECT_GE(w.server.messages.size(), 10000u);
  }
}

// A host's endpoints: the WebSocket reached one, QUIC the other. The host's step resolves the ATTACH
// across them and the session moves to the other endpoint with its kept messages, its WebSocket
// (until MOVE_DONE) and the WebSocket messages read in the same update, each re-made in the new
// endpoint's own heap; numbered messages on all lanes both ways arrive once and in order.
TEST(NetMove, MoveAcrossAHostsEndpoints) {
  MoveWorld w(1, true);
  w.reach_movable();
  NetSession* sws = w.server_ws();
  ASSERT_NE(sws, nullptr);
  const u32 ws_id = net_session_id(sws);
  const u32 client_ws_main = w.c->ep.main_session;
  EXPECT_EQ(w.lane1->ep.established, 1u);
  Traffic t(w.c, &w.server, ws_id);
  t.server_ep = &w.lane1->ep;
  t.may_stop = [&] { return t.moved_events == 1 && w.c->ep.main_session != client_ws_main; };
  for (u32 i = 0; i < 40; i++) {
    t.send_round();
    w.step_once();
    poll(nullptr, 0, 1);
  }
  w.set_loss(0, 0);
  ASSERT_TRUE(w.pump(
      [&] {
        t.send_round();
        if (::testing::Test::HasFatalFailure()) return true;
        return t.all_arrived();
      },
      30000));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const NetEvent* mv = w.server.event(NET_EVENT_MOVED);
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->previous_session, ws_id);
  EXPECT_EQ(mv->code, 1u);  // the previous endpoint's index
  NetSession* srv = net_session_get(&w.server.ep, mv->session);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->kind, (u32)NET_KIND_QUIC);
  EXPECT_EQ(net_session_get(&w.lane1->ep, ws_id), nullptr);
  // Nothing read after the move names the old session: its unread messages went along.
  ASSERT_NE(w.moved_at_message, SIZE_MAX);
  for (size_t i = w.moved_at_message; i < w.server.messages.size(); i++)
    ASSERT_EQ(w.server.messages[i].session, mv->session) << i;
  ASSERT_TRUE(w.pump([&] { return srv->move->state == NET_MOVE_ENDED && !srv->ws && !w.main()->ws; }, 3000));
  EXPECT_EQ(w.server.ep.websocket_sessions + w.lane1->ep.websocket_sessions, 0u);
  EXPECT_EQ(w.server.ep.established, 1u);
  EXPECT_EQ(w.lane1->ep.established, 0u);
  EXPECT_EQ(w.shared_established, 1u);
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED), nullptr);
  EXPECT_EQ(closed_event(*w.c), nullptr);
  w.free_all();
  for (const TaggedHeap& h : w.heaps) {
    EXPECT_EQ(h.live, 0);
    EXPECT_EQ(h.foreign_frees, 0u);
  }
}

// A server that may not move sessions ignores MOVE_REQUEST and sends no RESUME_KEY: the client
// sees WebSocket data while it waits for the key and closes its candidate.
TEST(NetMove, ServerThatMayNotMoveIgnoresMoveRequest) {
  MoveWorld w(0);
  const u32 cand_id_before = [&] {
    EXPECT_TRUE(w.pump([&] { return w.c->ep.candidate_session != NET_SESSION_NONE; }, 4000));
    return w.c->ep.candidate_session;
  }();
  std::string reason;
  ASSERT_TRUE(w.pump([&] {
    NetSession* cand = net_session_get(&w.c->ep, cand_id_before);
    if (cand && cand->state == NET_SESSION_CLOSED && cand->quic && reason.empty())
      reason.assign((const char*)cand->quic->reason, cand->quic->reason_len);
    return !cand;
  }));
  EXPECT_EQ(reason, "the server cannot move the session");
  NetSession* m = w.main();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, (u32)NET_SESSION_ESTABLISHED);
  EXPECT_EQ(m->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(m->move, nullptr);
  ASSERT_NE(w.server_ws(), nullptr);
  EXPECT_EQ(w.server_ws()->move, nullptr);
  ASSERT_EQ(net_session_send(&w.c->ep, w.c->ep.main_session, 2, "still here", 10, 1), 1);
  ASSERT_TRUE(w.pump([&] { return !w.server.messages.empty(); }));
  EXPECT_EQ(std::string(w.server.messages[0].bytes.begin(), w.server.messages[0].bytes.end()), "still here");
  EXPECT_EQ(closed_event(*w.c), nullptr);
}

// ATTACH messages the server must refuse with 258 "resume refused": the WebSocket session runs on
// and the client's move ends (MOVE_END).
TEST(NetMove, RefusedAttachLeavesTheSessionOnTheWebSocket) {
  struct Case {
    const char* name;
    std::function<void(NetSession* main)> forge;
  } cases[] = {
      {"one wrong key byte", [](NetSession* m) { m->move->resume_key[5] ^= 0x01; }},
      {"more messages claimed than sent", [](NetSession* m) { m->expected_id[3] += 1; }},
      {"another client id", [](NetSession* m) { m->client_id ^= 1; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MoveWorld w;
    w.reach_movable();
    NetSession* sws = w.server_ws();
    ASSERT_NE(sws, nullptr);
    const u64 client_id = w.main()->client_id;
    k.forge(w.main());
    const u32 cand_id = w.c->ep.candidate_session;
    w.set_loss(0, 0);
    std::string peer_reason;
    ASSERT_TRUE(w.pump([&] {
      NetSession* cand = net_session_get(&w.c->ep, cand_id);
      if (cand && cand->quic && cand->quic->peer_reason_len && peer_reason.empty())
        peer_reason.assign((const char*)cand->quic->peer_reason, cand->quic->peer_reason_len);
      return closed_event(w.server) != nullptr && !cand;
    }));
    EXPECT_EQ(closed_event(w.server)->code, (u32)NET_CLOSE_TOKEN);
    EXPECT_EQ(peer_reason, "resume refused");
    w.main()->client_id = client_id;
    ASSERT_TRUE(w.pump([&] { return sws->move->state == NET_MOVE_ENDED; }, 2000));
    EXPECT_EQ(sws->state, (u32)NET_SESSION_ESTABLISHED);
    EXPECT_EQ(w.main()->kind, (u32)NET_KIND_WEBSOCKET);
    EXPECT_EQ(w.main()->state, (u32)NET_SESSION_ESTABLISHED);
    EXPECT_EQ(w.server.event(NET_EVENT_MOVED), nullptr);
    EXPECT_EQ(closed_event(*w.c), nullptr);
  }
}

// The new carrier fails while the move settles (its ATTACH_OK never reaches the client): the
// server moves back to the WebSocket, sends SEQUENCE and resends what it kept; the client drops
// the copies it already had by their ids. The failure is the server's QUIC connection closing,
// or the client closing its WebTransport session (the close capsule).
TEST(NetMove, MoveBackResendsOnTheWebSocket) {
  for (u32 webtransport = 0; webtransport < 2; webtransport++) {
  SCOPED_TRACE(webtransport ? "WebTransport session closed" : "QUIC connection closed");
  MoveWorld w(1, false, webtransport);
  w.reach_movable();
  NetSession* sws = w.server_ws();
  ASSERT_NE(sws, nullptr);
  Traffic t(w.c, &w.server, net_session_id(sws));
  NetSession* moving = nullptr;
  t.may_stop = [&] { return moving && moving->move->moved_back; };
  for (u32 i = 0; i < 40; i++) {
    t.send_round();
    w.step_once();
    poll(nullptr, 0, 1);
  }
  w.between_updates = [&] {
    if (moving) return;
    for (u32 i = 0; i < w.server.ep.slot_count; i++) {
      NetSession* s = net_session_at(&w.server.ep, i);
      if (s->state == NET_SESSION_ESTABLISHED && s->move && s->move->state == NET_MOVE_MOVING) moving = s;
    }
    if (!moving) return;
    if (webtransport) {
      // ATTACH_OK and what follows it are lost; the client's close capsule gets through.
      w.set_loss(0, 1000000);
      NetSession* cand = w.candidate();
      ASSERT_NE(cand, nullptr);
      ASSERT_NE(cand->h3, nullptr);
      h3_session_close(cand->h3, 0, "bye", 3);
      return;
    }
    // ATTACH_OK is lost, and so is everything after it on QUIC; the server's QUIC ends.
    w.set_loss(1000000, 1000000);
    quic_conn_close(moving->quic, 0, "path gone");
  };
  w.set_loss(0, 0);
  ASSERT_TRUE(w.pump(
      [&] {
        t.send_round();
        return ::testing::Test::HasFatalFailure() || (moving && moving->move->moved_back);
      },
      30000));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(moving->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(moving->quic, nullptr);
  EXPECT_EQ(moving->h3, nullptr);
  EXPECT_EQ(moving->move->state, (u32)NET_MOVE_ENDED);
  // The client's candidate ends (its QUIC closes); the session stays on the WebSocket.
  w.set_loss(0, 0);
  NetSession* cand = w.candidate();
  if (cand && cand->quic) quic_conn_close(cand->quic, 0, "gone");
  ASSERT_TRUE(w.pump(
      [&] {
        t.send_round();
        if (::testing::Test::HasFatalFailure()) return true;
        return t.all_arrived() && w.c->ep.candidate_session == NET_SESSION_NONE;
      },
      30000));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(w.main()->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(moving->state, (u32)NET_SESSION_ESTABLISHED);
  EXPECT_EQ(closed_event(w.server), nullptr);
  EXPECT_EQ(closed_event(*w.c), nullptr);
  }
}

namespace {

int sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

u64 clock_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

// The real run, inside a network namespace of its own: QUIC on UDP sockets of 127.0.0.1 dropped
// by an nftables rule, the WebSocket on loopback TCP; the real clock drives both endpoints.
void real_run_inside() {
  World w;
  w.server_config.sessions_may_move = 1;
  NetSocket* server_socket = nullptr;
  NetSocket* client_socket = nullptr;
  NetDatagramIo server_io{}, client_io{};
  NetSocketDesc sd{};
  ASSERT_TRUE(os_addr_parse("127.0.0.1", 0, &sd.local));
  ASSERT_TRUE(net_udp_socket_open(&server_socket, &sd, tlstest::heap(), &server_io));
  const u32 port = server_io.local_address.port;
  ASSERT_EQ(sh("nft add table inet qxmove"), 0);
  ASSERT_EQ(sh("nft 'add chain inet qxmove input { type filter hook input priority 0 ; }'"), 0);
  ASSERT_EQ(sh("nft add rule inet qxmove input udp dport " + std::to_string(port) + " drop"), 0);
  TcpListener* listener = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(listener, nullptr);
  const std::string url = "ws://127.0.0.1:" + std::to_string(os_tcp_listener_port(listener)) + "/qx";
  w.client_config.fallback_url = url.c_str();
  NetSocketDesc cd{};
  os_addr_parse("127.0.0.1", 0, &cd.local);
  cd.remote = server_io.local_address;
  cd.flags = OS_NET_SOCK_CONNECTED;
  ASSERT_TRUE(net_udp_socket_open(&client_socket, &cd, tlstest::heap(), &client_io));
  const u64 start = clock_us();
  w.now = start;
  net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &server_io, nullptr, start, kUnixStart);
  w.server.live = true;
  net_endpoint_set_tcp_listener(&w.server.ep, listener);
  const std::vector<u8> tok = w.token(99);
  w.clients.push_back(std::make_unique<Side>());
  Side* c = w.clients.back().get();
  net_endpoint_connect_quic(&c->ep, &w.client_config, tlstest::heap(), &client_io, nullptr, &server_io.local_address,
                            tok.data(), (u32)tok.size(), start, kUnixStart);
  c->live = true;
  auto step = [&] {
    w.now = clock_us();
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    net_endpoint_update(&c->ep, w.now);
    c->drain();
    net_endpoint_flush(&w.server.ep, w.now);
    net_endpoint_flush(&c->ep, w.now);
    poll(nullptr, 0, 1);
  };
  auto until = [&](const std::function<bool()>& done, u32 limit) {
    for (u32 i = 0; i < limit; i++) {
      if (done() || ::testing::Test::HasFatalFailure()) return done();
      step();
    }
    return done();
  };
  auto main_session = [&] { return net_session_get(&c->ep, c->ep.main_session); };
  ASSERT_TRUE(until(
      [&] {
        NetSession* m = main_session();
        return m && m->kind == NET_KIND_WEBSOCKET && m->state == NET_SESSION_ESTABLISHED && m->move &&
               m->move->state == NET_MOVE_KEY_KNOWN;
      },
      20000));
  EXPECT_GE(w.now - start, 1500000u);  // the fall-back waited for its delay
  ASSERT_NE(net_session_get(&c->ep, c->ep.candidate_session), nullptr);
  const NetEvent* connected = w.server.event(NET_EVENT_CONNECTED);
  ASSERT_NE(connected, nullptr);
  const u32 ws_id = connected->session, ws_main = c->ep.main_session;
  Traffic t(c, &w.server, ws_id);
  t.may_stop = [&] { return t.moved_events == 1 && c->ep.main_session != ws_main; };
  ASSERT_TRUE(until(
      [&] {
        t.send_round();
        return w.now - start > 2000000;  // traffic on the WebSocket for a while
      },
      20000));
  ASSERT_EQ(sh("nft delete table inet qxmove"), 0);  // QUIC gets through from now on
  ASSERT_TRUE(until(
      [&] {
        t.send_round();
        return t.all_arrived();
      },
      60000));
  NetSession* m = main_session();
  EXPECT_EQ(m->kind, (u32)NET_KIND_QUIC);
  EXPECT_GE(w.server.messages.size(), 10000u);
  EXPECT_GE(c->messages.size(), 10000u);
  EXPECT_EQ(w.server.event(NET_EVENT_CLOSED), nullptr);
  EXPECT_EQ(c->event(NET_EVENT_CLOSED), nullptr);
  net_endpoint_free(&c->ep);
  c->live = false;
  net_endpoint_free(&w.server.ep);
  w.server.live = false;
  os_tcp_listener_close(listener);
  net_udp_socket_close(&client_socket);
  net_udp_socket_close(&server_socket);
}

}  // namespace

// The same move on real sockets: the test runs itself again inside a network namespace it made
// (needs root, iproute2 and nftables).
TEST(NetMoveNetns, BlockedQuicFallsBackThenTheSessionMovesOntoIt) {
  if (getenv("QX_MOVE_NETNS_CHILD")) {
    real_run_inside();
    return;
  }
  if (geteuid() != 0 || sh("command -v nft") != 0 || sh("command -v ip") != 0)
    GTEST_SKIP() << "needs root, iproute2 and nftables";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string ns = "qxmove" + std::to_string(getpid());
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  sh("ip -n " + ns + " link set lo up");
  const std::string command = "QX_MOVE_NETNS_CHILD=1 ip netns exec " + ns + " " + self +
                              " --gtest_filter=NetMoveNetns.BlockedQuicFallsBackThenTheSessionMovesOntoIt";
  const int rc = system(command.c_str());
  sh("ip netns del " + ns);
  EXPECT_EQ(rc, 0);
}

namespace {

// Endpoints without sockets for the records' own rules.
struct Bare {
  NetEndpoint ep{};
  explicit Bare(u32 is_server, const Allocator* allocator = tlstest::heap(), u8 index = 0) {
    NetEndpointConfig config;
    net_quic_config_defaults(&config);
    config.sessions_may_move = 1;
    config.fallback_url = "ws://127.0.0.1:9/qx";
    config.endpoint_index = index;
    config.congestion_rate = 1000000;
    NetDatagramIo io{};
    net_endpoint_init(&ep, &config, allocator, &io, nullptr, 1000000, kUnixStart, is_server);
  }
  ~Bare() { net_endpoint_free(&ep); }
  NetSession* websocket(u32 state) {
    NetSession* s = net_session_alloc(&ep, nullptr);
    s->kind = NET_KIND_WEBSOCKET;
    s->ws = net_websocket_create(&ep);
    s->ws->upgraded = 1;
    if (ep.is_server) ep.websocket_sessions++;
    NetSim lag;  // records queue in the simulator instead of a connection
    memset(&lag, 0, sizeof lag);
    lag.down.lag = 1;
    net_websocket_set_sim(&ep, s, &lag);
    s->control_open = 1;
    s->state = state;
    return s;
  }
};

std::string varints(std::initializer_list<u64> values) {
  std::string out;
  for (u64 v : values) {
    u8 b[8];
    out.append((const char*)b, net_put_varint(b, v));
  }
  return out;
}

std::string zeros16() { return varints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

void on(NetEndpoint* ep, NetSession* s, u32 type, const std::string& payload) {
  net_session_on_control(ep, s, type, (const u8*)payload.data(), (u32)payload.size());
}

std::string reason_of(const NetSession* s) { return std::string(s->reason, s->reason_length); }

}  // namespace

// Every malformed or unexpected move record closes its session with its own text; records a side
// may not act on are ignored.
TEST(NetMove, MoveRecordsAndTheirRefusals) {
  constexpr u32 kOpen = 0xFFFFFFFFu;
  const std::string attach_head = std::string(8, '\x01') + std::string(16, '\x00');
  struct Case {
    const char* name;
    u32 server;
    std::function<NetSession*(Bare&)> make;
    u32 type;
    std::string payload;
    u32 code;  // kOpen: the session stays open
    const char* reason;
  } cases[] = {
      {"ATTACH on a WebSocket session", 1, [](Bare& b) { return b.websocket(NET_SESSION_HANDSHAKING); },
       NET_MSG_ATTACH, attach_head + zeros16(), NET_CLOSE_PROTOCOL, "unexpected ATTACH"},
      {"ATTACH of 23 bytes", 1,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->kind = NET_KIND_QUIC;
         return s;
       },
       NET_MSG_ATTACH, std::string(23, '\x01'), NET_CLOSE_PROTOCOL, "unexpected ATTACH"},
      {"ATTACH with 15 varints", 1,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->kind = NET_KIND_QUIC;
         return s;
       },
       NET_MSG_ATTACH, attach_head + zeros16().substr(1), NET_CLOSE_PROTOCOL, "malformed ATTACH"},
      {"ATTACH with a byte after its varints", 1,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->kind = NET_KIND_QUIC;
         return s;
       },
       NET_MSG_ATTACH, attach_head + zeros16() + "x", NET_CLOSE_PROTOCOL, "malformed ATTACH"},
      {"ATTACH on an established session", 1,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->kind = NET_KIND_QUIC;
         s->state = NET_SESSION_ESTABLISHED;
         return s;
       },
       NET_MSG_ATTACH, attach_head + zeros16(), NET_CLOSE_PROTOCOL, "unexpected ATTACH"},
      {"RESUME_KEY of 15 bytes", 0,
       [](Bare& b) {
         NetSession* s = b.websocket(NET_SESSION_ESTABLISHED);
         s->move = net_session_move_new(&b.ep);
         s->move->expecting_key = 1;
         return s;
       },
       NET_MSG_RESUME_KEY, std::string(15, 'k'), NET_CLOSE_PROTOCOL, "malformed RESUME_KEY"},
      {"RESUME_KEY nobody expects", 0,
       [](Bare& b) {
         NetSession* s = b.websocket(NET_SESSION_ESTABLISHED);
         s->move = net_session_move_new(&b.ep);
         return s;
       },
       NET_MSG_RESUME_KEY, std::string(15, 'k'), kOpen, ""},
      {"ATTACH_OK on the main session", 0, [](Bare& b) { return b.websocket(NET_SESSION_ESTABLISHED); },
       NET_MSG_ATTACH_OK, zeros16(), NET_CLOSE_PROTOCOL, "unexpected ATTACH_OK"},
      {"ATTACH_OK before ATTACH went out", 0,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->attach_pending = 1;
         return s;
       },
       NET_MSG_ATTACH_OK, zeros16(), NET_CLOSE_PROTOCOL, "unexpected ATTACH_OK"},
      {"ATTACH_OK with 17 varints", 0,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->attach_pending = s->attach_sent = 1;
         return s;
       },
       NET_MSG_ATTACH_OK, zeros16() + varints({0}), NET_CLOSE_PROTOCOL, "malformed ATTACH_OK"},
      {"ATTACH_OK expecting more than was sent", 0,
       [](Bare& b) {
         NetSession* m = b.websocket(NET_SESSION_ESTABLISHED);
         m->move = net_session_move_new(&b.ep);
         m->move->state = NET_MOVE_KEY_KNOWN;
         m->move->sent[4] = 2;
         b.ep.main_session = net_session_id(m);
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->attach_pending = s->attach_sent = 1;
         b.ep.candidate_session = net_session_id(s);
         return s;
       },
       NET_MSG_ATTACH_OK, varints({0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), NET_CLOSE_PROTOCOL,
       "malformed ATTACH_OK"},
      {"ATTACH_OK after the main session ended", 0,
       [](Bare& b) {
         NetSession* s = net_session_alloc(&b.ep, nullptr);
         s->attach_pending = s->attach_sent = 1;
         b.ep.candidate_session = net_session_id(s);
         return s;
       },
       NET_MSG_ATTACH_OK, zeros16(), NET_CLOSE_NORMAL, "the session ended"},
      {"SEQUENCE naming lane 16", 0, [](Bare& b) { return b.websocket(NET_SESSION_ESTABLISHED); }, NET_MSG_SEQUENCE,
       varints({16, 0}), NET_CLOSE_PROTOCOL, "malformed SEQUENCE"},
      {"SEQUENCE with half a pair", 0, [](Bare& b) { return b.websocket(NET_SESSION_ESTABLISHED); }, NET_MSG_SEQUENCE,
       varints({1, 5, 2}), NET_CLOSE_PROTOCOL, "malformed SEQUENCE"},
      {"MOVE_REQUEST after admission", 1, [](Bare& b) { return b.websocket(NET_SESSION_ESTABLISHED); },
       NET_MSG_MOVE_REQUEST, "", kOpen, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bare b(k.server);
    NetSession* s = k.make(b);
    on(&b.ep, s, k.type, k.payload);
    if (k.code == kOpen) {
      EXPECT_FALSE(s->closed_locally);
      EXPECT_TRUE(s->state == NET_SESSION_ESTABLISHED || s->state == NET_SESSION_HANDSHAKING);
      continue;
    }
    EXPECT_TRUE(s->closed_locally);
    EXPECT_EQ(s->local_code, k.code);
    if (s->ws) {  // over QUIC the text goes with the connection close only
      EXPECT_EQ(reason_of(s), k.reason);
    }
  }
}

// Records that change a move's state: a server's MOVE_REQUEST, SEQUENCE on a client, MOVE_END.
TEST(NetMove, MoveRequestSequenceAndMoveEnd) {
  {
    Bare b(1);
    NetSession* s = b.websocket(NET_SESSION_HANDSHAKING);
    on(&b.ep, s, NET_MSG_MOVE_REQUEST, "");
    ASSERT_NE(s->move, nullptr);
    EXPECT_EQ(s->move->state, (u32)NET_MOVE_CREATED);
    s->move->state = NET_MOVE_KEY_KNOWN;
    on(&b.ep, s, NET_MSG_MOVE_END, "");
    EXPECT_EQ(s->move->state, (u32)NET_MOVE_ENDED);
    b.ep.config.sessions_may_move = 0;
    NetSession* t = b.websocket(NET_SESSION_HANDSHAKING);
    on(&b.ep, t, NET_MSG_MOVE_REQUEST, "");
    EXPECT_EQ(t->move, nullptr);
  }
  {
    Bare b(0);
    NetSession* s = b.websocket(NET_SESSION_ESTABLISHED);
    s->move = net_session_move_new(&b.ep);
    on(&b.ep, s, NET_MSG_SEQUENCE, varints({3, 17, 15, 1000000}));
    EXPECT_EQ(s->move->websocket_next[3], 17u);
    EXPECT_EQ(s->move->websocket_next[15], 1000000u);
    EXPECT_EQ(s->state, (u32)NET_SESSION_ESTABLISHED);
    // Reliable records then take those ids: 16 is old (dropped), 17 is delivered.
    s->expected_id[3] = 17;
    s->move->websocket_next[3] = 16;
    const u8 record[3] = {3, 'a', 'b'};
    net_websocket_on_record(&b.ep, s, record, 3);
    EXPECT_EQ(b.ep.message_count, 0u);
    net_websocket_on_record(&b.ep, s, record, 3);
    ASSERT_EQ(b.ep.message_count, 1u);
    EXPECT_EQ(s->expected_id[3], 18u);
    EXPECT_EQ(s->move->websocket_next[3], 18u);
  }
}

// Kept messages: each takes its lane's next id; a RECEIVED covering part of them releases exactly
// those up to the first beyond its count; entries kept off the WebSocket (position 0) stay.
TEST(NetMove, KeptMessagesAreReleasedByReceivedCounts) {
  Bare b(1);
  NetSession* s = b.websocket(NET_SESSION_ESTABLISHED);
  s->move = net_session_move_new(&b.ep);
  s->move->state = NET_MOVE_KEY_KNOWN;
  const u32 id = net_session_id(s);
  ASSERT_EQ(net_session_send(&b.ep, id, 2, "aaaa", 4, 1), 1);   // record of 5 bytes: position 5
  ASSERT_EQ(net_session_send(&b.ep, id, 2, "bbbbbbb", 7, 1), 1);  // position 13
  ASSERT_EQ(net_session_send(&b.ep, id, 9, "c", 1, 1), 1);        // position 15
  ASSERT_EQ(net_session_send(&b.ep, id, 9, "u", 1, 0), 1);        // unreliable: not kept, counted
  EXPECT_EQ(s->move->sent[2], 2u);
  EXPECT_EQ(s->move->sent[9], 1u);
  auto kept = [&] {
    std::vector<std::pair<u32, u64>> out;
    for (u32 at = s->move->head; at < s->move->end;) {
      const NetKeptMessage* k = (const NetKeptMessage*)(s->move->kept + at);
      out.push_back({k->lane, k->position});
      at += (u32)sizeof(NetKeptMessage) + ((k->length + 7) & ~7u);
    }
    return out;
  };
  ASSERT_EQ(kept(), (std::vector<std::pair<u32, u64>>{{2, 5}, {2, 13}, {9, 15}}));
  net_session_release_kept(s->move, 12);
  EXPECT_EQ(kept(), (std::vector<std::pair<u32, u64>>{{2, 13}, {9, 15}}));
  net_session_release_kept(s->move, 13);
  EXPECT_EQ(kept(), (std::vector<std::pair<u32, u64>>{{9, 15}}));
  s->kind = NET_KIND_QUIC;  // as on the new carrier: position 0
  ASSERT_EQ(net_session_send(&b.ep, id, 9, "d", 1, 1), 1);
  s->kind = NET_KIND_WEBSOCKET;
  net_session_release_kept(s->move, 1000);
  EXPECT_EQ(kept(), (std::vector<std::pair<u32, u64>>{{9, 0}}));
  EXPECT_EQ(s->move->sent[9], 2u);
}

// The transfer itself between two endpoints of separate heaps: the move record keeps only its
// unconsumed kept messages (from a fresh head), the WebSocket keeps its buffered bytes, its
// stream recovery's sent chunks and its simulator's queue in order; the counts of WebSocket,
// simulated and established sessions follow; the old session's unread messages go to the end of
// the new list under the new id while the old list closes up in order.
TEST(NetMove, TransferToAnotherEndpointRemakesTheSessionThere) {
  TaggedHeap heap_a, heap_b;
  {
    Bare a(1, &heap_a.a, 0), b(1, &heap_b.a, 1);
    a.ep.config.congestion_rate = 1000000;  // WebSockets with a stream recovery
    NetSession* old = a.websocket(NET_SESSION_ESTABLISHED);
    NetSession* other = a.websocket(NET_SESSION_ESTABLISHED);
    old->client_id = 42;
    old->user_data[3] = 9;
    old->counted_established = 1;
    a.ep.established = 1;
    old->move = net_session_move_new(&a.ep);
    old->move->state = NET_MOVE_KEY_KNOWN;
    old->expected_id[5] = 3;
    const u32 old_id = net_session_id(old);
    ASSERT_EQ(net_session_send(&a.ep, old_id, 2, "one", 3, 1), 1);
    ASSERT_EQ(net_session_send(&a.ep, old_id, 2, "two", 3, 1), 1);
    ASSERT_EQ(net_session_send(&a.ep, old_id, 7, "three", 5, 1), 1);
    const std::string received = varints({4, 0, 1000000});  // the peer has the first record
    net_session_on_received(&a.ep, old, (const u8*)received.data(), (u32)received.size());
    ASSERT_EQ(net_session_send(&a.ep, old_id, 9, "four", 4, 1), 1);
    ASSERT_NE(old->move->head, 0u);
    ASSERT_NE(old->ws->recovery->ring_count, 0u);
    net_buffer_reserve(a.ep.allocator, &old->ws->recv, &old->ws->recv_capacity, 300);
    memcpy(old->ws->recv, "\x82\x05", 2);  // half a frame waiting
    old->ws->recv_count = 2;
    net_buffer_reserve(a.ep.allocator, &old->ws->assembly, &old->ws->assembly_capacity, 10);
    memcpy(old->ws->assembly, "frag", 4);
    old->ws->assembly_length = 4;
    ASSERT_TRUE(net_endpoint_push_message(&a.ep, net_session_id(other), 0, 1, "x1", 2));
    ASSERT_TRUE(net_endpoint_push_message(&a.ep, old_id, 4, 1, "m1", 2));
    ASSERT_TRUE(net_endpoint_push_message(&a.ep, net_session_id(other), 0, 1, "x2", 2));
    ASSERT_TRUE(net_endpoint_push_message(&a.ep, old_id, 4, 0, "m2", 2));
    NetMessage first;
    ASSERT_TRUE(net_endpoint_poll_message(&a.ep, &first));  // x1 was read already
    const u32 ring = old->ws->recovery->ring_count;
    const u64 reliable_sent = old->ws->reliable_bytes_sent;
    const u32 simulated_a = a.ep.simulated_sessions;

    NetSession* n = net_session_alloc(&b.ep, nullptr);
    n->kind = NET_KIND_QUIC;
    n->move = net_session_move_new(&b.ep);
    n->attach_pending = 1;
    const u32 new_id = net_session_id(n);
    net_session_transfer(&a.ep, old, &b.ep, n);

    EXPECT_EQ(net_session_get(&a.ep, old_id), nullptr);
    EXPECT_EQ(n->state, (u32)NET_SESSION_ESTABLISHED);
    EXPECT_EQ(n->client_id, 42u);
    EXPECT_EQ(n->user_data[3], 9);
    EXPECT_EQ(n->expected_id[5], 3u);
    EXPECT_EQ(n->lanes[2].next_id, 2u);
    EXPECT_EQ(n->lanes[7].next_id, 1u);
    NetSessionMove* m = n->move;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->state, (u32)NET_MOVE_KEY_KNOWN);
    EXPECT_EQ(m->head, 0u);
    EXPECT_EQ(m->capacity, 256u);
    std::vector<std::string> kept;
    for (u32 at = m->head; at < m->end;) {
      const NetKeptMessage* k = (const NetKeptMessage*)(m->kept + at);
      kept.push_back(std::to_string(k->lane) + ":" + std::to_string(k->id) + ":" +
                     std::string((const char*)(k + 1), k->length));
      at += (u32)sizeof(NetKeptMessage) + ((k->length + 7) & ~7u);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"2:1:two", "7:0:three", "9:0:four"}));
    NetWebSocket* ws = n->ws;
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->reliable_bytes_sent, reliable_sent);
    EXPECT_EQ(std::string((const char*)ws->recv, ws->recv_count), "\x82\x05");
    EXPECT_EQ(ws->recv_capacity, 512u);
    EXPECT_EQ(std::string((const char*)ws->assembly, ws->assembly_length), "frag");
    ASSERT_NE(ws->recovery, nullptr);
    EXPECT_EQ(ws->recovery->ring_count, ring);
    ASSERT_NE(ws->sim, nullptr);
    std::vector<std::string> queued;
    for (const NetWebSocketSimEntry* e = ws->sim->head[0]; e; e = e->next)
      queued.push_back(std::string((const char*)(e + 1), e->length));
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0], std::string("\x02one", 4));
    EXPECT_EQ(queued[3], std::string("\x09" "four", 5));
    EXPECT_EQ(a.ep.websocket_sessions, 1u);
    EXPECT_EQ(b.ep.websocket_sessions, 1u);
    EXPECT_EQ(a.ep.simulated_sessions, simulated_a - 1);
    EXPECT_EQ(b.ep.simulated_sessions, 1u);
    EXPECT_EQ(a.ep.established, 0u);
    EXPECT_EQ(b.ep.established, 1u);
    EXPECT_TRUE(n->counted_established);
    // a's unread list is x2 alone; b's holds m1 and m2 under the new id.
    std::vector<std::string> left, got;
    NetMessage msg;
    while (net_endpoint_poll_message(&a.ep, &msg)) left.push_back(std::string((const char*)msg.bytes, msg.length));
    while (net_endpoint_poll_message(&b.ep, &msg)) {
      EXPECT_EQ(msg.session, new_id);
      got.push_back(std::string((const char*)msg.bytes, msg.length) + (msg.reliable ? "r" : "u"));
    }
    EXPECT_EQ(left, (std::vector<std::string>{"x2"}));
    EXPECT_EQ(got, (std::vector<std::string>{"m1r", "m2u"}));
  }
  for (const TaggedHeap* h : {&heap_a, &heap_b}) {
    EXPECT_EQ(h->live, 0);
    EXPECT_EQ(h->foreign_frees, 0u);
  }
}

// QUIC that fails before the fall-back delay (here its idle timeout ends the handshake) hands the
// session to the WebSocket at once instead of closing it.
TEST(NetFallBack, PreferredCarrierThatFailsEarlyFallsBackAtOnce) {
  World w;
  w.listen();
  TcpListener* listener = os_tcp_listen_plain("127.0.0.1", 0);
  net_endpoint_set_tcp_listener(&w.server.ep, listener);
  const std::string url = "ws://127.0.0.1:" + std::to_string(os_tcp_listener_port(listener)) + "/qx";
  w.client_config.fallback_url = url.c_str();
  w.client_config.fallback_delay_ms = 8000;
  w.client_config.quic.idle_timeout = 100;
  w.clients.push_back(std::make_unique<Side>());
  Side* c = w.clients.back().get();
  const NetAddress nowhere = loop_addr(2);
  const std::vector<u8> tok = w.token(12);
  net_endpoint_connect_quic(&c->ep, &w.client_config, tlstest::heap(), w.bind(1002), nullptr, &nowhere, tok.data(),
                            (u32)tok.size(), w.now, kUnixStart);
  c->live = true;
  const u64 start = w.now;
  NetSession* s = net_session_get(&c->ep, c->ep.main_session);
  ASSERT_TRUE(w.run_until([&] { return s->ws != nullptr; }, 8000));
  EXPECT_LT(w.now - start, 8000000u);
  EXPECT_EQ(c->event(NET_EVENT_CLOSED), nullptr);
  for (u32 i = 0; i < 8000 && !(c->event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED)); i++) {
    w.tick();
    poll(nullptr, 0, 1);
  }
  ASSERT_NE(c->event(NET_EVENT_CONNECTED), nullptr);
  EXPECT_EQ(s->kind, (u32)NET_KIND_WEBSOCKET);
  EXPECT_EQ(s->quic, nullptr);
  EXPECT_EQ(c->event(NET_EVENT_CLOSED), nullptr);
  net_endpoint_free(&c->ep);
  c->live = false;
  net_endpoint_free(&w.server.ep);
  w.server.live = false;
  os_tcp_listener_close(listener);
}
