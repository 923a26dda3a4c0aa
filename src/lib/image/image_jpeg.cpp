// JPEG decoding (ITU-T T.81 with JFIF, Exif and Adobe markers): the marker walk and frame set-up,
// Huffman entropy decoding of sequential and progressive scans, the integer inverse DCT,
// progressive completion with block smoothing, upsampling and colour conversion to RGBA8.
//
// All integer arithmetic that the file can drive outside the normal range (the sequential DC
// predictor, dequantisation and the transform) is done in wrapping 32-bit unsigned arithmetic.
#include <immintrin.h>
#include <string.h>

#include "lib/image/image_level.h"

// Turns a JPEG byte stream into RGBA8 pixels, or reads just its header. One decoder state serves
// all the steps: the marker walk fills in tables, components and scan parameters, and each scan is
// entropy-decoded as it is met. Sequential blocks go through the inverse transform straight into
// the component planes, while progressive scans build up coefficient planes that are transformed
// after EOI. When the walk has succeeded, each output row is upsampled per component and converted
// to RGBA. Tables and frame set-up must therefore come before the scan that uses them, and the
// first failure ends the decode.
QX_IMG_NS_BEGIN

namespace {

// Must match the 1 << 11 entries of fast_ac, and cannot exceed 15 because an entry keeps the bits
// used in four bits. It also has to stay within the 16 bits that the sequential decoder makes sure
// of before each lookup.
static constexpr u32 JPEG_FAST_AC = 11;

struct JpegHuffmanTable {
  u16 fast[512];     // length << 8 | value for codes of at most 9 bits, 0 for longer ones
  // For the next JPEG_FAST_AC bits: value << 16 | end of block << 8 | run << 4 | bits used (the
  // code and the value's bits), 0 when the code or its value is longer.
  i32 fast_ac[1 << 11];
  // Largest code of each length, or -1 where a length has no codes. A peeked code is never
  // negative, so the comparison in huff_decode then fails and the search moves on to the next
  // length.
  i32 maxcode[18];   // per length 1..16, then the sentinel
  // Added to a code of a given length to get its index in values. If two 2-bit codes 0 and 1 come
  // first, the 3-bit codes start at 4 with index 2, so valoffset[3] is -2 and code 5 finds
  // values[3].
  i32 valoffset[17];
  u8 values[256];
  // Set at the end of a complete build. decode_scan tests it both to refuse a missing table and to
  // see where a default table has to be filled in.
  u32 defined;
};

// Two kinds of size live here. width and height count the samples the image needs, while
// blocks_across, blocks_down and stride cover whole MCUs. Interleaved scans also write the padding
// blocks, so the planes are sized by the second kind, and the output stage reads by the first.
struct JpegComponent {
  u8 id, h, v, tq;
  u32 blocks_across, blocks_down;
  u32 width, height;  // samples
  u32 stride;
  u8* samples;
  i16* coefs;             // progressive only
  u32 coef_rows_cleared;  // block rows of coefs set to zero so far
  // Running DC prediction, cleared at each scan start and restart marker. It is unsigned so that
  // the sequential path may wrap; the progressive path adds in 64 bits and refuses a result
  // outside the signed 32-bit range.
  u32 dc_pred;
  u32 dc_table, ac_table;
  // Set when a scan names the component. jpeg_decode_rgba refuses an image where it is still 0,
  // because no scan has then filled the plane.
  u32 has_data;
  // By zigzag position, the al of the latest progressive scan that covered it: -1 for never sent,
  // 0 for full precision, n when the low n bits are still unknown. The smoothing decisions rest on
  // it.
  i32 coef_bits[64];
  // Holds one upsampled row. A component at full resolution leaves it untouched, since
  // upsample_row then points into the plane.
  u8* row_buffer;
  u16* colsum;  // column sums of the both-ways fancy upsampler
};

// The entropy-coded bytes as a queue of bits. When the data run out, zero bits are appended and
// counted, so the decoders can peek ahead without a bounds test of their own, and check_truncation
// finds out afterwards whether any of them were used.
struct JpegBitReader {
  const u8* data;
  u64 pos, end;
  u64 window;  // consumed from the most significant end
  // Number of valid bits at the top of window. The bits below them are kept zero, because
  // bits_fill ORs new bytes into that space.
  u32 bits;
  // Zero bits appended so far. They sit behind the real ones, so bits < fill_bits means that some
  // of them have been consumed.
  u32 fill_bits;
  // Set when a marker, or an 0xFF at the end of the data, stops the reader. From then on bits_fill
  // supplies zeros until read_restart or a new scan resets the reader.
  u32 marker;
};

// Has to start as all zeros: message, sof_seen, scans and the defined flags are tested or counted
// up before anything else sets them.
struct JpegDecoder {
  const u8* data;
  u64 size;
  u64 position;
  // Null in header mode. read_sof then works out the sizes without allocating planes, which is
  // enough because that walk returns at the first SOS.
  const Allocator* allocator;
  const char* message;
  // Kept in row-major order. read_dqt undoes the zigzag order, so that the transform can multiply
  // coefficients and steps lane by lane.
  u16 quant[4][64];
  u32 quant_defined[4];
  JpegHuffmanTable dc[4];
  JpegHuffmanTable ac[4];
  JpegComponent comp[4];
  u32 ncomp;
  u32 width, height;
  u32 hmax, vmax;
  u32 mcus_across, mcus_down;
  u32 sof_seen, progressive, jfif_seen, adobe_seen, adobe_transform;
  u32 restart_interval;
  u32 orientation;
  u32 scans;
  u32 scan_ncomp;
  u32 scan_comp[4];
  // Band and bit position of the current progressive scan: zigzag positions ss to se, with al the
  // bit position now sent and ah the one sent before, 0 on a first pass. Sequential decoding
  // ignores all four.
  u32 ss, se, ah, al;
  // Blocks still covered by an end-of-band run. It carries over from block to block within a scan
  // and is cleared by a new scan or a restart.
  u32 eobrun;
  // MCUs that may still be decoded before the next restart marker is due.
  u32 restarts_left;
  u32 next_restart;
  u64 first_scan_data;
  JpegBitReader br;
  // Scratch for one sequential block. Progressive blocks are kept in the component's coefs
  // instead, since later scans add to them.
  alignas(16) i16 block[64];
};

// Maps a coefficient's place in the stream to its row-major index. Position 2 is row 1, column 0,
// so zigzag[2] is 8. Both block decoders and read_dqt go through it.
static const u8 zigzag[80] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
                              40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
                              29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
                              47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// Annex K.3 tables.
static const u8 k_dc_lum_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
static const u8 k_dc_chr_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
static const u8 k_dc_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Number of codes for each length from 1 to 16. The counts add up to the 162 symbols of the value
// table that goes with them.
static const u8 k_ac_lum_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// A symbol holds a run of zeros in its high four bits and the size of the next value in its low
// four: 0x21 is two zeros and then a one-bit value. 0x00 ends the block and 0xf0 stands for
// sixteen zeros.
static const u8 k_ac_lum_values[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
static const u8 k_ac_chr_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
static const u8 k_ac_chr_values[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
    0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
    0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Returns false so that a caller can record the reason and leave in one statement. The first
// message wins, which keeps a more general failure reported further up from hiding the specific
// cause.
static inline bool fail(JpegDecoder* d, const char* message) {
  if (!d->message) d->message = message;
  return false;
}

// Big-endian 16-bit read without a bounds test: callers first check that the bytes are there. A
// segment length counts its own two bytes, which is why lengths below 2 are refused and a payload
// is len - 2 bytes long.
static inline u32 seg_len(const JpegDecoder* d, u64 at) { return (u32)d->data[at] << 8 | d->data[at + 1]; }

// ---------------------------------------------------------------------------------------------
// Huffman tables

// The signed value of an s-bit magnitude (T.81 F.2.2.1).
static inline i32 extend(u32 v, u32 s) {
  if (s == 0) return 0;
  return v < (1u << (s - 1)) ? (i32)v - (i32)(1u << s) + 1 : (i32)v;
}

// Derives all lookup data from the code counts; the caller must already have put the symbols in
// t->values. Codes are consecutive within a length and doubled on moving to the next one. They
// give the limits for the slow search, the 9-bit table and, for AC, the table that also resolves
// the value bits. Both DHT segments and the default tables come through here.
static bool build_huffman(JpegDecoder* d, JpegHuffmanTable* t, const u8 counts[16], bool is_dc) {
  u32 total = 0;
  for (u32 i = 0; i < 16; i++) total += counts[i];
  if (total > 256) return fail(d, "jpeg: huffman table has more than 256 codes");
  u16 sizes[257];
  u16 codes[256];
  u32 k = 0;
  for (u32 l = 1; l <= 16; l++)
    for (u32 i = 0; i < counts[l - 1]; i++) sizes[k++] = (u16)l;
  u32 code = 0;
  k = 0;
  for (u32 l = 1; l <= 16; l++) {
    t->valoffset[l] = (i32)k - (i32)code;
    for (u32 i = 0; i < counts[l - 1]; i++) codes[k++] = (u16)code++;
    // The all-ones code word of a length is reserved.
    if (code >= (1u << l)) return fail(d, "jpeg: bogus huffman table");
    t->maxcode[l] = counts[l - 1] ? (i32)(code - 1) : -1;
    code <<= 1;
  }
  t->maxcode[17] = 0x7fffffff;
  // A DC symbol is the bit count of the difference that follows. The limit here is only 15; the
  // block decoders accept no more than 11.
  if (is_dc) {
    for (u32 i = 0; i < total; i++)
      if (t->values[i] > 15) return fail(d, "jpeg: bad DC huffman symbol");
  }
  memset(t->fast, 0, sizeof(t->fast));
  memset(t->fast_ac, 0, sizeof(t->fast_ac));
  // The codes are in order of length, so the first one longer than 9 bits ends the loop. A shorter
  // code owns each 9-bit index that begins with it: a 7-bit code fills 4 entries.
  for (u32 i = 0; i < total; i++) {
    u32 l = sizes[i];
    if (l > 9) break;
    u32 first = (u32)codes[i] << (9 - l);
    for (u32 j = 0; j < (1u << (9 - l)); j++) t->fast[first + j] = (u16)(l << 8 | t->values[i]);
  }
  if (!is_dc) {
    // Each index also contains the value bits when they fit. For a 4-bit code with run 1 and size
    // 2, the 128 indexes starting with that code split by their next two bits into the values -3,
    // -2, 2 and 3, and each entry records run 1 and 6 bits used.
    for (u32 i = 0; i < total; i++) {
      u32 l = sizes[i];
      if (l > JPEG_FAST_AC) break;
      u32 run = t->values[i] >> 4, size = t->values[i] & 15;
      if (size == 0 && run == 15) continue;  // sixteen zeros: decoded the long way
      // The entries stay 0, which sends the decoder to huff_decode and get_bits, so only speed is
      // lost.
      if (l + size > JPEG_FAST_AC) continue;
      u32 first = (u32)codes[i] << (JPEG_FAST_AC - l);
      for (u32 j = 0; j < (1u << (JPEG_FAST_AC - l)); j++) {
        i32 f;
        if (size == 0) {
          // Each symbol of size 0 other than the sixteen-zero one counts as end of block, just as
          // in the slow path of decode_block_sequential, the one reader of this table.
          f = 1 << 8 | (i32)l;
        } else {
          u32 bits = (j >> (JPEG_FAST_AC - l - size)) & ((1u << size) - 1);
          i32 v = extend(bits, size);
          // The cast keeps the left shift of a negative value well defined. The reader gets the
          // sign back with an arithmetic shift right by 16.
          f = (i32)((u32)v << 16) | (i32)(run << 4) | (i32)(l + size);
        }
        t->fast_ac[first + j] = f;
      }
    }
  }
  t->defined = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Bit reader

static inline void bits_fill(JpegBitReader* r) {
  if (!r->marker && r->end - r->pos >= 8 && r->bits <= 56) {
    u64 v;
    memcpy(&v, r->data + r->pos, 8);
    // No 0xFF among the next eight bytes: take as many whole bytes as fit.
    u64 has_ff = (v & (v >> 4) & 0x0f0f0f0f0f0f0f0full);
    // Together these steps AND the eight bits of each byte into its lowest bit, so the result is
    // nonzero exactly when one of the bytes is 0xFF.
    has_ff = (has_ff & (has_ff >> 2)) & 0x0303030303030303ull;
    has_ff = has_ff & (has_ff >> 1) & 0x0101010101010101ull;
    if (!has_ff) {
      // The load is little-endian, and the first byte of the stream has to end up at the top.
      v = __builtin_bswap64(v);
      // Whole bytes that fit: with 13 bits held, n is 6 and the count becomes 61. The unused low
      // bytes are masked off so that the space below the valid bits stays zero. Taking all 8 bytes
      // is a case of its own because shifting a 64-bit value by 64 is undefined.
      u32 n = (64 - r->bits) >> 3;
      u64 take = n == 8 ? v : v & ~((~0ull) >> (8 * n));
      r->window |= take >> r->bits;
      r->bits += 8 * n;
      r->pos += n;
      return;
    }
  }
  while (r->bits <= 56) {
    u64 byte = 0;
    if (r->marker || r->pos >= r->end) {
      r->fill_bits += 8;
    } else if (r->data[r->pos] != 0xFF) {
      byte = r->data[r->pos++];
    } else {
      // Several 0xFF bytes may stand in a row, so look past the whole run. If a zero follows, the
      // run yields one 0xFF data byte. Otherwise pos is left on the first 0xFF, where read_restart
      // or the marker walk picks up again.
      u64 q = r->pos + 1;
      while (q < r->end && r->data[q] == 0xFF) q++;
      if (q < r->end && r->data[q] == 0) {
        byte = 0xFF;
        r->pos = q + 1;
      } else {
        r->marker = 1;
        r->fill_bits += 8;
      }
    }
    r->window |= byte << (56 - r->bits);
    r->bits += 8;
  }
}

// Codes of at most 9 bits are resolved by one table lookup. For longer ones the first length whose
// limit is not exceeded is the right one, because in this numbering a longer code has a prefix
// above the limit of each shorter length. Returns -1 if no length fits, which callers report as
// corrupt data.
static inline i32 huff_decode(JpegBitReader* r, const JpegHuffmanTable* t) {
  if (r->bits < 16) bits_fill(r);
  u32 peek = (u32)(r->window >> 55);
  u32 f = t->fast[peek];
  if (f) {
    u32 l = f >> 8;
    r->window <<= l;
    r->bits -= l;
    return (i32)(f & 255);
  }
  for (u32 l = 10; l <= 16; l++) {
    i32 code = (i32)(r->window >> (64 - l));
    if (code <= t->maxcode[l]) {
      r->window <<= l;
      r->bits -= l;
      // The mask keeps the index within values.
      return t->values[(u32)(code + t->valoffset[l]) & 255];
    }
  }
  return -1;
}

// Callers ask for at most 15 bits, so a single refill is enough. Zero bits must return early,
// since the shift by 64 - n would be undefined.
static inline u32 get_bits(JpegBitReader* r, u32 n) {
  if (n == 0) return 0;
  if (r->bits < n) bits_fill(r);
  u32 v = (u32)(r->window >> (64 - n));
  r->window <<= n;
  r->bits -= n;
  return v;
}


// ---------------------------------------------------------------------------------------------
// Inverse DCT (islow, 13-bit fixed point), wrapping 32-bit arithmetic

static inline u8 idct_sample(u32 x) {
  i32 v = (i32)(x << 22) >> 22;  // low 10 bits as a signed value
  v += 128;
  return (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
}

#if !defined(__AVX2__)
static inline __m128i mulc(__m128i a, i32 k) { return _mm_mullo_epi32(a, _mm_set1_epi32(k)); }

// The 1-D transform (Loeffler-Ligtenberg-Moschytz, 13-bit fixed point) on four lanes at a time,
// in wrapping 32-bit lane arithmetic.
static inline void idct_1d_vec(const __m128i x[8], __m128i y[8]) {
  // Even inputs first. The multipliers are cosine terms scaled by 8192, for example 4433 for
  // 0.5412, so the outputs carry 13 fraction bits that the callers shift away after rounding.
  __m128i z1 = mulc(_mm_add_epi32(x[2], x[6]), 4433);
  __m128i t2 = _mm_sub_epi32(z1, mulc(x[6], 15137));
  __m128i t3 = _mm_add_epi32(z1, mulc(x[2], 6270));
  __m128i t0 = _mm_slli_epi32(_mm_add_epi32(x[0], x[4]), 13);
  __m128i t1 = _mm_slli_epi32(_mm_sub_epi32(x[0], x[4]), 13);
  __m128i e10 = _mm_add_epi32(t0, t3), e13 = _mm_sub_epi32(t0, t3);
  __m128i e11 = _mm_add_epi32(t1, t2), e12 = _mm_sub_epi32(t1, t2);
  // The odd inputs share these sums to save multiplications. Outputs k and 7 - k are then the sum
  // and the difference of the same even and odd terms.
  __m128i q1 = _mm_add_epi32(x[7], x[1]), q2 = _mm_add_epi32(x[5], x[3]);
  __m128i q3 = _mm_add_epi32(x[7], x[3]), q4 = _mm_add_epi32(x[5], x[1]);
  __m128i z5 = mulc(_mm_add_epi32(q3, q4), 9633);
  __m128i o0 = mulc(x[7], 2446), o1 = mulc(x[5], 16819), o2 = mulc(x[3], 25172), o3 = mulc(x[1], 12299);
  q1 = mulc(q1, -7373);
  q2 = mulc(q2, -20995);
  q3 = _mm_add_epi32(mulc(q3, -16069), z5);
  q4 = _mm_add_epi32(mulc(q4, -3196), z5);
  o0 = _mm_add_epi32(o0, _mm_add_epi32(q1, q3));
  o1 = _mm_add_epi32(o1, _mm_add_epi32(q2, q4));
  o2 = _mm_add_epi32(o2, _mm_add_epi32(q2, q3));
  o3 = _mm_add_epi32(o3, _mm_add_epi32(q1, q4));
  y[0] = _mm_add_epi32(e10, o3);
  y[7] = _mm_sub_epi32(e10, o3);
  y[1] = _mm_add_epi32(e11, o2);
  y[6] = _mm_sub_epi32(e11, o2);
  y[2] = _mm_add_epi32(e12, o1);
  y[5] = _mm_sub_epi32(e12, o1);
  y[3] = _mm_add_epi32(e13, o0);
  y[4] = _mm_sub_epi32(e13, o0);
}

// Swaps rows and columns of a 4 x 4 block in place, so that the one 1-D routine can serve both the
// column and the row pass.
static inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}
#endif

#if defined(__AVX2__)
static inline __m256i mulc8(__m256i a, i32 k) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(k)); }

// The same 1-D transform on eight lanes.
static inline void idct_1d_vec8(const __m256i x[8], __m256i y[8]) {
  // Constants and steps mirror idct_1d_vec. A change to one of the three 1-D forms has to be made
  // in the others as well, or the same block would give different samples from one path or build
  // to another.
  __m256i z1 = mulc8(_mm256_add_epi32(x[2], x[6]), 4433);
  __m256i t2 = _mm256_sub_epi32(z1, mulc8(x[6], 15137));
  __m256i t3 = _mm256_add_epi32(z1, mulc8(x[2], 6270));
  __m256i t0 = _mm256_slli_epi32(_mm256_add_epi32(x[0], x[4]), 13);
  __m256i t1 = _mm256_slli_epi32(_mm256_sub_epi32(x[0], x[4]), 13);
  __m256i e10 = _mm256_add_epi32(t0, t3), e13 = _mm256_sub_epi32(t0, t3);
  __m256i e11 = _mm256_add_epi32(t1, t2), e12 = _mm256_sub_epi32(t1, t2);
  __m256i q1 = _mm256_add_epi32(x[7], x[1]), q2 = _mm256_add_epi32(x[5], x[3]);
  __m256i q3 = _mm256_add_epi32(x[7], x[3]), q4 = _mm256_add_epi32(x[5], x[1]);
  __m256i z5 = mulc8(_mm256_add_epi32(q3, q4), 9633);
  __m256i o0 = mulc8(x[7], 2446), o1 = mulc8(x[5], 16819), o2 = mulc8(x[3], 25172), o3 = mulc8(x[1], 12299);
  q1 = mulc8(q1, -7373);
  q2 = mulc8(q2, -20995);
  q3 = _mm256_add_epi32(mulc8(q3, -16069), z5);
  q4 = _mm256_add_epi32(mulc8(q4, -3196), z5);
  o0 = _mm256_add_epi32(o0, _mm256_add_epi32(q1, q3));
  o1 = _mm256_add_epi32(o1, _mm256_add_epi32(q2, q4));
  o2 = _mm256_add_epi32(o2, _mm256_add_epi32(q2, q3));
  o3 = _mm256_add_epi32(o3, _mm256_add_epi32(q1, q4));
  y[0] = _mm256_add_epi32(e10, o3);
  y[7] = _mm256_sub_epi32(e10, o3);
  y[1] = _mm256_add_epi32(e11, o2);
  y[6] = _mm256_sub_epi32(e11, o2);
  y[2] = _mm256_add_epi32(e12, o1);
  y[5] = _mm256_sub_epi32(e12, o1);
  y[3] = _mm256_add_epi32(e13, o0);
  y[4] = _mm256_sub_epi32(e13, o0);
}

// The unpacks work inside each 128-bit half and so produce transposed 4 x 4 pieces. The permutes
// then join the lower halves into rows 0 to 3 and the upper halves into rows 4 to 7.
static inline void transpose8(__m256i r[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}
#endif

// Eight 32-bit (sixteen 16-bit) lanes in two 128-bit halves: one AVX2 register, or two SSE
// registers in the other builds. Every operation works within each half, as AVX2's do, except
// the half selectors.
#if defined(__AVX2__)
typedef __m256i V8;
static inline V8 v_load(const void* p) { return _mm256_loadu_si256((const __m256i*)p); }
static inline V8 v_set32(i32 k) { return _mm256_set1_epi32(k); }
static inline V8 v_set16(i16 k) { return _mm256_set1_epi16(k); }
#define V_OP2(name, op) \
  static inline V8 name(V8 a, V8 b) { return op(a, b); }
V_OP2(v_madd, _mm256_madd_epi16)
V_OP2(v_add32, _mm256_add_epi32)
V_OP2(v_sub32, _mm256_sub_epi32)
V_OP2(v_sub16, _mm256_sub_epi16)
V_OP2(v_mullo16, _mm256_mullo_epi16)
V_OP2(v_mulhiu16, _mm256_mulhi_epu16)
V_OP2(v_or, _mm256_or_si256)
V_OP2(v_and, _mm256_and_si256)
V_OP2(v_maxu16, _mm256_max_epu16)
V_OP2(v_sign16, _mm256_sign_epi16)
V_OP2(v_subsu16, _mm256_subs_epu16)
V_OP2(v_unpacklo16, _mm256_unpacklo_epi16)
V_OP2(v_unpackhi16, _mm256_unpackhi_epi16)
V_OP2(v_unpacklo32, _mm256_unpacklo_epi32)
V_OP2(v_unpackhi32, _mm256_unpackhi_epi32)
V_OP2(v_unpacklo64, _mm256_unpacklo_epi64)
V_OP2(v_unpackhi64, _mm256_unpackhi_epi64)
V_OP2(v_packus32, _mm256_packus_epi32)
V_OP2(v_packus16, _mm256_packus_epi16)
V_OP2(v_shuffle8, _mm256_shuffle_epi8)
#undef V_OP2
static inline V8 v_abs16(V8 a) { return _mm256_abs_epi16(a); }
static inline V8 v_srai32(V8 a, int n) { return _mm256_srai_epi32(a, n); }
static inline V8 v_srli32(V8 a, int n) { return _mm256_srli_epi32(a, n); }
static inline V8 v_slli32(V8 a, int n) { return _mm256_slli_epi32(a, n); }
// Even 16-bit lanes come from a, odd ones from b.
static inline V8 v_blend_odd16(V8 a, V8 b) { return _mm256_blend_epi16(a, b, 0xAA); }
static inline bool v_zero(V8 a) { return _mm256_testz_si256(a, a); }
// Joins the lower halves of a and b. With v_highs it is the way to move data across the 128-bit
// boundary, which the other two-operand helpers cannot cross.
static inline V8 v_lows(V8 a, V8 b) { return _mm256_permute2x128_si256(a, b, 0x20); }
static inline V8 v_highs(V8 a, V8 b) { return _mm256_permute2x128_si256(a, b, 0x31); }
static inline __m128i v_low(V8 a) { return _mm256_castsi256_si128(a); }
static inline __m128i v_high(V8 a) { return _mm256_extracti128_si256(a, 1); }
#else
// l stands for the lower half of the AVX2 register and h for the upper one. v_load reads 32 bytes
// in both builds, so the code written on V8 has the same layout in each.
struct V8 {
  __m128i l, h;
};
static inline V8 v_load(const void* p) {
  return {_mm_loadu_si128((const __m128i*)p), _mm_loadu_si128((const __m128i*)p + 1)};
}
static inline V8 v_set32(i32 k) { return {_mm_set1_epi32(k), _mm_set1_epi32(k)}; }
static inline V8 v_set16(i16 k) { return {_mm_set1_epi16(k), _mm_set1_epi16(k)}; }
#define V_OP2(name, op) \
  static inline V8 name(V8 a, V8 b) { return {op(a.l, b.l), op(a.h, b.h)}; }
V_OP2(v_madd, _mm_madd_epi16)
V_OP2(v_add32, _mm_add_epi32)
V_OP2(v_sub32, _mm_sub_epi32)
V_OP2(v_sub16, _mm_sub_epi16)
V_OP2(v_mullo16, _mm_mullo_epi16)
V_OP2(v_mulhiu16, _mm_mulhi_epu16)
V_OP2(v_or, _mm_or_si128)
V_OP2(v_and, _mm_and_si128)
V_OP2(v_maxu16, _mm_max_epu16)
V_OP2(v_sign16, _mm_sign_epi16)
V_OP2(v_subsu16, _mm_subs_epu16)
V_OP2(v_unpacklo16, _mm_unpacklo_epi16)
V_OP2(v_unpackhi16, _mm_unpackhi_epi16)
V_OP2(v_unpacklo32, _mm_unpacklo_epi32)
V_OP2(v_unpackhi32, _mm_unpackhi_epi32)
V_OP2(v_unpacklo64, _mm_unpacklo_epi64)
V_OP2(v_unpackhi64, _mm_unpackhi_epi64)
V_OP2(v_packus32, _mm_packus_epi32)
V_OP2(v_packus16, _mm_packus_epi16)
V_OP2(v_shuffle8, _mm_shuffle_epi8)
#undef V_OP2
static inline V8 v_abs16(V8 a) { return {_mm_abs_epi16(a.l), _mm_abs_epi16(a.h)}; }
static inline V8 v_srai32(V8 a, int n) { return {_mm_srai_epi32(a.l, n), _mm_srai_epi32(a.h, n)}; }
static inline V8 v_srli32(V8 a, int n) { return {_mm_srli_epi32(a.l, n), _mm_srli_epi32(a.h, n)}; }
static inline V8 v_slli32(V8 a, int n) { return {_mm_slli_epi32(a.l, n), _mm_slli_epi32(a.h, n)}; }
static inline V8 v_blend_odd16(V8 a, V8 b) { return {_mm_blend_epi16(a.l, b.l, 0xAA), _mm_blend_epi16(a.h, b.h, 0xAA)}; }
static inline bool v_zero(V8 a) {
  __m128i o = _mm_or_si128(a.l, a.h);
  return _mm_testz_si128(o, o);
}
static inline V8 v_lows(V8 a, V8 b) { return {a.l, b.l}; }
static inline V8 v_highs(V8 a, V8 b) { return {a.h, b.h}; }
static inline __m128i v_low(V8 a) { return a.l; }
static inline __m128i v_high(V8 a) { return a.h; }
#endif

// The 1-D transform as sums of 16-bit products (pmaddwd) on eight lanes. Every output is a fixed
// integer combination of the eight inputs, so with the same 16-bit inputs the 32-bit sums wrap to
// the same values as the multiply-and-add form above. p[j] holds the input pairs (x[j], x[j + 4]).
static inline void idct_1d_madd(const V8 p[4], V8 y[8]) {
  // Packs two 16-bit factors, a for the lower input of each pair and b for the upper. On the pair
  // (x0, x4), k(8192, -8192) gives 8192 * (x0 - x4), the same as the shift by 13 in the other
  // form.
  auto k = [](i32 a, i32 b) { return v_set32((i32)((u32)(u16)(i16)a | (u32)(u16)(i16)b << 16)); };
  V8 t0 = v_madd(p[0], k(8192, 8192)), t1 = v_madd(p[0], k(8192, -8192));
  // Each factor is the total weight an input has in idct_1d_vec. Here x2 enters once through z1
  // and once directly, hence 4433 + 6270. In o0 below, x1 has -7373 from q1 and 9633 from z5,
  // which makes 2260.
  V8 t3 = v_madd(p[2], k(4433 + 6270, 4433)), t2 = v_madd(p[2], k(4433, 4433 - 15137));
  V8 e10 = v_add32(t0, t3), e13 = v_sub32(t0, t3);
  V8 e11 = v_add32(t1, t2), e12 = v_sub32(t1, t2);
  // Odd part: (x1, x5) and (x3, x7) with the combined constants of x1, x3, x5, x7.
  V8 o0 = v_add32(v_madd(p[1], k(2260, 9633)), v_madd(p[3], k(-6436, -11363)));
  V8 o1 = v_add32(v_madd(p[1], k(6437, 2261)), v_madd(p[3], k(-11362, 9633)));
  V8 o2 = v_add32(v_madd(p[1], k(9633, -11362)), v_madd(p[3], k(-2259, -6436)));
  V8 o3 = v_add32(v_madd(p[1], k(11363, 6437)), v_madd(p[3], k(9633, 2260)));
  y[0] = v_add32(e10, o3);
  y[7] = v_sub32(e10, o3);
  y[1] = v_add32(e11, o2);
  y[6] = v_sub32(e11, o2);
  y[2] = v_add32(e12, o1);
  y[5] = v_sub32(e12, o1);
  y[3] = v_add32(e13, o0);
  y[4] = v_sub32(e13, o0);
}

// The transform in 16-bit products when every dequantised coefficient is at most 1078 in
// magnitude: the largest sum of a row's constants is 61214, so the column pass then ends within
// 16 bits and both passes give exactly the 32-bit results. False (nothing written) otherwise.
static inline bool idct_block_fast(const i16* c, const u16* q, u8* out, u32 stride) {
  V8 d[4], hi_any = v_set32(0), lo_max = v_set32(0);
#pragma GCC unroll 8
  for (u32 i = 0; i < 4; i++) {
    V8 cv = v_load(c + 16 * i), qv = v_load(q + 16 * i);
    V8 a = v_abs16(cv);
    // Magnitudes are multiplied rather than signed values, so that a product over 16 bits shows in
    // the unsigned high half and the low half can be compared with the limit. The sign is put back
    // afterwards.
    V8 lo = v_mullo16(a, qv);
    hi_any = v_or(hi_any, v_mulhiu16(a, qv));
    lo_max = v_maxu16(lo_max, lo);
    d[i] = v_sign16(lo, cv);
  }
  // The subtraction saturates at zero, so a lane stays nonzero only if it is above 1078. At the
  // limit the column pass reaches about 1078 * 61214 / 2048 = 32221, which still fits a signed
  // 16-bit lane.
  if (!v_zero(v_or(hi_any, v_subsu16(lo_max, v_set16(1078))))) return false;
  // d[i] holds rows 2i and 2i + 1. Pairs (row j, row j + 4) over the eight columns.
  V8 p[4], y[8];
#pragma GCC unroll 8
  for (u32 i = 0; i < 2; i++) {
    // The unpacks pair the rows inside each half: for i = 0, rows 0 and 4 in the lower halves and
    // rows 1 and 5 in the upper. Regrouping the halves gives p[0] the pairs (0, 4) and p[1] the
    // pairs (1, 5), each over all eight columns.
    V8 lo = v_unpacklo16(d[i], d[i + 2]), hi = v_unpackhi16(d[i], d[i + 2]);
    p[2 * i] = v_lows(lo, hi);
    p[2 * i + 1] = v_highs(lo, hi);
  }
  idct_1d_madd(p, y);
  const V8 r1 = v_set32(1024);
#pragma GCC unroll 8
  // Drops 11 of the 13 fraction bits and keeps two for the second pass. The final shift of 18
  // removes 13 + 2 bits and the factor of 8 that the two passes build up.
  for (u32 k = 0; k < 8; k++) y[k] = v_srai32(v_add32(y[k], r1), 11);
  // Rows r and r + 4 of the column pass: per row the pairs (column j, column j + 4) as 16-bit
  // halves, then a 4 x 4 transpose of those pairs in each 128-bit half.
  V8 v[4];
#pragma GCC unroll 8
  // The column results fit 16 bits, so columns 4 to 7 can be shifted into the odd lanes next to
  // columns 0 to 3. That makes the pairs the second call needs.
  for (u32 r = 0; r < 4; r++) v[r] = v_blend_odd16(v_lows(y[r], y[r + 4]), v_slli32(v_highs(y[r], y[r + 4]), 16));
  V8 t0 = v_unpacklo32(v[0], v[1]), t1 = v_unpackhi32(v[0], v[1]);
  V8 t2 = v_unpacklo32(v[2], v[3]), t3 = v_unpackhi32(v[2], v[3]);
  p[0] = v_unpacklo64(t0, t2);
  p[1] = v_unpackhi64(t0, t2);
  p[2] = v_unpacklo64(t1, t3);
  p[3] = v_unpackhi64(t1, t3);
  idct_1d_madd(p, y);
  // y[k]: output column k, rows 0-3 then 4-7. The 10-bit wrap plus 128 is ((v + 512) & 1023) - 384
  // with v = (y + 2^17) >> 18; the packs then clamp to 0..255.
  const V8 r2 = v_set32(131072 + (512 << 18)), m10 = v_set32(1023);
#pragma GCC unroll 8
  // For v = 20 this gives 532, and 532 - 384 = 148. For v = 600 it gives 1112 & 1023 = 88, and 88
  // - 384 = -296 is clamped to 0, as in idct_sample. A logical shift will do because the mask
  // keeps just the ten bits above bit 17.
  for (u32 k = 0; k < 8; k++) y[k] = v_and(v_srli32(v_add32(y[k], r2), 18), m10);
  const V8 k384 = v_set16(384);
  V8 w01 = v_sub16(v_packus32(y[0], y[1]), k384), w23 = v_sub16(v_packus32(y[2], y[3]), k384);
  V8 w45 = v_sub16(v_packus32(y[4], y[5]), k384), w67 = v_sub16(v_packus32(y[6], y[7]), k384);
  // Bytes column-major per half (column k, row r at 4k + r), to row-major.
  alignas(32) static const u8 tr_bytes[32] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  const V8 tr = v_load(tr_bytes);
  V8 a = v_shuffle8(v_packus16(w01, w23), tr), b = v_shuffle8(v_packus16(w45, w67), tr);
  // a holds columns 0 to 3 and b columns 4 to 7 of the same rows. Interleaving their 32-bit groups
  // gives whole rows: 0, 1, 4 and 5 in rows01, and 2, 3, 6 and 7 in rows23.
  V8 rows01 = v_unpacklo32(a, b), rows23 = v_unpackhi32(a, b);
  __m128i l01 = v_low(rows01), h01 = v_high(rows01), l23 = v_low(rows23), h23 = v_high(rows23);
  _mm_storel_epi64((__m128i*)out, l01);
  _mm_storeh_pd((double*)(out + stride), _mm_castsi128_pd(l01));
  _mm_storel_epi64((__m128i*)(out + 2 * stride), l23);
  _mm_storeh_pd((double*)(out + 3 * stride), _mm_castsi128_pd(l23));
  _mm_storel_epi64((__m128i*)(out + 4 * stride), h01);
  _mm_storeh_pd((double*)(out + 5 * stride), _mm_castsi128_pd(h01));
  _mm_storel_epi64((__m128i*)(out + 6 * stride), h23);
  _mm_storeh_pd((double*)(out + 7 * stride), _mm_castsi128_pd(h23));
  return true;
}

// Four columns (or rows) per step: the column pass on each half of the block, a transpose, the
// row pass on four rows at a time, and the 10-bit wrap, +128 and clamp on the packed results.
static void idct_block(const i16* c, const u16* q, u8* out, u32 stride) {
  // The mask leaves out the DC term, so any is zero exactly when the 63 AC coefficients are. Such
  // a block is flat and needs just one sample value.
  __m128i any = _mm_and_si128(_mm_loadu_si128((const __m128i*)c), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  for (u32 r = 1; r < 8; r++) any = _mm_or_si128(any, _mm_loadu_si128((const __m128i*)(c + r * 8)));
  if (_mm_testz_si128(any, any)) {
    // Follows both passes with their rounding for the single nonzero input. For c[0] = 10 and q[0]
    // = 16, dc is 160, col is 640 and the second shift gives 20, so each sample is 148.
    u32 dc = (u32)(i32)c[0] * q[0];
    u32 col = (u32)((i32)((dc << 13) + 1024) >> 11);
    u8 v = idct_sample((u32)((i32)((col << 13) + 131072) >> 18));
    for (u32 y = 0; y < 8; y++) memset(out + y * stride, v, 8);
    return;
  }
  // A refusal has written nothing, so the 32-bit paths below can start from the untouched
  // coefficients.
  if (idct_block_fast(c, q, out, stride)) return;
#if defined(__AVX2__)
  // Eight columns, then eight rows, per step, in 32-bit products.
  __m256i x8[8], y8[8];
  for (u32 k = 0; k < 8; k++) {
    __m256i cv = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)(c + k * 8)));
    __m256i qv = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)(q + k * 8)));
    x8[k] = _mm256_mullo_epi32(cv, qv);
  }
  idct_1d_vec8(x8, y8);
  for (u32 k = 0; k < 8; k++) y8[k] = _mm256_srai_epi32(_mm256_add_epi32(y8[k], _mm256_set1_epi32(1024)), 11);
  transpose8(y8);
  idct_1d_vec8(y8, x8);
  for (u32 k = 0; k < 8; k++) {
    __m256i v = _mm256_srai_epi32(_mm256_add_epi32(x8[k], _mm256_set1_epi32(131072)), 18);
    // Shifting up and back down by 22 sign-extends the low 10 bits, the same wrap as in
    // idct_sample.
    v = _mm256_srai_epi32(_mm256_slli_epi32(v, 22), 22);
    x8[k] = _mm256_add_epi32(v, _mm256_set1_epi32(128));
  }
  transpose8(x8);
  for (u32 r = 0; r < 8; r += 2) {
    // The pack works per 128-bit half and leaves the two rows' quarters alternating. 0xD8 swaps
    // the middle two, which puts row r in the lower half and row r + 1 in the upper.
    __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(x8[r], x8[r + 1]), 0xD8);
    p = _mm256_packus_epi16(p, p);
    _mm_storel_epi64((__m128i*)(out + r * stride), _mm256_castsi256_si128(p));
    _mm_storel_epi64((__m128i*)(out + (r + 1) * stride), _mm256_extracti128_si256(p, 1));
  }
