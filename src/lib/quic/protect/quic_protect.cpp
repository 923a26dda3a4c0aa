/*
 * Derives QUIC packet keys and applies them to outgoing packets. A traffic secret is expanded into
 * a packet key, an IV and a header-protection key, all held in one record per direction; Initial
 * secrets come from the connection id, and later generations come from the secret kept in the
 * record. Sealing builds a nonce from the IV and packet number, encrypts the payload, then masks
 * header bits with a value taken from the ciphertext, so those steps cannot be reordered. The
 * Retry tag stands apart: it uses fixed constants and no key record.
 */
#include "lib/quic/protect/quic_protect.h"

#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "os/core/os_thread_context.h"

namespace {

const u8 kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
const u8 kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                          0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
const u8 kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

void expand(const u8 secret[32], const char* label, u8* out, u32 n) {
  tls13_hkdf_expand_label("tls13 ", secret, label, nullptr, 0, out, n);
}

// Reads keys->suite, so callers must set it first. Any suite other than ChaCha20-Poly1305 takes
// the AES-128 branch.
void set_packet_key(QuicKeys* keys, const u8 secret[32]) {
  if (keys->suite == TLS13_CHACHA20_POLY1305_SHA256) {
    expand(secret, "quic key", keys->chacha_key, 32);
  } else {
    u8 key[16];
    expand(secret, "quic key", key, 16);
    aes_gcm_init(&keys->gcm, key, 16);
    crypto_wipe(key, 16);
  }
}

}  // namespace

// The record is wiped before secret is read, so secret must not point into keys. valid is set
// last, once every key is in place.
void quic_keys_from_secret(QuicKeys* keys, u16 suite, const u8 secret[32]) {
  crypto_wipe(keys, sizeof *keys);
  keys->suite = suite;
  memcpy(keys->secret, secret, 32);
  expand(secret, "quic iv", keys->iv, 12);
  set_packet_key(keys, secret);
  if (suite == TLS13_CHACHA20_POLY1305_SHA256) {
    expand(secret, "quic hp", keys->hp_chacha, 32);
  } else {
    u8 hp[16];
    expand(secret, "quic hp", hp, 16);
    aes_init(&keys->hp_aes, hp, 16);
    crypto_wipe(hp, 16);
  }
  keys->valid = 1;
}

// Both directions share one HMAC extract and differ only in their label. The suite is fixed
// because Initial packets precede any negotiation.
void quic_initial_keys(const u8* dcid, u32 dcid_len, QuicKeys* client_keys, QuicKeys* server_keys) {
  u8 initial[32], secret[32];
  tls13_hmac(kInitialSalt, 20, dcid, dcid_len, initial);
  tls13_hkdf_expand_label("tls13 ", initial, "client in", nullptr, 0, secret, 32);
  quic_keys_from_secret(client_keys, TLS13_AES_128_GCM_SHA256, secret);
  tls13_hkdf_expand_label("tls13 ", initial, "server in", nullptr, 0, secret, 32);
  quic_keys_from_secret(server_keys, TLS13_AES_128_GCM_SHA256, secret);
  crypto_wipe(initial, 32);
  crypto_wipe(secret, 32);
}

void quic_keys_update(QuicKeys* next, const QuicKeys* current) {
  u8 secret[32];
  // The new secret goes to a local buffer first. next and current must still be different records,
  // since current is read again after next is wiped.
  expand(current->secret, "quic ku", secret, 32);
  crypto_wipe(next, sizeof *next);
  next->suite = current->suite;
  memcpy(next->secret, secret, 32);
  expand(secret, "quic iv", next->iv, 12);
  set_packet_key(next, secret);
  // A key update replaces the packet key and IV but keeps the header-protection key, so it is
  // copied and not derived.
  if (current->suite == TLS13_CHACHA20_POLY1305_SHA256) {
    memcpy(next->hp_chacha, current->hp_chacha, 32);
  } else {
    next->hp_aes = current->hp_aes;
  }
  crypto_wipe(secret, 32);
  next->valid = 1;
}

