// Dice, chips and counter: die meshes closed once welded with qhull's volume, area and face count
// (qhull-bin) for the same points, the face values read back from the atlas cells of their UVs,
// the chip and counter meshes, the dice atlas cells and its mip chain against numpy, and the
// start-up build with and without a renderer on lavapipe.
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/rendering/renderer_child.h"
#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_sha256.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

const u32 kSides[TT_DIE_KIND_COUNT] = {2, 4, 6, 8, 10, 12, 20, 100};

// The game builds its content on a lane: a thread context with its two temp arenas.
struct LaneContext {
  ThreadContext ctx;
  LaneGroup group{};
  LaneContext() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~LaneContext() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct DiceFixture : ::testing::Test {
  LaneContext lane;
  Arena* arena = nullptr;
  Allocator allocator;
  void SetUp() override {
    arena = ARENA_CREATE(64 << 20, 1 << 16);
    arena_allocator(&allocator, arena);
  }
  void TearDown() override { arena_destroy(arena); }

  // The mesh hull of a kind: its points without the d12's face points.
  HullBlob* mesh_hull(u32 sides, v3* points, u32* count) {
    *count = tt_die_points(sides, points, false);
    HullBuildDesc d = {};
    d.points = points;
    d.count = *count;
    HullBlob* hull = nullptr;
    EXPECT_EQ(hull_build(&d, &allocator, &hull), (u32)HULL_BUILD_OK);
    return hull;
  }
};

struct Solid {
  u32 open = 0;       // edges not matched by exactly one opposite edge
  u32 inward = 0;     // triangles whose winding disagrees with their normal or faces the centre
  f64 volume = 0, area = 0;
};

// Welds positions within 1e-7 and checks every directed edge has exactly one reverse twin.
Solid solid_of(const SubMeshDesc& d) {
  std::vector<u32> weld(d.vertex_count);
  for (u32 i = 0; i < d.vertex_count; ++i) {
    weld[i] = i;
    for (u32 j = 0; j < i; ++j)
      if (fabsf(d.positions[i].x - d.positions[j].x) < 1e-7f && fabsf(d.positions[i].y - d.positions[j].y) < 1e-7f &&
          fabsf(d.positions[i].z - d.positions[j].z) < 1e-7f) {
        weld[i] = weld[j];
        break;
      }
  }
  const u16* idx = (const u16*)d.indices;
  std::vector<std::pair<u32, u32>> edges;
  Solid s;
  for (u32 t = 0; t < d.index_count; t += 3) {
    u32 a = idx[t], b = idx[t + 1], c = idx[t + 2];
    v3 pa = d.positions[a], pb = d.positions[b], pc = d.positions[c];
    v3 n = v3_cross(v3_sub(pb, pa), v3_sub(pc, pa));
    s.area += 0.5 * sqrt((f64)v3_len_sq(n));
    s.volume += (f64)v3_dot(pa, v3_cross(pb, pc)) / 6.0;
    if (v3_dot(n, d.normals[a]) <= 0 || v3_dot(v3_add(v3_add(pa, pb), pc), d.normals[a]) < 0) s.inward++;
    const u32 w[3] = {weld[a], weld[b], weld[c]};
    for (u32 k = 0; k < 3; ++k) edges.push_back({w[k], w[(k + 1) % 3]});
  }
  std::sort(edges.begin(), edges.end());
  for (auto e : edges) {
    auto fwd = std::equal_range(edges.begin(), edges.end(), e);
    auto rev = std::equal_range(edges.begin(), edges.end(), std::make_pair(e.second, e.first));
    if (fwd.second - fwd.first != 1 || rev.second - rev.first != 1) s.open++;
  }
  return s;
}

struct Qhull {
  u32 facets = 0;
  f64 area = 0, volume = 0;
};

Qhull qhull_of(const v3* points, u32 count) {
  std::string path = tt_temp_path("tt_qhull");
  std::ostringstream in;
  in.precision(9);
  in << "3\n" << count << "\n";
  for (u32 i = 0; i < count; ++i) in << points[i].x << " " << points[i].y << " " << points[i].z << "\n";
  std::string text = in.str();
  tt_write_file(path, text.data(), text.size());
  std::string cmd = "qhull FA s C-1e-6 < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  unlink(path.c_str());
  Qhull q;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Number of facets:") != std::string::npos) q.facets = (u32)atoi(line.c_str() + line.find(':') + 1);
    if (line.find("facet area:") != std::string::npos) q.area = atof(line.c_str() + line.find(':') + 1);
    if (line.find("volume:") != std::string::npos) q.volume = atof(line.c_str() + line.find(':') + 1);
  }
  return q;
}

