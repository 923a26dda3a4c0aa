// Pieces from pictures on lavapipe (a child process per test, validation on): an image token is the
// store's disc (170 vertices, 336 indices) in its picture's material and shows the picture on its
// top and its bottom; a face-up custom deck's plate is its top card's box in the deck's material
// (or the card's own), follows the top card, and draws that card's cell of the sheet: the same
// pixels as the card lying face up, within a few codes, and not its neighbour's. A picture of a
// watched .ttmod folder rewritten on disk reloads on its standee, and a save, an export and the
// export's re-import all show the new picture. A stretched custom board mat that a table document
// names is drawn once its picture is in the store, once, without marking the table changed.
#include <math.h>
#include <unistd.h>
#include <utime.h>
#include <sys/stat.h>

#include <string>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/image/image.h"
#include "tabletop/meshes/tt_meshes.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_history.h"
#include "tabletop/tt_mod_watch.h"
#include "tabletop/tt_packages.h"

using namespace erb_test;

namespace {

constexpr u32 kSide = 96;

// A renderer drawing into its own small sRGB output (one sample, low quality: the fewest programs
// to compile) with a table world over it and a custom asset store attached.
struct CustomScene {
  ThreadContext ctx;
  LaneGroup group{};
  GpuRenderTarget output = 0;
  RendererState* r = nullptr;
  EcsWorld* w = nullptr;
  TtMeshes L;
  EcsQuery pieces;
  TtAssetStore* store = nullptr;
  Arena* scratch = nullptr;
  CustomScene() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "custom piece picture";
    od.width = kSide, od.height = kSide, od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc rd = {};
    rd.output_target = output;
    rd.output_width = kSide, rd.output_height = kSide;
    rd.dynamic_quality_off = 1;
    rd.quality_set = 1;
    rd.quality_level = RENDERER_QUALITY_LOW;
    rd.msaa_samples = 1;
    r = renderer_init(&rd);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    memset(&L, 0, sizeof(L));
    tt_meshes_init(&L, w);
    const EcsTerm terms[1] = {EcsIn(TablePiece)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 1);
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create(MB(16), KB(64));
    arena_allocator(&store->allocator, store->arena);
    store->renderer = r;
    store->token_mesh = tt_mesh_make_disc(r, 0.022f, 0.0022f);
    tt_asset_store_attach(w, store);
    scratch = arena_create(MB(16), KB(64));
  }
  ~CustomScene() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(store->arena);
    free(store);
    arena_destroy(scratch);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // A PNG of w x h pixels painted by f(x, y, rgba).
  template <typename F>
  std::vector<u8> png_of(u32 pw, u32 ph, F f) {
    std::vector<u8> px((size_t)pw * ph * 4);
    for (u32 y = 0; y < ph; ++y)
      for (u32 x = 0; x < pw; ++x) {
        u8* p = &px[((size_t)y * pw + x) * 4];
        f(x, y, p);
        p[3] = 255;
      }
    Allocator al;
    arena_allocator(&al, scratch);
    std::vector<u8> png(image_png_encode_bound(pw, ph));
    png.resize(image_png_encode(px.data(), pw, ph, pw * 4, 1, png.data(), png.size(), &al));
    return png;
  }
  // The same added to the store; its key.
  template <typename F>
  const char* add_picture(const char* name, u32 pw, u32 ph, F f) {
    std::vector<u8> png = png_of(pw, ph, f);
    i32 i = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, name, nullptr, png.data(), (u32)png.size());
    CK(i >= 0 && store->entries[i].has_texture);
    return i >= 0 ? store->entries[i].key.value : "";
  }
  u64 instance(u64 e) {
    const EcsSubMeshInstance* i = (const EcsSubMeshInstance*)ecs_get(
        w, e, ecs_component_register(w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance"));
    return i ? i->instance : 0;
  }
  u64 submesh_of(u64 e) {
    u64 h = instance(e);
    return renderer_get_submesh_instance(r, h) ? renderer_instance_slot_info(r, (u32)h)->submesh : 0;
  }
  u64 material_of(u64 e) { return renderer_submesh_instance_get_material(r, instance(e)); }
  WorldTransform* at(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), 4, "WorldTransform"));
  }
  // One sub-mesh at the origin turned by q, seen from `eye` with a light shining from the eye's side
  // (the world's own pieces stand outside the view or are hidden); the output's RGBA bytes.
  std::vector<u8> shot(u64 mesh, u64 material, quat q, v3 eye) {
    RendererDirectionalLight light = {};
    f32 n = sqrtf(eye.x * eye.x + eye.y * eye.y + eye.z * eye.z);
    light.direction = v3{-eye.x / n, -eye.y / n, -eye.z / n};
    light.color = v3{1, 1, 1};
    light.intensity = 60000;
    renderer_set_directional_lights(r, &light, 1);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = eye;
    cd.target = v3{0, 0, 0};
    cd.fov = 40.0f;
    camera_init(&cam, &cd);
    cam.near_plane = 0.02f;
    cam.far_plane = 5.0f;
    camera_update(&cam, kSide, kSide);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = mesh;
    id.material = material;
    id.transform = RendererTransform{{0, 0, 0}, {q.x, q.y, q.z, q.w}, {1, 1, 1}};
    u64 inst = renderer_instantiate_submesh(r, &id);
    CK(inst != 0);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = fr.views[1] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 f = 0; f < 2; ++f) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    renderer_destroy_submesh_instance(r, inst);
    CK(img.size() == (size_t)kSide * kSide * 4);
    if (img.size() != (size_t)kSide * kSide * 4) img.assign((size_t)kSide * kSide * 4, 0);
    return img;
  }
};

}  // namespace

