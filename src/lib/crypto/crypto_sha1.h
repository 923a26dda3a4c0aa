// SHA-1 (FIPS 180-4) with HMAC-SHA-1 (RFC 2104) for STUN message integrity, and a second,
// separate SHA-1 for the WebSocket accept key (RFC 6455). Nothing else uses SHA-1.
#pragma once

#include "lib/base/base_types.h"

enum {
  SHA1_DIGEST_BYTES = 20,
  SHA1_BLOCK_BYTES = 64,
};

// A running SHA-1; started only by the HMAC code (initial values, zero counts).
struct Sha1Ctx {
  u32 state[5];   // running hash value
  u64 total;      // message bytes fed (HMAC's pad block included)
  u32 buffered;   // bytes waiting in block (0..63)
  u8 block[64];   // partial input block
};

struct HmacSha1Ctx {
  Sha1Ctx inner;
  Sha1Ctx outer;
};

// The WebSocket SHA-1: a 64-bit bit count in two halves; buffered bytes = bits 3..8 of count[0].
struct WebSocketSha1Ctx {
  u32 state[5];
  u32 count[2];   // message bits, low word then high word
  u8 block[64];
};

// --- SHA-1 and HMAC-SHA-1
void sha1_update(Sha1Ctx* ctx, const void* data, u64 length);
// Writes the digest and zeroes the whole context.
void sha1_final(Sha1Ctx* ctx, u8 out[20]);
// Compresses `count` consecutive 64-byte blocks into the state.
void sha1_transform(Sha1Ctx* ctx, const u8* blocks, u64 count);
// The two compressions it chooses between: portable C, and the SHA instructions (only when
// crypto_cpu_features has CRYPTO_CPU_SHA).
void sha1_transform_portable(Sha1Ctx* ctx, const u8* blocks, u64 count);
void sha1_transform_shani(Sha1Ctx* ctx, const u8* blocks, u64 count);
void hmac_sha1_init(HmacSha1Ctx* ctx, const void* key, u32 key_length);
void hmac_sha1_update(HmacSha1Ctx* ctx, const void* data, u64 length);
// Writes the tag; both contexts end zeroed.
void hmac_sha1_final(HmacSha1Ctx* ctx, u8 out[20]);
void hmac_sha1(const void* key, u32 key_length, const void* message, u64 message_length, u8 out[20]);

// --- WebSocket accept-key SHA-1
void websocket_sha1_init(WebSocketSha1Ctx* ctx);
void websocket_sha1_update(WebSocketSha1Ctx* ctx, const void* data, u32 length);
// Writes the digest, then zeroes the context (output first).
void websocket_sha1_final(u8 out[20], WebSocketSha1Ctx* ctx);
// Compresses one 64-byte block.
void websocket_sha1_transform(WebSocketSha1Ctx* ctx, const u8 block[64]);
