// The Tools and View drop menus and the toolbar's deck and bag search: the compact entries, the
// drawing, chat, clock, hot-seat, score and picker rows with their labels and what they switch,
// the bound keys as hints; the camera rows, the seat buttons, the bookmarks' store and recall,
// the tutorial, stress and performance switches; the search opening on the held, selected or
// first deck or bag, or the toast when there is none.
#include <algorithm>

#include "engine/ui/ui_field.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_deck_search.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_toolbar_menus.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct MenuScene : HudScene {
  TtToolbarRun run = {};
  TtToolsState* tools;
  explicit MenuScene(u32 menu, f32 width = 1280, f32 height = 720, f32 scale = 1) : HudScene(width, height, scale) {
    tt_settings_defaults(tt_settings(w));
    tools = tt_tools_init(w, nullptr);
    draw = [this] { tt_top_toolbar(&kit, &run, &in); };
    ux()->open_menu = menu;
    frame();
    frame();
  }
  ~MenuScene() {
    tt_tools_release(w);
    if (tt_inspector_state(w)) tt_inspector_release(w);
  }
  TtUxState* ux() { return tt_ux_state(w); }
  // The rows of the open menu from top to bottom (the first text of each).
  std::vector<std::string> rows(const char* menu, const std::vector<const char*>& ids) {
    std::vector<std::pair<f32, std::string>> found;
    for (const char* id : ids) {
      UIElementData e = element(ui_id(id));
      if (e.found && drawn(ui_id(id))) found.emplace_back(e.box.y, id);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    EXPECT_TRUE(element(ui_id(menu)).found);
    return out;
  }
};

const std::vector<const char*> kToolsRows = {"BtnCommands", "BtnSettings", "BtnHelp", "BtnToolsDraw", "BtnToolsGizmo",
                                             "BtnToolsInspector", "BtnToolsChat", "BtnToolsNotes", "BtnToolsVoice",
                                             "BtnToolsHotseat", "BtnToolsClock", "BtnToolsScore", "BtnToolsPicker",
                                             "BtnMenuSettings"};

}  // namespace

TEST(TtToolsMenu, CompactEntriesAndOrder) {
  MenuScene s(TT_MENU_TOOLS);
  std::vector<std::string> rows = s.rows("DropTools", kToolsRows);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "BtnToolsDraw") << "the toolbar keeps its own settings, help and palette";
  EXPECT_EQ(rows.back(), "BtnToolsPicker");
  EXPECT_EQ(s.access->layer_request & 2u, 2u) << "the menu is panel 1";

  // Compact: 1.5 x 770 > 1100 (tall enough for every row).
  MenuScene c(TT_MENU_TOOLS, 1100, 1000, 1.5f);
  rows = c.rows("DropTools", kToolsRows);
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0], "BtnCommands");
  EXPECT_EQ(rows[1], "BtnSettings");
  EXPECT_EQ(rows[2], "BtnHelp");
  EXPECT_EQ(rows[13], "BtnMenuSettings");
  EXPECT_EQ(c.text(ui_id("BtnCommands")), "Find a command|Ctrl+K");
  c.click(ui_id("BtnHelp"));
  EXPECT_EQ(c.ux()->help_open, 1u);
  EXPECT_EQ(c.ux()->open_menu, 0u);
  c.ux()->open_menu = TT_MENU_TOOLS;
  c.frame();
  c.click(ui_id("BtnMenuSettings"));
  EXPECT_EQ(tt_settings(c.w)->panel_open, 1u);
  c.ux()->open_menu = TT_MENU_TOOLS;
  c.frame();
  c.click(ui_id("BtnCommands"));
  EXPECT_EQ(c.access->palette_open, 1u);
}

