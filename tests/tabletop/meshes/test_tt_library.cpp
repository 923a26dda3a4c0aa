// The piece library: shape slot bounds against the shape table, the pure lathes closed with the
// polygon-factor Pappus volume, the chess shading passes against numpy on every chess slot, the
// palette colours against python3's sRGB-to-linear formula on lavapipe, the start-up without a
// renderer (the "GameBoard" entity alone, with its static-shadow tag, and the board collider), the
// fog material from the build's cook, and custom deck cards drawn with their sheet cells.
#include "engine/assets/asset_ecs.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/procgen/procgen.h"
#include "engine/rendering/renderer_child.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/base/base_arena.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"
#include "tt_picture_scene.h"
#include "lib/image/image.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

struct Lane {
  ThreadContext ctx;
  LaneGroup group{};
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~Lane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct Shapes : ::testing::Test {
  Lane lane;
  Arena* arena = nullptr;
  MeshBuilder builder;
  void SetUp() override {
    arena = ARENA_CREATE(MB(64), KB(64));
    MeshBuilderDesc d = {};
    d.slot_count = TT_SHAPE_COUNT;
    mesh_builder_begin(&builder, arena, &d);
    tt_library_shapes_add(&builder, arena);
  }
  void TearDown() override { arena_destroy(arena); }
  PgMesh* slot(u32 i) { return mesh_builder_slot(&builder, i); }
};

// Welded closure (positions within 1e-7) and the divergence volume of a mesh.
void solid(const PgMesh* m, u32* open, f64* volume) {
  u32 n = m->positions.count;
  std::vector<u32> weld(n);
  for (u32 i = 0; i < n; ++i) {
    weld[i] = i;
    v3 p = m->positions.data[i];
    for (u32 j = 0; j < i; ++j) {
      v3 q = m->positions.data[j];
      if (fabsf(p.x - q.x) < 1e-7f && fabsf(p.y - q.y) < 1e-7f && fabsf(p.z - q.z) < 1e-7f) {
        weld[i] = weld[j];
        break;
      }
    }
  }
  std::vector<std::pair<u32, u32>> edges;
  *volume = 0;
  for (u32 t = 0; t + 2 < m->indices.count; t += 3) {
    u32 a = m->indices.data[t], b = m->indices.data[t + 1], c = m->indices.data[t + 2];
    v3 pa = m->positions.data[a], pb = m->positions.data[b], pc = m->positions.data[c];
    *volume += ((f64)pa.x * ((f64)pb.y * pc.z - (f64)pb.z * pc.y) - (f64)pa.y * ((f64)pb.x * pc.z - (f64)pb.z * pc.x) +
                (f64)pa.z * ((f64)pb.x * pc.y - (f64)pb.y * pc.x)) / 6.0;
    u32 w[3] = {weld[a], weld[b], weld[c]};
    if (w[0] == w[1] || w[1] == w[2] || w[0] == w[2]) continue;  // a pole's folded triangle
    for (u32 k = 0; k < 3; ++k) edges.push_back({w[k], w[(k + 1) % 3]});
  }
  std::sort(edges.begin(), edges.end());
  *open = 0;
  for (auto e : edges) {
    auto fwd = std::equal_range(edges.begin(), edges.end(), e);
    auto rev = std::equal_range(edges.begin(), edges.end(), std::make_pair(e.second, e.first));
    if (fwd.second - fwd.first != rev.second - rev.first) (*open)++;
  }
}

TEST_F(Shapes, SlotBoundsFollowTheShapeTable) {
  struct Want {
    u32 slot;
    v3 lo, hi;
  };
  const Want wants[] = {
      {0, {-0.936f, -0.085f, -0.636f}, {0.936f, -0.005f, 0.636f}},
      {1, {-0.873f, -0.008f, -0.576f}, {0.873f, 0.0f, 0.576f}},
      {2, {-0.6f, 0.0f, -0.42f}, {0.6f, 0.008f, 0.42f}},
      {3, {-0.945f, -0.0042f, -0.645f}, {0.945f, 0.0378f, 0.645f}},
      {4, {-0.024f, -0.039f, -0.024f}, {0.024f, 0.039f, 0.024f}},
      {10, {-0.024f, -0.004f, -0.024f}, {0.024f, 0.004f, 0.024f}},
      {11, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}},
      {13, {-0.009f, -0.009f, -0.009f}, {0.009f, 0.009f, 0.009f}},
      {15, {-0.014f, -0.0035f, -0.014f}, {0.014f, 0.0035f, 0.014f}},
      {16, {-0.014f, -0.022f, -0.014f}, {0.014f, 0.022f, 0.014f}},
      {17, {-0.016f, -0.026f, -0.016f}, {0.016f, 0.026f, 0.016f}},
  };
  for (const Want& w : wants) {
    aabb b = pg_mesh_bounds(slot(w.slot));
    const f32 lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
    const f32 wlo[3] = {w.lo.x, w.lo.y, w.lo.z}, whi[3] = {w.hi.x, w.hi.y, w.hi.z};
    for (u32 k = 0; k < 3; ++k) {
      EXPECT_NEAR(lo[k], wlo[k], 1e-6f) << "slot " << w.slot << " axis " << k;
      EXPECT_NEAR(hi[k], whi[k], 1e-6f) << "slot " << w.slot << " axis " << k;
    }
  }
  // The king's cross stands above its lathe: its upright box ends at 0.0365 + 0.007.
  EXPECT_NEAR(pg_mesh_bounds(slot(21)).max.y, 0.0435f, 1e-6f);
  EXPECT_NEAR(pg_mesh_bounds(slot(21)).min.y, -0.038f, 1e-6f);
  // Every used slot has geometry; the hand-built slots have none here.
  for (u32 i = 0; i < TT_SHAPE_COUNT; ++i) {
    bool used = !(i >= 6 && i <= 9) && i != 22;
    EXPECT_EQ(pg_mesh_vertex_count(slot(i)) > 0, used) << "slot " << i;
    EXPECT_LT(pg_mesh_vertex_count(slot(i)), 65536u) << "slot " << i;
  }
}

