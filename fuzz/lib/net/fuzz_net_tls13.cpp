// tls13_input over outside bytes in both roles. The first byte picks where the bytes arrive:
// 0 a server's ClientHello; 1 a client waiting for ServerHello; 2..5 a client that a real
// (deterministically seeded) server has walked to EncryptedExtensions, Certificate,
// CertificateVerify or Finished; 6 a connected client; 7 a server waiting for the client's
// Finished. The second byte splits the input into chunks.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"

namespace {

void* heap_alloc(void*, u64 size, u64, i32 zero) {
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
Allocator g_heap = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

struct Fixture {
  u8 key[32];
  u8 cert[1024];
  u32 cert_len;
  NetBytes chain[1];
  Tls13Config client, server;
  Fixture() {
    CryptoRng rng;
    u8 seed[32] = {7};
    crypto_rng_init_seed(&rng, seed);
    u8 point[65];
    p256_keygen(&rng, key, point);
    cert_len = x509_write_self_signed(key, point, "localhost", 1700000000, 86400, &rng, cert, sizeof cert);
    chain[0] = NetBytes{cert, cert_len};
    static const u8 tp[] = {1, 2, 0x40, 0x64};
    memset(&client, 0, sizeof client);
    client.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
    client.alpn_count = 1;
    client.groups[0] = TLS13_GROUP_X25519;
    client.groups[1] = TLS13_GROUP_SECP256R1;
    client.group_count = 2;
    client.key_share_count = 1;
    client.transport_params = tp;
    client.transport_params_len = sizeof tp;
    sha256(cert, cert_len, client.pinned_digests[0]);
    client.pinned_count = 1;
    server = client;
    server.is_server = 1;
    server.cert_chain = chain;
    server.cert_count = 1;
    server.ecdsa_key = key;
  }
};

void feed(Tls13Conn* c, u32 level, const u8* data, size_t size, u32 chunk) {
  for (size_t at = 0; at < size;) {
    size_t n = size - at < chunk ? size - at : chunk;
    if (!tls13_input(c, level, data + at, (u32)n)) return;
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size < 2) return 0;
  u32 mode = data[0] & 7;
  u32 chunk = data[1] ? data[1] : 65536;
  data += 2, size -= 2;
  CryptoRng rng_c, rng_s;
  u8 seed_c[32] = {1}, seed_s[32] = {2};
  crypto_rng_init_seed(&rng_c, seed_c);
  crypto_rng_init_seed(&rng_s, seed_s);
  Tls13Conn client, server;
  tls13_conn_init(&client, &f->client, &rng_c, &g_heap);
  tls13_conn_init(&server, &f->server, &rng_s, &g_heap);
  if (mode == 0) {
    feed(&server, 0, data, size, chunk);
  } else {
    tls13_client_start(&client);
    if (mode >= 2) {
      tls13_input(&server, 0, client.out[0].data, client.out[0].len);
      tls13_input(&client, 0, server.out[0].data, server.out[0].len);
      // Deliver the server's level-1 messages up to the one the fuzz bytes replace.
      u32 deliver = mode >= 6 ? 4 : mode - 2, at = 0;
      const u8* fl = server.out[1].data;
      for (u32 i = 0; i < deliver && at + 4 <= server.out[1].len; i++) {
        u32 len = 4 + (((u32)fl[at + 1] << 16) | ((u32)fl[at + 2] << 8) | fl[at + 3]);
        tls13_input(&client, 1, fl + at, len);
        at += len;
      }
      if (client.alert || server.alert) abort();  // the real exchange must be clean up to here
    }
    if (mode == 7) {
      tls13_input(&server, 1, client.out[1].data, 0);
      feed(&server, 1, data, size, chunk);
    } else {
      feed(&client, mode >= 6 ? 2 : mode == 1 ? 0 : 1, data, size, chunk);
    }
  }
  // Sanity of what the engine reports.
  if (client.out[0].len > client.out[0].cap || server.out[1].len > server.out[1].cap) abort();
  if (client.handshake_done && client.state != TLS13_CONNECTED) abort();
  tls13_conn_free(&client);
  tls13_conn_free(&server);
  return 0;
}
