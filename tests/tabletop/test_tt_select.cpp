// Camera projection, marquee selection and the table reset.
#include "tabletop/tabletop.h"

#include "engine/rendering/rendering.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

using namespace erb_test;

namespace {

// Checks how world points map to pixels, which pieces a screen rectangle selects, and what a table
// clear resets or keeps. Each test builds its own SelectWorld, which adds a piece query and a
// camera to a fresh tabletop world. The camera is updated for a 1280 by 720 view, so the tests
// pass that same size to projection and selection. The thread context stays current until the
// world and mesh arena are destroyed.
struct SelectWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Camera cam;
  SelectWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_update(&cam, 1280, 720);
  }
  ~SelectWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

TEST(TtSelect, ProjectionAndMarquee) {
  SelectWorld t;
  f32 px[2];
  // The camera is centred on the origin, so that point lands in the middle of the view: 1280 / 2 =
  // 640 and 720 / 2 = 360.
  camera_world_to_screen(&t.cam.view_proj, v3{0, 0, 0}, 1280, 720, px);
  EXPECT_NEAR(px[0], 640, 1e-3f);
  EXPECT_NEAR(px[1], 360, 1e-3f);
  camera_world_to_screen(&t.cam.view_proj, v3{0.2f, 0, 0}, 1280, 720, px);
  EXPECT_GT(px[0], 640);
  camera_world_to_screen(&t.cam.view_proj, v3{0, 0, -0.3f}, 1280, 720, px);
  EXPECT_LT(px[1], 360);  // farther away is higher on the screen

  u64 mine = tt_spawn_card(t.w, &t.meshes, v3{0.01f, 0.01f, 0}, true, 1, 0);
  u64 theirs = tt_spawn_card(t.w, &t.meshes, v3{-0.01f, 0.01f, 0}, true, 2, 0);
  u64 hidden = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.01f, 0.01f}, 7, "h");
  ((TablePiece*)ecs_get(t.w, mine, tt_table_piece_id(t.w)))->hand = 2;
  ((TablePiece*)ecs_get(t.w, theirs, tt_table_piece_id(t.w)))->hand = 3;
  ((TablePiece*)ecs_get(t.w, hidden, tt_table_piece_id(t.w)))->hidden = 1;
  // All three pieces lie within about a centimetre of the origin, inside the marquee, so only
  // visibility separates them. With view seat 1, hand 2 is selectable, while hand 3 and the hidden
  // coin are skipped.
  tt_table_turns(t.w)->view_seat = 1;
  EXPECT_EQ(tt_selection_update(t.w, &t.cam, &t.pieces, 600, 330, 680, 390, 1280, 720), 1u);
  EXPECT_EQ(tt_table_selection(t.w)->ids[0], mine);
  // 80 pieces under a marquee: the first 64; corners in either order.
  for (u32 i = 0; i < 80; ++i) tt_spawn_coin(t.w, &t.meshes, v3{-0.4f + 0.01f * (f32)i, 0.01f, 0.1f}, 7, "c");
  // The 80 coins and the viewer's card exceed the selection's limit of 64. Dragging from the
  // opposite corner must give the same count and the same first id.
  EXPECT_EQ(tt_selection_update(t.w, &t.cam, &t.pieces, 1280, 720, 0, 0, 1280, 720), 64u);
  u64 first = tt_table_selection(t.w)->ids[0];
  EXPECT_EQ(tt_selection_update(t.w, &t.cam, &t.pieces, 0, 0, 1280, 720, 1280, 720), 64u);
  EXPECT_EQ(tt_table_selection(t.w)->ids[0], first);
}

TEST(TtSelect, TableClear) {
  SelectWorld t;
  tt_spawn_starter_set(t.w, &t.meshes);
  TableZone hz = {TT_ZONE_HIDDEN, 1, {0, 0}, {0.1f, 0.1f}, 0, {}, 0};
  tt_zone_add(t.w, &hz);
  TableTurns* turns = tt_table_turns(t.w);
  turns->turn_seat = 2;
  turns->round = 7;
  turns->seat_mask = 0b0101;
  tt_table_grab(t.w)->held = 5;
  // The clear resets turn state in place, so the turns pointer fetched earlier is still used
  // below. Round returns to 1 rather than 0, and seat_mask survives, so the same seats stay in
  // play.
  tt_table_clear(t.w, &t.pieces);
  EXPECT_EQ(turns->round, 1u);
  EXPECT_EQ(turns->turn_seat, 0u);
  EXPECT_EQ(turns->seat_mask, 0b0101u);
  EXPECT_EQ(tt_table_grab(t.w)->held, 0u);
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 0u);
  EXPECT_EQ(ecs_query_count(&t.pieces), 0);
}

}  // namespace
