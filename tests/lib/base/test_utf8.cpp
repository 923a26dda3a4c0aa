// UTF-8 and UTF-16 conversion, offsets, surrogate joining and line-break classes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/base/base_utf8.h"

namespace {

// Checks UTF-8 and UTF-16 conversion in two ways: against hand-written tables for edge cases, and
// against a Python script for a random corpus. B spells out raw bytes and decode_all turns a text
// into code points, so malformed input can be compared position by position. The corpus test
// writes its inputs as hex lines, runs the script, and reads back one expected line per input in
// the same order. Conversions there are called twice, first to measure and then to fill.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back((char)b);
  return s;
}

// Each step advances by the length the decoder returns, so the loop relies on that never being 0,
// even for malformed bytes.
std::vector<u32> decode_all(const std::string& s) {
  std::vector<u32> cps;
  for (u32 pos = 0; pos < s.size();) {
    u32 cp;
    pos += utf8_decode_at(s.data(), (u32)s.size(), pos, &cp);
    cps.push_back(cp);
  }
  return cps;
}

TEST(Utf8, EncodeAndDecode) {
  struct Case { u32 cp; std::string bytes; };
  // Rows sit on both sides of each length change, such as 0x7FF with two bytes and 0x800 with
  // three. For 0x20AC the bits split into 0010, 000010 and 101100, giving E2 82 AC. Surrogates and
  // values above 0x10FFFF encode to nothing.
  const Case cases[] = {
      {0x41, "A"},
      {0xE9, B({0xC3, 0xA9})},
      {0x20AC, B({0xE2, 0x82, 0xAC})},
      {0x1F600, B({0xF0, 0x9F, 0x98, 0x80})},
      {0x7F, B({0x7F})},
      {0x80, B({0xC2, 0x80})},
      {0x7FF, B({0xDF, 0xBF})},
      {0x800, B({0xE0, 0xA0, 0x80})},
      {0xFFFF, B({0xEF, 0xBF, 0xBF})},
      {0x10000, B({0xF0, 0x90, 0x80, 0x80})},
      {0x10FFFF, B({0xF4, 0x8F, 0xBF, 0xBF})},
      {0xD800, ""},
      {0xDFFF, ""},
      {0x110000, ""},
  };
  for (const Case& c : cases) {
    char out[4];
    u32 n = utf8_encode_codepoint(c.cp, out);
    // The encoder's output is not treated as NUL-terminated; n alone says how many bytes count.
    EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.cp;
    if (n) {
      u32 cp;
      EXPECT_EQ(utf8_decode_at(c.bytes.data(), n, 0, &cp), n);
      EXPECT_EQ(cp, c.cp);
    }
  }
  const u32 X = UTF8_INVALID_CODEPOINT;
  struct Bad { std::string bytes; std::vector<u32> cps; };
  // A malformed sequence costs one invalid code point per byte, not one for the whole sequence.
  // This lets decoding resume at once: in E2 41 AC the 0x41 in the middle survives.
  const Bad bad[] = {
      {B({0xC0, 0x80}), {X, X}},                        // overlong NUL
      {B({0x41, 0xE2, 0x82}), {0x41, X, X}},            // truncated at the end
      {B({0xED, 0xA0, 0x80}), {X, X, X}},               // encoded surrogate
      {B({0xF4, 0x90, 0x80, 0x80}), {X, X, X, X}},      // above U+10FFFF
      {B({0xF8, 0x88, 0x80, 0x80, 0x80}), {X, X, X, X, X}},
      {B({0xE2, 0x41, 0xAC}), {X, 0x41, X}},
      {B({0xFF, 0x41}), {X, 0x41}},
  };
  for (const Bad& c : bad) EXPECT_EQ(decode_all(c.bytes), c.cps);
  u32 cp = 0;
  // Decoding at the end of the text still returns 1, along with the invalid code point.
  EXPECT_EQ(utf8_decode_at("ab", 2, 2, &cp), 1u);
  EXPECT_EQ(cp, X);
}

