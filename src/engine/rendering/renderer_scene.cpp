// Scene parameters, lights and exposure: the _SceneParams image and its per-view records, the
// directional lights and the exposure constants, the upload (one block per view, at most once per
// GPU frame while nothing changes), the named uniform blocks features set, and the feature-input
// assembly of _QxLighting from its 14 member blocks with neutral contents where none is set.
#include <math.h>
#include <string.h>

#include "engine/rendering/features/lighting_cluster.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_surface_features.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";
// Marks a block no feature has claimed. Index 0 is a real feature, so the zero that memset leaves
// in owner could not serve for this.
static const u32 NO_OWNER = 0xFFFFFFFFu;

// Each row is name, byte offset and size inside the packed _QxLighting image. The rows are
// contiguous: _QxFogInput covers 0 to 111 and _QxAerialPerspective starts at 112, up to
// _QxGodRaysInput ending at 1360. Changing one size moves every later offset. Row i also pairs
// with lighting_hashes[i], so both are indexed by what lighting_member returns.
const RendererLightingMember renderer_lighting_members[RENDERER_QX_LIGHTING_MEMBERS] = {
    {"_QxFogInput", 0, 112},        {"_QxAerialPerspective", 112, 32}, {"_QxClusters", 144, 48},
    {"_QxDecals", 192, 32},         {"_QxAmbientInput", 224, 32},      {"_QxReflectionInput", 256, 32},
    {"_QxClouds", 288, 448},        {"_QxShadowInput", 736, 448},      {"_QxCloudShadow", 1184, 48},
    {"_QxAoInput", 1232, 48},       {"_QxBloomInput", 1280, 32},       {"_QxExposureInput", 1312, 16},
    {"_QxLensFlareInput", 1328, 16}, {"_QxGodRaysInput", 1344, 16},
};

static v3 srgb3(f32 r, f32 g, f32 b) {
  return v3{renderer_srgb_to_linear(r), renderer_srgb_to_linear(g), renderer_srgb_to_linear(b)};
}

// ---- lights and exposure ----------------------------------------------------------------------

void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count) {
  QX_ASSERTF(count <= 4, "max 4 directional lights, got %", count);
  // Cleared on every call, so a list without a shadow caster leaves no stale index behind. The
  // loop then keeps the first light that casts shadows, and later casters are not considered.
  r->shadow_light = -1;
  for (u32 i = 0; i < count; i++) {
    const RendererDirectionalLight& l = lights[i];
    v3 lin = srgb3(l.color.x, l.color.y, l.color.z);
    SceneDirectionalLight& g = r->scene.lights.directional[i];
    g.direction = l.direction;
    g.color = lin;
    // Stays 0 until renderer_update_exposure derives the exposed value from light_intensities.
    // That step has to run after the lights change and before the scene is uploaded.
    g.intensity = 0.0f;
    // The unexposed colour and intensity are kept apart from the scene copy, because
    // renderer_update_exposure overwrites the scene copy with exposed and possibly tinted values.
    r->light_colors[i] = lin;
    r->light_intensities[i] = l.intensity;
    // The shadows feature takes strength, biases and source angle of this light when it exists.
    if (r->shadow_light < 0 && l.cast_shadows && r->shadows_enabled) r->shadow_light = (i32)i;
  }
  r->scene.lights.directional_count = count;
  r->scene_dirty = 1;
  // Runs after the loop because shadow_light is only final there. With no caster, or with shadows
  // disabled, the shadows feature keeps the settings it had.
  if (r->shadow_light >= 0) {
    const RendererDirectionalLight& l = lights[r->shadow_light];
    renderer_shadows_set_main_light(r, l.shadow_strength, l.shadow_bias, l.shadow_normal_bias);
    renderer_shadows_set_source_angle(r, l.source_angle_deg);
  }
}

void renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* s) {
  r->scene.lights.ambient = srgb3(s->ambient.r, s->ambient.g, s->ambient.b);
  // Held unexposed; renderer_update_exposure multiplies it by pre_exposure to get the value the
  // scene carries.
  r->ambient_intensity = s->ambient_intensity;
  r->scene_dirty = 1;
  // Environment settings go to the sky feature (nothing changes without a cube), shadow settings
  // to the shadows feature (nothing happens without it).
  const f32 specular = s->env_specular_override ? s->env_specular_intensity : s->env_intensity;
  renderer_sky_set_environment(r, s->env_cubemap, s->env_intensity, specular, s->skybox_intensity);
  if (r->shadows_enabled) {
    const f32 fractions[3] = {s->shadow_cascade_splits.x, s->shadow_cascade_splits.y, s->shadow_cascade_splits.z};
    renderer_shadows_apply_scene_settings(r, srgb3(s->shadow_color.r, s->shadow_color.g, s->shadow_color.b), s->shadow_cascade_count,
                                          fractions, s->max_shadow_distance);
    // SHADOW_FILTER_DEFAULT means no request, so the filter set earlier remains. The other shadow
    // settings are passed on with every call.
    if (s->shadow_filter != SHADOW_FILTER_DEFAULT) renderer_shadows_set_filter(r, s->shadow_filter);
    renderer_shadows_set_fit_bounds(r, s->shadow_fit_bounds.min, s->shadow_fit_bounds.max);
    renderer_shadows_set_fade(r, s->shadow_fade_fraction);
    renderer_shadows_set_reach(r, s->shadow_reach_fraction);
  }
}

// Only stores the value. pre_exposure and the light intensities follow at the next
// renderer_update_exposure, so renderer_get_exposure still returns the old factor straight after
// this call.
u32 renderer_set_exposure_ev100(RendererState* r, f32 ev100) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_exposure_ev100: outside draw_frame");
  r->ev100 = ev100;
  r->scene_dirty = 1;
  return 1;
}

f32 renderer_get_exposure(RendererState* r) { return r->scene.pre_exposure; }

// The handle is looked up again on each use, so a hook whose feature has gone or is inactive is
// skipped without having to be unregistered.
static bool main_light_hook_live(RendererState* r) {
  if (!r->main_light_fn) return false;
  RendererFeatureRecord* f = renderer_feature_get(r, r->main_light_feature);
  return f && f->active;
}

void renderer_update_exposure(RendererState* r) {
  f32 scale = exp2f(r->ev100);
  r->scene.pre_exposure = 0.8333333f / scale;
  SceneLightParams& lp = r->scene.lights;
  for (u32 i = 0; i < lp.directional_count; i++) {
    // 0.26525822 is 0.8333333 divided by pi, so directional lights are stored pre-exposed and
    // already divided by pi. The default sun of pi * 1.2 * 32768 comes out as 1.0 at EV 15.
    lp.directional[i].intensity = 0.26525822f / scale * r->light_intensities[i];
    // Restored each time, so the tint from a hook that has since been switched off does not linger
    // in the scene.
    lp.directional[i].color = r->light_colors[i];
  }
  // Only light 0 can be tinted. The hook gets the unexposed colour and intensity and returns a
  // factor: the result is multiplied by the light's own colour, so returning white leaves the
  // light unchanged.
  if (lp.directional_count && main_light_hook_live(r)) {
    v3 tint = r->main_light_fn(r->main_light_user, lp.directional[0].direction, r->light_colors[0], r->light_intensities[0]);
    lp.directional[0].color = v3_mul(tint, r->light_colors[0]);
  }
  // Ambient takes the exposure without the division by pi. The default of 1.2 * 32768 becomes 1.0
  // at EV 15.
  lp.ambient_intensity = r->scene.pre_exposure * r->ambient_intensity;
  r->scene_dirty = 1;
}

// Reports light 0 as it was set, before exposure and hook tint. Without lights the result is all
// zeros with valid at 0, so callers must test valid first.
RendererMainLight* renderer_main_light_info(RendererMainLight* out, RendererState* r) {
  memset(out, 0, sizeof(*out));
  if (!r->scene.lights.directional_count) return out;
  out->valid = 1;
  out->direction = r->scene.lights.directional[0].direction;
  out->color = r->light_colors[0];
  out->intensity = r->light_intensities[0];
  return out;
}

// Reports light 0 as the scene carries it, with tint and exposure from the last
// renderer_update_exposure.
RendererMainLight* renderer_main_light(RendererMainLight* out, RendererState* r) {
  memset(out, 0, sizeof(*out));
  if (!r->scene.lights.directional_count) return out;
  const SceneDirectionalLight& g = r->scene.lights.directional[0];
  out->valid = 1;
  out->direction = g.direction;
  out->color = g.color;
  // Undoes the division by pi made in renderer_update_exposure, leaving the set intensity times
  // pre_exposure. The default sun reads 1.0 in the scene and pi here.
  out->intensity = g.intensity * 3.14159265f;
  return out;
}

