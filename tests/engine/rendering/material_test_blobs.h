// Cooked shader blobs made in the materials tests: a variant of the material test programs with
// its reflection (one storage block "_MaterialData", one root constant) made by the shader cook,
// and builders for hand-made variants and material shaders.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"

#ifndef QX_MATERIAL_TEST_SHADER_DIR
#error "QX_MATERIAL_TEST_SHADER_DIR names the compiled material test programs"
#endif

// A file that cannot be opened gives an empty vector, the same result as an empty file, so callers
// cannot tell the two apart.
static inline std::vector<u8> mt_read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Appends arrays after a fixed-size root record and points its BlobPtr fields at them.
struct BlobWriter {
  std::vector<u8> bytes;
  // The root record starts zeroed, so root fields that no later step writes read as 0.
  explicit BlobWriter(u32 root_size) : bytes(root_size, 0) {}
  void align8() {
    while (bytes.size() % 8) bytes.push_back(0);
  }
  // Offsets are relative to the BlobPtr field itself, not to the blob's start: with a 64-byte root
  // and a field at 16, the first array lands at 64 and the stored offset is 48. The second member
  // is a size in bytes, so count times type_size.
  void array(u32 field_offset, const char* type, u32 type_size, const void* data, u32 count) {
    align8();
    u32 at = (u32)bytes.size();
    bytes.insert(bytes.end(), (const u8*)data, (const u8*)data + (u64)type_size * count);
    BlobPtr p = {(i32)(at - field_offset), type_size * count, type_size, reflect_typehash(type)};
    // An empty array stores offset 0 and size 0 but keeps its element size and type hash.
    if (!count) p = BlobPtr{0, 0, type_size, reflect_typehash(type)};
    // The field is addressed only after the insert, because growing the vector may move its
    // storage.
    memcpy(&bytes[field_offset], &p, sizeof(p));
  }
  // Strings after the arrays: each StringBlob at `field` points at its text.
  void strings(u32 field_offset, const std::vector<std::string>& texts) {
    std::vector<StringBlob> blobs(texts.size());
    // Reserves zeroed 8-byte records first; the loop below fills each one in once its text's
    // position is known.
    array(field_offset, "StringBlob", 8, blobs.data(), (u32)blobs.size());
    BlobPtr p;
    memcpy(&p, &bytes[field_offset], sizeof(p));
    u32 first = field_offset + p.offset;
    for (u32 i = 0; i < texts.size(); i++) {
      u32 at = (u32)bytes.size();
      bytes.insert(bytes.end(), texts[i].begin(), texts[i].end());
      bytes.push_back(0);
      // Each offset counts from its own record. With first = 64 and texts "ab" and "c", the texts
      // land at 80 and 83, giving offsets 80 - 64 = 16 and 83 - 72 = 11. The size leaves out the
      // terminator, and an empty text gets offset 0.
      StringBlob s = {texts[i].empty() ? 0 : (i32)(at - (first + 8 * i)), (u32)texts[i].size()};
      memcpy(&bytes[first + 8 * i], &s, 8);
    }
  }
};

struct VariantSpec {
  std::vector<u8> vs, fs;
  std::vector<GpuUniformBlockDesc> uniforms;
  std::vector<GpuStructuredBufferDesc> buffers;
  std::vector<std::string> buffer_names;
  std::vector<GpuTextureBindingDesc> textures;
  std::vector<GpuSamplerBindingDesc> samplers;
  std::vector<GpuVertexAttr> attrs;
  u32 push_constants_size = 0, push_constants_stage = 0, has_srv_heap = 0, fs_output_mask = 1;
};

