// The reversi screen: the full-screen view in which the player (Black) plays the computer. The
// board with its coordinates, the discs with their flip, rings on the legal moves, the side column
// with the score, the last move, passes, the rules, the level, the records and the buttons; after a
// game, the review of the player's most instructive move on the board in three pages. Main lane,
// inside the UI frame; the game and its records live in the settings and are saved when changed.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TtSettings;
struct TtReversiGame;

// The screen's part of the shell record: the computer's thinking time, the flip animation's time
// left with the discs it turns, and the review page (0 closed, 1 before the move, 2 after it,
// 3 after the alternative).
struct TtReversiScreen {
  f32 think_time;
  f32 flip_time;
  u64 flipped;
  u32 review_page;
  u64 queued;      // a square clicked from the console, played by the next frame as the player's click
  u32 auto_black;  // the Casual rule chooses Black's moves after the thinking time (a demonstration)
  const char* settings_file;  // where a changed frame writes the settings at once (null: the caller saves)
};

// Opens the screen from the welcome panel: a Casual game when none exists; the times, the review
// page and the keyboard focus cleared; the solo screen set to reversi.
void tt_reversi_screen_open(TtAccess* access, TtReversiScreen* screen, TtSettings* settings, u64 clock_ns);

// One frame of the screen: the flip time runs down, the computer moves after 0.48 s of thinking,
// a finished game is counted, the screen is built and the player's square played. `dt` is the
// frame's duration (capped at 0.05 s here). Changes are written to the screen's settings file at the
// end of the frame (without one, they set the settings' save request).
void tt_reversi_screen(TtUiKit* kit, TtReversiScreen* screen, TtSettings* settings, const InputSnapshot* input, f32 dt);

// A square clicked from the console (0..63), played by the next frame as the player's click: false,
// with the reason, when it is not one of the player's legal moves now.
bool tt_reversi_screen_click(TtReversiScreen* screen, const TtSettings* settings, u32 square, const char** reason);
// The square 0..63 of a name "a1".."h8" (either case, nothing after it), or -1.
i32 tt_reversi_square_parse(const char* text);
// The move the Casual rule (most flips, ties drawn from the game's number) chooses for Black, or 0.
u64 tt_reversi_casual_black(const TtReversiGame* game);

// "A1".."H8" for a one-bit square, in the frame's storage.
const char* tt_reversi_square_text(u64 square);
// The review sentence of the stored pair, in the frame's storage.
const char* tt_reversi_review_text(const TtSettings* settings);
