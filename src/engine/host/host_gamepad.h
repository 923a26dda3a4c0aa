// Gamepads: up to four pads in the four slots of the live InputEvents record, first come first
// served across two families. Xbox-class pads are read in XInput's state shape (on Linux from
// evdev joystick nodes, axes scaled to XInput's ranges); Sony DualShock 4 and DualSense pads come
// from their raw HID reports (hidraw on Linux; their evdev nodes are skipped). A device backend
// (the real one over libudev, evdev and hidraw, or a scripted one in tests) lists the devices
// and hands over their events and reports.
#pragma once

#include "lib/base/base_types.h"

struct PadState;

// ---------------------------------------------------------------------------------------------
// Records

// XInput-shaped controllers (evdev pads): more than the four slots, so a fifth pad waits for one.
static constexpr u32 GAMEPAD_XINPUT_COUNT = 8;
static constexpr u32 GAMEPAD_HID_COUNT = 8;
static constexpr u32 GAMEPAD_SONY_VENDOR = 0x054C;
// The trigger threshold of the trigger-held bits (30 / 255 and above).
static constexpr f32 GAMEPAD_TRIGGER_THRESHOLD = 0.1176f;

// XInput's button bits.
static constexpr u16 XINPUT_DPAD_UP = 0x0001, XINPUT_DPAD_DOWN = 0x0002, XINPUT_DPAD_LEFT = 0x0004,
                     XINPUT_DPAD_RIGHT = 0x0008, XINPUT_START = 0x0010, XINPUT_BACK = 0x0020,
                     XINPUT_LEFT_THUMB = 0x0040, XINPUT_RIGHT_THUMB = 0x0080, XINPUT_LEFT_SHOULDER = 0x0100,
                     XINPUT_RIGHT_SHOULDER = 0x0200, XINPUT_GUIDE = 0x0400, XINPUT_A = 0x1000, XINPUT_B = 0x2000,
                     XINPUT_X = 0x4000, XINPUT_Y = 0x8000;

// XInput's controller state.
struct XInputState {
  u32 packet;
  u16 buttons;
  u8 left_trigger, right_trigger;
  i16 thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};

// HID pad kinds.
enum GamepadHidKind : u32 { GAMEPAD_HID_UNSUPPORTED = 0, GAMEPAD_HID_DS4 = 1, GAMEPAD_HID_DUALSENSE = 2 };

// Device families a backend reports.
enum GamepadFamily : u32 { GAMEPAD_FAMILY_EVDEV = 0, GAMEPAD_FAMILY_HID = 1 };

// One absolute axis's range (evdev absinfo).
struct GamepadAxisRange {
  i32 minimum, maximum;
};

// Axis indices of GamepadDeviceInfo.axes.
enum GamepadAxis : u32 {
  GAMEPAD_AXIS_LX = 0, GAMEPAD_AXIS_LY, GAMEPAD_AXIS_RX, GAMEPAD_AXIS_RY, GAMEPAD_AXIS_LT, GAMEPAD_AXIS_RT,
  GAMEPAD_AXIS_HAT_X, GAMEPAD_AXIS_HAT_Y, GAMEPAD_AXIS_COUNT
};

struct GamepadDeviceInfo {
  u32 family;  // GamepadFamily
  u16 vendor, product;
  GamepadAxisRange axes[GAMEPAD_AXIS_COUNT];  // evdev only; min = max reads 0
  u32 has_axis;                                // bit per GamepadAxis
};

// One evdev event record (type, code, value), as struct input_event carries it.
struct GamepadEvdevEvent {
  u16 type, code;
  i32 value;
};

// What a device backend does. Devices are named by a non-zero id of the backend's choosing.
struct GamepadBackend {
  void* user;
  // Lists the devices present now (ids into `ids`, at most `capacity`); the count.
  u32 (*enumerate)(void* user, u64* ids, u32 capacity);
  // A hot-plug change since the last call: 1 added, 2 removed, 0 none (id in *id).
  u32 (*monitor)(void* user, u64* id);
  bool (*info)(void* user, u64 id, GamepadDeviceInfo* out);
  // evdev: the events waiting (without blocking), at most `capacity`; -1 when the device is gone.
  i32 (*read_events)(void* user, u64 id, GamepadEvdevEvent* out, u32 capacity);
  // hidraw: one waiting report into `out` (without blocking); its size, 0 none, -1 gone.
  i32 (*read_report)(void* user, u64 id, u8* out, u32 capacity);
  void (*close)(void* user, u64 id);
};

// ---------------------------------------------------------------------------------------------
// Module

// Zeroes the state and opens the backend (null: the system's devices); sets the rescan flag.
void gamepad_init(const GamepadBackend* backend);
// Once per frame on the main thread: hot-plug, the XInput-shaped poll, HID reports, and the copy
// of the four slots into the live InputEvents pads.
void gamepad_poll(void);
// Sets the rescan flag (device nodes changed).
void gamepad_request_rescan(void);
// Closes every device.
void gamepad_shutdown(void);
// The slot of a device, -1 when it has none (tests).
i32 gamepad_slot_of(u64 id);

// ---------------------------------------------------------------------------------------------
// Decoders (pure)

void gamepad_decode_xinput(const XInputState* state, PadState* out);
// The kind of a HID device by vendor and product.
u32 gamepad_hid_kind(u16 vendor, u16 product);
// Decodes one HID report of a pad of `kind` into `out`; false when the report is ignored.
bool gamepad_decode_hid(u32 kind, const u8* report, u32 size, PadState* out);
// An evdev pad's running state, turned into XInput's state shape.
struct GamepadEvdevState {
  XInputState state;
  GamepadDeviceInfo info;
  i32 hat_x, hat_y;
};
void gamepad_evdev_begin(GamepadEvdevState* pad, const GamepadDeviceInfo* info);
// Applies one event; a SYN_REPORT bumps the packet number.
void gamepad_evdev_apply(GamepadEvdevState* pad, const GamepadEvdevEvent* event);

// ---------------------------------------------------------------------------------------------
// Backends

// The backend over libudev (enumeration and the hot-plug monitor), evdev joystick nodes (Sony's
// skipped) and Sony hidraw nodes.
GamepadBackend gamepad_system_backend(void);

// A scripted backend: each device has its ids and axis ranges and a descriptor to read (evdev:
// struct input_event records; hidraw: one report per read, as a SOCK_SEQPACKET socket gives).
static constexpr u32 GAMEPAD_SCRIPT_DEVICES = 16;
struct GamepadScriptDevice {
  u64 id;
  GamepadDeviceInfo info;
  i32 fd;
};
struct GamepadScript {
  GamepadScriptDevice devices[GAMEPAD_SCRIPT_DEVICES];
  u32 count;
  u64 changes[GAMEPAD_SCRIPT_DEVICES * 2];  // id | 1 << 63 for a removal
  u32 change_count;
};
// Adds a device as plugged in (reported by the next monitor call); the script owns `fd`.
void gamepad_script_add(GamepadScript* script, u64 id, const GamepadDeviceInfo* info, i32 fd);
// Removes it (closing its descriptor) as unplugged.
void gamepad_script_remove(GamepadScript* script, u64 id);
GamepadBackend gamepad_script_backend(GamepadScript* script);
