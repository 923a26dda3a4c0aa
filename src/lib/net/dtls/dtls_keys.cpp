// Key derivation: the two transcript forms, the DTLS 1.2 PRF with the extended master secret,
// the DTLS 1.3 key schedule under the "dtls13" label prefix, Finished values, signed digests
// and the KeyUpdate traffic-secret step. Every intermediate secret is wiped after use.
#include <string.h>

#include "lib/net/dtls/dtls.h"
#include "lib/net/tls13/tls13.h"

namespace {

// Context for both "derived" steps of the 1.3 schedule, which hash no handshake messages and so
// take this fixed value instead of a transcript hash.
const u8 kEmptyHash[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                           0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                           0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
const u8 kZero[32] = {};

const char kPrefix[] = "dtls13";

// Fills one direction's DTLS 1.2 keys, which belong to epoch 1. The slot is wiped first so nothing
// of an earlier key set survives, and `installed` is set last. `key` and `iv` point into the
// caller's key block and are copied or expanded here.
void install_12(DtlsKeySet* k, u32 chacha, const u8* key, const u8* iv) {
  dtls_key_set_wipe(k);
  k->chacha = chacha;
  k->epoch = 1;
  if (chacha) {
    memcpy(k->chacha_key, key, 32);
    memcpy(k->iv, iv, 12);
  } else {
    aes_gcm_setup(&k->aead, key, 16, dtls_cpu_features());
    // With AES-GCM only 4 bytes of the nonce come from the key block; DTLS 1.2 carries the other 8
    // in each record. ChaCha20 takes all 12 from the key block.
    memcpy(k->iv, iv, 4);
  }
  k->installed = 1;
}

}  // namespace

u32 dtls_cpu_features() {
  static const u32 features = crypto_cpu_features();
  return features;
}

void dtls_digest_sha256(const void* data, u32 length, u8 out[32]) {
  Sha256Ctx c;
  tls13_sha256_init(&c);
  sha256_update(&c, data, length);
  sha256_final(&c, out);
}

// Feeds one whole handshake message to the running hashes. DTLS 1.2 hashes the 12-byte header as
// if the message were unfragmented, with offset 0 and fragment length equal to the length; DTLS
// 1.3 hashes just type and length, the first 4 bytes. While the version is undecided neither test
// excludes a hash, so both are fed and either can be used later.
void dtls_transcript_add(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length) {
  u8 h[12] = {type, (u8)(length >> 16), (u8)(length >> 8), (u8)length, (u8)(message_seq >> 8), (u8)message_seq,
              0,    0,                  0,                 (u8)(length >> 16), (u8)(length >> 8), (u8)length};
  if (conn->version != DTLS_VERSION_13) {
    sha256_update(&conn->transcript12, h, 12);
    sha256_update(&conn->transcript12, body, length);
  }
  if (conn->version != DTLS_VERSION_12) {
    sha256_update(&conn->transcript13, h, 4);
    sha256_update(&conn->transcript13, body, length);
  }
}

void dtls_transcript_hash(const DtlsConn* conn, u8 out[32]) {
  // Finalizing a copy leaves the running hash open for further messages. Before the version is
  // settled this reads the 1.3 transcript.
  Sha256Ctx c = conn->version == DTLS_VERSION_12 ? conn->transcript12 : conn->transcript13;
  sha256_final(&c, out);
}

void dtls_transcript_restart(DtlsConn* conn) {
  tls13_sha256_init(&conn->transcript12);
  tls13_sha256_init(&conn->transcript13);
}

// Replaces the first ClientHello in the 1.3 transcript by a synthetic message: a 4-byte header
// with length 0x20, then the 32-byte hash of what was there. It must run after that ClientHello
// was added and before the HelloRetryRequest is.
void dtls13_transcript_hrr(DtlsConn* conn) {
  u8 hash[32];
  sha256_final(&conn->transcript13, hash);
  tls13_sha256_init(&conn->transcript13);
  static const u8 head[4] = {0xFE, 0, 0, 0x20};
  sha256_update(&conn->transcript13, head, 4);
  sha256_update(&conn->transcript13, hash, 32);
}

// The TLS 1.2 expansion with HMAC-SHA256. The seed is label, seed1 and seed2 joined; `a` is the
// chained value, each the HMAC of the one before, and every output block is the HMAC of `a` and
// the seed. The keyed state is set up once in `base` and copied for each HMAC.
void dtls12_prf(const u8* secret, u32 secret_length, const char* label, const u8* seed1, u32 seed1_length,
                const u8* seed2, u32 seed2_length, u8* out, u32 length) {
  u32 label_length = (u32)strlen(label);
  HmacSha256Ctx base;
  tls13_hmac_init(&base, secret, secret_length);
  u8 a[32], block[32];
  HmacSha256Ctx c = base;
  hmac_sha256_update(&c, label, label_length);
  hmac_sha256_update(&c, seed1, seed1_length);
  hmac_sha256_update(&c, seed2, seed2_length);
  hmac_sha256_final(&c, a);
  u32 done = 0;
  while (done < length) {
    c = base;
    hmac_sha256_update(&c, a, 32);
    hmac_sha256_update(&c, label, label_length);
    hmac_sha256_update(&c, seed1, seed1_length);
    hmac_sha256_update(&c, seed2, seed2_length);
    hmac_sha256_final(&c, block);
    // The last block is cut to fit: 88 bytes are written as 32, 32 and 24. The chain advances only
    // if another block is needed.
    u32 n = length - done < 32 ? length - done : 32;
    memcpy(out + done, block, n);
    done += n;
    if (done < length) {
      c = base;
      hmac_sha256_update(&c, a, 32);
      hmac_sha256_final(&c, a);
    }
  }
  crypto_wipe(a, sizeof a);
  crypto_wipe(block, sizeof block);
  crypto_wipe(&base, sizeof base);
}

// The master secret is bound to the transcript hash at the moment of the call, so the transcript
// must already run through the ClientKeyExchange, otherwise the two sides derive different keys.
void dtls12_derive_keys(DtlsConn* conn, const u8 premaster[32]) {
  u8 session_hash[32];
  dtls_transcript_hash(conn, session_hash);
  dtls12_prf(premaster, 32, "extended master secret", session_hash, 32, nullptr, 0, conn->master_secret, 48);
  u8 block[88];
  u32 chacha = conn->chacha;
  u32 kl = chacha ? 32 : 16, il = chacha ? 12 : 4;
  // Two keys and two IVs, with no MAC keys because both suites are AEADs: 2 * (32 + 12) = 88 bytes
  // for ChaCha20, which fills `block`, and 2 * (16 + 4) = 40 for AES.
  u32 total = 2 * (kl + il);
  // Key expansion takes the server random first; swapping the two yields keys the peer does not
  // have.
  dtls12_prf(conn->master_secret, 48, "key expansion", conn->server_random, 32, conn->client_random, 32, block, total);
  const u8* ck = block;
  const u8* sk = block + kl;
  // The block holds client key, server key, client IV, server IV. For AES they start at 0, 16, 32
  // and 36. Each side sends with its own pair and receives with the other.
  const u8* civ = block + 2 * kl;
  const u8* siv = civ + il;
  int client = conn->config.role == 0;
  install_12(&conn->send_app, chacha, client ? ck : sk, client ? civ : siv);
  install_12(&conn->recv_cur, chacha, client ? sk : ck, client ? siv : civ);
  crypto_wipe(block, sizeof block);
  crypto_wipe(session_hash, sizeof session_hash);
}

void dtls12_finished(const DtlsConn* conn, int client, const u8 hash[32], u8 out[12]) {
  dtls12_prf(conn->master_secret, 48, client ? "client finished" : "server finished", hash, 32, nullptr, 0, out, 12);
}

void dtls13_key_set_from_secret(DtlsKeySet* keys, u32 chacha, u64 epoch, const u8 secret[32]) {
  u32 kl = chacha ? 32 : 16;
  u8 key[32], iv[12], sn[32], s[32];
  // The copy lets `secret` point into `keys` itself, as when a set is replaced from its own stored
  // secret; the wipe below would otherwise destroy the input.
  memcpy(s, secret, 32);
  tls13_hkdf_expand_label(kPrefix, s, "key", nullptr, 0, key, kl);
  tls13_hkdf_expand_label(kPrefix, s, "iv", nullptr, 0, iv, 12);
  tls13_hkdf_expand_label(kPrefix, s, "sn", nullptr, 0, sn, kl);
  dtls_key_set_wipe(keys);
  keys->chacha = chacha;
  keys->epoch = epoch;
  if (chacha) {
    memcpy(keys->chacha_key, key, 32);
    memcpy(keys->chacha_sn_key, sn, 32);
  } else {
    aes_gcm_setup(&keys->aead, key, 16, dtls_cpu_features());
    aes_expand_key(&keys->sn_key, sn, 16, dtls_cpu_features());
  }
  memcpy(keys->iv, iv, 12);
  // The traffic secret is kept beside the keys because dtls13_next_secret needs it to step to the
  // following epoch.
  memcpy(keys->secret, s, 32);
  keys->installed = 1;
  crypto_wipe(key, sizeof key);
  crypto_wipe(iv, sizeof iv);
  crypto_wipe(sn, sizeof sn);
  crypto_wipe(s, sizeof s);
}

void dtls13_next_secret(const u8 secret[32], u8 out[32]) {
  tls13_hkdf_expand_label(kPrefix, secret, "traffic upd", nullptr, 0, out, 32);
}

// Call this when the transcript ends with the ServerHello, because both traffic secrets hash it.
// The resulting keys are for epoch 2, and handshake_secret stays in the connection for
// dtls13_derive_app_keys.
void dtls13_derive_handshake_keys(DtlsConn* conn, const u8 shared[32]) {
  u8 h[32], early[32], derived[32];
  dtls_transcript_hash(conn, h);
  // No pre-shared key is used, so the early secret is extracted from zeros with a zero salt.
  tls13_hmac(kZero, 32, kZero, 32, early);
  tls13_hkdf_expand_label(kPrefix, early, "derived", kEmptyHash, 32, derived, 32);
  tls13_hmac(derived, 32, shared, 32, conn->handshake_secret);
  tls13_hkdf_expand_label(kPrefix, conn->handshake_secret, "c hs traffic", h, 32, conn->client_hs_secret, 32);
  tls13_hkdf_expand_label(kPrefix, conn->handshake_secret, "s hs traffic", h, 32, conn->server_hs_secret, 32);
  int client = conn->config.role == 0;
  dtls13_key_set_from_secret(&conn->send_handshake, conn->chacha, 2,
                             client ? conn->client_hs_secret : conn->server_hs_secret);
  dtls13_key_set_from_secret(&conn->recv_handshake, conn->chacha, 2,
                             client ? conn->server_hs_secret : conn->client_hs_secret);
  crypto_wipe(early, sizeof early);
  crypto_wipe(derived, sizeof derived);
}

// `hash` must cover the transcript through the server's Finished, and dtls13_derive_handshake_keys
// must have run before.
void dtls13_derive_app_keys(DtlsConn* conn, const u8 hash[32]) {
  u8 derived[32], master[32], cs[32], ss[32], next[32];
  tls13_hkdf_expand_label(kPrefix, conn->handshake_secret, "derived", kEmptyHash, 32, derived, 32);
  tls13_hmac(derived, 32, kZero, 32, master);
  tls13_hkdf_expand_label(kPrefix, master, "c ap traffic", hash, 32, cs, 32);
  tls13_hkdf_expand_label(kPrefix, master, "s ap traffic", hash, 32, ss, 32);
  int client = conn->config.role == 0;
  const u8* own = client ? cs : ss;
  const u8* peer = client ? ss : cs;
  dtls13_key_set_from_secret(&conn->send_app, conn->chacha, 3, own);
  dtls13_key_set_from_secret(&conn->recv_cur, conn->chacha, 3, peer);
  // The peer's epoch 4 keys are prepared along with epoch 3, so receiving is one key update ahead.
  // The sending side has no such spare set.
  dtls13_next_secret(peer, next);
  dtls13_key_set_from_secret(&conn->recv_next, conn->chacha, 4, next);
  crypto_wipe(derived, sizeof derived);
  crypto_wipe(master, sizeof master);
  crypto_wipe(cs, sizeof cs);
  crypto_wipe(ss, sizeof ss);
  crypto_wipe(next, sizeof next);
}

void dtls13_finished(const u8 traffic_secret[32], const u8 hash[32], u8 out[32]) {
  u8 key[32];
  tls13_hkdf_expand_label(kPrefix, traffic_secret, "finished", nullptr, 0, key, 32);
  tls13_hmac(key, 32, hash, 32, out);
  crypto_wipe(key, sizeof key);
}

void dtls13_cert_verify_digest(u8 out[32], const u8 hash[32], int server) {
  tls13_cert_verify_digest(out, hash, server);
}
