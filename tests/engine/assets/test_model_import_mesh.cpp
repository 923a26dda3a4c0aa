// Primitive preparation: triangulation of strips, fans and unindexed lists, the index guard, flat
// normals, welding, and generated tangents checked against the surface's texture orientation.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "asset_test_util.h"
#include "engine/assets/model_import_geometry.h"
#include "engine/assets/model_import_mesh.h"
#include "engine/assets/model_import_tangent.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// A document of one mesh with one primitive whose streams point into the fixture's vectors.
struct OnePrimitive {
  std::vector<f32> pos, nrm, uv;
  std::vector<u16> idx16;
  std::vector<u32> idx32;
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  GltfMaterial material = {};
  GltfTexture texture = {};
  GltfDocument doc = {};
  OnePrimitive(u32 mode, std::vector<f32> positions) : pos(std::move(positions)) {
    prim.mode = mode;
    prim.material = GLTF_NONE;
    mesh.primitive_count = 1;
    mesh.primitives = &prim;
    doc.mesh_count = 1;
    doc.meshes = &mesh;
    material.normal_texture = GLTF_NONE;
  }
  GltfPrimitive* finish() {
    prim.vertex_count = (u32)pos.size() / 3;
    prim.position = {(u32)pos.size(), pos.data()};
    if (!nrm.empty()) prim.normal = {(u32)nrm.size(), nrm.data()};
    if (!uv.empty()) prim.texcoord0 = {(u32)uv.size(), uv.data()};
    if (!idx16.empty()) prim.indices = idx16.data(), prim.index_count = (u32)idx16.size(), prim.indices_size = 2 * prim.index_count;
    if (!idx32.empty())
      prim.indices = idx32.data(), prim.index_count = (u32)idx32.size(), prim.indices_size = 4 * prim.index_count,
      prim.indices_32bit = 1;
    return &prim;
  }
  void with_normal_map() {
    doc.material_count = 1;
    doc.materials = &material;
    doc.texture_count = 1;
    doc.textures = &texture;
    material.normal_texture = 0;
    prim.material = 0;
  }
};

std::vector<u32> indices_of(const GltfPrimitive* p) {
  std::vector<u32> out;
  for (u32 i = 0; i < p->index_count; i++)
    out.push_back(p->indices_32bit ? ((const u32*)p->indices)[i] : ((const u16*)p->indices)[i]);
  return out;
}

std::vector<f32> positions(u32 n) {
  std::vector<f32> p;
  for (u32 i = 0; i < n; i++) p.insert(p.end(), {(f32)i, (f32)(i * i % 7), (f32)(i % 3)});
  return p;
}

