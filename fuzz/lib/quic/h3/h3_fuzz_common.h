#pragma once
// A standalone HTTP/3 session on a QUIC connection that never connects: peer stream data is put
// straight into the connection's streams, as received STREAM frames would.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/h3/h3.h"
#include "os/core/os_thread_context.h"

namespace h3fuzz {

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
  Env() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
    u8 seed[32] = {3};
    crypto_rng_init_seed(&rng, seed);
    quic_config_defaults(&config);
  }
};

inline Env* env() {
  static Env* e = new Env();
  return e;
}

}  // namespace h3fuzz
