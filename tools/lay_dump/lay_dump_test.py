#!/usr/bin/python3
"""The README's layout picture: lay_dump's commands for the test card at 800 x 450 match the
expected table (card_800x450.txt, every number within 1e-3), and lay_draw.py writes the PNG."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import lay_draw  # noqa: E402


def main():
    exe = sys.argv[1]
    out = subprocess.run([exe, "800", "450"], check=True, capture_output=True, text=True)
    if out.stderr:
        print("lay_dump reported:", out.stderr)
        return 1
    got = [l.split() for l in out.stdout.splitlines() if l.strip()]
    with open(os.path.join(here, "card_800x450.txt")) as f:
        want = [l.split() for l in f if l.strip()]
    failures = 0
    if len(got) != len(want):
        print("line count %d, expected %d" % (len(got), len(want)))
        failures += 1
    for n, (g, w) in enumerate(zip(got, want)):
        same = len(g) == len(w) and g[:2] == w[:2]
        if same:
            for a, b in zip(g[2:], w[2:]):
                if abs(float(a) - float(b)) > 1e-3:
                    same = False
        if not same:
            print("line %d:\n  got  %s\n  want %s" % (n + 1, " ".join(g), " ".join(w)))
            failures += 1
    commands, nodes = lay_draw.parse(out.stdout.splitlines())
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "card.png")
        lay_draw.draw(commands, nodes, 800, 450).write_to_png(png)
        with open(png, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                print("not a PNG")
                failures += 1
    # A wrong command line is refused.
    bad = subprocess.run([exe, "-1", "5"], capture_output=True, text=True)
    if bad.returncode == 0:
        print("a negative size was accepted")
        failures += 1
    print("%d commands and %d clip-path nodes checked, %d failures" % (len(commands), len(nodes), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
