// Bags: taking by index and at random, infinite bags, putting with distance, capacity and kind
// rules, and records that make no piece.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace erb_test;

namespace {

// Each instance is a full table: its own thread context, ECS world with rigid bodies, table
// singletons and meshes. The `pieces` query matches entities with both TablePiece and
// WorldTransform; tt_bag_put is given this query and no bag, so the target bag is found by
// position.
struct BagWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  BagWorld() {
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
  }
  ~BagWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    // The context stops being current before its two temp arenas go, so the thread is not left
    // pointing at freed memory.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Looked up again on each call, so the tests keep no component pointer across a spawn, take or
  // put.
  PieceBag* bag(u64 e) { return (PieceBag*)ecs_get(w, e, tt_piece_bag_id(w)); }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  const char* toast() { return tt_table_hud(w)->toast.value; }
};

PieceBagItem item(u32 kind, u32 mesh, u32 color, u32 sides = 0) {
  PieceBagItem i = {};
  i.kind = kind;
  i.mesh = mesh;
  i.color = color;
  i.sides = sides;
  return i;
}

TEST(TtBags, TakeAndPut) {
  BagWorld t;
  PieceBagItem three[3] = {item(PIECE_KIND_MINI, 4, 6), item(PIECE_KIND_TOKEN, 10, 7), item(PIECE_KIND_DIE, 9, 5, 20)};
  u64 bag = tt_spawn_bag(t.w, &t.meshes, v3{0.2f, 0, 0}, 15, "Loot Bag", false, three, 3);
  u64 hero = tt_bag_take(t.w, &t.meshes, bag, 0);
  ASSERT_NE(hero, 0u);
  EXPECT_EQ(t.bag(bag)->item_count, 2u);
  // The last record fills the gap instead of the rest shifting down: {mini, token, die} becomes
  // {die, token}. Indices held from before a take may therefore name another record.
  EXPECT_EQ(t.bag(bag)->items[0].kind, (u32)PIECE_KIND_DIE);
  // The bag's own stack_count follows item_count.
  EXPECT_EQ(t.piece(bag)->stack_count, 2u);
  EXPECT_STREQ(t.toast(), "Pulled Emerald Hero (2 left)");
  // A d20 in and out again: same sides and colour, a new id, its label rebuilt.
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.24f, 0.05f, 0.02f}, 20, 5, "My lucky die");
  // Read before the put, which destroys the die entity.
  u64 old_id = t.piece(die)->piece_id;
  EXPECT_TRUE(tt_bag_put(t.w, die, &t.pieces));
  EXPECT_FALSE(ecs_is_alive(t.w, die));
  EXPECT_STREQ(t.toast(), "Put My lucky die in Loot Bag");
  // Two records were left, so the die was appended at index 2.
  u64 back = tt_bag_take(t.w, &t.meshes, bag, 2);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(((DiePiece*)ecs_get(t.w, back, tt_die_piece_id(t.w)))->sides, 20u);
  EXPECT_EQ(t.piece(back)->color_index, 5u);
  EXPECT_NE(t.piece(back)->piece_id, old_id);
  // The custom label is not kept in the record; the new one comes from colour and sides.
  EXPECT_STREQ(t.piece(back)->label.value, "Cobalt d20");
  // Two records remain, so index 7 is past the end and yields 0.
  EXPECT_EQ(tt_bag_take(t.w, &t.meshes, bag, 7), 0u);
  // 5 cm from the centre goes in, 7 cm does not; decks and bags never.
  u64 near = tt_spawn_coin(t.w, &t.meshes, v3{0.25f, 0.05f, 0}, 7, "n");
  u64 far = tt_spawn_coin(t.w, &t.meshes, v3{0.27f, 0.05f, 0}, 7, "f");
  EXPECT_TRUE(tt_bag_put(t.w, near, &t.pieces));
  EXPECT_FALSE(tt_bag_put(t.w, far, &t.pieces));
  // Only about 1.4 cm from the Loot Bag, so distance cannot be what refuses it.
  u64 other = tt_spawn_bag(t.w, &t.meshes, v3{0.21f, 0, 0.01f}, 1, "b", false, nullptr, 0);
  EXPECT_FALSE(tt_bag_put(t.w, other, &t.pieces));
  // The 49th piece is refused.
  BagWorld u;
  PieceBagItem many[48];
  for (u32 i = 0; i < 48; ++i) many[i] = item(PIECE_KIND_TOKEN, 10, 7);
  u64 full = tt_spawn_bag(u.w, &u.meshes, v3{}, 15, "Full", false, many, 48);
  // At 1 cm from the centre, the coin can be turned away only because all 48 slots are taken.
  u64 coin = tt_spawn_coin(u.w, &u.meshes, v3{0.01f, 0.05f, 0}, 7, "c");
  EXPECT_FALSE(tt_bag_put(u.w, coin, &u.pieces));
  EXPECT_EQ(u.bag(full)->item_count, 48u);
}

TEST(TtBags, InfiniteBagsAndRecordsThatMakeNothing) {
  BagWorld t;
  PieceBagItem red = item(PIECE_KIND_CHIP, 0, 0);
  u64 purse = tt_spawn_bag(t.w, &t.meshes, v3{}, 7, "Chip Purse", true, &red, 1);
  // Index -1 asks for a random pick; with one record the result is still certain.
  u64 chip = tt_bag_take(t.w, &t.meshes, purse, -1);
  ASSERT_NE(chip, 0u);
  EXPECT_EQ(t.bag(purse)->item_count, 1u);
  EXPECT_STREQ(t.toast(), "Took a Chip 1 from Chip Purse");
  ((WorldTransform*)ecs_get(t.w, chip, ecs_component_register(t.w, sizeof(WorldTransform), 4, "WorldTransform")))
      ->position = v3{0.01f, 0.05f, 0};
  // The chip matches the purse's record, so it is accepted but not added, and the count stays 1.
  EXPECT_TRUE(tt_bag_put(t.w, chip, &t.pieces));
  EXPECT_EQ(t.bag(purse)->item_count, 1u);
  u64 blue = tt_spawn_chip(t.w, &t.meshes, v3{0.01f, 0.05f, 0}, 1, "Chip 5");
  // Same spot, but this chip does not match the purse's only record.
  EXPECT_FALSE(tt_bag_put(t.w, blue, &t.pieces));
  u64 empty = tt_spawn_bag(t.w, &t.meshes, v3{0.5f, 0, 0}, 7, "Empty", true, nullptr, 0);
  EXPECT_EQ(tt_bag_take(t.w, &t.meshes, empty, -1), 0u);
  EXPECT_STREQ(t.toast(), "The bag is empty");
  // A terrain record makes no piece and goes back into the bag.
  PieceBagItem terrain = item(PIECE_KIND_TERRAIN, 0, 0);
  u64 tb = tt_spawn_bag(t.w, &t.meshes, v3{-0.5f, 0, 0}, 7, "Tiles", false, &terrain, 1);
  EXPECT_EQ(tt_bag_take(t.w, &t.meshes, tb, 0), 0u);
  EXPECT_EQ(t.bag(tb)->item_count, 1u);
  // Both counts must be back at 1 after the failed take, or the piece would disagree with its
  // contents.
  EXPECT_EQ(t.piece(tb)->stack_count, 1u);
}

}  // namespace
