// The inspector panel and the gizmo bar over a real UI system: scripted clicks on the elements'
// boxes edit the selected piece, and each change of a frame is committed once.
#include "engine/host/host_queries.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/ui/tt_inspector_panel.h"
#include "ui/tt_hud_scene.h"

namespace {

// The scene draws the inspector panel through its draw callback, so each frame() runs the panel on
// the same state, input and piece history that the tests read afterwards. The tools state hangs on
// the scene's world: the destructor body releases it while w still exists, because the base class
// is destroyed after it.
struct PanelScene : HudScene {
  TtInspectorState* s;
  TtInspectorPanelRun run = {};
  PanelScene() {
    s = tt_inspector_init(w);
    run.meshes = &meshes;
    run.history_pieces = &pieces;
    run.frame_time = 1.0f / 60.0f;
    // The callback keeps the address of this scene, so a scene must stay where it was built; a
    // copy would still draw the first one.
    draw = [this] { tt_inspector_panel(&kit, &in, &run); };
  }
  ~PanelScene() { tt_inspector_release(w); }
  // The frame comes first so that the element has a box for the current state before the click
  // looks for it. State can be checked right after a tap, but drawn text needs one more frame.
  void tap(UIElementId id) {
    frame();
    click(id);
  }
  void tap(const char* id) { tap(ui_id(id)); }
  WorldTransform* transform(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  // Selects a piece without a click on the table. It loads the text fields from the piece and
  // clears edit_pending, so that a later 1 comes from the test's own action. The closing frame
  // lets callers read the panel's text at once.
  u64 select(u64 e) {
    s->selected = e;
    tt_inspector_load_texts(s, w, e);
    s->panel_open = 1;
    s->edit_pending = 0;
    frame();
    return e;
  }
};

TEST(InspectorPanel, HeaderGizmoButtonsAndBar) {
  PanelScene t;
  t.frame();
  EXPECT_FALSE(t.drawn(ui_id("InspectorPanel")));
  EXPECT_FALSE(t.drawn(ui_id("GizmoBar")));
  t.s->panel_open = 1;
  t.frame();
  EXPECT_NE(t.text(ui_id("InspectorPanel")).find("Click any piece on the table to inspect & edit."), std::string::npos);
  // The steps run in order and each starts from the mode the last one left. The button of the
  // current mode turns the gizmo off, and another button switches straight over, as from move to
  // rotate.
  const struct {
    const char* button;
    u32 mode;
  } steps[] = {{"BtnInsM", TT_GIZMO_MOVE}, {"BtnInsM", TT_GIZMO_OFF}, {"BtnInsM", TT_GIZMO_MOVE},
               {"BtnInsR", TT_GIZMO_ROTATE}, {"BtnInsS", TT_GIZMO_SCALE}, {"BtnInsS", TT_GIZMO_OFF}};
  for (const auto& c : steps) {
    t.tap(c.button);
    EXPECT_EQ(t.s->gizmo_mode, c.mode) << c.button;
  }
  // The bar shows while the gizmo is on and chooses its mode.
  t.s->gizmo_mode = TT_GIZMO_MOVE;
  t.frame();
  EXPECT_TRUE(t.drawn(ui_id("GizmoBar")));
  EXPECT_NE(t.text(ui_id("GizmoBar")).find("Hold Shift to snap (15 deg rot / 5cm move)"), std::string::npos);
  t.tap("BtnGizmoRotate");
  EXPECT_EQ(t.s->gizmo_mode, (u32)TT_GIZMO_ROTATE);
  t.tap("BtnGizmoOff");
  EXPECT_EQ(t.s->gizmo_mode, (u32)TT_GIZMO_OFF);
  // The tap drew its frame before the click, so the bar is still in the last drawn frame until
  // this one replaces it.
  t.frame();
  EXPECT_FALSE(t.drawn(ui_id("GizmoBar")));
  t.tap("BtnInsClose");
  EXPECT_EQ(t.s->panel_open, 0u);
}

TEST(InspectorPanel, NameTransformAndTintRows) {
  PanelScene t;
  u64 e = t.select(tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "coin"));
  EXPECT_NE(t.text(ui_id("InspectorPanel")).find("token  #"), std::string::npos);
  // Typing alone changes nothing; Enter in the field renames and sends one edit.
  ui_text_field_set_text(&t.s->name_field, "Hero", 4);
  t.frame();
  EXPECT_STREQ(t.piece(e)->label.value, "coin");
  EXPECT_EQ(t.s->edit_pending, 0u);
  qx_text_input_begin();
  t.tap("InsNameEdit");
  t.frame();
  t.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  t.frame();
  // The key state is put back by hand, so the frames of the later taps do not run with Enter held.
  t.in.keys[QX_KEY_ENTER] = KeyState{0, 0, 0};
  qx_text_input_end();
  EXPECT_STREQ(t.piece(e)->label.value, "Hero");
  EXPECT_EQ(t.s->edit_pending, 1u);
  EXPECT_STREQ(t.s->edit_out.label_bytes, "Hero");

  // "++" on Y at 2.95 gives 3.
  v3 p = {0, 2.95f, 0};
  tt_piece_set_pose(t.w, e, &p, quat{0, 0, 0, 1});
  // The rename left this at 1; without the reset the check after the tap would pass whatever the
  // button did.
  t.s->edit_pending = 0;
  t.tap("InsPosYP2");
  EXPECT_EQ(t.transform(e)->position.y, 3.0f);
  EXPECT_EQ(t.s->edit_pending, 1u);

