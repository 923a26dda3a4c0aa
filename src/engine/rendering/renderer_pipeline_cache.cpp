// The pipeline cache: every render pipeline the renderer draws with is one entry found by its key,
// layout key and description hash; the entry keeps what feeds each buffer, uniform block and
// texture slot of its shader, binds the renderer-supplied blocks for a draw, and makes variants of
// itself for other attachment layouts.
#include <string.h>

#include "engine/rendering/renderer_fixed_textures.h"
#include "engine/rendering/rendering.h"
#include "engine/rendering/renderer_surface_features.h"
#include "os/core/os_log.h"

// Lookups hash the drawing state of a description, then search the entries one after another; a
// miss appends an entry and hands back its index. Callers hold that index rather than a pointer,
// because the entry list can be reallocated as it grows. Names become semantics through three
// small tables, and the semantics stored in an entry later steer which blocks are bound for a
// draw. Pipelines for the current view pass layout are made on demand and remembered under a
// layout key, per entry for variants and on the renderer for the shared depth fallback.
static const char* RCH = "rendering";

// FNV-1a over bytes: XOR first, then multiply by the 64-bit prime. The running hash is passed in,
// so several pieces can be chained into one value.
static u64 fnv64(u64 h, const void* data, u32 n) {
  const u8* p = (const u8*)data;
  for (u32 i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// Covers blend, cull, depth, bias, transparency and alpha-to-coverage only. Descriptions that
// differ in anything else, such as their textures or uniform blocks, hash alike and must be told
// apart by the key or layout key.
u64 renderer_pipeline_desc_hash(const GpuPipelineDesc* d, u32 transparent) {
  static_assert(sizeof(GpuBlendState) == 28, "blend state bytes");
  // The blend state is hashed as it lies in memory, so equality is bytewise. The size assertion
  // stops the build if the struct changes size, since the literal 28 would then miss bytes or read
  // past it.
  u64 h = fnv64(0xCBF29CE484222325ull, &d->blend, 28);
  u32 words[8] = {d->cull_mode, d->depth_test, d->depth_write, d->depth_compare, transparent, d->alpha_to_coverage, 0, 0};
  // The two bias values enter by their raw bits; a numeric conversion to u32 would drop any
  // fraction. They fill the two zero slots at the end of the array.
  memcpy(&words[6], &d->depth_bias, 4);
  memcpy(&words[7], &d->slope_scaled_depth_bias, 4);
  for (u32 w : words) {
    // Splitting each word low byte first makes this part independent of the host's byte order:
    // 0x01020304 is always fed as 04 03 02 01.
    u8 le[4] = {(u8)w, (u8)(w >> 8), (u8)(w >> 16), (u8)(w >> 24)};
    h = fnv64(h, le, 4);
  }
  return h;
}

struct NameSemantic {
  const char* name;
  u32 semantic;
};

// Several names may share one semantic, as _MaterialData and _MaterialDataFS do, so a shader can
// declare the same data under separate names.
static const NameSemantic kBuffers[] = {
    {"_DrawData", MAT_SRV_DRAW_DATA},         {"_InstanceIndices", MAT_SRV_INSTANCE_INDICES},
    {"_VertexData", MAT_SRV_VERTEX_DATA},     {"_MaterialData", MAT_SRV_MATERIAL_DATA},
    {"_MaterialDataFS", MAT_SRV_MATERIAL_DATA}, {"_Transforms", MAT_SRV_TRANSFORMS},
    {"_BonePalette", MAT_SRV_BONE_DATA},      {"_BSData", MAT_SRV_BS_DATA},
    {"_BSWeights", MAT_SRV_BS_WEIGHTS},       {"_ShadowIndices", MAT_SRV_SHADOW_INDICES},
    {"_ShadowDrawBuffer", MAT_SRV_SHADOW_INDICES},
};
static const NameSemantic kUniforms[] = {
    {"_SceneParams", MAT_UB_SCENE}, {"_SceneParamsFS", MAT_UB_SCENE}, {"_ShadowPassParams", MAT_UB_SHADOW_PASS},
    {"_DrawParams", MAT_UB_DRAW_PARAMS}, {"_FinalParams", MAT_UB_FINAL}, {"_QxLighting", MAT_UB_LIGHTING},
};
static const NameSemantic kTextures[] = {
    {"scene_color", MAT_TEX_SCENE_COLOR},     {"scene_depth", MAT_TEX_SCENE_DEPTH},   {"final_color", MAT_TEX_FINAL_COLOR},
    {"grade_lut", MAT_TEX_FINAL_GRADE_LUT},   {"final_depth", MAT_TEX_FINAL_DEPTH},   {"final_velocity", MAT_TEX_FINAL_VELOCITY},
    {"final_canvas", MAT_TEX_FINAL_CANVAS},
};

// Linear search that hashes each table name as it goes; the table length is deduced from the
// array. A row whose semantic is zero counts as unknown and yields the caller's default.
template <u32 N>
static u32 lookup(const NameSemantic (&table)[N], u32 hash, u32 other) {
  for (const NameSemantic& e : table)
    if (renderer_fnv1a32(e.name) == hash) return e.semantic ? e.semantic : other;
  return other;
}

u32 renderer_texture_semantic(u32 name_hash) { return lookup(kTextures, name_hash, MAT_TEX_NONE); }

// Fills the material's semantics by slot. Both arrays are cleared first, so slots past the
// description's counts read zero, while a declared slot with an unknown name gets the external or
// named default.
void renderer_resolve_shader_bindings(RendererState*, MaterialDesc* m, const GpuPipelineDesc* d) {
  memset(m->srv_semantics, 0, sizeof(m->srv_semantics));
  memset(m->ub_semantics, 0, sizeof(m->ub_semantics));
  for (u32 i = 0; i < d->srv_buffer_count && i < 16; i++) {
    // The name string wins over the stored hash when both exist. renderer_get_pipeline picks the
    // hash the same way, so semantics and hashes of a slot come from the same name.
    u32 h = d->srv_names[i] ? renderer_fnv1a32(d->srv_names[i]) : d->srv_buffers[i].name_hash;
    m->srv_semantics[i] = lookup(kBuffers, h, MAT_SRV_EXTERNAL);
  }
  for (u32 i = 0; i < d->uniform_block_count && i < 12; i++)
    m->ub_semantics[i] = lookup(kUniforms, d->uniform_blocks[i].name_hash, MAT_UB_NAMED);
}

// The copy is shallow: strings the description points to stay shared and must outlive it. The
// caller owns the returned block.
static GpuPipelineDesc* copy_desc(RendererState* r, const GpuPipelineDesc* d) {
  GpuPipelineDesc* c = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
  *c = *d;
  return c;
}

// Returns the index of the matching or newly added entry. The pipeline itself is made from the
// description passed as d, while later variants start from the stored one when it is given.
u32 renderer_get_pipeline(RendererState* r, u32 key, u64 layout_key, const GpuPipelineDesc* d, const GpuPipelineDesc* stored,
                          u32 transparent, const MaterialDesc* m, u32 make_now, const RendererPhaseParams* phase) {
  // 1. An equal entry.
  u64 hash = renderer_pipeline_desc_hash(d, transparent);
  for (u32 i = 0; i < r->pipeline_entry_count; i++) {
    const RendererPipelineEntry& e = r->pipeline_entries[i];
    // All three parts must match. A hit returns the entry as its first request left it: the stored
    // description, material, make_now and phase arguments of this call are not looked at.
    if (e.key == key && e.layout_key == layout_key && e.desc_hash == hash) return i;
  }
  // 2. Vertex-stage storage buffers.
  u32 vs_buffers = 0;
  for (u32 i = 0; i < d->srv_buffer_count; i++) vs_buffers += (d->srv_buffers[i].stage & 1u) != 0;
  if (vs_buffers > 8)
    LOG_WARN(RCH, "shader % binds % vertex-stage SSBOs; WebGPU floor is 8 — this pipeline will fail on wasm until the shader is reworked",
             d->name ? d->name : "?", vs_buffers);
  // The uniform arrays of an entry are fixed in size and step 5 copies without clamping, so a
  // larger count must stop here. Textures, in contrast, are cut to their maximum.
  QX_ASSERTF(d->uniform_block_count <= RENDERER_ENTRY_MAX_UNIFORMS, "renderer: % uniform blocks, max %", d->uniform_block_count,
             RENDERER_ENTRY_MAX_UNIFORMS);
  if (r->pipeline_entry_count == r->pipeline_entry_capacity) {
    // The list's own pool when start-up made one (it grows in place there), else the shared arena.
    Allocator* a = r->pipeline_entry_allocator ? r->pipeline_entry_allocator : &r->allocator;
    // Capacity starts at 16 in the list's own pool or 8 in the shared arena, then doubles. With a
    // cap of 100 it runs 16, 32, 64, 100; the next request leaves it at 100, which is not above
    // the count, and the assertion below fires.
    u32 cap = r->pipeline_entry_capacity ? r->pipeline_entry_capacity * 2 : r->pipeline_entry_allocator ? 16 : 8;
    if (r->pipeline_entry_cap && cap > r->pipeline_entry_cap) cap = r->pipeline_entry_cap;
    QX_ASSERTF(cap > r->pipeline_entry_count, "renderer: pipeline cache full (%)", r->pipeline_entry_count);
    // The block may move, so pointers and references to entries taken before this call must not be
    // used after it.
    r->pipeline_entries = (RendererPipelineEntry*)a->realloc(a->ctx, r->pipeline_entries, (u64)cap * sizeof(RendererPipelineEntry), 0);
    r->pipeline_entry_capacity = cap;
  }
  u32 index = r->pipeline_entry_count;
  RendererPipelineEntry* e = &r->pipeline_entries[index];
  // Later code relies on this clearing: the variant count starts at zero, the name gets its
  // terminator, and phase_desc stays null without phase parameters.
  memset(e, 0, sizeof(*e));
  // 3. The entry.
  e->key = key;
  e->layout_key = layout_key;
  e->desc_hash = hash;
  e->pipeline = make_now ? gpu_make_pipeline(d) : 0;
  e->wide_push_constants = d->push_constants_size >= 8;
  e->depth_test = d->depth_test;
  e->depth_write = d->depth_write;
  e->depth_compare = d->depth_compare;
  e->cull_mode = d->cull_mode;
  e->transparent = transparent;
  e->desc = copy_desc(r, stored ? stored : d);
  e->variant_capacity = 1;
  e->variants = (RendererPipelineVariant*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererPipelineVariant), 8, 1);
  // Minus one marks a mode without an entry, since 0 is a valid index. The entry registers itself
  // under the current render mode if that is below 3.
  e->mode_entries[0] = e->mode_entries[1] = e->mode_entries[2] = -1;
  if (r->current_render_mode < 3) e->mode_entries[r->current_render_mode] = (i32)index;
  if (phase) {
    // When the phase uses the same description as the stored one, both fields point to one copy,
    // so they must not be freed separately. Otherwise the phase gets its own copy, taken from d if
    // it names none.
    e->phase_desc = phase->desc == stored && stored ? e->desc : copy_desc(r, phase->desc ? phase->desc : d);
    e->phase_transparent = phase->transparent;
    e->phase_variant = phase->variant;
    e->phase_depth_write = phase->depth_write;
  }
  if (d->name) {
    // At most 47 characters are kept, leaving the last of the 48 bytes as the zero terminator.
    size_t n = strnlen(d->name, 47);
    memcpy(e->name, d->name, n);
  }
  // 4. Buffers.
  for (u32 i = 0; i < RENDERER_ENTRY_MAX_BUFFERS; i++) {
    e->buffer_semantics[i] = m ? m->srv_semantics[i] : 0;
    if (i < d->srv_buffer_count) {
      e->buffer_hashes[i] = d->srv_names[i] ? renderer_fnv1a32(d->srv_names[i]) : d->srv_buffers[i].name_hash;
      renderer_register_buffer_name(r, d->srv_names[i]);
    }
    // This is the highest used slot plus one, not a tally: semantics in slots 0 and 3 alone give
    // 4. Without a material it stays 0, although the hashes are still recorded.
    if (e->buffer_semantics[i]) e->buffer_count = i + 1;
  }
  // 5. Uniform blocks.
  for (u32 i = 0; i < d->uniform_block_count; i++) {
    e->ub_semantics[i] = m ? m->ub_semantics[i] : 0;
    e->ub_bindings[i] = d->uniform_blocks[i].binding;
    e->ub_hashes[i] = d->uniform_blocks[i].name_hash;
    e->ub_sizes[i] = d->uniform_blocks[i].size;
  }
  e->ub_count = d->uniform_block_count;
  // 6. Textures.
  u32 nt = d->texture_binding_count < RENDERER_ENTRY_MAX_TEXTURES ? d->texture_binding_count : RENDERER_ENTRY_MAX_TEXTURES;
  for (u32 i = 0; i < nt; i++) {
    const GpuTextureBindingDesc& t = d->texture_bindings[i];
    e->tex_semantics[i] = renderer_texture_semantic(t.name_hash);
    e->tex_hashes[i] = t.name_hash;
    e->tex_bind_modes[i] = (u8)t.bind_mode;
    e->tex_is_depth[i] = (u8)t.is_depth;
    if (e->tex_semantics[i] == MAT_TEX_SCENE_DEPTH) e->reads_scene_depth = 1;
  }
  e->tex_count = nt;
  // 7.
  r->pipeline_entry_count++;
  return index;
}

// Walks the entry's uniform blocks and binds those the renderer supplies, by semantic. Along the
// way it gathers surface bits from the bound data, which are handed over once at the end.
void renderer_bind_material_resources(RendererState* r, u32 entry) {
  QX_ASSERTF(entry < r->pipeline_entry_count, "renderer_bind_material_resources: entry % of %", entry, r->pipeline_entry_count);
  const RendererPipelineEntry& e = r->pipeline_entries[entry];
  // The program constant of lit programs: the surface blocks the bound inputs leave without effect.
  bool lit = false;
  u32 surface_off = 0;
  const u32 probes_hash = renderer_fnv1a32("_QxProbes"), pcss_hash = renderer_fnv1a32("_QxShadowPcss"),
            rows_hash = renderer_fnv1a32("_ClusterLightRows");
  for (u32 i = 0; i < e.ub_count; i++) {
    switch (e.ub_semantics[i]) {
      case MAT_UB_SCENE: {
        GpuUniformRange range = renderer_upload_scene_params(r);
        gpu_apply_uniforms(e.ub_bindings[i], &range);
        break;
      }
      case MAT_UB_LIGHTING: {
        GpuUniformRange range = renderer_feature_inputs_binding(r);
        gpu_apply_uniforms(e.ub_bindings[i], &range);
        lit = true;
        surface_off |= r->lighting_surface_off;
        break;
      }
      case MAT_UB_NAMED: {
        RendererUniformBlock* b = renderer_uniform_block_for_pipeline(r, e.ub_hashes[i], e.ub_sizes[i]);
        const void* data = b->data;
        // A block with an owning feature uses its fallback data when the owner index is out of
        // range or the feature is not both live and active. An owner of 0xFFFFFFFF means no owner,
        // and the block's own data is bound.
        if (b->fallback && b->owner != 0xFFFFFFFFu) {
          const RendererFeatureRecord* f = b->owner < r->feature_count ? &r->features[b->owner] : nullptr;
          if (!f || !f->live || !f->active) data = b->fallback;
        }
        gpu_apply_uniform_data(e.ub_bindings[i], data, e.ub_sizes[i]);
        // The size checks here and below keep each helper from being given a block shorter than
        // the 8, 68 or 4 bytes asked for. The bits come from the data really bound, fallback
        // included.
        if (e.ub_hashes[i] == probes_hash && data && e.ub_sizes[i] >= 8) surface_off |= renderer_surface_probes_off((const u8*)data);
        if (e.ub_hashes[i] == pcss_hash && data && e.ub_sizes[i] >= 68) surface_off |= renderer_surface_pcss_off((const u8*)data);
        if (e.ub_hashes[i] == rows_hash && data && e.ub_sizes[i] >= 4) surface_off |= renderer_surface_light_rows_off((const u8*)data);
        break;
      }
      default:
        break;  // shadow-pass, draw and final blocks: bound by the code that draws with them
    }
  }
  // Set after the loop because the contributing blocks may come before or after the lighting
  // block. Entries without a lighting block leave the program constant untouched.
  if (lit) gpu_set_program_constant(surface_off);
}

// Fills one texture per binding slot of the entry, taking a feature's published output where one
// matches and a default texture otherwise, so slot numbers stay aligned with the description.
void renderer_entry_fixed_textures(RendererState* r, u32 entry, GpuBindings* out) {
  QX_ASSERTF(entry < r->pipeline_entry_count, "renderer_entry_fixed_textures: entry % of %", entry, r->pipeline_entry_count);
  const RendererPipelineEntry& e = r->pipeline_entries[entry];
  const GpuPipelineDesc* d = e.desc;
  u32 n = d ? d->texture_binding_count : 0;
  if (n > RENDERER_ENTRY_MAX_TEXTURES) n = RENDERER_ENTRY_MAX_TEXTURES;
  out->texture_count = 0;
  for (u32 i = 0; i < n; i++) {
    const u32 mode = e.tex_bind_modes[i];
    // The kind must equal an output's texture_kind: 0 single, 1 cube, 2 array, 3 for 3D. Other
    // bind modes also get kind 0, but fixed is false for them, so they skip the search and receive
    // the default.
    const u32 kind = mode == GPU_TEX_BIND_3D ? 3u : mode == GPU_TEX_BIND_CUBE ? 1u : mode == GPU_TEX_BIND_ARRAY ? 2u : 0u;
    const bool fixed = mode == GPU_TEX_BIND_SINGLE || mode == GPU_TEX_BIND_ARRAY || mode == GPU_TEX_BIND_3D || mode == GPU_TEX_BIND_CUBE;
    GpuTexture t = 0;
    // The first match in feature order wins. An output whose published texture is still 0 does not
    // end the search, so a later feature with the same name and kind can supply it.
    for (u32 f = 0; f < r->feature_count && !t && fixed; f++) {
      const RendererFeatureRecord& rec = r->features[f];
      if (!rec.live || rec.disabled) continue;
      for (u32 o = 0; o < rec.output_count && !t; o++)
        if (rec.outputs[o].name_hash == e.tex_hashes[i] && rec.outputs[o].texture_kind == kind) t = rec.outputs[o].published;
    }
    if (!t) t = renderer_default_texture_for(r, kind, kind == 3 ? 3u : 0u);
    out->textures[i] = t;
  }
  out->texture_count = n;
}

// Finds or makes this entry's pipeline for the current view pass layout, which must be set
// beforehand. The result is remembered, so each layout and depth_only choice is built once per
// entry.
u64 renderer_entry_view_variant(RendererState* r, u32 entry, u32 depth_only) {
  QX_ASSERTF(entry < r->pipeline_entry_count, "renderer_entry_view_variant: entry % of %", entry, r->pipeline_entry_count);
  RendererPipelineEntry* e = &r->pipeline_entries[entry];
  const RendererTargetLayout* layout = &r->view_pass_layout;
  // The second argument separates the depth-only variant from the colour one, which would
  // otherwise share a key for the same layout.
  u64 key = renderer_target_layout_key(layout, depth_only ? 3 : 2);
  for (u32 i = 0; i < e->variant_count; i++)
    if (e->variants[i].layout_key == key) return e->variants[i].pipeline;
  // A temporary copy takes the changes, so the entry's stored description stays as it was for the
  // next layout. It is freed once the pipeline is made.
  GpuPipelineDesc* d = copy_desc(r, e->desc);
  pipeline_desc_set_targets(r, layout, d);
  if (depth_only || layout->color_count == 0) d->color_write_disabled = 1;
  pipeline_set_view_count(d, layout->view_count);
  // One texture visible to the vertex stage, marked by bit 0 of its stage mask, is enough to set
  // the flag.
  for (u32 i = 0; i < d->texture_binding_count; i++)
    if (d->texture_bindings[i].stage & 1u) d->vs_uses_bindless = 1;
  u64 pipeline = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  if (e->variant_count == e->variant_capacity) {
    // Doubling works because renderer_get_pipeline starts the capacity at 1, giving 1, 2, 4; from
    // zero it would never grow.
    u32 cap = e->variant_capacity * 2;
    e->variants = (RendererPipelineVariant*)r->allocator.realloc(r->allocator.ctx, e->variants, (u64)cap * sizeof(RendererPipelineVariant), 0);
    e->variant_capacity = cap;
  }
  e->variants[e->variant_count++] = RendererPipelineVariant{key, pipeline};
  return pipeline;
}

// One pipeline per layout serves all entries, kept in a list on the renderer rather than in an
// entry.
GpuPipeline renderer_view_fallback_pipeline(RendererState* r) {
  const RendererTargetLayout* layout = &r->view_pass_layout;
  u64 key = renderer_target_layout_key(layout, 1);
  for (u32 i = 0; i < r->view_fallback_count; i++)
    if (r->view_fallbacks[i].layout_key == key) return r->view_fallbacks[i].pipeline;
  // The static depth program: depth only, tested and written with the reversed-depth compare.
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  // The program description is filled first; the target, depth and view settings below then
  // override what it set.
  renderer_depth_program_desc(d, 0);
  d->name = "view_fallback_depth";
  pipeline_desc_set_targets(r, layout, d);
  // The colour attachments of the layout stay declared with writes disabled, so the pipeline fits
  // the same pass while changing depth alone.
  d->color_attachment_count = layout->color_count;
  d->color_write_disabled = 1;
  d->depth_test = 1;
  d->depth_write = 1;
  d->depth_compare = GPU_COMPARE_GREATER;
  pipeline_set_view_count(d, layout->view_count);
  d->compile_async = 1;
  GpuPipeline pipeline = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  if (r->view_fallback_count == r->view_fallback_capacity) {
    // This list starts with no storage, so the first growth needs its own size of 4 before
    // doubling to 8, 16 and on.
    u32 cap = r->view_fallback_capacity ? r->view_fallback_capacity * 2 : 4;
    r->view_fallbacks = (RendererPipelineVariant*)r->allocator.realloc(r->allocator.ctx, r->view_fallbacks,
                                                                       (u64)cap * sizeof(RendererPipelineVariant), 0);
    r->view_fallback_capacity = cap;
  }
  r->view_fallbacks[r->view_fallback_count++] = RendererPipelineVariant{key, pipeline};
  return pipeline;
}
