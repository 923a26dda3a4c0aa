// Text fields: the record, the text primitives and the keyboard editor.
#include "engine/ui/ui_field.h"

#include <string.h>

#include "engine/host/host_queries.h"
#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_internal.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"

// Capacities and the paste size are in bytes; the two repeat values are compared with sums of the
// frame_time passed to ui_text_field_update.
#define UI_TEXT_FIELD_DEFAULT_CAPACITY 64u
#define UI_TEXT_MASK_INITIAL 32u
#define UI_TEXT_PASTE_BYTES 8192u
#define UI_TEXT_REPEAT_DELAY 0.4f
#define UI_TEXT_REPEAT_INTERVAL 0.033f

// ---- Record ------------------------------------------------------------------------------------

void ui_text_field_init(UITextField* field, Allocator* allocator, u32 capacity) {
  if (!field) return;
  // Overwrites the record without releasing anything, so the field must not own a buffer yet.
  memset(field, 0, sizeof(*field));
  u32 size = capacity ? capacity : UI_TEXT_FIELD_DEFAULT_CAPACITY;
  field->allocator = allocator;
  field->text = allocator ? (char*)allocator->alloc(allocator->ctx, size, 16, 1) : nullptr;
  // After a failed allocation the field is empty with capacity 0, and ui__field_reserve tries
  // again at the first insertion.
  field->capacity = field->text ? size : 0;
  // -1 stands for "no anchor" because 0 is a valid byte offset.
  field->anchor = -1;
  field->marked_start = field->marked_end = -1;
}

// Drops focus, pointer, drag and repeat state but keeps the text, its buffer, the cursor and the
// anchor.
void ui_text_field_reset(UITextField* field) {
  if (!field) return;
  field->bound_id = 0;
  field->focus_request = 0;
  field->pointer_held = 0;
  field->scroll_x = 0;
  field->drag_active = 0;
  field->drag_mode = UI_TEXT_DRAG_NONE;
  field->click_count = 0;
  field->repeat_key = -1;
  field->marked_start = field->marked_end = -1;
}

// Grows the text buffer to hold `needed` bytes (doubling from 8); false when it cannot.
static bool ui__field_reserve(UITextField* field, u32 needed) {
  if (needed <= field->capacity) return true;
  if (!field->allocator) return false;
  // Counted in 64 bits so that doubling cannot wrap before the check below; the ceiling exists
  // because lengths and offsets are i32. With capacity 64 and 100 bytes needed, the result is 128.
  u64 capacity = field->capacity ? field->capacity : 8u;
  while (capacity < needed) capacity *= 2;
  if (capacity > 0x7fffffffu) return false;
  char* grown = (char*)field->allocator->realloc(field->allocator->ctx, field->text, capacity, 0);
  if (!grown) return false;
  field->text = grown;
  field->capacity = (u32)capacity;
  return true;
}

// Replaces the whole text and puts the cursor at its end. With no bytes, or when the buffer cannot
// grow, the field ends up empty rather than keeping its old text.
void ui_text_field_set_text(UITextField* field, const char* bytes, u32 count) {
  if (!field) return;
  field->length = 0;
  if (count > 0 && bytes && ui__field_reserve(field, count)) {
    // memmove, because the bytes may be a slice of the field's own text.
    memmove(field->text, bytes, count);
    field->length = (i32)count;
  }
  field->cursor = field->length;
  field->anchor = -1;
}

bool ui_text_field_has_id(const UITextField* field, u32 id) { return field && id != 0 && field->bound_id == id; }

// Lends the field's buffer without copying it. The characters are not null-terminated, and an edit
// that grows the buffer can move them, so the string must be taken again after edits.
void ui_lay_string(UILayoutString* out, const UITextField* field) {
  out->is_statically_allocated = false;
  out->length = field ? field->length : 0;
  out->chars = field ? field->text : nullptr;
}

