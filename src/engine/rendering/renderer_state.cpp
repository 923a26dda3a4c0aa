// Renderer start-up: the settings reconciled with the device and the output, the decisions of
// render mode, sample count and render size, the pools, the main pipeline and the built-in
// pieces, the engine's system entry and the console commands.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/commands/commands_registry.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/dof.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/decals.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/features/local_lights.h"
#include "engine/rendering/features/probes.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/features/ssr.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/features/water.h"
#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"
#include "engine/assets/asset_types.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

// The code turns a start-up description into a running renderer and later answers changes of
// output size and target. `renderer_init` copies the description into the renderer's own arena,
// corrects that copy against the device and output, then hands it through a chain of steps that
// fill one shared `RendererState`. The order matters: views and output mode come first, then
// render mode and samples, then render size, which can still change the render mode, and after
// these the pipeline, pools and features. Render size and texture bias are recomputed together, so
// the bias follows the size. Refused options are logged and switched off in the copy, while broken
// preconditions assert.
static const char* RCH = "rendering";

// Non-finite values count as not above 0.
static bool finite_positive(f32 v) { return v > 0.0f && v <= FLT_MAX; }

// The standard sRGB decoding with its divisions folded into factors: 1/12.92, 1/1.055 and
// 0.055/1.055. Black gives 0 and 1.0 gives 1.0; input is not clamped.
f32 renderer_srgb_to_linear(f32 c) { return c <= 0.04045f ? c * 0.07739938f : powf(c * 0.94786733f + 0.052132703f, 2.4f); }

// Clears the switch in place, so later start-up steps that read the description see the feature as
// not requested. A switch that was already off logs nothing.
static void check_tile(u32* sw, const char* name) {
  if (!*sw) return;
  LOG_ERROR(RCH, "renderer_init: % is excluded in TILE output mode (the HDR image never leaves tile memory); off", name);
  *sw = 0;
}

static void check_stereo(u32* sw, const char* name) {
  if (!*sw) return;
  LOG_ERROR(RCH, "renderer_init: % is excluded in stereo FULL output (its passes are mono); off", name);
  *sw = 0;
}

// Settles the view count first, then the output mode, then the switches that mode rules out. FULL
// returns before the switches, so they are checked for TILE and DIRECT alone. The function edits
// its argument, which is the renderer's copy and not the caller's description.
static void init_check_output(RendererInitDesc* d) {
  bool has_target = (d->output_target >> 32) != 0;
  // Stays zeroed without an output target, which makes the tests below fail for two views (view
  // count 0) and for TILE or DIRECT output (no depth, 0 samples).
  GpuRenderTargetInfo info = {};
  if (has_target) gpu_get_render_target_info(&info, d->output_target);
  u32 n = d->view_count ? d->view_count : 1;
  // Two views are the upper limit: a request for 3 becomes mono even on a device that could draw
  // more.
  if (n > 1 && (n > 2 || gpu_max_view_count() < n || info.view_count != n)) {
    LOG_ERROR(RCH, "renderer_init: view_count % needs gpu_max_view_count() >= it (%) and an output_target with as many views (%); mono", n,
              gpu_max_view_count(), info.view_count);
    n = 1;
  }
  d->view_count = n;
  if (d->output_mode == RENDERER_OUTPUT_FULL) return;
  if (d->output_mode > RENDERER_OUTPUT_DIRECT) {
    d->output_mode = RENDERER_OUTPUT_FULL;
    return;
  }
  // Comes before the TILE test, because a DIRECT request lowered to TILE here must then pass the
  // tile stage requirement, and may drop on to FULL.
  if (d->output_mode == RENDERER_OUTPUT_DIRECT && !gpu_supports_pass_resolve()) {
    LOG_ERROR(RCH, "renderer_init: DIRECT output needs gpu_supports_pass_resolve(); TILE");
    d->output_mode = RENDERER_OUTPUT_TILE;
  }
  bool tile_cap = gpu_supports_tile_stage();
  // DIRECT gets by without the tile stage, but both modes need an output target that has depth and
  // a single sample.
  if (!((d->output_mode == RENDERER_OUTPUT_DIRECT || tile_cap) && info.has_depth && info.sample_count == 1)) {
    LOG_ERROR(RCH, "renderer_init: TILE output needs gpu_supports_tile_stage() (%) and a 1x output_target with depth (depth %, % samples); FULL",
              tile_cap ? 1u : 0u, info.has_depth, info.sample_count);
    d->output_mode = RENDERER_OUTPUT_FULL;
    return;
  }
  check_tile(&d->gbuffer_enabled, "gbuffer_enabled (TAA)");
  check_tile(&d->upscale, "upscale (TAAU)");
  // Zero and negative scales pass through without a message, since `init_output_size` turns them
  // into 1 anyway.
  if (d->render_scale > 0.0f && d->render_scale < 1.0f) {
    LOG_ERROR(RCH, "renderer_init: render_scale < 1 is excluded in TILE output mode; 1");
    d->render_scale = 1.0f;
  }
  check_tile(&d->depth_prepass, "depth_prepass");
  check_tile(&d->prepass_normals, "prepass_normals");
  check_tile(&d->gtao_enabled, "gtao_enabled");
  check_tile(&d->ssr_enabled, "ssr_enabled");
  check_tile(&d->bloom_enabled, "bloom_enabled");
  check_tile(&d->dof_enabled, "dof_enabled");
  check_tile(&d->lens_flare_enabled, "lens_flare_enabled");
  check_tile(&d->god_rays_enabled, "god_rays_enabled");
  check_tile(&d->auto_exposure_enabled, "auto_exposure_enabled");
  check_tile(&d->scene_color_copy_enabled, "scene_color_copy_enabled");
  check_tile(&d->water_enabled, "water_enabled (refraction)");
  check_tile(&d->view_modes, "view_modes");
  if (d->output_mode == RENDERER_OUTPUT_DIRECT && d->output_coverage) {
    LOG_ERROR(RCH, "renderer_init: output_coverage is excluded in DIRECT output (no coverage surface); off");
    d->output_coverage = 0;
  }
}

