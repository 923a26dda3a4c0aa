// Submesh index and vertex stream coding, checked byte for byte against the documented vectors
// and round-tripped through the renderer's own mesh reader.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_blendshape.h"
#include "engine/assets/model_import_index.h"
#include "engine/assets/model_import_submesh.h"
#include "engine/assets/model_import_vertex.h"
#include "engine/rendering/renderer_geometry.h"
#include "lib/codec/codec_ans.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "asset_test_util.h"
#include "model_import_test_util.h"

namespace {

// Encodes into a buffer of the worst-case size, then shrinks it to the byte count the encoder
// returns, so that whole vectors can be compared.
std::vector<u8> encode(const std::vector<u16>& idx) {
  std::vector<u8> out(mesh_index_encode_bound((u32)idx.size()));
  out.resize(mesh_index_encode(idx.data(), (u32)idx.size(), out.data()));
  return out;
}

// Each triangle rotated so that its smallest index comes first (the winding is kept): the code
// stores a triangle starting at the edge or the new vertex it was found by.
std::vector<u16> canonical(std::vector<u16> idx) {
  // Writing the bound as t + 2 < size keeps an empty list from wrapping the unsigned size.
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    u16* p = &idx[t];
    u16 best[3] = {p[0], p[1], p[2]};
    for (u32 r = 1; r < 3; r++) {
      u16 rot[3] = {p[r], p[(r + 1) % 3], p[(r + 2) % 3]};
      // All three corners are compared, not just the first, so a triangle that repeats its
      // smallest index still has one form: {0, 5, 0} becomes {0, 0, 5}. Opposite windings stay
      // distinct: {2, 0, 1} becomes {0, 1, 2}, but {2, 1, 0} becomes {0, 2, 1}.
      if (std::lexicographical_compare(rot, rot + 3, best, best + 3)) memcpy(best, rot, 6);
    }
    memcpy(p, best, 6);
  }
  return idx;
}

// Each expected stream ends with the sixteen-byte table, so the cases list only the bytes before
// it.
std::vector<u8> with_table(std::vector<u8> head) {
  head.insert(head.end(), MESH_INDEX_AUX_TABLE, MESH_INDEX_AUX_TABLE + 16);
  return head;
}

TEST(ModelImportIndex, DocumentedByteVectors) {
  // The table is spelled out here because with_table copies the constant itself and would follow a
  // change to it unnoticed.
  const u8 table[16] = {0x00, 0x76, 0x87, 0x56, 0x67, 0x78, 0xA9, 0x86, 0x65, 0x89, 0x68, 0x98, 0x01, 0x69, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(table, MESH_INDEX_AUX_TABLE, 16));
  struct Case {
    std::vector<u16> indices;
    std::vector<u8> head;
  } cases[] = {
      {{0, 1, 2}, {0xE1, 0xF0}},
      {{0, 1, 2, 2, 1, 3}, {0xE1, 0xF0, 0x10}},
      {{0, 1, 2, 3, 4, 5, 0, 1, 2}, {0xE1, 0xF0, 0xF0, 0xFE, 0x00}},
      {{5, 6, 7}, {0xE1, 0xFF, 0xFF, 0x0A, 0x02, 0x02}},
      {{}, {0xE1}},
  };
  for (const Case& c : cases) {
    std::vector<u8> got = encode(c.indices);
    EXPECT_EQ(with_table(c.head), got) << "list of " << c.indices.size();
    // One spare element gives the empty list a buffer too; it is trimmed before the comparison.
    std::vector<u16> back(c.indices.size() + 1, 0xBEEF);
    if (!c.indices.empty()) {
      ASSERT_TRUE(model_test_index_decode(got.data(), got.size(), (u32)c.indices.size(), back.data()));
      back.resize(c.indices.size());
      // Compared without canonical: for these lists even the starting corner of each triangle must
      // survive.
      EXPECT_EQ(c.indices, back);
    }
  }
}

