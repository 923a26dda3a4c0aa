// The alpha-cutout shadow pass on lavapipe (validation and synchronization validation silent):
// material assets of the standard surface with the "standard_shadow_cutout" shadow pass that
// imported "MASK" materials carry (written by cutout_material_writer.py, loaded through the real
// asset system beside the build's cook) cast a square's shadow onto a plane of the default
// material. A coverage of 1 casts the full shadow; 0.3 under the threshold 0.5 casts nothing (the
// plane equals the picture without the square); 0.3 with the cut-out offset -0.3 casts the same
// shadow as the solid square.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_internal.h"
#include "engine/rendering/renderer_material_asset.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"
#include "rt_asset_settle.h"

#ifndef QX_STANDARD_COOK_DIR
#error "QX_STANDARD_COOK_DIR names the build's cook of the standard programs"
#endif

namespace {

constexpr u32 W = 128, H = 96;
constexpr u32 NONE = 0xFFFFFFFFu;

u32 differing(const std::vector<u8>& a, const std::vector<u8>& b) {
  if (a.size() != b.size()) return ~0u;
  u32 n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (u32 k = 0; k < 3; k++)
      if (abs((int)a[i + k] - (int)b[i + k]) > 1) {
        n++;
        break;
      }
  return n;
}

void cutout_casters() {
  LaneGroup group = {};
  ThreadContext ctx = {};
  tctx_create(&ctx, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&ctx);
  if (!type_table_find(reflect_typehash("MaterialBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* b = reflect_builtin_types(&n);
    type_table_register(b, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  char tmpl[] = "/tmp/qx_shadow_cutout_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  CK(chdir(dir.c_str()) == 0);
  std::string cook = std::string("mkdir -p cooked && cp -r ") + QX_STANDARD_COOK_DIR + " cooked/";
  std::string py = "/usr/bin/python3 " + std::string(QX_SHADOW_TEST_SOURCE_DIR) + "/cutout_material_writer.py cooked/mat";
  CK(system(cook.c_str()) == 0 && system(py.c_str()) == 0);

  GpuRenderTargetDesc od = {};
  od.name = "cutout caster output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = gpu_make_render_target(&od);
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.shadows_enabled = 1;
  d.max_lights = 4;
  RendererShadowsDesc sd = {};
  sd.resolution = 1024;
  sd.cascade_count = 1;
  sd.max_distance = 10.0f;
  memcpy(&d.shadow_settings, &sd, sizeof(sd));
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* s = asset_system_create(&ad);
  renderer_register_asset_unloaders(r, s);
  const char* names[3] = {"solid", "cut", "lowered"};
  u64 materials[3] = {};
  for (u32 i = 0; i < 3; i++) {
    std::string path = std::string("cooked/mat/") + names[i] + ".qxa";
    AssetLoadDesc ld = {};
    ld.path = path.c_str();
    ld.type_name = "MaterialBlobAsset";
    u64 h = asset_load(s, &ld);
    rt_asset_settle(s);
    CK(asset_is_ready(s, h));
    if (!asset_is_ready(s, h)) return;
    materials[i] = renderer_create_material_from_asset(r, s, (const MaterialBlobAsset*)asset_get_data(s, h));
    const RendererMaterial* m = renderer_material_data(r, materials[i]);
    CK(m && m->shadow_pipeline_index != NONE && m->shadow_pipeline_index < r->pipeline_entry_count);
    if (m && m->shadow_pipeline_index < r->pipeline_entry_count)
      CK(r->pipeline_entries[m->shadow_pipeline_index].desc->depth_format == renderer_shadows_feature(r)->system.depth_format);
  }
  // The plane (default material) and three squares one unit above it, one per material.
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tan(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc md = {};
  md.vertex_count = 4;
  md.positions = pos.data(), md.normals = nrm.data(), md.tangents = tan.data(), md.uvs = uv.data();
  md.index_format = GPU_INDEX_FORMAT_U16;
  md.indices = idx.data();
  md.index_count = 6;
  u64 quad = renderer_upload_submesh(r, &md);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = quad;
  id.material = renderer_default_material(r);
  id.casts_shadow = 1;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {4, 4, 1}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  u64 squares[3] = {};
  for (u32 i = 0; i < 3; i++) {
    id.material = materials[i];
    id.transform = RendererTransform{{0, 0, 1}, {0, 0, 0, 1}, {0.5f, 0.5f, 1}};
    squares[i] = renderer_instantiate_submesh(r, &id);
    CK(squares[i] != 0);
  }
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, -2.0f, 8.0f};
  cd.target = v3{0.0f, 0.0f, 0.0f};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, W, H);
  RendererDirectionalLight l = {};
  const f32 n = sqrtf(1.0f + 0.09f + 0.64f);
  l.direction = v3{1.0f / n, 0.3f / n, -0.8f / n};
  l.color = v3{1, 1, 1};
  l.intensity = 1.0f;
  l.cast_shadows = 1;
  renderer_set_directional_lights(r, &l, 1);
  RendererSceneSettings ss = {};
  ss.ambient = ColorF32{1, 1, 1, 1};
  ss.ambient_intensity = 0.25f;
  renderer_set_scene_settings(r, &ss);
  renderer_set_exposure_ev100(r, 0.0f);
  // The picture with only square `shown` visible (none: -1).
  auto picture = [&](int shown) {
    for (u32 i = 0; i < 3; i++) renderer_submesh_instance_set_visible(r, squares[i], (int)i == shown ? 1u : 0u);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 k = 0; k < 3; k++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(d.output_target, 0), 0, 0, 4);
  };
  const std::vector<u8> bare = picture(-1), solid = picture(0), cut = picture(1), lowered = picture(2);
  // Pixels darker than the bare plane by more than a few codes: the shadow (the square itself is
  // lit from above and brighter than the shaded plane or equal to it).
  auto darker = [&](const std::vector<u8>& p) {
    u32 k = 0;
    for (size_t i = 0; i + 3 < p.size() && p.size() == bare.size(); i += 4) k += p[i + 1] + 8 < bare[i + 1];
    return k;
  };
  fprintf(stderr, "darker pixels: solid %u, cut %u, lowered %u; lowered against solid: %u differ\n", darker(solid), darker(cut),
          darker(lowered), differing(lowered, solid));
  CK(darker(solid) > 100);
  CK(darker(cut) == 0);
  CK(darker(lowered) == darker(solid) && differing(lowered, solid) == 0);
  (void)!system(("rm -rf " + dir).c_str());
  tctx_set_current(nullptr);
}

}  // namespace

TEST(ShadowCutoutCasters, CoverageBelowTheThresholdCastsNothing) { EXPECT_EQ(renderer_child(cutout_casters, W, H), 0); }
