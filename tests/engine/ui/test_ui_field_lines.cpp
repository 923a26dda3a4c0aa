// Text field lines and pointer gestures: wrapping, caret and hit geometry, clicks and drags,
// auto-scroll, selection handles, touch taps and long presses.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/ui/ui_field_test_util.h"

namespace {

const f32 LH = 20.0f;  // line height
const f32 DT = 0.05f;

struct Lines {
  std::vector<std::pair<u32, u32>> spans;
  std::vector<f32> widths;
};

Lines break_text(FieldEnv& env, const char* text, f32 max_width, bool multi) {
  UITextField f;
  env.init(&f, text);
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, max_width, multi);
  Lines out;
  for (u32 i = 0; i < f.lines.count; i++) {
    out.spans.push_back({f.lines.items[i].start, f.lines.items[i].end});
    out.widths.push_back(f.lines.items[i].width);
  }
  return out;
}

TEST(UITextFieldLines, BreakingTable) {
  using Spans = std::vector<std::pair<u32, u32>>;
  struct Row {
    const char* name;
    const char* text;
    f32 max_width;
    bool multi;
    Spans want;
  };
  const Row rows[] = {
      {"empty text has one empty line", "", 100, true, {{0, 0}}},
      {"a final line feed leaves an empty line", "ab\n", 0, true, {{0, 2}, {3, 3}}},
      {"line feeds in a single-line field stay", "ab\ncd", 0, false, {{0, 5}}},
      {"space dropped at the wrap", "aaa bbb", 50, true, {{0, 3}, {4, 7}}},
      {"long word split, never an empty line", "abcdefgh", 35, true, {{0, 3}, {3, 6}, {6, 8}}},
      {"a leading space is the break before a long word", " abcdefgh", 35, true, {{0, 0}, {1, 4}, {4, 7}, {7, 9}}},
      {"a glyph wider than the line stays alone", "ab", 5, true, {{0, 1}, {1, 2}}},
      {"CJK wraps between ideographs", "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97", 45, true, {{0, 6}, {6, 12}}},
      {"single-line never wraps", "aaa bbb", 0, false, {{0, 7}}},
  };
  FieldEnv env;
  for (const Row& r : rows) {
    Lines got = break_text(env, r.text, r.max_width, r.multi);
    EXPECT_EQ(got.spans, r.want) << r.name;
  }
  Lines w = break_text(env, "aaa bbb", 50, true);
  EXPECT_EQ(w.widths, (std::vector<f32>{30, 30}));
}

// A measure that counts its calls, to show the breaking stays linear in the text length.
struct CountingMeasure {
  u64 calls = 0, bytes = 0;
  static f32 fn(void* user, const char*, u32 count) {
    CountingMeasure* m = (CountingMeasure*)user;
    m->calls++;
    m->bytes += count;
    return (f32)count * 10.0f;
  }
};

TEST(UITextFieldLines, LongUnbrokenLineMeasuresLinearly) {
  std::string text(8192, 'w');
  UITextLineArray lines = {};
  FieldEnv env;
  lines.allocator = &env.alloc;
  CountingMeasure m;
  ui_text_break_lines(text.data(), (i32)text.size(), 1000, true, CountingMeasure::fn, &m, &lines);
  EXPECT_EQ(lines.count, 82u);  // 100 glyphs a line
  EXPECT_EQ(lines.items[0].end, 100u);
  EXPECT_EQ(lines.items[0].width, 1000.0f);
  EXPECT_LE(m.calls, 3u * text.size());
  EXPECT_LE(m.bytes, 5u * text.size()) << "no re-measuring of the line so far";

  // Prose: each distinct pair and code point is measured once, however many pairs share a slot.
  static const char* const words[] = {"the",  "quick", "brown",   "fox",  "jumps", "over",  "lazy", "dogs",
                                      "while", "players", "roll", "their", "dice", "and", "move", "pieces"};
  std::string prose;
  for (u32 i = 0; prose.size() < 8192; i++) prose += std::string(words[(i * 7 + 3) % 16]) + " ";
  std::set<std::pair<u8, u8>> pairs;
  for (size_t i = 0; i + 1 < prose.size(); i++) pairs.insert({(u8)prose[i], (u8)prose[i + 1]});
  CountingMeasure pm;
  ui_text_break_lines(prose.data(), (i32)prose.size(), 600, true, CountingMeasure::fn, &pm, &lines);
  EXPECT_GT(lines.count, 100u);
  EXPECT_LE(pm.calls, pairs.size() + 27u);  // 26 letters and the space alone

  // The widget's lines are kept while the text, width and font stay; a change breaks them again.
  UITextField f;
  env.init(&f, text.c_str());
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, 1000, true);
  UITextLine* first = f.lines.items;
  f.lines.items[0].width = -1;  // marks the kept array
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, 1000, true);
  EXPECT_EQ(f.lines.items, first);
  EXPECT_EQ(f.lines.items[0].width, -1.0f);
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, 900, true);
  EXPECT_EQ(f.lines.items[0].width, 900.0f);
  f.text[0] = 'v';
  f.lines.items[0].width = -1;
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, 900, true);
  EXPECT_EQ(f.lines.items[0].width, 900.0f);
}

