#pragma once
// What the TLS 1.3 client and server share inside this module: the repeated-extension check (a
// hello or an encrypted extensions message naming one extension type twice is refused), the
// HelloRetryRequest random and length patching while writing.

#include "lib/base/base_types.h"

// Types up to 63 in a bit set, others in a list of up to 32 (further ones are not remembered).
struct Tls13ExtSeen {
  u64 bits;
  u16 others[32];
  u32 count;
};

// 1 when `type` is new (and now remembered), 0 when it was seen before.
static inline int tls13_ext_seen_add(Tls13ExtSeen* s, u16 type) {
  if (type <= 63) {
    if (s->bits & (1ull << type)) return 0;
    s->bits |= 1ull << type;
    return 1;
  }
  for (u32 i = 0; i < s->count; i++)
    if (s->others[i] == type) return 0;
  if (s->count < 32) s->others[s->count++] = type;
  return 1;
}

// The special ServerHello random of a HelloRetryRequest (RFC 8446 section 4.1.3).
inline constexpr u8 kTls13HrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Patches a big-endian length of `bytes` bytes at `at` with the count of bytes from at + bytes to
// end; 0 when it does not fit.
static inline int tls13_patch_length(u8* at, u32 bytes, u8* end) {
  u64 n = (u64)(end - at) - bytes;
  if (n >> (8 * bytes)) return 0;
  for (u32 i = 0; i < bytes; i++) at[i] = (u8)(n >> (8 * (bytes - 1 - i)));
  return 1;
}
