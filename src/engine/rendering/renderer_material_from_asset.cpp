// Materials made from cooked material assets: the description from the asset's shader, keywords
// and fixed state, the render-mode variants of its shader, its per-quality-level pipelines, its
// extra and shadow passes, the order of a transparent material's passes, its motion pipeline and
// its property values.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_material_asset_view.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Turns a cooked material asset into a renderer material, from the shader and keywords down to the
// property values. Creation fills one MaterialDesc, creates the material from it, then adds to
// that material its reduced quality-level pipelines, extra and shadow passes, pass order, motion
// pipeline and properties, in that order. Keyword lists are the thread through it: a list is
// gathered from the asset, extended with keywords for the renderer's current state, and hashed to
// find a loaded variant or to key a pipeline. Working memory comes from the tables' scratch arena,
// while the shader blobs that the descriptions point to belong to the asset system.
static const char* RCH = "rendering";
// Marks a pipeline index that refers to no pipeline entry.
static constexpr u32 NONE = 0xFFFFFFFFu;

RendererMaterialTables* renderer_material_tables(RendererState* r);
u32 renderer_asset_setting(RendererState* r, u32 which);

namespace {

// Scratch of one call: the tables' arena, rewound when the call returns.
struct Scratch {
  // Scopes nest: creation holds one open while the functions it calls open and close their own on
  // the same arena. A pointer taken from an inner one must not be kept after that call returns.
  TempScope scope;
  Allocator a;
  explicit Scratch(RendererState* r) {
    Arena* arena = renderer_material_tables(r)->scratch;
    temp_scope_begin(&scope, arena);
    arena_allocator(&a, arena);
  }
  ~Scratch() { temp_scope_end(&scope); }
  template <typename T>
  T* zeroed(u64 n = 1) {
    // No constructor runs here, so T must be a plain type for which all-zero bytes are a valid
    // start, as MaterialDesc is used below.
    T* p = (T*)a.alloc(a.ctx, sizeof(T) * n, 16, 0);
    memset((void*)p, 0, sizeof(T) * n);
    return p;
  }
};

// The file name of a path without its extension.
const char* shader_name_of(const char* path, Allocator* a) {
  String stem = string_path_stem(string_from_cstr(path), a);
  return cstr_dup_n(a, stem.value, stem.len);
}

// Copies the pointers only; the keyword texts stay shared with the source list. `room` is the
// number of spare slots for the shader_keywords_add_* calls that extend the copy in place, so the
// source list can be used again for the next variant.
const char** keyword_copy(const char* const* list, u32 count, u32 room, Allocator* a) {
  const char** out = (const char**)a->alloc(a->ctx, sizeof(const char*) * (count + room), 8, 0);
  for (u32 i = 0; i < count; i++) out[i] = list[i];
  return out;
}

// The loaded variant of a shader for a keyword hash, or null (a variant not loaded is missing).
const ShaderVariantBlobAsset* loaded_variant(AssetSystem* assets, const char* name, u64 hash, Allocator* a,
                                             const char** out_path = nullptr) {
  const char* path = shader_asset_path(name, hash, a);
  // The path is handed out before the lookup, so a caller can name the variant in its log even
  // when the result is null.
  if (out_path) *out_path = path;
  return assets ? (const ShaderVariantBlobAsset*)asset_get_data_by_path(assets, path) : nullptr;
}

template <typename T>
const T* loaded(AssetSystem* assets, u64 handle) {
  // A zero handle means the asset names no such record and gives null, the same result as having
  // no asset system.
  return assets && handle ? (const T*)asset_get_data(assets, handle) : nullptr;
}

void set_blend(GpuBlendState* b, const u32* v) { *b = GpuBlendState{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}; }

// The asset's fixed state over a reflected pipeline.
void asset_state(GpuPipelineDesc* p, const MaterialAssetView& v) {
  // Call this after shader_blob_read_reflection, which fills the pipeline from the variant; the
  // asset's values must be the last ones written.
  p->depth_test = v.depth_test;
  p->depth_write = v.depth_write;
  p->cull_mode = v.cull_mode;
  // Zero means the asset sets no comparison, and the reflected one stays.
  if (v.depth_compare) p->depth_compare = v.depth_compare;
  set_blend(&p->blend, v.blend);
  p->depth_bias = v.depth_bias;
  p->slope_scaled_depth_bias = v.slope_scaled_depth_bias;
}

// A quality level of 4 or more counts as HIGH, so the result can index the four-entry per-level
// arrays.
u32 current_level(RendererState* r) { return r->quality_level >= 4 ? (u32)RENDERER_QUALITY_HIGH : r->quality_level; }

// The keywords of the current render mode, alpha to coverage (FORWARD only) and multiview.
u32 add_frame_keywords(RendererState* r, const char** list, u32 n, u32 coverage, Allocator* a) {
  // Extends `list` in place and returns the new count. Callers allocate 8 slots beyond the asset's
  // own keywords to leave room for this.
  bool gbuffer = r->render_mode != RENDERER_MODE_FORWARD;
  n = shader_keywords_add_render_mode(list, n, gbuffer, r->render_mode == RENDERER_MODE_TAAU, renderer_asset_setting(r, 2) != 0, a);
  n = shader_keywords_add_alpha_coverage(list, n, gbuffer, coverage, a);
  return shader_keywords_add_multiview(list, n, r->view_count > 1, a);
}

}  // namespace

