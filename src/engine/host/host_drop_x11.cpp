// The drop thread on X11: XDND version 5 with text/uri-list. The thread has its own connection
// and an unmapped window that the main window names in XdndProxy, so drags reach it without the
// main pump. Registering means setting XdndAware and XdndProxy; revoking removes them.
#include "engine/host/host_drop.h"

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Carries drags from the X server to the qx_drop_* operations and sends their verdict back to the
// source program. qx_drop_start fills g_drop and launches drop_thread_main, which registers the
// window, publishes the outcome in the status and then pumps events until the quit eventfd fires.
// Each client message goes through drop_client_message, which lets drop_fetch obtain the file
// list, calls the target operation and answers with drop_send. The main thread polls the outcome
// through qx_drop_report and ends the pump with qx_drop_stop. The session itself lives in a
// DropX11 on the drop thread's stack.
struct DropThread {
  OsThread* thread;
  u64 main_window;
  i32 quit_fd;
  i32 status;  // atomic: QX_DROP_STATUS_*
  i32 code;
  u32 reported;
};

static DropThread g_drop = {nullptr, 0, -1, 0, 0, 0};

struct DropX11 {
  Display* dpy;
  Window root, proxy, main;
  Atom aware, proxy_atom, enter, position, status, leave, drop, finished, selection, action_copy, type_list, uri_list,
      property;
  // The window the current drag comes from, set by XdndEnter and zeroed by leave and drop; other
  // messages that name a different source are ignored.
  Window source;
  u32 has_uri;
  // 0 from XdndEnter until the first XdndPosition, which is when the target's enter operation
  // runs.
  u32 entered;
  // XdndDrop carries no coordinates, so the drop uses the point of the last XdndPosition.
  i32 last_x, last_y;
  // Backs the parsed list and is reset by every fetch, so the paths in `list` last only until the
  // next one.
  Arena* parse_arena;
  QxUriList list;
  QxDropTarget target;
};

// X errors of any thread are kept here instead of ending the process.
static __thread i32 t_x_error;
static int drop_x_error(Display*, XErrorEvent* e) {
  t_x_error = e->error_code;
  return 0;
}

static bool drop_to_client(void* user, i32 x, i32 y, i32* cx, i32* cy) {
  DropX11* s = (DropX11*)user;
  Window child;
  return XTranslateCoordinates(s->dpy, s->root, s->main, x, y, cx, cy, &child) != 0;
}

// The first data field names the main window, not the proxy, because that is the window the source
// believes it is talking to. The flush is needed as the pump may go to sleep in poll right after.
static void drop_send(DropX11* s, Atom type, long l1, long l2, long l3, long l4) {
  XEvent e;
  memset(&e, 0, sizeof(e));
  e.xclient.type = ClientMessage;
  e.xclient.display = s->dpy;
  e.xclient.window = s->source;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)s->main;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(s->dpy, s->source, False, NoEventMask, &e);
  XFlush(s->dpy);
}

// Whether the source offers text/uri-list (three types in the message, or XdndTypeList).
static bool drop_offers_uris(DropX11* s, const XClientMessageEvent* m) {
  // Bit 0 of the second field says that the source has more than three types; only then is the
  // XdndTypeList property read, otherwise the three slots 2 to 4 hold them all.
  if (!(m->data.l[1] & 1)) {
    for (u32 i = 2; i < 5; i++)
      if ((Atom)m->data.l[i] == s->uri_list) return true;
    return false;
  }
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(s->dpy, s->source, s->type_list, 0, 1024, False, XA_ATOM, &actual, &format, &count, &after,
                         &data) == Success && data) {
    // Xlib returns format 32 data as an array of longs, also where a long has 64 bits, so indexing
    // it as Atom is right.
    for (unsigned long i = 0; i < count; i++)
      if (((Atom*)data)[i] == s->uri_list) found = true;
    XFree(data);
  }
  return found;
}

// Converts XdndSelection to text/uri-list and parses it; false when nothing came.
static bool drop_fetch(DropX11* s, Time time) {
  arena_reset(s->parse_arena);
  memset(&s->list, 0, sizeof(s->list));
  XConvertSelection(s->dpy, s->selection, s->uri_list, s->property, s->proxy, time);
  XFlush(s->dpy);
  XEvent ev;
  bool got = false;
  // At most 1000 / 10 = 100 rounds of up to 10 ms, so a silent source holds the thread for about a
  // second. Only the SelectionNotify is taken out of the queue; other events stay there in order
  // for the pump.
  for (u32 waited = 0; waited < QX_DROP_JOIN_MS && !got; waited += 10) {
    if (XCheckTypedWindowEvent(s->dpy, s->proxy, SelectionNotify, &ev)) {
      got = true;
      break;
    }
    pollfd p = {ConnectionNumber(s->dpy), POLLIN, 0};
    poll(&p, 1, 10);
  }
  if (!got || ev.xselection.property == None) return false;
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // At most the bytes a drop keeps (with room for the URIs' own text), in 32-bit units.
  const long max_longs = (long)((QX_DROP_MAX_BYTES * 3 + 65536) / 4);
  // One path byte can take three characters when percent-encoded, hence the factor 3: (8 MB * 3 +
  // 65536) / 4 = 6307840 units of four bytes. The True argument deletes the property once it has
  // been read to its end.
  if (XGetWindowProperty(s->dpy, s->proxy, s->property, 0, max_longs, True, AnyPropertyType, &actual, &format, &count,
                         &after, &data) != Success || !data) {
    return false;
  }
  if (after) LOG_WARN("entrypoint", "drop target: the dropped list is larger than % bytes; the rest is skipped", max_longs * 4);
  if (format == 8) s->list = qx_uri_list_parse(s->parse_arena, (const char*)data, count, QX_DROP_MAX_FILES, QX_DROP_MAX_BYTES);
  XFree(data);
  if (s->list.skipped)
    LOG_WARN("entrypoint", "drop target: % dropped files over the limit of % files or % bytes were skipped", s->list.skipped,
             QX_DROP_MAX_FILES, QX_DROP_MAX_BYTES);
  return format == 8;
}

