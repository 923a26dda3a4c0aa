// Gamepad reports at their bounds: every HID report layout at the size it needs, one byte less and
// zero bytes (each in a heap block of exactly that size, so a read past it fails under ASan), and
// recorded evdev and hidraw streams fed through the device readers the system backend uses, so the
// mapping is exercised on every run without /dev/uinput.
#include <gtest/gtest.h>

#include "engine/host/host_gamepad.h"
#include "engine/host/host_internal.h"

#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// A report in a heap block of exactly `size` bytes.
struct ExactReport {
  std::unique_ptr<u8[]> bytes;
  u32 size;
};
ExactReport exact(const std::vector<u8>& full, u32 size) {
  ExactReport r{std::unique_ptr<u8[]>(new u8[size]), size};
  if (size) memcpy(r.bytes.get(), full.data(), size);
  return r;
}

// A report of `size` bytes with the layout's fields set: sticks (0, 255, 64, 200), hat 0 (up),
// square + cross, both shoulders and options, the PS button, triggers 255 and 10.
std::vector<u8> layout_report(u8 id, u32 size, u32 sticks, u32 buttons, u32 triggers) {
  std::vector<u8> r(size, 0);
  r[0] = id;
  r[sticks] = 0, r[sticks + 1] = 255, r[sticks + 2] = 64, r[sticks + 3] = 200;
  r[buttons] = 0x30, r[buttons + 1] = 0x23, r[buttons + 2] = 0x01;
  r[triggers] = 255, r[triggers + 1] = 10;
  return r;
}

constexpr u32 kLayoutButtons = (1u << QX_PAD_UP) | (1u << QX_PAD_WEST) | (1u << QX_PAD_SOUTH) |
                               (1u << QX_PAD_LEFT_SHOULDER) | (1u << QX_PAD_RIGHT_SHOULDER) | (1u << QX_PAD_START) |
                               (1u << QX_PAD_GUIDE) | (1u << QX_PAD_LEFT_TRIGGER);

struct Layout {
  const char* name;
  u32 kind;
  u8 id;
  u32 real_size;  // what the device sends
  u32 needed;     // the least the layout is read from
  u32 sticks, buttons, triggers;
};

const Layout kLayouts[] = {
    {"DualShock 4 USB report 1", GAMEPAD_HID_DS4, 1, 64, 10, 1, 5, 8},
    {"DualShock 4 Bluetooth short report 1", GAMEPAD_HID_DS4, 1, 10, 10, 1, 5, 8},
    {"DualShock 4 Bluetooth report 0x11", GAMEPAD_HID_DS4, 0x11, 78, 12, 3, 7, 10},
    {"DualSense USB report 1", GAMEPAD_HID_DUALSENSE, 1, 64, 64, 1, 8, 5},
    {"DualSense Bluetooth short report 1", GAMEPAD_HID_DUALSENSE, 1, 10, 10, 1, 5, 8},
    {"DualSense Bluetooth report 0x31", GAMEPAD_HID_DUALSENSE, 0x31, 78, 12, 2, 9, 6},
};

TEST(GamepadReports, EachLayoutAtItsSizeOneByteShortAndEmpty) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::vector<u8> full = layout_report(l.id, l.real_size, l.sticks, l.buttons, l.triggers);
    PadState whole;
    ExactReport real = exact(full, l.real_size);
    ASSERT_TRUE(gamepad_decode_hid(l.kind, real.bytes.get(), real.size, &whole));
    EXPECT_EQ(whole.buttons, kLayoutButtons);
    EXPECT_EQ(whole.left_x, -1.0f);
    EXPECT_EQ(whole.left_y, -1.0f);
    EXPECT_EQ(whole.left_trigger, 1.0f);
    EXPECT_FLOAT_EQ(whole.right_trigger, 10.0f / 255.0f);
    // The least size a layout is read from gives the same state.
    if (l.needed < l.real_size) {
      ExactReport least = exact(full, l.needed);
      PadState p;
      ASSERT_TRUE(gamepad_decode_hid(l.kind, least.bytes.get(), least.size, &p));
      EXPECT_EQ(memcmp(&p, &whole, sizeof p), 0);
    }
    // One byte short and empty: refused, and the state handed in stays as it was.
    for (u32 size : {l.needed - 1, 0u}) {
      SCOPED_TRACE(size);
      ExactReport cut = exact(full, size);
      PadState p;
      memset(&p, 0xA5, sizeof p);
      PadState before = p;
      EXPECT_FALSE(gamepad_decode_hid(l.kind, cut.bytes.get(), cut.size, &p));
      EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    }
  }
  // A DualSense's report 1 between the short form and the USB size is a cut USB report.
  std::vector<u8> usb = layout_report(1, 64, 1, 8, 5);
  for (u32 size : {11u, 63u}) {
    ExactReport cut = exact(usb, size);
    PadState p = {};
    EXPECT_FALSE(gamepad_decode_hid(GAMEPAD_HID_DUALSENSE, cut.bytes.get(), cut.size, &p)) << size;
    EXPECT_EQ(p.buttons, 0u);
  }
}

