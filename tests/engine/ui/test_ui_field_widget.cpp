// The text-field widget over a real UI system (measured with fixed advances): focus by click,
// autofocus, Escape and Enter, the platform input's owner between two fields, scrolling, the
// placeholder, the caret's blink, the selection highlight, the edit menu, styled text and the
// text-input client's UTF-16 view.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>

#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "engine/ui/ui_field_internal.h"
#include "engine/ui/ui_field_test_util.h"
#include "engine/ui/ui_field_widget.h"
#include "engine/ui/ui_text_layout.h"

// Drives the text field frame by frame through a UI system and checks the field, the result
// record, the layout boxes and the render commands afterwards. A test writes input into a
// WidgetScene, calls its frame with a lambda that declares the fields, then reads back what that
// frame left. Tests that press on a field run a frame first, so that it already has a laid-out
// box. The UTF-16 client test and the null test work without a scene and call the functions
// directly. The platform text input, the clipboard and the engine record are shared by the whole
// process, so a test must set or reset what it relies on.
extern QxEngine g_qx_engine;  // the host's engine record: the window size the UI lays out in

namespace {

const f32 DT = 1.0f / 60.0f;
// A field's bound_id is 0 while it is unbound, so test ids must be non-zero, and they must differ
// for two fields in one frame.
const u32 ID_A = 0xA11CEu, ID_B = 0xB0Bu;

// Holds what a widget needs from one frame to the next. The test lambdas read ui, in, dt and style
// from here on every call, so changing style between two frames changes the field in the next one.
struct WidgetScene {
  FieldEnv env;
  UISystem* ui;
  InputSnapshot in;
  WuiTextFieldStyle style = {};
  f32 dt = DT;  // this frame's time
  WidgetScene() {
    setenv("XDG_DATA_HOME", "/tmp/qx_test_ui_field_widget_xdg", 1);
    // The window size is set before ui_create, and the menu placement test later measures from the
    // right edge of this width.
    g_qx_engine.width = 800, g_qx_engine.height = 450;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    // Text is measured with fixed advances instead of real fonts: 10 px a character, so 48
    // characters are 480 px, and the expected positions can be worked out by hand.
    Lay_SetMeasureTextFunction(field_test_measure, ui);
    memset(&in, 0, sizeof(in));
    style.line_height = 20;
    style.font_size = 17;
    // The text input is process-wide, so one left active by an earlier test is ended here.
    // Otherwise the checks of qx_text_input_active could see the wrong owner.
    qx_text_input_end();
  }
  // One frame: the fields are laid out in a column, each 300 x 44 (row 274 x 42 at x 13, inside
  // the 12 px padding and the 1 px border).
  void frame(std::function<void()> body, f32 frame_time = DT) {
    // Stored before the body runs, because the lambdas pass s.dt to the widget and must give it
    // the same time as ui_begin_frame gets.
    dt = frame_time;
    ui_begin_frame(ui, &in, dt);
    UIElementDesc d = {};
    d.id = ui_id("column");
    d.width = UISizingAxis{300, 300, LAY_SIZING_FIXED};
    d.layout_direction = LAY_TOP_TO_BOTTOM;
    lay_open_element();
    ui_configure(&d);
    body();
    lay_close_element();
    ui_end_frame(ui);
    // Key states and typed characters last for one frame. A button that stays down must be set
    // again before each frame, and without a release_at the widget sees no release edge. The
    // pointer position is kept.
    memset(in.keys, 0, sizeof(in.keys));
    in.char_count = 0;
  }
  // The three KeyState values are down, pressed and released: {1, 1, 0} is the press edge, {1, 0,
  // 0} a button still held, {0, 0, 1} the release.
  void press_at(f32 x, f32 y) {
    in.pointer_x = x, in.pointer_y = y;
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
  }
  void release_at(f32 x, f32 y) {
    in.pointer_x = x, in.pointer_y = y;
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
  }
  // The box of a widget element drawn in the last frame (its rectangle command), if any.
  UIElementData drawn(const char* name, u32 index, u32 id) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    // Elements are matched by the same id the widget derives from name, index and field id. A
    // result with found false means that no rectangle was drawn, even if the element was laid out.
    u32 want = wui_text_field_element(name, index, id).id;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == want && cmds.items[i].command_type == UI_RENDER_COMMAND_RECTANGLE)
        return UIElementData{cmds.items[i].box, true};
    return UIElementData{};
  }
  UIElementData element(const char* name, u32 index, u32 id) {
    // The lay_ functions work on a current context, which has to be this scene's before the
    // lookup. Unlike drawn, this finds an element by its layout, whether or not it has a rectangle
    // command.
    lay_set_current_context(ui->layout);
    return lay_get_element_data(wui_text_field_element(name, index, id));
  }
  bool has_text(const char* text) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++) {
      const UIRenderCommand& c = cmds.items[i];
      // The characters come with a length, so the string is built from both. Only a command whose
      // whole text is equal counts, so text split over several commands would not be found.
      if (c.command_type == UI_RENDER_COMMAND_TEXT && std::string(c.data.text.chars, (size_t)c.data.text.length) == text)
        return true;
    }
    return false;
  }
};

