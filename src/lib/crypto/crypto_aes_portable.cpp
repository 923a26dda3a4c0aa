// Bit-sliced AES (four blocks per pass) and constant-time GHASH multiplication.
#include "lib/crypto/crypto_aes_portable.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"

// --- block arrangement: even bytes to the first word, odd bytes to the second

static inline u64 compact_even_bytes(u64 x) {
  // Keeps bytes 0, 2, 4 and 6, then halves the gaps between them twice. For 0x7766554433221100 the
  // mask leaves 0x0066004400220000, the next step gives 0x0000664400002200 and the last
  // 0x66442200.
  x &= 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return x;
}

// Undoes compact_even_bytes, so 0x66442200 becomes 0x0066004400220000. The upper 32 bits of the
// argument are dropped, so callers shift the half they want down first.
static inline u64 spread_even_bytes(u64 x) {
  x &= 0x00000000FFFFFFFFull;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  return x;
}

// The even/odd split is what makes ortho yield the sliced layout. With even bytes in words 0 to 3
// and odd bytes in words 4 to 7, rows 0 to 3 of a column land in consecutive nibbles. The memcpy
// loads rely on little-endian order.
void aes_bitsliced_rearrange(u64 words[2], const u8 block[16]) {
  u64 lo, hi;
  memcpy(&lo, block, 8);
  memcpy(&hi, block + 8, 8);
  words[0] = compact_even_bytes(lo) | (compact_even_bytes(hi) << 32);
  words[1] = compact_even_bytes(lo >> 8) | (compact_even_bytes(hi >> 8) << 32);
}

void aes_bitsliced_unrearrange(u8 block[16], const u64 words[2]) {
  u64 lo = spread_even_bytes(words[0]) | (spread_even_bytes(words[1]) << 8);
  u64 hi = spread_even_bytes(words[0] >> 32) | (spread_even_bytes(words[1] >> 32) << 8);
  memcpy(block, &lo, 8);
  memcpy(block + 8, &hi, 8);
}

// 8×8 bit transposition across the words (its own inverse): new[w] bit 8g+t = old[t] bit 8g+w.
static void ortho(u64 q[8]) {
// Trades the high bit groups of x for the low bit groups of y. Both operands are copied first
// because the second assignment still needs the old x.
#define SWAPN(cl, ch, s, x, y)                                  \
  do {                                                          \
    u64 a_ = (x), b_ = (y);                                     \
    (x) = (a_ & (u64)(cl)) | ((b_ & (u64)(cl)) << (s));         \
    (y) = ((a_ & (u64)(ch)) >> (s)) | (b_ & (u64)(ch));         \
  } while (0)
#define SWAP2(x, y) SWAPN(0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull, 1, x, y)
#define SWAP4(x, y) SWAPN(0x3333333333333333ull, 0xCCCCCCCCCCCCCCCCull, 2, x, y)
#define SWAP8(x, y) SWAPN(0x0F0F0F0F0F0F0F0Full, 0xF0F0F0F0F0F0F0F0ull, 4, x, y)
  // Three stages swap at bit distances 1, 2 and 4, pairing words whose indices differ by the same
  // amount. Together they transpose the 8×8 bit matrix formed by each byte lane.
  SWAP2(q[0], q[1]);
  SWAP2(q[2], q[3]);
  SWAP2(q[4], q[5]);
  SWAP2(q[6], q[7]);
  SWAP4(q[0], q[2]);
  SWAP4(q[1], q[3]);
  SWAP4(q[4], q[6]);
  SWAP4(q[5], q[7]);
  SWAP8(q[0], q[4]);
  SWAP8(q[1], q[5]);
  SWAP8(q[2], q[6]);
  SWAP8(q[3], q[7]);
#undef SWAP8
#undef SWAP4
#undef SWAP2
#undef SWAPN
}

// --- S-box circuit: inversion in GF(2^8) (x^254) by gates on bit planes, then the affine map

// c = a · b modulo x^8 + x^4 + x^3 + x + 1, each operand as eight bit planes.
static inline void gf8_mul(u64 c[8], const u64 a[8], const u64 b[8]) {
  // AND multiplies and XOR adds single bits, so the raw product has degree up to 14. Collecting it
  // in p lets c be the same array as a or b, as in the S-box's in-place products.
  u64 p[15];
  for (int k = 0; k < 15; k++) p[k] = 0;
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) p[i + j] ^= a[i] & b[j];
  }
  // Replaces x^k by x^(k-4) + x^(k-5) + x^(k-7) + x^(k-8). The loop must run downwards: folding k
  // = 14 adds into p[10] and p[9], which still have to be folded themselves.
  for (int k = 14; k >= 8; k--) {
    p[k - 8] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 4] ^= p[k];
  }
  for (int i = 0; i < 8; i++) c[i] = p[i];
}

