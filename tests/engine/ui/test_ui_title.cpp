// The window's own title bar: laid out last for a frameless window, its colours for an active and
// an inactive window and for the pointer over the close button, the restore glyph, the regions in
// window pixels at UI scale 1 and 1.5, and a null title.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/host/host_queries.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_title.h"

namespace {

UISystem* the_ui() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return ui;
}

// One frame of a 1280 x 720 layout at `scale` with a floating panel (z-index 100) and the bar of
// `state` (declared by the test when given, else by the frame's end from the window's table).
void frame(f32 scale, const QxTitleState* state, UIVec2 pointer = UIVec2{-10, -10}) {
  UISystem* ui = the_ui();
  lay_set_current_context(ui->layout);
  lay_set_pointer_state(pointer, false);  // against the last layout, as the frame's input does
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;
  ui->width = 1280, ui->height = 720;
  lay_set_layout_dimensions(1280, 720);
  UIElementDesc panel = {};
  panel.id = ui_id("Panel");
  panel.width = panel.height = UISizingAxis{200, 200, LAY_SIZING_FIXED};
  panel.background_color = UIColor{1, 2, 3, 255};
  panel.floating.attach_to = LAY_ATTACH_TO_ROOT;
  panel.floating.z_index = 100;
  lay_open_element();
  ui_configure(&panel);
  lay_close_element();
  if (state) ui_title_bar(ui, state);
  ui_end_frame(ui);
}

const UIRenderCommand* command(u32 id, i32 type) {
  // A border command carries the id of its element's child count hashed with the element's id.
  if (type == UI_RENDER_COMMAND_BORDER) id = lay_hash_number(0, id).id;
  UIRenderCommandArray cmds = ui_render_commands(the_ui());
  for (i32 i = 0; i < cmds.length; i++)
    if (cmds.items[i].id == id && cmds.items[i].command_type == type) return &cmds.items[i];
  return nullptr;
}

bool same(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

QxTitleState state(i32 focused, i32 maximised, const char* title) {
  QxTitleState s = {};
  s.chrome_kind = 1;
  s.custom_title_bar = 1;
  s.caption = 32;
  s.one_a = s.one_b = 1;
  s.maximised = maximised;
  s.focused = focused;
  s.title = title;
  return s;
}

}  // namespace

TEST(UITitle, ColoursGlyphsAndHover) {
  QxTitleState inactive = state(0, 0, "Pellimore");
  frame(1, &inactive);
  const UIRenderCommand* bar = command(ui_id("QxWindowTitleBar").id, UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(same(bar->data.rectangle.color, UIColor{44, 44, 46, 255}));
  EXPECT_EQ(bar->z_index, UI_TITLE_Z_INDEX);
  EXPECT_EQ(bar->box.height, 32.0f);
  const UIRenderCommand* text = nullptr;
  UIRenderCommandArray cmds = ui_render_commands(the_ui());
  for (i32 i = 0; i < cmds.length; i++)
    if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT) text = &cmds.items[i];
  ASSERT_TRUE(text);
  EXPECT_TRUE(same(text->data.text.color, UIColor{150, 150, 155, 255}));
  EXPECT_TRUE(command(ui_id("QxWindowMaximizeGlyph").id, UI_RENDER_COMMAND_BORDER)) << "the maximize square";
  EXPECT_FALSE(command(ui_id("QxWindowRestoreBack").id, UI_RENDER_COMMAND_BORDER));
  // The bar comes after the panel of z-index 100.
  const UIRenderCommand* panel = command(ui_id("Panel").id, UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(panel);
  EXPECT_LT(panel, bar);

  // Active and maximized, the pointer over the close button (hover reads the last layout).
  QxTitleState active = state(1, 1, "Pellimore");
  UIVec2 close = {1280 - 23, 16};
  frame(1, &active, close);
  frame(1, &active, close);
  bar = command(ui_id("QxWindowTitleBar").id, UI_RENDER_COMMAND_RECTANGLE);
  EXPECT_TRUE(same(bar->data.rectangle.color, UIColor{32, 32, 34, 255}));
  const UIRenderCommand* button = command(ui_id("QxWindowClose").id, UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(button);
  EXPECT_TRUE(same(button->data.rectangle.color, UIColor{196, 43, 28, 255}));
  for (const char* part : {"QxWindowCloseA", "QxWindowCloseB"}) {
    const UIRenderCommand* stroke = command(ui_id(part).id, UI_RENDER_COMMAND_RECTANGLE);
    ASSERT_TRUE(stroke) << part;
    EXPECT_TRUE(same(stroke->data.rectangle.color, UIColor{255, 255, 255, 255})) << part;
  }
  EXPECT_FALSE(command(ui_id("QxWindowMinimize").id, UI_RENDER_COMMAND_RECTANGLE)) << "transparent, no fill";
  EXPECT_TRUE(command(ui_id("QxWindowRestoreBack").id, UI_RENDER_COMMAND_BORDER)) << "the restore glyph";
  const UIRenderCommand* front = command(ui_id("QxWindowRestoreFront").id, UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(front);
  EXPECT_TRUE(same(front->data.rectangle.color, UIColor{32, 32, 34, 255})) << "the front square hides the back one";

  // A null title: an empty text, the bar keeps its height.
  QxTitleState untitled = state(1, 0, nullptr);
  frame(1, &untitled);
  bar = command(ui_id("QxWindowTitleBar").id, UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->box.height, 32.0f);
}

// The regions reach the window in window pixels (layout units times the UI scale), from the
// window's own table when the frame's end lays the bar out.
TEST(UITitle, RegionsInWindowPixels) {
  QxWindowTitleTable table = {};
  table.chrome_kind = 1;
  table.caption = 32;
  qx_window_set_title_table(&table);
  struct Case {
    f32 scale;
  };
  for (f32 scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    table.count = 0;
    frame(scale, nullptr);
    ASSERT_TRUE(command(ui_id("QxWindowTitleBar").id, UI_RENDER_COMMAND_RECTANGLE)) << "laid out by the frame's end";
    ASSERT_EQ(table.count, 4u);
    const f32 xs[4] = {0, 1142, 1188, 1234}, ws[4] = {1280, 46, 46, 46};
    for (u32 i = 0; i < 4; i++) {
      EXPECT_EQ(table.regions[i].kind, i + 1);
      EXPECT_FLOAT_EQ(table.regions[i].x, xs[i] * scale);
      EXPECT_FLOAT_EQ(table.regions[i].width, ws[i] * scale);
      EXPECT_FLOAT_EQ(table.regions[i].y, 0.0f);
      EXPECT_FLOAT_EQ(table.regions[i].height, 32 * scale);
    }
  }
  // The system frame (chrome kind 0): no bar.
  table.chrome_kind = 0;
  table.count = 0;
  frame(1, nullptr);
  EXPECT_FALSE(command(ui_id("QxWindowTitleBar").id, UI_RENDER_COMMAND_RECTANGLE));
  EXPECT_EQ(table.count, 0u);
  qx_window_set_title_table(nullptr);
}
