// Cooked blob records of the asset types whose blobs name other assets or data files: models and
// their meshes, skins and nodes, materials, textures, audio clips, font families, scenes, entity
// chunks and prefabs, terrain, effects, HDR environments, probe captures and splat scenes. The
// in-memory layout is the file layout (little-endian); every record is also a reflected type, so
// the load's validation checks each array's element type and size before a reader touches it.
// The renderer, the importer and the animation code read and write the same records.
#pragma once

#include "engine/assets/asset_builtin.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"

// ---------------------------------------------------------------------------------------------
// Enumerations stored in blobs (4 bytes each)

enum TextureFormat : u32 {
  // These numbers are written into cooked files, so an existing value must keep its meaning;
  // renumbering one would make already cooked textures read as another format. New formats take
  // the next free number, here 9.
  TEX_FORMAT_RAW = 0,
  TEX_FORMAT_RAW_R16 = 1,
  TEX_FORMAT_BC1 = 2,
  TEX_FORMAT_BC3 = 3,
  TEX_FORMAT_BC5 = 4,
  TEX_FORMAT_BC7 = 5,
  TEX_FORMAT_ETC2 = 6,
  TEX_FORMAT_ASTC = 7,
  TEX_FORMAT_RGBA8 = 8,
};

// TextureBlobAsset and AudioClipBlobAsset keep their formats as plain u32 fields, so a loaded
// number can fall outside the enumerators, and a switch over it needs a path for unknown values.
enum AudioFileFormat : u32 {
  AUDIO_FORMAT_WAV = 0,
  AUDIO_FORMAT_OGG = 1,
  AUDIO_FORMAT_QOA = 2,
};

// The tag of MaterialPropertyBlob: it decides which union member holds the value. A new type needs
// a number here and a union member of at most 24 bytes, or the size check on that record fails.
enum MaterialPropertyType : u32 {
  MAT_PROP_FLOAT = 0,
  MAT_PROP_VEC2 = 1,
  MAT_PROP_VEC3 = 2,
  MAT_PROP_VEC4 = 3,
  MAT_PROP_MAT4 = 4,
  MAT_PROP_TEXTURE = 5,
  MAT_PROP_COLOR3 = 6,
  MAT_PROP_COLOR4 = 7,
  MAT_PROP_RENDER_TARGET = 8,
  MAT_PROP_UINT = 9,
};

enum RendererPhase : u32 {
  RENDERER_PHASE_SHADOW = 0,
  RENDERER_PHASE_HDR_OPAQUE = 1,
  // The numbering jumps from 1 to 12. Phases 2 to 11 have no name here but still take up numbers,
  // so a new name in the gap does not disturb the stored ones.
  RENDERER_PHASE_MOTION = 12,
  // One more than the highest phase, not the number of names above: a table of this size can be
  // indexed by phase 12. It has to move if a phase is added after RENDERER_PHASE_MOTION.
  RENDERER_PHASE_COUNT = 13,
};

enum RendererQuality : u32 {
  RENDERER_QUALITY_LOW = 0,
  RENDERER_QUALITY_MEDIUM = 1,
  RENDERER_QUALITY_HIGH = 2,
  RENDERER_QUALITY_ULTRA = 3,
  // Quality levels run from 0 without gaps, in ascending order, so they can be compared with
  // less-than as well as used as indices below this count.
  RENDERER_QUALITY_COUNT = 4,
};

enum MaterialSampler : u32 {
  MATERIAL_SAMPLER_LINEAR_REPEAT = 0,
  MATERIAL_SAMPLER_LINEAR_CLAMP = 1,
  MATERIAL_SAMPLER_NEAREST_REPEAT = 2,
  MATERIAL_SAMPLER_NEAREST_CLAMP = 3,
};

enum SplatSourceFormat : u32 { SPLAT_SRC_PLY = 0, SPLAT_SRC_SPZ = 1, SPLAT_SRC_SPLAT = 2 };
enum SplatQuality : u32 { SPLAT_QUALITY_HIGH = 0, SPLAT_QUALITY_LOSSLESS = 1 };
enum SplatLodMode : u32 { SPLAT_LOD_NONE = 0, SPLAT_LOD_FULL = 1 };

// These limits are not part of the blob layout: passes and quality_drops are arrays of free length
// in MaterialBlobAsset. Changing a limit moves no offset, but code that copies into storage of
// this size has to check the array's length first.
static constexpr u32 MATERIAL_MAX_PASSES = 8;
static constexpr u32 MATERIAL_MAX_QUALITY_DROPS = 32;

// Seven 4-byte values: enabled, src, dst, op, src alpha, dst alpha, op alpha.
struct GpuBlendStateBlob {
  // All seven are u32, so there is no padding and the record can sit at any 4-byte offset. It
  // starts at 40 in MaterialPassBlob, 144 in MaterialBlobAsset and 148 in
  // ParticleMaterialBlobAsset.
  u32 enabled, src_factor, dst_factor, op, src_factor_alpha, dst_factor_alpha, op_alpha;
};
static_assert(sizeof(GpuBlendStateBlob) == 28, "blend state layout");

