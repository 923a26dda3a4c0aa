// WebP lossy (VP8 key frames, RFC 6386): boolean decoder, frame header and partitions, modes and
// tokens, intra prediction and inverse transforms, the loop filter, the row cache and the
// conversion of finished rows to RGBA with the alpha plane; and the decode driver.
#include <immintrin.h>
#include <string.h>

#include "lib/image/image_webp.h"
#include "lib/image/image_webp_vp8_tables.h"

QX_IMG_NS_BEGIN

namespace {

// ---------------------------------------------------------------------------------------------
// Boolean decoder

struct Vp8BitReader {
  u64 value;
  i32 range;  // range - 1
  i32 bits;   // bits in value not yet consumed, minus 8
  const u8* buf;
  const u8* buf_end;
  const u8* buf_max;
  i32 eof;
};

void br_load_final(Vp8BitReader* br) {
  if (br->buf < br->buf_end) {
    br->bits += 8;
    br->value = (u64)(*br->buf++) | (br->value << 8);
  } else if (!br->eof) {
    br->value <<= 8;
    br->bits += 8;
    br->eof = 1;
  } else {
    br->bits = 0;
  }
}

inline void br_load(Vp8BitReader* br) {
  if (br->buf < br->buf_max) {
    u64 in;
    memcpy(&in, br->buf, 8);
    br->buf += 7;
    u64 bits = __builtin_bswap64(in) >> 8;
    br->value = bits | (br->value << 56);
    br->bits += 56;
  } else {
    br_load_final(br);
  }
}

void br_init(Vp8BitReader* br, const u8* start, u64 size) {
  br->range = 254;
  br->value = 0;
  br->bits = -8;
  br->eof = 0;
  br->buf = start;
  br->buf_end = start + size;
  br->buf_max = size >= 8 ? start + size - 7 : start;
  br_load(br);
}

inline i32 br_bit(Vp8BitReader* br, i32 prob) {
  u32 range = (u32)br->range;
  if (br->bits < 0) br_load(br);
  i32 pos = br->bits;
  u32 split = (range * (u32)prob) >> 8;
  u32 value = (u32)(br->value >> pos);
  i32 bit = value > split;
  if (bit) {
    range -= split;
    br->value -= (u64)(split + 1) << pos;
  } else {
    range = split + 1;
  }
  i32 shift = 7 ^ (31 ^ __builtin_clz(range));
  range <<= shift;
  br->bits -= shift;
  br->range = (i32)range - 1;
  return bit;
}

inline i32 br_signed(Vp8BitReader* br, i32 v) {
  if (br->bits < 0) br_load(br);
  i32 pos = br->bits;
  u32 split = (u32)br->range >> 1;
  u32 value = (u32)(br->value >> pos);
  i32 mask = (i32)(split - value) >> 31;
  br->bits -= 1;
  br->range += mask;
  br->range |= 1;
  br->value -= (u64)((split + 1) & (u32)mask) << pos;
  return (v ^ mask) - mask;
}

inline u32 br_value(Vp8BitReader* br, i32 n) {
  u32 v = 0;
  while (n-- > 0) v |= (u32)br_bit(br, 0x80) << n;
  return v;
}

inline i32 br_signed_value(Vp8BitReader* br, i32 n) {
  i32 v = (i32)br_value(br, n);
  return br_value(br, 1) ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// Records

enum { B_DC = 0, B_TM, B_VE, B_HE, B_RD, B_VR, B_LD, B_VL, B_HD, B_HU, B_DC_NOTOP, B_DC_NOLEFT, B_DC_NOTOPLEFT };

constexpr i32 kBps = 32;
constexpr i32 kYOff = kBps * 1 + 8;
constexpr i32 kUOff = kYOff + kBps * 16 + kBps;
constexpr i32 kVOff = kUOff + 16;
constexpr i32 kWorkSize = kBps * 17 + kBps * 9;  // 832

const u8 kBands[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};
const u8 kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const u8 kCat3[] = {173, 148, 140, 0};
const u8 kCat4[] = {176, 155, 140, 135, 0};
const u8 kCat5[] = {180, 157, 141, 134, 130, 0};
const u8 kCat6[] = {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0};
const u8* const kCat3456[] = {kCat3, kCat4, kCat5, kCat6};
const i32 kFilterExtraRows[3] = {0, 2, 8};
const i32 kScan[16] = {0,          4,          8,          12,         0 + 4 * kBps,  4 + 4 * kBps,
                       8 + 4 * kBps, 12 + 4 * kBps, 0 + 8 * kBps,  4 + 8 * kBps,  8 + 8 * kBps, 12 + 8 * kBps,
                       0 + 12 * kBps, 4 + 12 * kBps, 8 + 12 * kBps, 12 + 12 * kBps};

struct Vp8FilterInfo {
  u8 limit;
  u8 ilevel;
  u8 inner;
  u8 hev_thresh;
};

struct Vp8MbData {
  i16 coeffs[384];
  u8 is_i4x4;
  u8 imodes[16];
  u8 uvmode;
  u32 non_zero_y;
  u32 non_zero_uv;
  u8 skip;
  u8 segment;
};

struct Vp8Nz {
  u8 nz;     // luma bits 0..3, U 4..5, V 6..7
  u8 nz_dc;  // Y2
};

struct Vp8TopSamples {
  u8 y[16], u[8], v[8];
};

struct Vp8Quant {
  i32 y1[2], y2[2], uv[2];
};

struct Vp8Decoder {
  const char* message;
  WebpIo io;
  WebpOutput* output;
  WebpArena* arena;
  // frame header
  i32 width, height;
  i32 mb_w, mb_h;
  // segmentation
  i32 use_segment, update_map, absolute_delta;
  i8 quantizer[4], filter_strength[4];
  u8 segment_probs[3];
  // filter header
  i32 simple, level, sharpness, use_lf_delta;
  i32 ref_lf_delta[4], mode_lf_delta[4];
  i32 filter_type;
  // partitions
  Vp8BitReader br;
  Vp8BitReader parts[8];
  i32 num_parts_minus_one;
  Vp8Quant dqm[4];
  u8 probs[4][8][3][11];
  i32 use_skip_proba;
  i32 skip_p;
  Vp8FilterInfo fstrengths[4][2];
  // working memory
  u8* intra_t;
  u8 intra_l[4];
  Vp8TopSamples* yuv_t;
  Vp8Nz* nz;  // nz[-1] is the left neighbour
  Vp8FilterInfo* f_info;
  u8* yuv_b;
  Vp8MbData* mb_data;
  u8* cache_y;
  u8* cache_u;
  u8* cache_v;
  i32 cache_y_stride, cache_uv_stride;
  // alpha
  const u8* alpha_data;
  u64 alpha_data_size;
  u8* alpha_window;
  AlphaDecoder* alpha;
  bool alpha_done;
};

inline void set_error(Vp8Decoder* dec, const char* message) {
  if (!dec->message) dec->message = message;
}

// ---------------------------------------------------------------------------------------------
// Header

bool parse_segment_header(Vp8Decoder* dec) {
  Vp8BitReader* br = &dec->br;
  dec->use_segment = (i32)br_value(br, 1);
  if (dec->use_segment) {
    dec->update_map = (i32)br_value(br, 1);
    if (br_value(br, 1)) {
      dec->absolute_delta = (i32)br_value(br, 1);
      for (i32 s = 0; s < 4; ++s) dec->quantizer[s] = (i8)(br_value(br, 1) ? br_signed_value(br, 7) : 0);
      for (i32 s = 0; s < 4; ++s) dec->filter_strength[s] = (i8)(br_value(br, 1) ? br_signed_value(br, 6) : 0);
    }
    if (dec->update_map)
      for (i32 s = 0; s < 3; ++s) dec->segment_probs[s] = (u8)(br_value(br, 1) ? br_value(br, 8) : 255);
  } else {
    dec->update_map = 0;
  }
  return !br->eof;
}

bool parse_filter_header(Vp8Decoder* dec) {
  Vp8BitReader* br = &dec->br;
  dec->simple = (i32)br_value(br, 1);
  dec->level = (i32)br_value(br, 6);
  dec->sharpness = (i32)br_value(br, 3);
  dec->use_lf_delta = (i32)br_value(br, 1);
  if (dec->use_lf_delta && br_value(br, 1)) {
    for (i32 i = 0; i < 4; ++i)
      if (br_value(br, 1)) dec->ref_lf_delta[i] = br_signed_value(br, 6);
    for (i32 i = 0; i < 4; ++i)
      if (br_value(br, 1)) dec->mode_lf_delta[i] = br_signed_value(br, 6);
  }
  dec->filter_type = dec->level == 0 ? 0 : dec->simple ? 1 : 2;
  return !br->eof;
}

// The first partition is refused when it begins with 0xFF, which no boolean encoder writes. Token
// partitions take any first byte: libwebp decodes such partitions, and files it decodes are
// never refused here.
bool bit_reader_start(Vp8BitReader* br, const u8* start, u64 size) {
  if (size > 0 && start[0] == 0xff) return false;
  br_init(br, start, size);
  return true;
}

bool parse_partitions(Vp8Decoder* dec, const u8* buf, u64 size) {
  const u8* sz = buf;
  const u8* buf_end = buf + size;
  i32 last_part = dec->num_parts_minus_one = (1 << br_value(&dec->br, 2)) - 1;
  if (size < 3ull * last_part) return false;
  const u8* part_start = buf + last_part * 3;
  u64 size_left = size - last_part * 3;
  for (i32 p = 0; p < last_part; ++p) {
    u64 psize = (u64)sz[0] | (u64)sz[1] << 8 | (u64)sz[2] << 16;
    if (psize > size_left) psize = size_left;
    br_init(&dec->parts[p], part_start, psize);
    part_start += psize;
    size_left -= psize;
    sz += 3;
  }
  br_init(&dec->parts[last_part], part_start, size_left);
  return part_start < buf_end;
}

inline i32 clip(i32 v, i32 m) { return v < 0 ? 0 : v > m ? m : v; }

void parse_quant(Vp8Decoder* dec) {
  Vp8BitReader* br = &dec->br;
  i32 base_q0 = (i32)br_value(br, 7);
  i32 dqy1_dc = br_value(br, 1) ? br_signed_value(br, 4) : 0;
  i32 dqy2_dc = br_value(br, 1) ? br_signed_value(br, 4) : 0;
  i32 dqy2_ac = br_value(br, 1) ? br_signed_value(br, 4) : 0;
  i32 dquv_dc = br_value(br, 1) ? br_signed_value(br, 4) : 0;
  i32 dquv_ac = br_value(br, 1) ? br_signed_value(br, 4) : 0;
  for (i32 i = 0; i < 4; ++i) {
    i32 q;
    if (dec->use_segment) {
      q = dec->quantizer[i];
      if (!dec->absolute_delta) q += base_q0;
    } else if (i > 0) {
      dec->dqm[i] = dec->dqm[0];
      continue;
    } else {
      q = base_q0;
    }
    Vp8Quant* m = &dec->dqm[i];
    m->y1[0] = vp8_dc_table[clip(q + dqy1_dc, 127)];
    m->y1[1] = vp8_ac_table[clip(q, 127)];
    m->y2[0] = vp8_dc_table[clip(q + dqy2_dc, 127)] * 2;
    m->y2[1] = (vp8_ac_table[clip(q + dqy2_ac, 127)] * 101581) >> 16;
    if (m->y2[1] < 8) m->y2[1] = 8;
    m->uv[0] = vp8_dc_table[clip(q + dquv_dc, 117)];
    m->uv[1] = vp8_ac_table[clip(q + dquv_ac, 127)];
  }
}

void parse_probas(Vp8Decoder* dec) {
  Vp8BitReader* br = &dec->br;
  i32 i = 0;
  for (i32 t = 0; t < 4; ++t)
    for (i32 b = 0; b < 8; ++b)
      for (i32 c = 0; c < 3; ++c)
        for (i32 p = 0; p < 11; ++p, ++i)
          dec->probs[t][b][c][p] =
              (u8)(br_bit(br, vp8_coeff_update_probs[i]) ? br_value(br, 8) : vp8_coeff_probs0[i]);
  dec->use_skip_proba = (i32)br_value(br, 1);
  if (dec->use_skip_proba) dec->skip_p = (i32)br_value(br, 8);
}

bool get_headers(Vp8Decoder* dec, const u8* data, u64 size) {
  // The container walk checked the frame tag, the start code and the size.
  u32 bits = (u32)data[0] | (u32)data[1] << 8 | (u32)data[2] << 16;
  u32 partition_length = bits >> 5;
  dec->width = (data[6] | data[7] << 8) & 0x3fff;
  dec->height = (data[8] | data[9] << 8) & 0x3fff;
  dec->mb_w = (dec->width + 15) >> 4;
  dec->mb_h = (dec->height + 15) >> 4;
  dec->io.width = dec->width;
  dec->io.height = dec->height;
  dec->io.crop_left = 0;
  dec->io.crop_top = 0;
  dec->io.crop_right = dec->width;
  dec->io.crop_bottom = dec->height;
  memset(dec->segment_probs, 255, sizeof(dec->segment_probs));
  dec->use_segment = 0;
  dec->update_map = 0;
  dec->absolute_delta = 1;
  const u8* buf = data + 10;
  u64 left = size - 10;
  if (partition_length > left) {
    set_error(dec, "webp: bad VP8 partition length");
    return false;
  }
  if (!bit_reader_start(&dec->br, buf, partition_length)) {
    set_error(dec, "webp: cannot initialize VP8 bit reader");
    return false;
  }
  buf += partition_length;
  left -= partition_length;
  br_value(&dec->br, 1);  // colour space
  br_value(&dec->br, 1);  // clamping type
  if (!parse_segment_header(dec)) {
    set_error(dec, "webp: cannot parse VP8 segment header");
    return false;
  }
  if (!parse_filter_header(dec)) {
    set_error(dec, "webp: cannot parse VP8 filter header");
    return false;
  }
  if (!parse_partitions(dec, buf, left)) {
    set_error(dec, "webp: cannot parse VP8 partitions");
    return false;
  }
  parse_quant(dec);
  br_value(&dec->br, 1);  // refresh entropy probabilities: ignored
  parse_probas(dec);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Modes and tokens

void parse_intra_mode(Vp8Decoder* dec, i32 mb_x) {
  Vp8BitReader* br = &dec->br;
  u8* top = dec->intra_t + 4 * mb_x;
  u8* left = dec->intra_l;
  Vp8MbData* block = dec->mb_data + mb_x;
  if (dec->update_map) {
    block->segment = (u8)(!br_bit(br, dec->segment_probs[0]) ? br_bit(br, dec->segment_probs[1])
                                                               : br_bit(br, dec->segment_probs[2]) + 2);
  } else {
    block->segment = 0;
  }
  block->skip = dec->use_skip_proba ? (u8)br_bit(br, dec->skip_p) : 0;
  block->is_i4x4 = !br_bit(br, 145);
  if (!block->is_i4x4) {
    i32 ymode = br_bit(br, 156) ? (br_bit(br, 128) ? B_TM : B_HE) : (br_bit(br, 163) ? B_VE : B_DC);
    block->imodes[0] = (u8)ymode;
    memset(top, ymode, 4);
    memset(left, ymode, 4);
  } else {
    u8* modes = block->imodes;
    for (i32 y = 0; y < 4; ++y) {
      i32 ymode = left[y];
      for (i32 x = 0; x < 4; ++x) {
        const u8* prob = vp8_bmode_probs + (top[x] * 10 + ymode) * 9;
        if (!br_bit(br, prob[0]))
          ymode = B_DC;
        else if (!br_bit(br, prob[1]))
          ymode = B_TM;
        else if (!br_bit(br, prob[2]))
          ymode = B_VE;
        else if (!br_bit(br, prob[3]))
          ymode = !br_bit(br, prob[4]) ? B_HE : (!br_bit(br, prob[5]) ? B_RD : B_VR);
        else
          ymode = !br_bit(br, prob[6]) ? B_LD : (!br_bit(br, prob[7]) ? B_VL : (!br_bit(br, prob[8]) ? B_HD : B_HU));
        top[x] = (u8)ymode;
      }
      memcpy(modes, top, 4);
      modes += 4;
      left[y] = (u8)ymode;
    }
  }
  block->uvmode =
      (u8)(!br_bit(br, 142) ? B_DC : !br_bit(br, 114) ? B_VE : br_bit(br, 183) ? B_TM : B_HE);
}

i32 get_large_value(Vp8BitReader* br, const u8* p) {
  i32 v;
  if (!br_bit(br, p[3])) {
    v = !br_bit(br, p[4]) ? 2 : 3 + br_bit(br, p[5]);
  } else if (!br_bit(br, p[6])) {
    if (!br_bit(br, p[7])) {
      v = 5 + br_bit(br, 159);
    } else {
      v = 7 + 2 * br_bit(br, 165);
      v += br_bit(br, 145);
    }
  } else {
    i32 bit1 = br_bit(br, p[8]);
    i32 bit0 = br_bit(br, p[9 + bit1]);
    i32 cat = 2 * bit1 + bit0;
    v = 0;
    for (const u8* tab = kCat3456[cat]; *tab; ++tab) v += v + br_bit(br, *tab);
    v += 3 + (8 << cat);
  }
  return v;
}

// Tokens of one block from position n; the position after the last non-zero coefficient.
i32 get_coeffs(Vp8BitReader* br, const u8 (*probs)[3][11], i32 ctx, const i32* dq, i32 n, i16* out) {
  const u8* p = probs[kBands[n]][ctx];
  for (; n < 16; ++n) {
    if (!br_bit(br, p[0])) return n;
    while (!br_bit(br, p[1])) {
      ++n;
      if (n == 16) return 16;
      p = probs[kBands[n]][0];
    }
    i32 v;
    const u8 (*next)[11] = probs[kBands[n + 1]];
    if (!br_bit(br, p[2])) {
      v = 1;
      p = next[1];
    } else {
      v = get_large_value(br, p);
      p = next[2];
    }
    out[kZigzag[n]] = (i16)(br_signed(br, v) * dq[n > 0]);
  }
  return 16;
}

inline u32 nz_code_bits(u32 nz_coeffs, i32 nz, i32 dc_nz) {
  nz_coeffs <<= 2;
  nz_coeffs |= (u32)(nz > 3 ? 3 : nz > 1 ? 2 : dc_nz);
  return nz_coeffs;
}

void transform_wht(const i16* in, i16* out) {
  i32 tmp[16];
  for (i32 i = 0; i < 4; ++i) {
    i32 a0 = in[0 + i] + in[12 + i];
    i32 a1 = in[4 + i] + in[8 + i];
    i32 a2 = in[4 + i] - in[8 + i];
    i32 a3 = in[0 + i] - in[12 + i];
    tmp[0 + i] = a0 + a1;
    tmp[8 + i] = a0 - a1;
    tmp[4 + i] = a3 + a2;
    tmp[12 + i] = a3 - a2;
  }
  for (i32 i = 0; i < 4; ++i) {
    i32 dc = tmp[0 + i * 4] + 3;
    i32 a0 = dc + tmp[3 + i * 4];
    i32 a1 = tmp[1 + i * 4] + tmp[2 + i * 4];
    i32 a2 = tmp[1 + i * 4] - tmp[2 + i * 4];
    i32 a3 = dc - tmp[3 + i * 4];
    out[0] = (i16)((a0 + a1) >> 3);
    out[16] = (i16)((a3 + a2) >> 3);
    out[32] = (i16)((a0 - a1) >> 3);
    out[48] = (i16)((a3 - a2) >> 3);
    out += 64;
  }
}

bool parse_residuals(Vp8Decoder* dec, i32 mb_x, Vp8BitReader* token_br) {
  Vp8MbData* block = dec->mb_data + mb_x;
  const Vp8Quant* q = &dec->dqm[block->segment];
  i16* dst = block->coeffs;
  Vp8Nz* mb = dec->nz + mb_x;
  Vp8Nz* left_mb = dec->nz - 1;
  memset(dst, 0, 384 * sizeof(i16));
  const u8 (*ac_proba)[3][11];
  i32 first;
  if (!block->is_i4x4) {
    i16 dc[16] = {};
    i32 ctx = mb->nz_dc + left_mb->nz_dc;
    i32 nz = get_coeffs(token_br, dec->probs[1], ctx, q->y2, 0, dc);
    mb->nz_dc = left_mb->nz_dc = nz > 0;
    if (nz > 1) {
      transform_wht(dc, dst);
    } else {
      i32 dc0 = (dc[0] + 3) >> 3;
      for (i32 i = 0; i < 256; i += 16) dst[i] = (i16)dc0;
    }
    first = 1;
    ac_proba = dec->probs[0];
  } else {
    first = 0;
    ac_proba = dec->probs[3];
  }
  u32 tnz = mb->nz & 0x0f, lnz = left_mb->nz & 0x0f;
  u32 non_zero_y = 0, non_zero_uv = 0;
  for (i32 y = 0; y < 4; ++y) {
    u32 l = lnz & 1;
    u32 nz_coeffs = 0;
    for (i32 x = 0; x < 4; ++x) {
      i32 ctx = (i32)(l + (tnz & 1));
      i32 nz = get_coeffs(token_br, ac_proba, ctx, q->y1, first, dst);
      l = nz > first;
      tnz = (tnz >> 1) | (l << 7);
      nz_coeffs = nz_code_bits(nz_coeffs, nz, dst[0] != 0);
      dst += 16;
    }
    tnz >>= 4;
    lnz = (lnz >> 1) | (l << 7);
    non_zero_y = (non_zero_y << 8) | nz_coeffs;
  }
  u32 out_t_nz = tnz, out_l_nz = lnz >> 4;
  for (i32 ch = 0; ch < 4; ch += 2) {
    u32 nz_coeffs = 0;
    tnz = (u32)mb->nz >> (4 + ch);
    lnz = (u32)left_mb->nz >> (4 + ch);
    for (i32 y = 0; y < 2; ++y) {
      u32 l = lnz & 1;
      for (i32 x = 0; x < 2; ++x) {
        i32 ctx = (i32)(l + (tnz & 1));
        i32 nz = get_coeffs(token_br, dec->probs[2], ctx, q->uv, 0, dst);
        l = nz > 0;
        tnz = (tnz >> 1) | (l << 3);
        nz_coeffs = nz_code_bits(nz_coeffs, nz, dst[0] != 0);
        dst += 16;
      }
      tnz >>= 2;
      lnz = (lnz >> 1) | (l << 5);
    }
    non_zero_uv |= nz_coeffs << (4 * ch);
    out_t_nz |= (tnz << 4) << ch;
    out_l_nz |= (lnz & 0xf0) << ch;
  }
  mb->nz = (u8)out_t_nz;
  left_mb->nz = (u8)out_l_nz;
  block->non_zero_y = non_zero_y;
  block->non_zero_uv = non_zero_uv;
  return !(non_zero_y | non_zero_uv);
}

bool decode_mb(Vp8Decoder* dec, i32 mb_x, Vp8BitReader* token_br) {
  Vp8Nz* left = dec->nz - 1;
  Vp8Nz* mb = dec->nz + mb_x;
  Vp8MbData* block = dec->mb_data + mb_x;
  bool skip = dec->use_skip_proba ? block->skip : false;
  if (!skip) {
    skip = parse_residuals(dec, mb_x, token_br);
  } else {
    left->nz = mb->nz = 0;
    if (!block->is_i4x4) left->nz_dc = mb->nz_dc = 0;
    block->non_zero_y = 0;
    block->non_zero_uv = 0;
  }
  if (dec->filter_type > 0) {
    Vp8FilterInfo* finfo = dec->f_info + mb_x;
    *finfo = dec->fstrengths[block->segment][block->is_i4x4];
    finfo->inner |= !skip;
  }
  return !token_br->eof;
}

// ---------------------------------------------------------------------------------------------
// Prediction and transforms

inline u8 clip8(i32 v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : v); }

// The full inverse DCT keeps every intermediate in 16 bits (as vector code does): for the
// coefficients an encoder makes nothing wraps and the result is the RFC's; for out-of-range
// coefficients the values wrap modulo 2^16 before each shift.
inline i32 w16(i32 x) { return (i16)x; }
inline i32 mul1(i32 a) { return ((a * 20091) >> 16) + a; }  // a: 16-bit
inline i32 mul2(i32 a) { return ((a * -30068) >> 16) + a; }  // = a * 35468 >> 16

void transform_one(const i16* in, u8* dst) {
  i32 tmp[16];
  i32* t = tmp;
  for (i32 i = 0; i < 4; ++i) {
    i32 a = in[0] + in[8];
    i32 b = in[0] - in[8];
    i32 c = mul2(in[4]) - mul1(in[12]);
    i32 d = mul1(in[4]) + mul2(in[12]);
    t[0] = w16(a + d);
    t[1] = w16(b + c);
    t[2] = w16(b - c);
    t[3] = w16(a - d);
    t += 4;
    in++;
  }
  t = tmp;
  for (i32 i = 0; i < 4; ++i) {
    i32 dc = t[0] + 4;
    i32 a = dc + t[8];
    i32 b = dc - t[8];
    i32 c = mul2(t[4]) - mul1(t[12]);
    i32 d = mul1(t[4]) + mul2(t[12]);
    dst[0] = clip8(dst[0] + (w16(a + d) >> 3));
    dst[1] = clip8(dst[1] + (w16(b + c) >> 3));
    dst[2] = clip8(dst[2] + (w16(b - c) >> 3));
    dst[3] = clip8(dst[3] + (w16(a - d) >> 3));
    t++;
    dst += kBps;
  }
}

// Coefficients 0, 1 and 4 only, in plain integers.
void transform_ac3(const i16* in, u8* dst) {
  i32 a = in[0] + 4;
  i32 c4 = (in[4] * 35468) >> 16, d4 = ((in[4] * 20091) >> 16) + in[4];
  i32 c1 = (in[1] * 35468) >> 16, d1 = ((in[1] * 20091) >> 16) + in[1];
  i32 rows[4] = {a + d4, a + c4, a - c4, a - d4};
  for (i32 y = 0; y < 4; ++y) {
    u8* p = dst + y * kBps;
    i32 dc = rows[y];
    p[0] = clip8(p[0] + ((dc + d1) >> 3));
    p[1] = clip8(p[1] + ((dc + c1) >> 3));
    p[2] = clip8(p[2] + ((dc - c1) >> 3));
    p[3] = clip8(p[3] + ((dc - d1) >> 3));
  }
}

// Adds (in[0] + 4) >> 3 to the 4x4 pixels, clipped: a saturating byte add of the positive part
// and a saturating subtract of the negative part.
void transform_dc(const i16* in, u8* dst) {
  i32 v = (in[0] + 4) >> 3;
  i32 up = v > 0 ? v : 0, down = v < 0 ? -v : 0;
  const __m128i add = _mm_set1_epi8((char)(up > 255 ? 255 : up));
  const __m128i sub = _mm_set1_epi8((char)(down > 255 ? 255 : down));
  for (i32 j = 0; j < 4; ++j) {
    u32 w;
    memcpy(&w, dst + j * kBps, 4);
    w = (u32)_mm_cvtsi128_si32(_mm_subs_epu8(_mm_adds_epu8(_mm_cvtsi32_si128((i32)w), add), sub));
    memcpy(dst + j * kBps, &w, 4);
  }
}

inline void do_transform(u32 bits, const i16* src, u8* dst) {
  switch (bits >> 30) {
    case 3: transform_one(src, dst); break;
    case 2: transform_ac3(src, dst); break;
    case 1: transform_dc(src, dst); break;
    default: break;
  }
}

void do_uv_transform(u32 bits, const i16* src, u8* dst) {
  if (!(bits & 0xff)) return;
  static const i32 kOff[4] = {0, 4, 4 * kBps, 4 * kBps + 4};
  if (bits & 0xaa) {
    for (i32 k = 0; k < 4; ++k) transform_one(src + 16 * k, dst + kOff[k]);
  } else {
    for (i32 k = 0; k < 4; ++k)
      if (src[16 * k]) transform_dc(src + 16 * k, dst + kOff[k]);
  }
}

#define DST(x, y) dst[(x) + (y) * kBps]
#define AVG3(a, b, c) ((u8)(((a) + 2 * (b) + (c) + 2) >> 2))
#define AVG2(a, b) (((a) + (b) + 1) >> 1)

// top[x] + left[y] - top_left clipped to 0..255: the top row in 16-bit lanes, each row's
// left - top_left added to every lane, packed back with unsigned saturation.
void true_motion(u8* dst, i32 size) {
  const u8* top = dst - kBps;
  i32 tl = top[-1];
  const __m128i zero = _mm_setzero_si128();
  if (size == 16) {
    __m128i t = _mm_loadu_si128((const __m128i*)top);
    __m128i lo = _mm_unpacklo_epi8(t, zero), hi = _mm_unpackhi_epi8(t, zero);
    for (i32 y = 0; y < 16; ++y, dst += kBps) {
      __m128i d = _mm_set1_epi16((i16)(dst[-1] - tl));
      _mm_storeu_si128((__m128i*)dst, _mm_packus_epi16(_mm_add_epi16(lo, d), _mm_add_epi16(hi, d)));
    }
    return;
  }
  __m128i lo;
  if (size == 8) {
    lo = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)top), zero);
  } else {
    u32 t4;
    memcpy(&t4, top, 4);
    lo = _mm_unpacklo_epi8(_mm_cvtsi32_si128((i32)t4), zero);
  }
  for (i32 y = 0; y < size; ++y, dst += kBps) {
    __m128i d = _mm_set1_epi16((i16)(dst[-1] - tl));
    __m128i row = _mm_packus_epi16(_mm_add_epi16(lo, d), zero);
    if (size == 8) {
      _mm_storel_epi64((__m128i*)dst, row);
    } else {
      u32 r4 = (u32)_mm_cvtsi128_si32(row);
      memcpy(dst, &r4, 4);
    }
  }
}

