// The game's UI kit: scaling, panel docking and z-order (with the stamp renumbering at the wrap),
// the looks, keyboard activation, the theme, widgets, the panel pager, seat colours and names and
// the toast text cut.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <functional>
#include <memory>

#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_ui_kit.h"

// Each KitScene constructor writes its window size here, so the last scene built decides the size
// for the whole process.
extern QxEngine g_qx_engine;

namespace {

UITextDimensions kit_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

// Holds one UI with its access record and kit. The kit only borrows the record, which the scene
// owns on the heap. Tests set fields on access, kit or in, then call frame() with a body that
// opens elements, and read the declarations or render commands afterwards.
struct KitScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  InputSnapshot in = {};
  KitScene(f32 w = 1280, f32 h = 720, f32 scale = 1) {
    // Set before ui_create so that a data directory looked up from here on resolves under /tmp;
    // the final 1 replaces a value already in the environment.
    setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_ui_kit_xdg", 1);
    g_qx_engine.width = (u32)w, g_qx_engine.height = (u32)h;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(kit_measure, ui);
    // The same width and height also went to g_qx_engine above; a test that changes one by hand
    // leaves the other at the old size.
    access->ui_scale = scale, access->window_width = w, access->window_height = h;
    kit.access = access.get();
    kit.ui = ui;
  }
  // One frame; the keyboard layer's turn of the masks comes first, as in the game.
  void frame(std::function<void()> body) {
    // What the last body requested becomes this frame's mask, and requests then start from zero. A
    // panel therefore shows up in the mask one frame after it is drawn and drops out one frame
    // after it stops being drawn.
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    // The focus registry is rebuilt by the buttons of each frame; without the reset the ids of
    // earlier frames would pile up in it.
    access->focus_count = 0;
    access->input = in;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    body();
    ui_end_frame(ui);
    // A key set by a test lasts for one frame only and must be set again for the next press. The
    // pointer position is not cleared and carries over.
    memset(in.keys, 0, sizeof(in.keys));
  }
  // Opens and closes a root-attached element of that name; returns its adjusted declaration.
  UIElementDesc open(const char* name, f32 x = 500, f32 y = 300) {
    UIElementDesc d = {};
    d.id = ui_id(name);
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    d.floating.offset = UIVec2{x, y};
    d.child_gap = 5;
    lay_open_element();
    // tt_ui_open scales, docks and stamps the declaration in place, so d holds the adjusted values
    // from here on.
    tt_ui_open(&kit, &d);
    lay_close_element();
    return d;
  }
};

// At scale 1.5 the gap of 5 becomes 7.5, where rounding gives 8 and truncation 7, so the two
// treatments can be told apart.
TEST(TtUiKit, ScalingAndGaps) {
  KitScene s(1280, 720, 1.5f);
  UIElementDesc plain = {}, docked = {};
  s.frame([&] {
    UIElementDesc d = {};
    d.height = UISizingAxis{26, 26, LAY_SIZING_FIXED};
    d.width = UISizingAxis{0.25f, 0, LAY_SIZING_PERCENT};
    d.child_gap = 5;
    d.padding_left = 10;
    lay_open_element();
    tt_ui_open(&s.kit, &d);
    lay_close_element();
    plain = d;
    docked = s.open("HelpPanel");
  });
  EXPECT_EQ(plain.height.min, 39.0f);
  EXPECT_EQ(plain.height.max, 39.0f);
  EXPECT_EQ(plain.width.min, 0.25f) << "a PERCENT width keeps its fraction";
  EXPECT_EQ(plain.padding_left, 15.0f);
  EXPECT_EQ(plain.child_gap, 8) << "7.5 rounds away from zero";
  EXPECT_EQ(docked.child_gap, 7) << "a docked panel's gap is truncated";
  // Without the shell record: unscaled and undecorated.
  TtUiKit bare = {};
  // The scene's record still says 1.5, but bare has no pointer to it, so the height of 26 has to
  // come back as 26.
  UIElementDesc d = {};
  d.height = UISizingAxis{26, 26, LAY_SIZING_FIXED};
  s.frame([&] {
    lay_open_element();
    tt_ui_open(&bare, &d);
    lay_close_element();
  });
  EXPECT_EQ(d.height.min, 26.0f);
}

