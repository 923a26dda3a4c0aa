// The X11 CLIPBOARD selection behind the plain-text clipboard. With a display, the process keeps
// its own connection and an unmapped window: setting the text takes ownership of CLIPBOARD, and a
// serving thread answers other clients' requests for TARGETS and UTF8_STRING from the process's
// store; reading asks the current owner (XConvertSelection) and waits up to the clipboard's retry
// time for the answer. Without a display (or with QX_CLIPBOARD=process) only the store is used.
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include "os/core/os_core.h"
#include "os/desktop/os_clipboard_x11.h"
#include "os/desktop/os_desktop_internal.h"
#include "os/desktop/os_user_files.h"

struct ClipX11 {
  u32 state;  // 0 not tried, 1 connected, 2 unavailable
  xcb_connection_t* conn;
  xcb_window_t window;
  xcb_atom_t clipboard, utf8, targets, property, incr;
  Mutex lock;
  Cond arrived;
  u32 owned;       // we own CLIPBOARD
  u32 waiting;     // a read waits for a SelectionNotify
  u32 answered;    // it arrived
  xcb_atom_t answer_property;
  ClipX11TextFn text;  // the store's reader (under the store's own lock)
};

static ClipX11 g_x;
static Mutex g_x_init_lock;

static xcb_atom_t clip_x11_atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (u16)strlen(name), name), nullptr);
  xcb_atom_t atom = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
  free(r);
  return atom;
}

// Answers one SelectionRequest: TARGETS, or the text as UTF8_STRING; anything else is refused.
static void clip_x11_answer(const xcb_selection_request_event_t* req) {
  xcb_selection_notify_event_t ev = {};
  ev.response_type = XCB_SELECTION_NOTIFY;
  ev.time = req->time;
  ev.requestor = req->requestor;
  ev.selection = req->selection;
  ev.target = req->target;
  ev.property = XCB_ATOM_NONE;
  xcb_atom_t property = req->property != XCB_ATOM_NONE ? req->property : req->target;  // obsolete clients
  if (req->selection == g_x.clipboard && req->target == g_x.targets) {
    xcb_atom_t list[2] = {g_x.targets, g_x.utf8};
    xcb_change_property(g_x.conn, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 2, list);
    ev.property = property;
  } else if (req->selection == g_x.clipboard && req->target == g_x.utf8) {
    u64 max_bytes = (u64)xcb_get_maximum_request_length(g_x.conn) * 4 - 64;
    u32 length = 0;
    char* text = g_x.text ? g_x.text(&length) : nullptr;
    if (length <= max_bytes) {
      xcb_change_property(g_x.conn, XCB_PROP_MODE_REPLACE, req->requestor, property, g_x.utf8, 8, length, text);
      ev.property = property;
    }
    free(text);
  }
  xcb_send_event(g_x.conn, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, (const char*)&ev);
  xcb_flush(g_x.conn);
}

static void clip_x11_serve(void*) {
  while (xcb_generic_event_t* e = xcb_wait_for_event(g_x.conn)) {
    u8 type = e->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      clip_x11_answer((const xcb_selection_request_event_t*)e);
    } else if (type == XCB_SELECTION_CLEAR) {
      mutex_lock(g_x.lock);
      g_x.owned = 0;
      mutex_unlock(g_x.lock);
    } else if (type == XCB_SELECTION_NOTIFY) {
      const xcb_selection_notify_event_t* n = (const xcb_selection_notify_event_t*)e;
      mutex_lock(g_x.lock);
      if (g_x.waiting) {
        g_x.answered = 1;
        g_x.answer_property = n->property;
        cond_broadcast(g_x.arrived);
      }
      mutex_unlock(g_x.lock);
    }
    free(e);
  }
}

