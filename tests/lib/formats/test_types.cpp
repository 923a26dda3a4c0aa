// Reflected type table: hashing, registration and lookup, numbers, clamping, range text, printing.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "formats_test_util.h"
#include "lib/base/base_format.h"

namespace {

// Exercises the reflection tables that the other formats rely on: name hashes, the type registry,
// number conversion, clamping and text output. Small local types with hand-built field tables
// serve as input, and expected strings pin the exact printed form. The registry is shared state
// with a fixed order of calls: reset, register, finalize, then look up. Tests that need it go
// through register_test_tables, which starts from a reset so they do not depend on each other's
// order.
enum Mode : i32 { MODE_OFF = 0, MODE_ON = 1, MODE_AUTO = 7 };
// The jump from 1 to 7 means a name must be found by comparing values; the entry for 7 sits at
// index 2. The count in k_mode_enum must match this list.
const EnumEntry k_mode_entries[] = {{"MODE_OFF", 0}, {"MODE_ON", 1}, {"MODE_AUTO", 7}};
const EnumInfo k_mode_enum = {"Mode", 3, k_mode_entries};

struct Inner {
  i32 a;
  f32 b;
};
const FieldInfo k_inner_fields[] = {
    REFLECT_FIELD(Inner, a, FIELD_TYPE_I32),
    REFLECT_FIELD(Inner, b, FIELD_TYPE_F32),
};
// Lookups use the reflected name "TestInner", not the C++ name Inner.
const TypeInfo k_inner_type = reflect_type("TestInner", sizeof(Inner), alignof(Inner), k_inner_fields, 2);

struct Printed {
  u8 small;
  i16 neg;
  u64 big;
  f32 ratio;
  f64 wide;
  b32 on;
  f32 pos[3];
  const char* label;
  const char* none;
  Inner inner;
  // Same C++ type as `inner`, but its table entry has no type info, so the printer can show only
  // `{...}`.
  Inner opaque_inner;
  i32 mode;
  i32 unnamed_mode;
  u64 handle;
};
// Works on a copy of the entry and stores just the address of the enum table, which must therefore
// outlive the field table.
FieldInfo enum_field(FieldInfo f, const EnumInfo* e) { f.enum_info = e; return f; }
// The struct member holds the address of the characters, not the characters themselves, so the
// printer has to follow it and handle null.
FieldInfo pointer_field(FieldInfo f) { f.is_pointer = 1; return f; }
const FieldInfo k_printed_fields[] = {
    REFLECT_FIELD(Printed, small, FIELD_TYPE_U8),
    REFLECT_FIELD(Printed, neg, FIELD_TYPE_I16),
    REFLECT_FIELD(Printed, big, FIELD_TYPE_U64),
    REFLECT_FIELD(Printed, ratio, FIELD_TYPE_F32),
    REFLECT_FIELD(Printed, wide, FIELD_TYPE_F64),
    REFLECT_FIELD(Printed, on, FIELD_TYPE_BOOL),
    REFLECT_FIELD(Printed, pos, FIELD_TYPE_VEC3),
    pointer_field(REFLECT_FIELD(Printed, label, FIELD_TYPE_STRING)),
    pointer_field(REFLECT_FIELD(Printed, none, FIELD_TYPE_STRING)),
    REFLECT_FIELD_T(Printed, inner, FIELD_TYPE_STRUCT, &k_inner_type),
    REFLECT_FIELD(Printed, opaque_inner, FIELD_TYPE_STRUCT),
    enum_field(REFLECT_FIELD(Printed, mode, FIELD_TYPE_ENUM), &k_mode_enum),
    enum_field(REFLECT_FIELD(Printed, unnamed_mode, FIELD_TYPE_ENUM), &k_mode_enum),
    REFLECT_FIELD(Printed, handle, FIELD_TYPE_HANDLE),
};
const TypeInfo k_printed_type = reflect_type("TestPrinted", sizeof(Printed), alignof(Printed), k_printed_fields,
                                             (u32)array_count(k_printed_fields), 0, "label: pointer (8 bytes on 64-bit, 4 on wasm32)");
// A type with a size but no fields, for the printer's empty case.
const TypeInfo k_empty_type = reflect_type("TestEmpty", 4, 4, nullptr, 0);

const TypeInfo* const k_test_table[] = {&k_inner_type, &k_printed_type, &k_empty_type};

// Leaves the registry open on purpose: callers can still add tables, and must call
// type_table_finalize before any lookup can succeed.
void register_test_tables() {
  type_table_reset();
  u32 n;
  const TypeInfo* const* builtins = reflect_builtin_types(&n);
  type_table_register(builtins, n);
  type_table_register(k_test_table, (u32)array_count(k_test_table));
}

std::string print_struct(const void* v, const TypeInfo* t) {
  char buf[1024];
  StringBuilder sb;
  sb_init(&sb, buf, sizeof(buf));
  sb_append_struct(&sb, v, t);
  // The builder writes into the local buffer, so the text is copied out before the function
  // returns.
  return std::string(sb_data(&sb), sb_len(&sb));
}

}  // namespace

