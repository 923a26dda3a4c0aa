// The WebRTC-style carrier over the ICE endpoint: a host and a joining client, each an endpoint on
// its own ICE endpoint over an in-memory network of fake UDP sockets, with the test carrying the
// ICE and rtc lines between them (the room service's part). DTLS records from a mapped address
// other than the selected path are dropped and counted.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/ice/ice_stun.h"
#include "lib/net/ice/net_ice.h"

using namespace eptest;

namespace {

struct Wire {
  NetAddress from, to;
  std::vector<u8> bytes;
};

// A fake UDP socket on a shared in-memory network; while its link is down nothing goes out and
// whatever arrives is lost. A socket behind a filter of STUN loses every STUN message that
// arrives (first byte 0 to 3) and takes everything else.
struct FakeSocket {
  NetAddress address{};
  std::deque<Wire>* network = nullptr;
  bool down = false;
  bool drop_stun = false;

  static u32 recv(void* user, NetDatagram* d, u32 capacity) {
    FakeSocket* s = (FakeSocket*)user;
    u32 n = 0;
    for (auto it = s->network->begin(); it != s->network->end() && n < capacity;) {
      if (!net_address_same(&it->to, &s->address) || it->bytes.size() > d[n].capacity) {
        ++it;
        continue;
      }
      if (s->down || (s->drop_stun && !it->bytes.empty() && it->bytes[0] < 4)) {
        it = s->network->erase(it);
        continue;
      }
      memcpy(d[n].data, it->bytes.data(), it->bytes.size());
      d[n].length = (u32)it->bytes.size();
      d[n].peer = it->from;
      d[n].segment_size = 0;
      n++;
      it = s->network->erase(it);
    }
    return n;
  }
  static u32 send(void* user, const NetDatagram* d, u32 count) {
    FakeSocket* s = (FakeSocket*)user;
    for (u32 i = 0; i < count && !s->down; i++)
      s->network->push_back({s->address, d[i].peer, std::vector<u8>(d[i].data, d[i].data + d[i].length)});
    return count;
  }
};

NetAddress v4(u8 last, u16 port) {
  NetAddress a{};
  a.family = NET_FAMILY_IPV4;
  a.port = port;
  a.address[0] = 10;
  a.address[3] = last;
  return a;
}

struct IceSide {
  FakeSocket socket;
  NetIce ice{};
  NetAddress host{};
  NetDatagramIo io{};
  u8 seed[32] = {};
  u32 peer = 0;
  NetAddress peer_address{};  // this side's name for the other side

  void create(std::deque<Wire>* network, u8 last, u32 controlling) {
    host = v4(last, 5000);
    socket.address = host;
    socket.network = network;
    seed[0] = last;
    NetIceDesc desc{};
    desc.io.user = &socket;
    desc.io.recv_batch = FakeSocket::recv;
    desc.io.send_batch = FakeSocket::send;
    desc.io.local_address = host;
    desc.io.max_datagram_size = 2048;
    desc.agent.host_addresses = &host;
    desc.agent.host_count = 1;
    desc.agent.max_peers = 4;
    desc.agent.rng_seed = seed;
    ASSERT_TRUE(net_ice_create(&ice, &desc, (Allocator*)tlstest::heap(), 1000));
    net_ice_bind_io(&io, &ice);
    peer_address = net_ice_accept(&ice, controlling, 0, &peer);
  }
  ~IceSide() { net_ice_free_peers(&ice); }
};

struct RtcOverIce : ::testing::Test {
  std::deque<Wire> network;
  IceSide host_ice, client_ice;
  World w;
  Side client;
  u32 client_id = NET_SESSION_NONE, server_id = NET_SESSION_NONE;
  std::vector<std::string> client_ice_lines;  // what the client sent the host
  std::vector<std::string> host_ice_lines;

