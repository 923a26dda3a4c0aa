// The reflection probes feature: slots and handles, the capture lists (copied), the atlas layout,
// the capture scheduler with its face budget, the face captures through view passes, and the
// mip chain, octahedral prefilter and SH projection of a finished capture.
#include "engine/rendering/features/probes.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "engine/rendering/features/sky.h"
#include "os/core/os_log.h"

// Renders the scene around a probe into cube faces, then filters the six faces into an octahedral
// atlas tile and SH coefficients, which are published together with the _QxProbes block. The calls
// that edit probes and capture lists touch no GPU object: they change slots, raise a priority or
// set block_dirty, and the frame callbacks act on that later. The prepare callback makes the GPU
// objects once a probe is live, uploads a dirty block and decides whether captures may run; the
// record callback then spends the face budget. One scratch cube and one face target serve all
// probes, while a probe's slot number picks its own atlas tile and SH range.
static const u32 probe_background_vert_words[] = {
#include "sky_skybox.vert.inc"
};
static const u32 probe_background_frag_words[] = {
#include "probe_background.frag.inc"
};
static const u32 probe_face_copy_words[] = {
#include "probe_face_copy.comp.inc"
};
static const u32 probe_mip_reduce_words[] = {
#include "env_mip_reduce.comp.inc"
};
static const u32 probe_oct_prefilter_words[] = {
#include "probe_oct_prefilter.comp.inc"
};
static const u32 probe_sh_project_words[] = {
#include "probe_sh_project.comp.inc"
};
static const u32 probe_capture_load_words[] = {
#include "probe_capture_load.comp.inc"
};

static constexpr const char* k_probes = "qx_reflection_probes";
static constexpr const char* CH = "features";
// Indices into f->compute. The capture path polls entries 0 to 3 and the feature requires the same
// four, so a program that captures depend on has to stay below PROBE_LOAD.
enum : u32 { PROBE_FACE_COPY = 0, PROBE_MIP = 1, PROBE_OCT = 2, PROBE_SH = 3, PROBE_LOAD = 4 };

// Thread groups of 8 that cover v texels, rounded up: a 6-texel level still gets one group, and 12
// texels get two.
static u32 div8(u32 v) { return (v + 7) / 8; }
// Floor of the base-2 logarithm, with 0 and 1 both giving 0. It is exact for the face size, which
// is checked to be a power of two.
static u32 log2_u32(u32 v) {
  u32 n = 0;
  while (v > 1) v >>= 1, n++;
  return n;
}

// ---- layout and formulas ------------------------------------------------------------------------

bool probes_layout_compute(ProbesLayout* out, const RendererReflectionProbesInitDesc* desc) {
  // A null desc and a zero field both mean the defaults, so zero probes or zero mips cannot be
  // requested. The defaults give size 256, 8 mips, border 128 and tile 768.
  RendererReflectionProbesInitDesc d = desc ? *desc : RendererReflectionProbesInitDesc{};
  memset(out, 0, sizeof(*out));
  const u32 size = d.reflection_size ? d.reflection_size : 256;
  // The power of two lets the face size halve exactly down to 1 and makes the log2 below exact.
  if (size < 4 || (size & (size - 1))) {
    LOG_ERROR(CH, "renderer_reflection_probes_add: reflection_size % must be a power of two >= 4", size);
    return false;
  }
  u32 count = d.reflection_count ? d.reflection_count : PROBES_MAX;
  if (count > PROBES_MAX) count = PROBES_MAX;
  u32 mips = d.mip_count ? d.mip_count : 8;
  // A face of 256 has at most 9 levels. The clamp also keeps the border, 1 << (mips - 1), no
  // larger than the face.
  if (mips > log2_u32(size) + 1) mips = log2_u32(size) + 1;
  out->size = size;
  out->mips = mips;
  out->sample_base = d.sample_base ? d.sample_base : 32;
  out->faces_per_frame = d.faces_per_frame ? d.faces_per_frame : 6;
  // The border halves with each atlas level, so this is the width that still leaves one texel at
  // the last one: with 8 mips, 128 >> 7 = 1.
  out->border = 1u << (mips - 1);
  // The octahedral map inside the border is 2 * size wide. Size and border are both multiples of 1
  // << (mips - 1), so tile >> level is exact at each level in use: 768 >> 7 = 6, which is 4 inner
  // texels and a border texel on both sides.
  out->tile = 2 * (size + out->border);
  out->requested = count;
  // Drops probes until the smallest square grid that holds them fits. For example, 16 probes of
  // size 1024 with 8 mips have tiles of 2304: four per row would need 9216, so the count falls to
  // 9, with three per row and a side of 6912.
  for (; count >= 1; count--) {
    u32 per_row = 1;
    while (per_row * per_row < count) per_row++;
    // The product is taken in 64 bits so that a large tile cannot wrap around and appear to fit.
    if ((u64)per_row * out->tile <= PROBES_ATLAS_MAX) {
      out->per_row = per_row;
      out->atlas_side = per_row * out->tile;
      break;
    }
  }
  // The count reaches zero only when a single tile is already wider than the atlas limit.
  if (!count) {
    LOG_ERROR(CH, "renderer_reflection_probes_add: one % px tile exceeds the 8192 atlas", out->tile);
    return false;
  }
  out->count = count;
  if (count < out->requested)
    LOG_WARN(CH, "renderer_reflection_probes_add: % probes of % fit an 8192 atlas at reflection_size %", count, out->requested, size);
  return true;
}

// The far distance of a capture: at least max_distance, and enough to reach both box sides on each
// axis from the offset capture point. A box 10 wide with an offset of 2 has its sides 3 and 7
// away, so 7 counts. The floor of 0.02 keeps the far plane beyond the near plane of 0.01.
f32 probe_capture_radius(const RendererReflectionProbeDesc* d) {
  f32 r = fmaxf(d->max_distance, 0.02f);
  const f32 size[3] = {d->size.x, d->size.y, d->size.z}, off[3] = {d->origin_offset.x, d->origin_offset.y, d->origin_offset.z};
  for (u32 k = 0; k < 3; k++) r = fmaxf(r, fmaxf(fabsf(size[k] * 0.5f - off[k]), fabsf(size[k] * 0.5f + off[k])));
  return r;
}

