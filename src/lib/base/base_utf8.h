// UTF-8 and UTF-16 conversion, code point walking, offset translation, surrogate joining and the
// line-break rule between ideographic characters.
//
// Decoding rule shared by every reader: a sequence is valid only when it lies wholly inside the
// text, has the right continuation bytes, is not overlong, not a surrogate and not above U+10FFFF.
// Anything else counts as ONE bad byte and the reader advances by exactly one byte. Nothing fails:
// bad bytes become U+FFFD (conversion) or 0xFFFFFFFF (utf8_decode_at).
#pragma once

#include "lib/base/base_types.h"

// ---- Records -------------------------------------------------------------------------------

// Joins UTF-16 surrogate pairs that arrive one unit at a time: the pending high surrogate, 0 when none.
struct Utf16Joiner {
  u32 high;
};

#define UTF8_INVALID_CODEPOINT 0xFFFFFFFFu
#define UNICODE_REPLACEMENT_CHARACTER 0xFFFDu

// ---- Functions -----------------------------------------------------------------------------

// The code point at pos and its byte length (1..4); a bad byte or pos >= len gives 0xFFFFFFFF and 1.
u32 utf8_decode_at(const char* text, u32 len, u32 pos, u32* out_codepoint);
// Encodes into out (room for 4 bytes); 0 for surrogates and values above U+10FFFF.
u32 utf8_encode_codepoint(u32 codepoint, char* out);
// The start of the character before pos (steps back over continuation bytes); 0 when pos is 0.
u32 utf8_prev_boundary(const char* text, u32 pos);
// Code points in the text; every bad byte counts as one.
u32 utf8_count_codepoints(const char* text, u32 len);
// UTF-16 units of the characters that start within the first min(len, n_bytes) bytes.
u32 utf8_offset_to_utf16(const char* text, u32 len, u32 n_bytes);
// Byte offset reached after at most n_units UTF-16 units; never splits a surrogate pair.
u32 utf8_offset_from_utf16(const char* text, u32 len, u32 n_units);
// Converts; returns the units of the whole conversion, writing only indexes below cap. No NUL.
u32 utf8_to_utf16(const char* text, u32 len, u16* out, u32 cap);
// Converts; returns the bytes of the whole conversion, writing only whole characters that fit. No NUL.
u32 utf16_to_utf8(const u16* units, u32 count, char* out, u32 cap);
// Feeds one unit; true with *out_codepoint set when a character is complete.
bool utf16_join_surrogates(Utf16Joiner* joiner, u16 unit, u32* out_codepoint);
// Ideographic (CJK) characters that may break a line without spaces.
bool unicode_is_cjk(u32 codepoint);
// Whether a line may break between two adjacent characters (only ever around CJK text).
bool unicode_can_break_between(u32 previous, u32 next);
