// The keyboard walk through the HUD: Tab and Shift+Tab visit every toolbar button, every row of an
// open drop menu, of the piece context menu, of the asset library and of the toolbox panel in the
// order they are declared (wrapping), the focused element wears the 2-pixel focus ring, Return
// presses the focused element exactly once, Escape closes the topmost panel and gives the focus
// back to the button that opened it, and past 512 focusable elements the rest is reachable by the
// pointer only. And in a narrow window the library, the toolbox and the drop menus keep every row
// and text inside their docked width.
#include <algorithm>

#include "tabletop/tt_keys.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/ui/tt_context_menu.h"
#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_library_panel.h"
#include "tabletop/ui/tt_toolbar.h"
#include "tabletop/ui/tt_toolbox_panel.h"

namespace {

struct KeyScene : HudScene {
  TtHotkeyFrame hk = {};
  f32 px = 2, py = 1598;
  KeyScene() : HudScene(1280, 1600) {
    tt_settings_defaults(tt_settings(w));
    hk.width = 1280, hk.height = 1600;
  }
  // One game frame: the keyboard layer with the key pressed, then the UI pass on its input.
  void key_frame(u32 key = 0, bool shift = false) {
    InputSnapshot raw = {};
    raw.pointer_x = px, raw.pointer_y = py;
    if (key) raw.keys[key] = KeyState{1, 1, 0};
    if (shift) raw.keys[QX_KEY_LEFT_SHIFT] = KeyState{1, 0, 0};
    tt_hotkeys_run(w, access.get(), &raw, &hk);
    in = access->input;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    if (draw) draw();
    ui_end_frame(ui);
  }
  // The focusable elements of the top layer in the order the last UI pass registered them.
  std::vector<u64> ring() {
    std::vector<u64> out;
    for (u32 i = 0; i < access->focus_count; i++)
      if (access->focus_layers[i] == access->top_layer) out.push_back(access->focus_ids[i]);
    return out;
  }
  bool ringed(u64 id) {
    const UIRenderCommand* c = command(UIElementId{(u32)id}, UI_RENDER_COMMAND_BORDER);
    return c && c->data.border.color.r == 255 && c->data.border.color.g == 212 && c->data.border.color.b == 105 &&
           c->data.border.color.a == 255 && c->data.border.left == 2 && c->data.border.top == 2;
  }
  // Tab around the ring and once past its end, then Shift+Tab back; the ring of the top layer.
  std::vector<u64> walk(const char* what) {
    key_frame();
    key_frame();
    std::vector<u64> ids = ring();
    EXPECT_GE(ids.size(), 2u) << what;
    if (ids.empty()) return ids;
    access->focus = 0;
    for (size_t k = 0; k < ids.size() + 1; k++) {
      key_frame(QX_KEY_TAB);
      EXPECT_EQ(access->focus, ids[k % ids.size()]) << what << " Tab " << k;
      EXPECT_TRUE(ringed(access->focus)) << what << " ring " << k;
    }
    for (size_t k = 0; k < ids.size(); k++) {
      key_frame(QX_KEY_TAB, true);
      EXPECT_EQ(access->focus, ids[ids.size() - 1 - k]) << what << " Shift+Tab " << k;
    }
    return ids;
  }
  // Tabs forward until `id` has the focus (at most a ring's length).
  void focus_on(UIElementId id) {
    for (u32 k = 0; k < 600 && access->focus != id.id; k++) key_frame(QX_KEY_TAB);
    ASSERT_EQ(access->focus, (u64)id.id);
  }
  // Return on the focused element; the press is taken by that element in the UI pass that follows.
  void press_return() {
    key_frame(QX_KEY_ENTER);
    EXPECT_EQ(access->activate, 0u) << "the focused element took the press";
  }
};

std::vector<u64> ids_of(std::initializer_list<const char*> names) {
  std::vector<u64> out;
  for (const char* n : names) out.push_back(ui_id(n).id);
  return out;
}

// Declaration order is reading order in these panels: top to bottom, then left to right.
void expect_reading_order(KeyScene& s, const std::vector<u64>& ids, const char* what) {
  for (size_t i = 1; i < ids.size(); i++) {
    UIElementData a = s.element(UIElementId{(u32)ids[i - 1]}), b = s.element(UIElementId{(u32)ids[i]});
    ASSERT_TRUE(a.found && b.found) << what << " " << i;
    bool below = b.box.y >= a.box.y + a.box.height - 0.5f;
    bool right = fabsf(b.box.y - a.box.y) < 0.5f && b.box.x >= a.box.x + a.box.width - 0.5f;
    EXPECT_TRUE(below || right) << what << ": element " << i << " at (" << b.box.x << ", " << b.box.y
                                << ") after one at (" << a.box.x << ", " << a.box.y << ")";
  }
}

}  // namespace

