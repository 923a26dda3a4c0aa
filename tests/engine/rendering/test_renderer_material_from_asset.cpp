// Materials made from material assets on lavapipe: cooked material assets written by a python3
// struct writer and loaded through the real asset system beside the build's cook of the material
// test programs under the keyword lists they name. The variants are found under the FNV-1a 64 of
// the joined keywords python3 computes; the render-mode variant of a registered GBUFFER pass is
// recorded and a TAAU pass warns once; quality levels whose drops are equal share pipelines and a
// level whose variant is not loaded keeps its pipelines with its message; a transparent
// asset's passes of orders 5, -1 and 0 draw in the order 2, 0, 3, 1 and its shadow pass gets the
// slope bias -3.4; five extra passes keep four with the max_passes_per_instance message at three
// and four; thirty keywords; a model's submesh naming a material asset gets that asset's one
// material.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "rt_asset_settle.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"

#include "material_test_blobs.h"

#ifndef QX_MAT_ASSET_COOK_DIR
#error "QX_MAT_ASSET_COOK_DIR names the build's cook of the material asset programs"
#endif

// The model asset tests' blob writers.
void model_asset_test_set_material(std::vector<u8>* blob, const char* path, const char* type, u64 handle);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);

namespace {

constexpr u32 NONE = 0xFFFFFFFFu;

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

u64 fnv64(const char* s) {
  u64 h = 0xCBF29CE484222325ull;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x100000001B3ull;
  return h;
}

std::map<std::string, u64> read_hashes(const char* path) {
  std::map<std::string, u64> out;
  FILE* f = fopen(path, "r");
  char label[64];
  unsigned long long h;
  while (f && fscanf(f, "%63s %llx", label, &h) == 2) out[label] = h;
  if (f) fclose(f);
  return out;
}

u64 layout_key(RendererState* r, u32 pipeline) { return pipeline < r->pipeline_entry_count ? r->pipeline_entries[pipeline].layout_key : 0; }

struct Fixture {
  std::string dir;
  char old[4096] = {};
  RendererState* r = nullptr;
  AssetSystem* s = nullptr;
  std::map<std::string, u64> hash;

  bool open() {
    if (!type_table_find(reflect_typehash("MaterialBlobAsset"))) {
      type_table_reset();
      u32 n = 0;
      const TypeInfo* const* b = reflect_builtin_types(&n);
      type_table_register(b, n);
      asset_register_reflect_types();
      type_table_finalize();
    }
    char tmpl[] = "/tmp/qx_matfromasset_XXXXXX";
    dir = mkdtemp(tmpl);
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) return false;
    std::string cook = std::string("mkdir -p cooked && cp -r ") + QX_MAT_ASSET_COOK_DIR + "/cooked/shaders cooked/";
    std::string py = "/usr/bin/python3 " + std::string(QX_RENDER_TEST_SOURCE_DIR) + "/material_asset_writer.py cooked/mat";
    if (system(cook.c_str()) != 0 || system(py.c_str()) != 0) return false;
    hash = read_hashes("cooked/mat/hashes.txt");
    GpuRenderTargetDesc od = {};
    od.name = "material from asset output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64;
    d.output_height = 48;
    d.max_passes_per_instance = 3;
    d.main_pipeline = renderer_child_pipeline(0);
    r = renderer_init(&d);
    // Passes of registered pipelines also draw GBUFFER (the renderer runs FORWARD).
    r->hdr_render_modes |= 1u << RENDERER_MODE_GBUFFER;
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    s = asset_system_create(&ad);
    renderer_register_asset_unloaders(r, s);
    return r && s;
  }
  u64 load(const char* name) {
    std::string path = std::string("cooked/mat/") + name + ".qxa";
    AssetLoadDesc ld = {};
    ld.path = path.c_str();
    ld.type_name = "MaterialBlobAsset";
    u64 h = asset_load(s, &ld);
    rt_asset_settle(s);
    return asset_is_ready(s, h) ? h : 0;
  }
  const MaterialBlobAsset* blob(u64 h) { return (const MaterialBlobAsset*)asset_get_data(s, h); }
  void close() {
    for (u32 i = 0; i < 20000 && gpu_pipelines_pending(); i++) usleep(1000);
    if (chdir(old) == 0) (void)!system(("rm -rf " + dir).c_str());
  }
};

