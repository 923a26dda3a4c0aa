// The pyramid solitaire screen over a real UI system: a deal opened from nothing and stored, the
// stock drawn onto the waste, covered cards that ignore clicks, a king removed alone, a pair that
// does not total 13 refused with its message, replay and new deal, the cleared pyramid with the four
// kings, and the way back; the card pictures come from the caller. A deal without moves ignores its
// cards; the settings file is written in the frame of a draw.
#include "tabletop/ui/tt_pyramid_ui.h"

#include "tabletop/tt_settings.h"
#include "tt_hud_scene.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PyramidScene : HudScene {
  TtPyramidScreen screen = {};
  TtSettings* settings;
  std::vector<u32> asked;  // the cards whose pictures were asked for in the last frame
  TtPyramidFaces faces = {};
  PyramidScene() {
    settings = tt_settings(w);
    faces.user = this;
    faces.face = [](void* user, u32 card) -> u64 {
      ((PyramidScene*)user)->asked.push_back(card);
      return 0;  // no GPU here: the cards keep their frames
    };
    draw = [this] {
      asked.clear();
      tt_pyramid_screen(&kit, &screen, settings, &faces, &in);
    };
  }
  TtPyramidGame& game() { return screen.game; }
  // The side column's texts; lines broken by the wrap joined again.
  std::string side() {
    std::string t = text(ui_id("PyramidActions"));
    for (char& c : t)
      if (c == '|') c = ' ';
    return t;
  }
};

u32 rank_of(u32 card) { return card % 13; }

}  // namespace

TEST(TtPyramidScreen, DealDrawAndRefusals) {
  PyramidScene s;
  tt_pyramid_screen_open(s.access.get(), &s.screen, s.settings, 777);
  EXPECT_EQ(s.access->solo_game, 1u);
  ASSERT_NE(s.game().seed, 0u);
  EXPECT_EQ(s.settings->pyramid.seed, s.game().seed) << "a new deal is stored at once";
  EXPECT_EQ(s.settings->save_requested, 1u);
  s.settings->save_requested = 0;
  s.frame();
  EXPECT_EQ(s.text(ui_id("PyramidBoard")).find("Pyramid Solitaire|Deal " + std::to_string(s.game().seed)), 0u);
  EXPECT_EQ(s.side().find("Clear the pyramid 28 cards left"), 0u);
  EXPECT_NE(s.side().find("Draw \xC2\xB7 24 left"), std::string::npos);
  EXPECT_EQ(s.asked.size(), 29u) << "28 faces and the stock's back";
  EXPECT_EQ(s.asked.back(), 52u);

  // A covered card ignores its click; the stock turns a card onto the waste.
  s.click(ui_idi("PyramidCard", 0));
  EXPECT_EQ(s.game().selected, 0u);
  s.click(ui_id("PyramidDraw"));
  EXPECT_EQ(s.game().drawn, 1u);
  EXPECT_EQ(s.settings->pyramid.drawn, 1u);
  EXPECT_EQ(s.settings->save_requested, 1u);
  s.frame();
  const u32 waste = s.game().deck[28];
  static const char* const kSuits[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};
  static const char* const kRanks[13] = {"Ace", "2", "3", "4", "5", "6", "7", "8", "9", "10", "Jack", "Queen", "King"};
  EXPECT_NE(s.side().find(std::string("Waste \xC2\xB7 ") + kRanks[waste % 13] + " of " + kSuits[waste / 13]), std::string::npos);

  // Two playable bottom-row cards that do not total 13 (and are no kings): the second is refused.
  i32 a = -1, b = -1;
  for (u32 p = 21; p < 28 && b < 0; p++)
    for (u32 q = p + 1; q < 28 && b < 0; q++) {
      const u32 rp = rank_of(s.game().deck[p]), rq = rank_of(s.game().deck[q]);
      if (rp != 12 && rq != 12 && rp + rq != 11) a = (i32)p, b = (i32)q;
    }
  ASSERT_GE(b, 0);
  s.click(ui_idi("PyramidCard", (u32)a));
  EXPECT_EQ(s.game().selected, (u32)a + 1);
  s.click(ui_idi("PyramidCard", (u32)b));
  EXPECT_EQ(s.game().selected, (u32)a + 1) << "the first card stays selected";
  s.frame();
  EXPECT_NE(s.side().find("Those cards do not total 13. Pick another partner."), std::string::npos);
  EXPECT_NE(s.side().find("Selected "), std::string::npos);
  EXPECT_EQ(s.command(ui_idi("PyramidCard", (u32)a), UI_RENDER_COMMAND_RECTANGLE)->data.rectangle.color.r, 255);

  // Replay deals the same order again; a new deal another seed.
  const u32 seed = s.game().seed;
  s.click(ui_id("PyramidReplay"));
  EXPECT_EQ(s.game().seed, seed);
  EXPECT_EQ(s.game().drawn, 0u);
  EXPECT_EQ(s.game().selected, 0u);
  s.frame();  // the column is shorter without the message
  s.click(ui_id("PyramidNew"));
  EXPECT_NE(s.game().seed, seed);
  EXPECT_EQ(s.settings->pyramid.seed, s.game().seed);
}

