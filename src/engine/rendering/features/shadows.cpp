// The shadows feature: registration, the renderer's shadow provider, the quality layouts, the
// frame's shading blocks and the public setters.
#include "engine/rendering/features/shadows.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Ties the shadow fit to the renderer: it registers a feature and a shadow provider, builds the
// depth pipelines, sizes the atlas and its static copy, and uploads the shading blocks. Each frame
// the fit hook fills the setup and views in ShadowsFeature, the apply hook moves them into the
// shadow system, and shadows_record_after uploads the resulting blocks. Quality changes and
// setters alter the same system; those that change the number or kind of views go through
// shadows_apply_layout, which rebuilds targets and registers the provider again.
static const char* k_shadows = "qx_shadows";

// Looked up by name on each call. A null renderer or an unregistered feature gives null, which
// turns the public setters into no-ops.
ShadowsFeature* renderer_shadows_feature(RendererState* r) {
  if (!r) return nullptr;
  const u32 h = renderer_find_feature(r, k_shadows);
  return h ? (ShadowsFeature*)renderer_feature_user_data(r, h) : nullptr;
}

// ---- the provider -------------------------------------------------------------------------------

// The renderer's setup record from this frame's pass setup: matrices (row-vector row-major is the
// same memory as the renderer's column-major column-vector form), planes, atlas rectangles, the
// containment rectangles of cascades 1..3 and the cache's masks.
static void fill_renderer_setup(const ShadowsFeature* f, RendererShadowSetup* out) {
  const RendererShadowPassSetup& p = f->setup;
  const ShadowViewsRecord& v = f->views;
  out->view_count = p.count;
  for (u32 i = 0; i < p.count && i < 4; i++) {
    memcpy(out->view_proj[i].m, p.view_proj[i], 64);
    for (u32 k = 0; k < 6; k++) out->frusta[i][k] = v4{p.planes[i][k][0], p.planes[i][k][1], p.planes[i][k][2], p.planes[i][k][3]};
    // Only x, y, width and height are taken from the viewport; its two depth limits are dropped
    // and those slots carry the radius and the texel size.
    for (u32 k = 0; k < 4; k++) out->view_records[i][k] = p.viewport[i][k];
    out->view_records[i][4] = p.radius[i];
    out->view_records[i][5] = v.texel[i];
    out->extents[i] = 2.0f * p.radius[i];
    out->resolutions[i] = p.resolution[i];
    memcpy(out->biases[i], p.biases[i], 16);
  }
  out->texel_scale = f->system.filter_radius_texels;
  memcpy(out->light_matrix.m, p.light_view, 64);
  // Cascade 0 never has a rectangle, so the entries move down by one while the mask below keeps
  // its bits at the cascade numbers: bit 2 belongs to containment[1].
  for (u32 j = 1; j < 4; j++) memcpy(out->containment[j - 1], p.skip_rects[j], 16);
  out->containment_mask = p.skip_mask & 0xEu;
  // With the static cache target and the tile-clear pipeline, the renderer's shadow pass keeps the
  // static casters of the cached views out of its dynamic draw: the rebuilt views draw them into
  // the static target, the kept ones restore their tiles from it.
  const bool caching = f->system.static_target && f->clear_pipeline && gpu_pipeline_status(f->clear_pipeline) == 1;
  // Until the target and the pipeline are both ready, both masks are passed as zero, so no view is
  // announced as cached.
  out->kept_cached_views = caching ? p.restore_mask : 0u;
  out->refreshed_cached_views = caching ? p.rebuild_mask : 0u;
}

