// Scene settings and post-processing components: an EcsSceneSettings row gives the renderer its
// ambient and shadow settings, its environment cube texture (made once from an
// HdrEnvironmentBlobAsset and kept in EcsSceneSettingsRuntime), its fog and its skybox; an
// EcsPostProcessing row gives it the whole post-processing block. Both are pushed when their table
// changes; with several rows the last one processed wins.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Reflected type with its ranges

namespace {

// Turns authored settings rows into renderer calls, one table per run. sync_scene_settings_system
// finds or makes a row's cube once its asset is ready, clamps a copy of the row by the reflected
// ranges, then pushes settings, fog and skybox in that order. An asset can finish loading while
// its table stays unchanged, so scene_env_ready lets such a table through until the cube is made
// or refused; EcsSceneSettingsRuntime on the entity holds that outcome between runs.
// sync_post_processing_system shares the fetch macro and colour helpers but goes by table changes
// alone.
constexpr FieldRange k_at_least_0 = FieldRange{0.0, 0, 0, 0, 0, RANGE_HAS_MIN};
// Both flags are set here, so both numbers count; in k_at_least_0 the second zero is no upper
// limit, because RANGE_HAS_MAX is missing.
constexpr FieldRange k_unit = FieldRange{0.0, 1.0, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};
constexpr FieldRange k_reach = FieldRange{0.0, 2.0, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};

// Works on a copy and returns it, so it can wrap REFLECT_FIELD inside the table's initialiser.
// Only the pointer to the range is stored: the range must live as long as the table, as the
// constants above do.
constexpr FieldInfo ranged(FieldInfo f, const FieldRange* r) {
  f.range = r;
  return f;
}

#define S EcsSceneSettings
#define COLOR(m) REFLECT_FIELD_T(S, m, FIELD_TYPE_STRUCT, &type_info_color_f32)
#define F32_MIN0(m) ranged(REFLECT_FIELD(S, m, FIELD_TYPE_F32), &k_at_least_0)

// The ranges attached here are the ones sync_scene_settings_system clamps by. fog_mode,
// shadow_cascade_count and shadow_filter carry none, so this table sets no limit on them.
const FieldInfo k_scene_fields[] = {
    COLOR(ambient_color),
    F32_MIN0(ambient_intensity),
    COLOR(shadow_color),
    F32_MIN0(max_shadow_distance),
    REFLECT_FIELD(S, env, FIELD_TYPE_ASSET_REF),
    F32_MIN0(env_intensity),
    REFLECT_FIELD(S, skybox, FIELD_TYPE_BOOL),
    REFLECT_FIELD(S, fog_mode, FIELD_TYPE_U32),
    COLOR(fog_color),
    F32_MIN0(fog_density),
    F32_MIN0(fog_start),
    F32_MIN0(fog_end),
    COLOR(clear_color),
    REFLECT_FIELD(S, env_specular_override, FIELD_TYPE_BOOL),
    F32_MIN0(env_specular_intensity),
    F32_MIN0(skybox_intensity),
    REFLECT_FIELD(S, shadow_cascade_count, FIELD_TYPE_U32),
    REFLECT_FIELD(S, shadow_cascade_splits, FIELD_TYPE_VEC3),
    REFLECT_FIELD(S, shadow_filter, FIELD_TYPE_U32),
    REFLECT_FIELD_T(S, shadow_fit_bounds, FIELD_TYPE_STRUCT, &type_info_aabb),
    REFLECT_FIELD(S, fog_sky_unfogged, FIELD_TYPE_BOOL),
    ranged(REFLECT_FIELD(S, shadow_fade_fraction, FIELD_TYPE_F32), &k_unit),
    ranged(REFLECT_FIELD(S, shadow_reach_fraction, FIELD_TYPE_F32), &k_reach),
};

#undef F32_MIN0
#undef COLOR
#undef S

}  // namespace

