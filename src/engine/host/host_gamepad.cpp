// Gamepads: slots, the XInput-shaped poll over evdev pads, HID reports and their decoders.
#include "engine/host/host_gamepad.h"

#include "engine/host/host_internal.h"
#include "os/core/os_log.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

// evdev codes (linux/input-event-codes.h) the pads use.
static constexpr u16 EV_SYN_TYPE = 0, EV_KEY_TYPE = 1, EV_ABS_TYPE = 3, SYN_REPORT_CODE = 0;

// Slot i holds what gamepad_poll copies to live pad i. A free slot keeps a zeroed state, so its
// connected field reads 0.
struct GamepadSlot {
  u32 in_use;
  PadState state;
};

// device and connected are separate steps: device_added sets device, and the first successful
// query on a rescan sets connected. A connected controller may still have slot -1 while all the
// slots are taken.
struct GamepadController {
  u32 connected;
  i32 slot;
  // The pad's packet number when it was last decoded; while the two are equal, gamepad_poll leaves
  // the slot alone.
  u32 packet;
  u64 device;  // the evdev device, 0 none
  GamepadEvdevState pad;
};

// A HID pad takes its slot only once a report has arrived, so slot stays -1 for a device that is
// open but silent or of an unsupported kind.
struct GamepadHidRecord {
  u64 device;  // 0: free
  u32 kind;
  i32 slot;
};

struct GamepadModule {
  // Lets the next gamepad_poll query controllers that are not connected yet; that poll clears it.
  u32 rescan;
  u32 has_backend;
  GamepadBackend backend;
  GamepadSlot slots[QX_PAD_COUNT];
  GamepadController controllers[GAMEPAD_XINPUT_COUNT];
  GamepadHidRecord hid[GAMEPAD_HID_COUNT];
};

static GamepadModule g_pads;

void gamepad_request_rescan(void) { g_pads.rescan = 1; }

// ---------------------------------------------------------------------------------------------
// Slots

static i32 slot_alloc(void) {
  // The lowest free slot wins. With slots 0, 1 and 2 in use, releasing 1 makes the next pad take
  // 1, while the others keep their places.
  for (u32 i = 0; i < QX_PAD_COUNT; i++) {
    if (g_pads.slots[i].in_use) continue;
    g_pads.slots[i].in_use = 1;
    memset(&g_pads.slots[i].state, 0, sizeof(PadState));
    g_pads.slots[i].state.connected = 1;
    return (i32)i;
  }
  // With no slot free the caller keeps its device open and asks again on a later poll.
  return -1;
}

static void slot_release(i32 slot) {
  // Accepts -1, which controller_drop passes for a connected controller that was still waiting for
  // a slot.
  if (slot < 0 || slot >= (i32)QX_PAD_COUNT) return;
  g_pads.slots[slot].in_use = 0;
  // Clearing the state also drops held buttons and the connected field, so the next copy to the
  // live input shows the pad as gone.
  memset(&g_pads.slots[slot].state, 0, sizeof(PadState));
}

// ---------------------------------------------------------------------------------------------
// Decoders

static void trigger(f32 value, u32 bit, PadState* out) {
  // The bit follows the analog value: 30 / 255 = 0.11765 passes the threshold, 29 / 255 = 0.1137
  // does not.
  if (value > GAMEPAD_TRIGGER_THRESHOLD) out->buttons |= 1u << bit;
}

// -32768 / 32767 would fall just below -1, so that one value is pinned; all the others divide into
// [-1, 1].
static f32 stick(i16 v) { return v == -32768 ? -1.0f : (f32)v / 32767.0f; }

