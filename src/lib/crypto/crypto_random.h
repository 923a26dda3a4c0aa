// The small services every primitive leans on: the ChaCha20 random generator with fast key
// erasure, wiping, constant-time comparison, the processor-feature probe and CRC-32C.
// Nothing here allocates, locks or keeps global state.
#pragma once

#include "lib/base/base_types.h"

enum {
  CRYPTO_RNG_KEY_BYTES = 32,      // ChaCha20 key of the generator (and the seed size)
  CRYPTO_RNG_BUFFER_BYTES = 512,  // keystream made per refill (8 ChaCha20 blocks)
  CRYPTO_RNG_OUTPUT_BYTES = 480,  // bytes handed out per refill (the first 32 become the next key)
};

// Processor-feature bits of crypto_cpu_features. CRYPTO_CPU_AES and CRYPTO_CPU_CLMUL come together.
enum : u32 {
  CRYPTO_CPU_AES = 1u << 0,     // AES-NI (always together with CRYPTO_CPU_CLMUL)
  CRYPTO_CPU_CLMUL = 1u << 1,   // PCLMULQDQ (always together with CRYPTO_CPU_AES)
  CRYPTO_CPU_SHA = 1u << 2,     // SHA extensions with SSSE3 and SSE4.1
  CRYPTO_CPU_MULX = 1u << 3,    // BMI2 (MULX) and ADX (ADCX, ADOX)
  CRYPTO_CPU_IFMA = 1u << 4,    // AVX-512 IFMA on 256-bit vectors (AVX512F, VL, IFMA; the OS saves the state)
  CRYPTO_CPU_VAES = 1u << 5,    // VAES and VPCLMULQDQ on 256-bit vectors with AVX2 (the OS saves the state)
};

// A ChaCha20 generator owned and embedded by its user; all zero = unseeded.
// Invariant: the bytes not yet handed out are the last `remaining` bytes of `buffer`; every
// byte before them is zero.
struct CryptoRng {
  u8 key[32];      // current ChaCha20 key, replaced at every refill
  u8 buffer[512];  // keystream of the last refill
  u32 remaining;   // bytes at the end of buffer not yet handed out (0..480)
  u32 seeded;      // 1 once seeded
};

// --- random generator (crypto_rng.cpp)
// Zeroes the record and seeds it from the OS generator; 0 (record left all zero) when that fails.
int crypto_rng_init(CryptoRng* rng);
// Zeroes the record and seeds it from 32 caller bytes; the stream is a pure function of the seed.
void crypto_rng_init_seed(CryptoRng* rng, const u8 seed[32]);
// Writes length random bytes. Asserts on an unseeded record.
void crypto_rng_fill(CryptoRng* rng, void* out, u32 length);
// Internal refill step (512 bytes of keystream, first 32 become the key); not for users.
void crypto_rng_refill(CryptoRng* rng);

// --- wiping and comparison
// Zeroes length bytes with stores the optimiser keeps.
void crypto_wipe(void* buffer, u32 length);
// crypto_wipe with a 64-bit length.
void crypto_zero(void* buffer, u64 length);
// 1 when the two strings are equal (length 0 gives 1), 0 otherwise; time depends on length only.
int crypto_equal(const void* a, const void* b, u32 length);

// --- processor features and CRC-32C
// CRYPTO_CPU_* bits: the CPUID probe, read once per thread (CPUID is slow in a virtual machine).
u32 crypto_cpu_features(void);
// The CPUID probe itself, afresh on every call.
u32 crypto_cpu_features_probe(void);
// Sets the bits crypto_cpu_features reports on the calling thread from now on (tests and
// benchmarks take the paths of a lesser processor this way). Only bits the processor has: the
// caller checks them with crypto_cpu_features_probe, or knows them when a tool hides them.
void crypto_cpu_features_set(u32 features);
// CRC-32C (Castagnoli) continuing from a finished checksum; 0 starts a new one.
u32 crc32c_update(u32 crc, const void* data, u64 length);
