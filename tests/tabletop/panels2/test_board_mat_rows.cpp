// The board mat rows at the end of the table settings panel: the closed list, the biome browser's
// groups and wrapping arrows, presets applied at once (a first mat at 0.18 m), thumbnails only once
// loaded, the tile scale slider's limits, the alignment toggle, the custom image request and the
// rows left out for a client.
#include "tabletop/ui/tt_table_settings_panel.h"

#include "tabletop/ui/tt_hud_scene.h"

#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"

namespace {

struct MatScene : HudScene {
  TtBoardMatRun mats = {&meshes, nullptr, nullptr};
  // Tall enough that the panel shows its last rows without scrolling.
  MatScene() : HudScene(1280, 1800) {
    tt_settings_defaults(tt_settings(w));
    tt_table_hud(w)->table_settings_open = 1;
    draw = [this] { tt_table_settings_panel(&kit, &mats, &in); };
    frame();
    frame();
  }
  TableHudState* hud() { return tt_table_hud(w); }
  // The fill colour of a button with the pointer away from the panel (hover changes the look).
  UIColor fill(UIElementId id) {
    if (in.pointer_x != 4 || in.pointer_y != 1796) {
      in.pointer_x = 4, in.pointer_y = 1796;
      frame();
    }
    const UIRenderCommand* c = command(id, UI_RENDER_COMMAND_RECTANGLE);
    return c ? c->data.rectangle.color : UIColor{};
  }
  static bool same(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
  // The presets the browser lists this frame.
  std::vector<u32> listed() {
    std::vector<u32> out;
    for (u32 i = 0; i <= 12; i++)
      if (drawn(ui_idi("BoardMat", i))) out.push_back(i);
    return out;
  }
  // Presses on the track's centre, moves the pointer by dx with the button down, releases.
  void drag_track(f32 dx) {
    UIElementData t = element(ui_id("MatScale"));
    ASSERT_TRUE(t.found);
    in.pointer_x = t.box.x + t.box.width / 2, in.pointer_y = t.box.y + t.box.height / 2;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 0, 0};
    in.pointer_x += dx;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    frame();
  }
};

}  // namespace

TEST(PanelsBoardMat, Groups) {
  // The group a start shows, and where the arrows go from it.
  struct Case {
    u32 start, first, end, prev, next;
  } cases[] = {
      {0, 1, 3, 10, 3},  {1, 1, 3, 10, 3},   {3, 3, 5, 1, 5},   {5, 5, 7, 3, 7},
      {7, 7, 9, 5, 9},   {9, 9, 10, 7, 10},  {10, 10, 12, 9, 1},
  };
  for (const Case& c : cases) {
    u32 s = 0, e = 0;
    tt_board_mat_group(c.start, &s, &e);
    EXPECT_EQ(s, c.first) << c.start;
    EXPECT_EQ(e, c.end) << c.start;
    EXPECT_EQ(tt_board_mat_prev_group(c.start), c.prev) << c.start;
    EXPECT_EQ(tt_board_mat_next_group(c.start), c.next) << c.start;
  }
}