  // The rotation rows show the angles it was built from; "+" on RY adds 5.
  quat q;
  tt_quat_from_euler_deg(&q, 45, 30, 0);
  // p still holds the height from before the tap, 2.95. Reading the pose back changes the rotation
  // alone and keeps Y at 3.
  p = t.transform(e)->position;
  tt_piece_set_pose(t.w, e, &p, q);
  t.frame();
  // text() joins the row's cells with bars: the label, two minus buttons, the angle with two
  // decimals and two plus buttons.
  EXPECT_EQ(t.text(ui_id("InsRotX")), "RX|--|-|45.00|+|++");
  EXPECT_EQ(t.text(ui_id("InsRotY")), "RY|--|-|30.00|+|++");
  EXPECT_EQ(t.text(ui_id("InsRotZ")), "RZ|--|-|0.00|+|++");
  t.tap("InsRotYP1");
  t.frame();
  // RX must still read 45.00 after the step on RY, so the turn from angles to a quaternion and
  // back does not leak into the other rows.
  EXPECT_EQ(t.text(ui_id("InsRotX")), "RX|--|-|45.00|+|++");
  EXPECT_EQ(t.text(ui_id("InsRotY")), "RY|--|-|35.00|+|++");

  // Scale "--" at 0.3 gives 0.25.
  t.piece(e)->user_scale = 0.3f;
  t.tap("InsScaleM2");
  EXPECT_NEAR(t.piece(e)->user_scale, 0.25f, 1e-6f);

  // Swatches: the current one has the thicker border; swatch 0 removes the tint.
  t.tap(ui_idi("BtnInsTint", 3));
  EXPECT_EQ(t.piece(e)->tint_rgba, 0x45C486FFu);
  t.frame();
  const UIRenderCommand* b3 = t.command(ui_idi("BtnInsTint", 3), UI_RENDER_COMMAND_BORDER);
  const UIRenderCommand* b4 = t.command(ui_idi("BtnInsTint", 4), UI_RENDER_COMMAND_BORDER);
  // Both pointers are read below, so a missing border has to end the test here.
  ASSERT_TRUE(b3 && b4);
  EXPECT_GT(b3->data.border.left, b4->data.border.left);
  t.tap(ui_idi("BtnInsTint", 0));
  EXPECT_EQ(t.piece(e)->tint_rgba, 0u);
}

TEST(InspectorPanel, FlagStateAndFinishRows) {
  PanelScene t;
  u64 die = t.select(tt_spawn_die(t.w, &t.meshes, v3{0, 0.05f, 0}, 6, 1, "d6"));
  // Six is the highest face of this die, so the tap below shows the wrap from 6 to 1.
  t.die(die)->value = 6;
  t.frame();
  EXPECT_EQ(t.text(ui_id("BtnInsDieFace")), "Face 6/6");
  EXPECT_FALSE(t.drawn(ui_id("BtnInsCardFinish")));
  t.tap("BtnInsDieFace");
  EXPECT_EQ(t.die(die)->value, 1u);
  EXPECT_EQ(t.s->edit_pending, 1u);

  u64 counter = t.select(tt_spawn_counter(t.w, &t.meshes, v3{0.2f, 0.01f, 0}, 0, "n"));
  t.tap("BtnInsStateM");
  // The counter was spawned at 0, so one step down shows that values below zero are kept.
  EXPECT_EQ(((CounterPiece*)ecs_get(t.w, counter, tt_counter_piece_id(t.w)))->value, -1);

  u64 token = t.select(tt_spawn_coin(t.w, &t.meshes, v3{-0.2f, 0.01f, 0}, 1, "c"));
  // With two states the index buttons are 0 and 1. One step down leaves one state, and button 1
  // has to go.
  t.piece(token)->state_count = 2;
  t.frame();
  EXPECT_TRUE(t.drawn(ui_idi("BtnInsStIdx", 1)));
  t.tap("BtnInsStCountM");
  t.frame();
  EXPECT_NE(t.text(ui_id("InsMultiStateRow")).find("States: 1"), std::string::npos);
  EXPECT_FALSE(t.drawn(ui_idi("BtnInsStIdx", 1)));
  t.tap("BtnInsLock");
  EXPECT_EQ(t.piece(token)->locked, 1u);

  // A chip taken to 0 states shows five again in the next frame.
  u64 chip = t.select(tt_spawn_chip(t.w, &t.meshes, v3{0.3f, 0.01f, 0}, 2, "chip"));
  EXPECT_EQ(t.piece(chip)->state_count, 5u);
  t.piece(chip)->state_count = 2;
  t.tap("BtnInsStCountM");
  t.frame();
  EXPECT_EQ(t.piece(chip)->state_count, 5u);

  // Cards show their finish and orientation.
  u64 card = t.select(tt_spawn_card(t.w, &t.meshes, v3{-0.3f, 0.01f, 0}, true, 5, 0));
  // No extra frame is needed here, since select() has already drawn the card's rows.
  EXPECT_EQ(t.text(ui_id("InsCardFinishRow")), "Finish: Matte|Portrait");
  t.tap("BtnInsCardFinish");
  EXPECT_EQ(t.piece(card)->card_finish, 1u);
}

}  // namespace
