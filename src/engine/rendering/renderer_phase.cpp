// The main pipeline's own drawing of its phases: the draw buckets of the merge (HDR_OPAQUE), the
// depth pre-pass over the same buckets, the sorted transparent draws with the transparent
// features recorded where the keys turn negative, and the shadow casters into the provider's
// atlas. Pipelines, uniforms and bindings change only when the entry or the binding identity
// changes between consecutive draws; every draw passes its first instance as the root constant
// and as the draw's first instance.
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_fixed_textures.h"
#include "engine/rendering/renderer_internal.h"
#include "engine/rendering/renderer_shadow_pass.h"
#include "os/core/os_log.h"

static const u32 NONE = 0xFFFFFFFFu;

RendererPhaseState* renderer_phase_state(RendererState* r) {
  if (!r->phase_state) {
    r->phase_state = (RendererPhaseState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererPhaseState), 16, 1);
    memset(r->phase_state, 0, sizeof(RendererPhaseState));
  }
  return r->phase_state;
}

static GpuBuffer pool_index_buffer(RendererState* r) { return r->geometry ? r->geometry->indices.device_buffer : r->index_buffer; }

// The draw bindings rebuilt from zero: the geometry pool's index buffer and the entry's storage
// buffers for the material (a stale handle counts as none).
static void apply_draw_bindings(RendererState* r, u32 entry, u64 material) {
  const RendererMaterial* m = material ? handle_array_get(&r->materials.data, material) : nullptr;
  RendererSrvBuffers srv;
  memset(&srv, 0, sizeof(srv));
  renderer_resolve_srv_buffers(r, entry, m, &srv);
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.index_buffer = pool_index_buffer(r);
  b.index_format = GPU_INDEX_FORMAT_U16;
  const GpuPipelineDesc* d = r->pipeline_entries[entry].desc;
  u32 n = d ? d->srv_buffer_count : srv.count;
  if (n > 32) n = 32;
  b.storage_buffer_count = n;
  for (u32 i = 0; i < n; i++) b.storage_buffers[i] = i < 16 && (srv.written >> i & 1) && srv.buffers[i] ? srv.buffers[i] : r->neutral_storage;
  renderer_entry_fixed_textures(r, entry, &b);
  gpu_apply_bindings(&b);
  renderer_phase_state(r)->binding_applies++;
}

// Applies an entry's pipeline when it has compiled (and binds its renderer-supplied blocks); 0
// while it compiles or after it failed.
static bool apply_entry(RendererState* r, u32 entry) {
  if (entry >= r->pipeline_entry_count) return false;
  GpuPipeline gp = r->pipeline_entries[entry].pipeline;
  if (!gp || gpu_pipeline_status(gp) != 1) return false;
  gpu_apply_pipeline(gp);
  renderer_bind_material_resources(r, entry);
  renderer_phase_state(r)->pipeline_applies++;
  return true;
}

static void draw_run(u32 index_count, u32 count, u32 first_index, u32 first_instance) {
  gpu_set_root_constants(&first_instance, 4);
  gpu_draw_indexed(index_count, count, first_index, first_instance);
}

u32 renderer_switch_draw_zone(RendererState* r, const char* name) {
  if (!name || !r->pass_may_split || perf_gpu_profile_mode() < 2) return 0;
  RendererPipelineRun* run = r->current_run;
  if (!run || !run->pipeline) return 0;
  gpu_end_pass();
  perf_gpu_scope_end();
  perf_gpu_scope_begin(name);
  GpuPassDesc g = rp_pass_gpu_desc(r, run, run->current_pass);
  g.load_color = 1;
  g.load_depth = 1;
  gpu_begin_pass(&g);
  renderer_phase_state(r)->zone_switches++;
  return 1;
}

