// Building the input snapshot from a frame's events.
#include "engine/input/input_snapshot.h"

#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

// Turns a frame's raw events and gamepad states into a snapshot of held state and one-frame edges.
// input_update clears the old edges, applies the events in order, lets keys and touches go on lost
// focus, merges the pads and finally lets a touch take over the pointer and left mouse button.
// Held state carries over from one update to the next, so a snapshot is initialised once and then
// updated once per frame. Separate helpers check recording headers and look up shortcut labels.
void input_system_init(InputSnapshot* s) {
  memset(s, 0, sizeof(*s));
  s->active_device = INPUT_DEVICE_MOUSE_KEYBOARD;
}

static void input_device_becomes(InputSnapshot* s, i32 device) {
  // Switching away and back within one update ends on the old device but leaves the flag set.
  if (s->active_device != device) s->device_changed = 1;
  s->active_device = device;
}

static void input_key_reset(KeyState* k) {
  // A released key still reads as down during the frame of its release; it drops here, at the
  // start of the next update.
  if (k->released) k->down = 0;
  k->pressed = 0;
  k->released = 0;
}

static TouchSlot* input_touch_find(InputSnapshot* s, i32 id) {
  for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++)
    if (s->touches[i].active && s->touches[i].id == id) return &s->touches[i];
  return nullptr;
}

static void input_touch_event(InputSnapshot* s, const InputEvent* e, f32 time) {
  i32 id = (i32)e->a;
  f32 x = input_bits_f32(e->b), y = input_bits_f32(e->c);
  if (e->kind == INPUT_EVENT_TOUCH_BEGIN) {
    TouchSlot* t = nullptr;
    // An ended touch stays active until the next reset, so its slot is not reused within the same
    // frame.
    for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++)
      if (!s->touches[i].active) {
        t = &s->touches[i];
        break;
      }
    if (!t) {
      LOG_INFO("engine", "too many concurrent touches, max %. skipping touch id %", INPUT_TOUCH_SLOTS, id);
      return;
    }
    *t = TouchSlot{};
    t->id = id;
    t->active = 1;
    t->began = 1;
    t->start_time = t->time = time;
    t->start_x = t->x = t->prev_x = x;
    t->start_y = t->y = t->prev_y = y;
    return;
  }
  TouchSlot* t = input_touch_find(s, id);
  // Later moves and the end of a touch that was skipped for want of a slot find nothing here and
  // are ignored.
  if (!t) return;
  if (e->kind == INPUT_EVENT_TOUCH_END) t->ended = 1;
  t->prev_x = t->x;
  t->prev_y = t->y;
  t->time = time;
  t->x = x;
  t->y = y;
}

// The previous frame's edges, wheel, characters and text cleared; ended touches freed.
static void input_reset_edges(InputSnapshot* s) {
  for (u32 k = 0; k < QX_KEY_COUNT; k++) input_key_reset(&s->keys[k]);
  for (u32 p = 0; p < QX_PAD_COUNT; p++)
    for (u32 b = 0; b < QX_PAD_BUTTON_COUNT; b++) input_key_reset(&s->pads[p].buttons[b]);
  s->wheel_x = s->wheel_y = 0;
  s->char_count = 0;
  s->text_set = 0;
  for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++) {
    TouchSlot* t = &s->touches[i];
    if (!t->active && !t->ended) continue;
    t->prev_x = t->x;
    t->prev_y = t->y;
    t->began = 0;
    if (t->ended) t->active = t->ended = 0;
  }
  s->device_changed = 0;
}