#else
  __m128i ws[8][2];  // row r, columns 4h..4h+3
  for (u32 h = 0; h < 2; h++) {
    __m128i x[8], y[8];
    for (u32 k = 0; k < 8; k++) {
      __m128i cv = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i*)(c + k * 8 + 4 * h)));
      __m128i qv = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i*)(q + k * 8 + 4 * h)));
      x[k] = _mm_mullo_epi32(cv, qv);
    }
    idct_1d_vec(x, y);
    for (u32 k = 0; k < 8; k++) ws[k][h] = _mm_srai_epi32(_mm_add_epi32(y[k], _mm_set1_epi32(1024)), 11);
  }
  // Row pass for rows 4g to 4g + 3. Transposing puts column k of those four rows in x[k], as the
  // 1-D routine expects, and the two transposes after it turn the results back into rows.
  for (u32 g = 0; g < 2; g++) {
    __m128i x[8], y[8];
    for (u32 h = 0; h < 2; h++) {
      __m128i a = ws[4 * g][h], b = ws[4 * g + 1][h], cc = ws[4 * g + 2][h], d = ws[4 * g + 3][h];
      transpose4(a, b, cc, d);
      x[4 * h] = a;
      x[4 * h + 1] = b;
      x[4 * h + 2] = cc;
      x[4 * h + 3] = d;
    }
    idct_1d_vec(x, y);
    for (u32 k = 0; k < 8; k++) {
      __m128i v = _mm_srai_epi32(_mm_add_epi32(y[k], _mm_set1_epi32(131072)), 18);
      v = _mm_srai_epi32(_mm_slli_epi32(v, 22), 22);
      y[k] = _mm_add_epi32(v, _mm_set1_epi32(128));
    }
    transpose4(y[0], y[1], y[2], y[3]);
    transpose4(y[4], y[5], y[6], y[7]);
    for (u32 j = 0; j < 4; j++) {
      __m128i p = _mm_packus_epi16(_mm_packs_epi32(y[j], y[4 + j]), _mm_setzero_si128());
      _mm_storel_epi64((__m128i*)(out + (4 * g + j) * stride), p);
    }
  }
