// The classic games' rules and records: pyramid solitaire progress, reversi and chess practice.
#pragma once

#include "lib/math/math_base.h"
#include "tabletop/tt_turns.h"

// Pyramid solitaire in progress (88 bytes); a zero seed means none. The game owns the meaning of
// the fields; the settings keep them.
struct TtPyramidProgress {
  u32 seed;
  u32 drawn;
  u32 selected;
  u32 removed[4];
  u32 reserved[15];
};
static_assert(sizeof(TtPyramidProgress) == 88, "pyramid progress record");

// A reversi game against the computer: bit i of a board is square i (row * 8 + column).
struct TtReversiGame {
  u64 black_discs;
  u64 white_discs;
  u64 last_move;          // the bit of the last move, 0 for none
  u32 turn;               // 0 no game, 1 black (B) to move, 2 white (W) to move, 3 game over
  u32 passed;             // 0..2
  u32 seed;
  u32 strategic;          // playing the strategic opponent
  u32 faced_casual;
  u32 counted;            // the finished game's result was added to the records
  u64 review_black;       // the position of a move review
  u64 review_white;
  u64 review_played;      // one bit each: the move played and the suggested one; 0 for no review
  u64 review_alternative;
};

// The legal moves of the side owning `own` against `opponent`, as a bitboard.
u64 tt_reversi_moves(u64 own, u64 opponent);
// The discs a move (one bit) would flip; 0 when the move is not legal.
u64 tt_reversi_flips(u64 own, u64 opponent, u64 move);

// Chess practice: a position is 64 letters (0 empty; "KQRBNP" White, lower case Black), square =
// row * 8 + column, row 0 being rank 8 and column 0 file a.
enum : u32 { TT_CHESS_PRACTICE_FIRST = 0x800000, TT_CHESS_PRACTICE_LAST = 0xFFFFFF };
// Whether the piece on `from` may go to `to` by its own movement (pawns: captures need an occupied
// target, pushes an empty one); check and the target's colour are not looked at.
bool tt_chess_piece_reaches(const u8* board, u32 from, u32 to);
// Whether Black has at least one move that does not leave its king attacked.
bool tt_chess_black_can_move(const u8* board);
// The position of a generated practice id (0x800000..0xFFFFFF) and its mating move; the same id
// always gives the same position and move.
void tt_chess_practice_generate(u32 id, u8* board, u32* from, u32* to);
// The two practice words of the turn record (the generated mating move's from and to squares).
void tt_chess_practice_words(const TableTurns* turns, u32* from, u32* to);