// Rebuilds the whole PadState from the raw state, so nothing of the previous decode remains in the
// slot it writes to.
void gamepad_decode_xinput(const XInputState* s, PadState* out) {
  struct Map {
    u16 xinput;
    u32 bit;
  };
  // The left column holds masks and the right column bit indices, which is why the loop tests one
  // directly and shifts by the other.
  static const Map k_map[15] = {
      {XINPUT_A, QX_PAD_SOUTH},          {XINPUT_B, QX_PAD_EAST},          {XINPUT_X, QX_PAD_WEST},
      {XINPUT_Y, QX_PAD_NORTH},          {XINPUT_LEFT_SHOULDER, QX_PAD_LEFT_SHOULDER},
      {XINPUT_RIGHT_SHOULDER, QX_PAD_RIGHT_SHOULDER},                      {XINPUT_BACK, QX_PAD_BACK},
      {XINPUT_START, QX_PAD_START},      {XINPUT_LEFT_THUMB, QX_PAD_LEFT_STICK},
      {XINPUT_RIGHT_THUMB, QX_PAD_RIGHT_STICK},                            {XINPUT_DPAD_UP, QX_PAD_UP},
      {XINPUT_DPAD_DOWN, QX_PAD_DOWN},   {XINPUT_DPAD_LEFT, QX_PAD_LEFT},  {XINPUT_DPAD_RIGHT, QX_PAD_RIGHT},
      {XINPUT_GUIDE, QX_PAD_GUIDE},
  };
  memset(out, 0, sizeof(*out));
  for (const Map& m : k_map)
    if (s->buttons & m.xinput) out->buttons |= 1u << m.bit;
  out->left_trigger = (f32)s->left_trigger / 255.0f;
  out->right_trigger = (f32)s->right_trigger / 255.0f;
  trigger(out->left_trigger, QX_PAD_LEFT_TRIGGER, out);
  trigger(out->right_trigger, QX_PAD_RIGHT_TRIGGER, out);
  out->left_x = stick(s->thumb_lx);
  out->left_y = stick(s->thumb_ly);
  out->right_x = stick(s->thumb_rx);
  out->right_y = stick(s->thumb_ry);
  out->connected = 1;
}

u32 gamepad_hid_kind(u16 vendor, u16 product) {
  if (vendor != GAMEPAD_SONY_VENDOR) return GAMEPAD_HID_UNSUPPORTED;
  // A Sony product outside these lists still gets a record in device_added, but hid_poll only
  // drains it and never gives it a slot.
  if (product == 0x05C4 || product == 0x09CC || product == 0x0BA0) return GAMEPAD_HID_DS4;
  if (product == 0x0CE6 || product == 0x0DF2) return GAMEPAD_HID_DUALSENSE;
  return GAMEPAD_HID_UNSUPPORTED;
}

// Maps a byte to [-1, 1]: 0 gives -1 and 255 gives 1. No byte gives exactly 0; 127 and 128 land
// about 0.004 to either side.
static f32 hid_x(u8 b) { return ((f32)b - 127.5f) / 127.5f; }
// Negated because the report's Y grows downwards: byte 0 (stick up) gives +1, as an upward stick
// does in the XInput path.
static f32 hid_y(u8 b) { return -((f32)b - 127.5f) / 127.5f; }

