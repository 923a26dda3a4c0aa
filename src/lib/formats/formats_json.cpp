// JSON reader: a strict RFC 8259 cursor and the reflected document reader built on it.
#include "lib/formats/formats_json.h"

#include <charconv>
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_log.h"

enum : u32 {
  JSON_KEY_CHARS = 256,  // keys longer than this match no field (field names are short)
};

// ---- cursor basics --------------------------------------------------------------------------------

static inline bool json_is_ws(u8 c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
static inline bool json_is_digit(u8 c) { return c >= '0' && c <= '9'; }

static inline u8 at(const JsonReader* r, u32 p) { return p < r->len ? (u8)r->data[p] : 0; }

static inline bool fail(JsonReader* r) {
  r->error = 1;
  return false;
}

void json_reader_init_n(JsonReader* r, const char* text, u32 len, Allocator* alloc) {
  r->data = text;
  r->pos = 0;
  r->len = text ? len : 0;
  r->alloc = alloc;
  r->depth = 0;
  r->error = 0;
}

void json_reader_init(JsonReader* r, const char* text, Allocator* alloc) {
  json_reader_init_n(r, text, text ? (u32)strlen(text) : 0, alloc);
}

char json_peek(JsonReader* r) { return (char)at(r, r->pos); }

char json_next_char(JsonReader* r) {
  if (r->pos >= r->len) return 0;
  return r->data[r->pos++];
}

// The next byte is rarely a blank run longer than a few bytes: test the first byte before looping.
static inline u32 skip_ws(JsonReader* r) {
  u32 p = r->pos;
  const u8* d = (const u8*)r->data;
  if (p < r->len && d[p] > ' ') return p;
  while (p < r->len && json_is_ws(d[p])) p++;
  r->pos = p;
  return p;
}

u32 json_skip_ws(JsonReader* r) { return skip_ws(r); }

bool json_at_end(JsonReader* r) { return json_skip_ws(r) >= r->len; }

static inline bool match_char(JsonReader* r, char c) {
  skip_ws(r);
  if (r->pos < r->len && r->data[r->pos] == c) {
    r->pos++;
    return true;
  }
  return false;
}

bool json_match_char(JsonReader* r, char c) {
  json_skip_ws(r);
  if (r->pos < r->len && r->data[r->pos] == c) {
    r->pos++;
    return true;
  }
  return false;
}

bool json_match_colon(JsonReader* r) { return json_match_char(r, ':'); }
bool json_match_comma(JsonReader* r) { return json_match_char(r, ','); }
bool json_match_object_begin(JsonReader* r) { return json_match_char(r, '{'); }

static bool enter(JsonReader* r) {
  if (r->depth >= JSON_MAX_DEPTH) return fail(r);
  r->depth++;
  return true;
}
static void leave(JsonReader* r) { r->depth--; }

// ---- strings --------------------------------------------------------------------------------------

// Hex digit values; -1 for every other byte.
struct HexTable {
  i8 v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 10; i++) v['0' + i] = (i8)i;
    for (int i = 0; i < 6; i++) v['a' + i] = v['A' + i] = (i8)(10 + i);
  }
};
static constexpr HexTable k_hex;

static inline i32 hex_value(u8 c) { return k_hex.v[c]; }

static inline i32 hex4(const u8* p) {
  i32 a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Checks the string at the cursor (which must be on its opening quote): escapes, control characters
// and UTF-8. On success the cursor is past the closing quote and [*start, *end) is the raw content.
static bool scan_string(JsonReader* r, u32* start, u32* end, bool* escapes) {
  const u8* d = (const u8*)r->data;
  u32 n = r->len;
  u32 p = r->pos + 1;
  bool esc = false;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (;;) {
    // Plain ASCII runs are the common case: 16 bytes at a time, stopping at a quote, a backslash,
    // a control byte or a byte of 0x80 and above (both below 0x20 as signed bytes).
    while (p + 16 <= n) {
      __m128i v = _mm_loadu_si128((const __m128i*)(d + p));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
      u32 mask = (u32)_mm_movemask_epi8(hit);
      if (mask) {
        p += (u32)__builtin_ctz(mask);
        break;
      }
      p += 16;
    }
    while (p < n && d[p] >= 0x20 && d[p] < 0x80 && d[p] != '"' && d[p] != '\\') p++;
    if (p >= n) return fail(r);
    u8 c = d[p];
    if (c == '"') break;
    if (c == '\\') {
      esc = true;
      if (p + 1 >= n) return fail(r);
      switch (d[p + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p += 2; break;
        case 'u':
          if (n - p < 6 || hex4(d + p + 2) < 0) return fail(r);
          p += 6;
          break;
        default: return fail(r);
      }
      continue;
    }
    if (c < 0x20) return fail(r);
    u32 cp;
    u32 l = utf8_decode_at(r->data, n, p, &cp);
    if (cp == 0xFFFFFFFFu) return fail(r);
    p += l;
  }
  *start = r->pos + 1;
  *end = p;
  *escapes = esc;
  r->pos = p + 1;
  return true;
}

// Decodes a scanned string into out (room for end - start bytes); returns the decoded length.
// \uXXXX escapes become UTF-8, surrogate pairs are joined, and a lone surrogate becomes U+FFFD.
static u32 decode_string(const u8* s, const u8* e, char* out) {
  char* o = out;
  const __m128i backslash = _mm_set1_epi8('\\');
  while (s < e) {
    if (*s != '\\') {
      // 16 bytes at a time while they lie inside the string; the output never runs ahead of the
      // input, so a whole 16-byte store stays inside the output too.
      while (e - s >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)s);
        _mm_storeu_si128((__m128i*)o, v);
        u32 mask = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
        if (mask) {
          u32 k = (u32)__builtin_ctz(mask);
          s += k;
          o += k;
          goto escape;
        }
        s += 16;
        o += 16;
      }
      while (s < e && *s != '\\') *o++ = (char)*s++;
      continue;
    }
  escape:
    u8 x = s[1];
    s += 2;
    switch (x) {
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'u': {
        u32 cp = (u32)hex4(s);
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          i32 lo = (e - s >= 6 && s[0] == '\\' && s[1] == 'u') ? hex4(s + 2) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((u32)lo - 0xDC00);
            s += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        o += utf8_encode_codepoint(cp, o);
        break;
      }
      default: *o++ = (char)x; break;  // " \ /
    }
  }
  return (u32)(o - out);
}

