// Material readers, shader keyword rules and the material and particle-material callbacks.
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/assets/asset_cooked_paths.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

// ---------------------------------------------------------------------------------------------
// Renderer settings

static const AssetRendererOps* g_renderer_ops;

// The release store pairs with the acquire load in asset_renderer_settings, so a thread that sees
// the pointer also sees the table filled in before it. Only the pointer is kept, so the table must
// outlive its use here; installing null makes the settings read as all zero again.
void asset_install_renderer(const AssetRendererOps* ops) { __atomic_store_n(&g_renderer_ops, ops, __ATOMIC_RELEASE); }

// A null callback counts as 0, so a renderer may fill in just part of the table.
static u32 call_or_zero(u32 (*fn)(void*), void* user) { return fn ? fn(user) : 0; }

// Asks the callbacks afresh on each call, so two calls can give different answers when the
// renderer changes its settings in between. Without an installed table everything stays 0, and
// `present` tells that case from a renderer with all features off.
void asset_renderer_settings(AssetRendererSettings* out) {
  memset(out, 0, sizeof(*out));
  const AssetRendererOps* ops = __atomic_load_n(&g_renderer_ops, __ATOMIC_ACQUIRE);
  if (!ops) return;
  out->present = 1;
  out->gbuffer = call_or_zero(ops->gbuffer_enabled, ops->user) ? 1 : 0;
  out->taau = call_or_zero(ops->taau_enabled, ops->user) ? 1 : 0;
  out->view_modes = call_or_zero(ops->view_modes_enabled, ops->user) ? 1 : 0;
  out->view_count = call_or_zero(ops->view_count, ops->user);
  out->alpha_coverage_mode = call_or_zero(ops->alpha_coverage_mode, ops->user);
  out->motion = call_or_zero(ops->motion_pass_enabled, ops->user) ? 1 : 0;
  // Keeps three bits, one for each step of the k < 3 loop in asset_deps_material. A higher bit
  // would be counted by render_mode_triples but written by no loop, and the list would no longer
  // match its count.
  out->other_render_modes = call_or_zero(ops->other_render_modes, ops->user) & 7u;
}

u32 gpu_get_preferred_bc_format(u32 texture_format) {
  switch (texture_format) {
    case TEX_FORMAT_BC3: return TEXTURE_FAMILY_BC3;
    case TEX_FORMAT_BC5: return TEXTURE_FAMILY_BC5;
    case TEX_FORMAT_BC7: return TEXTURE_FAMILY_BC7;
    default: return TEXTURE_FAMILY_BC1;
  }
}

u32 gpu_get_preferred_hdr_format(void) { return TEXTURE_FAMILY_BC6H; }

// ---------------------------------------------------------------------------------------------
// Blob arrays

static const MaterialKeywordBlob* keyword_array(const BlobPtr* p, u32* n) {
  return (const MaterialKeywordBlob*)blob_ptr_get(p, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob), n);
}
static const MaterialPropertyBlob* property_array(const BlobPtr* p, u32* n) {
  return (const MaterialPropertyBlob*)blob_ptr_get(p, "MaterialPropertyBlob", sizeof(MaterialPropertyBlob), n);
}
static const MaterialPassBlob* pass_array(const BlobPtr* p, u32* n) {
  return (const MaterialPassBlob*)blob_ptr_get(p, "MaterialPassBlob", sizeof(MaterialPassBlob), n);
}
static const MaterialQualityDropBlob* drop_array(const BlobPtr* p, u32* n) {
  return (const MaterialQualityDropBlob*)blob_ptr_get(p, "MaterialQualityDropBlob", sizeof(MaterialQualityDropBlob), n);
}

// Copies bytes instead of assigning a u64, because a slot inside a packed record need not be
// 8-byte aligned.
static void store_handle(void* slot, u64 h) { memcpy(slot, &h, 8); }

// A property's texture reference sits at a 4-byte address inside the packed record: its path is
// read as a StringBlob, its handle written as bytes.
static const StringBlob* texture_path(const MaterialPropertyBlob* p) {
  return (const StringBlob*)((const u8*)p + offsetof(MaterialPropertyBlob, texture));
}
// A texture property with an empty path is no dependency. Counting, listing and resolving all use
// this one test, which keeps the n-th texture handle with the n-th texture property.
static bool is_texture(const MaterialPropertyBlob* p) { return p->type == MAT_PROP_TEXTURE && texture_path(p)->len; }
static void set_texture_handle(MaterialPropertyBlob* p, u64 h) {
  store_handle((u8*)p + offsetof(MaterialPropertyBlob, texture) + offsetof(BlobAssetRef, handle), h);
}

// ---------------------------------------------------------------------------------------------
// Readers