// The literal 23 is the length of k_scene_fields and has to change with it. A count too low would
// cut off the end of the table, where the ranges of shadow_fade_fraction and shadow_reach_fraction
// stand.
const TypeInfo type_info_ecs_scene_settings =
    reflect_type("EcsSceneSettings", sizeof(EcsSceneSettings), 8, k_scene_fields, 23);

// ---------------------------------------------------------------------------------------------
// Environment cube textures (shared with the reflection probes)

namespace {
// The leading fields of an HdrEnvironmentBlobAsset (the asset blobs' header is not included here:
// its enumerations are the renderer's own).
struct EnvironmentBlobView {
  // Laid over the asset's own bytes, so these two members must keep the order and types of the
  // blob's start; anything put between them would move cubemap to a wrong offset.
  BlobAssetHeader header;
  BlobAssetRef cubemap;
};
}  // namespace

// Also false for a null asset system or an invalid handle; the order of the tests keeps both away
// from asset_is_ready.
bool ecs_renderer_env_ready(AssetSystem* assets, const BlobAssetRef* ref) {
  return assets && ecs_renderer_handle_valid(ref->handle) && asset_is_ready(assets, ref->handle);
}

// Returns 0 in two different ways. A wrong type also sets *rejected, which the caller stores so
// that the reference is not tried again; absent or unusable data leaves *rejected alone, so a
// later call may still succeed. The texture is not remembered here: two successful calls make two
// textures, and the caller has to keep the first.
GpuTexture ecs_renderer_env_cube(AssetSystem* assets, const BlobAssetRef* ref, u64 entity, u32* rejected) {
  static constexpr u32 k_env_hash = reflect_typehash("HdrEnvironmentBlobAsset");
  // Must come before the cast further down, which reads the blob as an EnvironmentBlobView without
  // a test of its own.
  if (ref->typehash != k_env_hash) {
    // Scene entities come from scene files and mods: reported once, then run without it.
    if (!*rejected) {
      const TypeInfo* found = type_table_find(ref->typehash);
      LOG_ERROR("renderer",
                "ecs renderer: entity % names an environment of type '%', expected HdrEnvironmentBlobAsset; it is "
                "drawn without one",
                entity, found ? found->name : "unknown type");
    }
    *rejected = 1;
    return 0;
  }
  const EnvironmentBlobView* env = (const EnvironmentBlobView*)asset_blob_get(assets, ref);
  if (!env) return 0;
  u64 size = 0;
  const void* bytes = asset_blob_ref_resolve(assets, &env->cubemap, &size);
  // data_size has 32 bits: a size of 0x100000000 would be cut to 0 by the cast, so anything above
  // 0xFFFFFFFF is refused along with empty data.
  if (!bytes || !size || size > 0xFFFFFFFFull) return 0;
  GpuCubemapDesc d = {};
  d.data = bytes;
  d.data_size = (u32)size;
  d.data_type = 0;  // KTX with six faces
  return gpu_make_cubemap(&d);
}

// ---------------------------------------------------------------------------------------------
// Scene settings

namespace {

// Declares p in the calling scope with one pointer per term, so p[k] belongs to terms[k] and
// reordering a term list means renumbering its uses. It expands to two statements and needs a real
// array, as sizeof on a pointer would give a wrong count.
#define FETCH(run, terms, p)                 \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

ColorF32 color(const EcsColor& c) { return ColorF32{c.r, c.g, c.b, c.a}; }
v3 rgb(const EcsColor& c) { return v3{c.r, c.g, c.b}; }
// The parameter is a reference to exactly three floats, so an array of another length does not
// compile.
v3 vec(const f32 (&a)[3]) { return v3{a[0], a[1], a[2]}; }

// Tells whether a row in an unchanged table still has a cube to make. It turns false once the
// runtime component holds a texture or a rejection.
bool scene_env_ready(EcsWorld* w, AssetSystem* assets, u64 e, const EcsSceneSettings* s) {
  if (!ecs_renderer_env_ready(assets, &s->env)) return false;
  const EcsSceneSettingsRuntime* rt =
      (const EcsSceneSettingsRuntime*)ecs_get(w, e, ECS_RENDERER_ID(w, EcsSceneSettingsRuntime));
  // No runtime component means no attempt has been settled yet. A cube that failed without a
  // rejection stores none, so its row counts as ready again on the next run.
  return !rt || (!ecs_renderer_handle_valid(rt->cube_texture) && !rt->env_rejected);
}

}  // namespace

