// CJK line breaking against ICU's line break iterator (libicu-dev): random runs of ideographs,
// kana, hangul, full-width forms and CJK punctuation are measured through the layout's word cache,
// whose word starts are the text's break positions, and wrapped at random widths, whose line
// starts must be break positions too. The two rule sets differ on a few classes; those pairs are
// named below and left out of the comparison.
#include <gtest/gtest.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/ui/ui_text_layout.h"
#include "lay_test_util.h"

namespace {

UITextDimensions mono(UITextSlice text, UITextConfig*, void*) {
  f32 cps = 0;
  for (i32 i = 0; i < text.length; i++) cps += ((u8)text.chars[i] & 0xC0) != 0x80;
  return UITextDimensions{cps * 10, 20, 15};
}

void put_utf8(std::string* s, u32 c) {
  if (c < 0x80) {
    *s += (char)c;
  } else if (c < 0x800) {
    *s += (char)(0xC0 | c >> 6);
    *s += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *s += (char)(0xE0 | c >> 12);
    *s += (char)(0x80 | ((c >> 6) & 0x3F));
    *s += (char)(0x80 | (c & 0x3F));
  } else {
    *s += (char)(0xF0 | c >> 18);
    *s += (char)(0x80 | ((c >> 12) & 0x3F));
    *s += (char)(0x80 | ((c >> 6) & 0x3F));
    *s += (char)(0x80 | (c & 0x3F));
  }
}

// Break positions (UTF-8 byte offsets, 0 and the end excluded) ICU's root line rules give.
std::set<i32> icu_breaks(const std::vector<u32>& cps) {
  std::vector<UChar> u16;
  std::vector<i32> u8_at;  // UTF-8 offset of each UTF-16 unit's code point
  i32 at = 0;
  for (u32 c : cps) {
    i32 len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (c >= 0x10000) {
      u16.push_back((UChar)(0xD800 + ((c - 0x10000) >> 10)));
      u16.push_back((UChar)(0xDC00 + ((c - 0x10000) & 0x3FF)));
      u8_at.push_back(at);
      u8_at.push_back(at);
    } else {
      u16.push_back((UChar)c);
      u8_at.push_back(at);
    }
    at += len;
  }
  u8_at.push_back(at);
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_LINE, "", u16.data(), (int32_t)u16.size(), &err);
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  std::set<i32> out;
  if (!U_SUCCESS(err)) return out;
  for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it))
    if (b > 0 && b < (int32_t)u16.size()) out.insert(u8_at[(size_t)b]);
  ubrk_close(it);
  return out;
}

// The pool's punctuation, marks and small kana: characters that are not CJK letters themselves.
const u32 k_punct[] = {0x3001, 0x3002, 0x300C, 0x300D, 0x300E, 0x300F, 0x3010, 0x3011, 0xFF08, 0xFF09, 0xFF01, 0xFF1F, 0xFF0C, 0x3005, 0x30FC, 0x30FB};
const u32 k_small_kana[] = {0x3041, 0x3043, 0x3083, 0x3063, 0x30A1, 0x30C3, 0x30E3, 0x30F5};

bool cjk_letter(u32 c) {
  for (u32 p : k_punct)
    if (c == p) return false;
  // Small kana anywhere (the random hiragana and katakana include them).
  const u32 small[] = {0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096,
                       0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6};
  for (u32 p : small)
    if (c == p) return false;
  return true;
}

// The one place the two rule sets differ on these runs: between two characters neither of which
// is a CJK letter (a closing mark, iteration or prolonged-sound mark or small kana, then an opening
// bracket) ICU breaks before the bracket, while the engine breaks only beside a CJK letter.
bool excluded(u32 prev, u32 next) { return !cjk_letter(prev) && !cjk_letter(next); }

}  // namespace

