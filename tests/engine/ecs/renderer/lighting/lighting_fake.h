// A recording stand-in for what the binding's lighting systems call: the lighting features (local
// lights, decals, reflection probes, sky, fog), the renderer's directional lights, scene settings
// and post-processing, cube texture creation and the asset lookups. Link-time wrappers route the
// binding's calls here; nothing reaches a GPU.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/rendering/rendering.h"

struct FakeLighting {
  // Local lights.
  std::map<u64, RendererLocalLightDesc> lights;
  u32 light_creates = 0, light_sets = 0;
  std::vector<u64> lights_destroyed;
  u64 next_light = 1;
  bool lights_feature = true;  // false: create answers 0 as a renderer without the feature
  // Decals: the pending answer per albedo asset handle (0 when not listed).
  std::map<u64, u32> pending;
  std::map<u64, RendererDecalDesc> decals;
  std::map<u64, u32> decal_visible;
  u32 decal_creates = 0, decal_sets = 0;
  std::vector<u64> decals_destroyed;
  u64 next_decal = 1;
  // Reflection probes.
  std::map<u64, RendererReflectionProbeDesc> probes;
  u32 probe_creates = 0, probe_sets = 0;
  std::vector<u64> probes_destroyed;
  std::vector<std::pair<u32, u32>> capture_lists;  // (bit, count) in call order
  u64 next_probe = 1;
  // Sky and fog.
  u64 sky_material = (7ull << 32) | 3;
  u32 skybox_sets = 0;
  u64 skybox = 0;  // last material set (0: cleared)
  u32 fog_sets = 0;
  RendererFogDesc fog = {};
  // Directional lights, scene settings, post-processing.
  u32 directional_sets = 0;
  std::vector<RendererDirectionalLight> directional;
  u32 scene_sets = 0;
  RendererSceneSettings scene = {};
  u32 post_sets = 0;
  PostProcessingParams post = {};
  bool has_post = true;
  // Cube textures: the bytes each was made from.
  std::map<u64, std::string> cubes;
  std::vector<u64> textures_destroyed;
  u64 next_texture = 1;
  // Assets: ready handles, their blobs, and the bytes of raw references.
  std::map<u64, const void*> blobs;
  std::map<u64, std::string> raw;
};

extern FakeLighting* g_fake;

// Every handle the fake makes carries generation 1 in its upper bits.
static inline u64 fake_handle(u64 index) { return (1ull << 32) | index; }
