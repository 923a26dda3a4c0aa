// Reversi rules and the computer opponent over two bitboards.
#include "tabletop/tt_reversi.h"

#include "lib/algo/algo_random.h"

#include <string.h>

namespace {

// Plays Reversi on two 64-bit boards, one per colour, with bit 0 as A1 and eight bits to a row. A
// move is a single bit; playing it turns the flipped discs, then settles whose turn comes next,
// including passes and the end of the game. The computer plays white, either taking the most discs
// or searching a few plies ahead with a weighted evaluation. Along the way the game remembers one
// of black's moves together with an alternative for a later lesson.
inline i32 count(u64 b) { return __builtin_popcountll(b); }

// Stops at the maximum instead of wrapping round.
void add_record(u32* record, u32 slot) {
  if (record[slot] < TT_REVERSI_RECORD_MAX) record[slot]++;
}

}  // namespace

u64 tt_reversi_shift(u64 b, u32 direction) {
  // A sideways step off the board would reappear at the opposite edge: H1 (bit 7) shifted by one
  // lands on A2 (bit 8). The masks clear such bits, while purely vertical steps simply fall off
  // the end of the word.
  const u64 not_a = 0xFEFEFEFEFEFEFEFEull, not_h = 0x7F7F7F7F7F7F7F7Full;
  switch (direction) {
    case 0: return (b << 1) & not_a;
    case 1: return (b >> 1) & not_h;
    case 2: return b << 8;
    case 3: return b >> 8;
    case 4: return (b << 9) & not_a;
    case 5: return (b << 7) & not_h;
    case 6: return (b >> 7) & not_a;
    default: return (b >> 9) & not_h;
  }
}

void tt_reversi_new_game(TtReversiGame* game, u32 strategic, u64 clock_ns) {
  // Read before the memset wipes it. A used seed advances by one and 0xFFFFFF wraps to 1, so the
  // result is never zero, which the computer's tie-breaking relies on.
  const u32 seed = game->seed ? game->seed % 0xFFFFFFu + 1 : (u32)(clock_ns % 0xFFFFFFull) + 1;
  memset(game, 0, sizeof(*game));
  game->seed = seed;
  // Black starts on E4 and D5, white on D4 and E5.
  game->black_discs = 0x0000000810000000ull;
  game->white_discs = 0x0000001008000000ull;
  game->turn = TT_REVERSI_BLACK;
  game->strategic = strategic ? 1 : 0;
}

bool tt_reversi_play(TtReversiGame* game, u64 move) {
  if (game->turn != TT_REVERSI_BLACK && game->turn != TT_REVERSI_WHITE) return false;
  const bool black = game->turn == TT_REVERSI_BLACK;
  u64* own = black ? &game->black_discs : &game->white_discs;
  u64* other = black ? &game->white_discs : &game->black_discs;
  const u64 f = tt_reversi_flips(*own, *other, move);
  // A move that turns nothing is refused before any state has changed.
  if (!f) return false;
  // Has to run before the discs change, since the review compares moves on the position black was
  // facing.
  if (black) tt_reversi_review_consider(game, move);
  // A single casual white move marks the whole game as casual, even if the strategic setting is
  // switched on later.
  if (!black && !game->strategic) game->faced_casual = 1;
  *own |= move | f;
  *other &= ~f;
  game->last_move = move;
  game->passed = 0;
  // If the opponent cannot reply but the mover can, the turn stays where it is and `passed` names
  // the side that was skipped. If neither can move, the game is over.
  if (tt_reversi_moves(*other, *own)) game->turn = black ? TT_REVERSI_WHITE : TT_REVERSI_BLACK;
  else if (tt_reversi_moves(*own, *other)) game->passed = black ? TT_REVERSI_WHITE : TT_REVERSI_BLACK;
  else game->turn = TT_REVERSI_OVER;
  return true;
}

bool tt_reversi_count_result(TtReversiGame* game, u32* casual, u32* strategic) {
  // `counted` lets a finished game enter the record only once, however often this is called.
  if (game->turn != TT_REVERSI_OVER || game->counted) return false;
  const i32 d = count(game->black_discs) - count(game->white_discs);
  u32* record = game->faced_casual ? casual : strategic;
  // Seen from black's side: slot 0 is a win, 1 a draw, 2 a loss.
  add_record(record, d > 0 ? 0 : d == 0 ? 1 : 2);
  game->counted = 1;
  return true;
}

