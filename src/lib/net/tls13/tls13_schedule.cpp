// The TLS 1.3 key schedule over SHA-256, the transcript, Finished and the CertificateVerify digest.
#include <string.h>

#include "lib/base/base_string.h"
#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "os/core/os_log.h"

namespace {

// SHA-256 of the empty string.
const u8 kEmptyHash[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                           0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                           0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// A started SHA-256 context, made once: starting a context probes the processor each time, which
// costs more than the hashing in a handshake on machines where that probe traps.
const Sha256Ctx* sha_started() {
  // The lambda runs on the first call only. Later calls return the same const context, which
  // callers copy and must not feed data into directly.
  static const Sha256Ctx started = [] {
    Sha256Ctx c;
    sha256_init(&c);
    return c;
  }();
  return &started;
}

// The callback is optional, and it is handed the raw 32-byte secret. Connections are told apart by
// client_random, so that field must be filled before any secret is derived.
void key_log(Tls13Conn* conn, const char* label, const u8* secret) {
  if (conn->config.key_log) conn->config.key_log(conn->config.key_log_user, label, conn->client_random, secret, 32);
}

// Stores a client / server pair into the given slot of the read and write secrets.
void store_pair(Tls13Conn* conn, u32 slot, const u8 client[32], const u8 server[32]) {
  // The pair arrives named by role, but the connection stores it by direction: a server writes
  // with the server secret and reads with the client secret, and a client does the reverse.
  const u8* mine = conn->config.is_server ? server : client;
  const u8* peer = conn->config.is_server ? client : server;
  memcpy(conn->write_secrets[slot], mine, 32);
  memcpy(conn->read_secrets[slot], peer, 32);
}

}  // namespace

// Copies the ready-made context over *ctx, so whatever ctx held before is discarded.
void tls13_sha256_init(Sha256Ctx* ctx) { *ctx = *sha_started(); }

// Leaves both hash states with their padded key block already absorbed, so the result can be
// copied to start several MACs under one key without processing the key again.
void tls13_hmac_init(HmacSha256Ctx* ctx, const u8* key, u32 key_len) {
  u8 pad[64];
  u8 hashed[32];
  // HMAC pads the key to one 64-byte SHA-256 block, so a longer key is replaced by its 32-byte
  // hash first.
  if (key_len > 64) {
    Sha256Ctx k = *sha_started();
    sha256_update(&k, key, key_len);
    sha256_final(&k, hashed);
    key = hashed;
    key_len = 32;
  }
  for (u32 i = 0; i < 64; i++) pad[i] = (u8)((i < key_len ? key[i] : 0) ^ 0x36);
  ctx->inner = *sha_started();
  sha256_update(&ctx->inner, pad, 64);
  // Turns the inner pad into the outer one without reading the key again: a key byte 0x01 gave
  // 0x37 above, and 0x37 ^ 0x6A is 0x5D, which equals 0x01 ^ 0x5C.
  for (u32 i = 0; i < 64; i++) pad[i] ^= 0x36 ^ 0x5c;
  ctx->outer = *sha_started();
  sha256_update(&ctx->outer, pad, 64);
  crypto_wipe(pad, 64);
  crypto_wipe(hashed, 32);
}

void tls13_hmac(const u8* key, u32 key_len, const void* data, u32 len, u8 out[32]) {
  HmacSha256Ctx h;
  tls13_hmac_init(&h, key, key_len);
  hmac_sha256_update(&h, data, len);
  hmac_sha256_final(&h, out);
}

// HKDF-Expand with the TLS 1.3 label structure as its info. Each round MACs the previous block,
// the output length, the prefixed label, the context and a counter, until out_len bytes are
// filled. An out_len of 44 takes 32 bytes from block 1 and 12 from block 2.
void tls13_hkdf_expand_label(const char* prefix, const u8 secret[32], const char* label, const u8* context,
                             u32 context_len, u8* out, u32 out_len) {
  u32 label_len = cstr_len(label);
  u32 ctx_len = context_len;
  // The label and context lengths each go into a single byte. The cap of 255 blocks keeps the
  // one-byte counter from repeating within an output.
  QX_ASSERT(cstr_len(prefix) == 6 && 6 + label_len <= 255 && ctx_len <= 255 && out_len <= 255 * SHA256_DIGEST_BYTES);
  if (out_len == 0) return;
  u8 head[3] = {(u8)(out_len >> 8), (u8)out_len, (u8)(6 + label_len)};
  u8 ctx_byte = (u8)ctx_len;
  HmacSha256Ctx base, h;
  tls13_hmac_init(&base, secret, 32);
  u8 block[32];
  u32 done = 0;
  for (u8 counter = 1; done < out_len; counter++) {
    // Restarts from the keyed state, so the secret is run through the pads once however many
    // blocks are needed.
    h = base;
    // The first block has no predecessor, and block is still uninitialised at that point.
    if (counter > 1) hmac_sha256_update(&h, block, 32);
    hmac_sha256_update(&h, head, 3);
    hmac_sha256_update(&h, prefix, 6);
    hmac_sha256_update(&h, label, label_len);
    hmac_sha256_update(&h, &ctx_byte, 1);
    if (ctx_len) hmac_sha256_update(&h, context, ctx_len);
    hmac_sha256_update(&h, &counter, 1);
    hmac_sha256_final(&h, block);
    u32 n = out_len - done < 32 ? out_len - done : 32;
    memcpy(out + done, block, n);
    done += n;
  }
  crypto_wipe(block, 32);
  crypto_wipe(&base, sizeof base);
  crypto_wipe(&h, sizeof h);
}

// One step down the schedule: the old secret is expanded under "derived" with the empty hash, and
// the result keys an HMAC over the new input. It leads from the early secret to the handshake
// secret, and from there to the master secret.
void tls13_derive_extract(const u8 secret[32], const u8* ikm, u32 ikm_len, u8 out[32]) {
  u8 derived[32];
  tls13_hkdf_expand_label("tls13 ", secret, "derived", kEmptyHash, 32, derived, 32);
  tls13_hmac(derived, 32, ikm, ikm_len, out);
  crypto_wipe(derived, 32);
}

void tls13_transcript_hash(const Tls13Conn* conn, u8 out[32]) {
  // Finalising ends a hash state, so it is done on a copy and the running transcript can take
  // further messages.
  Sha256Ctx copy = conn->transcript;
  sha256_final(&copy, out);
}

// The transcript must end with ServerHello when this runs, because both traffic secrets are bound
// to its hash. shared may be 32 bytes or, for the hybrid group, 64.
void tls13_derive_handshake_secrets(Tls13Conn* conn, const u8* shared, u32 shared_len) {
  u8 zeros[32] = {}, early[32], hash[32], client[32], server[32];
  // Without a pre-shared key, the early secret is an extract of 32 zero bytes under a zero salt.
  tls13_hmac(zeros, 32, zeros, 32, early);
  tls13_derive_extract(early, shared, shared_len, conn->handshake_secret);
  crypto_wipe(early, 32);
  tls13_transcript_hash(conn, hash);
  tls13_hkdf_expand_label("tls13 ", conn->handshake_secret, "c hs traffic", hash, 32, client, 32);
  tls13_hkdf_expand_label("tls13 ", conn->handshake_secret, "s hs traffic", hash, 32, server, 32);
  key_log(conn, "SERVER_HANDSHAKE_TRAFFIC_SECRET", server);
  key_log(conn, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", client);
  // Slot 0 holds the handshake pair and slot 1 the application pair.
  store_pair(conn, 0, client, server);
  // The ready bits are raised only after the secrets are in place.
  conn->read_ready |= TLS13_READY_HANDSHAKE;
  conn->write_ready |= TLS13_READY_HANDSHAKE;
  crypto_wipe(client, 32);
  crypto_wipe(server, 32);
}

// Needs handshake_secret from the earlier step and a transcript that ends with the server's
// Finished. Running it sooner, or after the client's Finished was added, gives secrets the peer
// does not share.
void tls13_derive_application_secrets(Tls13Conn* conn) {
  u8 zeros[32] = {}, hash[32], client[32], server[32];
  // No new key material enters at this stage, so the input is 32 zero bytes.
  tls13_derive_extract(conn->handshake_secret, zeros, 32, conn->master_secret);
  tls13_transcript_hash(conn, hash);
  tls13_hkdf_expand_label("tls13 ", conn->master_secret, "c ap traffic", hash, 32, client, 32);
  tls13_hkdf_expand_label("tls13 ", conn->master_secret, "s ap traffic", hash, 32, server, 32);
  key_log(conn, "SERVER_TRAFFIC_SECRET_0", server);
  key_log(conn, "CLIENT_TRAFFIC_SECRET_0", client);
  store_pair(conn, 1, client, server);
  conn->read_ready |= TLS13_READY_APPLICATION;
  conn->write_ready |= TLS13_READY_APPLICATION;
  crypto_wipe(client, 32);
  crypto_wipe(server, 32);
}

void tls13_finished_mac(const u8 traffic_secret[32], const u8 transcript_hash[32], u8 out[32]) {
  u8 key[32];
  // The empty context still contributes its zero length byte to the expansion.
  tls13_hkdf_expand_label("tls13 ", traffic_secret, "finished", nullptr, 0, key, 32);
  tls13_hmac(key, 32, transcript_hash, 32, out);
  crypto_wipe(key, 32);
}

// The caller supplies the transcript hash, which must cover the messages before this Finished and
// not the Finished itself.
int tls13_check_finished(Tls13Conn* conn, WireReader* body, const u8 traffic_secret[32], const u8 transcript_hash[32]) {
  if (body->failed || body->end - body->pos != 32) return tls13_fail(conn, TLS13_ALERT_DECODE_ERROR);
  u8 expect[32];
  tls13_finished_mac(traffic_secret, transcript_hash, expect);
  int ok = crypto_equal(expect, body->pos, 32);
  // Wiped before the result is acted on, so the failure path leaves no copy either.
  crypto_wipe(expect, 32);
  if (!ok) return tls13_fail(conn, TLS13_ALERT_DECRYPT_ERROR);
  body->pos = body->end;
  return 1;
}

int tls13_write_finished(Tls13Conn* conn, u32 level, const u8 traffic_secret[32]) {
  Tls13Output* o = &conn->out[level];
  // 36 is the 4-byte handshake header plus the 32-byte MAC.
  if (o->cap - o->len < 36) return tls13_fail(conn, TLS13_ALERT_INTERNAL_ERROR);
  u8 hash[32];
  // Taken before the message joins the transcript, since a Finished never covers itself.
  tls13_transcript_hash(conn, hash);
  u8* m = o->data + o->len;
  m[0] = 20, m[1] = 0, m[2] = 0, m[3] = 32;
  tls13_finished_mac(traffic_secret, hash, m + 4);
  sha256_update(&conn->transcript, m, 36);
  o->len += 36;
  return 1;
}

// Builds the content TLS 1.3 signs: 64 spaces, a context string naming the signer's role, a zero
// byte and the transcript hash. The role string keeps a server signature from passing as a client
// one.
void tls13_cert_verify_digest(u8 out[32], const u8 transcript_hash[32], int server) {
  static const char kServer[] = "TLS 1.3, server CertificateVerify";
  static const char kClient[] = "TLS 1.3, client CertificateVerify";
  u8 pad[64];
  memset(pad, 0x20, 64);
  Sha256Ctx ctx;
  tls13_sha256_init(&ctx);
  sha256_update(&ctx, pad, 64);
  sha256_update(&ctx, server ? kServer : kClient, 34);  // with the NUL
  sha256_update(&ctx, transcript_hash, 32);
  sha256_final(&ctx, out);
}

// After a HelloRetryRequest, the first ClientHello is represented by a synthetic message of type
// 0xFE holding its hash. The transcript must contain that hello and nothing else when this is
// called.
void tls13_transcript_restart(Tls13Conn* conn) {
  u8 head[36] = {0xFE, 0, 0, 32};
  sha256_final(&conn->transcript, head + 4);
  // The old state was consumed by the finalisation, so a fresh one is needed before the synthetic
  // message goes in.
  tls13_sha256_init(&conn->transcript);
  sha256_update(&conn->transcript, head, 36);
}