TEST(FormatsTypes, HashesAreFnv1a) {
  EXPECT_EQ(reflect_typehash(""), 0x811c9dc5u);
  // FNV-1a XORs each byte in before multiplying, and these results tell it apart from FNV-1, which
  // does the two steps the other way round. Blob headers carry such type hashes, so a changed
  // function would stop matching existing blobs.
  EXPECT_EQ(reflect_typehash("a"), 0xe40c292cu);
  EXPECT_EQ(reflect_typehash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(reflect_hash64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(reflect_hash64("foobar"), 0x85944171f73967e8ull);
  u32 n;
  const TypeInfo* const* builtins = reflect_builtin_types(&n);
  // The 64-bit hash stored in each built-in type has to agree with one computed from its name at
  // run time.
  for (u32 i = 0; i < n; ++i) EXPECT_EQ(builtins[i]->name_hash64, reflect_hash64(builtins[i]->name)) << builtins[i]->name;
  // These sizes are part of the blob layout; code that walks asset references uses 24 bytes as the
  // element size.
  EXPECT_EQ(type_info_blob_asset_header.size, 56u);
  EXPECT_EQ(type_info_blob_asset_ref.size, 24u);
  EXPECT_EQ(type_info_string.blob_safe, 0u);
  EXPECT_STREQ(type_info_string.blob_unsafe_reason, "value: pointer (8 bytes on 64-bit, 4 on wasm32)");
}

TEST(FormatsTypes, TableFindsRegisteredTypesOnlyAfterFinalize) {
  register_test_tables();
  // The type is already registered here, yet it stays invisible until the table is finalized.
  EXPECT_EQ(type_table_find(reflect_typehash("TestInner")), nullptr);
  type_table_finalize();
  type_table_finalize();  // a second call changes nothing
  EXPECT_EQ(type_table_find(reflect_typehash("TestInner")), &k_inner_type);
  EXPECT_EQ(type_table_find(reflect_typehash("TestPrinted")), &k_printed_type);
  EXPECT_EQ(type_table_find(reflect_typehash("u8")), &type_info_u8);
  EXPECT_EQ(type_table_find(reflect_typehash("BlobAssetHeader")), &type_info_blob_asset_header);
  EXPECT_EQ(type_table_find(reflect_typehash("NoSuchType")), nullptr);
}

TEST(FormatsTypesDeathTest, RegistrationRulesAreAssertions) {
  // The threadsafe style runs each death statement in a freshly started copy of the test program,
  // so the registry changes made inside the blocks never reach this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        register_test_tables();
        type_table_finalize();
        type_table_register(k_test_table, 1);
      },
      "assert triggered: type_table_register after finalize");
  EXPECT_DEATH(
      {
        type_table_reset();
        for (int i = 0; i < 9; ++i) type_table_register(k_test_table, 0);
      },
      "assert triggered: type_table_register: too many tables \\(max 8\\)");
  EXPECT_DEATH(
      {
        register_test_tables();
        type_table_register(k_test_table, 1);
        type_table_finalize();
      },
      "duplicate type name 'TestInner' registered by two tables \\(or an FNV-64 collision with 'TestInner'\\)");
}

