// The Table and Pieces drop menus.
#include "tabletop/ui/tt_toolbar_menus.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_toolbar.h"

static UIElementDesc tt__drop(const char* id) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  return d;
}

static void tt__button_row(TtUiKit* kit, const char* id) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 4;
  lay_open_element();
  tt_ui_open(kit, &d);
}

static bool tt__row(TtUiKit* kit, const InputSnapshot* in, const char* id, const char* label, const char* hint, bool selected) {
  return tt_ui_menu_row(kit, in, ui_id(id), label, hint, selected) != 0;
}

static void tt__table(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux, TableIntent* intent, u32 is_client) {
  EcsWorld* w = kit->world;
  TtAccess* a = kit->access;
  const TableTurns* turns = tt_table_turns(w);
  const TableGrid* grid = tt_table_grid(w);
  const TableHistory* history = tt_table_history(w);
  const TableHudState* hud = tt_table_hud(w);
  UIElementDesc d = tt__drop("DropTable");
  lay_open_element();
  tt_ui_open(kit, &d);
  if (!is_client && tt__row(kit, in, "BtnChooseGame", "Choose a game...", nullptr, false)) {
    // The welcome panel opens on its list of games.
    a->welcome_open = 1;
    a->welcome_classics_open = 1;
    a->focus = 0;
    ux->open_menu = 0;
  }
  if (turns->classic != 0) {
    if (tt__row(kit, in, "BtnOpeningGuide", "Show opening guide", nullptr, false)) {
      ux->tutorial = 1, ux->tutorial_step = 0;
      ux->open_menu = 0;
    }
    if (tt__row(kit, in, "BtnGameRules", "Game rules", nullptr, false)) {
      ux->rules_open = 1, ux->rules_page = 0;
      ux->open_menu = 0;
    }
  }
  if (tt__row(kit, in, "BtnSave", "Save table", nullptr, false)) intent->save_table = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnLoad", "Load table", nullptr, false)) intent->load_table = 1, ux->open_menu = 0;
  static const char* const grids[3] = {"Grid: Off", "Grid: Square", "Grid: Hex"};
  if (tt__row(kit, in, "BtnGrid", grids[grid->mode % 3], nullptr, grid->mode != 0)) intent->grid_mode_next = 1;
  if (tt__row(kit, in, "BtnSnap", grid->snap ? "Snap: ON" : "Snap: OFF", nullptr, grid->snap != 0)) intent->grid_snap_toggle = 1;
  if (tt__row(kit, in, "BtnTerrainSnap", grid->terrain_snap ? "Terrain Snap: ON" : "Terrain Snap", nullptr, grid->terrain_snap != 0))
    intent->terrain_snap_toggle = 1;
  if (tt__row(kit, in, "BtnTableSettings", "Table Style & Surface...", nullptr, hud->table_settings_open != 0))
    intent->table_settings_toggle = 1, ux->open_menu = 0;
  tt__button_row(kit, "DropTableUndoRow");
  bool ready = history->has_snapshots != 0;
  if (tt_ui_button(kit, in, ui_id("BtnUndo"), "Undo", ready && history->current != history->oldest)) intent->undo = 1;
  if (tt_ui_button(kit, in, ui_id("BtnRedo"), "Redo", ready && history->current != history->newest)) intent->redo = 1;
  lay_close_element();
  if (tt__row(kit, in, "BtnImportGlb", "Import 3D (.obj/.glb)", nullptr, false)) intent->import_model = 1, ux->open_menu = 0;
  // The importer's panel comes with the importer: until then the row only closes the menu.
  if (tt__row(kit, in, "BtnImportTts", "Import TTS Save (.json)...", nullptr, false)) ux->open_menu = 0;
  if (tt__row(kit, in, "BtnReset", "Reset Starter Table", nullptr, false)) intent->table_reset = 1, ux->open_menu = 0;
  lay_close_element();
}

static void tt__pieces(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux, TableIntent* intent) {
  EcsWorld* w = kit->world;
  const TableHudState* hud = tt_table_hud(w);
  if (intent->deal_count == 0) intent->deal_count = 5;
  UIElementDesc d = tt__drop("DropPieces");
  lay_open_element();
  tt_ui_open(kit, &d);
  if (tt__row(kit, in, "DropSpawnBtn", "Spawn Menu", nullptr, hud->library_open != 0)) intent->library_toggle = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnToolbox", "Custom 3D Toolbox", nullptr, hud->toolbox_open != 0))
    intent->toolbox_panel_toggle = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnDrawCard", "Draw Top Card", "Drag", false)) intent->deck_draw = 1;
  if (tt__row(kit, in, "BtnShuffle", "Shuffle Deck", "R", false)) intent->deck_shuffle = 1;
  tt__button_row(kit, "DropDealRow");
  if (tt_ui_button(kit, in, ui_id("BtnDealLess"), "-", false) && intent->deal_count > 1) intent->deal_count--;
  char text[64];
  format_textf(text, sizeof(text), "Deal %", intent->deal_count);
  if (tt_ui_button(kit, in, ui_id("BtnDeal"), ui_frame_strdup(text, strlen(text)), true)) intent->deck_deal = 1;
  if (tt_ui_button(kit, in, ui_id("BtnDealMore"), "+", false) && intent->deal_count < 13) intent->deal_count++;
  if (intent->deal_target == 0) format_textf(text, sizeof(text), "to %", "Table");
  else format_textf(text, sizeof(text), "to %", tt_seat_player_name(w, (intent->deal_target - 1) & 3));
  if (tt_ui_button(kit, in, ui_id("BtnDealTarget"), ui_frame_strdup(text, strlen(text)), intent->deal_target != 0))
    intent->deal_target_next = 1;
  lay_close_element();
  if (tt__row(kit, in, "DropRollBtn", "Roll All Dice", "R", false)) intent->roll_all_dice = 1;
  lay_close_element();
}

void tt_table_menu(TtUiKit* kit, const InputSnapshot* in, u32 is_client) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ux_state(w);
  TableIntent* intent = tt_table_intent(w);
  if (ux->open_menu == TT_MENU_TABLE) tt__table(kit, in, ux, intent, is_client);
  else if (ux->open_menu == TT_MENU_PIECES) tt__pieces(kit, in, ux, intent);
}