bool clip_x11_start(ClipX11TextFn text) {
  if (!desktop_lazy_mutex(&g_x_init_lock)) return false;
  mutex_lock(g_x_init_lock);
  if (g_x.state == 0) {
    g_x.state = 2;
    const char* mode = getenv("QX_CLIPBOARD");
    const char* display = getenv("DISPLAY");
    xcb_connection_t* c = nullptr;
    if (display && *display && !(mode && strcmp(mode, "process") == 0)) c = xcb_connect(nullptr, nullptr);
    if (c && !xcb_connection_has_error(c)) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      g_x.conn = c;
      g_x.window = xcb_generate_id(c);
      u32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c, XCB_COPY_FROM_PARENT, g_x.window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
      g_x.clipboard = clip_x11_atom(c, "CLIPBOARD");
      g_x.utf8 = clip_x11_atom(c, "UTF8_STRING");
      g_x.targets = clip_x11_atom(c, "TARGETS");
      g_x.property = clip_x11_atom(c, "QX_CLIPBOARD");
      g_x.incr = clip_x11_atom(c, "INCR");
      g_x.lock = mutex_create();
      g_x.arrived = cond_create();
      g_x.text = text;
      xcb_flush(c);
      OsThread* thread = os_thread_start(clip_x11_serve, nullptr);
      if (thread) {
        os_thread_set_name(thread, "clipboard");
        os_thread_release(thread);
        g_x.state = 1;
      }
    }
    if (g_x.state != 1 && c) xcb_disconnect(c), g_x.conn = nullptr;
  }
  bool ok = g_x.state == 1;
  mutex_unlock(g_x_init_lock);
  return ok;
}

bool clip_x11_own(void) {
  if (g_x.state != 1) return false;
  xcb_set_selection_owner(g_x.conn, g_x.window, g_x.clipboard, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(g_x.conn, xcb_get_selection_owner(g_x.conn, g_x.clipboard), nullptr);
  bool owned = r && r->owner == g_x.window;
  free(r);
  mutex_lock(g_x.lock);
  g_x.owned = owned ? 1u : 0u;
  mutex_unlock(g_x.lock);
  return owned;
}

i32 clip_x11_read(char* buffer, u32 capacity, u32 timeout_ms) {
  if (g_x.state != 1) return -1;
  mutex_lock(g_x.lock);
  u32 owned = g_x.owned;
  mutex_unlock(g_x.lock);
  if (owned) return -1;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(g_x.conn, xcb_get_selection_owner(g_x.conn, g_x.clipboard), nullptr);
  bool none = !owner || owner->owner == XCB_WINDOW_NONE || owner->owner == g_x.window;
  free(owner);
  if (none) return -1;
  mutex_lock(g_x.lock);
  g_x.waiting = 1;
  g_x.answered = 0;
  mutex_unlock(g_x.lock);
  xcb_delete_property(g_x.conn, g_x.window, g_x.property);
  xcb_convert_selection(g_x.conn, g_x.window, g_x.clipboard, g_x.utf8, g_x.property, XCB_CURRENT_TIME);
  xcb_flush(g_x.conn);
  u64 deadline = os_time_ns() / 1000 + (u64)timeout_ms * 1000;
  mutex_lock(g_x.lock);
  while (!g_x.answered) {
    u64 now = os_time_ns() / 1000;
    if (now >= deadline || !cond_wait(g_x.arrived, g_x.lock, deadline - now)) break;
  }
  bool answered = g_x.answered != 0;
  xcb_atom_t property = g_x.answer_property;
  g_x.waiting = 0;
  mutex_unlock(g_x.lock);
  if (!answered || property == XCB_ATOM_NONE) return 0;
  u32 words = (capacity + 3) / 4 + 1;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      g_x.conn, xcb_get_property(g_x.conn, 1, g_x.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
  u32 n = 0;
  if (r && r->format == 8 && r->type != g_x.incr) {
    u32 length = (u32)xcb_get_property_value_length(r);
    n = length < capacity - 1 ? length : capacity - 1;
    const char* value = (const char*)xcb_get_property_value(r);
    if (n < length)  // cut back to the start of a character so that none is split
      while (n > 0 && ((u8)value[n] & 0xC0) == 0x80) --n;
    memcpy(buffer, value, n);
  }
  free(r);
  buffer[n] = 0;
  return (i32)n;
}
