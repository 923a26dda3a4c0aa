// The table tools' panels over a real UI system: clicks on the elements' boxes and keys drive the
// chat, the draw bar, the notebook, the random picker, the score tracker, the turn clock box, the
// ping tags and the hot-seat curtain; the tests read the tools' state and what the panels draw.
#include <stdio.h>

#include "engine/host/host_queries.h"
#include "engine/rendering/renderer_camera.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_notebook.h"
#include "tabletop/tt_picker.h"
#include "tabletop/tt_score.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_chat_panel.h"
#include "tabletop/ui/tt_clock_box.h"
#include "tabletop/ui/tt_curtain_panel.h"
#include "tabletop/ui/tt_draw_bar.h"
#include "tabletop/ui/tt_notebook_panel.h"
#include "tabletop/ui/tt_picker_panel.h"
#include "tabletop/ui/tt_score_panel.h"
#include "tt_hud_scene.h"

namespace {

struct ToolsScene : HudScene {
  TtToolsState* t;
  char dir[40] = "/tmp/qx_tool_panelsXXXXXX";
  Camera cam;
  u32 details = 0;
  ToolsScene() {
    EXPECT_NE(mkdtemp(dir), nullptr);
    t = tt_tools_init(w, dir);
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_update(&cam, 1280, 720);
    draw = [this] {
      tt_draw_bar(&kit, &in);
      tt_chat_panel(&kit, &in, 1.0f / 60.0f);
      tt_notebook_panel(&kit, &in, 1.0f / 60.0f);
      tt_score_panel(&kit, &in, 1.0f / 60.0f);
      tt_picker_panel(&kit, &in, 1.0f / 60.0f);
      tt_hotseat_curtain(&kit, &cam, 1280, 720, &in);
      if (details < 2) {  // the tracker's container holds the clock box
        UIElementDesc d = {};
        d.id = ui_id("TestTracker");
        d.layout_direction = LAY_TOP_TO_BOTTOM;
        d.width = UISizingAxis{248, 248, LAY_SIZING_FIXED};
        d.floating.attach_to = LAY_ATTACH_TO_PARENT;
        d.floating.offset = UIVec2{400, 300};
        lay_open_element();
        ui_configure(&d);
        tt_turn_clock_box(&kit, &in, details != 0);
        lay_close_element();
      }
    };
  }
  ~ToolsScene() {
    tt_tools_release(w);
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
  }
  // A click on an element where the current state lays it out.
  void tap(UIElementId id) {
    frame();
    click(id);
  }
  void set(UITextField* f, const std::string& s) { ui_text_field_set_text(f, s.data(), (u32)s.size()); }
  // Clicks the field (it takes the keyboard; the platform's text input is on), then presses Enter.
  void enter_in(const char* field) {
    qx_text_input_begin();
    tap(ui_id(field));
    frame();
    in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
    frame();
    in.keys[QX_KEY_ENTER] = KeyState{0, 0, 0};
    qx_text_input_end();
  }
  // How many texts of the last frame read `text`.
  u32 count_text(const std::string& text) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    u32 n = 0;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT &&
          std::string(cmds.items[i].data.text.chars, (size_t)cmds.items[i].data.text.length) == text)
        n++;
    return n;
  }
  std::string toast() {
    TableHudState* hud = tt_table_hud_find(w);
    return std::string(hud->toast.value, hud->toast.len);
  }
};

