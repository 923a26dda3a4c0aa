// Levels of detail of a model instance: rows added after row 0 (built hidden, shown by the prepare
// stage when it chooses them), a wanted list replacing every row after row 0 while keeping the
// leading rows that already match, and the comparison of a wanted list with the present rows.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";

static void mark(RendererState* r, u64 handle) {
  f64* s = renderer_model_instance_stamp(r, handle);
  if (s) *s = -1.0;
}

void add_lod(RendererState* r, u64 handle, u64 model, f32 switch_coverage) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  RendererModel* m = renderer_get_model(r, model);
  QX_ASSERTF(mi && m, "add_lod: invalid instance or model");
  if (mi->lods.count >= mi->lods.capacity) {
    LOG_ERROR(RCH, "add_lod: the instance already has % LODs, RendererInitDesc.max_lods; refused", mi->lods.capacity);
    return;
  }
  ModelInstanceLod row = {};
  model_instance_build_lod_row(&row.meshes, r, model, mi->palette_base, &mi->transform, &mi->transform_range, mi->lods.count, 0,
                               mi->casts_shadow, mi->static_shadow, mi->view_mask, mi->sort_priority, mi->gpu_animated, &row.table);
  row.model = model;
  row.switch_coverage = switch_coverage;
  row.row_flags = 0x0F;
  if (mi->gpu_animated && renderer_row_lacks_weights(r, m, &row)) {
    model_instance_free_lod_row(r, &row);
    renderer_report_gpu_morph_weights(r, "add_lod", m);
    return;
  }
  mi->lods.items[mi->lods.count++] = row;
  mark(r, handle);
}

// The model of a model asset, uploaded with deferred geometry when it was not before (an asset
// uploaded before gives its model). An asset that is not loaded or whose content is refused gives
// no model, which is reported and adds no row.
static u64 uploaded_model(RendererState* r, AssetSystem* assets, u64 asset) {
  u64 model = renderer_find_uploaded_model(r, asset);
  if (!model && assets && asset_is_ready(assets, asset)) model = upload_model_asset(r, assets, asset, 1);
  if (!renderer_get_model(r, model)) {
    LOG_ERROR(RCH, "add_lod: upload failed");
    return 0;
  }
  return model;
}

void renderer_add_lod_asset(RendererState* r, AssetSystem* assets, u64 handle, u64 asset, f32 switch_coverage) {
  u64 model = uploaded_model(r, assets, asset);
  if (model) add_lod(r, handle, model, switch_coverage);
}

void set_lods(RendererState* r, AssetSystem* assets, u64 handle, const RendererLodEntry* entries, u32 count) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  for (u32 i = 0; i < count; i++) {
    f32 prev = i == 0 ? mi->lods.items[0].switch_coverage : entries[i - 1].switch_coverage;
    if (!(prev > entries[i].switch_coverage)) {
      LOG_ERROR(RCH, "renderer: set_lods: switch_coverage must be strictly descending (lod %)", i + 1);
      return;
    }
  }
  mark(r, handle);
  if (mi->lod_flags_altered) model_instance_refresh_lod_flags(r, mi);
  if (mi->current_lod != 0) {
    model_instance_set_lod_row_visible(r, mi, mi->current_lod, 0);
    model_instance_set_lod_row_visible(r, mi, 0, mi->visible);
    mi->current_lod = 0;
    model_instance_push_lod_transforms(r, mi, 0);
  }
  memset(mi->shadow_lods, 0, 4);
  u32 j = 1;
  while (j < mi->lods.count && j - 1 < count && model_instance_lod_entry_matches(r, &mi->lods.items[j], &entries[j - 1])) {
    mi->lods.items[j].switch_coverage = entries[j - 1].switch_coverage;
    j++;
  }
  for (u32 k = j; k < mi->lods.count; k++) model_instance_free_lod_row(r, &mi->lods.items[k]);
  if (mi->lods.count > j) mi->lods.count = j;
  for (u32 k = j - 1; k < count; k++) {
    u64 model;
    memcpy(&model, &entries[k].model, 8);
    if (!(model >> 32)) {
      u64 asset;
      memcpy(&asset, &entries[k].asset, 8);
      model = uploaded_model(r, assets, asset);
      if (!model) return;
    }
    add_lod(r, handle, model, entries[k].switch_coverage);
    mi = renderer_get_model_instance(r, handle);
  }
}

u32 renderer_model_instance_lods_equal(RendererState* r, u64 handle, const RendererLodEntry* entries, u32 count) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi || mi->lods.count != count + 1) return 0;
  for (u32 i = 0; i < count; i++) {
    const ModelInstanceLod* row = &mi->lods.items[i + 1];
    if (row->switch_coverage != entries[i].switch_coverage || !model_instance_lod_entry_matches(r, row, &entries[i])) return 0;
  }
  return 1;
}
