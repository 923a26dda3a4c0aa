// The table requests served by the interaction update (outside input, so every value is checked),
// the keyboard actions on pieces and zones, quick spawns for fixed seeds, the table reset, the dice
// watch, hex terrain heights, and the overlays as recorded gizmo calls.
#include "tabletop/tabletop.h"
#include "tabletop/overlays/gizmo_runs.h"

#include "engine/assets/asset_system.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "engine/physics/physics_shape.h"
#include "lib/algo/algo_random.h"
#include "tt_idle_assets.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace erb_test;

namespace {

}  // namespace

namespace {

u32 K(char c) { return QX_KEY_A + (u32)(c - 'A'); }

struct World {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces, dice;
  InputSnapshot in;
  TtInteractFrame frame = {};
  World() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    memset(&dice, 0, sizeof(dice));
    ecs_query_init(&pieces, w, p, 2);
    ecs_query_init(&dice, w, q, 3);
    memset(&in, 0, sizeof(in));
    frame.input = &in;
  }
  ~World() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  void update(std::initializer_list<u32> pressed = {}, std::initializer_list<u32> held = {}, f32 dt = 1.0f / 60.0f) {
    for (KeyState& k : in.keys) k = KeyState{0, 0, 0};
    for (u32 k : held) in.keys[k] = KeyState{1, 0, 0};
    for (u32 k : pressed) in.keys[k] = KeyState{1, 1, 0};
    tt_interact_update(w, &meshes, &frame, &pieces, &dice, dt);
  }
  std::string toast() { return tt_table_hud(w)->toast.value; }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* xf(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  u32 count_pieces() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
};

}  // namespace

// Requests written by remote players and scripts: indices beyond the table are dropped (and never
// reach the zone functions), non-finite growth and scales are refused, choices are folded.
TEST(TtRequests, OutsideValuesAreCheckedAndCleared) {
  World t;
  TableIntent* in = tt_table_intent(t.w);
  TableZones* zones = tt_table_zones(t.w);
  tt_zones_default_hands(t.w);
  in->zone_add = 2;
  t.update();
  ASSERT_EQ(zones->zone_count, 5u);
  EXPECT_EQ(t.toast(), "Added Layout Zone");
  TableZone before = zones->zones[4];
  struct Case {
    i32 edit;
    f32 gx, gz;
    i32 remove;
  };
  const Case cases[] = {{9, 0.04f, 0, -1}, {1000000, 0, 0, -1}, {4, NAN, 0, -1}, {4, INFINITY, 0, -1},
                        {4, 0, -INFINITY, -1}, {-1, 0, 0, 77}, {-1, 0, 0, -5}};
  for (const Case& c : cases) {
    tt_hud_toast(t.w, "");
    in->zone_edit = c.edit;
    in->zone_grow_x = c.gx;
    in->zone_grow_z = c.gz;
    in->zone_remove = c.remove;
    t.update();
    EXPECT_EQ(in->zone_edit, -1);
    EXPECT_EQ(in->zone_remove, -1);
    EXPECT_EQ(in->zone_grow_x, 0.0f);
    EXPECT_EQ(zones->zone_count, 5u);
    EXPECT_EQ(memcmp(&zones->zones[4], &before, sizeof(TableZone)), 0);
    EXPECT_EQ(t.toast(), "");
  }
  in->cube_action = 4;
  in->spawn_library_item = 12;
  in->terrain_item_place = 9;
  in->toolbox_spawn = 3;
  in->toolbox_rescale = 0;
  in->toolbox_scale = NAN;
  in->zone_add = 7;
  t.update();
  EXPECT_EQ(in->cube_action, 0u);
  EXPECT_EQ(in->spawn_library_item, 0u);
  EXPECT_EQ(in->terrain_item_place, 0u);
  EXPECT_EQ(in->toolbox_spawn, -1);
  EXPECT_EQ(in->toolbox_rescale, -1);
  EXPECT_EQ(in->toolbox_scale, 1.0f);
  EXPECT_EQ(zones->zone_count, 5u);
  // A growth of zero on a randomizer zone shows its size; a layout zone is arranged instead.
  in->zone_add = 3;
  t.update();
  in->zone_edit = 5;
  t.update();
  EXPECT_EQ(t.toast(), "Randomizer Zone: 44x28 cm");
  in->zone_edit = 4;
  t.update();
  EXPECT_EQ(t.toast(), "Arranged Layout Zone");
  in->zone_edit = 4;
  in->zone_grow_x = 0.04f;
  t.update();
  EXPECT_EQ(t.toast(), "Layout Zone: 52x28 cm");
  in->zone_remove = 5;
  t.update();
  EXPECT_EQ(zones->zone_count, 5u);
  EXPECT_EQ(t.toast(), "Removed Zone");
  // A zone added while the camera looks at (1, 0, 1) is centred at (0.35, 0.25).
  tt_table_camera(t.w)->focus_goal = v3{1, 0, 1};
  in->zone_add = 1;
  t.update();
  EXPECT_EQ(zones->zones[5].center[0], 0.35f);
  EXPECT_EQ(zones->zones[5].center[1], 0.25f);
  EXPECT_EQ(t.toast(), "Added Hidden Zone");
}

