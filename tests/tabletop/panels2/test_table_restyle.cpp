// The table settings panel's clicks carried out by the interaction update of the next frame: the
// table types from every shape and surface (Stone on "None / Void" builds a hex table, Wood Rim and
// Felt a rectangle, and both put a Stone or Metal surface back to Emerald), an active option
// clicked again rebuilds the table, and the highlight follows the style a frame after the click.
#include "tabletop/tt_interact.h"
#include "tabletop/ui/tt_table_settings_panel.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct RestyleScene : HudScene {
  TtInteractFrame iframe = {};
  RestyleScene() : HudScene(1280, 1600) {
    tt_settings_defaults(tt_settings(w));
    tt_table_hud(w)->table_settings_open = 1;
    draw = [this] { tt_table_settings_panel(&kit, nullptr, &in); };
    iframe.input = &in;
    frame();
    frame();
  }
  // A click on the panel, then the next frame's interaction update and UI pass.
  void choose(UIElementId id) {
    click(id);
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    in.pointer_x = 4, in.pointer_y = 1596;
    tt_interact_update(w, &meshes, &iframe, &pieces, &dice, 1.0f / 60.0f);
    frame();
  }
  UIColor fill(UIElementId id) {
    const UIRenderCommand* c = command(id, UI_RENDER_COMMAND_RECTANGLE);
    return c ? c->data.rectangle.color : UIColor{};
  }
};

bool same(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

}  // namespace

TEST(PanelsTableRestyle, TypesFromEveryShapeAndSurface) {
  struct Case {
    u32 shape, surface, no_rim;  // the style before
    u32 type;                    // the type button clicked
    u32 want_shape, want_frame, want_surface, want_no_rim;
  } cases[] = {
      {4, 0, 1, 2, 2, 6, 6, 0},  // Stone on no table: a hex stone table
      {4, 6, 1, 0, 0, 0, 0, 0},  // Wood Rim on no table: a rectangle, the stone surface back to Emerald
      {4, 7, 1, 1, 0, 6, 0, 1},  // Felt on no table: a rimless rectangle, metal back to Emerald
      {1, 6, 0, 1, 1, 6, 0, 1},  // Felt keeps a round table's shape and frame; stone surface to Emerald
      {3, 5, 0, 0, 3, 0, 5, 0},  // Wood Rim keeps the poker oval and a cloth surface
      {0, 2, 0, 3, 4, 6, 2, 1},  // None / Void
  };
  RestyleScene s;
  for (const Case& c : cases) {
    TableStyle* st = tt_table_style(s.w);
    st->shape = c.shape, st->surface = c.surface, st->no_rim = c.no_rim, st->frame = 6;
    s.frame();
    s.choose(ui_idi("TableType", c.type));
    EXPECT_EQ(st->shape, c.want_shape) << c.type << " from " << c.shape;
    EXPECT_EQ(st->frame, c.want_frame) << c.type << " from " << c.shape;
    EXPECT_EQ(st->surface, c.want_surface) << c.type << " from " << c.shape;
    EXPECT_EQ(st->no_rim, c.want_no_rim) << c.type << " from " << c.shape;
    EXPECT_EQ(tt_table_type_of(st), c.type) << "the clicked type is the table's type";
  }
}

TEST(PanelsTableRestyle, ActiveOptionRebuildsAndHighlightFollows) {
  RestyleScene s;
  TableStyle* st = tt_table_style(s.w);
  UIColor idle = s.fill(ui_idi("TableSurf", 3)), active = s.fill(ui_idi("TableSurf", st->surface));
  ASSERT_FALSE(same(idle, active));
  // The active surface again: the update applies it and rebuilds (history marked, toast again).
  tt_table_history(s.w)->dirty = 0;
  tt_table_hud(s.w)->toast_time = 0;
  s.choose(ui_idi("TableSurf", st->surface));
  EXPECT_EQ(tt_table_history(s.w)->dirty, 1u);
  EXPECT_GT(tt_table_hud(s.w)->toast_time, 0.0f);
  // A new surface: the button's look is still idle in the click's frame and active after.
  s.click(ui_idi("TableSurf", 3));
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  s.in.pointer_x = 4, s.in.pointer_y = 1596;
  s.frame();
  EXPECT_TRUE(same(s.fill(ui_idi("TableSurf", 3)), idle)) << "not before the update";
  tt_interact_update(s.w, &s.meshes, &s.iframe, &s.pieces, &s.dice, 1.0f / 60.0f);
  s.frame();
  EXPECT_EQ(st->surface, 3u);
  EXPECT_TRUE(same(s.fill(ui_idi("TableSurf", 3)), active));
}
