// The text-field widget: box, body (fonts, lines, focus, pointer, keys, Enter and Escape,
// scrolling, placeholder, content) and the styled text element.
#include "engine/ui/ui_field_widget.h"

#include "engine/ui/ui_field_internal.h"

#include <string.h>

#include "engine/host/host_queries.h"
#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_layout.h"

// Runs a text field for one frame and, separately, emits styled text. wui_text_field draws the box
// and calls wui_text_field_body inside it, which reads the row's position from an earlier layout,
// lays out the lines, then handles focus, pointer and keys in that order. If the text or cursor
// changed, the lines are laid out again before scrolling and drawing, since both rely on them. The
// UITextField holds what lasts between frames, while a WuiFieldFrame carries the frame's fonts,
// sizes and position to the helpers. ui_text_styled shares none of this state.
static bool wui__zero(UIColor c) { return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0; }

// Returns a filled copy and leaves the caller's style alone; a null style gives all defaults.
// Filling an already filled style changes nothing, so the box and the body can both do it.
static WuiTextFieldStyle wui__defaults(const WuiTextFieldStyle* in) {
  WuiTextFieldStyle s = in ? *in : WuiTextFieldStyle{};
  // Written as a negated comparison so that NaN, as well as zero and negative values, falls back
  // to the default.
  if (!(s.font_size > 0)) s.font_size = 17;
  if (!(s.height > 0)) s.height = 44;
  if (!(s.corner_radius > 0)) s.corner_radius = 10;
  if (!(s.padding_x > 0)) s.padding_x = 12;
  if (!(s.padding_y > 0)) s.padding_y = 0;
  // A colour with all four channels zero counts as unset. For an invisible background, pass alpha
  // 0 with some other channel non-zero, such as {1, 0, 0, 0}.
  if (wui__zero(s.background)) s.background = UIColor{32, 32, 40, 255};
  if (wui__zero(s.border_color)) s.border_color = UIColor{90, 90, 110, 255};
  if (wui__zero(s.text_color)) s.text_color = UIColor{235, 235, 240, 255};
  if (wui__zero(s.placeholder_color)) s.placeholder_color = UIColor{140, 140, 150, 255};
  if (wui__zero(s.caret_color)) s.caret_color = UIColor{0, 122, 255, 255};
  if (wui__zero(s.selection_color)) s.selection_color = UIColor{0, 122, 255, 90};
  return s;
}

// The font of the style: the family's face, an explicit font, or the system family's face.
static u64 wui__font(UISystem* ui, const WuiTextFieldStyle* s) {
  if (!ui || !ui->initialised) return s->font;  // no font tables: the handle as given
  u32 weight = s->weight ? s->weight : 400u, stretch = s->stretch ? s->stretch : 5u;
  u32 key = ui_font_style_key(weight, s->italic, stretch);
  // A family that can be found wins over an explicit font, because it can supply a face for the
  // requested weight, slant and stretch.
  if (s->family && ui_font_family_get(ui, s->family)) return ui_family_font(ui, s->family, key);
  // The explicit font is used when no weight, italic or stretch is asked for; otherwise the system
  // family supplies the face.
  if (s->weight == 0 && s->italic == 0 && s->stretch == 0 && s->font && ui_font_get(ui, s->font)) return s->font;
  u64 family = ui_system_font_family(ui);
  return family ? ui_family_font(ui, family, key) : 0;
}

// The font's line-height factor (its index's line height in em), 1.2 when unknown.
static f32 wui__line_factor(UISystem* ui, u64 font, f32 size) {
  if (!ui || !ui->initialised) return 1.2f;
  UIFont* record = font ? ui_font_get(ui, font) : nullptr;
  if (!record) record = ui_resolve_font(ui, 0, nullptr).font;
  f32 factor = record && record->index ? record->index->metrics[1] : 0.0f;
  // The test also rejects a zero, negative or NaN metric, so the line height can't collapse. At
  // size 17 the fallback gives 17 * 1.2 = 20.4.
  return factor * size > 0 ? factor : 1.2f;
}

// ---- Platform text input -----------------------------------------------------------------------

void ui_text_input_take(UISystem* ui, u32 id, const UITextInputClient* client) {
  QX_UNUSED(client);  // this platform's host only records that text input is active
  qx_text_input_begin();
  // Recording the owner lets a field that loses focus later see that the input has passed on.
  if (ui) ui->text_input_owner = id;
}

