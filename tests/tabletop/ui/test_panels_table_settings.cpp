// The table settings panel: drawn only while the HUD has it open, the table type a style amounts
// to, the option rows' arrangement (three above two shapes, four above four frames and surfaces),
// every click writing its request (an active option's again), and the highlight following the
// table's style on the next frame.
#include "tabletop/ui/tt_table_settings_panel.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct TableSettingsScene : HudScene {
  TableSettingsScene() {
    tt_settings_defaults(tt_settings(w));
    tt_table_hud(w)->table_settings_open = 1;
    draw = [this] { tt_table_settings_panel(&kit, nullptr, &in); };
    frame();
    frame();
  }
  // The fill colour of a button (the active look differs from the idle one).
  UIColor fill(UIElementId id) {
    const UIRenderCommand* c = command(id, UI_RENDER_COMMAND_RECTANGLE);
    return c ? c->data.rectangle.color : UIColor{};
  }
  bool same(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
};

}  // namespace

TEST(PanelsTableSettings, TypeOfStyle) {
  struct Case {
    u32 shape, frame, surface, no_rim, type;
  } cases[] = {
      {4, 6, 6, 0, 3},  // no table
      {2, 6, 6, 0, 2},  // stone frame and surface with a rim
      {2, 6, 6, 1, 1},  // rimless stone shows Felt
      {0, 0, 0, 1, 1},  // felt
      {0, 6, 0, 0, 0},  // a stone frame alone is a wood-rim table
      {1, 3, 2, 0, 0},
  };
  for (const Case& c : cases) {
    TableStyle s = {};
    s.shape = c.shape, s.frame = c.frame, s.surface = c.surface, s.no_rim = c.no_rim;
    EXPECT_EQ(tt_table_type_of(&s), c.type) << c.shape << " " << c.frame << " " << c.surface << " " << c.no_rim;
  }
}

TEST(PanelsTableSettings, RowsRequestsAndHighlight) {
  TableSettingsScene p;
  EXPECT_EQ(p.access->layer_request & (1u << 3), 1u << 3) << "the table settings panel is panel 3";
  // Shapes three above two; frames and surfaces four above four.
  f32 row0 = p.element(ui_idi("TableShape", 0)).box.y, row1 = p.element(ui_idi("TableShape", 3)).box.y;
  EXPECT_FLOAT_EQ(p.element(ui_idi("TableShape", 2)).box.y, row0);
  EXPECT_GT(row1, row0);
  EXPECT_FLOAT_EQ(p.element(ui_idi("TableShape", 4)).box.y, row1);
  EXPECT_FLOAT_EQ(p.element(ui_idi("TableFrame", 3)).box.y, p.element(ui_idi("TableFrame", 0)).box.y);
  EXPECT_GT(p.element(ui_idi("TableSurf", 4)).box.y, p.element(ui_idi("TableSurf", 3)).box.y);
  EXPECT_EQ(p.text(ui_idi("TableSurf", 7)), "Metal");
  EXPECT_EQ(p.text(ui_idi("TableRoom", 5)), "Void");

  // Each row writes its request, the active option again too.
  TableIntent* intent = tt_table_intent(p.w);
  TableStyle* style = tt_table_style(p.w);
  struct Click {
    const char* button;
    u32 option;
    u32* request;
  } clicks[] = {
      {"TableType", 2, &intent->table_preset},   {"TableRoom", 4, &intent->table_room},
      {"TableSize", 3, &intent->table_size},     {"TableShape", 4, &intent->table_shape},
      {"TableFrame", 6, &intent->table_frame},   {"TableSurf", 7, &intent->table_surface},
      {"TableSurf", style->surface, &intent->table_surface},
  };
  for (const Click& c : clicks) {
    *c.request = 0;
    p.click(ui_idi(c.button, c.option));
    EXPECT_EQ(*c.request, c.option + 1) << c.button << " " << c.option;
  }
  p.click(ui_id("TsStyleMod"));
  EXPECT_EQ(intent->visual_style, 2u);

  // The highlight follows the style once the update has applied a request.
  UIColor idle = p.fill(ui_idi("TableFrame", 7)), active = p.fill(ui_idi("TableFrame", style->frame));
  ASSERT_FALSE(p.same(idle, active));
  style->frame = 7;
  p.frame();
  EXPECT_TRUE(p.same(p.fill(ui_idi("TableFrame", 7)), active));

  tt_table_hud(p.w)->table_settings_open = 0;
  p.frame();
  EXPECT_FALSE(p.drawn(ui_id("TableSettingsPanel")));
}
