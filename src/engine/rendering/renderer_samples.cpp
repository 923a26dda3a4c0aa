// The MSAA sample-count switch: a request asks every feature whether it can follow, the pipeline
// variants of the new attachment layout compile in the background over as many frames as it
// takes (handed over a few at a time while the GPU layer has fewer than 128 in flight), and only
// when every one is ready are the targets rebuilt and the pipelines swapped in one step. The old
// pipelines stay in the entries' variant lists, so switching back compiles nothing. Main thread.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";

// The layout key of an MSAA state (tag 4 over its four words).
static u64 msaa_key(const u32 state[4], u32 samples) {
  RendererTargetLayout l;
  memset(&l, 0, sizeof(l));
  l.color_count = 4;
  for (u32 i = 0; i < 4; i++) l.color_formats[i] = state[i];
  l.sample_count = samples;
  return renderer_target_layout_key(&l, 4);
}

static void fill_state(RendererState* r, u32 samples, u32 out[4]) {
  memset(out, 0, 16);
  RendererPipeline* pl = r->pipelines[0];
  if (pl && pl->desc.sample_count_hook) pl->desc.sample_count_hook(r, pl->user, samples, out);
}

static void clear_pending(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  r->sample_switch_pending = 0;
  r->sample_switch_count = 0;
  s->switch_progress = 0;
  s->wait_count = 0;
}

static void tell_features(RendererState* r, u32 step, u32 count) {
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (f->live && f->sample_count) f->sample_count(r, step, count, f->user_data);
  }
}

void renderer_sample_count_cancel(RendererState* r) {
  if (!r->sample_switch_pending) return;
  tell_features(r, RENDERER_SAMPLE_COUNT_CANCEL, r->sample_switch_count);
  clear_pending(r);
}

void renderer_sample_count_wait(RendererState* r, u64 pipeline) {
  if (!r->inside_sample_prepare) {
    LOG_ERROR(RCH, "renderer_sample_count_wait: only from a RendererSampleCountFn PREPARE; ignored");
    return;
  }
  if (!(pipeline >> 32)) return;
  RendererPhaseState* s = renderer_phase_state(r);
  if (s->wait_count == s->wait_capacity) {
    u32 cap = s->wait_capacity ? s->wait_capacity * 2 : 16;
    s->wait = (u64*)r->allocator.realloc(r->allocator.ctx, s->wait, 8ull * cap, 0);
    s->wait_capacity = cap;
  }
  s->wait[s->wait_count++] = pipeline;
}

// The tile-input form of the custom final under TILE output (1 single-sample, 2 multisample), 0
// without one.
static u32 custom_final_tile_form(RendererState* r) {
  const RendererFinalState* fc = r->final_chain;
  if (r->output_mode != RENDERER_OUTPUT_TILE || !fc || !fc->current_material || fc->current_material == fc->default_material) return 0;
  const RendererMaterial* m = renderer_material_data(r, fc->current_material);
  if (!m || m->pipeline_index >= r->pipeline_entry_count) return 0;
  const RendererPipelineEntry* e = &r->pipeline_entries[m->pipeline_index];
  const u32 form = e->desc ? (e->desc->tile_input & 3) : 0;
  return form == 2 ? 2 : form ? 1 : 0;
}

