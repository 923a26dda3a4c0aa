// The runtime model import: a dropped or picked glTF, GLB or VRM model with its side files becomes
// cooked blobs in memory, registered with the asset system under "_import/<id>/" paths, and the
// loaded model. A job is a state machine stepped once per frame by every lane of the lane group:
// reads in flight, then the parse, the material shaders, images decoded on every lane, the blobs
// built and registered, the model loaded and its textures uploaded one per frame. The job owns
// all it made until it is cancelled or freed.
//
//   job = model_import_begin(&desc);           // first lane
//   while (model_import_step(job) == 0) ...    // every lane, once per frame
//   model_import_result(job) / model_import_parts(job) / model_import_error(job)
//   model_import_free(job);                    // first lane; unregisters and unloads everything
#pragma once

#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_texture.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct Arena;
struct AssetSystem;
struct FileRead;
struct GltfImporter;
struct ImportMeshCoded;
struct RendererState;
struct UserFile;

enum : u32 {
  MODEL_IMPORT_READ_SLOTS = 8,
  MODEL_IMPORT_READ_CHUNK = 8u << 20,          // bytes of one read
  MODEL_IMPORT_DEFAULT_TEXTURE_SIZE = 4096,
  MODEL_IMPORT_MAX_SHADERS = 32,
};

// Job states.
enum : i32 {
  MODEL_IMPORT_READING = 0,
  MODEL_IMPORT_PARSING = 1,
  MODEL_IMPORT_SHADERS = 2,
  MODEL_IMPORT_DECODING = 3,
  MODEL_IMPORT_BUILDING = 4,
  MODEL_IMPORT_REGISTERING = 5,
  MODEL_IMPORT_LOADING = 6,
  MODEL_IMPORT_UPLOADING = 7,
  MODEL_IMPORT_DONE = 8,
  MODEL_IMPORT_FAILED = 9,
};

// How the job reads its files and tells time; null fields use the OS layer's asynchronous reads
// and monotonic clock. Tests put reads that never finish or a clock of their own here.
struct ModelImportReadOps {
  void* user;
  FileRead* (*start)(void* user, const UserFile* file, u64 offset, u32 count, void* buffer);
  u32 (*poll)(void* user, FileRead* read);    // FILE_READ_*
  i64 (*bytes)(void* user, FileRead* read);   // bytes of a finished read
  void (*release)(void* user, FileRead* read);
  u64 (*now_ns)(void* user);
};

struct ModelImportDesc {
  AssetSystem* assets;      // required
  RendererState* renderer;  // may be null: textures are then not uploaded by the job
  const UserFile* files;
  u32 file_count;
  u32 batch;             // the user-files batch that delivered them, 0 for none; released after reading
  u32 max_texture_size;  // 0: 4096
  const ModelImportReadOps* read_ops;  // optional
  // Non-zero: the built-in standard material shader is not offered when no cooked one exists.
  u32 no_builtin_shader;
  // The build-time cook: the folder of the blob paths in place of "_import/<id>/" (ending in '/'),
  // and, when on_blob is set, every blob handed to it (path, bytes) in place of its registration;
  // the job is then done after its blobs were handed over, without loading the model.
  const char* path_root;
  void (*on_blob)(void* user, const char* path, const void* data, u32 size);
  void* blob_user;
};

struct ModelImportPart {
  const char* material_name;  // "" for none or unnamed
  const char* mesh_name;      // "" for unnamed
  i32 material_index;         // -1 for none
  f32 aabb_min[3];
  f32 aabb_max[3];
};

struct ModelImportParts {
  u32 count;
  const ModelImportPart* parts;
};

