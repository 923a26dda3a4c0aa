#!/usr/bin/python3
"""Pictures of the heads-up display: `pellimore --offscreen` (lavapipe) at 800 x 450 rolls every die
on the starter table and takes a screenshot 120 frames later, as the README shows; the program
reports where it drew each element (`ui_element`), and the test reads the screenshot there:

- after the roll: the toolbar, the turn tracker, the dice tray, the status chip, the hotkey bar and
  the toast are drawn, inside the window, the toast clear of the bars under it; every toolbar
  button it keeps lies inside the toolbar; the toolbar's background is the Realistic theme's
  colour 0 and the toast's and tray's texts show in their theme colours;
- the Modern style: the toolbar's background is the Modern theme's colour 0 (with `--perf`, below);
- UI scale 1.5 (from the settings file): the compact toolbar (the four menus), 1.5 times as tall;
- `--perf`: the performance HUD's panel with its three lines of text (a long one wraps).

usage: hud_pictures_test.py PELLIMORE [folder to keep the pictures in]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

W, H = 800, 450
# Theme colour 0 (the toolbar's and the toast's background) and 20 (the toast's text) of both styles.
REALISTIC_0, MODERN_0 = (22, 18, 16, 240), (14, 19, 29, 236)
REALISTIC_20 = (246, 214, 134)
HUD = ["TopToolbar", "TurnTracker", "DiceTray", "StatusChip", "HotkeyBar", "ToastBanner"]
MENUS = ["BtnMenuTable", "BtnMenuPieces", "BtnMenuTools", "BtnMenuView"]
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what)


def run(program, work, name, commands, args=(), settings=None):
    """Runs the program with the commands; returns (elements by name, picture as an array, log)."""
    data = os.path.join(work, name, "data")
    os.makedirs(os.path.join(data, "pellimore", "saves"), exist_ok=True)
    if settings is not None:
        with open(os.path.join(data, "pellimore", "saves", "settings.json"), "w") as f:
            json.dump(settings, f)
    shot = os.path.join(work, name + ".png")
    script = os.path.join(work, name + ".txt")
    with open(script, "w") as f:
        # What is read is the HUD, drawn at the window's size whatever the table's render size: the
        # table under it is drawn at a tenth of the size (a frame costs about a tenth as much on lavapipe).
        f.write("rperf scale=10\n")
        f.write("".join(c + "\n" for c in commands))
        for e in HUD + MENUS + ["BtnHelp", "PerfHud"]:
            f.write(f"ui_element {e}\n")
        f.write(f"screenshot {shot}\nwait 5\nquit\n")
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(work, name, "state"),
               HOME=os.path.join(work, name), QX_AUDIO="null")
    done = subprocess.run([program, "--offscreen", "--fixed-dt", "--seed", "7", "--window-size", f"{W}x{H}",
                           "--commands", script] + list(args),
                          cwd=os.path.dirname(program), env=env, capture_output=True, text=True, timeout=900)
    log = done.stdout + done.stderr
    if done.returncode != 0 or not os.path.exists(shot):
        print(f"{name}: the run failed ({done.returncode}):\n" + log[-4000:])
        sys.exit(1)
    boxes = {}
    for m in re.finditer(r"ui_element (\w+) \d+: (-?\d+) (-?\d+) (\d+) (\d+)", log):
        boxes[m.group(1)] = tuple(int(v) for v in m.groups()[1:])
    return boxes, np.asarray(Image.open(shot).convert("RGB")).astype(np.int32), log


def inside(box, outer, slack=0):
    x, y, w, h = box
    ox, oy, ow, oh = outer
    return x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack and y + h <= oy + oh + slack


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def background(picture, box):
    """The median colour of the strip just inside the left padding of a box (mid height)."""
    x, y, w, h = box
    strip = picture[y + h // 3:y + 2 * h // 3, x + 3:x + 7].reshape(-1, 3)
    return np.median(strip, axis=0)


def near(colour, rgba, within):
    """Whether a colour is within `within` of the theme colour (its alpha leaves at most
    (1 - alpha) of whatever lies under it)."""
    want = np.array(rgba[:3], dtype=np.float64)
    room = (1 - rgba[3] / 255.0) * 255 + within
    return float(np.abs(np.asarray(colour) - want).max()) <= room


def count_near(picture, box, rgb, within=40):
    x, y, w, h = box
    area = picture[y:y + h, x:x + w]
    return int((np.abs(area - np.array(rgb)).max(axis=2) <= within).sum())


def main():
    program = os.path.abspath(sys.argv[1])
    keep = sys.argv[2] if len(sys.argv) > 2 else ""
    work = tempfile.mkdtemp(prefix="qx_hud_pictures_")
    window = (0, 0, W, H)

    # After the roll, as the README shows it.
    boxes, pic, log = run(program, work, "hud", ["table_intent roll_all_dice 1", "wait 120"])
    for e in HUD:
        check(e in boxes, f"{e} is drawn after the roll")
    for e in HUD:
        if e in boxes:
            check(inside(boxes[e], window), f"{e} {boxes[e]} lies inside the {W} x {H} window")
    if "TopToolbar" in boxes:
        for e in MENUS:
            check(e in boxes and inside(boxes[e], boxes["TopToolbar"]), f"{e} lies inside the toolbar")
        colour = background(pic, boxes["TopToolbar"])
        check(near(colour, REALISTIC_0, 12), f"the toolbar's background {colour} is the Realistic theme's colour 0")
    if "ToastBanner" in boxes:
        for e in ["HotkeyBar", "StatusChip"]:
            if e in boxes:
                check(not overlap(boxes["ToastBanner"], boxes[e]), f"the toast is clear of the {e}")
        check(count_near(pic, boxes["ToastBanner"], REALISTIC_20) >= 40, "the toast's text shows in theme colour 20")
    if "DiceTray" in boxes:
        check(count_near(pic, boxes["DiceTray"], REALISTIC_20) >= 20, "the dice tray's totals show in theme colour 20")

    # The Modern style, in the same run as the performance HUD (one program start fewer).
    boxes, pic, _ = run(program, work, "modern", ["table_intent visual_style 2", "wait 30"], args=["--perf"])
    modern_boxes, modern_pic = boxes, pic
    if "TopToolbar" in boxes:
        colour = background(pic, boxes["TopToolbar"])
        check(near(colour, MODERN_0, 12), f"the Modern toolbar's background {colour} is its theme's colour 0")
        check(colour[2] > colour[0], "the Modern toolbar is blue, not brown")
    else:
        check(False, "the Modern toolbar is drawn")

    # UI scale 1.5: 1.5 x 770 > 800, the compact toolbar.
    boxes, pic, _ = run(program, work, "scale", ["table_intent roll_all_dice 1", "wait 60"], settings={"uiScale": 1.5})
    for e in HUD[:5]:
        check(e in boxes and inside(boxes[e], window), f"{e} lies inside the window at scale 1.5")
    check("BtnHelp" not in boxes, "the compact toolbar has no help button")
    if "TopToolbar" in boxes:
        check(abs(boxes["TopToolbar"][3] - 1.5 * 42) <= 3, f"the toolbar is 1.5 x 42 px tall ({boxes['TopToolbar'][3]})")
        for e in MENUS:
            check(e in boxes and inside(boxes[e], boxes["TopToolbar"]), f"{e} lies inside the toolbar at scale 1.5")

    # The performance HUD (drawn in the Modern run).
    boxes, pic = modern_boxes, modern_pic
    check("PerfHud" in boxes and inside(boxes.get("PerfHud", (0, 0, 0, 0)), window), "--perf draws the performance HUD")
    if "PerfHud" in boxes:
        x, y, w, h = boxes["PerfHud"]
        area = pic[y:y + h, x:x + w]
        # Rows of light text; gaps of a few pixels (inside a line of glyphs) do not part lines. A
        # line wider than the panel wraps, so three lines show as three or more.
        rows = np.flatnonzero((area[4:-4, 4:-4].max(axis=2) > 150).sum(axis=1) > 0)
        lines = 0 if rows.size == 0 else 1 + int((np.diff(rows) > 4).sum())
        check(lines >= 3, f"the performance HUD shows its three lines of text ({lines} rows of text)")

    if keep:
        os.makedirs(keep, exist_ok=True)
        for name in ["hud", "modern", "scale"]:
            shutil.copy(os.path.join(work, name + ".png"), keep)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(FAILS)} failed" if FAILS else "all pictures as expected")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
