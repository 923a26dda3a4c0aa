// The score tracker's counters.
#include "tabletop/tt_score.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

// The sum is made in u32 because signed overflow is undefined in C++: 2147483647 stepped by 1
// becomes -2147483648.
bool tt_score_step(EcsWorld* world, u32 index, i32 step) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || index >= t->score_count || index >= TT_SCORE_MAX) return false;
  t->scores[index].value = (i32)((u32)t->scores[index].value + (u32)step);
  tt_table_history(world)->dirty = 1;
  return true;
}

void tt_score_reset(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  // Only values are cleared; the number of counters stays.
  for (u32 i = 0; i < t->score_count && i < TT_SCORE_MAX; ++i) t->scores[i].value = 0;
  tt_table_history(world)->dirty = 1;
}

bool tt_score_add(EcsWorld* world, const char* name, u32 length) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || t->score_count >= TT_SCORE_MAX) return false;
  char text[32];
  if (name && length) {
    // Thirty bytes and the NUL fit in text[32]; `name` itself needs no terminator.
    u32 n = length < 30 ? length : 30;
    memcpy(text, name, n);
    text[n] = 0;
  } else {
    // With 2 counters the new one is "Counter 3"; with 4 the numbering starts over at "Counter 1".
    format_textf(text, sizeof(text), "Counter %", t->score_count >= 4 ? t->score_count - 3 : t->score_count + 1);
  }
  TtScoreCounter* c = &t->scores[t->score_count++];
  string32_set(&c->name, text);
  c->value = 0;
  tt_table_history(world)->dirty = 1;
  return true;
}

bool tt_score_remove(EcsWorld* world, u32 index) {
  TtToolsState* t = tt_tools_state(world);
  // The first four counters can't be removed.
  if (!t || index < 4 || index >= t->score_count) return false;
  // With 7 counters, removing index 4 moves two down.
  memmove(&t->scores[index], &t->scores[index + 1], sizeof(TtScoreCounter) * (t->score_count - index - 1));
  t->score_count--;
  tt_table_history(world)->dirty = 1;
  return true;
}
