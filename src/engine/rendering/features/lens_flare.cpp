// Lens flare: parameters, emitter projection, fog dimming, the uniform blocks, the GPU objects, the
// occlusion pass and the instanced draw, and the feature.
#include "engine/rendering/features/lens_flare.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/fog.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Turns the sun into a screen-space flare. A recorded frame projects the emitter, runs a compute
// pass that writes its occlusion into a state buffer, then draws instanced quads whose vertex
// stage reads that buffer. Projection, fog dimming and uniform packing are plain CPU code and work
// without a GPU; init, resize and quality changes manage the target, the buffer and the pipelines.
// The previous mask and frame number link one frame's occlusion history to the next, so a skipped
// frame restarts it. Replacing the target changes the result texture, which then has to be
// published again.
static const u32 lens_flare_occlusion_words[] = {
#include "lens_flare_occlusion.comp.inc"
};
static const u32 lens_flare_occlusion_r32f_words[] = {
#include "lens_flare_occlusion_r32f.comp.inc"
};
static const u32 lens_flare_vs_words[] = {
#include "lens_flare.vert.inc"
};
static const u32 lens_flare_fs_words[] = {
#include "lens_flare.frag.inc"
};

static const char k_lens_flare[] = "qx_lens_flare";
static const u32 LENS_FLARE_NO_TEXTURE = 0xFFFFFFFFu;
// Eight emitters of 48 bytes each; 48 is also the stride given to the buffer and to both shader
// bindings, so the three must change together.
static const u32 LENS_FLARE_STATE_BYTES = 384;

// Render target and pipeline handles count as valid by their upper 32 bits. Buffers and compute
// pipelines are compared with zero directly instead.
static bool live(u64 h) { return (h >> 32) != 0; }
static f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void lens_flare_default_params(LensFlareParams* out) {
  memset(out, 0, sizeof(*out));
  out->intensity = 1.0f;
  out->occlusion_radius = 0.018f;
  out->edge_fade_start = 1.1f;
  out->edge_fade_end = 1.8f;
}

void lens_flare_set_params(LensFlare* f, const LensFlareParams* params) {
  // Null parameters leave the defaults. A given struct replaces them whole rather than field by
  // field, so a zero radius or fade range stays zero here and is replaced where it is used.
  lens_flare_default_params(&f->params);
  if (params) f->params = *params;
  if (f->params.element_count > LENS_FLARE_MAX_ELEMENTS) {
    LOG_WARN("features", "lens flare: % elements, the limit is %", f->params.element_count, LENS_FLARE_MAX_ELEMENTS);
    f->params.element_count = LENS_FLARE_MAX_ELEMENTS;
  }
}

void lens_flare_project(const LensFlare* f, const LensFlareEmitter* emitters, u32 count, const f32 M[16], const f32 cam[3], f32 aspect,
                        LensFlareProjected* out) {
  memset(out, 0, sizeof(*out));
  const LensFlareParams* p = &f->params;
  f32 start = p->edge_fade_start, end = p->edge_fade_end;
  // The negated test also catches NaN and the 0, 0 of a zeroed struct, and it keeps the division
  // by end - start below from dividing by zero.
  if (!(end > start)) start = 1.1f, end = 1.8f;
  const f32 r = p->occlusion_radius > 0.0f ? p->occlusion_radius : 0.018f;
  for (u32 i = 0; i < count && i < LENS_FLARE_MAX_EMITTERS; i++) {
    const LensFlareEmitter* e = &emitters[i];
    f32 v[4] = {e->position[0], e->position[1], e->position[2], e->w};
    // A position becomes camera-relative, so M must be a view-projection without the camera's
    // translation. A direction has w 0, which already drops M's last column.
    if (e->w != 0.0f)
      for (u32 k = 0; k < 3; k++) v[k] -= cam[k];
    f32 clip[4];
    for (u32 row = 0; row < 4; row++) clip[row] = M[row] * v[0] + M[4 + row] * v[1] + M[8 + row] * v[2] + M[12 + row] * v[3];
    // Behind or on the camera plane the divide would mirror the point onto the screen or blow up.
    if (clip[3] <= 1e-6f) continue;
    const f32 x = clip[0] / clip[3], y = clip[1] / clip[3];
    // The larger of |x| and |y| drives a smoothstep. With 1.1 and 1.8, x = 1.45 gives s = 0.5 and
    // fade = 1 - 0.25 * 2 = 0.5; at 1.8 the emitter is dropped.
    const f32 s = clampf((fmaxf(fabsf(x), fabsf(y)) - start) / (end - start), 0.0f, 1.0f);
    if (s >= 1.0f) continue;
    const f32 fade = 1.0f - s * s * (3.0f - 2.0f * s);
    // Off screen means that a margin of two occlusion radii lies outside too. The radius is in
    // vertical units, so x divides by the aspect: with r 0.018 and aspect 2 the margins are 0.018
    // in x and 0.036 in y.
    const bool off = fabsf(x) - 2.0f * r / (aspect > 0.0f ? aspect : 1.0f) >= 1.0f || fabsf(y) - 2.0f * r >= 1.0f;
    if (off && !p->allow_off_screen) continue;
    const f32 c[3] = {e->color[0] * fade, e->color[1] * fade, e->color[2] * fade};
    if (c[0] <= 0.0f && c[1] <= 0.0f && c[2] <= 0.0f) continue;
    // Survivors are packed, so the mask bit and the array slot are the output index n, not the
    // index in the input list.
    const u32 n = out->count++;
    // A direction has no finite distance, so its depth is written as 0 instead of the projected
    // value.
    out->ndc[n][0] = x, out->ndc[n][1] = y, out->ndc[n][2] = e->w != 0.0f ? clip[2] / clip[3] : 0.0f;
    memcpy(out->color[n], c, sizeof(c));
    out->visible_mask |= 1u << n;
  }
}