// Refuses control characters, tab and newline among them, the range 0x7F to 0x9F, and surrogates.
i32 ui_text_filter_default(u32 cp) {
  if (cp >= 0x20 && cp <= 0x7E) return 1;
  return cp >= 0xA0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// ---- Text primitives ---------------------------------------------------------------------------

static u32 ui__utf8_size(u32 cp) { return cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u; }

bool ui_text_field_insert_codepoint(UITextField* field, u32 cp, u32 byte_limit) {
  if (!field) return false;
  // An unencodable value is skipped but reported as true: false tells a caller such as the paste
  // loop to stop, and one bad value should not end the paste.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return true;
  u32 size = ui__utf8_size(cp);
  u32 length = (u32)field->length;
  // A limit of 0 means no limit. With 9 bytes held and a limit of 11, a 3-byte code point is
  // refused (12 > 11) while a 2-byte one still fits.
  if (byte_limit != 0 && length + size > byte_limit) return false;
  if (!ui__field_reserve(field, length + size)) return false;
  i32 at = field->cursor < 0 ? 0 : (field->cursor > field->length ? field->length : field->cursor);
  // The tail has to move before the encoding is written, or its first bytes would be overwritten.
  memmove(field->text + at + size, field->text + at, length - (u32)at);
  utf8_encode_codepoint(cp, field->text + at);
  field->length += (i32)size;
  field->cursor = at + (i32)size;
  return true;
}

// Clamps the range and removes it, leaving cursor and anchor alone; the caller must move them if
// they lay beyond `from`.
void ui_text_field_delete_range(UITextField* field, i32 from, i32 to) {
  if (!field) return;
  if (from < 0) from = 0;
  if (to > field->length) to = field->length;
  if (from >= to) return;
  memmove(field->text + from, field->text + to, (size_t)(field->length - to));
  field->length -= to - from;
}

// Gives the selection in ascending order whichever way it was made: anchor 7 and cursor 3 give lo
// 3, hi 7. Without a selection the outputs stay untouched.
bool ui_text_field_selection(const UITextField* field, i32* lo, i32* hi) {
  if (!field || field->anchor == -1 || field->anchor == field->cursor) return false;
  if (lo) *lo = field->anchor < field->cursor ? field->anchor : field->cursor;
  if (hi) *hi = field->anchor < field->cursor ? field->cursor : field->anchor;
  return true;
}

bool ui_text_field_delete_selection(UITextField* field) {
  i32 lo = 0, hi = 0;
  if (!ui_text_field_selection(field, &lo, &hi)) return false;
  ui_text_field_delete_range(field, lo, hi);
  field->cursor = lo;
  field->anchor = -1;
  return true;
}

// Returns a view, not a copy: into the text itself, or for a masked field into a run of asterisks
// with one per code point. It holds until the buffer behind it is changed or grown.
String ui_text_field_display_slice(UITextField* field, i32 from, i32 to) {
  String out = {};
  if (!field || !field->text) return out;
  // The order of these clamps also handles ranges that are wholly negative: -5 to -2 becomes 0 to
  // 0.
  if (to > field->length) to = field->length;
  if (from > to) from = to;
  if (from < 0) from = 0;
  if (to < from) to = from;
  if (!field->masked) return String{field->text + from, (u32)(to - from)};
  UITextByteArray* m = &field->mask;
  if (!m->bytes) {
    m->allocator = field->allocator;
    m->bytes = m->allocator ? (char*)m->allocator->alloc(m->allocator->ctx, UI_TEXT_MASK_INITIAL, 16, 0) : nullptr;
    m->capacity = m->bytes ? UI_TEXT_MASK_INITIAL : 0;
    m->count = 0;
    if (!m->bytes) return out;
  }
  // The mask covers the whole text and never shrinks, so shorter texts and other slices reuse it.
  u32 total = utf8_count_codepoints(field->text, (u32)field->length);
  while (m->count < total) {
    if (m->count == m->capacity) {
      u32 capacity = m->capacity ? m->capacity * 2 : UI_TEXT_MASK_INITIAL;
      char* grown = (char*)m->allocator->realloc(m->allocator->ctx, m->bytes, capacity, 0);
      // A failed growth leaves a shorter mask; the clamps below then cut the slice to what exists.
      if (!grown) break;
      m->bytes = grown;
      m->capacity = capacity;
    }
    m->bytes[m->count++] = '*';
  }
  // Byte offsets become code point counts here. In "aéb", bytes 1 to 3 hold the é, so before is 1
  // and inside is 1: one asterisk for two bytes.
  u32 before = utf8_count_codepoints(field->text, (u32)from);
  u32 inside = utf8_count_codepoints(field->text + from, (u32)(to - from));
  if (before > m->count) before = m->count;
  if (before + inside > m->count) inside = m->count - before;
  return String{m->bytes + before, inside};
}

i32 ui_text_prev_codepoint(const char* bytes, i32 length, i32 position) {
  if (position <= 0 || !bytes) return 0;
  if (position > length) position = length;
  u32 p = utf8_prev_boundary(bytes, (u32)position);
  u32 cp = 0;
  u32 n = utf8_decode_at(bytes, (u32)length, p, &cp);
  // The step is accepted when the decoded code point ends exactly at the position; otherwise the
  // bytes are malformed and the cursor goes back a single byte. In "aé", position 3 goes to 1.
  return p + n == (u32)position ? (i32)p : position - 1;
}

i32 ui_text_snap_boundary(const char* bytes, i32 length, i32 position) {
  if (position >= length) return length;
  if (position <= 0 || !bytes) return 0;
  i32 start = position;
  // Three steps back are enough, since a UTF-8 code point has at most three continuation bytes.
  for (i32 k = 0; k < 3 && start > 0 && ((u8)bytes[start] & 0xC0) == 0x80; k++) start--;
  u32 cp = 0;
  u32 n = utf8_decode_at(bytes, (u32)length, (u32)start, &cp);
  // Moves back when the code point found really spans the position: inside a 2-byte é at 0,
  // position 1 becomes 0. Stray continuation bytes leave the position where it is.
  return start + (i32)n > position ? start : position;
}

i32 ui_text_next_codepoint(const char* bytes, i32 length, i32 position) {
  if (position < 0) position = 0;
  if (position >= length) return length;
  u32 cp = 0;
  i32 next = position + (i32)utf8_decode_at(bytes, (u32)length, (u32)position, &cp);
  return next < length ? next : length;
}

// Works by exclusion: ASCII punctuation, spaces and the listed Unicode blocks separate words, and
// everything else belongs to one, accented letters included. The gap at 0x5F makes the underscore
// a word character.
bool ui_text_is_word_codepoint(u32 cp) {
  if (cp <= 0x2F || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x5E) || cp == 0x60) return false;
  if ((cp >= 0x7B && cp <= 0x7F) || cp == 0xA0 || cp == UTF8_INVALID_CODEPOINT || cp == 0xFEFF) return false;
  if ((cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20)) return false;
  if ((cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE4F)) return false;
  return true;
}

