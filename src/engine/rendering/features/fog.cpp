// The distance fog and the height fog: their _QxFogInput blocks, the height fog's optical depth
// and its froxel slice distribution.
#include "engine/rendering/features/fog.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/shadows.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Two alternative fogs fill the same "_QxFogInput" block and claim the same lighting slots, so
// adding the height fog removes the distance fog, and fog_set_distance backs off when the slot is
// taken. The distance fog uploads its block only when it is set. The height fog uploads a
// closed-form block in each prepare; after the depth prepass it may also fill a froxel volume and
// upload the block again with the volume's words. The volume blends with its previous frame, so
// its textures, matrices and slice constants have to stay in step and are invalidated together by
// a resize or a history reset.
static constexpr const char* k_fog = "qx_fog";
static constexpr const char* k_height_fog = "qx_height_fog";

void fog_desc_defaults(HeightFogParams* out) {
  memset(out, 0, sizeof(*out));
  out->density = 0.0025f;
  out->base_height = 0.0f;
  // At this rate the density 50 units above base_height is one thousandth of that at the base.
  out->height_falloff = 0.13815494f;  // ln(1000) / 50
  out->albedo = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
  out->anisotropy = 0.0f;
  out->start_distance = 0.0f;
  out->max_opacity = 1.0f;
  out->max_distance = 5000.0f;
  out->volume_distance = 64.0f;
  out->slice_uniformity = 0.75f;
}

// ---- distance fog ---------------------------------------------------------------------------------

FogInputBlock fog_distance_block(const RendererFogDesc* d) {
  FogInputBlock b = {};
  // A null description gives an all-zero block.
  if (!d) return b;
  b.color[0] = renderer_srgb_to_linear(d->color.r);
  b.color[1] = renderer_srgb_to_linear(d->color.g);
  b.color[2] = renderer_srgb_to_linear(d->color.b);
  b.density = d->density;
  b.start = d->start;
  b.end = d->end;
  // A mode past RENDERER_FOG_EXP2 is turned into off instead of reaching the shaders.
  b.mode = d->mode <= RENDERER_FOG_EXP2 ? d->mode : (u32)RENDERER_FOG_OFF;
  b.sky_unfogged = d->sky_unfogged ? 1u : 0u;
  return b;
}

// Rebuilds and uploads in one step. The distance fog has no prepare or record callback, so the
// block it sets here stays until the next call.
static void distance_fog_op_set(void* user, const RendererFogDesc* desc) {
  DistanceFogFeature* f = (DistanceFogFeature*)user;
  f->block = fog_distance_block(desc);
  renderer_set_uniforms(f->renderer, f->feature, "_QxFogInput", &f->block, sizeof(f->block));
}

static const RendererFogOps k_distance_fog_ops = {distance_fog_op_set};

DistanceFogFeature* renderer_distance_fog_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_fog) : 0;
  DistanceFogFeature* f = h ? (DistanceFogFeature*)renderer_feature_user_data(r, h) : nullptr;
  // The address of the ops table serves as a type tag: a feature registered under the same name by
  // other code gives null instead of a wrong cast.
  return f && f->ops == &k_distance_fog_ops ? f : nullptr;
}

// Frees through the renderer's allocator because fog_set_distance took the memory from it.
static void distance_fog_destroy(RendererState* r, void* user) { r->allocator.free(r->allocator.ctx, user); }

void fog_set_distance(RendererState* r, const RendererFogDesc* desc) {
  if (!r) return;
  if (!renderer_find_feature(r, k_fog)) {
    if (renderer_find_lighting_slot_provider(r, 7)) return;  // the height fog (or another) owns the fog slot
    DistanceFogFeature* f = (DistanceFogFeature*)r->allocator.alloc(r->allocator.ctx, sizeof(DistanceFogFeature), 16, 1);
    if (!f) return;
    f->ops = &k_distance_fog_ops;
    f->renderer = r;
    RendererFeatureDesc fd = {};
    fd.name = k_fog;
    fd.user_data = f;
    fd.destroy = distance_fog_destroy;
    fd.lighting_slots = RENDERER_FOG_SLOT_MASK;
    fd.order = -1000000;
    f->feature = renderer_add_feature_and_sync(r, &fd);
    if (!f->feature) {
      r->allocator.free(r->allocator.ctx, f);
      return;
    }
  }
  // Looked up again so that a new and an existing feature take the same path. A null desc keeps
  // the feature and uploads the zeroed block.
  DistanceFogFeature* f = renderer_distance_fog_feature(r);
  if (f) distance_fog_op_set(f, desc);
}

