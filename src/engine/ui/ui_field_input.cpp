// The text-input client of a text field: the platform's view of the field that has the keyboard,
// with positions in UTF-16 units converted to the field's UTF-8 bytes at every edge.
#include <string.h>

#include "engine/ui/ui_field_widget.h"
#include "engine/ui/ui_internal.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_thread_context.h"

// Gives the platform's text input a table of callbacks that read, edit, select and locate text in
// one UITextField. Incoming offsets become bytes through tf__byte and outgoing ones go back
// through tf__units; both work on the current text, so an offset has to be converted before an
// edit moves the bytes. Edits go through ui_tf_replace_bytes, which changes only the text, and the
// callers then set cursor, anchor and marked range. The rectangle and hit-test callbacks use the
// lines, font and origin kept in the field, so they answer with zeros until it has been laid out.
static i32 tf__byte(const UITextField* f, u32 units) {
  return f && f->text ? (i32)utf8_offset_from_utf16(f->text, (u32)f->length, units) : 0;
}
static u32 tf__units(const UITextField* f, i32 bytes) {
  if (!f || !f->text || bytes <= 0) return 0;
  return utf8_offset_to_utf16(f->text, (u32)f->length, (u32)bytes);
}

// Returns the byte position after the inserted text. When the buffer cannot grow, the text stays
// as it was and the result is the start of the range.
i32 ui_tf_replace_bytes(UITextField* f, i32 a, i32 b, const char* bytes, u32 n, u32 max_length) {
  if (!f) return 0;
  // b is clamped first and a then against it, so a reversed range collapses to an insertion at b.
  if (b > f->length) b = f->length;
  if (b < 0) b = 0;
  if (a > b) a = b;
  if (a < 0) a = 0;
  u32 kept = (u32)(f->length - (b - a));
  if (max_length && kept + n > max_length) {  // cut the insertion at a code point boundary to fit
    u32 room = max_length > kept ? max_length - kept : 0;
    if (room < n) {
      // With 3 bytes kept, a limit of 5 and a three-byte character to insert, n starts at 2,
      // bytes[2] is a continuation byte, and n falls to 0 rather than splitting the character.
      n = room;
      while (n > 0 && ((u8)bytes[n] & 0xC0) == 0x80) n--;
    }
  }
  u32 length = kept + n;
  if (length > f->capacity) {
    if (!f->allocator) return a;
    u64 capacity = f->capacity ? f->capacity : 8u;
    while (capacity < length) capacity *= 2;
    // Doubling 64 for a length of 100 gives 128; a limit of 100 trims that to 100, which still
    // holds the text.
    if (max_length && capacity > max_length && max_length >= length) capacity = max_length;
    char* grown = (char*)f->allocator->realloc(f->allocator->ctx, f->text, capacity, 0);
    if (!grown) return a;
    f->text = grown;
    f->capacity = (u32)capacity;
  }
  // The tail has to move before the new bytes are written, as they may land on it; the two ranges
  // can overlap, hence memmove.
  memmove(f->text + a + n, f->text + b, (size_t)(f->length - b));
  if (n) memcpy(f->text + a, bytes, n);
  f->length = (i32)length;
  return a + (i32)n;
}

u32 ui_tf_input_length(UITextField* f) { return f && f->text ? utf8_to_utf16(f->text, (u32)f->length, nullptr, 0) : 0; }

u32 ui_tf_input_copy(UITextField* f, u32 start, u32 end, u16* buffer, u32 capacity) {
  if (!f || !f->text) return 0;
  if (start > end) {
    u32 t = start;
    start = end, end = t;
  }
  i32 a = tf__byte(f, start), b = tf__byte(f, end);
  u32 units = utf8_to_utf16(f->text + a, (u32)(b - a), buffer, capacity);
  // The conversion can report more units than the buffer holds, so the result is capped at what
  // was written.
  return units < capacity ? units : capacity;
}