// Forward tests the code point that starts at the position, backward the one that ends there. Both
// ends of the text count as no word, which stops the loops below.
bool ui_text_field_is_word_at(const UITextField* field, i32 position, bool forward) {
  if (!field || !field->text) return false;
  i32 at = forward ? position : ui_text_prev_codepoint(field->text, field->length, position);
  if (!forward && position <= 0) return false;
  if (at < 0 || at >= field->length) return false;
  u32 cp = 0;
  utf8_decode_at(field->text, (u32)field->length, (u32)at, &cp);
  return ui_text_is_word_codepoint(cp);
}

// Skips separators to the left, then the word before them. In "foo bar  " position 9 goes back
// over the spaces to 7 and then to 4.
i32 ui_text_field_word_start(const UITextField* field, i32 position) {
  if (!field) return 0;
  while (position > 0 && !ui_text_field_is_word_at(field, position, false))
    position = ui_text_prev_codepoint(field->text, field->length, position);
  while (position > 0 && ui_text_field_is_word_at(field, position, false))
    position = ui_text_prev_codepoint(field->text, field->length, position);
  return position;
}

// The mirror image: separators first, then the word, stopping right after it. In "foo bar"
// position 3 goes to 7.
i32 ui_text_field_word_end(const UITextField* field, i32 position) {
  if (!field) return 0;
  while (position < field->length && !ui_text_field_is_word_at(field, position, true))
    position = ui_text_next_codepoint(field->text, field->length, position);
  while (position < field->length && ui_text_field_is_word_at(field, position, true))
    position = ui_text_next_codepoint(field->text, field->length, position);
  return position;
}