TEST(TtRequests, SeatsGridStyleAndPanels) {
  World t;
  TableIntent* in = tt_table_intent(t.w);
  in->view_seat = 6;
  t.update();
  EXPECT_EQ(tt_table_turns(t.w)->view_seat, 1u);
  EXPECT_EQ(t.toast(), "Viewing the table as West");
  in->view_next_seat = 1;
  t.update();
  EXPECT_EQ(t.toast(), "Viewing the table as North");
  TableGrid* g = tt_table_grid(t.w);
  g->mode = 0;
  const char* modes[3] = {"Grid: Square", "Grid: Hex", "Grid: Off"};
  for (const char* m : modes) {
    in->grid_mode_next = 1;
    t.update();
    EXPECT_EQ(t.toast(), m);
  }
  g->hex_radius = 0;
  in->terrain_snap_toggle = 1;
  t.update();
  EXPECT_EQ(t.toast(), "Terrain Snap ON (Hex 60 deg, stackable)");
  EXPECT_FLOAT_EQ(g->cell, 0.04388f * 0.8660254f);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 60u);
  in->terrain_snap_toggle = 1;
  t.update();
  EXPECT_EQ(t.toast(), "Terrain Snap OFF");
  EXPECT_EQ(g->mode, 2u);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 45u);
  // Style: void preset then Round in the same frame keeps no rim; stone preset on a void table.
  TableStyle* s = tt_table_style(t.w);
  in->table_preset = 4;
  in->table_shape = 2;
  t.update();
  EXPECT_EQ(s->shape, 1u);
  EXPECT_EQ(s->no_rim, 1u);
  EXPECT_EQ(t.toast(), "Table: Round (No Rim / Emerald) · Brassel");
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  in->table_shape = 5;
  t.update();
  in->table_preset = 3;
  t.update();
  EXPECT_EQ(s->shape, 2u);
  EXPECT_EQ(s->frame, 6u);
  EXPECT_EQ(s->surface, 6u);
  EXPECT_EQ(t.toast(), "Table: Hex (Stone / Stone) · Brassel");
  in->table_size = 4;
  in->table_room = 8;
  t.update();
  EXPECT_EQ(s->width, 3.0f);
  EXPECT_EQ(s->depth, 1.8f);
  EXPECT_EQ(s->room, 1u);
  f32 hw, hd;
  TableStyle narrow = {};
  narrow.width = 0.3f;
  narrow.depth = 1.0f;
  tt_table_half_extents(&narrow, &hw, &hd);
  EXPECT_EQ(hw, 0.9f);
  EXPECT_EQ(hd, 0.5f);
  // Panels: opening one closes the other; HUD choices fold into range.
  in->toolbox_panel_toggle = 1;
  t.update();
  in->table_settings_toggle = 1;
  t.update();
  EXPECT_EQ(tt_table_hud(t.w)->toolbox_open, 0u);
  EXPECT_EQ(tt_table_hud(t.w)->table_settings_open, 1u);
  in->library_tab = 7;
  in->sheet_finish = 5;
  in->terrain_biome = 9;
  t.update();
  EXPECT_EQ(tt_table_hud(t.w)->library_tab, 1u);
  EXPECT_EQ(tt_table_hud(t.w)->library_on_terrain_tab, 1u);
  EXPECT_EQ(tt_table_hud(t.w)->sheet_finish, 1u);
  EXPECT_EQ(tt_table_hud(t.w)->terrain_biome, 1u);
  in->camera_top_toggle = 1;
  t.update();
  EXPECT_EQ(tt_table_camera(t.w)->pitch_goal, 1.52f);
  in->visual_style = 2;
  t.update();
  EXPECT_EQ(t.toast(), "Switched to Clean Modern style");
}

