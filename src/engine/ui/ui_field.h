// Text fields: the editable state behind one text box (UITextField), its text primitives (UTF-8
// stepping, word classes, insertion and deletion, the masked display form), the keyboard editor,
// the line layout of its text and the pointer gestures that place the cursor and select.
//
// The game keeps one UITextField per text box for the whole run and hands it to the text-field
// widget every frame. Only one field edits at a time: a field is bound to the element id of the
// widget that edits it, and the UI system remembers which field took the keyboard last and which
// element id edited this frame and the one before (ui_text_input_active). Text positions are
// signed byte offsets into the UTF-8 text; -1 stands for none. Main lane only.
#pragma once

#include "engine/ui/ui.h"

struct InputSnapshot;

// One laid-out line: bytes start..end (a line feed or the space a line wrapped at is not part of
// it), its measured width and its x offset inside the content width.
struct UITextLine {
  u32 start, end;
  f32 width;
  f32 x_offset;
};

struct UITextLineArray {
  u32 capacity, count;
  UITextLine* items;
  Allocator* allocator;
};

struct UITextByteArray {
  u32 capacity, count;
  char* bytes;
  Allocator* allocator;
};

enum : u32 {
  UI_TEXT_DRAG_NONE = 0,
  UI_TEXT_DRAG_CHARS = 1,
  UI_TEXT_DRAG_WORDS = 2,
  UI_TEXT_DRAG_LINES = 3,
  UI_TEXT_DRAG_HANDLE_START = 4,
  UI_TEXT_DRAG_HANDLE_END = 5,
};

// What the line cache was built from (text, width, font and display settings).
struct UITextLinesKey {
  u64 text_hash;
  i32 length;
  u64 font;
  f32 size, max_width, letter_spacing;
  u32 multi_line, masked;
  u32 valid;
  u64 measure;  // the measuring function in use
};

struct UITextField {
  u32 bound_id;       // element id of the widget editing the field; 0 when not edited
  u32 focus_request;  // set by the widget to take the keyboard; consumed by the update
  u32 capacity;       // bytes allocated for the text
  i32 length;         // bytes of text
  char* text;         // UTF-8, not terminated
  Allocator* allocator;
  u32 masked;  // drawn and measured as one "*" per code point
  UITextByteArray mask;
  f32 letter_spacing;
  f32 alignment;      // 0 left, 0.5 centre, 1 right
  f32 content_width;  // width the lines are aligned within
  UITextLineArray lines;
  i32 cursor;
  i32 anchor;  // other end of the selection; -1 none
  u32 pointer_held;
  f32 scroll_x, scroll_y;
  i32 repeat_key;  // editing key being repeated; -1 none
  f32 repeat_held, repeat_phase;
  i32 marked_start, marked_end;
  f32 blink_time;
  i32 blink_cursor;
  i32 click_count;
  f32 click_timer;
  f32 last_click_x, last_click_y;
  f32 hold_time;
  f32 press_x, press_y;
  u32 moved;
  u32 drag_active;  // a touch long-press drag is running
  u32 drag_mode;    // UI_TEXT_DRAG_*
  i32 drag_start, drag_end;
  u32 tap_pending;
  u32 menu_at_press;
  u32 focus_began;
  f32 grab_dx;
  f32 handle_y;
  u32 menu_visible;
  UISystem* ui;
  u64 font;
  f32 content_x;
  f32 text_top;
  f32 line_height;
  f32 font_size;
  UITextLinesKey lines_key;
};

// Decides per code point whether it may be inserted (nonzero accepts).
typedef i32 (*UITextFilter)(u32 codepoint);

// ---- Record ------------------------------------------------------------------------------------

// Zeroes the field and allocates `capacity` bytes (64 when 0); null is ignored.
void ui_text_field_init(UITextField* field, Allocator* allocator, u32 capacity);
// Takes the field out of editing without touching its text, cursor or selection.
void ui_text_field_reset(UITextField* field);
// Replaces the text (no byte limit); the cursor goes to the end, no selection.
void ui_text_field_set_text(UITextField* field, const char* bytes, u32 count);
// True when the field is bound to the non-zero id.
bool ui_text_field_has_id(const UITextField* field, u32 id);
// A layout string viewing the field's text (valid until the text changes).
void ui_lay_string(UILayoutString* out, const UITextField* field);
// The default filter: printable ASCII and every scalar value from U+00A0 up.
i32 ui_text_filter_default(u32 codepoint);

// Applies the frame's keys and typed characters to the field; 1 when the text changed. `ui` may
// be null (no focus bookkeeping), `filter` null takes the default, `byte_limit` 0 is no limit.
i32 ui_text_field_update(UITextField* field, UISystem* ui, const InputSnapshot* input, UITextFilter filter,
                         u32 byte_limit, f32 frame_time);

