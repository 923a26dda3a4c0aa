// The % formatter: typed argument records, number writers and the string builder.
#pragma once

#include <type_traits>

#include "lib/base/base_types.h"

struct TypeInfo;
struct Allocator;

enum FmtArgKind : u32 {
  FMT_F64 = 0,
  FMT_I64 = 1,
  FMT_U64 = 2,
  FMT_CHAR = 3,
  FMT_CSTR = 4,
  FMT_HEX = 5,
  FMT_STR = 6,
  FMT_STRUCT = 7,
  FMT_DATETIME = 8,
  FMT_BYTES = 9,
};

// One argument of a pattern; every bare % takes the next one.
struct FmtArg {
  u32 kind;
  u8 precision;  // FMT_F64 only: decimals + 1; 0 = two decimals, trailing zeros dropped
  u8 width;      // FMT_U64 and FMT_HEX: minimum digits, zero-padded; 0 = none
  u64 value;
  const void* data;
  u64 extra;
  const char* pattern;
};

struct FmtArgs {
  const FmtArg* items;
  u8 count;
};

// A local date and time (the OS layer fills it from the local clock).
struct DateTime {
  u32 year;
  u32 month;
  u32 day;
  u32 hour;
  u32 minute;
  u32 second;
};

// A text buffer that grows through `allocator`, or, with a null allocator, truncates inside a
// fixed caller buffer. The byte at data + length is NUL whenever capacity > 0.
struct StringBuilder {
  char* data;
  u64 capacity;   // bytes of data including the room for the NUL
  u64 length;     // characters written
  Allocator* allocator;
};

// Room for one rendered number; the formatter renders each argument into this much stack space.
#define FMT_SCRATCH_SIZE 64
// FMT_HEX pads with at most this many zeros.
#define FMT_HEX_MAX_PADDING 47
// Float writers never print more decimals than this.
#define FMT_MAX_DECIMALS 17

// Argument builders. fmt_arg picks the kind from the C++ type; the named ones give the rest.
static inline FmtArg fmt_i64(i64 v) { FmtArg a{}; a.kind = FMT_I64; a.value = (u64)v; return a; }
static inline FmtArg fmt_u64(u64 v, u8 width = 0) { FmtArg a{}; a.kind = FMT_U64; a.value = v; a.width = width; return a; }
static inline FmtArg fmt_f64(f64 v, u8 decimals_plus_one = 0) {
  FmtArg a{}; a.kind = FMT_F64; a.precision = decimals_plus_one;
  __builtin_memcpy(&a.value, &v, 8); return a;
}
static inline FmtArg fmt_char(char c) { FmtArg a{}; a.kind = FMT_CHAR; a.value = (u8)c; return a; }
static inline FmtArg fmt_cstr(const char* s) { FmtArg a{}; a.kind = FMT_CSTR; a.value = (u64)(uintptr_t)s; return a; }
static inline FmtArg fmt_hex(u64 v, u8 width = 0) { FmtArg a{}; a.kind = FMT_HEX; a.value = v; a.width = width; return a; }
static inline FmtArg fmt_str(String s) { FmtArg a{}; a.kind = FMT_STR; a.value = s.len; a.data = s.value; return a; }
static inline FmtArg fmt_bytes(u64 v) { FmtArg a{}; a.kind = FMT_BYTES; a.value = v; return a; }
// The date-time travels in value/data/extra as three pairs of u32 words.
static inline FmtArg fmt_datetime(const DateTime& dt, const char* pattern) {
  FmtArg a{}; a.kind = FMT_DATETIME; a.pattern = pattern;
  a.value = (u64)dt.year | ((u64)dt.month << 32);
  a.data = (const void*)(uintptr_t)((u64)dt.day | ((u64)dt.hour << 32));
  a.extra = (u64)dt.minute | ((u64)dt.second << 32);
  return a;
}
static inline FmtArg fmt_struct(const TypeInfo* type, const void* value) {
  FmtArg a{}; a.kind = FMT_STRUCT; a.data = type; a.value = (u64)(uintptr_t)value; return a;
}

static inline FmtArg fmt_arg(const FmtArg& a) { return a; }
static inline FmtArg fmt_arg(const char* s) { return fmt_cstr(s); }
static inline FmtArg fmt_arg(char* s) { return fmt_cstr(s); }
static inline FmtArg fmt_arg(String s) { return fmt_str(s); }
static inline FmtArg fmt_arg(char c) { return fmt_char(c); }
static inline FmtArg fmt_arg(bool b) { return fmt_u64(b ? 1 : 0); }
static inline FmtArg fmt_arg(f64 v) { return fmt_f64(v); }
static inline FmtArg fmt_arg(f32 v) { return fmt_f64((f64)v); }
template <typename T>
static inline std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>, FmtArg>
fmt_arg(T v) { return fmt_i64((i64)v); }
template <typename T>
static inline std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, FmtArg>
fmt_arg(T v) { return fmt_u64((u64)v); }
template <typename T>
static inline std::enable_if_t<std::is_enum_v<T>, FmtArg> fmt_arg(T v) { return fmt_i64((i64)v); }

