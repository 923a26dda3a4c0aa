// Closing and opening panels by index: every index of the table through its owner's flag (the
// tutorial hidden but not marked done, the score and picker panels through their toggles,
// unknown indices ignored), and Escape over an open drop menu closing it with the focus back on
// the button that opened it.
#include "tabletop/tt_hud_close.h"

#include "tabletop/tt_keys.h"
#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_toolbar.h"

TEST(TtHudClose, EveryIndex) {
  HudScene s;
  TtUxState* ux = tt_ux_state(s.w);
  TtAccess* a = s.access.get();
  auto flag = [&](u32 index) -> u32 {
    switch (index) {
      case 1: return ux->open_menu;
      case 2: return tt_table_hud(s.w)->library_open;
      case 3: return tt_table_hud(s.w)->table_settings_open;
      case 4: return tt_table_hud(s.w)->toolbox_open;
      case 5: return tt_settings(s.w)->panel_open;
      case 6: return ux->help_open;
      case 13: return ux->tutorial;
      case 14: return a->welcome_open;
      case 15: return a->palette_open;
      case 16: return a->cloud_menu_open;
      case 19: return ux->perf_hud;
      case 23: return a->names_open;
      case 26: return ux->rules_open;
      default: return 0;
    }
  };
  const u32 opened[] = {1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 19, 23, 26};
  for (u32 index : opened) {
    ASSERT_TRUE(tt_ui_open_panel(s.w, a, index)) << index;
    EXPECT_NE(flag(index), 0u) << index;
    a->layer_mask = 1u << index;
    tt_ui_close_panel(s.w, a, index);
    EXPECT_EQ(flag(index), 0u) << index;
    EXPECT_EQ(a->layer_mask, 0u) << index;
  }
  // Panels whose owners do not exist yet, and the menu and search that need a piece.
  for (u32 index : {7u, 8u, 9u, 10u, 11u, 12u, 17u, 18u, 20u, 21u, 22u}) EXPECT_FALSE(tt_ui_open_panel(s.w, a, index)) << index;
  EXPECT_FALSE(tt_ui_open_panel(s.w, a, 0));
  EXPECT_FALSE(tt_ui_open_panel(s.w, a, 27));
  tt_context_menu(s.w)->open = 1, tt_context_menu(s.w)->search_open = 1;
  tt_ui_close_panel(s.w, a, 11);
  tt_ui_close_panel(s.w, a, 12);
  EXPECT_EQ(tt_context_menu(s.w)->open, 0u);
  EXPECT_EQ(tt_context_menu(s.w)->search_open, 0u);
  tt_ui_close_panel(s.w, a, 24);
  tt_ui_close_panel(s.w, a, 25);
  EXPECT_EQ(tt_table_intent(s.w)->scores_toggle, 1u);
  EXPECT_EQ(tt_table_intent(s.w)->picker_toggle, 1u);
  // The tutorial is hidden, not marked done; the rules open again on their first page.
  tt_settings(s.w)->tutorial_done = 0;
  ux->tutorial = 1, ux->tutorial_step = 3;
  tt_ui_close_panel(s.w, a, 13);
  EXPECT_EQ(ux->tutorial, 0u);
  EXPECT_EQ(tt_settings(s.w)->tutorial_done, 0u);
  ux->rules_page = 2;
  tt_ui_open_panel(s.w, a, 26);
  EXPECT_EQ(ux->rules_page, 0u);
  tt_ui_close_panel(s.w, a, 40);  // ignored
}

TEST(TtHudClose, EscapeClosesTheMenuAndGivesTheFocusBack) {
  HudScene s;
  TtToolbarRun run = {};
  s.draw = [&] { tt_top_toolbar(&s.kit, &run, &s.in); };
  TtHotkeyFrame hk = {};
  hk.width = 1280, hk.height = 720;
  tt_settings(s.w)->ui_scale = 1;
  auto frame = [&](bool escape) {
    InputSnapshot raw = s.in;
    if (escape) raw.keys[QX_KEY_ESCAPE] = KeyState{1, 1, 0};
    tt_hotkeys_run(s.w, s.access.get(), &raw, &hk);
    s.frame();
  };
  frame(false);
  s.click(ui_id("BtnMenuTable"));
  EXPECT_EQ(tt_ux_state(s.w)->open_menu, (u32)TT_MENU_TABLE);
  frame(false);
  frame(false);
  s.access->focus = ui_id("BtnSave").id;
  frame(true);
  EXPECT_EQ(tt_ux_state(s.w)->open_menu, 0u) << "Escape closes the topmost panel, the menu";
  EXPECT_EQ(s.access->focus, (u64)ui_id("BtnMenuTable").id) << "the focus returns to its button";
}
