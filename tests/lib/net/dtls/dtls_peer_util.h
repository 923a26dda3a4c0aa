// Handshakes between two connections with identities: a pump over an in-process datagram
// shuffler that can drop, delay, reorder and duplicate with a seeded generator.
#pragma once

#include <algorithm>

#include "lib/net/dtls/dtls_test_util.h"

namespace dtlstest {

struct Identities {
  CryptoRng rng{};
  DtlsIdentity client{}, server{};
  Identities() {
    u8 seed[32] = {77};
    crypto_rng_init_seed(&rng, seed);
    EXPECT_TRUE(dtls_make_self_signed(&client, &rng, 1800000000, 2592000));
    EXPECT_TRUE(dtls_make_self_signed(&server, &rng, 1800000000, 2592000));
  }
};

struct PeerConn {
  CryptoRng rng{};
  Sink sink;
  DtlsConn* c = nullptr;
  PeerConn(DtlsConfig cfg, const DtlsIdentity* own, const DtlsIdentity* peer, u8 seed, u64 now = 0) {
    u8 s[32];
    memset(s, seed, sizeof s);
    crypto_rng_init_seed(&rng, s);
    cfg.identity = own;
    memcpy(cfg.peer_fingerprint, peer->fingerprint, 32);
    cfg.on_data = sink_data;
    cfg.user = &sink;
    cfg.rng = &rng;
    cfg.allocator = dtls_heap();
    c = dtls_create(&cfg, now);
  }
  ~PeerConn() { dtls_free(c); }
};

// Datagrams in flight between the two ends with their arrival times.
struct Shuffler {
  struct Item {
    u64 at;
    u64 order;
    int to;  // 0 client, 1 server
    Datagram d;
  };
  std::vector<Item> items;
  u64 rng_state;
  u32 loss_pct = 0, dup_pct = 0;
  u64 jitter_us = 0;
  u64 counter = 0;
  u64 sent = 0, dropped = 0;
  std::vector<std::pair<int, Datagram>> capture;  // every datagram sent, with its receiver
  explicit Shuffler(u64 seed) : rng_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  u64 next() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
  }
  void send(int to, const Datagram& d, u64 now) {
    sent++;
    capture.emplace_back(to, d);
    if (next() % 100 < loss_pct) {
      dropped++;
      return;
    }
    int copies = next() % 100 < dup_pct ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      u64 delay = jitter_us ? next() % (jitter_us + 1) : 0;
      items.push_back({now + delay, counter++, to, d});
    }
  }
};

// Runs both ends on a fake clock until both are connected or either ends (or the clock
// passes limit_us). Returns the time reached.
inline u64 run_handshake(DtlsConn* client, DtlsConn* server, Shuffler* net, u64 limit_us = 60000000) {
  u64 now = 0;
  DtlsConn* ends[2] = {client, server};
  for (int guard = 0; guard < 200000; ++guard) {
    for (int i = 0; i < 2; ++i)
      for (Datagram& d : drain(ends[i])) net->send(1 - i, d, now);
    bool done = dtls_state(client) != DTLS_STATE_HANDSHAKING && dtls_state(server) != DTLS_STATE_HANDSHAKING;
    if (done && net->items.empty() && !ends[0]->sending && !ends[1]->sending) break;
    u64 next = std::min(dtls_next_timeout(client), dtls_next_timeout(server));
    for (auto& it : net->items) next = std::min(next, it.at);
    if (next == ~0ull || next > limit_us) break;
    now = std::max(now, next);
    std::stable_sort(net->items.begin(), net->items.end(),
                     [](const Shuffler::Item& a, const Shuffler::Item& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    std::vector<Shuffler::Item> due;
    while (!net->items.empty() && net->items.front().at <= now) {
      due.push_back(net->items.front());
      net->items.erase(net->items.begin());
    }
    for (auto& it : due) deliver(ends[it.to], it.d, now);
    for (DtlsConn* e : ends)
      if (dtls_next_timeout(e) <= now) dtls_check_timeout(e, now);
  }
  return now;
}

}  // namespace dtlstest
