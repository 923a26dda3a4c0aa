// The asset library panel over a real table world and a real UI system: nothing while closed, the
// tab rows by window width and UI scale, the search results, the thumbnails' style fallback, the
// Built-in tab's rows, seat chips, tool and zone rows, the Games and Saved tabs; and clicks that
// really change the table once the library's requests and the interaction update have run (a
// VOREL item picked lands on the hex grid).
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "os/io/os_file_read.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_builder.h"
#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_library_panel.h"

namespace {

// Six pixels a character: the panel's 326 pixels hold its header and five tabs as with the game's font.
UITextDimensions library_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 6.0f, 16, 12}; }

struct LibraryScene : HudScene {
  TtLibraryPanel panel;
  TtLibraryRun run = {};
  Arena* arena = arena_create_loc(MB(1), KB(64), __FILE__, __LINE__);
  Allocator alloc;
  std::unique_ptr<TtAssetStore> store{new TtAssetStore()};
  explicit LibraryScene(f32 width = 1280, f32 height = 900, f32 scale = 1) : HudScene(width, height, scale) {
    Lay_SetMeasureTextFunction(library_measure, ui);
    arena_allocator(&alloc, arena);
    tt_library_panel_init(&panel, &alloc);
    run.meshes = &meshes, run.store = store.get(), run.dt = 1.0f / 60.0f;
    tt_table_hud(w)->library_open = 1;
    draw = [this] { tt_spawn_panel(&kit, &panel, &run, &in); };
  }
  ~LibraryScene() { arena_destroy(arena); }
  void type(const char* text) {
    panel.search.length = 0;
    for (const char* p = text; *p; p++) panel.search.text[panel.search.length++] = *p;
    frame();
    frame();
  }
  // The requests of the frame served as the game's update serves them.
  void serve() {
    tt_asset_library_serve(w, &meshes, nullptr, nullptr);
    TtInteractFrame f = {};
    f.input = &in;
    tt_interact_update(w, &meshes, &f, &pieces, &dice, 1.0f / 60.0f);
  }
  bool found(UIElementId id) { return element(id).found; }
  // The texts drawn inside an element joined by spaces: a long message wraps in the panel's width.
  std::string prose(UIElementId id) {
    std::string all;
    for (const std::string& t : texts(id)) all += (all.empty() ? "" : " ") + t;
    return all;
  }
  // A click that waits for the element to stand still under the pointer (the body's scrolling
  // eases towards its offset).
  void click(UIElementId id) {
    for (u32 i = 0; i < 8; i++) {
      UIElementData e = element(id);
      ASSERT_TRUE(e.found);
      f32 x = e.box.x + e.box.width / 2, y = e.box.y + e.box.height / 2;
      if (i > 0 && in.pointer_x == x && in.pointer_y == y) break;
      in.pointer_x = x, in.pointer_y = y;
      frame();
    }
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
  }
  // Scrolls the body so that the element's top is at the body's top.
  void scroll_to(UIElementId id) {
    UIElementData body = element(ui_id("SpawnBodyScroll")), e = element(id);
    ASSERT_TRUE(body.found && e.found);
    UIScrollContainerQuery q = lay_get_scroll_container_data(ui_id("SpawnBodyScroll"));
    ASSERT_TRUE(q.found && q.scroll_position);
    q.scroll_position->y -= e.box.y - body.box.y;
    // The body settles on its clamped offset within a few frames.
    for (u32 i = 0; i < 8; i++) {
      f32 y = element(id).box.y;
      frame();
      if (element(id).box.y == y) break;
    }
  }
  // Drawn this frame (a stale layout entry of an element gone does not count).
  bool shown(UIElementId id) { return drawn(id); }
  u32 count_dice(u32 sides) {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &dice);
    while (ecs_iter_next(&it)) {
      const DiePiece* d = (const DiePiece*)ecs_iter_column(&it, 0);
      for (i32 i = 0; i < it.count; i++) n += d[i].sides == sides;
    }
    return n;
  }
};