bool gamepad_decode_hid(u32 kind, const u8* r, u32 size, PadState* out) {
  // The size test comes first, so r[0] below is readable even when the caller passes an empty
  // report.
  if (kind == GAMEPAD_HID_UNSUPPORTED || size <= 9) return false;
  u32 sticks, buttons, triggers;
  // Each branch picks the offsets of the sticks, buttons and triggers for one report layout; the
  // code after the branches is shared by them.
  if (kind == GAMEPAD_HID_DUALSENSE && (r[0] == 0x31 || (r[0] == 1 && size >= 64))) {
    u32 off = r[0] == 0x31 ? 1 : 0;
    // The last byte read is buttons + 2, at 10 + off, so the report needs 11 + off bytes: 11 for
    // report 1 and 12 for report 0x31.
    if (size < 11 + off) return false;
    sticks = 1 + off, triggers = 5 + off, buttons = 8 + off;
  } else if (kind == GAMEPAD_HID_DS4 && r[0] == 0x11) {
    if (size < 12) return false;
    // The second trigger, at byte 11, is the last one read, hence the minimum of 12 above.
    sticks = 3, buttons = 7, triggers = 10;
  } else if (r[0] == 1) {
    // A DualSense sends report 1 in 10 bytes (Bluetooth's short form) or 64 (USB): a size in
    // between is a cut USB report, whose bytes 5-9 hold no buttons.
    if (size < 10 || (kind == GAMEPAD_HID_DUALSENSE && size > 10)) return false;
    sticks = 1, buttons = 5, triggers = 8;
  } else {
    return false;
  }
  // Written only after the layout and size checks, so a false return leaves the caller's state
  // untouched.
  memset(out, 0, sizeof(*out));
  u8 b0 = r[buttons], b1 = r[buttons + 1], b2 = r[buttons + 2];
  static const u32 k_hat[8] = {
      1u << QX_PAD_UP,
      (1u << QX_PAD_UP) | (1u << QX_PAD_RIGHT),
      1u << QX_PAD_RIGHT,
      (1u << QX_PAD_DOWN) | (1u << QX_PAD_RIGHT),
      1u << QX_PAD_DOWN,
      (1u << QX_PAD_DOWN) | (1u << QX_PAD_LEFT),
      1u << QX_PAD_LEFT,
      (1u << QX_PAD_UP) | (1u << QX_PAD_LEFT),
  };
  // The low four bits are a direction counted clockwise from up, and 8 or more means released. For
  // b0 = 0x21 the hat is 1, up and right, and bit 0x20 adds the south button.
  u32 hat = b0 & 0x0F;
  if (hat < 8) out->buttons |= k_hat[hat];
  if (b0 & 0x10) out->buttons |= 1u << QX_PAD_WEST;
  if (b0 & 0x20) out->buttons |= 1u << QX_PAD_SOUTH;
  if (b0 & 0x40) out->buttons |= 1u << QX_PAD_EAST;
  if (b0 & 0x80) out->buttons |= 1u << QX_PAD_NORTH;
  if (b1 & 0x01) out->buttons |= 1u << QX_PAD_LEFT_SHOULDER;
  if (b1 & 0x02) out->buttons |= 1u << QX_PAD_RIGHT_SHOULDER;
  if (b1 & 0x10) out->buttons |= 1u << QX_PAD_BACK;
  if (b1 & 0x20) out->buttons |= 1u << QX_PAD_START;
  if (b1 & 0x40) out->buttons |= 1u << QX_PAD_LEFT_STICK;
  if (b1 & 0x80) out->buttons |= 1u << QX_PAD_RIGHT_STICK;
  if (b2 & 0x01) out->buttons |= 1u << QX_PAD_GUIDE;
  out->left_trigger = (f32)r[triggers] / 255.0f;
  out->right_trigger = (f32)r[triggers + 1] / 255.0f;
  trigger(out->left_trigger, QX_PAD_LEFT_TRIGGER, out);
  trigger(out->right_trigger, QX_PAD_RIGHT_TRIGGER, out);
  out->left_x = hid_x(r[sticks]);
  out->left_y = hid_y(r[sticks + 1]);
  out->right_x = hid_x(r[sticks + 2]);
  out->right_y = hid_y(r[sticks + 3]);
  out->connected = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// evdev pads in XInput's state shape

void gamepad_evdev_begin(GamepadEvdevState* pad, const GamepadDeviceInfo* info) {
  memset(pad, 0, sizeof(*pad));
  pad->info = *info;
}

// An axis value scaled from its range to [lo, hi]; a range of one value reads `zero`.
static i32 axis_scale(const GamepadAxisRange* r, i32 v, i32 lo, i32 hi, i32 zero) {
  // Also keeps the division below from dividing by zero, as for an axis whose range was never
  // filled in.
  if (r->maximum <= r->minimum) return zero;
  // Out-of-range values are clamped first, so the result stays within [lo, hi] and the callers'
  // casts to i16 and u8 lose nothing.
  if (v < r->minimum) v = r->minimum;
  if (v > r->maximum) v = r->maximum;
  // Half the span is added before dividing, to round to nearest. For a 0..1023 trigger at 512
  // scaled to 0..255: (512 * 255 + 511) / 1023 = 128.
  i64 span = (i64)r->maximum - r->minimum;
  // 64-bit: a range from INT32_MIN to INT32_MAX spans more than an i32 holds.
  return (i32)(lo + (((i64)v - r->minimum) * ((i64)hi - lo) + span / 2) / span);
}

// On a 0..255 axis, 128 scales to -32768 + 128 * 257 = 128, and to -128 when flipped.
static i16 stick_axis(const GamepadEvdevState* pad, u32 axis, i32 v, bool flip) {
  i32 s = axis_scale(&pad->info.axes[axis], v, -32768, 32767, 0);
  // evdev's Y grows downwards, XInput's upwards; the centre stays 0.
  if (flip) s = -s;
  if (s < -32768) s = -32768;
  // Flipping -32768 gives 32768, one more than an i16 holds; without this clamp a stick pushed
  // fully up would wrap to fully down.
  if (s > 32767) s = 32767;
  return (i16)s;
}

static void set_bit16(u16* bits, u16 bit, bool on) { *bits = on ? (u16)(*bits | bit) : (u16)(*bits & ~bit); }

// Events change the running state one field at a time, and the packet number moves only at the
// SYN_REPORT that closes a group. A connected pad's half-received group is therefore not decoded
// until its end arrives.
void gamepad_evdev_apply(GamepadEvdevState* pad, const GamepadEvdevEvent* e) {
  XInputState* s = &pad->state;
  if (e->type == EV_SYN_TYPE && e->code == SYN_REPORT_CODE) {
    s->packet++;
    return;
  }
  if (e->type == EV_KEY_TYPE) {
    u16 bit = 0;
    switch (e->code) {
      case 0x130: bit = XINPUT_A; break;               // BTN_SOUTH
      case 0x131: bit = XINPUT_B; break;               // BTN_EAST
      case 0x134: bit = XINPUT_X; break;               // BTN_WEST
      case 0x133: bit = XINPUT_Y; break;               // BTN_NORTH
      case 0x136: bit = XINPUT_LEFT_SHOULDER; break;   // BTN_TL
      case 0x137: bit = XINPUT_RIGHT_SHOULDER; break;  // BTN_TR
      case 0x13A: bit = XINPUT_BACK; break;            // BTN_SELECT
      case 0x13B: bit = XINPUT_START; break;           // BTN_START
      case 0x13C: bit = XINPUT_GUIDE; break;           // BTN_MODE
      case 0x13D: bit = XINPUT_LEFT_THUMB; break;      // BTN_THUMBL
      case 0x13E: bit = XINPUT_RIGHT_THUMB; break;     // BTN_THUMBR
      case 0x220: bit = XINPUT_DPAD_UP; break;         // BTN_DPAD_UP
      case 0x221: bit = XINPUT_DPAD_DOWN; break;
      case 0x222: bit = XINPUT_DPAD_LEFT; break;
      case 0x223: bit = XINPUT_DPAD_RIGHT; break;
      default: return;
    }
    // evdev sends 1 for a press, 2 for autorepeat and 0 for a release, so anything but 0 counts as
    // held.
    set_bit16(&s->buttons, bit, e->value != 0);
    return;
  }
  if (e->type != EV_ABS_TYPE) return;
  switch (e->code) {
    case 0x00: s->thumb_lx = stick_axis(pad, GAMEPAD_AXIS_LX, e->value, false); break;  // ABS_X
    case 0x01: s->thumb_ly = stick_axis(pad, GAMEPAD_AXIS_LY, e->value, true); break;   // ABS_Y (down positive)
    case 0x03: s->thumb_rx = stick_axis(pad, GAMEPAD_AXIS_RX, e->value, false); break;  // ABS_RX
    case 0x04: s->thumb_ry = stick_axis(pad, GAMEPAD_AXIS_RY, e->value, true); break;   // ABS_RY
    case 0x02: s->left_trigger = (u8)axis_scale(&pad->info.axes[GAMEPAD_AXIS_LT], e->value, 0, 255, 0); break;   // ABS_Z
    case 0x05: s->right_trigger = (u8)axis_scale(&pad->info.axes[GAMEPAD_AXIS_RT], e->value, 0, 255, 0); break;  // ABS_RZ
    case 0x10:  // ABS_HAT0X
      // One hat value drives both opposite bits: -1 sets left and clears right, 0 clears both. A
      // jump from -1 to 1 thus leaves no stale direction.
      set_bit16(&s->buttons, XINPUT_DPAD_LEFT, e->value < 0);
      set_bit16(&s->buttons, XINPUT_DPAD_RIGHT, e->value > 0);
      break;
    case 0x11:  // ABS_HAT0Y
      set_bit16(&s->buttons, XINPUT_DPAD_UP, e->value < 0);
      set_bit16(&s->buttons, XINPUT_DPAD_DOWN, e->value > 0);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Devices

static GamepadHidRecord* hid_find(u64 device) {
  // Searching for 0 finds the first free record, which gamepad_hid_device relies on; callers with
  // a device id must rule out 0 themselves.
  for (u32 i = 0; i < GAMEPAD_HID_COUNT; i++)
    if (g_pads.hid[i].device == device) return &g_pads.hid[i];
  return nullptr;
}

// Finds the HID record of a device, creating it when asked (none free: null).
static GamepadHidRecord* gamepad_hid_device(u64 device, bool create, const GamepadDeviceInfo* info) {
  GamepadHidRecord* r = hid_find(device);
  // A device that is already known keeps its record, kind and slot when it is announced again.
  if (r || !create) return r;
  r = hid_find(0);
  if (!r) return nullptr;
  r->device = device;
  r->kind = gamepad_hid_kind(info->vendor, info->product);
  r->slot = -1;
  return r;
}

// Sorts a new device into the HID or the controller table, and closes it in the backend when it is
// not wanted or its table is full. No slot is given here; that waits for gamepad_poll.
static void device_added(u64 id) {
  GamepadBackend* b = &g_pads.backend;
  GamepadDeviceInfo info;
  memset(&info, 0, sizeof(info));
  // The device can be gone between its announcement and this call; then there is nothing to
  // record.
  if (!b->info(b->user, id, &info)) return;
  if (info.family == GAMEPAD_FAMILY_HID) {
    if (!gamepad_hid_device(id, true, &info)) b->close(b->user, id);
    return;
  }
  // Sony pads are read from hidraw only.
  if (info.vendor == GAMEPAD_SONY_VENDOR) {
    b->close(b->user, id);
    return;
  }
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++) {
    GamepadController* c = &g_pads.controllers[i];
    // The same id again is not closed, since the existing controller is still reading from it.
    if (c->device == id) return;
  }
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++) {
    GamepadController* c = &g_pads.controllers[i];
    if (c->device || c->connected) continue;
    c->device = id;
    c->slot = -1;
    gamepad_evdev_begin(&c->pad, &info);
    return;
  }
  b->close(b->user, id);
}

// Works on an empty controller too, so gamepad_shutdown can call it for the whole table. The
// device is closed and the slot released before the fields naming them are reset.
static void controller_drop(GamepadController* c) {
  if (c->device) g_pads.backend.close(g_pads.backend.user, c->device);
  if (c->connected) slot_release(c->slot);
  c->connected = 0;
  c->slot = -1;
  c->device = 0;
}

// Needs a record in use, as it closes r->device without a test. The caller must not go on using
// the record, which is free afterwards.
static void hid_drop(GamepadHidRecord* r) {
  g_pads.backend.close(g_pads.backend.user, r->device);
  if (r->slot >= 0) slot_release(r->slot);
  memset(r, 0, sizeof(*r));
  // Zero is a real slot, so the cleared record needs -1 to mean none.
  r->slot = -1;
}

static void device_removed(u64 id) {
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++)
    if (g_pads.controllers[i].device == id) controller_drop(&g_pads.controllers[i]);
  // Id 0 would match a free record and hand it to hid_drop.
  GamepadHidRecord* r = id ? hid_find(id) : nullptr;
  if (r) hid_drop(r);
}

