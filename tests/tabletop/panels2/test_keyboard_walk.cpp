// The keyboard walk through the panels: Tab visits every button of the settings, table settings,
// tutorial card, rules and cloud panels in the order the panel declares them (wrapping), Shift+Tab
// walks back, the focused button wears the focus ring, and Return presses the focused button once
// (the press is taken by that button alone, in the frame after the key).
#include <algorithm>
#include <memory>
#include <string>

#include "tabletop/tt_asset_library.h"
#include "tabletop/tt_keys.h"
#include "tabletop/tt_terrain.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"
#include "tabletop/ui/tt_cloud_menu.h"
#include "tabletop/ui/tt_library_panel.h"
#include "tabletop/ui/tt_rules_panel.h"
#include "tabletop/ui/tt_settings_panel.h"
#include "tabletop/ui/tt_table_settings_panel.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_tutorial.h"
#include "tabletop/ui/tt_welcome_panel.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct WalkScene : HudScene {
  TtHotkeyFrame hk = {};
  WalkScene(u32 width = 1280, u32 height = 1600) : HudScene(width, height) {
    tt_settings_defaults(tt_settings(w));
    hk.width = width, hk.height = height;
  }
  // One game frame: the keyboard layer with the key pressed, then the UI pass on its input.
  void key_frame(u32 key = 0, bool shift = false) {
    InputSnapshot raw = {};
    raw.pointer_x = 2, raw.pointer_y = (f32)hk.height - 2;
    if (key) raw.keys[key] = KeyState{1, 1, 0};
    if (shift) raw.keys[QX_KEY_LEFT_SHIFT] = KeyState{1, 0, 0};
    tt_hotkeys_run(w, access.get(), &raw, &hk);
    in = access->input;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    if (draw) draw();
    ui_end_frame(ui);
  }
  // The focusable elements the last UI pass registered on the top layer, in declaration order.
  std::vector<u64> ring() {
    std::vector<u64> out;
    for (u32 i = 0; i < access->focus_count; i++)
      if (access->focus_layers[i] == access->top_layer || access->top_layer == 0) out.push_back(access->focus_ids[i]);
    return out;
  }
  bool ringed(u64 id) {
    const UIRenderCommand* c = command(UIElementId{(u32)id}, UI_RENDER_COMMAND_BORDER);
    return c && c->data.border.color.r == 255 && c->data.border.color.g == 212 && c->data.border.color.b == 105;
  }
  // Walks the ring both ways; returns the ring's ids.
  std::vector<u64> walk(const char* panel) {
    key_frame();
    key_frame();
    std::vector<u64> ids = ring();
    EXPECT_GE(ids.size(), 2u) << panel;
    for (size_t k = 0; k < ids.size() + 1; k++) {
      key_frame(QX_KEY_TAB);
      EXPECT_EQ(access->focus, ids[k % ids.size()]) << panel << " Tab " << k;
      EXPECT_TRUE(ringed(access->focus)) << panel << " ring " << k;
    }
    for (size_t k = 0; k < ids.size(); k++) {
      key_frame(QX_KEY_TAB, true);
      EXPECT_EQ(access->focus, ids[ids.size() - 1 - k]) << panel << " Shift+Tab " << k;
    }
    return ids;
  }
  // Return on the focused element: the press is taken in the UI pass that follows.
  void press_return() {
    key_frame(QX_KEY_ENTER);
    EXPECT_EQ(access->activate, 0u) << "the focused button took the press";
  }
};

u64 id_of(UIElementId id) { return id.id; }
u64 id_of(const char* name) { return ui_id(name).id; }

}  // namespace

TEST(PanelsKeyboard, SettingsPanel) {
  WalkScene s;
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtSettingsPanel panel;
  tt_settings_panel_init(&panel, &alloc);
  TtSettingsRun run = {&s.meshes, &s.pieces, nullptr, 1.0f / 60.0f};
  tt_settings(s.w)->panel_open = 1;
  s.draw = [&] { tt_settings_panel(&s.kit, &panel, &run, &s.in); };
  std::vector<u64> ids = s.walk("settings");
  // Declaration order: the close button first, then the rows top to bottom.
  ASSERT_GE(ids.size(), 10u);
  EXPECT_EQ(ids[0], id_of("BtnSettingsClose"));
  EXPECT_EQ(ids[1], id_of("BtnSetUiScale"));
  EXPECT_EQ(ids[2], id_of("BtnSetGfx"));
  // Return on "Graphics" cycles it once.
  while (s.access->focus != id_of("BtnSetGfx")) s.key_frame(QX_KEY_TAB);
  u32 gfx = tt_settings(s.w)->gfx_quality;
  s.press_return();
  EXPECT_EQ(tt_settings(s.w)->gfx_quality, (gfx + 1) % 3);
  s.key_frame();
  EXPECT_EQ(tt_settings(s.w)->gfx_quality, (gfx + 1) % 3) << "once";
}