// ---------------------------------------------------------------------------------------------
// Records. Those whose 8-byte fields sit at 4-byte offsets are packed to 4.

#pragma pack(push, 4)

// Models ---------------------------------------------------------------------------------------

struct SubMeshBlobAsset {
  StringBlob name;
  // The material is a reference to another asset, not an index into the model, so each submesh of
  // a mesh can name its own.
  BlobAssetRef material;  // MaterialBlobAsset
  u32 index_format;
  u32 index_count;
  u32 vertex_count;
  f32 aabb_min[3];
  f32 aabb_max[3];
  // UV bounds are stored as a minimum and a size, unlike the box above, which has a minimum and a
  // maximum. A range from 0.25 to 0.75 is the pair 0.25 and 0.5.
  f32 uv_min[2];
  f32 uv_extent[2];
  // Both streams are typed as bytes, so the element check at load says nothing about the decoded
  // data; index_count, vertex_count and index_format have to be used to bound what decoding
  // writes.
  BlobPtr compressed_indices;  // u8
  u32 flags;
  BlobPtr compressed_vertices;  // u8
};

// The part of one blendshape that touches one submesh. It carries its own submesh_index, so a
// target can list just the submeshes it changes, and the position in the array must not be taken
// for the submesh number.
struct BlendshapeTargetSubmesh {
  u32 submesh_index;
  u32 affected_vertex_count;
  // As with the submesh UVs, the range is a minimum and a size per axis: deltas from -0.5 to 1.5
  // give -0.5 and 2.0.
  f32 delta_min[3];
  f32 delta_extent[3];
  BlobPtr compressed_indices;  // u8
  BlobPtr compressed_deltas;   // u8
};

struct BlendshapeTarget {
  StringBlob name;
  BlobPtr submeshes;  // BlendshapeTargetSubmesh
};

struct MeshBlobAsset {
  StringBlob name;
  BlobPtr submeshes;           // SubMeshBlobAsset
  BlobPtr blendshape_targets;  // BlendshapeTarget
  // Holds the joint index shifted up by one, so joint 0 is stored as 1 and 0 is left free to mean
  // no joint. Subtract one only after testing for 0, since the field is unsigned and would wrap to
  // 4294967295.
  u32 attach_joint_plus_one;
  f32 attach_local[16];
};

// The hierarchy is stored in both directions, as parent_index and as the children list. Code that
// writes joints has to keep the two in agreement.
struct JointBlobAsset {
  f32 inverse_bind_matrix[16];
  // Signed, unlike the child indices, which leaves negative numbers for a joint without a parent.
  // Test the sign before using it as an index.
  i32 parent_index;
  BlobPtr children;  // u32
  f32 bound_radius;
};

// Ties an inverse bind matrix to a joint by index. Because the joint is named explicitly, the
// position of a bind in its array is separate from the joint number, and several binds can share
// one joint with different matrices.
struct SkinBindBlobAsset {
  f32 inverse_bind_matrix[16];
  u32 joint;
  f32 bound_radius;
};

struct ModelNodeBlobAsset {
  StringBlob name;
  StringBlob extras;
  i32 parent;
  // Unsigned while parent is signed, so a sign test cannot tell whether a node has a mesh; compare
  // the value with the number of meshes before indexing.
  u32 mesh;
  u32 flags;
  f32 local_position[3];
  f32 local_rotation[4];
  f32 local_scale[3];
  // The model-space transform is stored next to the local one instead of being computed on load.
  // An edit to a local transform therefore leaves this copy, and those of the node's descendants,
  // out of date until they are written again.
  f32 model_position[3];
  f32 model_rotation[4];
  f32 model_scale[3];
  u32 attach_joint_plus_one;
  f32 attach_position[3];
  f32 attach_rotation[4];
  f32 attach_scale[3];
};

#pragma pack(pop)

struct ModelBlobAsset {
  // The header is the first member and takes 56 bytes, so an asset's own fields begin at offset
  // 56. Keep it first in any new asset record so that the start of every blob can be read in the
  // same way.
  BlobAssetHeader header;
  // The armature transform is stored twice, as a matrix and as the translation, rotation and scale
  // that follow, so a writer has to update both forms together.
  f32 armature_transform[16];
  f32 armature_translation[3];
  f32 armature_rotation[4];
  // A single float, so it can only express uniform scale, whereas the nodes have a scale per axis.
  f32 armature_scale;
  BlobPtr meshes;       // MeshBlobAsset
  BlobPtr joints;       // JointBlobAsset
  // Names are kept apart from the joint records, which have no name field, so the two arrays have
  // to be matched by index.
  BlobPtr joint_names;  // StringBlob
  BlobPtr joint_order;  // u32
  BlobPtr skin_binds;   // SkinBindBlobAsset
  BlobPtr nodes;        // ModelNodeBlobAsset
};

// Textures ---------------------------------------------------------------------------------------