void renderer_draw_opaque_buckets(RendererState* r) {
  RendererPrepareState* p = r->prepare_state;
  if (!p) return;
  RendererPhaseState* s = renderer_phase_state(r);
  const bool zones = perf_gpu_profile_mode() >= 2;
  u32 current = NONE;
  bool ready = false, fresh = false;
  u64 binding = 0;
  const char* zone = nullptr;
  for (u32 i = 0; i < p->bucket_count; i++) {
    const RendererBucket& b = p->buckets[i];
    if (b.variant == NONE || !b.count) continue;
    bool apply = b.variant != current;
    if (zones) {
      const char* z = renderer_bucket_zone_name(r, &b);
      if (z != zone) {
        zone = z;
        if (renderer_switch_draw_zone(r, z)) apply = true;
      }
    }
    if (apply) {
      current = b.variant;
      ready = apply_entry(r, current);
      fresh = ready;
    }
    if (!ready) continue;  // compiling or failed: this bucket and the entry's next ones
    if (fresh || b.binding != binding) {
      apply_draw_bindings(r, current, b.material);
      binding = b.binding;
      fresh = false;
    }
    draw_run(b.index_count, b.count, b.first_index, b.start);
    s->bucket_draws++;
  }
}

void renderer_draw_depth_prepass(RendererState* r) {
  RendererPrepareState* p = r->prepare_state;
  RendererPhaseState* s = renderer_phase_state(r);
  if (!p || !p->bucket_count || !s->prepass_pipeline || gpu_pipeline_status(s->prepass_pipeline) != 1) return;
  gpu_apply_pipeline(s->prepass_pipeline);
  GpuUniformRange scene = renderer_upload_scene_params(r);
  gpu_apply_uniforms(0, &scene);
  GpuBindings b;
  renderer_depth_program_bindings(r, &b);
  gpu_apply_bindings(&b);
  for (u32 i = 0; i < p->bucket_count; i++) {
    const RendererBucket& x = p->buckets[i];
    if (x.pass_kind == 1 || !x.count) continue;
    const RendererMaterial* m = x.material ? handle_array_get(&r->materials.data, x.material) : nullptr;
    if (m && m->skips_depth_prepass) continue;
    draw_run(x.index_count, x.count, x.first_index, x.start);
    s->prepass_draws++;
  }
}

static void record_transparent_features(RendererState* r, const RendererRecordContext* ctx) {
  if (!ctx || !r->phase_active[RENDERER_PHASE_HDR_TRANSPARENT]) return;
  rp_record_phase_features(r, RENDERER_PHASE_HDR_TRANSPARENT, ctx);
  renderer_phase_state(r)->transparent_feature_records++;
}

void renderer_draw_transparent(RendererState* r, const RendererRecordContext* ctx) {
  RendererPrepareState* p = r->prepare_state;
  RendererPhaseState* s = renderer_phase_state(r);
  const u32 n = p ? p->transparent_count : 0;
  // Items with a negative key (projection overrides) draw after the transparent features.
  u32 split = n;
  for (u32 j = 0; j < n; j++)
    if ((i64)p->transparent[p->transparent_order[j]].key < 0) {
      split = j;
      break;
    }
  const u32 mode = r->current_render_mode;
  u32 current = NONE;
  bool ready = false, fresh = false;
  u32 pipeline = NONE;
  u64 binding = 0;
  for (u32 j = 0; j <= n; j++) {
    if (j == split) {
      record_transparent_features(r, ctx);
      current = NONE;  // the features changed the GPU state: the next item applies afresh
    }
    if (j == n) break;
    const RendererTransparentDraw& d = p->transparent[p->transparent_order[j]];
    u32 e = d.pipeline < r->pipeline_entry_count ? renderer_material_mode_variant(r, d.pipeline, mode) : NONE;
    if (e == NONE || e >= r->pipeline_entry_count) continue;
    if (e != current) {
      current = e;
      ready = apply_entry(r, e);
      fresh = ready;
    }
    if (!ready) continue;
    if (fresh || d.pipeline != pipeline || d.binding != binding) {
      apply_draw_bindings(r, e, d.material);
      pipeline = d.pipeline;
      binding = d.binding;
      fresh = false;
    }
    draw_run(d.index_count, 1, d.first_index, p->transparent_base + j);
    s->transparent_draws++;
  }
}

// _ShadowPassParams, the caster programs' block: each view's light view-projection, the light's
// direction, each view's biases (depth, normal) and the static-pass flag.
struct ShadowPassParams {
  f32 view_proj[4][16];
  f32 light_dir[4];
  f32 biases[4][4];
  u32 static_pass;
  u32 pad[3];
};
static_assert(sizeof(ShadowPassParams) == 352, "_ShadowPassParams");

