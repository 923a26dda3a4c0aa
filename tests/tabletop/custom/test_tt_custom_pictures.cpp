// The player's pictures, made by Pillow (PNG, JPEG with EXIF orientation 6, WebP, 1 x 1 and 4097 x
// 4097 pixels), dropped as batches while a builder waits for a picture: each
// purpose builds its piece from each of them over a renderer on lavapipe (the store decodes them
// into textures; nothing is drawn), and the tiled board mat keeps pictures above 2048 pixels
// reduced to 2048.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/rendering/renderer_child.h"
#include "os/desktop/os_user_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_file_pickers.h"
#include "tabletop/tt_image_pieces.h"

namespace {

struct Picture {
  const char* file;
  u32 width, height;
};
const Picture kPictures[] = {{"photo.png", 48, 32}, {"phone.jpg", 40, 20}, {"art.webp", 30, 40},
                             {"dot.png", 1, 1},     {"larger.png", 4097, 4097}};

// Writes the pictures with Pillow into `dir`; true when python3 made all of them.
bool make_pictures(const std::string& dir) {
  std::string script =
      "import sys\n"
      "from PIL import Image, ImageDraw\n"
      "d = sys.argv[1]\n"
      "def pic(w, h):\n"
      "    im = Image.new('RGB', (w, h), (40, 90, 160))\n"
      "    ImageDraw.Draw(im).rectangle([0, 0, w // 2, h // 2], fill=(220, 180, 60))\n"
      "    return im\n"
      "pic(48, 32).save(d + '/photo.png')\n"
      "ex = Image.Exif()\n"
      "ex[0x0112] = 6\n"
      "pic(40, 20).save(d + '/phone.jpg', quality=90, exif=ex.tobytes())\n"
      "pic(30, 40).save(d + '/art.webp', quality=90)\n"
      "Image.new('RGB', (1, 1), (200, 30, 30)).save(d + '/dot.png')\n"
      "pic(4097, 4097).save(d + '/larger.png')\n";
  std::string path = dir + "/make.py";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(script.data(), 1, script.size(), f);
  fclose(f);
  return system(("/usr/bin/python3 '" + path + "' '" + dir + "'").c_str()) == 0;
}

struct PictureWorld {
  LaneGroup group{};
  ThreadContext ctx;
  RendererState* r = nullptr;
  EcsWorld* w = nullptr;
  TtMeshes meshes;
  TtAssetStore* store = nullptr;
  PictureWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    r = renderer_init(&rd);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = erb_test::world_desc();
    ecs_rigidbody_init(w, &d);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    memset(&meshes, 0, sizeof(meshes));
    tt_meshes_init(&meshes, w);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(256), KB(64));
    arena_allocator(&store->allocator, store->arena);
    store->renderer = r;
    tt_asset_store_attach(w, store);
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
  // Drops one file with a builder waiting for `purpose` and routes the batch as the frame does.
  bool drop(const std::string& path, u32 purpose) {
    const char* p = path.c_str();
    if (!os_user_files_push(1, 0, 0, &p, nullptr, nullptr, 1)) return false;
    TtFilePickers pickers = {purpose, 0};
    TtFilePickerRun run = {};
    run.world = w, run.renderer = r, run.meshes = &meshes, run.store = store;
    UserFilesBatch batch;
    if (!os_user_files_next(&batch)) return false;
    bool taken = tt_builder_open_picked_image(&pickers, &run, &batch);
    os_user_files_release(batch.id);
    return taken && pickers.pending_purpose == 0;
  }
};

}  // namespace

TEST(TtCustomPictures, EachPurposeBuildsItsPieceFromEveryPicture) {
  char tmpl[] = "/tmp/qx_tt_pictures_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(make_pictures(dir)) << "python3-pil";
  int fails = renderer_child([&] {
    PictureWorld t;
    TableHudState* hud = tt_table_hud(t.w);
    u32 decks = 0, tokens = 0, standees = 0;
    for (const Picture& pic : kPictures) {
      const std::string path = dir + "/" + pic.file;
      // A card sheet: a 5 x 2 deck cut from it and its first card beside it.
      hud->sheet_grid = 2;
      CK(t.drop(path, TT_IMAGE_SHEET));
      const TtCustomDecks* table = tt_custom_decks_find(t.w);
      CK(table && table->count == ++decks && table->decks[decks - 1].card_count == 10);
      if (!table || table->count != decks) continue;
      i32 index = tt_asset_store_find(t.store, table->decks[decks - 1].id.value);
      CK(index >= 0);
      if (index < 0) continue;
      const TtAssetEntry& e = t.store->entries[index];
      // Decoded as stored: the JPEG keeps its stored size (its orientation tag is not applied).
      CK(e.has_texture && e.width == pic.width && e.height == pic.height);
      CK(strcmp(e.label.value, pic.file) == 0);
      CK(t.count_kind(PIECE_KIND_DECK) == decks && t.count_kind(PIECE_KIND_CARD) == decks);
      CK(strcmp(hud->toast.value, "Sliced Custom Card Sheet!") == 0);
      CK(t.drop(path, TT_IMAGE_TOKEN) && t.count_kind(PIECE_KIND_TOKEN) == ++tokens);
      CK(strcmp(hud->toast.value, "Built Custom Token from image!") == 0);
      CK(t.drop(path, TT_IMAGE_STANDEE) && t.count_kind(PIECE_KIND_MINI) == ++standees);
      CK(strcmp(hud->toast.value, "Built Custom Standee from image!") == 0);
      // The board: stretched with this picture, then tiled every 0.18 m (above 2048 pixels as a
      // reduced copy of 2048 pixels on its larger side).
      CK(t.drop(path, TT_IMAGE_BOARD) && hud->mat_index == 12 && hud->mat_tile == 0.0f);
      CK(strcmp(hud->mat_custom_hash.value, e.key.value) == 0 && ecs_is_alive(t.w, t.meshes.game_board_entity));
      CK(t.drop(path, TT_IMAGE_BOARD_TILED) && hud->mat_index == 12 && hud->mat_tile == 0.18f);
      CK(strcmp(hud->toast.value, "Applied Custom Board image!") == 0);
      const i32 m = tt_asset_store_find(t.store, hud->mat_custom_hash.value);
      CK(m >= 0);
      if (m < 0) continue;
      const TtAssetEntry& mat = t.store->entries[m];
      if (pic.width > 2048) CK(m != index && mat.width == 2048 && mat.height == 2048 && mat.has_texture);
      else CK(m == index);
    }
    // Nothing waits for a picture and no panel is open: the batch is not an image for a builder.
    CK(!t.drop(dir + "/photo.png", 0));
  });
  EXPECT_EQ(fails, 0);
  (void)!system(("rm -rf '" + dir + "'").c_str());
}
