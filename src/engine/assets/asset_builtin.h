// Built-in blobs: complete cooked blobs held in the program's read-only data, one accessor each,
// for the renderer's start-up before any asset is read. They never pass through the asset
// system's entries and are never freed. Also the packing of compiled programs (SPIR-V) into a
// shader-variant blob, which the build uses to make the variant blobs.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"

// ---------------------------------------------------------------------------------------------
// Records (cooked layouts, little-endian)

// A shader's material property layout. 80 bytes before its array.
struct MaterialShaderBlobAsset {
  BlobAssetHeader header;
  u32 material_data_size;  // 32-bit words of a material's data block
  BlobPtr properties;      // MaterialShaderPropertyBlob, in declaration order
  u32 _pad;
};
static_assert(sizeof(MaterialShaderBlobAsset) == 80, "material shader layout");

// One property. 20 bytes, alignment 4.
struct MaterialShaderPropertyBlob {
  StringBlob name;
  u8 type;             // 0 float, 3 colour (vec4), 5 texture, ...
  u8 _pad0;
  u16 offset;          // in 32-bit words
  u8 default_texture;  // neutral-texture code
  u8 _pad1;
  u16 array_count;     // 0 for a single value
  u8 texture_kind;     // 0 2D, 1 cube, 2 2D array, 3 3D
  u8 alpha_is_data;
  u16 _pad2;
};
static_assert(sizeof(MaterialShaderPropertyBlob) == 20, "material shader property layout");

// A compiled vertex/fragment (or compute) program with its reflection. 280 bytes before its arrays.
struct ShaderVariantBlobAsset {
  BlobAssetHeader header;
  BlobPtr vs_bytecode, fs_bytecode, cs_bytecode;  // u8
  BlobPtr uniform_blocks, srv_buffers, uav_buffers, texture_bindings, sampler_bindings;
  u32 vertex_stride;
  BlobPtr vertex_attrs;
  u32 push_constants_size;
  u8 push_constants_stage;
  u8 _pad0[3];
  u32 push_constants_binding;
  u32 push_constants_base_instance;
  u32 thread_group_x, thread_group_y, thread_group_z;
  u32 has_srv_heap, has_vs, has_fs, has_cs;
  u32 fs_output_mask;
  u32 uses_view_index;
  u32 tile_input;
  BlobPtr srv_names;  // StringBlob
  u32 _pad1;
};
static_assert(sizeof(ShaderVariantBlobAsset) == 280, "shader variant layout");

// The SPIR-V magic number (first word of a module).
static constexpr u32 SPIRV_MAGIC = 0x07230203u;
// Program sections of a variant to pack.
struct ShaderVariantPackDesc {
  const u32* vs_spirv;
  u32 vs_size;  // bytes
  const u32* fs_spirv;
  u32 fs_size;
  u32 vertex_stride;
  u32 fs_output_mask;
  u32 uses_view_index;
};

// ---------------------------------------------------------------------------------------------
// Accessors (the same address on every call)

const MaterialShaderBlobAsset* builtin_standard_material_shader(void);
const MaterialShaderBlobAsset* builtin_sky_atmosphere_material_shader(void);
const MaterialShaderBlobAsset* builtin_skybox_material_shader(void);
const MaterialShaderBlobAsset* builtin_default_material_shader_blob(void);

// ---------------------------------------------------------------------------------------------
// Packing

// True when the bytes are a SPIR-V module: a whole number of words, at least the 5-word header,
// starting with the magic number.
bool spirv_module_check(const void* code, u32 size);
// Packs the programs into a finished ShaderVariantBlobAsset from `allocator` (size in *out_size);
// null (logged) when a program is not a SPIR-V module.
void* shader_variant_pack(const ShaderVariantPackDesc* desc, Allocator* allocator, u32* out_size);

// ---------------------------------------------------------------------------------------------
// The shader cook's reflection step (the build's cook tool)

// A static sampler's type (GpuSamplerType) by its variable name in the program; the rest are
// GPU_SAMPLER_LINEAR_CLAMP.
struct ShaderCookSampler {
  const char* name;
  u32 type;
};

// The programs of one variant (SPIR-V bytes; null when the stage is absent).
struct ShaderVariantCookDesc {
  const u32* vs_spirv;
  u32 vs_size;
  const u32* fs_spirv;
  u32 fs_size;
  const u32* cs_spirv;
  u32 cs_size;
  const ShaderCookSampler* samplers;
  u32 sampler_count;
};

// A ShaderVariantBlobAsset with the programs and the binding tables reflected from them (the
// engine's binding convention, shaders/qx_bindings.glsl): uniform blocks, read-only and writable
// storage buffers with their names, textures (the bindless array as BINDLESS, cubes as CUBE),
// samplers, vertex inputs, push constants and whether the vertex program reads gl_BaseInstance,
// the fragment outputs, gl_ViewIndex, the tile inputs and the workgroup size. Null (logged) when a
// program is not a readable SPIR-V module or none is given.
void* shader_variant_cook(const ShaderVariantCookDesc* desc, Allocator* allocator, u32* out_size);

// A MaterialShaderBlobAsset from the "@material <type> <name> [array=N] [default=N] [kind=N]
// [alpha_is_data]" lines of a program text, properties in line order at consecutive word offsets
// (types: float vec2 vec3 vec4 mat4 texture color3 color4 render_target uint). Null (logged with
// the line) for an unknown type or option, more than 64 properties or data past 65,535 words.
void* material_shader_cook(const char* source, u64 length, const char* source_name, Allocator* allocator, u32* out_size);

// The "@sampler <name> <type>" lines of a program text (type: linear nearest depth linear_clamp
// aniso nearest_clamp) into `out` (names copied from the allocator); the count written.
u32 shader_cook_samplers(const char* source, u64 length, ShaderCookSampler* out, u32 capacity, Allocator* allocator);
