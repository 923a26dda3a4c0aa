// The text-field widget's marks: the blinking caret, the selection highlight, the marked-text
// underline, the selection handles and the edit menu (Cut, Copy, Paste, Select All).
#include <string.h>

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_field_internal.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_layout.h"


// Draws what sits on top of a text field's text and runs its edit menu, working from the per-frame
// record that the widget body fills. The body calls wui_text_field_marks while the row element is
// open, so those boxes attach to the row, and calls the handles and the menu after closing it, so
// they use screen coordinates. Byte positions become a line and an x through
// ui_text_field_caret_point, which needs the field's lines laid out first. Blink time, cursor,
// anchor and menu visibility live in the field and carry over between frames.
f32 wui_text_field_caret_alpha(f32 t, bool held) {
  if (held) return 1.0f;
  if (t < 0.4f) return 1.0f;
  // The cycle lasts one second: full until 0.4, a fade to zero by 0.5, dark until 0.9, then a fade
  // back in. For example, t = 0.45 and t = 0.95 both give about 0.5.
  if (t < 0.5f) return 1.0f - (t - 0.4f) * 10.0f;
  if (t < 0.9f) return 0.0f;
  return (t - 0.9f) * 10.0f;
}

// A floating box attached to the parent (row coordinates) or the root, passing the pointer.
static void wui__box(UIElementId id, f32 x, f32 y, f32 w, f32 h, UIColor color, f32 radius, bool root, i16 z) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.floating.attach_to = root ? LAY_ATTACH_TO_ROOT : LAY_ATTACH_TO_PARENT;
  d.floating.offset = UIVec2{x, y};
  d.floating.pointer_capture_mode = LAY_POINTER_PASSTHROUGH;
  d.floating.clip_to = root ? 0 : 1;
  d.floating.z_index = z;
  d.background_color = color;
  d.corner_radius = UICornerRadii{radius, radius, radius, radius};
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// The per-line segments of a byte range, as boxes named `name`.
static void wui__segments(const WuiFieldFrame* f, i32 lo, i32 hi, const char* name, f32 height, f32 dy, UIColor color,
                          f32 radius) {
  UITextField* field = f->field;
  i32 lo_line = 0, hi_line = 0;
  f32 lo_x = 0, hi_x = 0;
  ui_text_field_caret_point(field, f->ui, f->font, f->size, lo, &lo_line, &lo_x);
  ui_text_field_caret_point(field, f->ui, f->font, f->size, hi, &hi_line, &hi_x);
  for (i32 i = lo_line; i <= hi_line && i < (i32)field->lines.count; i++) {
    const UITextLine& line = field->lines.items[i];
    f32 start = i == lo_line ? lo_x : line.x_offset;
    f32 end = i == hi_line ? hi_x : line.x_offset + line.width;
    // An empty line, or a range that ends right at a line's start, has no width and gets no box.
    if (end <= start) continue;
    // The line index is part of the element id, so the boxes of one range stay distinct.
    wui__box(wui_text_field_element(name, (u32)i, f->id), start - field->scroll_x, (f32)i * f->line_height + f->voff + dy,
             end - start, height, color, radius, false, 0);
  }
}

void wui_text_field_marks(const WuiFieldFrame* f) {
  UITextField* field = f->field;
  i32 lo = 0, hi = 0;
  bool selection = ui_text_field_selection(field, &lo, &hi);
  if (selection) wui__segments(f, lo, hi, "wui_tf_sel", f->line_height, 0, f->style->selection_color, 2);
  // The underline is a 2-unit segment pushed down by line_height - 2, so it rests on the bottom
  // edge of the line. It is drawn with or without a selection.
  if (field->marked_start >= 0 && field->marked_start < field->marked_end)
    wui__segments(f, field->marked_start, field->marked_end, "wui_tf_mark", 2, f->line_height - 2, f->style->text_color, 0);
  // A selection replaces the caret, and the blink clock stands still while it lasts.
  if (selection) return;
  // Moving the cursor restarts the cycle at its fully visible part, so the caret does not vanish
  // while the user types or moves it.
  if (field->cursor != field->blink_cursor) {
    field->blink_time = 0;
    field->blink_cursor = field->cursor;
  }
  field->blink_time += f->frame_time;
  while (field->blink_time >= 1.0f) field->blink_time -= 1.0f;
  f32 a = wui_text_field_caret_alpha(field->blink_time, field->pointer_held || field->drag_active);
  if (a <= 0.01f) return;
  i32 line = 0;
  f32 x = 0;
  ui_text_field_caret_point(field, f->ui, f->font, f->size, field->cursor, &line, &x);
  UIColor c = f->style->caret_color;
  f32 alpha = a * 255.0f;
  // The blink alpha replaces the caret colour's own alpha, cut to a whole number: a = 0.5 gives
  // 127.5, stored as 127.
  c.a = (f32)(i32)(alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha));
  // The caret is as tall as the font's line, not the styled line, and is centred in the latter: a
  // line height of 30 with a font line of 20 puts it 5 lower.
  f32 y = (f32)line * f->line_height + f->voff + (f->line_height - f->font_line_height) / 2;
  wui__box(wui_text_field_element("wui_tf_caret", 0, f->id), x - field->scroll_x, y, 2, f->font_line_height, c, 1, false, 0);
}

