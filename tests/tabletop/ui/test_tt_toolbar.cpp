// The top toolbar: menu buttons toggling and switching in one click, a click outside closing the
// menu, F1 and F3 ignored after a focused field, the compact form (by scale, or
// when the full bar does not fit the window), the direct buttons' requests, the Online button only with its flag, and the tooltip hidden under a menu, help or the banner.
#include "tabletop/ui/tt_toolbar.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct ToolbarScene : HudScene {
  u32 online = 0;
  TtToolbarRun run = {};
  explicit ToolbarScene(f32 width = 1280, f32 scale = 1) : HudScene(width, 720, scale) {
    draw = [this] { tt_top_toolbar(&kit, &run, &in); };
  }
  TtUxState* ux() { return tt_ux_state(w); }
  void hover(UIElementId id) {
    UIElementData e = element(id);
    ASSERT_TRUE(e.found);
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();
    frame();
  }
};

}  // namespace

TEST(TtToolbar, MenusAndKeys) {
  ToolbarScene s;
  s.frame();
  s.click(ui_id("BtnMenuTable"));
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_TABLE);
  s.click(ui_id("BtnMenuTable"));
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_NONE) << "Table twice closes";
  s.click(ui_id("BtnMenuTable"));
  s.click(ui_id("BtnMenuPieces"));
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_PIECES) << "Pieces switches in one click";
  s.click(ui_id("BtnMenuView"));
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_VIEW);
  s.click(ui_id("BtnMenuTools"));
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_TOOLS);

  // A press over a UI element keeps the menu; over the table it closes it.
  InputSnapshot press = {};
  press.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  tt_ux_frame_keys(s.w, &press, false, true);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_TOOLS);
  tt_ux_frame_keys(s.w, &press, false, false);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_NONE);

  // F1 and F3, not after a focused text field.
  InputSnapshot keys = {};
  keys.keys[QX_KEY_F1] = KeyState{1, 1, 0};
  keys.keys[QX_KEY_F1 + 2] = KeyState{1, 1, 0};
  tt_ux_frame_keys(s.w, &keys, true, false);
  EXPECT_EQ(s.ux()->help_open, 0u);
  EXPECT_EQ(s.ux()->perf_hud, 0u);
  tt_ux_frame_keys(s.w, &keys, false, false);
  EXPECT_EQ(s.ux()->help_open, 1u);
  EXPECT_EQ(s.ux()->perf_hud, 1u);
}

TEST(TtToolbar, ButtonsAndCompact) {
  ToolbarScene s;
  s.frame();
  EXPECT_FALSE(s.element(ui_id("BtnOnline")).found) << "no online-panel flag";
  s.click(ui_id("BtnRollDice"));
  EXPECT_EQ(tt_table_intent(s.w)->roll_all_dice, 1u);
  s.click(ui_id("BtnSpawnMenu"));
  EXPECT_EQ(tt_table_intent(s.w)->library_toggle, 1u);
  s.click(ui_id("BtnStyleMod"));
  EXPECT_EQ(tt_table_intent(s.w)->visual_style, 2u);
  s.click(ui_id("BtnSettings"));
  EXPECT_EQ(tt_settings(s.w)->panel_open, 1u);
  s.click(ui_id("BtnHelp"));
  EXPECT_EQ(s.ux()->help_open, 1u);
  s.ux()->open_menu = TT_MENU_TABLE;
  s.click(ui_id("BtnCommands"));
  EXPECT_EQ(s.access->palette_open, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u) << "a direct button closes the menu";
  s.run.online_panel_open = &s.online;
  s.run.session_running = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnOnline")), "Online*");
  s.click(ui_id("BtnOnline"));
  EXPECT_EQ(s.online, 1u);

  // Compact: 1.5 x 770 > 1100 leaves the menus and Online.
  ToolbarScene c(1100, 1.5f);
  c.run.online_panel_open = &c.online;
  c.frame();
  EXPECT_TRUE(tt_top_toolbar_compact(c.access.get()));
  EXPECT_TRUE(c.element(ui_id("BtnMenuView")).found);
  EXPECT_TRUE(c.element(ui_id("BtnOnline")).found);
  EXPECT_FALSE(c.element(ui_id("BtnRollDice")).found);
  EXPECT_FALSE(c.element(ui_id("BtnHelp")).found);
  c.access->window_width = 1160;
  EXPECT_FALSE(tt_top_toolbar_compact(c.access.get()));

  // The full bar's measured width is the width the layout gives it.
  ToolbarScene f(1280, 1);
  f.run.online_panel_open = &f.online;
  f.frame();
  f.frame();
  UIElementData full = f.element(ui_id("TopToolbar"));
  ASSERT_TRUE(full.found);
  f32 need = tt_top_toolbar_full_width(&f.kit, &f.run);
  EXPECT_NEAR(full.box.width, need, 0.5f);

  // At 800 px (770 < 800) the full bar does not fit in the window's 784 px: the compact form, with
  // every button it keeps inside the bar and the bar inside the window; one pixel more room than
  // the full bar needs brings the full form back.
  for (f32 scale : {1.0f, 1.25f}) {
    ToolbarScene n(800, scale);
    n.run.online_panel_open = &n.online;
    n.frame();
    n.frame();
    EXPECT_TRUE(tt_top_toolbar_narrow(&n.kit, &n.run)) << scale;
    UIElementData bar = n.element(ui_id("TopToolbar"));
    ASSERT_TRUE(bar.found);
    EXPECT_GE(bar.box.x, 8 - 0.5f);
    EXPECT_LE(bar.box.x + bar.box.width, 800 - 8 + 0.5f);
    EXPECT_FALSE(n.element(ui_id("BtnHelp")).found);
    for (const char* name : {"BtnMenuTable", "BtnMenuPieces", "BtnMenuTools", "BtnMenuView", "BtnOnline"}) {
      UIElementData b = n.element(ui_id(name));
      ASSERT_TRUE(b.found) << name;
      EXPECT_GE(b.box.x, bar.box.x) << name;
      EXPECT_LE(b.box.x + b.box.width, bar.box.x + bar.box.width) << name;
    }
    n.click(ui_id("BtnMenuTools"));
    EXPECT_EQ(n.ux()->open_menu, (u32)TT_MENU_TOOLS);
    EXPECT_TRUE(n.element(ui_id("BtnHelp")).found) << "the Tools menu carries help, settings and commands";
    EXPECT_TRUE(n.element(ui_id("BtnCommands")).found);
    f32 room = tt_top_toolbar_full_width(&n.kit, &n.run) + 16 + 1;
    n.access->window_width = room;
    if (scale * 770 <= room) {
      EXPECT_FALSE(tt_top_toolbar_narrow(&n.kit, &n.run)) << scale;
    }
  }
}

