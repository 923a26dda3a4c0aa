// The keyboard layer (bindings, presets, Ctrl keeps printed letters, Ctrl+S, Ctrl+K, Escape and the
// layers, Home in chess, the focus ring, the hot-seat curtain) and the keyboard cursor (start,
// steps in the view's quarter turns, clamps, Enter and End, leaving with a carried piece).
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

using namespace erb_test;

namespace {

u32 K(char c) { return QX_KEY_A + (u32)(c - 'A'); }

struct Keys {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtAccess* a;
  InputSnapshot raw;
  TtHotkeyFrame frame = {1280, 720, 0, 0, 0, 0};
  Keys() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_settings_defaults(tt_settings(w));
    a = (TtAccess*)calloc(1, sizeof(TtAccess));
    memset(&raw, 0, sizeof(raw));
  }
  ~Keys() {
    free(a);
    ecs_world_destroy(w);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // One frame: the keys listed go down this frame (held keys stay down).
  InputSnapshot* frame_with(std::initializer_list<u32> pressed, std::initializer_list<u32> held = {}) {
    for (KeyState& k : raw.keys) k = KeyState{0, 0, 0};
    for (u32 k : held) raw.keys[k] = KeyState{1, 0, 0};
    for (u32 k : pressed) raw.keys[k] = KeyState{1, 1, 0};
    return tt_hotkeys_run(w, a, &raw, &frame);
  }
};

}  // namespace

TEST(TtKeys, BindingsPresetsAndControl) {
  Keys t;
  TtSettings* s = tt_settings(t.w);
  // Binding "Flip" (logical F) to the physical G key swaps the two.
  t.a->binding_letter = 6;
  InputSnapshot* in = t.frame_with({K('G')});
  EXPECT_EQ(s->key_bindings[5], 6u);
  EXPECT_EQ(s->key_bindings[6], 5u);
  EXPECT_EQ(t.a->binding_letter, 0u);
  EXPECT_EQ(s->save_requested, 1u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Key binding saved");
  EXPECT_FALSE(in->keys[K('F')].pressed);  // no remapping in the capture frame
  in = t.frame_with({K('G')});
  EXPECT_TRUE(in->keys[K('F')].pressed);   // physical G flips
  EXPECT_FALSE(in->keys[K('G')].pressed);
  in = t.frame_with({K('F')});
  EXPECT_TRUE(in->keys[K('G')].pressed);   // physical F is the gizmo
  // Control keeps the printed letters.
  in = t.frame_with({K('G')}, {QX_KEY_LEFT_CONTROL});
  EXPECT_TRUE(in->keys[K('G')].pressed);
  EXPECT_FALSE(in->keys[K('F')].pressed);
  // TTS controls: physical M is Peek zoom (logical Z), physical Z is logical M.
  tt_key_preset_apply(t.w, 1);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "TTS controls applied");
  in = t.frame_with({K('M')});
  EXPECT_TRUE(in->keys[K('Z')].pressed);
  EXPECT_FALSE(in->keys[K('M')].pressed);
  tt_key_preset_apply(t.w, 0);
  for (u32 i = 0; i < 26; ++i) EXPECT_EQ(s->key_bindings[i], i);
  u32 letter = 99;
  EXPECT_STREQ(tt_key_action_label(15, &letter), "Peek zoom");
  EXPECT_EQ(letter, 25u);
  EXPECT_STREQ(tt_key_action_label(7, &letter), "Lock");
  EXPECT_EQ(tt_key_action_label(16, nullptr), nullptr);
}