TEST(TtToolsMenu, ToolRows) {
  MenuScene s(TT_MENU_TOOLS);
  auto reopen = [&] {
    s.ux()->open_menu = TT_MENU_TOOLS;
    s.frame();
  };
  // Drawing: opening selects the first tool when none is chosen and keeps a chosen one.
  s.click(ui_id("BtnToolsDraw"));
  EXPECT_EQ(s.tools->draw_bar_open, 1u);
  EXPECT_EQ(s.tools->draw_mode, (u32)TT_DRAW_PEN);
  EXPECT_EQ(s.ux()->open_menu, 0u);
  reopen();
  EXPECT_EQ(s.text(ui_id("BtnToolsDraw")), "Draw Tools: ON");
  s.click(ui_id("BtnToolsDraw"));
  EXPECT_EQ(s.tools->draw_mode, (u32)TT_DRAW_OFF) << "closing clears the tool";
  reopen();
  s.tools->draw_mode = TT_DRAW_ARROW;
  s.click(ui_id("BtnToolsDraw"));
  EXPECT_EQ(s.tools->draw_mode, (u32)TT_DRAW_ARROW);

  // Chat: the unread count in the label, cleared by opening.
  reopen();
  s.tools->chat_unread = 3;
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnToolsChat")), "Table Chat (3)|T");
  s.click(ui_id("BtnToolsChat"));
  EXPECT_EQ(s.tools->chat_open, 1u);
  EXPECT_EQ(s.tools->chat_unread, 0u);

  // Hints name the bound keys: the gizmo's G moved to K.
  tt_settings(s.w)->key_bindings[6] = 10;
  reopen();
  EXPECT_EQ(s.text(ui_id("BtnToolsGizmo")), "Transform Gizmo|K");
  EXPECT_EQ(s.text(ui_id("BtnToolsNotes")), "Notebook (Rules & Notes)|N");

  // The clock cycles and keeps the menu open; a time-out is forgotten.
  s.tools->clock_expired = 1;
  const char* const clocks[4] = {"Turn Clock: 60s", "Chess Clock: 5m", "Turn Clock: Off", "Turn Clock: 60s"};
  for (const char* want : clocks) {
    s.click(ui_id("BtnToolsClock"));
    s.frame();
    EXPECT_EQ(s.text(ui_id("BtnToolsClock")), want);
    EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_TOOLS);
  }
  EXPECT_EQ(s.tools->clock_expired, 0u);
  EXPECT_FLOAT_EQ(s.tools->clock_turn_left, s.tools->clock_turn_limit);

  // Hot-seat with its toast.
  s.tools->curtain_up = 1;
  s.click(ui_id("BtnToolsHotseat"));
  EXPECT_EQ(s.tools->hotseat_on, 1u);
  EXPECT_EQ(s.tools->curtain_up, 0u);
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "Hotseat pass-and-play ON");

  // The gizmo and the inspector switch the inspector's record.
  TtInspectorState* inspector = tt_inspector_init(s.w);
  reopen();
  s.click(ui_id("BtnToolsGizmo"));
  EXPECT_EQ(inspector->gizmo_mode, (u32)TT_GIZMO_MOVE);
  reopen();
  EXPECT_EQ(s.text(ui_id("BtnToolsGizmo")), "Transform Gizmo: ON|K");
  s.click(ui_id("BtnToolsGizmo"));
  EXPECT_EQ(inspector->gizmo_mode, (u32)TT_GIZMO_OFF);
  reopen();
  s.click(ui_id("BtnToolsInspector"));
  EXPECT_EQ(inspector->panel_open, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u);

  // Scores and picker: requests; ON from last frame's open panels.
  reopen();
  s.click(ui_id("BtnToolsScore"));
  EXPECT_EQ(tt_table_intent(s.w)->scores_toggle, 1u);
  reopen();
  s.click(ui_id("BtnToolsPicker"));
  EXPECT_EQ(tt_table_intent(s.w)->picker_toggle, 1u);
  reopen();
  s.access->layer_request |= 1u << 24;  // the score panel drew this frame
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnToolsScore")), "Score Tracker: ON");
  EXPECT_EQ(s.text(ui_id("BtnToolsPicker")), "Random Picker");
}