#endif
}

// ---------------------------------------------------------------------------------------------
// Segments

static bool read_sof(JpegDecoder* d, u32 code) {
  if (d->sof_seen) return fail(d, "jpeg: more than one SOF");
  u64 p = d->position;
  if (d->size - p < 2) return fail(d, "jpeg: truncated segment");
  u32 len = seg_len(d, p);
  if (len < 8 || len > d->size - p) return fail(d, "jpeg: bad SOF length");
  const u8* s = d->data + p + 2;
  if (s[0] != 8) return fail(d, "jpeg: only 8-bit precision is supported (12-bit refused)");
  u32 h = (u32)s[1] << 8 | s[2], w = (u32)s[3] << 8 | s[4];
  if (h == 0) return fail(d, "jpeg: height 0 (DNL) is not supported");
  if (w == 0) return fail(d, "jpeg: width 0");
  // Both tests are needed: two sides of 65500 would pass the first but multiply to far more than
  // 2^28 pixels. The product is taken in 64 bits so that it cannot wrap.
  if (w > 65500 || h > 65500 || (u64)w * h > ((u64)1 << 28)) return fail(d, "jpeg: image too large");
  u32 n = s[5];
  if (n == 0 || n == 2 || n > 4) return fail(d, "jpeg: only 1, 3 or 4 components are supported");
  if (len != 8 + 3 * n) return fail(d, "jpeg: bad SOF length");
  d->width = w;
  d->height = h;
  d->ncomp = n;
  d->hmax = d->vmax = 1;
  for (u32 i = 0; i < n; i++) {
    JpegComponent* c = &d->comp[i];
    c->id = s[6 + 3 * i];
    c->h = s[7 + 3 * i] >> 4;
    c->v = s[7 + 3 * i] & 15;
    c->tq = s[8 + 3 * i];
    if (c->h < 1 || c->h > 4 || c->v < 1 || c->v > 4 || c->tq > 3) return fail(d, "jpeg: bad component sampling or table");
    for (u32 j = 0; j < i; j++)
      if (d->comp[j].id == c->id) return fail(d, "jpeg: duplicate component id");
    if (c->h > d->hmax) d->hmax = c->h;
    if (c->v > d->vmax) d->vmax = c->v;
  }
  d->progressive = code == 0xC2;
  // Rounds up to whole MCUs. A 17-pixel width with hmax 2 needs (17 + 15) / 16 = 2 of them, and a
  // component with h = 1 then has (17 + 1) / 2 = 9 samples across but a stride of 16.
  d->mcus_across = (w + 8 * d->hmax - 1) / (8 * d->hmax);
  d->mcus_down = (h + 8 * d->vmax - 1) / (8 * d->vmax);
  for (u32 i = 0; i < n; i++) {
    JpegComponent* c = &d->comp[i];
    // upsample_row works with the whole-number factors hmax / h and vmax / v, so a ratio such as 3
    // to 2 is refused here.
    if (d->hmax % c->h || d->vmax % c->v) return fail(d, "jpeg: fractional sampling factors are not supported");
    c->blocks_across = c->h * d->mcus_across;
    c->blocks_down = c->v * d->mcus_down;
    c->width = (c->h * w + d->hmax - 1) / d->hmax;
    c->height = (c->v * h + d->vmax - 1) / d->vmax;
    c->stride = c->blocks_across * 8;
    for (u32 k = 0; k < 64; k++) c->coef_bits[k] = -1;
    if (d->allocator) {
      const Allocator* a = d->allocator;
      // One byte per sample over all the blocks, padding included. The coefficient plane has one
      // 16-bit value per sample, hence twice the bytes.
      u64 plane = (u64)c->stride * c->blocks_down * 8;
      c->samples = (u8*)a->alloc(a->ctx, plane, 16, 0);
      // The coefficients are cleared a block row at a time as the scans first reach each row
      // (clear_coef_rows), so that a file that fails early touches little of a large plane.
      if (d->progressive) c->coefs = (i16*)a->alloc(a->ctx, plane * 2, 16, 0);
      c->coef_rows_cleared = 0;
    }
  }
  d->sof_seen = 1;
  d->position = p + len;
  return true;
}

