// Auto-save and recovery of the table.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TtMeshes;

// ---- auto-save and recovery ---------------------------------------------------------------------

#define TT_AUTOSAVE_FILE "autosave_recovery.json"
// Where auto-saves go while the last run's auto-save is offered back and not yet decided.
#define TT_AUTOSAVE_OWN_FILE "autosave_recovery.own.json"

// A 64-bit FNV-1a digest of a document (never 0).
u64 tt_document_hash(const char* text, u64 len);
// Writes the table document atomically to "<saves>/autosave_recovery.json" (to
// "<saves>/autosave_recovery.own.json" while a recovery offer is pending) and remembers its digest.
bool tt_autosave_write(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// The table as it stands counts as saved (start-up, a load): closing then writes nothing.
void tt_autosave_mark_saved(EcsWorld* world, EcsQuery* pieces);
// The auto-save when the table differs from what was last saved or auto-saved (closing the game);
// true when it wrote.
bool tt_autosave_if_changed(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// The auto-save timer, once a frame: every autosaveMin minutes of wall time (the table clock's
// wall_seconds when the frame sets it, else `dt`); a stall of any length writes once.
void tt_autosave_tick(EcsWorld* world, EcsQuery* pieces, f32 dt, const char* saves_dir);
// The recovery banner's Restore: the offer ends and the auto-saved table is loaded without its
// camera (the file stays). True when it loaded.
bool tt_autosave_restore(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir);
