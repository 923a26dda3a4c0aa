// The engine's random generator: ChaCha20 with fast key erasure, seeded once.
#include <string.h>

#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_random.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// The nonce can stay constant because each refill replaces the key it has just used, so a
// generator's key makes only one run of keystream.
static const u8 CRYPTO_RNG_NONCE[12] = {0};

void crypto_rng_refill(CryptoRng* rng) {
  chacha20_crypt(rng->buffer, nullptr, CRYPTO_RNG_BUFFER_BYTES, rng->key, CRYPTO_RNG_NONCE, 0);
  memcpy(rng->key, rng->buffer, CRYPTO_RNG_KEY_BYTES);
  // The next key must not remain in the buffer, where it would sit beside the output.
  crypto_wipe(rng->buffer, CRYPTO_RNG_KEY_BYTES);
  rng->remaining = CRYPTO_RNG_OUTPUT_BYTES;
}

int crypto_rng_init(CryptoRng* rng) {
  crypto_wipe(rng, sizeof(*rng));
  if (!os_random_bytes(rng->key, CRYPTO_RNG_KEY_BYTES)) {
    crypto_wipe(rng, sizeof(*rng));
    return 0;
  }
  rng->seeded = 1;
  crypto_rng_refill(rng);
  return 1;
}

void crypto_rng_init_seed(CryptoRng* rng, const u8 seed[32]) {
  crypto_wipe(rng, sizeof(*rng));
  memcpy(rng->key, seed, CRYPTO_RNG_KEY_BYTES);
  rng->seeded = 1;
  crypto_rng_refill(rng);
}

void crypto_rng_fill(CryptoRng* rng, void* out, u32 length) {
  QX_ASSERTF(rng->seeded, "crypto_rng_fill on an unseeded CryptoRng");
  u8* dst = (u8*)out;
  // After a fresh refill, a 500-byte request copies 480 bytes, refills, then copies 20 and leaves
  // 460.
  while (length > 0) {
    if (rng->remaining == 0) crypto_rng_refill(rng);
    u32 n = length < rng->remaining ? length : rng->remaining;
    // Unread bytes sit at the end: with 480 remaining, reading starts at 512 - 480 = 32, just past
    // the wiped key.
    u8* src = rng->buffer + (CRYPTO_RNG_BUFFER_BYTES - rng->remaining);
    memcpy(dst, src, n);
    crypto_wipe(src, n);
    rng->remaining -= n;
    length -= n;
    dst += n;
  }
}
