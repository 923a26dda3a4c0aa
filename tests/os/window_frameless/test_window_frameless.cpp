// The frameless X11 window under Xvfb. The test plays the window manager on a connection of its
// own (SubstructureRedirect on the root): it maps the window, and receives the requests the
// window sends it when xdotool clicks in the UI's title regions: _NET_WM_MOVERESIZE for a press
// in the caption, WM_CHANGE_STATE (iconic) from minimize, _NET_WM_STATE add and remove of the
// maximized atoms from maximize. Close is the window's own close message.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../entrypoint/entry_test_util.h"
#include "engine/host/host_queries.h"
#include "engine/host/host_window.h"

namespace {

struct Wm {
  Display* dpy = nullptr;
  Window root = 0;
  Atom moveresize = 0, change_state = 0, net_wm_state = 0, max_v = 0, max_h = 0;
  struct Request {
    Atom type;
    long data[5];
  };
  std::vector<Request> requests;

  bool open() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy, False);
    moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
    change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
    net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    max_v = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    max_h = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    return true;
  }
  void pump() {
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MapRequest) XMapWindow(dpy, e.xmaprequest.window);
      if (e.type == ConfigureRequest) {
        XWindowChanges c = {e.xconfigurerequest.x, e.xconfigurerequest.y, e.xconfigurerequest.width,
                            e.xconfigurerequest.height, 0, 0, 0};
        XConfigureWindow(dpy, e.xconfigurerequest.window, (unsigned)e.xconfigurerequest.value_mask & 0xF, &c);
      }
      if (e.type == ClientMessage) {
        Request r = {e.xclient.message_type, {}};
        for (int i = 0; i < 5; i++) r.data[i] = e.xclient.data.l[i];
        requests.push_back(r);
      }
    }
    XSync(dpy, False);
  }
  // Waits (bounded by rounds of the two event loops) for a request of a type.
  const Request* wait_for(Atom type, std::vector<QxWinMessage>* messages) {
    for (int round = 0; round < 400; round++) {
      pump();
      const QxWindowBackend* b = qx_window_backend();
      QxWinMessage m;
      while (b->next_message(b->user, &m)) messages->push_back(m);
      for (const Request& r : requests)
        if (r.type == type) return &r;
      usleep(5000);
    }
    return nullptr;
  }
};

std::string run(const std::string& command) { return std::to_string(system(command.c_str())); }

}  // namespace

