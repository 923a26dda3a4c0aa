// Custom decks: the deck table, custom cards and decks from the factories and through the deck
// operations, card names, standees and image tokens from store images.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/image/image.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace erb_test;

namespace {

// World for one test, built on the stack and torn down when the test returns. Its four store
// images hold bytes that are no picture, so they have hashes that decks can name but no pixels or
// size; tests that need pixels add their own images.
struct CustomWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
  i32 sheet, back, face, photo;
  CustomWorld() {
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
    // Zeroed memory gives the store an empty entry list before its arena and allocator are set,
    // and both must be set before the first add.
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create_loc(MB(16), KB(64), __FILE__, __LINE__);
    arena_allocator(&store->allocator, store->arena);
    // The lengths leave out the terminating zero. The returned indexes are kept because the tests
    // name images by hash, and hash() looks them up by index.
    sheet = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "sheet", nullptr, "sheet-bytes", 11);
    back = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "back", nullptr, "back-bytes", 10);
    face = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "face", nullptr, "face-bytes", 10);
    photo = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "photo", nullptr, "photo-bytes", 11);
  }
  // Runs the setup backwards: physics goes before the world it was registered in, the mesh and
  // store arenas follow, and the thread context is cleared before its two temporary arenas are
  // destroyed.
  ~CustomWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // The text belongs to the store's entry, so it must not be used after the store is gone. i must
  // be an index that an add returned; -1 would read outside the entries.
  const char* hash(i32 i) { return store->entries[i].hash.value; }
  // Builds a deck with the fixture's sheet and back. The fixed 0 between count and finish is
  // per_card_back. The result is the deck's index in the table, or -1 when the deck is refused.
  i32 build(const char* id, const char* name, u32 preset, u32 cols, u32 rows, u32 count, u32 landscape = 0,
            u32 finish = 0) {
    TtCustomDeckDesc d = {id, name, preset, cols, rows, count, 0, finish, landscape, hash(sheet), hash(back)};
    return tt_custom_deck_build(w, store, &d);
  }
  // Looks the component up again at each call, so a test can read it after spawns and removals
  // without holding on to an older pointer.
  CardStack* stack(u64 e) { return (CardStack*)ecs_get(w, e, tt_card_stack_id(w)); }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  // Reads through the lookup without a null test, so e must be a live entity with a CardPiece.
  u32 card(u64 e) { return ((CardPiece*)ecs_get(w, e, tt_card_piece_id(w)))->card; }
  // Registering the same name and size again serves as the lookup of the component id; the tests
  // rely on getting the id under which the pieces' colliders were stored.
  const ColliderBody* collider(u64 e) {
    return (const ColliderBody*)ecs_get(
        w, e, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
  }
  const char* toast() { return tt_table_hud(w)->toast.value; }
  // Returns the first match in query order, or 0 when there is none, so callers must check for 0
  // before they read the piece. except skips one entity that is already known.
  u64 first_of_kind(u32 kind, u64 except = 0) {
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i)
        if (it.entities[i] != except && piece(it.entities[i])->kind == kind) return it.entities[i];
    return 0;
  }
};