TEST(FormatsTypes, BuiltinIndexAndNumbers) {
  EXPECT_EQ(reflect_builtin_type_index(&type_info_u8), 0u);
  EXPECT_EQ(reflect_builtin_type_index(&type_info_i32), (u32)FIELD_TYPE_I32);
  EXPECT_EQ(reflect_builtin_type_index(&type_info_f64), (u32)FIELD_TYPE_F64);
  EXPECT_EQ(reflect_builtin_type_index(&type_info_b32), (u32)FIELD_TYPE_BOOL);
  // Index 0 is ambiguous: it is the index of u8 and also the answer for a type that is not built
  // in. Callers must tell the two apart themselves.
  EXPECT_EQ(reflect_builtin_type_index(&k_inner_type), 0u);

  struct Case { u32 type; u64 bits; f64 want; };
  // The value is read from the first bytes of `bits`, so the narrow rows rely on little-endian
  // storage. For example, 0x8000 read as i16 gives -32768. The u64 maximum has no exact f64 form,
  // and both sides round to 2^64.
  const Case cases[] = {
      {FIELD_TYPE_U8, 200, 200},
      {FIELD_TYPE_I8, 0xff, -1},
      {FIELD_TYPE_U16, 65535, 65535},
      {FIELD_TYPE_I16, 0x8000, -32768},
      {FIELD_TYPE_U32, 0xffffffffu, 4294967295.0},
      {FIELD_TYPE_I32, 0xfffffffeu, -2},
      {FIELD_TYPE_U64, ~0ull, 18446744073709551615.0},
      {FIELD_TYPE_I64, ~0ull, -1},
  };
  for (const Case& c : cases) {
    f64 out = 0;
    ASSERT_TRUE(reflect_field_get_f64(c.type, &c.bits, &out)) << c.type;
    EXPECT_EQ(out, c.want) << c.type;
  }
  f32 f = 1.5f;
  // The 7 is a marker. Set again before the unsupported types below, it shows that a failed
  // conversion leaves the output untouched.
  f64 out = 7;
  EXPECT_TRUE(reflect_field_get_f64(FIELD_TYPE_F32, &f, &out));
  EXPECT_EQ(out, 1.5);
  out = 7;
  EXPECT_FALSE(reflect_field_get_f64(FIELD_TYPE_BOOL, &f, &out));
  EXPECT_FALSE(reflect_field_get_f64(FIELD_TYPE_VEC2, &f, &out));
  EXPECT_EQ(out, 7);
}

TEST(FormatsTypes, Clamping) {
  // The minimum of 0 has no effect here, because a bound counts only when its flag is set.
  const FieldRange only_max = {0, 1, 0, 0, 0, RANGE_HAS_MAX};
  const FieldRange none = {0, 0, 0, 0, 0, 0};
  const FieldRange unit = {0, 1, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};
  const FieldRange int_range = {-5, 100, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};

  FieldInfo f = reflect_field("v", FIELD_TYPE_F32, 0, 4);
  f.range = &only_max;
  // NaN compares false with any bound, so ordinary min and max tests would let it through. With a
  // bound present it is replaced, here by the maximum 1; with no bounds at all it stays NaN and
  // the call reports no change.
  f32 v = NAN;
  EXPECT_TRUE(reflect_clamp_field(&f, FIELD_TYPE_F32, &v));
  EXPECT_EQ(v, 1.0f);
  f.range = &none;
  v = NAN;
  EXPECT_FALSE(reflect_clamp_field(&f, FIELD_TYPE_F32, &v));
  EXPECT_TRUE(isnan(v));
  f.range = &unit;
  v = 1.0f;
  EXPECT_FALSE(reflect_clamp_field(&f, FIELD_TYPE_F32, &v));  // equal to a bound: unchanged

  FieldInfo fi = reflect_field("i", FIELD_TYPE_I32, 0, 4);
  fi.range = &int_range;
  i32 iv = -9;
  EXPECT_TRUE(reflect_clamp_field(&fi, FIELD_TYPE_I32, &iv));
  EXPECT_EQ(iv, -5);
  u8 small = 200;
  // The type argument decides how the bytes are read, not the type in the field entry: the I32
  // entry supplies the range, and 200 is clamped to 100 as a u8.
  EXPECT_TRUE(reflect_clamp_field(&fi, FIELD_TYPE_U8, &small));
  EXPECT_EQ(small, 100);
  EXPECT_FALSE(reflect_clamp_field(&fi, FIELD_TYPE_BOOL, &iv));

  struct Clamped { f32 pos[3]; f32 nan_value; Inner inner; f32 free; };
  // Offsets are written by hand and must match Clamped: 12 bytes of `pos`, 4 of `nan_value`, 8 of
  // `inner`, then `free` at 24.
  FieldInfo fields[4] = {
      reflect_field("pos", FIELD_TYPE_VEC3, 0, 12, &type_info_v3),
      reflect_field("nan_value", FIELD_TYPE_F32, 12, 4),
      reflect_field("inner", FIELD_TYPE_STRUCT, 16, 8, &k_inner_type),
      reflect_field("free", FIELD_TYPE_F32, 24, 4),
  };
  fields[0].range = &unit;
  fields[1].range = &none;
  const TypeInfo t = reflect_type("TestClamped", sizeof(Clamped), 4, fields, 4);
  Clamped c = {{-1.0f, 0.5f, 2.0f}, NAN, {3, 9.0f}, 5.0f};
  // Counts changed components, not fields: -1 becomes 0 and 2 becomes 1, both within `pos`. The
  // other fields have no bounds to apply, so they add nothing.
  EXPECT_EQ(reflect_clamp_struct(&t, &c), 2u);
  EXPECT_EQ(c.pos[0], 0.0f);
  EXPECT_EQ(c.pos[1], 0.5f);
  EXPECT_EQ(c.pos[2], 1.0f);
  EXPECT_TRUE(isnan(c.nan_value));
  EXPECT_EQ(reflect_clamp_struct(nullptr, &c), 0u);
  EXPECT_EQ(reflect_clamp_struct(&t, nullptr), 0u);
}

