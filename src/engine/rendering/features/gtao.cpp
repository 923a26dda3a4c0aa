// The ambient occlusion feature: its settings by quality, the constant and input blocks, the
// textures of each rate and the full-rate and deinterleaved chains.
#include "engine/rendering/features/gtao.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/screen_compute.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Computes screen-space ambient occlusion with compute passes and hands the texture to the
// renderer as "qx_ao". Settings come first: quality and resolution give a rate, the rate gives the
// grid and atlas sizes, and those sizes give the textures. Each frame gtao_record calls gtao_run,
// which takes the full-rate chain at rate 1 and the deinterleaved chain at rates 2 and 4, then
// sends the lighting inputs for the texture gtao_result picks. A resize or a rate change rebuilds
// the textures and publishes the new handle, while the programs are kept. All state lives in one
// Gtao, allocated by renderer_gtao_add and released by gtao_destroy.
static const u32 gtao_prefilter_depth_words[] = {
#include "gtao_prefilter_depth.comp.inc"
};
static const u32 gtao_main_words[] = {
#include "gtao_main.comp.inc"
};
static const u32 gtao_denoise_words[] = {
#include "gtao_denoise.comp.inc"
};
static const u32 gtao_prepare_deint_words[] = {
#include "gtao_prepare_deint.comp.inc"
};
static const u32 gtao_main_deint_words[] = {
#include "gtao_main_deint.comp.inc"
};
static const u32 gtao_blur_deint_words[] = {
#include "gtao_blur_deint.comp.inc"
};
static const u32 gtao_interleave_words[] = {
#include "gtao_interleave.comp.inc"
};
static const u32 gtao_upscale5_words[] = {
#include "gtao_upscale5.comp.inc"
};

// Both the registered name and the lookup key, so renderer_gtao_feature finds what
// renderer_gtao_add registered.
static constexpr const char* k_gtao = "qx_gtao";
// The depth prefilter binds five mips as storage images in a single dispatch, which sets this
// limit.
static constexpr u32 k_full_rate_bindings = 5;

// Rounds up so a partly filled last block still counts: div_up(1080, 16) is 1095 / 16 = 68, where
// plain division gives 67. d must not be 0.
static u32 div_up(u32 v, u32 d) { return (v + d - 1) / d; }

// ---- settings -----------------------------------------------------------------------------------

static void gtao_quality_defaults(Gtao* g) {
  // A quality past ULTRA falls back to the default entry, so the table index stays in range.
  static const u32 slices[5] = {2, 1, 2, 3, 9}, steps[5] = {2, 2, 2, 3, 3};
  const u32 q = g->quality <= GTAO_QUALITY_ULTRA ? g->quality : GTAO_QUALITY_DEFAULT;
  g->slice_count = slices[q];
  g->steps_per_slice = steps[q];
}

// Quality and resolution from a renderer level; other levels keep the current values.
static void gtao_follow_level(Gtao* g, u32 level) {
  // Levels 1 and 2 share half resolution and differ only in sampling, so moving between them needs
  // no new textures.
  static const u32 q[4] = {GTAO_QUALITY_LOW, GTAO_QUALITY_MEDIUM, GTAO_QUALITY_HIGH, GTAO_QUALITY_ULTRA};
  static const u32 res[4] = {GTAO_RESOLUTION_QUARTER, GTAO_RESOLUTION_HALF, GTAO_RESOLUTION_HALF, GTAO_RESOLUTION_FULL};
  if (level < 4) {
    g->quality = q[level];
    g->resolution = res[level];
  }
}

// Turns the resolution into the divisor for the grid: 1, 2 or 4. When the device has too few
// storage bindings for full rate, only the rate drops to 2; resolution stays FULL, so
// gtao_ao_input and the chains must look at rate, not resolution.
static void gtao_pick_rate(Gtao* g, u32 max_storage_bindings) {
  if (g->resolution == GTAO_RESOLUTION_FULL) {
    if (max_storage_bindings <= 4) {
      LOG_INFO("rendering", "gtao: % storage textures per stage, full rate needs %: running half rate", max_storage_bindings,
               k_full_rate_bindings);
      g->rate = 2;
    } else {
      g->rate = 1;
    }
  } else {
    g->rate = g->resolution == GTAO_RESOLUTION_QUARTER ? 4 : 2;
  }
}