TEST(TtCustomDecks, BuildClampsReplacesAndRefuses) {
  CustomWorld f;
  EXPECT_EQ(tt_custom_decks_find(f.w), nullptr);  // the test world has none until the first deck
  // columns, rows and count rules
  struct Case { u32 cols, rows, count, want_cols, want_rows, want_count; } cases[] = {
      {0, 0, 0, 1, 1, 1}, {12, 9, 0, 10, 7, 70}, {4, 3, 5, 4, 3, 5}, {4, 3, 13, 4, 3, 12}, {10, 7, 70, 10, 7, 70}};
  // Every case reuses the id "a", so the index stays 0. A zero column or row becomes 1, and 12 by
  // 9 is cut to 10 by 7. A count of 0 means the full grid, here 70, and 13 cards on a 4 by 3 grid
  // drop to 12.
  for (const Case& c : cases) {
    ASSERT_EQ(f.build("a", "A", 0, c.cols, c.rows, c.count), 0);
    const TtCustomDeck& d = tt_custom_decks_find(f.w)->decks[0];
    EXPECT_EQ(d.columns, c.want_cols);
    EXPECT_EQ(d.rows, c.want_rows);
    EXPECT_EQ(d.card_count, c.want_count);
  }
  EXPECT_EQ(tt_custom_decks(f.w)->count, 1u);  // same id replaced
  // empty id and name take the defaults; preset and finish reduced
  TtCustomDeckDesc empty = {"", nullptr, 7, 2, 2, 0, 1, 5, 1, f.hash(f.sheet), nullptr};
  // The new id takes the next slot, index 1. A null back is accepted and leaves an empty back
  // hash, while a front sheet must be in the store. Preset 7 ends as 2, which is 7 modulo 5, and
  // finish 5 ends as 0.
  ASSERT_EQ(tt_custom_deck_build(f.w, f.store, &empty), 1);
  const TtCustomDeck& d1 = tt_custom_decks(f.w)->decks[1];
  EXPECT_STREQ(d1.id.value, "custom_deck");
  EXPECT_STREQ(d1.name.value, "Custom Deck");
  EXPECT_EQ(d1.size_preset, 2u);
  EXPECT_EQ(d1.finish, 0u);
  EXPECT_EQ(d1.per_card_back, 1u);
  EXPECT_EQ(d1.back_hash.len, 0u);
  // a front sheet outside the store, and a full table
  TtCustomDeckDesc missing = {"m", "M", 0, 2, 2, 0, 0, 0, 0, "00ff", nullptr};
  EXPECT_EQ(tt_custom_deck_build(f.w, f.store, &missing), -1);
  // Slots 0 and 1 are taken by "a" and "custom_deck", so filling starts at 2. The ids run "dc",
  // "dd" and so on; a repeated id would replace a deck and the table would not fill up.
  for (u32 i = 2; i < TT_CUSTOM_DECK_MAX; ++i) {
    char id[8] = {'d', (char)('a' + i), 0};
    EXPECT_EQ(f.build(id, "N", 0, 2, 2, 0), (i32)i);
  }
  EXPECT_EQ(f.build("one-too-many", "N", 0, 2, 2, 0), -1);
  // This also leaves deck 0 as a 2 by 2 grid with 4 cards, which is why card 3 is accepted below
  // and card 4 is not.
  EXPECT_EQ(f.build("a", "A again", 0, 2, 2, 0), 0);  // replacing still works when full
  // per-card images
  EXPECT_TRUE(tt_custom_card_set_images(f.w, f.store, 0, 3, f.hash(f.face), f.hash(f.back)));
  EXPECT_STREQ(tt_custom_decks(f.w)->decks[0].cards[3].face_hash.value, f.hash(f.face));
  EXPECT_FALSE(tt_custom_card_set_images(f.w, f.store, 0, 4, f.hash(f.face), nullptr));  // card past the count
  // A face hash that the store does not hold is refused, and so is deck index 16 in the next call.
  EXPECT_FALSE(tt_custom_card_set_images(f.w, f.store, 0, 1, "nope", nullptr));
  EXPECT_FALSE(tt_custom_card_set_images(f.w, f.store, 16, 0, f.hash(f.face), nullptr));
}

