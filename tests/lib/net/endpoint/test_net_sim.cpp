// The network simulator on its own (profiles, periodic drops, the size limit, long delays, order
// under jitter) and between endpoints: reliable messages arrive once, in order and intact
// through every bad profile, unreliable ones at most once.
#include "lib/crypto/crypto_random.h"
#include "endpoint_test_util.h"

#include "lib/crypto/crypto_sha256.h"

using namespace eptest;

namespace {

bool connected(Side* s) { return s->event(NET_EVENT_CONNECTED) != nullptr; }

struct Sim {
  NetSimulator sim;
  Sim(const NetSim& s, u32 server_side = 0) {
    net_sim_init(&sim, &s, 1234, tlstest::heap());
    sim.server_side = server_side;
  }
  ~Sim() { net_sim_free(&sim); }
  // Offers count datagrams of the given size one per millisecond from t, then takes everything
  // until `until`; returns the first byte pairs (index) of what came out, in order.
  std::vector<u32> run(u32 direction, u32 count, u32 size, u64 t, u64 until) {
    std::vector<u32> out;
    NetAddress a = loop_addr(1), from;
    std::vector<u8> d(size), buf(4096);
    for (u64 now = t; now <= until; now += 1000) {
      const u32 i = (u32)((now - t) / 1000);
      if (i < count) {
        d[0] = (u8)i;
        d[1] = (u8)(i >> 8);
        net_sim_offer(&sim, direction, now, &a, d.data(), size);
      }
      u32 n;
      while ((n = net_sim_take(&sim, direction, now, &from, buf.data(), (u32)buf.size())) != 0)
        out.push_back(buf[0] | (u32)buf[1] << 8);
    }
    return out;
  }
};

TEST(NetSim, Profiles) {
  const char* names[17] = {"none",   "lan",     "broadband", "wifi",  "mobile",  "loss5",   "loss20",   "bursts", "lag300",
                           "jitter", "reorder", "duplicate", "drop7", "mtu1280", "bitflip", "rate256k", "hell"};
  for (u32 i = 0; i < 17; i++) {
    EXPECT_STREQ(net_sim_profile_name(i), names[i]);
    const NetSim p = net_sim_profile(i);
    EXPECT_EQ(net_sim_is_zero(&p), i == 0) << i;
  }
  NetSim none = net_sim_profile(0), past = net_sim_profile(17);
  EXPECT_EQ(memcmp(&none, &past, sizeof none), 0);
  EXPECT_STREQ(net_sim_profile_name(17), "none");
  EXPECT_EQ(net_sim_profile(8).up.lag, 150u);
  EXPECT_EQ(net_sim_profile(8).down.lag, 150u);
  NetSim hell = net_sim_profile(16);
  EXPECT_EQ(hell.up.rate, 250000u);
  EXPECT_EQ(hell.down.rate, 0u);
  EXPECT_EQ(hell.mtu, 1280u);
}

TEST(NetSim, DropEveryMtuSizeAndDelays) {
  {  // drop7: exactly every seventh datagram of a direction
    Sim s(net_sim_profile(12));
    auto out = s.run(0, 70, 100, 1000000, 1200000);
    EXPECT_EQ(out.size(), 60u);
    for (u32 v : out) EXPECT_NE((v + 1) % 7, 0u) << v;
    EXPECT_EQ(s.sim.stats[0].lost, 10u);
  }
  {  // mtu1280 on a client: 1300 bytes pass going up (outgoing), are dropped coming down (incoming)
    Sim s(net_sim_profile(13));
    EXPECT_EQ(s.run(0, 5, 1300, 1000000, 1100000).size(), 5u);
    EXPECT_EQ(s.run(1, 5, 1300, 1000000, 1100000).size(), 0u);
    EXPECT_EQ(s.sim.stats[1].too_big, 5u);
    Sim server(net_sim_profile(13), 1);  // a server's outgoing direction is down
    EXPECT_EQ(server.run(0, 5, 1300, 1000000, 1100000).size(), 0u);
  }
  {  // 2049 bytes are always too big
    Sim s(net_sim_profile(0));
    EXPECT_EQ(s.run(0, 3, 2049, 1000000, 1010000).size(), 0u);
    EXPECT_EQ(s.sim.stats[0].too_big, 3u);
  }
  {  // lag 5000: waits on the overflow list and is delivered when due, not before
    NetSim slow = net_sim_profile(0);
    slow.up.lag = 5000;
    Sim s(slow);
    EXPECT_EQ(s.run(0, 3, 50, 1000000, 5990000).size(), 0u);
    EXPECT_EQ(s.run(0, 0, 50, 5990000, 6100000).size(), 3u);
  }
  {  // jitter without reordering keeps the order
    Sim s(net_sim_profile(9));
    auto out = s.run(0, 300, 60, 1000000, 1700000);
    ASSERT_EQ(out.size(), 300u);
    for (u32 i = 0; i < 300; i++) EXPECT_EQ(out[i], i);
  }
  {  // reorder lets later datagrams overtake; duplicate delivers some twice
    Sim r(net_sim_profile(10));
    auto out = r.run(0, 300, 60, 1000000, 1800000);
    EXPECT_EQ(out.size(), 300u);
    EXPECT_GT(r.sim.stats[0].reordered, 0u);
    Sim d(net_sim_profile(11));
    const size_t delivered = d.run(0, 300, 60, 1000000, 1800000).size();
    EXPECT_EQ(delivered, 300u + d.sim.stats[0].duplicated);
    EXPECT_GT(d.sim.stats[0].duplicated, 0u);
  }
}

struct ProfileCase {
  u32 profile;
};

class NetSimEndpoints : public ::testing::TestWithParam<u32> {};

// Every reliable message arrives once, in order and intact (a per-lane SHA-256); unreliable ones
// at most once. Both directions are simulated: the client's whole traffic and the server's
// session.
TEST_P(NetSimEndpoints, ReliableThroughProfile) {
  const u32 profile = GetParam();
  World w;
  w.server_config.quic.idle_timeout = 60000;
  w.client_config.quic.idle_timeout = 60000;
  w.server_config.handshake_timeout_ms = 60000;
  w.listen();
  // The server's simulators take their seeds from its generator: a fixed one makes each profile's
  // losses the same on every run (an unlucky draw of "bursts" kept the handshake out for a minute).
  u8 seed[32] = {};
  seed[0] = (u8)profile;
  crypto_rng_init_seed(&w.server.ep.rng, seed);
  const NetSim settings = net_sim_profile(profile);
  net_server_set_sim(&w.server.ep, &settings);
  NetSimulator client_sim;
  net_sim_init(&client_sim, &settings, 99 + profile, tlstest::heap());
  Side* c = w.connect(w.token(8), 0, nullptr, &client_sim);
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }, 60000)) << net_sim_profile_name(profile);
  const u32 cid = c->ep.main_session;
  Sha256Ctx sent[2];
  sha256_init(&sent[0]);
  sha256_init(&sent[1]);
  const u32 count = 120;
  for (u32 i = 0; i < count; i++) {
    std::vector<u8> m(100 + i * 53 % 3000);
    for (u32 k = 0; k < m.size(); k++) m[k] = (u8)(i + k * 3);
    m[0] = (u8)i;
    ASSERT_EQ(net_session_send(&c->ep, cid, i % 2, m.data(), (u32)m.size(), 1), 1);
    sha256_update(&sent[i % 2], m.data(), m.size());
    u8 u[4] = {(u8)i, 1, 2, 3};
    net_session_send(&c->ep, cid, 5, u, 4, 0);
  }
  ASSERT_TRUE(w.run_until(
      [&] {
        u32 n = 0;
        for (const Received& r : w.server.messages) n += r.reliable;
        return n == count;
      },
      120000))
      << net_sim_profile_name(profile);
  Sha256Ctx got[2];
  sha256_init(&got[0]);
  sha256_init(&got[1]);
  u32 next[2] = {0, 1};
  std::vector<u32> unreliable_seen(count);
  for (const Received& r : w.server.messages) {
    if (!r.reliable) {
      ASSERT_EQ(r.lane, 5u);
      unreliable_seen[r.bytes[0]]++;
      continue;
    }
    ASSERT_LT(r.lane, 2u);
    EXPECT_EQ(r.bytes[0], next[r.lane]);
    next[r.lane] += 2;
    sha256_update(&got[r.lane], r.bytes.data(), r.bytes.size());
  }
  for (u32 lane = 0; lane < 2; lane++) {
    u8 a[32], b[32];
    sha256_final(&sent[lane], a);
    sha256_final(&got[lane], b);
    EXPECT_EQ(memcmp(a, b, 32), 0) << "lane " << lane;
  }
  for (u32 i = 0; i < count; i++) EXPECT_LE(unreliable_seen[i], 1u);
  // Both directions went through a simulator that did its work.
  NetSession* s = net_session_get(&w.server.ep, w.server.event(NET_EVENT_CONNECTED)->session);
  ASSERT_NE(s->sim, nullptr);
  EXPECT_GT(s->sim->stats[0].offered, 0u);
  EXPECT_GT(s->sim->stats[1].offered, 0u);
  EXPECT_GT(client_sim.stats[0].offered, 0u);
  u64 effects = 0;
  for (const NetSimStats* st : {&client_sim.stats[0], &client_sim.stats[1], &s->sim->stats[0], &s->sim->stats[1]})
    effects += st->lost + st->reordered + st->duplicated + st->bit_flips + st->rate_dropped + st->too_big;
  if (profile != 7) {  // bursts may not start in so short a run
    EXPECT_GT(effects, 0u);
  }
  net_endpoint_free(&c->ep);
  c->live = false;
  net_sim_free(&client_sim);
}

