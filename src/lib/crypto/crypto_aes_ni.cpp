// AES-NI rounds and PCLMULQDQ GHASH (this file is compiled with -maes -mpclmul; the wide loops at
// its end carry their own AVX2/VAES/VPCLMULQDQ target and run only after the processor probe).
#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_aes_internal.h"

#define QX_UNROLL8 _Pragma("GCC unroll 8")
// The per-group helpers must be inlined: passed by pointer, the block arrays would live in memory
// and every round would store and reload them (a block store may alias the round keys).
#define QX_GCM_INLINE static inline __attribute__((always_inline))

QX_GCM_INLINE __m128i bswap128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

QX_GCM_INLINE __m128i load_rk(const AesKey* key, u32 i) { return _mm_loadu_si128((const __m128i*)key->round_keys[i]); }

static inline __m128i aes_ni_block(const AesKey* key, __m128i b) {
  b = _mm_xor_si128(b, load_rk(key, 0));
  for (u32 r = 1; r < key->rounds; r++) b = _mm_aesenc_si128(b, load_rk(key, r));
  return _mm_aesenclast_si128(b, load_rk(key, key->rounds));
}

void aes_ni_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]) {
  __m128i b = _mm_loadu_si128((const __m128i*)input);
  _mm_storeu_si128((__m128i*)output, aes_ni_block(key, b));
}

// Counter blocks: the nonce in bytes 0..11, BE32(counter) in bytes 12..15.
QX_GCM_INLINE __m128i ctr_block(__m128i nonce, u32 counter) {
  return _mm_insert_epi32(nonce, (int)__builtin_bswap32(counter), 3);
}

static inline __m128i load_nonce(const u8 nonce[12]) {
  u8 b[16] = {0};
  memcpy(b, nonce, 12);
  return _mm_loadu_si128((const __m128i*)b);
}

// Eight blocks through all rounds.
static inline void aes_ni_8(const AesKey* key, __m128i b[8]) {
  __m128i rk = load_rk(key, 0);
  for (int i = 0; i < 8; i++) b[i] = _mm_xor_si128(b[i], rk);
  for (u32 r = 1; r < key->rounds; r++) {
    rk = load_rk(key, r);
    for (int i = 0; i < 8; i++) b[i] = _mm_aesenc_si128(b[i], rk);
  }
  rk = load_rk(key, key->rounds);
  for (int i = 0; i < 8; i++) b[i] = _mm_aesenclast_si128(b[i], rk);
}

void aes_ni_ctr(const AesKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 blocks) {
  const __m128i n = load_nonce(nonce);
  while (blocks >= 8) {
    __m128i b[8];
    for (int i = 0; i < 8; i++) b[i] = ctr_block(n, counter + (u32)i);
    aes_ni_8(key, b);
    for (int i = 0; i < 8; i++) {
      __m128i d = _mm_loadu_si128((const __m128i*)(in + 16 * i));
      _mm_storeu_si128((__m128i*)(out + 16 * i), _mm_xor_si128(d, b[i]));
    }
    counter += 8;
    in += 128;
    out += 128;
    blocks -= 8;
  }
  while (blocks > 0) {
    __m128i k = aes_ni_block(key, ctr_block(n, counter));
    __m128i d = _mm_loadu_si128((const __m128i*)in);
    _mm_storeu_si128((__m128i*)out, _mm_xor_si128(d, k));
    counter++;
    in += 16;
    out += 16;
    blocks--;
  }
}

// --- GHASH on PCLMULQDQ

// Unreduced Karatsuba accumulation of a·b into (lo, mid, hi).
QX_GCM_INLINE void clmul_acc(__m128i a, __m128i b, __m128i* lo, __m128i* mid, __m128i* hi) {
  *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(a, b, 0x00));
  *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(a, b, 0x11));
  __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
  __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E));
  *mid = _mm_xor_si128(*mid, _mm_clmulepi64_si128(as, bs, 0x00));
}

