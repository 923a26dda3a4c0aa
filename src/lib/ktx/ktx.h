// KTX 1.1 files: a reader that describes the header and the mipmap levels of a file held in
// memory without copying pixels, the names of the texture formats for messages, and the header
// writer of uncompressed RGBA8 files. Refusals are logged on channel "lib".
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 KTX_HEADER_SIZE = 64;
static constexpr u32 KTX_ENDIAN_LITTLE = 0x04030201u;
static constexpr u32 KTX_ENDIAN_SWAPPED = 0x01020304u;
static constexpr u32 KTX_GL_RGBA8 = 0x8058;
static constexpr u32 KTX_GL_SRGB8_ALPHA8 = 0x8C43;

// One mipmap level (32 bytes).
struct KtxLevel {
  const u8* data;   // first byte after the level's imageSize word
  u32 size;         // faces x imageSize raised to a multiple of 4
  u32 width, height;
  u32 faces;        // at least 1
  u32 image_size;   // the imageSize word as stored
};
static_assert(sizeof(KtxLevel) == 32, "level record");

struct KtxInfo {
  u32 gl_type;
  u32 gl_type_size;
  u32 gl_format;
  u32 gl_internal_format;
  u32 gl_base_internal_format;
  u32 width, height, pixel_depth;
  u32 array_elements;
  u32 faces;        // as stored (0 stays 0)
  u32 level_count;  // 1 when stored as 0
  u32 key_value_bytes;
  KtxLevel* levels;
  u32 level_count_copy;
};

// ---------------------------------------------------------------------------------------------
// Reading

// Describes the file; level records come from `allocator` (zeroed, 16-byte aligned) and point into
// `data`, which must outlive `out`. False (logged, `out` untouched) on a malformed file.
bool ktx_parse(const void* data, u32 size, KtxInfo* out, Allocator* allocator);
// The glInternalFormat's name ("Unknown" for unlisted values).
const char* ktx_format_name(u32 gl_internal_format);
u32 ktx_read_u32_le(const u8* p);
u32 ktx_read_u32_be(const u8* p);

// ---------------------------------------------------------------------------------------------
// Writing

// Bytes of the RGBA8 file ktx_write_rgba8_header lays out; 0 when it would reach 4 GiB.
u32 ktx_rgba8_size(u32 width, u32 height, u32 level_count);
// Writes the header and each level's imageSize word; offsets[i] receives where level i's
// width x height x 4 bytes go. Call ktx_rgba8_size first; write nothing when it gives 0.
void ktx_write_rgba8_header(u8* buffer, u32 width, u32 height, u32 level_count, bool srgb, u32* offsets);
