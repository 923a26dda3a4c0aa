// Piece factories, the table singletons, sound cues, die operations and the table's colliders.
#include "tabletop/tabletop.h"
#include "tabletop/meshes/tt_meshes.h"

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/algo/algo_random.h"
#include "tt_idle_assets.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

using namespace erb_test;

namespace {

// Builds a complete table world for one test, with rigid bodies, singletons, audio and meshes, and
// tears it down again. Tests spawn through the factories, then read components, the table
// singletons or the audio rig directly to see what happened. Each test has its own world, so piece
// ids, the generator state and voice counts start afresh.
struct Table {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TtAudioRig rig;
  AssetSystem* assets;
  // The thread context has to be current before the world is made, and the world must exist before
  // the steps that take it. Assets are bound ahead of audio and meshes.
  Table() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    assets = bind_idle_assets(w);
    tt_audio_init(&rig, w);
    tt_meshes_init(&meshes, w);
  }
  // Rigid-body state goes while its world is still alive. The mesh and audio arenas are released
  // by hand, and the context stops being current before its two temporary arenas are destroyed.
  ~Table() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(rig.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Looks a component up by registering its name again, so the tests rely on that giving the id
  // the factories used. The cast is unchecked: T must be the type that belongs to the name.
  template <typename T>
  T* get(u64 e, const char* name) {
    return (T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), name));
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  AudioSystem* audio() { return &rig.audio; }
  // Voices started so far, and the newest voice still in the pool.
  u32 voices_started() { return rig.audio.play_sequence - 1; }
  // Pool order says nothing about age, so the highest sequence wins. The result is null when the
  // pool is empty, and callers that dereference it must have started a voice first.
  const AudioVoice* last_voice() {
    const AudioVoice* newest = nullptr;
    for (u32 i = 0; i < rig.audio.voices.count; ++i)
      if (!newest || rig.audio.voices.items[i].sequence > newest->sequence) newest = &rig.audio.voices.items[i];
    return newest;
  }
};

