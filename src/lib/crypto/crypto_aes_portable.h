// The portable constant-time AES and GHASH behind AesKey and AesGcmKey: a bit-sliced AES that
// encrypts up to four blocks at once with no table lookups, and a GHASH multiplication from
// ordinary integer multiplications of masked operands. No branch or address depends on secrets.
//
// Sliced layout: eight u64 words; bit 16c + 4r + b of word j is bit j of the byte in row r,
// column c (byte 4c + r) of block b. A block's stored two-word form holds its even bytes in the
// first word and its odd bytes in the second (little-endian packed); portable round keys are
// stored in that form.
#pragma once

#include "lib/crypto/crypto_aes.h"

enum {
  AES_BITSLICED_SCHEDULE_WORDS = 120,  // 8 words for each of up to 15 round keys
};

// Builds the expanded schedule for rounds + 1 round keys of a portable key.
void aes_bitsliced_expand(u64 schedule[120], const AesKey* key);
// The AES rounds on a sliced state of eight words.
void aes_bitsliced_encrypt(const u64* schedule, u32 rounds, u64 state[8]);
// Encrypts count (0..4) blocks: rearrange, transpose, encrypt, transpose back, rearrange back.
void aes_bitsliced_encrypt_blocks(const u64* schedule, u32 rounds, const u8* input, u8* output, u32 count);
// The S-box circuit alone on a sliced state.
void aes_bitsliced_sbox(u64 state[8]);
// Rearranges a 16-byte block (or round key) into its stored two-word form, and back.
void aes_bitsliced_rearrange(u64 words[2], const u8 block[16]);
void aes_bitsliced_unrearrange(u8 block[16], const u64 words[2]);

// Counter mode over `blocks` whole blocks: counter blocks nonce ‖ BE32(counter + i), XORed into
// in (out may equal in); schedule and keystream are wiped.
void aes_portable_ctr(const AesKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 blocks);
// One block: expand, encrypt, wipe.
void aes_portable_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]);
// SubWord of key expansion through the S-box circuit (word as four bytes, first byte highest).
u32 aes_portable_subword(u32 word);

// x = x · h' in GF(2^128), reflected representation with pre-shifted h' (low half first).
void ghash_mul_portable(u64 x[2], const u64 h[2]);
// Carry-less product of two 32-bit values.
u64 clmul32_portable(u32 a, u32 b);