// ---- height fog -----------------------------------------------------------------------------------

f32 height_fog_optical_depth(const HeightFogParams* fog, f32 y0, f32 v, f32 length) {
  // The density is constant below base_height and falls exponentially above it. Working from the
  // lower end and the absolute slope lets rising and falling rays share one formula. With the
  // default fog, y0 = -10, v = 0.5 and length 100, the ray spends 20 units below and 80 above; k
  // is about 5.53, factor about 0.18, and the depth is 0.0025 x (20 + 14.4), about 0.086.
  const f32 lowest = fminf(y0, y0 + v * length);
  const f32 av = fabsf(v);
  f32 below = 0.0f;
  if (lowest < fog->base_height) {
    // A level ray would divide by almost zero below; starting under the base, it stays there for
    // its whole length.
    if (av < 0.000001f) {
      below = length;
    } else {
      below = (fog->base_height - lowest) / av;
      // Capped at the ray's length, for a ray that ends before it rises out of the constant part.
      below = below < 0.0f ? 0.0f : below > length ? length : below;
    }
  }
  const f32 above = length - below;
  const f32 k = fog->height_falloff * av * above;
  // The mean of exp(-x) for x from 0 to k. For small k the quotient loses its digits and is 0 / 0
  // at k = 0, so the series 1 - k/2 + k^2/6 takes over.
  const f32 factor = k >= 0.001f ? (1.0f - expf(-k)) / k : 1.0f - (0.5f - k / 6.0f) * k;
  // The exponential is the density where the upper part begins: 1 when the ray starts under the
  // base, less when its lowest point is already above it.
  return fog->density * (below + expf(-fog->height_falloff * fmaxf(lowest - fog->base_height, 0.0f)) * above * factor);
}

FogSlices fog_slices(f32 n, f32 far_plane, f32 volume_distance, f32 slice_uniformity) {
  FogSlices s = {};
  // The volume never reaches past the far plane, even when volume_distance asks for more.
  const f32 f = fminf(n + volume_distance, far_plane);
  // A higher uniformity gives a smaller h and more even slices: 0.75 gives 0.5. At 1 the floor of
  // 0.001 prevents a division by zero and leaves the spacing almost linear.
  s.h = fmaxf(2.0f - 2.0f * slice_uniformity, 0.001f);
  const f32 l = log2f((f - n) * s.h + 1.0f);
  // The slice position is s = encode[0] + encode[1] x log2(z - encode[2]), and decode is its
  // inverse, z = decode[0] x 2^(s x decode[1]) + decode[2]. With h = 0.5 over 64 units, l =
  // log2(33), about 5.04, and s = 0.5 lies about 9.5 units past the near plane, so near slices are
  // thinner. Both sets must come from the same call.
  s.encode[0] = log2f(s.h) / l;
  s.encode[1] = 1.0f / l;
  s.encode[2] = n - 1.0f / s.h;
  s.decode[0] = 1.0f / s.h;
  s.decode[1] = l;
  s.decode[2] = n - 1.0f / s.h;
  s.far_distance = f;
  return s;
}

FogInputBlock height_fog_block(const HeightFogParams* p, i32 origin_y) {
  // The volume words stay zero, which selects the closed form until height_fog_record fills them
  // in.
  FogInputBlock b = {};
  b.color[0] = renderer_srgb_to_linear(p->albedo.r);
  b.color[1] = renderer_srgb_to_linear(p->albedo.g);
  b.color[2] = renderer_srgb_to_linear(p->albedo.b);
  b.density = p->density;
  b.start = p->start_distance;
  b.mode = RENDERER_FOG_HEIGHT;
  // Moves the base into the same frame as the scene positions when the origin is not at height 0.
  b.base_height = p->base_height - (f32)origin_y;
  b.height_falloff = p->height_falloff;
  b.anisotropy = p->anisotropy;
  b.max_distance = p->max_distance;
  b.max_opacity = p->max_opacity;
  return b;
}