// Maps an atlas level to the roughness it is filtered for. The curve spends more levels on low
// roughness: with 8 mips, level 1 has t = 1/7 and gives about 0.087, while the last level gives 1.
// A single level would divide by zero, so it returns 0 early.
f32 probe_mip_roughness(u32 level, u32 mips) {
  if (mips <= 1) return 0.0f;
  const f32 t = fminf((f32)level / (f32)(mips - 1), 1.0f);
  // 0.7 r^2 - 1.7 r + t = 0, the root in [0, 1].
  return (1.7f - sqrtf(fmaxf(2.89f - 2.8f * t, 0.0f))) / 1.4f;
}

// The sample count grows with roughness in steps of 64, from 64 to 256. A base of 40 at roughness
// 1 gives s = 160, which is rounded down to 128.
u32 probe_prefilter_samples(u32 base, f32 roughness) {
  const f32 s = (f32)base * 4.0f * roughness;
  if (s < 128.0f) return 64;
  if (s >= 256.0f) return 256;
  return (u32)(s / 64.0f) * 64;
}

// The point a capture is rendered from. The influence box and the projection box stay centred on
// position, so the offset moves only the eye.
static v3 probe_capture_point(const RendererReflectionProbeDesc* d) {
  return v3{d->position.x + d->origin_offset.x, d->position.y + d->origin_offset.y, d->position.z + d->origin_offset.z};
}

// The word after the intensity holds the fade (0 fully on, 1 or more left out) as float bits; the
// ECS binding writes 0.
static f32 probe_fade(const RendererReflectionProbeDesc* d) {
  // A NaN is the one value that differs from itself; it is read as 0, fully on, so it cannot
  // spread into the weight or slip past the fade test.
  return d->fade == d->fade ? d->fade : 0.0f;
}

// The short linear segment near black avoids the power curve there; an input of 0.5 comes out at
// about 0.214.
static f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

struct ProbeSort {
  f32 volume;
  u32 slot;
};
// Orders by ascending volume. The slot breaks ties because qsort is not stable, and without it two
// boxes of equal size could change places from one build to the next.
static int probe_sort_cmp(const void* a, const void* b) {
  const ProbeSort* x = (const ProbeSort*)a;
  const ProbeSort* y = (const ProbeSort*)b;
  if (x->volume != y->volume) return x->volume < y->volume ? -1 : 1;
  return x->slot < y->slot ? -1 : x->slot > y->slot ? 1 : 0;
}

// Rebuilds the whole block from the slots. It reads the feature without changing it;
// probes_set_block uploads the result and clears block_dirty.
void probes_block_build(ProbesBlock* out, const ReflectionProbesFeature* f) {
  memset(out, 0, sizeof(*out));
  const ProbesLayout* l = &f->layout;
  out->atlas_index = f->atlas ? gpu_get_descriptor_index(f->atlas) : 0;
  out->tiles_per_row = l->per_row;
  out->max_mip = l->mips ? l->mips - 1 : 0;
  // These are fractions of a tile, so they hold at each level. With the default layout the border
  // is 128 / 768 = 1/6 and the inner part is 2/3.
  if (l->atlas_side) {
    out->tile_uv[0] = out->tile_uv[1] = (f32)l->tile / (f32)l->atlas_side;
    out->border_uv = (f32)l->border / (f32)l->tile;
    out->inner_uv = 1.0f - 2.0f * (f32)l->border / (f32)l->tile;
  }
  ProbeSort order[PROBES_MAX];
  u32 n = 0;
  for (u32 i = 0; i < l->count; i++) {
    const ProbeSlot* s = &f->slots[i];
    // Entries are packed: a free slot or a fully faded probe takes no entry. The faded probe keeps
    // its slot and its capture, so lowering the fade brings it back without a new capture.
    if (!s->live || probe_fade(&s->desc) >= 1.0f) continue;
    order[n++] = {fabsf(s->desc.size.x * s->desc.size.y * s->desc.size.z), i};
  }
  qsort(order, n, sizeof(order[0]), probe_sort_cmp);
  out->probe_count = n;
  for (u32 k = 0; k < n; k++) {
    const ProbeSlot* s = &f->slots[order[k].slot];
    const RendererReflectionProbeDesc* d = &s->desc;
    ProbesBlockEntry* e = &out->entries[k];
    e->position[0] = d->position.x, e->position[1] = d->position.y, e->position[2] = d->position.z;
    e->blend_distance = d->blend_distance;
    e->half_size[0] = d->size.x * 0.5f, e->half_size[1] = d->size.y * 0.5f, e->half_size[2] = d->size.z * 0.5f;
    e->intensity = d->intensity;
    memcpy(e->projection_center, e->position, sizeof(e->position));
    // The exposure the finished tile was captured at. It stays at the old value while a new
    // capture is in progress, because the tile is not replaced until that capture ends.
    e->exposure = s->stored_exposure;
    // One non-zero axis is enough to use projection_size as a whole; its remaining zero axes are
    // then taken as zero and not filled in from size.
    const bool proj = d->projection_size.x != 0.0f || d->projection_size.y != 0.0f || d->projection_size.z != 0.0f;
    const v3 ps = proj ? d->projection_size : d->size;
    e->projection_half[0] = ps.x * 0.5f, e->projection_half[1] = ps.y * 0.5f, e->projection_half[2] = ps.z * 0.5f;
    // Bit 0 says the tile holds a finished capture, bit 1 asks for box projection, and bits 2 and
    // 3 mark the colour and disabled ambient modes. Neither of the last two set means another
    // ambient mode.
    e->flags = (s->captured ? 1u : 0u) | (d->box_projection ? 2u : 0u) |
               (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_COLOR ? 4u : 0u) |
               (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED ? 8u : 0u);
    const v3 c = probe_capture_point(d);
    e->capture_point[0] = c.x, e->capture_point[1] = c.y, e->capture_point[2] = c.z;
    // Entry order follows volume, so the entry has to carry its slot to find the atlas tile and SH
    // range, which are laid out by slot.
    e->slot = order[k].slot;
    e->ambient[0] = srgb_to_linear(d->ambient_color.x) * d->ambient_color_energy;
    e->ambient[1] = srgb_to_linear(d->ambient_color.y) * d->ambient_color_energy;
    e->ambient[2] = srgb_to_linear(d->ambient_color.z) * d->ambient_color_energy;
    const f32 fade = probe_fade(d);
    // Fade is inverted and clamped: 0.25 gives a weight of 0.75, and a negative fade gives 1.
    e->weight = 1.0f - fminf(fmaxf(fade, 0.0f), 1.0f);
  }
}

