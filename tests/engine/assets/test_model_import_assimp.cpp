// Real models against libassimp (when the build found it): the same triangle count and the same
// bounds (within the position quantisation) as assimp's import with PreTransformVertices and
// Triangulate, and a skin exactly where assimp reports bones.
#include <gtest/gtest.h>

#if QX_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <math.h>

#include <string>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_geometry.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Resolves a blob pointer into a typed array. The offset counts bytes from the BlobPtr itself, so
// p has to be the reference inside the blob; a local copy would resolve to an unrelated address.
// The element count is size / type_size, or 0 when type_size is 0, and an empty array gives null.
template <typename T>
const T* array_of(const BlobPtr& p, u32* count) {
  *count = p.type_size ? p.size / p.type_size : 0;
  return p.size ? (const T*)((const u8*)&p + p.offset) : nullptr;
}

TEST(ModelImportAssimp, TrianglesBoundsAndSkinsMatchAssimp) {
  const char* files[] = {"BoxTextured/BoxTextured.gltf", "BoxTexturedEmbedded/BoxTextured.gltf",
                         "BoxTexturedBinary/BoxTextured.glb", "2CylinderEngine.glb",
                         "AnimatedMorphCube/AnimatedMorphCube.gltf", "simple_skin/simple_skin.gltf",
                         "Mesh_PrimitiveMode/Mesh_PrimitiveMode_04.gltf", "Mesh_PrimitiveMode/Mesh_PrimitiveMode_05.gltf",
                         "Mesh_PrimitiveMode/Mesh_PrimitiveMode_06.gltf", "BoxBadNormals/BoxBadNormals.glb"};
  for (const char* file : files) {
    std::string path = std::string(qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/")) + file;
    // Per-mesh triangles and bones from the plain import; bounds from the pre-transformed one
    // (which instantiates a mesh once per node and drops bones: used only where a mesh has one
    // node and no skin).
    Assimp::Importer plain, flat;
    const aiScene* scene = plain.ReadFile(path, aiProcess_Triangulate);
    const aiScene* placed = flat.ReadFile(path, aiProcess_PreTransformVertices | aiProcess_Triangulate);
    ASSERT_TRUE(scene && placed) << file;
    u32 their_tris = 0, bones = 0;
    for (u32 m = 0; m < scene->mNumMeshes; m++) {
      bones += scene->mMeshes[m]->mNumBones;
      // The comparison adds 0 or 1, so only three-cornered faces count; points and lines, which
      // Triangulate leaves as they are, stay out of the total.
      for (u32 f = 0; f < scene->mMeshes[m]->mNumFaces; f++) their_tris += scene->mMeshes[m]->mFaces[f].mNumIndices == 3;
    }
    // The bounds start inverted, so the first vertex sets both ends on each axis.
    f32 lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (u32 m = 0; m < placed->mNumMeshes; m++) {
      const aiMesh* mesh = placed->mMeshes[m];
      for (u32 v = 0; v < mesh->mNumVertices; v++) {
        const f32 p[3] = {mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z};
        for (u32 k = 0; k < 3; k++) lo[k] = fminf(lo[k], p[k]), hi[k] = fmaxf(hi[k], p[k]);
      }
    }
    ModelTestArena arena;
    GltfDocument doc;
    ASSERT_TRUE(model_geometry_parse_file(path.c_str(), &doc, &arena.alloc)) << file;
    // Stays true while each mesh is carried by at most one node. A mesh on two nodes appears twice
    // in the pre-transformed scene, so its bounds could not be compared.
    bool single_instances = true;
    for (u32 m = 0; m < doc.mesh_count; m++) {
      u32 carriers = 0;
      for (u32 i = 0; i < doc.node_count; i++) carriers += doc.nodes[i].mesh == m;
      single_instances &= carriers <= 1;
    }
    ASSERT_TRUE(model_geometry_prepare(&doc, file, 1.0f, &arena.alloc)) << file;
    u32 size = 0;
    const ModelBlobAsset* model = (const ModelBlobAsset*)model_geometry_write(&doc, &arena.alloc, &size);
    ASSERT_TRUE(model) << file;
    u32 mesh_count = 0, joints = 0, our_tris = 0;
    const MeshBlobAsset* meshes = array_of<MeshBlobAsset>(model->meshes, &mesh_count);
    // Called only for the joint count; the returned pointer is not needed.
    array_of<JointBlobAsset>(model->joints, &joints);
    f32 olo[3] = {1e30f, 1e30f, 1e30f}, ohi[3] = {-1e30f, -1e30f, -1e30f}, ext[3] = {0, 0, 0};
    for (u32 m = 0; m < mesh_count; m++) {
      u32 subs = 0;
      const SubMeshBlobAsset* sm = array_of<SubMeshBlobAsset>(meshes[m].submeshes, &subs);
      for (u32 s = 0; s < subs; s++) {
        our_tris += sm[s].index_count / 3;
        DecodedSubmesh d = model_test_decode_submesh(&sm[s]);
        // Positions are quantised across each submesh's own box, so the largest extent on an axis
        // gives the coarsest step and therefore the tolerance for the whole model.
        for (u32 k = 0; k < 3; k++) ext[k] = fmaxf(ext[k], sm[s].aabb_max[k] - sm[s].aabb_min[k]);
        for (u32 v = 0; v < d.vertex_count; v++)
          for (u32 k = 0; k < 3; k++) olo[k] = fminf(olo[k], d.positions[3 * v + k]), ohi[k] = fmaxf(ohi[k], d.positions[3 * v + k]);
      }
    }
    EXPECT_EQ(their_tris, our_tris) << file;
    // Only the presence of a skin is compared: the bone total is summed per mesh, so a joint used
    // by two meshes counts twice there.
    EXPECT_EQ(bones > 0, joints > 0) << file;
    // Triangle counts and skins are checked for every file before this point; only the bounds
    // check is skipped.
    if (!single_instances || bones) continue;
    for (u32 k = 0; k < 3; k++) {
      // One whole quantisation step plus a small absolute slack: an extent of 2 allows 2 / 2047 +
      // 0.0001, about 0.0011.
      EXPECT_NEAR(lo[k], olo[k], ext[k] / 2047 + 1e-4f) << file << " axis " << k;
      EXPECT_NEAR(hi[k], ohi[k], ext[k] / 2047 + 1e-4f) << file << " axis " << k;
    }
  }
}

}  // namespace
#endif
