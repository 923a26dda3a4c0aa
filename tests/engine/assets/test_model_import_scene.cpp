// Node transforms against an independent double-precision reference, static-mesh baking, the node
// array, skin unification and the joint arrays.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_skin.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Reference: the node's matrix built column by column by rotating each scaled axis with the
// (normalised) quaternion, v' = v + 2w(q×v) + 2q×(q×v), in double precision.
void reference_trs(const f64 t[3], const f64 q_in[4], const f64 s[3], f64 out[16]) {
  // The length must not be zero, or the division below gives NaN; the random quaternions of the
  // test are practically certain to meet this.
  f64 len = sqrt(q_in[0] * q_in[0] + q_in[1] * q_in[1] + q_in[2] * q_in[2] + q_in[3] * q_in[3]);
  f64 q[4] = {q_in[0] / len, q_in[1] / len, q_in[2] / len, q_in[3] / len};
  for (u32 c = 0; c < 3; c++) {
    f64 v[3] = {0, 0, 0};
    v[c] = s[c];
    // u is q × v and uu is q × u, the two cross products of the formula above; q[3] is the real
    // part w.
    f64 u[3] = {q[1] * v[2] - q[2] * v[1], q[2] * v[0] - q[0] * v[2], q[0] * v[1] - q[1] * v[0]};
    f64 uu[3] = {q[1] * u[2] - q[2] * u[1], q[2] * u[0] - q[0] * u[2], q[0] * u[1] - q[1] * u[0]};
    // Matrices here are column-major: element (row r, column c) is at c * 4 + r, and the
    // translation fills 12 to 14.
    for (u32 r = 0; r < 3; r++) out[c * 4 + r] = v[r] + 2 * q[3] * u[r] + 2 * uu[r];
    out[c * 4 + 3] = 0;
  }
  out[12] = t[0], out[13] = t[1], out[14] = t[2], out[15] = 1;
}

// Computes a · b, so b acts on a point first. The product is built in a local array because the
// caller passes the same matrix as input and output.
void reference_mul(const f64 a[16], const f64 b[16], f64 out[16]) {
  f64 r[16];
  for (u32 c = 0; c < 4; c++)
    for (u32 row = 0; row < 4; row++) {
      f64 x = 0;
      for (u32 k = 0; k < 4; k++) x += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = x;
    }
  memcpy(out, r, sizeof r);
}

// Makes a root node without a mesh or skin. The three links must be set by hand, since a zeroed
// node would refer to mesh 0, skin 0 and parent 0.
GltfNode node_trs(const f32 t[3], const f32 q[4], const f32 s[3]) {
  GltfNode n = {};
  memcpy(n.translation, t, 12);
  memcpy(n.rotation, q, 16);
  memcpy(n.scale, s, 12);
  n.mesh = GLTF_NONE;
  n.skin = GLTF_NONE;
  n.parent = -1;
  return n;
}

