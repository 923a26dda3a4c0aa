// Both handshake roles, ours with ours: every version, suite and group, HelloRetryRequest,
// srtp, the negative cases, and handshakes through a lossy, jittery, duplicating relay.
#include "lib/net/dtls/dtls_peer_util.h"

using namespace dtlstest;

namespace {

// A zero field leaves the choice open. As the cases below show, versions bit 1 allows DTLS 1.2 and
// bit 2 DTLS 1.3, groups 1 stands for X25519 and 2 for P-256, and prefer 1 favours AES and 2
// ChaCha20.
DtlsConfig config(u32 role, u32 versions = 0, u32 groups = 0, u32 prefer = 0) {
  DtlsConfig c{};
  c.role = role;
  c.versions = versions;
  c.groups = groups;
  c.suite_preference = prefer;
  return c;
}

// Both ends are built from one table row and run to completion over the relay; the negotiated
// values are then read from both connections, and one record each way shows that the derived keys
// match.
TEST(DtlsHandshake, OursWithOursEverySuiteAndGroup) {
  LaneContext lane;
  Identities ids;
  struct HsCase {
    u32 versions_c, versions_s, groups_c, groups_s, prefer;
    // Zero marks the row that has to fail: groups 1 on the client and 2 on the server have no bit
    // in common, so not even a retry can help.
    u32 version;
    u16 suite, group;
    // 1 when the client's first share did not fit. With groups 0 against 2 the client starts with
    // X25519 (29), and after a HelloRetryRequest both end on P-256 (23).
    u32 retried;
  } cases[] = {
      {0, 0, 0, 0, 1, 13, 0x1301, 29, 0},  {0, 0, 0, 0, 2, 13, 0x1303, 29, 0},
      {0, 0, 2, 2, 1, 13, 0x1301, 23, 0},  {0, 0, 1, 2, 1, 0, 0, 0, 0},
      {0, 0, 0, 2, 1, 13, 0x1301, 23, 1},  {0, 0, 0, 2, 2, 13, 0x1303, 23, 1},
      {0, 1, 0, 0, 1, 12, 0xC02B, 29, 0},  {0, 1, 0, 0, 2, 12, 0xCCA9, 29, 0},
      {1, 0, 2, 0, 1, 12, 0xC02B, 23, 0},  {1, 1, 2, 2, 2, 12, 0xCCA9, 23, 0},
  };
  for (const HsCase& t : cases) {
    SCOPED_TRACE(testing::Message() << t.version << " " << t.suite << " " << t.group);
    PeerConn client(config(0, t.versions_c, t.groups_c, t.prefer), &ids.client, &ids.server, 1);
    PeerConn server(config(1, t.versions_s, t.groups_s, t.prefer), &ids.server, &ids.client, 2);
    Shuffler net(1);
    run_handshake(client.c, server.c, &net);
    if (!t.version) {
      EXPECT_EQ(dtls_state(server.c), DTLS_STATE_FAILED);
      EXPECT_STREQ(dtls_error_text(server.c), "no common key share group");
      continue;
    }
    ASSERT_EQ(dtls_state(client.c), DTLS_STATE_CONNECTED) << dtls_error_text(client.c);
    ASSERT_EQ(dtls_state(server.c), DTLS_STATE_CONNECTED) << dtls_error_text(server.c);
    EXPECT_EQ(dtls_version(client.c), t.version);
    EXPECT_EQ(dtls_version(server.c), t.version);
    EXPECT_EQ(client.c->suite, t.suite);
    EXPECT_EQ(server.c->suite, t.suite);
    EXPECT_EQ(client.c->group, t.group);
    EXPECT_EQ(server.c->retried, t.retried);
    EXPECT_EQ(dtls_srtp_profile(client.c), 7);
    EXPECT_EQ(dtls_srtp_profile(server.c), 7);
    // 65 bytes is an uncompressed P-256 point, one format byte and two 32-byte coordinates. The
    // match shows that the key came from the certificate the peer really holds.
    EXPECT_EQ(0, memcmp(client.c->peer_key, ids.server.public_key, 65));
    EXPECT_EQ(0, memcmp(server.c->peer_key, ids.client.public_key, 65));
    if (t.version == 12) {
      EXPECT_EQ(0, memcmp(client.c->master_secret, server.c->master_secret, 48));
      // The sentinel fills the last 8 of the 32 random bytes, hence offset 24.
      bool sentinel = memcmp(client.c->server_random + 24, "DOWNGRD\x01", 8) == 0;
      // A server that also allows 1.3 marks a 1.2 answer; versions 0 allows both. So row {1, 0}
      // expects the sentinel and row {0, 1}, with a 1.2-only server, does not.
      EXPECT_EQ(sentinel, (t.versions_s & 2) != 0 || t.versions_s == 0);
    }
    deliver(server.c, seal(client.c, "to server"), 0);
    deliver(client.c, seal(server.c, "to client"), 0);
    ASSERT_EQ(server.sink.data.size(), 1u);
    ASSERT_EQ(client.sink.data.size(), 1u);
    EXPECT_EQ(text_of(client.sink.data[0]), "to client");
  }
}

// The side that finds the problem reports its own reason, while the other side only learns of an
// alert. Checking both texts shows who detected the failure and that the alert got through.
TEST(DtlsHandshake, Negatives) {
  LaneContext lane;
  Identities ids;
  // A well-formed identity that nobody presents: the server still sends the certificate of
  // ids.server, so only the fingerprint comparison can fail.
  DtlsIdentity other;
  ASSERT_TRUE(dtls_make_self_signed(&other, &ids.rng, 1800000000, 2592000));
  struct NegCase {
    u32 versions_c, versions_s;
    const DtlsIdentity* client_expects;  // the fingerprint the client was given
    const char* client_failure;
    const char* server_failure;
  } cases[] = {
      {0, 0, &other, "peer certificate does not match its fingerprint", "peer sent an alert"},
      {0, 1, &other, "peer certificate does not match its fingerprint", "peer sent an alert"},
      {2, 1, &ids.server, "peer sent an alert", "no common DTLS version"},
  };
  for (const NegCase& t : cases) {
    PeerConn client(config(0, t.versions_c), &ids.client, t.client_expects, 1);
    PeerConn server(config(1, t.versions_s), &ids.server, &ids.client, 2);
    Shuffler net(2);
    run_handshake(client.c, server.c, &net);
    EXPECT_STREQ(dtls_error_text(client.c), t.client_failure);
    EXPECT_STREQ(dtls_error_text(server.c), t.server_failure);
  }
}

// For two versions and six seeds, which gives the 12 completions counted at the end, the handshake
// has to survive the relay by retransmission. Application records then go through the same relay,
// where a lost one is not sent again.
TEST(DtlsHandshake, ThroughALossyRelayEveryArrivingRecordOnce) {
  LaneContext lane;
  Identities ids;
  u32 completed = 0;
  for (u32 versions : {1u, 2u}) {
    for (u64 seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << versions << " seed " << seed);
      PeerConn client(config(0, versions), &ids.client, &ids.server, (u8)seed);
      // The offset of 50 keeps the two ends of a run on different values, 1 to 6 against 51 to 56.
      PeerConn server(config(1, versions), &ids.server, &ids.client, (u8)(seed + 50));
      Shuffler net(seed);
      net.loss_pct = 10;
      net.dup_pct = 1;
      net.jitter_us = 200000;
      u64 now = run_handshake(client.c, server.c, &net);
      ASSERT_EQ(dtls_state(client.c), DTLS_STATE_CONNECTED) << dtls_error_text(client.c);
      ASSERT_EQ(dtls_state(server.c), DTLS_STATE_CONNECTED) << dtls_error_text(server.c);
      completed++;
      // Application records through the same relay, one every 5 ms: whatever arrives is
      // accepted once and intact (reordering stays inside the 64-record replay window).
      net.items.clear();
      // 200 ms of jitter spans 40 sends at 5 ms spacing, which is what keeps the reordering within
      // 64 records. A shorter interval or more jitter could push valid records out of the window.
      for (int i = 0; i < 200; ++i) net.send(1, seal(client.c, "m" + std::to_string(i), now), now + 5000 * i);
      run_handshake(client.c, server.c, &net, now + 10000000);
      std::vector<std::string> got;
      for (auto& d : server.sink.data) got.push_back(text_of(d));
      // std::unique only finds neighbours, so duplicates have to be sorted next to each other
      // first.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
      // With 10 percent loss about 180 of the 200 should arrive; 150 leaves room for an unlucky
      // seed.
      EXPECT_GT(got.size(), 150u);
      for (auto& g : got) EXPECT_EQ(g[0], 'm');
    }
  }
  EXPECT_EQ(completed, 12u);
}

