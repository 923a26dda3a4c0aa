// A dropped model's bytes through the runtime import's intake: the parse with a resolver over two
// in-memory side files, the extension refusals, external images, toon values, the preparation,
// the image passes and the material shader list, then the material cook against the built-in
// standard shader and the model build under an "_import/" prefix, whose blob must pass the load's
// validation and equal the blob built from meshes coded ahead (as the import job's lanes do). Inputs are kept to 64 KiB so that the per-node parent walks stay short.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_intake.h"
#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_submesh.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

struct Budget {
  Arena* arena;
  u64 left;
};

static void* budget_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  Budget* b = (Budget*)ctx;
  if (size + align > b->left) return nullptr;
  b->left -= size + align;
  return arena_alloc(b->arena, size, align, zero);
}

static void budget_free(void*, void*) {}

// Side files: "buffer.bin" (1 KiB of a pattern) and "image.png" (a PNG signature and little else).
static bool resolve(void*, const char* uri, const u8** data, u32* size) {
  static u8 buffer[1024];
  static const u8 png[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (u32 i = 0; i < sizeof buffer; ++i) buffer[i] = (u8)(i * 37u);
  if (strcmp(uri, "buffer.bin") == 0) {
    *data = buffer;
    *size = sizeof buffer;
    return true;
  }
  if (strcmp(uri, "image.png") == 0) {
    *data = png;
    *size = sizeof png;
    return true;
  }
  return false;
}

static const MaterialShaderBlobAsset* standard_only(void*, const char* path, Allocator*) {
  return strcmp(path, MATERIAL_STANDARD_SHADER) == 0 ? builtin_standard_material_shader() : nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  static ThreadContext ctx;
  if (!arena) {
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(GB(4), MB(1));
    tctx_create(&ctx, 0, 1, nullptr, nullptr, GB(2), MB(1));
    tctx_set_current(&ctx);
    u32 n = 0;
    const TypeInfo* const* builtin = reflect_builtin_types(&n);
    type_table_register(builtin, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  if (size > (64u << 10)) return 0;
  arena_reset(arena);
  tctx_reset_temp();
  Budget budget = {arena, MB(512)};
  Allocator alloc = {};
  alloc.alloc = budget_alloc;
  alloc.free = budget_free;
  alloc.ctx = &budget;
  GltfImportDesc desc = {};
  desc.name = "fuzz.glb";
  desc.data = data;
  desc.size = (u32)size;
  desc.resolve_file = resolve;
  desc.find_shader = MaterialShaderLookup{standard_only, nullptr};
  static GltfImporter importer;
  if (!gltf_import_document(&desc, &importer, &alloc)) return 0;
  const char* shaders[32];
  gltf_import_material_shaders(&importer, shaders, 32, &alloc);
  MaterialCook cook = {};
  cook.doc = &importer.document;
  cook.shaders.default_path = importer.shader_path;
  cook.shaders.lookup = importer.find_shader;
  cook.mtoon = importer.mtoon;
  CookedMaterialList list;
  material_cook_all(&cook, "_import/1/t/", &alloc, &list);
  void* blob = nullptr;
  u32 blob_size = 0;
  if (!gltf_import_build_model(&importer, "_import/1/m/", &alloc, &blob, &blob_size)) return 0;
  if (!blob_validate_ex(blob, blob_size, type_table_find(reflect_typehash("ModelBlobAsset")), nullptr))
    __builtin_trap();
  // The meshes coded ahead, as the import job's lanes code them (the largest four planning their
  // vertex streams, coded one kind at a time afterwards), give the same blob byte for byte.
  static u64 claims, stream_claims;
  static u32 pass;
  const GltfDocument* doc = &importer.document;
  Allocator keep;
  arena_allocator(&keep, arena);
  ImportMeshCoded* coded =
      (ImportMeshCoded*)keep.alloc(keep.ctx, sizeof(ImportMeshCoded) * (doc->mesh_count ? doc->mesh_count : 1), 16, 1);
  import_code_kept_meshes(doc, import_mesh_code_order(doc, &keep), coded, &claims, ++pass, &keep, &stream_claims, 4);
  void* again = nullptr;
  u32 again_size = 0;
  if (!gltf_import_build_model_coded(&importer, "_import/1/m/", coded, &keep, &again, &again_size) ||
      again_size != blob_size || memcmp(again, blob, blob_size) != 0)
    __builtin_trap();
  return 0;
}
