// Node animation merged into one skinned mesh, blendshape coding, and real glTF models prepared,
// written, checked as a load would and decoded again through the renderer's reader.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_anim.h"
#include "engine/assets/model_import_blendshape.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_geometry.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_submesh.h"
#include "lib/codec/codec_ans.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// ---- node animation ---------------------------------------------------------------------------

// Root node 0 and node 1 ("box", child of 0) carrying a cube; one animation whose channels read
// float arrays through hand-made accessors.
struct AnimFixture {
  std::vector<f32> pos, nrm;
  std::vector<u16> idx;
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  GltfNode nodes[2] = {};
  u32 children[1] = {1};
  char box_name[4] = "box";
  // Each inner vector is the storage of one accessor, at the same index. finish() takes pointers
  // into these arrays, so they must not be added to or resized afterwards.
  std::vector<std::vector<f32>> arrays;
  std::vector<const u8*> buffer_data;
  std::vector<u32> buffer_size;
  std::vector<GltfBufferView> views;
  std::vector<GltfAccessor> accessors;
  std::vector<GltfChannel> channels;
  GltfMorphTarget target = {};
  GltfData data = {};
  GltfAnimation anim = {};
  GltfDocument doc = {};
  // Builds the rest state that the tests then adjust: a unit cube on node 1, moved 3 along x,
  // under an untransformed root. Tests change the nodes, channels or primitive first and call
  // finish() last.
  AnimFixture() {
    // Corners 0 to 3 lie in the z = 0 plane and 4 to 7 repeat them at z = 1. Corner 2 is (1, 1,
    // 0), which the baked-scale case relies on.
    pos = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    for (u32 v = 0; v < 8; v++) nrm.insert(nrm.end(), {0, 1, 0});
    idx = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    for (GltfNode& n : nodes) {
      // A zeroed node would have a zero quaternion and zero scale, which collapse everything below
      // it. w = 1 and scale 1 make it the identity.
      n.rotation[3] = 1;
      n.scale[0] = n.scale[1] = n.scale[2] = 1;
      n.mesh = n.skin = GLTF_NONE;
      n.parent = -1;
    }
    nodes[0].child_count = 1;
    nodes[0].children = children;
    nodes[1].parent = 0;
    nodes[1].mesh = 0;
    nodes[1].name = box_name;
    nodes[1].translation[0] = 3;
  }
  // Stores the floats and returns their index. finish() makes one buffer, one view and one
  // accessor per array in the same order, so this number is already the accessor index that a
  // channel can hold.
  u32 accessor(std::vector<f32> values) {
    arrays.push_back(std::move(values));
    return (u32)arrays.size() - 1;
  }
  // Adds a linear channel on node 1. The values lie flat, one group of components per key: two
  // translation keys need six floats.
  void channel(u32 path, std::vector<f32> keys, std::vector<f32> values) {
    u32 in = accessor(std::move(keys)), out = accessor(std::move(values));
    channels.push_back(GltfChannel{path, 1, GLTF_LINEAR, in, out, {}, {}});
  }
  // Wires the vectors into the document by raw pointer, so it runs once, after the last channel()
  // call. A later push_back could move the storage and leave the document pointing at freed
  // memory, and a second call would append every buffer and accessor again.
  GltfDocument* finish() {
    for (size_t i = 0; i < arrays.size(); i++) {
      buffer_data.push_back((const u8*)arrays[i].data());
      buffer_size.push_back((u32)arrays[i].size() * 4);
      views.push_back(GltfBufferView{(u32)i, 0, (u32)arrays[i].size() * 4, 0});
      GltfAccessor a = {};
      a.buffer_view = (u32)i;
      a.component_type = GLTF_FLOAT;
      a.type = GLTF_SCALAR;
      // The accessors are scalar, so the count is the number of floats and not of keys: two vec3
      // keys give a count of 6.
      a.count = (u32)arrays[i].size();
      // Zero would name view 0 as sparse data, so the absence of sparse data has to be marked with
      // GLTF_NONE.
      a.sparse_indices_view = a.sparse_values_view = GLTF_NONE;
      accessors.push_back(a);
    }
    data.buffer_data = buffer_data.data();
    data.buffer_size = buffer_size.data();
    data.buffer_count = (u32)buffer_data.size();
    data.views = views.data();
    data.view_count = (u32)views.size();
    data.accessors = accessors.data();
    data.accessor_count = (u32)accessors.size();
    anim.channel_count = (u32)channels.size();
    anim.channels = channels.data();
    prim.mode = 4;
    prim.vertex_count = 8;
    prim.index_count = (u32)idx.size();
    prim.indices = idx.data();
    prim.indices_size = 2 * prim.index_count;
    prim.position = {(u32)pos.size(), pos.data()};
    prim.normal = {(u32)nrm.size(), nrm.data()};
    prim.material = GLTF_NONE;
    mesh.primitive_count = 1;
    mesh.primitives = &prim;
    doc.node_count = 2;
    doc.nodes = nodes;
    doc.mesh_count = 1;
    doc.meshes = &mesh;
    doc.animation_count = 1;
    doc.animations = &anim;
    doc.data = &data;
    return &doc;
  }
};

