// The shadow pass over quiet frames on lavapipe (validation silent): a plane kept in the static
// cache and a moving cube over two cascades. A frame whose shadow inputs are those of the frame
// before (the same cascades, casters, caster transforms and light) keeps the atlas and draws
// nothing; a change of any of them draws it again on that frame; and once the change is undone
// and the frames are quiet again, the atlas they keep is, texel for texel, the one drawn before
// the change.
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

constexpr u32 W = 96, H = 64;

RendererShadowsDesc quiet_shadows() {
  RendererShadowsDesc sd = {};
  sd.resolution = 256;
  sd.cascade_count = 2;
  sd.max_distance = 12.0f;
  return sd;
}

struct Scene : ShadowTestRenderer {
  u64 plane = 0, cube = 0;
  CameraDesc camera_desc = {};
  RendererDirectionalLight light = {};

  Scene() : ShadowTestRenderer("quiet shadow output", W, H, quiet_shadows()) {
    if (!r) return;
    u64 one_sided = 0, two_sided = 0;
    squares(&one_sided, &two_sided);
    plane = caster(one_sided, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {6, 6, 1}}, 1);
    cube = caster(two_sided, RendererTransform{{0, 0, 1.0f}, {0, 0, 0, 1}, {0.7f, 0.7f, 1}});
    CK(plane != 0 && cube != 0);
    camera_desc.pos = v3{0.0f, -5.0f, 4.0f};
    camera_desc.target = v3{0.0f, 0.0f, 0.0f};
    camera_desc.fov = 50.0f;
    look();
    const f32 n = sqrtf(0.16f + 0.04f + 1.0f);
    light.direction = v3{0.4f / n, 0.2f / n, -1.0f / n};
    light.color = v3{1, 1, 1};
    light.intensity = 1.0f;
    light.cast_shadows = 1;
    renderer_set_directional_lights(r, &light, 1);
    RendererSceneSettings ss = {};
    ss.ambient = ColorF32{1, 1, 1, 1};
    ss.ambient_intensity = 0.25f;
    renderer_set_scene_settings(r, &ss);
    // Every pipeline compiled and the static view drawn before the frames the checks count.
    for (u32 i = 0; i < 4; i++) frame();
  }
  void look() {
    camera_init(&cam, &camera_desc);
    camera_update(&cam, W, H);
  }
  void place_cube(f32 x) {
    const RendererTransform t = {{x, 0, 1.0f}, {0, 0, 0, 1}, {0.7f, 0.7f, 1}};
    renderer_submesh_instance_set_transform(r, cube, &t);
  }
  void turn_light(f32 x) {
    RendererDirectionalLight l = light;
    const f32 n = sqrtf(x * x + 0.04f + 1.0f);
    l.direction = v3{x / n, 0.2f / n, -1.0f / n};
    renderer_set_directional_lights(r, &l, 1);
  }
  struct Frame {
    u32 draws, kept;
  };
  // One frame: the caster draws it made and whether its shadow pass kept the atlas.
  Frame frame() {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    const u32 draws = r->phase_state ? r->phase_state->shadow_draws : 0, kept = r->phase_state ? r->phase_state->shadow_reuses : 0;
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    return Frame{r->phase_state->shadow_draws - draws, r->phase_state->shadow_reuses - kept};
  }
  std::vector<u8> atlas() {
    gpu_wait_idle();
    ShadowsFeature* f = renderer_shadows_feature(r);
    return f ? gpu_test_read_texture(gpu_get_render_target_depth(f->system.atlas), 0, 0, 2) : std::vector<u8>();
  }
};

struct Change {
  const char* name;
  void (*make)(Scene&);
  void (*undo)(Scene&);
};

const Change kChanges[] = {
    {"a caster moves", [](Scene& s) { s.place_cube(0.6f); }, [](Scene& s) { s.place_cube(0.0f); }},
    {"a caster is hidden", [](Scene& s) { renderer_submesh_instance_set_visible(s.r, s.cube, 0); },
     [](Scene& s) { renderer_submesh_instance_set_visible(s.r, s.cube, 1); }},
    {"a caster stops casting", [](Scene& s) { renderer_submesh_instance_set_casts_shadow(s.r, s.cube, 0); },
     [](Scene& s) { renderer_submesh_instance_set_casts_shadow(s.r, s.cube, 1); }},
    {"the camera moves (the near cascade follows)",
     [](Scene& s) {
       s.camera_desc.pos.x += 0.5f;
       s.look();
     },
     [](Scene& s) {
       s.camera_desc.pos.x -= 0.5f;
       s.look();
     }},
    {"the light turns", [](Scene& s) { s.turn_light(0.5f); }, [](Scene& s) { s.turn_light(0.4f); }},
};

void quiet_frames_keep_the_atlas() {
  Scene s;
  if (!s.r) return;
  ShadowsFeature* f = renderer_shadows_feature(s.r);
  CK(f && f->system.input.cascade_count == 2 && f->system.static_target);
  // Nothing changes: the frames keep the atlas and draw no caster.
  for (u32 i = 0; i < 2; i++) {
    const Scene::Frame q = s.frame();
    CK(q.kept == 1 && q.draws == 0);
  }
  const std::vector<u8> quiet = s.atlas();
  u32 written = 0;
  for (size_t i = 0; i + 1 < quiet.size(); i += 2) written += (quiet[i] | quiet[i + 1] << 8) != 0;
  CK(written > 1000);
  for (const Change& c : kChanges) {
    c.make(s);
    const Scene::Frame changed = s.frame();
    const std::vector<u8> moved = s.atlas();
    const bool differs = moved != quiet;
    // Undone: the frames draw again until nothing changes any more (a moved caster's transform
    // is uploaded over three frames), then keep the atlas.
    c.undo(s);
    u32 frames = 0, kept = 0, draws = 0;
    for (; frames < 6 && !kept; frames++) {
      const Scene::Frame q = s.frame();
      kept = q.kept, draws += q.draws;
    }
    const std::vector<u8> back = s.atlas();
    fprintf(stderr, "%s: kept %u, %u draws, atlas %s; undone: kept after %u frames (%u draws), atlas %s the quiet one\n", c.name,
            changed.kept, changed.draws, differs ? "changed" : "unchanged", frames, draws, back == quiet ? "equals" : "differs from");
    CK(changed.kept == 0 && differs);
    CK(kept == 1 && draws > 0 && back == quiet);
  }
}

}  // namespace

TEST(ShadowQuietFrames, AFrameWithTheSameShadowInputsKeepsTheAtlas) { EXPECT_EQ(renderer_child(quiet_frames_keep_the_atlas, W, H), 0); }