  void SetUp() override {
    host_ice.create(&network, 1, 1);
    client_ice.create(&network, 2, 0);
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &host_ice.io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    const std::vector<u8> tok = w.token(5);
    client_id = net_endpoint_connect_rtc(&client.ep, &w.client_config, tlstest::heap(), &client_ice.io, nullptr,
                                         tok.data(), (u32)tok.size(), w.now, kUnixStart);
    client.live = true;
    // The rtc lines, through the room service.
    char line[200];
    u32 n = net_rtc_make_offer(1, 5000, 262144, net_endpoint_rtc_fingerprint(&client.ep), line, sizeof line);
    NetRtcOffer offer;
    ASSERT_EQ(net_rtc_parse_offer(line, n, &offer), 1);
    offer.address = host_ice.peer_address;
    server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
    ASSERT_NE(server_id, NET_SESSION_NONE);
    n = net_rtc_make_offer(net_rtc_answer_role(offer.role), 5000, 262144, net_endpoint_rtc_fingerprint(&w.server.ep),
                           line, sizeof line);
    NetRtcOffer answer;
    ASSERT_EQ(net_rtc_parse_offer(line, n, &answer), 1);
    answer.address = client_ice.peer_address;
    ASSERT_EQ(net_endpoint_rtc_answer(&client.ep, &answer), 1);
  }
  void TearDown() override {
    if (client.live) net_endpoint_free(&client.ep);
  }
  void signal() {
    NetIceSignal s;
    while (net_ice_poll_signal(&host_ice.ice, &s)) {
      host_ice_lines.push_back(s.line);
      net_ice_add_signal(&client_ice.ice, client_ice.peer, s.line);
    }
    while (net_ice_poll_signal(&client_ice.ice, &s)) {
      client_ice_lines.push_back(s.line);
      net_ice_add_signal(&host_ice.ice, host_ice.peer, s.line);
    }
  }
  void tick() {
    w.now += 2000;
    net_ice_tick(&host_ice.ice, w.now);
    net_ice_tick(&client_ice.ice, w.now);
    signal();
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    net_endpoint_update(&client.ep, w.now);
    client.drain();
  }
  bool run_until(const std::function<bool()>& done, u32 limit = 20000) {
    for (u32 i = 0; i < limit; i++) {
      if (done()) return true;
      tick();
    }
    return done();
  }
};

TEST_F(RtcOverIce, SessionComesUpOverTheSelectedPathAndCarriesLanes) {
  ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  EXPECT_EQ(client.event(NET_EVENT_CONNECTED)->client_id, 5u);
  std::vector<u8> big(5000);
  for (u32 i = 0; i < big.size(); i++) big[i] = (u8)(i * 31);
  ASSERT_EQ(net_session_send(&client.ep, client_id, 0, big.data(), (u32)big.size(), 1), 1);
  ASSERT_EQ(net_session_send(&w.server.ep, server_id, 7, "hi", 2, 0), 1);
  ASSERT_TRUE(run_until([&] { return !w.server.messages.empty() && !client.messages.empty(); }, 2000));
  EXPECT_EQ(w.server.messages[0].bytes, big);
  EXPECT_EQ(client.messages[0].lane, 7u);
  EXPECT_EQ(client.messages[0].reliable, 0u);
  EXPECT_EQ(host_ice.ice.dropped_off_path, 0u);
  // The closing client keeps its ICE path until its GOODBYE and DTLS close are out.
  net_session_close(&client.ep, client_id, "leaving");
  ASSERT_TRUE(run_until([&] { return w.server.event(NET_EVENT_CLOSED) && client.event(NET_EVENT_CLOSED); }, 3000));
  const NetEvent* closed = w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->remote, 1u);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "leaving");
}

TEST_F(RtcOverIce, DtlsFromAMappedAddressOffThePathIsDroppedAndCounted) {
  const NetAddress check_address = v4(9, 5000);
  ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  // An authenticated check from another address of the client's maps that address to the peer
  // (a peer-reflexive candidate) without changing the selected path.
  char host_ufrag[64], host_password[64], client_ufrag[64], client_password[64];
  for (const std::string& l : host_ice_lines)
    if (l.rfind("ice-credentials ", 0) == 0) sscanf(l.c_str(), "ice-credentials %63s %63s", host_ufrag, host_password);
  for (const std::string& l : client_ice_lines)
    if (l.rfind("ice-credentials ", 0) == 0)
      sscanf(l.c_str(), "ice-credentials %63s %63s", client_ufrag, client_password);
  StunCheckDesc check{};
  check.remote_ufrag = host_ufrag;
  check.local_ufrag = client_ufrag;
  check.remote_password = host_password;
  check.priority = 1000;
  check.tie_breaker = 1;
  const u8 transaction[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  u8 request[256];
  const u32 n = stun_write_check(request, sizeof request, transaction, &check);
  ASSERT_GT(n, 0u);
  network.push_back({check_address, host_ice.host, std::vector<u8>(request, request + n)});
  tick();
  bool answered = false;
  for (auto it = network.begin(); it != network.end(); ++it)
    if (net_address_same(&it->to, &check_address)) answered = true;
  EXPECT_TRUE(answered);
  const u64 before = w.server.ep.dropped_rtc_unknown;
  const u8 record[] = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  network.push_back({check_address, host_ice.host, std::vector<u8>(record, record + sizeof record)});
  tick();
  EXPECT_EQ(host_ice.ice.dropped_off_path, 1u);
  EXPECT_EQ(w.server.ep.dropped_rtc_unknown, before);
  EXPECT_TRUE(net_session_is_open(&w.server.ep, server_id));
}

}  // namespace

