// A glTF material's extras from outside through the material cook: the scan for "qx_material", the
// reflected JSON read of the description and the custom material writer (with the path checks), or
// the PBR path when there is none. Every blob the cook returns must pass the load's validation and
// name only confined shader and texture paths.
#include <stdint.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/model_import_custom.h"
#include "engine/assets/model_import_material.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Runs a fuzz input as the extras text of one in-memory glTF material and aborts if a cooked blob
// breaks a rule. The first call builds the arena, thread context and type table, which later calls
// share. Each call then resets the arena, wraps the text in a minimal document on the stack, cooks
// it with a lookup that knows one shader, and checks each returned blob.
static void quiet(const LogSinkRecord*, void*) {}

// Resolves the standard shader path alone; a description naming another shader gets null here.
static const MaterialShaderBlobAsset* lookup(void*, const char* path, Allocator*) {
  return strcmp(path, MATERIAL_STANDARD_SHADER) == 0 ? builtin_standard_material_shader() : nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  static ThreadContext ctx;
  // The arena pointer doubles as the "already set up" flag, so the types are registered and
  // finalized once per process.
  if (!arena) {
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(MB(256), MB(1));
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(256), MB(1));
    tctx_set_current(&ctx);
    u32 n = 0;
    const TypeInfo* const* builtin = reflect_builtin_types(&n);
    type_table_register(builtin, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  if (size > (1u << 16)) return 0;
  // Releases the previous input's text and blobs together, as nothing is freed singly.
  arena_reset(arena);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  // The extra byte holds the terminator, since raw input need not end in zero.
  char* text = (char*)arena_alloc(arena, size + 1, 1, 0);
  memcpy(text, data, size);
  text[size] = 0;

  GltfImage image = {};
  image.name = (char*)"img";
  GltfTexture texture = {0, 0xFFFFFFFFu};
  GltfMaterial m = {};
  m.name = (char*)"fuzz";
  m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
      m.emissive_texture = 0xFFFFFFFFu;
  m.extras = text;
  GltfPrimitive prim = {};
  GltfMesh mesh = {};
  mesh.primitives = &prim;
  mesh.primitive_count = 1;
  GltfDocument doc = {};
  doc.materials = &m;
  doc.material_count = 1;
  doc.meshes = &mesh;
  doc.mesh_count = 1;
  doc.images = &image;
  doc.image_count = 1;
  doc.textures = &texture;
  doc.texture_count = 1;
  MaterialCook cook = {};
  cook.doc = &doc;
  cook.shaders.default_path = MATERIAL_STANDARD_SHADER;
  cook.shaders.lookup = {lookup, nullptr};
  CookedMaterialList list;
  // A refused cook is a valid outcome, not a failure.
  if (!material_cook_all(&cook, "_import/1/t/", &alloc, &list)) return 0;
  const TypeInfo* type = type_table_find(reflect_typehash("MaterialBlobAsset"));
  for (u32 i = 0; i < list.count; ++i) {
    // Validation must come before the casts and offset reads below.
    if (!blob_validate(list.items[i].data, list.items[i].size, type)) abort();
    const MaterialBlobAsset* b = (const MaterialBlobAsset*)list.items[i].data;
    if (!material_shader_path_allowed(blob_string_get(&b->shader_source.path))) abort();
    u32 n = 0;
    auto* p = (const MaterialPropertyBlob*)blob_ptr_get(&b->properties, "MaterialPropertyBlob", 36, &n);
    for (u32 k = 0; k < n; ++k) {
      if (p[k].type != MAT_PROP_TEXTURE || !p[k].texture.path.len) continue;
      const char* path = blob_string_get(&p[k].texture.path);
      // The cook's 12-character prefix gains a leading slash in stored paths, hence 13 compared
      // characters. Any ".." fails, even inside a name such as "a..b".
      if (strncmp(path, "/_import/1/t/", 13) != 0 || strstr(path, "..")) abort();
    }
  }
  return 0;
}
