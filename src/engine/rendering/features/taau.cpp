// The temporal upscaler: its state, the GPU objects of the three ways, the choice between them,
// resize and promotion, the jitter, and the frame entry with the hardware path. The software
// frames' passes are in taau_passes.cpp.
#include "engine/rendering/features/taau.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/taa.h"
#include "engine/rendering/features/taau_internal.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

// The programs stay arrays rather than pointers because the pipeline calls below take their length
// in bytes with sizeof.
static const u32 taau_scatter_words[] = {
#include "taau_scatter.comp.inc"
};
static const u32 taau_autogen_words[] = {
#include "taau_tcr_autogen.comp.inc"
};
static const u32 taau_pyramid_words[] = {
#include "taau_lumapyramid.comp.inc"
};
static const u32 taau_downsample_words[] = {
#include "taau_lumadownsample.comp.inc"
};
static const u32 taau_exposure_words[] = {
#include "taau_exposure.comp.inc"
};
static const u32 taau_depthclip_words[] = {
#include "taau_depthclip.comp.inc"
};
static const u32 taau_lock_words[] = {
#include "taau_lock.comp.inc"
};
// The layered twins must be named after the plain array plus `_layered`: TAAU_WORDS pastes that
// suffix, so a compute program without a twin array does not build through the macro.
static const u32 taau_scatter_words_layered[] = {
#include "taau_scatter_layered.comp.inc"
};
static const u32 taau_autogen_words_layered[] = {
#include "taau_tcr_autogen_layered.comp.inc"
};
static const u32 taau_pyramid_words_layered[] = {
#include "taau_lumapyramid_layered.comp.inc"
};
static const u32 taau_downsample_words_layered[] = {
#include "taau_lumadownsample_layered.comp.inc"
};
static const u32 taau_exposure_words_layered[] = {
#include "taau_exposure_layered.comp.inc"
};
static const u32 taau_depthclip_words_layered[] = {
#include "taau_depthclip_layered.comp.inc"
};
static const u32 taau_lock_words_layered[] = {
#include "taau_lock_layered.comp.inc"
};
static const u32 taau_resolve_words[] = {
#include "taau_resolve.frag.inc"
};
// The `_mv` arrays are the fragment programs for two views; taau_graphics puts them in the
// description beside the single-view ones.
static const u32 taau_resolve_mv_words[] = {
#include "taau_resolve_mv.frag.inc"
};
static const u32 taau_mobile_words[] = {
#include "taau_mobile.frag.inc"
};
static const u32 taau_mobile_mv_words[] = {
#include "taau_mobile_mv.frag.inc"
};
static const u32 taau_clip_words[] = {
#include "taau_depthclip_mobile.frag.inc"
};
static const u32 taau_clip_mv_words[] = {
#include "taau_depthclip_mobile_mv.frag.inc"
};

// A handle counts as live when its upper 32 bits are not zero, so both 0 and a value with only a
// low half are treated as no object.
bool taau_live(u64 handle) { return (handle >> 32) != 0; }

// The phase count grows with the number of output pixels per rendered pixel: 8 / scale², rounded.
// Scale 1 gives 8, scale 0.5 gives 32, and 1280 to 1920 (0.667) gives 18. A scale outside (0, 1]
// is taken as 1.
u32 taau_jitter_phases(f32 render_scale) {
  f32 s = render_scale > 0.0f && render_scale <= 1.0f ? render_scale : 1.0f;
  u32 n = (u32)(8.0f / (s * s) + 0.5f);
  return n > 8 ? n : 8;
}

// Meaningful only after taau_init_software has set `mobile`; the log lines that use the name
// therefore come after that call.
static const char* taau_variant_name(const TaauState* s) { return s->mobile ? "mobile" : "desktop"; }

// ---- GPU objects -------------------------------------------------------------------------------

