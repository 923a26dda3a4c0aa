// RSA with 2048- to 4096-bit moduli: private-key loading (Montgomery constants and R^2 mod n, p
// and q kept in the key), RSASSA-PSS signing and checking with
// SHA-256 (MGF1-SHA-256, 32-byte salt), and RSASSA-PKCS1-v1_5 checking with SHA-256 (RS256).
// Every caller passes a 32-byte SHA-256 digest. Numbers are 64-bit limbs, least significant first.
#pragma once

#include "lib/base/base_types.h"

struct CryptoRng;

enum {
  RSA_MIN_BITS = 2048,
  RSA_MAX_BITS = 4096,
  RSA_MAX_LIMBS = 64,       // L = ceil(bits / 64)
  RSA_MAX_HALF_LIMBS = 32,  // h = ceil(L / 2)
  RSA_MAX_BYTES = 512,
  RSA_PSS_SALT_BYTES = 32,
};

// The big-endian integers of a private key (leading zero bytes allowed); d is not needed.
struct RsaKeyParts {
  const u8 *n, *e, *p, *q, *dp, *dq, *qinv;
  u32 n_length, e_length, p_length, q_length, dp_length, dq_length, qinv_length;
};

// A loaded private key. The owner erases it with crypto_wipe when it is freed.
struct RsaKey {
  u64 n[64];
  u64 rr_n[64];  // R^2 mod n
  u64 p[32], q[32];
  u64 dp[32], dq[32];
  u64 qinv[32];  // q^-1 mod p
  u64 rr_p[32], rr_q[32];
  u64 e;
  u64 n0, p0, q0;  // -n^-1, -p^-1, -q^-1 mod 2^64
  u32 bits;        // bit length of n; 0 when no key is loaded
  u32 L, h;        // limb counts of n and of p, q
};

// 1 when the key is usable; 0 with the whole record zeroed.
int rsa_key_load(RsaKey* key, const RsaKeyParts* parts);
// (bits + 7) / 8.
u32 rsa_modulus_bytes(const RsaKey* key);
// RSASSA-PSS signature of the digest: its length (the modulus bytes), or 0 with nothing written.
// Needs more scratch than the fallback arena holds: call on a lane thread.
u32 rsa_sign(const RsaKey* key, const u8 digest[32], CryptoRng* rng, u8* out, u32 capacity);
// 1 when the RSASSA-PSS signature is valid for the public key (modulus, e) and digest.
int rsa_verify(const u8* modulus, u32 modulus_length, u64 e, const u8 digest[32], const u8* signature,
               u32 signature_length);
// 1 when the RSASSA-PKCS1-v1_5 signature is exactly the expected encoding of the digest.
int rsa_verify_token(const u8* modulus, u32 modulus_length, u64 e, const u8 digest[32], const u8* signature,
                     u32 signature_length);

// --- Multi-precision core ---
int bn_from_bytes(const u8* bytes, u32 length, u64* out, u32 count);  // 0 when it does not fit
void bn_to_bytes(const u64* limbs, u32 count, u8* out, u32 length);    // exactly length bytes
int bn_ge(const u64* a, const u64* b, u32 count);
u64 bn_mont_n0(u64 m0);                                              // -m0^-1 mod 2^64
void bn_mont_rr(u64* out, const u64* m, u32 count);                  // R^2 mod m
void bn_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0);
void bn_cond_sub(u64* out, const u64* t, const u64* m, u32 count);   // t has count + 1 limbs
void bn_mod_reduce_wide(u64* out, const u64* x, const u64* m, u32 count, u64 m0, const u64* rr);
void bn_mod_exp_public(u64* out, const u64* base, u64 e, const u64* m, u32 count, u64 m0, const u64* rr);
void bn_mod_exp_consttime(u64* out, const u64* base, const u64* exponent, u32 exponent_bits, const u64* m,
                          u32 count, u64 m0, const u64* rr);
// The fixed-size Montgomery multiply and square for count limbs (16, 24 or 32), portable or the
// BMI2/ADX build: a b R^-1 and a^2 R^-1 mod m into the outputs; 0 when that kernel does not exist
// or the processor lacks BMI2/ADX.
int rsa_mont_kernel_check(u32 count, int use_mulx, const u64* a, const u64* b, const u64* m, u64* mul_out,
                          u64* sqr_out);

// Both CRT exponentiations of an RSA-2048 key (16-limb halves, exponents of 1024 bits) at once
// on AVX-512 IFMA: out = base^exp mod m for each half, base < m, rr = 2^2080 mod m, m0 = -m^-1
// mod 2^64. Only after crypto_cpu_features reported CRYPTO_CPU_IFMA.
void rsa_exp_pair_ifma(u64* out_p, const u64* base_p, const u64* exp_p, const u64* p, const u64* rr_p, u64 p0,
                       u64* out_q, const u64* base_q, const u64* exp_q, const u64* q, const u64* rr_q, u64 q0);
// 2^(2 * 1040) mod m of a 16-limb modulus from R^2 mod m (R = 2^1024), as rsa_exp_pair_ifma needs.
void rsa_ifma_rr(u64* out, const u64* rr, const u64* m);

// --- PSS building blocks ---
void rsa_mgf1_sha256(const u8* seed, u32 seed_length, u8* buffer, u32 length);  // XORs the mask in
void rsa_pss_hash(const u8 digest[32], const u8 salt[32], u8 out[32]);