TEST(TtRequests, QuickSpawnsForFixedSeedsAndTableReset) {
  World t;
  TableHudState* hud = tt_table_hud(t.w);
  TableIntent* in = tt_table_intent(t.w);
  tt_table_grid(t.w)->mode = 0;
  hud->rng = 12345;
  u32 before = t.count_pieces();
  in->spawn_d6 = 1;
  in->spawn_d20 = 1;
  t.update();
  ASSERT_EQ(t.count_pieces(), before + 2);
  EXPECT_EQ(t.toast(), "Spawned & rolled d20");
  // The same generator state gives the same positions: replay it.
  u32 rng = 12345;
  f32 r1 = rng_next_f32(&rng), r2 = rng_next_f32(&rng);
  v3 d6_at = {r1 * 0.14f - 0.52f, 0.12f, r2 * 0.2f - 0.1f};
  bool found = false;
  EcsIter it;
  ecs_query_iter(&it, &t.dice);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const DiePiece* d = (const DiePiece*)ecs_iter_column(&it, 0) + i;
      EXPECT_EQ(d->rolling, 1);
      if (d->sides == 6) {
        const WorldTransform* x = t.xf(it.entities[i]);
        EXPECT_EQ(x->position.x, d6_at.x);
        EXPECT_EQ(x->position.z, d6_at.z);
        found = true;
      }
    }
  EXPECT_TRUE(found);
  hud->rng = 99;
  in->spawn_mini = 1;
  t.update();
  EXPECT_EQ(t.toast(), "Spawned 3D miniature");
  in->spawn_purse = 1;
  t.update();
  EXPECT_EQ(t.toast(), "Added an endless copper purse");
  // Reset: nothing held, the selection empty, the 20 starter pieces and their hands.
  tt_table_selection(t.w)->count = 1;
  tt_table_grab(t.w)->held = 5;
  in->table_reset = 1;
  t.update();
  EXPECT_EQ(tt_table_grab(t.w)->held, 0u);
  EXPECT_EQ(tt_table_selection(t.w)->count, 0u);
  EXPECT_EQ(t.count_pieces(), 20u);
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 4u);
  EXPECT_EQ(t.toast(), "Table reset to starter game");
}

// The keyboard actions of the hovered piece (the interaction's hover is set directly here; the
// scripted runs point at pieces through the camera).
TEST(TtRequests, KeyboardActionsOnPieces) {
  World t;
  TableGrab* g = tt_table_grab(t.w);
  u64 card = tt_spawn_card(t.w, &t.meshes, v3{0.1f, 0.01f, 0.1f}, true, 3, 0);
  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{-0.1f, 0.01f, 0.1f}, 9998, "Gold");
  u64 chip = tt_spawn_chip(t.w, &t.meshes, v3{0.2f, 0.01f, -0.1f}, 2, "Chip");
  const u8 three[3] = {1, 2, 3};
  u64 deck = tt_spawn_deck_of_cards(t.w, &t.meshes, v3{-0.2f, 0.01f, -0.1f}, three, 3, 0, "Three");
  // The hover is found by the pointer every frame; with no output size nothing is under it, so
  // each action sets it right before the keys are read by calling the step directly.
  auto act = [&](u64 e, std::initializer_list<u32> keys, std::initializer_list<u32> held = {}) {
    for (KeyState& k : t.in.keys) k = KeyState{0, 0, 0};
    for (u32 k : held) t.in.keys[k] = KeyState{1, 0, 0};
    for (u32 k : keys) t.in.keys[k] = KeyState{1, 1, 0};
    g->held = e;  // a carried piece is the target without a hover
    t.frame.width = 0;
    tt_interact_hand(t.w, &t.meshes, &t.frame, &t.pieces, 1.0f / 60.0f);
  };
  // Q on a locked piece does nothing; L unlocks (the carry ends), then Q turns it by 45 degrees.
  tt_piece_set_locked(t.w, card, true);
  act(card, {K('Q')});
  EXPECT_EQ(g->yaw, 0.0f);
  act(card, {K('L')});
  EXPECT_EQ(t.piece(card)->locked, 0u);
  EXPECT_EQ(t.toast(), "Unlocked piece");
  act(card, {K('Q')});
  EXPECT_FLOAT_EQ(g->yaw, 3.14159265f / 4);
  // Flip on a deck of three reverses its card list and turns the carry over.
  act(deck, {K('F')});
  const CardStack* st = (const CardStack*)ecs_get(t.w, deck, tt_card_stack_id(t.w));
  EXPECT_EQ(st->cards[0], 3);
  EXPECT_EQ(st->cards[2], 1);
  EXPECT_EQ(g->face_down, t.piece(deck)->face_up ? 0u : 1u);
  // Counter keys: Shift+= at 9998 stops at 9999.
  act(counter, {QX_KEY_EQUALS}, {QX_KEY_LEFT_SHIFT});
  EXPECT_EQ(((CounterPiece*)ecs_get(t.w, counter, tt_counter_piece_id(t.w)))->value, 9999);
  EXPECT_EQ(t.toast(), "Gold: 9999");
  // Scale: ] at 5.5 gives 6, with its toast.
  tt_piece_set_scale(t.w, card, 5.5f);
  act(card, {QX_KEY_BRACKET_RIGHT});
  EXPECT_EQ(t.piece(card)->user_scale, 6.0f);
  EXPECT_EQ(t.toast(), std::string("Scale ") + t.piece(card)->label.value + ": 6.00x");
  // A digit on a plain chip makes it a five-state chip and picks the state.
  act(chip, {QX_KEY_0 + 3});
  EXPECT_EQ(t.piece(chip)->state_count, 5u);
  EXPECT_EQ(t.piece(chip)->state_index, 2u);
  EXPECT_EQ(t.toast(), "State 3/5");
  // Two selected: L locks both, Delete removes both and empties the selection.
  TableSelection* sel = tt_table_selection(t.w);
  sel->count = 2;
  sel->ids[0] = card;
  sel->ids[1] = chip;
  act(card, {K('L')});
  EXPECT_EQ(t.piece(card)->locked, 1u);
  EXPECT_EQ(t.piece(chip)->locked, 1u);
  EXPECT_EQ(t.toast(), "Locked 2 selected pieces");
  act(card, {QX_KEY_DELETE});
  EXPECT_FALSE(ecs_is_alive(t.w, card));
  EXPECT_FALSE(ecs_is_alive(t.w, chip));
  EXPECT_EQ(sel->count, 0u);
  EXPECT_EQ(g->held, 0u);
  // Backspace removes one piece; C duplicates.
  u32 n = t.count_pieces();
  act(counter, {K('C')});
  EXPECT_EQ(t.count_pieces(), n + 1);
  act(counter, {QX_KEY_BACKSPACE});
  EXPECT_FALSE(ecs_is_alive(t.w, counter));
  EXPECT_EQ(t.toast(), "Removed piece");
}

