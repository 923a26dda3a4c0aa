// Counted strings, NUL-terminated strings, fixed strings and paths.
#include "lib/base/base_string.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"

// Compares, searches, copies, parses and cuts text held as NUL-terminated strings, counted Strings
// or fixed inline buffers. The counted routines mostly rest on their pointer-and-length
// counterparts, and the case-insensitive ones share one ASCII fold. Cutting a piece out usually
// yields a view that lives only as long as its input, while building new text takes memory from
// the caller's Allocator, with one byte more than the length for the NUL. Splitting and tokenizing
// keep their position in a caller-owned cursor that must be set up before the first step. No state
// is kept between calls elsewhere.
static inline u8 fold_ascii(u8 c) { return (c >= 'A' && c <= 'Z') ? (u8)(c + 32) : c; }
// Space, or tab through carriage return (9 to 13).
static inline bool is_blank(u8 c) { return c == ' ' || (c >= 9 && c <= 13); }
static inline bool is_separator(char c) { return c == '/' || c == '\\'; }

static char* alloc_bytes(Allocator* a, u64 size, i32 zero) { return (char*)a->alloc(a->ctx, size, 16, zero); }

// ---- NUL-terminated strings ----------------------------------------------------------------

u32 cstr_len(const char* s) { return s ? (u32)strlen(s) : 0; }

bool cstr_eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

bool cstr_eq_nocase(const char* a, const char* b) {
  for (;; a++, b++) {
    u8 x = fold_ascii((u8)*a), y = fold_ascii((u8)*b);
    if (x != y) return false;
    // The bytes are equal here, so a zero means both strings ended together.
    if (x == 0) return true;
  }
}

static bool bytes_eq_nocase(const char* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (fold_ascii((u8)a[i]) != fold_ascii((u8)b[i])) return false;
  return true;
}

bool cstr_contains(const char* haystack, const char* needle) {
  // strstr finds an empty needle everywhere; the test on haystack[0] makes an empty haystack
  // contain nothing.
  if (!haystack || !needle || !haystack[0]) return false;
  return strstr(haystack, needle) != nullptr;
}

bool cstr_contains_nocase(const char* haystack, const char* needle) {
  if (!haystack || !needle) return false;
  u32 hl = (u32)strlen(haystack), nl = (u32)strlen(needle);
  if (nl == 0) return true;
  // When the needle is longer than the haystack the first test fails, so nothing past the end is
  // read.
  for (u32 i = 0; i + nl <= hl; i++)
    if (bytes_eq_nocase(haystack + i, needle, nl)) return true;
  return false;
}

const char* cstr_find(const char* haystack, const char* needle) {
  if (!haystack || !needle || !haystack[0]) return nullptr;
  return strstr(haystack, needle);
}

const char* cstr_find_last_char(const char* s, char c) {
  // strrchr would find the terminator for c == 0, so that case is turned away first.
  if (!s || !s[0] || c == 0) return nullptr;
  return strrchr(s, c);
}

bool cstr_ends_with(const char* s, const char* suffix) {
  if (!s || !suffix) return false;
  u32 sl = (u32)strlen(s), xl = (u32)strlen(suffix);
  // The length test must come first; otherwise the start pointer would fall before s.
  return xl <= sl && memcmp(s + sl - xl, suffix, xl) == 0;
}

bool cstr_ends_with_nocase(const char* s, const char* suffix) {
  if (!s || !suffix) return false;
  u32 sl = (u32)strlen(s), xl = (u32)strlen(suffix);
  return xl <= sl && bytes_eq_nocase(s + sl - xl, suffix, xl);
}

void cstr_copy(char* destination, const char* from, u32 cap) {
  if (cap == 0) return;
  u32 i = 0;
  // Testing i + 1 keeps room for the NUL: cap 4 turns "hello" into "hel".
  for (; i + 1 < cap && from[i]; i++) destination[i] = from[i];
  destination[i] = 0;
}

void cstr_copy_n(char* destination, u32 cap, const char* chars, u32 len) {
  QX_ASSERT(cap >= 1);
  // For cap 0 the subtraction would wrap to 0xFFFFFFFF, hence the assertion above.
  u32 n = len < cap - 1 ? len : cap - 1;
  // memmove lets the source overlap the destination, for example when a buffer is shortened in
  // place.
  if (n) memmove(destination, chars, n);
  destination[n] = 0;
}

char* cstr_dup_n(Allocator* allocator, const char* chars, u32 len) {
  char* p = alloc_bytes(allocator, (u64)len + 1, 1);
  if (len) memcpy(p, chars, len);
  p[len] = 0;
  return p;
}

bool string_eq_n(const char* a, u32 a_len, const char* b, u32 b_len) {
  // The zero-length test keeps memcmp away from null pointers, so {null,0} equals any other empty
  // string.
  return a_len == b_len && (a_len == 0 || memcmp(a, b, a_len) == 0);
}

