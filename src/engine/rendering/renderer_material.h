// Materials: their records and descriptions, the material tables and draw templates, creation
// from a description or a cooked shader, setters with copy-on-write, sharing of equal data,
// pipeline variants and quality levels, and the per-material instance lists.
#pragma once

#include "engine/assets/asset_builtin.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/heap/heap_handles.h"

struct RendererState;

struct RendererDrawTemplate {
  u64 material;
  u64 binding;
  u32 pipeline;
  u32 shadow_pipeline;  // all ones: none
  u32 first_index;
  u32 index_count;
  u32 ref_count;
  u8 extra_pass_count;
  u8 writes_depth;
};

// One material handle's entry: the shared data it names, the asset it follows, its instance list
// and its place in the dirty (pending) and asset-following lists.
struct MaterialHandleRecord {
  u64 data;             // RendererMaterial handle
  u64 asset;            // MaterialBlobAsset followed; 0 none
  u32 asset_revision;
  u32 references;       // holders of this handle
  u32 first_instance;   // 0xFFFFFFFF: none
  u32 asset_list_index; // 0xFFFFFFFF: absent
  u32 dirty_index;      // 0xFFFFFFFF: not pending
  u32 dirty_epoch;      // material epoch of the last change
  u32 no_asset_list;    // never joins the asset-following list
};

enum MaterialPropertyType : u32 {
  MAT_PROP_FLOAT = 0, MAT_PROP_VEC2 = 1, MAT_PROP_VEC3 = 2, MAT_PROP_VEC4 = 3, MAT_PROP_MAT4 = 4,
  MAT_PROP_TEXTURE = 5, MAT_PROP_COLOR3 = 6, MAT_PROP_COLOR4 = 7, MAT_PROP_RENDER_TARGET = 8, MAT_PROP_UINT = 9,
};
enum MaterialPropertySemantic : u32 {
  MAT_SEMANTIC_NONE = 0, MAT_SEMANTIC_ALBEDO = 1, MAT_SEMANTIC_NORMAL = 2, MAT_SEMANTIC_MODEL_MATRIX = 3,
  MAT_SEMANTIC_VIEW_MATRIX = 4, MAT_SEMANTIC_PROJ_MATRIX = 5, MAT_SEMANTIC_VIEW_PROJ = 6, MAT_SEMANTIC_CAMERA_POS = 7,
  MAT_SEMANTIC_TIME = 8, MAT_SEMANTIC_PREV_MODEL = 9, MAT_SEMANTIC_PREV_VIEW_PROJ = 10, MAT_SEMANTIC_LIGHTS = 11,
  MAT_SEMANTIC_SHADOWS = 12, MAT_SEMANTIC_CLUSTER_PARAMS = 13, MAT_SEMANTIC_SHADOW_MAP = 14,
};
enum MaterialSampler : u32 {
  MATERIAL_SAMPLER_LINEAR_REPEAT = 0, MATERIAL_SAMPLER_LINEAR_CLAMP = 1, MATERIAL_SAMPLER_NEAREST_REPEAT = 2,
  MATERIAL_SAMPLER_NEAREST_CLAMP = 3,
};
enum MaterialSrvSemantic : u32 {
  MAT_SRV_NONE = 0, MAT_SRV_VERTEX_DATA = 1, MAT_SRV_DRAW_DATA = 2, MAT_SRV_INSTANCE_INDICES = 3,
  MAT_SRV_INSTANCE_MODELS = 4, MAT_SRV_TRANSFORMS = 5, MAT_SRV_BONE_DATA = 6, MAT_SRV_BONE_OFFSET_DATA = 7,
  MAT_SRV_BS_DATA = 8, MAT_SRV_BS_WEIGHTS = 9, MAT_SRV_CLUSTER_CELLS = 10, MAT_SRV_LIGHT_INDICES = 11,
  MAT_SRV_MATERIAL_DATA = 12, MAT_SRV_SHADOW_MAP = 13, MAT_SRV_EXTERNAL = 14, MAT_SRV_SHADOW_INDICES = 15,
  MAT_SRV_INSTANCE_MODELS_PACKED = 16, MAT_SRV_INSTANCE_MODELS_PREV = 17, MAT_SRV_INSTANCE_MODELS_PACKED_PREV = 18,
  MAT_SRV_BONE_DATA_PREV = 19, MAT_SRV_BS_WEIGHTS_PREV = 20,
};
enum MaterialUbSemantic : u32 {
  MAT_UB_NONE = 0, MAT_UB_SCENE = 1, MAT_UB_SHADOW_PASS = 2, MAT_UB_DRAW_PARAMS = 3, MAT_UB_FINAL = 4,
  MAT_UB_NAMED = 5, MAT_UB_LIGHTING = 6,
};
enum MaterialTextureSemantic : u32 {
  MAT_TEX_NONE = 0, MAT_TEX_SCENE_COLOR = 1, MAT_TEX_SCENE_DEPTH = 2, MAT_TEX_FINAL_COLOR = 3,
  MAT_TEX_FINAL_GRADE_LUT = 4, MAT_TEX_FINAL_DEPTH = 5, MAT_TEX_FINAL_VELOCITY = 6, MAT_TEX_FINAL_CANVAS = 7,
};