// Spawns one piece per row and compares its TablePiece, collider and body with the row's expected
// numbers.
TEST(TtSpawn, EveryFactoryMakesItsPiece) {
  Table t;
  const u8 three[3] = {1, 2, 3};
  PieceBagItem item = {};
  item.kind = PIECE_KIND_TOKEN;
  // The expected values run in this order: inverse mass, friction, restitution, top linear and
  // angular speed, half height, grab radius, then mesh and colour index.
  struct Row {
    const char* what;
    u64 e;
    u32 kind, collider;
    v3 half;
    f32 inv, fr, rest, maxlin, maxang, hh, grab;
    u32 mesh, color;
  };
  // A braced list is evaluated left to right, so the pieces spawn in row order and get ids 1, 2, 3
  // and so on. Hull dice take their expected sizes from the radius of the built hull, with index 0
  // for the two-sided die, 1 for the d4, 3 for the d8 and 6 for the d20. An inverse mass of 25 on
  // the d6 means a mass of 0.04.
  const Row rows[] = {
      {"card", tt_spawn_card(t.w, &t.meshes, v3{0, 0.1f, 0}, true, 5, 1), 0, ColliderType_Box,
       {0.0315f, 0.0015f, 0.044f}, 66.667f, 0.65f, 0.04f, 6, 0, 0.0015f, 0.048f, 6, 10},
      {"deck", tt_spawn_deck_of_cards(t.w, &t.meshes, v3{0, 0.1f, 0}, three, 3, 0, "D"), 1, ColliderType_Box,
       {0.0315f, 0.0015f, 0.044f}, 4, 0.78f, 0.04f, 5, 0, 0.0015f, 0.055f, 7, 12},
      {"d6", tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 6, 8, "d6"), 2, ColliderType_Box,
       {0.017f, 0.017f, 0.017f}, 25, 0.45f, 0.38f, 6, 70, 0.017f, 1.4f * 0.017f, 8, 8},
      {"coin die", tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 2, 7, "c"), 2, ColliderType_Hull,
       {t.meshes.die_hulls[0].radius, 0.0018f, t.meshes.die_hulls[0].radius}, 100, 0.4f, 0.3f, 6, 160, 0.0018f,
       1.4f * t.meshes.die_hulls[0].radius, 9, 7},
      {"d20", tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 20, 5, "d20"), 2, ColliderType_Hull,
       {t.meshes.die_hulls[6].radius, 0.8f * t.meshes.die_hulls[6].radius, t.meshes.die_hulls[6].radius}, 33.333f,
       0.45f, 0.38f, 6, 70, 0.8f * t.meshes.die_hulls[6].radius, 1.4f * t.meshes.die_hulls[6].radius, 9, 5},
      {"d4", tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 4, 6, "d4"), 2, ColliderType_Hull,
       {t.meshes.die_hulls[1].radius, 0.8f * t.meshes.die_hulls[1].radius, t.meshes.die_hulls[1].radius}, 50, 0.45f,
       0.38f, 6, 70, 0.8f * t.meshes.die_hulls[1].radius, 1.4f * t.meshes.die_hulls[1].radius, 9, 6},
      {"d8", tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, 6, "d8"), 2, ColliderType_Hull,
       {t.meshes.die_hulls[3].radius, 0.8f * t.meshes.die_hulls[3].radius, t.meshes.die_hulls[3].radius}, 40, 0.45f,
       0.38f, 6, 70, 0.8f * t.meshes.die_hulls[3].radius, 1.4f * t.meshes.die_hulls[3].radius, 9, 6},
      {"hero", tt_spawn_figure(t.w, &t.meshes, v3{0, 0.1f, 0}, 4, 4, "h"), 3, ColliderType_Box,
       {0.024f, 0.039f, 0.024f}, 5.5556f, 0.72f, 0.08f, 6, 0, 0.039f, 1.45f * 0.024f, 4, 4},
      {"meeple", tt_spawn_figure(t.w, &t.meshes, v3{0, 0.1f, 0}, 14, 6, "m"), 3, ColliderType_Box,
       {0.011f, 0.012f, 0.005f}, 55.556f, 0.72f, 0.08f, 6, 0, 0.012f, 1.45f * 0.011f, 14, 6},
      {"coin", tt_spawn_coin(t.w, &t.meshes, v3{0, 0.1f, 0}, 13, "c"), 4, ColliderType_Box,
       {0.024f, 0.004f, 0.024f}, 33.333f, 0.7f, 0.12f, 6, 0, 0.004f, 0.0312f, 10, 13},
      {"bag", tt_spawn_bag(t.w, &t.meshes, v3{0, 0.5f, 0}, 15, "b", false, &item, 1), 5, ColliderType_Box,
       {0.034f, 0.04f, 0.034f}, 2.5f, 0.9f, 0.02f, 4, 0, 0.04f, 0.05f, 12, 15},
      {"chip", tt_spawn_chip(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, "c"), 6, ColliderType_Hull,
       {0.0195f, 0.0017f, 0.0195f}, 71.429f, 0.72f, 0.08f, 5, 0, 0.0017f, 0.026325f, 3, 3},
      {"counter", tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, -3, "n"), 7, ColliderType_Box,
       {0.038f, 0.0045f, 0.022f}, 16.667f, 0.8f, 0.04f, 5, 0, 0.0045f, 0.042f, 0, 9},
  };
  u64 id = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TablePiece* p = t.piece(r.e);
    ASSERT_NE(p, nullptr);
    // Ids are handed out without gaps from 1, so any extra id taken inside a factory would shift
    // every later row.
    EXPECT_EQ(p->piece_id, ++id);
    EXPECT_EQ(p->kind, r.kind);
    EXPECT_NEAR(p->half_height, r.hh, 1e-6f);
    EXPECT_NEAR(p->grab_radius, r.grab, 1e-6f);
    EXPECT_EQ(p->mesh_index, r.mesh);
    EXPECT_EQ(p->color_index, r.color);
    EXPECT_EQ(p->user_scale, 1.0f);
    EXPECT_EQ(p->toolbox_idx, -1);
    const ColliderBody* c = t.get<ColliderBody>(r.e, "ColliderBody");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((u32)c->collider.type, r.collider);
    // A box holds its half extents in the collider. A hull only refers to shared shape data, so
    // its extents are checked through the piece's base_half instead.
    if (r.collider == ColliderType_Box) {
      EXPECT_NEAR(c->collider.box.half_size.x, r.half.x, 1e-6f);
      EXPECT_NEAR(c->collider.box.half_size.y, r.half.y, 1e-6f);
      EXPECT_NEAR(c->collider.box.half_size.z, r.half.z, 1e-6f);
    } else {
      EXPECT_NE(c->collider.hull.hull, nullptr);
      EXPECT_NEAR(p->base_half.x, r.half.x, 1e-6f);
      EXPECT_NEAR(p->base_half.y, r.half.y, 1e-6f);
    }
    const RigidBody* b = t.get<RigidBody>(r.e, "RigidBody");
    ASSERT_NE(b, nullptr);
    EXPECT_NEAR(b->inverse_mass, r.inv, 1e-4f);
    EXPECT_NEAR(b->friction, r.fr, 1e-6f);
    EXPECT_NEAR(b->restitution, r.rest, 1e-6f);
    EXPECT_EQ(b->max_linear_speed, r.maxlin);
    EXPECT_EQ(b->max_angular_speed, r.maxang);
    EXPECT_EQ(b->undamped, 0u);
  }
  // These indices depend on the row order above: 12 is the counter, 10 the bag and 7 the hero.
  // Inserting a row before them means renumbering.
  EXPECT_EQ(t.get<CounterPiece>(rows[12].e, "CounterPiece")->value, -3);
  // The bag was asked for at height 0.5 but comes to rest at 0.043, which is its half height of
  // 0.04 plus 0.003.
  EXPECT_EQ(t.get<WorldTransform>(rows[10].e, "WorldTransform")->position.y, 0.043f);
  EXPECT_STREQ(tt_entity_name(t.w, rows[7].e), "h");
}