TEST(TtKeys, ShortcutsLayersAndFocus) {
  Keys t;
  // Ctrl+S raises the save request and swallows S; a client of a hosted room does not save.
  InputSnapshot* in = t.frame_with({K('S')}, {QX_KEY_LEFT_CONTROL});
  EXPECT_EQ(tt_table_intent(t.w)->save_table, 1u);
  EXPECT_FALSE(in->keys[K('S')].down);
  tt_table_intent(t.w)->save_table = 0;
  t.frame.client = 1;
  t.frame_with({K('S')}, {QX_KEY_LEFT_CONTROL});
  EXPECT_EQ(tt_table_intent(t.w)->save_table, 0u);
  t.frame.client = 0;
  // Ctrl+K opens the palette (its keys are then swallowed), and not during a chess puzzle.
  in = t.frame_with({K('K')}, {QX_KEY_LEFT_CONTROL});
  EXPECT_EQ(t.a->palette_open, 1u);
  EXPECT_FALSE(in->keys[K('K')].pressed);
  // Escape while capturing a binding cancels the capture and leaves the palette open; a second
  // Escape closes the palette's layer.
  t.a->binding_letter = 3;
  t.a->layer_request = 1u << 15;
  t.a->layer_stamp[15] = 4;
  t.frame_with({QX_KEY_ESCAPE});
  EXPECT_EQ(t.a->binding_letter, 0u);
  EXPECT_EQ(t.a->palette_open, 1u);
  t.a->layer_request = 1u << 15;
  t.frame_with({QX_KEY_ESCAPE});
  EXPECT_EQ(t.a->palette_open, 0u);
  tt_table_turns(t.w)->puzzle = 1;
  t.frame_with({K('K')}, {QX_KEY_LEFT_CONTROL});
  EXPECT_EQ(t.a->palette_open, 0u);
  tt_table_turns(t.w)->puzzle = 0;
  // Escape closes the top layer: the welcome panel (14) opened after the names panel (23).
  t.a->welcome_open = 1;
  t.a->names_open = 1;
  t.a->layer_request = (1u << 14) | (1u << 23);
  t.a->layer_stamp[23] = 5;
  t.a->layer_stamp[14] = 6;
  t.frame_with({QX_KEY_ESCAPE});
  EXPECT_EQ(t.a->top_layer, 14u);
  EXPECT_EQ(t.a->welcome_open, 0u);
  EXPECT_EQ(t.a->names_open, 1u);
  t.a->names_open = 0;
  // Home frames the board in chess only.
  t.frame_with({QX_KEY_HOME});
  EXPECT_EQ(tt_table_camera(t.w)->previous_view_saved, 0u);
  tt_table_turns(t.w)->classic = 1;
  t.frame_with({QX_KEY_HOME});
  EXPECT_EQ(tt_table_camera(t.w)->previous_view_saved, 1u);
  EXPECT_EQ(tt_table_camera(t.w)->distance_goal, 1.17f);
  // The focus ring: Tab takes the first element of the top layer, Shift+Tab from nothing the last;
  // elements of lower layers are skipped; Enter activates the focused element.
  auto register_three = [&]() {
    t.a->focus_count = 3;
    const u64 ids[3] = {11, 22, 33};
    const u32 layers[3] = {0, 15, 15};
    for (u32 i = 0; i < 3; ++i) {
      t.a->focus_ids[i] = ids[i];
      t.a->focus_layers[i] = layers[i];
    }
    t.a->layer_request = 1u << 15;
    t.a->layer_stamp[15] = 9;
    t.a->palette_open = 1;
  };
  register_three();
  t.frame_with({QX_KEY_TAB});
  EXPECT_EQ(t.a->focus, 22u);
  EXPECT_EQ(t.a->focus_count, 0u);
  register_three();
  t.a->focus = 0;
  t.frame_with({QX_KEY_TAB}, {QX_KEY_LEFT_SHIFT});
  EXPECT_EQ(t.a->focus, 33u);
  register_three();
  t.frame_with({QX_KEY_ENTER});
  EXPECT_EQ(t.a->activate, 1u);
}

TEST(TtKeys, HotSeatCurtainTakesEveryKey) {
  Keys t;
  TtHotkeyFrame f = t.frame;
  f.hotseat_curtain = 1;
  for (KeyState& k : t.raw.keys) k = KeyState{0, 0, 0};
  t.raw.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  t.raw.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  t.raw.keys[K('R')] = KeyState{1, 1, 0};
  InputSnapshot* in = tt_hotkeys_run(t.w, t.a, &t.raw, &f);
  for (u32 k = 0; k < QX_KEY_COUNT; ++k) EXPECT_FALSE(in->keys[k].down || in->keys[k].pressed) << k;
  EXPECT_EQ(t.a->activate, 1u);
}

