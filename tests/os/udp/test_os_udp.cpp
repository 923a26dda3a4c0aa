#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "os/core/os_core.h"
#include "os/udp/os_udp_internal.h"

// An Allocator over a private arena for the sockets of one test.
struct UdpTestArena {
  Arena* arena = ARENA_CREATE(MB(64), 0);
  Allocator allocator;
  UdpTestArena() { arena_allocator(&allocator, arena); }
  ~UdpTestArena() { arena_destroy(arena); }
};

static NetAddress loopback(i16 family, u16 port = 0) {
  NetAddress a{};
  EXPECT_TRUE(os_addr_parse(family == NET_FAMILY_IPV4 ? "127.0.0.1" : "::1", port, &a));
  return a;
}

static NetSocket* open_socket(UdpTestArena& t, i16 family, u32 flags = 0, u32 buffer = 0, u32 max_dgram = 0,
                              NetPoller* poller = nullptr) {
  NetSocketDesc d{};
  d.local = loopback(family);
  d.flags = flags;
  d.buffer_size = buffer;
  d.max_datagram_size = max_dgram;
  d.poller = poller;
  return os_net_socket_open(&d, &t.allocator);
}

static NetAddress peer_of(NetSocket* s, i16 family) { return loopback(family, os_net_local_address(s).port); }

// Waits until the socket has a datagram waiting (30 s guard against a hang).
static bool wait_readable(NetSocket* s) {
  pollfd p = {s->fd, POLLIN, 0};
  return poll(&p, 1, 30000) == 1;
}

// Calls step() until done() holds (30 s guard against a hang).
template <typename Step, typename Done>
static bool poll_until(Step step, Done done) {
  for (int i = 0; i < 30000; i++) {
    step();
    if (done()) return true;
    usleep(1000);
  }
  return false;
}

// Receives until `want` datagrams arrived or about two seconds passed.
static std::vector<std::vector<u8>> receive_n(NetSocket* s, size_t want, u32 capacity = 2048,
                                              std::vector<NetDatagram>* meta = nullptr) {
  std::vector<std::vector<u8>> out;
  std::vector<u8> storage(16 * (size_t)capacity);
  for (int spin = 0; spin < 2000 && out.size() < want; spin++) {
    NetDatagram d[16];
    for (int i = 0; i < 16; i++) {
      d[i] = NetDatagram{};
      d[i].data = storage.data() + (size_t)i * capacity;
      d[i].capacity = capacity;
    }
    u32 n = os_net_recv(s, d, 16);
    for (u32 i = 0; i < n; i++) {
      out.emplace_back(d[i].data, d[i].data + d[i].length);
      if (meta) meta->push_back(d[i]);
    }
    if (n == 0) usleep(1000);
  }
  return out;
}

TEST(OsUdp, SlotLayout) {
  UdpTestArena t;
  struct Case {
    u32 buffer, max_dgram, flags, slots, slot_size;
  } cases[] = {
      {0, 0, 0, 2621, 1600},
      {0, 2048, 0, 1927, 2176},
      {65536, 1500, 0, 64, 1600},
  };
  for (const Case& c : cases) {
    NetSocket* s = open_socket(t, NET_FAMILY_IPV4, c.flags, c.buffer, c.max_dgram);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->slot_count, c.slots);
    EXPECT_EQ(s->slot_size, c.slot_size);
    EXPECT_TRUE(os_net_socket_flags(s) & OS_NET_CAP_BATCHED);
    EXPECT_NE(os_net_local_address(s).port, 0);
    EXPECT_TRUE(os_net_socket_alive(s));
    os_net_socket_close(s);
  }
  NetSocket* gro = open_socket(t, NET_FAMILY_IPV4, OS_NET_SOCK_GRO);
  ASSERT_NE(gro, nullptr);
  ASSERT_TRUE(os_net_socket_flags(gro) & OS_NET_CAP_GRO);  // Linux 5.0 and later
  EXPECT_EQ(gro->slot_count, 64u);
  EXPECT_EQ(gro->slot_size, 65664u);
  os_net_socket_close(gro);
  // Per-peer sockets are refused.
  EXPECT_EQ(open_socket(t, NET_FAMILY_IPV4, OS_NET_SOCK_PER_PEER), nullptr);
  os_net_socket_close(nullptr);
}

