// Sample pieces: the sample deck's cells, ids, card names and backs, building twice in place, and
// the token, standee and battlemap pictures drawn by their recipes.
#include "tabletop/tabletop.h"
#include "tabletop/tt_sample_pieces.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "lib/image/image.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

using namespace erb_test;

namespace {

// Checks the built-in sample content: cell sizes and card texts, the deck built and built again,
// the drawn pictures, and requests served through the table interaction. The tests that need a
// world make their own fixture, run a builder or an update, then find the stored picture by label
// with named() and, for colours, decode it with pixel(). The sample pictures get no texture here,
// so the token, standee and battlemap builders return false after storing them.
struct SampleWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TtAssetStore* store;
  SampleWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create_loc(MB(64), KB(64), __FILE__, __LINE__);
    arena_allocator(&store->allocator, store->arena);
    tt_asset_store_attach(w, store);
  }
  ~SampleWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  const TtAssetEntry* named(const char* label) {
    // Gives the first match in storage order, or null when no entry has the label, which the tests
    // check before reading the entry.
    for (u32 i = 0; i < store->count; ++i)
      if (strcmp(store->entries[i].label.value, label) == 0) return &store->entries[i];
    return nullptr;
  }
  u32 count_kind(u32 kind) {
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    EcsQuery q;
    memset(&q, 0, sizeof(q));
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_query_iter(&it, &q);
    u32 n = 0;
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) n += ((TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w)))->kind == kind;
    return n;
  }
  // The stored picture's pixel (x, y) as r, g, b.
  void pixel(const TtAssetEntry* e, u32 x, u32 y, u8 out[3]) {
    ImageInfo info = {};
    u8* px = image_decode(e->data, e->size, nullptr, &info);
    // A fatal assertion leaves this helper only, not the test that called it; out then stays
    // unwritten.
    ASSERT_NE(px, nullptr);
    // Four bytes a pixel in row order; the copy takes three and drops alpha. The u64 keeps the
    // offset from wrapping in 32 bits.
    memcpy(out, px + ((u64)y * info.width + x) * 4, 3);
    image_free(px, &info);
  }
};

TEST(TtSamplePieces, CellSizesAndNames) {
  // Cells are 180 wide, or 96 on a ten-column sheet. For preset 0 the height is 7/5 of the width:
  // 180 gives 252 and 96 gives 134.4, cut to 134. Landscape turns the ratio over, 180 * 5 / 7 =
  // 128.57, cut to 128.
  struct Case { u32 preset, landscape, cols, w, h; } cases[] = {
      {0, 0, 3, 180, 252}, {0, 1, 3, 180, 128}, {0, 0, 10, 96, 134}, {4, 0, 5, 180, 180}, {2, 0, 2, 180, 308}};
  for (const Case& c : cases) {
    u32 w, h;
    tt_sample_cell_size(c.preset, c.landscape, c.cols, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h) << c.preset << " " << c.landscape << " " << c.cols;
  }
  EXPECT_STREQ(tt_sample_card_name(0), "FIREBALL");
  EXPECT_STREQ(tt_sample_card_name(19), "GOLD CROWN");
  EXPECT_STREQ(tt_sample_card_tags(3), "skill, rogue, stealth");
}

TEST(TtSamplePieces, SampleDeckBuildsAndRebuildsInPlace) {
  SampleWorld f;
  TableHudState* hud = tt_table_hud(f.w);
  hud->sheet_grid = 3;  // 10 x 7
  ASSERT_TRUE(tt_builder_sample_deck(f.w, nullptr, &f.meshes, f.store));
  const TtAssetEntry* sheet = f.named("sample_card_sheet.png");
  ASSERT_NE(sheet, nullptr);
  // Ten cells of 96 across; the height below is seven rows of 134, the same cell size the table
  // above expects for ten columns.
  EXPECT_EQ(sheet->width, 960u);
  EXPECT_EQ(sheet->height, 7 * 134u);
  const TtAssetEntry* back = f.named("sample_card_back.png");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->width, 96u);
  const TtCustomDecks* decks = tt_custom_decks_find(f.w);
  ASSERT_EQ(decks->count, 1u);
  const TtCustomDeck& d = decks->decks[0];
  // The id contains the grid, which is why a rebuild at 10x7 finds this deck again while the 3x2
  // build further down adds a second one.
  EXPECT_STREQ(d.id.value, "sample_poker_10x7_0_P");
  EXPECT_STREQ(d.name.value, "Poker Custom Deck");
  EXPECT_EQ(d.card_count, 70u);
  EXPECT_STREQ(d.back_hash.value, back->key.value);
  EXPECT_STREQ(d.cards[11].name.value, "FROST NOVA");
  EXPECT_STREQ(d.cards[69].tags.value, "treasure, victory");
  EXPECT_EQ(f.count_kind(PIECE_KIND_DECK), 1u);
  EXPECT_EQ(f.count_kind(PIECE_KIND_CARD), 3u);
  EXPECT_STREQ(hud->toast.value, "Sliced 10x7 Poker deck (70 cards) — Alt+hover to zoom!");
  // Taken before the second build: unchanged counts of decks and pictures show that it reused
  // both.
  u32 blobs = f.store->count;
  ASSERT_TRUE(tt_builder_sample_deck(f.w, nullptr, &f.meshes, f.store));
  EXPECT_EQ(tt_custom_decks_find(f.w)->count, 1u);
  EXPECT_EQ(f.store->count, blobs);
  // per-card backs on 3 x 2 poker cards: two 540 x 504 sheets, backs of their own colours
  hud->sheet_grid = 1, hud->sheet_flag = 1, hud->sheet_landscape = 1, hud->sheet_landscape = 0;
  ASSERT_TRUE(tt_builder_sample_deck(f.w, nullptr, &f.meshes, f.store));
  const TtAssetEntry* backs = f.named("sample_backs_sheet.png");
  ASSERT_NE(backs, nullptr);
  // Three cells of 180 by two of 252, so each card has a back at the same place as its face.
  EXPECT_EQ(backs->width, 540u);
  EXPECT_EQ(backs->height, 504u);
  EXPECT_EQ(tt_custom_decks_find(f.w)->decks[1].per_card_back, 1u);
  EXPECT_STREQ(tt_custom_decks_find(f.w)->decks[1].id.value, "sample_poker_3x2_0_P");
  u8 a[3], b[3];
  // Colours in 0..1 are scaled by 255: 0.14 gives 35.7, so 36. The second sample at x = 182 lies 2
  // pixels inside the cell that starts at 180; the tolerance of 1 absorbs rounding.
  f.pixel(backs, 2, 2, a);    // back 0: (0.14, 0.18, 0.40)
  f.pixel(backs, 182, 2, b);  // back 1: (0.22, 0.18, 0.46)
  EXPECT_NEAR(a[0], 36, 1);
  EXPECT_NEAR(b[0], 56, 1);
  EXPECT_NEAR(a[2], 102, 1);
  EXPECT_NEAR(b[2], 117, 1);
}