// Fills desc->mode_variants, and with `lod_fade` also mode_fade_variants, for the registered HDR
// modes other than the current one. `keywords` must be the asset's plain list, taken before
// add_frame_keywords, or the current mode's keywords would end up in the other modes' hashes. A
// variant that is not loaded leaves null, which renderer_material_build_pipelines reports and
// skips.
void renderer_material_find_mode_variants(RendererState* r, AssetSystem* assets, const char* shader_name,
                                          const char* const* keywords, u32 count, u32 lod_fade, MaterialDesc* desc) {
  Scratch s(r);
  for (u32 i = 0; i < 3; i++) {
    // hdr_render_modes is a bit mask by mode: with the value 5, modes 0 and 2 are wanted. The
    // current mode is left out because the description's own pipeline already draws it.
    if (i == r->render_mode || !(r->hdr_render_modes & (1u << i))) continue;
    // A fresh copy for each mode, since the calls below write that mode's keywords into the list.
    const char** list = keyword_copy(keywords, count, 8, &s.a);
    u32 n = shader_keywords_add_render_mode(list, count, i != RENDERER_MODE_FORWARD, i == RENDERER_MODE_TAAU, false, &s.a);
    n = shader_keywords_add_multiview(list, n, r->view_count >= 2, &s.a);
    desc->mode_variants[i] = loaded_variant(assets, shader_name, shader_keywords_hash(list, n), &s.a);
    if (lod_fade) {
      n = shader_keywords_add_lod_fade(list, n, true, &s.a);
      n = shader_keywords_add_multiview(list, n, r->view_count > 1, &s.a);
      desc->mode_fade_variants[i] = loaded_variant(assets, shader_name, shader_keywords_hash(list, n), &s.a);
    }
  }
}

