#!/usr/bin/python3
"""The table's sun shadows in the program itself: `pellimore --offscreen` (lavapipe, validation on)
at 640 x 360 draws the starter table after it settled under the Brassel preset, then under the
Hearth preset (`table_intent table_room 3`); each preset is captured with shadows on and, through
the console's `rperf shadows=0`, off. The run must be silent (no validation message, no "no qx_lights
feature" line: the room's lamps are real lights). For each preset the shadows darken the picture
in separate patches (one for each piece standing on the board) and brighten almost nothing (a few
edge pixels); the darkened pixels of the two presets differ, and the shift that best lays
Brassel's piece shadows (the patches of at most 2,000 pixels) over Hearth's goes left and up on
the screen, as the suns say: Brassel's sun shines toward +x, Hearth's toward -x and -z, and the
starting camera looks along -z.

usage: table_shadows_program_test.py PELLIMORE [folder to keep the pictures in]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.ndimage as ndimage
from PIL import Image

W, H = 640, 360
DARKER = 8       # codes of mean RGB: a shadow darkens at least this much
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what)


def load(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(np.int32).mean(axis=2)


def best_shift(a, b, reach=40):
    """The (dx, dy) that moves mask a onto mask b with the largest overlap."""
    best, at = -1, (0, 0)
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            moved = np.zeros_like(a)
            ys, yd = (slice(0, H - dy), slice(dy, H)) if dy >= 0 else (slice(-dy, H), slice(0, H + dy))
            xs, xd = (slice(0, W - dx), slice(dx, W)) if dx >= 0 else (slice(-dx, W), slice(0, W + dx))
            moved[yd, xd] = a[ys, xs]
            n = int((moved & b).sum())
            if n > best:
                best, at = n, (dx, dy)
    return at, best


def main():
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qx_table_shadows_")
    shots = {k: os.path.join(work, k + ".png") for k in ("brassel_on", "brassel_off", "hearth_on", "hearth_off")}
    # A screenshot is taken at the end of the frame after its command: each is followed by a short
    # wait before the next switch.
    commands = [
        "wait 40", f"screenshot {shots['brassel_on']}", "wait 2",
        "rperf shadows=0", "wait 4", f"screenshot {shots['brassel_off']}", "wait 2",
        "rperf shadows=1", "table_intent table_room 3", "wait 12", f"screenshot {shots['hearth_on']}", "wait 2",
        "rperf shadows=0", "wait 4", f"screenshot {shots['hearth_off']}", "wait 3", "quit",
    ]
    script = os.path.join(work, "commands.txt")
    with open(script, "w") as f:
        f.write("".join(c + "\n" for c in commands))
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), XDG_STATE_HOME=os.path.join(work, "state"),
               HOME=work, QX_AUDIO="null", QX_GPU_VALIDATION="1")
    done = subprocess.run([program, "--offscreen", "--fixed-dt", "--seed", "7", "--window-size", f"{W}x{H}", "--commands", script],
                          cwd=os.path.dirname(program), env=env, capture_output=True, text=True, timeout=1200)
    log = done.stdout + done.stderr
    if done.returncode != 0 or not all(os.path.exists(p) for p in shots.values()):
        print(f"the run failed ({done.returncode}):\n" + log[-4000:])
        return 1
    validation = [l for l in log.splitlines() if "vulkan: validation" in l]
    check(not validation, f"validation silent ({len(validation)} messages)" + (": " + validation[0][:300] if validation else ""))
    check("no qx_lights feature" not in log, "the room's lamps are made as clustered lights (no \"no qx_lights feature\" line)")
    check("rperf: shadows=0" in log and "rperf: shadows=1" in log, "the console switched shadows off and on")
    masks, pieces = {}, {}
    for preset in ("brassel", "hearth"):
        on, off = load(shots[preset + "_on"]), load(shots[preset + "_off"])
        darker = (off - on) > DARKER
        brighter = (on - off) > DARKER
        masks[preset] = darker
        labels, count = ndimage.label(darker)
        sizes = np.asarray(ndimage.sum(darker, labels, range(1, count + 1)))
        small = np.zeros(count + 1, bool)
        small[1:] = (sizes >= 15) & (sizes <= 2000)
        pieces[preset] = small[labels]
        print(f"{preset}: {int(darker.sum())} pixels darker with shadows in {int((sizes >= 15).sum())} patches "
              f"({int(small.sum())} of at most 2,000 pixels), {int(brighter.sum())} brighter")
        check(darker.sum() > 400 and small.sum() >= 5, f"{preset}: the shadows darken the table in separate patches")
        check(brighter.sum() * 50 < darker.sum(), f"{preset}: shadows brighten almost nothing")
    only_b = int((masks["brassel"] & ~masks["hearth"]).sum())
    only_h = int((masks["hearth"] & ~masks["brassel"]).sum())
    print(f"darkened only under Brassel {only_b}, only under Hearth {only_h}")
    check(only_b > 200 and only_h > 200, "switching the preset moves the shadows")
    (dx, dy), overlap = best_shift(pieces["brassel"], pieces["hearth"])
    print(f"Brassel's piece shadows laid over Hearth's: best shift ({dx}, {dy}) pixels, {overlap} pixels overlap")
    check(dx < -5 and dy < 0 and overlap > 100, "the shadows move left and up on the screen from Brassel's sun to Hearth's")
    if len(sys.argv) > 2:
        os.makedirs(sys.argv[2], exist_ok=True)
        for p in shots.values():
            shutil.copy(p, sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    if FAILS:
        print(f"{len(FAILS)} checks failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
