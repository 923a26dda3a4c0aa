// Reversi rules and the computer opponent: perft from the start, the opening answers of both
// levels, the review pair, passes, the end and the records.
#include "tabletop/tabletop.h"
#include "tabletop/tt_reversi.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

u64 bit(const char* name) { return 1ull << ((name[1] - '1') * 8 + (name[0] - 'A')); }

// A position from 64 characters, square 0 (A1) first: "B", "W", ".".
void board(const char* text, u64* black, u64* white) {
  *black = *white = 0;
  for (u32 s = 0; s < 64; ++s) {
    if (text[s] == 'B') *black |= 1ull << s;
    if (text[s] == 'W') *white |= 1ull << s;
  }
}

std::string name(u64 move) {
  char out[3];
  tt_reversi_square_name((u32)__builtin_ctzll(move), out);
  return out;
}

// The rules walked square by square from rows and columns: the reference for the bitboard forms.
u64 walk_flips(u64 own, u64 opp, i32 square) {
  if ((own | opp) >> square & 1) return 0;
  u64 flips = 0;
  for (i32 dr = -1; dr <= 1; ++dr)
    for (i32 dc = -1; dc <= 1; ++dc) {
      if (!dr && !dc) continue;
      u64 run = 0;
      i32 r = square / 8 + dr, c = square % 8 + dc;
      for (; r >= 0 && r < 8 && c >= 0 && c < 8 && (opp >> (r * 8 + c) & 1); r += dr, c += dc) run |= 1ull << (r * 8 + c);
      if (r >= 0 && r < 8 && c >= 0 && c < 8 && (own >> (r * 8 + c) & 1)) flips |= run;
    }
  return flips;
}

u64 walk_moves(u64 own, u64 opp) {
  u64 moves = 0;
  for (i32 s = 0; s < 64; ++s)
    if (walk_flips(own, opp, s)) moves |= 1ull << s;
  return moves;
}

// The evaluation and the fail-soft negamax written out plainly over the walked rules.
i32 walk_search(u64 own, u64 opp, u32 depth, i32 alpha, i32 beta) {
  const u64 moves = walk_moves(own, opp);
  auto n = [](u64 b) { return (i32)__builtin_popcountll(b); };
  if (!moves) {
    if (walk_moves(opp, own)) return -walk_search(opp, own, depth, -beta, -alpha);
    const i32 d = n(own) - n(opp);
    return d > 0 ? d + 10000 : d < 0 ? d - 10000 : 0;
  }
  if (depth == 0) {
    const u64 corners = 0x8100000000000081ull, empty = ~(own | opp);
    u64 near = 0;
    for (i32 s = 0; s < 64; ++s)
      for (i32 dr = -1; dr <= 1; ++dr)
        for (i32 dc = -1; dc <= 1; ++dc) {
          const i32 r = s / 8 + dr, c = s % 8 + dc;
          if ((dr || dc) && r >= 0 && r < 8 && c >= 0 && c < 8 && (empty >> (r * 8 + c) & 1)) near |= 1ull << s;
        }
    return 60 * (n(own & corners) - n(opp & corners)) + 7 * (n(moves) - n(walk_moves(opp, own))) +
           2 * (n(opp & near) - n(own & near)) + (n(own) - n(opp)) * (n(empty) >= 12 ? 1 : 5);
  }
  i32 best = -20000;
  for (i32 s = 0; s < 64 && alpha < beta; ++s) {
    if (!(moves >> s & 1)) continue;
    const u64 m = 1ull << s, f = walk_flips(own, opp, s);
    const i32 v = -walk_search(opp & ~f, own | m | f, depth - 1, -beta, -alpha);
    best = v > best ? v : best;
    alpha = v > alpha ? v : alpha;
  }
  return best;
}

}  // namespace

// Random boards of every density (discs on the edges and corners included, positions no game
// reaches): moves, flips, the evaluation and the search equal the square-by-square rules.
TEST(TtReversi, BitboardRulesEqualTheSquareWalk) {
  u64 x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (u32 i = 0; i < 4000; ++i) {
    const u64 occupied = (next() & next()) | (i % 3 ? next() : 0);  // a quarter to five eighths full
    const u64 colour = next();
    const u64 own = occupied & colour, opp = occupied & ~colour;
    ASSERT_EQ(tt_reversi_moves(own, opp), walk_moves(own, opp)) << std::hex << own << " " << opp;
    for (i32 s = 0; s < 64; ++s) ASSERT_EQ(tt_reversi_flips(own, opp, 1ull << s), walk_flips(own, opp, s)) << s;
    EXPECT_EQ(tt_reversi_flips(own, opp, 0), 0u);
    if (i % 20) continue;
    EXPECT_EQ(tt_reversi_search(own, opp, 0, -20000, 20000), walk_search(own, opp, 0, -20000, 20000));
    // The computer's windows: the full one and the narrow one after a first candidate.
    for (i32 beta : {20000, 31, -7})
      EXPECT_EQ(tt_reversi_search(own, opp, 2, -20000, beta), walk_search(own, opp, 2, -20000, beta)) << beta;
  }
}

