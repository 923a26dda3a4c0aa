// The tools' frame with scripted input: pings from the P key, pen sampling, clicks, the clamp to the
// table, Escape, the picker's spin (its draws checked against a Python Mulberry32 model), the turn
// change with the hot-seat curtain and the turn clock.
#include "tabletop/tt_settings.h"
#include "tabletop/tt_table_tools.h"

#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/renderer_camera.h"
#include "tt_save_world.h"

#include <math.h>

using namespace tt_test;

namespace {

const u32 kKeyP = QX_KEY_A + ('P' - 'A');

struct FrameWorld : SaveWorld {
  TtToolsState* t;
  Camera cam;
  InputSnapshot in;
  TtToolsFrame frame;
  FrameWorld() {
    t = tt_tools_init(w, nullptr);
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_update(&cam, 1280, 720);
    memset(&in, 0, sizeof(in));
    frame = TtToolsFrame{&cam, &in, nullptr, 0, 0, 1280, 720, 1.0f / 60.0f};
  }
  ~FrameWorld() { tt_tools_release(w); }
  void point_at(f32 x, f32 z) {
    f32 s[2];
    camera_world_to_screen(&cam.view_proj, v3{x, 0.008f, z}, 1280, 720, s);
    in.pointer_x = s[0];
    in.pointer_y = s[1];
  }
  void button(bool down) {
    KeyState* k = &in.keys[QX_KEY_MOUSE_LEFT];
    k->pressed = down && !k->down;
    k->down = down;
  }
  void step() {
    tt_tools_update(w, &frame);
    for (KeyState& k : in.keys) k.pressed = 0;
  }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The first Mulberry32 output from a state, by a model written in Python.
u32 mulberry32_first(u32 state) {
  char cmd[600];
  snprintf(cmd, sizeof cmd,
           "/usr/bin/python3 -c \"s=(%u+0x6D2B79F5)&0xFFFFFFFF\nz=s\nz=((z^(z>>15))*(z|1))&0xFFFFFFFF\n"
           "z^=(z+(((z^(z>>7))*(z|61))&0xFFFFFFFF))&0xFFFFFFFF\nprint((z^(z>>14))&0xFFFFFFFF)\"",
           state);
  return (u32)strtoul(run(cmd).c_str(), nullptr, 10);
}

TEST(TableToolsFrame, HeldPingKeyRepeatsAndPanelsBlockIt) {
  struct Case {
    const char* name;
    u32 over_ui, typing, expected;
  } cases[] = {{"held 2.5 s", 0, 0, 4}, {"over a panel", 1, 0, 0}, {"typing", 0, 1, 0}};
  for (const Case& c : cases) {
    FrameWorld f;
    f.frame.over_ui = c.over_ui;
    f.frame.typing = c.typing;
    f.point_at(0.1f, -0.1f);
    u32 placed = 0;
    for (u32 frame = 0; frame < 150; ++frame) {  // 2.5 s at 60 Hz
      f.in.keys[kKeyP].pressed = frame == 0;
      f.in.keys[kKeyP].down = 1;
      f.t->ping_outbox.pending = 0;
      f.step();
      placed += f.t->ping_outbox.pending;
    }
    EXPECT_EQ(placed, c.expected) << c.name;
    if (c.expected) {
      EXPECT_NEAR(f.t->ping_outbox.position[0], 0.1f, 1e-3f);
      EXPECT_NEAR(f.t->ping_outbox.position[2], -0.1f, 1e-3f);
      EXPECT_FLOAT_EQ(f.t->ping_outbox.position[1], 0.008f);
    }
  }
}

TEST(TableToolsFrame, PenSamplingClicksClampAndEscape) {
  FrameWorld f;
  f.t->draw_mode = TT_DRAW_PEN;
  f.t->draw_color = 5;
  // Tiny moves of 0.5 cm: only points 1.4 cm apart are kept; never a 33rd point.
  f.point_at(-0.3f, 0.0f);
  f.button(true);
  f.step();
  for (u32 i = 1; i <= 300; ++i) {
    f.point_at(-0.3f + 0.005f * (f32)i, 0.0f);
    f.button(true);
    f.step();
  }
  ASSERT_EQ(f.t->stroke_active, 1u);
  EXPECT_EQ(f.t->stroke_new.count, 32u);
  for (u32 i = 1; i < 32; ++i) {
    f32 d = f.t->stroke_new.points[i][0] - f.t->stroke_new.points[i - 1][0];
    EXPECT_GE(d * d, 0.000196f * 0.999f);
  }
  f.button(false);
  f.step();
  ASSERT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->strokes[0].color, 5u);
  EXPECT_EQ(f.t->draw_outbox.pending, 1u);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 1u);

