/*
 * Brackets nested undo groups by depth and finds a ring's newest entry.
 */
#include "lib/records/records_undo.h"

void undo_group_begin(UndoHistory* history) {
  if (history->group_depth++ == 0) history->group = ++history->group_counter;
}

void undo_group_end(UndoHistory* history) {
  if (history->group_depth > 0) history->group_depth--;
}

u32 undo_last_entry(const UndoHistory* history) {
  if (history->count == 0 || history->capacity == 0) return 0;
  // Widened to 64 bits; start 6, count 4, capacity 8 gives index 1.
  u32 newest = (u32)(((u64)history->start + history->count - 1) % history->capacity);
  return history->entries[newest].number;
}
