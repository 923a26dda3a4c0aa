// The intake of a model import: one .gltf, .glb or .vrm file's bytes become a prepared document
// (parsed, refused when it needs what the engine cannot import, external images pulled in, VRM
// toon values read, skins unified, static transforms baked, normals and tangents made) with the
// four decisions the later steps rely on: packed occlusion-roughness-metallic images, the usage
// of every image, a unique file-safe name for every image, and the material shaders it needs.
#pragma once

#include "engine/assets/model_import_shader.h"
#include "lib/base/base_types.h"
#include "lib/gltf/gltf.h"

struct Allocator;
struct AssetPackMaterialShaders;
struct ModelImportMaterialSettings;
struct MtoonParamSet;

// Usage of an image after packing (the first three agree with ModelImageUsage).
enum : u32 {
  IMPORT_IMAGE_COLOR = 0,
  IMPORT_IMAGE_NORMAL = 1,
  IMPORT_IMAGE_DATA = 2,
  IMPORT_IMAGE_PACKED_ORM = 3,
  IMPORT_MAX_MATERIAL_SHADERS = 32,
};

// The file resolver of external uris: true with the file's bytes, false when there is none.
typedef bool (*GltfImportResolveFn)(void* user, const char* uri, const u8** out_data, u32* out_size);

struct GltfImportDesc {
  const char* name;  // the file's name; "model" when null
  const u8* data;
  u32 size;
  GltfImportResolveFn resolve_file;
  void* resolve_user;
  MaterialShaderLookup find_shader;
  const MaterialShaderBlobAsset* shader;  // optional custom default material shader
  const char* shader_path;                // its path
  f32 scale;                              // not above 0: 1
  u32 skip_animations;
  const ModelImportMaterialSettings* settings;  // optional
  const AssetPackMaterialShaders* pack;         // optional
};

struct GltfImporter {
  GltfDocument document;
  const char* name;
  const char* stem;
  const char* message;  // the failure, null while none
  f32 scale;
  u32* image_usage;  // per image, IMPORT_IMAGE_*
  const MtoonParamSet* mtoon;
  const MaterialShaderBlobAsset* shader;
  const char* shader_path;
  MaterialShaderLookup find_shader;
  const ModelImportMaterialSettings* settings;
  const AssetPackMaterialShaders* pack;
};

// The intake's own marks on an image (kept in GltfImage::user, which the reader leaves zero).
static inline u32 gltf_image_packed(const GltfImage* image) { return image->user[0]; }
// The occlusion and metallic-roughness images a packed image is made from; -1 for none.
static inline i32 gltf_image_packed_from(const GltfImage* image, u32 which) {
  return image->user[0] ? (i32)image->user[1 + which] : -1;
}
static inline u32 gltf_image_skip(const GltfImage* image) { return image->user[3]; }

// The whole intake: gltf_import_read, then gltf_import_prepare; false after a failure, with the
// message in the importer.
bool gltf_import_document(const GltfImportDesc* desc, GltfImporter* importer, Allocator* allocator);
// The intake up to the preparation: the document parsed, its required extensions checked, its
// images' bytes found and the material flavour chosen.
bool gltf_import_read(const GltfImportDesc* desc, GltfImporter* importer, Allocator* allocator);
// The preparation steps (run by gltf_import_document after a successful read).
bool gltf_import_prepare(GltfImporter* importer, Allocator* allocator);
// Keeps a copy of the message as the importer's and logs "gltf import: % (%)" at ERROR.
void gltf_import_fail(GltfImporter* importer, Allocator* allocator, const char* message);
// The material shaders the document needs: the default first, then every shader a material's
// description names, each once; at most `capacity`.
u32 gltf_import_material_shaders(const GltfImporter* importer, const char** out_names, u32 capacity,
                                 Allocator* allocator);
// The image passes, in this order.
void gltf_import_pack_orm(GltfImporter* importer, Allocator* allocator);
void gltf_import_classify_images(GltfImporter* importer, Allocator* allocator);
void gltf_import_name_images(GltfImporter* importer, Allocator* allocator);
// The stem of a file name: after the last slash or backslash, up to the last dot.
const char* gltf_import_stem(const char* name, Allocator* allocator);
