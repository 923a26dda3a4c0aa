// ChaCha20, Poly1305 and the ChaCha20-Poly1305 AEADs.
#include "lib/crypto/crypto_chacha.h"

#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_chacha_internal.h"
#include "lib/crypto/crypto_random.h"

// Produces ChaCha20 keystream, computes Poly1305 tags and joins the two into authenticated
// encryption with 12-byte or 24-byte nonces. chacha20_crypt spreads a message over eight-block,
// four-block and single-block kernels, handing one running 64-bit counter from one to the next.
// Sealing takes the Poly1305 key from keystream block 0, encrypts from block 1 and then tags the
// ciphertext; opening checks the tag before it decrypts. The 24-byte variants first derive a
// subkey and a short nonce, then use the same path. A Poly1305 context must go through init,
// updates and final in that order, and final wipes it.
static inline u32 load32_le(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

static inline void store32_le(u8* p, u32 v) { memcpy(p, &v, 4); }

static inline void store64_le(u8* p, u64 v) { memcpy(p, &v, 8); }

// n must lie between 1 and 31, because a shift by 32 would be undefined.
static inline u32 rotl32(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to bare statements and names its arguments repeatedly, so pass plain lvalues and never
// use it as the body of an unbraced if or loop.
#define CHACHA_QR(a, b, c, d)  \
  a += b; d ^= a; d = rotl32(d, 16); \
  c += d; b ^= c; b = rotl32(b, 12); \
  a += b; d ^= a; d = rotl32(d, 8);  \
  c += d; b ^= c; b = rotl32(b, 7);

// Ten double rounds: four quarter rounds down the columns, then four along the diagonals. The
// input state is not added back here, because hchacha20 needs the bare permutation.
static void chacha20_permute(u32 x[16]) {
  for (int i = 0; i < 10; i++) {
    CHACHA_QR(x[0], x[4], x[8], x[12]);
    CHACHA_QR(x[1], x[5], x[9], x[13]);
    CHACHA_QR(x[2], x[6], x[10], x[14]);
    CHACHA_QR(x[3], x[7], x[11], x[15]);
    CHACHA_QR(x[0], x[5], x[10], x[15]);
    CHACHA_QR(x[1], x[6], x[11], x[12]);
    CHACHA_QR(x[2], x[7], x[8], x[13]);
    CHACHA_QR(x[3], x[4], x[9], x[14]);
  }
}

// One block of keystream for the state's current counter into block[64].
static void chacha20_block(const u32 state[16], u8 block[64]) {
  u32 x[16];
  memcpy(x, state, sizeof(x));
  chacha20_permute(x);
  // The permutation can be run backwards; adding the input state is what stops keystream from
  // revealing the key. state stays unchanged, so the caller has to advance the counter.
  _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) store32_le(block + 4 * i, x[i] + state[i]);
  crypto_wipe(x, sizeof(x));
}

// --- four blocks at once with SSSE3 (part of the x86-64-v2 baseline)

static inline __m128i rotl_v(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }

// Rotating by a whole number of bytes takes one shuffle instead of two shifts and an OR. The
// indices are listed from the highest byte down.
static inline __m128i rotl16_v(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}

// Each lane's top byte moves to the bottom, so 0x44332211 becomes 0x33221144.
static inline __m128i rotl8_v(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}

// The steps of CHACHA_QR on four lanes, where lane i belongs to block i. The same limits on its
// arguments apply.
#define CHACHA_QR_V(a, b, c, d)                                   \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl16_v(d); \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl_v(b, 12); \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl8_v(d);  \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl_v(b, 7);

// A null in stores the raw keystream. The input is loaded before the store, so in may equal out,
// and neither pointer needs alignment.
static inline void xor_store16(u8* out, const u8* in, __m128i k) {
  if (in) k = _mm_xor_si128(k, _mm_loadu_si128((const __m128i*)in));
  _mm_storeu_si128((__m128i*)out, k);
}

// Four consecutive blocks (256 bytes) starting at the 64-bit counter `ctr`.
static void chacha20_blocks4(const u32 state[16], u64 ctr, u8* out, const u8* in) {
  // s[i] holds word i of all four blocks, one block per lane. Words 12 and 13 come from ctr, so
  // whatever state holds there is ignored.
  __m128i s[16];
  _Pragma("GCC unroll 16") for (int i = 0; i < 12; i++) s[i] = _mm_set1_epi32((int)state[i]);
  u64 c0 = ctr, c1 = ctr + 1, c2 = ctr + 2, c3 = ctr + 3;
  // _mm_set_epi32 lists the highest lane first, which puts c0 in lane 0. From a low word of
  // 0xFFFFFFFE the lanes get FFFFFFFE, FFFFFFFF, 0 and 1, and the last two carry into word 13.
  s[12] = _mm_set_epi32((int)(u32)c3, (int)(u32)c2, (int)(u32)c1, (int)(u32)c0);
  s[13] = _mm_set_epi32((int)(u32)(c3 >> 32), (int)(u32)(c2 >> 32), (int)(u32)(c1 >> 32), (int)(u32)(c0 >> 32));
  s[14] = _mm_set1_epi32((int)state[14]);
  s[15] = _mm_set1_epi32((int)state[15]);
  __m128i x[16];
  _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) x[i] = s[i];
  for (int r = 0; r < 10; r++) {
    CHACHA_QR_V(x[0], x[4], x[8], x[12]);
    CHACHA_QR_V(x[1], x[5], x[9], x[13]);
    CHACHA_QR_V(x[2], x[6], x[10], x[14]);
    CHACHA_QR_V(x[3], x[7], x[11], x[15]);
    CHACHA_QR_V(x[0], x[5], x[10], x[15]);
    CHACHA_QR_V(x[1], x[6], x[11], x[12]);
    CHACHA_QR_V(x[2], x[7], x[8], x[13]);
    CHACHA_QR_V(x[3], x[4], x[9], x[14]);
  }
  _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], s[i]);
  // Output needs the words of one block side by side, so each group of four vectors is transposed.
  // Group g yields bytes 16g to 16g + 15 of the four blocks, stored 64 bytes apart.
  _Pragma("GCC unroll 4") for (int g = 0; g < 4; g++) {
    __m128i a0 = x[4 * g], a1 = x[4 * g + 1], a2 = x[4 * g + 2], a3 = x[4 * g + 3];
    __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    // The null test comes before the offset is added, since an offset null pointer would no longer
    // look null to xor_store16.
    xor_store16(out + 0 + 16 * g, in ? in + 0 + 16 * g : nullptr, _mm_unpacklo_epi64(t0, t1));
    xor_store16(out + 64 + 16 * g, in ? in + 64 + 16 * g : nullptr, _mm_unpackhi_epi64(t0, t1));
    xor_store16(out + 128 + 16 * g, in ? in + 128 + 16 * g : nullptr, _mm_unpacklo_epi64(t2, t3));
    xor_store16(out + 192 + 16 * g, in ? in + 192 + 16 * g : nullptr, _mm_unpackhi_epi64(t2, t3));
  }
  crypto_wipe(x, sizeof(x));
  crypto_wipe(s, sizeof(s));
}