void renderer_set_main_light_source(RendererState* r, u32 feature, RendererMainLightFn fn, void* user) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_main_light_source: outside draw_frame");
  // The first live feature providing the MAIN_LIGHT slot must be the one named.
  u32 first = renderer_find_lighting_slot_provider(r, RENDERER_LIGHTING_MAIN_LIGHT);
  // On refusal the earlier hook stays installed. Requiring the first provider keeps two features
  // that both offer the slot from replacing each other's hook.
  if (!first || first != feature || !renderer_feature_get(r, feature)) {
    LOG_ERROR(RCH, "renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot");
    return;
  }
  r->main_light_fn = fn;
  r->main_light_user = user;
  r->main_light_feature = feature;
}

void renderer_scene_defaults(RendererState* r) {
  r->ev100 = 15.0f;
  // The same value renderer_update_exposure computes for the EV of 15 set above, since 2^15 is
  // 32768. The two must change together, or the exposure jumps at the first update.
  r->scene.pre_exposure = 0.8333333f / 32768.0f;
  r->scene.scene_color_idx = 0xFFFFFFFFu;
  r->scene.sample_count = r->sample_count;
  r->scene.lights.ambient = srgb3(0.05f, 0.06f, 0.08f);
  r->ambient_intensity = 1.2f * 32768.0f;
  r->shadow_light = -1;
  SceneDirectionalLight& sun = r->scene.lights.directional[0];
  // Already unit length (0.128 + 0.8 + 0.072 = 1) and pointing mostly down the y axis.
  sun.direction = v3{-0.3577709f, -0.8944272f, -0.26832816f};
  sun.color = v3{1, 1, 1};
  r->light_colors[0] = sun.color;
  r->light_intensities[0] = 3.14159265f * 1.2f * 32768.0f;
  r->scene.lights.directional_count = 1;
  r->scene_dirty = 1;
}

// ---- the upload -------------------------------------------------------------------------------

void renderer_scene_params_for_view(RendererState* r, u32 view, SceneParams* out) {
  *out = r->scene;
  // With a single view the scene's own camera fields are the right ones, so the plain copy is
  // enough. An index past the view array gets the same copy instead of reading outside it.
  if (r->view_count <= 1 || view >= RENDERER_MAX_VIEWS) return;
  // Only the camera fields differ between views; lights, exposure and the rest stay those of the
  // shared scene.
  const SceneViewRecord& v = r->scene_views[view];
  out->view_proj = v.view_proj;
  out->view = v.view;
  out->view_proj_unjittered = v.view_proj_unjittered;
  out->prev_view_proj = v.prev_view_proj;
  out->camera_pos = v.camera_pos;
  out->near_plane = v.near_plane;
  out->far_plane = v.far_plane;
  out->inv_view_proj_rot = v.inv_view_proj_rot;
  out->projection_override = v.projection_override;
}

// Returns the cached range only while the scene is clean and the range belongs to the current GPU
// frame. A new frame therefore uploads again even if nothing changed, and code that edits r->scene
// must set scene_dirty or its change is missed for the rest of the frame.
GpuUniformRange renderer_upload_scene_params(RendererState* r) {
  if (!r->scene_dirty && r->scene_binding.size && r->scene_binding.frame == gpu_get_frame_index()) return r->scene_binding;
  u32 views = r->view_count > 1 ? r->view_count : 1;
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(views * RENDERER_SCENE_PARAMS_SIZE, &cpu);
  r->scene_binding = range;
  if (!cpu) return range;  // nothing written: the next request tries again
  // The copies advance by sizeof(SceneParams) while the space was reserved in units of
  // RENDERER_SCENE_PARAMS_SIZE, so the two must be equal for view i to land in its own block.
  for (u32 i = 0; i < views; i++) renderer_scene_params_for_view(r, i, (SceneParams*)cpu + i);
  r->scene_dirty = 0;
  return range;
}

// A single view gives 0, not 1, and so does any output mode other than FULL. A non-zero result is
// therefore at least 2.
u32 renderer_multiview_count(RendererState* r) {
  return r->view_count >= 2 && r->output_mode == RENDERER_OUTPUT_FULL ? r->view_count : 0;
}

// ---- named uniform blocks ---------------------------------------------------------------------

static i32 lighting_member(RendererState* r, u32 hash) {
  // Compares against lighting_hashes, which renderer_feature_inputs_init fills; before that no
  // name is recognised as a member. A result of -1 means the block is bound on its own instead of
  // being packed into _QxLighting.
  for (u32 i = 0; i < RENDERER_QX_LIGHTING_MEMBERS; i++)
    if (r->lighting_hashes[i] == hash) return (i32)i;
  return -1;
}

static RendererUniformBlock* find_block(RendererState* r, u32 hash) {
  // The returned pointer lasts only until append_block grows the array, since the realloc may move
  // it.
  for (u32 i = 0; i < r->uniform_block_count; i++)
    if (r->uniform_blocks[i].hash == hash) return &r->uniform_blocks[i];
  return nullptr;
}