static void shadows_provider_fit_hook(void* user, const Camera* camera, const SceneDirectionalLight* light, RendererShadowSetup* out, void*) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  // A missing light becomes a zero direction, which the next test treats like a feature that is
  // switched off.
  const f32 dir[3] = {light ? light->direction.x : 0.0f, light ? light->direction.y : 0.0f, light ? light->direction.z : 0.0f};
  const bool lit = f->enabled && (dir[0] != 0.0f || dir[1] != 0.0f || dir[2] != 0.0f);
  ShadowCameraParams cam;
  if (camera) shadow_camera_params(camera, &cam);
  // A null direction makes the fit return zero views with a cleared setup, so the record filled
  // afterwards is empty as well. cam is left unset without a camera and is then not passed on.
  shadows_provider_fit(&f->system, camera ? &cam : nullptr, lit ? dir : nullptr, &f->setup, &f->views);
  fill_renderer_setup(f, out);
}

static void shadows_provider_apply_hook(void* user, void*) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  // Passing null clears the cascade count, so shading does not go on using the last lit frame's
  // views.
  shadows_provider_apply(&f->system, f->enabled && f->views.count ? &f->views : nullptr);
}

static void shadows_provider_caster_moved(void* user, const f32 box[6]) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  // The box is six floats, minimum first, so the maximum starts at index 3.
  shadow_static_cache_caster_moved(&f->system.cache, box, box + 3);
}

static void shadows_provider_invalidate(void* user, u32 mask) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  shadow_static_cache_invalidate(&f->system.cache, mask);
}

static u32 shadows_register_provider(RendererState* r, ShadowsFeature* f) {
  RendererShadowProviderDesc d = {};
  d.user = f;
  // The description carries the current handles of the atlas and the static target. Whoever
  // recreates either one must register again, as shadows_apply_layout does.
  d.atlas = f->system.atlas;
  d.atlas_format = f->system.depth_format;
  d.view_count = f->system.startup_count;
  d.work_size = 0;  // the views record and the pass setup live in the feature record
  d.fit = shadows_provider_fit_hook;
  d.apply = shadows_provider_apply_hook;
  // The handle is packed into a pointer-sized value; null stands for no static target.
  d.own = f->system.static_target ? (void*)(uintptr_t)f->system.static_target : nullptr;
  d.static_changed = shadows_provider_caster_moved;
  d.invalidate = shadows_provider_invalidate;
  return renderer_set_shadow_provider(r, f->feature, &d);
}

// ---- the default caster ---------------------------------------------------------------------------

static const u32 k_standard_shadow_vs[] = {
#include "standard_shadow.vert.inc"
};

