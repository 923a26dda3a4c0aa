// The ICE endpoint over an in-memory network of fake UDP sockets: pseudo addresses and slot
// reuse, two endpoints reaching each other through the lines they exchange, datagrams queued
// before a path, TURN streams retried with growing delays, and failed peers with open sessions.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/net/ice/net_ice.h"
#include "os/core/os_log.h"

namespace {

// Rounds the size up to a multiple of 16 because aligned_alloc wants a multiple of the alignment:
// 20 bytes become 32. The memory may go to plain realloc and free, which is why the two functions
// below need no bookkeeping.
void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
  if (p && zero) memset(p, 0, size);
  return p;
}
void* heap_realloc(void*, void* ptr, u64 size, i32) { return realloc(ptr, size); }
void heap_free(void*, void* ptr) { free(ptr); }
// The initialiser is positional, so its order must follow the fields of Allocator; the hooks left
// null are not provided.
Allocator g_heap = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

// One datagram in flight. The bytes are a copy, so the sender may reuse its buffer as soon as send
// returns.
struct Wire {
  NetAddress from, to;
  std::vector<u8> bytes;
};

// A fake UDP socket on a shared in-memory network.
struct FakeSocket {
  NetAddress address;
  // Shared by every socket of a test and not owned here; the deque has to outlive the sockets, so
  // tests declare it first.
  std::deque<Wire>* network;
  u32 max_datagram = 2048;

  // Scans the shared queue from the front and takes only datagrams addressed to this socket, up to
  // capacity. The rest stay in place for the other socket, so order per receiver is kept.
  static u32 recv(void* user, NetDatagram* d, u32 capacity) {
    FakeSocket* s = (FakeSocket*)user;
    u32 n = 0;
    for (auto it = s->network->begin(); it != s->network->end() && n < capacity;) {
      // The whole struct is compared, port included, so both addresses must have been zeroed
      // before being filled in. A datagram too large for the next buffer is left in the queue, not
      // truncated.
      if (memcmp(&it->to, &s->address, sizeof(NetAddress)) != 0 || it->bytes.size() > d[n].capacity) {
        ++it;
        continue;
      }
      memcpy(d[n].data, it->bytes.data(), it->bytes.size());
      d[n].length = (u32)it->bytes.size();
      d[n].peer = it->from;
      d[n].segment_size = 0;
      n++;
      // erase returns the next element, so the iterator must not be advanced again here; the skip
      // branch above does that itself.
      it = s->network->erase(it);
    }
    return n;
  }
  // Accepts the whole batch every time, so callers never see a short send. The peer of each
  // datagram becomes its destination and this socket's address its source.
  static u32 send(void* user, const NetDatagram* d, u32 count) {
    FakeSocket* s = (FakeSocket*)user;
    for (u32 i = 0; i < count; i++) s->network->push_back({s->address, d[i].peer, std::vector<u8>(d[i].data, d[i].data + d[i].length)});
    return count;
  }
  // The result holds a pointer to this socket, so the socket must stay at the same place in memory
  // while the io is in use.
  NetDatagramIo io() {
    NetDatagramIo io = {};
    io.user = this;
    io.recv_batch = recv;
    io.send_batch = send;
    io.local_address = address;
    io.max_datagram_size = max_datagram;
    return io;
  }
};

// Builds 10.0.0.last. Zeroing the struct first keeps unused bytes equal, which the memcmp in
// FakeSocket::recv depends on.
NetAddress v4(u8 last, u16 port) {
  NetAddress a = {};
  a.family = NET_FAMILY_IPV4;
  a.port = port;
  a.address[0] = 10;
  a.address[3] = last;
  return a;
}

// One endpoint: the fake socket below, the ICE layer on top of it, and io, the datagram interface
// the ICE layer offers upwards. These point at each other after create, so a Side must not be
// copied or moved from then on.
struct Side {
  FakeSocket socket;
  NetIce ice = {};
  NetAddress host;
  NetDatagramIo io = {};
  u8 seed[32] = {};

  // The address and network are set before socket.io() is called, because that call copies the
  // address and the datagram limit. On failure io stays zeroed and must not be used.
  bool create(std::deque<Wire>* network, u8 last, u32 max_peers = 2, const IceStreamIo* streams = nullptr,
              const IceServerDesc* servers = nullptr, u32 server_count = 0) {
    host = v4(last, 5000);
    socket.address = host;
    socket.network = network;
    // Two sides with different last bytes get different random streams, and each run of a test
    // repeats the same ones.
    seed[0] = last;
    NetIceDesc desc = {};
    desc.io = socket.io();
    desc.agent.host_addresses = &host;
    desc.agent.host_count = 1;
    desc.agent.max_peers = max_peers;
    desc.agent.rng_seed = seed;
    desc.agent.servers = servers;
    desc.agent.server_count = server_count;
    desc.stream_io = streams;
    if (!net_ice_create(&ice, &desc, &g_heap, 1000)) return false;
    net_ice_bind_io(&io, &ice);
    return true;
  }
  // Also runs for a Side whose create was refused, with ice still as its initialiser left it.
  ~Side() { net_ice_free_peers(&ice); }
  // Drains the queue of outgoing lines: a second call returns only what was queued since the
  // first.
  std::vector<NetIceSignal> lines() {
    std::vector<NetIceSignal> out;
    NetIceSignal s;
    while (net_ice_poll_signal(&ice, &s)) out.push_back(s);
    return out;
  }
};