void fill_block(u8* dst, i32 v, i32 size) {
  for (i32 j = 0; j < size; ++j) memset(dst + j * kBps, v, (u64)size);
}

void predict_big(u8* dst, i32 mode, i32 size) {
  i32 shift = size == 16 ? 4 : 3;
  switch (mode) {
    case B_TM: true_motion(dst, size); break;
    case B_VE:
      for (i32 j = 0; j < size; ++j) memcpy(dst + j * kBps, dst - kBps, (u64)size);
      break;
    case B_HE:
      for (i32 j = 0; j < size; ++j) memset(dst + j * kBps, dst[j * kBps - 1], (u64)size);
      break;
    case B_DC: {
      i32 dc = size;
      for (i32 j = 0; j < size; ++j) dc += dst[-1 + j * kBps] + dst[j - kBps];
      fill_block(dst, dc >> (shift + 1), size);
      break;
    }
    case B_DC_NOTOP: {
      i32 dc = size >> 1;
      for (i32 j = 0; j < size; ++j) dc += dst[-1 + j * kBps];
      fill_block(dst, dc >> shift, size);
      break;
    }
    case B_DC_NOLEFT: {
      i32 dc = size >> 1;
      for (i32 j = 0; j < size; ++j) dc += dst[j - kBps];
      fill_block(dst, dc >> shift, size);
      break;
    }
    default: fill_block(dst, 0x80, size); break;
  }
}