// Parsing stops at the first non-digit and ignores the rest: " 12px" gives 12. On failure out is
// left untouched.
bool cstr_parse_uint(const char* s, u32* out) {
  if (!s || !s[0]) return false;
  while (is_blank((u8)*s)) s++;
  if (*s < '0' || *s > '9') return false;
  u32 v = 0;
  // Arithmetic is modulo 2^32, so "4294967296" gives 0.
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10u + (u32)(*s - '0');  // wraps by design
  *out = v;
  return true;
}

// The scan with p is only a gate: it demands a digit or "." after the blanks and sign, which turns
// away words such as "inf". The conversion then starts again from s.
bool cstr_parse_float(const char* s, f32* out) {
  if (!s) return false;
  const char* p = s;
  while (is_blank((u8)*p)) p++;
  if (*p == '-' || *p == '+') p++;
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  *out = (f32)string_parse_f64(s, (u32)strlen(s));
  return true;
}

// ---- Counted strings -----------------------------------------------------------------------

String string_from_cstr(const char* s) { return s ? String{s, (u32)strlen(s)} : String{nullptr, 0}; }

bool string_eq(String a, String b) { return string_eq_n(a.value, a.len, b.value, b.len); }

bool string_eq_nocase(String a, String b) { return a.len == b.len && bytes_eq_nocase(a.value, b.value, a.len); }

bool string_starts_with(String s, String prefix) {
  return s.len >= prefix.len && (prefix.len == 0 || memcmp(s.value, prefix.value, prefix.len) == 0);
}

bool string_ends_with(String s, String suffix) {
  return s.len >= suffix.len && (suffix.len == 0 || memcmp(s.value + s.len - suffix.len, suffix.value, suffix.len) == 0);
}

// When s equals the prefix the result has length 0 but a non-null value, so test value, not len,
// to see whether the prefix was there.
String string_strip_prefix(String s, String prefix) {
  if (!string_starts_with(s, prefix)) return String{nullptr, 0};
  return String{s.value + prefix.len, s.len - prefix.len};
}

String string_dup_n(const char* chars, u32 len, Allocator* allocator) {
  return String{cstr_dup_n(allocator, chars, len), len};
}

String string_dup_cstr(const char* s, Allocator* allocator) { return string_dup_n(s, cstr_len(s), allocator); }

char* string_to_cstr(String s, Allocator* allocator) {
  char* p = alloc_bytes(allocator, (u64)s.len + 1, 0);
  if (s.len > 0 && s.value) memcpy(p, s.value, s.len);
  // A null value gives an empty string whatever len says.
  p[s.value ? s.len : 0] = 0;
  return p;
}

// One scan of string_replace_all: counts when out is null, writes otherwise.
static u64 replace_scan(String s, String pattern, String replacement, char* out) {
  u64 n = 0;
  u32 i = 0;
  while (i < s.len) {
    // Comparing the remaining length first keeps memcmp inside s. An empty pattern matches
    // nothing, which also keeps i advancing.
    if (pattern.len > 0 && s.len - i >= pattern.len && memcmp(s.value + i, pattern.value, pattern.len) == 0) {
      if (out && replacement.len) memcpy(out + n, replacement.value, replacement.len);
      n += replacement.len;
      // Scanning resumes after the match, so inserted text is not searched again.
      i += pattern.len;
    } else {
      if (out) out[n] = s.value[i];
      n++;
      i++;
    }
  }
  return n;
}

String string_replace_all(String s, String pattern, String replacement, Allocator* allocator) {
  // The first pass measures, the second writes, and both must take the same branches. Replacing
  // "X" by "yz" in "aXbX" counts 6 bytes, so 7 are allocated.
  u64 n = replace_scan(s, pattern, replacement, nullptr);
  QX_ASSERTF(n < 0xFFFFFFFFull, "string_replace_all: result of % bytes does not fit a String", n);
  char* p = alloc_bytes(allocator, n + 1, 1);
  replace_scan(s, pattern, replacement, p);
  p[n] = 0;
  return String{p, (u32)n};
}

void string_split_init(StrSplit* out, String text, String separator) {
  out->text = text;
  out->sep = separator;
  out->pos = 0;
}

// Adjacent, leading and trailing separators give empty pieces: "a," split at "," yields "a" and
// then "". Empty text yields one empty piece.
bool string_split_next(StrSplit* sp, String* out) {
  if (sp->pos < 0) return false;
  u32 pos = (u32)sp->pos, len = sp->text.len, sl = sp->sep.len;
  // sl <= len is tested first because len - sl is unsigned and would wrap.
  for (u32 i = pos; sl <= len && i <= len - sl; i++) {
    if (memcmp(sp->text.value + i, sp->sep.value, sl) == 0) {
      *out = String{sp->text.value + pos, i - pos};
      sp->pos = (i32)(i + sl);
      return true;
    }
  }
  *out = String{sp->text.value ? sp->text.value + pos : nullptr, len - pos};
  // The final piece has been handed out; -1 makes the next call return false, even if that piece
  // was empty.
  sp->pos = -1;
  return true;
}