// Arrays and strings are appended first and the scalar root fields set last, through a pointer
// that further appends could leave dangling.
static inline std::vector<u8> mt_variant_blob(const VariantSpec& s) {
  BlobWriter w(sizeof(ShaderVariantBlobAsset));
  w.array(offsetof(ShaderVariantBlobAsset, vs_bytecode), "u8", 1, s.vs.data(), (u32)s.vs.size());
  w.array(offsetof(ShaderVariantBlobAsset, fs_bytecode), "u8", 1, s.fs.data(), (u32)s.fs.size());
  // The literal element sizes here and below must equal the sizeof of the vector's element type,
  // since array() copies size times count raw bytes from it.
  w.array(offsetof(ShaderVariantBlobAsset, uniform_blocks), "GpuUniformBlockDesc", 20, s.uniforms.data(), (u32)s.uniforms.size());
  w.array(offsetof(ShaderVariantBlobAsset, srv_buffers), "GpuStructuredBufferDesc", 20, s.buffers.data(), (u32)s.buffers.size());
  w.array(offsetof(ShaderVariantBlobAsset, texture_bindings), "GpuTextureBindingDesc", 32, s.textures.data(), (u32)s.textures.size());
  w.array(offsetof(ShaderVariantBlobAsset, sampler_bindings), "GpuSamplerBindingDesc", 20, s.samplers.data(), (u32)s.samplers.size());
  w.array(offsetof(ShaderVariantBlobAsset, vertex_attrs), "GpuVertexAttr", 12, s.attrs.data(), (u32)s.attrs.size());
  w.strings(offsetof(ShaderVariantBlobAsset, srv_names), s.buffer_names);
  ShaderVariantBlobAsset* v = (ShaderVariantBlobAsset*)w.bytes.data();
  v->has_vs = !s.vs.empty();
  v->has_fs = !s.fs.empty();
  v->push_constants_size = s.push_constants_size;
  v->push_constants_stage = (u8)s.push_constants_stage;
  v->has_srv_heap = s.has_srv_heap;
  v->fs_output_mask = s.fs_output_mask;
  // Comes after every append so that the size passed is the final one.
  blob_header_fill(&v->header, "ShaderVariantBlobAsset", w.bytes.size());
  return w.bytes;
}

struct PropSpecT {
  std::string name;
  u8 type;
  u16 offset;
  u8 default_texture;
  u16 array_count;
  u8 texture_kind;
};

// Builds the property records in one array, then appends the names and patches each record's first
// 8 bytes with its name's StringBlob.
static inline std::vector<u8> mt_material_shader(u32 data_size, const std::vector<PropSpecT>& props) {
  BlobWriter w(sizeof(MaterialShaderBlobAsset));
  std::vector<MaterialShaderPropertyBlob> blobs(props.size());
  for (size_t i = 0; i < props.size(); i++) {
    memset(&blobs[i], 0, sizeof(blobs[i]));
    blobs[i].type = props[i].type;
    blobs[i].offset = props[i].offset;
    blobs[i].default_texture = props[i].default_texture;
    blobs[i].array_count = props[i].array_count;
    blobs[i].texture_kind = props[i].texture_kind;
  }
  u32 field = offsetof(MaterialShaderBlobAsset, properties);
  w.array(field, "MaterialShaderPropertyBlob", 20, blobs.data(), (u32)blobs.size());
  BlobPtr p;
  memcpy(&p, &w.bytes[field], sizeof(p));
  u32 first = field + p.offset;
  for (size_t i = 0; i < props.size(); i++) {
    u32 at = (u32)w.bytes.size();
    w.bytes.insert(w.bytes.end(), props[i].name.begin(), props[i].name.end());
    w.bytes.push_back(0);
    // Records are 20 bytes apart, so for two properties, the first named "tint", the names start
    // 40 and 45 bytes after first, and the offsets are 40 and 45 - 20 = 25.
    StringBlob s = {(i32)(at - (first + 20 * i)), (u32)props[i].name.size()};
    memcpy(&w.bytes[first + 20 * i], &s, 8);
  }
  ((MaterialShaderBlobAsset*)w.bytes.data())->material_data_size = data_size;
  blob_header_fill(&((MaterialShaderBlobAsset*)w.bytes.data())->header, "MaterialShaderBlobAsset", w.bytes.size());
  return w.bytes;
}

// The material test programs with their reflection, made by the shader cook's reflection step
// (one read-only block "_MaterialData" and a 4-byte root constant in the fragment stage).
struct MaterialTestBlobs {
  std::vector<u8> bytes;
  // Cooks on the first call and reuses the bytes afterwards; a cook that returns null leaves them
  // empty, so the next call tries again. The returned pointer refers to this object's storage and
  // must not outlive it.
  const ShaderVariantBlobAsset* variant() {
    if (bytes.empty()) {
      std::vector<u8> vs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.vert.spv");
      std::vector<u8> fs = mt_read_file(std::string(QX_MATERIAL_TEST_SHADER_DIR) + "/material_test.frag.spv");
      ShaderVariantCookDesc d = {};
      d.vs_spirv = (const u32*)vs.data(), d.vs_size = (u32)vs.size();
      d.fs_spirv = (const u32*)fs.data(), d.fs_size = (u32)fs.size();
      Arena* arena = arena_create(64ull << 20, 0);
      Allocator a;
      arena_allocator(&a, arena);
      u32 size = 0;
      const u8* blob = (const u8*)shader_variant_cook(&d, &a, &size);
      // The cook is given the arena's allocator, so its result is copied out before the arena is
      // destroyed.
      if (blob) bytes.assign(blob, blob + size);
      arena_destroy(arena);
    }
    return (const ShaderVariantBlobAsset*)bytes.data();
  }
};