namespace {

// The evaluation with the mover's legal moves already known (the search has them at its leaves).
i32 evaluate(u64 own, u64 opponent, u64 own_moves) {
  const u64 not_a = 0xFEFEFEFEFEFEFEFEull, not_h = 0x7F7F7F7F7F7F7F7Full;
  const i32 corners = count(own & TT_REVERSI_CORNERS) - count(opponent & TT_REVERSI_CORNERS);
  const i32 mobility = count(own_moves) - count(tt_reversi_moves(opponent, own));
  const u64 e = ~(own | opponent);
  // The squares next to an empty square: the empty squares shifted in all eight directions.
  const u64 near = ((e << 1) & not_a) | ((e >> 1) & not_h) | (e << 8) | (e >> 8) | ((e << 9) & not_a) |
                   ((e << 7) & not_h) | ((e >> 7) & not_a) | ((e >> 9) & not_h);
  // Discs beside empty squares count against their owner, so the opponent's are the positive term.
  const i32 frontier = count(opponent & near) - count(own & near);
  const i32 discs = count(own) - count(opponent);
  // Discs weigh little until fewer than 12 squares are empty. One corner ahead, two moves behind,
  // an even frontier and three discs up with 10 squares empty gives 60 - 14 + 0 + 15 = 61.
  return 60 * corners + 7 * mobility + 2 * frontier + discs * (count(e) >= 12 ? 1 : 5);
}

}  // namespace

i32 tt_reversi_evaluate(u64 own, u64 opponent) { return evaluate(own, opponent, tt_reversi_moves(own, opponent)); }

// Negamax with alpha-beta: the score is from the mover's side, so each recursion swaps the boards
// and negates and exchanges the bounds.
i32 tt_reversi_search(u64 own, u64 opponent, u32 depth, i32 alpha, i32 beta) {
  u64 moves = tt_reversi_moves(own, opponent);
  if (!moves) {
    // A pass costs no depth. It cannot bounce back and forth, because the opponent is known to
    // have a move.
    if (tt_reversi_moves(opponent, own)) return -tt_reversi_search(opponent, own, depth, -beta, -alpha);
    const i32 d = count(own) - count(opponent);
    // The 10000 offset puts a decided game beyond what the evaluation can reach, while the disc
    // margin still ranks wins among themselves.
    return d > 0 ? d + 10000 : d < 0 ? d - 10000 : 0;
  }
  if (depth == 0) return evaluate(own, opponent, moves);
  i32 best = -20000;
  while (moves) {
    // Isolates the lowest set bit; the next line removes it from the set.
    const u64 m = moves & (0 - moves);
    moves &= moves - 1;
    const u64 f = tt_reversi_flips(own, opponent, m);
    const i32 v = -tt_reversi_search(opponent & ~f, own | m | f, depth - 1, -beta, -alpha);
    if (v > best) best = v;
    if (v > alpha) alpha = v;
    // The opponent already has a better option earlier in the tree, so the remaining moves cannot
    // matter.
    if (alpha >= beta) break;
  }
  return best;
}

i32 tt_reversi_lesson_score(u64 black, u64 white, u64 played, u64 alternative) {
  const u64 fp = tt_reversi_flips(black, white, played), fa = tt_reversi_flips(black, white, alternative);
  const u64 rp = tt_reversi_moves(white & ~fp, black | played | fp);
  const u64 ra = tt_reversi_moves(white & ~fa, black | alternative | fa);
  // How many more corners white could take after the played move than after the alternative.
  const i32 k = count(rp & TT_REVERSI_CORNERS) - count(ra & TT_REVERSI_CORNERS);
  const bool p_corner = (played & TT_REVERSI_CORNERS) != 0, a_corner = (alternative & TT_REVERSI_CORNERS) != 0;
  if (k > 0 && !p_corner) return 500 + k;
  if (a_corner && !p_corner) return 400;
  if (p_corner && !a_corner) return 300;
  const i32 replies = count(rp) - count(ra), flips = count(fp) - count(fa);
  // The bands rank the kinds of lesson, and the difference orders cases within one. If white has 9
  // replies after the played move and 6 after the alternative, the score is 203.
  if (replies) return 200 + (replies < 0 ? -replies : replies);
  if (flips) return 100 + (flips < 0 ? -flips : flips);
  return 1;
}