TEST(ModelImportScene, TransformArithmeticAgainstAReference) {
  // The fixed seed gives the same 10000 cases on each run with one standard library, so a failing
  // index can be looked at again.
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1, 1), sc(0.2f, 3.0f), tr(-10, 10);
  for (u32 i = 0; i < 10000; i++) {
    f32 t[3] = {tr(rng), tr(rng), tr(rng)}, q[4] = {u(rng), u(rng), u(rng), u(rng)}, s[3] = {sc(rng), sc(rng), sc(rng)};
    // One case in four has a uniform scale; the others scale the axes unevenly, which brings shear
    // into the chained matrices.
    if (i % 4 == 1) s[1] = s[2] = s[0];
    // Exporters write slightly non-unit quaternions: the node still gets a pure rotation.
    GltfNode nodes[3] = {node_trs(t, q, s), node_trs(t, q, s), node_trs(t, q, s)};
    f32 t2[3] = {tr(rng), tr(rng), tr(rng)}, q2[4] = {u(rng), u(rng), u(rng), u(rng)}, s2[3] = {sc(rng), sc(rng), sc(rng)};
    nodes[1] = node_trs(t2, q2, s2);
    nodes[1].parent = 0;
    // Node 2 keeps the transform of node 0 and hangs under node 1, so its world matrix is L0 · L1
    // · L0. The two reference products below build the same chain from the root down.
    nodes[2].parent = 1;
    GltfDocument doc = {};
    doc.node_count = 3;
    doc.nodes = nodes;
    f32 world[16];
    gltf_node_world_matrix(&doc, 2, world);
    f64 dt[3] = {t[0], t[1], t[2]}, dq[4] = {q[0], q[1], q[2], q[3]}, ds[3] = {s[0], s[1], s[2]};
    f64 dt2[3] = {t2[0], t2[1], t2[2]}, dq2[4] = {q2[0], q2[1], q2[2], q2[3]}, ds2[3] = {s2[0], s2[1], s2[2]};
    f64 l0[16], l1[16], w[16];
    reference_trs(dt, dq, ds, l0);
    reference_trs(dt2, dq2, ds2, l1);
    reference_mul(l0, l1, w);
    reference_mul(w, l0, w);
    // The tolerance grows with the largest element, and is at least 1e-5, because single-precision
    // rounding errors grow with the size of the numbers multiplied.
    f64 mx = 1;
    for (u32 k = 0; k < 16; k++) mx = fmax(mx, fabs(w[k]));
    for (u32 k = 0; k < 16; k++) ASSERT_NEAR(w[k], world[k], 1e-5 * mx) << "node " << i << " element " << k;
    // Decomposition of the local matrix gives the scale, the rotation (up to sign) and translation.
    f32 local[16], dtr[3], drot[4], dsc[3];
    gltf_node_local_matrix(&nodes[0], local);
    mat4_decompose(local, dtr, drot, dsc);
    f64 qlen = sqrt(dq[0] * dq[0] + dq[1] * dq[1] + dq[2] * dq[2] + dq[3] * dq[3]);
    f64 dot = 0;
    // q and −q are the same rotation, so the dot product of the two unit quaternions may be 1 or
    // −1; its absolute value is compared.
    for (u32 k = 0; k < 4; k++) dot += drot[k] * dq[k] / qlen;
    ASSERT_NEAR(1.0, fabs(dot), 1e-5) << i;
    for (u32 k = 0; k < 3; k++) {
      ASSERT_NEAR(s[k], dsc[k], 1e-5 * s[k]) << i;
      // Translation is compared exactly: it is copied through the matrix without arithmetic that
      // could round it.
      ASSERT_EQ(t[k], dtr[k]);
    }
    // Inverse: M · M⁻¹ = I.
    f32 inv[16], id[16];
    mat4_inverse(inv, world);
    mat4_mul(id, world, inv);
    // k % 5 == 0 picks elements 0, 5, 10 and 15, the diagonal.
    for (u32 k = 0; k < 16; k++) ASSERT_NEAR(k % 5 == 0 ? 1.0f : 0.0f, id[k], 1e-4f) << i;
  }
  f32 zero[16];
  // A quaternion of length zero cannot be normalised; the node has to come out unrotated instead
  // of filled with NaN.
  GltfNode z = node_trs((const f32[3]){1, 2, 3}, (const f32[4]){0, 0, 0, 0}, (const f32[3]){1, 1, 1});
  gltf_node_local_matrix(&z, zero);
  EXPECT_EQ(1.0f, zero[0]);
  EXPECT_EQ(1.0f, zero[5]);
  EXPECT_EQ(1.0f, zero[10]);
  EXPECT_EQ(0.0f, zero[1]);
  f32 singular[16] = {};
  // The target still holds the unrotated matrix with ones on its diagonal, so reading zeros below
  // proves that the inverse of a singular matrix is written as zeros and not skipped.
  mat4_inverse(zero, singular);
  for (f32 x : zero) EXPECT_EQ(0.0f, x);
}

