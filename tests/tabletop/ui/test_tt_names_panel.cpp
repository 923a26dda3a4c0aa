// The player name panel: the first-run test, saving (empty, refused, sanitised), the seat cycle
// offline, the display name only online, and Escape on the first run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_settings.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_names_panel.h"

// Process-wide engine state: each NamesScene overwrites its width and height with the same 1280 x
// 720 it gives to the access struct, so scenes agree on the window size.
extern QxEngine g_qx_engine;

namespace {

// Fixed metrics in place of a real font: a text of length 10 is 70 wide and 16 high, so layout
// does not depend on font files.
UITextDimensions names_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct NamesScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  TtSettings* settings;
  TtPlayerNames* names;
  Arena* arena = ARENA_CREATE(MB(64), 0);
  Allocator alloc;
  TtNamesPanel panel;
  TtNamesPanelRun run = {};
  InputSnapshot in = {};
  NamesScene() {
    // Set before the settings are created, so a later lookup of the XDG data directory lands in
    // /tmp and not in the user's home.
    setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_names_xdg", 1);
    g_qx_engine.width = 1280, g_qx_engine.height = 720;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(names_measure, ui);
    world = ecs_world_create();
    settings = tt_settings(world);
    u32 ni = ecs_resource_add(world, sizeof(TtPlayerNames), 4, "TtPlayerNames");
    names = (TtPlayerNames*)ecs_resource_get(world, ni);
    names->settings_ready = 1;
    // toast() uses the result of tt_table_hud_find without a null check, so the HUD state has to
    // exist before any test asks for it.
    tt_table_hud(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 720;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    arena_allocator(&alloc, arena);
    tt_names_panel_init(&panel, &alloc);
    // This call takes no scene, so the text input it ends is shared state; a field left active by
    // an earlier scene must not carry over.
    qx_text_input_end();
  }
  ~NamesScene() {
    ecs_world_destroy(world);
    arena_destroy(arena);
  }
  // Layers requested in one frame become the mask of the next, which is why tests often run two
  // frames before typing. Keys and characters are cleared at the end, so a press lasts one frame,
  // while the pointer stays where it was.
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    access->input = in;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    tt_names_panel(&kit, &panel, &run, &in, 1.0f / 60.0f);
    ui_end_frame(ui);
    memset(in.keys, 0, sizeof(in.keys));
    in.char_count = 0;
  }
  // Queues one character per byte for the next frame(), so it suits ASCII only; other characters
  // go into in.chars as code points.
  void type(const char* text) {
    for (const char* c = text; *c; c++) in.chars[in.char_count++] = (u8)*c;
  }
  void enter() { in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0}; }
  // Presses the middle of a row drawn in the last frame.
  void click(const char* id) {
    lay_set_current_context(ui->layout);
    UIElementData e = lay_get_element_data(ui_id(id));
    ASSERT_TRUE(e.found) << id;
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();  // hover
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    // The press is only queued here: the caller must run frame() before checking its effect.
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  }
  std::string toast() {
    TableHudState* hud = tt_table_hud_find(world);
    return std::string(hud->toast.value, hud->toast.len);
  }
  static std::string text(const TtPlayerName& n) { return std::string(n.text, n.length); }
};