// One kit across changes, measured by the UI's own fonts (the width is kept only for those): the
// full width the kit keeps is measured again when the scale or the Online button's label changes,
// so the form follows them (a kept width of the other scale or label gives the other answer at
// these window widths).
TEST(TtToolbar, KeptWidthFollowsScaleAndOnlineLabel) {
  ToolbarScene n(1280, 1.25f);
  n.run.online_panel_open = &n.online;
  n.frame();
  UILayoutContext* previous = lay_get_current_context();
  lay_set_current_context(n.ui->layout);
  Lay_SetMeasureTextFunction(ui_measure_text, n.ui);
  f32 wide = tt_top_toolbar_full_width(&n.kit, &n.run);
  n.access->window_width = wide + 16 - 1;
  ASSERT_LE(1.25f * 770, n.access->window_width) << "not compact by the scale rule";
  EXPECT_TRUE(tt_top_toolbar_narrow(&n.kit, &n.run));
  n.access->ui_scale = 1;
  ASSERT_LT(tt_top_toolbar_full_width(&n.kit, &n.run), wide - 1);
  EXPECT_FALSE(tt_top_toolbar_narrow(&n.kit, &n.run)) << "the scale-1 width, not the kept one";

  f32 plain = tt_top_toolbar_full_width(&n.kit, &n.run);
  n.run.session_running = 1;
  f32 starred = tt_top_toolbar_full_width(&n.kit, &n.run);
  ASSERT_GT(starred, plain + 1) << "\"Online*\" is wider than \"Online\"";
  n.run.session_running = 0;
  n.access->window_width = plain + 16 + 0.5f;
  EXPECT_FALSE(tt_top_toolbar_narrow(&n.kit, &n.run));
  n.run.session_running = 1;
  EXPECT_TRUE(tt_top_toolbar_narrow(&n.kit, &n.run));
  n.run.online_panel_open = nullptr;
  EXPECT_FALSE(tt_top_toolbar_narrow(&n.kit, &n.run)) << "no Online button";
  EXPECT_EQ(n.kit.toolbar_width.valid, 1u) << "kept, not measured every time";
  Lay_SetMeasureTextFunction(hud_measure, n.ui);
  lay_set_current_context(previous);
}

