// The generators' arrays: counts, closure, winding and volumes against numpy, the texture
// coordinates' edge cases, unmirrored image quads, and the face values read back from the UVs
// beside the simulation's fixed face tables.
#include "engine/rendering/renderer_child.h"
#include "tt_art_test_util.h"

#include "lib/base/base_arena.h"
#include "lib/crypto/crypto_sha256.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

#include <sstream>

namespace {

struct MeshFixture : ::testing::Test {
  Arena* arena = nullptr;
  void SetUp() override { arena = ARENA_CREATE(1 << 20, 1 << 16); }
  void TearDown() override { arena_destroy(arena); }
};

struct NumpyMesh {
  u32 open = 99, repeated = 99;
  f64 volume = 0, prismatoid = 0;
};

NumpyMesh numpy_check(const SubMeshDesc& d) {
  std::string path = tt_temp_path("tt_mesh");
  std::vector<u8> raw(8);
  memcpy(raw.data(), &d.vertex_count, 4);
  memcpy(raw.data() + 4, &d.index_count, 4);
  auto append = [&](const void* p, size_t n) { raw.insert(raw.end(), (const u8*)p, (const u8*)p + n); };
  append(d.positions, d.vertex_count * 12);
  append(d.normals, d.vertex_count * 12);
  append(d.uvs, d.vertex_count * 8);
  append(d.indices, d.index_count * 2);
  tt_write_file(path, raw.data(), raw.size());
  std::istringstream out(tt_run_reference("mesh", path));
  unlink(path.c_str());
  NumpyMesh m;
  std::string word;
  while (out >> word) {
    if (word == "open") out >> m.open;
    else if (word == "repeated") out >> m.repeated;
    else if (word == "volume") out >> m.volume;
    else if (word == "prismatoid") out >> m.prismatoid;
  }
  return m;
}

const u16* idx(const SubMeshDesc& d) { return (const u16*)d.indices; }

// Every triangle whose uv triangle has area: its image is not mirrored seen from its front.
u32 mirrored_triangles(const SubMeshDesc& d, u32 first_index, u32 end_index) {
  u32 bad = 0;
  for (u32 t = first_index; t < end_index; t += 3) {
    u32 a = idx(d)[t], b = idx(d)[t + 1], c = idx(d)[t + 2];
    v3 n = d.normals[a];
    f32 surface = v3_dot(n, v3_cross(v3_sub(d.positions[b], d.positions[a]), v3_sub(d.positions[c], d.positions[a])));
    f32 du1 = d.uvs[b].x - d.uvs[a].x, dv1 = d.uvs[b].y - d.uvs[a].y;
    f32 du2 = d.uvs[c].x - d.uvs[a].x, dv2 = d.uvs[c].y - d.uvs[a].y;
    f32 image = du1 * dv2 - du2 * dv1;
    if (fabsf(image) < 1e-12f) continue;
    bad += (surface > 0) == (image > 0);
  }
  return bad;
}

const v3 kD6Normals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
const u32 kD6Values[6] = {6, 1, 3, 4, 2, 5};

TEST_F(MeshFixture, CardsAndDecksAreClosedPrismatoids) {
  const TtRect top = {128, 180, 256, 360}, bottom = {0, 720, 128, 900}, edge = {128, 720, 256, 900};
  struct Case {
    v3 half;
    f64 volume;  // 0: only the prismatoid form
  };
  const Case cases[] = {{{0.0315f, 0.0012f, 0.044f}, 1.317987e-5}, {{0.0315f, 0.011f, 0.044f}, 0}, {{0.02f, 0.0003f, 0.03f}, 0}};
  for (const Case& c : cases) {
    SubMeshDesc d;
    tt_mesh_fill_card(&d, arena, c.half, top, bottom, edge);
    ASSERT_EQ(d.vertex_count, 136u);
    ASSERT_EQ(d.index_count, 384u);
    EXPECT_EQ(d.index_format, (u32)GPU_INDEX_FORMAT_U16);
    EXPECT_EQ(d.tangents, nullptr);
    NumpyMesh m = numpy_check(d);
    EXPECT_EQ(m.open, 0u);
    EXPECT_EQ(m.repeated, 0u);
    EXPECT_GT(m.volume, 0.0);
    EXPECT_NEAR(m.volume, m.prismatoid, m.prismatoid * 1e-5);
    if (c.volume > 0) {
      EXPECT_NEAR(m.volume, c.volume, c.volume * 1e-5);
    }
    // The top centre samples the centre of its rectangle; images are not mirrored.
    EXPECT_FLOAT_EQ(d.uvs[0].x * 2048, 192);
    EXPECT_FLOAT_EQ(d.uvs[0].y * 1024, 270);
    EXPECT_FLOAT_EQ(d.uvs[17].x * 2048, 64);
    EXPECT_EQ(mirrored_triangles(d, 0, 96), 0u);
  }
}

TEST_F(MeshFixture, D6AndDoublingCubeFacesReadBack) {
  for (u32 style = 0; style < 2; ++style) {
    SubMeshDesc d;
    tt_mesh_fill_d6(&d, arena, kD6Normals, kD6Values, style);
    ASSERT_EQ(d.vertex_count, 24u);
    ASSERT_EQ(d.index_count, 36u);
    NumpyMesh m = numpy_check(d);
    EXPECT_EQ(m.open, 0u);
    EXPECT_NEAR(m.volume, 0.034 * 0.034 * 0.034, 1e-10);
    EXPECT_EQ(mirrored_triangles(d, 0, 36), 0u);
    const u32 cube_faces[6] = {64, 2, 8, 16, 4, 32};
    for (u32 f = 0; f < 6; ++f) {
      f32 u = 0, v = 0;
      for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(memcmp(&d.normals[4 * f + k], &kD6Normals[f], 12), 0);
        u += d.uvs[4 * f + k].x * 0.25f * 2048;
        v += d.uvs[4 * f + k].y * 0.25f * 1024;
      }
      if (style == 0) {
        u32 value = (u32)(v / 128) * 3 + (u32)((u - 1664) / 128) + 1;
        EXPECT_EQ(value, kD6Values[f]);
        v3 dir;
        ASSERT_TRUE(tt_die_value_direction(nullptr, 6, value, &dir));
        EXPECT_EQ(memcmp(&dir, &kD6Normals[f], 12), 0) << "value " << value;
        EXPECT_EQ(value + (f % 2 ? kD6Values[f - 1] : kD6Values[f + 1]), 7u);
      } else {
        EXPECT_EQ(v, 784.0f);
        EXPECT_EQ(2u << (u32)((u - 768) / 128), cube_faces[f]);
      }
    }
  }
}

