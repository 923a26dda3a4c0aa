"""The faces the dice show in the windows of a host and a guest: two `pellimore --offscreen`
(lavapipe) programs on 127.0.0.1, the host writing its invite with net_invite and the guest
joining with --join @file, sitting West and rolling every die with a table intent. Each program
then photographs its dice one by one (`dice_view <id>` points the camera straight down at a die,
`screenshot`, and `dice_view` logs each die's face and screen position). Once both report every
die at rest after the roll, for every die: both programs list the same face, the die lies where
its report says in both pictures, and the two pictures agree there pixel by pixel, while the
guest's picture turned a quarter turn about the die does not (the numbers on the faces decide;
a six-sided die's 1, 4 and 5 look alike turned and are not asked to differ).

Usage: dice_faces_test.py <pellimore>"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

W, H = 640, 360
CYCLES = 40  # photograph rounds a program may run before the test stops it


def fail(message, *logs):
    print("FAIL: " + message)
    for name, text in logs:
        print(f"---- {name} (last 6000 characters)\n" + text[-6000:])
    sys.exit(1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(program, work, name, commands, args):
    data = os.path.join(work, name, "data")
    os.makedirs(data, exist_ok=True)
    script = os.path.join(work, name + ".cmd")
    with open(script, "w") as f:
        f.write("".join(c + "\n" for c in commands))
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(work, name, "state"),
               HOME=os.path.join(work, name), QX_AUDIO="null", QX_GPU_VALIDATION="1")
    log = open(os.path.join(work, name + ".log"), "w")
    window = [] if "--no-gpu" in args else ["--offscreen", "--window-size", f"{W}x{H}"]
    p = subprocess.Popen([program] + window + ["--commands", script] + args,
                         cwd=os.path.dirname(program), env=env, stdout=log, stderr=subprocess.STDOUT)
    return p, os.path.join(work, name + ".log")


def photo_rounds(work, name, ids):
    """Commands that photograph every die in turn, round after round."""
    out = []
    for k in range(CYCLES):
        out.append(f"log info dice round {k} begins")
        for i in ids:
            out += [f"dice_view {i}", "wait 1", f"screenshot {work}/{name}_{k}_{i}.png", "wait 3", "dice_view"]
        out.append(f"log info dice round {k} ends")
    return out + ["quit"]


REPORT = re.compile(r"dice_view: die (\d+) d(\d+) shows (\d+) (rolling|at rest), (?:at (-?\d+) (-?\d+) radius (\d+) px|off screen)")


def rounds(log, ids, after=0):
    """Complete photograph rounds that begin after byte `after`: {k: {id: (face, rolling, x, y, r, sides)}}
    taken from the report that follows each die's own picture."""
    out = {}
    for m in re.finditer(r"round (\d+) begins", log):
        if m.start() < after:
            continue
        k = int(m.group(1))
        end = log.find(f"round {k} ends", m.end())
        if end < 0:
            continue
        body = log[m.end():end]
        got = {}
        for i in ids:
            shot = body.find(f"_{k}_{i}.png")
            if shot < 0:
                break
            for r in REPORT.finditer(body, shot):
                if r.group(1) == str(i):
                    xs = r.group(5)
                    got[i] = (int(r.group(3)), r.group(4) == "rolling", None if xs is None else int(xs),
                              None if xs is None else int(r.group(6)), None if xs is None else int(r.group(7)),
                              int(r.group(2)))
                    break
        if len(got) == len(ids):
            out[k] = got
    return out


def settled(rs):
    """The first round with every die at rest and on screen whose round before it also found every
    die at rest, showing the same faces. A report says where the die is after its picture: a die
    that came to rest between the camera turning to it and the report looks off centre in the
    picture, while one at rest since the round before was still when the camera turned to it."""
    def still(k):
        return k in rs and all(not v[1] and v[2] is not None for v in rs[k].values())
    for k in sorted(rs):
        if still(k) and still(k - 1) and all(rs[k][i][0] == rs[k - 1][i][0] for i in rs[k]):
            return k
    return None


def disc(pic, x, y, r):
    yy, xx = np.mgrid[0:pic.shape[0], 0:pic.shape[1]]
    return (xx - x) ** 2 + (yy - y) ** 2 <= r * r


