// ECDSA P-256 signing (constant time in d and k) and checking, and DER conversion.
#include "lib/crypto/crypto_ecdsa.h"

#include <string.h>

#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_sha256.h"

namespace {

// Signs and checks ECDSA P-256 signatures over 32-byte digests and converts between raw r || s and
// DER. Signing seeds an HMAC generator with the private key and digest through hmac3, draws nonce
// candidates from it and stops at the first that gives nonzero r and s. Checking rebuilds the
// nonce point from the signature and compares its x coordinate with r. The DER writer and reader
// are built on one-integer helpers and do not check r or s against the group order.
int is_zero32(const u8 a[32]) {
  u32 acc = 0;
  for (int i = 0; i < 32; i++) acc |= a[i];
  // With acc 0 the subtraction wraps and bit 8 is set, giving 1; for 1..255 it stays below 255 and
  // the shift leaves 0.
  return (int)(1 & ((acc - 1) >> 8));
}

// MACs the five pieces as one concatenated message. out is written by the last call, after the key
// has gone in, which lets the signer pass k as both.
void hmac3(u8 out[32], const u8 key[32], const u8* a, u32 a_len, const u8* b, u32 b_len, const u8* c,
           u32 c_len, const u8* d, u32 d_len, const u8* e, u32 e_len) {
  HmacSha256Ctx ctx;
  hmac_sha256_init(&ctx, key, 32);
  hmac_sha256_update(&ctx, a, a_len);
  hmac_sha256_update(&ctx, b, b_len);
  hmac_sha256_update(&ctx, c, c_len);
  hmac_sha256_update(&ctx, d, d_len);
  hmac_sha256_update(&ctx, e, e_len);
  hmac_sha256_final(&ctx, out);
}

}  // namespace

int ecdsa_p256_sign(const u8 private_key[32], const u8 digest[32], CryptoRng* rng, u8 signature_out[64]) {
  if (is_zero32(private_key) || !p256_bytes_less_than(private_key, kP256Order)) return 0;
  u8 h[32];
  memcpy(h, digest, 32);
  // The reduced digest serves both as generator seed and as the scalar e.
  p256_reduce_mod_n(h);

  u8 extra[32];
  u32 extra_len = 0;
  if (rng) {
    crypto_rng_fill(rng, extra, 32);
    extra_len = 32;
  }
  u8 v[32], k[32];
  memset(v, 0x01, 32);
  memset(k, 0x00, 32);
  const u8 zero = 0x00, one = 0x01;
  // Two seeding passes, told apart by the 0x00 and 0x01 bytes, as in RFC 6979. Without a generator
  // extra_len stays 0 and the last piece adds nothing.
  hmac3(k, k, v, 32, &zero, 1, private_key, 32, h, 32, extra, extra_len);
  hmac_sha256(k, 32, v, 32, v);
  hmac3(k, k, v, 32, &one, 1, private_key, 32, h, 32, extra, extra_len);
  hmac_sha256(k, 32, v, 32, v);

  P256Fe d_m, e_m;
  p256_scalar_from_bytes(d_m, private_key);
  p256_scalar_from_bytes(e_m, h);

  int result = 0;
  for (u32 candidate = 0; candidate < ECDSA_SIGN_CANDIDATES && !result; candidate++) {
    // After a refused candidate, K and V are both renewed before the next draw.
    if (candidate > 0) {
      hmac3(k, k, v, 32, &zero, 1, nullptr, 0, nullptr, 0, nullptr, 0);
      hmac_sha256(k, 32, v, 32, v);
    }
    hmac_sha256(k, 32, v, 32, v);
    u8 nonce[32], nonce_le[32], r[32], s[32];
    memcpy(nonce, v, 32);
    // Out-of-range candidates are dropped, not reduced, since reducing would bias the nonce.
    if (is_zero32(nonce) || !p256_bytes_less_than(nonce, kP256Order)) continue;
    P256Point rp;
    p256_scalar_to_le(nonce_le, nonce);
    p256_mul_base(&rp, nonce_le);
    int finite = p256_point_to_affine_bytes(&rp, r, nullptr);
    crypto_wipe(&rp, sizeof(rp));
    crypto_wipe(nonce_le, 32);
    if (finite) {
      // x is a field element and the field prime exceeds the group order, so x can be n or more.
      p256_reduce_mod_n(r);
      if (!is_zero32(r)) {
        P256Fe k_m, kinv, r_m, s_m;
        p256_scalar_from_bytes(k_m, nonce);
        p256_scalar_inv(kinv, k_m);
        p256_scalar_from_bytes(r_m, r);
        // Computes s = (r * d + e) / k mod n.
        p256_scalar_mul(s_m, r_m, d_m);
        p256_scalar_add(s_m, s_m, e_m);
        p256_scalar_mul(s_m, s_m, kinv);
        p256_scalar_to_bytes(s, s_m);
        if (!is_zero32(s)) {
          memcpy(signature_out, r, 32);
          memcpy(signature_out + 32, s, 32);
          result = 1;
        }
        crypto_wipe(k_m, sizeof(k_m));
        crypto_wipe(kinv, sizeof(kinv));
        crypto_wipe(s_m, sizeof(s_m));
      }
    }
    crypto_wipe(nonce, 32);
    crypto_wipe(s, 32);
  }
  crypto_wipe(k, 32);
  crypto_wipe(v, 32);
  crypto_wipe(d_m, sizeof(d_m));
  crypto_wipe(e_m, sizeof(e_m));
  crypto_wipe(extra, 32);
  crypto_wipe(h, 32);
  return result;
}

