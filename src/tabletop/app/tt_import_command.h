// The console command `import_model_file <model> [side files...]`: a runtime model import of the
// named files, handed to the importer as a drop would hand them, stepped every frame on every
// lane; the finished model is spawned at the table's centre and kept until shut-down, a failed
// import is freed with its message in the log.
#pragma once

#include "lib/base/base_types.h"

struct EcsWorld;
struct ModelImportJob;
struct RendererState;

enum : u32 { TT_IMPORT_MAX_JOBS = 8 };

// Registers the command (first lane, at start-up).
// Imports read the world's asset system and upload through `renderer` (null: no uploads).
void tt_import_command_register(EcsWorld* world, RendererState* renderer);
// Every lane of the group, once per frame outside any lane-0 block: steps the running imports;
// the first lane spawns the finished ones and frees the failed ones.
void tt_import_command_step(void);
// First lane: frees every import, running or finished (their models go with them).
void tt_import_command_shutdown(void);

// What the command holds, for tests: running imports, finished ones and their entities.
struct TtImportStatus {
  u32 running;
  u32 finished;
  u32 failed;  // freed failures since start-up
  u64 last_entity;
  ModelImportJob* last_finished;
};
TtImportStatus tt_import_command_status(void);
