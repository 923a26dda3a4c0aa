#!/usr/bin/python3
"""The asset library in a real window: `pellimore` on an Xvfb of the test's own (lavapipe for
Vulkan), driven with xdotool. The program's console script logs a tick a frame and, each frame,
where it drew the library's elements and which one holds the keyboard focus (`ui_element`); the
table's pieces are read from its saves (Ctrl+S, python's json).

- the toolbar's Pieces menu opens, its "Spawn Menu" row opens the library;
- "chip" typed into the search field lists the six chips and nothing else;
- a click on a chip's tile puts one more piece on the table;
- Tab walks the header, the search field, the five tabs and the six tiles, each once, tabs before
  tiles, and wraps; a tile below the panel's view is scrolled into the window when it takes the
  focus, and the focus ring is drawn round it; Shift+Tab walks back;
- Return on a tile puts another piece on the table;
- Escape closes the library and the table takes Ctrl+S again; opened again, the library still lists
  the six chips (the search text is kept).

usage: library_window_test.py PELLIMORE X11_HELPER
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

W, H = 640, 400
TICKS = 600
TABS = ["SpawnTabBuiltin", "SpawnTabVorel", "SpawnTabBuilders", "SpawnTabClassics", "SpawnTabSaved"]
HEADER = ["SpawnStyleReal", "SpawnStyleMod", "BtnSpawnClose", "SpawnSearch"]
ITEMS = 26  # the built-in catalogue; the chips are its entries 8 to 13
ASKED = ["BtnMenuPieces", "DropSpawnBtn", "SpawnPanel"] + HEADER + TABS + [f"FindBuiltin {i}" for i in range(ITEMS)]
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what, flush=True)


class Program:
    def __init__(self, exe, helper, work):
        self.exe, self.helper, self.work = exe, helper, work
        self.xvfb = self.app = None
        self.out = os.path.join(work, "app.txt")
        self.read_at = 0
        self.frames = []  # per frame: {element: (x, y, w, h, focused)} of the elements drawn
        self.current = {}
        self.saves = 0

    def env(self):
        e = {k: v for k, v in os.environ.items()
             if not k.startswith(("XDG_", "QX_", "DISPLAY")) and k != "HOME" or k == "QX_WATCHDOG_S"}
        e.update(DISPLAY=self.display, HOME=self.work, XDG_DATA_HOME=os.path.join(self.work, "data"),
                 XDG_CONFIG_HOME=os.path.join(self.work, "config"), XDG_STATE_HOME=os.path.join(self.work, "state"),
                 QX_AUDIO="null")
        e.setdefault("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
        return e

    def start(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                     stderr=open(os.path.join(self.work, "xvfb.log"), "w"))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                break
            number += c
        os.close(r)
        if not number.strip():
            sys.exit("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        script = os.path.join(self.work, "ticks.txt")
        with open(script, "w") as f:
            # What is read is the UI, drawn at the window's size whatever the table's render size:
            # the table under it is drawn at a quarter of the size, without shadows or bloom (on
            # lavapipe a frame then costs a tenth as much, and the test waits on frames).
            f.write("rperf scale=25\nrperf shadows=0\nrperf bloom=0\n")
            for _ in range(TICKS):
                f.write("wait 1\nlog info t frame-tick\n")
                for e in ASKED:
                    f.write(f"ui_element {e}\n")
        self.app = subprocess.Popen([self.exe, "--window-size", f"{W}x{H}", "--seed", "7", "--commands", script],
                                    cwd=os.path.dirname(self.exe), env=self.env(), stdin=subprocess.DEVNULL,
                                    stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        if not self.until(lambda: self.seen("splash: done") and len(self.frames) > 2, frames=200, seconds=300):
            sys.exit("the program did not start:\n" + self.log()[-4000:])
        self.window = self.tool(["xdotool", "search", "--sync", "--name", "^Pellimore"]).split("\n")[0]
        self.tool(["xdotool", "windowfocus", "--sync", self.window])

    def stop(self):
        for p in (self.app, self.xvfb):
            if p and p.poll() is None:
                p.kill()
                p.wait()

    def log(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def seen(self, text, count=1):
        return self.log().count(text) >= count

    def poll(self):
        """Reads the log's new lines into the frames' element reports."""
        with open(self.out, "rb") as f:
            f.seek(self.read_at)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.read_at += end
        for line in data[:end].decode(errors="replace").split("\n"):
            if line.endswith("frame-tick"):
                self.frames.append(self.current)
                self.current = {}
                continue
            m = re.search(r"ui_element (\w+) (\d+): (-?\d+) (-?\d+) (\d+) (\d+)( focused)?$", line)
            if m:
                name = m.group(1) if m.group(1) != "FindBuiltin" else f"FindBuiltin {m.group(2)}"
                self.current[name] = tuple(int(v) for v in m.groups()[2:6]) + (m.group(7) is not None,)

    def last(self):
        """The elements the last whole frame reported."""
        return self.frames[-2] if len(self.frames) > 1 else {}

    def until(self, done, frames=40, seconds=60):
        """Polls `done` until it holds; gives up once `frames` frames have begun and `seconds` have
        passed (a loaded machine draws a frame in seconds), after ten minutes, or when the program
        has ended."""
        self.poll()
        start, t0 = len(self.frames), time.time()
        while True:
            self.poll()
            if done():
                return True
            if self.app.poll() is not None:
                return False
            waited = time.time() - t0
            if (len(self.frames) - start >= frames and waited >= seconds) or waited >= 600:
                return done()
            time.sleep(0.05)

    def next_frames(self):
        """Waits until the frames that take the input sent so far have ended."""
        time.sleep(0.3)
        self.poll()
        start = len(self.frames)
        if not self.until(lambda: len(self.frames) >= start + 3, frames=1 << 30):
            sys.exit("no frames for ten minutes:\n" + self.log()[-4000:])
        if len(self.frames) > TICKS - 20:
            sys.exit("the test ran past its frame clock")

    def tool(self, args, may_fail=False):
        done = subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=60)
        if done.returncode != 0 and not may_fail:
            check(False, f"{' '.join(args)}: {done.stdout}{done.stderr}")
        return done.stdout

    def key(self, name):
        self.tool(["xdotool", "key", name])
        self.next_frames()

    def click(self, element):
        x, y, w, h, _ = self.last()[element]
        self.tool(["xdotool", "mousemove", "--window", self.window, str(x + w // 2), str(y + h // 2), "click", "1"])
        self.next_frames()

    def type(self, text):
        """Two characters at a time: the characters of one frame keep their order."""
        for at in range(0, len(text), 2):
            self.tool(["xdotool", "type", "--delay", "100", text[at:at + 2]])
            self.next_frames()

    def focused(self):
        return [e for e, v in self.last().items() if v[4]]

    def ring(self):
        got = self.tool(["/usr/bin/python3", self.helper, "ring", "Pellimore"])
        return [int(v) for v in got.split()[1:]]

    def save(self):
        """Ctrl+S; the saved table's pieces."""
        self.tool(["xdotool", "key", "ctrl+s"])
        self.saves += 1
        if not self.until(lambda: self.seen("table saved to", self.saves)):
            check(False, "Ctrl+S saved the table")
            self.saves = self.log().count("table saved to")
            return []
        with open(os.path.join(self.work, "data", "pellimore", "saves", "table_v2.json"), encoding="utf-8") as f:
            return json.load(f)["pieces"]


