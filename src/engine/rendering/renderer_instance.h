// Submesh instances: the world transform, the instance records with their 64-byte draw-data
// record, the side tables beside them and the submesh-instance API. Main thread, except where a
// call says it runs on lanes (the per-instance setters on disjoint instances).
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"

struct GeometryRange;
struct RendererMaterial;
struct RendererModel;
struct RendererModelInstance;
struct RendererState;
struct RendererSubmesh;

// World transform: position, rotation quaternion (x, y, z, w), scale; a scale of exactly (0, 0, 0)
// stands for the identity.
struct RendererTransform {
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
};
static_assert(sizeof(RendererTransform) == 40, "transform record");

struct RendererSubmeshInstanceDesc {
  u64 submesh;
  u64 material;  // generation 0: the submesh's own material
  RendererTransform transform;
  i32 casts_shadow;
  i32 static_shadow;
  i16 sort_priority;
  u32 bone_count;
  const f32* bounds;             // 6 floats or null
  const u32* borrowed_palette;   // or null
  u8 view_mask;                  // 0 is stored as 1
};

enum RendererInstanceFlag : u8 {
  RENDERER_INSTANCE_TRANSPARENT = 0x01,
  RENDERER_INSTANCE_TRANSFORM_DIRTY = 0x02,
  RENDERER_INSTANCE_SHARED_TRANSFORM = 0x04,
  RENDERER_INSTANCE_VISIBLE = 0x08,
  RENDERER_INSTANCE_MOTION_COUNTDOWN = 0x30,
  RENDERER_INSTANCE_STATIC_SHADOW = 0x40,
  RENDERER_INSTANCE_CASTS_SHADOW = 0x80,
};

struct RendererSubmeshInstance {
  RendererTransform transform;
  f32 world_min[3], world_max[3];
  u16 draw_template;  // 0xFFFF: none
  u8 flags;           // RendererInstanceFlag
  u8 pass_mask;
  u8 shadow_bits;     // bits 0-3 cascades, bit 7 hidden shadow
  u8 static_cascades;
  u8 view_mask;
  u8 lod_fade;
};

struct RendererInstanceSlotInfo {
  u64 submesh;
  u32 palette_offset;  // all ones: none
  u32 bone_count;
  u32 palette_node;
  i16 sort_priority;
};

// One draw slot's 16 words in the draw-data buffer.
struct RendererDrawData {
  u32 vertex_base;        // words into the vertex buffer
  u32 vertex_stride;      // words
  u32 material_offset;    // the material's data block
  u32 palette_offset;     // all ones: none
  f32 box_min[3];
  f32 box_extent[3];
  u32 uv_min;             // two halves, x low
  u32 uv_extent;
  u32 blendshape_data;    // all ones: none
  u32 blendshape_weights;
  u32 flags;              // bits 0-5 vertex layout, 8-10 LOD, 23 projection override, 24-31 decal layers
  u32 transform_offset;
};
static_assert(sizeof(RendererDrawData) == 64, "draw data record");
static constexpr u32 FIRST_INDEX_REV_PENDING = 0x80000000u;
static constexpr u32 RENDERER_DRAW_PROJECTION_OVERRIDE = 1u << 23;

// The side tables beside the instance records: the handle arrays, the instance tables' units, the
// projection-override bits, the uploaded-model table and the per-lane static-shadow box lists.
struct RendererInstanceTables {
  HandleArray<RendererSubmeshInstance> submesh_instances;
  HandleArray<RendererModel> models;
  HandleArray<RendererModelInstance> model_instances;
  u64* table_units;     // the instance tables' 8-byte units
  u64* override_bits;   // one bit per submesh instance slot
  u32 override_count;
  u64* uploaded;        // per asset slot: slot index | generation << 32, then the model handle
  u32 uploaded_count;
  Allocator* uploaded_allocator;  // the table's own pool (null: the shared arena); it doubles in place
  // palettes of lenders destroyed while borrowed: lender handle, range, gpu << 32 | borrowers
  u64* orphans;
  u32 orphan_count, orphan_capacity;
  Arena* shadow_boxes[128];  // per lane (the lane limit): f32[6] boxes queued off the first lane
};

RendererInstanceTables* renderer_instance_tables(RendererState* r);
// Hands the boxes queued on other lanes to the static-shadow hook (first lane, where lanes meet).
void renderer_drain_static_shadow_boxes(RendererState* r);
// Calls the static-shadow hook with a box (on the first lane; other lanes queue it).
void renderer_static_shadow_box(RendererState* r, const f32 box[6]);

// Submesh instances
u16 renderer_half_from_float(f32 v);
u32 submesh_vertex_layout_bits(const GeometryRange* g);
void renderer_pack_draw_data(RendererDrawData* out, const RendererSubmesh* submesh, const RendererMaterial* material,
                             u32 transform_offset, u32 palette_offset);
// The box of a local box under a transform (scale per axis, then rotation, then position).
void renderer_transform_box(const RendererTransform* t, const f32 local[6], f32 out[6]);
u64 instantiate(RendererState* r, const RendererSubmeshInstanceDesc* desc, const u64* shared_transform);
u64 renderer_instantiate_submesh(RendererState* r, const RendererSubmeshInstanceDesc* desc);
RendererSubmeshInstance* renderer_get_submesh_instance(RendererState* r, u64 handle);
void renderer_destroy_submesh_instance(RendererState* r, u64 handle);
u64 renderer_submesh_instance_get_material(RendererState* r, u64 handle);
void renderer_submesh_instance_set_material(RendererState* r, u64 handle, u64 material);
void renderer_submesh_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t);
void renderer_submesh_instance_set_visible(RendererState* r, u64 handle, u32 visible);
void renderer_submesh_instance_set_casts_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_static_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_sort_priority(RendererState* r, u64 handle, i16 value);
void renderer_submesh_instance_set_projection_override(RendererState* r, u64 handle, u32 value);
// The decal layers the surface takes (bits 24-31 of its draw-data flags, all ones at creation): a
// decal paints it only when their layers share a bit; 0 takes no decal.
void renderer_submesh_instance_set_decal_layers(RendererState* r, u64 handle, u8 layers);
u8 renderer_submesh_instance_decal_layers(RendererState* r, u64 handle);
u32 renderer_taau_enabled(RendererState* r);
u32 renderer_has_jitter_source(RendererState* r);
// The per-slot side arrays of an instance slot.
u64* renderer_instance_transform_alloc(RendererState* r, u32 slot);
RendererInstanceSlotInfo* renderer_instance_slot_info(RendererState* r, u32 slot);
const f32* renderer_instance_local_bounds(RendererState* r, u32 slot);
