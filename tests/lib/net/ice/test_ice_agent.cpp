// The ICE agent on a fake clock: host candidates, STUN server gathering and its retransmission
// schedule, the rings, peer handles, and two agents wired to each other in memory finding,
// nominating and keeping a path (role conflicts, consent, loss, failure, eviction).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "../../quic/quic_test_heap.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_stun.h"

namespace {

NetAddress addr(const char* text, u16 port = 0) {
  NetAddress a;
  EXPECT_EQ(ice_address_parse(text, port, &a), 1) << text;
  return a;
}

std::vector<IceEvent> drain_events(IceAgent* agent) {
  std::vector<IceEvent> out;
  IceEvent e;
  while (ice_agent_poll_event(agent, &e)) out.push_back(e);
  return out;
}

std::vector<IceOutput> drain_outputs(IceAgent* agent) {
  std::vector<IceOutput> out;
  IceOutput o;
  while (ice_agent_poll_output(agent, &o)) out.push_back(o);
  return out;
}

struct Pair2;

struct AgentFixture : ::testing::Test {
  CountingHeap heap;
  std::vector<IceAgent*> agents;
  void SetUp() override { counting_heap_init(&heap); }
  void TearDown() override {
    for (IceAgent* a : agents) ice_agent_destroy(a);
    EXPECT_EQ(heap.live, 0);
  }
  // Two agents on 10.231.0.1:5001 (controlling) and 10.231.0.2:5002, with each other's
  // credentials and candidates.
  Pair2 wire(u8 seed_a, u8 seed_b, u32 b_controlling);
  IceAgent* make(const std::vector<NetAddress>& hosts, u16 port, u8 seed, const std::vector<IceServerDesc>& servers = {},
                 u32 max_peers = 1) {
    u8 rng_seed[32] = {seed};
    IceAgentConfig config = {};
    config.host_addresses = hosts.data();
    config.host_count = (u32)hosts.size();
    config.port = port;
    config.servers = servers.data();
    config.server_count = (u32)servers.size();
    config.max_peers = max_peers;
    config.rng_seed = rng_seed;
    IceAgent* a = ice_agent_create(&config, &heap.allocator, 0);
    agents.push_back(a);
    return a;
  }
};

// Two agents on 10.231.0.1 and 10.231.0.2, wired through a lossy in-memory link.
struct Pair2 {
  IceAgent* a;
  IceAgent* b;
  u32 pa;  // a's handle of b
  u32 pb;  // b's handle of a
  NetAddress address_a, address_b;
  bool drop_a_to_b = false, drop_b_to_a = false;
  u32 delivered_a = 0, delivered_b = 0;
  u32 errors_487 = 0;

  // Moves every queued datagram to the other side; returns how many moved.
  u32 pump(u64 now) {
    u32 moved = 0;
    for (int side = 0; side < 2; ++side) {
      IceAgent* from = side == 0 ? a : b;
      IceAgent* to = side == 0 ? b : a;
      bool drop = side == 0 ? drop_a_to_b : drop_b_to_a;
      for (const IceOutput& o : drain_outputs(from)) {
        StunMessage m;
        if (stun_parse(o.data, o.length, &m) && m.message_class == STUN_CLASS_ERROR && m.error_code == 487) errors_487++;
        if (drop) continue;
        IceInput in = {};
        in.address = side == 0 ? address_a : address_b;
        in.data = o.data;
        in.length = o.length;
        IceDelivery d;
        ice_agent_input(to, &in, now, &d);
        moved++;
      }
    }
    return moved;
  }
  // Ticks both agents every step_us until `until`, pumping between ticks.
  void run(u64* now, u64 until, u64 step_us = 5000) {
    while (*now < until) {
      *now += step_us;
      ice_agent_tick(a, *now);
      ice_agent_tick(b, *now);
      while (pump(*now)) {
      }
    }
  }
};

void exchange(Pair2* p) {
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(p->a, p->pa, ufrag, password);
  ice_agent_set_remote_credentials(p->b, p->pb, ufrag, password);
  ice_agent_local_credentials(p->b, p->pb, ufrag, password);
  ice_agent_set_remote_credentials(p->a, p->pa, ufrag, password);
  IceCandidate c[16];
  u32 n = ice_agent_local_candidates(p->a, p->pa, c, 16);
  for (u32 i = 0; i < n; ++i) ice_agent_add_remote_candidate(p->b, p->pb, &c[i]);
  n = ice_agent_local_candidates(p->b, p->pb, c, 16);
  for (u32 i = 0; i < n; ++i) ice_agent_add_remote_candidate(p->a, p->pa, &c[i]);
}

}  // namespace