u32 renderer_set_sample_count(RendererState* r, u32 n) {
  if (renderer_in_draw_window(r)) {
    LOG_ERROR(RCH, "renderer_set_sample_count: inside renderer_update; refused");
    return 0;
  }
  if (n == 0) n = 1;
  if (r->render_mode != RENDERER_MODE_FORWARD) {
    if (n > 1) {
      LOG_ERROR(RCH, "renderer_set_sample_count: the gbuffer/TAA mode renders 1 sample (velocity and normals must not average); refused");
      return 0;
    }
  } else {
    u32 mask = gpu_supported_sample_count();
    if ((n & (n - 1)) || !(mask & n)) {
      LOG_ERROR(RCH, "renderer_set_sample_count: % samples is not selectable here (supported mask %); refused", n, mask);
      return 0;
    }
  }
  if (r->sample_switch_pending && n == r->sample_switch_count) return 1;
  renderer_sample_count_cancel(r);
  if (n == r->sample_count) return 1;
  RendererPhaseState* s = renderer_phase_state(r);
  fill_state(r, n, r->pending_msaa_state);
  r->pending_msaa_state[0] = 0;
  // A custom final under TILE output reads the in-tile colour in one form: single-sample below 2
  // samples or with the tile shader resolve, else multisample.
  const u32 form = custom_final_tile_form(r);
  if (form) {
    const u32 need = n < 2 || r->pending_msaa_state[3] ? 1 : 2;
    if (form != need) {
      LOG_ERROR(RCH, "renderer_set_sample_count: the custom final reads @tile_input%, % samples need @tile_input%; set a final material of that form first; refused",
                form == 2 ? " ms" : "", n, need == 2 ? " ms" : "");
      return 0;
    }
  }
  r->sample_switch_pending = 1;
  r->sample_switch_count = n;
  s->switch_progress = 0;
  s->wait_count = 0;
  r->inside_sample_prepare = 1;
  const char* refused = nullptr;
  for (u32 i = 0; i < r->feature_count && !refused; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (!f->live || !f->sample_count) continue;
    if (!f->sample_count(r, RENDERER_SAMPLE_COUNT_PREPARE, n, f->user_data)) refused = f->name;
  }
  r->inside_sample_prepare = 0;
  if (refused) {
    LOG_ERROR(RCH, "renderer_set_sample_count: feature '%' can't render % samples; refused", refused, n);
    renderer_sample_count_cancel(r);
    return 0;
  }
  LOG_INFO(RCH, "renderer: % -> % samples requested; compiling", r->sample_count, n);
  renderer_sample_count_progress(r);
  return 1;
}

u32 renderer_sample_count_check(RendererState* r, u64 variant, u64 current, const char* name) {
  u32 status = variant ? gpu_pipeline_status(variant) : 2;
  if (status == 0) return 0;
  if (status == 1) return 1;
  if ((current >> 32) && gpu_pipeline_status(current) == 2) return 1;  // it never worked here either
  LOG_ERROR(RCH, "renderer_set_sample_count: '%' failed to compile at % samples; staying at %", name, r->sample_switch_count, r->sample_count);
  renderer_sample_count_cancel(r);
  return 0;
}

static u64 entry_variant(RendererPipelineEntry* e, u64 key) {
  for (u32 i = 0; i < e->variant_count; i++)
    if (e->variants[i].layout_key == key) return e->variants[i].pipeline;
  return 0;
}

// The entry's pipeline for the pending state, compiling in the background: its phase made for
// the main pipeline's layout at the pending sample count.
static void make_variant(RendererState* r, RendererPipelineEntry* e, u64 key) {
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
  *d = *e->desc;
  renderer_prepare_pipeline_for_phase(r, d, e->transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE, e->phase_variant,
                                      e->phase_depth_write);
  d->sample_count = r->sample_switch_count;
  d->compile_async = 1;
  u64 pipeline = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  renderer_pipeline_variant_add(r, e, key, pipeline);
}

void renderer_sample_count_progress(RendererState* r) {
  if (!r->sample_switch_pending || renderer_in_draw_window(r)) return;
  RendererPhaseState* s = renderer_phase_state(r);
  const u64 key = msaa_key(r->pending_msaa_state, r->sample_switch_count);
  // 1. Hand the entries to the variant compiler, a few at a time.
  r->inside_sample_prepare = 1;
  while (s->switch_progress < r->pipeline_entry_count && gpu_pipelines_pending() < 128) {
    RendererPipelineEntry* e = &r->pipeline_entries[s->switch_progress++];
    if (e->phase_desc && e->pipeline && !entry_variant(e, key)) make_variant(r, e, key);
  }
  r->inside_sample_prepare = 0;
  if (s->switch_progress < r->pipeline_entry_count) return;
  // 2-4. Everything compiled?
  for (u32 i = 0; i < r->pipeline_entry_count; i++) {
    RendererPipelineEntry* e = &r->pipeline_entries[i];
    if (!e->phase_desc || !e->pipeline) continue;
    if (!renderer_sample_count_check(r, entry_variant(e, key), e->pipeline, e->name[0] ? e->name : "a pipeline")) return;
  }
  for (u32 i = 0; i < s->wait_count; i++)
    if (!renderer_sample_count_check(r, s->wait[i], 0, "a feature pipeline")) return;
  // 5.
  renderer_sample_count_commit(r);
}

