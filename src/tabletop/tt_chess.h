// Chess practice on the table: the three fixed puzzles, laying an exercise out as figures and
// judging every release while an exercise is active.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_games.h"

struct TtMeshes;

// A fixed puzzle: its title, its piece placement (the placement field of FEN, ranks 8 to 1), the
// hint and the solution text the puzzle panel shows.
struct TtChessPuzzle {
  const char* title;
  const char* placement;
  const char* hint;
  const char* solution;
};

// The exercise fields the turn record keeps in its practice words (24 bytes): the generated mating
// move, the panel's hint and reveal flags and the move check's last refusal (a constant text or null).
struct TtChessPractice {
  u32 from;
  u32 to;
  u32 hint;
  u32 reveal;
  const char* message;
};
static_assert(sizeof(TtChessPractice) == sizeof(TableTurns::practice_state), "practice words");

enum TtChessVerdict : u32 { TT_CHESS_REFUSED = 0, TT_CHESS_MATE = 1 };

// Puzzles 1..3; null for any other id.
const TtChessPuzzle* tt_chess_puzzle(u32 id);
// Whether an id names an exercise (1..3 or a generated practice id).
bool tt_chess_exercise_valid(u32 id);
// The starting position of an exercise (64 letters) and, for a generated id, its mating move
// (from and to are 64 for a puzzle). False, with an empty board, for an id that names none.
bool tt_chess_exercise_board(u32 id, u8* board, u32* from, u32* to);
// The square under a table position (x, z in metres), or -1 off the board.
i32 tt_chess_square_at(f32 x, f32 z);
// The centre of a square on the table (y 0).
v3 tt_chess_square_centre(u32 square);
// "e4" and the like: out holds at least three bytes.
void tt_chess_square_name(u32 square, char* out);

TtChessPractice tt_chess_practice_get(const TableTurns* turns);
void tt_chess_practice_set(TableTurns* turns, const TtChessPractice* practice);

// Clears the table and lays the exercise out as figures (white colour 8, black 9), starting it:
// classic 1, puzzle = id, the practice words set, the history marked dirty. Ids that name no
// exercise leave the table alone.
void tt_chess_practice_setup(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 id);
// How many moves Black has that do not leave its king attacked (castling and promotion are not
// moves here).
u32 tt_chess_black_move_count(const u8* board);
// The verdict on moving the figure on `from` to `to` (squares, -1 off the board) in a starting
// position: null for a mate in one, else the refusal shown ("That move is illegal. ...", "Black is
// still out of check. ...", "Check, but Black has a reply. ...").
const char* tt_chess_practice_judge(const u8* board, i32 from, i32 to);
// Judges the release of `piece` (picked up at `pickup`, dropped at `drop`) against the exercise's
// starting position and puts it on the target square (a mate) or back at `pickup` (a refusal,
// whose message goes to the practice words). pieces: TablePiece, WorldTransform.
TtChessVerdict tt_chess_practice_check(EcsWorld* world, EcsQuery* pieces, u64 piece, v3 pickup, v3 drop);