// Resolves the component ids of a scan to indexes in comp and stores its table choices and
// progression parameters. It decodes nothing: position is left on the first entropy-coded byte,
// where decode_scan starts.
static bool read_sos(JpegDecoder* d) {
  if (!d->sof_seen) return fail(d, "jpeg: SOS before SOF");
  u64 p = d->position;
  if (d->size - p < 2) return fail(d, "jpeg: truncated segment");
  u32 len = seg_len(d, p);
  if (len <= 5 || len > d->size - p) return fail(d, "jpeg: bad SOS length");
  const u8* s = d->data + p + 2;
  u32 ns = s[0];
  if (ns < 1 || ns > 4 || ns > d->ncomp || len != 6 + 2 * ns) return fail(d, "jpeg: bad SOS component count");
  u32 blocks = 0;
  for (u32 i = 0; i < ns; i++) {
    u32 id = s[1 + 2 * i], tables = s[2 + 2 * i];
    u32 ci = 0;
    while (ci < d->ncomp && d->comp[ci].id != id) ci++;
    if (ci == d->ncomp) return fail(d, "jpeg: SOS names an unknown component");
    // A component listed twice would be decoded twice within each MCU.
    for (u32 j = 0; j < i; j++)
      if (d->scan_comp[j] == ci) return fail(d, "jpeg: SOS repeats a component");
    if ((tables >> 4) > 3 || (tables & 15) > 3) return fail(d, "jpeg: bad SOS table selector");
    d->comp[ci].dc_table = tables >> 4;
    d->comp[ci].ac_table = tables & 15;
    d->scan_comp[i] = ci;
    blocks += (u32)d->comp[ci].h * d->comp[ci].v;
  }
  // The limit is for interleaved scans only. With one component an MCU is a single block, whatever
  // its sampling factors.
  if (ns > 1 && blocks > 10) return fail(d, "jpeg: too many blocks per MCU");
  d->scan_ncomp = ns;
  const u8* t = s + 1 + 2 * ns;
  d->ss = t[0];
  d->se = t[1];
  d->ah = t[2] >> 4;
  d->al = t[2] & 15;
  // DC and AC never share a progressive scan, an AC band belongs to one component, and a
  // refinement pass sends exactly the next lower bit, so ah must be al + 1. Since se is at most
  // 63, the band loops stay inside the block.
  if (d->progressive) {
    bool ok = true;
    if (d->ss == 0 && d->se != 0) ok = false;
    if (d->ss > 0 && (d->se < d->ss || d->se > 63 || ns != 1)) ok = false;
    if (d->ah > 0 && d->ah != d->al + 1) ok = false;
    if (d->al > 13) ok = false;
    if (!ok) return fail(d, "jpeg: bad progression parameters");
  }
  // A scan visits each of its blocks however few bytes it takes, because one end-of-band run can
  // cover thousands of them. The cap bounds that work.
  if (++d->scans > 500) return fail(d, "jpeg: too many scans");
  d->position = p + len;
  return true;
}

// One segment may hold several tables, hence the loop. A table sent again between scans is rebuilt
// in place, so each scan uses the tables as they stand when it starts.
static bool read_dht(JpegDecoder* d) {
  u64 p = d->position;
  if (d->size - p < 2) return fail(d, "jpeg: truncated segment");
  u32 len = seg_len(d, p);
  if (len < 2 || len > d->size - p) return fail(d, "jpeg: bad DHT length");
  u64 q = p + 2, end = p + len;
  while (q < end) {
    if (end - q < 17) return fail(d, "jpeg: truncated DHT");
    u32 tc = d->data[q] >> 4, th = d->data[q] & 15;
    if (tc > 1 || th > 3) return fail(d, "jpeg: bad DHT table class/id");
    u8 counts[16];
    memcpy(counts, d->data + q + 1, 16);
    u32 total = 0;
    for (u32 i = 0; i < 16; i++) total += counts[i];
    q += 17;
    // The first test keeps the copy inside values, the second keeps it inside the segment.
    if (total > 256 || total > end - q) return fail(d, "jpeg: bad DHT counts");
    JpegHuffmanTable* t = tc == 0 ? &d->dc[th] : &d->ac[th];
    // The symbols have to be in place first, since build_huffman reads them for both of its lookup
    // tables.
    memcpy(t->values, d->data + q, total);
    q += total;
    if (!build_huffman(d, t, counts, tc == 0)) return false;
  }
  d->position = end;
  return true;
}