TEST_F(Shapes, PureLathesAreClosedWithThePappusVolume) {
  struct Lathe {
    u32 slot, segments;
    std::vector<f64> profile;  // (radius, height) pairs
  };
  const Lathe lathes[] = {
      {4, 24, {0, -0.039, 0.024, -0.039, 0.024, -0.031, 0.017, -0.026, 0.012, -0.009, 0.018, 0.005, 0.009, 0.013, 0.015, 0.025, 0.011, 0.035, 0, 0.039}},
      {10, 24, {0, -0.0028, 0.018, -0.0028, 0.0192, -0.004, 0.02256, -0.004, 0.024, -0.00272, 0.024, 0.00272, 0.02256, 0.004, 0.0192, 0.004, 0.018, 0.0028, 0, 0.0028}},
      {12, 20, {0, -0.04, 0.026, -0.038, 0.035, -0.018, 0.033, 0.006, 0.021, 0.024, 0.013, 0.029, 0.021, 0.036, 0.014, 0.04, 0, 0.04}},
      {16, 20, {0, -0.022, 0.014, -0.022, 0.014, -0.016, 0.008, -0.011, 0.006, 0.004, 0.010, 0.007, 0.006, 0.010, 0.0095, 0.016, 0, 0.022}},
  };
  for (const Lathe& l : lathes) {
    // Volume of the N-gon solid: N sin(2 pi / N) times the profile's first moment about the axis.
    f64 moment = 0;
    u32 n = (u32)l.profile.size() / 2;
    for (u32 i = 0; i < n; ++i) {
      f64 x0 = l.profile[2 * i], y0 = l.profile[2 * i + 1];
      f64 x1 = l.profile[2 * ((i + 1) % n)], y1 = l.profile[2 * ((i + 1) % n) + 1];
      moment += (x0 * y1 - x1 * y0) * (x0 + x1) / 6.0;
    }
    f64 want = fabs(moment) * l.segments * sin(2 * M_PI / l.segments);
    u32 open = 99;
    f64 volume = 0;
    solid(slot(l.slot), &open, &volume);
    EXPECT_EQ(open, 0u) << "slot " << l.slot;
    EXPECT_NEAR(fabs(volume), want, want * 1e-4) << "slot " << l.slot;
  }
}