Pair2 AgentFixture::wire(u8 seed_a, u8 seed_b, u32 b_controlling) {
  Pair2 p;
  p.address_a = addr("10.231.0.1", 5001);
  p.address_b = addr("10.231.0.2", 5002);
  p.a = make({p.address_a}, 5001, seed_a);
  p.b = make({p.address_b}, 5002, seed_b);
  p.pa = (u32)ice_agent_add_peer(p.a, 1, 0);
  p.pb = (u32)ice_agent_add_peer(p.b, b_controlling, 0);
  exchange(&p);
  return p;
}

TEST_F(AgentFixture, HostCandidates) {
  IceAgent* a = make({addr("127.0.0.1"), addr("169.254.1.1"), addr("fe80::1"), addr("::1"), addr("::ffff:1.2.3.4"),
                      addr("10.0.0.1"), addr("0.1.2.3")},
                     5000, 1);
  std::vector<IceEvent> events = drain_events(a);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, ICE_EVENT_CANDIDATE);
  EXPECT_EQ(events[0].local.priority, ice_priority(126, 50000 - 5));
  NetAddress want = addr("10.0.0.1", 5000);
  EXPECT_TRUE(os_addr_equal(&events[0].local.address, &want));
  EXPECT_EQ(events[1].kind, ICE_EVENT_GATHERING_DONE);
  EXPECT_EQ(ice_agent_gathering_done(a), 1);

  std::vector<NetAddress> nine;
  for (u8 i = 1; i <= 9; ++i) nine.push_back(addr(("10.0.0." + std::to_string(i)).c_str()));
  IceAgent* b = make(nine, 5000, 2);
  u32 candidates = 0;
  for (const IceEvent& e : drain_events(b)) candidates += e.kind == ICE_EVENT_CANDIDATE;
  EXPECT_EQ(candidates, 8u);
}

TEST_F(AgentFixture, StunServerGathering) {
  NetAddress server = addr("192.0.2.10", 3478);
  IceServerDesc stun = {ICE_SERVER_STUN, ICE_TRANSPORT_UDP, server, nullptr, 0, nullptr, 0};
  IceAgent* a = make({addr("10.0.0.1")}, 5000, 3, {stun});
  EXPECT_EQ(ice_agent_gathering_done(a), 0);
  EXPECT_EQ(ice_agent_add_server(a, &stun), 0);  // the same server again: same index, no request
  IceServerDesc tcp = stun;
  tcp.transport = ICE_TRANSPORT_TCP;
  EXPECT_EQ(ice_agent_add_server(a, &tcp), -1);
  // Unanswered: seven sends at 0, 0.25, 0.75, 1.75, 3.35, 4.95 and 6.55 s; the hold goes at 8.15 s.
  std::vector<u64> sent;
  u8 tid[12];
  for (u64 now = 0; now <= 9000000; now += 50000) {
    if (now) ice_agent_tick(a, now);
    for (const IceOutput& o : drain_outputs(a)) {
      EXPECT_TRUE(os_addr_equal(&o.address, &server));
      EXPECT_EQ(o.length, 28u);
      if (sent.empty()) memcpy(tid, o.data + 8, 12);
      EXPECT_EQ(memcmp(tid, o.data + 8, 12), 0);  // retransmissions keep the transaction id
      sent.push_back(now);
    }
    if (ice_agent_gathering_done(a)) {
      EXPECT_EQ(now, 8150000u);
      break;
    }
  }
  EXPECT_EQ(sent, (std::vector<u64>{0, 250000, 750000, 1750000, 3350000, 4950000, 6550000}));
  EXPECT_EQ(ice_agent_gathering_done(a), 1);

  // An answering server gives a server-reflexive candidate; one reporting the host's own
  // address gives none; a response from another address is not the server's.
  for (int own = 0; own < 2; ++own) {
    IceAgent* b = make({addr("10.0.0.1")}, 5000, (u8)(4 + own), {stun});
    drain_events(b);
    std::vector<IceOutput> out = drain_outputs(b);
    ASSERT_EQ(out.size(), 1u);
    u8 response[128];
    NetAddress mapped = own ? addr("10.0.0.1", 5000) : addr("198.51.100.7", 61000);
    u32 n = stun_write_binding_success(response, sizeof(response), out[0].data + 8, &mapped, "");
    // Without integrity: a server's response carries none.
    StunWriter w;
    stun_writer_begin(&w, response, sizeof(response), 0x0101, out[0].data + 8);
    stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &mapped);
    stun_add_fingerprint(&w);
    n = stun_writer_finish(&w);
    IceInput in = {};
    in.address = addr("192.0.2.11", 3478);
    in.data = response;
    in.length = n;
    IceDelivery d;
    EXPECT_EQ(ice_agent_input(b, &in, 1000, &d), ICE_INPUT_NOT_ICE);
    in.address = server;
    EXPECT_EQ(ice_agent_input(b, &in, 1000, &d), ICE_INPUT_CONSUMED);
    std::vector<IceEvent> events = drain_events(b);
    if (own) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, ICE_EVENT_GATHERING_DONE);
    } else {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].kind, ICE_EVENT_CANDIDATE);
      EXPECT_EQ(events[0].local.type, ICE_CANDIDATE_SRFLX);
      EXPECT_TRUE(os_addr_equal(&events[0].local.address, &mapped));
      NetAddress base = addr("10.0.0.1", 5000);
      EXPECT_TRUE(os_addr_equal(&events[0].local.related_address, &base));
      EXPECT_EQ(events[0].local.priority, 1694498559u);
      EXPECT_EQ(events[1].kind, ICE_EVENT_GATHERING_DONE);
    }
  }
}