// Both channels move the box node and the scale stays uniform, so the merge must succeed. The
// checks then follow its result: nodes 0 and 1 become the joints, a new node 2 carries the mesh
// and skin, and the box node gives up its own mesh.
TEST(ModelImportAnim, NodeAnimationBecomesOneSkinnedMesh) {
  ModelTestArena arena;
  LogCapture log;
  AnimFixture f;
  // The first key equals the node's rest translation (3, 0, 0); the second lifts the box by 2 in
  // y.
  f.channel(GLTF_PATH_TRANSLATION, {0, 1}, {3, 0, 0, 3, 2, 0});
  f.channel(GLTF_PATH_SCALE, {0, 1}, {1, 1, 1, 2, 2, 2});
  ASSERT_TRUE(import_node_animation_to_skin(f.finish(), "a", &arena.alloc));
  EXPECT_TRUE(log.contains("glb: a -> synthesized skin (2 joints, 8 verts, 12 tris)"));
  GltfDocument& d = f.doc;
  ASSERT_EQ(1u, d.skin_count);
  EXPECT_EQ((std::vector<u32>{0, 1}), std::vector<u32>(d.skins[0].joints, d.skins[0].joints + 2));
  ASSERT_EQ(3u, d.node_count);
  EXPECT_STREQ("skinned_mesh", d.nodes[2].name);
  EXPECT_EQ(0u, d.nodes[2].mesh);
  EXPECT_EQ(0u, d.nodes[2].skin);
  EXPECT_EQ(GLTF_NONE, d.nodes[1].mesh);
  const GltfPrimitive& p = d.meshes[0].primitives[0];
  // The fixture's indices are 16-bit and there are just 8 vertices, yet the merged primitive holds
  // 32-bit ones. Readers of it must go by this flag and not by the vertex count.
  EXPECT_EQ(1u, p.indices_32bit);
  EXPECT_EQ(3.0f, p.position.data[0]);  // rest pose: the node's translation baked in
  for (u32 v = 0; v < 8; v++) {
    // Each vertex has four joint slots. The first names joint 1, the box node, with the full
    // weight, so the mesh follows that node rigidly.
    EXPECT_EQ(1u, p.joints0[4 * v]);
    EXPECT_EQ(1.0f, p.weights0.data[4 * v]);
  }
  // The inverse bind of the box joint undoes the node's rest transform.
  EXPECT_NEAR(-3.0f, d.skins[0].inverse_bind_matrices[16 + 12], 1e-6f);
}