void quic_hp_mask(const QuicKeys* keys, const u8 sample[16], u8 mask[5]) {
  if (keys->suite == TLS13_CHACHA20_POLY1305_SHA256) {
    // The first four sample bytes form a little-endian block counter and the other twelve are the
    // nonce.
    u32 counter = (u32)sample[0] | ((u32)sample[1] << 8) | ((u32)sample[2] << 16) | ((u32)sample[3] << 24);
    static const u8 kZero[5] = {};
    // XOR with zeros yields the raw keystream, which is the mask.
    chacha20_xor(keys->hp_chacha, counter, sample + 4, kZero, 5, mask);
  } else {
    u8 block[16];
    aes_encrypt_block(&keys->hp_aes, sample, block);
    memcpy(mask, block, 5);
    crypto_wipe(block, 16);
  }
}

void quic_packet_nonce(const QuicKeys* keys, u64 pn, u8 nonce[12]) {
  memcpy(nonce, keys->iv, 12);
  // The packet number is XORed big-endian into the last eight bytes: pn 0x1234 changes only
  // nonce[10] by 0x12 and nonce[11] by 0x34.
  for (u32 i = 0; i < 8; i++) nonce[4 + i] ^= (u8)(pn >> (56 - 8 * i));
}

// The buffer needs QUIC_TAG_BYTES of room after the payload. The header is authenticated in its
// unmasked form, so masking comes last.
void quic_packet_seal(const QuicKeys* keys, u64 pn, u8* packet, u32 pn_offset, u32 pn_len, u32 payload_len) {
  u8 nonce[12], mask[16];
  quic_packet_nonce(keys, pn, nonce);
  u32 header_len = pn_offset + pn_len;
  u8* payload = packet + header_len;
  if (keys->suite == TLS13_CHACHA20_POLY1305_SHA256) {
    chacha20_poly1305_seal(keys->chacha_key, nonce, packet, header_len, payload, payload_len, payload, payload + payload_len);
    // The sample starts four bytes past pn_offset whatever pn_len is; with pn_len 2 that is
    // payload + 2. It must be ciphertext, hence after the seal.
    quic_hp_mask(keys, packet + pn_offset + 4, mask);
  } else {
    aes_gcm_seal_hp(&keys->gcm, &keys->hp_aes, nonce, packet, header_len, payload, payload_len, payload,
                    payload + payload_len, 4 - pn_len, mask);
  }
  // Long headers mask the low four bits, short ones five. Bit 0x80 is never masked, so a receiver
  // can make the same choice.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0F : 0x1F);
  for (u32 i = 0; i < pn_len; i++) packet[pn_offset + i] ^= mask[1 + i];
  crypto_wipe(mask, 16);
}

void quic_retry_tag(const u8* odcid, const u8* retry, u32 retry_len, u8 tag[16]) {
  ThreadContext* ctx = tctx_get();
  TempScope scope;
  temp_scope_begin(&scope, ctx ? ctx->temp[0] : tctx_fallback_arena());
  Allocator a;
  arena_allocator(&a, scope.arena);
  // The length byte is clamped to 20, and the clamped value is also what gets authenticated.
  u32 odcid_len = odcid[0] > 20 ? 20 : odcid[0];
  u32 n = 1 + odcid_len + retry_len;
  u8* pseudo = (u8*)a.alloc(a.ctx, n, 16, 0);
  pseudo[0] = (u8)odcid_len;
  memcpy(pseudo + 1, odcid + 1, odcid_len);
  memcpy(pseudo + 1 + odcid_len, retry, retry_len);
  AesGcmKey key;
  aes_gcm_init(&key, kRetryKey, 16);
  // The pseudo-packet is passed wholly as associated data with an empty plaintext, so the tag is
  // the only output.
  aes_gcm_seal(&key, kRetryNonce, pseudo, n, nullptr, 0, nullptr, tag);
  crypto_wipe(&key, sizeof key);
  temp_scope_end(&scope);
}