TEST(TtSpawn, FactoryEdgeCases) {
  Table t;
  // Card number 60 wraps past the 52 cards to 8, which counts from the ace at 0 and so is the
  // nine. Back 6 comes out as 2.
  u64 card = tt_spawn_card(t.w, &t.meshes, v3{0, 0, 0}, false, 60, 6);
  EXPECT_EQ(t.get<CardPiece>(card, "CardPiece")->card, 8u);
  EXPECT_STREQ(t.piece(card)->label.value, "9 of Spades");
  EXPECT_EQ(t.piece(card)->face_up, 0u);
  EXPECT_EQ(t.piece(card)->card_back, 2u);
  quat q = t.get<WorldTransform>(card, "WorldTransform")->rotation;
  // z = 1 with w = 0 is a half turn about the z axis, which is how a face-down card lies.
  EXPECT_EQ(q.z, 1.0f);
  EXPECT_EQ(q.w, 0.0f);

  // Seven sides is not a supported die, so the factory makes a d6. New dice show their highest
  // face, here 6.
  u64 d7 = tt_spawn_die(t.w, &t.meshes, v3{0, 0, 0}, 7, 8, "x");
  EXPECT_EQ(t.get<DiePiece>(d7, "DiePiece")->sides, 6u);
  EXPECT_EQ(t.get<DiePiece>(d7, "DiePiece")->value, 6u);
  u64 d100 = tt_spawn_die(t.w, &t.meshes, v3{0, 0, 0}, 100, 8, "x");
  // A d100 has ten faces, so its highest stored value is 10, not 100.
  EXPECT_EQ(t.get<DiePiece>(d100, "DiePiece")->value, 10u);
  u64 d20 = tt_spawn_die(t.w, &t.meshes, v3{0, 0, 0}, 20, 8, "x");
  quat r20 = t.get<WorldTransform>(d20, "WorldTransform")->rotation;
  EXPECT_EQ(r20.x, 0.25231132f);
  EXPECT_EQ(r20.z, -0.66055965f);

  u8 cards[52];
  for (u32 i = 0; i < 52; ++i) cards[i] = (u8)i;
  // Each case gives the card count and requested position, then the expected half height, resting
  // y and vertical scale. Three cards are no thinner than one card, 0.0015, and the scale is
  // relative to a full deck: 0.0015 / 0.011 is about 0.136. At x = 0.5, over the board, the deck
  // rests 0.01 above its half height; at x = 0.7, beside it, only 0.002. The requested y has no
  // effect.
  struct DeckCase {
    u32 n;
    v3 at;
    f32 half, y, scale_y;
  } decks[] = {
      {52, {0.7f, 0.3f, 0}, 0.011f, 0.013f, 1.0f},
      {3, {0.5f, 0.9f, 0.3f}, 0.0015f, 0.0115f, 0.0015f * 90.90909f},
      {3, {0.7f, 0.0f, 0.0f}, 0.0015f, 0.0035f, 0.0015f * 90.90909f},
  };
  for (const DeckCase& c : decks) {
    u64 e = tt_spawn_deck_of_cards(t.w, &t.meshes, c.at, cards, c.n, 0, "D");
    EXPECT_NEAR(t.piece(e)->half_height, c.half, 1e-7f);
    const WorldTransform* wt = t.get<WorldTransform>(e, "WorldTransform");
    EXPECT_NEAR(wt->position.y, c.y, 1e-6f);
    EXPECT_NEAR(wt->scale.y, c.scale_y, 1e-5f);
    EXPECT_EQ(t.piece(e)->face_up, 0u);
    EXPECT_EQ(t.piece(e)->stack_count, c.n);
  }
  // A figure with the doubling cube's mesh is the turn state's cube.
  u64 cube = tt_spawn_figure(t.w, &t.meshes, v3{0, 0, 0}, 22, 8, "cube");
  // The factory itself records the entity in the turn state, and the cube gets inverse mass 0, so
  // forces and impulses cannot move it.
  EXPECT_EQ(tt_table_turns(t.w)->cube_entity, cube);
  EXPECT_EQ(t.get<RigidBody>(cube, "RigidBody")->inverse_mass, 0.0f);
}