struct TextureBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef image;  // the data file, without its extension
  // Fixed to u32 in the file. Its name table is the enum at the top, and the pixels themselves are
  // not in this record but in the data file that image refers to.
  u32 format;          // TextureFormat
  u32 width;
  u32 height;
  u32 is_srgb;
  u32 has_alpha;
  u32 has_alpha_cutoff;
  u32 max_size;
  u32 alpha_unused;
  BlobAssetRef orm_occlusion;
  BlobAssetRef orm_mr;
};

// Materials --------------------------------------------------------------------------------------

#pragma pack(push, 4)

struct MaterialPropertyBlob {
  StringBlob name;
  u32 type;  // MaterialPropertyType
  // All members share the same 24 bytes, a size set by the asset reference; the widest float
  // member takes 16. Because texture and rt overlap, code that follows asset references has to
  // look at type first: reading a float value as a reference gives nonsense, and a render target
  // must be left out.
  union {
    f32 f;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 _temp_mat4[4];
    BlobAssetRef texture;  // TextureBlobAsset
    // Four floats despite the name, the same storage as c4, so only the type tag tells a
    // three-component colour from a four-component one.
    f32 c3[4];             // ColorF32
    f32 c4[4];
    BlobAssetRef rt;  // TextureBlobAsset (a render target; never loaded)
    u32 u;
  };
};

struct MaterialKeywordBlob {
  StringBlob name;
  StringBlob value;  // empty for a plain switch
};

// Names a keyword by its text and pairs it with a quality level. The level is a RendererQuality
// number, so the ascending order of that enum matters here.
struct MaterialQualityDropBlob {
  StringBlob keyword;
  u32 below;  // RendererQuality
};

// A pass carries its own shader source, raster state, blend state and keywords instead of pointing
// at those of the material. Test source for empty before using the other fields.
struct MaterialPassBlob {
  StringBlob source;  // empty: the pass is off
  u32 phase;          // RendererPhase
  i32 order;
  u32 state_mask;
  u32 cull_mode;
  u32 depth_compare;
  u32 depth_write;
  f32 depth_bias;
  f32 slope_scaled_depth_bias;
  GpuBlendStateBlob blend;
  // At offset 68, which is a multiple of 4 but not of 8. The packing makes this legal and the
  // compiler handles access through the struct, but a plain u64 pointer to the field would promise
  // an alignment it does not have.
  u64 material_shader_handle;
  u64 variant_handle;
  BlobPtr keywords;  // MaterialKeywordBlob
};

#pragma pack(pop)

struct MaterialBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef shader_source;  // ShaderVariantBlobAsset: the ".glsl" path of the base shader
  u64 material_shader_handle;
  u64 variant_handle;
  u64 motion_variant_handle;
  u64 lod_fade_variant_handle;
  u32 depth_test;
  u32 depth_write;
  u32 depth_compare;
  u32 cull_mode;
  u32 is_transparent;
  u32 alpha_cutoff;
  u32 alpha_to_coverage;
  u32 lod_fade;
  GpuBlendStateBlob blend;
  f32 depth_bias;
  f32 slope_scaled_depth_bias;
  // The four arrays are 16-byte BlobPtr fields whose element types appear only in the comments and
  // the reflected types, so a changed element type has to be changed in both places.
  BlobPtr properties;     // MaterialPropertyBlob
  BlobPtr keywords;       // MaterialKeywordBlob
  BlobPtr passes;         // MaterialPassBlob
  BlobPtr quality_drops;  // MaterialQualityDropBlob
  u32 alpha_authoritative;
  u32 sampler;  // MaterialSampler
  // Names the last four bytes, 252 to 255. The u64 handles give the record 8-byte alignment, so
  // the compiler would otherwise add them as unnamed padding that no writer sets.
  u32 _pad;
};

// Parallel to MaterialBlobAsset but with a layout of its own: both have material_shader_handle at
// 80, yet depth_test is at 120 here and at 112 there. A pointer to one must never be read as the
// other.
struct ParticleMaterialBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef source;  // ShaderVariantBlobAsset
  u64 material_shader_handle;
  u64 sim_variant_handle;
  u64 render_variant_handle;
  u64 fog_variant_handle;
  u64 fog_clouds_variant_handle;
  u32 depth_test;
  u32 depth_write;
  u32 depth_compare;
  u32 cull_mode;
  u32 is_transparent;
  u32 alpha_cutoff;
  u32 fog;
  GpuBlendStateBlob blend;
  BlobPtr properties;  // MaterialPropertyBlob
};

// Data files -------------------------------------------------------------------------------------

struct AudioClipBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef audio;
  u32 file_format;  // AudioFileFormat
  f32 volume;
  u32 loop;
  // Fills the record from 92 to 96 bytes, a multiple of 8, so its end has no unnamed bytes.
  u32 _pad;
};

// Only the cube map reference is read here; the rest belongs to the renderer's sky.
struct HdrEnvironmentBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef cubemap;
  // Kept as raw bytes to hold the record at its cooked size: 56 for the header, 24 for the
  // reference and these 16 make 96.
  u8 environment[16];
};

struct ReflectionProbeCaptureBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef faces;
  u32 face_size;
  f32 capture_pre_exposure;
};