// Gives a material separate pipelines for the quality levels that drop keywords. `base` is the
// full material's description, and each level starts from a copy of it. With drop masks 3, 3, 0, 0
// from the lowest level up, the first level builds its pipelines, the second copies them, and the
// last two keep what the material already had.
void renderer_material_apply_quality_drops(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob, u64 material,
                                           const MaterialDesc* base, u32 alpha_coverage) {
  MaterialAssetView v;
  material_asset_view(blob, &v);
  if (!v.quality_drop_count) return;
  RendererMaterial* m = renderer_material_data_for_write(r, material);
  if (!m) return;
  Scratch s(r);
  const char* name = shader_name_of(v.shader_path, &s.a);
  u32 room = v.keyword_count + 8;
  // Only opaque materials have a fade twin; creation applies the same rule.
  bool fade = v.lod_fade && !v.is_transparent;
  u32 previous = 0;
  for (u32 level = RENDERER_QUALITY_LOW; level <= RENDERER_QUALITY_ULTRA; level++) {
    u32 drop = material_asset_quality_drop(blob, level);
    if (!drop) continue;  // the level keeps the full material's pipelines
    if (drop == previous) {
      // The same keywords are dropped as for the level built just before, so its pipelines serve
      // here and the variant lookups are skipped.
      m->quality_pipeline[level] = m->quality_pipeline[level - 1];
      m->quality_fade_pipeline[level] = m->quality_fade_pipeline[level - 1];
      continue;
    }
    // Each level gathers its list anew, because add_frame_keywords below extends it in place.
    const char** kw = (const char**)s.a.alloc(s.a.ctx, sizeof(char*) * room, 8, 0);
    u32 n = material_asset_keywords(blob, drop, kw, &s.a);
    MaterialDesc* d = s.zeroed<MaterialDesc>();
    *d = *base;
    // Runs while the list still holds only the asset's remaining keywords; the next line adds
    // those of the current mode.
    renderer_material_find_mode_variants(r, assets, name, kw, n, fade, d);
    n = add_frame_keywords(r, kw, n, alpha_coverage, &s.a);
    u64 h = shader_keywords_hash(kw, n);
    const char* path = nullptr;
    const ShaderVariantBlobAsset* variant = loaded_variant(assets, name, h, &s.a, &path);
    const ShaderVariantBlobAsset* fade_variant = nullptr;
    if (variant && fade) {
      const char** fl = keyword_copy(kw, n, 2, &s.a);
      u32 fn = shader_keywords_add_lod_fade(fl, n, true, &s.a);
      // This lookup overwrites `path`, so the error below names the variant that was looked up
      // last, which is the one that was not found.
      fade_variant = loaded_variant(assets, name, shader_keywords_hash(fl, fn), &s.a, &path);
    }
    if (!variant || (fade && !fade_variant)) {
      LOG_ERROR(RCH, "material '%': its quality level % variant is not loaded (%); that level draws the full shader", v.shader_path,
                level, path);
      // Clearing the mask stops the next level from copying pipelines that were not built here; it
      // looks up its own variant instead.
      previous = 0;
      continue;
    }
    MaterialRasterState raster = {(u8)v.cull_mode, v.depth_test, v.depth_write};
    // The reflection is read into the copied pipeline description, so the asset's fixed state has
    // to be applied again after it.
    shader_blob_read_reflection(variant, v.shader_path, &raster, &d->pipeline);
    asset_state(&d->pipeline, v);
    // The hash becomes part of the pipeline cache key, which keeps this level's pipelines apart
    // from the full material's.
    d->variant_hash = h;
    d->lod_fade_variant = fade_variant;
    u32 main = NONE, twin = NONE;
    renderer_material_build_pipelines(r, d, &main, &twin);
    m = renderer_material_data_for_write(r, material);
    m->quality_pipeline[level] = main;
    m->quality_fade_pipeline[level] = twin;
    previous = drop;
  }
  // The renderer's current level.
  u32 level = current_level(r);
  // The material now draws with the current level's entries: its pipeline index, its fade index
  // and the pipeline in `mat` move together, and the texture bindings are mapped again for the new
  // pipeline. An index outside the entry table gives pipeline 0.
  m->pipeline_index = m->quality_pipeline[level];
  m->lod_fade_pipeline_index = m->quality_fade_pipeline[level];
  m->mat.pipeline = m->pipeline_index < r->pipeline_entry_count ? r->pipeline_entries[m->pipeline_index].pipeline : 0;
  renderer_material_map_texture_bindings(r, m);
}

// ---- creation ------------------------------------------------------------------------------------

