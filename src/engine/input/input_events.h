// The raw input of one frame (InputEvents: pointer, motion, up to 20 discrete events and four
// gamepad states) as the window, the editor channel and the gamepad poll write it, the engine's
// key codes, and the table from keyboard scan codes to key codes.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Key codes 0..84 (85 = no key): letters by position, digits, F keys, then the named keys.
enum QxKey : u32 {
  QX_KEY_A = 0,  // ... QX_KEY_A + 25 = Z
  QX_KEY_0 = 26, // ... QX_KEY_0 + 9 = 9
  QX_KEY_F1 = 36, // ... QX_KEY_F1 + 11 = F12
  QX_KEY_UP = 48,
  QX_KEY_DOWN = 49,
  QX_KEY_LEFT = 50,
  QX_KEY_RIGHT = 51,
  QX_KEY_SPACE = 52,
  QX_KEY_ENTER = 53,
  QX_KEY_ESCAPE = 54,
  QX_KEY_TAB = 55,
  QX_KEY_BACKSPACE = 56,
  QX_KEY_DELETE = 57,
  QX_KEY_INSERT = 58,
  QX_KEY_HOME = 59,
  QX_KEY_END = 60,
  QX_KEY_PAGE_UP = 61,
  QX_KEY_PAGE_DOWN = 62,
  QX_KEY_LEFT_SHIFT = 63,
  QX_KEY_RIGHT_SHIFT = 64,
  QX_KEY_LEFT_CONTROL = 65,
  QX_KEY_RIGHT_CONTROL = 66,
  QX_KEY_LEFT_ALT = 67,
  QX_KEY_RIGHT_ALT = 68,
  QX_KEY_MOUSE_LEFT = 69,
  QX_KEY_MOUSE_RIGHT = 70,
  QX_KEY_MOUSE_MIDDLE = 71,
  QX_KEY_BRACKET_LEFT = 72,
  QX_KEY_BRACKET_RIGHT = 73,
  QX_KEY_GRAVE = 74,
  QX_KEY_MINUS = 75,
  QX_KEY_EQUALS = 76,
  QX_KEY_SEMICOLON = 77,
  QX_KEY_APOSTROPHE = 78,
  QX_KEY_COMMA = 79,
  QX_KEY_PERIOD = 80,
  QX_KEY_SLASH = 81,
  QX_KEY_BACKSLASH = 82,
  QX_KEY_MOUSE_4 = 83,
  QX_KEY_MOUSE_5 = 84,
  QX_KEY_NONE = 85,
};
static constexpr u32 QX_KEY_COUNT = 85;

// Gamepad buttons (bit i of PadState.buttons).
enum QxPadButton : u32 {
  QX_PAD_SOUTH = 0, QX_PAD_EAST = 1, QX_PAD_WEST = 2, QX_PAD_NORTH = 3,
  QX_PAD_LEFT_SHOULDER = 4, QX_PAD_RIGHT_SHOULDER = 5, QX_PAD_LEFT_TRIGGER = 6, QX_PAD_RIGHT_TRIGGER = 7,
  QX_PAD_BACK = 8, QX_PAD_START = 9, QX_PAD_LEFT_STICK = 10, QX_PAD_RIGHT_STICK = 11,
  QX_PAD_UP = 12, QX_PAD_DOWN = 13, QX_PAD_LEFT = 14, QX_PAD_RIGHT = 15, QX_PAD_GUIDE = 16,
};
static constexpr u32 QX_PAD_BUTTON_COUNT = 17;
static constexpr u32 QX_PAD_COUNT = 4;
static constexpr u32 INPUT_EVENTS_MAX = 20;

// Kinds of InputEvent.
enum QxInputEventKind : i32 {
  INPUT_EVENT_KEY_DOWN = 0,     // a: key code
  INPUT_EVENT_KEY_UP = 1,       // a: key code
  INPUT_EVENT_TOUCH_BEGIN = 2,  // a: touch id, b: x, c: y (f32 bits, logical pixels)
  INPUT_EVENT_TOUCH_END = 3,
  INPUT_EVENT_TOUCH_MOVE = 4,
  INPUT_EVENT_WHEEL = 5,        // a: horizontal, b: vertical (f32 bits, notches of 120 units)
  INPUT_EVENT_CHAR = 6,         // a: Unicode code point
  INPUT_EVENT_TEXT = 7,         // a, b: pointer to UTF-8 text (null for none), c: a value stored with it
};

struct InputEvent {
  i32 kind;
  u32 a, b, c;
};

struct PadState {
  u32 connected;
  u32 buttons;  // bit mask of QxPadButton
  f32 left_x, left_y, right_x, right_y;  // -1..1, up positive
  f32 left_trigger, right_trigger;       // 0..1
};

struct InputEvents {
  f32 pointer_x, pointer_y;  // logical pixels; persists across frames
  f32 motion_x, motion_y;    // raw motion since the last copy, logical pixels
  u32 focus_lost;            // set only in QxEngine.input, on the frame the focus went away
  u32 event_count;           // at most INPUT_EVENTS_MAX
  InputEvent events[INPUT_EVENTS_MAX];
  PadState pads[QX_PAD_COUNT];
};

// ---------------------------------------------------------------------------------------------
// Functions

// Appends one event while fewer than 20 are queued; false (dropped) otherwise.
bool input_events_push(InputEvents* events, i32 kind, u32 a, u32 b, u32 c);
// Float and pointer packing of event values.
u32 input_f32_bits(f32 value);
f32 input_bits_f32(u32 bits);
void input_event_set_text(InputEvent* event, const char* text, u32 value);
const char* input_event_text(const InputEvent* event);

// The key code of a set-1 scan code (extended ones first through qx_scan_extended_index); 85 for none.
u32 qx_scan_to_key(u32 scan);
// The index of an E0-prefixed scan code (0x1C -> 96 ... 0x53 -> 111); 0 for codes without one.
u32 qx_scan_extended_index(u32 scan);