// Advances with pair kerning in halves (sums stay exact in f32), over any bytes: a bad byte
// measures as one 5-pixel box and breaks the kerning.
struct KernedMeasure {
  static f32 advance(u32 cp) { return cp == UTF8_INVALID_CODEPOINT ? 5.0f : 4.0f + (f32)(cp % 9); }
  static f32 kern(u32 a, u32 b) { return -0.5f * (f32)((a * 7u + b * 3u) % 4u); }
  static f32 fn(void*, const char* bytes, u32 count) {
    f32 w = 0;
    u32 prev = UTF8_INVALID_CODEPOINT;
    for (u32 at = 0; at < count;) {
      u32 cp = 0;
      at += utf8_decode_at(bytes, count, at, &cp);
      if (prev != UTF8_INVALID_CODEPOINT && cp != UTF8_INVALID_CODEPOINT) w += kern(prev, cp);
      w += advance(cp);
      prev = cp;
    }
    return w;
  }
};

// The rule as stated: each line measures s..p+n whole at every code point.
std::vector<UITextLine> break_by_whole_runs(const std::string& t, f32 max_width, bool multi) {
  std::vector<UITextLine> out;
  i32 length = (i32)t.size(), s = 0;
  for (;;) {
    i32 end = length, next = -1, break_end = -1, break_next = -1;
    u32 prev = 0;
    for (i32 p = s; p < length;) {
      u32 cp = 0;
      i32 n = (i32)utf8_decode_at(t.data(), (u32)length, (u32)p, &cp);
      if (multi && cp == '\n') {
        end = p, next = p + 1;
        break;
      }
      if (p > s && unicode_can_break_between(prev, cp)) break_end = p, break_next = p;
      if (p > s && KernedMeasure::fn(nullptr, t.data() + s, (u32)(p + n - s)) > max_width) {
        if (break_end >= 0) end = break_end, next = break_next;
        else end = next = p;
        break;
      }
      if (cp == ' ') break_end = p, break_next = p + 1;
      prev = cp;
      p += n;
    }
    out.push_back(UITextLine{(u32)s, (u32)end, end > s ? KernedMeasure::fn(nullptr, t.data() + s, (u32)(end - s)) : 0, 0});
    if (next < 0) return out;
    s = next;
  }
}

// The pairwise growth and the per-call tables of widths give the lines of the stated rule, also
// with more distinct code points and pairs than the tables hold, bad bytes, CJK, ASCII after CJK,
// and line feeds in multi- and single-line text.
TEST(UITextFieldLines, BreakingEqualsMeasuringWholeRuns) {
  FieldEnv env;
  u32 seed = 12345;
  auto rnd = [&](u32 n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 300; round++) {
    std::string t;
    // Every 25th text is long and mostly ideographs: more distinct pairs than the table keeps.
    bool long_text = round % 25 == 0;
    u32 count = long_text ? 3000 : 20 + rnd(400);
    for (u32 i = 0; i < count; i++) {
      u32 kind = long_text && rnd(4) != 0 ? 6 : rnd(10);
      char buf[4];
      if (kind < 4) t += (char)('a' + rnd(26));
      else if (kind == 4) t += ' ';
      else if (kind == 5 && rnd(4) == 0) t += '\n';
      else if (kind == 6) t.append(buf, utf8_encode_codepoint(0x4E00 + rnd(2000), buf));  // ideographs: many pairs
      else if (kind == 7) t.append(buf, utf8_encode_codepoint(0x3001 + rnd(3), buf));     // no line start
      else if (kind == 8 && rnd(8) == 0) t += (char)(0x80 + rnd(0x40));                  // a bad byte
      else t.append(buf, utf8_encode_codepoint(0xC0 + rnd(300), buf));
    }
    f32 max_width = 30.0f + (f32)rnd(400);
    bool multi = round % 3 != 0;
    UITextLineArray lines = {};
    lines.allocator = &env.alloc;
    ui_text_break_lines(t.data(), (i32)t.size(), max_width, multi, KernedMeasure::fn, nullptr, &lines);
    std::vector<UITextLine> want = break_by_whole_runs(t, max_width, multi);
    ASSERT_EQ(lines.count, want.size()) << "round " << round;
    for (u32 i = 0; i < lines.count; i++) {
      ASSERT_EQ(lines.items[i].start, want[i].start) << "round " << round << " line " << i;
      ASSERT_EQ(lines.items[i].end, want[i].end) << "round " << round << " line " << i;
      ASSERT_EQ(lines.items[i].width, want[i].width) << "round " << round << " line " << i;
    }
  }
}

