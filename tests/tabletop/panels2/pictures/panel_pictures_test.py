#!/usr/bin/python3
"""Pictures of the panels: `pellimore --offscreen` (lavapipe) at 800 x 450 with the table settings
panel open, as the README shows it, before and after the play surface is restyled, then with the
asset library open. The program reports where it drew each element (`ui_element`), and the test
reads the screenshots there (python3-pil, python3-numpy):

- the restyle changes the table: thousands of pixels outside the panel differ by more than 8 codes;
- and nothing of the panel: inside its box (but for its rounded corners, where the table shows,
  and the two surface buttons whose highlight moves) no pixel differs by more than 2 codes;
- the asset library opened by its request lies inside the window and covers its box: nearly every
  pixel there differs from the frame before it opened; its first tab and first tile are drawn;
- the search "d1" set from the console lists the d10 and the d12 tiles and no other.

usage: panel_pictures_test.py PELLIMORE [folder to keep the pictures in]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

W, H = 800, 450
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what)


def run(program, work, commands):
    """Runs the program with the commands; returns the log. Screenshots go where the commands say."""
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "pellimore", "saves"), exist_ok=True)
    script = os.path.join(work, "commands.txt")
    with open(script, "w") as f:
        # What is read is the panels, drawn at the window's size whatever the table's render size,
        # and the table's colour: the table is drawn at a quarter of the size, without shadows or
        # bloom (on lavapipe a frame then costs a tenth as much).
        f.write("rperf scale=25\nrperf shadows=0\nrperf bloom=0\n")
        f.write("".join(c + "\n" for c in commands) + "wait 3\nquit\n")
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(work, "state"), HOME=work,
               QX_AUDIO="null")
    done = subprocess.run([program, "--offscreen", "--fixed-dt", "--seed", "7", "--window-size", f"{W}x{H}",
                           "--commands", script],
                          cwd=os.path.dirname(program), env=env, capture_output=True, text=True, timeout=900)
    log = done.stdout + done.stderr
    if done.returncode != 0:
        print(f"the run failed ({done.returncode}):\n" + log[-4000:])
        sys.exit(1)
    return log


def boxes_in(log):
    """The element boxes each report gave, in report order: a list of {name or name#index: box}."""
    reports = []
    for m in re.finditer(r"ui_element (\w+) (\d+): (-?\d+) (-?\d+) (\d+) (\d+)", log):
        reports.append((m.group(1), int(m.group(2)), tuple(int(v) for v in m.groups()[2:])))
    return reports


def picture(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(np.int32)


def inside(box, outer):
    x, y, w, h = box
    ox, oy, ow, oh = outer
    return x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def main():
    program = os.path.abspath(sys.argv[1])
    keep = sys.argv[2] if len(sys.argv) > 2 else ""
    work = tempfile.mkdtemp(prefix="qx_panel_pictures_")
    shot = {n: os.path.join(work, n + ".png") for n in ["before", "after", "library", "search"]}
    # Commands run between frames and a screenshot is taken from a later frame: every screenshot
    # is followed by a wait before the table changes.
    log = run(program, work, [
        "ui_open_panel 3", "wait 8",
        "ui_element TableSettingsPanel", "ui_element TableSurf 0", "ui_element TableSurf 2",
        f"screenshot {shot['before']}", "wait 3",
        "table_intent table_surface 3", "wait 8",  # Navy over the starter table's Emerald
        "ui_element TableSettingsPanel",
        f"screenshot {shot['after']}", "wait 3",
        "table_intent table_settings_toggle 1", "table_intent library_toggle 1", "wait 8",
        "ui_element TableSettingsPanel", "ui_element SpawnPanel", "ui_element SpawnTabBuiltin", "ui_element SpawnItem 0",
        f"screenshot {shot['library']}", "wait 3",
        "library_search d1", "wait 4",
    ] + [f"ui_element FindBuiltin {i}" for i in range(26)] + [f"screenshot {shot['search']}", "wait 3"])
    for n, p in shot.items():
        if not os.path.exists(p):
            print(f"no {n} screenshot:\n" + log[-4000:])
            return 1
    reports = boxes_in(log)
    panel = [b for n, i, b in reports if n == "TableSettingsPanel"]
    surf = {i: b for n, i, b in reports if n == "TableSurf"}
    check(len(panel) == 2 and panel[0] == panel[1], f"the table settings panel is drawn in one place {panel}")
    if not panel:
        return 1
    x, y, w, h = panel[0]
    check(inside(panel[0], (0, 0, W, H)) and w > 200 and h > 200, f"the panel {panel[0]} lies inside the window")

    before, after = picture(shot["before"]), picture(shot["after"])
    diff = np.abs(before - after).max(axis=2)
    outside = diff.copy()
    outside[y:y + h, x:x + w] = 0
    changed = int((outside > 8).sum())
    check(changed > 0.05 * W * H, f"the restyle changes the table: {changed} pixels outside the panel")
    keep_out = np.zeros((H, W), dtype=bool)
    corner = 12
    for cx in (x, x + w - corner):
        for cy in (y, y + h - corner):
            keep_out[cy:cy + corner, cx:cx + corner] = True
    for k in (0, 2):  # the highlight moves from Emerald to Navy (when the rows show at all)
        if k in surf:
            bx, by, bw, bh = surf[k]
            keep_out[max(by, 0):max(by + bh, 0), max(bx, 0):max(bx + bw, 0)] = True
    chrome = diff[y:y + h, x:x + w][~keep_out[y:y + h, x:x + w]]
    check(int((chrome > 2).sum()) == 0,
          f"the panel's chrome is unchanged ({int((chrome > 2).sum())} pixels differ, at most {int(chrome.max())} codes)")

    library = [b for n, i, b in reports if n == "SpawnPanel"]
    check(len(library) == 1 and inside(library[0], (0, 0, W, H)), f"the asset library {library} lies inside the window")
    check(len(panel) == 2, "the table settings panel closed for the library")
    for e in ["SpawnTabBuiltin", "SpawnItem"]:
        check(any(n == e for n, i, b in reports), f"the library's {e} is drawn")
    if library:
        lx, ly, lw, lh = library[0]
        pic = picture(shot["library"])
        covered = np.abs(pic - after).max(axis=2)[ly:ly + lh, lx:lx + lw] > 2
        check(covered.mean() > 0.9, f"the library covers its box ({covered.mean():.2f} of its pixels changed)")

    found = sorted(i for n, i, b in reports if n == "FindBuiltin")
    check(found == [3, 4], f"the search 'd1' lists the d10 and the d12: entries {found}")

    if keep:
        os.makedirs(keep, exist_ok=True)
        for p in shot.values():
            shutil.copy(p, keep)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(FAILS)} failed" if FAILS else "all pictures as expected")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