void ui_text_input_release(UISystem* ui, u32 id) {
  // If field B takes the input before field A lets go, A's release stops here and B keeps typing.
  // Without a ui there is no owner to compare, so the input is ended.
  if (ui && ui->text_input_owner != id) return;  // another widget took the input since
  qx_text_input_end();
  if (ui) ui->text_input_owner = 0;
}

static void wui__bind(UISystem* ui, UITextField* field, u32 id, const WuiTextFieldStyle* s) {
  // The reset comes first, so that the binding and the cursor position set below are not wiped by
  // it.
  ui_text_field_reset(field);
  field->bound_id = id;
  field->cursor = field->length;
  field->focus_request = 1;
  field->hold_time = field->click_timer = 0;
  field->repeat_held = field->repeat_phase = 0;
  field->drag_start = field->drag_end = 0;
  field->tap_pending = 0;
  field->anchor = -1;
  // Holds for the frame of the binding: wui__pointer passes it on, and wui__focus clears it at the
  // start of the next call.
  field->focus_began = 1;
  UITextInputClient client = ui_text_input_client(field, s);
  ui_text_input_take(ui, id, &client);
}

// Pass end_input as false when the platform has already stopped text input, and true when the
// field itself gives up focus.
static void wui__unbind(UISystem* ui, UITextField* field, u32 id, bool end_input) {
  ui_text_field_reset(field);
  field->menu_visible = 0;
  if (end_input) ui_text_input_release(ui, id);
}

// ---- Content -----------------------------------------------------------------------------------

static void wui__text(UILayoutString text, u64 font, f32 size, UIColor color, const WuiTextFieldStyle* s, i32 wrap,
                      i32 align) {
  UITextConfig c = {};
  c.text_color = color;
  c.font_id = (u16)(font & 0xFFFFu);
  // The size is cut to a whole number, so 17.5 is emitted as 17.
  c.font_size = (f32)(i32)size;
  c.letter_spacing = s->letter_spacing;
  c.line_height = s->line_height > 0 ? s->line_height : 0;
  c.wrap_mode = wrap;
  c.text_alignment = align;
  lay_open_text_element(text, lay_store_text_config(c));
}

// The slice's pointer is handed on without a copy, so its bytes must stay valid for as long as the
// layout uses the text.
static UILayoutString wui__slice(UITextField* field, i32 from, i32 to) {
  String s = ui_text_field_display_slice(field, from, to);
  return UILayoutString{false, (i32)s.len, s.value};
}

static void wui_text_field_content(const WuiFieldFrame* f, f32 content_x, bool placeholder) {
  const WuiTextFieldStyle* s = f->style;
  UITextField* field = f->field;
  UIElementDesc d = {};
  d.id = wui_text_field_element("wui_tf_content", 0, f->id);
  d.floating.attach_to = LAY_ATTACH_TO_PARENT;
  // The scroll offset is already in content_x and voff, so the content moves as one piece and the
  // text inside needs no scroll of its own.
  d.floating.offset = UIVec2{content_x, f->voff};
  d.floating.pointer_capture_mode = LAY_POINTER_PASSTHROUGH;
  d.floating.clip_to = 1;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  bool multi = s->multi_line != 0;
  // A wrapped placeholder needs a fixed width, both to break its words at the row's edge and to
  // give the alignment a space to work in.
  if (placeholder && multi) d.width = UISizingAxis{f->row_w, f->row_w, LAY_SIZING_FIXED};
  lay_open_element();
  ui_configure(&d);
  if (placeholder) {
    wui__text(s->placeholder, f->font, f->size, s->placeholder_color, s, multi ? LAY_WRAP_WORDS : LAY_WRAP_NONE,
              multi ? s->alignment : 0);
  } else if (multi) {
    for (u32 i = 0; i < field->lines.count; i++) {
      const UITextLine& line = field->lines.items[i];
      UIElementDesc ld = {};
      ld.id = wui_text_field_element("wui_tf_line", i, f->id);
      // The fixed height keeps an empty line's place, so line i stays at i * line_height, where
      // the caret and highlight expect it.
      ld.height = UISizingAxis{f->line_height, f->line_height, LAY_SIZING_FIXED};
      lay_open_element();
      ui_configure(&ld);
      // Alignment is made with an empty spacer of the line's offset, since each line's text is
      // emitted left-aligned.
      if (line.x_offset > 0) {
        UIElementDesc sp = {};
        sp.width = UISizingAxis{line.x_offset, line.x_offset, LAY_SIZING_FIXED};
        lay_open_element();
        ui_configure(&sp);
        lay_close_element();
      }
      // Line breaks were already chosen by the line layout, so wrapping is off here; a second wrap
      // could disagree with the caret's lines.
      if (line.end > line.start)
        wui__text(wui__slice(field, (i32)line.start, (i32)line.end), f->font, f->size, s->text_color, s, LAY_WRAP_NONE, 0);
      lay_close_element();
    }
  } else if (field->length > 0) {
    wui__text(wui__slice(field, 0, field->length), f->font, f->size, s->text_color, s, LAY_WRAP_NONE, 0);
  }
  lay_close_element();
}

