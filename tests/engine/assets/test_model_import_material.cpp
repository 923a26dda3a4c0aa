// The material cook on the built-in standard shader: PBR mapping, keywords, passes, overrides,
// quality drops, variant naming and the two alpha passes, read back through the blob records and
// validated against the reflected MaterialBlobAsset layout.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_texture.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "model_import_test_util.h"

namespace {

// Builds small glTF documents in memory, cooks their materials and checks the resulting blobs
// field by field. A test fills a Doc, calls finish() to wire its vectors into a GltfDocument, and
// passes that to cook_doc(), which cooks and validates the blobs and returns pointers into them.
// The keywords() and prop() helpers then decode the blobs' relative arrays. The reflection type
// table is shared by the whole process, so it is rebuilt here only when MaterialBlobAsset is not
// yet registered; it must be finalized before a cook, because validation looks its layout up
// there.
void ensure_types() {
  if (type_table_find(reflect_typehash("MaterialBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// Resolves the built-in standard shader and returns null for other paths. VariantsAndNames relies
// on that null to make the cook fail for the MToon path.
const MaterialShaderBlobAsset* lookup(void*, const char* path, Allocator*) {
  return strcmp(path, MATERIAL_STANDARD_SHADER) == 0 ? builtin_standard_material_shader() : nullptr;
}

// A material with neutral factors, to which a test adds just what it wants to vary. Zero
// initialisation alone would not do: texture index 0 is a real texture, so the five slots are set
// to 0xFFFFFFFF for "none". The name may be null, which the naming tests use.
GltfMaterial plain(const char* name) {
  GltfMaterial m = {};
  m.name = (char*)name;
  for (f32& c : m.base_color_factor) c = 1;
  m.metallic_factor = m.roughness_factor = m.emissive_strength = m.occlusion_strength = 1;
  m.alpha_cutoff = 0.5f;
  m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
      m.emissive_texture = 0xFFFFFFFFu;
  return m;
}

// A document of the given materials, one static primitive each (plus the extra primitives given).
struct Doc {
  // These vectors own the storage that doc points into after finish(). Adding elements later can
  // reallocate and leave doc dangling, and a copied Doc would still point into the one it was
  // copied from.
  std::vector<GltfMaterial> materials;
  std::vector<GltfPrimitive> prims;
  std::vector<GltfImage> images;
  std::vector<GltfTexture> textures;
  std::vector<GltfSampler> samplers;
  GltfMesh mesh = {};
  GltfDocument doc = {};
  // Gives a skinned primitive a non-null joints0 to point at; the values stay zero.
  u16 joints[4] = {};
  // Appends one static primitive per material behind those the test supplied, so a material with a
  // skinned primitive is used by a static one as well. Call it once per Doc, since a second call
  // would append the static primitives again.
  GltfDocument* finish() {
    for (u32 i = 0; i < materials.size(); ++i) {
      GltfPrimitive p = {};
      p.material = i;
      prims.push_back(p);
    }
    // The addresses are taken after the last push_back, as growing prims may move its storage.
    mesh.primitives = prims.data();
    mesh.primitive_count = (u32)prims.size();
    doc.meshes = &mesh;
    doc.mesh_count = 1;
    doc.materials = materials.data();
    doc.material_count = (u32)materials.size();
    doc.images = images.data();
    doc.image_count = (u32)images.size();
    doc.textures = textures.data();
    doc.texture_count = (u32)textures.size();
    doc.samplers = samplers.data();
    doc.sampler_count = (u32)samplers.size();
    return &doc;
  }
};

// The names and the message are copies, but blobs alias the data of list's items, so a write
// through list shows up in blobs too.
struct Result {
  bool ok = false;
  std::string message;
  std::vector<std::string> names;
  std::vector<const MaterialBlobAsset*> blobs;
  CookedMaterialList list = {};
};

// Runs the whole cook with the standard shader as default and collects the output in list order. A
// failed cook is reported through ok and message, not asserted here, so the failure cases can use
// it as well. The allocator has to outlive the Result, whose blob pointers refer to cooked data.
Result cook_doc(GltfDocument* doc, Allocator* alloc, const ModelImportMaterialSettings* settings = nullptr,
                f32 bias = 0) {
  ensure_types();
  MaterialCook cook = {};
  cook.doc = doc;
  cook.shaders.default_path = MATERIAL_STANDARD_SHADER;
  cook.shaders.lookup = {lookup, nullptr};
  cook.settings = settings;
  cook.cutout_shadow_bias = bias;
  Result r;
  r.ok = material_cook_all(&cook, "_import/1/t/", alloc, &r.list);
  r.message = cook.message;
  const TypeInfo* type = type_table_find(reflect_typehash("MaterialBlobAsset"));
  for (u32 i = 0; i < r.list.count; ++i) {
    const char* reason = nullptr;
    // A non-fatal check, so one malformed blob still lets the rest be validated, with the reason
    // printed for each.
    EXPECT_TRUE(blob_validate_ex(r.list.items[i].data, r.list.items[i].size, type, &reason)) << reason;
    r.names.push_back(r.list.items[i].name);
    r.blobs.push_back((const MaterialBlobAsset*)r.list.items[i].data);
  }
  return r;
}

// Copies the keyword names in stored order, which the tests compare directly. When values is
// given, it is appended to in step, so values[i] belongs to the i-th returned name if it started
// empty.
std::vector<std::string> keywords(const MaterialBlobAsset* m, std::vector<std::string>* values = nullptr) {
  u32 n = 0;
  auto* k = (const MaterialKeywordBlob*)blob_ptr_get(&m->keywords, "MaterialKeywordBlob", 16, &n);
  std::vector<std::string> out;
  for (u32 i = 0; i < n; ++i) {
    out.push_back(blob_string_get(&k[i].name));
    if (values) values->push_back(blob_string_get(&k[i].value));
  }
  return out;
}

// Linear search by name that yields null when nothing matches. The callers dereference the result
// at once, so they ask for names from the standard shader's property list, as checked in
// OpaqueStandard.
const MaterialPropertyBlob* prop(const MaterialBlobAsset* m, const char* name) {
  u32 n = 0;
  auto* p = (const MaterialPropertyBlob*)blob_ptr_get(&m->properties, "MaterialPropertyBlob", 36, &n);
  for (u32 i = 0; i < n; ++i)
    if (strcmp(blob_string_get(&p[i].name), name) == 0) return &p[i];
  return nullptr;
}

// The keywords of a plain opaque material, in order. Feature keywords such as the cutout or
// emission ones are expected at the end, the skinned and blendshaped ones at the front.
const std::vector<std::string> k_base = {"QX_RENDERER_SHADOWS", "QX_RENDERER_LIGHTING_CLUSTERS", "QX_RENDERER_IBL",
                                         "QX_RENDERER_GTAO", "QX_RENDERER_FOG"};

}  // namespace

TEST(ModelImportMaterial, OpaqueStandard) {
  model_test_lane();
  ModelTestArena arena;
  Doc d;
  d.materials = {plain("stone")};
  Result r = cook_doc(d.finish(), &arena.alloc);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.names, std::vector<std::string>{"stone"});
  const MaterialBlobAsset* m = r.blobs[0];
  u32 n = 0;
  auto* p = (const MaterialPropertyBlob*)blob_ptr_get(&m->properties, "MaterialPropertyBlob", 36, &n);
  const char* order[] = {"color",     "metallic",   "smoothness", "emission_color",     "emission_intensity",
                         "albedo",    "normal_map", "orm_map",    "occlusion_strength", "alpha_cutoff_offset",
                         "emission_map"};
  // Fatal, because the loop below indexes both p and order up to 11.
  ASSERT_EQ(n, 11u);
  for (u32 i = 0; i < 11; ++i) {
    EXPECT_STREQ(blob_string_get(&p[i].name), order[i]);
    // An unset texture slot is still written as a property: its path is empty, but the reference
    // keeps the type hash and size of the texture blob.
    if (p[i].type == MAT_PROP_TEXTURE) {
      EXPECT_EQ(p[i].texture.path.len, 0u);
      EXPECT_EQ(p[i].texture.typehash, reflect_typehash("TextureBlobAsset"));
      EXPECT_EQ(p[i].texture.type_size, 160u);
    }
  }
  EXPECT_EQ(p[0].type, (u32)MAT_PROP_COLOR4);
  EXPECT_EQ(keywords(m), k_base);
  EXPECT_EQ(m->passes.size, 0u);
  EXPECT_EQ(m->cull_mode, 1u);
  EXPECT_EQ(m->depth_compare, 3u);
  EXPECT_EQ(m->depth_write, 1u);
  EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_LINEAR_REPEAT);
  EXPECT_EQ(m->alpha_authoritative, 1u);
  EXPECT_STREQ(blob_string_get(&m->shader_source.path), MATERIAL_STANDARD_SHADER);
  EXPECT_EQ(m->shader_source.type_size, 280u);
  EXPECT_EQ(m->shader_source.typehash, reflect_typehash("ShaderVariantBlobAsset"));
  // Smoothness is one minus roughness, so plain()'s roughness of 1 gives 0.
  EXPECT_EQ(prop(m, "smoothness")->f, 0.0f);
  // Emission intensity scales with the emissive strength: 1 gives 39321.6 here, while in
  // PbrMapping 2 gives 78643.2 and -3 gives 0.
  EXPECT_EQ(prop(m, "emission_intensity")->f, 39321.6f);
}

// The PBR values, alpha modes and sampler choice, one material each.
TEST(ModelImportMaterial, PbrMapping) {
  model_test_lane();
  ModelTestArena arena;
  Doc d;
  d.images = {GltfImage{}, GltfImage{}};
  d.images[0].name = (char*)"wood";
  d.images[1].name = (char*)"a:b";
  d.samplers = {GltfSampler{9728, 0, 33071, 33071}, GltfSampler{9729, 0, 10497, 10497}};
  // Each texture names an image and then a sampler, so texture 0 is "wood" with the first sampler
  // and texture 1 is "a:b" with the second.
  d.textures = {GltfTexture{0, 0}, GltfTexture{1, 1}};
  GltfMaterial rough = plain("rough");
  rough.roughness_factor = 0.25f;
  GltfMaterial rough_tex = plain("rough_tex");
  // The same roughness as the material above, but with a metallic-roughness texture bound.
  // Smoothness is then expected to be 1 instead of 0.75, so the factor no longer shows in that
  // property.
  rough_tex.roughness_factor = 0.25f;
  rough_tex.metallic_roughness_texture = 1;
  // Occlusion shares the metallic-roughness texture here, so its strength of 0.5 is kept. Where
  // the two differ, as in glow, the strength cooks to 0.
  rough_tex.occlusion_texture = 1;
  rough_tex.occlusion_strength = 0.5f;
  GltfMaterial glow = plain("glow");
  glow.emissive_strength = 2;
  glow.emissive_texture = 0;
  glow.occlusion_texture = 0;  // not the metallic-roughness texture
  GltfMaterial dark = plain("dark");
  dark.emissive_strength = -3;
  GltfMaterial mask = plain("mask");
  mask.alpha_mode = GLTF_ALPHA_MASK;
  // Cooks to an alpha_cutoff_offset of 0.25, the distance from the default cutoff of 0.5.
  mask.alpha_cutoff = 0.75f;
  mask.base_color_texture = 0;
  mask.normal_texture = 1;  // another sampler: one warning, the base colour's stands
  GltfMaterial blend = plain("blend");
  blend.alpha_mode = GLTF_ALPHA_BLEND;
  blend.double_sided = 1;
  blend.base_color_factor[0] = 0;
  blend.base_color_factor[1] = 0.5f;
  blend.base_color_factor[3] = 0.3f;
  d.materials = {rough, rough_tex, glow, dark, mask, blend};
  Result r = cook_doc(d.finish(), &arena.alloc, nullptr, -50.0f);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.blobs.size(), 6u);
  EXPECT_FLOAT_EQ(prop(r.blobs[0], "smoothness")->f, 0.75f);
  EXPECT_EQ(prop(r.blobs[1], "smoothness")->f, 1.0f);
  EXPECT_EQ(prop(r.blobs[1], "occlusion_strength")->f, 0.5f);
  // The texture path is a slash, the cook's prefix, the image name with the colon replaced by an
  // underscore, and the .qxt extension.
  EXPECT_STREQ(blob_string_get(&prop(r.blobs[1], "orm_map")->texture.path), "/_import/1/t/a_b.qxt");
  EXPECT_FLOAT_EQ(prop(r.blobs[2], "emission_intensity")->f, 78643.2f);
  EXPECT_EQ(prop(r.blobs[2], "occlusion_strength")->f, 0.0f);
  EXPECT_EQ(keywords(r.blobs[2]).back(), "QX_RENDERER_EMISSION_MAP");
  EXPECT_STREQ(blob_string_get(&prop(r.blobs[2], "emission_map")->texture.path), "/_import/1/t/wood.qxt");
  EXPECT_EQ(r.blobs[2]->sampler, (u32)MATERIAL_SAMPLER_NEAREST_CLAMP);
  EXPECT_EQ(prop(r.blobs[3], "emission_intensity")->f, 0.0f);
  const MaterialBlobAsset* m = r.blobs[4];
  EXPECT_EQ(m->alpha_cutoff, 1u);
  EXPECT_FLOAT_EQ(prop(m, "alpha_cutoff_offset")->f, 0.25f);
  EXPECT_EQ(keywords(m).back(), "QX_RENDERER_ALPHA_CUTOUT");
  // The bias given to cook_doc() lands on the cutout material itself; its shadow pass carries a
  // separate value. The blended material, cooked with the same bias, is expected to keep 0.
  EXPECT_EQ(m->depth_bias, -50.0f);
  EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_NEAREST_CLAMP);
  u32 np = 0;
  auto* pass = (const MaterialPassBlob*)blob_ptr_get(&m->passes, "MaterialPassBlob", 100, &np);
  ASSERT_EQ(np, 1u);
  EXPECT_STREQ(blob_string_get(&pass->source), "/shaders/renderer/standard_shadow_cutout.glsl");
  EXPECT_EQ(pass->phase, (u32)RENDERER_PHASE_SHADOW);
  EXPECT_EQ(pass->depth_bias, -800.0f);
  EXPECT_EQ(pass->slope_scaled_depth_bias, -8.0f);
  EXPECT_EQ(pass->keywords.type_size, 16u);
  EXPECT_EQ(pass->keywords.typehash, reflect_typehash("MaterialKeywordBlob"));
  const MaterialBlobAsset* b = r.blobs[5];
  // A blended material stops writing depth and, unlike the cutout one, gets no extra pass. Its
  // cull mode of 0 instead of 1 comes from double_sided.
  EXPECT_EQ(b->depth_write, 0u);
  EXPECT_EQ(b->is_transparent, 1u);
  EXPECT_EQ(b->cull_mode, 0u);
  EXPECT_EQ(b->blend.enabled, 1u);
  EXPECT_EQ(b->blend.src_factor, 4u);
  EXPECT_EQ(b->blend.dst_factor, 5u);
  EXPECT_EQ(b->blend.src_factor_alpha, 1u);
  EXPECT_EQ(b->blend.dst_factor_alpha, 5u);
  EXPECT_EQ(b->passes.size, 0u);
  EXPECT_EQ(b->depth_bias, 0.0f);
  EXPECT_EQ(keywords(b).back(), "QX_RENDERER_TRANSPARENT");
  const f32* c = prop(b, "color")->c4;
  EXPECT_EQ(c[0], 0.0f);
  // Alpha passes through unchanged, without the sRGB encoding that the colour channels get.
  EXPECT_EQ(c[3], 0.3f);
  EXPECT_EQ(prop(r.blobs[0], "color")->c4[0], 1.0f);
}

