/*
 * Describes the memory layout of the engine's asset blobs as constant data, so that generic code
 * can walk a blob without knowing its C++ type. Small helpers and macros turn struct members into
 * field records, and each list of records is wrapped with a name and size into a type record. Type
 * records point at one another for array elements and asset references, so a walk can start at a
 * model or a scene and descend to its smallest parts. A final table gathers the type records, and
 * one function hands it out. The records must follow the structs: a changed member needs its entry
 * here changed too.
 */
#include "engine/assets/asset_blobs.h"

#include <stddef.h>

// ---------------------------------------------------------------------------------------------
// Field helpers

static constexpr FieldInfo blob_string(FieldInfo f) {
  // The helpers take a FieldInfo by value and return an altered copy, so they can be nested inside
  // a constant initializer. This flag is set for single string members; arrays of strings carry a
  // string element code instead.
  f.is_string_blob = 1;
  return f;
}
// An array field needs two codes: its own field type says it is an array, and this one says what
// each element is.
static constexpr FieldInfo elements(FieldInfo f, u32 code) {
  f.element_field_type = code;
  return f;
}
// Attaches the list of named values to a field already described as an enum. The EnumInfo is held
// by pointer, so it must outlive the field; the ones used here are static.
static constexpr FieldInfo with_enum(FieldInfo f, const EnumInfo* e) {
  f.enum_info = e;
  return f;
}

// Fixes the member name to header, so a type that uses it must have a member of that name.
#define F_HEADER(T) REFLECT_FIELD_T(T, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header)
#define F_STR(T, m) blob_string(REFLECT_FIELD_T(T, m, FIELD_TYPE_STRING, &type_info_string_blob))
// target names the blob type the reference should lead to. A null target records that a reference
// is there without tying it to a type.
#define F_REF(T, m, target) REFLECT_FIELD_T(T, m, FIELD_TYPE_ASSET_REF, target)
// For arrays of structs: elem describes one element and the element code is FIELD_TYPE_STRUCT.
// Arrays of scalars go through F_ARR_OF with their own code, since an element such as a u32 has no
// fields to descend into.
#define F_ARR(T, m, elem) elements(REFLECT_FIELD_T(T, m, FIELD_TYPE_ARRAY, elem), FIELD_TYPE_STRUCT)
#define F_ARR_OF(T, m, elem, code) elements(REFLECT_FIELD_T(T, m, FIELD_TYPE_ARRAY, elem), code)
// Elements are string blobs with a string code, so each entry of the array can be treated as text
// and not as a plain struct.
#define F_STRS(T, m) elements(REFLECT_FIELD_T(T, m, FIELD_TYPE_ARRAY, &type_info_string_blob), FIELD_TYPE_STRING)
// Describes payloads as plain u8 elements. The tables record their extent but say nothing about
// the encoding inside.
#define F_BYTES(T, m) F_ARR_OF(T, m, &type_info_u8, FIELD_TYPE_U8)
#define F(T, m, code) REFLECT_FIELD(T, m, code)

static const EnumEntry k_property_type_entries[] = {
    {"MAT_PROP_FLOAT", 0},   {"MAT_PROP_VEC2", 1},   {"MAT_PROP_VEC3", 2},          {"MAT_PROP_VEC4", 3},
    {"MAT_PROP_MAT4", 4},    {"MAT_PROP_TEXTURE", 5}, {"MAT_PROP_COLOR3", 6},       {"MAT_PROP_COLOR4", 7},
    {"MAT_PROP_RENDER_TARGET", 8}, {"MAT_PROP_UINT", 9},
};
// The count is written by hand and must equal the number of entries above: ten, with values 0 to
// 9. These same values are the tags that choose a variant in k_property_variants, so a new
// property type needs an entry in both.
static const EnumInfo k_property_type_enum = {"MaterialPropertyType", 10, k_property_type_entries};
static const EnumEntry k_texture_format_entries[] = {
    {"TEX_FORMAT_RAW", 0},  {"TEX_FORMAT_RAW_R16", 1}, {"TEX_FORMAT_BC1", 2},  {"TEX_FORMAT_BC3", 3},
    {"TEX_FORMAT_BC5", 4},  {"TEX_FORMAT_BC7", 5},     {"TEX_FORMAT_ETC2", 6}, {"TEX_FORMAT_ASTC", 7},
    {"TEX_FORMAT_RGBA8", 8},
};
// Nine entries with values 0 to 8; the count has to grow along with the list.
static const EnumInfo k_texture_format_enum = {"TextureFormat", 9, k_texture_format_entries};
static const EnumEntry k_audio_format_entries[] = {
    {"AUDIO_FORMAT_WAV", 0}, {"AUDIO_FORMAT_OGG", 1}, {"AUDIO_FORMAT_QOA", 2}};
static const EnumInfo k_audio_format_enum = {"AudioFileFormat", 3, k_audio_format_entries};
// The values are not contiguous: 0, 1 and 12. Code that turns a value into a name has to compare
// values, because using 12 as an index would run past the three entries.
static const EnumEntry k_phase_entries[] = {{"RENDERER_PHASE_SHADOW", 0}, {"RENDERER_PHASE_HDR_OPAQUE", 1},
                                            {"RENDERER_PHASE_MOTION", 12}};
// The count is the number of entries, 3, and not the highest value plus one.
static const EnumInfo k_phase_enum = {"RendererPhase", 3, k_phase_entries};
static const EnumEntry k_quality_entries[] = {{"RENDERER_QUALITY_LOW", 0}, {"RENDERER_QUALITY_MEDIUM", 1},
                                              {"RENDERER_QUALITY_HIGH", 2}, {"RENDERER_QUALITY_ULTRA", 3}};
// The four levels run from 0 for low to 3 for ultra. A material's quality drops use this enum for
// their below field.
static const EnumInfo k_quality_enum = {"RendererQuality", 4, k_quality_entries};

// ---------------------------------------------------------------------------------------------
// Models

