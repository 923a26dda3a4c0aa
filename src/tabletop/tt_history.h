// The undo history and table saves.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct InputSnapshot;
struct TtMeshes;

enum : u32 { TT_HISTORY_SLOTS = 64 };
static constexpr u64 TT_HISTORY_BUDGET = 8388608;

// One undo snapshot: its arena, its JSON text and length; all zero when empty.
struct TableHistorySlot {
  Arena* arena;
  char* text;
  u32 length;
};

// The undo history's snapshot ring and change flag.
struct TableHistory {
  TableHistorySlot slots[TT_HISTORY_SLOTS];
  u64 total_bytes;
  u32 oldest;
  u32 current;
  u32 newest;
  u32 has_snapshots;
  u32 dirty;          // the table changed since the last snapshot
  f32 quiet_seconds;
  u64 written_hash;   // the document last saved or auto-saved (tt_document_hash), 0 for none
};

// ---- undo history and table saves ---------------------------------------------------------------

enum : u32 { TT_HISTORY_ARENA_STEP = 4096 };

// Takes a snapshot of the table now (nothing stored when it equals the current one).
void tt_history_push(EcsWorld* world, EcsQuery* pieces);
// Once per frame after the simulation: a snapshot once the table has been quiet for 0.3 s after
// a change (dt clamped by the caller to 0.05 s).
void tt_history_update(EcsWorld* world, EcsQuery* pieces, f32 dt);
// Once per frame before the table interaction: undo and redo (TableIntent, Ctrl+Z, Ctrl+Y,
// Ctrl+Shift+Z), the save and load requests of TableIntent (files in saves_dir), and the marking
// of the history as dirty when the frame's input changes the table. input may be null.
void tt_history_handle(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const InputSnapshot* input,
                       bool text_input_active, bool pointer_over_ui, const char* saves_dir);
// Frees every snapshot (the history is empty afterwards).
void tt_history_release(TableHistory* history);
// Undo (step -1) or redo (+1) at once, as the requests do; true when a snapshot was loaded.
bool tt_history_step(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, i32 step);
// Saves the table to "<saves>/table_v2.json", the previous file copied to table_v2.prev.json
// first, both written atomically; toasts "Saved table (% KB)" or "Could not write the save file".
bool tt_table_save(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// Loads "<saves>/table_v2.json" with its camera; toasts as the load request does.
bool tt_table_load(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir);
