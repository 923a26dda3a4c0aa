// The asset library: every item's piece, name, colour, height and toast, the generator draws that
// place it and the zones it adds.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/algo/algo_random.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace erb_test;

namespace {

// Spawns items of the asset library into a small headless table world and checks the resulting
// piece against a table of expected values. The world is rebuilt for each test, or for each item,
// from a thread context up to rigid bodies, table singletons and meshes, and is taken down with
// the bodies before the ECS world. Placement is random, so the expected position is computed from
// a copy of the HUD's generator state taken just before the spawn. Zones and out-of-range indices
// both return entity 0, so the zone count and the generator state tell them apart.
struct LibraryWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  LibraryWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
  }
  ~LibraryWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  v3 position(u64 e) {
    // Registering under the component's name yields the id that the spawned pieces already use, so
    // the lookup needs no id kept from setup.
    u64 id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    return ((WorldTransform*)ecs_get(w, e, id))->position;
  }
};

TEST(TtLibrary, EveryItem) {
  struct Case { u32 index; u32 kind; const char* label; u32 color; f32 y; u32 states, state; } cases[] = {
      {0, PIECE_KIND_DIE, "Emerald d4", 6, 0.068f, 0, 0},
      {1, PIECE_KIND_DIE, "Ivory d6", 8, 0.068f, 0, 0},
      {2, PIECE_KIND_DIE, "Cobalt d8", 5, 0.068f, 0, 0},
      {3, PIECE_KIND_DIE, "Crimson d10", 4, 0.068f, 0, 0},
      {4, PIECE_KIND_DIE, "Copper d12", 13, 0.068f, 0, 0},
      {5, PIECE_KIND_DIE, "Gold d20", 7, 0.068f, 0, 0},
      {6, PIECE_KIND_DIE, "Percentile d%", 8, 0.068f, 0, 0},
      {7, PIECE_KIND_DIE, "Gold Coin", 7, 0.068f, 0, 0},
      {8, PIECE_KIND_CHIP, "Chip 1", 0, 0.0247f, 5, 0},
      {12, PIECE_KIND_CHIP, "Chip 100", 4, 0.0247f, 5, 4},
      {13, PIECE_KIND_COUNTER, "Counter", 9, 0.0275f, 0, 0},
      {14, PIECE_KIND_MINI, "Cobalt Cube", 5, 0, 0, 0},
      {15, PIECE_KIND_MINI, "Cobalt Meeple", 5, 0, 0, 0},
      {17, PIECE_KIND_MINI, "Cobalt Hero", 5, 0, 0, 0},
      {18, PIECE_KIND_MINI, "Cobalt Bastion", 5, 0, 0, 0},
      {19, PIECE_KIND_TOKEN, "State Token (1/4)", 4, 0.027f, 4, 0},
      {20, PIECE_KIND_DECK, "Emerald Deck", 12, -1, 0, 0},
      {21, PIECE_KIND_BAG, "Loot Bag", 15, 0.043f, 0, 0},
      {22, PIECE_KIND_BAG, "Coin Purse", 7, 0.043f, 0, 0},
  };
  for (const Case& c : cases) {
    // A new world per case keeps one item's generator draws, toast and HUD choices from reaching
    // the next.
    LibraryWorld f;
    TableHudState* hud = tt_table_hud(f.w);
    hud->seat_choice = 2;
    hud->deck_back_choice = 6;  // modulo 4: Emerald
    tt_table_camera(f.w)->focus = v3{0.9f, 0, -0.1f};
    // Copied before the spawn, because the spawn advances the HUD's own state. The copy then
    // replays the same two draws, x first and z second.
    u32 rng = hud->rng;
    f32 u = rng_next_f32(&rng), v = rng_next_f32(&rng);
    u64 e = tt_spawn_library_item(f.w, &f.meshes, c.index);
    ASSERT_NE(e, 0u) << c.index;
    const TablePiece* p = f.piece(e);
    EXPECT_EQ(p->kind, c.kind) << c.index;
    EXPECT_STREQ(p->label.value, c.label);
    EXPECT_EQ(p->color_index, c.color) << c.index;
    EXPECT_EQ(p->state_count, c.states) << c.index;
    EXPECT_EQ(p->state_index, c.state) << c.index;
    v3 at = f.position(e);
    // The focus x of 0.9 is clamped to 0.45, then jittered by up to 0.12 either way: u = 0.75
    // gives 0.45 + 0.25 * 0.24 = 0.51. The focus z of -0.1 is within its limit and stays, with a
    // jitter of up to 0.08.
    EXPECT_FLOAT_EQ(at.x, 0.45f + (u - 0.5f) * 0.24f) << c.index;
    EXPECT_FLOAT_EQ(at.z, -0.1f + (v - 0.5f) * 0.16f) << c.index;
    // A mini's height depends on its mesh, so the table holds 0 for it and the expected value is
    // worked out from the piece that was spawned.
    f32 y = c.kind == PIECE_KIND_MINI ? tt_piece_kind_size(p->mesh_index).y + 0.023f : c.y;
    // The deck's -1 marks a height that is not compared.
    if (c.kind != PIECE_KIND_DECK) { EXPECT_FLOAT_EQ(at.y, y) << c.index; }
    char toast[64];
    snprintf(toast, sizeof toast, "Spawned %s", tt_library_item_name(c.index));
    EXPECT_STREQ(hud->toast.value, toast);
    if (c.index < 8) {
      static const u32 kSides[8] = {4, 6, 8, 10, 12, 20, 100, 2};
      EXPECT_EQ(((DiePiece*)ecs_get(f.w, e, tt_die_piece_id(f.w)))->sides, kSides[c.index]);
    }
    if (c.kind == PIECE_KIND_DECK) {
      EXPECT_EQ(p->card_back, 2u);
      EXPECT_EQ(p->stack_count, 52u);
    }
    if (c.index == 21) { EXPECT_EQ(((PieceBag*)ecs_get(f.w, e, tt_piece_bag_id(f.w)))->item_count, 4u); }
    if (c.index == 22) { EXPECT_EQ(((PieceBag*)ecs_get(f.w, e, tt_piece_bag_id(f.w)))->infinite, 1u); }
  }
}