namespace {

// The joining client's link goes down while the host has a reliable message in flight (the
// session's own control records keep something in flight too). With the default idle timeout the
// host's session closes on it first (266 at 10 s). With a longer one the association gives up
// after its eleventh retransmission timeout (267, about 24 s), before ICE's consent on the path
// could run out (24 to 30 s: the last answered check was 0 to 6 s before the link went down).
// Either way the host's ICE slot is freed with the session.
struct LinkDownCase {
  u32 idle_timeout_ms;
  u32 code;
  const char* reason;
  u64 closed_from_us, closed_to_us;
};

class RtcLinkDown : public RtcOverIce, public ::testing::WithParamInterface<LinkDownCase> {};

TEST_P(RtcLinkDown, HostClosesTheSessionAndFreesTheSlot) {
  const LinkDownCase& c = GetParam();
  w.server.ep.config.quic.idle_timeout = c.idle_timeout_ms;
  ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  const i32 slot = net_ice_slot_of(&host_ice.ice, &host_ice.peer_address);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(host_ice.ice.slots[slot].session_open, 1u);
  const u64 down_at = w.now;
  client_ice.socket.down = true;
  ASSERT_EQ(net_session_send(&w.server.ep, server_id, 3, "after", 5, 1), 1);
  bool path_lost = false;
  ASSERT_TRUE(run_until(
      [&] {
        if (w.server.event(NET_EVENT_CLOSED)) return true;
        IceSendPath path;
        if (!ice_agent_send_path(net_ice_agent(&host_ice.ice), host_ice.peer, &path)) path_lost = true;
        return false;
      },
      40000));
  const NetEvent* closed = w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->code, c.code);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), c.reason);
  EXPECT_GE(w.now - down_at, c.closed_from_us);
  EXPECT_LE(w.now - down_at, c.closed_to_us);
  EXPECT_FALSE(path_lost) << "the path lasts until the session closes";
  EXPECT_EQ(host_ice.ice.slots[slot].in_use, 0u) << "the slot is freed with the session";
  EXPECT_EQ(net_ice_slot_of(&host_ice.ice, &host_ice.peer_address), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtcLinkDown,
                         ::testing::Values(LinkDownCase{10000, NET_CLOSE_IDLE, "idle timeout", 10000000, 10010000},
                                           LinkDownCase{60000, NET_CLOSE_CARRIER, "peer stopped acknowledging",
                                                        20000000, 25000000}));

// A path that goes on carrying DTLS but answers no ICE check (STUN filtered on both sides): the
// session's own records keep it from going idle, so only consent can end the path. The host's
// consent runs out 30 s after its last answered check (24 to 30 s after the filter went up, the
// checks coming every 4 to 6 s); from then on its datagrams wait for a path that never comes
// back, the association gives up after its eleventh retransmission timeout and the session
// closes with 267, freeing the host's ICE slot.
TEST_F(RtcOverIce, ConsentRunsOutThenTheAssociationClosesTheSessionAndFreesTheSlot) {
  w.server.ep.config.quic.idle_timeout = 120000;
  ASSERT_TRUE(run_until([&] { return client.event(NET_EVENT_CONNECTED) && w.server.event(NET_EVENT_CONNECTED); }));
  const i32 slot = net_ice_slot_of(&host_ice.ice, &host_ice.peer_address);
  ASSERT_GE(slot, 0);
  auto packets_received = [&] {
    SctpStats stats;
    sctp_assoc_stats(net_session_get(&w.server.ep, server_id)->rtc->sctp, &stats);
    return stats.packets_received;
  };
  const u64 filtered_at = w.now;
  const u64 received_at_filter = packets_received();
  host_ice.socket.drop_stun = true;
  client_ice.socket.drop_stun = true;
  u64 path_lost_at = 0;
  u64 received_before_loss = 0;
  ASSERT_TRUE(run_until(
      [&] {
        if (w.server.event(NET_EVENT_CLOSED)) return true;
        IceSendPath path;
        if (!path_lost_at && !ice_agent_send_path(net_ice_agent(&host_ice.ice), host_ice.peer, &path)) {
          path_lost_at = w.now;
          received_before_loss = packets_received();
        }
        return false;
      },
      60000))
      << "the session outlived its path";
  ASSERT_NE(path_lost_at, 0u) << "consent never ran out";
  EXPECT_GE(path_lost_at - filtered_at, 24000000u);
  EXPECT_LE(path_lost_at - filtered_at, 30000000u + 2000u);
  EXPECT_GT(received_before_loss, received_at_filter) << "the path carried DTLS until its consent ran out";
  const NetEvent* closed = w.server.event(NET_EVENT_CLOSED);
  EXPECT_GT(w.now, path_lost_at);
  EXPECT_EQ(closed->code, (u32)NET_CLOSE_CARRIER);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "peer stopped acknowledging");
  EXPECT_EQ(host_ice.ice.slots[slot].in_use, 0u) << "the slot is freed with the session";
  EXPECT_EQ(net_ice_slot_of(&host_ice.ice, &host_ice.peer_address), -1);
}

}  // namespace