// An allocation that fails cleanly (null) when the allocator reports too little room left, so
// that a hostile document cannot drive an arena into its out-of-memory stop.
static void* json_alloc(Allocator* a, u64 size, u64 align, i32 zero = 1) {
  if (!a) return nullptr;
  if (a->size_remaining && size + align > a->size_remaining(a->ctx)) {
    LOG_ERROR("lib", "json_parse: out of memory for % bytes", fmt_bytes(size));
    return nullptr;
  }
  return a->alloc(a->ctx, size, align, zero);
}

enum : u32 {
  JSON_STRING_SCRATCH = 16384,  // strings up to this size are checked and decoded in one pass
};

// Checks and decodes the string at the cursor (on its opening quote) in one pass into `out`,
// which holds cap + 16 bytes. 1: done, *out_len bytes, cursor past the closing quote; 0:
// malformed (error set); 2: longer than cap (cursor unmoved, nothing set).
static u32 scan_decode_string(JsonReader* r, char* out, u32 cap, u32* out_len) {
  const u8* d = (const u8*)r->data;
  u32 n = r->len;
  u32 p = r->pos + 1;
  char* o = out;
  char* o_end = out + cap;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (;;) {
    if (o > o_end) return 2;
    while (p + 16 <= n && o <= o_end) {
      __m128i v = _mm_loadu_si128((const __m128i*)(d + p));
      _mm_storeu_si128((__m128i*)o, v);
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
      u32 mask = (u32)_mm_movemask_epi8(hit);
      if (mask) {
        u32 k = (u32)__builtin_ctz(mask);
        p += k;
        o += k;
        break;
      }
      p += 16;
      o += 16;
    }
    if (o > o_end) return 2;
    while (p < n && d[p] >= 0x20 && d[p] < 0x80 && d[p] != '"' && d[p] != '\\') {
      if (o == o_end) return 2;
      *o++ = (char)d[p++];
    }
    if (p >= n) return fail(r);
    u8 c = d[p];
    if (c == '"') break;
    if (c == '\\') {
      if (p + 1 >= n) return fail(r);
      u8 x = d[p + 1];
      switch (x) {
        case '"': case '\\': case '/': *o++ = (char)x; p += 2; break;
        case 'b': *o++ = '\b'; p += 2; break;
        case 'f': *o++ = '\f'; p += 2; break;
        case 'n': *o++ = '\n'; p += 2; break;
        case 'r': *o++ = '\r'; p += 2; break;
        case 't': *o++ = '\t'; p += 2; break;
        case 'u': {
          if (n - p < 6) return fail(r);
          i32 cp = hex4(d + p + 2);
          if (cp < 0) return fail(r);
          p += 6;
          u32 code = (u32)cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate joins a following \u low surrogate (which must itself be well-formed
            // to be taken); alone it becomes U+FFFD.
            i32 lo = (n - p >= 6 && d[p] == '\\' && d[p + 1] == 'u') ? hex4(d + p + 2) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + ((u32)lo - 0xDC00);
              p += 6;
            } else {
              code = 0xFFFD;
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            code = 0xFFFD;
          }
          o += utf8_encode_codepoint(code, o);
          break;
        }
        default: return fail(r);
      }
      continue;
    }
    if (c < 0x20) return fail(r);
    u32 cp;
    u32 l = utf8_decode_at(r->data, n, p, &cp);
    if (cp == 0xFFFFFFFFu) return fail(r);
    memcpy(o, d + p, l);
    o += l;
    p += l;
  }
  if (o > o_end) return 2;
  *out_len = (u32)(o - out);
  r->pos = p + 1;
  return 1;
}

