// Gamepads: the XInput and HID decoders, evdev pads in XInput's state shape from recorded
// input_event streams (written with python3's struct), slots across both families through the
// scripted device backend, the Sony ids against usb.ids, and a uinput pad through the real path.
#include <gtest/gtest.h>

#include "engine/host/host_gamepad.h"
#include "engine/host/host_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<u8> hid_report(u8 id, u32 size, u32 offset, u8 lx, u8 ly, u8 b0, u8 b1, u8 b2, u8 lt, u8 rt, bool ds) {
  std::vector<u8> r(size, 0x80);
  r[0] = id;
  // DualSense: sticks 1-4, triggers 5-6, buttons 8-10; DualShock 4 report 1: sticks 1-4,
  // buttons 5-7, triggers 8-9 (each plus the offset).
  u32 sticks = 1 + offset, buttons = ds ? 8 + offset : 5 + offset, triggers = ds ? 5 + offset : 8 + offset;
  r[sticks] = lx, r[sticks + 1] = ly;
  r[buttons] = b0, r[buttons + 1] = b1, r[buttons + 2] = b2;
  r[triggers] = lt, r[triggers + 1] = rt;
  return r;
}

TEST(Gamepad, DecoderEdgeCases) {
  PadState p;
  // XInput: -32768 is exactly -1; triggers 29 and 30 straddle the trigger bit.
  XInputState x = {};
  x.thumb_lx = -32768;
  x.thumb_ly = 32767;
  x.left_trigger = 29;
  x.right_trigger = 30;
  x.buttons = XINPUT_A | XINPUT_GUIDE | XINPUT_DPAD_LEFT;
  gamepad_decode_xinput(&x, &p);
  EXPECT_EQ(p.left_x, -1.0f);
  EXPECT_EQ(p.left_y, 1.0f);
  EXPECT_EQ(p.buttons, (1u << QX_PAD_SOUTH) | (1u << QX_PAD_GUIDE) | (1u << QX_PAD_LEFT) | (1u << QX_PAD_RIGHT_TRIGGER));
  EXPECT_EQ(p.connected, 1u);

  // DualShock 4: a stick byte of 0 gives x = -1 and y = +1; trigger 29 clear, 30 set; hat 3 is
  // down + right; cross, options and the PS button.
  std::vector<u8> ds4 = hid_report(1, 10, 0, 0, 0, 0x23, 0x20, 0x01, 29, 30, false);
  ASSERT_TRUE(gamepad_decode_hid(GAMEPAD_HID_DS4, ds4.data(), (u32)ds4.size(), &p));
  EXPECT_EQ(p.left_x, -1.0f);
  EXPECT_EQ(p.left_y, 1.0f);
  EXPECT_EQ(p.buttons, (1u << QX_PAD_DOWN) | (1u << QX_PAD_RIGHT) | (1u << QX_PAD_SOUTH) | (1u << QX_PAD_START) |
                           (1u << QX_PAD_GUIDE) | (1u << QX_PAD_RIGHT_TRIGGER));
  // Reports of 9 bytes or less, unknown ids and unsupported devices are ignored.
  EXPECT_FALSE(gamepad_decode_hid(GAMEPAD_HID_DS4, ds4.data(), 9, &p));
  ds4[0] = 7;
  EXPECT_FALSE(gamepad_decode_hid(GAMEPAD_HID_DS4, ds4.data(), (u32)ds4.size(), &p));
  EXPECT_FALSE(gamepad_decode_hid(GAMEPAD_HID_UNSUPPORTED, ds4.data(), (u32)ds4.size(), &p));

  // DualSense over Bluetooth (0x31, one byte further) and over USB (report 1, 64 bytes): one state.
  std::vector<u8> bt = hid_report(0x31, 78, 1, 200, 10, 0x48, 0x13, 0x01, 255, 0, true);
  std::vector<u8> usb = hid_report(1, 64, 0, 200, 10, 0x48, 0x13, 0x01, 255, 0, true);
  PadState a, b;
  ASSERT_TRUE(gamepad_decode_hid(GAMEPAD_HID_DUALSENSE, bt.data(), (u32)bt.size(), &a));
  ASSERT_TRUE(gamepad_decode_hid(GAMEPAD_HID_DUALSENSE, usb.data(), (u32)usb.size(), &b));
  EXPECT_EQ(memcmp(&a, &b, sizeof(PadState)), 0);
  EXPECT_EQ(a.buttons, (1u << QX_PAD_EAST) | (1u << QX_PAD_LEFT_SHOULDER) | (1u << QX_PAD_RIGHT_SHOULDER) |
                           (1u << QX_PAD_BACK) | (1u << QX_PAD_GUIDE) | (1u << QX_PAD_LEFT_TRIGGER));
  EXPECT_FLOAT_EQ(a.left_y, -(10 - 127.5f) / 127.5f);
  // A short USB report 1 of a DualSense falls back to the DualShock layout of report 1.
  std::vector<u8> short_usb = hid_report(1, 10, 0, 0, 0, 0x08, 0, 0, 0, 0, false);
  ASSERT_TRUE(gamepad_decode_hid(GAMEPAD_HID_DUALSENSE, short_usb.data(), 10, &p));
  EXPECT_EQ(p.buttons, 0u);  // hat 8: none

  // Kinds by vendor and product.
  EXPECT_EQ(gamepad_hid_kind(0x054C, 0x09CC), (u32)GAMEPAD_HID_DS4);
  EXPECT_EQ(gamepad_hid_kind(0x054C, 0x0DF2), (u32)GAMEPAD_HID_DUALSENSE);
  EXPECT_EQ(gamepad_hid_kind(0x054C, 0x0268), (u32)GAMEPAD_HID_UNSUPPORTED);
  EXPECT_EQ(gamepad_hid_kind(0x045E, 0x05C4), (u32)GAMEPAD_HID_UNSUPPORTED);
}

