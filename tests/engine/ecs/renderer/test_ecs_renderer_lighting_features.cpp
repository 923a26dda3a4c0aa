// The lighting features' calls over a renderer on lavapipe (each test in a child process,
// validation on): test features registered under the lights, sky and fog names (and the
// renderer's own decals and reflection-probe features) receive the binding's calls; without them
// the calls do nothing; and the reflection probes receive, after the first hand-over of all 32,
// only the render lists whose contents an entity's EcsRenderLists mask change altered.
#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/features/probes.h"
#include "engine/rendering/test_renderer_instance_fixture.h"

namespace {

// Test features: user data that starts with the operations pointer, then what they recorded.
struct Lights {
  const RendererLocalLightOps* ops;
  std::map<u64, RendererLocalLightDesc> live;
  u32 next = 1;
};
struct Sky {
  const RendererSkyOps* ops;
  u64 material = 0;
};
struct Fog {
  const RendererFogOps* ops;
  u32 sets = 0;
  RendererFogDesc last = {};
};

const RendererLocalLightOps k_light_ops = {
    [](void* f, const RendererLocalLightDesc* d) -> u64 {
      Lights* l = (Lights*)f;
      const u64 h = (1ull << 32) | l->next++;
      l->live[h] = *d;
      return h;
    },
    [](void* f, u64 h, const RendererLocalLightDesc* d) { ((Lights*)f)->live[h] = *d; },
    [](void* f, u64 h) { ((Lights*)f)->live.erase(h); },
};
const RendererSkyOps k_sky_ops = {
    [](void*) -> u64 { return 0; },
    [](void*, AssetSystem*, const RendererEnvironmentDesc*) {},
    [](void*) -> u64 { return (3ull << 32) | 9; },
    [](void* f, const u64* m) { ((Sky*)f)->material = m ? *m : 0; },
};
const RendererFogOps k_fog_ops = {
    [](void* f, const RendererFogDesc* d) {
      ((Fog*)f)->sets++;
      ((Fog*)f)->last = *d;
    },
};

// The fixture's small pipeline with an open pass first that hosts the probes' capture phase.
RendererInitDesc* probes_host() {
  static RendererPipelineDesc p;
  p = *renderer_child_pipeline(0);
  p.name = "child_probes";
  for (u32 i = p.pass_count; i > 0; i--) p.passes[i] = p.passes[i - 1];
  p.passes[0] = rt_pass("after_shadows", RENDERER_NONE, RENDERER_PHASE_AFTER_SHADOWS, RENDERER_PASS_OPEN);
  p.pass_count++;
  static RendererInitDesc d;
  d = {};
  d.main_pipeline = &p;
  return &d;
}

// The renderer's reflection probes, small: four probes of 16 texels.
ReflectionProbesFeature* add_probes(RendererState* r) {
  const RendererReflectionProbesInitDesc d = {16, 4, 0, 0, 0};
  return renderer_reflection_probes_add(r, &r->allocator, &d) ? renderer_reflection_probes_feature(r) : nullptr;
}

// The live probes' descriptions.
std::vector<RendererReflectionProbeDesc> live_probes(const ReflectionProbesFeature* f) {
  std::vector<RendererReflectionProbeDesc> out;
  for (u32 i = 0; f && i < f->layout.count; i++)
    if (f->slots[i].live) out.push_back(f->slots[i].desc);
  return out;
}

std::vector<u64> list_of(const ReflectionProbesFeature* f, u32 bit) {
  const ProbeCaptureList& l = f->lists[bit];
  return std::vector<u64>(l.handles, l.handles + l.count);
}

u32 add_feature(RendererState* r, const char* name, void* user) {
  RendererFeatureDesc fd = {};
  fd.name = name;
  fd.user_data = user;
  return renderer_add_feature(r, &fd);
}

struct Rig {
  InstanceFixture fx;
  EcsTestContext context;
  RendererState* r;
  EcsWorld* w;
  alignas(16) u8 assets[64] = {};  // the scene systems' asset system: no environment is named
  Rig() : fx(probes_host()) {
    r = fx.r;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), assets);
  }
  ~Rig() { ecs_world_destroy(w); }
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
  }
  template <typename T>
  u64 id(const char* name) {
    return ecs_component_register(w, sizeof(T), alignof(T), name);
  }
  u64 entity() {
    const u64 e = ecs_entity_new(w);
    const EcsTransform t = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, e, ecs_renderer_component(w, ERC_LOCAL_TRANSFORM), &t);
    ecs_set(w, e, ecs_renderer_component(w, ERC_WORLD_TRANSFORM), &t);
    return e;
  }
};

}  // namespace