TEST(TtLibrary, PercentilePairZonesAndOutOfRange) {
  LibraryWorld f;
  u64 hundred = tt_spawn_library_item(f.w, &f.meshes, 6);
  const DiePiece* a = (const DiePiece*)ecs_get(f.w, hundred, tt_die_piece_id(f.w));
  ASSERT_NE(a->pair_id, 0u);
  // The two percentile dice are spawned one after the other, so the pair id is the id following
  // this die's own.
  EXPECT_EQ(a->pair_id, f.piece(hundred)->piece_id + 1);
  EXPECT_EQ(a->value, 10u);
  // zones draw nothing from the generator and sit at the clamped focus, for the viewing seat
  tt_table_camera(f.w)->focus = v3{-0.5f, 0, 0.4f};
  tt_table_turns(f.w)->view_seat = 3;
  TableHudState* hud = tt_table_hud(f.w);
  u32 rng = hud->rng;
  const TableZones* zones = tt_table_zones(f.w);
  // Counted first, so that zones the table already has do not shift the indices used below.
  u32 before = zones->zone_count;
  // Zones are rows of the zone table and not entities, so a successful spawn returns 0 here too.
  for (u32 i = 23; i < 26; ++i) EXPECT_EQ(tt_spawn_library_item(f.w, &f.meshes, i), 0u);
  EXPECT_EQ(hud->rng, rng);
  EXPECT_STREQ(hud->toast.value, "Spawned Randomizer Zone");
  zones = tt_table_zones(f.w);
  ASSERT_EQ(zones->zone_count, before + 3);
  const TableZone& z = zones->zones[before + 2];
  EXPECT_EQ(z.kind, TT_ZONE_RANDOMIZER);
  EXPECT_EQ(z.seat, 3);
  // Zones are held closer to the middle than pieces: the focus of -0.5, 0.4 becomes -0.35, 0.25,
  // with no jitter added.
  EXPECT_FLOAT_EQ(z.center[0], -0.35f);
  EXPECT_FLOAT_EQ(z.center[1], 0.25f);
  EXPECT_FLOAT_EQ(z.half[0], 0.22f);
  EXPECT_EQ(zones->zones[before].kind, TT_ZONE_HIDDEN);
  // above 25: nothing, no draw
  EXPECT_EQ(tt_spawn_library_item(f.w, &f.meshes, 26), 0u);
  EXPECT_EQ(hud->rng, rng);
  EXPECT_EQ(tt_library_item_name(26), nullptr);
  EXPECT_STREQ(tt_library_item_category(13), "Chips & Counters");
}

}  // namespace