INSTANTIATE_TEST_SUITE_P(Profiles, NetSimEndpoints, ::testing::Values(5u, 6u, 7u, 10u, 11u, 14u, 16u),
                         [](const ::testing::TestParamInfo<u32>& i) { return std::string(net_sim_profile_name(i.param)); });

TEST(NetSimEndpointsSettings, ZeroSettingsKeepASessionSimulator) {
  World w;
  w.listen();
  Side* c = w.connect(w.token(1));
  ASSERT_TRUE(w.run_until([&] { return connected(&w.server); }));
  const u32 sid = w.server.event(NET_EVENT_CONNECTED)->session;
  NetSession* s = net_session_get(&w.server.ep, sid);
  net_session_set_sim(&w.server.ep, sid, nullptr);
  EXPECT_EQ(s->sim, nullptr);  // nothing created for zero settings
  NetSim lag = net_sim_profile(1);
  net_session_set_sim(&w.server.ep, sid, &lag);
  ASSERT_NE(s->sim, nullptr);
  EXPECT_EQ(w.server.ep.simulated_sessions, 1u);
  net_session_set_sim(&w.server.ep, sid, nullptr);
  EXPECT_NE(s->sim, nullptr);  // kept, now without delay
  EXPECT_TRUE(net_sim_is_zero(&s->sim->settings));
  // Traffic still flows through it.
  ASSERT_EQ(net_session_send(&w.server.ep, sid, 0, "x", 1, 1), 1);
  ASSERT_TRUE(w.run_until([&] { return !c->messages.empty(); }));
  net_session_set_sim(&c->ep, c->ep.main_session, &lag);  // a client has no server sessions: logged
  net_server_set_sim(&c->ep, &lag);
}

}  // namespace