TEST(FramelessWindow, TitleRegionsMoveIconifyMaximizeAndClose) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
  char tmpl[] = "/tmp/qx_frameless_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  // The server and its folder go however the test ends.
  struct Server {
    std::string dir;
    pid_t pid = 0;
    ~Server() {
      if (pid) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
      (void)system(("rm -rf '" + dir + "'").c_str());
    }
  } server;
  server.dir = tmpl;
  std::string display = entry_test::xvfb_start(server.dir, "640x400x24", &server.pid);
  ASSERT_FALSE(display.empty()) << entry_test::slurp(server.dir + "/xvfb.log");
  setenv("DISPLAY", display.c_str(), 1);

  Wm wm;
  ASSERT_TRUE(wm.open());
  qx_x11_window_set_frameless(true);
  ASSERT_TRUE(qx_x11_window_create("Frameless", 400, 240));
  Display* d = (Display*)qx_x11_display();
  Window w = (Window)qx_x11_window_id();

  // Motif hints: decorations given (flag 2), none of them.
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(motif, (Atom)None);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data), Success);
  ASSERT_EQ(count, 5u);
  long* hints = (long*)data;
  EXPECT_EQ(hints[0], 2);
  EXPECT_EQ(hints[2], 0);
  XFree(data);

  // The UI's regions at a 400-pixel width: caption, then the three 46-pixel buttons.
  QxWindowTitleTable table = {};
  table.chrome_kind = 1;
  table.caption = 32;
  table.regions[0] = {0, 0, 400, 32, 1};
  table.regions[1] = {262, 0, 46, 32, 2};
  table.regions[2] = {308, 0, 46, 32, 3};
  table.regions[3] = {354, 0, 46, 32, 4};
  table.count = 4;
  qx_window_set_title_table(&table);
  QxTitleState state;
  qx_window_title_state(&state);
  EXPECT_EQ(state.custom_title_bar, 1);

  const QxWindowBackend* b = qx_window_backend();
  b->show(b->user, QX_SHOW_NORMAL);
  std::vector<QxWinMessage> messages;
  for (int round = 0; round < 200 && !b->focused(b->user); round++) {
    wm.pump();
    QxWinMessage m;
    while (b->next_message(b->user, &m)) messages.push_back(m);
    XWindowAttributes a;
    XGetWindowAttributes(wm.dpy, w, &a);
    if (a.map_state == IsViewable) break;
    usleep(5000);
  }
  std::string id = std::to_string((unsigned long)w);
  auto click = [&](int x, int y) {
    return run("xdotool mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  };

  // A press in the caption: the move goes to the window manager from the pointer's place.
  ASSERT_EQ(click(100, 12), "0");
  const Wm::Request* move = wm.wait_for(wm.moveresize, &messages);
  ASSERT_TRUE(move) << "no _NET_WM_MOVERESIZE";
  EXPECT_EQ(move->data[0], 100);
  EXPECT_EQ(move->data[1], 12);
  EXPECT_EQ(move->data[2], 8) << "_NET_WM_MOVERESIZE_MOVE";
  EXPECT_EQ(move->data[3], 1);

  // Maximize: the maximized atoms added; with them set, the title state reports maximized and
  // the next click removes them.
  wm.requests.clear();
  ASSERT_EQ(click(330, 16), "0");
  const Wm::Request* max = wm.wait_for(wm.net_wm_state, &messages);
  ASSERT_TRUE(max) << "no _NET_WM_STATE";
  EXPECT_EQ(max->data[0], 1);
  EXPECT_EQ((Atom)max->data[1], wm.max_v);
  EXPECT_EQ((Atom)max->data[2], wm.max_h);
  long atoms[2] = {(long)wm.max_v, (long)wm.max_h};
  XChangeProperty(wm.dpy, w, wm.net_wm_state, XA_ATOM, 32, PropModeReplace, (unsigned char*)atoms, 2);
  for (int round = 0; round < 400 && !table.maximised; round++) {
    wm.pump();
    QxWinMessage m;
    while (b->next_message(b->user, &m)) messages.push_back(m);
    usleep(5000);
  }
  qx_window_title_state(&state);
  EXPECT_EQ(state.maximised, 1);
  wm.requests.clear();
  ASSERT_EQ(click(330, 16), "0");
  max = wm.wait_for(wm.net_wm_state, &messages);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->data[0], 0) << "a maximized window is restored";

  // A press in a button released outside it does nothing; minimize iconifies.
  wm.requests.clear();
  run("xdotool mousemove --window " + id + " 280 16 mousedown 1 mousemove --window " + id + " 200 100 mouseup 1");
  ASSERT_EQ(click(280, 16), "0");
  const Wm::Request* iconic = wm.wait_for(wm.change_state, &messages);
  ASSERT_TRUE(iconic) << "no WM_CHANGE_STATE";
  EXPECT_EQ(iconic->data[0], IconicState);
  EXPECT_EQ(wm.requests.size(), 1u) << "the press dragged out of the button asked nothing";

  // Close: the window's close message (after the click below the bar, which asks nothing).
  wm.requests.clear();
  ASSERT_EQ(click(200, 120), "0");
  ASSERT_EQ(click(377, 10), "0");
  bool closed = false;
  for (int round = 0; round < 400 && !closed; round++) {
    wm.pump();
    QxWinMessage m;
    while (b->next_message(b->user, &m)) closed |= m.kind == QX_WMSG_CLOSE;
    usleep(5000);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wm.requests.empty());

  qx_window_set_title_table(nullptr);
  qx_x11_close();
  XCloseDisplay(wm.dpy);
}