TEST_F(MeshFixture, D20IsAClosedIcosahedronShowingItsNumbers) {
  v3 dirs[20];
  const f32 p = 0.618f, q = 1.618f;
  const v3 lib[20] = {{1, 1, 1},   {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},  {-1, 1, -1}, {-1, -1, 1},
                      {-1, -1, -1}, {0, p, q},  {0, p, -q},  {0, -p, q},  {0, -p, -q}, {p, q, 0},   {p, -q, 0},
                      {-p, q, 0},  {-p, -q, 0}, {q, 0, p},  {q, 0, -p},  {-q, 0, p},  {-q, 0, -p}};
  memcpy(dirs, lib, sizeof(dirs));
  SubMeshDesc d;
  tt_mesh_fill_d20(&d, arena, dirs);
  ASSERT_EQ(d.vertex_count, 60u);
  ASSERT_EQ(d.index_count, 60u);
  NumpyMesh m = numpy_check(d);
  EXPECT_EQ(m.open, 0u);
  EXPECT_EQ(m.repeated, 0u);
  const f64 B = 0.0131433, want = 5.0 / 12.0 * (3 + sqrt(5.0)) * pow(2 * B, 3);
  EXPECT_NEAR(want, 3.96275e-5, 1e-9);
  EXPECT_NEAR(m.volume, want, want * 1e-4);
  EXPECT_EQ(mirrored_triangles(d, 0, 60), 0u);
  for (u32 j = 0; j < 20; ++j) {
    const v3* t = &d.positions[3 * j];
    for (u32 e = 0; e < 3; ++e) EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(t[e], t[(e + 1) % 3]))), 2 * B, 2e-6) << "face " << j;
    v3 centroid = v3_scale(v3_add(v3_add(t[0], t[1]), t[2]), 1.0f / 3);
    EXPECT_GT(v3_dot(centroid, v3_cross(v3_sub(t[1], t[0]), v3_sub(t[2], t[0]))), 0) << "face " << j;
    f32 u = (d.uvs[3 * j].x + d.uvs[3 * j + 1].x + d.uvs[3 * j + 2].x) / 3 * 2048;
    f32 v = (d.uvs[3 * j].y + d.uvs[3 * j + 1].y + d.uvs[3 * j + 2].y) / 3 * 1024;
    u32 number = (u32)((v - 256) / 96) * 4 + (u32)((u - 1664) / 96) + 1;
    EXPECT_EQ(number, j + 1);
    v3 dir;
    ASSERT_TRUE(tt_die_value_direction(nullptr, 20, number, &dir));
    EXPECT_GT(v3_dot(dir, d.normals[3 * j]), 0.9999f) << "face " << j;
  }
  // Ties keep the lower index; skips are honoured.
  v3 ico[12];
  tt_icosahedron_vertices(ico);
  EXPECT_EQ(tt_nearest_vertex(ico, v3{0, 0, 0}, 12, 12), 0u);
  EXPECT_EQ(tt_nearest_vertex(ico, v3{0, 0, 0}, 0, 1), 2u);
  EXPECT_EQ(tt_nearest_vertex(ico, ico[7], 12, 12), 7u);
}