TEST(TtAssetLibrary, ClosedPanelDrawsAndWritesNothing) {
  LibraryScene s;
  tt_table_hud(s.w)->library_open = 0;
  s.in.pointer_x = 40, s.in.pointer_y = 120;
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  EXPECT_FALSE(s.found(ui_id("SpawnPanel")));
  TableIntent zero = {};
  zero.zone_edit = zero.zone_remove = -1;
  zero.toolbox_spawn = zero.toolbox_rescale = -1;
  zero.toolbox_scale = 1.0f;
  EXPECT_EQ(memcmp(tt_table_intent(s.w), &zero, sizeof(zero)), 0);
}

TEST(TtAssetLibrary, TabRowsFollowWidthAndScale) {
  EXPECT_EQ(tt_library_tabs_per_row(1200, 1.5f), 3u);
  EXPECT_EQ(tt_library_tabs_per_row(1200, 1.0f), 5u);
  LibraryScene wide(1200, 900, 1.0f);
  wide.frame(), wide.frame();
  EXPECT_TRUE(wide.found(ui_idi("SpawnTabRow", 0)));
  EXPECT_FALSE(wide.found(ui_idi("SpawnTabRow", 3)));
  LibraryScene big(1200, 900, 1.5f);
  big.frame(), big.frame();
  ASSERT_TRUE(big.found(ui_idi("SpawnTabRow", 3)));
  UIElementData games = big.element(ui_id("SpawnTabClassics")), saved = big.element(ui_id("SpawnTabSaved"));
  EXPECT_EQ(games.box.y, saved.box.y) << "Games and Saved share the second row";
  EXPECT_GT(games.box.y, big.element(ui_id("SpawnTabBuiltin")).box.y);
  // A tab click asks for the tab; the interaction update sets it.
  big.click(ui_id("SpawnTabSaved"));
  EXPECT_EQ(tt_table_intent(big.w)->library_tab, 5u);
  big.serve();
  EXPECT_EQ(tt_table_hud(big.w)->library_tab, 4u);
}

TEST(TtAssetLibrary, SearchResults) {
  LibraryScene s;
  s.store->saved_object_count = 2;
  string64_set(&s.store->saved_object_names[0], "Chip stack 100%");
  string64_set(&s.store->saved_object_names[1], "Orc band");
  struct Case {
    const char* query;
    std::vector<u32> builtin, classic, saved;
  };
  const Case cases[] = {
      {"CHIP", {8, 9, 10, 11, 12, 13}, {}, {0}},
      {"d1", {3, 4}, {}, {}},
      {"mahJ", {}, {5}, {}},
      {"orc", {}, {}, {1}},
      {"zzq", {}, {}, {}},
  };
  for (const Case& c : cases) {
    s.type(c.query);
    for (u32 e = 0; e < TT_LIBRARY_ITEM_COUNT; e++) {
      bool want = std::find(c.builtin.begin(), c.builtin.end(), e) != c.builtin.end();
      EXPECT_EQ(s.shown(ui_idi("FindBuiltin", e)), want) << c.query << " entry " << e;
    }
    for (u32 g = 0; g < 6; g++) {
      bool want = std::find(c.classic.begin(), c.classic.end(), g) != c.classic.end();
      EXPECT_EQ(s.shown(ui_idi("FindClassic", g)), want) << c.query << " game " << g;
    }
    for (u32 i = 0; i < 2; i++) {
      bool want = std::find(c.saved.begin(), c.saved.end(), i) != c.saved.end();
      EXPECT_EQ(s.shown(ui_idi("FindSaved", i)), want) << c.query << " saved " << i;
    }
    bool none = c.builtin.empty() && c.classic.empty() && c.saved.empty();
    EXPECT_EQ(s.text(ui_id("SpawnBodyScroll")).find("No matches. Try another name.") != std::string::npos, none) << c.query;
  }
  // A saved object's name draws as it is, '%' included; a click asks for that object.
  s.type("100%");
  EXPECT_EQ(s.text(ui_idi("FindSaved", 0)), "Chip stack 100%");
  s.click(ui_idi("FindSaved", 0));
  EXPECT_EQ(tt_table_intent(s.w)->spawn_saved_object, 1u);
  s.type("d20");
  s.click(ui_idi("FindBuiltin", 5));
  EXPECT_EQ(tt_table_intent(s.w)->spawn_library_item, 6u);
}

