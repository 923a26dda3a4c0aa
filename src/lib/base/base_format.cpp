// The % formatter, the number writers and reader, and the string builder.
#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

#include <charconv>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---- Small helpers -------------------------------------------------------------------------

static const u64 POW10_U64[20] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
    1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
    100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
    1000000000000000000ull, 10000000000000000000ull};

// The exact doubles 10^0 .. 10^22.
static const f64 POW10_F64[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 2^64 as a double: the first magnitude whose integer part no longer fits a u64.
static const f64 TWO_POW_64 = 18446744073709551616.0;

static const char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static inline u32 copy_word(char* out, const char* word) {
  u32 n = (u32)strlen(word);
  memcpy(out, word, n + 1);
  return n;
}

// Writes "nan", "inf" or "-inf" for a non-finite x; returns 0 for a finite one.
static u32 write_non_finite(f64 x, char* out) {
  if (isnan(x)) return copy_word(out, "nan");
  if (isinf(x)) return copy_word(out, x < 0 ? "-inf" : "inf");
  return 0;
}

// Digits of v at the end of a 20-byte area; returns the first digit's index.
static inline u32 u64_digits_backwards(u64 v, char* end20) {
  char* p = end20 + 20;
  while (v >= 100) {
    u32 r = (u32)(v % 100);
    v /= 100;
    p -= 2;
    memcpy(p, DIGIT_PAIRS + r * 2, 2);
  }
  if (v >= 10) {
    p -= 2;
    memcpy(p, DIGIT_PAIRS + v * 2, 2);
  } else {
    *--p = (char)('0' + v);
  }
  return (u32)(p - end20);
}

u32 format_u64(u64 value, char* out) {
  char tmp[20];
  u32 start = u64_digits_backwards(value, tmp);
  u32 n = 20 - start;
  memcpy(out, tmp + start, n);
  out[n] = 0;
  return n;
}

u32 format_u64_padded(char* out, u64 room, u64 value, u32 width) {
  char tmp[20];
  u32 start = u64_digits_backwards(value, tmp);
  u32 digits = 20 - start;
  u64 n = 0;
  for (u32 z = digits; z < width && n < room; z++) out[n++] = '0';
  for (u32 i = 0; i < digits && n < room; i++) out[n++] = tmp[start + i];
  return (u32)n;
}

static u32 format_i64(i64 v, char* out) {
  if (v < 0) {
    out[0] = '-';
    return 1 + format_u64(0ull - (u64)v, out + 1);
  }
  return format_u64((u64)v, out);
}

static u32 format_hex(u64 v, u32 width, char* out) {
  static const char HEX[] = "0123456789abcdef";
  char tmp[16];
  u32 digits = 0;
  do {
    tmp[15 - digits++] = HEX[v & 15];
    v >>= 4;
  } while (v);
  u32 n = 0;
  if (width > digits) {
    u32 pad = width - digits;
    if (pad > FMT_HEX_MAX_PADDING) pad = FMT_HEX_MAX_PADDING;
    memset(out, '0', pad);
    n = pad;
  }
  memcpy(out + n, tmp + 16 - digits, digits);
  n += digits;
  out[n] = 0;
  return n;
}

// ---- Exact decimal conversion --------------------------------------------------------------
//
// The fixed and exponent writers print the correctly rounded decimal of the double's exact binary
// value. An exact tie (the value lies exactly halfway between two outputs) rounds away from zero,
// the "+ 0.5" rounding the rest of the formatter uses.

// True when |x| * 10^place has a fractional part of exactly one half (x finite, non-zero).
static bool is_exact_tie(f64 x, i32 place) {
  int e2;
  f64 f = frexp(fabs(x), &e2);
  u64 m = (u64)ldexp(f, 53);  // exact: f has at most 53 significant bits
  i32 e = e2 - 53;
  while ((m & 1) == 0) {
    m >>= 1;
    e++;
  }
  // |x| = m * 2^e with m odd: |x| * 10^place has a half fraction iff e == -place - 1 and,
  // for negative places, 5^-place divides m.
  if (e != -place - 1) return false;
  if (place >= 0) return true;
  u64 p5 = 1;
  for (i32 i = 0; i < -place; i++) {
    if (p5 > m / 5) return false;
    p5 *= 5;
  }
  return m % p5 == 0;
}

// Adds one unit in the last digit of the digit run [first, last) (points skipped); returns true
// when the carry ran out of the first digit (the caller prepends or renormalises).
static bool increment_digits(char* first, char* last) {
  for (char* p = last; p > first;) {
    --p;
    if (*p == '.') continue;
    if (*p == '9') {
      *p = '0';
    } else {
      (*p)++;
      return false;
    }
  }
  return true;
}

// Shortest round-trip exponent form in the writers' style: a point after the first digit, no "+",
// no exponent padding: 1.e20, 1.5e-7, 1.7976931348623157e308. x finite. Returns the length.
static u32 write_exp_shortest(f64 x, char* out) {
  char tmp[40];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), x, std::chars_format::scientific);
  char* e = (char*)memchr(tmp, 'e', (size_t)(r.ptr - tmp));
  u32 n = 0;
  const char* p = tmp;
  if (*p == '-') out[n++] = *p++;
  out[n++] = *p++;  // first digit
  out[n++] = '.';
  if (*p == '.') p++;
  while (p < e) out[n++] = *p++;
  out[n++] = 'e';
  p = e + 1;
  if (*p == '-') out[n++] = *p;
  p++;
  while (*p == '0' && p + 1 < r.ptr) p++;
  while (p < r.ptr) out[n++] = *p++;
  out[n] = 0;
  return n;
}

