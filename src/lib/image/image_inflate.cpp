// DEFLATE decoding (RFC 1951) into one flat output buffer, and Adler-32 (RFC 1950).
//
// Decode tables hold 32-bit entries: payload << 16 | kind << 8 | extra bits << 4 | code length.
// Literal/length codes use up to 11 primary bits, offset codes 8, the precode 7; longer codes
// sit in subtables reached through a pointer entry (its length field is the primary bit count,
// its extra field the subtable's bits, its payload the subtable's start).
#include <immintrin.h>
#include <string.h>

#include "lib/image/image_level.h"

// The state record. The code-length scratch shares memory with the literal/length table (built
// last) and the precode table with the offset table (built after the lengths are read).
struct InflateState {
  u32 litlen_bits;    // primary bits of the current literal/length table
  u32 static_loaded;  // the fixed-code tables are in place
  u32 reserved[2];
  union {
    u32 litlen[2342];
    u8 lengths[288 + 32];
  };
  union {
    u32 offset[402];
    u32 precode[128];
  };
  u16 sorted[288];
  u16 counts[16];
  u16 offsets[16];
};
static_assert(sizeof(InflateState) <= INFLATE_STATE_SIZE, "inflate state size");

QX_IMG_NS_BEGIN

namespace {

enum : u32 { KIND_LIT = 0, KIND_LEN = 1, KIND_EOB = 2, KIND_SUB = 3, KIND_BAD = 4 };

static const u16 length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const u16 dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const u8 dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const u8 precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

static inline u32 make_entry(u32 payload, u32 kind, u32 extra, u32 len) {
  return payload << 16 | kind << 8 | extra << 4 | len;
}

enum TableKind : u32 { TABLE_LITLEN, TABLE_OFFSET, TABLE_PRECODE };

static inline u32 symbol_entry(TableKind kind, u32 sym, u32 len) {
  if (kind == TABLE_PRECODE) return make_entry(sym, KIND_LIT, 0, len);
  if (kind == TABLE_OFFSET) {
    if (sym >= 30) return make_entry(0, KIND_BAD, 0, len);
    return make_entry(dist_base[sym], KIND_LEN, dist_extra[sym], len);
  }
  if (sym < 256) return make_entry(sym, KIND_LIT, 0, len);
  if (sym == 256) return make_entry(0, KIND_EOB, 0, len);
  if (sym >= 286) return make_entry(0, KIND_BAD, 0, len);
  return make_entry(length_base[sym - 257], KIND_LEN, length_extra[sym - 257], len);
}

static inline u32 reverse_bits(u32 code, u32 len) {
  u32 r = 0;
  for (u32 i = 0; i < len; i++) r |= ((code >> i) & 1) << (len - 1 - i);
  return r;
}

// Builds a decode table from code lengths; false for an over-subscribed code or an incomplete
// one other than the empty code and a single length-1 code. *primary_out gets the primary bits.
static bool build_table(InflateState* s, u32* table, const u8* lens, u32 nsym, u32 primary_max, TableKind kind,
                        u32* primary_out) {
  u16* count = s->counts;
  u16* offs = s->offsets;
  memset(count, 0, sizeof(s->counts));
  for (u32 i = 0; i < nsym; i++) count[lens[i]]++;
  count[0] = 0;
  u32 maxlen = 0;
  for (u32 l = 1; l < 16; l++)
    if (count[l]) maxlen = l;
  i32 left = 1;
  u32 total = 0;
  for (u32 l = 1; l < 16; l++) {
    left <<= 1;
    left -= count[l];
    total += count[l];
    if (left < 0) return false;
  }
  u32 primary = kind == TABLE_LITLEN ? (maxlen < primary_max ? maxlen : primary_max) : primary_max;
  if (primary == 0) primary = 1;
  *primary_out = primary;
  u32 size = 1u << primary;
  if (left > 0) {
    // Incomplete: only the empty code and one code of length 1 are accepted; every bit pattern
    // then decodes as that symbol (the first symbol for the empty code).
    if (total == 0) {
      u32 e = symbol_entry(kind, 0, 1);
      for (u32 i = 0; i < size; i++) table[i] = e;
      return true;
    }
    if (total == 1 && count[1] == 1) {
      u32 sym = 0;
      while (lens[sym] != 1) sym++;
      u32 e = symbol_entry(kind, sym, 1);
      for (u32 i = 0; i < size; i++) table[i] = e;
      return true;
    }
    return false;
  }
  // Sort the symbols by length, then by symbol.
  offs[1] = 0;
  for (u32 l = 1; l < 15; l++) offs[l + 1] = (u16)(offs[l] + count[l]);
  for (u32 i = 0; i < nsym; i++)
    if (lens[i]) s->sorted[offs[lens[i]]++] = (u16)i;
  u32 code = 0, index = 0, next_sub = size;
  u32 prefix = 0xffffffffu, sub_start = 0, sub_bits = 0;
  for (u32 len = 1; len <= maxlen; len++) {
    u32 n = count[len];
    for (u32 k = 0; k < n; k++, code++) {
      u32 sym = s->sorted[index++];
      u32 rev = reverse_bits(code, len);
      if (len <= primary) {
        u32 e = symbol_entry(kind, sym, len);
        for (u32 i = rev; i < size; i += 1u << len) table[i] = e;
      } else {
        u32 p = rev & (size - 1);
        if (p != prefix) {
          // A new subtable: as many bits as the remaining codes under this prefix need.
          prefix = p;
          u32 curr = len - primary;
          i32 room = 1 << curr;
          room -= (i32)(count[len] - k);
          if (room > 0) {
            while (curr + primary < maxlen) {
              curr++;
              room <<= 1;
              room -= count[curr + primary];
              if (room <= 0) break;
            }
          }
          sub_bits = curr;
          sub_start = next_sub;
          next_sub += 1u << curr;
          table[p] = make_entry(sub_start, KIND_SUB, sub_bits, primary);
        }
        u32 e = symbol_entry(kind, sym, len - primary);
        for (u32 i = rev >> primary; i < (1u << sub_bits); i += 1u << (len - primary)) table[sub_start + i] = e;
      }
    }
    code <<= 1;
  }
  return true;
}

// Where one inflate_raw call stands: the input and its bit reader, and the output.
struct InflateCursor {
  const u8* in_start;
  const u8* in;
  const u8* in_end;
  u64 input_size;
  u8* out_start;
  u8* out;
  u8* out_end;
  u64 bitbuf;
  u32 bitcount;
  u32 overread;
};

// The bit reader, on locals named bitbuf, bitcount, in, in_end and overread; a read more than
// 8 bytes past the input's end jumps to the caller's `bad` label.
#define REFILL_CAREFUL()                                  \
  do {                                                    \
    while (bitcount <= 56) {                              \
      if (in < in_end) bitbuf |= (u64)*in++ << bitcount; \
      else overread++;                                    \
      bitcount += 8;                                      \
    }                                                     \
    if (overread > 8) goto bad;                           \
  } while (0)
#define NEED(n)                                \
  do {                                         \
    if (bitcount < (u32)(n)) REFILL_CAREFUL(); \
  } while (0)
#define BITS(n) ((u32)(bitbuf & ((1ull << (n)) - 1)))
#define CONSUME(n)   \
  do {               \
    bitbuf >>= (n);  \
    bitcount -= (n); \
  } while (0)
// The cursor's reader as those locals (references, written through).
#define READER_OF(c)               \
  u64& bitbuf = (c)->bitbuf;       \
  u32& bitcount = (c)->bitcount;   \
  u32& overread = (c)->overread;   \
  const u8*& in = (c)->in;         \
  const u8* const in_end = (c)->in_end

// Reads a block header: whether it is the last block, and its type.
static inline bool inflate_block_header(InflateCursor* c, u32* final_block, u32* type) {
  READER_OF(c);
  NEED(3);
  *final_block = BITS(1);
  *type = (u32)(bitbuf >> 1) & 3;
  CONSUME(3);
  return true;
bad:
  return false;
}

// Copies a stored block through and leaves the reader empty at the byte after it.
static inline InflateResult inflate_stored_block(InflateCursor* c) {
  READER_OF(c);
  (void)in_end;
  // Back to a byte position in the input.
  CONSUME(bitcount & 7);
  const u8* in_start = c->in_start;
  const u64 input_size = c->input_size;
  u64 pos = (u64)(in - in_start) + overread - (bitcount >> 3);
  if (pos > input_size || input_size - pos < 4) return INFLATE_BAD_DATA;
  u32 len = (u32)in_start[pos] | (u32)in_start[pos + 1] << 8;
  u32 nlen = (u32)in_start[pos + 2] | (u32)in_start[pos + 3] << 8;
  if ((len ^ 0xffffu) != nlen) return INFLATE_BAD_DATA;
  pos += 4;
  if ((u64)(c->out_end - c->out) < len) return INFLATE_NO_SPACE;
  if (input_size - pos < len) return INFLATE_BAD_DATA;
  if (len) memcpy(c->out, in_start + pos, len);
  c->out += len;
  pos += len;
  in = in_start + pos;
  bitbuf = 0;
  bitcount = 0;
  overread = 0;
  return INFLATE_OK;
}

// Builds the fixed-code tables unless the previous block left them in place.
static inline bool inflate_fixed_tables(InflateState* s) {
  if (s->static_loaded) return true;
  u8 lit_lens[288], dist_lens[32];
  for (u32 i = 0; i < 144; i++) lit_lens[i] = 8;
  for (u32 i = 144; i < 256; i++) lit_lens[i] = 9;
  for (u32 i = 256; i < 280; i++) lit_lens[i] = 7;
  for (u32 i = 280; i < 288; i++) lit_lens[i] = 8;
  for (u32 i = 0; i < 32; i++) dist_lens[i] = 5;
  u32 pb;
  if (!build_table(s, s->offset, dist_lens, 32, 8, TABLE_OFFSET, &pb)) return false;
  if (!build_table(s, s->litlen, lit_lens, 288, 11, TABLE_LITLEN, &s->litlen_bits)) return false;
  s->static_loaded = 1;
  return true;
}

// Reads a dynamic block's code lengths (through the precode) and builds its tables.
static inline bool inflate_dynamic_tables(InflateState* s, InflateCursor* c) {
  READER_OF(c);
  s->static_loaded = 0;
  NEED(14);
  {
    u32 hlit = BITS(5) + 257;
    CONSUME(5);
    u32 hdist = BITS(5) + 1;
    CONSUME(5);
    u32 hclen = BITS(4) + 4;
    CONSUME(4);
    u8 pre_lens[19] = {};
    for (u32 i = 0; i < hclen; i++) {
      NEED(3);
      pre_lens[precode_order[i]] = (u8)BITS(3);
      CONSUME(3);
    }
    u32 pb;
    if (!build_table(s, s->precode, pre_lens, 19, 7, TABLE_PRECODE, &pb)) goto bad;
    u8* l = s->lengths;
    u32 total = hlit + hdist;
    u32 i = 0;
    while (i < total) {
      NEED(7 + 7);
      u32 e = s->precode[BITS(7)];
      CONSUME(e & 15);
      u32 sym = e >> 16;
      if (sym < 16) {
        l[i++] = (u8)sym;
        continue;
      }
      u32 rep;
      u8 value = 0;
      if (sym == 16) {
        if (i == 0) goto bad;
        value = l[i - 1];
        rep = 3 + BITS(2);
        CONSUME(2);
      } else if (sym == 17) {
        rep = 3 + BITS(3);
        CONSUME(3);
      } else {
        rep = 11 + BITS(7);
        CONSUME(7);
      }
      if (rep > total - i) goto bad;
      memset(l + i, value, rep);
      i += rep;
    }
    u8 all[320];
    memcpy(all, l, total);
    // Offset lengths first: the literal/length table overwrites the lengths scratch.
    if (!build_table(s, s->offset, all + hlit, hdist, 8, TABLE_OFFSET, &pb)) goto bad;
    if (!build_table(s, s->litlen, all, hlit, 11, TABLE_LITLEN, &s->litlen_bits)) goto bad;
  }
  return true;
bad:
  return false;
}

// Copies a match inside the fast loop's margin: whole words, up to 15 bytes past its end.
static inline __attribute__((always_inline)) u8* inflate_copy_match_fast(u8* out, u32 dist, u32 length) {
  const u8* src = out - dist;
  u8* end = out + length;
  if (dist >= 16) {
    do {
      _mm_storeu_si128((__m128i*)out, _mm_loadu_si128((const __m128i*)src));
      src += 16;
      out += 16;
    } while (out < end);
  } else if (dist >= 8) {
    do {
      u64 t;
      memcpy(&t, src, 8);
      memcpy(out, &t, 8);
      src += 8;
      out += 8;
    } while (out < end);
  } else if (dist == 1) {
    memset(out, src[0], length);
  } else {
    // Lay down one period of at least 8 bytes, then copy words from that far back.
    u32 step = dist * ((8 + dist - 1) / dist);
    for (u32 k = 0; k < step; k++) out[k] = src[k];
    u8* o = out + step;
    while (o < end) {
      u64 t;
      memcpy(&t, o - step, 8);
      memcpy(o, &t, 8);
      o += 8;
    }
  }
  return end;
}

// Decodes a block's symbols up to its end code: the fast loop while both margins hold, the
// careful loop near the ends. The reader and output live in locals here and go back to the
// cursor on every way out.
static inline InflateResult inflate_block_codes(const InflateState* s, InflateCursor* c) {
  const u8* in = c->in;
  const u8* const in_end = c->in_end;
  u8* const out_start = c->out_start;
  u8* out = c->out;
  u8* const out_end = c->out_end;
  u64 bitbuf = c->bitbuf;
  u32 bitcount = c->bitcount;
  u32 overread = c->overread;
  InflateResult result = INFLATE_OK;
  {
    const u32* litlen = s->litlen;
    const u32* offset = s->offset;
    const u32 lbits = s->litlen_bits;
    const u64 lmask = (1ull << lbits) - 1;
    for (;;) {
      // Fast loop: whole-word refills and unchecked writes inside the margins (a match writes
      // up to 15 bytes past its end in whole words, and a short period up to 14 bytes).
      while (in_end - in >= 8 && out_end - out >= 290) {
        if (bitcount < 56) {
          u64 w;
          memcpy(&w, in, 8);
          bitbuf |= w << bitcount;
          in += (63 - bitcount) >> 3;
          bitcount |= 56;
        }
        u32 e = litlen[bitbuf & lmask];
        if (((e >> 8) & 0xff) == KIND_LIT) {
          CONSUME(e & 15);
          *out++ = (u8)(e >> 16);
          e = litlen[bitbuf & lmask];
          if (((e >> 8) & 0xff) != KIND_LIT) continue;
          CONSUME(e & 15);
          *out++ = (u8)(e >> 16);
          e = litlen[bitbuf & lmask];
          if (((e >> 8) & 0xff) != KIND_LIT) continue;
          CONSUME(e & 15);
          *out++ = (u8)(e >> 16);
          continue;
        }
        if (((e >> 8) & 0xff) == KIND_SUB) {
          CONSUME(e & 15);
          e = litlen[(e >> 16) + BITS((e >> 4) & 15)];
        }
        CONSUME(e & 15);
        u32 kind = (e >> 8) & 0xff;
        if (kind == KIND_LIT) {
          *out++ = (u8)(e >> 16);
          continue;
        }
        if (kind == KIND_EOB) goto block_done;
        if (kind != KIND_LEN) goto bad;
        u32 extra = (e >> 4) & 15;
        u32 length = (e >> 16) + BITS(extra);
        CONSUME(extra);
        u32 d = offset[BITS(8)];
        if (((d >> 8) & 0xff) == KIND_SUB) {
          CONSUME(d & 15);
          d = offset[(d >> 16) + BITS((d >> 4) & 15)];
        }
        CONSUME(d & 15);
        if (((d >> 8) & 0xff) != KIND_LEN) goto bad;
        extra = (d >> 4) & 15;
        u32 dist = (d >> 16) + BITS(extra);
        CONSUME(extra);
        if (dist > (u64)(out - out_start)) goto bad;
        out = inflate_copy_match_fast(out, dist, length);
      }
      // Careful loop: one symbol at a time with every check.
      if (bitcount < 63) bitbuf &= (1ull << bitcount) - 1;
      REFILL_CAREFUL();
      u32 e = litlen[bitbuf & lmask];
      if (((e >> 8) & 0xff) == KIND_SUB) {
        CONSUME(e & 15);
        e = litlen[(e >> 16) + BITS((e >> 4) & 15)];
      }
      CONSUME(e & 15);
      u32 kind = (e >> 8) & 0xff;
      if (kind == KIND_LIT) {
        if (out >= out_end) goto no_space;
        *out++ = (u8)(e >> 16);
        continue;
      }
      if (kind == KIND_EOB) goto block_done;
      if (kind != KIND_LEN) goto bad;
      u32 extra = (e >> 4) & 15;
      u32 length = (e >> 16) + BITS(extra);
      CONSUME(extra);
      u32 d = offset[BITS(8)];
      if (((d >> 8) & 0xff) == KIND_SUB) {
        CONSUME(d & 15);
        d = offset[(d >> 16) + BITS((d >> 4) & 15)];
      }
      CONSUME(d & 15);
      if (((d >> 8) & 0xff) != KIND_LEN) goto bad;
      extra = (d >> 4) & 15;
      u32 dist = (d >> 16) + BITS(extra);
      CONSUME(extra);
      if (dist > (u64)(out - out_start)) goto bad;
      if ((u64)(out_end - out) < length) goto no_space;
      const u8* src = out - dist;
      for (u32 k = 0; k < length; k++) out[k] = src[k];
      out += length;
    }
  block_done:;
    if (bitcount < 63) bitbuf &= (1ull << bitcount) - 1;
    if (overread > 8) goto bad;
  }
  goto done;
no_space:
  result = INFLATE_NO_SPACE;
  goto done;
bad:
  result = INFLATE_BAD_DATA;
done:
  c->in = in;
  c->out = out;
  c->bitbuf = bitbuf;
  c->bitcount = bitcount;
  c->overread = overread;
  return result;
}

#undef READER_OF
#undef REFILL_CAREFUL
#undef NEED
#undef BITS
#undef CONSUME

// Reads the block's code tables: none for a stored block (copied through at once), the fixed
// ones or the block's own.
static inline InflateResult inflate_block_tables(InflateState* s, InflateCursor* c, u32 type, bool* stored) {
  *stored = false;
  if (type == 0) {
    *stored = true;
    return inflate_stored_block(c);
  }
  if (type == 3) return INFLATE_BAD_DATA;
  if (type == 1) return inflate_fixed_tables(s) ? INFLATE_OK : INFLATE_BAD_DATA;
  return inflate_dynamic_tables(s, c) ? INFLATE_OK : INFLATE_BAD_DATA;
}

}  // namespace