static char* read_string_into(JsonReader* r, Allocator* a) {
  skip_ws(r);
  if (at(r, r->pos) != '"') {
    fail(r);
    return nullptr;
  }
  // Most strings are short: one pass into scratch, then one copy into place.
  char scratch[JSON_STRING_SCRATCH + 16];
  u32 len;
  u32 got = scan_decode_string(r, scratch, JSON_STRING_SCRATCH, &len);
  if (got == 0) return nullptr;
  if (got == 1) {
    char* out = (char*)json_alloc(a, (u64)len + 1, 1, 0);
    if (!out) {
      fail(r);
      return nullptr;
    }
    memcpy(out, scratch, len);
    out[len] = 0;
    return out;
  }
  u32 s, e;
  bool esc;
  if (!scan_string(r, &s, &e, &esc)) return nullptr;
  char* out = (char*)json_alloc(a, (u64)(e - s) + 1, 1, 0);  // every byte up to the NUL is written
  if (!out) {
    fail(r);
    return nullptr;
  }
  u32 n = esc ? decode_string((const u8*)r->data + s, (const u8*)r->data + e, out) : (memcpy(out, r->data + s, e - s), e - s);
  out[n] = 0;
  return out;
}

char* json_read_string(JsonReader* r) { return read_string_into(r, r->alloc); }

// ---- numbers --------------------------------------------------------------------------------------

// Checks the RFC 8259 number at the cursor and moves past it; [*start, *end) is its text and
// *is_int tells whether it has neither fraction nor exponent.
static bool scan_number(JsonReader* r, u32* start, u32* end, bool* is_int) {
  u32 p = r->pos;
  if (at(r, p) == '-') p++;
  u8 c = at(r, p);
  if (c == '0') {
    p++;
  } else if (c >= '1' && c <= '9') {
    while (json_is_digit(at(r, p))) p++;
  } else {
    return fail(r);
  }
  bool integer = true;
  if (at(r, p) == '.') {
    p++;
    if (!json_is_digit(at(r, p))) return fail(r);
    while (json_is_digit(at(r, p))) p++;
    integer = false;
  }
  c = at(r, p);
  if (c == 'e' || c == 'E') {
    p++;
    if (at(r, p) == '+' || at(r, p) == '-') p++;
    if (!json_is_digit(at(r, p))) return fail(r);
    while (json_is_digit(at(r, p))) p++;
    integer = false;
  }
  *start = r->pos;
  *end = p;
  *is_int = integer;
  r->pos = p;
  return true;
}

// The correctly rounded double of a scanned number; magnitudes beyond the double range give
// +-infinity, those below it +-0 (what Python's float() gives).
// Decimals whose digits fit 53 bits with a power of ten up to 22 either way: both are exact
// doubles, so one multiplication or division rounds correctly (Clinger's fast path). Most numbers
// in documents are of this form; the others go the long way.
static bool decimal_fast_path(const char* s, const char* e, f64* out) {
  static const f64 kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const u64 limit = 1ull << 53;
  const char* p = s;
  bool neg = *p == '-';
  if (neg) p++;
  u64 m = 0;
  i32 k = 0;
  for (; p < e && json_is_digit((u8)*p); ++p) {
    u64 d = (u64)(*p - '0');
    if (m > (limit - d) / 10) return false;
    m = m * 10 + d;
  }
  if (p < e && *p == '.') {
    for (++p; p < e && json_is_digit((u8)*p); ++p) {
      u64 d = (u64)(*p - '0');
      if (m > (limit - d) / 10) return false;
      m = m * 10 + d;
      k--;
    }
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) ++p;
    i32 x = 0;
    for (; p < e && json_is_digit((u8)*p); ++p) {
      if (x > 10000) return false;
      x = x * 10 + (*p - '0');
    }
    k += eneg ? -x : x;
  }
  if (p != e) return false;
  f64 v = (f64)m;
  if (m != 0) {
    if (k < -22 || k > 22) return false;
    v = k < 0 ? v / kPow10[-k] : v * kPow10[k];
  }
  *out = neg ? -v : v;
  return true;
}

static f64 number_to_f64(const char* s, const char* e) {
  f64 v = 0;
  if (decimal_fast_path(s, e, &v)) return v;
  std::from_chars_result res = std::from_chars(s, e, v);
  if (res.ec == std::errc()) return v;
  // Out of range: decide overflow or underflow from the decimal magnitude.
  bool neg = *s == '-';
  const char* p = neg ? s + 1 : s;
  i64 mag = 0;
  i64 int_digits = 0;
  bool seen = false;
  while (p < e && json_is_digit((u8)*p)) {
    if (*p != '0' || seen) {
      seen = true;
      int_digits++;
    }
    p++;
  }
  i64 lead_frac_zeros = 0;
  if (p < e && *p == '.') {
    p++;
    while (p < e && json_is_digit((u8)*p)) {
      if (!seen) {
        if (*p == '0') {
          lead_frac_zeros++;
        } else {
          seen = true;
        }
      }
      p++;
    }
  }
  i64 ex = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    while (p < e && json_is_digit((u8)*p)) {
      if (ex < 1000000000) ex = ex * 10 + (*p - '0');
      p++;
    }
    if (eneg) ex = -ex;
  }
  mag = int_digits > 0 ? int_digits - 1 + ex : ex - lead_frac_zeros - 1;
  f64 r = mag > 0 ? INFINITY : 0.0;
  return neg ? -r : r;
}

