// The right-click menu of a piece: deck actions (shuffle, deal to a seat, cut, spread, gather),
// bag and die actions (take, roll, set a face) and what every piece has (flip, rotate, lock,
// clone, tint, state, delete). State in TtContextMenu; the kit docks it as a panel. Main lane.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtMeshes;
struct UITextField;

enum : u32 { TT_TINT_SWATCHES = 7 };

// Opening and closing, early in the frame: a right press and release within 6 pixels off the
// interface opens the menu on the piece under the pointer (or closes it over empty table); a
// left press off the interface, Escape or the piece's end closes it. Escape, or the searched
// piece's end, also closes the search window and empties its query field (may be null).
void tt_context_menu_open(EcsWorld* world, const InputSnapshot* input, bool pointer_over_ui, UITextField* search_field);

struct TtContextRun {
  TtMeshes* meshes;   // the piece operations' meshes and die hulls
  EcsQuery* pieces;   // TablePiece, WorldTransform (gathering cards)
  UITextField* search_field;  // the deck search's query field (its rows open the search)
};

// Draws the open menu and carries out the chosen action.
void tt_context_menu_panel(TtUiKit* kit, const TtContextRun* run, const InputSnapshot* input);

// The label of the state row for a piece ("Set State (Next)", "Set State (+1)", ...).
const char* tt_context_state_label(EcsWorld* world, u64 piece);
// The colour index after a piece's in the seven tint styles (the first when it is none of them).
u32 tt_context_next_style(u32 color_index);