TEST(UITextFieldWidget, ClickBindsPlacesTheCursorAndHidesThePlaceholder) {
  WidgetScene s;
  UITextField f;
  s.env.init(&f, "");
  s.style.placeholder = lay_string("Search");
  WuiTextFieldResult r;
  s.frame([&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); });
  s.frame([&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); });
  EXPECT_TRUE(s.has_text("Search"));
  UIElementData row = s.element("wui_tf_row", 0, ID_A);
  ASSERT_TRUE(row.found);
  // 12 px of padding and 1 px of border put the row at 13, and 300 - 2 * 13 leaves 274.
  EXPECT_EQ(row.box.x, 13.0f);
  EXPECT_EQ(row.box.width, 274.0f);
  s.press_at(50, 20);
  s.frame([&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); });
  EXPECT_TRUE(ui_text_field_has_id(&f, ID_A));
  EXPECT_TRUE(qx_text_input_active());
  EXPECT_FALSE(s.has_text("Search")) << "no placeholder while bound, even when empty";
  EXPECT_TRUE(s.drawn("wui_tf_caret", 0, ID_A).found);

  // With text, a click binds and places the cursor where it landed in the same frame.
  UITextField g;
  s.env.init(&g, "hello world");
  // This frame also lays out g for the first time, which gives the next press a box to hit.
  s.press_at(500, 500);  // outside: unbinds the first field
  s.frame([&] {
    wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style);
    wui_text_field(&r, s.ui, &s.in, s.dt, &g, ID_B, &s.style);
  });
  EXPECT_FALSE(ui_text_field_has_id(&f, ID_A));
  // The second field starts at y 44, below the first. The press is 31 px into its row, and with 10
  // px a character the nearest boundary is 3.
  s.press_at(13 + 31, 44 + 20);
  s.frame([&] {
    wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style);
    wui_text_field(&r, s.ui, &s.in, s.dt, &g, ID_B, &s.style);
  });
  EXPECT_TRUE(ui_text_field_has_id(&g, ID_B));
  EXPECT_EQ(g.cursor, 3);
}

// The fields run in declaration order, so a press can unbind the old field before the new one
// binds (from a to b) or after it (from b to a). In the second order the late unbinding must not
// end the input that the new field has just taken.
TEST(UITextFieldWidget, PressMovingBetweenFieldsKeepsTheInputInBothOrders) {
  for (int earlier_first = 0; earlier_first < 2; earlier_first++) {
    WidgetScene s;
    UITextField a, b;
    s.env.init(&a, "aaa");
    s.env.init(&b, "bbb");
    WuiTextFieldResult r;
    auto both = [&] {
      wui_text_field(&r, s.ui, &s.in, s.dt, &a, ID_A, &s.style);
      wui_text_field(&r, s.ui, &s.in, s.dt, &b, ID_B, &s.style);
    };
    s.frame(both);
    // Bind one field, then press on the other (declared before or after it).
    f32 first_y = earlier_first ? 44 + 20 : 20, second_y = earlier_first ? 20 : 44 + 20;
    s.press_at(100, first_y);
    s.frame(both);
    s.press_at(100, second_y);
    s.frame(both);
    s.frame(both);
    UITextField* want = earlier_first ? &a : &b;
    UITextField* other = earlier_first ? &b : &a;
    EXPECT_TRUE(ui_text_field_has_id(want, want == &a ? ID_A : ID_B)) << earlier_first;
    EXPECT_EQ(other->bound_id, 0u) << earlier_first;
    EXPECT_TRUE(qx_text_input_active()) << "the unbinding field did not own the input " << earlier_first;
    // Typing proves that the input reaches the new owner. The press at x 100 was past the 30 px of
    // text, so the cursor is at the end and the letter is appended.
    s.in.chars[0] = 'z', s.in.char_count = 1;
    s.frame(both);
    EXPECT_EQ(field_text(want), want == &a ? "aaaz" : "bbbz") << earlier_first;
  }
}

