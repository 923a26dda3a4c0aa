// Chess practice: the small rules engine of the mate-in-one exercises (piece movement, attacks,
// whether Black has a legal reply) and the generator of the endgame practice positions.
#include "tabletop/tt_chess.h"

#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

// Decides chess mates in one and plays them out with table figures. A position is 64 bytes, row 0
// being rank 8 and column 0 file a, with capitals for White, small letters for Black and 0 for
// empty. Piece reach is the base: attack tests, Black's replies, the generator and the judge are
// all built on it. Setup lays a position out and records it in the turn record; each release is
// then judged against that same starting position, rebuilt from the exercise id, and the outcome
// goes back into the record.
inline i32 row_of(u32 square) { return (i32)(square / 8); }
inline i32 column_of(u32 square) { return (i32)(square % 8); }
inline bool is_white(u8 piece) { return piece >= 'A' && piece <= 'Z'; }
inline bool is_black(u8 piece) { return piece >= 'a' && piece <= 'z'; }
inline u8 lower(u8 piece) { return is_white(piece) ? (u8)(piece - 'A' + 'a') : piece; }
inline i32 sign(i32 v) { return (v > 0) - (v < 0); }
inline i32 magnitude(i32 v) { return v < 0 ? -v : v; }

// Whether some piece of the side attacks the square.
bool attacked_by(const u8* board, u32 square, bool white) {
  for (u32 s = 0; s < 64; ++s) {
    u8 p = board[s];
    if (!p || is_white(p) != white) continue;
    if (tt_chess_piece_reaches(board, s, square)) return true;
  }
  return false;
}

// The square of a letter, 64 when it is not on the board.
u32 find_piece(const u8* board, u8 letter) {
  for (u32 s = 0; s < 64; ++s)
    if (board[s] == letter) return s;
  return 64;
}

// One quarter turn: (row, column) goes to (column, 7 - row).
inline u32 quarter_turn(u32 square) { return (square % 8) * 8 - square / 8 + 7; }

}  // namespace

// Tests geometry and blocking only. Apart from pawns, the colour of a piece on the target is not
// looked at, so callers must reject captures of their own side and test king safety themselves.
bool tt_chess_piece_reaches(const u8* board, u32 from, u32 to) {
  if (from >= 64 || to >= 64 || from == to) return false;
  const u8 piece = board[from];
  if (!piece) return false;
  const i32 dr = row_of(to) - row_of(from), dc = column_of(to) - column_of(from);
  const i32 ar = magnitude(dr), ac = magnitude(dc);
  switch (lower(piece)) {
    case 'k': return ac <= 1 && ar <= 1;
    // A product of 2 arises only from offsets of 1 and 2, which is the knight's jump.
    case 'n': return ac * ar == 2;
    case 'r':
    case 'b':
    case 'q': {
      const u8 kind = lower(piece);
      const bool straight = dc == 0 || dr == 0, diagonal = ac == ar;
      if (!((kind != 'b' && straight) || (kind != 'r' && diagonal))) return false;
      // Adding the step moves one square along the line. A rook going from e2 (52) to e8 (4) has
      // step -8 and checks 44, 36, 28, 20 and 12; the target itself is not checked. The alignment
      // test above guarantees that the walk meets the target.
      const i32 step = sign(dr) * 8 + sign(dc);
      for (i32 s = (i32)from + step; s != (i32)to; s += step)
        if (board[s]) return false;
      return true;
    }
    case 'p': {
      const bool white = is_white(piece);
      const i32 forward = white ? -1 : 1, start_row = white ? 6 : 1;
      // An occupied target can only be a diagonal capture, so the pushes below always have an
      // empty target. A diagonal onto an empty square does not count, which suits the attack tests
      // here because the square they ask about holds a king.
      if (board[to]) return ac == 1 && dr == forward;
      if (dc != 0) return false;
      if (dr == forward) return true;
      // Only the square passed over still needs testing, as the target is known to be empty.
      return dr == 2 * forward && row_of(from) == start_row && !board[(i32)from + forward * 8];
    }
    default: return false;
  }
}

namespace {

// Black's moves that do not leave its king attacked (king captures aside), counted up to `limit`.
u32 black_moves(const u8* board, u32 limit) {
  u8 copy[64];
  u32 n = 0;
  for (u32 s = 0; s < 64; ++s) {
    if (!is_black(board[s])) continue;
    for (u32 t = 0; t < 64; ++t) {
      const u8 target = board[t];
      // Leaves empty squares and white pieces other than the king as targets.
      if (target && !(is_white(target) && target != 'K')) continue;
      if (!tt_chess_piece_reaches(board, s, t)) continue;
      memcpy(copy, board, 64);
      copy[t] = copy[s];
      copy[s] = 0;
      // The king is looked up after each trial move, since the move may have been the king's own.
      u32 king = find_piece(copy, 'k');
      if (king == 64) continue;
      // A move counts only if White does not attack the king afterwards. With a limit of 1 the
      // search ends at the first legal reply, which is all a mate test needs.
      if (!attacked_by(copy, king, true) && ++n >= limit) return n;
    }
  }
  return n;
}

}  // namespace

