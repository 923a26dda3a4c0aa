// Material pipelines: the main pipeline and its LOD-fade twin for the current render mode, the
// render-mode variants recorded on the pipelines themselves, the motion pipeline, and the
// once-per-frame switch of every material to the renderer's quality level once its pipelines are
// compiled.
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds and looks up the pipelines that materials draw with, and moves materials between them
// when the quality level changes. renderer_material_build_pipelines makes the main pipeline and
// fade twin for the current render mode, then repeats the work for the other registered modes and
// links the results through mode_entries on the pipeline entries. A pass drawing in another mode
// follows that link with renderer_material_mode_variant. Descriptions are assembled in the tables'
// scratch arena and given to renderer_get_pipeline. renderer_apply_material_quality is meant to be
// called repeatedly, as it leaves a material on its old pipelines until the new ones have
// compiled.
static const char* RCH = "rendering";
static constexpr u32 NONE = 0xFFFFFFFFu;
// Indexed by render mode. Only the hashes of these texts are used, to give each mode's pipelines a
// cache key of their own.
static const char* const kModeNames[3] = {"QX_RENDERER_MODE_FORWARD", "QX_RENDERER_MODE_GBUFFER", "QX_RENDERER_MODE_TAAU"};

RendererMaterialTables* renderer_material_tables(RendererState* r);

// The memory is valid until the enclosing temp scope ends; callers open one first and overwrite
// the whole struct before reading it.
static void* scratch(RendererState* r, u64 bytes) { return arena_alloc(renderer_material_tables(r)->scratch, bytes, 16, 0); }

static u64 fnv64_str(const char* s) {
  // 64-bit FNV-1a: each byte is mixed in by xor before the multiply.
  u64 h = 0xCBF29CE484222325ull;
  for (; *s; s++) h = (h ^ (u8)*s) * 0x100000001B3ull;
  return h;
}

static void set_sampling(RendererState* r, const MaterialDesc* desc, GpuPipelineDesc* p) {
  // A sample count of 0 means not set and becomes 1. Alpha to coverage needs both the material's
  // wish and the renderer's hardware mode.
  p->sample_count = r->sample_count ? r->sample_count : 1;
  p->alpha_to_coverage = desc->alpha_to_coverage && r->alpha_coverage == RENDERER_ALPHA_COVERAGE_HW;
}

// renderer_pipeline_desc_hash, remembered for the last state asked: materials made one after
// another mostly share one.
static u64 state_hash(RendererMaterialTables* t, const GpuPipelineDesc* d, u32 transparent) {
  // Seven words of blend state and eight of other state, 60 bytes in all. A remembered hash is
  // right only while this key covers every field that renderer_pipeline_desc_hash reads, so a
  // field added there must be added here too.
  u32 key[15];
  static_assert(sizeof(GpuBlendState) == 28, "blend state bytes");
  memcpy(key, &d->blend, 28);
  u32 words[8] = {d->cull_mode, d->depth_test, d->depth_write, d->depth_compare, transparent, d->alpha_to_coverage, 0, 0};
  // The biases are copied as raw bits, so the comparison is exact: 0.0 and -0.0 count as different
  // and only cost a new hash.
  memcpy(&words[6], &d->depth_bias, 4);
  memcpy(&words[7], &d->slope_scaled_depth_bias, 4);
  memcpy(&key[7], words, 32);
  if (t->state_hash_known && memcmp(key, t->state_hash_key, sizeof(key)) == 0) return t->state_hash;
  memcpy(t->state_hash_key, key, sizeof(key));
  t->state_hash = renderer_pipeline_desc_hash(d, transparent);
  t->state_hash_known = 1;
  return t->state_hash;
}

// The cache entry renderer_get_pipeline would find for a prepared description, or NONE.
static u32 find_pipeline(RendererState* r, u32 key, u64 layout_key, const GpuPipelineDesc* d, u32 transparent) {
  u64 hash = state_hash(renderer_material_tables(r), d, transparent);
  for (u32 i = 0; i < r->pipeline_entry_count; i++) {
    const RendererPipelineEntry& e = r->pipeline_entries[i];
    // All three must match: the shader name's hash, the variant hash and the state hash. Two
    // materials of one shader with different cull modes therefore get separate entries.
    if (e.key == key && e.layout_key == layout_key && e.desc_hash == hash) return i;
  }
  return NONE;
}