// Reads one or more tables, with steps of one byte (pq = 0) or of two bytes, high byte first (pq =
// 1). Steps of zero are accepted here; finish_progressive looks for them before it divides.
static bool read_dqt(JpegDecoder* d) {
  u64 p = d->position;
  if (d->size - p < 2) return fail(d, "jpeg: truncated segment");
  u32 len = seg_len(d, p);
  if (len < 2 || len > d->size - p) return fail(d, "jpeg: bad DQT length");
  u64 q = p + 2, end = p + len;
  while (q < end) {
    u32 pq = d->data[q] >> 4, tq = d->data[q] & 15;
    if (pq > 1 || tq > 3) return fail(d, "jpeg: bad DQT table");
    q++;
    u32 need = pq ? 128 : 64;
    if (end - q < need) return fail(d, "jpeg: truncated DQT");
    for (u32 i = 0; i < 64; i++) {
      u32 v = pq ? (u32)d->data[q + 2 * i] << 8 | d->data[q + 2 * i + 1] : d->data[q + i];
      d->quant[tq][zigzag[i]] = (u16)v;
    }
    d->quant_defined[tq] = 1;
    q += need;
  }
  d->position = end;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Block decoding

static inline bool check_truncation(JpegDecoder* d) {
  if (d->br.bits < d->br.fill_bits) return fail(d, "jpeg: entropy data truncated");
  return true;
}

// Decodes one block into the scratch array and transforms it at once into the component plane at
// block (bx, by). A lookup in fast_ac handles a short code and its value in one step; other
// symbols go through huff_decode and get_bits.
static bool decode_block_sequential(JpegDecoder* d, JpegComponent* c, u32 bx, u32 by) {
  JpegBitReader* r = &d->br;
  i16* blk = d->block;
  memset(blk, 0, 128);
  const JpegHuffmanTable* dct = &d->dc[c->dc_table];
  const JpegHuffmanTable* act = &d->ac[c->ac_table];
  i32 s = huff_decode(r, dct);
  // 8-bit samples need at most 11 bits for a DC difference, and a negative s means that no code
  // matched.
  if (s < 0 || s > 11) return fail(d, "jpeg: corrupt DC code");
  u32 diff = (u32)extend(get_bits(r, (u32)s), (u32)s);
  c->dc_pred += diff;
  blk[0] = (i16)(u16)c->dc_pred;
  u32 k = 1;
  // The window and its bit count stay in registers while codes are found in the lookahead table.
  u64 window = r->window;
  u32 bits = r->bits;
  while (k < 64) {
    if (bits < 16) {
      // The local copies and the reader must agree whenever a helper uses the reader: they are
      // written back before the call and loaded again after it. Missing either step would repeat
      // or lose bits.
      r->window = window;
      r->bits = bits;
      bits_fill(r);
      window = r->window;
      bits = r->bits;
    }
    i32 f = act->fast_ac[window >> (64 - JPEG_FAST_AC)];
    if (f) {
      // The count covers the code and its value bits, so nothing more has to be read for this
      // coefficient.
      u32 n = (u32)f & 15;
      window <<= n;
      bits -= n;
      if (f & 0x100) break;  // end of block
      k += ((u32)f >> 4) & 15;
      if (k > 63) return fail(d, "jpeg: AC coefficient index past 63");
      blk[zigzag[k]] = (i16)(f >> 16);
      k++;
      continue;
    }
    r->window = window;
    r->bits = bits;
    i32 rs = huff_decode(r, act);
    if (rs < 0) return fail(d, "jpeg: corrupt AC code");
    u32 run = (u32)rs >> 4, size = (u32)rs & 15;
    if (size == 0) {
      window = r->window;
      bits = r->bits;
      if (run == 15) {
        // Sixteen zeros that reach past position 63 simply end the loop. Only a run followed by a
        // value is refused for going too far.
        k += 16;
        continue;
      }
      break;
    }
    k += run;
    if (k > 63) return fail(d, "jpeg: AC coefficient index past 63");
    blk[zigzag[k]] = (i16)extend(get_bits(r, size), size);
    window = r->window;
    bits = r->bits;
    k++;
  }
  r->window = window;
  r->bits = bits;
  if (!check_truncation(d)) return false;
  idct_block(blk, d->quant[c->tq], c->samples + (u64)by * 8 * c->stride + (u64)bx * 8, c->stride);
  return true;
}

// Zeroes the coefficient rows below `rows` not cleared yet. The working memory may hold an
// earlier image's data, and a progressive scan only adds to what the rows hold.
static void clear_coef_rows(JpegComponent* c, u32 rows) {
  if (rows <= c->coef_rows_cleared) return;
  u64 row_coefs = (u64)c->blocks_across * 64;
  // Clears all rows from the old mark up to the new one, so rows that were skipped are covered too
  // and coef_rows_cleared stays a single boundary.
  memset(c->coefs + c->coef_rows_cleared * row_coefs, 0, (rows - c->coef_rows_cleared) * row_coefs * sizeof(i16));
  c->coef_rows_cleared = rows;
}

// Adds what one scan knows about one block to its stored coefficients. ss separates DC from AC
// scans and ah separates first passes from refinements, which gives four cases. Nothing is
// transformed here, because a later scan may still change the block; finish_progressive does that
// at the end.
static bool decode_block_progressive(JpegDecoder* d, JpegComponent* c, u32 bx, u32 by) {
  if (by >= c->coef_rows_cleared) clear_coef_rows(c, by + 1);
  JpegBitReader* r = &d->br;
  i16* blk = c->coefs + ((u64)by * c->blocks_across + bx) * 64;
  if (d->ss == 0) {
    if (d->ah == 0) {
      i32 s = huff_decode(r, &d->dc[c->dc_table]);
      if (s < 0 || s > 11) return fail(d, "jpeg: corrupt DC code");
      // Added in 64 bits so that leaving the 32-bit range can be noticed.
      i64 pred = (i64)(i32)c->dc_pred + extend(get_bits(r, (u32)s), (u32)s);
      if (pred < INT32_MIN || pred > INT32_MAX) return fail(d, "jpeg: DC predictor overflow");
      c->dc_pred = (u32)(i32)pred;
      // The first DC pass leaves out the low al bits and the shift restores the scale: a
      // prediction of 5 with al = 1 is stored as 10. dc_pred itself stays unshifted for the next
      // block.
      blk[0] = (i16)(u16)(c->dc_pred << d->al);
    } else {
      // A DC refinement is one raw bit per block, with no Huffman code.
      if (get_bits(r, 1)) blk[0] = (i16)(u16)((u32)(u16)blk[0] | (1u << d->al));
    }
    return check_truncation(d);
  }
  const JpegHuffmanTable* act = &d->ac[c->ac_table];
  const u32 se = d->se;
  if (d->ah == 0) {
    // An earlier block's end-of-band run covers this one, so its band stays zero and no bits are
    // read.
    if (d->eobrun > 0) {
      d->eobrun--;
      return check_truncation(d);
    }
    for (u32 k = d->ss; k <= se;) {
      i32 rs = huff_decode(r, act);
      if (rs < 0) return fail(d, "jpeg: corrupt AC code");
      u32 run = (u32)rs >> 4, s = (u32)rs & 15;
      if (s) {
        k += run;
        if (k > se) return fail(d, "jpeg: AC coefficient index past the band");
        blk[zigzag[k]] = (i16)(u16)((u32)extend(get_bits(r, s), s) << d->al);
        k++;
      } else if (run == 15) {
        k += 16;
      } else {
        // The run length includes this block, so one is taken off. With run = 2 and extra bits 01
        // it covers 4 + 1 = 5 blocks, which leaves 4 after this one.
        d->eobrun = (1u << run) - 1 + get_bits(r, run);
        break;
      }
    }
    return check_truncation(d);
  }
  // Refinement.
  const i32 p1 = 1 << d->al, m1 = -(1 << d->al);
  u32 k = d->ss;
  auto refine = [&](i16* coef) {
    if (get_bits(r, 1)) {
      // Moves the coefficient one step away from zero: with al = 1, 4 becomes 6 and -4 becomes -6.
      // One that already has this bit is left alone.
      if ((*coef & p1) == 0) *coef = (i16)(u16)((u32)(i32)*coef + (u32)(*coef >= 0 ? p1 : m1));
    }
  };
  if (d->eobrun == 0) {
    for (; k <= se; k++) {
      i32 rs = huff_decode(r, act);
      if (rs < 0) return fail(d, "jpeg: corrupt AC code");
      i32 run = rs >> 4;
      u32 s = (u32)rs & 15;
      i32 value = 0;
      if (s) {
        // A coefficient that first becomes nonzero in a refinement pass has magnitude one step, so
        // the only valid size is 1 and the bit that follows is its sign.
        if (s != 1) return fail(d, "jpeg: bad AC refinement magnitude");
        value = get_bits(r, 1) ? p1 : m1;
      } else if (run != 15) {
        // Unlike in the first pass, the current block stays in the count. Its remaining nonzero
        // coefficients still need their correction bits, which the loop below reads before it
        // takes this block off.
        d->eobrun = (1u << run) + get_bits(r, (u32)run);
        break;
      }
      // Each nonzero coefficient passed on the way takes a correction bit, and only zeros count
      // against run. The walk stops on the zero that is to receive value. For the sixteen-zero
      // symbol run starts at 15, so it stops on the sixteenth zero and the k++ of the for loop
      // steps over it.
      do {
        i16* coef = blk + zigzag[k];
        if (*coef != 0) {
          refine(coef);
        } else {
          if (--run < 0) break;
        }
        k++;
      } while (k <= se);
      if (s) {
        if (k > se) return fail(d, "jpeg: AC coefficient index past the band");
        blk[zigzag[k]] = (i16)value;
      }
    }
  }
  // Reached both by a run that starts in this block and by one carried in from an earlier block.
  // In the first case k is already past the part that was coded.
  if (d->eobrun > 0) {
    for (; k <= se; k++) {
      i16* coef = blk + zigzag[k];
      if (*coef != 0) refine(coef);
    }
    d->eobrun--;
  }
  return check_truncation(d);
}

// Finds the marker at or after pos and requires it to be the next in the cycle of eight. The bit
// reader does not move past a marker, so the search can start at pos and skips any unused entropy
// bytes. Everything that carries over between blocks is then cleared: buffered bits, padding
// count, DC predictions and the end-of-band run.
static bool read_restart(JpegDecoder* d) {
  JpegBitReader* r = &d->br;
  u64 p = r->pos;
  for (;;) {
    if (p + 1 >= d->size) return fail(d, "jpeg: missing or wrong restart marker");
    if (d->data[p] == 0xFF && d->data[p + 1] != 0x00 && d->data[p + 1] != 0xFF) break;
    p++;
  }
  if (d->data[p + 1] != 0xD0 + d->next_restart) return fail(d, "jpeg: missing or wrong restart marker");
  r->pos = p + 2;
  d->next_restart = (d->next_restart + 1) & 7;
  r->window = 0;
  r->bits = 0;
  r->fill_bits = 0;
  r->marker = 0;
  for (u32 i = 0; i < d->ncomp; i++) d->comp[i].dc_pred = 0;
  d->eobrun = 0;
  return true;
}

// Prepares tables and reader for one scan, decodes its blocks in scan order, and hands the
// reader's position back to the marker walk.
static bool decode_scan(JpegDecoder* d) {
  // Some streams, such as Motion JPEG frames, leave out their DHT segments and mean the standard
  // tables. Those fill slots 0 and 1 of each class if still undefined, on the first scan of a
  // sequential image.
  if (!d->progressive && d->scans == 1) {
    struct Default {
      JpegHuffmanTable* t;
      const u8* counts;
      const u8* values;
      u32 n;
      bool dc;
    } defaults[4] = {{&d->dc[0], k_dc_lum_counts, k_dc_values, 12, true},
                     {&d->dc[1], k_dc_chr_counts, k_dc_values, 12, true},
                     {&d->ac[0], k_ac_lum_counts, k_ac_lum_values, 162, false},
                     {&d->ac[1], k_ac_chr_counts, k_ac_chr_values, 162, false}};
    for (auto& def : defaults) {
      if (def.t->defined) continue;
      memcpy(def.t->values, def.values, def.n);
      if (!build_huffman(d, def.t, def.counts, def.dc)) return false;
    }
  }
  for (u32 i = 0; i < d->scan_ncomp; i++) {
    JpegComponent* c = &d->comp[d->scan_comp[i]];
    c->dc_pred = 0;
    c->has_data = 1;
    // A DC refinement reads raw bits and an AC scan has no DC part, so a progressive scan only has
    // to bring the tables it will use.
    bool need_dc = !d->progressive || (d->ss == 0 && d->ah == 0);
    bool need_ac = !d->progressive || d->ss > 0;
    if (need_dc && !d->dc[c->dc_table].defined) return fail(d, "jpeg: scan uses an undefined DC table");
    if (need_ac && !d->ac[c->ac_table].defined) return fail(d, "jpeg: scan uses an undefined AC table");
    if (!d->quant_defined[c->tq]) return fail(d, "jpeg: component uses an undefined quantization table");
    if (d->progressive) {
      // Notes the precision reached by each position of the band. read_sos has made sure that a DC
      // scan covers position 0 only.
      u32 last = d->ss == 0 ? 0 : d->se;
      for (u32 k = d->ss; k <= last; k++) c->coef_bits[k] = (i32)d->al;
    }
  }
  JpegBitReader* r = &d->br;
  *r = JpegBitReader{};
  r->data = d->data;
  // The limit is the end of the data, not of the scan, whose length is not stored. The reader
  // stops at the next marker by itself.
  r->pos = d->position;
  r->end = d->size;
  d->eobrun = 0;
  d->restarts_left = d->restart_interval;
  d->next_restart = 0;
  auto block = [&](JpegComponent* c, u32 bx, u32 by) -> bool {
    return d->progressive ? decode_block_progressive(d, c, bx, by) : decode_block_sequential(d, c, bx, by);
  };
  auto restart = [&]() -> bool {
    if (!d->restart_interval) return true;
    // The marker is read just before the MCU that needs it, so none is expected after the last MCU
    // of a scan.
    if (d->restarts_left == 0) {
      if (!read_restart(d)) return false;
      d->restarts_left = d->restart_interval;
    }
    d->restarts_left--;
    return true;
  };
  if (d->scan_ncomp == 1) {
    JpegComponent* c = &d->comp[d->scan_comp[0]];
    // A scan of one component covers only the blocks that hold image samples. At a width of 9
    // samples that is 2 blocks, even if the MCU padding makes blocks_across larger.
    u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
    for (u32 by = 0; by < bh; by++)
      for (u32 bx = 0; bx < bw; bx++) {
        if (!restart() || !block(c, bx, by)) return false;
      }
  } else {
    for (u32 my = 0; my < d->mcus_down; my++)
      for (u32 mx = 0; mx < d->mcus_across; mx++) {
        if (!restart()) return false;
        // Within an MCU the components follow in scan order, each with h x v blocks row by row.
        // This also decodes the padding blocks at the right and bottom edges, for which the planes
        // have room.
        for (u32 i = 0; i < d->scan_ncomp; i++) {
          JpegComponent* c = &d->comp[d->scan_comp[i]];
          for (u32 v = 0; v < c->v; v++)
            for (u32 h = 0; h < c->h; h++)
              if (!block(c, mx * c->h + h, my * c->v + v)) return false;
        }
      }
  }
  // The walk continues from here and skips leftover bytes up to the next 0xFF.
  d->position = r->pos;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Marker walk

static bool read_markers(JpegDecoder* d, bool header_mode) {
  if (d->size < 4 || d->data[0] != 0xFF || d->data[1] != 0xD8) return fail(d, "jpeg: missing SOI");
  d->position = 2;
  for (;;) {
    u64 p = d->position;
    while (p < d->size && d->data[p] != 0xFF) p++;
    while (p < d->size && d->data[p] == 0xFF) p++;
    if (p >= d->size) return fail(d, "jpeg: unexpected end of data (no EOI)");
    u32 code = d->data[p];
    d->position = p + 1;
    switch (code) {
      // An 0xFF with a stuffed zero is entropy data left over after a scan, not a marker.
      case 0x00: break;
      case 0xC0:
      case 0xC1:
      case 0xC2:
        if (!read_sof(d, code)) return false;
        break;
      case 0xC3: return fail(d, "jpeg: lossless JPEG is not supported");
      case 0xC4:
        if (!read_dht(d)) return false;
        break;
      case 0xC5: case 0xC6: case 0xC7: case 0xCD: case 0xCE: case 0xCF:
        return fail(d, "jpeg: hierarchical JPEG is not supported");
      case 0xC9: case 0xCA: case 0xCB: return fail(d, "jpeg: arithmetic-coded JPEG is not supported");
      case 0xCC: return fail(d, "jpeg: arithmetic conditioning (DAC) is not supported");
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        return fail(d, "jpeg: restart marker outside a scan");
      case 0xD8: return fail(d, "jpeg: unexpected SOI");
      case 0xD9:
        if (header_mode) return fail(d, "jpeg: no scan before EOI");
        return true;
      case 0xDA:
        if (!read_sos(d)) return false;
        if (header_mode) {
          // Where the entropy-coded data begin, passed on to the caller through JpegInfo.
          d->first_scan_data = d->position;
          return true;
        }
        if (!decode_scan(d)) return false;
        break;
      case 0xDB:
        if (!read_dqt(d)) return false;
        break;
      case 0xDC: return fail(d, "jpeg: DNL is not supported");
      case 0xDD: {
        if (d->size - d->position < 2) return fail(d, "jpeg: truncated segment");
        u32 len = seg_len(d, d->position);
        if (len != 4 || d->size - d->position < 4) return fail(d, "jpeg: bad DRI");
        // May change between scans; decode_scan takes the value when a scan starts. Zero turns
        // restart markers off.
        d->restart_interval = seg_len(d, d->position + 2);
        d->position += 4;
        break;
      }
      default:
        if (code >= 0xE0 && code <= 0xEF) {
          if (d->size - d->position < 2) return fail(d, "jpeg: truncated segment");
          u32 len = seg_len(d, d->position);
          if (len < 2 || len > d->size - d->position) return fail(d, "jpeg: bad APP/COM length");
          const u8* pl = d->data + d->position + 2;
          u32 n = len - 2;
          if (code == 0xE0 && n >= 14 && memcmp(pl, "JFIF", 5) == 0) d->jfif_seen = 1;
          if (code == 0xE1 && n >= 14 && memcmp(pl, "Exif\0\0", 6) == 0) {
            // The six identifier bytes are stripped first. A result of 0 leaves the orientation as
            // it was, which is 1 unless an earlier segment changed it.
            u32 o = image_exif_orientation(pl + 6, n - 6);
            if (o) d->orientation = o;
          }
          // The test n >= 12 makes sure that the transform byte at offset 11 lies in the segment.
          if (code == 0xEE && n >= 12 && memcmp(pl, "Adobe", 5) == 0) {
            d->adobe_seen = 1;
            d->adobe_transform = pl[11];
          }
          d->position += len;
        } else if (code >= 0xF0 && code <= 0xFE) {
          if (d->size - d->position < 2) return fail(d, "jpeg: truncated segment");
          u32 len = seg_len(d, d->position);
          if (len < 2 || len > d->size - d->position) return fail(d, "jpeg: bad segment length");
          d->position += len;
        } else {
          return fail(d, "jpeg: unknown marker");
        }
        break;
    }
  }
}

// Chooses the colour model from the markers seen. For three components JFIF takes precedence over
// Adobe, then the Adobe transform byte decides, then the component ids R, G and B, and the
// fallback is YCbCr. Four components count as CMYK unless an Adobe marker asks for a transform.
static i32 color_model(const JpegDecoder* d) {
  if (d->ncomp == 1) return JPEG_COLOR_GRAY;
  if (d->ncomp == 3) {
    if (d->jfif_seen) return JPEG_COLOR_YCBCR;
    if (d->adobe_seen) return d->adobe_transform ? JPEG_COLOR_YCBCR : JPEG_COLOR_RGB;
    if (d->comp[0].id == 'R' && d->comp[1].id == 'G' && d->comp[2].id == 'B') return JPEG_COLOR_RGB;
    return JPEG_COLOR_YCBCR;
  }
  return d->adobe_seen && d->adobe_transform ? JPEG_COLOR_YCCK : JPEG_COLOR_CMYK;
}

static void fill_info(const JpegDecoder* d, JpegInfo* info) {
  info->width = d->width;
  info->height = d->height;
  info->components = d->ncomp;
  info->color_model = color_model(d);
  info->progressive = (i32)d->progressive;
  info->orientation = d->orientation;
  // Counts the blocks that hold image samples, without the padding that fills up MCUs.
  u64 blocks = 0;
  for (u32 i = 0; i < d->ncomp; i++)
    blocks += (u64)((d->comp[i].width + 7) / 8) * ((d->comp[i].height + 7) / 8);
  info->blocks = blocks;
  info->first_scan_data = d->first_scan_data;
}

// ---------------------------------------------------------------------------------------------
// Progressive completion and smoothing

static void smooth_component(JpegDecoder* d, JpegComponent* c) {
  const u16* q = d->quant[c->tq];
  const i32* cb = c->coef_bits;
  // True when none of the AC positions 1 to 9 has been sent. Then the wider weights are used,
  // positions 6 to 9 are estimated too, and the DC value itself is smoothed.
  bool change_dc = true;
  for (u32 k = 1; k <= 9; k++) change_dc = change_dc && cb[k] == -1;
  const i32 q00 = q[0], q01 = q[1], q10 = q[8], q20 = q[16], q11 = q[9], q02 = q[2];
  const i32 q03 = q[3], q12 = q[10], q21 = q[17], q30 = q[24];
  const u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
  const u32 last_mcu_row_start = (d->mcus_down - 1) * c->v;
  alignas(16) i16 ws[64];
  for (u32 by = 0; by < bh; by++) {
    // Neighbour rows: above the first row the nearest row; below, in the last MCU row, the last
    // real row; in other MCU rows the array rows, which cover whole MCUs.
    i32 rows[5];
    for (i32 k = -2; k <= 2; k++) {
      i32 ry = (i32)by + k;
      if (ry < 0) ry = 0;
      if (k > 0) {
        if ((u32)by >= last_mcu_row_start) {
          if (ry > (i32)bh - 1) ry = (i32)bh - 1;
        } else if (ry > (i32)c->blocks_down - 1) {
          ry = (i32)c->blocks_down - 1;
        }
      }
      rows[k + 2] = ry;
    }
    for (u32 bx = 0; bx < bw; bx++) {
      i32 dc[5][5];
      for (i32 rr = 0; rr < 5; rr++)
        for (i32 cc = 0; cc < 5; cc++) {
          // Beyond the left and right edges the nearest real block of the row stands in.
          i32 cx = (i32)bx + cc - 2;
          if (cx < 0) cx = 0;
          if (cx > (i32)bw - 1) cx = (i32)bw - 1;
          dc[rr][cc] = c->coefs[((u64)rows[rr] * c->blocks_across + (u32)cx) * 64];
        }
      const i16* blk = c->coefs + ((u64)by * c->blocks_across + bx) * 64;
      memcpy(ws, blk, 128);
#define DC(r, cc) dc[(r) - 1][(cc) - 1]
      // Computes q00 * sum / (256 * qk), rounded to the nearest and symmetric about zero. With q00
      // = 16, qk = 8 and sum = 400 that is (1024 + 6400) / 2048 = 3. A coefficient that is zero
      // with al low bits unknown has a magnitude below 2^al, so with al = 1 the result is cut to
      // 1. Positions never sent have al = -1 and no such limit.
      auto estimate = [&](i64 qk, i32 al, i64 sum, bool limit) -> i32 {
        i64 num = (i64)q00 * sum;
        i64 pred;
        if (num >= 0) {
          pred = (qk * 128 + num) / (qk * 256);
          if (limit && al > 0 && pred >= (1 << al)) pred = (1 << al) - 1;
        } else {
          pred = (qk * 128 - num) / (qk * 256);
          if (limit && al > 0 && pred >= (1 << al)) pred = (1 << al) - 1;
          pred = -pred;
        }
        return (i32)pred;
      };
      i32 al;
      // Position 1 (0,1).
      if ((al = cb[1]) != 0 && ws[1] == 0) {
        i32 s = change_dc ? (-DC(1, 1) - DC(1, 2) + DC(1, 4) + DC(1, 5) - 3 * DC(2, 1) + 13 * DC(2, 2) - 13 * DC(2, 4) +
                             3 * DC(2, 5) - 3 * DC(3, 1) + 38 * DC(3, 2) - 38 * DC(3, 4) + 3 * DC(3, 5) - 3 * DC(4, 1) +
                             13 * DC(4, 2) - 13 * DC(4, 4) + 3 * DC(4, 5) - DC(5, 1) - DC(5, 2) + DC(5, 4) + DC(5, 5))
                          : (-7 * DC(3, 1) + 50 * DC(3, 2) - 50 * DC(3, 4) + 7 * DC(3, 5));
        ws[1] = (i16)estimate(q01, al, s, true);
      }
      // Position 2 (1,0).
      if ((al = cb[2]) != 0 && ws[8] == 0) {
        i32 s = change_dc ? (-DC(1, 1) - 3 * DC(1, 2) - 3 * DC(1, 3) - 3 * DC(1, 4) - DC(1, 5) - DC(2, 1) + 13 * DC(2, 2) +
                             38 * DC(2, 3) + 13 * DC(2, 4) - DC(2, 5) + DC(4, 1) - 13 * DC(4, 2) - 38 * DC(4, 3) -
                             13 * DC(4, 4) + DC(4, 5) + DC(5, 1) + 3 * DC(5, 2) + 3 * DC(5, 3) + 3 * DC(5, 4) + DC(5, 5))
                          : (-7 * DC(1, 3) + 50 * DC(2, 3) - 50 * DC(4, 3) + 7 * DC(5, 3));
        ws[8] = (i16)estimate(q10, al, s, true);
      }
      // Position 3 (2,0).
      if ((al = cb[3]) != 0 && ws[16] == 0) {
        i32 s = change_dc ? (DC(1, 3) + 2 * DC(2, 2) + 7 * DC(2, 3) + 2 * DC(2, 4) - 5 * DC(3, 2) - 14 * DC(3, 3) -
                             5 * DC(3, 4) + 2 * DC(4, 2) + 7 * DC(4, 3) + 2 * DC(4, 4) + DC(5, 3))
                          : (-DC(1, 3) + 13 * DC(2, 3) - 24 * DC(3, 3) + 13 * DC(4, 3) - DC(5, 3));
        ws[16] = (i16)estimate(q20, al, s, true);
      }
      // Position 4 (1,1).
      if ((al = cb[4]) != 0 && ws[9] == 0) {
        i32 s = change_dc ? (-DC(1, 1) + DC(1, 5) + 9 * DC(2, 2) - 9 * DC(2, 4) - 9 * DC(4, 2) + 9 * DC(4, 4) + DC(5, 1) -
                             DC(5, 5))
                          : (-DC(1, 2) + DC(1, 4) - DC(2, 1) + 10 * DC(2, 2) - 10 * DC(2, 4) + DC(2, 5) + DC(4, 1) -
                             10 * DC(4, 2) + 10 * DC(4, 4) - DC(4, 5) + DC(5, 2) - DC(5, 4));
        ws[9] = (i16)estimate(q11, al, s, true);
      }
      // Position 5 (0,2).
      if ((al = cb[5]) != 0 && ws[2] == 0) {
        i32 s = change_dc ? (2 * DC(2, 2) - 5 * DC(2, 3) + 2 * DC(2, 4) + DC(3, 1) + 7 * DC(3, 2) - 14 * DC(3, 3) +
                             7 * DC(3, 4) + DC(3, 5) + 2 * DC(4, 2) - 5 * DC(4, 3) + 2 * DC(4, 4))
                          : (-DC(3, 1) + 13 * DC(3, 2) - 24 * DC(3, 3) + 13 * DC(3, 4) - DC(3, 5));
        ws[2] = (i16)estimate(q02, al, s, true);
      }
      if (change_dc) {
        // Position 6 (0,3).
        if ((al = cb[6]) != 0 && ws[3] == 0) {
          i32 s = DC(2, 2) - DC(2, 4) + 2 * DC(3, 2) - 2 * DC(3, 4) + DC(4, 2) - DC(4, 4);
          ws[3] = (i16)estimate(q03, al, s, true);
        }
        // Position 7 (1,2).
        if ((al = cb[7]) != 0 && ws[10] == 0) {
          i32 s = DC(2, 2) - 3 * DC(2, 3) + DC(2, 4) - DC(4, 2) + 3 * DC(4, 3) - DC(4, 4);
          ws[10] = (i16)estimate(q12, al, s, true);
        }
        // Position 8 (2,1).
        if ((al = cb[8]) != 0 && ws[17] == 0) {
          i32 s = DC(2, 2) - DC(2, 4) - 3 * DC(3, 2) + 3 * DC(3, 4) + DC(4, 2) - DC(4, 4);
          ws[17] = (i16)estimate(q21, al, s, true);
        }
        // Position 9 (3,0).
        if ((al = cb[9]) != 0 && ws[24] == 0) {
          i32 s = DC(2, 2) + 2 * DC(2, 3) + DC(2, 4) - DC(4, 2) - 2 * DC(4, 3) - DC(4, 4);
          ws[24] = (i16)estimate(q30, al, s, true);
        }
        // The weights add up to 256, so where all 25 DC values are equal the result is that same
        // value. No limit applies, since this replaces a known value and does not fill in a
        // missing one.
        i32 s = -2 * DC(1, 1) - 6 * DC(1, 2) - 8 * DC(1, 3) - 6 * DC(1, 4) - 2 * DC(1, 5) - 6 * DC(2, 1) + 6 * DC(2, 2) +
                42 * DC(2, 3) + 6 * DC(2, 4) - 6 * DC(2, 5) - 8 * DC(3, 1) + 42 * DC(3, 2) + 152 * DC(3, 3) +
                42 * DC(3, 4) - 8 * DC(3, 5) - 6 * DC(4, 1) + 6 * DC(4, 2) + 42 * DC(4, 3) + 6 * DC(4, 4) -
                6 * DC(4, 5) - 2 * DC(5, 1) - 6 * DC(5, 2) - 8 * DC(5, 3) - 6 * DC(5, 4) - 2 * DC(5, 5);
        ws[0] = (i16)estimate(q00, 0, s, false);
      }
#undef DC
      idct_block(ws, q, c->samples + (u64)by * 8 * c->stride + (u64)bx * 8, c->stride);
    }
  }
}

// Runs once after EOI, when no scan can change the coefficients any more. It decides for the whole
// image whether to smooth, then transforms each block that holds image samples.
static void finish_progressive(JpegDecoder* d) {
  static const u8 zz_first10[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  bool ok = true, useful = false;
  // Rows that no scan reached still hold old memory, and smoothing also reads rows below the last
  // one with image samples, so the whole plane is cleared up to blocks_down.
  for (u32 i = 0; i < d->ncomp; i++) clear_coef_rows(&d->comp[i], d->comp[i].blocks_down);
  for (u32 i = 0; i < d->ncomp; i++) {
    const JpegComponent* c = &d->comp[i];
    // smooth_component divides by these ten steps, so a zero in any component turns smoothing off
    // for all of them. A component without a DC scan does the same.
    for (u32 k = 0; k < 10; k++)
      if (d->quant[c->tq][zz_first10[k]] == 0) ok = false;
    if (c->coef_bits[0] < 0) ok = false;
    // Smoothing is worth doing only if a low AC position is missing or not at full precision. A
    // complete file has 0 in all of them and takes the plain path.
    for (u32 k = 1; k <= 9; k++)
      if (c->coef_bits[k] != 0) useful = true;
  }
  for (u32 i = 0; i < d->ncomp; i++) {
    JpegComponent* c = &d->comp[i];
    if (ok && useful) {
      smooth_component(d, c);
      continue;
    }
    u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
    for (u32 by = 0; by < bh; by++)
      for (u32 bx = 0; bx < bw; bx++)
        idct_block(c->coefs + ((u64)by * c->blocks_across + bx) * 64, d->quant[c->tq],
                   c->samples + (u64)by * 8 * c->stride + (u64)bx * 8, c->stride);
  }
}

// ---------------------------------------------------------------------------------------------
// Upsampling and colour output

// The component's full-resolution row y (at least the image width of samples).
static const u8* upsample_row(const JpegDecoder* d, const JpegComponent* c, u32 y, u8* out) {
  const u32 h = d->hmax / c->h, v = d->vmax / c->v, n = c->width;
  const u8* plane = c->samples;
  const u32 stride = c->stride;
  // Full resolution: returns a row of the plane itself, without a copy.
  if (h == 1 && v == 1) return plane + (u64)y * stride;
  if (h == 1 && v == 2) {
    // Each output row blends the nearest source row with the next nearest at 3 to 1. Row 4 uses
    // rows 2 and 1, row 5 uses rows 2 and 3. At the top and bottom edges the near row serves as
    // both.
    u32 near_y = y / 2, far_y;
    if (y & 1) far_y = near_y + 1 < c->height ? near_y + 1 : near_y;
    else far_y = y < 2 ? 0 : near_y - 1;
    const u8* a = plane + (u64)near_y * stride;
    const u8* b = plane + (u64)far_y * stride;
    // The rounding bias alternates between rows, so that the halves do not all round the same way.
    u32 bias = (y & 1) ? 2 : 1;
    for (u32 i = 0; i < n; i++) out[i] = (u8)((3 * a[i] + b[i] + bias) >> 2);
    return out;
  }
  // Each sample gives two outputs, both 3 parts itself and 1 part the neighbour on that side. The
  // first and last output copy their sample because there is no neighbour. One or two samples are
  // left to the plain repetition at the end.
  if (h == 2 && v == 1 && n > 2) {
    const u8* in = plane + (u64)y * stride;
    out[0] = in[0];
    out[1] = (u8)((3 * in[0] + in[1] + 2) >> 2);
    for (u32 i = 1; i < n - 1; i++) {
      out[2 * i] = (u8)((3 * in[i] + in[i - 1] + 1) >> 2);
      out[2 * i + 1] = (u8)((3 * in[i] + in[i + 1] + 2) >> 2);
    }
    out[2 * n - 2] = (u8)((3 * in[n - 1] + in[n - 2] + 1) >> 2);
    out[2 * n - 1] = in[n - 1];
    return out;
  }
  if (h == 2 && v == 2 && n > 2) {
    u32 near_y = y / 2, far_y;
    if (y & 1) far_y = near_y + 1 < c->height ? near_y + 1 : near_y;
    else far_y = y < 2 ? 0 : near_y - 1;
    const u8* a = plane + (u64)near_y * stride;
    const u8* b = plane + (u64)far_y * stride;
    // Column sums 3 near + far (16 bits), then eight output pairs per step.
    u16* cs = c->colsum;
    u32 i = 0;
    const __m128i zero = _mm_setzero_si128();
#if defined(__AVX2__)
    for (; i + 16 <= n; i += 16) {
      __m256i av = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(a + i)));
      __m256i bv = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(b + i)));
      _mm256_storeu_si256((__m256i*)(cs + i), _mm256_add_epi16(_mm256_add_epi16(av, _mm256_add_epi16(av, av)), bv));
    }
#endif
    for (; i + 8 <= n; i += 8) {
      __m128i av = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(a + i)), zero);
      __m128i bv = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(b + i)), zero);
      _mm_storeu_si128((__m128i*)(cs + i), _mm_add_epi16(_mm_add_epi16(av, _mm_add_epi16(av, av)), bv));
    }
    for (; i < n; i++) cs[i] = (u16)(3 * a[i] + b[i]);
    // The sums already carry a factor of 4, so the horizontal 3 to 1 blend is divided by 16. At
    // the edges the column counts as its own neighbour, which gives the factor 4. The largest
    // total, 4 * 1020 + 8 = 4088, fits 16 bits easily.
    out[0] = (u8)((4 * cs[0] + 8) >> 4);
    out[1] = (u8)((3 * cs[0] + cs[1] + 7) >> 4);
    i = 1;
    const __m128i k8 = _mm_set1_epi16(8), k7 = _mm_set1_epi16(7);