// ---- Body --------------------------------------------------------------------------------------

static void wui__focus(WuiFieldFrame* f, bool hovered, bool inside_menu) {
  UITextField* field = f->field;
  const WuiTextFieldStyle* s = f->style;
  bool bound = ui_text_field_has_id(field, f->id);
  // Cleared before any binding below, so a value of 1 always means that the field gained focus in
  // this call.
  field->focus_began = 0;
  // The platform can end text input by itself. The field then drops its focus, but has nothing
  // left to release.
  if (bound && !qx_text_input_active()) {
    wui__unbind(f->ui, field, f->id, false);
    bound = false;
  }
  // Autofocus binds whenever the field is found unbound, also right after the step above. An id of
  // 0 is never bound.
  if (s->autofocus && !bound && f->id) {
    wui__bind(f->ui, field, f->id, s);
    bound = true;
  }
  if (f->input && f->input->keys[QX_KEY_MOUSE_LEFT].pressed) {
    if (hovered && !bound && f->id) wui__bind(f->ui, field, f->id, s);
    else if (!hovered && bound && !inside_menu) wui__unbind(f->ui, field, f->id, true);
  }
}

// Needs non-null input, which the body checks before calling.
static void wui__pointer(WuiFieldFrame* f, bool hovered, bool inside_menu) {
  const InputSnapshot* in = f->input;
  UITextField* field = f->field;
  const KeyState& left = in->keys[QX_KEY_MOUSE_LEFT];
  UITextFieldPointer p = {};
  // Turns screen coordinates into text coordinates: a pointer at 120 in a row at 100, scrolled by
  // 30, is at 50 in the text.
  p.x = in->pointer_x - f->row_x + field->scroll_x;
  p.y = in->pointer_y - f->row_y + field->scroll_y;
  p.view_width = f->row_w, p.view_height = f->row_h;
  // A touch that has just ended still counts, so the frame of the release is treated as touch
  // rather than mouse.
  for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++) p.touch |= (in->touches[i].active || in->touches[i].ended) ? 1u : 0u;
  p.focus_began = field->focus_began;
  p.shift = (in->keys[QX_KEY_LEFT_SHIFT].down || in->keys[QX_KEY_RIGHT_SHIFT].down) ? 1u : 0u;
  // A press must begin on the field and off the menu, but down and released are passed unfiltered,
  // so a drag can go on and end outside the box.
  p.pressed = hovered && !inside_menu && left.pressed ? 1u : 0u;
  p.down = left.down ? 1u : 0u;
  p.released = left.released ? 1u : 0u;
  p.frame_time = f->frame_time;
  ui_text_field_pointer_update(field, f->ui, f->font, f->size, f->line_height, f->style->multi_line != 0, &p);
}

// Escape, the keyboard editor and Enter; true when the text changed.
static bool wui__keys(WuiFieldFrame* f, WuiTextFieldResult* out) {
  const InputSnapshot* in = f->input;
  UITextField* field = f->field;
  const WuiTextFieldStyle* s = f->style;
  // Escape comes before the editor, so no other key of that frame reaches the text.
  if (in->keys[QX_KEY_ESCAPE].pressed) {
    wui__unbind(f->ui, field, f->id, true);
    return false;
  }
  bool changed = ui_text_field_update(field, f->ui, in, nullptr, 0, f->frame_time) != 0;
  // The binding is tested again after the editor has run, so Enter has no effect on a field that
  // is no longer bound.
  if (!ui_text_field_has_id(field, f->id) || !in->keys[QX_KEY_ENTER].pressed) return changed;
  bool shift = in->keys[QX_KEY_LEFT_SHIFT].down || in->keys[QX_KEY_RIGHT_SHIFT].down;
  // Enter submits a single-line field and drops its focus. A multi-line field with enter_submits
  // keeps focus after submitting, and Shift+Enter adds a line break there instead.
  if (!s->multi_line) {
    out->submitted = 1;
    wui__unbind(f->ui, field, f->id, true);
  } else if (s->enter_submits && !shift) {
    out->submitted = 1;
  } else {
    // The selection goes first, so the line break replaces it as typed text would.
    ui_text_field_delete_selection(field);
    ui_text_field_insert_codepoint(field, '\n', 0);
    field->menu_visible = 0;
    changed = true;
  }
  return changed;
}

