// X25519 Diffie-Hellman on Curve25519 (RFC 7748), constant time throughout.
// Keys, public values and shared secrets are 32-byte little-endian u-coordinates.
#pragma once

#include "lib/base/base_types.h"

enum {
  X25519_KEY_BYTES = 32,  // private key, public key and shared secret sizes
};

// public_out = X25519(private_key, 9).
void x25519_public_key(u8 public_out[32], const u8 private_key[32]);
// shared_out = X25519(private_key, peer_public); 1 when the result is not all zero, 0 when it is
// (the peer sent a point of small order); the output is written in both cases.
int x25519_shared(u8 shared_out[32], const u8 private_key[32], const u8 peer_public[32]);
// Montgomery ladder over the low `bit_count` bits of an already clamped scalar: the BMI2/ADX
// build when the processor has it, else the portable one.
void x25519_ladder(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count);
// The two builds of the ladder (the ADX one only after crypto_cpu_features reported CRYPTO_CPU_MULX).
void x25519_ladder_portable(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count);
void x25519_ladder_adx(u8 out[32], const u8 scalar[32], const u8 u[32], u32 bit_count);
