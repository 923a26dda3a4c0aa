// Text field editing: the keyboard editor's keys, repeat, shortcuts, clipboard, filters, byte
// limits, masked fields and focus between fields.
#include <gtest/gtest.h>

#include "engine/ui/ui_field_test_util.h"
#include "engine/ui/ui_pointer.h"

namespace {

const f32 DT = 1.0f / 64.0f;  // exact in binary: the repeat thresholds land on known frames

// Drives one key through its press, its held frames and its release. The 200 letters are far more
// than the roughly 32 deletions made here, so the field never runs empty and each firing shows as
// a drop in length.
TEST(UITextField, BackspaceRepeatsAfterDelayAndKeepsItsKey) {
  FieldEnv env;
  UITextField f;
  std::string text(200, 'x');
  env.init(&f, text.c_str());
  // The temporary FieldInput lasts until the end of this statement, so its pointer may be used
  // during the call but must not be kept.
  i32 changed = ui_text_field_update(&f, nullptr, FieldInput().press(QX_KEY_BACKSPACE).ptr(), nullptr, 0, DT);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(f.length, 199);
  // Held: nothing until 0.4 s (frame 26 reaches 0.40625), then the phase needs 0.033 s more.
  i32 first_repeat = -1, repeats = 0;
  // Frames 28 to 91 are the 64 frames that start with the first repeat. The 63 frames after it
  // last about 0.984 s, which is 29.8 periods of 0.033 s, so with the first one about 30 firings
  // are counted.
  for (i32 frame = 1; frame < 28 + 64; frame++) {
    FieldInput in;
    in.hold(QX_KEY_BACKSPACE);
    if (frame == 40) in.press(QX_KEY_LEFT);  // a later key does not take over the repeat
    i32 before = f.length;
    ui_text_field_update(&f, nullptr, &in.s, nullptr, 0, DT);
    ASSERT_LE(before - f.length, 1) << "at most one firing per frame";
    if (before != f.length) {
      if (first_repeat < 0) first_repeat = frame;
      repeats++;
    }
  }
  EXPECT_EQ(first_repeat, 28);
  // 64 frames of 1/64 s after the first repeat: about one every 0.033 s.
  EXPECT_GE(repeats, 29);
  EXPECT_LE(repeats, 31);
  EXPECT_EQ(f.repeat_key, (i32)QX_KEY_BACKSPACE);
  // A frame in which the key is no longer down ends the repeat, and -1 stands for no repeating
  // key.
  ui_text_field_update(&f, nullptr, FieldInput().ptr(), nullptr, 0, DT);
  EXPECT_EQ(f.repeat_key, -1);
  // Three taps within one slow frame delete three code points.
  i32 before = f.length;
  FieldInput taps;
  taps.press(QX_KEY_BACKSPACE);
  // The pressed field is a count, not a flag: three presses that arrive between two updates must
  // each delete, even though the key is already up again.
  taps.s.keys[QX_KEY_BACKSPACE].pressed = 3;
  taps.s.keys[QX_KEY_BACKSPACE].released = 1;
  ui_text_field_update(&f, nullptr, taps.ptr(), nullptr, 0, DT);
  EXPECT_EQ(before - f.length, 3);
}

// Each row is one key press on a fresh field, so rows do not depend on each other. The same press
// is checked for text, cursor and anchor, because an edit can get the text right and still leave a
// stale selection.
TEST(UITextField, KeysTable) {
  struct Row {
    const char* name;
    const char* text;
    // Both are byte offsets into the UTF-8 text, and an anchor of -1 means no selection. The
    // selection runs between the two in either order: cursor 1 with anchor 4 on "abcdef" covers
    // "bcd".
    i32 cursor, anchor;
    u32 key;
    bool ctrl, shift;
    const char* want_text;
    i32 want_cursor, want_anchor;
  };
  // Word steps pass over separators first and then over one word. From 9 in "foo bar  " the two
  // spaces and "bar" go, which leaves 4. An underscore belongs to a word and a hyphen does not, so
  // Ctrl+Left in "x-hello_world" goes from 13 to 2 and then to 0.
  const Row rows[] = {
      {"ctrl backspace eats word and spaces", "foo bar  ", 9, -1, QX_KEY_BACKSPACE, true, false, "foo ", 4, -1},
      {"ctrl delete eats spaces and word", "  foo bar", 0, -1, QX_KEY_DELETE, true, false, " bar", 0, -1},
      {"backspace one code point", "h\xc3\xa9", 3, -1, QX_KEY_BACKSPACE, false, false, "h", 1, -1},
      {"backspace at 0", "abc", 0, -1, QX_KEY_BACKSPACE, false, false, "abc", 0, -1},
      {"delete one code point", "\xe6\xbc\xa2x", 0, -1, QX_KEY_DELETE, false, false, "x", 0, -1},
      {"delete at end", "abc", 3, -1, QX_KEY_DELETE, false, false, "abc", 3, -1},
      {"backspace deletes selection", "abcdef", 1, 4, QX_KEY_BACKSPACE, false, false, "aef", 1, -1},
      {"ctrl left over hyphen", "x-hello_world", 13, -1, QX_KEY_LEFT, true, false, "x-hello_world", 2, -1},
      {"ctrl left again", "x-hello_world", 2, -1, QX_KEY_LEFT, true, false, "x-hello_world", 0, -1},
      {"ctrl right", "x-hello_world", 0, -1, QX_KEY_RIGHT, true, false, "x-hello_world", 1, -1},
      {"right over a sequence", "\xc3\xa9z", 0, -1, QX_KEY_RIGHT, false, false, "\xc3\xa9z", 2, -1},
      {"left collapses to smaller end", "abcd", 4, 1, QX_KEY_LEFT, false, false, "abcd", 1, -1},
      {"right collapses to larger end", "abcd", 1, 4, QX_KEY_RIGHT, false, false, "abcd", 4, -1},
      {"shift left sets the anchor", "abcd", 4, -1, QX_KEY_LEFT, false, true, "abcd", 3, 4},
      {"home over lines", "ab\ncd\nef", 4, -1, QX_KEY_HOME, false, false, "ab\ncd\nef", 0, -1},
      {"end over lines", "ab\ncd\nef", 4, -1, QX_KEY_END, false, false, "ab\ncd\nef", 8, -1},
      {"shift end extends", "abcd", 1, -1, QX_KEY_END, false, true, "abcd", 4, 1},
  };
  FieldEnv env;
  for (const Row& r : rows) {
    UITextField f;
    env.init(&f, r.text, r.cursor);
    // Set after init, which is given only the text and the cursor.
    f.anchor = r.anchor;
    FieldInput in;
    in.press(r.key);
    if (r.ctrl) in.ctrl();
    if (r.shift) in.shift();
    ui_text_field_update(&f, nullptr, &in.s, nullptr, 0, DT);
    EXPECT_EQ(field_text(&f), r.want_text) << r.name;
    EXPECT_EQ(f.cursor, r.want_cursor) << r.name;
    EXPECT_EQ(f.anchor, r.want_anchor) << r.name;
  }
}

// Collapsing moves the cursor to an end of the selection and not one step from where it was: with
// 1 to 4 selected and the cursor at 1, Left stays at 1 and Right goes to 4.
TEST(UITextField, ShiftSelectionThenCollapse) {
  FieldEnv env;
  for (u32 collapse : {(u32)QX_KEY_RIGHT, (u32)QX_KEY_LEFT}) {
    UITextField f;
    env.init(&f, "abcd");
    for (int i = 0; i < 3; i++) {
      ui_text_field_update(&f, nullptr, FieldInput().shift().press(QX_KEY_LEFT).ptr(), nullptr, 0, DT);
      // Without this frame the next Left would come while the key still counts as held. Shift
      // stays down throughout, so the anchor remains at 4 while the cursor goes 3, 2, 1.
      ui_text_field_update(&f, nullptr, FieldInput().shift().ptr(), nullptr, 0, DT);  // key up
    }
    i32 lo = 0, hi = 0;
    ASSERT_TRUE(ui_text_field_selection(&f, &lo, &hi));
    EXPECT_EQ(field_text(&f).substr((size_t)lo, (size_t)(hi - lo)), "bcd");
    ui_text_field_update(&f, nullptr, FieldInput().press(collapse).ptr(), nullptr, 0, DT);
    EXPECT_EQ(f.cursor, collapse == QX_KEY_RIGHT ? 4 : 1);
    EXPECT_EQ(f.anchor, -1);
  }
}

TEST(UITextField, ShortcutsAndClipboard) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "");
  ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('A')).ptr(), nullptr, 0, DT);
  // Only the return value matters here, so both output pointers are null.
  EXPECT_FALSE(ui_text_field_selection(&f, nullptr, nullptr)) << "select all on empty text";

  // A known text is put on the clipboard first, so that a copy which wrongly writes an empty
  // string would show.
  ASSERT_TRUE(os_clipboard_set_text("keep", 4));
  env.init(&f, "hello");
  ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('C')).ptr(), nullptr, 0, DT);
  EXPECT_EQ(clipboard_text(), "keep") << "copy without a selection";

  ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('A')).ptr(), nullptr, 0, DT);
  EXPECT_EQ(f.anchor, 0);
  EXPECT_EQ(f.cursor, 5);
  ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('C')).ptr(), nullptr, 0, DT);
  EXPECT_EQ(clipboard_text(), "hello");
  // Bytes 1 and 2 of "hello" are selected, so cut moves "el" to the clipboard and leaves the
  // cursor at 1, where the removed range began.
  f.anchor = 1, f.cursor = 3;
  EXPECT_EQ(ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('X')).ptr(), nullptr, 0, DT), 1);
  EXPECT_EQ(field_text(&f), "hlo");
  EXPECT_EQ(clipboard_text(), "el");
  EXPECT_EQ(f.cursor, 1);

  // Letters typed while Control is down insert nothing.
  EXPECT_EQ(ui_text_field_update(&f, nullptr, FieldInput().ctrl().type("zz").ptr(), nullptr, 0, DT), 0);
  EXPECT_EQ(field_text(&f), "hlo");
}

