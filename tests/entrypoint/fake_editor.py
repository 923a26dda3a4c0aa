#!/usr/bin/python3
"""A fake editor that embeds the test application (--embed) and checks one scenario.

  fake_editor.py SCENARIO APP HOME

Frames both ways: u16 type, u16 size (24 + payload), u32 a, u32 b, u64 c, u32 d, u32 e, payload.
The game's pipe is an os.pipe whose write end the child inherits under the number QX_EMBED_PIPE
names; the wake and notify events are eventfds passed the same way (pass_fds). Prints "ok" when
every check of the scenario held; otherwise fails with the reason.
"""
import fcntl
import os
import select
import struct
import subprocess
import sys
import time

FRAME = struct.Struct("<HHIIQII")
F_SETPIPE_SZ = 1031


def frame(t, a=0, b=0, c=0, d=0, e=0, payload=b""):
    return FRAME.pack(t, 24 + len(payload), a, b, c, d, e) + payload


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


HELLO = frame(1, 3, 0, 0x2a00001)


def size(w, h, s=1.0):
    return frame(2, w, h, 0, f32(s))


class Game:
    def __init__(self, home, app, first=b"", wake=False, notify=False, pipe_size=0, env_pipe=True):
        self.home = home
        self.log_path = os.path.join(home, "app.txt")
        self.read_fd, write_fd = os.pipe()
        if pipe_size:
            fcntl.fcntl(write_fd, F_SETPIPE_SZ, pipe_size)
        os.set_blocking(self.read_fd, False)
        stdin_r, self.stdin_w = os.pipe()
        self.wake = os.eventfd(0, os.EFD_NONBLOCK) if wake else -1
        self.notify = os.eventfd(0, os.EFD_NONBLOCK) if notify else -1
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QX_", "DISPLAY"))}
        env.update(XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config", HOME=home)
        if env_pipe:
            env["QX_EMBED_PIPE"] = str(write_fd)
        fds = [write_fd] + [fd for fd in (self.wake, self.notify) if fd >= 0]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([app, "--embed", "--test-gpu", "--test-log-input", "--lanes", "1"], stdin=stdin_r,
                                     stdout=self.log, stderr=subprocess.STDOUT, pass_fds=fds, env=env)
        os.close(stdin_r)
        os.close(write_fd)
        self.buffer = b""
        self.frames = []
        if first:
            self.send(first)

    def send(self, data):
        os.write(self.stdin_w, data)

    def close_stdin(self):
        os.close(self.stdin_w)
        self.stdin_w = -1

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def pump(self):
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            self.buffer += chunk
        while len(self.buffer) >= 28:
            t, n, a, b, c, d, e = FRAME.unpack_from(self.buffer)
            total = 4 + n
            if len(self.buffer) < total:
                break
            self.frames.append((t, a, b, c, d, e, self.buffer[28:total]))
            self.buffer = self.buffer[total:]

    def wait_frame(self, t, count=1, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            self.pump()
            got = [f for f in self.frames if f[0] == t]
            if len(got) >= count:
                return got
            select.select([self.read_fd], [], [], 0.02)
        fail("no frame %d (x%d); got %s\n%s" % (t, count, [f[0] for f in self.frames], self.output()))

    def wait_log(self, text, count=1, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if self.output().count(text) >= count:
                return
            time.sleep(0.01)
        fail("no %r (x%d) in the log:\n%s" % (text, count, self.output()))

    def frame_lines(self):
        return [l for l in self.output().splitlines() if "test_app: frame " in l]

    def exit_code(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the game did not end:\n" + self.output())


def fail(reason):
    sys.exit("FAIL: " + reason)


def check(cond, reason):
    if not cond:
        fail(reason)


def started(home, app, **kw):
    g = Game(home, app, HELLO + size(800, 600) + kw.pop("extra", b""), **kw)
    g.wait_frame(32)
    return g


def scenario_hello_version(home, app):
    g = Game(home, app, frame(1, 2, 0, 5) + size(800, 600))
    check(g.exit_code() == 2, "exit code")
    check("embed: Vezezo speaks protocol 2, this game 3" in g.output(), g.output())
    g = Game(home, app, HELLO, env_pipe=False)
    check(g.exit_code() == 2, "exit code without the pipe")
    check("embed: --embed needs the QX_EMBED_PIPE channel" in g.output(), g.output())


def scenario_before_hello(home, app):
    # A view size before the hello is accepted; a key before it ends the run.
    g = Game(home, app, size(640, 480, 2.0) + HELLO)
    hello = g.wait_frame(32)
    check(hello[0][1] == 3, "hello version")
    g.wait_log("test_app: size 320 240 dpr 2")
    g.wait_log("test_gpu: init window 0 surface %d size 640x480" % 0x2a00001)
    g.send(frame(11))
    check(g.exit_code() == 0, "quit exit code")
    g = Game(home, app, size(640, 480) + frame(3, 4, 1) + HELLO)
    check(g.exit_code() == 2, "exit code")
    check("embed: message 3 before hello" in g.output(), g.output())


def scenario_paused_input(home, app):
    g = started(home, app)
    g.wait_frame(33)
    g.send(frame(17, 1) + frame(3, 5, 1) + frame(3, 6, 0) + frame(4, 0xD800) + frame(4, 0x110000) + frame(4, 0x41) +
           frame(6, 0, 0, 0, f32(12.5), f32(7.0)))
    g.wait_log("embed: paused")
    g.send(frame(17, 0) + frame(4, 0xD83D) + frame(4, 0x1F600) + frame(3, 7, 1))
    g.wait_log(" kind 0 a 7")
    out = g.output()
    check(" kind 1 a 6" in out, "key-up while paused delivered\n" + out)
    check(" kind 0 a 5" not in out, "key-down while paused ignored\n" + out)
    check(" kind 6 a 65" not in out, "characters while paused ignored\n" + out)
    check(" kind 6 a 128512" in out, "a valid character\n" + out)
    check(" kind 6 a 55357" not in out and " kind 6 a 55296" not in out and " kind 6 a 1114112" not in out,
          "surrogates and values above U+10FFFF are dropped\n" + out)
    check("Vezezo paused the game without a wake event; it presents every frame at dt 0" in out, out)
    g.send(frame(11))
    check(g.exit_code() == 0, "exit code")


def scenario_resize_acks(home, app):
    g = started(home, app)
    first = g.wait_frame(33)
    check(first[0][3] >= 1, "present count")
    g.send(size(1024, 768, 0.0))
    ack = g.wait_frame(38)
    check(ack[0][1:3] == (800, 600), "scale 0 acknowledges the previous size: %s" % (ack[0][1:3],))
    g.send(size(1000, 700) + frame(14, 0, 0, 0, f32(3.0), f32(4.0)))
    acks = g.wait_frame(38, 2)
    check(acks[1][1:3] == (1000, 700) and acks[1][4:6] == (f32(3.0), f32(4.0)), "resize acknowledgement %s" % (acks[1],))
    g.wait_log("test_gpu: composition 3 4 1000x700")
    g.send(frame(15, 1920, 1080))
    g.wait_log("test_gpu: reserve 1920x1080")
    g.close_stdin()
    check(g.exit_code() == 0, "end of stdin exit code")
    check("embed: Vezezo closed stdin; quitting" in g.output(), g.output())


def scenario_capture(home, app):
    g = started(home, app, notify=True)
    path = os.path.join(home, "shot.png").encode()
    g.send(frame(16, 0, 0, g.notify) + frame(10, payload=path) + frame(10, payload=path))
    reply = g.wait_frame(37)
    check(reply[0][1] == 0 and reply[0][6] == b"", "immediate refusal %s" % (reply[0],))
    time.sleep(0.1)
    check(os.eventfd_read(g.notify) >= 1, "notify event signalled")
    g.send(frame(11))
    check(g.exit_code() == 0, "exit code")


def scenario_unread_channel(home, app):
    g = started(home, app, pipe_size=4096)
    path = b"/nonexistent/shot.png"
    request = frame(10, payload=path)
    g.send(request)  # accepted and never answered: every further request is refused at once
    for _ in range(40):
        try:
            g.send(request * 25)
        except BrokenPipeError:
            break  # the game has ended
        if g.proc.poll() is not None:
            break
        time.sleep(0.01)
    check(g.exit_code() == 0, "exit code")
    check("bytes queued for Vezezo and it reads none; closing the channel" in g.output(), g.output())


def scenario_hidden(home, app):
    g = Game(home, app, HELLO + size(800, 600), wake=True)
    g.wait_frame(32)
    g.send(frame(12, 0, 0, g.wake) + frame(13, 0))
    g.wait_log("embed: hidden; sleeping")
    n = len(g.frame_lines())
    time.sleep(0.3)
    check(len(g.frame_lines()) == n, "no frames while hidden")
    os.eventfd_write(g.wake, 1)
    time.sleep(0.2)
    check(len(g.frame_lines()) == n, "a wake alone does not show the game")
    g.send(frame(13, 1))
    os.eventfd_write(g.wake, 1)
    g.wait_log("embed: shown after ")
    g.wait_log("test_app: frame %d " % n)
    g.send(frame(11))
    check(g.exit_code() == 0, "exit code")


def scenario_paused_wake(home, app):
    g = Game(home, app, HELLO + size(800, 600), wake=True)
    g.wait_frame(32)
    g.wait_frame(33)
    g.send(frame(12, 0, 0, g.wake) + frame(17, 1))
    g.wait_log("embed: paused")
    time.sleep(0.3)
    n = len(g.frame_lines())
    time.sleep(0.3)
    check(len(g.frame_lines()) == n, "no frames while paused: %d -> %d" % (n, len(g.frame_lines())))
    for i in range(2):
        os.eventfd_write(g.wake, 1)
        g.wait_log("test_app: frame %d " % (n + i))
        time.sleep(0.1)
        check(len(g.frame_lines()) == n + i + 1, "one frame per wake")
        check("dt_bits 00000000" in g.frame_lines()[-1], g.frame_lines()[-1])
    g.send(frame(17, 0))
    g.wait_log("embed: resumed")
    g.wait_log("test_app: frame %d " % (n + 3))
    resumed = g.frame_lines()[n + 2]
    check("dt_us 16666" in resumed, "the first frame after the resume has the host interval: " + resumed)
    g.send(frame(11))
    check(g.exit_code() == 0, "exit code")


def main():
    scenario, app, home = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(home, exist_ok=True)
    globals()["scenario_" + scenario](home, app)
    print("ok")


main()