u32 format_f64_fixed(f64 x, u32 decimals, char* out) {
  if (!isfinite(x)) return write_non_finite(x, out);
  u32 d = decimals > FMT_MAX_DECIMALS ? FMT_MAX_DECIMALS : decimals;
  if (fabs(x) >= TWO_POW_64) return write_exp_shortest(x, out);
  char* s = out;
  if (signbit(x)) *s++ = '-';
  f64 ax = fabs(x);
  char* end;
  if (ax != 0 && is_exact_tie(ax, (i32)d)) {
    // The exact value has d + 1 decimals ending in 5: drop the 5 and round the rest up.
    end = std::to_chars(s, s + 40, ax, std::chars_format::fixed, (int)d + 1).ptr - 1;
    if (d == 0) end--;  // "2.5" -> "2"; the point is written below
    if (increment_digits(s, end)) {
      memmove(s + 1, s, (size_t)(end - s));
      *s = '1';
      end++;
    }
  } else {
    end = std::to_chars(s, s + 40, ax, std::chars_format::fixed, (int)d).ptr;
  }
  if (d == 0) *end++ = '.';
  *end = 0;
  return (u32)(end - out);
}

u32 format_f64_exp(f64 x, u32 significant, char* out) {
  if (!isfinite(x)) return write_non_finite(x, out);
  u32 s = significant < 1 ? 1 : significant > 17 ? 17 : significant;
  char* w = out;
  if (signbit(x)) *w++ = '-';
  f64 ax = fabs(x);
  // Mantissa digits (with the point after the first) and the decimal exponent.
  char m[48];
  u32 mlen;
  i32 exp10 = 0;
  if (ax == 0) {
    m[0] = '0';
    m[1] = '.';
    memset(m + 2, '0', s - 1);
    mlen = s + 1;
  } else {
    char tmp[48];
    auto r = std::to_chars(tmp, tmp + sizeof(tmp), ax, std::chars_format::scientific, (int)s);
    const char* e = (const char*)memchr(tmp, 'e', (size_t)(r.ptr - tmp));
    std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
    bool tie = is_exact_tie(ax, (i32)s - 1 - exp10);
    if (tie) {
      // tmp holds the exact s + 1 digits ending in 5: drop the 5 and round up.
      mlen = (u32)(e - tmp) - 1;
      memcpy(m, tmp, mlen);
      if (mlen == 2) mlen = 1;  // "d." of a one-digit mantissa: keep "d"
      if (increment_digits(m, m + mlen)) {
        m[0] = '1';  // 9.99 -> 10.0: renormalise to 1.00 and raise the exponent
        exp10++;
      }
    } else {
      r = std::to_chars(tmp, tmp + sizeof(tmp), ax, std::chars_format::scientific, (int)s - 1);
      e = (const char*)memchr(tmp, 'e', (size_t)(r.ptr - tmp));
      std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
      mlen = (u32)(e - tmp);
      memcpy(m, tmp, mlen);
    }
    if (mlen == 1) m[mlen++] = '.';
  }
  memcpy(w, m, mlen);
  w += mlen;
  *w++ = 'e';
  if (exp10 < 0) {
    *w++ = '-';
    exp10 = -exp10;
  }
  w += format_u64((u64)exp10, w);
  *w = 0;
  return (u32)(w - out);
}