TEST(TtSpawn, StandardDeckShufflesWithTheTableGenerator) {
  Table t;
  const u8 out[3] = {0, 25, 32};
  // The three listed cards are left out, so 52 - 3 = 49 remain to be shuffled.
  u64 e = tt_spawn_standard_deck(t.w, &t.meshes, v3{0, 0, 0}, out, 3, 1, "S");
  const CardStack* s = t.get<CardStack>(e, "CardStack");
  ASSERT_EQ(s->card_count, 49u);
  // The same Fisher-Yates pass by hand from the start state.
  u8 ids[49];
  u32 n = 0;
  for (u32 c = 0; c < 52; ++c)
    if (c != 0 && c != 25 && c != 32) ids[n++] = (u8)c;
  // This must equal the generator's start value in the HUD singleton, and nothing may draw from it
  // before the deck is spawned.
  u32 rng = 0x54545331u;
  // Walks down from 49 to 2, swapping the last open place with a random one at or below it. That
  // takes 48 draws. The order in which the ids were filled matters too, since the same draws on
  // another order give another deck.
  for (u32 k = n; k >= 2; --k) {
    u32 j = rng_next_u32(&rng) % k;
    u8 x = ids[k - 1];
    ids[k - 1] = ids[j];
    ids[j] = x;
  }
  EXPECT_EQ(memcmp(ids, s->cards, 49), 0);
  // Equal end states show that the factory used exactly these 48 draws and stored the advanced
  // state back for the next user.
  EXPECT_EQ(tt_table_hud(t.w)->rng, rng);
}

// Clearing the hull's shape marks it as not built while its radius stays usable, and the fallback
// box is sized from that radius: r wide and 0.8 r high, as for the hull. Two dice are spawned to
// show that the second adds no log line.
TEST(TtSpawn, DieWithoutHullFallsBackToItsBoxAndLogsOnce) {
  LogCapture log;
  Table t;
  t.meshes.die_hulls[3].shape = 0;  // the d8's hull did not build
  f32 r = t.meshes.die_hulls[3].radius;
  u64 a = tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, 5, "a");
  u64 b = tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.1f, 0}, 8, 5, "b");
  for (u64 e : {a, b}) {
    const ColliderBody* c = t.get<ColliderBody>(e, "ColliderBody");
    EXPECT_EQ((u32)c->collider.type, (u32)ColliderType_Box);
    EXPECT_NEAR(c->collider.box.half_size.x, r, 1e-7f);
    EXPECT_NEAR(c->collider.box.half_size.y, 0.8f * r, 1e-7f);
  }
  EXPECT_EQ(log.count("die hull missing for d8: spawned with a box collider"), 1u);
}