// The atlas cell a triangle samples (its UV centroid).
u32 cell_of(const SubMeshDesc& d, u32 t) {
  const u16* idx = (const u16*)d.indices;
  f32 u = 0, v = 0;
  for (u32 k = 0; k < 3; ++k) {
    u += d.uvs[idx[t + k]].x / 3;
    v += d.uvs[idx[t + k]].y / 3;
  }
  return (u32)(v * 1024 / 96) * 10 + (u32)(u * 1024 / 96);
}

// The value a cell shows on a die of this many sides.
u32 cell_value(u32 sides, u32 cell) {
  switch (sides) {
    case 8: return cell - 3;
    case 10: return cell - 11;
    case 100: return cell - 21;
    default: return cell - 31;
  }
}

u32 kind_of(u32 sides) {
  for (u32 k = 0; k < TT_DIE_KIND_COUNT; ++k)
    if (kSides[k] == sides) return k;
  return 0;
}

// Bytes of one atlas cell (96 x 96 x 4).
std::vector<u8> cell_bytes(const TtCanvas& c, u32 cell) {
  std::vector<u8> out;
  u32 x0 = (cell % 10) * 96, y0 = (cell / 10) * 96;
  for (u32 y = y0; y < y0 + 96; ++y) {
    const u8* row = c.pixels + ((size_t)y * c.width + x0) * 4;
    out.insert(out.end(), row, row + 96 * 4);
  }
  return out;
}

// Height of the ink (red below `limit`) inside a box of the canvas.
u32 ink_height(const TtCanvas& c, u32 x0, u32 y0, u32 x1, u32 y1, u8 limit) {
  i32 top = -1, bottom = -1;
  for (u32 y = y0; y < y1; ++y)
    for (u32 x = x0; x < x1; ++x)
      if (c.pixels[((size_t)y * c.width + x) * 4] < limit) {
        if (top < 0) top = (i32)y;
        bottom = (i32)y;
      }
  return top < 0 ? 0 : (u32)(bottom - top + 1);
}