TEST(Gamepad, SonyIdsAreListedUnderTheirVendorInUsbIds) {
  FILE* f = fopen("/usr/share/misc/usb.ids", "r");
  if (!f) GTEST_SKIP() << "/usr/share/misc/usb.ids is missing (Debian package usb.ids)";
  std::vector<std::string> sony;
  char line[512];
  bool in = false;
  while (fgets(line, sizeof(line), f)) {
    if (line[0] != '\t' && line[0] != '#') in = strncmp(line, "054c ", 5) == 0;
    else if (in && line[0] == '\t' && line[1] != '\t') sony.push_back(std::string(line + 1, 4));
  }
  fclose(f);
  u32 found = 0;
  for (const std::string& id : sony) {
    u32 kind = gamepad_hid_kind(0x054C, (u16)strtoul(id.c_str(), nullptr, 16));
    if (kind != GAMEPAD_HID_UNSUPPORTED) found++;
  }
  EXPECT_EQ(found, 5u);  // 05c4, 09cc, 0ba0, 0ce6, 0df2
}

// Writes input_event records with python3's struct: each (type, code, value) of `events`.
std::vector<u8> recorded_stream(const std::string& events) {
  char path[] = "/tmp/qx_pad_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::string cmd = "/usr/bin/python3 -c \"import struct,sys\nev=" + events +
                    "\nsys.stdout.buffer.write(b''.join(struct.pack('llHHi',1,i,t,c,v) for i,(t,c,v) in enumerate(ev)))\" > " +
                    path;
  EXPECT_EQ(system(cmd.c_str()), 0);
  std::vector<u8> bytes;
  FILE* f = fopen(path, "rb");
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back((u8)c);
  fclose(f);
  unlink(path);
  return bytes;
}

// A device fed through a pipe (evdev records) or a SOCK_SEQPACKET pair (one report per read).
struct FedDevice {
  int write_fd = -1;
  int read_fd = -1;
};

FedDevice evdev_pipe() {
  int p[2];
  EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  return {p[1], p[0]};
}