u32 format_f64(f64 x, char* out, u32 decimals, b32 fixed) {
  if (!isfinite(x)) return write_non_finite(x, out);
  u32 n = 0;
  if (x < 0) {
    out[n++] = '-';
    x = -x;
  }
  u32 d = decimals > FMT_MAX_DECIMALS ? FMT_MAX_DECIMALS : decimals;
  if (x == floor(x) && x <= 9007199254740992.0 && (!fixed || d == 0)) {
    n += format_u64((u64)x, out + n);
    return n;
  }
  if (!(x < 9e18)) {
    // The integer part does not fit the scaled integer below: shortest exponent form.
    return n + write_exp_shortest(x, out + n);
  }
  u32 k = 0;
  while (k < d && POW10_F64[k + 1] * x < 9e18) k++;
  u64 c = (u64)(x * POW10_F64[k] + 0.5);  // < 9e18 + 1 by the choice of k
  n += format_u64(c / POW10_U64[k], out + n);
  u64 frac = c % POW10_U64[k];
  if (k > 0 && (frac != 0 || fixed)) {
    char digits[20];
    u32 nd = k;
    for (u32 i = k; i > 0; i--) {
      digits[i - 1] = (char)('0' + frac % 10);
      frac /= 10;
    }
    if (!fixed)
      while (nd > 0 && digits[nd - 1] == '0') nd--;
    out[n++] = '.';
    memcpy(out + n, digits, nd);
    n += nd;
    if (fixed)
      for (u32 i = k; i < d; i++) out[n++] = '0';
  } else if (k == 0 && fixed && d > 0) {
    out[n++] = '.';
    for (u32 i = 0; i < d; i++) out[n++] = '0';
  }
  out[n] = 0;
  return n;
}

// ---- Number reader -------------------------------------------------------------------------

static inline bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

f64 string_parse_f64(const char* p, u32 len) {
  if (!p) return 0;
  const char* end = p + len;
  while (p < end && is_blank(*p)) p++;
  if (p == end) return 0;
  f64 sign = 1;
  if (*p == '-') {
    sign = -1;
    p++;
  } else if (*p == '+') {
    p++;
  }
  // Only decimal text: no inf, nan or hexadecimal forms (they read as 0).
  if (p == end || !(is_digit(*p) || (*p == '.' && p + 1 < end && is_digit(p[1])))) return 0 * sign;
  f64 v = 0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find which side from the decimal order of magnitude.
    const char* q = p;
    i64 order = 0;
    bool seen = false;
    for (; q < r.ptr && is_digit(*q); q++)
      if (seen || *q != '0') {
        seen = true;
        order++;
      }
    if (q < r.ptr && *q == '.')
      for (q++; q < r.ptr && is_digit(*q); q++) {
        if (*q != '0') {
          seen = true;
          break;
        }
        if (!seen) order--;
      }
    while (q < r.ptr && *q != 'e' && *q != 'E') q++;
    i64 ex = 0;
    if (q < r.ptr) {
      q++;
      bool neg = q < r.ptr && *q == '-';
      if (q < r.ptr && (*q == '-' || *q == '+')) q++;
      for (; q < r.ptr && is_digit(*q); q++)
        if (ex < 100000) ex = ex * 10 + (*q - '0');
      if (neg) ex = -ex;
    }
    v = (order + ex > 0) ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    v = 0;
  }
  return sign * v;
}

