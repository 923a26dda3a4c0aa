// System fonts against fontconfig's own answers (fc-match, fc-list): families, weights, styles,
// collection members and their hashes, refusals of unknown families, fallback for a CJK code
// point, and the outline-level assertions.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "lib/profile/profile_zone.h"
#include "lib/algo/algo_random.h"
#include "os/desktop/os_font.h"
#include "os/process/process_test_util.h"

// fontconfig loses a few bytes while it parses its configuration files in FcInit (its own leak,
// once per process); the sanitizer build of this test program is told to ignore it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What fc-match picks for a pattern: "file|index".
std::string fc_match(const std::string& pattern) { return run("fc-match -f '%{file}|%{index}' '" + pattern + "'"); }

void expect_matches(OsFont* font, const std::string& expect, const std::string& what) {
  ASSERT_TRUE(font) << what;
  size_t bar = expect.find('|');
  std::string file = expect.substr(0, bar);
  u32 index = (u32)atoi(expect.c_str() + bar + 1);
  std::string bytes = file_bytes(file);
  u32 size = 0, face = 99;
  const u8* data = os_font_bytes(font, &size, &face);
  ASSERT_TRUE(data);
  EXPECT_EQ(os_font_kind(font), (u32)OS_FONT_KIND_BYTES);
  ASSERT_EQ(size, bytes.size()) << what << " vs " << file;
  EXPECT_EQ(memcmp(data, bytes.data(), size), 0) << what;
  EXPECT_EQ(face, index) << what;
  EXPECT_EQ(os_font_hash(font), wyhash(data, size, face));
}

}  // namespace

TEST(OsFont, FamiliesWeightsAndStylesAgreeWithFcMatch) {
  struct Case {
    const char* family;
    u16 weight;
    u32 bold, italic;
    const char* fc_pattern;
  } cases[] = {
      {"DejaVu Sans", 0, 0, 0, "DejaVu Sans:weight=regular:slant=roman"},
      {"DejaVu Sans", 0, 1, 0, "DejaVu Sans:weight=bold:slant=roman"},
      {"DejaVu Sans", 700, 0, 1, "DejaVu Sans:weight=bold:slant=italic"},
      {"dejavu serif", 700, 0, 1, "DejaVu Serif:weight=bold:slant=italic"},
      {"DejaVu Sans Mono", 400, 0, 0, "DejaVu Sans Mono:weight=regular"},
      // Weight 300 finds the family installed per weight, "DejaVu Sans Light".
      {"DejaVu Sans", 300, 0, 0, "DejaVu Sans Light:weight=regular"},
      {"WenQuanYi Micro Hei", 400, 0, 0, "WenQuanYi Micro Hei"},
      {"WenQuanYi Micro Hei Mono", 400, 0, 0, "WenQuanYi Micro Hei Mono"},
  };
  for (const Case& c : cases) {
    OsFontDesc d{};
    d.family = c.family;
    d.weight = c.weight;
    d.bold = c.bold;
    d.italic = c.italic;
    OsFont* f = os_font(&d);
    expect_matches(f, fc_match(c.fc_pattern), c.fc_pattern);
    os_font_release(f);
  }
  // No family: monospace asks for the monospace family, nothing for the message font.
  OsFontDesc mono{};
  mono.monospace = 1;
  OsFont* f = os_font(&mono);
  expect_matches(f, fc_match("monospace:weight=regular"), "monospace");
  os_font_release(f);
  f = os_font(nullptr);
  expect_matches(f, fc_match("sans-serif:weight=regular"), "sans-serif");
  os_font_release(f);
}

