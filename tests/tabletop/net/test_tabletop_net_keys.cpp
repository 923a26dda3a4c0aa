// A guest's piece keys: Q, E, F, R and L pressed this frame add one each to the counters the host
// acts on (turn left, turn right, flip, roll, lock); a key only held, or any key while a text field
// has the keyboard, adds nothing.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "tabletop/tt_net_keys.h"
#include "tabletop/tt_net_table.h"

namespace {

u32 key(char c) { return QX_KEY_A + (u32)(c - 'A'); }

}  // namespace

TEST(TtNetKeys, PressesOfTheFivePieceKeysAreCountedUnlessTyping) {
  const struct {
    const char* pressed;  // keys pressed this frame
    const char* held;     // keys down since an earlier frame
    bool typing;
    u32 rot_left, rot_right, flip, roll, lock;
  } cases[] = {
      {"Q", "", false, 1, 0, 0, 0, 0}, {"E", "", false, 0, 1, 0, 0, 0}, {"F", "", false, 0, 0, 1, 0, 0},
      {"R", "", false, 0, 0, 0, 1, 0}, {"L", "", false, 0, 0, 0, 0, 1}, {"QEFRL", "", false, 1, 1, 1, 1, 1},
      {"QEFRL", "", true, 0, 0, 0, 0, 0}, {"", "QF", false, 0, 0, 0, 0, 0}, {"WASDG", "", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pressed << " / " << c.held << (c.typing ? " typing" : ""));
    InputSnapshot in;
    memset(&in, 0, sizeof(in));
    for (const char* k = c.pressed; *k; ++k) in.keys[key(*k)].pressed = in.keys[key(*k)].down = 1;
    for (const char* k = c.held; *k; ++k) in.keys[key(*k)].down = 1;
    TtNetLocalInput local{};
    local.rot_left = 7;  // counts add to what the frame has already
    tt_net_local_keys(&local, &in, c.typing);
    EXPECT_EQ(local.rot_left, 7 + c.rot_left);
    EXPECT_EQ(local.rot_right, c.rot_right);
    EXPECT_EQ(local.flip, c.flip);
    EXPECT_EQ(local.roll, c.roll);
    EXPECT_EQ(local.lock_toggle, c.lock);
    EXPECT_EQ(local.grab_press, 0u);
  }
  tt_net_local_keys(nullptr, nullptr, false);  // nothing to read: nothing happens
}
