// Shader reflection: a cooked variant's programs and reflected bindings read into a pipeline
// description, and a shader's material property layout into a material description (the
// material's drawable part is built from it with the materials, material_from_desc). Cooked
// shaders come from mods and peers, so arrays beyond the description's capacities are cut
// (logged) instead of overrunning it.
#include <string.h>

#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

// Turns cooked shader blobs into the renderer's descriptions. shader_variant_blob_validate checks
// that a variant's arrays and names lie inside its bytes; shader_blob_read_reflection does no such
// range checks itself, so validation has to come first. The binding tables are copied into fixed
// arrays, but program code stays a pointer, so the blob must outlive the description.
// material_desc_from_shader_blob does the same kind of translation for a material's properties,
// dropping those that do not fit.
static const char* RCH = "rendering";

// The asset system's material readers (engine/assets/asset_callbacks.h, whose enumerations the
// renderer's header also declares).
u32 material_property_word_count(u32 type, u32 array_count);
u64 shader_keywords_hash(const char* const* list, u32 count);

// A BlobPtr or StringBlob field inside the blob whose target range [at, at + bytes) must also lie
// inside it.
static bool range_inside(const u8* base, u64 size, const void* field, i32 offset, u64 bytes, u32 align) {
  // Offsets count from the field itself, not from the blob's start: a field at byte 40 with offset
  // 100 points at byte 140. The length is compared with what remains after that point, so no sum
  // can overflow, and the check of the start before it keeps the subtraction from wrapping.
  u64 f = (u64)((const u8*)field - base);
  i64 at = (i64)f + offset;
  return at >= 0 && (u64)at <= size && bytes <= size - (u64)at && ((u64)at % align) == 0;
}

// The size is compared with the struct before anything is read, since every later check reads
// fields of it. Empty arrays pass without a look at their offset or type.
bool shader_variant_blob_validate(const void* data, u64 size) {
  if (!data || size < sizeof(ShaderVariantBlobAsset) || !blob_header_check(data, size)) return false;
  const u8* base = (const u8*)data;
  const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)data;
  struct Array {
    const BlobPtr* ptr;
    const char* type;
    u32 size, align;
  };
  // Each row names the element type, its size in bytes and its alignment. The rows must agree with
  // the types the reader below asks for, so a changed struct needs both places updated.
  const Array arrays[] = {
      {&v->vs_bytecode, "u8", 1, 1},
      {&v->fs_bytecode, "u8", 1, 1},
      {&v->cs_bytecode, "u8", 1, 1},
      {&v->uniform_blocks, "GpuUniformBlockDesc", 20, 4},
      {&v->srv_buffers, "GpuStructuredBufferDesc", 20, 4},
      {&v->uav_buffers, "GpuStructuredBufferDesc", 20, 4},
      {&v->texture_bindings, "GpuTextureBindingDesc", 32, 4},
      {&v->sampler_bindings, "GpuSamplerBindingDesc", 20, 4},
      {&v->vertex_attrs, "GpuVertexAttr", 12, 4},
      {&v->srv_names, "StringBlob", 8, 4},
  };
  for (const Array& a : arrays) {
    if (a.ptr->size == 0) continue;
    // The byte size must be a whole number of elements: 50 bytes of 20-byte elements is refused.
    if (a.ptr->type_size != a.size || a.ptr->size % a.size || a.ptr->typehash != reflect_typehash(a.type)) return false;
    if (!range_inside(base, size, a.ptr, a.ptr->offset, a.ptr->size, a.align)) return false;
  }
  // Every name: inside the blob with its NUL.
  const StringBlob* names = (const StringBlob*)((const u8*)&v->srv_names + v->srv_names.offset);
  // The array's size is in bytes and a StringBlob takes 8, so 24 bytes hold three names. The
  // entries are read only here, after the loop above has shown that the array lies inside the
  // blob.
  for (u32 i = 0; v->srv_names.size && i < v->srv_names.size / 8; i++) {
    if (names[i].len == 0) continue;
    // Widened to 64 bits before the NUL is added, so a length of 0xFFFFFFFF cannot wrap to 0 and
    // pass.
    if (!range_inside(base, size, &names[i], names[i].offset, (u64)names[i].len + 1, 1)) return false;
    if (((const char*)&names[i] + names[i].offset)[names[i].len] != 0) return false;
  }
  return true;
}