// Fills every setting from the description, where 0 or a value out of range means the default. The
// order matters: the renderer level is applied first, then the sample counts it implies, then
// explicit counts on top, and the rate last because it depends on the final resolution.
void gtao_configure(Gtao* g, const RendererGtaoDesc* desc, u32 renderer_quality, u32 max_storage_bindings) {
  RendererGtaoDesc d = desc ? *desc : RendererGtaoDesc{};
  g->radius = d.radius > 0.0f ? d.radius : 0.5f;
  g->thickness = d.thickness > 0.0f ? d.thickness : 0.25f;
  g->final_power = d.final_power > 0.0f ? d.final_power : 1.0f;
  // Zero gives 1 pass and anything above 3 is cut to 3. At least one pass is certain, so the loop
  // in gtao_run has a last pass.
  g->denoise_passes = d.denoise_passes ? (d.denoise_passes > 3 ? 3 : d.denoise_passes) : 1;
  g->blur_passes = d.blur_passes ? (d.blur_passes > 8 ? 8 : d.blur_passes) : 2;
  g->upsample = d.upsample >= GTAO_UPSAMPLE_PASS && d.upsample <= GTAO_UPSAMPLE_BILINEAR ? d.upsample : GTAO_UPSAMPLE_PASS;
  g->quality = d.quality;
  g->resolution = d.resolution;
  // A renderer level below 4 replaces both the quality and the resolution of the description; they
  // survive only with a higher level.
  gtao_follow_level(g, renderer_quality);
  if (g->resolution != GTAO_RESOLUTION_FULL && g->resolution != GTAO_RESOLUTION_QUARTER) g->resolution = GTAO_RESOLUTION_HALF;
  gtao_quality_defaults(g);
  if (d.slice_count) g->slice_count = d.slice_count;
  if (d.steps_per_slice) g->steps_per_slice = d.steps_per_slice;
  g->intensity = 1.0f;
  g->direct_strength = 0.0f;
  gtao_pick_rate(g, max_storage_bindings);
}

// Derives all sizes from the render size and the rate, so gtao_pick_rate must have run or the
// division is by 0. For 1920 x 1080 at rate 2: grid 960 x 540, slice 480 x 270, padded 480 x 272,
// atlas 960 x 544. Zero sizes become 1, which keeps the reciprocals in gtao_constants_build
// finite.
void gtao_set_size(Gtao* g, u32 w, u32 h) {
  g->render_width = w ? w : 1;
  g->render_height = h ? h : 1;
  g->grid_width = div_up(g->render_width, g->rate);
  g->grid_height = div_up(g->render_height, g->rate);
  // Rounded up so that an odd grid loses nothing: 5 columns give slices of 3.
  g->slice_width = (g->grid_width + 1) / 2;
  g->slice_height = (g->grid_height + 1) / 2;
  // A multiple of 8 halves evenly three times, so the borders between the atlas tiles stay on
  // whole texels in all four depth mips.
  g->padded_width = div_up(g->slice_width, 8) * 8;
  g->padded_height = div_up(g->slice_height, 8) * 8;
  g->atlas_width = 2 * g->padded_width;
  g->atlas_height = 2 * g->padded_height;
}

// ---- blocks -------------------------------------------------------------------------------------

static void put_f32(u8* b, u32 at, f32 v) { memcpy(b + at, &v, 4); }
// memcpy stores the raw bits at any byte offset without alignment or aliasing trouble. The caller
// keeps at + 4 inside the block.
static void put_u32(u8* b, u32 at, u32 v) { memcpy(b + at, &v, 4); }