// ---- the froxel volume ----------------------------------------------------------------------------

static const u32 fog_froxel_words[] = {
#include "fog_froxel.comp.inc"
};

// A cycle of 7 offsets. The depth parts are the odd fourteenths from 1/14 to 13/14, each used
// once, so one cycle samples a slice evenly; the x and y parts come in opposite pairs and sum to
// zero.
void fog_froxel_jitter(u32 frame, f32 out[3]) {
  static const f32 k[7][3] = {{0.0f, 0.0f, 7.0f / 14.0f},
                              {-0.3294593f, -0.0882784f, 3.0f / 14.0f},
                              {0.3294593f, 0.0882784f, 11.0f / 14.0f},
                              {-0.0882784f, -0.3294593f, 5.0f / 14.0f},
                              {0.0882784f, 0.3294593f, 9.0f / 14.0f},
                              {0.2411809f, -0.2411809f, 1.0f / 14.0f},
                              {-0.2411809f, 0.2411809f, 13.0f / 14.0f}};
  memcpy(out, k[frame % 7], sizeof(k[0]));
}

static GpuComputePipeline fog_froxel_program() {
  GpuComputePipelineDesc cd = {};
  cd.name = "fog_froxel";
  cd.cs_code = fog_froxel_words, cd.cs_code_len = sizeof(fog_froxel_words);
  cd.uniform_block_count = 1;
  cd.uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(FogFroxelParams), 0, 0, renderer_fnv1a32("_FogFroxelParams")};
  // The two images are the volume and the new history, and the two textures the old history and
  // the shadow depth. fog_volume_dispatch must bind them in this order.
  cd.storage_image_count = 2;
  for (u32 i = 0; i < 2; i++) cd.storage_images[i] = {i, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  cd.texture_binding_count = 2;
  cd.texture_bindings[0].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[0].texture_binding = 0;
  cd.texture_bindings[1].stage = GPU_STAGE_COMPUTE, cd.texture_bindings[1].texture_binding = 1;
  cd.texture_bindings[1].is_depth = 1;  // the shadow atlas
  cd.sampler_binding_count = 2;
  cd.sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  cd.sampler_bindings[1] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 1, 0, 0};  // the shadow atlas's texels
  cd.thread_group_x = 8, cd.thread_group_y = 8, cd.thread_group_z = 1;
  cd.compile_async = 1;
  return gpu_make_compute_pipeline(&cd);
}

static void fog_volume_drop_textures(FogVolume* v) {
  GpuTexture* textures[] = {&v->volume, &v->history[0], &v->history[1]};
  for (GpuTexture* t : textures)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  // These flags describe the textures' contents and have to fall with them, or the next frame
  // would blend with a history that is gone.
  v->history_valid = 0;
  v->has_volume = 0;
}

// Returns true when the stored size changed, also when the volume was dropped or could not be
// made, and false when nothing had to be done.
bool fog_volume_resize(FogVolume* v, u32 w, u32 h, u32 slices, u32 views) {
  views = views < 1 ? 1u : views > FOG_VOLUME_MAX_VIEWS ? FOG_VOLUME_MAX_VIEWS : views;
  // One zero dimension means no volume at all; normalising them all lets repeated requests for
  // none compare equal below.
  if (!w || !h || !slices) w = h = slices = 0, views = 1;
  // A zeroed struct has views 0, which counts as 1. A size whose textures failed is remembered
  // too, so it is not tried again until the size changes.
  if (v->width == w && v->height == h && v->slices == slices && (v->views ? v->views : 1u) == views) return false;
  fog_volume_drop_textures(v);
  v->width = w, v->height = h, v->slices = slices, v->views = views;
  if (!w) return true;
  if (!v->froxel) v->froxel = fog_froxel_program();
  // A one-texel depth target that fills the shadow binding when there is no atlas. Like the
  // program, it outlives a resize.
  if (!v->fallback_depth) {
    GpuRenderTargetDesc rd = {};
    rd.name = "height fog fallback depth";
    rd.width = rd.height = 1;
    rd.needs_depth = 1;
    rd.depth_output = 1;
    v->fallback_depth = gpu_make_render_target(&rd);
  }
  // The views are stacked along the depth: 64 slices for two views make 128, and the second view
  // starts at slice 64.
  const GpuStorageTextureDesc d = {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, slices * views, 1, 1};
  v->volume = gpu_make_storage_texture(&d);
  v->history[0] = gpu_make_storage_texture(&d);
  v->history[1] = gpu_make_storage_texture(&d);
  // All three textures or none: the pass needs each of them, so a partial set is dropped.
  if (!v->volume || !v->history[0] || !v->history[1]) {
    LOG_WARN("features", "height_fog: the froxel volume could not be made at % x % x %", w, h, slices * views);
    fog_volume_drop_textures(v);
  }
  return true;
}