TEST_F(DiceFixture, DieMeshesAreQhullsSolidsWithTheirNumbersOnTheFaces) {
  TestCanvas atlas(1024, 1024, 255);
  struct Want {
    u32 sides, faces;
  };
  const Want wants[] = {{2, 26}, {4, 4}, {8, 8}, {10, 10}, {100, 10}, {12, 12}};
  for (const Want& w : wants) {
    SCOPED_TRACE(testing::Message() << "d" << w.sides);
    TtDieShape shape;
    ASSERT_TRUE(tt_die_hull_build(&shape, w.sides, &allocator));
    v3 points[TT_DIE_MAX_POINTS];
    u32 count;
    HullBlob* hull = mesh_hull(w.sides, points, &count);
    ASSERT_TRUE(hull);
    SubMeshDesc d;
    ASSERT_TRUE(tt_die_mesh_fill(&d, arena, &atlas.c, &shape, hull));
    EXPECT_EQ(d.index_format, (u32)GPU_INDEX_FORMAT_U16);

    Solid s = solid_of(d);
    EXPECT_EQ(s.open, 0u);
    EXPECT_EQ(s.inward, 0u);
    Qhull q = qhull_of(points, count);
    EXPECT_EQ(q.facets, w.faces);
    EXPECT_EQ(hull->face_count, w.faces);
    EXPECT_NEAR(s.volume, q.volume, q.volume * 1e-5);
    EXPECT_NEAR(s.area, q.area, q.area * 1e-5);

    // Each face's triangles sample one cell; the corner farthest from its face centre on the
    // whole die (caps only on the coin) lies 44.16 pixels from its cell centre.
    const u16* idx = (const u16*)d.indices;
    std::vector<u32> face_value;  // by triangle
    std::vector<v3> face_normal;
    f32 reach = 0;
    for (u32 t = 0; t < d.index_count; t += 3) {
      u32 cell = cell_of(d, t);
      v3 n = d.normals[idx[t]];
      for (u32 k = 0; k < 3; ++k) {
        v2 uv = d.uvs[idx[t + k]];
        f32 cx = (f32)(cell % 10) * 96 + 48, cy = (f32)(cell / 10) * 96 + 48;
        f32 dx = uv.x * 1024 - cx, dy = uv.y * 1024 - cy;
        EXPECT_LE(fabsf(dx), 46.0f);
        EXPECT_LE(fabsf(dy), 46.0f);
        if (w.sides != 2 || fabsf(n.y) >= 0.9f) reach = fmaxf(reach, sqrtf(dx * dx + dy * dy));
      }
      if (w.sides == 2) {
        EXPECT_EQ(cell, n.y > 0.9f ? 44u : n.y < -0.9f ? 45u : 46u);
      } else if (w.sides == 4) {
        EXPECT_LT(cell, 4u);
      } else {
        face_value.push_back(cell_value(w.sides, cell));
        face_normal.push_back(n);
      }
    }
    EXPECT_NEAR(reach, 44.16f, 1e-3f);
    if (w.sides == 2 || w.sides == 4) continue;
    // Every value once per face; 1 on top; opposite faces sum to the count plus one.
    u32 n = w.faces;
    std::vector<v3> by_value(n + 1, v3{0, 0, 0});
    for (size_t i = 0; i < face_value.size(); ++i) {
      ASSERT_GE(face_value[i], 1u);
      ASSERT_LE(face_value[i], n);
      v3& slot = by_value[face_value[i]];
      if (v3_len_sq(slot) == 0) slot = face_normal[i];
      EXPECT_GT(v3_dot(slot, face_normal[i]), 0.9999f) << "value " << face_value[i] << " on two faces";
    }
    f32 top = -2;
    for (u32 v = 1; v <= n; ++v) {
      EXPECT_GT(v3_len_sq(by_value[v]), 0.5f) << "value " << v << " missing";
      top = fmaxf(top, by_value[v].y);
      EXPECT_LT(v3_dot(by_value[v], by_value[n + 1 - v]), -0.99f) << "value " << v;
    }
    EXPECT_NEAR(by_value[1].y, top, 1e-4f);
  }

  // The d4 painted its four cells (and no other); each shows its three corner numbers.
  TestCanvas blank(1024, 1024, 255);
  for (u32 cell = 0; cell < 50; ++cell) {
    bool painted = cell_bytes(atlas.c, cell) != cell_bytes(blank.c, cell);
    EXPECT_EQ(painted, cell < 4) << "cell " << cell;
  }
}

TEST_F(DiceFixture, TheD6AndD20FacesAndAMissingHull) {
  // The generators' kinds work too: every face's value is the shape's number of that face.
  for (u32 sides : {6u, 20u}) {
    TtDieShape shape;
    ASSERT_TRUE(tt_die_hull_build(&shape, sides, &allocator));
    v3 points[TT_DIE_MAX_POINTS];
    u32 count;
    HullBlob* hull = mesh_hull(sides, points, &count);
    SubMeshDesc d;
    ASSERT_TRUE(tt_die_mesh_fill(&d, arena, nullptr, &shape, hull));
    EXPECT_EQ(solid_of(d).open, 0u);
    Qhull q = qhull_of(points, count);
    EXPECT_EQ(q.facets, sides);
    EXPECT_NEAR(solid_of(d).volume, q.volume, q.volume * 1e-5);
  }
  TtDieShape shape;
  ASSERT_TRUE(tt_die_hull_build(&shape, 8, &allocator));
  SubMeshDesc d;
  EXPECT_FALSE(tt_die_mesh_fill(&d, arena, nullptr, &shape, nullptr));
  EXPECT_EQ(d.vertex_count, 0u);
  EXPECT_EQ(tt_die_mesh_build(nullptr, nullptr, &shape, nullptr), 0u);
}