TEST_F(Shapes, ChessShadingAgainstNumpy) {
  for (u32 k = 0; k < 6; ++k) {
    SCOPED_TRACE(testing::Message() << "chess slot " << 16 + k);
    PgMesh* m = slot(TT_CHESS_FIRST_SLOT + k);
    pg_mesh_enable_attributes(m, PG_MESH_COLORS);
    u32 n = pg_mesh_vertex_count(m);
    std::vector<u8> raw(4);
    memcpy(raw.data(), &n, 4);
    auto append = [&](const void* p, size_t bytes) { raw.insert(raw.end(), (const u8*)p, (const u8*)p + bytes); };
    append(m->positions.data, n * 12);
    append(m->normals.data, n * 12);
    append(m->colors.data, n * 16);
    tt_chess_shade_ivory(m);
    append(m->colors.data, n * 16);
    // The bishop's cut stays distinct in the ivory set only.
    u32 cut_before = 0;
    for (u32 i = 0; i < n; ++i) cut_before += ((const v4*)(raw.data() + 4 + n * 24))[i].x < 0.5f;
    EXPECT_EQ(cut_before > 0, k == 3);
    tt_chess_shade_black(m);
    append(m->colors.data, n * 16);
    std::string path = tt_temp_path("tt_chess");
    tt_write_file(path, raw.data(), raw.size());
    std::string out = tt_run_reference("chess", path);
    unlink(path.c_str());
    std::istringstream words(out);
    std::string word;
    f64 ivory = 1, black = 1, collar = 0;
    while (words >> word) {
      if (word == "ivory") words >> ivory;
      else if (word == "black") words >> black;
      else if (word == "collar") words >> collar;
    }
    EXPECT_LT(ivory, 1e-6);
    EXPECT_LT(black, 1e-6);
    // The collar: the brightest band term lies at 14.5 % of the height.
    EXPECT_NEAR(collar, 0.145, 0.06);
  }
}

// Without a renderer: no meshes or materials, the court portraits decoded into the library arena
// and exactly one "GameBoard" entity, tagged for the static shadow, without an instance.
TEST(TtLibrary, WithoutARendererTheBoardEntityAlone) {
  Lane lane;
  EcsWorld* w = ecs_world_create();
  EXPECT_EQ(ecs_renderer_init(w, nullptr), nullptr);
  TtMeshes library = {};
  tt_assets_init(&library, nullptr, w);
  ASSERT_TRUE(library.court_portraits);
  EXPECT_EQ(library.court_portraits[3], 0);  // transparent corner
  for (u32 i = 0; i < TT_SHAPE_COUNT; ++i) EXPECT_EQ(library.meshes[i], 0u);
  EXPECT_EQ(library.palette[2], 0u);
  EXPECT_EQ(library.piece_atlas, 0u);
  ASSERT_NE(library.game_board_entity, 0u);
  u64 name_id = ecs_component_register(w, sizeof(EntityName), alignof(EntityName), "EntityName");
  u64 shadow_id = ecs_component_register(w, sizeof(EcsStaticShadow), alignof(EcsStaticShadow), "EcsStaticShadow");
  const EntityName* name = (const EntityName*)ecs_get(w, library.game_board_entity, name_id);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name->name.value, "GameBoard");
  EXPECT_NE(ecs_get(w, library.game_board_entity, shadow_id), nullptr);
  // The board surface's collider from the builder's finish, also headless.
  const ColliderBody* board = (const ColliderBody*)ecs_get(
      w, library.board_collider, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
  ASSERT_TRUE(board);
  EXPECT_EQ(board->collider.type, ColliderType_Box);
  EXPECT_EQ(board->pos.y, 0.004f);
  EXPECT_EQ(board->collider.box.half_size.z, 0.42f);
  // The fog material waits for its asset: no asset system, no request, nothing made.
  EXPECT_EQ(library.fog_material_asset, 0u);
  tt_fog_material_update(&library, nullptr, nullptr);
  EXPECT_EQ(library.fog_material, 0u);
  ecs_world_destroy(w);
  arena_destroy(library.arena);
}