TEST(UITextFieldLines, CaretAndPositions) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "ab\ncde");
  f.content_width = 100, f.alignment = 0.5f;
  ui_text_field_layout_lines(&f, &env.ui, 0, 17, 0, true);
  ASSERT_EQ(f.lines.count, 2u);
  EXPECT_EQ(f.lines.items[0].x_offset, 40.0f);
  EXPECT_EQ(f.lines.items[1].x_offset, 35.0f);
  i32 line = -1;
  f32 x = -1;
  ui_text_field_caret_point(&f, &env.ui, 0, 17, 2, &line, &x);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(x, 60.0f);
  ui_text_field_caret_point(&f, &env.ui, 0, 17, 5, &line, &x);
  EXPECT_EQ(line, 1);
  EXPECT_EQ(x, 55.0f);
  struct Row {
    f32 x, y;
    i32 want;
  };
  const Row rows[] = {
      {35 + 15, 25, 5},    // exactly between d and e: the right one
      {35 + 14.9f, 25, 4},  // nearer d's end
      {35 + 99, 25, 6},    // past the end of the line
      {10, 25, 3},         // left of the line: its start
      {41, -50, 0},        // above: first line
      {35 + 24, 500, 5},   // below: last line
  };
  for (const Row& r : rows) EXPECT_EQ(ui_text_field_position_at(&f, &env.ui, 0, 17, r.x, r.y, LH), r.want) << r.x << "," << r.y;
}

UITextFieldPointer mouse(f32 x, f32 y, bool pressed, bool down, bool released) {
  UITextFieldPointer p = {};
  p.x = x, p.y = y;
  p.view_width = 300, p.view_height = 100;
  p.pressed = pressed, p.down = down, p.released = released;
  p.frame_time = DT;
  return p;
}

void click(FieldEnv& env, UITextField* f, f32 x, f32 y, bool multi = false, bool touch = false) {
  UITextFieldPointer p = mouse(x, y, true, true, false);
  p.touch = touch;
  ui_text_field_pointer_update(f, &env.ui, 0, 17, LH, multi, &p);
  p = mouse(x, y, false, false, true);
  p.touch = touch;
  ui_text_field_pointer_update(f, &env.ui, 0, 17, LH, multi, &p);
}

void layout(FieldEnv& env, UITextField* f, bool multi) { ui_text_field_layout_lines(f, &env.ui, 0, 17, 0, multi); }

TEST(UITextFieldPointer, ClicksSelectWordsAndLines) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "foo bar\nbaz qux");
  layout(env, &f, true);
  // Double click on the left half of b: the word start skips the space first.
  click(env, &f, 41, 5, true);
  EXPECT_EQ(f.cursor, 4);
  EXPECT_EQ(f.anchor, -1) << "an empty selection is cleared on release";
  click(env, &f, 41, 5, true);
  EXPECT_EQ(f.anchor, 0);
  EXPECT_EQ(f.cursor, 7);
  EXPECT_EQ(f.menu_visible, 1u) << "a double-click selection shows the menu on release";
  click(env, &f, 43, 8, true);
  EXPECT_EQ(f.anchor, 0);
  EXPECT_EQ(f.cursor, 7) << "third click selects the line";
  click(env, &f, 43, 8, true);
  EXPECT_EQ(f.click_count, 4);
  EXPECT_EQ(f.cursor, 7) << "fourth click keeps the line";
  // A click too late starts a new series.
  for (int i = 0; i < 7; i++) {
    UITextFieldPointer idle = mouse(0, 0, false, false, false);
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, true, &idle);
  }
  click(env, &f, 41, 25, true);
  EXPECT_EQ(f.click_count, 1);
  EXPECT_EQ(f.cursor, 12);
  EXPECT_EQ(f.anchor, -1) << "a plain click leaves no selection";
  // Shift+click extends from the cursor.
  UITextFieldPointer p = mouse(80, 25, true, true, false);
  p.shift = 1;
  f.click_timer = 1;
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, true, &p);
  EXPECT_EQ(f.anchor, 12);
  EXPECT_EQ(f.cursor, 15);
}