// Works in three stages: a wanted size from the preset or scale, a clamp to what the hardware
// upscaler accepts, and a cap at the output size. It reads the output size, scales, preset and
// upscaler flags, so these must be set before the call.
void renderer_compute_render_size(RendererState* r) {
  // The output size times its scale, truncated to whole pixels: 1280 at scale 1.5 gives 1920.
  // Raising zero to 1 keeps the ratio's division below valid.
  u32 w = (u32)(r->output_width * r->output_scale), h = (u32)(r->output_height * r->output_scale);
  if (!w) w = 1;
  if (!h) h = 1;
  u32 rw, rh;
  // While the hardware upscaler is still loading it counts as absent, so the size comes from the
  // fixed ratios.
  bool hw = r->hw_upscaler_wanted && !r->software_upscaler && !gpu_temporal_upscaler_loading();
  bool done = false;
  if (r->upscaling) {
    u32 p = r->upscale_preset <= 5 ? r->upscale_preset : 0;
    // Preset 5 stands for the free scale in `upscale_scale`; presets 0 to 4 index the ratio table.
    if (p == 5) {
      rw = (u32)(w * r->upscale_scale), rh = (u32)(h * r->upscale_scale);
      done = true;
    } else {
      GpuTemporalUpscalerSettings s = {};
      if (hw && gpu_temporal_upscaler_settings((i32)p, (i32)w, (i32)h, &s) && s.optimal_width) {
        rw = s.optimal_width, rh = s.optimal_height;
      } else {
        // Used when the hardware gives no optimal size. Preset 1 at 1920 x 1080 gives 1280 x 720;
        // the added 0.5 rounds to the nearest pixel.
        static const f32 ratio[5] = {1.0f, 0.6666667f, 0.58823526f, 0.5f, 0.33333334f};
        f32 k = ratio[p];
        rw = (u32)(w * k + 0.5f), rh = (u32)(h * k + 0.5f);
      }
      done = true;
    }
  }
  if (!done) rw = (u32)(w * r->render_scale), rh = (u32)(h * r->render_scale);
  // Joins the size ranges of presets 0 to 4 into one span, so a free scale is held to what at
  // least one preset reports. Ranges of 960 to 1920 and 640 to 1280 would give 640 to 1920. A
  // preset with no minimum width is skipped, and with none left the size is not clamped.
  if (r->upscaling && hw && gpu_supports_temporal_upscaler()) {
    u32 min_w = 0xFFFFFFFFu, min_h = 0xFFFFFFFFu, max_w = 0, max_h = 0;
    bool any = false;
    for (i32 p = 0; p <= 4; p++) {
      GpuTemporalUpscalerSettings s = {};
      if (!gpu_temporal_upscaler_settings(p, (i32)w, (i32)h, &s) || !s.min_width) continue;
      any = true;
      if (s.min_width < min_w) min_w = s.min_width;
      if (s.min_height < min_h) min_h = s.min_height;
      if (s.max_width > max_w) max_w = s.max_width;
      if (s.max_height > max_h) max_h = s.max_height;
    }
    if (any) {
      u32 cw = rw < min_w ? min_w : rw > max_w ? max_w : rw;
      u32 ch = rh < min_h ? min_h : rh > max_h ? max_h : rh;
      if (cw != rw || ch != rh)
        LOG_WARN(RCH, "renderer: render size %x% is outside the hardware upscaler's %x%..%x% for %x%, clamped to %x%", rw, rh, min_w, min_h,
                 max_w, max_h, w, h, cw, ch);
      rw = cw, rh = ch;
    }
  }
  // Runs after the clamp, so it also catches a size that the clamp raised past the output. One
  // side being too large resets both, which keeps the output's aspect.
  if (r->keep_render_within_output && r->render_mode != RENDERER_MODE_TAAU && (rw > w || rh > h)) rw = w, rh = h;
  r->render_width = rw ? rw : 1;
  r->render_height = rh ? rh : 1;
  // Taken from the widths alone; `init_output_size` compares it with 1 to decide on the TAAU mode.
  r->render_ratio = (f32)r->render_width / (f32)w;
  // Has to come last, because the bias is computed from the render width stored just above.
  renderer_update_lod_bias(r);
}

// Sets a flag and does no work, so the stored render size is unchanged when this returns.
void renderer_request_resize(RendererState* r) { r->size_dirty = 1; }