void predict_4x4(u8* dst, i32 mode) {
  const u8* top = dst - kBps;
  switch (mode) {
    case B_DC: {
      u32 dc = 4;
      for (i32 i = 0; i < 4; ++i) dc += dst[i - kBps] + dst[-1 + i * kBps];
      fill_block(dst, (i32)(dc >> 3), 4);
      break;
    }
    case B_TM: true_motion(dst, 4); break;
    case B_VE: {
      u8 vals[4] = {AVG3(top[-1], top[0], top[1]), AVG3(top[0], top[1], top[2]), AVG3(top[1], top[2], top[3]),
                    AVG3(top[2], top[3], top[4])};
      for (i32 j = 0; j < 4; ++j) memcpy(dst + j * kBps, vals, 4);
      break;
    }
    case B_HE: {
      i32 A = dst[-1 - kBps], B = dst[-1], C = dst[-1 + kBps], D = dst[-1 + 2 * kBps], E = dst[-1 + 3 * kBps];
      memset(dst + 0 * kBps, AVG3(A, B, C), 4);
      memset(dst + 1 * kBps, AVG3(B, C, D), 4);
      memset(dst + 2 * kBps, AVG3(C, D, E), 4);
      memset(dst + 3 * kBps, AVG3(D, E, E), 4);
      break;
    }
    case B_RD: {
      i32 I = dst[-1], J = dst[-1 + kBps], K = dst[-1 + 2 * kBps], L = dst[-1 + 3 * kBps], X = dst[-1 - kBps];
      i32 A = top[0], B = top[1], C = top[2], D = top[3];
      DST(0, 3) = AVG3(J, K, L);
      DST(1, 3) = DST(0, 2) = AVG3(I, J, K);
      DST(2, 3) = DST(1, 2) = DST(0, 1) = AVG3(X, I, J);
      DST(3, 3) = DST(2, 2) = DST(1, 1) = DST(0, 0) = AVG3(A, X, I);
      DST(3, 2) = DST(2, 1) = DST(1, 0) = AVG3(B, A, X);
      DST(3, 1) = DST(2, 0) = AVG3(C, B, A);
      DST(3, 0) = AVG3(D, C, B);
      break;
    }
    case B_LD: {
      i32 A = top[0], B = top[1], C = top[2], D = top[3], E = top[4], F = top[5], G = top[6], H = top[7];
      DST(0, 0) = AVG3(A, B, C);
      DST(1, 0) = DST(0, 1) = AVG3(B, C, D);
      DST(2, 0) = DST(1, 1) = DST(0, 2) = AVG3(C, D, E);
      DST(3, 0) = DST(2, 1) = DST(1, 2) = DST(0, 3) = AVG3(D, E, F);
      DST(3, 1) = DST(2, 2) = DST(1, 3) = AVG3(E, F, G);
      DST(3, 2) = DST(2, 3) = AVG3(F, G, H);
      DST(3, 3) = AVG3(G, H, H);
      break;
    }
    case B_VR: {
      i32 I = dst[-1], J = dst[-1 + kBps], K = dst[-1 + 2 * kBps], X = dst[-1 - kBps];
      i32 A = top[0], B = top[1], C = top[2], D = top[3];
      DST(0, 0) = DST(1, 2) = (u8)AVG2(X, A);
      DST(1, 0) = DST(2, 2) = (u8)AVG2(A, B);
      DST(2, 0) = DST(3, 2) = (u8)AVG2(B, C);
      DST(3, 0) = (u8)AVG2(C, D);
      DST(0, 3) = AVG3(K, J, I);
      DST(0, 2) = AVG3(J, I, X);
      DST(0, 1) = DST(1, 3) = AVG3(I, X, A);
      DST(1, 1) = DST(2, 3) = AVG3(X, A, B);
      DST(2, 1) = DST(3, 3) = AVG3(A, B, C);
      DST(3, 1) = AVG3(B, C, D);
      break;
    }
    case B_VL: {
      i32 A = top[0], B = top[1], C = top[2], D = top[3], E = top[4], F = top[5], G = top[6], H = top[7];
      DST(0, 0) = (u8)AVG2(A, B);
      DST(1, 0) = DST(0, 2) = (u8)AVG2(B, C);
      DST(2, 0) = DST(1, 2) = (u8)AVG2(C, D);
      DST(3, 0) = DST(2, 2) = (u8)AVG2(D, E);
      DST(0, 1) = AVG3(A, B, C);
      DST(1, 1) = DST(0, 3) = AVG3(B, C, D);
      DST(2, 1) = DST(1, 3) = AVG3(C, D, E);
      DST(3, 1) = DST(2, 3) = AVG3(D, E, F);
      DST(3, 2) = AVG3(E, F, G);
      DST(3, 3) = AVG3(F, G, H);
      break;
    }
    case B_HU: {
      i32 I = dst[-1], J = dst[-1 + kBps], K = dst[-1 + 2 * kBps], L = dst[-1 + 3 * kBps];
      DST(0, 0) = (u8)AVG2(I, J);
      DST(2, 0) = DST(0, 1) = (u8)AVG2(J, K);
      DST(2, 1) = DST(0, 2) = (u8)AVG2(K, L);
      DST(1, 0) = AVG3(I, J, K);
      DST(3, 0) = DST(1, 1) = AVG3(J, K, L);
      DST(3, 1) = DST(1, 2) = AVG3(K, L, L);
      DST(3, 2) = DST(2, 2) = DST(0, 3) = DST(1, 3) = DST(2, 3) = DST(3, 3) = (u8)L;
      break;
    }
    case B_HD: {
      i32 I = dst[-1], J = dst[-1 + kBps], K = dst[-1 + 2 * kBps], L = dst[-1 + 3 * kBps], X = dst[-1 - kBps];
      i32 A = top[0], B = top[1], C = top[2];
      DST(0, 0) = DST(2, 1) = (u8)AVG2(I, X);
      DST(0, 1) = DST(2, 2) = (u8)AVG2(J, I);
      DST(0, 2) = DST(2, 3) = (u8)AVG2(K, J);
      DST(0, 3) = (u8)AVG2(L, K);
      DST(3, 0) = AVG3(A, B, C);
      DST(2, 0) = AVG3(X, A, B);
      DST(1, 0) = DST(3, 1) = AVG3(I, X, A);
      DST(1, 1) = DST(3, 2) = AVG3(J, I, X);
      DST(1, 2) = DST(3, 3) = AVG3(K, J, I);
      DST(1, 3) = AVG3(L, K, J);
      break;
    }
    default: break;
  }
}

