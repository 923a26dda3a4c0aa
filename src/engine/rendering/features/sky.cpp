// The sky feature: environment cubes from assets, scene settings and the atmosphere's capture,
// their prefilter, the ambient block and the skybox.
#include "engine/rendering/features/sky.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Each array holds one compiled shader as 32-bit words. The one vertex program is shared by every
// fragment variant, and sky_skybox_pipeline_desc picks a plain fragment program and its multiview
// (mv) twin by render mode.
static const u32 sky_skybox_vert_words[] = {
#include "sky_skybox.vert.inc"
};
static const u32 sky_skybox_frag_words[] = {
#include "sky_skybox.frag.inc"
};
static const u32 sky_skybox_mv_frag_words[] = {
#include "sky_skybox_mv.frag.inc"
};
static const u32 sky_skybox_gbuffer_frag_words[] = {
#include "sky_skybox_gbuffer.frag.inc"
};
static const u32 sky_skybox_gbuffer_mv_frag_words[] = {
#include "sky_skybox_gbuffer_mv.frag.inc"
};
static const u32 sky_skybox_taau_frag_words[] = {
#include "sky_skybox_taau.frag.inc"
};
static const u32 sky_skybox_taau_mv_frag_words[] = {
#include "sky_skybox_taau_mv.frag.inc"
};

// Registration and the lookup in renderer_sky_feature both use this name, so the two cannot drift
// apart.
static constexpr const char* k_sky = "qx_sky";

namespace {
// The fields of an HdrEnvironmentBlobAsset read here (the asset blobs' header is not included: its
// enumerations are the renderer's own): the cube's KTX bytes and the environment's intensity.
struct EnvironmentBlob {
  // sky_apply_asset casts the asset's raw bytes to this struct, so the order and types of the
  // fields are the layout itself; moving one changes what every later field reads.
  BlobAssetHeader header;
  BlobAssetRef cubemap;
  f32 intensity;
  u32 width, height;
};
}  // namespace
// State 0 has no name here, but both places that check a state handle it like a failed load.
static constexpr u32 k_asset_ready = 4, k_asset_failed = 5;
// The built-in skybox's handle: a value of the feature's own that names no material of the
// material tables (its generation is never reached).
static constexpr u64 k_default_skybox = 0xFFFFFFFF00000001ull;

static u64 sky_op_environment_asset(void* user);
static void sky_op_set_environment(void* user, AssetSystem* assets, const RendererEnvironmentDesc* env);
static u64 sky_op_sky_material(void* user);
static void sky_op_set_skybox_material(void* user, const u64* material);

// Besides dispatching calls, this table's address marks a feature's user data as a SkyFeature;
// renderer_sky_feature compares against it.
static const RendererSkyOps k_sky_ops = {sky_op_environment_asset, sky_op_set_environment, sky_op_sky_material,
                                         sky_op_set_skybox_material};

// Returns null for a null renderer, when no feature has the name, or when the one found carries
// another ops table. The public functions below rely on that null to do nothing.
SkyFeature* renderer_sky_feature(RendererState* r) {
  if (!r) return nullptr;
  const u32 h = renderer_find_feature(r, k_sky);
  SkyFeature* f = h ? (SkyFeature*)renderer_feature_user_data(r, h) : nullptr;
  return f && f->ops == &k_sky_ops ? f : nullptr;
}

SkyAmbientBlock sky_ambient_block(const SkyFeature* f, f32 exposure) {
  SkyAmbientBlock b = {};
  b.cubemap_idx = f->cubemap_idx;
  b.intensity = exposure * f->env_intensity;
  b.specular_intensity = exposure * (f->capture_cube ? f->capture_intensity : f->specular_intensity);
  b.irradiance_sh = f->irradiance_sh ? 1u : 0u;
  for (u32 i = 0; i < 3; i++) b.irradiance_scale[i] = f->irradiance_sh ? exposure * f->irradiance_scale[i] : 0.0f;
  return b;
}

void renderer_finalize_skybox_material_pipeline(GpuPipelineDesc* p) {
  p->cull_mode = GPU_CULL_NONE;
  p->depth_write = 0;
  p->depth_test = 0;
}