// c = a^2 (linear in GF(2^8)).
static inline void gf8_square(u64 c[8], const u64 a[8]) {
  u64 p[15];
  for (int k = 0; k < 15; k++) p[k] = 0;
  // Cross terms cancel in characteristic 2, so squaring just moves bit i to position 2i and needs
  // no AND gates before the reduction.
  for (int i = 0; i < 8; i++) p[2 * i] = a[i];
  for (int k = 14; k >= 8; k--) {
    p[k - 8] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 4] ^= p[k];
  }
  for (int i = 0; i < 8; i++) c[i] = p[i];
}

// Substitutes 64 bytes at once, one per bit position, using four multiplications and seven
// squarings. The gate sequence is the same for any input, which keeps the timing independent of
// the data.
void aes_bitsliced_sbox(u64 q[8]) {
  u64 x2[8], x3[8], x12[8], x15[8], t[8];
  gf8_square(x2, q);
  gf8_mul(x3, x2, q);
  // t is x^6 here and the next squaring gives x^12. The chain then multiplies by x^3 to reach
  // x^15, and four more squarings scale that exponent by 16.
  gf8_square(t, x3);
  gf8_square(x12, t);
  gf8_mul(x15, x12, x3);
  gf8_square(t, x15);
  gf8_square(t, t);
  gf8_square(t, t);
  gf8_square(t, t);    // x^240
  gf8_mul(t, t, x12);  // x^252
  gf8_mul(t, t, x2);   // x^254 = x^-1 (0 for 0)
  // Affine map: s_i = b_i ^ b_{i+4} ^ b_{i+5} ^ b_{i+6} ^ b_{i+7} ^ bit i of 0x63.
  for (int i = 0; i < 8; i++) {
    // The index wraps modulo 8. For input byte 0 the inverse is 0, so s is 0 for each i, and
    // inverting planes 0, 1, 5 and 6 gives the S-box value 0x63.
    u64 s = t[i] ^ t[(i + 4) & 7] ^ t[(i + 5) & 7] ^ t[(i + 6) & 7] ^ t[(i + 7) & 7];
    if ((0x63 >> i) & 1) s = ~s;  // fixed constant, not data
    q[i] = s;
  }
  crypto_wipe(x2, sizeof(x2));
  crypto_wipe(x3, sizeof(x3));
  crypto_wipe(x12, sizeof(x12));
  crypto_wipe(x15, sizeof(x15));
  crypto_wipe(t, sizeof(t));
}

// --- round steps on the sliced state

static inline u64 rotr64(u64 x, int n) { return (x >> n) | (x << (64 - n)); }

// Row r occupies nibble r of each 16-bit column group, so rotating that row right by 16r moves
// column c + r into column c. For row 1, the nibble at bits 20 to 23 moves to bits 4 to 7. The
// four blocks move together because each owns one bit of the nibble.
static inline void shift_rows(u64 q[8]) {
  for (int j = 0; j < 8; j++) {
    u64 x = q[j];
    q[j] = (x & 0x000F000F000F000Full) | rotr64(x & 0x00F000F000F000F0ull, 16) | rotr64(x & 0x0F000F000F000F00ull, 32) |
           rotr64(x & 0xF000F000F000F000ull, 48);
  }
}

// Within every 16-bit column group: bring row r+1 (rot4) or r+2 (rot8) to row r.
static inline u64 rot_rows1(u64 x) { return ((x >> 4) & 0x0FFF0FFF0FFF0FFFull) | ((x << 12) & 0xF000F000F000F000ull); }
static inline u64 rot_rows2(u64 x) { return ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x << 8) & 0xFF00FF00FF00FF00ull); }

// Computes 2(s_r ^ s_{r+1}) ^ s_{r+1} ^ s_{r+2} ^ s_{r+3}, which equals the usual 2, 3, 1, 1
// combination and needs only one doubling per byte.
static inline void mix_columns(u64 q[8]) {
  u64 a1[8], t[8];
  for (int j = 0; j < 8; j++) {
    a1[j] = rot_rows1(q[j]);
    t[j] = q[j] ^ a1[j];  // s_r ^ s_{r+1}
  }
  // xtime(t): multiplication by 2; bit 7 feeds bits 0, 1, 3 and 4.
  u64 x2[8];
  x2[0] = t[7];
  x2[1] = t[0] ^ t[7];
  x2[2] = t[1];
  x2[3] = t[2] ^ t[7];
  x2[4] = t[3] ^ t[7];
  x2[5] = t[4];
  x2[6] = t[5];
  x2[7] = t[6];
  // a1 supplies s_{r+1}, and t moved by two rows supplies s_{r+2} ^ s_{r+3}.
  for (int j = 0; j < 8; j++) q[j] = x2[j] ^ a1[j] ^ rot_rows2(t[j]);
}