// The caster buckets of one pass (the static cache's or the dynamic one) into the open pass; the
// pipeline, its _ShadowPassParams block and the bindings change only between materials. False
// when some bucket's pipeline was not ready (its casters are missing from the pass).
static bool draw_caster_buckets(RendererState* r, RendererPrepareState* p, ShadowPassParams* params, u32 cached) {
  RendererPhaseState* s = renderer_phase_state(r);
  params->static_pass = cached;
  u32 current = NONE;
  bool ready = false, complete = true;
  for (u32 i = 0; i < p->shadow_bucket_count; i++) {
    const RendererShadowBucket& b = p->shadow_buckets[i];
    if ((b.cached != 0) != (cached != 0) || !b.count || b.shadow_pipeline >= r->pipeline_entry_count) continue;
    if (b.shadow_pipeline != current) {
      current = b.shadow_pipeline;
      ready = apply_entry(r, current);
      if (ready) {
        const RendererPipelineEntry& en = r->pipeline_entries[current];
        for (u32 k = 0; k < en.ub_count; k++)
          if (en.ub_semantics[k] == MAT_UB_SHADOW_PASS)
            gpu_apply_uniform_data(en.ub_bindings[k], params, en.ub_sizes[k] < sizeof(*params) ? en.ub_sizes[k] : (u32)sizeof(*params));
        apply_draw_bindings(r, current, b.material);
      }
    }
    if (!ready) {
      complete = false;
      continue;
    }
    draw_run(b.index_count, b.count, b.first_index, b.start);
    s->shadow_draws++;
  }
  return complete;
}

// What the last shadow pass drawn whole read besides the caster buffers: the frame it was drawn
// in, its targets, the shadow views, the caster block, the moving casters' rectangles, the caster
// buckets and the caster words. `valid` holds while the atlas is what that pass left.
struct RendererShadowDrawn {
  u64 frame;
  u32 valid;
  GpuRenderTarget atlas, cache;
  RendererShadowSetup setup;
  ShadowPassParams params;
  f32 dirty_rects[4][4];
  RendererShadowBucket* buckets;
  u32 bucket_count, bucket_capacity;
  u32* words;
  u32 word_count, word_capacity;
};

void renderer_note_shadow_uploads(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  u32 n = r->draw_data.dirty_count | r->material_buffer.dirty_count;
  if (r->geometry) n |= r->geometry->vertices.dirty_count | r->geometry->indices.dirty_count;
  if (n) s->shadow_uploads = 1;
}

static bool same_bucket(const RendererShadowBucket& a, const RendererShadowBucket& b) {
  return a.first_index == b.first_index && a.index_count == b.index_count && a.shadow_pipeline == b.shadow_pipeline &&
         a.cascade == b.cascade && a.cached == b.cached && a.start == b.start && a.count == b.count && a.material == b.material &&
         a.key == b.key;
}

// Whether this frame's dynamic pass would draw what the last pass drawn whole drew: the frame
// right after it, nothing redrawn into the static cache, no caster moved and no caster buffer
// written, no SHADOW feature, every caster on the default caster program (which reads nothing
// else), and the same targets, views, caster block, rectangles, buckets and caster words.
static bool shadow_inputs_unchanged(RendererState* r, RendererPrepareState* p, const ShadowPassParams& params, GpuRenderTarget cache,
                                    u32 rebuilt) {
  RendererPhaseState* s = renderer_phase_state(r);
  const RendererShadowDrawn* d = s->shadow_drawn;
  if (!d || d->frame + 1 != r->frame_counter || rebuilt || s->shadow_uploads || p->shadow_casters_moved) return false;
  if (r->phase_active[RENDERER_PHASE_SHADOW] || !r->shadow_caster_entry) return false;
  if (d->atlas != r->shadow_provider.atlas || d->cache != cache) return false;
  if (memcmp(&d->setup, &p->setup, sizeof(d->setup)) != 0 || memcmp(&d->params, &params, sizeof(params)) != 0 ||
      memcmp(d->dirty_rects, p->dirty_rects, sizeof(d->dirty_rects)) != 0)
    return false;
  if (d->bucket_count != p->shadow_bucket_count || d->word_count != p->shadow_total) return false;
  for (u32 i = 0; i < p->shadow_bucket_count; i++)
    if (p->shadow_buckets[i].shadow_pipeline != r->shadow_caster_entry - 1 || !same_bucket(d->buckets[i], p->shadow_buckets[i]))
      return false;
  const u32* words = p->shadow_total ? (const u32*)gpu_stream_buffer_ptr(&r->shadow_indices) : nullptr;
  return !p->shadow_total || (words && memcmp(d->words, words, 4ull * p->shadow_total) == 0);
}

