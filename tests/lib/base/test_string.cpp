// Counted strings, NUL-terminated strings, fixed strings and paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"

namespace {

// Checks the string helpers by running small tables of inputs through them and comparing the
// results with literals. Text goes in as views built by V, and results come back through S as
// std::string, so failures print readably. Tests that allocate use this fixture, whose arena is
// created before each test body and destroyed after it, so returned pointers must not outlive the
// test. Pointer checks with in_arena or plain addresses then tell a fresh copy from a view into
// the input, a difference S cannot show.
struct ArenaFixture : ::testing::Test {
  Arena* arena = nullptr;
  Allocator alloc{};
  void SetUp() override {
    arena = arena_create(MB(16), 0);
    arena_allocator(&alloc, arena);
  }
  void TearDown() override { arena_destroy(arena); }
  bool in_arena(const void* p) const {
    return (const u8*)p >= arena->buffer && (const u8*)p < arena->buffer + arena->position;
  }
};

// A null value becomes an empty std::string, so null and empty look alike after S. Tests that care
// about the difference check value directly.
std::string S(String s) { return s.value ? std::string(s.value, s.len) : std::string(); }
String V(const char* s) { return string_from_cstr(s); }

TEST(CStr, SearchAndCompare) {
  struct Case { const char* h; const char* n; bool contains; bool contains_nocase; };
  // An empty needle is found in "hello" by both functions, but in an empty haystack only the
  // nocase one reports a match. Null on either side is a plain false.
  const Case cases[] = {
      {"hello", "", true, true},  {"", "", false, true},       {"hello", "ell", true, true},
      {"Hello", "hELL", false, true}, {"abc", "abcd", false, false}, {nullptr, "a", false, false},
      {"a", nullptr, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cstr_contains(c.h, c.n), c.contains) << (c.h ? c.h : "null") << " / " << (c.n ? c.n : "null");
    EXPECT_EQ(cstr_contains_nocase(c.h, c.n), c.contains_nocase) << (c.h ? c.h : "null");
  }
  EXPECT_TRUE(cstr_eq("abc", "abc"));
  EXPECT_FALSE(cstr_eq("abc", "abd"));
  EXPECT_TRUE(cstr_eq_nocase("ABC", "abc"));
  EXPECT_FALSE(cstr_eq_nocase("\xC4", "\xE4"));  // bytes above 127 are not folded
  EXPECT_FALSE(cstr_eq_nocase("abc", "ab"));

  const char* h = "one two one";
  // "one" occurs at offsets 0 and 8; the pointer comparison pins the result to the first.
  EXPECT_EQ(cstr_find(h, "one"), h);
  EXPECT_EQ(cstr_find(h, "two"), h + 4);
  EXPECT_EQ(cstr_find(h, ""), h);
  EXPECT_EQ(cstr_find(h, "three"), nullptr);
  EXPECT_EQ(cstr_find("", ""), nullptr);
  EXPECT_EQ(cstr_find(nullptr, "a"), nullptr);
  EXPECT_EQ(cstr_find_last_char(h, 'o'), h + 8);
  // The terminator does not count as part of the text, so looking for 0 finds nothing, unlike
  // strrchr.
  EXPECT_EQ(cstr_find_last_char(h, 0), nullptr);
  EXPECT_EQ(cstr_find_last_char("", 'a'), nullptr);
  EXPECT_EQ(cstr_find_last_char(nullptr, 'a'), nullptr);

  EXPECT_TRUE(cstr_ends_with("file.txt", ".txt"));
  EXPECT_TRUE(cstr_ends_with("file.txt", ""));
  EXPECT_FALSE(cstr_ends_with("txt", "a.txt"));
  EXPECT_FALSE(cstr_ends_with(nullptr, ""));
  EXPECT_FALSE(cstr_ends_with("file.TXT", ".txt"));
  EXPECT_TRUE(cstr_ends_with_nocase("file.TXT", ".txt"));
}

TEST(CStr, CopyAndParse) {
  char buf[8];
  // The filler ensures that a terminator found later was written by the copy and was not already
  // there.
  memset(buf, 'x', sizeof(buf));
  // The size is the whole destination including the NUL, so 4 leaves room for three characters.
  cstr_copy(buf, "abcdefghij", 4);
  EXPECT_STREQ(buf, "abc");
  cstr_copy(buf, "ab", 8);
  EXPECT_STREQ(buf, "ab");
  // Capacity and source length both limit the copy: here 8 - 1 = 7 characters fit out of 10, while
  // further down a count of 2 stops before the capacity does.
  cstr_copy_n(buf, 8, "abcdefghij", 10);
  EXPECT_STREQ(buf, "abcdefg");
  cstr_copy_n(buf, 1, "abc", 3);
  EXPECT_STREQ(buf, "");
  cstr_copy_n(buf, 8, "abc", 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_TRUE(string_eq_n("ab", 2, "abc", 2));
  EXPECT_FALSE(string_eq_n("ab", 2, "abc", 3));

  struct U { const char* s; bool ok; u32 v; };
  // Leading blanks are skipped and parsing stops at the first non-digit, so "  42x" gives 42.
  // Overflow is not an error: 4294967296 is 2^32 and wraps to 0 with success.
  const U uints[] = {{"  42x", true, 42}, {"-1", false, 0}, {"4294967296", true, 0}, {"", false, 0},
                     {nullptr, false, 0}, {"\t\n7", true, 7}, {"  ", false, 0}, {"4294967295", true, 4294967295u}};
  for (const U& c : uints) {
    u32 v = 12345;
    EXPECT_EQ(cstr_parse_uint(c.s, &v), c.ok) << (c.s ? c.s : "null");
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
  struct F { const char* s; bool ok; f32 v; };
  const F floats[] = {{" -1.5e3", true, -1500.0f}, {".5", true, 0.5f}, {"+2", true, 2.0f}, {"abc", false, 0},
                      {"-", false, 0}, {nullptr, false, 0}, {"0.1", true, 0.1f}};
  for (const F& c : floats) {
    f32 v = 9;
    EXPECT_EQ(cstr_parse_float(c.s, &v), c.ok) << (c.s ? c.s : "null");
    if (c.ok) {
      // Exact equality is intended: 0.1 has to give the same f32 as the literal 0.1f.
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
}

TEST_F(ArenaFixture, DuplicatesAreNulTerminatedCopies) {
  char* d = cstr_dup_n(&alloc, "hello world", 5);
  EXPECT_STREQ(d, "hello");
  EXPECT_TRUE(in_arena(d));
  String s = string_dup_cstr("abc", &alloc);
  EXPECT_EQ(s.len, 3u);
  // len leaves out the terminator, so index 3 is one past the text yet still readable.
  EXPECT_EQ(s.value[3], 0);
  String n = string_dup_n("xyz123", 3, &alloc);
  EXPECT_EQ(S(n), "xyz");
  EXPECT_EQ(n.value[3], 0);
  // The view covers three characters of a longer literal, so the terminator has to come from the
  // copy, not from the source.
  char* c = string_to_cstr(String{"abcdef", 3}, &alloc);
  EXPECT_STREQ(c, "abc");
  char* e = string_to_cstr(String{nullptr, 0}, &alloc);
  EXPECT_STREQ(e, "");
}

TEST(Str, CompareAndPrefixes) {
  EXPECT_TRUE(string_eq(String{nullptr, 0}, String{"", 0}));
  // Only the first len characters take part; the "def" behind the view must not matter.
  EXPECT_TRUE(string_eq(V("abc"), String{"abcdef", 3}));
  EXPECT_FALSE(string_eq(V("abc"), V("abd")));
  EXPECT_TRUE(string_eq_nocase(V("HeLLo"), V("hello")));
  EXPECT_FALSE(string_eq_nocase(V("hello"), V("hell")));
  EXPECT_TRUE(string_starts_with(V("prefix.rest"), V("prefix")));
  EXPECT_TRUE(string_starts_with(V("x"), String{nullptr, 0}));
  EXPECT_FALSE(string_starts_with(V("pre"), V("prefix")));
  EXPECT_TRUE(string_ends_with(V("a.qxt"), V(".qxt")));
  EXPECT_FALSE(string_ends_with(V("qxt"), V(".qxt")));
  String rest = string_strip_prefix(V("assets/mesh"), V("assets/"));
  EXPECT_EQ(S(rest), "mesh");
  String none = string_strip_prefix(V("mesh"), V("assets/"));
  // A missing prefix is reported by a null value. S would turn that into "", the same as a text
  // that equals its prefix.
  EXPECT_EQ(none.value, nullptr);
  EXPECT_EQ(none.len, 0u);
}

TEST_F(ArenaFixture, ReplaceAll) {
  struct Case { const char* s; const char* pat; const char* rep; const char* want; };
  // Matches are taken left to right without overlap: in "aaa" the first two letters become "b" and
  // the last stays, giving "ba". An empty pattern changes nothing.
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"}, {"aaaa", "aa", "b", "bb"},  {"aaa", "aa", "b", "ba"},
      {"hello", "", "x", "hello"},     {"hello", "xyz", "q", "hello"}, {"abab", "ab", "", ""},
      {"", "a", "b", ""},              {"ab", "abc", "x", "ab"},
  };
  for (const Case& c : cases) {
    String r = string_replace_all(V(c.s), V(c.pat), V(c.rep), &alloc);
    EXPECT_EQ(S(r), c.want) << c.s << " " << c.pat;
    EXPECT_EQ(r.value[r.len], 0);
    // This holds for the rows without a match too, so the result is a copy even when the text is
    // unchanged.
    EXPECT_TRUE(in_arena(r.value));
  }
}

TEST(Str, SplitAndTokenize) {
  struct Case { const char* text; const char* sep; std::vector<std::string> pieces; };
  // There is one more piece than there are separators: "a,b," has two and yields three pieces, the
  // last one empty. Empty text therefore still yields one empty piece.
  const Case cases[] = {
      {"a,b,", ",", {"a", "b", ""}},
      {"", ",", {""}},
      {"one::two", "::", {"one", "two"}},
      {"abc", ",", {"abc"}},
      {",", ",", {"", ""}},
  };
  for (const Case& c : cases) {
    StrSplit sp;
    string_split_init(&sp, V(c.text), V(c.sep));
    // The loop below stops at ten pieces, so a splitter that never finishes fails the comparison
    // instead of hanging the test.
    std::vector<std::string> got;
    String piece;
    while (string_split_next(&sp, &piece) && got.size() < 10) got.push_back(S(piece));
    EXPECT_EQ(got, c.pieces) << c.text;
    // -1 marks a finished split; 0 could not, because it is the starting position.
    EXPECT_EQ(sp.pos, -1);
  }
  struct T { const char* text; const char* delims; std::vector<std::string> tokens; };
  // Unlike splitting, a run of delimiters counts as one and yields no empty tokens, so blank text
  // gives none. With no delimiters the whole text is one token.
  const T toks[] = {
      {"  key = value\n", " =\n", {"key", "value"}},
      {"a b", "", {"a b"}},
      {"   ", " ", {}},
      {"x", " ", {"x"}},
  };
  for (const T& c : toks) {
    StrTokenizer t{V(c.text), 0, c.delims};
    std::vector<std::string> got;
    String tok;
    while (string_tokenize_next(&t, &tok) && got.size() < 10) got.push_back(S(tok));
    EXPECT_EQ(got, c.tokens) << c.text;
  }
  // The position stays on the delimiter that ended a token.
  StrTokenizer t{V("ab cd"), 0, " "};
  String tok;
  ASSERT_TRUE(string_tokenize_next(&t, &tok));
  EXPECT_EQ(t.pos, 2u);
}

TEST_F(ArenaFixture, Paths) {
  struct Case { const char* path; const char* filename; const char* ext; const char* stem; };
  // Both slash kinds separate, the extension keeps its dot and starts at the last one, and a dot
  // in a directory name does not count.
  const Case cases[] = {
      {"a/b\\c.txt", "c.txt", ".txt", "c"},
      {"archive.tar.gz", "archive.tar.gz", ".gz", "archive.tar"},
      {"dir.d/file", "file", "", "file"},
      {"x/name.ext", "name.ext", ".ext", "name"},
      {"x/name", "name", "", "name"},
      {"dir/", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(string_path_filename(V(c.path))), c.filename) << c.path;
    EXPECT_EQ(S(string_path_extension(V(c.path))), c.ext) << c.path;
    EXPECT_EQ(S(string_path_stem(V(c.path), &alloc)), c.stem) << c.path;
  }
  // Views versus copies.
  String p = V("x/name.ext");
  // Cutting off an extension needs a copy, since a view into the path could not be NUL-terminated
  // there. Without an extension the stem is a view into the path, as the check on q shows.
  String stem = string_path_stem(p, &alloc);
  EXPECT_TRUE(in_arena(stem.value));
  EXPECT_EQ(stem.value[stem.len], 0);
  String q = V("x/name");
  EXPECT_EQ(string_path_stem(q, &alloc).value, q.value + 2);
  EXPECT_EQ(string_path_extension(V("dir.d/file")).value, nullptr);
  EXPECT_EQ(string_path_filename(q).value, q.value + 2);

  // A root-level file has an empty but non-null directory, while a bare name has a null one.
  String d = string_path_dirname(V("/file"), &alloc);
  EXPECT_NE(d.value, nullptr);
  EXPECT_EQ(d.len, 0u);
  EXPECT_TRUE(in_arena(d.value));
  String none = string_path_dirname(V("file"), &alloc);
  EXPECT_EQ(none.value, nullptr);
  EXPECT_EQ(S(string_path_dirname(V("a/b\\c.txt"), &alloc)), "a/b");

  struct J { const char* a; const char* b; const char* want; };
  // Exactly one separator ends up at the seam. One already present is kept, backslash included,
  // and "/" is added only when neither side has one.
  const J joins[] = {{"dir", "file", "dir/file"}, {"dir/", "/file", "dir/file"}, {"dir/", "file", "dir/file"},
                     {"dir", "/file", "dir/file"}, {"dir\\", "file", "dir\\file"}, {"dir\\", "\\f", "dir\\f"}};
  for (const J& j : joins) {
    String r = string_path_join(V(j.a), V(j.b), &alloc);
    EXPECT_EQ(S(r), j.want);
    EXPECT_EQ(r.value[r.len], 0);
  }
  String b = V("file");
  // With one side empty the other comes back uncopied, so the result lives only as long as that
  // input.
  EXPECT_EQ(string_path_join(String{nullptr, 0}, b, &alloc).value, b.value);
  String a = V("dir");
  EXPECT_EQ(string_path_join(a, String{"", 0}, &alloc).value, a.value);
}

TEST(FixedString, SettersTruncate) {
  const std::string hundred(100, 'q');
  String64Bytes s64;
  memset(&s64, 'z', sizeof(s64));
  string64_set(&s64, hundred.c_str());
  EXPECT_EQ(s64.len, 63u);
  EXPECT_EQ(strlen(s64.value), 63u);
  String32Bytes s32;
  string32_set(&s32, hundred.c_str());
  EXPECT_EQ(s32.len, 31u);
  EXPECT_EQ(s32.value[31], 0);
  String256Bytes s256;
  string256_set(&s256, "short");
  EXPECT_EQ(S(string256_view(&s256)), "short");
  // The buffer still holds 63 letters from the earlier set, so leftovers behind the new text would
  // show up in the loop below.
  string64_set_n(&s64, "abcdef", 3);
  EXPECT_EQ(s64.len, 3u);
  EXPECT_STREQ(s64.value, "abc");
  for (u32 i = 3; i < 64; i++) EXPECT_EQ(s64.value[i], 0);  // all 64 bytes cleared
  string64_set_n(&s64, hundred.c_str(), 100);
  EXPECT_EQ(s64.len, 63u);
  EXPECT_EQ(s64.value[63], 0);
}

}  // namespace