struct ModelImportJob {
  Arena* arena;  // the job arena: this record, files, messages, paths, registered list, parts
  Allocator alloc;
  Arena* work_arena;  // file contents, the importer and every blob until registration
  Allocator work_alloc;
  AssetSystem* assets;
  RendererState* renderer;
  u32 max_texture_size;
  i32 state;
  i32 next_state;
  u32 cursor;
  u32 next_cursor;
  u32 batch;
  volatile u32 decode_failed;
  u64 decode_claims;  // the decode rounds' band claims
  u64 build_claims;   // the mesh coding's claims
  u64 stream_claims;  // the claims of the largest meshes' vertex streams
  ImportMeshCoded* mesh_coded;  // per document mesh, coded by every lane in the build's frame
  u32* mesh_order;               // the order the lanes claim meshes in
  char* message;
  UserFile* files;
  u32 file_count;
  u8** buffers;
  u32 model_file;
  u32 read_file;
  u64 read_offset;
  u64 last_progress;
  u64 warm_end;     // work-arena offset up to which the pages have been written once
  u64 warm_target;  // where that warming stops: about what the parse will use
  FileRead* reads[MODEL_IMPORT_READ_SLOTS];
  u32 read_sizes[MODEL_IMPORT_READ_SLOTS];
  GltfImporter* importer;
  char* missing_file;
  ModelImportImage* images;
  ModelImportImageSource* image_sources;
  u32 image_count;
  ModelImportColorTables* tables;
  const char* shader_names[MODEL_IMPORT_MAX_SHADERS];
  u64 shader_handles[MODEL_IMPORT_MAX_SHADERS];
  u32 shader_count;
  u32 import_id;
  char* path_root;  // "_import/<id>/", or the cook's folder
  char* texture_prefix;
  char* material_prefix;
  char* model_path;
  ModelImportTexture* textures;
  CookedMaterialList materials;
  void* model_blob;
  u32 model_blob_size;
  char** registered;
  u32 registered_count, registered_capacity;
  u64 model;
  u64* texture_handles;
  u32 texture_count;
  u32 part_count;
  ModelImportPart* parts;
  ModelImportReadOps read_ops;
  void (*on_blob)(void* user, const char* path, const void* data, u32 size);
  void* blob_user;
};

// First lane only (null elsewhere, and for a null description or asset system). Always a job
// otherwise, possibly failed already (state 9) with its message.
ModelImportJob* model_import_begin(const ModelImportDesc* desc);
// Every lane of the group in the same frame: 0 running, 1 done, 2 failed or cancelled (also for null).
i32 model_import_step(ModelImportJob* job);
// First lane only: releases everything, keeps a failure's message or sets "cancelled"; state 9.
void model_import_cancel(ModelImportJob* job);
// First lane only: releases everything and the job record.
void model_import_free(ModelImportJob* job);
const char* model_import_error(ModelImportJob* job);
// The loaded model's handle in state 8, else 0; the renderer binding's model_import_result
// answers it once model_import_install_renderer_ops ran.
u64 model_import_job_result(ModelImportJob* job);
// The model file's name ("" without files); model_import_current_file of the renderer binding.
const char* model_import_job_current_file(ModelImportJob* job);
ModelImportParts model_import_parts(ModelImportJob* job);

// The file resolver the intake gets: the uri's file name matched against the job's files
// (exact uri, exact name, then both ignoring case); a miss keeps the uri as the missing file.
bool model_import_resolve_file(void* job, const char* uri, const u8** out_data, u32* out_size);
// The loaded material shader the job requested under exactly `name`, when ready; else null.
const MaterialShaderBlobAsset* model_import_find_shader(void* job, const char* name, Allocator* allocator);
// The first failed dependency's path under a failed asset (searched depth first, at most 8 deep).
const char* model_import_failed_dependency(AssetSystem* assets, u64 handle, u32 depth);
// The renderer's texture upload the job calls in state 7 (renderer_texture_uploaded, installed
// with the renderer binding's answers by model_import_install_renderer_ops); none: no upload.
typedef bool (*ModelImportUploadFn)(RendererState* renderer, AssetSystem* assets, u64 texture_asset);
void model_import_set_texture_upload(ModelImportUploadFn fn);
// Registers the built-in standard material shader as "/shaders/standard_material.qxt" when no
// cooked one lies on disk and none is registered or loaded. True when it is available.
bool model_import_offer_builtin_shader(AssetSystem* assets);
