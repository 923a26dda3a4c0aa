// VRM toon materials: the reader over GLB bytes made here (a JSON chunk first), the value rules,
// and the toon material blob on a small toon-shader layout.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_mtoon.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Wraps the text in a GLB container: a 12-byte file header, an 8-byte chunk header, then the JSON
// padded with spaces to a multiple of 4. The text "[1]" pads from 3 to 4 bytes and gives a 24-byte
// file.
std::vector<u8> glb(const std::string& json) {
  std::string j = json;
  while (j.size() % 4) j += ' ';
  std::vector<u8> out(20 + j.size());
  auto put = [&](u32 at, u32 v) { memcpy(&out[at], &v, 4); };
  memcpy(&out[0], "glTF", 4);
  put(4, 2);
  put(8, (u32)out.size());
  put(12, (u32)j.size());
  // The chunk type: the ASCII letters JSON read as a little-endian number.
  put(16, 0x4E4F534Au);
  memcpy(&out[20], j.data(), j.size());
  return out;
}

// Takes the place of a table of cooked shaders: it knows one path and answers null for the rest. A
// match cooks the small layout below afresh on each call.
const MaterialShaderBlobAsset* toon_lookup(void*, const char* path, Allocator* alloc) {
  if (strcmp(path, MATERIAL_MTOON_SHADER) != 0) return nullptr;
  const char* src =
      "// @material color4 lit_color\n// @material vec4 shade_color\n// @material vec4 outline_params\n"
      "// @material vec4 emissive\n// @material float alpha_cutoff\n// @material texture map\n"
      "// @material texture face_mask_map\n// @material texture shade_map\n// @material uint flags\n";
  u32 size = 0;
  return (const MaterialShaderBlobAsset*)material_shader_cook(src, strlen(src), "mtoon", alloc, &size);
}

// Searches the blob's properties by name and returns a pointer into the blob itself. Null means
// the blob holds no such property, which is how the tests check for values left out. The count is
// set before the search, so it is filled in even when the name is missing.
const MaterialPropertyBlob* prop(const MaterialBlobAsset* m, const char* name, u32* count = nullptr) {
  u32 n = 0;
  auto* p = (const MaterialPropertyBlob*)blob_ptr_get(&m->properties, "MaterialPropertyBlob", 36, &n);
  if (count) *count = n;
  for (u32 i = 0; i < n; ++i)
    if (strcmp(blob_string_get(&p[i].name), name) == 0) return &p[i];
  return nullptr;
}

}  // namespace