static const FieldInfo k_submesh_fields[] = {
    F_STR(SubMeshBlobAsset, name),
    F_REF(SubMeshBlobAsset, material, &type_info_material_blob_asset),
    F(SubMeshBlobAsset, index_format, FIELD_TYPE_U32),
    F(SubMeshBlobAsset, index_count, FIELD_TYPE_U32),
    F(SubMeshBlobAsset, vertex_count, FIELD_TYPE_U32),
    F(SubMeshBlobAsset, aabb_min, FIELD_TYPE_VEC3),
    F(SubMeshBlobAsset, aabb_max, FIELD_TYPE_VEC3),
    F(SubMeshBlobAsset, uv_min, FIELD_TYPE_VEC2),
    F(SubMeshBlobAsset, uv_extent, FIELD_TYPE_VEC2),
    F_BYTES(SubMeshBlobAsset, compressed_indices),
    F(SubMeshBlobAsset, flags, FIELD_TYPE_U32),
    F_BYTES(SubMeshBlobAsset, compressed_vertices),
};
// reflect_type ties a name and sizeof to the field list. Taking the size from the compiler and the
// count from array_count means that adding a field needs an edit in the list alone.
const TypeInfo type_info_sub_mesh_blob_asset =
    reflect_type("SubMeshBlobAsset", sizeof(SubMeshBlobAsset), 4, k_submesh_fields, array_count(k_submesh_fields));

// Morph deltas are stored per submesh. The minimum and extent are described as plain vectors
// beside two compressed byte arrays, whose contents the record leaves opaque.
static const FieldInfo k_bs_submesh_fields[] = {
    F(BlendshapeTargetSubmesh, submesh_index, FIELD_TYPE_U32),
    F(BlendshapeTargetSubmesh, affected_vertex_count, FIELD_TYPE_U32),
    F(BlendshapeTargetSubmesh, delta_min, FIELD_TYPE_VEC3),
    F(BlendshapeTargetSubmesh, delta_extent, FIELD_TYPE_VEC3),
    F_BYTES(BlendshapeTargetSubmesh, compressed_indices),
    F_BYTES(BlendshapeTargetSubmesh, compressed_deltas),
};
// This record is defined ahead of its user, though it need not be: it is not static, and records
// of that kind can be pointed at before their definition, as the scene chunk reference does below.
const TypeInfo type_info_blendshape_target_submesh = reflect_type(
    "BlendshapeTargetSubmesh", sizeof(BlendshapeTargetSubmesh), 4, k_bs_submesh_fields, array_count(k_bs_submesh_fields));

// The name matters at run time: animation_curve_remap_create compares it with the second name of
// each curve's pair to decide which target the curve drives.
static const FieldInfo k_bs_fields[] = {
    F_STR(BlendshapeTarget, name),
    F_ARR(BlendshapeTarget, submeshes, &type_info_blendshape_target_submesh),
};
const TypeInfo type_info_blendshape_target =
    reflect_type("BlendshapeTarget", sizeof(BlendshapeTarget), 4, k_bs_fields, array_count(k_bs_fields));

// Array order carries meaning here. Morph targets are numbered across the model by walking meshes
// in order and then blendshape_targets in order, so reordering either one changes the index of a
// target. The mesh name is what settles a target name found on several meshes.
static const FieldInfo k_mesh_fields[] = {
    F_STR(MeshBlobAsset, name),
    F_ARR(MeshBlobAsset, submeshes, &type_info_sub_mesh_blob_asset),
    F_ARR(MeshBlobAsset, blendshape_targets, &type_info_blendshape_target),
    F(MeshBlobAsset, attach_joint_plus_one, FIELD_TYPE_U32),
    F(MeshBlobAsset, attach_local, FIELD_TYPE_MAT4),
};
const TypeInfo type_info_mesh_blob_asset =
    reflect_type("MeshBlobAsset", sizeof(MeshBlobAsset), 4, k_mesh_fields, array_count(k_mesh_fields));

// parent_index is signed because the animation code uses -1 for a joint without a parent. children
// holds plain u32 values, so it takes an explicit element code and not the struct form.
static const FieldInfo k_joint_fields[] = {
    F(JointBlobAsset, inverse_bind_matrix, FIELD_TYPE_MAT4),
    F(JointBlobAsset, parent_index, FIELD_TYPE_I32),
    F_ARR_OF(JointBlobAsset, children, &type_info_u32, FIELD_TYPE_U32),
    F(JointBlobAsset, bound_radius, FIELD_TYPE_F32),
};
// bound_radius reaches animation_poses_to_matrices, which multiplies it by the joint's accumulated
// scale to grow the pose bounds. A joint of radius 0.5 at scale 2 contributes a sphere of radius
// 1.
const TypeInfo type_info_joint_blob_asset =
    reflect_type("JointBlobAsset", sizeof(JointBlobAsset), 4, k_joint_fields, array_count(k_joint_fields));

// A skin bind pairs a joint with a further inverse bind matrix. Its skinning matrix is written
// after those of the joints: with 40 joints, bind 2 lands in slot 42. Here joint is unsigned, so
// no negative marker exists and a value at or above the joint count is out of range.
static const FieldInfo k_skin_bind_fields[] = {
    F(SkinBindBlobAsset, inverse_bind_matrix, FIELD_TYPE_MAT4),
    F(SkinBindBlobAsset, joint, FIELD_TYPE_U32),
    F(SkinBindBlobAsset, bound_radius, FIELD_TYPE_F32),
};
const TypeInfo type_info_skin_bind_blob_asset = reflect_type("SkinBindBlobAsset", sizeof(SkinBindBlobAsset), 4,
                                                             k_skin_bind_fields, array_count(k_skin_bind_fields));