TEST(TtUiKit, DockingTable) {
  // One panel with its window, scale and open flags, then the expected docking. An x below zero is
  // counted inwards from the right edge. In the last row the offset 500, 300 and the width 0 are
  // simply what open() declared, left untouched.
  struct Row {
    const char* name;
    f32 w, h, scale;
    u32 tutorial, cloud;
    i32 attach;
    f32 x, y, width;
  };
  const Row rows[] = {
      {"ContextMenu", 1280, 720, 1, 0, 0, LAY_ATTACH_LEFT_TOP, 10, 44 + 16, 326},  // whatever it declared
      {"SettingsPanel", 1280, 720, 1, 0, 0, LAY_ATTACH_RIGHT_TOP, -10, 60, 326},
      {"InspectorPanel", 1280, 720, 1, 0, 0, LAY_ATTACH_RIGHT_TOP, -10, 60, 440},
      {"HelpPanel", 400, 720, 1, 0, 0, LAY_ATTACH_LEFT_TOP, 10, 60, 240},  // min(max(326, 240), max(176, 240))
      {"HelpPanel", 1920, 1080, 1, 1, 0, LAY_ATTACH_LEFT_TOP, 10, 128, 360},  // tutorial: 44 + 64 + 20
      {"CloudMenu", 1280, 720, 1, 0, 1, LAY_ATTACH_RIGHT_TOP, -10, 60, 326},
      {"CloudMenu", 1280, 720, 1, 0, 0, LAY_ATTACH_LEFT_TOP, 500, 300, 0},  // not marked open: no panel
  };
  for (const Row& r : rows) {
    // A new scene for each row keeps masks and stamps of one panel from influencing the next.
    KitScene s(r.w, r.h, r.scale);
    s.access->tutorial_open = r.tutorial;
    s.access->cloud_menu_open = r.cloud;
    UIElementDesc d = {};
    s.frame([&] { d = s.open(r.name); });
    EXPECT_EQ(d.floating.parent_attach_point, r.attach) << r.name;
    EXPECT_EQ(d.floating.offset.x, r.x) << r.name;
    EXPECT_EQ(d.floating.offset.y, r.y) << r.name;
    EXPECT_EQ(d.width.max, r.width) << r.name << " " << r.w;
  }
}

TEST(TtUiKit, LastOpenedPanelIsOnTopAndStampsRenumberAtTheWrap) {
  KitScene s;
  UIElementDesc help = {}, settings = {};
  s.frame([&] { help = s.open("HelpPanel"); });
  // Help was already open in the frame before, so only settings is new here and takes the top
  // place.
  s.frame([&] {
    help = s.open("HelpPanel");
    settings = s.open("SettingsPanel");
  });
  EXPECT_GT(settings.floating.z_index, help.floating.z_index);
  s.frame([&] { settings = s.open("SettingsPanel"); });  // help closed
  s.frame([&] { settings = s.open("SettingsPanel"); });
  s.frame([&] {
    settings = s.open("SettingsPanel");
    help = s.open("HelpPanel");
  });
  EXPECT_GT(help.floating.z_index, settings.floating.z_index) << "reopened: back on top";

  // Near the counter's wrap the open panels are renumbered in their order, the new one on top.
  s.kit.open_counter = TT_UI_STAMP_WRAP - 1;  // the next stamp would give z-index 10
  s.access->layer_stamp[6] = TT_UI_STAMP_WRAP - 2;   // help, older
  s.access->layer_stamp[5] = TT_UI_STAMP_WRAP - 3;   // settings, oldest
  UIElementDesc chat = {};
  s.frame([&] {
    settings = s.open("SettingsPanel");
    help = s.open("HelpPanel");
    chat = s.open("ChatPanel");
  });
  // The old order survives with small numbers: settings, the oldest at WRAP - 3, becomes 1, help
  // at WRAP - 2 becomes 2, and the newly opened chat gets 3.
  EXPECT_EQ(s.access->layer_stamp[5], 1u);
  EXPECT_EQ(s.access->layer_stamp[6], 2u);
  EXPECT_EQ(s.access->layer_stamp[7], 3u);
  // These z-indexes come from the very frame in which the renumbering happens, so the stacking has
  // to be right there and not one frame later.
  EXPECT_LT(settings.floating.z_index, help.floating.z_index);
  EXPECT_LT(help.floating.z_index, chat.floating.z_index);
}

