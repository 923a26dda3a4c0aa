// Internal to the AES files: the AES-NI and PCLMULQDQ routines of crypto_aes_ni.cpp.
#pragma once

#include "lib/crypto/crypto_aes.h"

// One block on AES-NI.
void aes_ni_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]);
// Counter mode over whole blocks (8 at a time, then single): nonce ‖ BE32(counter + i).
void aes_ni_ctr(const AesKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 blocks);
// x = x · h' on PCLMULQDQ (same representation as ghash_mul_portable).
void ghash_clmul_mul(u64 x[2], const u64 h[2]);
// GHASH over whole 16-byte blocks: groups of 8 with the powers H'^8..H'^1, one reduction each.
void ghash_clmul_blocks(const AesGcmKey* key, u64 x[2], const u8* data, u64 blocks);
// The fused seal/open loops (hardware and carryless both 1). x enters holding GHASH(ad) and
// leaves holding GHASH(ad, data, length block).
void aes_gcm_ni_seal_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                          u64 x[2], u8 ek_j0[16]);
void aes_gcm_ni_open_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                          u64 x[2], u8 ek_j0[16]);
// The same loops with two blocks per instruction (VAES and VPCLMULQDQ on 256-bit vectors; only
// when the key's `wide` is set).
void aes_gcm_vaes_seal_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                            u64 x[2], u8 ek_j0[16]);
void aes_gcm_vaes_open_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                            u64 x[2], u8 ek_j0[16]);
