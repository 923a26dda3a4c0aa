// The command palette: filtering ("RO" gives three rows in order), the highlight's clamping, Enter
// only without a focused button, running a command (Roll dice raises its intent and closes the
// palette), the controls page, and a client's shorter list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_keys.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_command_palette.h"

extern QxEngine g_qx_engine;

namespace {

UITextDimensions palette_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct PaletteScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  Arena* arena = ARENA_CREATE(MB(64), 0);
  Allocator alloc;
  TtPalette palette;
  TtPaletteRun run = {};
  InputSnapshot in = {};
  i32 ran = -1;
  PaletteScene() {
    setenv("XDG_DATA_HOME", "/tmp/qx_test_tt_palette_xdg", 1);
    g_qx_engine.width = 1280, g_qx_engine.height = 720;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(palette_measure, ui);
    world = ecs_world_create();
    tt_table_hud(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 720;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    arena_allocator(&alloc, arena);
    tt_command_palette_init(&palette, &alloc);
    run.roll_key = "R";
    qx_text_input_end();
    tt_command_palette_open(access.get(), &palette);
  }
  ~PaletteScene() {
    ecs_world_destroy(world);
    arena_destroy(arena);
  }
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    ran = tt_command_palette(&kit, &palette, &run, &in, 1.0f / 60.0f);
    ui_end_frame(ui);
    memset(in.keys, 0, sizeof(in.keys));
    in.char_count = 0;
  }
  void type(const char* text) {
    for (const char* c = text; *c && in.char_count < sizeof(in.chars) / sizeof(in.chars[0]); c++) in.chars[in.char_count++] = (u8)*c;
  }
  // The command rows drawn in the last frame, in order, and the highlighted one.
  std::vector<u32> rows(i32* highlighted = nullptr) {
    std::vector<u32> out;
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      for (u32 c = 0; c < TT_PALETTE_COMMANDS; c++)
        if (cmds.items[i].id == ui_idi("Command", c).id && cmds.items[i].command_type == UI_RENDER_COMMAND_RECTANGLE) {
          if (highlighted && cmds.items[i].data.rectangle.color.g == 99) *highlighted = (i32)out.size();
          out.push_back(c);
        }
    return out;
  }
};

TEST(TtCommandPalette, FilterHighlightAndRun) {
  EXPECT_TRUE(tt_command_matches("Roll dice", "RO", 2));
  EXPECT_FALSE(tt_command_matches("Roll dice", "rX", 2));
  PaletteScene s;
  s.frame();
  s.type("RO");
  s.frame();
  s.frame();
  i32 highlighted = -1;
  EXPECT_EQ(s.rows(&highlighted), (std::vector<u32>{2, 4, 7}));
  EXPECT_EQ(highlighted, 0);
  // Down three times: clamped to the last row after the draw; Up at the first row stays.
  for (int i = 0; i < 3; i++) {
    s.in.keys[QX_KEY_DOWN] = KeyState{1, 1, 0};
    s.frame();
  }
  EXPECT_EQ(s.palette.selection, 2u);
  // A focused button takes Enter: no row runs.
  s.access->focus = 12345;
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(s.ran, -1);
  s.access->focus = 0;
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(s.ran, 7);
  EXPECT_EQ(tt_table_intent(s.world)->roll_all_dice, 1u);
  EXPECT_EQ(s.access->palette_open, 0u);
  EXPECT_EQ(s.palette.search.length, 0);

  // Down twice and Return all within one slow frame still run the third row.
  PaletteScene f;
  f.frame();
  f.type("ro");
  f.frame();
  f.in.keys[QX_KEY_DOWN] = KeyState{1, 2, 1};
  f.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 1};
  f.frame();
  EXPECT_EQ(f.ran, 7);
}

