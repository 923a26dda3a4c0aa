// Chess practice: the small rules engine of the mate-in-one exercises (piece movement, attacks,
// whether Black has a legal reply) and the generator of the endgame practice positions.
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"

#include <string.h>

namespace {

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

bool tt_chess_piece_reaches(const u8* board, u32 from, u32 to) {
  if (from >= 64 || to >= 64 || from == to) return false;
  const u8 piece = board[from];
  if (!piece) return false;
  const i32 dr = row_of(to) - row_of(from), dc = column_of(to) - column_of(from);
  const i32 ar = magnitude(dr), ac = magnitude(dc);
  switch (lower(piece)) {
    case 'k': return ac <= 1 && ar <= 1;
    case 'n': return ac * ar == 2;
    case 'r':
    case 'b':
    case 'q': {
      const u8 kind = lower(piece);
      const bool straight = dc == 0 || dr == 0, diagonal = ac == ar;
      if (!((kind != 'b' && straight) || (kind != 'r' && diagonal))) return false;
      const i32 step = sign(dr) * 8 + sign(dc);
      for (i32 s = (i32)from + step; s != (i32)to; s += step)
        if (board[s]) return false;
      return true;
    }
    case 'p': {
      const bool white = is_white(piece);
      const i32 forward = white ? -1 : 1, start_row = white ? 6 : 1;
      if (board[to]) return ac == 1 && dr == forward;
      if (dc != 0) return false;
      if (dr == forward) return true;
      return dr == 2 * forward && row_of(from) == start_row && !board[(i32)from + forward * 8];
    }
    default: return false;
  }
}

bool tt_chess_black_can_move(const u8* board) {
  u8 copy[64];
  for (u32 s = 0; s < 64; ++s) {
    if (!is_black(board[s])) continue;
    for (u32 t = 0; t < 64; ++t) {
      const u8 target = board[t];
      if (target && !(is_white(target) && target != 'K')) continue;
      if (!tt_chess_piece_reaches(board, s, t)) continue;
      memcpy(copy, board, 64);
      copy[t] = copy[s];
      copy[s] = 0;
      u32 king = find_piece(copy, 'k');
      if (king == 64) continue;
      if (!attacked_by(copy, king, true)) return true;
    }
  }
  return false;
}

void tt_chess_practice_generate(u32 id, u8* board, u32* from, u32* to) {
  u32 state = id;
  const u32 pattern = id & 3;
  u8 base[64] = {};
  const u32 kc = rng_next_u32(&state) % 6;
  base[kc + 1] = 'k';
  u32 mate = kc < 3 ? kc + 3 + rng_next_u32(&state) % (5 - kc) : rng_next_u32(&state) % kc;
  const u8 mover = (pattern == 1 || pattern == 3) ? 'Q' : 'R';
  if (pattern <= 1) {
    base[16 + kc + 1] = 'K';
  } else {
    base[40 + rng_next_u32(&state) % 24] = 'K';
    const u32 x = rng_next_u32(&state);
    if (pattern == 2) {
      u32 c = x & 7;
      while (c == mate || (c >= kc && c <= kc + 2)) c = (c + 1) & 7;
      base[8 + c] = 'R';
    } else {
      base[24 + kc + 2 * (x & 1)] = 'N';
      mate = kc + 9;
    }
  }
  base[mate] = mover;
  const u32 start = rng_next_u32(&state), rot = rng_next_u32(&state);

  const u8 captured = pattern == 1 ? 'r' : 0;
  u8 pred[64], after[64];
  u32 found = 64;
  for (u32 i = 0; i < 64 && found == 64; ++i) {
    const u32 u = (start + i) & 63;
    if (base[u]) continue;
    memcpy(pred, base, 64);
    pred[mate] = captured;
    pred[u] = mover;
    const u32 black_king = find_piece(pred, 'k'), white_king = find_piece(pred, 'K');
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

void tt_chess_practice_words(const TableTurns* turns, u32* from, u32* to) {
  memcpy(from, turns->practice_state, 4);
  memcpy(to, turns->practice_state + 4, 4);
}
