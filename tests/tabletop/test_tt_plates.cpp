// Deck face plates and counter digit plates: glyphs, placement, rebuilding and the 32-record cap.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace erb_test;

namespace {

// Checks that plate entities derived from counters and face-up decks follow their pieces. Each
// test spawns pieces in a fresh world, changes a component directly, runs the matching update over
// the `pieces` query and reads the plates back through the world's singletons. Plates are compared
// after an update, so an edit needs another update call before its effect can be tested. The
// thread context is made current before the world exists and is dropped after the world is gone.
struct PlateWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  PlateWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
  }
  ~PlateWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Registering the same name again serves as the id lookup here, so the size and alignment must
  // match the component's first registration.
  WorldTransform* at(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), 4, "WorldTransform"));
  }
  TtPlateMesh* mesh(u64 e) { return (TtPlateMesh*)ecs_get(w, e, ecs_component_register(w, sizeof(TtPlateMesh), 4, "TtPlateMesh")); }
};

TEST(TtPlates, CounterGlyphs) {
  // Glyph 10 is the minus sign, and at most four glyphs fit: 12000 shows as 9999, while -1000
  // spends one glyph on the sign and shows as -999.
  struct Case {
    i32 v;
    u32 n;
    u32 g[4];
  } cases[] = {{7, 1, {7}}, {42, 2, {4, 2}}, {-5, 2, {10, 5}}, {-1000, 4, {10, 9, 9, 9}}, {12000, 4, {9, 9, 9, 9}}, {0, 1, {0}}};
  for (auto& c : cases) {
    u32 g[4];
    ASSERT_EQ(tt_counter_glyphs(c.v, g), c.n) << c.v;
    for (u32 i = 0; i < c.n; ++i) EXPECT_EQ(g[i], c.g[i]) << c.v;
  }
}

TEST(TtPlates, CounterPlatesFollowTheValue) {
  PlateWorld t;
  u64 c = tt_spawn_counter(t.w, &t.meshes, v3{0.1f, 0.0045f, 0}, 42, "Counter");
  tt_counter_plates_update(t.w, &t.pieces);
  TableCounterPlates* cp = tt_table_counter_plates(t.w);
  ASSERT_EQ(cp->counter_count, 1u);
  // Two digits are centred on the counter: at x 0.1 they stand at 0.0953 and 0.1047.
  EXPECT_NEAR(t.at(cp->digits[0][0])->position.x, 0.1f - 0.0047f, 1e-6f);
  EXPECT_NEAR(t.at(cp->digits[0][1])->position.x, 0.1f + 0.0047f, 1e-6f);
  EXPECT_NEAR(t.at(cp->digits[0][0])->position.y, 0.0045f + 0.0045f + 0.0005f, 1e-6f);
  // Entity 0 marks an unused digit slot.
  EXPECT_EQ(cp->digits[0][2], 0u);
  u64 old = cp->digits[0][0];
  ((CounterPiece*)ecs_get(t.w, c, tt_counter_piece_id(t.w)))->value = 12000;
  tt_counter_plates_update(t.w, &t.pieces);
  EXPECT_FALSE(ecs_is_alive(t.w, old));
  // The record keeps the raw value, although the plates show 9999.
  EXPECT_EQ(cp->values[0], 12000);
  // Four digits are set closer together than two, 0.0076 instead of 0.0094, and are scaled down.
  EXPECT_NEAR(t.at(cp->digits[0][3])->position.x - t.at(cp->digits[0][2])->position.x, 0.0076f, 1e-6f);
  EXPECT_NEAR(t.at(cp->digits[0][0])->scale.x, 0.78f, 1e-6f);
  EXPECT_EQ(t.mesh(cp->digits[0][0])->index, 9u);
  // A hidden counter keeps its plates, not drawn.
  ((TablePiece*)ecs_get(t.w, c, tt_table_piece_id(t.w)))->hidden = 1;
  tt_counter_plates_update(t.w, &t.pieces);
  u64 vis = ecs_component_register(t.w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
  EXPECT_EQ(((EcsVisibility*)ecs_get(t.w, cp->digits[0][0], vis))->visible, 0u);
  EXPECT_TRUE(ecs_is_alive(t.w, cp->digits[0][0]));
}

TEST(TtPlates, DeckPlates) {
  PlateWorld t;
  u8 ids[3] = {1, 2, 60};
  u64 deck = tt_spawn_deck_of_cards(t.w, &t.meshes, v3{0.2f, 0, 0}, ids, 3, 1, "D");
  tt_deck_plates_update(t.w, &t.pieces);
  TableDeckPlates* dp = tt_table_deck_plates(t.w);
  EXPECT_EQ(dp->plate_count, 0u);  // face down
  ((TablePiece*)ecs_get(t.w, deck, tt_table_piece_id(t.w)))->face_up = 1;
  t.at(deck)->rotation = quat{0, 0, 1, 0};
  tt_deck_plates_update(t.w, &t.pieces);
  ASSERT_EQ(dp->plate_count, 1u);
  // The last id is the card that shows: 60 is recorded as 60 - 52 = 8.
  EXPECT_EQ(dp->card_ids[0], 8u);
  EXPECT_EQ(t.mesh(dp->plates[0])->back, 1u);
  EXPECT_NEAR(t.at(dp->plates[0])->position.y, t.at(deck)->position.y + 0.0015f + 0.0015f, 1e-6f);
  u64 old = dp->plates[0];
  u64 card = tt_deck_draw_card(t.w, &t.meshes, deck, v3{0.4f, 0.01f, 0}, true);
  ASSERT_NE(card, 0u);
  tt_deck_plates_update(t.w, &t.pieces);
  EXPECT_FALSE(ecs_is_alive(t.w, old));
  // Drawing took 60 off the end, so the next id, 2, shows on a new plate.
  EXPECT_EQ(dp->card_ids[0], 2u);
  // 33 face-up decks: 32 plates.
  for (u32 i = 0; i < 33; ++i) {
    // With the first deck still face up, 34 decks now compete for the 32 records.
    u64 d = tt_spawn_deck_of_cards(t.w, &t.meshes, v3{-0.5f + 0.03f * (f32)i, 0, 0.3f}, ids, 2, 0, "D");
    ((TablePiece*)ecs_get(t.w, d, tt_table_piece_id(t.w)))->face_up = 1;
  }
  tt_deck_plates_update(t.w, &t.pieces);
  EXPECT_EQ(dp->plate_count, 32u);
}

}  // namespace