static bool taau_make_hardware(TaauState* s) {
  // Sizes come from the state, so a caller must store the new sizes before calling. On failure the
  // state is left with no hardware handle and the caller goes on with the software way.
  GpuTemporalUpscalerDesc d = {};
  d.render_width = s->render_width, d.render_height = s->render_height;
  d.output_width = s->output_width, d.output_height = s->output_height;
  d.output_format = GPU_TEXTURE_FORMAT_R11G11B10F;
  // Depth is reversed: nearer surfaces hold larger values.
  d.depth_inverted = 1;
  // The scene's motion is in UV units (the previous place minus the current one).
  d.motion_vector_scale_x = (f32)s->render_width;
  // The scales turn UV motion into render pixels: at a height of 720, a motion of 0.01 becomes 7.2
  // pixels.
  d.motion_vector_scale_y = (f32)s->render_height;
  s->hardware = gpu_make_temporal_upscaler(&d);
  s->hardware_active = taau_live(s->hardware) ? 1u : 0u;
  // Clears whatever a failed creation returned, so the field is zero whenever the upscaler is not
  // active.
  if (!s->hardware_active) s->hardware = 0;
  s->hardware_range = 0;
  memset(s->hardware_range_size, 0, sizeof(s->hardware_range_size));
  return s->hardware_active != 0;
}

// Storage images are always at the render size. One view gets a plain 2D texture, two views an
// array with a layer each, which is the shape the layered programs expect.
static GpuTexture taau_storage(const TaauState* s, u32 format, u32 mips) {
  const u32 views = s->view_count > 1 ? s->view_count : 1;
  GpuStorageTextureDesc d = {views > 1 ? (u32)GPU_TEXTURE_2D_ARRAY : (u32)GPU_TEXTURE_2D, format, s->render_width, s->render_height, 1, views,
                             mips};
  return gpu_make_storage_texture(&d);
}

// `size` is in bytes and the elements are 4-byte words, so it should be a multiple of 4.
static GpuBuffer taau_buffer(const char* label, u32 size) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_GPU_WRITE;
  d.size = size;
  d.stride = 4;
  d.label = label;
  return gpu_make_buffer(&d);
}

// `formats` must hold at least `count` entries, in attachment order. The view count is passed as
// stored, where 0 stands for a single view.
static GpuRenderTarget taau_target(const TaauState* s, const char* name, u32 w, u32 h, const u32* formats, u32 count) {
  GpuRenderTargetDesc d = {};
  d.name = name;
  d.width = w, d.height = h;
  d.color_count = count;
  memcpy(d.color_formats, formats, count * sizeof(u32));
  d.sample_count = 1;
  d.mip_levels = 1;
  d.view_count = s->view_count;
  return gpu_make_render_target(&d);
}

// These three lists are used both for the render targets and for the pipelines that draw into
// them, so the two cannot drift apart. A change of order or format must also suit the outputs of
// the fragment program.
static const u32 k_desktop_formats[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
static const u32 k_clip_formats[2] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
static const u32 k_mobile_formats[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_R8};

// Reads `mobile` and the sizes, so both must be set first. It overwrites handles without releasing
// them: on a state that already has objects, taau_destroy_objects has to run before.
static void taau_make_objects(TaauState* s) {
  const u32 views = s->view_count > 1 ? s->view_count : 1;
  const u32 rw = s->render_width, rh = s->render_height;
  // One word per render pixel and view: 1280 x 720 with one view takes 3,686,400 bytes.
  s->prev_depth = taau_buffer("taau recon-prev-depth", rw * rh * views * 4);
  for (u32 k = 0; k < 2; k++) s->dilated[k] = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, 1);
  // Counts a full mip chain down to 1 x 1 from the larger side: 1920 halves ten times before
  // reaching 1, which gives 11 mips.
  u32 largest = rw > rh ? rw : rh, mips = 1;
  while (largest >>= 1) mips++;
  s->luma_mip_count = mips;
  s->luma_mip = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, mips);
  // Two 4-byte words for each view.
  s->exposure = taau_buffer("taau exposure", views * 8);
  s->new_locks = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, 1);
  if (s->mobile) {
    for (u32 k = 0; k < 2; k++) {
      s->clip_targets[k] = taau_target(s, "taau mobile depthclip", rw, rh, k_clip_formats, 2);
      // The clip targets are at the render size and the resolve targets at the output size, so the
      // change of resolution happens in the resolve pass.
      s->mobile_resolve_targets[k] = taau_target(s, "taau mobile resolve mrt", s->output_width, s->output_height, k_mobile_formats, 3);
    }
    // The desktop-only handles stay zero here, and the drop helpers skip them later.
    return;
  }
  s->dilated_reactive = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA8, 1);
  s->gen_reactive = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA8, 1);
  for (u32 k = 0; k < 2; k++) {
    s->pre_alpha[k] = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, 1);
    s->post_alpha[k] = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, 1);
    s->accumulation[k] = taau_storage(s, GPU_TEXTURE_FORMAT_R32F, 1);
    s->resolve_targets[k] = taau_target(s, "taau resolve mrt", s->output_width, s->output_height, k_desktop_formats, 3);
  }
  s->prepared = taau_storage(s, GPU_TEXTURE_FORMAT_RGBA16F, 1);
}