namespace {

// One extra or shadow pass of an asset material.
void add_pass(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob, const MaterialAssetView& v, u32 index,
              const MaterialShaderBlobAsset* base_shader, u64 material, u32 coverage, Scratch& s) {
  MaterialAssetPassView p;
  if (!material_asset_pass(blob, index, &p) || !p.source[0]) return;
  const MaterialShaderBlobAsset* shader = loaded<MaterialShaderBlobAsset>(assets, p.material_shader_handle);
  const ShaderVariantBlobAsset* variant = loaded<ShaderVariantBlobAsset>(assets, p.variant_handle);
  if (!shader || !variant) return;
  // All passes share the material's one data slice: a pass shader of another layout is skipped.
  MaterialAssetLayoutMismatch mm;
  if (!material_asset_layout_check(base_shader, shader, &mm)) {
    if (mm.missing)
      LOG_ERROR(RCH,
                "material '%': pass shader '%' declares @material property '%' the base shader does not have — all passes "
                "share one data slice",
                v.shader_path, p.source, mm.name);
    else
      LOG_ERROR(RCH,
                "material '%': pass shader '%' @material property '%' is at u32 offset % (% u32s) but the base shader has "
                "it at % (% u32s) — layouts must match, all passes share one slice",
                v.shader_path, p.source, mm.name, mm.pass_offset, mm.pass_size, mm.base_offset, mm.base_size);
    return;
  }
  // A shadow pass has no render mode: it gets no mode variants and no frame keywords, and its hash
  // covers the pass's own keywords alone.
  bool shadow = p.phase == RENDERER_PHASE_SHADOW;
  const char** kw = (const char**)s.a.alloc(s.a.ctx, sizeof(char*) * (p.keyword_count + 8), 8, 0);
  u32 n = material_asset_pass_keywords(blob, index, kw, &s.a);
  MaterialDesc* d = s.zeroed<MaterialDesc>();
  if (!shadow) {
    // Mode variants are looked up by the pass shader's name, not the base shader's, and before the
    // frame keywords join the list. The 0 asks for no fade variants.
    renderer_material_find_mode_variants(r, assets, shader_name_of(p.source, &s.a), kw, n, 0, d);
    n = add_frame_keywords(r, kw, n, coverage, &s.a);
  }
  u64 h = shader_keywords_hash(kw, n);
  MaterialRasterState raster = {(u8)v.cull_mode, v.depth_test, v.depth_write};
  shader_blob_read_reflection(variant, p.source, &raster, &d->pipeline);
  // The property layout is taken from the base shader, because the pass reads the same data slice;
  // the check above has established that the two agree.
  material_desc_from_shader_blob(d, base_shader);
  GpuPipelineDesc* g = &d->pipeline;
  u32 pipeline = NONE;
  if (!shadow) {
    asset_state(g, v);
    // Each bit of state_mask lets the pass replace one part of the asset's state: 1 cull mode, 2
    // depth compare, 4 depth write, 8 both depth biases, 16 blend. A mask of 5 takes cull mode and
    // depth write from the pass and leaves the rest as asset_state set it.
    if (p.state_mask & 1) g->cull_mode = p.cull_mode;
    if (p.state_mask & 2) g->depth_compare = p.depth_compare;
    if (p.state_mask & 4) g->depth_write = p.depth_write;
    if (p.state_mask & 8) {
      g->depth_bias = p.depth_bias;
      g->slope_scaled_depth_bias = p.slope_scaled_depth_bias;
    }
    if (p.state_mask & 16) set_blend(&g->blend, p.blend);
    d->variant_hash = h;
    d->is_gbuffer = r->render_mode != RENDERER_MODE_FORWARD;
    d->is_taau = r->render_mode == RENDERER_MODE_TAAU;
    d->alpha_to_coverage = coverage != 0;
    d->is_cutout = v.alpha_cutoff;
    d->is_transparent = v.is_transparent;
    // Reads the depth write after the overrides, so a pass can turn it on or off for itself
    // whatever the material says.
    d->transparent_depth_write = v.is_transparent && g->depth_write;
    u32 twin = NONE;
    renderer_material_build_pipelines(r, d, &pipeline, &twin);
  } else {
    // Depth only, drawn into the shadow atlas in its format, under reversed depth, clamped onto
    // the slab where the device clamps depth.
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_SHADOW, g);
    // These lines come after the phase preparation so that their values stand. Nothing is culled,
    // and greater is the nearer test under reversed depth.
    g->cull_mode = GPU_CULL_NONE;
    g->depth_test = 1;
    g->depth_write = 1;
    g->depth_compare = GPU_COMPARE_GREATER;
    g->depth_bias = v.depth_bias;
    // A zero slope bias in the asset counts as not set and takes the default of -3.4; the constant
    // bias above is used as it is.
    g->slope_scaled_depth_bias = v.slope_scaled_depth_bias != 0.0f ? v.slope_scaled_depth_bias : -3.4f;
    renderer_resolve_shader_bindings(r, d, g);
    g->compile_async = 1;
    pipeline = renderer_get_pipeline(r, renderer_fnv1a32(p.source), h, g, g, 0, d, 1, nullptr);
  }
  RendererMaterial* m = renderer_material_data_for_write(r, material);
  if (!m) return;
  if (shadow) {
    // The shadow pass has its own slot and does not count as an extra pass. If an asset has two,
    // the later one's index replaces the earlier.
    m->shadow_pipeline_index = pipeline;
    return;
  }
  if (m->extra_pass_count >= 4) return;  // a fifth extra pass is dropped
  u32 k = m->extra_pass_count++;
  m->extra_pipeline[k] = pipeline;
  m->extra_order[k] = p.order;
  // One depth-writing pass is enough to set the flag for the whole material; creation also sets it
  // for the main pass.
  if (d->transparent_depth_write) m->transparent_writes_depth = 1;
  // An unset limit counts as 1. The main pass needs a draw too, so two extra passes need a limit
  // of 3, and a limit of 2 logs the error. The pass is kept either way.
  u32 most = r->desc && r->desc->max_passes_per_instance ? r->desc->max_passes_per_instance : 1;
  if (most < m->extra_pass_count + 1)
    LOG_ERROR(RCH,
              "renderer: material '%' declares % extra pass(es) but the renderer was created with max_passes_per_instance=% — "
              "raise it or the extra draws are dropped once the instance index buffer fills",
              v.shader_path, m->extra_pass_count, most);
}

