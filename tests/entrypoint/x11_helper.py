#!/usr/bin/python3
"""X11 peers for the window tests (python3-xlib).

  focus_other          maps a window of its own, gives it the focus, prints "ready" and holds it
                       until standard input ends
  close NAME           sends WM_DELETE_WINDOW to the window named NAME
  geometry NAME        prints the window's root position and size: "x y w h"
  compare_scaled BIG SMALL
                       (python3-pil, no display) prints "size W H scaled D crop C": the size of
                       SMALL, and its mean absolute difference per channel from BIG scaled down to
                       it and from BIG's top-left corner of its size, over a band across the middle
                       (x 10-90 %, y 45-80 %)
  ring NAME            prints "ring N X0 Y0 X1 Y1 L R": how many of the window's pixels wear the
                       focus ring's colour (255, 212, 105, each channel within 8), their bounding
                       box, and how many of them stand in its left and its right column (all 0
                       when none does)
  lock_group N         locks the keyboard's XKB group N (XkbLockGroup of libX11 through ctypes)
  drag NAME X Y KIND [PATH...]
                       an XDND source (version 5, honouring XdndProxy) over client point (X, Y) of
                       the window: KIND "text" offers text/plain and leaves after the status;
                       "files" offers text/uri-list of the paths' file:// URIs and drops; prints
                       "status ACCEPT" and, after a drop, "finished ACCEPT ACTION"
"""
import urllib.parse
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


def drag(d, name, x, y, kind, paths):
    root = d.screen().root
    target = find(d, name)
    atom = d.intern_atom
    src = root.create_window(0, 0, 1, 1, 0, d.screen().root_depth)
    proxy_prop = target.get_full_property(atom("XdndProxy"), X.AnyPropertyType)
    dest = d.create_resource_object("window", proxy_prop.value[0]) if proxy_prop else target
    t = target.translate_coords(root, 0, 0)
    rx, ry = x - t.x, y - t.y
    if kind == "files":
        types = [atom("text/uri-list")]
        data = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()
    else:
        types = [atom("text/plain"), atom("UTF8_STRING")]
        data = b"some text"
    src.set_selection_owner(atom("XdndSelection"), X.CurrentTime)

    def send(kind_name, l):
        ev = protocol.event.ClientMessage(window=target, client_type=atom(kind_name), data=(32, l))
        dest.send_event(ev)
        d.flush()

    def wait_for(kind_name):
        while True:
            e = d.next_event()
            if e.type == X.SelectionRequest:
                e.requestor.change_property(e.property, e.target, 8, data)
                notify = protocol.event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                        target=e.target, property=e.property)
                e.requestor.send_event(notify)
                d.flush()
            elif e.type == X.ClientMessage and e.client_type == atom(kind_name):
                return e.data[1]

    send("XdndEnter", [src.id, 5 << 24] + (types + [0, 0, 0])[:3])
    send("XdndPosition", [src.id, 0, (rx << 16) | ry, X.CurrentTime, atom("XdndActionCopy")])
    status = wait_for("XdndStatus")
    print("status", status[1] & 1, flush=True)
    if kind == "text":
        time.sleep(0.3)
        send("XdndLeave", [src.id, 0, 0, 0, 0])
        d.sync()
        return
    time.sleep(0.2)
    send("XdndDrop", [src.id, 0, X.CurrentTime, 0, 0])
    finished = wait_for("XdndFinished")
    print("finished", finished[1] & 1, "copy" if finished[2] == atom("XdndActionCopy") else finished[2], flush=True)


def compare_scaled(big_path, small_path):
    from PIL import Image, ImageChops, ImageStat
    big = Image.open(big_path).convert("RGB")
    small = Image.open(small_path).convert("RGB")
    scaled = big.resize(small.size, Image.BOX)
    crop = big.crop((0, 0) + small.size)
    # The band across the table below the HUD's top panels and above its bottom bars (at 480 x 300 the
    # dice tray and the turn tracker, whose details button wraps under End Turn there, reach 53 %).
    w, h = small.size
    band = (w // 10, h * 57 // 100, w * 9 // 10, h * 82 // 100)

    def diff(a):
        return sum(ImageStat.Stat(ImageChops.difference(a.crop(band), small.crop(band))).mean) / 3

    print("size", small.size[0], small.size[1], "scaled", round(diff(scaled), 2), "crop", round(diff(crop), 2))


def main():
    cmd = sys.argv[1]
    if cmd == "compare_scaled":
        compare_scaled(sys.argv[2], sys.argv[3])
        return
    d = display.Display()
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
    elif cmd == "lock_group":
        import ctypes
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        dpy = x11.XOpenDisplay(None)
        x11.XkbLockGroup(ctypes.c_void_p(dpy), 0x100, int(sys.argv[2]))  # XkbUseCoreKbd
        x11.XSync(ctypes.c_void_p(dpy), 0)
        x11.XCloseDisplay(ctypes.c_void_p(dpy))
    elif cmd == "drag":
        drag(d, sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6:])
    elif cmd == "ring":
        w = find(d, sys.argv[2])
        g = w.get_geometry()
        data = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
        step = len(data) // (g.width * g.height)  # 4 at depth 24: blue, green, red, unused
        hits = []
        for y in range(g.height):
            row = y * g.width * step
            for x in range(g.width):
                at = row + x * step
                if abs(data[at + 2] - 255) <= 8 and abs(data[at + 1] - 212) <= 8 and abs(data[at] - 105) <= 8:
                    hits.append((x, y))
        if not hits:
            print("ring 0 0 0 0 0 0 0")
        else:
            xs, ys = [h[0] for h in hits], [h[1] for h in hits]
            x0, x1 = min(xs), max(xs)
            print("ring", len(hits), x0, min(ys), x1, max(ys), xs.count(x0), xs.count(x1))
    elif cmd == "geometry":
        w = find(d, sys.argv[2])
        g = w.get_geometry()
        t = w.translate_coords(d.screen().root, 0, 0)
        print(-t.x, -t.y, g.width, g.height)


main()