// The UTF-8 of UTF-16 text in the calling lane's temporary memory (count x 4 + 1 bytes).
static char* tf__utf8(const u16* text, u32 count, u32* out_bytes, TempScope* scope) {
  Arena* arena = tctx_scratch_arena(nullptr);
  // The scope opens before the space check, so the caller must end it even when null comes back.
  temp_scope_begin(scope, arena);
  u64 need = (u64)count * 4 + 1;
  *out_bytes = 0;
  if (arena_available(arena) < need + 64) return nullptr;
  char* bytes = (char*)arena_alloc(arena, need, 1, 0);
  *out_bytes = text ? utf16_to_utf8(text, count, bytes, (u32)need) : 0;
  return bytes;
}

// Replaces without a byte limit and leaves the cursor after the new text. If the temporary memory
// runs out the text and cursor stay, but selection and marked range are still dropped.
void ui_tf_input_replace(UITextField* f, u32 start, u32 end, const u16* text, u32 count) {
  if (!f) return;
  if (start > end) {
    u32 t = start;
    start = end, end = t;
  }
  TempScope scope;
  u32 n = 0;
  char* bytes = tf__utf8(text, count, &n, &scope);
  if (bytes || count == 0) f->cursor = ui_tf_replace_bytes(f, tf__byte(f, start), tf__byte(f, end), bytes, n, 0);
  temp_scope_end(&scope);
  f->anchor = -1;
  f->marked_start = f->marked_end = -1;
}

void ui_tf_input_selection(UITextField* f, u32* start, u32* end) {
  i32 lo = f ? f->cursor : 0, hi = lo;
  if (f && f->anchor != -1) {
    lo = f->anchor < f->cursor ? f->anchor : f->cursor;
    hi = f->anchor < f->cursor ? f->cursor : f->anchor;
  }
  if (start) *start = tf__units(f, lo);
  if (end) *end = tf__units(f, hi);
}

// The cursor takes end and the anchor start, so a reversed pair keeps its direction; equal ends
// mean no selection.
void ui_tf_input_set_selection(UITextField* f, u32 start, u32 end) {
  if (!f) return;
  i32 a = tf__byte(f, start), b = tf__byte(f, end);
  f->cursor = b;
  f->anchor = a == b ? -1 : a;
}

// Each call replaces the previous marked text, or else the selection, or else inserts at the
// cursor. sel_start and sel_end count UTF-16 units within the new text, not within the field.
void ui_tf_input_set_marked(UITextField* f, const u16* text, u32 count, u32 sel_start, u32 sel_end) {
  if (!f) return;
  i32 a = f->cursor, b = f->cursor;
  if (f->marked_start >= 0 && f->marked_start < f->marked_end) {
    a = f->marked_start, b = f->marked_end;
  } else if (f->anchor != -1) {
    a = f->anchor < f->cursor ? f->anchor : f->cursor;
    b = f->anchor < f->cursor ? f->cursor : f->anchor;
  }
  TempScope scope;
  u32 n = 0;
  char* bytes = tf__utf8(text, count, &n, &scope);
  if (!bytes && count) {
    temp_scope_end(&scope);
    return;
  }
  i32 end = ui_tf_replace_bytes(f, a, b, bytes, n, 0);
  u32 inserted = (u32)(end - a);
  if (inserted == 0) {
    f->marked_start = f->marked_end = -1;
  } else {
    f->marked_start = a, f->marked_end = end;
  }
  // These offsets are measured in the temporary bytes, so they must be taken before the scope
  // ends. For "éa", a selection of 1..1 becomes byte 2, putting the cursor at a + 2 with no
  // anchor.
  u32 s_bytes = bytes ? utf8_offset_from_utf16(bytes, inserted, sel_start) : 0;
  u32 e_bytes = bytes ? utf8_offset_from_utf16(bytes, inserted, sel_end) : 0;
  temp_scope_end(&scope);
  f->cursor = a + (i32)e_bytes;
  f->anchor = s_bytes == e_bytes ? -1 : a + (i32)s_bytes;
}

