// The pictures a saved table names are kept under saves/assets by their hash and come back in the
// next run: named by key or hash, only pictures, files kept once, a file whose bytes do not match
// its name refused; through the table's save and load, a custom board mat's picture returns.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/image/image.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"

namespace {

// Fills all four channels of a side by side square with one shade, so a different side or shade
// gives different bytes and so a different hash. The encoder writes into a buffer sized by its
// bound, and only the n bytes it reports are returned; the explicit length keeps zero bytes inside
// the PNG.
std::string png_of(u32 side, u8 shade) {
  std::vector<u8> px((size_t)side * side * 4, shade);
  std::vector<u8> out(image_png_encode_bound(side, side));
  Arena* a = arena_create(MB(4), KB(64));
  Allocator al;
  arena_allocator(&al, a);
  u64 n = image_png_encode(px.data(), side, side, side * 4, 1, out.data(), out.size(), &al);
  arena_destroy(a);
  return std::string((const char*)out.data(), n);
}

// The zeroed allocation makes a new store start with a count of 0, which the load checks below
// rely on. Release it with free_store, since the store holds its own arena.
TtAssetStore* make_store() {
  TtAssetStore* s = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  s->arena = arena_create(MB(16), KB(64));
  arena_allocator(&s->allocator, s->arena);
  return s;
}

// The arena goes first because its pointer lives in the struct being freed.
void free_store(TtAssetStore* s) {
  arena_destroy(s->arena);
  free(s);
}

// Returns the index into the store's entries, negative on failure. Every entry gets the same
// label, so the tests tell them apart by key or hash.
i32 add(TtAssetStore* s, u32 kind, const std::string& bytes) {
  return tt_asset_store_add(s, kind, "picture", nullptr, bytes.data(), (u32)bytes.size());
}

// A file that can't be opened reads as an empty string, which is how the tests check that a
// picture was not written.
std::string file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

struct Lane {
  LaneGroup group{};
  ThreadContext ctx;
  std::string dir;
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qx_tt_saves_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // Also runs when a failed ASSERT returns early from a test. The context stops being current
  // before its temp arenas are destroyed.
  ~Lane() {
    (void)!system(("rm -rf '" + dir + "'").c_str());
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

}  // namespace

TEST(TtCustomSaves, NamedPicturesAreKeptAndBroughtBack) {
  Lane lane;
  const std::string saves = lane.dir + "/saves";
  const std::string red = png_of(4, 200), blue = png_of(4, 30), other = png_of(5, 90), script = "print('hi')";
  TtAssetStore* a = make_store();
  const i32 r = add(a, TT_ASSET_KIND_IMAGE, red), b = add(a, TT_ASSET_KIND_IMAGE, blue);
  const i32 o = add(a, TT_ASSET_KIND_IMAGE, other), s = add(a, TT_ASSET_KIND_SCRIPT, script);
  ASSERT_TRUE(r >= 0 && b >= 0 && o >= 0 && s >= 0);
  const std::string red_key = a->entries[r].key.value, blue_hash = a->entries[b].hash.value;
  // Sixty characters that match no entry. The document also holds just the first 59 characters of
  // the third picture's key, which must not count as naming it.
  const std::string unknown(60, 'e');
  // The red picture by its key, the blue one by its hash, the script by its key; "other" is not named.
  const std::string doc = "{\"pieces\":[{\"assetHash\":\"" + red_key + "\"},{\"front\":\"" + blue_hash +
                          "\"},{\"s\":\"" + a->entries[s].key.value + "\"},{\"x\":\"" + unknown + "\"}],\"n\":\"" +
                          std::string(a->entries[o].key.value, 59) + "\"}";
  // The result counts files newly written: red and blue make 2, and the same call repeated below
  // gives 0.
  EXPECT_EQ(tt_asset_store_save_named(a, doc.data(), (u32)doc.size(), saves.c_str()), 2u);
  EXPECT_EQ(file(saves + "/assets/" + a->entries[r].hash.value), red);
  EXPECT_EQ(file(saves + "/assets/" + blue_hash), blue);
  EXPECT_EQ(file(saves + "/assets/" + a->entries[o].hash.value), "");
  EXPECT_EQ(file(saves + "/assets/" + a->entries[s].hash.value), "") << "only pictures";
  EXPECT_EQ(tt_asset_store_save_named(a, doc.data(), (u32)doc.size(), saves.c_str()), 0u) << "kept once";

  // The next run: both pictures come back with their bytes; unknown names and what is there already
  // add nothing.
  TtAssetStore* next = make_store();
  EXPECT_EQ(tt_asset_store_load_named(next, doc.c_str(), saves.c_str()), 2u);
  ASSERT_EQ(next->count, 2u);
  const i32 back_red = tt_asset_store_find(next, red_key.c_str()), back_blue = tt_asset_store_find(next, blue_hash.c_str());
  ASSERT_TRUE(back_red >= 0 && back_blue >= 0);
  EXPECT_EQ(std::string((const char*)next->entries[back_red].data, next->entries[back_red].size), red);
  EXPECT_EQ(std::string((const char*)next->entries[back_blue].data, next->entries[back_blue].size), blue);
  // The document holds only names, so a width of 4 has to come from the PNG itself.
  EXPECT_EQ(next->entries[back_red].width, 4u) << "decoded";
  EXPECT_EQ(tt_asset_store_load_named(next, doc.c_str(), saves.c_str()), 0u);
  free_store(next);

  // A file whose bytes are not those of its name is refused.
  {
    // The replacement is itself a valid PNG, so the refusal has to come from the hash mismatch and
    // not from a decoding failure.
    FILE* f = fopen((saves + "/assets/" + a->entries[r].hash.value).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(other.data(), 1, other.size(), f);
    fclose(f);
  }
  TtAssetStore* tampered = make_store();
  // Only blue loads: red's file now holds other bytes, and the script and the unknown name have no
  // file.
  EXPECT_EQ(tt_asset_store_load_named(tampered, doc.c_str(), saves.c_str()), 1u);
  EXPECT_LT(tt_asset_store_find(tampered, red_key.c_str()), 0);
  free_store(tampered);
  free_store(a);
}

TEST(TtCustomSaves, SavedTableBringsItsBoardMatPictureBack) {
  Lane lane;
  const std::string saves = lane.dir + "/saves";
  const std::string mat = png_of(8, 120);
  std::string key;
  // Each run builds a fresh world and store; only the saves directory and the key carry over, so
  // the second run can get the picture only from disk.
  for (int run = 0; run < 2; ++run) {
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    TtAssetStore* store = make_store();
    tt_asset_store_attach(w, store);
    tt_tile_builder_attach(w, nullptr, saves.c_str());
    EcsQuery pieces;
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    if (run == 0) {
      const i32 i = add(store, TT_ASSET_KIND_IMAGE, mat);
      ASSERT_GE(i, 0);
      key = store->entries[i].key.value;
      TableHudState* hud = tt_table_hud(w);
      // No piece is spawned here, so this hash is what names the picture for the save.
      string64_set(&hud->mat_custom_hash, key.c_str());
      hud->mat_index = 12;
      ASSERT_TRUE(tt_table_save(w, &pieces, saves.c_str()));
      EXPECT_EQ(file(saves + "/assets/" + store->entries[i].hash.value), mat);
    } else {
      ASSERT_EQ(store->count, 0u);
      ASSERT_TRUE(tt_table_load(w, nullptr, &pieces, saves.c_str()));
      EXPECT_EQ(std::string(tt_table_hud(w)->mat_custom_hash.value), key);
      const i32 back = tt_asset_store_find(store, key.c_str());
      ASSERT_GE(back, 0) << "the mat's picture is back in the store";
      EXPECT_EQ(std::string((const char*)store->entries[back].data, store->entries[back].size), mat);
    }
    // The history is looked up through the world, so it is released while the world still exists;
    // the attached store is freed last.
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    free_store(store);
  }
}