std::string text(const NetAddress& a) {
  char buf[64];
  ice_address_format(&a, buf, sizeof buf);
  return buf;
}

// Collects log messages while it is alive. Declared after a Side, it is destroyed first, so the
// sink is gone before that Side is torn down.
struct LogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  LogCapture() { os_log_set_sink(sink, this); }
  // Clears the sink instead of restoring an earlier one, so two captures must not overlap.
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
};

TEST(NetIce, CoalescingSocketIsRefused) {
  std::deque<Wire> net;
  Side big;
  // Has to be set before create, which reads the limit through socket.io(). The second side keeps
  // the default of 2048 and is accepted.
  big.socket.max_datagram = 65536;
  LogCapture log;
  EXPECT_FALSE(big.create(&net, 1));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("must not coalesce"), std::string::npos);
  Side ok;
  EXPECT_TRUE(ok.create(&net, 2));
}

TEST(NetIce, PseudoAddressesAndSlotReuse) {
  std::deque<Wire> net;
  Side s;
  // One slot only, so the second accept below finds the table full and the slot must be reused
  // after the session closes.
  ASSERT_TRUE(s.create(&net, 1, 1));
  u32 peer = 0;
  NetAddress first = net_ice_accept(&s.ice, 1, 0, &peer);
  // The last two groups are generation and slot: 1:0 is the first generation of slot 0, and the
  // reuse below gives 2:0.
  EXPECT_EQ(text(first), "fd71:7869:6365::1:0");
  EXPECT_EQ(first.port, 1);
  EXPECT_EQ(net_ice_slot_of(&s.ice, &first), 0);
  NetAddress same = net_ice_peer_address(&s.ice, peer);
  EXPECT_EQ(memcmp(&same, &first, sizeof same), 0);
  // Lines for the new peer: credentials first, then its candidate.
  std::vector<NetIceSignal> lines = s.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::string(lines[0].line).rfind("ice-credentials ", 0), 0u);
  EXPECT_EQ(std::string(lines[1].line).rfind("candidate:", 0), 0u);
  // No free slot: a zero address and no handle.
  u32 none = 0;
  NetAddress full = net_ice_accept(&s.ice, 1, 0, &none);
  EXPECT_EQ(full.family, 0);
  EXPECT_EQ(none, ICE_NO_PEER);
  // Session opened and closed: the slot is freed; its next peer gets generation 2.
  s.io.on_session(s.io.user, &first, 1);
  s.io.on_session(s.io.user, &first, 0);
  NetAddress second = net_ice_accept(&s.ice, 1, 0, &peer);
  EXPECT_EQ(text(second), "fd71:7869:6365::2:0");
  // The slot index is the same as before, but the generation in the old address no longer matches,
  // so the lookup fails.
  EXPECT_EQ(net_ice_slot_of(&s.ice, &first), -1);
  // A datagram to the old address is discarded (nothing queued for the new peer).
  u8 payload[4] = {1, 2, 3, 4};
  NetDatagram d = {};
  d.peer = first;
  d.data = payload;
  d.length = 4;
  // The datagram is discarded yet still counted as sent, so a caller with a stale address sees no
  // error.
  EXPECT_EQ(s.io.send_batch(s.io.user, &d, 1), 1u);
  EXPECT_EQ(s.ice.slots[0].queued, 0u);
  NetAddress other = first;
  other.address[15] = 9;  // a slot beyond the count
  EXPECT_EQ(net_ice_slot_of(&s.ice, &other), -1);
}

// Two endpoints that exchange their lines and reach each other directly.
struct Pair : ::testing::Test {
  std::deque<Wire> net;
  Side a, b;
  u32 peer_a = 0, peer_b = 0;
  NetAddress addr_a{}, addr_b{};  // a's name for b, b's name for a
  // In microseconds: run adds 5000 for 5 ms. It starts at the 1000 that create passes as its time,
  // so the clock never goes back.
  u64 now = 1000;