TEST(UITextField, PasteFiltersAndLimits) {
  struct Row {
    const char* name;
    const char* clip;
    const char* text;
    // Largest text length in bytes, counting what the field already holds; 0 means no limit.
    u32 limit;
    const char* want;
  };
  // With "abc" and a limit of 4, the two bytes of U+00E9 would make 5 and are refused. The "z"
  // behind it would fit but is not tried, because a paste stops at the first code point that
  // exceeds the limit. Code points dropped by the filter do not stop it: "a\nb" still gives "ab".
  const Row rows[] = {
      {"line feed dropped by the default filter", "a\nb", "", 0, "ab"},
      {"tab and C1 control dropped", "x\ty\xc2\x85z", "", 0, "xyz"},
      {"a bad byte becomes U+FFFD", "a\xff", "", 0, "a\xef\xbf\xbd"},
      {"the byte limit ends the paste", "defg", "abc", 5, "abcde"},
      {"a refused code point ends the paste", "\xc3\xa9z", "abc", 4, "abc"},
      {"replaces the selection", "Z", "abc", 0, "Z"},
  };
  FieldEnv env;
  for (const Row& r : rows) {
    UITextField f;
    env.init(&f, r.text);
    // The row is picked by its name, so renaming it in the table would leave the field without a
    // selection and the paste would append.
    if (strcmp(r.name, "replaces the selection") == 0) f.anchor = 0;
    ASSERT_TRUE(os_clipboard_set_text(r.clip, (u32)strlen(r.clip)));
    ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('V')).ptr(), nullptr, r.limit, DT);
    EXPECT_EQ(field_text(&f), r.want) << r.name;
  }
}

