// Material variants, their names (with the mend for repeated names) and the shader choice.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/model_import_shader.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Checks how imported materials get their names, their variants and their shaders. Two helpers
// copy results into std::string, so the cases compare plain values after the arena or stack buffer
// behind them has gone. The naming cases feed whole lists of materials, because a base name
// depends on its index and on the names before it. The shader cases run from the pack's pattern
// list up to the full choice, where overrides come before the pack and the pack before the
// default, with a fake lookup deciding which paths count as cooked.
std::vector<std::string> base_names(const std::vector<const char*>& names) {
  ModelTestArena arena;
  std::vector<GltfMaterial> mats(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    memset(&mats[i], 0, sizeof(GltfMaterial));
    mats[i].name = (char*)names[i];
  }
  char** out = material_base_names(mats.data(), (u32)mats.size(), &arena.alloc);
  return std::vector<std::string>(out, out + names.size());
}

std::string variant(const char* base, u32 bits) {
  char buf[MATERIAL_VARIANT_NAME_CAP];
  material_variant_name(buf, sizeof buf, base, bits);
  return buf;
}

// Cooked shaders of the lookup: every path listed is "cooked".
struct Cooked {
  std::set<std::string> paths;
  int calls = 0;
};
// A hit gives the same built-in shader for every listed path, so callers can tell a hit from a
// miss by the pointer but must compare the path to know which shader was picked.
const MaterialShaderBlobAsset* lookup(void* user, const char* path, Allocator*) {
  Cooked* c = (Cooked*)user;
  c->calls++;
  return c->paths.count(path) ? builtin_standard_material_shader() : nullptr;
}

}  // namespace

TEST(ModelImportShader, VariantNames) {
  std::string long_name(200, 'x');
  std::vector<std::string> b = base_names({nullptr, "a:b", long_name.c_str(), "", "w\"*/<>?\\|"});
  // A null or empty name falls back to the material's index, hence material_0 here and material_3
  // for the empty string.
  EXPECT_EQ(b[0], "material_0");
  EXPECT_EQ(b[1], "a_b");
  EXPECT_EQ(b[2], std::string(127, 'x'));
  EXPECT_EQ(b[3], "material_3");
  EXPECT_EQ(b[4], "w________");
  EXPECT_EQ(variant("N", 0), "N");
  EXPECT_EQ(variant("N", 1), "N_skinned");
  // Bit 0 adds _skinned and bit 1 adds _morph, in that order, so 3 gives both.
  EXPECT_EQ(variant("N", 3), "N_skinned_morph");
  EXPECT_EQ(variant("N", 2), "N_morph");
  // The 127-character cut applies to the base name alone; the suffix follows it whole, giving 135
  // characters.
  EXPECT_EQ(variant(b[2].c_str(), 1), std::string(127, 'x') + "_skinned");
}

// Two materials with one name, or names equal after cleaning, never share a variant name: the
// later one takes its index as a suffix (also past the 127-character cut).
TEST(ModelImportShader, RepeatedNamesAreMadeUnique) {
  // Both names have 128 characters and differ only in the last, which the cut removes, so they
  // collide.
  std::string long_a = std::string(127, 'q') + "a", long_b = std::string(127, 'q') + "b";
  std::vector<std::string> b =
      base_names({"wood", "wood", "a:b", "a/b", "wood_1", long_a.c_str(), long_b.c_str(), nullptr, "material_7"});
  EXPECT_EQ(b[0], "wood");
  EXPECT_EQ(b[1], "wood_1");
  EXPECT_EQ(b[2], "a_b");
  EXPECT_EQ(b[3], "a_b_3");
  // The name given at index 1 already took "wood_1", so a material really called that must move on
  // to its own index, 4.
  EXPECT_EQ(b[4], "wood_1_4");
  EXPECT_EQ(b[5], std::string(127, 'q'));
  EXPECT_EQ(b[6], std::string(127, 'q') + "_6");
  EXPECT_EQ(b[7], "material_7");
  // The unnamed material at index 7 has claimed "material_7" through its fallback, so the explicit
  // name at index 8 gets the suffix.
  EXPECT_EQ(b[8], "material_7_8");
  std::set<std::string> unique(b.begin(), b.end());
  EXPECT_EQ(unique.size(), b.size());
}