TEST(FormatsTypes, RangeText) {
  formats_test_lane();
  struct Case { FieldRange r; const char* want; };
  // The fifth number selects the display unit. A shown range converts the limits: 0..1 appears as
  // 0..100 %. With RANGE_HAS_SHOWN the separate pair 0..0.5 is converted instead, giving 0..180
  // deg. The suffix is left out when a bound is missing or the unit has no conversion.
  const Case cases[] = {
      {{0, 1, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX}, "[0, 1]"},
      {{0.001, 0, 0, 0, 0, RANGE_HAS_MIN}, "[0.001, inf)"},
      {{0, 0, 0, 0, 0, 0}, "(-inf, inf)"},
      {{0, 1, 0, 0, 2, RANGE_HAS_MIN | RANGE_HAS_MAX}, "[0, 1] (shown 0..100 %)"},
      {{0, 1, 0, 0, 1, RANGE_HAS_MIN | RANGE_HAS_MAX | RANGE_HAS_SHOWN}, "[0, 1]"},
      {{0, 1, 0, 0, 3, RANGE_HAS_MIN | RANGE_HAS_MAX}, "[0, 1]"},
      {{-3.14159265, 3.14159265, 0, 0, 4, RANGE_HAS_MIN | RANGE_HAS_MAX}, "[-3.141593, 3.141593] (shown -180..180 deg)"},
      {{0, 1, 0, 0.5, 5, RANGE_HAS_MIN | RANGE_HAS_MAX | RANGE_HAS_SHOWN}, "[0, 1] (shown 0..180 deg)"},
      {{0, 0, 0, 0, 2, RANGE_HAS_MIN}, "[0, inf)"},
      {{0, 1, 0, 0, 20, RANGE_HAS_MIN | RANGE_HAS_MAX}, "[0, 1]"},
  };
  for (const Case& c : cases) {
    char buf[128];
    u32 n = reflect_format_range(&c.r, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(n, strlen(c.want));
  }
  // Six bytes hold five characters and the terminating NUL, so the text is cut but still a valid
  // string.
  char tiny[6];
  const FieldRange r = {0, 1, 0, 0, 2, RANGE_HAS_MIN | RANGE_HAS_MAX};
  reflect_format_range(&r, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "[0, 1");
}

TEST(FormatsTypes, PrintsStructs) {
  formats_test_lane();
  Printed p{};
  p.small = 200;
  p.neg = -12;
  p.big = 18446744073709551615ull;
  p.ratio = 1.5f;
  p.wide = 2.0;
  p.on = 1;
  p.pos[0] = 1.25f;
  p.pos[1] = -2.0f;
  p.pos[2] = 0.04f;
  p.label = "hi";
  p.inner = {3, 0.125f};
  p.mode = MODE_AUTO;
  p.unnamed_mode = 42;
  // Vector components are rounded to one decimal and single floats to two, with trailing zeros
  // dropped: 1.25 prints as 1.3, 0.04 as 0, and 0.125 as 0.13. An enum value without an entry, 42,
  // falls back to its number.
  EXPECT_EQ(print_struct(&p, &k_printed_type),
            "{ small: 200, neg: -12, big: 18446744073709551615, ratio: 1.5, wide: 2, on: true, pos: (1.3, -2, 0), "
            "label: \"hi\", none: null, inner: { a: 3, b: 0.13 }, opaque_inner: {...}, mode: MODE_AUTO, "
            "unnamed_mode: 42, handle: ? }");
  u32 zero = 0;
  EXPECT_EQ(print_struct(&zero, &k_empty_type), "{  }");

  // The % formatter prints struct arguments through the hook installed at registration.
  register_test_tables();
  type_table_finalize();
  Inner in = {7, 2.5f};
  char buf[256];
  FmtArg a = fmt_struct(&k_inner_type, &in);
  // FmtArgs holds the address of `a`, so the argument must stay alive until format_text has run.
  FmtArgs args{&a, 1};
  format_text(buf, sizeof(buf), "value %", &args);
  // The formatter puts the reflected type name before the braces, which sb_append_struct on its
  // own does not.
  EXPECT_STREQ(buf, "value TestInner { a: 7, b: 2.5 }");
}