static void drop_client_message(DropX11* s, const XClientMessageEvent* m) {
  if (m->message_type == s->enter) {
    s->source = (Window)m->data.l[0];
    s->has_uri = drop_offers_uris(s, m) ? 1 : 0;
    s->entered = 0;
    return;
  }
  if ((Window)m->data.l[0] != s->source) return;
  if (m->message_type == s->position) {
    // Both coordinates share one field, x in the upper 16 bits: 0x012C00C8 gives x 300 and y 200.
    s->last_x = (i32)((m->data.l[2] >> 16) & 0xFFFF);
    s->last_y = (i32)(m->data.l[2] & 0xFFFF);
    u32 effect;
    // XdndEnter has neither a point nor a timestamp, so the list is fetched and the enter
    // operation runs on the first position; later positions reuse that result through
    // qx_drop_over.
    if (!s->entered) {
      s->entered = 1;
      bool have = s->has_uri && drop_fetch(s, (Time)m->data.l[3]);
      QxDropData data = qx_uri_list_data(&s->list);
      effect = qx_drop_enter(&s->target, have ? &data : nullptr, s->last_x, s->last_y);
    } else {
      effect = qx_drop_over(&s->target, s->last_x, s->last_y);
    }
    bool accept = effect != QX_DROP_EFFECT_NONE;
    // Bit 0 accepts the drop and bit 1 asks for further positions, so 3 accepts and 2 refuses for
    // now. The empty rectangle leaves no area in which the source may stop reporting.
    drop_send(s, s->status, accept ? 3 : 2, 0, 0, accept ? (long)s->action_copy : 0);
  } else if (m->message_type == s->leave) {
    qx_drop_leave(&s->target);
    s->source = 0;
  } else if (m->message_type == s->drop) {
    // The list is converted afresh with the drop's own timestamp; a failed fetch passes null data
    // to the target, and the source still gets its XdndFinished below.
    bool have = s->has_uri && drop_fetch(s, (Time)m->data.l[2]);
    QxDropData data = qx_uri_list_data(&s->list);
    u32 effect = qx_drop_drop(&s->target, have ? &data : nullptr, s->last_x, s->last_y);
    bool accept = effect != QX_DROP_EFFECT_NONE;
    drop_send(s, s->finished, accept ? 1 : 0, accept ? (long)s->action_copy : 0, 0, 0);
    s->source = 0;
  }
}

static void drop_fail(i32 code) {
  // The code is stored before the release store of the status, so a reader that sees FAILED
  // through the acquire load also sees the code.
  g_drop.code = code;
  __atomic_store_n(&g_drop.status, QX_DROP_STATUS_FAILED, __ATOMIC_RELEASE);
}

