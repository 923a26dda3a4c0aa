// The per-frame input state an application reads (InputSnapshot, held by the ECS resource
// "InputSystem"): keys and pad buttons with held, pressed and released edges, wheel, typed
// characters, a text field, touches (the first one stands in for the left mouse button) and the
// kind of device used last; built once per frame from the frame's InputEvents. Also the header
// check of input recordings and the shortcut-label lookup.
#pragma once

#include "engine/input/input_events.h"

struct EcsWorld;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 INPUT_TOUCH_SLOTS = 4;
static constexpr u32 INPUT_CHARS_MAX = 16;
static constexpr u32 INPUT_TEXT_SIZE = 1024;  // 1023 bytes of text and a NUL
// A stick counts as used beyond this length.
static constexpr f32 INPUT_STICK_ACTIVE = 0.25f;
// Bytes of an input recording's header, its magic and the versions accepted.
static constexpr u32 INPUT_RECORDING_HEADER_SIZE = 60;
#define INPUT_RECORDING_MAGIC "1REC"
#define INPUT_SYSTEM_RESOURCE "InputSystem"

enum QxInputDevice : i32 {
  INPUT_DEVICE_MOUSE_KEYBOARD = 1,
  INPUT_DEVICE_TOUCH = 2,
  INPUT_DEVICE_GAMEPAD = 3,
};

// `pressed` counts the update's presses (two taps within one frame are 2); a press after a release
// in the same update leaves the key held with `released` clear.
struct KeyState {
  i32 down, pressed, released;
};

struct TouchSlot {
  i32 id;
  i32 active, began, ended;
  f32 start_time, start_x, start_y;
  f32 time, x, y;
  f32 prev_x, prev_y;
  i32 claimed;  // a consumer took the touch; it no longer drives the pointer
};

struct PadInput {
  i32 connected, connected_now, disconnected_now;
  KeyState buttons[QX_PAD_BUTTON_COUNT];
  f32 left_x, left_y, right_x, right_y;
  f32 left_trigger, right_trigger;
};

struct InputSnapshot {
  f32 pointer_x, pointer_y, motion_x, motion_y;
  f32 wheel_x, wheel_y;  // this frame's; the last wheel event wins
  KeyState keys[QX_KEY_COUNT];
  TouchSlot touches[INPUT_TOUCH_SLOTS];
  u32 chars[INPUT_CHARS_MAX];
  u32 char_count;
  char text[INPUT_TEXT_SIZE];
  i32 text_value;
  i32 text_set;
  i32 active_device;   // QxInputDevice
  i32 device_changed;  // 1 on the update that changed active_device
  i32 touch_pointer;   // a touch drives the pointer
  i32 touch_pointer_id;
  PadInput pads[QX_PAD_COUNT];
  i32 last_pad;
};

// ---------------------------------------------------------------------------------------------
// Functions

// Zeroes the snapshot; the device used last starts as mouse and keyboard.
void input_system_init(InputSnapshot* snapshot);
// Builds this frame's snapshot from the frame's events; `time` stamps touches (QxEngine.time).
void input_update(InputSnapshot* snapshot, const InputEvents* events, f32 time);
// Finds or adds the world's "InputSystem" resource, initialises it and returns it.
InputSnapshot* ecs_input_add(EcsWorld* world);
// The world's "InputSystem" snapshot, or null when it has none.
InputSnapshot* ecs_input_get(EcsWorld* world);
// The lane count of a recording's 60-byte header; 0 when short, of another magic or version.
u32 qx_replay_open(const char* path);
// The same on the header bytes.
u32 qx_replay_header_lanes(const u8* header, u32 size);
// The key whose current layout character is the label `code` (labels: the 85-byte table, or null).
u32 input_key_for_label(const u8* labels, u32 code);