// Keeps what this frame's pass read; `complete`: every caster was drawn.
static void shadow_inputs_store(RendererState* r, RendererPrepareState* p, const ShadowPassParams& params, GpuRenderTarget cache,
                                bool complete) {
  RendererPhaseState* s = renderer_phase_state(r);
  if (!s->shadow_drawn) {
    s->shadow_drawn = (RendererShadowDrawn*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererShadowDrawn), 16, 1);
    memset(s->shadow_drawn, 0, sizeof(RendererShadowDrawn));
  }
  RendererShadowDrawn* d = s->shadow_drawn;
  s->shadow_uploads = 0;
  d->valid = 0;
  d->frame = r->frame_counter;
  const u32* words = p->shadow_total ? (const u32*)gpu_stream_buffer_ptr(&r->shadow_indices) : nullptr;
  if (!complete || (p->shadow_total && !words)) return;
  if (p->shadow_bucket_count > d->bucket_capacity) {
    d->buckets = (RendererShadowBucket*)r->allocator.realloc(r->allocator.ctx, d->buckets, sizeof(RendererShadowBucket) * (u64)p->shadow_bucket_count, 0);
    d->bucket_capacity = p->shadow_bucket_count;
  }
  if (p->shadow_total > d->word_capacity) {
    d->words = (u32*)r->allocator.realloc(r->allocator.ctx, d->words, 4ull * p->shadow_total, 0);
    d->word_capacity = p->shadow_total;
  }
  d->atlas = r->shadow_provider.atlas;
  d->cache = cache;
  d->setup = p->setup;
  d->params = params;
  memcpy(d->dirty_rects, p->dirty_rects, sizeof(d->dirty_rects));
  if (p->shadow_bucket_count) memcpy(d->buckets, p->shadow_buckets, sizeof(RendererShadowBucket) * (u64)p->shadow_bucket_count);
  d->bucket_count = p->shadow_bucket_count;
  if (p->shadow_total) memcpy(d->words, words, 4ull * p->shadow_total);
  d->word_count = p->shadow_total;
  d->valid = 1;
}