// ---- Date and time -------------------------------------------------------------------------

u64 format_datetime(const DateTime* dt, const char* pattern, char* out, u64 size) {
  if (!pattern || !out || size == 0) return 0;
  u64 n = 0, room = size - 1;
  const char* p = pattern;
  while (*p && n < room) {
    u32 value = 0, width = 0, adv = 1;
    if (p[0] == 'y' && p[1] == 'y' && p[2] == 'y' && p[3] == 'y') {
      value = dt->year, width = 4, adv = 4;
    } else if (p[1] == p[0] && (p[0] == 'M' || p[0] == 'd' || p[0] == 'H' || p[0] == 'm' || p[0] == 's')) {
      adv = 2, width = 2;
      value = p[0] == 'M' ? dt->month : p[0] == 'd' ? dt->day : p[0] == 'H' ? dt->hour : p[0] == 'm' ? dt->minute : dt->second;
    }
    if (width) {
      n += format_u64_padded(out + n, room - n, value, width);
    } else {
      out[n++] = *p;
    }
    p += adv;
  }
  out[n] = 0;
  return n;
}

// ---- The formatter -------------------------------------------------------------------------

static FmtStructWriter fmt_struct_writer_fn;

void format_set_struct_writer(FmtStructWriter writer) { fmt_struct_writer_fn = writer; }

static u32 format_bytes(u64 v, char* out) {
  u32 n;
  const char* unit;
  if (v < 1024ull) {
    n = format_f64((f64)v, out, 2, 0), unit = " B";
  } else if (v < 1048576ull) {
    n = format_f64((f64)v / 1024.0, out, 2, 0), unit = " KB";
  } else if (v < 1073741824ull) {
    n = format_f64((f64)v / 1048576.0, out, 2, 0), unit = " MB";
  } else {
    n = format_f64((f64)v / 1073741824.0, out, 2, 0), unit = " GB";
  }
  return n + copy_word(out + n, unit);
}