// Words 0 to 3 are fixed, 4 to 11 hold the key, 12 the counter and 13 to 15 the nonce.
static void chacha20_setup(u32 state[16], const u8 key[32], const u8 nonce[12], u32 counter) {
  state[0] = 0x61707865;
  state[1] = 0x3320646e;
  state[2] = 0x79622d32;
  state[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) state[4 + i] = load32_le(key + 4 * i);
  state[12] = counter;
  state[13] = load32_le(nonce);
  state[14] = load32_le(nonce + 4);
  state[15] = load32_le(nonce + 8);
}

// Returns the counter after the last block used, with nonce word 13 in the upper half. A partial
// block counts as used: 100 bytes from counter 1 consume blocks 1 and 2, so the low half returned
// is 3. A null input writes bare keystream.
u64 chacha20_crypt(u8* out, const u8* input, u64 length, const u8 key[32], const u8 nonce[12], u32 counter) {
  u32 state[16];
  chacha20_setup(state, key, nonce, counter);
  // Words 12 and 13 are treated as one 64-bit counter, so a carry out of the low half runs into
  // the first nonce word.
  u64 ctr = ((u64)state[13] << 32) | counter;
  u64 done = 0;
  if (length >= 256 && chacha_avx2_available()) {
    // With AVX2, 1000 bytes split into 512 here, 256 in the four-block loop and 232 in single
    // blocks. Without it the four-block loop runs three times. Both ways consume 16 blocks. From
    // 256 to 511 bytes n is 0 and the next loop takes over.
    u64 n = length / 512;
    if (n) {
      chacha20_blocks8_avx2(state, ctr, n, out, input);
      ctr += 8 * n;
      done = 512 * n;
    }
  }
  while (length - done >= 256) {
    chacha20_blocks4(state, ctr, out + done, input ? input + done : nullptr);
    ctr += 4;
    done += 256;
  }
  u8 block[64];
  while (done < length) {
    // chacha20_block reads its counter from the state, unlike chacha20_blocks4, so both words are
    // refreshed for each block.
    state[12] = (u32)ctr;
    state[13] = (u32)(ctr >> 32);
    chacha20_block(state, block);
    // Unused bytes of the last block are thrown away. A message can be split across calls only at
    // multiples of 64 bytes.
    u64 n = length - done < 64 ? length - done : 64;
    if (input) {
      for (u64 i = 0; i < n; i++) out[done + i] = input[done + i] ^ block[i];
    } else {
      memcpy(out + done, block, n);
    }
    done += n;
    ctr++;
  }
  crypto_wipe(block, sizeof(block));
  crypto_wipe(state, sizeof(state));
  return ctr;
}

