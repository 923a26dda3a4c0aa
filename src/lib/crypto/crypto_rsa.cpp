// RSA on a small multi-precision core: Montgomery arithmetic over 64-bit limbs (kernels of fixed
// sizes, a BMI2/ADX build of them chosen at run time), CRT signing with fixed 5-bit windows (both
// halves of an RSA-2048 key at once on AVX-512 IFMA, crypto_rsa_ifma.cpp), and checking of PSS and
// PKCS#1 v1.5 signatures.
#include "lib/crypto/crypto_rsa.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_rsa_mont.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/core/os_thread_context.h"

typedef unsigned __int128 u128;

namespace {

// Scratch bytes of each operation (taken zeroed from the calling thread's temporary arena).
const u32 kKeyLoadScratchBytes = 2112;

// Passes a mask through memory the compiler must treat as volatile, so that it stays a mask.
inline u64 value_barrier(u64 v) {
  volatile u64 x = v;
  return x;
}

// The DER DigestInfo prefix of SHA-256 inside a PKCS#1 v1.5 encoding.
const u8 kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A temporary scope on the calling thread's first temp arena (or its fallback arena), with an
// allocator over it.
struct Scratch {
  TempScope scope;
  Allocator allocator;
};

void scratch_begin(Scratch* s) {
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  temp_scope_begin(&s->scope, arena);
  arena_allocator(&s->allocator, arena);
}

u8* scratch_alloc(Scratch* s, u64 bytes) { return (u8*)s->allocator.alloc(s->allocator.ctx, bytes, 16, 1); }

void scratch_end(Scratch* s, void* wipe_from, u64 wipe_bytes) {
  if (wipe_from) crypto_zero(wipe_from, wipe_bytes);
  temp_scope_end(&s->scope);
}

u32 bit_length_of_bytes(const u8* bytes, u32 length, const u8** first_out, u32* k_out) {
  u32 i = 0;
  while (i < length && bytes[i] == 0) i++;
  *first_out = bytes + i;
  *k_out = length - i;
  if (i == length) return 0;
  u32 bits = 8 * (length - i);
  u8 top = bytes[i];
  while (!(top & 0x80)) {
    top <<= 1;
    bits--;
  }
  return bits;
}

// a * b (count limbs each) into out (2 * count limbs).
void bn_mul_schoolbook(u64* out, const u64* a, const u64* b, u32 count) {
  memset(out, 0, 2 * count * sizeof(u64));
  for (u32 i = 0; i < count; i++) {
    u64 carry = 0;
    for (u32 j = 0; j < count; j++) {
      u128 t = (u128)a[j] * b[i] + out[i + j] + carry;
      out[i + j] = (u64)t;
      carry = (u64)(t >> 64);
    }
    out[i + count] = carry;
  }
}

// Public checks shared by rsa_verify and rsa_verify_token: m = s^e mod n as k bytes into em.
// Returns 0 on a refused input.
int rsa_public_op(const u8* modulus, u32 modulus_length, u64 e, const u8* signature, u32 signature_length,
                  u64* work, u8* em, u32* k_out, u32* bits_out) {
  const u8* n_bytes;
  u32 k;
  u32 bits = bit_length_of_bytes(modulus, modulus_length, &n_bytes, &k);
  if (bits < RSA_MIN_BITS || bits > RSA_MAX_BITS) return 0;
  if (signature_length != k) return 0;
  if (e < 3 || (e & 1) == 0) return 0;
  u32 L = (bits + 63) / 64;
  u64* n = work;
  u64* rr = n + L;
  u64* s = rr + L;
  u64* m = s + L;
  bn_from_bytes(n_bytes, k, n, L);
  if ((n[0] & 1) == 0) return 0;
  bn_from_bytes(signature, signature_length, s, L);
  if (bn_ge(s, n, L)) return 0;
  bn_mont_rr(rr, n, L);
  bn_mod_exp_public(m, s, e, n, L, bn_mont_n0(n[0]), rr);
  bn_to_bytes(m, L, em, k);
  *k_out = k;
  *bits_out = bits;
  return 1;
}

}  // namespace