  // A click with the line tool without moving stores and sends nothing.
  f.t->draw_outbox.pending = 0;
  tt_table_history(f.w)->dirty = 0;
  f.t->draw_mode = TT_DRAW_LINE;
  f.point_at(0.2f, 0.2f);
  f.button(true);
  f.step();
  f.button(false);
  f.step();
  EXPECT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->draw_outbox.pending, 0u);
  EXPECT_EQ(tt_table_history(f.w)->dirty, 0u);

  // Past the edge of a round 1.8 x 1.2 table: clamped to +-0.88 in both.
  TableStyle* style = tt_table_style(f.w);
  style->shape = 1;
  style->width = 1.8f;
  style->depth = 1.2f;
  f.point_at(0.0f, 0.0f);
  f.button(true);
  f.step();
  f.point_at(1.5f, -1.6f);
  f.button(true);
  f.step();
  f.button(false);
  f.step();
  ASSERT_EQ(f.t->stroke_count, 2u);
  EXPECT_FLOAT_EQ(f.t->strokes[1].points[1][0], 0.88f);
  EXPECT_FLOAT_EQ(f.t->strokes[1].points[1][1], -0.88f);

  // Escape drops the stroke being drawn and ends drawing.
  f.t->draw_mode = TT_DRAW_ARROW;
  f.point_at(0.0f, 0.0f);
  f.button(true);
  f.step();
  f.point_at(0.2f, 0.0f);
  f.step();
  f.in.keys[QX_KEY_ESCAPE].pressed = 1;
  f.step();
  f.button(false);
  f.step();
  EXPECT_EQ(f.t->draw_mode, (u32)TT_DRAW_OFF);
  EXPECT_EQ(f.t->stroke_count, 2u);

  // The eraser takes the newest stroke under the pointer, one per frame.
  f.t->draw_mode = TT_DRAW_ERASE;
  f.point_at(0.44f, -0.44f);
  f.button(true);
  f.step();
  EXPECT_EQ(f.t->stroke_count, 1u);
  EXPECT_EQ(f.t->draw_outbox.op, (u32)TT_DRAW_OP_REMOVE);
  EXPECT_EQ(f.t->draw_outbox.stroke.id, 2u);
}

TEST(TableToolsFrame, PickerSpinAndResults) {
  struct Case {
    const char* name;
    u32 mode, mask;
  } cases[] = {{"coin", 2, 15}, {"first player North/East", 0, 12}, {"seat", 1, 15}, {"custom", 3, 15}};
  for (const Case& c : cases) {
    FrameWorld f;
    TableHudState* hud = tt_table_hud(f.w);
    tt_table_turns(f.w)->seat_mask = c.mask;
    // North's player has a name: a seat result names the player beside the seat.
    TtPlayerNames* names =
        (TtPlayerNames*)ecs_resource_get(f.w, ecs_resource_add(f.w, sizeof(TtPlayerNames), 4, "TtPlayerNames"));
    names->seat_names[2] = tt_player_name_sanitize("Ada", 3);
    auto label = [](u32 seat) { return std::string(seat == 2 ? "North \xC2\xB7 Ada" : tt_seat_name(seat)); };
    u32 first = mulberry32_first(hud->rng);
    f.t->picker_mode = c.mode;
    f.t->picker_spinning = 1;
    f.t->picker_spin_left = 0.95f;
    u32 frames = 0, heads_or_tails = 0, spinning_ticks = 0;
    while (f.t->picker_spinning && frames < 200) {
      u32 ticks = f.t->picker_ticks;
      f.step();
      frames++;
      if (f.t->picker_spinning && f.t->picker_ticks != ticks && c.mode == 2) {
        spinning_ticks++;
        const char* want = (f.t->picker_ticks & 1) ? "Heads..." : "Tails...";
        heads_or_tails += strcmp(f.t->picker_text.value, want) == 0;
      }
    }
    EXPECT_NEAR(frames, 57u, 1u) << c.name;  // 0.95 s at 60 Hz
    EXPECT_GE(f.t->picker_ticks, 9u) << c.name;
    EXPECT_LE(f.t->picker_ticks, 11u) << c.name;
    EXPECT_EQ(f.t->picker_done, 1u);
    std::string want;
    if (c.mode == 2) {
      EXPECT_EQ(heads_or_tails, spinning_ticks);
      EXPECT_GE(spinning_ticks + 1, f.t->picker_ticks);
      want = (first & 1) ? "Coin: Tails" : "Coin: Heads";
    } else if (c.mode == 0) {
      want = "First Player: " + label((first & 1) ? 3 : 2);
    } else if (c.mode == 1) {
      want = "Seat: " + label(first % 4);
    } else {
      const char* options[4] = {"Attack", "Defend", "Trade", "Explore"};
      want = std::string("Picked: ") + options[first % 4];
    }
    EXPECT_EQ(std::string(f.t->picker_text.value), want) << c.name;
    EXPECT_EQ(std::string(f.toast()), want) << c.name;
  }
}