// Zeroing the handle after the release makes a second drop harmless, so the teardown code need not
// know which objects were made.
static void taau_drop_texture(GpuTexture* t) {
  if (taau_live(*t)) gpu_destroy_texture(*t);
  *t = 0;
}
static void taau_drop_buffer(GpuBuffer* b) {
  if (taau_live(*b)) gpu_destroy_buffer(*b);
  *b = 0;
}
static void taau_drop_target(GpuRenderTarget* t) {
  if (taau_live(*t)) gpu_destroy_render_target(*t);
  *t = 0;
}

// Covers the objects of both variants, whichever was made. Pipelines are left alone because they
// do not depend on the size, which lets a resize replace the objects only.
static void taau_destroy_objects(TaauState* s) {
  taau_drop_buffer(&s->prev_depth);
  taau_drop_buffer(&s->exposure);
  taau_drop_texture(&s->luma_mip);
  taau_drop_texture(&s->new_locks);
  taau_drop_texture(&s->dilated_reactive);
  taau_drop_texture(&s->gen_reactive);
  taau_drop_texture(&s->prepared);
  for (u32 k = 0; k < 2; k++) {
    taau_drop_texture(&s->dilated[k]);
    taau_drop_texture(&s->pre_alpha[k]);
    taau_drop_texture(&s->post_alpha[k]);
    taau_drop_texture(&s->accumulation[k]);
    taau_drop_target(&s->resolve_targets[k]);
    taau_drop_target(&s->clip_targets[k]);
    taau_drop_target(&s->mobile_resolve_targets[k]);
  }
  s->luma_mip_count = 0;
}

// A compute program: one uniform block, storage buffers, storage images of the given formats and
// single textures, 8 x 8 groups (1 x 1 for the exposure), compiled in the background; with two
// views its layered twin (texture arrays, one layer per view), or the plain one with an ERROR
// when it has none.
static GpuComputePipeline taau_compute(TaauState* s, const char* name, const u32* words, u32 bytes, const u32* layered, u32 layered_bytes,
                                       u32 block_bytes, const char* block, u32 buffers, const u32* image_formats, u32 images,
                                       u32 textures, u32 samplers = 0) {
  // The exposure program is recognised by the address of its plain words, so this must be worked
  // out before `words` may be switched to the layered twin below.
  const bool single = words == taau_exposure_words;
  if (s->view_count > 1) {
    if (layered)
      words = layered, bytes = layered_bytes;
    else
      LOG_ERROR("rendering", "taau: % has no layered twin", name);
  }
  Allocator* al = s->allocator;
  // The description lives only for the creation call and is freed straight after it.
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)al->alloc(al->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  // A failed allocation gives handle 0, which the drop helpers later pass over.
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, block_bytes, 0, 0, renderer_fnv1a32(block)};
  cd->uav_buffer_count = buffers;
  for (u32 i = 0; i < buffers; i++) cd->uav_buffers[i] = {GPU_STAGE_COMPUTE, i, 0, 4, 0};
  cd->storage_image_count = images;
  // Image i is bound at slot i with format i of the list, so the list must follow the order in
  // which the program declares its images.
  for (u32 i = 0; i < images; i++) cd->storage_images[i] = {i, image_formats[i], {0, 0, 0}};
  cd->texture_binding_count = textures;
  for (u32 i = 0; i < textures; i++) {
    cd->texture_bindings[i].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[i].texture_binding = i;
    cd->texture_bindings[i].array_size = 1;
    cd->texture_bindings[i].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  // A program that gathers its neighbourhoods reads through one clamped sampler.
  if (samplers) cd->sampler_binding_count = 1, cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  // The group size must agree with the one the program declares. With 8 x 8 groups, 1280 x 720 is
  // covered by 160 x 90 of them.
  cd->thread_group_x = single ? 1 : 8, cd->thread_group_y = single ? 1 : 8, cd->thread_group_z = 1;
  // The pipeline may not be usable when the handle comes back, so a frame has to check readiness
  // before it dispatches.
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  al->free(al->ctx, cd);
  return p;
}