// Greater-or-equal lets a sky at the far plane pass where the depth buffer still holds the far
// value, while nearer geometry, which has a greater depth, hides it.
void renderer_finalize_far_skybox_material_pipeline(GpuPipelineDesc* p) {
  p->cull_mode = GPU_CULL_NONE;
  p->depth_write = 0;
  p->depth_test = 1;
  p->depth_compare = GPU_COMPARE_GREATER_EQUAL;
}

// ---- environment state --------------------------------------------------------------------------

// qx_env follows `env_texture`: published at once outside the frame, else by the next record
// callback (the renderer takes outputs only from those while it draws).
static void sky_sync_output(SkyFeature* f) {
  RendererState* r = f->renderer;
  // A negative recording_feature inside the frame means no record callback is running. Returning
  // leaves `published` at its old value, so the difference remains and the next record callback
  // publishes it.
  if (f->published == f->env_texture || (r->inside_draw_frame && r->recording_feature < 0)) return;
  renderer_feature_publish(r, f->feature, "qx_env", f->env_texture);
  f->published = f->env_texture;
}

// Resetting the index stops the skybox draw immediately and reaches shading with the next ambient
// block, even when the qx_env change itself has to wait for a record callback.
static void sky_unpublish(SkyFeature* f) {
  f->cubemap_idx = SKY_NO_CUBE;
  f->env_texture = 0;
  sky_sync_output(f);
}

static void sky_set_intensities(SkyFeature* f, f32 env, f32 specular, f32 skybox) {
  f->env_intensity = env;
  f->specular_intensity = specular;
  f->skybox_intensity = skybox;
}

// Only owned_cube, made here from asset bytes, is destroyed; cubes handed in by callers are just
// forgotten. While a capture is active the published texture holds the capture's result, so it
// stays and only the skybox material is dropped.
static void sky_clear_environment(SkyFeature* f) {
  if (f->owned_cube) gpu_destroy_texture(f->owned_cube);
  f->owned_cube = f->pending_cube = f->current_cube = 0;
  f->pending_direct = f->current_direct = 0;
  f->env_asset = 0;
  f->waiting_asset = 0;
  if (!f->capture_cube) sky_unpublish(f);
  sky_op_set_skybox_material(f, nullptr);
}

// An environment asset that is ready: its cube made from the blob's KTX bytes becomes pending.
static void sky_apply_asset(SkyFeature* f, AssetSystem* assets, u64 asset, f32 x) {
  const EnvironmentBlob* blob = (const EnvironmentBlob*)asset_get_data(assets, asset);
  u64 size = 0;
  const void* bytes = blob ? asset_blob_ref_resolve(assets, &blob->cubemap, &size) : nullptr;
  // The upper bound protects the cast to u32 below. Returning before the old cube is touched keeps
  // the present environment whole.
  if (!bytes || !size || size > 0xFFFFFFFFull) return;  // the cube does not resolve: nothing changes
  // The handles that name the old cube are cleared before it is destroyed, or a later prepare
  // could prefilter a dead texture. Shading is not interrupted, because it reads the separate
  // prefiltered cube.
  if (f->owned_cube) {
    if (f->current_cube == f->owned_cube) f->current_cube = 0;
    if (f->pending_cube == f->owned_cube) f->pending_cube = 0;
    gpu_destroy_texture(f->owned_cube);
    f->owned_cube = 0;
  }
  const GpuTexture cube = gpu_make_cubemap_ktx(bytes, (u32)size);
  f->owned_cube = cube;
  f->pending_cube = cube;
  f->pending_direct = 1;
  f->env_asset = asset;
  // The negated test catches zero, negative and NaN alike, and falls back to the intensity stored
  // in the asset.
  if (!(x > 0.0f)) x = blob->intensity;
  sky_set_intensities(f, x, x, x);
}

// The asset named by a request that arrived before it finished loading: applied once ready,
// dropped (with the environment) when it failed.
static void sky_poll_waiting_asset(SkyFeature* f) {
  if (!f->waiting_asset) return;
  const u64 asset = f->waiting_asset;
  // Without an asset system the state counts as 0, which ends the wait through the failure branch.
  const u32 state = f->assets ? asset_get_state(f->assets, asset) : 0;
  if (state == k_asset_ready) {
    // Cleared before applying, so an asset whose cube does not resolve is not tried again every
    // frame.
    f->waiting_asset = 0;
    sky_apply_asset(f, f->assets, asset, f->waiting_intensity);
  } else if (state == k_asset_failed || state == 0) {
    LOG_ERROR("features", "renderer_set_environment: environment asset % failed to load; no environment", asset);
    sky_clear_environment(f);
  }
}

