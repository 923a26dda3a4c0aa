// Reversi against the computer: the player is Black and moves first. Shifts of the bitboards,
// new game, playing a move with passes and the end, the records, the negamax search with its
// evaluation, the computer's move at its two levels (Casual: most flips; Strategic: three plies)
// and the review of the player's most instructive move. Squares: row * 8 + column, "A1" = 0.
#pragma once

#include "tabletop/tt_games.h"

enum : u32 {
  TT_REVERSI_NO_GAME = 0,
  TT_REVERSI_BLACK = 1,
  TT_REVERSI_WHITE = 2,
  TT_REVERSI_OVER = 3,
  TT_REVERSI_RECORD_MAX = 0xFFFFFF,
};
static constexpr u64 TT_REVERSI_CORNERS = 0x8100000000000081ull;

// Every disc moved one square in direction 0..7 (column +1, column -1, row +1, row -1, then the
// diagonals +9, +7, -7, -9); nothing wraps across an edge.
u64 tt_reversi_shift(u64 board, u32 direction);
// Starts a game: the next game number (1..0xFFFFFF, from the clock when none was played), the
// four middle discs, Black to move.
void tt_reversi_new_game(TtReversiGame* game, u32 strategic, u64 clock_ns);
// Plays `move` (one bit) for the side to move: false, with nothing changed, when it is not legal
// or no side is to move. A side without a move passes; neither: the game is over.
bool tt_reversi_play(TtReversiGame* game, u64 move);
// Adds a finished game to the Casual record (when the computer made a Casual move in it) or the
// Strategic one, once; records are {wins, draws, losses}. True when it counted the game.
bool tt_reversi_count_result(TtReversiGame* game, u32* casual, u32* strategic);
// Fail-soft negamax with alpha-beta for the side owning `own`, to move.
i32 tt_reversi_search(u64 own, u64 opponent, u32 depth, i32 alpha, i32 beta);
// The leaf evaluation of the search for the side owning `own`.
i32 tt_reversi_evaluate(u64 own, u64 opponent);
// The score ranking a review pair: its hundreds are the category (5 a corner given away, 4 a
// corner missed, 3 a corner taken, 2 replies differ, 1 flips differ).
i32 tt_reversi_lesson_score(u64 black, u64 white, u64 played, u64 alternative);
// Before Black's `move` is applied: keeps the review pair with the highest lesson score.
void tt_reversi_review_consider(TtReversiGame* game, u64 move);
// The computer's choice for White (0 when White is not to move or has no move).
u64 tt_reversi_computer_choice(const TtReversiGame* game);
// Plays the computer's choice; the discs it flipped (without the placed square), 0 for none.
u64 tt_reversi_computer_move(TtReversiGame* game);
// Leaf positions at `depth` plies from the position, a pass counting as a move (a finished game
// counts as one leaf).
u64 tt_reversi_perft(u64 own, u64 opponent, u32 depth);
// "A1" ... "H8" (out holds three bytes).
void tt_reversi_square_name(u32 square, char* out);
