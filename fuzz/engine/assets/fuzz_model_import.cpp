// A glTF or GLB model from outside (a dropped file, custom content) through the whole geometry
// import: the parse under a 64 MiB budget, the preparation (triangulation, normals and tangents,
// node animation to skinning, skin unification, baking) and the writers of the mesh, submesh,
// blendshape, joint and node blobs, whose result must pass the load's validation. Inputs are kept
// to 64 KiB so that the per-node parent walks stay short.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_geometry.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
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

static int no_side_files(void*, const char*, const u8**, u32*, Allocator*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* parse_arena;
  static Arena* import_arena;
  static ThreadContext ctx;
  if (!parse_arena) {
    os_log_set_sink(quiet, nullptr);
    parse_arena = arena_create(MB(80), MB(1));
    import_arena = arena_create(GB(4), MB(1));
    tctx_create(&ctx, 0, 1, nullptr, nullptr, GB(2), MB(1));
    tctx_set_current(&ctx);
    u32 n = 0;
    const TypeInfo* const* builtin = reflect_builtin_types(&n);
    type_table_register(builtin, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  if (size > (64u << 10)) return 0;
  arena_reset(parse_arena);
  arena_reset(import_arena);
  tctx_reset_temp();
  Budget budget = {parse_arena, MB(64)};
  Allocator parse_alloc = {};
  parse_alloc.alloc = budget_alloc;
  parse_alloc.ctx = &budget;
  GltfResolver resolver = {no_side_files, nullptr};
  GltfDocument doc;
  memset(&doc, 0, sizeof doc);
  int ok = size >= 4 && memcmp(data, "glTF", 4) == 0
               ? glb_parse(data, (u32)size, &resolver, &doc, &parse_alloc)
               : gltf_parse((const char*)data, (u32)size, &resolver, &doc, &parse_alloc);
  if (!ok) return 0;
  Allocator alloc;
  arena_allocator(&alloc, import_arena);
  if (!model_geometry_prepare(&doc, "fuzz", 1.0f, &alloc)) return 0;
  u32 blob_size = 0;
  void* blob = model_geometry_write(&doc, &alloc, &blob_size);
  if (blob && !blob_validate_ex(blob, blob_size, type_table_find(reflect_typehash("ModelBlobAsset")), nullptr))
    __builtin_trap();
  return 0;
}