// Three sets of position, rotation and scale are kept per node: local, model and attach. Rotations
// are described as four-component vectors and scales as three, unlike the single armature scale of
// a model. parent is signed while mesh is unsigned.
static const FieldInfo k_node_fields[] = {
    F_STR(ModelNodeBlobAsset, name),
    F_STR(ModelNodeBlobAsset, extras),
    F(ModelNodeBlobAsset, parent, FIELD_TYPE_I32),
    F(ModelNodeBlobAsset, mesh, FIELD_TYPE_U32),
    F(ModelNodeBlobAsset, flags, FIELD_TYPE_U32),
    F(ModelNodeBlobAsset, local_position, FIELD_TYPE_VEC3),
    F(ModelNodeBlobAsset, local_rotation, FIELD_TYPE_VEC4),
    F(ModelNodeBlobAsset, local_scale, FIELD_TYPE_VEC3),
    F(ModelNodeBlobAsset, model_position, FIELD_TYPE_VEC3),
    F(ModelNodeBlobAsset, model_rotation, FIELD_TYPE_VEC4),
    F(ModelNodeBlobAsset, model_scale, FIELD_TYPE_VEC3),
    F(ModelNodeBlobAsset, attach_joint_plus_one, FIELD_TYPE_U32),
    F(ModelNodeBlobAsset, attach_position, FIELD_TYPE_VEC3),
    F(ModelNodeBlobAsset, attach_rotation, FIELD_TYPE_VEC4),
    F(ModelNodeBlobAsset, attach_scale, FIELD_TYPE_VEC3),
};
const TypeInfo type_info_model_node_blob_asset =
    reflect_type("ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset), 4, k_node_fields, array_count(k_node_fields));

// joint_names runs parallel to joints: entry i names joint i, and the remap leaves joints past its
// end unmatched. joint_order holds joint indices, and the palette code walks it expecting a parent
// ahead of its children; a joint whose parent has not been visited yet is placed under the
// armature root.
static const FieldInfo k_model_fields[] = {
    F_HEADER(ModelBlobAsset),
    F(ModelBlobAsset, armature_transform, FIELD_TYPE_MAT4),
    F(ModelBlobAsset, armature_translation, FIELD_TYPE_VEC3),
    F(ModelBlobAsset, armature_rotation, FIELD_TYPE_VEC4),
    F(ModelBlobAsset, armature_scale, FIELD_TYPE_F32),
    F_ARR(ModelBlobAsset, meshes, &type_info_mesh_blob_asset),
    F_ARR(ModelBlobAsset, joints, &type_info_joint_blob_asset),
    F_STRS(ModelBlobAsset, joint_names),
    F_ARR_OF(ModelBlobAsset, joint_order, &type_info_u32, FIELD_TYPE_U32),
    F_ARR(ModelBlobAsset, skin_binds, &type_info_skin_bind_blob_asset),
    F_ARR(ModelBlobAsset, nodes, &type_info_model_node_blob_asset),
};
// The third argument is 8 for blob types that begin with a header and 4 for the types nested
// inside them. The pattern holds through the whole set, so a new type should follow its kind.
const TypeInfo type_info_model_blob_asset =
    reflect_type("ModelBlobAsset", sizeof(ModelBlobAsset), 8, k_model_fields, array_count(k_model_fields));

// ---------------------------------------------------------------------------------------------
// Textures

static const FieldInfo k_texture_fields[] = {
    F_HEADER(TextureBlobAsset),
    F_REF(TextureBlobAsset, image, nullptr),
    with_enum(F(TextureBlobAsset, format, FIELD_TYPE_ENUM), &k_texture_format_enum),
    F(TextureBlobAsset, width, FIELD_TYPE_U32),
    F(TextureBlobAsset, height, FIELD_TYPE_U32),
    F(TextureBlobAsset, is_srgb, FIELD_TYPE_BOOL),
    F(TextureBlobAsset, has_alpha, FIELD_TYPE_BOOL),
    F(TextureBlobAsset, has_alpha_cutoff, FIELD_TYPE_BOOL),
    F(TextureBlobAsset, max_size, FIELD_TYPE_U32),
    F(TextureBlobAsset, alpha_unused, FIELD_TYPE_BOOL),
    F_REF(TextureBlobAsset, orm_occlusion, nullptr),
    F_REF(TextureBlobAsset, orm_mr, nullptr),
};
// The three references, image, orm_occlusion and orm_mr, have no target type, so a walk ends at
// them. format is the one field with named values; the sizes are plain integers.
const TypeInfo type_info_texture_blob_asset =
    reflect_type("TextureBlobAsset", sizeof(TextureBlobAsset), 8, k_texture_fields, array_count(k_texture_fields));

// ---------------------------------------------------------------------------------------------
// Materials

static const UnionVariant k_property_variants[] = {
    {"f", FIELD_TYPE_F32, 4, &type_info_f32, MAT_PROP_FLOAT},
    {"v2", FIELD_TYPE_VEC2, 8, &type_info_v2, MAT_PROP_VEC2},
    {"v3", FIELD_TYPE_VEC3, 12, &type_info_v3, MAT_PROP_VEC3},
    {"v4", FIELD_TYPE_VEC4, 16, &type_info_v4, MAT_PROP_VEC4},
    {"_temp_mat4", FIELD_TYPE_VEC4, 16, &type_info_v4, MAT_PROP_MAT4},
    {"texture", FIELD_TYPE_ASSET_REF, 24, &type_info_texture_blob_asset, MAT_PROP_TEXTURE},
    {"c3", FIELD_TYPE_STRUCT, 16, &type_info_color_f32, MAT_PROP_COLOR3},
    {"c4", FIELD_TYPE_STRUCT, 16, &type_info_color_f32, MAT_PROP_COLOR4},
    {"rt", FIELD_TYPE_ASSET_REF, 24, &type_info_texture_blob_asset, MAT_PROP_RENDER_TARGET},
    {"u", FIELD_TYPE_U32, 4, &type_info_u32, MAT_PROP_UINT},
};
// Each variant lists a member, its code, its size and the tag that selects it, with one variant
// per tag from 0 to 9. Several tags share a representation: both colour tags use the 16-byte
// colour struct, texture and render target use the same 24-byte reference, and the matrix tag is
// described as a 16-byte vec4.
static const UnionInfo k_property_union = {array_count(k_property_variants), k_property_variants};
// Describes the value part of a material property as one union field. Members of a union share a
// starting offset, so the offset of texture serves for the others, and 24 is the size of the
// largest variant.
static constexpr FieldInfo property_value_field() {
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(MaterialPropertyBlob, texture), 24);
  f.union_info = &k_property_union;
  // The tag is given as a position in k_property_fields: name is 0, type is 1 and the value is 2.
  // Placing a field ahead of type without changing this number would make the wrong field choose
  // the variant.
  f.tag_field = 1;
  return f;
}
// Order matters in this list, because the union field finds its tag by position. A property of
// type MAT_PROP_VEC3, for example, has tag 2 and so is read as the 12-byte v3 variant.
static const FieldInfo k_property_fields[] = {
    F_STR(MaterialPropertyBlob, name),
    with_enum(F(MaterialPropertyBlob, type, FIELD_TYPE_ENUM), &k_property_type_enum),
    property_value_field(),
};
const TypeInfo type_info_material_property_blob = reflect_type("MaterialPropertyBlob", sizeof(MaterialPropertyBlob), 4,
                                                               k_property_fields, array_count(k_property_fields));