// The frame's events in order: keys, wheel, characters, text and touches.
static void input_apply_events(InputSnapshot* s, const InputEvents* ev, f32 time) {
  // Keeps the loop inside the array even if event_count is larger.
  u32 count = ev->event_count < INPUT_EVENTS_MAX ? ev->event_count : INPUT_EVENTS_MAX;
  for (u32 i = 0; i < count; i++) {
    const InputEvent* e = &ev->events[i];
    switch (e->kind) {
      case INPUT_EVENT_KEY_DOWN:
        if (e->a < QX_KEY_COUNT) {
          // Counts every press of the frame: a key tapped twice within one slow frame (released
          // and pressed again) is two presses and ends held, not none. A repeat while held is no
          // press.
          KeyState* k = &s->keys[e->a];
          if (!k->down || k->released) k->pressed++;
          k->down = 1;
          // If the release stayed set, the next input_key_reset would drop a key that is held
          // again.
          k->released = 0;
        }
        // Reached for out-of-range codes too, so a key without a code still makes mouse and
        // keyboard the active device.
        input_device_becomes(s, INPUT_DEVICE_MOUSE_KEYBOARD);
        break;
      case INPUT_EVENT_KEY_UP:
        // Copying the held state means that a key-up for a key that was not down gives no release
        // edge.
        if (e->a < QX_KEY_COUNT) s->keys[e->a].released = s->keys[e->a].down;
        input_device_becomes(s, INPUT_DEVICE_MOUSE_KEYBOARD);
        break;
      case INPUT_EVENT_WHEEL:
        s->wheel_x = input_bits_f32(e->a);
        s->wheel_y = input_bits_f32(e->b);
        input_device_becomes(s, INPUT_DEVICE_MOUSE_KEYBOARD);
        break;
      case INPUT_EVENT_CHAR:
        if (s->char_count < INPUT_CHARS_MAX) s->chars[s->char_count++] = e->a;
        else LOG_WARN("engine", "Character buffer overflow, max %. Skipping char with codepoint %", INPUT_CHARS_MAX, e->a);
        break;
      case INPUT_EVENT_TEXT: {
        const char* text = input_event_text(e);
        u32 n = 0;
        // The bytes are copied below, so the event's pointer is not needed after this update. Null
        // text still sets text_set, with an empty string; longer text is cut at 1023 bytes.
        if (text)
          while (n < INPUT_TEXT_SIZE - 1 && text[n]) n++;
        if (n) memcpy(s->text, text, n);
        s->text[n] = 0;
        s->text_value = (i32)e->c;
        s->text_set = 1;
        break;
      }
      case INPUT_EVENT_TOUCH_BEGIN:
      case INPUT_EVENT_TOUCH_END:
      case INPUT_EVENT_TOUCH_MOVE:
        input_touch_event(s, e, time);
        input_device_becomes(s, INPUT_DEVICE_TOUCH);
        break;
      default:
        break;
    }
  }
}

// Focus lost: everything held is let go.
static void input_release_all(InputSnapshot* s) {
  // Runs after the events, so a key pressed in the very frame that lost focus is released too.
  // Pads are left alone, since input_update_pads follows their reported state.
  for (u32 k = 0; k < QX_KEY_COUNT; k++)
    if (s->keys[k].down) s->keys[k].released = 1;
  for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++)
    if (s->touches[i].active) {
      s->touches[i].ended = 1;
      // Without this, input_touch_pointer would press the button for a touch that started in this
      // same frame.
      s->touches[i].began = 0;
    }
}

// Gamepads: connection edges, buttons, sticks and triggers; a pad pressed or pushed becomes the
// active device.
static void input_update_pads(InputSnapshot* s, const InputEvents* ev) {
  for (u32 p = 0; p < QX_PAD_COUNT; p++) {
    const PadState* src = &ev->pads[p];
    PadInput* pad = &s->pads[p];
    i32 connected = src->connected ? 1 : 0;
    // Both edges compare with the previous connection state, so they must be computed before it is
    // overwritten.
    pad->connected_now = connected && !pad->connected;
    pad->disconnected_now = !connected && pad->connected;
    pad->connected = connected;
    bool newly = false;
    for (u32 b = 0; b < QX_PAD_BUTTON_COUNT; b++) {
      KeyState* k = &pad->buttons[b];
      // For a disconnected pad each button takes the other branch, so the held ones still get a
      // release edge.
      if (connected && (src->buttons >> b) & 1) {
        if (!k->down) {
          k->down = 1;
          k->pressed = 1;
          newly = true;
        }
      } else if (k->down) {
        k->released = 1;
      }
    }
    if (connected) {
      pad->left_x = src->left_x;
      pad->left_y = src->left_y;
      pad->right_x = src->right_x;
      pad->right_y = src->right_y;
      pad->left_trigger = src->left_trigger;
      pad->right_trigger = src->right_trigger;
    } else {
      pad->left_x = pad->left_y = pad->right_x = pad->right_y = 0;
      pad->left_trigger = pad->right_trigger = 0;
    }
    // Measured after the zeroing above, so a disconnected pad cannot become active through old
    // stick values.
    f32 left = sqrtf(pad->left_x * pad->left_x + pad->left_y * pad->left_y);
    f32 right = sqrtf(pad->right_x * pad->right_x + pad->right_y * pad->right_y);
    // The length counts, not the single axes: 0.2 on both gives about 0.28, which is above 0.25. A
    // button counts only when newly pressed, a stick for as long as it is pushed. With several
    // pads in use, the highest index ends up in last_pad.
    if (newly || left > INPUT_STICK_ACTIVE || right > INPUT_STICK_ACTIVE) {
      input_device_becomes(s, INPUT_DEVICE_GAMEPAD);
      s->last_pad = (i32)p;
    }
  }
}