TEST(PanelsBoardMat, ClosedListBrowserAndPresets) {
  MatScene p;
  // Closed: the three buttons, no browser, no scale rows for the plain mat.
  EXPECT_TRUE(p.drawn(ui_id("MatPlain")));
  EXPECT_EQ(p.text(ui_id("MatVorel")), "VOREL");
  EXPECT_EQ(p.text(ui_id("MatCustom")), "Custom image...");
  EXPECT_TRUE(p.listed().empty());
  EXPECT_FALSE(p.drawn(ui_id("MatPrevBiome")));
  EXPECT_FALSE(p.drawn(ui_id("MatScale")));
  // The rows come last, under the play surface rows.
  EXPECT_GT(p.element(ui_id("MatPlain")).box.y, p.element(ui_idi("TableSurf", 7)).box.y);
  UIColor active = p.fill(ui_id("MatPlain")), idle = p.fill(ui_id("MatCustom"));
  ASSERT_FALSE(MatScene::same(active, idle));

  // Open: the Desert group first; the arrows walk the groups and wrap both ways, the new group
  // showing from the frame after the click.
  p.click(ui_id("MatVorel"));
  EXPECT_EQ(p.meshes.mat_list_open, 1u);
  p.frame();
  EXPECT_TRUE(MatScene::same(p.fill(ui_id("MatVorel")), active));
  EXPECT_EQ(p.listed(), (std::vector<u32>{1, 2}));
  EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find("<|Desert|>"), std::string::npos);
  struct Step {
    const char* arrow;
    std::vector<u32> shown;
    const char* biome;
  } steps[] = {
      {"MatPrevBiome", {10, 11}, "Muddy Battlefield"}, {"MatNextBiome", {1, 2}, "Desert"},
      {"MatNextBiome", {3, 4}, "Highlands"},           {"MatNextBiome", {5, 6}, "Fantasy Forest"},
      {"MatNextBiome", {7, 8}, "Frozen Tundra"},       {"MatNextBiome", {9}, "8-bit"},
      {"MatPrevBiome", {7, 8}, "Frozen Tundra"},       {"MatNextBiome", {9}, "8-bit"},
      {"MatNextBiome", {10, 11}, "Muddy Battlefield"}, {"MatNextBiome", {1, 2}, "Desert"},
  };
  for (const Step& s : steps) {
    p.click(ui_id(s.arrow));
    p.frame();
    EXPECT_EQ(p.listed(), s.shown) << s.arrow << " to " << s.biome;
    EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find(s.biome), std::string::npos) << s.biome;
  }

  // A thumbnail shows once its texture is loaded (a handle with upper bits), and only then.
  p.meshes.board_mat_textures[2 * 2 + 1] = (7ull << 32) | 3;
  p.frame();
  EXPECT_TRUE(p.drawn(ui_idi("BoardMatThumb", 2)));
  EXPECT_FALSE(p.drawn(ui_idi("BoardMatThumb", 1)));
  UIElementData thumb = p.element(ui_idi("BoardMatThumb", 2));
  EXPECT_FLOAT_EQ(thumb.box.width, 26);
  EXPECT_LT(thumb.box.x, p.element(ui_idi("BoardMat", 2)).box.x);

  // A terrain mat chosen with no scale applies at once at 0.18 m and shows 180 mm; the history is
  // dirty; the custom button stays idle.
  p.hud()->mat_tile = 0;
  tt_table_history(p.w)->dirty = 0;
  p.click(ui_idi("BoardMat", 2));
  EXPECT_EQ(p.hud()->mat_index, 2u);
  EXPECT_FLOAT_EQ(p.hud()->mat_tile, 0.18f);
  EXPECT_EQ(tt_table_history(p.w)->dirty, 1u);
  p.frame();
  EXPECT_TRUE(MatScene::same(p.fill(ui_idi("BoardMat", 2)), active));
  EXPECT_FALSE(MatScene::same(p.fill(ui_idi("BoardMat", 1)), active));
  EXPECT_FALSE(MatScene::same(p.fill(ui_id("MatCustom")), active));
  EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find("Tile scale  180 mm"), std::string::npos);
  EXPECT_TRUE(p.drawn(ui_id("MatScale")));
  // Another writer's scale shows the next frame; a chosen mat keeps a positive scale.
  p.hud()->mat_tile = 0.3f;
  p.click(ui_idi("BoardMat", 1));
  EXPECT_FLOAT_EQ(p.hud()->mat_tile, 0.3f);
  p.frame();
  EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find("Tile scale  300 mm"), std::string::npos);

  // Plain hides the scale rows again.
  p.click(ui_id("MatPlain"));
  EXPECT_EQ(p.hud()->mat_index, 0u);
  p.frame();
  EXPECT_FALSE(p.drawn(ui_id("MatScale")));
  EXPECT_TRUE(MatScene::same(p.fill(ui_id("MatPlain")), active));
}

