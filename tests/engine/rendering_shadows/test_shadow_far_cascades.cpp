// The outer cascades on lavapipe through the real frame (validation and synchronization validation
// silent): four cascades at the high quality level (cascades 1 to 3 kept in the static cache), a
// large plane seen from above and two cubes far enough from the camera that the plane around one
// lies in cascade 2 and around the other in cascade 3. The caster pass reaches those tiles through
// the viewport index its vertex stage writes, so each cube must shadow the plane on the side away
// from the sun: a point in the middle of its shadow shows the picture with the sun off (ambient
// alone), a point on the sun's side the picture with shadows switched off. Checked with the cubes
// kept in the static cache and with them moving.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "shadow_test_scene.h"

namespace {

constexpr u32 W = 320, H = 180;
// The cubes: centre x, y on the plane, half size; each 2 x half tall.
constexpr f32 kCubes[2][3] = {{0.0f, 14.0f, 2.0f}, {0.0f, 45.0f, 2.0f}};
// The cascade that holds the plane around each cube (by view depth: 40.4 and 59 against the
// splits 20, 36, 45, 120).
constexpr u32 kCubeCascade[2] = {2, 3};

void push_face(std::vector<v3>& pos, std::vector<v3>& nrm, std::vector<v4>& tan, std::vector<v2>& uv, std::vector<u16>& idx, v3 n, v3 a,
               v3 b) {
  u16 base = (u16)pos.size();
  const f32 s[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (u32 i = 0; i < 4; i++) {
    pos.push_back(v3{0.5f * (n.x + s[i][0] * a.x + s[i][1] * b.x), 0.5f * (n.y + s[i][0] * a.y + s[i][1] * b.y),
                     0.5f * (n.z + s[i][0] * a.z + s[i][1] * b.z)});
    nrm.push_back(n);
    tan.push_back(v4{a.x, a.y, a.z, 1});
    uv.push_back(v2{0.5f + 0.5f * s[i][0], 0.5f + 0.5f * s[i][1]});
  }
  const u16 q[6] = {0, 1, 2, 0, 2, 3};
  for (u16 k : q) idx.push_back((u16)(base + k));
}

RendererShadowsDesc far_shadows() {
  RendererShadowsDesc sd = {};
  sd.resolution = 1024;
  sd.cascade_count = 4;
  const f32 splits[4] = {20.0f, 36.0f, 45.0f, 120.0f};
  memcpy(sd.split_distances, splits, sizeof(splits));
  sd.max_distance = 120.0f;
  return sd;
}

struct Scene : ShadowTestRenderer {
  u64 plane_instance = 0, cube_instances[2] = {};
  RendererDirectionalLight sun = {};

  Scene() : ShadowTestRenderer("far cascades output", W, H, far_shadows()) {
    if (!r) return;
    std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
    std::vector<v4> tan(4, v4{1, 0, 0, 1});
    std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
    const u64 plane = submesh(pos, nrm, tan, uv, idx);
    pos.clear(), nrm.clear(), tan.clear(), uv.clear(), idx.clear();
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, 1}, v3{1, 0, 0}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, -1}, v3{0, 1, 0}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{1, 0, 0}, v3{0, 1, 0}, v3{0, 0, 1});
    push_face(pos, nrm, tan, uv, idx, v3{-1, 0, 0}, v3{0, 0, 1}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 1, 0}, v3{0, 0, 1}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, -1, 0}, v3{1, 0, 0}, v3{0, 0, 1});
    const u64 cube = submesh(pos, nrm, tan, uv, idx);
    plane_instance = caster(plane, RendererTransform{{0, 40, 0}, {0, 0, 0, 1}, {60, 60, 1}}, 1);
    for (u32 c = 0; c < 2; c++) {
      const f32 s = 2.0f * kCubes[c][2];
      cube_instances[c] = caster(cube, RendererTransform{{kCubes[c][0], kCubes[c][1], kCubes[c][2]}, {0, 0, 0, 1}, {s, s, s}}, 1);
      CK(cube_instances[c] != 0);
    }
    CK(plane_instance != 0);
    CameraDesc cd = {};
    cd.pos = v3{0.0f, 0.0f, 40.0f};
    cd.target = v3{0.0f, 30.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
    // The sun 45 degrees high toward -x: each cube's shadow is a band as long as the cube is tall on
    // its +x side.
    sun.direction = v3{0.70710678f, 0.0f, -0.70710678f};
    sun.color = v3{1, 1, 1};
    sun.intensity = 1.0f;
    sun.cast_shadows = 1;
    renderer_set_directional_lights(r, &sun, 1);
    RendererSceneSettings ss = {};
    ss.ambient = ColorF32{1, 1, 1, 1};
    ss.ambient_intensity = 0.25f;
    renderer_set_scene_settings(r, &ss);
    ShadowsFeature* f = renderer_shadows_feature(r);
    CK(f && shadow_cascade_count(&f->system) == 4 && f->system.cache.static_mask == 0xEu && f->system.splits[2] == 45.0f);
    renderer_set_exposure_ev100(r, 0.0f);
  }
  u64 submesh(std::vector<v3>& pos, std::vector<v3>& nrm, std::vector<v4>& tan, std::vector<v2>& uv, std::vector<u16>& idx) {
    SubMeshDesc sd = {};
    sd.vertex_count = (u32)pos.size();
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = (u32)idx.size();
    return renderer_upload_submesh(r, &sd);
  }
  void frame() {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  // A few frames (pipelines compiled, the static views rebuilt one a frame), then the picture.
  std::vector<u8> settled(u32 frames = 6) {
    for (u32 i = 0; i < frames; i++) frame();
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  }
  // The picture's pixel under the plane point (x, y, 0): RGB codes.
  const u8* at(const std::vector<u8>& pic, f32 x, f32 y) const {
    f32 s[2];
    camera_world_to_screen(&cam.view_proj, v3{x, y, 0.0f}, (f32)W, (f32)H, s);
    const u32 px = (u32)fminf(fmaxf(s[0], 0.0f), W - 1.0f), py = (u32)fminf(fmaxf(s[1], 0.0f), H - 1.0f);
    return &pic[((size_t)py * W + px) * 4];
  }
};

