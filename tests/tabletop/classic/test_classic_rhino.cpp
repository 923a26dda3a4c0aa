// Reversi against an outside engine: GRhino's GTP front end (Debian's grhino, gtp-rhino at level 1)
// plays 40 games against each of the computer's levels, colours alternating, game numbers 1 to 40.
// Every move of ours is accepted by gtp-rhino, every move of gtp-rhino is legal by our rules, and the
// end counts agree with its final score (gtp-rhino without its opening book and with its tie-breaks
// fixed, so the games are the same on every run). Skipped when gtp-rhino is not installed. Then the levels
// against each other and a random mover, a hundred games each.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/algo/algo_random.h"
#include "tabletop/tt_reversi.h"

namespace {

const char kRhino[] = "/usr/games/gtp-rhino";

// gtp-rhino over two pipes: one command, one answer ("= ..." or "? ...", ended by a blank line).
struct Gtp {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  bool start() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    const std::string preload = RHINO_FIXED_SEED;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // No opening book, and its clock-seeded tie-breaks fixed: the same games on every run.
      setenv("LD_PRELOAD", preload.c_str(), 1);
      execl(kRhino, kRhino, "-l", "1", "-b", "0", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return pid > 0 && to && from;
  }
  std::string ask(const std::string& command) {
    fprintf(to, "%s\n", command.c_str());
    fflush(to);
    std::string answer;
    char line[512];
    while (fgets(line, sizeof line, from)) {
      if (line[0] == '\n' && !answer.empty()) break;
      if (line[0] != '\n') answer += line;
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }
  ~Gtp() {
    if (to) {
      fprintf(to, "quit\n");
      fclose(to);
    }
    if (from) fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

std::string square_text(u64 bit) {
  char name[3];
  tt_reversi_square_name((u32)__builtin_ctzll(bit), name);
  return std::string(1, (char)(name[0] - 'A' + 'a')) + name[1];
}

// Our choice for the side to move at a level: the computer's rule, with the colours exchanged when
// it plays Black.
u64 our_choice(const TtReversiGame& g, u32 strategic) {
  TtReversiGame m = g;
  m.strategic = strategic;
  if (g.turn == TT_REVERSI_BLACK) {
    m.black_discs = g.white_discs;
    m.white_discs = g.black_discs;
    m.turn = TT_REVERSI_WHITE;
  }
  return tt_reversi_computer_choice(&m);
}

struct Tally {
  u32 wins = 0, draws = 0, losses = 0;
  f32 score() const { return (f32)wins + 0.5f * (f32)draws; }
};

// Plays games 1..40 at a level against gtp-rhino; our colour is Black in odd games.
void play_match(Gtp& gtp, u32 strategic, Tally* tally) {
  for (u32 number = 1; number <= 40; ++number) {
    ASSERT_EQ(gtp.ask("clear_board").substr(0, 1), "=");
    TtReversiGame g = {};
    tt_reversi_new_game(&g, strategic, 1);
    g.seed = number;
    const u32 ours = number % 2 ? TT_REVERSI_BLACK : TT_REVERSI_WHITE;
    while (g.turn == TT_REVERSI_BLACK || g.turn == TT_REVERSI_WHITE) {
      const bool black = g.turn == TT_REVERSI_BLACK;
      const char* colour = black ? "black" : "white";
      const u64 legal = black ? tt_reversi_moves(g.black_discs, g.white_discs) : tt_reversi_moves(g.white_discs, g.black_discs);
      u64 move;
      if (g.turn == ours) {
        move = our_choice(g, strategic);
        ASSERT_TRUE(move & legal);
        const std::string answer = gtp.ask(std::string("play ") + colour + " " + square_text(move));
        ASSERT_EQ(answer.substr(0, 1), "=") << "game " << number << ": gtp-rhino refused " << square_text(move) << ": " << answer;
      } else {
        const std::string answer = gtp.ask(std::string("genmove ") + colour);
        ASSERT_EQ(answer.substr(0, 2), "= ") << "game " << number << ": " << answer;
        const std::string text = answer.substr(2);
        ASSERT_EQ(text.size(), 2u) << "game " << number << ": gtp-rhino passed or answered " << answer << " with a move";
        const u32 column = (u32)(text[0] >= 'a' ? text[0] - 'a' : text[0] - 'A'), row = (u32)(text[1] - '1');
        ASSERT_TRUE(column < 8 && row < 8) << text;
        move = 1ull << (row * 8 + column);
        ASSERT_TRUE(move & legal) << "game " << number << ": " << text << " is not legal here";
      }
      ASSERT_TRUE(tt_reversi_play(&g, move));
    }
    const i32 nb = __builtin_popcountll(g.black_discs), nw = __builtin_popcountll(g.white_discs);
    const std::string score = gtp.ask("final_score");
    std::string expect = nb > nw ? "= B+" + std::to_string(nb - nw) : nb < nw ? "= W+" + std::to_string(nw - nb) : "= 0";
    // Empty squares at the end go to the winner in the engine's count.
    const i32 empty = 64 - nb - nw;
    if (empty && nb != nw) expect = nb > nw ? "= B+" + std::to_string(nb - nw + empty) : "= W+" + std::to_string(nw - nb + empty);
    EXPECT_EQ(score, expect) << "game " << number << ": Black " << nb << ", White " << nw;
    const i32 mine = ours == TT_REVERSI_BLACK ? nb - nw : nw - nb;
    (mine > 0 ? tally->wins : mine < 0 ? tally->losses : tally->draws)++;
  }
}

}  // namespace

TEST(TtClassicRhino, FortyGamesAtEachLevelAgainstGtpRhino) {
  if (access(kRhino, X_OK) != 0) GTEST_SKIP() << "gtp-rhino is not installed";
  signal(SIGPIPE, SIG_IGN);
  Gtp gtp;
  ASSERT_TRUE(gtp.start());
  ASSERT_EQ(gtp.ask("boardsize 8").substr(0, 1), "=");
  Tally casual, strategic;
  play_match(gtp, 0, &casual);
  play_match(gtp, 1, &strategic);
  printf("against gtp-rhino level 1: Casual %uW %uD %uL, Strategic %uW %uD %uL\n", casual.wins, casual.draws,
         casual.losses, strategic.wins, strategic.draws, strategic.losses);
  EXPECT_GE(strategic.wins, 5u);
  EXPECT_GT(strategic.score(), casual.score());
}

namespace {

// The computer's choice for the side to move at a level: Black's move is chosen on the board seen
// with the colours swapped (the chooser always plays White).
u64 choice_for_side(const TtReversiGame& g, u32 strategic) {
  TtReversiGame view = g;
  if (g.turn == TT_REVERSI_BLACK) {
    view.black_discs = g.white_discs, view.white_discs = g.black_discs, view.turn = TT_REVERSI_WHITE;
  }
  view.strategic = strategic;
  return tt_reversi_computer_choice(&view);
}

// Games 1..100, colours alternating: the first player ("a": 0 Casual, 1 Strategic) against the
// second (0 Casual, 2 a uniformly random mover seeded by the game number). Returns a's wins.
u32 head_to_head(u32 a, u32 b) {
  u32 wins = 0;
  for (u32 number = 1; number <= 100; ++number) {
    TtReversiGame g = {};
    tt_reversi_new_game(&g, 0, 1);
    g.seed = number;
    u32 rng = number * 0x9E3779B9u;
    const u32 a_side = number % 2 ? TT_REVERSI_BLACK : TT_REVERSI_WHITE;
    for (u32 ply = 0; ply < 128 && g.turn != TT_REVERSI_OVER; ++ply) {
      const u32 level = g.turn == a_side ? a : b;
      u64 m;
      if (level == 2) {
        const u64 own = g.turn == TT_REVERSI_BLACK ? g.black_discs : g.white_discs;
        const u64 opp = g.turn == TT_REVERSI_BLACK ? g.white_discs : g.black_discs;
        u64 moves = tt_reversi_moves(own, opp);
        u32 k = rng_next_u32(&rng) % (u32)__builtin_popcountll(moves);
        while (k--) moves &= moves - 1;
        m = moves & (0 - moves);
      } else {
        m = choice_for_side(g, level);
      }
      EXPECT_NE(m, 0u);
      if (!tt_reversi_play(&g, m)) {
        ADD_FAILURE() << "game " << number << ": an illegal move";
        return 0;
      }
    }
    EXPECT_EQ(g.turn, (u32)TT_REVERSI_OVER);
    const i32 d = __builtin_popcountll(g.black_discs) - __builtin_popcountll(g.white_discs);
    wins += (a_side == TT_REVERSI_BLACK ? d > 0 : d < 0) ? 1u : 0u;
  }
  return wins;
}

}  // namespace

// A hundred games each: the Strategic level against the Casual one, and the Casual level against a
// uniformly random mover (an independent model of the rules scored 99 and 64).
TEST(TtClassicStrength, HundredGamesHeadToHead) {
  const u32 strategic_over_casual = head_to_head(1, 0);
  const u32 casual_over_random = head_to_head(0, 2);
  printf("head to head: Strategic beats Casual %u of 100, Casual beats random %u of 100\n", strategic_over_casual,
         casual_over_random);
  EXPECT_GE(strategic_over_casual, 95u);
  EXPECT_GE(casual_over_random, 55u);
}
