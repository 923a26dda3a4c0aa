// The Table and Pieces drop menus.
#include "tabletop/ui/tt_toolbar_menus.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_clock.h"
#include "tabletop/tt_draw.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_save_import.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_hud.h"
#include "tabletop/ui/tt_deck_search.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"
#include "tabletop/voice/tt_voice.h"

// A drop menu and its one column of the menu's width and no more: in the menu, which may scroll
// sideways, growing rows would take the widest text's width and a narrow window would cut them.
static void tt__drop_open(TtUiKit* kit, const char* id) {
  UIElementDesc d = {};
  d.id = ui_id(id);
  // The menu hangs from the layout root, outside whatever element is open when it is built. No
  // position or size is set here.
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIBoxDesc column = {};
  column.id = ui_id("DropColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 5;
  // Both the menu and this column are still open on return: the caller adds its rows to the column
  // and must then call tt__drop_close.
  lay_open_element();
  tt_ui_open_box(kit, &column);
}
// Closes the column, then the menu. It pairs with the two opens in tt__drop_open; one close too
// few or too many would put later elements under the wrong parent.
static void tt__drop_close() {
  lay_close_element();
  lay_close_element();
}

// Opens a full-width row for small buttons side by side and leaves it open. The caller adds the
// buttons and ends the row with one lay_close_element.
static void tt__button_row(TtUiKit* kit, const char* id) {
  UIBoxDesc d = {};
  d.id = ui_id(id);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 4;
  lay_open_element();
  tt_ui_open_box(kit, &d);
}

// Written out at every row, so a literal name's id is worked out when compiled and literal texts
// go to the layout as lasting ones.
#define tt__row(kit, in, id, label, hint, selected) \
  (tt_ui_menu_row((kit), (in), ui_id(id), TT_TEXT(label), TT_TEXT(hint), (selected)) != 0)

// Rows are built and their clicks handled in the same pass, since a row's call is true in the
// frame it is used. Turns, grid, history and HUD are read-only here, so changes to them go out as
// requests in the intent. Rows that lead elsewhere or replace the table also clear open_menu;
// grid, snap, undo and redo leave the menu open for repeated use.
static void tt__table(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux, TableIntent* intent, u32 is_client) {
  EcsWorld* w = kit->world;
  TtAccess* a = kit->access;
  const TableTurns* turns = tt_table_turns(w);
  const TableGrid* grid = tt_table_grid(w);
  const TableHistory* history = tt_table_history(w);
  const TableHudState* hud = tt_table_hud(w);
  tt__drop_open(kit, "DropTable");
  // The client test stands first, so on a client the row is not even built.
  if (!is_client && tt__row(kit, in, "BtnChooseGame", "Choose a game...", nullptr, false)) {
    // The welcome panel opens on its list of games.
    a->welcome_open = 1;
    a->welcome_classics_open = 1;
    a->focus = 0;
    ux->open_menu = 0;
  }
  // The two rows below exist only while a classic game is set. The same nonzero number also tells
  // tt_tutorial_start which guide to run.
  if (turns->classic != 0) {
    if (tt__row(kit, in, "BtnOpeningGuide", "Show opening guide", nullptr, false)) {
      // The game's guide from its first step, whichever guide ran before.
      tt_tutorial_start(w, turns->classic);
      ux->open_menu = 0;
    }
    if (tt__row(kit, in, "BtnGameRules", "Game rules", nullptr, false)) {
      // The page is reset so that the rules open at their start and not where an earlier reading
      // left off.
      ux->rules_open = 1, ux->rules_page = 0;
      ux->open_menu = 0;
    }
  }
  // The comma keeps both assignments under the one if, here and in the rows like it. With a
  // semicolon instead, the menu would close itself on every frame it is built.
  if (tt__row(kit, in, "BtnSave", "Save table", nullptr, false)) intent->save_table = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnLoad", "Load table", nullptr, false)) intent->load_table = 1, ux->open_menu = 0;
  static const char* const grids[3] = {"Grid: Off", "Grid: Square", "Grid: Hex"};
  // The remainder keeps the lookup inside the three labels whatever the stored mode is: 2 shows
  // Hex, 4 would show Square. A click only asks for the next mode, so the label changes once that
  // request has been carried out.
  if (tt__row(kit, in, "BtnGrid", grids[grid->mode % 3], nullptr, grid->mode != 0)) intent->grid_mode_next = 1;
  if (tt__row(kit, in, "BtnSnap", grid->snap ? "Snap: ON" : "Snap: OFF", nullptr, grid->snap != 0)) intent->grid_snap_toggle = 1;
  if (tt__row(kit, in, "BtnTerrainSnap", grid->terrain_snap ? "Terrain Snap: ON" : "Terrain Snap", nullptr, grid->terrain_snap != 0))
    intent->terrain_snap_toggle = 1;
  if (tt__row(kit, in, "BtnTableSettings", "Table Style & Surface...", nullptr, hud->table_settings_open != 0))
    intent->table_settings_toggle = 1, ux->open_menu = 0;
  tt__button_row(kit, "DropTableUndoRow");
  // The indices are compared only when there are snapshots. The last button argument does not
  // enable a button, as others pass false and still act on clicks; here it marks that a step
  // exists. With oldest 2, newest 5 and current 5, Undo is marked and Redo is not, yet a click on
  // either sets its request.
  bool ready = history->has_snapshots != 0;
  if (tt_ui_button(kit, in, ui_id("BtnUndo"), "Undo", ready && history->current != history->oldest)) intent->undo = 1;
  if (tt_ui_button(kit, in, ui_id("BtnRedo"), "Redo", ready && history->current != history->newest)) intent->redo = 1;
  // Ends only the button row, so the rows that follow go back into the menu's column.
  lay_close_element();
  if (tt__row(kit, in, "BtnImportGlb", "Import 3D (.obj/.glb)", nullptr, false)) intent->import_model = 1, ux->open_menu = 0;
  // This record can be null. The import row is then still drawn, unselected, and a click just
  // closes the menu.
  TtTtsImportState* tts = tt_tts_import_state(kit->world);
  if (tt__row(kit, in, "BtnImportTts", "Import TTS Save (.json)...", nullptr, tts && tts->panel_open)) {
    if (tts) tts->panel_open = tts->panel_open ? 0u : 1u;
    ux->open_menu = 0;
  }
  if (tt__row(kit, in, "BtnReset", "Reset Starter Table", nullptr, false)) intent->table_reset = 1, ux->open_menu = 0;
  tt__drop_close();
}

// Drawing, shuffling, dealing and rolling leave the menu open so they can be repeated, while rows
// that open a panel or the search close it. The run may be null, and only the search row reads it.
static void tt__pieces(TtUiKit* kit, const TtToolbarRun* run, const InputSnapshot* in, TtUxState* ux, TableIntent* intent) {
  EcsWorld* w = kit->world;
  const TableHudState* hud = tt_table_hud(w);
  // Zero counts as not chosen yet and becomes five before the label is made. The minus button
  // stops at 1, so clicking cannot bring zero back.
  if (intent->deal_count == 0) intent->deal_count = 5;
  tt__drop_open(kit, "DropPieces");
  if (tt__row(kit, in, "DropSpawnBtn", "Spawn Menu", nullptr, hud->library_open != 0)) intent->library_toggle = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnToolbox", "Custom 3D Toolbox", nullptr, hud->toolbox_open != 0))
    intent->toolbox_panel_toggle = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnDrawCard", "Draw Top Card", "Drag", false)) intent->deck_draw = 1;
  if (tt__row(kit, in, "BtnShuffle", "Shuffle Deck", "R", false)) intent->deck_shuffle = 1;
  tt__button_row(kit, "DropDealRow");
  // The count stays within 1 to 13. The button call comes before the limit test so that the button
  // is still drawn at the limit; swapped, it would vanish at 1. A click here already shows in the
  // Deal label of this frame, one on plus in the next.
  if (tt_ui_button(kit, in, ui_id("BtnDealLess"), "-", false) && intent->deal_count > 1) intent->deal_count--;
  char text[64];
  format_textf(text, sizeof(text), "Deal %", intent->deal_count);
  // The label is copied into frame memory because this buffer is overwritten with the target's
  // text just below.
  if (tt_ui_button(kit, in, ui_id("BtnDeal"), ui_frame_strdup(text, strlen(text)), true)) intent->deck_deal = 1;
  if (tt_ui_button(kit, in, ui_id("BtnDealMore"), "+", false) && intent->deal_count < 13) intent->deal_count++;
  // Target 0 is the table and 1 to 4 are seats 0 to 3, so target 3 names seat 2. The mask keeps
  // the seat inside the four even for a larger number.
  if (intent->deal_target == 0) format_textf(text, sizeof(text), "to %", "Table");
  else format_textf(text, sizeof(text), "to %", tt_seat_player_name(w, (intent->deal_target - 1) & 3));
  if (tt_ui_button(kit, in, ui_id("BtnDealTarget"), ui_frame_strdup(text, strlen(text)), intent->deal_target != 0))
    intent->deal_target_next = 1;
  lay_close_element();
  if (tt__row(kit, in, "BtnDropSearch", "Search Deck / Bag...", nullptr, false)) {
    tt_deck_search_open_any(w, run ? run->pieces : nullptr, run ? run->search_field : nullptr);
    ux->open_menu = 0;
  }
  if (tt__row(kit, in, "DropRollBtn", "Roll All Dice", "R", false)) intent->roll_all_dice = 1;
  tt__drop_close();
}

void tt_table_menu(TtUiKit* kit, const TtToolbarRun* run, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  // The builders use the world and the access record without testing them, so a kit lacking either
  // must stop here.
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ui_kit_ux(kit);
  TableIntent* intent = tt_table_intent(w);
  // The open menu is chosen once, before any row runs. A click that clears open_menu therefore
  // still lets the builder finish and close its elements, and the menu is gone from the next
  // frame. A null run counts as not being a client.
  if (ux->open_menu == TT_MENU_TABLE) tt__table(kit, in, ux, intent, run ? run->is_client : 0);
  else if (ux->open_menu == TT_MENU_PIECES) tt__pieces(kit, run, in, ux, intent);
}

// ---- Tools and View --------------------------------------------------------------------------------

static const char* const TT_KEY_LETTERS[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                               "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};

// Bindings are indexed by the default letter, with A at 0, and hold the index of the key in use.
// For 'G' the index is 6; if key_bindings[6] is 19, the result is "T". Both remainders keep the
// lookups within 0 to 25, and the returned literal lasts for the whole program.
const char* tt_key_name_of(const TtSettings* s, char letter) {
  u32 k = (u32)(letter - 'A') % 26u;
  return TT_KEY_LETTERS[s ? s->key_bindings[k] % 26u : k];
}

// A null world takes the path of null settings and so yields the default key.
const char* tt_bound_key_name(EcsWorld* w, char letter) { return tt_key_name_of(w ? tt_settings(w) : nullptr, letter); }

// Switched off, the caller's own pointer comes back; switched on, a copy in frame memory does, so
// the result must not be kept beyond the frame.
static const char* tt__on(const char* label, bool on) {
  if (!on) return label;
  char text[96];
  format_textf(text, sizeof(text), "%: ON", label);
  return ui_frame_strdup(text, strlen(text));
}

// Only the tools, inspector and voice records may be missing, and they are tested before their
// fields are used. Settings, intent and the UI state are used untested, so the world must hold
// them.
static void tt__tools(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux, bool compact) {
  EcsWorld* w = kit->world;
  TtAccess* a = kit->access;
  TtSettings* settings = tt_settings(w);
  TtToolsState* tools = tt_tools_state(w);
  TableIntent* intent = tt_table_intent(w);
  tt__drop_open(kit, "DropTools");
  if (compact) {
    if (tt__row(kit, in, "BtnCommands", "Find a command", "Ctrl+K", false)) a->palette_open = 1, a->focus = 0, ux->open_menu = 0;
    if (tt__row(kit, in, "BtnSettings", "Settings", nullptr, settings->panel_open != 0))
      settings->panel_open ^= 1u, ux->open_menu = 0;
    if (tt__row(kit, in, "BtnHelp", "Controls help", "F1", ux->help_open != 0)) ux->help_open ^= 1u, ux->open_menu = 0;
  }
  // Without the tools', the inspector's or the voice record the
  // rows show switched off and only close the menu.
  bool draw = tools && tools->draw_bar_open;
  // The state is read before the click is handled, so label and highlight change on the next
  // frame. The other switches below work the same way.
  if (tt__row(kit, in, "BtnToolsDraw", draw ? "Draw Tools: ON" : "Draw Tools", nullptr, draw)) {
    tt_draw_bar_toggle(w);
    ux->open_menu = 0;
  }
  TtInspectorState* inspector = tt_inspector_state(w);
  bool gizmo = inspector && inspector->gizmo_mode != TT_GIZMO_OFF, panel = inspector && inspector->panel_open;
  // The hint is looked up in the bindings, so a rebound key shows its new letter. Rows with a
  // fixed hint, such as Voice Chat, pass a literal.
  if (tt__row(kit, in, "BtnToolsGizmo", gizmo ? "Transform Gizmo: ON" : "Transform Gizmo", tt_bound_key_name(w, 'G'), gizmo)) {
    // Every mode other than off counts as on, so one click ends whichever mode is active;
    // switching on starts in move mode.
    if (inspector) inspector->gizmo_mode = gizmo ? TT_GIZMO_OFF : TT_GIZMO_MOVE;
    ux->open_menu = 0;
  }
  if (tt__row(kit, in, "BtnToolsInspector", panel ? "Piece Inspector: ON" : "Piece Inspector", tt_bound_key_name(w, 'I'), panel)) {
    if (inspector) inspector->panel_open = panel ? 0u : 1u;
    ux->open_menu = 0;
  }
  const char* chat = "Table Chat";
  // With three unread messages the row reads "Table Chat (3)". The buffer ends with this block,
  // while the label is used after it, hence the frame copy.
  if (tools && tools->chat_unread) {
    char text[48];
    format_textf(text, sizeof(text), "Table Chat (%)", tools->chat_unread);
    chat = ui_frame_strdup(text, strlen(text));
  }
  if (tt__row(kit, in, "BtnToolsChat", chat, tt_bound_key_name(w, 'T'), tools && tools->chat_open)) {
    if (tools) {
      tools->chat_open ^= 1u;
      // Opening the chat marks its messages as read; closing it leaves the count alone.
      if (tools->chat_open) tools->chat_unread = 0;
    }
    ux->open_menu = 0;
  }
  if (tt__row(kit, in, "BtnToolsNotes", "Notebook (Rules & Notes)", tt_bound_key_name(w, 'N'), tools && tools->notebook_open)) {
    if (tools) tools->notebook_open ^= 1u;
    ux->open_menu = 0;
  }
  // The voice panel's record is the "TtVoiceState" resource its subsystem registers at start-up.
  u32 voice_index = ecs_resource_find(w, "TtVoiceState");
  // Index 0 means that no such resource was found, and voice then stays null.
  TtVoiceState* voice = voice_index ? (TtVoiceState*)ecs_resource_get(w, voice_index) : nullptr;
  if (tt__row(kit, in, "BtnToolsVoice", "Voice Chat", "V", voice && voice->panel_shown)) {
    if (voice) voice->panel_shown ^= 1u;
    ux->open_menu = 0;
  }
  bool hotseat = tools && tools->hotseat_on;
  if (tt__row(kit, in, "BtnToolsHotseat", hotseat ? "Hotseat Mode: ON" : "Hotseat Mode", nullptr, hotseat)) {
    tt_hotseat_toggle(w);
    ux->open_menu = 0;
  }
  static const char* const clocks[3] = {"Turn Clock: Off", "Turn Clock: 60s", "Chess Clock: 5m"};
  u32 mode = tools ? tools->clock_mode % 3u : 0u;
  // The menu stays open, so repeated clicks step through the clock modes. Without the tools record
  // the row reads Off.
  if (tt__row(kit, in, "BtnToolsClock", clocks[mode], nullptr, mode != 0)) tt_clock_cycle_mode(w);
  // The score and picker panels open on the next frame: their rows read last frame's panels.
  bool scores = (a->layer_mask >> 24) & 1u, picker = (a->layer_mask >> 25) & 1u;
  if (tt__row(kit, in, "BtnToolsScore", tt__on("Score Tracker", scores), nullptr, scores))
    intent->scores_toggle = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnToolsPicker", tt__on("Random Picker", picker), nullptr, picker))
    intent->picker_toggle = 1, ux->open_menu = 0;
  // Flips the same panel flag as the BtnSettings row at the top of the compact menu, under an id
  // of its own so that the two rows stay distinct.
  if (compact && tt__row(kit, in, "BtnMenuSettings", "Settings & Scale...", nullptr, settings->panel_open != 0))
    settings->panel_open ^= 1u, ux->open_menu = 0;
  tt__drop_close();
}

static void tt__caption(TtUiKit* kit, const char* text) { tt_hud_text(kit, text, 10, 700, UIColor{150, 160, 176, 255}); }

// A bookmark's button: a saved one restores its view, an empty one stores the current view.
static void tt__bookmark(EcsWorld* w, TtSettings* s, u32 index) {
  // The index is not checked here and must name one of the nine slots.
  TtCameraBookmark* b = &s->bookmarks[index];
  TableCamera* cam = tt_table_camera(w);
  if (b->valid) {
    // Each value is written together with its goal, so the two agree and the restored view is
    // final at once. A goal left as it was would still name the old view.
    cam->focus = cam->focus_goal = v3{b->focus[0], b->focus[1], b->focus[2]};
    cam->yaw = cam->yaw_goal = b->yaw;
    cam->pitch = cam->pitch_goal = b->pitch;
    cam->distance = cam->distance_goal = b->distance;
    cam->top_down = b->top_down;
    return;
  }
  // The current values are stored, not the goals, so a bookmark made while the camera moves holds
  // the view as it stands at that moment.
  b->valid = 1;
  b->focus[0] = cam->focus.x, b->focus[1] = cam->focus.y, b->focus[2] = cam->focus.z;
  b->yaw = cam->yaw, b->pitch = cam->pitch, b->distance = cam->distance;
  b->top_down = cam->top_down;
  // Only storing asks for a save, since restoring a view changes nothing in the settings.
  s->save_requested = 1;
}

// Top-down and seat changes go out as requests, while bookmarks, the tutorial, the stress scene
// and the performance HUD are set directly. Seats and bookmarks keep the menu open, so several
// views can be tried in a row.
static void tt__view(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux) {
  EcsWorld* w = kit->world;
  TtAccess* a = kit->access;
  TtSettings* settings = tt_settings(w);
  TableCamera* cam = tt_table_camera(w);
  const TableTurns* turns = tt_table_turns(w);
  TableIntent* intent = tt_table_intent(w);
  tt__drop_open(kit, "DropView");
  if (tt__row(kit, in, "BtnTopDown", cam->top_down ? "Switch to 3D View" : "Top-Down View", "Space", cam->top_down != 0))
    intent->camera_top_toggle = 1;
  if (turns->classic == 1) {
    // Whether the board is framed is asked of the camera itself, so the one row can both frame the
    // board and go back.
    bool framing = tt_camera_is_framing_board(cam);
    if (tt__row(kit, in, "BtnFrameBoard", framing ? "Previous view" : "Frame chessboard", "Home", framing)) {
      tt_camera_toggle_frame_board(w, a->window_width, a->window_height);
      ux->open_menu = 0;
    }
  }
  tt__caption(kit, "View as Seat");
  // Seats stand two to a row: the pass with row 0 holds seats 0 and 1, the pass with row 2 holds
  // seats 2 and 3.
  for (u32 row = 0; row < 4; row += 2) {
    UIBoxDesc r = {};
    r.id = ui_idi("DropSeatRow", row);
    r.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
    r.child_gap = 4;
    lay_open_element();
    tt_ui_open_box(kit, &r);
    for (u32 seat = row; seat < row + 2; seat++) {
      String name = tt_seat_player_name(w, seat);
      const char* label = ui_frame_strdup(name.value, name.len);
      // The request counts from one, so seat 0 is sent as 1 and 0 is left to mean no request. The
      // highlight compares the plain seat number.
      if (tt_ui_button(kit, in, ui_idi("BtnViewSeat", seat), label, (turns->view_seat & 3u) == seat)) intent->view_seat = seat + 1;
    }
    lay_close_element();
  }
  tt__caption(kit, "Camera Bookmarks (Ctrl+1..9 save, 1..9 recall)");
  UIBoxDesc bm = {};
  bm.id = ui_id("DropBmRow");
  bm.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  bm.child_gap = 3;
  lay_open_element();
  tt_ui_open_box(kit, &bm);
  static const char* const digits[9] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // Slots count from 0 and labels from 1: button "4" works on slot 3. The highlight marks slots
  // that hold a view.
  for (u32 i = 0; i < 9; i++)
    if (tt_ui_button(kit, in, ui_idi("BtnCamBm", i), digits[i], settings->bookmarks[i].valid != 0)) tt__bookmark(w, settings, i);
  lay_close_element();
  // The guide that runs is kept: on a classic table this restarts that game's guide.
  if (tt__row(kit, in, "BtnReplayTut", "Interactive Tutorial", nullptr, ux->tutorial != 0))
    ux->tutorial = 1, ux->tutorial_step = 0, ux->open_menu = 0;
  // The performance HUD is switched on along with the scene, so its figures are visible under that
  // load.
  if (tt__row(kit, in, "BtnStressScene", "Load Stress Scene (568 pcs)", nullptr, false))
    ux->stress = 1, ux->perf_hud = 1, ux->open_menu = 0;
  if (tt__row(kit, in, "BtnPerfHud", ux->perf_hud ? "Perf HUD: ON" : "Perf HUD: OFF", "F3", ux->perf_hud != 0)) ux->perf_hud ^= 1u;
  tt__drop_close();
}

void tt_tools_menu(TtUiKit* kit, const InputSnapshot* in, bool compact) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ux_state(w);
  // As in tt_table_menu, one builder runs at most, and a menu closed by a click is still completed
  // in this frame. Only Tools depends on the compact flag.
  if (ux->open_menu == TT_MENU_TOOLS) tt__tools(kit, in, ux, compact);
  else if (ux->open_menu == TT_MENU_VIEW) tt__view(kit, in, ux);
}
