#include <gtest/gtest.h>
#include <poll.h>

#include "net_test_util.h"
#include "os/net/os_tcp.h"
#include "os/net/os_tcp_listener.h"

using namespace nettest;

static TcpConnection* accept_one(TcpListener* l, u32 timeout_ms = 5000) {
  TcpConnection* c = nullptr;
  wait_until([&] { return (c = os_tcp_accept(l)) != nullptr; }, timeout_ms);
  return c;
}

// Reads until `n` bytes came (or the time runs out, a guard against a hang).
static std::string read_n(TcpConnection* c, size_t n, u32 timeout_ms = 30000) {
  std::string out;
  char buf[4096];
  wait_until(
      [&] {
        u32 got = os_tcp_recv(c, buf, sizeof(buf), nullptr);
        out.append(buf, got);
        return out.size() >= n || os_tcp_state(c) == TCP_STATE_FAILED;
      },
      timeout_ms);
  return out;
}

// Reads until the peer ended its side (or the time runs out); *ended_out reports which.
static std::string read_all(TcpConnection* c, u32 timeout_ms, bool* ended_out = nullptr) {
  std::string out;
  char buf[65536];
  u32 ended = 0;
  wait_until(
      [&] {
        u32 n = os_tcp_recv(c, buf, sizeof(buf), &ended);
        out.append(buf, n);
        return ended != 0 || os_tcp_state(c) == TCP_STATE_FAILED;
      },
      timeout_ms);
  if (ended_out) *ended_out = ended != 0;
  return out;
}

// A freed pool slot reads kind 0 until it is handed out again (no test here makes objects while
// it waits for one to go).
static bool entity_freed(const void* e) { return __atomic_load_n(&((const OsEntity*)e)->kind, __ATOMIC_ACQUIRE) == 0; }

static bool send_all(TcpConnection* c, const std::string& data) {
  return os_tcp_send(c, data.data(), (u32)data.size());
}

TEST(NetTcp, ExchangeShutdownAndPeerAddress) {
  TcpListener* l = os_tcp_listen_plain(nullptr, 0);
  ASSERT_NE(l, nullptr);
  u16 port = (u16)os_tcp_listener_port(l);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(os_tcp_listener_exclusive(l));
  EXPECT_EQ(os_tcp_listen_plain("127.0.0.1", port), nullptr);  // the port is taken
  EXPECT_EQ(os_tcp_accept(l), nullptr);                        // nothing waits: no blocking

  TcpConnection* c = os_tcp_connect("127.0.0.1", port, false);
  ASSERT_NE(c, nullptr);
  TcpConnection* s = accept_one(l);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) == TCP_STATE_OPEN; }, 5000));
  EXPECT_EQ(os_tcp_state(s), TCP_STATE_OPEN);

  char peer[64];
  EXPECT_EQ(os_tcp_peer_address(c, peer, sizeof(peer)), 9u);
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_EQ(os_tcp_peer_address(s, peer, 4), 3u);  // cut to n - 1
  EXPECT_STREQ(peer, "127");

  ASSERT_TRUE(send_all(c, "hello server"));
  os_tcp_shutdown_send(c);
  bool ended = false;
  EXPECT_EQ(read_all(s, 5000, &ended), "hello server");
  EXPECT_TRUE(ended);
  EXPECT_EQ(os_tcp_state(s), TCP_STATE_ENDED);

  // The peer sends 10 bytes and closes: open until they are read, then ended.
  ASSERT_TRUE(send_all(s, "0123456789"));
  os_tcp_shutdown_send(s);
  ASSERT_TRUE(wait_until([&] { return ((TcpClient*)c)->state == TCP_STATE_ENDED; }, 5000));
  EXPECT_EQ(os_tcp_state(c), TCP_STATE_OPEN);
  char buf[32];
  u32 e = 0;
  EXPECT_EQ(os_tcp_recv(c, buf, sizeof(buf), &e), 10u);
  EXPECT_EQ(e, 1u);
  EXPECT_EQ(os_tcp_state(c), TCP_STATE_ENDED);

  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
  EXPECT_EQ(os_tcp_state(nullptr), TCP_STATE_FAILED);
  e = 0;
  EXPECT_EQ(os_tcp_recv(nullptr, buf, 1, &e), 0u);
  EXPECT_EQ(e, 1u);
}