TEST(ToolPanels, ChatFeedEmotesInputAndClose) {
  ToolsScene s;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("ChatPanel"))) << "closed: nothing drawn";
  s.t->chat_open = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("ChatFeed")), "No messages yet. Say hi or use a quick emote!");
  // 33 lines: the first is dropped; the feed shows lines 27 to 33.
  for (u32 i = 1; i <= 33; i++) {
    char text[16];
    snprintf(text, sizeof text, "line %u", i);
    tt_chat_post(s.w, 6, nullptr, text, false);
  }
  s.frame();
  ASSERT_EQ(s.t->chat_count, 32u);
  EXPECT_EQ(s.text(ui_id("ChatFeed")), "North:|line 27|North:|line 28|North:|line 29|North:|line 30|North:|line 31|"
                                       "North:|line 32|North:|line 33");
  EXPECT_EQ(s.count_text("line 26"), 0u);
  // A quick emote goes out under the viewer's name.
  tt_table_turns(s.w)->view_seat = 1;
  s.tap(ui_id("BtnChatQuick0"));
  EXPECT_STREQ(s.t->chat_lines[31].text.value, "Good luck, have fun!");
  EXPECT_STREQ(s.t->chat_lines[31].name.value, "West");
  EXPECT_EQ(s.t->chat_outbox.pending, 1u);
  EXPECT_EQ(s.toast(), "") << "the local player's line shows no toast";
  // A 200-character message goes as its first 120; an empty field sends nothing.
  s.t->chat_outbox.pending = 0;
  s.set(&s.t->chat_field, std::string(200, 'a'));
  s.tap(ui_id("BtnChatSend"));
  EXPECT_EQ(s.t->chat_lines[31].text.len, 120u);
  EXPECT_EQ(s.t->chat_field.length, 0);
  s.t->chat_outbox.pending = 0;
  s.tap(ui_id("BtnChatSend"));
  EXPECT_EQ(s.t->chat_outbox.pending, 0u);
  // Enter in the focused field sends it.
  s.set(&s.t->chat_field, "gg");
  s.enter_in("ChatField");
  EXPECT_STREQ(s.t->chat_lines[31].text.value, "gg");
  EXPECT_EQ(s.t->chat_field.length, 0);
  s.tap(ui_id("BtnChatClose"));
  EXPECT_EQ(s.t->chat_open, 0u);
  // Closed: a received line counts as unread and toasts.
  tt_chat_post(s.w, 2, "Ann", "hi", true);
  EXPECT_EQ(s.t->chat_unread, 1u);
  EXPECT_EQ(s.toast(), "[Ann] hi");
}

TEST(ToolPanels, DrawBarModesInksAndClears) {
  ToolsScene s;
  s.t->draw_bar_open = 1;
  s.t->draw_mode = TT_DRAW_PEN;
  s.frame();
  EXPECT_EQ(s.text(ui_id("DrawBar")), "Off|Pen|Line|Arrow|Circle|Erase|Clear Mine|Clear All");
  EXPECT_TRUE(s.element(ui_idi("BtnDrawCol", 6)).found);
  s.tap(ui_idi("BtnDrawMode", 3));
  EXPECT_EQ(s.t->draw_mode, (u32)TT_DRAW_ARROW);
  s.tap(ui_idi("BtnDrawCol", 5));
  EXPECT_EQ(s.t->draw_color, 5u);
  s.frame();
  const UIRenderCommand* border = s.command(ui_idi("BtnDrawCol", 5), UI_RENDER_COMMAND_BORDER);
  ASSERT_NE(border, nullptr);
  EXPECT_EQ(border->data.border.left, 2) << "the chosen ink has the wide border";
  // Clear Mine as West removes West's strokes only and marks the table changed.
  tt_table_turns(s.w)->view_seat = 1;
  for (u32 seat : {1u, 2u, 1u}) {
    TtStroke st = {};
    st.kind = 1, st.seat = seat, st.count = 2;
    st.points[1][0] = 0.1f;
    tt_stroke_add(s.t, &st);
  }
  tt_table_history(s.w)->dirty = 0;
  s.tap(ui_id("BtnDrawClearMine"));
  ASSERT_EQ(s.t->stroke_count, 1u);
  EXPECT_EQ(s.t->strokes[0].seat, 2u);
  EXPECT_EQ(tt_table_history(s.w)->dirty, 1u);
  s.tap(ui_id("BtnDrawClearAll"));
  EXPECT_EQ(s.t->stroke_count, 0u);
  EXPECT_EQ(s.t->draw_outbox.op, (u32)TT_DRAW_OP_CLEAR_ALL);
}