// A number scanned in one pass: its text, and when it has at most 19 significant digits, the
// digits as an integer and the power of ten that scales them.
struct JsonNumber {
  u32 start, end;
  bool is_int;
  bool exact;  // mantissa and exponent below are the whole value
  bool negative;
  u64 mantissa;
  i32 exponent;
};

static bool scan_number_value(JsonReader* r, JsonNumber* out) {
  const u8* d = (const u8*)r->data;
  u32 n = r->len;
  u32 p = r->pos;
  out->negative = p < n && d[p] == '-';
  if (out->negative) p++;
  u64 m = 0;
  u32 digits = 0;  // significant digits taken into m
  bool overflow = false;
  i32 scale = 0;
  if (p < n && d[p] == '0') {
    p++;
  } else if (p < n && d[p] >= '1' && d[p] <= '9') {
    while (p < n && json_is_digit(d[p])) {
      if (digits < 19) {
        m = m * 10 + (u64)(d[p] - '0');
        digits++;
      } else {
        overflow = true;
      }
      p++;
    }
  } else {
    return fail(r);
  }
  bool integer = true;
  if (p < n && d[p] == '.') {
    p++;
    if (p >= n || !json_is_digit(d[p])) return fail(r);
    while (p < n && json_is_digit(d[p])) {
      if (m == 0 && d[p] == '0') {
        scale--;  // leading zeros of the fraction are not significant
      } else if (digits < 19) {
        m = m * 10 + (u64)(d[p] - '0');
        digits++;
        scale--;
      } else {
        overflow = true;
      }
      p++;
    }
    integer = false;
  }
  i32 ex = 0;
  bool ex_big = false;
  if (p < n && (d[p] == 'e' || d[p] == 'E')) {
    p++;
    bool neg = false;
    if (p < n && (d[p] == '+' || d[p] == '-')) neg = d[p++] == '-';
    if (p >= n || !json_is_digit(d[p])) return fail(r);
    while (p < n && json_is_digit(d[p])) {
      if (ex < 100000) ex = ex * 10 + (d[p] - '0');
      else ex_big = true;
      p++;
    }
    if (neg) ex = -ex;
    integer = false;
  }
  out->start = r->pos;
  out->end = p;
  out->is_int = integer;
  out->exact = !overflow && !ex_big;
  out->mantissa = m;
  out->exponent = scale + ex;
  r->pos = p;
  return true;
}

// The correctly rounded double: exact when the digits and the power of ten are both exactly
// representable (at most 2^53, |power| <= 22: one correctly rounded operation), else the full
// conversion of the text.
static f64 number_value(const JsonReader* r, const JsonNumber* v) {
  static const f64 k_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (v->exact && v->mantissa <= (1ull << 53) && v->exponent >= -22 && v->exponent <= 22) {
    f64 x = (f64)v->mantissa;
    x = v->exponent >= 0 ? x * k_pow10[v->exponent] : x / k_pow10[-v->exponent];
    return v->negative ? -x : x;
  }
  return number_to_f64(r->data + v->start, r->data + v->end);
}

f64 json_read_number(JsonReader* r) {
  skip_ws(r);
  u32 s, e;
  bool is_int;
  if (!scan_number(r, &s, &e, &is_int)) return 0;
  return number_to_f64(r->data + s, r->data + e);
}

// ---- literals and skipping ------------------------------------------------------------------------

static bool match_literal(JsonReader* r, const char* lit, u32 n) {
  if (r->len - r->pos < n || memcmp(r->data + r->pos, lit, n) != 0) return false;
  r->pos += n;
  return true;
}

bool json_read_bool(JsonReader* r) {
  skip_ws(r);
  if (match_literal(r, "true", 4)) return true;
  if (match_literal(r, "false", 5)) return false;
  LOG_ERROR("lib", "Expected boolean value");
  fail(r);
  return false;
}

bool json_read_null(JsonReader* r) {
  skip_ws(r);
  if (match_literal(r, "null", 4)) return true;
  LOG_ERROR("lib", "Expected null value");
  fail(r);
  return false;
}

bool json_skip_value(JsonReader* r) {
  if (r->error) return false;
  skip_ws(r);
  u8 c = at(r, r->pos);
  u32 s, e;
  bool flag;
  switch (c) {
    case '"': return scan_string(r, &s, &e, &flag);
    case '[': {
      if (!enter(r)) return false;
      r->pos++;
      if (match_char(r, ']')) {
        leave(r);
        return true;
      }
      for (;;) {
        if (!json_skip_value(r)) return false;
        if (match_char(r, ',')) continue;
        if (match_char(r, ']')) break;
        return fail(r);
      }
      leave(r);
      return true;
    }
    case '{': {
      if (!enter(r)) return false;
      r->pos++;
      if (match_char(r, '}')) {
        leave(r);
        return true;
      }
      for (;;) {
        skip_ws(r);
        if (at(r, r->pos) != '"' || !scan_string(r, &s, &e, &flag)) return fail(r);
        if (!match_char(r, ':')) return fail(r);
        if (!json_skip_value(r)) return false;
        if (match_char(r, ',')) continue;
        if (match_char(r, '}')) break;
        return fail(r);
      }
      leave(r);
      return true;
    }
    case 't': return match_literal(r, "true", 4) || fail(r);
    case 'f': return match_literal(r, "false", 5) || fail(r);
    case 'n': return match_literal(r, "null", 4) || fail(r);
    default: return scan_number(r, &s, &e, &flag);
  }
}