TEST_F(MeshFixture, BoardDiscSlabAndBox) {
  SubMeshDesc board, tiled;
  tt_mesh_fill_board(&board, arena, 0);
  tt_mesh_fill_board(&tiled, arena, 0.18f);
  ASSERT_EQ(board.vertex_count, 36u);
  ASSERT_EQ(board.index_count, 54u);
  const f32 top_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  for (u32 k = 0; k < 4; ++k) {
    EXPECT_EQ(board.uvs[k].x, top_uv[k][0]);
    EXPECT_EQ(board.uvs[k].y, top_uv[k][1]);
  }
  EXPECT_NEAR(tiled.uvs[1].x, 3.3267f, 1e-4f);
  EXPECT_NEAR(tiled.uvs[1].y, 2.3267f, 1e-4f);
  // Closed but for its bottom rectangle, every face outwards: with the open bottom in the plane
  // y = 0 the signed volume is the board's own (a 6.8 mm slab and a 1.2 mm chamfered frustum).
  NumpyMesh bm = numpy_check(board);
  EXPECT_EQ(bm.open, 4u);
  EXPECT_EQ(bm.repeated, 0u);
  u32 bottom_edges = 0;
  for (u32 q = 1; q < 9; ++q)
    for (u32 e = 0; e < 4; ++e) {
      v3 a = board.positions[4 * q + e], b = board.positions[4 * q + (e + 1) % 4];
      bottom_edges += a.y == 0 && b.y == 0;
    }
  EXPECT_EQ(bottom_edges, 4u);
  const f64 block = 1.2 * 0.84 * 0.0068, frustum = 0.0012 / 6 * (1.2 * 0.84 + 4 * 1.1988 * 0.8388 + 1.1976 * 0.8376);
  EXPECT_NEAR(bm.volume, block + frustum, (block + frustum) * 1e-4);
  for (u32 t = 0; t < board.index_count; t += 3) {
    const u16* i = idx(board) + t;
    v3 n = v3_cross(v3_sub(board.positions[i[1]], board.positions[i[0]]), v3_sub(board.positions[i[2]], board.positions[i[0]]));
    EXPECT_GT(v3_dot(n, board.normals[i[0]]), 0) << "triangle " << t / 3;
  }

  SubMeshDesc disc;
  tt_mesh_fill_disc(&disc, arena, 0.022f, 0.0022f);
  ASSERT_EQ(disc.vertex_count, 170u);
  ASSERT_EQ(disc.index_count, 336u);
  NumpyMesh dm = numpy_check(disc);
  EXPECT_EQ(dm.open, 0u);
  f64 prism = 0.5 * 28 * 0.022 * 0.022 * sin(2 * M_PI / 28) * 0.0044;
  EXPECT_NEAR(dm.volume, prism, prism * 1e-4);

  SubMeshDesc slab;
  tt_mesh_fill_slab(&slab, arena, 0.04896f, 0.068f);
  ASSERT_EQ(slab.vertex_count, 44u);
  ASSERT_EQ(slab.index_count, 66u);
  f32 top = -1;
  for (u32 i = 0; i < slab.vertex_count; ++i) top = fmaxf(top, slab.positions[i].y);
  EXPECT_NEAR(top, 0.0725f, 1e-6f);
  EXPECT_EQ(mirrored_triangles(slab, 0, 66), 0u);

  SubMeshDesc box;
  tt_mesh_fill_box(&box, arena, v3{0.03f, 0.01f, 0.04f}, TtRect{0, 0, 0.5f, 0.5f}, TtRect{0.5f, 0, 1, 0.5f},
                   TtRect{0, 0.5f, 1, 1});
  ASSERT_EQ(box.vertex_count, 24u);
  ASSERT_EQ(box.index_count, 36u);
  NumpyMesh xm = numpy_check(box);
  EXPECT_EQ(xm.open, 0u);
  EXPECT_NEAR(xm.volume, 0.06 * 0.02 * 0.08, 1e-10);
  EXPECT_EQ(mirrored_triangles(box, 0, 36), 0u);
}