TEST(TtUiKit, OneActivationPerKeyPressAndRegistry) {
  KitScene s;
  UIElementId a = ui_id("BtnA"), b = ui_id("BtnB");
  // Keyboard activation needs both the focused id and the activate flag. The scene never clears
  // the flag, so the zero clicks in the second frame show that the kit used it up on the first.
  s.access->focus = a.id;
  s.access->activate = 1;
  u32 clicks_a = 0, clicks_b = 0, clicks_a_again = 0;
  s.frame([&] {
    clicks_a = tt_ui_button(&s.kit, &s.in, a, "A", false);
    clicks_b = tt_ui_button(&s.kit, &s.in, b, "B", false);
  });
  EXPECT_EQ(clicks_a, 1u);
  EXPECT_EQ(clicks_b, 0u);
  // Buttons register in the order they are drawn, so index 1 is B even though it was not
  // activated.
  EXPECT_EQ(s.access->focus_count, 2u);
  EXPECT_EQ(s.access->focus_ids[1], (u64)b.id);
  s.frame([&] { clicks_a_again = tt_ui_button(&s.kit, &s.in, a, "A", false); });
  EXPECT_EQ(clicks_a_again, 0u) << "one key press activates once";
}

// The element's background, or its border (the first border command after the background).
UIColor command_color(UISystem* ui, u32 id, i32 type) {
  UIRenderCommandArray cmds = ui_render_commands(ui);
  for (i32 i = 0; i < cmds.length; i++) {
    if (cmds.items[i].id != id || cmds.items[i].command_type != UI_RENDER_COMMAND_RECTANGLE) continue;
    if (type == UI_RENDER_COMMAND_RECTANGLE) return cmds.items[i].data.rectangle.color;
    // The border is found by position and not by id, so ask for it only on elements that draw one;
    // otherwise a later element's border would be returned.
    for (i32 j = i + 1; j < cmds.length; j++)
      if (cmds.items[j].command_type == UI_RENDER_COMMAND_BORDER) return cmds.items[j].data.border.color;
  }
  // No real colour has negative channels, so an element that was not drawn fails the comparison
  // with any expected colour.
  return UIColor{-1, -1, -1, -1};
}

bool same(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

TEST(TtUiKit, ButtonLooksAndFocusRing) {
  KitScene s;
  TtUiTheme t;
  tt_ui_theme_make(&t, 0);
  UIElementId id = ui_id("BtnLook");
  auto button = [&](bool active) {
    s.frame([&] {
      UIElementDesc col = {};
      // The padding puts the button's corner at 20, 20, so a pointer at 25, 25 is over it and one
      // at 900, 900 is outside the window.
      col.padding_left = col.padding_top = 20;
      lay_open_element();
      ui_configure(&col);
      tt_ui_button(&s.kit, &s.in, id, "Look", active);
      lay_close_element();
    });
  };
  s.in.pointer_x = s.in.pointer_y = 900;
  button(false);
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_RECTANGLE), t.colors[9]));
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_BORDER), t.colors[11]));
  s.in.pointer_x = s.in.pointer_y = 25;
  button(true);
  button(true);
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_RECTANGLE), t.colors[13]));
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_BORDER), (UIColor{153, 207, 218, 255})));
  // The pressed look follows the access record, not the input snapshot. frame() leaves this flag
  // alone, so it has to be put back by hand below.
  s.access->mouse_left_down = 1;
  button(true);
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_RECTANGLE), (UIColor{42, 85, 89, 255})));
  s.access->mouse_left_down = 0;
  // The pointer is still over the button, so this also shows that the focus ring wins over the
  // hover border.
  s.access->focus = id.id;
  button(false);
  EXPECT_TRUE(same(command_color(s.ui, id.id, UI_RENDER_COMMAND_BORDER), (UIColor{255, 212, 105, 255})));
  // A selected menu row shows the remapped green.
  UIElementId row = ui_id("RowSel");
  s.frame([&] { tt_ui_menu_row(&s.kit, &s.in, row, "Row", "", true); });
  EXPECT_TRUE(same(command_color(s.ui, row.id, UI_RENDER_COMMAND_RECTANGLE), (UIColor{35, 99, 73, 255})));
}