inline i32 check_mode(i32 mb_x, i32 mb_y, i32 mode) {
  if (mode == B_DC) {
    if (mb_x == 0) return mb_y == 0 ? B_DC_NOTOPLEFT : B_DC_NOLEFT;
    return mb_y == 0 ? B_DC_NOTOP : B_DC;
  }
  return mode;
}

void reconstruct_row(Vp8Decoder* dec, i32 mb_y) {
  u8* y_dst = dec->yuv_b + kYOff;
  u8* u_dst = dec->yuv_b + kUOff;
  u8* v_dst = dec->yuv_b + kVOff;
  for (i32 j = 0; j < 16; ++j) y_dst[j * kBps - 1] = 129;
  for (i32 j = 0; j < 8; ++j) {
    u_dst[j * kBps - 1] = 129;
    v_dst[j * kBps - 1] = 129;
  }
  if (mb_y > 0) {
    y_dst[-1 - kBps] = u_dst[-1 - kBps] = v_dst[-1 - kBps] = 129;
  } else {
    memset(y_dst - kBps - 1, 127, 16 + 4 + 1);
    memset(u_dst - kBps - 1, 127, 8 + 1);
    memset(v_dst - kBps - 1, 127, 8 + 1);
  }
  for (i32 mb_x = 0; mb_x < dec->mb_w; ++mb_x) {
    const Vp8MbData* block = dec->mb_data + mb_x;
    if (mb_x > 0) {
      for (i32 j = -1; j < 16; ++j) memcpy(&y_dst[j * kBps - 4], &y_dst[j * kBps + 12], 4);
      for (i32 j = -1; j < 8; ++j) {
        memcpy(&u_dst[j * kBps - 4], &u_dst[j * kBps + 4], 4);
        memcpy(&v_dst[j * kBps - 4], &v_dst[j * kBps + 4], 4);
      }
    }
    Vp8TopSamples* top_yuv = dec->yuv_t + mb_x;
    const i16* coeffs = block->coeffs;
    u32 bits = block->non_zero_y;
    if (mb_y > 0) {
      memcpy(y_dst - kBps, top_yuv[0].y, 16);
      memcpy(u_dst - kBps, top_yuv[0].u, 8);
      memcpy(v_dst - kBps, top_yuv[0].v, 8);
    }
    if (block->is_i4x4) {
      u8* top_right = y_dst - kBps + 16;
      if (mb_y > 0) {
        if (mb_x >= dec->mb_w - 1)
          memset(top_right, top_yuv[0].y[15], 4);
        else
          memcpy(top_right, top_yuv[1].y, 4);
      }
      memcpy(top_right + 4 * kBps, top_right, 4);
      memcpy(top_right + 8 * kBps, top_right, 4);
      memcpy(top_right + 12 * kBps, top_right, 4);
      for (i32 n = 0; n < 16; ++n, bits <<= 2) {
        u8* dst = y_dst + kScan[n];
        predict_4x4(dst, block->imodes[n]);
        do_transform(bits, coeffs + n * 16, dst);
      }
    } else {
      predict_big(y_dst, check_mode(mb_x, mb_y, block->imodes[0]), 16);
      if (bits != 0)
        for (i32 n = 0; n < 16; ++n, bits <<= 2) do_transform(bits, coeffs + n * 16, y_dst + kScan[n]);
    }
    i32 uv_mode = check_mode(mb_x, mb_y, block->uvmode);
    predict_big(u_dst, uv_mode, 8);
    predict_big(v_dst, uv_mode, 8);
    do_uv_transform(block->non_zero_uv >> 0, coeffs + 16 * 16, u_dst);
    do_uv_transform(block->non_zero_uv >> 8, coeffs + 20 * 16, v_dst);
    if (mb_y < dec->mb_h - 1) {
      memcpy(top_yuv[0].y, y_dst + 15 * kBps, 16);
      memcpy(top_yuv[0].u, u_dst + 7 * kBps, 8);
      memcpy(top_yuv[0].v, v_dst + 7 * kBps, 8);
    }
    u8* y_out = dec->cache_y + mb_x * 16;
    u8* u_out = dec->cache_u + mb_x * 8;
    u8* v_out = dec->cache_v + mb_x * 8;
    for (i32 j = 0; j < 16; ++j) memcpy(y_out + j * dec->cache_y_stride, y_dst + j * kBps, 16);
    for (i32 j = 0; j < 8; ++j) {
      memcpy(u_out + j * dec->cache_uv_stride, u_dst + j * kBps, 8);
      memcpy(v_out + j * dec->cache_uv_stride, v_dst + j * kBps, 8);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loop filter

// The edge kernels work on 8 (16 with AVX2) positions of an edge at once in 16-bit lanes, with
// the values of RFC 6386's one-position filters (every intermediate fits in 16 bits). A horizontal edge
// (between rows) loads whole rows; the 8 bytes across a vertical edge of each row are gathered
// into rows first and scattered back after.
template <int Lanes>
struct Vec;
template <>
struct Vec<8> {
  using T = __m128i;
};
#if defined(__AVX2__)
template <>
struct Vec<16> {
  using T = __m256i;
};
#endif

template <int Lanes>
struct EdgeTaps {
  typename Vec<Lanes>::T t[8];  // p3, p2, p1, p0, q0, q1, q2, q3
};

// 16-bit lane operations on 8 (SSE) or 16 (AVX2) lanes.
inline __m128i v_set(__m128i, i16 x) { return _mm_set1_epi16(x); }
inline __m128i v_add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m128i v_sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
inline __m128i v_mul(__m128i a, __m128i b) { return _mm_mullo_epi16(a, b); }
inline __m128i v_min(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
inline __m128i v_max(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
inline __m128i v_abs(__m128i a) { return _mm_abs_epi16(a); }
inline __m128i v_gt(__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }
inline __m128i v_xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i v_and(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
inline __m128i v_blend(__m128i a, __m128i b, __m128i m) { return _mm_blendv_epi8(a, b, m); }
template <int n> inline __m128i v_sra(__m128i a) { return _mm_srai_epi16(a, n); }
template <int n> inline __m128i v_sll(__m128i a) { return _mm_slli_epi16(a, n); }
#if defined(__AVX2__)
inline __m256i v_set(__m256i, i16 x) { return _mm256_set1_epi16(x); }
inline __m256i v_add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
inline __m256i v_sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
inline __m256i v_mul(__m256i a, __m256i b) { return _mm256_mullo_epi16(a, b); }
inline __m256i v_min(__m256i a, __m256i b) { return _mm256_min_epi16(a, b); }
inline __m256i v_max(__m256i a, __m256i b) { return _mm256_max_epi16(a, b); }
inline __m256i v_abs(__m256i a) { return _mm256_abs_epi16(a); }
inline __m256i v_gt(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(a, b); }
inline __m256i v_xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i v_and(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m256i v_blend(__m256i a, __m256i b, __m256i m) { return _mm256_blendv_epi8(a, b, m); }
template <int n> inline __m256i v_sra(__m256i a) { return _mm256_srai_epi16(a, n); }
template <int n> inline __m256i v_sll(__m256i a) { return _mm256_slli_epi16(a, n); }
#endif

template <typename V>
inline V vclamp(V v, i16 lo, i16 hi) {
  return v_min(v_max(v, v_set(v, lo)), v_set(v, hi));
}
template <typename V>
inline V vabsdiff(V a, V b) {
  return v_abs(v_sub(a, b));
}
template <typename V>
inline V vle(V a, i32 limit) {  // all ones where a <= limit
  return v_xor(v_gt(a, v_set(a, (i16)limit)), v_set(a, -1));
}

// The simple filter (p0 and q0 only).
template <int Lanes>
inline void simple_kernel(EdgeTaps<Lanes>* e, i32 thresh) {
  using V = typename Vec<Lanes>::T;
  V p1 = e->t[2], p0 = e->t[3], q0 = e->t[4], q1 = e->t[5];
  V m = vle(v_add(v_sll<2>(vabsdiff(p0, q0)), vabsdiff(p1, q1)), 2 * thresh + 1);
  V a = v_add(v_mul(v_sub(q0, p0), v_set(p0, 3)), vclamp(v_sub(p1, q1), -128, 127));
  V a1 = vclamp(v_sra<3>(v_add(a, v_set(a, 4))), -16, 15);
  V a2 = vclamp(v_sra<3>(v_add(a, v_set(a, 3))), -16, 15);
  e->t[3] = v_blend(p0, vclamp(v_add(p0, a2), 0, 255), m);
  e->t[4] = v_blend(q0, vclamp(v_sub(q0, a1), 0, 255), m);
}

// The normal filter: macroblock edges (six taps) or inner edges (four taps).
template <bool Macroblock, int Lanes>
inline void normal_kernel(EdgeTaps<Lanes>* e, i32 thresh, i32 ithresh, i32 hev_t) {
  using V = typename Vec<Lanes>::T;
  V p3 = e->t[0], p2 = e->t[1], p1 = e->t[2], p0 = e->t[3];
  V q0 = e->t[4], q1 = e->t[5], q2 = e->t[6], q3 = e->t[7];
  V m = vle(v_add(v_sll<2>(vabsdiff(p0, q0)), vabsdiff(p1, q1)), 2 * thresh + 1);
  V d10 = vabsdiff(p1, p0), e10 = vabsdiff(q1, q0);
  V inner = v_max(v_max(vabsdiff(p3, p2), vabsdiff(p2, p1)),
                  v_max(v_max(d10, e10), v_max(vabsdiff(q3, q2), vabsdiff(q2, q1))));
  m = v_and(m, vle(inner, ithresh));
  V hv = v_gt(v_max(d10, e10), v_set(p0, (i16)hev_t));
  V three = v_set(p0, 3);
  V a = v_add(v_mul(v_sub(q0, p0), three), vclamp(v_sub(p1, q1), -128, 127));
  V a1 = vclamp(v_sra<3>(v_add(a, v_set(a, 4))), -16, 15);
  V a2 = vclamp(v_sra<3>(v_add(a, three)), -16, 15);
  V hp0 = vclamp(v_add(p0, a2), 0, 255), hq0 = vclamp(v_sub(q0, a1), 0, 255);
  V np2 = p2, np1, np0, nq0, nq1, nq2 = q2;
  if (Macroblock) {
    V w = vclamp(a, -128, 127);
    V k63 = v_set(w, 63);
    V b1 = v_sra<7>(v_add(v_mul(w, v_set(w, 27)), k63));
    V b2 = v_sra<7>(v_add(v_mul(w, v_set(w, 18)), k63));
    V b3 = v_sra<7>(v_add(v_mul(w, v_set(w, 9)), k63));
    np2 = v_blend(vclamp(v_add(p2, b3), 0, 255), p2, hv);
    np1 = v_blend(vclamp(v_add(p1, b2), 0, 255), p1, hv);
    np0 = v_blend(vclamp(v_add(p0, b1), 0, 255), hp0, hv);
    nq0 = v_blend(vclamp(v_sub(q0, b1), 0, 255), hq0, hv);
    nq1 = v_blend(vclamp(v_sub(q1, b2), 0, 255), q1, hv);
    nq2 = v_blend(vclamp(v_sub(q2, b3), 0, 255), q2, hv);
  } else {
    V c = v_mul(v_sub(q0, p0), three);
    V c1 = vclamp(v_sra<3>(v_add(c, v_set(c, 4))), -16, 15);
    V c2 = vclamp(v_sra<3>(v_add(c, three)), -16, 15);
    V c3 = v_sra<1>(v_add(c1, v_set(c1, 1)));
    np1 = v_blend(vclamp(v_add(p1, c3), 0, 255), p1, hv);
    np0 = v_blend(vclamp(v_add(p0, c2), 0, 255), hp0, hv);
    nq0 = v_blend(vclamp(v_sub(q0, c1), 0, 255), hq0, hv);
    nq1 = v_blend(vclamp(v_sub(q1, c3), 0, 255), q1, hv);
  }
  e->t[1] = v_blend(p2, np2, m);
  e->t[2] = v_blend(p1, np1, m);
  e->t[3] = v_blend(p0, np0, m);
  e->t[4] = v_blend(q0, nq0, m);
  e->t[5] = v_blend(q1, nq1, m);
  e->t[6] = v_blend(q2, nq2, m);
}

// Runs kernel over the taps of an edge of N (8 or 16) positions: 16-bit lanes, 16 at a time with
// AVX2, else 8.
template <int N, typename Kernel>
inline void run_edge_kernel(__m128i* taps, Kernel kernel) {
  const __m128i zero = _mm_setzero_si128();
#if defined(__AVX2__)
  if (N == 16) {
    EdgeTaps<16> e;
    for (i32 k = 0; k < 8; ++k) e.t[k] = _mm256_cvtepu8_epi16(taps[k]);
    kernel(&e);
    for (i32 k = 1; k < 7; ++k)
      taps[k] = _mm_packus_epi16(_mm256_castsi256_si128(e.t[k]), _mm256_extracti128_si256(e.t[k], 1));
    return;
  }
#endif
  for (i32 half = 0; half < N; half += 8) {
    EdgeTaps<8> e;
    for (i32 k = 0; k < 8; ++k)
      e.t[k] = half == 0 ? _mm_unpacklo_epi8(taps[k], zero) : _mm_unpackhi_epi8(taps[k], zero);
    kernel(&e);
    if (N == 8) {
      for (i32 k = 1; k < 7; ++k) taps[k] = _mm_packus_epi16(e.t[k], zero);
    } else if (half == 0) {
      // the filtered first half below the still unfiltered second half
      for (i32 k = 1; k < 7; ++k)
        taps[k] = _mm_unpacklo_epi64(_mm_packus_epi16(e.t[k], zero), _mm_unpackhi_epi64(taps[k], taps[k]));
    } else {
      for (i32 k = 1; k < 7; ++k) taps[k] = _mm_unpacklo_epi64(taps[k], _mm_packus_epi16(e.t[k], zero));
    }
  }
}

// Runs kernel over an edge of N (8 or 16) positions at p. A vertical edge transposes the 8
// bytes around it of each row into 8 tap rows and back. With p2 set (N = 16), positions 8-15 are
// the first 8 of the edge at p2 instead: the same edge of the U and V planes in one pass.
template <int N, bool Horizontal, typename Kernel>
inline void filter_edge_with(u8* p, i32 stride, Kernel kernel, u8* p2 = nullptr) {
  const __m128i zero = _mm_setzero_si128();
  __m128i taps[8];  // 16 (or 8) bytes a tap
  if (Horizontal) {
    for (i32 k = 0; k < 8; ++k)
      taps[k] = p2 ? _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(p + (k - 4) * stride)),
                                        _mm_loadl_epi64((const __m128i*)(p2 + (k - 4) * stride)))
                : N == 16 ? _mm_loadu_si128((const __m128i*)(p + (k - 4) * stride))
                          : _mm_loadl_epi64((const __m128i*)(p + (k - 4) * stride));
  } else {
    __m128i r[16];
    for (i32 i = 0; i < 16; ++i)
      r[i] = i >= N ? zero
             : p2 && i >= 8 ? _mm_loadl_epi64((const __m128i*)(p2 + (i - 8) * stride - 4))
                            : _mm_loadl_epi64((const __m128i*)(p + i * stride - 4));
    __m128i t[8], u[8], v[8];
    for (i32 i = 0; i < 8; ++i) t[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (i32 i = 0; i < 4; ++i) {
      u[2 * i] = _mm_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
      u[2 * i + 1] = _mm_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
    }
    // u[0]: rows 0-3 bytes 0-3, u[1]: rows 0-3 bytes 4-7, u[2]: rows 4-7 bytes 0-3, ...
    for (i32 i = 0; i < 2; ++i) {
      v[4 * i + 0] = _mm_unpacklo_epi32(u[4 * i], u[4 * i + 2]);      // rows 8i.. bytes 0-1
      v[4 * i + 1] = _mm_unpackhi_epi32(u[4 * i], u[4 * i + 2]);      // bytes 2-3
      v[4 * i + 2] = _mm_unpacklo_epi32(u[4 * i + 1], u[4 * i + 3]);  // bytes 4-5
      v[4 * i + 3] = _mm_unpackhi_epi32(u[4 * i + 1], u[4 * i + 3]);  // bytes 6-7
    }
    for (i32 k = 0; k < 4; ++k) {
      taps[2 * k] = _mm_unpacklo_epi64(v[k], v[4 + k]);
      taps[2 * k + 1] = _mm_unpackhi_epi64(v[k], v[4 + k]);
    }
  }
  run_edge_kernel<N>(taps, kernel);
  if (Horizontal) {
    for (i32 k = 1; k < 7; ++k) {
      if (p2) {
        _mm_storel_epi64((__m128i*)(p + (k - 4) * stride), taps[k]);
        _mm_storel_epi64((__m128i*)(p2 + (k - 4) * stride), _mm_unpackhi_epi64(taps[k], taps[k]));
      } else if (N == 16)
        _mm_storeu_si128((__m128i*)(p + (k - 4) * stride), taps[k]);
      else
        _mm_storel_epi64((__m128i*)(p + (k - 4) * stride), taps[k]);
    }
  } else {
    __m128i t[8], u[8];
    for (i32 k = 0; k < 4; ++k) {
      t[2 * k] = _mm_unpacklo_epi8(taps[2 * k], taps[2 * k + 1]);      // rows 0-7, bytes 2k, 2k+1
      t[2 * k + 1] = _mm_unpackhi_epi8(taps[2 * k], taps[2 * k + 1]);  // rows 8-15
    }
    for (i32 h = 0; h < 2; ++h) {
      __m128i a01 = t[h], a23 = t[2 + h], a45 = t[4 + h], a67 = t[6 + h];
      u[4 * h + 0] = _mm_unpacklo_epi16(a01, a23);  // rows 0-3 of the half, bytes 0-3
      u[4 * h + 1] = _mm_unpackhi_epi16(a01, a23);  // rows 4-7, bytes 0-3
      u[4 * h + 2] = _mm_unpacklo_epi16(a45, a67);  // rows 0-3, bytes 4-7
      u[4 * h + 3] = _mm_unpackhi_epi16(a45, a67);  // rows 4-7, bytes 4-7
    }
    for (i32 h = 0; h < 2; ++h) {
      __m128i rows[4] = {_mm_unpacklo_epi32(u[4 * h], u[4 * h + 2]), _mm_unpackhi_epi32(u[4 * h], u[4 * h + 2]),
                         _mm_unpacklo_epi32(u[4 * h + 1], u[4 * h + 3]),
                         _mm_unpackhi_epi32(u[4 * h + 1], u[4 * h + 3])};
      for (i32 j = 0; j < 4; ++j) {
        i32 row = 8 * h + 2 * j;
        u8* base = p2 && h ? p2 + (row - 8) * stride - 4 : p + row * stride - 4;
        if (row < N) _mm_storel_epi64((__m128i*)base, rows[j]);
        if (row + 1 < N) _mm_storel_epi64((__m128i*)(base + stride), _mm_unpackhi_epi64(rows[j], rows[j]));
      }
    }
  }
}

template <bool Horizontal>
void simple_edge(u8* p, i32 stride, i32 thresh) {
  filter_edge_with<16, Horizontal>(p, stride, [thresh](auto* e) { simple_kernel(e, thresh); });
}

template <int N, bool Macroblock, bool Horizontal>
void filter_edge(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_t) {
  filter_edge_with<N, Horizontal>(
      p, stride, [=](auto* e) { normal_kernel<Macroblock>(e, thresh, ithresh, hev_t); });
}

// Transposes a 16x16 block of bytes (rows to columns; its own inverse).
inline void transpose16x16(const __m128i* r, __m128i* c) {
  __m128i t0[8], t1[8], u[4][4];
  for (i32 i = 0; i < 8; ++i) {
    t0[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);  // columns 0-7, rows 2i and 2i + 1
    t1[i] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);  // columns 8-15
  }
  for (i32 j = 0; j < 4; ++j) {  // u[x][j]: columns 4x..4x+3, rows 4j..4j+3
    u[0][j] = _mm_unpacklo_epi16(t0[2 * j], t0[2 * j + 1]);
    u[1][j] = _mm_unpackhi_epi16(t0[2 * j], t0[2 * j + 1]);
    u[2][j] = _mm_unpacklo_epi16(t1[2 * j], t1[2 * j + 1]);
    u[3][j] = _mm_unpackhi_epi16(t1[2 * j], t1[2 * j + 1]);
  }
  for (i32 x = 0; x < 4; ++x) {
    __m128i lo0 = _mm_unpacklo_epi32(u[x][0], u[x][1]), lo1 = _mm_unpacklo_epi32(u[x][2], u[x][3]);
    __m128i hi0 = _mm_unpackhi_epi32(u[x][0], u[x][1]), hi1 = _mm_unpackhi_epi32(u[x][2], u[x][3]);
    c[4 * x + 0] = _mm_unpacklo_epi64(lo0, lo1);
    c[4 * x + 1] = _mm_unpackhi_epi64(lo0, lo1);
    c[4 * x + 2] = _mm_unpacklo_epi64(hi0, hi1);
    c[4 * x + 3] = _mm_unpackhi_epi64(hi0, hi1);
  }
}

// The three inner vertical edges of a luma macroblock (columns 4, 8 and 12) in order, on one
// transpose of the block instead of one of 16 x 8 bytes around each edge.
void filter_luma_inner_vertical(u8* p, i32 stride, i32 thresh, i32 ithresh, i32 hev_t) {
  __m128i r[16], c[16];
  for (i32 i = 0; i < 16; ++i) r[i] = _mm_loadu_si128((const __m128i*)(p + i * stride));
  transpose16x16(r, c);
  auto kernel = [=](auto* e) { normal_kernel<false>(e, thresh, ithresh, hev_t); };
  for (i32 k = 4; k < 16; k += 4) run_edge_kernel<16>(c + k - 4, kernel);
  transpose16x16(c, r);
  for (i32 i = 0; i < 16; ++i) _mm_storeu_si128((__m128i*)(p + i * stride), r[i]);
}

// The same edge of the U and V planes, as the 16 positions of one edge.
template <bool Macroblock, bool Horizontal>
void filter_uv_edge(u8* u, u8* v, i32 stride, i32 thresh, i32 ithresh, i32 hev_t) {
  filter_edge_with<16, Horizontal>(
      u, stride, [=](auto* e) { normal_kernel<Macroblock>(e, thresh, ithresh, hev_t); }, v);
}

void filter_mb(Vp8Decoder* dec, i32 mb_x, i32 mb_y) {
  const Vp8FilterInfo* f = dec->f_info + mb_x;
  i32 limit = f->limit;
  if (limit == 0) return;
  i32 ys = dec->cache_y_stride;
  u8* y_dst = dec->cache_y + mb_x * 16;
  if (dec->filter_type == 1) {
    if (mb_x > 0) simple_edge<false>(y_dst, ys, limit + 4);
    if (f->inner)
      for (i32 k = 4; k < 16; k += 4) simple_edge<false>(y_dst + k, ys, limit);
    if (mb_y > 0) simple_edge<true>(y_dst, ys, limit + 4);
    if (f->inner)
      for (i32 k = 4; k < 16; k += 4) simple_edge<true>(y_dst + k * ys, ys, limit);
    return;
  }
  i32 uvs = dec->cache_uv_stride;
  u8* u_dst = dec->cache_u + mb_x * 8;
  u8* v_dst = dec->cache_v + mb_x * 8;
  i32 il = f->ilevel, ht = f->hev_thresh;
  if (mb_x > 0) {
    filter_edge<16, true, false>(y_dst, ys, limit + 4, il, ht);
    filter_uv_edge<true, false>(u_dst, v_dst, uvs, limit + 4, il, ht);
  }
  if (f->inner) {
    filter_luma_inner_vertical(y_dst, ys, limit, il, ht);
    filter_uv_edge<false, false>(u_dst + 4, v_dst + 4, uvs, limit, il, ht);
  }
  if (mb_y > 0) {
    filter_edge<16, true, true>(y_dst, ys, limit + 4, il, ht);
    filter_uv_edge<true, true>(u_dst, v_dst, uvs, limit + 4, il, ht);
  }
  if (f->inner) {
    for (i32 k = 4; k < 16; k += 4) filter_edge<16, false, true>(y_dst + k * ys, ys, limit, il, ht);
    filter_uv_edge<false, true>(u_dst + 4 * uvs, v_dst + 4 * uvs, uvs, limit, il, ht);
  }
}

void filter_strengths(Vp8Decoder* dec) {
  if (dec->filter_type == 0) return;
  for (i32 s = 0; s < 4; ++s) {
    i32 base_level;
    if (dec->use_segment) {
      base_level = dec->filter_strength[s];
      if (!dec->absolute_delta) base_level += dec->level;
    } else {
      base_level = dec->level;
    }
    for (i32 i4x4 = 0; i4x4 <= 1; ++i4x4) {
      Vp8FilterInfo* info = &dec->fstrengths[s][i4x4];
      i32 level = base_level;
      if (dec->use_lf_delta) {
        level += dec->ref_lf_delta[0];
        if (i4x4) level += dec->mode_lf_delta[0];
      }
      level = level < 0 ? 0 : level > 63 ? 63 : level;
      if (level > 0) {
        i32 ilevel = level;
        if (dec->sharpness > 0) {
          ilevel >>= dec->sharpness > 4 ? 2 : 1;
          if (ilevel > 9 - dec->sharpness) ilevel = 9 - dec->sharpness;
        }
        if (ilevel < 1) ilevel = 1;
        info->ilevel = (u8)ilevel;
        info->limit = (u8)(2 * level + ilevel);
        info->hev_thresh = level >= 40 ? 2 : level >= 15 ? 1 : 0;
      } else {
        info->limit = 0;
      }
      info->inner = (u8)i4x4;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RGBA output

}  // namespace

namespace {

// Converts n pixels of luma with upsampled chroma to RGBA: 8 pixels a step in 16-bit lanes
// (m(a, c) = a * c >> 8 is the high half of (a << 8) * c; the sums saturate exactly where the
// definition clips), the rest one by one.
void yuv_row_to_rgba(const u8* y, const u8* u, const u8* v, i32 n, u8* rgba) {
  i32 i = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i k19077 = _mm_set1_epi16(19077), k26149 = _mm_set1_epi16(26149), k6419 = _mm_set1_epi16(6419),
                k13320 = _mm_set1_epi16(13320), k33050 = _mm_set1_epi16((i16)33050), k14234 = _mm_set1_epi16(14234),
                k8708 = _mm_set1_epi16(8708), k17685 = _mm_set1_epi16(17685), alpha = _mm_set1_epi8((char)0xff);
#if defined(__AVX2__)
  // 16 pixels a step; the packs and interleaves work within 128-bit halves, so the two halves of
  // the result hold pixels 0-3 and 8-11 (4-7 and 12-15) and are swapped into place at the end
  {
    const __m256i zero16 = _mm256_setzero_si256(), w19077 = _mm256_set1_epi16(19077),
                  w26149 = _mm256_set1_epi16(26149), w6419 = _mm256_set1_epi16(6419),
                  w13320 = _mm256_set1_epi16(13320), w33050 = _mm256_set1_epi16((i16)33050),
                  w14234 = _mm256_set1_epi16(14234), w8708 = _mm256_set1_epi16(8708),
                  w17685 = _mm256_set1_epi16(17685), walpha = _mm256_set1_epi8((char)0xff);
    for (; i + 16 <= n; i += 16) {
      __m256i y16 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(y + i))), 8);
      __m256i u16 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(u + i))), 8);
      __m256i v16 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(v + i))), 8);
      __m256i y1 = _mm256_mulhi_epu16(y16, w19077);
      __m256i r = _mm256_subs_epu16(_mm256_add_epi16(y1, _mm256_mulhi_epu16(v16, w26149)), w14234);
      __m256i g = _mm256_sub_epi16(_mm256_add_epi16(y1, w8708), _mm256_add_epi16(_mm256_mulhi_epu16(u16, w6419),
                                                                                 _mm256_mulhi_epu16(v16, w13320)));
      __m256i b = _mm256_subs_epu16(_mm256_add_epi16(y1, _mm256_mulhi_epu16(u16, w33050)), w17685);
      r = _mm256_packus_epi16(_mm256_srli_epi16(r, 6), zero16);
      g = _mm256_packus_epi16(_mm256_srai_epi16(g, 6), zero16);
      b = _mm256_packus_epi16(_mm256_srli_epi16(b, 6), zero16);
      __m256i rg = _mm256_unpacklo_epi8(r, g), ba = _mm256_unpacklo_epi8(b, walpha);
      __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
      _mm256_storeu_si256((__m256i*)(rgba + 4 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256((__m256i*)(rgba + 4 * i + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    __m128i y8 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)(y + i)));
    __m128i u8v = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)(u + i)));
    __m128i v8 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)(v + i)));
    __m128i y1 = _mm_mulhi_epu16(y8, k19077);
    __m128i r = _mm_subs_epu16(_mm_add_epi16(y1, _mm_mulhi_epu16(v8, k26149)), k14234);
    __m128i g = _mm_sub_epi16(_mm_add_epi16(y1, k8708),
                              _mm_add_epi16(_mm_mulhi_epu16(u8v, k6419), _mm_mulhi_epu16(v8, k13320)));
    __m128i b = _mm_subs_epu16(_mm_add_epi16(y1, _mm_mulhi_epu16(u8v, k33050)), k17685);
    r = _mm_packus_epi16(_mm_srli_epi16(r, 6), zero);
    g = _mm_packus_epi16(_mm_srai_epi16(g, 6), zero);
    b = _mm_packus_epi16(_mm_srli_epi16(b, 6), zero);
    __m128i rg = _mm_unpacklo_epi8(r, g), ba = _mm_unpacklo_epi8(b, alpha);
    _mm_storeu_si128((__m128i*)(rgba + 4 * i), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128((__m128i*)(rgba + 4 * i + 16), _mm_unpackhi_epi16(rg, ba));
  }
  for (; i < n; ++i) {
    i32 yy = (y[i] * 19077) >> 8;
    i32 r = yy + ((v[i] * 26149) >> 8) - 14234;
    i32 g = yy - ((u[i] * 6419) >> 8) - ((v[i] * 13320) >> 8) + 8708;
    i32 b = yy + ((u[i] * 33050) >> 8) - 17685;
    rgba[4 * i] = (u8)((r < 0 ? 0 : r > 16383 ? 16383 : r) >> 6);
    rgba[4 * i + 1] = (u8)((g < 0 ? 0 : g > 16383 ? 16383 : g) >> 6);
    rgba[4 * i + 2] = (u8)((b < 0 ? 0 : b > 16383 ? 16383 : b) >> 6);
    rgba[4 * i + 3] = 255;
  }
}