TEST(TtRequests, KeysOnTheEmptyTable) {
  World t;
  TableZones* zones = tt_table_zones(t.w);
  TableZone z = {};
  z.kind = TT_ZONE_LAYOUT;
  z.center[0] = 0.1f;
  z.half[0] = 0.22f;
  z.half[1] = 0.14f;
  tt_zone_add(t.w, &z);
  TableGrab* g = tt_table_grab(t.w);
  g->table_point = v3{0.1f, 0.008f, 0.0f};
  // The pointer step keeps the last table point when no ray meets the table.
  t.update({QX_KEY_BRACKET_RIGHT});
  EXPECT_EQ(tt_table_intent(t.w)->zone_edit, 0);
  EXPECT_EQ(tt_table_intent(t.w)->zone_grow_x, 0.04f);
  t.update();
  EXPECT_NEAR(zones->zones[0].half[0], 0.26f, 1e-6f);
  t.update({QX_KEY_BRACKET_RIGHT}, {QX_KEY_LEFT_SHIFT});
  t.update();
  EXPECT_NEAR(zones->zones[0].half[1], 0.18f, 1e-6f);
  // R with no randomizer under the pointer rolls every die in the next frame.
  tt_spawn_die(t.w, &t.meshes, v3{0.3f, 0.02f, 0.3f}, 6, 8, "d6");
  t.update({K('R')});
  EXPECT_EQ(tt_table_intent(t.w)->roll_all_dice, 1u);
  t.update();
  EXPECT_EQ(t.toast(), "Rolled 1 dice!");
  t.update({QX_KEY_DELETE});
  EXPECT_EQ(tt_table_intent(t.w)->zone_remove, 0);
  t.update();
  EXPECT_EQ(zones->zone_count, 0u);
}

