#pragma once
// Shared set-up of the connection fuzz targets: a heap allocator, a lane context for the TLS
// engine's scratch memory, a seeded generator and a configuration.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn.h"
#include "os/core/os_thread_context.h"

namespace quicfuzz {

inline void* heap_alloc(void*, u64 size, u64, i32 zero) {
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
inline void heap_free(void*, void* p) { free(p); }
inline const Allocator* heap() {
  static Allocator a = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};
  return &a;
}

struct Env {
  ThreadContext ctx;
  CryptoRng rng;
  QuicConfig config;
  u8 key[32];
  Env() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
    u8 seed[32] = {7};
    crypto_rng_init_seed(&rng, seed);
    quic_config_defaults(&config);
    Tls13Config& t = config.tls;
    t.alpn[0] = NetBytes{(const u8*)"h3", 2};
    t.alpn_count = 1;
    t.groups[0] = TLS13_GROUP_X25519;
    t.group_count = 1;
    t.pinned_count = 1;
    memset(key, 0x11, 32);
  }
  void reseed() {
    u8 seed[32] = {7};
    crypto_rng_init_seed(&rng, seed);
  }
};

inline Env* env() {
  static Env* e = new Env();
  return e;
}

// Drives a connection's send side and timers for a while so writers, acknowledgements and
// losses run on whatever state the input left.
inline void exercise(QuicConn* c, u64 now) {
  u8 buf[1500];
  NetAddress peer;
  u32 path;
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 8 && quic_conn_send(c, now, buf, sizeof buf, &peer, &path); i++) {
    }
    QuicEvent e;
    while (quic_conn_poll_event(c, &e)) {
      if (e.kind == QUIC_EVENT_STREAM_READABLE) {
        u32 fin;
        while (quic_conn_stream_read(c, e.value, buf, sizeof buf, &fin)) {
        }
      }
    }
    u64 t = quic_conn_next_timeout(c);
    if (t == QUIC_NONE) break;
    now = t > now ? t : now + 1000;
    quic_conn_on_timeout(c, now);
  }
}

}  // namespace quicfuzz