// ---- Montgomery kernels of fixed sizes ----

// The BMI2/ADX builds (crypto_rsa_mulx.cpp).
void rsa_mont_mul_16_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0);
void rsa_mont_sqr_16_mulx(u64* out, const u64* a, const u64* m, u64 m0);
void rsa_mont_mul_24_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0);
void rsa_mont_sqr_24_mulx(u64* out, const u64* a, const u64* m, u64 m0);
void rsa_mont_mul_32_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0);
void rsa_mont_sqr_32_mulx(u64* out, const u64* a, const u64* m, u64 m0);

namespace {

typedef void (*MontMulFn)(u64* out, const u64* a, const u64* b, const u64* m, u64 m0);
typedef void (*MontSqrFn)(u64* out, const u64* a, const u64* m, u64 m0);

// The multiply and square of one modulus size (limb count), or nulls for the general loops.
struct MontKernel {
  MontMulFn mul;
  MontSqrFn sqr;
};

template <u32 N>
void mont_mul_portable(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  mont_mul_fixed<N>(out, a, b, m, m0);
}
template <u32 N>
void mont_sqr_portable(u64* out, const u64* a, const u64* m, u64 m0) {
  mont_sqr_fixed<N>(out, a, m, m0);
}

// The kernels for count limbs: the BMI2/ADX build when the processor has it (use_mulx), else the
// portable one; RSA-2048, -3072 and -4096 halves and moduli have kernels of their own.
MontKernel mont_kernel(u32 count, bool use_mulx) {
  switch (count) {
    case 16:
      return use_mulx ? MontKernel{rsa_mont_mul_16_mulx, rsa_mont_sqr_16_mulx}
                      : MontKernel{mont_mul_portable<16>, mont_sqr_portable<16>};
    case 24:
      return use_mulx ? MontKernel{rsa_mont_mul_24_mulx, rsa_mont_sqr_24_mulx}
                      : MontKernel{mont_mul_portable<24>, mont_sqr_portable<24>};
    case 32:
      return use_mulx ? MontKernel{rsa_mont_mul_32_mulx, rsa_mont_sqr_32_mulx}
                      : MontKernel{mont_mul_portable<32>, mont_sqr_portable<32>};
    default: return MontKernel{nullptr, nullptr};
  }
}

bool cpu_has_mulx(void) { return (crypto_cpu_features() & CRYPTO_CPU_MULX) != 0; }

// One exponentiation's multiply and square: a fixed kernel or the general loops.
struct MontCtx {
  MontKernel k;
  const u64* m;
  u32 count;
  u64 m0;
  void mul(u64* out, const u64* a, const u64* b) const {
    if (k.mul) k.mul(out, a, b, m, m0);
    else bn_mont_mul(out, a, b, m, count, m0);
  }
  void sqr(u64* out, const u64* a) const {
    if (k.sqr) k.sqr(out, a, m, m0);
    else bn_mont_mul(out, a, a, m, count, m0);
  }
};

MontCtx mont_ctx(const u64* m, u32 count, u64 m0, bool use_mulx) { return MontCtx{mont_kernel(count, use_mulx), m, count, m0}; }

}  // namespace

int rsa_mont_kernel_check(u32 count, int use_mulx, const u64* a, const u64* b, const u64* m, u64* mul_out,
                          u64* sqr_out) {
  MontKernel k = mont_kernel(count, use_mulx != 0);
  if (!k.mul || (use_mulx && !cpu_has_mulx())) return 0;
  k.mul(mul_out, a, b, m, bn_mont_n0(m[0]));
  k.sqr(sqr_out, a, m, bn_mont_n0(m[0]));
  return 1;
}