TEST(TtRequests, DiceWatch) {
  World t;
  TableHudState* hud = tt_table_hud(t.w);
  std::vector<u64> dice;
  for (u32 i = 0; i < 15; ++i)
    dice.push_back(tt_spawn_die(t.w, &t.meshes, v3{-0.5f + 0.06f * (f32)i, 0.02f, 0.1f}, i == 0 ? 100 : 6, 8, "d"));
  u64 coin = tt_spawn_die(t.w, &t.meshes, v3{0.4f, 0.01f, -0.3f}, 2, 7, "c");
  DiePiece* d100 = (DiePiece*)ecs_get(t.w, dice[0], tt_die_piece_id(t.w));
  d100->value = 73;
  for (u32 i = 1; i < 15; ++i) ((DiePiece*)ecs_get(t.w, dice[i], tt_die_piece_id(t.w)))->value = 2;
  DiePiece* c = (DiePiece*)ecs_get(t.w, coin, tt_die_piece_id(t.w));
  c->value = 1;
  c->settled_event = 1;
  c->settled_val_event = 1;
  tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, 0.05f, 0.05f);
  EXPECT_EQ(hud->dice_count, 16u);
  EXPECT_EQ(hud->recent_count, 12u);
  EXPECT_EQ(hud->dice_total, 30u + 14u * 2u);  // the d100's 73 counts 30; the coin adds nothing
  EXPECT_EQ(t.toast(), "Coin: heads!");
  EXPECT_EQ(hud->last_roll_sides, 2u);
  EXPECT_EQ(c->settled_event, 0);
  // A die that left the table comes back at the left edge.
  const f32 widths[2][2] = {{2.4f, 0.66f}, {1.2f, 0.42f}};
  for (const auto& wd : widths) {
    tt_table_style(t.w)->width = wd[0];
    WorldTransform* x = t.xf(dice[3]);
    x->position = v3{5, 0.2f, 0};
    tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, 1.0f / 60.0f, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(x->position.x, -wd[1]);
    EXPECT_EQ(x->position.y, 0.1f);
    EXPECT_EQ(((DiePiece*)ecs_get(t.w, dice[3], tt_die_piece_id(t.w)))->rolling, 1);
  }
  // Impacts play through the table's audio rig (over an asset system that loads nothing). They are
  // measured over the physics time since the last look, one to four steps: a die resting on the
  // felt (its support, g per second) and one falling freely stay quiet however many steps ran, a
  // bounce sounds at one step and at four (a frame without a GPU lasts 0.1 s), nothing is measured
  // when no step ran or more than four did.
  bind_idle_assets(t.w);
  TtAudioRig rig;
  tt_audio_init(&rig, t.w);
  RigidBody* rb = (RigidBody*)ecs_get(t.w, dice[5], ecs_component_register(t.w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"));
  const f32 step = 1.0f / 60.0f;
  struct {
    f32 before, after, time;
    bool heard;
  } cases[] = {{0, 0, step, false},           {0, 0, 4 * step, false},          {-1, -1 - 9.81f * 4 * step, 4 * step, false},
               {-3, 0.5f, step, true},        {-3, 0.5f, 4 * step, true},       {-3, 0.5f, 0, false},
               {-3, 0.5f, 5 * step, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after << " over " << c.time / step << " steps");
    rb->velocity.linear = v3{0, c.before, 0};
    tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, step, 0);  // the velocity before
    ((DiePiece*)ecs_get(t.w, dice[5], tt_die_piece_id(t.w)))->sfx_cd = 0;
    u32 voices = rig.audio.play_sequence;
    rb->velocity.linear = v3{0, c.after, 0};
    tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, step, c.time);
    EXPECT_EQ(rig.audio.play_sequence > voices, c.heard);
  }
  // A thrown die that came to rest is announced with the die-rest clip: one voice, spatial at the
  // die, volume 0.55, heard within 0.6 m at full level and fading out to 6 m.
  DiePiece* rested = (DiePiece*)ecs_get(t.w, dice[5], tt_die_piece_id(t.w));
  rb->velocity.linear = v3{0, 0, 0};
  tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, step, step);
  rested->settled_event = 1;
  rested->settled_val_event = 3;
  u32 voices = rig.audio.play_sequence;
  tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, step, step);
  ASSERT_EQ(rig.audio.play_sequence, voices + 1);
  const AudioVoice* rest = nullptr;
  for (u32 i = 0; i < rig.audio.voices.count; ++i)
    if (rig.audio.voices.items[i].sequence == voices) rest = &rig.audio.voices.items[i];
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->source, rig.clips[TT_CLIP_DIE_REST]);
  EXPECT_EQ(rest->spatial, 1u);
  EXPECT_FLOAT_EQ(rest->volume, 0.55f);
  EXPECT_EQ(rest->atten, (u32)AUDIO_ATTEN_INVERSE);
  EXPECT_FLOAT_EQ(rest->min_distance, 0.6f);
  EXPECT_FLOAT_EQ(rest->max_distance, 6.0f);
  const v3 at = t.xf(dice[5])->position;
  EXPECT_EQ(rest->world_position[0], at.x);
  EXPECT_EQ(rest->world_position[2], at.z);
  EXPECT_EQ(t.toast(), "Rolled d6: 3!");
  // Announced once: the next look plays nothing.
  tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, step, step);
  EXPECT_EQ(rig.audio.play_sequence, voices + 1);
}