TEST(PanelsKeyboard, TableSettingsTutorialRulesAndCloud) {
  // Table settings: every option button in order, then the board mat rows.
  {
    WalkScene s;
    tt_table_hud(s.w)->table_settings_open = 1;
    TtBoardMatRun mats = {&s.meshes, nullptr, nullptr};
    s.draw = [&] { tt_table_settings_panel(&s.kit, &mats, &s.in); };
    std::vector<u64> ids = s.walk("table settings");
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids[0], id_of("TsStyleReal"));
    EXPECT_EQ(ids[1], id_of("TsStyleMod"));
    EXPECT_EQ(ids[2], id_of(ui_idi("TableType", 0)));
    EXPECT_EQ(ids.back(), id_of("MatCustom"));
    while (s.access->focus != id_of("MatVorel")) s.key_frame(QX_KEY_TAB);
    s.press_return();
    EXPECT_EQ(s.meshes.mat_list_open, 1u);
  }
  // The tutorial card: Next, Rules (with a classic game), Skip.
  {
    WalkScene s;
    tt_table_turns(s.w)->classic = 1;
    tt_tutorial_step_update(s.w, nullptr);
    tt_tutorial_start(s.w, 1);
    s.access->tutorial_open = 1;
    s.draw = [&] { tt_tutorial_card(&s.kit, &s.in); };
    std::vector<u64> ids = s.walk("tutorial card");
    EXPECT_EQ(ids, (std::vector<u64>{id_of("BtnTutNext"), id_of("BtnGuideRules"), id_of("BtnTutSkip")}));
    while (s.access->focus != id_of("BtnTutNext")) s.key_frame(QX_KEY_TAB);
    s.press_return();
    EXPECT_EQ(tt_ux_state(s.w)->tutorial_step, 1u) << "one step on";
  }
  // The rules: Next and Close on page 1; Back, Next and Close on page 2.
  {
    WalkScene s;
    tt_table_turns(s.w)->classic = 1;
    tt_ux_state(s.w)->rules_open = 1;
    s.draw = [&] { tt_rules_panel(&s.kit, &s.in); };
    std::vector<u64> ids = s.walk("rules");
    EXPECT_EQ(ids, (std::vector<u64>{id_of("RulesNext"), id_of("RulesClose")}));
    while (s.access->focus != id_of("RulesNext")) s.key_frame(QX_KEY_TAB);
    s.press_return();
    EXPECT_EQ(tt_ux_state(s.w)->rules_page, 1u);
    s.key_frame();
    EXPECT_EQ(s.ring(), (std::vector<u64>{id_of("RulesBack"), id_of("RulesNext"), id_of("RulesClose")}));
  }
  // The cloud menu, open and signed out: the account button, sign-in, the fields, sort, library.
  {
    WalkScene s;
    Arena* arena = arena_create(MB(4), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, arena);
    TtCloudState* c = (TtCloudState*)arena_alloc(arena, sizeof(TtCloudState), 16, 1);
    c->scratch = arena_create(MB(1), KB(64));
    c->identity_ready = 1, c->menu_open = 1;
    TtCloudMenu menu = {};
    tt_cloud_menu_init(&menu, &alloc);
    TtCloudMenuRun run = {c, 1.0f / 60.0f};
    s.draw = [&] { tt_cloud_menu(&s.kit, &menu, &run, &s.in); };
    std::vector<u64> ids = s.walk("cloud");
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], id_of("CloudAccount"));
    EXPECT_EQ(ids[1], id_of("CloudLogin"));
    EXPECT_EQ(ids.back(), id_of("CloudGames"));
    while (s.access->focus != id_of("CloudSort")) s.key_frame(QX_KEY_TAB);
    u32 sort = c->sort_top;
    s.press_return();
    EXPECT_NE(c->sort_top, sort);
    arena_destroy(c->scratch);
    arena_destroy(arena);
  }
}

