// The welcome panel: classic games, chess lessons and solo games (offline), the VOREL map, a blank
// table, importing a table archive, the last local save and the recent tables.
#pragma once

#include "tabletop/tt_recent.h"
#include "tabletop/ui/tt_ui_kit.h"

// Choices whose work belongs to the game's other subsystems (the chess bundle, the solo games,
// the file pickers' import flag); the panel has already closed itself for them.
enum TtWelcomeChoice : u32 {
  TT_WELCOME_NONE = 0,
  TT_WELCOME_PUZZLE = 1,    // load the chess bundle with puzzle number 1
  TT_WELCOME_PRACTICE = 2,  // load the chess bundle with the practice number
  TT_WELCOME_PYRAMID = 3,   // solo_game 1: resume or deal
  TT_WELCOME_REVERSI = 4,   // solo_game 2: resume or start
  TT_WELCOME_IMPORT = 5,    // the import picker started
};

struct TtWelcomeRun {
  u32 client;        // a net client never sees the panel
  u32 online;        // online or connected to the room service: no lessons or solo games
  u32 pyramid_in_progress, reversi_in_progress;
  const TtTableServices* services;  // tt_new_table's; null leaves table choices undone
  u32 practice_seed;                // the clock's low 32 bits for the practice number
};

struct TtWelcomeResult {
  u32 choice;           // TtWelcomeChoice
  u32 practice_number;  // 0x800000..0xFFFFFF for a practice choice, 1 for a puzzle
};

TtWelcomeResult tt_welcome_panel(TtUiKit* kit, const TtWelcomeRun* run, const InputSnapshot* input);