// The per-frame upkeep reads whole tables of pieces at once: every row of every table gets its own
// damping and its own tray entry, with a cached and an uncached piece query alike.
TEST(TtRequests, UpkeepOverManyRowsAndTables) {
  for (int cached = 0; cached < 2; ++cached) {
    World t;
    if (cached) {
      ecs_query_cache(&t.pieces);
      ecs_query_cache(&t.dice);
    }
    u64 rb_id = ecs_component_register(t.w, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
    std::vector<u64> all;
    for (u32 i = 0; i < 60; ++i) {
      v3 at = {-0.6f + 0.02f * (f32)i, 0.02f, (f32)(i % 3) * 0.1f};
      u64 e = i % 5 == 0   ? tt_spawn_die(t.w, &t.meshes, at, i % 10 ? 6 : 20, 8, "d")
              : i % 5 == 1 ? tt_spawn_card(t.w, &t.meshes, at, true, i % 52, 0)
              : i % 5 == 2 ? tt_spawn_chip(t.w, &t.meshes, at, i % 4, "c")
              : i % 5 == 3 ? tt_spawn_figure(t.w, &t.meshes, at, 4, 5, "f")
                           : tt_spawn_coin(t.w, &t.meshes, at, 7, "t");
      ASSERT_NE(e, 0u);
      all.push_back(e);
      RigidBody* rb = (RigidBody*)ecs_get(t.w, e, rb_id);
      // Every fourth piece is too slow to be damped.
      rb->velocity.linear = i % 4 == 3 ? v3{0.01f, 0, 0} : v3{1.0f + (f32)i, 0, 0};
      rb->velocity.angular = v3{0, i % 4 == 3 ? 0.2f : 0.1f * (f32)i, 0};
    }
    const u64 held = all[1], flying = all[7];
    t.piece(flying)->flying = 1;
    const f32 dt = 0.25f;
    tt_flat_piece_damping(t.w, &t.pieces, held, dt);
    for (u32 i = 0; i < all.size(); ++i) {
      const RigidBody* rb = (const RigidBody*)ecs_get(t.w, all[i], rb_id);
      u32 kind = t.piece(all[i])->kind;
      bool flat = kind == PIECE_KIND_CARD || kind == PIECE_KIND_DECK || kind == PIECE_KIND_TOKEN ||
                  kind == PIECE_KIND_CHIP;
      bool damped = flat && all[i] != held && all[i] != flying && i % 4 != 3;
      f32 lin = i % 4 == 3 ? 0.01f : 1.0f + (f32)i, ang = i % 4 == 3 ? 0.2f : 0.1f * (f32)i;
      EXPECT_EQ(rb->velocity.linear.x, damped ? lin * expf(-0.23f * dt) : lin) << "piece " << i;
      EXPECT_EQ(rb->velocity.angular.y, damped ? ang * expf(-0.1f * dt) : ang) << "piece " << i;
    }
    // The tray lists the first dice of the dice query with their own piece ids.
    tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, dt, dt);
    TableHudState* hud = tt_table_hud(t.w);
    EXPECT_EQ(hud->piece_count, 60u);
    EXPECT_EQ(hud->dice_count, 12u);
    ASSERT_EQ(hud->recent_count, 12u);
    u32 r = 0;
    EcsIter it;
    ecs_query_iter(&it, &t.dice);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i, ++r) {
        EXPECT_EQ(hud->recent_piece_id[r], t.piece(it.entities[i])->piece_id);
        EXPECT_EQ(hud->recent_sides[r], ((DiePiece*)ecs_iter_column(&it, 0))[i].sides);
      }
    EXPECT_EQ(r, 12u);
  }
}

