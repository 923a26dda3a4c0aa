// The in-process loopback network: delivery, segmented records, queue limits, ring growth and
// port reuse.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/net/endpoint/net_loopback.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace {

NetAddress addr(u16 port, u8 last = 1) {
  NetAddress a{};
  a.family = NET_FAMILY_IPV4;
  a.address[0] = 127;
  a.address[3] = last;
  a.port = port;
  return a;
}

struct Net {
  NetLoopback lb;
  NetLoopbackPort ports[NET_LOOPBACK_PORTS];
  NetDatagramIo io[NET_LOOPBACK_PORTS];
  explicit Net(u32 max_queued = 4096) { net_loopback_init(&lb, tlstest::heap(), max_queued); }
  ~Net() { net_loopback_free(&lb); }
  NetDatagramIo* bind(u32 i, NetAddress a) { return net_loopback_bind(&io[i], &lb, &ports[i], &a); }
  u32 send(u32 i, NetAddress to, const std::vector<u8>& bytes, u32 segment = 0) {
    NetDatagram d{};
    d.peer = to;
    d.data = (u8*)bytes.data();
    d.length = (u32)bytes.size();
    d.segment_size = segment;
    return io[i].send_batch(io[i].user, &d, 1);
  }
  // Every datagram waiting at port i, each with a buffer of cap bytes.
  std::vector<std::vector<u8>> recv(u32 i, u32 cap = 2048, std::vector<NetAddress>* from = nullptr) {
    std::vector<std::vector<u8>> out;
    std::vector<u8> buffer((size_t)cap * 8 + 1);
    for (;;) {
      NetDatagram d[8] = {};
      for (u32 k = 0; k < 8; k++) {
        d[k].data = buffer.data() + (size_t)k * cap;
        d[k].capacity = cap;
      }
      const u32 n = io[i].recv_batch(io[i].user, d, 8);
      for (u32 k = 0; k < n; k++) {
        out.emplace_back(d[k].data, d[k].data + d[k].length);
        if (from) from->push_back(d[k].peer);
      }
      if (n < 8) return out;
    }
  }
};

std::vector<u8> bytes(u32 n, u8 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; i++) v[i] = (u8)(seed + i * 7);
  return v;
}

TEST(NetLoopback, DeliveryCases) {
  Net net;
  NetDatagramIo* a = net.bind(0, addr(1));
  net.bind(1, addr(2));
  EXPECT_EQ(a->flags, 1u);
  EXPECT_EQ(a->max_datagram_size, 0u);
  EXPECT_EQ(net.ports[1].index, 1u);
  // Unknown destination: dropped, still counted as sent.
  EXPECT_EQ(net.send(0, addr(9), bytes(10, 1)), 1u);
  // Segmented record: 3000 bytes in pieces of 1200 arrive as 1200, 1200, 600.
  net.send(0, addr(2), bytes(3000, 2), 1200);
  // An empty datagram arrives empty; a segment size not below the length means one datagram.
  net.send(0, addr(2), {});
  net.send(0, addr(2), bytes(500, 3), 500);
  std::vector<NetAddress> from;
  auto got = net.recv(1, 2048, &from);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].size(), 1200u);
  EXPECT_EQ(got[1].size(), 1200u);
  EXPECT_EQ(got[2].size(), 600u);
  std::vector<u8> joined;
  for (u32 i = 0; i < 3; i++) joined.insert(joined.end(), got[i].begin(), got[i].end());
  EXPECT_EQ(joined, bytes(3000, 2));
  EXPECT_TRUE(got[3].empty());
  EXPECT_EQ(got[4], bytes(500, 3));
  EXPECT_TRUE(os_addr_equal(&from[0], &net.lb.ports[0].address));
  // A port sending to its own address receives the datagram itself.
  net.send(0, addr(1), bytes(5, 4));
  EXPECT_EQ(net.recv(0).size(), 1u);
}

TEST(NetLoopback, SameAddressLowestIndexWins) {
  Net net;
  net.bind(0, addr(1));
  net.bind(1, addr(2));
  net.bind(2, addr(2));
  net.send(0, addr(2), bytes(8, 1));
  EXPECT_EQ(net.recv(1).size(), 1u);
  EXPECT_EQ(net.recv(2).size(), 0u);
}

TEST(NetLoopback, QueueLimitAndSmallBuffers) {
  Net net(4096);
  net.bind(0, addr(1));
  net.bind(1, addr(2));
  for (u32 i = 0; i < 4100; i++) net.send(0, addr(2), bytes(4, (u8)i));
  EXPECT_EQ(net.lb.ports[1].count, 4096u);
  EXPECT_EQ(net.recv(1).size(), 4096u);
  net.send(0, addr(2), bytes(4, 9));
  EXPECT_EQ(net.recv(1).size(), 1u);  // drained: room again
  // A record too small for the head datagram loses it and takes the next one that fits.
  net.send(0, addr(2), bytes(100, 1));
  net.send(0, addr(2), bytes(10, 2));
  auto got = net.recv(1, 50);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes(10, 2));
}

TEST(NetLoopback, PayloadRingGrowsAndWraps) {
  Net net;
  net.bind(0, addr(1));
  net.bind(1, addr(2));
  // An empty datagram takes 16 bytes of ring; a first datagram above 65536 bytes grows the ring
  // to the first power-of-two multiple of 65536 that holds it.
  net.send(0, addr(2), {});
  EXPECT_EQ(net.lb.ports[1].payload_capacity, 65536u);
  EXPECT_EQ(net.lb.ports[1].queue[0].capacity, 16u);
  net.recv(1);
  net.bind(2, addr(3));
  net.send(0, addr(3), bytes(70000, 5));
  EXPECT_EQ(net.lb.ports[2].payload_capacity, 131072u);
  EXPECT_EQ(net.recv(2, 70000)[0], bytes(70000, 5));
  // Wrapping: two datagrams stay queued while many times the ring's size passes through it.
  std::vector<std::vector<u8>> sent, got;
  for (u32 round = 0; round < 60; round++) {
    sent.push_back(bytes(9000 + round * 37, (u8)round));
    net.send(0, addr(2), sent.back());
    if (round < 2) continue;
    NetDatagram d{};
    std::vector<u8> buffer(20000);
    d.data = buffer.data();
    d.capacity = 20000;
    ASSERT_EQ(net.io[1].recv_batch(net.io[1].user, &d, 1), 1u);
    got.emplace_back(d.data, d.data + d.length);
  }
  auto rest = net.recv(1, 20000);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_TRUE(got[i] == sent[i]) << "datagram " << i;
  EXPECT_EQ(net.lb.ports[1].payload_capacity, 65536u);
}

TEST(NetLoopback, UnbindReusesLowestIndex) {
  Net net;
  net.bind(0, addr(1));
  net.bind(1, addr(2));
  net.send(0, addr(2), bytes(8, 1));
  net_loopback_unbind(&net.ports[1]);
  net.send(0, addr(2), bytes(8, 1));  // no port any more: dropped
  net.bind(1, addr(5));
  EXPECT_EQ(net.ports[1].index, 1u);
  EXPECT_EQ(net.lb.ports[1].count, 0u);
  EXPECT_EQ(net.recv(1).size(), 0u);
}

TEST(NetLoopbackDeathTest, SixtyFifthPort) {
  Net net;
  for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) net.bind(i, addr((u16)(i + 1)));
  NetLoopbackPort extra;
  NetDatagramIo io;
  NetAddress a = addr(100);
  EXPECT_DEATH(net_loopback_bind(&io, &net.lb, &extra, &a), "net loopback: more than 64 ports bound");
}

}  // namespace
