// Zones and hands: the inside test, removal, fitting hands to the table, layout grids, randomizer
// zones, joining a hand, fans and the fog of hidden zones.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

using namespace erb_test;

namespace {

struct ZoneWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TtAudioRig rig;
  EcsQuery pieces;
  ZoneWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_audio_init(&rig, w);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  ~ZoneWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(rig.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TableZones* zones() { return tt_table_zones(w); }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* at(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), 4, "WorldTransform"));
  }
  const char* toast() { return tt_table_hud(w)->toast.value; }
};

TEST(TtZonesRules, InsideRemoveFit) {
  TableZone z = {TT_ZONE_HAND, 1, {0.4f, 0.1f}, {0.3f, 0.07f}, 1.5707963f, {}, 0};
  EXPECT_TRUE(tt_zone_contains(&z, 0.4f + 0.05f, 0.1f + 0.25f));
  EXPECT_FALSE(tt_zone_contains(&z, 0.4f + 0.25f, 0.1f + 0.05f));
  TableZone b = {TT_ZONE_LAYOUT, 0, {0, 0}, {0.25f, 0.5f}, 0, {}, 0};
  EXPECT_TRUE(tt_zone_contains(&b, 0.25f, 0.5f));
  ZoneWorld t;
  for (i32 k = 1; k <= 3; ++k) {
    TableZone a = {k, 0, {0.1f * (f32)k, 0}, {0.1f, 0.1f}, 0, {}, 0};
    tt_zone_add(t.w, &a);
  }
  tt_zone_remove(t.w, 0);
  ASSERT_EQ(t.zones()->zone_count, 2u);
  EXPECT_EQ(t.zones()->zones[0].kind, TT_ZONE_LAYOUT);
  EXPECT_EQ(t.zones()->zones[1].kind, TT_ZONE_RANDOMIZER);
  tt_zone_resize(t.w, 0, NAN, 0);
  EXPECT_EQ(t.zones()->zones[0].half[0], 0.1f);
  tt_zone_resize(t.w, 0, 5, -5);
  EXPECT_EQ(t.zones()->zones[0].half[0], 0.7f);
  EXPECT_EQ(t.zones()->zones[0].half[1], 0.08f);
  // A 2.0 x 1.5 rectangle: seats 0 and 2 at z = +-0.66, half 0.38; seats 1 and 3 at x = +-0.89, half 0.33.
  tt_zones_default_hands(t.w);
  TableStyle s = {0, 1, 2.0f, 1.5f, 0, 0, 0, 0, 0};
  tt_zones_fit_table(t.w, &s);
  const TableZone* h = t.zones()->zones;
  EXPECT_NEAR(h[0].center[1], 0.66f, 1e-6f);
  EXPECT_NEAR(h[0].half[0], 0.38f, 1e-6f);
  EXPECT_NEAR(h[2].center[1], -0.66f, 1e-6f);
  EXPECT_NEAR(h[1].center[0], -0.89f, 1e-6f);
  EXPECT_NEAR(h[3].half[0], 0.33f, 1e-6f);
}

TEST(TtZonesRules, ArrangeAndRandomize) {
  ZoneWorld t;
  // Five cards (cell width 1.18 * 1.5 * 0.048 = 0.085) in a zone of half width 0.1 (usable 0.184):
  // 2 columns, 3 rows, the last row one centred card.
  TableZone lz = {TT_ZONE_LAYOUT, 0, {0.2f, 0.1f}, {0.1f, 0.2f}, 0, {}, 0};
  tt_zone_add(t.w, &lz);
  std::vector<u64> cards;
  for (u32 i = 0; i < 5; ++i) cards.push_back(tt_spawn_card(t.w, &t.meshes, v3{0.15f + 0.02f * (f32)i, 0.01f, 0.1f}, i != 2, i, 0));
  tt_zone_arrange(t.w, &t.pieces, 0, true);
  std::vector<f32> xs, zs;
  for (u64 c : cards) {
    xs.push_back(t.at(c)->position.x);
    zs.push_back(t.at(c)->position.z);
  }
  EXPECT_NEAR(xs[4], 0.2f, 1e-6f);
  EXPECT_EQ(xs[0], xs[2]);
  EXPECT_LT(xs[0], xs[1]);
  EXPECT_LT(zs[0], zs[2]);
  EXPECT_LT(zs[2], zs[4]);
  EXPECT_NEAR(t.at(cards[0])->position.y, 0.0015f + 0.010000001f, 1e-7f);
  EXPECT_EQ(t.at(cards[2])->rotation.z, 1.0f);  // face down: the half turn about z
  // Randomizer: empty, then two pieces of which one locked.
  TableZone rz = {TT_ZONE_RANDOMIZER, 0, {-0.3f, -0.2f}, {0.1f, 0.1f}, 0, {}, 0};
  tt_zone_add(t.w, &rz);
  EXPECT_EQ(tt_zone_randomize(t.w, &t.pieces, 1), 0u);
  EXPECT_STREQ(t.toast(), "Randomizer Zone has no movable pieces inside");
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{-0.3f, 0.02f, -0.2f}, 6, 8, "d6");
  u64 locked = tt_spawn_coin(t.w, &t.meshes, v3{-0.28f, 0.01f, -0.2f}, 7, "c");
  t.piece(locked)->locked = 1;
  EXPECT_EQ(tt_zone_randomize(t.w, &t.pieces, -1), 1u);
  EXPECT_STREQ(t.toast(), "Randomized 1 pieces");
  EXPECT_EQ(t.piece(locked)->flying, 0u);
  EXPECT_EQ(t.piece(die)->flying, 1u);
  EXPECT_EQ(((DiePiece*)ecs_get(t.w, die, tt_die_piece_id(t.w)))->rolling, 1);
  EXPECT_TRUE(tt_zone_contains(&rz, t.piece(die)->fly_to.x, t.piece(die)->fly_to.z));
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
}