TEST(TtAssetLibrary, ThumbnailFallsBackToTheOtherStyle) {
  LibraryScene s;
  TtModelSet* real = &s.meshes.model_sets[0];
  TtModelSet* mod = &s.meshes.model_sets[1];
  const u64 a = (1ull << 32) | 7, b = (2ull << 32) | 9;
  real->thumb_textures[5] = a, mod->thumb_textures[5] = b;
  struct Case {
    u32 real_ready, mod_ready, style;
    u64 want;
  };
  const Case cases[] = {{1, 1, 0, a}, {1, 1, 1, b}, {0, 1, 0, b}, {1, 0, 1, a}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    real->thumb_uploaded[5] = c.real_ready, mod->thumb_uploaded[5] = c.mod_ready;
    EXPECT_EQ(tt_library_thumbnail(&s.meshes, c.style, 5), c.want) << c.real_ready << c.mod_ready << c.style;
  }
  real->thumb_uploaded[5] = 1, real->thumb_textures[5] = 7;
  EXPECT_EQ(tt_library_thumbnail(&s.meshes, 0, 5), 0u) << "a handle of generation 0 shows nothing";
  EXPECT_EQ(tt_library_thumbnail(&s.meshes, 0, 26), 0u);
  // The tile shows the image only when there is one.
  real->thumb_textures[5] = a;
  s.frame(), s.frame();
  EXPECT_TRUE(s.found(ui_idi("SpawnThumbImg", 5)));
  EXPECT_FALSE(s.found(ui_idi("SpawnThumbImg", 4)));
  EXPECT_TRUE(s.found(ui_idi("SpawnThumbWell", 4)));
}

TEST(TtAssetLibrary, BuiltinRowsAndSeatChips) {
  LibraryScene s;
  tt_table_hud(s.w)->seat_choice = 2;
  s.frame(), s.frame();
  for (u32 r = 0; r < 10; r++) EXPECT_TRUE(s.found(ui_idi("SpawnRow", r))) << r;
  EXPECT_FALSE(s.found(ui_idi("SpawnRow", 10)));
  for (u32 c = 0; c < 6; c++) EXPECT_TRUE(s.found(ui_idi("SpawnCatHdr", c))) << c;
  EXPECT_FALSE(s.found(ui_idi("SpawnCatHdr", 6)));
  // Rows of three cells: the d% pair and the coin share row 2 with a filler, chips fill rows 3
  // and 4, the deck stands alone in row 7; every tile has the same width.
  f32 width = s.element(ui_idi("SpawnItem", 0)).box.width;
  ASSERT_GT(width, 0);
  struct Cell {
    u32 entry, row;
  };
  const Cell cells[] = {{0, 0}, {3, 1}, {6, 2}, {7, 2}, {8, 3}, {13, 4}, {20, 7}, {21, 8}, {25, 9}};
  for (const Cell& c : cells) {
    UIElementData tile = s.element(ui_idi("SpawnItem", c.entry)), row = s.element(ui_idi("SpawnRow", c.row));
    if (c.entry <= 20) {
      EXPECT_FLOAT_EQ(tile.box.width, width) << c.entry;
    }
    EXPECT_EQ(tile.box.y, row.box.y) << c.entry;
  }
  EXPECT_EQ(s.text(ui_idi("SpawnItem", 6)), "d% pair");
  s.scroll_to(ui_id("SpawnSeatRow"));
  // Seat 2 (North) is active: the seat colour darkened and a border of 2.
  const UIRenderCommand* north = s.command(ui_idi("SpawnSeat", 2), UI_RENDER_COMMAND_BORDER);
  const UIRenderCommand* west = s.command(ui_idi("SpawnSeat", 1), UI_RENDER_COMMAND_BORDER);
  ASSERT_TRUE(north && west);
  EXPECT_EQ(north->data.border.left, 2);
  EXPECT_EQ(west->data.border.left, 1);
  EXPECT_EQ(s.text(ui_idi("SpawnSeat", 2)), "North");
  s.click(ui_idi("SpawnSeat", 1));
  EXPECT_EQ(tt_table_intent(s.w)->hud_seat_choice, 2u);
  s.serve();
  EXPECT_EQ(tt_table_hud(s.w)->seat_choice, 1u);
  s.scroll_to(ui_id("SpawnBackRow"));
  s.click(ui_idi("SpawnBack", 3));
  EXPECT_EQ(tt_table_hud(s.w)->deck_back_choice, 3u);
}