def play(program, work, ids, port, wait):
    """A host and a guest that rolls after `wait` of its frames, run until both photographed every die
    at rest after the roll: (host round, guest round, host log, guest log), or None when the guest's
    roll went out before it had joined or had its seat (its status report before the roll names no
    host table yet, or no seat)."""
    invite = os.path.join(work, "invite.hex")
    host, host_log = start(program, work, "host", ["wait 3", f"net_invite {invite}"] + photo_rounds(work, "host", ids),
                           ["--host", "--port", port, "--bind", "127.0.0.1", "--name", "Ann"])
    guest = None
    try:
        for _ in range(1200):
            if os.path.exists(invite) and os.path.getsize(invite) > 0:
                break
            if host.poll() is not None:
                fail("the host ended early", ("host", read(host_log)))
            time.sleep(0.1)
        else:
            fail("no invite", ("host", read(host_log)))
        guest, guest_log = start(program, work, "guest", [f"wait {wait}", "net_status", "table_intent roll_all_dice 1",
                                                          "wait 5"] + photo_rounds(work, "guest", ids),
                                 ["--join", "@" + invite, "--seat", "West", "--name", "Bob"])
        # Both programs go on photographing at once: the host's first round begun after the roll
        # reached it, and the guest's first round begun after the test saw the roll reach the
        # host, each with every die at rest (and at rest with the same faces in the round before;
        # the roll's state reaches the guest within a few of its frames, a round takes twenty).
        deadline = time.time() + 800
        host_round = guest_round = None
        mark = None
        while (host_round is None or guest_round is None) and time.time() < deadline:
            text = read(host_log)
            acted = text.find("tt_net: conn 1 table action 1")
            if acted >= 0 and mark is None:
                mark = len(read(guest_log))
            if acted >= 0 and host_round is None:
                host_round = settled(rounds(text, ids, acted))
            if mark is not None and guest_round is None:
                guest_round = settled(rounds(read(guest_log), ids, mark))
            if acted < 0:
                # On a loaded machine joining can take longer than the guest's frames before its roll:
                # a roll made on the guest's own table before the host's replaced it is not the host's,
                # and one made before the host gave the guest its seat is not sent at all.
                gl = read(guest_log)
                asked = gl.find("net_status: role")
                joined = gl.find("tt_net: local table cleared for the host's")
                seat = re.search(r"net_status: local seat (\d+)", gl[asked:]) if asked >= 0 else None
                unseated = seat is None or int(seat.group(1)) >= 4
                if asked >= 0 and (joined < 0 or joined > asked or unseated) and "round 0 begins" in gl[asked:]:
                    return None
            if host_round is None or guest_round is None:
                if host.poll() is not None or guest.poll() is not None:
                    fail("a program ended early", ("host", text), ("guest", read(guest_log)))
                time.sleep(0.5)
        if host_round is None:
            fail("the host never photographed its dice at rest after the guest's roll", ("host", read(host_log)),
                 ("guest", read(guest_log)))
        if guest_round is None:
            fail("the guest never photographed its dice at rest after the roll", ("guest", read(guest_log)))
    finally:
        for p in (guest, host):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return host_round, guest_round, read(host_log), read(guest_log)


def main():
    program = os.path.abspath(sys.argv[1])
    root = work = tempfile.mkdtemp(prefix="tt_dice_faces_")
    port = 22000 + (os.getpid() * 7 + 3) % 20000
    # The dice's piece ids, from a report of the starter table by the same program without a window.
    probe, probe_log = start(program, work, "probe", ["wait 2", "net_status", "quit"], ["--no-gpu", "--host", "--port",
                             str(port + 1), "--bind", "127.0.0.1", "--name", "Probe"])
    probe.wait(timeout=600)
    ids = sorted({int(i) for i in re.findall(r"net_status: die (\d+) d", read(probe_log))})
    if not ids:
        fail("the starter table lists no dice", ("probe", read(probe_log)))
    played = None
    for attempt, wait in enumerate((10, 80, 400)):
        attempt_work = os.path.join(work, f"attempt{attempt}")
        os.makedirs(attempt_work)
        played = play(program, attempt_work, ids, str(port + 2 + 2 * attempt), wait)
        if played is not None:
            work = attempt_work
            break
        print(f"the guest rolled before it had joined and taken its seat after {wait} frames; again with more")
    if played is None:
        fail("the guest never joined and took its seat before its roll")
    host_round, guest_round, hl, gl = played
    logs = (("host", hl), ("guest", gl))
    if "tt_net: local table cleared for the host's" not in gl:
        fail("the guest did not take the host's table", *logs)
    for name, text in logs:
        if "vulkan: validation:" in text:
            fail(f"the {name} drew with validation messages", *logs)
    hr = rounds(hl, ids)[host_round]
    gr = rounds(gl, ids)[guest_round]
    faces = {i: hr[i][0] for i in ids}
    print("faces:", faces)
    failures = []
    for i in ids:
        hf, _, hx, hy, hrad, sides = hr[i]
        gf, _, gx, gy, grad, _ = gr[i]
        if hf != gf:
            failures.append(f"die {i}: the host reads {hf}, the guest {gf}")
            continue
        # Straight down at the die from the same distance, both programs place it alike.
        if abs(hx - gx) > 2 or abs(hy - gy) > 2 or abs(hrad - grad) > 2:
            failures.append(f"die {i}: host at {hx},{hy} r {hrad}, guest at {gx},{gy} r {grad}")
            continue
        hp = np.asarray(Image.open(f"{work}/host_{host_round}_{i}.png").convert("RGB")).astype(np.int32)
        gp = np.asarray(Image.open(f"{work}/guest_{guest_round}_{i}.png").convert("RGB")).astype(np.int32)
        r = int(0.6 * hrad)
        if hx - r < 0 or hy - r < 0 or hx + r >= W or hy + r >= H:
            failures.append(f"die {i}: its picture does not hold it ({hx},{hy} r {r})")
            continue
        m = disc(hp, hx, hy, r)
        same = float(np.abs(hp - gp)[m].mean())
        # The guest's die turned a quarter turn about its centre: the face's number turns with it.
        hs = hp[hy - r:hy + r + 1, hx - r:hx + r + 1]
        gs = np.rot90(gp[gy - r:gy + r + 1, gx - r:gx + r + 1])
        mm = disc(hs, r, r, r)
        turned = float(np.abs(hs - gs)[mm].mean())
        print(f"die {i}: face {hf}, at {hx},{hy} r {hrad}; mean difference {same:.2f}, "
              f"turned {turned:.2f}")
        if same > 6.0:
            failures.append(f"die {i}: the two pictures differ at the die (mean {same:.2f})")
        # The pips of a six-sided die's 1, 4 and 5 look the same a quarter turn round, as does the
        # square die: only the other faces can tell a turned picture.
        if not (sides == 6 and hf in (1, 4, 5)) and turned < max(4 * same, 3.0):
            failures.append(f"die {i}: a quarter turn of the die looks alike ({turned:.2f} against {same:.2f})")
    if failures:
        fail("; ".join(failures), *logs)
    shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