TEST(UITextCjk, BreakPositionsAgreeWithIcuOnIdeographRuns) {
  LayHarness h(0, 800, 450);
  Lay_SetMeasureTextFunction(mono, nullptr);
  // The pool: ideographs (URO, extension A, compatibility, extension B), hiragana and katakana
  // with their small forms, hangul syllables, full-width forms, the iteration and prolonged-sound
  // marks, and CJK opening and closing punctuation.
  std::mt19937 rng(20261217);
  auto pick = [&]() -> u32 {
    u32 r = rng() % 100;
    if (r < 35) return 0x4E00 + rng() % (0x9FFF - 0x4E00 + 1);
    if (r < 40) return 0x3400 + rng() % (0x4DBF - 0x3400 + 1);
    if (r < 42) return 0x20000 + rng() % 0xA6D0;
    if (r < 52) return 0x3042 + rng() % (0x3093 - 0x3042 + 1);
    if (r < 60) return 0x30A2 + rng() % (0x30F3 - 0x30A2 + 1);
    if (r < 66) return 0xAC00 + rng() % (0xD7A3 - 0xAC00 + 1);
    if (r < 70) return 0xFF21 + rng() % 26;
    if (r < 72) return 0xFF10 + rng() % 10;
    if (r < 78) return k_small_kana[rng() % (sizeof k_small_kana / sizeof k_small_kana[0])];
    return k_punct[rng() % (sizeof k_punct / sizeof k_punct[0])];
  };
  UITextConfig cfg = {};
  cfg.font_size = 10;
  cfg.wrap_mode = 0;
  u32 compared = 0, agreed_breaks = 0, skipped = 0;
  std::vector<std::string> diffs;
  for (u32 t = 0; t < 400; t++) {
    std::vector<u32> cps;
    u32 n = 2 + rng() % 24;
    for (u32 i = 0; i < n; i++) cps.push_back(pick());
    std::string s;
    std::vector<i32> offsets;
    for (u32 c : cps) {
      offsets.push_back((i32)s.size());
      put_utf8(&s, c);
    }
    std::set<i32> icu = icu_breaks(cps);
    lay_begin_layout();
    UIMeasureCacheItem* item = lay_measure_text_cached(UILayoutString{false, (i32)s.size(), s.c_str()}, &cfg);
    std::set<i32> ours;
    for (i32 w = item->first_word; w >= 0; w = lay__current->measured_words.items[w].next) {
      i32 start = lay__current->measured_words.items[w].start_offset;
      if (start > 0) ours.insert(start);
    }
    // Every line start of the text wrapped to a random width is one of the word starts.
    f32 width = 10.0f * (f32)(1 + rng() % 8);
    lay_open(lay_decl("Cjk", lay_fixed(width), lay_fit()));
    lay_open_text_element(UILayoutString{false, (i32)s.size(), s.c_str()}, lay_store_text_config(cfg));
    lay_close_element();
    UIRenderCommandArray cmds = lay_end_layout();
    for (i32 i = 0; i < cmds.length; i++) {
      if (cmds.items[i].command_type != UI_RENDER_COMMAND_TEXT) continue;
      i32 start = (i32)(cmds.items[i].data.text.chars - s.c_str());
      if (start > 0) {
        EXPECT_TRUE(ours.count(start)) << "line starting at byte " << start << " of text " << t;
      }
    }
    for (u32 i = 1; i < cps.size(); i++) {
      i32 at = offsets[i];
      if (excluded(cps[i - 1], cps[i])) {
        skipped++;
        continue;
      }
      compared++;
      bool a = ours.count(at) != 0, b = icu.count(at) != 0;
      agreed_breaks += a && b;
      if (a != b && diffs.size() < 20) {
        char buf[96];
        snprintf(buf, sizeof buf, "U+%04X U+%04X: engine %s, ICU %s", cps[i - 1], cps[i], a ? "breaks" : "keeps", b ? "breaks" : "keeps");
        diffs.push_back(buf);
      }
    }
  }
  for (const std::string& d : diffs) ADD_FAILURE() << d;
  EXPECT_GT(compared, 3000u);
  EXPECT_GT(agreed_breaks, compared / 3) << "most pairs of an ideograph run are break positions";
  printf("%u pairs compared (%u breaks), %u pairs excluded\n", compared, agreed_breaks, skipped);
  Lay_SetMeasureTextFunction(nullptr, nullptr);
}