// A null description or asset 0 clears the environment. A new asset is applied if ready, or
// remembered while it loads, with the previous environment kept until then. Naming the asset
// already applied changes only the intensities.
static void sky_op_set_environment(void* user, AssetSystem* assets, const RendererEnvironmentDesc* env) {
  SkyFeature* f = (SkyFeature*)user;
  const u64 asset = env ? env->asset : 0;
  const f32 x = env ? env->intensity : 0.0f;
  if (!asset) {
    sky_clear_environment(f);
    return;
  }
  if (asset != f->env_asset) {
    const u32 state = assets ? asset_get_state(assets, asset) : 0;
    if (state != k_asset_ready) {
      if (!assets || state == k_asset_failed || state == 0) {
        LOG_ERROR("features", "renderer_set_environment: environment asset % failed to load; no environment", asset);
        sky_clear_environment(f);
        return;
      }
      // Repeating the request for the same loading asset updates its intensity without logging
      // again.
      if (f->waiting_asset != asset)
        LOG_INFO("features", "renderer_set_environment: environment asset % is still loading; it is applied once ready", asset);
      f->waiting_asset = asset;
      f->waiting_intensity = x;
      f->assets = assets;
      return;
    }
    f->waiting_asset = 0;
    sky_apply_asset(f, assets, asset, x);
    return;
  }
  // The applied asset was asked for again, so a different one still loading is cancelled: with A
  // applied and B waiting, a request for A drops B.
  f->waiting_asset = 0;
  if (!(x > 0.0f)) return;
  sky_set_intensities(f, x, x, x);
}

// The applied asset wins over the waiting one: while B loads over A, this still returns A.
static u64 sky_op_environment_asset(void* user) {
  const SkyFeature* f = (const SkyFeature*)user;
  return f->env_asset ? f->env_asset : f->waiting_asset;
}

static u64 sky_op_sky_material(void* user) { return ((const SkyFeature*)user)->default_material; }

static void sky_op_set_skybox_material(void* user, const u64* material) {
  SkyFeature* f = (SkyFeature*)user;
  const u64 m = material ? *material : 0;
  // The default material draws in the opaque phase only when the far-plane variant was chosen;
  // before sky_choose_skybox_phase has run, skybox_far may not be settled, and that function
  // corrects this flag.
  f->draw_in_opaque = m && m == f->default_material ? f->skybox_far : 0u;
  f->skybox_material = m;
  if (!m || m == f->default_material) return;
  const MaterialPipelineState s = renderer_material_pipeline_state(f->renderer, m);
  const bool far_test = s.depth_test && s.depth_compare == GPU_COMPARE_GREATER_EQUAL;
  // A material whose pipeline state is not found passes the check. A known one must have no depth
  // write, no culling, and either no depth test or the far plane's.
  QX_ASSERTF(!s.found || (!s.depth_write && s.cull_mode == GPU_CULL_NONE && (!s.depth_test || far_test)),
             "skybox material has depth write, cull or a depth test other than the far plane's; call "
             "renderer_finalize_skybox_material_pipeline or renderer_finalize_far_skybox_material_pipeline on its "
             "MaterialDesc->pipeline before renderer_create_material");
  f->draw_in_opaque = far_test ? 1u : 0u;
}

void renderer_sky_set_environment(RendererState* r, GpuTexture cube, f32 env_intensity, f32 specular_intensity, f32 skybox_intensity) {
  SkyFeature* f = renderer_sky_feature(r);
  // A zero cube is ignored rather than treated as a request to clear.
  if (!f || !cube) return;
  // The cube in use or on its way is not prefiltered again (scene settings come on every change).
  if (cube != f->pending_cube && !(cube == f->current_cube && !f->pending_cube)) {
    f->pending_cube = cube;
    f->pending_direct = 0;
  }
  sky_set_intensities(f, env_intensity, specular_intensity, skybox_intensity > 0.0f ? skybox_intensity : env_intensity);
}

u64 renderer_skybox_default_material(RendererState* r) {
  SkyFeature* f = renderer_sky_feature(r);
  return f ? f->default_material : 0;
}