TEST(UITextFieldWidget, EnterEscapeAndAutofocus) {
  WidgetScene s;
  UITextField f;
  s.env.init(&f, "name");
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(r.submitted, 1u);
  EXPECT_EQ(f.bound_id, 0u);
  EXPECT_FALSE(qx_text_input_active());
  s.frame(one);
  EXPECT_EQ(r.submitted, 0u) << "submitted once";

  // Multi-line: Enter replaces the selection with a line feed; with Enter submits it submits.
  s.style.multi_line = 1;
  s.style.height = 100;
  s.press_at(100, 20);
  s.frame(one);
  // Set after the press frame, so it replaces the cursor the press left. Bytes 1 to 3 of "name"
  // are "am", and the line feed in their place gives "n\ne": two lines of 20 px, hence the content
  // height of 40.
  f.anchor = 1, f.cursor = 3;
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(field_text(&f), "n\ne");
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.submitted, 0u);
  EXPECT_EQ(r.content_height, 40.0f);
  s.style.enter_submits = 1;
  s.in.keys[QX_KEY_ENTER] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(r.submitted, 1u);
  EXPECT_EQ(f.bound_id, ID_A) << "stays bound";
  s.style.multi_line = 0, s.style.enter_submits = 0, s.style.height = 0;

  // Autofocus: Escape unbinds for one frame, the next frame binds with the cursor at the end.
  s.style.autofocus = 1;
  s.frame(one);
  // Moves the cursor away from the end, so that finding it there after the field binds again shows
  // that binding placed it.
  f.cursor = 0;
  s.in.keys[QX_KEY_ESCAPE] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(f.bound_id, 0u);
  s.frame(one);
  EXPECT_EQ(f.bound_id, ID_A);
  EXPECT_EQ(f.cursor, f.length);
}

// Scroll is the smallest that shows the caret, limited by the text width. 48 characters end at
// 480, so a 274 px row scrolls to 206. Two deletions leave 460 px and pull the scroll back to 186,
// and Home brings the caret and the scroll to 0.
TEST(UITextFieldWidget, ScrollKeepsTheCaretVisibleWithoutBlankSpace) {
  WidgetScene s;
  UITextField f;
  s.env.init(&f, "");
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  for (int i = 0; i < 3; i++) {  // 48 characters, 480 px in a 274 px row
    // frame clears char_count, so each batch of 16 characters has to be filled in again.
    s.in.char_count = 16;
    for (u32 k = 0; k < 16; k++) s.in.chars[k] = 'a' + k;
    s.frame(one);
  }
  EXPECT_EQ(f.scroll_x, 480.0f - 274.0f) << "the caret sits on the right edge";
  s.in.keys[QX_KEY_BACKSPACE] = KeyState{1, 1, 0};
  s.frame(one);
  // Set again because the first frame cleared it, which makes this a second press and deletes a
  // second character.
  s.in.keys[QX_KEY_BACKSPACE] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(f.scroll_x, 460.0f - 274.0f) << "no blank space at the right after deleting";
  s.in.keys[QX_KEY_HOME] = KeyState{1, 1, 0};
  s.frame(one);
  EXPECT_EQ(f.scroll_x, 0.0f);
}

