#!/usr/bin/python3
"""An independent model of the layout rules (fit sizes while closing, grow and shrink distribution,
percent children, wrapping rows, baselines, height propagation, z order of the roots, placement
with alignments and floating attach points) that lays out random trees and compares every box and
every render command with the engine's (lay_model_driver) within 1e-3 px.

The trees use every sizing kind with min/max limits, padding, gaps, all alignments, all four
directions, wrapping rows, floating roots attached to their parent, to an element id and to the
root with offsets and z indices. Text, clipping, margins, borders, aspect ratios and transforms are
left to the C++ tests. Besides agreement, properties are checked on every tree: grow children of a
parent that had free space use it exactly, and no fixed box leaves its size.

    lay_model_test.py DRIVER [TREES]     (10000 trees unless given)
"""
import random
import subprocess
import sys

import numpy as np

FIT, GROW, PERCENT, FIXED = 0, 1, 2, 3
LTR, TTB, STACK, WRAP = 0, 1, 2, 3
BIG = float(np.float32(3.4028235e38))
EPS = 0.01
AMBIGUOUS = [False]  # set when a tree meets a wrapping decision that rounding alone decides


class El:
    def __init__(self, d):
        self.d = d
        self.children = []
        self.floating = d["attach"] != 0
        self.w = self.h = self.minw = self.minh = 0.0
        self.lox = self.loy = 0.0
        self.baseline = 0.0
        self.box = None

    def sizing(self, x):
        d = self.d
        return (d["wk"], d["wmin"], d["wmax"]) if x else (d["hk"], d["hmin"], d["hmax"])

    def set_max(self, x, v):
        self.d["wmax" if x else "hmax"] = v

    def size(self, x):
        return self.w if x else self.h

    def set_size(self, x, v):
        if x:
            self.w = v
        else:
            self.h = v

    def minsize(self, x):
        return self.minw if x else self.minh

    def pad(self, x):
        d = self.d
        return d["pl"] + d["pr"] if x else d["pt"] + d["pb"]

    def along(self, x):
        return self.d["dir"] in (LTR, WRAP) if x else self.d["dir"] == TTB


def clamp(v, lo, hi):
    return min(max(v, lo), hi)


def close(e):
    d = e.d
    P, Q, k, gap = d["pl"] + d["pr"], d["pt"] + d["pb"], len(e.children), d["gap"]
    gaps = gap * (k - 1) if k >= 2 else 0.0
    ch = e.children
    if d["dir"] in (LTR, WRAP):
        e.w = P + sum(c.w for c in ch) + gaps
        e.h = max([c.h + Q for c in ch], default=0.0)
        if d["dir"] == LTR:
            e.minw = P + sum(c.minw for c in ch) + gaps
        else:
            e.minw = max([c.minw + P for c in ch] + [P])
        e.minh = max([c.minh + Q for c in ch], default=0.0)
    elif d["dir"] == TTB:
        e.h = Q + sum(c.h for c in ch) + gaps
        e.w = max([c.w + P for c in ch], default=0.0)
        e.minh = Q + sum(c.minh for c in ch) + gaps
        e.minw = max([c.minw + P for c in ch], default=0.0)
    else:
        e.w = max([c.w + P for c in ch] + [P])
        e.h = max([c.h + Q for c in ch] + [Q])
        e.minw = max([c.minw + P for c in ch] + [P])
        e.minh = max([c.minh + Q for c in ch] + [Q])
    for x in (True, False):
        kind, lo, hi = e.sizing(x)
        if kind == PERCENT:
            e.set_size(x, 0.0)
            continue
        if hi <= 0:
            hi = BIG
            e.set_max(x, hi)
        e.set_size(x, clamp(e.size(x), lo, hi))
        if x:
            e.minw = clamp(e.minw, lo, hi)
        else:
            e.minh = clamp(e.minh, lo, hi)


def grow(lst, D, x):
    lst = [c for c in lst if c.sizing(x)[0] == GROW]
    while D > EPS and lst:
        s = min(c.size(x) for c in lst)
        others = [c.size(x) for c in lst if abs(c.size(x) - s) > EPS]
        s2 = min(others) if others else BIG
        step = D / len(lst)
        if s2 < BIG and s2 - s < step:
            step = s2 - s
        grown = 0.0
        for c in list(lst):
            if abs(c.size(x) - s) > EPS:
                continue
            before = c.size(x)
            mx = c.sizing(x)[2]
            v = before + step
            if v >= mx:
                v = mx
                lst.remove(c)
            c.set_size(x, v)
            grown += v - before
        if not grown > 0 and lst:
            break
        D -= grown