// Describes a splat payload kept in a separate data file. The counts and bounds here are available
// before that payload is read, but they have to be checked against its real size when it is.
struct SplatSceneBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef payload;
  StringBlob source;
  u32 format;   // SplatSourceFormat
  u32 quality;  // SplatQuality
  u32 splat_count;
  u32 chunk_count;
  u32 sh_degree;
  u32 antialiased;
  f32 bounds_min[3];
  f32 bounds_max[3];
  f32 filter_3d_sigma;
  u32 leaf_splat_count;
  u32 block_count;
  u32 lod_levels;
  f32 up_axis[3];
  u32 lod_mode;  // SplatLodMode
};

// Fonts, scenes, entity chunks, prefabs -----------------------------------------------------------

#pragma pack(push, 4)

struct FontStyleEntry {
  // Weight, italic and width fill exactly four bytes (2 + 1 + 1), which puts font at offset 4 with
  // no gap. Widening any of them shifts the reference and stops the build.
  u16 weight;
  u8 italic;
  u8 width;
  BlobAssetRef font;  // UIFontBlobAsset
};

// One entry of a scene's chunk list. The bounds are held here, beside the reference, so a chunk
// that is not loaded with the scene can still be located without opening its blob.
struct SceneChunkRef {
  u32 flags;          // bit 0: not loaded with the scene
  BlobAssetRef chunk;  // EntityChunkBlobAsset
  f32 bounds_min[3];
  f32 bounds_max[3];
};

// The data of one component type for the entities of a block. The type is identified by a 64-bit
// hash, and the data is plain bytes, so the load's element check cannot confirm that the bytes
// match the component; that has to be compared through the hash and data_size.
struct SceneChunkColumn {
  u64 stable_type_hash;
  u32 data_size;
  u32 flags;
  BlobPtr data;  // u8
};

// Entities are stored by column: one list of ids and one column per component type, with the count
// given once for the block. The id list and the columns must all agree with entity_count, because
// a row is found by the same index in each.
struct SceneChunkBlock {
  u32 entity_count;
  u32 prefab_dep;
  BlobPtr stable_ids;  // u64
  BlobPtr columns;     // SceneChunkColumn
};

struct PrefabFieldSpan {
  u32 offset;
  u32 size;
};

// Addresses one component by entity id and component hash, the same pair that opens
// PrefabOverrideBlob. Neither half is enough alone.
struct PrefabRemovedComponent {
  u64 target_sid;
  u64 component_hash;
};

// Changes to one component of one entity in a prefab instance. The new bytes are in row, and spans
// lists offset and size pairs; check offset and size against data_size without letting their u32
// sum wrap.
struct PrefabOverrideBlob {
  u64 target_sid;
  u64 component_hash;
  u32 data_size;
  u32 flags;
  BlobPtr row;    // u8
  BlobPtr spans;  // PrefabFieldSpan
};

struct PrefabInstanceBlob {
  u64 instance_sid;
  u32 prefab_dep;
  BlobPtr overrides;           // PrefabOverrideBlob
  // Whole entities are listed here by id alone, while the next array removes single components and
  // so needs the pair of id and component hash.
  BlobPtr removed;             // u64
  BlobPtr removed_components;  // PrefabRemovedComponent
  // Brings the record from 60 to 64 bytes. Packing to 4 adds no tail padding of its own, so
  // without this field successive instances would be 60 bytes apart and every second instance_sid
  // would sit off an 8-byte step.
  u32 _pad;
};

#pragma pack(pop)

struct UIFontFamilyBlobAsset {
  BlobAssetHeader header;
  StringBlob family_name;
  BlobPtr styles;  // FontStyleEntry
};

struct SceneBlobAsset {
  BlobAssetHeader header;
  StringBlob scene_dir;
  BlobPtr chunks;  // SceneChunkRef
};

#pragma pack(push, 4)
// Shared by scenes and prefabs: a scene refers to chunks through SceneChunkRef, and a prefab
// embeds one directly. It is packed because blocks starts at 60, right after the single count.
struct EntityChunkBlobAsset {
  BlobAssetHeader header;
  u32 entity_count;
  BlobPtr blocks;               // SceneChunkBlock
  BlobPtr external_stable_ids;  // u64
  BlobPtr instances;            // PrefabInstanceBlob
  // Rounds the record up from 108 to 112 bytes, so root_sid follows it in PrefabBlobAsset at an
  // 8-byte offset with no hidden gap.
  u32 _pad;
};
#pragma pack(pop)

// The chunk comes first, so its header is also the header of the prefab blob, and code that works
// on an entity chunk can take the embedded member as it is. Fields for prefabs alone go after it.
struct PrefabBlobAsset {
  EntityChunkBlobAsset chunk;
  u64 root_sid;
};

// Terrain ----------------------------------------------------------------------------------------

#pragma pack(push, 4)

struct TerrainSplatmapBlob {
  BlobAssetRef texture;
};

// Three references of 24 bytes and one float make 76, a stride that is no multiple of 8; alternate
// layers therefore start at 4-byte offsets, which the packing allows for.
struct TerrainLayerBlob {
  BlobAssetRef albedo;
  BlobAssetRef normal;
  BlobAssetRef mask;
  f32 uv_scale;
};

