// PNG structure: chunk reading, the prober (signature, IHDR, the chunks before the image data)
// and the sizes the decoder derives from the header; the writer's size bound and IDAT split.
#include <string.h>

#include "lib/codec/codec_checksum.h"
#include "lib/crypto/crypto_random.h"
#include "lib/image/image_level.h"

// Walks a PNG held in memory, chunk by chunk, through one byte position that moves on only past
// chunks that fit. png_probe takes the header, then sorts each chunk before the first IDAT: a bad
// ancillary chunk leaves a warning, a bad critical one fails the probe. On success PngInfo tells
// the decoder where the IDAT run starts and how long it is, and the size functions work from that
// filled PngInfo. Its palette and trns point into the input, which must outlive it. png_split_idat
// stands apart and rewrites a finished file in place.
static constexpr u32 png_type(char a, char b, char c, char d) {
  return (u32)(u8)a << 24 | (u32)(u8)b << 16 | (u32)(u8)c << 8 | (u32)(u8)d;
}
static constexpr u32 PNG_IHDR = png_type('I', 'H', 'D', 'R');
static constexpr u32 PNG_PLTE = png_type('P', 'L', 'T', 'E');
static constexpr u32 PNG_IDAT = png_type('I', 'D', 'A', 'T');
static constexpr u32 PNG_IEND = png_type('I', 'E', 'N', 'D');
static constexpr u32 PNG_TRNS = png_type('t', 'R', 'N', 'S');
static constexpr u32 PNG_ACTL = png_type('a', 'c', 'T', 'L');
static constexpr u32 PNG_CHRM = png_type('c', 'H', 'R', 'M');
static constexpr u32 PNG_CICP = png_type('c', 'I', 'C', 'P');
static constexpr u32 PNG_EXIF = png_type('e', 'X', 'I', 'f');
static constexpr u32 PNG_GAMA = png_type('g', 'A', 'M', 'A');
static constexpr u32 PNG_ICCP = png_type('i', 'C', 'C', 'P');
static constexpr u32 PNG_SRGB = png_type('s', 'R', 'G', 'B');

static const u8 png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

static inline bool is_letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The third letter must be upper case because PNG reserves that case bit; the case of the other
// three is free.
static inline bool png_type_valid(u32 t) {
  u8 a = (u8)(t >> 24), b = (u8)(t >> 16), c = (u8)(t >> 8), d = (u8)t;
  return is_letter(a) && is_letter(b) && c >= 'A' && c <= 'Z' && is_letter(d);
}
// The first warning stays; later ones are dropped.
static inline void png_warn(PngInfo* info, const char* text) {
  if (!info->warning) info->warning = text;
}

// crc32 asks the processor for its features on every long buffer; a file of many IDAT chunks
// asks once per process here (0 = not read yet, 1 = table path, 2 = carry-less path).
static u32 png_crc_path;

static u32 png_crc(const u8* data, u64 length) {
  if (length < CRC32_CLMUL_MIN_LENGTH) return crc32(0, data, length);
  // Relaxed order is enough: threads that race here work out the same value, and no other data
  // hangs on it.
  u32 path = __atomic_load_n(&png_crc_path, __ATOMIC_RELAXED);
  if (path == 0) {
    path = (crypto_cpu_features() & CRYPTO_CPU_CLMUL) ? 2 : 1;
    __atomic_store_n(&png_crc_path, path, __ATOMIC_RELAXED);
  }
  // The update functions work on the raw CRC register, so the starting ones and the final
  // complement are applied here.
  return ~(path == 2 ? crc32_update_clmul(~0u, data, length) : crc32_update_table(~0u, data, length));
}

// Returns false, with the position unmoved, when the chunk does not fit in the input. A wrong CRC
// still returns true with crc_good cleared, so each caller decides how much it matters. The 12
// bytes are length, type and CRC, four each.
bool png_read_chunk(const u8* data, u64 size, u64* position, PngChunk* chunk) {
  u64 pos = *position;
  if (pos > size || size - pos < 12) return false;
  u32 length = img_load_be32(data + pos);
  if (length & 0x80000000u) return false;
  // Subtracting on the right cannot wrap, since at least 12 bytes are known to remain, whereas
  // adding the length to pos might.
  if ((u64)length > size - pos - 12) return false;
  chunk->length = length;
  chunk->type = img_load_be32(data + pos + 4);
  chunk->data = data + pos + 8;
  u32 crc = png_crc(data + pos + 4, (u64)length + 4);
  chunk->crc_good = crc == img_load_be32(data + pos + 8 + length);
  *position = pos + 12 + length;
  return true;
}