namespace {

void image_token_lies_on_the_disc(CustomScene& t) {
  {
    RendererSubmesh* disc = renderer_get_submesh(t.r, t.store->token_mesh);
    CK(disc && disc->range.vertex_count == 170 && disc->range.index_count == 336);
    // Red on the left half, blue on the right.
    const char* key = t.add_picture("two halves", 32, 32, [](u32 x, u32, u8* p) {
      p[0] = x < 16 ? 230 : 30, p[1] = 30, p[2] = x < 16 ? 30 : 230;
    });
    const TtAssetEntry& e = t.store->entries[tt_asset_store_find(t.store, key)];
    u64 token = tt_spawn_custom_token(t.w, &t.L, t.store, v3{3, 0.016f, 0}, key, nullptr);
    CK(token && t.submesh_of(token) == t.store->token_mesh && t.material_of(token) == e.material);
    const TablePiece* p = (const TablePiece*)ecs_get(t.w, token, tt_table_piece_id(t.w));
    CK(p && p->custom_kind == 1 && fabsf(p->half_height - 0.0022f) < 1e-7f);
    // Seen from above and from below: a red half and a blue half of about equal area, apart.
    const v3 eyes[2] = {{0, 0.09f, 0.001f}, {0, -0.09f, 0.001f}};
    for (v3 eye : eyes) {
      std::vector<u8> img = t.shot(t.store->token_mesh, e.material, quat{0, 0, 0, 1}, eye);
      u32 red = 0, blue = 0;
      f64 rx = 0, bx = 0;
      for (u32 y = 0; y < kSide; ++y)
        for (u32 x = 0; x < kSide; ++x) {
          const u8* q = &img[((size_t)y * kSide + x) * 4];
          if (q[0] > q[2] + 60) red++, rx += x;
          if (q[2] > q[0] + 60) blue++, bx += x;
        }
      CK(red > 900 && blue > 900);
      CK(red * 10 < blue * 13 && blue * 10 < red * 13);
      if (red && blue) CK(fabs(rx / red - bx / blue) > 20);
    }
  }
}

void face_up_custom_deck_plate_shows_its_top_card(CustomScene& t) {
  {
    // A 5 x 2 sheet of 40 x 50 cells, each cell its own colour; a face of card 2's own, grey.
    static const u8 kCells[10][3] = {{220, 40, 40},  {40, 200, 60},  {40, 60, 220}, {220, 200, 40}, {200, 40, 200},
                                     {40, 200, 200}, {240, 130, 30}, {120, 40, 200}, {30, 30, 30},  {235, 235, 235}};
    const char* sheet = t.add_picture("sheet", 200, 100, [](u32 x, u32 y, u8* p) {
      const u8* c = kCells[(y / 50) * 5 + x / 40];
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    });
    const char* own = t.add_picture("own face", 20, 28, [](u32, u32, u8* p) { p[0] = p[1] = p[2] = 128; });
    TtCustomDeckDesc dd = {};
    dd.id = "colours";
    dd.columns = 5, dd.rows = 2;
    dd.front_hash = sheet;
    CK(tt_custom_deck_build(t.w, t.store, &dd) == 0);
    CK(tt_custom_card_set_faces(t.w, t.store, 0, 2, own, nullptr));
    const TtCustomDeckLook* look = tt_custom_deck_look(t.w, 0);
    CK(look != nullptr);
    if (!look) return;
    // Card 7 on top of card 2.
    const u8 ids[2] = {2, 7};
    u64 deck = tt_spawn_custom_deck(t.w, &t.L, v3{3, 0, 0}, 0, ids, 2);
    CK(deck != 0);
    tt_deck_plates_update(t.w, &t.pieces);
    TableDeckPlates* dp = tt_table_deck_plates(t.w);
    CK(dp->plate_count == 0);  // face down
    ((TablePiece*)ecs_get(t.w, deck, tt_table_piece_id(t.w)))->face_up = 1;
    t.at(deck)->rotation = quat{0, 0, 1, 0};
    tt_deck_plates_update(t.w, &t.pieces);
    CK(dp->plate_count == 1);
    if (dp->plate_count != 1) return;
    u64 plate = dp->plates[0];
    const TtPlateMesh* pm = (const TtPlateMesh*)ecs_get(t.w, plate, ecs_component_register(t.w, sizeof(TtPlateMesh), 4, "TtPlateMesh"));
    CK(dp->card_ids[0] == 7 && pm && pm->kind == 2 && pm->index == 7 && pm->back == 1);
    CK(t.submesh_of(plate) == look->card_meshes[7] && t.material_of(plate) == look->material);
    const WorldTransform* pt = t.at(plate);
    CK(fabsf(pt->position.y - (t.at(deck)->position.y + tt_deck_half_thickness(2) + 0.0015f)) < 1e-6f);
    // The plate seen from above against the face-up card 7 and card 6 at the same place.
    const v3 eye = {0, 0.16f, 0.001f};
    // The plate's own instance stays where it was spawned (no transform sync runs here): hidden.
    renderer_submesh_instance_set_visible(t.r, t.instance(plate), 0);
    std::vector<u8> shown = t.shot(t.submesh_of(plate), t.material_of(plate), pt->rotation, eye);
    std::vector<u8> card6 = t.shot(look->card_meshes[6], look->material, quat{0, 0, 0, 1}, eye);
    std::vector<u8> card7 = t.shot(look->card_meshes[7], look->material, quat{0, 0, 0, 1}, eye);
    // Over the middle of the card (its cell inset from the edges): within 3 codes of card 7, far from card 6.
    u32 worst7 = 0, near6 = 0, n = 0;
    for (u32 y = 30; y < 66; ++y)
      for (u32 x = 34; x < 62; ++x) {
        const size_t i = ((size_t)y * kSide + x) * 4;
        u32 d7 = 0, d6 = 0;
        for (u32 c = 0; c < 3; ++c) {
          u32 a = (u32)abs((int)shown[i + c] - (int)card7[i + c]), b = (u32)abs((int)shown[i + c] - (int)card6[i + c]);
          d7 = a > d7 ? a : d7, d6 = b > d6 ? b : d6;
        }
        worst7 = d7 > worst7 ? d7 : worst7;
        near6 += d6 < 30;
        n++;
      }
    CK(worst7 <= 3 && near6 == 0);
    // Card 7's cell is violet: the plate's middle has more blue than green, and more red than green.
    const u8* mid = &shown[((size_t)48 * kSide + 48) * 4];
    CK(mid[2] > mid[1] + 40 && mid[0] > mid[1] + 20);
    // Card 7 drawn: the plate shows card 2 with its own face's material.
    CK(tt_deck_draw_card(t.w, &t.L, deck, v3{3.2f, 0.01f, 0}, true) != 0);
    tt_deck_plates_update(t.w, &t.pieces);
    CK(dp->plate_count == 1 && dp->card_ids[0] == 2 && !ecs_is_alive(t.w, plate));
    CK((look->card_materials[2] >> 32) && t.material_of(dp->plates[0]) == look->card_materials[2]);
    CK(t.submesh_of(dp->plates[0]) == look->card_meshes[2]);
  }
}

void write_file(const std::string& path, const std::vector<u8>& bytes, long mtime) {
  FILE* f = fopen(path.c_str(), "wb");
  CK(f != nullptr);
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  struct utimbuf t = {1577836800 + mtime, 1577836800 + mtime};
  utime(path.c_str(), &t);
}

std::string read_text(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

// The watched folder's standee and the key it names: the standee of `key`, or 0.
u64 standee_of(CustomScene& t, const char* key) {
  u64 found = 0;
  EcsIter it;
  ecs_query_iter(&it, &t.pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(t.w, it.entities[i], tt_table_piece_id(t.w));
      if (p->custom_kind == 2 && !strcmp(p->asset_hash.value, key)) found = it.entities[i];
    }
  return found;
}

void watched_picture_reloads_and_survives_save_export_and_import(CustomScene& t) {
  char tmpl[] = "/tmp/qx_tt_mod_round_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string folder = dir + "/work.ttmod", saves = dir + "/saves";
  mkdir(folder.c_str(), 0755);
  auto red = [](u32, u32, u8* p) { p[0] = 220, p[1] = 30, p[2] = 30; };
  auto blue = [](u32, u32, u8* p) { p[0] = 30, p[1] = 40, p[2] = 210; };
  const std::vector<u8> red_png = t.png_of(8, 8, red), blue_png = t.png_of(8, 8, blue);
  write_file(folder + "/hero.png", red_png, 100);
  TtModWatch* watch = (TtModWatch*)calloc(1, sizeof(TtModWatch));
  const TtModWatchRun run = {t.w, t.r, &t.L, nullptr, t.store, &t.pieces, nullptr};
  CK(tt_mod_watch_open(watch, &run, folder.c_str()) == 1);
  CK(!strcmp(tt_table_hud(t.w)->toast.value, "Watching .ttmod (1 textures, 0 OBJs)"));
  const i32 asset = watch->files[0].assetIndex;
  CK(asset >= 0);
  if (asset < 0) return;
  const std::string old_key = t.store->entries[asset].key.value;
  CK(standee_of(t, old_key.c_str()) != 0);

  // The picture rewritten on disk: at the next poll the standee shows the new bytes under their key.
  write_file(folder + "/hero.png", blue_png, 200);
  tt_mod_watch_update(watch, &run, 0.31f);
  CK(!strcmp(tt_table_hud(t.w)->toast.value, "Hot-reloaded texture: hero.png"));
  const TtAssetEntry* e = &t.store->entries[asset];
  const std::string new_key = e->key.value, new_hash = e->hash.value;
  CK(new_key != old_key && e->size == blue_png.size() && !memcmp(e->data, blue_png.data(), blue_png.size()));
  u64 standee = standee_of(t, new_key.c_str());
  CK(standee != 0 && standee_of(t, old_key.c_str()) == 0);

  // The save names the new key; the export carries the new bytes under their hash.
  CK(tt_table_save(t.w, &t.pieces, saves.c_str()));
  const std::string doc = read_text(saves + "/table_v2.json");
  CK(doc.find(new_key) != std::string::npos && doc.find(old_key) == std::string::npos);
  const std::string path = saves + "/export.ttgame";
  CK(tt_package_write_export(t.w, &t.pieces, t.store, path.c_str(), "Watched", "Tester"));
  const std::string package = read_text(path);
  CK(package.find("assets/sha256/" + new_hash) != std::string::npos);
  CK(package.find(std::string((const char*)blue_png.data(), blue_png.size())) != std::string::npos);

  // The export re-imported: the table is replaced and its standee draws the new picture.
  CK(tt_package_import_export(t.w, &t.L, t.store, &t.pieces, path.c_str()));
  const u64 before = standee;
  standee = standee_of(t, new_key.c_str());
  CK(standee != 0 && standee != before && standee_of(t, old_key.c_str()) == 0);
  const i32 shown = tt_asset_store_find(t.store, new_key.c_str());
  CK(shown == asset);
  if (standee && shown >= 0) CK(t.material_of(standee) == t.store->entries[shown].material);
  free(watch);
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

void stretched_board_mat_is_drawn_once_its_picture_is_stored(CustomScene& t) {
  // The board's plain mesh, as the piece library makes it at start-up.
  if (!tt_handle_valid(t.L.board_mesh)) t.L.board_mesh = tt_mesh_make_board(t.r, 0);
  CK(tt_handle_valid(t.L.board_mesh));
  const std::vector<u8> png = t.png_of(16, 16, [](u32, u32, u8* p) { p[0] = 40, p[1] = 160, p[2] = 90; });
  const TtSha256Digest digest = tt_sha256(png.data(), (u32)png.size());
  const std::string key(digest.text, 60);
  // As a table document leaves it: the custom mat by key, stretched (tile size 0).
  TableHudState* hud = tt_table_hud(t.w);
  hud->mat_index = 12;
  hud->mat_tile = 0;
  string64_set(&hud->mat_custom_hash, key.c_str());
  tt_table_history(t.w)->dirty = 0;
  const u64 before = t.L.game_board_entity;
  tt_board_update(t.w, t.r, nullptr, &t.L, t.store);
  CK(t.L.game_board_entity == before);  // the picture is not there yet
  const i32 i = tt_asset_store_add(t.store, TT_ASSET_KIND_IMAGE, "mat", nullptr, png.data(), (u32)png.size());
  CK(i >= 0 && t.store->entries[i].has_texture);
  if (i < 0) return;
  tt_board_update(t.w, t.r, nullptr, &t.L, t.store);
  const u64 board = t.L.game_board_entity;
  CK(board != before && ecs_is_alive(t.w, board) && t.material_of(board) == t.store->entries[i].mat_material);
  CK(t.submesh_of(board) == t.L.board_mesh);
  tt_board_update(t.w, t.r, nullptr, &t.L, t.store);
  CK(t.L.game_board_entity == board);
  CK(tt_table_history(t.w)->dirty == 0);
}

}  // namespace

// All in one child process: the renderer's programs are compiled once.
TEST(TtCustomContentGpu, ImageTokenDiscAndCustomDeckPlate) {
  int fails = renderer_child([] {
    CustomScene t;
    image_token_lies_on_the_disc(t);
    face_up_custom_deck_plate_shows_its_top_card(t);
    watched_picture_reloads_and_survives_save_export_and_import(t);
    stretched_board_mat_is_drawn_once_its_picture_is_stored(t);
  });
  EXPECT_EQ(fails, 0);
}