TEST(ModelImportIndex, RandomListsDecodeExactlyThroughTheRenderer) {
  model_test_lane();
  std::mt19937 rng(1234);
  ModelTestArena scratch;
  for (u32 round = 0; round < 10000; round++) {
    const u32 tris = 1 + rng() % 48;
    // Rounds cycle through the full range, 3 to 26 values and 3 to 402 values. The narrow spans
    // make shared edges, repeated triangles and repeated corners frequent.
    const u32 span = round % 3 == 0 ? 65535 : 3 + rng() % (round % 3 == 1 ? 24 : 400);
    // Keeps base + span - 1 within 16 bits. With span 65535 the base can only be 0, so the highest
    // index drawn is 65534.
    const u32 base = rng() % (65536 - span);
    std::vector<u16> idx(tris * 3);
    for (u16& v : idx) v = (u16)(base + rng() % span);
    if (round % 2) {
      // The writer's own path: cache order and first-use numbering first.
      arena_reset(scratch.arena);
      const u32 vertices = *std::max_element(idx.begin(), idx.end()) + 1u;
      // Reordering has to precede renumbering, since first-use numbers depend on the final
      // triangle order; that is also why the first index must then be 0.
      mesh_optimize_vertex_cache(idx.data(), (u32)idx.size(), vertices, &scratch.alloc);
      std::vector<u32> remap(vertices);
      mesh_renumber_first_use(idx.data(), (u32)idx.size(), vertices, remap.data());
      EXPECT_EQ(0, idx[0]);
    }
    std::vector<u8> bytes = encode(idx);
    ASSERT_LE(bytes.size(), mesh_index_encode_bound((u32)idx.size()));
    std::vector<u16> back(idx.size());
    ASSERT_TRUE(model_test_index_decode(bytes.data(), bytes.size(), (u32)idx.size(), back.data())) << round;
    // Triangles must come back in the same order; canonical forgives only a rotation of their
    // corners.
    ASSERT_EQ(canonical(idx), canonical(back)) << "round " << round;
  }
}