static u32 png_channels(u32 colour_type) {
  switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2.
static u64 png_row_bytes(u64 width, u32 bits_per_pixel) { return (width * bits_per_pixel + 7) / 8; }

// Each row has one filter byte in front. The Adam7 arithmetic must stay equal to that of
// png_decode_rgba8, which sizes its buffer with this total and then walks it pass by pass.
u64 png_filtered_size(const PngInfo* info) {
  u32 bpp = info->bit_depth * png_channels(info->colour_type);
  if (!info->interlace) return (u64)info->height * (1 + png_row_bytes(info->width, bpp));
  static const u8 sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
  static const u8 dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  u64 total = 0;
  for (u32 p = 0; p < 7; p++) {
    // A pass without pixels has no filter bytes either. At width 5, pass 1 starts at column 4 and
    // has (5 - 4 + 8 - 1) / 8 = 1 column; at width 4 it is skipped.
    if (sx[p] >= info->width || sy[p] >= info->height) continue;
    u64 w = (info->width - sx[p] + dx[p] - 1) / dx[p];
    u64 h = (info->height - sy[p] + dy[p] - 1) / dy[p];
    total += h * (1 + png_row_bytes(w, bpp));
  }
  return total;
}

u64 png_working_set_size(const PngInfo* info) {
  u32 bpp = info->bit_depth * png_channels(info->colour_type);
  // The joined IDAT bytes and the RGBA pass row are counted even for a single chunk or an image
  // without interlace, where the decoder allocates neither.
  return png_filtered_size(info) + 4 * (u64)info->width + png_row_bytes(info->width, bpp) + info->idat_bytes + 65536 +
         70961;
}

// Which ancillary chunks came already, and whether PLTE did.
struct PngProbeSeen {
  // Apart from plte, a flag is set even when its chunk was refused, so a valid copy that follows
  // is still a repeat. plte is set only by an accepted PLTE.
  bool plte, trns, chrm, cicp, gama, iccp, srgb;
};

// Checks the signature and IHDR (the first chunk) and takes the image's size and format.
static bool png_probe_header(const u8* data, u64 size, u64* pos, PngInfo* info, const char** error) {
  if (!data || size < 8 || __builtin_memcmp(data, png_signature, 8) != 0) {
    *error = "png: bad signature";
    return false;
  }
  *pos = 8;
  PngChunk c;
  if (!png_read_chunk(data, size, pos, &c) || c.type != PNG_IHDR || c.length != 13) {
    *error = "png: IHDR missing or not first";
    return false;
  }
  if (!c.crc_good) {
    *error = "png: IHDR CRC mismatch";
    return false;
  }
  info->width = img_load_be32(c.data);
  info->height = img_load_be32(c.data + 4);
  // With sides of at most 2^24 and 8 bytes per pixel, the filtered size stays near 2^51, well
  // inside u64.
  if (info->width == 0 || info->height == 0 || info->width > 16777216 || info->height > 16777216) {
    *error = "png: width or height is 0 or above 16777216";
    return false;
  }
  u8 depth = c.data[8], type = c.data[9];
  bool ok;
  switch (type) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2:
    case 4:
    case 6: ok = depth == 8 || depth == 16; break;
    default: ok = false;
  }
  if (!ok) {
    *error = "png: invalid colour type / bit depth";
    return false;
  }
  if (c.data[10] != 0 || c.data[11] != 0 || c.data[12] > 1) {
    *error = "png: unknown compression, filter or interlace method";
    return false;
  }
  info->bit_depth = depth;
  info->colour_type = type;
  info->interlace = c.data[12];
  // Provisional: an accepted tRNS sets it later for the other colour types.
  info->has_alpha = type == 4 || type == 6;
  return true;
}

