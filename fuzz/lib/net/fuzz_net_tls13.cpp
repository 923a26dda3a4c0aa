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

u8* copy_buffer(const u8* from, u32 cap) {
  if (!from) return nullptr;
  u8* p = (u8*)heap_alloc(nullptr, cap, 16, 0);
  memcpy(p, from, cap);
  return p;
}

// A deep copy of an engine, with its own generator copy: each input starts from the same state.
void clone(Tls13Conn* out, const Tls13Conn* from, CryptoRng* rng) {
  *out = *from;
  out->rng = rng;
  out->msg_buf = copy_buffer(from->msg_buf, from->msg_cap);
  for (u32 i = 0; i < 3; i++) out->out[i].data = copy_buffer(from->out[i].data, from->out[i].cap);
  out->peer_transport_params = copy_buffer(from->peer_transport_params, TLS13_MAX_TRANSPORT_PARAMS);
  out->mlkem_secret = copy_buffer(from->mlkem_secret, MLKEM768_DK_BYTES);
  out->cookie = copy_buffer(from->cookie, from->cookie_len);
}

// The engines at the points where fuzz bytes arrive, reached once by a real exchange.
struct Snapshots {
  CryptoRng rng_c, rng_s;
  Tls13Conn server_fresh, client[7], server_wait_finished;
  explicit Snapshots(Fixture* f) {
    u8 seed_c[32] = {1}, seed_s[32] = {2};
    crypto_rng_init_seed(&rng_c, seed_c);
    crypto_rng_init_seed(&rng_s, seed_s);
    tls13_conn_init(&server_fresh, &f->server, &rng_s, &g_heap);
    Tls13Conn c, s;
    tls13_conn_init(&c, &f->client, &rng_c, &g_heap);
    clone(&s, &server_fresh, &rng_s);
    tls13_client_start(&c);
    clone(&client[1], &c, &rng_c);
    tls13_input(&s, 0, c.out[0].data, c.out[0].len);
    tls13_input(&c, 0, s.out[0].data, s.out[0].len);
    clone(&server_wait_finished, &s, &rng_s);
    const u8* fl = s.out[1].data;
    u32 at = 0;
    for (u32 mode = 2; mode <= 6; mode++) {
      clone(&client[mode], &c, &rng_c);
      if (mode == 6 || at + 4 > s.out[1].len) break;
      u32 len = 4 + (((u32)fl[at + 1] << 16) | ((u32)fl[at + 2] << 8) | fl[at + 3]);
      tls13_input(&c, 1, fl + at, len);
      at += len;
    }
    if (c.alert || s.alert || client[6].state != TLS13_CONNECTED) abort();  // the real exchange must be clean
    tls13_conn_free(&c);
    tls13_conn_free(&s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Fixture* f = new Fixture();
  static Snapshots* snap = new Snapshots(f);
  if (size < 2) return 0;
  u32 mode = data[0] & 7;
  u32 chunk = data[1] ? data[1] : 65536;
  data += 2, size -= 2;
  CryptoRng rng = snap->rng_c;
  Tls13Conn conn;
  u32 level = 0;
  if (mode == 0) {
    clone(&conn, &snap->server_fresh, &rng);
  } else if (mode == 7) {
    clone(&conn, &snap->server_wait_finished, &rng);
    level = 1;
  } else {
    clone(&conn, &snap->client[mode], &rng);
    level = mode == 1 ? 0 : mode == 6 ? 2 : 1;
  }
  feed(&conn, level, data, size, chunk);
  // Sanity of what the engine reports.
  for (u32 i = 0; i < 3; i++)
    if (conn.out[i].len > conn.out[i].cap) abort();
  if (conn.handshake_done && conn.state != TLS13_CONNECTED) abort();
  if (conn.alert && tls13_input(&conn, level, data, (u32)size)) abort();  // dead once failed
  tls13_conn_free(&conn);
  return 0;
}