// Writes the uniform block by byte offset, so the offsets here must match the block the shaders
// declare. proj[0] and proj[5] must not be 0, since both are divided by.
void gtao_constants_build(u8 out[GTAO_CONSTANTS_BYTES], const Gtao* g, const f32 view[16], const f32 proj[16], u32 frame_index,
                          const f32 scale[3], u32 view_index) {
  // Offsets 180 and 264 onwards are not written below; clearing keeps stack bytes out of the
  // uniforms.
  memset(out, 0, GTAO_CONSTANTS_BYTES);
  memcpy(out, view, 64);
  const f32 gw = (f32)g->grid_width, gh = (f32)g->grid_height;
  put_f32(out, 64, gw), put_f32(out, 68, gh), put_f32(out, 72, 1.0f / gw), put_f32(out, 76, 1.0f / gh);
  put_u32(out, 80, g->render_width), put_u32(out, 84, g->render_height), put_u32(out, 88, g->rate);
  put_f32(out, 92, 4.0f);
  put_f32(out, 96, proj[14]), put_f32(out, 100, proj[10]);
  const f32 p = proj[0], q = proj[5];
  // Terms three to six map a 0..1 screen position to a view-space slope: x = 2u/p - 1/p and y =
  // 1/q - 2v/q. The centre, u = v = 0.5, gives 0 for both, and v = 0 gives +1/q, the top. The last
  // two are the same slopes per grid pixel.
  const f32 terms[8] = {1.0f / p, 1.0f / q, 2.0f / p, -2.0f / q, -1.0f / p, 1.0f / q, 2.0f / (p * gw), -2.0f / (q * gh)};
  for (u32 i = 0; i < 8; i++) put_f32(out, 104 + i * 4, terms[i]);
  put_f32(out, 136, g->radius * 1.457f);
  put_f32(out, 140, 0.615f);
  put_f32(out, 144, g->final_power);
  put_f32(out, 148, 2.0f);
  put_f32(out, 152, 3.3f);
  put_f32(out, 156, g->thickness);
  // The value for a final blur. gtao_run overwrites offset 160 before each deinterleaved blur
  // pass, so moving this field means changing that line too.
  put_f32(out, 160, 1.2f);
  // Wraps every 64 frames: frame 64 sends 0 and frame 130 sends 2.
  put_u32(out, 164, frame_index & 63);
  put_u32(out, 168, g->slice_count), put_u32(out, 172, g->steps_per_slice), put_u32(out, 176, g->debug_view);
  put_u32(out, 184, g->slice_width), put_u32(out, 188, g->slice_height);
  put_f32(out, 192, g->slice_width ? 1.0f / (f32)g->slice_width : 0.0f);
  put_f32(out, 196, g->slice_height ? 1.0f / (f32)g->slice_height : 0.0f);
  put_u32(out, 200, g->padded_width), put_u32(out, 204, g->padded_height);
  // One atlas texel, since the atlas is two padded slices wide: 480 gives 1/960.
  put_f32(out, 208, g->padded_width ? 1.0f / (2.0f * (f32)g->padded_width) : 0.0f);
  put_f32(out, 212, g->padded_height ? 1.0f / (2.0f * (f32)g->padded_height) : 0.0f);
  put_f32(out, 216, gw), put_f32(out, 220, gh), put_f32(out, 224, 1.0f / gw), put_f32(out, 228, 1.0f / gh);
  put_f32(out, 232, 0.98f), put_f32(out, 236, 5.0f), put_f32(out, 240, 0.01f), put_f32(out, 244, 0.06f);
  put_f32(out, 248, scale ? scale[0] : 2.0f), put_f32(out, 252, scale ? scale[1] : 1.0f), put_f32(out, 256, scale ? scale[2] : 1.0f);
  put_u32(out, 260, view_index);
}

// Describes the result to the lighting shaders. The extra fields are filled only when the texture
// is smaller than the screen and the reader has to upsample; otherwise inline_mode stays 0. The
// scale defaults must match those in gtao_constants_build.
GtaoAoInput gtao_ao_input(const Gtao* g, u32 result_index, const f32 proj[16], const f32 scale[3]) {
  GtaoAoInput in = {};
  in.result_index = result_index;
  in.intensity = g->intensity;
  in.direct_strength = g->direct_strength;
  if (g->rate > 1 && (g->upsample == GTAO_UPSAMPLE_INLINE || g->upsample == GTAO_UPSAMPLE_BILINEAR)) {
    in.inline_mode = g->upsample == GTAO_UPSAMPLE_INLINE ? 1u : 2u;
    in.proj32 = proj[14];
    in.proj22 = proj[10];
    in.scale0 = scale ? scale[0] : 2.0f;
    in.scale1 = scale ? scale[1] : 1.0f;
    in.grid_width = g->grid_width;
    in.grid_height = g->grid_height;
    in.rate = g->rate;
  }
  return in;
}

// Picks the texture that holds the finished occlusion. At rate 1 that depends on ping_pong, which
// each gtao_run sets again, so ask after the run. It may return 0 when no textures exist.
GpuTexture gtao_result(const Gtao* g) {
  if (g->rate == 1) return g->textures[g->ping_pong ? GTAO_TEX_AO_PONG : GTAO_TEX_AO_PING];
  return g->textures[g->upsample == GTAO_UPSAMPLE_PASS ? GTAO_TEX_AO_FULL : GTAO_TEX_AO_HALF];
}

// ---- resources ----------------------------------------------------------------------------------

static GpuComputePipeline gtao_program(Gtao* g, const char* name, const u32* words, u32 bytes, u32 block_bytes, const char* block,
                                       u32 textures, const u32* image_formats, u32 images) {
  return renderer_screen_compute_program(&g->allocator, name, words, bytes, block_bytes, block, textures, image_formats, images, 1);
}

