// Custom material descriptions ("qx_material" in a glTF material's extras): a table of JSON
// fixtures cooked through the whole material cook, including the confinement of the paths a file
// may name.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_custom.h"
#include "engine/assets/model_import_material.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Cooks small glTF material descriptions held in JSON text and checks the resulting blob or the
// refusal. Text goes from qx() to cook_json(), which wraps it in a one-material document, runs
// material_cook_all() with the stub lookup() and validates the blob before handing it out.
// Reflection types must be registered before that validation, so cook_json() calls ensure_types()
// first. Blobs live in the allocator the test passes in, so the test's arena must outlive the
// results it reads.
void ensure_types() {
  // The table is process-wide, so a second call must not rebuild it. When the type is absent the
  // order matters: reset, register both sets, then finalize.
  if (type_table_find(reflect_typehash("MaterialBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// The standard shader, and a shader "/shaders/tint.glsl" that declares "tint" as a COLOR4.
const MaterialShaderBlobAsset* lookup(void* user, const char* path, Allocator* alloc) {
  if (strcmp(path, MATERIAL_STANDARD_SHADER) == 0) return builtin_standard_material_shader();
  // The shader is cooked from two annotation lines, so the declared types come through the same
  // parser as a real source. "plain" is a vec4 beside the color4 "tint", which lets a test tell a
  // refined type from an untouched one.
  if (strcmp(path, "/shaders/tint.glsl") == 0) {
    const char* src = "// @material color4 tint\n// @material vec4 plain\n";
    u32 size = 0;
    return (const MaterialShaderBlobAsset*)material_shader_cook(src, strlen(src), "tint", alloc, &size);
  }
  return nullptr;
}

// blob stays null unless ok is true. It points into the allocator given to the cook and is not
// owned here, while message is a copy.
struct Cooked {
  bool ok = false;
  std::string message;
  const MaterialBlobAsset* blob = nullptr;
};

// texture_count may be 0 to make a document without textures; above 1 it would run past the
// one-element array.
Cooked cook_json(const std::string& extras, Allocator* alloc, u32 texture_count = 1) {
  ensure_types();
  // The name holds two characters unfit for a file name, so a cooked texture path shows whether
  // they were replaced.
  static GltfImage images[1] = {};
  images[0].name = (char*)"a:b/c";
  static GltfTexture textures[1] = {{0, 0xFFFFFFFFu}};
  GltfMaterial m = {};
  m.name = (char*)"custom";
  // Zero is a valid texture index, so zeroing the material is not enough to leave its five slots
  // unused.
  m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
      m.emissive_texture = 0xFFFFFFFFu;
  // The extras field takes a writable char pointer, so the const argument is copied. The copy
  // lives until the function returns, which covers the whole cook.
  std::string copy = extras;
  m.extras = copy.data();
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  mesh.primitives = &prim;
  mesh.primitive_count = 1;
  GltfDocument doc = {};
  doc.materials = &m;
  doc.material_count = 1;
  doc.meshes = &mesh;
  doc.mesh_count = 1;
  doc.images = images;
  doc.image_count = 1;
  doc.textures = textures;
  doc.texture_count = texture_count;
  MaterialCook cook = {};
  cook.doc = &doc;
  cook.shaders.default_path = MATERIAL_STANDARD_SHADER;
  cook.shaders.lookup = {lookup, nullptr};
  CookedMaterialList list;
  Cooked c;
  // This prefix is also the folder a description's texture_path must stay in: "/_import/4/t/x.qxt"
  // is accepted and "/_import/9/t/x.qxt" refused.
  c.ok = material_cook_all(&cook, "_import/4/t/", alloc, &list);
  // cook is local to this call, so its message is copied out before the return.
  c.message = cook.message;
  if (c.ok) {
    const char* reason = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(blob_validate_ex(list.items[0].data, list.items[0].size,
                                 type_table_find(reflect_typehash("MaterialBlobAsset")), &reason))
        << reason;
    c.blob = (const MaterialBlobAsset*)list.items[0].data;
  }
  return c;
}

// Takes bare members without outer braces. The "other" member comes first, so the scan has to step
// over a nested object and array to reach the description.
std::string qx(const std::string& body) { return "{\"other\": {\"x\": [1, 2]}, \"qx_material\": {" + body + "}}"; }

// The comma goes before each item but the first: repeat("a", 3) gives "a,a,a", and n = 0 gives an
// empty string.
std::string repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s;
}

// 36 is the size in bytes of one element, written as a literal, so a change of the blob's layout
// has to be matched here. n receives the element count.
const MaterialPropertyBlob* props(const MaterialBlobAsset* m, u32* n) {
  return (const MaterialPropertyBlob*)blob_ptr_get(&m->properties, "MaterialPropertyBlob", 36, n);
}
const MaterialPassBlob* passes(const MaterialBlobAsset* m, u32* n) {
  return (const MaterialPassBlob*)blob_ptr_get(&m->passes, "MaterialPassBlob", 100, n);
}

}  // namespace

TEST(ModelImportCustom, ExtrasScan) {
  // The nested "qx_material" comes first and must be passed over. The answer is the value's own
  // text, inner spaces kept and the space after it dropped.
  ModelTestArena arena;
  char* d = material_extras_description("{\"a\": {\"qx_material\": 1}, \"qx_material\" : [ 1, {\"b\": 2} ] }",
                                        &arena.alloc);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "[ 1, {\"b\": 2} ]");
  // A name found deeper down, a root that is an array, null extras and an empty object all give
  // null rather than an error.
  EXPECT_EQ(material_extras_description("{\"a\": {\"qx_material\": {}}}", &arena.alloc), nullptr);
  EXPECT_EQ(material_extras_description("[{\"qx_material\": {}}]", &arena.alloc), nullptr);
  EXPECT_EQ(material_extras_description(nullptr, &arena.alloc), nullptr);
  EXPECT_EQ(material_extras_description("{}", &arena.alloc), nullptr);
}

TEST(ModelImportCustom, Descriptions) {
  model_test_lane();
  ModelTestArena arena;
  const std::string shader = "\"material_shader\": \"/shaders/tint.glsl\"";
  const std::string pass = "{\"source\": \"/shaders/p.glsl\", \"phase\": \"RENDERER_PHASE_OVERLAY\"}";
  const std::string parse_failed = "material 'custom' build failed";
  // Rows are later read by position (0, 1, 2, 3 and 9), so a new row belongs at the end. The count
  // rows sit next to the limits: 65 properties, 33 keywords and 9 passes are refused. A shadow
  // shader takes one pass, so 8 written passes make 9 and fail, while 7 make 8 and cook.
  struct Case {
    const char* what;
    std::string extras;
    bool ok;
  } cases[] = {
      {"only shader", qx(shader), true},
      {"transparent without blend", qx(shader + ", \"is_transparent\": true"), true},
      {"transparent with blend",
       qx(shader + ", \"is_transparent\": true, \"blend\": {\"enabled\": true, \"src_factor\": \"GPU_BLEND_ONE\"}"), true},
      {"colour refinement",
       qx(shader + ", \"properties\": [{\"name\": \"tint\", \"type\": \"MAT_PROP_VEC4\", \"v4\": [1, 2, 3, 4]},"
                   "{\"name\": \"plain\", \"type\": \"MAT_PROP_VEC4\", \"c4\": {\"r\": 5, \"g\": 6, \"b\": 7, \"a\": 8}},"
                   "{\"name\": \"bits\", \"type\": \"MAT_PROP_FLOAT\", \"u\": 1065353216},"
                   "{\"name\": \"tex\", \"type\": \"MAT_PROP_TEXTURE\"}]"),
       true},
      {"c3 with three numbers", qx(shader + ", \"properties\": [{\"name\": \"x\", \"type\": \"MAT_PROP_COLOR3\", \"c3\": [1, 2, 3]}]"),
       false},
      {"65 properties", qx(shader + ", \"properties\": [" + repeat("{\"name\": \"p\"}", 65) + "]"), false},
      {"33 keywords", qx(shader + ", \"keywords\": [" + repeat("{\"name\": \"K\"}", 33) + "]"), false},
      {"9 passes", qx(shader + ", \"passes\": [" + repeat(pass, 9) + "]"), false},
      {"shadow and 8 passes", qx(shader + ", \"shadow_shader\": \"/shaders/s.glsl\", \"passes\": [" + repeat(pass, 8) + "]"),
       false},
      {"shadow and 7 passes", qx(shader + ", \"shadow_shader\": \"/shaders/s.glsl\", \"passes\": [" + repeat(pass, 7) + "]"),
       true},
      {"unknown enum", qx(shader + ", \"cull_mode\": \"GPU_CULL_SIDEWAYS\""), false},
      {"no shader", qx("\"depth_test\": true"), false},
      {"mat4 property", qx(shader + ", \"properties\": [{\"name\": \"m\", \"type\": \"MAT_PROP_MAT4\"}]"), false},
      {"pass without source", qx(shader + ", \"passes\": [{\"order\": 1}]"), false},
      {"not an object", "{\"qx_material\": 5}", false},
      // Paths a file names are confined to the model's textures and to the program's shaders.
      {"texture path climbs",
       qx(shader + ", \"properties\": [{\"name\": \"t\", \"type\": \"MAT_PROP_TEXTURE\", \"texture_path\": \"../../x\"}]"),
       false},
      {"texture path outside prefix",
       qx(shader + ", \"properties\": [{\"name\": \"t\", \"type\": \"MAT_PROP_TEXTURE\", \"texture_path\": \"/_import/9/t/x.qxt\"}]"),
       false},
      {"texture path inside prefix",
       qx(shader + ", \"properties\": [{\"name\": \"t\", \"type\": \"MAT_PROP_TEXTURE\", \"texture_path\": \"/_import/4/t/x.qxt\"}]"),
       true},
      {"shader outside /shaders/", qx("\"material_shader\": \"/etc/x\""), false},
      {"shader with ..", qx("\"material_shader\": \"/shaders/../etc/x\""), false},
      {"shader with scheme", qx("\"material_shader\": \"/shaders/http://x\""), false},
      {"shadow shader outside", qx(shader + ", \"shadow_shader\": \"/x.glsl\""), false},
      {"pass source with backslash", qx(shader + ", \"passes\": [{\"source\": \"/shaders\\\\x.glsl\"}]"), false},
  };
  std::vector<Cooked> results;
  for (const Case& k : cases) {
    Cooked c = cook_json(k.extras, &arena.alloc);
    EXPECT_EQ(c.ok, k.ok) << k.what;
    if (!k.ok) {
      EXPECT_EQ(c.message, parse_failed) << k.what;
    }
    // Failed cooks are stored too, with a null blob, so that a result's index equals its row.
    results.push_back(c);
  }
  const MaterialBlobAsset* m = results[0].blob;
  ASSERT_NE(m, nullptr);
  // A description that names just a shader leaves these states at zero; the cook fills in no
  // defaults for them.
  EXPECT_EQ(m->depth_test, 0u);
  EXPECT_EQ(m->depth_write, 0u);
  EXPECT_EQ(m->depth_compare, 0u);
  EXPECT_EQ(m->cull_mode, 0u);
  EXPECT_EQ(m->is_transparent, 0u);
  EXPECT_EQ(m->alpha_authoritative, 0u);
  EXPECT_EQ(m->properties.size + m->keywords.size + m->passes.size, 0u);
  EXPECT_STREQ(blob_string_get(&m->shader_source.path), "/shaders/tint.glsl");
  // is_transparent without a blend object turns blending on and fills the factors. In the next row
  // the blend object is written out, so its src_factor is used and the unnamed dst_factor stays 0.
  EXPECT_EQ(results[1].blob->blend.enabled, 1u);
  EXPECT_EQ(results[1].blob->blend.src_factor, 4u);
  EXPECT_EQ(results[1].blob->blend.dst_factor_alpha, 5u);
  EXPECT_EQ(results[2].blob->blend.src_factor, 1u);
  EXPECT_EQ(results[2].blob->blend.dst_factor, 0u);
  u32 n = 0;
  const MaterialPropertyBlob* p = props(results[3].blob, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(p[0].type, (u32)MAT_PROP_COLOR4);  // the shader declares "tint" a colour
  EXPECT_EQ(p[0].v4[3], 4.0f);
  EXPECT_EQ(p[1].type, (u32)MAT_PROP_VEC4);  // written through c4, read as the same 16 bytes
  EXPECT_EQ(p[1].v4[0], 5.0f);
  // 1065353216 is 0x3F800000, the IEEE single-precision pattern of 1.0; a numeric conversion would
  // give about 1.07e9 instead.
  EXPECT_EQ(p[2].f, 1.0f);  // the integer's bits unchanged
  // No index means texture 0, which uses image 0, "a:b/c". The path is a slash, the cook's prefix,
  // the file-safe name and ".qxt".
  EXPECT_STREQ(blob_string_get(&p[3].texture.path), "/_import/4/t/a_b_c.qxt");
  const MaterialPassBlob* ps = passes(results[9].blob, &n);
  ASSERT_EQ(n, 8u);
  // The shadow pass is put in front of the seven written ones, so the first written pass moves to
  // index 1.
  EXPECT_STREQ(blob_string_get(&ps[0].source), "/shaders/s.glsl");
  EXPECT_EQ(ps[0].phase, (u32)RENDERER_PHASE_SHADOW);
  EXPECT_EQ(ps[0].keywords.type_size, 16u);
  EXPECT_EQ(ps[1].phase, 5u);
  // A texture property with no index uses texture 0, which a document without textures lacks.
  Cooked none = cook_json(qx(shader + ", \"properties\": [{\"name\": \"t\", \"type\": \"MAT_PROP_TEXTURE\"}]"),
                          &arena.alloc, 0);
  EXPECT_FALSE(none.ok);
  // A nested "qx_material" is not a description: the PBR path builds the standard material.
  Cooked pbr = cook_json("{\"a\": {\"qx_material\": {\"material_shader\": \"/etc/x\"}}}", &arena.alloc);
  // "/etc/x" would be refused as a shader path, so success shows that the nested text was not read
  // as a description.
  ASSERT_TRUE(pbr.ok);
  EXPECT_STREQ(blob_string_get(&pbr.blob->shader_source.path), MATERIAL_STANDARD_SHADER);
  EXPECT_EQ(pbr.blob->alpha_authoritative, 1u);
}

// A description large enough that the builder takes new blocks while the cook's scratch lists are
// open: the blocks must outlive those lists, and the finished blob must hold every property.
TEST(ModelImportCustom, LargeDescriptionKeepsBuilderBlocks) {
  model_test_lane();
  ModelTestArena arena;
  std::string items;
  for (int i = 0; i < 64; ++i) {
    // The letter repeats after 26 items, but the number at the end keeps names distinct: items 0
    // and 26 both start with 'a'. 64 properties and, below, 32 keywords are one under the refused
    // counts, so this is also the accepted side of those limits.
    items += (i ? "," : "") + std::string("{\"name\": \"") + std::string(120, (char)('a' + i % 26)) +
             std::to_string(i) + "\", \"type\": \"MAT_PROP_FLOAT\", \"f\": " + std::to_string(i) + "}";
  }
  std::string keywords;
  for (int i = 0; i < 32; ++i) keywords += (i ? "," : "") + std::string("{\"name\": \"K") + std::to_string(i) +
                                           "\", \"value\": \"" + std::string(100, 'v') + "\"}";
  std::string body = "\"material_shader\": \"/shaders/tint.glsl\", \"properties\": [" + items +
                     "], \"keywords\": [" + keywords + "]";
  Cooked c = cook_json(qx(body), &arena.alloc);
  ASSERT_TRUE(c.ok) << c.message;
  u32 n = 0;
  const MaterialPropertyBlob* p = props(c.blob, &n);
  ASSERT_EQ(n, 64u);
  for (u32 i = 0; i < 64; ++i) {
    EXPECT_EQ(p[i].f, (f32)i);
    // Comparing whole names, not just the count, would show a string block that was reused or
    // overwritten during the cook.
    EXPECT_EQ(std::string(blob_string_get(&p[i].name)), std::string(120, (char)('a' + i % 26)) + std::to_string(i));
  }
}