TEST(ModelImportScene, ParentLoopEnds) {
  const f32 t[3] = {1, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
  GltfNode nodes[2] = {node_trs(t, q, s), node_trs(t, q, s)};
  // Each node is the other's parent, so a walk to the root would not end by itself. The walk is
  // cut off by the node count: with 2 nodes it takes the node and 3 ancestors, each adding 1 to x,
  // which gives 4.
  nodes[0].parent = 1;
  nodes[1].parent = 0;
  GltfDocument doc = {};
  doc.node_count = 2;
  doc.nodes = nodes;
  f32 w[16];
  gltf_node_world_matrix(&doc, 0, w);
  EXPECT_EQ(4.0f, w[12]);  // the node and node count + 1 ancestors
}

// A mesh of one triangle carried by a node of the given scale; returns the baked primitive.
struct BakeFixture {
  f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  f32 nrm[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  u16 idx[3] = {0, 1, 2};
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  GltfNode node = {};
  GltfDocument doc = {};
  // The document points into the fixture's own members, so the fixture must stay where it was
  // built; a copy would still point at the first one's arrays.
  BakeFixture(const f32 t[3], const f32 q[4], const f32 s[3]) {
    prim.mode = 4;
    prim.vertex_count = 3;
    prim.index_count = 3;
    prim.indices = idx;
    // The number in front is the count of floats, not of vertices: 3 vertices of 3 floats.
    prim.position = {9, pos};
    prim.normal = {9, nrm};
    prim.material = GLTF_NONE;
    mesh.primitive_count = 1;
    mesh.primitives = &prim;
    node = node_trs(t, q, s);
    // This must follow node_trs, which clears the mesh link.
    node.mesh = 0;
    doc.node_count = 1;
    doc.nodes = &node;
    doc.mesh_count = 1;
    doc.meshes = &mesh;
  }
};

TEST(ModelImportScene, StaticBakeCases) {
  const f32 zero[3] = {0, 0, 0}, unit[4] = {0, 0, 0, 1}, one[3] = {1, 1, 1}, mirror[3] = {-1, 1, 1};
  {
    BakeFixture f(zero, unit, one);
    f32 before[9];
    memcpy(before, f.pos, sizeof before);
    import_bake_static_meshes(&f.doc);
    EXPECT_EQ(0, memcmp(before, f.pos, sizeof before)) << "identity leaves the vertices untouched";
  }
  {
    // Vertex 1 starts at x = 1 and is mirrored to −1; vertex 0 starts at z = 0 and is moved to 5.
    // The normals point along z, which the mirror on x leaves alone.
    const f32 t[3] = {0, 0, 5};
    BakeFixture f(t, unit, mirror);
    import_bake_static_meshes(&f.doc);
    EXPECT_EQ(-1.0f, f.pos[3]);
    EXPECT_EQ(5.0f, f.pos[2]);
    EXPECT_EQ((std::vector<u16>{0, 2, 1}), std::vector<u16>(f.idx, f.idx + 3)) << "a mirror swaps the winding";
    EXPECT_EQ(1.0f, f.nrm[2]);
    f32 local[16], tr[3], rot[4], sc[3];
    gltf_node_local_matrix(&f.node, local);
    mat4_decompose(local, tr, rot, sc);
    // The node still carries the mirror after the bake. Its sign is reported on the three axes
    // together, so the rotation left over is diag(1, −1, −1), a half turn about x with the
    // quaternion (±1, 0, 0, 0).
    EXPECT_EQ(-1.0f, sc[0]);
    EXPECT_EQ(-1.0f, sc[1]);
    EXPECT_EQ(-1.0f, sc[2]);
    // The rotation compensates: rotation · (−1 on every axis) = the mirror.
    EXPECT_NEAR(1.0f, fabsf(rot[0]), 1e-6f);
    EXPECT_NEAR(0.0f, rot[3], 1e-6f);
  }
}

// The bake transforms four vertices at a time and the rest one by one: every vertex must come
// out bit for bit as it does alone, at every count and position in the array, under a rotated,
// mirroring, unevenly scaled node, a zero normal and a NaN included.
TEST(ModelImportScene, StaticBakeVerticesAgreeAtAnyCount) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> u(-3.0f, 3.0f);
  const f32 t[3] = {0.5f, -2.0f, 7.25f}, s[3] = {-1.5f, 0.25f, 3.0f};
  f32 q[4] = {0.2f, -0.4f, 0.1f, 0.85f};
  const f32 ql = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (f32& c : q) c /= ql;
  // Counts 1 to 11 cover zero, one and two groups of four with each possible remainder: 11 is 4 +
  // 4 + 3.
  for (u32 count = 1; count <= 11; ++count) {
    std::vector<f32> pos(count * 3), nrm(count * 3);
    for (f32& v : pos) v = u(rng);
    for (f32& v : nrm) v = u(rng);
    // Vertex 1 gets the zero normal and the last vertex a NaN in y. The NaN waits for a third
    // vertex so that the two do not land on the same one.
    if (count > 1) nrm[3] = nrm[4] = nrm[5] = 0.0f;
    if (count > 2) nrm[3 * (count - 1) + 1] = NAN;
    // Both sets start as the same bytes, and the untouched originals remain to show that the bake
    // did move the points.
    std::vector<f32> whole_pos = pos, whole_nrm = nrm, one_pos = pos, one_nrm = nrm;
    // One primitive of `count` vertices, and `count` primitives of one vertex each.
    std::vector<GltfPrimitive> prims(count + 1);
    for (GltfPrimitive& p : prims) {
      p = GltfPrimitive{};
      p.mode = 4;
      p.material = GLTF_NONE;
    }
    prims[0].vertex_count = count;
    prims[0].position = {count * 3, whole_pos.data()};
    prims[0].normal = {count * 3, whole_nrm.data()};
    // Primitive v + 1 sees vertex v alone, in a separate buffer, so no vertex is transformed
    // twice. A lone vertex cannot fill a group of four and takes the one-by-one path.
    for (u32 v = 0; v < count; ++v) {
      prims[v + 1].vertex_count = 1;
      prims[v + 1].position = {3, one_pos.data() + v * 3};
      prims[v + 1].normal = {3, one_nrm.data() + v * 3};
    }
    GltfMesh mesh = {};
    mesh.primitive_count = count + 1;
    mesh.primitives = prims.data();
    GltfNode node = node_trs(t, q, s);
    node.mesh = 0;
    GltfDocument doc = {};
    doc.node_count = 1;
    doc.nodes = &node;
    doc.mesh_count = 1;
    doc.meshes = &mesh;
    import_bake_static_meshes(&doc);
    EXPECT_NE(0, memcmp(pos.data(), whole_pos.data(), pos.size() * 4)) << "the node moves the points";
    // Comparing bytes is stricter than comparing floats: it tells 0 from −0, and it lets equal NaN
    // bits match where == would fail.
    EXPECT_EQ(0, memcmp(one_pos.data(), whole_pos.data(), pos.size() * 4)) << count << " points";
    EXPECT_EQ(0, memcmp(one_nrm.data(), whole_nrm.data(), nrm.size() * 4)) << count << " normals";
    if (count > 1) {
      // Dividing a zero normal by its length would turn it into NaN.
      EXPECT_EQ(0.0f, whole_nrm[3]) << "a zero normal stays zero";
    }
    if (count > 2) {
      EXPECT_TRUE(isnan(whole_nrm[3 * (count - 1) + 1]));
    }
  }
}

TEST(ModelImportScene, NodeArrayAndMeshNodes) {
  model_test_lane();
  LogCapture log;
  const f32 t[3] = {0, 1, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
  GltfNode nodes[4] = {node_trs(t, q, s), node_trs(t, q, s), node_trs(t, q, s), node_trs(t, q, s)};
  char name[] = "root", extras[] = "{\"a\":1}";
  nodes[0].name = name;
  nodes[0].extras = extras;
  nodes[1].parent = 0;  // joint
  nodes[2].parent = 1;  // a socket under the joint, carrying mesh 0 (hidden)
  nodes[2].mesh = 0;
  // Mesh 0 now hangs on nodes 2 and 3. The lookup takes the first and logs a warning about the
  // others.
  nodes[3].mesh = 0;
  u32 joints[1] = {1};
  GltfSkin skin = {};
  skin.joint_count = 1;
  skin.joints = joints;
  skin.skeleton = GLTF_NONE;
  GltfMesh mesh = {};
  GltfDocument doc = {};
  doc.node_count = 4;
  doc.nodes = nodes;
  doc.skin_count = 1;
  doc.skins = &skin;
  doc.mesh_count = 1;
  doc.meshes = &mesh;
  EXPECT_EQ(2, import_mesh_node(&doc, 0));
  EXPECT_TRUE(log.contains("glb: mesh 0 is referenced by several nodes; joint attachment uses node 2 only"));
  // Starts at a wrong value so that the 0 below shows the joint was written. That 0 is a position
  // in the skin's joint list, where node 1 is entry 0, not a node index.
  u32 joint = 9;
  f32 m[16];
  EXPECT_TRUE(import_mesh_attachment(&doc, 0, &joint, m));
  EXPECT_EQ(0u, joint);
  // The matrix is relative to the joint: the socket is 1 above it, although it is 3 above the
  // model's origin.
  EXPECT_EQ(1.0f, m[13]);

  Arena* arena = arena_create(GB(1), MB(1));
  ModelTestArena out;
  BlobBuilder b;
  blob_builder_begin(&b, arena);
  ModelBlobAsset* model = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
  // −1 says that mesh 0 has no counterpart in the model, so node 2 is written with 0xFFFFFFFF as
  // its mesh.
  const i32 remap[1] = {-1};
  import_write_model_nodes(&b, model, &doc, remap, 1, &out.alloc);
  const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The armature transform is filled in before the joints are written, because writing them
  // derives armature_scale from it.
  memcpy(model->armature_transform, identity, 64);
  import_write_model_joints(&b, model, &doc, nullptr, 1);
  // Filled in once the arrays have been added, so that the size covers them too.
  blob_header_fill(&model->header, "ModelBlobAsset", b.size);
  // From here model points at the finished blob in the other allocator; the builder's own memory
  // goes away with the arena below.
  model = (ModelBlobAsset*)blob_builder_finish(&b, &out.alloc);
  blob_builder_end(&b);
  arena_destroy(arena);
  ASSERT_EQ(4u * 152, model->nodes.size);
  EXPECT_EQ(152u, model->nodes.type_size);
  EXPECT_EQ(reflect_typehash("ModelNodeBlobAsset"), model->nodes.typehash);
  // Offsets in the blob count from the address of the field that holds them, not from the start of
  // the blob.
  const ModelNodeBlobAsset* n = (const ModelNodeBlobAsset*)((const u8*)&model->nodes + model->nodes.offset);
  EXPECT_STREQ("root", blob_string_get(&n[0].name));
  EXPECT_STREQ("{\"a\":1}", blob_string_get(&n[0].extras));
  // A node without a name gets length 0 and offset 0 instead of a reference to an empty string.
  EXPECT_EQ(0u, n[1].name.len);
  EXPECT_EQ(0, n[1].name.offset);
  EXPECT_EQ(1u, n[1].flags);
  EXPECT_EQ(2u, n[2].flags);
  EXPECT_EQ(0xFFFFFFFFu, n[2].mesh);
  // Stored one higher so that 0 can mean no attachment: joint 0 becomes 1, and the root node reads
  // 0.
  EXPECT_EQ(1u, n[2].attach_joint_plus_one);
  EXPECT_EQ(1.0f, n[2].attach_position[1]);
  EXPECT_EQ(0u, n[0].attach_joint_plus_one);
  EXPECT_EQ(3.0f, n[2].model_position[1]);
  ASSERT_EQ(88u, model->joints.size);
  const JointBlobAsset* j = (const JointBlobAsset*)((const u8*)&model->joints + model->joints.offset);
  // The joint's parent node exists but is not in the skin, so among the joints it is a root.
  EXPECT_EQ(-1, j[0].parent_index);
  EXPECT_EQ(0u, j[0].children.size);
  EXPECT_EQ(0u, j[0].children.typehash);
  EXPECT_EQ(72u, model->skin_binds.type_size);
  // An empty array still records the size of its element type.
  EXPECT_EQ(0u, model->skin_binds.size);
  EXPECT_EQ(4u, model->joint_order.size);
}

// ---- skins ------------------------------------------------------------------------------------

// Nodes in a chain (node i's parent is i − 1, each 1 up), one skinned mesh whose vertices use the
// given joints of skin 0, and skins over the given node lists with the given inverse binds.
struct SkinFixture {
  std::vector<GltfNode> nodes;
  std::vector<std::vector<u32>> joint_lists;
  std::vector<std::vector<f32>> ibms;
  std::vector<GltfSkin> skins;
  std::vector<f32> pos, wgt;
  std::vector<u16> joints;
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  GltfDocument doc = {};
  // In a chain, node i rests at height i + 1. Without one the nodes are separate roots, which lets
  // the limit tests make tens of thousands of them without deep parent walks.
  explicit SkinFixture(u32 node_count, bool chain = true) {
    const f32 t[3] = {0, 1, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    for (u32 i = 0; i < node_count; i++) {
      nodes.push_back(node_trs(t, q, s));
      if (chain && i) nodes[i].parent = (i32)i - 1;
    }
  }
  void add_skin(std::vector<u32> list, std::vector<f32> ibm) {
    joint_lists.push_back(std::move(list));
    ibms.push_back(std::move(ibm));
  }
  // Vertices: one per entry, influenced by (skin-local) joint j with weight 1.
  void mesh_on(u32 node, u32 skin, std::vector<u16> influences) {
    for (u16 j : influences) {
      pos.insert(pos.end(), {0, 0, 0});
      // Four joint slots and four weights per vertex: the influence sits in the first, the others
      // have weight 0. Vertex k therefore has its joint at index 4k.
      joints.insert(joints.end(), {j, 0, 0, 0});
      wgt.insert(wgt.end(), {1, 0, 0, 0});
    }
    prim.mode = 4;
    prim.vertex_count = (u32)influences.size();
    prim.material = GLTF_NONE;
    mesh.primitive_count = 1;
    mesh.primitives = &prim;
    nodes[node].mesh = 0;
    nodes[node].skin = skin;
  }
  // Call this last: it takes pointers into the vectors, and adding a skin or vertices afterwards
  // could move their storage.
  GltfDocument* finish() {
    skins.resize(joint_lists.size());
    for (size_t k = 0; k < skins.size(); k++) {
      GltfSkin& s = skins[k];
      s = {};
      s.joint_count = (u32)joint_lists[k].size();
      s.joints = joint_lists[k].data();
      s.inverse_bind_count = (u32)ibms[k].size() / 16;
      // Without matrices the pointer is null, as for a skin whose file gives no inverse binds.
      s.inverse_bind_matrices = ibms[k].empty() ? nullptr : ibms[k].data();
      s.skeleton = GLTF_NONE;
    }
    if (!pos.empty()) {
      prim.position = {(u32)pos.size(), pos.data()};
      prim.weights0 = {(u32)wgt.size(), wgt.data()};
      prim.joint_count = (u32)joints.size();
      prim.joints0 = joints.data();
      doc.mesh_count = 1;
      doc.meshes = &mesh;
    }
    doc.node_count = (u32)nodes.size();
    doc.nodes = nodes.data();
    doc.skin_count = (u32)skins.size();
    doc.skins = skins.data();
    return &doc;
  }
  // The inverse of node i's rest world matrix (a translation down the chain), times an offset.
  static std::vector<f32> rest(u32 i, f32 offset_x = 0) {
    // Column-major, so the translation is in the last row as written. Node 2 rests at y = 3 and
    // gets −3 here.
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, offset_x, -(f32)(i + 1), 0, 1};
  }
};

std::vector<f32> concat(std::initializer_list<std::vector<f32>> parts) {
  std::vector<f32> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ModelImportSkin, UnificationCases) {
  ModelTestArena arena;
  {
    // Rest-pose binds: nothing baked, order kept, no message.
    LogCapture log;
    SkinFixture f(4);
    // The joint list is deliberately out of node order, and the vertices refer to positions in it:
    // joint 0 is node 3.
    f.add_skin({3, 1, 2}, concat({SkinFixture::rest(3), SkinFixture::rest(1), SkinFixture::rest(2)}));
    f.mesh_on(0, 0, {0, 1, 2});
    ASSERT_TRUE(import_unify_skins(f.finish(), "m", &arena.alloc));
    EXPECT_EQ(1u, f.doc.skin_count);
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), std::vector<u32>(f.doc.skins[0].joints, f.doc.skins[0].joints + 3));
    EXPECT_EQ((std::vector<u16>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), f.joints);
    EXPECT_FALSE(log.contains("skin(s) -> one palette"));
  }
  {
    // A common offset (every C = translate(0.5, 0, 0)): baked into the vertices once.
    LogCapture log;
    SkinFixture f(3);
    // Both binds are off by the same 0.5 in x, so the shift can move into the vertices: x goes
    // from 0 to 0.5, and the binds become plain rest inverses.
    f.add_skin({1, 2}, concat({SkinFixture::rest(1, 0.5f), SkinFixture::rest(2, 0.5f)}));
    f.mesh_on(0, 0, {0, 1});
    ASSERT_TRUE(import_unify_skins(f.finish(), "m", &arena.alloc));
    EXPECT_EQ(0.5f, f.pos[0]);
    EXPECT_NEAR(0.0f, f.doc.skins[0].inverse_bind_matrices[12], 1e-6f);
    EXPECT_EQ(1u, log.count("glb: m 1 skin(s) -> one palette: 2 joints, 0 skin binds, 1 bind shape(s) baked"));
  }
  {
    // Two skins sharing node 2: equal binds share the palette entry; a different bind that the
    // second skin's vertices use becomes a skin bind, indexed after the palette.
    LogCapture log;
    SkinFixture f(4);
    f.add_skin({1, 2}, concat({SkinFixture::rest(1), SkinFixture::rest(2)}));
    // Node 2 is also in the first skin, but here its bind is shifted by 3 in x while node 3 has
    // its rest bind. No single shift fits both, so nothing can be baked.
    f.add_skin({2, 3}, concat({SkinFixture::rest(2, 3.0f), SkinFixture::rest(3)}));
    f.mesh_on(0, 1, {0, 1, 1});
    // The first skin's mesh-less joints count as all used; the second's vertices use both joints.
    ASSERT_TRUE(import_unify_skins(f.finish(), "m", &arena.alloc));
    const GltfSkin& s = f.doc.skins[0];
    // The first three entries are the palette; the fourth is node 2 again, carrying its second
    // bind. The count returned further down is the palette alone, 3 and not 4.
    EXPECT_EQ((std::vector<u32>{1, 2, 3, 2}), std::vector<u32>(s.joints, s.joints + s.joint_count));
    EXPECT_EQ(3u, f.joints[0]);  // joint 0 of skin 1 (node 2, other bind) → skin bind 0 → 3 + 0
    EXPECT_EQ(2u, f.joints[4]);  // node 3 → palette 2
    EXPECT_TRUE(log.contains("glb: m 2 skin(s) -> one palette: 3 joints, 1 skin binds, 0 bind shape(s) baked"));
    u32 n = 0;
    EXPECT_TRUE(import_skins_unified(&f.doc, &n));
    EXPECT_EQ(3u, n);
  }
  {
    // A joint index past the skin's joints becomes joint 0.
    SkinFixture f(3);
    f.add_skin({1, 2}, concat({SkinFixture::rest(1), SkinFixture::rest(2)}));
    f.mesh_on(0, 0, {1, 7});
    ASSERT_TRUE(import_unify_skins(f.finish(), "m", &arena.alloc));
    EXPECT_EQ(0u, f.joints[4]);
  }
}