// Index-like requests start at -1 because 0 is a valid index, and the first piece id is 1.
TEST(TtTable, SingletonsStartWithTheirValuesAndIdsCount) {
  Table t;
  EXPECT_EQ(tt_table_grid(t.w)->mode, 1u);
  EXPECT_EQ(tt_table_grid(t.w)->cell, 0.12f);
  EXPECT_EQ(tt_table_grid(t.w)->hex_radius, 0.04388f);
  EXPECT_EQ(tt_table_style(t.w)->width, 1.8f);
  EXPECT_EQ(tt_table_audio_state(t.w)->master_volume, 0.8f);
  EXPECT_EQ(tt_table_camera(t.w)->focus_goal.z, 0.06f);
  EXPECT_EQ(tt_table_grab(t.w)->lift, 0.12f);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 45u);
  EXPECT_EQ(tt_table_intent(t.w)->toolbox_spawn, -1);
  EXPECT_EQ(tt_table_intent(t.w)->toolbox_scale, 1.0f);
  EXPECT_EQ(tt_table_intent(t.w)->zone_remove, -1);
  EXPECT_EQ(tt_table_turns(t.w)->round, 1u);
  EXPECT_EQ(tt_table_history(t.w)->has_snapshots, 0u);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 0u);
  EXPECT_EQ(tt_table_hud(t.w)->rng, 0x54545331u);
  EXPECT_EQ(tt_next_piece_id(t.w), 1u);
  EXPECT_EQ(tt_next_piece_id(t.w), 2u);
  // The request record by field name.
  TableIntent* in = tt_table_intent(t.w);
  // Names and values are passed with explicit lengths, which must match the text. The text is
  // parsed by the type of the field: unsigned, float or signed.
  EXPECT_TRUE(tt_intent_set(in, "roll_all_dice", 13, "1", 1));
  EXPECT_EQ(in->roll_all_dice, 1u);
  EXPECT_TRUE(tt_intent_set(in, "zone_grow_x", 11, "0.25", 4));
  EXPECT_EQ(in->zone_grow_x, 0.25f);
  EXPECT_TRUE(tt_intent_set(in, "audio_volume_step", 17, "-2", 2));
  EXPECT_EQ(in->audio_volume_step, -2);
  EXPECT_TRUE(tt_intent_set(in, "visual_style", 12, "2", 1));
  EXPECT_EQ(in->visual_style, 2u);
  // An unknown name, text that is no number, and a negative number for an unsigned field are each
  // refused.
  EXPECT_FALSE(tt_intent_set(in, "no_such", 7, "1", 1));
  EXPECT_FALSE(tt_intent_set(in, "undo", 4, "x", 1));
  EXPECT_FALSE(tt_intent_set(in, "undo", 4, "-1", 2));
}

// Plays each cue 40 times and finds the chosen variant from the sound handle of the newest voice.
TEST(TtSound, VariantsNeverRepeatAndValuesClamp) {
  Table t;
  for (u32 kind : {(u32)TT_SFX_CARD_FLIP, (u32)TT_SFX_CARD_FLICK, (u32)TT_SFX_TABLE_AMBIENCE}) {
    i32 prev = -1;
    for (u32 i = 0; i < 40; ++i) {
      ASSERT_NE(tt_audio_play_ui_cue(t.w, kind, 1, 1), 0u);
      const AudioVoice* v = t.last_voice();
      i32 entry = -1;
      // The voice knows only its source handle, so the entry is found by searching the rig's
      // table. If nothing matches, entry stays -1 and the range check below fails.
      for (u32 e = 0; e < TT_SFX_ENTRIES; ++e)
        if (t.rig.sounds[e] == v->source) entry = (i32)e;
      // A kind's variants sit next to each other in the table, so the distance from its first
      // entry is the variant number.
      i32 variant = entry - (i32)tt_sfx_first_entry(kind);
      ASSERT_GE(variant, 0);
      ASSERT_LT(variant, (i32)tt_sfx_variant_count(kind));
      if (kind == TT_SFX_TABLE_AMBIENCE) {
        EXPECT_EQ(variant, 0);
      } else {
        EXPECT_NE(variant, prev);
      }
      // With two variants and no repeats the flip has to alternate, 0, 1, 0, 1, which 1 - prev
      // expresses.
      if (kind == TT_SFX_CARD_FLIP && prev >= 0) {
        EXPECT_EQ(variant, 1 - prev);
      }
      prev = variant;
    }
  }
  // Kind 13 is refused with 0, and clip 8 below starts no voice.
  EXPECT_EQ(tt_audio_play_ui_cue(t.w, 13, 1, 1), 0u);
  u32 before = t.voices_started();
  tt_audio_play_clip_2d(t.w, 8, 1);
  EXPECT_EQ(t.voices_started(), before);
  // Cue volume is held within 0.04 to 1 and pitch within 0.55 to 1.85. These two calls go beyond
  // both ends.
  tt_audio_play_ui_cue(t.w, TT_SFX_DIE_FELT, 2.0f, 3.0f);
  EXPECT_EQ(t.last_voice()->volume, 1.0f);
  EXPECT_EQ(t.last_voice()->pitch, 1.85f);
  tt_audio_play_ui_cue(t.w, TT_SFX_DIE_FELT, 0.01f, 0.1f);
  EXPECT_EQ(t.last_voice()->volume, 0.04f);
  EXPECT_EQ(t.last_voice()->pitch, 0.55f);
  // Clips have a lower volume floor, 0.02, and their pitch may stray by up to 0.015 around 1.
  tt_audio_play_clip_2d(t.w, TT_CLIP_TURN, 0.01f);
  EXPECT_EQ(t.last_voice()->volume, 0.02f);
  EXPECT_LE(fabsf(t.last_voice()->pitch - 1.0f), 0.015f);
  tt_audio_play_clip(&t.rig, t.w, TT_CLIP_DIE_REST, 1, v3{1, 0, 0}, 0.55f);
  EXPECT_EQ(t.last_voice()->atten, (u32)AUDIO_ATTEN_INVERSE);
  EXPECT_EQ(t.last_voice()->max_distance, 6.0f);
  tt_audio_play_clip_2d(t.w, TT_CLIP_TICK, 1);
  EXPECT_EQ(t.last_voice()->bus, (u32)AUDIO_BUS_UI);
  // An entry whose sound did not load plays its asset path through the world's mixer.
  memset(t.rig.sounds, 0, sizeof(t.rig.sounds));
  ASSERT_NE(tt_audio_play_cue_at(t.w, TT_SFX_TABLE_AMBIENCE, v3{0, 0, 0}, 1, 1), 0u);
  // The path is reached in steps, from the voice to its source and from the source to its asset,
  // because the rig's own table is now empty.
  const AudioSource* played = handle_array_get(&t.rig.audio.sources, t.last_voice()->source);
  ASSERT_TRUE(played);
  const char* played_path = asset_get_path(t.assets, played->asset);
  EXPECT_TRUE(played_path && strstr(played_path, "tabletop/sfx/table_ambience.qxt")) << (played_path ? played_path : "");
  EXPECT_EQ(t.last_voice()->spatial, 1u);
  // A remote sound while muted is dropped.
  before = t.voices_started();
  tt_table_audio_state(t.w)->muted = 1;
  tt_net_sfx_play(t.w, TT_SFX_BAG_IN, v3{0, 0, 0}, 1, 1);
  EXPECT_EQ(t.voices_started(), before);
  tt_table_audio_state(t.w)->muted = 0;
  // A NaN pitch does not drop the sound: one voice still starts.
  tt_net_sfx_play(t.w, TT_SFX_BAG_IN, v3{0, 0, 0}, 1, NAN);
  EXPECT_EQ(t.voices_started(), before + 1);
}

