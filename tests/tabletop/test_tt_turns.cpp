// Turns: seat order, rounds, the doubling cube, the clock's text and the 19 x 19 board snap.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace erb_test;

namespace {

// Fixture for the tests below. The thread context is created and made current before the world,
// and the table singletons exist before the meshes and before turns() is called.
struct TurnsWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TurnsWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
  }
  // Teardown runs in reverse: the rigid body state goes while its world still exists, and the two
  // temp arenas are freed only once the context is no longer current.
  ~TurnsWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TableTurns* turns() { return tt_table_turns(w); }
};

TEST(TtTurns, SeatOrderAndRounds) {
  TurnsWorld t;
  // Seat 3 is the last of four, so one advance wraps to seat 0 and moves the round from 1 to 2.
  t.turns()->turn_seat = 3;
  tt_turns_advance(t.w);
  EXPECT_EQ(t.turns()->turn_seat, 0u);
  EXPECT_EQ(t.turns()->round, 2u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Round 2 - South's turn");
  // With classic 3, two seats alternate: 0b1010 gives 1 and 3, 0b0111 gives 0 and 2 with seat 1
  // skipped, and an empty mask falls back to 0 and 2.
  struct Case {
    u32 mask;
    u32 first;
    u32 order[3];
  } cases[] = {{0b1010, 1, {3, 1, 3}}, {0b0111, 0, {2, 0, 2}}, {0, 2, {0, 2, 0}}};
  for (auto& c : cases) {
    t.turns()->classic = 3;
    t.turns()->seat_mask = c.mask;
    t.turns()->turn_seat = c.first;
    for (u32 k = 0; k < 3; ++k) {
      tt_turns_advance(t.w);
      EXPECT_EQ(t.turns()->turn_seat, c.order[k]) << c.mask << " step " << k;
    }
  }
}

TEST(TtTurns, DoublingCube) {
  TurnsWorld t;
  TableTurns* s = t.turns();
  u64 cube = tt_spawn_figure(t.w, &t.meshes, v3{0, 0.017f, 0}, 22, 8, "Cube");
  s->classic = 3;
  s->seat_mask = 0b0101;
  // Round 1: seat 0 (next seat 2 is higher) may not double; seat 2 may.
  s->turn_seat = 0;
  EXPECT_FALSE(tt_turns_can_offer_double(s));
  s->turn_seat = 2;
  EXPECT_TRUE(tt_turns_can_offer_double(s));
  tt_doubling_cube_action(t.w, TT_CUBE_OFFER, 0);  // wrong seat
  EXPECT_EQ(s->cube_offered, 0u);
  tt_doubling_cube_action(t.w, TT_CUBE_OFFER, 2);
  // Offer, owner and winner hold seat + 1, so 0 can mean none: seat 2 offering stores 3, and seat
  // 0 taking makes the owner 1.
  EXPECT_EQ(s->cube_offered, 3u);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  tt_turns_advance(t.w);  // blocked while offered
  EXPECT_EQ(s->turn_seat, 2u);
  tt_doubling_cube_action(t.w, TT_CUBE_TAKE, 2);  // the offerer cannot answer
  EXPECT_EQ(s->cube_power, 0u);
  tt_doubling_cube_action(t.w, TT_CUBE_TAKE, 0);
  EXPECT_EQ(s->cube_owner, 1u);
  EXPECT_EQ(s->cube_power, 1u);
  EXPECT_EQ(s->cube_offered, 0u);
  const WorldTransform* wt = (const WorldTransform*)ecs_get(
      t.w, cube, ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  // The take also turns the cube piece, so its rotation must read as 1, matching cube_power.
  EXPECT_EQ(tt_die_face_fixed(wt->rotation, 6, nullptr), 1);
  // A drop ends the game: no turn passing, no rolls.
  s->turn_seat = 0;
  s->round = 2;
  s->cube_owner = 1;
  tt_doubling_cube_action(t.w, TT_CUBE_OFFER, 0);
  tt_doubling_cube_action(t.w, TT_CUBE_DROP, 2);
  EXPECT_EQ(s->cube_winner, 1u);
  tt_turns_advance(t.w);
  EXPECT_EQ(s->turn_seat, 0u);
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0, 0.02f, 0}, 6, 8, "d6");
  tt_die_roll(t.w, die);
  EXPECT_EQ(((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->rolling, 0);
  // A take at power 6 is refused.
  s->cube_winner = 0;
  // The offer is set directly, and the winner is cleared so that the power alone causes the
  // refusal.
  s->cube_power = 6;
  s->cube_offered = 1;
  tt_doubling_cube_action(t.w, TT_CUBE_TAKE, 2);
  EXPECT_EQ(s->cube_power, 6u);
}

TEST(TtTurns, ClockTextAndBoardSnap) {
  // Seconds round up, so 65.2 shows as 66 (1:06) and 9.01 as 10; negative time clamps to 0:00.
  struct Clock {
    f32 s;
    const char* text;
  } clocks[] = {{65.2f, "1:06"}, {600, "10:00"}, {9.01f, "0:10"}, {0, "0:00"}, {-3, "0:00"}};
  for (auto& c : clocks) {
    char text[16];
    tt_turn_clock_text(text, sizeof(text), c.s);
    EXPECT_STREQ(text, c.text) << c.s;
  }
  TurnsWorld t;
  t.turns()->classic = 4;
  TableGrid g = {TT_GRID_SQUARE, 0.12f, 1, 0.5f, 0.35f, 0, 0.04388f, 1};
  u64 disc = tt_spawn_figure(t.w, &t.meshes, v3{}, 15, 8, "disc");
  v3 p = {0.1f, 0.2f, 0.0f};
  EXPECT_TRUE(tt_board_snap_point(t.w, &g, disc, &p));
  EXPECT_NEAR(p.x, 0.096f, 1e-6f);
  // Snapping moves x from 0.1 to 0.096 but keeps the height.
  EXPECT_EQ(p.y, 0.2f);
  // Too far out to snap: the call returns false and leaves the point unchanged.
  v3 far = {0.31f, 0, 0};
  EXPECT_FALSE(tt_board_snap_point(t.w, &g, disc, &far));
  EXPECT_EQ(far.x, 0.31f);
  // The piece matters too: this figure is refused at the x and z where the disc snapped.
  u64 cube = tt_spawn_figure(t.w, &t.meshes, v3{}, 13, 8, "cube");
  v3 q = {0.1f, 0, 0};
  EXPECT_FALSE(tt_board_snap_point(t.w, &g, cube, &q));
}

}  // namespace
