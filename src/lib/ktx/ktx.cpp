// KTX 1.1 reader and RGBA8 header writer.
#include "lib/ktx/ktx.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// Checks a KTX 1.1 image held in memory and lays out new RGBA8 ones. ktx_parse validates the
// prologue, picks a reader for the stored byte order, then walks the levels and records a pointer
// into the caller's buffer for each. Writing takes two calls: ktx_rgba8_size gives the buffer
// length, then ktx_write_rgba8_header fills in everything except the pixels.
static const u8 KTX_IDENTIFIER[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Assembled byte by byte, so p needs no alignment and the host's byte order plays no part. The
// casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
u32 ktx_read_u32_le(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u32 ktx_read_u32_be(const u8* p) { return (u32)p[3] | (u32)p[2] << 8 | (u32)p[1] << 16 | (u32)p[0] << 24; }

static void ktx_write_u32_le(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}

bool ktx_parse(const void* data, u32 size, KtxInfo* out, Allocator* allocator) {
  const u8* bytes = (const u8*)data;
  // 1-2. Size and identifier.
  if (size < KTX_HEADER_SIZE) {
    LOG_ERROR("lib", "KTX buffer too small: % bytes", size);
    return false;
  }
  for (u32 i = 0; i < 12; i++)
    if (bytes[i] != KTX_IDENTIFIER[i]) {
      LOG_ERROR("lib", "Invalid KTX identifier at byte %", i);
      return false;
    }
  // 3. Byte order.
  u32 marker = ktx_read_u32_le(bytes + 12);
  // The marker was read as little-endian whatever the file's order: stored bytes 01 02 03 04 give
  // 0x04030201 and select the little-endian reader, 04 03 02 01 give 0x01020304 and select the
  // big-endian one.
  u32 (*read)(const u8*);
  if (marker == KTX_ENDIAN_LITTLE)
    read = ktx_read_u32_le;
  else if (marker == KTX_ENDIAN_SWAPPED)
    read = ktx_read_u32_be;
  else {
    LOG_ERROR("lib", "Invalid KTX endianness marker: %", marker);
    return false;
  }
  // 4. Header words.
  u32 words[12];
  for (u32 i = 0; i < 12; i++) words[i] = read(bytes + 16 + 4 * i);
  u32 level_count = words[10] ? words[10] : 1;
  u32 faces = words[9] ? words[9] : 1;
  // 5. Key-value data.
  u64 position = (u64)KTX_HEADER_SIZE + words[11];
  // The sum is 64 bits wide because a huge stored length plus the header would wrap in u32 and
  // pass this check.
  if (position > size) {
    LOG_ERROR("lib", "KTX key-value data extends beyond buffer");
    return false;
  }
  // 6. Levels, summed in 64 bits so that none can point outside the buffer. Each level needs at
  // least its 4-byte size word, so a count the rest of the buffer cannot hold is refused (at the
  // first level whose word is missing) before any record is taken.
  if ((u64)level_count * 4 > size - position) {
    LOG_ERROR("lib", "KTX mipmap % size extends beyond buffer", (u32)((size - position) / 4));
    return false;
  }
  KtxLevel* levels = (KtxLevel*)allocator->alloc(allocator->ctx, (u64)sizeof(KtxLevel) * level_count, 16, 1);
  if (!levels) {
    LOG_ERROR("lib", "KTX level records (% levels) could not be allocated", level_count);
    return false;
  }
  u32 w = words[5], h = words[6];
  for (u32 i = 0; i < level_count; i++) {
    // The check before the allocation counted size words only; the data of earlier levels may have
    // used up the room since.
    if (position + 4 > size) {
      LOG_ERROR("lib", "KTX mipmap % size extends beyond buffer", i);
      return false;
    }
    u32 image_size = read(bytes + position);
    position += 4;
    // Six faces with image_size 10 take 6 x 12 = 72 bytes. The largest inputs give 2^64 - 2^32,
    // and position, at most size, still fits on top, so the comparison below cannot wrap.
    u64 level_bytes = (u64)faces * (((u64)image_size + 3) & ~3ull);
    if (position + level_bytes > size) {
      LOG_ERROR("lib", "KTX mipmap % data extends beyond buffer", i);
      return false;
    }
    KtxLevel* l = &levels[i];
    l->data = bytes + position;
    l->size = (u32)level_bytes;
    l->width = w;
    l->height = h;
    l->faces = faces;
    l->image_size = image_size;
    position += level_bytes;
    // Halves round down and stop at 1: 5 x 2 becomes 2 x 1, then 1 x 1.
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  // 7. The description.
  out->gl_type = words[0];
  out->gl_type_size = words[1];
  out->gl_format = words[2];
  out->gl_internal_format = words[3];
  out->gl_base_internal_format = words[4];
  out->width = words[5];
  out->height = words[6];
  out->pixel_depth = words[7];
  out->array_elements = words[8];
  out->faces = words[9];
  out->level_count = level_count;
  out->key_value_bytes = words[11];
  out->levels = levels;
  out->level_count_copy = level_count;
  return true;
}

const char* ktx_format_name(u32 f) {
  switch (f) {
    case 0x8058: return "RGBA8";
    case 0x822F: return "RG16F";
    case 0x83F0: return "BC1 RGB";
    case 0x83F1: return "BC1 RGBA";
    case 0x83F2: return "BC2 RGBA";
    case 0x83F3: return "BC3 RGBA";
    case 0x881A: return "RGBA16F";
    case 0x8C3D: return "RGB9E5";
    case 0x8C43: return "sRGBA8";
    case 0x8C4C: return "BC1 sRGB";
    case 0x8C4D: return "BC1 sRGBA";
    case 0x8C4E: return "BC2 sRGBA";
    case 0x8C4F: return "BC3 sRGBA";
    case 0x8DBD: return "BC5 RG";
    case 0x8DBE: return "BC5 RG (signed)";
    case 0x8E8C: return "BC7 RGBA";
    case 0x8E8D: return "BC7 sRGBA";
    case 0x8E8F: return "BC6H UF16";
    case 0x9278: return "ETC2 RGBA";
    case 0x9279: return "ETC2 sRGBA";
    case 0x93B0: return "ASTC 4x4 RGBA";
    case 0x93D0: return "ASTC 4x4 sRGBA";
    default: return "Unknown";
  }
}

// Adds the header and, per level, a 4-byte size word and the pixels: 4 x 4 with three levels gives
// 64 + 68 + 20 + 8 = 160.
u32 ktx_rgba8_size(u32 width, u32 height, u32 level_count) {
  u64 total = KTX_HEADER_SIZE;
  u64 w = width, h = height;
  for (u32 i = 0; i < level_count; i++) {
    total += 4 + w * h * 4;
    if (total >= (1ull << 32)) return 0;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  return (u32)total;
}

void ktx_write_rgba8_header(u8* buffer, u32 width, u32 height, u32 level_count, bool srgb, u32* offsets) {
  memcpy(buffer, KTX_IDENTIFIER, 12);
  const u32 words[13] = {KTX_ENDIAN_LITTLE, 0x1401, 1, 0x1908, srgb ? KTX_GL_SRGB8_ALPHA8 : KTX_GL_RGBA8, 0x1908, width, height,
                         0, 0, 1, level_count, 0};
  // Thirteen words from offset 12 end exactly at byte 64, in the order ktx_parse reads them back.
  for (u32 i = 0; i < 13; i++) ktx_write_u32_le(buffer + 12 + 4 * i, words[i]);
  u32 position = KTX_HEADER_SIZE;
  u32 w = width, h = height;
  for (u32 i = 0; i < level_count; i++) {
    u32 image_size = w * h * 4;
    ktx_write_u32_le(buffer + position, image_size);
    position += 4;
    // For 4 x 4 with three levels the offsets are 68, 136 and 156. Images are multiples of 4
    // bytes, so no padding is needed between levels.
    offsets[i] = position;
    position += image_size;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
}
