// The Alt read-outs (die face placement, rolling, card zoom sizes and refusals), the ruler label
// against an axial hex model, the marquee dragged up-left at two UI scales, and the turn tracker
// (seat rows by details, the taking-part masks, the doubling cube's texts and offer rules with a
// clamped power, Take/Decline for the responder, the compact form).
#include <math.h>

#include "tabletop/ui/tt_hud.h"
#include "tabletop/ui/tt_hud_ruler.h"
#include "tabletop/ui/tt_hud_zoom.h"
#include "tabletop/ui/tt_turn_tracker.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

u64 fake_face(void*, u32 card) { return (1ull << 32) | card; }
u64 no_face(void*, u32) { return 0xFFFFFFFFull; }

}  // namespace

TEST(TtHudZoom, DieFacePanel) {
  HudScene s;
  TtZoomFaces faces = {fake_face, nullptr, nullptr};
  s.draw = [&] { tt_die_face_panel(&s.kit, &faces, &s.in); };
  u64 d20 = tt_spawn_die(s.w, &s.meshes, v3{0.1f, 0.02f, 0}, 20, 1, "d20");
  s.die(d20)->value = 17;
  tt_table_grab(s.w)->hover = d20;
  s.in.pointer_x = 300, s.in.pointer_y = 300;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("DieFacePanel"))) << "only while Alt is held";
  s.alt(true);
  s.frame();
  EXPECT_EQ(s.text(ui_id("DieFacePanel")), "d20 face|17");
  UIElementData e = s.element(ui_id("DieFacePanel"));
  EXPECT_FLOAT_EQ(e.box.x + e.box.width, 1280 - 20) << "pointer on the left half: the right side";
  s.in.pointer_x = 900;
  s.frame();
  e = s.element(ui_id("DieFacePanel"));
  EXPECT_FLOAT_EQ(e.box.x, 20);
  s.die(d20)->rolling = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("DieFacePanel")), "d20 face|Rolling…");
  s.die(d20)->rolling = 0;
  s.die(d20)->value = 40;
  s.frame();
  EXPECT_EQ(s.text(ui_id("DieFacePanel")), "d20 face") << "no out-of-range label";
  u64 coin = tt_spawn_die(s.w, &s.meshes, v3{-0.1f, 0.02f, 0}, 2, 1, "Coin");
  s.die(coin)->value = 2;
  tt_table_grab(s.w)->hover = coin;
  s.frame();
  EXPECT_EQ(s.text(ui_id("DieFacePanel")), "Coin|T");
}

TEST(TtHudZoom, CardZoom) {
  HudScene s;
  TtZoomFaces faces = {fake_face, nullptr, nullptr};
  s.draw = [&] { tt_die_face_panel(&s.kit, &faces, &s.in); };
  s.alt(true);
  u64 card = tt_spawn_card(s.w, &s.meshes, v3{0.1f, 0.01f, 0}, false, 0, 0);
  tt_table_grab(s.w)->hover = card;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("CardZoomPanel"))) << "face down";
  s.piece(card)->face_up = 1;
  tt_piece_set_label(s.piece(card), "Ace of Spades");
  memcpy(s.piece(card)->card_tags.value, "ace", 4);
  s.piece(card)->card_tags.len = 3;
  s.frame();
  EXPECT_EQ(s.text(ui_id("CardZoomPanel")), "Ace of Spades  (Poker)|Tags: ace");
  UIElementData img = s.element(ui_id("CardZoomImg"));
  EXPECT_FLOAT_EQ(img.box.width, 200);
  EXPECT_FLOAT_EQ(img.box.height, 280);
  const UIRenderCommand* image = s.command(ui_id("CardZoomImg"), UI_RENDER_COMMAND_IMAGE);
  ASSERT_TRUE(image);
  EXPECT_EQ((u64)(uintptr_t)image->data.image.data, (1ull << 32) | 0u);
  tt_table_turns(s.w)->classic = 6;
  s.frame();
  EXPECT_EQ(s.text(ui_id("CardZoomPanel")), "Ace of Spades") << "mahjong: the name alone";
  tt_table_turns(s.w)->classic = 0;
  s.alt(false);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("CardZoomPanel")));
  s.alt(true);
  faces.standard = no_face;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("CardZoomPanel"))) << "an invalid face handle";
  faces.standard = fake_face;
  // A deck's top card of index 52 or more shows nothing.
  u8 cards[2] = {5, 60};
  u64 deck = tt_spawn_deck_of_cards(s.w, &s.meshes, v3{0.3f, 0.02f, 0}, cards, 2, 0, "Deck");
  s.piece(deck)->face_up = 1;
  tt_table_grab(s.w)->hover = deck;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("CardZoomPanel")));
  // Image sizes: landscape Tarot 260 x 151.67, portrait Tarot lowered to 340.
  f32 w, h;
  tt_card_zoom_size(2, 1, &w, &h);
  EXPECT_FLOAT_EQ(w, 260);
  EXPECT_NEAR(h, 151.67f, 0.01f);
  tt_card_zoom_size(2, 0, &w, &h);
  EXPECT_FLOAT_EQ(w, 200);
  EXPECT_FLOAT_EQ(h, 340);
  tt_card_zoom_size(4, 0, &w, &h);
  EXPECT_FLOAT_EQ(h, 200);
  tt_card_zoom_size(7, 0, &w, &h);  // modulo 5: Tarot
  EXPECT_FLOAT_EQ(h, 340);
}

