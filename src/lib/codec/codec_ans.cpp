// rANS coding of signed 16-bit values. This file is the one definition of the stream: the asset
// importer writes it into cooked meshes and the mesh loader reads it back.
#include "lib/codec/codec_ans.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

// Lower bound of the coder state is ANS_STATE_FACTOR × T; renormalisation moves whole bytes, so
// the state stays below 256 × ANS_STATE_FACTOR × T.
static constexpr u64 ANS_STATE_FACTOR = 4;
static constexpr u64 ANS_STATE_LIMIT_FACTOR = 256 * ANS_STATE_FACTOR;  // 1024
static_assert((ANS_STATE_LIMIT_FACTOR << ANS_MAX_TABLE_LOG) <= ((u64)1 << 32), "the encoder state fits 32 bits");
// Buckets of the slot index used from table log 14 on.
static constexpr u32 ANS_INDEX_BITS = 12;
static constexpr u32 ANS_INDEX_BUCKETS = 1u << ANS_INDEX_BITS;
static constexpr u32 ANS_DIRECT_MAX_LOG = 13;
static constexpr u32 ANS_ZERO_RUN_MAX = 64;

static inline void* ans_alloc(const Allocator* a, u64 size, i32 zero) { return a->alloc(a->ctx, size, 16, zero); }

static inline u64 ans_put_varint(u8* out, u64 v) {
  u64 n = 0;
  while (v >= 0x80) {
    out[n++] = (u8)(v | 0x80);
    v >>= 7;
  }
  out[n++] = (u8)v;
  return n;
}

// ---- Encoder ----------------------------------------------------------------------------------

u64 ans_encode_i16(const i16* values, u64 count, u8* out, const Allocator* allocator) {
  if (count == 0) return 0;
  // 1. Zigzag symbols and the largest one.
  u16* sym = (u16*)ans_alloc(allocator, sizeof(u16) * count, 0);
  u32 umax = 0;
  for (u64 i = 0; i < count; i++) {
    i32 v = values[i];
    u32 u = v >= 0 ? (u32)(2 * v) : (u32)(-2 * v - 1);
    sym[i] = (u16)u;
    umax = u > umax ? u : umax;
  }
  const u32 S = umax + 1;
  // 2. Table log from the bit length of S.
  u32 bitlen = 32 - (u32)__builtin_clz(S);
  u32 n = 3 * bitlen / 2;
  n = n < ANS_MIN_TABLE_LOG ? ANS_MIN_TABLE_LOG : n > ANS_MAX_TABLE_LOG ? ANS_MAX_TABLE_LOG : n;
  const u64 T = (u64)1 << n;
  // 3. Occurrences.
  u64* counts = (u64*)ans_alloc(allocator, sizeof(u64) * S, 1);
  u32* freq = (u32*)ans_alloc(allocator, sizeof(u32) * S, 1);
  u64* start = (u64*)ans_alloc(allocator, sizeof(u64) * (S + 1), 1);
  for (u64 i = 0; i < count; i++) counts[sym[i]]++;
  // 4. Normalise to T.
  u64 sum = 0;
  for (u32 s = 0; s < S; s++) {
    if (!counts[s]) continue;
    u64 f = (u64)((double)counts[s] / (double)count * (double)T + 0.5);
    freq[s] = f ? (u32)f : 1;
    sum += freq[s];
  }
  // 5. Correct the sum on the largest frequency, or spread the excess from the top symbol down.
  if (sum != T) {
    u32 m = 0;
    for (u32 s = 1; s < S; s++)
      if (freq[s] > freq[m]) m = s;
    if (sum < T) {
      freq[m] += (u32)(T - sum);
    } else if (sum - T < freq[m]) {
      freq[m] -= (u32)(sum - T);
    } else {
      u64 excess = sum - T;
      for (u32 s = S; s-- > 0 && excess;) {
        if (freq[s] <= 1) continue;
        u64 take = freq[s] - 1 < excess ? freq[s] - 1 : excess;
        freq[s] -= (u32)take;
        excess -= take;
      }
    }
  }
  // 6. Cumulative starts.
  start[0] = 0;
  for (u32 s = 0; s < S; s++) start[s + 1] = start[s] + freq[s];
  // 7. Header and frequency table.
  u64 o = 0;
  out[o++] = (u8)n;
  o += ans_put_varint(out + o, S);
  for (u32 s = 0; s < S;) {
    u32 f = freq[s];
    if (f == 0) {
      u32 run = 1;
      while (run < ANS_ZERO_RUN_MAX && s + run < S && freq[s + run] == 0) run++;
      out[o++] = (u8)((run - 1) << 2 | 3);
      s += run;
      continue;
    }
    u32 extra = f < 64 ? 0 : f < 16384 ? 1 : 2;
    out[o++] = (u8)((f & 63) << 2 | extra);
    if (extra >= 1) out[o++] = (u8)(f >> 6);
    if (extra >= 2) out[o++] = (u8)(f >> 14);
    s++;
  }
  // 8. Encode from the last value to the first.
  u8* stream = (u8*)ans_alloc(allocator, 4 * count + 256, 0);
  u64 m_len = 0;
  const u64 L = ANS_STATE_FACTOR * T;
  u64 x = L;
  for (u64 i = count; i-- > 0;) {
    u32 s = sym[i];
    u64 f = freq[s];
    while (x >= f * ANS_STATE_LIMIT_FACTOR) {
      stream[m_len++] = (u8)x;
      x >>= 8;
    }
    // After renormalisation x < f × ANS_STATE_LIMIT_FACTOR <= 2^30: a 32-bit division is exact
    // and several times cheaper than a 64-bit one.
    const u32 x32 = (u32)x, f32v = (u32)f;
    x = (u64)(x32 / f32v) * T + (x32 % f32v) + start[s];
  }
  // 9. Final state with its size tag.
  u64 t = x - L;
  if (t < 64) {
    stream[m_len++] = (u8)t;
  } else if (t < 16384) {
    stream[m_len++] = (u8)t;
    stream[m_len++] = (u8)(0x40 | t >> 8);
  } else if (t < 4194304) {
    stream[m_len++] = (u8)t;
    stream[m_len++] = (u8)(t >> 8);
    stream[m_len++] = (u8)(0x80 | t >> 16);
  } else {
    stream[m_len++] = (u8)t;
    stream[m_len++] = (u8)(t >> 8);
    stream[m_len++] = (u8)(t >> 16);
    stream[m_len++] = (u8)(0xC0 | t >> 24);
  }
  // 10. Stream length and the coded bytes.
  o += ans_put_varint(out + o, m_len);
  memcpy(out + o, stream, m_len);
  return o + m_len;
}