TEST_F(AgentFixture, EventRingAndHandles) {
  IceAgent* a = make({addr("10.0.0.1")}, 5000, 6, {}, 2);
  // Two events from creation, then 255 more: the first polled is the second emitted.
  for (int i = 0; i < 255; ++i) {
    ice_agent_hold_gathering(a);
    ice_agent_release_gathering(a);
  }
  std::vector<IceEvent> events = drain_events(a);
  ASSERT_EQ(events.size(), 256u);
  for (const IceEvent& e : events) EXPECT_EQ(e.kind, ICE_EVENT_GATHERING_DONE);

  i32 first = ice_agent_add_peer(a, 1, 0);
  i32 second = ice_agent_add_peer(a, 1, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(ice_agent_add_peer(a, 1, 0), -1);
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(a, (u32)first, ufrag, password);
  EXPECT_EQ(strlen(ufrag), 8u);
  EXPECT_EQ(strlen(password), 24u);
  ice_agent_remove_peer(a, (u32)first);
  i32 again = ice_agent_add_peer(a, 0, 0);
  ASSERT_GE(again, 0);
  EXPECT_NE(again, first);
  EXPECT_EQ(again & 0xFFFF, first & 0xFFFF);
  // The old handle is refused everywhere.
  ice_agent_local_credentials(a, (u32)first, ufrag, password);
  EXPECT_STREQ(ufrag, "");
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.address = addr("10.0.0.9", 9);
  EXPECT_EQ(ice_agent_add_remote_candidate(a, (u32)first, &c), 0);
  EXPECT_EQ(ice_agent_set_remote_credentials(a, (u32)first, "abcd", "0123456789012345678901"), 0);
  EXPECT_EQ(ice_agent_candidate_allowed(a, (u32)first, &c), 0);
  EXPECT_EQ(ice_agent_candidate_allowed(a, (u32)again, &c), 1);
  IceCandidate local[4];
  EXPECT_EQ(ice_agent_local_candidates(a, (u32)first, local, 4), 0u);
  EXPECT_EQ(ice_agent_local_candidates(a, (u32)again, local, 4), 1u);
  // A relay-only peer is offered no host candidate.
  ice_agent_remove_peer(a, (u32)again);
  i32 relay_only = ice_agent_add_peer(a, 0, 1);
  EXPECT_EQ(ice_agent_local_candidates(a, (u32)relay_only, local, 4), 0u);
  EXPECT_EQ(ice_agent_candidate_allowed(a, (u32)relay_only, &c), 0);
}

TEST_F(AgentFixture, TwoAgentsConnect) {
  Pair2 p = wire(7, 8, 0);
  u64 now = 0;
  p.run(&now, 200000);
  EXPECT_EQ(ice_agent_peer_state(p.a, p.pa), ICE_PEER_CONNECTED);
  EXPECT_EQ(ice_agent_peer_state(p.b, p.pb), ICE_PEER_CONNECTED);
  IcePeerInfo info;
  ASSERT_EQ(ice_agent_peer_info(p.a, p.pa, &info), 1);
  EXPECT_EQ(info.path, ICE_PATH_DIRECT);
  EXPECT_STREQ(ice_path_kind_name(info.path), "direct");
  // Both agree on the selected pair, reported by event 4.
  IceEvent path_a = {}, path_b = {};
  for (const IceEvent& e : drain_events(p.a))
    if (e.kind == ICE_EVENT_PATH) path_a = e;
  for (const IceEvent& e : drain_events(p.b))
    if (e.kind == ICE_EVENT_PATH) path_b = e;
  EXPECT_TRUE(os_addr_equal(&path_a.local.address, &path_b.remote.address));
  EXPECT_TRUE(os_addr_equal(&path_a.remote.address, &path_b.local.address));
  // Data both ways through the send paths and the address map.
  IceSendPath sp;
  ASSERT_EQ(ice_agent_send_path(p.a, p.pa, &sp), 1);
  EXPECT_EQ(sp.kind, 1u);
  EXPECT_TRUE(os_addr_equal(&sp.address, &p.address_b));
  u8 data[3] = {0x17, 1, 2};
  IceInput in = {};
  in.address = p.address_a;
  in.data = data;
  in.length = 3;
  IceDelivery d;
  EXPECT_EQ(ice_agent_input(p.b, &in, now, &d), ICE_INPUT_DATA);
  EXPECT_EQ(d.peer, p.pb);
  EXPECT_EQ(d.data, data);
  in.address = p.address_b;
  EXPECT_EQ(ice_agent_input(p.a, &in, now, &d), ICE_INPUT_DATA);
  EXPECT_EQ(d.peer, p.pa);
  in.address = addr("10.231.0.3", 5002);
  EXPECT_EQ(ice_agent_input(p.a, &in, now, &d), ICE_INPUT_NOT_ICE);
  EXPECT_EQ(d.peer, ICE_NO_PEER);

  // Consent checks on the selected pair every 4 to 6 s while the path holds.
  std::vector<u64> checks;
  while (now < 30000000) {
    now += 10000;
    ice_agent_tick(p.a, now);
    ice_agent_tick(p.b, now);
    for (const IceOutput& o : drain_outputs(p.a)) {
      StunMessage m;
      if (stun_parse(o.data, o.length, &m) && m.message_class == STUN_CLASS_REQUEST) checks.push_back(now);
      IceInput i2 = {};
      i2.address = p.address_a;
      i2.data = o.data;
      i2.length = o.length;
      ice_agent_input(p.b, &i2, now, &d);
    }
    p.pump(now);
  }
  ASSERT_GE(checks.size(), 4u);
  for (size_t i = 1; i < checks.size(); ++i) {
    EXPECT_GE(checks[i] - checks[i - 1], 4000000u);
    EXPECT_LE(checks[i] - checks[i - 1], 6010000u);
  }
  EXPECT_EQ(ice_agent_peer_state(p.a, p.pa), ICE_PEER_CONNECTED);
  drain_events(p.a);

  // The link goes down: after 30 s without a good check the path is lost (event 4 without
  // candidates) and, with no other pair, the peer is checking again.
  p.drop_a_to_b = p.drop_b_to_a = true;
  u64 down = now;
  u64 lost_at = 0;
  while (now < down + 40000000 && !lost_at) {
    p.run(&now, now + 100000, 100000);
    for (const IceEvent& e : drain_events(p.a)) {
      if (e.kind == ICE_EVENT_PATH) {
        EXPECT_EQ(e.local.address.family, NET_FAMILY_NONE);
        lost_at = now;
      }
    }
  }
  ASSERT_NE(lost_at, 0u);
  EXPECT_GE(lost_at - down, 25000000u);
  EXPECT_LE(lost_at - down, 30200000u);
  p.run(&now, now + 100000);
  EXPECT_EQ(ice_agent_peer_state(p.a, p.pa), ICE_PEER_CHECKING);
  EXPECT_EQ(ice_agent_peer_info(p.a, p.pa, &info), 0);
  // Nothing is sent on the expired pair, though the peer's checks had come in on it.
  EXPECT_EQ(ice_agent_send_path(p.a, p.pa, &sp), 0);
}

TEST_F(AgentFixture, RoleConflict) {
  Pair2 p = wire(9, 10, 1);
  u64 now = 0;
  p.run(&now, 300000);
  EXPECT_EQ(p.errors_487, 1u);
  EXPECT_EQ(ice_agent_peer_controlling(p.a, p.pa) + ice_agent_peer_controlling(p.b, p.pb), 1u);
  EXPECT_EQ(ice_agent_peer_state(p.a, p.pa), ICE_PEER_CONNECTED);
  EXPECT_EQ(ice_agent_peer_state(p.b, p.pb), ICE_PEER_CONNECTED);
}

TEST_F(AgentFixture, UnansweredCheckAndFailure) {
  NetAddress self = addr("10.231.0.1", 5001);
  IceAgent* a = make({self}, 5001, 11);
  u32 peer = (u32)ice_agent_add_peer(a, 1, 0);
  ASSERT_EQ(ice_agent_set_remote_credentials(a, peer, "abcd", "0123456789012345678901"), 0);
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.address = addr("10.231.0.2", 5002);
  c.priority = ice_host_priority(NET_FAMILY_IPV4, 0);
  strcpy(c.foundation, "1");
  ASSERT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  std::vector<u64> sent;
  u64 failed_at = 0;
  for (u64 now = 0; now <= 9000000 && !failed_at; now += 50000) {
    ice_agent_tick(a, now);
    for (const IceOutput& o : drain_outputs(a)) {
      StunMessage m;
      ASSERT_EQ(stun_parse(o.data, o.length, &m), 1);
      EXPECT_EQ(stun_check_integrity(&m, "0123456789012345678901", 22), 1);
      sent.push_back(now);
    }
    for (const IceEvent& e : drain_events(a))
      if (e.kind == ICE_EVENT_PEER_STATE && e.state == ICE_PEER_FAILED) failed_at = now;
  }
  EXPECT_EQ(sent, (std::vector<u64>{0, 250000, 750000, 1750000, 3350000, 4950000, 6550000}));
  EXPECT_EQ(failed_at, 8150000u);

  // Inputs that change nothing: a request with a wrong MESSAGE-INTEGRITY, a response with a
  // stale transaction id, Binding requests from unknown users.
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(a, peer, ufrag, password);
  u8 tid[12] = {9};
  u8 buf[STUN_SCRATCH_SIZE];
  StunCheckDesc bad = {ufrag, "abcd", "wrong-password-0123456789", 100, 1, 0, 0};
  u32 n = stun_write_check(buf, sizeof(buf), tid, &bad);
  IceInput in = {};
  in.address = addr("10.231.0.9", 7000);
  in.data = buf;
  in.length = n;
  IceDelivery d;
  u32 changes = ice_agent_changes(a);
  EXPECT_EQ(ice_agent_input(a, &in, 9100000, &d), ICE_INPUT_CONSUMED);
  EXPECT_EQ(drain_outputs(a).size(), 0u);
  n = stun_write_binding_success(buf, sizeof(buf), tid, &in.address, "0123456789012345678901");
  in.length = n;
  EXPECT_EQ(ice_agent_input(a, &in, 9100000, &d), ICE_INPUT_NOT_ICE);
  for (u32 i = 0; i < 200; ++i) {
    StunCheckDesc stranger = {"nobody", "abcd", password, 100, i, 1, 0};
    tid[0] = (u8)i;
    in.address.port = (u16)(10000 + i);
    in.data = buf;
    in.length = stun_write_check(buf, sizeof(buf), tid, &stranger);
    EXPECT_EQ(ice_agent_input(a, &in, 9100000, &d), ICE_INPUT_CONSUMED);
  }
  EXPECT_EQ(drain_outputs(a).size(), 0u);
  EXPECT_EQ(ice_agent_changes(a), changes);
  u8 data[2] = {0x20, 0};
  in.data = data;
  in.length = 2;
  EXPECT_EQ(ice_agent_input(a, &in, 9100000, &d), ICE_INPUT_NOT_ICE);
}

TEST_F(AgentFixture, RemoteCandidateEviction) {
  IceAgent* a = make({addr("10.231.0.1")}, 5001, 12);
  u32 peer = (u32)ice_agent_add_peer(a, 1, 0);
  ice_agent_set_remote_credentials(a, peer, "abcd", "0123456789012345678901");
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.priority = 1000;
  strcpy(c.foundation, "1");
  for (u32 i = 0; i < 24; ++i) {
    c.address = addr("10.231.0.2", (u16)(6000 + i));
    ASSERT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  }
  // Every candidate has a live pair: the 25th is refused; an already known one is accepted.
  c.address = addr("10.231.0.2", 7000);
  EXPECT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 0);
  c.address = addr("10.231.0.2", 6003);
  EXPECT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  c.address.port = 0;
  EXPECT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 0);
  // Unanswered checks fail the pairs; then the 25th evicts the first candidate.
  for (u64 now = 0; now <= 10000000; now += 25000) {
    ice_agent_tick(a, now);
    drain_outputs(a);
  }
  c.address = addr("10.231.0.2", 7000);
  EXPECT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  // The first candidate is gone: adding it again is a new candidate, which evicts the next.
  c.address = addr("10.231.0.2", 6000);
  EXPECT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
}