f32 lens_flare_fog_transmittance(const HeightFogParams* fog, f32 camera_height, const f32 to_sun[3]) {
  const f32 start = fmaxf(fog->start_distance, 0.0f);
  // Fog begins at start_distance along the ray, so the integral starts from the height reached
  // there. Camera height 10, to_sun y 0.5 and start 20 give y0 = 20; with max_distance 100 the
  // length is 80.
  const f32 y0 = camera_height + to_sun[1] * start;
  const f32 length = fmaxf(fog->max_distance - start, 0.0f);
  const f32 d = height_fog_optical_depth(fog, y0, to_sun[1], length);
  // The opacity limit is a floor on what passes: max_opacity 0.9 lets at least 0.1 of the sun
  // through however dense the fog is.
  return fmaxf(1.0f - fog->max_opacity, expf(-d));
}

// The sRGB decoding curve, linear near black: 0.5 becomes about 0.214. Element colours are
// authored for display, while the additive target holds linear light.
static f32 decode_display(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

// Carries an integer through the float array bit for bit; a cast would change the bits the shader
// reads. The memcpy avoids aliasing trouble.
static f32 bits_f(u32 v) {
  f32 f;
  memcpy(&f, &v, 4);
  return f;
}

void lens_flare_draw_uniforms(const LensFlare* f, const LensFlareProjected* p, f32 aspect, f32 w[LENS_FLARE_DRAW_WORDS]) {
  // Layout in words: emitter colours from 0, then four blocks of 32 elements times 4 words from
  // 32, 160, 288 and 416, and the scalars from 544. Changing either maximum moves every offset
  // after it.
  memset(w, 0, LENS_FLARE_DRAW_WORDS * sizeof(f32));
  for (u32 i = 0; i < p->count; i++)
    for (u32 k = 0; k < 3; k++) w[i * 4 + k] = p->color[i][k];
  const LensFlareParams* lp = &f->params;
  const u32 n = lp->element_count < LENS_FLARE_MAX_ELEMENTS ? lp->element_count : LENS_FLARE_MAX_ELEMENTS;
  for (u32 i = 0; i < n; i++) {
    const LensFlareElement* e = &lp->elements[i];
    const f32 gain = fmaxf(e->intensity, 0.0f);
    for (u32 k = 0; k < 3; k++) w[32 + i * 4 + k] = decode_display(e->color[k]) * gain;
    // Degrees to radians: 90 becomes about 1.571.
    w[32 + i * 4 + 3] = e->rotation * 0.017453292f;
    w[160 + i * 4 + 0] = e->position;
    // The width is the height times the aspect; a zero or negative aspect counts as 1, so a zeroed
    // element is still square.
    w[160 + i * 4 + 1] = e->size * (e->aspect > 0.0f ? e->aspect : 1.0f);
    w[160 + i * 4 + 2] = e->size;
    // A circle with a rim gets a quad 10 percent larger than its size.
    w[160 + i * 4 + 3] = e->shape == LENS_FLARE_SHAPE_CIRCLE && e->rim > 0.0f ? 1.1f : 1.0f;
    // Stays below 1 so that a remaining width of 1 - edge_offset cannot reach zero.
    w[288 + i * 4 + 0] = clampf(e->edge_offset, 0.0f, 0.999f);
    // Maps falloff 0..1 to an exponential from e^4, about 54.6, down to 1, so a higher falloff
    // gives a smaller number.
    w[288 + i * 4 + 1] = expf(4.0f * (1.0f - clampf(e->falloff, 0.0f, 1.0f)));
    // Two words are shared by all shapes and mean something different for each. A polygon with
    // fewer than 3 sides, such as an unset 0, becomes a hexagon.
    f32 a = 0.0f, b = 0.0f;
    switch (e->shape) {
      case LENS_FLARE_SHAPE_CIRCLE: a = e->rim; break;
      case LENS_FLARE_SHAPE_RING: a = e->thickness; break;
      case LENS_FLARE_SHAPE_POLYGON: a = clampf(e->roundness, 0.0f, 1.0f), b = (f32)(e->sides < 3 ? 6 : e->sides); break;
      default: a = e->thickness, b = e->streak_falloff; break;
    }
    w[288 + i * 4 + 2] = a, w[288 + i * 4 + 3] = b;
    w[416 + i * 4 + 0] = bits_f(e->shape);
    w[416 + i * 4 + 1] = bits_f(e->auto_rotate ? 1u : 0u);
  }
  w[544] = aspect;
  w[546] = (f32)p->count;
  // The limited element count; lens_flare_draw reads this word back for its instance count, so
  // both agree.
  w[547] = (f32)n;
}

void lens_flare_occlusion_uniforms(const LensFlare* f, const LensFlareProjected* p, u32 frame_index, u32 flags, f32 aspect,
                                   u8 out[LENS_FLARE_OCCLUSION_BYTES]) {
  memset(out, 0, LENS_FLARE_OCCLUSION_BYTES);
  // Emitters sit 16 bytes apart with 12 used, so eight of them fill the 128 bytes before the
  // counters.
  for (u32 i = 0; i < p->count; i++) memcpy(out + i * 16, p->ndc[i], 12);
  // A set bit tells the shader to drop that slot's history. On consecutive frames that is just the
  // newly visible slots: previous 01 and visible 11 give 10. After a gap or a reset every bit is
  // set.
  const u32 restart = f->history_valid && frame_index == f->previous_frame + 1 ? p->visible_mask & ~f->previous_mask : 0xFFFFFFFFu;
  const u32 words[6] = {p->count, f->samples, frame_index & 7, flags, restart, p->visible_mask};
  memcpy(out + 128, words, sizeof(words));
  const f32 r = f->params.occlusion_radius > 0.0f ? f->params.occlusion_radius : 0.018f;
  memcpy(out + 160, &aspect, 4);
  memcpy(out + 164, &r, 4);
}

// ---- GPU objects --------------------------------------------------------------------------------

static void lens_flare_make_target(LensFlare* f) {
  if (!gpu_created()) return;
  GpuRenderTargetDesc d = {};
  d.name = "lens flare";
  // The division truncates, so a tiny output could reach 0; the size is kept at 1 or more.
  d.width = f->width / f->divisor ? f->width / f->divisor : 1;
  d.height = f->height / f->divisor ? f->height / f->divisor : 1;
  d.color_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
  f->target = gpu_make_render_target(&d);
}

// Builds either occlusion variant; the bindings are identical, so lens_flare_draw can swap them
// freely. Returns 0 when the description cannot be allocated, which makes lens_flare_init fail.
static GpuComputePipeline lens_flare_occlusion_program(LensFlare* f, const char* name, const u32* words, u32 bytes) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, LENS_FLARE_OCCLUSION_BYTES, 0, 0, renderer_fnv1a32("_LensFlareOcclusion")};
  cd->uav_buffer_count = 1;
  cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 48, renderer_fnv1a32("LensFlareState")};
  cd->texture_binding_count = 1;
  cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE;
  cd->texture_bindings[0].array_size = 1;
  cd->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  cd->sampler_binding_count = 1;
  cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
  // Eight threads per group, one per emitter slot, matching the rounding by 8 in the dispatch.
  cd->thread_group_x = 8, cd->thread_group_y = 1, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  f->allocator.free(f->allocator.ctx, cd);
  return p;
}