static RendererUniformBlock* append_block(RendererState* r, u32 hash) {
  // Capacity starts at 8 and doubles, clipped to uniform_block_max when that is non-zero. With a
  // maximum of 20 it goes 8, 16, 20, and the next append trips the assert because the clipped
  // capacity no longer exceeds the count.
  if (r->uniform_block_count == r->uniform_block_capacity) {
    u32 cap = r->uniform_block_capacity ? r->uniform_block_capacity * 2 : 8;
    if (r->uniform_block_max && cap > r->uniform_block_max) cap = r->uniform_block_max;
    QX_ASSERTF(cap > r->uniform_block_count, "renderer: too many named uniform blocks (%)", r->uniform_block_count);
    r->uniform_blocks = (RendererUniformBlock*)r->allocator.realloc(r->allocator.ctx, r->uniform_blocks,
                                                                   (u64)cap * sizeof(RendererUniformBlock), 0);
    r->uniform_block_capacity = cap;
  }
  RendererUniformBlock* b = &r->uniform_blocks[r->uniform_block_count++];
  memset(b, 0, sizeof(*b));
  b->hash = hash;
  b->owner = NO_OWNER;
  return b;
}

static void* zeroed(RendererState* r, u32 length) {
  // A zero length still allocates 16 bytes.
  return r->allocator.alloc(r->allocator.ctx, length ? length : 16, 16, 1);
}

// The name kept in 64 bytes: at most 63 and a NUL.
static void copy_name(char dst[64], const char* name) {
  // find_block goes by the hash of the full name, so cutting this copy short does not affect
  // lookup.
  size_t n = strnlen(name, 63);
  memcpy(dst, name, n);
  memset(dst + n, 0, 64 - n);
}

// Creates or updates a block and returns its storage, so a caller may pass null data and fill it
// in afterwards. Null means refused, with nothing changed. A later write through the pointer does
// not set lighting_dirty, so for a lighting member it is seen only at the next gather.
void* renderer_set_uniforms(RendererState* r, u32 feature, const char* name, const void* data, u32 length) {
  RendererFeatureRecord* f = renderer_feature_get(r, feature);
  if (!f) {
    LOG_ERROR(RCH, "renderer_set_uniforms: stale feature handle for block %", name);
    return nullptr;
  }
  // The low 16 bits of a handle hold the feature index plus one: low bits of 3 mean features[2].
  u32 index = (feature & 0xFFFF) - 1;
  u32 h = renderer_fnv1a32(name);
  i32 member = lighting_member(r, h);
  // Refused here because renderer_feature_inputs_gather would silently clip the excess: 128 bytes
  // for _QxFogInput would lose the 16 past its 112.
  if (member >= 0 && length > renderer_lighting_members[member].size) {
    LOG_ERROR(RCH, "renderer_set_uniforms: % is % bytes in _QxLighting, set with %", name, renderer_lighting_members[member].size,
              length);
    return nullptr;
  }
  RendererUniformBlock* b = find_block(r, h);
  // The first feature to set a block owns it, and others are turned away. Blocks made with neutral
  // contents start unowned, so the first setter can claim them.
  if (b && b->owner != NO_OWNER && b->owner != index) {
    const char* other = b->owner < r->feature_count ? r->features[b->owner].name : "?";
    LOG_ERROR(RCH, "renderer_set_uniforms: block % belongs to feature %, not %", name, other, f->name);
    return nullptr;
  }
  if (!b) {
    b = append_block(r, h);
    // Lighting members are not registered, since their bytes travel inside _QxLighting and not as
    // a block of their own.
    if (member < 0) gpu_register_frame_uniform_block(h, length);
  }
  if (member >= 0) r->lighting_dirty = 1;
  // Growth switches to fresh zeroed storage. Earlier contents are not carried over, and a pointer
  // returned before no longer refers to the block's data.
  if (b->capacity < length) {
    b->data = zeroed(r, length);
    b->capacity = length;
  }
  b->owner = index;
  copy_name(b->name, name);
  // Copies only length bytes. Setting 64 bytes on a block of capacity 112 leaves bytes 64 to 111
  // as they were, and null data leaves the whole block as it was.
  if (data && length) memcpy(b->data, data, length);
  return b->data;
}

void* renderer_set_uniforms_entry(RendererState* r, u32 feature, const char* name, const void* data, u32 length) {
  return renderer_set_uniforms(r, feature, name, data, length);
}