// Every label of the draw bar fits its button at the kit's docked width: the text is laid out at
// its full measured width (7 pixels a character here) and lies inside the button's box.
TEST(ToolPanels, DrawBarLabelsFitTheirButtons) {
  ToolsScene s;
  s.t->draw_bar_open = 1;
  s.t->draw_mode = TT_DRAW_ERASE;
  s.frame();
  s.frame();
  const UIElementData bar = s.element(ui_id("DrawBar"));
  ASSERT_TRUE(bar.found);
  EXPECT_LE(bar.box.width, 326.0f);
  struct Button {
    UIElementId id;
    const char* label;
  } buttons[] = {{ui_idi("BtnDrawMode", 0), "Off"},   {ui_idi("BtnDrawMode", 1), "Pen"},
                 {ui_idi("BtnDrawMode", 2), "Line"},  {ui_idi("BtnDrawMode", 3), "Arrow"},
                 {ui_idi("BtnDrawMode", 4), "Circle"}, {ui_idi("BtnDrawMode", 5), "Erase"},
                 {ui_id("BtnDrawClearMine"), "Clear Mine"}, {ui_id("BtnDrawClearAll"), "Clear All"}};
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  for (const Button& b : buttons) {
    const UIElementData e = s.element(b.id);
    ASSERT_TRUE(e.found) << b.label;
    EXPECT_EQ(s.text(b.id), b.label);
    const UIRenderCommand* text = nullptr;
    for (i32 i = 0; i < cmds.length && !text; i++) {
      const UIRenderCommand& c = cmds.items[i];
      if (c.command_type == UI_RENDER_COMMAND_TEXT &&
          std::string(c.data.text.chars, (size_t)c.data.text.length) == b.label)
        text = &c;
    }
    ASSERT_NE(text, nullptr) << b.label;
    EXPECT_GE(text->box.width, 7.0f * (f32)strlen(b.label)) << b.label;
    EXPECT_GE(text->box.x, e.box.x) << b.label;
    EXPECT_LE(text->box.x + text->box.width, e.box.x + e.box.width) << b.label;
    EXPECT_GE(e.box.x, bar.box.x) << b.label;
    EXPECT_LE(e.box.x + e.box.width, bar.box.x + bar.box.width) << b.label;
  }
}

TEST(ToolPanels, NotebookPagesCapPrivacyAndFile) {
  ToolsScene s;
  s.t->notebook_open = 1;
  s.t->rules_note->count = 0;
  tt_table_turns(s.w)->view_seat = 2;
  s.frame();
  EXPECT_EQ(s.texts(ui_id("NoteBody"))[0], "(Empty \xe2\x80\x94 add a note line below)");
  // Adding on the rules page: the line, the field emptied, the note marked for the room.
  s.set(&s.t->note_field, "Highest roll starts");
  tt_table_history(s.w)->dirty = 0;
  s.tap(ui_id("BtnNoteAdd"));
  ASSERT_EQ(s.t->rules_note->count, 1u);
  EXPECT_STREQ(s.t->rules_note->lines[0].value, "Highest roll starts");
  EXPECT_EQ(s.t->note_field.length, 0);
  EXPECT_EQ(s.t->rules_changed, 1u);
  EXPECT_EQ(tt_table_history(s.w)->dirty, 1u);
  // 16 lines: Add and Enter refuse and the field keeps its text; the body shows the first nine.
  for (u32 i = 1; i < 16; i++) tt_notebook_add_line(s.w, 0, "x", 1);
  s.set(&s.t->note_field, "more");
  s.tap(ui_id("BtnNoteAdd"));
  s.enter_in("NoteField");
  EXPECT_EQ(s.t->rules_note->count, 16u);
  EXPECT_EQ(s.t->note_field.length, 4);
  EXPECT_EQ(s.count_text("x"), 8u) << "the first nine lines: the typed one and eight of the fifteen";
  // West's page with North the viewer: private, no edit row; North's own page is written to its file.
  s.tap(ui_idi("NoteTabSeat", 1));
  EXPECT_EQ(s.t->notebook_tab, 2u);
  s.frame();
  EXPECT_EQ(s.texts(ui_id("NoteBody"))[0], "Private to West seat (switch viewer to read/edit)");
  EXPECT_FALSE(s.drawn(ui_id("BtnNoteAdd")));
  s.tap(ui_idi("NoteTabSeat", 2));
  s.frame();
  s.set(&s.t->note_field, "8 bytes!");
  s.tap(ui_id("BtnNoteAdd"));
  s.set(&s.t->note_field, "two");
  s.enter_in("NoteField");
  std::string path = std::string(s.dir) + "/notes_seat_2.txt";
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char bytes[64] = {};
  size_t n = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  EXPECT_EQ(std::string(bytes, n), "8 bytes!\ntwo");
  s.tap(ui_id("BtnNoteClear"));
  EXPECT_EQ(s.t->seat_notes[2].count, 0u);
  s.tap(ui_id("BtnNoteClose"));
  EXPECT_EQ(s.t->notebook_open, 0u);
}