// Moves the scroll just far enough to show the caret, then limits it to the content. It must run
// after the lines are laid out for the current text.
static void wui__scroll(WuiFieldFrame* f) {
  UITextField* field = f->field;
  f32 lh = f->line_height;
  if (f->style->multi_line) {
    i32 line = 0;
    ui_text_field_caret_point(field, f->ui, f->font, f->size, field->cursor, &line, nullptr);
    f32 view = f->row_h > 0 ? f->row_h : lh;
    f32 top = (f32)line * lh;
    if (top < field->scroll_y) field->scroll_y = top;
    if (top + lh > field->scroll_y + view) field->scroll_y = top + lh - view;
    f32 most = (f32)field->lines.count * lh - view;
    if (field->scroll_y > most) field->scroll_y = most;
    // Content shorter than the view makes the upper limit negative, so the clamp to zero has to
    // come last.
    if (field->scroll_y < 0) field->scroll_y = 0;
  } else if (f->row_w > 0) {
    f32 c = ui_text_field_measure_range(field, f->ui, f->font, 0, field->cursor, f->size).width;
    if (c - field->scroll_x < 0) field->scroll_x = c;
    if (c - field->scroll_x > f->row_w) field->scroll_x = c - f->row_w;
    f32 most = ui_text_field_measure_range(field, f->ui, f->font, 0, field->length, f->size).width - f->row_w;
    // After a deletion this pulls the text back so no gap opens at the right: text 300 wide in a
    // row of 200 scrolls by at most 100.
    if (field->scroll_x > most) field->scroll_x = most;
    if (field->scroll_x < 0) field->scroll_x = 0;
  }
}

// Copies the style and frame values into the field and lays out its lines. It runs before input,
// so that hit tests have lines to work with, and again after an edit or cursor move.
static void wui__prepare(WuiFieldFrame* f, const WuiTextFieldStyle* s, WuiTextFieldResult* out) {
  UITextField* field = f->field;
  field->masked = s->masked;
  field->letter_spacing = s->letter_spacing;
  // The alignment becomes a share of the free width: 0 for left, 0.5 for centre and 1 for right.
  field->alignment = s->alignment == 1 ? 0.5f : (s->alignment == 2 ? 1.0f : 0.0f);
  field->content_width = f->row_w;
  // The line array is made on first use from the field's own allocator. If that fails, capacity
  // stays 0 and the next call tries again.
  if (!field->lines.items && field->allocator) {
    field->lines.allocator = field->allocator;
    field->lines.items = (UITextLine*)field->allocator->alloc(field->allocator->ctx, sizeof(UITextLine) * 8, 16, 1);
    field->lines.capacity = field->lines.items ? 8u : 0u;
  }
  ui_text_field_layout_lines(field, f->ui, f->font, f->size, s->multi_line ? f->row_w : 0, s->multi_line != 0);
  out->content_height = (f32)field->lines.count * f->line_height;
  // Kept in the field for code that is given no frame record, such as wui_text_field_menu_place,
  // which reads the font, size and line height from here.
  field->ui = f->ui;
  field->font = f->font;
  field->font_size = f->size;
  field->line_height = f->line_height;
  field->content_x = f->row_x;
  // A single line is centred in a taller row: a row of 44 with a line of 20 starts the text 12
  // down.
  field->text_top = f->row_y + (!s->multi_line && f->row_h > f->line_height ? (f->row_h - f->line_height) / 2 : 0.0f);
}

