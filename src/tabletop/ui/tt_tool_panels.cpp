// The table tools' panels' shared boxes, texts, seat colours and labels, and field submission.
#include "tabletop/ui/tt_tool_panels.h"

#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"
#include "tabletop/tt_table_tools.h"

// Wraps the layout calls that the tool panels repeat: a description is filled, lay_open_element
// starts the element and tt_ui_open applies the description. The panel, body, row and header
// openers return with their element still open, so the caller adds the children and closes each
// one, innermost first. The spacer closes itself, and texts need no close from the caller. The
// seat helpers turn a seat number into a colour or a label, and the field helper reports Enter.
void tt_tool_box_apply(UIElementDesc* d, const TtToolBox* b) {
  d->padding_left = b->pad_l, d->padding_right = b->pad_r, d->padding_top = b->pad_t, d->padding_bottom = b->pad_b;
  d->child_gap = b->gap;
  d->background_color = b->background;
  d->corner_radius = UICornerRadii{b->radius, b->radius, b->radius, b->radius};
  d->border_color = b->border;
  d->border_left = d->border_right = d->border_top = d->border_bottom = b->border_width;
}

void tt_tool_panel_open(TtUiKit* kit, UIElementId id, f32 width, const TtToolBox* box, i32 attach, UIVec2 offset) {
  UIElementDesc d = {};
  d.id = id;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  // Equal minimum and maximum pin the width; zero or a negative width lets the panel fit its
  // children instead.
  d.width = width > 0 ? UISizingAxis{width, width, LAY_SIZING_FIXED} : UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  tt_tool_box_apply(&d, box);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = attach;
  d.floating.offset = offset;
  lay_open_element();
  tt_ui_open(kit, &d);
}

void tt_tool_body_open(TtUiKit* kit, UIElementId id, f32 height, const TtToolBox* box) {
  UIElementDesc d = {};
  d.id = id;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  tt_tool_box_apply(&d, box);
  d.clip_vertical = d.clip_horizontal = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
}

void tt_tool_row_open(TtUiKit* kit, UIElementId id, u16 gap, bool center_y) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = gap;
  if (center_y) d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &d);
}

void tt_tool_spacer(TtUiKit* kit) {
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open(kit, &d);
  lay_close_element();
}

void tt_tool_text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color) {
  tt_tool_text_wrap(kit, text, size, weight, color, LAY_WRAP_WORDS_BREAK);
}

void tt_tool_text_wrap(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color, i32 wrap) {
  // A null or empty text adds no element at all, so it takes no child gap in its parent either.
  if (!text || !text[0]) return;
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, size);
  st.weight = weight;
  st.color = color;
  st.wrap_mode = wrap;
  // The layout measures and draws the text once the frame ends: the frame's memory keeps it.
  u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
}

void tt_tool_header_open(TtUiKit* kit, const char* row_id, const char* title, f32 size, UIColor color) {
  // This row stays open after the spacer, so buttons added by the caller end up at its far end.
  tt_tool_row_open(kit, ui_id(row_id), 4, true);
  tt_tool_text(kit, title, size, 700, color);
  tt_tool_spacer(kit);
}

UIColor tt_tool_seat_color(EcsWorld* world, u32 seat, f32 alpha) {
  // This test must come before the mask below, which would otherwise fold the no-seat value onto
  // one of the four seats.
  if (seat == TT_TOOLS_NO_SEAT) return UIColor{245, 247, 255, alpha};  // no seat: the white ink
  f32 c[3];
  tt_seat_color(c, world, seat & 3u);
  // The casts drop the fraction, so each channel is a whole number: 0.5 gives 127.5 and becomes
  // 127.
  return UIColor{(f32)(i32)(c[0] * 255.0f), (f32)(i32)(c[1] * 255.0f), (f32)(i32)(c[2] * 255.0f), alpha};
}

void tt_tool_seat_label(EcsWorld* world, u32 seat, char* out, u32 size) {
  static const char* const kSeats[4] = {"South", "West", "North", "East"};
  if (seat > 3) {
    format_textf(out, size, "Spectator");
    return;
  }
  // Index 0 means the resource was not found; the label then falls back to the seat's name alone.
  u32 index = world ? ecs_resource_find(world, "TtPlayerNames") : 0;
  const TtPlayerNames* names = index ? (const TtPlayerNames*)ecs_resource_get(world, index) : nullptr;
  const TtPlayerName* n = names ? &names->seat_names[seat] : nullptr;
  if (n && n->length > 0) {
    char name[40];
    // At most 39 bytes are taken, leaving one for the terminator written below: a length of 50
    // copies 39, a length of 5 copies 5. The copy goes by the stored length and does not look for
    // a terminator in the text.
    u32 len = n->length < sizeof(name) - 1 ? n->length : (u32)sizeof(name) - 1;
    memcpy(name, n->text, len);
    name[len] = 0;
    format_textf(out, size, "% \xc2\xb7 %", kSeats[seat], name);
  } else {
    format_textf(out, size, "%", kSeats[seat]);
  }
}

bool tt_tool_field(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, UITextField* field, const char* id,
                   const char* placeholder) {
  UIElementId eid = ui_id(id);
  // Focus and the key are read before the field runs, so the result does not depend on what the
  // field does with focus while handling Enter.
  bool focused = ui_text_field_has_id(field, eid.id);
  bool enter = focused && input && input->keys[QX_KEY_ENTER].pressed;
  WuiTextFieldResult r = tt_ui_text_input(kit, input, frame_time, field, eid, placeholder, 0);
  return r.submitted || enter;
}