TEST(OsFont, CollectionMembersShareBytesButNotHashes) {
  OsFontDesc d{};
  d.family = "WenQuanYi Micro Hei";
  OsFont* a = os_font(&d);
  d.family = "WenQuanYi Micro Hei Mono";
  OsFont* b = os_font(&d);
  ASSERT_TRUE(a && b);
  u32 sa, sb, ia, ib;
  const u8* da = os_font_bytes(a, &sa, &ia);
  const u8* db = os_font_bytes(b, &sb, &ib);
  ASSERT_EQ(sa, sb);
  EXPECT_EQ(memcmp(da, db, sa), 0);
  EXPECT_EQ(memcmp(da, "ttcf", 4), 0);
  EXPECT_EQ(ia, 0u);
  EXPECT_EQ(ib, 1u);
  EXPECT_NE(os_font_hash(a), os_font_hash(b));
  os_font_release(a);
  os_font_release(b);
  // The hash is wyhash: with seed 0 it equals the profiler's wyhash of the same bytes.
  const char text[] = "the quick brown fox jumps over the lazy dog, twice over to pass 48 bytes";
  EXPECT_EQ(wyhash(text, sizeof text - 1, 0), profile_wyhash(text, sizeof text - 1));
  EXPECT_NE(wyhash(text, sizeof text - 1, 1), profile_wyhash(text, sizeof text - 1));
}

TEST(OsFont, UnknownAndUnusableFamiliesAreRefused) {
  LogCapture log;
  OsFontDesc d{};
  d.family = "Qx No Such Family";
  EXPECT_EQ(os_font(&d), nullptr);
  EXPECT_EQ(log.count(), 0u) << log.all();
  // A weight whose per-weight family is absent falls back to the family's own match.
  d.family = "DejaVu Sans Mono";
  d.weight = 600;
  OsFont* f = os_font(&d);
  expect_matches(f, fc_match("DejaVu Sans Mono:weight=demibold"), "Mono 600");
  os_font_release(f);
  d.weight = 0;
  d.family = "An Extremely Long Family Name Over 32";
  EXPECT_EQ(os_font(&d), nullptr);
  EXPECT_TRUE(log.has("os_font: family name conversion failed"));
  os_font_release(nullptr);
}

TEST(OsFont, FallbackFindsAFontThatHasTheCharacter) {
  // Every file fontconfig knows to cover U+4E2D.
  std::string listing = run("fc-list ':charset=4e2d' -f '%{file}\\n'");
  std::set<std::string> covering;
  std::istringstream lines(listing);
  for (std::string l; std::getline(lines, l);) covering.insert(file_bytes(l));
  ASSERT_FALSE(covering.empty()) << "no CJK font installed (fonts-wqy-microhei)";
  OsFontDesc d{};
  d.family = "DejaVu Sans";
  OsFont* f = os_dwrite_factory(&d, 0x4E2D);
  ASSERT_TRUE(f);
  u32 size = 0;
  const u8* data = os_font_bytes(f, &size, nullptr);
  EXPECT_TRUE(covering.count(std::string((const char*)data, size)));
  os_font_release(f);
  // Latin text stays with the asked family.
  f = os_dwrite_factory(&d, 'A');
  expect_matches(f, fc_match("DejaVu Sans:weight=regular"), "fallback A");
  os_font_release(f);
  EXPECT_EQ(os_dwrite_factory(&d, 0xD800), nullptr);
  EXPECT_EQ(os_dwrite_factory(&d, 0x110000), nullptr);
  ASSERT_EQ(run("fc-list ':charset=10fffd'"), "");
  EXPECT_EQ(os_dwrite_factory(nullptr, 0x10FFFD), nullptr);
}

TEST(OsFontDeathTest, OutlineCallsAreAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(os_font_glyph_index(nullptr, 65), "assert triggered: os_font_glyph_index is an outlines-only call");
  EXPECT_DEATH(os_font_glyph_advance(nullptr, 1), "assert triggered: os_font_glyph_advance is an outlines-only call");
  EXPECT_DEATH(os_font_glyph_outline(nullptr, 1, nullptr), "assert triggered: os_font_glyph_outline is");
  EXPECT_DEATH(os_font_kern_tables(nullptr, nullptr), "assert triggered: os_font_kern_tables is");
  EXPECT_DEATH(os_font_metrics(nullptr, nullptr), "assert triggered: os_font_metrics is");
  const u8* table = (const u8*)1;
  EXPECT_DEATH(os_font_cmap_table(nullptr, &table, nullptr), "assert triggered: os_font_cmap_table is an outlines-only call");
}