// ---- slots and capture lists --------------------------------------------------------------------

static ProbeSlot* probe_lookup(ReflectionProbesFeature* f, u64 handle) {
  // The low half of a handle is the slot and the high half its generation: slot 3 in generation 2
  // is 0x200000003. Generation 0 is never issued, so a zero handle finds nothing, and a handle to
  // a destroyed probe stops matching even after its slot is reused.
  const u32 slot = (u32)(handle & 0xFFFFFFFFu), gen = (u32)(handle >> 32);
  if (slot >= f->layout.count || !gen) return nullptr;
  ProbeSlot* s = &f->slots[slot];
  return s->live && s->generation == gen ? s : nullptr;
}

u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc) {
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  if (!f || !desc) return 0;
  for (u32 i = 0; i < f->layout.count; i++) {
    ProbeSlot* s = &f->slots[i];
    if (s->live) continue;
    // The generation is read before the slot is cleared, and it skips 0 when it wraps so that a
    // valid handle is never zero.
    const u32 gen = s->generation + 1 ? s->generation + 1 : 1;
    // Clearing also resets captured and stored_exposure, so the new probe does not show the tile
    // left by the slot's previous owner.
    memset(s, 0, sizeof(*s));
    s->desc = *desc;
    s->generation = gen;
    s->live = 1;
    // Priority counts the captures a probe still waits for. A locked probe starts with none.
    s->priority = desc->locked ? 0 : 1;
    f->block_dirty = 1;
    return (u64)gen << 32 | i;
  }
  LOG_ERROR(CH, "renderer_create_reflection_probe: all % probes are in use (RendererReflectionProbesInitDesc.reflection_count)",
            f->layout.count);
  return 0;
}

// What a capture depends on: the capture point and radius, and what is drawn.
static bool probe_capture_changed(const RendererReflectionProbeDesc* a, const RendererReflectionProbeDesc* b) {
  // Compares derived values, so an edit that leaves them alone costs no capture. With max_distance
  // 50, growing a box from 10 to 20 leaves the radius at 50. Intensity, blend distance, fade and
  // ambient settings are absent because they reach the shader through the block.
  const v3 pa = probe_capture_point(a), pb = probe_capture_point(b);
  return pa.x != pb.x || pa.y != pb.y || pa.z != pb.z || probe_capture_radius(a) != probe_capture_radius(b) ||
         a->interior != b->interior || a->enable_shadows != b->enable_shadows || a->cull_mask != b->cull_mask ||
         a->update_mode != b->update_mode || a->background_cube != b->background_cube || a->background_intensity != b->background_intensity;
}

void renderer_set_reflection_probe(RendererState* r, u64 handle, const RendererReflectionProbeDesc* desc) {
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  ProbeSlot* s = f ? probe_lookup(f, handle) : nullptr;
  if (!s || !desc) return;
  // Locking cancels a queued or half-done capture but leaves captured and the stored exposure
  // alone, so a finished tile stays in use.
  if (desc->locked) {
    s->priority = 0;
    s->next_face = 0;
  } else if (probe_capture_changed(&s->desc, desc)) {
    // Faces already taken belong to the old settings; starting again at face 0 keeps them from
    // being mixed with new ones and takes a fresh exposure.
    s->next_face = 0;
    if (s->priority < 1) s->priority = 1;
  }
  s->desc = *desc;
  // Set even when no capture is needed, since any field of desc may feed the block.
  f->block_dirty = 1;
}

void renderer_destroy_reflection_probe(RendererState* r, u64 handle) {
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  ProbeSlot* s = f ? probe_lookup(f, handle) : nullptr;
  if (!s) return;
  // The generation stays in the slot so that the next create can advance it. The atlas tile is not
  // cleared; without a live slot no block entry refers to it.
  s->live = 0;
  s->priority = 0;
  s->next_face = 0;
  f->block_dirty = 1;
}

// The list is copied: the caller may grow or free its array right after the call.
void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const RendererCaptureList* list) {
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  if (!f) return;
  if (bit >= RENDERER_CAPTURE_LIST_BITS) {
    LOG_ERROR(CH, "renderer_reflection_probes_set_capture_list: bit % is past %", bit, RENDERER_CAPTURE_LIST_BITS);
    return;
  }
  f->lists_set++;
  ProbeCaptureList* own = &f->lists[bit];
  // A null list or null handles count as an empty list. The array is kept for later calls, and
  // probes are still queued below because their instances have gone.
  const u32 n = list && list->handles ? list->count : 0;
  // Capacity starts at 16 and doubles: 40 handles need room for 64. The old contents are not
  // carried over, since the call replaces the whole list.
  if (n > own->capacity) {
    u32 cap = own->capacity ? own->capacity : 16;
    while (cap < n) cap *= 2;
    u64* grown = (u64*)f->allocator.alloc(f->allocator.ctx, (u64)cap * sizeof(u64), 8, 0);
    // The old array is released only after the new one exists, so on failure it stays owned with
    // its capacity; the list just becomes empty and no probe is queued.
    if (!grown) {
      LOG_ERROR(CH, "renderer_reflection_probes_set_capture_list: no memory for % instances of list %", n, bit);
      own->count = 0;
      return;
    }
    if (own->handles) f->allocator.free(f->allocator.ctx, own->handles);
    own->handles = grown;
    own->capacity = cap;
  }
  if (n) memcpy(own->handles, list->handles, (u64)n * sizeof(u64));
  own->count = n;
  for (u32 i = 0; i < f->layout.count; i++) {
    ProbeSlot* s = &f->slots[i];
    // Probes already queued are passed over, so many list changes in one frame still lead to one
    // pending capture. The contents are not compared: setting an identical list queues the probes
    // again.
    if (!s->live || s->desc.locked || s->priority) continue;
    // A cull_mask of 0 means all lists, as in probe_collect_instances. For bit 3, a mask of binary
    // 1010 queues the probe and 0101 does not.
    if (!s->desc.cull_mask || (s->desc.cull_mask >> bit) & 1u) s->priority = 1;
  }
}

// ---- GPU objects --------------------------------------------------------------------------------