InflateResult inflate_raw(InflateState* s, const void* input, u64 input_size, void* output, u64 capacity,
                          u64* consumed, u64* produced) {
  InflateCursor c;
  c.in_start = (const u8*)input;
  c.in = c.in_start;
  c.in_end = c.in_start + input_size;
  c.input_size = input_size;
  c.out_start = (u8*)output;
  c.out = c.out_start;
  c.out_end = c.out_start + capacity;
  c.bitbuf = 0;
  c.bitcount = 0;
  c.overread = 0;
  InflateResult result = INFLATE_OK;
  u32 final_block = 0;
  do {
    u32 type;
    if (!inflate_block_header(&c, &final_block, &type)) {
      result = INFLATE_BAD_DATA;
      break;
    }
    bool stored;
    result = inflate_block_tables(s, &c, type, &stored);
    if (result != INFLATE_OK || stored) continue;
    result = inflate_block_codes(s, &c);
  } while (result == INFLATE_OK && !final_block);

  if (result == INFLATE_OK) {
    u64 used = (u64)(c.in - c.in_start) + c.overread - (c.bitcount >> 3);
    if (used <= input_size) {
      if (consumed) *consumed = used;
      if (produced) *produced = (u64)(c.out - c.out_start);
      else if (c.out != c.out_end) return INFLATE_SHORT_OUTPUT;
      return INFLATE_OK;
    }
    result = INFLATE_BAD_DATA;
  }
  if (produced) *produced = (u64)(c.out - c.out_start);
  return result;
}