TEST(NetTcp, ConnectArgumentChecks) {
  std::string host255(255, 'h');
  TcpConnection* c = os_tcp_connect(host255.c_str(), 80, false);
  EXPECT_NE(c, nullptr);
  os_tcp_close(c);
  std::string host256(256, 'h');
  EXPECT_EQ(os_tcp_connect(host256.c_str(), 80, false), nullptr);
  EXPECT_EQ(os_tcp_connect("127.0.0.1", 0, false), nullptr);
  EXPECT_EQ(os_tcp_connect("", 80, false), nullptr);
  EXPECT_EQ(os_tcp_connect(nullptr, 80, false), nullptr);
  EXPECT_EQ(os_tcp_listen_plain("not-an-address", 0), nullptr);
}

// Addresses race: the first is tried at once, each further one 250 ms later or as soon as one
// fails, and the first to connect wins. Cases whose next attempt must come from a failure run
// with an attempt delay of an hour: they connect at all only if the failure started it.
struct RaceCase {
  const char* name;
  std::vector<char> plan;  // 's' silent, 'r' refused, 'w' working
  u32 min_ms;              // the connection lands no earlier (the attempt timer's delays)
  bool failure_driven;     // every further attempt starts from a failure: the timer is set to an hour
};

// Sets the attempt delay for the connections of one scope.
struct AttemptDelay {
  explicit AttemptDelay(u32 ms) { net_stream_set_attempt_delay_ms(ms); }
  ~AttemptDelay() { net_stream_set_attempt_delay_ms(NET_STREAM_ATTEMPT_DELAY_MS); }
};
static constexpr u32 k_hour_ms = 3600u * 1000u;

TEST(NetTcp, RacingLandsOnTheWorkingAddress) {
  TcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(l, nullptr);
  u16 working = (u16)os_tcp_listener_port(l);
  SilentPort silent;
  ASSERT_GE(silent.listener, 0);
  RefusedPort refused_holder;
  ASSERT_NE(refused_holder.port, 0);
  const u16 refused = refused_holder.port;
  const RaceCase cases[] = {
      {"silent, refused, working", {'s', 'r', 'w'}, 240, false},
      {"refused, silent, working", {'r', 's', 'w'}, 240, false},
      {"silent, silent, working", {'s', 's', 'w'}, 490, false},
      {"refused, working", {'r', 'w'}, 0, true},
      {"refused, refused, working", {'r', 'r', 'w'}, 0, true},
      {"working, silent", {'w', 's'}, 0, true},
  };
  for (const RaceCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    ScriptedResolver resolver;
    for (char k : rc.plan) {
      u16 port = k == 's' ? silent.port : k == 'r' ? refused : working;
      resolver.entries.push_back(entry_v4("127.0.0.1", port));
    }
    resolver.install();
    AttemptDelay delay(rc.failure_driven ? k_hour_ms : NET_STREAM_ATTEMPT_DELAY_MS);
    u64 start = now_ms();
    TcpConnection* c = os_tcp_connect("race.test", 7, false);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) != TCP_STATE_CONNECTING; }, 30000));
    EXPECT_EQ(os_tcp_state(c), TCP_STATE_OPEN);
    EXPECT_GE(now_ms() - start, rc.min_ms);
    StreamConn* sc = ((TcpClient*)c)->stream.conn;
    int winner_index = 0;
    for (size_t i = 0; i < rc.plan.size(); i++) {
      if (rc.plan[i] == 'w') winner_index = (int)i;
    }
    EXPECT_EQ(sc->winner, winner_index);
    TcpConnection* s = accept_one(l);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(send_all(c, "ping"));
    EXPECT_EQ(read_n(s, 4), "ping");
    // Losing attempts are closed and their aborted completions change nothing.
    ASSERT_TRUE(wait_until([&] { return sc->in_flight == 0; }, 30000));
    for (u32 i = 0; i < NET_STREAM_MAX_ADDRESSES; i++) EXPECT_EQ(sc->attempts[i].socket, NET_INVALID_SOCKET);
    EXPECT_NE(sc->last_error, NET_ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(sc->failure_reported);
    os_tcp_close(c);
    os_tcp_close(s);
    // Both objects are freed once their last operations are done; the winner stopped the
    // attempt timer, so an hour's delay holds nothing.
    ASSERT_TRUE(wait_until([&] { return entity_freed(c) && entity_freed(s); }, 30000));
  }
  os_tcp_listener_close(l);
}