template <typename T>
static const T* blob_array(const BlobPtr* p, const char* type, u32* count) {
  return (const T*)blob_ptr_get(p, type, sizeof(T), count);
}

// Limits a count to the capacity of its fixed array. ok is only ever cleared, so one flag gathers
// the result of a series of calls: 40 texture bindings with a cap of 32 give 32 and leave ok
// false.
static u32 cut(u32 count, u32 cap, const char* name, const char* what, bool* ok) {
  if (count <= cap) return count;
  LOG_ERROR(RCH, "shader '%': % % reflected, at most %; the rest are dropped", name ? name : "?", count, what, cap);
  *ok = false;
  return cap;
}

// False means that some array was cut; the description is still filled in completely with what
// fitted.
bool shader_blob_read_reflection(const ShaderVariantBlobAsset* b, const char* name, const MaterialRasterState* raster,
                                 GpuPipelineDesc* d) {
  // 1. Everything but the name pointer starts at zero.
  memset((u8*)d + sizeof(d->name), 0, sizeof(*d) - sizeof(d->name));
  d->name = name;
  bool ok = true;
  u32 n = 0;
  // 2. Programs.
  if (b->has_vs) {
    const u8* code = blob_array<u8>(&b->vs_bytecode, "u8", &n);
    d->vs_code = code;
    d->vs_code_len = code ? n : 0;
  }
  if (b->has_fs) {
    const u8* code = blob_array<u8>(&b->fs_bytecode, "u8", &n);
    d->fs_code = code;
    d->fs_code_len = code ? n : 0;
  }
  // 3. Fixed state.
  d->cull_mode = raster->cull_mode;
  d->depth_test = raster->depth_test;
  d->depth_write = raster->depth_write;
  // 4. Uniform blocks.
  const GpuUniformBlockDesc* ub = blob_array<GpuUniformBlockDesc>(&b->uniform_blocks, "GpuUniformBlockDesc", &n);
  d->uniform_block_count = cut(n, 32, name, "uniform blocks", &ok);
  if (ub) memcpy(d->uniform_blocks, ub, d->uniform_block_count * sizeof(*ub));
  // 5. Structured buffers with their names.
  const GpuStructuredBufferDesc* sb = blob_array<GpuStructuredBufferDesc>(&b->srv_buffers, "GpuStructuredBufferDesc", &n);
  d->srv_buffer_count = cut(n, 32, name, "storage buffers", &ok);
  if (sb) memcpy(d->srv_buffers, sb, d->srv_buffer_count * sizeof(*sb));
  u32 name_count = 0;
  // Names pair with buffers by index in the blob's order, so they have to be attached before the
  // sort. A missing or empty name becomes null.
  const StringBlob* names = blob_array<StringBlob>(&b->srv_names, "StringBlob", &name_count);
  for (u32 i = 0; i < d->srv_buffer_count; i++)
    d->srv_names[i] = names && i < name_count && names[i].len ? blob_string_get(&names[i]) : nullptr;
  // 6. Sorted by binding (insertion sort: equal bindings keep their order).
  for (u32 i = 1; i < d->srv_buffer_count; i++) {
    GpuStructuredBufferDesc v = d->srv_buffers[i];
    const char* vn = d->srv_names[i];
    u32 j = i;
    // The strict comparison stops at an equal binding, which keeps the order stable: bindings 5,
    // 2, 5 become 2, 5, 5 with the first 5 still ahead. Each name moves along with its buffer.
    for (; j > 0 && d->srv_buffers[j - 1].binding > v.binding; j--) {
      d->srv_buffers[j] = d->srv_buffers[j - 1];
      d->srv_names[j] = d->srv_names[j - 1];
    }
    d->srv_buffers[j] = v;
    d->srv_names[j] = vn;
  }
  // 7. Textures and samplers.
  const GpuTextureBindingDesc* tb = blob_array<GpuTextureBindingDesc>(&b->texture_bindings, "GpuTextureBindingDesc", &n);
  d->texture_binding_count = cut(n, 32, name, "texture bindings", &ok);
  if (tb) memcpy(d->texture_bindings, tb, d->texture_binding_count * sizeof(*tb));
  const GpuSamplerBindingDesc* sm = blob_array<GpuSamplerBindingDesc>(&b->sampler_bindings, "GpuSamplerBindingDesc", &n);
  d->sampler_binding_count = cut(n, 16, name, "sampler bindings", &ok);
  if (sm) memcpy(d->sampler_bindings, sm, d->sampler_binding_count * sizeof(*sm));
  // 8. Vertex layout.
  d->vertex_layout.stride = b->vertex_stride;
  const GpuVertexAttr* va = blob_array<GpuVertexAttr>(&b->vertex_attrs, "GpuVertexAttr", &n);
  d->vertex_layout.attr_count = cut(n, 8, name, "vertex attributes", &ok);
  if (va) memcpy(d->vertex_layout.attrs, va, d->vertex_layout.attr_count * sizeof(*va));
  // 9. The rest.
  d->push_constants_size = b->push_constants_size;
  d->push_constants_stage = b->push_constants_stage;
  d->push_constants_binding = b->push_constants_binding;
  d->push_constants_base_instance = b->push_constants_base_instance;
  d->has_srv_heap = b->has_srv_heap;
  d->fs_output_mask = b->fs_output_mask;
  d->uses_view_index = b->uses_view_index;
  d->tile_input = b->tile_input;
  return ok;
}

