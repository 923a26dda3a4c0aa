/*
 * Runs one server endpoint and several clients in a single process, with time that moves only when
 * World::tick() adds step to now. A test makes a World, edits its two configs, then calls
 * listen(), connect() and run_until(). Each tick updates the live endpoints, moves their events
 * and messages into the owning Side, and then flushes, so what a flush sends is read on the next
 * tick at the earliest. Tests check the histories kept in the Sides, which grow until the test
 * clears them.
 */
#pragma once
// Server and client endpoints joined through the loopback network on a virtual clock.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_loopback.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace eptest {

inline NetAddress loop_addr(u16 port) {
  NetAddress a{};
  a.family = NET_FAMILY_IPV4;
  a.address[0] = 127;
  a.address[3] = 1;
  a.port = port;
  return a;
}

// The C heap with realloc (the certificate store grows its lists).
inline void* full_heap_realloc(void*, void* p, u64 size, i32) { return realloc(p, size); }
inline const Allocator* full_heap() {
  // Static, so a caller may keep the pointer for the whole run.
  static Allocator a = {tlstest::heap_alloc, full_heap_realloc, nullptr, nullptr, tlstest::heap_free,
                        nullptr, nullptr, nullptr, nullptr};
  return &a;
}

// Rewrites the same bytes, 0x40 up to 0x5F, on every call. The server config and token() both take
// their key here, which is why the server accepts tokens written by this World.
inline const u8* token_key() {
  static u8 key[32];
  for (u32 i = 0; i < 32; i++) key[i] = (u8)(0x40 + i);
  return key;
}

// Goes both into the configs and into the tokens; the two must agree.
static constexpr u64 kProtocol = 0x7178000000000001ull;
// Wall-clock seconds at the moment an endpoint starts. Token expiries are counted from here.
static constexpr u64 kUnixStart = 1800000000;

// Owns a copy of the bytes, since an endpoint's messages last only until its next update.
struct Received {
  u32 session, lane, reliable;
  std::vector<u8> bytes;
};

struct Side {
  NetEndpoint ep{};
  std::vector<NetEvent> events;
  std::vector<Received> messages;
  // Cleared by a test to make an endpoint vanish: tick() then skips it and ~World() no longer
  // frees it, so the test must.
  bool live = false;
  // Has to run after each update and before the next one, while the message bytes are still there
  // to copy.
  void drain() {
    NetEvent e;
    while (net_endpoint_poll_event(&ep, &e)) events.push_back(e);
    NetMessage m;
    while (net_endpoint_poll_message(&ep, &m))
      messages.push_back(Received{m.session, m.lane, m.reliable, std::vector<u8>(m.bytes, m.bytes + m.length)});
  }
  // Finds the first event of this type, or null. The pointer goes into the vector and is stale
  // once a later drain() grows it, so copy what you need before ticking on.
  const NetEvent* event(u32 type) const {
    for (const NetEvent& e : events)
      if (e.type == type) return &e;
    return nullptr;
  }
};

struct World {
  CryptoRng rng;
  tlstest::Identity id;
  NetLoopback lb;
  // Slots are handed out in order by bind() and never given back, so one World binds at most
  // NET_LOOPBACK_PORTS ports.
  NetLoopbackPort ports[NET_LOOPBACK_PORTS];
  NetDatagramIo ios[NET_LOOPBACK_PORTS];
  u32 port_count = 0;
  NetEndpointConfig server_config{}, client_config{};
  Side server;
  // Held by pointer so that the Side* a test got from connect() stays good when the vector grows.
  std::vector<std::unique_ptr<Side>> clients;
  NetLockedMap used{};
  // Microseconds: the clock starts at 5 s and a tick is 1 ms.
  u64 now = 5000000;
  u64 step = 1000;

