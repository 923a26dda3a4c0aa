// The chess table and the chess exercises checked by Stockfish (Debian's stockfish, a UCI engine):
// the classic chess table's figures are its starting position, and every puzzle's solution and the
// mating move of sampled generated practice ids leave Black mated (after the move Stockfish finds
// no move at depth 1 and reports "score mate 0").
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