// ---- Keyboard editor ---------------------------------------------------------------------------

// Cursor and anchor onto code point boundaries within the text. An anchor left equal to the
// cursor (an empty selection) is cleared, so that a later deletion cannot strand it past the end.
static void ui__field_normalise(UITextField* field) {
  if (field->cursor < 0) field->cursor = 0;
  field->cursor = ui_text_snap_boundary(field->text, field->length, field->cursor);
  if (field->anchor < -1) field->anchor = 0;
  if (field->anchor != -1) field->anchor = ui_text_snap_boundary(field->text, field->length, field->anchor);
  // Compared after both were snapped, because two offsets inside the same code point can fall
  // together.
  if (field->anchor == field->cursor) field->anchor = -1;
}

// The key code of a letter's key position (A..Z).
static u32 ui__letter(char letter) { return QX_KEY_A + (u32)(letter - 'A'); }

// Whether the key that carries the letter in the keyboard layout was pressed this frame.
static bool ui__key_pressed(const InputSnapshot* input, u32 layout_letter) {
  u32 key = input_key_for_label(qx_key_labels(), layout_letter);
  // A result outside the key table counts as not pressed, and the test keeps it from indexing the
  // array.
  return key < QX_KEY_COUNT && input->keys[key].pressed;
}

// Copies the selection to the clipboard; a masked field copies nothing.
static bool ui__field_copy(UITextField* field) {
  i32 lo = 0, hi = 0;
  if (field->masked || !ui_text_field_selection(field, &lo, &hi)) return false;
  os_clipboard_set_text(field->text + lo, (u32)(hi - lo));
  return true;
}

// Pastes the clipboard's text through the filter and the byte limit; the code points inserted
// (plus one for a replaced selection), so non-zero means the text changed.
static i32 ui__field_paste(UITextField* field, UITextFilter filter, u32 byte_limit) {
  Arena* arena = tctx_scratch_arena(nullptr);
  // Room is checked before anything changes, with 64 bytes to spare for alignment, so a paste
  // without scratch space leaves the selection intact.
  if (!arena || arena_available(arena) < UI_TEXT_PASTE_BYTES + 64) return 0;
  TempScope scope;
  temp_scope_begin(&scope, arena);
  char* buffer = (char*)arena_alloc(arena, UI_TEXT_PASTE_BYTES, 16, 0);
  u32 count = os_clipboard_get_text(buffer, UI_TEXT_PASTE_BYTES);
  i32 inserted = 0;
  // An empty clipboard also leaves the selection in place.
  if (count > 0) {
    if (ui_text_field_delete_selection(field)) inserted++;  // a change even when nothing passes
    for (u32 at = 0; at < count;) {
      u32 cp = 0;
      at += utf8_decode_at(buffer, count, at, &cp);
      // Malformed bytes turn into the replacement character, which the filter may still refuse.
      if (cp == UTF8_INVALID_CODEPOINT) cp = UNICODE_REPLACEMENT_CHARACTER;
      if (!filter(cp)) continue;
      // Stops at the first code point that does not fit, so the limit cuts off the end of the
      // paste instead of leaving gaps in it.
      if (!ui_text_field_insert_codepoint(field, cp, byte_limit)) break;
      inserted++;
    }
  }
  temp_scope_end(&scope);
  return inserted;
}

i32 ui_text_field_paste(UITextField* field, UITextFilter filter, u32 byte_limit) {
  if (!field) return 0;
  return ui__field_paste(field, filter ? filter : ui_text_filter_default, byte_limit);
}

bool ui_text_field_copy(UITextField* field) { return field && ui__field_copy(field); }

