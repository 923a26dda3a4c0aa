// The help panel: the two groups stacked, the bound keys in their lines (Flip moved to G), the
// fixed keys never taken from the settings, and Close.
#include "tabletop/ui/tt_help_panel.h"

#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_toolbar.h"

namespace {

// Narrow letters, so each help line fits the panel on one line.
UITextDimensions narrow_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 4.0f, 16, 12}; }

}  // namespace

TEST(PanelsHelp, LinesKeysAndClose) {
  HudScene s;
  Lay_SetMeasureTextFunction(narrow_measure, s.ui);
  tt_settings_defaults(tt_settings(s.w));
  s.draw = [&s] { tt_help_panel(&s.kit, &s.in); };
  s.frame();
  EXPECT_FALSE(s.element(ui_id("HelpPanel")).found);
  tt_ux_state(s.w)->help_open = 1;
  s.frame();
  s.frame();
  EXPECT_EQ(s.access->layer_request & (1u << 6), 1u << 6) << "help is panel 6";
  std::vector<std::string> left = s.texts(ui_id("HelpColL")), right = s.texts(ui_id("HelpColR"));
  ASSERT_EQ(left.size(), 15u);
  ASSERT_EQ(right.size(), 12u);
  EXPECT_EQ(left[7], "Q / E  Rotate piece +/- 45 deg");
  EXPECT_EQ(left[8], "F  Flip card or piece");
  EXPECT_EQ(left[12], "C / Ctrl+D  Clone piece");
  EXPECT_EQ(right[2], "MMB / W A S D  Pan camera");
  EXPECT_EQ(right[10], "P / T / N  Ping / Chat / Notebook");
  EXPECT_GT(s.element(ui_id("HelpColR")).box.y, s.element(ui_id("HelpColL")).box.y) << "stacked, not side by side";

  // Flip rebound to G (the keys stay a permutation: G's slot takes F).
  TtSettings* settings = tt_settings(s.w);
  settings->key_bindings[5] = 6, settings->key_bindings[6] = 5;
  settings->key_bindings[25] = 12, settings->key_bindings[12] = 25;
  s.frame();
  left = s.texts(ui_id("HelpColL")), right = s.texts(ui_id("HelpColR"));
  EXPECT_EQ(left[8], "G  Flip card or piece");
  EXPECT_EQ(right[6], "Alt / M  Read face / Camera zoom");
  EXPECT_EQ(left[1], "F6   Board cursor \xC2\xB7 Arrows move \xC2\xB7 Shift takes smaller steps");
  EXPECT_EQ(right[4], "Space          Toggle Top-Down / 3D view");
  EXPECT_EQ(right[11], "Tab / F1 / F3  Ruler / Help / Perf HUD");
  EXPECT_EQ(s.texts(ui_id("HelpHdr"))[0], "KEYBOARD SHORTCUTS & CONTROLS (F1)");

  s.click(ui_id("BtnHelpClose"));
  EXPECT_EQ(tt_ux_state(s.w)->help_open, 0u);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("HelpPanel")));
}

TEST(PanelsHelp, LongLinesWrapInsideThePanel) {
  HudScene s;  // 7 pixels a letter: the longest lines are wider than the panel
  tt_ux_state(s.w)->help_open = 1;
  s.draw = [&s] { tt_help_panel(&s.kit, &s.in); };
  s.frame();
  s.frame();
  UIElementData panel = s.element(ui_id("HelpPanel")), close = s.element(ui_id("BtnHelpClose"));
  ASSERT_TRUE(panel.found && close.found);
  EXPECT_LE(close.box.x + close.box.width, panel.box.x + panel.box.width);
  s.click(ui_id("BtnHelpClose"));
  EXPECT_EQ(tt_ux_state(s.w)->help_open, 0u);
}
