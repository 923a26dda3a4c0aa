// The renderer's reading of cooked material assets: this file sees the asset system's records and
// hands the material code a plain view (renderer_material_asset_view.h).
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/rendering/renderer_material_asset_view.h"

// Flattens a cooked material and its extra passes into plain view structs. Arrays appear in the
// views only as counts; their contents come from separate calls, with passes chosen by index.
// Every pass access goes through the same typed lookup and is checked against the count it
// reports, so an index past the end gives false or 0. Keyword strings, quality drops and layout
// comparison are handed on to the asset system's own functions.
static const MaterialPassBlob* pass_records(const MaterialBlobAsset* m, u32* n) {
  return (const MaterialPassBlob*)blob_ptr_get(&m->passes, "MaterialPassBlob", sizeof(MaterialPassBlob), n);
}

// Runs the lookup just for its count; n starts at 0, so an array for which no count is written
// reads as empty.
static u32 record_count(const BlobPtr* p, const char* type, u32 size) {
  u32 n = 0;
  blob_ptr_get(p, type, size, &n);
  return n;
}

// Writes seven words in a fixed order: enabled, then source, destination and operation for colour,
// then the same three for alpha. Readers of the view index by this order, and out needs room for
// all seven.
static void copy_blend(u32* out, const GpuBlendStateBlob* b) {
  u32 v[7] = {b->enabled, b->src_factor, b->dst_factor, b->op, b->src_factor_alpha, b->dst_factor_alpha, b->op_alpha};
  memcpy(out, v, sizeof(v));
}

void material_asset_view(const MaterialBlobAsset* m, MaterialAssetView* out) {
  // Clearing first leaves any view field not assigned below at zero.
  memset(out, 0, sizeof(*out));
  // A zero length gives an empty string without following the path's pointer.
  out->shader_path = m->shader_source.path.len ? blob_string_get(&m->shader_source.path) : "";
  out->material_shader_handle = m->material_shader_handle;
  out->variant_handle = m->variant_handle;
  out->motion_variant_handle = m->motion_variant_handle;
  out->lod_fade_variant_handle = m->lod_fade_variant_handle;
  out->depth_test = m->depth_test;
  out->depth_write = m->depth_write;
  out->depth_compare = m->depth_compare;
  out->cull_mode = m->cull_mode;
  out->is_transparent = m->is_transparent;
  out->alpha_cutoff = m->alpha_cutoff;
  out->alpha_to_coverage = m->alpha_to_coverage;
  out->lod_fade = m->lod_fade;
  copy_blend(out->blend, &m->blend);
  out->depth_bias = m->depth_bias;
  out->slope_scaled_depth_bias = m->slope_scaled_depth_bias;
  out->sampler = m->sampler;
  out->keyword_count = record_count(&m->keywords, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob));
  out->quality_drop_count = record_count(&m->quality_drops, "MaterialQualityDropBlob", sizeof(MaterialQualityDropBlob));
  out->pass_count = record_count(&m->passes, "MaterialPassBlob", sizeof(MaterialPassBlob));
}

// The output is cleared before the index is checked, so after a false return it holds zeros and
// not the previous pass's values.
bool material_asset_pass(const MaterialBlobAsset* m, u32 index, MaterialAssetPassView* out) {
  memset(out, 0, sizeof(*out));
  u32 n = 0;
  const MaterialPassBlob* passes = pass_records(m, &n);
  if (index >= n) return false;
  // The records are packed to 4 bytes: 8-byte fields are read as bytes.
  const MaterialPassBlob* p = &passes[index];
  const StringBlob* source = (const StringBlob*)((const u8*)p + offsetof(MaterialPassBlob, source));
  out->source = source->len ? blob_string_get(source) : "";
  out->phase = p->phase;
  out->order = p->order;
  out->state_mask = p->state_mask;
  out->cull_mode = p->cull_mode;
  out->depth_compare = p->depth_compare;
  out->depth_write = p->depth_write;
  out->depth_bias = p->depth_bias;
  out->slope_scaled_depth_bias = p->slope_scaled_depth_bias;
  GpuBlendStateBlob blend;
  // The blend state is copied into an aligned local first, because copy_blend reads its fields
  // through an ordinary pointer.
  memcpy(&blend, (const u8*)p + offsetof(MaterialPassBlob, blend), sizeof(blend));
  copy_blend(out->blend, &blend);
  memcpy(&out->material_shader_handle, (const u8*)p + offsetof(MaterialPassBlob, material_shader_handle), 8);
  memcpy(&out->variant_handle, (const u8*)p + offsetof(MaterialPassBlob, variant_handle), 8);
  const BlobPtr* keywords = (const BlobPtr*)((const u8*)p + offsetof(MaterialPassBlob, keywords));
  // As in the material view, only the count is kept; material_asset_pass_keywords with the same
  // index reads the strings.
  out->keyword_count = record_count(keywords, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob));
  return true;
}

u32 material_asset_keywords(const MaterialBlobAsset* m, u32 drop_mask, const char** out, Allocator* allocator) {
  return material_blob_read_keywords(m, drop_mask, out, allocator);
}

// Finds the pass, then that pass's own keyword array, and has the strings written to out. An index
// past the last pass returns 0 and leaves out untouched.
u32 material_asset_pass_keywords(const MaterialBlobAsset* m, u32 index, const char** out, Allocator* allocator) {
  u32 n = 0;
  const MaterialPassBlob* passes = pass_records(m, &n);
  if (index >= n) return 0;
  const BlobPtr* keywords = (const BlobPtr*)((const u8*)&passes[index] + offsetof(MaterialPassBlob, keywords));
  u32 kn = 0;
  const MaterialKeywordBlob* k =
      (const MaterialKeywordBlob*)blob_ptr_get(keywords, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob), &kn);
  return material_blob_keyword_strings(k, kn, out, allocator);
}

u32 material_asset_quality_drop(const MaterialBlobAsset* m, u32 level) { return material_blob_quality_drop(m, level); }

// Copies the asset system's mismatch record field by field into the view's type, so the order in
// the initializer has to match that struct. out is written whatever the outcome, so callers must
// go by the returned bool to tell whether the layouts agree.
bool material_asset_layout_check(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                 MaterialAssetLayoutMismatch* out) {
  MaterialLayoutMismatch mm;
  bool ok = material_pass_layout_check(base, pass, &mm);
  *out = MaterialAssetLayoutMismatch{mm.name, mm.base_offset, mm.pass_offset, mm.base_size, mm.pass_size, mm.missing};
  return ok;
}