TEST(TtZonesRules, HandsAndFog) {
  ZoneWorld t;
  tt_zones_default_hands(t.w);
  // One card alone sits at the zone centre; sixteen spread 4 degrees apart.
  u64 one = tt_spawn_card(t.w, &t.meshes, v3{0.05f, 0.01f, 0.52f}, false, 3, 0);
  ASSERT_TRUE(tt_hand_add(t.w, one));
  EXPECT_STREQ(t.toast(), "4 of Spades joined South's hand");
  EXPECT_EQ(t.piece(one)->hand, 1u);
  tt_hands_update(t.w, &t.pieces, true);
  EXPECT_NEAR(t.at(one)->position.x, 0.0f, 1e-6f);
  EXPECT_NEAR(t.at(one)->position.z, 0.515f, 1e-6f);
  EXPECT_NEAR(t.at(one)->position.y, 0.026f, 1e-7f);
  EXPECT_EQ(ecs_get(t.w, one, ecs_component_register(t.w, sizeof(RigidBody), 4, "RigidBody")), nullptr);
  std::vector<u64> north;
  for (u32 i = 0; i < 16; ++i) {
    u64 c = tt_spawn_card(t.w, &t.meshes, v3{-0.3f + 0.04f * (f32)i, 0.01f, -0.515f}, true, i, 0);
    ASSERT_TRUE(tt_hand_add(t.w, c));
    north.push_back(c);
  }
  tt_hands_update(t.w, &t.pieces, true);
  // Yaw pi turns the fan: neighbours are 4 degrees apart on the 0.3 m arc; face down 2.6 mm a card.
  const WorldTransform* a = t.at(north[0]);
  const WorldTransform* b = t.at(north[1]);
  f32 chord = sqrtf((a->position.x - b->position.x) * (a->position.x - b->position.x) +
                    (a->position.z - b->position.z) * (a->position.z - b->position.z));
  EXPECT_NEAR(chord, 2 * 0.3f * sinf(2.0f * 0.017453292f), 1e-5f);
  // Seat 2 faces the other way, so the card dropped furthest along +x comes first in its hand.
  EXPECT_NEAR(t.at(north[0])->position.y, 0.0024f + 0.0026f * 15, 1e-6f);
  EXPECT_EQ(t.piece(north[0])->hand_order, 1600u);
  EXPECT_EQ(t.piece(north[15])->hand_order, 100u);
  EXPECT_EQ(t.zones()->dirty, 0u);
  // Fog: hidden zones start invisible; the owner never sees fog, others do once the fog is ready.
  TableZone hz = {TT_ZONE_HIDDEN, 2, {0, 0}, {0.1f, 0.1f}, 0, {}, 0};
  tt_zone_add(t.w, &hz);
  TableZone* z = &t.zones()->zones[4];
  ASSERT_NE(z->fog_entities[0], 0u);
  EXPECT_STREQ(tt_entity_name(t.w, z->fog_entities[0]), "Fog of War");
  u64 vis_id = ecs_component_register(t.w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
  auto visible = [&](u64 e) { return ((EcsVisibility*)ecs_get(t.w, e, vis_id))->visible; };
  EXPECT_EQ(visible(z->fog_entities[1]), 0u);
  z->fog_ready = 1;
  tt_table_turns(t.w)->view_seat = 2;
  tt_zones_update_visibility(t.w);
  EXPECT_EQ(visible(z->fog_entities[2]), 0u);
  tt_table_turns(t.w)->view_seat = 0;
  tt_zones_update_visibility(t.w);
  EXPECT_EQ(visible(z->fog_entities[2]), 1u);
  u64 fog = z->fog_entities[0];
  tt_zone_remove(t.w, 4);
  EXPECT_FALSE(ecs_is_alive(t.w, fog));
}

}  // namespace
