#!/usr/bin/python3
"""Pictures of a table script's panels: `pellimore --offscreen` (lavapipe, low graphics quality) runs
a script (TT_SCRIPT, the real Node host) that shows a screen panel (a label and a "Roll all" button)
and a panel over the first die, then removes both when the turn passes. The program reports where it
drew the button and the piece panel (`ui_element`); the screenshots with and without the panels
are compared there:

- the button (the panel's last row) lies in the screen stack's place: its bottom 52 px above the
  window's bottom edge, within 16 px of the right edge;
- the piece panel is small and inside the window, above the button's row;
- inside both boxes the picture changes when the panels go (the panels were drawn) and holds light
  text pixels; away from them it changes at most a third as much (the camera still eases a little,
  the turn tracker names the next seat).

usage: panel_pictures_test.py PELLIMORE [folder to keep the pictures in]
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

W, H = 640, 360
SCRIPT = """
table.on('load', (e) => {
  const die = e.pieces.find((p) => p.kind === 'die');
  table.setPanel('dice', { target: 'screen', root: { type: 'column', children: [
    { type: 'label', text: 'Dice on the table' }, { type: 'button', text: 'Roll all', id: 'roll' } ] } });
  if (die) table.setPanel('tag', { target: die.id, root: { type: 'label', text: 'Gold' } });
});
table.on('turnChange', () => { table.removePanel('dice'); table.removePanel('tag'); });
"""
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what)


def region(picture, box):
    x, y, w, h = box
    return picture[max(y, 0):min(y + h, H), max(x, 0):min(x + w, W)]


def main():
    program = os.path.abspath(sys.argv[1])
    keep = sys.argv[2] if len(sys.argv) > 2 else None
    work = tempfile.mkdtemp(prefix="qx_script_panels_")
    script = os.path.join(work, "panels.js")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with_panels, without = os.path.join(work, "with.png"), os.path.join(work, "without.png")
    commands = os.path.join(work, "commands.txt")
    with open(commands, "w") as f:
        # What is read is the panels, drawn at the window's size whatever the table's render size:
        # the table under them is drawn at a quarter of the size, without shadows or bloom (on
        # lavapipe a frame then costs a tenth as much).
        f.write("rperf scale=25\nrperf shadows=0\nrperf bloom=0\n")
        f.write("wait 16\nui_element TtScriptBtn0_1\nui_element TableScriptHud 1\n")
        f.write(f"screenshot {with_panels}\nwait 2\ntable_intent turn_advance 1\nwait 6\nscreenshot {without}\nwait 2\nquit\n")
    env = dict(os.environ, TT_SCRIPT=script, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_STATE_HOME=os.path.join(work, "state"), HOME=work, QX_AUDIO="null")
    env.setdefault("QX_WATCHDOG_S", "600")
    env.setdefault("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    for attempt in range(2):
        # Each run starts from the same fresh data folders (no auto-save of an earlier run to offer).
        for d in ("data", "state"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
        saves = os.path.join(work, "data", "pellimore", "saves")
        os.makedirs(saves)
        with open(os.path.join(saves, "settings.json"), "w") as f:
            json.dump({"gfxQuality": 0}, f)
        done = subprocess.run([program, "--offscreen", "--fixed-dt", "--seed", "7", "--window-size", f"{W}x{H}",
                               "--commands", commands], cwd=os.path.dirname(program), env=env, capture_output=True,
                              text=True, timeout=900)
        log = done.stdout + done.stderr
        # In the sanitizer build the leak checker's own stop-the-world tracer can crash at exit
        # ("Tracer caught signal 11"), with no leak found and the run's work done: that run is
        # taken again once. A leak report, or any other failure, is not.
        if done.returncode == 0 or "LeakSanitizer has encountered a fatal error" not in log \
                or "detected memory leaks" in log:
            break
        print("the leak checker's tracer crashed at exit; running again:\n" + log[-600:])
    if done.returncode != 0 or not os.path.exists(with_panels) or not os.path.exists(without):
        print(f"the run failed ({done.returncode}):\n" + log[-4000:])
        return 1
    if keep:
        os.makedirs(keep, exist_ok=True)
        for p in (with_panels, without):
            shutil.copy(p, keep)
    boxes = {}
    for m in re.finditer(r"ui_element (\w+)(?: \d+)?: (-?\d+) (-?\d+) (\d+) (\d+)", log):
        boxes[m.group(1)] = tuple(int(v) for v in m.groups()[1:])
    check("TtScriptBtn0_1" in boxes and "TableScriptHud" in boxes, f"the button and the piece panel are drawn ({boxes})")
    check("VUID" not in log and "Validation Error" not in log, "no validation message")
    if FAILS:
        print(log[-3000:])
        return 1
    button, piece = boxes["TtScriptBtn0_1"], boxes["TableScriptHud"]
    x, y, w, h = button
    check(abs(y + h - (H - 52)) <= 2 and x + w <= W - 16 and x >= W - 16 - 200,
          f"the button sits in the screen stack's place, at its bottom {button}")
    px, py, pw, ph = piece
    check(0 <= px and px + pw <= W and 0 <= py and py + ph <= H and pw < 120 and ph < 60, f"the piece panel is small and inside {piece}")
    a = np.asarray(Image.open(with_panels).convert("RGB")).astype(np.int32)
    b = np.asarray(Image.open(without).convert("RGB")).astype(np.int32)
    away = np.ones((H, W), bool)
    for bx, by, bw, bh in (button, piece):
        away[max(by - 30, 0):by + bh + 4, max(bx - 60, 0):bx + bw + 4] = False
    calm = np.abs(a - b).mean(axis=2)[away].mean()
    check(calm < 8, f"away from the panels the picture holds (mean change {calm:.1f})")
    for name, box in (("button", button), ("piece panel", piece)):
        diff = np.abs(region(a, box) - region(b, box)).mean()
        light = (region(a, box).min(axis=2) > 200).sum()
        check(diff > max(12, 3 * calm), f"the {name} is drawn: mean change {diff:.1f} when it goes")
        check(light >= 10, f"the {name} holds light text pixels ({light})")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