// Makes only the programs whose handle is still 0, so calls after a resize reuse the old ones and
// a failed program is tried again. Both chains are prepared whatever the rate is, as a quality
// change can switch between them.
static void gtao_programs_make(Gtao* g) {
  // Shared by two programs: the prefilter uses all five entries, the deinterleave pass the first
  // four.
  static const u32 r32[5] = {GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F,
                             GPU_TEXTURE_FORMAT_R32F};
  static const u32 ao_edges[2] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_R32F};
  static const u32 rgba8[1] = {GPU_TEXTURE_FORMAT_RGBA8};
  static const u32 rgba16[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
  const char* cb = "_GtaoConstants";
  // The same limit as in gtao_pick_rate, which does not choose rate 1 on such a device.
  if (!g->programs[GTAO_PREFILTER_DEPTH] && gpu_max_storage_bindings() > 4)
    g->programs[GTAO_PREFILTER_DEPTH] =
        gtao_program(g, "gtao_prefilter_depth", gtao_prefilter_depth_words, sizeof(gtao_prefilter_depth_words), 272, cb, 1, r32, 5);
  if (!g->programs[GTAO_MAIN]) g->programs[GTAO_MAIN] = gtao_program(g, "gtao_main", gtao_main_words, sizeof(gtao_main_words), 272, cb, 2, ao_edges, 2);
  if (!g->programs[GTAO_DENOISE])
    g->programs[GTAO_DENOISE] =
        gtao_program(g, "gtao_denoise", gtao_denoise_words, sizeof(gtao_denoise_words), 32, "_GtaoDenoiseParams", 2, rgba8, 1);
  if (!g->programs[GTAO_PREPARE_DEINT])
    g->programs[GTAO_PREPARE_DEINT] =
        gtao_program(g, "gtao_prepare_deint", gtao_prepare_deint_words, sizeof(gtao_prepare_deint_words), 272, cb, 1, r32, 4);
  if (!g->programs[GTAO_MAIN_DEINT])
    g->programs[GTAO_MAIN_DEINT] =
        gtao_program(g, "gtao_main_deint", gtao_main_deint_words, sizeof(gtao_main_deint_words), 272, cb, 2, ao_edges, 2);
  if (!g->programs[GTAO_BLUR_DEINT])
    g->programs[GTAO_BLUR_DEINT] = gtao_program(g, "gtao_blur_deint", gtao_blur_deint_words, sizeof(gtao_blur_deint_words), 272, cb, 2, rgba8, 1);
  if (!g->programs[GTAO_INTERLEAVE])
    g->programs[GTAO_INTERLEAVE] =
        gtao_program(g, "gtao_interleave", gtao_interleave_words, sizeof(gtao_interleave_words), 272, cb, 3, rgba16, 1);
  if (!g->programs[GTAO_UPSCALE5])
    g->programs[GTAO_UPSCALE5] = gtao_program(g, "gtao_upscale5", gtao_upscale5_words, sizeof(gtao_upscale5_words), 272, cb, 4, rgba8, 1);
}

// Zeroing each handle lets this run again without a double destroy, and lets gtao_result report
// that nothing is there.
static void gtao_textures_free(Gtao* g) {
  for (u32 i = 0; i < GTAO_TEX_COUNT; i++)
    if (g->textures[i]) gpu_destroy_texture(g->textures[i]), g->textures[i] = 0;
}

static GpuTexture gtao_texture(u32 format, u32 w, u32 h, u32 mips, u32 views) {
  // A view count of 0 or 1 both give a plain 2D texture with one layer; only 2 or more give an
  // array.
  GpuStorageTextureDesc d = {views > 1 ? (u32)GPU_TEXTURE_2D_ARRAY : (u32)GPU_TEXTURE_2D, format, w, h, 1, views > 1 ? views : 1, mips};
  return gpu_make_storage_texture(&d);
}

