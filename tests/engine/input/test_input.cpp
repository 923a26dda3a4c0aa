// The input snapshot built from scripted events, the scan-code table, recordings and the resource.
#include <gtest/gtest.h>

#include "engine/ecs/ecs.h"
#include "engine/input/input_snapshot.h"
#include "os/core/os_log.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_warnings;
// Despite its name, this keeps info lines as well as warnings. The text is copied by its length,
// so g_warnings stays valid after the sink returns.
void capture(const LogSinkRecord* r, void*) {
  if (r->level >= LOG_LEVEL_INFO) g_warnings.push_back(std::string(r->message, r->message_len));
}

// Tests queue events through key() and touch() or set fields of ev directly, then call frame(),
// which runs one update over them. The snapshot s carries over from frame to frame within a test,
// so each step starts from the state the previous one left.
struct InputTest : ::testing::Test {
  InputSnapshot s;
  InputEvents ev;
  f32 now = 0;
  void SetUp() override {
    input_system_init(&s);
    memset(&ev, 0, sizeof(ev));
    g_warnings.clear();
    os_log_set_sink(capture, nullptr);
  }
  void TearDown() override { os_log_set_sink(nullptr, nullptr); }
  // One frame: the queued events, then the live record's per-frame parts are cleared (as the tick does).
  void frame() {
    // The clock moves before the update, so after frame() a test can compare now directly with a
    // touch's start_time.
    now += 1.0f / 60;
    input_update(&s, &ev, now);
    // Only the queue, the motion and the focus flag are cleared. ev.pads stays as it is, so a pad
    // keeps its connection, stick and buttons until the test changes them.
    ev.event_count = 0;
    ev.motion_x = ev.motion_y = 0;
    ev.focus_lost = 0;
  }
  void key(u32 code, bool up) { input_events_push(&ev, up ? INPUT_EVENT_KEY_UP : INPUT_EVENT_KEY_DOWN, code, 0, 0); }
  // An event carries plain u32 words, so the id is cast and the coordinates travel as the bits of
  // their floats.
  void touch(i32 kind, i32 id, f32 x, f32 y) { input_events_push(&ev, kind, (u32)id, input_f32_bits(x), input_f32_bits(y)); }
  KeyState k(u32 code) { return s.keys[code]; }
};

// Reads the fixture's s, so it works only inside InputTest. The arguments are the expected down,
// pressed and released; pressed is a count and can be above 1. The printed expression tells which
// key failed.
#define EXPECT_KEY(code, d, p, r)            \
  do {                                       \
    EXPECT_EQ(s.keys[code].down, d) << #code;     \
    EXPECT_EQ(s.keys[code].pressed, p) << #code;  \
    EXPECT_EQ(s.keys[code].released, r) << #code; \
  } while (0)

TEST_F(InputTest, KeyEdgesPressReleaseInOneFrameRepeatAndFocusLoss) {
  // A tap that begins and ends between two updates must still be seen, so down reads 1 for that
  // one frame and falls to 0 in the next.
  key(QX_KEY_A, false);
  key(QX_KEY_A, true);
  frame();
  EXPECT_KEY(QX_KEY_A, 1, 1, 1);  // pressed and released in one frame
  frame();
  EXPECT_KEY(QX_KEY_A, 0, 0, 0);

  key(QX_KEY_SPACE, false);
  frame();
  EXPECT_KEY(QX_KEY_SPACE, 1, 1, 0);
  key(QX_KEY_SPACE, false);  // key repeat while held
  key(QX_KEY_SPACE, false);
  frame();
  EXPECT_KEY(QX_KEY_SPACE, 1, 0, 0);
  // No key-up event is queued here: losing focus alone releases the key. The release frame still
  // shows down as 1, and the next update clears it.
  ev.focus_lost = 1;  // focus goes away while held
  frame();
  EXPECT_KEY(QX_KEY_SPACE, 1, 0, 1);
  frame();
  EXPECT_KEY(QX_KEY_SPACE, 0, 0, 0);

  // Tapped twice within one slow frame: two presses; a third press after that leaves it held.
  key(QX_KEY_DOWN, false);
  key(QX_KEY_DOWN, true);
  key(QX_KEY_DOWN, false);
  key(QX_KEY_DOWN, true);
  frame();
  EXPECT_KEY(QX_KEY_DOWN, 1, 2, 1);
  // The up between the two downs leaves no mark in released, because the frame ends with the key
  // held. In the frame before, the last event was an up, so released was 1 there, and it stayed 1
  // for two ups.
  key(QX_KEY_DOWN, false);
  key(QX_KEY_DOWN, true);
  key(QX_KEY_DOWN, false);
  frame();
  EXPECT_KEY(QX_KEY_DOWN, 1, 2, 0);
  frame();
  EXPECT_KEY(QX_KEY_DOWN, 1, 0, 0);
  // Two frames are needed: the first reports the release with down still 1, the second brings the
  // key to rest.
  key(QX_KEY_DOWN, true);
  frame();
  frame();
  EXPECT_KEY(QX_KEY_DOWN, 0, 0, 0);

  key(QX_KEY_NONE, false);  // codes outside 0..84 change no key
  key(200, true);
  frame();
  // This also needs the keys used earlier in the test to have come up by now.
  for (u32 c = 0; c < QX_KEY_COUNT; c++) EXPECT_EQ(s.keys[c].down, 0);
}

