// The final's forms beside the mono FULL one: in TILE output the final is stage 1 of the tile
// pass and reads the in-tile HDR surface where stage 0 left it (single-sample, or multisample
// while the tile target has samples and no tile shader resolve; with output coverage it also
// reads the coverage surface), and a multi-view FULL final reads the views' colour array. Each
// form is the built-in program compiled for it, made once per output-pass layout.
#include <string.h>

#include "engine/rendering/renderer_internal.h"

static const u32 final_tile_words[] = {
#include "standard_final_tile.frag.inc"
};
static const u32 final_ms_words[] = {
#include "standard_final_ms.frag.inc"
};
static const u32 final_mv_words[] = {
#include "standard_final_mv.frag.inc"
};
static const u32 blit_quad_words[] = {
#include "blit_quad.vert.inc"
};
static const u32 final_tile_mv_words[] = {
#include "standard_final_tile_mv.frag.inc"
};
static const u32 final_ms_mv_words[] = {
#include "standard_final_ms_mv.frag.inc"
};
static const u32 final_cov_mv_words[] = {
#include "standard_final_cov_mv.frag.inc"
};
static const u32 final_cov_ms_mv_words[] = {
#include "standard_final_cov_ms_mv.frag.inc"
};

struct FinalForm {
  const char* name;
  const u32* words;
  u32 bytes;
};
// By form: bit 0 multisample, bit 1 coverage, bit 2 multi-view. Coverage exists only in stereo
// TILE output, so its mono forms stand empty.
static const FinalForm kTileForms[8] = {
    {"standard_final", final_tile_words, sizeof(final_tile_words)},
    {"standard_final_ms", final_ms_words, sizeof(final_ms_words)},
    {nullptr, nullptr, 0},
    {nullptr, nullptr, 0},
    {"standard_final", final_tile_mv_words, sizeof(final_tile_mv_words)},
    {"standard_final_ms", final_ms_mv_words, sizeof(final_ms_mv_words)},
    {"standard_final_cov", final_cov_mv_words, sizeof(final_cov_mv_words)},
    {"standard_final_cov_ms", final_cov_ms_mv_words, sizeof(final_cov_ms_mv_words)},
};

struct RendererFinalForms {
  GpuPipeline pipelines[8];
  u64 keys[8];
  GpuPipeline multiview;
  u64 multiview_key;
};
static RendererFinalForms* forms(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!fc->forms) fc->forms = (RendererFinalForms*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererFinalForms), 16, 1);
  return fc->forms;
}

const u32* renderer_fullscreen_vs(u32 views, u32* bytes, u32* vertices) {
  if (vertices) *vertices = views >= 2 ? 6 : 3;
  if (views < 2) return builtin_blit_simple_vs(bytes);
  *bytes = sizeof(blit_quad_words);
  return blit_quad_words;
}

const u32* renderer_final_multiview_program(u32* bytes) {
  *bytes = sizeof(final_mv_words);
  return final_mv_words;
}

u32 renderer_final_tile_form(RendererState* r, const RendererTargetLayout* l) {
  u32 form = 0;
  if (l->sample_count >= 2 && !r->msaa_state[3]) form |= 1;
  if (r->output_coverage) form |= 2;
  if (l->view_count >= 2) form |= 4;
  return form;
}

const char* renderer_final_tile_program(u32 form) { return form < 8 ? kTileForms[form].name : nullptr; }

// The tile final of a form for the open output pass's layout: the default final's state (its
// _FinalParams block, the colour and grade textures, a point sampler) with the tile inputs.
static GpuPipeline tile_pipeline(RendererState* r, u32 form) {
  RendererFinalForms* f = forms(r);
  const RendererTargetLayout* l = &r->view_pass_layout;
  u64 key = renderer_target_layout_key(l, 0x54494C45u + form);
  if ((f->pipelines[form] >> 32) && f->keys[form] == key) return f->pipelines[form];
  const FinalForm& ff = kTileForms[form];
  if (!ff.words) return 0;
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  d->name = ff.name;
  u32 vs_bytes = 0;
  d->vs_code = renderer_fullscreen_vs(l->view_count, &vs_bytes, nullptr);
  d->vs_code_len = vs_bytes;
  d->fs_code = ff.words;
  d->fs_code_len = ff.bytes;
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, RENDERER_FINAL_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_FinalParams")};
  d->texture_binding_count = 2;
  for (u32 k = 0; k < 2; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d->cull_mode = GPU_CULL_NONE;
  pipeline_desc_set_targets(r, l, d);
  if (!d->color_attachment_count) d->color_attachment_count = 1;
  d->depth_test = 0;
  d->depth_write = 0;
  d->tile_input = form & 2 ? 1u | 4u : 1u;
  d->uses_view_index = form & 4 ? 1 : 0;
  pipeline_set_view_count(d, l->view_count);
  gpu_pipeline_blend_masks(d);
  if (f->pipelines[form] >> 32) gpu_destroy_pipeline(f->pipelines[form]);
  f->pipelines[form] = gpu_make_pipeline(d);
  f->keys[form] = key;
  r->allocator.free(r->allocator.ctx, d);
  r->final_chain->final_pipelines_made++;
  return f->pipelines[form];
}

u32 renderer_final_tile_record(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!r->view_pass_open || !fc->grade_valid) return 0;
  // The colour input of a tile final is the in-tile surface: the 1 x 1 black texture stands in
  // for the colour texture its state still declares.
  GpuTexture black = renderer_default_texture_for(r, 0, 2);
  // A custom final reads the tile input itself; while its pipeline compiles the built-in one stands in.
  if (fc->current_material && fc->current_material != fc->default_material && renderer_final_draw_material(r, black)) return 1;
  u32 form = renderer_final_tile_form(r, &r->view_pass_layout);
  GpuPipeline p = tile_pipeline(r, form);
  if (!(p >> 32) || gpu_pipeline_status(p) != 1) return 0;
  if (!renderer_final_draw(r, p, black, 0, 0, 0)) return 0;
  fc->final_draws++;
  fc->last_program = kTileForms[form].name;
  return 1;
}