// The stored channel is, of the float nearest the exact encoding and its two neighbours, the one
// whose single-precision sRGB decoding is closest to the linear value.
TEST(ModelImportMaterial, LinearColourNearestFloat) {
  auto decode = [](f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); };
  for (f32 x : {0.0f, 1.0f, 0.5f, 0.001f, 0.0031308f, 0.2140f, 0.73f, 0.99999f}) {
    f32 s = material_linear_to_srgb(x);
    // Computed in double, so that rounding to float gives the float nearest the exact encoding and
    // not one already shifted by single-precision error.
    double exact = x <= 0.0031308 ? 12.92 * x : 1.055 * pow((double)x, 1 / 2.4) - 0.055;
    f32 c0 = (f32)exact;
    // The inputs lie between 0 and 1, so stepping towards -1 and 2 gives the neighbours just below
    // and just above.
    f32 cands[3] = {c0, nextafterf(c0, -1.0f), nextafterf(c0, 2.0f)};
    EXPECT_TRUE(s == cands[0] || s == cands[1] || s == cands[2]) << x;
    for (f32 c : cands) {
      // For x = 0 the lower neighbour is negative and not a usable channel value, so it is left
      // out of the comparison.
      if (c >= 0) {
        EXPECT_LE(fabsf(decode(s) - x), fabsf(decode(c) - x)) << x;
      }
    }
  }
  // The loop accepts a tie between candidates, so the end points are pinned exactly here.
  EXPECT_EQ(material_linear_to_srgb(0.0f), 0.0f);
  EXPECT_EQ(material_linear_to_srgb(1.0f), 1.0f);
}