TEST(ModelImportMesh, TriangulationCases) {
  ModelTestArena arena;
  struct Case {
    const char* what;
    u32 mode;
    u32 vertices;
    std::vector<u16> indices;
    std::vector<u32> expect;
  } cases[] = {
      {"strip of 5 indices", 5, 9, {8, 6, 4, 2, 0}, {8, 6, 4, 4, 6, 2, 4, 2, 0}},
      {"fan of 5 indices", 6, 9, {8, 6, 4, 2, 0}, {6, 4, 8, 4, 2, 8, 2, 0, 8}},
      {"7 unindexed vertices", 4, 7, {}, {0, 1, 2, 3, 4, 5}},
      {"unindexed strip", 5, 4, {}, {0, 1, 2, 2, 1, 3}},
      {"strip of 2 positions", 5, 2, {}, {}},
      {"fan of 2 indices", 6, 4, {0, 1}, {}},
      {"list of 7 indices loses its partial triangle", 4, 4, {0, 1, 2, 2, 1, 3, 0}, {0, 1, 2, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    OnePrimitive one(c.mode, positions(c.vertices));
    one.idx16 = c.indices;
    one.finish();
    ASSERT_TRUE(import_triangulate_primitives(&one.doc, "t", &arena.alloc)) << c.what;
    EXPECT_EQ(4u, one.prim.mode) << c.what;
    EXPECT_EQ(0u, one.prim.indices_32bit) << c.what;
    EXPECT_EQ(c.expect, indices_of(&one.prim)) << c.what;
  }
}

TEST(ModelImportMesh, IndexWidthFollowsTheVertexCount) {
  ModelTestArena arena;
  for (u32 n : {65535u, 65536u}) {
    OnePrimitive one(5, positions(n));
    one.finish();
    ASSERT_TRUE(import_triangulate_primitives(&one.doc, "t", &arena.alloc));
    EXPECT_EQ(n > 65535 ? 1u : 0u, one.prim.indices_32bit) << n;
    EXPECT_EQ(3 * (n - 2), one.prim.index_count);
    EXPECT_EQ(n - 1, indices_of(&one.prim).back());
  }
}

TEST(ModelImportMesh, IndexPastTheVerticesRefusesTheImport) {
  // 32-bit indices that narrow to 16 bits, 16-bit ones, and 32-bit ones over more than 65535
  // vertices (both kept as they are): the first index past the vertices is named.
  struct Case {
    u32 vertices;
    std::vector<u32> idx32;
    std::vector<u16> idx16;
    const char* line;
  } cases[] = {
      {3, {0, 1, 70000}, {}, "glb: box.glb mesh 0 primitive 0 has index 70000 at or past its 3 vertices; import refused"},
      {3, {}, {0, 1, 2, 2, 3, 9}, "glb: box.glb mesh 0 primitive 0 has index 3 at or past its 3 vertices; import refused"},
      {65537, {0, 1, 65537}, {}, "glb: box.glb mesh 0 primitive 0 has index 65537 at or past its 65537 vertices; import refused"},
  };
  for (const Case& c : cases) {
    ModelTestArena arena;
    LogCapture log;
    OnePrimitive one(4, positions(c.vertices));
    one.idx32 = c.idx32;
    one.idx16 = c.idx16;
    one.finish();
    EXPECT_FALSE(import_triangulate_primitives(&one.doc, "box.glb", &arena.alloc)) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

TEST(ModelImportMesh, FlatNormalsAndWelding) {
  ModelTestArena arena;
  // A quad in z = 0 and a bent triangle beside it, without normals, plus a zero-area triangle:
  // the quad's two triangles share their edge (equal normals), the bent one keeps its own corners,
  // and the zero-area triangle's corners get (0, 0, 1) and so weld with the quad's.
  OnePrimitive one(4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 1});
  one.idx16 = {0, 1, 2, 0, 2, 3, 1, 4, 2, 0, 1, 1};
  one.finish();
  ASSERT_TRUE(import_triangulate_primitives(&one.doc, "t", &arena.alloc));
  import_generate_normals_tangents(&one.doc, &arena.alloc);
  const GltfPrimitive& p = one.prim;
  EXPECT_EQ(12u, p.index_count);
  EXPECT_EQ(4u + 3u, p.vertex_count);
  ASSERT_EQ(3 * p.vertex_count, p.normal.count);
  std::vector<u32> idx = indices_of(&p);
  EXPECT_EQ((std::vector<u32>{0, 1, 2, 0, 2, 3, 4, 5, 6, 0, 1, 1}), idx);
  for (u32 k : {0u, 1u, 2u, 3u}) {
    const f32* n = p.normal.data + 3 * k;
    EXPECT_EQ(0.0f, n[0]);
    EXPECT_EQ(0.0f, n[1]);
    EXPECT_EQ(1.0f, n[2]);
  }
  const f32* bent = p.normal.data + 3 * 4;
  EXPECT_NEAR(1.0f, sqrtf(bent[0] * bent[0] + bent[1] * bent[1] + bent[2] * bent[2]), 1e-6f);
  EXPECT_GT(fabsf(bent[0]), 0.1f);
}

TEST(ModelImportMesh, WeldComparesBytes) {
  ModelTestArena arena;
  // Corners 0 and 3 differ only in the sign of a zero; corners 1 and 4 are identical.
  OnePrimitive one(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, -0.0f, 0, 0, 1, 0, 0, 0, 1, 1});
  one.nrm = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  one.finish();
  one.prim.index_count = 0;
  one.prim.indices = nullptr;
  ModelTestArena scratch;
  primitive_weld(&one.prim, &arena.alloc, &scratch.alloc);
  EXPECT_EQ(5u, one.prim.vertex_count);
  EXPECT_EQ((std::vector<u32>{0, 1, 2, 3, 1, 4}), indices_of(&one.prim));
}

void expect_tangent(const f32* t, f32 x, f32 y, f32 z, f32 w) {
  EXPECT_NEAR(x, t[0], 1e-6f);
  EXPECT_NEAR(y, t[1], 1e-6f);
  EXPECT_NEAR(z, t[2], 1e-6f);
  EXPECT_EQ(w, t[3]);
}

TEST(ModelImportTangent, SingleTriangles) {
  ModelTestArena arena;
  const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const f32 nrm[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  struct Case {
    f32 uv[6];
    f32 x, y, z, w;
  } cases[] = {
      {{0, 0, 1, 0, 0, 1}, 1, 0, 0, 1},
      {{0, 0, 1, 0, 0, -1}, 1, 0, 0, -1},   // mirrored v
      {{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 1, 0, 0, -1},  // no texture area: the initial space
  };
  for (const Case& c : cases) {
    f32 out[12];
    mesh_generate_tangents(pos, nrm, c.uv, 1, out, &arena.alloc);
    for (u32 v = 0; v < 3; v++) expect_tangent(out + 4 * v, c.x, c.y, c.z, c.w);
  }
  // A degenerate triangle beside a good one takes the good corner's space; NaN positions weld with
  // nothing and still give valid signs.
  const f32 pos2[18] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, NAN, 1, 0};
  const f32 nrm2[18] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  const f32 uv2[12] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  f32 out2[24];
  mesh_generate_tangents(pos2, nrm2, uv2, 2, out2, &arena.alloc);
  for (u32 v = 0; v < 3; v++) expect_tangent(out2 + 4 * v, 1, 0, 0, 1);
  expect_tangent(out2 + 12, 1, 0, 0, 1);  // degenerate: corner (0,0,0) with uv (0,0) welds to corner 0
  for (u32 v = 3; v < 6; v++) EXPECT_EQ(1.0f, fabsf(out2[4 * v + 3]));
}

// Every generated tangent is unit length, orthogonal to its normal and carries the sign of the
// texture mapping's orientation of each triangle that uses it.
void check_tangents(const GltfPrimitive& p) {
  ASSERT_EQ(4 * p.vertex_count, p.tangent.count);
  std::vector<u32> idx = indices_of(&p);
  for (u32 v = 0; v < p.vertex_count; v++) {
    const f32* t = p.tangent.data + 4 * v;
    const f32* n = p.normal.data + 3 * v;
    EXPECT_NEAR(1.0f, sqrtf(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), 1e-4f) << v;
    EXPECT_NEAR(0.0f, t[0] * n[0] + t[1] * n[1] + t[2] * n[2], 1e-4f) << v;
  }
  for (size_t k = 0; k + 2 < idx.size(); k += 3) {
    const f32* a = p.texcoord0.data + 2 * idx[k];
    const f32* b = p.texcoord0.data + 2 * idx[k + 1];
    const f32* c = p.texcoord0.data + 2 * idx[k + 2];
    f32 area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (fabsf(area) < 1e-9f) continue;
    for (u32 m = 0; m < 3; m++) EXPECT_EQ(area > 0 ? 1.0f : -1.0f, p.tangent.data[4 * idx[k + m] + 3]) << k;
  }
}

TEST(ModelImportTangent, BoxTexturedAndUvSphere) {
  ModelTestArena arena;
  GltfDocument doc;
  ASSERT_TRUE(model_geometry_parse_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/BoxTextured/BoxTextured.gltf"), &doc, &arena.alloc));
  ASSERT_GE(doc.texture_count, 1u);
  doc.materials[doc.meshes[0].primitives[0].material].normal_texture = 0;
  ASSERT_TRUE(import_triangulate_primitives(&doc, "box", &arena.alloc));
  import_generate_normals_tangents(&doc, &arena.alloc);
  check_tangents(doc.meshes[0].primitives[0]);
  EXPECT_EQ(24u, doc.meshes[0].primitives[0].vertex_count);

  // A UV sphere with a seam column, smooth normals.
  const u32 rings = 12, segs = 16;
  std::vector<f32> pos, nrm, uv;
  std::vector<u32> idx;
  for (u32 r = 0; r <= rings; r++)
    for (u32 s = 0; s <= segs; s++) {
      f32 th = 3.14159265f * (f32)r / rings, ph = 2 * 3.14159265f * (f32)s / segs;
      f32 x = sinf(th) * cosf(ph), y = cosf(th), z = sinf(th) * sinf(ph);
      pos.insert(pos.end(), {x, y, z});
      nrm.insert(nrm.end(), {x, y, z});
      uv.insert(uv.end(), {(f32)s / segs, (f32)r / rings});
    }
  for (u32 r = 0; r < rings; r++)
    for (u32 s = 0; s < segs; s++) {
      u32 a = r * (segs + 1) + s, b = a + segs + 1;
      idx.insert(idx.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  OnePrimitive one(4, pos);
  one.nrm = nrm;
  one.uv = uv;
  one.idx32 = idx;
  one.finish();
  one.with_normal_map();
  ASSERT_TRUE(import_triangulate_primitives(&one.doc, "sphere", &arena.alloc));
  import_generate_normals_tangents(&one.doc, &arena.alloc);
  check_tangents(one.prim);
}

}  // namespace