// The clipboard operations of the keyboard editor and the edit menu. Copy and cut do nothing in a
// masked field (its text never reaches the clipboard); paste runs the clipboard's text through the
// filter (null: the default) and the byte limit; non-zero when the text changed.
bool ui_text_field_copy(UITextField* field);
bool ui_text_field_cut(UITextField* field);
i32 ui_text_field_paste(UITextField* field, UITextFilter filter, u32 byte_limit);

// ---- Text primitives ---------------------------------------------------------------------------

// Inserts at the cursor; false when the byte limit refuses it (surrogates and values above
// U+10FFFF insert nothing and succeed). The anchor is not touched.
bool ui_text_field_insert_codepoint(UITextField* field, u32 codepoint, u32 byte_limit);
// Removes bytes from..to (clamped); cursor and anchor are the caller's.
void ui_text_field_delete_range(UITextField* field, i32 from, i32 to);
// Deletes the selection (cursor to its smaller end, anchor -1); false without one.
bool ui_text_field_delete_selection(UITextField* field);
// Whether a selection exists, and its ends (lo < hi).
bool ui_text_field_selection(const UITextField* field, i32* lo, i32* hi);
// The bytes to draw or measure for a byte range: the text, or its "*" form when masked.
String ui_text_field_display_slice(UITextField* field, i32 from, i32 to);
// The start of the code point before position (0 at 0).
i32 ui_text_prev_codepoint(const char* bytes, i32 length, i32 position);
// The start of the code point that contains position (the length at or past the end).
i32 ui_text_snap_boundary(const char* bytes, i32 length, i32 position);
// The end of the code point at position (never beyond the length).
i32 ui_text_next_codepoint(const char* bytes, i32 length, i32 position);
// Whether the code point is a word character (not one of the separators).
bool ui_text_is_word_codepoint(u32 codepoint);
bool ui_text_field_is_word_at(const UITextField* field, i32 position, bool forward);
i32 ui_text_field_word_start(const UITextField* field, i32 position);
i32 ui_text_field_word_end(const UITextField* field, i32 position);

// ---- Lines and geometry ------------------------------------------------------------------------

// Measures `count` bytes of text (user: the caller's record).
typedef f32 (*UITextMeasureFn)(void* user, const char* bytes, u32 count);

// The measuring context of a field: the field, the UI system, the font and the size.
struct UITextFieldMeasure {
  UITextField* field;
  UISystem* ui;
  u64 font;
  f32 size;
};

// Clears `lines` and fills it with the lines of the text (max width 0: no wrapping).
void ui_text_break_lines(const char* bytes, i32 length, f32 max_width, bool multi_line, UITextMeasureFn measure,
                         void* user, UITextLineArray* lines);
// The measure callback over a UITextFieldMeasure: `bytes` points into the field's display form.
f32 ui_text_field_measure_callback(void* user, const char* bytes, u32 count);
// Width and height of the display slice from..to (zero when from >= to).
UITextDimensions ui_text_field_measure_range(UITextField* field, UISystem* ui, u64 font, i32 from, i32 to, f32 size);
// Breaks the field's text into its line array, keeping the lines while the text, the width, the
// font and the display settings are unchanged. Line x offsets follow the field's alignment.
void ui_text_field_layout_lines(UITextField* field, UISystem* ui, u64 font, f32 size, f32 max_width, bool multi_line);
// The caret's line index and x for a byte position.
void ui_text_field_caret_point(UITextField* field, UISystem* ui, u64 font, f32 size, i32 position, i32* line_index,
                               f32* x);
// The code point boundary of a line nearest to x (a tie goes to the right).
i32 ui_text_field_position_in_line(UITextField* field, UISystem* ui, u64 font, f32 size, i32 line_start, i32 line_end,
                                   f32 x);
// The byte position under a point in content coordinates.
i32 ui_text_field_position_at(UITextField* field, UISystem* ui, u64 font, f32 size, f32 x, f32 y, f32 line_height);

// ---- Pointer -----------------------------------------------------------------------------------

// One frame of pointer input in content coordinates, built by the widget.
struct UITextFieldPointer {
  f32 x, y;
  f32 view_width, view_height;
  u32 touch;        // a touch is active or just ended
  u32 focus_began;  // the field took the keyboard this frame
  u32 shift;
  u32 pressed;   // went down this frame over the field (not over its edit menu)
  u32 down;
  u32 released;  // went up this frame
  f32 frame_time;
};

void ui_text_field_pointer_update(UITextField* field, UISystem* ui, u64 font, f32 size, f32 line_height, bool multi_line,
                                  const UITextFieldPointer* pointer);
void ui_text_field_pointer_press(UITextField* field, UISystem* ui, u64 font, f32 size, f32 line_height, bool multi_line,
                                 const UITextFieldPointer* pointer);
void ui_text_field_pointer_release(UITextField* field, UISystem* ui, u64 font, f32 size, f32 line_height,
                                   const UITextFieldPointer* pointer);