// Custom deck sheets: every card of each deck shape gets a box whose top shows only its own cell of
// the sheet (inset 1.2 % of a cell) and whose bottom shows its back cell or the whole back; the deck
// block shows the back; the atlas halves are capped at 1024 and hold the sheet scaled and the drawn
// default back.
TEST_F(MeshFixture, CustomDeckCardsShowTheirSheetCells) {
  struct Deck {
    u32 cols, rows, per_card_back;
  };
  const Deck decks[4] = {{5, 2, 0}, {10, 7, 1}, {3, 1, 1}, {1, 1, 0}};
  const TtRect side = tt_custom_side_uv();
  for (const Deck& k : decks) {
    for (u32 j = 0; j < k.cols * k.rows; ++j) {
      TtRect front, back;
      tt_custom_card_uvs(k.cols, k.rows, k.per_card_back, j, &front, &back);
      SubMeshDesc box;
      tt_mesh_fill_box(&box, arena, v3{0.0315f, 0.0012f, 0.044f}, front, back, side);
      ASSERT_EQ(box.vertex_count, 24u);
      f32 lo[2] = {9, 9}, hi[2] = {-9, -9};
      for (u32 v = 0; v < 8; ++v) {
        const v2 uv = box.uvs[v];
        const bool top = v < 4;
        ASSERT_EQ(box.normals[v].y, top ? 1.0f : -1.0f);
        // The cell (column, row) the texel lies in; a back half texel is moved left by 0.5.
        f32 u = top ? uv.x : uv.x - 0.5f;
        i32 col = (i32)floorf(u * 2 * (f32)k.cols), row = (i32)floorf(uv.y * (f32)k.rows);
        if (top || k.per_card_back) {
          EXPECT_EQ(col, (i32)(j % k.cols)) << k.cols << "x" << k.rows << " card " << j << " vertex " << v;
          EXPECT_EQ(row, (i32)(j / k.cols)) << k.cols << "x" << k.rows << " card " << j << " vertex " << v;
        } else {
          EXPECT_TRUE(uv.x >= 0.503f && uv.x <= 0.997f && uv.y >= 0.004f && uv.y <= 0.996f);
        }
        if (top) {
          lo[0] = fminf(lo[0], uv.x), lo[1] = fminf(lo[1], uv.y);
          hi[0] = fmaxf(hi[0], uv.x), hi[1] = fmaxf(hi[1], uv.y);
        }
      }
      // The top spans the cell less 1.2 % of it on each side.
      const f32 cw = 0.5f / (f32)k.cols, ch = 1.0f / (f32)k.rows;
      EXPECT_NEAR(lo[0], (f32)(j % k.cols) * cw + 0.012f * cw, 1e-6f);
      EXPECT_NEAR(hi[0], (f32)(j % k.cols + 1) * cw - 0.012f * cw, 1e-6f);
      EXPECT_NEAR(lo[1], (f32)(j / k.cols) * ch + 0.012f * ch, 1e-6f);
      EXPECT_NEAR(hi[1], (f32)(j / k.cols + 1) * ch - 0.012f * ch, 1e-6f);
    }
  }
  // Card 0 of a 5 x 2 deck: 0.0012 to 0.0988 across, 0.006 to 0.494 down.
  TtRect f0;
  tt_custom_card_uvs(5, 2, 0, 0, &f0, nullptr);
  EXPECT_NEAR(f0.x0, 0.0012f, 1e-7f);
  EXPECT_NEAR(f0.x1, 0.0988f, 1e-7f);
  EXPECT_NEAR(f0.y0, 0.006f, 1e-7f);
  EXPECT_NEAR(f0.y1, 0.494f, 1e-7f);
  const TtRect whole = tt_custom_deck_uv(5, 2, 0), first = tt_custom_deck_uv(10, 7, 1);
  EXPECT_EQ(whole.x0, 0.503f);
  EXPECT_EQ(whole.y1, 0.996f);
  EXPECT_NEAR(first.x1, 0.547f, 1e-6f);
  EXPECT_NEAR(first.y1, 1.0f / 7 - 0.004f, 1e-6f);

  u32 W, H;
  tt_custom_deck_atlas_size(3000, 2000, &W, &H);
  EXPECT_EQ(W, 1024u);
  EXPECT_EQ(H, 1024u);
  tt_custom_deck_atlas_size(64, 48, &W, &H);
  ASSERT_EQ(W, 64u);
  ASSERT_EQ(H, 48u);
  // A 2 x 2 sheet scaled into the left half: each quarter takes its pixel's colour.
  const u8 sheet[16] = {250, 0, 0, 255, 0, 250, 0, 255, 0, 0, 250, 255, 250, 250, 0, 255};
  std::vector<u8> atlas((size_t)2 * W * H * 4, 0);
  tt_custom_deck_atlas_paint(atlas.data(), W, H, sheet, 2, 2, nullptr, 0, 0);
  auto px = [&](u32 x, u32 y) { return &atlas[((size_t)y * 2 * W + x) * 4]; };
  const u32 probes[4][2] = {{5, 5}, {40, 10}, {10, 40}, {60, 30}};
  for (u32 q = 0; q < 4; ++q) EXPECT_EQ(memcmp(px(probes[q][0], probes[q][1]), sheet + 4 * q, 4), 0) << q;
  // The drawn back: dark blue with the gold outline centred 14 px in.
  const u8* fill = px(W + 32, 24);
  const u8* line = px(W + 14, 24);
  const f32 blue[3] = {0.11f, 0.19f, 0.36f}, gold[3] = {0.86f, 0.72f, 0.30f};
  for (u32 c = 0; c < 3; ++c) {
    EXPECT_NEAR(fill[c], blue[c] * 255, 1.0) << c;
    EXPECT_NEAR(line[c], gold[c] * 255, 1.0) << c;
  }
  // A back image takes the whole right half instead.
  std::vector<u8> with_back((size_t)2 * W * H * 4, 0);
  tt_custom_deck_atlas_paint(with_back.data(), W, H, sheet, 2, 2, sheet + 8, 1, 1);
  EXPECT_EQ(memcmp(&with_back[((size_t)24 * 2 * W + W + 14) * 4], sheet + 8, 4), 0);
}