TEST(UITextFieldWidget, CaretBlinkCurve) {
  struct Row {
    f32 t;
    bool held;
    f32 want;
  };
  // The rows sample one blink cycle: solid, halfway through the fade out, hidden, and halfway
  // through the fade in. The last row repeats 0.6, a hidden time, with held set and must give full
  // alpha.
  const Row rows[] = {{0, false, 1},     {0.39f, false, 1}, {0.45f, false, 0.5f}, {0.6f, false, 0},
                      {0.95f, false, 0.5f}, {0.6f, true, 1}};
  for (const Row& r : rows) EXPECT_NEAR(wui_text_field_caret_alpha(r.t, r.held), r.want, 1e-4) << r.t;
  WidgetScene s;
  UITextField f;
  s.env.init(&f, "abc");
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  s.in.pointer_x = 100, s.in.pointer_y = 20;
  // The button has to be let go first, since a held pointer keeps the caret solid and the hidden
  // part would not show.
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
  s.frame(one);
  s.frame(one, 0.6f);  // hidden part of the second
  EXPECT_FALSE(s.drawn("wui_tf_caret", 0, ID_A).found);
  s.in.keys[QX_KEY_LEFT] = KeyState{1, 1, 0};  // a move restarts it solid
  s.frame(one);
  EXPECT_TRUE(s.drawn("wui_tf_caret", 0, ID_A).found);
  // Held (a drag in progress): never off.
  s.press_at(100, 20);
  s.frame(one);
  // Four frames of 0.3 s add up to 1.2 s, more than a whole cycle, so an unheld caret would pass
  // through its hidden part. Each frame sets down without pressed, to continue the drag instead of
  // starting a new click.
  for (int i = 0; i < 4; i++) {
    s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 0, 0};
    s.frame(one, 0.3f);
    EXPECT_TRUE(s.drawn("wui_tf_caret", 0, ID_A).found) << i;
  }
}

TEST(UITextFieldWidget, SelectionHighlightPerLine) {
  WidgetScene s;
  s.style.multi_line = 1;
  s.style.height = 120;
  UITextField f;
  s.env.init(&f, "abcd\n\nefgh");
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &f, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  s.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{0, 0, 1};
  f.anchor = 2, f.cursor = 8;
  s.frame(one);
  UIElementData a = s.drawn("wui_tf_sel", 0, ID_A), b = s.drawn("wui_tf_sel", 1, ID_A), c = s.drawn("wui_tf_sel", 2, ID_A);
  ASSERT_TRUE(a.found);
  EXPECT_FALSE(b.found) << "an empty middle line draws nothing";
  ASSERT_TRUE(c.found);
  EXPECT_EQ(a.box.width, 20.0f);
  EXPECT_EQ(c.box.width, 20.0f);
  EXPECT_EQ(c.box.y - a.box.y, 40.0f);
  EXPECT_FALSE(s.drawn("wui_tf_caret", 0, ID_A).found) << "no caret over a selection";
  EXPECT_TRUE(s.drawn("wui_tf_h", 3, ID_A).found);
}

// The item numbers are also the indices of the wui_tf_mbtn buttons: 0 Cut, 1 Copy, 2 Paste, 3
// Select All. Cut and Copy need a selection, and Select All is left out once the whole text is
// selected.
TEST(UITextFieldWidget, EditMenuItemsPlacementAndActions) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "");
  u32 items[4];
  EXPECT_EQ(wui_text_field_menu_items(&f, items), 1u);
  EXPECT_EQ(items[0], 2u) << "Paste only on an empty text";
  env.init(&f, "abc");
  f.anchor = 0;
  EXPECT_EQ(wui_text_field_menu_items(&f, items), 3u) << "the whole text: Cut, Copy, Paste";
  f.anchor = 1;
  EXPECT_EQ(wui_text_field_menu_items(&f, items), 4u);

  WidgetScene s;
  UITextField g;
  s.env.init(&g, "hello world");
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &g, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  s.release_at(100, 20);
  s.frame(one);
  // Near the top the menu goes under the line; near the right edge it keeps 10 px of margin.
  g.anchor = 0, g.cursor = 5;
  g.font_size = 17;
  // The line's top is at 12, which leaves no room above it for a 40 px menu and a 10 px gap, so
  // the menu goes below: 12 + 20 + 10 = 42.
  UIVec2 at = wui_text_field_menu_place(&g, s.ui, 12, 0, 12, ID_A);
  EXPECT_EQ(at.y, 12.0f + 20 + 10);
  EXPECT_EQ(at.x, 10.0f) << "near the left edge it keeps 10 px too";
  g.anchor = -1, g.cursor = 11;
  // At 300 there is room above the line, so y is 300 - 10 - 40 = 250. The menu is 160 px wide
  // here, and x is held back so that its right side ends 10 px before the window's edge.
  UIVec2 right = wui_text_field_menu_place(&g, s.ui, s.ui->width - 20, 300, 0, ID_A);
  EXPECT_EQ(right.x, s.ui->width - 10 - 160);
  EXPECT_EQ(right.y, 300 - 10 - 40.0f);

  // Select All keeps the menu (and then offers Cut and Copy); Copy closes it.
  g.anchor = 2, g.cursor = 4;
  g.menu_visible = 1;
  s.frame(one);
  UIElementData all = s.element("wui_tf_mbtn", 3, ID_A);
  ASSERT_TRUE(all.found);
  s.frame(one);
  s.press_at(all.box.x + 5, all.box.y + 5);
  s.frame(one);
  EXPECT_EQ(g.anchor, 0);
  EXPECT_EQ(g.cursor, 11);
  EXPECT_EQ(g.menu_visible, 1u);
  EXPECT_EQ(g.bound_id, ID_A) << "a press on the menu keeps the field";
  s.release_at(all.box.x + 5, all.box.y + 5);
  s.frame(one);
  // A known other text goes into the clipboard first, so that finding "hello world" there later
  // can only come from Copy.
  ASSERT_TRUE(os_clipboard_set_text("x", 1));
  // The box is looked up again after Select All: the menu now has three items instead of four, so
  // the earlier layout need not hold.
  UIElementData copy = s.element("wui_tf_mbtn", 1, ID_A);
  ASSERT_TRUE(copy.found);
  s.in.pointer_x = copy.box.x + 5, s.in.pointer_y = copy.box.y + 5;
  s.frame(one);
  s.press_at(copy.box.x + 5, copy.box.y + 5);
  s.frame(one);
  EXPECT_EQ(g.menu_visible, 0u);
  EXPECT_EQ(clipboard_text(), "hello world");
  EXPECT_EQ(field_text(&g), "hello world");
}

