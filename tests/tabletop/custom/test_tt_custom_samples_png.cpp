// The sample pieces' pictures as files: every PNG the samples store (the card sheets of each grid,
// with the drawn back or a sheet of per-card backs, portrait and landscape; the token, standee and
// battlemap pictures) passes pngcheck (the pngcheck package) without a warning; the token, standee
// and battlemap pictures equal, within one code at every pixel, the numpy drawing of their recipes
// in samples_reference.py (read with python3-pil).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_sample_pieces.h"

TEST(TtCustomSamples, EveryPicturePassesPngcheck) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  EcsWorld* w = ecs_world_create();
  EcsRigidBodyWorldDesc d = erb_test::world_desc();
  ecs_rigidbody_init(w, &d);
  tt_table_singletons_init(w, nullptr, nullptr);
  TtMeshes meshes;
  memset(&meshes, 0, sizeof(meshes));
  tt_meshes_init(&meshes, w);
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  store->arena = arena_create(MB(128), KB(64));
  arena_allocator(&store->allocator, store->arena);
  tt_asset_store_attach(w, store);
  // Without a renderer nothing is built, but every picture is stored.
  TableHudState* hud = tt_table_hud(w);
  for (u32 grid = 0; grid < 4; ++grid)
    for (u32 per_card = 0; per_card < 2; ++per_card) {
      hud->sheet_grid = grid, hud->sheet_flag = per_card, hud->sheet_landscape = grid & 1;
      tt_builder_sample_deck(w, nullptr, &meshes, store);
    }
  tt_builder_token(w, nullptr, &meshes, store);
  tt_builder_standee(w, nullptr, &meshes, store);
  tt_builder_battlemap(w, nullptr, &meshes, store);
  char tmpl[] = "/tmp/qx_tt_samples_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::set<std::string> labels;
  for (u32 i = 0; i < store->count; ++i) {
    const TtAssetEntry& e = store->entries[i];
    labels.insert(e.label.value);
    const std::string path = dir + "/" + std::to_string(i) + ".png";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(e.data, 1, e.size, f);
    fclose(f);
    // pngcheck prints "OK: <file> ..." for a sound file and exits 0.
    const std::string cmd = "pngcheck '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[512] = {};
    const size_t n = fread(out, 1, sizeof(out) - 1, p);
    out[n] = 0;
    EXPECT_EQ(pclose(p), 0) << e.label.value << ": " << out;
    EXPECT_EQ(strncmp(out, "OK: ", 4), 0) << e.label.value << ": " << out;
    for (const char* drawn : {"token", "standee", "battlemap"}) {
      if (std::string(e.label.value).find(std::string("sample_") + drawn) == 0) {
        ASSERT_EQ(rename(path.c_str(), (dir + "/" + drawn + ".png").c_str()), 0);
      }
    }
  }
  const std::string reference = "/usr/bin/python3 '" + std::string(QX_SOURCE_DIR) +
                                "/tests/tabletop/custom/samples_reference.py' '" + dir + "' 2>&1";
  FILE* p = popen(reference.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char line[256];
  while (fgets(line, sizeof(line), p)) report += line;
  EXPECT_EQ(pclose(p), 0) << report;
  EXPECT_NE(report.find("battlemap: 1024x768"), std::string::npos) << report;
  for (const char* name : {"sample_card_sheet.png", "sample_card_back.png", "sample_backs_sheet.png", "sample_token.png",
                           "sample_standee.png", "sample_battlemap_board.png"})
    EXPECT_EQ(labels.count(name), 1u) << name;
  (void)!system(("rm -rf '" + dir + "'").c_str());
  ecs_rigidbody_destroy(w);
  ecs_world_destroy(w);
  arena_destroy(meshes.arena);
  arena_destroy(store->arena);
  free(store);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}
