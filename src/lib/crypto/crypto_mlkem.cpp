// ML-KEM-768 with fully reduced u16 coefficients (no Montgomery form) and Barrett reduction.
#include "lib/crypto/crypto_mlkem.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_sha3.h"

namespace {

// Implements ML-KEM-768 key generation, encapsulation and decapsulation over polynomials of 256
// coefficients mod 3329. Key generation expands a seed into a matrix and small secrets, multiplies
// them in the NTT domain and packs the result. Encapsulation hashes the message with the key's
// hash to get the shared secret and the encryption randomness. Decapsulation decrypts, repeats
// that hash and encryption, and compares ciphertexts to choose between the real and the rejection
// secret. Coefficients are kept below q between the polynomial steps, and the arithmetic relies on
// it.
const u32 kQ = MLKEM_Q;
const u64 kBarrett = 1290167;  // floor(2^32 / 3329)
const u32 kInvN = 3303;        // 128^-1 mod q

constexpr u32 pow_mod_q(u32 base, u32 e) {
  u32 r = 1;
  for (u32 i = 0; i < e; i++) r = r * base % MLKEM_Q;
  return r;
}
// Reverses seven bits: 1 becomes 64, and 6 (0000110) becomes 48 (0110000).
constexpr u32 bitrev7(u32 x) {
  u32 r = 0;
  for (int i = 0; i < 7; i++) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

struct Tables {
  u16 zetas[128];   // 17^BitRev7(i)
  u16 gammas[128];  // 17^(2 BitRev7(i) + 1)
};
// Evaluated at compile time. For i = 1 the reversed index is 64, so gammas[1] is 17^129 = -17 =
// 3312 mod q.
constexpr Tables make_tables() {
  Tables t{};
  for (u32 i = 0; i < 128; i++) {
    t.zetas[i] = (u16)pow_mod_q(17, bitrev7(i));
    t.gammas[i] = (u16)pow_mod_q(17, 2 * bitrev7(i) + 1);
  }
  return t;
}
constexpr Tables kTables = make_tables();

// The volatile read hides the value from the optimizer, so it cannot turn a mask built from it
// back into a branch.
inline u32 value_barrier_u32(u32 v) {
  volatile u32 x = v;
  return x;
}

// x mod q for any u32 x: Barrett quotient, then one masked subtraction.
inline u16 reduce(u32 x) {
  // kBarrett is rounded down, so the quotient can be one too small but never too large. For x =
  // 3329 it is 0, r is 3329, and the masked subtraction gives 0.
  u32 quo = (u32)(((u64)x * kBarrett) >> 32);
  u32 r = x - quo * kQ;  // below 2q
  u32 mask = 0u - (((r - kQ) >> 31) ^ 1);  // all ones when r >= q
  return (u16)(r - (kQ & mask));
}

// Rounds y * q / 2^d to nearest. The largest inputs stay below q without reduction: y = 1023 with
// d = 10 gives 3326.
inline u16 decompress(u32 y, u32 d) { return (u16)((y * kQ + (1u << (d - 1))) >> d); }

void wipe_poly(MlkemPoly* p, u32 count) { crypto_wipe(p, (u32)(sizeof(MlkemPoly) * count)); }

void poly_sub(MlkemPoly* out, const MlkemPoly* a, const MlkemPoly* b) {
  // Adding q first keeps the unsigned difference from wrapping.
  for (int i = 0; i < MLKEM_N; i++) out->c[i] = reduce((u32)a->c[i] + kQ - b->c[i]);
}

void encode1(u8 out[32], const MlkemPoly* p) {
  for (int i = 0; i < 32; i++) {
    u8 b = 0;
    for (int j = 0; j < 8; j++) b |= (u8)((p->c[8 * i + j] & 1) << j);
    out[i] = b;
  }
}

// Decompress1 of ByteDecode1(m): each bit becomes 0 or (q + 1) / 2, chosen by mask.
void decode1_decompress(MlkemPoly* out, const u8 m[32]) {
  for (int i = 0; i < MLKEM_N; i++) {
    u16 bit = (m[i / 8] >> (i % 8)) & 1;
    out->c[i] = (u16)((0u - bit) & ((kQ + 1) / 2));
  }
}

}  // namespace

// Additions are left unreduced inside the seven layers. Each layer adds less than 2q or at most
// 2q, so values stay below 15q = 49935 and fit in u16; another layer or a larger offset would need
// this bound checked again. The loop stops at len 2, leaving 128 coefficient pairs for
// mlkem_basemul_acc.
void mlkem_ntt(MlkemPoly* p) {
  u16* f = p->c;
  u32 k = 1;
  for (u32 len = 128; len >= 2; len >>= 1) {
    for (u32 start = 0; start < 256; start += 2 * len) {
      u32 zeta = kTables.zetas[k++];
      for (u32 j = start; j < start + len; j++) {
        u16 t = reduce(zeta * f[j + len]);
        f[j + len] = (u16)(f[j] + 2 * kQ - t);
        f[j] = (u16)(f[j] + t);
      }
    }
  }
  for (int i = 0; i < MLKEM_N; i++) f[i] = reduce(f[i]);
}

// Undoes mlkem_ntt by walking the layers and the zetas backwards. The sums are not reduced and can
// double in each layer, reaching almost 128q = 426112, so the work array is u32.
void mlkem_invntt(MlkemPoly* p) {
  u32 f[MLKEM_N];
  for (int i = 0; i < MLKEM_N; i++) f[i] = p->c[i];
  u32 k = 127;
  for (u32 len = 2; len <= 128; len <<= 1) {
    for (u32 start = 0; start < 256; start += 2 * len) {
      u32 zeta = kTables.zetas[k--];
      for (u32 j = start; j < start + len; j++) {
        u32 t = f[j];
        f[j] = t + f[j + len];
        // t is below 64q even in the last layer, so adding 128q keeps the difference positive.
        f[j + len] = reduce(zeta * reduce(f[j + len] + 128 * kQ - t));
      }
    }
  }
  // Each layer leaves a factor of 2, and kInvN removes the resulting 128.
  for (int i = 0; i < MLKEM_N; i++) p->c[i] = reduce(reduce(f[i]) * kInvN);
  crypto_wipe(f, sizeof(f));
}

// Multiplies pairs as a0 + a1 X modulo X^2 - gammas[i] and adds to acc, so callers zero acc before
// the first product. Both inputs must be in the NTT domain and reduced.
void mlkem_basemul_acc(MlkemPoly* acc, const MlkemPoly* a, const MlkemPoly* b) {
  for (int i = 0; i < 128; i++) {
    u32 a0 = a->c[2 * i], a1 = a->c[2 * i + 1], b0 = b->c[2 * i], b1 = b->c[2 * i + 1];
    u32 c0 = reduce(a0 * b0 + reduce(reduce(a1 * b1) * kTables.gammas[i]));
    u32 c1 = reduce(a0 * b1 + a1 * b0);
    acc->c[2 * i] = reduce(acc->c[2 * i] + c0);
    acc->c[2 * i + 1] = reduce(acc->c[2 * i + 1] + c1);
  }
}

void mlkem_poly_add(MlkemPoly* out, const MlkemPoly* a, const MlkemPoly* b) {
  for (int i = 0; i < MLKEM_N; i++) out->c[i] = reduce((u32)a->c[i] + b->c[i]);
}

// Computes round(x * 2^d / q) mod 2^d without a division, whose timing could depend on the value.
void mlkem_compress(MlkemPoly* p, u32 d) {
  for (int i = 0; i < MLKEM_N; i++) {
    u32 v = (u32)p->c[i] << d;
    u32 quo = (u32)(((u64)v * kBarrett) >> 32);
    u32 rem = v - quo * kQ;  // below 2q
    // The subtraction wraps, setting the top bit, when rem exceeds 1664, and again above 4993 =
    // 1664 + q in case the quotient was one low. With d = 1, x = 832 gives 0 and 833 gives 1; 2497
    // rounds to 2, which the mask turns into 0.
    quo += (1664u - rem) >> 31;
    quo += (4993u - rem) >> 31;
    p->c[i] = (u16)(quo & ((1u << d) - 1));
  }
}

int mlkem_decode12(MlkemPoly* out, const u8 in[384]) {
  u32 bad = 0;
  for (int i = 0; i < 128; i++) {
    u32 b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    u32 x = b0 | ((b1 & 0x0F) << 8);
    u32 y = (b1 >> 4) | (b2 << 4);
    // 3328 - x wraps and sets the top bit when x is 3329 or more. The loop has no early exit, and
    // out is filled even when the result is 0.
    bad |= (3328u - x) | (3328u - y);
    out->c[2 * i] = (u16)x;
    out->c[2 * i + 1] = (u16)y;
  }
  return (int)(1 ^ (bad >> 31));
}

// Packs two 12-bit values into three bytes: 0xABC and 0x123 become BC 3A 12. Reduced coefficients
// fit, and each value has one encoding.
void mlkem_encode12(u8 out[384], const MlkemPoly* p) {
  for (int i = 0; i < 128; i++) {
    u32 x = p->c[2 * i], y = p->c[2 * i + 1];
    out[3 * i] = (u8)x;
    out[3 * i + 1] = (u8)((x >> 8) | (y << 4));
    out[3 * i + 2] = (u8)(y >> 4);
  }
}

// Five bytes form a 40-bit little-endian number holding four 10-bit coefficients, lowest first.
void mlkem_decode10(MlkemPoly* out, const u8 in[320]) {
  for (int i = 0; i < 64; i++) {
    const u8* b = in + 5 * i;
    u64 v = (u64)b[0] | ((u64)b[1] << 8) | ((u64)b[2] << 16) | ((u64)b[3] << 24) | ((u64)b[4] << 32);
    for (int j = 0; j < 4; j++) out->c[4 * i + j] = (u16)((v >> (10 * j)) & 0x3FF);
  }
}

void mlkem_encode10(u8 out[320], const MlkemPoly* p) {
  for (int i = 0; i < 64; i++) {
    u64 v = 0;
    for (int j = 0; j < 4; j++) v |= (u64)(p->c[4 * i + j] & 0x3FF) << (10 * j);
    for (int j = 0; j < 5; j++) out[5 * i + j] = (u8)(v >> (8 * j));
  }
}

void mlkem_decode4(MlkemPoly* out, const u8 in[128]) {
  for (int i = 0; i < 128; i++) {
    out->c[2 * i] = in[i] & 0x0F;
    out->c[2 * i + 1] = in[i] >> 4;
  }
}

void mlkem_encode4(u8 out[128], const MlkemPoly* p) {
  for (int i = 0; i < 128; i++) out[i] = (u8)((p->c[2 * i] & 0x0F) | (p->c[2 * i + 1] << 4));
}

// Fills each entry by rejection sampling. The running time varies with rho, which is public as
// part of the encapsulation key.
void mlkem_sample_matrix(MlkemPoly a_out[9], const u8 rho[32]) {
  for (u32 i = 0; i < MLKEM768_K; i++) {
    for (u32 j = 0; j < MLKEM768_K; j++) {
      KeccakState s;
      sha3_init(&s, SHAKE128_RATE, SHAKE_SUFFIX);
      // The column comes before the row. Swapping them would produce the transposed matrix and
      // break agreement with other implementations.
      u8 idx[2] = {(u8)j, (u8)i};
      sha3_absorb(&s, rho, 32);
      sha3_absorb(&s, idx, 2);
      MlkemPoly* a = &a_out[i * MLKEM768_K + j];
      u32 taken = 0;
      u8 buf[SHAKE128_RATE];
      while (taken < MLKEM_N) {
        sha3_squeeze(&s, buf, sizeof(buf));
        for (u32 k = 0; k + 3 <= sizeof(buf) && taken < MLKEM_N; k += 3) {
          u32 d1 = buf[k] | ((u32)(buf[k + 1] & 0x0F) << 8);
          u32 d2 = (buf[k + 1] >> 4) | ((u32)buf[k + 2] << 4);
          if (d1 < kQ) a->c[taken++] = (u16)d1;
          // The second bound check is needed because d1 may just have filled the last slot.
          if (d2 < kQ && taken < MLKEM_N) a->c[taken++] = (u16)d2;
        }
      }
    }
  }
}

// Each nibble gives one coefficient: the sum of its low two bits minus the sum of its high two.
// Nibble 1100 gives -2, stored as 3327. The nonce must differ between polynomials drawn from one
// seed, or they would be identical.
void mlkem_sample_cbd2(MlkemPoly* out, const u8 seed[32], u8 nonce) {
  u8 buf[128];
  KeccakState s;
  sha3_init(&s, SHAKE256_RATE, SHAKE_SUFFIX);
  sha3_absorb(&s, seed, 32);
  sha3_absorb(&s, &nonce, 1);
  sha3_squeeze(&s, buf, sizeof(buf));
  for (int i = 0; i < 128; i++) {
    u32 b = buf[i];
    for (int half = 0; half < 2; half++) {
      u32 bits = b >> (4 * half);
      u32 x = (bits & 1) + ((bits >> 1) & 1);
      u32 y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      u32 v = x - y;  // -2..2, wrapped
      u32 neg = 0u - (v >> 31);
      out->c[2 * i + half] = (u16)(v + (kQ & neg));
    }
  }
  crypto_wipe(buf, sizeof(buf));
  crypto_wipe(&s, sizeof(s));
}

// Refuses keys with unreduced coefficients before sampling the matrix; out may then be partly
// written. The decoded t is already in the NTT domain.
int mlkem_expand_ek(MlkemExpandedKey* out, const u8 ek[1184]) {
  int ok = 1;
  for (u32 i = 0; i < MLKEM768_K; i++) ok &= mlkem_decode12(&out->t[i], ek + 384 * i);
  if (!ok) return 0;
  memcpy(out->rho, ek + 1152, 32);
  mlkem_sample_matrix(out->a, out->rho);
  sha3_256(ek, MLKEM768_EK_BYTES, out->h);
  return 1;
}

// Fully determined by key, m and r, which lets mlkem768_decaps repeat it and compare. Nonces 0 to
// 6 go to y, e1 and e2 in that order.
void mlkem_pke_encrypt(const MlkemExpandedKey* key, const u8 m[32], const u8 r[32], u8 ct_out[1088]) {
  MlkemPoly y[3], e1[3], e2, u[3], v, mu;
  u8 nonce = 0;
  for (u32 i = 0; i < 3; i++) mlkem_sample_cbd2(&y[i], r, nonce++);
  for (u32 i = 0; i < 3; i++) mlkem_sample_cbd2(&e1[i], r, nonce++);
  mlkem_sample_cbd2(&e2, r, nonce);
  for (u32 i = 0; i < 3; i++) mlkem_ntt(&y[i]);
  for (u32 i = 0; i < 3; i++) {
    memset(&u[i], 0, sizeof(MlkemPoly));
    for (u32 j = 0; j < 3; j++) mlkem_basemul_acc(&u[i], &key->a[j * 3 + i], &y[j]);  // transpose
    mlkem_invntt(&u[i]);
    // The errors never enter the NTT domain, so they are added after the inverse transform.
    mlkem_poly_add(&u[i], &u[i], &e1[i]);
  }
  memset(&v, 0, sizeof(v));
  for (u32 j = 0; j < 3; j++) mlkem_basemul_acc(&v, &key->t[j], &y[j]);
  mlkem_invntt(&v);
  mlkem_poly_add(&v, &v, &e2);
  // Message bits sit at 0 or 1665, about half of q, far enough apart to survive the added noise.
  decode1_decompress(&mu, m);
  mlkem_poly_add(&v, &v, &mu);
  for (u32 i = 0; i < 3; i++) {
    mlkem_compress(&u[i], MLKEM768_DU);
    mlkem_encode10(ct_out + 320 * i, &u[i]);
  }
  mlkem_compress(&v, MLKEM768_DV);
  mlkem_encode4(ct_out + 960, &v);
  wipe_poly(y, 3);
  wipe_poly(e1, 3);
  wipe_poly(&e2, 1);
  wipe_poly(u, 3);
  wipe_poly(&v, 1);
  wipe_poly(&mu, 1);
}

// Computes v - s*u, which leaves the message bits plus small noise; compressing to one bit rounds
// values from 833 to 2496 to 1 and the rest to 0.
void mlkem_pke_decrypt(const MlkemPoly s_hat[3], const u8 ct[1088], u8 m_out[32]) {
  MlkemPoly u[3], v, w;
  for (u32 i = 0; i < 3; i++) {
    mlkem_decode10(&u[i], ct + 320 * i);
    for (int c = 0; c < MLKEM_N; c++) u[i].c[c] = decompress(u[i].c[c], MLKEM768_DU);
    mlkem_ntt(&u[i]);
  }
  mlkem_decode4(&v, ct + 960);
  for (int c = 0; c < MLKEM_N; c++) v.c[c] = decompress(v.c[c], MLKEM768_DV);
  memset(&w, 0, sizeof(w));
  for (u32 i = 0; i < 3; i++) mlkem_basemul_acc(&w, &s_hat[i], &u[i]);
  mlkem_invntt(&w);
  poly_sub(&w, &v, &w);
  mlkem_compress(&w, 1);
  encode1(m_out, &w);
  wipe_poly(u, 3);
  wipe_poly(&v, 1);
  wipe_poly(&w, 1);
}

// Lays out dk_out as the packed secret at 0, the encapsulation key at 1152, its hash at 2336 and
// the last 32 seed bytes at 2368. mlkem768_decaps reads the same offsets.
void mlkem768_keygen_internal(const u8 seed[64], u8 ek_out[1184], u8 dk_out[2400]) {
  u8 dk_in[33];
  memcpy(dk_in, seed, 32);
  dk_in[32] = MLKEM768_K;
  u8 rho_sigma[64];
  sha3_512(dk_in, sizeof(dk_in), rho_sigma);
  const u8* rho = rho_sigma;
  const u8* sigma = rho_sigma + 32;

  MlkemPoly a[9], s[3], e[3], t[3];
  mlkem_sample_matrix(a, rho);
  for (u32 i = 0; i < 3; i++) mlkem_sample_cbd2(&s[i], sigma, (u8)i);
  for (u32 i = 0; i < 3; i++) mlkem_sample_cbd2(&e[i], sigma, (u8)(3 + i));
  for (u32 i = 0; i < 3; i++) {
    mlkem_ntt(&s[i]);
    mlkem_ntt(&e[i]);
  }
  for (u32 i = 0; i < 3; i++) {
    memset(&t[i], 0, sizeof(MlkemPoly));
    for (u32 j = 0; j < 3; j++) mlkem_basemul_acc(&t[i], &a[i * 3 + j], &s[j]);
    // t is stored in the NTT domain, so no inverse transform follows.
    mlkem_poly_add(&t[i], &t[i], &e[i]);
  }
  for (u32 i = 0; i < 3; i++) mlkem_encode12(ek_out + 384 * i, &t[i]);
  memcpy(ek_out + 1152, rho, 32);
  for (u32 i = 0; i < 3; i++) mlkem_encode12(dk_out + 384 * i, &s[i]);
  memcpy(dk_out + 1152, ek_out, MLKEM768_EK_BYTES);
  sha3_256(ek_out, MLKEM768_EK_BYTES, dk_out + 2336);
  memcpy(dk_out + 2368, seed + 32, 32);

  // The matrix and t are not wiped, as both follow from the public ek_out.
  crypto_wipe(dk_in, sizeof(dk_in));
  crypto_wipe(rho_sigma, sizeof(rho_sigma));
  wipe_poly(s, 3);
  wipe_poly(e, 3);
}

void mlkem768_keygen(CryptoRng* rng, u8 ek_out[1184], u8 dk_out[2400]) {
  u8 seed[64];
  crypto_rng_fill(rng, seed, sizeof(seed));
  mlkem768_keygen_internal(seed, ek_out, dk_out);
  crypto_wipe(seed, sizeof(seed));
}

int mlkem768_encaps_internal(const u8* ek, u32 ek_length, const u8 m[32], u8 ct_out[1088], u8 secret_out[32]) {
  if (ek_length != MLKEM768_EK_BYTES) return 0;
  MlkemExpandedKey key;
  if (!mlkem_expand_ek(&key, ek)) return 0;
  u8 in[64], kr[64];
  memcpy(in, m, 32);
  memcpy(in + 32, key.h, 32);
  // Hashing the key's hash along with m ties the secret to this key. The first half of kr is the
  // shared secret, the second the encryption randomness.
  sha3_512(in, sizeof(in), kr);
  mlkem_pke_encrypt(&key, m, kr + 32, ct_out);
  memcpy(secret_out, kr, 32);
  crypto_wipe(in, sizeof(in));
  crypto_wipe(kr, sizeof(kr));
  return 1;
}

// Draws m before the key is checked, so a refused key still uses up generator output.
int mlkem768_encaps(CryptoRng* rng, const u8* ek, u32 ek_length, u8 ct_out[1088], u8 secret_out[32]) {
  u8 m[32];
  crypto_rng_fill(rng, m, sizeof(m));
  int ok = mlkem768_encaps_internal(ek, ek_length, m, ct_out, secret_out);
  crypto_wipe(m, sizeof(m));
  return ok;
}

int mlkem768_decaps(const u8* dk, u32 dk_length, const u8* ct, u32 ct_length, u8 secret_out[32]) {
  if (dk_length != MLKEM768_DK_BYTES || ct_length != MLKEM768_CT_BYTES) return 0;
  MlkemExpandedKey key;
  // The embedded key is expanded again because the re-encryption below needs t and the matrix.
  if (!mlkem_expand_ek(&key, dk + 1152)) return 0;
  const u8* h = dk + 2336;
  const u8* z = dk + 2368;
  u32 diff = 0;
  for (int i = 0; i < 32; i++) diff |= (u32)(key.h[i] ^ h[i]);
  if (diff != 0) return 0;  // the key's own integrity, not a secret
  MlkemPoly s[3];
  int ok = 1;
  for (u32 i = 0; i < 3; i++) ok &= mlkem_decode12(&s[i], dk + 384 * i);
  if (!ok) {
    wipe_poly(s, 3);
    return 0;
  }
  u8 mh[64], kr[64], kbar[32], ct2[MLKEM768_CT_BYTES];
  mlkem_pke_decrypt(s, ct, mh);
  memcpy(mh + 32, h, 32);
  sha3_512(mh, sizeof(mh), kr);

  KeccakState j;
  // The rejection secret is derived from z and the ciphertext on every call that gets this far, so
  // its cost does not reveal whether the ciphertext matched.
  sha3_init(&j, SHAKE256_RATE, SHAKE_SUFFIX);
  sha3_absorb(&j, z, 32);
  sha3_absorb(&j, ct, MLKEM768_CT_BYTES);
  sha3_squeeze(&j, kbar, 32);

  mlkem_pke_encrypt(&key, mh, kr + 32, ct2);
  u32 acc = 0;
  // Collects differences over the whole ciphertext, so the time does not depend on where the first
  // one lies.
  for (u32 i = 0; i < MLKEM768_CT_BYTES; i++) acc |= (u32)(ct[i] ^ ct2[i]);
  // equal: all ones; different: zero.
  u8 mask = (u8)value_barrier_u32((acc - 1) >> 8);
  // Selects by mask, not by a branch, since the outcome of the comparison must stay hidden.
  for (int i = 0; i < 32; i++) secret_out[i] = (u8)((kr[i] & mask) | (kbar[i] & (u8)~mask));

  wipe_poly(s, 3);
  crypto_wipe(ct2, sizeof(ct2));
  crypto_wipe(mh, sizeof(mh));
  crypto_wipe(kr, sizeof(kr));
  crypto_wipe(kbar, sizeof(kbar));
  crypto_wipe(&j, sizeof(j));
  return 1;
}
