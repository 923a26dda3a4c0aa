// PNG writer: 8-bit RGBA in one zlib stream. Level 1 writes one dynamic-Huffman DEFLATE block
// whose only back-references are runs of zero bytes (distance 1); its literal/length code has a
// fixed shape: literals 16-239 take an 8-bit prefix per high nibble and their low nibble, so rows
// are coded by nibble lookups; it is built from a histogram of a band of rows. Levels 2 to 5 find
// matches with hash chains over a 32 KiB window (longer chains and lazy matching at the higher
// levels) and code them in dynamic-Huffman blocks, each with codes of its own symbols.
#include <immintrin.h>
#include <string.h>

#include "lib/codec/codec_checksum.h"
#include "lib/image/image_level.h"

QX_IMG_NS_BEGIN

namespace {

static const u16 len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

static const u8 prior_low[16] = {113, 54, 28, 18, 12, 9, 7, 6, 5, 4, 3, 3, 2, 2, 2, 2};
static const u8 prior_high[16] = {2, 2, 2, 2, 2, 3, 3, 4, 5, 6, 7, 9, 12, 18, 29, 54};
static const u8 default_low[16] = {2, 3, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8};
static const u8 default_high[16] = {8, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 5, 5, 4, 3};

static inline u32 reverse_bits(u32 code, u32 len) {
  u32 r = 0;
  for (u32 i = 0; i < len; i++) r |= ((code >> i) & 1) << (len - 1 - i);
  return r;
}

// The length symbol (257..285) of a match length 3..258.
static inline u32 length_symbol(u32 len) {
  u32 s = 0;
  while (s < 28 && len_base[s + 1] <= len) s++;
  return 257 + s;
}

// Bit writer: least significant bit first; whole bytes go out as they complete.
struct BitWriter {
  u8* out;
  u64 pos;
  u64 buf;
  u32 count;
};

static inline void bw_put(BitWriter* w, u64 bits, u32 n) {
  w->buf |= bits << w->count;
  w->count += n;
  if (w->count >= 32) {
    u32 lo = (u32)w->buf;
    memcpy(w->out + w->pos, &lo, 4);
    w->pos += 4;
    w->buf >>= 32;
    w->count -= 32;
  }
}

static inline void bw_flush_bytes(BitWriter* w) {
  while (w->count >= 8) {
    w->out[w->pos++] = (u8)w->buf;
    w->buf >>= 8;
    w->count -= 8;
  }
}

static inline void bw_align(BitWriter* w) {
  bw_flush_bytes(w);
  if (w->count) {
    w->out[w->pos++] = (u8)w->buf;
    w->buf = 0;
    w->count = 0;
  }
}

}  // namespace

void png_huffman_costs(PngHuffmanTable* t) {
  for (u32 len = 3; len <= 258; len++) {
    u32 sym = length_symbol(len);
    t->match_cost[len] = t->lengths[sym] + len_extra[sym - 257];
  }
  t->approx[0] = (u8)(t->lengths[0] - 1);
  for (u32 k = 1; k <= 14; k++) t->approx[k] = (u8)((t->lengths[k] + t->lengths[256 - k] + 1) / 2);
  t->middle_length = 12;
  t->approx[15] = t->middle_length;
}

void png_huffman_default(PngHuffmanTable* t) {
  for (u32 i = 0; i < 16; i++) {
    t->lengths[i] = default_low[i];
    t->lengths[240 + i] = default_high[i];
  }
  for (u32 i = 16; i < 240; i++) t->lengths[i] = 12;
  for (u32 i = 256; i <= 281; i++) t->lengths[i] = 13;
  for (u32 i = 282; i <= 284; i++) t->lengths[i] = 12;
  t->lengths[285] = 8;
  png_huffman_costs(t);
}

