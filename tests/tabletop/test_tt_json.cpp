// The game's JSON tree and writers against Python's json module and Decimal, the edge cases of the
// tree reader, the scratch-memory refusal, and SHA-256 digests as text.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_json.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Scratch {
  Arena* arena;
  Allocator alloc;
  explicit Scratch(u64 reserve = MB(512)) {
    arena = ARENA_CREATE(reserve, 0);
    arena_allocator(&alloc, arena);
  }
  ~Scratch() { arena_destroy(arena); }
};

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Runs json_reference.py over the lines; returns its output.
std::string run_reference(const char* mode, const std::string& lines) {
  char path[] = "/tmp/tt_jsonXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, lines.data(), lines.size()), (ssize_t)lines.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/json_reference.py " + mode + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  return out;
}

// One scratch arena for every small write, emptied after each (the number tables write 100,000).
std::string written(void (*fn)(StringBuilder*, const void*), const void* arg) {
  static Scratch s(MB(8));
  StringBuilder sb;
  sb_create(&sb, 64, &s.alloc);
  fn(&sb, arg);
  std::string out(sb_data(&sb), sb_len(&sb));
  arena_reset(s.arena);
  return out;
}

std::string write_str(const char* text) {
  return written([](StringBuilder* sb, const void* t) { tt_json_write_string(sb, (const char*)t); }, text);
}

std::string write_fixed(f64 v, u32 n) {
  struct A { f64 v; u32 n; } a{v, n};
  return written([](StringBuilder* sb, const void* p) { tt_json_write_fixed(sb, ((const A*)p)->v, ((const A*)p)->n); }, &a);
}

// The tree written back as JSON with round-trip numbers (for the reference comparison).
void canon(const TtJsonValue& v, std::string* out) {
  char num[40];
  switch (v.kind) {
    case TT_JSON_NULL: *out += "null"; break;
    case TT_JSON_BOOL: *out += v.number != 0 ? "true" : "false"; break;
    case TT_JSON_NUMBER: snprintf(num, sizeof num, "%.17g", v.number); *out += num; break;
    case TT_JSON_STRING: *out += write_str(v.string); break;
    case TT_JSON_ARRAY:
    case TT_JSON_OBJECT: {
      bool obj = v.kind == TT_JSON_OBJECT;
      *out += obj ? '{' : '[';
      for (u32 i = 0; i < v.count; ++i) {
        if (i) *out += ',';
        if (obj) {
          *out += write_str(v.keys[i]);
          *out += ':';
        }
        canon(v.items[i], out);
      }
      *out += obj ? '}' : ']';
      break;
    }
  }
}

struct Gen {
  u64 state;
  u32 next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (u32)(state >> 33);
  }
  u32 below(u32 n) { return next() % n; }
  void blanks(std::string* s) {
    static const char b[] = {' ', '\t', '\n', '\r'};
    for (u32 n = below(3) == 0 ? below(3) : 0; n; --n) *s += b[below(4)];
  }
  void string(std::string* s) {
    static const char* pieces[] = {"a", "Zq", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\u0001", "\\ud83d\\ude00",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb2", " ", "key", "\\b\\f\\r"};
    *s += '"';
    for (u32 n = below(6); n; --n) *s += pieces[below(16)];
    *s += '"';
  }
  void number(std::string* s) {
    char buf[48];
    switch (below(4)) {
      case 0: snprintf(buf, sizeof buf, "%d", (i32)next() - (i32)(1u << 30)); break;
      case 1: snprintf(buf, sizeof buf, "%.17g", ((f64)next() / 4294967296.0 - 0.5) * 1e6); break;
      case 2: snprintf(buf, sizeof buf, "%de%d", (i32)below(2000) - 1000, (i32)below(60) - 30); break;
      default: snprintf(buf, sizeof buf, "-0.%05u", below(100000)); break;
    }
    *s += buf;
  }
  void value(std::string* s, u32 depth) {
    blanks(s);
    u32 k = depth >= TT_JSON_MAX_DEPTH ? below(4) : below(depth < 6 ? 7 : 6) ;
    if (depth >= TT_JSON_MAX_DEPTH && k > 3) k = 3;
    switch (k) {
      case 0: *s += below(2) ? "true" : "false"; break;
      case 1: *s += "null"; break;
      case 2: string(s); break;
      case 3: number(s); break;
      default: {
        bool obj = below(2);
        *s += obj ? '{' : '[';
        u32 n = below(depth > 2 ? 3 : 7);
        if (depth < TT_JSON_MAX_DEPTH && below(12) == 0) n = 1;  // sometimes a deep chain
        for (u32 i = 0; i < n; ++i) {
          if (i) *s += ',';
          if (obj) {
            blanks(s);
            if (below(5) == 0) *s += "\"dup\"";
            else string(s);
            blanks(s);
            *s += ':';
          }
          value(s, depth + 1);
        }
        blanks(s);
        *s += obj ? '}' : ']';
      }
    }
    blanks(s);
  }
};

