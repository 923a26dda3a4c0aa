// The classic games as the game drives them: the loading state record bound to the world, the solo
// screens' clicks from the console (played by the screen's next frame, refused with a reason when
// the player could not make them), the demonstration player that lets the Casual rule choose
// Black's moves to the end of a counted game (resumed after a restart through the settings file),
// and the settings' pyramid block read with hostile numbers.
#include "tabletop/tt_classic.h"
#include "tabletop/tt_pyramid.h"
#include "tabletop/tt_reversi.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_pyramid_ui.h"
#include "tabletop/ui/tt_reversi_ui.h"
#include "pyramid_trace.h"
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

u32 count(u64 b) { return (u32)__builtin_popcountll(b); }

// The lane's thread context with its scratch memory for a test without a scene.
struct Lane {
  LaneGroup group{};
  ThreadContext ctx;
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
    tctx_set_current(&ctx);
  }
  ~Lane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct ReversiScene : HudScene {
  TtReversiScreen screen = {};
  TtSettings* settings;
  f32 dt = 0.05f;
  ReversiScene() {
    settings = tt_settings(w);
    draw = [this] { tt_reversi_screen(&kit, &screen, settings, &in, dt); };
  }
  TtReversiGame& game() { return settings->reversi; }
};

struct PyramidScene : HudScene {
  TtPyramidScreen screen = {};
  TtSettings* settings;
  PyramidScene() {
    settings = tt_settings(w);
    draw = [this] { tt_pyramid_screen(&kit, &screen, settings, nullptr, &in); };
  }
  TtPyramidGame& game() { return screen.game; }
};

TtSettings settings_with(const std::string& text, const TtPyramidProgress& before) {
  TtSettings s;
  tt_settings_defaults(&s);
  s.pyramid = before;
  Arena* a = ARENA_CREATE(MB(4), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  tt_settings_load(&s, text.c_str(), &alloc, "test");
  arena_destroy(a);
  return s;
}

}  // namespace

TEST(TtClassicDrivers, TheGamesRecordIsTheWorldsLoadingState) {
  Lane lane;
  EcsWorld* bound = ecs_world_create();
  TtClassicState record = {};
  tt_classic_state_bind(bound, &record);
  EXPECT_EQ(tt_classic_state(bound), &record);
  // A request for an index past the six games is ignored; a missing bundle is reported as such.
  tt_table_singletons_init(bound, nullptr, nullptr);
  string256_set(&record.folder, "/nonexistent/classics");
  tt_classic_load(tt_classic_state(bound), bound, 6);
  EXPECT_EQ(record.failed, 0u);
  tt_classic_load(tt_classic_state(bound), bound, 1);
  EXPECT_EQ(record.index, 1u);
  EXPECT_EQ(record.failed, 1u);
  EXPECT_EQ(record.pending, nullptr);
  EXPECT_STREQ(tt_table_hud(bound)->toast.value, "Classic game .ttgame bundle not found");
  ecs_world_destroy(bound);
  // A world without a bound record keeps a zeroed one of its own.
  EcsWorld* own = ecs_world_create();
  TtClassicState* state = tt_classic_state(own);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state, tt_classic_state(own));
  EXPECT_EQ(state->pending, nullptr);
  EXPECT_EQ(state->loaded.value[0], 0);
  ecs_world_destroy(own);
}

TEST(TtClassicDrivers, ReversiSquaresClickedFromTheConsole) {
  const struct {
    const char* text;
    i32 square;
  } names[] = {{"a1", 0}, {"D3", 19}, {"d3", 19}, {"h8", 63}, {"i1", -1}, {"a9", -1}, {"a0", -1},
               {"d3x", -1}, {"d", -1}, {"", -1}, {"3d", -1}};
  for (const auto& c : names) EXPECT_EQ(tt_reversi_square_parse(c.text), c.square) << c.text;
  EXPECT_EQ(tt_reversi_square_parse(nullptr), -1);

  ReversiScene s;
  const char* reason = nullptr;
  EXPECT_FALSE(tt_reversi_screen_click(&s.screen, s.settings, 19, &reason)) << "no game yet";
  EXPECT_STREQ(reason, "it is not your move");
  tt_reversi_screen_open(s.access.get(), &s.screen, s.settings, 4242);
  s.frame();
  const struct {
    u32 square;
    const char* reason;
  } refused[] = {{0, "not a legal move"}, {27, "not a legal move"}, {64, "no such square"}, {1000, "no such square"}};
  for (const auto& c : refused) {
    EXPECT_FALSE(tt_reversi_screen_click(&s.screen, s.settings, c.square, &reason)) << c.square;
    EXPECT_STREQ(reason, c.reason) << c.square;
    EXPECT_EQ(s.screen.queued, 0u);
  }
  // D3 is played by the next frame as the player's click: the disc between turns, White thinks.
  ASSERT_TRUE(tt_reversi_screen_click(&s.screen, s.settings, 19, &reason));
  EXPECT_EQ(reason, nullptr);
  s.dt = 0;
  s.frame();
  EXPECT_EQ(s.screen.queued, 0u);
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE);
  EXPECT_EQ(s.game().last_move, 1ull << 19);
  EXPECT_EQ(count(s.game().black_discs), 4u);
  EXPECT_EQ(count(s.screen.flipped), 1u);
  EXPECT_TRUE(s.settings->save_requested);
  EXPECT_FALSE(tt_reversi_screen_click(&s.screen, s.settings, 18, &reason));
  EXPECT_STREQ(reason, "it is not your move");
  // A square queued while it is not the player's move is dropped, not kept for later.
  s.screen.queued = 1ull << 18;
  s.frame();
  EXPECT_EQ(s.screen.queued, 0u);
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE);
}