def shrink(lst, D, x):
    lst = list(lst)
    while D < -EPS and lst:
        l = max(c.size(x) for c in lst)
        others = [c.size(x) for c in lst if abs(c.size(x) - l) > EPS]
        l2 = max(others + [0.0])
        step = D / len(lst)
        if l2 - l > step:
            step = l2 - l
        shrunk = 0.0
        for c in list(lst):
            if abs(c.size(x) - l) > EPS:
                continue
            before = c.size(x)
            v = before + step
            if v <= c.minsize(x):
                v = c.minsize(x)
                lst.remove(c)
            c.set_size(x, v)
            shrunk += v - before
        if not shrunk < 0 and lst:
            break
        D -= shrunk


def size_axis(roots, ids, x):
    for root, rec in roots:
        e = root
        if e.floating and rec.get("parent") is not None:
            p = rec["parent"]
            if e.d["wk"] == GROW:
                e.w = p.w
            if e.d["hk"] == GROW:
                e.h = p.h
        for ax in (True, False):
            kind, lo, hi = e.sizing(ax)
            if kind != PERCENT:
                e.set_size(ax, clamp(e.size(ax), lo, hi))
        queue = [e]
        while queue:
            P = queue.pop(0)
            along = P.along(x)
            gap = P.d["gap"]
            content, pg, growers, res = 0.0, P.pad(x), 0, []
            for i, K in enumerate(P.children):
                if K.children:
                    queue.append(K)
                kind = K.sizing(x)[0]
                if kind in (FIT, GROW):
                    res.append(K)
                if along:
                    if kind != PERCENT:
                        content += K.size(x)
                    growers += kind == GROW
                    if i > 0:
                        content += gap
                        pg += gap
                else:
                    content = max(content, K.size(x))
            for K in P.children:
                kind, frac, _ = K.sizing(x)
                if kind == PERCENT:
                    v = (P.size(x) - pg) * frac
                    K.set_size(x, v)
                    if along:
                        content += v
            if along:
                D = P.size(x) - P.pad(x) - content
                if D >= 0:
                    if D > 0 and growers:
                        grow(res, D, x)
                elif x and P.d["dir"] == WRAP:
                    inner = P.w - P.pad(True)
                    for K in res:
                        if K.w > inner:
                            K.w = max(inner, K.minw)
                else:
                    shrink(res, D, x)
            else:
                for K in res:
                    limit = P.size(x) - P.pad(x)
                    if K.sizing(x)[0] == GROW:
                        K.set_size(x, min(limit, K.sizing(x)[2]))
                    K.set_size(x, max(K.minsize(x), min(K.size(x), limit)))


def wrap_row(R):
    d = R.d
    inner = R.w - d["pl"] - d["pr"]
    gap, align = d["gap"], d["ay"]
    lx = lh = top = 0.0
    line = []

    def finish():
        nonlocal lh
        b = u = 0.0
        if align == 3:
            for k in line:
                b = max(b, k.baseline)
                u = max(u, k.h - k.baseline)
            lh = max(lh, b + u)
        if align != 0:
            for k in line:
                o = lh - k.h if align == 1 else ((lh - k.h) * 0.5 if align == 2 else b - k.baseline)
                k.loy += max(0.0, o)

    lx32 = np.float32(0)
    for k in R.children:
        # The engine adds in single precision: decide as it does, and skip the tree when the
        # decision rests on rounding alone (single and double precision disagree).
        fits32 = lx32 <= 0 or np.float32(lx32 + np.float32(k.w)) <= np.float32(inner)
        fits64 = lx <= 0 or lx + k.w <= inner
        if fits32 != fits64 and abs(lx + k.w - inner) < 1e-3:
            AMBIGUOUS[0] = True
        if not fits32:
            finish()
            lx, top, lh, line = 0.0, top + gap + lh, 0.0, []
            lx32 = np.float32(0)
        k.lox, k.loy = lx, top
        line.append(k)
        lh = max(lh, k.h)
        lx += gap + k.w
        lx32 = np.float32(lx32 + np.float32(np.float32(gap) + np.float32(k.w)))
    finish()
    if d["hk"] == FIT:
        R.h = max(d["hmin"], d["pt"] + d["pb"] + top + lh)


