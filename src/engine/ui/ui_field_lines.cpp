// Text fields: line layout, caret and hit geometry, and the pointer gestures (click, double and
// triple click, drags with auto-scroll, selection handles, touch taps and long presses).
#include <math.h>
#include <string.h>

#include "engine/ui/ui_field.h"
#include "engine/ui/ui_internal.h"
#include "lib/base/base_utf8.h"

#define UI_TEXT_LINES_INITIAL 8u
#define UI_TEXT_CLICK_TIME 0.3f
#define UI_TEXT_CLICK_DISTANCE2 100.0f
#define UI_TEXT_MOVE_DISTANCE2 100.0f
#define UI_TEXT_LONG_PRESS 0.5f
#define UI_TEXT_SCROLL_MARGIN 24.0f
#define UI_TEXT_SCROLL_RATE 29.166668f
#define UI_TEXT_HANDLE_REACH 22.0f

// ---- Measuring ---------------------------------------------------------------------------------

// Measures display bytes with the layout's measuring function (the UI system's text measurement).
static UITextDimensions ui__measure_bytes(const UITextField* field, UISystem* ui, u64 font, f32 size, const char* bytes,
                                          u32 count) {
  UIMeasureTextFunction measure = lay_measure_text_function();
  if (!measure || count == 0) return UITextDimensions{};
  UITextConfig config = {};
  config.font_id = (u16)(font & 0xFFFFu);
  config.font_size = size;
  config.letter_spacing = field ? field->letter_spacing : 0;
  void* user = ui ? (void*)ui : lay_measure_text_user_data();
  return measure(UITextSlice{(i32)count, bytes, bytes}, &config, user);
}

UITextDimensions ui_text_field_measure_range(UITextField* field, UISystem* ui, u64 font, i32 from, i32 to, f32 size) {
  if (!field || from >= to) return UITextDimensions{};
  String slice = ui_text_field_display_slice(field, from, to);
  return ui__measure_bytes(field, ui, font, size, slice.value, slice.len);
}

f32 ui_text_field_measure_callback(void* user, const char* bytes, u32 count) {
  UITextFieldMeasure* m = (UITextFieldMeasure*)user;
  if (!m || !m->field || !m->field->text) return 0;
  i32 from = (i32)(bytes - m->field->text);
  return ui_text_field_measure_range(m->field, m->ui, m->font, from, from + (i32)count, m->size).width;
}

// ---- Line breaking -----------------------------------------------------------------------------

static bool ui__lines_push(UITextLineArray* lines, UITextLine line) {
  if (lines->count == lines->capacity) {
    if (!lines->allocator) return false;
    u32 capacity = lines->capacity ? lines->capacity * 2 : UI_TEXT_LINES_INITIAL;
    void* grown = lines->allocator->realloc(lines->allocator->ctx, lines->items, sizeof(UITextLine) * capacity, 0);
    if (!grown) return false;
    lines->items = (UITextLine*)grown;
    lines->capacity = capacity;
  }
  lines->items[lines->count++] = line;
  return true;
}

// Widths met while breaking one text: a run's width depends only on its code points, so each
// distinct code point alone and each pair's growth (the pair's width less its first code point's)
// is measured once per call. Code points alone sit in a direct-mapped table (a collision measures
// again); pairs in an open-addressed one, filled to three quarters (a pair met after that is
// measured each time), so pairs that share a slot do not push each other out. Bad bytes are never
// kept. The keys start as 0xFEFE..., which no code point or pair of them can equal (a decoded
// code point is at most U+10FFFF or the bad-byte value 0xFFFFFFFF).
#define UI_BREAK_WIDTHS 512u
#define UI_BREAK_GROWTH_LIMIT (UI_BREAK_WIDTHS / 4u * 3u)
#define UI_BREAK_EMPTY_KEY 0xFE
#define UI_BREAK_EMPTY 0xFEFEFEFEFEFEFEFEull

struct UIBreakWidths {
  UITextMeasureFn measure;
  void* user;
  u64 alone_keys[UI_BREAK_WIDTHS / 2];
  f32 alone[UI_BREAK_WIDTHS / 2];
  u64 growth_keys[UI_BREAK_WIDTHS];
  f32 growth[UI_BREAK_WIDTHS];
  u32 growth_count;
};

static inline u32 ui__break_slot(u64 key, u32 bits) { return (u32)((key * 0x9E3779B97F4A7C15ull) >> (64 - bits)); }

