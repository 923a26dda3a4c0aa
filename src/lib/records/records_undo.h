// Undo history groups: the history record's group bracket and newest-entry query, used by the
// command registry around undoable commands. Recording, undoing and redoing belong to the owner.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 UNDO_ENTRY_SIZE = 152;

// One undo entry of the owner's ring: its number first, the owner's payload after it.
struct UndoEntry {
  u32 number;
  u8 payload[UNDO_ENTRY_SIZE - 4];
};
static_assert(sizeof(UndoEntry) == UNDO_ENTRY_SIZE, "undo entry size");

struct UndoHistory {
  u32 capacity;        // entries in the ring
  UndoEntry* entries;  // the ring
  u32 start;           // ring index of the oldest entry
  u32 count;           // entries held
  u32 group_counter;   // the last group number handed out
  u32 group_depth;     // open groups
  u32 group;           // the group that entries recorded now join
};

// ---------------------------------------------------------------------------------------------
// Groups

// Opens a group; the outermost opening takes the next group number, nested ones keep it.
void undo_group_begin(UndoHistory* history);
// Closes a group (the depth never goes below 0).
void undo_group_end(UndoHistory* history);
// The number of the newest entry; 0 when the history is empty.
u32 undo_last_entry(const UndoHistory* history);