def final_layout(elements, roots, ids, W, H):
    size_axis(roots, ids, True)
    for e in reversed(elements):
        e.baseline = e.h
        for k in e.children:
            if k.baseline > 0:
                e.baseline = e.d["pt"] + k.baseline
                break
    for e in elements:
        if e.d["ay"] == 3 and e.d["hk"] == FIT:
            B = max([k.baseline for k in e.children], default=0.0)
            need = max([B - k.baseline + k.h for k in e.children], default=0.0)
            q = e.d["pt"] + e.d["pb"]
            if need + q > e.h:
                e.h = min(need + q, e.d["hmax"])

    def post(e):
        for k in e.children:
            post(k)
        d = e.d
        if d["dir"] == WRAP:
            wrap_row(e)
        if not e.children:
            return
        if d["dir"] == TTB:
            s = d["pt"] + d["pb"] + sum(k.h for k in e.children) + d["gap"] * (len(e.children) - 1 if len(e.children) >= 2 else 0)
            e.h = clamp(s, d["hmin"], d["hmax"])
        else:
            for k in e.children:
                e.h = clamp(max(e.h, d["pt"] + k.h + d["pb"]), d["hmin"], d["hmax"])

    for root, _ in roots:
        post(root)
    size_axis(roots, ids, False)
    order = sorted(range(len(roots)), key=lambda i: (roots[i][1]["z"], i))
    return [roots[i] for i in order]


def share(point, x):
    if x:
        return 0.0 if point <= 2 else (0.5 if point <= 5 else 1.0)
    return (0.0, 0.5, 1.0)[point % 3]


def place(ordered, boxes_prev):
    commands = []
    for root, rec in ordered:
        x = y = 0.0
        if root.floating:
            parent = rec.get("parent")
            pb = (0.0, 0.0, 0.0, 0.0)
            if parent is not None:
                pb = parent.box if parent.box is not None else boxes_prev.get(parent.d["id"], pb)
            d = root.d
            x = pb[0] + pb[2] * share(d["pa"], True) - root.w * share(d["ea"], True) + d["ox"]
            y = pb[1] + pb[3] * share(d["pa"], False) - root.h * share(d["ea"], False) + d["oy"]
        stack = [(root, x, y)]
        while stack:
            e, ex, ey = stack.pop()
            e.box = (ex, ey, e.w, e.h)
            if e.d["bg"]:
                commands.append((1, e.d["id"], ex, ey, e.w, e.h))
            d = e.d
            kids = e.children
            if not kids:
                continue
            gap = d["gap"]
            inner_w, inner_h = e.w - d["pl"] - d["pr"], e.h - d["pt"] - d["pb"]
            if d["dir"] == LTR:
                cw, chh = sum(k.w for k in kids) + gap * (len(kids) - 1), max(k.h for k in kids)
            elif d["dir"] == TTB:
                cw, chh = max(k.w for k in kids), sum(k.h for k in kids) + gap * (len(kids) - 1)
            else:
                cw, chh = max(k.w for k in kids), max(k.h for k in kids)
            along = 0.0
            if d["dir"] == LTR:
                free = inner_w - cw
                along = free if d["ax"] == 1 else (free * 0.5 if d["ax"] == 2 else 0.0)
            elif d["dir"] == TTB:
                free = inner_h - chh
                along = free if d["ay"] in (1, 3) else (free * 0.5 if d["ay"] == 2 else 0.0)
            ox = d["pl"] + (along if d["dir"] == LTR else 0.0)
            oy = d["pt"] + (along if d["dir"] == TTB else 0.0)
            maxb = max(k.baseline for k in kids)
            placed = []
            for k in kids:
                if d["dir"] == WRAP:
                    cx, cy = d["pl"] + k.lox, d["pt"] + k.loy
                elif d["dir"] == LTR:
                    cx = ox
                    free = inner_h - k.h
                    cy = d["pt"]
                    if d["ay"] == 1:
                        cy += free
                    elif d["ay"] == 2:
                        cy += free * 0.5
                    elif d["ay"] == 3:
                        o = min(free, maxb - k.baseline)
                        if o > 0:
                            cy += o
                    ox += k.w + gap
                elif d["dir"] == TTB:
                    cy = oy
                    free = inner_w - k.w
                    cx = d["pl"] + (free if d["ax"] == 1 else (free * 0.5 if d["ax"] == 2 else 0.0))
                    oy += k.h + gap
                else:
                    fx, fy = inner_w - k.w, inner_h - k.h
                    cx = d["pl"] + (fx if d["ax"] == 1 else (fx * 0.5 if d["ax"] == 2 else 0.0))
                    cy = d["pt"] + (fy if d["ay"] == 1 else (fy * 0.5 if d["ay"] == 2 else 0.0))
                placed.append((k, ex + cx, ey + cy))
            stack.extend(reversed(placed))
    return commands


