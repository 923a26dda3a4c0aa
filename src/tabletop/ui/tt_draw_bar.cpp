// The draw bar.
#include "tabletop/ui/tt_draw_bar.h"

#include "tabletop/tt_draw.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// One 20 x 20 ink swatch; true when clicked.
bool swatch(TtUiKit* kit, const InputSnapshot* in, u32 ink, bool selected) {
  v4 c = tt_draw_ink_color(kit->world, ink);
  UIElementDesc d = {};
  d.id = ui_idi("BtnDrawCol", ink);
  d.width = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.height = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  const TtToolBox box = {0, 0, 0, 0, 0, UIColor{c.x * 255.0f, c.y * 255.0f, c.z * 255.0f, 255}, 4,
                         UIColor{255, 255, 255, 220}, (u16)(selected ? 2 : 1)};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  bool clicked = tt_ui_interact(kit, in).clicked != 0;
  lay_close_element();
  return clicked;
}

}  // namespace

void tt_draw_bar(TtUiKit* kit, const InputSnapshot* in) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !t->draw_bar_open) return;
  EcsWorld* world = kit->world;
  // The kit docks the bar among the panels at a panel's width: the modes take two rows, the inks
  // and the clear buttons a row each.
  UIElementDesc d = {};
  d.id = ui_id("DrawBar");
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  const TtToolBox box = {9, 9, 6, 6, 5, UIColor{18, 21, 27, 238}, 9, UIColor{120, 196, 164, 180}, 1};
  tt_tool_box_apply(&d, &box);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.floating.offset = UIVec2{0, 54};
  lay_open_element();
  tt_ui_open(kit, &d);
  static const char* const kModes[6] = {"Off", "Pen", "Line", "Arrow", "Circle", "Erase"};
  u32 mode = t->draw_mode, ink = t->draw_color;
  i32 new_mode = -1, new_ink = -1;
  // The six modes in two rows of three: in one row they are wider than the docked bar and the
  // last one was cut.
  for (u32 row = 0; row < 2; row++) {
    tt_tool_row_open(kit, ui_idi("DrawModeRow", row), 5, true);
    for (u32 m = row * 3; m < row * 3 + 3; m++)
      if (tt_ui_button(kit, in, ui_idi("BtnDrawMode", m), kModes[m], m == mode)) new_mode = (i32)m;
    lay_close_element();
  }
  tt_tool_row_open(kit, ui_id("DrawInkRow"), 5, true);
  for (u32 c = 0; c < 7; c++)
    if (swatch(kit, in, c, c == ink)) new_ink = (i32)c;
  lay_close_element();
  tt_tool_row_open(kit, ui_id("DrawClearRow"), 5, true);
  bool mine = tt_ui_button(kit, in, ui_id("BtnDrawClearMine"), "Clear Mine", false) != 0;
  bool all = tt_ui_button(kit, in, ui_id("BtnDrawClearAll"), "Clear All", false) != 0;
  lay_close_element();
  lay_close_element();
  if (new_mode >= 0) tt_draw_set_mode(world, (u32)new_mode);
  if (new_ink >= 0) tt_draw_set_ink(world, (u32)new_ink);
  if (mine) tt_draw_clear_mine(world);
  if (all) tt_draw_clear_all(world);
}