// Largest channel difference.
int code_diff(const u8* a, const u8* b) {
  int d = 0;
  for (u32 k = 0; k < 3; k++) d = abs((int)a[k] - (int)b[k]) > d ? abs((int)a[k] - (int)b[k]) : d;
  return d;
}

// The probes around each cube: the middle of its shadow band and a point as far to the sun's side.
void check_shadows(Scene& s, const std::vector<u8>& shadowed, const std::vector<u8>& unshadowed, const std::vector<u8>& ambient,
                   const char* what) {
  for (u32 c = 0; c < 2; c++) {
    const f32 x = kCubes[c][0], y = kCubes[c][1], h = kCubes[c][2];
    const f32 in_x = x + 2.0f * h, lit_x = x - 2.0f * h;
    const u8* in = s.at(shadowed, in_x, y);
    const u8* lit = s.at(shadowed, lit_x, y);
    fprintf(stderr, "%s, cube in cascade %u: shadow %u (sun off %u, shadows off %u), sun side %u (shadows off %u)\n", what,
            kCubeCascade[c], in[0], s.at(ambient, in_x, y)[0], s.at(unshadowed, in_x, y)[0], lit[0], s.at(unshadowed, lit_x, y)[0]);
    CK(code_diff(in, s.at(ambient, in_x, y)) <= 3);
    CK(code_diff(s.at(unshadowed, in_x, y), s.at(ambient, in_x, y)) > 20);  // the sun lights the point
    CK(code_diff(lit, s.at(unshadowed, lit_x, y)) <= 3);
  }
}

void far_cascades_shadow() {
  Scene s;
  if (!s.r) return;
  // Every caster kept in the static cache of cascades 1 to 3.
  const std::vector<u8> cached = s.settled();
  renderer_shadows_set_enabled(s.r, 0);
  const std::vector<u8> unshadowed = s.settled(2);
  RendererDirectionalLight off = s.sun;
  off.intensity = 0.0f;
  renderer_set_directional_lights(s.r, &off, 1);
  const std::vector<u8> ambient = s.settled(2);
  renderer_set_directional_lights(s.r, &s.sun, 1);
  renderer_shadows_set_enabled(s.r, 1);
  check_shadows(s, cached, unshadowed, ambient, "static casters");
  // The cubes moving: drawn into the atlas every frame over the restored plane.
  for (u64 c : s.cube_instances) renderer_submesh_instance_set_static_shadow(s.r, c, 0);
  check_shadows(s, s.settled(3), unshadowed, ambient, "moving casters");
}

}  // namespace

TEST(ShadowFarCascades, CastersInCascadesTwoAndThreeShadowTheSurface) { EXPECT_EQ(renderer_child(far_cascades_shadow, W, H), 0); }