TEST(TtJson, RandomDocumentsEqualPythonJson) {
  Gen g{12345};
  std::string lines;
  Scratch s;
  u32 deepest = 0;
  for (u32 i = 0; i < 3000; ++i) {
    std::string doc;
    if (i % 50 == 0) {  // a chain 32 levels deep below the root
      for (u32 d = 0; d < TT_JSON_MAX_DEPTH; ++d) doc += (d & 1) ? "{\"k\":" : "[";
      doc += "1";
      for (u32 d = TT_JSON_MAX_DEPTH; d-- > 0;) doc += (d & 1) ? "}" : "]";
      deepest++;
    } else {
      g.value(&doc, 0);
    }
    ASSERT_TRUE(json_validate(doc.c_str(), (u32)doc.size())) << doc;
    TtJsonValue v = tt_json_parse_text(doc.c_str(), &s.alloc);
    std::string c;
    canon(v, &c);
    lines += hex(doc) + " " + hex(c) + "\n";
    arena_reset(s.arena);
  }
  std::string out = run_reference("tree", lines);
  EXPECT_EQ(out, "checked 3000\n");
  EXPECT_EQ(deepest, 60u);
}

TEST(TtJson, StringsRoundTripThroughPython) {
  std::string lines;
  for (u32 b = 1; b < 256; ++b) {
    char t[4] = {'x', (char)b, 'y', 0};
    lines += hex(t) + " " + hex(write_str(t)) + "\n";
  }
  Gen g{7};
  static const char* utf8[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb2", "\x7f", "\x1b", "\"", "\\", "\x01"};
  for (u32 i = 0; i < 2000; ++i) {
    std::string t;
    for (u32 n = g.below(20); n; --n) t += utf8[g.below(9)];
    lines += hex(t) + " " + hex(write_str(t.c_str())) + "\n";
  }
  EXPECT_EQ(run_reference("strings", lines), "checked 2255\n");
  // The escapes as written.
  EXPECT_EQ(write_str("\t\"\\\x01"), "\"\\t\\\"\\\\\\u0001\"");
  EXPECT_EQ(write_str("\x1b\b\f\n\r"), "\"\\u001b\\b\\f\\n\\r\"");
  EXPECT_EQ(write_str(nullptr), "\"\"");
}