// Batched send and receive over loopback, IPv4 and IPv6, and an IPv4 peer on a dual-stack socket.
TEST(OsUdp, BatchedSendReceive) {
  UdpTestArena t;
  for (i16 family : {NET_FAMILY_IPV4, NET_FAMILY_IPV6}) {
    SCOPED_TRACE(family);
    NetSocket* a = open_socket(t, family);
    NetSocket* b = open_socket(t, family);
    ASSERT_TRUE(a && b);
    std::vector<std::vector<u8>> sent;
    std::vector<NetDatagram> batch;
    for (u32 i = 0; i < 300; i++) {
      std::vector<u8> p(i % 7 == 0 ? 0 : 1 + (i * 37) % 1400);
      for (size_t j = 0; j < p.size(); j++) p[j] = (u8)(i + j);
      sent.push_back(p);
    }
    for (auto& p : sent) {
      NetDatagram d{};
      d.peer = peer_of(b, family);
      d.data = p.data();
      d.length = (u32)p.size();
      batch.push_back(d);
    }
    ASSERT_EQ(os_net_send(a, batch.data(), (u32)batch.size()), 300u);
    std::vector<NetDatagram> meta;
    auto got = receive_n(b, sent.size(), 2048, &meta);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      ASSERT_EQ(got[i], sent[i]) << i;
      EXPECT_EQ(meta[i].peer.family, family);
      EXPECT_EQ(meta[i].peer.port, os_net_local_address(a).port);
    }
    os_net_socket_close(a);
    os_net_socket_close(b);
  }
  // IPv4 sender to a dual-stack IPv6 socket bound to the any-address: the peer reads as IPv4.
  NetSocketDesc d{};
  d.local.family = NET_FAMILY_NONE;
  NetSocket* dual = os_net_socket_open(&d, &t.allocator);
  NetSocket* v4 = open_socket(t, NET_FAMILY_IPV4);
  ASSERT_TRUE(dual && v4);
  u8 byte = 42;
  NetDatagram out{};
  out.peer = loopback(NET_FAMILY_IPV4, os_net_local_address(dual).port);
  out.data = &byte;
  out.length = 1;
  ASSERT_EQ(os_net_send(v4, &out, 1), 1u);
  std::vector<NetDatagram> meta;
  ASSERT_EQ(receive_n(dual, 1, 2048, &meta).size(), 1u);
  EXPECT_EQ(meta[0].peer.family, NET_FAMILY_IPV4);
  EXPECT_EQ(meta[0].peer.port, os_net_local_address(v4).port);
  // An IPv6 destination on an IPv4 socket is skipped and counts as taken.
  NetDatagram bad = out;
  bad.peer = loopback(NET_FAMILY_IPV6, 9);
  EXPECT_EQ(os_net_send(v4, &bad, 1), 1u);
  os_net_socket_close(dual);
  os_net_socket_close(v4);
}