TEST(ModelImportIndex, CacheOrderKeepsEveryTriangle) {
  ModelTestArena scratch;
  std::vector<u16> idx = {0, 1, 2, 2, 1, 3, 4, 5, 6, 3, 1, 7, 2, 3, 8};
  std::vector<u16> sorted_before;
  // All indices are single digits, so each corner triple gets its own number that fits 16 bits:
  // {3, 1, 7} gives 3017. A rotated triangle would give another number, so the optimizer may move
  // triangles but not turn them.
  for (u32 t = 0; t < idx.size() / 3; t++) sorted_before.push_back(idx[3 * t] * 1000 + idx[3 * t + 1] * 10 + idx[3 * t + 2]);
  mesh_optimize_vertex_cache(idx.data(), (u32)idx.size(), 9, &scratch.alloc);
  std::vector<u16> after;
  for (u32 t = 0; t < idx.size() / 3; t++) after.push_back(idx[3 * t] * 1000 + idx[3 * t + 1] * 10 + idx[3 * t + 2]);
  std::sort(sorted_before.begin(), sorted_before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(sorted_before, after);
}

TEST(ModelImportIndex, CornerTableQuirks) {
  const std::vector<u16> cube = {0, 1, 2, 0, 2, 3, 4, 7, 6, 4, 6, 5, 0, 4, 5, 0, 5, 1,
                                 1, 5, 6, 1, 6, 2, 2, 6, 7, 2, 7, 3, 3, 7, 4, 3, 4, 0};
  std::vector<i32> opp = model_test_corner_opposites(cube.data(), 36, 8);
  ASSERT_EQ(36u, opp.size());
  u32 paired = 0;
  for (i32 o : opp) paired += o >= 0;
  // Pairing every edge of the closed cube would give all 36 corners an opposite. The table is
  // expected to pair 22 and leave the other 14 at -1.
  EXPECT_EQ(22u, paired);
  const u16 a = 0, b = 1, c = 2, d = 3, e = 4;
  // Three triangles share the edge a-b. The first two pair up, corner 2 (c) with corner 5 (d), and
  // the third finds the edge taken, so corner 8 (e) stays at -1.
  const std::vector<u16> fan = {a, b, c, b, a, d, a, b, e};
  opp = model_test_corner_opposites(fan.data(), 9, 5);
  ASSERT_EQ(9u, opp.size());
  for (u32 k = 0; k < 9; k++) EXPECT_EQ(k == 2 ? 5 : (k == 5 ? 2 : -1), opp[k]) << "corner " << k;
}

// ---- vertex streams ---------------------------------------------------------------------------

struct PartData {
  // The vertex count, which the arrays below must match: three floats per vertex for positions and
  // normals, two for texture coordinates, four for tangents, colors, weights and joints. An empty
  // array means the attribute is absent.
  u32 V = 0;
  std::vector<u16> indices;
  std::vector<f32> pos, nrm, tan, uv0, uv1, col, wgt;
  std::vector<u16> joints;
  // Builds a view, not a copy: the primitive points into these vectors, so the PartData must
  // outlive it and must not be resized meanwhile.
  GltfPrimitive prim() {
    GltfPrimitive p = {};
    p.mode = 4;
    p.vertex_count = V;
    p.index_count = (u32)indices.size();
    p.indices = indices.empty() ? nullptr : indices.data();
    p.indices_size = (u32)indices.size() * 2;
    p.material = GLTF_NONE;
    auto set = [](GltfFloats* f, std::vector<f32>& v) {
      // Counts floats, not vertices: four positions give 12.
      f->count = (u32)v.size();
      f->data = v.empty() ? nullptr : v.data();
    };
    set(&p.position, pos), set(&p.normal, nrm), set(&p.tangent, tan), set(&p.texcoord0, uv0);
    set(&p.texcoord1, uv1), set(&p.color0, col), set(&p.weights0, wgt);
    p.joint_count = (u32)joints.size();
    p.joints0 = joints.empty() ? nullptr : joints.data();
    return p;
  }
};

// Writes one submesh into a finished blob; returns the bytes (the record is at offset 0).
std::vector<u8> write_submesh(PartData& d, std::vector<u32>* remap, Allocator* alloc) {
  // The builder gets its own arena, which can be destroyed once the finished blob has been
  // allocated from alloc.
  Arena* barena = arena_create(GB(1), MB(1));
  BlobBuilder b;
  blob_builder_begin(&b, barena);
  SubMeshBlobAsset* rec = (SubMeshBlobAsset*)blob_builder_alloc(&b, sizeof(SubMeshBlobAsset), 8);
  GltfPrimitive p = d.prim();
  remap->assign(d.V, 0);
  import_write_submesh(&b, rec, &p, "m/material.qxa", "part", remap->data(), nullptr, nullptr, 0);
  // Read before finishing, because finish hands back only a pointer.
  u32 size = b.size;
  u8* out = (u8*)blob_builder_finish(&b, alloc);
  blob_builder_end(&b);
  arena_destroy(barena);
  // Blob offsets are relative to the pointers that hold them, so they still resolve in this copy.
  return std::vector<u8>(out, out + size);
}

// Only the first V - unused vertices are indexed; the rest carry data that no triangle uses. The
// strip gives used - 2 triangles and the random part used / 4, so 40 used vertices make 38 + 10 =
// 48.
PartData random_part(std::mt19937& rng, u32 V, u32 unused, bool uv1, bool colors, u32 max_joint) {
  PartData d;
  d.V = V;
  std::uniform_real_distribution<f32> u(-3, 5), unit(0, 1);
  const u32 used = V - unused;
  // A grid-like strip so that triangles share edges, then a few random ones.
  for (u32 i = 0; i + 2 < used; i++) {
    u16 a = (u16)i, b = (u16)(i + 1), c = (u16)(i + 2);
    // Every second strip triangle swaps two corners, which keeps the winding consistent so that
    // neighbours run along their shared edge in opposite directions.
    if (i % 2) std::swap(a, b);
    d.indices.insert(d.indices.end(), {a, b, c});
  }
  for (u32 k = 0; k < used / 4; k++)
    d.indices.insert(d.indices.end(), {(u16)(rng() % used), (u16)(rng() % used), (u16)(rng() % used)});
  for (u32 v = 0; v < V; v++) {
    f32 n[3] = {u(rng), u(rng), u(rng)};
    f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    d.pos.insert(d.pos.end(), {u(rng), u(rng) * 0.1f, u(rng) * 10});
    d.nrm.insert(d.nrm.end(), {n[0] / len, n[1] / len, n[2] / len});
    // Perpendicular to the normal but not of unit length, with a random handedness in the last
    // component.
    d.tan.insert(d.tan.end(), {n[1] / len, -n[0] / len, 0, (rng() & 1) ? 1.0f : -1.0f});
    d.uv0.insert(d.uv0.end(), {u(rng), u(rng)});
    if (uv1) d.uv1.insert(d.uv1.end(), {unit(rng), unit(rng)});
    if (colors) d.col.insert(d.col.end(), {unit(rng), unit(rng), unit(rng), unit(rng)});
    if (max_joint) {
      for (u32 k = 0; k < 4; k++) d.joints.push_back((u16)(rng() % (max_joint + 1)));
      d.wgt.insert(d.wgt.end(), {unit(rng), unit(rng), unit(rng), unit(rng)});
    }
  }
  // Random draws might all stay at 255 or below, so one joint is forced to the maximum to make
  // sure the wide-joint case is reached.
  if (max_joint > 255) d.joints[4 * (V / 2) + 1] = (u16)max_joint;
  return d;
}

TEST(ModelImportVertex, StreamsRoundTripThroughTheRendererWithinTheirSteps) {
  ModelTestArena arena;
  std::mt19937 rng(99);
  struct Case {
    u32 V, unused;
    bool uv1, colors;
    u32 max_joint;
  } cases[] = {{3, 0, false, false, 0}, {40, 0, true, true, 0}, {120, 7, false, true, 200},
               {300, 3, true, false, 255}, {200, 0, true, true, 256}, {90, 5, false, false, 3000}};
  for (const Case& c : cases) {
    PartData d = random_part(rng, c.V, c.unused, c.uv1, c.colors, c.max_joint);
    std::vector<u32> remap;
    std::vector<u8> blob = write_submesh(d, &remap, &arena.alloc);
    const SubMeshBlobAsset* rec = (const SubMeshBlobAsset*)blob.data();
    const bool skinned = c.max_joint != 0;
    // Skin is 1, second texture coordinates 2, joints above 255 add 4, and colors 8. The
    // 200-vertex case has them all and expects 15; the 300-vertex case stops at joint 255 and
    // expects 3.
    EXPECT_EQ((skinned ? 1u : 0u) | (c.uv1 ? 2u : 0u) | (c.colors ? 8u : 0u) | (c.max_joint > 255 ? 4u : 0u), rec->flags);
    u32 S;
    // The vertex data starts with its stream count: four basic streams, one each for the second
    // texture coordinates and colors, and two for a skin, so at most eight.
    memcpy(&S, (const u8*)&rec->compressed_vertices + rec->compressed_vertices.offset, 4);
    EXPECT_EQ(4u + c.uv1 + c.colors + 2 * skinned, S);
    DecodedSubmesh out = model_test_decode_submesh(rec);
    ASSERT_EQ(c.V, out.vertex_count);
    // Indices: the stored list names the renumbered vertices of the input triangles, in some order.
    ASSERT_EQ(d.indices.size(), out.indices.size());
    u32 numbered = 0;
    // 0xFFFFFFFF in the remap marks a vertex that no triangle uses.
    for (u32 v = 0; v < c.V; v++) numbered += remap[v] != 0xFFFFFFFFu;
    EXPECT_EQ(c.V - c.unused, numbered);
    for (u32 v = 0; v < c.V; v++) {
      if (remap[v] == 0xFFFFFFFFu) continue;
      EXPECT_LT(remap[v], numbered) << "unreferenced vertices come last";
      const u32 n = remap[v];
      for (u32 k = 0; k < 3; k++) {
        // The tolerance is one whole step of the box on that axis; the floor keeps a flat axis
        // from giving a zero extent.
        f32 ext = fmaxf(rec->aabb_max[k] - rec->aabb_min[k], 1e-7f);
        EXPECT_NEAR(d.pos[3 * v + k], out.positions[3 * n + k], ext / 2047 + 1e-6f);
        // Normals span -1 to 1, so one of 255 steps is 2 / 255, about 0.0078.
        EXPECT_NEAR(d.nrm[3 * v + k], out.normals[3 * n + k], 2.0f / 255);
      }
      for (u32 k = 0; k < 4; k++) EXPECT_NEAR(d.tan[4 * v + k], out.tangents[4 * n + k], 2.0f / 255);
      // The first texture coordinates are scaled by their own extent, while the second ones below
      // are held to a fixed 0 to 1 range.
      for (u32 k = 0; k < 2; k++) EXPECT_NEAR(d.uv0[2 * v + k], out.uv0[2 * n + k], rec->uv_extent[k] / 4095 + 1e-6f);
      if (c.uv1) {
        for (u32 k = 0; k < 2; k++) EXPECT_NEAR(d.uv1[2 * v + k], out.uv1[2 * n + k], 1.0f / 4095);
      }
      if (c.colors) {
        for (u32 k = 0; k < 4; k++) EXPECT_NEAR(d.col[4 * v + k], out.colors[4 * n + k], 1.0f / 255);
      }
      if (skinned)
        for (u32 k = 0; k < 4; k++) {
          // Joints must match exactly, as a neighbouring number is a different joint; weights may
          // be off by one step.
          EXPECT_EQ(d.joints[4 * v + k], out.joints[4 * n + k]);
          EXPECT_NEAR(d.wgt[4 * v + k], out.weights[4 * n + k], 1.0f / 255);
        }
    }
    // Each stored triangle is an input triangle under the remap, in the order the cache chose.
    std::vector<u16> in_list;
    for (u16 i : d.indices) in_list.push_back((u16)remap[i]);
    in_list = canonical(in_list);
    std::vector<u16> out_list = canonical(out.indices);
    std::vector<u64> in_tris, out_tris;
    // Packs three 16-bit corners into one sortable key. Repeated triangles keep their repeated
    // keys, so the comparison also catches a lost or doubled triangle.
    for (size_t t = 0; t < in_list.size(); t += 3)
      in_tris.push_back(((u64)in_list[t] << 32) | ((u64)in_list[t + 1] << 16) | in_list[t + 2]);
    for (size_t t = 0; t < out_list.size(); t += 3)
      out_tris.push_back(((u64)out_list[t] << 32) | ((u64)out_list[t + 1] << 16) | out_list[t + 2]);
    std::sort(in_tris.begin(), in_tris.end());
    std::sort(out_tris.begin(), out_tris.end());
    EXPECT_EQ(in_tris, out_tris);
  }
}

TEST(ModelImportVertex, PlanarPositionsAndMissingStreams) {
  ModelTestArena arena;
  PartData d;
  d.V = 4;
  d.pos = {0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1};  // y is constant
  d.indices = {0, 1, 2, 0, 2, 3};
  std::vector<u32> remap;
  std::vector<u8> blob = write_submesh(d, &remap, &arena.alloc);
  const SubMeshBlobAsset* rec = (const SubMeshBlobAsset*)blob.data();
  // Without texture coordinates the extent is a tiny positive number instead of zero, with the
  // minimum at 0.
  EXPECT_EQ(1e-6f, rec->uv_extent[0]);
  EXPECT_EQ(0.0f, rec->uv_min[0]);
  DecodedSubmesh out = model_test_decode_submesh(rec);
  ASSERT_EQ(4u, out.vertex_count);
  for (u32 v = 0; v < 4; v++) {
    EXPECT_FLOAT_EQ(1.0f, out.positions[3 * remap[v] + 1]);
    // Zero lies between two of the 255 steps over -1 to 1: code 128 decodes to 1 / 255, hence the
    // wider tolerance. The default's 1 components sit at the end of the range and come back
    // exactly.
    EXPECT_NEAR(0.0f, out.normals[3 * v], 1.0f / 255 + 1e-6f);
    EXPECT_NEAR(1.0f, out.normals[3 * v + 2], 1e-6f);
    EXPECT_NEAR(1.0f, out.tangents[4 * v], 1e-6f);
    EXPECT_NEAR(1.0f, out.tangents[4 * v + 3], 1e-6f);
  }
}

// An absent attribute is coded without its stream: the bytes equal those of the stream itself
// holding the default at every vertex, through a corner table whose traversal predicts both across
// triangles and from the previous vertex.
TEST(ModelImportVertex, ConstantStreamsCodeAsTheirRepeatedValue) {
  ModelTestArena arena;
  std::mt19937 rng(7);
  struct Case {
    u32 comps, bits;
    // Values are already mapped to 0 to 1: {0.5, 0.5, 1} is the default normal (0, 0, 1), and {1,
    // 0.5, 0.5, 1} the default tangent (1, 0, 0, 1). The last case is no default, just values that
    // fall between steps.
    f32 value[4];
  } cases[] = {{3, 8, {0.5f, 0.5f, 1.0f}}, {4, 8, {1.0f, 0.5f, 0.5f, 1.0f}}, {2, 12, {0.0f, 0.0f}},
               {4, 8, {0.0f, 0.0f, 0.0f, 0.0f}}, {3, 11, {0.25f, 0.9f, 0.7f}}};
  // One vertex yields no triangles at all and three yield a single one; the larger sizes leave
  // four vertices unreferenced.
  for (u32 V : {1u, 3u, 57u, 400u}) {
    PartData d = random_part(rng, V, V > 10 ? 4 : 0, false, false, 0);
    std::vector<u16> idx = d.indices;
    for (u16& i : idx) i = (u16)(i % V);
    MeshCornerTable table;
    ASSERT_TRUE(mesh_corner_table_build(&table, idx.data(), (u32)idx.size(), V, &arena.alloc));
    std::vector<u32> order(V);
    std::vector<i32> corner_of(V);
    const u32 ordered = mesh_traversal_order(&table, V, order.data(), corner_of.data(), &arena.alloc);
    for (const Case& c : cases) {
      std::vector<f32> values;
      for (u32 v = 0; v < V; v++) values.insert(values.end(), c.value, c.value + c.comps);
      std::vector<u8> general(ans_encode_bound((u64)V * c.comps)), constant(general.size());
      const u64 a = mesh_stream_encode(values.data(), V, c.comps, 0.0f, 1.0f, c.bits, order.data(), corner_of.data(),
                                       ordered, &table, general.data(), &arena.alloc);
      const u64 b =
          mesh_stream_encode_constant(c.value, V, c.comps, c.bits, ordered, constant.data(), &arena.alloc);
      // The lengths must agree before the bytes are compared, since the comparison covers only the
      // first length.
      ASSERT_EQ(a, b) << V << " vertices, " << c.comps << " components";
      EXPECT_EQ(0, memcmp(general.data(), constant.data(), a)) << V << " vertices, " << c.comps << " components";
    }
  }
}

TEST(ModelImportVertex, OutOfRangeIndexKeepsTheIndicesAndSkipsTheStreams) {
  ModelTestArena arena;
  LogCapture log;
  PartData d;
  d.V = 3;
  d.pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Index 7 does not exist among three vertices. The record still gets its vertex count and index
  // stream, but its vertex stream stays empty and a message is logged.
  d.indices = {0, 1, 7};
  std::vector<u32> remap;
  std::vector<u8> blob = write_submesh(d, &remap, &arena.alloc);
  const SubMeshBlobAsset* rec = (const SubMeshBlobAsset*)blob.data();
  EXPECT_EQ(3u, rec->vertex_count);
  EXPECT_NE(0u, rec->compressed_indices.size);
  EXPECT_EQ(0u, rec->compressed_vertices.size);
  EXPECT_TRUE(log.contains("import: submesh index out of range (3 vertices), vertex streams skipped"));
}

}  // namespace

