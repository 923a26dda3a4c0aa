// The X11 window: Xlib for the window, XInput 2 raw events for mouse and keyboard, xkbcommon on
// the server's keymap for characters and the layout's labels, Xft.dpi for the DPI, XRandR to keep
// a restored window on an output. Every X event becomes messages in the pump's raw form.
//
// X11 stands in for the Windows messages: WM_DELETE_WINDOW is the close message, FocusIn and
// FocusOut the activation, ConfigureNotify the size; the window manager's _NET_WM_STATE gives the
// show state, _NET_FRAME_EXTENTS the borders and _NET_WORKAREA the work area. There is no
// end-of-move event: the placement is saved once ConfigureNotify has been quiet for 0.5 s.
#include "engine/host/host_window.h"

#include "engine/host/host_internal.h"
#include "lib/base/base_string.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_log.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <stdlib.h>
#include <string.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

// x11_next reads X events only while this ring is empty, so it has to hold no more than the
// messages of one event: at most four (a repeated key, the Alt+F4 system key and a surrogate
// pair).
static constexpr u32 X11_QUEUE = 64;
static constexpr u32 X11_DEVICE_CACHE = 16;

// The remembered answer of XIQueryDevice for one device id, so that motion events need not make a
// server round trip every time.
struct X11DeviceMode {
  i32 id;
  u32 absolute;
};

// The connection, its one window and the message ring. qx_x11_open and qx_x11_close zero it as a
// whole, which is why the frameless flag, set before the window is made, lives outside it.
struct X11State {
  Display* dpy;
  Window root, window;
  i32 screen;
  // Filled by qx_x11_register_raw_input; x11_event compares it with the extension of a generic
  // event to recognise XInput events.
  i32 xi_opcode;
  // -1 while no XKB events are selected; x11_event tests for that before comparing event types.
  i32 xkb_event_base;
  Atom wm_protocols, wm_delete, net_wm_state, net_wm_state_hidden, net_wm_state_max_v, net_wm_state_max_h,
      net_frame_extents, net_workarea, net_wm_name, utf8_string, resource_manager, motif_wm_hints, net_wm_moveresize;
  u32 press_region;  // kind of the title region a held button 1 was pressed in (0 none)
  u32 dpi;
  u32 focused;
  u32 mapped;
  // The X server refuses the input focus to a window that is not viewable, so the wish to activate
  // waits here for MapNotify.
  u32 activate_on_map;
  i32 pending_show;        // a show command waiting for the map (iconify, maximise)
  u32 width, height;       // client size
  i32 x, y;                // client position on the root
  QxRect normal;           // the last window rectangle while neither maximised nor minimised
  // 0 means that no move or size is waiting to be reported as ended.
  u64 configure_ns;        // the last ConfigureNotify not yet followed by a save
  QxWinMessage queue[X11_QUEUE];
  u32 head, count;
  X11DeviceMode devices[X11_DEVICE_CACHE];
  u32 device_count;
  xkb_context* xkb;
  xkb_keymap* keymap;
  xkb_state* state;
  i32 xkb_device;
};

static X11State g_x11;
// No frame from the window manager: the UI draws the title bar (set before the window is made).
static u32 g_x11_frameless;

// Extended set-1 codes by evdev code 96..111 (0: none).
static const u8 k_x11_extended[16] = {0x1C, 0x1D, 0, 0, 0x38, 0, 0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53};

// Appends to the ring; when it is full the new message is dropped and the queued ones keep their
// order. With head 62 and count 3 the message goes to slot (62 + 3) % 64 = 1.
static void x11_push(const QxWinMessage* m) {
  if (g_x11.count == X11_QUEUE) return;
  g_x11.queue[(g_x11.head + g_x11.count) % X11_QUEUE] = *m;
  g_x11.count++;
}