TEST(ModelImportMtoon, Reader) {
  ModelTestArena arena;
  // A short array, a string where an array belongs, a number for a flag and an unknown nested
  // object: the reader has to take what fits and go on past the rest.
  std::string mtoon =
      "{\"shadeColorFactor\": [0.5], \"outlineWidthMode\": \"none\", \"shadeMultiplyTexture\": {\"index\": 1},"
      " \"shadingShiftTexture\": {\"index\": 0, \"scale\": 2.5}, \"unknown\": {\"deep\": [1, 2]},"
      " \"tearyEnabled\": 1, \"matcapFactor\": \"red\"}";
  std::string json = "{\"asset\": {\"version\": \"2.0\"}, \"materials\": [{\"name\": \"a\"},"
                     " {\"name\": \"b\", \"extensions\": {\"VRMC_materials_mtoon\": " + mtoon + "}},"
                     " {\"name\": \"c\", \"extensions\": {\"other\": {}}}]}";
  std::vector<u8> bytes = glb(json);
  MtoonParamSet* set = vrm_read_mtoon(bytes.data(), bytes.size(), &arena.alloc);
  ASSERT_NE(set, nullptr);
  // One entry per material, not per extension, so a material's index also finds its parameters.
  EXPECT_EQ(set->count, 3u);
  MtoonParams def;
  mtoon_params_init(&def);
  // memcmp compares padding as well as values, so entries without the extension must be filled
  // exactly as mtoon_params_init fills them.
  EXPECT_EQ(memcmp(&set->params[0], &def, sizeof def), 0);
  EXPECT_EQ(memcmp(&set->params[2], &def, sizeof def), 0);
  const MtoonParams& p = set->params[1];
  EXPECT_EQ(p.present, 1u);
  // The array holds one number: it goes to the first component, and the missing two read as 0.
  EXPECT_EQ(p.shade_color[0], 0.5f);
  EXPECT_EQ(p.shade_color[1], 0.0f);
  EXPECT_EQ(p.shade_color[2], 0.0f);
  EXPECT_EQ(p.matcap_color[0], 0.0f);  // "red" is no array
  EXPECT_EQ(p.outline_width_mode, 0u);
  EXPECT_EQ(p.shade_texture, 1);
  EXPECT_EQ(p.shading_shift_texture, 0);
  EXPECT_EQ(p.shading_shift_texture_scale, 2.5f);
  EXPECT_EQ(p.teary_enabled, 1.0f);
  EXPECT_EQ(p.shading_toony, 0.9f);
  // No extension anywhere, not a GLB, or a JSON chunk that is not an object: no toon set.
  std::vector<u8> plain = glb("{\"materials\": [{}]}");
  EXPECT_EQ(vrm_read_mtoon(plain.data(), plain.size(), &arena.alloc), nullptr);
  std::vector<u8> arr = glb("[1]");
  EXPECT_EQ(vrm_read_mtoon(arr.data(), arr.size(), &arena.alloc), nullptr);
  // The extension's name spelled with an escape is the same key: the values are read.
  std::vector<u8> escaped =
      glb("{\"materials\": [{\"extensions\": {\"VRMC\\u005fmaterials_mtoon\": {\"tearyEnabled\": 1}}}]}");
  // The raw bytes spell the underscore as an escape, so searching them for the plain name would
  // find nothing; keys have to be compared after unescaping.
  MtoonParamSet* spelled = vrm_read_mtoon(escaped.data(), escaped.size(), &arena.alloc);
  ASSERT_NE(spelled, nullptr);
  EXPECT_EQ(spelled->params[0].present, 1u);
  EXPECT_EQ(spelled->params[0].teary_enabled, 1.0f);
  // Byte 12 is the low byte of the JSON chunk's length. Padding keeps that length a multiple of 4,
  // so the byte was at most 0xFC and the length grows by at least 3, past the file's end. This
  // comes last because it spoils the bytes.
  bytes[12] = 0xFF;  // a chunk longer than the file
  EXPECT_EQ(vrm_read_mtoon(bytes.data(), bytes.size(), &arena.alloc), nullptr);
}