// Adds an unowned block with initial contents. It does not look for an existing one, so each name
// must be added once: find_block stops at the first match.
void renderer_add_uniform_block(RendererState* r, const char* name, const void* data, u32 length) {
  u32 h = renderer_fnv1a32(name);
  RendererUniformBlock* b = append_block(r, h);
  b->capacity = length;
  b->data = zeroed(r, length);
  // A second copy that renderer_set_uniforms never writes, so the neutral contents survive a
  // feature's data and can stand in while that feature is inactive.
  b->fallback = zeroed(r, length);
  if (data && length) {
    memcpy(b->data, data, length);
    memcpy(b->fallback, data, length);
  }
  copy_name(b->name, name);
  if (lighting_member(r, h) >= 0)
    r->lighting_dirty = 1;
  else
    gpu_register_frame_uniform_block(h, length);
}

RendererUniformBlock* renderer_uniform_block_for_pipeline(RendererState* r, u32 hash, u32 size) {
  RendererUniformBlock* b = find_block(r, hash);
  if (b) {
    if (b->capacity >= size) return b;
    // Only an unowned block may grow to the declared size. One set by a feature is too short for
    // what the pipeline reads, and zeroed storage would drop the feature's values.
    QX_ASSERTF(b->owner == NO_OWNER, "renderer: named uniform block % set with % bytes, pipeline declares %", b->name, b->capacity,
               size);
    b->data = zeroed(r, size);
    b->capacity = size;
    return b;
  }
  LOG_WARN(RCH, "renderer: uniform block (name hash %) is declared by a pipeline but no feature sets it: bound as zeros", hash);
  // Recording the placeholder also limits the warning to once per name, because the next pipeline
  // that declares it finds this block. A feature can still claim it later, as it has no owner.
  b = append_block(r, hash);
  b->data = zeroed(r, size);
  b->capacity = size;
  return b;
}

// ---- feature inputs ---------------------------------------------------------------------------

void renderer_feature_inputs_init(RendererState* r) {
  // Must come first: renderer_add_uniform_block below asks lighting_member, which would match
  // nothing without these hashes.
  for (u32 i = 0; i < RENDERER_QX_LIGHTING_MEMBERS; i++) r->lighting_hashes[i] = renderer_fnv1a32(renderer_lighting_members[i].name);
  struct Neutral {
    const char* name;
    u32 size;
    u32 neg_at;  // byte of an i32 -1, or ~0
    u32 one_at;  // byte of an f32 1.0, or ~0
  };
  // Gives neutral contents to all 14 lighting members and to four standalone blocks:
  // _QxWaterInput, _QxShadowPcss, _QxProbes and _ClusterLightRows. Everything is zero except the
  // marked words; _QxAoInput, for one, holds -1 at byte 0 and 1.0 at byte 4. Member sizes here
  // must not exceed those in renderer_lighting_members, or the gather clips them.
  static const Neutral blocks[] = {
      {"_QxAoInput", 48, 0, 4},         {"_QxAmbientInput", 32, 0, ~0u},    {"_QxFogInput", 112, ~0u, ~0u},
      {"_QxClouds", 448, ~0u, ~0u},     {"_QxCloudShadow", 48, ~0u, ~0u},   {"_QxReflectionInput", 32, ~0u, ~0u},
      {"_QxWaterInput", 192, ~0u, ~0u}, {"_QxAerialPerspective", 32, ~0u, ~0u}, {"_QxClusters", 48, ~0u, ~0u},
      {"_QxDecals", 32, ~0u, ~0u},      {"_QxExposureInput", 16, ~0u, ~0u}, {"_QxBloomInput", 32, 16, ~0u},
      {"_QxLensFlareInput", 16, 4, ~0u}, {"_QxGodRaysInput", 16, 4, ~0u},   {"_QxShadowInput", 448, 348, ~0u},
      {"_QxShadowPcss", 80, ~0u, ~0u},  {"_QxProbes", 6176, ~0u, ~0u},
      {"_ClusterLightRows", CLUSTER_UNIFORM_BLOCK_SIZE, ~0u, ~0u},
  };
  for (const Neutral& n : blocks) {
    u8* tmp = (u8*)zeroed(r, n.size);
    const i32 neg = -1;
    const f32 one = 1.0f;
    if (n.neg_at != ~0u) memcpy(tmp + n.neg_at, &neg, 4);
    if (n.one_at != ~0u) memcpy(tmp + n.one_at, &one, 4);
    renderer_add_uniform_block(r, n.name, tmp, n.size);
    // Can be freed at once because renderer_add_uniform_block copied it into both the data and the
    // fallback storage.
    r->allocator.free(r->allocator.ctx, tmp);
  }
  static const char* storage[] = {"_ClusterLights", "_ClusterBitmask", "_DecalRecords", "_DecalImages",
                                  "_DecalBitmask",  "_QxExposureState", "_QxSkySh",      "_QxProbeSh"};
  // Room for exactly the eight hashes listed above; a longer list needs a larger allocation here.
  r->neutral_storage_names = (u32*)r->allocator.alloc(r->allocator.ctx, 8 * 4, 4, 1);
  for (const char* s : storage) r->neutral_storage_names[r->neutral_storage_count++] = renderer_fnv1a32(s);
  if (gpu_created()) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_STATIC;
    bd.size = 256;
    bd.stride = 4;
    bd.label = "renderer: neutral storage block";
    r->neutral_storage = gpu_make_buffer(&bd);
  }
  // The device's program constant starts as the surface blocks the neutral inputs leave without
  // effect: lit pipelines made before the first frame are made for it, and a block is compiled in
  // only once a frame's inputs switch its feature on.
  renderer_feature_inputs_gather(r);
  if (gpu_created()) gpu_set_program_constant(renderer_surface_neutral_off(r->lighting_cpu));
  r->lighting_dirty = 1;
}