char* json_read_raw(JsonReader* r, Allocator* alloc) {
  skip_ws(r);
  u32 start = r->pos;
  if (!json_skip_value(r)) return nullptr;
  char* out = (char*)json_alloc(alloc, (u64)(r->pos - start) + 1, 1);
  if (!out) {
    fail(r);
    return nullptr;
  }
  memcpy(out, r->data + start, r->pos - start);
  out[r->pos - start] = 0;
  return out;
}

// Counts the elements of the array at the cursor; *closed tells whether its ']' was reached.
static u32 count_array(JsonReader* r, bool* closed) {
  u32 saved_pos = r->pos, saved_depth = r->depth, saved_error = r->error;
  u32 count = 0;
  *closed = false;
  if (match_char(r, '[') && enter(r)) {
    if (match_char(r, ']')) {
      *closed = true;
    } else {
      for (;;) {
        if (!json_skip_value(r)) break;
        count++;
        if (match_char(r, ',')) continue;
        *closed = match_char(r, ']');
        break;
      }
    }
  }
  r->pos = saved_pos;
  r->depth = saved_depth;
  r->error = saved_error;
  return count;
}

u32 json_array_length(JsonReader* r) {
  bool closed;
  return count_array(r, &closed);
}

bool json_count_array(JsonReader* r, u32* out_count) {
  bool closed;
  u32 n = count_array(r, &closed);
  if (!closed) return false;
  *out_count = n;
  return true;
}

bool json_validate(const char* text, u32 len) {
  JsonReader r;
  json_reader_init_n(&r, text, len, nullptr);
  return json_skip_value(&r) && json_at_end(&r) && !r.error;
}

// ---- reflected parsing ----------------------------------------------------------------------------

static bool json_parse_object(JsonReader* r, const TypeInfo* type, void* instance, Allocator* alloc);

// Exact integer literal: sign and magnitude; false when the magnitude does not fit 64 bits.
static bool parse_int_literal(const char* s, const char* e, bool* neg, u64* mag) {
  *neg = *s == '-';
  if (*neg) s++;
  u64 v = 0;
  for (; s < e; ++s) {
    u64 d = (u64)(*s - '0');
    if (__builtin_mul_overflow(v, (u64)10, &v) || __builtin_add_overflow(v, d, &v)) return false;
  }
  *mag = v;
  return true;
}

// Stores a number in an integer field of `type`; false when it does not fit the field. A scanned
// integer of at most 19 digits comes with its magnitude (known_mag), so it is not read twice.
static bool store_integer(u32 type, const char* s, const char* e, bool is_int, void* dst, const u64* known_mag = nullptr) {
  i64 lo;
  u64 hi;
  switch (type) {
    case FIELD_TYPE_U8: lo = 0; hi = UINT8_MAX; break;
    case FIELD_TYPE_U16: lo = 0; hi = UINT16_MAX; break;
    case FIELD_TYPE_U32: lo = 0; hi = UINT32_MAX; break;
    case FIELD_TYPE_U64: lo = 0; hi = UINT64_MAX; break;
    case FIELD_TYPE_I8: lo = INT8_MIN; hi = INT8_MAX; break;
    case FIELD_TYPE_I16: lo = INT16_MIN; hi = INT16_MAX; break;
    case FIELD_TYPE_I32: lo = INT32_MIN; hi = INT32_MAX; break;
    default: lo = INT64_MIN; hi = INT64_MAX; break;
  }
  bool neg;
  u64 mag;
  if (is_int && known_mag) {
    neg = *s == '-';
    mag = *known_mag;
  } else if (is_int) {
    if (!parse_int_literal(s, e, &neg, &mag)) return false;
  } else {
    // A fraction or exponent: the value converted toward zero must fit.
    f64 d = number_to_f64(s, e);
    if (!isfinite(d)) return false;
    d = trunc(d);
    neg = d < 0;
    f64 m = neg ? -d : d;
    if (m >= 18446744073709551616.0) return false;
    mag = (u64)m;
  }
  if (mag == 0) neg = false;
  u64 bits;
  if (neg) {
    if (lo == 0 || mag > (u64)0 - (u64)lo) return false;
    bits = (u64)0 - mag;
  } else {
    if (mag > hi) return false;
    bits = mag;
  }
  switch (type) {
    case FIELD_TYPE_U8: case FIELD_TYPE_I8: { u8 v = (u8)bits; memcpy(dst, &v, 1); break; }
    case FIELD_TYPE_U16: case FIELD_TYPE_I16: { u16 v = (u16)bits; memcpy(dst, &v, 2); break; }
    case FIELD_TYPE_U32: case FIELD_TYPE_I32: { u32 v = (u32)bits; memcpy(dst, &v, 4); break; }
    default: memcpy(dst, &bits, 8); break;
  }
  return true;
}