TEST(Utf8, CountsBoundariesAndOffsets) {
  // "a" U+00E9 U+1F600 "b" then a stray continuation byte.
  const std::string s = "a" + B({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}) + "b" + B({0x80});
  // Nine bytes: "a" at 0, U+00E9 at 1, U+1F600 at 3, "b" at 7 and the stray byte at 8. The offsets
  // below refer to this layout.
  const u32 len = (u32)s.size();
  EXPECT_EQ(utf8_count_codepoints(s.data(), len), 5u);
  EXPECT_EQ(utf8_count_codepoints(s.data(), 0), 0u);
  EXPECT_EQ(utf8_prev_boundary(s.data(), 0), 0u);
  EXPECT_EQ(utf8_prev_boundary(s.data(), 1), 0u);
  EXPECT_EQ(utf8_prev_boundary(s.data(), 3), 1u);
  EXPECT_EQ(utf8_prev_boundary(s.data(), 7), 3u);
  EXPECT_EQ(utf8_prev_boundary(s.data(), 8), 7u);

  struct To { u32 bytes; u32 units; };
  // An offset inside a character counts that character in full: byte 4 lies within the emoji, so
  // the result is 1 + 1 + 2 = 4 units. Offsets past the end are clamped to 6.
  const To to[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 5}, {9, 6}, {100, 6}};
  for (const To& c : to) EXPECT_EQ(utf8_offset_to_utf16(s.data(), len, c.bytes), c.units) << c.bytes;
  struct From { u32 units; u32 bytes; };
  // This direction rounds down instead: unit 3 falls between the two surrogates and maps to byte
  // 3, where the emoji starts.
  const From from[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 8}, {6, 9}, {50, 9}};
  for (const From& c : from) EXPECT_EQ(utf8_offset_from_utf16(s.data(), len, c.units), c.bytes) << c.units;
  const std::string emoji = B({0xF0, 0x9F, 0x98, 0x80});
  EXPECT_EQ(utf8_offset_from_utf16(emoji.data(), 4, 1), 0u);  // the pair is not split
  EXPECT_EQ(utf8_offset_from_utf16("", 0, 3), 0u);
}

TEST(Utf16, ConversionEdges) {
  const std::string emoji = B({0xF0, 0x9F, 0x98, 0x80});
  u16 units[4] = {0, 0, 0, 0};
  // The return value is the length needed, not the length written. With room for one unit only the
  // high surrogate is stored, so callers must compare the result with their capacity.
  EXPECT_EQ(utf8_to_utf16(emoji.data(), 4, units, 1), 2u);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0);
  EXPECT_EQ(utf8_to_utf16(emoji.data(), 4, nullptr, 0), 2u);
  EXPECT_EQ(utf8_to_utf16(emoji.data(), 4, units, 4), 2u);
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, which gives
  // D83D and DE00.
  EXPECT_EQ(units[1], 0xDE00);

  char out[16];
  const u16 pair[] = {0xD83D, 0xDE00};
  EXPECT_EQ(std::string(out, utf16_to_utf8(pair, 2, out, 16)), emoji);
  const u16 lone_low[] = {0xDE00};
  EXPECT_EQ(std::string(out, utf16_to_utf8(lone_low, 1, out, 16)), B({0xEF, 0xBF, 0xBD}));
  // Each unpaired high surrogate turns into U+FFFD (EF BF BD), and the unit after it is kept
  // rather than swallowed.
  const u16 high_then_a[] = {0xD83D, 0x41, 0xD83D};
  EXPECT_EQ(std::string(out, utf16_to_utf8(high_then_a, 3, out, 16)),
            B({0xEF, 0xBF, 0xBD, 0x41, 0xEF, 0xBF, 0xBD}));
  // Only whole characters are written; the full length is still returned.
  const u16 mix[] = {0x41, 0x20AC, 0x42};
  memset(out, 'x', sizeof(out));
  // "A" takes one byte and U+20AC needs three, so a capacity of 3 ends after "A". The "B" would
  // fit, but it must not be moved into the gap.
  EXPECT_EQ(utf16_to_utf8(mix, 3, out, 3), 5u);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 'x');
  EXPECT_EQ(utf16_to_utf8(mix, 3, out, 4), 5u);
  EXPECT_EQ(std::string(out, 4), B({0x41, 0xE2, 0x82, 0xAC}));
}