// Makes or finds the main pipeline for `desc` and, for an opaque material with a fade variant, its
// twin; *out_fade is NONE otherwise. `desc` itself is not changed by the steps here, which work on
// scratch copies.
void renderer_material_build_pipeline(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade) {
  u32 key = renderer_fnv1a32(desc->pipeline.name);
  TempScope scope;
  temp_scope_begin(&scope, renderer_material_tables(r)->scratch);
  GpuPipelineDesc* p = (GpuPipelineDesc*)scratch(r, sizeof(GpuPipelineDesc));
  // 2-3. The pass-independent form, prepared for its phase (the pass-independent form itself is
  // kept only by a new entry: it is made again below when none is found).
  *p = desc->pipeline;
  set_sampling(r, desc, p);
  renderer_resolve_shader_bindings(r, desc, p);
  p->compile_async = 1;
  // Cutouts stay out of the depth pre-pass, as do materials that ask to. The preparation below is
  // then told of no pre-pass depth write.
  u32 skip = desc->is_cutout || desc->skips_depth_prepass;
  u32 phase = desc->is_transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE;
  u32 depth_write = desc->is_transparent ? desc->transparent_depth_write : p->depth_write;
  // Preparation for a phase happens only once a render pipeline is registered. It must come before
  // the cache search, because the search hashes the prepared state.
  if (r->pipelines[0]) renderer_prepare_pipeline_for_phase(r, p, phase, skip ? 0 : p->depth_write, depth_write);
  // Set again after the preparation, so that the flag holds whatever the preparation wrote.
  p->compile_async = 1;
  // 4.
  *out_main = find_pipeline(r, key, desc->variant_hash, p, desc->is_transparent);
  GpuPipelineDesc* stored = nullptr;
  // The pass-independent copy is needed in two cases: for a new main entry, or as the buffer that
  // the fade twin reuses below. When the main pipeline is found and there is no twin, the copy is
  // saved.
  if (*out_main == NONE || (desc->lod_fade_variant && !desc->is_transparent)) {
    stored = (GpuPipelineDesc*)scratch(r, sizeof(GpuPipelineDesc));
    *stored = desc->pipeline;
    set_sampling(r, desc, stored);
    stored->compile_async = 1;
  }
  if (*out_main == NONE) {
    RendererPhaseParams pp = {stored, desc->is_transparent, skip, desc->transparent_depth_write};
    *out_main = renderer_get_pipeline(r, key, desc->variant_hash, p, stored, desc->is_transparent, desc, 1, &pp);
  }
  // 5. The LOD-fade twin (opaque materials only).
  *out_fade = NONE;
  if (desc->lod_fade_variant && !desc->is_transparent) {
    MaterialRasterState rs = {(u8)desc->pipeline.cull_mode, desc->pipeline.depth_test, desc->pipeline.depth_write};
    MaterialDesc* fd = (MaterialDesc*)scratch(r, sizeof(MaterialDesc));
    *fd = *desc;
    GpuPipelineDesc* f = &fd->pipeline;
    // The fade variant's reflection is read over the copied pipeline, so depth compare, blend and
    // biases are carried over from the main description again afterwards.
    shader_blob_read_reflection(desc->lod_fade_variant, desc->pipeline.name, &rs, f);
    f->depth_compare = desc->pipeline.depth_compare;
    if (f->depth_compare == GPU_COMPARE_EQUAL) {
      // A fading surface is not in the depth pre-pass: it cannot test equal against it.
      f->depth_compare = GPU_COMPARE_GREATER_EQUAL;
      f->depth_write = 1;
    }
    f->blend = desc->pipeline.blend;
    f->depth_bias = desc->pipeline.depth_bias;
    f->slope_scaled_depth_bias = desc->pipeline.slope_scaled_depth_bias;
    set_sampling(r, desc, f);
    renderer_resolve_shader_bindings(r, fd, f);
    f->compile_async = 1;
    *stored = *f;
    if (r->pipelines[0]) renderer_prepare_pipeline_for_phase(r, f, RENDERER_PHASE_HDR_OPAQUE, 1, f->depth_write);
    f->compile_async = 1;
    RendererPhaseParams fp = {stored, 0, 1, 0};
    *out_fade = renderer_get_pipeline(r, key, fnv64_str("QX_RENDERER_LOD_FADE") ^ desc->variant_hash, f, stored, 0, fd, 1, &fp);
  }
  temp_scope_end(&scope);
}

// Records `variant` as what `base` draws with in `mode`. NONE or an index outside the table is
// ignored, so callers can pass on the result of a twin that was never built.
void renderer_set_mode_variant(RendererState* r, u32 base, u32 variant, u32 mode) {
  if (base == NONE || variant == NONE || mode > 2) return;
  if (base >= r->pipeline_entry_count || variant >= r->pipeline_entry_count) return;
  r->pipeline_entries[base].mode_entries[mode] = (i32)variant;
  RendererPipelineEntry& v = r->pipeline_entries[variant];
  // The variant answers only for its own mode: for mode 1 its entries become -1, its own index,
  // -1. The index is stored signed so that -1 can stand for no variant.
  for (u32 i = 0; i < 3; i++) v.mode_entries[i] = i == mode ? (i32)variant : -1;
}