u32 material_blob_read_passes(const MaterialBlobAsset* m, MaterialPassEntry* out, u32 capacity) {
  u32 n = 0;
  // The material's own shader, when it has one, is entry 0 with pass_index -1. material_plan
  // recognises it by that index, and the LOD-fade, quality and motion variants are built from
  // entry 0.
  if (m->shader_source.path.len && n < capacity) {
    MaterialPassEntry* e = &out[n++];
    e->shader_path = &m->shader_source.path;
    e->keywords = &m->keywords;
    e->phase = RENDERER_PHASE_HDR_OPAQUE;
    e->pass_index = -1;
    // The slots point into the blob itself with const cast away; asset_resolve_material later
    // stores the loaded handles through them. The blob must therefore be writable by then and must
    // outlive the entries.
    e->material_shader_slot = (u8*)m + offsetof(MaterialBlobAsset, material_shader_handle);
    e->variant_slot = (u8*)m + offsetof(MaterialBlobAsset, variant_handle);
  }
  u32 count = 0;
  const MaterialPassBlob* passes = pass_array(&m->passes, &count);
  for (u32 i = 0; i < count && n < capacity; ++i) {
    const MaterialPassBlob* p = &passes[i];
    // A pass without a source gets no entry, but pass_index still holds its position in the blob.
    // With an own shader and sources in passes 0 and 2, the entries carry -1, 0 and 2.
    if (!p->source.len) continue;
    MaterialPassEntry* e = &out[n++];
    e->shader_path = (const StringBlob*)((const u8*)p + offsetof(MaterialPassBlob, source));
    e->keywords = (const BlobPtr*)((const u8*)p + offsetof(MaterialPassBlob, keywords));
    e->phase = p->phase;
    e->pass_index = (i32)i;
    e->material_shader_slot = (u8*)p + offsetof(MaterialPassBlob, material_shader_handle);
    e->variant_slot = (u8*)p + offsetof(MaterialPassBlob, variant_handle);
  }
  return n;
}

// Insertion sort in place; it moves only the pointers. The hash depends on the order, so the same
// set of keywords must always end up in the same order to name the same variant.
void shader_keywords_sort(const char** list, u32 count) {
  for (u32 i = 1; i < count; ++i) {
    const char* k = list[i];
    u32 j = i;
    // strcmp compares as unsigned bytes, and a prefix sorts before the longer string.
    while (j > 0 && strcmp(list[j - 1], k) > 0) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = k;
  }
}

// Sorts and keeps each keyword once.
static u32 sort_unique(const char** list, u32 n) {
  shader_keywords_sort(list, n);
  u32 w = 0;
  for (u32 i = 0; i < n; ++i) {
    // After sorting, equal strings are neighbours, so comparing with the last one kept is enough.
    if (w == 0 || strcmp(list[w - 1], list[i]) != 0) list[w++] = list[i];
  }
  return w;
}

// Without a value the result points straight into the blob; with one, NAME_VALUE is built in the
// allocator. The keyword list is thus usable only while both the blob and the allocator's memory
// live.
static const char* keyword_text(const MaterialKeywordBlob* k, Allocator* allocator) {
  if (!k->value.len) return blob_string_get(&k->name);
  return string_formatf(allocator, "%_%", blob_string_get(&k->name), blob_string_get(&k->value)).value;
}

// `out` needs room for `count` pointers, though fewer may come back: entries without a name are
// skipped and duplicates merged. A, B with value 2 and A again give "A" and "B_2".
u32 material_blob_keyword_strings(const MaterialKeywordBlob* keywords, u32 count, const char** out,
                                  Allocator* allocator) {
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    if (!keywords[i].name.len) continue;
    out[n++] = keyword_text(&keywords[i], allocator);
  }
  return sort_unique(out, n);
}

// Bit j of drop_mask switches on quality_drops[j]. A drop matches the name alone, so the keyword
// goes whatever its value is. With mask 0 nothing can be dropped and the plain reader does the
// work.
u32 material_blob_read_keywords(const MaterialBlobAsset* m, u32 drop_mask, const char** out, Allocator* allocator) {
  u32 count = 0;
  const MaterialKeywordBlob* keywords = keyword_array(&m->keywords, &count);
  if (!drop_mask) return material_blob_keyword_strings(keywords, count, out, allocator);
  u32 drops_n = 0;
  const MaterialQualityDropBlob* drops = drop_array(&m->quality_drops, &drops_n);
  // The same cap as in material_blob_quality_drop, so bit j means the same drop where the mask is
  // made and where it is read.
  if (drops_n > MATERIAL_MAX_QUALITY_DROPS) drops_n = MATERIAL_MAX_QUALITY_DROPS;
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    const MaterialKeywordBlob* k = &keywords[i];
    if (!k->name.len) continue;
    bool dropped = false;
    for (u32 j = 0; j < drops_n && !dropped; ++j) {
      dropped = (drop_mask >> j & 1u) && drops[j].keyword.len == k->name.len &&
                memcmp(blob_string_get(&drops[j].keyword), blob_string_get(&k->name), k->name.len) == 0;
    }
    if (!dropped) out[n++] = keyword_text(k, allocator);
  }
  return sort_unique(out, n);
}