TEST(TtJson, FixedDecimalsEqualDecimalHalfUp) {
  std::string lines;
  Gen g{99};
  auto add = [&](f64 v, u32 n) {
    char bits[17];
    u64 b;
    memcpy(&b, &v, 8);
    std::string raw((const char*)&b, 8);
    snprintf(bits, sizeof bits, "%s", hex(raw).c_str());
    lines += std::string(bits) + " " + std::to_string(n) + " " + hex(write_fixed(v, n)) + "\n";
  };
  u32 count = 0;
  for (u32 i = 0; i < 100000; ++i, ++count) {
    u32 n = i % 7;
    f64 v;
    switch (i % 5) {
      case 0: v = ((i32)g.below(2000001) - 1000000) / 8.0 / pow(10.0, n); break;            // halves
      case 1: v = -(f64)g.below(1000) * 1e-9; break;                                        // tiny negatives
      case 2: v = (f32)(((f64)g.next() / 4294967296.0 - 0.5) * 20.0); break;                // f32 values
      case 3: v = ((f64)g.next() / 4294967296.0 - 0.5) * pow(10.0, (f64)g.below(20)); break;
      default: v = ((i32)g.below(20001) - 10000) * 0.5 * pow(10.0, -(f64)n); break;
    }
    add(v, n);
  }
  add(-0.0, 5), add(NAN, 5), add(INFINITY, 3), add(-INFINITY, 2), add(0.5, 0), add(-2.5, 0), add(1e300, 2);
  EXPECT_EQ(run_reference("fixed", lines), "checked " + std::to_string(count + 7) + "\n");
  EXPECT_EQ(write_fixed(-0.000001, 5), "-0.00000");
  EXPECT_EQ(write_fixed(-0.0, 5), "0.00000");
  EXPECT_EQ(write_fixed(0.125, 2), "0.13");
  EXPECT_EQ(write_fixed(-0.125, 2), "-0.13");
  EXPECT_EQ(write_fixed(-9.5, 0), "-10");
  EXPECT_EQ(write_fixed(999.5, 0), "1000");
  EXPECT_EQ(write_fixed(99.875, 2), "99.88");
}

TEST(TtJson, VectorsAndQuaternions) {
  Scratch s;
  StringBuilder sb;
  sb_create(&sb, 64, &s.alloc);
  tt_json_write_vec3(&sb, v3{1, -0.25f, 0});
  tt_json_write_vec3(&sb, v3{-0.000001f, 0, 0});
  tt_json_write_quat(&sb, quat{0, 0, 0, 1});
  EXPECT_STREQ(sb_data(&sb), "[1.00000,-0.25000,0.00000][-0.00000,0.00000,0.00000][0.00000,0.00000,0.00000,1.00000]");
}

TEST(TtJson, TreeEdgeCases) {
  Scratch s;
  TtJsonValue v = tt_json_parse_text(" [ ] ", &s.alloc);
  EXPECT_EQ(v.kind, (u32)TT_JSON_ARRAY);
  EXPECT_EQ(v.count, 0u);
  EXPECT_EQ(v.items, nullptr);
  EXPECT_EQ(v.keys, nullptr);
  v = tt_json_parse_text("{}", &s.alloc);
  EXPECT_EQ(v.kind, (u32)TT_JSON_OBJECT);
  EXPECT_EQ(v.items, nullptr);

  v = tt_json_parse_text("[1,2,3,4,5,6,7,8,9]", &s.alloc);
  ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY);
  ASSERT_EQ(v.count, 9u);
  for (u32 i = 0; i < 9; ++i) {
    EXPECT_EQ(v.items[i].number, i + 1.0);
    EXPECT_EQ(v.keys[i], nullptr);
  }

  v = tt_json_parse_text("{\"a\":1,\"a\":\"x\",\"t\":true}", &s.alloc);
  ASSERT_EQ(v.count, 3u);
  EXPECT_EQ(tt_json_get_number(&v, "a", 7), 1.0f);
  EXPECT_STREQ(tt_json_get_string(&v, "a", "def"), "def");
  EXPECT_EQ(tt_json_get_number(&v, "t", 0), 1.0f);
  EXPECT_EQ(tt_json_get_number(&v, "missing", 5), 5.0f);
  EXPECT_EQ(tt_json_get_number(nullptr, "a", 4), 4.0f);

  // 33 arrays around a number: refused at the innermost level, which fails its array; the root
  // comes back without the number.
  std::string deep(33, '[');
  deep += "1" + std::string(33, ']');
  v = tt_json_parse_text(deep.c_str(), &s.alloc);
  const TtJsonValue* at = &v;
  u32 levels = 0;
  while (at->kind == TT_JSON_ARRAY && at->count == 1) at = &at->items[0], levels++;
  EXPECT_EQ(at->kind, (u32)TT_JSON_NULL);
  EXPECT_EQ(levels, 32u);
  std::string ok(32, '[');
  ok += "1" + std::string(32, ']');
  v = tt_json_parse_text(ok.c_str(), &s.alloc);
  EXPECT_EQ(v.kind, (u32)TT_JSON_ARRAY);

  struct Case { const char* text; u32 kind; f64 number; };
  const Case cases[] = {
      {"{\"a\" 1}", TT_JSON_NULL, 0},      // no colon
      {"{1:2}", TT_JSON_NULL, 0},           // no name
      {"[1 2]", TT_JSON_NULL, 0},           // no comma
      {"[1,2", TT_JSON_NULL, 0},            // no closing bracket
      {"[tru]", TT_JSON_NULL, 0},           // misspelt literal
      {"nul", TT_JSON_NULL, 0},
      {"", TT_JSON_NUMBER, 0},              // an empty text is the number 0
      {"\v\f 12.5\v", TT_JSON_NUMBER, 12.5},  // blanks 9 to 13
      {"[\v1\f,\v2]", TT_JSON_ARRAY, 0},
      {"false", TT_JSON_BOOL, 0},
      {"\"abc", TT_JSON_STRING, 0},         // unterminated: a string node with no text
  };
  for (const Case& c : cases) {
    v = tt_json_parse_text(c.text, &s.alloc);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    EXPECT_EQ(v.number, c.number) << c.text;
  }
  v = tt_json_parse_text("\"abc", &s.alloc);
  EXPECT_EQ(v.string, nullptr);
}