TEST(TtClassicDrivers, CasualRuleForBlackTakesTheMostFlips) {
  // Positions from games of random moves: the demonstration's choice for Black is a legal move with
  // the most flips, and none when White is to move.
  u32 rng = 99;
  for (u32 game_index = 0; game_index < 40; ++game_index) {
    TtReversiGame g = {};
    tt_reversi_new_game(&g, 0, 1000 + game_index);
    while (g.turn == TT_REVERSI_BLACK || g.turn == TT_REVERSI_WHITE) {
      const u64 own = g.turn == TT_REVERSI_BLACK ? g.black_discs : g.white_discs;
      const u64 other = g.turn == TT_REVERSI_BLACK ? g.white_discs : g.black_discs;
      u64 moves = tt_reversi_moves(own, other);
      if (g.turn == TT_REVERSI_BLACK) {
        u32 best = 0;
        for (u64 m = moves; m; m &= m - 1) {
          const u32 f = count(tt_reversi_flips(own, other, m & (0 - m)));
          best = f > best ? f : best;
        }
        const u64 chosen = tt_reversi_casual_black(&g);
        ASSERT_EQ(count(chosen), 1u);
        ASSERT_TRUE(chosen & moves);
        EXPECT_EQ(count(tt_reversi_flips(own, other, chosen)), best);
      } else {
        EXPECT_EQ(tt_reversi_casual_black(&g), 0u);
      }
      rng = rng * 1664525u + 1013904223u;
      u32 pick = (rng >> 8) % count(moves);
      while (pick--) moves &= moves - 1;
      ASSERT_TRUE(tt_reversi_play(&g, moves & (0 - moves)));
    }
  }
}