  World() {
    crypto_rng_init(&rng);
    tlstest::make_p256_identity(&id, &rng);
    net_loopback_init(&lb, tlstest::heap(), 4096);
    net_quic_config_defaults(&server_config);
    server_config.quic.tls.cert_chain = id.entries.data();
    server_config.quic.tls.cert_count = (u32)id.entries.size();
    server_config.quic.tls.ecdsa_key = id.p256;
    server_config.game_version = 7;
    server_config.rpc_hash = 0x1111222233334444ull;
    server_config.schema_hash = 0x5555666677778888ull;
    server_config.protocol_id = kProtocol;
    memcpy(server_config.token_key, token_key(), 32);
    // Copied after the versions, hashes, protocol and key are set, so both sides agree on them;
    // the lines below then take out the server's certificate and key.
    client_config = server_config;
    client_config.quic.tls.cert_chain = nullptr;
    client_config.quic.tls.cert_count = 0;
    client_config.quic.tls.ecdsa_key = nullptr;
    client_config.quic.tls.groups[0] = TLS13_GROUP_X25519;
    client_config.quic.tls.group_count = 1;
    client_config.quic.tls.server_name = "localhost";
    // The client knows the server by the digest of its certificate.
    memcpy(client_config.quic.tls.pinned_digests[0], id.digest, 32);
    client_config.quic.tls.pinned_count = 1;
    net_locked_map_init(&used, tlstest::heap(), 64);
    // Set after the copy above, so the client config has no map of used tokens.
    server_config.used_tokens = &used;
  }
  // Endpoints go first, as they still refer to the loopback network and the token map.
  ~World() {
    if (server.live) net_endpoint_free(&server.ep);
    for (auto& c : clients)
      if (c->live) net_endpoint_free(&c->ep);
    net_loopback_free(&lb);
    net_locked_map_free(&used);
  }
  NetDatagramIo* bind(u16 port) {
    u32 i = port_count++;
    NetAddress a = loop_addr(port);
    return net_loopback_bind(&ios[i], &lb, &ports[i], &a);
  }
  void listen() {
    NetDatagramIo* io = bind(1);
    net_endpoint_listen(&server.ep, &server_config, tlstest::heap(), io, nullptr, now, kUnixStart);
    server.live = true;
  }
  std::vector<u8> token(u64 client_id, u64 expiry = kUnixStart + 3600, const char* user = "player") {
    std::vector<u8> t(NET_CONNECT_TOKEN_SIZE);
    net_connect_token_write(token_key(), kProtocol, client_id, user, (u32)strlen(user), expiry, &rng, t.data(),
                            nullptr);
    return t;
  }
  // A client on its own loopback port (port 0: the next free one).
  Side* connect(const std::vector<u8>& tok, u16 port = 0, const NetEndpointConfig* config = nullptr,
                NetSimulator* sim = nullptr) {
    clients.push_back(std::make_unique<Side>());
    Side* c = clients.back().get();
    // Port 0 becomes 1000 + port_count, read before bind() raises it: with just the server bound
    // the first client gets 1001, the next 1002.
    NetDatagramIo* io = bind(port ? port : (u16)(1000 + port_count));
    NetAddress server_addr = loop_addr(1);
    net_endpoint_connect_quic(&c->ep, config ? config : &client_config, tlstest::heap(), io, sim, &server_addr, tok.data(),
                              (u32)tok.size(), now, kUnixStart);
    c->live = true;
    return c;
  }
  void tick() {
    now += step;
    if (server.live) {
      net_endpoint_update(&server.ep, now);
      server.drain();
    }
    for (auto& c : clients) {
      if (!c->live) continue;
      net_endpoint_update(&c->ep, now);
      c->drain();
    }
    if (server.live) net_endpoint_flush(&server.ep, now);
    for (auto& c : clients)
      if (c->live) net_endpoint_flush(&c->ep, now);
  }
  // Ticks until done() or the tick limit; true when done.
  bool run_until(const std::function<bool()>& done, u32 limit = 5000) {
    // The condition is tested before each tick, so one that already holds costs no time. The
    // default limit is 5000 ticks of 1 ms, 5 s of virtual time.
    for (u32 i = 0; i < limit; i++) {
      if (done()) return true;
      tick();
    }
    return done();
  }
  // Gives the i-th session that is not free, or null. Free slots don't count: with slot 0 free and
  // 1 and 2 in use, i = 1 gives slot 2.
  NetSession* server_session(u32 i = 0) {
    u32 seen = 0;
    for (u32 k = 0; k < server.ep.slot_count; k++) {
      NetSession* s = net_session_at(&server.ep, k);
      if (s->state != NET_SESSION_FREE && seen++ == i) return s;
    }
    return nullptr;
  }
};

}  // namespace eptest