// Folds the Karatsuba terms and reduces modulo x^128 + x^7 + x^2 + x + 1 with two
// multiplications by 0xC200000000000000.
QX_GCM_INLINE __m128i clmul_reduce(__m128i lo, __m128i mid, __m128i hi) {
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = _mm_set_epi64x(0, (long long)0xC200000000000000ull);
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
  __m128i v = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  t = _mm_clmulepi64_si128(v, poly, 0x00);
  v = _mm_xor_si128(_mm_shuffle_epi32(v, 0x4E), t);
  return _mm_xor_si128(v, hi);
}

QX_GCM_INLINE __m128i load_u64x2(const u64 v[2]) { return _mm_loadu_si128((const __m128i*)v); }

void ghash_clmul_mul(u64 x[2], const u64 h[2]) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  clmul_acc(load_u64x2(x), load_u64x2(h), &lo, &mid, &hi);
  _mm_storeu_si128((__m128i*)x, clmul_reduce(lo, mid, hi));
}

// H'^k for k = 1..8.
QX_GCM_INLINE __m128i ghash_power(const AesGcmKey* key, u32 k) {
  return k == 1 ? load_u64x2(key->ghash_key) : load_u64x2(key->ghash_powers[k - 2]);
}

// x' = (x ^ b0)·H^n + b1·H^(n-1) + ... + b(n-1)·H, for n = 1..8 byte-swapped blocks.
QX_GCM_INLINE __m128i ghash_n(const AesGcmKey* key, __m128i x, const __m128i* b, u32 n) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  clmul_acc(_mm_xor_si128(x, b[0]), ghash_power(key, n), &lo, &mid, &hi);
  for (u32 i = 1; i < n; i++) clmul_acc(b[i], ghash_power(key, n - i), &lo, &mid, &hi);
  return clmul_reduce(lo, mid, hi);
}

void ghash_clmul_blocks(const AesGcmKey* key, u64 x[2], const u8* data, u64 blocks) {
  __m128i acc = load_u64x2(x);
  __m128i b[8];
  while (blocks > 0) {
    u32 n = blocks < 8 ? (u32)blocks : 8;
    for (u32 i = 0; i < n; i++) b[i] = bswap128(_mm_loadu_si128((const __m128i*)(data + 16 * i)));
    acc = ghash_n(key, acc, b, n);
    data += 16 * n;
    blocks -= n;
  }
  _mm_storeu_si128((__m128i*)x, acc);
}

// --- fused loops

// N blocks through every round, held in registers (N a constant; the loops unroll).
template <u32 N>
QX_GCM_INLINE void aes_ni_blocks(const AesKey* k, __m128i* io) {
  __m128i b[N];
  __m128i rk = load_rk(k, 0);
  QX_UNROLL8 for (u32 i = 0; i < N; i++) b[i] = _mm_xor_si128(io[i], rk);
  for (u32 r = 1; r < k->rounds; r++) {
    rk = load_rk(k, r);
    QX_UNROLL8 for (u32 i = 0; i < N; i++) b[i] = _mm_aesenc_si128(b[i], rk);
  }
  rk = load_rk(k, k->rounds);
  QX_UNROLL8 for (u32 i = 0; i < N; i++) io[i] = _mm_aesenclast_si128(b[i], rk);
}

// Encrypts the final `rest` bytes (< 128: up to 7 whole blocks and a partial one) together with
// J0 in one round loop; the partial block passes through a zeroed buffer that is wiped. A short
// tail (most packets) runs four blocks, a longer one nine.
static void gcm_tail(const AesGcmKey* key, __m128i n, u32 counter, const u8* in, u8* out, u32 rest, __m128i* ek_j0,
                     __m128i* c_swapped, u32* c_count, bool decrypt) {
  const AesKey* k = &key->aes;
  u32 whole = rest / 16, part = rest % 16;
  u32 count = whole + (part ? 1 : 0);
  __m128i b[9];
  b[0] = ctr_block(n, 1);
  for (u32 i = 0; i < 8; i++) b[1 + i] = ctr_block(n, counter + i);
  if (count <= 3) {
    aes_ni_blocks<4>(k, b);
  } else {
    aes_ni_blocks<9>(k, b);
  }
  for (u32 i = 0; i < whole; i++) {
    __m128i d = _mm_loadu_si128((const __m128i*)(in + 16 * i));
    __m128i o = _mm_xor_si128(d, b[1 + i]);
    _mm_storeu_si128((__m128i*)(out + 16 * i), o);
    c_swapped[i] = bswap128(decrypt ? d : o);
  }
  if (part) {
    alignas(16) u8 buf[16] = {0};
    memcpy(buf, in + 16 * whole, part);
    __m128i d = _mm_load_si128((const __m128i*)buf);
    __m128i o = _mm_xor_si128(d, b[1 + whole]);
    _mm_store_si128((__m128i*)buf, o);
    memcpy(out + 16 * whole, buf, part);
    // The hashed block is the ciphertext zero-padded.
    if (!decrypt) {
      memset(buf + part, 0, 16 - part);
      d = _mm_load_si128((const __m128i*)buf);
    }
    c_swapped[whole] = bswap128(d);
    volatile u8* vb = buf;
    for (int i = 0; i < 16; i++) vb[i] = 0;
  }
  *ek_j0 = b[0];
  *c_count = count;
  volatile __m128i* vb = b;
  for (u32 i = 0; i < 9; i++) vb[i] = _mm_setzero_si128();
}