TEST(TtNamesPanel, FirstRunOpensAndSavesTheTypedName) {
  struct Row {
    u32 dedicated, commands, names;
    u32 want_open;
  };
  // The third flag wins over the second: commands alone keep the panel closed, but commands with
  // names_flag open it.
  const Row rows[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 1}};
  for (const Row& r : rows) {
    NamesScene s;
    s.run.dedicated = r.dedicated, s.run.commands_run = r.commands, s.run.names_flag = r.names;
    s.frame();
    EXPECT_EQ(s.access->names_open, r.want_open) << r.dedicated << r.commands << r.names;
  }
  NamesScene s;
  s.frame();
  s.frame();
  s.type("Zo");
  // One code point, 0xEB, goes in; the field holds it as the two UTF-8 bytes C3 AB, so "Zo" plus
  // this is four bytes long.
  s.in.chars[s.in.char_count++] = 0xEB;  // ë
  s.frame();
  EXPECT_EQ(std::string(s.panel.field.text, (size_t)s.panel.field.length), "Zo\xc3\xab") << "the field took the keyboard";
  s.enter();
  s.frame();
  EXPECT_EQ(NamesScene::text(s.settings->display_name), "Zo\xc3\xab");
  EXPECT_EQ(s.settings->name_confirmed, 1u);
  EXPECT_EQ(s.settings->save_requested, 1u);
  EXPECT_EQ(s.access->names_open, 0u);
  EXPECT_EQ(s.toast(), "Player name saved");
}

TEST(TtNamesPanel, EmptyNameIsSavedSpacesAreRefused) {
  NamesScene s;
  s.frame();
  s.frame();
  s.type("   ");
  s.frame();
  s.enter();
  s.frame();
  EXPECT_EQ(s.toast(), "Choose a name made of letters, numbers or symbols");
  EXPECT_EQ(s.access->names_open, 1u);
  EXPECT_EQ(s.settings->name_confirmed, 0u);
  EXPECT_EQ(s.panel.field.length, 3) << "the text stays";
  // Unlike three spaces, a truly empty field is accepted: it stores a name of length 0 and still
  // counts as confirmed.
  ui_text_field_set_text(&s.panel.field, "", 0);
  s.frame();
  s.click("SaveDisplayName");
  s.frame();
  EXPECT_EQ(s.settings->display_name.length, 0u);
  EXPECT_EQ(s.settings->name_confirmed, 1u);
  EXPECT_EQ(s.toast(), "Player name saved");
}

TEST(TtNamesPanel, SeatCycleOfflineDisplayNameOnlyOnline) {
  NamesScene s;
  s.settings->name_confirmed = 1;
  // Index 1 is reached as target 2, since target 0 is the display name and the seats follow from
  // 1.
  s.settings->hotseat_names[1] = tt_player_name_sanitize("Wes", 3);
  s.access->names_open = 1;
  s.frame();
  s.frame();
  // Starting at target 0, five clicks pass the four seats and wrap round to 0.
  const u32 want[] = {1, 2, 3, 4, 0};
  for (u32 w : want) {
    s.click("NameTarget");
    s.frame();
    s.frame();
    EXPECT_EQ(s.panel.target, w);
    if (w == 2) {
      EXPECT_EQ(std::string(s.panel.field.text, (size_t)s.panel.field.length), "Wes") << "loads the seat's name";
    }
  }
  s.run.online = 1;
  // A seat target left over from offline play must fall back to the display name within the next
  // frame.
  s.panel.target = 3;
  s.frame();
  EXPECT_EQ(s.panel.target, 0u);
  lay_set_current_context(s.ui->layout);
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  bool row = false;
  for (i32 i = 0; i < cmds.length; i++) row |= cmds.items[i].id == ui_id("NameTarget").id;
  EXPECT_FALSE(row) << "no target row online";
}

TEST(TtNamesPanel, EscapeOnTheFirstRunConfirms) {
  NamesScene s;
  s.frame();
  ASSERT_EQ(s.access->names_open, 1u);
  // The panel is closed from outside, without Enter or the save button; the next frame must still
  // confirm the name and request a save, or the first-run question would return.
  tt_ui_close_panels(s.access.get(), 23);  // the keyboard layer's Escape
  s.frame();
  EXPECT_EQ(s.settings->name_confirmed, 1u);
  EXPECT_EQ(s.settings->save_requested, 1u);
  NamesScene again;
  again.settings->name_confirmed = 1;
  again.frame();
  EXPECT_EQ(again.access->names_open, 0u) << "a confirmed name never asks again";
}

}  // namespace