TEST(ModelImportSkin, SkinningMatrixLimit) {
  ModelTestArena arena;
  // Tries the largest count that passes and the first that fails, since an off-by-one in the check
  // would show at one of them.
  for (u32 count : {65535u, 65536u}) {
    LogCapture log;
    SkinFixture f(count, false);
    std::vector<u32> list(count);
    for (u32 i = 0; i < count; i++) list[i] = i;
    f.add_skin(list, {});
    bool ok = import_unify_skins(f.finish(), "big", &arena.alloc);
    EXPECT_EQ(count == 65535, ok) << count;
    EXPECT_EQ(count != 65535, log.contains("glb: big needs 65536 skinning matrices (max 65535)")) << count;
  }
}

TEST(ModelImportSkin, SynthesizedJointLimit) {
  ModelTestArena arena;
  for (u32 count : {255u, 256u}) {
    LogCapture log;
    SkinFixture f(count, false);
    std::vector<GltfChannel> channels(count);
    // Each channel moves a different node, so as many nodes need a joint as there are channels.
    for (u32 i = 0; i < count; i++) channels[i] = GltfChannel{GLTF_PATH_TRANSLATION, i, 0, GLTF_NONE, GLTF_NONE, {}, {}};
    GltfAnimation anim = {};
    anim.channel_count = count;
    anim.channels = channels.data();
    GltfDocument* doc = f.finish();
    doc->animation_count = 1;
    doc->animations = &anim;
    u32 n = 0;
    // Over the limit the result is null, the count is 0 and the reason is logged.
    u32* list = import_collect_rig_nodes(doc, "anim", true, &n, nullptr, &arena.alloc);
    EXPECT_EQ(count == 255, list != nullptr);
    EXPECT_EQ(count == 255 ? 255u : 0u, n);
    EXPECT_EQ(count != 255, log.contains("glb: anim would synthesize 256 joints (max 255)"));
    if (list) {
      import_synthesize_skin(doc, list, n, &arena.alloc);
      EXPECT_STREQ("synthesized", doc->skins[0].name);
      EXPECT_EQ(255u, doc->skins[0].joint_count);
    }
  }
}