// On lavapipe, over the renderer's default material: the palette's sRGB colours as given and the
// linear words the shaders read against python3's sRGB-to-linear formula, smoothness and metallic;
// 10, 11 and 12 one handle with three atlas clones, each clone bound to the atlas; every used shape
// slot one submesh, meshes 6 and 7 the first card and deck; one "GameBoard" entity drawn with the
// Board colour into the static shadow; one board collider on which a dropped die comes to rest.
const MaterialProperty* property_of(RendererState* r, u64 material, const char* name) {
  RendererMaterial* m = renderer_material_data(r, material);
  if (!m) return nullptr;
  for (u32 i = 0; i < m->mat.property_count; ++i)
    if (m->mat.properties[i].name && strcmp(m->mat.properties[i].name, name) == 0) return &m->mat.properties[i];
  return nullptr;
}

// The words of a property as the material buffer holds them.
const f32* words_of(RendererState* r, u64 material, const MaterialProperty* p) {
  RendererMaterial* m = renderer_material_data(r, material);
  const u32* base = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer);
  return base ? (const f32*)(base + m->buffer_view.offset + p->offset) : nullptr;
}

template <typename T>
T* component(EcsWorld* w, u64 e, const char* name) {
  return (T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), name));
}

TEST(TtLibrary, WithARendererTheLibraryIsFilled) {
  std::string want = tt_run_reference("palette", "-");
  int fails = renderer_child([want] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    Lane lane;
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc pd = {};
    pd.physics.gravity = v3{0, -9.81f, 0};
    pd.linear_damping = 0.12f;
    pd.angular_damping = 0.35f;
    ecs_rigidbody_init(w, &pd);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    TtMeshes* L = (TtMeshes*)calloc(1, sizeof(TtMeshes));
    tt_meshes_init(L, w);
    tt_assets_init(L, r, w);
    tt_poly_atlas_build(L, r);
    tt_proc_textures_build(L, r);
    const u64 def = renderer_default_material(r);
    CK(def >> 32);
    // The palette: one handle for 10, 11 and 12, three distinct atlas clones, every clone bound.
    CK(L->palette[10] == L->palette[11] && L->palette[11] == L->palette[12]);
    CK(L->palette_atlas[10] != L->palette_atlas[11] && L->palette_atlas[11] != L->palette_atlas[12] &&
       L->palette_atlas[10] != L->palette_atlas[12]);
    for (u32 i = 0; i < 16; ++i) {
      CK((L->palette_atlas[i] >> 32) && L->palette_atlas[i] != L->palette[i] && L->palette_atlas[i] != def);
      const MaterialProperty* albedo = property_of(r, L->palette_atlas[i], "albedo");
      CK(albedo && albedo->value.tex.texture == L->piece_atlas);
    }
    CK(property_of(r, L->palette[10], "albedo")->value.tex.texture == L->piece_atlas);
    const f32 default_metallic = property_of(r, def, "metallic")->value.f;
    std::istringstream lines(want);
    for (u32 i = 0; i < 17; ++i) {
      f64 lin[3] = {};
      lines >> lin[0] >> lin[1] >> lin[2];
      const TtPaletteEntry& e = kTtPalette[i];
      const u64 m = L->palette[i];
      CK((m >> 32) && m != def);
      const MaterialProperty* color = property_of(r, m, "color");
      const MaterialProperty* smooth = property_of(r, m, "smoothness");
      const MaterialProperty* metal = property_of(r, m, "metallic");
      CK(color && smooth && metal);
      if (!color || !smooth || !metal) continue;
      for (u32 c = 0; c < 4; ++c) CK((&color->value.c4.r)[c] == e.color[c]);
      const f32* words = words_of(r, m, color);
      CK(words != nullptr);
      if (words) {
        for (u32 c = 0; c < 3; ++c) CK(fabs(words[c] - lin[c]) < 1e-6);
        CK(words[3] == 1.0f);
      }
      CK(smooth->value.f == e.smoothness);
      CK(metal->value.f == (i == 7 || i == 13 ? e.metallic : default_metallic));
    }
    CK(property_of(r, L->palette[7], "metallic")->value.f == 0.88f);
    CK(property_of(r, L->palette[13], "metallic")->value.f == 0.85f);
    // Meshes.
    CK(L->meshes[6] == L->card_meshes[0][0] && L->meshes[7] == L->deck_meshes[0]);
    for (u32 i = 0; i < TT_SHAPE_COUNT; ++i) CK(renderer_get_submesh(r, L->meshes[i]) != nullptr);
    for (u32 k = 0; k < 6; ++k)
      CK(renderer_get_submesh(r, L->chess_ivory[k]) && renderer_get_submesh(r, L->chess_black[k]));
    CK(L->piece_atlas >> 32 && L->fog_noise >> 32);
    CK(L->court_portraits != nullptr);
    // Exactly one "GameBoard": the board mesh in the Board colour, into the static shadow only.
    u32 boards = 0;
    u64 board = 0;
    {
      EcsQuery q;
      memset(&q, 0, sizeof(q));
      const EcsTerm terms[1] = {EcsIn(EntityName)};
      ecs_query_init(&q, w, terms, 1);
      EcsIter it;
      ecs_query_iter(&it, &q);
      while (ecs_iter_next(&it)) {
        const EntityName* names = (const EntityName*)ecs_iter_column(&it, 0);
        for (i32 k = 0; k < it.count; ++k)
          if (strcmp(names[k].name.value, "GameBoard") == 0) boards++, board = it.entities[k];
      }
    }
    CK(boards == 1 && board == L->game_board_entity);
    CK(component<EcsStaticShadow>(w, board, "EcsStaticShadow") != nullptr);
    const EcsSubMeshInstance* inst = component<EcsSubMeshInstance>(w, board, "EcsSubMeshInstance");
    CK(inst && renderer_submesh_instance_get_material(r, inst->instance) == L->palette[2]);
    CK(inst && renderer_instance_slot_info(r, (u32)inst->instance)->submesh == L->board_mesh);
    // Exactly one static box of the board's extents, its top at 0.008.
    u32 colliders = 0;
    u64 board_body = 0;
    {
      EcsQuery q;
      memset(&q, 0, sizeof(q));
      const EcsTerm terms[2] = {EcsIn(ColliderBody), EcsWith(StaticBody)};
      ecs_query_init(&q, w, terms, 2);
      EcsIter it;
      ecs_query_iter(&it, &q);
      while (ecs_iter_next(&it)) {
        const ColliderBody* c = (const ColliderBody*)ecs_iter_column(&it, 0);
        for (i32 k = 0; k < it.count; ++k) {
          if (c[k].collider.type != ColliderType_Box) continue;
          v3 h = c[k].collider.box.half_size;
          if (h.x == 0.6f && h.y == 0.004f && h.z == 0.42f && c[k].pos.y == 0.004f) colliders++, board_body = it.entities[k];
        }
      }
    }
    // The one the mesh builder's finish spawned and named.
    CK(colliders == 1 && board_body == L->board_collider);
    // A d6 dropped on the board comes to rest on its top.
    u64 die = tt_spawn_die(w, L, v3{0.1f, 0.06f, -0.05f}, 6, 4, "drop");
    const ColliderBody* dc = component<ColliderBody>(w, die, "ColliderBody");
    CK(dc && dc->collider.type == ColliderType_Box);
    for (u32 f = 0; f < 240; ++f) ecs_rigidbody_step(w, 1.0f / 60.0f);
    const WorldTransform* at = component<WorldTransform>(w, die, "WorldTransform");
    CK(at && dc);
    if (at && dc) CK(fabsf(at->position.y - (0.008f + dc->collider.box.half_size.y)) < 5e-4f);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    free(L);
  });
  EXPECT_EQ(fails, 0);
}