TEST(TtAssetLibrary, ZoneRows) {
  LibraryScene s;
  TableZones* zones = tt_table_zones(s.w);
  u32 base = zones->zone_count;
  auto add = [&](i32 kind, i32 seat) {
    TableZone z = {};
    z.kind = kind, z.seat = seat, z.half[0] = 0.22f, z.half[1] = 0.14f;
    tt_zone_add(s.w, &z);
  };
  add(TT_ZONE_LAYOUT, 0), add(TT_ZONE_HAND, 2), add(TT_ZONE_RANDOMIZER, 3), add(TT_ZONE_HIDDEN, 1);
  s.frame(), s.frame();
  s.scroll_to(ui_id("SpawnToolsRow"));
  for (u32 i = 0; i < base; i++)
    if (zones->zones[i].kind == TT_ZONE_HAND) {
      EXPECT_FALSE(s.shown(ui_idi("ZoneDel", i))) << i;
    }
  EXPECT_EQ(s.text(ui_idi("ZoneRow", base)), "Lay 44x28|Sort|W-|W+|D-|D+|X");
  EXPECT_FALSE(s.shown(ui_idi("ZoneDel", base + 1))) << "a hand is not listed";
  EXPECT_EQ(s.text(ui_idi("ZoneRow", base + 2)), "Rnd 44x28|Roll|W-|W+|D-|D+|X");
  EXPECT_EQ(s.text(ui_idi("ZoneRow", base + 3)), "West 44x28|W-|W+|D-|D+|X");
  // The buttons act on the table: W+ widens the layout zone by 4 cm, X removes the hidden zone.
  s.click(ui_idi("ZoneWUp", base));
  EXPECT_EQ(tt_table_intent(s.w)->zone_edit, (i32)base);
  s.serve();
  EXPECT_NEAR(zones->zones[base].half[0], 0.26f, 1e-6f);
  s.frame();
  EXPECT_EQ(s.text(ui_idi("ZoneRow", base)), "Lay 52x28|Sort|W-|W+|D-|D+|X");
  s.click(ui_idi("ZoneDel", base + 3));
  s.serve();
  EXPECT_EQ(zones->zone_count, base + 3);
  s.click(ui_id("BtnAddRandZone"));
  s.serve();
  ASSERT_EQ(zones->zone_count, base + 4);
  EXPECT_EQ(zones->zones[base + 3].kind, TT_ZONE_RANDOMIZER);
}

TEST(TtAssetLibrary, GamesAndSavedTabs) {
  LibraryScene s;
  tt_table_hud(s.w)->library_tab = 3;
  s.frame(), s.frame();
  EXPECT_EQ(s.text(ui_idi("BtnClassic", 5)), "Mahjong (144)");
  s.click(ui_idi("BtnClassic", 5));
  EXPECT_EQ(tt_table_intent(s.w)->classic_load, 6u);
  tt_table_intent(s.w)->classic_load = 0;
  tt_table_hud(s.w)->library_tab = 4;
  s.frame(), s.frame();
  const char* hint = "Select pieces (Shift+drag) or hover one, then click Save Selection.";
  EXPECT_NE(s.prose(ui_id("SpawnBodyScroll")).find(hint), std::string::npos);
  EXPECT_FALSE(s.found(ui_idi("SavedObj", 0)));
  s.store->saved_object_count = 3;
  const char* names[3] = {"Orc band", "\xc3\x89lan %d", "Tower"};
  for (u32 i = 0; i < 3; i++) string64_set(&s.store->saved_object_names[i], names[i]);
  s.frame(), s.frame();
  EXPECT_EQ(s.prose(ui_id("SpawnBodyScroll")).find(hint), std::string::npos);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(s.text(ui_idi("SavedObj", i)), names[i]);
  s.click(ui_idi("SavedObj", 2));
  EXPECT_EQ(tt_table_intent(s.w)->spawn_saved_object, 3u);
  s.click(ui_id("BtnExportGame"));
  EXPECT_EQ(tt_table_intent(s.w)->export_table, 1u);
  s.click(ui_id("BtnSaveObj"));
  EXPECT_EQ(tt_table_intent(s.w)->save_object, 1u);
}