TEST(TtDiceOps, RollAndSetValue) {
  Table t;
  u64 d6 = tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.02f, 0.2f}, 6, 8, "d6");
  DiePiece* die = t.get<DiePiece>(d6, "DiePiece");
  // The throw takes its velocities from the table generator.
  u32 rng = tt_table_hud(t.w)->rng;
  RigidBody want = {};
  tt_die_throw_velocity(&rng, 6, v3{0.1f, 0.02f, 0.2f}, &want);
  tt_die_roll(t.w, d6);
  EXPECT_EQ(die->rolling, 1);
  EXPECT_EQ(t.get<RigidBody>(d6, "RigidBody")->velocity.linear.x, want.velocity.linear.x);
  // The states match only if the roll drew exactly as often as the throw function did.
  EXPECT_EQ(tt_table_hud(t.w)->rng, rng);
  // Backgammon with a double offered refuses the roll and leaves `rolled`.
  die->rolling = 0;
  tt_table_turns(t.w)->classic = 3;
  tt_table_turns(t.w)->cube_offered = 2;
  tt_die_roll(t.w, d6);
  EXPECT_EQ(die->rolling, 0);
  EXPECT_EQ(tt_table_turns(t.w)->rolled, 0u);
  // Once the offer is gone the same roll goes through and sets rolled, so it was the open offer
  // that blocked it and not the game being played.
  tt_table_turns(t.w)->cube_offered = 0;
  tt_die_roll(t.w, d6);
  EXPECT_EQ(tt_table_turns(t.w)->rolled, 1u);
  tt_table_turns(t.w)->classic = 0;

  tt_die_set_value(t.w, t.meshes.die_hulls, d6, 4);
  quat q = t.get<WorldTransform>(d6, "WorldTransform")->rotation;
  // On the d6 the face with value 4 points along local -x. After the rotation it must point
  // straight up, so y is 1.
  v3 up = quat_rotate(q, v3{-1, 0, 0});
  EXPECT_NEAR(up.y, 1.0f, 1e-6f);
  EXPECT_EQ(die->value, 4u);
  EXPECT_EQ(die->rolling, 0);
  // Reading the face back from the rotation is the inverse of setting it, and both must agree on
  // the face layout.
  EXPECT_EQ(tt_die_read_face(t.meshes.die_hulls, 6, q), 4);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Set d6 to 4");
  EXPECT_EQ(t.last_voice()->spatial, 1u);
  // The toast time is cleared so that a new toast would show. Value 7 does not exist on a d6, so
  // the die, its value and the toast time all stay as they are.
  tt_table_hud(t.w)->toast_time = 0;
  tt_die_set_value(t.w, t.meshes.die_hulls, d6, 7);
  EXPECT_EQ(die->value, 4u);
  EXPECT_EQ(tt_table_hud(t.w)->toast_time, 0.0f);
  // A d100's 10 reads "00"; a coin toss plays the coin cue.
  u64 d100 = tt_spawn_die(t.w, &t.meshes, v3{0, 0.05f, 0}, 100, 8, "p");
  tt_die_set_value(t.w, t.meshes.die_hulls, d100, 10);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Set d100 to 00");
  u64 coin = tt_spawn_die(t.w, &t.meshes, v3{0, 0.05f, 0}, 2, 7, "c");
  u32 before = t.voices_started();
  tt_die_roll(t.w, coin);
  ASSERT_EQ(t.voices_started(), before + 1);
  u64 s = t.last_voice()->source;
  // Entries 28 and 29 are the coin cue's sounds. Either may be picked, and the numbers follow the
  // order of the sound table.
  EXPECT_TRUE(s == t.rig.sounds[28] || s == t.rig.sounds[29]);
}