TEST(PanelsBoardMat, SliderAlignmentAndCustomImage) {
  for (f32 scale : {1.0f, 1.5f}) {
    MatScene p;
    p.access->ui_scale = scale;
    p.hud()->mat_index = 4;
    p.hud()->mat_tile = 0.18f;
    p.frame();
    p.frame();
    UIElementData track = p.element(ui_id("MatScale"));
    ASSERT_TRUE(track.found);
    EXPECT_FLOAT_EQ(track.box.width, 240 * scale);
    // The knob sits on the track where the value puts it, in window pixels.
    UIElementData knob = p.element(ui_id("MatScaleKnob"));
    f32 usable = (240 - 8) * scale;
    EXPECT_NEAR(knob.box.x - track.box.x, (0.18f - 0.045f) / 0.675f * usable, 0.01f);

    // A drag moves the value by the pointer's movement over the usable track.
    tt_table_history(p.w)->dirty = 0;
    p.drag_track(usable / 10);
    EXPECT_NEAR(p.hud()->mat_tile, 0.18f + 0.0675f, 1e-4f) << scale;
    EXPECT_EQ(tt_table_history(p.w)->dirty, 1u);
    // Dragged far either way it stops at 720 mm and 45 mm.
    p.drag_track(5000);
    EXPECT_FLOAT_EQ(p.hud()->mat_tile, 0.72f);
    EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find("Tile scale  720 mm"), std::string::npos);
    EXPECT_NEAR(p.element(ui_id("MatScaleKnob")).box.x - track.box.x, usable, 0.01f);
    p.drag_track(-5000);
    EXPECT_FLOAT_EQ(p.hud()->mat_tile, 0.045f);
    EXPECT_NE(p.text(ui_id("TableSettingsPanel")).find("Tile scale  45 mm"), std::string::npos);
    // A press off the track drags nothing.
    UIElementData align = p.element(ui_id("MatAlign"));
    p.in.pointer_x = align.box.x + 2, p.in.pointer_y = align.box.y + align.box.height + 40;
    p.frame();
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    p.frame();
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 0, 0};
    p.in.pointer_x += 200;
    p.frame();
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
    p.frame();
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    EXPECT_FLOAT_EQ(p.hud()->mat_tile, 0.045f);

    // The alignment flips both ways and marks the history.
    tt_table_history(p.w)->dirty = 0;
    p.click(ui_id("MatAlign"));
    EXPECT_EQ(p.hud()->mat_aligned, 1u);
    EXPECT_EQ(tt_table_history(p.w)->dirty, 1u);
    p.click(ui_id("MatAlign"));
    EXPECT_EQ(p.hud()->mat_aligned, 0u);

    // The custom button asks the image picker for a board mat; it is active for preset 12 only.
    p.click(ui_id("MatCustom"));
    EXPECT_EQ(tt_table_intent(p.w)->pick_image, 7u);
    UIColor idle = p.fill(ui_id("MatCustom"));
    p.hud()->mat_index = 12;
    p.frame();
    EXPECT_FALSE(MatScene::same(p.fill(ui_id("MatCustom")), idle));
    EXPECT_TRUE(MatScene::same(p.fill(ui_id("MatPlain")), idle));
  }
}

TEST(PanelsBoardMat, HiddenForAClientAndWithoutMats) {
  MatScene p;
  p.meshes.mat_rows_hidden = 1;
  p.frame();
  EXPECT_TRUE(p.drawn(ui_idi("TableSurf", 7)));
  EXPECT_FALSE(p.drawn(ui_id("MatPlain")));
  EXPECT_EQ(p.text(ui_id("TableSettingsPanel")).find("Board Mat"), std::string::npos);
  p.meshes.mat_rows_hidden = 0;
  p.frame();
  EXPECT_TRUE(p.drawn(ui_id("MatPlain")));
  // The panel closed: no rows.
  p.hud()->table_settings_open = 0;
  p.frame();
  EXPECT_FALSE(p.drawn(ui_id("MatPlain")));
}