TEST(UITextField, TypingFilterByteLimitAndSnapping) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "abc");
  EXPECT_EQ(ui_text_field_update(&f, nullptr, FieldInput().type("d").ptr(), nullptr, 4, DT), 1);
  EXPECT_EQ(field_text(&f), "abcd");
  env.init(&f, "abc");
  // The limit counts bytes, not characters: 3 + 2 is 5, over the limit of 4, so nothing changes
  // and the update returns 0.
  EXPECT_EQ(ui_text_field_update(&f, nullptr, FieldInput().type("\xc3\xa9").ptr(), nullptr, 4, DT), 0);
  EXPECT_EQ(field_text(&f), "abc");
  // A refused code point skips only itself when typing.
  env.init(&f, "ab");
  // The three-byte character would make 5 bytes and is skipped, "c" makes 3, the tab is filtered
  // out and "d" makes 4. The literal is in two parts because "c" is a hex digit and would
  // otherwise be read as part of the \xa2 escape.
  ui_text_field_update(&f, nullptr, FieldInput().type("\xe6\xbc\xa2" "c\td").ptr(), nullptr, 4, DT);
  EXPECT_EQ(field_text(&f), "abcd");
  // A cursor inside a sequence moves to the sequence's start.
  env.init(&f, "a\xe6\xbc\xa2");
  f.cursor = 3;
  ui_text_field_update(&f, nullptr, FieldInput().ptr(), nullptr, 0, DT);
  EXPECT_EQ(f.cursor, 1);
  // An offset past the end is brought back to the text's length, here 1 + 3 bytes.
  f.cursor = 99;
  ui_text_field_update(&f, nullptr, FieldInput().ptr(), nullptr, 0, DT);
  EXPECT_EQ(f.cursor, 4);
  // Typing replaces the selection; surrogates and values beyond U+10FFFF are never stored.
  env.init(&f, "hello");
  f.anchor = 0;
  FieldInput in;
  // The values are written straight into the input because two of them have no valid UTF-8 form.
  // The filter passed below accepts everything, so it is the editor itself that must refuse them.
  in.s.chars[0] = 0xD800, in.s.chars[1] = 0x110000, in.s.chars[2] = 'J';
  in.s.char_count = 3;
  ui_text_field_update(&f, nullptr, &in.s, [](u32) { return (i32)1; }, 0, DT);
  EXPECT_EQ(field_text(&f), "J");
  // The buffer grows by doubling past its capacity.
  ui_text_field_init(&f, &env.alloc, 2);
  ui_text_field_update(&f, nullptr, FieldInput().type("0123456789").ptr(), nullptr, 0, DT);
  EXPECT_EQ(field_text(&f), "0123456789");
  // Ten bytes do not fit in 2, 4 or 8, so doubling ends at 16.
  EXPECT_EQ(f.capacity, 16u);
}