bool huffman_limited_lengths(const u64* weights, u32 count, const u8* min_len, const u8* max_len, u8* out,
                             const Allocator* allocator) {
  u32 m = 0;
  for (u32 i = 0; i < count; i++)
    if (max_len[i] > m) m = max_len[i];
  const u64 units = (u64)1 << m;
  u64 total = 0;
  for (u32 i = 0; i < count; i++) total += weights[i];
  const u64 init = total * m;
  u64* cost = (u64*)allocator->alloc(allocator->ctx, (u64)(count + 1) * (units + 1) * 8, 16, 0);
  if (!cost) return false;
  for (u64 i = 0; i < (u64)(count + 1) * (units + 1); i++) cost[i] = init;
  cost[0] = 0;
  for (u32 j = 0; j < count; j++) {
    const u64* row = cost + (u64)j * (units + 1);
    u64* next = cost + (u64)(j + 1) * (units + 1);
    u32 lo = min_len[j] ? min_len[j] : 1, hi = max_len[j];
    for (u64 u = 0; u <= units; u++) {
      for (u32 l = lo; l <= hi; l++) {
        u64 nu = u + ((u64)1 << (m - l));
        if (nu > units) continue;
        u64 c = row[u] + (u64)l * weights[j];
        if (c < next[nu]) next[nu] = c;
      }
    }
  }
  u64 u = units;
  for (u32 j = count; j > 0; j--) {
    const u64 target = cost[(u64)j * (units + 1) + u];
    const u64* prev = cost + (u64)(j - 1) * (units + 1);
    u32 lo = min_len[j - 1] ? min_len[j - 1] : 1, hi = max_len[j - 1];
    bool found = false;
    for (u32 l = lo; l <= hi; l++) {
      u64 step = (u64)1 << (m - l);
      if (step > u) continue;
      if (prev[u - step] + (u64)l * weights[j - 1] == target) {
        out[j - 1] = (u8)l;
        u -= step;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return u == 0;
}

void png_huffman_codes(PngHuffmanTable* t) {
  u32 count[16] = {}, next[16] = {};
  for (u32 i = 0; i < 286; i++) count[t->lengths[i]]++;
  count[0] = 0;
  u32 code = 0;
  for (u32 l = 1; l < 16; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (u32 i = 0; i < 286; i++) {
    u32 l = t->lengths[i];
    if (l) t->codes[i] = (u16)reverse_bits(next[l]++, l);
  }
  for (u32 k = 0; k < 16; k++) {
    t->wide_low_len[k] = t->lengths[k];
    t->wide_low_code[k] = (u8)t->codes[k];
    t->wide_high_len[k] = t->lengths[240 + k];
    t->wide_high_code[k] = (u8)t->codes[240 + k];
    t->wide_prefix[k] = k >= 1 && k <= 14 ? (u8)(t->codes[16 * k] & 0xff) : 0;
  }
  t->eob_code = t->codes[256];
  for (u32 len = 3; len <= 258; len++) {
    u32 sym = length_symbol(len);
    u32 extra = len - len_base[sym - 257];
    t->match_bits[len] = (u32)t->codes[sym] | extra << t->lengths[sym];
  }
  t->dist_length = 1;
  t->dist_bits = 0;
}

void png_huffman_build(PngHuffmanTable* t, const u64* histogram, const Allocator* allocator) {
  u64 w[286];
  for (u32 i = 0; i < 286; i++) {
    u64 prior = i < 16 ? prior_low[i] : i < 240 ? 1 : i < 256 ? prior_high[i - 240] : 1;
    w[i] = histogram[i] + prior;
  }
  u64 gw[48];
  u8 gmin[48], gmax[48], glen[48];
  for (u32 i = 0; i < 16; i++) {
    gw[i] = w[i], gmin[i] = 1, gmax[i] = 8;
    gw[30 + i] = w[240 + i], gmin[30 + i] = 1, gmax[30 + i] = 8;
  }
  for (u32 g = 0; g < 14; g++) gw[16 + g] = 1, gmin[16 + g] = 8, gmax[16 + g] = 8;
  gw[46] = 1, gmin[46] = 8, gmax[46] = 8;
  gw[47] = w[285], gmin[47] = 1, gmax[47] = 8;
  QX_IMG_NS::huffman_limited_lengths(gw, 48, gmin, gmax, glen, allocator);
  u8 lmin[29], lmax[29], llen[29];
  for (u32 i = 0; i < 29; i++) lmin[i] = 4, lmax[i] = 7;
  QX_IMG_NS::huffman_limited_lengths(w + 256, 29, lmin, lmax, llen, allocator);
  for (u32 i = 0; i < 16; i++) {
    t->lengths[i] = glen[i];
    t->lengths[240 + i] = glen[30 + i];
  }
  for (u32 i = 16; i < 240; i++) t->lengths[i] = (u8)(glen[16 + (i - 16) / 16] + 4);
  for (u32 i = 0; i < 29; i++) t->lengths[256 + i] = (u8)(llen[i] + 8);
  t->lengths[285] = glen[47];
  png_huffman_costs(t);
  png_huffman_codes(t);
}

namespace {

static void write_block_header(const PngHuffmanTable* t, BitWriter* w) {
  static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  bw_put(w, 29, 5);
  bw_put(w, 0, 5);
  bw_put(w, 15, 4);
  for (u32 i = 0; i < 19; i++) bw_put(w, order[i] >= 16 ? 0 : 4, 3);
  // Code-length code: symbols 0..15 all of length 4, so symbol v has the 4-bit code v.
  for (u32 i = 0; i < 286; i++) bw_put(w, reverse_bits(t->lengths[i], 4), 4);
  bw_put(w, reverse_bits(1, 4), 4);
}

// Literal bits and length of one byte.
static inline void literal_code(const PngHuffmanTable* t, u8 b, u32* bits, u32* len) {
  if (b < 16) {
    *bits = t->wide_low_code[b], *len = t->wide_low_len[b];
  } else if (b >= 240) {
    *bits = t->wide_high_code[b - 240], *len = t->wide_high_len[b - 240];
  } else {
    *bits = (u32)t->wide_prefix[b >> 4] | reverse_bits(b & 15, 4) << 8;
    *len = 12;
  }
}

// Every byte's literal code and length, looked up once per table.
struct LiteralTable {
  u16 bits[256];
  u8 len[256];
  alignas(16) u8 low_len[16];   // lengths of literals 0-15
  alignas(16) u8 high_len[16];  // lengths of literals 240-255
};

static void literal_table(const PngHuffmanTable* t, LiteralTable* out) {
  for (u32 b = 0; b < 256; b++) {
    u32 bits, len;
    literal_code(t, (u8)b, &bits, &len);
    out->bits[b] = (u16)bits;
    out->len[b] = (u8)len;
  }
  for (u32 k = 0; k < 16; k++) out->low_len[k] = out->len[k], out->high_len[k] = out->len[240 + k];
}

// Appends `len` bits of `code` at bit `pos` of a 192-bit buffer (least significant bit first).
static inline void pack_bits(u64 out[3], u32 pos, u32 code, u32 len) {
  u32 word = pos >> 6, shift = pos & 63;
  out[word] |= (u64)code << shift;
  if (shift + len > 64) out[word + 1] |= (u64)code >> (64 - shift);
}

}  // namespace

u32 png_enc_literals(const PngHuffmanTable* t, const u8* bytes, u32 n, u64 out[3]) {
  out[0] = out[1] = out[2] = 0;
  u32 pos = 0;
  for (u32 i = 0; i < n && i < 16; i++) {
    u32 bits, len;
    literal_code(t, bytes[i], &bits, &len);
    pack_bits(out, pos, bits, len);
    pos += len;
  }
  return pos;
}

u32 png_enc_literals_wide(const PngHuffmanTable* t, const u8* bytes, u64 out[3]) {
  // The low nibble reversed: a middle literal's 4 low code bits, above its 8-bit prefix.
  const __m128i reversed = _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
  __m128i v = _mm_loadu_si128((const __m128i*)bytes);
  __m128i lo = _mm_and_si128(v, _mm_set1_epi8(15));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(15));
  __m128i is_low = _mm_cmpeq_epi8(hi, _mm_setzero_si128());
  __m128i is_high = _mm_cmpeq_epi8(hi, _mm_set1_epi8(15));
  __m128i low_len = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t->wide_low_len), lo);
  __m128i low_code = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t->wide_low_code), lo);
  __m128i high_len = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t->wide_high_len), lo);
  __m128i high_code = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t->wide_high_code), lo);
  __m128i prefix = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)t->wide_prefix), hi);
  __m128i len = _mm_blendv_epi8(_mm_set1_epi8(12), low_len, is_low);
  len = _mm_blendv_epi8(len, high_len, is_high);
  __m128i code_lo = _mm_blendv_epi8(prefix, low_code, is_low);
  code_lo = _mm_blendv_epi8(code_lo, high_code, is_high);
  __m128i code_hi = _mm_andnot_si128(_mm_or_si128(is_low, is_high), _mm_shuffle_epi8(reversed, lo));
  // 16-bit codes in byte order, then packed in order.
  alignas(16) u16 codes[16];
  alignas(16) u8 lens[16];
  _mm_store_si128((__m128i*)codes, _mm_unpacklo_epi8(code_lo, code_hi));
  _mm_store_si128((__m128i*)(codes + 8), _mm_unpackhi_epi8(code_lo, code_hi));
  _mm_store_si128((__m128i*)lens, len);
  out[0] = out[1] = out[2] = 0;
  u32 pos = 0;
  for (u32 i = 0; i < 16; i++) {
    pack_bits(out, pos, codes[i], lens[i]);
    pos += lens[i];
  }
  return pos;
}