static f32 ui__break_alone(UIBreakWidths* w, u32 cp, const char* bytes, u32 count) {
  u32 slot = ui__break_slot(cp, 8);
  if (w->alone_keys[slot] == cp) return w->alone[slot];
  f32 width = w->measure(w->user, bytes, count);
  if (cp != UTF8_INVALID_CODEPOINT) w->alone_keys[slot] = cp, w->alone[slot] = width;
  return width;
}

// The pair's slot in the growth table, or the empty slot where it would go.
static inline u32 ui__break_growth_slot(const UIBreakWidths* w, u64 key) {
  u32 slot = ui__break_slot(key, 9);
  for (u64 k = w->growth_keys[slot]; k != key && k != UI_BREAK_EMPTY; k = w->growth_keys[slot])
    slot = (slot + 1) & (UI_BREAK_WIDTHS - 1);
  return slot;
}

// How much the pair (previous at prev_pos, cp ending at end) adds to a run ending in previous,
// when the pair is not in the table (kept off the per-code-point path); slot is the empty one.
static __attribute__((noinline)) f32 ui__break_growth_miss(UIBreakWidths* w, u32 previous, u32 cp, const char* bytes,
                                                            i32 prev_pos, i32 pos, i32 end, u32 slot) {
  f32 growth = w->measure(w->user, bytes + prev_pos, (u32)(end - prev_pos)) -
               ui__break_alone(w, previous, bytes + prev_pos, (u32)(pos - prev_pos));
  if (cp != UTF8_INVALID_CODEPOINT && previous != UTF8_INVALID_CODEPOINT && w->growth_count < UI_BREAK_GROWTH_LIMIT) {
    w->growth_keys[slot] = ((u64)previous << 32) | cp, w->growth[slot] = growth;
    w->growth_count++;
  }
  return growth;
}

// A sequence from a lead byte from 0x80 on: the byte length above the code point.
static __attribute__((noinline)) u64 ui__decode_sequence(const char* bytes, i32 length, i32 p) {
  u32 cp = 0;
  u32 n = utf8_decode_at(bytes, (u32)length, (u32)p, &cp);
  return ((u64)n << 32) | cp;
}

// The code point at p and its byte length (plain ASCII without a call).
static inline u32 ui__decode(const char* bytes, i32 length, i32 p, i32* n) {
  u8 b = (u8)bytes[p];
  if (b < 0x80) {
    *n = 1;
    return b;
  }
  u64 d = ui__decode_sequence(bytes, length, p);
  *n = (i32)(d >> 32);
  return (u32)d;
}

static bool ui__lines_end(UITextLineArray* lines, i32 s, i32 end, f32 width) {
  return ui__lines_push(lines, UITextLine{(u32)s, (u32)end, end > s ? width : 0.0f, 0});
}

// Lines that break only at line feeds (or not at all), each measured once.
static void ui__break_unwrapped(const char* bytes, i32 length, bool multi_line, UITextMeasureFn measure, void* user,
                                UITextLineArray* lines) {
  i32 s = 0;
  for (;;) {
    const char* feed = multi_line && s < length ? (const char*)memchr(bytes + s, '\n', (size_t)(length - s)) : nullptr;
    i32 end = feed ? (i32)(feed - bytes) : length;
    f32 width = end > s && measure ? measure(user, bytes + s, (u32)(end - s)) : 0.0f;
    if (!ui__lines_end(lines, s, end, width) || !feed) return;
    s = end + 1;
  }
}

// One line's breaking so far: the next code point's position, the previous code point and its
// position, the width of s..p, and the last break opportunity with the width up to it.
struct UIBreakRun {
  i32 p, prev_pos;
  u32 prev_cp;
  f32 width;
  i32 break_end, break_next;
  f32 break_width;
};