static GpuComputePipeline probes_compute(ReflectionProbesFeature* f, const char* name, const u32* words, u32 bytes, u32 params_bytes,
                                         const char* block, u32 images, u32 textures, u32 tex_mode, u32 uav_buffers, u32 tx,
                                         u32 ty) {
  // Builds one compute pipeline. The sizes and counts passed in must match what the dispatch code
  // binds and uploads: params_bytes equals the size of the uniform struct, and images and textures
  // use bindings from 0 upwards. Returns 0 on failure.
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, params_bytes, 0, 0, renderer_fnv1a32(block)};
  cd->storage_image_count = images;
  for (u32 i = 0; i < images; i++) cd->storage_images[i] = {i, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  cd->texture_binding_count = textures;
  for (u32 i = 0; i < textures; i++) {
    cd->texture_bindings[i].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[i].texture_binding = i;
    cd->texture_bindings[i].array_size = 1;
    cd->texture_bindings[i].bind_mode = tex_mode;
  }
  if (textures) {
    cd->sampler_binding_count = 1;
    cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  }
  cd->uav_buffer_count = uav_buffers;
  for (u32 i = 0; i < uav_buffers; i++) cd->uav_buffers[i] = {GPU_STAGE_COMPUTE, i, 0, 16, renderer_fnv1a32("_QxProbeSh")};
  cd->thread_group_x = tx, cd->thread_group_y = ty, cd->thread_group_z = 1;
  // Compilation continues after the handle is returned, so a non-zero handle does not mean the
  // pipeline can run; the record callback polls its status before dispatching.
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  f->allocator.free(f->allocator.ctx, cd);
  return p;
}

static bool probes_pipelines_make(ReflectionProbesFeature* f) {
  if (!gpu_created()) return true;  // no device: the scheduler and block still work
  GpuPipelineDesc* d = (GpuPipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  if (!d) return false;
  d->name = "probe_background";
  d->vs_code = probe_background_vert_words;
  d->vs_code_len = sizeof(probe_background_vert_words);
  d->fs_code = probe_background_frag_words;
  d->fs_code_len = sizeof(probe_background_frag_words);
  d->uniform_block_count = 1;
  // 80 bytes: the 64-byte matrix and the four scale floats that probe_capture_face uploads.
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, 80, 0, 0, renderer_fnv1a32("_ProbeBackgroundParams")};
  d->texture_binding_count = 1;
  d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->texture_bindings[0].bind_mode = GPU_TEX_BIND_CUBE;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  d->sample_count = 1;
  d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  // The background is drawn first and must not write depth, so that the instances drawn after it
  // can cover it.
  d->depth_test = 0;
  d->depth_write = 0;
  d->cull_mode = GPU_CULL_NONE;
  d->compile_async = 1;
  f->background_pipeline = gpu_make_pipeline(d);
  f->allocator.free(f->allocator.ctx, d);
  f->compute[PROBE_FACE_COPY] = probes_compute(f, "probe_face_copy", probe_face_copy_words, sizeof(probe_face_copy_words), 96,
                                               "_ProbeFaceCopyParams", 1, 1, GPU_TEX_BIND_SINGLE, 0, 8, 8);
  f->compute[PROBE_MIP] = probes_compute(f, "env_mip_reduce", probe_mip_reduce_words, sizeof(probe_mip_reduce_words), 16, "_Params",
                                         2, 0, 0, 0, 8, 8);
  f->compute[PROBE_OCT] = probes_compute(f, "probe_oct_prefilter", probe_oct_prefilter_words, sizeof(probe_oct_prefilter_words), 48,
                                         "_ProbeOctParams", 1, 1, GPU_TEX_BIND_CUBE, 0, 8, 8);
  f->compute[PROBE_SH] = probes_compute(f, "probe_sh_project", probe_sh_project_words, sizeof(probe_sh_project_words), 16,
                                        "_ProbeShParams", 1, 0, 0, 1, 64, 1);
  f->compute[PROBE_LOAD] = probes_compute(f, "probe_capture_load", probe_capture_load_words, sizeof(probe_capture_load_words), 16,
                                          "_ProbeCaptureLoadParams", 1, 1, GPU_TEX_BIND_SINGLE, 0, 8, 8);
  // A zero handle for any of the six programs fails the call. The caller then runs probes_destroy,
  // which skips the handles that were not made.
  return f->background_pipeline && f->compute[0] && f->compute[1] && f->compute[2] && f->compute[3] && f->compute[4];
}

static void probes_objects_make(ReflectionProbesFeature* f) {
  // Called from each prepare with a live probe, but does its work once. The flag is set before the
  // objects are made, so a failure is logged once and not retried each frame. A renderer that
  // never has a live probe never pays for the atlas: 16 default probes take a side of 3072, or 72
  // MiB at level 0 alone.
  if (f->objects_made || !gpu_created()) return;
  f->objects_made = 1;
  const ProbesLayout* l = &f->layout;
  GpuStorageTextureDesc atlas = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, l->atlas_side, l->atlas_side, 1, 1, l->mips};
  f->atlas = gpu_make_storage_texture(&atlas);
  // The cube has a full chain down to 1 x 1 whatever the atlas mip count, since the prefilter and
  // the SH step read its smaller levels.
  GpuStorageTextureDesc cube = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, l->size, l->size, 1, 6, log2_u32(l->size) + 1};
  f->scratch_cube = gpu_make_storage_texture(&cube);
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  // One range of PROBES_SH_BYTES per slot, so a probe's coefficients stay in place when the block
  // entries are reordered.
  bd.size = l->count * PROBES_SH_BYTES;
  bd.stride = 16;
  bd.allow_readback = 1;
  bd.label = "reflection probe SH";
  f->sh_buffer = gpu_make_buffer(&bd);
  GpuRenderTargetDesc td = {};
  td.name = "reflection probe face";
  td.width = td.height = l->size;
  td.color_count = 1;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  td.needs_depth = 1;
  td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  f->face_target = gpu_make_render_target(&td);
  f->face_color = f->face_target ? gpu_get_render_target_color(f->face_target, 0) : 0;
  // The lit programs reach every texture of the bindless arrays: both start out readable.
  if (f->atlas) gpu_texture_barrier(f->atlas, GPU_ACCESS_READ);
  if (f->scratch_cube) gpu_texture_barrier(f->scratch_cube, GPU_ACCESS_READ);
  if (!f->atlas || !f->scratch_cube || !f->sh_buffer || !f->face_target)
    LOG_ERROR(CH, "reflection_probes: the % x % atlas, scratch cube, SH buffer or face target could not be made", l->atlas_side,
              l->atlas_side);
}

