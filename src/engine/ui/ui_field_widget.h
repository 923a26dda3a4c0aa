// The text-field widget: declares a text box for a caller-kept UITextField, takes and releases the
// keyboard, feeds the field the frame's pointer and keys, scrolls so the caret stays visible and
// draws the caret, the selection, the selection handles and the edit menu (Cut, Copy, Paste,
// Select All). Also the UI's styled text element. Main lane only.
#pragma once

#include "engine/ui/ui_field.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"

struct InputSnapshot;

// What the caller fills; a field left 0 takes the default in its comment.
struct WuiTextFieldStyle {
  UILayoutString placeholder;  // shown while the field is empty and not focused
  u64 font;                    // used when no family is given and weight, italic, stretch are 0
  u64 family;                  // family to pick the font from, when valid
  u16 weight;                  // 400
  u32 italic;
  u8 stretch;                  // 5
  f32 font_size;               // 17
  f32 height;                  // 44 (outer box)
  f32 corner_radius;           // 10
  f32 padding_x;               // 12
  f32 padding_y;               // negative counts as 0
  UIColor background;          // 32, 32, 40, 255
  UIColor border_color;        // 90, 90, 110, 255
  UIColor text_color;          // 235, 235, 240, 255
  UIColor placeholder_color;   // 140, 140, 150, 255
  UIColor caret_color;         // 0, 122, 255, 255 (also the handles)
  UIColor selection_color;     // 0, 122, 255, 90
  u32 hint1, hint2;            // passed to the platform text input
  u32 masked;
  u32 multi_line;
  u32 enter_submits;           // multi-line: Enter submits, Shift+Enter inserts a line feed
  u32 hint3;
  u32 autofocus;               // take the keyboard whenever not bound to this widget
  u32 hint4;
  i32 alignment;               // 0 left, 1 centre, 2 right
  f32 letter_spacing;
  f32 line_height;             // 0: the font's
};

struct WuiTextFieldResult {
  u32 changed;    // the text changed this frame
  u32 submitted;  // Enter submitted the field
  f32 content_height;
};

// The platform's view of the field that has the keyboard (positions in UTF-16 units).
struct UITextInputClient {
  UITextField* field;
  u32 (*length)(UITextField* field);
  u32 (*copy)(UITextField* field, u32 start, u32 end, u16* buffer, u32 capacity);
  void (*replace)(UITextField* field, u32 start, u32 end, const u16* text, u32 count);
  void (*selection)(UITextField* field, u32* start, u32* end);
  void (*set_selection)(UITextField* field, u32 start, u32 end);
  void (*set_marked)(UITextField* field, const u16* text, u32 count, u32 selection_start, u32 selection_end);
  bool (*marked)(UITextField* field, u32* start, u32* end);
  void (*unmark)(UITextField* field);
  UIBox (*char_rect)(UITextField* field, u32 index);
  UIBox (*first_rect)(UITextField* field, u32 start, u32 end);
  u32 (*range_rects)(UITextField* field, u32 start, u32 end, UIBox* out, u32 maximum);
  u32 (*index_at)(UITextField* field, f32 x, f32 y);
  u32 hint1, hint2, hint3, hint4;
  u32 masked, multi_line;
};

// The box, then the body inside it. Both return `out` (null when it is null).
WuiTextFieldResult* wui_text_field(WuiTextFieldResult* out, UISystem* ui, const InputSnapshot* input, f32 frame_time,
                                   UITextField* field, u32 id, const WuiTextFieldStyle* style);
// The field without its box: call while the element the pointer test should use is open.
WuiTextFieldResult* wui_text_field_body(WuiTextFieldResult* out, UISystem* ui, const InputSnapshot* input, f32 frame_time,
                                        UITextField* field, u32 id, const WuiTextFieldStyle* style);
// The element id of one of the widget's elements ("wui_tf_row", "wui_tf_menu", ...).
static inline UIElementId wui_text_field_element(const char* name, u32 index, u32 id) {
  return lay_hash_string(lay_string(name), index, id);
}
// The caret's opacity at a blink time (1 while held); 0 means not drawn.
f32 wui_text_field_caret_alpha(f32 blink_time, bool held);

// ---- The platform text input ------------------------------------------------------------------

// The client handed to the host when a field takes the keyboard.
UITextInputClient ui_text_input_client(UITextField* field, const WuiTextFieldStyle* style);
// Begins the platform text input for a widget; it owns the input until another widget begins it.
void ui_text_input_take(UISystem* ui, u32 id, const UITextInputClient* client);
// Ends the platform text input, only while the widget owns it.
void ui_text_input_release(UISystem* ui, u32 id);

u32 ui_tf_input_length(UITextField* field);
u32 ui_tf_input_copy(UITextField* field, u32 start, u32 end, u16* buffer, u32 capacity);
void ui_tf_input_replace(UITextField* field, u32 start, u32 end, const u16* text, u32 count);
void ui_tf_input_selection(UITextField* field, u32* start, u32* end);
void ui_tf_input_set_selection(UITextField* field, u32 start, u32 end);
void ui_tf_input_set_marked(UITextField* field, const u16* text, u32 count, u32 selection_start, u32 selection_end);
bool ui_tf_input_marked(UITextField* field, u32* start, u32* end);
void ui_tf_input_unmark(UITextField* field);
UIBox ui_tf_input_char_rect(UITextField* field, u32 index);
UIBox ui_tf_input_first_rect(UITextField* field, u32 start, u32 end);
u32 ui_tf_input_range_rects(UITextField* field, u32 start, u32 end, UIBox* out, u32 maximum);
u32 ui_tf_input_index_at(UITextField* field, f32 x, f32 y);
// Replaces bytes a..b with n bytes (cut at a code point boundary to fit a non-zero maximum
// length); returns the end of the inserted bytes.
i32 ui_tf_replace_bytes(UITextField* field, i32 a, i32 b, const char* bytes, u32 n, u32 max_length);

// ---- Styled text ------------------------------------------------------------------------------

struct UITextStyle {
  u16 font_id;  // when no family, weight, italic or stretch is given
  f32 size;
  UIColor color;  // 0..255
  f32 letter_spacing;
  f32 line_height;
  i32 wrap_mode;   // LAY_WRAP_*
  i32 alignment;   // 0 left, 1 centre, 2 right
  i32 family;      // family index
  u32 family_set;  // family is given
  u16 weight;
  u32 italic;
  u8 stretch;
  u32 passthrough[4];  // copied into the text configuration unchanged
  u16 outline_width;
  const UIGradientDesc* mask;  // optional gradient mask record, in use when its first word is non-zero
  u32 mask_bytes;              // its size: the record is copied into the frame storage
  TtTextShadow shadows[UI_TEXT_MAX_LAYERS];
};

// Adds a text element under the open element.
void ui_text_styled(UILayoutString text, const UITextStyle* style);
// A text element of a style with only a size, a weight, a colour and a wrap mode (every other field
// zero), as ui_text_styled adds it for such a style, without the style record to fill and read.
// The font word is the style's with no family, italic or stretch (none at all for weight 0).
static inline void ui_text_plain(UILayoutString text, f32 size, u16 weight, UIColor color, i32 wrap_mode) {
  u16 font = weight ? (u16)(((((u32)weight + 50) / 100) & 15u) | (63u << 9) | 0x8000u) : (u16)0;
  lay_open_text_plain(text, color, font, size, wrap_mode);
}
// The 16-bit font word of a style that names a family, weight, italic or stretch.
u16 ui_text_style_font_word(const UITextStyle* style);