// The chroma of output columns [2 * x0 - 1, 2 * x0 - 1 + 2 * n) for the near row (9 parts) and
// the far row (3 and 1 parts), for chroma columns x0 .. x0 + n - 1 and their left neighbours;
// 8 chroma columns a step in 16-bit lanes.
void upsample_span(const u8* near_row, const u8* far_row, i32 x0, i32 n, u8* out) {
  i32 k = 0;
  const __m128i zero = _mm_setzero_si128(), k9 = _mm_set1_epi16(9), k3 = _mm_set1_epi16(3),
                k8 = _mm_set1_epi16(8);
  for (; k + 8 <= n; k += 8) {
    i32 x = x0 + k;
    __m128i nl = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(near_row + x - 1)), zero);
    __m128i nc = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(near_row + x)), zero);
    __m128i fl = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(far_row + x - 1)), zero);
    __m128i fc = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(far_row + x)), zero);
    __m128i even = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(nl, k9), _mm_mullo_epi16(_mm_add_epi16(nc, fl), k3)),
                                 _mm_add_epi16(fc, k8));
    __m128i odd = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(nc, k9), _mm_mullo_epi16(_mm_add_epi16(nl, fc), k3)),
                                _mm_add_epi16(fl, k8));
    even = _mm_packus_epi16(_mm_srli_epi16(even, 4), zero);
    odd = _mm_packus_epi16(_mm_srli_epi16(odd, 4), zero);
    _mm_storeu_si128((__m128i*)(out + 2 * k), _mm_unpacklo_epi8(even, odd));
  }
  for (; k < n; ++k) {
    i32 x = x0 + k;
    i32 nl = near_row[x - 1], nc = near_row[x], fl = far_row[x - 1], fc = far_row[x];
    out[2 * k] = (u8)((9 * nl + 3 * nc + 3 * fl + fc + 8) >> 4);
    out[2 * k + 1] = (u8)((9 * nc + 3 * nl + 3 * fc + fl + 8) >> 4);
  }
}

}  // namespace