// A touch stands in for the left mouse button: the touch that holds the pointer moves it and
// lets the button go when it ends; else the first unclaimed touch takes the pointer.
static void input_touch_pointer(InputSnapshot* s) {
  KeyState* left = &s->keys[QX_KEY_MOUSE_LEFT];
  if (s->touch_pointer) {
    TouchSlot* t = input_touch_find(s, s->touch_pointer_id);
    if (t && !t->claimed) {
      s->pointer_x = t->x;
      s->pointer_y = t->y;
      if (t->ended) {
        if (left->down) left->released = 1;
        s->touch_pointer = 0;
      }
      return;
    }
    // The touch is gone or a consumer claimed it. The button is cleared without a release edge, so
    // readers do not see the press end, and another touch may take the pointer below.
    left->down = left->pressed = left->released = 0;
    s->touch_pointer = 0;
  }
  for (u32 i = 0; i < INPUT_TOUCH_SLOTS; i++) {
    TouchSlot* t = &s->touches[i];
    if (!(t->active || t->ended) || t->claimed) continue;
    s->pointer_x = t->x;
    s->pointer_y = t->y;
    if (t->began && !left->down) {
      left->down = 1;
      left->pressed = 1;
      // A tap that began and ended within one frame gives press and release together and does not
      // keep the pointer for the next update.
      s->touch_pointer = !t->ended;
      s->touch_pointer_id = t->id;
    }
    if (t->ended && left->down) left->released = 1;
    break;
  }
}

void input_update(InputSnapshot* s, const InputEvents* ev, f32 time) {
  input_reset_edges(s);
  // Comes before the events so that a touch in the same frame wins over motion; pads are handled
  // later and win over both.
  if (ev->motion_x != 0 || ev->motion_y != 0) input_device_becomes(s, INPUT_DEVICE_MOUSE_KEYBOARD);
  input_apply_events(s, ev, time);
  if (ev->focus_lost) input_release_all(s);
  input_update_pads(s, ev);
  // Pointer and motion.
  s->pointer_x = ev->pointer_x;
  s->pointer_y = ev->pointer_y;
  s->motion_x = ev->motion_x;
  s->motion_y = ev->motion_y;
  // Must follow the pointer assignments above, which would otherwise overwrite the touch position.
  input_touch_pointer(s);
}

u32 qx_replay_header_lanes(const u8* header, u32 size) {
  // Checked first, so the reads at offsets 4 and 20 stay inside the header.
  if (size != INPUT_RECORDING_HEADER_SIZE) return 0;
  if (memcmp(header, INPUT_RECORDING_MAGIC, 4) != 0) return 0;
  u32 version, lanes;
  memcpy(&version, header + 4, 4);
  memcpy(&lanes, header + 20, 4);
  if (version != 3 && version != 4) return 0;
  return lanes;
}

u32 qx_replay_open(const char* path) {
  if (!path) return 0;
  u8 header[INPUT_RECORDING_HEADER_SIZE];
  u32 n = os_read_file_range(path, 0, INPUT_RECORDING_HEADER_SIZE, header);
  // Passing the count actually read rejects a short file before the unfilled part of the buffer is
  // looked at.
  return qx_replay_header_lanes(header, n);
}

u32 input_key_for_label(const u8* labels, u32 code) {
  // Entries hold the key code plus one so that 0 can mean no entry: an entry of 17 gives key 16.
  // In the other cases the code comes back unchanged.
  if (labels && code < QX_KEY_COUNT && labels[code]) return (u32)labels[code] - 1;
  return code;
}