TEST(ModelImportMaterial, Overrides) {
  model_test_lane();
  ModelTestArena arena;
  MaterialKeywordSpec star_kw[] = {{"K", "star"}, {"QX_RENDERER_FOG", "x"}};
  MaterialKeywordSpec named_kw[] = {{"K", "named"}, {"NEW", nullptr}};
  MaterialDropSpec star_drops[] = {{"K", 1}};
  MaterialDropSpec named_drops[] = {{"K", 3}, {"QX_RENDERER_GTAO", 2}};
  // The named entry stands before "*", so its win on K cannot come from the later entry simply
  // overwriting the earlier one.
  MaterialOverride overrides[] = {{"a", named_kw, 2, named_drops, 2}, {"*", star_kw, 2, star_drops, 1}};
  ModelImportMaterialSettings settings = {overrides, 2, nullptr, 0};
  Doc d;
  d.materials = {plain("a"), plain(nullptr)};
  Result r = cook_doc(d.finish(), &arena.alloc, &settings);
  ASSERT_TRUE(r.ok) << r.message;
  std::vector<std::string> values;
  std::vector<std::string> want = k_base;
  want.push_back("K");
  want.push_back("NEW");
  EXPECT_EQ(keywords(r.blobs[0], &values), want);
  EXPECT_EQ(values[4], "x");      // "*" sets an existing keyword's value in place
  EXPECT_EQ(values[5], "named");  // the named override wins over "*"
  u32 nd = 0;
  auto* drops = (const MaterialQualityDropBlob*)blob_ptr_get(&r.blobs[0]->quality_drops, "MaterialQualityDropBlob", 12, &nd);
  // Three drop specs apply to "a" but two remain: the two for K merge into one, with the named
  // threshold of 3 replacing the 1 from "*".
  ASSERT_EQ(nd, 2u);
  EXPECT_STREQ(blob_string_get(&drops[0].keyword), "K");
  EXPECT_EQ(drops[0].below, 3u);
  // A material without a name is called after its index in the document.
  EXPECT_EQ(r.names[1], "material_1");
  EXPECT_EQ(keywords(r.blobs[1]), k_base);  // unnamed: no overrides, not even "*"
  EXPECT_EQ(r.blobs[1]->quality_drops.size, 0u);

  // Failures, each failing the whole cook with its message.
  MaterialKeywordSpec nameless[] = {{"", "v"}, {nullptr, nullptr}};
  // A quality drop has to name a keyword the material really has; "NOPE" is not among them.
  MaterialDropSpec unknown_drop[] = {{"NOPE", 2}};
  MaterialPassSpec nine[9] = {};
  for (auto& p : nine) p.source = "/shaders/x.glsl";
  MaterialPassOverride nine_passes[] = {{"a", nine, 9}};
  // One pass would be acceptable in number, but "m" is alpha-masked and already has its cutout
  // shadow pass, so the override is refused.
  MaterialPassOverride onto_mask[] = {{"m", nine, 1}};
  MaterialOverride bad_kw[] = {{"a", nameless, 2, nullptr, 0}};
  MaterialOverride bad_drop[] = {{"a", nullptr, 0, unknown_drop, 1}};
  struct {
    ModelImportMaterialSettings settings;
    const char* message;
  } cases[] = {
      {{bad_kw, 1, nullptr, 0}, "material 'a' build failed"},
      {{bad_drop, 1, nullptr, 0}, "material_override quality_drops for material 'a' failed"},
      {{nullptr, 0, nine_passes, 1}, "pass_override for material 'a' failed"},
      {{nullptr, 0, onto_mask, 1}, "pass_override for material 'm' failed"},
  };
  // A fresh Doc per case, because finish() adds primitives on each call. Both materials are
  // present each time, so the message also shows which one the failure is blamed on.
  for (auto& k : cases) {
    Doc f;
    GltfMaterial mask = plain("m");
    mask.alpha_mode = GLTF_ALPHA_MASK;
    f.materials = {plain("a"), mask};
    Result fr = cook_doc(f.finish(), &arena.alloc, &k.settings);
    EXPECT_FALSE(fr.ok);
    EXPECT_EQ(fr.message, k.message);
  }
  // A pass override onto a material without passes copies the passes with their keywords.
  MaterialKeywordSpec pk[] = {{"P", "1"}};
  MaterialPassSpec two[2] = {};
  two[0].source = "/shaders/a.glsl";
  two[0].order = -2;
  two[0].variant_handle = 7;
  two[1].source = "/shaders/b.glsl";
  two[1].keywords = pk;
  two[1].keyword_count = 1;
  MaterialPassOverride po[] = {{"*", two, 2}, {"a", two, 2}};
  ModelImportMaterialSettings ps = {nullptr, 0, po, 2};
  Doc g;
  g.materials = {plain("a"), plain("*")};
  Result gr = cook_doc(g.finish(), &arena.alloc, &ps);
  ASSERT_TRUE(gr.ok) << gr.message;
  u32 np = 0;
  auto* passes = (const MaterialPassBlob*)blob_ptr_get(&gr.blobs[0]->passes, "MaterialPassBlob", 100, &np);
  ASSERT_EQ(np, 2u);
  EXPECT_EQ(passes[0].order, -2);
  u64 variant_handle = passes[0].variant_handle;  // a packed field: copied before binding a reference
  EXPECT_EQ(variant_handle, 7u);
  EXPECT_STREQ(blob_string_get(&passes[1].source), "/shaders/b.glsl");
  u32 nk = 0;
  auto* kw = (const MaterialKeywordBlob*)blob_ptr_get(&passes[1].keywords, "MaterialKeywordBlob", 16, &nk);
  ASSERT_EQ(nk, 1u);
  EXPECT_STREQ(blob_string_get(&kw[0].value), "1");
  // The size counts bytes, so dividing by the 100 bytes of one pass record gives the number of
  // passes.
  EXPECT_EQ(gr.blobs[1]->passes.size / 100, 2u);  // "*" is a plain name for pass overrides
}

