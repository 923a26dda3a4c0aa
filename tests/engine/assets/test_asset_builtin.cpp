// Built-in blobs: stable addresses, headers that pass the load pipeline's check, the standard
// material shader's property list, and SPIR-V from glslc packed into a shader variant.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "asset_test_util.h"
#include "engine/assets/asset_builtin.h"

namespace {

// Checks the engine's built-in material shader blobs and the packing of compiled SPIR-V into a
// shader variant blob. expect_props compares a shader's property records, in order, with a table
// of Prop rows; the first test uses it on three shaders after checking address, alignment and
// header of all four. The second test compiles two small shaders with glslc, packs them, reads the
// vertex program back out of the blob and has spirv-val judge it, so both tools must be on the
// path.
struct Prop {
  const char* name;
  u8 type;
  u16 offset;
  u8 default_texture;
  u8 texture_kind;
};

void expect_props(const MaterialShaderBlobAsset* m, u32 data_size, const std::vector<Prop>& want) {
  EXPECT_EQ(m->material_data_size, data_size);
  u32 n = 0;
  const MaterialShaderPropertyBlob* p =
      (const MaterialShaderPropertyBlob*)blob_ptr_get(&m->properties, "MaterialShaderPropertyBlob", 20, &n);
  // The loop below indexes want by the blob's count, so a different count has to stop here.
  // ASSERT_EQ leaves this function only; the calling test goes on with its next check.
  ASSERT_EQ(n, want.size());
  for (u32 i = 0; i < n; ++i) {
    EXPECT_STREQ(blob_string_get(&p[i].name), want[i].name) << i;
    EXPECT_EQ(p[i].type, want[i].type) << want[i].name;
    EXPECT_EQ(p[i].offset, want[i].offset) << want[i].name;
    EXPECT_EQ(p[i].default_texture, want[i].default_texture) << want[i].name;
    EXPECT_EQ(p[i].texture_kind, want[i].texture_kind) << want[i].name;
    EXPECT_EQ(p[i].array_count, 0u);
  }
}

}  // namespace

TEST(AssetBuiltin, MaterialShadersAreStableAndCheck) {
  LaneRig rig(1);
  using Fn = const MaterialShaderBlobAsset* (*)(void);
  Fn fns[] = {builtin_standard_material_shader, builtin_sky_atmosphere_material_shader, builtin_skybox_material_shader,
              builtin_default_material_shader_blob};
  for (Fn f : fns) {
    const MaterialShaderBlobAsset* m = f();
    // Asking twice must give the same address, so a getter may not build a new blob on each call.
    EXPECT_EQ(f(), m);
    EXPECT_EQ((uintptr_t)m % 16, 0u);
    EXPECT_TRUE(asset_header_check("builtin", m, m->header.asset_size));
    EXPECT_EQ(m->header.asset_type_hash, asset_type_hash("MaterialShaderBlobAsset"));
    EXPECT_EQ(m->header.flags, 0u);
    EXPECT_EQ(m->header.layout_hash, 0u);
    EXPECT_EQ(m->header.dependencies.size, 0u);
  }
  // The offsets run without gaps: a type 3 property takes four places, types 0 and 5 take one. So
  // color fills 0 to 3, metallic sits at 4, and emission_map at 16 ends the block at 17.
  expect_props(builtin_standard_material_shader(), 17,
               {{"color", 3, 0, 0, 0},
                {"metallic", 0, 4, 0, 0},
                {"smoothness", 0, 5, 0, 0},
                {"emission_color", 3, 6, 0, 0},
                {"emission_intensity", 0, 10, 0, 0},
                {"albedo", 5, 11, 1, 0},
                {"normal_map", 5, 12, 2, 0},
                {"orm_map", 5, 13, 4, 0},
                {"occlusion_strength", 0, 14, 0, 0},
                {"alpha_cutoff_offset", 0, 15, 0, 0},
                {"emission_map", 5, 16, 1, 0}});
  expect_props(builtin_sky_atmosphere_material_shader(), 2,
               {{"qx_sky_view_lut", 5, 0, 3, 0}, {"qx_sky_transmittance_lut", 5, 1, 1, 0}});
  expect_props(builtin_skybox_material_shader(), 6, {{"tint", 3, 0, 0, 0}, {"intensity", 0, 4, 0, 0}, {"cubemap", 5, 5, 0, 1}});
  EXPECT_EQ(builtin_default_material_shader_blob()->material_data_size, 0u);
  EXPECT_EQ(builtin_default_material_shader_blob()->properties.size, 0u);
}

TEST(AssetBuiltin, SpirvFromGlslcPacksIntoAVariant) {
  TempCwd cwd;
  LaneRig rig(1);
  write_file("v.vert", "#version 450\nlayout(location=0) in vec3 p;\nvoid main(){ gl_Position = vec4(p, 1.0); }\n");
  write_file("f.frag", "#version 450\nlayout(location=0) out vec4 c;\nvoid main(){ c = vec4(1.0); }\n");
  ASSERT_EQ(system("glslc -o v.spv v.vert && glslc -o f.spv f.frag"), 0);
  std::string vs = read_file("v.spv"), fs = read_file("f.spv");
  ASSERT_TRUE(spirv_module_check(vs.data(), (u32)vs.size()));
  // A SPIR-V module is a row of 32-bit words, so a size two bytes short cannot be one.
  EXPECT_FALSE(spirv_module_check(vs.data(), (u32)vs.size() - 2));
  EXPECT_FALSE(spirv_module_check("not spirv at all....", 20));
  // Program sizes are in bytes. The 12 is the vertex stride checked below, one vec3 of three
  // 4-byte floats.
  ShaderVariantPackDesc d{(const u32*)vs.data(), (u32)vs.size(), (const u32*)fs.data(), (u32)fs.size(), 12, 1, 0};
  Allocator alloc;
  // The packed blob lives in a temp arena of this thread. Running rig.frame() before the last read
  // of v would rewind the arena underneath it.
  arena_allocator(&alloc, tctx_get()->temp[0]);
  u32 size = 0;
  const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)shader_variant_pack(&d, &alloc, &size);
  ASSERT_TRUE(v);
  EXPECT_TRUE(asset_header_check("variant", v, size));
  EXPECT_EQ(v->header.asset_type_hash, asset_type_hash("ShaderVariantBlobAsset"));
  u32 n = 0;
  const u8* code = (const u8*)blob_ptr_get(&v->vs_bytecode, "u8", 1, &n);
  ASSERT_EQ(n, vs.size());
  EXPECT_EQ(memcmp(code, vs.data(), n), 0);
  EXPECT_TRUE(v->has_vs && v->has_fs);
  EXPECT_FALSE(v->has_cs);
  EXPECT_EQ(v->cs_bytecode.size, 0u);
  EXPECT_EQ(v->vertex_stride, 12u);
  // spirv-val agrees the packed program is valid.
  write_file("packed.spv", std::string((const char*)code, n));
  EXPECT_EQ(system("spirv-val packed.spv"), 0);
  LogCapture log;
  // Six bytes are neither whole words nor enough for the five-word SPIR-V header, so packing must
  // return null and log the reason.
  d.fs_size = 6;
  EXPECT_EQ(shader_variant_pack(&d, &alloc, &size), nullptr);
  EXPECT_TRUE(log.contains("shader_variant_pack: a program is not a SPIR-V module"));
}