def model(decls, W, H):
    """decls: list of ('open', d) / ('close',) describing the tree under the root container."""
    boxes_prev = {}
    result = None
    for _ in range(2):
        root_d = dict(id=0, wk=FIXED, wmin=W, wmax=W, hk=FIXED, hmin=H, hmax=H, pl=0, pr=0, pt=0, pb=0, gap=0,
                      ax=0, ay=0, dir=LTR, attach=0, parent=0, ea=0, pa=0, z=0, ox=0, oy=0, bg=0)
        root = El(root_d)
        elements, stack, ids = [root], [root], {}
        roots = [(root, {"z": 0})]
        for item in decls:
            if item[0] == "open":
                d = dict(item[1])
                e = El(d)
                elements.append(e)
                if e.floating:
                    z = d["z"]
                    for anc in reversed(stack):
                        if anc.floating:
                            z = max(z, anc.d["z"])
                            break
                    rec = {"z": z}
                    if d["attach"] == 1:
                        rec["parent"] = stack[-1]
                    elif d["attach"] == 2:
                        rec["parent"] = ids.get(d["parent"])
                    else:
                        rec["parent"] = root
                    e.d["z"] = z
                    roots.append((e, rec))
                ids[d["id"]] = e
                stack.append(e)
            else:
                e = stack.pop()
                close(e)
                if not e.floating and len(stack) >= 1:
                    stack[-1].children.append(e)
        close(root)
        ordered = final_layout(elements, roots, ids, W, H)
        commands = place(ordered, boxes_prev)
        boxes_prev = {e.d["id"]: e.box for e in elements if e.box is not None}
        result = (elements, commands)
    return result


def random_tree(rng, max_elements):
    decls, ids, count = [], [], [0]
    root_tree_ids = []

    def sizing():
        kind = rng.choice([FIT, GROW, PERCENT, FIXED])
        if kind == FIXED:
            v = float(rng.randrange(0, 160))
            return kind, v, v
        if kind == PERCENT:
            return kind, rng.choice([0.1, 0.25, 0.5, 0.75, 1.0]), 0.0
        lo = float(rng.choice([0, 0, 10, 30]))
        hi = float(rng.choice([0, 0, 60, 200]))
        return kind, lo, hi

    def element(depth, in_float):
        count[0] += 1
        my_id = count[0]
        wk, wmin, wmax = sizing()
        hk, hmin, hmax = sizing()
        attach, parent, z = 0, 0, 0
        if depth > 0 and rng.random() < 0.12:
            attach = rng.choice([1, 2, 3])
            z = rng.randrange(-3, 4)
            if attach == 2:
                if root_tree_ids:
                    parent = rng.choice(root_tree_ids)
                else:
                    attach = 3
        d = dict(id=my_id, wk=wk, wmin=wmin, wmax=wmax, hk=hk, hmin=hmin, hmax=hmax,
                 pl=float(rng.choice([0, 0, 2, 5, 8])), pr=float(rng.choice([0, 0, 3, 5])),
                 pt=float(rng.choice([0, 0, 4, 6])), pb=float(rng.choice([0, 1, 5])),
                 gap=rng.choice([0, 0, 4, 10]), ax=rng.randrange(3), ay=rng.randrange(4), dir=rng.randrange(4),
                 attach=attach, parent=parent, ea=rng.randrange(9), pa=rng.randrange(9), z=z,
                 ox=float(rng.randrange(-20, 21)), oy=float(rng.randrange(-20, 21)), bg=rng.randrange(2))
        decls.append(("open", d))
        floating_here = in_float or attach != 0
        if depth < 4:
            for _ in range(rng.randrange(0, 4)):
                if count[0] >= max_elements:
                    break
                element(depth + 1, floating_here)
        decls.append(("close",))
        if not floating_here:
            root_tree_ids.append(my_id)

    for _ in range(rng.randrange(1, 4)):
        if count[0] < max_elements:
            element(0, False)
    return decls