TEST(OsUdp, SegmentationSplitTable) {
  struct Case {
    u32 length, segment;
    bool offload;
    std::vector<u32> pieces;
    std::vector<bool> offloaded;
  } cases[] = {
      {120000, 1200, true, {64800, 55200}, {true, true}},
      {1300, 1200, true, {1300}, {true}},
      {1200, 1200, true, {1200}, {false}},
      {1000, 1200, true, {1000}, {false}},
      {5000, 0, true, {5000}, {false}},
      {7000, 100, true, {6400, 600}, {true, true}},
      {6450, 100, true, {6400, 50}, {true, false}},
      {2500, 1200, false, {1200, 1200, 100}, {false, false, false}},
      {70000, 66000, true, {66000, 4000}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<u32> pieces;
    std::vector<bool> offloaded;
    for (u32 at = 0; at < c.length;) {
      bool off = false;
      u32 p = os_net_send_piece(c.length, c.length - at, c.segment, c.offload, &off);
      ASSERT_GT(p, 0u);
      pieces.push_back(p);
      offloaded.push_back(off);
      at += p;
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(offloaded, c.offloaded);
  }
  bool off;
  std::vector<u32> software;
  for (u32 at = 0; at < 120000;) at += software.emplace_back(os_net_send_piece(120000, 120000 - at, 1200, false, &off));
  EXPECT_EQ(software.size(), 100u);
}

// 120000 bytes in 1200-byte segments arrive as 100 datagrams with the payload in order, both with
// the socket's send offload and after forcing software segmentation; a coalescing receiver gets
// the same bytes with segment sizes of 1200.
TEST(OsUdp, SegmentedSendLoopback) {
  UdpTestArena t;
  std::vector<u8> payload(120000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (u8)(i * 7 + i / 1200);
  for (int mode = 0; mode < 2; mode++) {
    SCOPED_TRACE(mode);
    NetSocket* a = open_socket(t, NET_FAMILY_IPV4);
    NetSocket* b = open_socket(t, NET_FAMILY_IPV4);
    ASSERT_TRUE(a && b);
    if (mode == 0) {
      ASSERT_TRUE(os_net_socket_flags(a) & OS_NET_CAP_SEND_OFFLOAD);
    } else {
      a->caps &= ~OS_NET_CAP_SEND_OFFLOAD;
    }
    NetDatagram d{};
    d.peer = peer_of(b, NET_FAMILY_IPV4);
    d.data = payload.data();
    d.length = (u32)payload.size();
    d.segment_size = 1200;
    ASSERT_EQ(os_net_send(a, &d, 1), 1u);
    auto got = receive_n(b, 100);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < 100; i++) {
      ASSERT_EQ(got[i].size(), 1200u);
      ASSERT_EQ(0, memcmp(got[i].data(), payload.data() + i * 1200, 1200)) << i;
    }
    NetSocketStats st = os_net_socket_stats(a);
    EXPECT_EQ(st.send_errors + st.send_too_large + st.send_unreachable, 0u);
    os_net_socket_close(a);
    os_net_socket_close(b);
  }
  NetSocket* a = open_socket(t, NET_FAMILY_IPV6);
  NetSocket* g = open_socket(t, NET_FAMILY_IPV6, OS_NET_SOCK_GRO);
  ASSERT_TRUE(a && g);
  NetDatagram d{};
  d.peer = peer_of(g, NET_FAMILY_IPV6);
  d.data = payload.data();
  d.length = (u32)payload.size();
  d.segment_size = 1200;
  ASSERT_EQ(os_net_send(a, &d, 1), 1u);
  std::vector<NetDatagram> meta;
  std::vector<u8> joined;
  std::vector<std::vector<u8>> got;
  for (int spin = 0; spin < 200 && joined.size() < payload.size(); spin++) {
    auto part = receive_n(g, 1, 65536, &meta);
    for (auto& p : part) joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, payload);
  for (const NetDatagram& m : meta) EXPECT_TRUE(m.segment_size == 0 ? m.length <= 1200 : m.segment_size == 1200);
  os_net_socket_close(a);
  os_net_socket_close(g);
}

// Several threads send on one socket at once, each its own batches of single datagrams and of
// segmented trains (with send offload and in software): every datagram reaches the loopback
// receiver once and whole. Each begins with its sender's number and its index among them.
TEST(OsUdp, ConcurrentSendersOnOneSocketAllArriveWhole) {
  constexpr u32 kThreads = 4, kSingles = 48, kTrains = 8, kSegments = 7, kSegment = 1000;
  UdpTestArena t;
  for (int mode = 0; mode < 2; mode++) {
    SCOPED_TRACE(mode);
    NetSocket* a = open_socket(t, NET_FAMILY_IPV4);
    NetSocket* b = open_socket(t, NET_FAMILY_IPV4);
    ASSERT_TRUE(a && b);
    if (mode == 1) a->caps &= ~OS_NET_CAP_SEND_OFFLOAD;
    const NetAddress to = peer_of(b, NET_FAMILY_IPV4);
    // Per thread: the payload bytes, the send entries over them and each datagram's bytes.
    struct Sender {
      std::vector<u8> bytes;
      std::vector<NetDatagram> entries;
      std::map<u32, std::vector<u8>> expected;  // index -> datagram
    } senders[kThreads];
    for (u32 th = 0; th < kThreads; th++) {
      Sender& sd = senders[th];
      u32 index = 0;
      auto datagram = [&](u32 length) {
        std::vector<u8> d(length);
        for (u32 i = 0; i < length; i++) d[i] = (u8)(th * 31 + index * 7 + i);
        d[0] = (u8)th;
        d[1] = (u8)index;
        d[2] = (u8)(index >> 8);
        sd.expected[index++] = d;
        sd.bytes.insert(sd.bytes.end(), d.begin(), d.end());
      };
      std::vector<std::pair<u32, u32>> spans;  // offset, segment size
      for (u32 k = 0; k < kSingles + kTrains; k++) {
        spans.emplace_back((u32)sd.bytes.size(), k % 7 == 3 ? kSegment : 0);
        if (k % 7 == 3) {
          for (u32 g = 0; g < kSegments; g++) datagram(g + 1 < kSegments ? kSegment : 1 + (k * 97) % kSegment);
        } else {
          datagram(3 + (k * 211 + th * 53) % 1400);
        }
      }
      for (u32 k = 0; k < spans.size(); k++) {
        const u32 end = k + 1 < spans.size() ? spans[k + 1].first : (u32)sd.bytes.size();
        NetDatagram d{};
        d.peer = to;
        d.data = sd.bytes.data() + spans[k].first;
        d.length = end - spans[k].first;
        d.segment_size = spans[k].second;
        sd.entries.push_back(d);
      }
    }
    std::atomic<u32> ready{0};
    std::vector<std::thread> threads;
    for (u32 th = 0; th < kThreads; th++) {
      threads.emplace_back([&, th] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        const std::vector<NetDatagram>& e = senders[th].entries;
        for (u32 at = 0; at < e.size();) {  // batches of 1 to 5 entries
          const u32 n = std::min<u32>(1 + (at + th) % 5, (u32)e.size() - at);
          const u32 sent = os_net_send(a, e.data() + at, n);
          EXPECT_EQ(sent, n);  // far below the send buffer: nothing waits
          at += n;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    const size_t total = kThreads * (kSingles + kTrains * kSegments);
    auto got = receive_n(b, total);
    EXPECT_EQ(got.size(), total);
    std::map<std::pair<u32, u32>, u32> seen;
    for (const auto& d : got) {
      ASSERT_GE(d.size(), 3u);
      const u32 th = d[0], index = d[1] | (u32)d[2] << 8;
      ASSERT_LT(th, kThreads);
      auto it = senders[th].expected.find(index);
      ASSERT_NE(it, senders[th].expected.end()) << th << " " << index;
      EXPECT_EQ(d, it->second) << "sender " << th << " datagram " << index;
      seen[{th, index}]++;
    }
    for (u32 th = 0; th < kThreads; th++)
      for (const auto& entry : senders[th].expected) EXPECT_EQ(seen[std::make_pair(th, entry.first)], 1u) << th;
    NetSocketStats st = os_net_socket_stats(a);
    EXPECT_EQ(st.send_errors + st.send_too_large + st.send_unreachable, 0u);
    os_net_socket_close(a);
    os_net_socket_close(b);
  }
}

TEST(OsUdp, StatisticsCounters) {
  UdpTestArena t;
  NetSocket* a = open_socket(t, NET_FAMILY_IPV4);
  NetSocket* b = open_socket(t, NET_FAMILY_IPV4, 0, 0, 1500);
  ASSERT_TRUE(a && b);
  std::vector<u8> big(3000, 1), small(100, 2), huge(70000, 3);
  NetDatagram d[3]{};
  d[0].peer = d[1].peer = d[2].peer = peer_of(b, NET_FAMILY_IPV4);
  d[0].data = big.data();  // larger than the slot: dropped on receive
  d[0].length = (u32)big.size();
  d[1].data = small.data();
  d[1].length = (u32)small.size();
  d[2].data = small.data();  // larger than the caller's buffer below: dropped on receive
  d[2].length = 60;
  ASSERT_EQ(os_net_send(a, d, 3), 3u);
  std::vector<u8> buf(1500);
  NetDatagram r{};
  r.data = buf.data();
  r.capacity = 50;
  // The first is larger than its slot, the others than the caller's 50 bytes: all are dropped.
  u32 received = 0;
  EXPECT_TRUE(poll_until([&] { received += os_net_recv(b, &r, 1); },
                         [&] { return os_net_socket_stats(b).recv_dropped >= 3; }));
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(os_net_socket_stats(b).recv_dropped, 3u);
  r.capacity = 1500;
  EXPECT_EQ(os_net_recv(b, &r, 1), 0u);
  d[1].length = 10;
  ASSERT_EQ(os_net_send(a, &d[1], 1), 1u);
  ASSERT_EQ(receive_n(b, 1).size(), 1u);

  // Too large for one datagram.
  NetDatagram h{};
  h.peer = peer_of(b, NET_FAMILY_IPV4);
  h.data = huge.data();
  h.length = (u32)huge.size();
  EXPECT_EQ(os_net_send(a, &h, 1), 1u);
  EXPECT_EQ(os_net_socket_stats(a).send_too_large, 1u);

  // A connected socket towards a closed port: the port-unreachable report fails a later send.
  NetSocket* closed = open_socket(t, NET_FAMILY_IPV4);
  NetAddress gone = peer_of(closed, NET_FAMILY_IPV4);
  os_net_socket_close(closed);
  NetSocketDesc cd{};
  cd.local = loopback(NET_FAMILY_IPV4);
  cd.remote = gone;
  cd.flags = OS_NET_SOCK_CONNECTED;
  NetSocket* c = os_net_socket_open(&cd, &t.allocator);
  ASSERT_NE(c, nullptr);
  NetDatagram cdg{};
  cdg.data = small.data();
  cdg.length = 10;
  for (int i = 0; i < 50 && os_net_socket_stats(c).send_unreachable == 0; i++) {
    os_net_send(c, &cdg, 1);
    usleep(2000);
  }
  EXPECT_GE(os_net_socket_stats(c).send_unreachable, 1u);
  EXPECT_TRUE(os_net_socket_alive(c));  // a refused port is not a lost path
  EXPECT_EQ(os_net_socket_stats(c).unused[0] + os_net_socket_stats(c).unused[1], 0u);
  os_net_socket_close(c);
  os_net_socket_close(a);
  os_net_socket_close(b);
}

TEST(OsUdp, ConnectedSocketReportsRemote) {
  UdpTestArena t;
  NetSocket* server = open_socket(t, NET_FAMILY_IPV6);
  NetSocketDesc cd{};
  cd.local = loopback(NET_FAMILY_IPV6);
  cd.remote = peer_of(server, NET_FAMILY_IPV6);
  cd.flags = OS_NET_SOCK_CONNECTED;
  NetSocket* c = os_net_socket_open(&cd, &t.allocator);
  ASSERT_TRUE(server && c);
  u8 ping[4] = {1, 2, 3, 4};
  NetDatagram d{};
  d.data = ping;
  d.length = 4;
  ASSERT_EQ(os_net_send(c, &d, 1), 1u);
  std::vector<NetDatagram> meta;
  ASSERT_EQ(receive_n(server, 1, 2048, &meta).size(), 1u);
  NetDatagram back = meta[0];
  back.data = ping;
  back.length = 4;
  ASSERT_EQ(os_net_send(server, &back, 1), 1u);
  std::vector<NetDatagram> cm;
  ASSERT_EQ(receive_n(c, 1, 2048, &cm).size(), 1u);
  EXPECT_TRUE(os_addr_equal(&cm[0].peer, &cd.remote));
  os_net_socket_close(c);
  os_net_socket_close(server);
}

TEST(OsUdp, RssSocketsShareAPort) {
  UdpTestArena t;
  NetSocketDesc d{};
  d.local = loopback(NET_FAMILY_IPV4);
  d.flags = OS_NET_SOCK_RSS;
  d.cpu = 0;
  NetSocket* a = os_net_socket_open(&d, &t.allocator);
  ASSERT_NE(a, nullptr);
  d.local.port = os_net_local_address(a).port;
  d.cpu = 1;
  NetSocket* b = os_net_socket_open(&d, &t.allocator);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(os_net_socket_flags(b) & OS_NET_CAP_RSS);
  // Without RSS the port is exclusive.
  NetSocketDesc x{};
  x.local = d.local;
  EXPECT_EQ(os_net_socket_open(&x, &t.allocator), nullptr);
  os_net_socket_close(a);
  os_net_socket_close(b);
}

TEST(OsUdpDeathTest, GroNeedsLargeBuffers) {
  UdpTestArena t;
  NetSocket* g = open_socket(t, NET_FAMILY_IPV4, OS_NET_SOCK_GRO);
  ASSERT_NE(g, nullptr);
  u8 buf[1500];
  NetDatagram d{};
  d.data = buf;
  d.capacity = sizeof(buf);
  EXPECT_DEATH(os_net_recv(g, &d, 1), "assert triggered: os_net_recv: GRO sockets need 64 KiB receive buffers");
  os_net_socket_close(g);
}

// ---------------------------------------------------------------------------------------------
// Pollers

static void send_one(NetSocket* from, NetSocket* to, u8 value) {
  NetDatagram d{};
  d.peer = loopback(os_net_local_address(to).family, os_net_local_address(to).port);
  d.data = &value;
  d.length = 1;
  ASSERT_EQ(os_net_send(from, &d, 1), 1u);
}

TEST(OsUdp, PollerLimits) {
  UdpTestArena t;
  NetPoller* p = os_net_poller_create(&t.allocator);
  NetPoller* q = os_net_poller_create(&t.allocator);
  ASSERT_TRUE(p && q);
  std::vector<NetSocket*> loose;
  for (u32 i = 0; i < OS_NET_POLLER_MAX_ADDED + 1; i++) loose.push_back(open_socket(t, NET_FAMILY_IPV4, 0, 65536));
  for (u32 i = 0; i < OS_NET_POLLER_MAX_ADDED; i++) ASSERT_TRUE(os_net_poller_add(p, loose[i])) << i;
  EXPECT_TRUE(os_net_poller_add(p, loose[0]));  // the same socket again: accepted once
  EXPECT_EQ(p->added_count, OS_NET_POLLER_MAX_ADDED);
  EXPECT_FALSE(os_net_poller_add(p, loose.back()));  // the 62nd
  EXPECT_FALSE(os_net_poller_add(q, loose[0]));      // already added to another poller
  NetSocket* owned = open_socket(t, NET_FAMILY_IPV4, 0, 65536, 0, q);
  ASSERT_NE(owned, nullptr);
  EXPECT_FALSE(os_net_poller_add(p, owned));  // opened with another poller
  EXPECT_TRUE(os_net_poller_add(q, owned));
  // Removing one makes room again.
  os_net_poller_remove(p, loose[5]);
  EXPECT_TRUE(os_net_poller_add(p, loose.back()));
  for (NetSocket* s : loose) os_net_socket_close(s);
  EXPECT_EQ(p->added_count, 0u);
  // Closing a socket opened with the poller frees its slot at once for the next one.
  u32 slot = owned->poller_slot;
  os_net_socket_close(owned);
  NetSocket* next = open_socket(t, NET_FAMILY_IPV4, 0, 65536, 0, q);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->poller_slot, slot);
  os_net_socket_close(next);
  os_net_poller_destroy(p);
  os_net_poller_destroy(q);
  os_net_poller_destroy(nullptr);
}

TEST(OsUdp, PollerWaitAndRotation) {
  UdpTestArena t;
  NetPoller* p = os_net_poller_create(&t.allocator);
  ASSERT_NE(p, nullptr);
  NetSocket* sender = open_socket(t, NET_FAMILY_IPV4);
  NetSocket* s[3];
  for (int i = 0; i < 3; i++) s[i] = open_socket(t, i == 2 ? NET_FAMILY_IPV6 : NET_FAMILY_IPV4, 0, 65536, 0, i < 2 ? p : nullptr);
  NetSocket* v6sender = open_socket(t, NET_FAMILY_IPV6);
  ASSERT_TRUE(os_net_poller_add(p, s[2]));
  NetSocket* ready[4];
  // Nothing waiting: timeout 0 returns (a blocking wait would hang the test), a timeout returns 0
  // no earlier than it says.
  EXPECT_EQ(os_net_poller_wait(p, 0, ready, 4), 0u);
  u64 t0 = os_time_ns();
  EXPECT_EQ(os_net_poller_wait(p, 30000, ready, 4), 0u);
  EXPECT_GE(os_time_ns() - t0, 29'000'000u);
  // Sub-millisecond timeouts go through the timer: they wait, and are not rounded down to 0.
  t0 = os_time_ns();
  EXPECT_EQ(os_net_poller_wait(p, 300, ready, 4), 0u);
  EXPECT_GE(os_time_ns() - t0, 300'000u);

  // Datagrams for all three: a wait wakes up and rotation hands them out one by one.
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 3; k++) send_one(i == 2 ? v6sender : sender, s[i], (u8)(i * 10 + k));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(wait_readable(s[i]));
  std::vector<NetSocket*> order;
  for (int round = 0; round < 6; round++) {
    ASSERT_EQ(os_net_poller_wait(p, 1000000, ready, 1), 1u);
    order.push_back(ready[0]);
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(std::count(order.begin(), order.end(), s[i]), 2) << i;
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
  // Draining one socket takes it off the list; the others stay.
  u8 buf[64];
  NetDatagram d[4]{};
  for (auto& x : d) {
    x.data = buf;
    x.capacity = sizeof(buf);
  }
  EXPECT_EQ(os_net_recv(s[0], d, 4), 3u);
  EXPECT_EQ(d[0].peer.port, os_net_local_address(sender).port);
  EXPECT_EQ(os_net_poller_wait(p, 0, ready, 4), 2u);
  // A removed socket is no longer reported, even with data waiting.
  os_net_poller_remove(p, s[1]);
  EXPECT_EQ(os_net_poller_wait(p, 0, ready, 4), 1u);
  EXPECT_EQ(ready[0], s[2]);
  EXPECT_EQ(os_net_recv(s[2], d, 4), 3u);
  EXPECT_EQ(os_net_poller_wait(p, 10000, ready, 4), 0u);
  // Added again, it is reported with what it still holds.
  EXPECT_TRUE(os_net_poller_add(p, s[1]));
  EXPECT_EQ(os_net_poller_wait(p, 0, ready, 4), 1u);
  EXPECT_EQ(ready[0], s[1]);
  // A datagram arriving during a wait wakes it.
  EXPECT_EQ(os_net_recv(s[1], d, 4), 3u);
  send_one(sender, s[0], 99);
  EXPECT_EQ(os_net_poller_wait(p, 2000000, ready, 4), 1u);
  EXPECT_EQ(ready[0], s[0]);
  for (NetSocket* x : s) os_net_socket_close(x);
  os_net_socket_close(sender);
  os_net_socket_close(v6sender);
  os_net_poller_destroy(p);
}

TEST(OsUdpDeathTest, PollerDestroyWithOpenSocket) {
  UdpTestArena t;
  NetPoller* p = os_net_poller_create(&t.allocator);
  NetSocket* s = open_socket(t, NET_FAMILY_IPV4, 0, 65536, 0, p);
  ASSERT_TRUE(p && s);
  EXPECT_DEATH(os_net_poller_destroy(p), "assert triggered: os_net_poller_destroy: a socket opened with this poller is still open");
  os_net_socket_close(s);
  os_net_poller_destroy(p);
}