// The capture and the environment share the one prefiltered cube in `ibl`, so whichever was
// filtered last is what shading and the skybox see.
static void sky_take_prefiltered(SkyFeature* f) {
  f->cubemap_idx = gpu_get_descriptor_index(f->ibl.ibl_cubemap);
  f->env_texture = f->ibl.ibl_cubemap;
  sky_sync_output(f);
}

// While a capture cube is set it overrides the environment: sky_prepare leaves pending_cube alone
// until the capture is removed by passing 0. `force` refilters the same handle, for a cube whose
// contents have changed.
void sky_set_capture(RendererState* r, GpuTexture cube, f32 intensity, u32 force) {
  SkyFeature* f = renderer_sky_feature(r);
  if (!f) return;
  f->capture_intensity = intensity;
  if (cube) {
    if (!force && cube == f->capture_cube) return;
    f->capture_cube = cube;
    f->ibl.valid = 0;
    const IblInput in = {cube, 0};
    // A prefilter that cannot run yet leaves capture_pending set, and sky_prepare tries again each
    // frame once the cube is ready.
    f->capture_pending = ibl_prefilter(&f->ibl, &in) ? 0u : 1u;
    if (!f->capture_pending) sky_take_prefiltered(f);
    return;
  }
  if (!f->capture_cube) return;
  f->capture_cube = 0;
  f->capture_pending = 0;
  // The shared prefiltered cube still holds the capture, so the environment used before is queued
  // to be filtered again. A cube already pending needs no help, and with neither there is nothing
  // left to publish.
  if (f->current_cube && !f->pending_cube) {
    f->pending_cube = f->current_cube;
    f->pending_direct = f->current_direct;
    f->ibl.valid = 0;
  } else if (!f->current_cube && !f->pending_cube) {
    sky_unpublish(f);
  }
}

void sky_set_irradiance(RendererState* r, u32 use_sh, const f32 scale[3]) {
  SkyFeature* f = renderer_sky_feature(r);
  if (!f) return;
  f->irradiance_sh = use_sh ? 1u : 0u;
  // A null scale gives zeros, so SH irradiance turned on without one contributes nothing.
  for (u32 i = 0; i < 3; i++) f->irradiance_scale[i] = scale ? scale[i] : 0.0f;
}

// ---- frame ----------------------------------------------------------------------------------------

// The far-plane skybox: the forward mode whose pass table has no depth prepass (its layout is
// empty), known once the pass tables exist.
static void sky_choose_skybox_phase(RendererState* r, SkyFeature* f) {
  if (f->far_known) return;
  const RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
  f->skybox_far = r->render_mode == RENDERER_MODE_FORWARD && !l.has_depth && !l.color_count ? 1u : 0u;
  f->far_known = 1;
  // The material may have been set before the phase was known, so its choice of phase is made
  // again here.
  if (f->skybox_material == f->default_material) f->draw_in_opaque = f->skybox_far;
}

static void sky_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  SkyFeature* f = (SkyFeature*)user;
  // The order matters: the phase must be settled before a record callback builds the pipeline, and
  // polling first lets an asset that has just loaded be filtered in the same frame.
  sky_choose_skybox_phase(r, f);
  sky_poll_waiting_asset(f);
  if (f->capture_cube) {
    if (f->capture_pending && gpu_texture_is_ready(f->capture_cube)) {
      f->ibl.valid = 0;
      const IblInput in = {f->capture_cube, 0};
      if (ibl_prefilter(&f->ibl, &in)) {
        sky_take_prefiltered(f);
        f->capture_pending = 0;
      }
    }
  } else if (f->pending_cube && gpu_texture_is_ready(f->pending_cube)) {
    const IblInput in = {f->pending_cube, f->pending_direct};
    // On failure the cube stays pending and is tried again next frame, while the previous result
    // remains in use.
    if (ibl_prefilter(&f->ibl, &in)) {
      sky_take_prefiltered(f);
      // Remembered so that sky_set_capture can queue this cube again when a capture ends.
      f->current_cube = f->pending_cube;
      f->current_direct = f->pending_direct;
      f->pending_cube = 0;
      // An environment from an asset switches the default skybox on by itself, and only now, when
      // there is a filtered cube to show.
      if (f->env_asset) sky_op_set_skybox_material(f, &f->default_material);
    }
  }
  // Rebuilt every frame because exposure and the intensities may have changed without a new
  // prefilter.
  f->last_block = sky_ambient_block(f, renderer_get_exposure(r));
  renderer_set_uniforms(r, f->feature, "_QxAmbientInput", &f->last_block, sizeof(f->last_block));
}