TEST(TtCustomDecks, CardAndDeckFactories) {
  CustomWorld f;
  // size presets, portrait and landscape: the card's and deck's box and footprint
  struct Case { u32 preset, landscape; f32 w, h; } cases[] = {
      {0, 0, 0.0635f, 0.0889f}, {1, 0, 0.057f, 0.089f}, {2, 0, 0.07f, 0.12f}, {3, 1, 0.063f, 0.041f},
      {9, 0, 0.07f, 0.07f}};
  // The box stores half sizes, with the card's width along x and its height along z. The grab
  // radius follows the longer side, with a larger factor for decks: preset 0 gives 0.55 * 0.0889 =
  // 0.0489 for a card and 0.62 * 0.0889 = 0.0551 for a deck. Preset 9 gives the same size as 9
  // modulo 5 = 4.
  for (const Case& c : cases) {
    ASSERT_EQ(f.build("s", "Sized", c.preset, 3, 2, 0, c.landscape), 0);
    u64 card = tt_spawn_custom_card(f.w, &f.meshes, v3{0.1f, 0.05f, 0}, true, 0, 7);
    ASSERT_NE(card, 0u);
    EXPECT_EQ(f.card(card), 1u);  // 7 modulo 6
    EXPECT_FLOAT_EQ(f.collider(card)->collider.box.half_size.x, c.w / 2);
    EXPECT_FLOAT_EQ(f.collider(card)->collider.box.half_size.z, c.h / 2);
    EXPECT_FLOAT_EQ(f.piece(card)->grab_radius, 0.55f * fmaxf(c.w, c.h));
    EXPECT_EQ(f.piece(card)->card_landscape, c.landscape);
    // A null list with count 0 asks for the whole deck.
    u64 deck = tt_spawn_custom_deck(f.w, &f.meshes, v3{0.7f, 0.3f, 0}, 0, nullptr, 0);
    ASSERT_NE(deck, 0u);
    EXPECT_FLOAT_EQ(f.collider(deck)->collider.box.half_size.x, c.w / 2);
    EXPECT_FLOAT_EQ(f.piece(deck)->grab_radius, 0.62f * fmaxf(c.w, c.h));
  }
  // labels, tags, finish and the deck's order
  ASSERT_EQ(f.build("tarot", "Major Arcana", 2, 5, 2, 8, 0, 2), 1);
  // Names and tags are written into the table before the card is spawned, because the factory
  // takes the piece's label and tags from there.
  TtCustomDeck& d = tt_custom_decks(f.w)->decks[1];
  string64_set(&d.cards[2].name, "The Empress");
  string64_set(&d.cards[2].tags, "major,iii");
  u64 named = tt_spawn_custom_card(f.w, &f.meshes, v3{0, 0.05f, 0}, false, 1, 2);
  EXPECT_STREQ(f.piece(named)->label.value, "The Empress");
  EXPECT_STREQ(f.piece(named)->card_tags.value, "major,iii");
  // The piece stores the deck index plus one, so index 1 is kept as 2 and 0 is left to mean a
  // standard piece. The factories take the plain index; mixing the two picks the neighbouring
  // deck.
  EXPECT_EQ(f.piece(named)->custom_deck, 2u);
  EXPECT_EQ(f.piece(named)->card_finish, 2u);
  EXPECT_EQ(f.piece(named)->face_up, 0u);
  u64 plain = tt_spawn_custom_card(f.w, &f.meshes, v3{0, 0.05f, 0}, true, 1, 3);
  // Card 3 has no name of its own, so the label falls back to the deck's name.
  EXPECT_STREQ(f.piece(plain)->label.value, "Major Arcana");
  u64 deck = tt_spawn_custom_deck(f.w, &f.meshes, v3{0.5f, 0.3f, 0.3f}, 1, nullptr, 0);
  const CardStack* s = f.stack(deck);
  ASSERT_EQ(s->card_count, 8u);
  // The array runs from bottom to top: cards[0] is card 7 and the last element, cards[7], is card
  // 0. Drawing and cutting both work from the end.
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(s->cards[i], 7 - i);  // card 0 on top
  EXPECT_STREQ(f.piece(deck)->label.value, "Major Arcana");
  EXPECT_EQ(f.piece(deck)->custom_deck, 2u);
  EXPECT_EQ(f.piece(deck)->face_up, 0u);
  EXPECT_FLOAT_EQ(f.piece(deck)->half_height, 0.0022f);
  const u8 list[3] = {9, 1, 17};
  u64 listed = tt_spawn_custom_deck(f.w, &f.meshes, v3{0.7f, 0, 0}, 1, list, 3);
  // Listed ids are reduced by the deck's 8 cards, so 9, 1 and 17 all become card 1. Duplicates are
  // kept, not merged.
  EXPECT_EQ(f.stack(listed)->cards[0], 1u);
  EXPECT_EQ(f.stack(listed)->cards[2], 1u);
  // out of range
  EXPECT_EQ(tt_spawn_custom_card(f.w, &f.meshes, v3{}, true, 2, 0), 0u);
  EXPECT_EQ(tt_spawn_custom_deck(f.w, &f.meshes, v3{}, 16, nullptr, 0), 0u);
  // names for the search window
  char name[64];
  // The deck argument is the number stored on a piece, index plus one. Card 10 modulo 8 is card 2,
  // which has a name; card 5 has none and is shown counted from one as "Card #6". Deck 9 does not
  // exist, so card 13 is read as a standard card: suit 13 / 13 = 1, rank 0, the ace of hearts.
  tt_card_name_in(f.w, 2, 10, name, sizeof name);
  EXPECT_STREQ(name, "The Empress");
  tt_card_name_in(f.w, 2, 5, name, sizeof name);
  EXPECT_STREQ(name, "Card #6");
  tt_card_name_in(f.w, 9, 13, name, sizeof name);
  EXPECT_STREQ(name, "A of Hearts");
  tt_card_name_in(f.w, 0, 51, name, sizeof name);
  EXPECT_STREQ(name, "K of Clubs");
}