// A full-screen graphics program at sample count 1 with the given colour formats, one linear
// clamped sampler, one read-only storage buffer per `buffers` and single textures.
static GpuPipeline taau_graphics(TaauState* s, const char* name, const u32* fs, u32 fs_bytes, const u32* mv_fs, u32 mv_bytes, u32 block_bytes,
                                 const char* block, u32 buffers, u32 textures, const u32* formats, u32 count) {
  Allocator* al = s->allocator;
  GpuPipelineDesc* d = (GpuPipelineDesc*)al->alloc(al->ctx, sizeof(GpuPipelineDesc), 16, 1);
  if (!d) return 0;
  d->name = name;
  u32 vs_bytes = 0, mv_vs_bytes = 0;
  d->vs_code = builtin_blit_simple_vs(&vs_bytes);
  d->vs_code_len = vs_bytes;
  d->fs_code = fs;
  d->fs_code_len = fs_bytes;
  // The two-view vertex program is filled in for one view as well;
  // gpu_pipeline_desc_set_view_count is called only when there is more than one.
  d->multiview_vs_code = renderer_fullscreen_vs(2, &mv_vs_bytes, nullptr);
  d->multiview_vs_code_len = mv_vs_bytes;
  d->multiview_fs_code = mv_fs;
  d->multiview_fs_code_len = mv_bytes;
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, block_bytes, 0, 0, renderer_fnv1a32(block)};
  d->srv_buffer_count = buffers;
  for (u32 i = 0; i < buffers; i++) d->srv_buffers[i] = {GPU_STAGE_FRAGMENT, i, 1, 4, 0};
  d->texture_binding_count = textures;
  for (u32 k = 0; k < textures; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
  d->cull_mode = GPU_CULL_NONE;
  // The pass covers the whole target and has no depth attachment, matching taau_target, which sets
  // only colour formats.
  d->depth_test = 0, d->depth_write = 0, d->no_depth = 1;
  d->color_attachment_count = count;
  memcpy(d->color_formats, formats, count * sizeof(u32));
  d->sample_count = 1;
  // A failure here is only logged; the pipeline is still created from the description as it
  // stands.
  if (s->view_count > 1 && !gpu_pipeline_desc_set_view_count(d, s->view_count))
    LOG_ERROR("rendering", "taau: % has no multiview twin", name);
  gpu_pipeline_blend_masks(d);
  GpuPipeline p = gpu_make_pipeline(d);
  al->free(al->ctx, d);
  return p;
}

static const u32 k_r32f[1] = {GPU_TEXTURE_FORMAT_R32F};
static const u32 k_r32f2[2] = {GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F};
static const u32 k_rgba16f[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
// Each list follows the binding order of its program's storage images, and its length must equal
// the image count given in the matching call.
static const u32 k_autogen_images[3] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA16F};
static const u32 k_depthclip_images[3] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_R32F};