TEST(TtHudKeyboard, ToolbarAndItsMenus) {
  KeyScene s;
  TtToolbarRun run = {};
  s.draw = [&] { tt_top_toolbar(&s.kit, &run, &s.in); };
  TtUxState* ux = tt_ux_state(s.w);
  TableIntent* intent = tt_table_intent(s.w);
  std::vector<u64> bar = s.walk("toolbar");
  EXPECT_EQ(bar, ids_of({"BtnMenuTable", "BtnMenuPieces", "BtnMenuTools", "BtnMenuView", "BtnSpawnMenu", "BtnRollDice",
                         "BtnStyleReal", "BtnStyleMod", "BtnSettings", "BtnCommands", "BtnHelp"}));
  // Return on Roll asks once.
  s.focus_on(ui_id("BtnRollDice"));
  s.press_return();
  EXPECT_EQ(intent->roll_all_dice, 1u);
  intent->roll_all_dice = 0;
  s.key_frame();
  EXPECT_EQ(intent->roll_all_dice, 0u) << "one press, one request";

  // Return on Table opens its menu (once: a second activation would close it again).
  s.focus_on(ui_id("BtnMenuTable"));
  s.press_return();
  s.key_frame();
  ASSERT_EQ(ux->open_menu, (u32)TT_MENU_TABLE);
  EXPECT_EQ(s.access->top_layer, 1u);
  std::vector<u64> table = s.walk("Table menu");
  EXPECT_EQ(table, ids_of({"BtnChooseGame", "BtnSave", "BtnLoad", "BtnGrid", "BtnSnap", "BtnTerrainSnap",
                           "BtnTableSettings", "BtnUndo", "BtnRedo", "BtnImportGlb", "BtnImportTts", "BtnReset"}));
  expect_reading_order(s, table, "Table menu");
  s.focus_on(ui_id("BtnGrid"));
  s.press_return();
  EXPECT_EQ(intent->grid_mode_next, 1u);
  EXPECT_EQ(intent->save_table, 0u);
  EXPECT_EQ(ux->open_menu, (u32)TT_MENU_TABLE) << "the grid row keeps the menu open";
  intent->grid_mode_next = 0;
  // Escape closes the menu, the topmost panel, and the focus returns to its button.
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(ux->open_menu, 0u);
  EXPECT_EQ(s.access->focus, (u64)ui_id("BtnMenuTable").id);
  s.key_frame();
  EXPECT_EQ(s.access->top_layer, 0u);
  EXPECT_TRUE(s.ringed(ui_id("BtnMenuTable").id));

  // The Pieces menu: Deal's row of four buttons in line; Return on Deal's + raises the count once.
  s.focus_on(ui_id("BtnMenuPieces"));
  s.press_return();
  s.key_frame();
  ASSERT_EQ(ux->open_menu, (u32)TT_MENU_PIECES);
  std::vector<u64> pieces = s.walk("Pieces menu");
  EXPECT_EQ(pieces, ids_of({"DropSpawnBtn", "BtnToolbox", "BtnDrawCard", "BtnShuffle", "BtnDealLess", "BtnDeal",
                            "BtnDealMore", "BtnDealTarget", "BtnDropSearch", "DropRollBtn"}));
  expect_reading_order(s, pieces, "Pieces menu");
  u32 deal = intent->deal_count;
  s.focus_on(ui_id("BtnDealMore"));
  s.press_return();
  s.key_frame();
  EXPECT_EQ(intent->deal_count, deal + 1);
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(s.access->focus, (u64)ui_id("BtnMenuPieces").id);

  // Tools and View: every row of the menu in reading order, none outside the menu.
  struct Menu {
    const char* button;
    const char* drop;
    u32 menu;
  };
  for (const Menu& m : {Menu{"BtnMenuTools", "DropTools", TT_MENU_TOOLS}, Menu{"BtnMenuView", "DropView", TT_MENU_VIEW}}) {
    s.key_frame();
    s.focus_on(ui_id(m.button));
    s.press_return();
    s.key_frame();
    ASSERT_EQ(ux->open_menu, m.menu) << m.drop;
    std::vector<u64> rows = s.walk(m.drop);
    EXPECT_GE(rows.size(), 8u) << m.drop;
    expect_reading_order(s, rows, m.drop);
    UIElementData drop = s.element(ui_id(m.drop));
    ASSERT_TRUE(drop.found);
    for (u64 id : rows) {
      UIElementData e = s.element(UIElementId{(u32)id});
      EXPECT_TRUE(e.box.x >= drop.box.x && e.box.x + e.box.width <= drop.box.x + drop.box.width + 0.5f) << m.drop;
    }
    s.key_frame(QX_KEY_ESCAPE);
    EXPECT_EQ(ux->open_menu, 0u) << m.drop;
    EXPECT_EQ(s.access->focus, (u64)ui_id(m.button).id) << m.drop;
  }
}