// Four separate cases, each with its own fixture because the merge changes the document in place:
// changing non-uniform scale, constant non-uniform scale, morph targets, and a mirroring node.
TEST(ModelImportAnim, ScaleAndMorphRules) {
  ModelTestArena arena;
  {
    LogCapture log;
    AnimFixture f;
    // Only y grows, from 1 to 2, so the scale becomes non-uniform while playing and can't be held
    // by a joint pose.
    f.channel(GLTF_PATH_SCALE, {0, 1}, {1, 1, 1, 1, 2, 1});
    EXPECT_FALSE(import_node_animation_to_skin(f.finish(), "a", &arena.alloc));
    EXPECT_TRUE(log.contains(
        "glb: a animates non-uniform scale on node 'box'; imported as static (joint poses carry uniform scale only)"));
    EXPECT_EQ(0u, f.doc.skin_count);
    // A refusal must leave the document as it was: no skin is added and the primitive still has
    // the joint count of a default-built one.
    EXPECT_EQ(GltfPrimitive().joint_count, f.doc.meshes[0].primitives[0].joint_count);
  }
  {
    // Held at (1, 2, 1): the channel goes, the node's scale becomes 1 after the merge and its
    // vertices keep the scale of the rest pose.
    LogCapture log;
    AnimFixture f;
    f.nodes[1].scale[1] = 2;
    f.channel(GLTF_PATH_TRANSLATION, {0, 1}, {3, 0, 0, 3, 2, 0});
    // The y values 2 and 2.00005 differ by 0.00005, which must still count as constant. An exact
    // comparison would send this case down the refusal path.
    f.channel(GLTF_PATH_SCALE, {0, 1}, {1, 2, 1, 1, 2.00005f, 1});
    ASSERT_TRUE(import_node_animation_to_skin(f.finish(), "a", &arena.alloc));
    EXPECT_TRUE(log.contains("glb: a node 'box' has constant non-uniform scale (1, 2, 1); baked into the bind pose"));
    // The channel stays in the array with its node cleared, so the other channels keep their
    // indices.
    EXPECT_EQ(GLTF_NONE, f.channels[1].node);
    EXPECT_EQ(1.0f, f.doc.nodes[1].scale[1]);
    // Reads y of corner 2: 1 in the cube, times the baked scale of 2.
    EXPECT_EQ(2.0f, f.doc.meshes[0].primitives[0].position.data[3 * 2 + 1]);
  }
  {
    LogCapture log;
    AnimFixture f;
    f.channel(GLTF_PATH_TRANSLATION, {0, 1}, {3, 0, 0, 3, 2, 0});
    // 24 floats are one xyz delta for each of the 8 vertices.
    std::vector<f32> deltas(24, 0.5f);
    f.target.position = {24, deltas.data()};
    f.prim.target_count = 1;
    f.prim.targets = &f.target;
    EXPECT_FALSE(import_node_animation_to_skin(f.finish(), "a", &arena.alloc));
    EXPECT_TRUE(log.contains("glb: a has morph targets on a node-animated mesh; cannot merge for skinning"));
  }
  {
    // A mirroring node swaps the second and third index of each merged triangle.
    AnimFixture f;
    // A negative scale on one axis reverses the winding, so the merge must reorder the corners to
    // keep the faces pointing outwards.
    f.nodes[1].scale[0] = -1;
    f.channel(GLTF_PATH_TRANSLATION, {0, 1}, {3, 0, 0, 3, 2, 0});
    ASSERT_TRUE(import_node_animation_to_skin(f.finish(), "a", &arena.alloc));
    const u32* ix = (const u32*)f.doc.meshes[0].primitives[0].indices;
    // The cube's first triangle is 0, 2, 1 in the fixture and comes out as 0, 1, 2.
    EXPECT_EQ((std::vector<u32>{0, 1, 2}), std::vector<u32>(ix, ix + 3));
  }
}

// ---- blendshapes ------------------------------------------------------------------------------

std::vector<i16> decode(const BlobPtr& p, u64 count, Allocator* a) {
  // Decodes count values from a blob field. The offset counts from the address of the BlobPtr
  // itself, so the field is taken by reference; a copy would point at unrelated memory. The size
  // is that of the coded bytes, so the caller has to know the number of values.
  std::vector<i16> out(count);
  const u8* bytes = (const u8*)&p + p.offset;
  EXPECT_TRUE(ans_decode_i16(bytes, p.size, out.data(), count, a));
  return out;
}

