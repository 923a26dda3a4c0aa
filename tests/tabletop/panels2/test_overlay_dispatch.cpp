// The game frame's overlay dispatch: the tutorial card, help and the classic rules declared in that
// order, and a change of classic game closing the rules.
#include "tabletop/app/tt_standins.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"

#include "tabletop/ui/tt_hud_scene.h"

TEST(PanelsOverlays, TutorialCardHelpThenRules) {
  HudScene s(1280, 1000);
  tt_settings_defaults(tt_settings(s.w));
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  s.access->allocator = alloc;
  std::unique_ptr<TtAppState> app(new TtAppState());
  app->world = s.w, app->access = s.access.get(), app->ui = s.ui;
  TtUxState* ux = tt_ux_state(s.w);
  tt_table_turns(s.w)->classic = 1;
  tt_tutorial_step_update(s.w, nullptr);
  tt_tutorial_start(s.w, 1);
  s.access->tutorial_open = 1;
  ux->help_open = 1;
  ux->rules_open = 1, ux->rules_page = 2;
  s.draw = [&] { tt_ux_panels(app.get()); };
  s.frame();
  s.frame();
  // The order the three panels registered their buttons in is the order they were declared in.
  auto first = [&](UIElementId id) {
    for (u32 i = 0; i < s.access->focus_count; i++)
      if (s.access->focus_ids[i] == id.id) return (i32)i;
    return -1;
  };
  s.access->focus_count = 0;
  s.access->layer_mask = s.access->layer_request;
  s.access->layer_request = 0;
  ui_begin_frame(s.ui, &s.in, 1.0f / 60.0f);
  tt_ux_panels(app.get());
  ui_end_frame(s.ui);
  i32 card = first(ui_id("BtnTutNext")), help = first(ui_id("BtnHelpClose")), rules = first(ui_id("RulesClose"));
  ASSERT_GE(card, 0);
  ASSERT_GE(help, 0);
  ASSERT_GE(rules, 0);
  EXPECT_LT(card, help);
  EXPECT_LT(help, rules);
  // Another classic game closes the rules (and starts at page 1 when they open again).
  tt_table_turns(s.w)->classic = 2;
  s.frame();
  EXPECT_EQ(ux->rules_open, 0u);
  EXPECT_EQ(ux->rules_page, 0u);
  EXPECT_FALSE(s.drawn(ui_id("ClassicRulesPanel")));
}