TEST(TtAssetLibrary, ClicksSpawnOnTheTable) {
  LibraryScene s;
  s.frame(), s.frame();
  u32 before = s.count_dice(20);
  s.click(ui_idi("SpawnItem", 5));
  s.serve();
  EXPECT_EQ(s.count_dice(20), before + 1) << "the d20 tile spawns a d20";
  EXPECT_EQ(std::string(tt_table_hud(s.w)->toast.value), "Spawned d20");
  EXPECT_EQ(tt_table_intent(s.w)->spawn_library_item, 0u);
  // Values out of range written by a script are dropped.
  u32 all = s.count_dice(6);
  for (u32 v : {27u, 0xFFFFFFFFu}) {
    tt_table_intent(s.w)->spawn_library_item = v;
    s.serve();
    EXPECT_EQ(tt_table_intent(s.w)->spawn_library_item, 0u);
  }
  EXPECT_EQ(s.count_dice(6), all);
  // "Restore default board" and a table reset build the board anew.
  for (u32 reset : {0u, 1u}) {
    u64 board = s.meshes.game_board_entity;
    if (reset) tt_table_intent(s.w)->table_reset = 1;
    else tt_table_intent(s.w)->board_restore = 1;
    s.serve();
    EXPECT_NE(s.meshes.game_board_entity, board) << reset;
    EXPECT_TRUE(ecs_is_alive(s.w, s.meshes.game_board_entity)) << reset;
    EXPECT_EQ(std::string(tt_table_hud(s.w)->toast.value), reset ? "Table reset to starter game" : "Restored default parchment board");
  }
  // The close button asks to close; the search text stays for the next opening.
  s.type("chip");
  s.click(ui_id("BtnSpawnClose"));
  s.serve();
  EXPECT_EQ(tt_table_hud(s.w)->library_open, 0u);
  s.frame();
  EXPECT_FALSE(s.shown(ui_id("SpawnPanel")));
  tt_table_intent(s.w)->library_toggle = 1;
  s.serve();
  s.frame(), s.frame();
  EXPECT_TRUE(s.found(ui_idi("FindBuiltin", 13)));
}

TEST(TtAssetLibrary, BuildersTab) {
  LibraryScene s;
  TableHudState* hud = tt_table_hud(s.w);
  hud->library_tab = 2, hud->sheet_finish = 4, hud->sheet_flag = 1;
  s.frame(), s.frame();
  auto active = [&](UIElementId id) {
    TtUiTheme t;
    tt_ui_theme_make(&t, 0);
    const UIRenderCommand* c = s.command(id, UI_RENDER_COMMAND_RECTANGLE);
    // The active look, plain or hovered.
    return c && (c->data.rectangle.color.g == t.colors[12].g || c->data.rectangle.color.g == t.colors[13].g);
  };
  EXPECT_TRUE(active(ui_idi("BldFinish", 1))) << "mode 4 is Gloss";
  EXPECT_FALSE(active(ui_idi("BldFinish", 0)));
  EXPECT_EQ(s.text(ui_id("BtnBldBackMode")), "Per-Card Back");
  EXPECT_TRUE(active(ui_id("BtnBldBackMode")));
  EXPECT_TRUE(active(ui_id("BtnSampleCards")));
  s.click(ui_id("BtnBldBackMode"));
  s.serve();
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnBldBackMode")), "Shared Back");
  EXPECT_TRUE(active(ui_id("BtnSampleCards"))) << "always in the active look";
  s.click(ui_idi("BldSize", 4));
  EXPECT_EQ(tt_table_intent(s.w)->sheet_preset, 5u);
  s.serve();
  EXPECT_EQ(hud->sheet_preset, 4u);
  s.frame(), s.frame();
  EXPECT_TRUE(active(ui_idi("BldSize", 4)));
  struct Pick {
    const char* id;
    u32 kind;
  };
  for (const Pick& p : {Pick{"BtnPickSheet", 1}, Pick{"BtnPickToken", 2}, Pick{"BtnPickStandee", 3}, Pick{"BtnPickBoard", 4}}) {
    s.click(ui_id(p.id));
    EXPECT_EQ(tt_table_intent(s.w)->pick_image, p.kind) << p.id;
  }
  s.click(ui_id("BtnClearBoard"));
  EXPECT_EQ(tt_table_intent(s.w)->board_restore, 1u);
}