// The shadow pass. With the provider's static cache target: the rebuilt static views' tiles of
// the static target are cleared and the static casters drawn into them; the rebuilt and kept
// views are restored into the atlas and the other tiles cleared; then the dynamic casters and the
// SHADOW features draw on top. Without cached views the atlas is cleared by the dynamic pass. A
// frame whose inputs are those of the last pass drawn whole keeps the atlas (see the header).
void renderer_draw_shadows(RendererState* r, const RendererRecordContext* ctx) {
  RendererPhaseState* s = renderer_phase_state(r);
  const u32 restored_before = s->restored_mask;
  s->restored_mask = 0;
  // The atlas holds what the last pass drawn whole left only while every frame since kept it.
  const bool held = s->shadow_drawn && s->shadow_drawn->valid;
  if (s->shadow_drawn) s->shadow_drawn->valid = 0;
  RendererPrepareState* p = r->prepare_state;
  if (!renderer_shadow_provider_active(r) || !p || !p->has_setup || !r->shadow_provider.atlas) return;
  const RendererShadowSetup& setup = p->setup;
  const u32 views = setup.view_count < 4 ? setup.view_count : 4;
  if (!views) return;
  const u32 level = perf_gpu_profile_mode();
  // Level 2 splits the pass: the static cache's rebuild, the atlas's restore and clears, the casters.
  if (level == 1) perf_gpu_scope_begin("g.shadows");
  if (level >= 2) perf_gpu_scope_begin("g.shadows.cache");
  ShadowPassParams params;
  memset(&params, 0, sizeof(params));
  RendererRecordContext c;
  memset(&c, 0, sizeof(c));
  if (ctx) c.camera = ctx->camera, c.time = ctx->time;
  GpuExtent e = gpu_get_render_target_extent(r->shadow_provider.atlas, 0);
  c.width = (u32)e.width, c.height = (u32)e.height;
  c.cascade_count = views;
  c.cascade = -1;
  c.shadow_pass = 0;
  c.cascade_mask = (1u << views) - 1;
  const SceneDirectionalLight& light = r->scene.lights.directional[r->shadow_light >= 0 && r->shadow_light < 4 ? r->shadow_light : 0];
  c.light_dir[0] = params.light_dir[0] = light.direction.x;
  c.light_dir[1] = params.light_dir[1] = light.direction.y;
  c.light_dir[2] = params.light_dir[2] = light.direction.z;
  GpuViewport vp[4];
  for (u32 v = 0; v < views; v++) {
    memcpy(params.view_proj[v], setup.view_proj[v].m, 64);
    memcpy(c.cascade_view_proj[v], setup.view_proj[v].m, 64);
    memcpy(params.biases[v], setup.biases[v], 16);
    memcpy(c.cascade_rects[v], setup.view_records[v], 16);
    vp[v] = GpuViewport{setup.view_records[v][0], setup.view_records[v][1], setup.view_records[v][2], setup.view_records[v][3], 0.0f, 1.0f};
  }
  const u32 all = (1u << views) - 1u;
  const GpuRenderTarget cache = (GpuRenderTarget)(uintptr_t)r->shadow_provider.own;
  const u32 rebuilt = cache ? setup.refreshed_cached_views & all : 0u;
  const u32 kept = cache ? setup.kept_cached_views & all : 0u;
  // A quiet frame: the atlas already holds what this pass would draw (restores, clears, casters).
  if (held && shadow_inputs_unchanged(r, p, params, cache, rebuilt)) {
    s->shadow_drawn->valid = 1;
    s->shadow_drawn->frame = r->frame_counter;
    s->restored_mask = kept;
    s->shadow_reuses++;
    gpu_texture_barrier(gpu_get_render_target_depth(r->shadow_provider.atlas), GPU_ACCESS_READ);
    if (level >= 1) perf_gpu_scope_end();
    return;
  }
  bool complete = true;
  GpuPassDesc g;
  memset(&g, 0, sizeof(g));
  // The static cache: the rebuilt views' tiles cleared, their static casters drawn.
  if (rebuilt) {
    bool drawn = shadow_clear_atlas_tiles(r, cache, &setup, rebuilt) != 0;
    if (drawn) {
      g.render_target = cache;
      g.load_depth = 1;
      gpu_begin_pass(&g);
      gpu_set_viewports(vp, views);
      drawn = draw_caster_buckets(r, p, &params, 1);
      gpu_end_pass();
    }
    // A view whose casters could not all be drawn (a pipeline still compiling) is drawn again.
    if (!drawn) complete = false;
    if (!drawn && r->shadow_provider.invalidate) r->shadow_provider.invalidate(r->shadow_provider.user, rebuilt);
  }
  // The atlas: the cached tiles restored and the others cleared, or a plain clear.
  if (level >= 2) perf_gpu_scope_end(), perf_gpu_scope_begin("g.shadows.restore");
  const u32 restored = rebuilt | kept;
  memset(&g, 0, sizeof(g));
  g.render_target = r->shadow_provider.atlas;
  g.clear_depth = 0.0f;
  if (restored) {
    shadow_restore_static_tiles(r, r->shadow_provider.atlas, cache, &setup, restored, rebuilt, restored_before);
    shadow_clear_atlas_tiles(r, r->shadow_provider.atlas, &setup, all & ~restored);
    g.load_depth = 1;
    s->restored_mask = restored;
  }
  if (level >= 2) perf_gpu_scope_end(), perf_gpu_scope_begin("g.shadows.casters");
  gpu_begin_pass(&g);
  gpu_set_viewports(vp, views);
  if (!draw_caster_buckets(r, p, &params, 0)) complete = false;
  if (r->phase_active[RENDERER_PHASE_SHADOW]) rp_record_phase_features(r, RENDERER_PHASE_SHADOW, &c);
  gpu_end_pass();
  params.static_pass = 0;
  shadow_inputs_store(r, p, params, cache, complete);
  // What the next frame's restore needs: the targets, the viewports and the rectangles the moving
  // casters of the restored views touched.
  s->restore_atlas = r->shadow_provider.atlas;
  s->restore_static = cache;
  for (u32 v = 0; v < 4; v++) {
    if (v < views) memcpy(s->restore_viewports[v], setup.view_records[v], 16);
    else memset(s->restore_viewports[v], 0, 16);
    memcpy(s->restore_rects[v], p->dirty_rects[v], 16);
  }
  // Shading reads the atlas through its bindless slot from here on.
  gpu_texture_barrier(gpu_get_render_target_depth(r->shadow_provider.atlas), GPU_ACCESS_READ);
  if (level >= 1) perf_gpu_scope_end();
}