TEST(Utf16, JoinSurrogates) {
  struct Step { u16 unit; bool produced; u32 cp; };
  // The steps form one stream: the joiner carries a pending high surrogate from row to row, so
  // reordering or removing a row changes what later rows expect.
  const Step steps[] = {
      {0x41, true, 0x41},     {0xD83D, false, 0},      {0xDE00, true, 0x1F600},
      {0xDE00, false, 0},     // a low surrogate without a high one produces nothing
      {0xD83D, false, 0},     {0xD83C, false, 0},      {0xDF89, true, 0x1F389},  // second high replaces the first
      {0xD83D, false, 0},     {0x42, true, 0x42},      {0xDE00, false, 0},       // a plain unit drops the high one
  };
  Utf16Joiner j{0};
  for (const Step& s : steps) {
    u32 cp = 0;
    EXPECT_EQ(utf16_join_surrogates(&j, s.unit, &cp), s.produced) << std::hex << s.unit;
    if (s.produced) {
      EXPECT_EQ(cp, s.cp);
    }
  }
}

TEST(Unicode, CjkClassAndLineBreaks) {
  struct Cjk { u32 cp; bool cjk; };
  // The class is narrower than the Unicode blocks: 0x3042 belongs but its small form 0x3041 does
  // not. Other rows test range ends, such as 0xD7A4, one past the last Hangul syllable.
  const Cjk cjk[] = {{0x4E00, true}, {0x9FFF, true}, {0x3042, true}, {0x3041, false}, {0x30C3, false},
                     {0x30A2, true}, {0xAC00, true}, {0xD7A4, false}, {0xFF10, true}, {0xFF20, false},
                     {0x20000, true}, {0x2FFFE, false}, {0x41, false}, {0x3006, true}, {0x30FF, true}};
  for (const Cjk& c : cjk) EXPECT_EQ(unicode_is_cjk(c.cp), c.cjk) << std::hex << c.cp;

  struct Br { u32 prev; u32 next; bool can; };
  // A break needs a CJK character on at least one side, and the punctuation rules can still forbid
  // it. They depend on direction: no break before 0x3002, but one is allowed after 0x3001.
  const Br br[] = {
      {0x4E00, 0x4E8C, true},   // two ideographs
      {0x4E00, 0x3002, false},  // before the ideographic full stop
      {0x300C, 0x4E00, false},  // after the corner bracket
      {0x41, 0x4E00, true},     // Latin letter then ideograph
      {0x41, 0x42, false},      // two Latin letters
      {0x20, 0x4E00, false},    // after a blank
      {0x4E00, 0x20, false},
      {0x2E80, 0x2F00, true},
      {0x4E00, '.', false},
      {'(', 0x4E00, false},
      {0x4E00, 0x3063, false},  // small kana may not start a line
      {0x3001, 0x4E00, true},
      {0xE9, 0x2010, false},    // neither is CJK
      {0x4E00, 0x0301, false},  // combining mark
  };
  for (const Br& c : br) EXPECT_EQ(unicode_can_break_between(c.prev, c.next), c.can) << std::hex << c.prev << " " << c.next;
}

// Prints bytes in memory order, so the UTF-16 unit 0x0041 comes out as "4100" on a little-endian
// host.
std::string hex(const void* data, size_t n) {
  static const char* H = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    u8 b = ((const u8*)data)[i];
    s.push_back(H[b >> 4]);
    s.push_back(H[b & 15]);
  }
  return s;
}

