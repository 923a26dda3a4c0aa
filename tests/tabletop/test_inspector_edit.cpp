// The inspector panel's edits: steps of position, rotation and scale, the Euler read-out against
// scipy, swatches, lock, counter, die face, flip, the multi-state rows, card finish and texts.
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "inspector_reference.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/algo/algo_random.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// Each test builds one of these: a thread context, an ECS world with rigid bodies, the table
// singletons and the meshes. It has no camera, input or inspector state, so the edit functions are
// called on entities directly.
struct EditWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EditWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    // The context becomes current before the world is created and stays so until the world and the
    // mesh arena are gone.
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
  }
  ~EditWorld() {
    // Teardown runs backwards: the rigid bodies need the world, so they go first, and the context
    // stops being current before its two temp arenas are freed.
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* transform(u64 e) {
    // Registering the component by name again serves as the lookup of its id.
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
};

TEST(TtInspectorEdit, EulerReadOutMatchesScipyAwayFromThePoles) {
  // The fixed seed gives the same rotations on each run, so a failing index can be reproduced.
  u32 rng = 11;
  const u32 n = 10000;
  std::ostringstream in;
  in << "euler\n";
  std::vector<v3> ours;
  while (ours.size() < n) {
    // X spans 160 degrees around 0 to stay clear of ±90, where the other two angles are no longer
    // unique. Y and Z stop a degree short of the ±180 seam.
    f32 rx = rng_next_f32(&rng) * 160.0f - 80.0f, ry = rng_next_f32(&rng) * 358.0f - 179.0f,
        rz = rng_next_f32(&rng) * 358.0f - 179.0f;
    quat q;
    tt_quat_from_euler_deg(&q, rx, ry, rz);
    ours.push_back(tt_inspector_euler_deg(q));
    char line[160];
    // Nine significant digits carry an f32 exactly, so the reference works on the same quaternion.
    snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g\n", q.x, q.y, q.z, q.w);
    in << line;
  }
  std::istringstream out(run_inspector_reference(in.str()));
  // Brings a difference of angles near a full turn back to near 0: 359.99 gives 899.99, then
  // 179.99 after fmod, then -0.01. Adding 540 also keeps the fmod argument positive for the
  // differences met here.
  auto wrap = [](double a) { return fmod(a + 540.0, 360.0) - 180.0; };
  for (u32 i = 0; i < n; ++i) {
    double x, y, z;
    // Stops at the first missing answer, since later reads from the failed stream would fail too.
    ASSERT_TRUE(out >> x >> y >> z) << i;
    EXPECT_NEAR(wrap(ours[i].x - x), 0.0, 0.02) << i;
    EXPECT_NEAR(wrap(ours[i].y - y), 0.0, 0.02) << i;
    EXPECT_NEAR(wrap(ours[i].z - z), 0.0, 0.02) << i;
  }
}

TEST(TtInspectorEdit, TransformRowsStepAndClamp) {
  EditWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  v3 p = {0.1f, 2.95f, -0.2f};
  tt_piece_set_pose(t.w, e, &p, quat{0, 0, 0, 1});
  EXPECT_TRUE(tt_inspector_edit_position(t.w, e, v3{0, 0.1f, 0}));  // "++" on Y
  // 2.95 + 0.1 would be 3.05, so the height limit of 3 applies. X gets a step of 0 and must come
  // back bit for bit.
  EXPECT_EQ(t.transform(e)->position.y, 3.0f);
  EXPECT_EQ(t.transform(e)->position.x, 0.1f);

  quat q;
  tt_quat_from_euler_deg(&q, 45, 30, 0);
  // Works on a copy because tt_piece_set_pose writes the clamped position back through the
  // pointer.
  p = t.transform(e)->position;
  tt_piece_set_pose(t.w, e, &p, q);
  v3 a = tt_inspector_euler_deg(t.transform(e)->rotation);
  EXPECT_NEAR(a.x, 45, 1e-3f);
  EXPECT_NEAR(a.y, 30, 1e-3f);
  EXPECT_NEAR(a.z, 0, 1e-3f);
  EXPECT_TRUE(tt_inspector_edit_rotation(t.w, e, v3{0, 5, 0}));  // "+" on RY
  a = tt_inspector_euler_deg(t.transform(e)->rotation);
  EXPECT_NEAR(a.x, 45, 1e-3f);
  EXPECT_NEAR(a.y, 35, 1e-3f);
  EXPECT_NEAR(a.z, 0, 1e-3f);
  // Turning the piece must not move it.
  EXPECT_EQ(t.transform(e)->position.y, 3.0f);

  const struct {
    // 0.3 - 0.25 is raised to the lower limit 0.25, and 3.9 + 0.25 is cut to 4. A stored scale of
    // 0 counts as 1, so a step of 0.25 gives 1.25.
    f32 from, step, to;
  } scales[] = {{0.3f, -0.25f, 0.25f}, {1.0f, 0.1f, 1.1f}, {3.9f, 0.25f, 4.0f}, {0.0f, 0.25f, 1.25f}};
  for (const auto& c : scales) {
    t.piece(e)->user_scale = c.from;
    EXPECT_TRUE(tt_inspector_edit_scale(t.w, e, c.step));
    EXPECT_NEAR(t.piece(e)->user_scale, c.to, 1e-6f) << c.from;
  }
  EXPECT_FALSE(tt_inspector_edit_scale(t.w, e, NAN));

  // Swatches: the palette colour, 0 removes the tint.
  EXPECT_TRUE(tt_inspector_edit_tint(t.w, nullptr, e, 4));
  EXPECT_EQ(t.piece(e)->tint_rgba, 0x4D8FF5FFu);
  EXPECT_TRUE(tt_inspector_edit_tint(t.w, nullptr, e, 0));
  EXPECT_EQ(t.piece(e)->tint_rgba, 0u);
  // An index past the palette gives 0, the same value as no tint.
  EXPECT_EQ(tt_inspector_tint_color(9), 0u);
  ecs_entity_destroy(t.w, e);
  EXPECT_FALSE(tt_inspector_edit_position(t.w, e, v3{0, 0.1f, 0}));
}

TEST(TtInspectorEdit, FlagRows) {
  EditWorld t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0, 0.05f, 0}, 6, 1, "d");
  ((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value = 6;
  // The die starts on its highest face, 6, so the first step wraps to 1 and the second goes on to
  // 2.
  EXPECT_TRUE(tt_inspector_edit_die_face(t.w, die));
  EXPECT_EQ(((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value, 1u);
  EXPECT_TRUE(tt_inspector_edit_die_face(t.w, die));
  EXPECT_EQ(((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->value, 2u);

  u64 counter = tt_spawn_counter(t.w, &t.meshes, v3{0.2f, 0.01f, 0}, 0, "n");
  EXPECT_TRUE(tt_inspector_edit_counter(t.w, counter, -1));
  EXPECT_EQ(((CounterPiece*)ecs_get(t.w, counter, tt_counter_piece_id(t.w)))->value, -1);
  // A die has no counter value, so the edit is refused.
  EXPECT_FALSE(tt_inspector_edit_counter(t.w, die, 1));

  u64 token = tt_spawn_coin(t.w, &t.meshes, v3{-0.2f, 0.01f, 0}, 1, "c");
  EXPECT_TRUE(tt_inspector_edit_lock(t.w, token));
  EXPECT_EQ(t.piece(token)->locked, 1u);
  EXPECT_TRUE(tt_inspector_edit_lock(t.w, token));
  EXPECT_EQ(t.piece(token)->locked, 0u);
  // The face and rotation are read before the flip, which changes both.
  u32 up = t.piece(token)->face_up;
  quat r0 = t.transform(token)->rotation;
  EXPECT_TRUE(tt_inspector_edit_flip(t.w, token));
  EXPECT_EQ(t.piece(token)->face_up, up ? 0u : 1u);
  quat r1 = t.transform(token)->rotation;
  // quat{0, 0, 1, 0} is a half turn about Z, multiplied on the right of the old rotation.
  quat expect = quat_mul(quat_or_identity(r0), quat{0, 0, 1, 0});
  // q and -q are the same rotation, so the dot product may be 1 or -1.
  EXPECT_NEAR(fabsf(quat_dot(r1, expect)), 1.0f, 1e-5f);
}

TEST(TtInspectorEdit, StateRowsAndFinish) {
  EditWorld t;
  u64 token = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  TablePiece* p = t.piece(token);
  p->state_count = 2;
  p->state_index = 1;
  EXPECT_TRUE(tt_inspector_edit_state_count(t.w, &t.meshes, token, -1));  // "Set-" on two: "States: 1"
  // A single state is stored as 0, not 1: removing from two gives 0, a further removal is refused,
  // and adding goes straight back to 2.
  EXPECT_EQ(t.piece(token)->state_count, 0u);
  EXPECT_FALSE(tt_inspector_edit_state_count(t.w, &t.meshes, token, -1));
  EXPECT_TRUE(tt_inspector_edit_state_count(t.w, &t.meshes, token, 1));  // "Set+" gives two again
  EXPECT_EQ(t.piece(token)->state_count, 2u);
  // Ten more on top of 2 would be 12, so the last presses run into the limit.
  for (u32 i = 0; i < 10; ++i) tt_inspector_edit_state_count(t.w, &t.meshes, token, 1);
  EXPECT_EQ(t.piece(token)->state_count, 9u);  // never above 9
  t.piece(token)->state_index = 0;
  EXPECT_TRUE(tt_inspector_edit_state_step(t.w, &t.meshes, token, -1));  // Prev wraps to the last
  EXPECT_EQ(t.piece(token)->state_index, 8u);
  EXPECT_TRUE(tt_inspector_edit_state_step(t.w, &t.meshes, token, 1));
  EXPECT_EQ(t.piece(token)->state_index, 0u);
  // Index 8 is the last of nine states. With eight left the valid indices are 0 to 7, so it must
  // move to 7.
  t.piece(token)->state_index = 8;
  EXPECT_TRUE(tt_inspector_edit_state_count(t.w, &t.meshes, token, -1));  // the index follows the count
  EXPECT_EQ(t.piece(token)->state_count, 8u);
  EXPECT_EQ(t.piece(token)->state_index, 7u);

  // A chip taken to 0 states shows five again.
  u64 chip = tt_spawn_chip(t.w, &t.meshes, v3{0.2f, 0.01f, 0}, 3, "chip");
  tt_inspector_chip_states(t.w, chip);
  EXPECT_EQ(t.piece(chip)->state_count, 5u);
  // Two states less one stores 0, which tt_inspector_chip_states takes as unset and fills with
  // five again, choosing the index from the chip's colour modulo 5.
  t.piece(chip)->state_count = 2;
  tt_inspector_edit_state_count(t.w, &t.meshes, chip, -1);
  EXPECT_EQ(t.piece(chip)->state_count, 0u);
  tt_inspector_chip_states(t.w, chip);
  EXPECT_EQ(t.piece(chip)->state_count, 5u);
  EXPECT_EQ(t.piece(chip)->state_index, t.piece(chip)->color_index % 5);

  // Cards and decks only cycle their finish.
  u64 card = tt_spawn_card(t.w, &t.meshes, v3{-0.2f, 0.01f, 0}, true, 3, 0);
  // The finish starts at 0 and has three values, so the third press returns to 0 and the fourth
  // shows the cycle repeating.
  const u32 finishes[4] = {1, 2, 0, 1};
  for (u32 f : finishes) {
    EXPECT_TRUE(tt_inspector_edit_finish(t.w, nullptr, card));
    EXPECT_EQ(t.piece(card)->card_finish, f);
  }
  EXPECT_FALSE(tt_inspector_edit_finish(t.w, nullptr, chip));
}

TEST(TtInspectorEdit, TextsAreCutToTheirFields) {
  EditWorld t;
  u64 e = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0}, 1, "c");
  // Both are longer than their fields: 40 characters against 31 plus the NUL, and 200 against 127
  // plus the NUL.
  const std::string long_name(40, 'n'), long_notes(200, 'x');
  EXPECT_TRUE(tt_inspector_edit_text(t.w, e, TT_INSPECT_NAME, long_name.data(), (u32)long_name.size()));
  EXPECT_EQ(std::string(t.piece(e)->label.value), std::string(31, 'n'));
  EXPECT_TRUE(tt_inspector_edit_text(t.w, e, TT_INSPECT_TAGS, "a, b", 4));
  EXPECT_EQ(std::string(t.piece(e)->card_tags.value), "a, b");
  EXPECT_TRUE(tt_inspector_edit_text(t.w, e, TT_INSPECT_NOTES, long_notes.data(), (u32)long_notes.size()));
  EXPECT_EQ(t.piece(e)->notes.len, 127u);
  // All five bytes are passed, but the text ends at the embedded NUL, giving length 2. Byte 3
  // would hold 'c' after a plain copy, so a zero there shows that the tail was dropped.
  const char with_nul[] = "ab\0cd";
  EXPECT_TRUE(tt_inspector_edit_text(t.w, e, TT_INSPECT_NOTES, with_nul, 5));
  EXPECT_EQ(t.piece(e)->notes.len, 2u);
  EXPECT_EQ(t.piece(e)->notes.value[3], 0);
  EXPECT_FALSE(tt_inspector_edit_text(t.w, e, 3, "x", 1));
}

}  // namespace
