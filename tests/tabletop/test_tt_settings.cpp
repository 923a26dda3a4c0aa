// The settings document: what we write (checked by Python for member order, blanks and decimals),
// the reader's clamps and refusals, the size limit, atomic replacement, and display-name cleaning.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

struct Scratch {
  Arena* arena;
  Allocator alloc;
  Scratch() {
    arena = ARENA_CREATE(MB(64), 0);
    arena_allocator(&alloc, arena);
  }
  ~Scratch() { arena_destroy(arena); }
};

TtSettings loaded(const char* text, bool* ok = nullptr) {
  Scratch s;
  TtSettings t;
  tt_settings_defaults(&t);
  bool r = tt_settings_load(&t, text, &s.alloc, "test.json");
  if (ok) *ok = r;
  return t;
}

std::string read_all(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(TtSettings, WrittenDocumentCheckedByPython) {
  char dir[] = "/tmp/tt_settingsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/saves/settings.json";
  TtSettings s;
  tt_settings_defaults(&s);
  s.display_name = tt_player_name_sanitize("Ann \"A\\B\"", 9);
  s.bookmarks[2] = TtCameraBookmark{1, {0.5f, -0.000001f, 2}, 1.25f, 0.6f, 1.5f, 1};
  ASSERT_TRUE(tt_settings_save(&s, path.c_str()));
  std::string text = read_all(path.c_str());
  EXPECT_NE(text.find("\"masterVol\":0.80,"), std::string::npos);
  EXPECT_NE(text.find("\"uiScale\":1.00,"), std::string::npos);
  EXPECT_NE(text.find("{\"v\":true,\"yaw\":1.2500,\"pitch\":0.6000,\"dist\":1.5000,\"td\":true,\"f\":[0.5000,-0.0000,2.0000]}"),
            std::string::npos);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/settings_reference.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char out[256] = {};
  size_t n = p ? fread(out, 1, sizeof out - 1, p) : 0;
  out[n] = 0;
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  EXPECT_STREQ(out, "ok Ann \"A\\B\" 0.8 2\n");
  // What we wrote reads back to the same settings.
  TtSettings back = loaded(text.c_str());
  EXPECT_EQ(memcmp(&back.display_name, &s.display_name, sizeof s.display_name), 0);
  EXPECT_EQ(back.bookmarks[2].valid, 1u);
  EXPECT_FLOAT_EQ(back.bookmarks[2].yaw, 1.25f);
  EXPECT_FLOAT_EQ(back.master_vol, 0.8f);
  // Only the finished file exists: no temporary file is left beside it.
  std::string listing = std::string("ls -a ") + dir + "/saves | grep -c qxtmp";
  FILE* l = popen(listing.c_str(), "r");
  char count[16] = {};
  fread(count, 1, sizeof count - 1, l);
  pclose(l);
  EXPECT_STREQ(count, "0\n");
  std::string rm = std::string("rm -rf ") + dir;
  system(rm.c_str());
}

TEST(TtSettings, ReaderClampsAndRefusals) {
  // Values at and beyond their bounds.
  TtSettings t = loaded(
      "{\"uiScale\":5,\"mouseSens\":0.1,\"gfxQuality\":1.9,\"visualStyle\":7,\"masterVol\":-1,\"sfxVol\":2,"
      "\"ambVol\":0.5,\"invertOrbit\":0.6,\"colorblind\":true,\"autosaveMin\":7,\"tutorialDone\":0.4,"
      "\"recent\":[11,-3,\"x\"],\"motion\":2,\"nameConfirmed\":false,"
      "\"reversiCasual\":{\"wins\":1e30,\"draws\":-4,\"losses\":2.9}}");
  EXPECT_EQ(t.ui_scale, 2.0f);
  EXPECT_EQ(t.mouse_sens, 0.5f);
  EXPECT_EQ(t.gfx_quality, 1u);
  EXPECT_EQ(t.visual_style, 1u);
  EXPECT_EQ(t.master_vol, 0.0f);
  EXPECT_EQ(t.sfx_vol, 1.0f);
  EXPECT_EQ(t.amb_vol, 0.5f);
  EXPECT_EQ(t.invert_orbit, 1u);
  EXPECT_EQ(t.colorblind, 1u);
  EXPECT_EQ(t.autosave_minutes, 7u);
  EXPECT_EQ(t.tutorial_done, 0u);
  EXPECT_EQ(t.recent[0], 10u);
  EXPECT_EQ(t.recent[1], 0u);
  EXPECT_EQ(t.recent[2], 0u);
  EXPECT_EQ(t.reduced_motion, 1u);
  EXPECT_EQ(t.reversi_casual[0], 16777215u);
  EXPECT_EQ(t.reversi_casual[1], 0u);
  EXPECT_EQ(t.reversi_casual[2], 2u);

  // Unsigned fields never take a negative, huge or non-number value unclamped.
  struct Case { const char* text; u32 autosave; };
  const Case cases[] = {
      {"{\"autosaveMin\":-5}", 0}, {"{\"autosaveMin\":1e20}", 0xFFFFFFFFu}, {"{\"autosaveMin\":\"3\"}", 2}, {"{\"autosaveMin\":9.99}", 9}};
  for (const Case& c : cases) EXPECT_EQ(loaded(c.text).autosave_minutes, c.autosave) << c.text;

  // Keys: a permutation of 26 is taken, anything else ignored as a whole.
  std::string perm = "{\"keys\":[";
  for (u32 i = 0; i < 26; ++i) perm += (i ? "," : "") + std::to_string(25 - i);
  perm += "]}";
  t = loaded(perm.c_str());
  EXPECT_EQ(t.key_bindings[0], 25u);
  EXPECT_EQ(t.key_bindings[25], 0u);
  std::string repeated = perm;
  repeated.replace(repeated.find("[25,"), 4, "[24,");
  std::string short25 = perm;
  short25.replace(short25.find("[25,"), 4, "[");
  for (const std::string& bad : {repeated, short25}) {
    t = loaded(bad.c_str());
    for (u32 i = 0; i < 26; ++i) EXPECT_EQ(t.key_bindings[i], i);
  }

  // Bookmarks: missing pitch and dist take 0.78 and 1.72; a non-object gives the missing values.
  t = loaded("{\"bookmarks\":[{\"v\":true,\"yaw\":0.5,\"f\":[1,2,3]},7]}");
  EXPECT_EQ(t.bookmarks[0].valid, 1u);
  EXPECT_EQ(t.bookmarks[0].pitch, 0.78f);
  EXPECT_EQ(t.bookmarks[0].distance, 1.72f);
  EXPECT_EQ(t.bookmarks[0].focus[2], 3.0f);
  EXPECT_EQ(t.bookmarks[1].valid, 0u);
  EXPECT_EQ(t.bookmarks[1].pitch, 0.78f);
}

TEST(TtSettings, VersionOnlyResetsScalarsAndKeepsTheRest) {
  Scratch s;
  TtSettings t;
  tt_settings_defaults(&t);
  t.ui_scale = 1.5f;
  t.key_bindings[0] = 1, t.key_bindings[1] = 0;
  t.bookmarks[4].valid = 1;
  t.display_name = tt_player_name_sanitize("Bo", 2);
  t.name_confirmed = 1;
  t.reduced_motion = 1;
  t.reversi_strategic[0] = 5;
  ASSERT_TRUE(tt_settings_load(&t, "{\"version\":1}", &s.alloc, "test.json"));
  EXPECT_EQ(t.ui_scale, 1.0f);
  EXPECT_EQ(t.key_bindings[0], 1u);
  EXPECT_EQ(t.bookmarks[4].valid, 1u);
  EXPECT_EQ(t.display_name.length, 0u);
  EXPECT_EQ(t.name_confirmed, 0u);
  EXPECT_EQ(t.reduced_motion, 0u);
  EXPECT_EQ(t.reversi_strategic[0], 0u);
  // A root that is not an object changes nothing.
  t.ui_scale = 1.5f;
  for (const char* text : {"[1]", "", "{\"uiScale\":", "nonsense"}) {
    EXPECT_FALSE(tt_settings_load(&t, text, &s.alloc, "test.json")) << text;
    EXPECT_EQ(t.ui_scale, 1.5f);
  }
}

TEST(TtSettings, DocumentThatDoesNotFitIsNotWritten) {
  TtSettings s;
  tt_settings_defaults(&s);
  char small[300];
  EXPECT_EQ(tt_settings_write_text(&s, small, sizeof small), 0u);
  char full[TT_SETTINGS_MAX_BYTES];
  u32 n = tt_settings_write_text(&s, full, sizeof full);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(tt_settings_write_text(&s, full, n), 0u);       // no room for the NUL
  EXPECT_EQ(tt_settings_write_text(&s, full, n + 1), 0u);   // exactly full is refused too
  EXPECT_EQ(tt_settings_write_text(&s, full, n + 2), n);
}

TEST(TtSettings, PlayerNames) {
  struct Case { const char* in; u32 len; const char* out; };
  const Case cases[] = {
      {"  Ann  ", 7, "Ann"},
      {"A\x01\tB\x7f", 5, "AB"},
      {"\xc3\xa9t\xc3", 4, "\xc3\xa9t"},                         // a sequence past the end: cut there
      {"\xff\xc3\xa9t", 4, ""},                                  // a bad lead byte cuts the name there
      {"\xc0" "Ann", 4, ""},                                       // 0xC0 is no lead byte
      {"Ann\xc1x", 5, "Ann"},
      {"A\xc3" "AB", 4, "A"},                                      // a bad continuation byte
      {"A\0B", 3, "A"},                                           // a zero byte
      {"A\xe0\x80\x80" "B", 5, "A"},                               // overlong form
      {"A\xed\xa0\x80" "B", 5, "A"},                               // surrogate
      {"A\xf4\x90\x80\x80" "B", 6, "A"},                           // above U+10FFFF
      {"  Ann\t", 6, "Ann"},                                      // controls and spaces trimmed
      {"   ", 3, ""},
      {" 12345678-1234-1234-1234-123456789abc\n", 38, ""},          // an id inside blanks
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", 40, "abcdefghijklmnopqrstuvwxyzABCDE"},
      {"12345678-1234-1234-1234-123456789abc", 36, ""},          // an id
      {"12345678-1234-1234-1234-123456789abz", 36, "12345678-1234-1234-1234-1234567"},
      {"\xc2\x85x", 3, "x"},                                     // C1 control
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    TtPlayerName n = tt_player_name_sanitize(c.in, c.len);
    EXPECT_STREQ(n.text, c.out) << c.in;
    EXPECT_EQ(n.length, strlen(c.out));
  }
  // 31 bytes at most, never splitting a character: 16 two-byte letters give 15.
  std::string e;
  for (u32 i = 0; i < 16; ++i) e += "\xc3\xa9";
  TtPlayerName n = tt_player_name_sanitize(e.c_str(), (u32)e.size());
  EXPECT_EQ(n.length, 30u);
}

}  // namespace