static const FieldInfo k_keyword_fields[] = {F_STR(MaterialKeywordBlob, name), F_STR(MaterialKeywordBlob, value)};
// Here the field count is a literal 2, as in several short records below. A field added to the
// list is not picked up until that number changes as well.
const TypeInfo type_info_material_keyword_blob =
    reflect_type("MaterialKeywordBlob", sizeof(MaterialKeywordBlob), 4, k_keyword_fields, 2);

// Pairs a keyword with a quality level. The level uses the named quality values, so it is checked
// against four entries and not treated as a free number.
static const FieldInfo k_drop_fields[] = {
    F_STR(MaterialQualityDropBlob, keyword),
    with_enum(F(MaterialQualityDropBlob, below, FIELD_TYPE_ENUM), &k_quality_enum),
};
const TypeInfo type_info_material_quality_drop_blob =
    reflect_type("MaterialQualityDropBlob", sizeof(MaterialQualityDropBlob), 4, k_drop_fields, 2);

// A pass repeats much of the state a material holds, such as culling, depth and blend, and adds
// its own source, phase and keywords. blend is opaque: its bytes are covered but not described
// further. order is signed, so negative values can be stored.
static const FieldInfo k_pass_fields[] = {
    F_STR(MaterialPassBlob, source),
    with_enum(F(MaterialPassBlob, phase, FIELD_TYPE_ENUM), &k_phase_enum),
    F(MaterialPassBlob, order, FIELD_TYPE_I32),
    F(MaterialPassBlob, state_mask, FIELD_TYPE_U32),
    F(MaterialPassBlob, cull_mode, FIELD_TYPE_U32),
    F(MaterialPassBlob, depth_compare, FIELD_TYPE_U32),
    F(MaterialPassBlob, depth_write, FIELD_TYPE_BOOL),
    F(MaterialPassBlob, depth_bias, FIELD_TYPE_F32),
    F(MaterialPassBlob, slope_scaled_depth_bias, FIELD_TYPE_F32),
    F(MaterialPassBlob, blend, FIELD_TYPE_OPAQUE),
    F(MaterialPassBlob, material_shader_handle, FIELD_TYPE_HANDLE),
    F(MaterialPassBlob, variant_handle, FIELD_TYPE_HANDLE),
    F_ARR(MaterialPassBlob, keywords, &type_info_material_keyword_blob),
};
const TypeInfo type_info_material_pass_blob =
    reflect_type("MaterialPassBlob", sizeof(MaterialPassBlob), 4, k_pass_fields, array_count(k_pass_fields));

// Properties, keywords, passes and quality drops are arrays of records described above, so a walk
// reaches the textures of a material through the tagged union of each property. shader_source has
// no target type, and the variant fields are handles, not references.
static const FieldInfo k_material_fields[] = {
    F_HEADER(MaterialBlobAsset),
    F_REF(MaterialBlobAsset, shader_source, nullptr),
    F(MaterialBlobAsset, material_shader_handle, FIELD_TYPE_HANDLE),
    F(MaterialBlobAsset, variant_handle, FIELD_TYPE_HANDLE),
    F(MaterialBlobAsset, motion_variant_handle, FIELD_TYPE_HANDLE),
    F(MaterialBlobAsset, lod_fade_variant_handle, FIELD_TYPE_HANDLE),
    F(MaterialBlobAsset, depth_test, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, depth_write, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, depth_compare, FIELD_TYPE_U32),
    F(MaterialBlobAsset, cull_mode, FIELD_TYPE_U32),
    F(MaterialBlobAsset, is_transparent, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, alpha_cutoff, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, alpha_to_coverage, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, lod_fade, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, blend, FIELD_TYPE_OPAQUE),
    F(MaterialBlobAsset, depth_bias, FIELD_TYPE_F32),
    F(MaterialBlobAsset, slope_scaled_depth_bias, FIELD_TYPE_F32),
    F_ARR(MaterialBlobAsset, properties, &type_info_material_property_blob),
    F_ARR(MaterialBlobAsset, keywords, &type_info_material_keyword_blob),
    F_ARR(MaterialBlobAsset, passes, &type_info_material_pass_blob),
    F_ARR(MaterialBlobAsset, quality_drops, &type_info_material_quality_drop_blob),
    F(MaterialBlobAsset, alpha_authoritative, FIELD_TYPE_BOOL),
    F(MaterialBlobAsset, sampler, FIELD_TYPE_U32),
};
const TypeInfo type_info_material_blob_asset =
    reflect_type("MaterialBlobAsset", sizeof(MaterialBlobAsset), 8, k_material_fields, array_count(k_material_fields));

// This describes a slot that a shader offers, not a value that a material sets. Its type is a bare
// u8 without an enum list, unlike the type of a material property, so a walk sees a number and no
// names. The narrow u8 and u16 codes must match the widths of the struct members.
static const FieldInfo k_shader_property_fields[] = {
    F_STR(MaterialShaderPropertyBlob, name),
    F(MaterialShaderPropertyBlob, type, FIELD_TYPE_U8),
    F(MaterialShaderPropertyBlob, offset, FIELD_TYPE_U16),
    F(MaterialShaderPropertyBlob, default_texture, FIELD_TYPE_U8),
    F(MaterialShaderPropertyBlob, array_count, FIELD_TYPE_U16),
    F(MaterialShaderPropertyBlob, texture_kind, FIELD_TYPE_U8),
    F(MaterialShaderPropertyBlob, alpha_is_data, FIELD_TYPE_U8),
};
const TypeInfo type_info_material_shader_property_blob =
    reflect_type("MaterialShaderPropertyBlob", sizeof(MaterialShaderPropertyBlob), 4, k_shader_property_fields,
                 array_count(k_shader_property_fields));