// Swaps in another target of the same shape: view count, samples, depth and colour format must
// equal those recorded at start-up. All checks precede the first write, so a refusal returns false
// with the old target and size still in place.
bool renderer_set_output_target(RendererState* r, GpuRenderTarget target, u32 width, u32 height) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_output_target: outside draw_frame");
  // The upper half of the handle is zero when there is no target. A renderer started on the window
  // cannot be moved to a target here.
  if (!r->has_output_target || !(target >> 32) || !width || !height) {
    LOG_ERROR(RCH, "renderer_set_output_target: needs a renderer made with an output target and a target with a size (made with one %, "
              "size % x %); kept", r->has_output_target, width, height);
    return false;
  }
  GpuRenderTargetInfo info = {};
  gpu_get_render_target_info(&info, target);
  const GpuRenderTargetInfo& want = r->output_info;
  u32 format = gpu_get_render_target_format(target, 0);
  if (info.view_count != want.view_count || info.sample_count != want.sample_count || info.has_depth != want.has_depth ||
      format != r->output_format) {
    LOG_ERROR(RCH, "renderer_set_output_target: the target has % views, % samples, depth %, format %; the renderer draws % views, % samples, "
              "depth %, format %; kept", info.view_count, info.sample_count, info.has_depth, format, want.view_count, want.sample_count,
              want.has_depth, r->output_format);
    return false;
  }
  r->output_target = target;
  // With an equal size just the handle changes and no resize is requested.
  if (width != r->output_width || height != r->output_height) {
    r->output_width = width;
    r->output_height = height;
    renderer_request_resize(r);
  }
  return true;
}

int renderer_gbuffer_enabled(RendererState* r) { return r->render_mode != RENDERER_MODE_FORWARD; }

// A negative `recording_feature` means that no feature is recording. Otherwise it is the index of
// the one that is, used here to name it in the fatal message.
void renderer_check_upload_context(RendererState* r, const char* caller) {
  if (r->recording_feature < 0) return;
  QX_FATAL("%: geometry uploads run outside pass recording; feature '%' is recording", caller, r->features[r->recording_feature].name);
}

// Two views outside TILE output use array textures. The same condition stands in
// `renderer_view_texture_index`, and the two must change together, or a texture's kind and its
// descriptor index would disagree.
u8 renderer_view_texture_kind(RendererState* r) {
  return r->view_count >= 2 && r->output_mode != RENDERER_OUTPUT_TILE ? (u8)GPU_TEXTURE_2D_ARRAY : (u8)GPU_TEXTURE_2D;
}

u32 renderer_view_texture_index(RendererState* r, GpuTexture texture) {
  if (r->view_count >= 2 && r->output_mode != RENDERER_OUTPUT_TILE) return gpu_get_texture_array_srv_index(texture);
  return gpu_get_descriptor_index(texture);
}

// The enabled word of the temporal feature ("qx_taa", else "qx_taau").
static u32 temporal_aa_active(RendererState* r) {
  u32 h = renderer_find_feature(r, "qx_taa");
  if (!h) h = renderer_find_feature(r, "qx_taau");
  // Relies on the enabled word being the first 32 bits of the feature's user data. Null user data
  // counts as off.
  const u32* word = (const u32*)renderer_feature_user_data(r, h);
  return word ? *word : 0;
}

// Adds up a bias for rendering below output size and one for temporal jitter. At 960 of 1920
// pixels the first part is log2(0.5) = -1, and active temporal antialiasing brings it to -1.5.
void renderer_update_lod_bias(RendererState* r) {
  // The same product as in `renderer_compute_render_size`, but not raised to 1 here, hence the
  // zero test before dividing.
  u32 w = (u32)(r->output_width * r->output_scale);
  f32 bias = 0.0f;
  // A render width equal to or above the output adds nothing, so this part never makes the bias
  // positive.
  if (w && r->render_width && (f32)r->render_width / (f32)w < 1.0f) bias = log2f((f32)r->render_width / (f32)w);
  if (r->jitter_feature) {
    // A bias that was set explicitly replaces the -0.5, even when the temporal feature is switched
    // off; without a jitter feature neither applies.
    if (r->temporal_mip_bias_set)
      bias += r->temporal_mip_bias;
    else if (temporal_aa_active(r))
      bias += -0.5f;
  }
  // Marks the scene dirty on a real change alone, so repeated calls with the same sizes do not
  // touch it.
  if (bias != r->texture_lod_bias) {
    r->texture_lod_bias = bias;
    r->scene_dirty = 1;
  }
}

// Sets the pipeline's view count and makes its scene uniform blocks large enough for it. One view
// is stored as 0, and a pipeline already marked as using the view index keeps its blocks as they
// are.
void pipeline_set_view_count(GpuPipelineDesc* d, u32 n) {
  d->view_count = n >= 2 ? n : 0;
  if (n < 2 || d->uses_view_index) return;
  static const u32 h_scene = reflect_typehash("_SceneParams"), h_scene_fs = reflect_typehash("_SceneParamsFS");
  bool mono = false;
  for (u32 i = 0; i < d->uniform_block_count; i++) {
    const GpuUniformBlockDesc& b = d->uniform_blocks[i];
    // A scene block needs 880 bytes per view, so for two views anything below 1760 counts as mono.
    if ((b.name_hash == h_scene || b.name_hash == h_scene_fs) && b.size < n * 880) mono = true;
  }
  if (!mono) return;
  // Having a multiview program for at least one stage lets the short blocks grow to the full size.
  // Without one the sizes stay as they are and the mismatch is logged.
  if (d->multiview_vs_code || d->multiview_fs_code) {
    for (u32 i = 0; i < d->uniform_block_count; i++) {
      GpuUniformBlockDesc& b = d->uniform_blocks[i];
      if ((b.name_hash == h_scene || b.name_hash == h_scene_fs) && b.size < n * 880) b.size = n * 880;
    }
    return;
  }
  LOG_ERROR(RCH, "renderer: pipeline % draws in a % view pass with a mono _SceneParams (load its QX_MULTIVIEW variant)", d->name ? d->name : "?", n);
}