// A saved table keeps its custom decks: the document lists every deck (grid, finish, sheets, card
// names, tags and per-card images) and names each custom card's and deck's deck by id; read back
// (the store attached to the world), the decks are rebuilt first and the pieces are custom again
// with their cards; without the store the decks cannot be rebuilt and the pieces come back as
// standard cards and decks.
TEST(TtCustomDecks, TableDocumentKeepsThem) {
  CustomWorld f;
  tt_asset_store_attach(f.w, f.store);
  ASSERT_EQ(f.build("tarot", "Major Arcana", 2, 5, 2, 8, 1, 2), 0);
  // The count of 0 gives this 2 by 2 deck 4 cards, which is what the check after reading expects.
  ASSERT_EQ(f.build("other", "Other", 0, 2, 2, 0), 1);
  TtCustomDeck& d = tt_custom_decks(f.w)->decks[0];
  string64_set(&d.cards[2].name, "The Empress");
  string64_set(&d.cards[2].tags, "major,iii");
  ASSERT_TRUE(tt_custom_card_set_images(f.w, f.store, 0, 5, f.hash(f.face), f.hash(f.back)));
  u64 card = tt_spawn_custom_card(f.w, &f.meshes, v3{0.1f, 0.05f, 0}, false, 0, 2);
  const u8 list[3] = {3, 1, 6};
  u64 deck = tt_spawn_custom_deck(f.w, &f.meshes, v3{0.5f, 0.3f, 0.3f}, 1, list, 3);
  ASSERT_TRUE(card && deck);
  Arena* a = arena_create(MB(16), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  String doc = tt_table_write_json(f.w, &f.pieces, &alloc);
  // The copy gives the reader text that ends in a zero, since it takes no length, and the same
  // text is read twice below.
  std::string text(doc.value, doc.len);
  EXPECT_NE(text.find("\"customDeck\":\"tarot\""), std::string::npos);
  // The size is written as a word for preset 2, which here happens to equal the deck's id.
  // perCardBack stays false although card 5 has its own back: the flag belongs to the deck, the
  // back to the card.
  EXPECT_NE(text.find("\"customDecks\":[{\"id\":\"tarot\",\"name\":\"Major Arcana\",\"size\":\"tarot\",\"cols\":5,"
                      "\"rows\":2,\"count\":8,\"perCardBack\":false,\"finish\":2,\"landscape\":true"),
            std::string::npos)
      << text;
  // A fresh custom table, then the document read back.
  tt_custom_decks(f.w)->count = 0;
  ASSERT_TRUE(tt_table_read_json(f.w, &f.meshes, &f.pieces, text.c_str(), false));
  const TtCustomDecks* decks = tt_custom_decks_find(f.w);
  // The decks must come back in the order they were written, so that the numbers 1 and 2 on the
  // pieces below still mean "tarot" and "other".
  ASSERT_EQ(decks->count, 2u);
  const TtCustomDeck& r = decks->decks[0];
  EXPECT_STREQ(r.id.value, "tarot");
  EXPECT_TRUE(r.columns == 5 && r.rows == 2 && r.card_count == 8 && r.finish == 2 && r.landscape == 1 && r.size_preset == 2);
  EXPECT_STREQ(r.cards[2].name.value, "The Empress");
  EXPECT_STREQ(r.cards[2].tags.value, "major,iii");
  EXPECT_STREQ(r.cards[5].face_hash.value, f.hash(f.face));
  EXPECT_STREQ(r.cards[5].back_hash.value, f.hash(f.back));
  EXPECT_EQ(decks->decks[1].card_count, 4u);
  u64 card2 = f.first_of_kind(PIECE_KIND_CARD), deck2 = f.first_of_kind(PIECE_KIND_DECK);
  ASSERT_TRUE(card2 && deck2);
  EXPECT_EQ(f.piece(card2)->custom_deck, 1u);
  EXPECT_EQ(f.card(card2), 2u);
  EXPECT_STREQ(f.piece(card2)->label.value, "The Empress");
  EXPECT_EQ(f.piece(card2)->face_up, 0u);
  EXPECT_EQ(f.piece(deck2)->custom_deck, 2u);
  ASSERT_EQ(f.stack(deck2)->card_count, 3u);
  EXPECT_TRUE(f.stack(deck2)->cards[0] == 3 && f.stack(deck2)->cards[1] == 1 && f.stack(deck2)->cards[2] == 2);  // 6 % 4
  // Without the store: standard pieces.
  tt_asset_store_attach(f.w, nullptr);
  // Without this the decks rebuilt by the first read would still be in the table and could satisfy
  // the ids in the document.
  tt_custom_decks(f.w)->count = 0;
  ASSERT_TRUE(tt_table_read_json(f.w, &f.meshes, &f.pieces, text.c_str(), false));
  // The deck table itself stays in the world once it was made; only its count is 0, so the result
  // can be read without a null test.
  EXPECT_EQ(tt_custom_decks_find(f.w)->count, 0u);
  u64 plain = f.first_of_kind(PIECE_KIND_CARD);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(f.piece(plain)->custom_deck, 0u);
  arena_destroy(a);
}

// A saved object carries the custom decks (cards with names and tags, no per-card images): saved,
// the deck table emptied, and spawned again, the deck is rebuilt and the saved custom card comes
// back as a card of that deck.
TEST(TtCustomDecks, SavedObjectsKeepThem) {
  CustomWorld f;
  ASSERT_EQ(f.build("tarot", "Major Arcana", 2, 5, 2, 8, 0, 2), 0);
  TtCustomDeck& d = tt_custom_decks(f.w)->decks[0];
  string64_set(&d.cards[2].name, "The Empress");
  // Gives card 5 a face of its own, so that the check on the saved bytes has a hash to look for.
  ASSERT_TRUE(tt_custom_card_set_images(f.w, f.store, 0, 5, f.hash(f.face), nullptr));
  u64 card = tt_spawn_custom_card(f.w, &f.meshes, v3{0.1f, 0.05f, 0}, true, 0, 2);
  ASSERT_NE(card, 0u);
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/qx_saved_decks_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(tt_saved_object_save(f.w, &f.pieces, f.store, card, dir));
  // The file is named after the piece's label, with the space turned into an underscore.
  std::string path = std::string(dir) + "/The_Empress.ttobj";
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), file)) > 0) bytes.append(buf, n);
  fclose(file);
  // Searching the raw bytes works because the JSON part is stored as plain text inside the file.
  EXPECT_NE(bytes.find("\"customDecks\":[{\"id\":\"tarot\""), std::string::npos);
  EXPECT_EQ(bytes.find("\"frontHash\":\"" + std::string(f.hash(f.face))), std::string::npos);  // no per-card images
  tt_custom_decks(f.w)->count = 0;
  ASSERT_TRUE(tt_saved_object_spawn(f.w, &f.meshes, f.store, bytes.data(), (u32)bytes.size()));
  ASSERT_EQ(tt_custom_decks_find(f.w)->count, 1u);
  EXPECT_STREQ(tt_custom_decks_find(f.w)->decks[0].cards[2].name.value, "The Empress");
  EXPECT_EQ(tt_custom_decks_find(f.w)->decks[0].cards[5].face_hash.len, 0u);
  // Emptying the deck table did not remove the first card, which is still on the table. The search
  // skips it by its entity, so that the checks below cannot pass on the old piece.
  u64 spawned = 0;
  EcsIter it;
  ecs_query_iter(&it, &f.pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i)
      if (it.entities[i] != card && f.piece(it.entities[i])->kind == PIECE_KIND_CARD) spawned = it.entities[i];
  ASSERT_NE(spawned, 0u);
  EXPECT_EQ(f.piece(spawned)->custom_deck, 1u);
  EXPECT_STREQ(f.piece(spawned)->label.value, "The Empress");
  std::string rm = std::string("rm -rf ") + dir;
  (void)system(rm.c_str());
}