u32 adler32(u32 previous, const void* data, u64 size) {
  const u32 MOD = 65521;
  const u8* p = (const u8*)data;
  u32 a = previous & 0xffff, b = previous >> 16;
  if (size > 65536) {
    while (((uintptr_t)p & 15) && size) {
      a += *p++;
      b += a;
      size--;
    }
    a %= MOD;
    b %= MOD;
  }
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i w_hi = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w_lo = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  while (size) {
    u64 piece = size < 4096 ? size : 4096;
    size -= piece;
    u64 blocks = piece / 32;
    if (blocks) {
      // Per 32-byte step: b += 32 a + the weighted sum; a += the plain sum.
      __m128i va = _mm_setzero_si128(), vb = _mm_setzero_si128(), vprev = _mm_setzero_si128();
      for (u64 k = 0; k < blocks; k++) {
        __m128i x0 = _mm_loadu_si128((const __m128i*)p);
        __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 16));
        vprev = _mm_add_epi32(vprev, va);
        va = _mm_add_epi32(va, _mm_add_epi32(_mm_sad_epu8(x0, zero), _mm_sad_epu8(x1, zero)));
        __m128i m0 = _mm_madd_epi16(_mm_maddubs_epi16(x0, w_hi), ones);
        __m128i m1 = _mm_madd_epi16(_mm_maddubs_epi16(x1, w_lo), ones);
        vb = _mm_add_epi32(vb, _mm_add_epi32(m0, m1));
        p += 32;
      }
      vb = _mm_add_epi32(vb, _mm_slli_epi32(vprev, 5));
      u32 sum_a = (u32)_mm_cvtsi128_si32(va) + (u32)_mm_extract_epi32(va, 2);
      __m128i t = _mm_add_epi32(vb, _mm_shuffle_epi32(vb, 0x4e));
      t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
      b += a * 32 * (u32)blocks + (u32)_mm_cvtsi128_si32(t);
      a += sum_a;
      piece -= blocks * 32;
    }
    while (piece >= 4) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
      p += 4;
      piece -= 4;
    }
    while (piece--) {
      a += *p++;
      b += a;
    }
    a %= MOD;
    b %= MOD;
  }
  return b << 16 | a;
}

QX_IMG_NS_END