def chips(p):
    return sorted(e for e in p.last() if e.startswith("FindBuiltin "))


def main():
    exe, helper = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ["/usr/bin/Xvfb", "/usr/bin/xdotool"]:
        if not os.access(tool, os.X_OK):
            print(f"skipped: {tool} is not installed (Debian packages xvfb, xdotool)")
            return 0
    work = tempfile.mkdtemp(prefix="qx_library_window_")
    p = Program(exe, helper, work)
    try:
        p.start()
        start_pieces = len(p.save())
        check(start_pieces > 0, f"the starter table saved with its {start_pieces} pieces")

        # The toolbar's Pieces menu, then its Spawn Menu row.
        p.until(lambda: "BtnMenuPieces" in p.last())
        p.click("BtnMenuPieces")
        check(p.until(lambda: "DropSpawnBtn" in p.last()), "the Pieces menu opens with its Spawn Menu row")
        p.click("DropSpawnBtn")
        check(p.until(lambda: "SpawnPanel" in p.last() and "SpawnSearch" in p.last()), "Spawn Menu opens the library")
        if FAILS:
            return 1

        # "chip" typed into the search field: the six chips.
        p.click("SpawnSearch")
        p.type("chip")
        want = [f"FindBuiltin {i}" for i in range(8, 14)]
        check(p.until(lambda: chips(p) == sorted(want)), f"'chip' lists the six chips: {chips(p)}")

        # A click on the first chip's tile: one more piece on the table.
        p.click("FindBuiltin 8")
        p.key("Escape")
        check(p.until(lambda: "SpawnPanel" not in p.last()), "Escape closes the library")
        pieces = p.save()
        check(len(pieces) == start_pieces + 1, f"the click spawned one piece ({start_pieces} -> {len(pieces)})")

        # Opened again: the search text kept, the six chips listed.
        p.click("BtnMenuPieces")
        p.until(lambda: "DropSpawnBtn" in p.last())
        p.click("DropSpawnBtn")
        check(p.until(lambda: "SpawnPanel" in p.last() and chips(p) == sorted(want)),
              f"opened again, the library still lists the six chips: {chips(p)}")

        # Tab walks every focusable element of the library once and wraps; on the 25 chip's tile
        # (the fourth, below the panel's view until the focus scrolls it in) the focus ring shows.
        target = "FindBuiltin 11"
        walk = []
        for _ in range(40):
            p.key("Tab")
            p.until(lambda: len(p.focused()) == 1, frames=10, seconds=10)
            f = p.focused()
            if len(f) != 1:
                check(False, f"one element holds the focus after Tab: {f}")
                break
            if walk and f[0] == walk[0]:
                break
            walk.append(f[0])
            if f[0] == target:
                x, y, w, h, _ = p.last()[target]
                check(y >= 0 and y + h <= H, f"the focused tile {x, y, w, h} is scrolled into the window")
                p.until(lambda: p.ring()[0] > 0, frames=20, seconds=30)
                ring = p.ring()
                check(ring[0] > 0 and ring[1] >= x - 6 and ring[3] <= x + w + 6 and ring[2] >= y - 6 and
                      ring[4] <= y + h + 6, f"the focus ring {ring[1:5]} is drawn round the tile {x, y, w, h}")
        print("walk: " + ", ".join(walk))
        for e in TABS + want:
            check(walk.count(e) == 1, f"Tab reaches {e} once")
        if all(e in walk for e in TABS + want):
            check(max(walk.index(t) for t in TABS) < min(walk.index(c) for c in want), "the tabs come before the tiles")
            check([walk.index(t) for t in TABS] == sorted(walk.index(t) for t in TABS), "the tabs in order")
            check([walk.index(c) for c in want] == sorted(walk.index(c) for c in want), "the tiles in order")
        # Shift+Tab from the first stop goes back to the last, a tile; Return spawns it.
        p.key("shift+Tab")
        p.until(lambda: p.focused() == [walk[-1]] if walk else True, frames=10, seconds=10)
        check(bool(walk) and p.focused() == [walk[-1]] == [want[-1]], f"Shift+Tab walks back to the last tile: {p.focused()}")
        p.key("Return")
        p.key("Escape")
        p.until(lambda: "SpawnPanel" not in p.last())
        pieces = p.save()
        check(len(pieces) == start_pieces + 2, f"Return spawned one more piece ({start_pieces} -> {len(pieces)})")
    finally:
        p.stop()
        if FAILS:
            print(p.log()[-3000:])
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(FAILS)} failed" if FAILS else "the library works from the keyboard and the mouse")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
