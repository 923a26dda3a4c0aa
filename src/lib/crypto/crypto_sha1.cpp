// SHA-1 with HMAC-SHA-1, and the separate WebSocket SHA-1.
#include "lib/crypto/crypto_sha1.h"
#include "lib/crypto/crypto_md_block.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"

// Two independent SHA-1 implementations share the initial state and the big-endian helpers here.
// The HMAC path hashes the key pads into an inner and an outer context, feeds the message to the
// inner one, then runs the inner digest through the outer. Its blocks reach sha1_transform, which
// picks the SHA-instruction or the portable compression. The WebSocket path does its own
// buffering, bit counting and padding, and always uses its unrolled compression. In both paths
// init comes first, then updates, then one final that erases the context, so another message needs
// a new init.
static const u32 SHA1_INITIAL[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// n must stay within 1 to 31, since a shift by 32 is undefined; callers here use 1, 5 and 30.
static inline u32 rotl32(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The casts come before the shifts because a u8 promotes to signed int, where a top byte of 0x80
// or more would reach the sign bit.
static inline u32 load32_be(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

static inline void store32_be(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

void sha1_transform_portable(Sha1Ctx* ctx, const u8* blocks, u64 count) {
  u32 w[80];
  // A count of zero leaves the state as it was.
  for (u64 blk = 0; blk < count; blk++, blocks += 64) {
    for (int i = 0; i < 16; i++) w[i] = load32_be(blocks + 4 * i);
    for (int i = 16; i < 80; i++) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (int i = 0; i < 80; i++) {
      u32 f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      u32 t = rotl32(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl32(b, 30);
      b = a;
      a = t;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
  }
  // The schedule can be expanded from an HMAC pad block, which is key material, so it must not
  // stay on the stack.
  crypto_wipe(w, sizeof(w));
}

void sha1_transform(Sha1Ctx* ctx, const u8* blocks, u64 count) {
  if (crypto_cpu_features() & CRYPTO_CPU_SHA) sha1_transform_shani(ctx, blocks, count);
  else sha1_transform_portable(ctx, blocks, count);
}

void sha1_update(Sha1Ctx* ctx, const void* data, u64 length) {
  md_block_update(ctx, data, length, sha1_transform);
}

void sha1_final(Sha1Ctx* ctx, u8 out[20]) {
  md_block_final(ctx, sha1_transform);
  for (int i = 0; i < 5; i++) store32_be(out + 4 * i, ctx->state[i]);
  crypto_wipe(ctx, sizeof(*ctx));
}

// Starts a context whose first block is the pad block, compressed directly.
static void sha1_start_with_pad(Sha1Ctx* ctx, const u8 pad[64]) {
  memcpy(ctx->state, SHA1_INITIAL, sizeof(ctx->state));
  // The pad counts as message bytes in the final length: the outer hash covers 64 + 20 = 84 bytes.
  ctx->total = 64;
  // The pad goes straight to the transform and never enters block, so nothing is waiting there.
  ctx->buffered = 0;
  memset(ctx->block, 0, sizeof(ctx->block));
  sha1_transform(ctx, pad, 1);
}

void hmac_sha1_init(HmacSha1Ctx* ctx, const void* key, u32 key_length) {
  u8 ipad[64], opad[64];
  // Lets md_hmac_pads hash a key down to 20 bytes, which HMAC requires for keys longer than a
  // block. kc.block needs no initial value because buffered is 0.
  md_hmac_pads(key, key_length, [](const void* k, u32 n, u8* out) {
    Sha1Ctx kc;
    memcpy(kc.state, SHA1_INITIAL, sizeof(kc.state));
    kc.total = 0;
    kc.buffered = 0;
    sha1_update(&kc, k, n);
    sha1_final(&kc, out);
  }, ipad, opad);
  sha1_start_with_pad(&ctx->inner, ipad);
  sha1_start_with_pad(&ctx->outer, opad);
  // Each pad is the key XORed with a constant, so either one would reveal the key.
  crypto_wipe(ipad, sizeof(ipad));
  crypto_wipe(opad, sizeof(opad));
}

void hmac_sha1_update(HmacSha1Ctx* ctx, const void* data, u64 length) { sha1_update(&ctx->inner, data, length); }

void hmac_sha1_final(HmacSha1Ctx* ctx, u8 out[20]) {
  u8 inner[20];
  sha1_final(&ctx->inner, inner);
  // outer has already absorbed the opad block, so adding the inner digest completes H(opad block,
  // H(ipad block, message)).
  sha1_update(&ctx->outer, inner, 20);
  sha1_final(&ctx->outer, out);
  crypto_wipe(inner, sizeof(inner));
}

void hmac_sha1(const void* key, u32 key_length, const void* message, u64 message_length, u8 out[20]) {
  HmacSha1Ctx ctx;
  hmac_sha1_init(&ctx, key, key_length);
  hmac_sha1_update(&ctx, message, message_length);
  // This also zeroes both halves of ctx, so no separate wipe follows.
  hmac_sha1_final(&ctx, out);
}

// --- WebSocket SHA-1

void websocket_sha1_init(WebSocketSha1Ctx* ctx) {
  memcpy(ctx->state, SHA1_INITIAL, sizeof(ctx->state));
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  memset(ctx->block, 0, sizeof(ctx->block));
}

// Keeps the schedule in a 16-word ring: +13, +8 and +2 modulo 16 mean 3, 8 and 14 words back. For
// i = 16 it combines w[13], w[8], w[2] and w[0], then overwrites w[0]. Each index must therefore
// be expanded exactly once, in ascending order.
#define WS_W(i) (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Same result as (b & c) | (~b & d), with one operation fewer.
#define WS_F0(b, c, d) (d ^ (b & (c ^ d)))
#define WS_F1(b, c, d) (b ^ c ^ d)
#define WS_F2(b, c, d) (((b | c) & d) | (b & c))
// Updates only e and b; the caller rotates the argument names instead of moving five values. It
// expands to two statements, so it cannot be the body of an unbraced if.
#define WS_R0(a, b, c, d, e, i) e += WS_F0(b, c, d) + w[i] + 0x5A827999 + rotl32(a, 5); b = rotl32(b, 30);
#define WS_R1(a, b, c, d, e, i) e += WS_F0(b, c, d) + WS_W(i) + 0x5A827999 + rotl32(a, 5); b = rotl32(b, 30);
#define WS_R2(a, b, c, d, e, i) e += WS_F1(b, c, d) + WS_W(i) + 0x6ED9EBA1 + rotl32(a, 5); b = rotl32(b, 30);
#define WS_R3(a, b, c, d, e, i) e += WS_F2(b, c, d) + WS_W(i) + 0x8F1BBCDC + rotl32(a, 5); b = rotl32(b, 30);
#define WS_R4(a, b, c, d, e, i) e += WS_F1(b, c, d) + WS_W(i) + 0xCA62C1D6 + rotl32(a, 5); b = rotl32(b, 30);

void websocket_sha1_transform(WebSocketSha1Ctx* ctx, const u8 block[64]) {
  u32 w[16];
  for (int i = 0; i < 16; i++) w[i] = load32_be(block + 4 * i);
  u32 a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
  // The names shift one place per round and realign after five. As 80 is a multiple of 5, a to e
  // match state[0] to state[4] again at the end.
  WS_R0(a, b, c, d, e, 0) WS_R0(e, a, b, c, d, 1) WS_R0(d, e, a, b, c, 2) WS_R0(c, d, e, a, b, 3)
  WS_R0(b, c, d, e, a, 4) WS_R0(a, b, c, d, e, 5) WS_R0(e, a, b, c, d, 6) WS_R0(d, e, a, b, c, 7)
  WS_R0(c, d, e, a, b, 8) WS_R0(b, c, d, e, a, 9) WS_R0(a, b, c, d, e, 10) WS_R0(e, a, b, c, d, 11)
  WS_R0(d, e, a, b, c, 12) WS_R0(c, d, e, a, b, 13) WS_R0(b, c, d, e, a, 14) WS_R0(a, b, c, d, e, 15)
  WS_R1(e, a, b, c, d, 16) WS_R1(d, e, a, b, c, 17) WS_R1(c, d, e, a, b, 18) WS_R1(b, c, d, e, a, 19)
  WS_R2(a, b, c, d, e, 20) WS_R2(e, a, b, c, d, 21) WS_R2(d, e, a, b, c, 22) WS_R2(c, d, e, a, b, 23)
  WS_R2(b, c, d, e, a, 24) WS_R2(a, b, c, d, e, 25) WS_R2(e, a, b, c, d, 26) WS_R2(d, e, a, b, c, 27)
  WS_R2(c, d, e, a, b, 28) WS_R2(b, c, d, e, a, 29) WS_R2(a, b, c, d, e, 30) WS_R2(e, a, b, c, d, 31)
  WS_R2(d, e, a, b, c, 32) WS_R2(c, d, e, a, b, 33) WS_R2(b, c, d, e, a, 34) WS_R2(a, b, c, d, e, 35)
  WS_R2(e, a, b, c, d, 36) WS_R2(d, e, a, b, c, 37) WS_R2(c, d, e, a, b, 38) WS_R2(b, c, d, e, a, 39)
  WS_R3(a, b, c, d, e, 40) WS_R3(e, a, b, c, d, 41) WS_R3(d, e, a, b, c, 42) WS_R3(c, d, e, a, b, 43)
  WS_R3(b, c, d, e, a, 44) WS_R3(a, b, c, d, e, 45) WS_R3(e, a, b, c, d, 46) WS_R3(d, e, a, b, c, 47)
  WS_R3(c, d, e, a, b, 48) WS_R3(b, c, d, e, a, 49) WS_R3(a, b, c, d, e, 50) WS_R3(e, a, b, c, d, 51)
  WS_R3(d, e, a, b, c, 52) WS_R3(c, d, e, a, b, 53) WS_R3(b, c, d, e, a, 54) WS_R3(a, b, c, d, e, 55)
  WS_R3(e, a, b, c, d, 56) WS_R3(d, e, a, b, c, 57) WS_R3(c, d, e, a, b, 58) WS_R3(b, c, d, e, a, 59)
  WS_R4(a, b, c, d, e, 60) WS_R4(e, a, b, c, d, 61) WS_R4(d, e, a, b, c, 62) WS_R4(c, d, e, a, b, 63)
  WS_R4(b, c, d, e, a, 64) WS_R4(a, b, c, d, e, 65) WS_R4(e, a, b, c, d, 66) WS_R4(d, e, a, b, c, 67)
  WS_R4(c, d, e, a, b, 68) WS_R4(b, c, d, e, a, 69) WS_R4(a, b, c, d, e, 70) WS_R4(e, a, b, c, d, 71)
  WS_R4(d, e, a, b, c, 72) WS_R4(c, d, e, a, b, 73) WS_R4(b, c, d, e, a, 74) WS_R4(a, b, c, d, e, 75)
  WS_R4(e, a, b, c, d, 76) WS_R4(d, e, a, b, c, 77) WS_R4(c, d, e, a, b, 78) WS_R4(b, c, d, e, a, 79)
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}

void websocket_sha1_update(WebSocketSha1Ctx* ctx, const void* data, u32 length) {
  if (length == 0) return;  // a null pointer with no bytes is a valid empty update
  const u8* p = (const u8*)data;
  // Bytes already waiting in block, taken from the bit count before this update changes it.
  u32 j = (ctx->count[0] >> 3) & 63;
  u32 low = ctx->count[0] + (length << 3);
  // A sum smaller than the old value means the low word wrapped, so one is carried into the high
  // word.
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  // Restores the three bits that length << 3 drops: 2^29 bytes add 0 to the low word and 1 here.
  ctx->count[1] += length >> 29;
  u32 i = 0;
  // Fills the waiting block first, then compresses directly from the input. With j = 60 and length
  // = 70, 4 bytes complete the block, bytes 4 to 67 are compressed in place, and the last 2 are
  // kept.
  if (j + length > 63) {
    i = 64 - j;
    memcpy(ctx->block + j, p, i);
    websocket_sha1_transform(ctx, ctx->block);
    for (; i + 63 < length; i += 64) websocket_sha1_transform(ctx, p + i);
    j = 0;
  }
  // If no block was completed, i is 0 and the input is appended at j; otherwise the tail starts
  // the block afresh.
  memcpy(ctx->block + j, p + i, length - i);
}

void websocket_sha1_final(u8 out[20], WebSocketSha1Ctx* ctx) {
  // The length is captured before padding, because the padding updates below advance count too.
  u8 count_bytes[8];
  for (int i = 0; i < 4; i++) {
    count_bytes[i] = (u8)(ctx->count[1] >> (24 - 8 * i));
    count_bytes[4 + i] = (u8)(ctx->count[0] >> (24 - 8 * i));
  }
  // The 0x80 byte is always added, then zeros until 56 bytes (448 bits) of a block are filled. A
  // 3-byte message takes 52 zeros; a 60-byte one spills into a second block.
  u8 c = 0x80;
  websocket_sha1_update(ctx, &c, 1);
  c = 0;
  while ((ctx->count[0] & 504) != 448) websocket_sha1_update(ctx, &c, 1);
  // These 8 bytes fill the block exactly, which triggers the last compression, so state is
  // complete when it is read below.
  websocket_sha1_update(ctx, count_bytes, 8);
  for (int i = 0; i < 5; i++) store32_be(out + 4 * i, ctx->state[i]);
  crypto_wipe(ctx, sizeof(*ctx));
}