  // The two accept calls pass 1 and 0 as their second argument, so the sides take opposite roles.
  // Each side knows the other only by the pseudo address returned here.
  void SetUp() override {
    ASSERT_TRUE(a.create(&net, 1));
    ASSERT_TRUE(b.create(&net, 2));
    addr_a = net_ice_accept(&a.ice, 1, 0, &peer_a);
    addr_b = net_ice_accept(&b.ice, 0, 0, &peer_b);
  }
  // Hands over what is queued at this moment; lines produced later need another call.
  void exchange_lines() {
    for (const NetIceSignal& s : a.lines()) net_ice_add_signal(&b.ice, peer_b, s.line);
    for (const NetIceSignal& s : b.lines()) net_ice_add_signal(&a.ice, peer_a, s.line);
  }
  // Ticks both sides every 5 ms; returns datagrams delivered to each.
  void run(u32 steps, std::vector<NetDatagram>* got_a = nullptr, std::vector<NetDatagram>* got_b = nullptr,
           std::vector<std::vector<u8>>* bytes_b = nullptr) {
    // Shared by both sides and overwritten in each step. The data pointers in got_a and got_b
    // therefore go stale, and only fields such as peer may be read later; bytes_b holds real
    // copies.
    static u8 buffers[16][2048];
    for (u32 i = 0; i < steps; i++) {
      now += 5000;
      net_ice_tick(&a.ice, now);
      net_ice_tick(&b.ice, now);
      for (Side* side : {&a, &b}) {
        NetDatagram d[16];
        for (u32 k = 0; k < 16; k++) {
          d[k] = {};
          d[k].data = buffers[k];
          d[k].capacity = 2048;
        }
        // Receives through the ICE layer's io, not the fake socket, so ICE's own packets are
        // handled inside and only application datagrams should be returned.
        u32 n = side->io.recv_batch(side->io.user, d, 16);
        for (u32 k = 0; k < n; k++) {
          if (side == &a && got_a) got_a->push_back(d[k]);
          if (side == &b && got_b) got_b->push_back(d[k]);
          if (side == &b && bytes_b) bytes_b->push_back(std::vector<u8>(d[k].data, d[k].data + d[k].length));
        }
      }
    }
  }
};

TEST_F(Pair, QueuedDatagramsGoOutInOrderOnceAPathExistsAndArriveFromThePseudoAddress) {
  // Nine datagrams before any path: the first is dropped, eight stay queued.
  for (u8 i = 0; i < 9; i++) {
    u8 payload[3] = {0xAB, i, 0xCD};
    NetDatagram d = {};
    d.peer = addr_a;
    d.data = payload;
    d.length = 3;
    // Each send reports 1, including the ninth, which pushes the oldest datagram out of the full
    // queue.
    ASSERT_EQ(a.io.send_batch(a.io.user, &d, 1), 1u);
  }
  EXPECT_EQ(a.ice.slots[0].queued, 8u);
  exchange_lines();
  std::vector<NetDatagram> got_b;
  std::vector<std::vector<u8>> bytes_b;
  // 200 steps of 5 ms give the two sides one second of fake time to find a path.
  run(200, nullptr, &got_b, &bytes_b);
  EXPECT_EQ(a.ice.slots[0].path_kind, (i32)ICE_PATH_DIRECT);
  EXPECT_EQ(b.ice.slots[0].path_kind, (i32)ICE_PATH_DIRECT);
  EXPECT_EQ(a.ice.peers_by_path[ICE_PATH_DIRECT], 1);
  ASSERT_EQ(bytes_b.size(), 8u);
  for (u8 i = 0; i < 8; i++) {
    // Payload 0 was the one dropped, so arrival i carries number i + 1, from 1 to 8.
    EXPECT_EQ(bytes_b[i], (std::vector<u8>{0xAB, (u8)(i + 1), 0xCD}));
    EXPECT_EQ(memcmp(&got_b[i].peer, &addr_b, sizeof(NetAddress)), 0);
  }
  EXPECT_EQ(a.ice.slots[0].queued, 0u);
}

TEST_F(Pair, FailedPeerKeepsItsSlotWhileItsSessionIsOpen) {
  // The lines never reach b: a's checks go unanswered and the peer fails.
  for (const NetIceSignal& s : b.lines()) net_ice_add_signal(&a.ice, peer_a, s.line);
  net.clear();
  // The session is opened before the failure; this is the only real difference from the next test,
  // where the slot is released.
  a.io.on_session(a.io.user, &addr_a, 1);
  // At 50 ms a step, 2000 steps allow 100 seconds before the test gives up waiting.
  for (u32 i = 0; i < 2000 && ice_agent_peer_state(a.ice.agent, peer_a) != ICE_PEER_FAILED; i++) {
    now += 50000;
    net_ice_tick(&a.ice, now);
    // Discards the checks just sent, so none is ever answered and the queue does not grow.
    net.clear();
  }
  ASSERT_EQ(ice_agent_peer_state(a.ice.agent, peer_a), ICE_PEER_FAILED);
  EXPECT_EQ(a.ice.slots[0].in_use, 1u);
  EXPECT_EQ(net_ice_slot_of(&a.ice, &addr_a), 0);
  EXPECT_EQ(a.ice.failed_without_path, 0u);
}