// The flights are moved by hand instead of through the relay, so that exactly one of them, the
// server's last, can be dropped and the timers of both sides can be driven separately.
TEST(DtlsHandshake, Dtls12FinalFlightIsResentOnlyWhenTheClientResends) {
  LaneContext lane;
  Identities ids;
  PeerConn client(config(0, 1), &ids.client, &ids.server, 1);
  PeerConn server(config(1, 1), &ids.server, &ids.client, 2);
  u64 now = 0;
  // ClientHello → server flight → client flight.
  for (Datagram& d : drain(client.c)) deliver(server.c, d, now);
  for (Datagram& d : drain(server.c)) deliver(client.c, d, now);
  std::vector<Datagram> client_final = drain(client.c);
  for (Datagram& d : client_final) deliver(server.c, d, now);
  ASSERT_EQ(dtls_state(server.c), DTLS_STATE_CONNECTED);
  std::vector<Datagram> server_final = drain(server.c);  // lost
  ASSERT_FALSE(server_final.empty());
  // Three seconds in steps of 50 ms: the connected server must stay silent throughout, because
  // only a repeated client flight may trigger the resend. The loop leaves now at 3000000 for the
  // deliveries that follow.
  for (now = 0; now < 3000000; now += 50000) {
    dtls_check_timeout(server.c, now);
    EXPECT_TRUE(drain(server.c).empty());
  }
  // The client's timer resends its final flight; that brings the server's again.
  dtls_check_timeout(client.c, dtls_next_timeout(client.c));
  for (Datagram& d : drain(client.c)) deliver(server.c, d, now);
  std::vector<Datagram> again = drain(server.c);
  // The repeat must consist of as many datagrams as the lost flight, not just a part of it.
  ASSERT_EQ(again.size(), server_final.size());
  for (Datagram& d : again) deliver(client.c, d, now);
  EXPECT_EQ(dtls_state(client.c), DTLS_STATE_CONNECTED);
}