// A program and its layered twin.
#define TAAU_WORDS(w) w, sizeof(w), w##_layered, sizeof(w##_layered)

// Needs `mobile` and the view count set. After the block name, each compute call gives the storage
// buffers, image formats, image count, textures and, where used, a sampler: the scatter has one
// buffer, one RGBA16F image, two textures and the sampler.
static void taau_make_pipelines(TaauState* s) {
  if (!s->mobile) {
    s->autogen_pipeline = taau_compute(s, "taau_tcr_autogen", TAAU_WORDS(taau_autogen_words), 32, "_TaauAutogenParams", 0,
                                       k_autogen_images, 3, 5);
    s->depthclip_pipeline = taau_compute(s, "taau_depthclip", TAAU_WORDS(taau_depthclip_words), 48, "_TaauDepthClipParams", 2,
                                         k_depthclip_images, 3, 6);
  }
  s->scatter_pipeline = taau_compute(s, "taau_scatter", TAAU_WORDS(taau_scatter_words), 32, "_TaauScatterParams", 1, k_rgba16f, 1, 2, 1);
  s->pyramid_pipeline = taau_compute(s, "taau_lumapyramid", TAAU_WORDS(taau_pyramid_words), 16, "_TaauPyramidParams", 0, k_r32f, 1, 1);
  // The downsample reads the finer mip as a storage image beside the one it writes.
  s->downsample_pipeline = taau_compute(s, "taau_lumadownsample", TAAU_WORDS(taau_downsample_words), 16, "_TaauDownsampleParams", 0,
                                        k_r32f2, 2, 0);
  // A null format list is fine with an image count of 0, since the loop that reads it does not
  // run.
  s->exposure_pipeline = taau_compute(s, "taau_exposure", TAAU_WORDS(taau_exposure_words), 16, "_TaauExposureParams", 1, nullptr, 0, 1);
  s->lock_pipeline = taau_compute(s, "taau_lock", TAAU_WORDS(taau_lock_words), 16, "_TaauLockParams", 1, k_r32f, 1, 1, 1);
  if (!s->mobile) {
    // Both resolves share the TaauResolveParams block, so a change to that struct affects the
    // desktop and the mobile program alike; they differ in textures (9 against 8) and target
    // formats.
    s->resolve_pipeline = taau_graphics(s, "taau", taau_resolve_words, sizeof(taau_resolve_words), taau_resolve_mv_words,
                                        sizeof(taau_resolve_mv_words), sizeof(TaauResolveParams), "_TaauResolveParams", 1, 9,
                                        k_desktop_formats, 3);
    return;
  }
  s->clip_pipeline = taau_graphics(s, "taau_depthclip_mobile", taau_clip_words, sizeof(taau_clip_words), taau_clip_mv_words,
                                   sizeof(taau_clip_mv_words), sizeof(TaauMobileClipParams), "_TaauMobileClipParams", 2, 6, k_clip_formats, 2);
  s->mobile_pipeline = taau_graphics(s, "taau_mobile", taau_mobile_words, sizeof(taau_mobile_words), taau_mobile_mv_words,
                                     sizeof(taau_mobile_mv_words), sizeof(TaauResolveParams), "_TaauResolveParams", 1, 8, k_mobile_formats, 3);
}

static void taau_drop_compute(GpuComputePipeline* p) {
  if (taau_live(*p)) gpu_destroy_compute_pipeline(*p);
  *p = 0;
}
static void taau_drop_pipeline(GpuPipeline* p) {
  if (taau_live(*p)) gpu_destroy_pipeline(*p);
  *p = 0;
}