// Rebuilds all textures for the current sizes, rate and upsample mode, so gtao_set_size comes
// first. On false, the textures already made stay in g for the caller to release with gtao_free.
bool gtao_make_resources(Gtao* g) {
  // Without a GPU this counts as success: the feature still registers, with no textures, and
  // gtao_run returns early.
  if (!gpu_created()) return true;
  gtao_programs_make(g);
  gtao_textures_free(g);
  const u32 v = g->view_count;
  if (g->rate == 1) {
    // The depth and edge textures need just one layer because each gtao_run writes them anew; the
    // occlusion textures get one per view.
    g->textures[GTAO_TEX_DEPTH_MIP] = gtao_texture(GPU_TEXTURE_FORMAT_R32F, g->grid_width, g->grid_height, 5, 1);
    g->textures[GTAO_TEX_EDGES] = gtao_texture(GPU_TEXTURE_FORMAT_R32F, g->grid_width, g->grid_height, 1, 1);
    g->textures[GTAO_TEX_AO_PING] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA8, g->grid_width, g->grid_height, 1, v);
    g->textures[GTAO_TEX_AO_PONG] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA8, g->grid_width, g->grid_height, 1, v);
    return g->textures[GTAO_TEX_DEPTH_MIP] && g->textures[GTAO_TEX_EDGES] && g->textures[GTAO_TEX_AO_PING] && g->textures[GTAO_TEX_AO_PONG];
  }
  g->textures[GTAO_TEX_DEPTH_DEINT] = gtao_texture(GPU_TEXTURE_FORMAT_R32F, g->atlas_width, g->atlas_height, 4, 1);
  g->textures[GTAO_TEX_AO_DEINT_PING] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA8, g->atlas_width, g->atlas_height, 1, 1);
  g->textures[GTAO_TEX_AO_DEINT_PONG] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA8, g->atlas_width, g->atlas_height, 1, 1);
  g->textures[GTAO_TEX_EDGES_DEINT] = gtao_texture(GPU_TEXTURE_FORMAT_R32F, g->atlas_width, g->atlas_height, 1, 1);
  // Only one of the two outputs exists. gtao_result uses the same test, so the two must change
  // together.
  if (g->upsample == GTAO_UPSAMPLE_PASS)
    g->textures[GTAO_TEX_AO_FULL] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA8, g->render_width, g->render_height, 1, v);
  else
    g->textures[GTAO_TEX_AO_HALF] = gtao_texture(GPU_TEXTURE_FORMAT_RGBA16F, g->grid_width, g->grid_height, 1, v);
  return g->textures[GTAO_TEX_DEPTH_DEINT] && g->textures[GTAO_TEX_AO_DEINT_PING] && gtao_result(g);
}

// Releases the GPU objects but not g itself; gtao_destroy and the failure paths of
// renderer_gtao_add free the memory afterwards.
void gtao_free(Gtao* g) {
  gtao_textures_free(g);
  for (u32 i = 0; i < GTAO_PROGRAM_COUNT; i++)
    if (g->programs[i]) gpu_destroy_compute_pipeline(g->programs[i]), g->programs[i] = 0;
}

// ---- chains -------------------------------------------------------------------------------------

static void gtao_dispatch(Gtao* g, u32 program, const GpuTexture* textures, u32 texture_count, const GpuComputeImageBinding* images,
                          u32 image_count, const void* block, u32 block_bytes, u32 gx, u32 gy) {
  // Binds the pipeline, its images and its uniforms, then dispatches. Array positions become
  // binding slots, so the order in the callers' arrays must match the shader. Barriers are left to
  // the caller.
  gpu_apply_compute_pipeline(g->programs[program]);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->texture_count = texture_count;
  for (u32 i = 0; i < texture_count; i++) b->textures[i] = textures[i];
  b->image_count = image_count;
  for (u32 i = 0; i < image_count; i++) b->images[i] = images[i];
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, block, block_bytes);
  gpu_dispatch(gx, gy, 1);
}

// Checks only the chain the current rate uses, so a program still compiling for the other chain
// does not hold this one back.
static bool gtao_programs_ready(const Gtao* g) {
  const u32 full[3] = {GTAO_PREFILTER_DEPTH, GTAO_MAIN, GTAO_DENOISE};
  const u32 deint[5] = {GTAO_PREPARE_DEINT, GTAO_MAIN_DEINT, GTAO_BLUR_DEINT, GTAO_INTERLEAVE, GTAO_UPSCALE5};
  const u32* list = g->rate == 1 ? full : deint;
  const u32 n = g->rate == 1 ? 3 : 5;
  for (u32 i = 0; i < n; i++)
    if (gpu_compute_pipeline_status(g->programs[list[i]]) != 1) return false;
  return true;
}

