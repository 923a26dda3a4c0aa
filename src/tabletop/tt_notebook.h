// The notebook's notes: the table's shared rules (page 0, saved with the table and sent to the
// room) and the four private notes (pages 1..4, one file per seat, shown only to the viewer's seat).
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

struct TtNoteLines;

enum : u32 { TT_NOTEBOOK_SHOWN = 9 };

// Writes one seat's notes file "<notes_dir>/notes_seat_%.txt": the lines joined by LF without a
// final LF; the folder is made when missing. A seat above 3 or an empty folder writes nothing.
void tt_notes_save(const char* notes_dir, u32 seat, const TtNoteLines* note);
// Whether the viewer may read and edit a page: the rules page always, a seat's page only for the
// viewer's own seat.
bool tt_notebook_page_editable(EcsWorld* world, u32 page);
// Adds a line (its first 120 bytes) at the end of a page's note; false with 16 lines, an empty
// text or a page the viewer may not edit. The rules page then goes to the room and marks the
// table changed; a seat's page is written to its file at once.
bool tt_notebook_add_line(EcsWorld* world, u32 page, const char* text, u32 length);
// Empties a page's note and stores the change the same way; false for a page the viewer may not edit.
bool tt_notebook_clear(EcsWorld* world, u32 page);