void wui_text_field_handles(const WuiFieldFrame* f) {
  UITextField* field = f->field;
  i32 lo = 0, hi = 0;
  if (!ui_text_field_selection(field, &lo, &hi)) return;
  i32 lo_line = 0, hi_line = 0;
  f32 lo_x = 0, hi_x = 0;
  ui_text_field_caret_point(field, f->ui, f->font, f->size, lo, &lo_line, &lo_x);
  ui_text_field_caret_point(field, f->ui, f->font, f->size, hi, &hi_line, &hi_x);
  // These boxes attach to the root, so the row's screen position is added and the scroll taken off
  // here.
  f32 ox = f->row_x - field->scroll_x, oy = f->row_y + f->voff, lh = f->line_height;
  f32 xl = ox + lo_x, xh = ox + hi_x, yl = oy + (f32)lo_line * lh, yh = oy + (f32)hi_line * lh;
  UIColor c = f->style->caret_color;
  wui__box(wui_text_field_element("wui_tf_h", 0, f->id), xl - 1, yl, 2, lh, c, 0, true, 30);
  // A 12-unit square with radius 6 is a round knob. The start knob sits above its line and the end
  // knob below its own, so the two don't overlap on a short selection.
  wui__box(wui_text_field_element("wui_tf_h", 1, f->id), xl - 6, yl - 12, 12, 12, c, 6, true, 30);
  wui__box(wui_text_field_element("wui_tf_h", 2, f->id), xh - 1, yh, 2, lh, c, 0, true, 30);
  wui__box(wui_text_field_element("wui_tf_h", 3, f->id), xh - 6, yh + lh, 12, 12, c, 6, true, 30);
}

enum : u32 { WUI_MENU_CUT = 0, WUI_MENU_COPY = 1, WUI_MENU_PASTE = 2, WUI_MENU_SELECT_ALL = 3 };
// Indexed by the WUI_MENU_ values, so both must keep the same order.
static const char* const WUI_MENU_LABELS[4] = {"Cut", "Copy", "Paste", "Select All"};

// The menu's items in order; returns their count.
u32 wui_text_field_menu_items(const UITextField* field, u32 items[4]) {
  u32 n = 0;
  i32 lo = 0, hi = 0;
  bool selection = ui_text_field_selection(field, &lo, &hi);
  if (selection) items[n++] = WUI_MENU_CUT, items[n++] = WUI_MENU_COPY;
  items[n++] = WUI_MENU_PASTE;
  // Select All is left out when the field is empty or wholly selected. With a partial selection
  // all four items appear, which just fills the caller's array.
  if (field->length > 0 && !(selection && lo == 0 && hi == field->length)) items[n++] = WUI_MENU_SELECT_ALL;
  return n;
}

