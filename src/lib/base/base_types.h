// Core scalar types and small helpers shared by every module.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;
typedef i32 b32;

#define array_count(a) (sizeof(a) / sizeof((a)[0]))

#define KB(n) ((u64)(n) << 10)
#define MB(n) ((u64)(n) << 20)
#define GB(n) ((u64)(n) << 30)

#define QX_UNUSED(x) ((void)(x))

#if defined(__GNUC__) || defined(__clang__)
#define QX_LIKELY(x) __builtin_expect(!!(x), 1)
#define QX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define QX_TRAP() __builtin_trap()
#else
#define QX_LIKELY(x) (x)
#define QX_UNLIKELY(x) (x)
#define QX_TRAP() abort()
#endif

// The trap that follows every failed assertion: the SIGTRAP it raises reaches the crash capture.
#if defined(__x86_64__)
#define QX_BREAKPOINT() __asm__ volatile("int3")
#else
#define QX_BREAKPOINT() __builtin_trap()
#endif

static inline bool is_power_of_two(u64 x) { return x != 0 && (x & (x - 1)) == 0; }
static inline u64 align_up_pow2(u64 x, u64 align) { return (x + align - 1) & ~(align - 1); }
static inline u64 align_down_pow2(u64 x, u64 align) { return x & ~(align - 1); }
static inline u64 qx_min_u64(u64 a, u64 b) { return a < b ? a : b; }
static inline u64 qx_max_u64(u64 a, u64 b) { return a > b ? a : b; }

// A counted UTF-8 string: a view of `len` bytes, not necessarily NUL-terminated. 16 bytes.
struct String {
  const char* value;
  u32 len;
};

static inline String string_make(const char* value, u32 len) { return String{value, len}; }