static void drop_thread_main(void*) {
  pthread_setname_np(pthread_self(), "Drop Target");
  DropX11 s;
  memset(&s, 0, sizeof(s));
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) {
    drop_fail(ENXIO);
    return;
  }
  s.main = (Window)g_drop.main_window;
  s.root = DefaultRootWindow(s.dpy);
  XWindowAttributes wa;
  t_x_error = 0;
  // A window that no longer exists makes the call fail through drop_x_error rather than end the
  // process; it is reported as EBADF, and a zero window id as ENOENT.
  if (!s.main || !XGetWindowAttributes(s.dpy, s.main, &wa) || t_x_error) {
    XCloseDisplay(s.dpy);
    drop_fail(s.main ? EBADF : ENOENT);
    return;
  }
  const char* names[13] = {"XdndAware",  "XdndProxy",    "XdndEnter",     "XdndPosition",  "XdndStatus",
                           "XdndLeave",  "XdndDrop",     "XdndFinished",  "XdndSelection", "XdndActionCopy",
                           "XdndTypeList", "text/uri-list", "QX_DROP_DATA"};
  Atom atoms[13];
  // The atoms come back in the order of `names`, and the assignments below rely on those indexes;
  // a new name must be added in both places. False creates atoms that do not exist yet.
  XInternAtoms(s.dpy, (char**)names, 13, False, atoms);
  s.aware = atoms[0], s.proxy_atom = atoms[1], s.enter = atoms[2], s.position = atoms[3], s.status = atoms[4];
  s.leave = atoms[5], s.drop = atoms[6], s.finished = atoms[7], s.selection = atoms[8], s.action_copy = atoms[9];
  s.type_list = atoms[10], s.uri_list = atoms[11], s.property = atoms[12];
  s.proxy = XCreateSimpleWindow(s.dpy, s.root, -10, -10, 1, 1, 0, 0, 0);
  long version = QX_DROP_XDND_VERSION;
  long proxy_id = (long)s.proxy;
  XChangeProperty(s.dpy, s.proxy, s.aware, XA_ATOM, 32, PropModeReplace, (unsigned char*)&version, 1);
  // The proxy window names itself in XdndProxy: sources check this to tell a live proxy from a
  // stale id left on the main window.
  XChangeProperty(s.dpy, s.proxy, s.proxy_atom, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&proxy_id, 1);
  XChangeProperty(s.dpy, s.main, s.aware, XA_ATOM, 32, PropModeReplace, (unsigned char*)&version, 1);
  XChangeProperty(s.dpy, s.main, s.proxy_atom, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&proxy_id, 1);
  // Property changes are only queued requests, so their errors arrive later; the round trip brings
  // them into t_x_error before it is tested.
  XSync(s.dpy, False);
  if (t_x_error) {
    i32 code = t_x_error;
    XCloseDisplay(s.dpy);
    drop_fail(code);
    return;
  }
  qx_drop_target_init(&s.target);
  s.target.to_client = drop_to_client;
  s.target.user = &s;
  s.parse_arena = ARENA_CREATE(QX_DROP_ARENA_RESERVE, QX_DROP_ARENA_COMMIT);
  arena_set_name(s.parse_arena, "drop target: uri list");
  __atomic_store_n(&g_drop.status, QX_DROP_STATUS_REGISTERED, __ATOMIC_RELEASE);
  // The thread's pump: X events and the quit event.
  for (;;) {
    // Events that Xlib has already read, for example during drop_fetch, no longer make the socket
    // readable, so the queue must be emptied before poll sleeps.
    while (XPending(s.dpy)) {
      XEvent ev;
      XNextEvent(s.dpy, &ev);
      if (ev.type == ClientMessage) drop_client_message(&s, &ev.xclient);
    }
    pollfd p[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {g_drop.quit_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
  }
  // Revoke: the main window no longer names the proxy.
  XDeleteProperty(s.dpy, s.main, s.proxy_atom);
  XDeleteProperty(s.dpy, s.main, s.aware);
  // The window goes only after both properties are removed, so the main window does not name a
  // destroyed proxy.
  XDestroyWindow(s.dpy, s.proxy);
  XSync(s.dpy, False);
  XCloseDisplay(s.dpy);
  arena_destroy(s.parse_arena);
  qx_drop_target_release(&s.target);
}

bool qx_drop_start(u64 window) {
  if (g_drop.thread) return true;
  XSetErrorHandler(drop_x_error);
  // These plain stores need no atomics because the thread that reads them does not exist yet.
  g_drop.main_window = window;
  g_drop.status = QX_DROP_STATUS_PENDING;
  g_drop.code = 0;
  g_drop.reported = 0;
  g_drop.quit_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_drop.quit_fd < 0) return false;
  g_drop.thread = os_thread_start(drop_thread_main, nullptr);
  if (!g_drop.thread) {
    close(g_drop.quit_fd);
    g_drop.quit_fd = -1;
    return false;
  }
  return true;
}

i32 qx_drop_status(i32* code) {
  i32 status = __atomic_load_n(&g_drop.status, __ATOMIC_ACQUIRE);
  if (code) *code = g_drop.code;
  return status;
}

void qx_drop_report(void) {
  // Meant to be called repeatedly: it returns while the status is pending and logs only on the
  // first call after that.
  if (g_drop.reported || !g_drop.thread) return;
  i32 code = 0;
  i32 status = qx_drop_status(&code);
  if (status == QX_DROP_STATUS_PENDING) return;
  g_drop.reported = 1;
  if (status == QX_DROP_STATUS_REGISTERED) LOG_INFO("entrypoint", "drop target: registered from its own STA thread");
  else LOG_ERROR("entrypoint", "drop target: RegisterDragDrop failed (hr %): files cannot be dropped", code);
}

void qx_drop_stop(void) {
  if (!g_drop.thread) return;
  u64 one = 1;
  // Writing to the eventfd makes it readable, which ends the thread's endless poll; the join limit
  // is 1000 ms * 1000 = 1000000 microseconds.
  if (write(g_drop.quit_fd, &one, sizeof(one)) < 0) LOG_WARN("entrypoint", "drop target: cannot signal its thread (%)", errno);
  os_thread_join(g_drop.thread, (u64)QX_DROP_JOIN_MS * 1000);
  g_drop.thread = nullptr;
  close(g_drop.quit_fd);
  g_drop.quit_fd = -1;
}