TEST(TtTableBuild, CollidersOfEachShape) {
  Table t;
  TableStyle style = *tt_table_style(t.w);
  tt_table_build(t.w, &t.meshes, &style, 0);
  EXPECT_EQ(t.meshes.table_collider_count, 5u);
  u64 first = t.meshes.table_colliders[0];
  const ColliderBody* slab = t.get<ColliderBody>(first, "ColliderBody");
  // Half the default width of 1.8 is 0.9, and the slab reaches 0.16 further on each side.
  EXPECT_NEAR(slab->collider.box.half_size.x, 0.9f + 0.16f, 1e-6f);
  EXPECT_NEAR(slab->collider.box.half_size.z, 0.6f + 0.16f, 1e-6f);
  // A rebuild replaces the colliders instead of adding to them: the count stays at 5 and the old
  // slab entity is dead. Entities and component pointers from an earlier build must therefore be
  // fetched again.
  tt_table_build(t.w, &t.meshes, &style, 0);
  EXPECT_EQ(t.meshes.table_collider_count, 5u);
  EXPECT_FALSE(ecs_is_alive(t.w, first));
  struct ShapeCase {
    u32 shape;
    u32 colliders;
  } cases[] = {{1, 33}, {2, 7}, {3, 31}, {4, 1}};
  for (const ShapeCase& c : cases) {
    style.shape = c.shape;
    tt_table_build(t.w, &t.meshes, &style, 0);
    EXPECT_EQ(t.meshes.table_collider_count, c.colliders) << "shape " << c.shape;
  }
  style.shape = 0;
  // A width of 0.3 is too small to be used, and the slab comes out as wide as with the default
  // 1.8.
  style.width = 0.3f;
  tt_table_build(t.w, &t.meshes, &style, 0);
  slab = t.get<ColliderBody>(t.meshes.table_colliders[0], "ColliderBody");
  EXPECT_NEAR(slab->collider.box.half_size.x, 0.9f + 0.16f, 1e-6f);
  // A 49th collider is not made.
  for (u32 i = 0; i < 60; ++i)
    tt_table_add_static_collider(t.w, &t.meshes, v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  // The rectangular table already holds 5 colliders, so 43 of the 60 calls succeed and the other
  // 17 do nothing.
  EXPECT_EQ(t.meshes.table_collider_count, 48u);
  // The board surface comes with the piece library, also without a renderer.
  EXPECT_EQ(t.meshes.board_collider, 0u);
  tt_assets_init(&t.meshes, nullptr, t.w);
  const ColliderBody* board = t.get<ColliderBody>(t.meshes.board_collider, "ColliderBody");
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->pos.y, 0.004f);
  EXPECT_EQ(board->collider.box.half_size.x, 0.6f);
  EXPECT_NE(t.get<StaticBody>(t.meshes.board_collider, "StaticBody"), nullptr);
}

