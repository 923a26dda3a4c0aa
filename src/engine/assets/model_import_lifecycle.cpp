// Importer globals: the initialised flag, two locks and the compute pipelines it may hold.
#include "engine/assets/model_import_lifecycle.h"

#include "engine/assets/model_import_custom.h"
#include "engine/gpu/gpu.h"
#include "lib/base/base_memory.h"
#include "lib/formats/formats_types.h"

namespace {

// Holds the importer's process-wide state behind one flag. Start-up creates both locks and then
// sets the flag; shut-down frees the pipelines and locks and clears it, so a later start-up can
// run again. Type registration is independent of that flag and reads only a constant table.
struct ImporterGlobals {
  u32 initialised;
  Mutex locks[2];
  GpuComputePipeline pipelines[ASSET_IMPORTER_PIPELINES];
};

ImporterGlobals g_importer;

const TypeInfo* const k_importer_types[] = {
    &type_info_gltf_custom_material,
    &type_info_gltf_custom_material_keyword,
    &type_info_gltf_custom_material_pass,
    &type_info_gltf_custom_material_property,
};

}  // namespace

void asset_importer_init(void) {
  if (g_importer.initialised) return;
  g_importer.locks[0] = mutex_create();
  g_importer.locks[1] = mutex_create();
  g_importer.initialised = 1;
}

void asset_importer_shutdown(void) {
  if (!g_importer.initialised) return;
  for (GpuComputePipeline& p : g_importer.pipelines) {
    // A non-zero upper half marks a handle that needs destroying. Every slot is zeroed either way,
    // so a shut-down after a second start-up does not destroy the same handle twice.
    if (p >> 32) gpu_destroy_compute_pipeline(p);
    p = 0;
  }
  mutex_destroy(g_importer.locks[0]);
  mutex_destroy(g_importer.locks[1]);
  g_importer.initialised = 0;
}

bool asset_importer_initialised(void) { return g_importer.initialised != 0; }

const TypeInfo* const* asset_importer_types(u32* out_count) {
  *out_count = (u32)(sizeof(k_importer_types) / sizeof(k_importer_types[0]));
  return k_importer_types;
}

void asset_importer_register_types(void) {
  u32 n = 0;
  const TypeInfo* const* t = asset_importer_types(&n);
  type_table_register(t, n);
}
