// The watched .ttmod folder without a GPU: which names are pictures, models and the board mat, the
// first 64 files by name, models placed at their spots, one reload for two writes within a poll,
// a reloaded OBJ replacing its pieces, and a reloaded picture taking the key of its new bytes with
// the pieces, custom decks and board mat that named the old one.
#include <string.h>
#include <utime.h>

#include "lib/image/image.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_mod_watch.h"
#include "tabletop/tt_table.h"
#include "toolbox_scene.h"

namespace {

std::string png_bytes(u32 w, u32 h, u8 shade) {
  std::vector<u8> px((size_t)w * h * 4, shade);
  u64 bound = image_png_encode_bound(w, h);
  std::vector<u8> out(bound);
  Arena* a = arena_create(MB(16), KB(64));
  Allocator al;
  arena_allocator(&al, a);
  u64 n = image_png_encode(px.data(), w, h, w * 4, 1, out.data(), bound, &al);
  arena_destroy(a);
  return std::string((const char*)out.data(), n);
}

// Moves a file's modification time to `seconds` after 2020 (the watch compares times only).
void touch(const std::string& path, long seconds) {
  struct utimbuf t = {1577836800 + seconds, 1577836800 + seconds};
  utime(path.c_str(), &t);
}

struct WatchScene : ToolboxScene {
  TtAssetStore store = {};
  std::unique_ptr<TtModWatch> watch{new TtModWatch()};
  TtModWatchRun run = {};
  WatchScene() {
    store.arena = arena_create(MB(64), MB(1));
    arena_allocator(&store.allocator, store.arena);
    run = {w, nullptr, &meshes, toolbox.get(), &store, &pieces, nullptr};
  }
  ~WatchScene() { arena_destroy(store.arena); }
};

TEST(TtModWatch, Names) {
  struct {
    const char* name;
    i32 kind;
    bool board;
  } cases[] = {{"a.png", 0, false},        {"a.JPG", 0, false},   {"a.jpeg", 0, false}, {"a.webp", -1, false},
               {"m.Obj", 1, false},        {"notes.txt", -1, false}, {"board.png", 0, true}, {"Board.png", 0, false},
               {"map_BOARD.PNG", 0, true}, {"_board.png", 0, true}};
  for (auto c : cases) {
    EXPECT_EQ(tt_mod_watch_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(tt_mod_watch_is_board(c.name), c.board) << c.name;
  }
}

TEST(TtModWatch, OpensPollsAndReloads) {
  WatchScene s;
  std::string folder = s.dir + "/work.ttmod";
  mkdir(folder.c_str(), 0755);
  EXPECT_EQ(tt_mod_watch_open(s.watch.get(), &s.run, (s.dir + "/missing.ttmod").c_str()), 0u);
  EXPECT_EQ(s.watch->active, 0u);
  // 70 pictures and two models: the first 64 by name are watched ("m_*" sort after "a_*").
  std::string png = png_bytes(4, 4, 200);
  for (int i = 0; i < 70; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "work.ttmod/a_%02d.png", 69 - i);
    s.write(name, png);
  }
  s.write("work.ttmod/readme.txt", "skip me");
  ASSERT_EQ(tt_mod_watch_open(s.watch.get(), &s.run, folder.c_str()), 1u);
  EXPECT_EQ(s.watch->fileCount, 64u);
  EXPECT_STREQ(s.watch->files[0].name.value, "a_00.png");
  EXPECT_STREQ(s.watch->files[63].name.value, "a_63.png");
  EXPECT_EQ(s.watch->files[0].assetIndex, 0) << "the same bytes are one blob";

  // A folder of two models and a picture: the models stand at their spots.
  std::string folder2 = s.dir + "/two.ttmod";
  mkdir(folder2.c_str(), 0755);
  std::string m1 = s.write("two.ttmod/m1.obj", obj_box(1, 2, 1));
  s.write("two.ttmod/m2.OBJ", obj_box(1, 1, 1));
  std::string pic = s.write("two.ttmod/p.png", png);
  ASSERT_EQ(tt_mod_watch_open(s.watch.get(), &s.run, folder2.c_str()), 1u);
  ASSERT_EQ(s.watch->fileCount, 3u);
  EXPECT_EQ(s.toast(), "Watching .ttmod (0 textures, 2 OBJs)") << "no textures without a GPU";
  std::vector<u64> on_table = s.toolbox_pieces();
  ASSERT_EQ(on_table.size(), 2u);
  EXPECT_NEAR(s.transform(on_table[0])->position.x, 0.12f, 1e-6f);
  EXPECT_NEAR(s.transform(on_table[0])->position.y, 0.012f + 0.05f, 1e-6f);
  EXPECT_NEAR(s.transform(on_table[1])->position.x, 0.22f, 1e-6f);
  EXPECT_NEAR(s.transform(on_table[1])->position.z, -0.14f, 1e-6f);

  // A piece, a custom deck and the board mat naming the picture by its key.
  i32 asset = s.watch->files[2].assetIndex;
  ASSERT_GE(asset, 0);
  std::string old_key = s.store.entries[asset].key.value;
  u64 token = on_table[0];
  TablePiece* tp = (TablePiece*)ecs_get(s.w, token, tt_table_piece_id(s.w));
  string64_set(&tp->asset_hash, old_key.c_str());
  TtCustomDecks* decks = tt_custom_decks(s.w);
  decks->count = 1;
  snprintf(decks->decks[0].front_hash.value, sizeof(decks->decks[0].front_hash.value), "%s",
           s.store.entries[asset].hash.value);
  string64_set(&tt_table_hud(s.w)->mat_custom_hash, old_key.c_str());

  // Nothing changed: a poll reloads nothing. Two writes within one poll reload once.
  tt_mod_watch_update(s.watch.get(), &s.run, 0.31f);
  EXPECT_EQ(s.toast(), "Watching .ttmod (0 textures, 2 OBJs)");
  std::string png2 = png_bytes(4, 4, 10);
  s.write("two.ttmod/p.png", png_bytes(4, 4, 90));
  touch(pic, 100);
  s.write("two.ttmod/p.png", png2);
  touch(pic, 101);
  tt_mod_watch_update(s.watch.get(), &s.run, 0.1f);
  EXPECT_EQ(s.store.entries[asset].key.value, old_key) << "not polled before 0.3 s";
  u32 count = s.store.count;
  tt_mod_watch_update(s.watch.get(), &s.run, 0.25f);
  EXPECT_EQ(s.toast(), "Hot-reloaded texture: p.png");
  EXPECT_EQ(s.store.count, count) << "the entry is replaced in place";
  String128Bytes want = tt_sha256_hex(png2.data(), (u32)png2.size());
  EXPECT_STREQ(s.store.entries[asset].hash.value, want.value);
  std::string new_key(want.value, 60);
  EXPECT_EQ(s.store.entries[asset].key.value, new_key);
  EXPECT_EQ(std::string((const char*)s.store.entries[asset].data, s.store.entries[asset].size), png2);
  EXPECT_EQ(std::string(s.piece(token)->asset_hash.value), new_key);
  EXPECT_EQ(std::string(decks->decks[0].front_hash.value), new_key);
  EXPECT_EQ(std::string(tt_table_hud(s.w)->mat_custom_hash.value), new_key);
  tt_table_hud(s.w)->toast.value[0] = 0;
  tt_mod_watch_update(s.watch.get(), &s.run, 0.31f);
  EXPECT_STREQ(tt_table_hud(s.w)->toast.value, "") << "one reload for the two writes";

  // Bytes that are no picture leave the entry as it was.
  s.write("two.ttmod/p.png", "garbage");
  touch(pic, 200);
  tt_mod_watch_update(s.watch.get(), &s.run, 0.31f);
  EXPECT_EQ(s.store.entries[asset].key.value, new_key);

  // A changed model replaces its pieces in place with the new size.
  const f32 at[3] = {0.3f, 0.1f, 0.2f};
  tt_toolbox_spawn_item(s.toolbox.get(), s.watch->files[0].toolboxIndex, s.w, nullptr, at, 0.5f, 2.0f, 1);
  s.write("two.ttmod/m1.obj", obj_box(2, 1, 1));
  touch(m1, 300);
  tt_mod_watch_update(s.watch.get(), &s.run, 0.31f);
  EXPECT_EQ(s.toast(), "Hot-reloaded model: m1.obj");
  std::vector<u64> after = s.toolbox_pieces();
  ASSERT_EQ(after.size(), 3u);
  int moved = 0;
  for (u64 e : after) {
    if (s.piece(e)->toolbox_idx != s.watch->files[0].toolboxIndex) continue;
    EXPECT_NEAR(s.piece(e)->base_half.y, 0.025f, 1e-6f);
    if (s.piece(e)->user_scale == 2.0f) {
      moved++;
      EXPECT_NEAR(s.transform(e)->position.x, 0.3f, 1e-6f);
      EXPECT_EQ(s.piece(e)->locked, 1u);
    }
  }
  EXPECT_EQ(moved, 1);
}

}  // namespace