// Ties the renderer to one asset system. Null is ignored and a repeat with the same system returns
// early, so the hooks are not registered twice; a second, different system asserts.
void renderer_register_asset_unloaders(RendererState* r, AssetSystem* assets) {
  if (!assets) return;
  QX_ASSERTF(!r->assets || r->assets == assets, "renderer_register_asset_unloaders: this renderer already follows another asset system");
  if (r->assets == assets) return;
  r->assets = assets;
  static const char* types[4] = {"ModelBlobAsset", "MaterialBlobAsset", "TextureBlobAsset", "HdrEnvironmentBlobAsset"};
  static const AssetUnloadFn hooks[4] = {renderer_unload_model_asset, renderer_unload_material_asset,
                                         renderer_unload_texture_asset, renderer_unload_hdr_environment_asset};
  // Types and hooks pair up by index, so both arrays must keep the same order. The renderer is
  // passed as the hooks' context.
  for (u32 k = 0; k < 4; k++) asset_register_unloader(assets, asset_type_hash(types[k]), hooks[k], r);
  renderer_install_asset_settings(r);
}

static const u32 blit_simple_mv_fs_words[] = {
#include "blit_simple_mv.frag.inc"
};

// Describes a full-screen copy: one linearly filtered texture into one R11G11B10F colour
// attachment, single-sampled and without depth. The multi-view twin is described in every case,
// but asked for just when the renderer draws several views outside TILE output.
static GpuPipeline make_blit_pipeline(RendererState* r) {
  GpuPipelineDesc d = {};
  d.name = "blit_simple";
  u32 vs_bytes = 0, fs_bytes = 0;
  d.vs_code = builtin_blit_simple_vs(&vs_bytes);
  d.vs_code_len = vs_bytes;
  d.fs_code = builtin_blit_simple_fs(&fs_bytes);
  d.fs_code_len = fs_bytes;
  d.texture_binding_count = 1;
  d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.texture_bindings[0].texture_binding = 0;
  d.texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d.sampler_binding_count = 1;
  d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.sampler_bindings[0].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
  d.cull_mode = GPU_CULL_NONE;
  d.depth_test = 0;
  d.depth_write = 0;
  d.no_depth = 1;
  d.color_attachment_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
  d.sample_count = 1;
  // The multi-view twin: the full-screen quad (a clipped triangle reaches only the first view on
  // lavapipe) and the fragment program reading the source array at the view index.
  u32 mv_vs_bytes = 0;
  d.multiview_vs_code = renderer_fullscreen_vs(2, &mv_vs_bytes, nullptr);
  d.multiview_vs_code_len = mv_vs_bytes;
  d.multiview_fs_code = blit_simple_mv_fs_words;
  d.multiview_fs_code_len = sizeof(blit_simple_mv_fs_words);
  // Zero until the twin is accepted, so after a failure the renderer still gets the mono pipeline
  // and this count records that no multi-view one exists.
  r->blit_view_count = 0;
  if (r->view_count >= 2 && r->output_mode != RENDERER_OUTPUT_TILE) {
    if (gpu_pipeline_desc_set_view_count(&d, r->view_count))
      r->blit_view_count = r->view_count;
    else
      LOG_ERROR(RCH, "renderer_init: blit_simple has no multiview twin; the stereo scene-colour copy is unavailable");
  }
  return gpu_make_pipeline(&d);
}

// 1. Device and memory: the shared arena, the copied description (output checks and the
// refusals of stereo FULL output), the state record and the feature registry's first lists.
static RendererState* init_state_record(const RendererInitDesc* in, RendererInitDesc** out_desc) {
  // Checked before any allocation, as everything after it assumes a device.
  QX_ASSERTF(gpu_created(),
             "renderer_init: gpu_init was never called: this run has no GPU device (--no-gpu, or QX_GRAPHICS_NONE in qx_app_config). An "
             "app that renders needs a GPU: run without --no-gpu (--offscreen renders without a window).");
  // Without a size from the caller the arena reserves 64 MiB (64 << 20 bytes).
  u64 arena_size = in && in->arena_size ? in->arena_size : (64ull << 20);
  Arena* arena = arena_create_loc(arena_size, 64 * 1024, __FILE__, __LINE__);
  QX_ASSERTF(arena, "renderer_init: the shared arena of % bytes could not be reserved", arena_size);
  arena_set_name(arena, "renderer: shared");
  arena_track_register(arena);
  // The description is copied into the arena so that `r->desc` outlives the caller's struct and
  // the checks can switch options off without changing it.
  RendererInitDesc* d = (RendererInitDesc*)arena_alloc(arena, sizeof(RendererInitDesc), 16, 1);
  if (in) *d = *in;
  init_check_output(d);
  // Must follow `init_check_output`, which may have lowered the view count to 1 or turned another
  // output mode into FULL.
  if (d->view_count >= 2 && d->output_mode == RENDERER_OUTPUT_FULL) {
    if (d->ssr_enabled) {
      LOG_ERROR(RCH, "renderer_init: %; off", "ssr_enabled is refused in stereo FULL output (the eyes would disagree)");
      d->ssr_enabled = 0;
    }
    check_stereo(&d->lens_flare_enabled, "lens_flare_enabled");
    check_stereo(&d->god_rays_enabled, "god_rays_enabled");
    check_stereo(&d->view_modes, "view_modes");
  }
  RendererState* r = (RendererState*)arena_alloc(arena, sizeof(RendererState), 64, 1);
  r->arena = arena;
  r->desc = d;
  // `RENDERER_QUALITY_COUNT` marks that no quality was asked for; a given level is capped at
  // ULTRA.
  r->quality_level = d->quality_set ? (d->quality_level > RENDERER_QUALITY_ULTRA ? RENDERER_QUALITY_ULTRA : d->quality_level) : RENDERER_QUALITY_COUNT;
  r->quality_level2 = 4;
  arena_allocator(&r->allocator, arena);
  r->features = (RendererFeatureRecord*)arena_alloc(arena, 16 * sizeof(RendererFeatureRecord), 16, 1);
  r->feature_capacity = 16;
  for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
    r->phase_lists[ph] = (u32*)arena_alloc(arena, 8 * 4, 4, 1);
    r->phase_list_capacity[ph] = 8;
  }
  // Zero is a valid feature index, so "none recording" needs -1; `renderer_check_upload_context`
  // tests for it.
  r->recording_feature = -1;
  *out_desc = d;
  return r;
}