// One distance level of a grass type. It has both a model reference and billboard values, with
// generate_billboard as a separate switch, so the billboard sizes and UVs say nothing by
// themselves about whether a billboard is wanted.
struct TerrainGrassLodBlob {
  BlobAssetRef model;  // ModelBlobAsset
  u32 generate_billboard;
  f32 billboard_width;
  f32 billboard_height;
  f32 billboard_uv_min[2];
  f32 billboard_uv_extent[2];
  f32 min_view_distance;
  f32 max_view_distance;
  u32 instances_per_tile_max;
  u32 instances_per_tile_min;
  f32 density_falloff_exp;
};

struct TerrainGrassTypeBlob {
  BlobAssetRef albedo;
  BlobAssetRef density_map;
  u32 density_channel;
  f32 scale_xz_min;
  f32 scale_xz_max;
  f32 scale_y_min;
  f32 scale_y_max;
  f32 alpha_cutoff;
  f32 wind_response;
  f32 root_color[3];
  f32 tip_color[3];
  // Nests a third level of arrays: terrain, grass types, then levels. Freeing or moving the blob
  // invalidates all of them together, as they live in the same memory.
  BlobPtr lods;  // TerrainGrassLodBlob
};

#pragma pack(pop)

struct TerrainBlobAsset {
  BlobAssetHeader header;
  BlobAssetRef heightmap;  // TextureBlobAsset
  f32 world_width;
  f32 world_depth;
  f32 height_scale;
  u32 tile_size;
  u32 max_lod;
  BlobPtr splatmaps;  // TerrainSplatmapBlob
  BlobPtr layers;     // TerrainLayerBlob
  f32 grass_tile_size;
  f32 grass_view_distance;
  f32 grass_density_scale;
  BlobPtr grass_types;  // TerrainGrassTypeBlob
};

// Effects ----------------------------------------------------------------------------------------

#pragma pack(push, 4)

struct VfxStopBlob {
  f32 t;
  f32 color[4];
};

// One flat record serves every kind of effect element, with particle, light and trail values side
// by side. Every element costs 392 bytes whatever it uses, and a field added in the middle shifts
// all those after it, so each change means cooking the effects again.
struct VfxElemBlob {
  u32 kind;
  BlobAssetRef texture;  // TextureBlobAsset
  f32 additive;
  BlobPtr color;  // VfxStopBlob
  f32 delay, count, rate;
  // Two-element arrays such as these are pairs kept next to each other; each takes 8 bytes, so
  // life is at 60, speed at 68 and size at 76.
  f32 life[2], speed[2], size[2];
  f32 size_ease;
  f32 size_max[2];
  u32 size_linked;
  f32 dir[3];
  f32 spread_deg[2];
  f32 gravity[3];
  f32 drag, radius;
  f32 plane_right[3], plane_up[3];
  f32 velocity_align;
  f32 spin[2], rotation[2];
  f32 z_offset;
  u32 shape, pool;
  f32 emissive, velocity_stretch, soft_fade;
  u32 collide;
  f32 restitution, friction;
  u32 render;
  f32 ring_width, lit, damping;
  f32 vspeed[2], height[2];
  f32 back, scatter;
  u32 uniform_angle;
  u32 scale_mask;
  f32 light_color[3];
  f32 light_intensity, light_radius, light_life, light_curve;
  f32 light_offset[3];
  f32 trail_width;
  f32 trail_width_scale[2];
  f32 trail_color[4];
  f32 trail_life, trail_fade, trail_length, trail_speed, trail_min_distance;
  u32 trail_max_points, trail_orientation, trail_fade_over_age;
  // Separate from texture near the top: this reference names a particle material, so an element
  // has two references to follow when its dependencies are collected.
  BlobAssetRef material;  // ParticleMaterialBlobAsset
};

#pragma pack(pop)

struct VfxBlobAsset {
  BlobAssetHeader header;
  StringBlob name;
  BlobPtr elements;  // VfxElemBlob
};

// ---------------------------------------------------------------------------------------------
// Layout checks (the cooked offsets)

