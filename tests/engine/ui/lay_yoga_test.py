#!/usr/bin/python3
"""Differential check against an independent flexbox engine, yoga-layout 3.2.1 (WebAssembly, run by
node), on the subset of rules where both give the same result:

- FIXED and FIT sizes, padding, child gap, every alignment, left-to-right and top-to-bottom rows;
- at most one GROW child per parent (ours equalises several grow children smallest-first, yoga
  shares free space in proportion to flex-grow on top of each basis);
- no wrapping rows (ours neither aligns wrapped lines horizontally nor stretches them),
- no shrinking: every container is large enough for its content (ours takes missing space from the
  largest children first, yoga in proportion to basis times flex-shrink; ours also caps fit
  children to the parent's inner size on the cross axis, where yoga lets them overflow),
- no percent sizes (ours takes the fraction of the inner size after gaps), no min/max limits (ours
  clamps fit sizes while closing), no floating elements (yoga's absolute positioning has no attach
  points), no stacked direction (no flexbox equivalent).

    lay_yoga_test.py DRIVER NODE_MODULES [TREES]     (5000 trees unless given)
Every box must agree within 0.01 px.
"""
import os
import random
import subprocess
import sys

FIT, GROW, FIXED = 0, 1, 3


def gen(rng, depth, counter, out, parent_dir, grow_taken):
    """Appends one element and returns its (width, height) as laid out by its own content."""
    counter[0] += 1
    my = counter[0]
    d = rng.choice([0, 1])
    pl, pr, pt, pb = (float(rng.choice([0, 2, 5, 8])) for _ in range(4))
    gap = rng.choice([0, 3, 10])
    ax, ay = rng.randrange(3), rng.randrange(3)
    line = ["open", my, None, None, None, None, pl, pr, pt, pb, gap, ax, ay, d]
    out.append(line)
    kids = []
    if depth < 4:
        taken = [False]
        for _ in range(rng.randrange(0, 4) if depth < 3 else 0):
            kids.append(gen(rng, depth + 1, counter, out, d, taken))
    out.append(["close"])
    k = len(kids)
    gaps = gap * (k - 1) if k >= 2 else 0
    if d == 0:
        cw = pl + pr + sum(w for w, h in kids) + gaps
        ch = pt + pb + max([h for w, h in kids], default=0.0)
    else:
        cw = pl + pr + max([w for w, h in kids], default=0.0)
        ch = pt + pb + sum(h for w, h in kids) + gaps
    if k == 0:
        # Yoga never lets a box be smaller than its padding; ours clamps a fixed size below it.
        cw, ch = pl + pr + float(rng.randrange(0, 80)), pt + pb + float(rng.randrange(0, 50))
        kw = kh = FIXED
    else:
        kw = rng.choice([FIT, FIXED])
        kh = rng.choice([FIT, FIXED])
        if kw == FIXED:
            cw += float(rng.randrange(0, 60))
        if kh == FIXED:
            ch += float(rng.randrange(0, 60))
    # One grow child per parent, along the parent's direction or across it.
    # (Leaves do not grow: ours gives a childless row no height from its padding alone.)
    if k > 0 and not grow_taken[0] and rng.random() < 0.3:
        grow_taken[0] = True
        if rng.random() < 0.5:
            if parent_dir == 0:
                kw = GROW
            else:
                kh = GROW
        else:
            if parent_dir == 0:
                kh = GROW
            else:
                kw = GROW
    line[2], line[3], line[4], line[5] = kw, cw, kh, ch
    # A fit or grow element's own size is its content; the parent's content uses that.
    return cw, ch


def main():
    driver, modules = sys.argv[1], sys.argv[2]
    trees = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    if not os.path.isdir(os.path.join(modules, "yoga-layout")):
        print("yoga-layout is not installed in %s (scripts/install-deps.sh puts it there)" % modules)
        return 1
    rng = random.Random(1216)
    engine_in, yoga_in = [], []
    for _ in range(trees):
        out, counter = [], [0]
        taken = [False]
        sizes = [gen(rng, 0, counter, out, 0, taken) for _ in range(rng.randrange(1, 4))]
        W = sum(w for w, h in sizes) + float(rng.randrange(0, 200))
        H = max(h for w, h in sizes) + float(rng.randrange(0, 200))
        engine_in.append("tree %g %g\n" % (W, H))
        yoga_in.append("tree %g %g\n" % (W, H))
        for line in out:
            if line[0] == "close":
                engine_in.append("close\n")
                yoga_in.append("close\n")
                continue
            _, my, kw, w, kh, h, pl, pr, pt, pb, gap, ax, ay, d = line
            engine_in.append("open %d %d %r %r %d %r %r %r %r %r %r %d %d %d %d 0 0 0 0 0 0 0 0\n" % (
                my, kw, w if kw == FIXED else 0.0, w if kw == FIXED else 0.0, kh, h if kh == FIXED else 0.0,
                h if kh == FIXED else 0.0, pl, pr, pt, pb, gap, ax, ay, d))
            yoga_in.append("open %d %d %r %d %r %r %r %r %r %d %d %d %d\n" % (my, kw, w, kh, h, pl, pr, pt, pb, gap, ax, ay, d))
        engine_in.append("end\n")
        yoga_in.append("end\n")
    ours = subprocess.run([driver], input="".join(engine_in), capture_output=True, text=True, check=True).stdout
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lay_yoga_layout.mjs")
    theirs = subprocess.run(["node", script, modules], input="".join(yoga_in), capture_output=True, text=True,
                            check=True).stdout

    def parse(text):
        blocks = []
        for block in text.split("done\n")[:trees]:
            boxes = {}
            for line in block.splitlines():
                f = line.split()
                if f and f[0] == "box":
                    boxes[int(f[1])] = [float(v) for v in f[2:6]]
            blocks.append(boxes)
        return blocks

    a, b = parse(ours), parse(theirs)
    failures = 0
    for n in range(trees):
        bad = [(k, a[n].get(k), v) for k, v in b[n].items()
               if a[n].get(k) is None or max(abs(x - y) for x, y in zip(a[n][k], v)) > 0.01]
        if bad:
            failures += 1
            if failures <= 3:
                print("tree %d: %s" % (n, bad[:4]))
    print("%d trees against yoga-layout, %d disagreements" % (trees, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