TEST(TtClassicDrivers, TheDemonstrationPlaysBlackToACountedEnd) {
  auto scene = std::make_unique<ReversiScene>();
  ReversiScene& s = *scene;
  tt_reversi_screen_open(s.access.get(), &s.screen, s.settings, 31337);
  // Without the demonstration Black waits.
  for (int i = 0; i < 30; ++i) s.frame();
  EXPECT_EQ(count(s.game().black_discs | s.game().white_discs), 4u);
  s.screen.auto_black = 1;
  u32 black_moves = 0, frames = 0;
  while (s.game().turn != TT_REVERSI_OVER && frames < 20000) {
    const TtReversiGame before = s.game();
    s.frame();
    ++frames;
    if (before.turn == TT_REVERSI_BLACK && s.game().last_move != before.last_move) {
      // Black played the Casual rule's square, after the thinking time and the flip.
      EXPECT_EQ(s.game().last_move, tt_reversi_casual_black(&before));
      ++black_moves;
    }
  }
  ASSERT_EQ(s.game().turn, (u32)TT_REVERSI_OVER);
  s.frame();
  EXPECT_TRUE(s.game().counted);
  const u32* record = s.settings->reversi_casual;
  EXPECT_EQ(record[0] + record[1] + record[2], 1u);
  const u32 nb = count(s.game().black_discs), nw = count(s.game().white_discs);
  EXPECT_EQ(record[0], nb > nw ? 1u : 0u);
  EXPECT_EQ(record[2], nb < nw ? 1u : 0u);
  EXPECT_GT(black_moves, 5u);
  // The move review of the finished game is offered on the side column.
  if (s.game().review_played) {
    EXPECT_TRUE(s.element(ui_id("ReversiReviewOpen")).found);
  }

  // A restart: the settings as written, read by the next run's settings, and the screen opened
  // again show the finished game with its review, counted once.
  std::vector<char> text(1 << 20);
  const u32 length = tt_settings_write_text(s.settings, text.data(), (u32)text.size());
  ASSERT_GT(length, 0u);
  const TtReversiGame finished = s.game();
  u32 records[3];
  memcpy(records, s.settings->reversi_casual, sizeof records);
  scene.reset();
  ReversiScene again;
  Arena* arena = ARENA_CREATE(MB(4), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  const bool loaded = tt_settings_load(again.settings, text.data(), &alloc, "settings.json");
  arena_destroy(arena);
  ASSERT_TRUE(loaded);
  tt_reversi_screen_open(again.access.get(), &again.screen, again.settings, 4242);
  for (int i = 0; i < 5; ++i) again.frame();
  const TtReversiGame& resumed = again.game();
  EXPECT_EQ(resumed.turn, (u32)TT_REVERSI_OVER);
  EXPECT_EQ(resumed.seed, finished.seed);
  EXPECT_EQ(resumed.black_discs, finished.black_discs);
  EXPECT_EQ(resumed.white_discs, finished.white_discs);
  EXPECT_EQ(resumed.last_move, finished.last_move);
  EXPECT_EQ(resumed.review_played, finished.review_played);
  EXPECT_EQ(resumed.review_alternative, finished.review_alternative);
  EXPECT_TRUE(resumed.counted);
  EXPECT_EQ(memcmp(again.settings->reversi_casual, records, sizeof records), 0) << "not counted again";
  if (resumed.review_played) {
    EXPECT_TRUE(again.element(ui_id("ReversiReviewOpen")).found);
  }
}

TEST(TtClassicDrivers, PyramidCardsAndStockClickedFromTheConsole) {
  PyramidScene s;
  TtPyramidGame dealt = {};
  tt_pyramid_deal(&dealt, 1);
  tt_pyramid_store(&dealt, &s.settings->pyramid);
  tt_pyramid_screen_open(s.access.get(), &s.screen, s.settings, 5);
  EXPECT_EQ(s.access->solo_game, 1u);
  EXPECT_EQ(s.game().seed, 1u) << "the stored deal resumes";
  s.frame();
  const char* reason = nullptr;
  const struct {
    u32 position;
    const char* reason;
  } refused[] = {{0, "that card cannot be played now"},   // covered
                 {20, "that card cannot be played now"},  // covered by 26 and 27
                 {28, "that card cannot be played now"},  // still in the stock
                 {52, "no such position"}};
  for (const auto& c : refused) {
    EXPECT_FALSE(tt_pyramid_screen_click(&s.screen, c.position, &reason)) << c.position;
    EXPECT_STREQ(reason, c.reason) << c.position;
  }
  // The stock, then the waste card it turned, as the player's clicks.
  ASSERT_TRUE(tt_pyramid_screen_click_stock(&s.screen, &reason));
  s.frame();
  EXPECT_EQ(s.game().drawn, 1u);
  EXPECT_EQ(s.settings->pyramid.drawn, 1u) << "stored at once";
  ASSERT_TRUE(tt_pyramid_screen_click(&s.screen, 28, &reason));
  s.frame();
  const bool king = s.game().deck[28] % 13 == 12;
  EXPECT_EQ(s.game().selected, king ? 0u : 29u);
  EXPECT_EQ((s.game().removed >> 28) & 1, king ? 1u : 0u);
  // A row-six card: selected, paired with the waste card, or refused with the screen's message.
  ASSERT_TRUE(tt_pyramid_screen_click(&s.screen, 21, &reason));
  s.frame();
  EXPECT_TRUE(s.game().selected == 22 || (s.game().removed >> 21) & 1 || s.game().message);
  // An empty stock and a game without moves refuse the stock.
  s.game().drawn = TT_PYRAMID_STOCK;
  EXPECT_FALSE(tt_pyramid_screen_click_stock(&s.screen, &reason));
  EXPECT_STREQ(reason, "the stock is empty");
  s.game().drawn = 0;
  s.game().removed = (1ull << 52) - 1;
  EXPECT_FALSE(tt_pyramid_screen_click_stock(&s.screen, &reason));
  EXPECT_STREQ(reason, "no moves left");
  EXPECT_FALSE(tt_pyramid_screen_click(&s.screen, 21, &reason));
}

TEST(TtClassicDrivers, PyramidBlockWithHostileNumbers) {
  Lane lane;
  const TtPyramidProgress kept = {77, 3, 0, {5, 0, 0, 0}, {}};
  const std::string removed4 = "\"removed\":[1,2,3,4]";
  const struct {
    const char* name;
    std::string block;
    u32 seed, drawn, selected, removed[4];
  } cases[] = {
      // A zero, missing, negative or non-number seed keeps the progress stored before.
      {"no block", "", 77, 3, 0, {5, 0, 0, 0}},
      {"not an object", ",\"pyramid\":[1,2]", 77, 3, 0, {5, 0, 0, 0}},
      {"zero seed", ",\"pyramid\":{\"seed\":0,\"drawn\":9," + removed4 + "}", 77, 3, 0, {5, 0, 0, 0}},
      {"missing seed", ",\"pyramid\":{\"drawn\":9}", 77, 3, 0, {5, 0, 0, 0}},
      {"negative seed", ",\"pyramid\":{\"seed\":-4,\"drawn\":9}", 77, 3, 0, {5, 0, 0, 0}},
      {"minus infinity", ",\"pyramid\":{\"seed\":-1e999}", 77, 3, 0, {5, 0, 0, 0}},
      {"text seed", ",\"pyramid\":{\"seed\":\"12\"}", 77, 3, 0, {5, 0, 0, 0}},
      {"fraction under one", ",\"pyramid\":{\"seed\":0.75}", 77, 3, 0, {5, 0, 0, 0}},
      // Seeds and counters above their ranges, 2^32 and beyond, and infinity are clamped.
      {"above 2^32", ",\"pyramid\":{\"seed\":4294967297,\"drawn\":4294967297,\"selected\":4294967297," + removed4 + "}",
       0xFFFFFF, 24, 52, {1, 2, 3, 4}},
      {"infinity", ",\"pyramid\":{\"seed\":1e999,\"drawn\":1e999,\"selected\":-1e999,\"removed\":[1e999,-1e999,true,\"x\"]}",
       0xFFFFFF, 24, 0, {8191, 0, 1, 0}},
      {"true seed", ",\"pyramid\":{\"seed\":true,\"drawn\":2.9}", 1, 2, 0, {0, 0, 0, 0}},
      // Only exactly four "removed" groups count.
      {"three groups", ",\"pyramid\":{\"seed\":9,\"removed\":[1,2,3]}", 9, 0, 0, {0, 0, 0, 0}},
      {"five groups", ",\"pyramid\":{\"seed\":9,\"removed\":[1,2,3,4,5]}", 9, 0, 0, {0, 0, 0, 0}},
      {"groups not an array", ",\"pyramid\":{\"seed\":9,\"removed\":7}", 9, 0, 0, {0, 0, 0, 0}},
      {"four groups", ",\"pyramid\":{\"seed\":9,\"removed\":[8191,8192,0.5,null]}", 9, 0, 0, {8191, 8191, 0, 0}},
  };
  for (const auto& c : cases) {
    const TtSettings s = settings_with("{\"version\":1" + c.block + "}", kept);
    EXPECT_EQ(s.pyramid.seed, c.seed) << c.name;
    EXPECT_EQ(s.pyramid.drawn, c.drawn) << c.name;
    EXPECT_EQ(s.pyramid.selected, c.selected) << c.name;
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(s.pyramid.removed[k], c.removed[k]) << c.name << " group " << k;
  }
  // Restoring the game: a selection of a covered card is dropped, an uncovered one kept; a zero
  // seed restores nothing.
  TtPyramidGame g = {};
  TtSettings s = settings_with("{\"pyramid\":{\"seed\":1,\"selected\":1}}", {});
  ASSERT_TRUE(tt_pyramid_restore(&s.pyramid, &g));
  EXPECT_EQ(g.seed, 1u);
  EXPECT_EQ(g.selected, 0u);
  s = settings_with("{\"pyramid\":{\"seed\":1,\"selected\":22}}", {});
  ASSERT_TRUE(tt_pyramid_restore(&s.pyramid, &g));
  EXPECT_EQ(g.selected, 22u);
  const TtPyramidGame before = g;
  const TtPyramidProgress none = {};
  EXPECT_FALSE(tt_pyramid_restore(&none, &g));
  EXPECT_EQ(memcmp(&before, &g, sizeof g), 0);
}

// The reversi block and the records with numbers out of every range (infinities, negatives, 2^32,
// fractions that single precision rounds up): each takes its clamp; a turn that the position does
// not allow leaves the game stored before.
TEST(TtClassicDrivers, ReversiBlockWithHostileNumbers) {
  Lane lane;
  const std::string start = "...........................WB......BW...........................";
  const struct {
    const char* name;
    std::string turn, seed, last, passed, wins, draws;
    bool restored;
    u32 seed_is, last_square, passed_is, wins_is, draws_is;  // last_square 64: no last move
  } cases[] = {
      {"in range", "1", "12", "29", "1", "3", "4", true, 12, 28, 1, 3, 4},
      {"infinities", "1", "1e999", "1e999", "1e999", "1e999", "-1e999", true, 0xFFFFFF, 64, 2, 0xFFFFFF, 0},
      {"minus infinities", "1", "-1e999", "-1e999", "-1e999", "-1e999", "1e999", true, 0, 64, 0, 0, 0xFFFFFF},
      {"2^32 and negatives", "1", "4294967296", "4294967296", "-3", "4294967296", "-7", true, 0xFFFFFF, 64, 0,
       0xFFFFFF, 0},
      {"2^64", "1", "18446744073709551616", "36", "18446744073709551616", "1e300", "2.9", true, 0xFFFFFF, 35, 2,
       0xFFFFFF, 2},
      {"single precision rounds up", "1", "16777214.6", "0.5", "true", "16777214.6", "16777213.2", true, 0xFFFFFF,
       64, 1, 0xFFFFFF, 16777213},
      {"fractional turn", "1.9", "7", "0", "0", "0", "0", true, 7, 64, 0, 0, 0},
      {"turn at infinity", "1e999", "7", "0", "0", "5", "0", false, 0, 64, 0, 5, 0},
      {"turn at minus infinity", "-1e999", "7", "0", "0", "0", "0", false, 0, 64, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TtSettings s;
    tt_settings_defaults(&s);
    tt_reversi_new_game(&s.reversi, 1, 98);  // the game kept when the block is refused: number 99
    const std::string text = "{\"version\":1,\"reversi\":{\"board\":\"" + start + "\",\"turn\":" + c.turn +
                             ",\"strategic\":0,\"passed\":" + c.passed + ",\"last\":" + c.last + ",\"seed\":" + c.seed +
                             "},\"reversiCasual\":{\"wins\":" + c.wins + ",\"draws\":" + c.draws +
                             ",\"losses\":1e999},\"reversiStrategic\":{\"wins\":-1e999}}";
    Arena* a = ARENA_CREATE(MB(4), 0);
    Allocator alloc;
    arena_allocator(&alloc, a);
    tt_settings_load(&s, text.c_str(), &alloc, "test");
    arena_destroy(a);
    EXPECT_EQ(s.reversi_casual[0], c.wins_is) << c.name;
    EXPECT_EQ(s.reversi_casual[1], c.draws_is) << c.name;
    EXPECT_EQ(s.reversi_casual[2], 0xFFFFFFu) << c.name;
    EXPECT_EQ(s.reversi_strategic[0], 0u) << c.name;
    if (!c.restored) {
      EXPECT_EQ(s.reversi.seed, 99u) << c.name;
      EXPECT_EQ(s.reversi.strategic, 1u) << c.name;
      continue;
    }
    EXPECT_EQ(s.reversi.turn, (u32)TT_REVERSI_BLACK) << c.name;
    EXPECT_EQ(s.reversi.strategic, 0u) << c.name;
    EXPECT_EQ(s.reversi.seed, c.seed_is) << c.name;
    EXPECT_EQ(s.reversi.last_move, c.last_square < 64 ? 1ull << c.last_square : 0) << c.name;
    EXPECT_EQ(s.reversi.passed, c.passed_is) << c.name;
  }
}

TEST(TtClassicDrivers, ReversiPerftToDepthNine) {
  // Leaf counts from the start, a pass counting as a move: the published values of depths 8 and 9
  // (depths 1 to 7 are checked with the rules).
  TtReversiGame g = {};
  tt_reversi_new_game(&g, 0, 1);
  EXPECT_EQ(tt_reversi_perft(g.black_discs, g.white_discs, 8), 390216u);
  EXPECT_EQ(tt_reversi_perft(g.black_discs, g.white_discs, 9), 3005288u);
}

TEST(TtClassicDrivers, PyramidRulesEqualAnIndependentModel) {
  // Random play over 300 deals, traced (the deal, then at each step the playable positions,
  // whether moves remain and the choice) and replayed by a Python model of the rules. The
  // benchmark program bench_tabletop_pyramid runs the same check over 10,000 deals.
  std::string trace;
  ASSERT_TRUE(tt_pyramid_trace_random_play(1, 300, &trace));
  const std::string verdict =
      tt_pyramid_trace_verdict(std::string(QX_SOURCE_DIR) + "/tests/tabletop/classic/pyramid_model.py", trace);
  EXPECT_EQ(verdict.substr(0, 7), "ok 300 ") << verdict;
}