TEST(UITextFieldPointer, DragAutoScrollsNearTheEdge) {
  FieldEnv env;
  UITextField f;
  env.init(&f, std::string(100, 'a').c_str());
  layout(env, &f, false);
  f.scroll_x = 200;
  UITextFieldPointer p = mouse(200 + 50, 10, true, true, false);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.cursor, 25);
  // Held 14 px from the left edge of the view (content x = scroll + 14).
  p = mouse(f.scroll_x + 14, 10, false, true, false);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_NEAR(f.scroll_x, 200 - 291.66668f * DT, 1e-3);
  EXPECT_EQ(f.cursor, ui_text_field_position_at(&f, &env.ui, 0, 17, f.scroll_x + 14, 10, LH)) << "the cursor follows";
  EXPECT_EQ(f.anchor, 25);
  // Beyond the left end the scroll stops at 0.
  for (int i = 0; i < 100; i++) {
    p = mouse(f.scroll_x + 0, 10, false, true, false);
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  }
  EXPECT_EQ(f.scroll_x, 0.0f);
  EXPECT_EQ(f.cursor, 0);
}

TEST(UITextFieldPointer, HandlesAreGrabbedWithin22Pixels) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "abcdefghij");
  layout(env, &f, false);
  struct Row {
    f32 x;
    u32 mode;
    i32 cursor, anchor;
  };
  const Row rows[] = {
      {20 - 21, UI_TEXT_DRAG_HANDLE_START, 2, 6},
      {60 + 21, UI_TEXT_DRAG_HANDLE_END, 6, 2},
      {60 + 22, UI_TEXT_DRAG_CHARS, 8, 8},  // out of reach: a plain click
  };
  for (const Row& r : rows) {
    f.anchor = 2, f.cursor = 6, f.click_count = 0;
    UITextFieldPointer p = mouse(r.x, 10, true, true, false);
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
    EXPECT_EQ(f.drag_mode, r.mode) << r.x;
    EXPECT_EQ(f.cursor, r.cursor) << r.x;
    EXPECT_EQ(f.anchor, r.anchor) << r.x;
    UITextFieldPointer up = mouse(r.x, 10, false, false, true);
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &up);
  }
  // Dragging the end handle keeps the grab offset and never lands on the fixed end.
  f.anchor = 2, f.cursor = 6, f.click_count = 0;
  UITextFieldPointer p = mouse(65, 10, true, true, false);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  p = mouse(95, 12, false, true, false);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.cursor, 9);
  p = mouse(25, 12, false, true, false);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.cursor, 9) << "the target 2 is the anchor";
  p = mouse(25, 12, false, false, true);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.menu_visible, 1u);
}

TEST(UITextFieldPointer, TouchTapsAndLongPress) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "hello world");
  layout(env, &f, false);
  struct Row {
    f32 x;
    i32 want;
  };
  const Row taps[] = {{20, 0}, {30, 5}, {0, 0}, {200, 11}, {54, 5}, {55, 6}};
  for (const Row& r : taps) {
    f.cursor = 3, f.anchor = -1, f.click_timer = 1;
    UITextFieldPointer p = mouse(r.x, 10, true, true, false);
    p.touch = 1;
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
    EXPECT_EQ(f.cursor, 3) << "a touch press does not move the cursor yet";
    p = mouse(r.x, 10, false, false, true);
    p.touch = 1;
    ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
    EXPECT_EQ(f.cursor, r.want) << r.x;
  }
  // A tap inside a selection toggles the menu.
  f.anchor = 0, f.cursor = 11, f.menu_visible = 0, f.click_timer = 1;
  click(env, &f, 55, 10, false, true);
  EXPECT_EQ(f.menu_visible, 1u);
  EXPECT_EQ(f.anchor, 0);
  f.click_timer = 1;
  click(env, &f, 55, 10, false, true);
  EXPECT_EQ(f.menu_visible, 0u);
  // Held still 0.5 s on a field this press focused: the word is selected, the menu shows on release.
  f.anchor = -1, f.cursor = 0, f.click_timer = 1;
  UITextFieldPointer p = mouse(72, 10, true, true, false);
  p.touch = 1, p.focus_began = 1;
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  p.pressed = 0, p.focus_began = 0;
  for (int i = 0; i < 10; i++) ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.drag_active, 1u);
  EXPECT_EQ(f.anchor, 6);
  EXPECT_EQ(f.cursor, 11);
  p.down = 0, p.released = 1;
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.menu_visible, 1u);
  EXPECT_EQ(f.drag_active, 0u);
}

TEST(UITextFieldPointer, NullsAreIgnored) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "abc", 1);
  UITextFieldPointer p = mouse(30, 10, true, true, false);
  ui_text_field_pointer_update(&f, nullptr, 0, 17, LH, false, &p);
  ui_text_field_pointer_update(&f, &env.ui, 0, 17, LH, false, nullptr);
  ui_text_field_pointer_update(nullptr, &env.ui, 0, 17, LH, false, &p);
  EXPECT_EQ(f.cursor, 1);
  EXPECT_EQ(ui_text_field_position_at(&f, &env.ui, 0, 17, 30, 10, LH), 0) << "no lines yet";
}

}  // namespace
