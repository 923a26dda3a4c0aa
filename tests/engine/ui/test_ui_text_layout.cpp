// Text elements in the layout: the word-by-word measurement cache, line breaking by wrap mode and
// the text commands, with a monospaced measuring function (10 units a code point, 20 high, ascent
// 15) that counts its calls.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_text_layout.h"
#include "lay_test_util.h"

namespace {

u32 g_calls = 0;
bool g_reset_inside = false;

UITextDimensions mono(UITextSlice text, UITextConfig* config, void*) {
  g_calls++;
  if (g_reset_inside) {
    g_reset_inside = false;
    lay_reset_measure_text_cache();
  }
  f32 cps = 0;
  for (i32 i = 0; i < text.length; i++) cps += ((u8)text.chars[i] & 0xC0) != 0x80;
  f32 k = config->font_size > 0 ? config->font_size / 10 : 1;
  return UITextDimensions{cps * (10 * k + config->letter_spacing), 20 * k, 15 * k};
}

struct TextHarness : LayHarness {
  TextHarness() : LayHarness(0, 800, 450) { Lay_SetMeasureTextFunction(mono, nullptr); }
  ~TextHarness() { Lay_SetMeasureTextFunction(nullptr, nullptr); }
};

UITextConfig config(i32 mode, f32 size = 10) {
  UITextConfig c = {};
  c.font_size = size;
  c.wrap_mode = mode;
  c.text_color = UIColor{255, 255, 255, 255};
  return c;
}

std::vector<UIMeasuredWord> words(const UIMeasureCacheItem* item) {
  std::vector<UIMeasuredWord> out;
  for (i32 w = item->first_word; w >= 0; w = lay__current->measured_words.items[w].next)
    out.push_back(lay__current->measured_words.items[w]);
  return out;
}

// One pass: a panel of `width` holding the text; returns the text commands' lines.
struct Line {
  std::string text;
  f32 width;
  bool truncated, at_start;
};
std::vector<Line> lay_out(const char* text, UITextConfig cfg, f32 width, f32* height = nullptr) {
  lay_begin_layout();
  lay_open(lay_decl("TextPanel", lay_fixed(width), lay_fit()));
  lay_open_text_element(lay_string(text), lay_store_text_config(cfg));
  lay_close_element();
  UIRenderCommandArray cmds = lay_end_layout();
  std::vector<Line> out;
  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
    out.push_back({std::string(c.data.text.chars, (size_t)c.data.text.length), c.box.width, c.data.text.truncated,
                   c.data.text.ellipsis_at_start});
  }
  if (height) *height = lay_box("TextPanel").height;
  return out;
}

}  // namespace

TEST(UITextLayout, WordsOfTheCache) {
  TextHarness h;
  UITextConfig cfg = config(0);
  lay_begin_layout();
  UIMeasureCacheItem* two = lay_measure_text_cached(lay_string("ab cd"), &cfg);
  std::vector<UIMeasuredWord> w = words(two);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].length, 3) << "the first word keeps its space";
  EXPECT_FLOAT_EQ(w[0].width, 30);
  EXPECT_FLOAT_EQ(two->width, 50);
  EXPECT_FLOAT_EQ(two->height, 20);
  EXPECT_FLOAT_EQ(two->ascent, 15);
  UIMeasureCacheItem* lines = lay_measure_text_cached(lay_string("a\nbb"), &cfg);
  w = words(lines);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].length, 0);
  EXPECT_FLOAT_EQ(w[1].width, 0);
  EXPECT_TRUE(lines->contains_newlines);
  EXPECT_FLOAT_EQ(lines->width, 20) << "the wider line";
  UIMeasureCacheItem* cjk = lay_measure_text_cached(lay_string("\xE4\xB8\xAD\xE6\x96\x87"), &cfg);
  EXPECT_EQ(words(cjk).size(), 2u) << "two ideographs are two words";
  // Looked up again without measuring; another size is another item.
  u32 calls = g_calls;
  EXPECT_EQ(lay_measure_text_cached(lay_string("ab cd"), &cfg), two);
  EXPECT_EQ(g_calls, calls);
  UITextConfig big = config(0, 20);
  UIMeasureCacheItem* larger = lay_measure_text_cached(lay_string("ab cd"), &big);
  EXPECT_NE(larger, two);
  EXPECT_FLOAT_EQ(larger->width, 100);
  lay_end_layout();
}