// The steps share one deck of 8 and build on each other: the draw leaves 7, the cut leaves 3, and
// those 3 must survive the last part. Moving a step changes the expected numbers.
TEST(TtCustomDecks, DeckOperationsKeepTheCustomDeck) {
  CustomWorld f;
  ASSERT_EQ(f.build("c", "Heroes", 0, 4, 2, 8), 0);
  u64 deck = tt_spawn_custom_deck(f.w, &f.meshes, v3{0.3f, 0, 0.1f}, 0, nullptr, 0);
  // draw: the top card (0) as a custom card
  u64 drawn = tt_deck_draw_card(f.w, &f.meshes, deck, v3{0.2f, 0.05f, 0}, true);
  ASSERT_NE(drawn, 0u);
  EXPECT_EQ(f.piece(drawn)->custom_deck, 1u);
  EXPECT_EQ(f.card(drawn), 0u);
  EXPECT_EQ(f.stack(deck)->card_count, 7u);
  // cut: the upper 4 go to a new deck of the same custom deck
  tt_deck_cut(f.w, &f.meshes, deck);
  // 7 / 2 rounds down, so 3 stay and 4 move. From the bottom the deck holds 7 6 5 4 3 2 1 after
  // card 0 was drawn; 7 6 5 stay and 4 3 2 1 go, still in order.
  EXPECT_STREQ(f.toast(), "Cut deck (3 / 4)");
  EXPECT_EQ(f.stack(deck)->card_count, 3u);
  // The cut returns nothing, so the new deck is found as the only other deck on the table.
  u64 cut = 0;
  {
    EcsIter it;
    ecs_query_iter(&it, &f.pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i)
        if (it.entities[i] != deck && f.piece(it.entities[i])->kind == PIECE_KIND_DECK) cut = it.entities[i];
  }
  ASSERT_NE(cut, 0u);
  EXPECT_EQ(f.piece(cut)->custom_deck, 1u);
  EXPECT_STREQ(f.piece(cut)->label.value, "Heroes");
  const u8 want_cut[4] = {4, 3, 2, 1};
  EXPECT_EQ(memcmp(f.stack(cut)->cards, want_cut, 4), 0);
  // a drawn card stacked onto another loose card forms a custom deck
  u64 a = tt_spawn_custom_card(f.w, &f.meshes, v3{-0.3f, 0.05f, -0.2f}, true, 0, 6);
  // Only 0.01 from the first card, close enough to stack. The result 1 means something was stacked
  // and 0 means nothing was; the card that was lying there is consumed.
  u64 b = tt_spawn_custom_card(f.w, &f.meshes, v3{-0.31f, 0.05f, -0.2f}, true, 0, 5);
  ASSERT_EQ(tt_deck_stack_onto(f.w, &f.meshes, &f.pieces, b), 1u);
  EXPECT_STREQ(f.toast(), "Formed a deck of 2 cards");
  EXPECT_FALSE(ecs_is_alive(f.w, a));
  // a standard card does not stack onto a custom one
  u64 c = tt_spawn_custom_card(f.w, &f.meshes, v3{0.4f, 0.05f, -0.3f}, true, 0, 2);
  // Placed at the same distance as the pair that stacked above, so the refusal comes from the
  // custom deck numbers and not from the gap.
  u64 s = tt_spawn_card(f.w, &f.meshes, v3{0.41f, 0.05f, -0.3f}, true, 2, 0);
  EXPECT_EQ(tt_deck_stack_onto(f.w, &f.meshes, &f.pieces, s), 0u);
  EXPECT_TRUE(ecs_is_alive(f.w, c));
  // the custom deck gone (a table whose decks were replaced): nothing is lost
  tt_custom_decks(f.w)->count = 0;
  // The deck still carries number 1 but the table is now empty. Pull and cut return nothing, so
  // comparing the count is how a card lost on the way would show.
  u32 before = f.stack(deck)->card_count;
  EXPECT_EQ(tt_deck_draw_card(f.w, &f.meshes, deck, v3{0.2f, 0.05f, 0}, true), 0u);
  tt_deck_pull(f.w, &f.meshes, deck, 0);
  tt_deck_cut(f.w, &f.meshes, deck);
  EXPECT_EQ(f.stack(deck)->card_count, before);
  u64 d1 = tt_spawn_card(f.w, &f.meshes, v3{0, 0.05f, 0.3f}, true, 1, 0);
  TablePiece* p1 = f.piece(d1);
  // The number is set by hand because the custom factory refuses an index outside the table. Both
  // cards get the same number and lie 0.01 apart, so the vanished deck is the one thing left to
  // stop them stacking, and neither may be removed before that is noticed.
  p1->custom_deck = 1;
  u64 d2 = tt_spawn_card(f.w, &f.meshes, v3{0.01f, 0.05f, 0.3f}, true, 2, 0);
  f.piece(d2)->custom_deck = 1;
  EXPECT_EQ(tt_deck_stack_onto(f.w, &f.meshes, &f.pieces, d2), 0u);
  EXPECT_TRUE(ecs_is_alive(f.w, d1));
  EXPECT_TRUE(ecs_is_alive(f.w, d2));
}