#define ASSET_BLOB_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")
// The size checks matter as much as the offsets, because the size is the stride of an array: were
// this 124, the second submesh would be read 4 bytes too late and the error would grow with each
// element.
static_assert(sizeof(SubMeshBlobAsset) == 120, "SubMeshBlobAsset size");
ASSET_BLOB_AT(SubMeshBlobAsset, material, 8);
ASSET_BLOB_AT(SubMeshBlobAsset, index_format, 32);
ASSET_BLOB_AT(SubMeshBlobAsset, aabb_min, 44);
ASSET_BLOB_AT(SubMeshBlobAsset, aabb_max, 56);
ASSET_BLOB_AT(SubMeshBlobAsset, uv_min, 68);
ASSET_BLOB_AT(SubMeshBlobAsset, uv_extent, 76);
ASSET_BLOB_AT(SubMeshBlobAsset, compressed_indices, 84);
ASSET_BLOB_AT(SubMeshBlobAsset, flags, 100);
ASSET_BLOB_AT(SubMeshBlobAsset, compressed_vertices, 104);
static_assert(sizeof(BlendshapeTargetSubmesh) == 64, "BlendshapeTargetSubmesh size");
ASSET_BLOB_AT(BlendshapeTargetSubmesh, compressed_indices, 32);
ASSET_BLOB_AT(BlendshapeTargetSubmesh, compressed_deltas, 48);
static_assert(sizeof(BlendshapeTarget) == 24, "BlendshapeTarget size");
static_assert(sizeof(MeshBlobAsset) == 108, "MeshBlobAsset size");
ASSET_BLOB_AT(MeshBlobAsset, submeshes, 8);
ASSET_BLOB_AT(MeshBlobAsset, blendshape_targets, 24);
ASSET_BLOB_AT(MeshBlobAsset, attach_joint_plus_one, 40);
ASSET_BLOB_AT(MeshBlobAsset, attach_local, 44);
static_assert(sizeof(JointBlobAsset) == 88, "JointBlobAsset size");
ASSET_BLOB_AT(JointBlobAsset, parent_index, 64);
ASSET_BLOB_AT(JointBlobAsset, children, 68);
ASSET_BLOB_AT(JointBlobAsset, bound_radius, 84);
static_assert(sizeof(SkinBindBlobAsset) == 72, "SkinBindBlobAsset size");
ASSET_BLOB_AT(SkinBindBlobAsset, joint, 64);
ASSET_BLOB_AT(SkinBindBlobAsset, bound_radius, 68);
static_assert(sizeof(ModelNodeBlobAsset) == 152, "ModelNodeBlobAsset size");
ASSET_BLOB_AT(ModelNodeBlobAsset, parent, 16);
ASSET_BLOB_AT(ModelNodeBlobAsset, local_position, 28);
ASSET_BLOB_AT(ModelNodeBlobAsset, model_position, 68);
ASSET_BLOB_AT(ModelNodeBlobAsset, attach_joint_plus_one, 108);
ASSET_BLOB_AT(ModelNodeBlobAsset, attach_scale, 140);
static_assert(sizeof(ModelBlobAsset) == 248, "ModelBlobAsset size");
ASSET_BLOB_AT(ModelBlobAsset, armature_transform, 56);
ASSET_BLOB_AT(ModelBlobAsset, armature_translation, 120);
ASSET_BLOB_AT(ModelBlobAsset, armature_rotation, 132);
ASSET_BLOB_AT(ModelBlobAsset, armature_scale, 148);
ASSET_BLOB_AT(ModelBlobAsset, meshes, 152);
ASSET_BLOB_AT(ModelBlobAsset, joints, 168);
ASSET_BLOB_AT(ModelBlobAsset, joint_names, 184);
ASSET_BLOB_AT(ModelBlobAsset, joint_order, 200);
ASSET_BLOB_AT(ModelBlobAsset, skin_binds, 216);
ASSET_BLOB_AT(ModelBlobAsset, nodes, 232);
// Fields without an offset line, such as width and height, are held only by their neighbours.
// Swapping two of equal size still compiles, so their order has to be kept by hand.
static_assert(sizeof(TextureBlobAsset) == 160, "TextureBlobAsset size");
ASSET_BLOB_AT(TextureBlobAsset, image, 56);
ASSET_BLOB_AT(TextureBlobAsset, format, 80);
ASSET_BLOB_AT(TextureBlobAsset, max_size, 104);
ASSET_BLOB_AT(TextureBlobAsset, alpha_unused, 108);
ASSET_BLOB_AT(TextureBlobAsset, orm_occlusion, 112);
ASSET_BLOB_AT(TextureBlobAsset, orm_mr, 136);
static_assert(sizeof(MaterialPropertyBlob) == 36, "MaterialPropertyBlob size");
ASSET_BLOB_AT(MaterialPropertyBlob, type, 8);
ASSET_BLOB_AT(MaterialPropertyBlob, texture, 12);
static_assert(sizeof(MaterialKeywordBlob) == 16, "MaterialKeywordBlob size");
static_assert(sizeof(MaterialQualityDropBlob) == 12, "MaterialQualityDropBlob size");
// The sum is 8 for source, 32 for eight 4-byte fields, 28 for blend, 16 for the two handles and 16
// for keywords. Without packing the handles would move from 68 to 72 and the check would fail.
static_assert(sizeof(MaterialPassBlob) == 100, "MaterialPassBlob size");
ASSET_BLOB_AT(MaterialPassBlob, phase, 8);
ASSET_BLOB_AT(MaterialPassBlob, blend, 40);
ASSET_BLOB_AT(MaterialPassBlob, material_shader_handle, 68);
ASSET_BLOB_AT(MaterialPassBlob, variant_handle, 76);
ASSET_BLOB_AT(MaterialPassBlob, keywords, 84);
static_assert(sizeof(MaterialBlobAsset) == 256, "MaterialBlobAsset size");
ASSET_BLOB_AT(MaterialBlobAsset, shader_source, 56);
ASSET_BLOB_AT(MaterialBlobAsset, material_shader_handle, 80);
ASSET_BLOB_AT(MaterialBlobAsset, variant_handle, 88);
ASSET_BLOB_AT(MaterialBlobAsset, motion_variant_handle, 96);
ASSET_BLOB_AT(MaterialBlobAsset, lod_fade_variant_handle, 104);
ASSET_BLOB_AT(MaterialBlobAsset, depth_test, 112);
ASSET_BLOB_AT(MaterialBlobAsset, is_transparent, 128);
ASSET_BLOB_AT(MaterialBlobAsset, alpha_cutoff, 132);
ASSET_BLOB_AT(MaterialBlobAsset, alpha_to_coverage, 136);
ASSET_BLOB_AT(MaterialBlobAsset, lod_fade, 140);
ASSET_BLOB_AT(MaterialBlobAsset, blend, 144);
ASSET_BLOB_AT(MaterialBlobAsset, depth_bias, 172);
// MaterialBlobAsset is not packed, and 180 is no multiple of 8, so this holds only while BlobPtr
// needs at most 4-byte alignment. Raising that to 8 would push the field to 184.
ASSET_BLOB_AT(MaterialBlobAsset, properties, 180);
ASSET_BLOB_AT(MaterialBlobAsset, keywords, 196);
ASSET_BLOB_AT(MaterialBlobAsset, passes, 212);
ASSET_BLOB_AT(MaterialBlobAsset, quality_drops, 228);
ASSET_BLOB_AT(MaterialBlobAsset, alpha_authoritative, 244);
ASSET_BLOB_AT(MaterialBlobAsset, sampler, 248);
static_assert(sizeof(ParticleMaterialBlobAsset) == 192, "ParticleMaterialBlobAsset size");
ASSET_BLOB_AT(ParticleMaterialBlobAsset, material_shader_handle, 80);
ASSET_BLOB_AT(ParticleMaterialBlobAsset, fog_clouds_variant_handle, 112);
ASSET_BLOB_AT(ParticleMaterialBlobAsset, depth_test, 120);
ASSET_BLOB_AT(ParticleMaterialBlobAsset, fog, 144);
ASSET_BLOB_AT(ParticleMaterialBlobAsset, blend, 148);
ASSET_BLOB_AT(ParticleMaterialBlobAsset, properties, 176);
static_assert(sizeof(AudioClipBlobAsset) == 96, "AudioClipBlobAsset size");
ASSET_BLOB_AT(AudioClipBlobAsset, file_format, 80);
ASSET_BLOB_AT(AudioClipBlobAsset, volume, 84);
ASSET_BLOB_AT(AudioClipBlobAsset, loop, 88);
static_assert(sizeof(HdrEnvironmentBlobAsset) == 96, "HdrEnvironmentBlobAsset size");
static_assert(sizeof(ReflectionProbeCaptureBlobAsset) == 88, "ReflectionProbeCaptureBlobAsset size");
ASSET_BLOB_AT(ReflectionProbeCaptureBlobAsset, face_size, 80);
ASSET_BLOB_AT(ReflectionProbeCaptureBlobAsset, capture_pre_exposure, 84);
static_assert(sizeof(SplatSceneBlobAsset) == 168, "SplatSceneBlobAsset size");
ASSET_BLOB_AT(SplatSceneBlobAsset, source, 80);
ASSET_BLOB_AT(SplatSceneBlobAsset, format, 88);
ASSET_BLOB_AT(SplatSceneBlobAsset, bounds_min, 112);
ASSET_BLOB_AT(SplatSceneBlobAsset, filter_3d_sigma, 136);
ASSET_BLOB_AT(SplatSceneBlobAsset, up_axis, 152);
ASSET_BLOB_AT(SplatSceneBlobAsset, lod_mode, 164);
static_assert(sizeof(FontStyleEntry) == 28, "FontStyleEntry size");
ASSET_BLOB_AT(FontStyleEntry, font, 4);
static_assert(sizeof(UIFontFamilyBlobAsset) == 80, "UIFontFamilyBlobAsset size");
ASSET_BLOB_AT(UIFontFamilyBlobAsset, styles, 64);
static_assert(sizeof(SceneChunkRef) == 52, "SceneChunkRef size");
ASSET_BLOB_AT(SceneChunkRef, chunk, 4);
ASSET_BLOB_AT(SceneChunkRef, bounds_min, 28);
ASSET_BLOB_AT(SceneChunkRef, bounds_max, 40);
static_assert(sizeof(SceneBlobAsset) == 80, "SceneBlobAsset size");
ASSET_BLOB_AT(SceneBlobAsset, chunks, 64);
static_assert(sizeof(SceneChunkColumn) == 32, "SceneChunkColumn size");
static_assert(sizeof(SceneChunkBlock) == 40, "SceneChunkBlock size");
ASSET_BLOB_AT(SceneChunkBlock, columns, 24);
static_assert(sizeof(PrefabFieldSpan) == 8, "PrefabFieldSpan size");
static_assert(sizeof(PrefabRemovedComponent) == 16, "PrefabRemovedComponent size");
static_assert(sizeof(PrefabOverrideBlob) == 56, "PrefabOverrideBlob size");
ASSET_BLOB_AT(PrefabOverrideBlob, row, 24);
ASSET_BLOB_AT(PrefabOverrideBlob, spans, 40);
static_assert(sizeof(PrefabInstanceBlob) == 64, "PrefabInstanceBlob size");
static_assert(sizeof(EntityChunkBlobAsset) == 112, "EntityChunkBlobAsset size");
static_assert(sizeof(PrefabBlobAsset) == 120, "PrefabBlobAsset size");
ASSET_BLOB_AT(PrefabBlobAsset, root_sid, 112);
ASSET_BLOB_AT(EntityChunkBlobAsset, blocks, 60);
ASSET_BLOB_AT(EntityChunkBlobAsset, external_stable_ids, 76);
ASSET_BLOB_AT(EntityChunkBlobAsset, instances, 92);
static_assert(sizeof(TerrainSplatmapBlob) == 24, "TerrainSplatmapBlob size");
static_assert(sizeof(TerrainLayerBlob) == 76, "TerrainLayerBlob size");
ASSET_BLOB_AT(TerrainLayerBlob, normal, 24);
ASSET_BLOB_AT(TerrainLayerBlob, mask, 48);
static_assert(sizeof(TerrainGrassLodBlob) == 72, "TerrainGrassLodBlob size");
ASSET_BLOB_AT(TerrainGrassLodBlob, generate_billboard, 24);
ASSET_BLOB_AT(TerrainGrassLodBlob, density_falloff_exp, 68);
static_assert(sizeof(TerrainGrassTypeBlob) == 116, "TerrainGrassTypeBlob size");
ASSET_BLOB_AT(TerrainGrassTypeBlob, density_map, 24);
ASSET_BLOB_AT(TerrainGrassTypeBlob, root_color, 76);
ASSET_BLOB_AT(TerrainGrassTypeBlob, lods, 100);
static_assert(sizeof(TerrainBlobAsset) == 160, "TerrainBlobAsset size");
ASSET_BLOB_AT(TerrainBlobAsset, world_width, 80);
ASSET_BLOB_AT(TerrainBlobAsset, splatmaps, 100);
ASSET_BLOB_AT(TerrainBlobAsset, layers, 116);
ASSET_BLOB_AT(TerrainBlobAsset, grass_tile_size, 132);
ASSET_BLOB_AT(TerrainBlobAsset, grass_types, 144);
static_assert(sizeof(VfxStopBlob) == 20, "VfxStopBlob size");
static_assert(sizeof(VfxElemBlob) == 392, "VfxElemBlob size");
ASSET_BLOB_AT(VfxElemBlob, additive, 28);
ASSET_BLOB_AT(VfxElemBlob, color, 32);
ASSET_BLOB_AT(VfxElemBlob, delay, 48);
ASSET_BLOB_AT(VfxElemBlob, size_linked, 96);
ASSET_BLOB_AT(VfxElemBlob, z_offset, 184);
ASSET_BLOB_AT(VfxElemBlob, trail_color, 320);
ASSET_BLOB_AT(VfxElemBlob, trail_fade_over_age, 364);
ASSET_BLOB_AT(VfxElemBlob, material, 368);
static_assert(sizeof(VfxBlobAsset) == 80, "VfxBlobAsset size");
ASSET_BLOB_AT(VfxBlobAsset, elements, 64);
#undef ASSET_BLOB_AT