// Texts whose 16-byte blocks have equal halves all give the data hash 0; their measurements stay
// apart.
TEST(UITextLayout, TextsOfEqualHalvesAreMeasuredApart) {
  TextHarness h;
  EXPECT_EQ(lay_hash_data((const u8*)"----------------", 16), lay_hash_data(nullptr, 0));
  UITextConfig cfg = config(0);
  lay_begin_layout();
  std::string a = "----------------", zero(1, '\0'), zeros(16, '\0');
  UIMeasureCacheItem* empty = lay_measure_text_cached(UILayoutString{false, 0, ""}, &cfg);
  UIMeasureCacheItem* dashes = lay_measure_text_cached(UILayoutString{false, 16, a.c_str()}, &cfg);
  UIMeasureCacheItem* nul = lay_measure_text_cached(UILayoutString{false, 1, zero.c_str()}, &cfg);
  // The zero padding of the last block gives one zero byte and sixteen the same data hash too.
  EXPECT_EQ(lay_hash_data((const u8*)zero.data(), 1), lay_hash_data((const u8*)zeros.data(), 16));
  UIMeasureCacheItem* nuls = lay_measure_text_cached(UILayoutString{false, 16, zeros.data()}, &cfg);
  EXPECT_NE(empty, dashes);
  EXPECT_NE(empty, nul);
  EXPECT_NE(nul, nuls);
  EXPECT_NE(dashes, nuls);
  EXPECT_FLOAT_EQ(empty->width, 0);
  EXPECT_FLOAT_EQ(dashes->width, 160);
  EXPECT_EQ(words(empty).size(), 0u);
  lay_end_layout();
}

TEST(UITextLayout, UnusedItemsAreEvictedAndResetsWaitForTheMeasurement) {
  TextHarness h;
  UITextConfig cfg = config(0);
  static const char* text = "evict me";
  lay_begin_layout();
  UIMeasureCacheItem* item = lay_measure_text_cached(lay_string(text), &cfg);
  u32 key = item->key;
  lay_end_layout();
  for (int pass = 0; pass < 3; pass++) {
    lay_begin_layout();
    lay_end_layout();
  }
  // Walking its bucket for another text evicts it: the new text takes its slot.
  lay_begin_layout();
  u32 buckets = (u32)(lay_get_max_measure_text_cache_word_count() / 32);
  std::vector<std::string> others;
  others.reserve(20000);
  bool reused = false;
  for (int i = 0; i < 20000 && !reused; i++) {
    others.push_back("other " + std::to_string(i));
    UILayoutString s = {false, (i32)others.back().size(), others.back().c_str()};
    UIMeasureCacheItem* o = lay_measure_text_cached(s, &cfg);
    if (o->key % buckets == key % buckets) {
      EXPECT_EQ(o, item) << "the evicted slot is reused";
      reused = true;
    }
  }
  EXPECT_TRUE(reused);
  u32 calls = g_calls;
  lay_measure_text_cached(lay_string(text), &cfg);
  EXPECT_GT(g_calls, calls) << "measured anew";
  // A reset asked for from inside the callback happens at the next measurement.
  g_reset_inside = true;
  UIMeasureCacheItem* during = lay_measure_text_cached(lay_string("other words"), &cfg);
  EXPECT_FLOAT_EQ(during->width, 110) << "the running measurement completes";
  calls = g_calls;
  lay_measure_text_cached(lay_string(text), &cfg);
  EXPECT_GT(g_calls, calls) << "the cache was emptied first";
  lay_end_layout();
}

TEST(UITextLayout, LineBreakingByWrapMode) {
  TextHarness h;
  struct Case {
    const char* text;
    i32 mode;
    f32 width;
    std::vector<std::string> lines;
    std::vector<f32> widths;
  } cases[] = {
      {"aa bb cc", LAY_WRAP_WORDS, 45, {"aa", "bb", "cc"}, {20, 20, 20}},
      {"aa bb cc", LAY_WRAP_WORDS, 55, {"aa bb", "cc"}, {50, 20}},
      {"aa bb", LAY_WRAP_WORDS, 100, {"aa bb"}, {50}},
      {"a\n\nb", LAY_WRAP_WORDS, 100, {"a", "b"}, {10, 10}},
      {"abcdefgh xy", LAY_WRAP_WORDS, 35, {"abcdefgh", "xy"}, {80, 20}},  // the widest word is the minimum width
      {"abcdefgh xy", LAY_WRAP_WORDS_BREAK, 35, {"abc", "def", "gh", "xy"}, {30, 30, 20, 20}},
      {"one two", LAY_WRAP_NEWLINES, 20, {"one two"}, {70}},
  };
  for (const Case& c : cases) {
    f32 height = 0;
    std::vector<Line> lines = lay_out(c.text, config(c.mode), c.width, &height);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.text << " mode " << c.mode;
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].text, c.lines[i]) << c.text << " mode " << c.mode << " line " << i;
      EXPECT_FLOAT_EQ(lines[i].width, c.widths[i]) << c.text << " mode " << c.mode << " line " << i;
    }
  }
}