bool tt_chess_black_can_move(const u8* board) { return black_moves(board, 1) != 0; }

u32 tt_chess_black_move_count(const u8* board) { return black_moves(board, 0xFFFFFFFFu); }

// Builds the mated position first, then searches backwards for a square the mating piece could
// have come from. The id seeds the generator and its low two bits choose the pattern, so an id
// always gives the same exercise; adding or reordering random draws would change the positions
// behind existing ids.
void tt_chess_practice_generate(u32 id, u8* board, u32* from, u32* to) {
  u32 state = id;
  const u32 pattern = id & 3;
  u8 base[64] = {};
  const u32 kc = rng_next_u32(&state) % 6;
  base[kc + 1] = 'k';
  // Puts the mating square on the king's rank with at least one column between them, so the king
  // cannot capture there. For kc 1 the king is on column 2 and the mate on 4 to 7; for kc 4 the
  // king is on column 5 and the mate on 0 to 3.
  u32 mate = kc < 3 ? kc + 3 + rng_next_u32(&state) % (5 - kc) : rng_next_u32(&state) % kc;
  const u8 mover = (pattern == 1 || pattern == 3) ? 'Q' : 'R';
  if (pattern <= 1) {
    // The white king stands two rows from the black one and covers the three squares in front of
    // it.
    base[16 + kc + 1] = 'K';
  } else {
    base[40 + rng_next_u32(&state) % 24] = 'K';
    const u32 x = rng_next_u32(&state);
    if (pattern == 2) {
      // The second rook seals the next row. It must avoid columns kc to kc + 2, where the king
      // could reach it, and the mating column; four columns are excluded, so the loop always finds
      // one.
      u32 c = x & 7;
      while (c == mate || (c >= kc && c <= kc + 2)) c = (c + 1) & 7;
      base[8 + c] = 'R';
    } else {
      base[24 + kc + 2 * (x & 1)] = 'N';
      // Replaces the square drawn earlier: the queen now mates directly in front of the king,
      // protected by the knight, which stands two rows away and one column to the side.
      mate = kc + 9;
    }
  }
  base[mate] = mover;
  const u32 start = rng_next_u32(&state), rot = rng_next_u32(&state);

  const u8 captured = pattern == 1 ? 'r' : 0;
  u8 pred[64], after[64];
  u32 found = 64;
  // Tries all squares from a random start, wrapping at 64. The loop stops as soon as one is
  // accepted, so pred still holds that starting position when it is copied out below.
  for (u32 i = 0; i < 64 && found == 64; ++i) {
    const u32 u = (start + i) & 63;
    if (base[u]) continue;
    memcpy(pred, base, 64);
    // In pattern 1 a black rook waits on the mating square, making the solution a capture.
    pred[mate] = captured;
    pred[u] = mover;
    const u32 black_king = find_piece(pred, 'k'), white_king = find_piece(pred, 'K');
    // White is to move, so Black may not already be in check; White's king must not start in check
    // either.
    if (attacked_by(pred, black_king, true) || attacked_by(pred, white_king, false)) continue;
    if (is_white(pred[mate]) || lower(pred[mate]) == 'k') continue;
    if (!tt_chess_piece_reaches(pred, u, mate)) continue;
    memcpy(after, pred, 64);
    after[mate] = mover;
    after[u] = 0;
    if (attacked_by(after, white_king, false)) continue;
    if (!attacked_by(after, black_king, true)) continue;
    if (tt_chess_black_can_move(after)) continue;
    found = u;
  }
  QX_ASSERTF(found < 64, "Every practice pattern must have a legal predecessor");

  u32 a = found, b = mate;
  for (u32 s = 0; s < 64; ++s) board[s] = pred[s];
  // Turning the board preserves the mate because the patterns hold no pawns, the only pieces whose
  // moves depend on direction. The move's two squares must turn with it.
  for (u32 turn = 0; turn < (rot & 3); ++turn) {
    u8 turned[64];
    for (u32 s = 0; s < 64; ++s) turned[quarter_turn(s)] = board[s];
    memcpy(board, turned, 64);
    a = quarter_turn(a);
    b = quarter_turn(b);
  }
  *from = a;
  *to = b;
}