bool ui_tf_input_marked(UITextField* f, u32* start, u32* end) {
  if (!f || f->marked_start < 0 || f->marked_start >= f->marked_end) return false;
  if (start) *start = tf__units(f, f->marked_start);
  if (end) *end = tf__units(f, f->marked_end);
  return true;
}

void ui_tf_input_unmark(UITextField* f) {
  // A negative start is enough to end marking, since the readers here test it before using the
  // end; the text itself stays.
  if (f) f->marked_start = -1;
}

static bool tf__laid_out(const UITextField* f) { return f && f->ui && f->lines.count > 0; }

UIBox ui_tf_input_char_rect(UITextField* f, u32 index) {
  if (!tf__laid_out(f)) return UIBox{};
  i32 line = 0;
  f32 x = 0;
  ui_text_field_caret_point(f, f->ui, f->font, f->font_size, tf__byte(f, index), &line, &x);
  return UIBox{x + f->content_x - f->scroll_x, (f32)line * f->line_height + f->text_top - f->scroll_y, 2, f->line_height};
}

u32 ui_tf_input_range_rects(UITextField* f, u32 start, u32 end, UIBox* out, u32 maximum) {
  if (!tf__laid_out(f) || !out) return 0;
  if (start > end) {
    u32 t = start;
    start = end, end = t;
  }
  i32 l1 = 0, l2 = 0;
  f32 x1 = 0, x2 = 0;
  ui_text_field_caret_point(f, f->ui, f->font, f->font_size, tf__byte(f, start), &l1, &x1);
  ui_text_field_caret_point(f, f->ui, f->font, f->font_size, tf__byte(f, end), &l2, &x2);
  u32 n = 0;
  for (i32 i = l1; i <= l2 && n < maximum && i < (i32)f->lines.count; i++) {
    const UITextLine& line = f->lines.items[i];
    // The first line begins at the start caret and the last ends at the end caret; lines between
    // them span their full measured width.
    f32 a = i == l1 ? x1 : line.x_offset, b = i == l2 ? x2 : line.x_offset + line.width;
    // Empty pieces, such as blank lines or a collapsed range, take no slot in out.
    if (b - a <= 0) continue;
    out[n++] = UIBox{a + f->content_x - f->scroll_x, (f32)i * f->line_height + f->text_top - f->scroll_y, b - a,
                     f->line_height};
  }
  return n;
}

UIBox ui_tf_input_first_rect(UITextField* f, u32 start, u32 end) {
  UIBox box = {};
  // With room for one box this gives the first non-empty piece, and the box stays zero when there
  // is none.
  ui_tf_input_range_rects(f, start, end, &box, 1);
  return box;
}

u32 ui_tf_input_index_at(UITextField* f, f32 x, f32 y) {
  if (!tf__laid_out(f)) return 0;
  // Undoes the origin and scroll shift of ui_tf_input_char_rect before hit testing.
  i32 at = ui_text_field_position_at(f, f->ui, f->font, f->font_size, x - f->content_x + f->scroll_x,
                                     y - f->text_top + f->scroll_y, f->line_height);
  return tf__units(f, at);
}

UITextInputClient ui_text_input_client(UITextField* field, const WuiTextFieldStyle* style) {
  UITextInputClient c = {};
  c.field = field;
  c.length = ui_tf_input_length;
  c.copy = ui_tf_input_copy;
  c.replace = ui_tf_input_replace;
  c.selection = ui_tf_input_selection;
  c.set_selection = ui_tf_input_set_selection;
  c.set_marked = ui_tf_input_set_marked;
  c.marked = ui_tf_input_marked;
  c.unmark = ui_tf_input_unmark;
  c.char_rect = ui_tf_input_char_rect;
  c.first_rect = ui_tf_input_first_rect;
  c.range_rects = ui_tf_input_range_rects;
  c.index_at = ui_tf_input_index_at;
  // Without a style the hints and flags stay zero.
  if (style) {
    c.hint1 = style->hint1, c.hint2 = style->hint2, c.hint3 = style->hint3, c.hint4 = style->hint4;
    c.masked = style->masked, c.multi_line = style->multi_line;
  }
  return c;
}