TEST(TtCommandPalette, NoMatchUpClampControlsPageAndClients) {
  PaletteScene s;
  s.frame();
  s.in.keys[QX_KEY_UP] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(s.palette.selection, 0u);
  s.palette.selection = 2;
  s.type("a query longer than every label");
  s.frame();
  EXPECT_TRUE(s.rows().empty());
  EXPECT_EQ(s.palette.selection, 0u) << "no match resets the selection";
  // Keyboard controls: the page replaces the list and the palette stays open.
  ui_text_field_set_text(&s.palette.search, "keyb", 4);
  s.frame();
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(s.ran, 2);
  EXPECT_EQ(s.access->palette_open, 1u);
  EXPECT_EQ(s.palette.keys_page, 1u);

  PaletteScene c;
  c.run.client = 1;
  c.type("save");
  c.frame();
  c.frame();
  EXPECT_TRUE(c.rows().empty()) << "a client sees no save";
  ui_text_field_set_text(&c.palette.search, "", 0);
  c.frame();
  EXPECT_EQ(c.rows(), (std::vector<u32>{1, 2, 3, 4, 7, 8, 9, 10, 11}));
}

TEST(TtCommandPalette, ControlsPageRebindsALetterAndAppliesPresets) {
  PaletteScene s;
  s.palette.keys_page = 1;
  s.frame();
  s.frame();
  TtSettings* settings = tt_settings(s.world);
  u32 letter = 0;
  ASSERT_TRUE(tt_key_action_label(0, &letter));
  lay_set_current_context(s.ui->layout);
  UIElementData row = lay_get_element_data(ui_idi("Bind", letter));
  ASSERT_TRUE(row.found);
  s.in.pointer_x = row.box.x + 5, s.in.pointer_y = row.box.y + 5;
  s.frame();
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(s.access->binding_letter, letter + 1) << "the row starts the capture";
  s.frame();
  bool press_hint = false;
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  for (i32 i = 0; i < cmds.length; i++)
    if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT &&
        std::string(cmds.items[i].data.text.chars, (size_t)cmds.items[i].data.text.length) == "Press A-Z")
      press_hint = true;
  EXPECT_TRUE(press_hint);
  s.access->binding_letter = 0;
  lay_set_current_context(s.ui->layout);
  UIElementData tts = lay_get_element_data(ui_id("PresetTTS"));
  ASSERT_TRUE(tts.found);
  s.in.pointer_x = tts.box.x + 5, s.in.pointer_y = tts.box.y + 5;
  s.frame();
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(settings->key_bindings[12], 25u);
  EXPECT_EQ(settings->key_bindings[25], 12u);
  lay_set_current_context(s.ui->layout);
  UIElementData def = lay_get_element_data(ui_id("PresetDefault"));
  s.in.pointer_x = def.box.x + 5, s.in.pointer_y = def.box.y + 5;
  s.frame();
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_EQ(settings->key_bindings[12], 12u);
  EXPECT_EQ(settings->save_requested, 1u);
}

}  // namespace

// In a 640 x 400 window at UI scale 1 and 1.5 the palette is narrower than its rows' words: the
// search field and every row, on both pages, keep to the panel's width instead of running off its
// right edge where the panel's clip would cut them.
TEST(TtCommandPalette, RowsKeepInsideANarrowPanel) {
  for (f32 scale : {1.0f, 1.5f}) {
    for (u32 page : {0u, 1u}) {
      PaletteScene s;
      // Text as wide as its size makes it (about a bold sans serif's average advance).
      Lay_SetMeasureTextFunction(
          [](UITextSlice text, UITextConfig* c, void*) {
            const f32 size = c && c->font_size > 0 ? c->font_size : 12.0f;
            return UITextDimensions{text.length * 0.6f * size, size * 1.3f, size};
          },
          s.ui);
      g_qx_engine.width = 640, g_qx_engine.height = 400;
      s.access->ui_scale = scale, s.access->window_width = 640, s.access->window_height = 400;
      s.palette.keys_page = page;
      s.frame();
      s.frame();
      lay_set_current_context(s.ui->layout);
      UIElementData panel = lay_get_element_data(ui_id("CommandPanel"));
      ASSERT_TRUE(panel.found);
      EXPECT_LT(panel.box.width, 400.0f);
      const f32 right = panel.box.x + panel.box.width;
      std::vector<UIElementId> ids;
      if (page) ids = {ui_id("PresetTTS"), ui_id("PresetDefault"), ui_idi("Bind", 0)};
      else ids = {ui_id("CommandSearch"), ui_idi("Command", 0), ui_id("CloseCommand")};
      for (UIElementId id : ids) {
        UIElementData e = lay_get_element_data(id);
        ASSERT_TRUE(e.found) << "page " << page;
        EXPECT_LE(e.box.x + e.box.width, right - 1) << "page " << page << " scale " << scale;
      }
    }
  }
}