// Drops the pipelines of both variants; those that were not made are zero and are skipped.
static void taau_destroy_pipelines(TaauState* s) {
  taau_drop_compute(&s->scatter_pipeline);
  taau_drop_compute(&s->autogen_pipeline);
  taau_drop_compute(&s->pyramid_pipeline);
  taau_drop_compute(&s->downsample_pipeline);
  taau_drop_compute(&s->exposure_pipeline);
  taau_drop_compute(&s->depthclip_pipeline);
  taau_drop_compute(&s->lock_pipeline);
  taau_drop_pipeline(&s->resolve_pipeline);
  taau_drop_pipeline(&s->clip_pipeline);
  taau_drop_pipeline(&s->mobile_pipeline);
}

// Clearing `mobile` last returns the state to neutral, so it names no variant once the hardware
// way has taken over.
static void taau_destroy_software(TaauState* s) {
  taau_destroy_objects(s);
  taau_destroy_pipelines(s);
  s->mobile = 0;
}

u32 taau_pick_mobile(u32 request_mobile, u32 request_desktop, bool float_filtering, u32 slots_free) {
  // A desktop request wins over a mobile one and ignores the free slots, but still gives way to
  // mobile where R32F cannot be filtered.
  if (request_desktop) return float_filtering ? 0u : 1u;
  if (request_mobile || !float_filtering) return 1;
  // With no request, desktop needs room for its own slots and the scene's together; exactly that
  // sum free is still enough.
  return slots_free < TAAU_DESKTOP_SLOTS + TAAU_SCENE_SLOTS ? 1u : 0u;
}

static void taau_init_software(TaauState* s) {
  const bool f = gpu_supports_float32_filtering();
  if (s->request_desktop && !f)
    LOG_ERROR("rendering",
              "taau: the desktop variant samples R32F filtered, which this device cannot (gpu_supports_float32_filtering); the mobile variant runs");
  // The free slots are read before any object is made, since the textures created below would take
  // some of them.
  const u32 slots = gpu_texture_slots_free();
  s->mobile = taau_pick_mobile(s->request_mobile, s->request_desktop, f, slots);
  // Logged only when the slot count decided: neither variant was requested and filtering is
  // supported.
  if (s->mobile && !s->request_mobile && !s->request_desktop && f)
    LOG_INFO("rendering", "taau: % shader-visible texture slots free, the desktop variant keeps % beside the scene's %: the mobile variant runs",
             slots, TAAU_DESKTOP_SLOTS, TAAU_SCENE_SLOTS);
  // The variant must be chosen by now, because both calls branch on `mobile`.
  taau_make_objects(s);
  taau_make_pipelines(s);
  s->resolve_index = 0;
  s->dilated_index = 0;
}

// ---- lifecycle ---------------------------------------------------------------------------------

void taau_init(TaauState* s, const TaauDesc* desc) {
  TaauDesc d = desc ? *desc : TaauDesc{};
  // Existing handles are wiped without being released, so a state in use must go through
  // taau_destroy first.
  memset(s, 0, sizeof(*s));
  s->allocator = d.allocator;
  s->render_width = d.render_width, s->render_height = d.render_height;
  s->output_width = d.output_width, s->output_height = d.output_height;
  s->render_scale = d.render_scale > 0.0f && d.render_scale <= 1.0f ? d.render_scale : 1.0f;
  s->jitter_phases = taau_jitter_phases(s->render_scale);
  s->sharpness = d.sharpness > 0.0f ? d.sharpness : 0.5f;
  s->depth_from_target = d.depth_from_target;
  s->no_hardware = d.no_hardware;
  s->request_mobile = d.request_mobile;
  s->request_desktop = d.request_desktop;
  // One view is stored as 0, and the hardware checks below and in resize and promotion compare
  // with 0.
  s->view_count = d.view_count > 1 ? d.view_count : 0;
  QX_ASSERTF(s->view_count <= 2, "taau_init: more views than the mobile depth-clip's per-view params hold");
  // Without a device the sizes, scale and phase count are already set, so the jitter still works.
  if (!gpu_created()) return;
  QX_ASSERTF(s->allocator, "taau_init: the description needs an allocator");
  const char* reason = "unsupported";
  if (s->no_hardware) {
    reason = "not requested";
  } else if (s->view_count == 0 && gpu_supports_temporal_upscaler()) {
    // The hardware way is tried for a single view only; if creation fails, init carries on to the
    // software way.
    if (taau_make_hardware(s)) {
      LOG_INFO("rendering", "taau: hardware upscaler %x% -> %x%, input range %x%..%x%", s->render_width, s->render_height, s->output_width,
               s->output_height, s->hardware_range_size[0], s->hardware_range_size[1], s->hardware_range_size[2], s->hardware_range_size[3]);
      return;
    }
    reason = "creation failed";
  }
  taau_init_software(s);
  LOG_INFO("rendering", "taau: software % upscaler %x% -> %x% (hardware %)", taau_variant_name(s), s->render_width, s->render_height,
           s->output_width, s->output_height, reason);
}

