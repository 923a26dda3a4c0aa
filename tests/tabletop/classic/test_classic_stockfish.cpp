// The classic tables and the chess exercises checked by outside engines. Stockfish (Debian's
// stockfish, a UCI engine): the chess table's figures are its starting position, every puzzle's
// solution and the mating move of sampled generated practice ids leave Black mated (after the move
// Stockfish finds no move at depth 1 and reports "score mate 0"), and the move judge accepts exactly
// the mates. GNU Backgammon (gnubg): the backgammon table is its starting position. Each test is
// skipped when its engine is not installed.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/core/os_thread_context.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_classic.h"

namespace {

const char kStockfish[] = "/usr/games/stockfish";

// Runs Stockfish over a script of UCI commands; its whole output.
std::string run_stockfish(const std::string& commands) {
  char path[] = "/tmp/tt_stockfish_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const std::string script = "uci\n" + commands + "quit\n";
  const bool written = write(fd, script.data(), script.size()) == (ssize_t)script.size();
  close(fd);
  std::string out;
  if (written) {
    FILE* p = popen((std::string(kStockfish) + " < " + path + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
  }
  unlink(path);
  return out;
}

// The whole output of a shell command.
std::string run_program(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// The placement field of FEN of a 64-letter board (row 0 = rank 8, 0 empty).
std::string placement(const u8* board) {
  std::string fen;
  for (u32 r = 0; r < 8; ++r) {
    u32 empty = 0;
    for (u32 c = 0; c < 8; ++c) {
      const u8 letter = board[r * 8 + c];
      if (!letter) {
        ++empty;
        continue;
      }
      if (empty) fen += (char)('0' + empty), empty = 0;
      fen += (char)letter;
    }
    if (empty) fen += (char)('0' + empty);
    if (r < 7) fen += '/';
  }
  return fen;
}

std::string square_name(u32 square) {
  char name[3];
  tt_chess_square_name(square, name);
  return name;
}

}  // namespace

TEST(TtClassicStockfish, ChessTableIsTheStartingPosition) {
  if (access(kStockfish, X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  TtClassicTable chess;
  ASSERT_TRUE(tt_classic_gen_chess(&alloc, &chess));
  // The figures of the document, by the square under each.
  TtJsonValue root = tt_json_parse_text(chess.document, &alloc);
  const TtJsonValue* pieces = tt_json_find(&root, "pieces");
  ASSERT_NE(pieces, nullptr);
  u8 board[64] = {};
  u32 figures = 0;
  for (u32 i = 0; i < pieces->count; ++i) {
    const TtJsonValue* p = &pieces->items[i];
    const TtJsonValue* pos = tt_json_find(p, "pos");
    const i32 square = tt_chess_square_at((f32)pos->items[0].number, (f32)pos->items[2].number);
    ASSERT_GE(square, 0);
    const char* label = tt_json_get_string(p, "label", "");
    const char letter = strstr(label, "Pawn") ? 'p' : strstr(label, "Knight") ? 'n' : label[0] == 'R' ? 'r'
                        : label[0] == 'B' ? 'b' : label[0] == 'Q' ? 'q' : 'k';
    const bool white = tt_json_get_number(p, "color", 0) == 8;
    EXPECT_EQ(board[square], 0) << "two figures on " << square_name((u32)square);
    board[square] = (u8)(white ? letter - 'a' + 'A' : letter);
    ++figures;
  }
  EXPECT_EQ(figures, 32u);
  const std::string out = run_stockfish("position startpos\nd\n");
  const size_t at = out.find("Fen: ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string fen = out.substr(at + 5, out.find(' ', at + 5) - at - 5);
  EXPECT_EQ(placement(board), fen);
  arena_destroy(arena);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(TtClassicStockfish, PuzzleSolutionsAndPracticeMovesMate) {
  if (access(kStockfish, X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  struct Exercise {
    u32 id;
    std::string fen, move;
  };
  std::vector<Exercise> exercises;
  // The puzzles' solutions as the panel names them: Re8#, Nf7#, Qxg7#.
  const char* const solutions[3] = {"e2e8", "e5f7", "g4g7"};
  for (u32 id = 1; id <= 3; ++id) exercises.push_back({id, tt_chess_puzzle(id)->placement, solutions[id - 1]});
  // 2,000 generated ids spread over the whole range, with the first ones.
  u32 state = 0x9E3779B9u;
  for (u32 k = 0; k < 2000; ++k) {
    u32 id = k < 4 ? TT_CHESS_PRACTICE_FIRST + k : 0;
    if (!id) {
      state = state * 1664525u + 1013904223u;
      id = TT_CHESS_PRACTICE_FIRST | (state >> 9);
    }
    u8 board[64];
    u32 from = 0, to = 0;
    ASSERT_TRUE(tt_chess_exercise_board(id, board, &from, &to));
    ASSERT_LT(from, 64u);
    ASSERT_LT(to, 64u);
    exercises.push_back({id, placement(board), square_name(from) + square_name(to)});
  }
  std::string commands;
  for (const Exercise& e : exercises) commands += "position fen " + e.fen + " w - - 0 1 moves " + e.move + "\ngo depth 1\n";
  const std::string out = run_stockfish(commands);
  // One answer per search, in order: after a mate Black has no move and the score is mate 0.
  std::vector<std::string> best, scores;
  size_t line_start = 0;
  std::string last_score;
  while (line_start < out.size()) {
    size_t end = out.find('\n', line_start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(line_start, end - line_start);
    line_start = end + 1;
    const size_t score = line.find(" score ");
    if (line.rfind("info", 0) == 0 && score != std::string::npos) last_score = line.substr(score + 7);
    if (line.rfind("bestmove ", 0) == 0) {
      best.push_back(line.substr(9));
      scores.push_back(last_score);
      last_score.clear();
    }
  }
  ASSERT_EQ(best.size(), exercises.size()) << out.substr(0, 2000);
  u32 failures = 0;
  for (size_t i = 0; i < exercises.size() && failures < 10; ++i) {
    const bool mated = best[i].rfind("(none)", 0) == 0 && scores[i].rfind("mate 0", 0) == 0;
    if (!mated) ++failures;
    EXPECT_TRUE(mated) << "exercise " << exercises[i].id << " " << exercises[i].fen << " " << exercises[i].move
                       << ": bestmove " << best[i] << ", score " << scores[i];
  }
}

TEST(TtClassicStockfish, TheJudgeAcceptsExactlyStockfishsMates) {
  if (access(kStockfish, X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  // Every white move by a figure's own movement in sampled practice positions (and the puzzles):
  // the judge accepts it exactly when Stockfish finds Black mated after it. A stalemate is no mate
  // for either (the judge says Black is out of check). Pawn moves onto the last rank are left out:
  // the exercises have no promotion.
  struct Move {
    u32 id;
    std::string fen, move;
    bool accepted;
  };
  std::vector<Move> moves;
  u32 state = 0x2545F491u;
  for (u32 k = 0; k < 503; ++k) {
    u32 id = k < 3 ? k + 1 : 0;
    if (!id) {
      state = state * 1664525u + 1013904223u;
      id = TT_CHESS_PRACTICE_FIRST | (state >> 9);
    }
    u8 board[64];
    u32 mate_from, mate_to;
    ASSERT_TRUE(tt_chess_exercise_board(id, board, &mate_from, &mate_to));
    const std::string fen = placement(board);
    for (u32 from = 0; from < 64; ++from) {
      if (board[from] < 'A' || board[from] > 'Z') continue;
      for (u32 to = 0; to < 64; ++to) {
        if (to == from || (board[to] >= 'A' && board[to] <= 'Z') || !tt_chess_piece_reaches(board, from, to)) continue;
        if (board[from] == 'P' && to < 8) continue;
        const bool accepted = tt_chess_practice_judge(board, (i32)from, (i32)to) == nullptr;
        moves.push_back({id, fen, square_name(from) + square_name(to), accepted});
      }
    }
  }
  std::string commands;
  for (const Move& m : moves) commands += "position fen " + m.fen + " w - - 0 1 moves " + m.move + "\ngo depth 1\n";
  const std::string out = run_stockfish(commands);
  std::vector<bool> mated;
  std::string last_score;
  size_t line_start = 0;
  while (line_start < out.size()) {
    size_t end = out.find('\n', line_start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(line_start, end - line_start);
    line_start = end + 1;
    const size_t score = line.find(" score ");
    if (line.rfind("info", 0) == 0 && score != std::string::npos) last_score = line.substr(score + 7);
    if (line.rfind("bestmove ", 0) == 0) {
      mated.push_back(line.rfind("bestmove (none)", 0) == 0 && last_score.rfind("mate 0", 0) == 0);
      last_score.clear();
    }
  }
  ASSERT_EQ(mated.size(), moves.size());
  u32 accepted = 0, failures = 0;
  for (size_t i = 0; i < moves.size() && failures < 10; ++i) {
    accepted += moves[i].accepted ? 1 : 0;
    if (moves[i].accepted != mated[i]) ++failures;
    EXPECT_EQ(moves[i].accepted, mated[i]) << "exercise " << moves[i].id << " " << moves[i].fen << " " << moves[i].move;
  }
  EXPECT_GE(accepted, 503u) << "every exercise has its mate";
}

// The backgammon table checked by GNU Backgammon (Debian's gnubg, text mode): the 30 checkers turned
// into point counts from each side's own view give the position ID gnubg shows for a new game.
TEST(TtClassicGnubg, BackgammonTableIsTheStartingPosition) {
  const char gnubg[] = "/usr/games/gnubg";
  if (access(gnubg, X_OK) != 0) GTEST_SKIP() << "gnubg is not installed";
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  TtClassicTable table;
  ASSERT_TRUE(tt_classic_gen_backgammon(&alloc, &table));
  TtJsonValue root = tt_json_parse_text(table.document, &alloc);
  const TtJsonValue* pieces = tt_json_find(&root, "pieces");
  ASSERT_NE(pieces, nullptr);
  // The board picture is 1000 pixels wide over 1.2 m: twelve columns of 72 pixels, six either side
  // of the middle bar (centres 76..436 and 564..924). Crimson's points run 12..1 along the near
  // row (-z) and 13..24 along the far row; Ivory counts the other way round.
  u32 points[2][25] = {};
  u32 checkers = 0;
  for (u32 i = 0; i < pieces->count; ++i) {
    const TtJsonValue* p = &pieces->items[i];
    const char* label = tt_json_get_string(p, "label", "");
    const bool crimson = strcmp(label, "Crimson Checker") == 0;
    if (!crimson && strcmp(label, "Ivory Checker") != 0) continue;
    const TtJsonValue* pos = tt_json_find(p, "pos");
    const f64 m = (pos->items[0].number + 0.6) / 0.0012;
    const i32 column = m < 500 ? (i32)lround((m - 76) / 72) : 6 + (i32)lround((m - 564) / 72);
    ASSERT_TRUE(column >= 0 && column < 12) << m;
    const u32 crimson_point = pos->items[2].number < 0 ? 12 - (u32)column : 13 + (u32)column;
    const u32 point = crimson ? crimson_point : 25 - crimson_point;
    points[crimson ? 0 : 1][point - 1]++;
    ++checkers;
  }
  EXPECT_EQ(checkers, 30u);
  // gnubg's position key: for each side, for points 1..24 and the bar, as many one bits as checkers
  // then a zero bit, packed from the low bit of each byte; its ID is the key in base64 (14 digits).
  u8 key[10] = {};
  u32 bit = 0;
  for (u32 side = 0; side < 2; ++side)
    for (u32 j = 0; j < 25; ++j) {
      for (u32 n = 0; n < points[side][j]; ++n, ++bit) key[bit / 8] |= (u8)(1u << (bit % 8));
      ++bit;
    }
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string id;
  for (u32 k = 0; k < 14; ++k) {
    u32 v = 0;
    for (u32 b = 0; b < 6; ++b) {
      const u32 at = k * 6 + b;  // bits of the byte string, most significant first
      const u32 byte = at / 8;
      v = v << 1 | (byte < 10 ? (key[byte] >> (7 - at % 8)) & 1u : 0u);
    }
    id += kDigits[v];
  }
  const std::string out = run_program(std::string("cd /tmp && printf 'new game\\nshow board\\nquit\\ny\\n' | timeout 120 ") + gnubg + " -t -q");
  const size_t at = out.find("Position ID: ");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(id, out.substr(at + 13, 14));
  arena_destroy(arena);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(TtClassicStockfish, BlacksMoveCountIsStockfishsPerftOne) {
  if (access(kStockfish, X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  // 1,000 random pawnless positions without castling rights, Black to move, White not in check:
  // the kings, then one to four queens, rooks, bishops and knights of either colour.
  const u8 kinds[8] = {'Q', 'R', 'B', 'N', 'q', 'r', 'b', 'n'};
  u32 state = 12345;
  auto next = [&]() { return state = state * 1664525u + 1013904223u, state >> 8; };
  std::vector<std::string> fens;
  std::vector<u32> counts;
  while (fens.size() < 1000) {
    u8 board[64] = {};
    const u32 white_king = next() % 64, black_king = next() % 64;
    if (abs((i32)(white_king / 8) - (i32)(black_king / 8)) <= 1 && abs((i32)(white_king % 8) - (i32)(black_king % 8)) <= 1)
      continue;
    board[white_king] = 'K';
    board[black_king] = 'k';
    const u32 extra = 1 + next() % 4;
    for (u32 k = 0; k < extra; ++k) {
      const u32 square = next() % 64;
      if (!board[square]) board[square] = kinds[next() % 8];
    }
    bool white_in_check = false;
    for (u32 s = 0; s < 64; ++s)
      if (board[s] >= 'a' && tt_chess_piece_reaches(board, s, white_king)) white_in_check = true;
    if (white_in_check) continue;
    fens.push_back(placement(board));
    counts.push_back(tt_chess_black_move_count(board));
  }
  std::string commands;
  for (const std::string& fen : fens) commands += "position fen " + fen + " b - - 0 1\ngo perft 1\n";
  const std::string out = run_stockfish(commands);
  std::vector<u32> nodes;
  for (size_t at = out.find("Nodes searched: "); at != std::string::npos; at = out.find("Nodes searched: ", at + 1))
    nodes.push_back((u32)strtoul(out.c_str() + at + 16, nullptr, 10));
  ASSERT_EQ(nodes.size(), fens.size());
  u32 failures = 0;
  for (size_t i = 0; i < fens.size() && failures < 10; ++i) {
    if (counts[i] != nodes[i]) ++failures;
    EXPECT_EQ(counts[i], nodes[i]) << fens[i];
  }
}