TEST(TtAssetLibrary, VorelTab) {
  LibraryScene s;
  TableHudState* hud = tt_table_hud(s.w);
  hud->library_tab = 1;
  s.frame(), s.frame();
  // Before the pack record: the demo button, two biome rows and the loading text.
  EXPECT_TRUE(s.shown(ui_id("BtnLoadVorelDemo")));
  EXPECT_TRUE(s.shown(ui_idi("VrlBiome", 3)) && s.shown(ui_idi("VrlBiome", 6)));
  EXPECT_EQ(s.element(ui_idi("VrlBiome", 4)).box.y, s.element(ui_idi("VrlBiome", 6)).box.y);
  EXPECT_GT(s.element(ui_idi("VrlBiome", 4)).box.y, s.element(ui_idi("VrlBiome", 0)).box.y);
  EXPECT_NE(s.text(ui_id("SpawnBodyScroll")).find("Loading VOREL Terrain catalog..."), std::string::npos);
  std::unique_ptr<TtVorelBundle> vorel(new TtVorelBundle());
  s.run.vorel = vorel.get();
  vorel->data_dir = "/nonexistent/qx_vorel_pack";
  vorel->failed = 1, vorel->fail_reason = "could not open catalog.json";
  s.frame(), s.frame();
  std::string body = s.prose(ui_id("SpawnBodyScroll"));
  EXPECT_NE(body.find("VOREL Terrain failed to load: could not open catalog.json"), std::string::npos) << body;
  EXPECT_EQ(body.find("Loading"), std::string::npos);
  s.click(ui_id("RetryVorelCatalog"));
  EXPECT_EQ(vorel->failed, 0u) << "Retry acts at once: the catalogue is read again";
  ASSERT_NE(vorel->catalog_read, nullptr);
  os_read_file_release(vorel->catalog_read);
  vorel->catalog_read = nullptr;
  // A loaded catalogue: only the chosen biome's items, with their catalogue indices.
  vorel->failed = 0, vorel->ready = 1, vorel->item_count = 6;
  const u32 biomes[6] = {2, 0, 2, 1, 2, 2};
  const u32 classes[6] = {2, 0, 0, 1, 3, 1};
  for (u32 i = 0; i < 6; i++) {
    vorel->items[i].biome = biomes[i], vorel->items[i].place_class = classes[i];
    string64_set(&vorel->items[i].name, i == 5 ? "100% \xc3\xa9tang of the very long northern marsh and its many reeds!!" : "Item");
  }
  hud->terrain_biome = 2;
  s.frame(), s.frame();
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(s.shown(ui_idi("VrlItem", i)), biomes[i] == 2) << i;
  EXPECT_EQ(s.text(ui_idi("VrlInfo", 0)), "Item|8-Bit \xc2\xb7 Tree");
  EXPECT_EQ(s.text(ui_idi("VrlInfo", 2)), "Item|8-Bit \xc2\xb7 Full \xc2\xb7 12.6mm");
  EXPECT_EQ(s.text(ui_idi("VrlInfo", 4)), "Item|8-Bit \xc2\xb7 Full \xc2\xb7 12.6mm");
  EXPECT_NE(s.text(ui_idi("VrlInfo", 5)).find("100% \xc3\xa9tang"), std::string::npos) << "drawn as it is";
  EXPECT_FALSE(s.shown(ui_idi("VrlThumb", 0))) << "no thumbnail loaded";
  s.click(ui_idi("VrlItem", 4));
  EXPECT_EQ(tt_table_intent(s.w)->terrain_item_place, 5u);
  s.click(ui_idi("VrlBiome", 5));
  s.serve();
  EXPECT_EQ(hud->terrain_biome, 5u);
  // The demo button starts the pack's table.json read.
  s.click(ui_id("BtnLoadVorelDemo"));
  EXPECT_EQ(tt_table_intent(s.w)->terrain_demo_load, 1u);
  vorel->data_dir = qx_src("@QX_SOURCE_DIR@" "/tests/data/vorel_terrain");
  tt_asset_library_serve(s.w, &s.meshes, nullptr, vorel.get());
  EXPECT_EQ(tt_table_intent(s.w)->terrain_demo_load, 0u);
  EXPECT_NE(vorel->demo_read, nullptr);
  EXPECT_EQ(std::string(hud->toast.value), "Loading VOREL Terrain demo...");
  // The search lists VOREL items by name or biome with their cards.
  s.type("8-bit");
  EXPECT_TRUE(s.shown(ui_idi("VrlItem", 0)) && s.shown(ui_idi("VrlItem", 5)));
  EXPECT_FALSE(s.shown(ui_idi("VrlItem", 1)));
  if (vorel->demo_read) os_read_file_release(vorel->demo_read);
}

