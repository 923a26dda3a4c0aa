// The notebook's pages: adding and clearing lines, and the private notes files.
#include "tabletop/tt_notebook.h"

#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

namespace {

// Keeps the notebook's notes in the tools state, where page 0 is the shared rules note and pages 1
// to 4 are the notes of seats 0 to 3. Adding and clearing both check the page first, then change
// the note, then store it. The check must come first, because storing a seat page indexes the
// notes by page - 1 without a mask.
TtNoteLines* page_note(TtToolsState* t, u32 page) { return page == 0 ? t->rules_note : &t->seat_notes[(page - 1) & 3u]; }

void store_change(EcsWorld* world, TtToolsState* t, u32 page) {
  if (page == 0) {
    t->rules_changed = 1;
    tt_table_history(world)->dirty = 1;
  } else {
    tt_notes_save(t->notes_dir, page - 1, &t->seat_notes[page - 1]);
  }
}

}  // namespace

void tt_notes_save(const char* notes_dir, u32 seat, const TtNoteLines* note) {
  if (seat > 3 || !notes_dir || !notes_dir[0]) return;
  os_make_dir_all(notes_dir);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String text = tt_note_lines_join(note, &alloc);
  char path[640];
  format_textf(path, sizeof(path), "%/notes_seat_%.txt", notes_dir, seat);
  // The joined text lives in scratch memory, so it must be written before the scope ends.
  os_write_file(path, text.value, text.len);
  temp_scope_end(&scope);
}

bool tt_notebook_page_editable(EcsWorld* world, u32 page) {
  if (page == 0) return true;
  if (page > 4) return false;
  // Without a turns record no seat page is editable. With view_seat 2 only page 3 is, besides the
  // rules.
  const TableTurns* turns = tt_table_turns_find(world);
  return turns && turns->view_seat == page - 1;
}

bool tt_notebook_add_line(EcsWorld* world, u32 page, const char* text, u32 length) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !text || length == 0 || !tt_notebook_page_editable(world, page)) return false;
  TtNoteLines* note = page_note(t, page);
  if (note->count >= TT_NOTE_LINES) return false;
  u32 n = length < TT_NOTE_LINE_CHARS ? length : TT_NOTE_LINE_CHARS;
  String128Bytes* line = &note->lines[note->count++];
  // Clearing a page resets only its count, so a reused line may still hold older, longer text.
  memset(line, 0, sizeof(*line));
  memcpy(line->value, text, n);
  line->len = n;
  store_change(world, t, page);
  return true;
}

bool tt_notebook_clear(EcsWorld* world, u32 page) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !tt_notebook_page_editable(world, page)) return false;
  page_note(t, page)->count = 0;
  store_change(world, t, page);
  return true;
}
