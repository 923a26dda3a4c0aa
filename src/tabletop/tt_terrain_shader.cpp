// The material shader the pack's cooked models name: their material records depend on the standard
// material shader ("/shaders/standard_material.qxt"), which the program carries built in rather
// than as a cooked file. Before the first model is requested the asset system is given that
// built-in record under its path, unless a file or a registration already serves it.
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"

namespace {
const char* const kStandardShader = "/shaders/standard_material.qxt";
}  // namespace

void tt_vorel_offer_material_shader(AssetSystem* assets) {
  if (!assets) return;
  char* resolved = asset_resolve_path(assets, kStandardShader);
  bool present = os_file_exists(resolved) || asset_find_ready(assets, kStandardShader) != 0;
  if (!present) {
    mutex_lock(assets->mutex);
    present = asset_find_memory_entry(assets, asset_hash_bytes(resolved, (u32)strlen(resolved)), resolved) >= 0;
    mutex_unlock(assets->mutex);
  }
  allocator_free(&assets->allocator, resolved);
  if (present) return;
  const MaterialShaderBlobAsset* builtin = builtin_standard_material_shader();
  const u32 size = (u32)builtin->header.asset_size;
  void* copy = assets->allocator.alloc(assets->allocator.ctx, size, 16, 0);
  if (!copy) return;
  memcpy(copy, builtin, size);
  asset_register_memory(assets, kStandardShader, copy, size);
}