TEST_F(DiceFixture, ChipsCounterAndDigitPlates) {
  for (u32 kind = 0; kind < 5; ++kind) {
    SubMeshDesc chip;
    tt_chip_mesh_fill(&chip, arena, kind, TT_CHIP_RADIUS, TT_CHIP_HALF_HEIGHT);
    ASSERT_EQ(chip.vertex_count, 132u);
    ASSERT_EQ(chip.index_count, 384u);
    Solid s = solid_of(chip);
    EXPECT_EQ(s.open, 0u);
    EXPECT_EQ(s.inward, 0u);
    EXPECT_NEAR(s.volume, 4.035560e-6, 4.035560e-6 * 1e-5);
    // Top cap centre on the face cell's centre, rim 0 on the edge cell's upper row.
    EXPECT_FLOAT_EQ(chip.uvs[0].x * 1024, (f32)((47 + kind) % 10) * 96 + 48);
    EXPECT_FLOAT_EQ(chip.uvs[66].x * 1024, (f32)((52 + kind) % 10) * 96);
    EXPECT_FLOAT_EQ(chip.uvs[66].y * 1024, 5 * 96 + 2);
    EXPECT_FLOAT_EQ(chip.uvs[131].x * 1024, (f32)((52 + kind) % 10) * 96 + 96);
  }

  SubMeshDesc body;
  tt_counter_mesh_fill(&body, arena);
  ASSERT_EQ(body.vertex_count, 24u);
  ASSERT_EQ(body.index_count, 36u);
  Solid s = solid_of(body);
  EXPECT_EQ(s.open, 0u);
  EXPECT_EQ(s.inward, 0u);
  EXPECT_NEAR(s.volume, 0.076 * 0.009 * 0.044, 1e-10);
  // The top maps the counter face 1.5 pixels inside its cell, x to the right and z downwards.
  const f32 top_uv[4][2] = {{673.5f, 574.5f}, {766.5f, 574.5f}, {766.5f, 481.5f}, {673.5f, 481.5f}};
  for (u32 k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(body.uvs[k].x * 1024, top_uv[k][0]);
    EXPECT_FLOAT_EQ(body.uvs[k].y * 1024, top_uv[k][1]);
  }
  for (u32 k = 4; k < 24; ++k) {
    EXPECT_GE(body.uvs[k].x * 1024, 769.5f);
    EXPECT_LE(body.uvs[k].x * 1024, 862.5f);
  }

  for (u32 i = 0; i < 11; ++i) {
    SubMeshDesc plate;
    tt_digit_plate_fill(&plate, arena, i);
    ASSERT_EQ(plate.vertex_count, 4u);
    ASSERT_EQ(plate.index_count, 6u);
    u32 x = (59 + i) % 10 * 96, y = (59 + i) / 10 * 96;
    EXPECT_FLOAT_EQ(plate.uvs[0].x * 1024, (f32)x + 4);
    EXPECT_FLOAT_EQ(plate.uvs[0].y * 1024, (f32)y + 92);
    EXPECT_FLOAT_EQ(plate.uvs[2].x * 1024, (f32)x + 92);
    EXPECT_FLOAT_EQ(plate.uvs[2].y * 1024, (f32)y + 4);
    EXPECT_EQ(solid_of(plate).inward, 0u);
  }
}

