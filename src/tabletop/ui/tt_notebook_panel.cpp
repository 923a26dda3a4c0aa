// The notebook's panel.
#include "tabletop/ui/tt_notebook_panel.h"

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_notebook.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// Draws the notebook from the tools state that hangs off the kit's world, once per UI frame while
// it is open. The page is settled first, and every widget then reads that one choice. Clicks are
// gathered in locals while the layout is being built and change the notes or the panel state only
// after the last element is closed.
const char* const kSeats[4] = {"South", "West", "North", "East"};

// The page's lines (the first nine), the empty note's hint or the privacy note.
void body(TtUiKit* kit, const TtNoteLines* note, bool editable, u32 seat) {
  const TtToolBox box = {8, 8, 6, 6, 3, UIColor{12, 14, 19, 214}, 6, UIColor{}, 0};
  tt_tool_body_open(kit, ui_id("NoteBody"), 146, &box);
  // A page that may not be edited shows only this notice; its lines never reach the layout.
  if (!editable) {
    char text[96];
    format_textf(text, sizeof(text), "Private to % seat (switch viewer to read/edit)", kSeats[seat]);
    tt_tool_text(kit, text, 11, 600, UIColor{236, 152, 146, 255});
  } else if (note->count == 0) {
    tt_tool_text(kit, "(Empty \xe2\x80\x94 add a note line below)", 11, 400, UIColor{138, 148, 164, 255});
  } else {
    // Both limits are needed: a page can hold more lines than are shown, and the later ones are
    // simply not drawn.
    for (u32 i = 0; i < note->count && i < TT_NOTEBOOK_SHOWN; i++)
      tt_tool_text(kit, note->lines[i].value, 11, 400, UIColor{230, 236, 246, 255});
  }
  lay_close_element();
}

}  // namespace

void tt_notebook_panel(TtUiKit* kit, const InputSnapshot* in, f32 frame_time) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !t->notebook_open) return;
  EcsWorld* world = kit->world;
  // The page of this frame: a tab clicked now takes effect in the next one.
  u32 page = t->notebook_tab;
  // Tabs 1 to 4 map to seats 0 to 3, and the mask keeps a larger stored value inside the arrays:
  // tab 6 gives seat 1, so page 2. The rules page borrows seat 0 only to keep the index valid.
  u32 seat = page == 0 ? 0u : (page - 1) & 3u;
  if (page != 0) page = seat + 1;
  bool editable = tt_notebook_page_editable(world, page);
  const TtNoteLines* note = page == 0 ? t->rules_note : &t->seat_notes[seat];
  const TtToolBox box = {11, 11, 9, 10, 6, UIColor{16, 19, 25, 242}, 10, UIColor{224, 188, 96, 180}, 1};
  tt_tool_panel_open(kit, ui_id("NotebookPanel"), 364, &box, LAY_ATTACH_RIGHT_BOTTOM, UIVec2{-176, -54});
  tt_tool_header_open(kit, "NoteHdr", "NOTEBOOK (N)", 12, UIColor{248, 232, 174, 255});
  bool close = tt_ui_button(kit, in, ui_id("BtnNoteClose"), "X", false) != 0;
  lay_close_element();
  // Tab 0 is the rules page, so -1 stands for no tab clicked.
  i32 tab = -1;
  tt_tool_row_open(kit, ui_id("NoteTabs"), 4, false);
  if (tt_ui_button(kit, in, ui_id("NoteTabRules"), "Rules", t->notebook_tab == 0)) tab = 0;
  for (u32 s = 0; s < 4; s++)
    if (tt_ui_button(kit, in, ui_idi("NoteTabSeat", s), kSeats[s], t->notebook_tab == s + 1)) tab = (i32)s + 1;
  lay_close_element();
  char title[64];
  if (page == 0) format_textf(title, sizeof(title), "Shared Rules (saved in table & .ttgame)");
  else format_textf(title, sizeof(title), "Private Notes (% only)", kSeats[seat]);
  tt_tool_text(kit, title, 10, 700, UIColor{152, 164, 182, 255});
  body(kit, note, editable, seat);
  bool add = false, clear = false;
  if (editable) {
    tt_tool_row_open(kit, ui_id("NoteEditRow"), 4, true);
    add = tt_tool_field(kit, in, frame_time, &t->note_field, "NoteField", "Add a line...");
    // The button is on the left of the || so that it is laid out even when Enter in the field has
    // already set add.
    add = tt_ui_button(kit, in, ui_id("BtnNoteAdd"), "Add", true) || add;
    clear = tt_ui_button(kit, in, ui_id("BtnNoteClear"), "Clear", false) != 0;
    lay_close_element();
  }
  lay_close_element();
  // The field is emptied only when the line was accepted; a refused text stays for the player to
  // change.
  if (add && tt_notebook_add_line(world, page, t->note_field.text, (u32)t->note_field.length))
    ui_text_field_set_text(&t->note_field, "", 0);
  if (clear) tt_notebook_clear(world, page);
  // Comes after add and clear, which act on the page that was on screen when clicked.
  if (tab >= 0) t->notebook_tab = (u32)tab;
  if (close) t->notebook_open = 0;
}