// With w = 1/s, the point is (e * w)G + (r * w)Q. Its x mod n must equal r.
int ecdsa_p256_verify(const u8 public_key[65], const u8 digest[32], const u8 signature[64]) {
  const u8* r = signature;
  const u8* s = signature + 32;
  if (is_zero32(r) || is_zero32(s)) return 0;
  if (!p256_bytes_less_than(r, kP256Order) || !p256_bytes_less_than(s, kP256Order)) return 0;
  P256Point q;
  if (!p256_point_decode(public_key, &q)) return 0;
  u8 h[32];
  memcpy(h, digest, 32);
  p256_reduce_mod_n(h);
  P256Fe e_m, r_m, s_m, w, u1_m, u2_m;
  p256_scalar_from_bytes(e_m, h);
  p256_scalar_from_bytes(r_m, r);
  p256_scalar_from_bytes(s_m, s);
  p256_scalar_inv(w, s_m);
  p256_scalar_mul(u1_m, e_m, w);
  p256_scalar_mul(u2_m, r_m, w);
  u8 u1[32], u2[32];
  p256_scalar_to_bytes(u1, u1_m);
  p256_scalar_to_bytes(u2, u2_m);
  // Converts in place, so p256_scalar_to_le must accept the same buffer as input and output.
  p256_scalar_to_le(u1, u1);
  p256_scalar_to_le(u2, u2);
  P256Point rp;
  p256_mul_base_and_point(&rp, u1, &q, u2);
  u8 x[32];
  if (!p256_point_to_affine_bytes(&rp, x, nullptr)) return 0;
  p256_reduce_mod_n(x);
  u32 diff = 0;
  for (int i = 0; i < 32; i++) diff |= (u32)(x[i] ^ r[i]);
  return (int)(1 & ((diff - 1) >> 8));
}

// Skipping stops at the last byte, so zero still becomes 02 01 00. A top bit would read as
// negative and gets a zero byte in front: 0x80 becomes 02 02 00 80.
u32 ecdsa_der_write_integer(u8* out, const u8 value[32]) {
  u32 skip = 0;
  while (skip < 31 && value[skip] == 0) skip++;
  u32 pad = value[skip] >= 0x80 ? 1 : 0;
  u32 len = 32 - skip + pad;
  out[0] = 0x02;
  out[1] = (u8)len;
  u32 pos = 2;
  if (pad) out[pos++] = 0x00;
  memcpy(out + pos, value + skip, 32 - skip);
  return 2 + len;
}

u32 ecdsa_sig_to_der(const u8 signature[64], u8* out) {
  // Two integers of at most 35 bytes fill 70, so the one-byte length form is enough.
  u8 body[70];
  u32 len = ecdsa_der_write_integer(body, signature);
  len += ecdsa_der_write_integer(body + len, signature + 32);
  out[0] = 0x30;
  out[1] = (u8)len;
  memcpy(out + 2, body, len);
  return 2 + len;
}

// On refusal neither the cursor nor out has been changed.
int ecdsa_der_read_integer(const u8** cursor, const u8* end, u8 out[32]) {
  const u8* p = *cursor;
  if (end - p < 2) return 0;
  if (p[0] != 0x02) return 0;
  u32 len = p[1];
  if (len < 1 || len > 127 || len > (u32)(end - p - 2)) return 0;
  const u8* content = p + 2;
  if (content[0] >= 0x80) return 0;  // negative
  const u8* mag = content;
  u32 mag_len = len;
  if (len >= 2 && content[0] == 0x00) {
    if (content[1] < 0x80) return 0;  // not minimal
    mag++;
    mag_len--;
  }
  if (mag_len > 32) return 0;
  memset(out, 0, 32);
  memcpy(out + 32 - mag_len, mag, mag_len);
  *cursor = content + len;
  return 1;
}

int ecdsa_sig_from_der(const u8* der, u32 length, u8 signature_out[64]) {
  if (length < 2 || der[0] != 0x30 || der[1] >= 0x80 || der[1] != length - 2) return 0;
  const u8* cursor = der + 2;
  const u8* end = der + length;
  if (!ecdsa_der_read_integer(&cursor, end, signature_out)) return 0;
  if (!ecdsa_der_read_integer(&cursor, end, signature_out + 32)) return 0;
  // Bytes left over after the second integer refuse the signature, with signature_out already
  // filled.
  return cursor == end ? 1 : 0;
}