// ---------------------------------------------------------------------------------------------
// Module

void gamepad_init(const GamepadBackend* backend) {
  memset(&g_pads, 0, sizeof(g_pads));
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++) g_pads.controllers[i].slot = -1;
  for (u32 i = 0; i < GAMEPAD_HID_COUNT; i++) g_pads.hid[i].slot = -1;
  g_pads.backend = backend ? *backend : gamepad_system_backend();
  // A missing enumerate callback marks the whole backend as unusable; gamepad_system_backend
  // returns such a record when it gets no udev context.
  g_pads.has_backend = g_pads.backend.enumerate != nullptr;
  if (!g_pads.has_backend) {
    LOG_WARN("entrypoint", "gamepad: the device list is unavailable, gamepads disabled");
    return;
  }
  u64 ids[32];
  u32 n = g_pads.backend.enumerate(g_pads.backend.user, ids, 32);
  for (u32 i = 0; i < n; i++) device_added(ids[i]);
  // The devices added above are not connected yet, and the first poll queries them only with this
  // flag set.
  g_pads.rescan = 1;
}

// A second call returns at once, because has_backend is cleared at the end. The released slots are
// zeroed, so later polls publish disconnected pads.
void gamepad_shutdown(void) {
  if (!g_pads.has_backend) return;
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++) controller_drop(&g_pads.controllers[i]);
  for (u32 i = 0; i < GAMEPAD_HID_COUNT; i++)
    if (g_pads.hid[i].device) hid_drop(&g_pads.hid[i]);
  g_pads.has_backend = 0;
}