// Steps over ASCII code points whose pair with the previous one is in the table while the line
// fits, with the run in registers (no call on the way). Stops at the end, at a byte from 0x80 on,
// at a line feed of a multi-line text, at a pair not in the table, and at a code point that does
// not fit: true then, with run->p at it.
static __attribute__((noinline)) bool ui__break_ascii(const UIBreakWidths* w, const char* bytes, i32 length,
                                                      f32 max_width, bool multi_line, UIBreakRun* run) {
  // After a character from U+2E80 on, the pair may break by the rule: the general step checks it.
  if (run->prev_cp >= 0x2E80) return false;
  i32 p = run->p;
  u32 prev = run->prev_cp;
  f32 width = run->width, break_width = run->break_width;
  i32 break_end = run->break_end;
  bool over = false;
  for (; p < length; p++) {
    u32 cp = (u8)bytes[p];
    if (cp >= 0x80 || (cp == '\n' && multi_line)) break;
    u64 key = ((u64)prev << 32) | cp;
    u32 slot = ui__break_growth_slot(w, key);
    if (w->growth_keys[slot] != key) break;
    f32 grown = width + w->growth[slot];
    if (grown > max_width) {
      over = true;
      break;
    }
    if (cp == ' ') break_end = p, break_width = width;
    width = grown;
    prev = cp;
  }
  if (p > run->p) {
    if (break_end != run->break_end) run->break_end = break_end, run->break_next = break_end + 1;
    run->p = p, run->prev_pos = p - 1, run->prev_cp = prev;
    run->width = width, run->break_width = break_width;
  }
  return over;
}

// The width of s..p+n grows by the last pair's width less its first code point's: with advances,
// spacing and pair kerning that is the run's width, measured in two short runs per code point
// (the pair, and the code point alone), each looked up in the call's tables before it is measured.
// A line's width is the width grown up to its end (the same sum the breaks compared).
void ui_text_break_lines(const char* bytes, i32 length, f32 max_width, bool multi_line, UITextMeasureFn measure,
                         void* user, UITextLineArray* lines) {
  if (!lines) return;
  lines->count = 0;
  if (!bytes) length = 0;
  if (!(max_width > 0) || !measure || length <= 0) {
    ui__break_unwrapped(bytes, length, multi_line, measure, user, lines);
    return;
  }
  UIBreakWidths table;
  UIBreakWidths* w = &table;
  w->measure = measure;
  w->user = user;
  memset(w->alone_keys, UI_BREAK_EMPTY_KEY, sizeof(w->alone_keys));
  memset(w->growth_keys, UI_BREAK_EMPTY_KEY, sizeof(w->growth_keys));
  w->growth_count = 0;
  i32 s = 0;
  for (;;) {
    i32 end = length, next = -1;
    f32 width = 0;
    if (s < length) {
      // The line's first code point always stays on it.
      i32 n = 0;
      u32 first = ui__decode(bytes, length, s, &n);
      if (multi_line && first == '\n') {
        end = s, next = s + 1;
      } else {
        UIBreakRun r = {s + n, s, first, ui__break_alone(w, first, bytes + s, (u32)n), -1, -1, 0};
        if (first == ' ') r.break_end = s, r.break_next = s + 1;
        for (;;) {
          bool over = ui__break_ascii(w, bytes, length, max_width, multi_line, &r);
          i32 p = r.p;
          u32 cp = 0;
          if (!over) {
            if (p >= length) {
              width = r.width;
              break;
            }
            // One code point of any kind: the general step.
            cp = ui__decode(bytes, length, p, &n);
            if (multi_line && cp == '\n') {
              end = p, next = p + 1, width = r.width;
              break;
            }
            // Only pairs with a character from U+2E80 on may break (checked here before the call).
            if ((r.prev_cp >= 0x2E80 || cp >= 0x2E80) && unicode_can_break_between(r.prev_cp, cp))
              r.break_end = p, r.break_next = p, r.break_width = r.width;
            u64 key = ((u64)r.prev_cp << 32) | cp;
            u32 slot = ui__break_growth_slot(w, key);
            f32 growth = w->growth_keys[slot] == key
                             ? w->growth[slot]
                             : ui__break_growth_miss(w, r.prev_cp, cp, bytes, r.prev_pos, p, p + n, slot);
            over = r.width + growth > max_width;
            if (!over) {
              if (cp == ' ') r.break_end = p, r.break_next = p + 1, r.break_width = r.width;
              r.width += growth;
              r.prev_cp = cp, r.prev_pos = p, r.p = p + n;
              continue;
            }
          }
          // The code point at p does not fit: the line ends at the last break, or before it.
          if (r.break_end >= 0) end = r.break_end, next = r.break_next, width = r.break_width;
          else end = next = p, width = r.width;
          break;
        }
      }
    }
    if (!ui__lines_end(lines, s, end, width)) return;
    if (next < 0) return;
    s = next;
  }
}