// Records one of the two chains for one view. Each target is moved to storage access before it is
// written and back to read access before the next pass samples it; dropping a barrier would let a
// pass read unfinished data.
void gtao_run(Gtao* g, GpuTexture depth, GpuTexture normals, const f32 view[16], const f32 proj[16], u32 frame_index,
              const f32 scale[3], u32 view_index) {
  // An early return leaves the textures, ping_pong and the run count as they were.
  if (!depth || !normals || !gtao_result(g) || !gtao_programs_ready(g)) return;
  u8 block[GTAO_CONSTANTS_BYTES];
  gtao_constants_build(block, g, view, proj, frame_index, scale, view_index);
  GpuTexture* t = g->textures;
  if (g->rate == 1) {
    const GpuComputeImageBinding mips[5] = {{t[GTAO_TEX_DEPTH_MIP], 0}, {t[GTAO_TEX_DEPTH_MIP], 1}, {t[GTAO_TEX_DEPTH_MIP], 2},
                                            {t[GTAO_TEX_DEPTH_MIP], 3}, {t[GTAO_TEX_DEPTH_MIP], 4}};
    gpu_texture_barrier(t[GTAO_TEX_DEPTH_MIP], GPU_ACCESS_STORAGE);
    // One group per 16 x 16 grid pixels: 1920 x 1080 needs 120 x 68 groups.
    gtao_dispatch(g, GTAO_PREFILTER_DEPTH, &depth, 1, mips, 5, block, sizeof(block), div_up(g->grid_width, 16), div_up(g->grid_height, 16));
    gpu_texture_barrier(t[GTAO_TEX_DEPTH_MIP], GPU_ACCESS_READ);
    const GpuTexture in[2] = {t[GTAO_TEX_DEPTH_MIP], normals};
    const GpuComputeImageBinding out[2] = {{t[GTAO_TEX_AO_PING], 0}, {t[GTAO_TEX_EDGES], 0}};
    gpu_texture_barrier(t[GTAO_TEX_AO_PING], GPU_ACCESS_STORAGE);
    gpu_texture_barrier(t[GTAO_TEX_EDGES], GPU_ACCESS_STORAGE);
    const u32 gx = div_up(g->grid_width, 8), gy = div_up(g->grid_height, 8);
    gtao_dispatch(g, GTAO_MAIN, in, 2, out, 2, block, sizeof(block), gx, gy);
    gpu_texture_barrier(t[GTAO_TEX_AO_PING], GPU_ACCESS_READ);
    gpu_texture_barrier(t[GTAO_TEX_EDGES], GPU_ACCESS_READ);
    // The main pass has just written PING, so the denoiser must start reading there whatever the
    // last frame left.
    g->ping_pong = 0;
    // Each pass reads one texture and writes the other. Three passes go PING to PONG, back to
    // PING, then to PONG, with beta 0.24, 0.24 and 1.2; ping_pong ends at 1 and gtao_result
    // returns PONG.
    for (u32 i = 0; i < g->denoise_passes; i++) {
      const u32 last = i + 1 == g->denoise_passes;
      // The padding brings this to 32 bytes, the block size given when the denoise program was
      // made.
      struct {
        f32 grid[2];
        f32 beta;
        u32 last_pass, view_index, pad[3];
      } dp = {{(f32)g->grid_width, (f32)g->grid_height}, last ? 1.2f : 0.24f, last, view_index, {0, 0, 0}};
      const GpuTexture src = t[g->ping_pong ? GTAO_TEX_AO_PONG : GTAO_TEX_AO_PING];
      const GpuTexture dst = t[g->ping_pong ? GTAO_TEX_AO_PING : GTAO_TEX_AO_PONG];
      const GpuTexture din[2] = {src, t[GTAO_TEX_EDGES]};
      const GpuComputeImageBinding dout = {dst, 0};
      gpu_texture_barrier(dst, GPU_ACCESS_STORAGE);
      gtao_dispatch(g, GTAO_DENOISE, din, 2, &dout, 1, &dp, sizeof(dp), gx, gy);
      gpu_texture_barrier(dst, GPU_ACCESS_READ);
      g->ping_pong ^= 1;
    }
  } else {
    const GpuComputeImageBinding dmips[4] = {{t[GTAO_TEX_DEPTH_DEINT], 0}, {t[GTAO_TEX_DEPTH_DEINT], 1}, {t[GTAO_TEX_DEPTH_DEINT], 2},
                                             {t[GTAO_TEX_DEPTH_DEINT], 3}};
    gpu_texture_barrier(t[GTAO_TEX_DEPTH_DEINT], GPU_ACCESS_STORAGE);
    // Sized by one slice, not the atlas: 480 x 270 gives 60 x 34 groups, and 34 times 8 is 272,
    // the padded height.
    gtao_dispatch(g, GTAO_PREPARE_DEINT, &depth, 1, dmips, 4, block, sizeof(block), div_up(g->slice_width, 8), div_up(g->slice_height, 8));
    gpu_texture_barrier(t[GTAO_TEX_DEPTH_DEINT], GPU_ACCESS_READ);
    const u32 ax = div_up(g->atlas_width, 8), ay = div_up(g->atlas_height, 8);
    const GpuTexture in[2] = {t[GTAO_TEX_DEPTH_DEINT], normals};
    const GpuComputeImageBinding out[2] = {{t[GTAO_TEX_AO_DEINT_PING], 0}, {t[GTAO_TEX_EDGES_DEINT], 0}};
    gpu_texture_barrier(t[GTAO_TEX_AO_DEINT_PING], GPU_ACCESS_STORAGE);
    gpu_texture_barrier(t[GTAO_TEX_EDGES_DEINT], GPU_ACCESS_STORAGE);
    gtao_dispatch(g, GTAO_MAIN_DEINT, in, 2, out, 2, block, sizeof(block), ax, ay);
    gpu_texture_barrier(t[GTAO_TEX_AO_DEINT_PING], GPU_ACCESS_READ);
    gpu_texture_barrier(t[GTAO_TEX_EDGES_DEINT], GPU_ACCESS_READ);
    // A local flag is enough here: the blurred atlas is only an input to the last pass, and
    // gtao_result ignores ping_pong at these rates.
    u32 pong = 0;
    for (u32 i = 0; i < g->blur_passes; i++) {
      const GpuTexture src = t[pong ? GTAO_TEX_AO_DEINT_PONG : GTAO_TEX_AO_DEINT_PING];
      const GpuTexture dst = t[pong ? GTAO_TEX_AO_DEINT_PING : GTAO_TEX_AO_DEINT_PONG];
      const GpuTexture bin[2] = {src, t[GTAO_TEX_EDGES_DEINT]};
      const GpuComputeImageBinding bout = {dst, 0};
      gpu_texture_barrier(dst, GPU_ACCESS_STORAGE);
      // Patches the one field that differs between passes instead of rebuilding the block. The
      // last pass leaves 1.2 there, the value gtao_constants_build wrote, so the pass after the
      // loop sees the block unchanged.
      put_f32(block, 160, i + 1 == g->blur_passes ? 1.2f : 0.24f);
      gtao_dispatch(g, GTAO_BLUR_DEINT, bin, 2, &bout, 1, block, sizeof(block), ax, ay);
      gpu_texture_barrier(dst, GPU_ACCESS_READ);
      pong ^= 1;
    }
    // An even number of blur passes ends in PING, an odd number in PONG.
    const GpuTexture last = t[pong ? GTAO_TEX_AO_DEINT_PONG : GTAO_TEX_AO_DEINT_PING];
    if (g->upsample == GTAO_UPSAMPLE_PASS) {
      // The upscale also takes the original depth, as its output has the full render size.
      const GpuTexture uin[4] = {last, t[GTAO_TEX_EDGES_DEINT], t[GTAO_TEX_DEPTH_DEINT], depth};
      const GpuComputeImageBinding uout = {t[GTAO_TEX_AO_FULL], 0};
      gpu_texture_barrier(t[GTAO_TEX_AO_FULL], GPU_ACCESS_STORAGE);
      gtao_dispatch(g, GTAO_UPSCALE5, uin, 4, &uout, 1, block, sizeof(block), div_up(g->render_width, 16), div_up(g->render_height, 16));
      gpu_texture_barrier(t[GTAO_TEX_AO_FULL], GPU_ACCESS_READ);
    } else {
      // Output stays at grid size. The reader upsamples it with the fields gtao_ao_input fills in
      // for this mode.
      const GpuTexture iin[3] = {last, t[GTAO_TEX_EDGES_DEINT], t[GTAO_TEX_DEPTH_DEINT]};
      const GpuComputeImageBinding iout = {t[GTAO_TEX_AO_HALF], 0};
      gpu_texture_barrier(t[GTAO_TEX_AO_HALF], GPU_ACCESS_STORAGE);
      gtao_dispatch(g, GTAO_INTERLEAVE, iin, 3, &iout, 1, block, sizeof(block), div_up(g->grid_width, 8), div_up(g->grid_height, 8));
      gpu_texture_barrier(t[GTAO_TEX_AO_HALF], GPU_ACCESS_READ);
    }
  }
  g->runs++;
}