// One or two output rows between two chroma rows (fancy upsampling, 9-3-3-1). The inner columns
// go in blocks of up to 128 pixels staged in the 512-byte scratch.
void yuv_upsample_rgba_pair(const u8* top_y, const u8* bottom_y, const u8* top_u, const u8* top_v, const u8* cur_u,
                            const u8* cur_v, u8* top_dst, u8* bottom_dst, i32 len, u8* scratch) {
  // column 0 (and the last column of an even width): the edge formula
  auto edge = [&](i32 px, i32 c) {
    i32 tu = top_u[c], tv = top_v[c], cu = cur_u[c], cv = cur_v[c];
    u8 u0 = (u8)((3 * tu + cu + 2) >> 2), v0 = (u8)((3 * tv + cv + 2) >> 2);
    yuv_row_to_rgba(top_y + px, &u0, &v0, 1, top_dst + 4 * px);
    if (bottom_y) {
      u8 u1 = (u8)((3 * cu + tu + 2) >> 2), v1 = (u8)((3 * cv + tv + 2) >> 2);
      yuv_row_to_rgba(bottom_y + px, &u1, &v1, 1, bottom_dst + 4 * px);
    }
  };
  edge(0, 0);
  i32 last_pair = (len - 1) >> 1;
  u8* su = scratch;
  u8* sv = scratch + 128;
  u8* bu = scratch + 256;
  u8* bv = scratch + 384;
  for (i32 x = 1; x <= last_pair; x += 64) {
    i32 n = last_pair - x + 1 < 64 ? last_pair - x + 1 : 64;
    i32 px = 2 * x - 1;
    upsample_span(top_u, cur_u, x, n, su);
    upsample_span(top_v, cur_v, x, n, sv);
    yuv_row_to_rgba(top_y + px, su, sv, 2 * n, top_dst + 4 * px);
    if (bottom_y) {
      upsample_span(cur_u, top_u, x, n, bu);
      upsample_span(cur_v, top_v, x, n, bv);
      yuv_row_to_rgba(bottom_y + px, bu, bv, 2 * n, bottom_dst + 4 * px);
    }
  }
  if (!(len & 1)) edge(len - 1, (len - 1) >> 1);
}