TEST(ModelImportMaterial, VariantsAndNames) {
  model_test_lane();
  ModelTestArena arena;
  Doc d;
  d.materials = {plain("N"), plain("N"), plain("a:b"), plain(nullptr)};
  GltfMorphTarget target = {};
  GltfPrimitive skinned = {};
  skinned.material = 0;
  skinned.joint_count = 4;
  skinned.joints0 = d.joints;
  // Copied from skinned, so this primitive has both joints and a morph target and asks for the
  // combined variant.
  GltfPrimitive morph = skinned;
  morph.material = 1;
  morph.target_count = 1;
  morph.targets = &target;
  d.prims = {skinned, morph};
  Result r = cook_doc(d.finish(), &arena.alloc);
  ASSERT_TRUE(r.ok) << r.message;
  // The static variant comes first although the skinned primitives lead the mesh. The second "N"
  // takes its index as a suffix before the variant suffix is added, giving "N_1_skinned_morph".
  // Four materials yield six blobs, as the first two have two variants each.
  std::vector<std::string> want = {"N", "N_skinned", "N_1", "N_1_skinned_morph", "a_b", "material_3"};
  EXPECT_EQ(r.names, want);
  EXPECT_EQ(keywords(r.blobs[1])[0], "QX_RENDERER_SKINNED");
  EXPECT_EQ(keywords(r.blobs[3])[1], "QX_RENDERER_BLENDSHAPED");
  // The default shader not cooked fails the cook with its message.
  MaterialCook cook = {};
  // Uses the document finished above; calling finish() again would duplicate the static
  // primitives.
  cook.doc = &d.doc;
  cook.shaders.default_path = MATERIAL_MTOON_SHADER;
  cook.shaders.lookup = {lookup, nullptr};
  CookedMaterialList list;
  EXPECT_FALSE(material_cook_all(&cook, "p/", &arena.alloc, &list));
  EXPECT_STREQ(cook.message, "material shader /shaders/mutuals/mtoon.glsl is not cooked");
}

