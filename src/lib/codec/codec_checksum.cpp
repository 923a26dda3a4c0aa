// CRC-32 table path and dispatch, SHA-512 and MD5. The carry-less CRC path lives in
// codec_checksum_clmul.cpp, the one file built with the PCLMULQDQ/SSE4.2 flags.
#include "lib/codec/codec_checksum.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"

// ---- CRC-32 -----------------------------------------------------------------------------------

static constexpr u32 CRC32_POLY_REFLECTED = 0xEDB88320u;

// Slicing-by-8 tables: t[0] is the table of the reflected polynomial, t[k][i] =
// (t[k-1][i] >> 8) ^ t[0][t[k-1][i] & 0xFF]. Built at compile time.
struct Crc32Tables {
  // Row k advances a byte over itself and k further zero bytes, which lets eight bytes be looked
  // up independently and xored together.
  u32 t[8][256];
  // The t{} initialiser is needed because a constexpr constructor may not leave the array
  // uninitialised before C++20.
  constexpr Crc32Tables() : t{} {
    for (u32 i = 0; i < 256; i++) {
      u32 c = i;
      // One step per bit, lowest first, as the polynomial is reflected. For i = 128 seven plain
      // shifts bring c to 1, and the eighth step gives 0 ^ 0xEDB88320, so t[0][128] is the
      // polynomial itself.
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
      t[0][i] = c;
    }
    // k must ascend, since each row is derived from the finished row before it and from row 0.
    for (int k = 1; k < 8; k++)
      for (u32 i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
// Constant data, so threads can share it with no setup call and no initialisation order to
// respect.
static constexpr Crc32Tables crc32_tables{};

// Takes and returns the inverted state; crc32 does the inversions on either side. Length 0 returns
// state unchanged, and splitting the data across calls gives the same result as one call.
u32 crc32_update_table(u32 state, const void* data, u64 length) {
  const u32(*t)[256] = crc32_tables.t;
  const u8* p = (const u8*)data;
  // Single bytes until p is a multiple of 8 or the input runs out, so a short input may be
  // finished entirely here.
  while (length && ((uintptr_t)p & 7)) {
    state = (state >> 8) ^ t[0][(state ^ *p++) & 0xFF];
    length--;
  }
  while (length >= 8) {
    u64 word;
    memcpy(&word, p, 8);  // aligned here
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The table indexes below expect the first input byte in the lowest bits, which a big-endian
    // load would put at the top.
    word = __builtin_bswap64(word);
#endif
    // The state overlaps just the first four bytes of the eight, so it is xored into the low half
    // only.
    u32 lo = (u32)word ^ state, hi = (u32)(word >> 32);
    // The first byte has seven bytes after it in this step and so uses t[7]; the last has none and
    // uses t[0]. The old state is fully absorbed through lo, so nothing of it is shifted in
    // separately.
    state = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  // The 0 to 7 bytes left over, with the same step as the alignment loop.
  while (length) {
    state = (state >> 8) ^ t[0][(state ^ *p++) & 0xFF];
    length--;
  }
  return state;
}

// The CRC is kept inverted outside: ~previous undoes the final inversion of the call before, and
// for previous = 0 yields the all-ones starting state. That is what makes chaining work.
u32 crc32(u32 previous, const void* data, u64 length) {
  // Tested before length, so a null pointer with length 0 also gives 0 and drops previous.
  if (!data) return 0;
  // The length test comes first, so short inputs skip the feature query. Both paths yield the same
  // state, so one chain of calls may mix them freely.
  if (length >= CRC32_CLMUL_MIN_LENGTH && (crypto_cpu_features() & CRYPTO_CPU_CLMUL))
    return ~crc32_update_clmul(~previous, data, length);
  return ~crc32_update_table(~previous, data, length);
}

// ---- SHA-512 ----------------------------------------------------------------------------------

static const u64 sha512_k[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// n must be 1 to 63: 0 would shift left by 64, which is undefined. The callers pass constants from
// 1 to 61.
static inline u64 rotr64(u64 x, u32 n) { return (x >> n) | (x << (64 - n)); }

// Going through memcpy allows an address of any alignment; the swap makes the first byte the most
// significant on either host order.
static inline u64 load_be64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

static inline void store_be64(u8* p, u64 v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

// Reads 8 × count bytes; words needs room for count entries. A count of 0 touches neither pointer.
u64 load_be64_array(u64* words, const u8* bytes, u64 count) {
  for (u64 i = 0; i < count; i++) words[i] = load_be64(bytes + 8 * i);
  return count;
}

// One compression of the 16 message words m into the chaining values.
static void sha512_compress(u64 state[8], const u64 m[16]) {
  // The schedule is separate from m, so the caller's block words are left as they were.
  u64 w[80];
  for (int i = 0; i < 16; i++) w[i] = m[i];
  // Each word needs those 2, 7, 15 and 16 places earlier, so the order is fixed: w[16] comes from
  // w[14], w[9], w[1] and w[0]. Sums wrap modulo 2^64, as the algorithm requires.
  for (int i = 16; i < 80; i++) {
    u64 s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    u64 s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u64 a = state[0], b = state[1], c = state[2], d = state[3];
  u64 e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 80; i++) {
    u64 t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + sha512_k[i] + w[i];
    u64 t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables move down one place from h to a, so each takes its neighbour's value from
    // before the round. e must be set before d is overwritten, because it needs the old d.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The round result is added to the old chaining values rather than replacing them, so state must
  // stay untouched during the rounds.
  state[0] += a; state[1] += b; state[2] += c; state[3] += d;
  state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

static inline void sha512_add_bits(Sha512Ctx* ctx, u64 bits) {
  ctx->bits_low += bits;
  // An unsigned sum smaller than its addend has wrapped: 2^64 − 1024 plus 1024 gives 0, which is
  // below 1024, so one is carried into the high half.
  if (ctx->bits_low < bits) ctx->bits_high += 1;
}

// Must come before the first update, and again before a context is reused after sha512_final.
void sha512_init(Sha512Ctx* ctx) {
  static const u64 iv[8] = {
      0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
      0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
  };
  memset(ctx, 0, sizeof(*ctx));
  memcpy(ctx->state, iv, sizeof(iv));
}

// The split of the input into calls does not affect the digest. Full blocks are compressed as they
// arrive and the remainder waits in w. With length 0 data is never read.
void sha512_update(Sha512Ctx* ctx, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  // Finish an unfinished word byte by byte, top byte first.
  while (length && (ctx->count & 7)) {
    // With count at 3 the shift is 56 − 24 = 32, placing the byte fourth from the top. The OR
    // relies on the lower bytes of the word still being zero.
    ctx->w[ctx->count / 8] |= (u64)*p++ << (56 - 8 * (ctx->count & 7));
    ctx->count++;
    length--;
  }
  // Whole words of an unfinished block.
  if (ctx->count && length) {
    // Words that fit in the block, capped by the whole words at hand. With count 40 and 200 bytes
    // left, 11 words (88 bytes) complete the block and 112 bytes remain.
    u64 words = (SHA512_BLOCK_SIZE - ctx->count) / 8;
    if (words > length / 8) words = length / 8;
    load_be64_array(ctx->w + ctx->count / 8, p, words);
    ctx->count += 8 * words;
    p += 8 * words;
    length -= 8 * words;
    if (ctx->count == SHA512_BLOCK_SIZE) {
      sha512_compress(ctx->state, ctx->w);
      // Length is counted per compressed block; sha512_final adds the bits of the last unfinished
      // one.
      sha512_add_bits(ctx, 1024);
      ctx->count = 0;
    }
  }
  // Whole blocks straight from the input (only when the block buffer is empty).
  if (ctx->count == 0) {
    u64 m[16];
    while (length >= SHA512_BLOCK_SIZE) {
      load_be64_array(m, p, 16);
      sha512_compress(ctx->state, m);
      sha512_add_bits(ctx, 1024);
      p += SHA512_BLOCK_SIZE;
      length -= SHA512_BLOCK_SIZE;
    }
  }
  // Keep the rest: whole words, then the bytes of a last partial word.
  while (length >= 8) {
    ctx->w[ctx->count / 8] = load_be64(p);
    ctx->count += 8;
    p += 8;
    length -= 8;
  }
  while (length) {
    // The word may still hold data of an earlier block, so it is cleared before bytes are ORed in.
    if ((ctx->count & 7) == 0) ctx->w[ctx->count / 8] = 0;
    ctx->w[ctx->count / 8] |= (u64)*p++ << (56 - 8 * (ctx->count & 7));
    ctx->count++;
    length--;
  }
}

void sha512_final(Sha512Ctx* ctx, u8 out[64]) {
  u64 n = ctx->count;
  if (n == 0) memset(ctx->w, 0, sizeof(ctx->w));
  u64 i = n / 8;
  if ((n & 7) == 0) ctx->w[i] = 0;
  // The mandatory end marker, one set bit directly after the message. For n = 3 it goes in as 0x80
  // << 32, right below the three message bytes.
  ctx->w[i] |= (u64)0x80 << (56 - 8 * (n & 7));
  for (u64 j = i + 1; j < 16; j++) ctx->w[j] = 0;
  // Counts message bits only; marker, zeros and length field are excluded.
  sha512_add_bits(ctx, 8 * n);
  // The length field takes bytes 112 to 127. With n = 111 the marker is byte 111 and everything
  // fits in one block; with n = 112 the marker is in the way, so this block is compressed and the
  // length goes into a further one.
  if (n > 111) {
    sha512_compress(ctx->state, ctx->w);
    // Words 14 and 15 need no clearing, as they are assigned next.
    memset(ctx->w, 0, 112);
  }
  ctx->w[14] = ctx->bits_high;
  ctx->w[15] = ctx->bits_low;
  sha512_compress(ctx->state, ctx->w);
  for (int k = 0; k < 8; k++) store_be64(out + 8 * k, ctx->state[k]);
  crypto_zero(ctx, sizeof(*ctx));
}

void sha512(u8 out[64], const void* data, u64 length) {
  Sha512Ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data, length);
  sha512_final(&ctx, out);
}

// ---- MD5 --------------------------------------------------------------------------------------

static const u32 md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Left rotation per step: four amounts repeating within each round of 16.
static const u8 md5_r[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must be 1 to 31; md5_r holds 4 to 23.
static inline u32 rotl32(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so neither host byte order nor alignment matters.
static inline u32 load_le32(const u8* p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static void md5_compress(u32 state[4], const u8* block) {
  u32 m[16];
  for (int i = 0; i < 16; i++) m[i] = load_le32(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (u32 i = 0; i < 64; i++) {
    u32 f, g;
    // Each round has its own mixing function f and its own order g of visiting the 16 words. Step
    // 17, for example, reads word (5 × 17 + 1) & 15 = 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The old d is saved because it becomes a only after the new b has been computed from the old
    // a.
    u32 t = d;
    d = c;
    c = b;
    b = b + rotl32(a + f + md5_k[i] + m[g], md5_r[i]);
    a = t;
  }
  state[0] += a; state[1] += b; state[2] += c; state[3] += d;
}

void md5_init(Md5Ctx* ctx) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
}

void md5_update(Md5Ctx* ctx, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  // Taken before count grows: the low six bits of the total are the bytes already waiting in
  // block.
  u64 used = ctx->count & 63;
  ctx->count += length;
  if (used) {
    u64 take = MD5_BLOCK_SIZE - used;
    if (take > length) take = length;
    memcpy(ctx->block + used, p, take);
    p += take;
    length -= take;
    // The block is still not full, so all input has been consumed. Otherwise it is compressed and
    // the buffer counts as empty.
    if (used + take < MD5_BLOCK_SIZE) return;
    md5_compress(ctx->state, ctx->block);
  }
  while (length >= MD5_BLOCK_SIZE) {
    md5_compress(ctx->state, p);
    p += MD5_BLOCK_SIZE;
    length -= MD5_BLOCK_SIZE;
  }
  // Fewer than 64 bytes remain and the buffer is empty here, so they go to its start, matching
  // count & 63.
  if (length) memcpy(ctx->block, p, length);
}

void md5_final(Md5Ctx* ctx, u8 out[16]) {
  u64 used = ctx->count & 63;
  // Wraps modulo 2^64, which is the length MD5 defines.
  u64 bits = ctx->count * 8;
  ctx->block[used++] = 0x80;
  // used already includes the marker. A 55-byte message gives 56 and needs one block; 56 bytes
  // give 57, leaving no room for the 8-byte length, so a second block follows.
  if (used > 56) {
    memset(ctx->block + used, 0, MD5_BLOCK_SIZE - used);
    md5_compress(ctx->state, ctx->block);
    used = 0;
  }
  memset(ctx->block + used, 0, 56 - used);
  // The length goes in lowest byte first, the reverse of SHA-512, and so does the digest below.
  for (int i = 0; i < 8; i++) ctx->block[56 + i] = (u8)(bits >> (8 * i));
  md5_compress(ctx->state, ctx->block);
  for (int i = 0; i < 4; i++) {
    out[4 * i + 0] = (u8)ctx->state[i];
    out[4 * i + 1] = (u8)(ctx->state[i] >> 8);
    out[4 * i + 2] = (u8)(ctx->state[i] >> 16);
    out[4 * i + 3] = (u8)(ctx->state[i] >> 24);
  }
}