// Hashes the tail's blocks and the length block (bit lengths of the associated data and of the
// text), with one reduction when they fit in eight.
static inline __m128i gcm_hash_tail(const AesGcmKey* key, __m128i acc, __m128i* c, u32 count, u32 ad_length,
                                    u32 length) {
  const __m128i lengths = _mm_set_epi64x((long long)((u64)ad_length * 8), (long long)((u64)length * 8));
  if (count == 8) {
    acc = ghash_n(key, acc, c, 8);
    return ghash_n(key, acc, &lengths, 1);
  }
  c[count] = lengths;
  return ghash_n(key, acc, c, count + 1);
}

// Per-call copies of the round keys and of H'^1..H'^8 with their Karatsuba halves-XOR.
struct GcmLocal {
  __m128i rk[15];
  __m128i h[9];   // h[k] = H'^k
  __m128i hk[9];  // low XOR high of h[k], in the low half
};

static inline void gcm_local_init(GcmLocal* l, const AesGcmKey* key) {
  for (u32 r = 0; r <= key->aes.rounds; r++) l->rk[r] = load_rk(&key->aes, r);
  for (u32 k = 1; k <= 8; k++) {
    l->h[k] = ghash_power(key, k);
    l->hk[k] = _mm_xor_si128(l->h[k], _mm_shuffle_epi32(l->h[k], 0x4E));
  }
}

static inline void gcm_local_wipe(GcmLocal* l) {
  volatile __m128i* v = (volatile __m128i*)l;
  for (size_t i = 0; i < sizeof(*l) / sizeof(__m128i); i++) v[i] = _mm_setzero_si128();
}

QX_GCM_INLINE void clmul_acc_pre(__m128i a, const GcmLocal* l, u32 k, __m128i* lo, __m128i* mid, __m128i* hi) {
  *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(a, l->h[k], 0x00));
  *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(a, l->h[k], 0x11));
  __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
  *mid = _mm_xor_si128(*mid, _mm_clmulepi64_si128(as, l->hk[k], 0x00));
}

// One group of 8 counter blocks through every round, hashing the 8 blocks c (already
// byte-swapped; c[0] XORed with acc) with H'^8..H'^1 in between. Returns the reduced GHASH.
QX_GCM_INLINE __m128i gcm_group(const GcmLocal* l, u32 rounds, __m128i b[8], const __m128i c[8], __m128i acc) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_xor_si128(b[i], l->rk[0]);
  clmul_acc_pre(_mm_xor_si128(acc, c[0]), l, 8, &lo, &mid, &hi);
  QX_UNROLL8 for (u32 r = 1; r < 8; r++) {
    QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_aesenc_si128(b[i], l->rk[r]);
    clmul_acc_pre(c[r], l, 8 - r, &lo, &mid, &hi);
  }
  for (u32 r = 8; r < rounds; r++) {
    QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_aesenc_si128(b[i], l->rk[r]);
  }
  QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_aesenclast_si128(b[i], l->rk[rounds]);
  return clmul_reduce(lo, mid, hi);
}