TEST(RendererMaterialFromAsset, VariantsQualityLevelsPassesAndKeywords) {
  int fails = renderer_child([] {
    Lane lane;
    Fixture f;
    CK(f.open());
    CK(f.hash.size() == 5);
    CK(renderer_asset_setting(f.r, 6) == 1u << RENDERER_MODE_GBUFFER);
    RenderLogCapture log;
    log.install();
    // The render-mode variants of a keyword list: the GBUFFER one cooked, none for the current
    // mode (FORWARD) nor for TAAU, which no pass draws with.
    u64 ho = f.load("opaque");
    CK(ho != 0);
    const char* ab[2] = {"A", "B_2"};
    MaterialDesc* md = (MaterialDesc*)calloc(1, sizeof(MaterialDesc));
    renderer_material_find_mode_variants(f.r, f.s, "mat_asset", ab, 2, 0, md);
    char path[128];
    snprintf(path, sizeof path, "cooked/shaders/mat_asset_%llx_vulkan.qxa", (unsigned long long)f.hash["ab_gbuffer"]);
    CK(md->mode_variants[1] != nullptr && md->mode_variants[1] == asset_get_data_by_path(f.s, path));
    CK(md->mode_variants[0] == nullptr && md->mode_variants[2] == nullptr && md->mode_fade_variants[1] == nullptr);
    free(md);

    // Opaque: "B" dropped below HIGH, so LOW and MEDIUM share the pipelines of "A" while HIGH and
    // ULTRA keep the full material's ("A|B_2").
    u64 m = renderer_create_material_from_asset(f.r, f.s, f.blob(ho));
    const RendererMaterial* d = renderer_material_data(f.r, m);
    CK(d != nullptr);
    if (d) {
      const u32* q = d->quality_pipeline;
      CK(layout_key(f.r, q[RENDERER_QUALITY_HIGH]) == f.hash["ab"]);
      CK(q[RENDERER_QUALITY_ULTRA] == q[RENDERER_QUALITY_HIGH]);
      CK(q[RENDERER_QUALITY_LOW] == q[RENDERER_QUALITY_MEDIUM] && q[RENDERER_QUALITY_LOW] != q[RENDERER_QUALITY_HIGH]);
      CK(layout_key(f.r, q[RENDERER_QUALITY_LOW]) == f.hash["a"]);
      u32 level = f.r->quality_level >= 4 ? RENDERER_QUALITY_HIGH : f.r->quality_level;
      CK(d->pipeline_index == q[level]);
      // The GBUFFER variants are recorded on the full and the dropped pipelines; TAAU warns once.
      u32 g = renderer_material_mode_variant(f.r, q[RENDERER_QUALITY_HIGH], RENDERER_MODE_GBUFFER);
      CK(g != NONE && layout_key(f.r, g) == (fnv64("QX_RENDERER_MODE_GBUFFER") ^ f.hash["ab"]));
      CK(renderer_material_mode_variant(f.r, q[RENDERER_QUALITY_LOW], RENDERER_MODE_GBUFFER) != NONE);
      CK(renderer_material_mode_variant(f.r, q[RENDERER_QUALITY_HIGH], RENDERER_MODE_TAAU) == NONE);
      CK(renderer_material_mode_variant(f.r, q[RENDERER_QUALITY_HIGH], RENDERER_MODE_TAAU) == NONE);
      CK(log.count("has no render mode 2 variant") == 1);
      CK(d->extra_pass_count == 0 && d->shadow_pipeline_index == NONE);
    }
    CK(!log.has("no render mode 1 variant"));

    // A level whose variant is not loaded keeps its pipelines: here the alpha-to-coverage keyword,
    // for which nothing was cooked; the two levels of one drop are each reported.
    u64 m2 = renderer_create_material_from_asset(f.r, f.s, f.blob(ho));
    d = renderer_material_data(f.r, m2);
    u32 before[4];
    if (d) memcpy(before, d->quality_pipeline, sizeof(before));
    MaterialDesc* base = (MaterialDesc*)calloc(1, sizeof(MaterialDesc));
    renderer_material_apply_quality_drops(f.r, f.s, f.blob(ho), m2, base, RENDERER_ALPHA_COVERAGE_HW);
    free(base);
    snprintf(path, sizeof path, "cooked/shaders/mat_asset_%llx_vulkan.qxa", (unsigned long long)f.hash["a_coverage"]);
    for (u32 level = 0; level < 2; level++)
      CK(log.count(std::string("material 'shaders/mat_asset.glsl': its quality level ") + std::to_string(level) +
                   " variant is not loaded (" + path + "); that level draws the full shader") == 1);
    d = renderer_material_data(f.r, m2);
    CK(d && memcmp(before, d->quality_pipeline, sizeof(before)) == 0);

    // Transparent: extra passes of orders 5, -1, 0 and a shadow pass.
    u64 ht = f.load("transparent");
    u64 mt = renderer_create_material_from_asset(f.r, f.s, f.blob(ht));
    d = renderer_material_data(f.r, mt);
    CK(d != nullptr);
    if (d) {
      CK(d->extra_pass_count == 3);
      CK(d->transparent_pass_seq[0] == 2 && d->transparent_pass_seq[1] == 0 && d->transparent_pass_seq[2] == 3 &&
         d->transparent_pass_seq[3] == 1);
      CK(d->shadow_pipeline_index != NONE && d->shadow_pipeline_index < f.r->pipeline_entry_count);
      if (d->shadow_pipeline_index < f.r->pipeline_entry_count) {
        const GpuPipelineDesc* sp = f.r->pipeline_entries[d->shadow_pipeline_index].desc;
        CK(sp->slope_scaled_depth_bias == -3.4f && sp->color_attachment_count == 0 && sp->color_write_disabled == 1 &&
           sp->cull_mode == GPU_CULL_NONE && sp->depth_write == 1);
      }
      CK(f.r->pipeline_entries[d->pipeline_index].transparent == 1);
    }
    // Two of them: one message at three extra passes (the renderer reserves three passes).
    CK(log.count("declares 3 extra pass(es) but the renderer was created with max_passes_per_instance=3") == 1);

    // Five extra passes: four taken, the message as the third and the fourth are appended.
    u64 hf = f.load("five");
    u64 mf = renderer_create_material_from_asset(f.r, f.s, f.blob(hf));
    d = renderer_material_data(f.r, mf);
    CK(d && d->extra_pass_count == 4);
    CK(log.count("declares 3 extra pass(es) but the renderer was created with max_passes_per_instance=3") == 2);
    CK(log.count("declares 4 extra pass(es) but the renderer was created with max_passes_per_instance=3") == 1);
    CK(!log.has("declares 2 extra") && !log.has("declares 5 extra"));

    // Thirty keywords: no overflow, the variant under python3's hash.
    u64 hk = f.load("many");
    CK(hk != 0);
    u64 mk = hk ? renderer_create_material_from_asset(f.r, f.s, f.blob(hk)) : 0;
    d = renderer_material_data(f.r, mk);
    CK(d && layout_key(f.r, d->pipeline_index) == f.hash["k30"]);

    // A submesh naming the ready material asset makes its one material, which the next submesh
    // naming it shares and the asset's unload destroys.
    std::vector<u8> sub = mesh_test_strip_blob(1, 0, 21);
    model_asset_test_set_material(&sub, "cooked/mat/opaque.qxa", "MaterialBlobAsset", ho);
    u64 s1 = renderer_upload_submesh_asset(f.r, (const SubMeshBlobAsset*)sub.data(), f.s, 0);
    u64 s2 = renderer_upload_submesh_asset(f.r, (const SubMeshBlobAsset*)sub.data(), f.s, 0);
    u64 mapped = renderer_find_material_for_asset(f.r, ho);
    CK(mapped != 0 && mapped != renderer_default_material(f.r) && renderer_material_entry(f.r, mapped)->asset == ho);
    CK(renderer_get_submesh(f.r, s1)->material == mapped && renderer_get_submesh(f.r, s2)->material == mapped);
    renderer_destroy_submesh(f.r, s1);
    renderer_destroy_submesh(f.r, s2);
    renderer_unload_material_asset(f.s, ho, f.r);
    CK(renderer_find_material_for_asset(f.r, ho) == 0 && renderer_material_entry(f.r, mapped) == nullptr);

    log.remove();
    f.close();
  });
  EXPECT_EQ(fails, 0);
}