// ---- Multi-precision core ----

int bn_from_bytes(const u8* bytes, u32 length, u64* out, u32 count) {
  u32 start = 0;
  while (start < length && bytes[start] == 0) start++;
  if (length - start > 8 * count) return 0;
  memset(out, 0, count * sizeof(u64));
  for (u32 i = 0; i < length - start; i++) {
    u32 byte_index = length - 1 - i;  // i-th least significant byte
    out[i / 8] |= (u64)bytes[byte_index] << (8 * (i % 8));
  }
  return 1;
}

void bn_to_bytes(const u64* limbs, u32 count, u8* out, u32 length) {
  for (u32 i = 0; i < length; i++) {
    u32 limb = i / 8;
    out[length - 1 - i] = limb < count ? (u8)(limbs[limb] >> (8 * (i % 8))) : 0;
  }
}

int bn_ge(const u64* a, const u64* b, u32 count) {
  for (u32 i = count; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
  }
  return 1;
}

u64 bn_mont_n0(u64 m0) {
  u64 x = (2 - m0 * m0) * m0;
  for (int i = 0; i < 4; i++) x = x * (2 - x * m0);
  return (x * m0 - 2) * x;
}

// x = 2x mod m for x < m, without a branch on the values.
static void bn_double_mod(u64* x, const u64* m, u32 count, u64* s) {
  u64 carry = 0;
  for (u32 i = 0; i < count; i++) {
    u64 v = x[i];
    x[i] = (v << 1) | carry;
    carry = v >> 63;
  }
  u64 borrow = 0;
  for (u32 i = 0; i < count; i++) {
    u128 d = (u128)x[i] - m[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  // Keep x only when it is below m: a borrow with no carry out of the doubling.
  u64 keep_x = value_barrier(0 - (borrow & (carry ^ 1)));
  for (u32 i = 0; i < count; i++) x[i] = (x[i] & keep_x) | (s[i] & ~keep_x);
}

// R^2 mod m for R = 2^(64 count): R mod m by doubling the top bit of m up to R, then R 2^(64 c)
// mod m (c the odd part of count) by 64 c more doublings, then Montgomery squarings, each of
// which turns R 2^k into R 2^(2k), until R 2^(64 count). A doubling costs about a fiftieth of a
// squaring, so 64 c of them in place of the first six squarings is cheaper. Only m's bit length
// steers the steps.
void bn_mont_rr(u64* out, const u64* m, u32 count) {
  u64 x[RSA_MAX_LIMBS], s[RSA_MAX_LIMBS];
  memset(x, 0, count * sizeof(u64));
  u32 top_limb = count - 1;
  while (top_limb > 0 && m[top_limb] == 0) top_limb--;
  u32 top_bit = 63 - (u32)__builtin_clzll(m[top_limb] | 1);
  x[top_limb] = (u64)1 << top_bit;  // 2^(bits - 1) < m
  u32 shift = 64 * count - (64 * top_limb + top_bit);
  u32 twos = (u32)__builtin_ctz(count);
  u32 odd = count >> twos;
  for (u32 i = 0; i < shift + 64 * odd; i++) bn_double_mod(x, m, count, s);
  MontCtx c = mont_ctx(m, count, bn_mont_n0(m[0]), cpu_has_mulx());
  for (u32 i = 0; i < twos; i++) c.sqr(x, x);
  memcpy(out, x, count * sizeof(u64));
  crypto_wipe(x, sizeof(x));
  crypto_wipe(s, sizeof(s));
}

void rsa_ifma_rr(u64* out, const u64* rr, const u64* m) {
  u64 s[16];
  memcpy(out, rr, 16 * sizeof(u64));
  for (u32 i = 0; i < 2 * (1040 - 1024); i++) bn_double_mod(out, m, 16, s);
  crypto_wipe(s, sizeof(s));
}

void bn_cond_sub(u64* out, const u64* t, const u64* m, u32 count) {
  u64 s[RSA_MAX_LIMBS];
  u64 borrow = 0;
  for (u32 i = 0; i < count; i++) {
    u128 d = (u128)t[i] - m[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  u64 top_zero = 1 & ~((t[count] | (0 - t[count])) >> 63);
  u64 keep_t = value_barrier(0 - (borrow & top_zero));
  for (u32 i = 0; i < count; i++) out[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
}

void bn_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0) {
  u64 t[RSA_MAX_LIMBS + 2];
  memset(t, 0, (count + 2) * sizeof(u64));
  for (u32 i = 0; i < count; i++) {
    u64 bi = b[i];
    u64 carry = 0;
    for (u32 j = 0; j < count; j++) {
      u128 v = (u128)a[j] * bi + t[j] + carry;
      t[j] = (u64)v;
      carry = (u64)(v >> 64);
    }
    u128 v = (u128)t[count] + carry;
    t[count] = (u64)v;
    t[count + 1] = (u64)(v >> 64);
    u64 u = m0 * t[0];
    v = (u128)u * m[0] + t[0];
    carry = (u64)(v >> 64);
    for (u32 j = 1; j < count; j++) {
      v = (u128)u * m[j] + t[j] + carry;
      t[j - 1] = (u64)v;
      carry = (u64)(v >> 64);
    }
    v = (u128)t[count] + carry;
    t[count - 1] = (u64)v;
    t[count] = t[count + 1] + (u64)(v >> 64);
  }
  bn_cond_sub(out, t, m, count);
}

void bn_mod_reduce_wide(u64* out, const u64* x, const u64* m, u32 count, u64 m0, const u64* rr) {
  u64 w[2 * RSA_MAX_LIMBS + 1];
  memcpy(w, x, 2 * count * sizeof(u64));
  w[2 * count] = 0;
  for (u32 i = 0; i < count; i++) {
    u64 u = m0 * w[i];
    u64 carry = 0;
    for (u32 j = 0; j < count; j++) {
      u128 v = (u128)u * m[j] + w[i + j] + carry;
      w[i + j] = (u64)v;
      carry = (u64)(v >> 64);
    }
    for (u32 k = i + count; carry != 0 && k <= 2 * count; k++) {
      u128 v = (u128)w[k] + carry;
      w[k] = (u64)v;
      carry = (u64)(v >> 64);
    }
  }
  u64 t[RSA_MAX_LIMBS];
  bn_cond_sub(t, w + count, m, count);  // x R^-1 mod m
  bn_mont_mul(out, t, rr, m, count, m0);
  crypto_wipe(w, sizeof(w));
  crypto_wipe(t, sizeof(t));
}

void bn_mod_exp_public(u64* out, const u64* base, u64 e, const u64* m, u32 count, u64 m0, const u64* rr) {
  MontCtx c = mont_ctx(m, count, m0, cpu_has_mulx());
  u64 b[RSA_MAX_LIMBS], acc[RSA_MAX_LIMBS], one[RSA_MAX_LIMBS];
  memset(one, 0, count * sizeof(u64));
  one[0] = 1;
  c.mul(b, base, rr);
  c.mul(acc, one, rr);
  int top = 63;
  while (top > 0 && !((e >> top) & 1)) top--;
  for (int i = top; i >= 0; i--) {
    c.sqr(acc, acc);
    if ((e >> i) & 1) c.mul(acc, acc, b);
  }
  c.mul(out, acc, one);
}

// Fixed windows of RSA_EXP_WINDOW bits: every window costs the same squarings and one multiply
// by a table entry read whole (all entries touched, the wanted one kept by a mask).
static constexpr u32 RSA_EXP_WINDOW = 5;
static constexpr u32 RSA_EXP_TABLE = 1u << RSA_EXP_WINDOW;

void bn_mod_exp_consttime(u64* out, const u64* base, const u64* exponent, u32 exponent_bits, const u64* m,
                          u32 count, u64 m0, const u64* rr) {
  MontCtx c = mont_ctx(m, count, m0, cpu_has_mulx());
  u64 table[RSA_EXP_TABLE][RSA_MAX_LIMBS];
  u64 acc[RSA_MAX_LIMBS], pick[RSA_MAX_LIMBS], one[RSA_MAX_LIMBS];
  memset(one, 0, count * sizeof(u64));
  one[0] = 1;
  c.mul(table[0], one, rr);
  c.mul(table[1], base, rr);
  for (u32 i = 2; i < RSA_EXP_TABLE; i++) {
    if (i % 2 == 0) c.sqr(table[i], table[i / 2]);
    else c.mul(table[i], table[i - 1], table[1]);
  }
  memcpy(acc, table[0], count * sizeof(u64));
  u32 windows = (exponent_bits + RSA_EXP_WINDOW - 1) / RSA_EXP_WINDOW;
  for (u32 w = windows; w-- > 0;) {
    for (u32 s = 0; s < RSA_EXP_WINDOW; s++) c.sqr(acc, acc);
    // The window's bits, which may straddle two limbs (bits past the exponent read as 0).
    u32 bit = RSA_EXP_WINDOW * w;
    u32 limb = bit / 64, shift = bit % 64;
    u64 digit = exponent[limb] >> shift;
    if (shift + RSA_EXP_WINDOW > 64 && (limb + 1) * 64 < exponent_bits) digit |= exponent[limb + 1] << (64 - shift);
    digit &= RSA_EXP_TABLE - 1;
    // The masks first, then each limb summed over all entries in a register (no read-modify-write
    // of pick per entry, and the limb loop vectorizes).
    u64 mask[RSA_EXP_TABLE];
    for (u64 e = 0; e < RSA_EXP_TABLE; e++) {
      u64 diff = e ^ digit;
      mask[e] = value_barrier(0 - (1 & ((diff - 1) >> 63)));
    }
    for (u32 i = 0; i < count; i++) {
      u64 v = 0;
#pragma GCC unroll 32
      for (u32 e = 0; e < RSA_EXP_TABLE; e++) v |= table[e][i] & mask[e];
      pick[i] = v;
    }
    c.mul(acc, acc, pick);
  }
  c.mul(out, acc, one);
  // The exponent-dependent values on the stack; the Montgomery products' own temporaries are
  // overwritten by each other call and hold no more than these.
  for (u32 i = 0; i < RSA_EXP_TABLE; i++) crypto_zero(table[i], count * sizeof(u64));
  crypto_zero(acc, count * sizeof(u64));
  crypto_zero(pick, count * sizeof(u64));
}

// ---- PSS building blocks ----

void rsa_mgf1_sha256(const u8* seed, u32 seed_length, u8* buffer, u32 length) {
  u32 done = 0;
  for (u32 counter = 0; done < length; counter++) {
    u8 c[4] = {(u8)(counter >> 24), (u8)(counter >> 16), (u8)(counter >> 8), (u8)counter};
    Sha256Ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, seed, seed_length);
    sha256_update(&ctx, c, 4);
    u8 block[32];
    sha256_final(&ctx, block);
    for (u32 i = 0; i < 32 && done < length; i++) buffer[done++] ^= block[i];
    crypto_wipe(block, 32);
  }
}

void rsa_pss_hash(const u8 digest[32], const u8 salt[32], u8 out[32]) {
  u8 m[72];
  memset(m, 0, 8);
  memcpy(m + 8, digest, 32);
  memcpy(m + 40, salt, 32);
  sha256(m, sizeof(m), out);
  crypto_wipe(m, sizeof(m));
}

// ---- Keys ----

int rsa_key_load(RsaKey* key, const RsaKeyParts* parts) {
  memset(key, 0, sizeof(*key));
  const u8* n_first;
  u32 k;
  u32 bits = bit_length_of_bytes(parts->n, parts->n_length, &n_first, &k);
  if (bits < RSA_MIN_BITS || bits > RSA_MAX_BITS) return 0;
  u32 L = (bits + 63) / 64, h = (L + 1) / 2;

  Scratch s;
  scratch_begin(&s);
  u8* scratch = scratch_alloc(&s, kKeyLoadScratchBytes);
  u64* product = (u64*)scratch;  // 2h limbs: at most 64
  u64* n_ext = product + 2 * h;  // 2h limbs
  u64 e = 0;
  int ok = bn_from_bytes(parts->n, parts->n_length, key->n, L) && bn_from_bytes(parts->e, parts->e_length, &e, 1) &&
           bn_from_bytes(parts->p, parts->p_length, key->p, h) && bn_from_bytes(parts->q, parts->q_length, key->q, h) &&
           bn_from_bytes(parts->dp, parts->dp_length, key->dp, h) &&
           bn_from_bytes(parts->dq, parts->dq_length, key->dq, h) &&
           bn_from_bytes(parts->qinv, parts->qinv_length, key->qinv, h);
  if (ok) ok = e > 2 && (e & 1) && (key->n[0] & 1) && (key->p[0] & 1) && (key->q[0] & 1);
  if (ok) ok = !bn_ge(key->qinv, key->p, h);
  if (ok) {
    bn_mul_schoolbook(product, key->p, key->q, h);
    memset(n_ext, 0, 2 * h * sizeof(u64));
    memcpy(n_ext, key->n, L * sizeof(u64));
    for (u32 i = 0; i < 2 * h; i++) ok &= product[i] == n_ext[i];
  }
  if (ok) {
    key->bits = bits;
    key->L = L;
    key->h = h;
    key->e = e;
    key->n0 = bn_mont_n0(key->n[0]);
    key->p0 = bn_mont_n0(key->p[0]);
    key->q0 = bn_mont_n0(key->q[0]);
    bn_mont_rr(key->rr_n, key->n, L);
    bn_mont_rr(key->rr_p, key->p, h);
    bn_mont_rr(key->rr_q, key->q, h);
  }
  scratch_end(&s, scratch, kKeyLoadScratchBytes);
  if (!ok) crypto_zero(key, sizeof(*key));
  return ok;
}

u32 rsa_modulus_bytes(const RsaKey* key) { return (key->bits + 7) / 8; }

u32 rsa_sign(const RsaKey* key, const u8 digest[32], CryptoRng* rng, u8* out, u32 capacity) {
  if (key->bits == 0) return 0;
  u32 k = (key->bits + 7) / 8;
  if (capacity < k) return 0;
  u32 em_bits = key->bits - 1;
  u32 em_len = (key->bits + 6) / 8;
  if (em_len <= 65) return 0;
  u32 L = key->L, h = key->h;

  Scratch s;
  scratch_begin(&s);
  u64 scratch_bytes = (u64)(5 * h + 27 * L + 76) * 8;
  u8* scratch = scratch_alloc(&s, scratch_bytes);
  u8* em = scratch;                          // em_len bytes (at most 8L)
  u8* salt = em + 8 * L;                     // 32 bytes
  u64* m = (u64*)(salt + 32);                // L limbs
  u64* m_wide = m + L;                       // 2h limbs
  u64* s1 = m_wide + 2 * h;                  // h
  u64* s2 = s1 + h;                          // h
  u64* t = s2 + h;                           // h
  u64* s2_wide = t + h;                      // 2h
  u64* s2p = s2_wide + 2 * h;                // h
  u64* tq = s2p + h;                         // 2h
  u64* sig = tq + 2 * h;                     // 2h + 1
  u64* check = sig + 2 * h + 1;              // L
  u64* rr = check + L;                       // L (unused slot kept for the public check)
  (void)rr;

  // EMSA-PSS encoding.
  em[em_len - 66] = 0x01;
  crypto_rng_fill(rng, salt, RSA_PSS_SALT_BYTES);
  memcpy(em + em_len - 65, salt, 32);
  rsa_pss_hash(digest, salt, em + em_len - 33);
  rsa_mgf1_sha256(em + em_len - 33, 32, em, em_len - 33);
  em[0] &= (u8)(0xFF >> (8 * em_len - em_bits));
  em[em_len - 1] = 0xBC;
  bn_from_bytes(em, em_len, m, L);

  // CRT halves.
  memcpy(m_wide, m, L * sizeof(u64));
  if (h == 16 && (crypto_cpu_features() & CRYPTO_CPU_IFMA)) {
    // RSA-2048 on AVX-512 IFMA: both halves at once (t for p, s2p for q; rr_wide for the
    // moduli's 2^2080).
    u64* rr_wide = check;  // 2h limbs, free until the final check
    bn_mod_reduce_wide(t, m_wide, key->p, h, key->p0, key->rr_p);
    bn_mod_reduce_wide(s2p, m_wide, key->q, h, key->q0, key->rr_q);
    rsa_ifma_rr(rr_wide, key->rr_p, key->p);
    rsa_ifma_rr(rr_wide + h, key->rr_q, key->q);
    rsa_exp_pair_ifma(s1, t, key->dp, key->p, rr_wide, key->p0, s2, s2p, key->dq, key->q, rr_wide + h, key->q0);
  } else {
    bn_mod_reduce_wide(t, m_wide, key->p, h, key->p0, key->rr_p);
    bn_mod_exp_consttime(s1, t, key->dp, 64 * h, key->p, h, key->p0, key->rr_p);
    bn_mod_reduce_wide(t, m_wide, key->q, h, key->q0, key->rr_q);
    bn_mod_exp_consttime(s2, t, key->dq, 64 * h, key->q, h, key->q0, key->rr_q);
  }

  // t = (s1 - s2 mod p) qinv mod p.
  memcpy(s2_wide, s2, h * sizeof(u64));
  bn_mod_reduce_wide(s2p, s2_wide, key->p, h, key->p0, key->rr_p);
  u64 borrow = 0;
  for (u32 i = 0; i < h; i++) {
    u128 d = (u128)s1[i] - s2p[i] - borrow;
    t[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  u64 add_p = value_barrier(0 - borrow);
  u64 carry = 0;
  for (u32 i = 0; i < h; i++) {
    u128 v = (u128)t[i] + (key->p[i] & add_p) + carry;
    t[i] = (u64)v;
    carry = (u64)(v >> 64);
  }
  bn_mont_mul(t, t, key->qinv, key->p, h, key->p0);
  bn_mont_mul(t, t, key->rr_p, key->p, h, key->p0);

  // sig = s2 + t q.
  bn_mul_schoolbook(tq, t, key->q, h);
  memcpy(sig, tq, 2 * h * sizeof(u64));
  sig[2 * h] = 0;
  carry = 0;
  for (u32 i = 0; i < 2 * h + 1; i++) {
    u128 v = (u128)sig[i] + (i < h ? s2[i] : 0) + carry;
    sig[i] = (u64)v;
    carry = (u64)(v >> 64);
    if (i >= h && carry == 0) break;
  }

  // Checks: sig < n and sig^e mod n == m; a fault never leaves the program.
  u32 result = 0;
  int fits = 1;
  for (u32 i = L; i < 2 * h + 1; i++) fits &= sig[i] == 0;
  if (fits && !bn_ge(sig, key->n, L)) {
    bn_mod_exp_public(check, sig, key->e, key->n, L, key->n0, key->rr_n);
    if (memcmp(check, m, L * sizeof(u64)) == 0) {
      bn_to_bytes(sig, L, out, k);
      result = k;
    }
  }
  scratch_end(&s, scratch, scratch_bytes);
  return result;
}

// The start both verifications share: the public key and signature checks, the scratch block and
// the public operation s^e mod n. True with em holding the k-byte encoded message (room for 8L
// bytes) and `spare` 8L more bytes for the caller; then end with rsa_verify_end. False when a
// check or the operation failed (nothing to end).
struct RsaVerifyWork {
  Scratch scratch;
  u8* em;
  u8* spare;
  u32 k, bits;
};

static bool rsa_verify_begin(RsaVerifyWork* w, const u8* modulus, u32 modulus_length, u64 e, const u8* signature,
                             u32 signature_length) {
  const u8* first;
  u32 k0;
  u32 bits0 = bit_length_of_bytes(modulus, modulus_length, &first, &k0);
  if (bits0 < RSA_MIN_BITS || bits0 > RSA_MAX_BITS || signature_length != k0 || e < 3 || (e & 1) == 0) return false;
  u32 L = (bits0 + 63) / 64;
  scratch_begin(&w->scratch);
  u64* work = (u64*)scratch_alloc(&w->scratch, (u64)L * 96 + 128);  // n, R^2, s, m: 4L limbs
  w->em = (u8*)(work + 4 * L);                                         // k bytes, at most 8L
  w->spare = w->em + 8 * L;
  if (rsa_public_op(modulus, modulus_length, e, signature, signature_length, work, w->em, &w->k, &w->bits)) return true;
  scratch_end(&w->scratch, nullptr, 0);
  return false;
}

static void rsa_verify_end(RsaVerifyWork* w) { scratch_end(&w->scratch, nullptr, 0); }

int rsa_verify(const u8* modulus, u32 modulus_length, u64 e, const u8 digest[32], const u8* signature,
               u32 signature_length) {
  RsaVerifyWork w;
  if (!rsa_verify_begin(&w, modulus, modulus_length, e, signature, signature_length)) return 0;
  int result = 0;
  u32 em_bits = w.bits - 1;
  u32 em_len = (w.bits + 6) / 8;
  const u8* em = w.em;
  u8* db = w.spare;  // em_len - 33 bytes, below 8L
  int ok = em_len >= 66;
  if (ok && em_len < w.k) {
    ok = w.em[0] == 0;
    em = w.em + 1;
  }
  u8 top_mask = (u8)(0xFF >> (8 * em_len - em_bits));
  if (ok) ok = em[em_len - 1] == 0xBC && (em[0] & ~top_mask) == 0;
  if (ok) {
    const u8* hash = em + em_len - 33;
    u32 db_len = em_len - 33;
    memcpy(db, em, db_len);
    rsa_mgf1_sha256(hash, 32, db, db_len);
    db[0] &= top_mask;
    for (u32 i = 0; i + 66 < em_len; i++) ok &= db[i] == 0;
    ok &= db[em_len - 66] == 0x01;
    if (ok) {
      u8 h2[32];
      rsa_pss_hash(digest, db + db_len - 32, h2);
      result = crypto_equal(h2, hash, 32);
    }
  }
  rsa_verify_end(&w);
  return result;
}

int rsa_verify_token(const u8* modulus, u32 modulus_length, u64 e, const u8 digest[32], const u8* signature,
                     u32 signature_length) {
  RsaVerifyWork w;
  if (!rsa_verify_begin(&w, modulus, modulus_length, e, signature, signature_length)) return 0;
  u32 k = w.k;
  u8* expected = w.spare;  // k bytes, at most 8L
  expected[0] = 0x00;
  expected[1] = 0x01;
  memset(expected + 2, 0xFF, k - 54);
  expected[k - 52] = 0x00;
  memcpy(expected + k - 51, kSha256DigestInfo, sizeof(kSha256DigestInfo));
  memcpy(expected + k - 32, digest, 32);
  int result = crypto_equal(w.em, expected, k);
  rsa_verify_end(&w);
  return result;
}