// 2-3. Output decisions (mode, views, coverage), the uniform blocks and feature inputs, then the
// render mode and sample count.
static void init_output_and_mode(RendererState* r, const RendererInitDesc* d) {
  Arena* arena = r->arena;
  // DIRECT is stored as TILE plus this flag, so tests of `r->output_mode` against TILE cover both
  // modes.
  r->direct = d->output_mode == RENDERER_OUTPUT_DIRECT;
  r->output_mode = r->direct ? RENDERER_OUTPUT_TILE : d->output_mode;
  r->view_count = d->view_count;
  r->output_coverage = d->output_coverage && r->output_mode == RENDERER_OUTPUT_TILE && r->view_count >= 2;
  if (d->output_coverage && !r->output_coverage && !r->direct)
    LOG_ERROR(RCH, "renderer_init: output_coverage needs stereo TILE output (view_count 2); none");
  r->frame_scale[0] = 2.0f, r->frame_scale[1] = 1.0f, r->frame_scale[2] = 1.0f;
  r->uniform_blocks = (RendererUniformBlock*)arena_alloc(arena, 8 * sizeof(RendererUniformBlock), 16, 1);
  r->uniform_block_capacity = 8;
  renderer_feature_inputs_init(r);

  // 3. Render mode and samples
  r->sample_count = gpu_pick_sample_count(d->msaa_samples ? d->msaa_samples : 1);
  r->render_mode = d->gbuffer_enabled ? RENDERER_MODE_GBUFFER : RENDERER_MODE_FORWARD;
  r->motion_vectors_needed = d->gbuffer_enabled || d->motion_vectors;
  r->view_mask = 1;
  r->transparent_writes_depth = 0xFFFFFFFFu;  // no transparent draw collected yet
  if (d->view_modes) LOG_WARN(RCH, "renderer: view_modes is a development feature; off in this build");
  // Modes other than FORWARD are single-sampled, which overrides the count picked above; it must
  // stand before the pipeline hook and the scene read the count.
  if (r->render_mode != RENDERER_MODE_FORWARD) r->sample_count = 1;
  // The pipeline's alpha-to-coverage switch exists on every device.
  r->alpha_coverage = d->alpha_coverage == RENDERER_ALPHA_COVERAGE_HW ? RENDERER_ALPHA_COVERAGE_HW : RENDERER_ALPHA_COVERAGE_MASK;
}