// Reads one number into a field of `type` (an integer or float code).
static bool read_number_as(JsonReader* r, u32 type, void* dst) {
  skip_ws(r);
  JsonNumber num;
  if (!scan_number_value(r, &num)) return false;
  const char* a = r->data + num.start;
  const char* b = r->data + num.end;
  bool is_int = num.is_int;
  if (type == FIELD_TYPE_F32) {
    f64 d = number_value(r, &num);
    f32 f = (f32)d;
    if (!isfinite(d) || isinf(f)) return false;  // out of the field's range
    memcpy(dst, &f, 4);
    return true;
  }
  if (type == FIELD_TYPE_F64) {
    f64 d = number_value(r, &num);
    if (!isfinite(d)) return false;
    memcpy(dst, &d, 8);
    return true;
  }
  return store_integer(type, a, b, is_int, dst, is_int && num.exact ? &num.mantissa : nullptr);
}

// '[' then exactly n numbers as f32, then ']'.
static bool read_f32_array(JsonReader* r, u32 n, void* dst) {
  if (!match_char(r, '[') || !enter(r)) return fail(r);
  for (u32 i = 0; i < n; ++i) {
    if (i && !match_char(r, ',')) return fail(r);
    if (!read_number_as(r, FIELD_TYPE_F32, (u8*)dst + i * 4)) return fail(r);
  }
  if (!match_char(r, ']')) return fail(r);
  leave(r);
  return true;
}

// Reads a string into a stack buffer (for keys and enum names); false when malformed. A string
// longer than the buffer is cut and reported through *cut.
static bool read_short_string(JsonReader* r, char* buf, u32 cap, u32* out_len, bool* cut) {
  skip_ws(r);
  if (at(r, r->pos) != '"') return fail(r);
  u32 s, e;
  bool esc;
  if (!scan_string(r, &s, &e, &esc)) return false;
  *cut = false;
  if (e - s >= cap) {
    // Longer than any name it could match; keep a prefix for messages.
    u32 n = cap - 1;
    memcpy(buf, r->data + s, n);
    buf[n] = 0;
    *out_len = n;
    *cut = true;
    return true;
  }
  u32 n = esc ? decode_string((const u8*)r->data + s, (const u8*)r->data + e, buf) : (memcpy(buf, r->data + s, e - s), e - s);
  buf[n] = 0;
  *out_len = n;
  return true;
}

static bool name_equals(const char* name, const char* key, u32 len) {
  for (u32 i = 0; i < len; ++i) {
    if (name[i] == 0 || name[i] != key[i]) return false;
  }
  return name[len] == 0;
}

static bool json_parse_value(JsonReader* r, u32 type, u32 size, const TypeInfo* elem, const EnumInfo* en, void* dst,
                             Allocator* alloc) {
  skip_ws(r);
  switch (type) {
    case FIELD_TYPE_U8: case FIELD_TYPE_U16: case FIELD_TYPE_U32: case FIELD_TYPE_U64:
    case FIELD_TYPE_I8: case FIELD_TYPE_I16: case FIELD_TYPE_I32: case FIELD_TYPE_I64:
    case FIELD_TYPE_F32: case FIELD_TYPE_F64:
      return read_number_as(r, type, dst) || fail(r);
    case FIELD_TYPE_BOOL: {
      u32 v;
      if (match_literal(r, "true", 4)) {
        v = 1;
      } else if (match_literal(r, "false", 5)) {
        v = 0;
      } else {
        return fail(r);
      }
      memcpy(dst, &v, 4);
      return true;
    }
    case FIELD_TYPE_VEC2: return read_f32_array(r, 2, dst);
    case FIELD_TYPE_VEC3: return read_f32_array(r, 3, dst);
    case FIELD_TYPE_VEC4: return read_f32_array(r, 4, dst);
    case FIELD_TYPE_MAT4: return read_f32_array(r, 16, dst);
    case FIELD_TYPE_STRING: {
      char* s = read_string_into(r, alloc);
      if (!s) return fail(r);
      memcpy(dst, &s, sizeof(s));
      return true;
    }
    case FIELD_TYPE_STRUCT:
      if (at(r, r->pos) == '[') {
        // Consecutive f32 values, but only over a struct made of nothing else: floats written over
        // a pointer or an integer field would leave it holding garbage.
        if (elem && elem->field_count > 0) {
          for (u32 i = 0; i < elem->field_count; ++i) {
            if (elem->fields[i].type != FIELD_TYPE_F32) return fail(r);
          }
        }
        return read_f32_array(r, size / 4, dst);
      }
      if (!elem) return fail(r);
      return json_parse_object(r, elem, dst, alloc);
    case FIELD_TYPE_ENUM: {
      if (!en || at(r, r->pos) != '"') return fail(r);
      char name[JSON_KEY_CHARS];
      u32 n;
      bool cut;
      if (!read_short_string(r, name, sizeof(name), &n, &cut)) return false;
      const EnumEntry* hit = nullptr;
      for (u32 i = 0; !cut && i < en->count; ++i) {
        if (name_equals(en->entries[i].name, name, n)) {
          hit = &en->entries[i];
          break;
        }
      }
      if (!hit) {
        LOG_ERROR("lib", "json_parse: unknown enum value '%' for %", name, en->name);
        return fail(r);
      }
      u64 v = (u64)hit->value;
      switch (size) {
        case 1: { u8 b = (u8)v; memcpy(dst, &b, 1); break; }
        case 2: { u16 b = (u16)v; memcpy(dst, &b, 2); break; }
        case 4: { u32 b = (u32)v; memcpy(dst, &b, 4); break; }
        case 8: memcpy(dst, &v, 8); break;
        default: return fail(r);
      }
      return true;
    }
    case FIELD_TYPE_ARRAY:
      LOG_ERROR("lib", "json_parse: FIELD_TYPE_ARRAY requires blob mode");
      return fail(r);
    case FIELD_TYPE_ASSET_REF:
      LOG_ERROR("lib", "json_parse: FIELD_TYPE_ASSET_REF requires blob mode");
      return fail(r);
    default:
      LOG_ERROR("lib", "json_parse: unsupported field type %", type);
      return fail(r);
  }
}