// Gives -1 also for a known device that has no slot yet: a controller not yet polled or still
// waiting, or a HID pad without a report.
i32 gamepad_slot_of(u64 id) {
  for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++)
    if (g_pads.controllers[i].device == id && g_pads.controllers[i].connected) return g_pads.controllers[i].slot;
  GamepadHidRecord* r = id ? hid_find(id) : nullptr;
  return r ? r->slot : -1;
}

// One controller's state query: read what its node has. False when it has no device or is gone.
static bool controller_query(GamepadController* c) {
  if (!c->device) return false;
  GamepadBackend* b = &g_pads.backend;
  GamepadEvdevEvent events[64];
  for (;;) {
    i32 n = b->read_events(b->user, c->device, events, 64);
    if (n < 0) return false;
    for (i32 i = 0; i < n; i++) gamepad_evdev_apply(&c->pad, &events[i]);
    // A full batch may have more behind it, a short one means the node is drained: 150 waiting
    // events come as 64, 64 and 22.
    if (n < 64) break;
  }
  return true;
}

static void hid_poll(GamepadHidRecord* r) {
  GamepadBackend* b = &g_pads.backend;
  // Two buffers are used in turn, so the final read, which finds nothing, goes to the other buffer
  // and can't touch the last good report.
  u8 report[2][256];
  i32 last = -1, size = 0;
  // Drain; decode only the last report.
  for (;;) {
    i32 n = b->read_report(b->user, r->device, report[(last + 1) & 1], sizeof(report[0]));
    if (n < 0) {
      hid_drop(r);
      return;
    }
    if (n == 0) break;
    last = (last + 1) & 1;
    size = n;
  }
  // Unsupported pads leave only after the drain, so their reports don't pile up unread.
  if (last < 0 || r->kind == GAMEPAD_HID_UNSUPPORTED) return;
  // A pad that finds no slot free tries again on the next poll that brings it a report.
  if (r->slot < 0) {
    r->slot = slot_alloc();
    if (r->slot < 0) return;
  }
  PadState state;
  // An ignored report leaves the slot as it was instead of blanking the pad.
  if (gamepad_decode_hid(r->kind, report[last], (u32)size, &state)) g_pads.slots[r->slot].state = state;
}

