// ECDSA over P-256 with SHA-256 digests (FIPS 186-5), nonces from the HMAC-DRBG of RFC 6979
// (hedged with generator output when one is given), and the raw <-> DER signature forms.
#pragma once

#include "lib/base/base_types.h"

struct CryptoRng;

enum {
  ECDSA_P256_SIG_BYTES = 64,      // raw r || s
  ECDSA_P256_DER_MAX_BYTES = 72,  // SEQUENCE { INTEGER r, INTEGER s }
  ECDSA_SIGN_CANDIDATES = 64,     // nonce candidates tried before signing gives up
};

// Signs a 32-byte digest: 1 and r || s, or 0 (bad private key, candidates used up; out untouched).
// A null generator gives the deterministic nonce of RFC 6979.
int ecdsa_p256_sign(const u8 private_key[32], const u8 digest[32], CryptoRng* rng, u8 signature_out[64]);
// 1 when the raw signature is valid for the public key and digest.
int ecdsa_p256_verify(const u8 public_key[65], const u8 digest[32], const u8 signature[64]);
// Writes the DER form (8..72 bytes; out needs room for 72) and returns its length.
u32 ecdsa_sig_to_der(const u8 signature[64], u8* out);
// Reads a strict DER signature into the raw form: 1, or 0 for any refused encoding.
int ecdsa_sig_from_der(const u8* der, u32 length, u8 signature_out[64]);

// One INTEGER of at most 32 magnitude bytes, right-aligned into out; advances the cursor.
int ecdsa_der_read_integer(const u8** cursor, const u8* end, u8 out[32]);
// Writes one minimal INTEGER and returns its length (3..35).
u32 ecdsa_der_write_integer(u8* out, const u8 value[32]);