bool ui_text_field_cut(UITextField* field) {
  // Deletion depends on the copy having taken place, so a masked field or an empty selection loses
  // nothing.
  if (!field || !ui__field_copy(field)) return false;
  ui_text_field_delete_selection(field);
  return true;
}

// The order is the priority when several are held: Backspace wins over Left.
static const u32 UI_TEXT_EDIT_KEYS[6] = {QX_KEY_BACKSPACE, QX_KEY_DELETE, QX_KEY_LEFT, QX_KEY_RIGHT, QX_KEY_HOME, QX_KEY_END};

// The editing key that fires this frame (-1 for none), with its auto-repeat.
static i32 ui__field_repeat(UITextField* field, const InputSnapshot* input, f32 frame_time) {
  i32 active = -1;
  for (u32 k : UI_TEXT_EDIT_KEYS)
    if (input->keys[k].down) {
      active = (i32)k;
      break;
    }
  if (active < 0) {
    field->repeat_key = -1;
    field->repeat_held = field->repeat_phase = 0;
    return -1;
  }
  // A new press fires at once, and so does a change of the winning key, for instance when
  // Backspace is released while Left is still down.
  if (input->keys[active].pressed || active != field->repeat_key) {
    field->repeat_key = active;
    field->repeat_held = field->repeat_phase = 0;
    return active;
  }
  // The phase starts counting in the frame that completes the delay. With a frame_time of 0.03 the
  // 14th held frame reaches 0.42 but the phase is just 0.03; the 15th brings it to 0.06 and fires.
  field->repeat_held += frame_time;
  if (field->repeat_held < UI_TEXT_REPEAT_DELAY) return -1;
  field->repeat_phase += frame_time;
  if (field->repeat_phase < UI_TEXT_REPEAT_INTERVAL) return -1;
  // Subtracting rather than zeroing carries the remainder over, which keeps the average rate
  // independent of the frame length as long as frames are shorter than the interval.
  field->repeat_phase -= UI_TEXT_REPEAT_INTERVAL;
  return active;
}

// Acts on a fired editing key; true when the text changed.
static bool ui__field_key(UITextField* field, i32 key, bool shift, bool word) {
  const char* t = field->text;
  i32 len = field->length;
  i32 lo = 0, hi = 0;
  bool selection = ui_text_field_selection(field, &lo, &hi);
  if (key == QX_KEY_BACKSPACE || key == QX_KEY_DELETE) {
    // A selection takes precedence over the word modifier: it alone is removed.
    if (selection) return ui_text_field_delete_selection(field);
    i32 c = field->cursor;
    if (key == QX_KEY_BACKSPACE) {
      if (c == 0) return false;
      i32 from = word ? ui_text_field_word_start(field, c) : ui_text_prev_codepoint(t, len, c);
      ui_text_field_delete_range(field, from, c);
      // Backspace removes text before the cursor, so the cursor must follow; Delete removes text
      // after it and needs no move.
      field->cursor = from;
      return from < c;
    }
    if (c >= len) return false;
    i32 to = word ? ui_text_field_word_end(field, c) : ui_text_next_codepoint(t, len, c);
    ui_text_field_delete_range(field, c, to);
    return to > c;
  }
  // Home has no branch of its own and uses this 0.
  i32 target = 0;
  if (key == QX_KEY_LEFT) target = word ? ui_text_field_word_start(field, field->cursor) : ui_text_prev_codepoint(t, len, field->cursor);
  else if (key == QX_KEY_RIGHT) target = word ? ui_text_field_word_end(field, field->cursor) : ui_text_next_codepoint(t, len, field->cursor);
  else if (key == QX_KEY_END) target = len;
  if (shift) {
    // The anchor is planted at the old cursor when a selection begins and then stays, so further
    // shifted moves extend from the same point. Moves return false because the text is unchanged.
    if (!selection) field->anchor = field->cursor;
    field->cursor = target;
    return false;
  }
  // Without shift, Left and Right collapse a selection to its edge instead of moving from the
  // cursor: 2 to 6 gives 2 or 6. Home and End still go to the ends of the text.
  if (selection && key == QX_KEY_LEFT) field->cursor = lo;
  else if (selection && key == QX_KEY_RIGHT) field->cursor = hi;
  else field->cursor = target;
  field->anchor = -1;
  return false;
}

