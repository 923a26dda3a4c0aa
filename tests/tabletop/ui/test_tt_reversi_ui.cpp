// The reversi screen over a real UI system: a game opened from nothing, a square played by a click,
// the computer answering after its thinking time, the flip (and none with reduced motion), the
// level switch, the review's three pages with their labels and rings, and the way back; the flip's
// widths frame by frame and the settings file written in the frame of a move.
#include "tabletop/ui/tt_reversi_ui.h"

#include "tabletop/tt_reversi.h"
#include "tabletop/tt_settings.h"
#include "tt_hud_scene.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ReversiScene : HudScene {
  TtReversiScreen screen = {};
  TtSettings* settings;
  f32 dt = 1.0f / 60.0f;
  ReversiScene() {
    settings = tt_settings(w);
    draw = [this] { tt_reversi_screen(&kit, &screen, settings, &in, dt); };
  }
  TtReversiGame& game() { return settings->reversi; }
  std::string status() { return texts(ui_id("ReversiActions")).at(0); }
  // The rings drawn on the board this frame.
  u32 rings() {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    u32 n = 0;
    for (i32 i = 0; i < cmds.length; i++) {
      const UIColor& c = cmds.items[i].data.border.color;
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_BORDER && c.r == 158 && c.g == 209 && c.b == 167) n++;
    }
    return n;
  }
};

}  // namespace

TEST(TtReversiScreen, PlayThinkAnswerAndFlip) {
  ReversiScene s;
  tt_reversi_screen_open(s.access.get(), &s.screen, s.settings, 12345);
  EXPECT_EQ(s.access->solo_game, 2u);
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_BLACK);
  EXPECT_EQ(s.settings->save_requested, 1u);
  s.frame();
  EXPECT_EQ(s.status(), "Your move");
  EXPECT_EQ(s.rings(), 4u) << "Black's four opening moves";
  EXPECT_EQ(s.text(ui_id("ReversiDifficulty")), "Opponent: Casual");

  // A click on an empty square that is not legal does nothing; on a legal one it plays.
  s.click(ui_idi("ReversiSquare", 0));
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_BLACK);
  const u64 legal = tt_reversi_moves(s.game().black_discs, s.game().white_discs);
  const u32 square = (u32)__builtin_ctzll(legal);
  s.dt = 0;  // hold the computer while the move is checked
  s.click(ui_idi("ReversiSquare", square));
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE);
  EXPECT_EQ(__builtin_popcountll(s.game().black_discs), 4);
  EXPECT_EQ(__builtin_popcountll(s.screen.flipped), 1);
  EXPECT_FLOAT_EQ(s.screen.flip_time, 0.24f);
  s.frame();
  EXPECT_EQ(s.status(), "Computer thinking\xE2\x80\xA6");

  // 0.48 s of frames, 0.05 s at most each: the computer moves on the tenth.
  s.dt = 0.2f;  // capped at 0.05
  for (int i = 0; i < 9; i++) s.frame();
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE);
  s.frame();
  EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_BLACK);
  s.frame();
  EXPECT_EQ(s.status(), "Your move");
  EXPECT_TRUE(s.game().last_move & s.game().white_discs);
  EXPECT_NE(s.text(ui_id("ReversiActions")).find("Last move   White at "), std::string::npos);

  // With reduced motion the next move turns its discs at once.
  s.settings->reduced_motion = 1;
  const u64 next = tt_reversi_moves(s.game().black_discs, s.game().white_discs);
  s.dt = 0;
  s.click(ui_idi("ReversiSquare", (u32)__builtin_ctzll(next)));
  EXPECT_EQ(s.screen.flip_time, 0.0f);

  // The level switches at once and shows in the button.
  s.click(ui_id("ReversiDifficulty"));
  EXPECT_EQ(s.game().strategic, 1u);
  s.frame();
  EXPECT_EQ(s.text(ui_id("ReversiDifficulty")), "Opponent: Strategic");

  s.click(ui_id("ReversiExit"));
  EXPECT_EQ(s.access->solo_game, 0u);
  EXPECT_EQ(s.access->welcome_open, 1u);
}