WuiTextFieldResult* wui_text_field_body(WuiTextFieldResult* out, UISystem* ui, const InputSnapshot* input, f32 frame_time,
                                        UITextField* field, u32 id, const WuiTextFieldStyle* style) {
  WuiTextFieldResult* given = out;  // null: the result is not wanted (and null is returned)
  WuiTextFieldResult scratch;
  if (!out) out = &scratch;
  *out = WuiTextFieldResult{};
  if (!field) return given;
  WuiTextFieldStyle s = wui__defaults(style);
  i32 cursor0 = field->cursor, anchor0 = field->anchor, length0 = field->length;
  WuiFieldFrame f = {};
  f.ui = ui, f.input = input, f.field = field, f.style = &s, f.frame_time = frame_time, f.id = id;
  // The row is declared further down, so this is its box from an earlier layout. Before the first
  // one, position and size stay zero.
  UIElementData row = lay_get_element_data(wui_text_field_element("wui_tf_row", 0, id));
  if (row.found) f.row_x = row.box.x, f.row_y = row.box.y, f.row_w = row.box.width, f.row_h = row.box.height;
  UIElementData menu = lay_get_element_data(wui_text_field_element("wui_tf_menu", 0, id));
  bool inside_menu = field->menu_visible && menu.found && input && input->pointer_x >= menu.box.x &&
                     input->pointer_x <= menu.box.x + menu.box.width && input->pointer_y >= menu.box.y &&
                     input->pointer_y <= menu.box.y + menu.box.height;
  f.font = wui__font(ui, &s);
  f.size = s.font_size;
  f.font_line_height = wui__line_factor(ui, f.font, f.size) * f.size;
  f.line_height = s.line_height > 0 ? s.line_height : f.font_line_height;
  wui__prepare(&f, &s, out);

  // Tested before the row is opened, so it refers to the enclosing element; with wui_text_field
  // that is the whole box, padding included.
  bool hovered = input && lay_hovered();
  wui__focus(&f, hovered, inside_menu);
  bool changed = false;
  if (ui_text_field_has_id(field, id) && input) {
    wui__pointer(&f, hovered, inside_menu);
    changed = wui__keys(&f, out);
  }
  if (changed) field->menu_visible = 0;
  if (changed || field->cursor != cursor0) wui__prepare(&f, &s, out);  // lines of the edited text
  // Asked again because Escape or Enter may have unbound the field since the focus step.
  bool bound = ui_text_field_has_id(field, id);
  if (bound) wui__scroll(&f);
  // Set after scrolling because it depends on the final scroll_y. Content, marks, handles and menu
  // all use it as the text's top.
  f.voff = s.multi_line ? -field->scroll_y : (f.row_h - f.line_height) / 2;

  // The placeholder goes as soon as the field has focus, even while it is still empty.
  bool placeholder = field->length == 0 && !bound && s.placeholder.length > 0;
  f32 content_x = -field->scroll_x;
  if (placeholder && !s.multi_line) {
    UITextDimensions pw = {};
    UIMeasureTextFunction measure = lay_measure_text_function();
    UITextConfig c = {};
    c.font_id = (u16)(f.font & 0xFFFFu), c.font_size = (f32)(i32)f.size, c.letter_spacing = s.letter_spacing;
    if (measure) pw = measure(UITextSlice{s.placeholder.length, s.placeholder.chars, s.placeholder.chars}, &c, ui);
    // The placeholder isn't among the field's lines, so its offset is worked out here: a width of
    // 80 in a centred row of 200 starts at 60. One wider than the row starts at the left.
    f32 free_width = (f.row_w - pw.width) * field->alignment;
    content_x += free_width > 0 ? free_width : 0.0f;
  } else if (!placeholder && !s.multi_line && field->lines.count > 0) {
    content_x += field->lines.items[0].x_offset;
  }

  UIElementDesc rd = {};
  rd.id = wui_text_field_element("wui_tf_row", 0, id);
  rd.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  rd.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  // Clipping keeps scrolled text inside the row.
  rd.clip_horizontal = rd.clip_vertical = 1;
  lay_open_element();
  ui_configure(&rd);
  wui_text_field_content(&f, content_x, placeholder);
  if (bound) wui_text_field_marks(&f);
  lay_close_element();
  if (bound) {
    if (ui_text_field_selection(field, nullptr, nullptr)) wui_text_field_handles(&f);
    // The menu acts after the content has been emitted, so a cut or paste is reported now but its
    // text is laid out and drawn on the next call.
    if (field->menu_visible && wui_text_field_menu(&f)) changed = true;
  }
  out->changed = changed ? 1u : 0u;
  // The platform's change notification would go here; this platform has no consumer.
  QX_UNUSED(cursor0), QX_UNUSED(anchor0), QX_UNUSED(length0);
  return given;
}