// AES rounds of 8 counter blocks alone (the first group of a seal has nothing to hash yet).
QX_GCM_INLINE void gcm_group_aes(const GcmLocal* l, u32 rounds, __m128i b[8]) {
  QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_xor_si128(b[i], l->rk[0]);
  for (u32 r = 1; r < rounds; r++) {
    QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_aesenc_si128(b[i], l->rk[r]);
  }
  QX_UNROLL8 for (int i = 0; i < 8; i++) b[i] = _mm_aesenclast_si128(b[i], l->rk[rounds]);
}

void aes_gcm_ni_seal_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                          u64 x[2], u8 ek_j0[16]) {
  const __m128i n = load_nonce(nonce);
  const u32 rounds = key->aes.rounds;
  __m128i acc = load_u64x2(x);
  u32 counter = 2;
  u32 done = 0;
  __m128i prev[8];
  bool have_prev = false;
  GcmLocal l;
  if (length >= 128) gcm_local_init(&l, key);
  while (length - done >= 128) {
    __m128i b[8];
    for (int i = 0; i < 8; i++) b[i] = ctr_block(n, counter + (u32)i);
    // This group's AES rounds interleaved with the GHASH of the previous group.
    if (have_prev) {
      acc = gcm_group(&l, rounds, b, prev, acc);
    } else {
      gcm_group_aes(&l, rounds, b);
    }
    for (int i = 0; i < 8; i++) {
      __m128i o = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + done + 16 * i)), b[i]);
      _mm_storeu_si128((__m128i*)(out + done + 16 * i), o);
      prev[i] = bswap128(o);
    }
    have_prev = true;
    counter += 8;
    done += 128;
  }
  if (have_prev) {
    acc = ghash_n(key, acc, prev, 8);
    gcm_local_wipe(&l);
  }
  __m128i c[9];
  u32 count = 0;
  __m128i ek;
  gcm_tail(key, n, counter, in + done, out + done, length - done, &ek, c, &count, false);
  acc = gcm_hash_tail(key, acc, c, count, ad_length, length);
  _mm_storeu_si128((__m128i*)x, acc);
  _mm_storeu_si128((__m128i*)ek_j0, ek);
}

void aes_gcm_ni_open_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length, u8* out, u32 ad_length,
                          u64 x[2], u8 ek_j0[16]) {
  const __m128i n = load_nonce(nonce);
  const u32 rounds = key->aes.rounds;
  __m128i acc = load_u64x2(x);
  u32 counter = 2;
  u32 done = 0;
  GcmLocal l;
  if (length >= 128) gcm_local_init(&l, key);
  while (length - done >= 128) {
    __m128i b[8], c[8];
    for (int i = 0; i < 8; i++) {
      b[i] = ctr_block(n, counter + (u32)i);
      c[i] = bswap128(_mm_loadu_si128((const __m128i*)(in + done + 16 * i)));
    }
    // Open hashes the group it is decrypting.
    acc = gcm_group(&l, rounds, b, c, acc);
    for (int i = 0; i < 8; i++) {
      __m128i o = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(in + done + 16 * i)), b[i]);
      _mm_storeu_si128((__m128i*)(out + done + 16 * i), o);
    }
    counter += 8;
    done += 128;
  }
  if (length >= 128) gcm_local_wipe(&l);
  __m128i c[9];
  u32 count = 0;
  __m128i ek;
  gcm_tail(key, n, counter, in + done, out + done, length - done, &ek, c, &count, true);
  acc = gcm_hash_tail(key, acc, c, count, ad_length, length);
  _mm_storeu_si128((__m128i*)x, acc);
  _mm_storeu_si128((__m128i*)ek_j0, ek);
}

// --- the same loops two blocks per instruction (VAES, VPCLMULQDQ)
//
// A group is still eight blocks, held as four 256-bit vectors (blocks 2j and 2j+1 in the low and
// high halves of vector j). These functions carry their own target and run only for keys whose
// `wide` was set after the processor probe; the helpers above inline into them in VEX form.

#define QX_WIDE_TARGET __attribute__((target("avx2,vaes,vpclmulqdq")))
#define QX_WIDE_INLINE static inline __attribute__((always_inline, target("avx2,vaes,vpclmulqdq")))