// Rebuilds the CPU image of _QxLighting from nothing, so a member without a block reads as zeros.
// It neither uploads nor clears lighting_dirty; renderer_feature_inputs_binding does both.
void renderer_feature_inputs_gather(RendererState* r) {
  memset(r->lighting_cpu, 0, sizeof(r->lighting_cpu));
  for (u32 i = 0; i < r->uniform_block_count; i++) {
    const RendererUniformBlock& b = r->uniform_blocks[i];
    i32 m = lighting_member(r, b.hash);
    if (m < 0) continue;
    const void* src = b.data;
    // An owned block contributes its data only while its feature is live and active, otherwise its
    // neutral copy. The feature's data is left untouched, so its last values return when it
    // becomes active again. Blocks without a fallback always contribute their data.
    if (b.fallback && b.owner != NO_OWNER) {
      const RendererFeatureRecord* f = b.owner < r->feature_count ? &r->features[b.owner] : nullptr;
      if (!f || !f->live || !f->active) src = b.fallback;
    }
    // Takes the smaller of the two sizes, so a long block cannot spill into the next member and a
    // short one leaves zeros behind it.
    u32 n = b.capacity < renderer_lighting_members[m].size ? b.capacity : renderer_lighting_members[m].size;
    memcpy(r->lighting_cpu + renderer_lighting_members[m].offset, src, n);
  }
}

GpuUniformRange renderer_feature_inputs_binding(RendererState* r) {
  // As with the scene upload, the range is reused only within its own GPU frame. A new frame
  // gathers again, which also picks up features that were switched on or off in between.
  if (!r->lighting_dirty && r->lighting_binding.size && r->lighting_binding.frame == gpu_get_frame_index())
    return r->lighting_binding;
  renderer_feature_inputs_gather(r);
  void* cpu = nullptr;
  r->lighting_binding = gpu_upload_uniforms(RENDERER_QX_LIGHTING_SIZE, &cpu);
  // Without memory nothing is marked as done: lighting_dirty stays as it was and
  // lighting_surface_off keeps describing the last contents that were uploaded.
  if (cpu) {
    memcpy(cpu, r->lighting_cpu, RENDERER_QX_LIGHTING_SIZE);
    r->lighting_surface_off = renderer_surface_lighting_off(r->lighting_cpu);
    r->lighting_dirty = 0;
  }
  return r->lighting_binding;
}

// ---- neutral textures -------------------------------------------------------------------------

static const u8 kNeutralTexels[5][4] = {
    {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0x80, 0x00, 0xFF}, {0x00, 0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF, 0xFF},
};

