// Property values from material assets on lavapipe: a cooked material written by a python3 struct
// writer and loaded through the real asset system, applied to a material of the standard shader:
// a COLOR4 set on a VEC4 property turns it into a colour stored linear, a VEC2 on a FLOAT and a
// UINT on a FLOAT are refused with their message, a MAT4 cannot be applied, an unknown name changes
// nothing, a texture named by path binds at the first refresh after its asset is ready, and a
// reference of another type is skipped.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "rt_asset_settle.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"

#include "material_test_blobs.h"

namespace {

struct Lane {
  LaneGroup group = {};
  ThreadContext ctx = {};
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~Lane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

TEST(RendererMaterialAsset, PropertyValuesCoercionsAndTexturesAtRefresh) {
  int fails = renderer_child([] {
    Lane lane;
    if (!type_table_find(reflect_typehash("TextureBlobAsset"))) {
      type_table_reset();
      u32 n = 0;
      const TypeInfo* const* b = reflect_builtin_types(&n);
      type_table_register(b, n);
      asset_register_reflect_types();
      type_table_finalize();
    }
    char tmpl[] = "/tmp/qx_matasset_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    char old[4096];
    CK(getcwd(old, sizeof old) != nullptr);
    CK(chdir(dir.c_str()) == 0);
    std::string py = "/usr/bin/python3 " + std::string(QX_RENDER_TEST_SOURCE_DIR);
    CK(system((py + "/test_renderer_texture_model.py .").c_str()) == 0);
    CK(system("mkdir -p cooked/mat") == 0);
    CK(system((py + "/test_renderer_material_asset_model.py cooked/mat/m.qxa").c_str()) == 0);
    GpuRenderTargetDesc od = {};
    od.name = "material asset output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64;
    d.output_height = 48;
    RendererState* r = renderer_init(&d);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* s = asset_system_create(&ad);
    RenderLogCapture log;
    log.install();
    AssetLoadDesc ld = {};
    ld.path = "cooked/mat/m.qxa";
    u64 hm = asset_load_ex(s, &ld, 1);
    rt_asset_settle(s);
    CK(asset_is_ready(s, hm));
    MaterialTestBlobs blobs;
    u64 m = renderer_create_material_from_shader(r, "std_test", blobs.variant(), builtin_standard_material_shader(),
                                                 MaterialRasterState{GPU_CULL_NONE, 1, 1});
    const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_data(s, hm);
    // The texture asset is not loaded yet: the values are applied, the result is false.
    CK(!renderer_material_apply_asset_properties(r, m, s, blob));
    renderer_material_follow_asset(r, m, hm, asset_get_revision(s, hm));
    const RendererMaterial* data = nullptr;
    const MaterialProperty* p = nullptr;
    CK(material_find_property(r, m, "color", &data, &p) && p->type == MAT_PROP_COLOR4);
    // The value as given; the data words hold it linear.
    CK(p->value.c4.r == 0.5f && p->value.c4.g == 0.25f && p->value.c4.b == 1.0f && p->value.c4.a == 0.25f);
    const f32* words = (const f32*)gpu_staged_buffer_ptr(&r->material_buffer) + data->buffer_view.offset + p->offset;
    CK(fabsf(words[0] - srgb_to_linear(0.5f)) < 1e-6f && fabsf(words[1] - srgb_to_linear(0.25f)) < 1e-6f && words[2] == 1.0f &&
       words[3] == 0.25f);
    CK(material_find_property(r, m, "metallic", &data, &p) && p->value.f == 0.0f);
    CK(log.has("material 'shaders/std.glsl': property 'metallic' declared MAT_PROP_FLOAT by the shader but the material asset sets it as MAT_PROP_VEC2 — value ignored"));
    CK(log.has("property 'alpha_cutoff_offset' declared MAT_PROP_FLOAT by the shader but the material asset sets it as MAT_PROP_UINT"));
    CK(material_find_property(r, m, "smoothness", &data, &p) && p->value.f == 0.75f);
    CK(log.has("material 'shaders/std.glsl': property 'some_matrix' has type MAT_PROP_MAT4 which cannot be applied from an asset — value dropped"));
    GpuTexture white = renderer_default_texture_for(r, 0, 1), flat = renderer_default_texture_for(r, 0, 2);
    CK(material_find_property(r, m, "albedo", &data, &p) && p->value.tex.texture == white);
    // A refresh while the texture is still missing binds nothing.
    renderer_refresh_material_textures(r, s);
    CK(material_find_property(r, m, "albedo", &data, &p) && p->value.tex.texture == white);
    // Once the texture asset is ready, the next refresh binds it; the reference typed as a material
    // is skipped with its message.
    AssetLoadDesc td = {};
    td.path = "cooked/t/c.qxa";
    td.type_name = "TextureBlobAsset";
    u64 hc = asset_load(s, &td);
    rt_asset_settle(s);
    CK(asset_is_ready(s, hc));
    renderer_refresh_material_textures(r, s);
    GpuTexture tc = renderer_texture_from_asset(r, s, hc);
    CK(tc != 0 && material_find_property(r, m, "albedo", &data, &p) && p->value.tex.texture == tc);
    CK(material_find_property(r, m, "normal_map", &data, &p) && p->value.tex.texture == flat);
    CK(log.has("BlobAssetRef type mismatch. Expected TextureBlobAsset, Got MaterialBlobAsset"));
    CK(r->content->texture_wait_count == 0);
    log.remove();
    CK(chdir(old) == 0);
    CK(system(("rm -rf " + dir).c_str()) == 0);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