TEST(TtHudKeyboard, ContextMenuRows) {
  KeyScene s;
  TtContextRun run = {};
  run.meshes = &s.meshes, run.pieces = &s.pieces;
  s.draw = [&] { tt_context_menu_panel(&s.kit, &run, &s.in); };
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
  TtContextMenu* m = tt_context_menu(s.w);
  m->open = 1, m->target = deck;
  std::vector<u64> rows = s.walk("deck menu");
  EXPECT_EQ(rows, ids_of({"CtxShuffle", "CtxDealExpand", "CtxCut", "CtxSearch", "CtxSpread", "CtxGather", "CtxFlip",
                          "CtxRotate", "CtxLock", "CtxClone", "CtxTint", "CtxState", "CtxDelete"}));
  expect_reading_order(s, rows, "deck menu");
  // Return on the deal row unfolds the seats, which join the walk right after it.
  s.focus_on(ui_id("CtxDealExpand"));
  s.press_return();
  s.key_frame();
  EXPECT_EQ(m->deal_open, 1u);
  std::vector<u64> unfolded = s.ring();
  ASSERT_EQ(unfolded.size(), rows.size() + 4);
  for (u32 seat = 0; seat < 4; seat++) EXPECT_EQ(unfolded[2 + seat], (u64)ui_idi("CtxDealSeat", seat).id) << seat;
  // Return on Lock locks the deck once and closes the menu.
  s.focus_on(ui_id("CtxLock"));
  s.press_return();
  EXPECT_EQ(s.piece(deck)->locked, 1u);
  EXPECT_EQ(m->open, 0u);
  EXPECT_EQ(std::string(tt_table_hud(s.w)->toast.value), "Locked piece");
  s.key_frame();
  EXPECT_EQ(s.piece(deck)->locked, 1u) << "one press, one action";
  // Escape closes an open menu, with the focus given back to where it was.
  m->open = 1;
  s.key_frame();
  s.key_frame();
  EXPECT_NE(s.access->top_layer, 0u);
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(m->open, 0u);
}