// A corpus of valid and broken UTF-8 and UTF-16, converted by us and by Python's codecs.
TEST(Utf16, AgreesWithPythonCodecs) {
  // The fixed seed makes the corpus repeat from run to run, so a failing input can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::string> utf8;
  std::vector<std::vector<u16>> utf16;
  const int special[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF};
  for (int i = 0; i < 3000; i++) {
    std::string s;
    int pieces = (int)(rng() % 12);
    for (int p = 0; p < pieces; p++) {
      char enc[4];
      switch (rng() % 6) {
        case 0: s.push_back((char)(0x20 + rng() % 95)); break;
        case 1: {  // a valid character of any length
          static const u32 lim[] = {0x80, 0x800, 0x10000, 0x110000};
          // The limit is picked first so that short encodings turn up often; a uniform draw would
          // almost always give four bytes. A surrogate value encodes to zero bytes and appends
          // nothing.
          u32 cp = rng() % lim[rng() % 4];
          u32 n = utf8_encode_codepoint(cp, enc);
          s.append(enc, n);
          break;
        }
        case 2: s.push_back((char)special[rng() % (sizeof(special) / sizeof(special[0]))]); break;
        case 3: {  // a valid character cut short
          u32 n = utf8_encode_codepoint(0x800 + rng() % 0x10F000, enc);
          // Keeps between 1 and n - 1 bytes, so the last byte is always lost. The guard skips
          // surrogates, for which n is 0.
          if (n > 1) s.append(enc, 1 + rng() % (n - 1));
          break;
        }
        case 4: s.push_back((char)(rng() & 0xFF)); break;
        default: {  // overlong, surrogate and out-of-range forms
          // The first three are longer spellings of 0x2F. The rest encode 0xD800, 0xDFFF, 0x110000
          // and 0x1FFFFF. The modulus below must match the number of entries.
          static const char* forms[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xED\xA0\x80",
                                        "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF"};
          s += forms[rng() % 7];
          break;
        }
      }
    }
    utf8.push_back(s);
    std::vector<u16> u;
    int units = (int)(rng() % 10);
    for (int k = 0; k < units; k++) {
      // Half of the draws are forced surrogates, so valid pairs, lone halves and reversed pairs
      // all become likely.
      switch (rng() % 4) {
        case 0: u.push_back((u16)(0xD800 + rng() % 0x400)); break;
        case 1: u.push_back((u16)(0xDC00 + rng() % 0x400)); break;
        default: u.push_back((u16)rng()); break;
      }
    }
    utf16.push_back(u);
  }

  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir_template[] = "/tmp/qx_utf_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  {
    // The enclosing block closes the stream, which flushes the file before the script reads it.
    std::ofstream f(dir + "/in.txt");
    for (const std::string& s : utf8) f << "8 " << hex(s.data(), s.size()) << "\n";
    for (const auto& u : utf16) f << "16 " << hex(u.data(), u.size() * 2) << "\n";  // little-endian host
  }
  std::string cmd = qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/lib/base/utf_reference.py ") + dir + "/in.txt " + dir + "/out.txt";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::ifstream f(dir + "/out.txt");
  std::vector<std::string> want;
  for (std::string line; std::getline(f, line);) want.push_back(line);
  // Has to be an ASSERT, because the loops below index want without checking bounds. An empty
  // conversion still takes up a line, which keeps the numbering aligned.
  ASSERT_EQ(want.size(), utf8.size() + utf16.size());

  size_t line = 0;
  for (const std::string& s : utf8) {
    u32 n = utf8_to_utf16(s.data(), (u32)s.size(), nullptr, 0);
    // The spare element keeps the vector non-empty when n is 0.
    std::vector<u16> out(n + 1);
    EXPECT_EQ(utf8_to_utf16(s.data(), (u32)s.size(), out.data(), n), n);
    EXPECT_EQ(hex(out.data(), n * 2), want[line]) << "utf-8 input " << hex(s.data(), s.size());
    // The offset of the end of the text must equal the converted length, which ties the offset
    // code to the converter on broken input too.
    EXPECT_EQ(utf8_offset_to_utf16(s.data(), (u32)s.size(), (u32)s.size()), n);
    line++;
  }
  // line carries on from the first loop, since the UTF-16 inputs were written after all the UTF-8
  // ones.
  for (const auto& u : utf16) {
    u32 n = utf16_to_utf8(u.data(), (u32)u.size(), nullptr, 0);
    std::string out(n, 0);
    EXPECT_EQ(utf16_to_utf8(u.data(), (u32)u.size(), out.data(), n), n);
    EXPECT_EQ(hex(out.data(), n), want[line]) << "utf-16 input " << hex(u.data(), u.size() * 2);
    line++;
  }
  std::string rm = "rm -rf " + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
