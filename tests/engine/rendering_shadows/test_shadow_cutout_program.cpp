// The alpha-cutout caster as the build cooks it ("standard_shadow_cutout", the shadow pass of
// imported "MASK" materials), loaded through the real asset system: its material layout equals
// the standard surface's (built-in and cooked), so the renderer accepts it as a pass sharing the
// material's data slice; its reflection reads the shadow list, draw data, vertices, transforms and
// material words and the 352-byte _ShadowPassParams block the shadow pass binds by name, and it
// has a pixel stage (the cut-out test).
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_material.h"
#include "engine/rendering/renderer_material_asset_view.h"
#include "engine/rendering/renderer_pipeline_cache.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "rt_asset_settle.h"

#ifndef QX_STANDARD_COOK_DIR
#error "QX_STANDARD_COOK_DIR names the build's cook of the standard programs"
#endif

namespace {

u32 fnv1a32(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x01000193u;
  return h;
}

struct Assets {
  LaneGroup group = {};
  ThreadContext ctx = {};
  char old[4096] = {};
  AssetSystem* s = nullptr;
  Assets() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
    if (!type_table_find(reflect_typehash("MaterialBlobAsset"))) {
      type_table_reset();
      u32 n = 0;
      const TypeInfo* const* b = reflect_builtin_types(&n);
      type_table_register(b, n);
      asset_register_reflect_types();
      type_table_finalize();
    }
    // The cook's folder holds "cooked/shaders/...".
    if (!getcwd(old, sizeof old) || chdir(qx_src("@QX_BINARY_DIR@/src/engine/rendering/standard/cooked/shaders" "/../..")) != 0) return;
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    s = asset_system_create(&ad);
  }
  ~Assets() {
    if (old[0]) (void)!chdir(old);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  const void* load(const char* path, const char* type) {
    AssetLoadDesc ld = {};
    ld.path = path;
    ld.type_name = type;
    u64 h = asset_load(s, &ld);
    rt_asset_settle(s);
    return asset_is_ready(s, h) ? asset_get_data(s, h) : nullptr;
  }
};

TEST(ShadowCutoutProgram, SharesTheStandardLayoutAndReadsTheShadowPassInputs) {
  Assets a;
  ASSERT_NE(a.s, nullptr);
  const auto* cutout = (const MaterialShaderBlobAsset*)a.load("cooked/shaders/standard_shadow_cutout_material.qxa", "MaterialShaderBlobAsset");
  const auto* surface = (const MaterialShaderBlobAsset*)a.load("cooked/shaders/standard_static_m0_mono_material.qxa", "MaterialShaderBlobAsset");
  const auto* variant = (const ShaderVariantBlobAsset*)a.load("cooked/shaders/standard_shadow_cutout_vulkan.qxa", "ShaderVariantBlobAsset");
  ASSERT_NE(cutout, nullptr);
  ASSERT_NE(surface, nullptr);
  ASSERT_NE(variant, nullptr);
  MaterialAssetLayoutMismatch mm = {};
  EXPECT_TRUE(material_asset_layout_check(builtin_standard_material_shader(), cutout, &mm));
  EXPECT_TRUE(material_asset_layout_check(surface, cutout, &mm));
  EXPECT_TRUE(material_asset_layout_check(cutout, surface, &mm));

  MaterialRasterState raster = {(u8)GPU_CULL_NONE, 1, 1};
  GpuPipelineDesc d = {};
  ASSERT_TRUE(shader_blob_read_reflection(variant, "standard_shadow_cutout", &raster, &d));
  EXPECT_NE(d.vs_code, nullptr);
  EXPECT_NE(d.fs_code, nullptr);
  struct Want {
    const char* name;
    u32 stages;
  } buffers[] = {{"_ShadowIndices", GPU_STAGE_VERTEX},
                 {"_DrawData", GPU_STAGE_VERTEX},
                 {"_VertexData", GPU_STAGE_VERTEX},
                 {"_Transforms", GPU_STAGE_VERTEX},
                 {"_MaterialData", GPU_STAGE_VERTEX | GPU_STAGE_FRAGMENT}};
  for (const Want& w : buffers) {
    SCOPED_TRACE(w.name);
    u32 found = 0;
    for (u32 i = 0; i < d.srv_buffer_count; i++)
      if (d.srv_buffers[i].name_hash == fnv1a32(w.name)) {
        found++;
        EXPECT_EQ(d.srv_buffers[i].stage, w.stages);
      }
    EXPECT_EQ(found, 1u);
  }
  u32 params = 0;
  for (u32 i = 0; i < d.uniform_block_count; i++)
    if (d.uniform_blocks[i].name_hash == fnv1a32("_ShadowPassParams")) {
      params++;
      EXPECT_EQ(d.uniform_blocks[i].size, 352u);
    }
  EXPECT_EQ(params, 1u);
}

}  // namespace
