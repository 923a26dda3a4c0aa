// Internal to the ChaCha20 files: the 8-block AVX2 keystream, chosen at run time.
#pragma once

#include "lib/base/base_types.h"

// 1 when the processor and the OS support AVX2 (libgcc's probe, made once at program start).
static inline int chacha_avx2_available(void) { return __builtin_cpu_supports("avx2"); }

// groups × 512 bytes of keystream (8 blocks per group) from the 64-bit block counter ctr,
// XORed into in (or written as is when in is null). state holds key, constant and nonce words.
void chacha20_blocks8_avx2(const u32 state[16], u64 ctr, u64 groups, u8* out, const u8* in);