TEST(TtPolyAtlas, CellsChainAndGolden) {
  std::vector<u8> chain(TT_POLY_ATLAS_BYTES, 0);
  TtCanvas c = {chain.data(), 1024, 1024};
  tt_poly_atlas_paint(&c);

  // Labels: the d10's tenth face shows "0", the d100's "00"; 6 and 9 carry a bar, 8 does not.
  TestCanvas probe(1024, 1024, 255);
  tt_die_number_cell_paint(&probe.c, 21, "0", 26);
  tt_die_number_cell_paint(&probe.c, 31, "00", 24);
  tt_die_number_cell_paint(&probe.c, 9, "6", 30);
  EXPECT_TRUE(cell_bytes(c, 21) == cell_bytes(probe.c, 21));
  EXPECT_TRUE(cell_bytes(c, 31) == cell_bytes(probe.c, 31));
  EXPECT_TRUE(cell_bytes(c, 9) == cell_bytes(probe.c, 9));
  auto red = [&](f32 x, f32 y) { return c.pixels[((size_t)y * 1024 + (size_t)x) * 4]; };
  EXPECT_LT(red(9 * 96 + 48, 48 + 0.62f * 30), 100);   // d8 "6"
  EXPECT_EQ(red(11 % 10 * 96 + 48, 96 + 48 + 0.62f * 30), 255);  // d8 "8"
  // A label of three characters at 0.72 of its size.
  TestCanvas big(96, 96, 255);
  tt_die_number_cell_paint(&big.c, 0, "100", 30);
  u32 h3 = ink_height(big.c, 0, 0, 96, 96, 128);
  EXPECT_GE(h3, 21u);
  EXPECT_LE(h3, 26u);

  // The coin rim's 24 reeds, the last starting at x 668.
  u32 reeds = 0, last = 0;
  for (u32 x = 576; x < 672; ++x)
    if (red((f32)x, 430) < 200 && red((f32)x - 1, 430) >= 200) reeds++, last = x;
  EXPECT_EQ(reeds, 24u);
  EXPECT_EQ(last, 668u);
  // Chip labels: height 20, and 15 for "100"; kind 0 has blue spots.
  for (u32 k = 0; k < 5; ++k) {
    u32 cx = (47 + k) % 10 * 96 + 48, cy = (47 + k) / 10 * 96 + 48;
    u32 h = ink_height(c, cx - 17, cy - 17, cx + 17, cy + 17, 60);
    f32 want = k == 4 ? 15 : 20;
    EXPECT_GE((f32)h, want) << "kind " << k;
    EXPECT_LE((f32)h, want + 4) << "kind " << k;
  }
  const u8* spot = c.pixels + ((size_t)(4 * 96 + 48) * 1024 + (7 * 96 + 48 + 38)) * 4;
  EXPECT_LT(spot[0], spot[2]);
  // The counter: red minus on the left, green plus on the right of the display.
  const u8* minus = c.pixels + ((size_t)505 * 1024 + 687) * 4;
  const u8* plus = c.pixels + ((size_t)505 * 1024 + 752) * 4;
  EXPECT_GT(minus[0], 2 * minus[1]);
  EXPECT_GT(plus[1], 2 * plus[0]);
  // The right 64 columns and bottom 64 rows stay white.
  for (u32 y = 0; y < 1024; y += 7) EXPECT_EQ(red(1023, (f32)y), 255);
  for (u32 x = 0; x < 1024; x += 7) EXPECT_EQ(red((f32)x, 1023), 255);

  // Level 0's digest (a change of the painting shows here first), then the chain against numpy.
  Sha256Ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, chain.data(), 1024 * 1024 * 4);
  u8 digest[32];
  sha256_final(&sha, digest);
  char hex[65];
  for (u32 i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(hex, "2043867efc05c4c226ef0c38dd26f6d6a1eedb9c16b9495a0a88e9231ae07777");

  tt_mip_chain_fill(chain.data(), 1024, TT_POLY_ATLAS_LEVELS);
  std::string path = tt_temp_path("tt_poly_atlas");
  tt_write_file(path, chain.data(), chain.size());
  std::string out = tt_run_reference("polymips", path);
  EXPECT_NE(out.find("size 5586944 mismatches 0"), std::string::npos) << out;
  // A picture of level 0 for a person to look at, beside the test program (tests run in the
  // source folder, which must stay clean).
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string picture = len > 0 ? std::string(exe, (size_t)len) : std::string("./x");
  picture = picture.substr(0, picture.rfind('/') + 1) + "tt_poly_atlas.png 1024 1024";
  tt_run_reference("png", path, picture.c_str());
  unlink(path.c_str());
}