u64 format_text_ex(char* out, u64 size, const char* pattern, const FmtArgs* args, u32* truncated) {
  if (truncated) *truncated = 0;
  if (!out || size == 0 || !pattern) return 0;
  const u64 room = size - 1;
  u64 n = 0;
  u32 i = 0;
  const u32 count = args ? args->count : 0;
  bool cut = false;
  const char* p = pattern;
  char scratch[FMT_SCRATCH_SIZE];
  while (*p && n < room) {
    char ch = *p++;
    if (ch != '%' || i >= count) {
      out[n++] = ch;
      continue;
    }
    const FmtArg* a = &args->items[i++];
    const char* text = scratch;
    u64 len = 0;
    switch (a->kind) {
      case FMT_F64: {
        f64 x;
        memcpy(&x, &a->value, 8);
        len = a->precision ? format_f64(x, scratch, a->precision - 1u, 1) : format_f64(x, scratch, 2, 0);
        break;
      }
      case FMT_I64: len = format_i64((i64)a->value, scratch); break;
      case FMT_U64:
        len = a->width ? format_u64_padded(scratch, sizeof(scratch), a->value, a->width) : format_u64(a->value, scratch);
        break;
      case FMT_CHAR: scratch[0] = (char)(u8)a->value, len = 1; break;
      case FMT_CSTR: {
        const char* s = (const char*)(uintptr_t)a->value;
        if (!s) s = "(null)";
        // Copy straight from the caller's text, bounded by the room left.
        while (n < room && *s) out[n++] = *s++;
        if (*s) cut = true;
        continue;
      }
      case FMT_HEX: len = format_hex(a->value, a->width, scratch); break;
      case FMT_STR:
        if (a->data) {
          text = (const char*)a->data, len = (u32)a->value;
        } else {
          text = "(null)", len = 6;
        }
        break;
      case FMT_STRUCT: {
        StringBuilder sb;
        u64 left = room - n;
        sb_init(&sb, out + n, left + 1);
        const char* type_name = a->data ? *(const char* const*)a->data : nullptr;
        sb_append_cstr(&sb, type_name ? type_name : "(null)");
        sb_append_space(&sb);
        if (fmt_struct_writer_fn && a->data) fmt_struct_writer_fn(&sb, (const TypeInfo*)a->data, (const void*)(uintptr_t)a->value);
        u64 w = sb.length;
        if (w >= left) w = left, cut = true;
        n += w;
        continue;
      }
      case FMT_DATETIME: {
        DateTime dt;
        dt.year = (u32)a->value, dt.month = (u32)(a->value >> 32);
        u64 mid = (u64)(uintptr_t)a->data;
        dt.day = (u32)mid, dt.hour = (u32)(mid >> 32);
        dt.minute = (u32)a->extra, dt.second = (u32)(a->extra >> 32);
        u64 left = room - n;
        u64 w = format_datetime(&dt, a->pattern, out + n, left + 1);
        if (w >= left) w = left, cut = true;
        n += w;
        continue;
      }
      case FMT_BYTES: len = format_bytes(a->value, scratch); break;
      default: continue;  // unknown kinds use up their argument and write nothing
    }
    u64 take = len;
    if (take > room - n) take = room - n, cut = true;
    memcpy(out + n, text, take);
    n += take;
  }
  if (*p) cut = true;
  out[n] = 0;
  if (truncated && cut) *truncated = 1;
  return n;
}

u64 format_text(char* out, u64 size, const char* pattern, const FmtArgs* args) {
  return format_text_ex(out, size, pattern, args, nullptr);
}

void string_format(String* out, Allocator* allocator, const char* pattern, const FmtArgs* args) {
  u64 size = 2 * (u64)strlen(pattern ? pattern : "") + 256;
  for (;;) {
    char* buf = (char*)allocator->alloc(allocator->ctx, size, 16, 1);
    u32 cut = 0;
    u64 n = format_text_ex(buf, size, pattern, args, &cut);
    if (!cut) {
      *out = String{buf, (u32)n};
      return;
    }
    size *= 2;  // the too small buffer is left to the allocator (arenas rewind it later)
  }
}

// ---- String builder ------------------------------------------------------------------------

void sb_create(StringBuilder* sb, u64 capacity, Allocator* allocator) {
  QX_ASSERTF(allocator, "sb_create needs an allocator; for a fixed caller-owned buffer use sb_init(&sb, buf, cap) instead");
  sb->data = nullptr;
  sb->capacity = 0;
  sb->length = 0;
  sb->allocator = allocator;
  if (capacity > 0) {
    sb->data = (char*)allocator->alloc(allocator->ctx, capacity, 16, 1);
    sb->capacity = capacity;
  }
}

void sb_init(StringBuilder* sb, char* buffer, u64 capacity) {
  sb->data = buffer;
  sb->capacity = capacity;
  sb->length = 0;
  sb->allocator = nullptr;
  if (capacity > 0) buffer[0] = 0;
}

void sb_reserve(StringBuilder* sb, u64 needed) {
  QX_ASSERTF(sb->allocator, "sb_reserve on a fixed builder");
  if (sb->capacity >= needed) return;
  u64 cap = sb->capacity ? sb->capacity * 2 : 64;
  while (cap < needed) cap *= 2;
  sb->data = (char*)sb->allocator->realloc(sb->allocator->ctx, sb->data, cap, 1);
  sb->capacity = cap;
}