// A transparent material's passes by order value: the main pass (0) first among equals, extra
// pass k as k + 1, a stable insertion sort.
void order_transparent_passes(RendererMaterial* m) {
  // Needs the final extra_pass_count and extra_order, so it runs after the passes are added. With
  // extra orders -1, 0 and 2 the passes 0, 1, 2, 3 have the orders 0, -1, 0, 2, and the sequence
  // becomes 1, 0, 2, 3.
  u32 n = m->extra_pass_count + 1;
  u8* seq = m->transparent_pass_seq;
  for (u32 i = 0; i < n; i++) seq[i] = (u8)i;
  auto order = [&](u8 pass) { return pass ? m->extra_order[pass - 1] : 0; };
  for (u32 i = 1; i < n; i++) {
    u8 x = seq[i];
    u32 j = i;
    // The strict comparison keeps equal orders in their first sequence, which is what puts the
    // main pass ahead of extra passes of order 0.
    while (j > 0 && order(seq[j - 1]) > order(x)) {
      seq[j] = seq[j - 1];
      j--;
    }
    seq[j] = x;
  }
}

}  // namespace

// Returns the new material's handle, or 0 when the shader layout or base variant is not loaded,
// the shader has too many uniform blocks, or the data block is too large. These checks come before
// renderer_create_material, so a refused asset leaves no material behind.
u64 renderer_create_material_from_asset(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob) {
  MaterialAssetView v;
  material_asset_view(blob, &v);
  // 1. The shader's layout and base variant.
  const MaterialShaderBlobAsset* shader = loaded<MaterialShaderBlobAsset>(assets, v.material_shader_handle);
  const ShaderVariantBlobAsset* base = loaded<ShaderVariantBlobAsset>(assets, v.variant_handle);
  if (!shader || !base) {
    // Content from a mod or a peer whose shader did not cook or load: no material.
    LOG_ERROR(RCH, "material '%': its % is not loaded; not created", v.shader_path, shader ? "base shader variant" : "material shader layout");
    return 0;
  }
  Scratch s(r);
  // 2-7. The keyword list and its hash.
  const char** kw = (const char**)s.a.alloc(s.a.ctx, sizeof(char*) * (v.keyword_count + 8), 8, 0);
  u32 n = material_asset_keywords(blob, 0, kw, &s.a);
  MaterialDesc* d = s.zeroed<MaterialDesc>();
  const char* name = shader_name_of(v.shader_path, &s.a);
  bool fade = v.lod_fade && !v.is_transparent;
  // Must come before add_frame_keywords, which writes the current mode's keywords into `kw`.
  renderer_material_find_mode_variants(r, assets, name, kw, n, fade, d);
  // Coverage applies only when the asset asks for it and is also a cutout; the renderer's setting
  // then chooses the kind, and 0 means none.
  u32 coverage = v.alpha_to_coverage && v.alpha_cutoff ? r->alpha_coverage : 0;
  n = add_frame_keywords(r, kw, n, coverage, &s.a);
  // The base variant was loaded by its handle, so this hash serves as the identity of the
  // material's pipelines in the cache, not as a lookup.
  d->variant_hash = shader_keywords_hash(kw, n);
  // 8-9. The description.
  MaterialRasterState raster = {(u8)v.cull_mode, v.depth_test, v.depth_write};
  shader_blob_read_reflection(base, v.shader_path, &raster, &d->pipeline);
  if (d->pipeline.uniform_block_count > RENDERER_ENTRY_MAX_UNIFORMS) {
    LOG_ERROR(RCH, "material '%': its shader has % uniform blocks and the renderer binds at most %; not created", v.shader_path,
              d->pipeline.uniform_block_count, RENDERER_ENTRY_MAX_UNIFORMS);
    return 0;
  }
  asset_state(&d->pipeline, v);
  d->is_transparent = v.is_transparent;
  d->transparent_depth_write = v.is_transparent && v.depth_write;
  d->is_cutout = v.alpha_cutoff;
  d->alpha_to_coverage = v.alpha_to_coverage;
  d->is_gbuffer = r->render_mode != RENDERER_MODE_FORWARD;
  d->is_taau = r->render_mode == RENDERER_MODE_TAAU;
  d->lod_fade_variant = loaded<ShaderVariantBlobAsset>(assets, v.lod_fade_variant_handle);
  material_desc_from_shader_blob(d, shader);
  // Keeps one material from taking too much of the shared buffer. With a ceiling of 65536 words, a
  // block of 8192 passes and one of 8193 is refused.
  if (d->material_data_size > r->material_buffer.ceiling / 8) {
    LOG_ERROR(RCH, "material '%': its data block of % words is over an eighth of the material buffer (% words); not created",
              v.shader_path, d->material_data_size, r->material_buffer.ceiling);
    return 0;
  }
  d->sampler = v.sampler;
  renderer_resolve_shader_bindings(r, d, &d->pipeline);
  // 10-11.
  u64 material = renderer_create_material(r, d);
  // Needs the material to exist, since it writes the per-level pipelines into its data, with `d`
  // as the full-quality starting point.
  renderer_material_apply_quality_drops(r, assets, blob, material, d, coverage);
  // 12. Extra passes and the shadow pass (at most 8 records with the main pass).
  for (u32 i = 0, taken = 1; i < v.pass_count && taken < 8; i++) {
    MaterialAssetPassView p;
    if (!material_asset_pass(blob, i, &p) || !p.source[0]) continue;
    taken++;
    add_pass(r, assets, blob, v, i, shader, material, coverage, s);
  }
  // 13.
  if (v.is_transparent) {
    RendererMaterial* m = renderer_material_data_for_write(r, material);
    if (m) {
      order_transparent_passes(m);
      if (d->transparent_depth_write) m->transparent_writes_depth = 1;
    }
  }
  // 14-15. The motion pipeline under frame synthesis.
  RendererMaterialTables* t = renderer_material_tables(r);
  if (t->frame_synthesis) {
    const ShaderVariantBlobAsset* motion = loaded<ShaderVariantBlobAsset>(assets, v.motion_variant_handle);
    // The motion pipeline has a single colour attachment, so only a variant whose output mask is
    // exactly 1, output 0 alone, fits it.
    if (motion && motion->fs_output_mask == 1) {
      // Gathers the asset's keywords again, because `kw` by now also holds the mode and coverage
      // keywords, which have no part in the motion hash.
      const char** mk = (const char**)s.a.alloc(s.a.ctx, sizeof(char*) * (v.keyword_count + 8), 8, 0);
      u32 mn = material_asset_keywords(blob, 0, mk, &s.a);
      mn = shader_keywords_add_motion(mk, mn, r->view_count > 1, &s.a);
      MaterialDesc* md = s.zeroed<MaterialDesc>();
      material_desc_from_shader_blob(md, shader);
      u32 index = renderer_material_build_motion_pipeline(r, motion, v.shader_path, shader_keywords_hash(mk, mn), raster,
                                                          v.depth_compare, md);
      RendererMaterial* m = renderer_material_data_for_write(r, material);
      if (m) m->motion_pipeline_index = index;
    } else if (!v.is_transparent && !t->motion_variant_warned) {
      // The flag lives in the renderer's tables, so the warning appears once for the renderer and
      // not once per material.
      t->motion_variant_warned = 1;
      LOG_WARN(RCH,
               "renderer: '%' has no usable motion variant (cooked %, fs_output_mask %); frame synthesis draws it with the "
               "generic motion pipeline (cook with xr_frame_synthesis; a shader writing its own outputs needs a MOTION block)",
               v.shader_path, motion ? 1u : 0u, motion ? motion->fs_output_mask : 0u);
    }
  }
  // 16.
  renderer_material_apply_asset_properties(r, material, assets, blob);
  return material;
}