TEST(TtZones, DefaultHandsAndTheSixteenthZone) {
  Table t;
  tt_zones_default_hands(t.w);
  TableZones* z = tt_table_zones(t.w);
  // One hand zone for each of four sides. The yaw of zone 3 is a quarter turn, pi / 2.
  ASSERT_EQ(z->zone_count, 4u);
  EXPECT_EQ(z->zones[1].center[0], -0.8f);
  EXPECT_NEAR(z->zones[3].yaw, 1.5707963f, 1e-6f);
  EXPECT_EQ(z->dirty, 1u);
  // The entity numbers 7, 8 and 9 are put in on purpose, to see whether adding a zone carries them
  // over.
  TableZone extra = {TT_ZONE_LAYOUT, 0, {0, 0}, {0.1f, 0.1f}, 0, {7, 8, 9}, 1};
  for (u32 i = 0; i < 20; ++i) tt_zone_add(t.w, &extra);
  // Four hands plus 12 of the 20 extra zones fill the 16 places, and the last 8 calls are ignored.
  EXPECT_EQ(z->zone_count, 16u);
  // An added zone starts without fog entities of its own, whatever the template held, so two zones
  // never share them.
  EXPECT_EQ(z->zones[15].fog_entities[0], 0u);
}

TEST(TtSound, RemoteSoundsAreMadeRelayedAndRefused) {
  Table t;
  // the sending side rounds the position and clamps volume and pitch
  TtNetSfxRpc r = tt_net_sfx_make(TT_SFX_DIE_FELT, v3{0.126f, 0.0049f, -0.333f}, 3.0f, 0.1f);
  EXPECT_FLOAT_EQ(r.x, 0.13f);
  EXPECT_FLOAT_EQ(r.y, 0.0f);
  EXPECT_FLOAT_EQ(r.z, -0.33f);
  EXPECT_FLOAT_EQ(r.volume, 1.0f);
  EXPECT_FLOAT_EQ(r.pitch, 0.55f);
  TtNetSfxRpc bad = r;
  bad.x = NAN;
  bad.pitch = INFINITY;
  // Values from the network may be NaN or infinite, and sanitizing turns both into 0.
  tt_net_sfx_sanitize(&bad);
  EXPECT_EQ(bad.x, 0.0f);
  EXPECT_EQ(bad.pitch, 0.0f);
  // slots 0..7: 0, 1, 3, 5 open; 4 barred; 6 in use without a seat and permission 1; 2 the sender
  TtNetSlotView slots[8] = {};
  for (u32 c : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) slots[c].in_use = 1;
  slots[4].barred = 1;
  // The values are in_use, barred, seat and permission. Seat 4 in slot 6 stands for no seat.
  slots[2] = {1, 0, 1, 1};
  slots[6] = {1, 0, 4, 1};
  slots[7] = {0, 0, 0, 2};
  u32 before = t.voices_started();
  // The result is a bit mask of the slots to send to: 0x6B is binary 1101011, bits 0, 1, 3, 5 and
  // 6. The sender, the barred slot and the unused one are left out. Slot 6 may not send but still
  // hears the sound.
  EXPECT_EQ(tt_net_sfx_relay(t.w, &r, 2, slots, false), 0x6Bu);  // 0, 1, 3, 5, 6
  EXPECT_EQ(t.voices_started(), before + 1);
  EXPECT_EQ(tt_net_sfx_relay(t.w, &r, 2, slots, true), 0x6Bu);  // a dedicated server only relays
  EXPECT_EQ(t.voices_started(), before + 1);
  // In turn: no seat with permission 1, barred, not in use despite permission 2, a slot number
  // past the last one, and an unknown sound kind from a valid sender.
  struct Refused { u32 sender; u32 kind; } refused[] = {{6, 0}, {4, 0}, {7, 0}, {8, 0}, {2, 13}};
  for (const Refused& c : refused) {
    TtNetSfxRpc x = r;
    x.kind = c.kind;
    EXPECT_EQ(tt_net_sfx_relay(t.w, &x, c.sender, slots, false), 0u) << c.sender;
  }
  slots[6].permission = 2;  // permission 2 acts without a seat
  // 0x2F is bits 0, 1, 2, 3 and 5. Slot 6 is now the sender and drops out, while slot 2 becomes a
  // receiver.
  EXPECT_EQ(tt_net_sfx_relay(t.w, &r, 6, slots, false), 0x2Fu);
  // Permission 0 blocks sending even with a seat, so the mask is 0 and the voice count below stays
  // at two.
  slots[2].permission = 0;
  EXPECT_EQ(tt_net_sfx_relay(t.w, &r, 2, slots, false), 0u);
  EXPECT_EQ(t.voices_started(), before + 2);
  // muted: relayed all the same, not played
  tt_table_audio_state(t.w)->muted = 1;
  EXPECT_EQ(tt_net_sfx_relay(t.w, &r, 6, slots, false), 0x2Fu);
  EXPECT_EQ(t.voices_started(), before + 2);
}

}  // namespace
