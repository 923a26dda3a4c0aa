// ChaCha20 (RFC 8439), Poly1305, ChaCha20-Poly1305 and XChaCha20-Poly1305 (HChaCha20 subkeys).
// Constant-time; every temporary that held key material or keystream is wiped before return.
// Outputs may be the inputs themselves (in place). Opens that fail zero their whole output.
#pragma once

#include <stddef.h>

#include "lib/base/base_types.h"

enum {
  CHACHA20_KEY_BYTES = 32,
  CHACHA20_NONCE_BYTES = 12,
  XCHACHA20_NONCE_BYTES = 24,
  CHACHA20_BLOCK_BYTES = 64,
  POLY1305_TAG_BYTES = 16,
};

// Poly1305 state in radix 2^32 (lives on the stack of the tag computation).
struct Poly1305Ctx {
  u8 partial[16];        // bytes of an incomplete block
  size_t partial_count;  // 0..15
  u32 r[4];              // clamped multiplier
  u32 s[4];              // final addend
  u32 h[5];              // accumulator; h[4] holds the bits from 2^128 up
};

// --- ChaCha20
// XORs length bytes of input (keystream itself when input is null) starting at block `counter`
// into out. Returns the 64-bit block counter after the last block used (first nonce word high).
u64 chacha20_crypt(u8* out, const u8* input, u64 length, const u8 key[32], const u8 nonce[12], u32 counter);
// chacha20_crypt in the argument order of header protection.
u64 chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* input, u32 length, u8* out);
// HChaCha20 subkey derivation: 32-byte out from a key and 16 input bytes.
void hchacha20(u8 out[32], const u8 key[32], const u8 input[16]);

// --- Poly1305 (used through chacha20_poly1305_tag)
void poly1305_init(Poly1305Ctx* ctx, const u8 key[32]);
void poly1305_update(Poly1305Ctx* ctx, const u8* data, size_t length);
// Writes the tag and wipes the context.
void poly1305_final(Poly1305Ctx* ctx, u8 tag_out[16]);

// --- AEADs
// The RFC 8439 MAC over ad, ciphertext and their lengths under a one-time key.
void chacha20_poly1305_tag(const u8 one_time_key[32], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length, u8 tag_out[16]);
void chacha20_poly1305_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                            u8* out, u8 tag_out[16]);
// 1 with the plaintext in out; 0 with length zero bytes in out when the tag is wrong.
int chacha20_poly1305_open(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                           const u8 tag[16], u8* out);
void xchacha20_poly1305_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                             u8* out, u8 tag_out[16]);
int xchacha20_poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                            const u8 tag[16], u8* out);