// evdev axis ranges as wide as an i32 goes scale without overflow.
TEST(GamepadReports, TheWidestAxisRangeScales) {
  GamepadDeviceInfo info = {};
  info.family = GAMEPAD_FAMILY_EVDEV;
  info.axes[GAMEPAD_AXIS_LX] = GamepadAxisRange{INT32_MIN, INT32_MAX};
  info.axes[GAMEPAD_AXIS_LT] = GamepadAxisRange{INT32_MIN, INT32_MAX};
  GamepadEvdevState pad;
  gamepad_evdev_begin(&pad, &info);
  GamepadEvdevEvent e = {EV_ABS, ABS_X, INT32_MAX};
  gamepad_evdev_apply(&pad, &e);
  EXPECT_EQ(pad.state.thumb_lx, 32767);
  e.value = INT32_MIN;
  gamepad_evdev_apply(&pad, &e);
  EXPECT_EQ(pad.state.thumb_lx, -32768);
  e = GamepadEvdevEvent{EV_ABS, ABS_Z, INT32_MAX};
  gamepad_evdev_apply(&pad, &e);
  EXPECT_EQ(pad.state.left_trigger, 255);
}

// ---------------------------------------------------------------------------------------------
// Recorded streams through the device readers

// One kernel input_event record as an evdev node delivers it.
void put_event(std::vector<u8>* out, u16 type, u16 code, i32 value) {
  struct input_event e = {};
  e.time.tv_sec = 1;
  e.type = type;
  e.code = code;
  e.value = value;
  const u8* b = (const u8*)&e;
  out->insert(out->end(), b, b + sizeof e);
}

class GamepadStreams : public ::testing::Test {
 protected:
  GamepadScript script = {};
  std::vector<int> writers;
  void TearDown() override {
    gamepad_shutdown();
    for (int fd : writers) close(fd);
    for (u32 i = 0; i < script.count; i++) close(script.devices[i].fd);
  }
  int add_evdev(u64 id, const GamepadDeviceInfo& info) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    gamepad_script_add(&script, id, &info, p[0]);
    writers.push_back(p[1]);
    return p[1];
  }
  int add_hidraw(u64 id, u16 product) {
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
    GamepadDeviceInfo info = {};
    info.family = GAMEPAD_FAMILY_HID;
    info.vendor = GAMEPAD_SONY_VENDOR;
    info.product = product;
    gamepad_script_add(&script, id, &info, s[0]);
    writers.push_back(s[1]);
    return s[1];
  }
  static void send_bytes(int fd, const std::vector<u8>& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
};