void renderer_neutral_textures_create(RendererState* r) {
  if (!gpu_created()) return;
  for (u32 i = 0; i < 4; i++) {
    // Texel rows 0 and 1 are equal, so the 2D set stores one texture for both and four slots cover
    // five codes: slots 0, 1, 2, 3 hold codes 0, 2, 3, 4. renderer_default_texture_for applies the
    // reverse mapping.
    u32 code = i == 0 ? 0 : i + 1;
    r->neutral_2d[i] = gpu_make_texture_from_pixels(1, 1, kNeutralTexels[code], gpu_texture_format_native(GPU_TEXTURE_FORMAT_RGBA8));
  }
  for (u32 code = 0; code < 5; code++) {
    GpuTextureMipsDesc m = {};
    m.format = GPU_TEXTURE_FORMAT_RGBA8;
    m.width = m.height = 1;
    m.depth_or_layers = 1;
    m.mip_count = 1;
    m.data = kNeutralTexels[code];
    m.data_size = 4;
    m.kind = GPU_TEXTURE_2D_ARRAY;
    m.name = "renderer default 2D array";
    r->neutral_array[code] = gpu_make_texture_mips(&m);
    // Two slices deep: a volume of depth 1 would be made (and viewed) as a 2D image, which a
    // program's 3D binding cannot take.
    u8 slices[8];
    memcpy(slices, kNeutralTexels[code], 4);
    memcpy(slices + 4, kNeutralTexels[code], 4);
    // The descriptor is reused from the 2D array, so kind, depth, data, size and name all have to
    // be replaced. The size is 8 because two slices of one 4-byte texel are passed.
    m.kind = GPU_TEXTURE_3D;
    m.depth_or_layers = 2;
    m.data = slices;
    m.data_size = 8;
    m.name = "renderer default 3D";
    r->neutral_3d[code] = gpu_make_texture_mips(&m);
    u8 faces[6][4];
    for (u32 f = 0; f < 6; f++) memcpy(faces[f], kNeutralTexels[code], 4);
    // Code 1 shares the cube of code 0, as their texels are equal. Both entries hold the same
    // handle, so it must be released only once. Code 0 has to be made first, which the loop order
    // ensures.
    r->neutral_cube[code] = code == 1 ? r->neutral_cube[0] : gpu_make_cubemap_rgba8(faces, 1, false);
  }
}

GpuTexture renderer_default_texture_for(RendererState* r, u32 kind, u32 code) {
  // Unknown codes fall back to 1, and unknown kinds to the 2D set. For 2D, codes 0 and 1 both give
  // slot 0 and code 4 gives slot 3.
  if (code > 4) code = 1;
  switch (kind) {
    case 1: return r->neutral_cube[code];
    case 2: return r->neutral_array[code];
    case 3: return r->neutral_3d[code];
    default: return r->neutral_2d[code >= 2 ? code - 1 : 0];
  }
}

// ---- per-view parameters ----------------------------------------------------------------------

// proj × the rotation part of view (its translation removed).
static mat4 rotation_only(const mat4* view) {
  mat4 v = *view;
  v.m[12] = v.m[13] = v.m[14] = 0.0f;
  return v;
}

// The history step: the previous matrix and position re-expressed in the current origin cell.
static void view_history(RendererViewParams* out, RendererViewHistory* h, u32 reset) {
  if (h && h->valid && !reset) {
    // How far the origin cell moved since the last call. The cells are subtracted before the cast
    // to f32, so large coordinates do not cost precision in a small difference.
    f32 delta[3] = {(f32)(out->cell[0] - h->cell[0]), (f32)(out->cell[1] - h->cell[1]), (f32)(out->cell[2] - h->cell[2])};
    mat4 m = h->view_proj;
    // A point p in the current cell was at p + delta in the old one, so the old matrix times delta
    // goes into the translation column. With an x delta of 1024, a previous position of 1030
    // becomes 6 below, and the matrix is shifted to match.
    for (u32 row = 0; row < 4; row++) m.m[12 + row] += delta[0] * m.m[row] + delta[1] * m.m[4 + row] + delta[2] * m.m[8 + row];
    out->prev_view_proj = m;
    out->prev_pos = v3{h->pos.x - delta[0], h->pos.y - delta[1], h->pos.z - delta[2]};
    out->history_reset = 0;
  } else {
    // Without usable history the previous view equals the current one, so nothing appears to have
    // moved, and history_reset reports it. A null history takes this path on every call.
    out->prev_view_proj = out->view_proj;
    out->prev_pos = out->pos;
    out->history_reset = 1;
  }
  // Stored only after the old values were read above. Each call advances the history, so building
  // the same view twice in a frame makes its previous view equal its current one.
  if (h) {
    memcpy(h->cell, out->cell, sizeof(h->cell));
    h->view_proj = out->view_proj;
    h->pos = out->pos;
    h->valid = 1;
  }
}