TEST(NetTcp, AllAddressesRefusedFailsOnceAndFast) {
  ScriptedResolver resolver;
  RefusedPort refused[8];
  for (const RefusedPort& r : refused) {
    ASSERT_NE(r.port, 0);
    resolver.entries.push_back(entry_v4("127.0.0.1", r.port));
  }
  resolver.install();
  // Each failure starts the next attempt at once: with an hour between timer starts, all eight
  // are tried only through the failures.
  AttemptDelay delay(k_hour_ms);
  TcpConnection* c = os_tcp_connect("refused.test", 7, false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) == TCP_STATE_FAILED; }, 30000));
  StreamConn* sc = ((TcpClient*)c)->stream.conn;
  EXPECT_EQ(sc->next_address, 8u);
  EXPECT_TRUE(sc->failure_reported);
  EXPECT_EQ(sc->last_error, NET_WSAECONNREFUSED);
  EXPECT_EQ(stream_conn_failure_code(sc), NET_STREAM_FAIL_NOT_CONNECTED);
  EXPECT_FALSE(os_tcp_send(c, "x", 1));
  os_tcp_close(c);
  // The failure stopped the attempt timer: nothing holds the connection for the hour.
  EXPECT_TRUE(wait_until([&] { return entity_freed(c); }, 30000));

  // A lookup that yields nothing fails the connection too.
  resolver.error = NET_WSAHOST_NOT_FOUND;
  c = os_tcp_connect("missing.test", 7, false);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) == TCP_STATE_FAILED; }, 30000));
  os_tcp_close(c);
}

TEST(NetTcp, CloseDuringResolutionIsClean) {
  TcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(l, nullptr);
  ScriptedResolver resolver;
  resolver.entries.push_back(entry_v4("127.0.0.1", (u16)os_tcp_listener_port(l)));
  resolver.gate_closed = 1;
  resolver.install();
  TcpConnection* c = os_tcp_connect("slow.test", 7, false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(wait_until([&] { return resolver.calls == 1; }, 30000));
  os_tcp_close(c);
  // The connection is gone at once, although the lookup still runs.
  EXPECT_TRUE(wait_until([&] { return entity_freed(c); }, 30000));
  resolver.gate_closed = 0;
  ASSERT_TRUE(wait_until([&] { return resolver.finished == 1; }, 30000));
  sleep_ms(50);
  EXPECT_EQ(os_tcp_accept(l), nullptr);  // no attempt was made
  os_tcp_listener_close(l);
}

TEST(NetTcp, EarlySendsAreDeliveredInOrderThenShutdown) {
  TcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(l, nullptr);
  ScriptedResolver resolver;
  resolver.entries.push_back(entry_v4("127.0.0.1", (u16)os_tcp_listener_port(l)));
  resolver.gate_closed = 1;
  resolver.install();
  TcpConnection* c = os_tcp_connect("early.test", 7, false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(send_all(c, "first-"));
  ASSERT_TRUE(send_all(c, "second-"));
  EXPECT_EQ(os_tcp_send_pending(c), 13u);
  char buf[8];
  EXPECT_EQ(os_tcp_recv(c, buf, sizeof(buf), nullptr), 0u);  // not usable yet
  os_tcp_shutdown_send(c);
  resolver.gate_closed = 0;
  TcpConnection* s = accept_one(l);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(send_all(c, "third"));  // may race the opening: still in order
  bool ended = false;
  std::string got = read_all(s, 5000, &ended);
  // The shutdown requested before opening follows the early bytes; "third" came after it was
  // requested and is either refused by the closed side or not sent: the stream ends right there.
  EXPECT_EQ(got.substr(0, 13), "first-second-");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(wait_until([&] { return resolver.finished == 1; }, 30000));
  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
}

TEST(NetTcp, FlowControlLimitsBothSides) {
  TcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
  ASSERT_NE(l, nullptr);
  TcpConnection* c = os_tcp_connect("127.0.0.1", (u16)os_tcp_listener_port(l), false);
  TcpConnection* s = accept_one(l);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(c) == TCP_STATE_OPEN; }, 5000));
  // Small kernel buffers, so the connection's own limits are what holds the bytes back.
  int small = 64 * 1024;
  setsockopt(((TcpAccepted*)s)->socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  setsockopt(((TcpClient*)c)->stream.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

  const u32 total = 8u << 20;
  std::string data(total, 0);
  for (u32 i = 0; i < total; i++) data[i] = (char)(i * 2654435761u >> 24);
  ASSERT_TRUE(send_all(c, data));  // nothing pending before: accepted whole
  // The receiver pauses at 1 MiB unread; the rest waits in the sender's queue.
  TcpAccepted* a = (TcpAccepted*)s;
  ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&a->recv_paused, __ATOMIC_ACQUIRE) == 1; }, 5000));
  sleep_ms(50);
  u32 unread = a->received - a->read_offset;
  EXPECT_GE(unread, TCP_RECV_PAUSE_BYTES);
  EXPECT_LT(unread, TCP_RECV_PAUSE_BYTES + NET_STREAM_IO_CHUNK);
  u32 pending = os_tcp_send_pending(c);
  EXPECT_GE(pending, TCP_SEND_PENDING_LIMIT);
  EXPECT_FALSE(os_tcp_send(c, "x", 1));  // 1 MiB or more pending: refused, nothing queued
  EXPECT_EQ(os_tcp_send_pending(c), pending);
  // Reading resumes receiving; everything arrives intact.
  os_tcp_shutdown_send(c);
  bool ended = false;
  std::string got = read_all(s, 10000, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), (size_t)total);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(os_tcp_send_pending(c), 0u);
  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
}