namespace {

TEST(ModelImportSubmesh, LargePrimitivesSplitIntoPartsWithoutMorphTargets) {
  ModelTestArena arena;
  // The first size just fits one part. The second, 65539, gives 21846 whole triangles and leaves
  // its last vertex unused.
  for (u32 n : {65535u, 65536u + 3u}) {
    // Every triangle touches three new vertices; 32-bit indices; one morph target.
    std::vector<f32> pos(3ull * n), deltas(3ull * n, 0.25f);
    // The x coordinate is the vertex's own number, so a position in a part tells which source
    // vertex it came from.
    for (u32 v = 0; v < n; v++) pos[3 * v] = (f32)v;
    std::vector<u32> idx((n / 3) * 3);
    for (u32 i = 0; i < idx.size(); i++) idx[i] = i;
    GltfMorphTarget target = {};
    target.position = {3 * n, deltas.data()};
    GltfPrimitive p = {};
    p.mode = 4;
    p.vertex_count = n;
    p.index_count = (u32)idx.size();
    p.indices = idx.data();
    p.indices_32bit = 1;
    p.position = {3 * n, pos.data()};
    p.target_count = 1;
    p.targets = &target;
    // The count sizes the output array, so the split must return the same number.
    const u32 count = primitive_split_count(&p, &arena.alloc);
    std::vector<GltfPrimitive> parts(count);
    ASSERT_EQ(count, primitive_split_u16(&p, parts.data(), &arena.alloc));
    EXPECT_EQ(n <= 65535 ? 1u : 2u, count) << n;
    u32 triangles = 0;
    for (const GltfPrimitive& part : parts) {
      EXPECT_LE(part.vertex_count, 65535u);
      EXPECT_EQ(0u, part.indices_32bit);
      // The morph target survives only when the primitive stays whole; split parts carry none.
      EXPECT_EQ(n <= 65535 ? 1u : 0u, part.target_count);
      triangles += part.index_count / 3;
      const u16* ix = (const u16*)part.indices;
      // Indices are local to their part, so each must be below that part's own vertex count.
      for (u32 i = 0; i < part.index_count; i++) ASSERT_LT(ix[i], part.vertex_count);
    }
    EXPECT_EQ(n / 3, triangles);
    if (count == 2) {
      EXPECT_EQ(65535u, parts[0].vertex_count);  // 21845 whole triangles fill the first part exactly
      // The second part begins with source vertex 3 * 21845 = 65535, whose x is that number.
      EXPECT_EQ(3.0f * 21845, parts[1].position.data[0]);
    }
  }
}

}  // namespace