TEST(TtReversiScreen, ReviewPagesLabelsAndRings) {
  ReversiScene s;
  // A finished game whose review compares D3 (played) with C4 from the opening position.
  TtReversiGame& g = s.game();
  tt_reversi_new_game(&g, 0, 7);
  g.turn = TT_REVERSI_OVER;
  g.black_discs = 0x0000000818000000ull;
  g.white_discs = 0x0000001000000000ull;
  g.review_black = 0x0000000810000000ull;
  g.review_white = 0x0000001008000000ull;
  g.review_played = 1ull << 19;       // D3
  g.review_alternative = 1ull << 26;  // C4
  s.frame();
  EXPECT_EQ(s.status(), "You win");
  EXPECT_NE(s.text(ui_id("ReversiActions")).find("Move 1 \xC2\xB7 You played D3"), std::string::npos);
  EXPECT_EQ(s.rings(), 0u) << "no rings once the game is over";

  s.click(ui_id("ReversiReviewOpen"));
  EXPECT_EQ(s.screen.review_page, 1u);
  s.frame();
  EXPECT_EQ(s.rings(), 0u);
  EXPECT_EQ(s.text(ui_idi("ReversiSquare", 19)), "1");
  EXPECT_EQ(s.text(ui_idi("ReversiSquare", 26)), "2");
  EXPECT_NE(s.text(ui_id("ReversiActions")).find("Position before your move"), std::string::npos);

  for (u32 page = 2; page <= 3; page++) {
    s.click(ui_id(page == 2 ? "ReversiReviewPlayed" : "ReversiReviewAlternative"));
    s.frame();
    EXPECT_EQ(s.screen.review_page, page);
    const u64 m = page == 2 ? g.review_played : g.review_alternative;
    const u64 f = tt_reversi_flips(g.review_black, g.review_white, m);
    const u32 replies = (u32)__builtin_popcountll(tt_reversi_moves(g.review_white & ~f, g.review_black | m | f));
    EXPECT_EQ(s.rings(), replies);
    const std::string side = s.text(ui_id("ReversiActions"));  // wrapped lines joined by "|"
    const size_t at = side.find("Rings mark White\xE2\x80\x99s legal");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(side.find("\xC2\xB7 " + std::to_string(replies), at), std::string::npos);
  }
  s.click(ui_id("ReversiReviewClose"));
  EXPECT_EQ(s.screen.review_page, 0u);
  s.click(ui_id("ReversiNew"));
  EXPECT_EQ(g.turn, (u32)TT_REVERSI_BLACK);
  EXPECT_EQ(g.review_played, 0u);
}

TEST(TtReversiScreen, ReviewSentences) {
  ReversiScene s;
  TtReversiGame& g = s.settings->reversi;
  // From the opening position D3 and C4 each flip one disc: the flips sentence.
  g.review_black = 0x0000000810000000ull;
  g.review_white = 0x0000001008000000ull;
  g.review_played = 1ull << 19;
  g.review_alternative = 1ull << 26;
  s.frame();
  EXPECT_EQ(tt_reversi_lesson_score(g.review_black, g.review_white, g.review_played, g.review_alternative) / 100, 0);
  EXPECT_EQ(std::string(tt_reversi_review_text(s.settings)),
            "D3 flipped 1 discs and C4 flipped 1. Compare which lines changed and where White could play next.");
  // A missed corner: the alternative takes A1.
  g.review_black = 0x0000000000000004ull;  // C1
  g.review_white = 0x0000000000000002ull;  // B1
  g.review_played = 1ull << 16;            // A3, flips nothing useful
  g.review_alternative = 1ull << 0;        // A1 takes B1
  EXPECT_EQ(tt_reversi_lesson_score(g.review_black, g.review_white, g.review_played, g.review_alternative) / 100, 4);
  EXPECT_EQ(std::string(tt_reversi_review_text(s.settings)),
            "A1 was a legal corner. A black disc there would stay black for the rest of the game.");
}

namespace {

// The outer round box of the disc on a square: its width and whether it is drawn white.
struct DiscSeen {
  f32 width;
  bool white;
  bool found;
};

DiscSeen disc_on(ReversiScene& s, u32 square) {
  const UIElementData sq = s.element(ui_idi("ReversiSquare", square));
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  for (i32 i = 0; sq.found && i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type != UI_RENDER_COMMAND_RECTANGLE) continue;
    const f32 cx = c.box.x + c.box.width / 2, cy = c.box.y + c.box.height / 2;
    if (cx < sq.box.x || cx > sq.box.x + sq.box.width || cy < sq.box.y || cy > sq.box.y + sq.box.height) continue;
    const UIColor& k = c.data.rectangle.color;
    if (k.r == 172 && k.g == 160 && k.b == 135) return {c.box.width, true, true};
    if (k.r == 12 && k.g == 17 && k.b == 22) return {c.box.width, false, true};
  }
  return {0, false, false};
}

