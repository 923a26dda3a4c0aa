// SHA-256, HMAC-SHA-256 and HKDF-SHA-256.
#include "lib/crypto/crypto_sha256.h"
#include "lib/crypto/crypto_md_block.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"

// Hashes byte streams with SHA-256 and builds a keyed tag (HMAC) and a key derivation (HKDF) on
// top of it. Init loads the starting state and the processor's feature bits, update passes data on
// to the compression those bits select, and final writes the state out and wipes the context, so a
// context needs a new init before it is used again. HMAC nests two such contexts, and HKDF expand
// chains HMAC outputs.
static const u32 SHA256_INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A const at namespace scope is local to its file in C++; this extern declaration lets the
// SHA-instruction build link to the same table.
extern const u32 SHA256_K[64];
const u32 SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static inline u32 rotr32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

static inline u32 load32_be(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

static inline void store32_be(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

void sha256_transform(Sha256Ctx* ctx, const u8* blocks, u64 count) {
  u32 w[64];
  u32* s = ctx->state;
  for (u64 blk = 0; blk < count; blk++, blocks += 64) {
    for (int i = 0; i < 16; i++) w[i] = load32_be(blocks + 4 * i);
    // The 16 message words grow to 64, each built from four earlier ones: w[16] takes w[0], w[1],
    // w[9] and w[14].
    for (int i = 16; i < 64; i++) {
      u32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      u32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; i++) {
      // The choice term takes the bit of f where e has a 1 and that of g where it has a 0.
      u32 t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i];
      u32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Assigned from h downwards so that each variable is read before it is replaced; d must go
      // into e before c overwrites it.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the old state keeps the block step from being run backwards, and the sum is the
    // starting state for the next block.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
  crypto_wipe(w, sizeof(w));
}

static inline void sha256_compress(Sha256Ctx* ctx, const u8* blocks, u64 count) {
  if (ctx->features & CRYPTO_CPU_SHA) {
    sha256_transform_shani(ctx, blocks, count);
  } else {
    sha256_transform(ctx, blocks, count);
  }
}

void sha256_init(Sha256Ctx* ctx) {
  memcpy(ctx->state, SHA256_INITIAL, sizeof(ctx->state));
  ctx->total = 0;
  ctx->buffered = 0;
  ctx->features = crypto_cpu_features();
}

void sha256_update(Sha256Ctx* ctx, const void* data, u64 length) {
  md_block_update(ctx, data, length, sha256_compress);
}

void sha256_final(Sha256Ctx* ctx, u8 out[32]) {
  md_block_final(ctx, sha256_compress);
  for (int i = 0; i < 8; i++) store32_be(out + 4 * i, ctx->state[i]);
  crypto_wipe(ctx, sizeof(*ctx));
}

void sha256(const void* data, u64 length, u8 out[32]) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, length);
  sha256_final(&ctx, out);
}

void hmac_sha256_init(HmacSha256Ctx* ctx, const void* key, u32 key_length) {
  u8 ipad[64], opad[64];
  md_hmac_pads(key, key_length, [](const void* k, u32 n, u8* out) { sha256(k, n, out); }, ipad, opad);
  sha256_init(&ctx->inner);
  sha256_update(&ctx->inner, ipad, 64);
  sha256_init(&ctx->outer);
  sha256_update(&ctx->outer, opad, 64);
  crypto_wipe(ipad, sizeof(ipad));
  crypto_wipe(opad, sizeof(opad));
}

void hmac_sha256_update(HmacSha256Ctx* ctx, const void* data, u64 length) { sha256_update(&ctx->inner, data, length); }

void hmac_sha256_final(HmacSha256Ctx* ctx, u8 out[32]) {
  u8 inner[32];
  sha256_final(&ctx->inner, inner);
  // The outer hash covers 96 bytes, the 64-byte opad and then this digest, so the inner hash has
  // to be finished first.
  sha256_update(&ctx->outer, inner, 32);
  sha256_final(&ctx->outer, out);
  crypto_wipe(inner, sizeof(inner));
}

void hmac_sha256(const void* key, u32 key_length, const void* message, u64 message_length, u8 out[32]) {
  HmacSha256Ctx ctx;
  hmac_sha256_init(&ctx, key, key_length);
  hmac_sha256_update(&ctx, message, message_length);
  hmac_sha256_final(&ctx, out);
}

void hkdf_sha256_extract(const void* salt, u32 salt_length, const void* ikm, u32 ikm_length, u8 prk_out[32]) {
  static const u8 zero_salt[32] = {0};
  if (!salt || salt_length == 0) {
    salt = zero_salt;
    salt_length = 32;
  }
  hmac_sha256(salt, salt_length, ikm, ikm_length, prk_out);
}

int hkdf_sha256_expand(const u8 prk[32], const void* info, u32 info_length, u8* out, u32 out_length) {
  // Caps the block number at 8160 / 32 = 255, the largest that fits the one-byte counter.
  if (out_length > HKDF_SHA256_MAX_OUTPUT) return 0;
  u8 t[32];
  u32 done = 0;
  // For 42 bytes the first pass copies 32 and the second 10; a length of 0 skips the loop and
  // still returns 1. prk and info are read again in each pass, so out must not overlap them.
  for (u32 i = 1; done < out_length; i++) {
    HmacSha256Ctx ctx;
    hmac_sha256_init(&ctx, prk, 32);
    // Chains the previous block in; the first pass has none, and t is still unset there.
    if (i > 1) hmac_sha256_update(&ctx, t, 32);
    hmac_sha256_update(&ctx, info, info_length);
    u8 counter = (u8)i;
    hmac_sha256_update(&ctx, &counter, 1);
    hmac_sha256_final(&ctx, t);
    u32 n = out_length - done < 32 ? out_length - done : 32;
    memcpy(out + done, t, n);
    done += n;
  }
  crypto_wipe(t, sizeof(t));
  return 1;
}