// Hex terrain: a full-height tile dropped on a stack 0.03 m high lands on 0.0252, a half-height tile
// on 0.0315; the drop places the tile exactly and locks it.
TEST(TtRequests, TerrainStackHeights) {
  World t;
  TableGrid* grid = tt_table_grid(t.w);
  tt_grid_set_mode(t.w, true);
  auto tile = [&](v3 at, f32 height, i32 layer) {
    u64 e = tt_spawn_chip(t.w, &t.meshes, at, 3, "Tile");
    TablePiece* p = t.piece(e);
    p->is_terrain = 1;
    p->origin_at_base = 1;
    p->terrain_height = height;
    p->terrain_layer = layer;
    p->terrain_radius = 0.04388f;
    t.xf(e)->position = at;
    return e;
  };
  tile(v3{0, 0.008f, 0}, 0.03f, 0);
  const f32 expect[2] = {0.0252f, 0.0315f};
  for (i32 layer = 0; layer < 2; ++layer) {
    u64 held = tile(v3{0.3f, 0.008f, 0.2f}, 0.0126f, layer);
    TtTerrainTarget target = tt_terrain_target(t.w, &t.pieces, held, v3{0.004f, 0.008f, -0.003f}, 0.9f);
    EXPECT_NEAR(target.stack, expect[layer], 1e-6f) << layer;
    EXPECT_EQ(target.x, 0.0f);
    EXPECT_EQ(target.z, 0.0f);
    EXPECT_EQ(target.yaw_deg, 60.0f);
    EXPECT_EQ(target.resting, 0.008f);
    tt_terrain_drop(t.w, held, &target, quat{0, 0.5f, 0, 0.8660254f});
    EXPECT_NEAR(t.xf(held)->position.y, expect[layer] + 0.008f, 1e-6f);
    EXPECT_EQ(t.piece(held)->locked, 1u);
    ecs_entity_destroy(t.w, held);
  }
  // Which carried pieces snap to the grid: cards, minis, tokens, chips and counters; terrain tiles
  // are placed on the hex terrain instead.
  TablePiece p = {};
  const u32 snapping[PIECE_KIND_COUNT] = {1, 0, 0, 1, 1, 0, 1, 1, 0};
  for (u32 k = 0; k < PIECE_KIND_COUNT; ++k) {
    p.kind = k;
    EXPECT_EQ(tt_grid_snaps_piece(grid, &p), snapping[k] != 0) << k;
  }
  p.is_terrain = 1;
  EXPECT_TRUE(tt_terrain_places_piece(grid, &p));
}