// Every generator's exact bytes for a table of inputs (the library shapes, tiny, zero and large
// sizes, turned d6 normals, d20 directions that are random, tied, unnormalised, zero and not
// finite), hashed over the counts and the four arrays. The values were recorded from the plain
// per-vertex form of the generators: faster forms must give the same bytes.
struct MeshHash {
  u8 state[32] = {};
  std::vector<u8> raw;
  void add(const SubMeshDesc& d) {
    auto append = [&](const void* p, size_t n) { raw.insert(raw.end(), (const u8*)p, (const u8*)p + n); };
    append(&d.vertex_count, 4);
    append(&d.index_count, 4);
    append(&d.index_format, sizeof(d.index_format));
    append(d.positions, d.vertex_count * 12ull);
    append(d.normals, d.vertex_count * 12ull);
    append(d.uvs, d.vertex_count * 8ull);
    append(d.indices, d.index_count * 2ull);
  }
  std::string hex() {
    sha256(raw.data(), raw.size(), state);
    char out[65];
    for (u32 i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", state[i]);
    return out;
  }
};

// A small fixed generator of test directions: components from a table that makes ties, or from
// an LCG in [-1, 1).
struct DirSource {
  u32 seed = 12345;
  f32 next() {
    seed = seed * 1664525u + 1013904223u;
    return (f32)(seed >> 8) / (f32)(1u << 23) - 1.0f;
  }
  v3 random() { return v3{next(), next(), next()}; }
  v3 tied() {
    static const f32 k[7] = {0, 1, -1, 0.618f, -1.618f, 0.5f, 2};
    seed = seed * 1664525u + 1013904223u;
    return v3{k[(seed >> 10) % 7], k[(seed >> 14) % 7], k[(seed >> 18) % 7]};
  }
};

TEST_F(MeshFixture, GeneratorsKeepTheirExactBytes) {
  const f32 inf = INFINITY, nan = NAN;
  SubMeshDesc d;
  MeshHash card, d6, d20, board, disc, slab, box;
  const v3 card_sizes[6] = {{0.0315f, 0.0012f, 0.044f}, {0.0315f, 0.011f, 0.044f}, {0.001f, 0.0001f, 0.002f},
                            {0, 0, 0},                   {0.2f, 0.05f, 0.3f},       {0.05f, 0.0003f, 0.0125f}};
  for (const v3& e : card_sizes) {
    tt_mesh_fill_card(&d, arena, e, TtRect{128, 180, 256, 360}, TtRect{0, 720, 128, 900}, TtRect{128, 720, 256, 900});
    card.add(d);
    tt_mesh_fill_card(&d, arena, e, TtRect{0, 0, 0.5f, 1}, TtRect{0.5f, 0, 1, 1}, TtRect{0.4f, 0.1f, 0.45f, 0.2f});
    card.add(d);
  }
  const u32 cube_values[6] = {6, 1, 3, 4, 2, 5};
  v3 turned[6];
  DirSource src;
  for (v3& n : turned) {
    n = src.random();
    n = v3_scale(n, 1.0f / sqrtf(v3_len_sq(n)));
  }
  for (u32 style = 0; style < 2; ++style) {
    tt_mesh_fill_d6(&d, arena, kD6Normals, kD6Values, style);
    d6.add(d);
    tt_mesh_fill_d6(&d, arena, turned, cube_values, style);
    d6.add(d);
  }
  const u32 odd_values[6] = {0, 7, 9, 1, 6, 3};
  for (u32 style : {0u, 2u}) {
    tt_mesh_fill_d6(&d, arena, turned, odd_values, style);
    d6.add(d);
  }
  // d20: the library's directions, then sets of random, tied and degenerate ones.
  const f32 p = 0.618f, q = 1.618f;
  v3 dirs[20] = {{1, 1, 1},   {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},  {-1, 1, -1}, {-1, -1, 1},
                 {-1, -1, -1}, {0, p, q},  {0, p, -q},  {0, -p, q},  {0, -p, -q}, {p, q, 0},   {p, -q, 0},
                 {-p, q, 0},  {-p, -q, 0}, {q, 0, p},  {q, 0, -p},  {-q, 0, p},  {-q, 0, -p}};
  tt_mesh_fill_d20(&d, arena, dirs);
  d20.add(d);
  for (u32 set = 0; set < 40; ++set) {
    for (u32 j = 0; j < 20; ++j) dirs[j] = set % 2 ? src.tied() : v3_scale(src.random(), set % 4 == 0 ? 1e-20f : 3.0f);
    if (set == 1) {
      const v3 odd[8] = {{0, 0, 0}, {nan, 0, 0}, {inf, 0, 0}, {0, -inf, 1}, {1e30f, 1e30f, 0}, {1e-30f, 0, 0}, {0, 1, 0}, {0, 0, -1}};
      memcpy(dirs, odd, sizeof(odd));
    }
    tt_mesh_fill_d20(&d, arena, dirs);
    d20.add(d);
  }
  for (f32 tile : {0.0f, 0.18f, 0.05f, -1.0f}) {
    tt_mesh_fill_board(&d, arena, tile);
    board.add(d);
  }
  const f32 discs[4][2] = {{0.022f, 0.0022f}, {0, 0}, {1, 0.5f}, {0.0125f, 0.004f}};
  for (auto& c : discs) {
    tt_mesh_fill_disc(&d, arena, c[0], c[1]);
    disc.add(d);
  }
  const f32 slabs[3][2] = {{0.05f, 0.068f}, {0.04896f, 0.068f}, {0, 0}};
  for (auto& c : slabs) {
    tt_mesh_fill_slab(&d, arena, c[0], c[1]);
    slab.add(d);
  }
  for (const v3& e : card_sizes) {
    tt_mesh_fill_box(&d, arena, e, TtRect{0, 0, 0.5f, 0.5f}, TtRect{0.5f, 0, 1, 0.5f}, TtRect{0, 0.5f, 1, 1});
    box.add(d);
  }
  EXPECT_EQ(card.hex(), "30b628c68c9f0bf20f0a470302aaee3f9d426bfbedc455f39d56fc1341080f1d");
  EXPECT_EQ(d6.hex(), "17a3e26f2374e843cb487b6772b3a88c59305d63c70c4102b34b639a6f730cab");
  EXPECT_EQ(d20.hex(), "8661f7150386ee2d0b628553f1323aea475dc86598075d80fe169539e243485d");
  EXPECT_EQ(board.hex(), "d2bb2c29c767232da2b94de24af6c95f585ac47256a903a94c84be5069f0a930");
  EXPECT_EQ(disc.hex(), "ed962c8f4f03e5b3bde50d5a48f5150dce6ccef375dd840a981145a11010f9be");
  EXPECT_EQ(slab.hex(), "a31824c5fd6c4d6e69c771ec8e5d055d374d991b6f262945fd98f8b04ec29170");
  EXPECT_EQ(box.hex(), "818b4318d0d22d931b9ebec19d3d8c9837ba1f3563231436fa701ad2ade705bc");
}

// The d20's faces are the three vertices nearest each direction picked one by one (ties to the
// lower index), wound counter-clockwise about it, for random, tied and degenerate directions.
TEST_F(MeshFixture, D20FacesAreTheNearestVerticesOneByOne) {
  v3 ico[12];
  tt_icosahedron_vertices(ico);
  DirSource src;
  const f32 inf = INFINITY, nan = NAN;
  u32 checked = 0;
  for (u32 set = 0; set < 200; ++set) {
    v3 dirs[20];
    for (u32 j = 0; j < 20; ++j) dirs[j] = set % 2 ? src.tied() : v3_scale(src.random(), set % 3 ? 1.0f : 1e-20f);
    if (set == 0) {
      const v3 odd[6] = {{0, 0, 0}, {nan, 0, 0}, {inf, 0, 0}, {0, -inf, 1}, {1e30f, 1e30f, 0}, {0, 1, 0}};
      memcpy(dirs, odd, sizeof(odd));
    }
    SubMeshDesc d;
    tt_mesh_fill_d20(&d, arena, dirs);
    for (u32 j = 0; j < 20; ++j) {
      v3 n = dirs[j];
      f32 len = sqrtf(v3_dot(n, n));
      n = len > 0.0f ? v3_scale(n, 1.0f / len) : v3{0, 0, 0};
      u32 a = tt_nearest_vertex(ico, n, 12, 12), b = tt_nearest_vertex(ico, n, a, 12), c = tt_nearest_vertex(ico, n, a, b);
      if (v3_dot(n, v3_cross(v3_sub(ico[b], ico[a]), v3_sub(ico[c], ico[a]))) < 0.0f) {
        u32 t = b;
        b = c;
        c = t;
      }
      const u32 want[3] = {a, b, c};
      for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(memcmp(&d.positions[3 * j + k], &ico[want[k]], 12), 0) << "set " << set << " face " << j;
        EXPECT_EQ(memcmp(&d.normals[3 * j + k], &n, 12), 0) << "set " << set << " face " << j;
      }
      checked++;
    }
  }
  EXPECT_EQ(checked, 4000u);
}