// The fog material through the real asset system: start-up asks for "tabletop/materials/
// tt_fog_mat.qxt" as a material blob (its cooked form); while the request is queued, and once it has failed (no
// such file here), the frame's step makes no material, and it asks nothing again.
TEST(TtLibrary, FogMaterialWaitsForItsAssetThroughTheAssetSystem) {
  int fails = renderer_child([] {
    char dir[] = "/tmp/tt_fog_XXXXXX";
    char old[4096];
    CK(mkdtemp(dir) && getcwd(old, sizeof old) && chdir(dir) == 0);
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    Lane lane;
    EcsWorld* w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* assets = asset_system_create(&ad);
    ecs_resource_set(w, ecs_resource_find(w, ASSET_RESOURCE_NAME), assets);
    TtMeshes* L = (TtMeshes*)calloc(1, sizeof(TtMeshes));
    tt_assets_init(L, r, w);
    const u64 request = L->fog_material_asset;
    CK(request != 0);
    const char* path = asset_get_path(assets, request);
    // The request stands under the cooked form of the source path.
    CK(path && strcmp(path, "cooked/tabletop/materials/tt_fog_mat.qxa") == 0);
    CK(asset_get_state(assets, request) == ASSET_QUEUED);
    tt_fog_material_update(L, r, assets);
    CK(L->fog_material == 0);
    for (u32 i = 0; i < 4000 && asset_loads_in_flight(assets); ++i) {
      asset_load_step(assets, 0);
      asset_commit(assets, 1);
      usleep(1000);
    }
    CK(asset_get_state(assets, request) == ASSET_FAILED);
    for (u32 f = 0; f < 3; ++f) tt_fog_material_update(L, r, assets);
    CK(L->fog_material == 0 && L->fog_material_asset == request);
    ecs_world_destroy(w);
    free(L);
    CK(chdir(old) == 0 && rmdir(dir) == 0);
  });
  EXPECT_EQ(fails, 0);
}

