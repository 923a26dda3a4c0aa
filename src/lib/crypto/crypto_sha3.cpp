// Keccak-f[1600] and the sponge of FIPS 202.
#include "lib/crypto/crypto_sha3.h"

#include <string.h>

namespace {

// Runs the Keccak sponge behind SHA-3 and SHAKE. Input is XORed into the first rate bytes of the
// 200-byte state, which is permuted whenever that part fills; output is read from the same part,
// with a permutation between blocks. One position counter serves both phases, and the first
// squeeze pads the input and resets it, so the order is init, all absorbs, then squeezes.
const u64 kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

inline u64 rotl64(u64 x, u32 n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline u64 load_le64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are
  return v;
}

// Byte 9, for example, is bits 8 to 15 of lane 1.
inline u8 lane_byte(const KeccakState* s, u32 i) { return (u8)(s->lanes[i / 8] >> (8 * (i % 8))); }
inline void lane_xor_byte(KeccakState* s, u32 i, u8 b) { s->lanes[i / 8] ^= (u64)b << (8 * (i % 8)); }

}  // namespace

void keccak_f1600(KeccakState* state) {
  u64 a[25];
  memcpy(a, state->lanes, sizeof(a));
  // Rotation offsets and the pi step folded into one walk of the lanes.
  static constexpr u32 kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                               27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
  static constexpr u32 kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
  for (int round = 0; round < 24; round++) {
    u64 c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++) a[i] ^= d[i % 5];
    // Lane 0 stays in place, and the other 24 form a single cycle, so one saved lane is enough:
    // a[1] rotated by 1 lands in a[10], the old a[10] rotated by 3 lands in a[7], and the walk
    // ends at a[1].
    u64 t = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; i++) {
      u32 j = kPi[i];
      u64 next = a[j];
      a[j] = rotl64(t, kRho[i]);
      t = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      u64 row[5];
#pragma GCC unroll 5
      // The row is copied first because x = 3 and x = 4 still need the old lanes 0 and 1.
      for (int x = 0; x < 5; x++) row[x] = a[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; x++) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // Without a constant that differs by round, the rounds would all be the same function.
    a[0] ^= kRoundConstants[round];
  }
  memcpy(state->lanes, a, sizeof(a));
}

void sha3_init(KeccakState* state, u32 rate, u8 suffix) {
  memset(state, 0, sizeof(*state));
  state->rate = rate;
  state->suffix = suffix;
}

void sha3_absorb(KeccakState* state, const void* data, u64 length) {
  const u8* in = (const u8*)data;
  u32 rate = state->rate;
  while (length > 0) {
    // Whole blocks skip the byte loop, but only from a block boundary. With rate 136, 300 bytes
    // take two blocks here and leave 28 for the loop below.
    if (state->position == 0 && length >= rate) {
      for (u32 i = 0; i < rate / 8; i++) state->lanes[i] ^= load_le64(in + 8 * i);
      keccak_f1600(state);
      in += rate;
      length -= rate;
      continue;
    }
    while (length > 0 && state->position < rate) {
      lane_xor_byte(state, state->position++, *in++);
      length--;
    }
    // Permuting as soon as the block is full keeps position below rate, so the padding has a free
    // byte.
    if (state->position == rate) {
      keccak_f1600(state);
      state->position = 0;
    }
  }
}

void sha3_squeeze(KeccakState* state, void* out, u64 length) {
  u8* o = (u8*)out;
  if (!state->squeezing) {
    lane_xor_byte(state, state->position, state->suffix);
    // With one byte free, both padding values fall on it and XOR merges them: 0x06 and 0x80 give
    // 0x86.
    lane_xor_byte(state, state->rate - 1, 0x80);
    keccak_f1600(state);
    state->squeezing = 1;
    state->position = 0;
  }
  while (length > 0) {
    // Permutes only when another byte is wanted, so two squeezes of 32 bytes give the same stream
    // as one of 64.
    if (state->position == state->rate) {
      keccak_f1600(state);
      state->position = 0;
    }
    *o++ = lane_byte(state, state->position++);
    length--;
  }
}

static void sha3_oneshot(u32 rate, u8 suffix, const void* data, u64 length, void* out, u64 out_length) {
  KeccakState s;
  sha3_init(&s, rate, suffix);
  sha3_absorb(&s, data, length);
  sha3_squeeze(&s, out, out_length);
}

void sha3_256(const void* data, u64 length, u8 out[32]) { sha3_oneshot(SHA3_256_RATE, SHA3_SUFFIX, data, length, out, 32); }
void sha3_512(const void* data, u64 length, u8 out[64]) { sha3_oneshot(SHA3_512_RATE, SHA3_SUFFIX, data, length, out, 64); }
void shake128(const void* data, u64 length, void* out, u64 out_length) {
  sha3_oneshot(SHAKE128_RATE, SHAKE_SUFFIX, data, length, out, out_length);
}
void shake256(const void* data, u64 length, void* out, u64 out_length) {
  sha3_oneshot(SHAKE256_RATE, SHAKE_SUFFIX, data, length, out, out_length);
}