void fog_volume_destroy(FogVolume* v) {
  fog_volume_drop_textures(v);
  if (v->froxel) gpu_destroy_compute_pipeline(v->froxel);
  if (v->fallback_depth) gpu_destroy_render_target(v->fallback_depth);
  *v = {};
}

// The grid from the render size and the slice count, one grid per view when the views are drawn
// together (the lit surfaces of both read the one volume). The froxel program is
// not a requirement of the feature: while it compiles the feature stays on with the closed form
// (the volume word 0) and reports itself busy.
static void fog_volume_configure(RendererState* r, HeightFogFeature* f) {
  // Nothing can be published before the feature has its handle; renderer_fog_add repeats the
  // quality call once it is stored.
  if (!gpu_created() || !f->feature) return;
  u32 w = 0, h = 0, slices = 0;
  // Rounds up so that the grid covers the right and bottom edges: 1920 x 1080 with tiles of 8
  // gives 240 x 135. Zero slices leave all three at 0, and the resize then drops the volume.
  if (f->slices && f->tile && r->render_width && r->render_height) {
    w = (r->render_width + f->tile - 1) / f->tile, h = (r->render_height + f->tile - 1) / f->tile;
    slices = f->slices;
  }
  const u32 views = renderer_multiview_count(r) >= 2 ? 2u : 1u;
  fog_volume_resize(&f->volume, w, h, slices, views);
  // Published once a pass has written it (a volume never written is not in a readable state).
  f->published = f->volume.has_volume ? f->volume.volume : 0;
  // Zero is published as well, because the resize may have destroyed the texture published before.
  renderer_feature_publish(r, f->feature, "qx_fog_volume", f->published);
}