// Hot-plug changes come first, then controllers, then HID pads, and the slots are copied last so
// the frame sees this poll's results. When both families have new pads in one poll, controllers
// therefore get the free slots first.
void gamepad_poll(void) {
  if (g_pads.has_backend) {
    GamepadBackend* b = &g_pads.backend;
    u64 id = 0;
    // Takes at most 64 changes in one poll; the rest stay in the backend for the next.
    for (u32 guard = 0; guard < 64; guard++) {
      u32 change = b->monitor(b->user, &id);
      if (!change) break;
      if (change == 1) device_added(id);
      else device_removed(id);
      g_pads.rescan = 1;
    }
    // Read after the hot-plug loop, so a controller added there is queried in this same poll, and
    // cleared so that one request causes one rescan.
    bool rescan = g_pads.rescan != 0;
    g_pads.rescan = 0;
    for (u32 i = 0; i < GAMEPAD_XINPUT_COUNT; i++) {
      GamepadController* c = &g_pads.controllers[i];
      if (!c->connected && !rescan) continue;
      if (!controller_query(c)) {
        if (c->connected || c->device) controller_drop(c);
        continue;
      }
      bool was = c->connected != 0;
      c->connected = 1;
      // A connected pad without a slot comes here every poll, so it takes over as soon as another
      // pad leaves.
      if (c->slot < 0) {
        c->slot = slot_alloc();
        if (c->slot < 0) continue;
        // Forces a decode into the new slot even if the pad's packet number has not moved.
        was = false;
      }
      if (!was || c->pad.state.packet != c->packet) gamepad_decode_xinput(&c->pad.state, &g_pads.slots[c->slot].state);
      c->packet = c->pad.state.packet;
    }
    for (u32 i = 0; i < GAMEPAD_HID_COUNT; i++)
      if (g_pads.hid[i].device) hid_poll(&g_pads.hid[i]);
  }
  // Runs without a backend too, so the live pads then show the empty slots.
  for (u32 i = 0; i < QX_PAD_COUNT; i++) g_qx.live_input.pads[i] = g_pads.slots[i].state;
}

