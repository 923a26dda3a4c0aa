// PNG decoding core: gathering the image data, one inflate into one buffer, unfiltering rows in
// place, and conversion of every colour type and bit depth to RGBA8 (Adam7 included).
#include <immintrin.h>
#include <string.h>

#include "lib/image/image_level.h"

QX_IMG_NS_BEGIN

namespace {

static constexpr u32 PNG_IDAT = 0x49444154u;
static constexpr u32 PNG_IEND = 0x49454E44u;
static constexpr u64 PNG_INFLATE_SLACK = 65809;

struct PngRowFormat {
  u32 colour_type;
  u32 depth;
  const u8* palette_rgba;  // 256 x 4 bytes (palette images)
  i32 key_set;
  u32 key[3];  // tRNS key samples masked to the depth
};

static inline bool is_letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static inline u8 paeth(u8 a, u8 b, u8 c) {
  i32 p = (i32)a + b - c;
  i32 pa = p > a ? p - a : a - p;
  i32 pb = p > b ? p - b : b - p;
  i32 pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

static inline __m128i load4(const u8* p) {
  i32 v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
static inline void store4(u8* p, __m128i v) {
  i32 x = _mm_cvtsi128_si32(v);
  memcpy(p, &x, 4);
}

// Paeth, Sub and Average for 3- and 4-byte pixels work one pixel per step with four-byte loads
// and stores. For 3-byte pixels the fourth byte of each access is the next pixel's first byte:
// it is written back unchanged (the left pixel's fourth lane is kept 0), and the slack behind
// the row covers the last access. Each step reads the next pixel's bytes before it stores its
// own: with 3-byte pixels that read overlaps the store's last byte, and a load issued after a
// store it partly overlaps waits for the store to reach the cache (several times the step).
static void paeth_pixels(u8* row, const u8* prev, u64 n, u32 bpp) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  // Lanes are independent: for 3-byte pixels the fourth lane of a and c is never masked, since
  // only the fourth lane of the result depends on it and that lane is stored unchanged. The
  // choice is made from "greater than" masks (a unless pa > pb or pa > pc; then b unless
  // pb > pc), which keeps the chain from one pixel to the next short.
  __m128i next = load4(row);
  for (u64 i = 0; i < n; i += bpp) {
    __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
    __m128i x = _mm_unpacklo_epi8(next, zero);
    if (i + bpp < n) next = load4(row + i + bpp);
    __m128i pa = _mm_sub_epi16(b, c);    // p - a = b - c
    __m128i pb = _mm_sub_epi16(a, c);    // p - b = a - c
    __m128i pc = _mm_add_epi16(pa, pb);  // p - c
    pa = _mm_abs_epi16(pa);
    pb = _mm_abs_epi16(pb);
    pc = _mm_abs_epi16(pc);
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i b_or_c = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
    __m128i nearest = _mm_blendv_epi8(a, b_or_c, not_a);
    __m128i out = _mm_and_si128(_mm_add_epi16(x, nearest), low);
    __m128i keep = bpp == 3 ? _mm_blend_epi16(out, x, 0x08) : out;
    store4(row + i, _mm_packus_epi16(keep, zero));
    a = out;
    c = b;
  }
}

static void sub_pixels(u8* row, u64 n, u32 bpp) {
  if (bpp == 4 || bpp == 3) {
    const __m128i keep = _mm_cvtsi32_si128(bpp == 3 ? 0x00ffffff : -1);
    __m128i a = _mm_setzero_si128(), next = load4(row);
    for (u64 i = 0; i < n; i += bpp) {
      __m128i r = _mm_add_epi8(next, a);
      if (i + bpp < n) next = load4(row + i + bpp);
      store4(row + i, r);
      a = _mm_and_si128(r, keep);
    }
    return;
  }
  for (u64 i = bpp; i < n; i++) row[i] = (u8)(row[i] + row[i - bpp]);
}

static void avg_pixels(u8* row, const u8* prev, u64 n, u32 bpp) {
  if (bpp == 4 || bpp == 3) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i three = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
    __m128i a = zero, next = load4(row);
    for (u64 i = 0; i < n; i += bpp) {
      __m128i x = _mm_unpacklo_epi8(next, zero);
      if (i + bpp < n) next = load4(row + i + bpp);
      __m128i b = _mm_unpacklo_epi8(load4(prev + i), zero);
      if (bpp == 3) b = _mm_and_si128(b, three);
      __m128i out = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), _mm_set1_epi16(0xff));
      if (bpp == 3) out = _mm_blend_epi16(out, x, 0x08);
      store4(row + i, _mm_packus_epi16(out, zero));
      a = bpp == 3 ? _mm_and_si128(out, three) : out;
    }
    return;
  }
  for (u64 i = 0; i < bpp && i < n; i++) row[i] = (u8)(row[i] + (prev[i] >> 1));
  for (u64 i = bpp; i < n; i++) row[i] = (u8)(row[i] + ((row[i - bpp] + prev[i]) >> 1));
}