TEST(TtKeys, KeyboardCursor) {
  Keys t;
  TableGrab* g = tt_table_grab(t.w);
  TableGrid* grid = tt_table_grid(t.w);
  TableCamera* cam = tt_table_camera(t.w);
  grid->mode = 0;
  grid->cell = 0.05f;
  // F6 while the mouse button is down does not start the cursor; F6 alone does.
  t.frame_with({QX_KEY_F1 + 5}, {QX_KEY_MOUSE_LEFT});
  EXPECT_EQ(g->kbd_active, 0u);
  t.frame_with({QX_KEY_F1 + 5});
  ASSERT_EQ(g->kbd_active, 1u);
  EXPECT_EQ(g->kbd_cursor.x, 0.0f);
  EXPECT_EQ(g->kbd_cursor.z, 0.06f);  // the camera's focus goal, off the grid
  // Shift+arrow on a 0.05 m grid moves 0.0125 m; the arrows are used up.
  InputSnapshot* in = t.frame_with({QX_KEY_RIGHT}, {QX_KEY_LEFT_SHIFT});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, 0.0125f);
  EXPECT_FALSE(in->keys[QX_KEY_RIGHT].pressed);
  grid->cell = 0;
  t.frame_with({QX_KEY_RIGHT});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, 0.0225f);
  t.frame_with({QX_KEY_RIGHT}, {QX_KEY_LEFT_SHIFT});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, 0.025f);
  // Yawed by 100 degrees the arrows move along the 90-degree view: Up goes towards -x.
  cam->yaw = 100.0f * 3.14159265f / 180.0f;
  grid->cell = 0.05f;
  t.frame_with({QX_KEY_UP});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, -0.025f);
  EXPECT_FLOAT_EQ(g->kbd_cursor.z, 0.06f);
  cam->yaw = 0;
  // Clamped 4 cm inside a 1.8 x 1.2 table.
  for (u32 i = 0; i < 40; ++i) t.frame_with({QX_KEY_RIGHT, QX_KEY_DOWN});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, 0.86f);
  EXPECT_FLOAT_EQ(g->kbd_cursor.z, 0.56f);
  // Enter is the button; End passes the turn only with the button up and no puzzle.
  t.frame_with({QX_KEY_ENTER});
  EXPECT_EQ(g->kbd_down, 1u);
  EXPECT_EQ(g->kbd_pressed, 1u);
  t.frame_with({QX_KEY_END});
  EXPECT_EQ(tt_table_intent(t.w)->turn_advance, 0u);
  // Escape ends the cursor and delivers the release in the same frame.
  t.frame_with({QX_KEY_ESCAPE});
  EXPECT_EQ(g->kbd_active, 0u);
  EXPECT_EQ(g->kbd_leaving, 1u);
  EXPECT_EQ(g->kbd_released, 1u);
  EXPECT_EQ(g->kbd_down, 0u);
  t.frame_with({QX_KEY_F1 + 5});
  t.frame_with({QX_KEY_END});
  EXPECT_EQ(tt_table_intent(t.w)->turn_advance, 1u);
  tt_table_intent(t.w)->turn_advance = 0;
  // Chess: the cursor starts on the square in front of the player, steps 9 cm.
  t.frame_with({QX_KEY_F1 + 5});
  tt_table_turns(t.w)->classic = 1;
  tt_table_turns(t.w)->view_seat = 2;
  t.frame_with({QX_KEY_F1 + 5});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, 0.045f);
  EXPECT_FLOAT_EQ(g->kbd_cursor.z, -0.225f);
  t.frame_with({QX_KEY_LEFT});
  EXPECT_FLOAT_EQ(g->kbd_cursor.x, -0.045f);
  EXPECT_FLOAT_EQ(tt_rack_slot_position(0, 0).x, -0.208f);
  EXPECT_FLOAT_EQ(tt_rack_slot_position(3, 7).z, 0.032f);
}

TEST(TtKeys, APanelHoldsTheKeysOnlyWhileDrawn) {
  Keys t;
  // Open but never drawn (no layer registered): every key reaches the table.
  const u32 keys[3] = {QX_KEY_SPACE, K('R'), K('W')};
  for (u32 open = 0; open < 3; ++open) {
    t.a->welcome_open = open == 0;
    t.a->palette_open = open == 1;
    t.a->names_open = open == 2;
    for (u32 k : keys) {
      InputSnapshot* in = t.frame_with({k});
      EXPECT_TRUE(in->keys[k].pressed) << open << " " << k;
    }
    // Drawn (its layer registered in the frame before): the panel takes the keys.
    const u32 layer = open == 0 ? 14 : open == 1 ? 15 : 23;
    t.a->layer_request = 1u << layer;
    t.a->layer_stamp[layer] = 3;
    InputSnapshot* in = t.frame_with({QX_KEY_SPACE});
    EXPECT_FALSE(in->keys[QX_KEY_SPACE].pressed) << open;
  }
}
