// The classic rules panel: nothing without a classic game, the chess page line, no Back on page 1
// and no Next on page 4, a page change shown from the next frame, Close, reopening on page 1, and a
// new classic game closing the rules; every block holds its thirteen texts.
#include "tabletop/ui/tt_rules_panel.h"

#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_toolbar.h"

TEST(PanelsRules, PagesAndClassicChange) {
  HudScene s;
  TtUxState* ux = tt_ux_state(s.w);
  s.draw = [&s] { tt_rules_panel(&s.kit, &s.in); };
  ux->rules_open = 1;
  s.frame();
  EXPECT_FALSE(s.element(ui_id("ClassicRulesPanel")).found) << "no classic game";
  tt_table_turns(s.w)->classic = 1;
  EXPECT_TRUE(tt_ux_classic_watch(s.w));
  EXPECT_EQ(ux->rules_open, 0u) << "a new classic game closes the rules";
  EXPECT_FALSE(tt_ux_classic_watch(s.w));
  ux->rules_open = 1;
  s.frame();
  s.frame();
  EXPECT_EQ(s.access->layer_request & (1u << 26), 1u << 26) << "the rules are panel 26";
  std::vector<std::string> t = s.texts(ui_id("ClassicRulesPanel"));
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "Chess rules");
  EXPECT_EQ(t[1], "Standard chess");
  EXPECT_NE(s.text(ui_id("ClassicRulesPanel")).find("1 / 4   Set up the board"), std::string::npos);
  EXPECT_FALSE(s.drawn(ui_id("RulesBack")));
  EXPECT_TRUE(s.drawn(ui_id("RulesNext")));
  // Back appears from page 2 on and moves Next: each click is followed by a frame that lays it out.
  for (u32 i = 0; i < 3; i++) {
    s.click(ui_id("RulesNext"));
    s.frame();
  }
  EXPECT_EQ(ux->rules_page, 3u);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("RulesNext"))) << "no Next on page 4";
  EXPECT_NE(s.text(ui_id("ClassicRulesPanel")).find("4 / 4   Checkmate and draws"), std::string::npos);
  s.click(ui_id("RulesBack"));
  EXPECT_EQ(ux->rules_page, 2u);
  s.frame();
  s.click(ui_id("RulesClose"));
  EXPECT_EQ(ux->rules_open, 0u);

  // Another game: closed and back on page 1.
  ux->rules_open = 1, ux->rules_page = 2;
  tt_table_turns(s.w)->classic = 3;
  EXPECT_TRUE(tt_ux_classic_watch(s.w));
  EXPECT_EQ(ux->rules_page, 0u);
  ux->rules_open = 1;
  s.frame();
  s.frame();
  EXPECT_EQ(s.texts(ui_id("ClassicRulesPanel"))[0], "Backgammon rules");
  for (u32 g = 0; g < TT_RULES_GAMES; g++)
    for (u32 i = 0; i < TT_RULES_TEXTS; i++) EXPECT_GT(strlen(tt_rules_text(g, i)), 5u) << g << " " << i;
  EXPECT_EQ(tt_rules_text(6, 0), nullptr);
}
