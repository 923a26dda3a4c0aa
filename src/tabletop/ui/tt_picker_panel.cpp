// The random picker's panel.
#include "tabletop/ui/tt_picker_panel.h"

#include "tabletop/tt_picker.h"
#include "engine/ui/ui_text_layout.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// Draws the random picker from the shared tools state and turns its clicks into picker calls. The
// banner and rows show the state as it was at the start of the frame. Button results wait in
// locals until the panel is closed, then run in a fixed order: option edits, spin, set turn, mode
// change, close.
UIColor banner_color(const TtToolsState* t) {
  // Done is tested before spinning, so the result colour wins if both flags are set.
  if (t->picker_done) return UIColor{118, 224, 166, 255};
  if (t->picker_spinning) return UIColor{246, 204, 92, 255};
  return UIColor{92, 104, 124, 180};
}

void banner(TtUiKit* kit, const TtToolsState* t) {
  UIColor c = banner_color(t);
  UIElementDesc d = {};
  d.id = ui_id("PickerBanner");
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{34, 34, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  const TtToolBox box = {0, 0, 0, 0, 0, UIColor{12, 16, 23, 235}, 6, c, 1};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  // The banner's colour serves both border and text; the prompt stands in while there is no picker
  // text.
  tt_tool_text(kit, t->picker_text.len ? t->picker_text.value : "Press Pick Now!", 13, 700, c);
  lay_close_element();
}

// The custom options with their "x" and the add row; the option to remove and whether to add.
void options(TtUiKit* kit, const InputSnapshot* in, f32 frame_time, TtToolsState* t, i32* remove, bool* add) {
  for (u32 i = 0; i < t->picker_option_count; i++) {
    tt_tool_row_open(kit, ui_idi("PickItem", i), 4, true);
    tt_tool_text_wrap(kit, t->picker_options[i].value, 11, 400, UIColor{222, 230, 242, 255}, LAY_WRAP_ELLIPSIS_END);
    tt_tool_spacer(kit);
    // The delete button needs at least two options, so the last one cannot be removed from here.
    if (t->picker_option_count >= 2 && tt_ui_button(kit, in, ui_idi("PickDel", i), "x", false)) *remove = (i32)i;
    lay_close_element();
  }
  // A full list gets no add row, and the caller's add keeps its initial false.
  if (t->picker_option_count >= TT_PICKER_OPTIONS) return;
  tt_tool_row_open(kit, ui_id("PickInputRow"), 4, false);
  *add = tt_tool_field(kit, in, frame_time, &t->picker_field, "PickField", "Add option...");
  *add = tt_ui_button(kit, in, ui_id("BtnPickAdd"), "+", false) || *add;
  lay_close_element();
}

}  // namespace

void tt_picker_panel(TtUiKit* kit, const InputSnapshot* in, f32 frame_time) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !t->picker_open) return;
  EcsWorld* world = kit->world;
  const TtToolBox box = {9, 9, 7, 8, 5, UIColor{18, 22, 29, 244}, 10, UIColor{240, 188, 92, 185}, 1};
  // The wider offset makes room for the score tracker, which takes the right edge while it is
  // open.
  f32 right = t->score_open ? -290.0f : -16.0f;
  tt_tool_panel_open(kit, ui_id("PickerPanel"), 256, &box, LAY_ATTACH_RIGHT_TOP, UIVec2{right, 174});
  tt_tool_header_open(kit, "PickerHdr", "RANDOM PICKER", 11, UIColor{246, 206, 108, 255});
  bool close = tt_ui_button(kit, in, ui_id("BtnPickerClose"), "X", false) != 0;
  lay_close_element();
  static const char* const kModes[4] = {"1st Seat", "Seat", "Coin", "Custom"};
  i32 mode = -1;
  tt_tool_row_open(kit, ui_id("PickerModeRow"), 3, false);
  for (u32 m = 0; m < 4; m++)
    if (tt_ui_button(kit, in, ui_idi("PickMode", m), kModes[m], t->picker_mode == m)) mode = (i32)m;
  lay_close_element();
  banner(kit, t);
  i32 remove = -1;
  bool add = false;
  // Mode 3 is "Custom" in kModes, the one mode with an editable list.
  if (t->picker_mode == 3) options(kit, in, frame_time, t, &remove, &add);
  tt_tool_row_open(kit, ui_id("PickerActRow"), 5, false);
  // Both labels share one id, so the button stays the same element when a spin starts or ends. A
  // click during a spin is passed on to tt_picker_start too.
  bool spin = t->picker_spinning ? tt_ui_button(kit, in, ui_id("BtnPickSpin"), "Spinning...", false) != 0
                                 : tt_ui_button(kit, in, ui_id("BtnPickSpin"), "Pick Now!", true) != 0;
  // The button exists only while a turn can be set, since the && skips the draw call otherwise.
  bool set_turn = tt_picker_can_set_turn(world) && tt_ui_button(kit, in, ui_id("BtnPickMakeTurn"), "Set Turn", false);
  lay_close_element();
  lay_close_element();
  // The index refers to the list as drawn, so the removal goes first, before an add can change
  // that list.
  if (remove >= 0) tt_picker_remove_option(world, (u32)remove);
  // A refused option leaves its text in the field.
  if (add && tt_picker_add_option(world, t->picker_field.text, (u32)t->picker_field.length))
    ui_text_field_set_text(&t->picker_field, "", 0);
  if (spin) tt_picker_start(world);
  if (set_turn) tt_picker_set_turn(world);
  // Follows the start call, so a spin begun in this frame still sees the old mode. Clearing
  // picker_done drops the result colour, even when the current mode is clicked again, but
  // picker_text is kept.
  if (mode >= 0) t->picker_mode = (u32)mode, t->picker_done = 0;
  if (close) t->picker_open = 0;
}