u64 chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* input, u32 length, u8* out) {
  return chacha20_crypt(out, input, length, key, nonce, counter);
}

// The 16 input bytes take the counter and nonce places. Since the input state is not added back,
// only words 0 to 3 and 12 to 15 are output, the places where the starting values are not key
// material.
void hchacha20(u8 out[32], const u8 key[32], const u8 input[16]) {
  u32 x[16];
  x[0] = 0x61707865;
  x[1] = 0x3320646e;
  x[2] = 0x79622d32;
  x[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) x[4 + i] = load32_le(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32_le(input + 4 * i);
  chacha20_permute(x);
  for (int i = 0; i < 4; i++) store32_le(out + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32_le(out + 16 + 4 * i, x[12 + i]);
  crypto_wipe(x, sizeof(x));
}

// --- Poly1305 in radix 2^32 with 64-bit products

void poly1305_init(Poly1305Ctx* ctx, const u8 key[32]) {
  // Clamping keeps each word below 2^28, so the sums in poly1305_blocks fit in 64 bits. It also
  // makes r1 to r3 multiples of 4, so dividing them by 4 is exact.
  ctx->r[0] = load32_le(key) & 0x0FFFFFFF;
  ctx->r[1] = load32_le(key + 4) & 0x0FFFFFFC;
  ctx->r[2] = load32_le(key + 8) & 0x0FFFFFFC;
  ctx->r[3] = load32_le(key + 12) & 0x0FFFFFFC;
  // The second key half takes no part in the multiplication; poly1305_final adds it at the end.
  for (int i = 0; i < 4; i++) ctx->s[i] = load32_le(key + 16 + 4 * i);
  for (int i = 0; i < 5; i++) ctx->h[i] = 0;
  ctx->partial_count = 0;
  memset(ctx->partial, 0, sizeof(ctx->partial));
}

// h = (h + block + hibit * 2^128) * r, partially reduced modulo 2^130 - 5.
static void poly1305_blocks(Poly1305Ctx* ctx, const u8* data, size_t blocks, u32 hibit) {
  const u32 r0 = ctx->r[0], r1 = ctx->r[1], r2 = ctx->r[2], r3 = ctx->r[3];
  // Wrapped terms: 2^128 = 5/4 mod p; exact for r1..r3 since clamping cleared their low bits.
  const u32 rr0 = (r0 >> 2) * 5;
  // r + r/4 is 5r/4, so r1 = 8 gives 10. For r0 the shift loses the low two bits, which x4 makes
  // up for.
  const u32 rr1 = (r1 >> 2) + r1;
  const u32 rr2 = (r2 >> 2) + r2;
  const u32 rr3 = (r3 >> 2) + r3;
  u32 h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2], h3 = ctx->h[3], h4 = ctx->h[4];
  for (size_t b = 0; b < blocks; b++, data += 16) {
    const u64 s0 = (u64)h0 + load32_le(data);
    const u64 s1 = (u64)h1 + load32_le(data + 4);
    const u64 s2 = (u64)h2 + load32_le(data + 8);
    const u64 s3 = (u64)h3 + load32_le(data + 12);
    // hibit is 1 for full 16-byte blocks and adds 2^128. The padded last block passes 0 because
    // its marker byte is already in the data.
    const u32 s4 = h4 + hibit;
    // xk sums the products of weight 2^(32k). A product such as s1·r3 weighs 2^128 and wraps to
    // weight 1 through rr3. With s below 2^33 and r below 2^28, the sum stays under 2^64.
    const u64 x0 = s0 * r0 + s1 * rr3 + s2 * rr2 + s3 * rr1 + (u64)s4 * rr0;
    const u64 x1 = s0 * r1 + s1 * r0 + s2 * rr3 + s3 * rr2 + (u64)s4 * rr1;
    const u64 x2 = s0 * r2 + s1 * r1 + s2 * r0 + s3 * rr3 + (u64)s4 * rr2;
    const u64 x3 = s0 * r3 + s1 * r2 + s2 * r1 + s3 * r0 + (u64)s4 * rr3;
    // Adds back s4 times the low two bits of r0 that rr0 dropped, at weight 2^128.
    const u32 x4 = s4 * (r0 & 3);
    const u32 u5 = x4 + (u32)(x3 >> 32);
    // Bits of u5 from bit 2 up weigh 2^130, which is 5 modulo p, so they re-enter at the bottom
    // times 5. The carries then ripple upwards, leaving h4 only a few bits wide.
    const u64 u0 = (u64)(u5 >> 2) * 5 + (x0 & 0xFFFFFFFF);
    const u64 u1 = (u0 >> 32) + (x1 & 0xFFFFFFFF) + (x0 >> 32);
    const u64 u2 = (u1 >> 32) + (x2 & 0xFFFFFFFF) + (x1 >> 32);
    const u64 u3 = (u2 >> 32) + (x3 & 0xFFFFFFFF) + (x2 >> 32);
    const u32 u4 = (u32)(u3 >> 32) + (u5 & 3);
    h0 = (u32)u0;
    h1 = (u32)u1;
    h2 = (u32)u2;
    h3 = (u32)u3;
    h4 = u4;
  }
  ctx->h[0] = h0;
  ctx->h[1] = h1;
  ctx->h[2] = h2;
  ctx->h[3] = h3;
  ctx->h[4] = h4;
}

// Between calls partial holds 0 to 15 bytes, so the way a message is cut up does not affect the
// tag. With 10 bytes pending, 20 new ones complete a block with 6 and leave 14 waiting.
void poly1305_update(Poly1305Ctx* ctx, const u8* data, size_t length) {
  // Returning early keeps a null data pointer with zero length away from memcpy.
  if (length == 0) return;
  if (ctx->partial_count) {
    size_t take = 16 - ctx->partial_count;
    if (take > length) take = length;
    memcpy(ctx->partial + ctx->partial_count, data, take);
    ctx->partial_count += take;
    data += take;
    length -= take;
    if (ctx->partial_count < 16) return;
    poly1305_blocks(ctx, ctx->partial, 1, 1);
    ctx->partial_count = 0;
  }
  size_t blocks = length / 16;
  if (blocks) poly1305_blocks(ctx, data, blocks, 1);
  data += blocks * 16;
  length -= blocks * 16;
  // partial is empty whenever this point is reached, so copying to its start loses nothing.
  if (length) {
    memcpy(ctx->partial, data, length);
    ctx->partial_count = length;
  }
}

// With no data at all h stays 0 and the tag is simply s.
void poly1305_final(Poly1305Ctx* ctx, u8 tag_out[16]) {
  if (ctx->partial_count) {
    // A 1 byte marks where the message ends, so trailing zeros in the data differ from padding.
    // The rest must be cleared because older bytes may remain in partial.
    ctx->partial[ctx->partial_count] = 1;
    for (size_t i = ctx->partial_count + 1; i < 16; i++) ctx->partial[i] = 0;
    poly1305_blocks(ctx, ctx->partial, 1, 0);
  }
  // u = (h + 5) >> 130, found by carrying h + 5 through the words.
  u64 c = 5;
  c += ctx->h[0];
  c >>= 32;
  c += ctx->h[1];
  c >>= 32;
  c += ctx->h[2];
  c >>= 32;
  c += ctx->h[3];
  c >>= 32;
  c += ctx->h[4];
  // h is below 2p, so u is 0 or 1 and one subtraction is enough. For h = p = 2^130 - 5, h + 5 is
  // 2^130 and u is 1; adding 5 then leaves 0 in the low 128 bits. No branch depends on h.
  const u64 u = c >> 2;
  // h + 5u (subtracts p when h >= p) + s, all modulo 2^128.
  u64 t = (u64)ctx->h[0] + 5 * u + ctx->s[0];
  store32_le(tag_out, (u32)t);
  t = (t >> 32) + ctx->h[1] + ctx->s[1];
  store32_le(tag_out + 4, (u32)t);
  t = (t >> 32) + ctx->h[2] + ctx->s[2];
  store32_le(tag_out + 8, (u32)t);
  t = (t >> 32) + ctx->h[3] + ctx->s[3];
  store32_le(tag_out + 12, (u32)t);
  crypto_wipe(ctx, sizeof(*ctx));
}

// --- AEADs

static const u8 ZERO_PAD[16] = {0};

// Both sections are padded to 16 bytes and their lengths close the input, so bytes cannot shift
// between ad and ciphertext under the same tag. The total is a multiple of 16, so poly1305_final
// has no partial block to pad. The key must serve one message only.
void chacha20_poly1305_tag(const u8 one_time_key[32], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length, u8 tag_out[16]) {
  Poly1305Ctx ctx;
  poly1305_init(&ctx, one_time_key);
  poly1305_update(&ctx, ad, ad_length);
  // An ad of 20 bytes gets 12 zeros; a multiple of 16, including 0, gets none.
  if (ad_length & 15) poly1305_update(&ctx, ZERO_PAD, 16 - (ad_length & 15));
  poly1305_update(&ctx, ciphertext, length);
  if (length & 15) poly1305_update(&ctx, ZERO_PAD, 16 - (length & 15));
  u8 lengths[16];
  store64_le(lengths, ad_length);
  store64_le(lengths + 8, length);
  poly1305_update(&ctx, lengths, 16);
  poly1305_final(&ctx, tag_out);
}

// 1 when the two tags are equal: the four word differences ORed, the result derived without a branch.
static int tag_equal16(const u8 a[16], const u8 b[16]) {
  u32 diff = 0;
  for (int i = 0; i < 4; i++) diff |= load32_le(a + 4 * i) ^ load32_le(b + 4 * i);
  // Reading through a volatile keeps the optimiser from turning the comparison into an early exit.
  volatile u32 held = diff;
  u32 v = held;
  // For v = 0, v - 1 wraps and its top bit is 1, giving 1. For v = 1 that bit is 0. For v =
  // 0x80000001 it is 1, but the last term clears it because v's own top bit is set.
  return (int)(1 & ((v - 1) >> 31) & ~(v >> 31));
}

// Key and nonce must not repeat together, since that would reuse both the keystream and the
// Poly1305 key. The tag covers out, so encryption has to come first.
void chacha20_poly1305_seal(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                            u8* out, u8 tag_out[16]) {
  u8 block0[64];
  chacha20_crypt(block0, nullptr, 64, key, nonce, 0);
  chacha20_crypt(out, plaintext, length, key, nonce, 1);
  chacha20_poly1305_tag(block0, ad, ad_length, out, length, tag_out);
  crypto_wipe(block0, sizeof(block0));
}

// Returns 1 with the plaintext in out, or 0 with out passed to crypto_zero, so callers must check
// the result before using out. Unverified plaintext is never produced.
int chacha20_poly1305_open(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                           const u8 tag[16], u8* out) {
  u8 block0[64];
  u8 computed[16];
  chacha20_crypt(block0, nullptr, 64, key, nonce, 0);
  chacha20_poly1305_tag(block0, ad, ad_length, ciphertext, length, computed);
  crypto_wipe(block0, sizeof(block0));
  int ok = tag_equal16(computed, tag);
  crypto_wipe(computed, sizeof(computed));
  if (ok) {
    chacha20_crypt(out, ciphertext, length, key, nonce, 1);
    return 1;
  }
  crypto_zero(out, length);
  return 0;
}

// The first 16 nonce bytes go into the subkey and the last 8 follow four zero bytes in nonce12.
// Those zeros make word 13 start at 0, so the 64-bit counter begins at the plain counter value.
static void xchacha20_derive(u8 subkey[32], u8 nonce12[12], const u8 key[32], const u8 nonce[24]) {
  hchacha20(subkey, key, nonce);
  memset(nonce12, 0, 4);
  memcpy(nonce12 + 4, nonce + 16, 8);
}

void xchacha20_poly1305_seal(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                             u8* out, u8 tag_out[16]) {
  u8 subkey[32], nonce12[12];
  xchacha20_derive(subkey, nonce12, key, nonce);
  chacha20_poly1305_seal(subkey, nonce12, ad, ad_length, plaintext, length, out, tag_out);
  crypto_wipe(subkey, sizeof(subkey));
  crypto_wipe(nonce12, sizeof(nonce12));
}

int xchacha20_poly1305_open(const u8 key[32], const u8 nonce[24], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                            const u8 tag[16], u8* out) {
  u8 subkey[32], nonce12[12];
  xchacha20_derive(subkey, nonce12, key, nonce);
  // The result is held so that the subkey is wiped whether or not the tag matched.
  int ok = chacha20_poly1305_open(subkey, nonce12, ad, ad_length, ciphertext, length, tag, out);
  crypto_wipe(subkey, sizeof(subkey));
  crypto_wipe(nonce12, sizeof(nonce12));
  return ok;
}