// Set desc->pipeline.name before the call if the log should name the shader; nothing else in desc
// is read as input.
void material_desc_from_shader_blob(MaterialDesc* desc, const MaterialShaderBlobAsset* shader) {
  desc->material_data_size = shader->material_data_size;
  desc->property_count = 0;
  u32 n = 0;
  const MaterialShaderPropertyBlob* props =
      (const MaterialShaderPropertyBlob*)blob_ptr_get(&shader->properties, "MaterialShaderPropertyBlob", 20, &n);
  const char* shader_name = desc->pipeline.name ? desc->pipeline.name : "?";
  bool reported = false;
  for (u32 i = 0; props && i < n; i++) {
    const MaterialShaderPropertyBlob& b = props[i];
    const char* name = blob_string_get(&b.name);
    u32 words = material_property_word_count(b.type, b.array_count);
    // Offset, word count and data size are all in u32s. With a data size of 16, a 4-word property
    // at offset 12 fits exactly, while at 14 it would end at 18 and is dropped. The 64-bit sum
    // keeps a huge offset from wrapping round to a small one.
    if ((u64)b.offset + words > shader->material_data_size) {
      // A setter would write into the next material's slice or past the buffer.
      if (!reported)
        LOG_ERROR(RCH, "material shader '%': property '%' at u32 offset % (% u32s) is past its data size %; dropped",
                  shader_name, name, b.offset, words, shader->material_data_size);
      reported = true;
      continue;
    }
    // Only kept properties count towards the limit. Both kinds of drop share one flag, so a shader
    // logs just its first dropped property.
    if (desc->property_count == MATERIAL_MAX_PROPERTIES) {
      if (!reported)
        LOG_ERROR(RCH, "material shader '%': property '%' is past the 64 a material holds; dropped", shader_name, name);
      reported = true;
      continue;
    }
    // The slot is taken after both checks, so the kept properties stay contiguous and in blob
    // order.
    MaterialPropertyDesc& p = desc->properties[desc->property_count++];
    memset(&p, 0, sizeof(p));
    p.name = name;
    p.type = b.type;
    p.offset = b.offset;
    p.default_texture = b.default_texture;
    p.array_count = b.array_count;
    p.texture_kind = b.texture_kind;
    p.semantic = MAT_SEMANTIC_NONE;
  }
}

