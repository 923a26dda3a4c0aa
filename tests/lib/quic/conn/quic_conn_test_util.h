/*
 * Runs a client and a server against each other in virtual time, without sockets or waiting. A
 * test sets the configs, calls identity() and start(), then run_until(), which repeats step(). A
 * step moves `now` to the next arrival or timer, passes due datagrams to deliver(), collects
 * events, lets the test act, and flushes new datagrams through put() onto `wire`. The server is
 * null until the first Initial arrives, so callbacks must expect that.
 */
#pragma once
// Two QUIC connections joined by an in-memory network: a seeded relay that can drop, delay
// (reorder) and duplicate datagrams, a virtual clock, and the driving loop every owner runs
// (datagrams in, timers, sends until 0, events).
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13_test_util.h"
#include "lib/quic/conn/quic_conn.h"

namespace quictest {

using tlstest::Identity;

struct InFlight {
  u64 at;
  int to_server;
  std::vector<u8> bytes;
};

struct Net {
  QuicConfig client_config{}, server_config{};
  QuicConn* client = nullptr;
  QuicConn* server = nullptr;
  CryptoRng rng;
  u64 now = 1000000;
  u64 one_way = 5000;  // µs
  std::deque<InFlight> wire;
  std::vector<QuicEvent> client_events, server_events;
  // Relay behaviour (percent; jitter adds up to this many µs).
  u32 loss = 0, duplicate = 0;
  u64 jitter = 0;
  u64 relay_state = 12345;
  u64 server_received = 0, server_sent_unvalidated_max_ratio_violations = 0;
  std::vector<u32> client_datagram_sizes;
  NetAddress client_addr{}, server_addr{};
  u32 client_path = 0;