// Registers a pipeline of the shadow phase with the renderer's bindings resolved for it; returns its
// entry + 1, or 0 when it could not be made (the entries' convention).
static u32 shadows_register_pipeline(RendererState* r, const char* name, u64 key, GpuPipelineDesc* d) {
  Allocator& a = r->allocator;
  // A scratch material that lives just for this call: the bindings are resolved into it, the
  // pipeline is requested with it, and it is released again.
  MaterialDesc* md = (MaterialDesc*)a.alloc(a.ctx, sizeof(MaterialDesc), 16, 1);
  if (!md) return 0;
  renderer_resolve_shader_bindings(r, md, d);
  const u32 e = renderer_get_pipeline(r, renderer_fnv1a32(name), key, d, nullptr, 0, md, 1, nullptr);
  if (a.free) a.free(a.ctx, md);
  // Entry 5 is returned as 6, which frees 0 to mean failure; readers subtract one before indexing,
  // as shadows_make_clear_pipeline does. An index past the entry count counts as a failure.
  return e < r->pipeline_entry_count ? e + 1 : 0;
}
// The standard_shadow pipeline for the atlas's depth format: depth only, no culling, GREATER
// under reversed depth with clamping instead of clipping and a slope bias of -3.4; opaque
// templates without a shadow pipeline of their own cast through it.
static void shadows_make_caster_pipeline(RendererState* r, ShadowsFeature* f) {
  // Without a device there is nothing to build, and the caster entry stays as it is.
  if (!gpu_created()) return;
  // One draw serves several cascades by choosing its viewport in the vertex stage, so a device
  // without that cannot use this caster.
  if (!gpu_supports_viewport_index_output()) {
    LOG_WARN("rendering", "shadows: this device cannot pick viewports in the vertex stage; the default caster is not made");
    return;
  }
  GpuPipelineDesc d = {};
  d.name = "standard_shadow";
  d.vs_code = k_standard_shadow_vs;
  d.vs_code_len = sizeof(k_standard_shadow_vs);
  d.uniform_block_count = 1;
  // 352 bytes is the size of ShadowPassParams, which a static assertion fixes; the two must change
  // together.
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 352, 1, 0, renderer_fnv1a32("_ShadowPassParams")};
  static const char* const names[4] = {"_ShadowIndices", "_DrawData", "_VertexData", "_Transforms"};
  d.srv_buffer_count = 4;
  for (u32 i = 0; i < 4; i++) {
    d.srv_buffers[i] = {GPU_STAGE_VERTEX, i, 1, 4, renderer_fnv1a32(names[i])};
    d.srv_names[i] = names[i];
  }
  d.push_constants_size = 4;
  d.push_constants_stage = GPU_STAGE_VERTEX;
  // Called before the depth and culling settings so that the values written below are the ones
  // that stand.
  renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_SHADOW, &d);
  d.depth_format = f->system.depth_format;
  d.cull_mode = GPU_CULL_NONE;
  d.depth_test = 1;
  d.depth_write = 1;
  // Light-space depth grows toward the light, so the greater value is the nearer caster. The
  // negative slope bias accordingly pushes surfaces away from the light.
  d.depth_compare = GPU_COMPARE_GREATER;
  d.slope_scaled_depth_bias = -3.4f;
  // The shift binds before the or, which puts the depth format into the low byte: format 2 gives
  // key 0x5AD002. Pipelines for different formats therefore do not share a key.
  r->shadow_caster_entry = shadows_register_pipeline(r, "standard_shadow", 0x5AD0ull << 8 | f->system.depth_format, &d);
}

static const u32 k_shadow_clear_vs[] = {
#include "shadow_clear.vert.inc"
};

// The shadow_clear pipeline: one triangle over the viewport at depth 0 with the depth test always
// passing, so a tile of the atlas (or of the static cache) is cleared inside a pass that keeps the
// other tiles.
static void shadows_make_clear_pipeline(RendererState* r, ShadowsFeature* f) {
  if (!gpu_created()) return;
  GpuPipelineDesc d = {};
  d.name = "shadow_clear";
  d.vs_code = k_shadow_clear_vs;
  d.vs_code_len = sizeof(k_shadow_clear_vs);
  renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_SHADOW, &d);
  d.depth_format = f->system.depth_format;
  d.color_write_disabled = 1;
  d.color_attachment_count = 0;
  d.cull_mode = GPU_CULL_NONE;
  d.depth_test = 1;
  d.depth_write = 1;
  // Depth 0 is the end farthest from the light and could never win a GREATER test, so the clear
  // has to pass unconditionally.
  d.depth_compare = GPU_COMPARE_ALWAYS;
  d.sample_count = 1;
  r->shadow_clear_entry = shadows_register_pipeline(r, "shadow_clear", 0x5AC1ull << 8 | f->system.depth_format, &d);
  // Kept in the feature as well, because fill_renderer_setup checks its status before it passes on
  // any cache masks. It is 0 when the entry could not be made.
  f->clear_pipeline = r->shadow_clear_entry ? r->pipeline_entries[r->shadow_clear_entry - 1].pipeline : 0;
}

static const u32 k_shadow_restore_vs[] = {
#include "shadow_restore.vert.inc"
};
static const u32 k_shadow_restore_fs[] = {
#include "shadow_restore.frag.inc"
};