static const FieldInfo k_shader_fields[] = {
    F_HEADER(MaterialShaderBlobAsset),
    F(MaterialShaderBlobAsset, material_data_size, FIELD_TYPE_U32),
    F_ARR(MaterialShaderBlobAsset, properties, &type_info_material_shader_property_blob),
};
// The literal 3 covers the header, the data size and the property array.
const TypeInfo type_info_material_shader_blob_asset =
    reflect_type("MaterialShaderBlobAsset", sizeof(MaterialShaderBlobAsset), 8, k_shader_fields, 3);

// Particle materials use the same property record as ordinary materials, so a change to
// k_property_fields or the union affects both. They have no keyword or pass arrays, and each of
// their variants has a separate handle.
static const FieldInfo k_particle_fields[] = {
    F_HEADER(ParticleMaterialBlobAsset),
    F_REF(ParticleMaterialBlobAsset, source, nullptr),
    F(ParticleMaterialBlobAsset, material_shader_handle, FIELD_TYPE_HANDLE),
    F(ParticleMaterialBlobAsset, sim_variant_handle, FIELD_TYPE_HANDLE),
    F(ParticleMaterialBlobAsset, render_variant_handle, FIELD_TYPE_HANDLE),
    F(ParticleMaterialBlobAsset, fog_variant_handle, FIELD_TYPE_HANDLE),
    F(ParticleMaterialBlobAsset, fog_clouds_variant_handle, FIELD_TYPE_HANDLE),
    F(ParticleMaterialBlobAsset, depth_test, FIELD_TYPE_BOOL),
    F(ParticleMaterialBlobAsset, depth_write, FIELD_TYPE_BOOL),
    F(ParticleMaterialBlobAsset, depth_compare, FIELD_TYPE_U32),
    F(ParticleMaterialBlobAsset, cull_mode, FIELD_TYPE_U32),
    F(ParticleMaterialBlobAsset, is_transparent, FIELD_TYPE_BOOL),
    F(ParticleMaterialBlobAsset, alpha_cutoff, FIELD_TYPE_BOOL),
    F(ParticleMaterialBlobAsset, fog, FIELD_TYPE_BOOL),
    F(ParticleMaterialBlobAsset, blend, FIELD_TYPE_OPAQUE),
    F_ARR(ParticleMaterialBlobAsset, properties, &type_info_material_property_blob),
};
const TypeInfo type_info_particle_material_blob_asset =
    reflect_type("ParticleMaterialBlobAsset", sizeof(ParticleMaterialBlobAsset), 8, k_particle_fields,
                 array_count(k_particle_fields));

// ---------------------------------------------------------------------------------------------
// Data files

static const FieldInfo k_audio_fields[] = {
    F_HEADER(AudioClipBlobAsset),
    F_REF(AudioClipBlobAsset, audio, nullptr),
    with_enum(F(AudioClipBlobAsset, file_format, FIELD_TYPE_ENUM), &k_audio_format_enum),
    F(AudioClipBlobAsset, volume, FIELD_TYPE_F32),
    F(AudioClipBlobAsset, loop, FIELD_TYPE_BOOL),
};
// file_format is limited to the three named values 0 to 2, while the audio reference itself is
// untyped, so the format has to be read from this record and not from the reference.
const TypeInfo type_info_audio_clip_blob_asset =
    reflect_type("AudioClipBlobAsset", sizeof(AudioClipBlobAsset), 8, k_audio_fields, array_count(k_audio_fields));

// environment is one opaque member: its size counts towards the record, but a walk has no fields
// to visit inside it. The cubemap is reached through an untyped reference.
static const FieldInfo k_hdr_fields[] = {
    F_HEADER(HdrEnvironmentBlobAsset),
    F_REF(HdrEnvironmentBlobAsset, cubemap, nullptr),
    F(HdrEnvironmentBlobAsset, environment, FIELD_TYPE_OPAQUE),
};
const TypeInfo type_info_hdr_environment_blob_asset =
    reflect_type("HdrEnvironmentBlobAsset", sizeof(HdrEnvironmentBlobAsset), 8, k_hdr_fields, 3);

static const FieldInfo k_probe_fields[] = {
    F_HEADER(ReflectionProbeCaptureBlobAsset),
    F_REF(ReflectionProbeCaptureBlobAsset, faces, nullptr),
    F(ReflectionProbeCaptureBlobAsset, face_size, FIELD_TYPE_U32),
    F(ReflectionProbeCaptureBlobAsset, capture_pre_exposure, FIELD_TYPE_F32),
};
// The count of 4 matches the header, the faces reference, the face size and the exposure.
const TypeInfo type_info_reflection_probe_capture_blob_asset =
    reflect_type("ReflectionProbeCaptureBlobAsset", sizeof(ReflectionProbeCaptureBlobAsset), 8, k_probe_fields, 4);

// The bulk of a splat scene sits behind the untyped payload reference; the remaining fields are a
// string and fixed-size values. format, quality and lod_mode are plain u32 fields with no enum
// attached, so nothing here limits their range.
static const FieldInfo k_splat_fields[] = {
    F_HEADER(SplatSceneBlobAsset),
    F_REF(SplatSceneBlobAsset, payload, nullptr),
    F_STR(SplatSceneBlobAsset, source),
    F(SplatSceneBlobAsset, format, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, quality, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, splat_count, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, chunk_count, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, sh_degree, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, antialiased, FIELD_TYPE_BOOL),
    F(SplatSceneBlobAsset, bounds_min, FIELD_TYPE_VEC3),
    F(SplatSceneBlobAsset, bounds_max, FIELD_TYPE_VEC3),
    F(SplatSceneBlobAsset, filter_3d_sigma, FIELD_TYPE_F32),
    F(SplatSceneBlobAsset, leaf_splat_count, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, block_count, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, lod_levels, FIELD_TYPE_U32),
    F(SplatSceneBlobAsset, up_axis, FIELD_TYPE_VEC3),
    F(SplatSceneBlobAsset, lod_mode, FIELD_TYPE_U32),
};
const TypeInfo type_info_splat_scene_blob_asset =
    reflect_type("SplatSceneBlobAsset", sizeof(SplatSceneBlobAsset), 8, k_splat_fields, array_count(k_splat_fields));

// ---------------------------------------------------------------------------------------------
// Fonts, scenes, entity chunks, prefabs