#if defined(__AVX2__)
    // Sixteen output pairs per step: each 128-bit half interleaves its own eight pairs.
    const __m256i k8w = _mm256_set1_epi16(8), k7w = _mm256_set1_epi16(7), zerow = _mm256_setzero_si256();
    // next reads cs up to i + 16, so the step needs i + 17 <= n. Column 0 is already done, which
    // makes the read at i - 1 valid.
    for (; i + 17 <= n; i += 16) {
      __m256i prev = _mm256_loadu_si256((const __m256i*)(cs + i - 1));
      __m256i cur = _mm256_loadu_si256((const __m256i*)(cs + i));
      __m256i next = _mm256_loadu_si256((const __m256i*)(cs + i + 1));
      __m256i cur3 = _mm256_add_epi16(cur, _mm256_add_epi16(cur, cur));
      __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cur3, prev), k8w), 4);
      __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(cur3, next), k7w), 4);
      __m256i e8 = _mm256_packus_epi16(even, zerow), o8 = _mm256_packus_epi16(odd, zerow);
      _mm256_storeu_si256((__m256i*)(out + 2 * i), _mm256_unpacklo_epi8(e8, o8));
    }
#endif
    for (; i + 9 <= n; i += 8) {
      __m128i prev = _mm_loadu_si128((const __m128i*)(cs + i - 1));
      __m128i cur = _mm_loadu_si128((const __m128i*)(cs + i));
      __m128i next = _mm_loadu_si128((const __m128i*)(cs + i + 1));
      __m128i cur3 = _mm_add_epi16(cur, _mm_add_epi16(cur, cur));
      __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(cur3, prev), k8), 4);
      __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(cur3, next), k7), 4);
      __m128i e8 = _mm_packus_epi16(even, zero), o8 = _mm_packus_epi16(odd, zero);
      _mm_storeu_si128((__m128i*)(out + 2 * i), _mm_unpacklo_epi8(e8, o8));
    }
    for (; i < n - 1; i++) {
      out[2 * i] = (u8)((3 * cs[i] + cs[i - 1] + 8) >> 4);
      out[2 * i + 1] = (u8)((3 * cs[i] + cs[i + 1] + 7) >> 4);
    }
    out[2 * n - 2] = (u8)((3 * cs[n - 1] + cs[n - 2] + 8) >> 4);
    out[2 * n - 1] = (u8)((4 * cs[n - 1] + 7) >> 4);
    return out;
  }
  // All other ratios, and rows of at most two samples with a horizontal factor of 2, repeat each
  // sample h times. n * h is at least the image width because c->width was rounded up.
  const u8* in = plane + (u64)(y / v) * stride;
  for (u32 i = 0; i < n; i++)
    for (u32 k = 0; k < h; k++) out[i * h + k] = in[i];
  return out;
}