// Returns the mask that material_blob_read_keywords takes: a drop is active at every level lower
// than its `below`. One with below HIGH is active at LOW and MEDIUM but not at HIGH.
u32 material_blob_quality_drop(const MaterialBlobAsset* m, u32 level) {
  u32 n = 0;
  const MaterialQualityDropBlob* drops = drop_array(&m->quality_drops, &n);
  if (n > MATERIAL_MAX_QUALITY_DROPS) n = MATERIAL_MAX_QUALITY_DROPS;
  u32 mask = 0;
  for (u32 j = 0; j < n; ++j) {
    if (level < drops[j].below) mask |= 1u << j;
  }
  return mask;
}

// Marks the levels that need a variant of their own. Going up, drops can only fall away, so equal
// masks are neighbours and comparing with the previous level finds all repeats. A single drop
// below HIGH gives masks 1, 1, 0, so only LOW is marked; a second one below MEDIUM gives 3, 1, 0
// and marks LOW and MEDIUM.
u32 material_blob_quality_drop_mask(const MaterialBlobAsset* m) {
  u32 out = 0, prev = 0;
  for (u32 q = RENDERER_QUALITY_LOW; q <= RENDERER_QUALITY_HIGH; ++q) {
    u32 mq = material_blob_quality_drop(m, q);
    if (mq != 0 && mq != prev) out |= 1u << q;
    prev = mq;
  }
  return out;
}

// Goes on after a fault, so one run logs all the bad entries of a material, and returns false if
// there was at least one.
bool material_blob_validate_quality_drops(const MaterialBlobAsset* m, const char* name) {
  u32 n = 0, kn = 0;
  const MaterialQualityDropBlob* drops = drop_array(&m->quality_drops, &n);
  const MaterialKeywordBlob* keywords = keyword_array(&m->keywords, &kn);
  bool ok = true;
  if (n > MATERIAL_MAX_QUALITY_DROPS) {
    LOG_ERROR("rendering", "material %: % quality_drops, at most %", name, n, (u32)MATERIAL_MAX_QUALITY_DROPS);
    ok = false;
  }
  for (u32 j = 0; j < n; ++j) {
    const char* kw = blob_string_get(&drops[j].keyword);
    bool found = false;
    for (u32 i = 0; i < kn && !found; ++i) {
      found = keywords[i].name.len == drops[j].keyword.len && strcmp(blob_string_get(&keywords[i].name), kw) == 0;
    }
    if (!found) {
      LOG_ERROR("rendering", "material %: quality_drops names '%', which is not one of its keywords", name, kw);
      ok = false;
    }
    u32 below = drops[j].below;
    // A drop works at levels under `below`, so LOW would leave it none. ULTRA is the highest
    // useful value: the keyword then remains at ULTRA alone.
    if (below < RENDERER_QUALITY_MEDIUM || below > RENDERER_QUALITY_ULTRA) {
      LOG_ERROR("rendering", "material %: quality_drops '%' below % drops it nowhere; use MEDIUM, HIGH or ULTRA", name,
                kw, below);
      ok = false;
    }
  }
  return ok;
}

// An array_count of 0 means a single value, the same size as an array of one. A VEC3 array of 4
// takes 4 * 3 = 12 words; types not listed in the switch count as one word per element.
u32 material_property_word_count(u32 type, u32 array_count) {
  u32 per = 1;
  switch (type) {
    case MAT_PROP_VEC2: per = 2; break;
    case MAT_PROP_VEC3:
    case MAT_PROP_COLOR3: per = 3; break;
    case MAT_PROP_VEC4:
    case MAT_PROP_COLOR4: per = 4; break;
    case MAT_PROP_MAT4: per = 16; break;
    default: break;
  }
  return array_count ? array_count * per : per;
}