TEST_F(AgentFixture, IceRestart) {
  Pair2 p = wire(13, 14, 0);
  u64 now = 0;
  p.run(&now, 200000);
  ASSERT_EQ(ice_agent_peer_state(p.a, p.pa), ICE_PEER_CONNECTED);
  char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
  ice_agent_local_credentials(p.b, p.pb, ufrag, password);
  EXPECT_EQ(ice_agent_set_remote_credentials(p.a, p.pa, ufrag, password), 0);  // the same: no restart
  EXPECT_EQ(ice_agent_set_remote_credentials(p.a, p.pa, "wxyz", "abcdefghijklmnopqrstuv"), 1);
  // The old path stays usable for sending until a new pair is selected.
  IceSendPath sp;
  ASSERT_EQ(ice_agent_send_path(p.a, p.pa, &sp), 1);
  EXPECT_TRUE(os_addr_equal(&sp.address, &p.address_b));
  IcePeerInfo info;
  EXPECT_EQ(ice_agent_peer_info(p.a, p.pa, &info), 0);
}

// A success response from another port than the one checked fails the pair; with the remote
// end of candidates known and gathering complete, the peer fails at once instead of waiting.
TEST_F(AgentFixture, AsymmetricResponseFailsPair) {
  IceAgent* a = make({addr("10.231.0.1")}, 5001, 15);
  u32 peer = (u32)ice_agent_add_peer(a, 1, 0);
  ice_agent_set_remote_credentials(a, peer, "abcd", "0123456789012345678901");
  IceCandidate c = {};
  c.type = ICE_CANDIDATE_HOST;
  c.address = addr("10.231.0.2", 5002);
  c.priority = 100;
  strcpy(c.foundation, "1");
  ASSERT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  ice_agent_remote_end_of_candidates(a, peer);
  ice_agent_tick(a, 1000);
  std::vector<IceOutput> out = drain_outputs(a);
  ASSERT_EQ(out.size(), 1u);
  u8 response[256];
  NetAddress self = addr("10.231.0.1", 5001);
  u32 n = stun_write_binding_success(response, sizeof(response), out[0].data + 8, &self, "0123456789012345678901");
  IceInput in = {};
  in.address = addr("10.231.0.2", 5003);
  in.data = response;
  in.length = n;
  IceDelivery d;
  EXPECT_EQ(ice_agent_input(a, &in, 2000, &d), ICE_INPUT_CONSUMED);
  ice_agent_tick(a, 3000);
  u32 failed = 0;
  for (const IceEvent& e : drain_events(a)) failed += e.kind == ICE_EVENT_PEER_STATE && e.state == ICE_PEER_FAILED;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(ice_agent_peer_state(a, peer), ICE_PEER_FAILED);
  // Nothing more is sent on the failed pair; a new remote candidate brings the peer back to checking.
  ice_agent_tick(a, 300000);
  EXPECT_EQ(drain_outputs(a).size(), 0u);
  c.address.port = 5004;
  ASSERT_EQ(ice_agent_add_remote_candidate(a, peer, &c), 1);
  EXPECT_EQ(ice_agent_peer_state(a, peer), ICE_PEER_CHECKING);
}
