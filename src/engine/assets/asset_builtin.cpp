/*
 * Builds four material shader blobs during compilation and packs vertex and fragment SPIR-V into a
 * shader variant blob at run time. In the first part material_shader_size measures a property
 * table, its result becomes the template argument of build_material_shader, and the accessors
 * return the finished bytes cast to the blob type. The second part checks both programs, then
 * copies them through a blob builder working in temporary memory and finishes into the caller's
 * allocator.
 */
#include "engine/assets/asset_builtin.h"

#include <string.h>

#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Material shader blobs, laid out at compile time

namespace {

// One row of a property table. The codes are those of MaterialShaderPropertyBlob; its array_count
// and alpha_is_data have no column here and stay zero in the output.
struct PropSpec {
  const char* name;
  u8 type;
  u16 offset;
  u8 default_texture;
  u8 texture_kind;
};

constexpr u32 cstrlen(const char* s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

// Must count the same parts that build_material_shader lays out, because a write past the end of
// the array stops compilation. For k_sky_props: 80 + 2 * 20 + 16 + 25 = 161, rounded up to 176.
template <u32 P>
constexpr u32 material_shader_size(const PropSpec (&props)[P]) {
  u32 n = sizeof(MaterialShaderBlobAsset) + P * sizeof(MaterialShaderPropertyBlob);
  for (u32 i = 0; i < P; ++i) n += cstrlen(props[i].name) + 1;
  return (n + 15) & ~15u;
}
constexpr u32 material_shader_size_empty() { return sizeof(MaterialShaderBlobAsset); }

// The alignment allows b to be read through a blob struct pointer; a bare byte array would
// guarantee only 1.
template <u32 N>
struct alignas(16) BlobBytes {
  u8 b[N];
};

// Writes the low byte first, using shifts because constant evaluation permits neither memcpy nor
// pointer casts. The value 17 over 4 bytes becomes 17, 0, 0, 0.
template <u32 N>
constexpr void put(BlobBytes<N>& out, u32 at, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) out.b[at + i] = (u8)(v >> (8 * i));
}

template <u32 N>
constexpr void put_header(BlobBytes<N>& out, const char* type_name) {
  const char magic[8] = {0, 'Q', 'A', 'S', 'S', 'E', 'T', 0};
  for (u32 i = 0; i < 8; ++i) out.b[i] = (u8)magic[i];
  put(out, offsetof(BlobAssetHeader, asset_size), N, 8);
  put(out, offsetof(BlobAssetHeader, asset_type_hash), reflect_typehash(type_name), 8);
  put(out, offsetof(BlobAssetHeader, version), BLOB_ASSET_VERSION, 4);
}

template <u32 N, u32 P>
constexpr BlobBytes<N> build_material_shader(u32 data_size, const PropSpec (&props)[P]) {
  BlobBytes<N> out{};
  put_header(out, "MaterialShaderBlobAsset");
  put(out, offsetof(MaterialShaderBlobAsset, material_data_size), data_size, 4);
  constexpr u32 ptr_at = offsetof(MaterialShaderBlobAsset, properties);
  constexpr u32 first = sizeof(MaterialShaderBlobAsset);
  // The offset counts from the pointer field itself, not from the blob's start: 80 - 60 = 20. The
  // next word is the array's size in bytes, not its element count.
  put(out, ptr_at + 0, (u32)(first - ptr_at), 4);
  put(out, ptr_at + 4, P * sizeof(MaterialShaderPropertyBlob), 4);
  put(out, ptr_at + 8, sizeof(MaterialShaderPropertyBlob), 4);
  put(out, ptr_at + 12, reflect_typehash("MaterialShaderPropertyBlob"), 4);
  u32 text = first + P * sizeof(MaterialShaderPropertyBlob);
  for (u32 i = 0; i < P; ++i) {
    u32 rec = first + i * sizeof(MaterialShaderPropertyBlob);
    u32 len = cstrlen(props[i].name);
    // Name offsets count from their own record. In the sky blob the records sit at 80 and 100 and
    // the names at 120 and 136, giving 40 and 36.
    put(out, rec + 0, (u32)(text - rec), 4);
    put(out, rec + 4, len, 4);
    put(out, rec + 8, props[i].type, 1);
    put(out, rec + 10, props[i].offset, 2);
    put(out, rec + 12, props[i].default_texture, 1);
    put(out, rec + 16, props[i].texture_kind, 1);
    for (u32 c = 0; c < len; ++c) out.b[text + c] = (u8)props[i].name[c];
    // The skipped byte is still zero from the initialisation of out, so it terminates the name.
    text += len + 1;
  }
  return out;
}

// The properties field stays zero, so this blob has no properties and no material data.
constexpr BlobBytes<sizeof(MaterialShaderBlobAsset)> build_empty_material_shader() {
  BlobBytes<sizeof(MaterialShaderBlobAsset)> out{};
  put_header(out, "MaterialShaderBlobAsset");
  return out;
}

// Offsets are in words: a colour takes four and the other types here one, so color fills 0 to 3
// and metallic sits at 4. The last property is at 16, hence the 17 passed to
// build_material_shader, which must be changed by hand along with the table.
constexpr PropSpec k_standard_props[] = {
    {"color", 3, 0, 0, 0},
    {"metallic", 0, 4, 0, 0},
    {"smoothness", 0, 5, 0, 0},
    {"emission_color", 3, 6, 0, 0},
    {"emission_intensity", 0, 10, 0, 0},
    {"albedo", 5, 11, 1, 0},
    {"normal_map", 5, 12, 2, 0},
    {"orm_map", 5, 13, 4, 0},
    {"occlusion_strength", 0, 14, 0, 0},
    {"alpha_cutoff_offset", 0, 15, 0, 0},
    {"emission_map", 5, 16, 1, 0},
};
constexpr PropSpec k_sky_props[] = {
    {"qx_sky_view_lut", 5, 0, 3, 0},
    {"qx_sky_transmittance_lut", 5, 1, 1, 0},
};
constexpr PropSpec k_skybox_props[] = {
    {"tint", 3, 0, 0, 0},
    {"intensity", 0, 4, 0, 0},
    {"cubemap", 5, 5, 0, 1},
};

constexpr u32 k_standard_size = material_shader_size(k_standard_props);
constexpr u32 k_sky_size = material_shader_size(k_sky_props);
constexpr u32 k_skybox_size = material_shader_size(k_skybox_props);

constexpr BlobBytes<k_standard_size> k_standard = build_material_shader<k_standard_size>(17, k_standard_props);
constexpr BlobBytes<k_sky_size> k_sky = build_material_shader<k_sky_size>(2, k_sky_props);
constexpr BlobBytes<k_skybox_size> k_skybox = build_material_shader<k_skybox_size>(6, k_skybox_props);
constexpr BlobBytes<sizeof(MaterialShaderBlobAsset)> k_empty = build_empty_material_shader();

}  // namespace