struct MaterialTextureRef {
  GpuTexture texture;
  BlobAssetRef asset;  // a TextureBlobAsset
};

struct MaterialProperty {
  const char* name;
  u32 name_hash;
  u8 binding;
  u16 offset;  // words into the data block
  u32 semantic;  // MaterialPropertySemantic
  u32 per_pass;
  u8 default_texture;
  u8 texture_kind;  // 0 2D, 1 cube, 2 2D array, 3 3D
  u32 array_count;
  u32 type;  // MaterialPropertyType
  union {
    f32 f;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 m4[16];
    MaterialTextureRef tex;
    ColorF32 c3;
    ColorF32 c4;
    u64 rt;
    u32 u;
  } value;
};

static constexpr u32 MATERIAL_MAX_PROPERTIES = 64;

struct Material {
  GpuPipeline pipeline;
  u32 property_count;
  MaterialProperty properties[MATERIAL_MAX_PROPERTIES];
  u32 srv_slots[16];  // MaterialSrvSemantic
  u32 srv_slot_count;
  u32 sampler;        // MaterialSampler
};

struct MaterialBufferView {
  u32 offset, size, allocation;  // words
};

#pragma pack(push, 4)
struct MaterialExternalBuffer {
  u32 name_hash;
  GpuBuffer buffer;
};
#pragma pack(pop)
static_assert(sizeof(MaterialExternalBuffer) == 12, "external buffer entry");

struct RendererMaterial {
  Material mat;
  u32 pipeline_index;
  u32 shadow_pipeline_index;
  u32 motion_pipeline_index;
  u32 lod_fade_pipeline_index;
  u32 quality_pipeline[4];
  u32 quality_fade_pipeline[4];
  u32 extra_pipeline[4];
  i32 extra_order[4];
  u32 extra_pass_count;
  u8 transparent_pass_seq[5];
  u32 transparent_writes_depth;
  MaterialBufferView buffer_view;
  MaterialExternalBuffer ext_bufs[4];
  u32 ext_buf_count;
  u64 binding_id;
  u64 ext_binding_id;
  u32 tex_mat_prop[32];
  u32 skips_depth_prepass;
  u32 share_count;
  u32 content_hash;
  u32 in_map;
};

// ShaderVariantBlobAsset (280 bytes) is the cooked layout of engine/assets/asset_builtin.h.

struct MaterialPropertyDesc {
  const char* name;
  u32 type;      // MaterialPropertyType
  u32 semantic;  // MaterialPropertySemantic
  u8 binding;
  u16 offset;
  u32 per_pass;
  u8 default_texture;
  u32 array_count;
  u8 texture_kind;
};

struct MaterialTextureDesc {
  const char* name;
  u32 index;
  u32 nearest_filter;
  u32 semantic;  // MaterialTextureSemantic
};

struct MaterialDesc {
  GpuPipelineDesc pipeline;
  u64 variant_hash;
  u32 is_transparent, is_cutout, alpha_to_coverage, skips_depth_prepass, transparent_depth_write, is_gbuffer, is_taau;
  const ShaderVariantBlobAsset* motion_variant;
  const ShaderVariantBlobAsset* lod_fade_variant;
  const ShaderVariantBlobAsset* mode_variants[3];
  const ShaderVariantBlobAsset* mode_fade_variants[3];
  u32 srv_semantics[16];  // MaterialSrvSemantic
  u32 ub_semantics[12];   // MaterialUbSemantic
  u32 material_data_size;
  u32 property_count;
  MaterialPropertyDesc properties[MATERIAL_MAX_PROPERTIES];
  u32 texture_count;
  MaterialTextureDesc textures[MATERIAL_MAX_PROPERTIES];
  u32 sampler;  // MaterialSampler
};