// Each property of the pass shader must exist in the base shader at the same offset and with the
// same word count. The base may have more, and types may differ if their size agrees, as VEC3 and
// COLOR3 do. A null shader counts as a match. `out` is optional, describes the first mismatch, and
// is all zero on success.
bool material_pass_layout_check(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                MaterialLayoutMismatch* out) {
  if (out) memset(out, 0, sizeof(*out));
  if (!base || !pass) return true;
  u32 bn = 0, pn = 0;
  const MaterialShaderPropertyBlob* bp = (const MaterialShaderPropertyBlob*)blob_ptr_get(
      &base->properties, "MaterialShaderPropertyBlob", sizeof(MaterialShaderPropertyBlob), &bn);
  const MaterialShaderPropertyBlob* pp = (const MaterialShaderPropertyBlob*)blob_ptr_get(
      &pass->properties, "MaterialShaderPropertyBlob", sizeof(MaterialShaderPropertyBlob), &pn);
  for (u32 i = 0; i < pn; ++i) {
    const char* name = blob_string_get(&pp[i].name);
    u32 pwords = material_property_word_count(pp[i].type, pp[i].array_count);
    const MaterialShaderPropertyBlob* found = nullptr;
    for (u32 j = 0; j < bn && !found; ++j) {
      if (strcmp(blob_string_get(&bp[j].name), name) == 0) found = &bp[j];
    }
    if (!found) {
      // The base offset and size are 0 here because there is no such property; the final 1 tells
      // this from a real property at offset 0. The name points into the pass shader's blob.
      if (out) *out = MaterialLayoutMismatch{name, 0, pp[i].offset, 0, pwords, 1};
      return false;
    }
    u32 bwords = material_property_word_count(found->type, found->array_count);
    if (found->offset != pp[i].offset || bwords != pwords) {
      if (out) *out = MaterialLayoutMismatch{name, found->offset, pp[i].offset, bwords, pwords, 0};
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Keyword lists

bool shader_keywords_contains(const char* const* list, u32 count, const char* keyword) {
  // A linear scan rather than a binary search, because add_missing appends at the end and the list
  // may be unsorted when this is called.
  for (u32 i = 0; i < count; ++i) {
    if (strcmp(list[i], keyword) == 0) return true;
  }
  return false;
}

// Appends a copy when missing; returns the new count (unsorted).
static u32 add_missing(const char** list, u32 count, const char* keyword, Allocator* allocator) {
  if (shader_keywords_contains(list, count, keyword)) return count;
  // There is no capacity check: the caller must leave a free slot in the list for each keyword
  // that may be added.
  list[count] = cstr_dup_n(allocator, keyword, cstr_len(keyword));
  return count + 1;
}

u32 shader_keywords_add_render_mode(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes,
                                    Allocator* allocator) {
  // TAAU implies GBUFFER: with taau alone both keywords are added, so such a list gives the same
  // hash as one made with both flags set.
  if (gbuffer || taau) count = add_missing(list, count, "QX_RENDERER_GBUFFER", allocator);
  if (taau) count = add_missing(list, count, "QX_RENDERER_TAAU", allocator);
  if (view_modes) count = add_missing(list, count, "QX_RENDERER_VIEW_MODES", allocator);
  shader_keywords_sort(list, count);
  return count;
}

u32 shader_keywords_add_alpha_coverage(const char** list, u32 count, bool gbuffer, u32 mode, Allocator* allocator) {
  // Alpha coverage is not combined with the gbuffer flag. Mode 1 selects the HW keyword and any
  // other nonzero mode the MASK one.
  if (gbuffer || mode == 0) return count;
  count = add_missing(list, count, mode == 1 ? "QX_RENDERER_ALPHA_COVERAGE_HW" : "QX_RENDERER_ALPHA_COVERAGE_MASK",
                      allocator);
  shader_keywords_sort(list, count);
  return count;
}

u32 shader_keywords_add_lod_fade(const char** list, u32 count, bool on, Allocator* allocator) {
  if (!on) return count;
  count = add_missing(list, count, "QX_RENDERER_LOD_FADE", allocator);
  shader_keywords_sort(list, count);
  return count;
}

u32 shader_keywords_add_multiview(const char** list, u32 count, bool on, Allocator* allocator) {
  if (!on) return count;
  count = add_missing(list, count, "QX_MULTIVIEW", allocator);
  shader_keywords_sort(list, count);
  return count;
}

// The motion variant takes the material's keywords plus GBUFFER and MOTION, and QX_MULTIVIEW when
// asked. It gets no TAAU, view-mode, alpha-coverage or LOD-fade keyword.
u32 shader_keywords_add_motion(const char** list, u32 count, bool multiview, Allocator* allocator) {
  count = add_missing(list, count, "QX_RENDERER_GBUFFER", allocator);
  shader_keywords_sort(list, count);
  count = add_missing(list, count, "QX_RENDERER_MOTION", allocator);
  shader_keywords_sort(list, count);
  if (multiview) {
    count = add_missing(list, count, "QX_MULTIVIEW", allocator);
    shader_keywords_sort(list, count);
  }
  return count;
}

// 64-bit FNV-1a over the keywords joined by '|'. The separator keeps "AB", "C" apart from "A",
// "BC". An empty list gives 0 instead of the start value, and callers use 0 for a variant without
// keywords. Sort the list first, as the order changes the result.
u64 shader_keywords_hash(const char* const* list, u32 count) {
  if (!count) return 0;
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < count; ++i) {
    if (i) h = (h ^ (u8)'|') * 0x100000001b3ull;
    for (const char* p = list[i]; *p; ++p) h = (h ^ (u8)*p) * 0x100000001b3ull;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Material variants

u32 asset_deps_material_variant(AssetDependency* out, u32 index, const StringBlob* shader_path, const BlobPtr* keywords,
                                const MaterialVariantOptions* o, Allocator* scratch) {
  // Writes three consecutive entries: the material description, the compiled variant named by stem
  // and keyword hash, and the shader source. Resolving relies on this order and reads the first as
  // the material shader handle and the second as the variant handle. The caller must provide three
  // free entries at `index`.
  const char* path = blob_string_get(shader_path);
  String stem = string_path_stem(string_from_cstr(path), scratch);

  // Room for the keywords added below. At most six are: GBUFFER, TAAU, VIEW_MODES, one
  // alpha-coverage keyword, LOD_FADE and MULTIVIEW.
  u32 capacity = 8;
  u32 kn = 0;
  const MaterialKeywordBlob* kw = nullptr;
  // With drop_material set, the keywords come from that material's main list and the `keywords`
  // argument is ignored; the count read here only sizes the list.
  if (o->drop_material) {
    keyword_array(&o->drop_material->keywords, &kn);
  } else {
    kw = keyword_array(keywords, &kn);
  }
  capacity += kn;
  const char** list = (const char**)scratch->alloc(scratch->ctx, sizeof(const char*) * capacity, 8, 1);
  u32 n = o->drop_material ? material_blob_read_keywords(o->drop_material, o->drop_mask, list, scratch)
                           : material_blob_keyword_strings(kw, kn, list, scratch);
  if (o->motion) {
    n = shader_keywords_add_motion(list, n, o->multiview, scratch);
  } else {
    n = shader_keywords_add_render_mode(list, n, o->gbuffer, o->taau, o->view_modes, scratch);
    n = shader_keywords_add_alpha_coverage(list, n, o->gbuffer, o->alpha_coverage, scratch);
    n = shader_keywords_add_lod_fade(list, n, o->lod_fade, scratch);
    n = shader_keywords_add_multiview(list, n, o->multiview, scratch);
  }
  u64 hash = shader_keywords_hash(list, n);

  // shader_asset_path gets just a pointer without a length, so the stem is copied out of the path
  // first.
  String name = string_dup_n(stem.value, stem.len, scratch);
  out[index + 0].path = string_formatf(scratch, "/shaders/%_material.qxt", name).value;
  out[index + 1].path = shader_asset_path(name.value, hash, scratch);
  // Not copied: this entry points into the blob, while the two before it live in scratch memory.
  out[index + 2].path = path;
  return 3;
}

// Looks at the first entry only: a material whose first pass is a shadow pass gets no variants for
// other render modes, even if later passes are not shadow passes.
static bool renderer_has_other_modes(const AssetRendererSettings* s, const MaterialPassEntry* passes, u32 count) {
  return s->present && count > 0 && passes[0].phase != RENDERER_PHASE_SHADOW;
}

u32 material_other_render_modes(const MaterialPassEntry* passes, u32 count) {
  AssetRendererSettings s;
  asset_renderer_settings(&s);
  return renderer_has_other_modes(&s, passes, count) ? s.other_render_modes : 0;
}

static u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }

static u32 count_textures(const BlobPtr* properties) {
  u32 n = 0, t = 0;
  const MaterialPropertyBlob* props = property_array(properties, &n);
  for (u32 i = 0; i < n; ++i) {
    if (is_texture(&props[i])) ++t;
  }
  return t;
}

// What both material callbacks derive from the blob and the renderer settings of the moment.
struct MaterialPlan {
  // Entry 0 is the P[0] that the LOD-fade and quality variants are built from. The entries point
  // into the blob, so a plan must not outlive it.
  MaterialPassEntry passes[MATERIAL_MAX_PASSES];
  u32 pass_count;
  // 1 when entry 0 is the material's own shader and not one of its extra passes.
  u32 own;
  u32 lf;  // the LOD-fade triple is listed (needs a pass to build it from)
  // One bit per quality level that needs its own variant of the own shader.
  u32 qm;
  // One bit per other render mode to build variants for.
  u32 xm;
  u32 non_shadow;
  u32 tex;
  AssetRendererSettings s;
  // Alpha coverage mode, 0 unless the material has both alpha_to_coverage and a nonzero
  // alpha_cutoff.
  u32 ac;
};

// Listing and resolving each make their own plan and rely on equal results to agree on where a
// handle sits. A new condition for a variant therefore belongs here, not in one of the callbacks.
static void material_plan(const MaterialBlobAsset* m, MaterialPlan* p) {
  memset(p, 0, sizeof(*p));
  p->tex = count_textures(&m->properties);
  p->pass_count = material_blob_read_passes(m, p->passes, MATERIAL_MAX_PASSES);
  p->own = p->pass_count > 0 && p->passes[0].pass_index == -1;
  asset_renderer_settings(&p->s);
  p->ac = (m->alpha_to_coverage && m->alpha_cutoff) ? p->s.alpha_coverage_mode : 0;
  // Without any pass there is nothing to build a LOD-fade variant from: both callbacks leave it out.
  p->lf = m->lod_fade && !m->is_transparent && p->pass_count > 0;
  // Quality drops remove keywords from the material's main list, which only the own shader uses,
  // so without one there is nothing to vary.
  p->qm = p->own ? material_blob_quality_drop_mask(m) : 0;
  p->xm = renderer_has_other_modes(&p->s, p->passes, p->pass_count) ? p->s.other_render_modes : 0;
  for (u32 i = 0; i < p->pass_count; ++i) p->non_shadow += p->passes[i].phase != RENDERER_PHASE_SHADOW;
}

// Triples per other render mode.
static u32 render_mode_triples(const MaterialPlan* p) {
  // Per mode: the non-shadow passes, the LOD-fade variant, and one or two variants per marked
  // quality level. Two modes, two such passes, LOD fade and one level give 2 * (2 + 1 + 2) = 10
  // triples, or 30 entries. The loop in asset_deps_material must write exactly this many.
  return popcount(p->xm) * (p->non_shadow + p->lf + (1 + p->lf) * popcount(p->qm));
}

static MaterialVariantOptions pass_options(const MaterialPlan* p, const MaterialPassEntry* e) {
  MaterialVariantOptions o{};
  // A shadow pass gets all options off, so its variant depends on its own keywords alone and stays
  // the same across renderer settings.
  if (e->phase == RENDERER_PHASE_SHADOW) return o;
  o.gbuffer = p->s.gbuffer;
  o.taau = p->s.taau;
  o.view_modes = p->s.view_modes;
  o.alpha_coverage = p->ac;
  o.multiview = p->s.view_count >= 2;
  return o;
}

static MaterialVariantOptions main_options(const MaterialPlan* p) {
  MaterialVariantOptions o{};
  o.gbuffer = p->s.gbuffer;
  o.taau = p->s.taau;
  o.view_modes = p->s.view_modes;
  o.alpha_coverage = p->ac;
  o.multiview = p->s.view_count >= 2;
  return o;
}

// Writes the quality-level variants of P[0] with the base options `base`; returns the entries written.
static u32 write_quality_levels(AssetDependency* out, u32 at, const MaterialBlobAsset* m, const MaterialPlan* p,
                                MaterialVariantOptions base, Allocator* scratch) {
  u32 start = at;
  for (u32 j = 0; j < 3; ++j) {
    // Bits 0 to 2 stand for the levels LOW to HIGH, as set by material_blob_quality_drop_mask, and
    // j is passed back as the level to get its drops.
    if (!(p->qm >> j & 1u)) continue;
    MaterialVariantOptions o = base;
    o.drop_material = m;
    o.drop_mask = material_blob_quality_drop(m, j);
    o.lod_fade = 0;
    at += asset_deps_material_variant(out, at, p->passes[0].shader_path, p->passes[0].keywords, &o, scratch);
    // A level takes two triples with LOD fade, the plain one first; asset_resolve_material skips 6
    // entries per level for this reason, and 3 without.
    if (p->lf) {
      o.lod_fade = 1;
      at += asset_deps_material_variant(out, at, p->passes[0].shader_path, p->passes[0].keywords, &o, scratch);
    }
  }
  return at - start;
}

// Lists everything the material needs in a fixed order: passes, LOD fade, quality levels, motion,
// other render modes, textures. asset_resolve_material walks the handles in that same order, so
// the two must change together. A blob that is too small gives an empty list. Paths lie in scratch
// memory or the blob, and both must live as long as the list is used.
AssetDependencyList* asset_deps_material(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                         Allocator* scratch) {
  out->items = nullptr;
  out->count = 0;
  if (size < sizeof(MaterialBlobAsset)) return out;
  const MaterialBlobAsset* m = (const MaterialBlobAsset*)blob;
  MaterialPlan p;
  material_plan(m, &p);

  // The motion variant is built first: whether it is kept changes the count.
  AssetDependency motion[3] = {};
  u32 keep_motion = 0;
  if (p.s.present && p.s.motion && !m->is_transparent && p.own) {
    MaterialVariantOptions o{};
    o.motion = 1;
    o.multiview = p.s.view_count >= 2;
    asset_deps_material_variant(motion, 0, p.passes[0].shader_path, p.passes[0].keywords, &o, scratch);
    // motion[1] is the compiled variant. Locally it is listed only if its file exists; with
    // `remote` set the local disk is no evidence, so it is always kept.
    keep_motion = remote || os_file_exists(motion[1].path);
  }

  // The array is allocated once at its exact size, so this sum must match the writes below. Two
  // passes, LOD fade, one quality level, motion, no other modes and three textures give 2 + 1 + 2
  // + 1 = 6 triples, so 3 * 6 + 3 = 21 entries.
  u32 triples = p.pass_count + p.lf + (1 + p.lf) * popcount(p.qm) + keep_motion + render_mode_triples(&p);
  u32 count = p.tex + 3 * triples;
  if (!count) return out;
  AssetDependency* items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency) * count, 16, 1);
  u32 at = 0;
  for (u32 i = 0; i < p.pass_count; ++i) {
    MaterialVariantOptions o = pass_options(&p, &p.passes[i]);
    at += asset_deps_material_variant(items, at, p.passes[i].shader_path, p.passes[i].keywords, &o, scratch);
  }
  if (p.lf) {
    MaterialVariantOptions o = main_options(&p);
    o.lod_fade = 1;
    at += asset_deps_material_variant(items, at, p.passes[0].shader_path, p.passes[0].keywords, &o, scratch);
  }
  at += write_quality_levels(items, at, m, &p, main_options(&p), scratch);
  if (keep_motion) {
    for (u32 k = 0; k < 3; ++k) items[at++] = motion[k];
  }
  for (u32 k = 0; k < 3; ++k) {
    if (!(p.xm >> k & 1u)) continue;
    // Mode 0 is neither gbuffer nor TAAU, mode 1 gbuffer, mode 2 gbuffer with TAAU. View modes and
    // alpha coverage stay off here; multiview follows the current setting.
    MaterialVariantOptions o{};
    o.gbuffer = k >= 1;
    o.taau = k == 2;
    o.multiview = p.s.view_count >= 2;
    for (u32 i = 0; i < p.pass_count; ++i) {
      if (p.passes[i].phase == RENDERER_PHASE_SHADOW) continue;
      at += asset_deps_material_variant(items, at, p.passes[i].shader_path, p.passes[i].keywords, &o, scratch);
    }
    if (p.lf) {
      MaterialVariantOptions lf = o;
      lf.lod_fade = 1;
      at += asset_deps_material_variant(items, at, p.passes[0].shader_path, p.passes[0].keywords, &lf, scratch);
    }
    at += write_quality_levels(items, at, m, &p, o, scratch);
  }
  u32 pn = 0;
  const MaterialPropertyBlob* props = property_array(&m->properties, &pn);
  for (u32 i = 0; i < pn; ++i) {
    if (is_texture(&props[i])) items[at++].path = blob_string_get(texture_path(&props[i]));
  }
  QX_ASSERTF(at == count, "asset_deps_material: wrote % of % entries", at, count);
  out->items = items;
  out->count = count;
  return out;
}

// Writes the loaded handles into the blob. `b` moves through the list in threes in the order
// asset_deps_material wrote it, and the check before each read keeps a short or missing list from
// being read past its end.
void* asset_resolve_material(const AssetResolveContext* ctx) {
  if (ctx->size < sizeof(MaterialBlobAsset)) return ctx->result;
  MaterialBlobAsset* m = (MaterialBlobAsset*)ctx->blob;
  MaterialPlan p;
  material_plan(m, &p);
  const u64* H = ctx->dependencies;
  u32 n = H ? ctx->dependency_count : 0;
  u32 b = 0;
  for (u32 i = 0; i < p.pass_count && b + 3 <= n; ++i, b += 3) {
    store_handle(p.passes[i].material_shader_slot, H[b]);
    store_handle(p.passes[i].variant_slot, H[b + 1]);
  }
  m->lod_fade_variant_handle = 0;
  if (p.lf && b + 3 <= n) {
    m->lod_fade_variant_handle = H[b + 1];
    b += 3;
  }
  // The quality-level handles are not stored in the blob; their entries are just stepped over to
  // reach the place of the motion triple.
  if (p.own) b += popcount(p.qm) * (p.lf ? 6 : 3);
  m->motion_variant_handle = 0;
  u32 x = 3 * render_mode_triples(&p);
  // Whether motion was listed may have depended on a file, so it is worked out from the length: it
  // is there if one triple more fits exactly. In the example of 21 entries b is 15 here, and 0 + 3
  // + 15 + 3 = 21, so the handle is H[16]. With 18 entries the test fails and the handle stays 0.
  // The u64 keeps the sum from wrapping.
  if ((u64)x + p.tex + b + 3 == n) {
    m->motion_variant_handle = H[b + 1];
    b += 3;
  }
  // Textures are the last entries of the list whatever the settings were when it was made: a
  // render-mode change since then moves the variants, never the textures.
  u32 t = n >= p.tex ? n - p.tex : 0;
  u32 pn = 0;
  MaterialPropertyBlob* props = (MaterialPropertyBlob*)property_array(&m->properties, &pn);
  // In the example the textures are H[18] to H[20]. If the list is shorter than the number of
  // textures, t starts at 0 and the loop stops when the handles run out.
  for (u32 i = 0; i < pn && t < n; ++i) {
    if (is_texture(&props[i])) set_texture_handle(&props[i], H[t++]);
  }
  return ctx->result;
}

// ---------------------------------------------------------------------------------------------
// Particle materials

static u32 particle_shader_entries(const ParticleMaterialBlobAsset* m) {
  // Without a shader source the list holds textures only. Otherwise there are four shader entries,
  // and fog adds two.
  if (!m->source.path.len) return 0;
  return m->fog ? 6 : 4;
}

// Puts the shader entries first, at fixed indices that asset_resolve_particle_material reads back,
// and the textures after them.
AssetDependencyList* asset_deps_particle_material(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                                  Allocator* scratch) {
  out->items = nullptr;
  out->count = 0;
  if (size < sizeof(ParticleMaterialBlobAsset)) return out;
  const ParticleMaterialBlobAsset* m = (const ParticleMaterialBlobAsset*)blob;
  u32 tex = count_textures(&m->properties);
  u32 s = particle_shader_entries(m);
  u32 count = s + tex;
  if (!count) return out;
  AssetDependency* items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency) * count, 16, 1);
  if (s) {
    const char* path = blob_string_get(&m->source.path);
    String st = string_path_stem(string_from_cstr(path), scratch);
    String stem = string_dup_n(st.value, st.len, scratch);
    AssetRendererSettings rs;
    asset_renderer_settings(&rs);
    const char* mv[1] = {"QX_MULTIVIEW"};
    // Multiview is the only keyword a particle shader gets from the renderer. Hash 0 stands for no
    // keywords, as in shader_keywords_hash.
    u64 h = rs.view_count >= 2 ? shader_keywords_hash(mv, 1) : 0;
    items[0].path = string_formatf(scratch, "/shaders/%_material.qxt", stem).value;
    items[1].path = shader_asset_path(string_formatf(scratch, "%_cs", stem).value, 0, scratch);
    items[2].path = shader_asset_path(stem.value, h, scratch);
    items[3].path = path;
    if (m->fog) {
      // The fog shaders carry the hash inside their name, before the suffix, and so pass 0 as
      // their own hash. For the stem smoke this gives smoke_fog, or smoke, the hash in hex and
      // then _fog with multiview.
      String name = h ? string_formatf(scratch, "%_%", stem, fmt_hex(h)) : stem;
      items[4].path = shader_asset_path(string_formatf(scratch, "%_fog", name).value, 0, scratch);
      items[5].path = shader_asset_path(string_formatf(scratch, "%_fog_clouds", name).value, 0, scratch);
    }
  }
  u32 at = s, pn = 0;
  const MaterialPropertyBlob* props = property_array(&m->properties, &pn);
  for (u32 i = 0; i < pn; ++i) {
    if (is_texture(&props[i])) items[at++].path = blob_string_get(texture_path(&props[i]));
  }
  out->items = items;
  out->count = count;
  return out;
}

