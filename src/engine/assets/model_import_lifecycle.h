// The importer's start-up and shut-down hooks and its reflected type registration. Engine start-up
// registers the types (before the type table is finalised) and runs asset_importer_init; shut-down
// runs asset_importer_shutdown. The runtime model import's answers reach the renderer binding
// through model_import_install_renderer_ops (model_import_binding.h), called at start-up.
#pragma once

#include "lib/base/base_types.h"

enum : u32 { ASSET_IMPORTER_PIPELINES = 4 };

// Creates the importer's two locks; a second call does nothing.
void asset_importer_init(void);
// Destroys the importer's compute pipelines that exist and its locks; nothing without init.
void asset_importer_shutdown(void);
bool asset_importer_initialised(void);
// Registers the importer's own reflected types (the material description records) as one table;
// call once, before type_table_finalize.
void asset_importer_register_types(void);
// The table asset_importer_register_types registers.
const struct TypeInfo* const* asset_importer_types(u32* out_count);
