// Gamepads: slots, the XInput-shaped poll over evdev pads, HID reports and their decoders.
#include "engine/host/host_gamepad.h"

#include "engine/host/host_internal.h"

struct GamepadModule {
  u32 rescan;
};

static GamepadModule g_pads;

void gamepad_request_rescan(void) { g_pads.rescan = 1; }