// A hostile document that would grow far beyond the scratch memory fails to a null node instead
// of stopping the program.
TEST(TtJson, RepeatedMemberNamesReadAlike) {
  // Names seen before are shared; names alike in their first and last letters and length, escaped
  // spellings of a plain name, names at and past the shared length, and non-ASCII names each read
  // as written, in every object.
  const std::string long48(48, 'n'), long49(49, 'n');
  const char* names[] = {"abc", "axc", "abc", "a\\u0062c", "\xc3\xa9t\xc3\xa9", long48.c_str(), long49.c_str(), "", "x"};
  const char* want[] = {"abc", "axc", "abc", "abc", "\xc3\xa9t\xc3\xa9", long48.c_str(), long49.c_str(), "", "x"};
  std::string doc = "[";
  for (u32 o = 0; o < 40; ++o) {
    doc += o ? ",{" : "{";
    for (u32 i = 0; i < 9; ++i) doc += std::string(i ? "," : "") + "\"" + names[(i + o) % 9] + "\":" + std::to_string(i);
    doc += "}";
  }
  doc += "]";
  Scratch s;
  TtJsonValue v = tt_json_parse_text(doc.c_str(), &s.alloc);
  ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY);
  ASSERT_EQ(v.count, 40u);
  for (u32 o = 0; o < 40; ++o) {
    const TtJsonValue& obj = v.items[o];
    ASSERT_EQ(obj.count, 9u);
    for (u32 i = 0; i < 9; ++i) {
      EXPECT_STREQ(obj.keys[i], want[(i + o) % 9]) << o << " " << i;
      EXPECT_EQ(obj.items[i].number, (f64)i);
    }
    // The first of the equal names is found.
    u32 first = 0;
    while (strcmp(want[(first + o) % 9], "abc") != 0) ++first;
    EXPECT_EQ(tt_json_find(&obj, "abc")->number, (f64)first);
  }
}