// The shadow_restore pipeline: rectangles of the static cache's depth written into the atlas
// (depth test always passing), for the tiles whose moving casters covered only part of them.
static void shadows_make_restore_pipeline(RendererState* r, ShadowsFeature* f) {
  if (!gpu_created()) return;
  // This pipeline is made directly and not through the renderer's entries, so it has to be
  // destroyed here before a new one replaces it.
  if (r->shadow_restore_pipeline) gpu_destroy_pipeline(r->shadow_restore_pipeline);
  // Cleared before the attempt, so no destroyed handle is left behind.
  r->shadow_restore_pipeline = 0;
  GpuPipelineDesc d = {};
  d.name = "shadow_restore";
  d.vs_code = k_shadow_restore_vs;
  d.vs_code_len = sizeof(k_shadow_restore_vs);
  d.fs_code = k_shadow_restore_fs;
  d.fs_code_len = sizeof(k_shadow_restore_fs);
  d.uniform_block_count = 1;
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 64, 0, 0, renderer_fnv1a32("_ShadowRestoreParams")};
  d.texture_binding_count = 1;
  d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.texture_bindings[0].texture_binding = 0;
  d.texture_bindings[0].array_size = 1;
  d.texture_bindings[0].is_depth = 1;
  d.sampler_binding_count = 1;
  d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  // Nearest sampling carries the stored depths over unchanged; filtering would blend depths across
  // caster edges.
  d.sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d.cull_mode = GPU_CULL_NONE;
  d.color_write_disabled = 1;
  d.color_attachment_count = 0;
  d.depth_format = f->system.depth_format;
  d.depth_test = 1;
  d.depth_write = 1;
  // The cached depth has to replace whatever the tile holds, nearer or farther, so the test must
  // not reject anything.
  d.depth_compare = GPU_COMPARE_ALWAYS;
  d.sample_count = 1;
  r->shadow_restore_pipeline = gpu_make_pipeline(&d);
}

static void publish_atlas(RendererState* r, ShadowsFeature* f) {
  // Both outputs name the same depth texture, or 0 without an atlas. Must be called again whenever
  // the atlas is recreated.
  GpuTexture depth = f->system.atlas ? gpu_get_render_target_depth(f->system.atlas) : 0;
  renderer_feature_publish(r, f->feature, "qx_shadow", depth);
  renderer_feature_publish(r, f->feature, "qx_shadow_raw", depth);
}

// ---- layout and quality ---------------------------------------------------------------------------

void shadows_apply_layout(RendererState* r, ShadowsFeature* f, u32 forced) {
  ShadowSystem& s = f->system;
  // A view fitted to a box does not follow the camera, so it has no use for anchors.
  const u32 anchors = s.fit_bounds_mode ? 0u : f->quality_static_mask;
  if (anchors != s.anchor_mask) {
    shadow_static_anchors_set(&s, anchors, 0.25f, s.max_distance * 0.5f);
    // New anchors mean new projections, so the tiles drawn with the old ones cannot be restored
    // any more.
    shadow_static_cache_invalidate(&s.cache, s.cache.static_mask);
  }
  const u32 n = shadow_cascade_count(&s);
  const u32 views = s.fit_bounds_mode ? 1u : n;
  // The mask is cut to the cascades in use: a quality mask of 1110 with three cascades leaves
  // 0110. In the box mode the single view is the stable one.
  const u32 stable = s.fit_bounds_mode ? 1u : (f->quality_static_mask | s.anchor_mask) & ((1u << n) - 1u);
  bool made = false;
  // The grid check stands first so that it also runs when forced is set. The static target copies
  // the atlas's layout, so a new atlas means dropping it, forgetting its views and publishing the
  // new texture.
  if (shadow_atlas_ensure_grid(&s, views) || forced) {
    if (s.static_target) gpu_destroy_render_target(s.static_target);
    s.static_target = 0;
    shadow_static_cache_invalidate(&s.cache, s.cache.static_mask);
    publish_atlas(r, f);
    made = true;
  }
  if (stable != s.stable_mask) {
    s.stable_mask = stable;
    // The budget of 1 spreads the work: when several valid views change together, one is redrawn
    // per frame and the others reuse their cached view meanwhile.
    shadow_static_cache_set_views(&s.cache, stable, 1);
  }
  // Comes after the block that may have dropped the old target, so a replacement is made in the
  // same call. Without stable views no target is created.
  if (stable && !s.static_target && gpu_created()) {
    s.static_target = shadow_atlas_target_create(&s, "shadow static cache");
    made = true;
  }
  f->cascades_in_effect = n;
  // The provider holds copies of both handles and has to learn the new ones. Before the feature
  // has its handle there is nothing to register against.
  if (made && f->feature) shadows_register_provider(r, f);
}