// ---- Decoder ----------------------------------------------------------------------------------

struct AnsCursor {
  const u8* data;
  u64 length;
  u64 pos;
};

static bool ans_get_varint(AnsCursor* c, u64* out) {
  u64 v = 0;
  for (u32 i = 0; i < ANS_MAX_VARINT_BYTES; i++) {
    if (c->pos >= c->length) return false;
    u8 b = c->data[c->pos++];
    v |= (u64)(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// One frequency table entry: a run of zeros (*run > 0) or one frequency (*run = 0).
static bool ans_get_entry(AnsCursor* c, u32* run, u32* f) {
  if (c->pos >= c->length) return false;
  u8 e = c->data[c->pos++];
  if ((e & 3) == 3) {
    *run = (e >> 2) + 1u;
    *f = 0;
    return true;
  }
  u32 extra = e & 3, v = e >> 2;
  if (c->length - c->pos < extra) return false;
  if (extra >= 1) v |= (u32)c->data[c->pos++] << 6;
  if (extra >= 2) v |= (u32)c->data[c->pos++] << 14;
  *run = 0;
  *f = v;
  return true;
}

// Walks the frequency table once: checks it and counts the symbols with a non-zero frequency.
static bool ans_check_table(AnsCursor* c, u32 S, u64 T, u32* out_nonzero) {
  u64 sum = 0;
  u32 nonzero = 0;
  for (u32 s = 0; s < S;) {
    u32 run, f;
    if (!ans_get_entry(c, &run, &f)) return false;
    if (run) {
      if (run > S - s) return false;
      s += run;
      continue;
    }
    if (f > T - sum) return false;
    sum += f;
    nonzero += f != 0;
    s++;
  }
  if (sum != T) return false;
  *out_nonzero = nonzero;
  return true;
}

struct AnsListEntry {
  u32 start;
  u32 freq;
  u32 symbol;
};

static inline i16 ans_unzigzag(u32 u) { return (i16)(u16)((u >> 1) ^ (0u - (u & 1))); }

bool ans_decode_i16(const u8* data, u64 length, i16* out, u64 count, const Allocator* allocator) {
  if (!data || length == 0) return false;
  AnsCursor c = {data, length, 0};
  const u32 n = data[c.pos++];
  if (n < ANS_MIN_TABLE_LOG || n > ANS_MAX_TABLE_LOG) return false;
  const u64 T = (u64)1 << n, L = ANS_STATE_FACTOR * T;
  u64 S64;
  if (!ans_get_varint(&c, &S64) || S64 == 0 || S64 > ANS_MAX_SYMBOLS) return false;
  const u32 S = (u32)S64;
  const u64 table_pos = c.pos;
  u32 nonzero;
  if (!ans_check_table(&c, S, T, &nonzero)) return false;
  u64 M;
  if (!ans_get_varint(&c, &M) || M == 0 || M > length - c.pos) return false;
  const u8* stream = data + c.pos;
  const u8 last = stream[M - 1];
  const u32 state_bytes = (last >> 6) + 1u;
  if (state_bytes > M) return false;
  u64 t = last & 0x3F;
  for (u32 i = state_bytes - 1; i-- > 0;) t = t << 8 | stream[M - state_bytes + i];
  u64 x = t + L;
  if (x >= ANS_STATE_LIMIT_FACTOR * T) return false;

  // Tables: refuse before allocating when the allocator reports too little room.
  const bool direct = n <= ANS_DIRECT_MAX_LOG;
  u64 need = direct ? 8 * (u64)S + 2 * T : 12 * (u64)nonzero + 2 * (ANS_INDEX_BUCKETS + 1);
  need += 64;
  if (allocator->size_remaining && allocator->size_remaining(allocator->ctx) < need) return false;

  AnsCursor tc = {data, length, table_pos};
  const u8* read_floor = stream;
  const u8* rp = stream + M - state_bytes;
  if (direct) {
    u32* fs = (u32*)ans_alloc(allocator, 8 * (u64)S, 0);  // (frequency, start) per symbol
    u16* slots = (u16*)ans_alloc(allocator, 2 * T, 0);
    u32 pos = 0;
    for (u32 s = 0; s < S;) {
      u32 run, f;
      ans_get_entry(&tc, &run, &f);
      if (run) {
        for (u32 k = 0; k < run; k++, s++) fs[2 * s] = fs[2 * s + 1] = 0;
        continue;
      }
      fs[2 * s] = f;
      fs[2 * s + 1] = pos;
      for (u32 k = 0; k < f; k++) slots[pos + k] = (u16)s;
      pos += f;
      s++;
    }
    const u64 mask = T - 1;
    for (u64 i = 0; i < count; i++) {
      while (x < L && rp > read_floor) x = x << 8 | *--rp;
      u32 slot = (u32)(x & mask);
      u32 s = slots[slot];
      out[i] = ans_unzigzag(s);
      x = (x >> n) * fs[2 * s] + slot - fs[2 * s + 1];
    }
    return true;
  }

  AnsListEntry* list = (AnsListEntry*)ans_alloc(allocator, sizeof(AnsListEntry) * (u64)nonzero, 0);
  u16* index = (u16*)ans_alloc(allocator, 2 * (ANS_INDEX_BUCKETS + 1), 0);
  u32 entries = 0, pos = 0;
  for (u32 s = 0; s < S;) {
    u32 run, f;
    ans_get_entry(&tc, &run, &f);
    if (run) {
      s += run;
      continue;
    }
    if (f) list[entries++] = AnsListEntry{pos, f, s};
    pos += f;
    s++;
  }
  const u32 shift = n - ANS_INDEX_BITS;
  u32 j = 0;
  for (u32 b = 0; b < ANS_INDEX_BUCKETS; b++) {
    u32 first_slot = b << shift;
    while (list[j].start + list[j].freq <= first_slot) j++;
    index[b] = (u16)j;
  }
  index[ANS_INDEX_BUCKETS] = (u16)(entries - 1);
  const u64 mask = T - 1;
  for (u64 i = 0; i < count; i++) {
    while (x < L && rp > read_floor) x = x << 8 | *--rp;
    u32 slot = (u32)(x & mask);
    u32 b = slot >> shift;
    u32 lo = index[b], hi = index[b + 1];
    while (lo < hi) {  // first entry whose end passes the slot
      u32 mid = (lo + hi) / 2;
      if (list[mid].start + list[mid].freq > slot) hi = mid;
      else lo = mid + 1;
    }
    const AnsListEntry* e = &list[lo];
    out[i] = ans_unzigzag(e->symbol);
    x = (x >> n) * e->freq + slot - e->start;
  }
  return true;
}

bool ans_decode_i16_scratch(const u8* data, u64 length, i16* out, u64 count, const Allocator* allocator) {
  if (count == 0) return true;
  Arena* arena = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  bool ok = ans_decode_i16(data, length, out, count, &scratch);
  temp_scope_end(&scope);
  if (!ok) memset(out, 0, sizeof(i16) * count);
  return ok;
}