TEST(ModelImportShader, VariantMask) {
  u16 joints[4] = {};
  GltfMorphTarget target = {};
  GltfPrimitive prims[4] = {};
  prims[0].material = 0;  // static
  prims[1].material = 0;  // skinned
  prims[1].joint_count = 4;
  prims[1].joints0 = joints;
  prims[2].material = 1;  // skinned with morph targets
  prims[2].joint_count = 4;
  prims[2].joints0 = joints;
  prims[2].target_count = 1;
  prims[2].targets = &target;
  // This index matches none of the materials queried below, so the primitive must not add a static
  // bit to their masks.
  prims[3].material = 0xFFFFFFFFu;
  GltfMesh mesh = {};
  mesh.primitive_count = 4;
  mesh.primitives = prims;
  GltfDocument doc = {};
  doc.mesh_count = 1;
  doc.meshes = &mesh;
  // The mask holds one bit per variant number, not the variant bits themselves: static is variant
  // 0 and skinned is variant 1, giving 0b11. Skinned with morph targets is variant 3, hence 1u <<
  // 3 for material 1.
  EXPECT_EQ(material_variant_mask(&doc, 0), (1u << 0) | (1u << 1));
  EXPECT_EQ(material_variant_mask(&doc, 1), 1u << 3);
  EXPECT_EQ(material_variant_mask(&doc, 2), 1u << 1);  // unused, document has skinned primitives
  // Clearing the joint counts is enough to make both primitives unskinned, although joints0 stays
  // set.
  prims[1].joint_count = prims[2].joint_count = 0;
  EXPECT_EQ(material_variant_mask(&doc, 2), 1u << 0);  // unused, nothing skinned
}

TEST(ModelImportShader, PackAssignment) {
  // Order matters: "wood*" catches "wood_floor" before its exact entry is reached, and the empty
  // path for "stone" ends the search with no shader, so neither the second "stone" nor the final
  // "*" applies.
  PackMaterialShader entries[] = {{"wood*", "/shaders/a.glsl"}, {"wood_floor", "/shaders/b.glsl"},
                                  {"stone", ""},           {"stone", "/shaders/c.glsl"},
                                  {"*", "/shaders/any.glsl"}};
  AssetPackMaterialShaders pack = {entries, 5};
  struct {
    const char* name;
    const char* want;
  } cases[] = {{"wood", "/shaders/a.glsl"}, {"wood_floor", "/shaders/a.glsl"}, {"woo", "/shaders/any.glsl"},
               {"stone", nullptr},          {"*", "/shaders/any.glsl"},        {nullptr, nullptr}};
  for (auto& k : cases) {
    const char* got = asset_pack_material_shader(&pack, k.name);
    if (k.want) {
      ASSERT_NE(got, nullptr) << k.name;
      EXPECT_STREQ(got, k.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  EXPECT_EQ(asset_pack_material_shader(nullptr, "wood"), nullptr);
}

TEST(ModelImportShader, ShaderChoice) {
  model_test_lane();
  ModelTestArena arena;
  Cooked cooked;
  // "/shaders/none.glsl" is left out on purpose, so the first "bad" override names a shader that
  // the lookup misses.
  cooked.paths = {MATERIAL_STANDARD_SHADER, "/shaders/pack.glsl", "/shaders/over.glsl"};
  MaterialShaderOverride overrides[] = {{"empty", ""}, {"over", "/shaders/over.glsl"}, {"bad", "/shaders/none.glsl"},
                                        {"bad", "/shaders/over.glsl"}, {"*", "/shaders/over.glsl"}};
  // Here the asterisk is a pattern, unlike in the overrides, so "other" passes the "*" override
  // and lands on the pack's shader.
  PackMaterialShader entries[] = {{"*", "/shaders/pack.glsl"}};
  AssetPackMaterialShaders pack = {entries, 1};
  MaterialShaderChoice choice = {};
  choice.default_path = MATERIAL_STANDARD_SHADER;
  choice.lookup = {lookup, &cooked};
  choice.overrides = overrides;
  choice.override_count = 5;
  choice.pack = &pack;
  ASSERT_TRUE(material_shader_default(&choice, &arena.alloc));
  EXPECT_EQ(choice.default_shader, builtin_standard_material_shader());
  struct {
    const char* name;
    bool ok;
    const char* path;
  } cases[] = {
      {nullptr, true, MATERIAL_STANDARD_SHADER},  // unnamed: always the default
      {"empty", true, "/shaders/pack.glsl"},      // an empty override lets the pack apply
      {"over", true, "/shaders/over.glsl"},
      {"bad", false, nullptr},                    // the first match decides, even when uncooked
      {"*", true, "/shaders/over.glsl"},          // exact comparison of a lone asterisk
      {"other", true, "/shaders/pack.glsl"},
  };
  for (auto& k : cases) {
    const char* path = nullptr;
    const MaterialShaderBlobAsset* shader = nullptr;
    EXPECT_EQ(material_shader_choose(&choice, k.name, &arena.alloc, &path, &shader), k.ok) << (k.name ? k.name : "-");
    // After a failed choice the outputs are not examined; only the false result counts.
    if (k.ok) {
      EXPECT_STREQ(path, k.path);
      EXPECT_NE(shader, nullptr);
    }
  }
  // Without a lookup, or with the default not cooked, the cook cannot start.
  MaterialShaderChoice none = {};
  none.default_path = MATERIAL_MTOON_SHADER;
  EXPECT_FALSE(material_shader_default(&none, &arena.alloc));
  none.lookup = {lookup, &cooked};
  EXPECT_FALSE(material_shader_default(&none, &arena.alloc));
}