static const FieldInfo k_style_fields[] = {
    F(FontStyleEntry, weight, FIELD_TYPE_U16),
    F(FontStyleEntry, italic, FIELD_TYPE_U8),
    F(FontStyleEntry, width, FIELD_TYPE_U8),
    F_REF(FontStyleEntry, font, nullptr),
};
// A style holds its weight in 16 bits and its italic and width in 8 bits each, followed by an
// untyped font reference. Styles exist as elements of a family and so have no header.
const TypeInfo type_info_font_style_entry =
    reflect_type("FontStyleEntry", sizeof(FontStyleEntry), 4, k_style_fields, array_count(k_style_fields));

static const FieldInfo k_family_fields[] = {
    F_HEADER(UIFontFamilyBlobAsset),
    F_STR(UIFontFamilyBlobAsset, family_name),
    F_ARR(UIFontFamilyBlobAsset, styles, &type_info_font_style_entry),
};
// One family holds any number of styles, each with its own font reference, so a walk has to visit
// the array to find every font the family depends on.
const TypeInfo type_info_ui_font_family_blob_asset =
    reflect_type("UIFontFamilyBlobAsset", sizeof(UIFontFamilyBlobAsset), 8, k_family_fields, 3);

// Refers to the entity chunk record, which is defined further down. That works because the record
// is not static; the chunk's own building blocks are static and so must come before their users.
static const FieldInfo k_chunk_ref_fields[] = {
    F(SceneChunkRef, flags, FIELD_TYPE_U32),
    F_REF(SceneChunkRef, chunk, &type_info_entity_chunk_blob_asset),
    F(SceneChunkRef, bounds_min, FIELD_TYPE_VEC3),
    F(SceneChunkRef, bounds_max, FIELD_TYPE_VEC3),
};
const TypeInfo type_info_scene_chunk_ref =
    reflect_type("SceneChunkRef", sizeof(SceneChunkRef), 4, k_chunk_ref_fields, array_count(k_chunk_ref_fields));

// A scene stores references to chunks and not the chunks themselves. Each entry carries flags and
// bounds beside its reference, so these can be read without following it to the entities.
static const FieldInfo k_scene_fields[] = {
    F_HEADER(SceneBlobAsset),
    F_STR(SceneBlobAsset, scene_dir),
    F_ARR(SceneBlobAsset, chunks, &type_info_scene_chunk_ref),
};
const TypeInfo type_info_scene_blob_asset = reflect_type("SceneBlobAsset", sizeof(SceneBlobAsset), 8, k_scene_fields, 3);

// The data array is described as bytes, because the layout of a column's rows depends on the
// component named by stable_type_hash and is not known to this record. A walk can check where the
// bytes lie but not what they hold.
static const FieldInfo k_column_fields[] = {
    F(SceneChunkColumn, stable_type_hash, FIELD_TYPE_U64),
    F(SceneChunkColumn, data_size, FIELD_TYPE_U32),
    F(SceneChunkColumn, flags, FIELD_TYPE_U32),
    F_BYTES(SceneChunkColumn, data),
};
// This record and the other static ones cannot be named from another source file. They are still
// reachable, through the records that use them and through k_blob_types.
static const TypeInfo type_info_scene_chunk_column =
    reflect_type("SceneChunkColumn", sizeof(SceneChunkColumn), 4, k_column_fields, array_count(k_column_fields));

// A block groups entities: the stable ids are a plain u64 array and the component data is a set of
// columns. The tables do not tie the length of stable_ids to entity_count, so a reader that relies
// on the two agreeing must check it.
static const FieldInfo k_block_fields[] = {
    F(SceneChunkBlock, entity_count, FIELD_TYPE_U32),
    F(SceneChunkBlock, prefab_dep, FIELD_TYPE_U32),
    F_ARR_OF(SceneChunkBlock, stable_ids, &type_info_u64, FIELD_TYPE_U64),
    F_ARR(SceneChunkBlock, columns, &type_info_scene_chunk_column),
};
static const TypeInfo type_info_scene_chunk_block =
    reflect_type("SceneChunkBlock", sizeof(SceneChunkBlock), 4, k_block_fields, array_count(k_block_fields));

// A span is an offset and a size, used as the element of an override's spans array.
static const FieldInfo k_span_fields[] = {F(PrefabFieldSpan, offset, FIELD_TYPE_U32), F(PrefabFieldSpan, size, FIELD_TYPE_U32)};
static const TypeInfo type_info_prefab_field_span = reflect_type("PrefabFieldSpan", sizeof(PrefabFieldSpan), 4, k_span_fields, 2);

// Identifies a component by a pair of 64-bit values, the target's id and the component's hash, the
// same pair that begins an override.
static const FieldInfo k_removed_fields[] = {F(PrefabRemovedComponent, target_sid, FIELD_TYPE_U64),
                                             F(PrefabRemovedComponent, component_hash, FIELD_TYPE_U64)};
static const TypeInfo type_info_prefab_removed_component =
    reflect_type("PrefabRemovedComponent", sizeof(PrefabRemovedComponent), 4, k_removed_fields, 2);

// An override carries a row of bytes along with a list of spans. As with a chunk column, the row
// is untyped here and component_hash says what it belongs to. Neither data_size nor the spans are
// tied to the length of row by this record.
static const FieldInfo k_override_fields[] = {
    F(PrefabOverrideBlob, target_sid, FIELD_TYPE_U64),
    F(PrefabOverrideBlob, component_hash, FIELD_TYPE_U64),
    F(PrefabOverrideBlob, data_size, FIELD_TYPE_U32),
    F(PrefabOverrideBlob, flags, FIELD_TYPE_U32),
    F_BYTES(PrefabOverrideBlob, row),
    F_ARR(PrefabOverrideBlob, spans, &type_info_prefab_field_span),
};
static const TypeInfo type_info_prefab_override_blob =
    reflect_type("PrefabOverrideBlob", sizeof(PrefabOverrideBlob), 4, k_override_fields, array_count(k_override_fields));