void shadows_quality_changed(RendererState* r, u32 quality, void* user) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  ShadowSystem& s = f->system;
  // The limit comes first because the cascade count read next, and the static mask built from it,
  // depend on it.
  shadow_set_cascade_limit(&s, quality == RENDERER_QUALITY_LOW ? 2u : 0u);
  const u32 n = shadow_cascade_count(&s);
  // Low quality keeps just the last cascade static; the other levels keep all but the first, which
  // stays with the camera. Four cascades give 1110, two at low quality give 10, and a single
  // cascade gives none.
  f->quality_static_mask = n < 2 ? 0u : quality == RENDERER_QUALITY_LOW ? 1u << (n - 1) : ((1u << n) - 1u) & ~1u;
  shadows_apply_layout(r, f, 0);
  const u32 filter = quality == RENDERER_QUALITY_LOW      ? SHADOW_FILTER_HARD
                     : quality == RENDERER_QUALITY_MEDIUM ? SHADOW_FILTER_LOW
                                                          : SHADOW_FILTER_HIGH;
  // Replaces a kernel chosen earlier through renderer_shadows_set_filter, so such a choice has to
  // be made again after a quality change.
  shadow_set_filter_kernel(&s, filter);
  s.pcss_off = quality == RENDERER_QUALITY_LOW ? 1u : 0u;
}

// ---- the frame ------------------------------------------------------------------------------------

static void shadows_record_after(RendererState* r, const RendererRecordContext* ctx, void* user) {
  ShadowsFeature* f = (ShadowsFeature*)user;
  if (!f->enabled) return;
  ShadowSystem& s = f->system;
  ShadowInputBlock& b = s.input;
  GpuTexture depth = s.atlas ? gpu_get_render_target_depth(s.atlas) : 0;
  // All bits set means that shading has no shadow map to read.
  b.shadow_map_idx = depth ? gpu_get_descriptor_index(depth) : 0xFFFFFFFFu;
  // The flag limits the warning to one, since this runs every frame.
  if (depth && b.shadow_map_idx == 0xFFFFFFFFu && !f->warned_no_slot) {
    f->warned_no_slot = 1;
    LOG_WARN("rendering", "shadows: the shadow atlas has no bindless texture slot (all in use); shading draws no shadow");
  }
  memcpy(b.shadow_color, f->shadow_color, 12);
  b.shadow_strength = s.strength;
  b.shadow_filter_radius_texels = s.filter_radius_texels;
  // The hard filter still takes the small kernel while frames are jittered (the temporal filter
  // then smooths it); the dither needs the frame's jitter, which the record context does not carry.
  const bool jittered = r->jitter_fn != nullptr;
  // skip_rect reads the same field at the next fit, so this choice also sets its margin: a kernel
  // of 2 texels for 0 and of 6 for 1.
  if (s.filter == SHADOW_FILTER_HARD) b.shadow_filter = jittered ? 1u : 0u;
  b.cascade_dither = 0.0f;
  renderer_set_uniforms(r, f->feature, "_QxShadowInput", &b, sizeof(b));
  ShadowPcssBlock pcss = {};
  // The terms were written by shadows_provider_apply, so they belong to the views just drawn.
  memcpy(pcss.terms, s.pcss_terms, sizeof(pcss.terms));
  pcss.light_size = s.pcss_off ? 0.0f : s.pcss_light_size;
  // The pattern turns by a fixed angle per frame and is wrapped to one full turn: frame 3 gives
  // 7.2 - 6.283, about 0.917. Without a context it stays at 0.
  pcss.rotation = fmodf((f32)(ctx ? ctx->frame_index : 0u) * 2.3999631f, 6.2831855f);
  renderer_set_uniforms(r, f->feature, "_QxShadowPcss", &pcss, sizeof(pcss));
}