TEST(TtUiKit, PagerScrollsTheTopPanel) {
  for (f32 scale : {1.5f, 1.25f}) {
    // Visible height 400: H - top (82) - E (119) at scale 1.5.
    KitScene s(1280, 601, scale);
    f32 inner = 0;
    auto panel = [&] {
      UIElementDesc d = {};
      d.id = ui_id("HelpPanel");
      d.floating.attach_to = LAY_ATTACH_TO_ROOT;
      d.layout_direction = LAY_TOP_TO_BOTTOM;
      lay_open_element();
      tt_ui_open(&s.kit, &d);
      UIElementDesc c = {};
      c.height = UISizingAxis{inner, inner, LAY_SIZING_FIXED};
      c.width = UISizingAxis{10, 10, LAY_SIZING_FIXED};
      lay_open_element();
      ui_configure(&c);
      lay_close_element();
      lay_close_element();
      // Layer 6 is the help panel; the pager is told which panel is on top and runs after that
      // panel has been closed.
      s.access->top_layer = 6;
      tt_ui_panel_pager(&s.kit, &s.in);
    };
    // This first height is a probe: whatever content_height reports beyond 600 is the panel's own
    // share. If it read 630, the child would become 600 + 370 = 970 and the content 970 + 30 =
    // 1000.
    inner = 600;
    s.frame(panel);
    s.frame(panel);
    // The lay_ queries read the current context, so this scene's layout must be selected before
    // the panel is looked up.
    lay_set_current_context(s.ui->layout);
    UIScrollContainerQuery q = lay_get_scroll_container_data(ui_id("HelpPanel"));
    ASSERT_TRUE(q.found);
    // Make the content exactly 1000 px tall.
    inner = 600 + (1000 - q.content_height);  // the child is not scaled
    s.frame(panel);
    s.frame(panel);
    q = lay_get_scroll_container_data(ui_id("HelpPanel"));
    if (scale < 1.5f) {
      s.in.keys[QX_KEY_PAGE_DOWN] = KeyState{1, 1, 0};
      s.frame(panel);
      EXPECT_FALSE(lay_get_element_data(ui_id("PanelPager")).found) << "never at 1.25";
      // q was fetched before the key press, but scroll_position is a pointer, so this reads the
      // position after that frame.
      EXPECT_EQ(q.scroll_position->y, 0.0f);
      continue;
    }
    ASSERT_NEAR(q.content_height, 1000, 0.01);
    ASSERT_NEAR(q.container_height, 400, 0.01);
    // The offset goes negative as the content moves up. One page is 340 of the visible 400, so 60
    // px stay in view; the second page would reach -680 but stops at 400 - 1000 = -600, and the
    // third changes nothing.
    const f32 want[] = {-340, -600, -600};
    for (f32 w : want) {
      s.in.keys[QX_KEY_PAGE_DOWN] = KeyState{1, 1, 0};
      s.frame(panel);
      EXPECT_NEAR(lay_get_scroll_container_data(ui_id("HelpPanel")).scroll_position->y, w, 0.01);
    }
  }
}

TEST(TtUiKit, TaskProgressToast) {
  KitScene s(1280, 720, 1.5f);
  s.frame([&] { tt_task_progress_toast(&s.kit, "Saving table\xe2\x80\xa6"); });
  s.frame([&] { tt_task_progress_toast(&s.kit, "Saving table\xe2\x80\xa6"); });
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  // The checks inside the loop would pass on an empty command list, so the flags prove that both a
  // box and a text were drawn.
  bool box = false, text = false;
  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.id == ui_id("TaskProgress").id && c.command_type == UI_RENDER_COMMAND_RECTANGLE) {
      box = true;
      EXPECT_EQ(c.box.x, 10.0f);
      EXPECT_EQ(c.box.y, 8.0f);
      EXPECT_TRUE(same(c.data.rectangle.color, (UIColor{24, 31, 40, 255})));
    }
    if (c.command_type == UI_RENDER_COMMAND_TEXT) {
      text = true;
      EXPECT_EQ(c.data.text.font_size, 18.0f) << "12 x 1.5";
    }
  }
  EXPECT_TRUE(box);
  EXPECT_TRUE(text);
  // A null text must leave the whole frame without commands, including any remains of the toast
  // drawn before.
  s.frame([&] { tt_task_progress_toast(&s.kit, nullptr); });
  EXPECT_EQ(ui_render_commands(s.ui).length, 0);
}

