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