TEST_F(InputTest, CharactersTextWheelAndTheTwentyEventLimit) {
  for (u32 i = 0; i < INPUT_EVENTS_MAX; i++) EXPECT_TRUE(input_events_push(&ev, INPUT_EVENT_CHAR, 'a' + i, 0, 0));
  EXPECT_FALSE(input_events_push(&ev, INPUT_EVENT_CHAR, '!', 0, 0));  // the 21st is dropped
  frame();
  ASSERT_EQ(s.char_count, 16u);  // the first 16 are kept
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(s.chars[i], 'a' + i);
  // Twenty characters fit the event queue but the snapshot keeps 16, so four are skipped with a
  // line each. The first skipped one is 'a' + 16 = 97 + 16 = 113, the codepoint in the message.
  ASSERT_EQ(g_warnings.size(), 4u);
  EXPECT_EQ(g_warnings[0], "Character buffer overflow, max 16. Skipping char with codepoint 113");
  frame();
  EXPECT_EQ(s.char_count, 0u);

  // Wheel events replace each other and are not summed: x ends at 0 instead of 0.5, and y at -2
  // instead of -1.
  input_events_push(&ev, INPUT_EVENT_WHEEL, input_f32_bits(0.5f), input_f32_bits(1.0f), 0);
  input_events_push(&ev, INPUT_EVENT_WHEEL, input_f32_bits(0.0f), input_f32_bits(-2.0f), 0);
  InputEvent text;
  input_event_set_text(&text, "héllo", 7);
  // The filled event is appended by hand, without the limit check of input_events_push; only two
  // events are queued before it.
  ev.events[ev.event_count++] = text;
  frame();
  EXPECT_EQ(s.wheel_x, 0.0f);  // the last wheel event of the frame wins
  EXPECT_EQ(s.wheel_y, -2.0f);
  EXPECT_STREQ(s.text, "héllo");
  EXPECT_EQ(s.text_value, 7);
  EXPECT_EQ(s.text_set, 1);
  frame();
  EXPECT_EQ(s.wheel_y, 0.0f);
  EXPECT_EQ(s.text_set, 0);
}

