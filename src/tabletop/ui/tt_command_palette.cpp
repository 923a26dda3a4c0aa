// The command palette: filtering, highlight, running a command and closing.
#include "tabletop/ui/tt_command_palette.h"

#include <string.h>

#include "engine/host/host_queries.h"
#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_keys.h"
#include "tabletop/tt_recent.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"

// Draws a searchable list of commands and applies the chosen one. tt_command_palette_open resets
// the state; each draw of tt_command_palette then takes the typed query, moves the highlight,
// filters the labels and runs at most one command. A command is known by its table index, which
// ties together its label, the client filter, the hints and tt__effect, and which is returned so
// that the caller can handle commands without an effect here. Many effects only set a flag in the
// table intent for other code to act on. The same panel can show the key bindings page instead of
// the list.
struct TtCommand {
  const char* label;
  const char* hint;
};

// The position is the command's number in tt__client_allowed, tt__effect and the hint overrides,
// so inserting an entry in the middle means renumbering all of them.
static const TtCommand TT_COMMANDS[TT_PALETTE_COMMANDS] = {
    {"Welcome / choose table", nullptr}, {"Spawn pieces", nullptr}, {"Keyboard controls", nullptr},
    {"Settings", nullptr},               {"Controls help", "F1"},   {"Save table", "Ctrl+S"},
    {"Load saved table", nullptr},       {"Roll dice", nullptr},    {"Toggle top view", "Space"},
    {"Undo", "Ctrl+Z"},                  {"Redo", "Ctrl+Y"},        {"Open notebook", nullptr},
    {"Start chess", nullptr},            {"Start VOREL map", nullptr}, {"Score tracker", nullptr},
    {"Random picker", nullptr},          {"Search deck / bag", nullptr},
};

// The memset drops whatever the search field held, so this is for a palette that is not yet in
// use.
void tt_command_palette_init(TtPalette* p, Allocator* allocator) {
  memset(p, 0, sizeof(*p));
  ui_text_field_init(&p->search, allocator, 64);
}

void tt_command_palette_open(TtAccess* a, TtPalette* p) {
  a->palette_open = 1;
  // Enter runs the highlighted row only while focus is 0, so focus left over from another panel
  // would block it.
  a->focus = 0;
  p->focus_search = 1;
  p->keys_page = 0;
  p->selection = 0;
  ui_text_field_set_text(&p->search, "", 0);
}

const char* tt_command_label(u32 index) { return index < TT_PALETTE_COMMANDS ? TT_COMMANDS[index].label : nullptr; }

static char tt__fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool tt_command_matches(const char* label, const char* query, u32 n) {
  if (n == 0) return true;
  u32 len = (u32)strlen(label);
  // The bound at + n <= len keeps every read inside the label, and a query longer than the label
  // never enters the loop. "dice" is found in "Roll dice" at 5, the last start tried (5 + 4 = 9).
  for (u32 at = 0; at + n <= len; at++) {
    u32 k = 0;
    while (k < n && tt__fold(label[at + k]) == tt__fold(query[k])) k++;
    if (k == n) return true;
  }
  return false;
}

// Leaves out choosing a table (0), saving and loading (5, 6), and starting tables, scores, the
// picker and deck search (12 to 16).
static bool tt__client_allowed(u32 i) { return (i >= 1 && i <= 4) || (i >= 7 && i <= 11); }

// Closes the palette (layer 15) and empties its state.
static void tt__close(TtUiKit* kit, TtPalette* p) {
  tt_ui_close_panels(kit->access, 15);
  p->keys_page = 0;
  ui_text_field_set_text(&p->search, "", 0);
  ui_text_field_reset(&p->search);
}

static void tt__effect(TtUiKit* kit, TtPalette* p, const TtPaletteRun* run, u32 index) {
  TtAccess* a = kit->access;
  EcsWorld* w = kit->world;
  // Without a world there is no intent, and the commands that need either do nothing, although the
  // palette has already closed and still returns their index.
  TableIntent* intent = w ? tt_table_intent(w) : nullptr;
  switch (index) {
    case 0: a->welcome_open = 1; break;
    case 1: {
      TableHudState* hud = w ? tt_table_hud_find(w) : nullptr;
      if (hud) hud->library_open = 1;
      break;
    }
    case 2: p->keys_page = 1, a->palette_open = 1; break;
    case 3:
      if (w) tt_settings(w)->panel_open = 1;
      break;
    case 5: if (intent) intent->save_table = 1; break;
    case 6: if (intent) intent->load_table = 1; break;
    case 7: if (intent) intent->roll_all_dice = 1; break;
    case 8: if (intent) intent->camera_top_toggle = 1; break;
    case 9: if (intent) intent->undo = 1; break;
    case 10: if (intent) intent->redo = 1; break;
    case 12: if (run->services) tt_new_table(run->services, a, 1); break;
    case 13: if (run->services) tt_new_table(run->services, a, 7); break;
    case 14: if (intent) intent->scores_toggle = 1; break;
    case 15: if (intent) intent->picker_toggle = 1; break;
    default: break;  // help, notebook and deck search: the caller's panels
  }
}

// The name of a physical letter key in the keyboard layout (the label that lands on it).
static char tt__key_name(u32 key) {
  const u8* labels = qx_key_labels();
  // Works backwards by trying each letter label until one lands on this key. If the layout puts
  // label A on physical key QX_KEY_A + 16, the call with 16 stops at l = 0 and returns 'A'.
  for (u32 l = 0; l < 26; l++)
    if (input_key_for_label(labels, QX_KEY_A + l) == QX_KEY_A + key) return (char)('A' + l);
  // Reached when no letter label lands on the key; the remainder keeps the name within A to Z.
  return (char)('A' + key % 26);
}

