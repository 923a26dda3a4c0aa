// The X11 CLIPBOARD selection behind the plain-text clipboard. With a display, the process keeps
// its own connection and an unmapped window: setting the text takes ownership of CLIPBOARD, and a
// serving thread answers other clients' requests for TARGETS and UTF8_STRING from the process's
// store; reading asks the current owner (XConvertSelection) and waits up to the clipboard's retry
// time for the answer. Without a display (or with QX_CLIPBOARD=process) only the store is used.
// Texts larger than one chunk travel incrementally both ways (ICCCM INCR): the owner announces the
// size in an INCR property, and each time the requestor deletes the property the owner writes the
// next chunk, ending with an empty one.
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include "os/core/os_core.h"
#include "os/desktop/os_clipboard_x11.h"
#include "os/desktop/os_desktop_internal.h"
#include "os/desktop/os_user_files.h"

// Texts above this size are served in chunks of it (the request size bounds it further).
#define CLIP_X11_CHUNK (256u * 1024u)
// Incremental transfers served at once; a further large request is refused until one ends.
#define CLIP_X11_SENDS 8

// One incremental transfer served to another client (touched by the serving thread only).
struct ClipX11Send {
  xcb_window_t requestor;  // 0 when the slot is free
  xcb_atom_t property;
  char* text;  // malloc'ed copy of the store taken at the request
  u32 length;
  u32 offset;  // bytes written so far
};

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
  u32 chunks;      // new values of our property since the last SelectionNotify (incremental reads)
  Mutex read_lock; // one read at a time
  ClipX11TextFn text;  // the store's reader (under the store's own lock)
  ClipX11Send sends[CLIP_X11_SENDS];
};

static ClipX11 g_x;
static Mutex g_x_init_lock;

static xcb_atom_t clip_x11_atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (u16)strlen(name), name), nullptr);
  xcb_atom_t atom = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
  free(r);
  return atom;
}

static u32 clip_x11_chunk_size(void) {
  u64 max_bytes = (u64)xcb_get_maximum_request_length(g_x.conn) * 4 - 64;
  return max_bytes < CLIP_X11_CHUNK ? (u32)max_bytes : CLIP_X11_CHUNK;
}

// Watches the requestor's properties (and its end) while transfers to it run; stops when none does.
static void clip_x11_watch(xcb_window_t window) {
  u32 mask = XCB_EVENT_MASK_NO_EVENT;
  for (const ClipX11Send& s : g_x.sends)
    if (s.requestor == window) mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(g_x.conn, window, XCB_CW_EVENT_MASK, &mask);
}

static void clip_x11_send_end(ClipX11Send* s) {
  xcb_window_t window = s->requestor;
  free(s->text);
  *s = {};
  clip_x11_watch(window);
}

// Starts an incremental transfer of text (taken over); false when every slot is busy.
static bool clip_x11_send_begin(xcb_window_t requestor, xcb_atom_t property, char* text, u32 length) {
  for (ClipX11Send& s : g_x.sends) {
    if (s.requestor == requestor && s.property == property) clip_x11_send_end(&s);  // the client asked again
  }
  for (ClipX11Send& s : g_x.sends) {
    if (s.requestor != 0) continue;
    s = {requestor, property, text, length, 0};
    clip_x11_watch(requestor);  // before the INCR property, so that its deletion is seen
    xcb_change_property(g_x.conn, XCB_PROP_MODE_REPLACE, requestor, property, g_x.incr, 32, 1, &length);
    return true;
  }
  return false;
}

// The requestor deleted a property: the next chunk of a transfer to it, or its closing empty one.
static void clip_x11_send_next(xcb_window_t window, xcb_atom_t property) {
  for (ClipX11Send& s : g_x.sends) {
    if (s.requestor != window || s.property != property || s.requestor == 0) continue;
    u32 chunk = clip_x11_chunk_size();
    u32 n = s.length - s.offset < chunk ? s.length - s.offset : chunk;
    xcb_change_property(g_x.conn, XCB_PROP_MODE_REPLACE, window, property, g_x.utf8, 8, n, s.text + s.offset);
    s.offset += n;
    if (n == 0) clip_x11_send_end(&s);
    xcb_flush(g_x.conn);
    return;
  }
}

static void clip_x11_send_gone(xcb_window_t window) {
  for (ClipX11Send& s : g_x.sends) {
    if (s.requestor != window) continue;
    free(s.text);
    s = {};
  }
}

