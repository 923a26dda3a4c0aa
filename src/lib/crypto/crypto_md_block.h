// Input buffering and final padding shared by the hashes that take 64-byte blocks and end with a
// 0x80 byte, zeros and the message length in bits, big-endian (SHA-1, SHA-256). The context needs
// `total`, `buffered` and `block[64]`; `compress(ctx, blocks, count)` consumes whole blocks.
#pragma once

#include "lib/base/base_types.h"

#include <string.h>

// Tops up the buffered block, compresses whole blocks straight from the input, keeps the rest.
template <typename Ctx, typename Compress>
static inline void md_block_update(Ctx* ctx, const void* data, u64 length, Compress compress) {
  if (length == 0) return;  // a null pointer with no bytes is a valid empty update
  const u8* p = (const u8*)data;
  ctx->total += length;
  if (ctx->buffered) {
    u64 room = 64 - ctx->buffered;
    u64 take = length < room ? length : room;
    memcpy(ctx->block + ctx->buffered, p, take);
    ctx->buffered += (u32)take;
    p += take;
    length -= take;
    if (ctx->buffered < 64) return;
    compress(ctx, ctx->block, 1);
    ctx->buffered = 0;
  }
  u64 blocks = length / 64;
  if (blocks) compress(ctx, p, blocks);
  p += blocks * 64;
  length -= blocks * 64;
  if (length) memcpy(ctx->block, p, length);
  ctx->buffered = (u32)length;
}

// Pads the buffered tail and compresses the last one or two blocks.
template <typename Ctx, typename Compress>
static inline void md_block_final(Ctx* ctx, Compress compress) {
  u32 used = ctx->buffered;
  ctx->block[used++] = 0x80;
  if (used > 56) {
    memset(ctx->block + used, 0, 64 - used);
    compress(ctx, ctx->block, 1);
    used = 0;
  }
  memset(ctx->block + used, 0, 56 - used);
  u64 bits = ctx->total * 8;
  for (int i = 0; i < 8; i++) ctx->block[56 + i] = (u8)(bits >> (56 - 8 * i));
  compress(ctx, ctx->block, 1);
}

// HMAC's two padded key blocks (RFC 2104) for a hash of 64-byte blocks: the key (first hashed by
// `digest(key, length, out)` when longer than a block) zero-filled to a block, XORed with 0x36 for
// the inner hash and 0x5c for the outer one. The caller wipes both pads after use.
template <typename Digest>
static inline void md_hmac_pads(const void* key, u32 key_length, Digest digest, u8 ipad[64], u8 opad[64]) {
  u8 key_block[64];
  memset(key_block, 0, sizeof(key_block));
  if (key_length > 64) {
    digest(key, key_length, key_block);
  } else if (key_length) {
    memcpy(key_block, key, key_length);
  }
  for (int i = 0; i < 64; i++) {
    ipad[i] = key_block[i] ^ 0x36;
    opad[i] = key_block[i] ^ 0x5c;
  }
  volatile u8* wipe = key_block;
  for (int i = 0; i < 64; i++) wipe[i] = 0;
}