// ---- face captures ------------------------------------------------------------------------------

// Face f's forward and up axes in the cube-map face order +X, -X, +Y, -Y, +Z, -Z (up is the
// face's direction of decreasing v).
static const f32 k_face_axes[6][2][3] = {
    {{1, 0, 0}, {0, 1, 0}},  {{-1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, -1}},
    {{0, -1, 0}, {0, 0, 1}}, {{0, 0, 1}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}},
};


// The 90-degree square view of face f from the probe's capture point (near 0.01, far = the
// capture radius).
void probe_face_view(ProbeFaceView* out, const ProbeSlot* s, u32 face, u32 size) {
  const f32* F = k_face_axes[face][0];
  const f32* U = k_face_axes[face][1];
  const v3 fw = {F[0], F[1], F[2]}, up = {U[0], U[1], U[2]};
  // Forward cross up, which gives the right vector of a right-handed view: for +X it is +Z.
  const v3 right = {fw.y * up.z - fw.z * up.y, fw.z * up.x - fw.x * up.z, fw.x * up.y - fw.y * up.x};
  const v3 eye = probe_capture_point(&s->desc);
  const f32 n = 0.01f, fr = fmaxf(probe_capture_radius(&s->desc), 0.02f);
  RendererCaptureView v = {};
  v.pos = eye;
  // The camera looks down its negative z axis, so the third row is the reversed forward vector.
  // The rows are orthonormal, and the translation is therefore minus the eye projected onto each
  // row.
  const v3 rows[3] = {right, up, v3{-fw.x, -fw.y, -fw.z}};
  memset(&v.view, 0, sizeof(v.view));
  for (u32 i = 0; i < 3; i++) {
    v.view.m[0 + i] = rows[i].x;
    v.view.m[4 + i] = rows[i].y;
    v.view.m[8 + i] = rows[i].z;
    v.view.m[12 + i] = -(rows[i].x * eye.x + rows[i].y * eye.y + rows[i].z * eye.z);
  }
  v.view.m[15] = 1.0f;
  const CameraClipConventions cc = camera_clip_conventions();
  memset(&v.proj, 0, sizeof(v.proj));
  // The scale for a 90-degree field of view is 1 / tan(45 degrees) = 1 on both axes, so the six
  // faces meet at their edges without gaps. Only the sign of y depends on the platform's clip
  // conventions.
  v.proj.m[0] = 1.0f;
  v.proj.m[5] = cc.ndc_y_down ? -1.0f : 1.0f;
  if (cc.depth_zero_to_one) {
    v.proj.m[10] = n / (n - fr);
    v.proj.m[14] = n * fr / (fr - n);
  } else {
    v.proj.m[10] = -(fr + n) / (fr - n);
    v.proj.m[14] = -2.0f * fr * n / (fr - n);
  }
  v.proj.m[11] = -1.0f;
  v.near_plane = n;
  v.far_plane = fr;
  v.render_width = v.render_height = size;
  // Consecutive faces look in unrelated directions, so no history of an earlier view applies.
  v.reset_history = 1;
  renderer_build_scene_params_for_view(&out->params, &v, nullptr);
  out->forward = fw, out->right = right, out->up = up, out->eye = eye, out->radius = fr;
}

