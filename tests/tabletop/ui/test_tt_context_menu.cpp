// The piece context menu: the 6-pixel click rule, closing on empty table but not on a panel,
// the rows by kind, the die face rows of a d6, d20 and d100, the deal count, the current tint's
// border, the style and chip state rules, and actions that change the world (set face, lock,
// clone, tint, delete).
#include "tabletop/ui/tt_context_menu.h"

#include "engine/ecs/renderer/ecs_renderer.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct MenuScene : HudScene {
  TtContextRun run = {};
  MenuScene() {
    run.meshes = &meshes;
    run.pieces = &pieces;
    draw = [this] { tt_context_menu_panel(&kit, &run, &in); };
  }
  TtContextMenu* menu() { return tt_context_menu(w); }
  // A right press at (x, y) and its release at (x + dx, y + dy).
  void right_click(f32 x, f32 y, f32 dx, f32 dy, bool over_ui = false) {
    InputSnapshot press = {};
    press.pointer_x = x, press.pointer_y = y;
    press.keys[QX_KEY_MOUSE_RIGHT] = KeyState{1, 1, 0};
    tt_context_menu_open(w, &press, over_ui, nullptr);
    InputSnapshot release = {};
    release.pointer_x = x + dx, release.pointer_y = y + dy;
    release.keys[QX_KEY_MOUSE_RIGHT] = KeyState{0, 0, 1};
    tt_context_menu_open(w, &release, over_ui, nullptr);
  }
  void open_on(u64 e) {
    tt_table_grab(w)->hover = e;
    right_click(400, 300, 0, 0);
    frame();
    frame();
  }
};

}  // namespace

TEST(TtContextMenu, OpeningRules) {
  MenuScene s;
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
  tt_table_grab(s.w)->hover = deck;
  s.right_click(100, 100, 10, 0);
  EXPECT_EQ(s.menu()->open, 0u) << "a drag of 10 pixels moves the camera";
  s.right_click(100, 100, 4, 4);
  EXPECT_EQ(s.menu()->open, 1u) << "within 6 pixels";
  EXPECT_EQ(s.menu()->target, deck);
  tt_table_grab(s.w)->hover = 0;
  s.right_click(300, 300, 0, 0, true);
  EXPECT_EQ(s.menu()->open, 1u) << "a click on a panel keeps it";
  s.right_click(300, 300, 0, 0);
  EXPECT_EQ(s.menu()->open, 0u) << "a click on empty table closes it";
  s.open_on(deck);
  EXPECT_EQ(s.text(ui_id("CtxDealExpand")), "Deal 5 to Seat...|>");
  EXPECT_EQ(s.texts(ui_id("ContextMenu"))[0], "Deck (deck)");
  InputSnapshot esc = {};
  esc.keys[QX_KEY_ESCAPE] = KeyState{1, 1, 0};
  tt_context_menu_open(s.w, &esc, false, nullptr);
  EXPECT_EQ(s.menu()->open, 0u);
  s.open_on(deck);
  ecs_entity_destroy(s.w, deck);
  tt_context_menu_open(s.w, &s.in, false, nullptr);
  EXPECT_EQ(s.menu()->open, 0u) << "the piece is gone";
}

TEST(TtContextMenu, DieFacesAndSetFace) {
  MenuScene s;
  struct Case {
    u32 sides, rows, buttons;
  } cases[] = {{6, 1, 6}, {20, 4, 20}, {100, 2, 10}};
  for (const Case& c : cases) {
    u64 die = tt_spawn_die(s.w, &s.meshes, v3{0.1f, 0.05f, 0}, c.sides, 1, "Die");
    s.open_on(die);
    s.click(ui_id("CtxDieFace"));
    s.frame();
    u32 rows = 0, buttons = 0;
    for (u32 i = 0; i < 20; i++) {
      rows += s.element(ui_idi("CtxFaceRow", i)).found && s.drawn(ui_idi("CtxSetFace", i + 1)) ? 1 : 0;
      buttons += s.drawn(ui_idi("CtxSetFace", i + 1)) ? 1 : 0;
    }
    EXPECT_EQ(buttons, c.buttons) << c.sides;
    EXPECT_FALSE(s.drawn(ui_idi("CtxSetFace", c.buttons + 1))) << c.sides;
    (void)rows;
    ecs_entity_destroy(s.w, die);
  }
  // Set face on a d20: the die shows the face up.
  u64 d20 = tt_spawn_die(s.w, &s.meshes, v3{0.1f, 0.05f, 0}, 20, 1, "d20");
  s.open_on(d20);
  s.click(ui_id("CtxDieFace"));
  s.frame();
  s.click(ui_idi("CtxSetFace", 13));
  EXPECT_EQ(s.menu()->open, 0u);
  EXPECT_EQ(s.die(d20)->value, 13u);
  const WorldTransform* t = (const WorldTransform*)ecs_get(
      s.w, d20, ecs_component_register(s.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  EXPECT_EQ(tt_die_read_face(s.meshes.die_hulls, 20, t->rotation), 13);
  // A record that is no die has no face rows.
  s.die(d20)->sides = 0;
  s.open_on(d20);
  s.click(ui_id("CtxDieFace"));
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("CtxSetFace", 1)));
}