TEST(UITextFieldWidget, MenuPasteUsesTheFilterAndMaskedCutKeepsTheText) {
  WidgetScene s;
  UITextField g;
  s.env.init(&g, "pw");
  s.style.masked = 1;
  WuiTextFieldResult r;
  auto one = [&] { wui_text_field(&r, s.ui, &s.in, s.dt, &g, ID_A, &s.style); };
  s.frame(one);
  s.press_at(100, 20);
  s.frame(one);
  s.release_at(100, 20);
  s.frame(one);
  // The whole password is selected. A working Cut would empty the field, and the later Paste
  // replaces both characters, which is why the result is "ab" and not "pwab".
  g.anchor = 0, g.cursor = 2, g.menu_visible = 1;
  s.frame(one);
  s.frame(one);
  ASSERT_TRUE(os_clipboard_set_text("a\nb", 3));
  UIElementData cut = s.element("wui_tf_mbtn", 0, ID_A);
  ASSERT_TRUE(cut.found);
  s.press_at(cut.box.x + 5, cut.box.y + 5);
  s.frame(one);
  EXPECT_EQ(field_text(&g), "pw") << "cut does nothing in a masked field";
  EXPECT_EQ(clipboard_text(), "a\nb");
  s.release_at(cut.box.x + 5, cut.box.y + 5);
  // Shown again for the second action, whatever the press on Cut did to the menu.
  g.menu_visible = 1;
  s.frame(one);
  s.frame(one);
  UIElementData paste = s.element("wui_tf_mbtn", 2, ID_A);
  ASSERT_TRUE(paste.found);
  s.press_at(paste.box.x + 5, paste.box.y + 5);
  s.frame(one);
  EXPECT_EQ(field_text(&g), "ab") << "the menu's paste drops the line feed";
  EXPECT_EQ(r.changed, 1u);
}