const MaterialShaderBlobAsset* builtin_standard_material_shader(void) {
  return (const MaterialShaderBlobAsset*)k_standard.b;
}
const MaterialShaderBlobAsset* builtin_sky_atmosphere_material_shader(void) {
  return (const MaterialShaderBlobAsset*)k_sky.b;
}
const MaterialShaderBlobAsset* builtin_skybox_material_shader(void) {
  return (const MaterialShaderBlobAsset*)k_skybox.b;
}
const MaterialShaderBlobAsset* builtin_default_material_shader_blob(void) {
  return (const MaterialShaderBlobAsset*)k_empty.b;
}

// ---------------------------------------------------------------------------------------------
// Shader variants

bool spirv_module_check(const void* code, u32 size) {
  // Testing the size first keeps the four-byte read below within the buffer.
  if (!code || size < 20 || size % 4 != 0) return false;
  u32 magic;
  memcpy(&magic, code, 4);
  return magic == SPIRV_MAGIC;
}

static void put_bytes(BlobBuilder* b, BlobPtr* field, const void* bytes, u32 size) {
  if (!size) return;
  u8* p = (u8*)blob_builder_alloc(b, size, 4);
  memcpy(p, bytes, size);
  blob_builder_record(b, &field->offset, p);
  field->size = size;
  field->type_size = 1;
  field->typehash = reflect_typehash("u8");
}

void* shader_variant_pack(const ShaderVariantPackDesc* desc, Allocator* allocator, u32* out_size) {
  if (!spirv_module_check(desc->vs_spirv, desc->vs_size) || !spirv_module_check(desc->fs_spirv, desc->fs_size)) {
    LOG_ERROR("assets", "shader_variant_pack: a program is not a SPIR-V module (vertex % bytes, fragment % bytes)",
              desc->vs_size, desc->fs_size);
    return nullptr;
  }
  ThreadContext* ctx = tctx_get();
  BlobBuilder b;
  blob_builder_begin(&b, ctx ? ctx->temp[1] : tctx_fallback_arena());
  ShaderVariantBlobAsset* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
  put_bytes(&b, &v->vs_bytecode, desc->vs_spirv, desc->vs_size);
  put_bytes(&b, &v->fs_bytecode, desc->fs_spirv, desc->fs_size);
  v->vertex_stride = desc->vertex_stride;
  v->has_vs = 1;
  v->has_fs = 1;
  v->fs_output_mask = desc->fs_output_mask;
  v->uses_view_index = desc->uses_view_index;
  // Runs after both programs are added, since b.size grows with each allocation and the header
  // needs the final value.
  blob_header_fill(&v->header, "ShaderVariantBlobAsset", b.size);
  u32 size = b.size;
  void* out = blob_builder_finish(&b, allocator);
  blob_builder_end(&b);
  *out_size = size;
  return out;
}