void tt_reversi_review_consider(TtReversiGame* game, u64 move) {
  const u64 b = game->black_discs, w = game->white_discs;
  u64 alternatives = tt_reversi_moves(b, w) & ~move;
  if (!alternatives) return;
  // The kept lesson is scored again from its stored position, so no score needs saving. Only a
  // strictly higher score replaces it, so the earlier lesson survives a tie.
  i32 best = game->review_played ? tt_reversi_lesson_score(game->review_black, game->review_white,
                                                           game->review_played, game->review_alternative)
                                 : 0;
  while (alternatives) {
    const u64 a = alternatives & (0 - alternatives);
    alternatives &= alternatives - 1;
    const i32 score = tt_reversi_lesson_score(b, w, move, a);
    if (score > best) {
      best = score;
      game->review_black = b;
      game->review_white = w;
      game->review_played = move;
      game->review_alternative = a;
    }
  }
}

u64 tt_reversi_computer_choice(const TtReversiGame* game) {
  if (game->turn != TT_REVERSI_WHITE) return 0;
  const u64 black = game->black_discs, white = game->white_discs;
  u64 moves = tt_reversi_moves(white, black);
  // Seeded from the game's seed and the position, so asking twice about the same board gives the
  // same move.
  u32 draw = (u32)hash_u64((u64)game->seed ^ hash_u64(black) ^ white);
  i32 best = -20000;
  u64 chosen = 0;
  u32 ties = 0;
  while (moves) {
    const u64 m = moves & (0 - moves);
    moves &= moves - 1;
    const u64 f = tt_reversi_flips(white, black, m);
    // The bound 1 - best cuts off only moves that score below the best, so equal scores stay exact
    // and count as ties. With best = 50 the bound is -49, and a cut means a score of at most 49.
    // Casual play just counts flipped discs.
    const i32 score = game->strategic ? -tt_reversi_search(black & ~f, white | m | f, 2, -20000, 1 - best) : count(f);
    if (score > best) {
      best = score;
      chosen = m;
      ties = 1;
    } else if (score == best && game->seed) {
      ties++;
      // The n-th equal move replaces the choice about one time in n, giving each tied move a
      // nearly equal chance without storing a list.
      if (rng_next_u32(&draw) % ties == 0) chosen = m;
    }
  }
  return chosen;
}

u64 tt_reversi_computer_move(TtReversiGame* game) {
  const u64 move = tt_reversi_computer_choice(game), before = game->black_discs;
  if (!move || !tt_reversi_play(game, move)) return 0;
  // Black's board changes only where discs were turned, so the difference is the set of flipped
  // squares.
  return (before ^ game->black_discs) & ~move;
}

u64 tt_reversi_perft(u64 own, u64 opponent, u32 depth) {
  if (depth == 0) return 1;
  u64 moves = tt_reversi_moves(own, opponent);
  if (!moves) {
    // A finished game counts as one leaf at whatever depth it ends, while a pass uses up a ply,
    // unlike in the search.
    if (!tt_reversi_moves(opponent, own)) return 1;
    return tt_reversi_perft(opponent, own, depth - 1);
  }
  // At the last ply the move count is the leaf count, which saves playing each move out.
  if (depth == 1) return (u64)count(moves);
  u64 total = 0;
  while (moves) {
    const u64 m = moves & (0 - moves);
    moves &= moves - 1;
    const u64 f = tt_reversi_flips(own, opponent, m);
    total += tt_reversi_perft(opponent & ~f, own | m | f, depth - 1);
  }
  return total;
}

// Needs room for three chars; square 19 becomes "D3".
void tt_reversi_square_name(u32 square, char* out) {
  out[0] = (char)('A' + square % 8);
  out[1] = (char)('1' + (square / 8) % 8);
  out[2] = 0;
}