void* asset_resolve_particle_material(const AssetResolveContext* ctx) {
  if (ctx->size < sizeof(ParticleMaterialBlobAsset)) return ctx->result;
  ParticleMaterialBlobAsset* m = (ParticleMaterialBlobAsset*)ctx->blob;
  const u64* H = ctx->dependencies;
  u32 n = H ? ctx->dependency_count : 0;
  u32 s = particle_shader_entries(m);
  if (n < s) {
    s = 0;
  } else if (s) {
    // H[3] belongs to the shader source, which is a dependency but has no handle field to fill
    // here.
    m->material_shader_handle = H[0];
    m->sim_variant_handle = H[1];
    m->render_variant_handle = H[2];
    if (m->fog) {
      m->fog_variant_handle = H[4];
      m->fog_clouds_variant_handle = H[5];
    }
  }
  // The number of shader entries depends on the blob alone, not on renderer settings, so the
  // textures can be found from the front: with fog the first one is H[6].
  u32 t = s, pn = 0;
  MaterialPropertyBlob* props = (MaterialPropertyBlob*)property_array(&m->properties, &pn);
  for (u32 i = 0; i < pn && t < n; ++i) {
    if (is_texture(&props[i])) set_texture_handle(&props[i], H[t++]);
  }
  return ctx->result;
}
