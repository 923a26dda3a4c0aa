// The piece library: shape slot bounds against the shape table, the pure lathes closed with the
// polygon-factor Pappus volume, the chess shading passes against numpy on every chess slot, the
// palette colours against python3's sRGB-to-linear formula on lavapipe, and the start-up without a
// renderer (the "GameBoard" entity alone, with its static-shadow tag).
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/procgen/procgen.h"
#include "engine/rendering/renderer_child.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/base/base_arena.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"

#include <math.h>
#include <string.h>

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
  // The fog material waits for its asset: no asset system, no request, nothing made.
  EXPECT_EQ(library.fog_material_asset, 0u);
  tt_fog_material_update(&library, nullptr, nullptr);
  EXPECT_EQ(library.fog_material, 0u);
  ecs_world_destroy(w);
  arena_destroy(library.arena);
}

// On lavapipe: the palette's colours as the setters store them (linear) against python3's
// sRGB-to-linear formula, 10, 11 and 12 one handle with three atlas clones, every used shape slot
// one submesh, meshes 6 and 7 the first card and deck.
TEST(TtLibrary, WithARendererTheLibraryIsFilled) {
  std::string want = tt_run_reference("palette", "-");
  int fails = renderer_child([want] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    Lane lane;
    EcsWorld* w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    TtMeshes library = {};
    tt_assets_init(&library, r, w);
    CK(library.palette[10] == library.palette[11] && library.palette[11] == library.palette[12]);
    // Materials are clones of the renderer's default material: none while it has none.
    if (renderer_default_material(r)) {
      CK(library.palette[10] != 0);
      CK(library.palette_atlas[10] != library.palette_atlas[11] && library.palette_atlas[11] != library.palette_atlas[12]);
    } else {
      for (u32 i = 0; i < 16; ++i) CK(library.palette[i] == 0 && library.palette_atlas[i] == 0);
    }
    CK(library.meshes[6] == library.card_meshes[0][0] && library.meshes[7] == library.deck_meshes[0]);
    for (u32 i = 0; i < TT_SHAPE_COUNT; ++i) CK(renderer_get_submesh(r, library.meshes[i]) != nullptr);
    for (u32 k = 0; k < 6; ++k)
      CK(renderer_get_submesh(r, library.chess_ivory[k]) && renderer_get_submesh(r, library.chess_black[k]));
    CK(library.piece_atlas >> 32 && library.fog_noise >> 32);
    CK(library.court_portraits != nullptr);
    // Colours: stored linear where the default material has a "color" property.
    std::istringstream lines(want);
    for (u32 i = 0; i < 17; ++i) {
      f64 lin[3] = {};
      lines >> lin[0] >> lin[1] >> lin[2];
      const RendererMaterial* data = nullptr;
      const MaterialProperty* prop = nullptr;
      if (!material_find_property(r, library.palette[i], "color", &data, &prop)) continue;
      for (u32 c = 0; c < 3; ++c) CK(fabs((&prop->value.c4.r)[c] - lin[c]) < 1e-5);
    }
    ecs_world_destroy(w);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