// 16 pixels a step: each alpha byte widened to the top byte of its 32-bit pixel.
void rgba_put_alpha_row(const u8* alpha, i32 width, u8* rgba) {
  i32 i = 0;
  const __m128i zero = _mm_setzero_si128(), keep = _mm_set1_epi32(0x00FFFFFF);
  for (; i + 16 <= width; i += 16) {
    __m128i a = _mm_loadu_si128((const __m128i*)(alpha + i));
    __m128i lo = _mm_unpacklo_epi8(zero, a), hi = _mm_unpackhi_epi8(zero, a);
    __m128i w[4] = {_mm_unpacklo_epi16(zero, lo), _mm_unpackhi_epi16(zero, lo), _mm_unpacklo_epi16(zero, hi),
                    _mm_unpackhi_epi16(zero, hi)};
    for (int k = 0; k < 4; k++) {
      __m128i* p = (__m128i*)(rgba + 4 * i + 16 * k);
      _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(p), keep), w[k]));
    }
  }
  for (; i < width; ++i) rgba[4 * i + 3] = alpha[i];
}

namespace {

struct Vp8Band {
  i32 y;  // first image row
  i32 rows;
  i32 width;
  const u8 *y_rows, *u_rows, *v_rows;
  i32 y_stride, uv_stride;
};

// Converts a band; the number of output rows it finished.
i32 emit_rgba_rows(const Vp8Band* band, WebpOutput* out, i32 height) {
  i32 lines = band->rows;
  u8* dst = out->pixels + (u64)band->y * out->stride;
  const u8* cur_y = band->y_rows;
  const u8* cur_u = band->u_rows;
  const u8* cur_v = band->v_rows;
  i32 w = band->width;
  i32 uv_w = (w + 1) / 2;
  u8* tmp_y = out->line_mem;
  u8* tmp_u = tmp_y + w;
  u8* tmp_v = tmp_u + uv_w;
  const u8* top_u = tmp_u;
  const u8* top_v = tmp_v;
  i32 y = band->y;
  i32 y_end = band->y + band->rows;
  if (y == 0) {
    yuv_upsample_rgba_pair(cur_y, nullptr, cur_u, cur_v, cur_u, cur_v, dst, nullptr, w, out->scratch);
  } else {
    yuv_upsample_rgba_pair(tmp_y, cur_y, top_u, top_v, cur_u, cur_v, dst - out->stride, dst, w, out->scratch);
    ++lines;
  }
  for (; y + 2 < y_end; y += 2) {
    top_u = cur_u;
    top_v = cur_v;
    cur_u += band->uv_stride;
    cur_v += band->uv_stride;
    dst += 2 * out->stride;
    cur_y += 2 * band->y_stride;
    yuv_upsample_rgba_pair(cur_y - band->y_stride, cur_y, top_u, top_v, cur_u, cur_v, dst - out->stride, dst, w,
                           out->scratch);
  }
  cur_y += band->y_stride;
  if (y_end < height) {
    memcpy(tmp_y, cur_y, (u64)w);
    memcpy(tmp_u, cur_u, (u64)uv_w);
    memcpy(tmp_v, cur_v, (u64)uv_w);
    --lines;
  } else if (!(y_end & 1)) {
    yuv_upsample_rgba_pair(cur_y, nullptr, cur_u, cur_v, cur_u, cur_v, dst + out->stride, nullptr, w, out->scratch);
  }
  out->rows_emitted += lines;
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Frame

bool frame_alloc(Vp8Decoder* dec) {
  i32 mb_w = dec->mb_w;
  i32 e = kFilterExtraRows[dec->filter_type];
  WebpArena* a = dec->arena;
  dec->intra_t = (u8*)webp_arena_alloc(a, 4ull * mb_w);
  dec->yuv_t = (Vp8TopSamples*)webp_arena_alloc(a, sizeof(Vp8TopSamples) * (u64)mb_w);
  Vp8Nz* nz = (Vp8Nz*)webp_arena_alloc(a, sizeof(Vp8Nz) * (u64)(mb_w + 1));
  dec->f_info = dec->filter_type > 0 ? (Vp8FilterInfo*)webp_arena_alloc(a, sizeof(Vp8FilterInfo) * (u64)mb_w) : nullptr;
  dec->yuv_b = (u8*)webp_arena_alloc(a, kWorkSize);
  dec->mb_data = (Vp8MbData*)webp_arena_alloc(a, sizeof(Vp8MbData) * (u64)mb_w);
  u64 cache_size = (u64)((3 * e + 48) / 2) * 16 * mb_w;
  u8* cache = (u8*)webp_arena_alloc(a, cache_size);
  if (dec->alpha_data) {
    i64 rows = alpha_window_rows(dec->width, dec->height);
    dec->alpha_window = (u8*)webp_arena_alloc(a, (u64)dec->width * rows);
    if (!dec->alpha_window) cache = nullptr;
  }
  if (!dec->intra_t || !dec->yuv_t || !nz || (dec->filter_type > 0 && !dec->f_info) || !dec->yuv_b ||
      !dec->mb_data || !cache) {
    set_error(dec, "webp: out of memory for the VP8 frame");
    return false;
  }
  memset(dec->intra_t, B_DC, 4ull * mb_w);
  dec->nz = nz + 1;
  dec->cache_y_stride = 16 * mb_w;
  dec->cache_uv_stride = 8 * mb_w;
  i32 extra_y = e * dec->cache_y_stride;
  i32 extra_uv = (e / 2) * dec->cache_uv_stride;
  dec->cache_y = cache + extra_y;
  dec->cache_u = dec->cache_y + 16 * dec->cache_y_stride + extra_uv;
  dec->cache_v = dec->cache_u + 8 * dec->cache_uv_stride + extra_uv;
  return true;
}

const u8* alpha_rows(Vp8Decoder* dec, i32 row, i32 num_rows) {
  i32 height = dec->io.crop_bottom;
  if (row < 0 || num_rows <= 0 || row + num_rows > height) return nullptr;
  if (!dec->alpha) {
    dec->alpha = (AlphaDecoder*)webp_arena_alloc(dec->arena, sizeof(AlphaDecoder));
    if (!dec->alpha) {
      set_error(dec, "webp: out of memory for the alpha decoder");
      return nullptr;
    }
    dec->alpha->window_rows = alpha_window_rows(dec->width, dec->height);
    if (!alpha_decoder_init(dec->alpha, dec->alpha_data, dec->alpha_data_size, &dec->io, dec->alpha_window,
                            dec->arena)) {
      set_error(dec, "webp: alpha decoder initialization failed");
      return nullptr;
    }
  }
  AlphaDecoder* a = dec->alpha;
  if (!dec->alpha_done) {
    a->lowest_needed = row > 0 ? row - 1 : 0;
    if (!alpha_decode_rows(a, row, num_rows)) {
      set_error(dec, "webp: could not decode alpha data");
      return nullptr;
    }
    if (row + num_rows >= height) dec->alpha_done = true;
  }
  return a->window + (i64)(row - a->window_first_row) * dec->width;
}

bool finish_row(Vp8Decoder* dec, i32 mb_y) {
  i32 e = kFilterExtraRows[dec->filter_type];
  i32 ysize = e * dec->cache_y_stride;
  i32 uvsize = (e / 2) * dec->cache_uv_stride;
  u8* ydst = dec->cache_y - ysize;
  u8* udst = dec->cache_u - uvsize;
  u8* vdst = dec->cache_v - uvsize;
  bool first_row = mb_y == 0;
  bool last_row = mb_y >= dec->mb_h - 1;
  if (dec->filter_type > 0)
    for (i32 mb_x = 0; mb_x < dec->mb_w; ++mb_x) filter_mb(dec, mb_x, mb_y);
  i32 y_start = 16 * mb_y, y_end = 16 * (mb_y + 1);
  Vp8Band band;
  if (!first_row) {
    y_start -= e;
    band.y_rows = ydst;
    band.u_rows = udst;
    band.v_rows = vdst;
  } else {
    band.y_rows = dec->cache_y;
    band.u_rows = dec->cache_u;
    band.v_rows = dec->cache_v;
  }
  if (!last_row) y_end -= e;
  if (y_end > dec->io.crop_bottom) y_end = dec->io.crop_bottom;
  const u8* alpha = nullptr;
  if (dec->alpha_data && y_start < y_end) {
    alpha = alpha_rows(dec, y_start, y_end - y_start);
    if (!alpha) {
      set_error(dec, "webp: could not decode alpha data");
      return false;
    }
  }
  if (y_start < y_end) {
    band.y = y_start;
    band.rows = y_end - y_start;
    band.width = dec->width;
    band.y_stride = dec->cache_y_stride;
    band.uv_stride = dec->cache_uv_stride;
    dec->io.band_y = y_start;
    dec->io.band_w = dec->width;
    dec->io.band_h = band.rows;
    emit_rgba_rows(&band, dec->output, dec->height);
    if (alpha) {
      i32 start = y_start;
      i32 rows = band.rows;
      if (start == 0) {
        --rows;
      } else {
        --start;
        alpha -= dec->width;
      }
      if (y_end == dec->io.crop_bottom) rows = dec->io.crop_bottom - start;
      WebpOutput* out = dec->output;
      for (i32 r = 0; r < rows; ++r)
        rgba_put_alpha_row(alpha + (i64)r * dec->width, dec->width, out->pixels + (u64)(start + r) * out->stride);
    }
  }
  if (!last_row) {
    memcpy(dec->cache_y - ysize, ydst + 16 * dec->cache_y_stride, (u64)ysize);
    memcpy(dec->cache_u - uvsize, udst + 8 * dec->cache_uv_stride, (u64)uvsize);
    memcpy(dec->cache_v - uvsize, vdst + 8 * dec->cache_uv_stride, (u64)uvsize);
  }
  return true;
}

bool decode_frame(Vp8Decoder* dec) {
  filter_strengths(dec);
  if (!frame_alloc(dec)) return false;
  Vp8Nz* left = dec->nz - 1;
  left->nz = 0;
  left->nz_dc = 0;
  memset(dec->intra_l, B_DC, 4);
  for (i32 mb_y = 0; mb_y < dec->mb_h; ++mb_y) {
    Vp8BitReader* token_br = &dec->parts[mb_y & dec->num_parts_minus_one];
    for (i32 mb_x = 0; mb_x < dec->mb_w; ++mb_x) parse_intra_mode(dec, mb_x);
    if (dec->br.eof) {
      set_error(dec, "webp: premature end of VP8 partition 0");
      return false;
    }
    for (i32 mb_x = 0; mb_x < dec->mb_w; ++mb_x) {
      if (!decode_mb(dec, mb_x, token_br)) {
        set_error(dec, "webp: premature end of VP8 data");
        return false;
      }
    }
    left->nz = 0;
    left->nz_dc = 0;
    memset(dec->intra_l, B_DC, 4);
    reconstruct_row(dec, mb_y);
    if (!finish_row(dec, mb_y)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decode driver

bool webp_decode_into(const u8* data, u64 size, WebpOutput* output, const char** message) {
  WebpHeaders headers = {};
  headers.data = data;
  headers.data_size = size;
  headers.have_all_data = 1;
  i32 width, height, has_alpha, has_animation;
  WebpStatus s = webp_parse_headers(data, size, &width, &height, &has_alpha, &has_animation, &headers);
  if (s == WEBP_STATUS_TRUNCATED) {
    *message = "webp: truncated file";
    return false;
  }
  if (s != WEBP_STATUS_OK) {
    *message = "webp: corrupt or unsupported header";
    return false;
  }
  const u8* payload = data + headers.offset;
  u64 payload_size = size - headers.offset;
  WebpArena arena = nullptr;
  bool ok = false;
  if (headers.is_lossless) {
    Vp8lDecoder* dec = (Vp8lDecoder*)webp_arena_alloc(&arena, sizeof(Vp8lDecoder));
    WebpIo* io = dec ? (WebpIo*)webp_arena_alloc(&arena, sizeof(WebpIo)) : nullptr;
    if (!dec || !io) {
      webp_arena_release(&arena);
      *message = "webp: out of memory";
      return false;
    }
    dec->arena = &arena;
    dec->io = io;
    dec->output = output;
    i32 w, h, hint;
    ok = vp8l_alloc_scratch(dec);
    if (ok) {
      vp8l_bit_reader_init(&dec->br, payload, payload_size);
      ok = vp8l_read_header(&dec->br, &w, &h, &hint) && w == width && h == height;
    }
    if (ok) {
      io->width = w;
      io->height = h;
      ok = vp8l_decode_image_stream(w, h, true, dec, nullptr);
    }
    if (ok) {
      io->crop_left = 0;
      io->crop_right = w;
      io->crop_top = 0;
      io->crop_bottom = h;
      ok = vp8l_alloc_argb_rows(dec, w) && vp8l_decode_argb(dec, io->crop_bottom, 1);
    }
    if (!ok) *message = "webp: corrupt VP8L data";
  } else {
    Vp8Decoder* dec = (Vp8Decoder*)webp_arena_alloc(&arena, sizeof(Vp8Decoder));
    if (!dec) {
      *message = "webp: out of memory";
      return false;
    }
    dec->arena = &arena;
    dec->output = output;
    dec->alpha_data = headers.alpha_data;
    dec->alpha_data_size = headers.alpha_data_size;
    ok = get_headers(dec, payload, payload_size);
    if (ok) {
      u64 uv_w = ((u64)width + 1) / 2;
      u64 line = ((u64)width + 2 * uv_w + 63) & ~(u64)63;
      output->line_mem = (u8*)webp_arena_alloc(&arena, line);
      output->scratch = (u8*)webp_arena_alloc(&arena, 512);
      if (!output->line_mem || !output->scratch) {
        set_error(dec, "webp: out of memory");
        ok = false;
      }
    }
    if (ok) ok = decode_frame(dec);
    if (!ok) *message = dec->message ? dec->message : "webp: corrupt VP8 data";
  }
  webp_arena_release(&arena);
  return ok;
}

QX_IMG_NS_END