static bool is_delim(const char* delims, char c) {
  for (const char* d = delims; d && *d; d++)
    if (*d == c) return true;
  return false;
}

// Unlike string_split_next, runs of delimiters collapse and no empty token is returned: ",,a,b"
// yields "a" and "b". With null delims the whole rest is one token.
bool string_tokenize_next(StrTokenizer* t, String* out) {
  u32 p = t->pos, len = t->text.len;
  while (p < len && is_delim(t->delims, t->text.value[p])) p++;
  if (p >= len) {
    t->pos = len;
    return false;
  }
  u32 start = p;
  while (p < len && !is_delim(t->delims, t->text.value[p])) p++;
  *out = String{t->text.value + start, p - start};
  t->pos = p;
  return true;
}

// ---- Paths ---------------------------------------------------------------------------------

// Index of the last separator, or -1.
static i64 last_separator(String path) {
  // i stays one above the index it tests, so the unsigned counter ends at 0 without wrapping.
  for (u32 i = path.len; i > 0; i--)
    if (is_separator(path.value[i - 1])) return (i64)i - 1;
  return -1;
}

String string_path_filename(String path) {
  i64 s = last_separator(path);
  if (s < 0) return path;
  return String{path.value + s + 1, path.len - (u32)s - 1};
}

String string_path_dirname(String path, Allocator* allocator) {
  i64 s = last_separator(path);
  // No separator gives a null value, while "/a" gives an empty copy; "a/b/c.txt" gives "a/b".
  if (s < 0) return String{nullptr, 0};
  return string_dup_n(path.value, (u32)s, allocator);
}

String string_path_extension(String path) {
  String name = string_path_filename(path);
  // Searching only the file name keeps a dot in a directory from counting: "v1.2/readme" has no
  // extension, and "x.tar.gz" gives ".gz".
  for (u32 i = name.len; i > 0; i--)
    if (name.value[i - 1] == '.') return String{name.value + i - 1, name.len - i + 1};
  return String{nullptr, 0};
}

String string_path_stem(String path, Allocator* allocator) {
  String name = string_path_filename(path);
  String ext = string_path_extension(path);
  // Returns a view of path here but an allocated copy below, so the result's lifetime depends on
  // the input.
  if (ext.len == 0 && !ext.value) return name;
  return string_dup_n(name.value, name.len - ext.len, allocator);
}

// Exactly one separator is kept at the seam: "a/" with "/b" and "a" with "b" both give "a/b".
String string_path_join(String a, String b, Allocator* allocator) {
  if (a.len == 0) return b;
  if (b.len == 0) return a;
  bool a_sep = is_separator(a.value[a.len - 1]);
  bool b_sep = is_separator(b.value[0]);
  u32 insert = 0;
  if (a_sep && b_sep) {
    // b is a by-value copy, so the caller's String does not change.
    b.value++;
    b.len--;
  } else if (!a_sep && !b_sep) {
    insert = 1;
  }
  // Summed in 64 bits, since two u32 lengths can exceed what len holds.
  u64 n = (u64)a.len + insert + b.len;
  QX_ASSERTF(n < 0xFFFFFFFFull, "string_path_join: result of % bytes does not fit a String", n);
  char* p = alloc_bytes(allocator, n + 1, 1);
  memcpy(p, a.value, a.len);
  if (insert) p[a.len] = '/';
  if (b.len) memcpy(p + a.len + insert, b.value, b.len);
  p[n] = 0;
  return String{p, (u32)n};
}

// ---- Fixed strings -------------------------------------------------------------------------

static u32 fixed_set(char* value, u32 cap, const char* s) {
  u32 n = 0;
  if (s)
    for (; n + 1 < cap && s[n]; n++) value[n] = s[n];
  value[n] = 0;
  return n;
}

void string32_set(String32Bytes* out, const char* s) { out->len = fixed_set(out->value, sizeof(out->value), s); }
void string64_set(String64Bytes* out, const char* s) { out->len = fixed_set(out->value, sizeof(out->value), s); }
void string256_set(String256Bytes* out, const char* s) { out->len = fixed_set(out->value, sizeof(out->value), s); }

void string64_set_n(String64Bytes* out, const char* chars, u32 len) {
  // Clearing the whole array also supplies the NUL, since at most 63 of the 64 bytes are
  // overwritten.
  memset(out->value, 0, sizeof(out->value));
  u32 n = len < sizeof(out->value) - 1 ? len : (u32)sizeof(out->value) - 1;
  if (n) memcpy(out->value, chars, n);
  out->len = n;
}