void taau_destroy(TaauState* s) {
  // The hardware upscaler and the software objects are not held together between calls, so
  // releasing one way is enough.
  if (s->hardware_active) {
    gpu_destroy_temporal_upscaler(s->hardware);
    s->hardware = 0;
    s->hardware_active = 0;
    return;
  }
  taau_destroy_software(s);
}

void taau_resize(TaauState* s, u32 rw, u32 rh, u32 ow, u32 oh) {
  // An unchanged size keeps the history and all objects.
  if (rw == s->render_width && rh == s->render_height && ow == s->output_width && oh == s->output_height) return;
  // The scale is taken from the widths alone, and an output width of 0 counts as scale 1.
  s->render_scale = ow ? (f32)rw / (f32)ow : 1.0f;
  s->jitter_phases = taau_jitter_phases(s->render_scale);
  s->history_valid = 0;
  if (!gpu_created()) {
    s->render_width = rw, s->render_height = rh, s->output_width = ow, s->output_height = oh;
    return;
  }
  if (s->hardware_active) {
    gpu_destroy_temporal_upscaler(s->hardware);
    s->hardware = 0;
    s->hardware_active = 0;
    s->render_width = rw, s->render_height = rh, s->output_width = ow, s->output_height = oh;
    if (taau_make_hardware(s)) return;
    // No software objects or pipelines exist while the hardware runs, so the full set is made
    // here, including a fresh choice of variant.
    taau_init_software(s);
    LOG_WARN("rendering", "taau: hardware upscaler creation failed %x% -> %x%, software % upscaler instead", rw, rh, ow, oh,
             taau_variant_name(s));
    return;
  }
  // A state on the software way tries the hardware again at each resize that gets this far, unless
  // it was ruled out in the description.
  if (!s->no_hardware && s->view_count == 0 && gpu_supports_temporal_upscaler()) {
    // The new sizes are stored first because taau_make_hardware reads them.
    s->render_width = rw, s->render_height = rh, s->output_width = ow, s->output_height = oh;
    if (taau_make_hardware(s)) {
      // The software objects were made at the old sizes; they go with their pipelines.
      taau_destroy_software(s);
      LOG_INFO("rendering", "taau: hardware upscaler %x% -> %x%", rw, rh, ow, oh);
      return;
    }
  }
  // The pipelines and the chosen variant are kept; only the objects that depend on size are
  // replaced.
  taau_destroy_objects(s);
  s->render_width = rw, s->render_height = rh, s->output_width = ow, s->output_height = oh;
  taau_make_objects(s);
  s->resolve_index = 0;
  s->dilated_index = 0;
}

bool taau_promote_to_hardware(TaauState* s) {
  if (s->hardware_active) return true;
  if (!gpu_created() || s->view_count != 0 || !gpu_supports_temporal_upscaler()) return false;
  if (!taau_make_hardware(s)) return false;
  // The software way is released only once the hardware exists, so a failed promotion leaves it
  // running as before.
  taau_destroy_software(s);
  // The first hardware frame then starts with a reset and takes its own first exposure.
  s->history_valid = 0;
  return true;
}

// The last exposure is left in place, but taau_upscale ignores it until the history is valid
// again.
void taau_reset_history(TaauState* s) {
  s->history_valid = 0;
  s->frame_count = 0;
}

