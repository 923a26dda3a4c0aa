// dtls_input over outside datagrams. The first byte picks the receiver: 0 a fresh client
// (plaintext handshake records and reassembly), 1 a fresh server, 2 and 3 a connected DTLS 1.2
// connection with installed test keys (AES-GCM, ChaCha20-Poly1305), 4 and 5 a connected DTLS 1.3
// one, 6 and 7 a DTLS 1.3 connection with a flight out whose ACK bodies come straight from the
// input. The rest is a run of datagrams, each a 2-byte length and its bytes; output is polled
// after each one.
#include <stdlib.h>
#include <string.h>

#include "lib/net/dtls/dtls.h"

namespace {

void* heap_alloc(void*, u64 size, u64, i32 zero) {
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
Allocator g_heap = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

struct Fixture {
  DtlsIdentity id;
  Fixture() {
    CryptoRng rng;
    u8 seed[32] = {3};
    crypto_rng_init_seed(&rng, seed);
    if (!dtls_make_self_signed(&id, &rng, 1800000000, 86400)) abort();
  }
};

void on_data(void*, const u8* data, u32 length) {
  volatile u8 sink = 0;
  for (u32 i = 0; i < length; ++i) sink = sink ^ data[i];
  (void)sink;
}

// Installs fixed keys the way a finished handshake would.
void connect(DtlsConn* c, u16 version, u32 chacha) {
  c->version = version;
  c->chacha = chacha;
  c->state = DTLS_STATE_CONNECTED;
  c->handshake_state = DTLS_HS_COMPLETE;
  c->receive_started = 1;
  dtls_flight_reset(c);
  u8 shared[32];
  memset(shared, 0x5A, 32);
  if (version == DTLS_VERSION_13) {
    dtls13_derive_handshake_keys(c, shared);
    u8 h[32];
    memset(h, 0x22, 32);
    dtls13_derive_app_keys(c, h);
  } else {
    dtls12_derive_keys(c, shared);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Fixture fx;
  if (size < 1) return 0;
  u32 mode = data[0] & 7;
  CryptoRng rng;
  u8 seed[32] = {1};
  crypto_rng_init_seed(&rng, seed);
  DtlsConfig cfg{};
  cfg.role = mode == 1 ? 1 : 0;
  cfg.suite_preference = 1;
  cfg.identity = &fx.id;
  memcpy(cfg.peer_fingerprint, fx.id.fingerprint, 32);
  cfg.on_data = on_data;
  cfg.rng = &rng;
  cfg.allocator = &g_heap;
  DtlsConn* c = dtls_create(&cfg, 0);
  if (mode >= 2) connect(c, mode < 4 ? DTLS_VERSION_12 : DTLS_VERSION_13, mode & 1);
  if (mode >= 6) {
    WireWriter w = dtls_flight_begin(c, 22, 24, 3, 3000);
    for (u32 i = 0; i < 3000; ++i) wire_write_u8(&w, (u8)i);
    dtls_flight_finish(c, &w);
    dtls_flight_start(c, 0, 1);
  }
  u8 out[2048];
  u64 now = 0;
  size_t at = 1;
  while (at + 2 <= size) {
    u32 n = ((u32)data[at] << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = (u32)(size - at);
    u8* copy = (u8*)malloc(n ? n : 1);
    memcpy(copy, data + at, n);
    if (mode >= 6)
      dtls_process_ack(c, copy, n, now);
    else
      dtls_input(c, copy, n, now);
    free(copy);
    at += n;
    now += 100000;
    while (dtls_poll_output(c, out, sizeof out)) {
    }
    if (dtls_next_timeout(c) <= now) dtls_check_timeout(c, now);
  }
  dtls_free(c);
  return 0;
}