// Answers one SelectionRequest: TARGETS, or the text as UTF8_STRING (incrementally when larger
// than a chunk); anything else is refused.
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
    u32 length = 0;
    char* text = g_x.text ? g_x.text(&length) : nullptr;
    if (length <= clip_x11_chunk_size()) {
      xcb_change_property(g_x.conn, XCB_PROP_MODE_REPLACE, req->requestor, property, g_x.utf8, 8, length, text);
      ev.property = property;
    } else if (clip_x11_send_begin(req->requestor, property, text, length)) {
      text = nullptr;  // the transfer owns it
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
        g_x.chunks = 0;
        cond_broadcast(g_x.arrived);
      }
      mutex_unlock(g_x.lock);
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const xcb_property_notify_event_t* p = (const xcb_property_notify_event_t*)e;
      if (p->window == g_x.window) {
        if (p->atom == g_x.property && p->state == XCB_PROPERTY_NEW_VALUE) {
          mutex_lock(g_x.lock);
          g_x.chunks++;
          cond_broadcast(g_x.arrived);
          mutex_unlock(g_x.lock);
        }
      } else if (p->state == XCB_PROPERTY_DELETE) {
        clip_x11_send_next(p->window, p->atom);
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      clip_x11_send_gone(((const xcb_destroy_notify_event_t*)e)->window);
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
      g_x.read_lock = mutex_create();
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

// Waits until more than *seen new values of our property arrived since the answer; false on timeout.
static bool clip_x11_wait_chunk(u32* seen, u32 timeout_ms) {
  u64 deadline = os_time_ns() / 1000 + (u64)timeout_ms * 1000;
  mutex_lock(g_x.lock);
  while (g_x.chunks <= *seen) {
    u64 now = os_time_ns() / 1000;
    if (now >= deadline || !cond_wait(g_x.arrived, g_x.lock, deadline - now)) break;
  }
  bool more = g_x.chunks > *seen;
  if (more) ++*seen;
  mutex_unlock(g_x.lock);
  return more;
}

// Appends a piece of the owner's text to buffer, keeping at most capacity - 1 bytes; *next is
// the first byte left out (-1 while none is).
static void clip_x11_keep(char* buffer, u32 capacity, u32* n, i32* next, const char* value, u32 length) {
  u32 room = capacity - 1 - *n;
  u32 take = length < room ? length : room;
  memcpy(buffer + *n, value, take);
  *n += take;
  if (take < length && *next < 0) *next = (u8)value[take];
}

// Reads the answer in our property: one value, or an INCR announcement followed by chunks until
// an empty one. Returns the bytes kept; 0 when a chunk does not come within the timeout.
static u32 clip_x11_take(char* buffer, u32 capacity, xcb_atom_t property, u32 timeout_ms) {
  u32 n = 0;
  i32 next = -1;
  u32 words = (capacity + 3) / 4 + 1;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      g_x.conn, xcb_get_property(g_x.conn, 1, g_x.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
  bool incr = r && r->type == g_x.incr;
  if (r && r->format == 8 && !incr)
    clip_x11_keep(buffer, capacity, &n, &next, (const char*)xcb_get_property_value(r),
                  (u32)xcb_get_property_value_length(r));
  free(r);
  // The INCR property's deletion (above) asked for the first chunk.
  for (u32 seen = 0; incr;) {
    if (!clip_x11_wait_chunk(&seen, timeout_ms)) return 0;
    r = xcb_get_property_reply(
        g_x.conn, xcb_get_property(g_x.conn, 1, g_x.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffffu),
        nullptr);
    if (!r) return 0;
    u32 length = (u32)xcb_get_property_value_length(r);
    if (r->format == 8) clip_x11_keep(buffer, capacity, &n, &next, (const char*)xcb_get_property_value(r), length);
    incr = length > 0;  // the empty chunk ends the transfer
    free(r);
  }
  // Cut back to the start of a character so that none is split.
  if (next >= 0 && ((u8)next & 0xC0) == 0x80) {
    while (n > 0) {  // drop the kept bytes of the split character, its lead byte last
      --n;
      if (((u8)buffer[n] & 0xC0) != 0x80) break;
    }
  }
  return n;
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
  mutex_lock(g_x.read_lock);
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
  u32 n = answered && property != XCB_ATOM_NONE ? clip_x11_take(buffer, capacity, property, timeout_ms) : 0;
  mutex_unlock(g_x.read_lock);
  buffer[n] = 0;
  return (i32)n;
}
