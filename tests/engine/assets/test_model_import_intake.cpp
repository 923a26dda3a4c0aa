// The intake of a model import and the model build on small hand-written documents: refusals and
// their messages, the image passes (packed occlusion-roughness-metallic images, usage, unique
// file-safe names), the material shader list, and the build's dependencies and hidden meshes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_intake.h"
#include "model_import_test_util.h"

namespace {

// Builds tiny glTF documents as text, imports them from memory and checks what the intake and the
// model build make of them. doc() embeds one triangle as base64, Intake::run() passes the text to
// gltf_import_document() with files() as resolver, and the tests then read the importer's
// document, message and captured log. Two tests go on to gltf_import_build_model(), which needs a
// successful run() on the same importer. Importer data and blobs use the arena inside Intake, so
// that object must outlive the pointers read from it.
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  u32 i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The u8 casts stop a signed char from spreading its sign bit over the other bytes. The PNG
    // bytes 89 50 4E give v = 0x89504E, whose six-bit groups 34, 21, 1 and 14 select "iVBO".
    u32 v = ((u8)in[i] << 16) | ((u8)in[i + 1] << 8) | (u8)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left over makes two digits and two '='; two bytes make three digits and one '='. The
  // 108-byte triangle buffer divides evenly and takes neither branch, while the 8-byte PNG
  // signature ends in the second.
  if (i + 1 == in.size()) {
    u32 v = (u8)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    u32 v = ((u8)in[i] << 16) | ((u8)in[i + 1] << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// One triangle; `meshes`, `nodes`, `materials`, `textures`, `images` and `top` (more members) are
// spliced in as JSON text.
std::string doc(const std::string& meshes, const std::string& nodes, const std::string& materials = "[]",
                const std::string& textures = "[]", const std::string& images = "[]", const std::string& top = "") {
  // Positions (accessor 0), then joints (accessor 1, all joint 0) and weights (accessor 2, all 1).
  const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Three vertices of four u16 are 24 bytes, placed after the 36 bytes of positions. The weights
  // take 48 more from offset 60, for 108 in total. These numbers are written out in the JSON below
  // and must change together with the arrays.
  const u16 joints[12] = {};
  const f32 weights[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::string bytes = std::string((const char*)pos, sizeof pos) + std::string((const char*)joints, sizeof joints) +
                      std::string((const char*)weights, sizeof weights);
  // `top` goes straight before "asset", so it must end with a comma. `nodes` is followed by a
  // comma, so a caller can close the array and append another member, as the skinned cases do with
  // "skins".
  return "{" + top + "\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":108,\"uri\":\"data:application/octet-stream;base64," +
         base64(bytes) +
         "\"}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,\"byteLength\":24},"
         "{\"buffer\":0,\"byteOffset\":60,\"byteLength\":48}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,"
         "\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]},{\"bufferView\":1,\"componentType\":5123,"
         "\"count\":3,\"type\":\"VEC4\"},{\"bufferView\":2,\"componentType\":5126,\"count\":3,\"type\":\"VEC4\"}],"
         "\"meshes\":" +
         meshes + ",\"nodes\":" + nodes + ",\"materials\":" + materials + ",\"textures\":" + textures +
         ",\"images\":" + images + "}";
}

// Refers to material 0, so the tests that use it pass at least one material.
const char* kOneMesh = "[{\"name\":\"M\",\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]}]";
const char* kOneNode = "[{\"mesh\":0}]";
// Just the eight signature bytes, with no picture behind them. The documents using it are
// accepted, so the intake does not need the pixels.
const std::string kPng = "data:image/png;base64," + base64(std::string("\x89PNG\r\n\x1a\n", 8));

bool files(void*, const char* uri, const u8** data, u32* size) {
  // Static, because the caller receives a pointer to these bytes. The array also holds a
  // terminating zero, which is why the size is given as 8 and not by sizeof.
  static const char bytes[] = "\x89PNG\r\n\x1a\n";
  if (std::string(uri) != "side.png") return false;
  *data = (const u8*)bytes;
  *size = 8;
  return true;
}

// One import and the memory behind it. Make a new one per document, so that a message or image
// list from an earlier run cannot be mistaken for the current one.
struct Intake {
  ModelTestArena arena;
  GltfImporter imp{};
  // False means refused, with the reason in imp.message. Callers often pass a temporary string
  // that is gone before they read the document or build the model, so the importer must not depend
  // on the text after this returns.
  bool run(const std::string& text, const char* name = "m.gltf") {
    model_test_lane();
    GltfImportDesc d{};
    d.name = name;
    d.data = (const u8*)text.data();
    d.size = (u32)text.size();
    d.resolve_file = files;
    return gltf_import_document(&d, &imp, &arena.alloc);
  }
  const GltfDocument& doc() const { return imp.document; }
};

}  // namespace

TEST(ModelImportIntake, Refusals) {
  struct Case {
    std::string text;
    const char* message;  // null: accepted
  };
  // The image is reached through a texture and a material, so these cases test an image that is in
  // use.
  const std::string images_missing = "[{\"uri\":\"gone/missing.png\"}]";
  const std::string tex = "[{\"source\":0}]";
  const std::string mat = "[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}]";
  // The mixed mesh needs a skin, which is spliced in through the nodes argument. A data URI that
  // fails to decode is reported as 'data uri' instead of by its full text.
  const Case cases[] = {
      {"abc", "not a readable glTF file"},
      {doc(kOneMesh, kOneNode, "[{}]", "[]", "[]", "\"extensionsRequired\":[\"KHR_texture_basisu\"],"),
       "requires the unsupported glTF extension KHR_texture_basisu (re-export without compression or that feature)"},
      {doc(kOneMesh, kOneNode, "[{}]", "[]", "[]",
           "\"extensionsRequired\":[\"EXT_texture_webp\",\"KHR_materials_emissive_strength\"],"),
       nullptr},
      {doc(kOneMesh, kOneNode, mat, tex, images_missing), "missing image 'gone/missing.png'"},
      {doc(kOneMesh, kOneNode, mat, tex, "[{\"uri\":\"data:image/png;base64,@@@@\"}]"), "missing image 'data uri'"},
      {doc(kOneMesh, kOneNode, mat, tex, "[{\"uri\":\"side.png\"}]"), nullptr},
      {doc("[{\"name\":\"Mixed\",\"primitives\":[{\"attributes\":{\"POSITION\":0}},"
           "{\"attributes\":{\"POSITION\":0,\"JOINTS_0\":1,\"WEIGHTS_0\":2}}]}]",
           "[{\"mesh\":0,\"skin\":0},{\"name\":\"j\"}],\"skins\":[{\"joints\":[1]}]"),
       "mesh 'Mixed' mixes skinned and static primitives; split it into separate meshes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    Intake in;
    // The capture has to exist before run(), since the refusal is logged during the import.
    LogCapture log;
    const bool ok = in.run(c.text);
    if (!c.message) {
      EXPECT_TRUE(ok) << (in.imp.message ? in.imp.message : "");
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_STREQ(in.imp.message, c.message);
    // The log line adds a prefix and the file name to the message; imp.message holds neither.
    EXPECT_TRUE(log.contains(std::string("gltf import: ") + c.message + " (m.gltf)"));
  }
}

// Occlusion in its own image and roughness-metallic in another make one packed image named after
// the latter; both sources are skipped; usages follow the slots; names are made unique and safe.
TEST(ModelImportIntake, ImagePasses) {
  // All six images carry the same bytes, so the expected results can come only from their names,
  // order and material slots.
  const std::string images = "[{\"name\":\"occ\",\"uri\":\"" + kPng + "\"},{\"name\":\"mr\",\"uri\":\"" + kPng +
                             "\"},{\"name\":\"Skin\",\"uri\":\"" + kPng + "\"},{\"name\":\"skin\",\"uri\":\"" + kPng +
                             "\"},{\"name\":\"a/b:c\",\"uri\":\"" + kPng + "\"},{\"name\":\"both\",\"uri\":\"" + kPng + "\"}]";
  // Texture i uses image i, so an index in the materials below can be read as either.
  const std::string textures = "[{\"source\":0},{\"source\":1},{\"source\":2},{\"source\":3},{\"source\":4},{\"source\":5}]";
  const std::string materials =
      "[{\"occlusionTexture\":{\"index\":0},\"pbrMetallicRoughness\":{\"metallicRoughnessTexture\":{\"index\":1},"
      "\"baseColorTexture\":{\"index\":2}},\"normalTexture\":{\"index\":3},\"emissiveTexture\":{\"index\":4}},"
      "{\"occlusionTexture\":{\"index\":5},\"pbrMetallicRoughness\":{\"metallicRoughnessTexture\":{\"index\":5}}},"
      "{\"name\":\"uv1\",\"occlusionTexture\":{\"index\":4,\"texCoord\":1}}]";
  Intake in;
  LogCapture log;
  ASSERT_TRUE(in.run(doc(kOneMesh, kOneNode, materials, textures, images))) << in.imp.message;
  const GltfDocument& d = in.doc();
  // Six images from the file plus one packed image appended at the end, so the original indices
  // stay valid.
  ASSERT_EQ(d.image_count, 7u);
  // "Skin" and "skin" count as the same name although they differ in case. The later one gets a
  // suffix equal to its image index, 3.
  const char* names[] = {"occ", "mr", "Skin", "skin_3", "a_b_c", "both", "mr_orm"};
  for (u32 i = 0; i < 7; ++i) EXPECT_STREQ(d.images[i].name, names[i]) << i;
  EXPECT_EQ(gltf_image_packed(&d.images[6]), 1u);
  // Source 0 is the occlusion image and source 1 the roughness-metallic image, here images 0 and
  // 1.
  EXPECT_EQ(gltf_image_packed_from(&d.images[6], 0), 0);
  EXPECT_EQ(gltf_image_packed_from(&d.images[6], 1), 1);
  EXPECT_EQ(gltf_image_skip(&d.images[0]), 1u);
  EXPECT_EQ(gltf_image_skip(&d.images[1]), 1u);
  EXPECT_EQ(gltf_image_skip(&d.images[2]), 0u);
  // Image 5 fills both slots of the second material, so it is marked packed as it stands and no
  // new image is made for it. The two skipped sources keep the colour usage.
  const u32 usage[] = {IMPORT_IMAGE_COLOR, IMPORT_IMAGE_COLOR, IMPORT_IMAGE_COLOR, IMPORT_IMAGE_NORMAL,
                       IMPORT_IMAGE_COLOR, IMPORT_IMAGE_PACKED_ORM, IMPORT_IMAGE_PACKED_ORM};
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(in.imp.image_usage[i], usage[i]) << i;
  // Both slots now share one texture, which leads to the new image 6 and no longer to images 0 and
  // 1.
  EXPECT_EQ(d.materials[0].occlusion_texture, d.materials[0].metallic_roughness_texture);
  EXPECT_EQ(d.textures[d.materials[0].occlusion_texture].image, 6u);
  // The same texture for both keeps it; a second coordinate set drops occlusion with a warning.
  EXPECT_EQ(d.materials[1].occlusion_texture, 5u);
  EXPECT_EQ(d.materials[2].occlusion_texture, GLTF_NONE);
  EXPECT_TRUE(log.contains("glTF import: material 'uv1' samples occlusion from TEXCOORD_1; the engine reads "
                           "TEXCOORD_0, so it is not used"));
}

// The default shader first, then each shader a material description names, once; a JSON file
// never carries toon values.
TEST(ModelImportIntake, MaterialShaders) {
  const std::string materials =
      "[{\"extras\":{\"qx_material\":{\"material_shader\":\"/shaders/x/custom.glsl\"}}},"
      "{\"extras\":{\"qx_material\":{\"material_shader\":\"/shaders/x/custom.glsl\"}}},"
      "{\"extensions\":{\"VRMC_materials_mtoon\":{\"specVersion\":\"1.0\"}}}]";
  Intake in;
  ASSERT_TRUE(in.run(doc(kOneMesh, kOneNode, materials))) << in.imp.message;
  const char* names[32];
  // 32 is the room in `names`; the array is not initialised, so just the first n entries may be
  // read. Three materials give two names: the default, and the custom path that two of them share.
  const u32 n = gltf_import_material_shaders(&in.imp, names, 32, &in.arena.alloc);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(names[0], "/shaders/renderer/standard.glsl");
  EXPECT_STREQ(names[1], "/shaders/x/custom.glsl");
  EXPECT_STREQ(in.imp.shader_path, "/shaders/renderer/standard.glsl");
  EXPECT_STREQ(in.imp.stem, "m");
}

// The build: variant dependencies in the order met, none for a primitive without a material, and a
// mesh only a hidden node uses left out (its node names no mesh).
TEST(ModelImportIntake, BuildDependenciesAndHiddenMeshes) {
  // Mesh A uses material 1 first, so the expected order, Oak before Wood, differs from the order
  // of the material list and shows that dependencies follow use.
  const std::string meshes =
      "[{\"name\":\"A\",\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":1},"
      "{\"attributes\":{\"POSITION\":0}}]},"
      "{\"name\":\"B\",\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]},"
      "{\"name\":\"C\",\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]}]";
  // The hidden node is in the middle, so leaving out its mesh B forces mesh C to take a new index.
  const std::string nodes =
      "[{\"mesh\":0},{\"mesh\":1,\"name\":\"ghost\",\"extras\":{\"visible\":false}},{\"mesh\":2}]";
  Intake in;
  LogCapture log;
  ASSERT_TRUE(in.run(doc(meshes, nodes, "[{\"name\":\"Wood\"},{\"name\":\"Oak\"}]"))) << in.imp.message;
  void* blob = nullptr;
  u32 size = 0;
  ASSERT_TRUE(gltf_import_build_model(&in.imp, "_import/7/m/", &in.arena.alloc, &blob, &size));
  const ModelBlobAsset* m = (const ModelBlobAsset*)blob;
  u32 n = 0;
  const StringBlob* deps = (const StringBlob*)blob_ptr_get(&m->header.dependencies, "StringBlob", 8, &n);
  // Wood is listed because mesh C uses it; the hidden mesh B is not what brings it in.
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(blob_string_get(&deps[0]), "/_import/7/m/Oak_mat.qxt");
  EXPECT_STREQ(blob_string_get(&deps[1]), "/_import/7/m/Wood_mat.qxt");
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes_out = (const MeshBlobAsset*)blob_ptr_get(&m->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), &mesh_count);
  ASSERT_EQ(mesh_count, 2u);
  EXPECT_STREQ(blob_string_get(&meshes_out[1].name), "C");
  u32 node_count = 0;
  const ModelNodeBlobAsset* nodes_out =
      (const ModelNodeBlobAsset*)blob_ptr_get(&m->nodes, "ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset), &node_count);
  // The hidden node itself stays, so node indices do not shift. It loses its mesh, and the last
  // node's mesh index is remapped from 2 to 1.
  ASSERT_EQ(node_count, 3u);
  EXPECT_EQ(nodes_out[1].mesh, 0xFFFFFFFFu);
  EXPECT_EQ(nodes_out[2].mesh, 1u);
  EXPECT_TRUE(log.contains("  skipping hidden mesh: ghost"));
  // Without a prefix: no material paths and an empty dependency list.
  ASSERT_TRUE(gltf_import_build_model(&in.imp, nullptr, &in.arena.alloc, &blob, &size));
  EXPECT_EQ(((const ModelBlobAsset*)blob)->header.dependencies.size, 0u);
}

// A material used by a static primitive and then by a skinned one: the plain variant first, then
// the skinned one.
TEST(ModelImportIntake, VariantDependencyOrder) {
  const std::string meshes =
      "[{\"name\":\"S\",\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]},"
      "{\"name\":\"K\",\"primitives\":[{\"attributes\":{\"POSITION\":0,\"JOINTS_0\":1,\"WEIGHTS_0\":2},\"material\":0}]}]";
  // The joint is node 2, added after the two mesh nodes, and the skin list is spliced in behind
  // the node array.
  const std::string nodes = "[{\"mesh\":0},{\"mesh\":1,\"skin\":0},{\"name\":\"j\"}],\"skins\":[{\"joints\":[2]}]";
  Intake in;
  ASSERT_TRUE(in.run(doc(meshes, nodes, "[{\"name\":\"Wood\"}]"))) << in.imp.message;
  void* blob = nullptr;
  u32 size = 0;
  ASSERT_TRUE(gltf_import_build_model(&in.imp, "p/", &in.arena.alloc, &blob, &size));
  u32 n = 0;
  const StringBlob* deps =
      (const StringBlob*)blob_ptr_get(&((const ModelBlobAsset*)blob)->header.dependencies, "StringBlob", 8, &n);
  // One material yields two dependencies, because its static and skinned uses need separate cooked
  // files; the skinned one has "_skinned" in its name.
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(blob_string_get(&deps[0]), "/p/Wood_mat.qxt");
  EXPECT_STREQ(blob_string_get(&deps[1]), "/p/Wood_skinned_mat.qxt");
}