TEST(UITextFieldWidget, StyledTextFontWordsAndShadows) {
  // The font word keeps the weight in hundreds in its low four bits, so 600 gives 6. With a family
  // set, the family starts at bit 9 and italic is bit 4: family 2, italic, weight 400 is 0x8000 +
  // 0x400 + 0x10 + 4 = 0x8414. Without a family, bits 9 to 14 are all ones, which gives 0xFE06.
  UITextStyle st = {};
  st.weight = 600;
  EXPECT_EQ(ui_text_style_font_word(&st), 0xFE06);
  st.weight = 700;
  EXPECT_EQ(ui_text_style_font_word(&st), 0xFE07);
  st.family_set = 1, st.family = 2, st.italic = 1, st.weight = 400;
  EXPECT_EQ(ui_text_style_font_word(&st), 0x8000 | (2 << 9) | (1 << 4) | 4);
  WidgetScene s;
  UITextStyle shadowed = {};
  shadowed.size = 17;
  shadowed.shadows[0].a = 0;  // first layer absent: no layers at all
  shadowed.shadows[1].a = 200;
  // The alphas become 100, 200, 0, 50. Counting stops at the zero, so there are two layers and the
  // fourth is ignored. In the first style the gap is at layer 0, so no effect record is attached
  // at all.
  UITextStyle two = shadowed;
  two.shadows[0].a = 100;
  two.shadows[2].a = 0;
  two.shadows[3].a = 50;
  s.frame([&] {
    ui_text_styled(lay_string("plain"), &shadowed);
    ui_text_styled(lay_string("shadow"), &two);
  });
  UIRenderCommandArray cmds = ui_render_commands(s.ui);
  int seen = 0;

  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
    std::string t(c.data.text.chars, (size_t)c.data.text.length);
    if (t == "plain") {
      EXPECT_EQ(c.user_data, nullptr);
      seen++;
    }
    if (t == "shadow") {
      ASSERT_NE(c.user_data, nullptr);
      const TtTextFx* fx = (const TtTextFx*)c.user_data;
      EXPECT_EQ(fx->tag, UI_TEXT_FX_TAG);
      EXPECT_EQ(fx->layer_count, 2u) << "layers stop at the first gap";
      EXPECT_EQ(fx->paint, -1);
      seen++;
    }
  }
  // The checks inside the loop run only for texts that are found, so this count is what fails if
  // either text was not drawn.
  EXPECT_EQ(seen, 2);
}

// A plain text (a size, a weight, a colour and a wrap mode) gives the commands, byte for byte,
// that the styled text of a style with just those fields gives.
TEST(UITextFieldWidget, PlainTextMatchesItsStyle) {
  // The cases cover a missing weight, a weight that is not a multiple of 100, partial alpha and
  // both ellipsis modes, so the two paths have to convert each field alike.
  struct Case {
    f32 size;
    u16 weight;
    UIColor color;
    i32 wrap;
  } cases[] = {
      {12, 0, {240, 244, 250, 255}, 0},
      {11, 400, {236, 240, 248, 255}, 0},
      {13, 600, {10, 20, 30, 128}, LAY_WRAP_ELLIPSIS_END},
      {17, 700, {255, 255, 255, 255}, LAY_WRAP_ELLIPSIS_START},
      {10, 949, {183, 198, 213, 255}, 0},
  };
  WidgetScene s;
  auto texts = [&](bool plain) {
    s.frame([&] {
      for (const Case& c : cases) {
        if (plain) {
          ui_text_plain(lay_string("Plain label"), c.size, c.weight, c.color, c.wrap);
        } else {
          UITextStyle st = {};
          st.size = c.size, st.weight = c.weight, st.color = c.color, st.wrap_mode = c.wrap;
          ui_text_styled(lay_string("Plain label"), &st);
        }
      }
    });
    // The commands are copied out, because the styled set must still be there after the plain
    // texts have run their own frame. Both sets are laid out in the same column and order, so
    // their boxes can be compared too.
    UIRenderCommandArray cmds = ui_render_commands(s.ui);
    std::vector<UIRenderCommand> out;
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].command_type == UI_RENDER_COMMAND_TEXT) out.push_back(cmds.items[i]);
    return out;
  };
  std::vector<UIRenderCommand> styled = texts(false), plain = texts(true);
  // Checked before the comparison, since two empty lists would match as well.
  ASSERT_EQ(styled.size(), sizeof(cases) / sizeof(cases[0]));
  ASSERT_EQ(plain.size(), styled.size());
  for (size_t i = 0; i < styled.size(); i++)
    EXPECT_EQ(memcmp(&plain[i], &styled[i], sizeof(UIRenderCommand)), 0) << "case " << i;
}