// Builds an FmtArgs over a local array from any argument list: FMT_ARGS(name, a, b, c).
template <typename... A>
struct FmtArgList {
  FmtArg items[sizeof...(A) + 1];
  explicit FmtArgList(const A&... a) : items{fmt_arg(a)...} {}
  FmtArgs args() const { return FmtArgs{items, (u8)sizeof...(A)}; }
};

// ---- Formatting into a buffer --------------------------------------------------------------

// Replaces each bare % of `pattern` with the next argument. Writes at most size-1 characters and
// a NUL; sets *truncated (when given) when output was cut. Returns the characters written.
u64 format_text_ex(char* out, u64 size, const char* pattern, const FmtArgs* args, u32* truncated);
u64 format_text(char* out, u64 size, const char* pattern, const FmtArgs* args);
// Formats into a new zeroed allocation (retrying with doubled sizes until it fits).
void string_format(String* out, Allocator* allocator, const char* pattern, const FmtArgs* args);

// FMT_STRUCT values are written by the reflection module (which sits above this one) through this
// writer; until one is installed a struct argument prints its type name and a blank only.
typedef i32 (*FmtStructWriter)(StringBuilder* sb, const TypeInfo* type, const void* value);
void format_set_struct_writer(FmtStructWriter writer);

// ---- Number writers (NUL-terminate unless said otherwise; return characters written) ----------

u32 format_u64(u64 value, char* out);                               // at most 20 digits
u32 format_u64_padded(char* out, u64 room, u64 value, u32 width);   // zero-padded, at most room chars, no NUL
// Display form: decimals (clamped to 17), trailing zeros dropped unless `fixed`. NaN -> "nan",
// infinities -> "inf"/"-inf"; magnitudes of 9e18 and above in the shortest exponent form ("1.e20").
u32 format_f64(f64 x, char* out, u32 decimals, b32 fixed);
// Exactly `decimals` decimals (clamped to 17) and always the point ("3."), correctly rounded,
// half away from zero. Magnitudes of 2^64 and above use the shortest exponent form; NaN/inf as words.
u32 format_f64_fixed(f64 x, u32 decimals, char* out);
// d.ddd with `significant` digits (1..17), "e", the exponent: 2.5e2, 1.5e-4, 0.e0.
u32 format_f64_exp(f64 x, u32 significant, char* out);
// yyyy MM dd HH mm ss in `pattern` replaced by the fields; writes at most size-1 chars and a NUL.
u64 format_datetime(const DateTime* dt, const char* pattern, char* out, u64 size);
// Reads blanks, a sign, digits, a fraction and an exponent from at most `len` characters;
// correctly rounded; no inf/nan text (reads as 0); overflow gives +-inf.
f64 string_parse_f64(const char* p, u32 len);

// Longest text of format_f64/format_f64_fixed/format_f64_exp, NUL included.
#define FMT_F64_MAX_CHARS 48

// ---- String builder ------------------------------------------------------------------------

void sb_create(StringBuilder* sb, u64 capacity, Allocator* allocator);  // growing; asserts on a null allocator
void sb_init(StringBuilder* sb, char* buffer, u64 capacity);            // fixed over caller memory
void sb_reserve(StringBuilder* sb, u64 needed);                          // growing builders only
i32 sb_append(StringBuilder* sb, const char* bytes, u32 len);           // 0, or -1 when a fixed builder cut
i32 sb_append_cstr(StringBuilder* sb, const char* s);
i32 sb_append_str(StringBuilder* sb, String s);
i32 sb_append_char(StringBuilder* sb, char c);                          // NUL ignored
i32 sb_append_space(StringBuilder* sb);
i32 sb_append_indent(StringBuilder* sb, u32 levels);                    // two blanks per level
i32 sb_append_u32(StringBuilder* sb, u32 value);
i32 sb_append_u64(StringBuilder* sb, u64 value);
i32 sb_append_f64(StringBuilder* sb, f64 x, u32 decimals);              // trimmed decimals, half up
i32 sb_append_f32_roundtrip(StringBuilder* sb, f32 x);                  // shortest text of >= 6 decimals that reads back
i32 sb_append_f64_roundtrip(StringBuilder* sb, f64 x);
i32 sb_appendf(StringBuilder* sb, const char* pattern, const FmtArgs* args);
static inline char* sb_data(const StringBuilder* sb) { return sb->data; }
static inline u64 sb_len(const StringBuilder* sb) { return sb->length; }
static inline String sb_string(const StringBuilder* sb) { return String{sb->data, (u32)sb->length}; }

// ---- Variadic conveniences -----------------------------------------------------------------

template <typename... A>
static inline u64 format_textf(char* out, u64 size, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  return format_text_ex(out, size, pattern, &args, nullptr);
}
template <typename... A>
static inline String string_formatf(Allocator* allocator, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  String s;
  string_format(&s, allocator, pattern, &args);
  return s;
}
template <typename... A>
static inline i32 sb_printf(StringBuilder* sb, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  return sb_appendf(sb, pattern, &args);
}
