// The HUD over a real table world and UI: the toast's rules, the bar and chip that are always
// there, the hotkey hints, the status chip's texts (board squares, face-down cards and tiles, the
// Alt hint, scales, totals and the last roll, text taken literally), and the dice tray rebuilt by
// the interaction update (totals, cells, the badge, rolling, the d20 cell, collapsing).
#include "tabletop/ui/tt_hud.h"

#include "tabletop/ui/tt_hud_scene.h"

namespace {

std::string status(HudScene& s) {
  char out[128];
  tt_hud_status_text(s.w, &s.in, out, sizeof(out));
  return out;
}

bool same_color(UIColor a, UIColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

}  // namespace

TEST(TtHud, ToastBarAndChip) {
  HudScene s;
  s.draw = [&] { tt_hud_draw(&s.kit, &s.in); };
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToastBanner")));
  EXPECT_FALSE(s.drawn(ui_id("DiceTray"))) << "no dice, no tray";
  EXPECT_TRUE(s.drawn(ui_id("HotkeyBar")));
  EXPECT_TRUE(s.drawn(ui_id("StatusChip")));
  EXPECT_EQ(s.text(ui_id("StatusChip")), "Pieces: 0  |  Deck: 0");
  tt_hud_toast(s.w, "First");
  tt_hud_toast(s.w, "Rolled 100% dice!");
  EXPECT_FLOAT_EQ(tt_table_hud(s.w)->toast_time, 2.2f);
  s.frame();
  EXPECT_EQ(s.text(ui_id("ToastBanner")), "Rolled 100% dice!") << "the second toast, its % taken literally";
  tt_table_hud(s.w)->toast_time = 0;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToastBanner"))) << "expired";
  tt_table_hud(s.w)->toast_time = 1;
  tt_table_hud(s.w)->toast.len = 0;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ToastBanner"))) << "empty";
}

// A long toast keeps whole characters: cut at 63 bytes or before, never inside a UTF-8 sequence,
// whether it came through tt_hud_toast or was written into the record directly.
TEST(TtHud, ToastCutsAtWholeCharacters) {
  HudScene s;
  s.draw = [&] { tt_hud_draw(&s.kit, &s.in); };
  struct Case {
    std::string text;
    std::string shown;
  };
  std::string e2, e3, e4;
  for (int i = 0; i < 40; i++) e2 += "\xc3\xa9";             // é: 80 bytes, 31 kept (62 bytes)
  for (int i = 0; i < 30; i++) e3 += "\xe6\xbc\xa2";         // 漢: 90 bytes, 21 kept (63 bytes)
  e4 = std::string(62, 'a') + "\xf0\x9f\x8e\xb2" + "b";  // a die emoji across byte 63
  const Case cases[] = {
      {e2, e2.substr(0, 62)},
      {e3, e3.substr(0, 63)},
      {e4, std::string(62, 'a')},
      {"Rolled 3 dice!", "Rolled 3 dice!"},
  };
  for (const Case& c : cases) {
    tt_hud_toast(s.w, c.text.c_str());
    s.frame();
    EXPECT_EQ(s.text(ui_id("ToastBanner")), c.shown) << c.text.size();
    // The same bytes written straight into the record, its length at the full 63 bytes.
    TableHudState* hud = tt_table_hud(s.w);
    u32 n = c.text.size() < 63 ? (u32)c.text.size() : 63u;
    memcpy(hud->toast.value, c.text.data(), n);
    hud->toast.value[n] = 0;
    hud->toast.len = n;
    hud->toast_time = 1;
    s.frame();
    EXPECT_EQ(s.text(ui_id("ToastBanner")), c.shown) << "direct " << c.text.size();
  }
}

TEST(TtHud, HotkeyHints) {
  HudScene s;
  struct Case {
    u32 keyboard, classic, puzzle;
    f32 scale;
    const char* text;
  } cases[] = {
      {1, 6, 0, 1, "Arrows move · Alt reads face · Enter lifts or drops"},
      {1, 1, 1, 1, "Arrows move · Enter lifts or drops · F6 exits"},
      {1, 0, 0, 1.5f, "Arrows · Enter lift/drop · End turn"},
      {1, 0, 0, 1, "Arrows move · Enter picks up or drops · End passes turn · F6 exits"},
      {0, 1, 1, 1, "Drag a white piece to move · F6 board keys"},
      {0, 6, 0, 1.5f, "Alt reads face · F6 board keys"},
      {0, 6, 0, 1, "Hold Alt to read a face · F6 board keys"},
      {0, 1, 0, 1.5f, "Home frames board · F6 board keys"},
      {0, 1, 0, 1, "Drag to move · Right-drag to orbit · Home frames board · F6 board keys"},
      {0, 0, 0, 1.5f, "F6 board keys · Ctrl+K commands"},
      {0, 3, 0, 1, "Drag to move · Right-drag to orbit · F6 board keys · Ctrl+K commands"},
  };
  for (const Case& c : cases) {
    tt_table_grab(s.w)->kbd_active = c.keyboard;
    tt_table_turns(s.w)->classic = c.classic;
    tt_table_turns(s.w)->puzzle = c.puzzle;
    EXPECT_STREQ(tt_hud_hotkey_text(s.w, c.scale), c.text);
  }
}

TEST(TtHud, StatusChip) {
  HudScene s;
  TableGrab* grab = tt_table_grab(s.w);
  TableTurns* turns = tt_table_turns(s.w);
  // Chess squares: x 0.05, z 0.30 is e1; x 0.37 is off the board.
  turns->classic = 1;
  u64 pawn = tt_spawn_figure(s.w, &s.meshes, v3{0.05f, 0.02f, 0.30f}, 0, 0, "Pawn");
  grab->hover = pawn;
  EXPECT_EQ(status(s), "e1 · Pawn");
  char sq[3];
  EXPECT_FALSE(tt_hud_board_square(0.37f, 0.30f, sq));
  EXPECT_TRUE(tt_hud_board_square(-0.36f, -0.36f, sq));
  EXPECT_STREQ(sq, "a8");
  grab->kbd_active = 1;
  grab->kbd_cursor = v3{-0.20f, 0, -0.20f};
  grab->hover = 0;
  EXPECT_EQ(status(s), "b7 · Empty square");
  grab->kbd_active = 0;
  turns->classic = 0;

  // Scale: 1.004 shows nothing, 1.5 prints 1.50; locked and tags.
  grab->hover = pawn;
  s.piece(pawn)->user_scale = 1.004f;
  EXPECT_EQ(status(s), "Pawn");
  s.piece(pawn)->user_scale = 1.5f;
  s.piece(pawn)->locked = 1;
  s.piece(pawn)->card_finish = 2;
  tt_piece_set_label(s.piece(pawn), "100% \xC3\xA9lan");
  memcpy(s.piece(pawn)->card_tags.value, "red%", 5);
  s.piece(pawn)->card_tags.len = 4;
  EXPECT_EQ(status(s), "100% \xC3\xA9lan (1.50x) [Foil] [red%] [LOCKED]") << "labels and tags are taken literally";

  // Face-down cards and tiles: only scale, state and lock.
  u64 card = tt_spawn_card(s.w, &s.meshes, v3{0.2f, 0.01f, 0}, false, 3, 0);
  s.piece(card)->locked = 1;
  s.piece(card)->card_finish = 1;
  s.piece(card)->state_count = 3, s.piece(card)->state_index = 1;
  s.piece(card)->user_scale = 2;
  grab->hover = card;
  EXPECT_EQ(status(s), "Face-down card (2.00x) [State 2/3] [LOCKED]");
  turns->classic = 6;
  EXPECT_EQ(status(s), "Face-down tile [State 2/3] [LOCKED]") << "no scale under mahjong";
  s.piece(card)->face_up = 1;
  EXPECT_NE(status(s).find(" · Hold Alt for face [LOCKED]"), std::string::npos) << status(s);
  turns->classic = 0;

  // Dice: the Alt hint only without Alt; the finish only with it.
  u64 die = tt_spawn_die(s.w, &s.meshes, v3{-0.2f, 0.02f, 0}, 20, 5, "d20");
  s.die(die)->value = 17;
  s.piece(die)->card_finish = 1;
  grab->hover = die;
  EXPECT_EQ(status(s), "d20 · 17 · Hold Alt for face");
  s.alt(true);
  EXPECT_EQ(status(s), "d20 · 17 [Gloss]");
  s.die(die)->rolling = 1;
  EXPECT_EQ(status(s), "d20 · Rolling [Gloss]");
  s.die(die)->rolling = 0;
  s.die(die)->value = 23;
  EXPECT_EQ(status(s), "d20 [Gloss]") << "a value outside the die's faces has no label";
  s.die(die)->sides = 0;
  s.die(die)->value = 1;
  EXPECT_EQ(status(s), "d20 [Gloss]");
  s.alt(false);

  // Deck, counter, bag.
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, 0.2f}, nullptr, 0, 0, "Deck");
  grab->hover = deck;
  EXPECT_EQ(status(s), "Deck (52 cards)");
  u64 counter = tt_spawn_counter(s.w, &s.meshes, v3{0.3f, 0.02f, 0.2f}, -3, "Life");
  grab->hover = counter;
  EXPECT_EQ(status(s), "Life [= -3 | -/+ adjust]");
  u64 bag = tt_spawn_bag(s.w, &s.meshes, v3{-0.3f, 0.02f, 0.2f}, 1, "Loot", true, nullptr, 0);
  grab->hover = bag;
  EXPECT_EQ(status(s), "Loot (endless)");

  // Totals and the last roll; a piece in another seat's hand is not described.
  s.piece(bag)->hand = 3;
  s.watch();
  EXPECT_EQ(status(s), "Pieces: 6  |  Deck: 52");
  tt_table_hud(s.w)->last_roll_sides = 20, tt_table_hud(s.w)->last_roll_value = 17;
  grab->hover = 0;
  EXPECT_EQ(status(s), "Pieces: 6  |  Deck: 52  |  Last Roll: d20=17");
}

