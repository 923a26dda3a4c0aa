// System fonts: finds an installed font by family, weight and style and hands back the bytes of
// its file (or of the whole collection with the member's index) with a 64-bit content hash; finds
// a fallback font that covers a character. Every font is returned as file bytes here; the
// outline-level calls are assertions.
//
// Linux layer: fontconfig finds the files. A match whose family differs from the family asked
// for counts as not found (silently), so callers can try another family.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

enum OsFontKind : u32 {
  OS_FONT_KIND_BYTES = 0,
  OS_FONT_KIND_OUTLINES = 1,  // platforms that hand out outlines
};

// Bytes of the header in front of a font's file bytes.
static constexpr u32 OS_FONT_HEADER_SIZE = 64;
// Longest family name, in UTF-16 units with the NUL (a face-name field of 32 units).
static constexpr u32 OS_FONT_FAMILY_UNITS = 32;
// Families used when the request names none.
#define OS_FONT_MONOSPACE_FAMILY "monospace"
#define OS_FONT_MESSAGE_FAMILY "sans-serif"

// The request; a zeroed field means the default.
struct OsFontDesc {
  const char* family;  // UTF-8 or null
  u16 weight;          // 100-900, 0 for default
  u32 italic;
  u8 stretch;          // 1-9 (5 normal), 0 for normal
  u32 bold;            // used when weight is 0
  u32 monospace;       // used when family is null
};

// The result: one page block, this header followed by the file bytes.
struct OsFont {
  u32 kind;        // OsFontKind
  u32 size;        // bytes of the file or collection
  const u8* data;  // the bytes, right after the header
  u32 face_index;  // member of a collection, 0 for a plain font file
  u32 reserved;
  u64 hash;        // wyhash of the bytes seeded with face_index
  u64 alloc_size;  // bytes of the block
};
static_assert(sizeof(OsFont) <= OS_FONT_HEADER_SIZE, "font header");

// Suffixes of families installed separately per weight.
struct OsFontWeightSuffix {
  u16 weight;
  const char* suffix;
};
static constexpr OsFontWeightSuffix OS_FONT_WEIGHT_SUFFIXES[] = {
    {100, " Thin"}, {200, " Extralight"}, {300, " Light"}, {350, " Semilight"},
    {500, " Medium"}, {600, " Semibold"}, {800, " Extrabold"}, {900, " Black"},
};

// ---------------------------------------------------------------------------------------------
// Fonts

// The font for the request (null: the message font); null when the family is not installed.
OsFont* os_font(const OsFontDesc* desc);
// An installed font with a glyph for the code point (null for surrogates, values past U+10FFFF
// and characters no font covers). The request's family, weight and style are preferred.
OsFont* os_dwrite_factory(const OsFontDesc* desc, u32 code_point);
u32 os_font_kind(const OsFont* font);
u64 os_font_hash(const OsFont* font);
// The file bytes (OS_FONT_KIND_BYTES only); either out pointer may be null.
const u8* os_font_bytes(const OsFont* font, u32* size, u32* face_index);
// Returns the block; null is ignored.
void os_font_release(OsFont* font);

// ---------------------------------------------------------------------------------------------
// Outline-level calls: assertions here (this platform hands out file bytes only)

void os_font_cmap_table(const OsFont* font, const u8** out_table, u32* out_size);
f32 os_font_glyph_advance(const OsFont* font, u32 glyph);
u32 os_font_glyph_index(const OsFont* font, u32 code_point);
bool os_font_glyph_outline(const OsFont* font, u32 glyph, void* out_outline);
bool os_font_kern_tables(const OsFont* font, void* out_tables);
bool os_font_metrics(const OsFont* font, void* out_metrics);