TEST(TtPyramidScreen, KingsClearedAndBack) {
  PyramidScene s;
  // A deal with a king on the bottom row: removed alone by one click.
  u32 seed = 1, king = 0;
  for (; seed < 5000 && !king; seed++) {
    tt_pyramid_deal(&s.game(), seed);
    for (u32 p = 21; p < 28 && !king; p++)
      if (rank_of(s.game().deck[p]) == 12) king = p;
  }
  ASSERT_NE(king, 0u);
  tt_pyramid_store(&s.game(), &s.settings->pyramid);
  s.frame();
  s.click(ui_idi("PyramidCard", king));
  EXPECT_TRUE((s.game().removed >> king) & 1);
  EXPECT_EQ(s.game().selected, 0u);
  s.frame();
  EXPECT_NE(s.side().find("27 cards left"), std::string::npos);
  EXPECT_FALSE(s.drawn(ui_idi("PyramidCard", king))) << "a removed card draws nothing";
  EXPECT_TRUE(s.element(ui_idi("PyramidCard", king)).found) << "and keeps its place";

  // Every pyramid card gone: cleared, with the four kings' faces, even with stock left.
  s.game().removed = (1ull << 28) - 1;
  s.frame();
  EXPECT_NE(s.text(ui_id("PyramidRows")).find("Pyramid cleared!|All 28 pyramid cards removed"), std::string::npos);
  EXPECT_EQ(s.side().find("Play another hand"), 0u);
  EXPECT_EQ(s.asked, (std::vector<u32>{12, 25, 38, 51}));

  s.click(ui_id("PyramidExit"));
  EXPECT_EQ(s.access->solo_game, 0u);
  EXPECT_EQ(s.access->welcome_open, 1u);
}

// Stock drawn through and no king or pair of 13 left among the uncovered cards: "No moves left",
// the cards ignore clicks and the stock is gone.
TEST(TtPyramidScreen, NoMovesLeftIgnoresTheCards) {
  PyramidScene s;
  bool found = false;
  for (u32 seed = 1; seed < 20000 && !found; seed++) {
    tt_pyramid_deal(&s.game(), seed);
    s.game().drawn = 24;
    s.game().removed = ((1ull << 24) - 1) << 28;  // every stock card paired away: no waste card
    found = !tt_pyramid_moves_remain(&s.game());
  }
  ASSERT_TRUE(found);
  tt_pyramid_store(&s.game(), &s.settings->pyramid);
  s.settings->save_requested = 0;
  s.frame();
  EXPECT_EQ(s.side().find("No moves left 28 cards left"), 0u) << s.side();
  EXPECT_FALSE(s.element(ui_id("PyramidDraw")).found);
  for (u32 p = 21; p < 28; p++) s.click(ui_idi("PyramidCard", p));
  EXPECT_EQ(s.game().selected, 0u);
  EXPECT_EQ(s.game().removed, ((1ull << 24) - 1) << 28);
  EXPECT_EQ(s.settings->save_requested, 0u);
}

// The press on the stock draws a card and the same frame writes the settings file, which Python's
// json reads back with the new count.
TEST(TtPyramidScreen, SettingsWrittenInTheFrameOfTheDraw) {
  const std::string dir = "/tmp/qx_test_pyramid_settings_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string file = dir + "/settings.json";
  unlink(file.c_str());
  PyramidScene s;
  tt_pyramid_screen_open(s.access.get(), &s.screen, s.settings, 31);
  s.screen.settings_file = file.c_str();
  s.frame();
  EXPECT_EQ(s.settings->save_requested, 0u);
  unlink(file.c_str());  // the new deal's file, written by the first frame
  const UIElementData stock = s.element(ui_id("PyramidDraw"));
  ASSERT_TRUE(stock.found);
  s.in.pointer_x = stock.box.x + stock.box.width / 2, s.in.pointer_y = stock.box.y + stock.box.height / 2;
  s.frame();
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "hovering writes nothing";
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  s.frame();
  ASSERT_EQ(s.game().drawn, 1u);
  const std::string cmd = "python3 -c \"import json,sys; p=json.load(open(sys.argv[1]))['pyramid']; "
                          "print(p['seed'], p['drawn'], p['removed'])\" " + file + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  EXPECT_EQ(out, std::to_string(s.game().seed) + " 1 [0, 0, 0, 0]\n");
  unlink(file.c_str());
  rmdir(dir.c_str());
}