TEST(ModelImportMtoon, Materials) {
  model_test_lane();
  ModelTestArena arena;
  // The type table is shared by the whole test program, so it is built here just when the blob
  // type is not registered yet. Types are registered between the reset and the finalize.
  if (!type_table_find(reflect_typehash("MaterialBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* b = reflect_builtin_types(&n);
    type_table_register(b, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  std::string json =
      "{\"materials\": [{}, {\"extensions\": {\"VRMC_materials_mtoon\": {\"shadeColorFactor\": [0.25, 0.5, 0.75],"
      " \"outlineWidthMode\": \"screenCoordinates\", \"outlineWidthFactor\": 0.01, \"shadeMultiplyTexture\": {\"index\": 0}}}}, {}]}";
  std::vector<u8> bytes = glb(json);
  MtoonParamSet* set = vrm_read_mtoon(bytes.data(), bytes.size(), &arena.alloc);
  ASSERT_NE(set, nullptr);
  GltfImage image = {};
  image.name = (char*)"skin";
  GltfTexture texture = {0, 0xFFFFFFFFu};
  GltfMaterial mats[3] = {};
  // A zeroed material would point its texture slots at texture 0, which exists here, and would
  // have a black base colour, so both are set to neutral values first.
  for (GltfMaterial& m : mats) {
    for (f32& c : m.base_color_factor) c = 1;
    m.emissive_strength = 1;
    m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
        m.emissive_texture = 0xFFFFFFFFu;
  }
  mats[0].name = (char*)"first";
  mats[1].name = (char*)"face";
  mats[2].name = (char*)"cut";
  mats[0].emissive_strength = -2;
  mats[0].base_color_texture = 0;
  mats[2].alpha_mode = GLTF_ALPHA_MASK;
  mats[2].alpha_cutoff = 0.3f;
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  mesh.primitives = &prim;
  mesh.primitive_count = 1;
  GltfDocument doc = {};
  doc.materials = mats;
  doc.material_count = 3;
  doc.meshes = &mesh;
  doc.mesh_count = 1;
  doc.images = &image;
  doc.image_count = 1;
  doc.textures = &texture;
  doc.texture_count = 1;
  MaterialCook cook = {};
  cook.doc = &doc;
  cook.shaders.default_path = MATERIAL_MTOON_SHADER;
  cook.shaders.lookup = {toon_lookup, nullptr};
  cook.mtoon = set;
  CookedMaterialList list;
  ASSERT_TRUE(material_cook_all(&cook, "_import/3/t/", &arena.alloc, &list)) << cook.message;
  ASSERT_EQ(list.count, 3u);
  const TypeInfo* type = type_table_find(reflect_typehash("MaterialBlobAsset"));
  for (u32 i = 0; i < 3; ++i) {
    const char* reason = nullptr;
    EXPECT_TRUE(blob_validate_ex(list.items[i].data, list.items[i].size, type, &reason)) << reason;
  }
  auto* m0 = (const MaterialBlobAsset*)list.items[0].data;
  auto* m1 = (const MaterialBlobAsset*)list.items[1].data;
  auto* m2 = (const MaterialBlobAsset*)list.items[2].data;
  EXPECT_STREQ(blob_string_get(&m0->shader_source.path), MATERIAL_MTOON_SHADER);
  EXPECT_EQ(m0->alpha_authoritative, 0u);
  EXPECT_EQ(prop(m0, "emissive")->v4[3], 0.0f);  // negative strength
  EXPECT_EQ(prop(m0, "shade_color")->v4[0], 1.0f);  // defaults
  EXPECT_EQ(prop(m0, "lit_color")->type, (u32)MAT_PROP_COLOR4);
  EXPECT_STREQ(blob_string_get(&prop(m0, "map")->texture.path), "/_import/3/t/skin.qxt");
  EXPECT_EQ(prop(m0, "face_mask_map"), nullptr);  // never written
  EXPECT_EQ(prop(m0, "flags"), nullptr);          // other types get no value
  EXPECT_EQ(prop(m0, "shade_map"), nullptr);      // no shade texture on the defaults
  const f32* shade = prop(m1, "shade_color")->v4;
  EXPECT_EQ(shade[0], 0.25f);
  EXPECT_EQ(shade[2], 0.75f);
  EXPECT_EQ(shade[3], 1.0f);
  EXPECT_EQ(prop(m1, "outline_params")->v4[0], 0.01f);
  EXPECT_EQ(prop(m1, "outline_params")->v4[2], 2.0f);
  EXPECT_STREQ(blob_string_get(&prop(m1, "shade_map")->texture.path), "/_import/3/t/skin.qxt");
  // This is a flag, not the threshold: mask mode sets it, and the 0.3 travels in the property of
  // the same name. The unmasked first material still gets that property, with 0.
  EXPECT_EQ(m2->alpha_cutoff, 1u);
  EXPECT_EQ(prop(m2, "alpha_cutoff")->f, 0.3f);
  EXPECT_EQ(prop(m0, "alpha_cutoff")->f, 0.0f);
  // Without the toon shader cooked, the cook stops with its message.
  MaterialCook none = cook;
  // Both ways to a shader are closed: the lookup, and default_shader, which the copied struct may
  // still hold from the first cook.
  none.shaders.lookup = {nullptr, nullptr};
  none.shaders.default_shader = nullptr;
  EXPECT_FALSE(material_cook_all(&none, "p/", &arena.alloc, &list));
  EXPECT_STREQ(none.message, "material shader /shaders/mutuals/mtoon.glsl is not cooked");
}