// Relies on from and to being the first two fields of TtChessPractice.
void tt_chess_practice_words(const TableTurns* turns, u32* from, u32* to) {
  memcpy(from, turns->practice_state, 4);
  memcpy(to, turns->practice_state + 4, 4);
}

// ---- the exercises on the table ------------------------------------------------------------------

namespace {

// The order fixes the ids, 1 to 3. The solution text is for display; the judge accepts any mate in
// one.
const TtChessPuzzle kPuzzles[3] = {
    {"Back rank", "6k1/5ppp/8/8/8/8/4R3/6K1", "Black's own pawns seal the king in. Which rank can your rook cover?",
     "Re8# \u00b7 The rook covers the entire back rank."},
    {"No room to run", "6rk/6pp/8/4N3/8/8/8/6K1", "A knight can check from a square the black pawns cannot defend.",
     "Nf7# \u00b7 Black's own rook and pawns smother the king."},
    {"Royal escort", "7k/6rp/5K2/8/6Q1/8/8/8",
     "Your king protects a square beside the black king. What can the queen capture there?",
     "Qxg7# \u00b7 The white king protects the queen on g7."},
};

// The practice words store just a pointer to these refusals, so they must outlive the exercise.
const char kIllegal[] = "That move is illegal. Try another square.";
const char kOutOfCheck[] = "Black is still out of check. Try again.";
const char kHasReply[] = "Check, but Black has a reply. Try again.";

// The figure of a letter: its mesh and name (0 for a letter no exercise holds).
u32 figure_of(u8 letter, const char** name) {
  // Letters without a figure here, such as a bishop, are skipped by the setup, so a new puzzle
  // using one needs a case added.
  switch (lower(letter)) {
    case 'k': *name = "King"; return 21;
    case 'n': *name = "Knight"; return 18;
    case 'q': *name = "Queen"; return 20;
    case 'r': *name = "Rook"; return 17;
    case 'p': *name = "Pawn"; return 16;
    default: *name = ""; return 0;
  }
}

}  // namespace

const TtChessPuzzle* tt_chess_puzzle(u32 id) { return id >= 1 && id <= 3 ? &kPuzzles[id - 1] : nullptr; }

bool tt_chess_exercise_valid(u32 id) {
  return (id >= 1 && id <= 3) || (id >= TT_CHESS_PRACTICE_FIRST && id <= TT_CHESS_PRACTICE_LAST);
}

bool tt_chess_exercise_board(u32 id, u8* board, u32* from, u32* to) {
  memset(board, 0, 64);
  *from = *to = 64;
  if (id >= TT_CHESS_PRACTICE_FIRST && id <= TT_CHESS_PRACTICE_LAST) {
    tt_chess_practice_generate(id, board, from, to);
    return true;
  }
  const TtChessPuzzle* puzzle = tt_chess_puzzle(id);
  if (!puzzle) return false;
  u32 at = 0;
  for (const char* c = puzzle->placement; *c && at < 64; ++c) {
    // Digits skip empty squares and slashes move nothing, so each rank must add up to 8. In "6k1"
    // the king lands on column 6 and the final 1 reaches the next rank.
    if (*c >= '1' && *c <= '8') at += (u32)(*c - '0');
    else if (*c != '/') board[at++] = (u8)*c;
  }
  return true;
}

i32 tt_chess_square_at(f32 x, f32 z) {
  // A NaN would pass the range comparisons below and reach the integer cast, so it is rejected
  // first.
  if (!isfinite(x) || !isfinite(z)) return -1;
  // Squares are 0.09 m wide and the board is centred on the origin. An x of 0.05 gives floor(0.56)
  // + 4 = 4, the e file, whose centre is 0.045.
  const f32 fc = floorf(x * 11.111111f) + 4.0f, fr = floorf(z * 11.111111f) + 4.0f;
  if (fc < 0.0f || fc > 7.0f || fr < 0.0f || fr > 7.0f) return -1;
  return (i32)fr * 8 + (i32)fc;
}

v3 tt_chess_square_centre(u32 square) {
  return v3{((f32)column_of(square) - 3.5f) * 0.09f, 0.0f, ((f32)row_of(square) - 3.5f) * 0.09f};
}

void tt_chess_square_name(u32 square, char* out) {
  out[0] = (char)('a' + column_of(square & 63));
  out[1] = (char)('8' - row_of(square & 63));
  out[2] = 0;
}

TtChessPractice tt_chess_practice_get(const TableTurns* turns) {
  TtChessPractice practice;
  memcpy(&practice, turns->practice_state, sizeof(practice));
  return practice;
}