  Net() {
    crypto_rng_init(&rng);
    quic_config_defaults(&client_config);
    quic_config_defaults(&server_config);
    client_addr.family = server_addr.family = NET_FAMILY_IPV4;
    client_addr.address[0] = server_addr.address[0] = 127;
    client_addr.address[3] = 2;
    server_addr.address[3] = 1;
    client_addr.port = 50000;
    server_addr.port = 4433;
  }
  ~Net() {
    quic_conn_free(client);
    quic_conn_free(server);
  }
  // The configs keep pointers into `id` and to `alpn`, so both must outlive the connections made
  // from them.
  void identity(const Identity& id, const char* alpn = "qx/1") {
    Tls13Config& c = client_config.tls;
    c.alpn[0] = NetBytes{(const u8*)alpn, (u32)strlen(alpn)};
    c.alpn_count = 1;
    c.server_name = "localhost";
    memcpy(c.pinned_digests[0], id.digest, 32);
    c.pinned_count = 1;
    Tls13Config& s = server_config.tls;
    s.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
    s.alpn[1] = NetBytes{(const u8*)"h3", 2};
    s.alpn_count = 2;
    s.cert_chain = id.entries.data();
    s.cert_count = (u32)id.entries.size();
    s.ecdsa_key = id.rsa ? nullptr : id.p256;
    s.rsa_key = id.rsa;
  }
  // Sends nothing yet: run_until() flushes the first flight. client_config must be complete by
  // now.
  void start() { client = quic_conn_create_client(&client_config, tlstest::heap(), &rng, nullptr, &server_addr, now); }
  // A linear congruential generator read from its high bits, since the low ones repeat with short
  // periods. The result is 0 to 99, so a loss of 10 drops on 0 to 9.
  u32 rand100() {
    relay_state = relay_state * 6364136223846793005ull + 1442695040888963407ull;
    return (u32)((relay_state >> 33) % 100);
  }
  u64 rand_jitter() {
    if (!jitter) return 0;
    relay_state = relay_state * 6364136223846793005ull + 1442695040888963407ull;
    return (relay_state >> 20) % jitter;
  }
  void put(int to_server, const u8* d, u32 n) {
    if (loss && rand100() < loss) return;
    int copies = duplicate && rand100() < duplicate ? 2 : 1;
    for (int i = 0; i < copies; i++) {
      // Each copy draws its own jitter, so duplicates can arrive apart. With one_way 5000 and
      // jitter 200000 the arrival is 5000 to 204999 µs from now.
      InFlight f{now + one_way + rand_jitter(), to_server, std::vector<u8>(d, d + n)};
      // `wire` stays sorted by arrival, so step() need only look at the front. Passing equal times
      // keeps datagrams due together in send order.
      auto it = wire.begin();
      while (it != wire.end() && it->at <= f.at) ++it;
      wire.insert(it, std::move(f));
    }
  }
  void flush(QuicConn* c, int to_server) {
    u8 buf[1500];
    NetAddress peer;
    u32 path;
    for (int i = 0; i < 1000; i++) {
      u32 n = quic_conn_send(c, now, buf, sizeof buf, &peer, &path);
      if (!n) break;
      if (c == client && client_datagram_sizes.size() < 4) client_datagram_sizes.push_back(n);
      if (c == server && server_muted) continue;
      // Until the client's address is validated the server may send three times what it received:
      // after 1200 bytes, up to 3600.
      if (c == server && !server->path.validated && server->path.bytes_sent > 3 * server->path.bytes_received)
        server_sent_unvalidated_max_ratio_violations++;
      put(to_server, buf, n);
    }
  }
  bool server_muted = false;  // true: every datagram the server sends is lost
  bool poll_server = true;  // false: the server's owner is slow and leaves its events queued
  void drain_events() {
    QuicEvent e;
    while (client && quic_conn_poll_event(client, &e)) client_events.push_back(e);
    while (poll_server && server && quic_conn_poll_event(server, &e)) server_events.push_back(e);
  }
  void deliver(InFlight& f) {
    if (f.to_server) {
      // Until a server exists, anything but an Initial is discarded like a lost datagram. The
      // Initial that creates the server is also fed to it below, since creation is given only the
      // parsed header.
      if (!server) {
        QuicPacketHeader h;
        if (!quic_parse_header(f.bytes.data(), (u32)f.bytes.size(), 8, &h) || h.type != QUIC_PACKET_INITIAL) return;
        server = quic_conn_create_server(&server_config, tlstest::heap(), &rng, nullptr, &h, 0, &client_addr, now);
      }
      quic_conn_on_datagram(server, now, client_path, &client_addr, f.bytes.data(), (u32)f.bytes.size());
    } else {
      quic_conn_on_datagram(client, now, 0, &server_addr, f.bytes.data(), (u32)f.bytes.size());
    }
  }
  // One step: deliver what is due, run timers, send. Returns false when nothing is left to do.
  bool step(const std::function<void()>& app = nullptr) {
    // QUIC_NONE stands for no deadline and must compare above every real time for the minimum to
    // work.
    u64 next = QUIC_NONE;
    if (!wire.empty()) next = wire.front().at;
    if (client) next = std::min(next, quic_conn_next_timeout(client));
    if (server) next = std::min(next, quic_conn_next_timeout(server));
    if (next == QUIC_NONE) return false;
    if (next > now) now = next;
    while (!wire.empty() && wire.front().at <= now) {
      InFlight f = std::move(wire.front());
      wire.pop_front();
      deliver(f);
    }
    if (client && quic_conn_next_timeout(client) <= now) quic_conn_on_timeout(client, now);
    if (server && quic_conn_next_timeout(server) <= now) quic_conn_on_timeout(server, now);
    drain_events();
    // Runs before the flushes, so what the test writes can leave in this same step.
    if (app) app();
    if (client) flush(client, 1);
    if (server) flush(server, 0);
    return true;
  }
  bool run_until(const std::function<bool()>& done, u64 limit_us = 60000000,
                 const std::function<void()>& app = nullptr) {
    u64 end = now + limit_us;
    // Sends what start() or the test queued since the last step; otherwise it would wait for the
    // next timer or arrival.
    if (client) flush(client, 1);
    // limit_us is virtual time, and the last step may jump past it. The turn limit ends runs whose
    // clock stands still.
    for (int i = 0; i < 2000000 && now < end; i++) {
      if (done()) return true;
      if (!step(app)) break;
    }
    return done();
  }
  bool connected() {
    return client && server && client->state == QUIC_STATE_ESTABLISHED && server->state == QUIC_STATE_ESTABLISHED &&
           client->handshake_confirmed;
  }
  static int count(const std::vector<QuicEvent>& ev, u32 kind) {
    int n = 0;
    for (const QuicEvent& e : ev) n += e.kind == kind;
    return n;
  }
};

}  // namespace quictest