static GpuPipeline lens_flare_draw_program(LensFlare* f) {
  GpuPipelineDesc* d = (GpuPipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  if (!d) return 0;
  d->name = "lens_flare";
  d->vs_code = lens_flare_vs_words;
  d->vs_code_len = sizeof(lens_flare_vs_words);
  d->fs_code = lens_flare_fs_words;
  d->fs_code_len = sizeof(lens_flare_fs_words);
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, LENS_FLARE_DRAW_WORDS * 4, 0, 0, renderer_fnv1a32("_Params")};
  d->srv_buffer_count = 1;
  d->srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 48, renderer_fnv1a32("LensFlareState")};
  d->srv_names[0] = "LensFlareState";
  d->cull_mode = GPU_CULL_NONE;
  // No depth test: hiding is handled through the state buffer that the vertex stage reads.
  d->no_depth = 1;
  // Pure addition, so overlapping elements sum and their draw order does not matter.
  d->blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
  d->color_attachment_count = 1;
  // Must equal the format chosen in lens_flare_make_target.
  d->color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
  d->sample_count = 1;
  d->compile_async = 1;
  gpu_pipeline_blend_masks(d);
  GpuPipeline p = gpu_make_pipeline(d);
  f->allocator.free(f->allocator.ctx, d);
  return p;
}