void tt_chess_practice_set(TableTurns* turns, const TtChessPractice* practice) {
  memcpy(turns->practice_state, practice, sizeof(*practice));
}

void tt_chess_practice_setup(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 id) {
  u8 board[64];
  u32 from, to;
  // Resolving the id before clearing keeps the table intact when the id is unknown.
  if (!tt_chess_exercise_board(id, board, &from, &to)) return;
  tt_table_clear(world, pieces);
  TableTurns* turns = tt_table_turns(world);
  turns->classic = 1;
  turns->puzzle = id;
  turns->puzzle_solved = 0;
  TtChessPractice practice = {};
  // The id is already known to be valid, so the lower bound alone singles out generated ones.
  // Puzzles keep zeros here rather than the 64s from the board call.
  if (id >= TT_CHESS_PRACTICE_FIRST) {
    practice.from = from;
    practice.to = to;
  }
  tt_chess_practice_set(turns, &practice);
  for (u32 s = 0; s < 64; ++s) {
    if (!board[s]) continue;
    const char* name;
    const u32 mesh = figure_of(board[s], &name);
    if (!mesh) continue;
    v3 at = tt_chess_square_centre(s);
    at.y = tt_piece_kind_size(mesh).y + 0.008f;
    tt_spawn_figure(world, meshes, at, mesh, is_white(board[s]) ? 8u : 9u, name);
  }
  tt_table_history(world)->dirty = 1;
}

// The tests run in the order of the messages: legality, then check, then replies. In the first
// puzzle, rook e2 to e8 attacks g8 along an open rank while Black's pawns block the way out, so
// the result is null. A black figure can never succeed: its king ends up either attacked, which is
// illegal, or not attacked, which is no check.
const char* tt_chess_practice_judge(const u8* board, i32 from, i32 to) {
  if (from < 0 || to < 0 || from > 63 || to > 63) return kIllegal;
  const u8 p = board[from], target = board[to];
  if (target && ((p && is_white(target) == is_white(p)) || lower(target) == 'k')) return kIllegal;
  if (!tt_chess_piece_reaches(board, (u32)from, (u32)to)) return kIllegal;
  u8 after[64];
  memcpy(after, board, 64);
  after[to] = p;
  after[from] = 0;
  const bool white = is_white(p);
  const u32 own = find_piece(after, white ? 'K' : 'k');
  if (own == 64 || attacked_by(after, own, !white)) return kIllegal;
  const u32 black_king = find_piece(after, 'k');
  if (black_king < 64 && !attacked_by(after, black_king, true)) return kOutOfCheck;
  if (tt_chess_black_can_move(after)) return kHasReply;
  return nullptr;
}

TtChessVerdict tt_chess_practice_check(EcsWorld* world, EcsQuery* pieces, u64 piece, v3 pickup, v3 drop) {
  TableTurns* turns = tt_table_turns(world);
  TtChessPractice practice = tt_chess_practice_get(turns);
  u8 board[64];
  u32 mate_from, mate_to;
  // The board comes from the id, not from the figures on the table, so every attempt starts from
  // the same position.
  tt_chess_exercise_board(turns->puzzle, board, &mate_from, &mate_to);

  const i32 from = tt_chess_square_at(pickup.x, pickup.z), to = tt_chess_square_at(drop.x, drop.z);
  const char* refusal = tt_chess_practice_judge(board, from, to);

  v3 target = pickup;
  if (!refusal) {
    // The index is valid here because the judge refuses squares off the board.
    if (board[to]) {
      const u64 captured = tt_chess_piece_at(world, pieces, to, piece);
      if (captured) ecs_entity_destroy(world, captured);
    }
    turns->puzzle_solved = 1;
    practice.message = nullptr;
    tt_table_history(world)->dirty = 1;
    target = tt_chess_square_centre((u32)to);
    tt_audio_play_cue_at(world, TT_SFX_PAWN_WOOD, target, 0.8f, 1.0f);
  } else {
    practice.message = refusal;
  }
  // The words were read at the start and are written back whole, which preserves the move, hint
  // and reveal fields.
  tt_chess_practice_set(turns, &practice);

  const TablePiece* tp = (const TablePiece*)ecs_get(world, piece, tt_table_piece_id(world));
  // A figure whose origin is not at its base is raised by half its height to stand on the table.
  const f32 rest = tp && !tp->origin_at_base ? tp->half_height : 0.0f;
  // A refused figure returns to its exact pickup x and z, a mating one to the square's centre;
  // both are set upright.
  tt_piece_place(world, piece, v3{target.x, 0.0f, target.z}, rest, quat{0, 0, 0, 1});
  return refusal ? TT_CHESS_REFUSED : TT_CHESS_MATE;
}