// ---------------------------------------------------------------------------------------------
// Scripted backend

void gamepad_script_add(GamepadScript* s, u64 id, const GamepadDeviceInfo* info, i32 fd) {
  if (s->count == GAMEPAD_SCRIPT_DEVICES) return;
  s->devices[s->count++] = GamepadScriptDevice{id, *info, fd};
  if (s->change_count < GAMEPAD_SCRIPT_DEVICES * 2) s->changes[s->change_count++] = id;
}

// The pointer holds only until the next gamepad_script_remove, which moves the last device into
// the gap.
static GamepadScriptDevice* script_find(GamepadScript* s, u64 id) {
  for (u32 i = 0; i < s->count; i++)
    if (s->devices[i].id == id) return &s->devices[i];
  return nullptr;
}

void gamepad_script_remove(GamepadScript* s, u64 id) {
  GamepadScriptDevice* d = script_find(s, id);
  if (!d) return;
  if (d->fd >= 0) close(d->fd);
  *d = s->devices[--s->count];
  // Bit 63 marks a removal, so device ids must leave it clear: removing id 5 queues
  // 0x8000000000000005.
  if (s->change_count < GAMEPAD_SCRIPT_DEVICES * 2) s->changes[s->change_count++] = id | (1ull << 63);
}

static u32 script_enumerate(void* user, u64* ids, u32 capacity) {
  GamepadScript* s = (GamepadScript*)user;
  u32 n = 0;
  for (; n < s->count && n < capacity; n++) ids[n] = s->devices[n].id;
  s->change_count = 0;  // the devices present now are listed, not announced again
  return n;
}