// The text's fingerprint for the kept lines: eight bytes a step, mixed after each, then the tail.
static u64 ui__hash_bytes(const char* bytes, i32 length) {
  u64 h = 0xcbf29ce484222325ull ^ (u64)(u32)length;
  i32 i = 0;
  for (; i + 8 <= length; i += 8) {
    u64 word;
    memcpy(&word, bytes + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  for (; i < length; i++) h = (h ^ (u8)bytes[i]) * 0x100000001b3ull;
  return h;
}

void ui_text_field_layout_lines(UITextField* field, UISystem* ui, u64 font, f32 size, f32 max_width, bool multi_line) {
  if (!field) return;
  if (!field->lines.allocator) field->lines.allocator = field->allocator;
  UITextLinesKey key = {};
  key.text_hash = ui__hash_bytes(field->text, field->length);
  key.length = field->length;
  key.font = font;
  key.size = size;
  key.max_width = max_width;
  key.letter_spacing = field->letter_spacing;
  key.multi_line = multi_line ? 1u : 0u;
  key.masked = field->masked ? 1u : 0u;
  key.measure = (u64)(uintptr_t)lay_measure_text_function();
  key.valid = 1;
  if (memcmp(&key, &field->lines_key, sizeof(key)) != 0 || field->lines.count == 0) {
    UITextFieldMeasure m = {field, ui, font, size};
    ui_text_break_lines(field->text, field->length, max_width, multi_line, ui_text_field_measure_callback, &m,
                        &field->lines);
    field->lines_key = key;
  }
  for (u32 i = 0; i < field->lines.count; i++) {
    UITextLine* line = &field->lines.items[i];
    f32 free_width = (field->content_width - line->width) * field->alignment;
    line->x_offset = free_width > 0 ? free_width : 0.0f;
  }
}

// ---- Geometry ----------------------------------------------------------------------------------

static f32 ui__width(UITextField* field, UISystem* ui, u64 font, f32 size, i32 from, i32 to) {
  return ui_text_field_measure_range(field, ui, font, from, to, size).width;
}

void ui_text_field_caret_point(UITextField* field, UISystem* ui, u64 font, f32 size, i32 position, i32* line_index,
                               f32* x) {
  i32 index = 0;
  f32 cx = 0;
  if (field && field->lines.count > 0) {
    if (position < 0) position = 0;
    index = (i32)field->lines.count - 1;
    for (u32 i = 0; i < field->lines.count; i++)
      if ((i32)field->lines.items[i].end >= position) {
        index = (i32)i;
        break;
      }
    const UITextLine& line = field->lines.items[index];
    i32 at = position < (i32)line.start ? (i32)line.start : (position > (i32)line.end ? (i32)line.end : position);
    cx = line.x_offset + ui__width(field, ui, font, size, (i32)line.start, at);
  }
  if (line_index) *line_index = index;
  if (x) *x = cx;
}

i32 ui_text_field_position_in_line(UITextField* field, UISystem* ui, u64 font, f32 size, i32 line_start, i32 line_end,
                                   f32 x) {
  if (!field) return 0;
  if (x >= ui__width(field, ui, font, size, line_start, line_end)) return line_end;
  const char* t = field->text;
  i32 len = field->length;
  i32 lo = line_start, hi = line_end;
  while (ui_text_next_codepoint(t, len, lo) < hi) {
    i32 mid = ui_text_snap_boundary(t, len, lo + (hi - lo) / 2);
    if (mid <= lo) mid = ui_text_next_codepoint(t, len, lo);
    if (x < ui__width(field, ui, font, size, line_start, mid)) hi = mid;
    else lo = mid;
  }
  f32 left = x - ui__width(field, ui, font, size, line_start, lo);
  f32 right = ui__width(field, ui, font, size, line_start, hi) - x;
  return left < right ? lo : hi;
}

i32 ui_text_field_position_at(UITextField* field, UISystem* ui, u64 font, f32 size, f32 x, f32 y, f32 line_height) {
  if (!field || field->lines.count == 0) return 0;
  i32 index = line_height > 0 ? (i32)(y / line_height) : 0;
  if (index < 0) index = 0;
  if (index >= (i32)field->lines.count) index = (i32)field->lines.count - 1;
  const UITextLine& line = field->lines.items[index];
  f32 lx = x - line.x_offset;
  if (lx > 0 && line.end > line.start)
    return ui_text_field_position_in_line(field, ui, font, size, (i32)line.start, (i32)line.end, lx);
  return (i32)line.start;
}

// ---- Pointer -----------------------------------------------------------------------------------

// The line around p: between line feeds in a multi-line field, the whole text otherwise.
static void ui__line_around(const UITextField* field, i32 p, bool multi_line, i32* start, i32* end) {
  if (!multi_line) {
    *start = 0, *end = field->length;
    return;
  }
  if (p < 0) p = 0;
  if (p > field->length) p = field->length;
  i32 s = p, e = p;
  while (s > 0 && field->text[s - 1] != '\n') s--;
  while (e < field->length && field->text[e] != '\n') e++;
  *start = s, *end = e;
}

struct UIFieldGeometry {
  UITextField* field;
  UISystem* ui;
  u64 font;
  f32 size, line_height;
};

static i32 ui__position_at(const UIFieldGeometry& g, f32 x, f32 y) {
  return ui_text_field_position_at(g.field, g.ui, g.font, g.size, x, y, g.line_height);
}

// Grabs a selection handle under the press; false when none is within reach.
static bool ui__press_handle(const UIFieldGeometry& g, const UITextFieldPointer* p) {
  UITextField* f = g.field;
  i32 lo = 0, hi = 0;
  if (!ui_text_field_selection(f, &lo, &hi)) return false;
  i32 lo_line = 0, hi_line = 0;
  f32 lo_x = 0, hi_x = 0;
  ui_text_field_caret_point(f, g.ui, g.font, g.size, lo, &lo_line, &lo_x);
  ui_text_field_caret_point(f, g.ui, g.font, g.size, hi, &hi_line, &hi_x);
  f32 lo_y = ((f32)lo_line + 0.5f) * g.line_height, hi_y = ((f32)hi_line + 0.5f) * g.line_height;
  auto hit = [&](f32 hx, f32 hy) {
    return hx - UI_TEXT_HANDLE_REACH < p->x && p->x < hx + UI_TEXT_HANDLE_REACH && hy - g.line_height < p->y &&
           p->y < hy + g.line_height;
  };
  bool hit_lo = hit(lo_x, lo_y), hit_hi = hit(hi_x, hi_y);
  if (!hit_lo && !hit_hi) return false;
  if (hit_lo && hit_hi) {
    f32 dlo = (p->x - lo_x) * (p->x - lo_x) + (p->y - lo_y) * (p->y - lo_y);
    f32 dhi = (p->x - hi_x) * (p->x - hi_x) + (p->y - hi_y) * (p->y - hi_y);
    hit_lo = dlo <= dhi;
  }
  f->press_x = p->x, f->press_y = p->y;
  f->pointer_held = 1;
  f->hold_time = 0;
  f->moved = 0;
  f->drag_active = 0;
  f->menu_visible = 0;
  f->click_count = 0;
  f->tap_pending = 0;
  if (hit_lo) {
    f->cursor = lo, f->anchor = hi, f->grab_dx = p->x - lo_x, f->drag_mode = UI_TEXT_DRAG_HANDLE_START, f->handle_y = lo_y;
  } else {
    f->cursor = hi, f->anchor = lo, f->grab_dx = p->x - hi_x, f->drag_mode = UI_TEXT_DRAG_HANDLE_END, f->handle_y = hi_y;
  }
  return true;
}

void ui_text_field_pointer_press(UITextField* f, UISystem* ui, u64 font, f32 size, f32 line_height, bool multi_line,
                                 const UITextFieldPointer* p) {
  if (!f || !p) return;
  UIFieldGeometry g = {f, ui, font, size, line_height};
  if (ui__press_handle(g, p)) return;
  i32 pos = ui__position_at(g, p->x, p->y);
  f32 dx = p->x - f->last_click_x, dy = p->y - f->last_click_y;
  if (f->click_count >= 1 && f->click_timer <= UI_TEXT_CLICK_TIME && dx * dx + dy * dy <= UI_TEXT_CLICK_DISTANCE2)
    f->click_count++;
  else
    f->click_count = 1;
  f->last_click_x = f->press_x = p->x;
  f->last_click_y = f->press_y = p->y;
  f->click_timer = f->hold_time = 0;
  f->moved = 0;
  f->drag_active = 0;
  f->pointer_held = 1;
  f->tap_pending = 0;
  f->focus_began = p->focus_began;
  if (f->click_count >= 3) {
    i32 s = 0, e = 0;
    ui__line_around(f, pos, multi_line, &s, &e);
    f->anchor = f->drag_start = s;
    f->cursor = f->drag_end = e;
    f->drag_mode = UI_TEXT_DRAG_LINES;
    f->menu_visible = 0;
  } else if (f->click_count == 2) {
    f->anchor = f->drag_start = ui_text_field_word_start(f, pos);
    f->cursor = f->drag_end = ui_text_field_word_end(f, pos);
    f->drag_mode = UI_TEXT_DRAG_WORDS;
    f->menu_visible = 0;
  } else {
    f->drag_mode = UI_TEXT_DRAG_CHARS;
    if (p->touch) {
      f->tap_pending = 1;
      f->menu_at_press = f->menu_visible;
    } else {
      f->menu_visible = 0;
      if (p->shift) {
        if (!ui_text_field_selection(f, nullptr, nullptr)) f->anchor = f->cursor;
        f->cursor = pos;
      } else {
        f->cursor = f->anchor = pos;
      }
    }
  }
}

// Code points between two byte positions.
static u32 ui__codepoints(const UITextField* f, i32 from, i32 to) {
  return to > from ? utf8_count_codepoints(f->text + from, (u32)(to - from)) : 0u;
}

void ui_text_field_pointer_release(UITextField* f, UISystem* ui, u64 font, f32 size, f32 line_height,
                                   const UITextFieldPointer* p) {
  if (!f || !p) return;
  u32 mode = f->drag_mode;
  bool long_press = f->drag_active != 0;
  f->pointer_held = 0;
  f->drag_active = 0;
  f->drag_mode = UI_TEXT_DRAG_NONE;
  if (f->tap_pending) {
    f->tap_pending = 0;
    UIFieldGeometry g = {f, ui, font, size, line_height};
    i32 pos = ui__position_at(g, p->x, p->y);
    i32 lo = 0, hi = 0;
    if (ui_text_field_selection(f, &lo, &hi) && pos >= lo && pos <= hi) {
      f->menu_visible = f->menu_at_press ? 0u : 1u;
      return;
    }
    if (pos <= 0) {
      f->cursor = 0;
    } else if (pos >= f->length) {
      f->cursor = f->length;
    } else {
      i32 ws = pos, we = pos;
      while (ws > 0 && ui_text_field_is_word_at(f, ws, false)) ws = ui_text_prev_codepoint(f->text, f->length, ws);
      while (we < f->length && ui_text_field_is_word_at(f, we, true)) we = ui_text_next_codepoint(f->text, f->length, we);
      if (we > ws) f->cursor = ui__codepoints(f, ws, pos) <= ui__codepoints(f, pos, we) ? ws : we;
      else f->cursor = pos;
    }
    f->anchor = -1;
    f->menu_visible = 0;
    return;
  }
  if (f->anchor == f->cursor) f->anchor = -1;
  bool selection = ui_text_field_selection(f, nullptr, nullptr);
  bool gesture = mode == UI_TEXT_DRAG_WORDS || mode == UI_TEXT_DRAG_LINES || mode == UI_TEXT_DRAG_HANDLE_START ||
                 mode == UI_TEXT_DRAG_HANDLE_END || long_press;
  f->menu_visible = (selection && gesture) || (long_press && !selection) ? 1u : 0u;
}

// Scrolls while the pointer is within the margin of the view's edges; returns the new x, y.
static void ui__auto_scroll(UITextField* f, bool multi_line, const UITextFieldPointer* p, f32* x, f32* y) {
  if (p->view_width <= 0) return;
  f32 vx = *x - f->scroll_x, vy = *y - f->scroll_y;
  f32 step = p->frame_time * UI_TEXT_SCROLL_RATE;
  if (vx < UI_TEXT_SCROLL_MARGIN) f->scroll_x -= (UI_TEXT_SCROLL_MARGIN - vx) * step;
  else if (vx > p->view_width - UI_TEXT_SCROLL_MARGIN) f->scroll_x += (vx - (p->view_width - UI_TEXT_SCROLL_MARGIN)) * step;
  if (multi_line && p->view_height > 0) {
    if (vy < UI_TEXT_SCROLL_MARGIN) f->scroll_y -= (UI_TEXT_SCROLL_MARGIN - vy) * step;
    else if (vy > p->view_height - UI_TEXT_SCROLL_MARGIN) f->scroll_y += (vy - (p->view_height - UI_TEXT_SCROLL_MARGIN)) * step;
  }
  if (f->scroll_x < 0) f->scroll_x = 0;
  if (f->scroll_y < 0) f->scroll_y = 0;
  *x = vx + f->scroll_x, *y = vy + f->scroll_y;
}

// The character drag of a mouse, and the tap, caret drag and long press of a touch.
static void ui__drag_chars(const UIFieldGeometry& g, const UITextFieldPointer* p, i32 pos) {
  UITextField* f = g.field;
  if (!p->touch) {
    f->cursor = pos;
    return;
  }
  if (f->moved || f->hold_time < UI_TEXT_LONG_PRESS) {
    if (f->drag_active) {
      f->anchor = -1;
      f->cursor = pos;
    } else if (f->moved) {
      f->tap_pending = 0;
    }
    return;
  }
  if (f->drag_active) return;
  f->drag_active = 1;
  f->tap_pending = 0;
  f->menu_visible = 0;
  if (f->focus_began) {
    f->anchor = f->drag_start = ui_text_field_word_start(f, pos);
    f->cursor = f->drag_end = ui_text_field_word_end(f, pos);
    f->drag_mode = UI_TEXT_DRAG_WORDS;
  } else {
    f->anchor = -1;
    f->cursor = pos;
  }
}

static void ui__drag_step(const UIFieldGeometry& g, bool multi_line, const UITextFieldPointer* p, f32 x, f32 y) {
  UITextField* f = g.field;
  i32 pos = ui__position_at(g, x, y);
  switch (f->drag_mode) {
    case UI_TEXT_DRAG_CHARS: ui__drag_chars(g, p, pos); break;
    case UI_TEXT_DRAG_WORDS:
      if (pos >= f->drag_end) f->anchor = f->drag_start, f->cursor = ui_text_field_word_end(f, pos);
      else if (pos > f->drag_start) f->anchor = f->drag_start, f->cursor = f->drag_end;
      else f->anchor = f->drag_end, f->cursor = ui_text_field_word_start(f, pos);
      break;
    case UI_TEXT_DRAG_LINES: {
      i32 s = 0, e = 0;
      ui__line_around(f, pos, multi_line, &s, &e);
      if (pos >= f->drag_end) f->anchor = f->drag_start, f->cursor = e;
      else if (pos > f->drag_start) f->anchor = f->drag_start, f->cursor = f->drag_end;
      else f->anchor = f->drag_end, f->cursor = s;
      break;
    }
    case UI_TEXT_DRAG_HANDLE_START:
    case UI_TEXT_DRAG_HANDLE_END: {
      f32 k = g.line_height > 0 ? truncf((y - f->press_y) / g.line_height) : 0.0f;
      i32 target = ui__position_at(g, x - f->grab_dx, f->handle_y + k * g.line_height);
      if (target != f->anchor) f->cursor = target;
      break;
    }
    default: break;
  }
}

void ui_text_field_pointer_update(UITextField* f, UISystem* ui, u64 font, f32 size, f32 line_height, bool multi_line,
                                  const UITextFieldPointer* p) {
  if (!f || !ui || !p) return;
  UIFieldGeometry g = {f, ui, font, size, line_height};
  f->click_timer += p->frame_time;
  if (p->pressed) {
    ui_text_field_pointer_press(f, ui, font, size, line_height, multi_line, p);
    if (!p->released) return;
  }
  if (p->down && !p->released && f->pointer_held) {
    f->hold_time += p->frame_time;
    f32 dx = p->x - f->press_x, dy = p->y - f->press_y;
    if (dx * dx + dy * dy > UI_TEXT_MOVE_DISTANCE2) f->moved = 1;
    f32 x = p->x, y = p->y;
    u32 mode = f->drag_mode;
    bool scrolls = mode == UI_TEXT_DRAG_WORDS || mode == UI_TEXT_DRAG_LINES || mode == UI_TEXT_DRAG_HANDLE_START ||
                   mode == UI_TEXT_DRAG_HANDLE_END || f->drag_active || (mode == UI_TEXT_DRAG_CHARS && !p->touch);
    if (scrolls) ui__auto_scroll(f, multi_line, p, &x, &y);
    ui__drag_step(g, multi_line, p, x, y);
  }
  if (p->released && f->pointer_held) ui_text_field_pointer_release(f, ui, font, size, line_height, p);
}