TEST(EcsLightingFeatures, CallsReachTheFeaturesThroughTheirOperations) {
  int fails = renderer_child([] {
    Rig g;
    // The renderer's own sky gives way to the recording one added below (one feature per name).
    renderer_remove_feature(g.r, renderer_find_feature(g.r, "qx_sky"));
    // The renderer's decals feature is added again below.
    renderer_remove_feature(g.r, renderer_find_feature(g.r, "qx_decals"));
    // Without the features: nothing is made and nothing is called.
    const u64 lamp = g.entity();
    EcsPointLight point = {{1, 1, 1, 1}, 2, 3};
    ecs_set(g.w, lamp, g.id<EcsPointLight>("EcsPointLight"), &point);
    g.frame();
    const EcsLocalLightInstance* li = (const EcsLocalLightInstance*)ecs_get(g.w, lamp, g.id<EcsLocalLightInstance>("EcsLocalLightInstance"));
    CK(li && li->light == 0);
    CK(renderer_decal_textures_pending(g.r, nullptr) == 2 && renderer_sky_material(g.r) == 0);

    Lights lights = {&k_light_ops};
    Sky sky = {&k_sky_ops};
    Fog fog = {&k_fog_ops};
    CK(add_feature(g.r, "qx_lights", &lights) && renderer_decals_add(g.r, 0, nullptr) &&
       add_feature(g.r, "qx_sky", &sky) &&
       add_feature(g.r, "qx_fog", &fog));
    ReflectionProbesFeature* probes = add_probes(g.r);
    CK(probes != nullptr);
    if (!probes) return;
    const u64 spot = g.entity();
    EcsSpotLight s = {{1, 0, 0, 1}, 4, 5, 20, 10};
    ecs_set(g.w, spot, g.id<EcsSpotLight>("EcsSpotLight"), &s);
    const u64 dec = g.entity();
    EcsDecal d = {};
    d.size[0] = d.size[1] = d.size[2] = 1;
    ecs_set(g.w, dec, g.id<EcsDecal>("EcsDecal"), &d);
    EcsVisibility hidden = {};
    ecs_set(g.w, dec, ecs_renderer_component(g.w, ERC_VISIBILITY), &hidden);
    const u64 probe = g.entity();
    EcsReflectionProbe p = {};
    p.intensity = 2;
    ecs_set(g.w, probe, g.id<EcsReflectionProbe>("EcsReflectionProbe"), &p);
    const u64 scene = g.entity();
    EcsSceneSettings ss = {};
    ss.fog_mode = RENDERER_FOG_LINEAR;
    ss.fog_end = 50;
    ecs_set(g.w, scene, g.id<EcsSceneSettings>("EcsSceneSettings"), &ss);
    g.frame();
    g.frame();
    CK(lights.live.size() == 1);
    if (lights.live.size() == 1) {
      const RendererLocalLightDesc& ld = lights.live.begin()->second;
      CK(ld.radius == 4 && ld.intensity == 5 && ld.position.y == 2 && ld.direction.z == 1);
    }
    DecalsFeature* decals = renderer_decals_feature(g.r);
    CK(decals && decals->system.decals.count == 1 && decals->system.decals.items[0].visible == 0);
    CK(live_probes(probes).size() == 1 && live_probes(probes)[0].intensity == 2);
    CK(fog.sets == 1 && fog.last.mode == (u32)RENDERER_FOG_LINEAR && fog.last.end == 50);
    CK(sky.material == 0);  // no environment: cleared
    CK(probes->lists_set == 0);  // handed over (to no feature) on the first frame, unchanged since
    // A bit past the last list is refused.
    RenderLogCapture log;
    log.install();
    RendererCaptureList none = {};
    renderer_reflection_probes_set_capture_list(g.r, 32, &none);
    log.remove();
    CK(probes->lists_set == 0);
    CK(log.count("renderer_reflection_probes_set_capture_list: bit 32 is past 32") == 1);
    // Releases go through the features too.
    ecs_entity_destroy(g.w, spot);
    ecs_entity_destroy(g.w, dec);
    ecs_entity_destroy(g.w, probe);
    CK(lights.live.empty() && decals && decals->system.decals.count == 0 && live_probes(probes).empty());
  });
  EXPECT_EQ(fails, 0);
}

TEST(EcsLightingFeatures, MaskChangeHandsOnlyTheAlteredLists) {
  int fails = renderer_child([] {
    Rig g;
    ReflectionProbesFeature* probes = add_probes(g.r);
    CK(probes != nullptr);
    if (!probes) return;
    const u64 lists_id = g.id<EcsRenderLists>("EcsRenderLists");
    EcsRendererSpawnDesc sd = {};
    sd.submesh = g.fx.quad;
    sd.rotation[3] = 1;
    sd.scale[0] = sd.scale[1] = sd.scale[2] = 1;
    const u64 a = ecs_renderer_spawn(g.w, g.r, &sd);
    const u64 b = ecs_renderer_spawn(g.w, g.r, &sd);
    EcsRenderLists m = {0x5};  // lists 0 and 2
    ecs_set(g.w, a, lists_id, &m);
    m.mask = 0x4;
    ecs_set(g.w, b, lists_id, &m);
    g.frame();
    CK(probes->lists_set == 32);
    const u64 ha = ((const EcsSubMeshInstance*)ecs_get(g.w, a, ecs_renderer_component(g.w, ERC_SUBMESH_INSTANCE)))->instance;
    CK(probes->lists[2].count == 2 && list_of(probes, 0) == std::vector<u64>{ha});
    g.frame();
    CK(probes->lists_set == 32);
    // a leaves list 0 and joins list 9: lists 0 and 9 change, list 2 keeps both.
    m.mask = 0x204;
    ecs_set(g.w, a, lists_id, &m);
    g.frame();
    CK(probes->lists_set == 34);
    CK(probes->lists[0].count == 0 && list_of(probes, 9) == std::vector<u64>{ha} && probes->lists[2].count == 2);
  });
  EXPECT_EQ(fails, 0);
}