TEST(ToolPanels, PickerOptionsSetTurnAndBanner) {
  ToolsScene s;
  s.t->picker_open = 1;
  s.t->picker_mode = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("PickerBanner")), "Press Pick Now!");
  EXPECT_EQ(s.t->picker_done, 0u);
  EXPECT_TRUE(s.element(ui_id("BtnPickSpin")).found);
  EXPECT_FALSE(s.drawn(ui_id("BtnPickMakeTurn"))) << "no Set Turn before a finished seat pick";
  s.tap(ui_id("BtnPickSpin"));
  EXPECT_EQ(s.t->picker_spinning, 1u);
  EXPECT_FLOAT_EQ(s.t->picker_spin_left, 0.95f);
  // A finished "Seat" pick of North: Set Turn makes North the current seat.
  s.t->picker_spinning = 0, s.t->picker_done = 1, s.t->picker_seat = 2;
  string64_set(&s.t->picker_text, "North");
  s.frame();
  s.tap(ui_id("BtnPickMakeTurn"));
  EXPECT_EQ(tt_table_turns(s.w)->turn_seat, 2u);
  EXPECT_EQ(s.toast(), "North");
  // With a player in that seat the toast names both.
  TtPlayerNames* names = (TtPlayerNames*)ecs_resource_get(s.w, ecs_resource_add(s.w, sizeof(TtPlayerNames), 4, "TtPlayerNames"));
  names->seat_names[2] = tt_player_name_sanitize("Ada", 3);
  tt_picker_set_turn(s.w);
  EXPECT_EQ(s.toast(), "North \xC2\xB7 Ada");
  EXPECT_STREQ(tt_seat_label(s.w, 4), "Spectator");
  // Coin hides Set Turn and greys the banner, which keeps the result.
  s.tap(ui_idi("PickMode", 2));
  EXPECT_EQ(s.t->picker_done, 0u);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnPickMakeTurn")));
  EXPECT_EQ(s.text(ui_id("PickerBanner")), "North");
  // Custom: a 40-character option keeps 30 bytes; 12 options hide the input row; one option no "x".
  s.tap(ui_idi("PickMode", 3));
  s.set(&s.t->picker_field, std::string(40, 'o'));
  s.tap(ui_id("BtnPickAdd"));
  ASSERT_EQ(s.t->picker_option_count, 5u);
  EXPECT_EQ(s.t->picker_options[4].len, 30u);
  EXPECT_EQ(s.t->picker_field.length, 0);
  for (u32 i = 5; i < 12; i++) tt_picker_add_option(s.w, "opt", 3);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnPickAdd")));
  s.tap(ui_idi("PickDel", 0));
  EXPECT_EQ(s.t->picker_option_count, 11u);
  EXPECT_STREQ(s.t->picker_options[0].value, "Defend");
  while (s.t->picker_option_count > 1) tt_picker_remove_option(s.w, 0);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("PickDel", 0)));
  s.tap(ui_id("BtnPickerClose"));
  EXPECT_EQ(s.t->picker_open, 0u);
}

TEST(ToolPanels, ScoreStepsAddRemoveReset) {
  ToolsScene s;
  s.t->score_open = 1;
  s.t->scores[0].value = 2;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_idi("ScoreDel", 3))) << "the seats' counters stay";
  tt_table_history(s.w)->dirty = 0;
  s.tap(ui_idi("ScoreSub5", 0));
  EXPECT_EQ(s.t->scores[0].value, -3);
  EXPECT_EQ(tt_table_history(s.w)->dirty, 1u);
  s.frame();
  EXPECT_EQ(s.text(ui_idi("ScoreRow", 0)), "South|-5|-1|-3|+1|+5");
  // "+ Add" with an empty field names "Counter 1", then "Counter 2"; a 40-character name keeps 30.
  s.tap(ui_id("BtnScoreAddCounter"));
  s.tap(ui_id("BtnScoreAddCounter"));
  s.set(&s.t->score_field, std::string(40, 'n'));
  s.enter_in("ScoreNameField");
  ASSERT_EQ(s.t->score_count, 7u);
  EXPECT_STREQ(s.t->scores[4].name.value, "Counter 1");
  EXPECT_STREQ(s.t->scores[5].name.value, "Counter 2");
  EXPECT_EQ(s.t->scores[6].name.len, 30u);
  // Removing index 4 of 7 moves 5 and 6 down with their values.
  s.t->scores[6].value = 9;
  s.frame();
  s.tap(ui_idi("ScoreDel", 4));
  ASSERT_EQ(s.t->score_count, 6u);
  EXPECT_STREQ(s.t->scores[4].name.value, "Counter 2");
  EXPECT_EQ(s.t->scores[5].value, 9);
  // Eight counters: no add row. Reset zeroes values and keeps names.
  tt_score_add(s.w, "", 0);
  tt_score_add(s.w, "", 0);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnScoreAddCounter")));
  s.tap(ui_id("BtnScoreReset"));
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(s.t->scores[i].value, 0);
  EXPECT_STREQ(s.t->scores[0].name.value, "South");
  s.tap(ui_id("BtnScoreClose"));
  EXPECT_EQ(s.t->score_open, 0u);
}

