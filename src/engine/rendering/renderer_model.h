// Models and model instances: the model records, the placed model with its rows of detail and
// palette, and the model-instance API. Main thread, except where a call says it runs on
// lanes (the row switches and the per-instance setters on disjoint instances).
#pragma once

#include "engine/rendering/renderer_instance.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_types.h"

struct RendererLodEntry;
struct RendererState;

struct RendererModelMesh {
  RendererList<u64> submeshes;
  u32 skinned;
  u64 blendshapes;
  u32 morph_target_count;
  u32 attach_joint;  // all ones: none
  f32 attach_local[16];
};

struct RendererModel {
  RendererList<RendererModelMesh> meshes;
  f32 bounds_min[3], bounds_max[3];
  // the skeleton words, filled by the model upload (0 for a model made from submeshes)
  u32 attached_mesh_count;
  u32 has_skeleton;
  u32 skin_matrix_count;
  u32 extra;
};

struct ModelInstanceLodMesh {
  RendererList<u64> instances;
  u64 storage;  // OffsetAllocation
  u64 blendshape_instance;
  u32 weights_offset;
  u32 morph_target_count;
};

struct ModelInstanceLod {
  u64 model;
  f32 switch_coverage;
  RendererList<ModelInstanceLodMesh> meshes;
  u64 table;  // OffsetAllocation
  u8 row_flags;  // bits 0-3 cascades drawing the row, bit 7 drawn for shadows only
};

// One placed model: its rows of detail (row 0 for its whole life), its palette (own, borrowed or
// none) and the transform record its submesh instances share.
struct RendererModelInstance {
  u64 model;
  RendererTransform transform;
  f32 world_bounds[6];
  f32 last_bounds[6];
  f32 local_bounds[6];
  RendererList<ModelInstanceLod> lods;
  u64 lods_range;  // OffsetAllocation in the instance tables
  u32 current_lod;  // the row count while culled by coverage
  f32 cull_coverage;
  u32 lod_ignores_quality;
  u32 visible, casts_shadow, static_shadow, hidden_shadow;
  i16 sort_priority;
  u32 palette_base;  // all ones: none
  u32 palette_bones, extra_bones;
  u32 palette_borrowed;
  u32 gpu_animated;
  u64 palette_range;
  u64 transform_range;
  u32 transform_slot;
  u32 bounds_dirty;
  u64 bones_frame;
  u32 weights_dirty;
  u32 transform_dirty;
  u8 shadow_lods[4];
  u32 lod_flags_altered;
  u8 view_mask;
  // palette lending: the lender's handle (borrowers) and the live borrowers (lenders); the
  // once-per-instance report of an oversized set_bones
  u64 bone_source;
  u32 borrowers;
  u32 bones_overflow_reported;
};

struct RendererModelInstanceDesc {
  u64 model;
  RendererTransform transform;
  u32 casts_shadow;
  u32 static_shadow;
  i16 sort_priority;
  u32 extra_bones;
  u64 bone_source;
  u32 gpu_animated;
  u8 view_mask;  // 0 is taken as 1
  f32 cull_coverage;
  u32 lod_ignores_quality;
};

// Models and model instances
u64 create_model(RendererState* r, const u64* entries, u32 count, u32 extra);
RendererModel* renderer_get_model(RendererState* r, u64 model);
u32 model_morph_target_count(const RendererModel* m);
void* renderer_instance_tables_alloc(RendererState* r, u32 count, u32 size, u64* out_allocation);
RendererList<ModelInstanceLodMesh>* model_instance_build_lod_row(RendererList<ModelInstanceLodMesh>* out, RendererState* r,
                                                                 u64 model, u32 palette_offset, const RendererTransform* t,
                                                                 const u64* shared_transform, u32 lod_index, u32 visible,
                                                                 u32 casts_shadow, u32 static_shadow, u8 view_mask,
                                                                 i16 sort_priority, u32 gpu_weights, u64* out_table);
void model_instance_free_lod_row(RendererState* r, ModelInstanceLod* row);
u32 model_instance_lod_entry_matches(RendererState* r, const ModelInstanceLod* row, const RendererLodEntry* entry);
void model_instance_push_lod_transforms(RendererState* r, RendererModelInstance* mi, u32 row);
void model_instance_set_lod_row_flags(RendererState* r, RendererModelInstance* mi, u32 row, u8 flags);
void model_instance_set_lod_row_visible(RendererState* r, RendererModelInstance* mi, u32 row, u32 visible);
void model_instance_refresh_lod_flags(RendererState* r, RendererModelInstance* mi);
void renderer_report_gpu_morph_weights(RendererState* r, const char* name, const RendererModel* m);
u32 renderer_row_lacks_weights(RendererState* r, const RendererModel* m, const ModelInstanceLod* row);
u64 model_instantiate(RendererState* r, const RendererModelInstanceDesc* desc);
void renderer_destroy_model_instance(RendererState* r, u64 handle);
RendererModelInstance* renderer_get_model_instance(RendererState* r, u64 handle);
// The LOD evaluation stamp of a model instance's slot (null when stale).
f64* renderer_model_instance_stamp(RendererState* r, u64 handle);
u64 renderer_find_uploaded_model(RendererState* r, u64 asset);
// Records the model uploaded from a model asset (the model upload's table).
void renderer_set_uploaded_model(RendererState* r, u64 asset, u64 model);
void renderer_model_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t);
void renderer_model_instance_set_slot_transforms(RendererState* r, u64 handle, u32 slot, const RendererTransform* t);
void renderer_model_instance_set_visible(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_casts_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_static_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_sort_priority(RendererState* r, u64 handle, i16 value);
void renderer_model_instance_set_bounds(RendererState* r, u64 handle, const f32 box[6]);
void renderer_model_instance_set_projection_override(RendererState* r, u64 handle, u32 value);
// The decal layers of every submesh instance of the model instance (see
// renderer_submesh_instance_set_decal_layers).
void renderer_model_instance_set_decal_layers(RendererState* r, u64 handle, u8 layers);
void renderer_model_instance_set_material(RendererState* r, u64 handle, u64 material);