TEST_F(Pair, FailedPeerWithoutSessionIsFreedAndCounted) {
  for (const NetIceSignal& s : b.lines()) net_ice_add_signal(&a.ice, peer_a, s.line);
  net.clear();
  // Waits for the slot to be released instead of asking for the peer's state, since the peer goes
  // away with its slot.
  for (u32 i = 0; i < 2000 && a.ice.slots[0].in_use; i++) {
    now += 50000;
    net_ice_tick(&a.ice, now);
    net.clear();
  }
  EXPECT_EQ(a.ice.slots[0].in_use, 0u);
  EXPECT_EQ(a.ice.failed_without_path, 1u);
}

TEST(NetIce, RemoteLinesFollowTheLineRules) {
  std::deque<Wire> net;
  Side s;
  ASSERT_TRUE(s.create(&net, 1));
  u32 peer = 0;
  net_ice_accept(&s.ice, 1, 0, &peer);
  // Result 1 does not mean that a line gave a usable candidate: candidate:garbage also returns 1.
  // The cases that return 0 are credentials without a space and a line of unknown kind.
  struct Case {
    const char* line;
    int result;
  } cases[] = {
      {"end-of-candidates\r\n", 1},
      {"ice-credentials nospace", 0},
      {"candidate:1 1 udp 2126729471 10.0.0.9 5000 typ host", 1},
      {"candidate:1 1 udp 2126729471 abc.local 5000 typ host", 1},
      {"candidate:garbage", 1},
      {"something else", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(net_ice_add_signal(&s.ice, peer, c.line), c.result) << c.line;
  EXPECT_EQ(net_ice_add_signal(&s.ice, peer + 1, "end-of-candidates"), 0);  // no slot holds it
  // Any queued line is cut to 255 bytes.
  s.lines();
  std::string longer(400, 'x');
  net_ice_queue_signal(&s.ice, peer, longer.c_str());
  // The queue was emptied just before, so the single line found here is the 400-byte one, cut
  // down.
  std::vector<NetIceSignal> lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].length, 255u);
}

// A stream io whose streams always end in failure.
struct RefusingStreams {
  // The fake time of each open call; the test reads the retry delays from the gaps.
  std::vector<u64> opens;
  // Points at the test's own clock, so an open is stamped with the same time the tick was given.
  u64* clock;
  static void* open(void* user, const NetAddress*, const char*, u32) {
    RefusingStreams* r = (RefusingStreams*)user;
    r->opens.push_back(*r->clock);
    // A non-null handle makes the open itself look successful; the failure then shows through
    // state. The handle is never dereferenced.
    return (void*)1;
  }
  static u32 state(void*, void*) { return 2; }
  static u32 recv(void*, void*, void*, u32) { return 0; }
  static u32 send(void*, void*, const void*, u32) { return 0; }
  static void close(void*, void*) {}
};

TEST(NetIce, RefusedTlsTurnStreamIsRetriedWithGrowingDelays) {
  std::deque<Wire> net;
  u64 now = 1000;
  RefusingStreams refusing;
  refusing.clock = &now;
  IceStreamIo io = {&refusing, RefusingStreams::open, RefusingStreams::state, RefusingStreams::recv,
                    RefusingStreams::send, RefusingStreams::close};
  IceServerDesc turn = {};
  turn.kind = ICE_SERVER_TURN;
  turn.transport = ICE_TRANSPORT_TLS;
  turn.address = v4(99, 5349);
  turn.username = "user";
  turn.username_length = 4;
  turn.password = "pass";
  turn.password_length = 4;
  Side s;
  LogCapture log;
  ASSERT_TRUE(s.create(&net, 1, 1, &io, &turn, 1));
  // Ten opens need 1+2+4+8+16+32+60+60+60 = 243 seconds, so 400 steps of one second leave room and
  // still bound the loop.
  for (u32 i = 0; i < 400 && refusing.opens.size() < 10; i++) {
    net_ice_tick(&s.ice, now);
    now += 1000000;
  }
  ASSERT_GE(refusing.opens.size(), 10u);
  // The delay doubles up to 32 seconds and is then held at 60, where doubling would give 64.
  const u64 expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (u32 i = 0; i < 9; i++) EXPECT_EQ((refusing.opens[i + 1] - refusing.opens[i]) / 1000000, expected[i]) << i;
  u32 failed = 0;
  for (const std::string& l : log.lines) failed += l.find("failed to open") != std::string::npos;
  // Nine and not ten, because the loop stops once the tenth stream is opened, when its failure may
  // not have been logged yet.
  EXPECT_GE(failed, 9u);
}

}  // namespace
