// The classic tables: generated documents and pictures (deterministic, keyed by digest, the real
// starting positions), the bundles on disk (written once, atomically, read back by the package
// importer) and the game ids.
#include "tabletop/tabletop.h"
#include "tabletop/tt_classic.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/rendering/rendering.h"
#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "os/io/os_file_read.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace erb_test;

namespace {

struct Scratch {
  LaneGroup group{};
  ThreadContext ctx;
  Arena* arena;
  Allocator alloc;
  Scratch() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    arena = arena_create(MB(256), MB(1));
    arena_allocator(&alloc, arena);
  }
  ~Scratch() {
    arena_destroy(arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// A fresh folder under /tmp, removed with everything in it when the test ends.
struct TempFolder {
  std::string path;
  TempFolder() {
    char pattern[] = "/tmp/tt_classic_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~TempFolder() {
    if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
  }
};

u32 members_of(const TtJsonValue* root, const char* key) {
  const TtJsonValue* v = tt_json_find(root, key);
  return v && v->kind == TT_JSON_ARRAY ? v->count : 0xFFFFFFFFu;
}

}  // namespace

TEST(TtClassic, GameIds) {
  struct Case {
    const char* id;
    i32 index;
  } cases[] = {{"chess", 0},   {"checkers", 1}, {"backgammon", 2}, {"go", 3}, {"dominoes", 4}, {"mahjong", 5},
               {"Chess", -1},  {"", -1},        {nullptr, -1},     {"chess ", -1}, {"classic.chess", -1}};
  for (const Case& c : cases) EXPECT_EQ(tt_classic_index(c.id), c.index) << (c.id ? c.id : "null");
  EXPECT_STREQ(tt_classic_display_name(3), "Go (19x19)");
  EXPECT_STREQ(tt_classic_title(5), "Chinese Mahjong (144 Tiles)");
}

TEST(TtClassic, MahjongNamesAndOrder) {
  Scratch s;
  struct Case {
    u32 v;
    const char* name;
  } cases[] = {{0, "1 Wan (Characters)"}, {8, "9 Wan (Characters)"}, {9, "1 Bamboo"},     {26, "9 Circle"},
               {27, "East Wind"},         {30, "North Wind"},         {33, "White Dragon"}, {34, "Flower 1"},
               {41, "Season 4"}};
  for (const Case& c : cases) EXPECT_STREQ(tt_mahjong_tile_name(c.v, &s.alloc), c.name);
  u32 order[144], again[144], counts[42] = {};
  tt_mahjong_tile_order(order);
  tt_mahjong_tile_order(again);
  EXPECT_EQ(memcmp(order, again, sizeof(order)), 0);
  for (u32 v : order) counts[v]++;
  for (u32 v = 0; v < 42; ++v) EXPECT_EQ(counts[v], v < 34 ? 4u : 1u) << v;
}

TEST(TtClassic, GeneratorsAreDeterministicAndKeyedByDigest) {
  Scratch s;
  struct Expect {
    u32 pieces, assets, decks;
    u32 sizes[3][2];
  } expect[TT_CLASSIC_COUNT] = {
      {32, 1, 0, {{1000, 700}}},  {24, 1, 0, {{1000, 700}}}, {35, 1, 0, {{1000, 700}}},
      {2, 1, 0, {{1000, 700}}},   {28, 3, 1, {{672, 768}, {96, 192}, {512, 358}}},
      {146, 3, 1, {{784, 912}, {112, 152}, {512, 512}}},
  };
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) {
    TtClassicTable a, b;
    ASSERT_TRUE(tt_classic_generate(i, &s.alloc, &a)) << i;
    ASSERT_TRUE(tt_classic_generate(i, &s.alloc, &b)) << i;
    EXPECT_STREQ(a.id, tt_classic_id(i));
    EXPECT_STREQ(a.title, tt_classic_title(i));
    EXPECT_EQ(a.document_length, (u32)strlen(a.document));
    EXPECT_STREQ(a.document, b.document) << i;
    ASSERT_EQ(a.asset_count, expect[i].assets) << i;
    for (u32 k = 0; k < a.asset_count; ++k) {
      const TtClassicAsset& x = a.assets[k];
      ASSERT_EQ(x.size, b.assets[k].size);
      EXPECT_EQ(memcmp(x.data, b.assets[k].data, x.size), 0) << i << " " << k;
      EXPECT_EQ(strlen(x.key), 60u);
      EXPECT_EQ(strncmp(tt_sha256(x.data, x.size).text, x.key, 60), 0);
      EXPECT_EQ(std::string(x.path), std::string("assets/sha256/") + x.key);
      ImageDecodeOptions options = {};
      ImageInfo info = {};
      u8* pixels = image_decode(x.data, x.size, &options, &info);
      ASSERT_NE(pixels, nullptr);
      EXPECT_EQ(info.width, expect[i].sizes[k][0]);
      EXPECT_EQ(info.height, expect[i].sizes[k][1]);
      image_free(pixels, &info);
    }
    TtJsonValue root = tt_json_parse_text(a.document, &s.alloc);
    ASSERT_EQ(root.kind, (u32)TT_JSON_OBJECT) << i;
    EXPECT_EQ(tt_table_document_check(&root), nullptr) << i;
    EXPECT_EQ(members_of(&root, "pieces"), expect[i].pieces) << i;
    EXPECT_EQ(members_of(&root, "customDecks"), expect[i].decks) << i;
    // The board key fills assetHash; the decks name the atlas and the back by theirs.
    const u32 board = a.asset_count == 1 ? 0 : 2;
    EXPECT_STREQ(tt_json_get_string(tt_json_find(&root, "board"), "assetHash", ""), a.assets[board].key);
    if (expect[i].decks) {
      const TtJsonValue* deck = &tt_json_find(&root, "customDecks")->items[0];
      EXPECT_STREQ(tt_json_get_string(deck, "frontHash", ""), a.assets[0].key);
      EXPECT_STREQ(tt_json_get_string(deck, "backHash", ""), a.assets[1].key);
      EXPECT_EQ(tt_json_find(deck, "cards")->count, i == 4 ? 28u : 42u);
    }
  }
}

TEST(TtClassic, ChessAndBackgammonStartFromTheRealPositions) {
  Scratch s;
  TtClassicTable chess, backgammon;
  ASSERT_TRUE(tt_classic_gen_chess(&s.alloc, &chess));
  ASSERT_TRUE(tt_classic_gen_backgammon(&s.alloc, &backgammon));
  // The chess figures turned into the placement field of FEN.
  TtJsonValue root = tt_json_parse_text(chess.document, &s.alloc);
  const TtJsonValue* pieces = tt_json_find(&root, "pieces");
  char board[64] = {};
  for (u32 i = 0; i < pieces->count; ++i) {
    const TtJsonValue* p = &pieces->items[i];
    const TtJsonValue* pos = tt_json_find(p, "pos");
    const i32 col = (i32)floor(pos->items[0].number / 0.09 + 3.5 + 0.5), row = (i32)floor(pos->items[2].number / 0.09 + 3.5 + 0.5);
    ASSERT_TRUE(col >= 0 && col < 8 && row >= 0 && row < 8);
    const char* label = tt_json_get_string(p, "label", "");
    const char letter = strstr(label, "Pawn") ? 'p' : strstr(label, "Knight") ? 'n' : label[0] == 'R' ? 'r'
                        : label[0] == 'B' ? 'b' : label[0] == 'Q' ? 'q' : 'k';
    const bool white = tt_json_get_number(p, "color", 0) == 8;
    EXPECT_EQ(board[row * 8 + col], 0);
    board[row * 8 + col] = white ? (char)(letter - 'a' + 'A') : letter;
  }
  std::string fen;
  for (u32 r = 0; r < 8; ++r) {
    u32 empty = 0;
    for (u32 c = 0; c < 8; ++c) {
      if (!board[r * 8 + c]) { ++empty; continue; }
      if (empty) fen += (char)('0' + empty), empty = 0;
      fen += board[r * 8 + c];
    }
    if (empty) fen += (char)('0' + empty);
    if (r < 7) fen += '/';
  }
  EXPECT_EQ(fen, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
  // Backgammon: 15 checkers a side on the standard points (24, 13, 8, 6 from each side's view),
  // the doubling cube the one locked piece.
  root = tt_json_parse_text(backgammon.document, &s.alloc);
  pieces = tt_json_find(&root, "pieces");
  u32 crimson = 0, ivory = 0, locked = 0;
  for (u32 i = 0; i < pieces->count; ++i) {
    const TtJsonValue* p = &pieces->items[i];
    const char* label = tt_json_get_string(p, "label", "");
    crimson += strcmp(label, "Crimson Checker") == 0;
    ivory += strcmp(label, "Ivory Checker") == 0;
    if (tt_json_get_number(p, "locked", 0) != 0) {
      locked++;
      EXPECT_STREQ(label, "Doubling Cube");
    }
  }
  EXPECT_EQ(crimson, 15u);
  EXPECT_EQ(ivory, 15u);
  EXPECT_EQ(locked, 1u);
}

TEST(TtClassic, BundlesAreWrittenOnceAndReadBack) {
  Scratch s;
  TempFolder root;
  const std::string folder = root.path + "/assets/bundles/classics";
  EXPECT_EQ(tt_classic_write_missing(folder.c_str()), 6u);
  std::vector<std::string> first;
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) first.push_back(read_file(folder + "/" + tt_classic_id(i) + ".ttgame"));
  for (const std::string& bytes : first) {
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), "TTGAME01");
  }
  // Nothing is written again; a deleted bundle alone is.
  EXPECT_EQ(tt_classic_write_missing(folder.c_str()), 0u);
  ASSERT_EQ(unlink((folder + "/mahjong.ttgame").c_str()), 0);
  EXPECT_EQ(tt_classic_write_missing(folder.c_str()), 1u);
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i)
    EXPECT_EQ(read_file(folder + "/" + tt_classic_id(i) + ".ttgame"), first[i]) << i;

  // The package importer loads the chess bundle as the whole table: 32 figures.
  EcsWorld* w = ecs_world_create();
  EcsRigidBodyWorldDesc d = world_desc();
  ecs_rigidbody_init(w, &d);
  tt_table_singletons_init(w, nullptr, nullptr);
  TtMeshes meshes;
  tt_meshes_init(&meshes, w);
  EcsQuery pieces;
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  memset(&pieces, 0, sizeof(pieces));
  ecs_query_init(&pieces, w, terms, 2);
  TtAssetStore& store = *(TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store.arena = arena_create(MB(64), MB(1));
  arena_allocator(&store.allocator, store.arena);
  EXPECT_TRUE(tt_package_import(w, &meshes, &store, &pieces, first[0].data(), (u32)first[0].size(), TT_IMPORT_TABLE));
  u32 count = 0;
  EcsIter it;
  ecs_query_iter(&it, &pieces);
  while (ecs_iter_next(&it)) count += (u32)it.count;
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(store.count, 1u);
  arena_destroy(store.arena);
  free(&store);
  ecs_rigidbody_destroy(w);
  ecs_world_destroy(w);
  arena_destroy(meshes.arena);

  // A folder that cannot be written leaves no bundle (and no partial file) behind.
  TempFolder locked_root;
  const std::string locked = locked_root.path;
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  if (access((locked + "/.").c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_EQ(tt_classic_write_missing(locked.c_str()), 0u);
    EXPECT_FALSE(os_file_exists((locked + "/chess.ttgame").c_str()));
  }
  chmod(locked.c_str(), 0700);
}

namespace {

struct LoadWorld {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
  LoadWorld() {
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(64), MB(1));
    arena_allocator(&store->allocator, store->arena);
  }
  ~LoadWorld() {
    arena_destroy(store->arena);
    free(store);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
  u32 count() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
  // Frames until the read in flight has finished and been handled.
  void finish(TtClassicState* loader) {
    for (u32 i = 0; i < 100 && loader->pending; ++i) {
      os_read_file_wait(loader->pending, 1000000);
      tt_classic_update(loader, w, &meshes, store, &pieces, false);
    }
  }
};

}  // namespace

TEST(TtClassic, LoadingABundleReplacesTheTable) {
  Scratch s;
  TempFolder root;
  const std::string folder = root.path;
  ASSERT_EQ(tt_classic_write_missing(folder.c_str()), 6u);
  LoadWorld t;
  TtClassicState* loader = tt_classic_state(t.w);
  EXPECT_EQ(loader, tt_classic_state(t.w));
  string256_set(&loader->folder, folder.c_str());

  // The request of TableIntent (index + 1) starts the load.
  tt_table_intent(t.w)->classic_load = 2;
  tt_classic_update(loader, t.w, &t.meshes, t.store, &t.pieces, false);
  EXPECT_EQ(tt_table_intent(t.w)->classic_load, 0u);
  // The same update also finishes a read that is already done (a fast disk): then the load's toast
  // has given way to the import's.
  if (loader->pending) {
    EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Loading Checkers...");
  }
  t.finish(loader);
  EXPECT_STREQ(loader->loaded.value, "checkers");
  EXPECT_EQ(t.count(), 24u);

  // A second request while a read is in flight drops the first: only chess is imported, then the
  // exercise asked for is laid out.
  tt_classic_load(loader, t.w, 5);
  tt_classic_load(loader, t.w, 0);
  loader->practice = 3;
  t.finish(loader);
  EXPECT_STREQ(loader->loaded.value, "chess");
  EXPECT_EQ(loader->failed, 0u);
  EXPECT_EQ(tt_table_turns(t.w)->puzzle, 3u);
  EXPECT_EQ(t.count(), 5u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "White to move. Find mate in one.");
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);

  // Without an exercise the table is the plain chess table.
  tt_classic_load(loader, t.w, 0);
  t.finish(loader);
  EXPECT_EQ(tt_table_turns(t.w)->puzzle, 0u);
  EXPECT_EQ(t.count(), 32u);

  // A missing bundle, and one too short to be a package.
  ASSERT_EQ(unlink((folder + "/go.ttgame").c_str()), 0);
  tt_classic_load(loader, t.w, 3);
  EXPECT_EQ(loader->pending, nullptr);
  EXPECT_EQ(loader->failed, 1u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Classic game .ttgame bundle not found");
  FILE* f = fopen((folder + "/go.ttgame").c_str(), "wb");
  fputs("TTGAME01", f);
  fclose(f);
  tt_classic_load(loader, t.w, 3);
  t.finish(loader);
  EXPECT_EQ(loader->failed, 1u);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Classic game bundle read failed");
  EXPECT_EQ(t.count(), 32u);  // the table stays
  tt_classic_load(loader, t.w, 6);  // not a game: ignored
  EXPECT_EQ(loader->index, 3u);
}

TEST(TtClassic, AClientFetchesTheMahjongTilesOnly) {
  Scratch s;
  TempFolder root;
  const std::string folder = root.path;
  ASSERT_EQ(tt_classic_write_missing(folder.c_str()), 6u);
  LoadWorld t;
  TtClassicState* loader = tt_classic_state(t.w);
  string256_set(&loader->folder, folder.c_str());
  // The host's table: the checkers table standing in for the host's pieces, the turn record saying
  // mahjong, and no tile deck yet.
  tt_classic_load(loader, t.w, 1);
  t.finish(loader);
  ASSERT_EQ(t.count(), 24u);
  tt_table_turns(t.w)->classic = 6;
  ASSERT_LT(tt_custom_deck_find(t.w, "mahjong_tiles"), 0);
  // The client's frame asks for the mahjong bundle and builds only its decks over its pictures.
  tt_classic_update(loader, t.w, &t.meshes, t.store, &t.pieces, true);
  EXPECT_EQ(loader->tiles_fetched, 1u);
  t.finish(loader);
  EXPECT_EQ(loader->failed, 0u);
  const i32 deck = tt_custom_deck_find(t.w, "mahjong_tiles");
  ASSERT_GE(deck, 0);
  EXPECT_EQ(tt_custom_decks(t.w)->decks[deck].card_count, 42u);
  EXPECT_EQ(t.count(), 24u);  // the table stays
  EXPECT_STREQ(loader->loaded.value, "checkers");
  EXPECT_EQ(t.store->count, 1u + 3u);
  // With the deck in place the next frames ask for nothing.
  tt_classic_update(loader, t.w, &t.meshes, t.store, &t.pieces, true);
  EXPECT_EQ(loader->pending, nullptr);
  // A package without custom decks builds none: the decks-only import fails.
  const std::string chess = read_file(folder + "/chess.ttgame");
  EXPECT_FALSE(tt_package_import(t.w, &t.meshes, t.store, &t.pieces, chess.data(), (u32)chess.size(), TT_IMPORT_DECKS));
  EXPECT_EQ(t.count(), 24u);
}
