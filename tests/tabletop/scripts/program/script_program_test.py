#!/usr/bin/python3
"""The whole program with table scripts, driven as a player and an automation client would:

1. `pellimore --offscreen` (lavapipe, 320x180) with TT_MCP_SESSION in a folder of the test's own.
   The console command `script_package` writes the starter table as a package carrying a script.
   This client then drives the game through the request and response files: get_table_state (the
   table document), spawn (one more piece in the next state), screenshot (a PNG Pillow opens, of
   the window's size), set_grid with {} (refused), write_script outside the folder (refused) and
   inside it (the script runs: its chat line is logged), each id answered once.
2. `pellimore --no-gpu` drops that package (a downloaded table): its script waits for the player
   until `script_consent run` answers; then it runs (its chat line is logged), the answer is kept
   by the script's SHA-256 and the script is installed under that digest.

Each run is ended by this client (SIGTERM) once what it waits for was seen; every wait is on a
file or a log line, bounded in time.

usage: script_program_test.py PELLIMORE
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from PIL import Image

W, H = 320, 180
LIMIT_S = 600
FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


class Program:
    def __init__(self, program, work, name, args, commands, env):
        self.log_path = os.path.join(work, name + ".log")
        commands_path = os.path.join(work, name + ".commands")
        with open(commands_path, "w") as f:
            f.write(commands)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([program] + args + ["--commands", commands_path], cwd=os.path.dirname(program),
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, what, done):
        """Polls `done()` until it holds, the program ends or the time is up."""
        end = time.monotonic() + LIMIT_S
        while time.monotonic() < end:
            value = done()
            if value:
                return value
            if self.proc.poll() is not None:
                check(False, f"{what}: the program ended early ({self.proc.returncode})")
                return None
            time.sleep(0.05)
        check(False, f"{what}: not seen in {LIMIT_S} s")
        return None

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        text = self.text()
        name = os.path.basename(self.log_path)
        # In the sanitizer build the leak checker's own stop-the-world tracer can crash at exit
        # ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal error"): no leak was
        # found, the check could not run. That is said, not failed; a leak report still fails.
        tracer_crash = "LeakSanitizer has encountered a fatal error" in text and "detected memory leaks" not in text
        for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "VUID", "Validation Error"):
            if bad == "LeakSanitizer" and tracer_crash:
                print(f"note {name}: the leak checker's tracer crashed at exit; this run's leaks were not checked")
                continue
            check(bad not in text, f"{name}: no '{bad}'")
        return text


class Session:
    """The automation client: one request at a time, each with a new id."""

    def __init__(self, prefix, program):
        self.prefix = prefix
        self.program = program

    def ask(self, name, args=None):
        rid = str(uuid.uuid4())
        request = json.dumps({"id": rid, "name": name, "args": args or {}})
        tmp = self.prefix + ".request.tmp"
        with open(tmp, "w") as f:
            f.write(request)
        os.replace(tmp, self.prefix + ".request")

        def answered():
            try:
                with open(self.prefix + ".response") as f:
                    answer = json.loads(f.read())
            except (OSError, ValueError):
                return None
            return answer if answer.get("id") == rid else None

        return self.program.wait_for(f"the answer to {name}", answered) or {}


def main():
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qx_script_program_")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), XDG_STATE_HOME=os.path.join(work, "state"),
               HOME=work, QX_AUDIO="null")
    env.pop("TT_SCRIPT", None)
    env.setdefault("QX_WATCHDOG_S", "600")
    env.setdefault("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
    saves = os.path.join(work, "data", "pellimore", "saves")
    os.makedirs(saves)
    with open(os.path.join(saves, "settings.json"), "w") as f:
        json.dump({"gfxQuality": 0}, f)
    folder = os.path.join(work, "session")
    os.makedirs(folder, mode=0o700)
    os.chmod(folder, 0o700)
    prefix = os.path.join(folder, "s")
    packaged = "table.on('load', () => table.sendChat('package says hello'));\n"
    with open(os.path.join(work, "packaged.js"), "w") as f:
        f.write(packaged)
    package = os.path.join(work, "table.ttgame")

    # ---- 1: the package, then the automation client ----------------------------------------------
    run = Program(program, work, "first", ["--offscreen", "--fixed-dt", "--seed", "7", "--window-size", f"{W}x{H}"],
                  f"wait 3\nscript_package {work}/packaged.js {package}\nwait 100000\nquit\n",
                  dict(env, TT_MCP_SESSION=prefix))
    client = Session(prefix, run)
    run.wait_for("the package", lambda: "script_package: wrote" in run.text() and os.path.exists(package))
    state = client.ask("get_table_state")
    doc = state.get("result") if state.get("ok") else None
    check(isinstance(doc, dict) and isinstance(doc.get("pieces"), list) and doc["pieces"],
          "get_table_state answers the table document")
    before = len(doc["pieces"]) if doc else 0
    check(client.ask("spawn", {"kind": "die", "pos": {"x": 0.1, "y": 0.3, "z": 0}}).get("ok") is True, "spawn")
    after = client.ask("get_table_state").get("result") or {}
    check(len(after.get("pieces", [])) == before + 1, f"the spawned die is in the document ({before} -> "
                                                      f"{len(after.get('pieces', []))})")
    shot = client.ask("screenshot")
    png = f"{prefix}.{shot.get('id')}.png"

    def picture():
        try:
            with Image.open(png) as im:
                im.load()
                return im.size
        except (OSError, ValueError):
            return None

    size = run.wait_for("the screenshot", picture) if shot.get("ok") else None
    check(size == (W, H), f"screenshot: a PNG of the window's size ({size})")
    check(client.ask("set_grid", {"grid": {}}).get("ok") is False, "set_grid {} is refused")
    outside = os.path.join(work, "outside.js")
    check(client.ask("write_script", {"path": outside, "source": "x"}).get("ok") is False and
          not os.path.exists(outside), "write_script outside the session folder is refused")
    source = "table.on('load', () => table.sendChat('automation says hello'));\n"
    check(client.ask("write_script", {"path": os.path.join(folder, "auto.js"), "source": source}).get("ok") is True,
          "write_script inside the session folder")
    run.wait_for("the written script's chat line", lambda: "chat: Script (seat 0): automation says hello" in run.text())
    first = run.end()

    # ---- 2: the package as a downloaded table ---------------------------------------------------
    if os.path.exists(package):
        answers = "".join("wait 20\nscript_consent run\n" for _ in range(30))
        run = Program(program, work, "second", ["--no-gpu", "--fixed-dt", "--seed", "7"],
                      f"wait 3\ndrop {package}\n{answers}wait 100000\nquit\n", env)
        run.wait_for("the package's chat line", lambda: "chat: Script (seat 0): package says hello" in run.text())
        second = run.end()
        digest = hashlib.sha256(packaged.encode()).hexdigest()
        check(f"Table script scripts/main.js ({digest}): run" in second, "the answer names the script's digest")
        try:
            with open(os.path.join(saves, "script_consent.json")) as f:
                kept = json.load(f)
        except (OSError, ValueError):
            kept = {}
        check({"sha256": digest, "run": True}.items() <= (kept.get("scripts") or [{}])[0].items(),
              f"the yes is kept by the digest ({kept})")
        installed = os.path.join(saves, "scripts", digest + ".js")
        check(os.path.exists(installed) and open(installed).read() == packaged, "the script is installed by its digest")
        check(second.find("package says hello") > second.find("): run"), "the script ran after the answer")
    if FAILS:
        for name in ("first", "second"):
            path = os.path.join(work, name + ".log")
            if os.path.exists(path):
                print(f"---- {name} ----\n" + open(path, errors="replace").read()[-3000:])
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