bool lens_flare_init(LensFlare* f, const Allocator* allocator, u32 width, u32 height, const LensFlareParams* params) {
  memset(f, 0, sizeof(*f));
  f->allocator = *allocator;
  lens_flare_set_params(f, params);
  f->width = width ? width : 1, f->height = height ? height : 1;
  f->divisor = 2, f->samples = 32;
  // Without a GPU this still succeeds, with the handles left at 0 and the CPU side usable.
  if (!gpu_created()) return true;
  lens_flare_make_target(f);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = LENS_FLARE_STATE_BYTES;
  bd.stride = 48;
  bd.allow_readback = 1;
  bd.label = "lens flare state";
  f->state = gpu_make_buffer(&bd);
  f->occlusion_programs[0] = lens_flare_occlusion_program(f, "lens_flare_occlusion", lens_flare_occlusion_words, sizeof(lens_flare_occlusion_words));
  f->occlusion_programs[1] =
      lens_flare_occlusion_program(f, "lens_flare_occlusion_r32f", lens_flare_occlusion_r32f_words, sizeof(lens_flare_occlusion_r32f_words));
  f->draw = lens_flare_draw_program(f);
  // A failure can leave some objects made; the caller has to release them, as
  // renderer_lens_flare_add does.
  return live(f->target) && f->state && f->occlusion_programs[0] && f->occlusion_programs[1] && live(f->draw);
}

// Tests each handle and clears it afterwards, so it works after a partial init and when called
// twice.
void lens_flare_release(LensFlare* f) {
  if (live(f->target)) gpu_destroy_render_target(f->target);
  if (f->state) gpu_destroy_buffer(f->state);
  if (f->occlusion_programs[0]) gpu_destroy_compute_pipeline(f->occlusion_programs[0]);
  if (f->occlusion_programs[1]) gpu_destroy_compute_pipeline(f->occlusion_programs[1]);
  if (live(f->draw)) gpu_destroy_pipeline(f->draw);
  f->target = 0, f->state = 0, f->occlusion_programs[0] = f->occlusion_programs[1] = 0, f->draw = 0;
}

// Makes a new target even when the size is unchanged. The old result texture is gone after this,
// so the callbacks publish right after calling it.
void lens_flare_resize(LensFlare* f, u32 width, u32 height) {
  f->width = width ? width : 1, f->height = height ? height : 1;
  if (live(f->target)) gpu_destroy_render_target(f->target);
  f->target = 0;
  lens_flare_make_target(f);
}

void lens_flare_set_quality(LensFlare* f, u32 level) {
  const u32 divisor = level == RENDERER_QUALITY_LOW ? 4 : 2;
  f->samples = level == RENDERER_QUALITY_LOW ? 16 : level == RENDERER_QUALITY_ULTRA ? 64 : 32;
  // The sample count takes effect with the next uniforms; only a new divisor needs a new target.
  // Going from 32 to 64 samples keeps the texture.
  if (divisor != f->divisor) {
    f->divisor = divisor;
    lens_flare_resize(f, f->width, f->height);
  }
}

GpuTexture lens_flare_result(const LensFlare* f) { return live(f->target) ? gpu_get_render_target_color(f->target, 0) : 0; }