// The main light's cascades as the froxel pass reads them: each cascade's view-projection, its atlas
// rectangle divided by the atlas size (size, offset), the world size of one of its texels (2 over
// the length of the matrix's first row times the rectangle's width in texels) and the distance
// fade of the lit surfaces. Returns the atlas, or 0 (no cascades) without shadows.
static GpuTexture fog_shadow_inputs(RendererState* r, FogFroxelParams* p) {
  // Set first, so that each early return below leaves the parameters without shadows.
  p->shadow_count = 0;
  ShadowsFeature* sf = renderer_shadows_feature(r);
  if (!sf || !sf->enabled || !sf->system.atlas) return 0;
  const ShadowInputBlock& b = sf->system.input;
  const GpuTexture atlas = gpu_get_render_target_depth(sf->system.atlas);
  const u32 count = b.cascade_count < 4u ? b.cascade_count : 4u;
  if (!atlas || count == 0) return 0;
  for (u32 c = 0; c < count; c++) {
    memcpy(p->shadow_view_proj[c], b.shadow_view_proj[c], sizeof(p->shadow_view_proj[c]));
    const f32* ma = b.cascade_atlas_mul_add[c];  // already fractions of the atlas
    memcpy(p->shadow_rect[c], ma, sizeof(p->shadow_rect[c]));
    const f32* m = b.shadow_view_proj[c];
    // The length of the matrix's first row is the clip units per world unit. Clip space is 2 wide,
    // so a row of 0.02 spans 100 units; over a rectangle of 2048 texels, one texel is about 0.049.
    // A zero row or width gives 0 instead of a division by zero.
    const f32 row = sqrtf(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
    const f32 width = b.shadow_atlas_resolution_rcp[0] > 0.0f ? ma[0] / b.shadow_atlas_resolution_rcp[0] : 0.0f;  // in texels
    p->shadow_texel[c] = row > 0.0f && width > 0.0f ? 2.0f / (row * width) : 0.0f;
  }
  p->shadow_fade[0] = b.shadow_fade[3];
  p->shadow_fade[1] = b.shadow_caster_fade[3];
  p->shadow_fade[2] = b.cascade_depth_m[0];
  p->shadow_fade[3] = b.shadow_fade_bias;
  p->shadow_count = count;
  return atlas;
}

// The froxel pass over this frame's views (false while its program or textures are not ready),
// in the main light's shadows when the shadow atlas is there. Each view marches its own camera's
// rays into its own slices and reprojects its own history; the slice distribution is the frame's.
static bool fog_volume_dispatch(RendererState* r, HeightFogFeature* f, const FogFroxelParams* base, u32 views) {
  FogVolume* v = &f->volume;
  // All the early returns come before the first dispatch and before the history moves on, so a
  // skipped frame leaves the previous volume and its matrices matched.
  if (!v->volume || !v->froxel || gpu_compute_pipeline_status(v->froxel) != 1) return false;
  // The two histories swap roles: one is written while the other holds the last pass.
  const GpuTexture write_history = v->history[v->history_index], read_history = v->history[v->history_index ^ 1u];
  if (!gpu_texture_is_ready(v->volume) || !gpu_texture_is_ready(write_history) || !gpu_texture_is_ready(read_history)) return false;
  FogFroxelParams p = *base;
  const FogSlices sl = fog_slices(r->scene.near_plane, r->scene.far_plane, f->params.volume_distance, f->params.slice_uniformity);
  v->current = sl;
  memcpy(p.decode, sl.decode, sizeof(p.decode));
  p.slices = v->slices;
  const bool history = v->history_valid != 0;
  // Without a history this frame's own constants stand in, here and for the matrix and camera
  // below, and history_used tells the program not to blend.
  memcpy(p.prev_encode, history ? v->prev_encode : sl.encode, sizeof(p.prev_encode));
  // The new sample weighs 1/7, in keeping with the 7-frame jitter cycle.
  p.history_weight = 6.0f / 7.0f;
  fog_froxel_jitter(v->frame, p.jitter);
  p.dims[0] = v->width, p.dims[1] = v->height, p.dims[2] = v->slices;
  p.history_used = history ? 1u : 0u;
  GpuTexture shadow = fog_shadow_inputs(r, &p);
  // The texture binding needs something valid even without shadows, so the one-texel target is
  // bound and the count of 0 keeps it from mattering.
  if (!shadow || !gpu_texture_is_ready(shadow)) {
    p.shadow_count = 0;
    shadow = v->fallback_depth ? gpu_get_render_target_depth(v->fallback_depth) : 0;
  }
  if (!shadow) return false;
  gpu_texture_barrier(shadow, GPU_ACCESS_READ);
  gpu_texture_barrier(v->volume, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(write_history, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(read_history, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(v->froxel);
  GpuComputeBindings b = {};
  b.image_count = 2;
  b.images[0] = {v->volume, 0};
  b.images[1] = {write_history, 0};
  b.texture_count = 2;
  b.textures[0] = read_history;
  b.textures[1] = shadow;
  gpu_apply_compute_bindings(&b);
  // The bindings are shared by the views because each one writes its own range of slices; only the
  // uniforms change between dispatches.
  for (u32 k = 0; k < views; k++) {
    SceneParams one;
    const SceneParams* s = &r->scene;
    if (views > 1) renderer_scene_params_for_view(r, k, &one), s = &one;
    memcpy(p.inv_view_proj_rot, s->inv_view_proj_rot.m, sizeof(p.inv_view_proj_rot));
    p.camera_pos[0] = s->camera_pos.x, p.camera_pos[1] = s->camera_pos.y, p.camera_pos[2] = s->camera_pos.z;
    p.near_plane = s->near_plane;
    p.depth_a = s->near_plane, p.depth_b = s->far_plane;
    // The unjittered matrices keep the camera's sub-pixel jitter out of the reprojection.
    memcpy(p.prev_view_proj, history ? v->prev_view_proj[k] : s->view_proj_unjittered.m, sizeof(p.prev_view_proj));
    if (history) memcpy(p.prev_camera_pos, v->prev_camera[k], sizeof(p.prev_camera_pos));
    else memcpy(p.prev_camera_pos, p.camera_pos, sizeof(p.prev_camera_pos));
    p.view_first_slice = k * v->slices;
    gpu_apply_compute_uniforms(0, &p, sizeof(p));
    // One group deep with a group depth of 1: a single invocation walks all the slices of its
    // column.
    gpu_dispatch((v->width + 7) / 8, (v->height + 7) / 8, 1);
    // Stored only after the old values have gone into the uniforms; earlier, the view would be
    // reprojected onto itself.
    memcpy(v->prev_view_proj[k], s->view_proj_unjittered.m, sizeof(v->prev_view_proj[k]));
    memcpy(v->prev_camera[k], p.camera_pos, sizeof(v->prev_camera[k]));
  }
  gpu_texture_barrier(v->volume, GPU_ACCESS_READ);
  gpu_texture_barrier(write_history, GPU_ACCESS_READ);
  v->frame++;
  // The texture just written becomes the history that the next pass reads.
  v->history_index ^= 1u;
  // Kept for two readers: the next pass's reprojection and height_fog_record, which hands it to
  // the lit surfaces.
  memcpy(v->prev_encode, sl.encode, sizeof(v->prev_encode));
  v->history_valid = 1;
  v->has_volume = 1;
  v->dispatches++;
  return true;
}

HeightFogFeature* renderer_height_fog_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_height_fog) : 0;
  return h ? (HeightFogFeature*)renderer_feature_user_data(r, h) : nullptr;
}

void height_fog_quality_changed(RendererState* r, u32 quality, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  f->tile = 8;
  // Below HIGH there are no slices, which drops the volume and leaves the closed form.
  f->slices = quality == RENDERER_QUALITY_ULTRA ? 128u : quality == RENDERER_QUALITY_HIGH ? 64u : 0u;
  fog_volume_configure(r, f);
}

static void height_fog_resize(RendererState* r, u32, u32, u32, u32, void* user) { fog_volume_configure(r, (HeightFogFeature*)user); }

static void height_fog_reset_history(RendererState*, u32, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  // The textures stay allocated; clearing both flags stops the blending and keeps the old contents
  // from the lit surfaces until a new pass has run.
  f->volume.history_valid = 0;
  f->volume.has_volume = 0;
}

static void height_fog_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  // This renderer keeps world positions whole: the scene origin is at height 0.
  f->block = height_fog_block(&f->params, 0);
  // Uploaded without volume words, so the frame has a usable block even when height_fog_record
  // returns early.
  renderer_set_uniforms(r, f->feature, "_QxFogInput", &f->block, sizeof(f->block));
}

// After the depth prepass: the froxel pass over the frame's views (a frame of two views drawn
// together fills each view's grid), then the block with the volume's slices. A frame whose view
// count the volume was not made for keeps the closed form.
static void height_fog_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  if (!ctx->camera) return;
  // Rebuilt from the parameters so that volume words from an earlier frame do not linger in the
  // block.
  f->block = height_fog_block(&f->params, 0);
  FogVolume* v = &f->volume;
  const u32 views = ctx->view_count >= 2 ? 2u : 1u;
  const bool fits = views == (v->views ? v->views : 1u);
  if (v->volume && fits) {
    const SceneParams& s = r->scene;
    const f32 albedo[3] = {f->block.color[0], f->block.color[1], f->block.color[2]};
    FogFroxelParams p = {};
    p.start_distance = f->params.start_distance;
    // The sun and ambient light as the lit surfaces see them (their intensities pre-exposed / pi).
    p.sun_toward[1] = 1.0f;
    if (s.lights.directional_count > 0) {
      const SceneDirectionalLight& d = s.lights.directional[0];
      const f32 len = sqrtf(d.direction.x * d.direction.x + d.direction.y * d.direction.y + d.direction.z * d.direction.z);
      // The light's direction points away from it, so it is negated. A zero-length direction keeps
      // the upward default set above.
      if (len > 0.0f) p.sun_toward[0] = -d.direction.x / len, p.sun_toward[1] = -d.direction.y / len, p.sun_toward[2] = -d.direction.z / len;
      const f32 c[3] = {d.color.x, d.color.y, d.color.z};
      // The factor of pi undoes the division noted above. The fog's albedo is multiplied in here,
      // as it is for the ambient light.
      for (u32 k = 0; k < 3; k++) p.sun_illuminance[k] = c[k] * d.intensity * 3.14159265f * albedo[k];
    }
    const f32 amb[3] = {s.lights.ambient.x, s.lights.ambient.y, s.lights.ambient.z};
    for (u32 k = 0; k < 3; k++) p.ambient[k] = amb[k] * s.lights.ambient_intensity * albedo[k];
    p.max_distance = f->params.max_distance;
    p.sigma = f->params.density;
    p.base_height = f->block.base_height;
    p.falloff = f->params.height_falloff;
    p.anisotropy = f->params.anisotropy;
    // The result is not needed: has_volume tells whether the volume holds anything, and a skipped
    // pass leaves the last one in use.
    fog_volume_dispatch(r, f, &p, views);
  }
  // True after the first pass into a new volume; comparing the handles avoids publishing it again
  // each frame.
  if (v->has_volume && f->published != v->volume) {
    f->published = v->volume;
    renderer_feature_publish(r, f->feature, "qx_fog_volume", f->published);
  }
  if (v->has_volume && fits) {
    f->block.volume = 1;
    // These constants are the ones the volume was last written with, so they also fit when this
    // frame's pass was skipped.
    memcpy(f->block.volume_encode, v->prev_encode, sizeof(f->block.volume_encode));
    f->block.volume_slices = v->slices;
    f->block.volume_far = v->current.far_distance;
    f->block.volume_idx = 0;  // read through the lit programs' fixed binding, not the bindless heap
    f->block.volume_texel[0] = 1.0f / (f32)v->width, f->block.volume_texel[1] = 1.0f / (f32)v->height;
  }
  renderer_set_uniforms(r, f->feature, "_QxFogInput", &f->block, sizeof(f->block));
}