static int u64_cmp(const void* a, const void* b) {
  const u64 x = *(const u64*)a, y = *(const u64*)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The box's farthest corner along n, relative to the eye.
static f32 box_reach(const f32* mn, const f32* mx, v3 eye, v3 n) {
  // Taking the maximum on axes where n is positive and the minimum elsewhere finds the corner
  // without testing all eight. A negative result means the whole box lies behind the plane through
  // the eye.
  const f32 x = (n.x >= 0 ? mx[0] : mn[0]) - eye.x, y = (n.y >= 0 ? mx[1] : mn[1]) - eye.y, z = (n.z >= 0 ? mx[2] : mn[2]) - eye.z;
  return x * n.x + y * n.y + z * n.z;
}

// The union of the probe's capture lists (each instance once), kept when its world box reaches
// the inner side of all six planes of the face's frustum. Returns the count written to out.
u32 probe_collect_instances(ReflectionProbesFeature* f, const ProbeSlot* s, const ProbeFaceView* fv, u64** out) {
  *out = nullptr;
  // A probe with its own background cube captures only that cube, and no instance is drawn.
  if (s->desc.background_cube) return 0;
  const u32 mask = s->desc.cull_mask ? s->desc.cull_mask : 0xFFFFFFFFu;
  u64 total = 0;
  for (u32 b = 0; b < RENDERER_CAPTURE_LIST_BITS; b++)
    if ((mask >> b) & 1u) total += f->lists[b].count;
  if (!total) return 0;
  u64* all = (u64*)f->allocator.alloc(f->allocator.ctx, total * sizeof(u64), 8, 0);
  // Without memory for the union the face is treated as having no instances and shows just its
  // background.
  if (!all) return 0;
  u64 n = 0;
  for (u32 b = 0; b < RENDERER_CAPTURE_LIST_BITS; b++)
    if ((mask >> b) & 1u && f->lists[b].count) {
      memcpy(all + n, f->lists[b].handles, f->lists[b].count * sizeof(u64));
      n += f->lists[b].count;
    }
  // Sorting puts copies of a handle that sits in several lists side by side, so the loop below can
  // drop them by looking at the previous element.
  qsort(all, n, sizeof(u64), u64_cmp);
  const v3 F = fv->forward, R = fv->right, U = fv->up;
  // Inward normals of the four side planes. At 90 degrees they are forward plus or minus right and
  // up; they are not normalised because only the sign of the distance is tested.
  const v3 planes[4] = {{F.x + R.x, F.y + R.y, F.z + R.z}, {F.x - R.x, F.y - R.y, F.z - R.z},
                        {F.x + U.x, F.y + U.y, F.z + U.z}, {F.x - U.x, F.y - U.y, F.z - U.z}};
  u32 kept = 0;
  for (u64 i = 0; i < n; i++) {
    if (i && all[i] == all[i - 1]) continue;
    const RendererSubmeshInstance* inst = renderer_get_submesh_instance(f->renderer, all[i]);
    if (!inst) continue;
    // The farthest corner must pass the near plane, where 0.01 matches probe_face_view, and the
    // nearest corner must lie within the far plane. Negating the reach along the reversed forward
    // vector gives that nearest distance.
    bool inside = box_reach(inst->world_min, inst->world_max, fv->eye, F) >= 0.01f &&
                  -box_reach(inst->world_min, inst->world_max, fv->eye, v3{-F.x, -F.y, -F.z}) <= fv->radius;
    for (u32 p = 0; p < 4 && inside; p++) inside = box_reach(inst->world_min, inst->world_max, fv->eye, planes[p]) >= 0.0f;
    // Kept handles are packed into the front of the same array. kept never passes i, so no unread
    // handle is overwritten. The array goes to the caller, who must free it even when the returned
    // count is 0.
    if (inside) all[kept++] = all[i];
  }
  *out = all;
  return kept;
}

// The background of a capture: the probe's own cube, else (unless interior) the environment's.
static GpuTexture probe_background(ReflectionProbesFeature* f, const ProbeSlot* s, f32* intensity) {
  if (s->desc.background_cube) {
    *intensity = s->desc.background_intensity;
    return s->desc.background_cube;
  }
  // Returning 0 leaves *intensity as the caller set it, and the face keeps its clear colour behind
  // the instances.
  if (s->desc.interior) return 0;
  SkyFeature* sky = renderer_sky_feature(f->renderer);
  if (!sky || sky->cubemap_idx == SKY_NO_CUBE || !sky->ibl.ibl_cubemap) return 0;
  *intensity = sky->capture_cube ? sky->capture_intensity : sky->specular_intensity;
  return sky->ibl.ibl_cubemap;
}

static bool probe_capture_face(ReflectionProbesFeature* f, ProbeSlot* s, u32 face) {
  RendererState* r = f->renderer;
  // The checks for the cube, the pipeline and the instances' draws come before the pass begins. A
  // false return therefore records nothing and leaves the slot unchanged, and the caller can try
  // the same face in a later frame.
  if (s->desc.background_cube && !gpu_texture_is_ready(s->desc.background_cube)) return false;
  if (gpu_pipeline_status(f->background_pipeline) != 1) return false;
  ProbeFaceView fv;
  probe_face_view(&fv, s, face, f->layout.size);
  u64* instances = nullptr;
  const u32 count = probe_collect_instances(f, s, &fv, &instances);
  // Must agree with the formats of face_target in probes_objects_make and with the background
  // pipeline, which are RGBA16F colour, D32 depth and one sample.
  RendererTargetLayout layout = {};
  layout.color_count = 1;
  layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  layout.sample_count = 1;
  layout.has_depth = 1;
  layout.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  RendererDrawInstancesDesc dd = {};
  dd.view = &fv.params;
  dd.instances = instances;
  dd.count = count;
  dd.mode = RENDERER_DRAW_NORMAL;
  dd.no_clusters = 1;
  dd.no_shadows = s->desc.enable_shadows ? 0 : 1;
  dd.view_mask = 1;
  // Drawing before the instances' programs are ready could leave objects out of a capture that may
  // then be kept for a long time, so the face waits. The handle array is released on this path
  // too.
  if (count && !renderer_draw_instances_ready(r, &layout, &dd)) {
    f->allocator.free(f->allocator.ctx, instances);
    return false;
  }
  const f32 exposure = renderer_get_exposure(r);
  // The six faces may be spread over several frames while the exposure changes. The value at face
  // 0 becomes the reference for the whole capture.
  if (face == 0) s->capture_exposure = exposure;
  GpuPassDesc pass = {};
  pass.render_target = f->face_target;
  pass.clear_color[3] = 1.0f;
  pass.clear_depth = 0.0f;
  renderer_begin_view_pass(r, &pass, &layout);
  f32 bg_intensity = 1.0f;
  const GpuTexture bg = probe_background(f, s, &bg_intensity);
  if (bg && gpu_texture_is_ready(bg)) {
    struct {
      mat4 inv_view_proj_rot;
      f32 scale[4];
    } params;
    params.inv_view_proj_rot = fv.params.inv_view_proj_rot;
    // The current exposure is applied here and divided out again by the copy below, so the
    // background ends up at its intensity times the exposure of face 0.
    const f32 scale = bg_intensity * exposure;
    params.scale[0] = params.scale[1] = params.scale[2] = scale;
    params.scale[3] = 0.0f;
    gpu_apply_pipeline(f->background_pipeline);
    // On the stack: the renderer's arena gives nothing back.
    GpuBindings b_store;
    memset(&b_store, 0, sizeof(b_store));
    GpuBindings* b = &b_store;
    b->texture_count = 1;
    b->textures[0] = bg;
    if (gpu_apply_bindings(b)) {
      gpu_apply_uniform_data(0, &params, sizeof(params));
      gpu_draw(3, 1);
    }
  }
  if (count) renderer_draw_instances(r, &dd);
  renderer_end_view_pass(r);
  f->last_instances = count;
  // Tests the pointer and not the count, because culling can leave an allocated array with nothing
  // kept.
  if (instances) f->allocator.free(f->allocator.ctx, instances);
  // The face into the scratch cube, rescaled to the exposure of face 0.
  gpu_texture_barrier(f->face_color, GPU_ACCESS_READ);
  gpu_texture_barrier_subresource(f->scratch_cube, 0, 1, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(f->compute[PROBE_FACE_COPY]);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings cb_store;
  memset(&cb_store, 0, sizeof(cb_store));
  GpuComputeBindings* cb = &cb_store;
  cb->image_count = 1;
  cb->images[0] = {f->scratch_cube, 0};
  cb->texture_count = 1;
  cb->textures[0] = f->face_color;
  gpu_apply_compute_bindings(cb);
  struct {
    mat4 view_proj;
    f32 capture_pos[3];
    u32 face;
    u32 face_size;
    f32 scale;
    u32 pad[2];
  } cp = {};
  cp.view_proj = fv.params.view_proj;
  cp.capture_pos[0] = fv.eye.x, cp.capture_pos[1] = fv.eye.y, cp.capture_pos[2] = fv.eye.z;
  cp.face = face;
  cp.face_size = f->layout.size;
  // If face 0 was taken at exposure 2 and this one at 4, the texels are halved to match. Face 0
  // itself gets a scale of 1. The lower bound prevents a division by zero.
  cp.scale = s->capture_exposure / fmaxf(exposure, 1e-30f);
  static_assert(sizeof(cp) == 96, "_ProbeFaceCopyParams");
  gpu_apply_compute_uniforms(0, &cp, sizeof(cp));
  gpu_dispatch(div8(f->layout.size), div8(f->layout.size), 1);
  // The lit programs of the next face's draws reach every cube of the bindless array.
  gpu_texture_barrier(f->scratch_cube, GPU_ACCESS_READ);
  f->faces_captured++;
  f->faces_this_frame++;
  return true;
}

static void probe_finish_capture(ReflectionProbesFeature* f, ProbeSlot* s) {
  const ProbesLayout* l = &f->layout;
  // The slot number is recovered from the pointer, so s must point into f->slots.
  const u32 slot = (u32)(s - f->slots);
  const u32 levels = log2_u32(l->size) + 1;
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings cb_store;
  memset(&cb_store, 0, sizeof(cb_store));
  GpuComputeBindings* cb = &cb_store;
  // 1. The scratch cube's mip chain, each level from the one above.
  gpu_apply_compute_pipeline(f->compute[PROBE_MIP]);
  // The order matters: each level is averaged from the one written in the pass before. The
  // dispatch depth of 6 covers the cube's faces in one go.
  for (u32 i = 1; i < levels; i++) {
    const u32 d = l->size >> i ? l->size >> i : 1;
    gpu_texture_barrier_subresource(f->scratch_cube, i - 1, 1, GPU_ACCESS_STORAGE);
    memset(cb, 0, sizeof(*cb));
    cb->image_count = 2;
    cb->images[0] = {f->scratch_cube, i - 1};
    cb->images[1] = {f->scratch_cube, i};
    gpu_apply_compute_bindings(cb);
    const u32 params[4] = {d, i - 1, 0, 0};
    gpu_apply_compute_uniforms(0, params, sizeof(params));
    gpu_dispatch(div8(d), div8(d), 6);
  }
  gpu_texture_barrier(f->scratch_cube, GPU_ACCESS_READ);
  // 2. Each atlas level of the probe's tile.
  gpu_apply_compute_pipeline(f->compute[PROBE_OCT]);
  for (u32 i = 0; i < l->mips; i++) {
    const f32 rough = probe_mip_roughness(i, l->mips);
    const u32 pitch = l->tile >> i;
    struct {
      u32 tile_origin[2];
      u32 pitch;
      u32 sample_count;
      f32 border_size[2];
      f32 roughness;
      u32 src_face_size;
      u32 direct;
      u32 pad[3];
    } op = {};
    // Tile origins scale with the level. With three tiles of 768 per row, slot 5 sits in column 2,
    // row 1; at level 1 the pitch is 384 and the origin is (768, 384).
    op.tile_origin[0] = (slot % l->per_row) * pitch;
    op.tile_origin[1] = (slot / l->per_row) * pitch;
    op.pitch = pitch;
    op.sample_count = probe_prefilter_samples(l->sample_base, rough);
    op.border_size[0] = (f32)l->border / (f32)l->tile;
    op.border_size[1] = 1.0f - 2.0f * (f32)l->border / (f32)l->tile;
    op.roughness = rough;
    op.src_face_size = l->size;
    // Level 0 has roughness 0, and the flag tells the shader to handle it apart from the filtered
    // levels.
    op.direct = i == 0 ? 1u : 0u;
    static_assert(sizeof(op) == 48, "_ProbeOctParams");
    gpu_texture_barrier_subresource(f->atlas, i, 1, GPU_ACCESS_STORAGE);
    memset(cb, 0, sizeof(*cb));
    cb->image_count = 1;
    cb->images[0] = {f->atlas, i};
    cb->texture_count = 1;
    cb->textures[0] = f->scratch_cube;
    gpu_apply_compute_bindings(cb);
    gpu_apply_compute_uniforms(0, &op, sizeof(op));
    gpu_dispatch(div8(pitch), div8(pitch), 1);
  }
  gpu_texture_barrier(f->atlas, GPU_ACCESS_READ);
  // 3. Nine SH coefficients from the first level of at most 16 x 16 per face.
  u32 n = 0;
  while ((l->size >> n) > 16) n++;
  // A 256 face gives n = 4 and h = 16, and a face of 16 or less uses level 0. The level comes from
  // the chain built in step 1, so this step cannot run before it.
  const u32 h = l->size >> n;
  gpu_buffer_barrier(f->sh_buffer, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(f->compute[PROBE_SH]);
  memset(cb, 0, sizeof(*cb));
  cb->image_count = 1;
  cb->images[0] = {f->scratch_cube, n};
  cb->uav_buffer_count = 1;
  cb->uav_buffers[0] = f->sh_buffer;
  gpu_texture_barrier_subresource(f->scratch_cube, n, 1, GPU_ACCESS_STORAGE);
  gpu_apply_compute_bindings(cb);
  const u32 sp[4] = {h, n, slot, 0};
  gpu_apply_compute_uniforms(0, sp, sizeof(sp));
  gpu_dispatch(1, 1, 1);
  gpu_buffer_barrier(f->sh_buffer, GPU_ACCESS_READ);
  gpu_texture_barrier(f->scratch_cube, GPU_ACCESS_READ);
  // 4. The capture is stored.
  s->stored_exposure = s->capture_exposure;
  s->captured = 1;
  s->next_face = 0;
  f->block_dirty = 1;
  f->finished++;
}

// ---- the feature's callbacks --------------------------------------------------------------------

static bool probes_any_live(const ReflectionProbesFeature* f) {
  for (u32 i = 0; i < f->layout.count; i++)
    if (f->slots[i].live) return true;
  return false;
}

static void probes_set_block(RendererState* r, ReflectionProbesFeature* f) {
  probes_block_build(&f->block, f);
  renderer_set_uniforms(r, f->feature, "_QxProbes", &f->block, sizeof(f->block));
  f->block_dirty = 0;
}

static void probes_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  ReflectionProbesFeature* f = (ReflectionProbesFeature*)user;
  const bool live = probes_any_live(f);
  // Has to come before the block is built: the block stores the atlas's descriptor index, and
  // making the atlas does not set block_dirty. The create call that makes the first probe live
  // sets the flag, so the first build already sees the atlas.
  if (live) probes_objects_make(f);
  if (f->block_dirty) probes_set_block(r, f);
  // Kept for the record callback, which asks about the pipelines again before it captures.
  f->capture_allowed = live && renderer_pipelines_ready(r) ? 1u : 0u;
}

// The probe the budget serves next: one with a capture in progress, else the highest priority
// (the first slot on ties).
static ProbeSlot* probes_next_pending(ReflectionProbesFeature* f) {
  ProbeSlot* best = nullptr;
  for (u32 i = 0; i < f->layout.count; i++) {
    ProbeSlot* s = &f->slots[i];
    // Probes updated always are left out, because the record callback handles them apart from the
    // budget and without regard to priority.
    if (!s->live || s->desc.locked || s->desc.update_mode != RENDERER_REFLECTION_PROBE_UPDATE_ONCE || !s->priority) continue;
    // Faces of the capture in progress already sit in the shared scratch cube, so this probe is
    // finished before another budgeted one starts, even one with a higher priority.
    if (s->next_face > 0) return s;
    if (!best || s->priority > best->priority) best = s;
  }
  return best;
}

static void probes_record_captures(RendererState* r, const RendererRecordContext*, void* user) {
  ReflectionProbesFeature* f = (ReflectionProbesFeature*)user;
  // Reset before the early returns, so a frame without captures reports zero faces.
  f->faces_this_frame = 0;
  if (!f->objects_made || !f->atlas) return;
  // Publishing happens once, before the readiness checks, so readers can find the atlas and the SH
  // buffer while no capture is finished yet.
  if (!f->published) {
    renderer_feature_publish(r, f->feature, "qx_probes", f->atlas);
    renderer_feature_publish_buffer(r, f->feature, "_QxProbeSh", f->sh_buffer);
    f->published = 1;
  }
  if (!gpu_texture_is_ready(f->atlas) || !gpu_texture_is_ready(f->scratch_cube) || !gpu_texture_is_ready(f->face_color)) return;
  if (!f->capture_allowed || !renderer_pipelines_ready(r)) return;
  for (u32 i = 0; i < 4; i++)
    if (gpu_compute_pipeline_status(f->compute[i]) != 1) return;
  bool stop = false;
  // Probes updated always take all six faces within one frame, outside the budget. If a face
  // cannot be captured, the probe is not finished and its previous tile stays; it starts from face
  // 0 next time.
  for (u32 i = 0; i < f->layout.count && !stop; i++) {
    ProbeSlot* s = &f->slots[i];
    if (!s->live || s->desc.locked || s->desc.update_mode != RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS) continue;
    for (u32 face = 0; face < 6 && !stop; face++) stop = !probe_capture_face(f, s, face);
    if (!stop) probe_finish_capture(f, s);
  }
  // With a budget of 4, the first frame takes faces 0 to 3 of a probe. The next frame takes faces
  // 4 and 5, finishes it, and gives the remaining two to the next pending probe. Nothing is
  // budgeted after a face above had to wait.
  u32 budget = stop ? 0 : f->layout.faces_per_frame;
  while (budget) {
    ProbeSlot* s = probes_next_pending(f);
    if (!s) break;
    // next_face has not moved yet, so the face that could not be captured is the first one tried
    // next time.
    if (!probe_capture_face(f, s, s->next_face)) break;
    budget--;
    if (++s->next_face == 6) {
      probe_finish_capture(f, s);
      // One pending capture is done. At priority 0 the probe leaves the queue until an edit or a
      // list change raises it again.
      s->priority--;
      probes_set_block(r, f);
    }
  }
  if (f->block_dirty) probes_set_block(r, f);
}

// Also used when adding the feature fails halfway, hence the test on each handle. Background cubes
// named by probe descriptions are not destroyed here; they remain the caller's.
static void probes_destroy(RendererState*, void* user) {
  ReflectionProbesFeature* f = (ReflectionProbesFeature*)user;
  if (f->atlas) gpu_destroy_texture(f->atlas);
  if (f->scratch_cube) gpu_destroy_texture(f->scratch_cube);
  if (f->sh_buffer) gpu_destroy_buffer(f->sh_buffer);
  if (f->face_target) gpu_destroy_render_target(f->face_target);
  if (f->background_pipeline) gpu_destroy_pipeline(f->background_pipeline);
  for (u32 i = 0; i < 5; i++)
    if (f->compute[i]) gpu_destroy_compute_pipeline(f->compute[i]);
  for (u32 b = 0; b < RENDERER_CAPTURE_LIST_BITS; b++)
    if (f->lists[b].handles) f->allocator.free(f->allocator.ctx, f->lists[b].handles);
  // The allocator is stored inside the memory being freed, so a copy makes the last call.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

u32 renderer_reflection_probes_add(RendererState* r, const Allocator* allocator, const RendererReflectionProbesInitDesc* desc) {
  ProbesLayout layout;
  // The layout is checked before anything is allocated, so a rejected description needs no
  // cleanup.
  if (!probes_layout_compute(&layout, desc)) return 0;
  ReflectionProbesFeature* f = (ReflectionProbesFeature*)allocator->alloc(allocator->ctx, sizeof(ReflectionProbesFeature), 16, 1);
  if (!f) return 0;
  f->renderer = r;
  f->allocator = *allocator;
  f->layout = layout;
  if (!probes_pipelines_make(f)) {
    LOG_ERROR(CH, "renderer_reflection_probes_add: the probe programs could not be made");
    probes_destroy(r, f);
    return 0;
  }
  RendererFeatureDesc fd = {};
  fd.name = k_probes;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_AFTER_SHADOWS] = probes_record_captures;
  fd.prepare = probes_prepare;
  fd.destroy = probes_destroy;
  fd.reads = 32;
  fd.outputs[0] = {"qx_probes", 0, 3};
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  // Without registration the renderer will not call the destroy callback, so the feature is
  // released here.
  if (!h) {
    probes_destroy(r, f);
    return 0;
  }
  f->feature = h;
  // The capture-load program is compiled but dispatched by no path here: it is not required, so
  // a failure to compile it leaves the feature on.
  if (gpu_created()) renderer_feature_require(r, h, &f->background_pipeline, 1, f->compute, 4);
  // Makes the first prepare upload a block even when no probe exists, so readers see a probe count
  // of 0.
  f->block_dirty = 1;
  return h;
}

// Only the feature this file registers answers: another feature registered under the name has user
// data of its own kind.
ReflectionProbesFeature* renderer_reflection_probes_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_probes) : 0;
  const RendererFeatureRecord* rec = h ? renderer_feature_get(r, h) : nullptr;
  return rec && rec->destroy == probes_destroy ? (ReflectionProbesFeature*)rec->user_data : nullptr;
}