TEST(TtJson, GuessedStringsReadAsWritten) {
  // A name or string value is first compared with the one that followed the previous one last
  // time. Names that begin other names, names of 15, 16 and 17 bytes that differ only in their last
  // byte, an escaped spelling and a non-ASCII one, in random orders, each read as written.
  const std::string k14(14, 'k'), k15(15, 'k'), k16(16, 'k');
  const std::string texts[] = {"b", "bc", "bcd", "bc\\\"", "\xc3\xa9", k14 + "a", k14 + "b", k15 + "a", k15 + "b",
                               k16 + "a", k16 + "b"};
  const std::string want[] = {"b", "bc", "bcd", "bc\"", "\xc3\xa9", k14 + "a", k14 + "b", k15 + "a", k15 + "b",
                              k16 + "a", k16 + "b"};
  const u32 kinds = 11;
  Gen g{7};
  std::vector<std::vector<u32>> picks(300);
  std::string doc = "[";
  for (u32 o = 0; o < 300; ++o) {
    doc += o ? ",{" : "{";
    for (u32 i = 0, n = 1 + g.below(6); i < n; ++i) {
      // Mostly the same few orders, so that guesses are made, hit and miss.
      u32 key = g.below(4) ? (i * 3 + o % 2) % kinds : g.below(kinds), value = g.below(kinds);
      picks[o].push_back(key);
      picks[o].push_back(value);
      doc += std::string(i ? "," : "") + "\"" + texts[key] + "\":\"" + texts[value] + "\"";
    }
    doc += "}";
  }
  doc += "]";
  Scratch s;
  TtJsonValue v = tt_json_parse_text(doc.c_str(), &s.alloc);
  ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY);
  ASSERT_EQ(v.count, 300u);
  for (u32 o = 0; o < 300; ++o) {
    const TtJsonValue& obj = v.items[o];
    ASSERT_EQ(obj.count * 2, (u32)picks[o].size()) << o;
    for (u32 i = 0; i < obj.count; ++i) {
      EXPECT_EQ(obj.keys[i], want[picks[o][2 * i]]) << o << " " << i;
      ASSERT_EQ(obj.items[i].kind, (u32)TT_JSON_STRING);
      EXPECT_EQ(obj.items[i].string, want[picks[o][2 * i + 1]]) << o << " " << i;
    }
  }
  // A guess at the very end of the text reads nothing past it: the cut name fails its object.
  for (const char* cut : {"[{\"bc\":1},{\"bc\":1},{\"b", "[{\"bc\":1},{\"bc\":1},{\"bc", "[\"bc\",\"bc\",\"b"}) {
    std::string text = cut;
    char* copy = (char*)arena_alloc(s.arena, text.size() + 1, 1, 0);
    memcpy(copy, text.c_str(), text.size() + 1);
    EXPECT_EQ(tt_json_parse_text(copy, &s.alloc).kind, (u32)TT_JSON_NULL) << cut;
  }
}