static int height_fog_is_active(void* user) { return ((HeightFogFeature*)user)->enabled ? 1 : 0; }

// Busy while the volume's program compiles (the renderer's pipelines are not all ready yet).
static int height_fog_busy(void* user) {
  const FogVolume* v = &((HeightFogFeature*)user)->volume;
  // Only status 0 counts as busy; any other status, or having no volume, lets the feature report
  // idle.
  return v->volume && v->froxel && gpu_compute_pipeline_status(v->froxel) == 0 ? 1 : 0;
}

static void height_fog_destroy(RendererState*, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  fog_volume_destroy(&f->volume);
  // Copied out because the allocator is stored in the block being freed.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

u32 renderer_fog_add(RendererState* r, const Allocator* allocator, const HeightFogParams* params) {
  // The distance fog must go first, as both ask for the same lighting slots.
  if (const u32 old = renderer_find_feature(r, k_fog)) renderer_remove_feature(r, old);
  HeightFogFeature* f = (HeightFogFeature*)allocator->alloc(allocator->ctx, sizeof(HeightFogFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  // Null or a density that is not positive replaces the whole set with the defaults, not just the
  // density.
  if (params && params->density > 0.0f) f->params = *params;
  else fog_desc_defaults(&f->params);
  f->enabled = 1;
  f->tile = 8;
  RendererFeatureDesc fd = {};
  fd.name = k_height_fog;
  fd.user_data = f;
  fd.prepare = height_fog_prepare;
  fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = height_fog_record;
  fd.resize = height_fog_resize;
  fd.reset_history = height_fog_reset_history;
  fd.destroy = height_fog_destroy;
  fd.quality_changed = height_fog_quality_changed;
  fd.ready = height_fog_is_active;
  fd.busy = height_fog_busy;
  fd.outputs[0] = {"qx_fog_volume", 3, 3};
  fd.lighting_slots = RENDERER_FOG_SLOT_MASK;
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    // Only the struct has to be freed: fog_volume_configure makes nothing before f->feature is
    // set.
    allocator->free(allocator->ctx, f);
    return 0;
  }
  f->feature = h;
  // Sets the slice count and makes the volume for the current level, which needs the handle stored
  // above.
  if (r->quality_level < RENDERER_QUALITY_COUNT) height_fog_quality_changed(r, r->quality_level, f);
  return h;
}