// The material tables: handles, shared data, the deduplication map's count (its buckets are
// RendererState.dedup_table), the dirty list with its epoch, the asset-following list, the
// resolved quality level and the draw templates.
struct RendererMaterialTables {
  u32 ready;
  Arena* scratch;  // descriptions and copies made inside one call (rewound when it returns)
  HandleArray<MaterialHandleRecord> handles;
  HandleArray<RendererMaterial> data;
  u32 max_materials;
  u32 map_count;
  u64* dirty;
  u32 dirty_count, dirty_capacity;
  u64* asset_list;
  u32 asset_list_count, asset_list_capacity;
  u32 epoch;
  u32 resolved_quality;  // 0xFFFFFFFF until the first pass
  u32 frame_synthesis;   // motion pipelines at creation (no setting turns it on yet)
  u32 srv_warned_entries[8];  // pipeline entries whose unsupplied EXTERNAL block was reported
  u32 srv_warned_count;
  // draw templates
  RendererDrawTemplate* templates;
  u32 template_count, template_capacity, template_max;
  u16* template_free;
  u32 template_free_count, template_free_capacity;
  u32 template_live;
  u64 template_mask;  // buckets of RendererState.template_hash minus one
  u32 template_ceiling_reported;
  // A front of the template table: per slot pair of a quick hash of the key's material-data
  // handle and index range, the indices of live templates found or made there (0xFFFF none); a
  // template leaves it with its last reference, and a hit still compares the whole key.
  u16* template_front;
  // The setters' last lookup: a material handle and its data record, forgotten whenever a handle
  // is freed, a handle names other data, or data records are made, freed or moved.
  u64 last_material;
  RendererMaterial* last_data;
  // The draw-template field of the instance in a slot (null: none); set by the instance tables.
  u16* (*instance_template)(RendererState* r, u32 slot);
  u32 motion_variant_warned;  // the missing motion variant under frame synthesis was reported
  // The material buffer's mapped words as last looked up, with the buffer and size they belong to.
  u32* words_base;
  u64 words_buffer;
  u32 words_committed;
  // The draw template list's and its free list's own pools (null: the shared arena): each list
  // doubles in place inside its arena from 64 entries.
  Allocator *template_allocator, *template_free_allocator;
  // The template hash's own pool (null: the shared arena), the table alone in it, doubling in place.
  Allocator* template_hash_allocator;
  // The setters' name hashes remembered by the name's address and its first 16 bytes (names whose
  // NUL lies among them), and whether the sRGB conversion gives 1 for 1.
  struct MaterialNameMemo* name_memo;
  u32 srgb_one_fixed;
  // Creation's property-name hashes remembered by the name's address and its first 32 bytes.
  struct MaterialLongNameMemo* create_memo;
  // Creation's last pipeline-state hash: the bytes it was taken from (blend state, then the
  // raster and depth words) and the hash.
  u32 state_hash_key[15];
  u32 state_hash_known;
  u64 state_hash;
};

// ---------------------------------------------------------------------------------------------
// Materials: creation from a description or a cooked shader, property setters with copy-on-write,
// sharing of equal data (deduplication one frame after the last change), pipeline variants and
// quality levels, the storage buffers of a draw, the draw templates and the instance lists.

struct MaterialRasterState {
  u8 cull_mode;  // GpuCullMode
  u32 depth_test, depth_write;
};

struct MaterialPipelineState {
  u32 found, depth_test, depth_write, is_transparent, depth_compare, cull_mode, status;
};

// Output of renderer_resolve_srv_buffers.
struct RendererSrvBuffers {
  GpuBuffer buffers[16];
  u32 count;
  u32 written;  // bit per slot written
};

// Shader reflection and descriptions. False (logged) when the variant is over the capacities of
// GpuPipelineDesc; the arrays are then cut at them.
bool shader_blob_read_reflection(const ShaderVariantBlobAsset* blob, const char* name, const MaterialRasterState* raster,
                                 GpuPipelineDesc* out);
// A variant blob from outside: header, then every array and name inside it with its element type.
bool shader_variant_blob_validate(const void* data, u64 size);
void material_desc_from_shader_blob(MaterialDesc* desc, const MaterialShaderBlobAsset* shader);
void material_from_desc(Material* out, const MaterialDesc* desc, GpuPipeline pipeline);

// Creation and lifetime
u64 renderer_create_material(RendererState* r, MaterialDesc* desc);
u64 renderer_create_material_from_shader(RendererState* r, const char* name, const ShaderVariantBlobAsset* variant,
                                         const MaterialShaderBlobAsset* shader, MaterialRasterState raster);