bool lens_flare_draw(LensFlare* f, const LensFlareProjected* p, GpuTexture depth, u32 r32f, u32 gbuffer, u32 frame_index, f32 aspect) {
  const GpuComputePipeline occ = r32f ? f->occlusion_programs[1] : f->occlusion_programs[0];
  if (!(f->params.intensity > 0.0f) || !f->params.element_count || !depth || !live(f->target)) return false;
  // The pipelines compile asynchronously, so early frames draw nothing until both report ready.
  if (gpu_compute_pipeline_status(occ) != 1 || gpu_pipeline_status(f->draw) != 1) return false;
  // The early exits leave previous_frame alone, so the next successful draw sees a gap and
  // restarts the history.
  if (!p->visible_mask) return false;
  // Occlusion: one thread per emitter into the state buffer.
  u8 ou[LENS_FLARE_OCCLUSION_BYTES];
  // Bit 0 selects the R32F depth copy, bit 1 tells the shader that the G-buffer is on.
  lens_flare_occlusion_uniforms(f, p, frame_index, (r32f ? 1u : 0u) | (gbuffer ? 2u : 0u), aspect, ou);
  gpu_buffer_barrier(f->state, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(depth, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(occ);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->uav_buffer_count = 1;
  b->uav_buffers[0] = f->state;
  b->texture_count = 1;
  b->textures[0] = depth;
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, ou, sizeof(ou));
  gpu_dispatch((p->count + 7) / 8, 1, 1);
  // The vertex stage reads what the compute pass has just written; without this barrier it could
  // see old or partial values.
  gpu_buffer_barrier(f->state, GPU_ACCESS_READ);
  // One instanced draw of every element of every emitter.
  f32 words[LENS_FLARE_DRAW_WORDS];
  lens_flare_draw_uniforms(f, p, aspect, words);
  GpuPassDesc pd = {};
  pd.render_target = f->target;
  gpu_begin_pass(&pd);
  gpu_apply_pipeline(f->draw);
  gpu_apply_uniform_data(0, words, sizeof(words));
  GpuBindings bind = {};
  bind.storage_buffer_count = 1;
  bind.storage_buffers[0] = f->state;
  gpu_apply_bindings(&bind);
  // Six vertices make a quad, with one instance per emitter and element: 1 emitter with 5 elements
  // gives 5 instances.
  gpu_draw(6, p->count * (u32)words[547]);
  gpu_end_pass();
  gpu_texture_barrier(lens_flare_result(f), GPU_ACCESS_READ);
  // Saved after a real draw, as the baseline for the next frame's restart mask.
  f->previous_mask = p->visible_mask;
  f->previous_frame = frame_index;
  f->history_valid = 1;
  f->draws++;
  f->draws_r32f += r32f ? 1u : 0u;
  return true;
}

// ---- the feature --------------------------------------------------------------------------------

static void lens_flare_publish(RendererState* r, LensFlare* f) {
  // The handle is still 0 while the feature is being registered, so a callback arriving then
  // publishes nothing; the add function publishes once the handle is stored.
  if (f->feature) renderer_feature_publish(r, f->feature, k_lens_flare, lens_flare_result(f));
}

static void lens_flare_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  LensFlare* f = (LensFlare*)user;
  // Starts as "nothing drawn" and is uploaded on every path below, so a texture index from an
  // earlier frame cannot linger.
  LensFlareInputBlock block = {0.0f, LENS_FLARE_NO_TEXTURE, {0, 0}};
  if (ctx->camera) {
    LensFlareEmitter sun = {};
    u32 count = 0;
    RendererMainLight light = {};
    if (!f->params.sun_disabled && renderer_main_light(&light, r) && light.valid) {
      const v3 d = light.direction;
      const f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
      if (len > 0.0f) {
        // The light's direction points away from the sun, so it is negated; a zero direction is
        // skipped because it cannot be normalised.
        const f32 to_sun[3] = {-d.x / len, -d.y / len, -d.z / len};
        f32 t = 1.0f;
        // Looked up anew on each record, so fog may be absent, or added and removed, without a
        // stale pointer here.
        const u32 fog = renderer_find_feature(r, "qx_height_fog");
        const HeightFogFeature* hf = fog ? (const HeightFogFeature*)renderer_feature_user_data(r, fog) : nullptr;
        if (hf && hf->enabled) t = lens_flare_fog_transmittance(&hf->params, ctx->camera->pos.y, to_sun);
        memcpy(sun.position, to_sun, sizeof(to_sun));
        sun.w = 0.0f;
        sun.color[0] = light.color.x * light.intensity * t;
        sun.color[1] = light.color.y * light.intensity * t;
        sun.color[2] = light.color.z * light.intensity * t;
        count = 1;
      }
    }
    const f32 aspect = (f32)(ctx->width ? ctx->width : 1) / (f32)(ctx->height ? ctx->height : 1);
    const f32 cam[3] = {ctx->camera->pos.x, ctx->camera->pos.y, ctx->camera->pos.z};
    LensFlareProjected proj;
    // With no usable sun the count is 0, the visible mask comes out empty and lens_flare_draw
    // returns false.
    lens_flare_project(f, &sun, count, ctx->view_proj, cam, aspect, &proj);
    u32 r32f = 0;
    const GpuTexture depth = renderer_record_depth(ctx, &r32f);
    if (lens_flare_draw(f, &proj, depth, r32f, renderer_gbuffer_enabled(r) ? 1u : 0u, ctx->frame_index, aspect)) {
      block.intensity = f->params.intensity;
      block.texture_index = renderer_view_texture_index(r, lens_flare_result(f));
    }
  }
  renderer_set_uniforms(r, f->feature, "_QxLensFlareInput", &block, sizeof(block));
}