void sync_scene_settings_system(EcsSystemRun* run) {
  FETCH(run, t_scene_settings, p);
  const EcsSceneSettings* settings = (const EcsSceneSettings*)p[0];
  RendererState* r = (RendererState*)p[1];
  AssetSystem* assets = (AssetSystem*)p[2];
  if (!settings || !r) return;
  EcsWorld* w = run->world;
  // One waiting row is enough to push the whole table again, since the loop below does not single
  // it out; the scan stops at the first one found.
  if (!ecs_run_table_changed(run)) {
    bool any = false;
    for (i32 i = 0; i < run->count && !any; i++) any = scene_env_ready(w, assets, run->entities[i], &settings[i]);
    if (!any) return;
  }
  const u64 rt_id = ECS_RENDERER_ID(w, EcsSceneSettingsRuntime);
  for (i32 i = 0; i < run->count; i++) {
    const u64 e = run->entities[i];
    // Stays 0 while the asset is loading: the row is pushed without an environment now and again
    // with one when scene_env_ready reports it.
    GpuTexture cube = 0;
    if (ecs_renderer_env_ready(assets, &settings[i].env)) {
      const EcsSceneSettingsRuntime* rt = (const EcsSceneSettingsRuntime*)ecs_get(w, e, rt_id);
      if (rt && ecs_renderer_handle_valid(rt->cube_texture)) {
        cube = rt->cube_texture;
      } else if (!rt || !rt->env_rejected) {
        EcsSceneSettingsRuntime next = {0, 0};
        next.cube_texture = ecs_renderer_env_cube(assets, &settings[i].env, e, &next.env_rejected);
        // Stored only when the outcome is final, a texture or a rejection. The cube for this push
        // comes from the local value, without reading the component back.
        if (ecs_renderer_handle_valid(next.cube_texture) || next.env_rejected) ecs_set(w, e, rt_id, &next);
        cube = next.cube_texture;
      }
    }
    // Clamping a copy leaves the component as authored: a fog_density of -0.5 is pushed as 0 and a
    // shadow_reach_fraction of 3 as 2, while the row keeps -0.5 and 3.
    EcsSceneSettings c = settings[i];
    reflect_clamp_struct(&type_info_ecs_scene_settings, &c);

    RendererSceneSettings s = {};
    s.ambient = color(c.ambient_color);
    s.ambient_intensity = c.ambient_intensity;
    s.shadow_color = color(c.shadow_color);
    s.max_shadow_distance = c.max_shadow_distance;
    s.env_cubemap = cube;
    s.env_intensity = c.env_intensity;
    s.env_specular_override = c.env_specular_override;
    s.env_specular_intensity = c.env_specular_intensity;
    s.skybox_intensity = c.skybox_intensity;
    s.shadow_cascade_count = c.shadow_cascade_count;
    s.shadow_cascade_splits = vec(c.shadow_cascade_splits);
    s.shadow_filter = c.shadow_filter;
    s.shadow_fit_bounds = c.shadow_fit_bounds;
    s.shadow_fade_fraction = c.shadow_fade_fraction;
    s.shadow_reach_fraction = c.shadow_reach_fraction;
    renderer_set_scene_settings(r, &s);

    RendererFogDesc fog = {};
    fog.mode = c.fog_mode;
    fog.color = color(c.fog_color);
    fog.density = c.fog_density;
    fog.start = c.fog_start;
    fog.end = c.fog_end;
    fog.sky_unfogged = c.fog_sky_unfogged;
    renderer_set_fog(r, &fog);

    // The condition covers both tests, so the sky material is asked for only when the row wants a
    // skybox and has a cube. The setter is called in either case, with null for no sky, so that a
    // row without one also replaces what was passed before.
    const u64 sky = c.skybox && ecs_renderer_handle_valid(cube) ? renderer_sky_material(r) : 0;
    renderer_set_skybox_material(r, ecs_renderer_handle_valid(sky) ? &sky : nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Post-processing

void sync_post_processing_system(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  FETCH(run, t_post_processing, p);
  const EcsPostProcessing* post = (const EcsPostProcessing*)p[0];
  RendererState* r = (RendererState*)p[1];
  if (!post || !r) return;
  for (i32 i = 0; i < run->count; i++) {
    const EcsPostProcessing& e = post[i];
    // Starts at zero, so a parameter added to the struct stays 0 in the renderer until it gets a
    // line below. Unlike the scene settings, the values are not clamped here.
    PostProcessingParams q = {};
// Each macro expands to one assignment without a semicolon, which lets the lines below chain them
// with commas. They need the same member name on both sides; RGB drops the alpha.
#define COPY(m) q.m = e.m
#define RGB(m) q.m = rgb(e.m)
#define VEC(m) q.m = vec(e.m)
    COPY(exposure), COPY(contrast), COPY(brightness), COPY(saturation), COPY(gamma), COPY(tonemap_mode);
    COPY(post_exposure), COPY(hue_shift), RGB(color_filter), COPY(white_balance_temperature);
    COPY(white_balance_tint), RGB(vignette_color);
    // Two floats, which vec does not accept, so they are copied one by one.
    q.vignette_center[0] = e.vignette_center[0], q.vignette_center[1] = e.vignette_center[1];
    COPY(vignette_intensity), COPY(vignette_smoothness), COPY(vignette_rounded);
    COPY(bloom_intensity), COPY(bloom_threshold), COPY(bloom_scatter), COPY(bloom_clamp), RGB(bloom_tint);
    VEC(split_shadows), VEC(split_highlights), COPY(split_balance);
    VEC(mixer_red), VEC(mixer_green), VEC(mixer_blue);
    COPY(display_saturation), VEC(display_shadow_tint), COPY(display_shadow_range), VEC(display_highlight_tint);
    COPY(display_highlight_start), COPY(display_s_curve), COPY(vignette_mode);
    COPY(vignette_inner), COPY(vignette_outer), COPY(chromatic_aberration), COPY(canvas_strength), COPY(canvas_tile_px);
    RGB(edge_tint_color), COPY(edge_tint_amount), COPY(edge_tint_pulse), COPY(edge_tint_pulse_rate);
    COPY(edge_tint_inner), COPY(edge_tint_outer), COPY(desaturate), RGB(desaturate_tint);
    COPY(flash), RGB(flash_color), COPY(fade), COPY(grain);
    COPY(dof_mode), COPY(dof_focus_distance), COPY(dof_focal_length), COPY(dof_aperture), COPY(dof_blade_count);
    COPY(dof_blade_curvature), COPY(dof_blade_rotation), COPY(dof_max_coc_pixels), COPY(dof_range_start);
    COPY(dof_range_end), COPY(dof_range_max_radius), COPY(dof_quality), COPY(dof_debug_view);
    VEC(display_gain), VEC(display_lift), VEC(display_midtone_tint);
    COPY(dither), COPY(speed_blur);
    RGB(edge_tint2_color), COPY(edge_tint2_amount), COPY(edge_tint2_pulse), COPY(edge_tint2_pulse_rate);
    COPY(edge_tint2_inner), COPY(edge_tint2_outer), COPY(debug_nan);
#undef COPY
#undef RGB
#undef VEC
    // The canvas texture is the renderer's own.
    const PostProcessingParams* current = renderer_get_post_processing(r);
    // The setter takes a whole block, so the current texture is carried over; otherwise the 0 from
    // the initialiser would go in its place.
    q.canvas_texture = current ? current->canvas_texture : 0;
    renderer_set_post_processing(r, &q);
  }
}