// While switched off the feature is inactive: no shadow pass, and shading sees the block's
// neutral contents (no cascades).
static int shadows_is_active(void* user) { return ((ShadowsFeature*)user)->enabled ? 1 : 0; }

static void shadows_free(ShadowsFeature* f) {
  if (f->system.static_target) gpu_destroy_render_target(f->system.static_target);
  shadow_atlas_destroy(&f->system);
  // The allocator is copied out first because it lives inside the block being released.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

static void shadows_destroy(RendererState* r, void* user) {
  if (r) {
    // The entry numbers are only forgotten here, whereas the restore pipeline, made outside the
    // entries, is destroyed.
    r->shadow_caster_entry = 0, r->shadow_clear_entry = 0;
    if (r->shadow_restore_pipeline) gpu_destroy_pipeline(r->shadow_restore_pipeline);
    r->shadow_restore_pipeline = 0;
  }
  ((ShadowsFeature*)user)->clear_pipeline = 0;
  shadows_free((ShadowsFeature*)user);
}

u32 renderer_shadows_add(RendererState* r, const Allocator* allocator, const RendererShadowsDesc* desc) {
  ShadowsFeature* f = (ShadowsFeature*)allocator->alloc(allocator->ctx, sizeof(ShadowsFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  f->enabled = 1;
  // Which depth formats filter comparisons linearly here (every one before the device exists).
  u32 filterable[4];
  // The answers are passed on only when a device exists; otherwise shadow_atlas_init receives
  // null.
  for (u32 i = 0; i < 4; i++) filterable[i] = gpu_depth_format_filterable(i) ? 1u : 0u;
  shadow_atlas_init(&f->system, desc, gpu_created() ? filterable : nullptr);
  // The same value that renderer_shadows_set_reach uses when it is given 0.
  shadow_set_reach(&f->system, 0.5f);
  f->cascades_in_effect = shadow_cascade_count(&f->system);
  RendererFeatureDesc fd = {};
  fd.name = k_shadows;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_AFTER_SHADOWS] = shadows_record_after;
  fd.destroy = shadows_destroy;
  fd.quality_changed = shadows_quality_changed;
  fd.ready = shadows_is_active;
  fd.outputs[0] = {"qx_shadow", 0, 1};
  fd.outputs[1] = {"qx_shadow_raw", 0, 1};
  fd.lighting_slots = 1u << RENDERER_LIGHTING_SHADOW;
  fd.order = -1000000;
  // If the renderer takes no feature, its destroy callback will not come, so the record is
  // released here. Once this succeeds, shadows_destroy does that.
  const u32 h = renderer_add_feature(r, &fd);
  if (!h) {
    shadows_free(f);
    return 0;
  }
  // Publishing and registering the provider both use this handle, so it must be stored before
  // them.
  f->feature = h;
  publish_atlas(r, f);
  shadows_register_provider(r, f);
  shadows_make_caster_pipeline(r, f);
  shadows_make_clear_pipeline(r, f);
  shadows_make_restore_pipeline(r, f);
  // Runs last because it lays the atlas out again and may create the static target, which
  // registers the provider a second time with that target. A level outside the known range leaves
  // the initial layout in place.
  if (r->quality_level < RENDERER_QUALITY_COUNT) shadows_quality_changed(r, r->quality_level, f);
  return h;
}

// ---- setters --------------------------------------------------------------------------------------

void renderer_shadows_set_main_light(RendererState* r, f32 strength, f32 bias, f32 normal_bias) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) return;
  // Zero and negative values keep the current setting, for the two biases as well. To remove the
  // shadow, use renderer_shadows_set_enabled.
  if (strength > 0.0f) f->system.strength = strength;
  if (bias > 0.0f) f->system.bias = bias;
  if (normal_bias > 0.0f) f->system.normal_bias = normal_bias;
}