void renderer_sample_count_commit(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  const u32 old = r->sample_count, n = r->sample_switch_count;
  // 1.
  fill_state(r, old, r->msaa_state);
  const u64 key = msaa_key(r->pending_msaa_state, n), old_key = msaa_key(r->msaa_state, old);
  // 2. The targets at the new count.
  r->inside_sample_prepare = 1;
  bool ok = true;
  for (RendererPipeline* pl = r->pipeline_list; pl && ok; pl = pl->next) {
    u32 changed = 0;
    ok = renderer_rebuild_pipeline_targets(r, pl, &changed) != 0;
  }
  if (!ok) {
    LOG_ERROR(RCH, "renderer_set_sample_count: a pipeline target can't take % samples; staying at %", n, old);
    r->inside_sample_prepare = 0;
    u32 pending = r->sample_switch_pending;
    r->sample_switch_pending = 0;  // shape the targets at the current count again
    for (RendererPipeline* pl = r->pipeline_list; pl; pl = pl->next) {
      u32 changed = 0;
      renderer_rebuild_pipeline_targets(r, pl, &changed);
    }
    r->sample_switch_pending = pending;
    renderer_sample_count_cancel(r);
    return;
  }
  // 3. Every entry swaps its pipeline with its variant for the new key.
  for (u32 i = 0; i < r->pipeline_entry_count; i++) {
    RendererPipelineEntry* e = &r->pipeline_entries[i];
    if (!e->phase_desc || !e->pipeline) continue;
    RendererPipelineVariant* v = nullptr;
    for (u32 k = 0; k < e->variant_count && !v; k++)
      if (e->variants[k].layout_key == key) v = &e->variants[k];
    QX_ASSERTF(v, "renderer_set_sample_count: entry % committed unbuilt", i);
    u64 next = v->pipeline;
    v->layout_key = old_key;
    v->pipeline = e->pipeline;
    e->pipeline = next;
    GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
    *d = *e->phase_desc;
    d->sample_count = n;
    renderer_prepare_pipeline_for_phase(r, d, e->transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE, e->phase_variant,
                                        e->phase_depth_write);
    e->depth_test = d->depth_test;
    e->depth_write = d->depth_write;
    e->depth_compare = d->depth_compare;
    e->desc_hash = renderer_pipeline_desc_hash(d, e->transparent);
    r->allocator.free(r->allocator.ctx, d);
  }
  r->inside_sample_prepare = 0;
  // 5. The new state becomes current.
  memcpy(r->msaa_state, r->pending_msaa_state, sizeof(r->msaa_state));
  r->sample_count = n;
  r->scene.sample_count = n;
  r->scene_dirty = 1;
  RendererMaterialTables* t = &r->materials;
  for (u32 i = 0; t->ready && i < t->data.count; i++) {
    RendererMaterial* m = &t->data.items[i];
    if (m->pipeline_index < r->pipeline_entry_count) m->mat.pipeline = r->pipeline_entries[m->pipeline_index].pipeline;
  }
  // 7-8.
  r->sample_switch_pending = 0;
  tell_features(r, RENDERER_SAMPLE_COUNT_COMMIT, n);
  LOG_INFO(RCH, "renderer: % -> % samples", old, n);
  clear_pending(r);
  s->switch_commits++;
}