void tt_key_presets(TtUiKit* kit, const InputSnapshot* input) {
  TtAccess* a = kit ? kit->access : nullptr;
  if (!a || !kit->world) return;
  TtTextStyle title = {};
  title.size = tt_ui_text_size(kit, 15);
  title.weight = 700;
  title.color = UIColor{244, 248, 255, 255};
  tt_ui_text(String{"Keyboard controls", 17}, &title);
  if (tt_ui_menu_row(kit, input, ui_id("PresetTTS"), "TTS controls", "M to magnify", false)) tt_key_preset_apply(kit->world, 1);
  if (tt_ui_menu_row(kit, input, ui_id("PresetDefault"), "Restore default controls", nullptr, false))
    tt_key_preset_apply(kit->world, 0);
  const TtSettings* s = tt_settings(kit->world);
  for (u32 row = 0; row < TT_KEY_ACTIONS; row++) {
    u32 letter = 0;
    const char* label = tt_key_action_label(row, &letter);
    // binding_letter holds the letter plus one, so 0 can mean that no capture is running: letter 0
    // is stored as 1.
    bool binding = a->binding_letter == letter + 1;
    char name[2] = {tt__key_name(s->key_bindings[letter % 26]), 0};
    if (tt_ui_menu_row(kit, input, ui_idi("Bind", letter), label, binding ? "Press A-Z" : name, binding))
      a->binding_letter = letter + 1;
  }
}

i32 tt_command_palette(TtUiKit* kit, TtPalette* p, const TtPaletteRun* run, const InputSnapshot* input, f32 frame_time) {
  TtAccess* a = kit ? kit->access : nullptr;
  if (!a || !p || !a->palette_open) return -1;
  UIElementDesc d = {};
  d.id = ui_id("CommandPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  // One column of the panel's width and no more: in the panel, which may scroll sideways, the
  // growing search field and rows would take the widest row's width and a narrow window would cut
  // off their right ends.
  UIElementDesc column = {};
  column.id = ui_id("CommandColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 5;
  lay_open_element();
  tt_ui_open(kit, &column);
  i32 ran = -1;
  if (p->keys_page) {
    tt_key_presets(kit, input);
    // The panel and its column are both open here, so the early return has to close both to keep
    // the layout balanced.
    lay_close_element();
    lay_close_element();
    return -1;
  }
  TtTextStyle title = {};
  title.size = tt_ui_text_size(kit, 15);
  title.weight = 700;
  title.color = UIColor{244, 248, 255, 255};
  tt_ui_text(String{"Commands", 8}, &title);
  tt_ui_text_input(kit, input, frame_time, &p->search, ui_id("CommandSearch"), "Find a command", p->focus_search);
  // Focus is handed over on one draw only; left set, it would be passed to the field again on each
  // draw.
  p->focus_search = 0;
  // Every press counts: Down twice within one slow frame moves two rows.
  if (input) p->selection += (u32)input->keys[QX_KEY_DOWN].pressed;
  // The step is limited to the current selection because the index is unsigned: three presses of
  // Up at row 1 subtract 1 and stop at 0 instead of wrapping.
  if (input) p->selection -= (u32)input->keys[QX_KEY_UP].pressed < p->selection ? (u32)input->keys[QX_KEY_UP].pressed : p->selection;
  bool enter = input && input->keys[QX_KEY_ENTER].pressed && a->focus == 0;
  u32 shown = 0;
  // The loop ends with the first command run, since tt__close has emptied the query by then and
  // the remaining rows would be matched against it.
  for (u32 i = 0; i < TT_PALETTE_COMMANDS && ran < 0; i++) {
    if (run->client && !tt__client_allowed(i)) continue;
    if (!tt_command_matches(TT_COMMANDS[i].label, p->search.text, (u32)p->search.length)) continue;
    const char* hint = TT_COMMANDS[i].hint;
    // These two hints come from the caller because their keys can be rebound.
    if (i == 7) hint = run->roll_key;
    if (i == 11) hint = run->notebook_key;
    // The selection counts visible rows, not table indexes, so it is compared with shown rather
    // than i.
    bool highlighted = shown == p->selection;
    bool clicked = tt_ui_menu_row(kit, input, ui_idi("Command", i), TT_COMMANDS[i].label, hint, highlighted) != 0;
    shown++;
    if (clicked || (highlighted && enter)) {
      // Closing comes first because command 2 sets keys_page and palette_open again; in the other
      // order the close would undo it.
      tt__close(kit, p);
      tt__effect(kit, p, run, i);
      ran = (i32)i;
    }
  }
  // The selection is corrected after drawing, once the number of rows is known. With row 4
  // selected and a query that leaves 2 rows, nothing is highlighted in this draw and Enter runs
  // nothing; the selection then becomes 1.
  if (ran < 0) {
    if (shown == 0) {
      TtTextStyle muted = {};
      // Rounds to a whole size: at scale 1.25, 16.25 + 0.5 is cut to 16.
      muted.size = (f32)(i32)(13 * a->ui_scale + 0.5f);
      muted.color = UIColor{178, 194, 218, 255};
      tt_ui_text(String{"No matching commands", 20}, &muted);
      p->selection = 0;
    } else if (p->selection >= shown) {
      p->selection = shown - 1;
    }
    if (tt_ui_menu_row(kit, input, ui_id("CloseCommand"), "Close", "Esc", false)) tt__close(kit, p);
  }
  lay_close_element();
  lay_close_element();
  return ran;
}