TEST_F(GamepadStreams, RecordedEvdevAndHidrawStreamsMapIntoTheSlots) {
  // An Xbox-class pad with the kernel's xpad ranges: sticks -32768..32767, triggers 0..255.
  GamepadDeviceInfo xbox = {};
  xbox.family = GAMEPAD_FAMILY_EVDEV;
  xbox.vendor = 0x045E;
  xbox.product = 0x028E;
  for (u32 a = GAMEPAD_AXIS_LX; a <= GAMEPAD_AXIS_RY; a++) xbox.axes[a] = GamepadAxisRange{-32768, 32767};
  xbox.axes[GAMEPAD_AXIS_LT] = xbox.axes[GAMEPAD_AXIS_RT] = GamepadAxisRange{0, 255};
  int pad = add_evdev(1, xbox);
  int ds4 = add_hidraw(2, 0x09CC);
  int sense = add_hidraw(3, 0x0CE6);
  GamepadBackend backend = gamepad_script_backend(&script);
  gamepad_init(&backend);

  // Frame 1: A and the right shoulder held, left stick fully left and up, left trigger half.
  std::vector<u8> evdev;
  put_event(&evdev, EV_KEY, BTN_SOUTH, 1);
  put_event(&evdev, EV_KEY, BTN_TR, 1);
  put_event(&evdev, EV_ABS, ABS_X, -32768);
  put_event(&evdev, EV_ABS, ABS_Y, -32768);
  put_event(&evdev, EV_ABS, ABS_Z, 255);
  put_event(&evdev, EV_SYN, SYN_REPORT, 0);
  send_bytes(pad, evdev);
  // The DualShock 4 over Bluetooth, the DualSense over USB.
  send_bytes(ds4, layout_report(0x11, 78, 3, 7, 10));
  send_bytes(sense, layout_report(1, 64, 1, 8, 5));
  gamepad_poll();
  ASSERT_EQ(gamepad_slot_of(1), 0);
  ASSERT_EQ(gamepad_slot_of(2), 1);
  ASSERT_EQ(gamepad_slot_of(3), 2);
  const PadState* pads = g_qx.live_input.pads;
  EXPECT_EQ(pads[0].buttons, (1u << QX_PAD_SOUTH) | (1u << QX_PAD_RIGHT_SHOULDER) | (1u << QX_PAD_LEFT_TRIGGER));
  EXPECT_EQ(pads[0].left_x, -1.0f);
  EXPECT_EQ(pads[0].left_y, 1.0f);
  EXPECT_EQ(pads[0].left_trigger, 1.0f);
  EXPECT_EQ(pads[1].buttons, kLayoutButtons);
  EXPECT_EQ(pads[2].buttons, kLayoutButtons);
  PadState kept[3] = {pads[0], pads[1], pads[2]};

  // Frame 2: an evdev record cut short (a partial read's tail) and HID reports one byte short of
  // their layouts and empty: nothing changes.
  std::vector<u8> partial;
  put_event(&partial, EV_KEY, BTN_SOUTH, 0);
  partial.resize(partial.size() - 1);
  send_bytes(pad, partial);
  std::vector<u8> cut = layout_report(0x11, 78, 3, 7, 10);
  cut[7] = 0x08;  // would clear the buttons if it were read
  cut.resize(11);
  send_bytes(ds4, cut);
  std::vector<u8> usb_cut = layout_report(1, 64, 1, 8, 5);
  usb_cut.resize(63);
  send_bytes(sense, usb_cut);
  gamepad_poll();
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(memcmp(&pads[i], &kept[i], sizeof(PadState)), 0) << "slot " << i;
  std::vector<u8> bt_cut = layout_report(0x31, 78, 2, 9, 6);
  bt_cut.resize(11);
  send_bytes(sense, bt_cut);
  gamepad_poll();
  EXPECT_EQ(memcmp(&pads[2], &kept[2], sizeof(PadState)), 0);

  // Frame 3: releases through each family; the DualSense now over Bluetooth (0x31).
  evdev.clear();
  put_event(&evdev, EV_KEY, BTN_SOUTH, 0);
  put_event(&evdev, EV_KEY, BTN_TR, 0);
  put_event(&evdev, EV_ABS, ABS_HAT0Y, 1);
  put_event(&evdev, EV_SYN, SYN_REPORT, 0);
  send_bytes(pad, evdev);
  std::vector<u8> idle = layout_report(0x31, 78, 2, 9, 6);
  idle[9] = 0x08, idle[10] = 0, idle[11] = 0;  // hat none, no buttons
  send_bytes(sense, idle);
  gamepad_poll();
  EXPECT_EQ(pads[0].buttons, (1u << QX_PAD_DOWN) | (1u << QX_PAD_LEFT_TRIGGER));
  EXPECT_EQ(pads[2].buttons, 1u << QX_PAD_LEFT_TRIGGER);
  EXPECT_EQ(memcmp(&pads[1], &kept[1], sizeof(PadState)), 0);
}

}  // namespace