// The hex count by the axial model: rows 0.87 cells apart, q and r from the point, s = q + r,
// the distance half the sum of the three magnitudes rounded half away from zero.
static u32 hex_model(f64 dx, f64 dz, f64 g) {
  f64 r = dz / (0.87 * g);
  f64 q = (1.5 / (0.87 * g)) * (dx / sqrt(3.0) - dz / 3.0);
  f64 s = q + r;
  return (u32)llround(0.5 * (fabs(r) + fabs(q) + fabs(s)));
}

TEST(TtHudRuler, Label) {
  TableGrid grid = {};
  char text[96];
  struct Case {
    u32 mode;
    f32 cell;
    v3 end;
    const char* want;
  } cases[] = {
      {0, 0, {0.3f, 0, 0.4f}, "50.0 cm"},
      {1, 0.09f, {0.3f, 0, 0.4f}, "50.0 cm  |  4 sq"},
      {1, 0.1f, {0.3f, 0.5f, 0.3f}, "42.4 cm  |  3 sq"},  // a diagonal of 3, the height ignored
      {2, 0.1f, {0, 0, 0.087f}, "8.7 cm  |  1 hex"},
      {2, 0.1f, {0.1f, 0, 0}, "10.0 cm  |  1 hex"},
      {0, 0, {0, 0, 0}, "0.0 cm"},
      {1, 0.09f, {0, 0, 0}, "0.0 cm  |  0 sq"},
      {2, 0.09f, {0, 0, 0}, "0.0 cm  |  0 hex"},
  };
  for (const Case& c : cases) {
    grid.mode = c.mode, grid.cell = c.cell;
    tt_ruler_label(text, sizeof(text), &grid, v3{0, 0, 0}, c.end);
    EXPECT_STREQ(text, c.want);
  }
  // Hex counts over a spread of vectors agree with the axial model.
  grid.mode = 2, grid.cell = 0.09f;
  for (i32 i = -6; i <= 6; i++)
    for (i32 j = -6; j <= 6; j++) {
      f32 dx = 0.037f * (f32)i, dz = 0.041f * (f32)j;
      tt_ruler_label(text, sizeof(text), &grid, v3{0.1f, 0, 0.2f}, v3{0.1f + dx, 0, 0.2f + dz});
      const char* bar = strstr(text, "|  ");
      ASSERT_TRUE(bar);
      EXPECT_EQ((u32)atoi(bar + 3), hex_model(dx, dz, 0.09)) << dx << " " << dz;
    }
}

