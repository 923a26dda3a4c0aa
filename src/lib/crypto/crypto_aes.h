// AES (FIPS 197, forward direction, 128- and 256-bit keys) and AES-GCM (SP 800-38D) with
// 12-byte nonces and 16-byte tags, plus a seal fused with the QUIC header-protection mask.
// Each key picks at set-up between the AES-NI/PCLMULQDQ path and the portable constant-time
// path; both give identical results. Key records are read-only after set-up; owners wipe them.
#pragma once

#include "lib/base/base_types.h"

enum {
  AES_BLOCK_BYTES = 16,
  AES_GCM_NONCE_BYTES = 12,
  AES_GCM_TAG_BYTES = 16,
  AES_MAX_ROUND_KEYS = 15,
};

// An expanded AES key.
struct AesKey {
  u8 round_keys[15][16];  // FIPS 197 byte order (hardware) or bit-sliced arrangement (portable)
  u32 rounds;             // 10 for 16-byte keys, 14 for 32-byte keys
  u32 hardware;           // 1 when the AES-NI path is in use
};

// An AES-GCM key: the AES key first (so &key.aes serves wherever an AesKey is read), then GHASH.
struct AesGcmKey {
  AesKey aes;
  u64 ghash_key[2];        // H' = H·x^-1 in the reflected form, low half first
  u64 ghash_powers[7][2];  // H'^2 .. H'^8 (zero unless carryless)
  u32 carryless;           // 1 when GHASH uses PCLMULQDQ
  u32 wide;                // 1 when the fused loops run two blocks per instruction (VAES, VPCLMULQDQ)
};

// --- AES
// Expands a 16- or 32-byte key with the processor's features; 0 (nothing written) otherwise.
int aes_init(AesKey* key, const u8* key_bytes, u32 length);
// Expands with the given feature bits (bit 0 allows AES-NI when the processor has it).
int aes_expand_key(AesKey* key, const u8* key_bytes, u32 length, u32 features);
// One block; output may equal input.
void aes_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]);

// --- AES-GCM
int aes_gcm_init(AesGcmKey* key, const u8* key_bytes, u32 length);
// Set-up with feature bits ANDed with the processor's (bits 0 and 1 clear force the portable path).
int aes_gcm_setup(AesGcmKey* key, const u8* key_bytes, u32 length, u32 features);
void aes_gcm_seal(const AesGcmKey* key, const u8 nonce[12], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                  u8* out, u8 tag_out[16]);
// 1 with the plaintext in out; 0 with length zero bytes in out when the tag is wrong.
int aes_gcm_open(const AesGcmKey* key, const u8 nonce[12], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                 const u8 tag[16], u8* out);
// aes_gcm_seal, then mask_out = AES(hp_key, 16 bytes at sample_offset of ciphertext ‖ tag).
// Requires sample_offset <= length.
void aes_gcm_seal_hp(const AesGcmKey* key, const AesKey* hp_key, const u8 nonce[12], const u8* ad, u32 ad_length,
                     const u8* plaintext, u32 length, u8* out, u8 tag_out[16], u32 sample_offset, u8 mask_out[16]);