static inline u8 clamp255(i32 v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : v); }
// Division by 255 to the nearest integer for products of two bytes: 128 * 255 = 32640 gives (32640
// + 128 + 128) >> 8 = 128, and 255 * 255 gives 255.
static inline u32 div255(u32 x) { return (x + ((x + 128) >> 8) + 128) >> 8; }

#if defined(__AVX2__)
// R, G and B of sixteen pixels (16-bit lanes) from Y, Cb and Cr bytes: the sums of the table path,
// exactly, in 16-bit products. With x = Cb - 128 or Cr - 128:
//   (x * 91881 + 32768) >> 16 = x + ((x * 26345 + 32768) >> 16)
//   (cb * -22554 + cr * -46802 + 32768) >> 16 = ((cb * -22554 + cr * 18734 + 32768) >> 16) - cr
//   (x * 116130 + 32768) >> 16 = (x * 58065 + 16384) >> 15 = 2x + ((x * -7471 + 16384) >> 15)
static inline void ycbcr_sums16(const u8* y, const u8* cb_in, const u8* cr_in, __m256i* r, __m256i* g, __m256i* b) {
  // The plain factors do not fit signed 16-bit lanes, so whole multiples of the input are split
  // off and added back as 16-bit sums. The unpacks interleave Cb and Cr so that one multiply-add
  // yields both parts of the green sum.
  const __m256i k128 = _mm256_set1_epi16(128), half = _mm256_set1_epi32(32768);
  __m256i yy = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)y));
  __m256i cb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)cb_in)), k128);
  __m256i cr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)cr_in)), k128);
  __m256i lo = _mm256_unpacklo_epi16(cb, cr), hi = _mm256_unpackhi_epi16(cb, cr);
  const __m256i kr = _mm256_set1_epi32(26345 << 16), kg = _mm256_set1_epi32((i32)((u32)18734 << 16 | (u16)(i16)-22554));
  __m256i rl = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo, kr), half), 16);
  __m256i rh = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi, kr), half), 16);
  __m256i gl = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo, kg), half), 16);
  __m256i gh = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi, kg), half), 16);
  // packs within 128-bit halves puts the unpacked lanes back in pixel order.
  *r = _mm256_add_epi16(yy, _mm256_add_epi16(_mm256_packs_epi32(rl, rh), cr));
  *g = _mm256_add_epi16(yy, _mm256_sub_epi16(_mm256_packs_epi32(gl, gh), cr));
  // This multiply already rounds and shifts as (a * b + 16384) >> 15, which is exactly the form
  // derived for blue.
  __m256i boff = _mm256_add_epi16(_mm256_mulhrs_epi16(cb, _mm256_set1_epi16(-7471)), _mm256_add_epi16(cb, cb));
  *b = _mm256_add_epi16(yy, boff);
}