TEST(TtHudRuler, MarqueeAndLabel) {
  for (f32 scale : {1.0f, 1.5f}) {
    HudScene s(1280, 720, scale);
    s.draw = [&] { tt_marquee_ruler(&s.kit, &s.in); };
    s.frame();
    EXPECT_FALSE(s.drawn(ui_id("Marquee")));
    EXPECT_FALSE(s.drawn(ui_id("RulerLabel")));
    TableSelection* sel = tt_table_selection(s.w);
    sel->marquee_active = 1;
    sel->marquee_start[0] = 300, sel->marquee_start[1] = 200;
    sel->marquee_end[0] = 100, sel->marquee_end[1] = 50;
    tt_table_grid(s.w)->mode = TT_GRID_OFF;
    TableRuler* ruler = tt_table_ruler(s.w);
    ruler->active = 1;
    ruler->to = v3{0.3f, 0, 0.4f};
    s.in.pointer_x = 500, s.in.pointer_y = 400;
    s.frame();
    UIElementData m = s.element(ui_id("Marquee"));
    ASSERT_TRUE(m.found);
    EXPECT_FLOAT_EQ(m.box.x, 100);
    EXPECT_FLOAT_EQ(m.box.y, 50);
    EXPECT_NEAR(m.box.width, 200, 0.01f) << "window pixels at every UI scale";
    EXPECT_NEAR(m.box.height, 150, 0.01f);
    EXPECT_EQ(s.text(ui_id("RulerLabel")), "50.0 cm");
    UIElementData r = s.element(ui_id("RulerLabel"));
    EXPECT_FLOAT_EQ(r.box.x, 518);
    EXPECT_FLOAT_EQ(r.box.y, 388);
  }
}

TEST(TtTurnTracker, RulesAndTexts) {
  TableTurns t = {};
  // Taking part.
  EXPECT_EQ(tt_turn_tracker_seats(&t), 15u);
  t.classic = 1, t.seat_mask = 5;
  EXPECT_EQ(tt_turn_tracker_seats(&t), 5u);
  t.seat_mask = 7;
  EXPECT_EQ(tt_turn_tracker_seats(&t), 5u) << "three seats: 0 and 2";
  t.seat_mask = 10;
  EXPECT_EQ(tt_turn_tracker_seats(&t), 10u);
  // The cube's texts.
  t = {};
  t.classic = 3, t.seat_mask = 5, t.round = 1;
  char text[96];
  struct Case {
    u32 power, owner, offered, winner;
    const char* want;
  } cases[] = {
      {0, 0, 0, 0, "Stake 1× · Cube centered"},
      {1, 3, 0, 0, "Stake 2× · North owns cube"},
      {1, 0, 1, 0, "South offers 4×"},
      {2, 0, 0, 3, "North wins 4 points"},
      {0, 0, 0, 1, "South wins 1 point"},
      {40, 0, 0, 1, "South wins 64 points"},  // clamped to the game's maximum
      {32, 0, 0, 0, "Stake 64× · Cube centered"},
  };
  for (const Case& c : cases) {
    t.cube_power = c.power, t.cube_owner = c.owner, t.cube_offered = c.offered, t.cube_winner = c.winner;
    tt_turn_tracker_cube_text(nullptr, &t, text, sizeof(text));
    EXPECT_STREQ(text, c.want);
  }
  // Offers: not on the opening turn of seat 0 (next seat 2); on seat 2's turn of round 1.
  t = {};
  t.classic = 3, t.seat_mask = 5, t.round = 1;
  t.view_seat = 0, t.turn_seat = 0;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t));
  t.view_seat = 2, t.turn_seat = 2;
  EXPECT_TRUE(tt_turn_tracker_can_offer(&t));
  t.rolled = 1;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t)) << "after the roll";
  t.rolled = 0, t.cube_owner = 1;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t)) << "the other seat owns the cube";
  t.cube_owner = 3, t.cube_power = 6;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t)) << "no offer after power 6";
  t.cube_power = 40;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t));
  t.cube_power = 1, t.view_seat = 0;
  EXPECT_FALSE(tt_turn_tracker_can_offer(&t)) << "only the seat whose turn it is";
  t.view_seat = 2, t.round = 2;
  EXPECT_TRUE(tt_turn_tracker_can_offer(&t));
  EXPECT_EQ(tt_turn_tracker_responder(&t), 0u);
}