static bool json_parse_fixed_array(JsonReader* r, const FieldInfo* f, void* instance, Allocator* alloc) {
  if (f->array_count == 0) {
    LOG_ERROR("lib", "json_parse: '%' fixed array missing array_count", f->name);
    return fail(r);
  }
  if (!match_char(r, '[') || !enter(r)) return fail(r);
  u8* base = (u8*)instance + f->offset + f->count_prefix;
  u32 esize = f->size / f->array_count;
  u32 code = f->element_field_type;
  if (code == FIELD_TYPE_OPAQUE && f->element_type) {
    code = f->element_type->field_count ? (u32)FIELD_TYPE_STRUCT : reflect_builtin_type_index(f->element_type);
  }
  u32 n = 0;
  if (!match_char(r, ']')) {
    for (;;) {
      u8* dst = base + (u64)n * esize;
      bool ok = code == FIELD_TYPE_STRUCT && f->element_type && at(r, skip_ws(r)) == '{'
                    ? json_parse_object(r, f->element_type, dst, alloc)
                    : json_parse_value(r, code, esize, f->element_type, f->enum_info, dst, alloc);
      if (!ok) return fail(r);
      n++;
      if (match_char(r, ',')) {
        if (n == f->array_count) {
          LOG_ERROR("lib", "json_parse: array '%' overflows capacity %", f->name, f->array_count);
          return fail(r);
        }
        continue;
      }
      if (match_char(r, ']')) break;
      return fail(r);
    }
  }
  leave(r);
  if (f->count_prefix) memcpy((u8*)instance + f->offset, &n, 4);
  return true;
}

static bool json_parse_pointer_field(JsonReader* r, const FieldInfo* f, void* instance, Allocator* alloc) {
  u32 esize = 0;
  if (f->element_type) {
    esize = f->element_type->size;
  } else {
    switch (f->type) {
      case FIELD_TYPE_U8: case FIELD_TYPE_I8: esize = 1; break;
      case FIELD_TYPE_U16: case FIELD_TYPE_I16: esize = 2; break;
      case FIELD_TYPE_U32: case FIELD_TYPE_I32: case FIELD_TYPE_F32: case FIELD_TYPE_BOOL: esize = 4; break;
      case FIELD_TYPE_U64: case FIELD_TYPE_I64: case FIELD_TYPE_F64: case FIELD_TYPE_VEC2: esize = 8; break;
      case FIELD_TYPE_VEC3: esize = 12; break;
      case FIELD_TYPE_VEC4: esize = 16; break;
      case FIELD_TYPE_MAT4: esize = 64; break;
      default: break;
    }
  }
  if (esize == 0) {
    LOG_ERROR("lib", "json_parse: cannot size pointer field '%'", f->name);
    return fail(r);
  }
  void** slot = (void**)((u8*)instance + f->offset);
  u8 c = at(r, skip_ws(r));
  if (c == 'n') {
    if (!match_literal(r, "null", 4)) return fail(r);
    *slot = nullptr;
    return true;
  }
  if (c == '{') {
    if (!f->element_type) {
      LOG_ERROR("lib", "json_parse: pointer field '%' is `{...}` but has no element_type", f->name);
      return fail(r);
    }
    void* one = json_alloc(alloc, esize, 16);
    if (!one) return fail(r);
    *slot = one;
    return json_parse_object(r, f->element_type, one, alloc);
  }
  if (c == '[') {
    u32 count;
    if (!json_count_array(r, &count)) return fail(r);
    if (count == 0) {
      match_char(r, '[');
      match_char(r, ']');
      *slot = nullptr;
      return true;
    }
    u8* items = (u8*)json_alloc(alloc, (u64)count * esize, 16);
    if (!items) return fail(r);
    *slot = items;
    match_char(r, '[');
    if (!enter(r)) return false;
    for (u32 i = 0; i < count; ++i) {
      if (i && !match_char(r, ',')) return fail(r);
      if (!json_parse_value(r, f->type, esize, f->element_type, f->enum_info, items + (u64)i * esize, alloc)) return false;
    }
    if (!match_char(r, ']')) return fail(r);
    leave(r);
    return true;
  }
  LOG_ERROR("lib", "json_parse: pointer field '%' expects array, object, or null", f->name);
  return fail(r);
}