// The mat thumbnails keep to the device's texture slots: with every preset's thumbnail and the
// chosen mat's image requested, nothing goes while the browser shows a biome and slots remain;
// once a view has held for three frames, the thumbnails not shown go when fewer than 6 slots are
// free, and all of them when the browser is folded or the panel closed. The mat image stays, and a
// let-go thumbnail is requested again when its biome is shown.
TEST(PanelsBoardMat, ThumbnailsKeepToTheTextureSlots) {
  MatScene p;
  if (!type_table_find(reflect_typehash("TextureBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* types = reflect_builtin_types(&n);
    type_table_register(types, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* assets = asset_system_create(&ad);
  ASSERT_NE(assets, nullptr);
  TtMeshes* L = &p.meshes;
  for (u32 i = 1; i <= 11; ++i) tt_board_mat_texture(L, nullptr, assets, i, true);
  tt_board_mat_texture(L, nullptr, assets, 6, false);  // the chosen mat's own image
  auto held = [&]() {
    u32 m = 0;
    for (u32 i = 1; i <= 11; ++i) m |= tt_handle_valid(L->board_mat_assets[i * 2 + 1]) ? 1u << i : 0u;
    return m;
  };
  ASSERT_EQ(held(), 0xFFEu);

  // The view the step is given: the panel's browser, folded or closed, and left out for a client.
  p.hud()->table_settings_open = 1;
  L->mat_list_open = 1;
  L->mat_biome_start = 0;
  EXPECT_EQ(tt_board_mat_shown_start(p.w, L), 1);
  L->mat_biome_start = 5;
  EXPECT_EQ(tt_board_mat_shown_start(p.w, L), 5);
  L->mat_rows_hidden = 1;
  EXPECT_EQ(tt_board_mat_shown_start(p.w, L), -1);
  L->mat_rows_hidden = 0;
  L->mat_list_open = 0;
  EXPECT_EQ(tt_board_mat_shown_start(p.w, L), -1);
  L->mat_list_open = 1;
  p.hud()->table_settings_open = 0;
  EXPECT_EQ(tt_board_mat_shown_start(p.w, L), -1);

  struct Step {
    i32 shown;
    u32 free_slots, frames, mask;
  } steps[] = {
      {3, 40, 8, 0xFFEu},  // Highlands shown, slots to spare: all kept
      {3, 5, 1, 0x018u},   // short, the view long held: all but Highlands (3, 4) go at once
      {1, 40, 1, 0x018u},  // Desert shown: kept while they last
      {1, 5, 2, 0x018u},   // short again, but the new view has held only 2 frames: kept
      {1, 5, 1, 0x000u},   // ... the third: Highlands goes
      {-1, 40, 3, 0x000u}, // closed: nothing left to let go
  };
  for (const Step& s : steps) {
    for (u32 k = 0; k < s.frames; ++k) tt_board_mat_thumbnails_step(L, assets, s.shown, s.free_slots);
    EXPECT_EQ(held(), s.mask) << s.shown << " " << s.free_slots;
  }
  // Requested again when shown (Desert, then Frozen Tundra), then the panel closes with slots to
  // spare: they go once closed for three frames.
  tt_board_mat_thumbnails_step(L, assets, 7, 40);
  for (u32 i : {1u, 2u, 7u, 8u}) tt_board_mat_texture(L, nullptr, assets, i, true);
  EXPECT_EQ(held(), 0x186u);
  for (u32 k = 0; k < 3; ++k) {
    EXPECT_EQ(tt_board_mat_thumbnails_step(L, assets, -1, 40), 0u) << k;
    EXPECT_EQ(held(), 0x186u);
  }
  EXPECT_EQ(tt_board_mat_thumbnails_step(L, assets, -1, 40), 4u);
  EXPECT_EQ(held(), 0u);
  EXPECT_TRUE(tt_handle_valid(L->board_mat_assets[6 * 2]));
  EXPECT_EQ(L->board_mat_textures[1 * 2 + 1], 0u);
}