TEST(UITextLayout, TruncationWithAnEllipsis) {
  TextHarness h;
  struct Case {
    i32 mode;
    f32 width;
    const char* kept;
    bool truncated;
  } cases[] = {
      {LAY_WRAP_ELLIPSIS_END, 45, "abc", true},
      {LAY_WRAP_ELLIPSIS_START, 45, "def", true},
      {LAY_WRAP_ELLIPSIS_END, 5, "", true},  // narrower than the ellipsis
      {LAY_WRAP_ELLIPSIS_END, 60, "abcdef", false},
  };
  for (const Case& c : cases) {
    lay_begin_layout();
    lay_open(lay_decl("Row", lay_fixed(c.width), lay_fit()));
    lay_open(lay_decl("Cell", lay_fixed(c.width), lay_fit()));
    lay_open_text_element(lay_string("abcdef"), lay_store_text_config(config(c.mode)));
    lay_close_element();
    lay_close_element();
    UIRenderCommandArray cmds = lay_end_layout();
    const UIRenderCommand* text = nullptr;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT) text = &cmds.items[i];
    ASSERT_NE(text, nullptr) << c.mode << " " << c.width;
    EXPECT_EQ(std::string(text->data.text.chars, (size_t)text->data.text.length), c.kept) << c.mode << " " << c.width;
    EXPECT_EQ(text->data.text.truncated, c.truncated);
    EXPECT_EQ(text->data.text.ellipsis_at_start, c.truncated && c.mode == LAY_WRAP_ELLIPSIS_START);
    if (c.truncated) {
      EXPECT_FLOAT_EQ(text->box.width, fmaxf(c.width, 10)) << "the ellipsis is the minimum width";
    }
  }
}

TEST(UITextLayout, ElementSizesAndMissingFunction) {
  TextHarness h;
  f32 height = 0;
  std::vector<Line> lines = lay_out("aa bb cc", config(LAY_WRAP_WORDS), 45, &height);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_FLOAT_EQ(height, 60) << "three lines of 20";
  UITextConfig tall = config(LAY_WRAP_WORDS);
  tall.line_height = 30;
  lay_out("aa bb cc", tall, 45, &height);
  EXPECT_FLOAT_EQ(height, 90);
  Lay_SetMeasureTextFunction(nullptr, nullptr);
  lay_begin_layout();
  UITextConfig cfg = config(0);
  EXPECT_FLOAT_EQ(lay_measure_text_cached(lay_string("x"), &cfg)->width, 0);
  lay_measure_text_cached(lay_string("y"), &cfg);
  lay_end_layout();
  EXPECT_EQ(h.count_kind(UI_LAYOUT_ERROR_MEASURE_FUNCTION_MISSING), 1) << "once per pass";
}

namespace {

UITextDimensions mono_wide(UITextSlice text, UITextConfig* config, void* user) {
  UITextDimensions d = mono(text, config, user);
  d.width *= 2;
  return d;
}

}  // namespace

// The ellipsis width an ellipsis text's minimum takes is measured once per configuration and kept
// with the measured texts: not measured again in later passes, measured anew after a reset (here
// with a measuring function twice as wide), and a width of zero or less is still the one measured.
TEST(UITextLayout, EllipsisWidthsPerConfigurationFollowResets) {
  TextHarness h;
  struct Case {
    f32 size, spacing, width;
  } cases[] = {{10, 0, 10}, {20, 0, 20}, {10, 2, 12}, {10, -15, -5}};
  auto pass = [&](f32 scale) {
    lay_begin_layout();
    lay_open(lay_decl("Row", lay_fixed(1000), lay_fit()));
    for (const Case& c : cases) {
      UITextConfig cfg = config(LAY_WRAP_ELLIPSIS_END, c.size);
      cfg.letter_spacing = c.spacing;
      lay_open_text_element(lay_string("abc"), lay_store_text_config(cfg));
    }
    for (u32 i = 0; i < 4; i++) {
      const UITextElementData& d = lay__current->text_element_data.items[i];
      EXPECT_FLOAT_EQ(lay__current->elements.items[d.element_index].min_width, cases[i].width * scale) << i;
    }
    lay_close_element();
    lay_end_layout();
  };
  pass(1);
  u32 calls = g_calls;
  pass(1);
  EXPECT_EQ(g_calls - calls, 1u) << "only the width below zero is measured again";
  Lay_SetMeasureTextFunction(mono_wide, nullptr);
  lay_reset_measure_text_cache();
  pass(2);
}

