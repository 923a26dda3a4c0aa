// The puzzle panel: the small floating panel of a chess exercise (title, status, the move check's
// message or the solution, the hint and its buttons). It reads and writes the exercise fields of
// the turn record; laying a new position out and framing the board are left to the caller.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtPuzzlePanelRun {
  u32 framing_board;  // the camera frames the board now
  u64 clock_ns;       // the monotonic clock, seeding new practice ids
};

struct TtPuzzlePanelResult {
  u32 new_id;        // the exercise to lay out (tt_chess_practice_setup), 0 for none
  u32 frame_board;   // the board framing is to be toggled
};

// The new practice id "New position" draws: a generated id whose pattern follows the current
// practice position's, or any pattern from a puzzle.
u32 tt_puzzle_new_practice_id(u32 current, u64 clock_ns);
// Builds the panel for this frame (only while an exercise is active) and carries out its buttons.
TtPuzzlePanelResult tt_puzzle_panel(TtUiKit* kit, const TtPuzzlePanelRun* run, const InputSnapshot* input);