u64 renderer_clone_material(RendererState* r, u64 material);
void renderer_destroy_material(RendererState* r, u64 material);
// The handle's entry and its data (null when stale).
MaterialHandleRecord* renderer_material_entry(RendererState* r, u64 material);
RendererMaterial* renderer_material_data(RendererState* r, u64 material);
u64 renderer_default_material(RendererState* r);
// Copy-on-write: the handle's private data, queued for deduplication; null when stale.
RendererMaterial* renderer_material_data_for_write(RendererState* r, u64 material);
// Once per frame: entries left alone for a whole frame are shared with equal data or enter the map.
void renderer_commit_dirty_materials(RendererState* r);
void renderer_material_dedup(RendererState* r, MaterialHandleRecord* entry);
u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m);
bool renderer_material_data_equal(RendererState* r, const RendererMaterial* a, const RendererMaterial* b);
void renderer_material_map_insert(RendererState* r, u32 dense, RendererMaterial* m, u32 hash);
void renderer_material_map_remove(RendererState* r, u32 dense, RendererMaterial* m);
u64 renderer_material_data_clone(RendererState* r, u64 data);
void renderer_material_data_release(RendererState* r, u64 data);
void renderer_material_repoint_instances(RendererState* r, MaterialHandleRecord* entry);
void renderer_material_pending_remove(RendererState* r, MaterialHandleRecord* entry);
void renderer_material_asset_list_remove(RendererState* r, MaterialHandleRecord* entry);
// Bindings
u64 renderer_material_binding_hash(const RendererMaterial* m);
void renderer_material_map_texture_bindings(RendererState* r, RendererMaterial* m);
GpuTexture renderer_default_texture(RendererState* r, u8 kind, u8 code);
void renderer_material_bind_feature_textures(RendererState* r, RendererMaterial* m);
void renderer_rebind_texture_in_materials(RendererState* r, u32 name_hash, u8 kind, GpuTexture texture);
u32 material_texture_word(const RendererMaterial* m, u32 kind, GpuTexture texture);
void material_write_texture(RendererState* r, RendererMaterial* m, MaterialProperty* p, u32 element, GpuTexture texture,
                            u32 store);
void renderer_resolve_srv_buffers(RendererState* r, u32 entry, const RendererMaterial* m, RendererSrvBuffers* out);
// Setters (stale handles and unknown names change nothing).
bool material_find_property(RendererState* r, u64 material, const char* name, const RendererMaterial** out_data,
                            const MaterialProperty** out_property);
void material_set_float(RendererState* r, u64 material, const char* name, f32 value);
void material_set_uint(RendererState* r, u64 material, const char* name, u32 value);
void material_set_vec2(RendererState* r, u64 material, const char* name, f32 x, f32 y);
void material_set_vec3(RendererState* r, u64 material, const char* name, const f32* value);
void material_set_vec4(RendererState* r, u64 material, const char* name, const f32* value);
void material_set_color3(RendererState* r, u64 material, const char* name, ColorF32 value);
void material_set_color(RendererState* r, u64 material, const char* name, ColorF32 value);
void material_set_texture(RendererState* r, u64 material, const char* name, GpuTexture texture);
void material_set_sampler(RendererState* r, u64 material, u32 sampler);
void material_set_buffer(RendererState* r, u64 material, const char* block, GpuBuffer buffer);
// Variants and quality
void renderer_material_build_pipeline(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade);
void renderer_material_build_pipelines(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade);
u32 renderer_material_build_motion_pipeline(RendererState* r, const ShaderVariantBlobAsset* variant, const char* name,
                                            u64 variant_hash, MaterialRasterState raster, u32 depth_compare,
                                            MaterialDesc* desc);
u32 renderer_material_mode_variant(RendererState* r, u32 pipeline, u32 mode);
void renderer_set_mode_variant(RendererState* r, u32 base, u32 variant, u32 mode);
void renderer_apply_material_quality(RendererState* r);
MaterialPipelineState renderer_material_pipeline_state(RendererState* r, u64 material);
// Draw templates and the per-material instance lists
u32 draw_template_hash(const RendererDrawTemplate* t);
u16 renderer_acquire_draw_template(RendererState* r, u64 data, const RendererMaterial* m, u32 first_index, u32 index_count);
void renderer_release_draw_template(RendererState* r, u16 index);
void renderer_link_instance_material(RendererState* r, u64 material, u32 slot);
void renderer_material_unlink_instance(RendererState* r, u32 slot);