TEST(PanelsKeyboard, EscapeClosesTheTopPanelAndGivesTheFocusBack) {
  WalkScene s;
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtSettingsPanel panel;
  tt_settings_panel_init(&panel, &alloc);
  TtSettingsRun run = {&s.meshes, &s.pieces, nullptr, 1.0f / 60.0f};
  tt_settings(s.w)->panel_open = 1;
  tt_table_turns(s.w)->classic = 1;
  s.draw = [&] {
    tt_settings_panel(&s.kit, &panel, &run, &s.in);
    tt_rules_panel(&s.kit, &s.in);
  };
  s.key_frame();
  s.key_frame();
  while (s.access->focus != id_of("BtnSetGfx")) s.key_frame(QX_KEY_TAB);
  // The rules open on top; Tab stays within them.
  tt_ux_state(s.w)->rules_open = 1;
  s.key_frame();
  s.key_frame(QX_KEY_TAB);
  EXPECT_EQ(s.access->focus, id_of("RulesNext"));
  s.key_frame(QX_KEY_TAB);
  EXPECT_EQ(s.access->focus, id_of("RulesClose"));
  // Escape closes the rules only, and the settings' button has the focus again.
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(tt_ux_state(s.w)->rules_open, 0u);
  EXPECT_EQ(tt_settings(s.w)->panel_open, 1u);
  EXPECT_EQ(s.access->focus, id_of("BtnSetGfx"));
  s.key_frame();
  EXPECT_TRUE(s.ringed(id_of("BtnSetGfx")));
  // Escape again closes the settings.
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(tt_settings(s.w)->panel_open, 0u);
}