// Differs from the emptied table in the test above: here no deck table was ever made in the world.
// A draw then succeeds and gives a standard card, where an emptied table makes it return 0.
TEST(TtCustomDecks, WithoutTheStoreCardsAreStandard) {
  CustomWorld f;
  const u8 ids[3] = {0, 1, 2};
  u64 deck = tt_spawn_deck_of_cards(f.w, &f.meshes, v3{0.3f, 0, 0.1f}, ids, 3, 1, "D");
  f.piece(deck)->custom_deck = 1;  // names a custom deck, but the world keeps none
  u64 card = tt_deck_draw_card(f.w, &f.meshes, deck, v3{0.2f, 0.05f, 0}, true);
  ASSERT_NE(card, 0u);
  EXPECT_EQ(f.piece(card)->custom_deck, 0u);
  // The last id in the list is the top card. Id 2 is the third rank of the first suit, hence the
  // 3, and the card back is taken over from the deck.
  EXPECT_STREQ(f.piece(card)->label.value, "3 of Spades");
  EXPECT_EQ(f.piece(card)->card_back, 1u);
}

// Store images are decoded when added: size and brightness (a mean luma of 140 is no longer dark),
// PNG from our writer, JPEG and WebP from PIL; without a renderer there is no texture; bytes that
// are no image are reported once with the decoder's message and leave the entry as it was.
TEST(TtCustomPieces, ImagesDecodeSizeAndBrightness) {
  CustomWorld f;
  // Encodes a plain grey image: every byte gets the grey value, then every fourth byte, the alpha,
  // is set to 255. The arena is the encoder's working memory and can go before the return, because
  // the result lives in the vector.
  auto png = [](u32 w, u32 h, u8 grey) {
    std::vector<u8> px((size_t)w * h * 4, grey);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    std::vector<u8> out(image_png_encode_bound(w, h));
    Arena* a = arena_create(MB(16), 0);
    Allocator al;
    arena_allocator(&al, a);
    // The vector starts at the largest size the encoder may need and is cut to the bytes written
    // once the encoder has returned.
    out.resize(image_png_encode(px.data(), w, h, w * 4, 1, out.data(), out.size(), &al));
    arena_destroy(a);
    return out;
  };
  struct Case {
    u32 w, h;
    u8 grey;
    u32 dark;
  } cases[] = {{50, 30, 139, 1}, {50, 30, 140, 0}, {3, 700, 0, 1}, {1, 1, 255, 0}};
  // With equal channels the mean luma is the grey value itself, so 139 and 140 sit on the two
  // sides of the limit. The 3 by 700 and 1 by 1 images check that narrow and tiny sizes are kept
  // as they are.
  for (const Case& c : cases) {
    std::vector<u8> bytes = png(c.w, c.h, c.grey);
    i32 i = tt_asset_store_add(f.store, TT_ASSET_KIND_IMAGE, "grey", nullptr, bytes.data(), (u32)bytes.size());
    ASSERT_GE(i, 0);
    const TtAssetEntry& e = f.store->entries[i];
    EXPECT_EQ(e.width, c.w);
    EXPECT_EQ(e.height, c.h);
    EXPECT_EQ(e.dark, c.dark) << (u32)c.grey;
    EXPECT_EQ(e.has_texture, 0u);
  }
  char dir[] = "/tmp/tt_customXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Needs python3 at this path with PIL installed, or the test stops at the next check. Greys 20
  // and 230 lie far from the limit of 140, so JPEG's small losses cannot change the result.
  std::string cmd = std::string("/usr/bin/python3 -c \"from PIL import Image; "
                                "Image.new('RGB', (64, 48), (20, 20, 20)).save('") + dir + "/a.jpg', quality=95); "
                    "Image.new('RGBA', (40, 80), (230, 230, 230, 255)).save('" + dir + "/b.webp', lossless=True)\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct File {
    const char* name;
    u32 w, h, dark;
  } files[] = {{"a.jpg", 64, 48, 1}, {"b.webp", 40, 80, 0}};
  for (const File& file : files) {
    std::string path = std::string(dir) + "/" + file.name, bytes;
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, n);
    fclose(fp);
    i32 i = tt_asset_store_add(f.store, TT_ASSET_KIND_IMAGE, file.name, nullptr, bytes.data(), (u32)bytes.size());
    ASSERT_GE(i, 0);
    EXPECT_EQ(f.store->entries[i].width, file.w) << file.name;
    EXPECT_EQ(f.store->entries[i].height, file.h) << file.name;
    EXPECT_EQ(f.store->entries[i].dark, file.dark) << file.name;
  }
  (void)!system((std::string("rm -rf ") + dir).c_str());
  // Started only after the good images were added, so it holds just what the broken one reports.
  LogCapture log;
  i32 bad = tt_asset_store_add(f.store, TT_ASSET_KIND_IMAGE, "broken", nullptr, "not an image", 12);
  ASSERT_GE(bad, 0);
  EXPECT_EQ(f.store->entries[bad].width, 0u);
  u32 reported = 0;
  // rfind with position 0 is a test for the prefix. The decoder's own text after it is not
  // compared.
  for (const std::string& m : log.messages) reported += m.rfind("custom asset: image decode failed for 'broken': ", 0) == 0;
  EXPECT_EQ(reported, 1u);
}