// The text is 6 bytes but 5 code points, and a mask shows one star for each code point. Slices
// still take byte offsets of the real text: 3 to 6 is "llo", three stars.
TEST(UITextField, MaskedFieldShowsStarsAndNeverCopies) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "h\xc3\xa9llo");
  f.masked = 1;
  String all = ui_text_field_display_slice(&f, 0, f.length);
  EXPECT_EQ(std::string(all.value, all.len), "*****");
  String tail = ui_text_field_display_slice(&f, 3, f.length);
  EXPECT_EQ(std::string(tail.value, tail.len), "***");
  // The width is that of the five stars at 10 each, so measuring agrees with what is displayed and
  // not with the six stored bytes.
  EXPECT_EQ(ui_text_field_measure_range(&f, nullptr, 0, 0, f.length, 17).width, 50.0f);
  ASSERT_TRUE(os_clipboard_set_text("before", 6));
  // With the cursor at the end this selects the whole text, so a copy or cut that does nothing is
  // due to the mask and not to an empty selection.
  f.anchor = 0;
  ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('C')).ptr(), nullptr, 0, DT);
  EXPECT_EQ(clipboard_text(), "before");
  EXPECT_EQ(ui_text_field_update(&f, nullptr, FieldInput().ctrl().press(key_of('X')).ptr(), nullptr, 0, DT), 0);
  EXPECT_EQ(field_text(&f), "h\xc3\xa9llo") << "cut keeps the text of a masked field";
  EXPECT_EQ(clipboard_text(), "before");
}