namespace {

// Puts a packed buffer of `bits` bits into the writer, 32 at a time.
static inline void bw_put_packed(BitWriter* w, const u64 in[3], u32 bits) {
  for (u32 pos = 0; pos < bits; pos += 32) {
    u32 n = bits - pos < 32 ? bits - pos : 32;
    u64 word = in[pos >> 6] >> (pos & 63);
    bw_put(w, word & (((u64)1 << n) - 1), n);
  }
}

// The bit count of 16 literals by nibble lookups: a byte below 16 takes its own length, a byte
// from 240 its own, every other byte 12.
static inline __m128i literal_lengths16(const LiteralTable* lt, __m128i v) {
  const __m128i low_tab = _mm_load_si128((const __m128i*)lt->low_len);
  const __m128i high_tab = _mm_load_si128((const __m128i*)lt->high_len);
  __m128i lo = _mm_and_si128(v, _mm_set1_epi8(15));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(15));
  __m128i is_low = _mm_cmpeq_epi8(hi, _mm_setzero_si128());
  __m128i is_high = _mm_cmpeq_epi8(hi, _mm_set1_epi8(15));
  __m128i len = _mm_set1_epi8(12);
  len = _mm_blendv_epi8(len, _mm_shuffle_epi8(low_tab, lo), is_low);
  return _mm_blendv_epi8(len, _mm_shuffle_epi8(high_tab, lo), is_high);
}

enum RowMode { ROW_WRITE, ROW_COST, ROW_COUNT };

// One zero run of n bytes: literal 0, then n - 1 bytes of distance-1 matches.
static u64 zero_run(const PngHuffmanTable* t, u32 n, RowMode mode, BitWriter* w, u64* hist) {
  u64 bits = 0;
  auto lit0 = [&]() {
    if (mode == ROW_WRITE) bw_put(w, t->codes[0], t->lengths[0]);
    else if (mode == ROW_COUNT) hist[0]++;
    bits += t->lengths[0];
  };
  auto match = [&](u32 len) {
    if (mode == ROW_WRITE) {
      bw_put(w, t->match_bits[len], t->match_cost[len]);
      bw_put(w, t->dist_bits, t->dist_length);
    } else if (mode == ROW_COUNT) {
      hist[length_symbol(len)]++;
    }
    bits += t->match_cost[len] + 1;
  };
  lit0();
  u32 rest = n - 1;
  if (rest < 258) {
    if (rest >= 3) match(rest);
    else for (u32 i = 0; i < rest; i++) lit0();
    return bits;
  }
  u32 q = rest / 258, r = rest % 258;
  if (r == 1 || r == 2) {
    match(3);
    for (u32 i = 0; i + 1 < q; i++) match(258);
    match(r + 255);
  } else {
    for (u32 i = 0; i < q; i++) match(258);
    if (r) match(r);
  }
  return bits;
}

