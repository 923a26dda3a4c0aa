// The % formatter, number writers and reader, and the string builder.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"

namespace {

// Some cases negate this to set the sign bit, and the writers must still print nan without a
// minus.
const f64 NaN = std::numeric_limits<f64>::quiet_NaN();
const f64 Inf = std::numeric_limits<f64>::infinity();

// Holds exactly the returned number of characters and the raw flag value, so a test can tell 0 and
// 1 from a flag that was not written.
struct Out {
  std::string text;
  u32 truncated;
};

// Formats into a buffer of the given size and checks the terminator. A size of 0 passes a null
// buffer. The arguments are copied to a vector because FmtArgs only points at them, and the count
// must fit in a u8.
Out fmt(u64 size, const char* pattern, std::initializer_list<FmtArg> list) {
  std::vector<FmtArg> items(list);
  FmtArgs args{items.data(), (u8)items.size()};
  std::vector<char> buf(size + 1, '#');
  // 7 is neither true nor false, so a flag the formatter leaves alone shows up in the comparison.
  u32 cut = 7;
  u64 n = format_text_ex(size ? buf.data() : nullptr, size, pattern, &args, &cut);
  Out o{std::string(buf.data(), n), cut};
  if (size) {
    EXPECT_EQ(buf[n], 0);
  }
  return o;
}

std::string fmt1(FmtArg a) { return fmt(256, "%", {a}).text; }

// Each % takes the next argument, and one with no argument left prints itself. So %% is no escape:
// with 1 and 2 it gives 12. An argument of unknown kind prints nothing but is still used up. The
// size includes the terminator, so size 6 holds five characters and id=12345 becomes id=12 with
// the flag set.
TEST(FormatText, PatternsAndTruncation) {
  struct Case { u64 size; const char* pattern; std::vector<FmtArg> args; const char* want; u32 cut; };
  const Case cases[] = {
      {64, "100%", {}, "100%", 0},
      {64, "% and %", {fmt_cstr("x")}, "x and %", 0},
      {64, "%%", {fmt_i64(1), fmt_i64(2)}, "12", 0},
      {64, "a%b", {fmt_arg(3u), fmt_arg(4u)}, "a3b", 0},  // a surplus argument is ignored
      {1, "abc", {}, "", 1},
      {1, "", {}, "", 0},
      {4, "abc", {}, "abc", 0},  // exactly size - 1 characters
      {4, "abcd", {}, "abc", 1},
      {6, "id=%", {fmt_cstr("12345")}, "id=12", 1},
      {6, "id=%", {fmt_str(String{"12345", 5})}, "id=12", 1},
      {6, "id=%", {fmt_u64(12345)}, "id=12", 1},
      {6, "id=%", {fmt_cstr("12")}, "id=12", 0},
      {64, "[%]", {fmt_cstr(nullptr)}, "[(null)]", 0},
      {64, "[%]", {fmt_str(String{nullptr, 3})}, "[(null)]", 0},
      {64, "[%]", {fmt_str(String{"abcdef", 3})}, "[abc]", 0},
      {64, "%|%", {[] { FmtArg a{}; a.kind = 42; return a; }(), fmt_i64(5)}, "|5", 0},
      {64, "%", {fmt_char('Z')}, "Z", 0},
  };
  for (const Case& c : cases) {
    std::vector<FmtArg> a = c.args;
    FmtArgs args{a.data(), (u8)a.size()};
    char buf[80];
    u32 cut = 9;
    u64 n = format_text_ex(buf, c.size, c.pattern, &args, &cut);
    EXPECT_EQ(std::string(buf, n), c.want) << c.pattern;
    EXPECT_EQ(cut, c.cut) << c.pattern << " size " << c.size;
    EXPECT_EQ(buf[n], 0);
  }
  char buf[4] = {'x', 'x', 'x', 'x'};
  u32 cut = 5;
  // A size of 0 writes nothing, not even a terminator, yet it still resets the flag to 0 although
  // the text did not fit.
  EXPECT_EQ(format_text_ex(buf, 0, "abc", nullptr, &cut), 0u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(format_text_ex(nullptr, 4, "abc", nullptr, &cut), 0u);
  // A null pattern gives an empty result, and the flag pointer may be null when the caller does
  // not need it.
  EXPECT_EQ(format_text_ex(buf, 4, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(format_text(buf, 4, "a%", nullptr), 2u);  // a null list is empty
  EXPECT_STREQ(buf, "a%");
}

// For integers the second number is a minimum width filled with zeros. For fmt_f64 it is the
// decimal count plus one: 4 prints 2.0 as 2.000 and 1 prints 3.14159 as 3. Leaving it out gives up
// to two decimals with trailing zeros removed. Byte sizes divide by 1024 and stop at GB, so the
// largest u64 prints as 2^34 GB.
TEST(FormatText, ArgumentKinds) {
  struct Case { FmtArg arg; const char* want; };
  const Case cases[] = {
      {fmt_u64(42, 5), "00042"},
      {fmt_u64(123456, 3), "123456"},
      {fmt_u64(UINT64_MAX), "18446744073709551615"},
      {fmt_hex(255), "ff"},
      {fmt_hex(255, 4), "00ff"},
      {fmt_hex(0), "0"},
      {fmt_hex(0xDEADBEEFCAFEull), "deadbeefcafe"},
      {fmt_hex(1, 200), "000000000000000000000000000000000000000000000001"},  // at most 47 zeros
      {fmt_i64(INT64_MIN), "-9223372036854775808"},
      {fmt_i64(-7), "-7"},
      {fmt_arg(-3), "-3"},
      {fmt_arg((u8)200), "200"},
      {fmt_arg(true), "1"},
      {fmt_f64(1.5), "1.5"},
      {fmt_f64(2.0), "2"},
      {fmt_f64(0.333), "0.33"},
      {fmt_f64(2.0, 4), "2.000"},
      {fmt_f64(3.14159, 1), "3"},
      {fmt_f64(NaN), "nan"},
      {fmt_f64(-NaN), "nan"},
      {fmt_f64(Inf), "inf"},
      {fmt_f64(-Inf), "-inf"},
      {fmt_f64(-0.0), "0"},
      {fmt_f64(0.1, 255), "0.10000000000000000"},  // decimals clamp at 17
      {fmt_arg(0.25f), "0.25"},
      {fmt_bytes(0), "0 B"},
      {fmt_bytes(1023), "1023 B"},
      {fmt_bytes(1536), "1.5 KB"},
      {fmt_bytes(1048576), "1 MB"},
      {fmt_bytes(3ull << 30), "3 GB"},
      {fmt_bytes(UINT64_MAX), "17179869184 GB"},
      {fmt_datetime(DateTime{2024, 3, 7, 9, 5, 31}, "yyyy-MM-dd_HH-mm-ss"), "2024-03-07_09-05-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt1(c.arg), c.want) << c.want;
}

TEST(FormatText, DateTimeAndStructWriteIntoTheOutput) {
  // A date-time cut by the end of the output sets the flag.
  Out o = fmt(8, "at %", {fmt_datetime(DateTime{2024, 3, 7, 9, 5, 31}, "yyyy-MM-dd")});
  // Seven characters fit: three for the literal text and four for the year.
  EXPECT_EQ(o.text, "at 2024");
  EXPECT_EQ(o.truncated, 1u);

  // Passed off as a TypeInfo by a cast. The formatter takes the type name from it, so name must
  // sit where TypeInfo keeps its own.
  struct FakeType { const char* name; };
  static const FakeType type{"Vec2"};
  struct V2 { f32 x, y; };
  V2 v{1.5f, -2};
  // The writer adds only the braces and fields, since the formatter has already put out the type
  // name and a space. It gets a builder over the same output, so truncation applies inside the
  // value as well.
  format_set_struct_writer([](StringBuilder* sb, const TypeInfo*, const void* value) -> i32 {
    const V2* p = (const V2*)value;
    return sb_printf(sb, "{x = %, y = %}", p->x, p->y);
  });
  EXPECT_EQ(fmt1(fmt_struct((const TypeInfo*)&type, &v)), "Vec2 {x = 1.5, y = -2}");
  o = fmt(10, "s=%", {fmt_struct((const TypeInfo*)&type, &v)});
  EXPECT_EQ(o.text, "s=Vec2 {x");
  EXPECT_EQ(o.truncated, 1u);
  // The writer is global state. Clearing it keeps later tests from calling this one, and the next
  // line shows that the name and space are still printed without it.
  format_set_struct_writer(nullptr);
  EXPECT_EQ(fmt1(fmt_struct((const TypeInfo*)&type, &v)), "Vec2 ");
}

// With fixed set, trailing zeros stay, so 2.0 at three decimals is 2.000. Without it they go,
// along with a bare point. Ties round away from zero (0.125 gives 0.13) and negative zero loses
// its sign.
TEST(NumberWriters, F64DisplayForm) {
  struct Case { f64 x; u32 decimals; b32 fixed; const char* want; };
  const Case cases[] = {
      {3.14159, 2, 0, "3.14"}, {2.5, 2, 0, "2.5"},        {2.0, 2, 0, "2"},        {2.0, 3, 1, "2.000"},
      {0.125, 2, 0, "0.13"},   {-1.5, 0, 1, "-2"},        {-0.0, 2, 0, "0"},       {1e-9, 2, 0, "0"},
      {0.5, 0, 0, "1"},        {9007199254740992.0, 2, 0, "9007199254740992"},
      {123456789.125, 2, 1, "123456789.13"},
      {8.5e18, 3, 0, "8500000000000000000"},
      // Magnitudes past the 64-bit scaled integer: the shortest exponent form.
      {9e18, 2, 0, "9.e18"},   {1e20, 2, 1, "1.e20"},     {-1.5e300, 2, 0, "-1.5e300"},
      {1.7976931348623157e308, 2, 0, "1.7976931348623157e308"},
      {NaN, 2, 1, "nan"},      {Inf, 5, 1, "inf"},        {-Inf, 0, 0, "-inf"},
  };
  for (const Case& c : cases) {
    char out[FMT_F64_MAX_CHARS];
    u32 n = format_f64(c.x, out, c.decimals, c.fixed);
    EXPECT_EQ(std::string(out, n), c.want) << c.x;
    // The terminator is not part of the returned length, so FMT_F64_MAX_CHARS has to leave room
    // for it.
    EXPECT_EQ(out[n], 0);
  }
}

// The digit count means decimals in the fixed form but significant digits in the exponent form:
// 250 with 2 gives 250.00 and 2.5e2. Both keep the point even with nothing after it, as in 3. and
// 3.e0.
TEST(NumberWriters, FixedAndExponentForms) {
  struct Case { f64 x; u32 digits; const char* fixed; const char* exp; };
  const Case cases[] = {
      {3.0, 0, "3.", "3.e0"},
      {2.5, 0, "3.", "3.e0"},           // exact ties round away from zero
      {0.125, 2, "0.13", "1.3e-1"},
      {-0.125, 2, "-0.13", "-1.3e-1"},
      {250, 2, "250.00", "2.5e2"},
      {0.00015, 2, "0.00", "1.5e-4"},
      {0, 1, "0.0", "0.e0"},
      {0, 3, "0.000", "0.00e0"},
      {-0.0, 2, "-0.00", "-0.0e0"},     // the sign of zero is kept so that it reads back
      {9.5, 1, "9.5", "1.e1"},          // rounding carries into a new exponent
      {99.5, 0, "100.", "1.e2"},
      {0.1, 17, "0.10000000000000001", "1.0000000000000001e-1"},
      {1e300, 3, "1.e300", "1.00e300"},  // past 2^64 the fixed writer uses the exponent form
      {18446744073709551616.0, 0, "1.8446744073709552e19", "2.e19"},
      {5e-324, 3, "0.000", "4.94e-324"},
      {NaN, 3, "nan", "nan"},
      {Inf, 3, "inf", "inf"},
      {-Inf, 3, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    char out[FMT_F64_MAX_CHARS];
    u32 n = format_f64_fixed(c.x, c.digits, out);
    EXPECT_EQ(std::string(out, n), c.fixed) << c.x << " fixed " << c.digits;
    // The exponent form needs at least one significant digit, so rows with 0 are run with 1 here.
    n = format_f64_exp(c.x, c.digits ? c.digits : 1, out);
    EXPECT_EQ(std::string(out, n), c.exp) << c.x << " exp " << c.digits;
  }
  char out[FMT_F64_MAX_CHARS];
  EXPECT_EQ(std::string(out, format_f64_fixed(0.5, 40, out)), "0.50000000000000000");  // 17 decimals at most
}

// Away from exact ties the writers agree digit for digit with glibc's printf, which prints the
// exact binary value correctly rounded.
TEST(NumberWriters, AgreeWithPrintf) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(12345);
  char ours[FMT_F64_MAX_CHARS], theirs[512];
  for (int i = 0; i < 20000; i++) {
    f64 x;
    // Odd rounds take arbitrary bit patterns, which are mostly huge or tiny. Even rounds build
    // moderate values that the fixed form can print.
    if (i & 1) {
      u64 bits = rng();
      memcpy(&x, &bits, 8);
      if (!isfinite(x)) continue;
    } else {
      // The shift leaves 53 bits, which an f64 holds exactly, and the exponent runs from -100 to
      // 19. The largest results approach 2^72, so the range check below is needed for this branch
      // too.
      x = ldexp((f64)(rng() >> 11), (int)(rng() % 120) - 100) * ((rng() & 1) ? 1 : -1);
    }
    u32 d = (u32)(rng() % 18);
    // From 2^64 on the fixed writer switches to exponent form and can no longer be compared with
    // %f.
    if (fabs(x) < 18446744073709551616.0) {
      snprintf(theirs, sizeof(theirs), "%.*f", (int)d, x);
      std::string t = theirs;
      // With no decimals printf leaves out the point, while the fixed writer keeps it.
      if (d == 0) t += ".";
      std::string o(ours, format_f64_fixed(x, d, ours));
      // printf rounds exact ties to even; ours away from zero: accept only that difference.
      if (o != t) {
        // Proves a real tie in two steps: one more digit must end in 5, and the 39 digits after
        // that must all be zero. For 0.125 at two decimals ours is 0.13, printf gives 0.12, and
        // the longer forms are 0.125 and 0.125000..., so the difference is accepted.
        snprintf(theirs, sizeof(theirs), "%.*f", (int)d + 1, x);
        std::string longer = theirs;
        snprintf(theirs, sizeof(theirs), "%.*f", (int)d + 40, x);
        EXPECT_TRUE(longer.back() == '5' && std::string(theirs).find_first_not_of('0', longer.size()) == std::string::npos)
            << x << " d=" << d << " ours " << o << " printf " << t;
      }
    }
    u32 s = 1 + (u32)(rng() % 17);
    // The precision of %e counts the digits after the first, hence one less than the significant
    // digits.
    snprintf(theirs, sizeof(theirs), "%.*e", (int)s - 1, x);
    // Rewrite printf's d.ddde+XX as d.ddde-X / d.dddeX, with a point always.
    std::string t = theirs;
    size_t e = t.find('e');
    std::string mant = t.substr(0, e);
    if (mant.find('.') == std::string::npos) mant += ".";
    // Reading the exponent as a number drops the plus sign and zero padding of printf, so e+05
    // becomes e5 and e-01 becomes e-1.
    int ex = atoi(t.c_str() + e + 1);
    std::string want = mant + "e" + std::to_string(ex);
    std::string o(ours, format_f64_exp(x, s, ours));
    if (o != want) {
      snprintf(theirs, sizeof(theirs), "%.*e", (int)s, x);
      std::string longer = theirs;
      // A looser tie check than the fixed one: it looks only at the next mantissa digit, the
      // character just before the e.
      EXPECT_EQ(longer[longer.find('e') - 1], '5') << x << " s=" << s << " ours " << o << " printf " << want;
    }
  }
}

// Parsing skips leading spaces and stops at the first character that does not fit, so 2.5xyz gives
// 2.5, 0x10 gives 0 and 1e gives 1. Words such as inf are not read as numbers. Digits and exponent
// are weighed together: a long run of leading zeros with e400 still overflows to infinity.
TEST(NumberReader, ParseF64) {
  struct Case { const char* s; f64 want; };
  const Case cases[] = {
      {"  -1.5e3", -1500.0}, {"1e400", Inf},   {"-1e400", -Inf}, {"1e-400", 0.0}, {"abc", 0.0},
      {".", 0.0},            {"", 0.0},        {"  ", 0.0},      {"+2.5", 2.5},   {"2.5xyz", 2.5},
      {"inf", 0.0},          {"nan", 0.0},     {"1e", 1.0},      {"0x10", 0.0},   {".5", 0.5},
      {"5.", 5.0},           {"1E+2", 100.0},  {"--5", 0.0},     {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.000000000000000000000000000000000000000000000000001e400", Inf},
      {"100000000000000000000000000000000e-400", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  // Compared exactly, with no tolerance, so the reader must land on the nearest f64 even at the
  // denormal end.
  for (const Case& c : cases) EXPECT_EQ(string_parse_f64(c.s, (u32)strlen(c.s)), c.want) << c.s;
  // Negative zero compares equal to zero, so the sign has to be tested on its own.
  EXPECT_TRUE(signbit(string_parse_f64("-0", 2)));
  EXPECT_EQ(string_parse_f64(nullptr, 5), 0.0);
  EXPECT_EQ(string_parse_f64("12345", 3), 123.0);  // reads at most len characters
}

// Only full tokens such as yyyy and MM are replaced. Shorter runs like y, M or yy are copied as
// they stand. The size includes the terminator, so [yyyy] in 5 bytes becomes [202.
TEST(NumberWriters, DateTime) {
  DateTime dt{2026, 3, 1, 18, 4, 59};
  struct Case { const char* pattern; u64 size; const char* want; };
  const Case cases[] = {
      {"yyyy-MM-dd_HH-mm-ss", 64, "2026-03-01_18-04-59"},
      {"y M d yy", 64, "y M d yy"},
      {"[yyyy]", 5, "[202"},
      {"ss", 1, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    u64 n = format_datetime(&dt, c.pattern, out, c.size);
    EXPECT_EQ(std::string(out, n), c.want) << c.pattern;
  }
  // The token length is a minimum width: a five-digit year and a three-digit month are printed
  // whole, not cut.
  DateTime wide{12345, 123, 1, 2, 3, 4};
  char out[64];
  EXPECT_EQ(std::string(out, format_datetime(&wide, "yyyy/MM", out, 64)), "12345/123");
  EXPECT_EQ(format_datetime(&dt, nullptr, out, 64), 0u);
  EXPECT_EQ(format_datetime(&dt, "x", out, 0), 0u);
}

// Gives each test a fresh arena and an allocator over it. Builders and strings made from it are
// not freed one by one, since their memory goes with the arena in TearDown.
struct BuilderTest : ::testing::Test {
  Arena* arena = nullptr;
  Allocator alloc{};
  void SetUp() override {
    arena = arena_create(MB(64), 0);
    arena_allocator(&alloc, arena);
  }
  void TearDown() override { arena_destroy(arena); }
};

TEST_F(BuilderTest, FixedBuilderTruncates) {
  char buf[8];
  StringBuilder sb;
  sb_init(&sb, buf, sizeof(buf));
  EXPECT_EQ(buf[0], 0);
  // A return of -1 reports the cut, but the part that fits is kept: seven characters and the
  // terminator fill the 8 bytes.
  EXPECT_EQ(sb_append_cstr(&sb, "hello world"), -1);
  EXPECT_STREQ(sb_data(&sb), "hello w");
  EXPECT_EQ(sb_len(&sb), 7u);
  EXPECT_EQ(sb_append_char(&sb, '!'), -1);
  EXPECT_EQ(sb_append_space(&sb), -1);
  // Appending a zero character does nothing, so it succeeds even when the builder is full.
  EXPECT_EQ(sb_append_char(&sb, 0), 0);
  EXPECT_STREQ(buf, "hello w");

  sb_init(&sb, buf, sizeof(buf));
  // Null data is ignored whatever length comes with it.
  EXPECT_EQ(sb_append(&sb, nullptr, 5), 0);
  EXPECT_EQ(sb_append_u64(&sb, 1234), 0);
  // Four of the seven characters are taken, so only 567 of the five digits goes in.
  EXPECT_EQ(sb_append_u64(&sb, 56789), -1);  // too little room: cut
  EXPECT_STREQ(buf, "1234567");
  sb_init(&sb, buf, sizeof(buf));
  EXPECT_EQ(sb_printf(&sb, "%-%", 12, "abcdef"), -1);
  EXPECT_STREQ(buf, "12-abcd");
  sb_init(&sb, buf, sizeof(buf));
  EXPECT_EQ(sb_printf(&sb, "%", 5), 0);
  EXPECT_EQ(sb_append_indent(&sb, 2), 0);
  // An indent level is two spaces, so two levels add four after the 5.
  EXPECT_STREQ(buf, "5    ");
}

TEST_F(BuilderTest, GrowingBuilder) {
  StringBuilder sb;
  sb_create(&sb, 0, &alloc);
  // A capacity of 0 allocates nothing until the first reserve or append.
  EXPECT_EQ(sb.data, nullptr);
  sb_reserve(&sb, 100);
  // Capacity doubles from 64 until the request fits, so 100 gives 128. The smaller reserve that
  // follows changes nothing.
  EXPECT_EQ(sb.capacity, 128u);
  sb_reserve(&sb, 50);
  EXPECT_EQ(sb.capacity, 128u);
  std::string want;
  // Writes 1890 characters in all (10 numbers of 2, 90 of 3 and 400 of 4, commas included), well
  // past 128, so the contents must survive several moves to larger storage.
  for (int i = 0; i < 500; i++) {
    sb_append_u32(&sb, (u32)i);
    sb_append_char(&sb, ',');
    want += std::to_string(i) + ",";
  }
  EXPECT_EQ(std::string(sb_data(&sb), sb_len(&sb)), want);
  EXPECT_EQ(sb.data[sb.length], 0);
  EXPECT_EQ(sb.capacity & (sb.capacity - 1), 0u);  // doubling from 64

  StringBuilder g;
  sb_create(&g, 16, &alloc);
  EXPECT_EQ(g.capacity, 16u);
  // A single argument far larger than the 16-byte start, so one append must grow the capacity many
  // times over.
  std::string big(3000, 'x');
  sb_printf(&g, "[%] %", big.c_str(), 42);
  EXPECT_EQ(std::string(sb_data(&g), sb_len(&g)), "[" + big + "] 42");
  sb_append_indent(&g, 1);
  sb_append_str(&g, STR_LIT("end"));
  EXPECT_EQ(std::string(sb_data(&g) + sb_len(&g) - 5), "  end");
}

// Trailing zeros are dropped here, so 2.0 at three decimals is just 2. The decimal count also
// affects where the exponent form starts: 1.8e19 with none prints in full, while -1e19 with two
// becomes -1.e19.
TEST_F(BuilderTest, AppendF64) {
  struct Case { f64 x; u32 decimals; const char* want; };
  const Case cases[] = {
      {3.14159, 2, "3.14"}, {2.0, 3, "2"},          {-1.25, 1, "-1.3"},     {0.05, 2, "0.05"},
      {1.999, 2, "2"},      {-0.0, 2, "0"},         {123.456, 0, "123"},    {1e-5, 3, "0"},
      {NaN, 2, "nan"},      {-NaN, 2, "nan"},       {Inf, 2, "inf"},        {-Inf, 2, "-inf"},
      {1e300, 2, "1.e300"}, {-1e19, 2, "-1.e19"},   {1.8e19, 0, "18000000000000000000"},  {0.5, 99, "0.5"},
  };
  for (const Case& c : cases) {
    StringBuilder sb;
    sb_create(&sb, 0, &alloc);
    sb_append_f64(&sb, c.x, c.decimals);
    EXPECT_EQ(std::string(sb_data(&sb), sb_len(&sb)), c.want) << c.x;
  }
}

TEST_F(BuilderTest, StringFormatGrows) {
  std::string big(5000, 'y');
  String s = string_formatf(&alloc, "<%>", big.c_str());
  // 5000 characters plus the two brackets. The terminator checked next is not counted.
  EXPECT_EQ(s.len, 5002u);
  EXPECT_EQ(s.value[s.len], 0);
  EXPECT_EQ(std::string(s.value, s.len), "<" + big + ">");
  String t = string_formatf(&alloc, "% + % = %", 1, 2u, 3.5);
  EXPECT_EQ(std::string(t.value, t.len), "1 + 2 = 3.5");
}

TEST(BuilderDeath, CreateWithoutAllocator) {
  StringBuilder sb;
  // The check holds even for a nonzero capacity, because a growing builder gets its storage from
  // the allocator.
  EXPECT_DEATH(sb_create(&sb, 16, nullptr),
               "assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use "
               "sb_init\\(&sb, buf, cap\\) instead");
}

// The return value of the append is not looked at, so the 64 bytes must hold the longest output. A
// cut number would show up as a failed comparison.
std::string roundtrip64(f64 x) {
  char buf[64];
  StringBuilder sb;
  sb_init(&sb, buf, sizeof(buf));
  sb_append_f64_roundtrip(&sb, x);
  return std::string(buf, sb.length);
}

// Kept apart from the f64 version because an f32 needs fewer digits to read back: a third prints
// as 0.33333334.
std::string roundtrip32(f32 x) {
  char buf[64];
  StringBuilder sb;
  sb_init(&sb, buf, sizeof(buf));
  sb_append_f32_roundtrip(&sb, x);
  return std::string(buf, sb.length);
}

// Values print in plain form with at least six decimals, more when needed to read back exactly, as
// for 1e-7. Very large or small ones use the shortest exponent form. Unlike the display form,
// negative zero keeps its sign.
TEST(RoundTrip, Examples) {
  struct Case { f64 x; const char* want; };
  const Case cases[] = {
      {1.0, "1.000000"},       {0.1, "0.100000"},       {1e-7, "0.0000001"},  {1e20, "1.e20"},
      {-2.5, "-2.500000"},     {-0.0, "-0.000000"},     {0.0, "0.000000"},    {NaN, "nan"},
      {Inf, "inf"},            {-Inf, "-inf"},          {5e-324, "5.e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundtrip64(c.x), c.want) << c.x;
  EXPECT_EQ(roundtrip32(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(roundtrip32(1.0f), "1.000000");
  EXPECT_EQ(roundtrip32(1e20f), "1.e20");
  EXPECT_EQ(roundtrip32(-std::numeric_limits<f32>::infinity()), "-inf");
  // The smallest f32 is about 1.4e-45, but one digit is enough to read it back, so it prints as
  // 1.e-45.
  EXPECT_EQ(roundtrip32(std::numeric_limits<f32>::denorm_min()), "1.e-45");
}

// What the round-trip writers print reads back bit-exact through the C library's strtod/strtof.
TEST(RoundTrip, RandomSampleReadsBackThroughStrtod) {
  std::mt19937_64 rng(20240307);
  int checked = 0;
  for (int i = 0; i < 300000; i++) {
    f64 x;
    // Cycles through three kinds of input, since random bit patterns alone would seldom give the
    // everyday values that use the plain form.
    switch (i % 3) {
      case 0: {  // any bit pattern
        u64 bits = rng();
        memcpy(&x, &bits, 8);
        break;
      }
      case 1:  // ordinary magnitudes, where the fixed forms are chosen
        x = (f64)(i64)(rng() >> 20) / pow(10.0, (f64)(rng() % 16));
        break;
      default:  // short decimals
        // The subtraction is unsigned and wraps for small remainders. The cast to i64 turns that
        // back into a negative, giving -1000000 to 1000000 before the division.
        x = (f64)(i64)(rng() % 2000001 - 1000000) / pow(10.0, (f64)(rng() % 9));
        break;
    }
    if (!isfinite(x)) continue;
    std::string t = roundtrip64(x);
    f64 back = strtod(t.c_str(), nullptr);
    // Compares bytes rather than values, so a lost sign on negative zero is caught too.
    ASSERT_EQ(memcmp(&back, &x, 8), 0) << t << " from " << x;
    f32 y = (f32)x;
    // Many f64 values are too large for an f32 and become infinite, which leaves nothing to read
    // back.
    if (isfinite(y)) {
      std::string u = roundtrip32(y);
      f32 yb = strtof(u.c_str(), nullptr);
      ASSERT_EQ(memcmp(&yb, &y, 4), 0) << u;
    }
    // Random 32-bit patterns reach f32 values, denormals among them, that narrowing an f64 rarely
    // produces.
    u32 fb = (u32)rng();
    f32 z;
    memcpy(&z, &fb, 4);
    if (isfinite(z)) {
      std::string u = roundtrip32(z);
      f32 zb = strtof(u.c_str(), nullptr);
      ASSERT_EQ(memcmp(&zb, &z, 4), 0) << u;
    }
    checked++;
  }
  // Guards against the loop skipping most of its work. Only non-finite bit patterns are skipped,
  // about 1 in 2048 of a third of the rounds.
  EXPECT_GT(checked, 250000);
}

}  // namespace