// Reads one key at the cursor: raw bytes from the text when it holds no escape, else decoded into
// buf. A key of JSON_KEY_CHARS bytes or more (raw) matches no field.
static bool read_key(JsonReader* r, char* buf, const char** key, u32* klen, bool* cut) {
  skip_ws(r);
  if (at(r, r->pos) != '"') return fail(r);
  u32 s, e;
  bool esc;
  if (!scan_string(r, &s, &e, &esc)) return false;
  *cut = e - s >= JSON_KEY_CHARS;
  if (*cut) {
    *key = r->data + s;
    *klen = JSON_KEY_CHARS - 1;
  } else if (!esc) {
    *key = r->data + s;
    *klen = e - s;
  } else {
    *klen = decode_string((const u8*)r->data + s, (const u8*)r->data + e, buf);
    buf[*klen] = 0;
    *key = buf;
  }
  return true;
}

// Parses the value of field f (not a union) into the instance.
static bool json_parse_field(JsonReader* r, const FieldInfo* f, void* instance, Allocator* alloc) {
  if (f->type == FIELD_TYPE_FIXED_ARRAY) return json_parse_fixed_array(r, f, instance, alloc);
  if (f->is_pointer && f->type != FIELD_TYPE_STRING) return json_parse_pointer_field(r, f, instance, alloc);
  return json_parse_value(r, f->type, f->size, f->element_type, f->enum_info, (u8*)instance + f->offset, alloc);
}

static bool field_takes_keys(const FieldInfo* f) {
  return f->type != FIELD_TYPE_BLOB_HEADER && f->type != FIELD_TYPE_HANDLE && f->type != FIELD_TYPE_OPAQUE;
}

static bool json_parse_object(JsonReader* r, const TypeInfo* type, void* instance, Allocator* alloc) {
  if (!match_char(r, '{') || !enter(r)) return fail(r);
  if (match_char(r, '}')) {
    leave(r);
    return true;
  }
  // Documents mostly list the fields in declaration order: the field after the last one matched
  // is tried first, then every field in order.
  u32 hint = 0;
  for (;;) {
    char buf[JSON_KEY_CHARS];
    const char* key;
    u32 klen;
    bool cut;
    if (!read_key(r, buf, &key, &klen, &cut)) return fail(r);
    if (!match_char(r, ':')) return fail(r);
    bool matched = false;
    if (!cut && hint < type->field_count) {
      const FieldInfo* f = &type->fields[hint];
      if (field_takes_keys(f) && f->type != FIELD_TYPE_UNION && name_equals(f->name, key, klen)) {
        if (!json_parse_field(r, f, instance, alloc)) return fail(r);
        matched = true;
        hint++;
      }
    }
    for (u32 i = 0; !cut && !matched && i < type->field_count; ++i) {
      const FieldInfo* f = &type->fields[i];
      if (!field_takes_keys(f)) continue;
      u8* dst = (u8*)instance + f->offset;
      if (f->type == FIELD_TYPE_UNION) {
        const UnionInfo* u = f->union_info;
        for (u32 v = 0; u && v < u->count; ++v) {
          const UnionVariant* var = &u->variants[v];
          if (!name_equals(var->name, key, klen)) continue;
          if (var->size > f->size) return fail(r);
          if (!json_parse_value(r, var->type, var->size, var->element_type, nullptr, dst, alloc)) return fail(r);
          matched = true;
          break;
        }
        continue;
      }
      if (!name_equals(f->name, key, klen)) continue;
      if (!json_parse_field(r, f, instance, alloc)) return fail(r);
      matched = true;
      hint = i + 1;
    }
    if (!matched && !json_skip_value(r)) return fail(r);
    if (match_char(r, ',')) continue;
    if (match_char(r, '}')) break;
    return fail(r);
  }
  leave(r);
  return true;
}

void* json_parse_n(const char* text, u32 len, const TypeInfo* type, Allocator* alloc) {
  JsonReader r;
  json_reader_init_n(&r, text, len, alloc);
  void* instance = json_alloc(alloc, type->size, 16);
  bool ok = instance && json_parse_object(&r, type, instance, alloc) && json_at_end(&r) && !r.error;
  if (!ok) {
    LOG_ERROR("lib", "_json_parse: failed to parse %", type->name);
    return nullptr;
  }
  return instance;
}

void* _json_parse(const char* text, const TypeInfo* type, Allocator* alloc) {
  return json_parse_n(text, text ? (u32)strlen(text) : 0, type, alloc);
}