// Measures the run of IDAT chunks that starts at *pos: where it starts, its bytes and chunks.
static bool png_probe_idat_run(const u8* data, u64 size, u64 pos, PngInfo* info, const char** error) {
  if (info->colour_type == 3 && !info->palette) {
    *error = "png: palette image without PLTE";
    return false;
  }
  // This is the offset of the first chunk's length field, so the decoder can start png_read_chunk
  // there.
  info->idat_offset = pos;
  u64 total = 0;
  i32 chunks = 0;
  while (size - pos >= 12) {
    u32 l = img_load_be32(data + pos);
    // A cut-off IDAT ends the run uncounted, so the decoder can read exactly idat_chunks chunks.
    // Their CRCs are left to the decoder.
    if ((l & 0x80000000u) || (u64)l > size - pos - 12 || img_load_be32(data + pos + 4) != PNG_IDAT) break;
    total += l;
    chunks++;
    pos += 12 + (u64)l;
  }
  // idat_bytes has 32 bits, so a larger total would be cut by the cast below.
  if (total >= ((u64)1 << 32)) {
    *error = "png: image data above 4 GB";
    return false;
  }
  info->idat_bytes = (u32)total;
  info->idat_chunks = chunks;
  return true;
}

// Takes what an ancillary chunk says; a bad, repeated or misplaced one is ignored with a warning.
static void png_probe_ancillary(u32 t, const PngChunk& c, PngProbeSeen* seen, PngInfo* info) {
  u32 type = info->colour_type;
  // Returns before any flag is set, so a good copy after a damaged one still counts.
  if (!c.crc_good) {
    png_warn(info, "png: ancillary chunk with a bad CRC ignored");
    return;
  }
  if (t == PNG_ACTL) {
    if (c.length == 8) info->animated = 1;
  } else if (t == PNG_CHRM) {
    if (!seen->chrm && c.length == 32 && !seen->plte) info->has_chrm = 1;
    else png_warn(info, "png: invalid or misplaced cHRM ignored");
    seen->chrm = true;
  } else if (t == PNG_CICP) {
    if (!seen->cicp && c.length == 4 && !seen->plte) {
      info->has_cicp = 1;
      info->cicp_primaries = c.data[0];
      info->cicp_transfer = c.data[1];
      info->cicp_matrix = c.data[2];
      info->cicp_full_range = c.data[3];
    } else {
      png_warn(info, "png: invalid or misplaced cICP ignored");
    }
    seen->cicp = true;
  } else if (t == PNG_EXIF) {
    u32 o = image_exif_orientation(c.data, c.length);
    // Zero leaves the orientation as it was, 1 unless an earlier eXIf set it.
    if (o) info->orientation = o;
  } else if (t == PNG_GAMA) {
    if (!seen->gama && c.length == 4 && img_load_be32(c.data) != 0 && !seen->plte) {
      info->has_gamma = 1;
      info->gamma = img_load_be32(c.data);
    } else {
      png_warn(info, "png: invalid or misplaced gAMA ignored");
    }
    seen->gama = true;
  } else if (t == PNG_ICCP) {
    if (!seen->iccp && c.length >= 3 && !seen->plte) info->has_iccp = 1;
    else png_warn(info, "png: invalid or misplaced iCCP ignored");
    seen->iccp = true;
  } else if (t == PNG_SRGB) {
    if (!seen->srgb && c.length == 1 && c.data[0] <= 3 && !seen->plte) info->has_srgb = 1;
    else png_warn(info, "png: invalid or misplaced sRGB ignored");
    seen->srgb = true;
  } else if (t == PNG_TRNS) {
    // Greyscale takes one 16-bit sample, RGB three, and a palette image one alpha byte for each of
    // its first entries, so PLTE must have come before. Types 4 and 6 carry their own alpha and
    // are refused.
    bool valid = !seen->trns && ((type == 0 && c.length == 2) || (type == 2 && c.length == 6) ||
                                 (type == 3 && info->palette && c.length >= 1 && c.length <= info->palette_count));
    if (valid) {
      info->trns = c.data;
      info->trns_length = c.length;
      info->has_alpha = 1;
    } else {
      png_warn(info, "png: invalid or misplaced tRNS ignored");
    }
    seen->trns = true;
  }
}