void sky_skybox_pipeline_desc(GpuPipelineDesc* d, u32 render_mode) {
  d->name = "sky_skybox";
  d->vs_code = sky_skybox_vert_words;
  // Code lengths are in bytes, not words.
  d->vs_code_len = sizeof(sky_skybox_vert_words);
  if (render_mode == RENDERER_MODE_GBUFFER) {
    d->fs_code = sky_skybox_gbuffer_frag_words, d->fs_code_len = sizeof(sky_skybox_gbuffer_frag_words);
    d->multiview_fs_code = sky_skybox_gbuffer_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_skybox_gbuffer_mv_frag_words);
  } else if (render_mode == RENDERER_MODE_TAAU) {
    d->fs_code = sky_skybox_taau_frag_words, d->fs_code_len = sizeof(sky_skybox_taau_frag_words);
    d->multiview_fs_code = sky_skybox_taau_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_skybox_taau_mv_frag_words);
  } else {
    d->fs_code = sky_skybox_frag_words, d->fs_code_len = sizeof(sky_skybox_frag_words);
    d->multiview_fs_code = sky_skybox_mv_frag_words, d->multiview_fs_code_len = sizeof(sky_skybox_mv_frag_words);
  }
  d->uniform_block_count = 1;
  // The block's size and slot 0 must match what sky_skybox_draw uploads.
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, sizeof(SkyboxDraw), 0, 0, renderer_fnv1a32("_SkyboxParams")};
  d->texture_binding_count = 1;
  d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->texture_bindings[0].bind_mode = GPU_TEX_BIND_CUBE;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
}

// Returns false with nothing drawn if a handle is zero, the pipeline is not yet usable (status 1)
// or binding fails.
bool sky_skybox_draw(GpuPipeline pipeline, GpuTexture cube, const SkyboxDraw* draw) {
  if (!pipeline || !cube || gpu_pipeline_status(pipeline) != 1) return false;
  gpu_apply_pipeline(pipeline);
  gpu_apply_uniform_data(0, draw, sizeof(*draw));
  GpuBindings b = {};
  b.texture_count = 1;
  b.textures[0] = cube;
  if (!gpu_apply_bindings(&b)) return false;
  // No vertex buffer is bound; the vertex program makes the three positions of one screen-covering
  // triangle itself.
  gpu_draw(3, 1);
  return true;
}

// Built on first use and kept. skybox_far must already be final, since the cached pipeline fits
// only the phase it was made for.
static GpuPipeline sky_skybox_pipeline(RendererState* r, SkyFeature* f) {
  if (f->skybox_pipeline) return f->skybox_pipeline;
  GpuPipelineDesc* d = (GpuPipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  if (!d) return 0;
  sky_skybox_pipeline_desc(d, r->render_mode);
  if (f->skybox_far) {
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_OPAQUE, d);
    // Applied after the phase has filled the description, so that these depth settings are the
    // ones that stand.
    renderer_finalize_far_skybox_material_pipeline(d);
  } else {
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_BACKGROUND, d);
  }
  // In a pass of two views each eye looks its own directions up: the program's multiview twin.
  if (d->view_count >= 2) gpu_pipeline_desc_set_view_count(d, d->view_count);
  // Compilation runs in the background; until the status becomes 1, sky_draw_skybox skips the sky.
  d->compile_async = 1;
  f->skybox_pipeline = gpu_make_pipeline(d);
  f->allocator.free(f->allocator.ctx, d);
  return f->skybox_pipeline;
}