// Follows three targets over 12 vertices through encoding, writing and decoding. The first moves
// one vertex, the second three, and the third moves all of them by too little to count.
TEST(ModelImportBlendshape, TargetsAreCodedPerSubmesh) {
  ModelTestArena arena;
  LogCapture log;
  const u32 V = 12;
  std::vector<f32> one(3 * V, 0.0f), three(3 * V, 0.0f), none(3 * V, 5e-8f);
  // Vertex 5 moves by 1 in x and is the one vertex this target touches.
  one[3 * 5] = 1.0f;
  // The y delta equals the vertex number, so vertices 3, 4 and 10 move by 3, 4 and 10 and the
  // quantized range runs from 3 to 10.
  for (u32 v : {3u, 4u, 10u}) three[3 * v + 1] = (f32)v;
  GltfMorphTarget targets[3] = {};
  targets[0].position = {3 * V, one.data()};
  targets[1].position = {3 * V, three.data()};
  targets[2].position = {3 * V, none.data()};
  GltfPrimitive part = {};
  part.vertex_count = V;
  part.target_count = 3;
  part.targets = targets;
  BlendshapeWorkList work = {};
  import_encode_blendshapes(&part, 4, nullptr, V, &work, &arena.alloc);
  // The third target's deltas of 5e-8 fall below what the encoder keeps, so it adds no work entry.
  ASSERT_EQ(2u, work.count);

  Arena* barena = arena_create(GB(1), MB(1));
  BlobBuilder b;
  blob_builder_begin(&b, barena);
  // This is the first allocation in the builder, so it sits at the start of the blob. That is why
  // the pointer returned by blob_builder_finish can be read as this same field.
  BlobPtr* field = (BlobPtr*)blob_builder_alloc(&b, sizeof(BlobPtr), 8);
  char n0[] = "one", n1[] = "three";
  char* names[3] = {n0, n1, nullptr};
  import_write_blendshape_targets(&b, field, 3, names, work.entries, work.count, &arena.alloc);
  u32 size = b.size;
  field = (BlobPtr*)blob_builder_finish(&b, &arena.alloc);
  blob_builder_end(&b);
  arena_destroy(barena);
  (void)size;
  // There are three records of 24 bytes: the target without moved vertices keeps its place, so
  // target numbers still match the source.
  ASSERT_EQ(3u * 24, field->size);
  EXPECT_EQ(reflect_typehash("BlendshapeTarget"), field->typehash);
  const BlendshapeTarget* t = (const BlendshapeTarget*)((const u8*)field + field->offset);
  EXPECT_STREQ("three", blob_string_get(&t[1].name));
  // A null name is written as an empty string, and the target that has it also has an empty
  // submesh list.
  EXPECT_EQ(0u, t[2].name.len);
  EXPECT_EQ(0u, t[2].submeshes.size);
  // The element size is filled in even for an empty array.
  EXPECT_EQ(64u, t[2].submeshes.type_size);
  ASSERT_EQ(64u, t[0].submeshes.size);
  const BlendshapeTargetSubmesh* s0 = (const BlendshapeTargetSubmesh*)((const u8*)&t[0].submeshes + t[0].submeshes.offset);
  // The 4 is the submesh number given to import_encode_blendshapes, carried through unchanged.
  EXPECT_EQ(4u, s0->submesh_index);
  EXPECT_EQ(1u, s0->affected_vertex_count);
  EXPECT_EQ(1.0f, s0->delta_min[0]);
  // With one moved vertex the minimum and maximum are equal. The extent is held at 1e-7 instead of
  // 0, so quantizing never divides by zero.
  EXPECT_EQ(1e-7f, s0->delta_extent[0]);
  EXPECT_EQ((std::vector<i16>{5}), decode(s0->compressed_indices, 1, &arena.alloc));
  // Each delta equals its own minimum, so all three components land on the lowest code, -2047.
  EXPECT_EQ((std::vector<i16>{-2047, -2047, -2047}), decode(s0->compressed_deltas, 3, &arena.alloc));
  const BlendshapeTargetSubmesh* s1 = (const BlendshapeTargetSubmesh*)((const u8*)&t[1].submeshes + t[1].submeshes.offset);
  EXPECT_EQ(3u, s1->affected_vertex_count);
  // Indices are stored as differences from the one before: 3, 4, 10 becomes 3, 1, 6. A reader has
  // to add them up in order.
  EXPECT_EQ((std::vector<i16>{3, 1, 6}), decode(s1->compressed_indices, 3, &arena.alloc));
  // Three components per vertex, interleaved: entry 1 is y of the first moved vertex and entry 7
  // is y of the third.
  std::vector<i16> q = decode(s1->compressed_deltas, 9, &arena.alloc);
  EXPECT_EQ(-2047, q[1]);  // y of vertex 3 is the minimum (trunc of −2047.5)
  EXPECT_EQ(2047, q[7]);           // y of vertex 10 is the maximum
  EXPECT_FALSE(log.contains("morph targets (max"));

  // 1,025 targets moving one vertex: one ERROR for the submesh.
  std::vector<GltfMorphTarget> many(1025);
  // All the targets share one delta array, so vertex 5 is moved by 1025 of them, one more than the
  // limit of 1024.
  for (GltfMorphTarget& m : many) m.position = {3 * V, one.data()};
  part.target_count = 1025;
  part.targets = many.data();
  BlendshapeWorkList work2 = {};
  import_encode_blendshapes(&part, 0, nullptr, V, &work2, &arena.alloc);
  // Going over the limit is reported but drops nothing here: every target still gets its work
  // entry.
  EXPECT_EQ(1025u, work2.count);
  EXPECT_EQ(1u, log.count("glb: submesh 0 has a vertex moved by 1025 morph targets (max 1024): the shader would drop the rest"));
}

// ---- real models ------------------------------------------------------------------------------