TEST(UITextField, SecondBoundFieldTakesTheKeyboard) {
  FieldEnv env;
  UITextField a, b;
  env.init(&a, "a");
  env.init(&b, "b");
  // The focus request is taken up within the same update that carries the typed "x", so the first
  // letter is not lost.
  a.bound_id = 11, a.focus_request = 1;
  ui_text_field_update(&a, &env.ui, FieldInput().type("x").ptr(), nullptr, 0, DT);
  EXPECT_EQ(env.ui.text_focus, 11u);
  EXPECT_EQ(field_text(&a), "ax");
  b.bound_id = 22, b.focus_request = 1;
  ui_text_field_update(&b, &env.ui, FieldInput().ptr(), nullptr, 0, DT);
  EXPECT_EQ(env.ui.text_focus, 22u);
  // Field a learns that it lost the keyboard only in its own next update: the focus id is now 22,
  // not its 11, so it drops its binding and its repeat key and ignores the "y".
  EXPECT_EQ(ui_text_field_update(&a, &env.ui, FieldInput().type("y").ptr(), nullptr, 0, DT), 0);
  EXPECT_EQ(a.bound_id, 0u);
  EXPECT_EQ(a.repeat_key, -1);
  EXPECT_EQ(field_text(&a), "ax");
  // The edit id moves to the previous frame's at the frame start: typing is going into a field.
  env.ui.text_focus_previous = env.ui.text_focus;
  // This reads the previous frame's id, which the test copied by hand because it begins no frame.
  EXPECT_TRUE(ui_text_input_active(&env.ui));
  EXPECT_FALSE(ui_text_input_active(nullptr));
}

TEST(UITextField, ResetSetTextAndIds) {
  FieldEnv env;
  UITextField f;
  env.init(&f, "abc", 1);
  f.anchor = 0;
  f.bound_id = 5, f.focus_request = 1, f.scroll_x = 30, f.click_count = 2, f.marked_start = 1;
  EXPECT_TRUE(ui_text_field_has_id(&f, 5));
  // An id of 0 means unbound, so it must not match any field, bound or not.
  EXPECT_FALSE(ui_text_field_has_id(&f, 0));
  // Reset clears the state tied to being shown and edited (binding, scroll, marked text, repeat)
  // but keeps the text, cursor and selection.
  ui_text_field_reset(&f);
  EXPECT_FALSE(ui_text_field_has_id(&f, 5));
  EXPECT_EQ(f.cursor, 1);
  EXPECT_EQ(f.anchor, 0);
  EXPECT_EQ(f.scroll_x, 0.0f);
  EXPECT_EQ(f.marked_start, -1);
  EXPECT_EQ(f.repeat_key, -1);
  UILayoutString s;
  ui_lay_string(&s, &f);
  EXPECT_EQ(std::string(s.chars, (size_t)s.length), "abc");
  // The characters belong to an editable buffer whose contents can change, so the layout must not
  // treat them as static text.
  EXPECT_FALSE(s.is_statically_allocated);
  ui_text_field_reset(nullptr);
  ui_text_field_set_text(nullptr, "x", 1);
  // A null field and a null input are both accepted and report no change.
  EXPECT_EQ(ui_text_field_update(nullptr, nullptr, nullptr, nullptr, 0, DT), 0);
  EXPECT_EQ(ui_text_field_update(&f, nullptr, nullptr, nullptr, 0, DT), 0);
}

}  // namespace