i32 sb_append(StringBuilder* sb, const char* bytes, u32 len) {
  if (!bytes) return 0;
  if (sb->length + len + 1 > sb->capacity) {
    if (!sb->allocator) {
      if (sb->capacity == 0) return -1;
      u64 fit = sb->capacity - sb->length - 1;
      if (fit) memcpy(sb->data + sb->length, bytes, fit);
      sb->length = sb->capacity - 1;
      sb->data[sb->length] = 0;
      return -1;
    }
    sb_reserve(sb, sb->length + len + 1);
  }
  memcpy(sb->data + sb->length, bytes, len);
  sb->length += len;
  sb->data[sb->length] = 0;
  return 0;
}

i32 sb_append_cstr(StringBuilder* sb, const char* s) { return sb_append(sb, s, (u32)strlen(s)); }

i32 sb_append_str(StringBuilder* sb, String s) { return sb_append(sb, s.value, s.len); }

i32 sb_append_char(StringBuilder* sb, char c) {
  if (c == 0) return 0;
  if (!sb->allocator && sb->length + 2 > sb->capacity) return -1;
  return sb_append(sb, &c, 1);
}

i32 sb_append_space(StringBuilder* sb) { return sb_append_char(sb, ' '); }

i32 sb_append_indent(StringBuilder* sb, u32 levels) {
  i32 r = 0;
  for (u32 i = 0; i < levels; i++) {
    if (sb_append(sb, "  ", 2) < 0) r = -1;
  }
  return r;
}

i32 sb_append_u64(StringBuilder* sb, u64 value) {
  if (sb->allocator || sb->length + 21 <= sb->capacity) {
    if (sb->allocator && sb->length + 21 > sb->capacity) sb_reserve(sb, sb->length + 21);
    sb->length += format_u64(value, sb->data + sb->length);
    return 0;
  }
  // Not enough room for the widest number: render aside and let sb_append truncate.
  char digits[24];
  u32 n = format_u64(value, digits);
  return sb_append(sb, digits, n);
}

i32 sb_append_u32(StringBuilder* sb, u32 value) { return sb_append_u64(sb, value); }

i32 sb_append_f64(StringBuilder* sb, f64 x, u32 decimals) {
  if (!isfinite(x)) {
    char w[8];
    u32 n = write_non_finite(x, w);
    return sb_append(sb, w, n);
  }
  i32 r = 0;
  if (!(x >= 0)) {
    if (sb_append_char(sb, '-') < 0) r = -1;
    x = -x;
  }
  u32 d = decimals > FMT_MAX_DECIMALS ? FMT_MAX_DECIMALS : decimals;
  f64 scaled = x * POW10_F64[d] + 0.5;
  if (!(scaled < TWO_POW_64)) {
    // The scaled value does not fit 64 bits: the shortest exponent form instead.
    char w[FMT_F64_MAX_CHARS];
    u32 n = write_exp_shortest(x, w);
    return sb_append(sb, w, n) < 0 ? -1 : r;
  }
  u64 c = (u64)scaled;
  char w[48];
  u32 n = format_u64(c / POW10_U64[d], w);
  u64 frac = c % POW10_U64[d];
  if (d > 0 && frac != 0) {
    w[n++] = '.';
    for (u32 i = d; i > 0; i--) {
      w[n + i - 1] = (char)('0' + frac % 10);
      frac /= 10;
    }
    n += d;
    while (w[n - 1] == '0') n--;
  }
  return sb_append(sb, w, n) < 0 ? -1 : r;
}

// First character after blanks and one optional sign is a digit or a point.
static bool looks_numeric(const char* t) {
  while (is_blank(*t)) t++;
  if (*t == '-' || *t == '+') t++;
  return is_digit(*t) || *t == '.';
}