TEST(TtUiKit, ThemeSeatsNamesAndToastCut) {
  TtUiTheme t;
  tt_ui_theme_make(&t, 1);
  EXPECT_TRUE(same(t.colors[12], (UIColor{32, 116, 214, 244})));
  EXPECT_EQ(t.radius_small, 8.0f);
  EcsWorld* world = ecs_world_create();
  u32 si = ecs_resource_add(world, sizeof(TtSettings), alignof(TtSettings), "TtSettings");
  TtSettings* settings = (TtSettings*)ecs_resource_get(world, si);
  tt_ui_theme(&t, world);
  EXPECT_EQ(t.radius_small, 7.0f) << "Realistic by default";
  // The colour-blind entries are the Okabe-Ito colours' RGB / 255, rounded to two decimals.
  const u8 okabe_ito[4][3] = {{230, 159, 0}, {86, 180, 233}, {0, 158, 115}, {204, 121, 167}};
  settings->colorblind = 1;
  // Seats 4 to 7 are asked for and must give the colours of 0 to 3, so the index wraps at four.
  // For seat 4 the red is 230 / 255 = 0.902, kept as 0.90.
  for (u32 seat = 0; seat < 4; seat++) {
    f32 c[3];
    tt_seat_color(c, world, seat + 4);
    for (u32 k = 0; k < 3; k++) EXPECT_NEAR(c[k], roundf(okabe_ito[seat][k] / 255.0f * 100) / 100, 1e-6) << seat;
  }
  settings->colorblind = 0;
  f32 rgba[4];
  tt_seat_color_rgba(rgba, world, 2);
  EXPECT_EQ(rgba[2], 0.98f);
  EXPECT_EQ(rgba[3], 0.96f);
  tt_seat_color_rgba(rgba, world, 9);
  EXPECT_EQ(rgba[0], 0.12f);

  // Copies by length, so the returned name need not end in a zero byte.
  auto name = [&](u32 seat) {
    String n = tt_seat_player_name(world, seat);
    return std::string(n.value, n.len);
  };
  EXPECT_EQ(name(5), "Spectator");
  EXPECT_EQ(name(0), "South");
  u32 ni = ecs_resource_add(world, sizeof(TtPlayerNames), 4, "TtPlayerNames");
  TtPlayerNames* names = (TtPlayerNames*)ecs_resource_get(world, ni);
  // Seat 0 is followed through its fallbacks: a stored "Guest" reads as the seat's name while no
  // local name exists, as "Guest" once there is one, and an emptied entry gives the local name
  // itself.
  names->seat_names[0] = tt_player_name_sanitize("Guest", 5);
  names->seat_names[2] = tt_player_name_sanitize("Ada", 3);
  EXPECT_EQ(name(0), "South") << "Guest, no local name, flag clear";
  EXPECT_EQ(name(2), "Ada");
  settings->display_name = tt_player_name_sanitize("Zo\xc3\xab", 4);
  EXPECT_EQ(name(0), "Guest");
  names->seat_names[0].length = 0;
  EXPECT_EQ(name(0), "Zo\xc3\xab");
  settings->hotseat_names[1] = tt_player_name_sanitize("Bo", 2);
  EXPECT_EQ(name(1), "Bo");
  // settings and names point into the world and must not be used after this.
  ecs_world_destroy(world);

  // Cut at the last whole code point within 63 bytes.
  String64Bytes out;
  std::string text = std::string(62, 'a') + "\xc3\xa9" + "z";
  // The two-byte letter would fill bytes 63 and 64, so cutting at 63 would split it; the cut falls
  // back to the 62 bytes before it.
  EXPECT_EQ(tt_ui_string64_cut(&out, text.c_str()), 62u);
  EXPECT_EQ(std::string(out.value), std::string(62, 'a'));
  // Text that fits is kept whole: five plain bytes plus a three-byte sign make 8, with the percent
  // sign taken literally.
  EXPECT_EQ(tt_ui_string64_cut(&out, "100% \xe2\x9c\x93"), 8u);
}

}  // namespace
