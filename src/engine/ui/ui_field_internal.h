// Shared by the text-field widget's sources: one frame of the widget's state.
#pragma once

#include "engine/ui/ui_field_widget.h"

struct WuiFieldFrame {
  UISystem* ui;
  const InputSnapshot* input;
  UITextField* field;
  const WuiTextFieldStyle* style;
  u64 font;
  f32 size, line_height, font_line_height, frame_time;
  f32 row_x, row_y, row_w, row_h;  // the text row's box in the previous layout
  f32 voff;                        // the content's vertical offset
  u32 id;
};

// Declared inside the text row: selection highlight, marked underline and caret.
void wui_text_field_marks(const WuiFieldFrame* f);
// Declared after the row while a selection exists.
void wui_text_field_handles(const WuiFieldFrame* f);
// Declared after the row while the menu is visible; true when an item changed the text.
bool wui_text_field_menu(const WuiFieldFrame* f);
// The menu's items (0 Cut, 1 Copy, 2 Paste, 3 Select All) in order; their count.
u32 wui_text_field_menu_items(const UITextField* field, u32 items[4]);
// The menu's top-left corner in screen coordinates.
UIVec2 wui_text_field_menu_place(const UITextField* field, UISystem* ui, f32 row_x, f32 row_y, f32 voff, u32 id);
