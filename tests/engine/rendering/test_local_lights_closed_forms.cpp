// Local lights against closed forms computed outside the program (numpy and scipy in
// local_lights_closed_forms.py), on lavapipe through the real frame (validation silent), no sun,
// no ambient, exposure fixed, the neutral final chain into an sRGB output:
// - a white rough sphere under one point light equals, per pixel, the ray-sphere hit's
//   brdf x n.l x window(d) / d^2 x intensity (the standard surface's documented formulas) within
//   2 % (silhouette pixels excepted);
// - a spot's footprint on a plane is black outside the outer cone and the point formula inside the
//   inner cone;
// - a rect light over a white plane (the area-light tables unbound, so only the diffuse term is
//   drawn) equals the polygon's cosine-weighted solid angle from scipy's double integral at ten
//   points within 2 %;
// - beyond every light's radius the picture stays black.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/local_lights.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

constexpr u32 W = 128, H = 96;
constexpr f32 kFov = 50.0f;

struct ClosedFormScene {
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};
  u64 sphere = 0, plane = 0;

  ClosedFormScene() {
    GpuRenderTargetDesc od = {};
    od.name = "closed form output";
    od.width = W, od.height = H;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.view_count = 1;
    d.output_target = output;
    d.output_width = W, d.output_height = H;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    d.max_lights = 8;
    r = renderer_init(&d);
    u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_float(r, m, "metallic", 0.0f);
    material_set_float(r, m, "smoothness", 0.0f);
    // The unit sphere at the origin: 64 segments by 32 rings, normals along the radius.
    std::vector<v3> pos, nrm;
    std::vector<v4> tan;
    std::vector<v2> uv;
    std::vector<u16> idx;
    const u32 seg = 64, rings = 32;
    for (u32 j = 0; j <= rings; j++)
      for (u32 i = 0; i <= seg; i++) {
        const f32 th = (f32)M_PI * j / rings, ph = 2.0f * (f32)M_PI * i / seg;
        const v3 p = {sinf(th) * cosf(ph), sinf(th) * sinf(ph), cosf(th)};
        pos.push_back(p), nrm.push_back(p);
        tan.push_back(v4{-sinf(ph), cosf(ph), 0.0f, 1.0f});
        uv.push_back(v2{(f32)i / seg, (f32)j / rings});
      }
    for (u32 j = 0; j < rings; j++)
      for (u32 i = 0; i < seg; i++) {
        const u16 a = (u16)(j * (seg + 1) + i), b = (u16)(a + seg + 1);
        const u16 q[6] = {a, b, (u16)(a + 1), (u16)(a + 1), b, (u16)(b + 1)};
        idx.insert(idx.end(), q, q + 6);
      }
    sphere = instance(m, pos, nrm, tan, uv, idx, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}});
    // The plane z = 0, 6 x 6.
    std::vector<v3> ppos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, pnrm(4, v3{0, 0, 1});
    std::vector<v4> ptan(4, v4{1, 0, 0, 1});
    std::vector<v2> puv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> pidx = {0, 1, 2, 0, 2, 3};
    plane = instance(m, ppos, pnrm, ptan, puv, pidx, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {3, 3, 1}});
    renderer_set_directional_lights(r, nullptr, 0);
    RendererSceneSettings ss = {};
    renderer_set_scene_settings(r, &ss);
    renderer_set_exposure_ev100(r, 0.0f);
  }
  u64 instance(u64 m, std::vector<v3>& pos, std::vector<v3>& nrm, std::vector<v4>& tan, std::vector<v2>& uv, std::vector<u16>& idx,
               RendererTransform t) {
    SubMeshDesc sd = {};
    sd.vertex_count = (u32)pos.size();
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = (u32)idx.size();
    RendererSubmeshInstanceDesc id = {};
    id.submesh = renderer_upload_submesh(r, &sd);
    id.material = m;
    id.transform = t;
    return renderer_instantiate_submesh(r, &id);
  }
  // Shows the sphere (seen from (0, 0, 4)) or the plane (seen from (0, 0, 6)), both looking down -z.
  void show(bool sphere_on) {
    renderer_submesh_instance_set_visible(r, sphere, sphere_on);
    renderer_submesh_instance_set_visible(r, plane, !sphere_on);
    CameraDesc cd = {};
    cd.pos = v3{0.0f, 0.0f, sphere_on ? 4.0f : 6.0f};
    cd.target = v3{0.0f, 0.0f, 0.0f};
    cd.fov = kFov;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  std::vector<u8> picture() {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < 3; i++) {
      for (int spin = 0; spin < 600000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  }
};

// Runs the reference script on the picture; 0 when it agrees.
int check(const char* dir, const char* name, const std::vector<u8>& px, const std::string& args) {
  const std::string path = std::string(dir) + "/" + name + ".rgba";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 1;
  fwrite(px.data(), 1, px.size(), f);
  fclose(f);
  const std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/local_lights_closed_forms.py " + name +
                          " " + path + " " + std::to_string(W) + " " + std::to_string(H) + " " + std::to_string(kFov) + " " + args;
  const int rc = system(cmd.c_str());
  remove(path.c_str());
  return rc;
}

std::string num(f64 v) {
  char b[64];
  snprintf(b, sizeof(b), "%.9g", v);
  return b;
}

void closed_forms() {
  ClosedFormScene s;
  RendererState* r = s.r;
  CK(r && renderer_find_feature(r, "qx_lights") != 0);
  if (!r) return;
  char dir[] = "/tmp/qx_light_forms_XXXXXX";
  CK(mkdtemp(dir) != nullptr);
  const f32 white[3] = {1, 1, 1};
  // The exposure in effect once frames have run (the fixed EV100 0).
  auto exposure = [r]() { return num(renderer_get_exposure(r)); };
  std::vector<u8> px;

  // The sphere under a point light.
  s.show(true);
  RendererLocalLightDesc point = {};
  point.position = v3{1.2f, 1.0f, 1.8f};
  point.radius = 4.0f;
  point.color = v3{white[0], white[1], white[2]};
  point.intensity = 6.0f;
  u64 light = renderer_create_local_light(r, &point);
  CK(light != 0);
  px = s.picture();
  CK(check(dir, "sphere", px, exposure() + " 1.2 1.0 1.8 4.0 6.0") == 0);
  renderer_destroy_local_light(r, light);

  // A spot straight down over the plane: outer cone 0.5 rad, inner 0.3 rad, radius 5 (the
  // footprint's rim at 0.5 rad lies inside the radius; the plane's far corners lie beyond it).
  s.show(false);
  RendererLocalLightDesc spot = {};
  spot.position = v3{0.3f, -0.2f, 2.0f};
  spot.radius = 3.2f;
  spot.color = v3{white[0], white[1], white[2]};
  spot.intensity = 8.0f;
  spot.direction = v3{0.0f, 0.0f, -1.0f};
  spot.outer_angle = 0.5f, spot.inner_angle = 0.3f;
  light = renderer_create_local_light(r, &spot);
  CK(light != 0);
  px = s.picture();
  CK(check(dir, "spot", px, exposure() + " 0.3 -0.2 2.0 3.2 8.0 0.5 0.3") == 0);
  renderer_destroy_local_light(r, light);

  // A rect light facing down over the plane, the area-light tables unbound (diffuse only).
  const u32 feature = renderer_find_feature(r, "qx_lights");
  LocalLightsFeature* lf = (LocalLightsFeature*)renderer_feature_user_data(r, feature);
  CK(lf != nullptr);
  if (!lf) return;
  const GpuTexture mat = lf->ltc_mat, amp = lf->ltc_amp;
  lf->ltc_mat = 0, lf->ltc_amp = 0;
  RendererLocalLightDesc rect = {};
  rect.kind = 1;
  rect.position = v3{-0.4f, 0.3f, 0.9f};
  rect.radius = 3.0f;
  rect.color = v3{white[0], white[1], white[2]};
  rect.intensity = 3.0f;
  rect.direction = v3{0.0f, 0.0f, -1.0f};
  rect.up = v3{0.0f, 1.0f, 0.0f};
  rect.width = 1.2f, rect.height = 0.6f;
  light = renderer_create_local_light(r, &rect);
  CK(light != 0);
  px = s.picture();
  CK(check(dir, "rect", px, exposure() + " -0.4 0.3 0.9 3.0 3.0 0.6 0.3") == 0);
  renderer_destroy_local_light(r, light);
  lf->ltc_mat = mat, lf->ltc_amp = amp;
  rmdir(dir);
}

TEST(LocalLightsClosedForms, SphereSpotAndRectAgainstNumpyAndScipy) {
  if (system("/usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy or python3-scipy is not installed";
  EXPECT_EQ(renderer_child(closed_forms, W, H), 0);
}

}  // namespace
