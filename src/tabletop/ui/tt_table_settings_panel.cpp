// The table settings panel's option rows.
#include "tabletop/ui/tt_table_settings_panel.h"

#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_hud.h"

// Builds the button rows that choose the table's look and turns each click into a number in
// TableIntent. What shows as active is read from TableStyle and TtSettings, which this code does
// not write. A request is the option's index plus one, which keeps option 0 apart from a zeroed
// field. The label arrays are indexed by the numbers the style stores, so reordering one changes
// both what is shown and what is asked for.
static const char* const TT_TABLE_TYPES[4] = {"Wood Rim", "Felt", "Stone", "None / Void"};
static const char* const TT_TABLE_ROOMS[6] = {"Brassel", "Vezezo", "Hearth", "Moonlit", "Salon", "Void"};
static const char* const TT_TABLE_SIZES[4] = {"Small 1.2m", "Medium 1.8m", "Large 2.4m", "Banquet 3.0m"};
static const char* const TT_TABLE_SHAPES[5] = {"Rectangle", "Round", "Hex", "Poker Oval", "None / Void"};
static const char* const TT_TABLE_FRAMES[8] = {"Walnut", "Oak", "Mahogany", "Ebony", "Maple", "Cherry", "Stone", "Metal"};
static const char* const TT_TABLE_SURFACES[8] = {"Emerald", "Crimson", "Navy", "Slate", "Burgundy", "Cloth", "Stone", "Metal"};

// The order of the tests settles overlaps. Shape 4 gives 3 whatever the rim, frame and surface
// are. Frame 6 with surface 6 gives 2 only while there is a rim; the same pair with no_rim set
// falls through to 1.
u32 tt_table_type_of(const TableStyle* s) {
  if (s->shape == 4) return 3;
  if (s->frame == 6 && s->surface == 6 && !s->no_rim) return 2;
  return s->no_rim ? 1u : 0u;
}

static void tt__caption(TtUiKit* kit, const char* text) { tt_hud_text(kit, text, 10, 700, UIColor{150, 160, 176, 255}); }

// Leaves the row open: buttons made next become its children, and the caller ends it with
// lay_close_element.
static void tt__open_row(TtUiKit* kit, UIElementId id, u16 gap) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = gap;
  lay_open_element();
  tt_ui_open(kit, &d);
}

// One option row: options first..last of a table, the one equal to `current` active; a click
// writes option + 1 into the request.
static void tt__options(TtUiKit* kit, const InputSnapshot* in, const char* row, u32 row_index, const char* button,
                        const char* const* labels, u32 first, u32 last, u32 current, u32* request) {
  tt__open_row(kit, ui_idi(row, row_index), 4);
  // k counts through the whole label table, not the row, and `last` is included. Room row 1 covers
  // 3 to 5, so a click on "Salon" (k = 4) writes 5, and button ids do not repeat between rows.
  for (u32 k = first; k <= last; k++)
    if (tt_ui_button(kit, in, ui_idi(button, k), labels[k], current == k)) *request = k + 1;
  lay_close_element();
}

void tt_table_type_rows(TtUiKit* kit, const InputSnapshot* in) {
  EcsWorld* w = kit->world;
  const TableStyle* s = tt_table_style(w);
  TableIntent* intent = tt_table_intent(w);
  tt__caption(kit, "Table Type");
  tt__open_row(kit, ui_id("TsTypeRow"), 4);
  u32 type = tt_table_type_of(s);
  for (u32 k = 0; k < 4; k++)
    if (tt_ui_button(kit, in, ui_idi("TableType", k), TT_TABLE_TYPES[k], type == k)) intent->table_preset = k + 1;
  lay_close_element();
  tt__caption(kit, "Room Backdrop & Lighting");
  for (u32 r = 0; r < 2; r++)
    tt__options(kit, in, "TsRoomRow", r, "TableRoom", TT_TABLE_ROOMS, 3 * r, 3 * r + 2, s->room, &intent->table_room);
}

void tt_table_settings_panel(TtUiKit* kit, const TtBoardMatRun* mats, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access || !tt_table_hud(w)->table_settings_open) return;
  const TableStyle* s = tt_table_style(w);
  TableIntent* intent = tt_table_intent(w);
  const TtSettings* settings = tt_settings(w);
  // Only the low bit picks the look; without settings it is 0, the realistic one.
  u32 modern = settings ? (settings->visual_style & 1u) : 0u;
  TtUiTheme t;
  tt_ui_theme_make(&t, modern);
  UIElementDesc d = {};
  d.id = ui_id("TableSettingsPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  tt_hud_text(kit, "TABLE SETTINGS", 12, 700, t.colors[20]);
  tt_hud_text(kit, "Visual Style & Asset Pack", 10, 700, t.colors[18]);
  tt__open_row(kit, ui_id("TsVisualRow"), 5);
  if (tt_ui_button(kit, in, ui_id("TsStyleReal"), "Realistic Atelier", modern == 0)) intent->visual_style = 1;
  if (tt_ui_button(kit, in, ui_id("TsStyleMod"), "Clean Modern", modern == 1)) intent->visual_style = 2;
  lay_close_element();
  tt_table_type_rows(kit, in);
  tt__caption(kit, "Size");
  for (u32 r = 0; r < 2; r++)
    tt__options(kit, in, "TsSizeRow", r, "TableSize", TT_TABLE_SIZES, 2 * r, 2 * r + 1, s->size, &intent->table_size);
  tt__caption(kit, "Shape");
  // Five shapes do not split evenly, so the two rows are written out: 0 to 2, then 3 to 4.
  tt__options(kit, in, "TsShapeRow", 0, "TableShape", TT_TABLE_SHAPES, 0, 2, s->shape, &intent->table_shape);
  tt__options(kit, in, "TsShapeRow", 1, "TableShape", TT_TABLE_SHAPES, 3, 4, s->shape, &intent->table_shape);
  tt__caption(kit, "Frame / Rail");
  for (u32 r = 0; r < 2; r++)
    tt__options(kit, in, "TsFrameRow", r, "TableFrame", TT_TABLE_FRAMES, 4 * r, 4 * r + 3, s->frame, &intent->table_frame);
  tt__caption(kit, "Play Surface");
  for (u32 r = 0; r < 2; r++)
    tt__options(kit, in, "TsSurfRow", r, "TableSurf", TT_TABLE_SURFACES, 4 * r, 4 * r + 3, s->surface, &intent->table_surface);
  // The tests run left to right, so null mats or meshes end them before mat_rows_hidden is read.
  // The rows come before the close so that they land inside the panel.
  if (mats && mats->meshes && !mats->meshes->mat_rows_hidden) tt_board_mat_panel(kit, mats, in);
  lay_close_element();
}