TEST(TtReversi, ShiftsAndPerftFromTheStart) {
  // No shift wraps across an edge.
  const u64 h_file = 0x8080808080808080ull, a_file = 0x0101010101010101ull;
  EXPECT_EQ(tt_reversi_shift(h_file, 0), 0u);
  EXPECT_EQ(tt_reversi_shift(a_file, 1), 0u);
  EXPECT_EQ(tt_reversi_shift(h_file, 4) | tt_reversi_shift(h_file, 6), 0u);
  EXPECT_EQ(tt_reversi_shift(a_file, 5) | tt_reversi_shift(a_file, 7), 0u);
  EXPECT_EQ(tt_reversi_shift(1, 4), bit("B2"));
  TtReversiGame g = {};
  tt_reversi_new_game(&g, 0, 5);
  EXPECT_EQ(g.seed, 6u);
  EXPECT_EQ(tt_reversi_moves(g.black_discs, g.white_discs), bit("D3") | bit("C4") | bit("F5") | bit("E6"));
  const u64 expect[] = {4, 12, 56, 244, 1396, 8200, 55092};
  for (u32 depth = 1; depth <= 7; ++depth)
    EXPECT_EQ(tt_reversi_perft(g.black_discs, g.white_discs, depth), expect[depth - 1]) << depth;
}

TEST(TtReversi, NewGamesCountGameNumbers) {
  TtReversiGame g = {};
  g.seed = 1;
  tt_reversi_new_game(&g, 1, 0);
  EXPECT_EQ(g.seed, 2u);
  EXPECT_EQ(g.strategic, 1u);
  g.seed = 0xFFFFFF;
  tt_reversi_new_game(&g, 0, 0);
  EXPECT_EQ(g.seed, 1u);
  EXPECT_EQ(g.turn, (u32)TT_REVERSI_BLACK);
  EXPECT_EQ(g.black_discs, 0x0000000810000000ull);
  EXPECT_EQ(g.white_discs, 0x0000001008000000ull);
}

TEST(TtReversi, OpeningAnswersOfBothLevels) {
  struct Case {
    u32 strategic, seed;
    const char* opening;
    const char* answer;
  } cases[] = {{0, 1, "D3", "C5"}, {0, 2, "D3", "C3"}, {1, 1, "D3", "C5"}, {1, 2, "D3", "C5"},
               {1, 1, "C4", "E3"}, {1, 2, "C4", "E3"}, {1, 1, "F5", "D6"}, {1, 2, "F5", "D6"},
               {1, 1, "E6", "F4"}, {1, 2, "E6", "F4"}};
  for (const Case& c : cases) {
    TtReversiGame g = {};
    g.seed = c.seed - 1 ? c.seed - 1 : 0xFFFFFF;  // the next game number is c.seed
    tt_reversi_new_game(&g, c.strategic, 0);
    ASSERT_EQ(g.seed, c.seed);
    ASSERT_TRUE(tt_reversi_play(&g, bit(c.opening)));
    EXPECT_EQ(g.turn, (u32)TT_REVERSI_WHITE);
    const u64 before = g.black_discs;
    const u64 flipped = tt_reversi_computer_move(&g);
    EXPECT_EQ(name(g.last_move), c.answer) << c.strategic << " " << c.seed << " " << c.opening;
    EXPECT_EQ(flipped, before & ~g.black_discs);
    EXPECT_EQ(__builtin_popcountll(flipped), 1);
    EXPECT_EQ(g.faced_casual, c.strategic ? 0u : 1u);
    EXPECT_EQ(g.turn, (u32)TT_REVERSI_BLACK);
  }
  // With game number 0 the lowest of the equal Casual moves wins.
  TtReversiGame g = {};
  tt_reversi_new_game(&g, 0, 0);
  tt_reversi_play(&g, bit("D3"));
  g.seed = 0;
  EXPECT_EQ(name(tt_reversi_computer_choice(&g)), "C3");
}

TEST(TtReversi, ReviewKeepsTheMostInstructivePair) {
  TtReversiGame g = {};
  tt_reversi_new_game(&g, 0, 0);
  const u64 b = g.black_discs, w = g.white_discs;
  ASSERT_TRUE(tt_reversi_play(&g, bit("D3")));
  EXPECT_EQ(g.review_black, b);
  EXPECT_EQ(g.review_white, w);
  EXPECT_EQ(g.review_played, bit("D3"));
  EXPECT_EQ(g.review_alternative, bit("C4"));
  EXPECT_EQ(tt_reversi_lesson_score(b, w, bit("D3"), bit("C4")), 1);
  // Categories by the first rule that applies: Black on C3 may take A1 (over B2) or play E5 (over
  // D4); missing the corner is category 4, taking it category 3.
  const u64 black = bit("C3"), white = bit("B2") | bit("D4");
  ASSERT_NE(tt_reversi_flips(black, white, bit("A1")), 0u);
  ASSERT_NE(tt_reversi_flips(black, white, bit("E5")), 0u);
  EXPECT_EQ(tt_reversi_lesson_score(black, white, bit("E5"), bit("A1")), 400);
  EXPECT_EQ(tt_reversi_lesson_score(black, white, bit("A1"), bit("E5")), 300);
  // Illegal moves change nothing.
  TtReversiGame before = g;
  EXPECT_FALSE(tt_reversi_play(&g, bit("D3")));                  // occupied
  EXPECT_FALSE(tt_reversi_play(&g, bit("A1")));                  // flips nothing
  EXPECT_FALSE(tt_reversi_play(&g, bit("C3") | bit("C5")));      // two bits
  EXPECT_EQ(memcmp(&before, &g, sizeof(g)), 0);
}