// alpha_unused: a texture sampled only by opaque authoritative materials; the alpha inference for
// materials that are not authoritative.
TEST(ModelImportMaterial, AlphaPasses) {
  model_test_lane();
  ModelTestArena arena;
  Doc d;
  d.images = {GltfImage{}, GltfImage{}, GltfImage{}};
  d.images[0].name = (char*)"opaque_only";
  d.images[1].name = (char*)"shared";
  d.images[2].name = (char*)"cut";
  d.textures = {GltfTexture{0, 0xFFFFFFFFu}, GltfTexture{1, 0xFFFFFFFFu}, GltfTexture{2, 0xFFFFFFFFu}};
  GltfMaterial a = plain("a");
  a.base_color_texture = 0;
  a.normal_texture = 1;
  GltfMaterial b = plain("b");
  b.alpha_mode = GLTF_ALPHA_MASK;
  b.base_color_texture = 1;
  GltfMaterial c = plain("c");
  c.base_color_texture = 2;
  GltfMaterial e = plain("e");
  e.base_color_texture = 1;
  d.materials = {a, b, c, e};
  Result r = cook_doc(d.finish(), &arena.alloc);
  ASSERT_TRUE(r.ok);
  TextureBlobAsset blobs[3] = {};
  ModelImportTexture tex[3] = {};
  const char* names[] = {"opaque_only", "shared", "cut"};
  for (u32 i = 0; i < 3; ++i) {
    tex[i].name = (char*)names[i];
    tex[i].blob = &blobs[i];
    // A value that is neither 0 nor 1, so the checks below prove that the pass writes the flag
    // both ways.
    blobs[i].alpha_unused = 7;
  }
  tex[1].has_alpha = 1;  // graded alpha
  tex[2].has_alpha = tex[2].has_alpha_cutoff = 1;
  MaterialCook cook = {};
  cook.doc = &d.doc;
  material_cook_mark_alpha_unused(&cook, "_import/1/t/", tex, 3, &r.list);
  EXPECT_EQ(blobs[0].alpha_unused, 1u);
  // Materials a and e sample "shared" as opaque, but the alpha-masked b needs its alpha, and one
  // such user is enough to keep it.
  EXPECT_EQ(blobs[1].alpha_unused, 0u);
  // The texture does have alpha, yet its sole user c is opaque and authoritative, so the usage
  // decides and not the content.
  EXPECT_EQ(blobs[2].alpha_unused, 1u);
  // Authoritative materials keep their settings; others that do not write depth follow the alpha.
  material_cook_infer_alpha(&cook, "_import/1/t/", tex, 3, &r.list, &arena.alloc);
  // Material c is still authoritative here, so its cutout texture must not switch it to alpha
  // cutoff.
  EXPECT_EQ(r.blobs[2]->alpha_cutoff, 0u);
  // The same memory as r.blobs[2] and r.blobs[3], reached through the list to edit the cooked
  // blobs in place.
  MaterialBlobAsset* mc = (MaterialBlobAsset*)r.list.items[2].data;
  MaterialBlobAsset* me = (MaterialBlobAsset*)r.list.items[3].data;
  mc->alpha_authoritative = me->alpha_authoritative = 0;
  mc->depth_write = me->depth_write = 0;
  material_cook_infer_alpha(&cook, "_import/1/t/", tex, 3, &r.list, &arena.alloc);
  // Texture "cut" has both alpha flags set, so c becomes a cutout and not transparent. Texture
  // "shared" has has_alpha alone, so e becomes transparent.
  EXPECT_EQ(mc->alpha_cutoff, 1u);
  EXPECT_EQ(mc->is_transparent, 0u);
  EXPECT_EQ(me->is_transparent, 1u);
  EXPECT_EQ(me->alpha_cutoff, 0u);
}

// An unnamed image falls back to the file name "texture". The two failures differ: texture 1
// exists but refers to image 5 of a single image, while texture 2 is past the end of the texture
// array.
TEST(ModelImportMaterial, TexturePath) {
  Doc d;
  d.images = {GltfImage{}};
  d.textures = {GltfTexture{0, 0}, GltfTexture{5, 0}};
  GltfDocument* doc = d.finish();
  char buf[256];
  EXPECT_TRUE(material_texture_path(doc, 0, "_import/2/t/", buf, sizeof buf));
  EXPECT_STREQ(buf, "/_import/2/t/texture.qxt");
  EXPECT_FALSE(material_texture_path(doc, 1, "p/", buf, sizeof buf));
  EXPECT_FALSE(material_texture_path(doc, 2, "p/", buf, sizeof buf));
}
