#pragma once
// A QUIC server with a seeded generator and a fixed P-256 key, made once per fuzz process.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/quic/server/quic_server.h"
#include "lib/wire/wire.h"
#include "os/core/os_thread_context.h"

namespace serverfuzz {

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
  u8 cert[8] = {0x30, 0x03, 0x02, 0x01, 0x01};  // not a real certificate: the handshake is not the target
  NetBytes chain[1];
  Env() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
    reseed();
    quic_config_defaults(&config);
    Tls13Config& t = config.tls;
    t.alpn[0] = NetBytes{(const u8*)"h3", 2};
    t.alpn_count = 1;
    memset(key, 0x11, 32);
    t.ecdsa_key = key;
    chain[0] = NetBytes{cert, 5};
    t.cert_chain = chain;
    t.cert_count = 1;
  }
  void reseed() {
    u8 seed[32] = {9};
    crypto_rng_init_seed(&rng, seed);
  }
};

inline Env* env() {
  static Env* e = new Env();
  return e;
}

}  // namespace serverfuzz
