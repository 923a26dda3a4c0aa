// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
#pragma once

#include "lib/base/base_types.h"

struct CryptoRng;

enum {
  MLKEM768_K = 3,
  MLKEM_N = 256,
  MLKEM_Q = 3329,
  MLKEM768_DU = 10,
  MLKEM768_DV = 4,
  MLKEM768_EK_BYTES = 1184,  // encapsulation (public) key
  MLKEM768_DK_BYTES = 2400,  // decapsulation (secret) key
  MLKEM768_CT_BYTES = 1088,  // ciphertext
  MLKEM_SECRET_BYTES = 32,   // shared secret
};

// A polynomial of 256 coefficients, each fully reduced to 0..3328.
struct MlkemPoly {
  u16 c[MLKEM_N];
};

// A decoded and checked encapsulation key with its sampled matrix.
struct MlkemExpandedKey {
  MlkemPoly t[MLKEM768_K];                // t-hat
  MlkemPoly a[MLKEM768_K * MLKEM768_K];   // entry (row i, column j) at i*3 + j: SampleNTT(rho || j || i)
  u8 rho[32];
  u8 h[32];                               // SHA3-256 of the key bytes
};

// Makes a key pair from 64 bytes of the generator (d || z). Always succeeds.
void mlkem768_keygen(CryptoRng* rng, u8 ek_out[1184], u8 dk_out[2400]);
// Encapsulates against ek: 1 with the ciphertext and secret, 0 when the key is refused.
int mlkem768_encaps(CryptoRng* rng, const u8* ek, u32 ek_length, u8 ct_out[1088], u8 secret_out[32]);
// Decapsulates: 1 with the secret (the implicit-rejection secret for a bad ciphertext), 0 when the
// key or ciphertext sizes, the embedded key or its stored hash are refused.
int mlkem768_decaps(const u8* dk, u32 dk_length, const u8* ct, u32 ct_length, u8 secret_out[32]);

// Deterministic cores (FIPS 203 ML-KEM.KeyGen_internal and ML-KEM.Encaps_internal), used by the
// public operations and by known-answer tests.
void mlkem768_keygen_internal(const u8 seed[64], u8 ek_out[1184], u8 dk_out[2400]);
int mlkem768_encaps_internal(const u8* ek, u32 ek_length, const u8 m[32], u8 ct_out[1088], u8 secret_out[32]);

// Building blocks.
int mlkem_expand_ek(MlkemExpandedKey* out, const u8 ek[1184]);  // 0 when a coefficient is >= 3329
void mlkem_pke_encrypt(const MlkemExpandedKey* key, const u8 m[32], const u8 r[32], u8 ct_out[1088]);
void mlkem_pke_decrypt(const MlkemPoly s_hat[3], const u8 ct[1088], u8 m_out[32]);
void mlkem_sample_matrix(MlkemPoly a_out[9], const u8 rho[32]);
void mlkem_sample_cbd2(MlkemPoly* out, const u8 seed[32], u8 nonce);
void mlkem_ntt(MlkemPoly* p);
void mlkem_invntt(MlkemPoly* p);
void mlkem_basemul_acc(MlkemPoly* acc, const MlkemPoly* a, const MlkemPoly* b);
void mlkem_poly_add(MlkemPoly* out, const MlkemPoly* a, const MlkemPoly* b);
void mlkem_compress(MlkemPoly* p, u32 d);
int mlkem_decode12(MlkemPoly* out, const u8 in[384]);  // 0 when a coefficient exceeds 3328
void mlkem_encode12(u8 out[384], const MlkemPoly* p);
void mlkem_decode10(MlkemPoly* out, const u8 in[320]);
void mlkem_encode10(u8 out[320], const MlkemPoly* p);
void mlkem_decode4(MlkemPoly* out, const u8 in[128]);
void mlkem_encode4(u8 out[128], const MlkemPoly* p);