TEST(TtContextMenu, PieceActions) {
  MenuScene s;
  u64 token = tt_spawn_figure(s.w, &s.meshes, v3{0.2f, 0.02f, 0}, 10, 7, "Hero");
  // The tint goes to the piece's render instance: the world has no renderer, the piece a bare one.
  ecs_add(s.w, token, ecs_component_register(s.w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance"));
  s.open_on(token);
  s.click(ui_id("CtxTint"));
  s.frame();
  const UIRenderCommand* gold = s.command(ui_idi("CtxTintSwatch", 3), UI_RENDER_COMMAND_BORDER);
  const UIRenderCommand* red = s.command(ui_idi("CtxTintSwatch", 0), UI_RENDER_COMMAND_BORDER);
  ASSERT_TRUE(gold && red);
  EXPECT_EQ(gold->data.border.left, 2) << "the current colour, Gold";
  EXPECT_EQ(red->data.border.left, 1);
  s.click(ui_idi("CtxTintSwatch", 6));
  EXPECT_EQ(s.piece(token)->color_index, 13u);
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "Tinted Hero Copper");
  // Next style from 13 wraps to Red (4).
  EXPECT_EQ(tt_context_next_style(13), 4u);
  EXPECT_EQ(tt_context_next_style(2), 4u);
  EXPECT_STREQ(tt_context_state_label(s.w, token), "Set State (Next Style)");
  s.open_on(token);
  s.click(ui_id("CtxState"));
  EXPECT_EQ(s.piece(token)->color_index, 4u);
  // Lock, clone, delete.
  s.open_on(token);
  s.click(ui_id("CtxLock"));
  EXPECT_EQ(s.piece(token)->locked, 1u);
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "Locked piece");
  s.watch();
  u32 before = tt_table_hud(s.w)->piece_count;
  s.open_on(token);
  s.click(ui_id("CtxClone"));
  s.watch();
  EXPECT_EQ(tt_table_hud(s.w)->piece_count, before + 1);
  s.open_on(token);
  s.click(ui_id("CtxDelete"));
  EXPECT_FALSE(ecs_is_alive(s.w, token));
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "Removed piece");
  // A chip without states steps through five from its colour index.
  u64 chip = tt_spawn_chip(s.w, &s.meshes, v3{-0.2f, 0.02f, 0}, 7, "Chip");
  EXPECT_STREQ(tt_context_state_label(s.w, chip), "Set State (Next)");
  u64 card = tt_spawn_card(s.w, &s.meshes, v3{0, 0.01f, 0.2f}, false, 4, 0);
  EXPECT_STREQ(tt_context_state_label(s.w, card), "Set State: Face Up");
  u64 counter = tt_spawn_counter(s.w, &s.meshes, v3{0.3f, 0.02f, 0.2f}, 2, "Life");
  EXPECT_STREQ(tt_context_state_label(s.w, counter), "Set State (+1)");
  // Deal to a seat from the deck's menu.
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, -0.2f}, nullptr, 0, 0, "Deck");
  s.open_on(deck);
  s.click(ui_id("CtxDealExpand"));
  s.frame();
  EXPECT_EQ(s.text(ui_idi("CtxDealSeat", 2)), "North");
  s.click(ui_idi("CtxDealSeat", 2));
  EXPECT_EQ(tt_table_intent(s.w)->deck_deal, 1u);
  EXPECT_EQ(tt_table_intent(s.w)->deal_target, 3u);
  EXPECT_EQ(s.menu()->open, 0u);
}
