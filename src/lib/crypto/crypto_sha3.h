// The Keccak sponge (FIPS 202): SHA3-256, SHA3-512, SHAKE128 and SHAKE256, serving ML-KEM.
#pragma once

#include "lib/base/base_types.h"

enum {
  SHA3_256_RATE = 136,
  SHA3_512_RATE = 72,
  SHAKE128_RATE = 168,
  SHAKE256_RATE = 136,
  SHA3_SUFFIX = 0x06,   // domain-separation byte of SHA-3
  SHAKE_SUFFIX = 0x1F,  // domain-separation byte of SHAKE
};

// The 1600-bit sponge state, on the caller's stack.
struct KeccakState {
  u64 lanes[25];   // lane (x, y) at index x + 5y, little-endian bytes within a lane
  u32 rate;        // rate in bytes: 72, 136 or 168
  u32 position;    // byte offset within the rate of the next absorbed or squeezed byte
  u8 suffix;       // 0x06 for SHA-3, 0x1F for SHAKE
  u32 squeezing;   // 0 while absorbing, 1 once padded
};

// Zeroes the state and sets rate and suffix.
void sha3_init(KeccakState* state, u32 rate, u8 suffix);
// Absorbs bytes.
void sha3_absorb(KeccakState* state, const void* data, u64 length);
// Squeezes bytes (pads on the first call); may be called repeatedly.
void sha3_squeeze(KeccakState* state, void* out, u64 length);
// Keccak-f[1600] on the lanes.
void keccak_f1600(KeccakState* state);

// One-shot digests and extendable outputs.
void sha3_256(const void* data, u64 length, u8 out[32]);
void sha3_512(const void* data, u64 length, u8 out[64]);
void shake128(const void* data, u64 length, void* out, u64 out_length);
void shake256(const void* data, u64 length, void* out, u64 out_length);