// Round keys in both halves, and H'^k pairs: h[j] holds H'^(8-2j) low and H'^(7-2j) high, hk[j]
// their Karatsuba halves-XOR in each half's low quadword.
struct GcmWide {
  __m256i rk[15];
  __m256i h[4];
  __m256i hk[4];
};

QX_WIDE_INLINE __m256i wide_pair(__m128i low, __m128i high) { return _mm256_set_m128i(high, low); }

QX_WIDE_INLINE void gcm_wide_init(GcmWide* w, const AesGcmKey* key) {
  for (u32 r = 0; r <= key->aes.rounds; r++) w->rk[r] = _mm256_broadcastsi128_si256(load_rk(&key->aes, r));
  for (u32 j = 0; j < 4; j++) {
    w->h[j] = wide_pair(ghash_power(key, 8 - 2 * j), ghash_power(key, 7 - 2 * j));
    w->hk[j] = _mm256_xor_si256(w->h[j], _mm256_shuffle_epi32(w->h[j], 0x4E));
  }
}

QX_WIDE_INLINE void gcm_wide_wipe(GcmWide* w) {
  volatile __m256i* v = (volatile __m256i*)w;
  for (size_t i = 0; i < sizeof(*w) / sizeof(__m256i); i++) v[i] = _mm256_setzero_si256();
}

QX_WIDE_INLINE __m256i bswap256(__m256i x) {
  const __m256i m = _mm256_broadcastsi128_si256(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm256_shuffle_epi8(x, m);
}

// Counter blocks counter + 2j and counter + 2j + 1.
QX_WIDE_INLINE void wide_counters(__m128i n, u32 counter, __m256i b[4]) {
  QX_UNROLL8 for (u32 j = 0; j < 4; j++)
    b[j] = wide_pair(ctr_block(n, counter + 2 * j), ctr_block(n, counter + 2 * j + 1));
}

QX_WIDE_INLINE void clmul_acc_wide(__m256i a, const GcmWide* w, u32 j, __m256i* lo, __m256i* mid, __m256i* hi) {
  *lo = _mm256_xor_si256(*lo, _mm256_clmulepi64_epi128(a, w->h[j], 0x00));
  *hi = _mm256_xor_si256(*hi, _mm256_clmulepi64_epi128(a, w->h[j], 0x11));
  __m256i as = _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4E));
  *mid = _mm256_xor_si256(*mid, _mm256_clmulepi64_epi128(as, w->hk[j], 0x00));
}

// Adds the two halves of each Karatsuba term and reduces.
QX_WIDE_INLINE __m128i clmul_reduce_wide(__m256i lo, __m256i mid, __m256i hi) {
  return clmul_reduce(_mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
                      _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1)),
                      _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
}

// GHASH of eight byte-swapped blocks c (c[0]'s low half is XORed with acc first).
QX_WIDE_INLINE __m128i ghash_wide(const GcmWide* w, const __m256i c[4], __m128i acc) {
  __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
  clmul_acc_wide(_mm256_xor_si256(c[0], wide_pair(acc, _mm_setzero_si128())), w, 0, &lo, &mid, &hi);
  QX_UNROLL8 for (u32 j = 1; j < 4; j++) clmul_acc_wide(c[j], w, j, &lo, &mid, &hi);
  return clmul_reduce_wide(lo, mid, hi);
}

// One group of counter blocks b through every round with the GHASH of c in between; returns the
// reduced hash.
QX_WIDE_INLINE __m128i gcm_group_wide(const GcmWide* w, u32 rounds, __m256i b[4], const __m256i c[4], __m128i acc) {
  __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
  QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_xor_si256(b[i], w->rk[0]);
  clmul_acc_wide(_mm256_xor_si256(c[0], wide_pair(acc, _mm_setzero_si128())), w, 0, &lo, &mid, &hi);
  QX_UNROLL8 for (u32 r = 1; r < 4; r++) {
    QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_aesenc_epi128(b[i], w->rk[r]);
    clmul_acc_wide(c[r], w, r, &lo, &mid, &hi);
  }
  for (u32 r = 4; r < rounds; r++) {
    QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_aesenc_epi128(b[i], w->rk[r]);
  }
  QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_aesenclast_epi128(b[i], w->rk[rounds]);
  return clmul_reduce_wide(lo, mid, hi);
}

