// AES key set-up, path choice and AES-GCM (general path; the fused loops are in crypto_aes_ni.cpp).
#include "lib/crypto/crypto_aes.h"

#include <string.h>

#include "lib/crypto/crypto_aes_internal.h"
#include "lib/crypto/crypto_aes_portable.h"
#include "lib/crypto/crypto_random.h"
#include "os/core/os_log.h"

// Expands AES keys and seals or opens AES-GCM messages, with a choice of routines fixed per key at
// set-up. Set-up records the choice in the key's hardware, carryless and wide fields, and later
// calls branch on those, so a key must be set up before use. Seal and open hash the associated
// data first, then either hand the text to a fused loop or alternate counter mode and GHASH here,
// and finally build the tag. The running hash x passes through these steps, with its low half in
// x[0] and its high half in x[1].
enum {
  AES_GCM_CHUNK_BLOCKS = 32,  // the general path alternates CTR and GHASH over 512-byte chunks
};

// Ten constants are enough: 16-byte keys reach i = 40, index 40 / 4 - 1 = 9, while 32-byte keys
// stop at i = 56, index 6.
static const u8 AES_RCON[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

static inline void store32_be(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

static inline u32 load32_be(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

static inline u64 load64_be(const u8* p) { return ((u64)load32_be(p) << 32) | load32_be(p + 4); }

static inline void store64_be(u8* p, u64 v) {
  store32_be(p, (u32)(v >> 32));
  store32_be(p + 4, (u32)v);
}

// The processor has every instruction the hardware path needs.
static inline bool aes_cpu_has_hardware(void) {
  u32 f = crypto_cpu_features();
  return (f & (CRYPTO_CPU_AES | CRYPTO_CPU_CLMUL)) == (CRYPTO_CPU_AES | CRYPTO_CPU_CLMUL);
}

int aes_expand_key(AesKey* key, const u8* key_bytes, u32 length, u32 features) {
  if (length != 16 && length != 32) return 0;
  const u32 nk = length / 4;
  // A 16-byte key gives nk 4, 10 rounds and 44 words; a 32-byte key gives nk 8, 14 rounds and 60
  // words, which fills w exactly.
  const u32 rounds = nk + 6;
  const u32 total = 4 * (rounds + 1);
  u32 w[60];
  for (u32 i = 0; i < nk; i++) w[i] = load32_be(key_bytes + 4 * i);
  for (u32 i = nk; i < total; i++) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      // The shift pair rotates the word left by one byte. Words are loaded big-endian, so the
      // constant goes into the top byte.
      t = aes_portable_subword((t << 8) | (t >> 24)) ^ ((u32)AES_RCON[i / nk - 1] << 24);
    } else if (nk == 8 && i % nk == 4) {
      // 32-byte keys get an extra substitution halfway through a group of eight words (i = 12, 20,
      // ...), without rotation or constant.
      t = aes_portable_subword(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  // The caller's bits can turn the hardware path off but not force it on. The processor needs
  // carry-less multiply as well as AES here, even for a plain block key.
  const u32 hardware = ((features & CRYPTO_CPU_AES) && aes_cpu_has_hardware()) ? 1 : 0;
  // A 16-byte key uses 11 of the 15 slots; the rest stay zero.
  memset(key->round_keys, 0, sizeof(key->round_keys));
  for (u32 r = 0; r <= rounds; r++) {
    u8* rk = key->round_keys[r];
    for (u32 j = 0; j < 4; j++) store32_be(rk + 4 * j, w[4 * r + j]);
    // The portable rounds read a bit-sliced layout, so the stored bytes depend on the path.
    // Changing key->hardware afterwards would make the rounds misread them.
    if (!hardware) {
      u64 words[2];
      aes_bitsliced_rearrange(words, rk);
      memcpy(rk, words, 16);
      crypto_wipe(words, sizeof(words));
    }
  }
  key->rounds = rounds;
  key->hardware = hardware;
  crypto_wipe(w, sizeof(w));
  return 1;
}

int aes_init(AesKey* key, const u8* key_bytes, u32 length) {
  return aes_expand_key(key, key_bytes, length, crypto_cpu_features());
}

void aes_encrypt_block(const AesKey* key, const u8 input[16], u8 output[16]) {
  if (key->hardware) {
    aes_ni_encrypt_block(key, input, output);
  } else {
    aes_portable_encrypt_block(key, input, output);
  }
}

int aes_gcm_setup(AesGcmKey* key, const u8* key_bytes, u32 length, u32 features) {
  if (length != 16 && length != 32) return 0;
  features &= crypto_cpu_features();
  // The result can be ignored because the length check above accepts the same two sizes.
  aes_expand_key(&key->aes, key_bytes, length, features);
  key->carryless = (features & CRYPTO_CPU_CLMUL) ? 1 : 0;
  key->wide = key->carryless && key->aes.hardware && (features & CRYPTO_CPU_VAES) ? 1 : 0;
  // The hash key H is the encryption of a zero block, done in place.
  u8 h[16] = {0};
  aes_encrypt_block(&key->aes, h, h);
  u64 hi = load64_be(h), lo = load64_be(h + 8);
  // H' = H << 1, folded with 0xC2000000000000000000000000000001 when a bit falls out.
  u64 carry = 0 - (hi >> 63);
  // carry is all ones or zero, so the fold needs no branch on key bits. With hi =
  // 0x8000000000000000 and lo = 0, the high half becomes 0xC200000000000000 and the low half 1.
  key->ghash_key[1] = ((hi << 1) | (lo >> 63)) ^ (carry & 0xC200000000000000ull);
  key->ghash_key[0] = (lo << 1) ^ (carry & 1);
  memset(key->ghash_powers, 0, sizeof(key->ghash_powers));
  if (key->carryless) {
    u64 p[2] = {key->ghash_key[0], key->ghash_key[1]};
    // p starts as H' and is multiplied before it is stored, so slot i holds H'^(i+2).
    for (int i = 0; i < 7; i++) {
      ghash_clmul_mul(p, key->ghash_key);
      key->ghash_powers[i][0] = p[0];
      key->ghash_powers[i][1] = p[1];
    }
    crypto_wipe(p, sizeof(p));
  }
  crypto_wipe(h, sizeof(h));
  crypto_wipe(&hi, sizeof(hi));
  crypto_wipe(&lo, sizeof(lo));
  return 1;
}

int aes_gcm_init(AesGcmKey* key, const u8* key_bytes, u32 length) {
  return aes_gcm_setup(key, key_bytes, length, crypto_cpu_features());
}

// --- general path

static void gcm_ghash_blocks(const AesGcmKey* key, u64 x[2], const u8* data, u64 blocks) {
  if (key->carryless) {
    ghash_clmul_blocks(key, x, data, blocks);
    return;
  }
  for (u64 i = 0; i < blocks; i++, data += 16) {
    // The block's first eight bytes are its high half, hence x[1].
    x[1] ^= load64_be(data);
    x[0] ^= load64_be(data + 8);
    ghash_mul_portable(x, key->ghash_key);
  }
}

// GHASH of a byte string, ending with one zero-padded block when its length is not a multiple of 16.
static void gcm_ghash_bytes(const AesGcmKey* key, u64 x[2], const u8* data, u64 length) {
  // Associated data and text are hashed by separate calls, so each gets its own zero padding.
  // Empty input leaves x unchanged.
  u64 blocks = length / 16;
  if (blocks) gcm_ghash_blocks(key, x, data, blocks);
  u64 rest = length - 16 * blocks;
  if (rest) {
    u8 pad[16] = {0};
    memcpy(pad, data + 16 * blocks, rest);
    gcm_ghash_blocks(key, x, pad, 1);
    crypto_wipe(pad, sizeof(pad));
  }
}

static void gcm_ctr_blocks(const AesGcmKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 blocks) {
  if (key->aes.hardware) {
    aes_ni_ctr(&key->aes, nonce, counter, in, out, blocks);
  } else {
    aes_portable_ctr(&key->aes, nonce, counter, in, out, blocks);
  }
}

// Counter mode over length bytes (the last block may be partial) from counter block `counter`.
static void gcm_ctr_bytes(const AesGcmKey* key, const u8 nonce[12], u32 counter, const u8* in, u8* out, u64 length) {
  u64 blocks = length / 16;
  if (blocks) gcm_ctr_blocks(key, nonce, counter, in, out, blocks);
  u64 rest = length - 16 * blocks;
  if (rest) {
    // The block routines write 16 bytes, so a short tail goes through a buffer to avoid
    // overrunning out. For 20 bytes from counter 2, the last 4 use counter 3.
    u8 buf[16] = {0};
    memcpy(buf, in + 16 * blocks, rest);
    gcm_ctr_blocks(key, nonce, counter + (u32)blocks, buf, buf, 1);
    memcpy(out + 16 * blocks, buf, rest);
    crypto_wipe(buf, sizeof(buf));
  }
}

static void gcm_ek_j0(const AesGcmKey* key, const u8 nonce[12], u8 out[16]) {
  u8 j0[16];
  memcpy(j0, nonce, 12);
  // Counter 1 is reserved for masking the tag, which is why the text starts at counter 2.
  store32_be(j0 + 12, 1);
  aes_encrypt_block(&key->aes, j0, out);
}

// tag = E(J0) XOR GHASH(..., lengths); the fused loops hash the length block themselves.
static void gcm_finish_tag(const AesGcmKey* key, u64 x[2], u32 ad_length, u32 length, u8 ek_j0[16], u8 tag_out[16],
                           bool lengths_hashed) {
  if (!lengths_hashed) {
    u8 len_block[16];
    // Lengths are hashed in bits; widening before the multiplication keeps those of 512 MiB and
    // above from wrapping in 32 bits.
    store64_be(len_block, (u64)ad_length * 8);
    store64_be(len_block + 8, (u64)length * 8);
    gcm_ghash_blocks(key, x, len_block, 1);
  }
  u8 s[16];
  store64_be(s, x[1]);
  store64_be(s + 8, x[0]);
  for (int i = 0; i < 16; i++) tag_out[i] = s[i] ^ ek_j0[i];
  crypto_wipe(s, sizeof(s));
  // The caller's ek_j0 and x are wiped too, so this can run just once per message.
  crypto_wipe(ek_j0, 16);
  crypto_wipe(x, 16);
}

static inline bool gcm_fused(const AesGcmKey* key) { return key->aes.hardware && key->carryless; }

// A nonce must not repeat under the same key: that would reuse the keystream and expose the
// authentication key.
void aes_gcm_seal(const AesGcmKey* key, const u8 nonce[12], const u8* ad, u32 ad_length, const u8* plaintext, u32 length,
                  u8* out, u8 tag_out[16]) {
  u64 x[2] = {0, 0};
  u8 ek_j0[16];
  gcm_ghash_bytes(key, x, ad, ad_length);
  if (gcm_fused(key)) {
    (key->wide ? aes_gcm_vaes_seal_core : aes_gcm_ni_seal_core)(key, nonce, plaintext, length, out, ad_length, x, ek_j0);
  } else {
    u32 counter = 2;
    u64 done = 0;
    const u64 chunk = 16 * AES_GCM_CHUNK_BLOCKS;
    // For 1300 bytes, two 512-byte chunks move the counter from 2 to 66, leaving 276 bytes for the
    // calls below: 17 blocks and 4 bytes.
    while (length - done >= chunk) {
      gcm_ctr_blocks(key, nonce, counter, plaintext + done, out + done, AES_GCM_CHUNK_BLOCKS);
      // GHASH covers the ciphertext, so a chunk is hashed after it is encrypted.
      gcm_ghash_blocks(key, x, out + done, AES_GCM_CHUNK_BLOCKS);
      counter += AES_GCM_CHUNK_BLOCKS;
      done += chunk;
    }
    gcm_ctr_bytes(key, nonce, counter, plaintext + done, out + done, length - done);
    gcm_ghash_bytes(key, x, out + done, length - done);
    gcm_ek_j0(key, nonce, ek_j0);
  }
  gcm_finish_tag(key, x, ad_length, length, ek_j0, tag_out, gcm_fused(key));
}

// 1 when the tags are equal: four word differences ORed, result derived without a branch.
static int gcm_tag_equal(const u8 a[16], const u8 b[16]) {
  u32 diff = 0;
  for (int i = 0; i < 4; i++) diff |= load32_be(a + 4 * i) ^ load32_be(b + 4 * i);
  // The volatile copy keeps the compiler from turning the comparison into an early exit.
  volatile u32 held = diff;
  u32 v = held;
  // For v = 0, v - 1 wraps and its top bit gives 1. For v = 0xFFFFFFFF that bit is also set, but
  // the second term clears the result.
  return (int)(1 & ((v - 1) >> 31) & ~(v >> 31));
}

int aes_gcm_open(const AesGcmKey* key, const u8 nonce[12], const u8* ad, u32 ad_length, const u8* ciphertext, u32 length,
                 const u8 tag[16], u8* out) {
  u64 x[2] = {0, 0};
  u8 ek_j0[16];
  gcm_ghash_bytes(key, x, ad, ad_length);
  if (gcm_fused(key)) {
    (key->wide ? aes_gcm_vaes_open_core : aes_gcm_ni_open_core)(key, nonce, ciphertext, length, out, ad_length, x, ek_j0);
  } else {
    u32 counter = 2;
    u64 done = 0;
    const u64 chunk = 16 * AES_GCM_CHUNK_BLOCKS;
    while (length - done >= chunk) {
      // Hash before decrypting: with out equal to ciphertext, decryption overwrites the bytes to
      // be hashed.
      gcm_ghash_blocks(key, x, ciphertext + done, AES_GCM_CHUNK_BLOCKS);
      gcm_ctr_blocks(key, nonce, counter, ciphertext + done, out + done, AES_GCM_CHUNK_BLOCKS);
      counter += AES_GCM_CHUNK_BLOCKS;
      done += chunk;
    }
    gcm_ghash_bytes(key, x, ciphertext + done, length - done);
    gcm_ctr_bytes(key, nonce, counter, ciphertext + done, out + done, length - done);
    gcm_ek_j0(key, nonce, ek_j0);
  }
  u8 computed[16];
  gcm_finish_tag(key, x, ad_length, length, ek_j0, computed, gcm_fused(key));
  int ok = gcm_tag_equal(computed, tag);
  crypto_wipe(computed, sizeof(computed));
  // Plaintext reaches out before the tag is checked, so a mismatch clears it; callers must not use
  // out until this returns 1.
  if (!ok) crypto_zero(out, length);
  return ok;
}

void aes_gcm_seal_hp(const AesGcmKey* key, const AesKey* hp_key, const u8 nonce[12], const u8* ad, u32 ad_length,
                     const u8* plaintext, u32 length, u8* out, u8 tag_out[16], u32 sample_offset, u8 mask_out[16]) {
  // The bound keeps the sample inside the tag: the last position is at most length + 15, which is
  // tag_out[15].
  QX_ASSERTF(sample_offset <= length, "aes_gcm_seal_hp sample offset % past the payload length %", sample_offset, length);
  aes_gcm_seal(key, nonce, ad, ad_length, plaintext, length, out, tag_out);
  u8 sample[16];
  for (u32 i = 0; i < 16; i++) {
    u32 pos = sample_offset + i;
    // With length 20 and offset 10, the sample is out[10..19] followed by tag_out[0..5]. Sealing
    // must therefore come first.
    sample[i] = pos < length ? out[pos] : tag_out[pos - length];
  }
  aes_encrypt_block(hp_key, sample, mask_out);
}
