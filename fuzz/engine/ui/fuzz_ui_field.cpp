// The text field's keyboard editor from bytes: a header picks the filter, the byte limit and the
// masked flag; then frames of keys (with modifiers and held keys), typed code points, clipboard
// text and outside cursor moves drive ui_text_field_update. After every frame the text is valid
// UTF-8, cursor and anchor sit on code point boundaries, 0 <= cursor <= length <= capacity and
// the byte limit holds. The text is then broken into lines (wrapping at a width from the header,
// multi- or single-line): the lines cover the text in order, a line is left only at a line feed,
// a space or a wrap, a wrapped line holds one code point or fits, and each line's width equals
// measuring it whole.
#include <stdlib.h>
#include <string.h>

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"

static i32 fuzz_accept_all(u32) { return 1; }
static i32 fuzz_ascii(u32 cp) { return cp < 0x80; }
static i32 fuzz_refuse(u32) { return 0; }

// Advances with pair kerning in halves (sums stay exact in f32).
static f32 fuzz_measure(void*, const char* bytes, u32 count) {
  f32 w = 0;
  u32 prev = UTF8_INVALID_CODEPOINT;
  for (u32 at = 0; at < count;) {
    u32 cp = 0;
    at += utf8_decode_at(bytes, count, at, &cp);
    if (prev != UTF8_INVALID_CODEPOINT && cp != UTF8_INVALID_CODEPOINT) w -= 0.5f * (f32)((prev * 7u + cp * 3u) % 4u);
    w += cp == UTF8_INVALID_CODEPOINT ? 5.0f : 4.0f + (f32)(cp % 9);
    prev = cp;
  }
  return w;
}

static void fuzz_check_lines(UITextField* f, f32 max_width, bool multi_line) {
  ui_text_break_lines(f->text, f->length, max_width, multi_line, fuzz_measure, nullptr, &f->lines);
  const char* t = f->text;
  u32 length = (u32)f->length;
  if (f->lines.count == 0 || f->lines.items[0].start != 0) abort();
  for (u32 i = 0; i < f->lines.count; i++) {
    const UITextLine& line = f->lines.items[i];
    if (line.start > line.end || line.end > length) abort();
    if (line.width != (line.end > line.start ? fuzz_measure(nullptr, t + line.start, line.end - line.start) : 0.0f)) abort();
    if (max_width > 0 && line.width > max_width && ui_text_next_codepoint(t, (i32)length, (i32)line.start) != (i32)line.end)
      abort();
    if (i + 1 == f->lines.count) {
      if (line.end != length) abort();
      break;
    }
    u32 next = f->lines.items[i + 1].start;
    if (line.end >= length) abort();
    bool feed = multi_line && line.end < length && t[line.end] == '\n';
    if (next == line.end + 1) {
      if (!feed && !(max_width > 0 && t[line.end] == ' ')) abort();
    } else if (next != line.end || feed || !(max_width > 0) || next == line.start) {
      abort();
    }
  }
}

static void fuzz_check(UITextField* f, u32 limit) {
  if (f->length < 0 || (u32)f->length > f->capacity) abort();
  if (limit && (u32)f->length > limit) abort();
  for (u32 at = 0; at < (u32)f->length;) {
    u32 cp = 0;
    at += utf8_decode_at(f->text, (u32)f->length, at, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) abort();
  }
  if (f->cursor < 0 || f->cursor > f->length) abort();
  if (ui_text_snap_boundary(f->text, f->length, f->cursor) != f->cursor) abort();
  if (f->anchor != -1) {
    if (f->anchor < 0 || f->anchor > f->length) abort();
    if (ui_text_snap_boundary(f->text, f->length, f->anchor) != f->anchor) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static ThreadContext ctx;
  static Arena* arena = nullptr;
  static Allocator alloc;
  if (!arena) {
    setenv("QX_CLIPBOARD", "process", 0);  // the process's own store, never a desktop's selection
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 16u << 20, 64u << 10);
    tctx_set_current(&ctx);
    arena = arena_create(256u << 20, 0);
    arena_allocator(&alloc, arena);
  }
  arena_reset(arena);
  if (size < 3) return 0;
  static const UITextFilter filters[] = {nullptr, fuzz_accept_all, fuzz_ascii, fuzz_refuse};
  UITextFilter filter = filters[data[0] & 3];
  u32 limit = data[1];
  UITextField f;
  ui_text_field_init(&f, &alloc, data[0] & 0x80 ? 2 : 0);
  f.lines.allocator = &alloc;
  f32 wrap_width = (f32)(data[1] % 32) * 6.0f;  // 0: no wrapping
  bool multi_line = (data[0] & 0x40) != 0;
  f.masked = data[2] & 1;
  os_clipboard_set_text("", 0);
  static InputSnapshot in;
  size_t at = 3;
  while (at + 4 <= size) {
    memset(&in, 0, sizeof(in));
    u8 key = data[at], mods = data[at + 1], chars = data[at + 2] & 7, flags = data[at + 3];
    at += 4;
    in.keys[key % QX_KEY_COUNT].down = 1;
    in.keys[key % QX_KEY_COUNT].pressed = (flags & 1) != 0;
    static const u32 mod_keys[] = {QX_KEY_LEFT_CONTROL, QX_KEY_RIGHT_SHIFT, QX_KEY_LEFT_ALT, QX_KEY_BACKSPACE,
                                   QX_KEY_DELETE, QX_KEY_LEFT, QX_KEY_RIGHT, QX_KEY_HOME};
    for (u32 i = 0; i < 8; i++)
      if (mods & (1u << i)) in.keys[mod_keys[i]].down = 1;
    for (u32 i = 0; i < chars && at + 3 <= size; i++, at += 3)
      in.chars[in.char_count++] = ((u32)data[at] << 16 | (u32)data[at + 1] << 8 | data[at + 2]) & 0x1FFFFF;
    if ((flags & 2) && at < size) {  // clipboard bytes
      u32 n = data[at++];
      if (n > size - at) n = (u32)(size - at);
      os_clipboard_set_text((const char*)data + at, n);
      at += n;
    }
    if ((flags & 4) && at + 2 <= size) {  // an outside change of cursor and anchor
      f.cursor = (i32)data[at] - 8;
      f.anchor = (i32)data[at + 1] - 2;
      at += 2;
    }
    f32 dt = (f32)(flags >> 3) * 0.02f;
    ui_text_field_update(&f, nullptr, &in, filter, limit, dt);
    fuzz_check(&f, limit);
    fuzz_check_lines(&f, wrap_width, multi_line);
  }
  return 0;
}