// Hands out the oldest change first, so a device added and removed between two polls is still seen
// in that order; script_info then fails for the add and nothing is recorded.
static u32 script_monitor(void* user, u64* id) {
  GamepadScript* s = (GamepadScript*)user;
  if (!s->change_count) return 0;
  u64 c = s->changes[0];
  memmove(s->changes, s->changes + 1, (s->change_count - 1) * sizeof(u64));
  s->change_count--;
  *id = c & ~(1ull << 63);
  return (c >> 63) ? 2 : 1;
}

static bool script_info(void* user, u64 id, GamepadDeviceInfo* out) {
  GamepadScriptDevice* d = script_find((GamepadScript*)user, id);
  if (!d) return false;
  *out = d->info;
  return true;
}

// struct input_event on x86-64: a 16-byte time stamp, then type, code and value.
static constexpr u32 GAMEPAD_INPUT_EVENT_SIZE = 24;

// Reads whole input_event records from a non-blocking descriptor.
static i32 evdev_read_records(i32 fd, GamepadEvdevEvent* out, u32 capacity) {
  u8 buffer[64 * GAMEPAD_INPUT_EVENT_SIZE];
  // The local buffer holds 64 records, so a larger request is cut to that instead of overrunning
  // it.
  if (capacity > 64) capacity = 64;
  ssize_t n;
  do n = read(fd, buffer, capacity * GAMEPAD_INPUT_EVENT_SIZE);
  while (n < 0 && errno == EINTR);
  // An empty non-blocking descriptor is no error and gives 0; other failures give -1, on which the
  // pollers drop the device.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  // Counts whole records only: 72 bytes give 3.
  u32 count = (u32)n / GAMEPAD_INPUT_EVENT_SIZE;
  for (u32 i = 0; i < count; i++) {
    const u8* r = buffer + i * GAMEPAD_INPUT_EVENT_SIZE;
    memcpy(&out[i].type, r + 16, 2);
    memcpy(&out[i].code, r + 18, 2);
    memcpy(&out[i].value, r + 20, 4);
  }
  return (i32)count;
}

static i32 report_read(i32 fd, u8* out, u32 capacity) {
  ssize_t n;
  do n = read(fd, out, capacity);
  while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return (i32)n;
}

// The -1 for an id no longer in the script makes controller_query fail, and the controller is
// dropped.
static i32 script_read_events(void* user, u64 id, GamepadEvdevEvent* out, u32 capacity) {
  GamepadScriptDevice* d = script_find((GamepadScript*)user, id);
  if (!d) return -1;
  return evdev_read_records(d->fd, out, capacity);
}

static i32 script_read_report(void* user, u64 id, u8* out, u32 capacity) {
  GamepadScriptDevice* d = script_find((GamepadScript*)user, id);
  if (!d) return -1;
  return report_read(d->fd, out, capacity);
}

// The descriptor stays with the script, and gamepad_script_remove closes it; closing here as well
// would close it twice.
static void script_close(void* user, u64 id) {}

// The backend keeps the script's pointer, so the script must outlive the module's use of it.
GamepadBackend gamepad_script_backend(GamepadScript* s) {
  GamepadBackend b;
  b.user = s;
  b.enumerate = script_enumerate;
  b.monitor = script_monitor;
  b.info = script_info;
  b.read_events = script_read_events;
  b.read_report = script_read_report;
  b.close = script_close;
  return b;
}

// The system backend shares the record readers.
i32 gamepad_evdev_read_fd(i32 fd, GamepadEvdevEvent* out, u32 capacity) { return evdev_read_records(fd, out, capacity); }
i32 gamepad_report_read_fd(i32 fd, u8* out, u32 capacity) { return report_read(fd, out, capacity); }