void renderer_shadows_set_source_angle(RendererState* r, f32 degrees) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  // Takes the full angle of the source and stores the tangent of half of it: 1 degree becomes
  // about 0.0087. Zero or less gives a light without size.
  if (f) f->system.pcss_light_size = degrees > 0.0f ? tanf(degrees * 3.14159265f / 360.0f) : 0.0f;
}

void renderer_shadows_set_enabled(RendererState* r, u32 on) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  // Takes effect through the hooks: the fit then gets no light direction, and the feature reports
  // itself inactive.
  if (f) f->enabled = on ? 1u : 0u;
}

void renderer_shadows_set_fade(RendererState* r, f32 fraction) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) return;
  // Written as a negated range test so that NaN is refused too.
  if (!(fraction >= 0.0f && fraction <= 1.0f)) {
    LOG_ERROR("features", "renderer_shadows_set_fade: fraction % is outside [0, 1]; keeping %", fraction, f->system.fade_fraction);
    return;
  }
  // Zero selects the default of 0.2. Tiny fractions are raised because the fit divides by the
  // difference between the end of the fade and its start.
  f->system.fade_fraction = fraction == 0.0f ? 0.2f : fraction < 0.00001f ? 0.00001f : fraction;
}

void renderer_shadows_set_reach(RendererState* r, f32 fraction) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) return;
  if (!(fraction >= 0.0f && fraction <= 2.0f)) {
    LOG_ERROR("features", "renderer_shadows_set_reach: fraction % is outside [0, 2]; keeping %", fraction, f->system.reach);
    return;
  }
  const f32 reach = fraction == 0.0f ? 0.5f : fraction;
  // An unchanged value is not passed on, so repeated calls cost nothing.
  if (reach != f->system.reach) shadow_set_reach(&f->system, reach);
}

void renderer_shadows_set_filter(RendererState* r, u32 filter) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (f) shadow_set_filter_kernel(&f->system, filter);
}

void renderer_shadows_set_fit_bounds(RendererState* r, v3 lo, v3 hi) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) return;
  const f32 b[6] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
  bool on = false;
  // A box of six zeros is the signal to leave the box mode.
  for (f32 x : b) on |= x != 0.0f;
  ShadowSystem& s = f->system;
  if (!on && !s.fit_bounds_mode) return;
  // The same box set every frame returns here and does not reach the layout.
  if (on && s.fit_bounds_mode && memcmp(b, s.fit_bounds, sizeof(b)) == 0) return;
  s.fit_bounds_mode = on ? 1u : 0u;
  memcpy(s.fit_bounds, b, sizeof(b));
  // Switching the mode changes the number of views, the anchors and the stable mask, and the
  // layout brings all three in line.
  shadows_apply_layout(r, f, 0);
}

void renderer_shadows_apply_scene_settings(RendererState* r, v3 color, u32 count, const f32 fractions[3], f32 max_distance) {
  ShadowsFeature* f = renderer_shadows_feature(r);
  if (!f) return;
  f->shadow_color[0] = color.x, f->shadow_color[1] = color.y, f->shadow_color[2] = color.z;
  // The count of the last layout, against which the new settings are compared.
  const u32 before = f->cascades_in_effect;
  shadow_set_cascade_splits(&f->system, count, fractions);
  shadow_set_max_distance(&f->system, max_distance);
  // Splits and distance are read afresh by the next fit; a different number of cascades also needs
  // another grid and other masks.
  if (shadow_cascade_count(&f->system) != before) shadows_apply_layout(r, f, 0);
}
