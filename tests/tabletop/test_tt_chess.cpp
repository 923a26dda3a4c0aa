// Chess practice: piece movement, Black's replies and the generated exercises (the known ids, and
// every id of a sweep is a real mate in one).
#include "tabletop/tabletop.h"


#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

u32 sq(const char* name) { return (u32)(8 - (name[1] - '0')) * 8 + (u32)(name[0] - 'a'); }

// The piece-placement field of FEN, ranks 8 to 1.
void place(u8* board, const char* placement) {
  memset(board, 0, 64);
  u32 at = 0;
  for (const char* c = placement; *c; ++c) {
    if (*c >= '1' && *c <= '8') at += (u32)(*c - '0');
    else if (*c != '/') board[at++] = (u8)*c;
  }
}

bool attacked_by_white(const u8* board, u32 square) {
  for (u32 s = 0; s < 64; ++s)
    if (board[s] >= 'A' && board[s] <= 'Z' && tt_chess_piece_reaches(board, s, square)) return true;
  return false;
}

// Plays from -> to and says whether Black is in check without a reply.
bool mates(const u8* board, u32 from, u32 to) {
  u8 after[64];
  memcpy(after, board, 64);
  after[to] = after[from];
  after[from] = 0;
  for (u32 s = 0; s < 64; ++s)
    if (after[s] == 'k') return attacked_by_white(after, s) && !tt_chess_black_can_move(after);
  return false;
}

}  // namespace

TEST(TtChess, MovementRules) {
  u8 b[64];
  place(b, "8/8/8/3p4/8/2N5/4P3/R3K2B");
  struct Case {
    const char *from, *to;
    bool reaches;
  } cases[] = {
      {"e1", "d2", true},  {"e1", "e3", false},  // king: one step
      {"c3", "d5", true},  {"c3", "c5", false},  // knight
      {"a1", "a8", true},  {"a1", "d1", true},   {"a1", "f1", false},  // rook: the king stands between
      {"h1", "d5", true},  {"h1", "c6", false},  // bishop up to the pawn, not past it
      {"e2", "e4", true},  {"e2", "e3", true},   {"e2", "d3", false},  // pawn pushes, no capture on empty
      {"d5", "d4", true},  {"d5", "c4", false},  {"d5", "d3", false},  // black pawn goes down the board
      {"a1", "a1", false}, {"f4", "f5", false},  // same square, empty square
  };
  for (const Case& c : cases) EXPECT_EQ(tt_chess_piece_reaches(b, sq(c.from), sq(c.to)), c.reaches) << c.from << c.to;
  place(b, "8/8/8/8/8/3p4/4P3/8");
  EXPECT_TRUE(tt_chess_piece_reaches(b, sq("e2"), sq("d3")));   // capture
  EXPECT_TRUE(tt_chess_piece_reaches(b, sq("d3"), sq("e2")));   // and back
  EXPECT_TRUE(tt_chess_piece_reaches(b, sq("d3"), sq("d2")));
  EXPECT_FALSE(tt_chess_piece_reaches(b, sq("d3"), sq("d4")));  // never backwards
  EXPECT_FALSE(tt_chess_piece_reaches(b, sq("e2"), sq("e1")));
}

TEST(TtChess, FixedPuzzlesAndReplies) {
  u8 b[64];
  place(b, "6k1/5ppp/8/8/8/8/4R3/6K1");
  EXPECT_TRUE(mates(b, sq("e2"), sq("e8")));
  EXPECT_FALSE(mates(b, sq("e2"), sq("e7")));
  place(b, "6rk/6pp/8/4N3/8/8/8/6K1");
  EXPECT_TRUE(mates(b, sq("e5"), sq("f7")));
  place(b, "7k/6rp/5K2/8/6Q1/8/8/8");
  EXPECT_TRUE(mates(b, sq("g4"), sq("g7")));
  EXPECT_FALSE(mates(b, sq("g4"), sq("h5")));  // check, but the rook takes the queen
  // A lone black king hemmed in by nothing has a move; one that can only step into attacks has none.
  place(b, "k7/8/1Q6/8/8/8/8/7K");
  EXPECT_FALSE(tt_chess_black_can_move(b));  // stalemated: no legal move at all
  place(b, "k7/8/8/8/8/8/8/7K");
  EXPECT_TRUE(tt_chess_black_can_move(b));
}

TEST(TtChess, GeneratedExercises) {
  struct Known {
    u32 id;
    const char* pieces[6];  // square + letter, e.g. "h3k"
    const char *from, *to;
  } known[] = {
      {0x800000, {"h3k", "f3K", "b6R"}, "b6", "h6"},
      {0x800001, {"e8k", "b8r", "e6K", "b6Q"}, "b6", "b8"},
      {0x800003, {"b8k", "b3K", "c5N", "e4Q"}, "e4", "b7"},
  };
  for (const Known& k : known) {
    u8 board[64];
    u32 from = 99, to = 99;
    tt_chess_practice_generate(k.id, board, &from, &to);
    u8 want[64] = {};
    for (const char* p : k.pieces)
      if (p) want[sq(p)] = (u8)p[2];
    EXPECT_EQ(std::string((const char*)board, 64), std::string((const char*)want, 64)) << std::hex << k.id;
    EXPECT_EQ(from, sq(k.from)) << std::hex << k.id;
    EXPECT_EQ(to, sq(k.to)) << std::hex << k.id;
  }
  // Every id of a sweep over all four patterns: the same answer twice, only kings, queens, rooks,
  // knights and one black rook, the mover is a white queen or rook, and its move mates.
  u32 differing = 0;
  u8 first[64];
  for (u32 id = TT_CHESS_PRACTICE_FIRST; id < TT_CHESS_PRACTICE_FIRST + 2048; id += 1) {
    u8 a[64], b[64];
    u32 fa, ta, fb, tb;
    tt_chess_practice_generate(id, a, &fa, &ta);
    tt_chess_practice_generate(id, b, &fb, &tb);
    ASSERT_EQ(memcmp(a, b, 64), 0);
    ASSERT_EQ(fa, fb);
    ASSERT_EQ(ta, tb);
    for (u32 s = 0; s < 64; ++s) ASSERT_TRUE(strchr("KQRNkr", a[s]) || !a[s]) << id;
    ASSERT_TRUE(a[fa] == 'Q' || a[fa] == 'R') << id;
    ASSERT_TRUE(mates(a, fa, ta)) << std::hex << id;
    if (id == TT_CHESS_PRACTICE_FIRST) memcpy(first, a, 64);
    if (id == TT_CHESS_PRACTICE_FIRST + 4) differing = memcmp(first, a, 64) != 0;  // same pattern, other position
  }
  EXPECT_EQ(differing, 1u);
}