QX_WIDE_INLINE void gcm_group_wide_aes(const GcmWide* w, u32 rounds, __m256i b[4]) {
  QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_xor_si256(b[i], w->rk[0]);
  for (u32 r = 1; r < rounds; r++) {
    QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_aesenc_epi128(b[i], w->rk[r]);
  }
  QX_UNROLL8 for (int i = 0; i < 4; i++) b[i] = _mm256_aesenclast_epi128(b[i], w->rk[rounds]);
}

QX_WIDE_TARGET void aes_gcm_vaes_seal_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length,
                                           u8* out, u32 ad_length, u64 x[2], u8 ek_j0[16]) {
  const __m128i n = load_nonce(nonce);
  const u32 rounds = key->aes.rounds;
  __m128i acc = load_u64x2(x);
  u32 counter = 2;
  u32 done = 0;
  __m256i prev[4];
  bool have_prev = false;
  GcmWide w;
  if (length >= 128) gcm_wide_init(&w, key);
  while (length - done >= 128) {
    __m256i b[4];
    wide_counters(n, counter, b);
    // This group's AES rounds interleaved with the GHASH of the previous group.
    if (have_prev) {
      acc = gcm_group_wide(&w, rounds, b, prev, acc);
    } else {
      gcm_group_wide_aes(&w, rounds, b);
    }
    QX_UNROLL8 for (int j = 0; j < 4; j++) {
      __m256i o = _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(in + done + 32 * j)), b[j]);
      _mm256_storeu_si256((__m256i*)(out + done + 32 * j), o);
      prev[j] = bswap256(o);
    }
    have_prev = true;
    counter += 8;
    done += 128;
  }
  if (have_prev) {
    acc = ghash_wide(&w, prev, acc);
    gcm_wide_wipe(&w);
  }
  // The tail runs legacy SSE code: clear the upper halves first (GCC adds no VZEROUPPER to a
  // function whose AVX comes from a target attribute).
  _mm256_zeroupper();
  __m128i c[9];
  u32 count = 0;
  __m128i ek;
  gcm_tail(key, n, counter, in + done, out + done, length - done, &ek, c, &count, false);
  acc = gcm_hash_tail(key, acc, c, count, ad_length, length);
  _mm_storeu_si128((__m128i*)x, acc);
  _mm_storeu_si128((__m128i*)ek_j0, ek);
}

QX_WIDE_TARGET void aes_gcm_vaes_open_core(const AesGcmKey* key, const u8 nonce[12], const u8* in, u32 length,
                                           u8* out, u32 ad_length, u64 x[2], u8 ek_j0[16]) {
  const __m128i n = load_nonce(nonce);
  const u32 rounds = key->aes.rounds;
  __m128i acc = load_u64x2(x);
  u32 counter = 2;
  u32 done = 0;
  GcmWide w;
  if (length >= 128) gcm_wide_init(&w, key);
  while (length - done >= 128) {
    __m256i b[4], c[4], d[4];
    wide_counters(n, counter, b);
    QX_UNROLL8 for (int j = 0; j < 4; j++) {
      d[j] = _mm256_loadu_si256((const __m256i*)(in + done + 32 * j));
      c[j] = bswap256(d[j]);
    }
    // Open hashes the group it is decrypting.
    acc = gcm_group_wide(&w, rounds, b, c, acc);
    QX_UNROLL8 for (int j = 0; j < 4; j++) _mm256_storeu_si256((__m256i*)(out + done + 32 * j), _mm256_xor_si256(d[j], b[j]));
    counter += 8;
    done += 128;
  }
  if (length >= 128) gcm_wide_wipe(&w);
  _mm256_zeroupper();
  __m128i c[9];
  u32 count = 0;
  __m128i ek;
  gcm_tail(key, n, counter, in + done, out + done, length - done, &ek, c, &count, true);
  acc = gcm_hash_tail(key, acc, c, count, ad_length, length);
  _mm_storeu_si128((__m128i*)x, acc);
  _mm_storeu_si128((__m128i*)ek_j0, ek);
}
