// Pieces built from pictures: the tiled board picture's reduction, the routing of each purpose to
// its piece (deck and first card, token, standee, stretched or tiled board mat) and the refusals.
#include "tabletop/tabletop.h"
#include "tabletop/tt_image_pieces.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/image/image.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

using namespace erb_test;

namespace {

// Checks how picture bytes become table pieces, using a world with physics, meshes and an asset
// store but no GPU. The fixture sets up the thread context first, then the world, then the store
// attached to it, and tears the world down before the store. A test encodes a flat PNG, puts it in
// the store through loaded() where the builder should find a texture, runs the builder, and reads
// the outcome from the HUD state, the deck list, the store and a count of pieces by kind.
struct ImageWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  TtAssetStore* store;
  ImageWorld() {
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
  ~ImageWorld() {
    // Physics teardown takes the world, so it runs while the world still exists. The store is
    // attached to that world and therefore outlives it.
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  static std::vector<u8> png(u32 width, u32 height) {
    std::vector<u8> px((size_t)width * height * 4, 90);
    // Starts at byte 3 and steps by 4, which touches the alpha bytes alone: each pixel ends as 90,
    // 90, 90, 255.
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    std::vector<u8> out(image_png_encode_bound(width, height));
    Arena* a = arena_create(MB(256), 0);
    Allocator al;
    arena_allocator(&al, a);
    // The argument runs before resize does, so the encoder still sees the full bound as its
    // capacity; the length it returns then cuts the vector down to the real PNG.
    out.resize(image_png_encode(px.data(), width, height, width * 4, 1, out.data(), out.size(), &al));
    arena_destroy(a);
    return out;
  }
  // Stores the picture as a texture-backed image would be (the tests run without a GPU).
  i32 loaded(const std::vector<u8>& bytes) {
    i32 i = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "pic.png", nullptr, bytes.data(), (u32)bytes.size());
    // A failed add returns a negative index, which must not be used as a subscript; it goes back
    // unchanged for the caller to assert on.
    if (i >= 0) store->entries[i].has_texture = 1;
    return i;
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
};

TEST(TtImagePieces, BoardPictureSizeAndReduction) {
  // The longer side is capped at 2048 and the other follows in proportion: 6000 x 3000 gives 3000
  // * 2048 / 6000 = 1024. Smaller pictures are not enlarged, and a side that would shrink below
  // one pixel (1 * 2048 / 5000) stays at 1.
  struct Case { u32 w, h, want_w, want_h; } cases[] = {
      {6000, 3000, 2048, 1024}, {1500, 1000, 1500, 1000}, {2048, 2048, 2048, 2048}, {3000, 1, 2048, 1}, {1, 5000, 1, 2048}};
  for (const Case& c : cases) {
    u32 w, h;
    tt_image_board_size(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
  // 4 x 2 to 2 x 1: columns 0 and 2 of row 0
  u8 src[4 * 2 * 4], dst[2 * 4];
  // Each of the 32 bytes gets its own value, so a match shows which source pixel was taken.
  // Averaging a 2 x 2 block would give (0 + 4 + 16 + 20) / 4 = 10 for the first byte instead of 0.
  for (u32 i = 0; i < sizeof src; ++i) src[i] = (u8)i;
  tt_image_reduce(src, 4, 2, dst, 2, 1);
  EXPECT_EQ(memcmp(dst, src, 4), 0);
  EXPECT_EQ(memcmp(dst + 4, src + 8, 4), 0);
}

TEST(TtImagePieces, EachPurposeBuildsItsPiece) {
  ImageWorld f;
  std::vector<u8> bytes = ImageWorld::png(40, 20);
  // Stored and flagged in advance: the builder calls below pass the same bytes and land on this
  // entry, so they find a texture and the key stays the same.
  i32 index = f.loaded(bytes);
  ASSERT_GE(index, 0);
  const char* key = f.store->entries[index].key.value;
  TableHudState* hud = tt_table_hud(f.w);
  hud->sheet_grid = 2;  // 5 x 2
  hud->sheet_preset = 1;
  ASSERT_TRUE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, TT_IMAGE_SHEET, "cards.png", nullptr, bytes.data(),
                                    (u32)bytes.size()));
  const TtCustomDecks* decks = tt_custom_decks_find(f.w);
  ASSERT_NE(decks, nullptr);
  ASSERT_EQ(decks->count, 1u);
  EXPECT_STREQ(decks->decks[0].id.value, key);
  EXPECT_STREQ(decks->decks[0].name.value, "cards.png");
  EXPECT_EQ(decks->decks[0].columns, 5u);
  EXPECT_EQ(decks->decks[0].rows, 2u);
  EXPECT_EQ(decks->decks[0].card_count, 10u);
  EXPECT_EQ(decks->decks[0].size_preset, 1u);
  EXPECT_EQ(decks->decks[0].back_hash.len, 0u);
  EXPECT_EQ(f.count_kind(PIECE_KIND_DECK), 1u);
  EXPECT_EQ(f.count_kind(PIECE_KIND_CARD), 1u);
  EXPECT_STREQ(hud->toast.value, "Sliced Custom Card Sheet!");
  struct Case { u32 purpose; u32 kind; const char* toast; } cases[] = {
      {TT_IMAGE_TOKEN, PIECE_KIND_TOKEN, "Built Custom Token from image!"},
      {TT_IMAGE_STANDEE, PIECE_KIND_MINI, "Built Custom Standee from image!"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, c.purpose, "pic.png", nullptr, bytes.data(),
                                      (u32)bytes.size()));
    EXPECT_EQ(f.count_kind(c.kind), 1u) << c.purpose;
    EXPECT_STREQ(hud->toast.value, c.toast);
  }
  // board mat: stretched, then tiled every 0.18 m
  for (u32 purpose : {TT_IMAGE_BOARD, TT_IMAGE_BOARD_TILED}) {
    // Clearing the handle makes the check below depend on this call alone and keeps the second
    // pass from seeing the first mat as the one to replace.
    u64 old = f.meshes.game_board_entity = 0;
    ASSERT_TRUE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, purpose, "mat.png", nullptr, bytes.data(),
                                      (u32)bytes.size()));
    EXPECT_NE(f.meshes.game_board_entity, old);
    EXPECT_TRUE(ecs_is_alive(f.w, f.meshes.game_board_entity));
    // Both purposes give the same index and picture key; mat_tile alone tells them apart, 0 for
    // stretched.
    EXPECT_EQ(hud->mat_index, 12u);
    EXPECT_STREQ(hud->mat_custom_hash.value, key);
    EXPECT_FLOAT_EQ(hud->mat_tile, purpose == TT_IMAGE_BOARD ? 0.0f : 0.18f);
    EXPECT_STREQ(hud->toast.value, "Applied Custom Board image!");
  }
  EXPECT_EQ(f.store->count, 1u);  // one picture, stored once
  // A second set replaces the board entity.
  u64 first = f.meshes.game_board_entity;
  ASSERT_TRUE(tt_board_set_custom_mat(f.w, nullptr, &f.meshes, f.store, key));
  EXPECT_FALSE(ecs_is_alive(f.w, first));
}