// ---- the feature --------------------------------------------------------------------------------

static void gtao_publish(RendererState* r, Gtao* g) {
  // The handle is 0 until registration returns, so a call made before that does nothing;
  // renderer_gtao_add publishes once it has the handle.
  if (g->feature) renderer_feature_publish(r, g->feature, "qx_ao", gtao_result(g));
}

// The per-frame callback. Without a camera it returns before any work, and _QxAoInput is not set
// for that frame.
static void gtao_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  Gtao* g = (Gtao*)user;
  f32 scale[3];
  renderer_frame_scale_params(r, &scale[0], &scale[1], &scale[2]);
  if (!ctx->camera) return;
  const Camera* cam = ctx->camera;
  gtao_run(g, ctx->depth_image, ctx->structure_image, cam->view.m, cam->proj.m, ctx->frame_index, scale, 0);
  // Asked after gtao_run, because the denoise passes decide which texture is the result.
  const GpuTexture res = gtao_result(g);
  const GtaoAoInput in = gtao_ao_input(g, res ? renderer_view_texture_index(r, res) : 0, cam->proj.m, scale);
  renderer_set_uniforms(r, g->feature, "_QxAoInput", &in, sizeof(in));
  if (g->debug_view && !g->view_count && res) renderer_set_debug_view(r, res);
}