// 4-5. Output size and upscaler (the render size follows), the clear colour and the pre-pass
// flags.
static void init_output_size(RendererState* r, const RendererInitDesc* d) {
  // Derives the output size first, then the scales and upscaler choice, then the render size, and
  // last the final render mode. Each part reads fields the earlier ones set.
  r->output_target = d->output_target;
  r->has_output_target = (d->output_target >> 32) != 0;
  if (r->has_output_target) {
    gpu_get_render_target_info(&r->output_info, d->output_target);
    r->output_format = gpu_get_render_target_format(d->output_target, 0);
  }
  if (!r->has_output_target) {
    WindowMetrics m = {};
    qx_window_metrics(&m);
    r->output_width = m.width;
    r->output_height = m.height;
    // Window metrics come with a pixel ratio, and a missing one counts as 1. A target's size is
    // taken as pixels, hence the fixed scale of 1 in the other branch.
    r->output_scale = m.dpr > 0.0f ? m.dpr : 1.0f;
  } else {
    r->output_width = d->output_width;
    r->output_height = d->output_height;
    r->output_scale = 1.0f;
  }
  // NaN, infinity, zero, negative values and anything above 1 all become 1.
  r->render_scale = finite_positive(d->render_scale) && d->render_scale <= 1.0f ? d->render_scale : 1.0f;
  // The free upscale scale falls back to the description's render scale: with no usable upscale
  // scale and a render scale of 0.75 it becomes 0.75. With neither usable, or a value above 1, it
  // is 1.
  f32 us = finite_positive(d->upscale_scale) ? d->upscale_scale : finite_positive(d->render_scale) ? d->render_scale : 0.0f;
  r->upscale_scale = us > 0.0f && us <= 1.0f ? us : 1.0f;
  // Tests for GBUFFER, so it has to run before the mode can turn into TAAU below.
  r->upscaling = d->upscale && r->render_mode == RENDERER_MODE_GBUFFER;
  if (r->upscaling) {
    // Quality and preset run in opposite directions: level 0 takes preset 3, which renders at half
    // size in the ratio table, and level 3 takes preset 0, full size.
    static const u32 by_quality[4] = {3, 2, 1, 0};
    r->upscale_preset = d->quality_set ? by_quality[r->quality_level < 4 ? r->quality_level : 3] : d->upscale_quality;
  } else {
    r->upscale_preset = 5;
  }
  r->hw_upscaler_wanted = d->hardware_upscaler && !d->software_upscaler;
  if (r->hw_upscaler_wanted) gpu_temporal_upscaler_preload();
  r->software_upscaler = d->software_upscaler;
  memcpy(r->temporal_settings, d->temporal_settings, sizeof(r->temporal_settings));
  renderer_compute_render_size(r);
  // TAAU follows from the computed size and not just from the switch: GBUFFER with a render scale
  // of 0.75 on 1920 pixels renders 1440, a ratio below 1, and changes mode as well.
  if (r->render_mode == RENDERER_MODE_GBUFFER && (r->upscaling || r->render_ratio < 1.0f)) r->render_mode = RENDERER_MODE_TAAU;
  // Set after the first size computation, so the cap at the output size takes effect from the next
  // one.
  r->keep_render_within_output = 1;

  // 5. Clear colour and pre-pass flags
  for (u32 k = 0; k < 3; k++) r->clear_color[k] = renderer_srgb_to_linear(d->clear_color[k]);
  r->clear_color_w = d->clear_color_w;
  memcpy(&r->clear_color[3], &d->clear_color_w, 4);
  // GTAO needs the normals, so enabling it turns on their pre-pass even when that switch is off.
  r->prepass_normals = d->prepass_normals || d->gtao_enabled;
  r->depth_prepass = d->depth_prepass;
}

// 6. The main pipeline (the description's, else forward3d) told the sample count, and the
// neutral textures.
static void init_main_pipeline(RendererState* r, const RendererInitDesc* d) {
  // Leaves the main pipeline in `pipelines[0]`, from the description or from the built-in forward
  // one. The block after it depends on that slot being filled.
  if (d->main_pipeline) {
    QX_ASSERTF(r->view_count < 2 || d->main_pipeline->stereo, "renderer_init: the main pipeline % is not stereo; view_count is %",
               d->main_pipeline->name ? d->main_pipeline->name : "?", r->view_count);
    RendererPipeline* pl = renderer_register_pipeline(r, d->main_pipeline);
    QX_ASSERTF(pl, "renderer_init: the main pipeline % is invalid", d->main_pipeline->name ? d->main_pipeline->name : "?");
    pl->index = 0;
    r->pipelines[0] = pl;
  } else {
    forward3d_select_pass_table(r);
  }
  {
    RendererPipeline* main = r->pipelines[0];
    if (main->desc.sample_count_hook) {
      // Runs once the sample count is final. The hook also receives `msaa_state`, whose entry 1
      // later decides in `init_pools_and_blit` whether a depth pre-pass pipeline is made.
      main->desc.sample_count_hook(r, main->user, r->sample_count, r->msaa_state);
      // The targets were shaped at registration, before the hook named the passes that run (the
      // structure pass's target with the normals GTAO and SSR read is made only now).
      u32 changed = 0;
      renderer_rebuild_pipeline_targets(r, main, &changed);
    }
  }
  renderer_neutral_textures_create(r);
}

// 8-11. Pools and GPU buffers, the LOD settings, the scene colour copy, the blit pipeline and,
// when a pre-pass runs, the depth pre-pass pipeline.
static void init_pools_and_blit(RendererState* r, RendererInitDesc* d) {
  RendererDeviceLimits limits = {renderer_device_storage_range(), gpu_max_buffer_size()};
  // Outside any lanes the count can be 0, and the pools are then planned for one.
  u32 lanes = lane_count();
  renderer_pool_plan(d, lanes ? lanes : 1, &limits, r->motion_vectors_needed, &r->plan);
  renderer_pools_create(r, d);
  for (u32 q = 0; q < 4; q++) {
    r->lod_scales[q][0] = r->lod_scales[q][1] = 1.0f;
    r->lod_switch[q] = 1;
  }

  // 11. Scene colour copy and the blit pipeline
  r->scene_color_copy = d->scene_color_copy_enabled;
  f32 sc = d->scene_color_copy_scale;
  // Above 1 is cut to 1, while zero, negative, NaN and infinite values select half size.
  r->scene_color_copy_scale = sc > 1.0f && sc <= FLT_MAX ? 1.0f : finite_positive(sc) ? sc : 0.5f;
  r->scene.sample_count = r->sample_count;
  r->scene_dirty = 1;
  r->blit_pipeline = make_blit_pipeline(r);
  // The depth pre-pass pipeline, when a pre-pass runs.
  if (r->msaa_state[1]) renderer_phase_state(r)->prepass_pipeline = renderer_prepass_pipeline_create(r);
}