// A VOREL item picked in the library lands on the table: the click's request, served by the
// interaction update, places the item on the hex grid at the camera's target.
TEST(TtAssetLibrary, VorelItemClickPlacesOnTheTable) {
  LibraryScene s;
  if (!type_table_find(reflect_typehash("ModelBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* types = reflect_builtin_types(&n);
    type_table_register(types, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  // Model requests stay in flight: the spawner makes pieces for models on their way.
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* assets = asset_system_create(&ad);
  ecs_resource_set(s.w, ecs_resource_declare(s.w, "AssetSystem"), assets);
  std::unique_ptr<TtVorelBundle> vorel(new TtVorelBundle());
  tt_vorel_bundle_open(vorel.get());
  for (FileRead** r : {&vorel->manifest_read, &vorel->catalog_read}) {
    if (*r) os_read_file_release(*r);
    *r = nullptr;
  }
  tt_vorel_catalog_read(vorel.get(), R"({"items":[{"id":"hex","name":"Grass","mesh":"hex.glb","baseMesh":"Single-Hex"},
    {"id":"oak","name":"Oak","mesh":"oak.glb","baseMesh":"Oak-Tree"}]})");
  ASSERT_EQ(vorel->ready, 1u);
  tt_vorel_bundle_attach(s.w, vorel.get());
  s.run.vorel = vorel.get();
  TableHudState* hud = tt_table_hud(s.w);
  hud->library_tab = 1;
  hud->terrain_biome = vorel->items[0].biome;
  tt_table_camera(s.w)->focus = v3{0.1f, 0, 0.05f};
  s.frame(), s.frame();
  auto terrain = [&] {
    std::vector<u64> out;
    EcsIter it;
    ecs_query_iter(&it, &s.pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; i++)
        if (s.piece(it.entities[i])->is_terrain) out.push_back(it.entities[i]);
    return out;
  };
  ASSERT_TRUE(terrain().empty());
  s.click(ui_idi("VrlItem", 0));
  s.serve();
  EXPECT_EQ(tt_table_intent(s.w)->terrain_item_place, 0u);
  std::vector<u64> placed = terrain();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_STREQ(s.piece(placed[0])->label.value, "Grass");
  EXPECT_EQ(std::string(hud->toast.value), "Placed Grass");
  EXPECT_NE(tt_table_grid(s.w)->terrain_snap, 0u) << "the hex grid turns on";
  // On the hex cell under the camera's target, standing on the board.
  const ColliderBody* cb = (const ColliderBody*)ecs_get(
      s.w, placed[0], ecs_component_register(s.w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
  ASSERT_NE(cb, nullptr);
  const TableGrid* g = tt_table_grid(s.w);
  i32 q = 0, r = 0;
  tt_hex_cell_at(v3{0.1f, 0, 0.05f}, g->hex_radius, g->hex_pointy != 0, &q, &r);
  const v3 c = tt_hex_cell_center(q, r, g->hex_radius, g->hex_pointy != 0);
  EXPECT_NEAR(cb->pos.x, c.x, 1e-5f);
  EXPECT_NEAR(cb->pos.z, c.z, 1e-5f);
  EXPECT_NEAR(cb->pos.y, 0.008f, 1e-5f);
  tt_vorel_bundle_attach(s.w, nullptr);
  if (vorel->arena) arena_destroy(vorel->arena);
}

TEST(TtAssetLibrary, CustomTileToggleAndBuilder) {
  LibraryScene s;
  std::unique_ptr<TtTileBuilder> tile(new TtTileBuilder());
  ui_text_field_init(&tile->name_field, &s.alloc, 64);
  s.run.tile = tile.get();
  TableHudState* hud = tt_table_hud(s.w);
  for (u32 tab : {0u, 3u, 4u, 1u, 2u}) {
    hud->library_tab = tab;
    s.frame(), s.frame();
    EXPECT_EQ(s.shown(ui_id("CustomTile")), tab == 1 || tab == 2) << tab;
  }
  s.click(ui_id("CustomTile"));
  EXPECT_EQ(tile->open, 1u);
  EXPECT_EQ(tile->relief, 2u) << "no picture yet: relief 50 percent";
  s.frame();
  EXPECT_TRUE(s.shown(ui_id("TileCreate")));
  EXPECT_FALSE(s.shown(ui_id("BtnSampleCards"))) << "the builder replaces the Builders tab";
  EXPECT_EQ(s.text(ui_id("TileRelief")), "Relief 50 percent");
  // Scale and offsets cycle through their ranges.
  std::string scales, offsets_x, offsets_z;
  for (u32 i = 0; i < 8; i++) {
    scales += s.text(ui_id("TileScale")) + ";";
    s.click(ui_id("TileScale"));
    s.frame();
  }
  EXPECT_EQ(scales, "Scale 100 percent;Scale 125 percent;Scale 150 percent;Scale 175 percent;Scale 200 percent;"
                    "Scale 50 percent;Scale 75 percent;Scale 100 percent;");
  for (u32 i = 0; i < 10; i++) {
    offsets_x += std::to_string(tile->offset_x) + " ";
    offsets_z += std::to_string(tile->offset_z) + " ";
    s.click(ui_id("TileOffsetX"));
    s.click(ui_id("TileOffsetZ"));
  }
  EXPECT_EQ(offsets_x, "0 1 2 3 4 -4 -3 -2 -1 0 ");
  EXPECT_EQ(offsets_z, offsets_x);
  tile->offset_x = -4;
  s.frame(), s.frame();
  EXPECT_EQ(s.text(ui_id("TileOffsetX")), "Horizontal offset -4/8");
  // Long biome names, the picker request and Create.
  tile->biome = 3;
  s.frame(), s.frame();
  EXPECT_EQ(s.text(ui_id("TileBiome")), "Fantasy Forest");
  s.click(ui_id("TileBiome"));
  EXPECT_EQ(tile->biome, 4u);
  s.click(ui_id("TileImage"));
  EXPECT_EQ(tt_table_intent(s.w)->pick_image, 5u);
  s.click(ui_id("TileCreate"));
  EXPECT_EQ(tile->request, 1u);
  // No preview without a picture, even with an old preview handle.
  tile->preview = (3ull << 32) | 1;
  s.frame(), s.frame();
  EXPECT_FALSE(s.shown(ui_id("TilePreview")));
  tile->image = 1;
  s.frame(), s.frame();
  EXPECT_TRUE(s.shown(ui_id("TilePreview")));
  // UV mode: no mapping, detail or offset rows; the biome and Create stay.
  s.click(ui_id("TileMode"));
  s.frame();
  EXPECT_EQ(tile->uv_mode, 1u);
  EXPECT_TRUE(s.shown(ui_id("TileTemplate")));
  for (const char* id : {"TileFit", "TileRelief", "TileOffsetX"}) EXPECT_FALSE(s.shown(ui_id(id))) << id;
  EXPECT_TRUE(s.shown(ui_id("TileBiome")) && s.shown(ui_id("TileCreate")));
  s.click(ui_id("TileTemplate"));
  EXPECT_EQ(tile->request, 2u);
  // The Built-in tab shows its catalogue with the builder still open; back on VOREL, the builder.
  hud->library_tab = 0;
  s.frame(), s.frame();
  EXPECT_TRUE(s.shown(ui_idi("SpawnItem", 0)));
  EXPECT_FALSE(s.shown(ui_id("TileCreate")));
  EXPECT_EQ(tile->open, 1u);
  hud->library_tab = 1;
  s.frame(), s.frame();
  EXPECT_TRUE(s.shown(ui_id("TileCreate")));
}

}  // namespace