static void sky_draw_skybox(RendererState* r, const RendererRecordContext* ctx, SkyFeature* f) {
  if (!f->skybox_material || !ctx->camera || f->cubemap_idx == SKY_NO_CUBE) return;
  if (f->skybox_material != f->default_material) {
    if (!f->said_custom)
      LOG_WARN("features", "sky: a skybox material of the application's own is not drawn by this renderer; the background stays clear");
    f->said_custom = 1;
    return;
  }
  const GpuPipeline p = sky_skybox_pipeline(r, f);
  if (!p || gpu_pipeline_status(p) != 1) return;
  const u32 views = ctx->view_count > 1 ? 2u : 1u;
  SkyboxDraw draw = {};
  for (u32 v = 0; v < views; v++) {
    mat4 vp;
    memcpy(vp.m, ctx->view_view_proj[v], 64);
    // A single view takes the camera's ready inverse; with two views each eye's own matrix is
    // inverted.
    const mat4 inv = views == 1 ? ctx->camera->inv_view_proj : mat4_inverse(&vp);
    memcpy(draw.inv_view_proj[v], inv.m, 64);
    memcpy(draw.view_proj[v], views == 1 ? r->scene.view_proj_unjittered.m : r->scene_views[v].view_proj_unjittered.m, 64);
    memcpy(draw.prev_view_proj[v], views == 1 ? r->scene.prev_view_proj.m : r->scene_views[v].prev_view_proj.m, 64);
  }
  if (views == 1) {
    // One view in a pass of two layers (the tile output) shows it in both.
    memcpy(draw.inv_view_proj[1], draw.inv_view_proj[0], 64);
    memcpy(draw.view_proj[1], draw.view_proj[0], 64);
    memcpy(draw.prev_view_proj[1], draw.prev_view_proj[0], 64);
  }
  // Exposure is applied on the CPU: skybox_intensity 2, exposure 0.5 and tint 1 give a scale of
  // 1.0. The fourth component carries the far plane instead.
  const f32 k = f->skybox_intensity * renderer_get_exposure(r);
  for (u32 i = 0; i < 3; i++) draw.scale[i] = f->tint[i] * k;
  draw.scale[3] = r->scene.far_plane;
  // The background samples the prefiltered cube, not the source, so an active capture appears here
  // too.
  sky_skybox_draw(p, f->ibl.ibl_cubemap, &draw);
}

static void sky_record_background(RendererState* r, const RendererRecordContext* ctx, void* user) {
  SkyFeature* f = (SkyFeature*)user;
  // Runs even when the sky is drawn in the other phase, because an output changed during the frame
  // waits for a record callback.
  sky_sync_output(f);
  if (!f->draw_in_opaque) sky_draw_skybox(r, ctx, f);
}

static void sky_record_opaque(RendererState* r, const RendererRecordContext* ctx, void* user) {
  SkyFeature* f = (SkyFeature*)user;
  sky_sync_output(f);
  // The opposite test to sky_record_background, so the sky is drawn by one of the two callbacks
  // and not by both.
  if (f->draw_in_opaque) sky_draw_skybox(r, ctx, f);
}

static void sky_free(SkyFeature* f) {
  ibl_destroy(&f->ibl);
  if (f->owned_cube) gpu_destroy_texture(f->owned_cube);
  if (f->skybox_pipeline) gpu_destroy_pipeline(f->skybox_pipeline);
  // The allocator is copied out first because it lives inside the block being freed.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

static void sky_destroy(RendererState*, void* user) { sky_free((SkyFeature*)user); }

u32 renderer_skybox_add(RendererState* r, const Allocator* allocator) {
  SkyFeature* f = (SkyFeature*)allocator->alloc(allocator->ctx, sizeof(SkyFeature), 16, 1);
  if (!f) return 0;
  f->ops = &k_sky_ops;
  f->renderer = r;
  f->allocator = *allocator;
  f->cubemap_idx = SKY_NO_CUBE;
  f->default_material = k_default_skybox;
  for (u32 i = 0; i < 4; i++) f->tint[i] = 1.0f;
  sky_set_intensities(f, SKY_DEFAULT_INTENSITY, SKY_DEFAULT_INTENSITY, SKY_DEFAULT_INTENSITY);
  const IblSettings settings = {256, 5, 64};
  ibl_init(&f->ibl, &settings, allocator);
  RendererFeatureDesc fd = {};
  fd.name = k_sky;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = sky_record_opaque;
  fd.record[RENDERER_PHASE_HDR_BACKGROUND] = sky_record_background;
  fd.prepare = sky_prepare;
  fd.destroy = sky_destroy;
  fd.outputs[0] = {"qx_env", 1, 1};
  // 0x18 is 8 + 16, so bits 3 and 4 are set.
  fd.lighting_slots = 0x18;
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    // Registration failed, so the feature is released here along with its IBL state, and the
    // caller gets 0.
    sky_free(f);
    return 0;
  }
  f->feature = h;
  return h;
}