// 12. The neutral targets: the 1 x 1 default depth, and the default views of stereo output.
static void init_neutral_targets(RendererState* r) {
  GpuRenderTargetDesc dd = {};
  dd.name = "renderer: default depth (shadow off)";
  dd.width = dd.height = 1;
  dd.depth_only = 1;
  dd.needs_depth = 1;
  dd.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  r->default_depth = gpu_make_render_target(&dd);
  if (r->view_count >= 2 && r->output_mode != RENDERER_OUTPUT_TILE) {
    GpuRenderTargetDesc vd = {};
    vd.name = "renderer: default views (stereo neutrals)";
    vd.width = vd.height = 1;
    vd.color_count = 1;
    vd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    vd.needs_depth = 1;
    vd.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    vd.view_count = r->view_count;
    r->default_views = gpu_make_render_target(&vd);
  }
}

// 16. The view-modes feature (mono FULL output only).
static void init_view_modes_feature(RendererState* r) {
  if (r->output_mode != RENDERER_OUTPUT_TILE && r->view_count < 2) {
    RendererFeatureDesc vm = {};
    vm.name = "qx_view_modes";
    vm.record[RENDERER_PHASE_OVERLAY] = renderer_view_modes_record;
    vm.order = -999999;
    r->view_modes_feature = renderer_add_feature(r, &vm);
  }
}

// 17. The blendshape system in its own pool.
static void init_blendshape_system(RendererState* r, const RendererInitDesc* d) {
  // A separate arena of 4 MiB (4 << 20). The `Allocator` record itself is placed in the shared
  // arena rather than on the stack, so its address stays valid after this function returns.
  Arena* bs_arena = renderer_pool_arena(r, 4u << 20, 4096, "renderer: blendshape_sys");
  Allocator* bs_alloc = (Allocator*)arena_alloc(r->arena, sizeof(Allocator), 16, 1);
  arena_allocator(bs_alloc, bs_arena);
  r->blendshape_system = renderer_blendshape_system_create(bs_alloc, &d->blendshape, (u32)r->plan.gm, 0);
}

// 18-20. Asset hooks, the engine's system entry, console commands, and the render facts the
// performance overlay shows.
static void init_register(RendererState* r, const RendererInitDesc* d) {
  renderer_register_asset_unloaders(r, d->assets);
  // Without a running engine the renderer still works, but is not entered as a system.
  if (qx_engine()) qx_system_register("RendererState", r);
  qx_command_register("rperf", renderer_rperf_command, r);
  qx_command_register("quality_target_fps", renderer_quality_target_fps_command, r);

  // A snapshot of the sizes and quality at start-up, so it must follow the render size computation
  // and the quality setup.
  PerfRenderInfo info = {};
  info.quality = r->quality_level;
  info.render_width = r->render_width;
  info.render_height = r->render_height;
  info.display_width = r->output_width;
  info.display_height = r->output_height;
  info.upscaler = r->upscaling ? "software" : "none";
  perf_render_info_set(&info);
}

