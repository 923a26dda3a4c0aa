// Help follows the player's bindings: Flip rebound to G on the palette's keyboard controls page
// (the row's capture, then G pressed through the keyboard layer) reads G in the first group's
// ninth line, while the fixed keys' lines (F1, Tab, F3, Space, the mouse) never change.
#include "tabletop/tt_keys.h"
#include "tabletop/ui/tt_command_palette.h"
#include "tabletop/ui/tt_help_panel.h"
#include "tabletop/ui/tt_toolbar.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

UITextDimensions narrow(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 4.0f, 16, 12}; }

}  // namespace

TEST(PanelsHelpRebind, FlipReboundOnTheControlsPage) {
  HudScene s(1280, 1000);
  Lay_SetMeasureTextFunction(narrow, s.ui);
  tt_settings_defaults(tt_settings(s.w));
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtPalette palette;
  tt_command_palette_init(&palette, &alloc);
  TtPaletteRun run = {};
  run.roll_key = "R", run.notebook_key = "N";
  tt_ux_state(s.w)->help_open = 1;
  s.draw = [&] {
    tt_help_panel(&s.kit, &s.in);
    if (s.access->palette_open) tt_command_palette(&s.kit, &palette, &run, &s.in, 1.0f / 60.0f);
  };
  s.frame();
  s.frame();
  const std::vector<std::string> left0 = s.texts(ui_id("HelpColL")), right0 = s.texts(ui_id("HelpColR"));
  ASSERT_EQ(left0.size(), 15u);
  ASSERT_EQ(left0[8], "F  Flip card or piece");

  // The controls page: the Flip row starts the capture...
  tt_command_palette_open(s.access.get(), &palette);
  palette.keys_page = 1;
  s.frame();
  s.frame();
  u32 flip = 26;
  for (u32 row = 0; row < 26; row++) {
    u32 letter = 0;
    const char* label = tt_key_action_label(row, &letter);
    if (label && strcmp(label, "Flip") == 0) flip = letter;
  }
  ASSERT_EQ(flip, 5u);
  s.click(ui_idi("Bind", flip));
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  ASSERT_EQ(s.access->binding_letter, flip + 1);
  // ... and G pressed through the keyboard layer binds it.
  InputSnapshot raw = {};
  raw.keys[QX_KEY_A + 6] = KeyState{1, 1, 0};
  TtHotkeyFrame hk = {};
  hk.width = 1280, hk.height = 1000;
  tt_hotkeys_run(s.w, s.access.get(), &raw, &hk);
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "Key binding saved");
  EXPECT_EQ(tt_settings(s.w)->key_bindings[5], 6u);
  EXPECT_EQ(tt_settings(s.w)->save_requested, 1u);
  // The keyboard layer now gives Flip for G.
  s.access->palette_open = 0;
  tt_hotkeys_run(s.w, s.access.get(), &raw, &hk);
  EXPECT_EQ(s.access->input.keys[QX_KEY_A + 5].pressed, 1) << "G reads as the Flip letter";

  s.frame();
  s.frame();
  std::vector<std::string> left = s.texts(ui_id("HelpColL")), right = s.texts(ui_id("HelpColR"));
  ASSERT_EQ(left.size(), left0.size());
  ASSERT_EQ(right.size(), right0.size());
  EXPECT_EQ(left[8], "G  Flip card or piece");
  for (size_t i = 0; i < right.size(); i++) {
    const std::string& line = right0[i];
    bool fixed = line.rfind("Tab", 0) == 0 || line.rfind("Space", 0) == 0 || line.find("RMB") != std::string::npos ||
                 line.find("MMB") != std::string::npos || line.find("LMB") != std::string::npos ||
                 line.find("Scroll") != std::string::npos || line.find("F1") != std::string::npos;
    if (fixed) {
      EXPECT_EQ(right[i], line) << i;
    }
  }
  EXPECT_EQ(right[11], "Tab / F1 / F3  Ruler / Help / Perf HUD");
  EXPECT_EQ(right[4], "Space          Toggle Top-Down / 3D view");
  EXPECT_GT(s.element(ui_id("HelpColR")).box.y, s.element(ui_id("HelpColL")).box.y) << "the groups stacked";
}