TEST(TtToolbar, Tooltip) {
  ToolbarScene s;
  s.frame();
  s.hover(ui_id("BtnRollDice"));
  EXPECT_EQ(s.text(ui_id("ToolbarTooltip")), "Roll all dice on the table (Hotkey: R)");
  s.ux()->help_open = 1;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToolbarTooltip"))) << "not under help";
  s.ux()->help_open = 0;
  s.ux()->open_menu = TT_MENU_PIECES;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToolbarTooltip"))) << "not under a menu";
  s.ux()->open_menu = 0;
  tt_settings(s.w)->recovery_offered = 1;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToolbarTooltip"))) << "not under the recovery banner";
  tt_settings(s.w)->recovery_offered = 0;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("ToolbarTooltip")));
}

TEST(TtToolbarMenus, TableMenu) {
  ToolbarScene s;
  s.ux()->open_menu = TT_MENU_TABLE;
  s.frame();
  s.frame();
  EXPECT_TRUE(s.element(ui_id("BtnChooseGame")).found);
  EXPECT_FALSE(s.element(ui_id("BtnGameRules")).found) << "no classic game";
  EXPECT_EQ(s.access->layer_request & 2u, 2u) << "the menu is panel 1";
  // The drop menu sits under its button.
  UIElementData button = s.element(ui_id("BtnMenuTable")), menu = s.element(ui_id("DropTable"));
  EXPECT_FLOAT_EQ(menu.box.x, fmaxf(button.box.x, 10));
  // Snap: the label follows on the next frame; the menu stays open.
  s.click(ui_id("BtnSnap"));
  EXPECT_EQ(tt_table_intent(s.w)->grid_snap_toggle, 1u);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_TABLE);
  tt_table_grid(s.w)->snap = 1;  // what the interaction update does with the request
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnSnap")), "Snap: ON");
  s.click(ui_id("BtnUndo"));
  EXPECT_EQ(tt_table_intent(s.w)->undo, 1u);
  s.click(ui_id("BtnSave"));
  EXPECT_EQ(tt_table_intent(s.w)->save_table, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u) << "save closes the menu";

  // Classic rows; a client has no game choice.
  tt_table_turns(s.w)->classic = 1;
  s.ux()->open_menu = TT_MENU_TABLE;
  s.frame();
  s.frame();
  s.click(ui_id("BtnGameRules"));
  EXPECT_EQ(s.ux()->rules_open, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u);
  s.ux()->open_menu = TT_MENU_TABLE;
  s.frame();
  s.click(ui_id("BtnChooseGame"));
  EXPECT_EQ(s.access->welcome_open, 1u);
  EXPECT_EQ(s.access->welcome_classics_open, 1u);
  ToolbarScene c;
  c.run.is_client = 1;
  c.ux()->open_menu = TT_MENU_TABLE;
  c.frame();
  EXPECT_FALSE(c.element(ui_id("BtnChooseGame")).found);
  EXPECT_TRUE(c.element(ui_id("BtnSave")).found);
}

TEST(TtToolbarMenus, PiecesMenuDeal) {
  ToolbarScene s;
  s.ux()->open_menu = TT_MENU_PIECES;
  s.frame();
  s.frame();
  TableIntent* intent = tt_table_intent(s.w);
  EXPECT_EQ(intent->deal_count, 5u);
  EXPECT_EQ(s.text(ui_id("BtnDeal")), "Deal 5");
  for (u32 i = 0; i < 6; i++) s.click(ui_id("BtnDealLess"));
  EXPECT_EQ(intent->deal_count, 1u) << "stops at 1";
  for (u32 i = 0; i < 14; i++) s.click(ui_id("BtnDealMore"));
  EXPECT_EQ(intent->deal_count, 13u) << "stops at 13";
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnDeal")), "Deal 13");
  s.click(ui_id("BtnDeal"));
  EXPECT_EQ(intent->deck_deal, 1u);
  // The deal target's label through the table and the seats (the interaction cycles the value).
  const char* const want[5] = {"to Table", "to South", "to West", "to North", "to East"};
  for (u32 t = 0; t < 5; t++) {
    intent->deal_target = t;
    s.frame();
    EXPECT_EQ(s.text(ui_id("BtnDealTarget")), want[t]);
  }
  s.click(ui_id("BtnDealTarget"));
  EXPECT_EQ(intent->deal_target_next, 1u);
  s.click(ui_id("BtnShuffle"));
  EXPECT_EQ(intent->deck_shuffle, 1u);
  s.click(ui_id("DropRollBtn"));
  EXPECT_EQ(intent->roll_all_dice, 1u);
  EXPECT_EQ(s.ux()->open_menu, (u32)TT_MENU_PIECES) << "repeatable rows keep the menu";
  s.click(ui_id("BtnToolbox"));
  EXPECT_EQ(intent->toolbox_panel_toggle, 1u);
  EXPECT_EQ(s.ux()->open_menu, 0u);
}