TEST(TtImagePieces, RefusalsAndLargeBoardPictures) {
  ImageWorld f;
  std::vector<u8> bytes = ImageWorld::png(8, 8);
  for (u32 purpose : {0u, 5u, 6u, 8u})
    EXPECT_FALSE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, purpose, "p.png", nullptr, bytes.data(),
                                       (u32)bytes.size()))
        << purpose;
  EXPECT_FALSE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, TT_IMAGE_TOKEN, "x", nullptr, "not", 3));
  // A picture that did not become a texture builds nothing; neither does an unknown mat name.
  EXPECT_FALSE(tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, TT_IMAGE_TOKEN, "p.png", nullptr, bytes.data(),
                                     (u32)bytes.size()));
  EXPECT_EQ(f.count_kind(PIECE_KIND_TOKEN), 0u);
  EXPECT_FALSE(tt_board_set_custom_mat(f.w, nullptr, &f.meshes, f.store, f.store->entries[0].key.value));
  EXPECT_FALSE(tt_board_set_custom_mat(f.w, nullptr, &f.meshes, f.store, "nothing"));
  EXPECT_EQ(tt_table_hud(f.w)->mat_index, 0u);
  // A tiled board picture above 2048 pixels is stored reduced; one within stays as its bytes.
  std::vector<u8> large = ImageWorld::png(2100, 60);
  // The earlier calls may have added entries already, so the new one is found at the old count
  // rather than at a fixed index.
  u32 before = f.store->count;
  tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, TT_IMAGE_BOARD_TILED, "big.png", nullptr, large.data(),
                        (u32)large.size());
  ASSERT_EQ(f.store->count, before + 1);
  const TtAssetEntry& reduced = f.store->entries[before];
  EXPECT_EQ(reduced.width, 2048u);
  // 60 * 2048 / 2100 = 58.5, and the fraction is dropped.
  EXPECT_EQ(reduced.height, 58u);
  EXPECT_STREQ(reduced.label.value, "big.png");
  EXPECT_NE(reduced.size, (u32)large.size());
  std::vector<u8> within = ImageWorld::png(300, 200);
  tt_builder_from_image(f.w, nullptr, &f.meshes, f.store, TT_IMAGE_BOARD_TILED, "ok.png", nullptr, within.data(),
                        (u32)within.size());
  ASSERT_EQ(f.store->count, before + 2);
  // 300 x 200 fits within the limit, so the size must equal that of the PNG passed in, with no
  // second encoding.
  EXPECT_EQ(f.store->entries[before + 1].size, (u32)within.size());
}

}  // namespace