TEST(PanelsKeyboard, NameFieldTakesTypedUtf8) {
  WalkScene s;
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtSettingsPanel panel;
  tt_settings_panel_init(&panel, &alloc);
  TtSettingsRun run = {&s.meshes, &s.pieces, nullptr, 1.0f / 60.0f};
  tt_settings(s.w)->panel_open = 1;
  s.draw = [&] { tt_settings_panel(&s.kit, &panel, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  // The field takes the keyboard on a click; the typed code points arrive as the frame's characters.
  UIElementData field = s.element(ui_id("SetDisplayNameField"));
  ASSERT_TRUE(field.found);
  InputSnapshot raw = {};
  raw.pointer_x = field.box.x + 4, raw.pointer_y = field.box.y + field.box.height / 2;
  for (KeyState k : {KeyState{0, 0, 0}, KeyState{1, 1, 0}, KeyState{0, 0, 1}}) {
    raw.keys[QX_KEY_MOUSE_LEFT] = k;
    tt_hotkeys_run(s.w, s.access.get(), &raw, &s.hk);
    s.in = s.access->input;
    ui_begin_frame(s.ui, &s.in, 1.0f / 60.0f);
    s.draw();
    ui_end_frame(s.ui);
  }
  raw.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  const u32 typed[] = {'Z', 'o', 0xEB, ' ', 0x6F22, 0x5B57};
  for (u32 cp : typed) raw.chars[raw.char_count++] = cp;
  tt_hotkeys_run(s.w, s.access.get(), &raw, &s.hk);
  s.in = s.access->input;
  ui_begin_frame(s.ui, &s.in, 1.0f / 60.0f);
  s.draw();
  ui_end_frame(s.ui);
  EXPECT_EQ(std::string(panel.name_field.text, panel.name_field.length), "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97");
  // Set stores the name.
  s.in.char_count = 0;
  s.click(ui_id("BtnSetDisplayApply"));
  EXPECT_STREQ(tt_settings(s.w)->display_name.text, "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97");
  EXPECT_EQ(tt_settings(s.w)->name_confirmed, 1u);
}

// The welcome panel walked with Tab and Shift+Tab (the ring on its first row, then the next, then
// back), then closed with Escape: the table takes Ctrl+S in the next frame.
TEST(PanelsKeyboard, WelcomeWalkedThenClosedGivesTheTableItsKeys) {
  WalkScene s;
  TtWelcomeRun run = {};
  s.access->welcome_open = 1;
  s.draw = [&] { tt_welcome_panel(&s.kit, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  s.key_frame(QX_KEY_TAB);
  const u64 first = s.access->focus;
  EXPECT_EQ(first, id_of("WelcomeClassic"));  // the first row declared
  EXPECT_TRUE(s.ringed(first));
  s.key_frame(QX_KEY_TAB);
  EXPECT_NE(s.access->focus, first);
  EXPECT_TRUE(s.ringed(s.access->focus));
  s.key_frame(QX_KEY_TAB, true);
  EXPECT_EQ(s.access->focus, first);
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(s.access->welcome_open, 0u);
  s.key_frame();
  InputSnapshot raw = {};
  raw.keys[QX_KEY_LEFT_CONTROL] = KeyState{1, 0, 0};
  raw.keys[QX_KEY_A + 18] = KeyState{1, 1, 0};
  tt_hotkeys_run(s.w, s.access.get(), &raw, &s.hk);
  EXPECT_EQ(tt_table_intent(s.w)->save_table, 1u) << "top layer " << s.access->top_layer << " focus " << s.access->focus;
}

// Escape with the tile builder open inside the asset library closes the builder alone (the VOREL
// tab's rows show again); a second Escape closes the library; the search text outlives it and is
// there when the library opens again.
TEST(PanelsKeyboard, EscapeClosesTheTileBuilderThenTheLibrary) {
  WalkScene s;
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtLibraryPanel panel;
  tt_library_panel_init(&panel, &alloc);
  std::unique_ptr<TtTileBuilder> tile(new TtTileBuilder());
  ui_text_field_init(&tile->name_field, &alloc, 64);
  tt_tile_builder_attach(s.w, tile.get(), "saves");
  TtLibraryRun run = {};
  run.meshes = &s.meshes, run.tile = tile.get(), run.dt = 1.0f / 60.0f;
  TableHudState* hud = tt_table_hud(s.w);
  hud->library_open = 1;
  hud->library_tab = 1;  // VOREL: the Custom Tile toggle's tab
  s.draw = [&] { tt_spawn_panel(&s.kit, &panel, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  ASSERT_TRUE(s.drawn(ui_id("CustomTile")));
  tile->open = 1;
  s.key_frame();
  s.key_frame();
  ASSERT_TRUE(s.drawn(ui_id("TileImage"))) << "the builder is shown";
  EXPECT_EQ(s.access->top_layer, 2u);

  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(tile->open, 0u) << "the first Escape closes the builder";
  EXPECT_EQ(hud->library_open, 1u) << "and leaves the library open";
  s.key_frame();
  EXPECT_FALSE(s.drawn(ui_id("TileImage")));
  EXPECT_TRUE(s.drawn(ui_id("BtnLoadVorelDemo"))) << "the VOREL tab's rows";
  EXPECT_EQ(s.access->top_layer, 2u);
  ui_text_field_set_text(&panel.search, "chip", 4);
  s.key_frame();

  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(hud->library_open, 0u) << "the second Escape closes the library";
  EXPECT_EQ(tile->open, 0u);
  s.key_frame();
  EXPECT_FALSE(s.drawn(ui_id("SpawnSearch")));
  EXPECT_EQ(std::string(panel.search.text, panel.search.length), "chip") << "the search text is kept";

  // Opened again, the library lists the search's matches (the six chips) straight away.
  hud->library_open = 1;
  s.key_frame();
  s.key_frame();
  u32 shown = 0;
  for (u32 e = 0; e < TT_LIBRARY_ITEM_COUNT; e++) shown += s.drawn(ui_idi("FindBuiltin", e)) ? 1u : 0u;
  EXPECT_EQ(shown, 6u);
  tt_tile_builder_attach(s.w, nullptr, "saves");
}

// In an 800 x 450 window the library's tiles run below its docked panel (the body scrolls inside
// the panel, which scrolls too). Each element Tab focuses is scrolled into view by the frame after
// the key: its box lies inside the panel's, down to the last tile, and Shift+Tab back to the tabs
// scrolls up again.
TEST(PanelsKeyboard, LibraryScrollsTheFocusedTileIntoView) {
  WalkScene s(800, 450);
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtLibraryPanel panel;
  tt_library_panel_init(&panel, &alloc);
  TtLibraryRun run = {};
  run.meshes = &s.meshes, run.dt = 1.0f / 60.0f;
  tt_table_hud(s.w)->library_open = 1;
  s.draw = [&] { tt_spawn_panel(&s.kit, &panel, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  auto box = [&](UIElementId id) { return lay_get_element_data(id).box; };
  auto seen = [&](UIElementId id) {
    UIBox p = box(ui_id("SpawnPanel")), e = box(id);
    return e.y >= p.y - 0.5f && e.y + e.height <= p.y + p.height + 0.5f;
  };
  const UIElementId last = ui_idi("SpawnItem", TT_LIBRARY_ITEM_COUNT - 1);
  ASSERT_TRUE(s.drawn(last));
  ASSERT_FALSE(seen(last)) << "the last tile starts out of view";
  u32 tabs = 0, unseen = 0;
  for (; tabs < 200 && s.access->focus != last.id; tabs++) {
    s.key_frame(QX_KEY_TAB);
    s.key_frame();
    if (!seen(UIElementId{(u32)s.access->focus})) unseen++;
  }
  ASSERT_EQ(s.access->focus, last.id) << "Tab reaches the last tile";
  EXPECT_EQ(unseen, 0u) << "every focused element was shown";
  EXPECT_TRUE(seen(last));
  // Back to the first tab: the panel scrolls up again.
  while (s.access->focus != ui_id("SpawnTabBuiltin").id && tabs-- > 0) {
    s.key_frame(QX_KEY_TAB, true);
    s.key_frame();
    if (!seen(UIElementId{(u32)s.access->focus})) {
      unseen++;
      UIBox p = box(ui_id("SpawnPanel")), e = box(UIElementId{(u32)s.access->focus}), b = box(ui_id("SpawnBodyScroll"));
      ADD_FAILURE() << "panel " << p.y << "+" << p.height << " body " << b.y << "+" << b.height << " element " << e.x << "," << e.y << "+" << e.height;
    }
  }
  EXPECT_EQ(s.access->focus, ui_id("SpawnTabBuiltin").id);
  EXPECT_EQ(unseen, 0u);
  EXPECT_FALSE(seen(last));
}

// A search with many results (128 VOREL cards under the catalogue's matches) in an 800 x 450
// window: Tab walks every result in order down to the last card, each focused result is scrolled
// into view with its texts drawn, and Shift+Tab walks back up; in every frame each result in the
// body's view is drawn whole (its texts), wherever the list was scrolled to.
TEST(PanelsKeyboard, LibrarySearchWalksEveryResultIntoView) {
  WalkScene s(800, 450);
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtLibraryPanel panel;
  tt_library_panel_init(&panel, &alloc);
  std::unique_ptr<TtVorelBundle> vorel(new TtVorelBundle());
  vorel->ready = 1;
  vorel->item_count = 128;
  for (u32 i = 0; i < 128; i++) {
    char name[32];
    snprintf(name, sizeof(name), "Pine %u", i);
    string64_set(&vorel->items[i].name, name);
    vorel->items[i].biome = i % 7;
  }
  TtLibraryRun run = {};
  run.meshes = &s.meshes, run.vorel = vorel.get(), run.dt = 1.0f / 60.0f;
  tt_table_hud(s.w)->library_open = 1;
  memcpy(panel.search.text, "pine", 4);
  panel.search.length = 4;
  s.draw = [&] { tt_spawn_panel(&s.kit, &panel, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  auto box = [&](UIElementId id) { return lay_get_element_data(id).box; };
  auto inside = [](UIBox e, UIBox p) { return e.y >= p.y - 0.5f && e.y + e.height <= p.y + p.height + 0.5f; };
  auto is_card = [](u64 id) {
    for (u32 i = 0; i < 128; i++)
      if (id == ui_idi("VrlItem", i).id) return true;
    return false;
  };
  auto seen = [&](UIElementId id) {
    return inside(box(id), box(ui_id("SpawnPanel"))) && (!is_card(id.id) || inside(box(id), box(ui_id("SpawnBodyScroll"))));
  };
  // Every card overlapping the view this frame (the body's, in the panel's, in the window) is
  // declared with its name and biome line.
  u32 partial = 0;
  auto check_view = [&](const char* when) {
    UIBox b = box(ui_id("SpawnBodyScroll")), p = box(ui_id("SpawnPanel"));
    f32 top = std::max({b.y, p.y, 0.0f}), bottom = std::min({b.y + b.height, p.y + p.height, 450.0f});
    for (u32 i = 0; i < 128; i++) {
      UIElementData e = s.element(ui_idi("VrlItem", i));
      bool overlaps = e.found && e.box.y < bottom && e.box.y + e.box.height > top;
      if (overlaps && s.texts(ui_idi("VrlInfo", i)).size() != 2) partial++, ADD_FAILURE() << when << ": card " << i;
    }
  };
  const UIElementId last = ui_idi("VrlItem", 127);
  ASSERT_FALSE(seen(last)) << "the last card starts out of view";
  std::vector<u64> ring = s.ring();
  ASSERT_NE(std::find(ring.begin(), ring.end(), (u64)last.id), ring.end()) << "the cards out of view are in the ring";
  u32 tabs = 0, unseen = 0, cards = 0;
  for (; tabs < 400 && s.access->focus != last.id; tabs++) {
    s.key_frame(QX_KEY_TAB);
    s.key_frame();
    UIElementId f = UIElementId{(u32)s.access->focus};
    if (!seen(f)) unseen++;
    for (u32 i = 0; i < 128; i++)
      if (f.id == ui_idi("VrlItem", i).id) {
        EXPECT_EQ(i, cards) << "the cards in order";
        EXPECT_EQ(s.text(ui_idi("VrlInfo", i)), "Pine " + std::to_string(i) + "|" + tt_vorel_biome_name(i % 7) +
                                                   " \xc2\xb7 Full \xc2\xb7 12.6mm");
        cards++;
      }
    check_view("Tab");
  }
  ASSERT_EQ(s.access->focus, last.id) << "Tab reaches the last card";
  EXPECT_EQ(cards, 128u);
  EXPECT_EQ(unseen, 0u) << "every focused result was shown";
  while (s.access->focus != ui_id("SpawnTabBuiltin").id && tabs-- > 0) {
    s.key_frame(QX_KEY_TAB, true);
    s.key_frame();
    if (!seen(UIElementId{(u32)s.access->focus})) unseen++;
    check_view("Shift+Tab");
  }
  EXPECT_EQ(s.access->focus, ui_id("SpawnTabBuiltin").id);
  EXPECT_EQ(unseen, 0u);
  EXPECT_EQ(partial, 0u);
}

// At UI scale 1.5 in a 640 x 360 window the settings panel is docked narrower than its rows: each
// row keeps to the panel's width and wraps, so every button (the header's close button too) lies
// inside the panel, where the pointer reaches it.
TEST(PanelsKeyboard, SettingsRowsKeepInsideAtScaleOneAndAHalf) {
  WalkScene s(640, 360);
  g_qx_engine.width = 640, g_qx_engine.height = 360;
  tt_settings(s.w)->ui_scale = 1.5f;
  tt_settings(s.w)->gfx_quality = 1;  // "Graphics: Medium", the longest label
  Allocator alloc;
  arena_allocator(&alloc, s.ctx.temp[1]);
  TtSettingsPanel panel;
  tt_settings_panel_init(&panel, &alloc);
  TtSettingsRun run = {&s.meshes, &s.pieces, nullptr, 1.0f / 60.0f};
  tt_settings(s.w)->panel_open = 1;
  s.draw = [&] { tt_settings_panel(&s.kit, &panel, &run, &s.in); };
  s.key_frame();
  s.key_frame();
  s.key_frame();
  const UIBox p = lay_get_element_data(ui_id("SettingsPanel")).box;
  EXPECT_LE(p.x + p.width, 640.5f);
  std::vector<u64> ids = s.ring();
  ASSERT_GE(ids.size(), 10u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), id_of("BtnSettingsClose")), ids.end());
  for (u64 id : ids) {
    const UIBox e = lay_get_element_data(UIElementId{(u32)id}).box;
    EXPECT_TRUE(e.x >= p.x - 0.5f && e.x + e.width <= p.x + p.width + 0.5f)
        << std::hex << id << std::dec << ": " << e.x << " + " << e.width << " in " << p.x << " + " << p.width;
  }
}