// Runs the steps in dependency order, reading the corrected copy `d` and not `in` after the first
// one. Optional features are added when their switch survived the checks. The pipeline, pools and
// neutral targets exist before the first feature is added.
RendererState* renderer_init(const RendererInitDesc* in) {
  RendererInitDesc* d = nullptr;
  RendererState* r = init_state_record(in, &d);
  init_output_and_mode(r, d);
  init_output_size(r, d);
  init_main_pipeline(r, d);
  init_pools_and_blit(r, d);
  init_neutral_targets(r);

  // 12a. The atmosphere with its inline settings (the defaults unless its bottom radius lies below
  // its top), the clouds with theirs (the defaults unless the weather tile has a size)
  if (d->atmosphere_enabled) {
    // The description carries feature settings as plain words, copied into the typed struct here.
    // The assert keeps that copy from reading past the words if the struct grows; the blocks below
    // follow the same pattern.
    static_assert(sizeof(SkyAtmosphereParams) <= sizeof(RendererAtmosphereSettings), "atmosphere settings words");
    SkyAtmosphereParams ap;
    memcpy(&ap, &d->atmosphere_settings, sizeof(ap));
    renderer_atmosphere_add(r, &r->allocator, &ap);
  }
  if (d->clouds_enabled) {
    static_assert(sizeof(CloudsParams) <= sizeof(RendererCloudSettings), "cloud settings words");
    CloudsParams cp;
    memcpy(&cp, &d->cloud_settings, sizeof(cp));
    renderer_clouds_add(r, &r->allocator, cp.weather_tile_size > 0.0f ? &cp : nullptr);
  }

  // 12b. The height fog with its inline settings (the defaults unless their density is positive)
  if (d->fog_enabled) {
    static_assert(sizeof(HeightFogParams) <= sizeof(RendererFogSettings), "fog settings words");
    HeightFogParams fp;
    memcpy(&fp, &d->fog_settings, sizeof(fp));
    renderer_fog_add(r, &r->allocator, fp.density > 0.0f ? &fp : nullptr);
  }

  // 12b'. The temporal feature in the gbuffer and TAAU modes (before the shadows and the lights). The
  // temporal settings words are: request mobile, request desktop, depth from the target.
  if (r->render_mode != RENDERER_MODE_FORWARD) {
    // Read once so that both fields agree. Hardware wanted but still loading gives `no_hardware` 1
    // and `promote_when_loaded` 1; wanted and loaded gives 0 and 0; not wanted gives 1 and 0.
    bool loading = gpu_temporal_upscaler_loading();
    TemporalSettings ts = {};
    ts.no_hardware = !r->hw_upscaler_wanted || loading ? 1u : 0u;
    ts.request_mobile = r->temporal_settings[0];
    ts.request_desktop = r->temporal_settings[1];
    ts.depth_from_target = r->temporal_settings[2];
    ts.promote_when_loaded = r->hw_upscaler_wanted && loading ? 1u : 0u;
    renderer_taa_add(r, &r->allocator, &ts);
  }

  // 12c. Bloom on its switch, with the bloom description that follows it.
  if (d->bloom_enabled) {
    static_assert(sizeof(RendererBloomDesc) <= sizeof(RendererBloomSettings), "bloom settings words");
    RendererBloomDesc bd;
    memcpy(&bd, &d->bloom_settings, sizeof(bd));
    renderer_bloom_add(r, &r->allocator, &bd);
  }
  // 12c'. Depth of field (it reads the frame's post-processing members), lens flares and god rays
  // with their optional parameters, each on its switch.
  if (d->dof_enabled) renderer_dof_add(r, &r->allocator);
  // The setting is an address held in an integer field. Zero becomes a null pointer, and any other
  // value must point to live parameters when this call is made.
  if (d->lens_flare_enabled) renderer_lens_flare_add(r, &r->allocator, (const LensFlareParams*)(uintptr_t)d->lens_flare_setting);
  if (d->god_rays_enabled) renderer_god_rays_add(r, &r->allocator, (const GodRaysParams*)(uintptr_t)d->god_rays_setting);

  // 12d. Auto exposure on its switch; its settings only when their limits make a range.
  if (d->auto_exposure_enabled) {
    static_assert(sizeof(AutoExposureParams) <= sizeof(RendererExposureSettings), "exposure settings words");
    AutoExposureParams ep;
    memcpy(&ep, &d->exposure_settings, sizeof(ep));
    // Limits of 0 and 0, as in an unfilled description, make no range, so null is passed instead
    // of the settings.
    renderer_exposure_add(r, &r->allocator, ep.limit_min_ev < ep.limit_max_ev ? &ep : nullptr);
  }

  // 13. Shadows: the flag, then the shadows feature with the shadow settings (its caster program
  // and atlas; the caster pass draws through them)
  r->shadows_enabled = d->shadows_enabled;
  // Reset before the shadows feature is added, so an index stored during that call is not
  // overwritten.
  r->shadow_pass_index = -1;
  if (d->shadows_enabled) {
    static_assert(sizeof(RendererShadowsDesc) <= sizeof(RendererShadowSettings), "shadow settings words");
    RendererShadowsDesc sd;
    memcpy(&sd, &d->shadow_settings, sizeof(sd));
    r->startup_shadows_feature = renderer_shadows_add(r, &r->allocator, &sd);
  }

  // 14. Bone palette, then the three standard materials
  renderer_bone_palette_create(r);
  renderer_standard_materials_create(r);
  init_view_modes_feature(r);
  if (d->max_lights) renderer_lights_add(r, d->max_lights);
  renderer_decals_add(r, d->max_decals, d->assets);
  // 14b. Water with its inline settings (the defaults unless they name waves), then the skybox
  // always, after the shadows
  if (d->water_enabled) {
    static_assert(sizeof(WaterParams) <= sizeof(RendererWaterSettings), "water settings words");
    WaterParams wp;
    memcpy(&wp, &d->water_settings, sizeof(wp));
    renderer_water_add(r, &r->allocator, wp.wave_count ? &wp : nullptr);
  }
  renderer_skybox_add(r, &r->allocator);
  if (d->gtao_enabled) {
    static_assert(sizeof(RendererGtaoDesc) <= sizeof(RendererGtaoSettings), "gtao settings words");
    RendererGtaoDesc gd;
    memcpy(&gd, &d->gtao_settings, sizeof(gd));
    renderer_gtao_add(r, &r->allocator, &gd);
  }
  if (d->ssr_enabled) {
    static_assert(sizeof(SsrParams) <= sizeof(RendererReflectionSettings), "reflection settings words");
    SsrParams sp;
    memcpy(&sp, &d->reflection_settings, sizeof(sp));
    renderer_ssr_add(r, &r->allocator, sp.max_steps ? &sp : nullptr);
  }
  if (d->reflection_probes_enabled) {
    static_assert(sizeof(RendererReflectionProbesInitDesc) <= sizeof(RendererProbeSettings), "probe settings words");
    RendererReflectionProbesInitDesc pd;
    memcpy(&pd, &d->probe_settings, sizeof(pd));
    renderer_reflection_probes_add(r, &r->allocator, &pd);
  }

  // 15. Exposure defaults (the final chain comes with its feature)
  r->ev100 = 15.0f;
  // Matches the EV of 15 above: 1 / (1.2 * 2^15), with 1/1.2 = 0.8333333 and 2^15 = 32768. Change
  // both together.
  r->scene.pre_exposure = 0.8333333f / 32768.0f;
  r->scene_dirty = 1;

  init_blendshape_system(r, d);
  renderer_scene_defaults(r);
  renderer_frame_init(r);
  renderer_final_init(r, d);
  renderer_quality_start(r, d);
  // Comes last so that the asset hooks, the system entry and the console commands receive a fully
  // built renderer.
  init_register(r, d);
  return r;
}