void renderer_material_build_pipelines(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade) {
  renderer_material_build_pipeline(r, desc, out_main, out_fade);
  u32 modes = r->hdr_render_modes;
  u32 current = r->render_mode;
  for (u32 i = 0; i < 3; i++) {
    if (i == current || !(modes & (1u << i))) continue;
    const ShaderVariantBlobAsset* v = desc->mode_variants[i];
    // A fade variant is asked for only when the current mode has a twin to link it to. Without
    // one, its absence is no error.
    const ShaderVariantBlobAsset* f = *out_fade != NONE ? desc->mode_fade_variants[i] : nullptr;
    if (!v || (*out_fade != NONE && !f))
      LOG_ERROR(RCH, "material '%': no render mode % variant%, which a registered pipeline's pass draws with; that pass does not draw it",
                desc->pipeline.name, i, v ? " for its LOD fade" : "");
    // If only the fade variant is absent, the mode's main pipeline is still built and linked;
    // without the main variant there is nothing to build.
    if (!v) continue;
    TempScope scope;
    // Opened and closed within each turn of the loop, so the scratch memory of one mode is given
    // back before the next.
    temp_scope_begin(&scope, renderer_material_tables(r)->scratch);
    MaterialDesc* md = (MaterialDesc*)scratch(r, sizeof(MaterialDesc));
    *md = *desc;
    MaterialRasterState rs = {(u8)desc->pipeline.cull_mode, desc->pipeline.depth_test, desc->pipeline.depth_write};
    shader_blob_read_reflection(v, desc->pipeline.name, &rs, &md->pipeline);
    md->pipeline.depth_compare = desc->pipeline.depth_compare;
    md->pipeline.blend = desc->pipeline.blend;
    md->pipeline.depth_bias = desc->pipeline.depth_bias;
    md->pipeline.slope_scaled_depth_bias = desc->pipeline.slope_scaled_depth_bias;
    // The mode's hash is mixed in because the copied variant_hash belongs to the current mode.
    // Without it, two modes with equal state would find the same cache entry.
    md->variant_hash = fnv64_str(kModeNames[i]) ^ desc->variant_hash;
    // When this is null no twin is built, `vf` stays NONE and the second link below does nothing.
    md->lod_fade_variant = f;
    md->alpha_to_coverage = 0;
    md->is_gbuffer = i != RENDERER_MODE_FORWARD;
    md->is_taau = i == RENDERER_MODE_TAAU;
    u32 vm = NONE, vf = NONE;
    renderer_material_build_pipeline(r, md, &vm, &vf);
    renderer_set_mode_variant(r, *out_main, vm, i);
    renderer_set_mode_variant(r, *out_fade, vf, i);
    temp_scope_end(&scope);
  }
}

// Returns the entry to draw with in `mode`, or NONE, which tells the pass to leave the material
// out.
u32 renderer_material_mode_variant(RendererState* r, u32 pipeline, u32 mode) {
  if (pipeline == NONE || pipeline >= r->pipeline_entry_count || mode > 2) return NONE;
  RendererPipelineEntry& e = r->pipeline_entries[pipeline];
  if (e.mode_entries[mode] >= 0) return (u32)e.mode_entries[mode];
  // One bit for each mode, so an entry logs once per mode and not on every draw: mode 2 sets bit
  // value 4.
  if (!(e.warned_modes & (1u << mode))) {
    e.warned_modes |= (u8)(1u << mode);
    LOG_ERROR(RCH,
              "renderer: '%' has no render mode % variant (made before a pipeline declaring that mode registered, or never cooked); "
              "the passes drawing with that mode do not draw it",
              e.name, mode);
  }
  return NONE;
}

// Makes the pipeline that draws a material's motion. The fixed targets, one RGBA16F colour and D32
// depth at one sample, do not depend on the renderer's own sample count or render mode. `desc`
// supplies the material layout, and its pipeline is overwritten here.
u32 renderer_material_build_motion_pipeline(RendererState* r, const ShaderVariantBlobAsset* variant, const char* name,
                                            u64 variant_hash, MaterialRasterState raster, u32 depth_compare, MaterialDesc* desc) {
  GpuPipelineDesc* p = &desc->pipeline;
  shader_blob_read_reflection(variant, name, &raster, p);
  p->cull_mode = raster.cull_mode;
  p->depth_test = raster.depth_test;
  p->depth_write = raster.depth_write;
  // Zero keeps the comparison read from the shader, the same rule as for the asset's fixed state.
  if (depth_compare) p->depth_compare = depth_compare;
  p->color_attachment_count = 1;
  p->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  p->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  p->sample_count = 1;
  renderer_resolve_shader_bindings(r, desc, p);
  pipeline_set_view_count(p, r->view_count);
  p->compile_async = 1;
  return renderer_get_pipeline(r, renderer_fnv1a32(name), variant_hash, p, p, 0, desc, 1, nullptr);
}