TEST(TtCustomPieces, StandeesAndTokens) {
  CustomWorld f;
  // The photo has no decoded pixels and there is no renderer, so the test writes the texture flag
  // and the size into the entry itself. The factories read them from there at each spawn.
  TtAssetEntry& e = f.store->entries[f.photo];
  // not loaded, or not in the store: nothing
  EXPECT_EQ(tt_spawn_custom_tile(f.w, &f.meshes, f.store, v3{0, 0.04f, 0}, f.hash(f.photo), nullptr), 0u);
  EXPECT_EQ(tt_spawn_custom_token(f.w, &f.meshes, f.store, v3{0, 0.04f, 0}, f.hash(f.photo), nullptr), 0u);
  e.has_texture = 1;
  EXPECT_EQ(tt_spawn_custom_tile(f.w, &f.meshes, f.store, v3{}, "0123", nullptr), 0u);
  EXPECT_EQ(tt_spawn_custom_tile(f.w, &f.meshes, f.store, v3{}, "", nullptr), 0u);
  struct Case { u32 w, h; f32 aspect; } cases[] = {{100, 400, 0.45f}, {300, 0, 0.72f}, {400, 100, 1.55f}, {200, 250, 0.8f}};
  // The aspect is width / height held between 0.45 and 1.55: 100 / 400 = 0.25 is raised to 0.45,
  // 400 / 100 = 4 is cut to 1.55, and 200 / 250 = 0.8 passes. A height of 0 gives 0.72 instead of
  // a division.
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(tt_standee_aspect(c.w, c.h), c.aspect);
    e.width = c.w;
    e.height = c.h;
    u64 t = tt_spawn_custom_tile(f.w, &f.meshes, f.store, v3{0, 0.04f, 0}, e.key.value, "Knight");
    ASSERT_NE(t, 0u);
    EXPECT_FLOAT_EQ(f.collider(t)->collider.box.half_size.x, 0.03536f * c.aspect);
    // The radius grows with the aspect but not below 0.032: at 0.45 the product is 0.0184 and the
    // floor applies, at 1.55 it is 0.0632.
    EXPECT_FLOAT_EQ(f.piece(t)->grab_radius, fmaxf(0.0408f * c.aspect, 0.032f));
    EXPECT_EQ(f.piece(t)->kind, (u32)PIECE_KIND_MINI);
    EXPECT_EQ(f.piece(t)->custom_kind, 2u);
    EXPECT_EQ(f.piece(t)->origin_at_base, 1u);
    EXPECT_STREQ(f.piece(t)->label.value, "Knight");
    EXPECT_STREQ(f.piece(t)->asset_hash.value, e.key.value);
  }
  // With no name given, the label is expected to match the first 31 characters of the hash passed
  // in.
  u64 token = tt_spawn_custom_token(f.w, &f.meshes, f.store, v3{0, 0.04f, 0}, f.hash(f.photo), nullptr);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(f.piece(token)->kind, (u32)PIECE_KIND_TOKEN);
  EXPECT_EQ(f.piece(token)->custom_kind, 1u);
  EXPECT_FLOAT_EQ(f.piece(token)->grab_radius, 0.0297f);
  EXPECT_EQ(strncmp(f.piece(token)->label.value, f.hash(f.photo), 31), 0);  // the asset's name, cut to 31
}

}  // namespace