TEST_F(InputTest, DeviceUsedLastAndGamepads) {
  ev.pads[1].connected = 1;
  ev.pads[1].left_x = 0.2f;  // a stick at 0.2 is not use
  frame();
  EXPECT_EQ(s.pads[1].connected_now, 1);
  EXPECT_EQ(s.active_device, INPUT_DEVICE_MOUSE_KEYBOARD);
  frame();
  EXPECT_EQ(s.pads[1].connected_now, 0);  // exactly one update
  // 0.2 did not count as use and 0.3 does, so the stick's threshold lies between them.
  ev.pads[1].left_x = 0.3f;
  frame();
  EXPECT_EQ(s.active_device, INPUT_DEVICE_GAMEPAD);
  EXPECT_EQ(s.device_changed, 1);
  EXPECT_EQ(s.last_pad, 1);
  // The stick returns to rest first, so that the mouse motion below is the only use in its frame.
  // Resting does not change the active device.
  ev.pads[1].left_x = 0;
  frame();
  EXPECT_EQ(s.device_changed, 0);
  ev.motion_x = 3;
  frame();
  EXPECT_EQ(s.active_device, INPUT_DEVICE_MOUSE_KEYBOARD);
  EXPECT_EQ(s.device_changed, 1);
  EXPECT_EQ(s.motion_x, 3.0f);
  frame();
  EXPECT_EQ(s.device_changed, 0);

  // The bit stays set over the following frames, which is why the second update shows down without
  // a new press.
  ev.pads[1].buttons = 1u << QX_PAD_SOUTH;
  frame();
  EXPECT_EQ(s.pads[1].buttons[QX_PAD_SOUTH].pressed, 1);
  EXPECT_EQ(s.active_device, INPUT_DEVICE_GAMEPAD);
  frame();
  EXPECT_EQ(s.pads[1].buttons[QX_PAD_SOUTH].pressed, 0);
  EXPECT_EQ(s.pads[1].buttons[QX_PAD_SOUTH].down, 1);
  // The button bit is still set, so the release comes from the disconnection alone.
  ev.pads[1].connected = 0;  // unplugged while held: released, then up
  frame();
  EXPECT_EQ(s.pads[1].disconnected_now, 1);
  EXPECT_EQ(s.pads[1].buttons[QX_PAD_SOUTH].released, 1);
  frame();
  EXPECT_EQ(s.pads[1].buttons[QX_PAD_SOUTH].down, 0);
}

TEST_F(InputTest, TouchesDriveThePointerAndTheLeftButton) {
  touch(INPUT_EVENT_TOUCH_BEGIN, 7, 10, 20);
  touch(INPUT_EVENT_TOUCH_END, 7, 12, 22);
  frame();
  EXPECT_KEY(QX_KEY_MOUSE_LEFT, 1, 1, 1);  // pressed and released in the same update
  EXPECT_EQ(s.touch_pointer, 0);            // and it does not keep driving the pointer
  EXPECT_EQ(s.pointer_x, 12.0f);
  EXPECT_EQ(s.active_device, INPUT_DEVICE_TOUCH);
  frame();
  EXPECT_KEY(QX_KEY_MOUSE_LEFT, 0, 0, 0);
  EXPECT_EQ(s.touches[0].active, 0);

  touch(INPUT_EVENT_TOUCH_BEGIN, 1, 5, 5);
  frame();
  EXPECT_KEY(QX_KEY_MOUSE_LEFT, 1, 1, 0);
  EXPECT_EQ(s.touch_pointer, 1);
  EXPECT_EQ(s.touches[0].start_time, now);
  touch(INPUT_EVENT_TOUCH_MOVE, 1, 8, 9);
  frame();
  EXPECT_EQ(s.pointer_x, 8.0f);
  EXPECT_EQ(s.touches[0].prev_x, 5.0f);
  // Touch 1 is still active, so ids 2, 3 and 4 take the remaining three places and id 5 is turned
  // away.
  for (i32 id = 2; id <= 5; id++) touch(INPUT_EVENT_TOUCH_BEGIN, id, 0, 0);  // a fifth at once
  frame();
  EXPECT_EQ(g_warnings.back(), "too many concurrent touches, max 4. skipping touch id 5");
  // Touch 1 drives the pointer, so its end releases the left button even though touches 2 to 4 are
  // still active.
  touch(INPUT_EVENT_TOUCH_END, 1, 9, 9);
  frame();
  EXPECT_KEY(QX_KEY_MOUSE_LEFT, 1, 0, 1);
  EXPECT_EQ(s.touch_pointer, 0);
}