// YCbCr rows to RGBA sixteen pixels per step; returns the pixels done (a multiple of 16).
static u32 ycbcr_rgba_avx2(const u8* const rows[4], u32 w, u8* out) {
  u32 x = 0;
  const __m256i ff = _mm256_set1_epi16(255);
  for (; x + 16 <= w; x += 16) {
    __m256i r16, g16, b16;
    ycbcr_sums16(rows[0] + x, rows[1] + x, rows[2] + x, &r16, &g16, &b16);
    // Saturating to bytes clamps the sums to 0..255, like clamp255 in the table path.
    __m256i rb = _mm256_packus_epi16(r16, b16);  // per half: 8 R, 8 B
    __m256i ga = _mm256_packus_epi16(g16, ff);   // per half: 8 G, 8 A
    __m256i rg = _mm256_unpacklo_epi8(rb, ga), ba = _mm256_unpackhi_epi8(rb, ga);
    __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256((__m256i*)(out + 4 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256((__m256i*)(out + 4 * x + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return x;
}
#endif

// Converts the finished component planes to RGBA row by row. Its buffers come from the decoder's
// allocator and are not released here. It runs only after the whole decode has succeeded, so on
// failure rgba has not been touched.
static void output_rgba(JpegDecoder* d, u8* rgba) {
  const Allocator* a = d->allocator;
  i32* tables = (i32*)a->alloc(a->ctx, 4096, 16, 0);
  i32 *cr_r = tables, *cb_b = tables + 256, *cr_g = tables + 512, *cb_g = tables + 768;
  // Red and blue depend on one input each and are rounded at once: cr = 228 gives x = 100 and
  // (9188100 + 32768) >> 16 = 140. Green needs both inputs, so its two parts keep their 16
  // fraction bits, with the rounding added in just one of them, and are shifted after the
  // addition.
  for (i32 i = 0; i < 256; i++) {
    i32 x = i - 128;
    cr_r[i] = (x * 91881 + 32768) >> 16;
    cb_b[i] = (x * 116130 + 32768) >> 16;
    cr_g[i] = -x * 46802;
    cb_g[i] = -x * 22554 + 32768;
  }
  for (u32 i = 0; i < d->ncomp; i++) {
    JpegComponent* c = &d->comp[i];
    c->row_buffer = (u8*)a->alloc(a->ctx, (u64)(d->hmax / c->h) * c->width + 16, 16, 0);
    // Only the upsampler for a factor of 2 in both directions uses column sums.
    if (d->hmax / c->h == 2 && d->vmax / c->v == 2) c->colsum = (u16*)a->alloc(a->ctx, ((u64)c->width + 16) * 2, 16, 0);
  }
  const i32 model = color_model(d);
  const u32 w = d->width;
  const u8* rows[4];
  for (u32 y = 0; y < d->height; y++) {
    // rows may point either into a plane or at a row buffer. Each component has a buffer of its
    // own, so that all its rows are valid together for the conversion below.
    for (u32 i = 0; i < d->ncomp; i++) rows[i] = upsample_row(d, &d->comp[i], y, d->comp[i].row_buffer);
    u8* out = rgba + (u64)y * w * 4;
    switch (model) {
      case JPEG_COLOR_GRAY:
        for (u32 x = 0; x < w; x++) {
          u32 g = rows[0][x];
          u32 px = g | g << 8 | g << 16 | 0xff000000u;
          memcpy(out + 4 * x, &px, 4);
        }
        break;
      case JPEG_COLOR_YCBCR: {
        // Eight (AVX2: sixteen) pixels per step in 32-bit lanes: the same sums as the tables, exactly.
        u32 x = 0;
#if defined(__AVX2__)
        x = ycbcr_rgba_avx2(rows, w, out);
#endif
        const __m128i zero = _mm_setzero_si128(), k128w = _mm_set1_epi16(128), half = _mm_set1_epi32(32768);
        const __m128i kr = _mm_set1_epi32(26345 << 16), kg = _mm_set1_epi32((i32)((u32)18734 << 16 | (u16)(i16)-22554));
        const __m128i kb = _mm_set1_epi16(-7471), alpha = _mm_set1_epi8(-1);
        for (; x + 8 <= w; x += 8) {
          // The sixteen-lane sums' split constants (ycbcr_sums16) on eight pixels.
          __m128i yy = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(rows[0] + x)));
          __m128i cb = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(rows[1] + x))), k128w);
          __m128i cr = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(rows[2] + x))), k128w);
          __m128i lo = _mm_unpacklo_epi16(cb, cr), hi = _mm_unpackhi_epi16(cb, cr);
          __m128i rl = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, kr), half), 16);
          __m128i rh = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, kr), half), 16);
          __m128i gl = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, kg), half), 16);
          __m128i gh = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, kg), half), 16);
          __m128i r16 = _mm_add_epi16(yy, _mm_add_epi16(_mm_packs_epi32(rl, rh), cr));
          __m128i g16 = _mm_add_epi16(yy, _mm_sub_epi16(_mm_packs_epi32(gl, gh), cr));
          __m128i b16 = _mm_add_epi16(yy, _mm_add_epi16(_mm_mulhrs_epi16(cb, kb), _mm_add_epi16(cb, cb)));
          __m128i r8 = _mm_packus_epi16(r16, zero), g8 = _mm_packus_epi16(g16, zero), b8 = _mm_packus_epi16(b16, zero);
          __m128i rg = _mm_unpacklo_epi8(r8, g8), ba = _mm_unpacklo_epi8(b8, alpha);
          _mm_storeu_si128((__m128i*)(out + 4 * x), _mm_unpacklo_epi16(rg, ba));
          _mm_storeu_si128((__m128i*)(out + 4 * x + 16), _mm_unpackhi_epi16(rg, ba));
        }
        // Takes the pixels left over by the vector steps, at most seven. All paths must give the
        // same sums, or the right edge would differ from the rest of the row.
        for (; x < w; x++) {
          i32 yy = rows[0][x], cb = rows[1][x], cr = rows[2][x];
          out[4 * x] = clamp255(yy + cr_r[cr]);
          out[4 * x + 1] = clamp255(yy + ((cb_g[cb] + cr_g[cr]) >> 16));
          out[4 * x + 2] = clamp255(yy + cb_b[cb]);
          out[4 * x + 3] = 255;
        }
        break;
      }
      case JPEG_COLOR_RGB:
        for (u32 x = 0; x < w; x++) {
          out[4 * x] = rows[0][x];
          out[4 * x + 1] = rows[1][x];
          out[4 * x + 2] = rows[2][x];
          out[4 * x + 3] = 255;
        }
        break;
      case JPEG_COLOR_CMYK: {
        // The products below need 255 to mean no ink. With an Adobe marker the samples are taken
        // to be stored that way already; without one they are inverted first.
        u32 inv = d->adobe_seen ? 0 : 255;
        for (u32 x = 0; x < w; x++) {
          u32 cc = rows[0][x] ^ inv, m = rows[1][x] ^ inv, ye = rows[2][x] ^ inv, k = rows[3][x] ^ inv;
          out[4 * x] = (u8)div255(cc * k);
          out[4 * x + 1] = (u8)div255(m * k);
          out[4 * x + 2] = (u8)div255(ye * k);
          out[4 * x + 3] = 255;
        }
        break;
      }
      // YCCK: the YCbCr conversion is inverted to give C, M and Y in the form where 255 means no
      // ink, and the result is scaled by K as in the CMYK case.
      default:
        for (u32 x = 0; x < w; x++) {
          i32 yy = rows[0][x], cb = rows[1][x], cr = rows[2][x];
          u32 k = rows[3][x];
          u32 r = 255 - clamp255(yy + cr_r[cr]);
          u32 g = 255 - clamp255(yy + ((cb_g[cb] + cr_g[cr]) >> 16));
          u32 b = 255 - clamp255(yy + cb_b[cb]);
          out[4 * x] = (u8)div255(r * k);
          out[4 * x + 1] = (u8)div255(g * k);
          out[4 * x + 2] = (u8)div255(b * k);
          out[4 * x + 3] = 255;
        }
        break;
    }
  }
}

}  // namespace

// Decodes the whole image. rgba must have room for width * height * 4 bytes. On success info is
// filled and the message is null; on failure neither info nor rgba is written and the message
// gives the first reason. Memory taken from the allocator is left for the caller to reclaim.
bool jpeg_decode_rgba(const void* data, u64 size, u8* rgba, const Allocator* allocator, JpegInfo* info,
                      const char** message) {
  JpegDecoder* d = (JpegDecoder*)allocator->alloc(allocator->ctx, sizeof(JpegDecoder), 16, 1);
  d->data = (const u8*)data;
  d->size = size;
  d->allocator = allocator;
  d->orientation = 1;
  bool ok = read_markers(d, false);
  // A stream that goes straight from SOI to EOI passes the walk without a frame.
  if (ok && !d->sof_seen) ok = fail(d, "jpeg: no SOF");
  if (ok) {
    // In a sequential file each component may have a scan of its own, so reaching EOI does not
    // mean that all of them were sent.
    for (u32 i = 0; i < d->ncomp; i++)
      if (!d->comp[i].has_data) ok = fail(d, "jpeg: a component has no scan data");
  }
  if (ok) {
    if (d->progressive) finish_progressive(d);
    output_rgba(d, rgba);
    fill_info(d, info);
    *message = nullptr;
    return true;
  }
  *message = d->message ? d->message : "jpeg: no SOF";
  return false;
}

#if QX_IMG_LEVEL == 0
u64 jpeg_decoder_bytes(void) { return sizeof(JpegDecoder); }

// Reads the markers up to the first scan, using memory supplied by the caller. state must hold
// jpeg_decoder_bytes() bytes and suit the 16-byte alignment of the decoder. It is cleared here,
// and the null allocator this leaves is what keeps read_sof from allocating.
bool jpeg_read_header_core(const void* data, u64 size, void* state, JpegInfo* info, const char** error) {
  JpegDecoder* d = (JpegDecoder*)state;
  memset(d, 0, sizeof(JpegDecoder));
  d->data = (const u8*)data;
  d->size = size;
  d->orientation = 1;
  if (!read_markers(d, true) || !d->sof_seen) {
    *error = d->message ? d->message : "jpeg: no SOF";
    return false;
  }
  fill_info(d, info);
  return true;
}
#endif

QX_IMG_NS_END

#if QX_IMG_LEVEL == 0
u64 jpeg_decoder_size(void) { return img_sse42::jpeg_decoder_bytes(); }

// Public entry that forwards to the level 0 core. state has to provide the number of bytes that
// jpeg_decoder_size() returns.
bool jpeg_read_header(const void* data, u64 size, void* state, JpegInfo* info, const char** error) {
  return img_sse42::jpeg_read_header_core(data, size, state, info, error);
}

// Memory to set aside for decoding an image with this header information. The 32 added to each
// side covers the MCU padding, which is at most 31 samples because an MCU is no larger than 32 x
// 32. The decoder state is counted as well.
u64 jpeg_working_set_size(const JpegInfo* info) {
  // A sequential image needs one byte per sample. A progressive one adds a 16-bit coefficient for
  // each sample, which makes three.
  u64 f = info->progressive ? 3 : 1;
  return f * ((u64)info->height + 32) * ((u64)info->width + 32) * info->components + 16 * (u64)info->width + 154048 +
         img_sse42::jpeg_decoder_bytes() + 4096;
}
#endif
