// Constant-time probe: marks secrets undefined for memcheck (the ctgrind technique) and runs one
// primitive over them. Any branch or memory index on a secret makes valgrind report an error.
// Results are marked defined again before anything looks at them.
// Usage: crypto_ct_probe <case>...; exit 0 when every case ran, 2 for an unknown case.
#include <stdlib.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include <initializer_list>

#include "lib/crypto/crypto_aes.h"
#include "lib/crypto/crypto_aes_portable.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_rsa.h"
#include "lib/crypto/crypto_sha256.h"

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

static void fill(u8* p, u32 n, u8 seed) {
  for (u32 i = 0; i < n; i++) p[i] = (u8)(seed + 31 * i);
}

static int probe_equal() {
  u8 a[37], b[37];
  fill(a, 37, 1);
  fill(b, 37, 1);
  b[36] ^= 1;
  SECRET(a, 37);
  SECRET(b, 37);
  int r = crypto_equal(a, b, 37);
  PUBLIC(&r, sizeof(r));
  return r == 0 ? 0 : 1;
}

static int probe_aes_portable() {
  for (u32 klen : {16u, 32u}) {
    u8 kb[32], in[64], out[64];
    fill(kb, 32, 3);
    fill(in, 64, 9);
    SECRET(kb, 32);
    SECRET(in, 64);
    AesKey key;
    aes_expand_key(&key, kb, klen, 0);  // key expansion with the S-box circuit
    aes_encrypt_block(&key, in, out);
    u64 schedule[AES_BITSLICED_SCHEDULE_WORDS];
    aes_bitsliced_expand(schedule, &key);
    aes_bitsliced_encrypt_blocks(schedule, key.rounds, in, out, 4);
    u8 nonce[12];
    fill(nonce, 12, 5);
    aes_portable_ctr(&key, nonce, 7, in, out, 4);
    PUBLIC(out, 64);
    crypto_wipe(&key, sizeof(key));
  }
  return 0;
}

static int probe_ghash_portable() {
  u64 x[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull}, h[2] = {0x1111222233334444ull, 0x5555666677778888ull};
  SECRET(x, sizeof(x));
  SECRET(h, sizeof(h));
  for (int i = 0; i < 4; i++) ghash_mul_portable(x, h);
  u32 a = 0xDEADBEEF, b = 0x12345678;
  SECRET(&a, 4);
  SECRET(&b, 4);
  u64 c = clmul32_portable(a, b);
  PUBLIC(&c, 8);
  PUBLIC(x, sizeof(x));
  return 0;
}

static int probe_gcm_portable() {
  u8 kb[16], nonce[12], ad[20], pt[100], ct[100], tag[16];
  fill(kb, 16, 2);
  fill(nonce, 12, 4);
  fill(ad, 20, 6);
  fill(pt, 100, 8);
  SECRET(kb, 16);
  SECRET(pt, 100);
  AesGcmKey key;
  aes_gcm_setup(&key, kb, 16, 0);
  aes_gcm_seal(&key, nonce, ad, 20, pt, 100, ct, tag);
  PUBLIC(ct, 100);
  PUBLIC(tag, 16);
  return 0;
}

static int probe_chacha_poly() {
  u8 key[32], nonce[12], xnonce[24], ad[20], pt[300], ct[300], tag[16];
  fill(key, 32, 2);
  fill(nonce, 12, 4);
  fill(xnonce, 24, 4);
  fill(ad, 20, 6);
  fill(pt, 300, 8);
  SECRET(key, 32);
  SECRET(pt, 300);
  chacha20_poly1305_seal(key, nonce, ad, 20, pt, 300, ct, tag);
  xchacha20_poly1305_seal(key, xnonce, ad, 20, pt, 300, ct, tag);
  PUBLIC(ct, 300);
  PUBLIC(tag, 16);
  return 0;
}

static int probe_sha256_hmac() {
  u8 key[40], msg[200], out[32];
  fill(key, 40, 1);
  fill(msg, 200, 2);
  SECRET(key, 40);
  SECRET(msg, 200);
  hmac_sha256(key, 40, msg, 200, out);
  u8 prk[32], okm[64];
  hkdf_sha256_extract(nullptr, 0, key, 40, prk);
  hkdf_sha256_expand(prk, "info", 4, okm, 64);
  PUBLIC(out, 32);
  PUBLIC(okm, 64);
  return 0;
}

// Fixed-window exponentiation with a secret base and exponent over public moduli of the sizes
// with kernels of their own (16 and 32 limbs, portable and, when the test says the processor has
// BMI2/ADX, that build) and one that takes the general loops (20 limbs).
static int probe_rsa_exp() {
  const u32 portable = crypto_cpu_features_probe() & ~(u32)CRYPTO_CPU_MULX;
  const u32 builds = getenv("CRYPTO_CT_MULX") ? 2 : 1;
  for (u32 build = 0; build < builds; build++) {
    crypto_cpu_features_set(build ? portable | CRYPTO_CPU_MULX : portable);
    for (u32 count : {16u, 20u, 32u}) {
      u64 m[RSA_MAX_LIMBS], rr[RSA_MAX_LIMBS], base[RSA_MAX_LIMBS], e[RSA_MAX_LIMBS], out[RSA_MAX_LIMBS];
      for (u32 i = 0; i < count; i++) {
        m[i] = 0x9E3779B97F4A7C15ull * (i + 3) ^ (0xD1B54A32D192ED03ull >> (i % 7));
        base[i] = 0x3C6EF372FE94F82Bull * (i + 1);
        e[i] = 0xA54FF53A5F1D36F1ull * (i + 5);
      }
      m[0] |= 1;
      m[count - 1] |= 1ull << 63;
      base[count - 1] >>= 1;
      bn_mont_rr(rr, m, count);
      SECRET(base, count * 8);
      SECRET(e, count * 8);
      bn_mod_exp_consttime(out, base, e, 64 * count, m, count, bn_mont_n0(m[0]), rr);
      PUBLIC(out, count * 8);
    }
  }
  return 0;
}

// A deliberate leak: a branch on a secret byte. The test expects memcheck to report it.
static int probe_leak() {
  u8 s[1] = {1};
  SECRET(s, 1);
  volatile int r = 0;
  if (s[0] == 1) r = 1;
  return r - r;
}

static int probe_one(const char* which) {
  if (!strcmp(which, "equal")) return probe_equal();
  if (!strcmp(which, "aes_portable")) return probe_aes_portable();
  if (!strcmp(which, "ghash_portable")) return probe_ghash_portable();
  if (!strcmp(which, "gcm_portable")) return probe_gcm_portable();
  if (!strcmp(which, "chacha_poly")) return probe_chacha_poly();
  if (!strcmp(which, "sha256_hmac")) return probe_sha256_hmac();
  if (!strcmp(which, "rsa_exp")) return probe_rsa_exp();
  if (!strcmp(which, "leak")) return probe_leak();
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 1; i < argc; i++) {
    int r = probe_one(argv[i]);
    if (r) return r;
  }
  return 0;
}