// A card's own faces and the card zoom's face: the face alone is the card's own picture, else its
// cell of the sheet cut with integer division; setting faces again drops the cached zoom face; a
// back the store does not hold leaves the deck's back (set_images refuses it).
TEST(TtCustomDecks, OwnFacesAndZoomFaces) {
  CustomWorld f;
  // The face functions below get only the world, so they must find the store through it.
  tt_asset_store_attach(f.w, f.store);
  // Writes each pixel's position into its colour: red and green hold the low bytes of x and y,
  // blue the high bits of both. Pixel (400, 350) becomes 144, 94, 17. No two pixels of the sheet
  // are equal, so a cell cut one pixel off cannot match.
  auto pattern = [](u32 w, u32 h) {
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x) {
        u8* p = &px[((size_t)y * w + x) * 4];
        p[0] = (u8)x, p[1] = (u8)y, p[2] = (u8)((x >> 8) | ((y >> 8) << 4)), p[3] = 255;
      }
    return px;
  };
  std::vector<u8> sheet = pattern(1000, 700), own = pattern(30, 40);
  i32 s = tt_asset_store_add_rgba(f.store, nullptr, "sheet.png", sheet.data(), 1000, 700);
  i32 o = tt_asset_store_add_rgba(f.store, nullptr, "own.png", own.data(), 30, 40);
  ASSERT_GE(s, 0);
  ASSERT_GE(o, 0);
  TtCustomDeckDesc desc = {"z", "Zoom", 0, 5, 2, 0, 0, 0, 0, f.store->entries[s].key.value, nullptr};
  ASSERT_EQ(tt_custom_deck_build(f.w, f.store, &desc), 0);
  struct Rect { u32 sw, sh, cols, rows, card, x0, y0, w, h; } rects[] = {
      {1000, 700, 5, 2, 7, 400, 350, 200, 350}, {1000, 700, 5, 2, 0, 0, 0, 200, 350}, {10, 7, 3, 3, 8, 6, 4, 4, 3},
      {2, 2, 10, 7, 69, 1, 1, 1, 1}};
  // An edge is index * size / cells, rounded down, and a cell ends where the next begins. Card 8
  // of a 3 by 3 grid on 10 by 7 pixels has column 2 and row 2: x runs from 20 / 3 = 6 to 10 and y
  // from 14 / 3 = 4 to 7, so 4 by 3.
  for (const Rect& r : rects) {
    u32 x0, y0, w, h;
    tt_custom_face_rect(r.sw, r.sh, r.cols, r.rows, r.card, &x0, &y0, &w, &h);
    EXPECT_EQ(x0, r.x0);
    EXPECT_EQ(y0, r.y0);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h) << r.card;
  }
  Arena* a = arena_create(MB(16), KB(64));
  // Compares row by row, because the returned face is tightly packed while the rows of a cell lie
  // a full sheet width apart in the source.
  auto same = [&](const u8* got, u32 w, u32 h, const std::vector<u8>& src, u32 sw, u32 x0, u32 y0) {
    for (u32 y = 0; y < h; ++y)
      if (memcmp(got + (size_t)y * w * 4, &src[((size_t)(y0 + y) * sw + x0) * 4], (size_t)w * 4) != 0) return false;
    return true;
  };
  u32 w = 0, h = 0;
  // Takes the plain deck index, not the number stored on pieces. The pixels come from the arena,
  // which therefore lives until the end of the test.
  const u8* face = tt_custom_deck_face_pixels(f.w, 0, 7, a, &w, &h);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(w, 200u);
  EXPECT_EQ(h, 350u);
  EXPECT_TRUE(same(face, w, h, sheet, 1000, 400, 350));
  face = tt_custom_deck_face_pixels(f.w, 0, 12, a, &w, &h);  // card taken modulo the count
  ASSERT_NE(face, nullptr);
  EXPECT_TRUE(same(face, w, h, sheet, 1000, 400, 0));
  EXPECT_EQ(tt_custom_deck_face_pixels(f.w, 1, 0, a, &w, &h), nullptr);
  // own faces
  TtCustomCard& card = tt_custom_decks(f.w)->decks[0].cards[2];
  // Pretends that a zoom face was already cached, since without a renderer none would be made. 77
  // is just a value that must be gone afterwards.
  card.face_ready = 1, card.face_texture = 77;
  EXPECT_TRUE(tt_custom_card_set_faces(f.w, f.store, 0, 2, f.store->entries[o].key.value, "missing-back"));
  EXPECT_EQ(card.face_ready, 0u);
  EXPECT_EQ(card.face_texture, 0u);
  EXPECT_FALSE(tt_custom_card_set_images(f.w, f.store, 0, 2, f.store->entries[o].key.value, "missing-back"));
  EXPECT_FALSE(tt_custom_card_set_faces(f.w, f.store, 0, 10, f.store->entries[o].key.value, nullptr));
  EXPECT_FALSE(tt_custom_card_set_faces(f.w, f.store, 0, 2, "missing", nullptr));
  // The two refused calls above must have left the card's own face in place. It comes back at its
  // own 30 by 40 size, not scaled to the 200 by 350 cell.
  face = tt_custom_deck_face_pixels(f.w, 0, 2, a, &w, &h);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(w, 30u);
  EXPECT_EQ(h, 40u);
  EXPECT_TRUE(same(face, w, h, own, 30, 0, 0));
  // without a renderer the zoom has no texture to give
  EXPECT_EQ(tt_custom_deck_faces(f.w, 0, 7, &w, &h), 0u);
  // w was 30 from the call before, so the 0 shows that a failed lookup resets the size.
  EXPECT_EQ(w, 0u);
  arena_destroy(a);
}