u32 renderer_phase_draws_builtin(u32 phase) {
  return phase == RENDERER_PHASE_SHADOW || phase == RENDERER_PHASE_HDR_OPAQUE || phase == RENDERER_PHASE_HDR_TRANSPARENT ||
         phase == RENDERER_PHASE_DEPTH_PREPASS || phase == RENDERER_PHASE_MOTION;
}

u32 renderer_draw_builtin_phase(RendererState* r, RendererPipelineRun* run, u32 phase, const RendererRecordContext* ctx) {
  if (!run || run->pipeline_index != 0) return 0;
  switch (phase) {
    case RENDERER_PHASE_SHADOW:
      renderer_draw_shadows(r, ctx);
      return 1;
    case RENDERER_PHASE_HDR_OPAQUE:
      renderer_draw_opaque_buckets(r);
      return 0;
    case RENDERER_PHASE_HDR_TRANSPARENT:
      renderer_draw_transparent(r, ctx);
      return 1;
    case RENDERER_PHASE_DEPTH_PREPASS:
      renderer_draw_depth_prepass(r);
      return 0;
    case RENDERER_PHASE_MOTION:
      renderer_motion_draw(r);
      return 0;
    default:
      return 0;
  }
}

// ---- the instance depth programs ----------------------------------------------------------------

static const u32 depth_vs_words[] = {
#include "standard_static_depth.vert.inc"
};
static const u32 depth_normals_vs_words[] = {
#include "standard_static_depth_n.vert.inc"
};
static const u32 depth_normal_fs_words[] = {
#include "standard_static_depth_normal.frag.inc"
};

const u32* builtin_standard_static_depth_vs(u32* out_bytes, u32 normals) {
  *out_bytes = normals ? (u32)sizeof(depth_normals_vs_words) : (u32)sizeof(depth_vs_words);
  return normals ? depth_normals_vs_words : depth_vs_words;
}

const u32* builtin_standard_static_depth_normal_fs(u32* out_bytes) {
  *out_bytes = sizeof(depth_normal_fs_words);
  return depth_normal_fs_words;
}

static const char* const kDepthBuffers[4] = {"_InstanceIndices", "_DrawData", "_VertexData", "_Transforms"};

void renderer_depth_program_desc(GpuPipelineDesc* d, u32 normals) {
  memset(d, 0, sizeof(*d));
  d->name = normals ? "standard_static_depth_normal" : "standard_static_depth";
  u32 bytes = 0;
  d->vs_code = builtin_standard_static_depth_vs(&bytes, normals);
  d->vs_code_len = bytes;
  if (normals) {
    d->fs_code = builtin_standard_static_depth_normal_fs(&bytes);
    d->fs_code_len = bytes;
  }
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
  d->srv_buffer_count = 4;
  for (u32 i = 0; i < 4; i++) {
    d->srv_buffers[i] = {GPU_STAGE_VERTEX, i, 1, 4, renderer_fnv1a32(kDepthBuffers[i])};
    d->srv_names[i] = kDepthBuffers[i];
  }
  d->push_constants_size = 4;
  d->push_constants_stage = GPU_STAGE_VERTEX;
  d->cull_mode = GPU_CULL_BACK;
  d->depth_test = 1;
  d->depth_write = 1;
  d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
  d->color_write_disabled = normals ? 0 : 1;
}

void renderer_depth_program_bindings(RendererState* r, GpuBindings* out) {
  memset(out, 0, sizeof(*out));
  out->index_buffer = pool_index_buffer(r);
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->storage_buffer_count = 4;
  const GpuBuffer buffers[4] = {r->instance_indices.gpu_buffer, r->draw_data.device_buffer,
                                r->geometry ? r->geometry->vertices.device_buffer : r->vertex_buffer, r->transforms.gpu_buffer};
  for (u32 i = 0; i < 4; i++) out->storage_buffers[i] = buffers[i] ? buffers[i] : r->neutral_storage;
}