// ---------------------------------------------------------------------------------------------
// Reflected types

extern const TypeInfo type_info_model_blob_asset, type_info_mesh_blob_asset, type_info_sub_mesh_blob_asset;
// A const object at namespace scope has internal linkage in C++ unless declared extern, so the
// file that defines these has to see the declarations, or repeat extern, for other files to link
// to them.
extern const TypeInfo type_info_joint_blob_asset, type_info_skin_bind_blob_asset, type_info_model_node_blob_asset;
extern const TypeInfo type_info_blendshape_target, type_info_blendshape_target_submesh;
extern const TypeInfo type_info_texture_blob_asset, type_info_material_blob_asset;
extern const TypeInfo type_info_material_property_blob, type_info_material_keyword_blob;
extern const TypeInfo type_info_material_pass_blob, type_info_material_quality_drop_blob;
extern const TypeInfo type_info_material_shader_blob_asset, type_info_material_shader_property_blob;
extern const TypeInfo type_info_particle_material_blob_asset, type_info_audio_clip_blob_asset;
extern const TypeInfo type_info_hdr_environment_blob_asset, type_info_reflection_probe_capture_blob_asset;
extern const TypeInfo type_info_splat_scene_blob_asset, type_info_ui_font_family_blob_asset;
extern const TypeInfo type_info_font_style_entry, type_info_scene_blob_asset, type_info_scene_chunk_ref;
extern const TypeInfo type_info_entity_chunk_blob_asset, type_info_prefab_blob_asset;
extern const TypeInfo type_info_terrain_blob_asset, type_info_vfx_blob_asset, type_info_vfx_elem_blob;

// Every record above as one table, for type_table_register.
const TypeInfo* const* asset_blob_reflect_types(u32* out_count);