// The two kinds of removal differ in shape: removed is a plain array of u64 values, while
// removed_components needs the struct that pairs a target with a component hash. Overrides nest
// two levels deep, from the instance to the override and on to its spans.
static const FieldInfo k_instance_fields[] = {
    F(PrefabInstanceBlob, instance_sid, FIELD_TYPE_U64),
    F(PrefabInstanceBlob, prefab_dep, FIELD_TYPE_U32),
    F_ARR(PrefabInstanceBlob, overrides, &type_info_prefab_override_blob),
    F_ARR_OF(PrefabInstanceBlob, removed, &type_info_u64, FIELD_TYPE_U64),
    F_ARR(PrefabInstanceBlob, removed_components, &type_info_prefab_removed_component),
};
static const TypeInfo type_info_prefab_instance_blob =
    reflect_type("PrefabInstanceBlob", sizeof(PrefabInstanceBlob), 4, k_instance_fields, array_count(k_instance_fields));

// Entities come in two forms: blocks hold them directly and instances describe prefabs with their
// changes. external_stable_ids is a plain id array beside them. Both scenes and prefabs use this
// record, so a change to it reaches the two.
static const FieldInfo k_entity_chunk_fields[] = {
    F_HEADER(EntityChunkBlobAsset),
    F(EntityChunkBlobAsset, entity_count, FIELD_TYPE_U32),
    F_ARR(EntityChunkBlobAsset, blocks, &type_info_scene_chunk_block),
    F_ARR_OF(EntityChunkBlobAsset, external_stable_ids, &type_info_u64, FIELD_TYPE_U64),
    F_ARR(EntityChunkBlobAsset, instances, &type_info_prefab_instance_blob),
};
const TypeInfo type_info_entity_chunk_blob_asset = reflect_type(
    "EntityChunkBlobAsset", sizeof(EntityChunkBlobAsset), 8, k_entity_chunk_fields, array_count(k_entity_chunk_fields));

// The name, the offset 0 and the size are given directly and not taken from a member. The
// description therefore holds just as long as PrefabBlobAsset starts with the members of
// EntityChunkBlobAsset in the same order; anything placed ahead of them would shift every field
// read through it.
static constexpr FieldInfo prefab_chunk_field() {
  // The prefab's first bytes are an entity chunk, header included.
  return reflect_field("chunk", FIELD_TYPE_STRUCT, 0, sizeof(EntityChunkBlobAsset), &type_info_entity_chunk_blob_asset);
}
// No separate header entry is listed, since the header belongs to the embedded chunk and a second
// one would describe the same bytes twice.
static const FieldInfo k_prefab_fields[] = {prefab_chunk_field(), F(PrefabBlobAsset, root_sid, FIELD_TYPE_U64)};
const TypeInfo type_info_prefab_blob_asset = reflect_type("PrefabBlobAsset", sizeof(PrefabBlobAsset), 8, k_prefab_fields, 2);

// ---------------------------------------------------------------------------------------------
// Terrain

static const FieldInfo k_splatmap_fields[] = {F_REF(TerrainSplatmapBlob, texture, &type_info_texture_blob_asset)};
static const TypeInfo type_info_terrain_splatmap_blob =
    reflect_type("TerrainSplatmapBlob", sizeof(TerrainSplatmapBlob), 4, k_splatmap_fields, 1);

// The three references of a layer all expect a texture blob, so a reference to some other asset
// type can be told apart from a valid one.
static const FieldInfo k_layer_fields[] = {
    F_REF(TerrainLayerBlob, albedo, &type_info_texture_blob_asset),
    F_REF(TerrainLayerBlob, normal, &type_info_texture_blob_asset),
    F_REF(TerrainLayerBlob, mask, &type_info_texture_blob_asset),
    F(TerrainLayerBlob, uv_scale, FIELD_TYPE_F32),
};
static const TypeInfo type_info_terrain_layer_blob =
    reflect_type("TerrainLayerBlob", sizeof(TerrainLayerBlob), 4, k_layer_fields, array_count(k_layer_fields));

// A level can refer to a whole model, which links terrain back to the model records above. The
// billboard fields sit beside that reference in every level, whether or not generate_billboard is
// set, because the layout is fixed.
static const FieldInfo k_grass_lod_fields[] = {
    F_REF(TerrainGrassLodBlob, model, &type_info_model_blob_asset),
    F(TerrainGrassLodBlob, generate_billboard, FIELD_TYPE_BOOL),
    F(TerrainGrassLodBlob, billboard_width, FIELD_TYPE_F32),
    F(TerrainGrassLodBlob, billboard_height, FIELD_TYPE_F32),
    F(TerrainGrassLodBlob, billboard_uv_min, FIELD_TYPE_VEC2),
    F(TerrainGrassLodBlob, billboard_uv_extent, FIELD_TYPE_VEC2),
    F(TerrainGrassLodBlob, min_view_distance, FIELD_TYPE_F32),
    F(TerrainGrassLodBlob, max_view_distance, FIELD_TYPE_F32),
    F(TerrainGrassLodBlob, instances_per_tile_max, FIELD_TYPE_U32),
    F(TerrainGrassLodBlob, instances_per_tile_min, FIELD_TYPE_U32),
    F(TerrainGrassLodBlob, density_falloff_exp, FIELD_TYPE_F32),
};
static const TypeInfo type_info_terrain_grass_lod_blob =
    reflect_type("TerrainGrassLodBlob", sizeof(TerrainGrassLodBlob), 4, k_grass_lod_fields, array_count(k_grass_lod_fields));

// The levels of detail are nested here, so following a terrain to all its models means walking
// grass_types and then lods. alpha_cutoff is a float in this record, while the material record has
// a boolean of the same name; the two must not be treated alike.
static const FieldInfo k_grass_type_fields[] = {
    F_REF(TerrainGrassTypeBlob, albedo, &type_info_texture_blob_asset),
    F_REF(TerrainGrassTypeBlob, density_map, &type_info_texture_blob_asset),
    F(TerrainGrassTypeBlob, density_channel, FIELD_TYPE_U32),
    F(TerrainGrassTypeBlob, scale_xz_min, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, scale_xz_max, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, scale_y_min, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, scale_y_max, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, alpha_cutoff, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, wind_response, FIELD_TYPE_F32),
    F(TerrainGrassTypeBlob, root_color, FIELD_TYPE_VEC3),
    F(TerrainGrassTypeBlob, tip_color, FIELD_TYPE_VEC3),
    F_ARR(TerrainGrassTypeBlob, lods, &type_info_terrain_grass_lod_blob),
};
static const TypeInfo type_info_terrain_grass_type_blob = reflect_type(
    "TerrainGrassTypeBlob", sizeof(TerrainGrassTypeBlob), 4, k_grass_type_fields, array_count(k_grass_type_fields));

