// Counted strings, NUL-terminated strings, fixed inline strings and path pieces.
//
// Routines that return a String say whether the result is a VIEW into their input (no allocation,
// not NUL-terminated) or a COPY taken from the Allocator passed in (NUL-terminated, the NUL not
// counted in len). Case-insensitive routines fold only ASCII "A".."Z"; every other byte, including
// all bytes of 128 and above, compares unchanged. Both "/" and "\" separate path components.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---- Records -------------------------------------------------------------------------------

// Fixed strings: the text lives inline, at most N - 1 characters followed by a NUL.
struct String32Bytes { u32 len; char value[32]; };
struct String64Bytes { u32 len; char value[64]; };
struct String128Bytes { u32 len; char value[128]; };
struct String256Bytes { u32 len; char value[256]; };
struct String512Bytes { u32 len; char value[512]; };

// Splits `text` at every occurrence of `sep`; pos is -1 once the last piece was returned.
struct StrSplit {
  String text;
  i32 pos;
  String sep;
};

// Token cursor over `text`; `delims` is a NUL-terminated set of delimiter bytes.
struct StrTokenizer {
  String text;
  u32 pos;
  const char* delims;
};

// A view of a string literal: STR_LIT("abc").
#define STR_LIT(s) (String{(s), (u32)(sizeof(s) - 1)})

// ---- NUL-terminated strings ----------------------------------------------------------------

u32 cstr_len(const char* s);                                          // 0 for null
bool cstr_eq(const char* a, const char* b);                            // both non-null
bool cstr_eq_nocase(const char* a, const char* b);                     // both non-null
bool cstr_contains(const char* haystack, const char* needle);          // empty needle: not in empty haystack
bool cstr_contains_nocase(const char* haystack, const char* needle);   // empty needle: always found
const char* cstr_find(const char* haystack, const char* needle);       // first occurrence or null
const char* cstr_find_last_char(const char* s, char c);                // last occurrence or null; NUL never found
bool cstr_ends_with(const char* s, const char* suffix);
bool cstr_ends_with_nocase(const char* s, const char* suffix);
void cstr_copy(char* destination, const char* from, u32 cap);          // at most cap-1 chars + NUL (cap > 0)
void cstr_copy_n(char* destination, u32 cap, const char* chars, u32 len);  // min(len, cap-1) bytes + NUL; cap >= 1
char* cstr_dup_n(Allocator* allocator, const char* chars, u32 len);   // len+1 zeroed bytes, copied, NUL-terminated
bool string_eq_n(const char* a, u32 a_len, const char* b, u32 b_len);
bool cstr_parse_uint(const char* s, u32* out);    // blanks, then decimal digits (wrapping, no sign)
bool cstr_parse_float(const char* s, f32* out);   // blanks, optional sign, then string_parse_f64 of s

// ---- Counted strings -----------------------------------------------------------------------

String string_from_cstr(const char* s);                      // VIEW of a NUL-terminated string ({null,0} for null)
bool string_eq(String a, String b);                          // two empty strings are equal
bool string_eq_nocase(String a, String b);
bool string_starts_with(String s, String prefix);            // an empty prefix matches
bool string_ends_with(String s, String suffix);
String string_strip_prefix(String s, String prefix);         // VIEW of the rest, or {null,0} without the prefix
String string_dup_cstr(const char* s, Allocator* allocator); // COPY
String string_dup_n(const char* chars, u32 len, Allocator* allocator);  // COPY
char* string_to_cstr(String s, Allocator* allocator);        // COPY of len+1 bytes (not zero-filled), NUL-terminated
String string_replace_all(String s, String pattern, String replacement, Allocator* allocator);  // COPY
void string_split_init(StrSplit* out, String text, String separator);
bool string_split_next(StrSplit* splitter, String* out);     // VIEW pieces; separator must not be empty
bool string_tokenize_next(StrTokenizer* tokenizer, String* out);  // VIEW tokens

// ---- Paths ---------------------------------------------------------------------------------

String string_path_filename(String path);                          // VIEW after the last separator
String string_path_dirname(String path, Allocator* allocator);     // COPY before the last separator; {null,0} without one
String string_path_extension(String path);                         // VIEW from the file name's last "."; {null,0} without
String string_path_stem(String path, Allocator* allocator);        // COPY when an extension was cut, else VIEW
String string_path_join(String a, String b, Allocator* allocator); // COPY; an empty side returns the other as is

// ---- Fixed strings -------------------------------------------------------------------------

void string32_set(String32Bytes* out, const char* s);          // at most 31 characters
void string64_set(String64Bytes* out, const char* s);          // at most 63 characters
void string64_set_n(String64Bytes* out, const char* chars, u32 len);  // clears value, at most 63 bytes
void string256_set(String256Bytes* out, const char* s);        // at most 255 characters
static inline String string32_view(const String32Bytes* s) { return String{s->value, s->len}; }
static inline String string64_view(const String64Bytes* s) { return String{s->value, s->len}; }
static inline String string128_view(const String128Bytes* s) { return String{s->value, s->len}; }
static inline String string256_view(const String256Bytes* s) { return String{s->value, s->len}; }
static inline String string512_view(const String512Bytes* s) { return String{s->value, s->len}; }