TEST(TtHudKeyboard, LibraryAndToolbox) {
  KeyScene s;
  TtLibraryPanel panel;
  TtLibraryRun run = {};
  Arena* arena = arena_create_loc(MB(1), KB(64), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  tt_library_panel_init(&panel, &alloc);
  std::unique_ptr<TtAssetStore> store{new TtAssetStore()};
  run.meshes = &s.meshes, run.store = store.get(), run.dt = 1.0f / 60.0f;
  tt_table_hud(s.w)->library_open = 1;
  s.draw = [&] { tt_spawn_panel(&s.kit, &panel, &run, &s.in); };
  std::vector<u64> ring = s.walk("library");
  // Every tab and every catalogue tile, each once, the tabs before the tiles and the tiles in
  // catalogue order.
  auto at = [&](UIElementId id) {
    auto it = std::find(ring.begin(), ring.end(), (u64)id.id);
    EXPECT_TRUE(it != ring.end());
    EXPECT_EQ(std::count(ring.begin(), ring.end(), (u64)id.id), 1);
    return it - ring.begin();
  };
  const char* tabs[5] = {"SpawnTabBuiltin", "SpawnTabVorel", "SpawnTabBuilders", "SpawnTabClassics", "SpawnTabSaved"};
  for (u32 t = 1; t < 5; t++) EXPECT_LT(at(ui_id(tabs[t - 1])), at(ui_id(tabs[t]))) << t;
  EXPECT_LT(at(ui_id("SpawnTabSaved")), at(ui_idi("SpawnItem", 0)));
  for (u32 e = 1; e < TT_LIBRARY_ITEM_COUNT; e++) EXPECT_LT(at(ui_idi("SpawnItem", e - 1)), at(ui_idi("SpawnItem", e))) << e;
  // Return on the d20 tile asks for a d20 once; Return on a tab switches to it.
  s.focus_on(ui_idi("SpawnItem", 5));
  s.press_return();
  EXPECT_EQ(tt_table_intent(s.w)->spawn_library_item, 6u);
  tt_table_intent(s.w)->spawn_library_item = 0;
  s.key_frame();
  EXPECT_EQ(tt_table_intent(s.w)->spawn_library_item, 0u);
  s.focus_on(ui_id("SpawnTabSaved"));
  s.press_return();
  EXPECT_EQ(tt_table_intent(s.w)->library_tab, 5u);
  tt_table_intent(s.w)->library_tab = 0;

  // The toolbox panel over the library: its buttons and every item's Spawn, - and +.
  std::unique_ptr<TtToolboxItem[]> items{new TtToolboxItem[2]()};
  for (u32 i = 0; i < 2; i++) string64_set(&items[i].name, i ? "Tower" : "Orc"), items[i].default_scale = 1, items[i].ready = 1;
  tt_table_hud(s.w)->toolbox_open = 1;
  s.draw = [&] {
    tt_spawn_panel(&s.kit, &panel, &run, &s.in);
    tt_toolbox_panel(&s.kit, items.get(), 2, &s.in);
  };
  s.key_frame();
  s.key_frame();
  EXPECT_EQ(s.access->top_layer, 4u) << "the toolbox opened last is on top";
  std::vector<u64> box = s.walk("toolbox");
  std::vector<u64> expected = ids_of({"BtnSaveBundle", "BtnLoadBundle"});
  for (u32 i = 0; i < 2; i++)
    for (const char* n : {"TbSpawn", "TbScaleDown", "TbScaleUp"}) expected.push_back(ui_idi(n, i).id);
  EXPECT_EQ(box, expected);
  s.focus_on(ui_idi("TbSpawn", 1));
  s.press_return();
  EXPECT_EQ(tt_table_intent(s.w)->toolbox_spawn, 1);
  // Escape closes the toolbox first, then the library.
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(tt_table_hud(s.w)->toolbox_open, 0u);
  EXPECT_EQ(tt_table_hud(s.w)->library_open, 1u);
  s.key_frame();
  s.key_frame(QX_KEY_ESCAPE);
  EXPECT_EQ(tt_table_hud(s.w)->library_open, 0u);
  arena_destroy(arena);
}

TEST(TtHudKeyboard, PastFiveHundredTwelveThePointerOnly) {
  KeyScene s;
  const u32 n = 600;
  bool clicked[n] = {};
  s.draw = [&] {
    UIElementDesc d = {};
    d.id = ui_id("ManyButtons");
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    d.layout_direction = LAY_TOP_TO_BOTTOM;
    lay_open_element();
    tt_ui_open(&s.kit, &d);
    for (u32 row = 0; row < n / 30; row++) {
      UIElementDesc r = {};
      r.id = ui_idi("ManyRow", row);
      r.layout_direction = LAY_LEFT_TO_RIGHT;
      lay_open_element();
      tt_ui_open(&s.kit, &r);
      for (u32 i = row * 30; i < row * 30 + 30; i++) clicked[i] = tt_ui_button(&s.kit, &s.in, ui_idi("Many", i), "x", false);
      lay_close_element();
    }
    lay_close_element();
  };
  s.key_frame();
  s.key_frame();
  EXPECT_EQ(s.access->focus_count, (u32)TT_UI_FOCUS_MAX);
  std::vector<u64> ring = s.ring();
  ASSERT_EQ(ring.size(), (size_t)TT_UI_FOCUS_MAX);
  EXPECT_EQ(ring.back(), (u64)ui_idi("Many", TT_UI_FOCUS_MAX - 1).id);
  // Shift+Tab from nothing goes to the last reachable element, Tab from it wraps to the first.
  s.key_frame(QX_KEY_TAB, true);
  EXPECT_EQ(s.access->focus, (u64)ui_idi("Many", TT_UI_FOCUS_MAX - 1).id);
  s.key_frame(QX_KEY_TAB);
  EXPECT_EQ(s.access->focus, (u64)ui_idi("Many", 0).id);
  // The last button still answers the pointer.
  UIElementData e = s.element(ui_idi("Many", n - 1));
  ASSERT_TRUE(e.found);
  s.px = e.box.x + e.box.width / 2, s.py = e.box.y + e.box.height / 2;
  s.key_frame();
  InputSnapshot raw = {};
  raw.pointer_x = s.px, raw.pointer_y = s.py;
  raw.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  tt_hotkeys_run(s.w, s.access.get(), &raw, &s.hk);
  s.in = s.access->input;
  ui_begin_frame(s.ui, &s.in, 1.0f / 60.0f);
  s.draw();
  ui_end_frame(s.ui);
  EXPECT_TRUE(clicked[n - 1]);
  EXPECT_FALSE(clicked[0]);
}

// At 640 x 360 the docked library, toolbox and drop menus are narrower than their base width: every
// focusable element and every text of each lies within its panel (none cut off at the right).
TEST(TtHudNarrow, PanelsKeepTheirRowsInside) {
  KeyScene s;
  s.access->window_width = 640, s.access->window_height = 360;
  s.hk.width = 640, s.hk.height = 360;
  g_qx_engine.width = 640, g_qx_engine.height = 360;
  TtLibraryPanel panel;
  TtLibraryRun run = {};
  Arena* arena = arena_create_loc(MB(1), KB(64), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  tt_library_panel_init(&panel, &alloc);
  std::unique_ptr<TtAssetStore> store{new TtAssetStore()};
  run.meshes = &s.meshes, run.store = store.get(), run.dt = 1.0f / 60.0f;
  std::unique_ptr<TtToolboxItem[]> items{new TtToolboxItem[1]()};
  string64_set(&items[0].name, "A rather long model name from a dropped file");
  items[0].default_scale = 1, items[0].ready = 1;
  TtToolbarRun bar = {};
  s.draw = [&] {
    tt_top_toolbar(&s.kit, &bar, &s.in);
    tt_spawn_panel(&s.kit, &panel, &run, &s.in);
    tt_toolbox_panel(&s.kit, items.get(), 1, &s.in);
  };
  auto inside = [&](const char* what, UIElementId panel_id) {
    s.key_frame();
    s.key_frame();
    UIElementData p = s.element(panel_id);
    ASSERT_TRUE(p.found) << what;
    EXPECT_LT(p.box.width, 326.0f) << what << " is narrower than its base width here";
    std::vector<u64> ring = s.ring();
    EXPECT_GE(ring.size(), 3u) << what;
    for (u64 id : ring) {
      UIElementData e = s.element(UIElementId{(u32)id});
      EXPECT_TRUE(e.box.x >= p.box.x && e.box.x + e.box.width <= p.box.x + p.box.width + 0.5f)
          << what << ": " << e.box.x << " + " << e.box.width << " in " << p.box.x << " + " << p.box.width;
    }
    UIRenderCommandArray cmds = ui_render_commands(s.ui);
    u32 texts = 0;
    for (i32 i = 0; i < cmds.length; i++) {
      const UIRenderCommand& c = cmds.items[i];
      if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
      if (c.box.y < p.box.y || c.box.y > p.box.y + p.box.height || c.box.x < p.box.x || c.box.x > p.box.x + p.box.width) continue;
      texts++;
      EXPECT_LE(c.box.x + c.box.width, p.box.x + p.box.width + 0.5f)
          << what << ": \"" << std::string(c.data.text.chars, (size_t)c.data.text.length) << "\"";
    }
    EXPECT_GT(texts, 3u) << what;
  };
  tt_table_hud(s.w)->library_open = 1;
  inside("library", ui_id("SpawnPanel"));
  tt_table_hud(s.w)->toolbox_open = 1;
  inside("toolbox", ui_id("ToolboxPanel"));
  tt_table_hud(s.w)->toolbox_open = 0, tt_table_hud(s.w)->library_open = 0;
  for (u32 m : {(u32)TT_MENU_TABLE, (u32)TT_MENU_PIECES, (u32)TT_MENU_TOOLS, (u32)TT_MENU_VIEW}) {
    tt_ux_state(s.w)->open_menu = m;
    static const char* const drops[5] = {"", "DropTable", "DropPieces", "DropView", "DropTools"};
    inside(drops[m], ui_id(drops[m]));
  }
  arena_destroy(arena);
}
