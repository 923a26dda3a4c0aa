#!/usr/bin/python3
"""Draws the layout engine's render commands, as lay_dump prints them, into a PNG with pycairo.

    lay_dump [WIDTH HEIGHT] | /usr/bin/python3 tools/lay_dump/lay_draw.py OUT.png [WIDTH HEIGHT]

Rectangles, borders and radii are drawn as paths whose points go through each command's projective
transform; scissor commands clip to their boxes; clip-path nodes (polygons and rounded boxes,
nested through their parent links) clip the commands that name them. Thin outlines mark every box
so that the placement can be read off the picture.
"""
import math
import sys

import cairo


def parse(lines):
    commands, nodes = [], {}
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "cmd":
            v = [float(x) for x in f[3:]]
            commands.append({
                "type": f[1], "id": int(f[2]), "box": v[0:4], "color": v[4:8], "radii": v[8:12],
                "widths": v[12:16], "between": v[16], "clip": int(v[17]), "z": int(v[18]),
                "opacity": v[19], "transform": v[20:29]})
        elif f[0] == "node":
            index, parent, count, rounded = (int(x) for x in f[1:5])
            v = [float(x) for x in f[5:]]
            nodes[index] = {"parent": parent, "rounded": rounded, "radii": v[0:4], "transform": v[4:13],
                            "points": [(v[13 + 2 * i], v[14 + 2 * i]) for i in range(count)]}
        else:
            raise ValueError("unexpected line: " + line.strip())
    return commands, nodes


def apply(t, x, y):
    a, b, c, d, tx, ty, px, py, pw = t
    X = a * x + c * y + tx
    Y = b * x + d * y + ty
    if px or py or pw:
        w = px * x + py * y + 1 + pw
        if w <= 1e-6:
            return 3.0e38, 3.0e38
        X /= w
        Y /= w
    return X, Y


def rounded_points(x, y, w, h, radii, steps=8):
    """Outline of a box with corner radii (top-left, top-right, bottom-left, bottom-right)."""
    tl, tr, bl, br = (max(0.0, min(r, w / 2, h / 2)) for r in radii)
    pts = []
    for cx, cy, r, start in ((x + w - tr, y + tr, tr, -90), (x + w - br, y + h - br, br, 0),
                             (x + bl, y + h - bl, bl, 90), (x + tl, y + tl, tl, 180)):
        if r <= 0:
            pts.append((cx, cy))
            continue
        for i in range(steps + 1):
            a = math.radians(start + 90 * i / steps)
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def path(ctx, pts, t):
    first = True
    for x, y in pts:
        X, Y = apply(t, x, y)
        if first:
            ctx.move_to(X, Y)
            first = False
        else:
            ctx.line_to(X, Y)
    ctx.close_path()


def clip_to_node(ctx, nodes, index):
    chain = []
    while index and index in nodes and len(chain) < 64:
        chain.append(nodes[index])
        index = nodes[index]["parent"]
    for node in chain:
        if node["rounded"]:
            xs = [p[0] for p in node["points"]]
            ys = [p[1] for p in node["points"]]
            x, y = min(xs), min(ys)
            pts = rounded_points(x, y, max(xs) - x, max(ys) - y, node["radii"])
        else:
            pts = node["points"]
        path(ctx, pts, node["transform"])
        ctx.clip()


def draw(commands, nodes, width, height):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    depth = 0
    for cmd in commands:
        kind = cmd["type"]
        x, y, w, h = cmd["box"]
        if kind == "scissor_start":
            ctx.save()
            depth += 1
            ctx.rectangle(x, y, w, h)
            ctx.clip()
            continue
        if kind == "scissor_end":
            if depth:
                ctx.restore()
                depth -= 1
            continue
        r, g, b, a = cmd["color"]
        ctx.save()
        clip_to_node(ctx, nodes, cmd["clip"])
        ctx.set_source_rgba(r / 255, g / 255, b / 255, a / 255 * cmd["opacity"])
        t = cmd["transform"]
        if kind in ("rect", "image", "custom"):
            path(ctx, rounded_points(x, y, w, h, cmd["radii"]), t)
            ctx.fill_preserve()
            ctx.set_source_rgba(0, 0, 0, 0.35)
            ctx.set_line_width(0.5)
            ctx.stroke()
        elif kind == "border":
            left, right, top, bottom = cmd["widths"]
            ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
            path(ctx, rounded_points(x, y, w, h, cmd["radii"]), t)
            inner = [max(0.0, rr - max(left, top)) for rr in cmd["radii"]]
            path(ctx, rounded_points(x + left, y + top, max(0.0, w - left - right), max(0.0, h - top - bottom), inner), t)
            ctx.fill()
        ctx.restore()
    while depth:
        ctx.restore()
        depth -= 1
    return surface


def main(argv):
    if len(argv) not in (2, 4):
        sys.stderr.write("usage: lay_dump [W H] | lay_draw.py OUT.png [W H]\n")
        return 2
    width, height = (int(argv[2]), int(argv[3])) if len(argv) == 4 else (800, 450)
    commands, nodes = parse(sys.stdin)
    draw(commands, nodes, width, height).write_to_png(argv[1])
    print("%s: %d commands, %d clip-path nodes drawn at %d x %d" % (argv[1], len(commands), len(nodes), width, height))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
