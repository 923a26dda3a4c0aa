// The shadow's static cache on lavapipe (validation and synchronization validation silent): a
// plane and a cube under a slanted sun, the shadow fitted to the scene's box (one view, kept in
// the static cache). Casters marked static are drawn into the static target when the view is
// rebuilt and restored from it on the frames after, without being drawn; the pictures must equal
// those of the same scene with the casters drawn every frame, also after a static caster moves
// (its view rebuilt the next frame), after casters change between static and moving, and while a
// moving caster crosses a cached tile (only the rectangle it touched the frame before restored).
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

constexpr u32 W = 128, H = 96;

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

RendererShadowsDesc cache_shadows() {
  RendererShadowsDesc sd = {};
  sd.resolution = 1024;
  sd.cascade_count = 1;
  sd.max_distance = 10.0f;
  return sd;
}

struct Scene : ShadowTestRenderer {
  u64 plane_instance = 0, cube_instance = 0;

  Scene() : ShadowTestRenderer("static cache output", W, H, cache_shadows()) {
    if (!r) return;
    std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
    std::vector<v4> tan(4, v4{1, 0, 0, 1});
    std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
    u64 plane = submesh(pos, nrm, tan, uv, idx);
    pos.clear(), nrm.clear(), tan.clear(), uv.clear(), idx.clear();
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, 1}, v3{1, 0, 0}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 0, -1}, v3{0, 1, 0}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{1, 0, 0}, v3{0, 1, 0}, v3{0, 0, 1});
    push_face(pos, nrm, tan, uv, idx, v3{-1, 0, 0}, v3{0, 0, 1}, v3{0, 1, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, 1, 0}, v3{0, 0, 1}, v3{1, 0, 0});
    push_face(pos, nrm, tan, uv, idx, v3{0, -1, 0}, v3{1, 0, 0}, v3{0, 0, 1});
    u64 cube = submesh(pos, nrm, tan, uv, idx);
    plane_instance = caster(plane, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {4, 4, 1}}, 1);
    cube_instance = caster(cube, RendererTransform{{0, 0, 0.5f}, {0, 0, 0, 1}, {1, 1, 1}}, 1);
    CK(plane_instance != 0 && cube_instance != 0);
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
    // The shadow fitted to the scene's box: one view, which the static cache keeps.
    ss.shadow_fit_bounds.min = v3{-4, -4, -0.1f};
    ss.shadow_fit_bounds.max = v3{4, 4, 1.5f};
    renderer_set_scene_settings(r, &ss);
    ShadowsFeature* f = renderer_shadows_feature(r);
    CK(f && f->system.static_target && f->system.cache.static_mask == 1u);
    renderer_set_exposure_ev100(r, 0.0f);
    // Every pipeline compiled before the frames the checks count.
    for (u32 i = 0; i < 3; i++) frame();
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
  struct Frame {
    u32 draws, restored;
  };
  // One frame: the caster draws it made and the views it restored from the static cache.
  Frame frame() {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    const u32 before = r->phase_state ? r->phase_state->shadow_draws : 0;
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    return Frame{r->phase_state->shadow_draws - before, r->phase_state->restored_mask};
  }
  std::vector<u8> picture() {
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  }
  void move_cube(f32 x) {
    const RendererTransform t = {{x, 0, 0.5f}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_submesh_instance_set_transform(r, cube_instance, &t);
  }
};

// Pixels differing by more than one code in some channel.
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

void static_cache_restores() {
  Scene s;
  if (!s.r) return;
  // Both casters static: after the view's rebuild, frames restore it and draw no caster.
  Scene::Frame f = s.frame();
  CK(f.draws == 0 && f.restored == 1u);
  const std::vector<u8> cached = s.picture();
  // The cube moving: the view is rebuilt with the plane alone, the cube drawn every frame on top.
  renderer_submesh_instance_set_static_shadow(s.r, s.cube_instance, 0);
  f = s.frame();
  CK(f.draws == 2 && f.restored == 1u);  // the plane into the static target, the cube into the atlas
  f = s.frame();
  CK(f.draws == 1 && f.restored == 1u);
  const std::vector<u8> moving = s.picture();
  fprintf(stderr, "static cube against moving cube: %u pixels differ\n", differing(cached, moving));
  CK(differing(cached, moving) == 0);
  // The cube moving across the cached plane: each frame restores only the rectangle the cube's
  // shadow covered the frame before (one rectangle drawn, no copy) and draws the cube again.
  const f32 steps[2] = {0.4f, 0.8f};
  std::vector<u8> over_cache[2];
  for (u32 k = 0; k < 2; k++) {
    s.move_cube(steps[k]);
    const u32 rects = s.r->phase_state->restore_rect_count, copies = s.r->phase_state->restore_copies;
    f = s.frame();
    CK(f.draws == 1 && f.restored == 1u);
    CK(s.r->phase_state->restore_rect_count == rects + 1 && s.r->phase_state->restore_copies == copies);
    over_cache[k] = s.picture();
  }
  // Nothing static: the cache holds nothing, every caster is drawn.
  renderer_submesh_instance_set_static_shadow(s.r, s.plane_instance, 0);
  for (u32 k = 0; k < 2; k++) {
    s.move_cube(steps[k]);
    s.frame();
    const std::vector<u8> drawn = s.picture();
    fprintf(stderr, "cube at %.1f over the cached plane against every caster drawn: %u pixels differ\n", steps[k],
            differing(over_cache[k], drawn));
    CK(differing(over_cache[k], drawn) == 0);
  }
  s.move_cube(1.0f);
  s.frame();
  f = s.frame();
  CK(f.draws == 2);
  const std::vector<u8> moved = s.picture();
  const u32 shadow_moved = differing(moved, moving);
  fprintf(stderr, "the cube moved by one unit: %u pixels differ\n", shadow_moved);
  CK(shadow_moved > 200);
  // Both static again, where the cube stands now.
  renderer_submesh_instance_set_static_shadow(s.r, s.plane_instance, 1);
  renderer_submesh_instance_set_static_shadow(s.r, s.cube_instance, 1);
  s.frame();
  f = s.frame();
  CK(f.draws == 0 && f.restored == 1u);
  CK(differing(s.picture(), moved) == 0);
  // A static caster moving: its view is rebuilt the next frame, restored the frames after.
  s.move_cube(0.0f);
  f = s.frame();
  CK(f.draws == 2 && f.restored == 1u);
  f = s.frame();
  CK(f.draws == 0 && f.restored == 1u);
  const std::vector<u8> back = s.picture();
  fprintf(stderr, "the static cube moved back: %u pixels differ from the first picture\n", differing(back, cached));
  CK(differing(back, cached) == 0);
}

}  // namespace

TEST(ShadowStaticCache, RestoredTilesMatchTheCastersDrawnEveryFrame) { EXPECT_EQ(renderer_child(static_cache_restores, W, H), 0); }