namespace {

// Loss on the way in shows in the receiver's inbound loss share, on the way out in the sender's
// outbound share, window by window.
TEST(NetSimEndpointsSettings, LossShares) {
  World w;
  w.listen();
  NetSim lossy = net_sim_profile(0);
  lossy.up.loss = 200000;  // client to server
  NetSimulator client_sim;
  net_sim_init(&client_sim, &lossy, 5, tlstest::heap());
  Side* c = w.connect(w.token(12), 0, nullptr, &client_sim);
  ASSERT_TRUE(w.run_until([&] { return connected(c) && connected(&w.server); }, 20000));
  const u32 sid = w.server.event(NET_EVENT_CONNECTED)->session;
  u8 m[200] = {};
  for (u32 t = 0; t < 2500; t++) {
    net_session_send(&c->ep, c->ep.main_session, 1, m, sizeof m, 1);
    w.tick();
  }
  NetSessionStats server_stats, client_stats;
  ASSERT_EQ(net_session_stats(&w.server.ep, sid, &server_stats), 1);
  ASSERT_EQ(net_session_stats(&c->ep, c->ep.main_session, &client_stats), 1);
  EXPECT_GT(server_stats.inbound_loss, 50000u);
  EXPECT_LT(server_stats.inbound_loss, 400000u);
  EXPECT_GT(client_stats.outbound_loss, 0u);
  EXPECT_GT(server_stats.receive_rate, 0u);
  EXPECT_GT(client_stats.peer_loss, 0u);  // the server's QUALITY report
  net_endpoint_free(&c->ep);
  c->live = false;
  net_sim_free(&client_sim);
}

}  // namespace
