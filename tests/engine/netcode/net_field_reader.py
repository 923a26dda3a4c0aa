#!/usr/bin/python3
"""An independent reader of the field message (netcode message kind 6), written from its description.

Input (stdin): "config N" (the far chain count to use when a message carries no configuration),
then one "msg <hex>" line per message. Output: one line per message header, one per configuration
and one per entry (parts of an update joined), with its decoded payload where the reader knows it:
far keyframes and deltas without new ghosts, mid-tile keyframes and deltas, ghost lists without new ghosts.
Values are printed as read (positions as the unsigned offsets of their width).
"""
import struct
import sys

from net_reference import Bits, unzz


def zz(v):
    return (v >> 1) ^ -(v & 1)


class Field:
    def __init__(self):
        self.far = 0
        self.tile_bits = 0
        self.coarse = (0, 0)
        self.shifts = (0, 0)


def full_state(b, wx, wz):
    qx = b.read(wx)
    qz = b.read(wz)
    qy = zz(b.v1())
    vx = zz(b.v1())
    vz = zz(b.v1())
    vy = zz(b.v1()) if b.read(1) else 0
    age = b.v1() if (vx or vy or vz) else None
    s = "%d,%d,%d v %d,%d,%d" % (qx, qy, qz, vx, vy, vz)
    return s + ("" if age is None else " age %d" % age)


def state_delta(b):
    ex, ez, dvx, dvz = zz(b.v1()), zz(b.v1()), zz(b.v1()), zz(b.v1())
    ey = dvy = 0
    if b.read(1):
        ey, dvy = zz(b.v1()), zz(b.v1())
    return "e %d,%d,%d dv %d,%d,%d" % (ex, ey, ez, dvx, dvy, dvz)


def payload(f, kind, row, data, bits):
    b = Bits(data)
    out = []
    if kind == 2:
        n = b.v1()
        if n:
            return "list new %d" % n
        out.append("list removed")
        slot = 0
        for _ in range(b.v1()):
            slot = (slot + b.v1()) & 0xFFFFFFFF
            out.append("%d@%d" % (slot, b.v1()))
    elif row < f.far:
        if kind == 1:
            mask = b.read(32) | (b.read(32) << 32)
            if mask:
                return "far-key mask %x" % mask
            out.append("far-key mask 0")
        else:
            changed = b.read(1)
            out.append("far-delta changed %d" % changed)
            if changed:
                return " ".join(out) + " mask %x" % (b.read(32) | (b.read(32) << 32))
            n = b.v1()
            out.append("moved %d" % n)
            for _ in range(n):
                out.append("skip %d %s" % (b.v1(), state_delta(b)))
            out.append("words %d" % b.v1())
    else:
        w = f.tile_bits
        if kind == 1:
            n = b.v1()
            out.append("mid-key %d" % n)
            slot = 0
            for _ in range(n):
                slot += b.v1()
                out.append("%d: %s" % (slot, full_state(b, w, w)))
        else:
            left = b.v1()
            out.append("mid-delta left %d" % left)
            for _ in range(left):
                out.append("at+%d" % b.v1())
            moved = b.v1()
            out.append("moved %d" % moved)
            for _ in range(moved):
                out.append("skip %d %s" % (b.v1(), state_delta(b)))
            new = b.v1()
            out.append("new %d" % new)
            slot = 0
            for _ in range(new):
                slot += b.v1()
                out.append("%d: %s" % (slot, full_state(b, w, w)))
    if b.pos > bits:
        raise ValueError("payload read %d of %d bits" % (b.pos, bits))
    return " ".join(out)


def message(f, data, out):
    b = Bits(data)
    kind, seq, tick, has = b.read(8), b.read(32), b.read(32), b.read(1)
    out.append("msg kind %d seq %d tick %d config %d" % (kind, seq, tick, has))
    if has:
        o = [struct.unpack("<f", struct.pack("<I", b.read(32)))[0] for _ in range(6)]
        far, units = b.read(32), b.read(32)
        tx, tz, tp, fp = b.read(16), b.read(16), b.read(16), b.read(16)
        fs, cs, cx, cz, tb = (b.read(5) for _ in range(5))
        margin = b.read(16)
        f.far, f.tile_bits = far, tb
        out.append("config origin %g %g %g fine %g coarse %g tile %g far %d units %d tiles %d %d periods %d %d "
                   "shifts %d %d coarse bits %d %d tile bits %d margin %d"
                   % (o[0], o[1], o[2], o[3], o[4], o[5], far, units, tx, tz, tp, fp, fs, cs, cx, cz, tb, margin))
    b.pos = (b.pos + 7) // 8 * 8
    count = b.read(16)
    row = 0
    parts = {}
    for _ in range(count):
        k = b.read(2)
        if k == 3:
            raise ValueError("entry kind 3")
        if k != 2:
            row += zz(b.v1())
        age = b.v1()
        base = b.v1() if k == 0 else None
        split = b.read(1)
        index, pcount, total = (b.v1(), b.v1(), b.v1()) if split else (0, 1, None)
        pbits = b.v1()
        b.pos = (b.pos + 7) // 8 * 8
        start = b.pos // 8
        body = data[start:start + (pbits + 7) // 8]
        b.pos += 8 * len(body)
        head = "entry kind %d" % k + ("" if k == 2 else " row %d" % row) + " age %d" % age
        head += "" if base is None else " base %d" % base
        if split:
            out.append(head + " part %d/%d bits %d of %d" % (index, pcount, pbits, total))
            key = (k, row, age)
            parts.setdefault(key, []).append((index, body, pbits))
            got = parts[key]
            if len(got) == pcount:
                got.sort()
                joined = b"".join(p[1] for p in got)
                out.append(head + " joined %d: %s" % (total, payload(f, k, row, joined, total)))
        else:
            out.append(head + " bits %d: %s" % (pbits, payload(f, k, row, body, pbits)))


def main():
    f = Field()
    out = []
    for line in sys.stdin:
        line = line.split()
        if not line:
            continue
        if line[0] == "config":
            f.far = int(line[1])
            f.tile_bits = int(line[2])
        elif line[0] == "msg":
            try:
                message(f, bytes.fromhex(line[1]), out)
            except Exception as e:  # noqa: BLE001 - reported to the test
                out.append("error %s" % e)
    print("\n".join(out))


if __name__ == "__main__":
    main()