static void gtao_resize(RendererState* r, u32 render_w, u32 render_h, u32, u32, void* user) {
  Gtao* g = (Gtao*)user;
  // An unchanged size returns here, which avoids destroying and remaking every texture.
  if (render_w == g->render_width && render_h == g->render_height) return;
  gtao_set_size(g, render_w, render_h);
  gtao_make_resources(g);
  // The old handle was destroyed by the rebuild, so the new one has to be published.
  gtao_publish(r, g);
}

// Applies a new renderer level. Slice and step counts reach the shaders through the constants each
// frame, so only a change of rate needs new sizes and textures: level 1 to 2 stays at rate 2,
// while 2 to 3 goes to rate 1 if the device has enough bindings.
static void gtao_quality_changed(RendererState* r, u32 level, void* user) {
  Gtao* g = (Gtao*)user;
  const u32 old_rate = g->rate;
  gtao_follow_level(g, level);
  if (g->resolution != GTAO_RESOLUTION_FULL && g->resolution != GTAO_RESOLUTION_QUARTER) g->resolution = GTAO_RESOLUTION_HALF;
  gtao_quality_defaults(g);
  // With no GPU to ask, 64 stands for plenty of bindings, so full resolution keeps rate 1.
  gtao_pick_rate(g, gpu_created() ? gpu_max_storage_bindings() : 64);
  if (g->rate != old_rate) {
    gtao_set_size(g, g->render_width, g->render_height);
    gtao_make_resources(g);
  }
  gtao_publish(r, g);
}

static void gtao_destroy(RendererState*, void* user) {
  Gtao* g = (Gtao*)user;
  gtao_free(g);
  // The allocator is stored inside the block being freed, so it is copied out first.
  Allocator a = g->allocator;
  a.free(a.ctx, g);
}

// Creates the feature and returns its handle, or 0 on failure with everything made so far
// released.
u32 renderer_gtao_add(RendererState* r, const Allocator* allocator, const RendererGtaoDesc* desc) {
  const RendererTargetLayout layout = renderer_phase_target_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
  // The chains read single-sample depth and normals, so a prepass without normals or with
  // multisampling is refused before anything is allocated.
  if (!layout.writes_normals || layout.sample_count > 1) {
    LOG_ERROR("features",
              "renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with prepass_normals "
              "(gtao_enabled implies it), plus depth_prepass at 1 sample");
    return 0;
  }
  // The struct has to start zeroed: the program and texture code takes a nonzero handle for an
  // existing object.
  Gtao* g = (Gtao*)allocator->alloc(allocator->ctx, sizeof(Gtao), 16, 1);
  if (!g) return 0;
  g->allocator = *allocator;
  g->view_count = renderer_multiview_count(r);
  // These three steps depend on each other: configure sets the rate, the sizes divide by it, and
  // the textures use the sizes.
  gtao_configure(g, desc, r->quality_level, gpu_created() ? gpu_max_storage_bindings() : 64);
  gtao_set_size(g, r->render_width, r->render_height);
  if (!gtao_make_resources(g)) {
    gtao_free(g);
    allocator->free(allocator->ctx, g);
    return 0;
  }
  RendererFeatureDesc fd = {};
  fd.name = k_gtao;
  fd.user_data = g;
  // Runs after the depth prepass, which writes the depth and normals the chains read.
  fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = gtao_record;
  fd.reads = RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_SCENE_NORMALS;
  fd.resize = gtao_resize;
  fd.destroy = gtao_destroy;
  fd.quality_changed = gtao_quality_changed;
  fd.outputs[0] = {"qx_ao", renderer_view_texture_kind(r), 1};
  fd.lighting_slots = 1u << 5;
  fd.order = -1000000;
  fd.stereo_layers = 1;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  // Registration failed, so the feature is released here; once it succeeds, the destroy callback
  // owns that job.
  if (!h) {
    gtao_free(g);
    allocator->free(allocator->ctx, g);
    return 0;
  }
  // Must be set before publishing, as gtao_publish skips a handle of 0.
  g->feature = h;
  gtao_publish(r, g);
  return h;
}

// Returns null for a null renderer or when the feature was not added.
Gtao* renderer_gtao_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_gtao) : 0;
  return h ? (Gtao*)renderer_feature_user_data(r, h) : nullptr;
}