// Unfilters one row of n bytes in place; prev is the unfiltered previous row (zeros for none).
static void unfilter_row(u32 type, u8* row, const u8* prev, u64 n, u32 bpp) {
  switch (type) {
    case 1: sub_pixels(row, n, bpp); break;
    case 2: {
      u64 i = 0;
      for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(row + i));
        __m128i y = _mm_loadu_si128((const __m128i*)(prev + i));
        _mm_storeu_si128((__m128i*)(row + i), _mm_add_epi8(x, y));
      }
      for (; i < n; i++) row[i] = (u8)(row[i] + prev[i]);
      break;
    }
    case 3: avg_pixels(row, prev, n, bpp); break;
    case 4:
      if (bpp == 4 || bpp == 3) {
        paeth_pixels(row, prev, n, bpp);
      } else {
        for (u64 i = 0; i < bpp && i < n; i++) row[i] = (u8)(row[i] + prev[i]);
        for (u64 i = bpp; i < n; i++) row[i] = (u8)(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
    default: break;
  }
}

// One unfiltered row of `width` pixels to RGBA8.
static void unpack_row(const PngRowFormat* f, const u8* in, u32 width, u8* out) {
  const u32 depth = f->depth;
  switch (f->colour_type) {
    case 0: {
      if (depth == 8) {
        for (u32 x = 0; x < width; x++) {
          u32 g = in[x];
          u32 a = f->key_set && g == f->key[0] ? 0 : 0xff000000u;
          u32 v = g | g << 8 | g << 16 | a;
          memcpy(out + 4 * x, &v, 4);
        }
      } else if (depth == 16) {
        for (u32 x = 0; x < width; x++) {
          u32 s = (u32)in[2 * x] << 8 | in[2 * x + 1];
          u8 g = in[2 * x];
          out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
          out[4 * x + 3] = f->key_set && s == f->key[0] ? 0 : 255;
        }
      } else {
        u32 scale = depth == 1 ? 255 : depth == 2 ? 85 : 17;
        u32 mask = (1u << depth) - 1;
        for (u32 x = 0; x < width; x++) {
          u64 bit = (u64)x * depth;
          u32 v = (in[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
          u8 g = (u8)(v * scale);
          out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
          out[4 * x + 3] = f->key_set && v == f->key[0] ? 0 : 255;
        }
      }
      break;
    }
    case 2: {
      if (depth == 8) {
        if (f->key_set) {
          for (u32 x = 0; x < width; x++) {
            const u8* p = in + 3 * x;
            out[4 * x] = p[0];
            out[4 * x + 1] = p[1];
            out[4 * x + 2] = p[2];
            out[4 * x + 3] = p[0] == f->key[0] && p[1] == f->key[1] && p[2] == f->key[2] ? 0 : 255;
          }
        } else {
          u32 x = 0;
          const __m128i shuf = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
          const __m128i alpha = _mm_set1_epi32((i32)0xff000000);
          // Reads 16 bytes for 12: the rest lies in the next row or the slack.
          for (; x + 4 <= width; x += 4) {
            __m128i v = _mm_loadu_si128((const __m128i*)(in + 3 * x));
            _mm_storeu_si128((__m128i*)(out + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, shuf), alpha));
          }
          for (; x < width; x++) {
            out[4 * x] = in[3 * x];
            out[4 * x + 1] = in[3 * x + 1];
            out[4 * x + 2] = in[3 * x + 2];
            out[4 * x + 3] = 255;
          }
        }
      } else {
        for (u32 x = 0; x < width; x++) {
          const u8* p = in + 6 * x;
          out[4 * x] = p[0];
          out[4 * x + 1] = p[2];
          out[4 * x + 2] = p[4];
          bool key = f->key_set && ((u32)p[0] << 8 | p[1]) == f->key[0] && ((u32)p[2] << 8 | p[3]) == f->key[1] &&
                     ((u32)p[4] << 8 | p[5]) == f->key[2];
          out[4 * x + 3] = key ? 0 : 255;
        }
      }
      break;
    }
    case 3: {
      const u8* pal = f->palette_rgba;
      if (depth == 8) {
        for (u32 x = 0; x < width; x++) memcpy(out + 4 * x, pal + 4 * in[x], 4);
      } else {
        u32 mask = (1u << depth) - 1;
        for (u32 x = 0; x < width; x++) {
          u64 bit = (u64)x * depth;
          u32 v = (in[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
          memcpy(out + 4 * x, pal + 4 * v, 4);
        }
      }
      break;
    }
    case 4: {
      u32 step = depth == 16 ? 4 : 2;
      u32 second = depth == 16 ? 2 : 1;
      for (u32 x = 0; x < width; x++) {
        const u8* p = in + step * x;
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = p[0];
        out[4 * x + 3] = p[second];
      }
      break;
    }
    default: {
      if (depth == 8) {
        memcpy(out, in, (u64)width * 4);
      } else {
        for (u32 x = 0; x < width; x++) {
          const u8* p = in + 8 * x;
          out[4 * x] = p[0];
          out[4 * x + 1] = p[2];
          out[4 * x + 2] = p[4];
          out[4 * x + 3] = p[6];
        }
      }
      break;
    }
  }
}

static u32 png_channels(u32 colour_type) {
  switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

}  // namespace

bool png_decode_rgba8(const void* data_in, u64 size, PngInfo* info, u8* pixels, const Allocator* allocator,
                      const char** error) {
  const u8* data = (const u8*)data_in;
  PngInfo probe;
  const char* text = nullptr;
  if (!png_probe(data, size, &probe, &text)) {
    *error = text;
    return false;
  }
  if (probe.width != info->width || probe.height != info->height) {
    *error = "png: header changed";
    return false;
  }
  // Gather the image data: one chunk is used in place, several are joined.
  u64 pos = probe.idat_offset;
  const u8* idat = nullptr;
  u64 idat_size = probe.idat_bytes;
  u8* joined = nullptr;
  if (probe.idat_chunks > 1) {
    joined = (u8*)allocator->alloc(allocator->ctx, idat_size ? idat_size : 1, 16, 0);
    idat = joined;
  }
  u64 filled = 0;
  for (i32 i = 0; i < probe.idat_chunks; i++) {
    PngChunk c;
    png_read_chunk(data, size, &pos, &c);
    if (!c.crc_good) {
      *error = "png: IDAT CRC mismatch";
      return false;
    }
    if (joined) {
      memcpy(joined + filled, c.data, c.length);
      filled += c.length;
    } else {
      idat = c.data;
    }
  }
  // The chunks after the image data.
  while (size - pos >= 8) {
    u32 length = img_load_be32(data + pos);
    if (length & 0x80000000u) {
      *error = "png: chunk length above 2^31-1";
      return false;
    }
    u32 t = img_load_be32(data + pos + 4);
    u8 a = (u8)(t >> 24), b = (u8)(t >> 16), c3 = (u8)(t >> 8), d = (u8)t;
    if (!(is_letter(a) && is_letter(b) && c3 >= 'A' && c3 <= 'Z' && is_letter(d))) {
      *error = "png: chunk type is not four ASCII letters";
      return false;
    }
    PngChunk c;
    if (!png_read_chunk(data, size, &pos, &c)) break;
    if ((t >> 24) & 0x20) continue;
    if (!c.crc_good) {
      *error = "png: critical chunk CRC mismatch after the image data";
      return false;
    }
    if (t == PNG_IEND) break;
    if (t == PNG_IDAT) {
      *error = "png: IDAT chunks are not contiguous";
      return false;
    }
    *error = "png: critical chunk after the image data";
    return false;
  }

  // Inflate the whole stream into one buffer.
  const u64 n = png_filtered_size(&probe);
  u8* buf = (u8*)allocator->alloc(allocator->ctx, n + PNG_INFLATE_SLACK, 16, 0);
  InflateState* state = (InflateState*)allocator->alloc(allocator->ctx, INFLATE_STATE_SIZE, 16, 1);
  u64 produced = 0, consumed = 0;
  InflateResult r = INFLATE_BAD_DATA;
  if (idat_size >= 6 && ((u32)idat[0] << 8 | idat[1]) % 31 == 0 && (idat[0] & 15) == 8 && (idat[0] >> 4) <= 7 &&
      !(idat[1] & 0x20)) {
    r = QX_IMG_NS::inflate_raw(state, idat + 2, idat_size - 6, buf, n + PNG_INFLATE_SLACK, &consumed, &produced);
    if (r == INFLATE_OK) {
      u32 want = img_load_be32(idat + 2 + consumed);
      if (QX_IMG_NS::adler32(1, buf, produced) != want) r = INFLATE_BAD_CHECKSUM;
    }
  }
  if (produced < n) {
    *error = r != INFLATE_OK && r != INFLATE_BAD_CHECKSUM ? "png: corrupt image data (zlib stream)"
                                                          : "png: image data ends before the last row";
    return false;
  }
  if (produced == n && r == INFLATE_BAD_CHECKSUM) {
    *error = "png: image data Adler-32 mismatch";
    return false;
  }
  if (produced > n || r != INFLATE_OK) {
    if (!info->warning) info->warning = "png: the zlib stream runs past the image data; the excess is ignored";
  }

  // Row conversion set-up.
  PngRowFormat f = {};
  f.colour_type = probe.colour_type;
  f.depth = probe.bit_depth;
  if (probe.colour_type == 3) {
    u8* pal = (u8*)allocator->alloc(allocator->ctx, 1024, 16, 1);
    for (u32 i = 0; i < 256; i++) {
      if (i < probe.palette_count) memcpy(pal + 4 * i, probe.palette + 3 * i, 3);
      pal[4 * i + 3] = i < probe.trns_length ? probe.trns[i] : 255;
    }
    f.palette_rgba = pal;
  } else if (probe.trns && (probe.colour_type == 0 || probe.colour_type == 2)) {
    u32 mask = probe.bit_depth == 16 ? 0xffffu : (1u << probe.bit_depth) - 1;
    f.key_set = 1;
    for (u32 k = 0; k < (probe.colour_type == 0 ? 1u : 3u); k++) f.key[k] = img_load_be16(probe.trns + 2 * k) & mask;
  }
  const u32 bits_pp = probe.bit_depth * png_channels(probe.colour_type);
  const u32 bpp = bits_pp >= 8 ? bits_pp / 8 : 1;
  const u64 full_row = ((u64)probe.width * bits_pp + 7) / 8;
  u8* zero_row = (u8*)allocator->alloc(allocator->ctx, full_row + 32, 16, 1);
  const u32 w = probe.width, h = probe.height;

  if (!probe.interlace) {
    const u8* prev = zero_row;
    u8* p = buf;
    for (u32 y = 0; y < h; y++) {
      u32 type = p[0];
      if (type > 4) {
        *error = "png: unknown filter type";
        return false;
      }
      unfilter_row(type, p + 1, prev, full_row, bpp);
      unpack_row(&f, p + 1, w, pixels + (u64)y * w * 4);
      prev = p + 1;
      p += 1 + full_row;
    }
  } else {
    static const u8 sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
    static const u8 dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    u8* pass_row = (u8*)allocator->alloc(allocator->ctx, (u64)w * 4 + 16, 16, 0);
    u8* p = buf;
    for (u32 pass = 0; pass < 7; pass++) {
      if (sx[pass] >= w || sy[pass] >= h) continue;
      u32 pw = (w - sx[pass] + dx[pass] - 1) / dx[pass];
      u32 ph = (h - sy[pass] + dy[pass] - 1) / dy[pass];
      u64 row_bytes = ((u64)pw * bits_pp + 7) / 8;
      const u8* prev = zero_row;
      for (u32 r2 = 0; r2 < ph; r2++) {
        u32 type = p[0];
        if (type > 4) {
          *error = "png: unknown filter type";
          return false;
        }
        unfilter_row(type, p + 1, prev, row_bytes, bpp);
        unpack_row(&f, p + 1, pw, pass_row);
        u8* dst = pixels + ((u64)(sy[pass] + r2 * dy[pass]) * w + sx[pass]) * 4;
        for (u32 x = 0; x < pw; x++) memcpy(dst + (u64)x * dx[pass] * 4, pass_row + 4 * x, 4);
        prev = p + 1;
        p += 1 + row_bytes;
      }
    }
  }
  return true;
}

QX_IMG_NS_END