// The heightmap, splatmaps, layers and grass types all lead to texture blobs, directly or through
// nested arrays. tile_size is a u32 whereas grass_tile_size is a float, so each needs its own
// code.
static const FieldInfo k_terrain_fields[] = {
    F_HEADER(TerrainBlobAsset),
    F_REF(TerrainBlobAsset, heightmap, &type_info_texture_blob_asset),
    F(TerrainBlobAsset, world_width, FIELD_TYPE_F32),
    F(TerrainBlobAsset, world_depth, FIELD_TYPE_F32),
    F(TerrainBlobAsset, height_scale, FIELD_TYPE_F32),
    F(TerrainBlobAsset, tile_size, FIELD_TYPE_U32),
    F(TerrainBlobAsset, max_lod, FIELD_TYPE_U32),
    F_ARR(TerrainBlobAsset, splatmaps, &type_info_terrain_splatmap_blob),
    F_ARR(TerrainBlobAsset, layers, &type_info_terrain_layer_blob),
    F(TerrainBlobAsset, grass_tile_size, FIELD_TYPE_F32),
    F(TerrainBlobAsset, grass_view_distance, FIELD_TYPE_F32),
    F(TerrainBlobAsset, grass_density_scale, FIELD_TYPE_F32),
    F_ARR(TerrainBlobAsset, grass_types, &type_info_terrain_grass_type_blob),
};
const TypeInfo type_info_terrain_blob_asset =
    reflect_type("TerrainBlobAsset", sizeof(TerrainBlobAsset), 8, k_terrain_fields, array_count(k_terrain_fields));

// ---------------------------------------------------------------------------------------------
// Effects

static const FieldInfo k_stop_fields[] = {
    F(VfxStopBlob, t, FIELD_TYPE_F32),
    REFLECT_FIELD_T(VfxStopBlob, color, FIELD_TYPE_STRUCT, &type_info_color_f32),
};
// A stop places a colour at a position t. The colour is an embedded struct and not a reference,
// which is why its field uses the struct code with the colour type attached.
static const TypeInfo type_info_vfx_stop_blob = reflect_type("VfxStopBlob", sizeof(VfxStopBlob), 4, k_stop_fields, 2);

// The element's numeric fields are the renderer's; validation needs the references and the array.
static const FieldInfo k_elem_fields[] = {
    F(VfxElemBlob, kind, FIELD_TYPE_U32),
    F_REF(VfxElemBlob, texture, &type_info_texture_blob_asset),
    F(VfxElemBlob, additive, FIELD_TYPE_F32),
    F_ARR(VfxElemBlob, color, &type_info_vfx_stop_blob),
    F_REF(VfxElemBlob, material, &type_info_particle_material_blob_asset),
};
// The field list is partial while the size is the full sizeof, so arrays of elements are still
// stepped through correctly. A member that holds a new reference or array must be added to the
// list, or a walk will pass over it.
const TypeInfo type_info_vfx_elem_blob =
    reflect_type("VfxElemBlob", sizeof(VfxElemBlob), 4, k_elem_fields, array_count(k_elem_fields));

// The effect itself holds a name and its elements. Textures and particle materials are reached
// through the elements, so an effect with an empty array refers to no other asset.
static const FieldInfo k_vfx_fields[] = {
    F_HEADER(VfxBlobAsset),
    F_STR(VfxBlobAsset, name),
    F_ARR(VfxBlobAsset, elements, &type_info_vfx_elem_blob),
};
const TypeInfo type_info_vfx_blob_asset = reflect_type("VfxBlobAsset", sizeof(VfxBlobAsset), 8, k_vfx_fields, 3);

// ---------------------------------------------------------------------------------------------
// Table

static const TypeInfo* const k_blob_types[] = {
    &type_info_model_blob_asset,
    &type_info_mesh_blob_asset,
    &type_info_sub_mesh_blob_asset,
    &type_info_blendshape_target,
    &type_info_blendshape_target_submesh,
    &type_info_joint_blob_asset,
    &type_info_skin_bind_blob_asset,
    &type_info_model_node_blob_asset,
    &type_info_texture_blob_asset,
    &type_info_material_blob_asset,
    &type_info_material_property_blob,
    &type_info_material_keyword_blob,
    &type_info_material_pass_blob,
    &type_info_material_quality_drop_blob,
    &type_info_material_shader_blob_asset,
    &type_info_material_shader_property_blob,
    &type_info_particle_material_blob_asset,
    &type_info_audio_clip_blob_asset,
    &type_info_hdr_environment_blob_asset,
    &type_info_reflection_probe_capture_blob_asset,
    &type_info_splat_scene_blob_asset,
    &type_info_ui_font_family_blob_asset,
    &type_info_font_style_entry,
    &type_info_scene_blob_asset,
    &type_info_scene_chunk_ref,
    &type_info_entity_chunk_blob_asset,
    &type_info_scene_chunk_block,
    &type_info_scene_chunk_column,
    &type_info_prefab_instance_blob,
    &type_info_prefab_override_blob,
    &type_info_prefab_field_span,
    &type_info_prefab_removed_component,
    &type_info_prefab_blob_asset,
    &type_info_terrain_blob_asset,
    &type_info_terrain_splatmap_blob,
    &type_info_terrain_layer_blob,
    &type_info_terrain_grass_type_blob,
    &type_info_terrain_grass_lod_blob,
    &type_info_vfx_blob_asset,
    &type_info_vfx_elem_blob,
    &type_info_vfx_stop_blob,
};

// Returns the records in table order and writes their number through out_count, which must not be
// null. The table is static and constant, so the pointer stays valid for the life of the program
// and must not be freed. It includes nested types along with top-level ones, so an entry is not
// necessarily an asset with a header. A new type has to be added to k_blob_types to be listed.
const TypeInfo* const* asset_blob_reflect_types(u32* out_count) {
  *out_count = array_count(k_blob_types);
  return k_blob_types;
}