// The make forms upload through the renderer's submesh upload (a renderer on lavapipe, off a
// lane): each handle names a submesh of the generator's vertex and index counts whose box is the
// positions' box; without a renderer the handle is the invalid 0.
TEST(TtMeshMake, MakeFormsUploadToTheRenderer) {
  int fails = renderer_child([] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    v3 dirs[20];
    for (u32 j = 0; j < 20; ++j) dirs[j] = v3{(f32)(j % 3) - 1, (f32)(j % 5) - 2, 1};
    struct Made {
      u64 handle;
      u32 vertices, indices;
    } made[] = {
        {tt_mesh_make_board(r, 0), 36, 0},
        {tt_mesh_make_d20(r, dirs), 60, 60},
        {tt_mesh_make_card(r, v3{0.0315f, 0.0012f, 0.044f}, TtRect{0, 0, 128, 180}, TtRect{0, 720, 128, 900},
                           TtRect{128, 720, 256, 900}),
         0, 0},
        {tt_mesh_make_d6(r, kD6Normals, kD6Values, 0), 0, 0},
        {tt_mesh_make_disc(r, 0.022f, 0.0022f), 0, 0},
        {tt_mesh_make_slab(r, 0.05f, 0.068f), 0, 0},
        {tt_mesh_make_box(r, v3{0.03f, 0.01f, 0.04f}, TtRect{0, 0, 1, 1}, TtRect{0, 0, 1, 1}, TtRect{0, 0, 1, 1}), 24, 36},
    };
    for (const Made& m : made) {
      const RendererSubmesh* s = renderer_get_submesh(r, m.handle);
      CK(s != nullptr);
      if (!s) continue;
      if (m.vertices) CK(s->range.vertex_count == m.vertices);
      if (m.indices) CK(s->range.index_count == m.indices);
    }
    // The board's box is the box of the positions its fill form gives.
    Arena* arena = arena_create(64ull << 20, 0);
    SubMeshDesc fill;
    tt_mesh_fill_board(&fill, arena, 0);
    aabb want = {fill.positions[0], fill.positions[0]};
    for (u32 i = 1; i < fill.vertex_count; i++) {
      v3 p = fill.positions[i];
      want.min.x = fminf(want.min.x, p.x), want.min.y = fminf(want.min.y, p.y), want.min.z = fminf(want.min.z, p.z);
      want.max.x = fmaxf(want.max.x, p.x), want.max.y = fmaxf(want.max.y, p.y), want.max.z = fmaxf(want.max.z, p.z);
    }
    const RendererSubmesh* board = renderer_get_submesh(r, made[0].handle);
    CK(board && memcmp(&board->range.bounds, &want, sizeof(want)) == 0);
    arena_destroy(arena);
    // The box's 0.03 x 0.01 x 0.04 half extents.
    const RendererSubmesh* box = renderer_get_submesh(r, made[6].handle);
    CK(box && box->range.bounds.max.x == 0.03f && box->range.bounds.min.y == -0.01f && box->range.bounds.max.z == 0.04f);
  });
  EXPECT_EQ(fails, 0);
  EXPECT_EQ(tt_mesh_make_box(nullptr, v3{1, 1, 1}, TtRect{}, TtRect{}, TtRect{}), 0u);
}

}  // namespace
