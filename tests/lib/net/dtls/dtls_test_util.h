// Helpers of the DTLS tests: connections on the heap with a seeded generator, connected pairs
// whose keys come from shared secrets, and a datagram pump.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/net/dtls/dtls.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace dtlstest {

using namespace tlstest;

using Datagram = std::vector<u8>;

inline void* heap_realloc(void*, void* p, u64 size, i32) { return realloc(p, size); }
inline const Allocator* dtls_heap() {
  static Allocator a = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};
  return &a;
}

// Records what on_data and the handshake handler receive.
struct Sink {
  std::vector<std::vector<u8>> data;
  struct Message {
    u8 type;
    u16 seq;
    std::vector<u8> body;
    u64 epoch;
  };
  std::vector<Message> messages;
};

inline void sink_data(void* user, const u8* data, u32 length) {
  ((Sink*)user)->data.emplace_back(data, data + length);
}

inline Sink* sink_of(DtlsConn* c) { return (Sink*)c->config.user; }

inline void sink_message(DtlsConn* conn, u8 type, u16 seq, const u8* body, u32 length, u64 epoch, u64) {
  sink_of(conn)->messages.push_back({type, seq, std::vector<u8>(body, body + length), epoch});
}

struct Conn {
  CryptoRng rng{};
  Sink sink;
  DtlsConn* c = nullptr;
  Conn(u32 role, u64 now = 0, u8 seed = 1, u32 mtu = 0) {
    u8 s[32];
    memset(s, seed + (u8)role, sizeof s);
    crypto_rng_init_seed(&rng, s);
    DtlsConfig cfg{};
    cfg.role = role;
    cfg.mtu = mtu;
    cfg.on_data = sink_data;
    cfg.user = &sink;
    cfg.rng = &rng;
    cfg.allocator = dtls_heap();
    c = dtls_create(&cfg, now);
    c->on_message = sink_message;
  }
  ~Conn() { dtls_free(c); }
  Conn(const Conn&) = delete;
};

// Puts a connection into the connected state with application keys made from two fixed secrets
// (DTLS 1.3: also the epoch-2 keys) as a finished handshake would.
inline void connect(DtlsConn* c, u16 version, u32 chacha) {
  dtls_flight_reset(c);  // a client's ClientHello is dropped
  dtls_transcript_restart(c);
  c->next_send_seq = 0;
  c->version = version;
  c->chacha = chacha;
  c->suite = version == DTLS_VERSION_13 ? (chacha ? 0x1303 : 0x1301) : (chacha ? 0xCCA9 : 0xC02B);
  c->state = DTLS_STATE_CONNECTED;
  c->handshake_state = DTLS_HS_COMPLETE;
  c->receive_started = 1;
  u8 shared[32];
  memset(shared, 0x5A, 32);
  if (version == DTLS_VERSION_13) {
    memset(c->handshake_secret, 0x11, 32);
    dtls13_derive_handshake_keys(c, shared);
    u8 h[32];
    memset(h, 0x22, 32);
    dtls13_derive_app_keys(c, h);
  } else {
    memset(c->client_random, 1, 32);
    memset(c->server_random, 2, 32);
    dtls12_derive_keys(c, shared);
  }
}

// Every datagram the connection has to send now.
inline std::vector<Datagram> drain(DtlsConn* c, u32 capacity = 2048) {
  std::vector<Datagram> out;
  u8 buf[4096];
  for (;;) {
    u32 n = dtls_poll_output(c, buf, capacity);
    if (!n) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

inline void deliver(DtlsConn* c, Datagram d, u64 now) { dtls_input(c, d.data(), (u32)d.size(), now); }

inline Datagram seal(DtlsConn* c, const std::string& text, u64 now = 0) {
  u8 buf[2048];
  u32 n = dtls_seal(c, (const u8*)text.data(), (u32)text.size(), buf, sizeof buf, now);
  return Datagram(buf, buf + n);
}

inline std::string text_of(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

}  // namespace dtlstest