// Reads a writer's text straight to the nearest float: going through a double first would round
// twice and could accept a text that a float reader takes to a neighbour.
static f32 parse_f32(const char* text, u32 n) {
  const char* p = text;
  const char* end = text + n;
  bool neg = p < end && *p == '-';
  if (neg) p++;
  f32 v = 0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) v = (f32)string_parse_f64(p, (u32)(end - p));
  return neg ? -v : v;
}

i32 sb_append_f32_roundtrip(StringBuilder* sb, f32 x) {
  char text[FMT_F64_MAX_CHARS];
  u32 n = 0;
  if (!isfinite(x)) {
    n = write_non_finite(x, text);
    return sb_append(sb, text, n);
  }
  f64 ax = fabs((f64)x);
  u32 want;
  memcpy(&want, &x, 4);
  // Fixed forms while the scaled value fits 64 bits, then exponent forms.
  for (u32 d = 6; d <= 9 && POW10_F64[d] * ax < 1.8e19; d++) {
    n = format_f64_fixed(x, d, text);
    f32 back = parse_f32(text, n);
    u32 got;
    memcpy(&got, &back, 4);
    if (looks_numeric(text) && got == want) return sb_append(sb, text, n);
  }
  for (u32 s = 1; s <= 17; s++) {
    n = format_f64_exp(x, s, text);
    f32 back = parse_f32(text, n);
    u32 got;
    memcpy(&got, &back, 4);
    if (looks_numeric(text) && got == want) break;
  }
  return sb_append(sb, text, n);
}

i32 sb_append_f64_roundtrip(StringBuilder* sb, f64 x) {
  char text[FMT_F64_MAX_CHARS];
  u32 n = 0;
  if (!isfinite(x)) {
    n = write_non_finite(x, text);
    return sb_append(sb, text, n);
  }
  f64 ax = fabs(x);
  u64 want;
  memcpy(&want, &x, 8);
  for (u32 d = 6; d <= 17 && POW10_F64[d] * ax < 1.8e19; d++) {
    n = format_f64_fixed(x, d, text);
    f64 back = string_parse_f64(text, n);
    u64 got;
    memcpy(&got, &back, 8);
    if (looks_numeric(text) && got == want) return sb_append(sb, text, n);
  }
  for (u32 s = 1; s <= 17; s++) {
    n = format_f64_exp(x, s, text);
    f64 back = string_parse_f64(text, n);
    u64 got;
    memcpy(&got, &back, 8);
    if (looks_numeric(text) && got == want) break;
  }
  return sb_append(sb, text, n);
}

// Length estimate of a formatted text (sb_appendf sizes its buffer once from it).
static u64 appendf_estimate(const char* pattern, const FmtArgs* args) {
  u64 est = strlen(pattern) + 64;
  u32 count = args ? args->count : 0;
  for (u32 i = 0; i < count; i++) {
    const FmtArg* a = &args->items[i];
    switch (a->kind) {
      case FMT_CSTR: est += a->value ? strlen((const char*)(uintptr_t)a->value) : 32; break;
      case FMT_STR: est += (u32)a->value; break;
      case FMT_STRUCT: est += 1024; break;
      default: est += 32; break;
    }
  }
  return est;
}

i32 sb_appendf(StringBuilder* sb, const char* pattern, const FmtArgs* args) {
  if (!pattern) return 0;
  u64 est = appendf_estimate(pattern, args);
  if (sb->allocator) {
    sb_reserve(sb, sb->length + est + 1);
    sb->length += format_text_ex(sb->data + sb->length, sb->capacity - sb->length, pattern, args, nullptr);
    return 0;
  }
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  char* tmp = (char*)arena_alloc(arena, est, 16, 1);
  u64 n = format_text_ex(tmp, est, pattern, args, nullptr);
  i32 r = sb_append(sb, tmp, (u32)n);
  temp_scope_end(&scope);
  return r;
}
