// UTF-8 text: whole-character cuts and fixed-size copies.
#pragma once

#include "lib/base/base_string.h"

// ---- UTF-8 text -----------------------------------------------------------------------------------

// The bytes of the longest start of `text` (up to its NUL) of at most max_bytes that is whole,
// well-formed UTF-8 characters: a fixed-size text is never cut inside a character.
u32 tt_utf8_prefix(const char* text, u32 max_bytes);
// Copies that start of `text` for `capacity` bytes with its NUL into `out`; returns its length.
u32 tt_text_set(char* out, u32 capacity, const char* text);
void tt_string32_set(String32Bytes* out, const char* text);
void tt_string64_set(String64Bytes* out, const char* text);
void tt_string128_set(String128Bytes* out, const char* text);
// The bytes of text[0..len) that belong to no well-formed UTF-8 character.
u64 tt_utf8_invalid_bytes(const char* text, u64 len);
// Copies text[0..len) to `out` (len bytes of room) without those bytes; returns the length written.
u64 tt_utf8_drop_invalid(const char* text, u64 len, char* out);
