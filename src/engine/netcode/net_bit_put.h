// Inline appends for the snapshot and page writers' hot loops: the same bits as
// bit_writer_write_u64 and net_code_write, committed with one 8-byte store each.
#pragma once

#include <string.h>

#include "engine/netcode/net_codes.h"
#include "lib/codec/codec_bits.h"

// Appends the low n bits of v (v below 2^n, n at most 56) as bit_writer_write_u64 does, in one
// 8-byte store while the pending bits and n fit a word and 8 bytes of room remain.
static inline void net_put_bits(BitWriter* w, u64 v, u32 n) {
  if (__builtin_expect(!w->overflow && w->capacity - w->length >= 8 && w->bit_count + n <= 64, 1)) {
    w->bit_buffer |= v << w->bit_count;
    w->bit_count += n;
    memcpy(w->buffer + w->length, &w->bit_buffer, 8);  // little-endian
    u32 whole = w->bit_count / 8;
    w->length += whole;
    w->bit_buffer = whole == 8 ? 0 : w->bit_buffer >> (8 * whole);
    w->bit_count &= 7;
    return;
  }
  bit_writer_write_u64(w, v, n);
}

// net_v1_write through net_put_bits.
static inline void net_put_v1(BitWriter* w, u32 v) {
  const NetV1Class& k = NET_V1[net_v1_class(v)];
  net_put_bits(w, (u64)k.prefix | (u64)(v - k.base) << k.prefix_bits, k.prefix_bits + k.extra);
}

// net_code_write through net_put_bits.
static inline void net_put_code(BitWriter* w, const NetCodebookClass* e, u32 v) {
  if (e && e->counters) net_code_count(e, v);
  if (!e || !e->encoder) {
    net_put_v1(w, v);
  } else if (v < NET_CODE_DIRECT) {
    u32 word = e->encoder[v];
    net_put_bits(w, word >> 8, word & 0xFFu);
  } else {
    u32 c = net_v1_class(v);
    u32 word = e->encoder[344 + c];
    u32 len = word & 0xFFu;
    net_put_bits(w, (u64)(word >> 8) | (u64)(v - NET_V1[c].base) << len, len + NET_V1[c].extra);
  }
}


// Appends the first n bits of `from` (low bit first; 8 bytes past the n bits must be readable):
// whole words while 16 bytes of room remain, the rest through net_put_bits.
static inline void net_put_stream(BitWriter* w, const u8* from, u32 n) {
  while (n >= 64 && !w->overflow && w->capacity - w->length >= 16 && w->bit_count < 64) {
    u64 v;
    memcpy(&v, from, 8);
    u64 word = w->bit_buffer | v << w->bit_count;
    memcpy(w->buffer + w->length, &word, 8);  // little-endian
    w->length += 8;
    w->bit_buffer = w->bit_count ? v >> (64 - w->bit_count) : 0;
    from += 8;
    n -= 64;
  }
  for (; n >= 56; n -= 56, from += 7) {
    u64 v;
    memcpy(&v, from, 8);
    net_put_bits(w, v & (~0ull >> 8), 56);
  }
  if (n) {
    u64 v;
    memcpy(&v, from, 8);
    net_put_bits(w, v & (~0ull >> (64 - n)), n);
  }
}

// A register of bits stored into a byte area a whole 64-bit word at a time: it holds the bits not
// yet stored (fewer than 64; the bits above them are zero), and a word is stored once all 64 of
// its bits are known.
struct NetWordBits {
  u8* out;  // where the register's first bit goes (a byte boundary)
  u64 acc;
  u32 n;
};

// Adds the low `n` bits of v (v below 2^n, n at most 64).
static inline void net_word_put(NetWordBits* p, u64 v, u32 n) {
  p->acc |= v << p->n;
  u32 t = p->n + n;
  if (t >= 64) {
    memcpy(p->out, &p->acc, 8);  // little-endian
    p->out += 8;
    p->acc = p->n ? v >> (64 - p->n) : 0;
    t -= 64;
  }
  p->n = t;
}
