// What the table tools' panels share: the boxes they are built of (floating panels, rows, fixed
// boxes, spacers), texts copied into the UI's frame memory, the seat colours and labels, and
// Enter in a one-line field. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// The looks of one box: padding left, right, top, bottom, the gap between children, background,
// corner radius and a border of `border_width` pixels (0: none).
struct TtToolBox {
  f32 pad_l, pad_r, pad_t, pad_b;
  u16 gap;
  UIColor background;
  f32 radius;
  UIColor border;
  u16 border_width;
};

// Fills a declaration's looks from a box.
void tt_tool_box_apply(UIElementDesc* d, const TtToolBox* box);
// Opens a panel floating on the window: a column of fixed width (0: fitting), its `attach` corner
// on the window's same corner moved by `offset`. Closed with lay_close_element.
void tt_tool_panel_open(TtUiKit* kit, UIElementId id, f32 width, const TtToolBox* box, i32 attach, UIVec2 offset);
// Opens a column of the panel's full width and a fixed height, clipped both ways (a long unbroken
// line is cut rather than widening the panel).
void tt_tool_body_open(TtUiKit* kit, UIElementId id, f32 height, const TtToolBox* box);
// Opens a row growing to the parent's width; `center_y` centres its children vertically.
void tt_tool_row_open(TtUiKit* kit, UIElementId id, u16 gap, bool center_y);
// A spacer growing in width, 1 high, pushing what follows to the row's end.
void tt_tool_spacer(TtUiKit* kit);
// A text element: the size drawn at 11 at least (the kit's rule), the text copied for the frame.
// A word too long for the panel breaks rather than widening it.
void tt_tool_text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color);
// The same with a wrap mode of its own (LAY_WRAP_ELLIPSIS_END: one line cut with an ellipsis).
void tt_tool_text_wrap(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color, i32 wrap);
// A panel header row: the title, a spacer; the caller adds its buttons and closes the row.
void tt_tool_header_open(TtUiKit* kit, const char* row_id, const char* title, f32 size, UIColor color);
// The seat's colour (two low bits of `seat`) with alpha 0..255.
UIColor tt_tool_seat_color(EcsWorld* world, u32 seat, f32 alpha);
// A seat's label: its name ("South", "West", "North", "East"), joined with its player's name from
// the room as "% · %" when the player has one; "Spectator" above seat 3.
void tt_tool_seat_label(EcsWorld* world, u32 seat, char* out, u32 size);
// A one-line field of the kit; true when Enter submits it or is pressed in this frame while the
// field has the keyboard.
bool tt_tool_field(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, UITextField* field, const char* id,
                   const char* placeholder);