// The overlays of one frame as the gizmo system's flush keeps them.
TEST(TtRequests, OverlaysAsFlushedGizmoQueues) {
  World t;
  GizmoInitDesc gd = {};
  GizmoSystem* gz = gizmos_create(&gd);
  TableGrid* grid = tt_table_grid(t.w);
  TableGrab* g = tt_table_grab(t.w);
  tt_table_hud(t.w)->mat_index = 0;
  grid->mode = TT_GRID_SQUARE;
  grid->cell = 0.05f;
  g->kbd_active = 1;
  g->kbd_cursor = v3{0.1f, 0.008f, 0.2f};
  TableZone zs[4] = {};
  zs[0].kind = TT_ZONE_LAYOUT;
  zs[0].half[0] = 0.2f;
  zs[0].half[1] = 0.1f;
  zs[1].kind = TT_ZONE_RANDOMIZER;
  zs[1].half[0] = 0.1f;
  zs[1].half[1] = 0.1f;
  zs[2].kind = TT_ZONE_HIDDEN;
  zs[2].seat = 1;
  zs[3].kind = TT_ZONE_HAND;
  zs[3].seat = 2;
  for (const TableZone& z : zs) tt_zone_add(t.w, &z);
  u64 a = tt_spawn_chip(t.w, &t.meshes, v3{0.6f, 0.01f, 0.0f}, 2, "a");   // x exactly on the grid border
  u64 b = tt_spawn_chip(t.w, &t.meshes, v3{0.7f, 0.01f, 0.0f}, 2, "b");
  t.xf(a)->position.x = grid->half_x;
  tt_piece_set_locked(t.w, a, true);
  tt_table_selection(t.w)->count = 1;
  tt_table_selection(t.w)->ids[0] = a;
  g->hover = a;
  TableRuler* r = tt_table_ruler(t.w);
  r->active = 1;
  r->from = v3{0, 0.008f, 0};
  r->to = v3{0.3f, 0.008f, 0};
  g->held = b;
  g->preview_valid = 1;
  g->preview_pos = v3{0.7f, 0.002f, 0};
  tt_visuals_update(gz, t.w);
  gizmos_flush(gz, nullptr);
  f32 ra = t.piece(a)->grab_radius, rb = t.piece(b)->grab_radius;
  u32 grids = 0;
  const GizmoGrid* gr = gizmos_flushed_grids(gz, &grids);
  ASSERT_EQ(grids, 1u);
  EXPECT_EQ(gr->layer, (u32)GIZMO_LAYER_SCENE);
  EXPECT_EQ(gr->center[1], 0.0095f);
  EXPECT_EQ(gr->cell_size, 0.05f);
  EXPECT_EQ(gr->extent, 5.0f);
  EXPECT_EQ(gr->outline_width, 2.0f);
  const v4 minor = {0.26f, 0.2f, 0.14f, 0.45f};
  EXPECT_EQ(memcmp(gr->line_color, &minor, 16), 0);
  // Scene layer, in queuing order: the grid's outline, the layout zone and its line, the
  // randomizer and its cross, the hand of seat 2 in its seat colour (the hidden zone of seat 1 is
  // not drawn for seat 0), the selection ring, the locked hover ring, the drop preview.
  const GizmoRun scene[] = {
      {4, {0.3f, 0.2f, 0.1f, 0.85f}, 2, 0.0095f, 0},
      {4, {0.22f, 0.88f, 0.96f, 0.92f}, 3, 0.0105f, 0},
      {1, {0.22f, 0.88f, 0.96f, 0.92f}, 1.5f, 0.0105f, 0},
      {4, {0.94f, 0.34f, 0.88f, 0.92f}, 3, 0.0105f, 0},
      {2, {0.94f, 0.34f, 0.88f, 0.42f}, 1.4f, 0.0105f, 0},
      {4, {0, 0, 0, 0.55f}, 2, 0.0025f, 0},
      {28, {0.35f, 0.85f, 1.0f, 0.95f}, 3, 0.011f, 1.1f * ra},
      {28, {0.92f, 0.3f, 0.25f, 0.9f}, 2.5f, 0.0105f, ra},
      {32, {1.0f, 0.82f, 0.22f, 0.95f}, 3, 0.002f, rb},
  };
  // Overlay layer: the keyboard cursor, the ruler and its two end rings.
  const GizmoRun overlay[] = {
      {24, {0.16f, 0.93f, 1.0f, 1.0f}, 4, 0.0115f, 0.019f},
      {1, {1.0f, 0.95f, 0.55f, 1.0f}, 3, 0.012f, 0},
      {20, {1.0f, 0.95f, 0.55f, 1.0f}, 3, 0.012f, 0.012f},
      {20, {1.0f, 0.95f, 0.55f, 1.0f}, 3, 0.012f, 0.012f},
  };
  u32 n = 0;
  gizmos_flushed_lines(gz, GIZMO_LAYER_SCENE, &n);
  EXPECT_EQ(expect_gizmo_runs(gz, GIZMO_LAYER_SCENE, 0, scene, 9), n);
  gizmos_flushed_lines(gz, GIZMO_LAYER_OVERLAY, &n);
  EXPECT_EQ(expect_gizmo_runs(gz, GIZMO_LAYER_OVERLAY, 0, overlay, 4), n);
  // Viewed as seat 1 the hidden zone is drawn; with the grid off the rest stays.
  tt_table_turns(t.w)->view_seat = 1;
  grid->mode = TT_GRID_OFF;
  tt_visuals_update(gz, t.w);
  gizmos_flush(gz, nullptr);
  gizmos_flushed_grids(gz, &grids);
  EXPECT_EQ(grids, 0u);
  gizmos_flushed_lines(gz, GIZMO_LAYER_SCENE, &n);
  EXPECT_EQ(n, 107u);  // no grid outline, one hidden zone more
  // A hex grid with terrain snapping and a radius of 0.003 keeps the wide range at 1.16 x cell:
  // six segments a cell.
  grid->mode = TT_GRID_HEX;
  grid->terrain_snap = 1;
  grid->hex_radius = 0.003f;
  tt_visuals_update(gz, t.w);
  gizmos_flush(gz, nullptr);
  gizmos_flushed_lines(gz, GIZMO_LAYER_SCENE, &n);
  f32 size = 1.16f * grid->cell;
  u32 expect_hexes = 0;
  for (i32 rr = -8; rr <= 8; ++rr)
    for (i32 q = -12; q <= 12; ++q) {
      v3 c = tt_hex_cell_center(q, rr, size, grid->hex_pointy != 0);
      expect_hexes += fabsf(c.x) <= grid->half_x - 0.3f * size && fabsf(c.z) <= grid->half_z - 0.3f * size;
    }
  EXPECT_EQ(n, 6 * expect_hexes + 107u);
  EXPECT_GT(expect_hexes, 100u);
}
