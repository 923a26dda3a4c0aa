// Input events and the scan-code table.
#include "engine/input/input_events.h"

#include <string.h>

// Appends fixed-size events to a frame's queue, packs floats and text pointers into their 32-bit
// fields, and maps keyboard scan codes to key codes. Writer and reader must use matching pairs:
// input_f32_bits with input_bits_f32, and input_event_set_text with input_event_text. A full queue
// keeps what it has and refuses the new event.
bool input_events_push(InputEvents* events, i32 kind, u32 a, u32 b, u32 c) {
  if (events->event_count >= INPUT_EVENTS_MAX) return false;
  events->events[events->event_count++] = InputEvent{kind, a, b, c};
  return true;
}

u32 input_f32_bits(f32 value) {
  u32 bits;
  memcpy(&bits, &value, 4);
  return bits;
}

f32 input_bits_f32(u32 bits) {
  f32 value;
  memcpy(&value, &bits, 4);
  return value;
}

void input_event_set_text(InputEvent* event, const char* text, u32 value) {
  // Only the address is stored, low half in a and high half in b, so the text must stay alive
  // until the event has been read.
  u64 p = (u64)(uintptr_t)text;
  event->kind = INPUT_EVENT_TEXT;
  event->a = (u32)p;
  event->b = (u32)(p >> 32);
  event->c = value;
}

const char* input_event_text(const InputEvent* event) {
  u64 p = (u64)event->a | ((u64)event->b << 32);
  return (const char*)(uintptr_t)p;
}

// Set-1 scan codes 0..88 to key codes (85 = none).
static const u8 k_scan_keys[89] = {
    85, 54, 27, 28, 29, 30, 31, 32, 33, 34,  // 0-9
    35, 26, 75, 76, 56, 55, 16, 22, 4,  17,  // 10-19
    19, 24, 20, 8,  14, 15, 72, 73, 53, 65,  // 20-29
    0,  18, 3,  5,  6,  7,  9,  10, 11, 77,  // 30-39
    78, 74, 63, 82, 25, 23, 2,  21, 1,  13,  // 40-49
    12, 79, 80, 81, 64, 85, 67, 52, 85, 36,  // 50-59
    37, 38, 39, 40, 41, 42, 43, 44, 45, 85,  // 60-69
    85, 85, 85, 85, 85, 85, 85, 85, 85, 85,  // 70-79
    85, 85, 85, 85, 85, 85, 85, 46, 47,      // 80-88
};

// Extended indices 96..111 to key codes.
static const u8 k_extended_keys[16] = {53, 66, 85, 85, 68, 85, 59, 48, 61, 50, 51, 60, 49, 62, 58, 57};

u32 qx_scan_extended_index(u32 scan) {
  switch (scan) {
    case 0x1C: return 96;
    case 0x1D: return 97;
    case 0x38: return 100;
    case 0x47: return 102;
    case 0x48: return 103;
    case 0x49: return 104;
    case 0x4B: return 105;
    case 0x4D: return 106;
    case 0x4F: return 107;
    case 0x50: return 108;
    case 0x51: return 109;
    case 0x52: return 110;
    case 0x53: return 111;
    // Entry 0 of k_scan_keys is no key, so this result can go straight to qx_scan_to_key.
    default: return 0;
  }
}

u32 qx_scan_to_key(u32 scan) {
  if (scan < 89) return k_scan_keys[scan];
  // Codes 89..95 and those above 111 fall through to none. Extended 0x48 arrives as 103, picks
  // entry 7 and gives 48, QX_KEY_UP.
  if (scan >= 96 && scan <= 111) return k_extended_keys[scan - 96];
  return QX_KEY_NONE;
}
