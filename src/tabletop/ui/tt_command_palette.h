// The command palette (Ctrl+K): a search field over seventeen commands with their shortcuts as
// hints; typing filters, Up and Down move the highlight, Enter or a click runs a command, Escape or
// "Close" closes it. One command switches to the keyboard controls page.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtTableServices;

enum : u32 { TT_PALETTE_COMMANDS = 17 };

// What the palette keeps across frames.
struct TtPalette {
  u32 keys_page;     // the keyboard controls page replaces the list
  u32 focus_search;  // give the search field the keyboard on this draw
  u32 selection;     // index of the highlighted row among the rows shown
  UITextField search;  // capacity 64
};

struct TtPaletteRun {
  u32 client;                        // joined someone else's room: commands 1-4 and 7-11 only
  const TtTableServices* services;   // for "Start chess" and "Start VOREL map"; null skips them
  const char* roll_key;              // names of the keys bound to logical R and N (hints)
  const char* notebook_key;
};

void tt_command_palette_init(TtPalette* palette, Allocator* allocator);
// Opens the palette with an empty query, the first row highlighted and no keyboard focus.
void tt_command_palette_open(TtAccess* access, TtPalette* palette);
// The label of a command (null past the last).
const char* tt_command_label(u32 index);
// Whether a label shows for a query: empty, or found anywhere with A-Z compared without case.
bool tt_command_matches(const char* label, const char* query, u32 query_length);
// The keyboard controls page inside the palette: the two presets and a row per bound action with
// the name of its key ("Press A-Z" while it is being rebound); choosing a row starts its capture.
void tt_key_presets(TtUiKit* kit, const InputSnapshot* input);
// Draws and runs the palette while it is open. Returns the command run this frame (-1 for none);
// the effects of the game's other panels (help 4, notebook 11, deck search 16) are the caller's.
i32 tt_command_palette(TtUiKit* kit, TtPalette* palette, const TtPaletteRun* run, const InputSnapshot* input,
                       f32 frame_time);