TEST(TtHud, DiceTray) {
  HudScene s;
  s.draw = [&] { tt_hud_draw(&s.kit, &s.in); };
  TtUiTheme t;
  tt_ui_theme(&t, s.w);
  u64 d6 = tt_spawn_die(s.w, &s.meshes, v3{0.1f, 0.02f, 0}, 6, 1, "d6");
  s.die(d6)->value = 4;
  s.watch();
  s.frame();
  EXPECT_EQ(s.text(ui_id("DiceTrayHdr")), "v|DICE (1)|= 4");
  EXPECT_EQ(s.text(ui_idi("DieGroup", 2)), "d6|4");
  EXPECT_FALSE(s.drawn(ui_id("DiceLastBadge")));
  // It comes to rest: the badge and the last-rolled look.
  s.die(d6)->settled_event = 1, s.die(d6)->settled_val_event = 4;
  s.watch();
  s.frame();
  EXPECT_EQ(s.text(ui_id("DiceLastBadge")), "Last d6: 4");
  const UIRenderCommand* border = s.command(ui_idi("DieGroup", 2), UI_RENDER_COMMAND_BORDER);
  ASSERT_TRUE(border);
  EXPECT_EQ(border->data.border.left, 2);
  EXPECT_TRUE(same_color(border->data.border.color, t.colors[16]));

  // A coin landing heads: "Last: H", "1c", the total unchanged.
  u64 coin = tt_spawn_die(s.w, &s.meshes, v3{-0.1f, 0.02f, 0}, 2, 2, "Coin");
  s.die(coin)->value = 1;
  s.die(coin)->settled_event = 1, s.die(coin)->settled_val_event = 1;
  s.watch();
  s.frame();
  EXPECT_EQ(s.text(ui_id("DiceLastBadge")), "Last: H");
  EXPECT_EQ(s.text(ui_idi("DieGroup", 0)), "coin|1c");
  EXPECT_EQ(s.text(ui_id("DiceTrayHdr")), "v|DICE (2)|= 4|Last: H");

  // A d20 cell always has colour 15; rolling shows "..." with the rolling border.
  u64 d20 = tt_spawn_die(s.w, &s.meshes, v3{0.2f, 0.02f, 0.1f}, 20, 1, "d20");
  s.die(d20)->value = 15;
  s.die(d6)->rolling = 1;
  s.watch();
  s.frame();
  const UIRenderCommand* bg = s.command(ui_idi("DieGroup", 6), UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(bg);
  EXPECT_TRUE(same_color(bg->data.rectangle.color, t.colors[15]));
  EXPECT_EQ(s.text(ui_id("DiceTrayHdr")), "v|DICE (3)|= ...|Last: H");
  EXPECT_EQ(s.text(ui_idi("DieGroup", 2)), "d6|...");
  border = s.command(ui_idi("DieGroup", 2), UI_RENDER_COMMAND_BORDER);
  ASSERT_TRUE(border);
  EXPECT_TRUE(same_color(border->data.border.color, t.colors[3]));
  s.die(d6)->rolling = 0;
  u64 d6b = tt_spawn_die(s.w, &s.meshes, v3{0.3f, 0.02f, 0.1f}, 6, 1, "d6");
  s.die(d6b)->value = 5;
  s.watch();
  s.frame();
  EXPECT_EQ(s.text(ui_idi("DieGroup", 2)), "2xd6|9");
  EXPECT_EQ(s.text(ui_id("DiceTrayHdr")), "v|DICE (4)|= 24|Last: H");

  // Collapsing keeps the header, total and badge.
  s.click(ui_id("BtnDiceCollapse"));
  s.frame();
  EXPECT_EQ(tt_table_hud(s.w)->dice_tray_collapsed, 1u);
  EXPECT_FALSE(s.drawn(ui_idi("DieGroup", 2)));
  EXPECT_EQ(s.text(ui_id("DiceTrayHdr")), ">|DICE (4)|= 24|Last: H");
  s.click(ui_id("BtnDiceCollapse"));
  s.frame();
  EXPECT_EQ(tt_table_hud(s.w)->dice_tray_collapsed, 0u);
  EXPECT_TRUE(s.drawn(ui_idi("DieGroup", 2)));
}

TEST(TtHud, PerfHud) {
  HudScene s;
  const char* const lines[3] = {"FPS: 60 (16.6 ms)", "Pieces: 568", "CPU ms: game 1"};
  u32 stress = 0;
  s.draw = [&] { tt_perf_hud_draw(&s.kit, lines, 0xF6CE56FFu, stress, 20); };
  s.frame();
  EXPECT_EQ(s.text(ui_id("PerfHud")), "FPS: 60 (16.6 ms)|Pieces: 568|CPU ms: game 1");
  EXPECT_FALSE(s.drawn(ui_id("PerfStressBadge")));
  stress = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("PerfHudRow2")), "Pieces: 568|STRESS f20");
  UIElementData e = s.element(ui_id("PerfHud"));
  EXPECT_FLOAT_EQ(e.box.x + e.box.width, 1280 - 14) << "docked at the bottom right by the kit";
}
