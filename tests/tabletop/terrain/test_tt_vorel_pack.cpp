// The game's own VOREL Terrain pack as the build installs it beside the program: the catalogue read
// by the pack's reader agrees item by item with python's json reading of catalog.json (biomes,
// bases, shared mesh entries, footprint compounds), every cooked model loads with the base's
// dimensions, every texture decodes and every thumbnail loads as a texture asset, so do the board
// mats' pictures (seamless, read back with numpy), the UV template
// bake runs over each real tile base (read back by python3-pil and numpy), and the demo table
// spawns every piece, each tile on a cell of its own; a tile placed on the full map lands where the
// placement rule puts it and the demo's camera sees it.
#include "tabletop/tabletop.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/image/image.h"
#include "os/io/os_file_read.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace erb_test;

namespace {

std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize((size_t)ftell(f));
  fseek(f, 0, SEEK_SET);
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

bool settle(AssetSystem* assets, u64 h) {
  for (u32 i = 0; i < 60000 && !asset_is_ready(assets, h) && asset_get_state(assets, h) != ASSET_FAILED; ++i) {
    usleep(1000);
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
  }
  return asset_is_ready(assets, h);
}

}  // namespace

TEST(TtVorelPack, TheGamesPackLoadsWhole) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(128), KB(64));
  tctx_set_current(&ctx);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  const std::string program = QX_VOREL_PROGRAM_DIR;
  ASSERT_EQ(chdir(program.c_str()), 0);
  const std::string pack = program + "/assets/bundles/vorel_terrain";

  if (!type_table_find(reflect_typehash("ModelBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* types = reflect_builtin_types(&n);
    type_table_register(types, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* assets = asset_system_create(&ad);

  EcsWorld* w = ecs_world_create();
  EcsRigidBodyWorldDesc wd = world_desc();
  ecs_rigidbody_init(w, &wd);
  tt_table_singletons_init(w, nullptr, nullptr);
  ecs_resource_set(w, ecs_resource_declare(w, "AssetSystem"), assets);
  EcsQuery pieces;
  memset(&pieces, 0, sizeof(pieces));
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  ecs_query_init(&pieces, w, terms, 2);

  // The pack's own reads, polled until the catalogue is in.
  TtVorelBundle* b = (TtVorelBundle*)calloc(1, sizeof(TtVorelBundle));
  tt_vorel_bundle_open(b);
  for (u32 i = 0; i < 60000 && !b->ready && !b->failed; ++i) {
    usleep(1000);
    tt_vorel_bundle_poll(b, nullptr, nullptr, nullptr);
  }
  ASSERT_EQ(b->ready, 1u);
  ASSERT_EQ(b->failed, 0u);

  // python's reading of the same catalogue: one line per item, then one per footprint list.
  std::istringstream expected(run(
      "/usr/bin/python3 -c \"import json;c=json.load(open('" + pack + "/catalog.json'));"
      "[print(i['id'],i['biome'],i['baseMesh'],i['mesh'],i.get('footprintHexCount',1),i['texture'],i['thumbnail']) "
      "for i in c['items']];[print('fp',k,' '.join('%d,%d'%(q,r) for q,r in v)) for k,v in c['footprints'].items()]\""));
  const char* biomes[7] = {"Desert", "Highlands", "8-Bit", "Fantasy Forest", "Frozen Tundra", "Muddy Battlefield", "Common"};
  std::string line;
  u32 row = 0, lists = 0;
  std::set<u32> biomes_seen;
  std::set<std::string> bases_seen;
  while (std::getline(expected, line)) {
    std::istringstream in(line);
    std::string id;
    in >> id;
    if (id == "fp") {
      std::string mesh, pair;
      in >> mesh;
      std::vector<std::pair<int, int>> cells;
      while (in >> pair) cells.push_back({atoi(pair.c_str()), atoi(pair.c_str() + pair.find(',') + 1)});
      const TtVorelMesh* m = nullptr;
      for (u32 k = 0; k < b->mesh_count; ++k)
        if (std::string(b->meshes[k].path.value) == "bundles/vorel_terrain/" + mesh) m = &b->meshes[k];
      ASSERT_NE(m, nullptr) << mesh;
      ASSERT_NE(m->collider, nullptr) << mesh;
      ASSERT_EQ(m->collider->child_count, (u32)cells.size()) << mesh;
      for (u32 k = 0; k < cells.size(); ++k) {
        const f32 q = (f32)cells[k].first, r = (f32)cells[k].second;
        EXPECT_NEAR(m->collider->children[k].position.x, (q + r / 2) * 0.04388f * 0.8660254f, 1e-6f) << mesh << k;
        EXPECT_NEAR(m->collider->children[k].position.z, r * 0.04388f * 0.75f, 1e-6f) << mesh << k;
        EXPECT_EQ(m->collider->children[k].collider.hull.hull, b->hex_prism[0]) << mesh << k;
      }
      ++lists;
      continue;
    }
    // The biome may hold a space: the fields after it are read from the end.
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    ASSERT_GE(words.size(), 6u) << line;
    const std::string thumb = words.back(), texture = words[words.size() - 2];
    const u32 hexes = (u32)atoi(words[words.size() - 3].c_str());
    const std::string mesh = words[words.size() - 4], base = words[words.size() - 5];
    std::string biome;
    for (size_t k = 0; k + 5 < words.size(); ++k) biome += (k ? " " : "") + words[k];
    ASSERT_LT(row, b->item_count) << line;
    const TtVorelItem& it = b->items[row++];
    EXPECT_EQ(std::string(it.id.value), id);
    EXPECT_EQ(std::string(biomes[it.biome]), biome) << id;
    EXPECT_EQ(std::string(it.base_mesh.value), base) << id;
    EXPECT_EQ(std::string(b->meshes[it.mesh].path.value), "bundles/vorel_terrain/" + mesh) << id;
    EXPECT_EQ(it.footprint_hex_count, hexes) << id;
    EXPECT_EQ(std::string(it.texture.value), texture) << id;
    EXPECT_EQ(std::string(it.thumbnail_path.value), "bundles/vorel_terrain/" + thumb) << id;
    // Every model serves several biomes, so every item paints its own texture file.
    EXPECT_EQ(it.shares_mesh, 1u) << id;
    // Single and liquid tiles stand on the one-prism compound; trees on their box.
    if (it.prism_collider) {
      ASSERT_NE(b->meshes[it.mesh].collider, nullptr) << id;
      EXPECT_EQ(b->meshes[it.mesh].collider->child_count, 1u) << id;
    } else if (hexes < 2) {
      EXPECT_EQ(b->meshes[it.mesh].collider, nullptr) << id;
    }
    biomes_seen.insert(it.biome);
    bases_seen.insert(base);
  }
  EXPECT_EQ(row, b->item_count);
  EXPECT_EQ(lists, 2u);
  EXPECT_EQ(biomes_seen.size(), 7u);
  EXPECT_EQ(bases_seen, (std::set<std::string>{"Single-Hex", "Liquid-Tile", "15-Hex", "24-Hex", "Oak-Tree", "Pine-Tree"}));
  EXPECT_EQ(b->mesh_count, 6u);

  // Every cooked model loads, with the base's height and within its footprint radius; every
  // texture decodes; every thumbnail loads as a texture asset (the picture beside its record).
  for (u32 i = 0; i < b->item_count; ++i) {
    const TtVorelItem& it = b->items[i];
    tt_vorel_bundle_load_item(b, assets, i);
    const u64 model = b->meshes[it.mesh].asset;
    ASSERT_TRUE(settle(assets, model)) << it.id.value;
    const ModelBlobAsset* m = (const ModelBlobAsset*)asset_get_data(assets, model);
    ASSERT_NE(m, nullptr);
    u32 mesh_n = 0, sub_n = 0;
    const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_ptr_get(&m->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), &mesh_n);
    ASSERT_EQ(mesh_n, 1u) << it.id.value;
    const SubMeshBlobAsset* subs =
        (const SubMeshBlobAsset*)blob_ptr_get(&meshes[0].submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset), &sub_n);
    ASSERT_EQ(sub_n, 1u) << it.id.value;
    EXPECT_NEAR(subs[0].aabb_min[1], 0.0f, 1e-4f) << it.id.value;
    EXPECT_NEAR(subs[0].aabb_max[1], it.height, 1e-4f) << it.id.value;
    const f32 reach = fmaxf(fmaxf(fabsf(subs[0].aabb_min[0]), fabsf(subs[0].aabb_max[0])),
                            fmaxf(fabsf(subs[0].aabb_min[2]), fabsf(subs[0].aabb_max[2])));
    EXPECT_LE(reach, it.radius * 1.05f) << it.id.value;
    EXPECT_GE(reach, it.radius * 0.6f) << it.id.value;

    std::vector<u8> file = read_all(pack + "/" + it.texture.value);
    ImageInfo info = {};
    u8* pixels = image_decode(file.data(), file.size(), nullptr, &info);
    ASSERT_NE(pixels, nullptr) << it.texture.value;
    EXPECT_EQ(info.width, info.height) << it.texture.value;
    EXPECT_GE(info.width, 64u) << it.texture.value;
    image_free(pixels, &info);

    AssetLoadDesc d = {};
    d.path = it.thumbnail_path.value;
    d.type_name = "TextureBlobAsset";
    EXPECT_TRUE(settle(assets, asset_load(assets, &d))) << it.thumbnail_path.value;
  }

  // The board mats: each preset's picture and its small copy load as the texture assets the board
  // asks for ("mats/<key>.jpg", "mats/<key>-thumb.jpg"), and each picture repeats without a seam:
  // its last and first rows (and columns) differ no more than 1.5 times the 90th percentile of
  // neighbouring rows (columns) inside; the pack's tile textures fail this.
  std::string mat_files;
  for (u32 preset = 1; preset <= 11; ++preset) {
    const std::string key = tt_board_mat_info(preset).key;
    for (const char* suffix : {"", "-thumb"}) {
      const std::string path = "bundles/vorel_terrain/mats/" + key + suffix + ".jpg";
      AssetLoadDesc d = {};
      d.path = path.c_str();
      d.type_name = "TextureBlobAsset";
      EXPECT_TRUE(settle(assets, asset_load(assets, &d))) << path;
    }
    mat_files += (preset > 1 ? "," : "") + std::string("'") + pack + "/mats/" + key + ".png'";
  }
  const std::string seams = run(
      "/usr/bin/python3 -c \"from PIL import Image;import numpy as n\n"
      "for f in [" + mat_files + "]:\n"
      " a=n.asarray(Image.open(f).convert('RGB')).astype(float)\n"
      " ok=[abs(n.take(a,-1,k)-n.take(a,0,k)).mean()<=1.5*n.percentile(abs(n.diff(a,axis=k)).mean(axis=(1-k,2)),90)+0.5 for k in (0,1)]\n"
      " print(a.shape[0],a.shape[1],all(ok))\"");
  std::string seamless;
  for (u32 preset = 1; preset <= 11; ++preset) seamless += "128 128 True\n";
  EXPECT_EQ(seams, seamless);

  // The UV template over each real tile base: magenta edges drawn over the base's texture.
  char tmpl[] = "/tmp/qx_tt_vorel_pack_XXXXXX";
  const std::string out = mkdtemp(tmpl);
  ASSERT_EQ(chdir(out.c_str()), 0);
  TtTileBuilder tb = {};
  TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
  std::vector<std::vector<u8>> base_files(TT_TILE_BASES);
  Allocator a;
  arena_allocator(&a, tctx_scratch_arena(nullptr));
  for (u32 base = 0; base < TT_TILE_BASES; ++base) {
    const i32 item = tt_tile_base_item(b, base);
    ASSERT_GE(item, 0) << base;
    base_files[base] = read_all(pack + "/" + b->items[item].texture.value);
    b->base_textures[base] = ByteBuffer{};
    b->base_textures[base].data = base_files[base].data();
    b->base_textures[base].size = (u32)base_files[base].size();
    b->base_textures[base].ok = 1;
    tb.base = base;
    EXPECT_EQ(tt_tile_atlas_bake(b, &tb, store, assets, nullptr, (u32)item, 1, 0, &a), 0) << base;
    const std::string file = out + "/" + tt_tile_base_name(base) + " UV template.png";
    const u32 size = base < 2 ? 1024 : 2048;
    std::string check = run("/usr/bin/python3 -c \"from PIL import Image;import numpy as n;im=Image.open('" + file +
                            "').convert('RGBA');a=n.asarray(im);print(im.size[0],im.size[1],"
                            "int((a==(255,64,255,255)).all(-1).sum())>1000)\"");
    EXPECT_EQ(check, std::to_string(size) + " " + std::to_string(size) + " True\n") << file;
  }
  free(store);
  ASSERT_EQ(chdir(program.c_str()), 0);

  // The demo table: every piece names a catalogue item and spawns; the tiles take distinct cells.
  std::string count = run("/usr/bin/python3 -c \"import json;print(len(json.load(open('" + pack + "/table.json'))['pieces']))\"");
  std::vector<u8> demo = read_all(pack + "/table.json");
  demo.push_back(0);
  const i32 spawned = tt_vorel_demo_load(b, w, nullptr, nullptr, assets, &pieces, (const char*)demo.data());
  EXPECT_EQ(std::to_string(spawned) + "\n", count);
  EXPECT_GE(spawned, 60);
  const u64 piece_id = ecs_component_register(w, sizeof(TablePiece), alignof(TablePiece), "TablePiece");
  const u64 body_id = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  std::set<std::pair<i32, i32>> tiles;
  u32 trees = 0, tile_count = 0;
  EcsIter iter;
  ecs_query_iter(&iter, &pieces);
  while (ecs_iter_next(&iter)) {
    for (i32 k = 0; k < iter.count; ++k) {
      const u64 e = iter.entities[k];
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
      const ColliderBody* cb = (const ColliderBody*)ecs_get(w, e, body_id);
      ASSERT_TRUE(p && cb);
      i32 q = 0, r = 0;
      tt_hex_cell_at(cb->pos, 0.04388f, true, &q, &r);
      if (p->terrain_layer == 2) {
        ++trees;
        EXPECT_NEAR(cb->pos.y, 0.0126f + 0.008f, 1e-5f);
      } else {
        ++tile_count;
        EXPECT_TRUE(tiles.insert({q, r}).second) << q << "," << r;
      }
    }
  }
  EXPECT_EQ(trees + tile_count, (u32)spawned);
  EXPECT_GE(trees, 5u);
  EXPECT_STREQ(tt_table_hud(w)->toast.value, ("Loaded VOREL demo (" + std::to_string(spawned) + " tiles)").c_str());

  // A single-hex tile placed on the full demo map lands on the first free cell around the camera's
  // target in the search order (distance by distance; r, then q, from -k), inside the demo's view
  // and not hidden behind the map's trees.
  {
    const u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    ecs_query_iter(&iter, &pieces);
    while (ecs_iter_next(&iter))
      for (i32 k = 0; k < iter.count; ++k) {
        WorldTransform* t = (WorldTransform*)ecs_get(w, iter.entities[k], wt_id);
        const ColliderBody* cb = (const ColliderBody*)ecs_get(w, iter.entities[k], body_id);
        t->position = cb->pos, t->rotation = cb->rot;
      }
    i32 single = -1;
    for (u32 i = 0; i < b->item_count && single < 0; ++i)
      if (b->items[i].place_class == 0 && b->items[i].footprint_hex_count < 2) single = (i32)i;
    ASSERT_GE(single, 0);
    i32 want_q = 0, want_r = 0;
    bool found = false;
    for (i32 k = 1; k <= 6 && !found; ++k)
      for (i32 dr = -k; dr <= k && !found; ++dr)
        for (i32 dq = -k; dq <= k && !found; ++dq)
          if (abs(dq + dr) <= k && !tiles.count({dq, dr})) want_q = dq, want_r = dr, found = true;
    ASSERT_TRUE(found);
    const u64 e = tt_vorel_place_item(b, (u32)single, w, nullptr, assets, &pieces);
    ASSERT_NE(e, 0u);
    const ColliderBody* cb = (const ColliderBody*)ecs_get(w, e, body_id);
    const TablePiece* tp = (const TablePiece*)ecs_get(w, e, piece_id);
    i32 q = 0, r = 0;
    tt_hex_cell_at(cb->pos, 0.04388f, true, &q, &r);
    EXPECT_EQ(q, want_q);
    EXPECT_EQ(r, want_r);
    // The game's camera in the demo's pose, as the table camera places it, on an 800 x 450 frame.
    const TableCamera* tc = tt_table_camera(w);
    Camera cam;
    CameraDesc cd = {};
    cd.fov = 42.0f;
    camera_init(&cam, &cd);
    cam.near_plane = 0.05f;
    const f32 cp = cosf(tc->pitch);
    cam.pos = v3{tc->focus.x + tc->distance * sinf(tc->yaw) * cp, tc->focus.y + tc->distance * sinf(tc->pitch),
                 tc->focus.z + tc->distance * cosf(tc->yaw) * cp};
    camera_look_at(&cam, tc->focus);
    camera_update(&cam, 800, 450);
    const f32 top = (tp->origin_at_base ? cb->pos.y : cb->pos.y - tp->half_height) +
                    (tp->terrain_height > 0 ? tp->terrain_height : 2 * tp->half_height);
    f32 xy[2];
    camera_world_to_screen(&cam.view_proj, v3{cb->pos.x, top, cb->pos.z}, 800, 450, xy);
    EXPECT_TRUE(xy[0] > 0 && xy[0] < 800 && xy[1] > 60 && xy[1] < 450) << xy[0] << " " << xy[1] << ": under the toolbar or outside the frame";
    // Points of the tile's top seen past every tree (each tree a cylinder of its radius and height).
    u32 seen = 0, points = 0;
    for (i32 c = -1; c < 6; ++c) {
      const f32 a = (f32)c * 1.0471976f, rad = c < 0 ? 0 : 0.6f * tp->terrain_radius;
      const v3 target = {cb->pos.x + rad * cosf(a), top, cb->pos.z + rad * sinf(a)};
      bool blocked = false;
      ecs_query_iter(&iter, &pieces);
      while (ecs_iter_next(&iter))
        for (i32 k = 0; k < iter.count && !blocked; ++k) {
          const TablePiece* p = (const TablePiece*)ecs_get(w, iter.entities[k], piece_id);
          const ColliderBody* tb = (const ColliderBody*)ecs_get(w, iter.entities[k], body_id);
          if (p->terrain_layer != 2) continue;
          const f32 radius = p->terrain_radius > 0 ? p->terrain_radius : p->grab_radius;
          const f32 y0 = p->origin_at_base ? tb->pos.y : tb->pos.y - p->half_height;
          const f32 y1 = y0 + (p->terrain_height > 0 ? p->terrain_height : 2 * p->half_height);
          for (u32 j = 1; j < 400 && !blocked; ++j) {
            const f32 t = (f32)j / 400;
            const v3 s = v3_add(target, v3_scale(v3_sub(cam.pos, target), t));
            const f32 dx = s.x - tb->pos.x, dz = s.z - tb->pos.z;
            blocked = s.y >= y0 && s.y <= y1 && dx * dx + dz * dz <= radius * radius;
          }
        }
      EXPECT_TRUE(c >= 0 || !blocked) << "the tile's centre is hidden";
      ++points;
      seen += blocked ? 0 : 1;
    }
    EXPECT_GE(seen, 5u) << "of " << points << " points of the tile's top";
  }

  std::string rm = "rm -rf '" + out + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
  ASSERT_EQ(chdir(old), 0);
  ecs_rigidbody_destroy(w);
  ecs_world_destroy(w);
  arena_destroy(b->arena);
  free(b);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}
