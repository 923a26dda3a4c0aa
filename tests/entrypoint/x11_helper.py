#!/usr/bin/python3
"""X11 peers for the window tests (python3-xlib).

  focus_other          maps a window of its own, gives it the focus, prints "ready" and holds it
                       until standard input ends
  close NAME           sends WM_DELETE_WINDOW to the window named NAME
  geometry NAME        prints the window's root position and size: "x y w h"
"""
import sys
import time

from Xlib import X, display, protocol


def find(d, name):
    for _ in range(200):
        stack = [d.screen().root]
        while stack:
            w = stack.pop()
            try:
                if w.get_wm_name() == name:
                    return w
                stack.extend(w.query_tree().children)
            except Exception:
                pass
        time.sleep(0.05)
    sys.exit("no window named " + name)


def main():
    d = display.Display()
    cmd = sys.argv[1]
    if cmd == "focus_other":
        root = d.screen().root
        w = root.create_window(0, 0, 200, 200, 0, d.screen().root_depth, event_mask=X.StructureNotifyMask)
        w.set_wm_name("other")
        w.map()
        while True:
            e = d.next_event()
            if e.type == X.MapNotify:
                break
        w.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        print("ready", flush=True)
        sys.stdin.read()
    elif cmd == "close":
        w = find(d, sys.argv[2])
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev)
        d.sync()
    elif cmd == "geometry":
        w = find(d, sys.argv[2])
        g = w.get_geometry()
        t = w.translate_coords(d.screen().root, 0, 0)
        print(-t.x, -t.y, g.width, g.height)


main()