TEST(ToolPanels, PickerOpensBesideTheScoreTracker) {
  ToolsScene s;
  s.t->score_open = 1;
  s.t->picker_open = 1;
  s.frame();
  s.frame();
  UIElementData score = s.element(ui_id("ScorePanel")), picker = s.element(ui_id("PickerPanel"));
  ASSERT_TRUE(score.found && picker.found);
  EXPECT_LE(picker.box.x + picker.box.width, score.box.x) << "the picker lay over the score tracker";
  EXPECT_GE(picker.box.x, 0);
  // Alone, the picker takes the right edge.
  s.t->score_open = 0;
  s.frame();
  s.frame();
  EXPECT_FLOAT_EQ(s.element(ui_id("PickerPanel")).box.x + s.element(ui_id("PickerPanel")).box.width, 1280 - 10);
}

// Every floating tool panel open at once, each at its fullest (eight counters, twelve custom
// options): no two of them share a pixel; nor once the score tracker closes and the picker takes
// its side of the window.
TEST(ToolPanels, OpenToolPanelsDoNotCoverEachOther) {
  ToolsScene s;
  s.t->draw_bar_open = s.t->chat_open = s.t->notebook_open = s.t->score_open = s.t->picker_open = 1;
  while (s.t->score_count < 8) tt_score_add(s.w, "", 0);
  s.t->picker_mode = 3;
  while (s.t->picker_option_count < 12) tt_picker_add_option(s.w, "option", 6);
  const char* ids[] = {"DrawBar", "ChatPanel", "NotebookPanel", "ScorePanel", "PickerPanel"};
  for (u32 score_open : {1u, 0u}) {
    s.t->score_open = score_open;
    for (u32 f = 0; f < 3; f++) s.frame();  // a stacked panel goes by the last layout of the one above
    UIElementData box[5];
    for (u32 i = 0; i < 5; i++) {
      box[i] = s.element(ui_id(ids[i]));
      box[i].found = box[i].found && s.drawn(ui_id(ids[i]));
    }
    for (u32 i = 0; i < 5; i++) {
      EXPECT_EQ(box[i].found, i != 3 || score_open) << ids[i];
      for (u32 j = i + 1; j < 5; j++) {
        if (!box[i].found || !box[j].found) continue;
        const UIBox a = box[i].box, b = box[j].box;
        const bool apart =
            a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
        EXPECT_TRUE(apart) << ids[i] << " and " << ids[j] << " overlap, score tracker open " << score_open;
      }
    }
  }
}

