// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869).
// The compression runs on the processor's SHA instructions when the context was started on a
// processor that has them, else portably; both give identical results. Finals zero their context.
#pragma once

#include "lib/base/base_types.h"

enum {
  SHA256_DIGEST_BYTES = 32,
  SHA256_BLOCK_BYTES = 64,
  HKDF_SHA256_MAX_OUTPUT = 8160,  // 255 blocks of 32 bytes
};

// A running hash; holds no pointers, so a copy can be finished on its own.
struct Sha256Ctx {
  u32 state[8];    // running hash value
  u64 total;       // message bytes fed so far
  u32 buffered;    // bytes waiting in block (0..63)
  u32 features;    // crypto_cpu_features at start; bit 2 picks the SHA-instruction compression
  u8 block[64];    // partial input block
};

struct HmacSha256Ctx {
  Sha256Ctx inner;
  Sha256Ctx outer;
};

// --- SHA-256
void sha256_init(Sha256Ctx* ctx);
void sha256_update(Sha256Ctx* ctx, const void* data, u64 length);
// Writes the digest and zeroes the whole context.
void sha256_final(Sha256Ctx* ctx, u8 out[32]);
// One-shot digest.
void sha256(const void* data, u64 length, u8 out[32]);
// Portable compression of `count` consecutive 64-byte blocks into ctx->state.
void sha256_transform(Sha256Ctx* ctx, const u8* blocks, u64 count);
// The same on the SHA instructions (only call when features bit 2 is set).
void sha256_transform_shani(Sha256Ctx* ctx, const u8* blocks, u64 count);

// --- HMAC-SHA-256
void hmac_sha256_init(HmacSha256Ctx* ctx, const void* key, u32 key_length);
void hmac_sha256_update(HmacSha256Ctx* ctx, const void* data, u64 length);
// Writes the tag; both contexts end zeroed.
void hmac_sha256_final(HmacSha256Ctx* ctx, u8 out[32]);
void hmac_sha256(const void* key, u32 key_length, const void* message, u64 message_length, u8 out[32]);

// --- HKDF-SHA-256
// PRK = HMAC(salt, ikm); a null or empty salt means 32 zero bytes.
void hkdf_sha256_extract(const void* salt, u32 salt_length, const void* ikm, u32 ikm_length, u8 prk_out[32]);
// 1 on success; 0 (output untouched) when out_length exceeds 8160.
int hkdf_sha256_expand(const u8 prk[32], const void* info, u32 info_length, u8* out, u32 out_length);