TEST(TtJson, NumbersReadAsTheCursorReadsThem) {
  // Plain decimals of every length around the 15-digit one-pass limit, zeros of both signs, leading
  // zeros after the point, exponents and long forms: each element equals the cursor's reading bit
  // for bit, whatever follows it.
  Gen g{99};
  std::vector<std::string> texts = {"0", "-0", "0.0", "-0.00000", "0.00001", "-0.60000", "1", "-1", "123456789012345",
                                    "1234567890123456", "0.123456789012345", "0.1234567890123456", "9007199254740993",
                                    "1e5", "1.5E-3", "-0.0e0", "100000000000000000000000", "0.30000000000000004"};
  for (u32 i = 0; i < 20000; ++i) {
    std::string t = g.below(2) ? "-" : "";
    u32 whole = g.below(10), frac = g.below(12);
    if (!whole) t += "0";
    for (u32 k = 0; k < whole; ++k) t += (char)('0' + (k ? g.below(10) : 1 + g.below(9)));
    if (frac || !whole) {
      t += ".";
      for (u32 k = 0; k <= frac; ++k) t += (char)('0' + g.below(10));
    }
    texts.push_back(t);
  }
  // Short and long tails: a number read sixteen bytes at a time needs seventeen before the end.
  const char* after[] = {"]", " ]", ",1]", "\n]", ",0,0,0,0,0,0,0,0,0,0,0,0]", "                  ]"};
  Scratch s;
  for (u32 i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    JsonReader cur;
    json_reader_init(&cur, t.c_str(), &s.alloc);
    f64 want = json_read_number(&cur);
    std::string doc = "[" + t + after[i % 6];
    TtJsonValue v = tt_json_parse_text(doc.c_str(), &s.alloc);
    ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY) << doc;
    ASSERT_GE(v.count, 1u) << doc;
    ASSERT_EQ(v.items[0].kind, (u32)TT_JSON_NUMBER) << doc;
    u64 a, b;
    memcpy(&a, &want, 8);
    memcpy(&b, &v.items[0].number, 8);
    EXPECT_EQ(a, b) << t;
    arena_reset(s.arena);
  }
  // Sixteen digits are past the one-pass limit even when each part has at most eight.
  for (const char* t : {"99999999.99999999", "-12345678.98765432"}) {
    JsonReader cur;
    json_reader_init(&cur, t, &s.alloc);
    f64 want = json_read_number(&cur);
    std::string doc = std::string("[") + t + ",0,0,0,0,0,0,0,0,0,0,0,0]";
    TtJsonValue v = tt_json_parse_text(doc.c_str(), &s.alloc);
    ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY) << doc;
    u64 a, b;
    memcpy(&a, &want, 8);
    memcpy(&b, &v.items[0].number, 8);
    EXPECT_EQ(a, b) << t;
  }
  // Not delimited as a number ends: the container fails as before.
  EXPECT_EQ(tt_json_parse_text("[1.5x]", &s.alloc).kind, (u32)TT_JSON_NULL);
  EXPECT_EQ(tt_json_parse_text("[01]", &s.alloc).kind, (u32)TT_JSON_NULL);
  EXPECT_EQ(tt_json_parse_text("[1.5x,0,0,0,0,0,0,0,0,0,0,0,0]", &s.alloc).kind, (u32)TT_JSON_NULL);
  EXPECT_EQ(tt_json_parse_text("[01,0,0,0,0,0,0,0,0,0,0,0,0]", &s.alloc).kind, (u32)TT_JSON_NULL);
}

TEST(TtJson, DocumentLargerThanScratchIsRefused) {
  std::string big = "[";
  for (u32 i = 0; i < 400000; ++i) big += "0,";
  big += "0]";
  Scratch small(MB(4));
  TtJsonValue v = tt_json_parse_text(big.c_str(), &small.alloc);
  EXPECT_EQ(v.kind, (u32)TT_JSON_NULL);
  Scratch large(MB(256));
  v = tt_json_parse_text(big.c_str(), &large.alloc);
  ASSERT_EQ(v.kind, (u32)TT_JSON_ARRAY);
  EXPECT_EQ(v.count, 400001u);
  // Long strings are checked the same way.
  std::string str = "[\"" + std::string(MB(5), 'a') + "\"]";
  v = tt_json_parse_text(str.c_str(), &small.alloc);
  EXPECT_EQ(v.kind, (u32)TT_JSON_NULL);
}

TEST(TtSha256, PublishedDigests) {
  struct Case { u32 size; char fill; const char* digest; };
  // Python: hashlib.sha256(b'a' * n).hexdigest()
  const Case cases[] = {
      {0, 'a', "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, 'a', "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, 'a', "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {64, 'a', "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    std::string data(c.size, c.fill);
    TtSha256Digest d = tt_sha256(data.data(), c.size);
    EXPECT_EQ(d.length, 64u);
    EXPECT_STREQ(d.text, c.digest) << c.size;
    for (u32 i = 65; i < 128; ++i) EXPECT_EQ(d.text[i], 0);
    String128Bytes h = tt_sha256_hex(data.data(), c.size);
    EXPECT_EQ(h.len, 64u);
    EXPECT_STREQ(h.value, c.digest);  // terminated: usable as text
  }
}

}  // namespace