static int lens_flare_is_active(void* user) {
  const LensFlare* f = (const LensFlare*)user;
  return f->params.intensity > 0.0f && f->params.element_count != 0;
}

static void lens_flare_resize_cb(RendererState* r, u32, u32, u32 output_w, u32 output_h, void* user) {
  LensFlare* f = (LensFlare*)user;
  // Sized from the output, not the render size, in line with the size that renderer_lens_flare_add
  // starts from.
  lens_flare_resize(f, output_w, output_h);
  lens_flare_publish(r, f);
}

// The view argument is ignored, as one history serves the whole feature; the next draw restarts
// every slot.
static void lens_flare_reset_history(RendererState*, u32, void* user) { ((LensFlare*)user)->history_valid = 0; }

static void lens_flare_quality_changed(RendererState* r, u32 level, void* user) {
  LensFlare* f = (LensFlare*)user;
  lens_flare_set_quality(f, level);
  lens_flare_publish(r, f);
}

static void lens_flare_free(LensFlare* f) {
  lens_flare_release(f);
  // The allocator lives inside the struct being freed, so it is copied out first.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

static void lens_flare_destroy(RendererState*, void* user) { lens_flare_free((LensFlare*)user); }

u32 renderer_lens_flare_add(RendererState* r, const Allocator* allocator, const LensFlareParams* params) {
  QX_ASSERTF(tctx_get() == nullptr || lane_is_first(), "renderer_lens_flare_add: main thread only");
  LensFlare* f = (LensFlare*)allocator->alloc(allocator->ctx, sizeof(LensFlare), 16, 1);
  if (!f) return 0;
  u32 w = 0, h = 0;
  renderer_output_size(r, &w, &h);
  // Until registration succeeds this function owns f and frees it on failure; afterwards the
  // destroy callback does.
  if (!lens_flare_init(f, allocator, w, h, params)) {
    lens_flare_free(f);
    return 0;
  }
  RendererFeatureDesc fd = {};
  fd.name = k_lens_flare;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = lens_flare_record;
  fd.reads = RENDERER_RESOURCE_SCENE_DEPTH;
  fd.resize = lens_flare_resize_cb;
  fd.reset_history = lens_flare_reset_history;
  fd.destroy = lens_flare_destroy;
  fd.quality_changed = lens_flare_quality_changed;
  fd.ready = lens_flare_is_active;
  fd.outputs[0] = {k_lens_flare, 0, 3};
  fd.order = 1000003;
  const u32 handle = renderer_add_feature_and_sync(r, &fd);
  if (!handle) {
    lens_flare_free(f);
    return 0;
  }
  // Has to be stored before the publish below, which does nothing while the handle is 0.
  f->feature = handle;
  if (gpu_created()) {
    renderer_feature_require(r, handle, &f->draw, 1, f->occlusion_programs, 2);
  }
  lens_flare_publish(r, f);
  return handle;
}

LensFlare* renderer_lens_flare_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_lens_flare) : 0;
  return h ? (LensFlare*)renderer_feature_user_data(r, h) : nullptr;
}