TEST(InputScanCodes, SetOneAndExtendedCodes) {
  struct Case {
    u32 scan;
    bool extended;
    u32 key;
  } cases[] = {
      {1, false, QX_KEY_ESCAPE}, {2, false, QX_KEY_0 + 1}, {11, false, QX_KEY_0}, {16, false, QX_KEY_A + 16},
      {21, false, QX_KEY_A + 24}, {30, false, QX_KEY_A}, {44, false, QX_KEY_A + 25}, {57, false, QX_KEY_SPACE},
      {59, false, QX_KEY_F1}, {88, false, QX_KEY_F1 + 11}, {55, false, QX_KEY_NONE}, {89, false, QX_KEY_NONE},
      {0x1C, true, QX_KEY_ENTER}, {0x1D, true, QX_KEY_RIGHT_CONTROL}, {0x38, true, QX_KEY_RIGHT_ALT},
      {0x48, true, QX_KEY_UP}, {0x53, true, QX_KEY_DELETE}, {0x2A, true, QX_KEY_NONE},
  };
  for (const Case& c : cases) {
    // Plain and extended codes share one lookup, so an extended code is first turned into its own
    // index. Without that step 0x1C would be looked up as a plain code.
    u32 code = c.extended ? qx_scan_extended_index(c.scan) : c.scan;
    EXPECT_EQ(qx_scan_to_key(code), c.key) << c.scan;
  }
}

TEST(InputRecording, HeaderGivesTheLaneCount) {
  u8 h[INPUT_RECORDING_HEADER_SIZE] = {};
  memcpy(h, "1REC", 4);
  u32 lanes = 6;
  memcpy(h + 20, &lanes, 4);
  // The marker sits at byte 0, the version at byte 4 and the lane count at byte 20. Versions 3 and
  // 4 give the count of 6, version 5 gives 0.
  for (u32 version : {3u, 4u, 5u}) {
    memcpy(h + 4, &version, 4);
    EXPECT_EQ(qx_replay_header_lanes(h, sizeof(h)), version == 5 ? 0u : 6u);
  }
  EXPECT_EQ(qx_replay_header_lanes(h, 59), 0u);
  // The loop left version 5 in the header, so a version that yields lanes goes back in before the
  // file is written.
  u32 v4 = 4;
  memcpy(h + 4, &v4, 4);
  char path[] = "/tmp/qx_replay_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, h, sizeof(h)), (ssize_t)sizeof(h));
  close(fd);
  EXPECT_EQ(qx_replay_open(path), 6u);
  unlink(path);
  EXPECT_EQ(qx_replay_open("/nonexistent/replay"), 0u);
}

TEST(InputResource, AddedOncePerWorldAndInitialised) {
  EcsWorld* world = ecs_world_create();
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(ecs_input_get(world), nullptr);
  InputSnapshot* a = ecs_input_add(world);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->active_device, INPUT_DEVICE_MOUSE_KEYBOARD);
  a->keys[3].down = 1;
  // A second add returns the same address but resets the contents, so earlier pointers stay usable
  // while the state they showed is gone.
  InputSnapshot* b = ecs_input_add(world);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->keys[3].down, 0);  // freshly initialised
  EXPECT_EQ(ecs_input_get(world), a);
  EXPECT_EQ((uintptr_t)a % 8, 0u);
  ecs_world_destroy(world);
}

TEST(InputLabels, LabelTableLookup) {
  u8 labels[85] = {};
  // An entry holds the physical key plus one, which leaves 0 to mean that the label has no entry.
  // Here the lookup of Z reads QX_KEY_A + 25 and gives QX_KEY_A + 24.
  labels[QX_KEY_A + 25] = QX_KEY_A + 24 + 1;  // label Z sits on the physical Y key
  EXPECT_EQ(input_key_for_label(labels, QX_KEY_A + 25), QX_KEY_A + 24u);
  // A label with a zero entry, a null table and a label past the 85 entries all give the label
  // back unchanged.
  EXPECT_EQ(input_key_for_label(labels, QX_KEY_A), (u32)QX_KEY_A);
  EXPECT_EQ(input_key_for_label(nullptr, 7), 7u);
  EXPECT_EQ(input_key_for_label(labels, 90), 90u);
}

}  // namespace