void ensure_types() {
  // Does nothing when the model type is already registered. Otherwise it rebuilds the table in
  // order: reset, built-in types, asset types, then finalize, after which the tests look types up
  // by hash.
  if (type_table_find(reflect_typehash("ModelBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// Holds the type table for the length of a test. The reset at the end empties the shared table, so
// the next ensure_types() finds no model type and registers again.
struct Types {
  Types() { ensure_types(); }
  ~Types() { type_table_reset(); }
};

// Triangles a source primitive should give: n / 3 for a list (mode 4) and n - 2 for a strip or fan
// (5 and 6), so 7 list indices give 2 and 5 strip indices give 3. Other modes and primitives
// without positions give none. The check for n < 3 keeps the unsigned subtraction from wrapping.
u32 triangles_of(const GltfPrimitive& p) {
  if (!p.position.count || p.mode < 4 || p.mode > 6) return 0;
  u32 n = p.index_count ? p.index_count : p.vertex_count;
  return p.mode == 4 ? n / 3 : (n < 3 ? 0 : n - 2);
}

// Returns the elements of a blob array and their count. An element size of 0 gives a count of 0
// instead of a division by zero, and an empty array gives null. The field must be read in place,
// because its offset counts from its own address.
template <typename T>
const T* array_of(const BlobPtr& p, u32* count) {
  *count = p.type_size ? p.size / p.type_size : 0;
  return p.size ? (const T*)((const u8*)&p + p.offset) : nullptr;
}

// Takes each file through parse, prepare, write, validate and decode. Triangle counts are compared
// with the parsed source and bounds with the prepared document, so the bounds test the vertex
// coding and not the placement by nodes.
TEST(ModelImportModels, RealModelsRoundTrip) {
  Types types;
  struct Case {
    const char* file;
    u32 joints;
    bool morph_names;
  } cases[] = {
      {"BoxTextured/BoxTextured.gltf", 0, false},
      {"BoxTexturedEmbedded/BoxTextured.gltf", 0, false},
      {"BoxTexturedBinary/BoxTextured.glb", 0, false},
      {"2CylinderEngine.glb", 0, false},
      {"AnimatedMorphCube/AnimatedMorphCube.gltf", 0, true},
      {"simple_skin/simple_skin.gltf", 2, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_00.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_04.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_05.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_06.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_10.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_11.gltf", 0, false},
      {"Mesh_PrimitiveMode/Mesh_PrimitiveMode_12.gltf", 0, false},
      {"RecursiveNodes/RecursiveNodes.gltf", 0, false},
      {"BoxBadNormals/BoxBadNormals.glb", 0, false},
      {"BoxWithInfinites/BoxWithInfinites.glb", 0, false},
      {"TestNoRootNode/NoScene.gltf", 0, false},
      {"TestNoRootNode/SceneWithoutNodes.gltf", 0, false},
  };
  for (const Case& c : cases) {
    ModelTestArena arena;
    std::string path = std::string(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/")) + c.file;
    GltfDocument doc;
    ASSERT_TRUE(model_geometry_parse_file(path.c_str(), &doc, &arena.alloc)) << c.file;
    char thin[] = "thin", angle[] = "angle";
    char* names[2] = {thin, angle};
    // The names are supplied here, before the model is prepared and written. The document only
    // points at these local arrays, which live until the end of the loop pass.
    if (c.morph_names) doc.meshes[0].target_name_count = 2, doc.meshes[0].target_names = names;
    // What each mesh should hold, and where its static vertices should end up.
    std::vector<u32> tris(doc.mesh_count, 0);
    std::vector<std::vector<f32>> boxes(doc.mesh_count);
    // Counted before the prepare step, which turns strips and fans into lists and so changes the
    // mode and index count this relies on.
    for (u32 m = 0; m < doc.mesh_count; m++) {
      for (u32 p = 0; p < doc.meshes[m].primitive_count; p++) tris[m] += triangles_of(doc.meshes[m].primitives[p]);
    }
    ASSERT_TRUE(model_geometry_prepare(&doc, c.file, 1.0f, &arena.alloc)) << c.file;
    for (u32 m = 0; m < doc.mesh_count; m++) {
      // The box starts inside out. A mesh without triangle primitives leaves it that way, which
      // the comparison further down recognizes.
      f32 mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
      for (u32 p = 0; p < doc.meshes[m].primitive_count; p++) {
        const GltfPrimitive& pr = doc.meshes[m].primitives[p];
        if (pr.mode != 4) continue;
        for (u32 v = 0; v < pr.vertex_count; v++)
          for (u32 k = 0; k < 3; k++) mn[k] = fminf(mn[k], pr.position.data[3 * v + k]), mx[k] = fmaxf(mx[k], pr.position.data[3 * v + k]);
      }
      boxes[m] = {mn[0], mn[1], mn[2], mx[0], mx[1], mx[2]};
    }
    u32 size = 0;
    void* blob = model_geometry_write(&doc, &arena.alloc, &size);
    ASSERT_TRUE(blob) << c.file;
    // Validation comes before any offset in the blob is followed; the reads below depend on it.
    ASSERT_TRUE(blob_validate(blob, size, type_table_find(reflect_typehash("ModelBlobAsset")))) << c.file;
    const ModelBlobAsset* model = (const ModelBlobAsset*)blob;
    u32 mesh_count = 0, joints = 0, node_count = 0;
    const MeshBlobAsset* meshes = array_of<MeshBlobAsset>(model->meshes, &mesh_count);
    array_of<JointBlobAsset>(model->joints, &joints);
    array_of<ModelNodeBlobAsset>(model->nodes, &node_count);
    EXPECT_EQ(doc.mesh_count, mesh_count) << c.file;
    EXPECT_EQ(c.joints, joints) << c.file;
    EXPECT_EQ(doc.node_count, node_count) << c.file;
    for (u32 m = 0; m < mesh_count; m++) {
      u32 subs = 0, got = 0, targets = 0;
      const SubMeshBlobAsset* sm = array_of<SubMeshBlobAsset>(meshes[m].submeshes, &subs);
      f32 mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
      for (u32 s = 0; s < subs; s++) {
        // Summed over all submeshes, so the total holds however the mesh was split.
        got += sm[s].index_count / 3;
        DecodedSubmesh d = model_test_decode_submesh(&sm[s]);
        ASSERT_EQ(sm[s].vertex_count, d.vertex_count);
        for (u16 i : d.indices) ASSERT_LT(i, d.vertex_count) << c.file;
        for (u32 v = 0; v < d.vertex_count; v++)
          for (u32 k = 0; k < 3; k++) mn[k] = fminf(mn[k], d.positions[3 * v + k]), mx[k] = fmaxf(mx[k], d.positions[3 * v + k]);
        // Bit 0 of the flags marks a skinned submesh and must be set exactly when the model has
        // joints.
        EXPECT_EQ(c.joints != 0, (sm[s].flags & 1) != 0) << c.file;
      }
      EXPECT_EQ(tris[m], got) << c.file << " mesh " << m;
      if (subs) {
        for (u32 k = 0; k < 3; k++) {
          // Allows one quantization step over the box plus a little rounding: an axis 2.047 long
          // gives 0.001 + 0.00001.
          f32 step = (boxes[m][3 + k] - boxes[m][k]) / 2047 + 1e-5f;
          // Skips axes with nothing to compare: infinite bounds give a step that isn't finite, and
          // a box that was never filled gives a negative one.
          if (!isfinite(step) || step <= 0 || fabsf(boxes[m][k]) >= 1e30f) continue;
          EXPECT_NEAR(boxes[m][k], mn[k], step) << c.file << " mesh " << m;
          EXPECT_NEAR(boxes[m][3 + k], mx[k], step) << c.file << " mesh " << m;
        }
      }
      array_of<BlendshapeTarget>(meshes[m].blendshape_targets, &targets);
      EXPECT_EQ(c.morph_names ? 2u : 0u, targets) << c.file;
    }
  }
}

TEST(ModelImportModels, StaticMeshesLandWhereTheirNodesPutThem) {
  // 2CylinderEngine's meshes hang under transformed nodes: every prepared vertex is the file's
  // vertex through the node's world matrix (computed here from the parsed nodes before the bake).
  ModelTestArena arena;
  GltfDocument doc;
  ASSERT_TRUE(model_geometry_parse_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/2CylinderEngine.glb"), &doc, &arena.alloc));
  std::vector<std::vector<f32>> expect(doc.mesh_count);
  for (u32 m = 0; m < doc.mesh_count; m++) {
    i32 node = -1;
    // Stops at the first node that uses the mesh, as the loop condition fails once node is set.
    for (u32 i = 0; i < doc.node_count && node < 0; i++)
      if (doc.nodes[i].mesh == m) node = (i32)i;
    ASSERT_GE(node, 0);
    f32 w[16];
    gltf_node_world_matrix(&doc, (u32)node, w);
    const GltfPrimitive& p = doc.meshes[m].primitives[0];
    for (u32 v = 0; v < p.vertex_count; v++) {
      const f32* x = p.position.data + 3 * v;
      // Column-major product: elements 12 to 14 of w are the translation. For a pure move by 3 in
      // x, vertex (1, 0, 0) gives (4, 0, 0).
      for (u32 r = 0; r < 3; r++) expect[m].push_back(w[r] * x[0] + w[4 + r] * x[1] + w[8 + r] * x[2] + w[12 + r]);
    }
  }
  ASSERT_TRUE(model_geometry_prepare(&doc, "engine", 1.0f, &arena.alloc));
  for (u32 m = 0; m < doc.mesh_count; m++) {
    const GltfPrimitive& p = doc.meshes[m].primitives[0];
    // The count is in floats, three per vertex. Comparing element by element also requires that
    // preparing these meshes neither adds, drops nor reorders vertices.
    ASSERT_EQ(expect[m].size(), (size_t)p.position.count);
    for (u32 k = 0; k < p.position.count; k++) ASSERT_NEAR(expect[m][k], p.position.data[k], 1e-3f) << m;
  }
}

TEST(ModelImportModels, IndexOutOfRangeIsRefused) {
  ModelTestArena arena;
  LogCapture log;
  GltfDocument doc;
  EXPECT_FALSE(model_geometry_parse_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/IndexOutOfRange/IndexOutOfRange.gltf"), &doc,
                                         &arena.alloc));
  EXPECT_TRUE(log.contains("index 0 addresses vertex 255 of 24"));
  // A side file outside the model's folder is never read.
  TempCwd cwd;
  // The file exists and holds exactly the 64 bytes the model declares, so neither a missing nor a
  // short file can explain the refusal; only its place outside m/ can.
  write_file("secret.bin", std::string(64, 'x'));
  write_file("m/model.gltf",
             "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"../secret.bin\",\"byteLength\":64}]}");
  EXPECT_FALSE(model_geometry_parse_file("m/model.gltf", &doc, &arena.alloc));
  EXPECT_TRUE(log.contains("glb: side file '../secret.bin' is outside the model's folder; refused"));
}

// Images named by uri are read from the model's folder (BoxTwoMaterials: one PNG beside it, the
// bytes of the file); one outside the folder, or missing, keeps no bytes.
TEST(ModelImportModels, ImagesByUriAreReadFromTheModelsFolder) {
  ModelTestArena arena;
  LogCapture log;
  GltfDocument doc;
  const char* model = qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/BoxTwoMaterials/BoxTwoMaterials.gltf");
  ASSERT_TRUE(model_geometry_parse_file(model, &doc, &arena.alloc));
  ASSERT_EQ(doc.image_count, 1u);
  // Parsing leaves images named by uri without bytes. Loading them is a separate call, which
  // returns how many it read.
  EXPECT_EQ(doc.images[0].data, nullptr);
  EXPECT_EQ(model_geometry_load_images(model, &doc, &arena.alloc), 1u);
  const std::string png = read_file(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/BoxTwoMaterials/CesiumLogoFlat.png"));
  ASSERT_EQ(doc.images[0].size, png.size());
  EXPECT_EQ(memcmp(doc.images[0].data, png.data(), png.size()), 0);

  TempCwd cwd;
  write_file("secret.png", png);
  write_file("m/model.gltf",
             "{\"asset\":{\"version\":\"2.0\"},\"images\":[{\"uri\":\"../secret.png\"},{\"uri\":\"gone.png\"}]}");
  // Unlike an outside buffer, an outside image doesn't fail the parse: the model is kept and both
  // images stay empty.
  ASSERT_TRUE(model_geometry_parse_file("m/model.gltf", &doc, &arena.alloc));
  EXPECT_EQ(model_geometry_load_images("m/model.gltf", &doc, &arena.alloc), 0u);
  EXPECT_EQ(doc.images[0].data, nullptr);
  EXPECT_EQ(doc.images[1].data, nullptr);
  EXPECT_TRUE(log.contains("glb: side file '../secret.png' is outside the model's folder; refused"));
}

// The model build's meshes coded ahead by the lanes of a group (each lane codes the meshes it
// claims into its own temp arena) give the blob the build writes on its own, byte for byte:
// static, morphing and skinned models and a primitive split past 65,535 vertices, on 1, 3 and 8
// lanes.
void expect_coded_blob_equal(const GltfDocument& doc, u64* claims, u32* pass) {
  ModelTestArena arena;
  const u32* order = import_mesh_code_order(&doc, &arena.alloc);
  std::vector<u32> sorted(order, order + doc.mesh_count);
  std::sort(sorted.begin(), sorted.end());
  for (u32 m = 0; m < doc.mesh_count; ++m) ASSERT_EQ(sorted[m], m);  // every mesh once
  u32 whole_size = 0;
  // The reference blob, built in one call without any meshes coded ahead.
  const u8* whole = (const u8*)import_build_model_blob(&doc, "_import/1/m/", &arena.alloc, &whole_size);
  ASSERT_NE(whole, nullptr);
  for (u32 lanes : {1u, 3u, 8u}) {
    SCOPED_TRACE(lanes);
    LaneRig rig(lanes);
    std::vector<ImportMeshCoded> coded(doc.mesh_count);
    memset(coded.data(), 0, coded.size() * sizeof(ImportMeshCoded));
    // The claims word isn't cleared between passes; each pass gets a new round number instead. The
    // counter lives in the caller, so four files on three lane counts use rounds 1 to 12 and the
    // large primitive uses 13 to 15.
    const u32 round = ++*pass;
    u32 coded_size = 0;
    const u8* blob = nullptr;
    // Runs on every lane with the same round, so the lanes share out the meshes. Only lane 0
    // builds the blob, between the two syncs.
    auto body = [&](u32 lane) {
      Allocator keep;
      arena_allocator(&keep, tctx_scratch_arena(nullptr));
      // The pass on 3 lanes gives no order, so that the call without one is covered too; the blob
      // must not depend on it.
      import_code_kept_meshes(&doc, lanes == 3 ? nullptr : order, coded.data(), claims, round, &keep);
      // Lane 0 reads what all the lanes coded, so everyone has to be done first.
      lane_group_sync(&rig.group, rig.n);
      if (lane == 0)
        blob = (const u8*)import_build_model_blob_coded(&doc, "_import/1/m/", coded.data(), &arena.alloc, &coded_size);
      // The coded bytes lie in each lane's own temp arena. No lane may reset its arena until lane
      // 0 has copied them into the blob.
      lane_group_sync(&rig.group, rig.n);
      tctx_reset_temp();
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < lanes; ++i)
      threads.emplace_back([&, i] {
        // The body takes its scratch arena from the current thread context, so this must be set
        // before it runs.
        tctx_set_current(&rig.ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    // The calling thread serves as lane 0 under a borrowed context and gets its own back
    // afterwards. The other threads must already be started, because body(0) waits for them at the
    // syncs.
    ThreadContext* own = tctx_get();
    tctx_set_current(&rig.ctx[0]);
    body(0);
    tctx_set_current(own);
    for (std::thread& t : threads) t.join();
    for (const ImportMeshCoded& c : coded) EXPECT_EQ(c.ready, 1u);
    ASSERT_NE(blob, nullptr);
    // Checked before memcmp, which would otherwise read past the end of a shorter blob.
    ASSERT_EQ(coded_size, whole_size);
    EXPECT_EQ(memcmp(blob, whole, whole_size), 0);
  }
}

TEST(ModelImportModels, MeshesCodedOnLanesGiveTheSameBlob) {
  Types types;
  model_test_lane();
  // Shared by all the passes below along with the round counter, so both are declared outside the
  // loop.
  u64 claims = 0;
  u32 pass = 0;
  const char* files[] = {"2CylinderEngine.glb", "AnimatedMorphCube/AnimatedMorphCube.gltf",
                         "simple_skin/simple_skin.gltf", "BoxTexturedBinary/BoxTextured.glb"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    ModelTestArena arena;
    const std::string path = std::string(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/")) + file;
    GltfDocument doc;
    ASSERT_TRUE(model_geometry_parse_file(path.c_str(), &doc, &arena.alloc));
    ASSERT_TRUE(model_geometry_prepare(&doc, "m", 1.0f, &arena.alloc));
    expect_coded_blob_equal(doc, &claims, &pass);
  }
  // One primitive of 65,539 vertices (every triangle new): two submeshes.
  const u32 n = 65539;
  std::vector<f32> pos(3ull * n), nrm(3ull * n, 0.0f);
  for (u32 v = 0; v < n; v++) {
    // x and y together number the vertices on a grid 300 wide, so no two positions are equal:
    // vertex 301 is at (1, 1).
    pos[3 * v] = (f32)(v % 300), pos[3 * v + 1] = (f32)(v / 300), pos[3 * v + 2] = (f32)(v % 7);
    // This document goes to the build without model_geometry_prepare, so it must already be a
    // triangle list with normals.
    nrm[3 * v + 2] = 1.0f;
  }
  // 65,539 leaves a remainder of 1, so 65,538 indices make 21,846 triangles and the last vertex
  // goes unused. The first 21,845 triangles fill 65,535 vertices exactly; the last one needs a
  // second submesh.
  std::vector<u32> idx(n - n % 3);
  for (u32 i = 0; i < idx.size(); i++) idx[i] = i;
  GltfPrimitive prim = {};
  prim.mode = 4;
  prim.material = GLTF_NONE;
  prim.vertex_count = n;
  prim.index_count = (u32)idx.size();
  prim.indices = idx.data();
  // Indices run up to 65,537, beyond what 16 bits can hold.
  prim.indices_32bit = 1;
  prim.position = {3 * n, pos.data()};
  prim.normal = {3 * n, nrm.data()};
  char name[] = "big";
  GltfMesh mesh = {};
  mesh.name = name;
  mesh.primitives = &prim;
  mesh.primitive_count = 1;
  GltfNode node = {};
  node.rotation[3] = 1;
  node.scale[0] = node.scale[1] = node.scale[2] = 1;
  node.mesh = 0;
  node.skin = GLTF_NONE;
  node.parent = -1;
  GltfDocument doc = {};
  doc.meshes = &mesh;
  doc.mesh_count = 1;
  doc.nodes = &node;
  doc.node_count = 1;
  expect_coded_blob_equal(doc, &claims, &pass);
  ModelTestArena arena;
  // Confirms that the primitive really splits. Without this, the equal blobs above could come from
  // a single submesh and the split case would go untested.
  EXPECT_EQ(primitive_split_count(&prim, &arena.alloc), 2u);
}

}  // namespace