TEST(ToolPanels, TurnClockBoxTextsColoursAndSwitches) {
  ToolsScene s;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("TurnClockBox"))) << "off, details closed: nothing";
  struct Case {
    u32 mode;
    f32 left;
    const char* text;
    UIColor color;
  };
  const Case cases[] = {{1, 300, "Turn clock \xc2\xb7 5:00", {124, 232, 178, 255}},
                        {1, 59.2f, "Turn clock \xc2\xb7 1:00", {124, 232, 178, 255}},
                        {1, 9.4f, "Turn clock \xc2\xb7 0:10", {252, 204, 88, 255}},
                        {1, 0.3f, "Turn clock \xc2\xb7 0:01", {252, 204, 88, 255}},
                        {1, 0, "Turn clock \xc2\xb7 0:00", {255, 102, 102, 255}}};
  for (const Case& c : cases) {
    s.t->clock_mode = c.mode, s.t->clock_turn_left = c.left;
    s.frame();
    EXPECT_EQ(s.text(ui_id("TurnClockBox")), c.text);
    const UIRenderCommand* b = s.command(ui_id("TurnClockBox"), UI_RENDER_COMMAND_BORDER);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data.border.color.r, c.color.r) << c.text;
    EXPECT_EQ(b->data.border.color.g, c.color.g) << c.text;
  }
  // Chess with North to move and 125 s: the details show the seats in play, North's line bold.
  s.details = 1;
  s.t->clock_mode = 2;
  s.t->clock_chess_left[2] = 125;
  tt_table_turns(s.w)->turn_seat = 2;
  s.frame();
  EXPECT_EQ(s.text(ui_id("TurnClockBox")), "North \xc2\xb7 2:05|South  5:00|West  5:00|North  2:05|East  5:00|Pause|Reset");
  tt_table_turns(s.w)->classic = 3;
  tt_table_turns(s.w)->seat_mask = 0xA;
  s.frame();
  EXPECT_EQ(s.text(ui_id("TurnClockBox")), "North \xc2\xb7 2:05|West  5:00|East  5:00|Pause|Reset");
  tt_table_turns(s.w)->seat_mask = 0x7;
  s.frame();
  EXPECT_EQ(s.text(ui_id("TurnClockBox")), "North \xc2\xb7 2:05|South  5:00|North  2:05|Pause|Reset");
  s.tap(ui_id("BtnClockPause"));
  s.frame();
  EXPECT_EQ(s.t->clock_paused, 1u);
  EXPECT_EQ(s.text(ui_id("TurnClockBox")), "North \xc2\xb7 2:05 \xc2\xb7 Paused|South  5:00|North  2:05|Go|Reset");
  // The mode button cycles Chess -> Off -> 60s, restoring the times and unpausing.
  s.tap(ui_id("BtnClockMode"));
  EXPECT_EQ(s.t->clock_mode, 0u);
  s.tap(ui_id("BtnClockMode"));
  EXPECT_EQ(s.t->clock_mode, 1u);
  EXPECT_EQ(s.t->clock_paused, 0u);
  EXPECT_FLOAT_EQ(s.t->clock_chess_left[2], 300.0f);
  s.frame();
  EXPECT_EQ(s.text(ui_id("BtnClockMode")), "Clock: 60s");
  s.tap(ui_id("BtnHotseat"));
  EXPECT_EQ(s.t->hotseat_on, 1u);
  EXPECT_EQ(s.toast(), "Hotseat pass-and-play ON");
  s.tap(ui_id("BtnScoresToggle"));
  s.tap(ui_id("BtnPickerToggle"));
  EXPECT_EQ(tt_table_intent(s.w)->scores_toggle, 1u);
  EXPECT_EQ(tt_table_intent(s.w)->picker_toggle, 1u);
  // Details closed, clock off, hot-seat on: only the note.
  s.details = 0;
  s.t->clock_mode = 0;
  s.frame();
  EXPECT_EQ(s.text(ui_id("TestTracker")), "Hotseat on");
}

TEST(ToolPanels, PingTagsAndCurtainReady) {
  ToolsScene s;
  tt_ping_add(s.w, 2, v3{0, 0.008f, 0});
  tt_ping_add(s.w, 2, v3{0.3f, 0.008f, 0});
  tt_ping_add(s.w, 1, v3{0, 0.008f, 3.0f});  // behind the camera: the ring, no tag
  s.frame();
  EXPECT_EQ(s.text(ui_idi("PingTag", 0)), "North PING");
  EXPECT_TRUE(s.element(ui_idi("PingTag", 1)).found);
  EXPECT_FALSE(s.drawn(ui_idi("PingTag", 2)));
  UIElementData tag = s.element(ui_idi("PingTag", 0));
  EXPECT_NEAR(tag.box.x + tag.box.width / 2, 640.0f, 1.0f) << "centred on the ping";
  // Passing to North: the curtain covers the view; Ready turns the table to North.
  for (u32 i = 0; i < TT_PING_MAX; i++) s.t->pings[i].active = 0;
  s.t->curtain_up = 1, s.t->curtain_seat = 2;
  s.frame();
  UIElementData cover = s.element(ui_id("HotseatCurtain"));
  EXPECT_EQ(cover.box.width, 1280.0f);
  EXPECT_EQ(cover.box.height, 720.0f);
  EXPECT_EQ(s.text(ui_id("HotseatCard")),
            "HOTSEAT PASS-AND-PLAY|PASS TO North|All private hands are hidden while passing the|device.|"
            "I am North \xe2\x80\x94 Ready");
  s.tap(ui_id("BtnHotseatReady"));
  EXPECT_EQ(s.t->curtain_up, 0u);
  EXPECT_EQ(tt_table_intent(s.w)->view_seat, 3u);
  EXPECT_FLOAT_EQ(tt_table_camera(s.w)->yaw_goal, 3.1415927f);
}

}  // namespace