WuiTextFieldResult* wui_text_field(WuiTextFieldResult* out, UISystem* ui, const InputSnapshot* input, f32 frame_time,
                                   UITextField* field, u32 id, const WuiTextFieldStyle* style) {
  WuiTextFieldStyle s = wui__defaults(style);
  UIElementDesc d = {};
  d.id = wui_text_field_element("wui_tf", 0, id);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{s.height, s.height, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = (f32)(i32)s.padding_x;
  d.padding_top = d.padding_bottom = (f32)(i32)s.padding_y;
  d.child_alignment_x = LAY_ALIGN_X_LEFT;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.background_color = s.background;
  d.corner_radius = UICornerRadii{s.corner_radius, s.corner_radius, s.corner_radius, s.corner_radius};
  d.border_color = s.border_color;
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.clip_horizontal = 1;
  lay_open_element();
  ui_configure(&d);
  // The body runs while the box is open, since its hover test depends on that. It gets the
  // caller's style and fills the defaults itself.
  WuiTextFieldResult* result = wui_text_field_body(out, ui, input, frame_time, field, id, style);
  lay_close_element();
  return result;
}

// ---- Styled text -------------------------------------------------------------------------------

static inline u16 ui__style_font_word(const UITextStyle* s) {
  // The weight is rounded to the nearest hundred: 449 gives 4 and 450 gives 5. Zero means that no
  // weight is set.
  u32 w = s->weight ? ((u32)s->weight + 50) / 100 : 0;
  u32 family = s->family_set ? ((u32)s->family & 63u) : 63u;
  // Weight takes bits 0 to 3, italic bit 4, stretch bits 5 to 8 and family bits 9 to 14; bit 15 is
  // always set. Weight 700, italic, with no stretch or family gives 0xFE17. A family of 63 reads
  // the same as none.
  return (u16)((w & 15u) | ((s->italic ? 1u : 0u) << 4) | (((u32)s->stretch & 15u) << 5) | (family << 9) | 0x8000u);
}

u16 ui_text_style_font_word(const UITextStyle* s) { return ui__style_font_word(s); }

void ui_text_styled(UILayoutString text, const UITextStyle* s) {
  if (!s) return;
  // Counts the leading shadows with non-zero alpha and stops at the first gap: with shadows 0 and
  // 2 visible but 1 clear, one layer is used.
  u32 layers = 0;
  if (s->shadows[0].a != 0) {
    layers = 1;
    while (layers < UI_TEXT_MAX_LAYERS && s->shadows[layers].a != 0) layers++;
  }
  u32 mask_word = 0;
  // A mask whose first four bytes are zero counts as no mask. The bytes are read by memcpy, so the
  // pointer needs no alignment.
  if (s->mask && s->mask_bytes >= 4) memcpy(&mask_word, s->mask, 4);
  bool mask = mask_word != 0;
  void* payload = nullptr;
  if (layers || mask) {
    TtTextFx* fx = (TtTextFx*)ui_frame_alloc(sizeof(TtTextFx));
    fx->tag = UI_TEXT_FX_TAG;
    if (mask) {
      // The mask is copied into frame memory, so the caller's buffer need not outlive this call.
      void* copy = ui_frame_alloc(s->mask_bytes);
      memcpy(copy, s->mask, s->mask_bytes);
      fx->gradient = (const UIGradientDesc*)copy;
    }
    fx->paint = -1;
    for (u32 i = 0; i < layers; i++) fx->layers[i] = s->shadows[i];
    fx->layer_count = layers;
    payload = fx;
  }
  // Filled in the pass's own slot (zeroed there), not built aside and copied in.
  UITextConfig* slot = lay_text_config_slot();
  UITextConfig local;
  UITextConfig& c = slot ? *slot : local;
  // The slot arrives zeroed, so the local fallback is cleared to match; fields not set below are
  // then zero on both paths.
  if (!slot) memset(&local, 0, sizeof(local));
  c.user_data = payload;
  c.text_color = s->color;
  // Any family, weight, italic or stretch switches from the plain font id to the packed word, and
  // font_id is then ignored.
  c.font_id = s->family_set || s->weight || s->italic || s->stretch ? ui__style_font_word(s) : s->font_id;
  c.font_size = s->size;
  c.letter_spacing = s->letter_spacing;
  c.line_height = s->line_height;
  c.wrap_mode = s->wrap_mode;
  c.text_alignment = s->alignment;
  memcpy(c.renderer_bytes, s->passthrough, sizeof(c.renderer_bytes));
  c.outline_size = s->outline_width;
  // A slot is already in the layout's storage and is passed as it is; the local one must be stored
  // first, because it ends with this call.
  lay_open_text_element(text, slot ? slot : lay_store_text_config(local));
}

