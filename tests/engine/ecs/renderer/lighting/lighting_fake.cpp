// The link-time wrappers behind FakeLighting.
#include "lighting_fake.h"

#include "engine/assets/asset_system.h"

// The test fixture points this at its own recorder and sets it back to null when it goes. The
// wrappers below use it without a check, so a wrapped call needs a live fixture.
FakeLighting* g_fake;

// Under the linker's wrap option a reference to a symbol goes to __wrap_ plus its name, and
// __real_ plus the name reaches the original. The label sits on a separate declaration because GCC
// takes no asm label on a definition. The mangled name spells out the parameter types (m for u64,
// j for u32), so a changed signature needs a new name here, or calls go past the fake.
#define WRAP(ret, mangled, name, ...) \
  ret name(__VA_ARGS__) __asm__("__wrap_" #mangled); \
  ret name(__VA_ARGS__)

WRAP(u64, _Z27renderer_create_local_lightP13RendererStatePK22RendererLocalLightDesc, w_create_light, RendererState*,
     const RendererLocalLightDesc* d) {
  // Counted before the feature check, so a refused creation still shows up as an attempt.
  g_fake->light_creates++;
  if (!g_fake->lights_feature) return 0;
  const u64 h = fake_handle(g_fake->next_light++);
  g_fake->lights[h] = *d;
  return h;
}
WRAP(void, _Z24renderer_set_local_lightP13RendererStatemPK22RendererLocalLightDesc, w_set_light, RendererState*, u64 h,
     const RendererLocalLightDesc* d) {
  g_fake->light_sets++;
  // An unknown handle is counted but not stored; plain indexing would insert an entry for a light
  // that was never made.
  if (g_fake->lights.count(h)) g_fake->lights[h] = *d;
}
WRAP(void, _Z28renderer_destroy_local_lightP13RendererStatem, w_destroy_light, RendererState*, u64 h) {
  // Recorded even when the handle is unknown, so a second release of the same light shows up as a
  // second entry.
  g_fake->lights_destroyed.push_back(h);
  g_fake->lights.erase(h);
}

WRAP(u32, _Z31renderer_decal_textures_pendingP13RendererStatePK17RendererDecalDesc, w_pending, RendererState*,
     const RendererDecalDesc* d) {
  // Only the albedo handle is looked up, so a test steers the whole wait through that one texture.
  auto it = g_fake->pending.find(d->albedo);
  return it == g_fake->pending.end() ? 0 : it->second;
}
WRAP(u64, _Z21renderer_create_decalP13RendererStatePK17RendererDecalDesc, w_create_decal, RendererState*,
     const RendererDecalDesc* d) {
  g_fake->decal_creates++;
  const u64 h = fake_handle(g_fake->next_decal++);
  g_fake->decals[h] = *d;
  g_fake->decal_visible[h] = 1;
  return h;
}
WRAP(void, _Z18renderer_set_decalP13RendererStatemPK17RendererDecalDesc, w_set_decal, RendererState*, u64 h,
     const RendererDecalDesc* d) {
  g_fake->decal_sets++;
  if (g_fake->decals.count(h)) g_fake->decals[h] = *d;
}
WRAP(const RendererDecalDesc*, _Z18renderer_get_decalP13RendererStatem, w_get_decal, RendererState*, u64 h) {
  auto it = g_fake->decals.find(h);
  // Points into the map's own node, which later updates write in place; it stays valid until this
  // decal is destroyed.
  return it == g_fake->decals.end() ? nullptr : &it->second;
}
WRAP(void, _Z26renderer_decal_set_visibleP13RendererStatemj, w_decal_visible, RendererState*, u64 h, u32 v) {
  if (g_fake->decals.count(h)) g_fake->decal_visible[h] = v;
}
WRAP(void, _Z22renderer_destroy_decalP13RendererStatem, w_destroy_decal, RendererState*, u64 h) {
  g_fake->decals_destroyed.push_back(h);
  // The visibility entry stays behind, so whether a decal still exists has to be read from decals.
  g_fake->decals.erase(h);
}

WRAP(u64, _Z32renderer_create_reflection_probeP13RendererStatePK27RendererReflectionProbeDesc, w_create_probe,
     RendererState*, const RendererReflectionProbeDesc* d) {
  g_fake->probe_creates++;
  const u64 h = fake_handle(g_fake->next_probe++);
  g_fake->probes[h] = *d;
  return h;
}
WRAP(void, _Z29renderer_set_reflection_probeP13RendererStatemPK27RendererReflectionProbeDesc, w_set_probe,
     RendererState*, u64 h, const RendererReflectionProbeDesc* d) {
  g_fake->probe_sets++;
  if (g_fake->probes.count(h)) g_fake->probes[h] = *d;
}
WRAP(void, _Z33renderer_destroy_reflection_probeP13RendererStatem, w_destroy_probe, RendererState*, u64 h) {
  g_fake->probes_destroyed.push_back(h);
  g_fake->probes.erase(h);
}
WRAP(void, _Z43renderer_reflection_probes_set_capture_listP13RendererStatejPK19RendererCaptureList, w_capture,
     RendererState*, u32 bit, const RendererCaptureList* list) {
  // Keeps the count alone; the handles in the list are not copied.
  g_fake->capture_lists.push_back({bit, list->count});
}

WRAP(u64, _Z21renderer_sky_materialP13RendererState, w_sky_material, RendererState*) { return g_fake->sky_material; }
WRAP(void, _Z28renderer_set_skybox_materialP13RendererStatePKm, w_set_skybox, RendererState*, const u64* m) {
  g_fake->skybox_sets++;
  g_fake->skybox = m ? *m : 0;
}
WRAP(void, _Z16renderer_set_fogP13RendererStatePK15RendererFogDesc, w_set_fog, RendererState*,
     const RendererFogDesc* d) {
  g_fake->fog_sets++;
  g_fake->fog = *d;
}

WRAP(void, _Z31renderer_set_directional_lightsP13RendererStatePK24RendererDirectionalLightj, w_set_directional,
     RendererState*, const RendererDirectionalLight* lights, u32 count) {
  g_fake->directional_sets++;
  // Replaces the previous array, so what is stored is the content of the last call.
  g_fake->directional.assign(lights, lights + count);
}
WRAP(void, _Z27renderer_set_scene_settingsP13RendererStatePK21RendererSceneSettings, w_set_scene, RendererState*,
     const RendererSceneSettings* s) {
  g_fake->scene_sets++;
  g_fake->scene = *s;
}
WRAP(const PostProcessingParams*, _Z28renderer_get_post_processingP13RendererState, w_get_post, RendererState*) {
  return g_fake->has_post ? &g_fake->post : nullptr;
}
WRAP(i32, _Z28renderer_set_post_processingP13RendererStatePK20PostProcessingParams, w_set_post, RendererState*,
     const PostProcessingParams* p) {
  g_fake->post_sets++;
  // Stores the block whole: a field the caller did not carry over from the getter is lost.
  g_fake->post = *p;
  return 1;
}

WRAP(GpuTexture, _Z16gpu_make_cubemapPK14GpuCubemapDesc, w_make_cubemap, const GpuCubemapDesc* d) {
  if (d->data_type != 0) return 0;
  const u64 h = fake_handle(g_fake->next_texture++);
  // Built with an explicit length, so zero bytes inside the data are kept.
  g_fake->cubes[h] = std::string((const char*)d->data, d->data_size);
  return h;
}
// The cube entry is not erased, so the size of cubes counts the cubes ever made.
WRAP(void, _Z19gpu_destroy_texturem, w_destroy_texture, GpuTexture t) { g_fake->textures_destroyed.push_back(t); }

WRAP(bool, _Z14asset_is_readyP11AssetSystemm, w_ready, AssetSystem*, u64 h) {
  return g_fake->blobs.count(h) || g_fake->raw.count(h);
}
WRAP(void*, _Z14asset_blob_getP11AssetSystemPK12BlobAssetRef, w_blob_get, AssetSystem*, const BlobAssetRef* ref) {
  auto it = g_fake->blobs.find(ref->handle);
  return it == g_fake->blobs.end() ? nullptr : (void*)it->second;
}
WRAP(void*, _Z22asset_blob_ref_resolveP11AssetSystemPK12BlobAssetRefPm, w_resolve, AssetSystem*,
     const BlobAssetRef* ref, u64* size) {
  auto it = g_fake->raw.find(ref->handle);
  if (it == g_fake->raw.end()) {
    *size = 0;
    return nullptr;
  }
  *size = it->second.size();
  // The bytes belong to the map's string and stay valid only while that entry is unchanged.
  return (void*)it->second.data();
}