static inline void add_round_key(u64 q[8], const u64* sk) {
  for (int j = 0; j < 8; j++) q[j] ^= sk[j];
}

// Reads 8 · (rounds + 1) schedule words, for example 88 for 10 rounds. The last round leaves out
// mix_columns, as AES requires, so it cannot be merged into the loop.
void aes_bitsliced_encrypt(const u64* schedule, u32 rounds, u64 q[8]) {
  add_round_key(q, schedule);
  for (u32 r = 1; r < rounds; r++) {
    aes_bitsliced_sbox(q);
    shift_rows(q);
    mix_columns(q);
    add_round_key(q, schedule + 8 * r);
  }
  aes_bitsliced_sbox(q);
  shift_rows(q);
  add_round_key(q, schedule + 8 * rounds);
}

void aes_bitsliced_expand(u64 schedule[120], const AesKey* key) {
  for (u32 i = 0; i <= key->rounds; i++) {
    u64 w[2];
    memcpy(w, key->round_keys[i], 16);
    u64* q = schedule + 8 * i;
    // The same round key goes into all four block slots, so one schedule serves any mix of blocks.
    // The key must already be in the two-word form, since no rearranging happens here.
    q[0] = q[1] = q[2] = q[3] = w[0];
    q[4] = q[5] = q[6] = q[7] = w[1];
    ortho(q);
  }
}

// A count above 4 would overrun q. Inputs are read in full before anything is written, so output
// may equal input. Slots beyond count are encrypted as zero blocks and discarded.
void aes_bitsliced_encrypt_blocks(const u64* schedule, u32 rounds, const u8* input, u8* output, u32 count) {
  u64 q[8] = {0};
  for (u32 b = 0; b < count; b++) {
    u64 w[2];
    aes_bitsliced_rearrange(w, input + 16 * b);
    q[b] = w[0];
    q[b + 4] = w[1];
  }
  ortho(q);
  aes_bitsliced_encrypt(schedule, rounds, q);
  ortho(q);
  for (u32 b = 0; b < count; b++) {
    u64 w[2] = {q[b], q[b + 4]};
    aes_bitsliced_unrearrange(output + 16 * b, w);
  }
  crypto_wipe(q, sizeof(q));
}

static inline void store32_be(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// The counter wraps modulo 2^32 without touching the nonce bytes, so 0xFFFFFFFF is followed by 0.
// The schedule is expanded once per call, which favours long runs over many short ones.
void aes_portable_ctr(const AesKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 blocks) {
  u64 schedule[AES_BITSLICED_SCHEDULE_WORDS];
  aes_bitsliced_expand(schedule, key);
  u8 ks[64];
  while (blocks > 0) {
    // Six blocks, for example, take one pass of four and one of two.
    u32 n = blocks < 4 ? (u32)blocks : 4;
    for (u32 b = 0; b < n; b++) {
      memcpy(ks + 16 * b, nonce, 12);
      store32_be(ks + 16 * b + 12, counter + b);
    }
    // The keystream overwrites the counter blocks in place, which is why the nonce is copied in
    // again on each pass.
    aes_bitsliced_encrypt_blocks(schedule, key->rounds, ks, ks, n);
    for (u32 i = 0; i < 16 * n; i++) out[i] = in[i] ^ ks[i];
    counter += n;
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  crypto_wipe(schedule, sizeof(schedule));
  crypto_wipe(ks, sizeof(ks));
}

void aes_portable_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]) {
  u64 schedule[AES_BITSLICED_SCHEDULE_WORDS];
  aes_bitsliced_expand(schedule, key);
  aes_bitsliced_encrypt_blocks(schedule, key->rounds, input, output, 1);
  crypto_wipe(schedule, sizeof(schedule));
}