// Zeroes the whole message, because callers fill in just the fields of their kind and the rest
// must read 0.
static QxWinMessage x11_msg(u32 kind) {
  QxWinMessage m;
  memset(&m, 0, sizeof(m));
  m.kind = kind;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Properties

// Reads a property of 32-bit items into `out` (longs on the wire); the count read.
static u32 x11_cardinals(Window w, Atom property, Atom type, long* out, u32 capacity) {
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so `capacity` is also the number of items asked for. A
  // property that does not exist yields null data and ends in the return of 0.
  if (XGetWindowProperty(g_x11.dpy, w, property, 0, capacity, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return 0;
  }
  u32 n = 0;
  // Xlib hands over 32-bit items as an array of C longs, 8 bytes apart on 64-bit Linux, hence the
  // cast to long. Slots of `out` past the count read are left as the caller set them.
  if (format == 32)
    for (; n < count && n < capacity; n++) out[n] = ((long*)data)[n];
  XFree(data);
  return n;
}

// The window's _NET_WM_STATE: bit 0 hidden, bit 1 maximised (both directions).
static u32 x11_wm_state(void) {
  long atoms[16];
  u32 n = x11_cardinals(g_x11.window, g_x11.net_wm_state, XA_ATOM, atoms, 16);
  u32 hidden = 0, mv = 0, mh = 0;
  for (u32 i = 0; i < n; i++) {
    if ((Atom)atoms[i] == g_x11.net_wm_state_hidden) hidden = 1;
    if ((Atom)atoms[i] == g_x11.net_wm_state_max_v) mv = 1;
    if ((Atom)atoms[i] == g_x11.net_wm_state_max_h) mh = 1;
  }
  // A window maximised in one direction counts as normal. Hidden with both maximised atoms gives
  // 3, which x11_get_placement reads as minimised from the maximised state.
  return hidden | ((mv && mh) ? 2u : 0u);
}

// Xft.dpi of the root window's resources, else 96.
static u32 x11_read_dpi(void) {
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  u32 dpi = 96;
  if (XGetWindowProperty(g_x11.dpy, g_x11.root, g_x11.resource_manager, 0, 1 << 16, False, XA_STRING, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    const char* s = (const char*)data;
    // Compares at line starts, so the name inside another resource's line does not match. Xlib
    // adds a zero byte after the property data, which lets the string functions stop at its end.
    for (const char* line = s; line && *line;) {
      if (strncmp(line, "Xft.dpi:", 8) == 0) {
        f64 v = strtod(line + 8, nullptr);
        // Rounds to the nearest whole DPI, so 143.6 becomes 144. A value outside 24 to 960, or
        // text that is no number, leaves 96; the search ends at the first Xft.dpi line either way.
        if (v >= 24 && v <= 960) dpi = (u32)(v + 0.5);
        break;
      }
      line = strchr(line, '\n');
      if (line) line++;
    }
    XFree(data);
  }
  return dpi;
}

// Frame extents: left, right, top, bottom (0 without a window manager).
static void x11_extents(long out[4]) {
  // x11_cardinals leaves unread slots untouched, so the zeroes set here are the result when the
  // property is missing.
  out[0] = out[1] = out[2] = out[3] = 0;
  x11_cardinals(g_x11.window, g_x11.net_frame_extents, XA_CARDINAL, out, 4);
}

// Asks the server where the client's corner lies on the root. The coordinates in a ConfigureNotify
// can be relative to the window manager's frame, so they would not do. On failure the last
// position stays.
static void x11_update_position(void) {
  Window child;
  int x = 0, y = 0;
  if (XTranslateCoordinates(g_x11.dpy, g_x11.window, g_x11.root, 0, 0, &x, &y, &child)) {
    g_x11.x = x;
    g_x11.y = y;
  }
}

// Adds the borders to the cached client position and size; callers run x11_update_position first.
// A 1280 x 720 client at (100, 130) with borders left 2, right 2, top 28, bottom 2 gives 98, 102,
// 1382, 852.
static QxRect x11_window_rect_now(void) {
  long e[4];
  x11_extents(e);
  return QxRect{g_x11.x - (i32)e[0], g_x11.y - (i32)e[2], g_x11.x + (i32)g_x11.width + (i32)e[1],
                g_x11.y + (i32)g_x11.height + (i32)e[3]};
}

// ---------------------------------------------------------------------------------------------
// Keyboard map

static void x11_keymap_load(void) {
  // No context means that x11_keyboard_open found no XKB or could not make one; the keymap then
  // stays null and the lookups give up early.
  if (!g_x11.xkb) return;
  xcb_connection_t* c = XGetXCBConnection(g_x11.dpy);
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(g_x11.xkb, c, g_x11.xkb_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return;
  // The new keymap and its state are both complete before the old pair is released, so a failure
  // at either step leaves the previous layout working.
  xkb_state* state = xkb_x11_state_new_from_device(keymap, c, g_x11.xkb_device);
  if (!state) {
    xkb_keymap_unref(keymap);
    return;
  }
  if (g_x11.state) xkb_state_unref(g_x11.state);
  if (g_x11.keymap) xkb_keymap_unref(g_x11.keymap);
  g_x11.keymap = keymap;
  g_x11.state = state;
}

static void x11_keyboard_open(void) {
  xcb_connection_t* c = XGetXCBConnection(g_x11.dpy);
  // The XKB extension is set up twice on the same connection: here on the XCB side, which
  // xkbcommon uses to read the keymap, and below on the Xlib side, whose event queue x11_next
  // drains.
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    LOG_WARN("entrypoint", "x11: the server has no XKB; typed characters are unavailable");
    return;
  }
  g_x11.xkb_device = xkb_x11_get_core_keyboard_device_id(c);
  g_x11.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  x11_keymap_load();
  int opcode, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(g_x11.dpy, &opcode, &g_x11.xkb_event_base, &error_base, &major, &minor)) {
    XkbSelectEvents(g_x11.dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
    // Narrows state notifications to changes of the layout group; otherwise modifier presses such
    // as Shift would also arrive as XkbStateNotify events.
    XkbSelectEventDetails(g_x11.dpy, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, XkbGroupStateMask);
  } else {
    g_x11.xkb_event_base = -1;
  }
}

// Turns a set-1 code into an X keycode and returns the character on the key's unshifted level in
// the active layout, or 0 when there is none. Scan 0x1E is evdev code 30 and so keycode 38, the A
// key of a US layout.
u32 qx_x11_layout_char(void* user, u32 scan) {
  if (!g_x11.keymap || !g_x11.state) return 0;
  u32 code = scan & 0xFF;
  // The low byte alone is ambiguous for extended keys, so they go through qx_scan_extended_index,
  // whose result takes the place of the evdev code; 0 means no such key.
  if (scan & 0xE000) {
    u32 index = qx_scan_extended_index(code);
    if (!index) return 0;
    code = index;
  }
  // X keycodes on evdev servers lie 8 above the kernel's codes; x11_key_message takes the same 8
  // off again.
  xkb_keycode_t keycode = code + 8;
  // Resolved per key, because a key may have fewer layouts than the keyboard has groups.
  // XKB_LAYOUT_INVALID marks a key without any.
  xkb_layout_index_t layout = xkb_state_key_get_layout(g_x11.state, keycode);
  if (layout == XKB_LAYOUT_INVALID) return 0;
  const xkb_keysym_t* syms = nullptr;
  int n = xkb_keymap_key_get_syms_by_level(g_x11.keymap, keycode, layout, 0, &syms);
  if (n <= 0) return 0;
  return xkb_keysym_to_utf32(syms[0]);
}

// ---------------------------------------------------------------------------------------------
// Raw input

static bool x11_device_absolute(i32 id) {
  // Searches the cache first; a miss asks the server below and stores the answer, including
  // "relative" when the query fails.
  for (u32 i = 0; i < g_x11.device_count; i++)
    if (g_x11.devices[i].id == id) return g_x11.devices[i].absolute != 0;
  u32 absolute = 0;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(g_x11.dpy, id, &n);
  if (info) {
    for (int c = 0; c < info[0].num_classes; c++) {
      XIAnyClassInfo* any = info[0].classes[c];
      // Valuators 0 and 1 are the x and y axes. An absolute axis with a higher number, such as a
      // tablet's pressure, does not make the motion absolute.
      if (any->type == XIValuatorClass && ((XIValuatorClassInfo*)any)->number < 2 &&
          ((XIValuatorClassInfo*)any)->mode == XIModeAbsolute)
        absolute = 1;
    }
    XIFreeDeviceInfo(info);
  }
  // With the cache full the answer is still right, but the device is queried again at its next
  // motion.
  if (g_x11.device_count < X11_DEVICE_CACHE) g_x11.devices[g_x11.device_count++] = X11DeviceMode{id, absolute};
  return absolute != 0;
}

// Converts an X keycode to a set-1 make code. The main block's evdev codes equal set-1 codes, so
// keycode 38 gives 0x1E directly; codes 96 to 111 go through the table, so keycode 113 (Left) is
// code 105, entry 9, 0x4B with E0. Table entries of 0 send nothing.
static void x11_key_message(u32 keycode, bool release) {
  if (keycode < 8) return;
  u32 code = keycode - 8;
  QxWinMessage m = x11_msg(QX_WMSG_KEYBOARD);
  if (code >= 96 && code <= 111) {
    if (!k_x11_extended[code - 96]) return;
    m.make_code = k_x11_extended[code - 96];
    m.flags = QX_KEY_FLAG_E0;
  } else {
    m.make_code = code;
  }
  // Added with |= so that E0 survives: releasing Left carries both flags, value 3.
  if (release) m.flags |= QX_KEY_FLAG_BREAK;
  x11_push(&m);
}

// Splits two sources of input. XI_KeyPress, selected on the window, gives characters, key repeats
// and Alt+F4; the raw events, selected on the root, give key presses, releases and the mouse. A
// first key press therefore reaches the pump as a raw key and, if it types something, as a
// character too.
static void x11_raw_event(XGenericEventCookie* cookie) {
  // Handled ahead of the focus test below, since the server itself routes this event by keyboard
  // focus.
  if (cookie->evtype == XI_KeyPress) {
    XIDeviceEvent* e = (XIDeviceEvent*)cookie->data;
    // Raw events do not repeat: a held key's repeats come from here.
    if (e->flags & XIKeyRepeat) x11_key_message((u32)e->detail, false);
    // Alt+F4 reaches the window itself only without a window manager (with one it arrives as
    // WM_DELETE_WINDOW): the system key of the pump. F4 is evdev code 62.
    if (e->detail == 62 + 8 && (e->mods.effective & Mod1Mask)) {
      QxWinMessage m = x11_msg(QX_WMSG_SYSKEY);
      m.unit = QX_VK_F4;
      m.alt = 1;
      x11_push(&m);
    }
    // Loads the modifiers and group carried by the event before the lookup, so the character
    // matches the moment of the press even if xkb_state was left with other modifiers.
    if (g_x11.state) {
      xkb_state_update_mask(g_x11.state, (xkb_mod_mask_t)e->mods.base, (xkb_mod_mask_t)e->mods.latched,
                            (xkb_mod_mask_t)e->mods.locked, (xkb_layout_index_t)e->group.base,
                            (xkb_layout_index_t)e->group.latched, (xkb_layout_index_t)e->group.locked);
      u32 cp = xkb_state_key_get_utf32(g_x11.state, (xkb_keycode_t)e->detail);
      // 0 means that the key types nothing, as with the arrows. Surrogate values and anything
      // above 0x10FFFF are not characters and cannot be encoded in UTF-16.
      if (cp && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        // Characters travel as UTF-16 units through the pump's joiner.
        QxWinMessage m = x11_msg(QX_WMSG_CHAR);
        // Characters above 0xFFFF need two messages, the high unit first. U+1F600 leaves 0xF600
        // after the subtraction, which gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
          m.unit = 0xD800 + ((cp - 0x10000) >> 10);
          x11_push(&m);
          m.unit = 0xDC00 + ((cp - 0x10000) & 0x3FF);
        } else {
          m.unit = cp;
        }
        x11_push(&m);
      }
    }
    return;
  }
  // Raw events arrive whatever has the focus: only the focused window takes them.
  if (!g_x11.focused) return;
  XIRawEvent* e = (XIRawEvent*)cookie->data;
  switch (cookie->evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: x11_key_message((u32)e->detail, cookie->evtype == XI_RawKeyRelease); break;
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      bool press = cookie->evtype == XI_RawButtonPress;
      QxWinMessage m = x11_msg(QX_WMSG_MOUSE);
      // X numbers the middle button 2 and the right one 3, and reports wheel notches up and down
      // as buttons 4 and 5. Numbers without a case here, such as 6 and 7 for sideways scrolling,
      // are ignored.
      switch (e->detail) {
        case 1: m.flags = press ? QX_MOUSE_LEFT_DOWN : QX_MOUSE_LEFT_UP; break;
        case 2: m.flags = press ? QX_MOUSE_MIDDLE_DOWN : QX_MOUSE_MIDDLE_UP; break;
        case 3: m.flags = press ? QX_MOUSE_RIGHT_DOWN : QX_MOUSE_RIGHT_UP; break;
        case 4:
        case 5:
          // A wheel notch arrives as a press and a release; counting both would double the scroll.
          if (!press) return;
          m.flags = QX_MOUSE_WHEEL;
          m.wheel = e->detail == 4 ? 120 : -120;
          break;
        case 8: m.flags = press ? QX_MOUSE_BUTTON4_DOWN : QX_MOUSE_BUTTON4_UP; break;
        case 9: m.flags = press ? QX_MOUSE_BUTTON5_DOWN : QX_MOUSE_BUTTON5_UP; break;
        default: return;
      }
      x11_push(&m);
      break;
    }
    case XI_RawMotion: {
      f64 d[2] = {0, 0};
      // raw_values is packed: it has entries just for the axes whose mask bit is set, so the
      // pointer advances on set bits alone. If only axis 1 moved, its value is the first entry.
      const f64* v = e->raw_values;
      for (int i = 0; i < e->valuators.mask_len * 8 && i < 2; i++)
        if (XIMaskIsSet(e->valuators.mask, i)) d[i] = *v++;
      QxWinMessage m = x11_msg(QX_WMSG_MOUSE);
      // Rounds to the nearest pixel, halves away from zero, where a bare cast would cut towards
      // zero: -0.6 becomes -1.1 and then -1, while 0.4 becomes 0.9 and then 0.
      m.dx = (i32)(d[0] < 0 ? d[0] - 0.5 : d[0] + 0.5);
      m.dy = (i32)(d[1] < 0 ? d[1] - 0.5 : d[1] + 0.5);
      // Looks up the source device, the physical one. The events are selected on master devices,
      // and a master can stand for several mice and tablets.
      m.absolute = x11_device_absolute(e->sourceid) ? 1 : 0;
      // Motion on other axes alone, or motion that rounds to 0 in both directions, sends no
      // message.
      if (m.dx || m.dy) x11_push(&m);
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Events to messages

static void x11_set_focus(u32 focused) {
  // Repeated focus events with the same outcome stop here, so the pump sees an ACTIVATE message
  // for real changes alone.
  if (focused == g_x11.focused) return;
  g_x11.focused = focused;
  QxWinMessage m = x11_msg(QX_WMSG_ACTIVATE);
  m.active = focused;
  x11_push(&m);
}

static void x11_apply_pending_show(void);
static void x11_net_wm_state(bool add, Atom a, Atom b);

// ---------------------------------------------------------------------------------------------
// Frameless window: the UI's title regions (window pixels) answer button 1. A press in the
// caption hands the move to the window manager (_NET_WM_MOVERESIZE); the buttons act when
// released over the region they were pressed in: minimize iconifies, maximize toggles the
// maximized state, close asks to close.

static u32 x11_title_region_at(i32 x, i32 y) {
  // Without a table every point is region 0, and x11_title_button then does nothing.
  const QxWindowTitleTable* t = g_qx.title_table;
  if (!t) return 0;
  u32 kind = 0;
  // Runs through all regions instead of stopping at the first hit, so the last match wins. The
  // right and bottom edges are exclusive: a region at x 100 with width 40 ends at 139, and 140
  // belongs to its neighbour.
  for (u32 i = 0; i < t->count && i < QX_TITLE_REGION_MAX; i++) {
    const QxTitleRegion& r = t->regions[i];
    // Later regions lie over earlier ones (the buttons over the caption).
    if ((f32)x >= r.x && (f32)x < r.x + r.width && (f32)y >= r.y && (f32)y < r.y + r.height) kind = r.kind;
  }
  return kind;
}

// Handles both halves of a click. A press stores the region under it and starts a move at once if
// that is the caption (1); a release acts for minimize (2), maximize (3) or close (4) when it
// falls on a region of the same kind.
static void x11_title_button(bool press, i32 x, i32 y, i32 root_x, i32 root_y) {
  u32 kind = x11_title_region_at(x, y);
  if (press) {
    g_x11.press_region = kind;
    if (kind != 1) return;
    // The press grabbed the pointer; the window manager takes it over for the move.
    g_x11.press_region = 0;
    XUngrabPointer(g_x11.dpy, CurrentTime);
    XEvent e;
    memset(&e, 0, sizeof(e));
    e.xclient.type = ClientMessage;
    e.xclient.window = g_x11.window;
    e.xclient.message_type = g_x11.net_wm_moveresize;
    e.xclient.format = 32;
    // The window manager measures the drag from this point on the root, so window coordinates
    // would not do.
    e.xclient.data.l[0] = root_x;
    e.xclient.data.l[1] = root_y;
    e.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
    e.xclient.data.l[3] = Button1;
    e.xclient.data.l[4] = 1;  // a normal application
    // Window manager requests go to the root window with the substructure masks, because that is
    // where the window manager listens.
    XSendEvent(g_x11.dpy, g_x11.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(g_x11.dpy);
    return;
  }
  u32 pressed = g_x11.press_region;
  // Cleared before the tests so that a release, whether or not it matches, ends the click.
  g_x11.press_region = 0;
  if (!pressed || pressed != kind) return;
  if (kind == 2) {
    XIconifyWindow(g_x11.dpy, g_x11.window, g_x11.screen);
  } else if (kind == 3) {
    // Reads the state at the moment of the click, so the toggle is right even after the window was
    // maximised by a shortcut or by the window manager.
    bool maximised = (x11_wm_state() & 2) != 0;
    x11_net_wm_state(!maximised, g_x11.net_wm_state_max_v, g_x11.net_wm_state_max_h);
  } else if (kind == 4) {
    // Queued like WM_DELETE_WINDOW, so both ways of closing take the same path through the pump.
    QxWinMessage m = x11_msg(QX_WMSG_CLOSE);
    x11_push(&m);
  }
  XFlush(g_x11.dpy);
}

// Translates one X event into messages on the ring, possibly none. Generic and XKB events are
// dealt with first, because their type numbers are assigned by the server and cannot be switch
// cases with the core events.
static void x11_event(XEvent* ev) {
  if (ev->type == GenericEvent) {
    XGenericEventCookie* cookie = &ev->xcookie;
    // The payload of a generic event must be fetched before use, and freed again when the fetch
    // succeeded.
    if (cookie->extension == g_x11.xi_opcode && XGetEventData(g_x11.dpy, cookie)) {
      x11_raw_event(cookie);
      XFreeEventData(g_x11.dpy, cookie);
    }
    return;
  }
  if (g_x11.xkb_event_base >= 0 && ev->type == g_x11.xkb_event_base) {
    XkbEvent* xe = (XkbEvent*)ev;
    // All XKB events share one type number and differ in xkb_type. A new device or map needs the
    // keymap rebuilt before the LAYOUT message tells the pump about it.
    if (xe->any.xkb_type == XkbNewKeyboardNotify || xe->any.xkb_type == XkbMapNotify) {
      x11_keymap_load();
      QxWinMessage m = x11_msg(QX_WMSG_LAYOUT);
      x11_push(&m);
    } else if (xe->any.xkb_type == XkbStateNotify && (xe->state.changed & XkbGroupStateMask)) {
      // A group change keeps the keymap and updates the active layout, which qx_x11_layout_char
      // then reads. Modifiers can be zero here because x11_raw_event loads them from every key
      // press.
      if (g_x11.state)
        xkb_state_update_mask(g_x11.state, 0, 0, 0, (xkb_layout_index_t)xe->state.base_group,
                              (xkb_layout_index_t)xe->state.latched_group, (xkb_layout_index_t)xe->state.locked_group);
      QxWinMessage m = x11_msg(QX_WMSG_LAYOUT);
      x11_push(&m);
    }
    return;
  }
  switch (ev->type) {
    case ClientMessage:
      if (ev->xclient.message_type == g_x11.wm_protocols && (Atom)ev->xclient.data.l[0] == g_x11.wm_delete) {
        QxWinMessage m = x11_msg(QX_WMSG_CLOSE);
        x11_push(&m);
      }
      break;
    case ButtonPress:
    case ButtonRelease:
      if (g_x11_frameless && ev->xbutton.button == Button1) x11_title_button(ev->type == ButtonPress, ev->xbutton.x, ev->xbutton.y, ev->xbutton.x_root, ev->xbutton.y_root);
      break;
    case FocusIn:
      // NotifyPointer concerns the window under the pointer, and NotifyInferior a focus change
      // between the window and its children; neither changes whether this window is active.
      if (ev->xfocus.detail != NotifyPointer && ev->xfocus.detail != NotifyInferior) x11_set_focus(1);
      break;
    case FocusOut:
      // A keyboard grab, such as a window manager's shortcut, sends FocusOut with NotifyGrab
      // although the focus stays, so it is not taken as deactivation. FocusIn needs no such test,
      // since x11_set_focus ignores an unchanged state.
      if (ev->xfocus.detail != NotifyPointer && ev->xfocus.detail != NotifyInferior && ev->xfocus.mode != NotifyGrab)
        x11_set_focus(0);
      break;
    case MapNotify:
      // Set before the pending show command runs; iconifying, maximising and focusing have been
      // waiting for this event.
      g_x11.mapped = 1;
      x11_apply_pending_show();
      break;
    // Window managers commonly unmap an iconified window too. x11_show then takes its XMapWindow
    // path, which brings the window back.
    case UnmapNotify: g_x11.mapped = 0; break;
    case ConfigureNotify: {
      u32 w = (u32)ev->xconfigure.width, h = (u32)ev->xconfigure.height;
      x11_update_position();
      u32 state = x11_wm_state();
      if (!state) g_x11.normal = x11_window_rect_now();
      // Each move or size restarts the quiet time: events at 0, 0.2 and 0.4 s lead to one MOVED
      // message at about 0.9 s.
      g_x11.configure_ns = os_time_ns();
      // A plain move ends here without a SIZE message.
      if (w != g_x11.width || h != g_x11.height) {
        g_x11.width = w;
        g_x11.height = h;
        QxWinMessage m = x11_msg(QX_WMSG_SIZE);
        m.size_type = (state & 2) ? QX_SIZE_MAXIMIZED : QX_SIZE_RESTORED;
        m.width = w;
        m.height = h;
        x11_push(&m);
      }
      break;
    }
    case PropertyNotify:
      // Arrives for the root because qx_x11_window_create selects property changes there. Other
      // resources share this property, so the DPI is compared before a message is sent.
      if (ev->xproperty.window == g_x11.root && ev->xproperty.atom == g_x11.resource_manager) {
        u32 dpi = x11_read_dpi();
        if (dpi != g_x11.dpi) {
          g_x11.dpi = dpi;
          QxWinMessage m = x11_msg(QX_WMSG_DPI);
          m.dpi = dpi;
          x11_push(&m);
        }
      } else if (ev->xproperty.window == g_x11.window && ev->xproperty.atom == g_x11.net_wm_state) {
        u32 state = x11_wm_state();
        // Keeps the UI's flag in step with the window manager, also when the change did not come
        // from the title button.
        if (g_qx.title_table) g_qx.title_table->maximised = (state & 2) ? 1 : 0;
        QxWinMessage m = x11_msg(QX_WMSG_SIZE);
        // Hidden wins over maximised, so state 3 is reported as minimised. The size is the last
        // known one; a change of size comes through ConfigureNotify.
        m.size_type = (state & 1) ? QX_SIZE_MINIMIZED : (state & 2) ? QX_SIZE_MAXIMIZED : QX_SIZE_RESTORED;
        m.width = g_x11.width;
        m.height = g_x11.height;
        x11_push(&m);
      }
      break;
    default: break;
  }
}

// Hands out queued messages first and reads X events only when none is left. The loop is needed
// because many events yield no message; XPending flushes the requests and does not wait, so the
// pump never blocks here.
static bool x11_next(void* user, QxWinMessage* out) {
  while (!g_x11.count && XPending(g_x11.dpy)) {
    XEvent ev;
    XNextEvent(g_x11.dpy, &ev);
    x11_event(&ev);
  }
  if (!g_x11.count) {
    // No end-of-move event here: a quiet half second after the last configure ends it.
    if (g_x11.configure_ns && os_elapsed_ns(os_time_ns(), g_x11.configure_ns) >= QX_WINDOW_SAVE_QUIET_NS) {
      // Cleared so that one burst of moves is reported once.
      g_x11.configure_ns = 0;
      *out = x11_msg(QX_WMSG_MOVED);
      return true;
    }
    return false;
  }
  *out = g_x11.queue[g_x11.head];
  g_x11.head = (g_x11.head + 1) % X11_QUEUE;
  g_x11.count--;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Placement

static void x11_net_wm_state(bool add, Atom a, Atom b) {
  // Asks the window manager to add (1) or remove (0) both states in one request, so the two
  // directions change together. It does not flush; its callers do that after it.
  XEvent e;
  memset(&e, 0, sizeof(e));
  e.xclient.type = ClientMessage;
  e.xclient.window = g_x11.window;
  e.xclient.message_type = g_x11.net_wm_state;
  e.xclient.format = 32;
  e.xclient.data.l[0] = add ? 1 : 0;
  e.xclient.data.l[1] = (long)a;
  e.xclient.data.l[2] = (long)b;
  e.xclient.data.l[3] = 1;
  XSendEvent(g_x11.dpy, g_x11.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

static void x11_apply_pending_show(void) {
  i32 cmd = g_x11.pending_show;
  // -1 stands for no command, because 0 is QX_SHOW_HIDE. Taking the command out first means that a
  // later MapNotify does not iconify or maximise the window again.
  g_x11.pending_show = -1;
  if (cmd == QX_SHOW_MINIMIZED || cmd == QX_SHOW_MIN_NOACTIVE) XIconifyWindow(g_x11.dpy, g_x11.window, g_x11.screen);
  if (cmd == QX_SHOW_MAXIMIZED) x11_net_wm_state(true, g_x11.net_wm_state_max_v, g_x11.net_wm_state_max_h);
  if (g_x11.activate_on_map) {
    // Cleared so that the window takes the focus for this show alone and not whenever it is mapped
    // again.
    g_x11.activate_on_map = 0;
    XSetInputFocus(g_x11.dpy, g_x11.window, RevertToParent, CurrentTime);
  }
  XFlush(g_x11.dpy);
}

static void x11_show(void* user, i32 cmd) {
  if (cmd == QX_SHOW_HIDE) {
    XUnmapWindow(g_x11.dpy, g_x11.window);
    XFlush(g_x11.dpy);
    return;
  }
  // The no-activate commands keep the focus where it is, and a window about to be minimised has no
  // use for it.
  bool activate = cmd != QX_SHOW_NOACTIVATE && cmd != QX_SHOW_MIN_NOACTIVE && cmd != QX_SHOW_NA &&
                  cmd != QX_SHOW_MINIMIZED;
  if (cmd == QX_SHOW_NORMAL && g_x11.mapped) x11_net_wm_state(false, g_x11.net_wm_state_max_v, g_x11.net_wm_state_max_h);
  // Both wishes are stored before the map request, since the MapNotify handler carries them out. A
  // window already mapped gets no such event, so they are applied directly below.
  g_x11.activate_on_map = activate ? 1 : 0;
  g_x11.pending_show = cmd;
  if (g_x11.mapped) {
    x11_apply_pending_show();
  } else {
    XMapWindow(g_x11.dpy, g_x11.window);
    XFlush(g_x11.dpy);
  }
}

// The reverse of x11_window_rect_now: takes the whole window rectangle and passes on the client's.
// With borders left 2, right 2, top 28, bottom 2, a 1284 x 750 rectangle at (98, 102) becomes a
// 1280 x 720 client at (100, 130).
static void x11_move(void* user, i32 x, i32 y, i32 width, i32 height) {
  long e[4];
  x11_extents(e);
  i32 cw = width - (i32)(e[0] + e[1]), ch = height - (i32)(e[2] + e[3]);
  // X rejects a width or height of 0, which borders larger than the rectangle would otherwise lead
  // to.
  if (cw < 1) cw = 1;
  if (ch < 1) ch = 1;
  XMoveResizeWindow(g_x11.dpy, g_x11.window, x + (i32)e[0], y + (i32)e[2], (u32)cw, (u32)ch);
  XFlush(g_x11.dpy);
}

static bool x11_get_placement(void* user, QxWindowPlacement* out) {
  memset(out, 0, sizeof(*out));
  out->length = QX_WINDOW_PLACEMENT_LENGTH;
  u32 state = x11_wm_state();
  out->show_command = (state & 1) ? QX_SHOW_MINIMIZED : (state & 2) ? QX_SHOW_MAXIMIZED : QX_SHOW_NORMAL;
  // Remembers that a minimised window was maximised before, which the show command alone cannot
  // express.
  if ((state & 3) == 3) out->flags = QX_PLACEMENT_RESTORE_TO_MAXIMIZED;
  // X11 has no iconified or maximised position to report.
  out->min_x = out->min_y = out->max_x = out->max_y = -1;
  // The rectangle is refreshed in the normal state alone. For a minimised or maximised window the
  // remembered one is returned, so the saved file keeps the place to restore to.
  if (!state) {
    x11_update_position();
    g_x11.normal = x11_window_rect_now();
  }
  out->normal[0] = g_x11.normal.left;
  out->normal[1] = g_x11.normal.top;
  out->normal[2] = g_x11.normal.right;
  out->normal[3] = g_x11.normal.bottom;
  return true;
}

// Moves a rectangle that lies off every XRandR output onto the first one (as Windows does).
static QxRect x11_onto_output(QxRect r) {
  // Takes the configuration the server already knows; the variant without "Current" can make it
  // probe the monitors, which is slow.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(g_x11.dpy, g_x11.root);
  if (!res) return r;
  bool on = false;
  QxRect first = {0, 0, 0, 0};
  bool have_first = false;
  for (int c = 0; c < res->ncrtc && !on; c++) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(g_x11.dpy, res, res->crtcs[c]);
    if (!crtc) continue;
    // A controller without a mode drives no output and does not count as a place for the window.
    if (crtc->mode != None && crtc->width && crtc->height) {
      QxRect o = {crtc->x, crtc->y, crtc->x + (i32)crtc->width, crtc->y + (i32)crtc->height};
      if (!have_first) first = o, have_first = true;
      // One shared pixel is enough, but touching is not: on an output from 0 to 1920 a window
      // whose left edge is 1920 is off it.
      if (r.left < o.right && r.right > o.left && r.top < o.bottom && r.bottom > o.top) on = true;
    }
    XRRFreeCrtcInfo(crtc);
  }
  XRRFreeScreenResources(res);
  if (on || !have_first) return r;
  // Keeps the size unless the output is smaller: a 2560 x 1440 window moved to a 1920 x 1080
  // output at the origin becomes 0, 0, 1920, 1080.
  i32 w = r.right - r.left, h = r.bottom - r.top;
  if (w > first.right - first.left) w = first.right - first.left;
  if (h > first.bottom - first.top) h = first.bottom - first.top;
  return QxRect{first.left, first.top, first.left + w, first.top + h};
}

static void x11_set_placement(void* user, const QxWindowPlacement* p) {
  QxRect r = x11_onto_output(QxRect{p->normal[0], p->normal[1], p->normal[2], p->normal[3]});
  // A rectangle under 16 pixels either way, zero or negative ones included, is refused before
  // anything changes: the window is neither moved nor shown.
  if (r.right - r.left < 16 || r.bottom - r.top < 16) return;
  g_x11.normal = r;
  x11_move(user, r.left, r.top, r.right - r.left, r.bottom - r.top);
  // A window shown later keeps its place without a window manager's help.
  XSizeHints hints;
  memset(&hints, 0, sizeof(hints));
  // USPosition marks the position as the user's choice, which keeps window managers from placing
  // the window by their own rules.
  hints.flags = USPosition | PWinGravity;
  hints.x = r.left;
  hints.y = r.top;
  // With static gravity the window manager takes positions as those of the client area itself,
  // which is what x11_move passes.
  hints.win_gravity = StaticGravity;
  XSetWMNormalHints(g_x11.dpy, g_x11.window, &hints);
  // The window has its place by now but stays unmapped until a later show.
  if (p->show_command == (u32)QX_SHOW_HIDE) return;
  x11_show(user, (i32)p->show_command);
}

static bool x11_window_rect(void* user, QxRect* out) {
  x11_update_position();
  *out = x11_window_rect_now();
  return true;
}

// Every part of an X11 frame is visible: the frame bounds are the window rectangle.
static bool x11_frame_bounds(void* user, QxRect* out) { return x11_window_rect(user, out); }

static bool x11_work_area(void* user, QxRect* out) {
  long v[4];
  // The property holds four values per virtual desktop, as x, y, width and height, and the first
  // desktop's are used: 0, 32, 1920, 1048 gives the edges 0, 32, 1920, 1080. Without a window
  // manager it is usually missing, hence the false.
  if (x11_cardinals(g_x11.root, g_x11.net_workarea, XA_CARDINAL, v, 4) < 4) return false;
  *out = QxRect{(i32)v[0], (i32)v[1], (i32)(v[0] + v[2]), (i32)(v[1] + v[3])};
  return true;
}

// X11 has no snapped-window query.
static bool x11_arranged(void* user) { return false; }

static void x11_client_size(void* user, u32* width, u32* height) {
  *width = g_x11.width;
  *height = g_x11.height;
}

static u32 x11_dpi(void* user) { return g_x11.dpi; }

static bool x11_pointer(void* user, i32* x, i32* y) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask;
  // Fails when the pointer is on another X screen. Outside the window the coordinates are still
  // valid, but negative or beyond the client size.
  if (!XQueryPointer(g_x11.dpy, g_x11.window, &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  *x = wx;
  *y = wy;
  return true;
}

static bool x11_focused(void* user) {
  Window w;
  int revert;
  XGetInputFocus(g_x11.dpy, &w, &revert);
  g_x11.focused = w == g_x11.window ? 1 : 0;
  return g_x11.focused != 0;
}

// ---------------------------------------------------------------------------------------------
// Creation

// An X error (a window gone under a request, say) is not a reason to end the process.
static int x11_error(Display*, XErrorEvent*) { return 0; }

bool qx_x11_open(void) {
  // A second call keeps the open connection, so callers need not track whether the display is
  // open.
  if (g_x11.dpy) return true;
  memset(&g_x11, 0, sizeof(g_x11));
  // These two need -1 after the zeroing, because 0 would mean a hide command and a usable event
  // base.
  g_x11.pending_show = -1;
  g_x11.xkb_event_base = -1;
  // The drop thread has a connection of its own.
  XInitThreads();
  g_x11.dpy = XOpenDisplay(nullptr);
  if (!g_x11.dpy) {
    LOG_ERROR("entrypoint", "x11: cannot open the display %", getenv("DISPLAY") ? getenv("DISPLAY") : "(DISPLAY unset)");
    return false;
  }
  XSetErrorHandler(x11_error);
  g_x11.screen = DefaultScreen(g_x11.dpy);
  g_x11.root = RootWindow(g_x11.dpy, g_x11.screen);
  // Interned here and not with the window's atoms, because the DPI is read before a window exists.
  g_x11.resource_manager = XInternAtom(g_x11.dpy, "RESOURCE_MANAGER", False);
  g_x11.dpi = x11_read_dpi();
  return true;
}

u32 qx_x11_screen_dpi(void) { return g_x11.dpy ? g_x11.dpi : 96; }
void* qx_x11_display(void) { return g_x11.dpy; }
u64 qx_x11_window_id(void) { return (u64)g_x11.window; }

void qx_x11_window_set_frameless(bool on) { g_x11_frameless = on ? 1 : 0; }
bool qx_x11_window_frameless(void) { return g_x11_frameless != 0; }

bool qx_x11_window_create(const char* title, u32 client_width, u32 client_height) {
  if (!g_x11.dpy && !qx_x11_open()) {
    LOG_ERROR("entrypoint", "Failed to create window");
    return false;
  }
  Display* d = g_x11.dpy;
  // False creates an atom that does not exist yet, so the comparisons in the event code also hold
  // if the window manager starts later.
  g_x11.wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  g_x11.wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  g_x11.net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  g_x11.net_wm_state_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  g_x11.net_wm_state_max_v = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  g_x11.net_wm_state_max_h = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  g_x11.net_frame_extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  g_x11.net_workarea = XInternAtom(d, "_NET_WORKAREA", False);
  g_x11.net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  g_x11.utf8_string = XInternAtom(d, "UTF8_STRING", False);
  g_x11.motif_wm_hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  g_x11.net_wm_moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  XSetWindowAttributes a;
  memset(&a, 0, sizeof(a));
  a.background_pixel = BlackPixel(d, g_x11.screen);
  // Structure events bring ConfigureNotify, MapNotify and UnmapNotify, and property events the
  // changes of _NET_WM_STATE. Keys and ordinary mouse input are selected through XInput instead.
  a.event_mask = StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
  if (g_x11_frameless) a.event_mask |= ButtonPressMask | ButtonReleaseMask;
  // X refuses a window of size 0, hence the minimum of 1. The window starts unmapped; x11_show
  // maps it.
  g_x11.window = XCreateWindow(d, g_x11.root, 0, 0, client_width ? client_width : 1, client_height ? client_height : 1, 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  if (!g_x11.window) {
    LOG_ERROR("entrypoint", "Failed to create window");
    return false;
  }
  g_x11.width = client_width;
  g_x11.height = client_height;
  g_x11.normal = QxRect{0, 0, (i32)client_width, (i32)client_height};
  // Opts in to the close message. Without it a window manager typically cuts the connection when
  // the user closes the window.
  XSetWMProtocols(d, g_x11.window, &g_x11.wm_delete, 1);
  if (g_x11_frameless) {
    // Motif hints: flags = decorations given, decorations = none.
    long hints[5] = {2, 0, 0, 0, 0};
    // Format 32 expects an array of longs, whatever their size. The hint is in place before the
    // window is first mapped, when the window manager decides on the frame.
    XChangeProperty(d, g_x11.window, g_x11.motif_wm_hints, g_x11.motif_wm_hints, 32, PropModeReplace, (const unsigned char*)hints, 5);
  }
  // Sets the title twice: WM_NAME for older window managers, and _NET_WM_NAME, declared as UTF-8,
  // for text outside Latin-1.
  XStoreName(d, g_x11.window, title);
  XChangeProperty(d, g_x11.window, g_x11.net_wm_name, g_x11.utf8_string, 8, PropModeReplace, (const unsigned char*)title,
                  (int)strlen(title));
  XClassHint* class_hint = XAllocClassHint();
  if (class_hint) {
    class_hint->res_name = (char*)"pellimore";
    class_hint->res_class = (char*)"QXWindowClass";
    XSetClassHint(d, g_x11.window, class_hint);
    XFree(class_hint);
  }
  // Asks for property changes on the root, through which a new Xft.dpi is noticed at run time.
  XSelectInput(d, g_x11.root, PropertyChangeMask);
  x11_keyboard_open();
  QxWindowBackend b;
  // The callbacks work on g_x11 directly and do not read this pointer.
  b.user = &g_x11;
  b.next_message = x11_next;
  b.get_placement = x11_get_placement;
  b.set_placement = x11_set_placement;
  b.show = x11_show;
  b.move = x11_move;
  b.window_rect = x11_window_rect;
  b.frame_bounds = x11_frame_bounds;
  b.work_area = x11_work_area;
  b.arranged = x11_arranged;
  b.client_size = x11_client_size;
  b.dpi = x11_dpi;
  b.pointer = x11_pointer;
  b.focused = x11_focused;
  qx_window_set_backend(&b);
  XFlush(d);
  return true;
}

// Needs the window as well as the display, so it comes after qx_x11_window_create: the raw events
// are selected on the root, the key presses on the window.
bool qx_x11_register_raw_input(void) {
  if (!g_x11.dpy) return false;
  int event, error;
  if (!XQueryExtension(g_x11.dpy, "XInputExtension", &g_x11.xi_opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  // The server writes back the version it supports, so `major` is tested after the call.
  if (XIQueryVersion(g_x11.dpy, &major, &minor) != Success || major < 2) return false;
  unsigned char raw[XIMaskLen(XI_LASTEVENT)];
  memset(raw, 0, sizeof(raw));
  XISetMask(raw, XI_RawKeyPress);
  XISetMask(raw, XI_RawKeyRelease);
  XISetMask(raw, XI_RawButtonPress);
  XISetMask(raw, XI_RawButtonRelease);
  XISetMask(raw, XI_RawMotion);
  // Raw events can be selected on root windows alone, which is why x11_raw_event has to test the
  // focus itself. Choosing master devices avoids getting the same input once for the master and
  // again for the physical device.
  XIEventMask m = {XIAllMasterDevices, (int)sizeof(raw), raw};
  if (XISelectEvents(g_x11.dpy, g_x11.root, &m, 1) != Success) return false;
  unsigned char keys[XIMaskLen(XI_LASTEVENT)];
  memset(keys, 0, sizeof(keys));
  // These key presses carry what the raw ones lack: the repeat flag, the modifiers and the layout
  // group.
  XISetMask(keys, XI_KeyPress);
  XIEventMask k = {XIAllMasterDevices, (int)sizeof(keys), keys};
  if (XISelectEvents(g_x11.dpy, g_x11.window, &k, 1) != Success) return false;
  XFlush(g_x11.dpy);
  return true;
}

// Releases the xkbcommon objects before the connection they were made from. Closing the display
// also destroys the window, and the zeroed state lets qx_x11_open start afresh.
void qx_x11_close(void) {
  if (!g_x11.dpy) return;
  if (g_x11.state) xkb_state_unref(g_x11.state);
  if (g_x11.keymap) xkb_keymap_unref(g_x11.keymap);
  if (g_x11.xkb) xkb_context_unref(g_x11.xkb);
  XCloseDisplay(g_x11.dpy);
  memset(&g_x11, 0, sizeof(g_x11));
}
