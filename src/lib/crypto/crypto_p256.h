// NIST P-256 (secp256r1): field, scalar and point arithmetic, key generation and ECDH.
// Private keys are 32-byte big-endian scalars in [1, n - 1]; public keys are uncompressed SEC 1
// points (0x04 || X || Y, 65 bytes). Every operation on a private scalar runs in constant time.
#pragma once

#include "lib/base/base_types.h"

struct CryptoRng;

enum {
  P256_PRIVATE_KEY_BYTES = 32,
  P256_PUBLIC_KEY_BYTES = 65,
  P256_SHARED_BYTES = 32,
  P256_KEYGEN_CANDIDATES = 64,  // random candidates tried before key generation gives up
};

// A field element mod p or a scalar mod n: four 64-bit limbs, least significant first, in
// Montgomery form (x R mod m, R = 2^256), fully reduced.
typedef u64 P256Fe[4];

// A point in Jacobian coordinates (X / Z^2, Y / Z^3); Z = 0 (and the all-zero record) is infinity.
struct P256Point {
  P256Fe x, y, z;
};

// --- Key operations (1 on success, 0 on failure; nothing is written on failure) ---
// Makes a key pair from the generator; 0 (with a zeroed private key) after 64 rejected candidates.
int p256_keygen(CryptoRng* rng, u8 private_key[32], u8 public_key[65]);
// Derives the public key; 0 when the private key is zero or not below n.
int p256_public_key(const u8 private_key[32], u8 public_key[65]);
// X coordinate of private_key * peer; 0 for a bad private key or a peer key that fails decoding.
int p256_ecdh(const u8 private_key[32], const u8 peer_public_key[65], u8 shared_out[32]);
// 1 when the key is an uncompressed point on the curve with both coordinates below p.
int p256_public_key_check(const u8 public_key[65]);

// --- Field arithmetic mod p (Montgomery form) ---
void p256_fe_add(P256Fe out, const P256Fe a, const P256Fe b);
void p256_fe_sub(P256Fe out, const P256Fe a, const P256Fe b);
void p256_fe_mul(P256Fe out, const P256Fe a, const P256Fe b);
void p256_fe_sqr(P256Fe out, const P256Fe a);
void p256_fe_to_mont(P256Fe out, const P256Fe a);
void p256_fe_from_mont(P256Fe out, const P256Fe a);
void p256_fe_from_bytes(P256Fe out, const u8 in[32]);  // big-endian, value below p
void p256_fe_to_bytes(u8 out[32], const P256Fe a);     // big-endian, out of Montgomery form
void p256_fe_select(P256Fe out, const P256Fe a, const P256Fe b, u64 flag);  // flag 1: b, 0: a
void p256_fe_inv_sqr(P256Fe out, const P256Fe z);  // z^-2 (0 for z = 0)

// --- Scalar arithmetic mod n (Montgomery form) ---
void p256_scalar_mul(P256Fe out, const P256Fe a, const P256Fe b);
void p256_scalar_sqr(P256Fe out, const P256Fe a);
void p256_scalar_to_mont(P256Fe out, const P256Fe a);
void p256_scalar_from_mont(P256Fe out, const P256Fe a);
void p256_scalar_from_bytes(P256Fe out, const u8 in[32]);  // big-endian, value below n
void p256_scalar_to_bytes(u8 out[32], const P256Fe a);     // big-endian, out of Montgomery form
void p256_scalar_inv(P256Fe out, const P256Fe a);          // a^(n - 2), fixed sequence
void p256_scalar_add(P256Fe out, const P256Fe a, const P256Fe b);
void p256_scalar_to_le(u8 out[32], const u8 in[32]);       // reverses the bytes
int p256_bytes_less_than(const u8 a[32], const u8 b[32]);  // constant time
void p256_reduce_mod_n(u8 x[32]);                          // one masked subtraction of n

// --- Points ---
int p256_point_decode(const u8 public_key[65], P256Point* out);
void p256_point_double(P256Point* out, const P256Point* a);
void p256_point_add(P256Point* out, const P256Point* a, int mixed, const P256Point* b);
// Affine x (and y when wanted) as 32 big-endian bytes; 0 when the point is at infinity.
int p256_point_to_affine_bytes(const P256Point* p, u8 x_out[32], u8 y_out[32]);
void p256_mul_base(P256Point* out, const u8 scalar_le[32]);  // k G, constant time
// k P with fixed 4-bit windows over a table of 16 multiples, constant time (the ECDH core).
void p256_mul_point(P256Point* out, const u8 scalar_le[32], const P256Point* p);
void p256_comb_lookup(P256Point* out, u32 table, u32 index);
void p256_window_lookup(P256Point* out, const P256Point table[16], u32 index);
// u1 G + u2 Q for signature checks (public data, variable time).
void p256_mul_base_and_point(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]);
void p256_wnaf_recode(i8 digits[257], const u8 scalar_le[32]);

// The byte order helpers of the constants.
extern const u8 kP256Order[32];  // n, big-endian