// Checks a critical chunk before the image data: only PLTE may come there.
static bool png_probe_critical(u32 t, const PngChunk& c, PngProbeSeen* seen, PngInfo* info, const char** error) {
  u32 type = info->colour_type, depth = info->bit_depth;
  if (!c.crc_good) {
    *error = "png: critical chunk CRC mismatch";
    return false;
  }
  if (t == PNG_PLTE) {
    // Palette images are recognised by the stored pointer, RGB and RGBA by the flag.
    if (info->palette || (seen->plte && type != 3)) {
      *error = "png: duplicate PLTE";
      return false;
    }
    if (type == 0 || type == 4) {
      // plte stays unset here, so a later gAMA or cICP is not counted as misplaced.
      png_warn(info, "png: PLTE in a greyscale image ignored");
      return true;
    }
    u32 entries = c.length / 3;
    // A palette may not exceed what the depth can index: at most 4 entries at 2 bits.
    if (c.length % 3 != 0 || entries < 1 || entries > 256 || (type == 3 && entries > (1u << depth))) {
      *error = "png: invalid PLTE length";
      return false;
    }
    // Reached with trns set only for RGB; in a palette image a tRNS before PLTE was already
    // ignored with a warning.
    if (info->trns) {
      *error = "png: PLTE after tRNS";
      return false;
    }
    seen->plte = true;
    if (type == 3) {
      info->palette = c.data;
      info->palette_count = entries;
    }
    return true;
  }
  if (t == PNG_IEND) {
    *error = "png: IEND before image data";
  } else if (t == PNG_IHDR) {
    *error = "png: duplicate IHDR";
  } else {
    *error = "png: unknown critical chunk";
  }
  return false;
}

bool png_probe(const void* data_in, u64 size, PngInfo* info, const char** error) {
  const u8* data = (const u8*)data_in;
  *info = PngInfo{};
  info->orientation = 1;
  u64 pos;
  if (!png_probe_header(data, size, &pos, info, error)) return false;
  PngProbeSeen seen = {};
  while (size - pos >= 12) {
    u32 length = img_load_be32(data + pos);
    if ((length & 0x80000000u) || (u64)length > size - pos - 12) break;
    u32 t = img_load_be32(data + pos + 4);
    if (!png_type_valid(t)) {
      *error = "png: chunk type is not four ASCII letters";
      return false;
    }
    if (t == PNG_IDAT) return png_probe_idat_run(data, size, pos, info, error);
    PngChunk c;
    // The result can be ignored because the same bounds were checked above.
    png_read_chunk(data, size, &pos, &c);
    // Bit 0x20 of the first letter is its case: lower case, as in gAMA, means ancillary.
    bool ancillary = (t >> 24) & 0x20;
    if (ancillary) {
      png_probe_ancillary(t, c, &seen, info);
    } else if (!png_probe_critical(t, c, &seen, info, error)) {
      return false;
    }
  }
  *error = "png: truncated before image data";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writer sizes and the IDAT split

u64 image_png_encode_bound(u32 width, u32 height) {
  // Allows 8 bytes per pixel and a filter byte per row: 10 x 2 gives 2 * 81 = 162, and a bound of
  // 162 + 0 + 1052 = 1214.
  u64 s = (u64)height * (8 * (u64)width + 1);
  return s + 12 * ((s + 1040) / 0x7fffffffu) + 1052;
}

// Expects one IDAT with its data at offset 41: signature 8, IHDR chunk 25, IDAT length and type 8.
// limit must not be 0. Returns the new length, or 0 with the file untouched when capacity is too
// small. For 250 bytes and a limit of 100, k is 3 and the file grows by 24.
u64 png_split_idat(u8* file, u64 length, u64 capacity, u64 data_length, u64 limit) {
  if (data_length <= limit) return length;
  u64 k = (data_length + limit - 1) / limit;
  u64 grow = 12 * (k - 1);
  if (length + grow > capacity) return 0;
  // The CRC and IEND behind the data move to the new end (the CRC is recomputed per chunk).
  u64 tail = 41 + data_length;
  memmove(file + tail + grow, file + tail, length - tail);
  // Runs from the last piece to the first, since each moves towards the end by 12 * i and would
  // otherwise overwrite pieces still to be moved. In the example piece 2 goes from 241 to 265,
  // piece 1 from 141 to 153, and piece 0 stays at 41.
  for (u64 i = k; i-- > 0;) {
    u64 src = 41 + i * limit;
    u64 n = i == k - 1 ? data_length - i * limit : limit;
    u64 dst = 41 + i * (limit + 12);
    memmove(file + dst, file + src, n);
    u8* head = file + dst - 8;
    head[0] = (u8)(n >> 24), head[1] = (u8)(n >> 16), head[2] = (u8)(n >> 8), head[3] = (u8)n;
    memcpy(head + 4, "IDAT", 4);
    // Covers type and data but not the length, and must follow the move and the type write.
    u32 crc = png_crc(head + 4, n + 4);
    u8* c = file + dst + n;
    c[0] = (u8)(crc >> 24), c[1] = (u8)(crc >> 16), c[2] = (u8)(crc >> 8), c[3] = (u8)crc;
  }
  return length + grow;
}