TEST(TableToolsFrame, TurnChangeCurtainAndClocks) {
  FrameWorld f;
  TableTurns* turns = tt_table_turns(f.w);
  turns->view_seat = 0;
  turns->turn_seat = 0;
  f.t->clock_mode = 2;
  f.t->clock_chess_left[0] = 10.0f;
  f.t->clock_chess_left[1] = 10.0f;
  for (int i = 0; i < 60; ++i) f.step();
  EXPECT_NEAR(f.t->clock_chess_left[0], 9.0f, 1e-3f);
  EXPECT_EQ(f.t->clock_chess_left[1], 10.0f);
  // Without hot-seat a turn change resets only the countdown; the chess clock keeps its value.
  f.t->clock_turn_left = 3.0f;
  turns->turn_seat = 1;
  f.step();
  EXPECT_EQ(f.t->clock_turn_left, 60.0f);
  EXPECT_EQ(f.t->curtain_up, 0u);
  EXPECT_NEAR(f.t->clock_chess_left[0], 9.0f, 1e-3f);
  EXPECT_LT(f.t->clock_chess_left[1], 10.0f);
  // With hot-seat: the curtain rises for the new seat, the viewer becomes 4, the clocks stop.
  f.t->hotseat_on = 1;
  tt_table_zones(f.w)->dirty = 0;
  turns->turn_seat = 2;
  f.step();
  EXPECT_EQ(f.t->curtain_up, 1u);
  EXPECT_EQ(f.t->curtain_seat, 2u);
  EXPECT_EQ(turns->view_seat, 4u);
  EXPECT_EQ(tt_table_zones(f.w)->dirty, 1u);
  f32 held = f.t->clock_chess_left[2];
  f.step();
  EXPECT_EQ(f.t->clock_chess_left[2], held);
  // A ping with the viewer at 4 carries seat 0.
  tt_tools_ping_at(f.w, 0.0f, 0.0f);
  EXPECT_EQ(f.t->ping_outbox.seat, 0u);
  // The countdown's expiry: one toast however long the turn lasts.
  f.t->curtain_up = 0;
  f.t->clock_mode = 1;
  f.t->clock_turn_left = 0.05f;
  string64_set(&tt_table_hud(f.w)->toast, "");
  f.step();
  f.step();
  f.step();
  EXPECT_EQ(f.t->clock_turn_left, 0.0f);
  EXPECT_STREQ(f.toast(), "Time expired for North!");
  string64_set(&tt_table_hud(f.w)->toast, "");
  for (int i = 0; i < 120; ++i) f.step();
  EXPECT_STREQ(f.toast(), "");
  // Panel requests of the intent toggle the tracker and the picker; T and N the chat and notebook.
  tt_table_intent(f.w)->scores_toggle = 1;
  tt_table_intent(f.w)->picker_toggle = 1;
  f.t->chat_unread = 3;
  f.in.keys[QX_KEY_A + ('T' - 'A')].pressed = 1;
  f.in.keys[QX_KEY_A + ('N' - 'A')].pressed = 1;
  f.step();
  EXPECT_EQ(f.t->score_open, 1u);
  EXPECT_EQ(f.t->picker_open, 1u);
  EXPECT_EQ(f.t->chat_open, 1u);
  EXPECT_EQ(f.t->chat_unread, 0u);
  EXPECT_EQ(f.t->notebook_open, 1u);
  EXPECT_EQ(tt_table_intent(f.w)->scores_toggle, 0u);
}

}  // namespace