TEST(ModelImportSkin, NoSkinWritesFourEmptyArrays) {
  model_test_lane();
  Arena* arena = arena_create(GB(1), MB(1));
  BlobBuilder b;
  blob_builder_begin(&b, arena);
  ModelBlobAsset* model = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
  // The scale is −2 on x and 2 on the other axes, set before the joints are written;
  // armature_scale must come out as −2, sign included, even with no joints.
  model->armature_transform[0] = -2, model->armature_transform[5] = 2, model->armature_transform[10] = 2;
  model->armature_transform[15] = 1;
  GltfDocument doc = {};
  import_write_model_joints(&b, model, &doc, nullptr, 0);
  // The element sizes and type hash are recorded although there is no skin, so a reader can still
  // check the types of the empty arrays.
  EXPECT_EQ(88u, model->joints.type_size);
  EXPECT_EQ(8u, model->joint_names.type_size);
  EXPECT_EQ(4u, model->joint_order.type_size);
  EXPECT_EQ(72u, model->skin_binds.type_size);
  EXPECT_EQ(reflect_typehash("SkinBindBlobAsset"), model->skin_binds.typehash);
  EXPECT_EQ(0u, model->joints.size + model->joint_names.size + model->joint_order.size + model->skin_binds.size);
  // The blob is read straight from the builder's arena and not finished, so the checks must come
  // before the arena is destroyed.
  EXPECT_EQ(-2.0f, model->armature_scale);
  blob_builder_end(&b);
  arena_destroy(arena);
}

}  // namespace