u32 aes_portable_subword(u32 word) {
  u8 block[16] = {0};
  block[0] = (u8)(word >> 24);
  block[1] = (u8)(word >> 16);
  block[2] = (u8)(word >> 8);
  block[3] = (u8)word;
  u64 q[8] = {0};
  aes_bitsliced_rearrange(q, block);  // q[0] even bytes, q[1] odd bytes of block 0
  // ortho expects the odd bytes of block 0 in word 4, while the rearrangement left them in word 1,
  // the place for block 1's even bytes.
  q[4] = q[1];
  q[1] = 0;
  ortho(q);
  aes_bitsliced_sbox(q);
  ortho(q);
  u64 w[2] = {q[0], q[4]};
  aes_bitsliced_unrearrange(block, w);
  u32 out = ((u32)block[0] << 24) | ((u32)block[1] << 16) | ((u32)block[2] << 8) | block[3];
  crypto_wipe(block, sizeof(block));
  crypto_wipe(q, sizeof(q));
  crypto_wipe(w, sizeof(w));
  return out;
}

// --- GHASH

u64 clmul32_portable(u32 a, u32 b) {
  // Each masked operand has at most eight set bits, four positions apart. A product column
  // therefore sums to at most 8, which fits in its four-bit slot, so carries never reach the next
  // wanted bit.
  const u64 a0 = a & 0x11111111u, a1 = a & 0x22222222u, a2 = a & 0x44444444u, a3 = a & 0x88888888u;
  const u64 b0 = b & 0x11111111u, b1 = b & 0x22222222u, b2 = b & 0x44444444u, b3 = b & 0x88888888u;
  // zk gathers the pairs whose indices add up to k modulo 4, and the final masks drop the carry
  // bits. For 3 and 3, z0 is 1, z1 is 2 ^ 2 = 0 and z2 is 4, giving 5 where an ordinary product
  // gives 9.
  u64 z0 = (a0 * b0) ^ (a1 * b3) ^ (a2 * b2) ^ (a3 * b1);
  u64 z1 = (a0 * b1) ^ (a1 * b0) ^ (a2 * b3) ^ (a3 * b2);
  u64 z2 = (a0 * b2) ^ (a1 * b1) ^ (a2 * b0) ^ (a3 * b3);
  u64 z3 = (a0 * b3) ^ (a1 * b2) ^ (a2 * b1) ^ (a3 * b0);
  return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) | (z2 & 0x4444444444444444ull) |
         (z3 & 0x8888888888888888ull);
}

// 64 × 64 → 128 carry-less product by Karatsuba on 32-bit halves: out[0] low, out[1] high.
static inline void clmul64_portable(u64 out[2], u64 a, u64 b) {
  u32 a0 = (u32)a, a1 = (u32)(a >> 32), b0 = (u32)b, b1 = (u32)(b >> 32);
  u64 lo = clmul32_portable(a0, b0);
  u64 hi = clmul32_portable(a1, b1);
  // Removing lo and hi leaves the cross terms a0·b1 ^ a1·b0 for one multiplication instead of two.
  // They weigh 2^32, so they straddle both output words.
  u64 mid = clmul32_portable(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
  out[0] = lo ^ (mid << 32);
  out[1] = hi ^ (mid >> 32);
}

void ghash_mul_portable(u64 x[2], const u64 h[2]) {
  u64 lo[2], hi[2], mid[2];
  clmul64_portable(lo, x[0], h[0]);
  clmul64_portable(hi, x[1], h[1]);
  clmul64_portable(mid, x[0] ^ x[1], h[0] ^ h[1]);
  // The same Karatsuba step one level up: mid becomes the cross term at bit 64 and is added into
  // x1 and x2.
  mid[0] ^= lo[0] ^ hi[0];
  mid[1] ^= lo[1] ^ hi[1];
  // 256-bit product [x3:x2:x1:x0].
  u64 x0 = lo[0];
  u64 x1 = lo[1] ^ mid[0];
  u64 x2 = hi[0] ^ mid[1];
  u64 x3 = hi[1];
  // Reduction modulo x^128 + x^7 + x^2 + x + 1 (reflected): fold the low half twice.
  u64 d = x1 ^ (x0 << 63) ^ (x0 << 62) ^ (x0 << 57);
  // Bits that the right shifts by 1, 2 and 7 push out of x0 have entered d at shifts 63, 62 and
  // 57. Bits pushed out of d enter x[0] in the same way, so [d:x0] is folded as one 128-bit value
  // into the high half.
  x[1] = x3 ^ d ^ (d >> 1) ^ (d >> 2) ^ (d >> 7);
  x[0] = x2 ^ x0 ^ ((x0 >> 1) | (d << 63)) ^ ((x0 >> 2) | (d << 62)) ^ ((x0 >> 7) | (d << 57));
}