// Both sides start an update before either has seen the other's, so the two KeyUpdates cross on
// the way. Each sender must still end up in epoch 4, one above the first application epoch.
TEST(DtlsHandshake, KeyUpdateAfterARealHandshake) {
  LaneContext lane;
  Identities ids;
  PeerConn client(config(0, 2), &ids.client, &ids.server, 1);
  PeerConn server(config(1, 2), &ids.server, &ids.client, 2);
  Shuffler net(3);
  run_handshake(client.c, server.c, &net);
  ASSERT_EQ(dtls_state(client.c), DTLS_STATE_CONNECTED);
  // The client's final flight was acknowledged by the server.
  EXPECT_EQ(client.c->entry_count, 0u);
  Datagram late = seal(client.c, "late");
  dtls_key_update_start(client.c, 0);
  dtls_key_update_start(server.c, 0);
  run_handshake(client.c, server.c, &net);
  EXPECT_EQ(client.c->send_app.epoch, 4u);
  EXPECT_EQ(server.c->send_app.epoch, 4u);
  deliver(server.c, seal(client.c, "new"), 0);
  // Delivered after a record of the new epoch has been opened, so the server may not drop the
  // epoch 3 keys as soon as epoch 4 is in use. The count of 2 below depends on it.
  deliver(server.c, late, 0);
  deliver(client.c, seal(server.c, "back"), 0);
  ASSERT_EQ(server.sink.data.size(), 2u);
  EXPECT_EQ(client.sink.data.size(), 1u);
}

}  // namespace