RendererViewParams* renderer_build_scene_params(RendererViewParams* out, const Camera* c, const mat4* jitter_proj, u32 rw, u32 rh,
                                                u32 reset, RendererViewHistory* history) {
  memset(out, 0, sizeof(*out));
  out->pos = c->pos;
  quat q = quat_normalize(c->rot);
  // A zero rotation leaves the three axes at the zeros set by memset.
  if (!quat_is_zero(q)) {
    out->right = quat_rotate(q, v3{1, 0, 0});
    out->up = quat_rotate(q, v3{0, 1, 0});
    out->back = quat_rotate(q, v3{0, 0, 1});
  }
  camera_projection_extents(c, c->aspect, out->extents);
  out->view = c->view;
  out->proj = c->proj;
  out->view_proj = c->view_proj;
  // Without a jitter matrix the jittered and plain products are the same. view_proj, which the
  // history stores, stays free of jitter on this path.
  out->jitter_proj = jitter_proj ? *jitter_proj : c->proj;
  out->jittered_view_proj = mat4_mul(&out->jitter_proj, &c->view);
  mat4 rot = rotation_only(&c->view);
  mat4 pr = mat4_mul(&c->proj, &rot);
  // With the translation removed, the inverse maps clip space to directions relative to the
  // camera, independent of its position.
  out->inv_view_proj_rot = mat4_inverse(&pr);
  out->near_plane = c->near_plane;
  out->far_plane = c->far_plane;
  out->render_width = rw;
  out->render_height = rh;
  view_history(out, history, reset);
  return out;
}

RendererViewParams* renderer_build_scene_params_for_view(RendererViewParams* out, const RendererCaptureView* v,
                                                         RendererViewHistory* history) {
  memset(out, 0, sizeof(*out));
  memcpy(out->cell, v->cell, sizeof(out->cell));
  out->pos = v->pos;
  const f32* p = v->proj.m;
  f32 m00 = p[0], m11 = p[5], m20 = p[8], m21 = p[9];
  // Edges of the view at distance 1, in the order left, right, bottom, top, solved from the
  // projection without jitter. With m00 = 2 and m20 = 0 they are -0.5 and 0.5; a non-zero m20
  // gives an off-centre view, such as -0.5 and 1.5 for m00 = 1 and m20 = 0.5. A zero scale yields
  // 0 instead of a division by zero.
  out->extents[0] = m00 != 0.0f ? (m20 - 1.0f) / m00 : 0.0f;
  out->extents[1] = m00 != 0.0f ? (m20 + 1.0f) / m00 : 0.0f;
  out->extents[2] = m11 != 0.0f ? (m21 - 1.0f) / m11 : 0.0f;
  out->extents[3] = m11 != 0.0f ? (m21 + 1.0f) / m11 : 0.0f;
  // The axes are the rows of the view's rotation.
  const f32* w = v->view.m;
  out->right = v3{w[0], w[4], w[8]};
  out->up = v3{w[1], w[5], w[9]};
  out->back = v3{w[2], w[6], w[10]};
  out->view = v->view;
  out->proj = v->proj;
  out->jitter_proj = v->proj;
  // Added to the column that multiplies view z, so after the perspective divide the shift is the
  // same at every depth.
  out->jitter_proj.m[8] += v->jitter[0];
  out->jitter_proj.m[9] += v->jitter[1];
  // Here view_proj includes the jitter, unlike in renderer_build_scene_params, and so do the
  // history and inv_view_proj_rot derived from it.
  out->view_proj = mat4_mul(&out->jitter_proj, &v->view);
  out->jittered_view_proj = out->view_proj;
  mat4 rot = rotation_only(&v->view);
  mat4 pr = mat4_mul(&out->jitter_proj, &rot);
  out->inv_view_proj_rot = mat4_inverse(&pr);
  out->near_plane = v->near_plane;
  out->far_plane = v->far_plane;
  out->render_width = v->render_width;
  out->render_height = v->render_height;
  view_history(out, history, v->reset_history);
  return out;
}

void renderer_view_frustum_corners(const RendererViewParams* v, f32 d0, f32 d1, v3 out[8]) {
  // Corners run right-top, left-top, left-bottom, right-bottom, with the four at d0 in out[0..3]
  // and those at d1 in out[4..7]. The distances are measured along the forward axis and not along
  // the corner ray: a right extent of 0.5 at distance 10 puts the corner 5 units to the right.
  const f32 tx[4] = {v->extents[1], v->extents[0], v->extents[0], v->extents[1]};
  const f32 ty[4] = {v->extents[3], v->extents[3], v->extents[2], v->extents[2]};
  v3 fwd = v3_neg(v->back);
  for (u32 k = 0; k < 2; k++) {
    f32 d = k ? d1 : d0;
    for (u32 i = 0; i < 4; i++)
      out[k * 4 + i] = v3_add(v3_add(v3_add(v->pos, v3_scale(fwd, d)), v3_scale(v->right, d * tx[i])), v3_scale(v->up, d * ty[i]));
  }
}
