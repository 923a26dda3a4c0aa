// Loading a table file (internal to the table saves and the crash recovery): the file read whole,
// its text terminated, the document read into the table and the outcome shown in the HUD toast.
#pragma once

#include "engine/ecs/ecs.h"

struct TtMeshes;

enum TtTableFileResult : u32 {
  TT_TABLE_FILE_MISSING = 0,  // not readable, or no larger than `min_size`
  TT_TABLE_FILE_LOADED = 1,
  TT_TABLE_FILE_REFUSED = 2,  // the document is not a table (the table is left as it was)
};

// The toasts of the three outcomes.
struct TtTableFileToasts {
  const char* missing;
  const char* loaded;
  const char* refused;
};

// Reads the file at `path` and the table from it (with its camera when apply_camera is set),
// toasting the outcome's text; a file of at most min_size bytes counts as missing (0: none does).
TtTableFileResult tt_table_file_load(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* path, u32 min_size,
                                     bool apply_camera, const TtTableFileToasts* toasts);
