// Gamepad device input: arbitrary bytes as HID reports of each pad kind and as evdev record
// streams with arbitrary axis ranges, both through the decoders and through the device readers
// and slots of the scripted backend (the readers the system backend uses).
//   byte 0: mode (low bit: 0 HID, 1 evdev); then for HID: kind, then reports, each one length
//   byte and its bytes; for evdev: 8 axis ranges (2 x i32 each), then input_event records.
#include <fcntl.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/host/host_app.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_gamepad.h"
#include "engine/host/host_internal.h"

// The engine host's application entry points (none are called here).
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

static void check_pad(const PadState* p) {
  if (p->buttons >> QX_PAD_BUTTON_COUNT) abort();
  const f32 v[6] = {p->left_x, p->left_y, p->right_x, p->right_y, p->left_trigger, p->right_trigger};
  for (f32 x : v)
    if (!(x >= -1.0f && x <= 1.0f)) abort();
}

static void fuzz_hid(const u8* data, size_t size) {
  if (size < 1) return;
  u32 kind = data[0] % 3;
  data++, size--;
  // Each report through the decoder in a block of its exact size: a refused one leaves the state.
  std::vector<std::vector<u8>> reports;
  while (size > 0) {
    u32 n = data[0];
    data++, size--;
    if (n > size) n = (u32)size;
    reports.emplace_back(data, data + n);
    data += n, size -= n;
  }
  for (const std::vector<u8>& r : reports) {
    u8* exact = (u8*)malloc(r.size() ? r.size() : 1);
    if (!r.empty()) memcpy(exact, r.data(), r.size());
    PadState p;
    memset(&p, 0x5A, sizeof p);
    PadState before = p;
    if (gamepad_decode_hid(kind, exact, (u32)r.size(), &p)) check_pad(&p);
    else if (memcmp(&p, &before, sizeof p) != 0) abort();
    free(exact);
  }
  // The same reports from a hidraw-like device, one per poll.
  int s[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s) != 0) return;
  GamepadScript script = {};
  GamepadDeviceInfo info = {};
  info.family = GAMEPAD_FAMILY_HID;
  info.vendor = GAMEPAD_SONY_VENDOR;
  info.product = kind == GAMEPAD_HID_DS4 ? 0x09CC : kind == GAMEPAD_HID_DUALSENSE ? 0x0CE6 : 0x0268;
  gamepad_script_add(&script, 7, &info, s[0]);
  GamepadBackend backend = gamepad_script_backend(&script);
  gamepad_init(&backend);
  for (const std::vector<u8>& r : reports) {
    if (!r.empty() && write(s[1], r.data(), r.size()) < 0) break;
    gamepad_poll();
    for (u32 i = 0; i < QX_PAD_COUNT; i++)
      if (g_qx.live_input.pads[i].connected) check_pad(&g_qx.live_input.pads[i]);
  }
  gamepad_shutdown();
  close(s[1]);
  gamepad_script_remove(&script, 7);
}

static void fuzz_evdev(const u8* data, size_t size) {
  GamepadDeviceInfo info = {};
  info.family = GAMEPAD_FAMILY_EVDEV;
  info.vendor = 0x045E;
  info.product = 0x028E;
  for (u32 a = 0; a < GAMEPAD_AXIS_COUNT && size >= 8; a++, data += 8, size -= 8) {
    memcpy(&info.axes[a].minimum, data, 4);
    memcpy(&info.axes[a].maximum, data + 4, 4);
    info.has_axis |= 1u << a;
  }
  // The decoder on each record as the reader cuts them.
  GamepadEvdevState pad;
  gamepad_evdev_begin(&pad, &info);
  for (size_t at = 0; at + 24 <= size; at += 24) {
    GamepadEvdevEvent e;
    memcpy(&e.type, data + at + 16, 2);
    memcpy(&e.code, data + at + 18, 2);
    memcpy(&e.value, data + at + 20, 4);
    gamepad_evdev_apply(&pad, &e);
  }
  PadState p;
  gamepad_decode_xinput(&pad.state, &p);
  check_pad(&p);
  // The same bytes through a device node stand-in and the slots.
  int fd[2];
  if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return;
  GamepadScript script = {};
  gamepad_script_add(&script, 5, &info, fd[0]);
  GamepadBackend backend = gamepad_script_backend(&script);
  gamepad_init(&backend);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fd[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += (size_t)n;
    gamepad_poll();
  }
  gamepad_poll();
  for (u32 i = 0; i < QX_PAD_COUNT; i++)
    if (g_qx.live_input.pads[i].connected) check_pad(&g_qx.live_input.pads[i]);
  gamepad_shutdown();
  close(fd[1]);
  gamepad_script_remove(&script, 5);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) fuzz_evdev(data + 1, size - 1);
  else fuzz_hid(data + 1, size - 1);
  return 0;
}