TEST(NetTcp, ListenerQueueIsNewestFirstAndBounded) {
  TcpListener* l = os_tcp_listen_plain(nullptr, 0);
  ASSERT_NE(l, nullptr);
  u16 port = (u16)os_tcp_listener_port(l);
  TcpConnection* clients[3];
  for (int i = 0; i < 3; i++) {
    clients[i] = os_tcp_connect("127.0.0.1", port, false);
    ASSERT_TRUE(wait_until([&] { return l->queue_count == (u32)i + 1; }, 5000));
    char tag = (char)('a' + i);
    ASSERT_TRUE(wait_until([&] { return os_tcp_state(clients[i]) == TCP_STATE_OPEN; }, 5000));
    ASSERT_TRUE(os_tcp_send(clients[i], &tag, 1));
  }
  std::string order;
  for (int i = 0; i < 3; i++) {
    TcpConnection* s = os_tcp_accept(l);
    ASSERT_NE(s, nullptr);
    char tag = 0;
    ASSERT_TRUE(wait_until([&] { return os_tcp_recv(s, &tag, 1, nullptr) == 1; }, 5000));
    order += tag;
    os_tcp_close(s);
  }
  EXPECT_EQ(order, "cba");
  for (TcpConnection* c : clients) os_tcp_close(c);

  // 65 waiting connections: the queue keeps 64 and closes the next at once.
  int raw[65];
  for (int i = 0; i < 65; i++) {
    raw[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(raw[i], (sockaddr*)&a, sizeof(a)), 0);
  }
  ASSERT_TRUE(wait_until([&] { return l->queue_count == 64; }, 5000));
  int closed = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        closed = 0;
        for (int i = 0; i < 65; i++) {
          pollfd p = {raw[i], POLLIN, 0};
          if (poll(&p, 1, 0) == 1) closed++;
        }
        return closed == 1;
      },
      5000));
  for (int i = 0; i < 65; i++) close(raw[i]);
  os_tcp_listener_close(l);
}

TEST(NetTcp, Ipv6LoopbackListenerAndPeerAddress) {
  TcpListener* l = os_tcp_listen_plain("::1", 0);
  ASSERT_NE(l, nullptr);
  u16 port = (u16)os_tcp_listener_port(l);
  // IPv6 only: an IPv4 client on the same port is refused.
  TcpConnection* v4 = os_tcp_connect("127.0.0.1", port, false);
  ASSERT_TRUE(wait_until([&] { return os_tcp_state(v4) != TCP_STATE_CONNECTING; }, 5000));
  EXPECT_EQ(os_tcp_state(v4), TCP_STATE_FAILED);
  os_tcp_close(v4);
  TcpConnection* c = os_tcp_connect("::1", port, false);
  TcpConnection* s = accept_one(l);
  ASSERT_NE(s, nullptr);
  char peer[64];
  EXPECT_EQ(os_tcp_peer_address(s, peer, sizeof(peer)), 3u);
  EXPECT_STREQ(peer, "::1");
  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
}