// At UI scale 1.5 in a 640 x 400 window the tracker is compact (173 px) and its headline "Round 1 ·
// South to play" is wider than that: it wraps inside the panel instead of running off its clipped
// right edge.
TEST(TtTurnTracker, CompactHeadlineKeepsInsideTheNarrowPanel) {
  HudScene s(640, 400, 1.5f);
  s.draw = [&] { tt_turn_tracker(&s.kit, nullptr, &s.in); };
  tt_table_turns(s.w)->round = 1;
  s.frame();
  s.frame();
  UIElementData panel = s.element(ui_id("TurnTracker"));
  UIElementData line = s.element(ui_id("TurnHeadline"));
  ASSERT_TRUE(panel.found && line.found);
  EXPECT_LT(panel.box.width, 180.0f);
  EXPECT_GE(line.box.x, panel.box.x);
  EXPECT_LE(line.box.x + line.box.width, panel.box.x + panel.box.width);
  EXPECT_NE(s.text(ui_id("TurnTracker")).find("Round 1"), std::string::npos);
}

TEST(TtTurnTracker, Panel) {
  HudScene s;
  s.draw = [&] { tt_turn_tracker(&s.kit, nullptr, &s.in); };
  TableTurns* t = tt_table_turns(s.w);
  t->classic = 1, t->seat_mask = 5, t->view_seat = 0, t->turn_seat = 0, t->round = 3;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("TurnSeat", 0)));
  EXPECT_TRUE(s.drawn(ui_idi("TurnSeat", 2)));
  EXPECT_TRUE(s.drawn(ui_idi("SeatMuteBtn", 2)));
  EXPECT_EQ(s.text(ui_id("TurnTracker")).substr(0, 27), "Round 3|South to play|North");
  // End Turn and "Players & clock" are wider together than the 210-px tracker: the second goes
  // under the first, both inside the panel.
  s.frame();
  UIElementData panel = s.element(ui_id("TurnTracker"));
  for (const char* name : {"BtnEndTurn", "TurnDetails"}) {
    UIElementData b = s.element(ui_id(name));
    ASSERT_TRUE(panel.found && b.found) << name;
    EXPECT_GE(b.box.x, panel.box.x) << name;
    EXPECT_LE(b.box.x + b.box.width, panel.box.x + panel.box.width) << name;
  }
  EXPECT_GT(s.element(ui_id("TurnDetails")).box.y, s.element(ui_id("BtnEndTurn")).box.y);
  s.click(ui_id("TurnDetails"));
  s.frame();
  EXPECT_EQ(s.kit.turn_details, 1u);
  EXPECT_TRUE(s.drawn(ui_idi("TurnSeat", 0)));
  EXPECT_FALSE(s.drawn(ui_idi("SeatMuteBtn", 0))) << "the viewer's own seat";
  EXPECT_EQ(s.text(ui_idi("TurnSeat", 0)), "South (you)");
  EXPECT_FALSE(s.drawn(ui_idi("TurnSeat", 1)));
  s.click(ui_id("BtnEndTurn"));
  EXPECT_EQ(tt_table_intent(s.w)->turn_advance, 1u);
  // The turn clock shows inside the tracker once a clock runs.
  EXPECT_FALSE(s.drawn(ui_id("TurnClockBox")));
  tt_tools_init(s.w, nullptr)->clock_mode = 1;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("TurnClockBox")));
  tt_tools_state(s.w)->clock_mode = 0;

  // Backgammon with an offer from seat 0: no End Turn; Take/Decline for seat 2 only.
  t->classic = 3, t->cube_offered = 1, t->cube_power = 40;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnEndTurn")));
  EXPECT_FALSE(s.drawn(ui_id("CubeTake")));
  EXPECT_NE(s.text(ui_id("TurnTracker")).find("South offers 128×"), std::string::npos);
  t->view_seat = 2;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("CubeTake")));
  s.click(ui_id("CubePass"));
  EXPECT_EQ(tt_table_intent(s.w)->cube_action, (u32)TT_CUBE_DROP);

  // Compact at 400 px with details hidden; not at 1000.
  s.kit.turn_details = 0;
  s.access->window_width = 400;
  EXPECT_TRUE(tt_turn_tracker_compact(&s.kit));
  s.access->window_width = 1000;
  EXPECT_FALSE(tt_turn_tracker_compact(&s.kit));
}