// An unchanged colour is told without converting it, and a colour whose stored value is equal
// but whose words were written raw (by a vector setter) is written again converted.
TEST(RendererMaterialFromAsset, UnchangedColourAndRawWordsWrittenAgain) {
  int fails = renderer_child([] {
    Lane lane;
    GpuRenderTargetDesc od = {};
    od.name = "colour output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc rd = {};
    rd.output_target = gpu_make_render_target(&od);
    rd.output_width = 64;
    rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    MaterialTestBlobs blobs;
    u64 m = renderer_create_material_from_shader(r, "colour", blobs.variant(), builtin_standard_material_shader(),
                                                 MaterialRasterState{GPU_CULL_NONE, 1, 1});
    const ColorF32 c = {0.5f, 1.0f, 0.0f, 0.25f};
    const f32 raw[4] = {c.r, c.g, c.b, c.a};
    auto words = [&]() {
      const RendererMaterial* d = nullptr;
      const MaterialProperty* p = nullptr;
      CK(material_find_property(r, m, "color", &d, &p));
      return (const f32*)gpu_staged_buffer_ptr(&r->material_buffer) + d->buffer_view.offset + p->offset;
    };
    auto settled = [&]() {
      renderer_commit_dirty_materials(r);
      renderer_commit_dirty_materials(r);
      return renderer_material_entry(r, m)->dirty_index == NONE;
    };
    f32 half = 0.5f;
    f32 linear = half <= 0.04045f ? half / 12.92f : powf((half + 0.055f) / 1.055f, 2.4f);
    material_set_color(r, m, "color", c);
    CK(fabsf(words()[0] - linear) < 1e-6f && words()[1] == 1.0f && words()[2] == 0.0f && words()[3] == 0.25f);
    CK(settled());
    material_set_color(r, m, "color", c);  // unchanged: nothing written, nothing pending
    CK(renderer_material_entry(r, m)->dirty_index == NONE);
    material_set_vec4(r, m, "color", raw);  // the same numbers, written raw
    CK(words()[0] == 0.5f && settled());
    material_set_color(r, m, "color", c);
    CK(renderer_material_entry(r, m)->dirty_index != NONE && fabsf(words()[0] - linear) < 1e-6f && words()[1] == 1.0f);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