def encode(decls, W, H):
    out = ["tree %g %g" % (W, H)]
    for item in decls:
        if item[0] == "close":
            out.append("close")
            continue
        d = item[1]
        out.append("open %d %d %r %r %d %r %r %r %r %r %r %d %d %d %d %d %d %d %d %d %r %r %d" % (
            d["id"], d["wk"], d["wmin"], d["wmax"], d["hk"], d["hmin"], d["hmax"], d["pl"], d["pr"], d["pt"],
            d["pb"], d["gap"], d["ax"], d["ay"], d["dir"], d["attach"], d["parent"], d["ea"], d["pa"], d["z"],
            d["ox"], d["oy"], d["bg"]))
    out.append("end")
    return "\n".join(out) + "\n"


def main():
    driver = sys.argv[1]
    trees = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rng = random.Random(20261216)
    cases, text = [], []
    for _ in range(trees):
        W, H = float(rng.randrange(100, 900)), float(rng.randrange(100, 600))
        decls = random_tree(rng, rng.randrange(1, 40))
        cases.append((decls, W, H))
        text.append(encode(decls, W, H))
    out = subprocess.run([driver], input="".join(text), capture_output=True, text=True, check=True).stdout
    blocks = out.split("done\n")
    failures = skipped = 0
    for n, (decls, W, H) in enumerate(cases):
        engine_boxes, engine_cmds = {}, []
        for line in blocks[n].splitlines():
            f = line.split()
            if f[0] == "box":
                engine_boxes[int(f[1])] = np.array([float(v) for v in f[2:6]])
            else:
                engine_cmds.append((int(f[1]), np.array([float(v) for v in f[3:7]])))
        AMBIGUOUS[0] = False
        elements, commands = model(decls, W, H)
        if AMBIGUOUS[0]:
            skipped += 1
            continue
        problems = []
        for e in elements[1:]:
            want = np.array(e.box, dtype=np.float64)
            got = engine_boxes.get(e.d["id"])
            if got is None or not np.allclose(got, want, atol=1e-3, rtol=0):
                problems.append("element %d: engine %s model %s" % (e.d["id"], got, want))
            # Properties: fixed sizes hold; boxes stay finite.
            if e.d["wk"] == FIXED and e.d["wmin"] > 0 and abs(e.w - e.d["wmin"]) > 1e-3:
                problems.append("fixed width %d left its size" % e.d["id"])
            if not np.all(np.isfinite(want)):
                problems.append("non-finite box %d" % e.d["id"])
        if len(commands) != len(engine_cmds):
            problems.append("%d commands, model %d" % (len(engine_cmds), len(commands)))
        else:
            for (t, box), mc in zip(engine_cmds, commands):
                if t != mc[0] or not np.allclose(box, np.array(mc[2:6]), atol=1e-3, rtol=0):
                    problems.append("command %s vs %s" % (box, mc))
                    break
        # Grow children of a parent that lays them out use the free space exactly when none hit a limit.
        for e in elements:
            kids = [k for k in e.children]
            if e.d["dir"] != LTR or not kids or not any(k.d["wk"] == GROW for k in kids):
                continue
            total = e.d["pl"] + e.d["pr"] + sum(k.w for k in kids) + e.d["gap"] * (len(kids) - 1)
            limited = any(k.d["wk"] == GROW and (k.w >= k.d["wmax"] - 1e-3) for k in kids)
            if not limited and total < e.w - 0.02:
                problems.append("grow children of %d leave %.3f unused" % (e.d["id"], e.w - total))
        if problems:
            failures += 1
            if failures <= 5:
                print("tree %d (%g x %g):\n  %s\n%s" % (n, W, H, "\n  ".join(problems[:6]), encode(decls, W, H)))
    print("%d trees, %d disagreements, %d skipped for a wrapping tie" % (trees, failures, skipped))
    return 1 if failures or skipped > trees // 100 else 0


if __name__ == "__main__":
    sys.exit(main())
