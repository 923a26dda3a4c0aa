// The toolbox panel: header, bundle row, the hint of an empty toolbox or the scrolling item list.
#include "tabletop/ui/tt_toolbox_panel.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_toolbox.h"

namespace {

// Adds one styled text to the open element, or nothing at all for a null or empty string. The
// string is copied into frame memory, so callers may pass a local buffer, as tt_toolbox_rows does
// with its line.
void text(TtUiKit* kit, const char* s, f32 size, u16 weight, UIColor color, i32 wrap) {
  u32 n = s ? (u32)strlen(s) : 0u;
  if (!n) return;
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, size);
  st.weight = weight;
  st.color = color;
  st.wrap_mode = wrap;
  tt_ui_text(String{ui_frame_strdup(s, n), n}, &st);
}

// Opens a full-width row and leaves it open; the caller fills it and closes it with one
// lay_close_element.
void open_row(TtUiKit* kit, UIElementId id, bool centred) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 6;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  if (centred) d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &d);
}

}  // namespace

// Builds a card with the item's name and scale above its three buttons. All its ids derive from
// the index, so within a list each index may be used only once.
void tt_toolbox_rows(TtUiKit* kit, const TtToolboxItem* item, u32 index, const InputSnapshot* input, TableIntent* intent) {
  UIElementDesc d = {};
  d.id = ui_idi("TbRow", index);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.padding_left = d.padding_right = 10;
  d.padding_top = d.padding_bottom = 8;
  d.child_gap = 6;
  d.background_color = UIColor{28, 33, 42, 230};
  d.corner_radius = UICornerRadii{7, 7, 7, 7};
  d.border_color = UIColor{255, 255, 255, 24};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  char line[128];
  // A name may fill its array with no terminator, so it is measured by hand. The bound is tested
  // before the byte is read, which keeps the scan inside the array.
  u32 n = 0;
  while (n < sizeof(item->name.value) && item->name.value[n]) n++;
  // The x after the second placeholder is plain text, marking the scale as a multiplier.
  format_textf(line, sizeof(line), "%  (%x)", String{item->name.value, n}, fmt_f64((f64)item->default_scale, 3));
  text(kit, line, 12, 600, UIColor{238, 242, 248, 255}, 3);
  open_row(kit, ui_idi("TbRowBtns", index), true);
  // The request carries the index and not the item, so it means whatever stands at that place when
  // the request is read.
  if (tt_ui_button(kit, input, ui_idi("TbSpawn", index), "Spawn", true)) intent->toolbox_spawn = (i32)index;
  // The request holds a step, not the new scale. The two steps are reciprocal, so taken as factors
  // one undoes the other: 2.0 goes up to 2.3 and back to 2.0, apart from rounding.
  if (tt_ui_button(kit, input, ui_idi("TbScaleDown", index), "-", false))
    intent->toolbox_rescale = (i32)index, intent->toolbox_scale = 1.0f / 1.15f;
  if (tt_ui_button(kit, input, ui_idi("TbScaleUp", index), "+", false))
    intent->toolbox_rescale = (i32)index, intent->toolbox_scale = 1.15f;
  lay_close_element();
  lay_close_element();
}

void tt_toolbox_panel(TtUiKit* kit, const TtToolboxItem* items, u32 item_count, const InputSnapshot* input) {
  if (!kit || !kit->access || !kit->world) return;
  if (!tt_table_hud(kit->world)->toolbox_open) return;
  TableIntent* intent = tt_table_intent(kit->world);
  UIElementDesc d = {};
  d.id = ui_id("ToolboxPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  // One column of the panel's width and no more: in the panel, which may scroll sideways, growing
  // rows would take a long item name's width and a narrow window would cut its buttons off.
  UIElementDesc column = {};
  column.id = ui_id("TbColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 5;
  lay_open_element();
  tt_ui_open(kit, &column);
  open_row(kit, ui_id("TbHeader"), true);
  text(kit, "Asset Toolbox", 14, 600, UIColor{246, 248, 252, 255}, 0);
  lay_close_element();
  open_row(kit, ui_id("TbBundleRow"), false);
  if (tt_ui_button(kit, input, ui_id("BtnSaveBundle"), "Save Default Bundle", true)) intent->toolbox_save = 1;
  if (tt_ui_button(kit, input, ui_id("BtnLoadBundle"), "Load", false)) intent->toolbox_load_default = 1;
  lay_close_element();
  // Null items count as none whatever the number passed in, and a larger number is cut to
  // TT_TOOLBOX_ITEMS. A zero here leads to the hint instead of an empty list.
  u32 count = items ? (item_count < TT_TOOLBOX_ITEMS ? item_count : (u32)TT_TOOLBOX_ITEMS) : 0u;
  if (count == 0) {
    text(kit, "Drop any .obj (+ .png) or .glb onto the table to add reusable pieces here.", 12, 400,
         UIColor{175, 185, 202, 230}, 0);
  } else {
    UIElementDesc list = {};
    list.id = ui_id("TbList");
    list.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    // The height is fixed, so a longer list scrolls inside the panel instead of making it taller.
    list.height = UISizingAxis{340, 340, LAY_SIZING_FIXED};
    list.layout_direction = LAY_TOP_TO_BOTTOM;
    list.child_gap = 7;
    list.clip_vertical = 1;
    lay_open_element();
    // The call takes no id and so must run while the list is the open element, yet before
    // tt_ui_open reads the description. Moved above the open, it would ask about the column
    // instead.
    list.child_offset_y = lay_get_scroll_offset().y;
    tt_ui_open(kit, &list);
    for (u32 i = 0; i < count; i++) tt_toolbox_rows(kit, &items[i], i, input, intent);
    lay_close_element();
  }
  // Closes the column, then the panel; the list has already closed itself in its own branch.
  lay_close_element();
  lay_close_element();
}