// The pictures follow their recipes (spot pixels); without a GPU they get no texture, so the
// builders stop before the piece.
TEST(TtSamplePieces, TokenStandeeAndBattlemapPictures) {
  SampleWorld f;
  // Each of the three returns false, yet its picture is in the store by then, and the spots below
  // read it from there.
  EXPECT_FALSE(tt_builder_token(f.w, nullptr, &f.meshes, f.store));
  EXPECT_FALSE(tt_builder_standee(f.w, nullptr, &f.meshes, f.store));
  EXPECT_FALSE(tt_builder_battlemap(f.w, nullptr, &f.meshes, f.store));
  // A row holds the label, the expected size, the pixel position and its colour. The first spot of
  // each picture lies near the corner, the others further in, so a shifted or missing shape shows
  // up.
  struct Spot { const char* name; u32 w, h, x, y; u8 rgb[3]; } spots[] = {
      {"sample_token.png", 256, 256, 2, 2, {36, 41, 56}},
      {"sample_token.png", 256, 256, 128, 40, {41, 61, 112}},
      {"sample_token.png", 256, 256, 128, 90, {245, 214, 92}},
      {"sample_standee.png", 256, 384, 2, 2, {41, 51, 71}},
      {"sample_standee.png", 256, 384, 128, 95, {189, 199, 214}},
      {"sample_standee.png", 256, 384, 128, 124, {31, 36, 46}},
      {"sample_battlemap_board.png", 1024, 768, 10, 10, {61, 41, 26}},
      {"sample_battlemap_board.png", 1024, 768, 60, 300, {184, 168, 138}},
      {"sample_battlemap_board.png", 1024, 768, 420, 300, {122, 138, 153}}};
  for (const Spot& s : spots) {
    const TtAssetEntry* e = f.named(s.name);
    ASSERT_NE(e, nullptr) << s.name;
    EXPECT_EQ(e->width, s.w);
    EXPECT_EQ(e->height, s.h);
    u8 px[3];
    f.pixel(e, s.x, s.y, px);
    for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(px[k], s.rgb[k], 1) << s.name << " " << s.x << "," << s.y << " " << k;
  }
}

// The slicer's sample requests are carried out by the table interaction once and cleared.
TEST(TtSamplePieces, RequestsServedByTheInteraction) {
  SampleWorld f;
  const EcsTerm p[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
  EcsQuery pieces, dice;
  memset(&pieces, 0, sizeof(pieces));
  memset(&dice, 0, sizeof(dice));
  ecs_query_init(&pieces, f.w, p, 2);
  ecs_query_init(&dice, f.w, q, 3);
  InputSnapshot in;
  memset(&in, 0, sizeof(in));
  TtInteractFrame frame = {};
  frame.input = &in;
  TableIntent* intent = tt_table_intent(f.w);
  intent->build_sample_deck = intent->build_token = 1;
  tt_interact_update(f.w, &f.meshes, &frame, &pieces, &dice, 1.0f / 60.0f);
  EXPECT_EQ(intent->build_sample_deck, 0u);
  EXPECT_EQ(intent->build_token, 0u);
  EXPECT_EQ(tt_custom_decks_find(f.w)->count, 1u);
  // The token builder stops before the piece here, so the stored picture is the evidence that the
  // request ran.
  EXPECT_NE(f.named("sample_token.png"), nullptr);
  u32 blobs = f.store->count;
  // Both flags are 0 now; the second frame must not add a picture.
  tt_interact_update(f.w, &f.meshes, &frame, &pieces, &dice, 1.0f / 60.0f);
  EXPECT_EQ(f.store->count, blobs);
}

}  // namespace