// Focus bookkeeping; false when the field lost the keyboard to another field.
static bool ui__field_focus(UITextField* field, UISystem* ui) {
  // A field without a UI or a bound id takes no part in focus and is edited directly.
  if (!ui || field->bound_id == 0) return true;
  // A pending request takes the keyboard even from another field, and is used up here.
  if (field->focus_request) {
    ui->text_field_focus = field;
    field->focus_request = 0;
  } else if (ui->text_field_focus && ui->text_field_focus != field) {
    ui_text_field_reset(field);
    return false;
  }
  ui->text_focus = field->bound_id;
  return true;
}

// Control shortcuts (select all, copy, cut, paste); the code points inserted or 1 for a cut.
static i32 ui__field_shortcuts(UITextField* field, const InputSnapshot* input, UITextFilter filter, u32 byte_limit) {
  i32 changed = 0;
  // The shortcuts run in a fixed order within one frame, so a copy pressed together with
  // select-all already sees the whole text selected.
  if (ui__key_pressed(input, ui__letter('A')) && field->length > 0) {
    field->anchor = 0;
    field->cursor = field->length;
  }
  if (ui__key_pressed(input, ui__letter('C'))) ui__field_copy(field);
  if (ui__key_pressed(input, ui__letter('X')) && ui__field_copy(field)) {
    ui_text_field_delete_selection(field);
    changed = 1;
  }
  if (ui__key_pressed(input, ui__letter('V'))) changed += ui__field_paste(field, filter, byte_limit);
  return changed;
}

// Returns 1 when the text changed; moving the cursor or the selection alone gives 0.
i32 ui_text_field_update(UITextField* field, UISystem* ui, const InputSnapshot* input, UITextFilter filter,
                         u32 byte_limit, f32 frame_time) {
  if (!field || !input) return 0;
  if (!ui__field_focus(field, ui)) return 0;
  const KeyState* k = input->keys;
  bool control = k[QX_KEY_LEFT_CONTROL].down || k[QX_KEY_RIGHT_CONTROL].down;
  bool shift = k[QX_KEY_LEFT_SHIFT].down || k[QX_KEY_RIGHT_SHIFT].down;
  bool word = control || k[QX_KEY_LEFT_ALT].down || k[QX_KEY_RIGHT_ALT].down;
  if (!filter) filter = ui_text_filter_default;
  // Offsets may be out of range or inside a code point when the call begins, and the editing below
  // relies on them being on boundaries.
  ui__field_normalise(field);
  bool changed = false;
  // While control is down the typed characters are ignored, so a shortcut's letter does not end up
  // in the text. Editing keys still act further down, by whole words.
  if (control) {
    changed = ui__field_shortcuts(field, input, filter, byte_limit) > 0;
  } else {
    u32 n = input->char_count < INPUT_CHARS_MAX ? input->char_count : INPUT_CHARS_MAX;
    for (u32 i = 0; i < n; i++) {
      u32 cp = input->chars[i];
      // Filtered before the selection is touched, so a refused character does not delete it.
      if (!filter(cp)) continue;
      // A refused code point keeps the selection's deletion: the text did change.
      if (ui_text_field_delete_selection(field)) changed = true;
      if (ui_text_field_insert_codepoint(field, cp, byte_limit)) changed = true;
    }
  }
  // A key tapped several times within one slow frame acts once per press.
  i32 fired = ui__field_repeat(field, input, frame_time);
  // Three taps of Backspace in one frame delete three code points, while an auto-repeat acts once.
  i32 times = fired >= 0 && input->keys[fired].pressed > 1 ? input->keys[fired].pressed : 1;
  for (i32 n = 0; fired >= 0 && n < times; n++) changed |= ui__field_key(field, fired, shift, word);
  ui__field_normalise(field);
  return changed ? 1 : 0;
}