static inline u64 literals(const PngHuffmanTable* t, const LiteralTable* lt, const u8* p, u32 n, RowMode mode,
                           BitWriter* w, u64* hist) {
  u64 bits = 0;
  if (mode == ROW_WRITE) {
    // Sixteen codes at a time through the wide coder, then two per put.
    u32 i = 0;
    for (; i + 16 <= n; i += 16) {
      u64 packed[3];
      u32 count = png_enc_literals_wide(t, p + i, packed);
      bw_put_packed(w, packed, count);
      bits += count;
    }
    for (; i + 2 <= n; i += 2) {
      u32 l0 = lt->len[p[i]], l1 = lt->len[p[i + 1]];
      bw_put(w, (u64)lt->bits[p[i]] | (u64)lt->bits[p[i + 1]] << l0, l0 + l1);
      bits += l0 + l1;
    }
    for (; i < n; i++) {
      bw_put(w, lt->bits[p[i]], lt->len[p[i]]);
      bits += lt->len[p[i]];
    }
    return bits;
  }
  u32 i = 0;
  if (mode == ROW_COST) {
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(literal_lengths16(lt, _mm_loadu_si128((const __m128i*)(p + i))),
                                            _mm_setzero_si128()));
    bits += (u64)_mm_cvtsi128_si64(acc) + (u64)_mm_extract_epi64(acc, 1);
  }
  for (; i < n; i++) {
    if (mode == ROW_COUNT) hist[p[i]]++;
    bits += lt->len[p[i]];
  }
  return bits;
}

static inline bool all_zero(const u8* p, u32 n) {
  u32 i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)(p + i));
    if (!_mm_testz_si128(v, v)) return false;
  }
  for (; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Codes (or prices, or counts) a filtered row in blocks of 32 bytes with zero runs.
static u64 code_row(const PngHuffmanTable* t, const LiteralTable* lt, const u8* row, u32 n, RowMode mode, BitWriter* w,
                    u64* hist) {
  u64 bits = 0;
  u32 pending = 0, i = 0;
  for (; i + 32 <= n; i += 32) {
    if (all_zero(row + i, 32)) {
      pending += 32;
      continue;
    }
    if (pending) bits += zero_run(t, pending, mode, w, hist), pending = 0;
    bits += literals(t, lt, row + i, 32, mode, w, hist);
  }
  u32 tail = n - i;
  if (tail && all_zero(row + i, tail) && pending + tail >= 16) {
    bits += zero_run(t, pending + tail, mode, w, hist);
    return bits;
  }
  if (pending) bits += zero_run(t, pending, mode, w, hist);
  if (tail) bits += literals(t, lt, row + i, tail, mode, w, hist);
  return bits;
}

static inline u8 paeth(u8 a, u8 b, u8 c) {
  i32 p = (i32)a + b - c;
  i32 pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters a row (cur and prev have 32 zero bytes in front) with filter type f.
static void filter_row(u32 f, const u8* cur, const u8* prev, u32 n, u8* out) {
  switch (f) {
    case 1:
      for (u32 i = 0; i < n; i++) out[i] = (u8)(cur[i] - cur[(i64)i - 4]);
      break;
    case 2:
      for (u32 i = 0; i < n; i++) out[i] = (u8)(cur[i] - prev[i]);
      break;
    case 3:
      for (u32 i = 0; i < n; i++) out[i] = (u8)(cur[i] - ((cur[(i64)i - 4] + prev[i]) >> 1));
      break;
    default: {
      // Eight bytes per step in 16-bit lanes: a = left, b = up, c = upper left.
      const __m128i zero = _mm_setzero_si128();
      u32 i = 0;
      for (; i + 8 <= n; i += 8) {
        __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(cur + i - 4)), zero);
        __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(prev + i)), zero);
        __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(prev + i - 4)), zero);
        __m128i x = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(cur + i)), zero);
        __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
        __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
        __m128i pc = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
        __m128i use_b = _mm_or_si128(_mm_cmpgt_epi16(pc, pb), _mm_cmpeq_epi16(pc, pb));
        __m128i pred = _mm_blendv_epi8(c, b, use_b);
        __m128i use_a = _mm_and_si128(_mm_or_si128(_mm_cmpgt_epi16(pb, pa), _mm_cmpeq_epi16(pb, pa)),
                                      _mm_or_si128(_mm_cmpgt_epi16(pc, pa), _mm_cmpeq_epi16(pc, pa)));
        pred = _mm_blendv_epi8(pred, a, use_a);
        __m128i r = _mm_and_si128(_mm_sub_epi16(x, pred), _mm_set1_epi16(0xff));
        _mm_storel_epi64((__m128i*)(out + i), _mm_packus_epi16(r, zero));
      }
      for (; i < n; i++) out[i] = (u8)(cur[i] - paeth(cur[(i64)i - 4], prev[i], prev[(i64)i - 4]));
      break;
    }
  }
}

static u64 approx_cost(const PngHuffmanTable* t, const u8* p, u32 n) {
  u64 c = 0;
  for (u32 i = 0; i < n; i++) {
    i32 v = (i8)p[i];
    u32 m = (u32)(v < 0 ? -v : v);
    c += t->approx[m > 15 ? 15 : m];
  }
  return c;
}