TEST(TtViewMenu, CameraSeatsAndSwitches) {
  MenuScene s(TT_MENU_VIEW);
  EXPECT_FALSE(s.element(ui_id("BtnFrameBoard")).found) << "chess only";
  EXPECT_EQ(s.text(ui_id("BtnTopDown")), "Top-Down View|Space");
  s.click(ui_id("BtnTopDown"));
  EXPECT_EQ(tt_table_intent(s.w)->camera_top_toggle, 1u);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_VIEW);
  tt_table_camera(s.w)->top_down = 1;
  tt_table_turns(s.w)->classic = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnTopDown")), "Switch to 3D View|Space");
  EXPECT_EQ(s.text(ui_id("BtnFrameBoard")), "Frame chessboard|Home");

  // The seat buttons: names, the viewer's active, a click asks for that seat.
  EXPECT_EQ(s.text(ui_idi("BtnViewSeat", 2)), "North");
  EXPECT_TRUE(s.element(ui_idi("DropSeatRow", 2)).found);
  s.click(ui_idi("BtnViewSeat", 3));
  EXPECT_EQ(tt_table_intent(s.w)->view_seat, 4u);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_VIEW);

  // Bookmark 4: stores the view when empty, restores it from anywhere afterwards.
  TtSettings* settings = tt_settings(s.w);
  TableCamera* cam = tt_table_camera(s.w);
  cam->yaw = 1.25f, cam->distance = 2.5f, cam->focus = v3{0.1f, 0, -0.2f};
  s.click(ui_idi("BtnCamBm", 3));
  EXPECT_EQ(settings->bookmarks[3].valid, 1u);
  EXPECT_EQ(settings->save_requested, 1u);
  EXPECT_FLOAT_EQ(settings->bookmarks[3].yaw, 1.25f);
  cam->yaw = cam->yaw_goal = -2, cam->distance = 1, cam->focus = v3{0, 0, 0}, cam->top_down = 0;
  s.click(ui_idi("BtnCamBm", 3));
  EXPECT_FLOAT_EQ(cam->yaw, 1.25f);
  EXPECT_FLOAT_EQ(cam->yaw_goal, 1.25f);
  EXPECT_FLOAT_EQ(cam->distance, 2.5f);
  EXPECT_FLOAT_EQ(cam->focus.z, -0.2f);
  EXPECT_EQ(cam->top_down, 1u);
  EXPECT_EQ(settings->bookmarks[4].valid, 0u);

  // Perf HUD stays open; stress and the tutorial close the menu.
  s.click(ui_id("BtnPerfHud"));
  EXPECT_EQ(s.ux()->perf_hud, 1u);
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnPerfHud")), "Perf HUD: ON|F3");
  s.click(ui_id("BtnStressScene"));
  EXPECT_EQ(s.ux()->stress, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u);
  s.ux()->open_menu = TT_MENU_VIEW;
  s.ux()->tutorial_step = 4;
  s.frame();
  s.click(ui_id("BtnReplayTut"));
  EXPECT_EQ(s.ux()->tutorial, 1u);
  EXPECT_EQ(s.ux()->tutorial_step, 0u);
  EXPECT_EQ(s.ux()->open_menu, 0u);
}

TEST(TtToolbarSearch, OpensOnHeldSelectedOrFirst) {
  MenuScene s(TT_MENU_PIECES);
  Allocator alloc = {};
  arena_allocator(&alloc, s.ctx.temp[0]);
  UITextField field = {};
  ui_text_field_init(&field, &alloc, 256);
  s.run.pieces = &s.pieces;
  s.run.search_field = &field;
  TtContextMenu* m = tt_context_menu(s.w);

  EXPECT_FALSE(tt_deck_search_open_any(s.w, &s.pieces, &field));
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "No deck or bag on table");
  EXPECT_EQ(m->search_open, 0u);

  tt_spawn_die(s.w, &s.meshes, v3{0.2f, 0.02f, 0}, 6, 1, "d6");
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
  u64 bag = tt_spawn_bag(s.w, &s.meshes, v3{-0.2f, 0.02f, 0}, 15, "Loot Bag", false, nullptr, 0);
  ui_text_field_set_text(&field, "old", 3);
  s.frame();
  s.click(ui_id("BtnDropSearch"));
  EXPECT_EQ(m->search_open, 1u);
  EXPECT_EQ(m->search_piece, deck) << "the first deck or bag";
  EXPECT_EQ(m->search_bag, 0u);
  EXPECT_EQ(field.length, 0u);
  EXPECT_EQ(s.ux()->open_menu, 0u);

  TableSelection* sel = tt_table_selection(s.w);
  sel->count = 1, sel->ids[0] = bag;
  ASSERT_TRUE(tt_deck_search_open_any(s.w, &s.pieces, &field));
  EXPECT_EQ(m->search_piece, bag) << "the selected bag";
  EXPECT_EQ(m->search_bag, 1u);
  tt_table_grab(s.w)->held = deck;
  ASSERT_TRUE(tt_deck_search_open_any(s.w, &s.pieces, &field));
  EXPECT_EQ(m->search_piece, deck) << "the held deck first";
}
