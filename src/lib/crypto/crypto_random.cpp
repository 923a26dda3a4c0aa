// Wiping, constant-time comparison, the processor-feature probe and CRC-32C.
#include "lib/crypto/crypto_random.h"

#include <cpuid.h>
#include <string.h>

// memset at full width; the empty assembly statement that may read the buffer keeps the compiler
// from dropping the stores as dead.
void crypto_wipe(void* buffer, u32 length) {
  if (length == 0) return;  // an empty buffer may be null, which memset may not be given
  memset(buffer, 0, length);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

void crypto_zero(void* buffer, u64 length) {
  if (length == 0) return;
  memset(buffer, 0, length);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

int crypto_equal(const void* a, const void* b, u32 length) {
  const u8* pa = (const u8*)a;
  const u8* pb = (const u8*)b;
  u64 acc = 0;
  u32 i = 0;
  for (; i + 8 <= length; i += 8) {
    u64 x, y;
    memcpy(&x, pa + i, 8);
    memcpy(&y, pb + i, 8);
    acc |= x ^ y;
  }
  for (; i < length; i++) acc |= (u64)(pa[i] ^ pb[i]);
  // Held in memory so the compiler cannot turn the derivation into a branch on the data.
  volatile u64 held = acc;
  u64 v = held;
  return (int)((~(v | (0 - v))) >> 63);
}

// The probe's answer for this thread: CPUID makes the processor exit to the hypervisor in a
// virtual machine (tens of microseconds), and hashes and ciphers ask on every set-up.
static thread_local u32 crypto_cpu_features_cache;  // 0 not read yet, else the bits | 1 << 31

u32 crypto_cpu_features(void) {
  if (crypto_cpu_features_cache) return crypto_cpu_features_cache & ~(1u << 31);
  u32 features = crypto_cpu_features_probe();
  crypto_cpu_features_cache = features | 1u << 31;
  return features;
}

void crypto_cpu_features_set(u32 features) { crypto_cpu_features_cache = features | 1u << 31; }

u32 crypto_cpu_features_probe(void) {
  u32 a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const u32 ecx1 = c;
  const bool ssse3 = (ecx1 >> 9) & 1;
  const bool sse41 = (ecx1 >> 19) & 1;
  const bool aesni = (ecx1 >> 25) & 1;
  const bool clmul = (ecx1 >> 1) & 1;
  u32 features = 0;
  if (aesni && clmul && ssse3 && sse41) features |= CRYPTO_CPU_AES | CRYPTO_CPU_CLMUL;
  a = b = c = d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (((b >> 29) & 1) && ssse3 && sse41) features |= CRYPTO_CPU_SHA;
    if (((b >> 8) & 1) && ((b >> 19) & 1)) features |= CRYPTO_CPU_MULX;
    // AVX512F, AVX512IFMA and AVX512VL, and the OS saving the vector state (XCR0: SSE, AVX,
    // opmask and both halves of the upper registers).
    const bool ifma = ((b >> 16) & 1) && ((b >> 21) & 1) && ((b >> 31) & 1);
    // AVX2, VAES and VPCLMULQDQ beside AES-NI, and the OS saving the upper halves (XCR0: SSE, AVX).
    const bool vaes = ((b >> 5) & 1) && ((c >> 9) & 1) && ((c >> 10) & 1) && (features & CRYPTO_CPU_AES);
    if (vaes && ((ecx1 >> 27) & 1)) {
      u32 xcr0_lo, xcr0_hi;
      __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
      if ((xcr0_lo & 0x6) == 0x6) features |= CRYPTO_CPU_VAES;
    }
    if (ifma && ((ecx1 >> 27) & 1)) {
      u32 xcr0_lo, xcr0_hi;
      __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
      if ((xcr0_lo & 0xE6) == 0xE6) features |= CRYPTO_CPU_IFMA;
    }
  }
  return features;
}

// The reflected Castagnoli table (polynomial 0x82F63B78), built at compile time.
struct Crc32cTable {
  u32 v[256];
};

static constexpr Crc32cTable crc32c_make_table() {
  Crc32cTable t{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : (c >> 1);
    t.v[i] = c;
  }
  return t;
}

static constexpr Crc32cTable CRC32C_TABLE = crc32c_make_table();

u32 crc32c_update(u32 crc, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  crc = ~crc;
  for (u64 i = 0; i < length; i++) crc = (crc >> 8) ^ CRC32C_TABLE.v[(crc ^ p[i]) & 0xFF];
  return ~crc;
}