// Where the menu goes: its top-left corner in screen coordinates.
UIVec2 wui_text_field_menu_place(const UITextField* field, UISystem* ui, f32 row_x, f32 row_y, f32 voff, u32 id) {
  UITextField* fld = (UITextField*)field;
  i32 lo = 0, hi = 0, line = 0;
  f32 x = 0;
  if (ui_text_field_selection(field, &lo, &hi)) {
    i32 l1 = 0, l2 = 0;
    f32 x1 = 0, x2 = 0;
    ui_text_field_caret_point(fld, ui, field->font, field->font_size, lo, &l1, &x1);
    ui_text_field_caret_point(fld, ui, field->font, field->font_size, hi, &l2, &x2);
    // The menu hangs from the upper of the two lines, midway between the x of both ends, even when
    // they lie on different lines.
    line = l1 < l2 ? l1 : l2;
    x = (x1 + x2) / 2;
  } else {
    ui_text_field_caret_point(fld, ui, field->font, field->font_size, field->cursor, &line, &x);
  }
  f32 lh = field->line_height;
  f32 cx = row_x - field->scroll_x + x;
  f32 line_top = row_y + voff + (f32)line * lh;
  // The menu is declared after this call, so its size comes from an earlier layout; until there is
  // one, 160 by 40 stands in.
  UIElementData box = lay_get_element_data(wui_text_field_element("wui_tf_menu", 0, id));
  f32 w = box.found ? box.box.width : 160.0f, h = box.found ? box.box.height : 40.0f;
  f32 half = w / 2;
  f32 top = line_top - 10 - h;
  // With no room above, the menu goes below the line: line_top = 40 and h = 40 give -10, so a line
  // height of 20 moves top to 70.
  if (top < 10) top = line_top + lh + 10;
  f32 ui_width = ui ? ui->width : 0;
  f32 centre = cx < half + 10 ? half + 10 : cx;
  // With a screen width of 400 and a menu 160 wide, the centre stays between 90 and 310. The right
  // limit is applied last and wins if both can't hold.
  if (centre > ui_width - 10 - half) centre = ui_width - 10 - half;
  return UIVec2{centre - half, top};
}

// One menu item's action; true when it changed the text. Cut, Copy and Paste run the keyboard
// editor's own routines: copy and cut do nothing in a masked field, and paste goes through the
// default filter like Control+V. Select All keeps the menu.
static bool wui__menu_act(UITextField* field, u32 item) {
  bool changed = false;
  if (item == WUI_MENU_CUT) changed = ui_text_field_cut(field);
  else if (item == WUI_MENU_COPY) ui_text_field_copy(field);
  else if (item == WUI_MENU_PASTE) changed = ui_text_field_paste(field, nullptr, 0) > 0;
  if (item != WUI_MENU_SELECT_ALL) {
    field->menu_visible = 0;
  } else {
    // Selecting from 0 to the end makes the next item list drop Select All, while Cut and Copy
    // join it if they were absent.
    field->anchor = 0;
    field->cursor = field->length;
  }
  return changed;
}

bool wui_text_field_menu(const WuiFieldFrame* f) {
  UITextField* field = f->field;
  u32 items[4];
  // The list is fixed before the loop, so an action that alters the selection doesn't change the
  // items drawn in this frame.
  u32 n = wui_text_field_menu_items(field, items);
  UIVec2 at = wui_text_field_menu_place(field, f->ui, f->row_x, f->row_y, f->voff, f->id);
  UIElementDesc d = {};
  d.id = wui_text_field_element("wui_tf_menu", 0, f->id);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.offset = at;
  d.floating.z_index = 50;
  d.floating.pointer_capture_mode = LAY_POINTER_CAPTURE;
  d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 4;
  d.child_gap = 2;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.background_color = UIColor{44, 44, 52, 245};
  d.corner_radius = UICornerRadii{8, 8, 8, 8};
  d.border_color = UIColor{90, 90, 110, 255};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  ui_configure(&d);
  bool changed = false;
  const InputSnapshot* in = f->input;
  for (u32 i = 0; i < n; i++) {
    UIElementDesc b = {};
    b.id = wui_text_field_element("wui_tf_mbtn", i, f->id);
    b.padding_left = b.padding_right = 12;
    b.padding_top = b.padding_bottom = 7;
    b.corner_radius = UICornerRadii{6, 6, 6, 6};
    lay_open_element();
    ui_configure(&b);
    UITextConfig c = {};
    c.text_color = UIColor{235, 235, 240, 255};
    c.font_id = (u16)(f->font & 0xFFFFu);
    c.font_size = 15;
    c.wrap_mode = LAY_WRAP_NONE;
    lay_open_text_element(lay_string(WUI_MENU_LABELS[items[i]]), lay_store_text_config(c));
    // The hover test refers to the open element, so it must run before the button closes. The
    // action fires on the press, not the release, and without input the menu is drawn but inert.
    bool act = in && lay_hovered() && in->keys[QX_KEY_MOUSE_LEFT].pressed;
    lay_close_element();
    if (act) changed |= wui__menu_act(field, items[i]);
  }
  lay_close_element();
  return changed;
}