TEST(TtReversi, PassesEndAndRecords) {
  // White has no reply after Black's move but Black can move again: White passes.
  TtReversiGame g = {};
  g.turn = TT_REVERSI_BLACK;
  g.seed = 7;
  board("BW.W...." "........" "........" "........" "........" "........" "........" "........", &g.black_discs,
        &g.white_discs);
  ASSERT_TRUE(tt_reversi_play(&g, bit("C1")));
  EXPECT_EQ(g.passed, (u32)TT_REVERSI_WHITE);
  EXPECT_EQ(g.turn, (u32)TT_REVERSI_BLACK);
  ASSERT_TRUE(tt_reversi_play(&g, bit("E1")));
  EXPECT_EQ(g.passed, 0u);
  EXPECT_EQ(g.turn, (u32)TT_REVERSI_OVER);
  EXPECT_EQ(g.white_discs, 0u);
  EXPECT_FALSE(tt_reversi_play(&g, bit("F1")));

  // Counting: once, to the level the computer played, a 32-32 draw, counters stay at the top.
  struct Case {
    u32 black, faced_casual;
    u32 casual[3], strategic[3];
  } cases[] = {{33, 0, {0, 0, 0}, {1, 0, 0}}, {32, 0, {0, 0, 0}, {0, 1, 0}}, {31, 1, {0, 0, 1}, {0, 0, 0}}};
  for (const Case& c : cases) {
    TtReversiGame end = {};
    end.turn = TT_REVERSI_OVER;
    end.faced_casual = c.faced_casual;
    end.black_discs = c.black == 64 ? ~0ull : (1ull << c.black) - 1;
    end.white_discs = ~end.black_discs;
    u32 casual[3] = {}, strategic[3] = {};
    EXPECT_TRUE(tt_reversi_count_result(&end, casual, strategic));
    EXPECT_FALSE(tt_reversi_count_result(&end, casual, strategic));
    EXPECT_EQ(memcmp(casual, c.casual, sizeof(casual)), 0) << c.black;
    EXPECT_EQ(memcmp(strategic, c.strategic, sizeof(strategic)), 0) << c.black;
  }
  TtReversiGame won = {};
  won.turn = TT_REVERSI_OVER;
  won.black_discs = 0xFF;
  u32 casual[3] = {}, strategic[3] = {TT_REVERSI_RECORD_MAX, 0, 0};
  EXPECT_TRUE(tt_reversi_count_result(&won, casual, strategic));
  EXPECT_EQ(strategic[0], (u32)TT_REVERSI_RECORD_MAX);
  TtReversiGame running = {};
  running.turn = TT_REVERSI_BLACK;
  EXPECT_FALSE(tt_reversi_count_result(&running, casual, strategic));
}

TEST(TtReversi, StrategicBeatsCasualHeadToHead) {
  // A few games between the levels, colours alternating: every move is legal and the Strategic
  // side wins most (the full hundred-game check is the bench's).
  u32 strategic_wins = 0;
  for (u32 game = 1; game <= 8; ++game) {
    TtReversiGame g = {};
    g.seed = game - 1 ? game - 1 : 0xFFFFFF;
    tt_reversi_new_game(&g, 0, 0);
    const bool strategic_black = game % 2 == 0;
    for (u32 ply = 0; ply < 128 && g.turn != TT_REVERSI_OVER; ++ply) {
      // The side to move plays the level it has; Black's move mirrors the board to use the same
      // chooser (it always picks for White).
      const bool black = g.turn == TT_REVERSI_BLACK;
      TtReversiGame view = g;
      if (black) {
        view.black_discs = g.white_discs, view.white_discs = g.black_discs, view.turn = TT_REVERSI_WHITE;
      }
      view.strategic = black == strategic_black ? 1u : 0u;
      const u64 m = tt_reversi_computer_choice(&view);
      ASSERT_NE(m, 0u);
      ASSERT_TRUE(tt_reversi_play(&g, m));
    }
    ASSERT_EQ(g.turn, (u32)TT_REVERSI_OVER);
    const i32 d = __builtin_popcountll(g.black_discs) - __builtin_popcountll(g.white_discs);
    if (strategic_black ? d > 0 : d < 0) strategic_wins++;
  }
  EXPECT_GE(strategic_wins, 6u);
}