MaterialPipelineState renderer_material_pipeline_state(RendererState* r, u64 material) {
  MaterialPipelineState s = {};
  RendererMaterial* m = renderer_material_data(r, material);
  // For an unknown material or one without a valid pipeline, the result is all zero; `found` tells
  // this apart from real state that happens to be zero.
  if (!m || m->pipeline_index >= r->pipeline_entry_count) return s;
  const RendererPipelineEntry& e = r->pipeline_entries[m->pipeline_index];
  s.found = 1;
  s.depth_test = e.depth_test;
  s.depth_write = e.depth_write;
  s.is_transparent = e.transparent;
  s.depth_compare = e.depth_compare;
  s.cull_mode = e.cull_mode;
  s.status = gpu_pipeline_status(e.pipeline);
  return s;
}

// 0 compiling, 1 ready, 2 failed; a missing pipeline counts as ready.
static u32 entry_status(RendererState* r, u32 index) {
  // This lets a material without a fade twin switch as soon as its main pipeline is ready.
  if (index == NONE || index >= r->pipeline_entry_count) return 1;
  return gpu_pipeline_status(r->pipeline_entries[index].pipeline);
}

// Moves materials to the pipelines of the current quality level. Those whose pipelines are
// compiled switch in this call, the others keep drawing with the old ones and are tried again in
// the next. Once nothing is left compiling, the level is recorded and later calls return at once.
void renderer_apply_material_quality(RendererState* r) {
  RendererMaterialTables* t = renderer_material_tables(r);
  u32 level = r->quality_level >= 4 ? RENDERER_QUALITY_HIGH : r->quality_level;
  if (level == t->resolved_quality) return;
  bool compiling = false, switched = false;
  for (u32 d = 0; d < t->data.count; d++) {
    RendererMaterial* m = &t->data.items[d];
    u32 main = m->quality_pipeline[level], fade = m->quality_fade_pipeline[level];
    // Already on this level's pipelines, either from an earlier call or because the level shares
    // them with the previous one.
    if (main == m->pipeline_index && fade == m->lod_fade_pipeline_index) continue;
    u32 a = entry_status(r, main), b = entry_status(r, fade);
    // Both must be done, so that a material never has the main pipeline of one level with the fade
    // twin of another.
    if (a == 0 || b == 0) {
      compiling = true;
      continue;
    }
    // `compiling` is not set for a failure, so a broken pipeline leaves its material on the old
    // one without keeping the level unresolved forever.
    if (a != 1 || b != 1) continue;  // a failed pipeline is never switched to
    // Read before the removal, so that a material that was not in the map is not put into it.
    u32 was_in = m->in_map;
    // The material leaves the map while it still has its old contents and returns under a hash of
    // the new ones. Changing the pipeline first would leave it filed under a hash that no longer
    // matches.
    renderer_material_map_remove(r, d, m);
    m->pipeline_index = main;
    m->lod_fade_pipeline_index = fade;
    m->mat.pipeline = main < r->pipeline_entry_count ? r->pipeline_entries[main].pipeline : 0;
    renderer_material_map_texture_bindings(r, m);
    if (was_in) renderer_material_map_insert(r, d, m, renderer_material_content_hash(r, m));
    switched = true;
  }
  if (switched) {
    // Several handles can refer to one material's data, so the instances are reached through the
    // handles and repointed after all switches are done.
    for (u32 i = 0; i < t->handles.count; i++) {
      MaterialHandleRecord* e = &t->handles.items[i];
      if (e->first_instance == NONE) continue;
      RendererMaterial* m = handle_array_get(&t->data, e->data);
      if (!m) continue;
      const u32* q = m->quality_pipeline;
      // With the same main pipeline at all four levels, the instances have no other main pipeline
      // to move to.
      if (q[0] == q[1] && q[1] == q[2] && q[2] == q[3]) continue;
      renderer_material_repoint_instances(r, e);
    }
  }
  // Left unset while something compiles, which is what makes the next call look again.
  if (!compiling) t->resolved_quality = level;
}