// The fog material ready: the build's cook beside the program (the description and its shader's
// forward, GBUFFER and TAAU variants with the "@material" layout) loads through the real asset
// system from a copy of that folder; the frame's step makes one transparent material with the
// description's colour and the fog noise as its albedo, never remade, and the fog boxes of a hidden
// zone take it and show to another seat. Validation stays silent.
TEST(TtLibrary, FogMaterialIsMadeOnceItsCookedAssetIsReady) {
  int fails = renderer_child([] {
    char dir[] = "/tmp/tt_fog_ready_XXXXXX";
    char old[4096];
    CK(mkdtemp(dir) && getcwd(old, sizeof old) && chdir(dir) == 0);
    std::string copy = std::string("cp -r ") + QX_TT_FOG_COOK_DIR + "/cooked .";
    CK(system(copy.c_str()) == 0);
    // The layouts the load validates the cooked blobs against.
    if (!type_table_find(reflect_typehash("MaterialBlobAsset"))) {
      type_table_reset();
      u32 n = 0;
      const TypeInfo* const* builtin = reflect_builtin_types(&n);
      type_table_register(builtin, n);
      asset_register_reflect_types();
      type_table_finalize();
    }
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    Lane lane;
    EcsWorld* w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* assets = asset_system_create(&ad);
    renderer_register_asset_unloaders(r, assets);
    ecs_resource_set(w, ecs_resource_find(w, ASSET_RESOURCE_NAME), assets);
    TtMeshes* L = (TtMeshes*)calloc(1, sizeof(TtMeshes));
    tt_meshes_init(L, w);
    tt_assets_init(L, r, w);
    tt_meshes_attach(w, L);
    const u64 request = L->fog_material_asset;
    CK(request != 0);
    for (u32 i = 0; i < 4000 && asset_loads_in_flight(assets); ++i) {
      asset_load_step(assets, 0);
      asset_commit(assets, 1);
      usleep(1000);
    }
    CK(asset_is_ready(assets, request));
    tt_fog_material_update(L, r, assets);
    const u64 fog = L->fog_material;
    CK(fog >> 32);
    if (fog >> 32) {
      const RendererMaterial* m = renderer_material_data(r, fog);
      CK(m && m->pipeline_index < r->pipeline_entry_count && r->pipeline_entries[m->pipeline_index].transparent);
      const MaterialProperty* color = property_of(r, fog, "color");
      const f32 want[4] = {0.82f, 0.85f, 0.92f, 0.8f};
      for (u32 c = 0; c < 4; ++c) CK(color && (&color->value.c4.r)[c] == want[c]);
      const MaterialProperty* albedo = property_of(r, fog, "albedo");
      CK(albedo && albedo->value.tex.texture == L->fog_noise);
    }
    for (u32 f = 0; f < 3; ++f) tt_fog_material_update(L, r, assets);
    CK(L->fog_material == fog);
    // A hidden zone of seat 2 seen from seat 0: its three fog boxes wear the fog material.
    tt_table_turns_find(w)->view_seat = 0;
    TableZone hidden = {TT_ZONE_HIDDEN, 2, {0.1f, 0.1f}, {0.2f, 0.15f}, 0, {}, 0};
    tt_zone_add(w, &hidden);
    tt_zones_update_visibility(w);
    const TableZone* z = &tt_table_zones_find(w)->zones[0];
    CK(z->fog_ready == 1);
    u64 instance_id = ecs_component_register(w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance");
    u64 visibility_id = ecs_component_register(w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
    for (u32 i = 0; i < 3; ++i) {
      const EcsSubMeshInstance* inst = (const EcsSubMeshInstance*)ecs_get(w, z->fog_entities[i], instance_id);
      const EcsVisibility* vis = (const EcsVisibility*)ecs_get(w, z->fog_entities[i], visibility_id);
      CK(inst && renderer_submesh_instance_get_material(r, inst->instance) == fog);
      CK(vis && vis->visible == 1);
    }
    for (u32 i = 0; i < 20000 && gpu_pipelines_pending(); i++) usleep(1000);
    ecs_world_destroy(w);
    free(L);
    CK(chdir(old) == 0);
    std::string rm = std::string("rm -rf ") + dir;
    CK(system(rm.c_str()) == 0);
  });
  EXPECT_EQ(fails, 0);
}

// A custom deck drawn on lavapipe through the real frame: a 5 x 2 card sheet of ten colours in the
// custom asset store; each card box seen from above shows its own cell's colour, from below the
// drawn default back, with the deck's material (white, the atlas as albedo, smoothness 0.34).
TEST(TtLibrary, CustomDeckCardsDrawTheirCells) {
  int fails = renderer_child(
      [] {
        TtPictureScene s(48, 48, "custom deck picture");
        RendererState* r = s.r;
        EcsWorld* w = ecs_world_create();
        ecs_renderer_register_resources(w, r, 0);
        TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
        store->arena = arena_create_loc(32ull << 20, 64 << 10, __FILE__, __LINE__);
        arena_allocator(&store->allocator, store->arena);
        tt_asset_store_attach(w, store);
        // Ten cells of 20 x 28 pixels, each its own hue.
        const u8 colours[10][3] = {{230, 30, 30},  {30, 230, 30}, {230, 230, 30}, {230, 30, 230}, {30, 230, 230},
                                   {240, 130, 20}, {130, 20, 240}, {140, 240, 20}, {240, 20, 130}, {20, 240, 130}};
        const u32 cw = 20, ch = 28, sw = 5 * cw, sh = 2 * ch;
        std::vector<u8> sheet((size_t)sw * sh * 4);
        for (u32 y = 0; y < sh; ++y)
          for (u32 x = 0; x < sw; ++x) {
            const u8* c = colours[(y / ch) * 5 + x / cw];
            u8* p = &sheet[((size_t)y * sw + x) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
          }
        std::vector<u8> png(image_png_encode_bound(sw, sh));
        Allocator al;
        arena_allocator(&al, store->arena);
        png.resize(image_png_encode(sheet.data(), sw, sh, sw * 4, 1, png.data(), png.size(), &al));
        i32 entry = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "sheet", nullptr, png.data(), (u32)png.size());
        CK(entry >= 0);
        if (entry < 0) return;
        TtCustomDeckDesc dd = {};
        dd.columns = 5, dd.rows = 2;
        dd.front_hash = store->entries[entry].key.value;
        const i32 deck = tt_custom_deck_build(w, store, &dd);
        CK(deck == 0);
        const TtCustomDeckLook* look = tt_custom_deck_look(w, 0);
        CK(look && (look->texture >> 32) && (look->material >> 32));
        if (!look || !(look->material >> 32)) return;
        CK(look->atlas_width == 2 * sw && look->atlas_height == sh);
        CK(property_of(r, look->material, "albedo")->value.tex.texture == look->texture);
        CK(property_of(r, look->material, "smoothness")->value.f == 0.34f);
        RendererDirectionalLight light = {};
        light.color = v3{1, 1, 1};
        light.intensity = 120000;
        // The colour (of the cells and the back) whose direction is nearest to the pixel's.
        const f32 back[3] = {0.11f * 255, 0.19f * 255, 0.36f * 255};
        auto nearest = [&](const u8* px) {
          f32 best = -2;
          i32 which = -1;
          for (i32 k = 0; k < 11; ++k) {
            f32 c[3];
            for (u32 i = 0; i < 3; ++i) c[i] = k < 10 ? (f32)colours[k][i] : back[i];
            f32 dot = 0, a = 0, b = 0;
            for (u32 i = 0; i < 3; ++i) dot += c[i] * px[i], a += c[i] * c[i], b += (f32)px[i] * px[i];
            f32 cosine = dot / sqrtf(a * b + 1e-12f);
            if (cosine > best) best = cosine, which = k;
          }
          return which;
        };
        for (u32 j = 0; j < 10; ++j) {
          for (u32 side = 0; side < 2; ++side) {
            const f32 y = side ? -1.6f : 1.6f;
            light.direction = v3{0, side ? 1.0f : -1.0f, 0};
            renderer_set_directional_lights(r, &light, 1);
            Camera cam = s.camera_at(v3{0, y, 0.002f}, 40.0f);
            std::vector<u8> img = s.draw(look->card_meshes[j], look->material, 10.0f, &cam);
            if (img.empty()) continue;
            // The middle 5 x 5 pixels: the card's middle.
            u32 right = 0;
            for (u32 py = 22; py < 27; ++py)
              for (u32 px = 22; px < 27; ++px) right += nearest(&img[((size_t)py * 48 + px) * 4]) == (side ? 10 : (i32)j);
            CK(right == 25);
            if (right != 25) {
              const u8* m = &img[((size_t)24 * 48 + 24) * 4];
              fprintf(stderr, "card %u side %u: %u of 25 pixels right (%u %u %u -> %d)\n", j, side, right, m[0], m[1], m[2], nearest(m));
            }
          }
        }
        ecs_world_destroy(w);
        arena_destroy(store->arena);
        free(store);
      },
      48, 48);
  EXPECT_EQ(fails, 0);
}

// The sixteen frame and surface finishes on clones of the default material: the preset table's
// colour, smoothness, metallic, occlusion and texture set; the emerald felt the baize photograph,
// repeating, without normal or ORM maps.
TEST(TtLibrary, FinishPresetsOnTheirMaterials) {
  int fails = renderer_child([] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    Lane lane;
    TtMeshes* L = (TtMeshes*)calloc(1, sizeof(TtMeshes));
    tt_proc_textures_build(L, r);
    CK(L->baize_texture >> 32);
    const u64 def = renderer_default_material(r);
    const GpuTexture def_normal = property_of(r, def, "normal_map")->value.tex.texture;
    const f32 def_occlusion = property_of(r, def, "occlusion_strength")->value.f;
    for (u32 row = 0; row < 16; ++row) {
      const TtFinishPreset& p = kTtFinishPresets[row];
      u64 m = renderer_clone_material(r, def);
      tt_finish_material_apply(r, L, row, m);
      const MaterialProperty* color = property_of(r, m, "color");
      for (u32 c = 0; c < 4; ++c) CK((&color->value.c4.r)[c] == p.color[c]);
      CK(property_of(r, m, "smoothness")->value.f == p.smoothness);
      CK(property_of(r, m, "metallic")->value.f == p.metallic);
      const GpuTexture albedo = property_of(r, m, "albedo")->value.tex.texture;
      const GpuTexture normal = property_of(r, m, "normal_map")->value.tex.texture;
      const GpuTexture orm = property_of(r, m, "orm_map")->value.tex.texture;
      const f32 occlusion = property_of(r, m, "occlusion_strength")->value.f;
      if (row == 8) {
        CK(albedo == L->baize_texture && normal == def_normal && occlusion == def_occlusion);
        CK(renderer_material_data(r, m)->mat.sampler == MATERIAL_SAMPLER_LINEAR_REPEAT);
      } else {
        CK(albedo == L->proc_albedo[p.kind] && normal == L->proc_normal[p.kind] && orm == L->proc_orm[p.kind]);
        CK(occlusion == p.occlusion_strength);
      }
    }
    free(L);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