TEST(UITextInputClient, Utf16ViewOfTheField) {
  FieldEnv env;
  UITextField f;
  // The client counts UTF-16 units while the field counts bytes. The three characters start at
  // bytes 0, 1 and 3 and at units 0, 1 and 2. The last one takes a surrogate pair, so the total is
  // 4 units for 7 bytes.
  env.init(&f, "a\xc3\xa9\xf0\x9f\x98\x80");  // 1 + 2 + 4 bytes
  EXPECT_EQ(ui_tf_input_length(&f), 4u);
  ui_tf_input_set_selection(&f, 4, 4);
  EXPECT_EQ(f.cursor, 7);
  EXPECT_EQ(f.anchor, -1);
  // Unit 3 lies inside the pair and goes back to the pair's start at byte 3, which reads back as
  // unit 2.
  ui_tf_input_set_selection(&f, 1, 3);
  EXPECT_EQ(f.anchor, 1);
  EXPECT_EQ(f.cursor, 3) << "the middle of the pair does not split it";
  u32 a = 0, b = 0;
  ui_tf_input_selection(&f, &a, &b);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  u16 buf[8];
  // The range is given with its end first and still yields units 1 to 4: one for the accented
  // letter and two for the pair.
  EXPECT_EQ(ui_tf_input_copy(&f, 4, 1, buf, 8), 3u);
  EXPECT_EQ(buf[0], 0xE9);
  EXPECT_EQ(buf[1], 0xD83D);
  const u16 ko[] = {0xAC00, 0xAC01};
  f.cursor = 1, f.anchor = -1;
  // The two syllables take 3 bytes each in UTF-8, so the marked range is bytes 1 to 7 but units 1
  // to 3. The caret offsets count units inside the marked text, so 2 puts the cursor at its end.
  ui_tf_input_set_marked(&f, ko, 2, 2, 2);
  EXPECT_EQ(f.marked_start, 1);
  EXPECT_EQ(f.marked_end, 7);
  EXPECT_EQ(f.cursor, 7);
  EXPECT_TRUE(ui_tf_input_marked(&f, &a, &b));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
  ui_tf_input_set_marked(&f, nullptr, 0, 0, 0);
  EXPECT_FALSE(ui_tf_input_marked(&f, nullptr, nullptr)) << "empty marked text removes the range";
  EXPECT_EQ(f.cursor, 1);
  EXPECT_EQ(field_text(&f), "a\xc3\xa9\xf0\x9f\x98\x80");
  const u16 x[] = {'X'};
  // Another reversed range: units 1 to 4 are everything after the "a", and the cursor ends up
  // behind the inserted letter.
  ui_tf_input_replace(&f, 4, 1, x, 1);
  EXPECT_EQ(field_text(&f), "aX");
  EXPECT_EQ(f.cursor, 2);
  EXPECT_EQ(ui_tf_input_char_rect(&f, 1).width, 0.0f) << "never drawn: zero rectangles";
  EXPECT_EQ(ui_tf_input_index_at(&f, 5, 5), 0u);
  // A replacement longer than the maximum length is cut at a code point boundary.
  env.init(&f, "ab");
  // With a maximum of 5 bytes and 2 in use, 3 of the 4 new bytes would fit. That would split the
  // second letter, so only the first goes in and the length is 4.
  EXPECT_EQ(ui_tf_replace_bytes(&f, 2, 2, "\xc3\xa9\xc3\xa9", 4, 5), 4);
  EXPECT_EQ(field_text(&f), "ab\xc3\xa9");
}

}  // namespace

namespace {

// Without a UI system the widget still edits and declares (default line height, no fonts).
TEST(UITextFieldWidget, NullSystemAndInput) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "abc");
  WuiTextFieldStyle style = {};
  style.autofocus = 1;
  lay_set_current_context(nullptr);
  WuiTextFieldResult r;
  FieldInput in;
  in.type("d");
  // Autofocus binds the field within this call, so the letter typed in the same frame is already
  // accepted and lands at the end.
  wui_text_field_body(&r, nullptr, in.ptr(), 1.0f / 60, &f, 7, &style);
  EXPECT_EQ(field_text(&f), "abcd");
  EXPECT_EQ(r.changed, 1u);
  wui_text_field_body(&r, nullptr, nullptr, 1.0f / 60, &f, 7, &style);
  EXPECT_EQ(r.changed, 0u);
  // With no field there is nothing to edit or declare, so the result is null, and a null result
  // record must not be written to.
  EXPECT_EQ(wui_text_field_body(nullptr, nullptr, nullptr, 0, nullptr, 7, nullptr), nullptr);
  // Leaves no text input active for tests that run later in the same process.
  qx_text_input_end();
}

}  // namespace