// Chooses and applies the filter of a row; returns the filter type, the filtered bytes in *best.
static u32 choose_filter(const PngHuffmanTable* t, const LiteralTable* lt, u32 level, const u8* cur, const u8* prev,
                         u32 n, u8** best, u8** spare) {
  if (level == 1 || level == 2) {
    u32 f = level == 1 ? 2 : 4;
    filter_row(f, cur, prev, n, *best);
    return f;
  }
  u32 chosen = 0;
  u64 lowest = ~0ull;
  for (u32 f = 1; f <= 4; f++) {
    filter_row(f, cur, prev, n, *spare);
    u64 c = level == 3 ? approx_cost(t, *spare, n) : code_row(t, lt, *spare, n, ROW_COST, nullptr, nullptr);
    if (c < lowest) {
      lowest = c;
      chosen = f;
      u8* x = *best;
      *best = *spare;
      *spare = x;
    }
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------------
// LZ77 path (levels 2 to 5): the filtered rows go through a hash-chain matcher over a 32 KiB
// window and are coded in dynamic-Huffman blocks of up to LZ_BLOCK_SYMBOLS symbols, each with
// its own codes.

static constexpr u32 LZ_WINDOW = 32768;
static constexpr u32 LZ_MASK = LZ_WINDOW - 1;
static constexpr u32 LZ_HASH_BITS = 15;
static constexpr u32 LZ_MAX_MATCH = 258;
static constexpr u32 LZ_LOOKAHEAD = LZ_MAX_MATCH + 4;
static constexpr u32 LZ_CHUNK = 32768;
static constexpr u32 LZ_BUFFER = 2 * LZ_WINDOW + LZ_CHUNK + LZ_LOOKAHEAD;
static constexpr u32 LZ_BLOCK_SYMBOLS = 16384;

static const u16 dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

static inline u32 dist_symbol(u32 d) {
  u32 x = d - 1;
  if (x < 4) return x;
  u32 k = 31 - (u32)__builtin_clz(x);
  return 2 * k + ((x >> (k - 1)) & 1);
}

struct LzCoder {
  u8* buf;      // window and lookahead: buf[0..fill)
  u64 base;     // stream position of buf[0]
  u32 fill;     // bytes in buf
  u32 pos;      // next byte of buf to code
  u32* head;    // by hash: stream position + 1 of the latest string, 0 for none
  u32* prev;    // by position & LZ_MASK: the position + 1 of the previous string of that hash
  u32* syms;    // literal (the byte) or match (bit 31, length - 3 at bit 16, distance - 1)
  u32 nsyms;
  u32 chain;    // candidates tried per position
  u32 lazy;     // 1: a match may be put off by one byte for a longer one
  u32 insert_limit;  // matches up to this length enter each of their positions into the chains
  u16 len_sym[LZ_MAX_MATCH + 1];
  u32 lit_freq[286];
  u32 dist_freq[30];
  BitWriter* w;
};

static inline u32 lz_hash(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - LZ_HASH_BITS);
}

static inline u32 match_length(const u8* a, const u8* b, u32 limit) {
  u32 n = 0;
  while (n + 8 <= limit) {
    u64 x, y;
    memcpy(&x, a + n, 8);
    memcpy(&y, b + n, 8);
    if (x != y) return n + ((u32)__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// Enters the string at buf position p into the chains; the previous head of its hash.
static inline u32 lz_insert(LzCoder* z, u32 p) {
  u32 h = lz_hash(z->buf + p);
  u32 g = (u32)(z->base + p);
  u32 cand = z->head[h];
  z->head[h] = g + 1;
  z->prev[g & LZ_MASK] = cand;
  return cand;
}

// The longest match for buf position p along the chain from cand (stream position + 1); its
// length (0 when under 4) and distance.
static inline u32 lz_longest(const LzCoder* z, u32 p, u32 cand, u32* dist) {
  const u32 g = (u32)(z->base + p);
  u32 limit = z->fill - p;
  if (limit > LZ_MAX_MATCH) limit = LZ_MAX_MATCH;
  u32 best = 3, chain = z->chain;
  const u8* here = z->buf + p;
  while (cand && chain--) {
    u32 cg = cand - 1;
    if (cg >= g || g - cg > LZ_WINDOW) break;
    const u8* there = z->buf + (cg - (u32)z->base);
    if (there[best] == here[best]) {
      u32 len = match_length(here, there, limit);
      if (len > best) {
        best = len;
        *dist = g - cg;
        if (len == limit) break;
      }
    }
    u32 next = z->prev[cg & LZ_MASK];
    if (next >= cand) break;
    cand = next;
  }
  return best > 3 ? best : 0;
}

// Code lengths of at most limit bits for freq (a Huffman code, rebuilt over halved counts while
// it is too deep); symbols with a count of 0 get 0.
static void lz_lengths(const u32* freq, u32 n, u32 limit, u8* lens) {
  u32 f[286];
  for (u32 i = 0; i < n; i++) f[i] = freq[i];
  for (;;) {
    // Leaves sorted by count, then the two-queue merge; parent links give the depths.
    u32 order[286], m = 0;
    for (u32 i = 0; i < n; i++)
      if (f[i]) order[m++] = i;
    for (u32 i = 0; i < n; i++) lens[i] = 0;
    if (m == 0) return;
    if (m == 1) {
      lens[order[0]] = 1;
      return;
    }
    for (u32 i = 1; i < m; i++) {
      u32 v = order[i], j = i;
      while (j > 0 && f[order[j - 1]] > f[v]) order[j] = order[j - 1], j--;
      order[j] = v;
    }
    u64 weight[2 * 286];
    u32 parent[2 * 286];
    for (u32 i = 0; i < m; i++) weight[i] = f[order[i]];
    u32 leaf = 0, inner = m, made = m;
    auto take = [&]() -> u32 {
      if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * m - 1) {
      u32 a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      made++;
    }
    u32 depth[2 * 286];
    depth[2 * m - 2] = 0;
    u32 deepest = 0;
    for (u32 i = 2 * m - 2; i-- > 0;) {
      depth[i] = depth[parent[i]] + 1;
      if (i < m && depth[i] > deepest) deepest = depth[i];
    }
    if (deepest <= limit) {
      for (u32 i = 0; i < m; i++) lens[order[i]] = (u8)depth[i];
      return;
    }
    for (u32 i = 0; i < n; i++)
      if (f[i]) f[i] = (f[i] + 1) >> 1;
  }
}

// Canonical codes, bit-reversed for least-significant-first output.
static void lz_codes(const u8* lens, u32 n, u16* codes) {
  u32 count[16] = {}, next[16] = {};
  for (u32 i = 0; i < n; i++) count[lens[i]]++;
  count[0] = 0;
  u32 code = 0;
  for (u32 l = 1; l < 16; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (u32 i = 0; i < n; i++)
    if (lens[i]) codes[i] = (u16)reverse_bits(next[lens[i]]++, lens[i]);
}

// Writes the buffered symbols as one dynamic-Huffman block and clears the counts.
static void lz_write_block(LzCoder* z, bool final) {
  BitWriter* w = z->w;
  z->lit_freq[256] = 1;
  // Every code gets at least two symbols, so that each is complete.
  if (z->nsyms == 0) z->lit_freq[0] = 1;
  u32 used = 0;
  for (u32 i = 0; i < 30; i++) used += z->dist_freq[i] != 0;
  if (used < 2) {
    if (!z->dist_freq[0]) z->dist_freq[0] = 1;
    else z->dist_freq[1] = 1;
  }
  u8 lit_len[286], dist_len[30];
  u16 lit_code[286], dist_code[30];
  lz_lengths(z->lit_freq, 286, 15, lit_len);
  lz_lengths(z->dist_freq, 30, 15, dist_len);
  lz_codes(lit_len, 286, lit_code);
  lz_codes(dist_len, 30, dist_code);
  u32 hlit = 286, hdist = 30;
  while (hlit > 257 && lit_len[hlit - 1] == 0) hlit--;
  while (hdist > 1 && dist_len[hdist - 1] == 0) hdist--;
  // The code lengths, run-length coded with symbols 16 (repeat), 17 and 18 (zeros).
  u8 all[316];
  memcpy(all, lit_len, hlit);
  memcpy(all + hlit, dist_len, hdist);
  u32 total = hlit + hdist;
  u8 rle[316], rle_extra[316];
  u32 nrle = 0;
  u32 cl_freq[19] = {};
  for (u32 i = 0; i < total;) {
    u8 v = all[i];
    u32 run = 1;
    while (i + run < total && all[i + run] == v) run++;
    u32 left = run;
    if (v == 0) {
      while (left >= 11) {
        u32 k = left > 138 ? 138 : left;
        rle[nrle] = 18, rle_extra[nrle++] = (u8)(k - 11), left -= k;
      }
      if (left >= 3) rle[nrle] = 17, rle_extra[nrle++] = (u8)(left - 3), left = 0;
    } else {
      rle[nrle] = v, rle_extra[nrle++] = 0, left--;
      while (left >= 3) {
        u32 k = left > 6 ? 6 : left;
        rle[nrle] = 16, rle_extra[nrle++] = (u8)(k - 3), left -= k;
      }
    }
    while (left) rle[nrle] = v, rle_extra[nrle++] = 0, left--;
    i += run;
  }
  for (u32 i = 0; i < nrle; i++) cl_freq[rle[i]]++;
  u32 cl_used = 0;
  for (u32 i = 0; i < 19; i++) cl_used += cl_freq[i] != 0;
  if (cl_used < 2) cl_freq[cl_freq[0] ? 1 : 0] = 1;
  u8 cl_len[19];
  u16 cl_code[19];
  lz_lengths(cl_freq, 19, 7, cl_len);
  lz_codes(cl_len, 19, cl_code);
  static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  u32 hclen = 19;
  while (hclen > 4 && cl_len[order[hclen - 1]] == 0) hclen--;
  bw_put(w, final ? 1 : 0, 1);
  bw_put(w, 2, 2);
  bw_put(w, hlit - 257, 5);
  bw_put(w, hdist - 1, 5);
  bw_put(w, hclen - 4, 4);
  for (u32 i = 0; i < hclen; i++) bw_put(w, cl_len[order[i]], 3);
  static const u8 rle_bits[3] = {2, 3, 7};
  for (u32 i = 0; i < nrle; i++) {
    u32 sym = rle[i];
    bw_put(w, cl_code[sym], cl_len[sym]);
    if (sym >= 16) bw_put(w, rle_extra[i], rle_bits[sym - 16]);
  }
  for (u32 i = 0; i < z->nsyms; i++) {
    u32 s = z->syms[i];
    if (!(s >> 31)) {
      bw_put(w, lit_code[s], lit_len[s]);
      continue;
    }
    u32 len = ((s >> 16) & 0xff) + 3, d = (s & 0xffff) + 1;
    u32 ls = z->len_sym[len], ds = dist_symbol(d);
    bw_put(w, (u64)lit_code[ls] | (u64)(len - len_base[ls - 257]) << lit_len[ls], lit_len[ls] + len_extra[ls - 257]);
    u32 dx = ds < 4 ? 0 : ds / 2 - 1;
    bw_put(w, (u64)dist_code[ds] | (u64)(d - dist_base[ds]) << dist_len[ds], dist_len[ds] + dx);
  }
  bw_put(w, lit_code[256], lit_len[256]);
  z->nsyms = 0;
  memset(z->lit_freq, 0, sizeof(z->lit_freq));
  memset(z->dist_freq, 0, sizeof(z->dist_freq));
}

static inline void lz_literal(LzCoder* z, u8 b) {
  z->syms[z->nsyms++] = b;
  z->lit_freq[b]++;
  if (z->nsyms == LZ_BLOCK_SYMBOLS) lz_write_block(z, false);
}

static inline void lz_match(LzCoder* z, u32 len, u32 dist) {
  z->syms[z->nsyms++] = 1u << 31 | (len - 3) << 16 | (dist - 1);
  z->lit_freq[z->len_sym[len]]++;
  z->dist_freq[dist_symbol(dist)]++;
  if (z->nsyms == LZ_BLOCK_SYMBOLS) lz_write_block(z, false);
}

// Codes buffered bytes, keeping LZ_LOOKAHEAD of them back unless this is the end.
static void lz_run(LzCoder* z, bool final) {
  const u32 stop = final ? z->fill : (z->fill > LZ_LOOKAHEAD ? z->fill - LZ_LOOKAHEAD : 0);
  u32 p = z->pos;
  while (p < stop) {
    if (z->fill - p < 4) {
      lz_literal(z, z->buf[p++]);
      continue;
    }
    u32 dist = 0;
    u32 len = lz_longest(z, p, lz_insert(z, p), &dist);
    if (len && z->lazy && len < 32 && p + 1 < stop && z->fill - (p + 1) >= 4) {
      // One byte later may start a longer match: then this byte goes out as a literal.
      u32 dist2 = 0;
      u32 len2 = lz_longest(z, p + 1, lz_insert(z, p + 1), &dist2);
      if (len2 > len) {
        lz_literal(z, z->buf[p]);
        lz_match(z, len2, dist2);
        u32 end = p + 1 + len2;
        if (len2 <= z->insert_limit)
          for (u32 q = p + 2; q < end && z->fill - q >= 4; q++) lz_insert(z, q);
        p = end;
        continue;
      }
      lz_match(z, len, dist);
      u32 end = p + len;
      if (len <= z->insert_limit)
        for (u32 q = p + 2; q < end && z->fill - q >= 4; q++) lz_insert(z, q);
      p = end;
      continue;
    }
    if (!len) {
      lz_literal(z, z->buf[p++]);
      continue;
    }
    lz_match(z, len, dist);
    u32 end = p + len;
    if (len <= z->insert_limit)
      for (u32 q = p + 1; q < end && z->fill - q >= 4; q++) lz_insert(z, q);
    p = end;
  }
  z->pos = p;
}

// Appends bytes to the stream, coding as the buffer fills.
static void lz_feed(LzCoder* z, const u8* data, u64 size) {
  while (size) {
    if (z->fill + LZ_CHUNK > LZ_BUFFER) {
      // Slide: keep the window behind the next byte to code and the bytes not coded yet.
      u32 from = z->pos - LZ_WINDOW;
      memmove(z->buf, z->buf + from, z->fill - from);
      z->fill -= from;
      z->pos -= from;
      z->base += from;
    }
    u32 n = size < LZ_CHUNK ? (u32)size : LZ_CHUNK;
    memcpy(z->buf + z->fill, data, n);
    z->fill += n;
    data += n;
    size -= n;
    lz_run(z, false);
  }
}

// Levels 2 to 5: filters as choose_filter does at that level, then LZ77 and Huffman blocks. The
// bytes after the zlib header go to out + 43; returns the end of the zlib data (before Adler-32),
// with *adler_out the checksum of the filtered stream.
static u64 encode_lz77(const u8* pixels, u32 width, u32 height, u32 stride, u32 level, u8* out, const Allocator* a,
                       u32* adler_out) {
  const u32 n = 4 * width;
  u8* area = (u8*)a->alloc(a->ctx, (u64)8 * width + 192, 16, 1);
  u8* slot[2] = {area + 32, area + 4 * (u64)width + 128};
  u8* fbuf = (u8*)a->alloc(a->ctx, (u64)n + 64, 16, 1);
  u8* fspare = (u8*)a->alloc(a->ctx, (u64)n + 64, 16, 1);
  PngHuffmanTable* costs = (PngHuffmanTable*)a->alloc(a->ctx, sizeof(PngHuffmanTable), 16, 1);
  QX_IMG_NS::png_huffman_default(costs);
  LiteralTable cost_lt;
  for (u32 b = 0; b < 256; b++) cost_lt.len[b] = costs->lengths[b], cost_lt.bits[b] = 0;
  for (u32 k = 0; k < 16; k++) cost_lt.low_len[k] = costs->lengths[k], cost_lt.high_len[k] = costs->lengths[240 + k];

  LzCoder* z = (LzCoder*)a->alloc(a->ctx, sizeof(LzCoder), 16, 1);
  z->buf = (u8*)a->alloc(a->ctx, LZ_BUFFER + 16, 16, 0);
  z->head = (u32*)a->alloc(a->ctx, ((u64)1 << LZ_HASH_BITS) * 4, 16, 1);
  z->prev = (u32*)a->alloc(a->ctx, (u64)LZ_WINDOW * 4, 16, 1);
  z->syms = (u32*)a->alloc(a->ctx, (u64)LZ_BLOCK_SYMBOLS * 4, 16, 0);
  static const u8 chains[6] = {0, 0, 4, 8, 16, 64};
  z->chain = chains[level];
  z->lazy = level >= 4;
  z->insert_limit = level >= 4 ? 32 : 8;
  for (u32 len = 3; len <= LZ_MAX_MATCH; len++) z->len_sym[len] = (u16)length_symbol(len);
  BitWriter w = {out, 43, 0, 0};
  z->w = &w;

  u32 adler = 1;
  for (u32 y = 0; y < height; y++) {
    u8* cur = slot[y & 1];
    memcpy(cur, pixels + (u64)y * stride, n);
    const u8* prev = slot[(y & 1) ^ 1];
    u8* best = fbuf;
    u8* spare = fspare;
    u32 f = choose_filter(costs, &cost_lt, level, cur, prev, n, &best, &spare);
    fbuf = best;
    fspare = spare;
    u8 fbyte = (u8)f;
    adler = QX_IMG_NS::adler32(adler, &fbyte, 1);
    adler = QX_IMG_NS::adler32(adler, best, n);
    lz_feed(z, &fbyte, 1);
    lz_feed(z, best, n);
  }
  lz_run(z, true);
  lz_write_block(z, true);
  bw_align(&w);
  *adler_out = adler;
  return w.pos;
}

static inline void put_be32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

}  // namespace

u64 png_encode_rgba8(const u8* pixels, u32 width, u32 height, u32 stride, u32 level, u8* out, u64 capacity,
                     const Allocator* a) {
  if (!width || !height || level < 1 || level > 5 || (u64)stride < 4 * (u64)width ||
      capacity < image_png_encode_bound(width, height))
    return 0;
  const u32 n = 4 * width;
  u8* area = (u8*)a->alloc(a->ctx, (u64)8 * width + 192, 16, 1);
  u8* slot[2] = {area + 32, area + 4 * (u64)width + 128};
  u8* fbuf = (u8*)a->alloc(a->ctx, (u64)n + 64, 16, 1);
  u8* fspare = (u8*)a->alloc(a->ctx, (u64)n + 64, 16, 1);
  PngHuffmanTable* first = (PngHuffmanTable*)a->alloc(a->ctx, sizeof(PngHuffmanTable), 16, 1);
  QX_IMG_NS::png_huffman_default(first);
  LiteralTable first_lt;
  for (u32 b = 0; b < 256; b++) first_lt.len[b] = first->lengths[b], first_lt.bits[b] = 0;
  for (u32 k = 0; k < 16; k++) first_lt.low_len[k] = first->lengths[k], first_lt.high_len[k] = first->lengths[240 + k];
  u64* hist = (u64*)a->alloc(a->ctx, 286 * 8, 16, 1);

  static const u8 sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  memcpy(out, sig, 8);
  put_be32(out + 8, 13);
  memcpy(out + 12, "IHDR", 4);
  put_be32(out + 16, width);
  put_be32(out + 20, height);
  out[24] = 8;
  out[25] = 6;
  out[26] = 0;
  out[27] = 0;
  out[28] = 0;
  put_be32(out + 29, crc32(0, out + 12, 17));
  memcpy(out + 37, "IDAT", 4);
  out[41] = 0x08;
  out[42] = 0x1D;
  if (level >= 2) {
    // A 32 KiB window (CINFO 7), compression level "fast".
    out[41] = 0x78;
    out[42] = 0x5E;
    u32 adler = 1;
    u64 end = encode_lz77(pixels, width, height, stride, level, out, a, &adler);
    put_be32(out + end, adler);
    end += 4;
    u64 data_len = end - 41;
    put_be32(out + 33, (u32)data_len);
    put_be32(out + end, crc32(0, out + 37, end - 37));
    end += 4;
    static const u8 iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    memcpy(out + end, iend, 12);
    end += 12;
    return png_split_idat(out, end, capacity, data_len, 0x7fffffffu);
  }

  // First pass: the histogram of the band.
  u32 band_start = (u32)(63ull * height / 128), band_end = (u32)(65ull * height / 128);
  if (level == 5) band_start = (u32)(52ull * height / 128), band_end = (u32)(76ull * height / 128);
  if (band_end < 1) band_end = 1;
  for (u32 y = band_start; y < band_end; y++) {
    u8* cur = slot[y & 1];
    memcpy(cur, pixels + (u64)y * stride, n);
    if (y == band_start && y != 0) continue;
    const u8* prev = slot[(y & 1) ^ 1];
    u32 f = level == 1 ? 2 : level == 3 ? 0 : 4;
    u8* best = fbuf;
    u8* spare = fspare;
    if (f) filter_row(f, cur, prev, n, best);
    else choose_filter(first, &first_lt, 3, cur, prev, n, &best, &spare);
    code_row(first, &first_lt, best, n, ROW_COUNT, nullptr, hist);
  }
  memset(area, 0, (u64)8 * width + 192);
  PngHuffmanTable* t = (PngHuffmanTable*)a->alloc(a->ctx, sizeof(PngHuffmanTable), 16, 1);
  QX_IMG_NS::png_huffman_build(t, hist, a);
  LiteralTable lt;
  literal_table(t, &lt);

  BitWriter w = {out, 43, 0, 0};
  bw_put(&w, 1, 1);
  bw_put(&w, 2, 2);
  write_block_header(t, &w);
  u32 adler = 1;
  u32 crc = crc32(0, out + 37, 6);
  u64 crc_pos = 43;
  for (u32 y = 0; y < height; y++) {
    u8* cur = slot[y & 1];
    memcpy(cur, pixels + (u64)y * stride, n);
    const u8* prev = slot[(y & 1) ^ 1];
    u8* best = fbuf;
    u8* spare = fspare;
    u32 f = choose_filter(t, &lt, level, cur, prev, n, &best, &spare);
    fbuf = best;
    fspare = spare;
    u32 fb, fl;
    literal_code(t, (u8)f, &fb, &fl);
    bw_put(&w, fb, fl);
    u8 fbyte = (u8)f;
    adler = QX_IMG_NS::adler32(adler, &fbyte, 1);
    adler = QX_IMG_NS::adler32(adler, best, n);
    code_row(t, &lt, best, n, ROW_WRITE, &w, nullptr);
    bw_flush_bytes(&w);
    crc = crc32(crc, out + crc_pos, w.pos - crc_pos);
    crc_pos = w.pos;
  }
  bw_put(&w, t->eob_code, t->lengths[256]);
  bw_align(&w);
  put_be32(out + w.pos, adler);
  w.pos += 4;
  crc = crc32(crc, out + crc_pos, w.pos - crc_pos);
  u64 data_len = w.pos - 41;
  put_be32(out + 33, (u32)data_len);
  put_be32(out + w.pos, crc);
  w.pos += 4;
  static const u8 iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  memcpy(out + w.pos, iend, 12);
  w.pos += 12;
  return png_split_idat(out, w.pos, capacity, data_len, 0x7fffffffu);
}

QX_IMG_NS_END
