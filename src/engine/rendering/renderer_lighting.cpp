// The calls into the lighting and environment features: each finds its feature by name and hands
// the call to the operations record its user data starts with (the decals feature's own functions
// for decals; the reflection probes define their calls themselves); without the feature a call
// does nothing or answers 0 (a local light is reported once per call and dropped).
#include "engine/rendering/features/decals.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

namespace {

// The feature's user data and its operations record, or false when the renderer lacks it.
template <typename Ops>
bool find_ops(RendererState* r, const char* name, void** user, const Ops** ops) {
  if (!r) return false;
  const u32 handle = renderer_find_feature(r, name);
  if (!handle) return false;
  void* data = renderer_feature_user_data(r, handle);
  if (!data) return false;
  const Ops* o = *(const Ops* const*)data;
  if (!o) return false;
  *user = data;
  *ops = o;
  return true;
}

constexpr const char* k_lights = "qx_lights";
constexpr const char* k_sky = "qx_sky";
constexpr const char* k_fog = "qx_fog";

}  // namespace

// ---- local lights ------------------------------------------------------------------------------

u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc) {
  void* f;
  const RendererLocalLightOps* ops;
  if (!find_ops(r, k_lights, &f, &ops) || !ops->create) {
    LOG_ERROR("features",
              "renderer_create_local_light: no qx_lights feature (RendererInitDesc.max_lights is 0 and "
              "renderer_lights_add was not called); the light is dropped");
    return 0;
  }
  return ops->create(f, desc);
}

void renderer_set_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc) {
  void* f;
  const RendererLocalLightOps* ops;
  if ((light >> 32) && find_ops(r, k_lights, &f, &ops) && ops->set) ops->set(f, light, desc);
}

void renderer_destroy_local_light(RendererState* r, u64 light) {
  void* f;
  const RendererLocalLightOps* ops;
  if ((light >> 32) && find_ops(r, k_lights, &f, &ops) && ops->destroy) ops->destroy(f, light);
}

// ---- decals -------------------------------------------------------------------------------------

u32 renderer_decal_textures_pending(RendererState* r, const RendererDecalDesc* desc) {
  DecalsFeature* f = renderer_decals_feature(r);
  return f && desc ? decal_textures_pending(&f->system, desc) : 2;
}

u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc) {
  DecalsFeature* f = renderer_decals_feature(r);
  return f && desc ? decal_create(&f->system, desc) : 0;
}

void renderer_set_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc) {
  DecalsFeature* f = renderer_decals_feature(r);
  if (f && desc) decal_set(&f->system, decal, desc);
}

const RendererDecalDesc* renderer_get_decal(RendererState* r, u64 decal) {
  DecalsFeature* f = renderer_decals_feature(r);
  const DecalEntry* e = f ? decal_get(&f->system, decal) : nullptr;
  return e ? &e->desc : nullptr;
}

void renderer_decal_set_visible(RendererState* r, u64 decal, u32 visible) {
  DecalsFeature* f = renderer_decals_feature(r);
  if (f) decal_set_visible(&f->system, decal, visible);
}

void renderer_destroy_decal(RendererState* r, u64 decal) {
  DecalsFeature* f = renderer_decals_feature(r);
  if (f) decal_destroy(&f->system, decal);
}

// ---- sky and fog --------------------------------------------------------------------------------

u64 renderer_environment_asset(RendererState* r) {
  void* f;
  const RendererSkyOps* ops;
  if (!find_ops(r, k_sky, &f, &ops) || !ops->environment_asset) return 0;
  return ops->environment_asset(f);
}

void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironmentDesc* env) {
  void* f;
  const RendererSkyOps* ops;
  if (find_ops(r, k_sky, &f, &ops) && ops->set_environment) ops->set_environment(f, assets, env);
}

u64 renderer_sky_material(RendererState* r) {
  void* f;
  const RendererSkyOps* ops;
  if (!find_ops(r, k_sky, &f, &ops) || !ops->sky_material) return 0;
  return ops->sky_material(f);
}

void renderer_set_skybox_material(RendererState* r, const u64* material) {
  void* f;
  const RendererSkyOps* ops;
  if (find_ops(r, k_sky, &f, &ops) && ops->set_skybox_material) ops->set_skybox_material(f, material);
}

void renderer_set_fog(RendererState* r, const RendererFogDesc* desc) {
  void* f;
  const RendererFogOps* ops;
  if (find_ops(r, k_fog, &f, &ops)) {
    if (ops->set_fog) ops->set_fog(f, desc);
    return;
  }
  fog_set_distance(r, desc);  // registers the distance fog unless another feature provides the fog slot
}