// Line breaking takes the item its text was measured into at declaration, unless that item is
// gone: here a reset asked for after the first text's declaration empties the cache at the second
// text's measurement (with a measuring function twice as wide), which takes the first slot, so
// the first text is measured again when it is broken into lines (and, now wider than its panel
// sized before the reset, breaks in two).
TEST(UITextLayout, LinesTakeTheDeclaredItemWhileItHoldsTheirText) {
  TextHarness h;
  for (bool reset : {false, true}) {
    if (reset) Lay_SetMeasureTextFunction(mono, nullptr);
    lay_begin_layout();
    lay_open(lay_decl("TextPanel", lay_fit(), lay_fit()));
    lay_open_text_element(lay_string("aa bb"), lay_store_text_config(config(LAY_WRAP_WORDS)));
    lay_close_element();
    if (reset) {
      Lay_SetMeasureTextFunction(mono_wide, nullptr);
      lay_reset_measure_text_cache();
    }
    lay_open(lay_decl("OtherPanel", lay_fit(), lay_fit()));
    lay_open_text_element(lay_string("cc"), lay_store_text_config(config(LAY_WRAP_WORDS)));
    lay_close_element();
    u32 calls = g_calls;
    UIRenderCommandArray cmds = lay_end_layout();
    std::vector<std::string> lines;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT) lines.emplace_back(cmds.items[i].data.text.chars, (size_t)cmds.items[i].data.text.length);
    if (!reset) {
      EXPECT_EQ(g_calls, calls) << "the declared items are used";
      EXPECT_EQ(lines, (std::vector<std::string>{"aa bb", "cc"}));
    } else {
      EXPECT_GT(g_calls, calls) << "the first text is measured anew";
      EXPECT_EQ(lines, (std::vector<std::string>{"aa", "bb", "cc"}));
    }
  }
}

// A text declared at the place among a pass's texts where the last pass declared one takes the
// last pass's key there only when the key would be made of the same things: the same address for
// a statically allocated text, the same bytes for any other (at the same address or not, short or
// longer than the bytes kept), the same configuration terms. Each case declares the first text,
// then the second at the same place; the second's item is the one a lookup of it finds.
TEST(UITextLayout, TextsAtTheLastPassPlaceKeepTheirOwnItems) {
  TextHarness h;
  static const char* const kStatic = "same words";
  std::string long_first(60, 'x'), long_second = long_first;
  long_second.back() = 'y';
  char buffer[64];
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool first_static, second_static;
    f32 first_size, second_size;
    bool reuse_buffer;  // the non-static second text is written over the first one's bytes
  };
  const Case cases[] = {
      {"bytes changed in place", "abc def", "abd def", false, false, 10, 10, true},
      {"bytes kept in place", "abc def", "abc def", false, false, 10, 10, true},
      {"bytes kept elsewhere", "abc def", "abc def", false, false, 10, 10, false},
      {"length changed", "abc def", "abc de", false, false, 10, 10, true},
      {"size changed", "abc def", "abc def", false, false, 10, 20, true},
      {"static then bytes", kStatic, kStatic, true, false, 10, 10, false},
      {"other static address", kStatic, "same words!", true, true, 10, 10, false},
      {"long bytes changed", long_first.c_str(), long_second.c_str(), false, false, 10, 10, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string second = k.second;
    const char* texts[2] = {k.first, second.c_str()};
    const bool statics[2] = {k.first_static, k.second_static};
    const f32 sizes[2] = {k.first_size, k.second_size};
    UIMeasureCacheItem* expected = nullptr;
    for (int pass = 0; pass < 2; pass++) {
      const char* chars = texts[pass];
      if (!statics[pass] && (k.reuse_buffer || pass == 0)) {
        snprintf(buffer, sizeof buffer, "%s", texts[pass]);
        chars = buffer;
      }
      UITextConfig cfg = config(LAY_WRAP_WORDS, sizes[pass]);
      lay_begin_layout();
      lay_open(lay_decl("TextPanel", lay_fit(), lay_fit()));
      UILayoutString text = {statics[pass], (i32)strlen(chars), chars};
      lay_open_text_element(text, lay_store_text_config(cfg));
      lay_close_element();
      if (pass == 1) expected = lay_measure_text_cached(text, &cfg);
      lay_end_layout();
    }
    const UITextElementData* data = ui_text_layout_element_data(0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->measure_key, expected->key);
    EXPECT_FLOAT_EQ(data->preferred_width, expected->width);
    EXPECT_FLOAT_EQ(data->preferred_width, (f32)second.size() * sizes[1]);
  }
}
