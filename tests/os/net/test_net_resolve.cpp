/*
 * Exercises host lookup as a cycle of start, poll and release, then the step that puts a finished
 * list into the order a stream tries. A request is reference counted between its caller and the
 * lookup thread, so the caller may release it while the lookup still runs. Numeric hosts are done
 * at once, while names are polled until they leave the pending state. The ordering tests skip the
 * lookup and feed in lists made by hand.
 */
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "os/net/os_net_resolve.h"

using namespace nettest;

TEST(NetResolve, NumericHostIsBornResolved) {
  ResolveRequest* r = os_resolve_start("[2001:db8::7]", 4433);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->refs, 1u);  // no lookup thread holds it
  NetAddress out[2];
  // The odd start value shows that poll really writes the count.
  u32 count = 99;
  ASSERT_EQ(os_resolve_poll(r, out, 2, &count), RESOLVE_DONE);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].family, NET_FAMILY_IPV6);
  EXPECT_EQ(out[0].port, 4433);
  os_resolve_release(r);
}

TEST(NetResolve, HostLengthsAndNull) {
  // Taken before the request exists, so that the wait below can tell when it is gone.
  u32 live = os_entity_live_count();
  // 247 letters and the 8 characters of ".invalid" make 255.
  std::string host = std::string(255 - 8, 'a') + ".invalid";
  ResolveRequest* r = os_resolve_start(host.c_str(), 1);
  ASSERT_NE(r, nullptr);  // 255 characters are accepted
  os_resolve_release(r);  // released while the lookup runs: the thread frees it
  // The lookup thread ends by itself (so no later test sees it alive).
  EXPECT_TRUE(wait_until([&] { return os_entity_live_count() == live; }, 20000));
  std::string longer(256, 'a');
  EXPECT_EQ(os_resolve_start(longer.c_str(), 1), nullptr);
  EXPECT_EQ(os_resolve_start("", 1), nullptr);
  EXPECT_EQ(os_resolve_start(nullptr, 1), nullptr);
  u32 count = 7;
  EXPECT_EQ(os_resolve_poll(nullptr, nullptr, 0, &count), RESOLVE_FAILED);
  EXPECT_EQ(count, 0u);
  os_resolve_release(nullptr);
}

TEST(NetResolve, LocalhostAndFailure) {
  ResolveRequest* r = os_resolve_start("localhost", 8080);
  ASSERT_NE(r, nullptr);
  // Null outputs with capacity 0 ask for the state alone.
  ASSERT_TRUE(wait_until([&] { return os_resolve_poll(r, nullptr, 0, nullptr) != RESOLVE_PENDING; }, 10000));
  NetAddress out[2];
  u32 count = 0;
  ASSERT_EQ(os_resolve_poll(r, out, 2, &count), RESOLVE_DONE);
  ASSERT_GE(count, 1u);
  ASSERT_LE(count, 2u);
  for (u32 i = 0; i < count; i++) EXPECT_EQ(out[i].port, 8080);
  if (count == 2) {
    EXPECT_NE(out[0].family, out[1].family);  // at most one of each family
    u32 one = 0;
    EXPECT_EQ(os_resolve_poll(r, out, 1, &one), RESOLVE_DONE);
    EXPECT_EQ(one, 1u);
  }
  os_resolve_release(r);

  r = os_resolve_start("no-such-host.invalid", 1);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(wait_until([&] { return os_resolve_poll(r, nullptr, 0, nullptr) != RESOLVE_PENDING; }, 10000));
  EXPECT_EQ(os_resolve_poll(r, out, 2, &count), RESOLVE_FAILED);
  // The count was at least 1 after the localhost poll, so a failed lookup must reset it.
  EXPECT_EQ(count, 0u);
  os_resolve_release(r);
}

// The copy checks no bound, so callers must pass no more entries than the list can hold.
static std::vector<u16> order_ports(const std::vector<NetResolvedEntry>& entries) {
  NetResolvedList list = {};
  for (const NetResolvedEntry& e : entries) list.entries[list.count++] = e;
  u8 addresses[NET_STREAM_MAX_ADDRESSES][NET_STREAM_ADDRESS_SIZE];
  u32 lengths[NET_STREAM_MAX_ADDRESSES];
  u32 n = net_lookup_order(&list, addresses, lengths, NET_STREAM_MAX_ADDRESSES);
  std::vector<u16> ports;
  for (u32 i = 0; i < n; i++) {
    NetAddress a;
    os_addr_from_sockaddr(addresses[i], &a);
    EXPECT_EQ(lengths[i], a.family == NET_FAMILY_IPV4 ? 16u : 28u);
    ports.push_back(a.port);
  }
  return ports;
}

// Results are told apart by port: the order the stream tries them in.
TEST(NetResolve, StreamAddressOrder) {
  // A6, B6, C4 -> A6, C4, B6
  EXPECT_EQ(order_ports({entry_v6("::1", 1), entry_v6("::2", 2), entry_v4("127.0.0.3", 3)}),
            (std::vector<u16>{1, 3, 2}));
  EXPECT_EQ(order_ports({entry_v4("127.0.0.4", 4)}), (std::vector<u16>{4}));
  // Unusable entries are skipped; the first usable family leads.
  NetResolvedEntry unix_entry = {};
  unix_entry.family = AF_UNIX;
  unix_entry.length = 20;
  // The Unix entry is dropped and IPv4 leads. The single IPv6 entry goes second, and the remaining
  // IPv4 ones keep their order.
  EXPECT_EQ(order_ports({unix_entry, entry_v4("127.0.0.1", 1), entry_v4("127.0.0.2", 2), entry_v6("::1", 3),
                         entry_v4("127.0.0.4", 4)}),
            (std::vector<u16>{1, 3, 2, 4}));
  std::vector<NetResolvedEntry> ten;
  for (u16 i = 0; i < 10; i++) ten.push_back(i % 2 ? entry_v6("::1", (u16)(100 + i)) : entry_v4("127.0.0.1", (u16)(100 + i)));
  // The ten already alternate, so only the cut to eight shows: 108 and 109 are dropped.
  EXPECT_EQ(order_ports(ten), (std::vector<u16>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_TRUE(order_ports({}).empty());
}