FedDevice hid_socket() {
  int s[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
  return {s[1], s[0]};
}

GamepadDeviceInfo evdev_info(u16 vendor) {
  GamepadDeviceInfo info = {};
  info.family = GAMEPAD_FAMILY_EVDEV;
  info.vendor = vendor;
  info.product = 0x028E;
  for (u32 a = 0; a < 4; a++) info.axes[a] = GamepadAxisRange{0, 255};
  info.axes[GAMEPAD_AXIS_RY] = GamepadAxisRange{7, 7};  // min = max reads 0
  info.axes[GAMEPAD_AXIS_LT] = info.axes[GAMEPAD_AXIS_RT] = GamepadAxisRange{0, 1023};
  info.axes[GAMEPAD_AXIS_HAT_X] = info.axes[GAMEPAD_AXIS_HAT_Y] = GamepadAxisRange{-1, 1};
  return info;
}

GamepadDeviceInfo hid_info(u16 product) {
  GamepadDeviceInfo info = {};
  info.family = GAMEPAD_FAMILY_HID;
  info.vendor = 0x054C;
  info.product = product;
  return info;
}

void feed(const FedDevice& d, const std::vector<u8>& bytes) {
  ASSERT_EQ(write(d.write_fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
}

TEST(Gamepad, RecordedEvdevStreamInXInputShape) {
  // ABS_X 0, ABS_Y 0 (up), ABS_RY 200 on a one-value range, ABS_Z 1023, HAT0X -1, HAT0Y 1,
  // BTN_SOUTH, BTN_NORTH, BTN_MODE, then SYN_REPORT.
  std::vector<u8> bytes = recorded_stream(
      "[(3,0,0),(3,1,0),(3,4,200),(3,2,1023),(3,0x10,-1),(3,0x11,1),(1,0x130,1),(1,0x133,1),(1,0x13c,1),(0,0,0)]");
  ASSERT_EQ(bytes.size(), 10u * 24u);
  GamepadEvdevState pad;
  GamepadDeviceInfo info = evdev_info(0x045E);
  gamepad_evdev_begin(&pad, &info);
  for (u32 i = 0; i < 10; i++) {
    GamepadEvdevEvent e;
    memcpy(&e.type, &bytes[i * 24 + 16], 2);
    memcpy(&e.code, &bytes[i * 24 + 18], 2);
    memcpy(&e.value, &bytes[i * 24 + 20], 4);
    gamepad_evdev_apply(&pad, &e);
  }
  EXPECT_EQ(pad.state.packet, 1u);
  PadState p;
  gamepad_decode_xinput(&pad.state, &p);
  EXPECT_EQ(p.left_x, -1.0f);
  EXPECT_EQ(p.left_y, 1.0f);  // up is positive
  EXPECT_EQ(p.right_y, 0.0f);
  EXPECT_EQ(p.left_trigger, 1.0f);
  EXPECT_EQ(p.buttons, (1u << QX_PAD_SOUTH) | (1u << QX_PAD_NORTH) | (1u << QX_PAD_GUIDE) | (1u << QX_PAD_LEFT) |
                           (1u << QX_PAD_DOWN) | (1u << QX_PAD_LEFT_TRIGGER));
}

class GamepadSlots : public ::testing::Test {
 protected:
  GamepadScript script = {};
  std::vector<FedDevice> devices;
  void TearDown() override {
    gamepad_shutdown();
    for (auto& d : devices) close(d.write_fd);
    for (u32 i = 0; i < script.count; i++) close(script.devices[i].fd);
  }
  FedDevice add(u64 id, const GamepadDeviceInfo& info) {
    FedDevice d = info.family == GAMEPAD_FAMILY_HID ? hid_socket() : evdev_pipe();
    gamepad_script_add(&script, id, &info, d.read_fd);
    devices.push_back(d);
    return d;
  }
  i32 slot(u64 id) { return gamepad_slot_of(id); }
};

TEST_F(GamepadSlots, FirstSeenOrderAcrossFamiliesRemovalAndAFifthPad) {
  std::vector<u8> press = recorded_stream("[(1,0x130,1),(0,0,0)]");
  std::vector<u8> ds = hid_report(1, 64, 0, 128, 128, 0x28, 0, 0, 0, 0, true);  // cross, hat none
  FedDevice xbox = add(1, evdev_info(0x045E));
  feed(xbox, press);
  GamepadBackend backend = gamepad_script_backend(&script);
  gamepad_init(&backend);
  gamepad_poll();
  EXPECT_EQ(slot(1), 0);
  EXPECT_EQ(g_qx.live_input.pads[0].buttons, 1u << QX_PAD_SOUTH);
  // A DualSense plugged in after it takes slot 1 on its first report; its Sony evdev node is skipped.
  FedDevice sense = add(2, hid_info(0x0CE6));
  add(9, evdev_info(0x054C));
  gamepad_poll();
  EXPECT_EQ(slot(2), -1);  // no report yet
  feed(sense, ds);
  feed(sense, ds);
  gamepad_poll();
  EXPECT_EQ(slot(2), 1);
  EXPECT_EQ(slot(9), -1);
  EXPECT_EQ(g_qx.live_input.pads[1].buttons, 1u << QX_PAD_SOUTH);
  EXPECT_EQ(g_qx.live_input.pads[1].connected, 1u);
  // Unplugging the first frees slot 0 for the next pad, a DualShock 4.
  gamepad_script_remove(&script, 1);
  gamepad_poll();
  EXPECT_EQ(g_qx.live_input.pads[0].connected, 0u);
  FedDevice ds4 = add(3, hid_info(0x05C4));
  feed(ds4, hid_report(1, 10, 0, 0, 0, 0x08, 0, 0, 0, 0, false));
  gamepad_poll();
  EXPECT_EQ(slot(3), 0);
  EXPECT_EQ(g_qx.live_input.pads[0].left_y, 1.0f);
  // Two more evdev pads fill slots 2 and 3; a fifth waits until a slot frees.
  feed(add(4, evdev_info(0x045E)), press);
  feed(add(5, evdev_info(0x045E)), press);
  gamepad_poll();
  EXPECT_EQ(slot(4), 2);
  EXPECT_EQ(slot(5), 3);
  FedDevice fifth = add(6, evdev_info(0x2DC8));
  feed(fifth, recorded_stream("[(1,0x131,1),(0,0,0)]"));
  gamepad_poll();
  gamepad_poll();
  EXPECT_EQ(slot(6), -1);
  gamepad_script_remove(&script, 4);
  gamepad_poll();
  EXPECT_EQ(slot(6), 2);
  EXPECT_EQ(g_qx.live_input.pads[2].buttons, 1u << QX_PAD_EAST);  // what it did while waiting
}

TEST(Gamepad, UinputPadReachesASlotThroughTheRealPath) {
  if (access("/dev/uinput", W_OK) != 0)
    GTEST_SKIP() << "/dev/uinput is absent or not writable on this machine: no virtual pad can be created";
  // A python3-evdev virtual pad that presses BTN_SOUTH once it is told the poll has started.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", "-c",
          "import sys,time\n"
          "from evdev import UInput, AbsInfo, ecodes as e\n"
          "cap={e.EV_KEY:[e.BTN_SOUTH,e.BTN_EAST,e.BTN_NORTH,e.BTN_WEST,e.BTN_MODE],"
          "e.EV_ABS:[(e.ABS_X,AbsInfo(0,-32768,32767,0,0,0)),(e.ABS_Y,AbsInfo(0,-32768,32767,0,0,0))]}\n"
          "ui=UInput(cap,name='qx test pad',vendor=0x045e,product=0x028e)\n"
          "print('ready',flush=True)\n"
          "sys.stdin.readline()\n"
          "ui.write(e.EV_KEY,e.BTN_SOUTH,1); ui.syn()\n"
          "sys.stdin.readline()\n"
          "ui.close()\n",
          (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char buf[16] = {};
  ASSERT_GT(read(out[0], buf, sizeof(buf) - 1), 0) << "python3-evdev could not create the pad";
  usleep(300000);  // udev tags the new node
  gamepad_init(nullptr);
  gamepad_poll();
  ASSERT_EQ(write(in[1], "\n", 1), 1);
  bool pressed = false;
  for (int i = 0; i < 200 && !pressed; i++) {
    gamepad_poll();
    for (u32 s = 0; s < 4; s++) pressed |= (g_qx.live_input.pads[s].buttons & (1u << QX_PAD_SOUTH)) != 0;
    usleep(10000);
  }
  EXPECT_TRUE(pressed);
  ASSERT_EQ(write(in[1], "\n", 1), 1);
  close(in[1]);
  waitpid(pid, nullptr, 0);
  gamepad_shutdown();
}

}  // namespace