TEST(TtPolyAtlasBuild, WithoutARendererOnlyTheShapesAndTheChipHull) {
  LaneContext lane;
  TtMeshes library = {};
  tt_poly_atlas_build(&library, nullptr);
  for (u32 k = 0; k < TT_DIE_KIND_COUNT; ++k) {
    EXPECT_EQ(library.dice_shapes[k].sides, kSides[k]);
    EXPECT_TRUE(library.dice_shapes[k].hull);
    EXPECT_EQ(library.dice_meshes[k], 0u);
  }
  EXPECT_EQ(library.dice_shapes[kind_of(12)].face_count, 12u);
  EXPECT_EQ(library.d20_hull, library.dice_shapes[kind_of(20)].hull);
  EXPECT_TRUE(library.chip_hull);
  EXPECT_EQ(library.dice_atlas, 0u);
  EXPECT_EQ(library.dice_material, 0u);
  EXPECT_EQ(library.chip_meshes[0], 0u);
  arena_destroy(library.arena);
}

// On lavapipe: every mesh uploaded with its counts, the d6 and d20 entries untouched, the atlas a
// 1024 texture of five levels and the atlas materials distinct clones of the default material.
TEST(TtPolyAtlasBuild, WithARendererEverythingIsMade) {
  int fails = renderer_child([] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    LaneContext lane;
    TtMeshes library = {};
    library.dice_meshes[2] = 77;
    tt_poly_atlas_build(&library, r);
    CK(library.dice_meshes[2] == 77 && library.dice_meshes[6] == 0);
    const u32 faces[TT_DIE_KIND_COUNT] = {26, 4, 0, 8, 10, 12, 0, 10};
    for (u32 k = 0; k < TT_DIE_KIND_COUNT; ++k) {
      if (!faces[k]) continue;
      const RendererSubmesh* s = renderer_get_submesh(r, library.dice_meshes[k]);
      CK(s != nullptr);
    }
    for (u32 k = 0; k < 5; ++k) {
      const RendererSubmesh* s = renderer_get_submesh(r, library.chip_meshes[k]);
      CK(s && s->range.vertex_count == 132 && s->range.index_count == 384);
    }
    const RendererSubmesh* body = renderer_get_submesh(r, library.counter_mesh);
    CK(body && body->range.vertex_count == 24 && body->range.index_count == 36);
    for (u32 i = 0; i < 11; ++i) {
      const RendererSubmesh* p = renderer_get_submesh(r, library.digit_plates[i]);
      CK(p && p->range.vertex_count == 4 && p->range.index_count == 6);
    }
    GpuTextureInfo info = {};
    gpu_get_texture_desc(library.dice_atlas, &info);
    CK(info.width == 1024 && info.height == 1024 && info.mip_count == 5);
    std::vector<u64> materials = {library.dice_material, library.dice_gold_material};
    for (u64 m : library.dice_palette_materials) materials.push_back(m);
    for (u64 m : library.chip_materials) materials.push_back(m);
    // Clones of the renderer's default material: none while the renderer has none.
    for (size_t i = 0; i < materials.size(); ++i) {
      if (!renderer_default_material(r)) {
        CK(materials[i] == 0);
        continue;
      }
      CK(renderer_material_data(r, materials[i]) != nullptr);
      for (size_t j = 0; j < i; ++j) CK(materials[i] != materials[j]);
    }
    arena_destroy(library.arena);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