// ---- per frame ---------------------------------------------------------------------------------

void taau_jitter(TaauState* s, f32* m, f32* out_x, f32* out_y) {
  // The offset is kept in the state as well as answered, because the upscale later in the frame
  // must use the same jitter the projection was drawn with. Call this before taau_upscale.
  taa_jitter_offset(s->frame_count, s->jitter_phases, s->render_width, s->render_height, m, &s->jitter_x, &s->jitter_y);
  *out_x = s->jitter_x;
  *out_y = s->jitter_y;
}

TaauResolveParams taau_resolve_params(const TaauState* s) {
  TaauResolveParams p = {};
  p.reset = s->history_valid ? 0.0f : 1.0f;
  p.jitter_x = s->jitter_x;
  // The software resolve takes y with the opposite sign, while the hardware path passes it
  // unchanged.
  p.jitter_y = -s->jitter_y;
  p.jitter_phases = (f32)s->jitter_phases;
  p.history_scale = s->exposure_ratio;
  // Wraps the frame number into the sequence: frame 35 of 32 phases gives 3. The test avoids a
  // division by zero.
  p.history_phase = s->jitter_phases ? s->frame_count % s->jitter_phases : 0;
  return p;
}

TaauMobileClipParams taau_mobile_clip_params(const TaauState* s, const TaauInput* in) {
  TaauMobileClipParams p = {};
  // The block has room for two views, the limit asserted in taau_init.
  const u32 views = s->view_count > 1 ? 2 : 1;
  for (u32 v = 0; v < views; v++) {
    const TaauViewParams& w = in->views[v];
    p.views[v][0] = w.near_plane;
    p.views[v][1] = w.far_plane;
    // The length of the ray (extent_x, extent_y, 1): extents of 1 and 1 give about 1.732.
    p.views[v][2] = sqrtf(1.0f + w.extent_x * w.extent_x + w.extent_y * w.extent_y);
  }
  p.rw = s->render_width, p.rh = s->render_height;
  p.ow = (f32)s->output_width, p.oh = (f32)s->output_height;
  p.reset = s->history_valid ? 0.0f : 1.0f;
  return p;
}

GpuTexture taau_upscale(TaauState* s, const TaauInput* in) {
  f32 e = in->exposure > 0.0f ? in->exposure : 1.0f;
  // Must be computed before `last_exposure` is overwritten. An exposure going from 1 to 2 gives a
  // ratio of 2; with no valid history the ratio is 1.
  s->exposure_ratio = s->history_valid && s->last_exposure > 0.0f ? e / s->last_exposure : 1.0f;
  s->last_exposure = e;
  if (s->hardware_active) {
    // The exposure of the first frame after a reset becomes the reference for the hardware:
    // starting at 0.5, a later exposure of 1 is passed as a pre-exposure of 2.
    if (!s->history_valid) s->first_exposure = e;
    GpuTemporalUpscaleInputs u = {};
    u.color = in->color;
    u.depth = s->depth_from_target ? in->depth_target : in->depth;
    u.motion_vectors = in->motion;
    u.jitter_x = s->jitter_x, u.jitter_y = s->jitter_y;
    u.reset = s->history_valid ? 0u : 1u;
    u.pre_exposure = s->first_exposure > 0.0f ? e / s->first_exposure : 1.0f;
    gpu_temporal_upscale(s->hardware, &u);
    // Advanced after the jitter has been used, so the next taau_jitter call moves to the next
    // phase.
    s->frame_count++;
    s->history_valid = 1;
    return gpu_temporal_upscaler_info(s->hardware);
  }
  // Until the software way can run, or when an input it needs is absent, the caller gets the scene
  // colour back at render size; the frame count and the history flag stay as they were.
  if (!gpu_created() || !taau_software_ready(s) || !in->color || !in->motion || !in->depth_target) return in->color;
  return s->mobile ? taau_mobile_frame(s, in) : taau_desktop_frame(s, in);
}