// The settings files as Python's json reads them: each file's reversi board and the pyramid's drawn
// count, one line a file (one interpreter for all: its start is slow on a loaded machine).
std::string python_reads(const std::vector<std::string>& files) {
  std::string cmd = "python3 -c \"import json,sys\nfor f in sys.argv[1:]: d=json.load(open(f)); "
                    "print(d.get('reversi',{}).get('board',''), d.get('pyramid',{}).get('drawn',-1))\"";
  for (const std::string& f : files) cmd += " " + f;
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::string file_text(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

// D3 flips D4: over 0.24 s of frames the disc narrows to 12 % and widens again, drawn white (its
// former colour) for the first half; with reduced motion it is black in the frame of the move.
TEST(TtReversiScreen, FlipNarrowsAndWidensOverItsTime) {
  for (u32 reduced : {0u, 1u}) {
    ReversiScene s;
    s.settings->reduced_motion = reduced;
    tt_reversi_screen_open(s.access.get(), &s.screen, s.settings, 1);
    s.dt = 0;
    s.frame();
    const f32 full = disc_on(s, 27).width;  // D4, white before the move
    ASSERT_GT(full, 10.0f);
    s.click(ui_idi("ReversiSquare", 19));  // D3
    ASSERT_EQ(s.screen.flipped, 1ull << 27);
    s.frame();
    DiscSeen d = disc_on(s, 27);
    if (reduced) {
      EXPECT_FALSE(d.white);
      EXPECT_FLOAT_EQ(d.width, full);
      continue;
    }
    EXPECT_TRUE(d.white) << "the former colour at the start";
    EXPECT_NEAR(d.width, full, 0.01f);
    s.dt = 0.035f;
    const struct {
      f32 width;  // of the full size
      bool white;
    } frames[] = {{0.7433f, true}, {0.4867f, true}, {0.23f, true}, {0.2667f, false},
                  {0.5233f, false}, {0.78f, false}, {1.0f, false}};
    for (const auto& f : frames) {
      s.frame();
      d = disc_on(s, 27);
      ASSERT_TRUE(d.found);
      EXPECT_NEAR(d.width / full, f.width, 0.01f) << s.screen.flip_time;
      EXPECT_EQ(d.white, f.white) << s.screen.flip_time;
    }
    EXPECT_EQ(s.screen.flip_time, 0.0f);
    EXPECT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE) << "the computer still thinks (0.24 of 0.48 s)";
  }
}

// The settings file is written in the frame in which the player's move changes the game (not a
// frame later), and Python's json reads the new board back.
TEST(TtReversiScreen, SettingsWrittenInTheFrameOfTheMove) {
  const std::string dir = "/tmp/qx_test_reversi_settings_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string file = dir + "/settings.json", first = dir + "/first.json";
  unlink(file.c_str());
  ReversiScene s;
  tt_reversi_screen_open(s.access.get(), &s.screen, s.settings, 1);
  s.screen.settings_file = file.c_str();
  s.dt = 0;
  s.frame();
  EXPECT_EQ(s.settings->save_requested, 0u);
  const std::string opened = file_text(file);
  ASSERT_FALSE(opened.empty()) << "the new game, written by the first frame";
  rename(file.c_str(), first.c_str());
  // Hovering D3 changes nothing and writes nothing; the press plays it and the same frame writes it.
  const UIElementData d3 = s.element(ui_idi("ReversiSquare", 19));
  s.in.pointer_x = d3.box.x + d3.box.width / 2, s.in.pointer_y = d3.box.y + d3.box.height / 2;
  s.frame();
  EXPECT_TRUE(file_text(file).empty());
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  ASSERT_EQ(s.game().turn, (u32)TT_REVERSI_WHITE);
  EXPECT_EQ(python_reads({first, file}),
            "...........................WB......BW........................... -1\n"
            "...................B.......BB......BW........................... -1\n");
  unlink(file.c_str());
  unlink(first.c_str());
  rmdir(dir.c_str());
}
