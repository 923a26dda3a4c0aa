#!/usr/bin/python3
"""An independent reader of the netcode's wire coding, written from the protocol's description.

Commands (input on stdin):
  canonical   code lengths, one per line -> canonical codes (RFC 1951 section 3.2.2), one per line
  decode      one message per line (see decode_line) -> one line of what it holds per message
  commands    one command packet per line (see write_commands) -> its bytes in hexadecimal
  snapshots   type lines, then snapshot messages in order (see Snapshots) -> one line per message

Bits are read least significant first from little-endian bytes. Integers use the v1 code: a prefix
read first bit first, then value - base in the class's extra bits; signed ones are zigzag coded.
"""
import sys

V1 = [  # base, extra bits, prefix as sent
    (0, 0, "00"), (1, 0, "010"), (2, 1, "011"), (4, 2, "100"), (8, 3, "1010"), (16, 4, "1011"),
    (32, 6, "1100"), (96, 8, "11010"), (352, 10, "11011"), (1376, 12, "11100"), (5472, 15, "111010"),
    (38240, 18, "111011"), (300384, 21, "111100"), (2397536, 24, "111101"), (19174752, 27, "111110"),
    (153392480, 32, "111111"),
]
M32 = 0xFFFFFFFF


class OutOfData(Exception):
    pass


class Bits:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def bit(self):
        if self.pos >= 8 * len(self.data):
            raise OutOfData()
        b = (self.data[self.pos // 8] >> (self.pos % 8)) & 1
        self.pos += 1
        return b

    def read(self, n):
        v = 0
        for i in range(n):
            v |= self.bit() << i
        return v

    def v1(self):
        prefix = ""
        while True:
            prefix += str(self.bit())
            for base, extra, p in V1:
                if p == prefix:
                    return base + self.read(extra)
            if len(prefix) > 6:
                raise ValueError("no v1 class")


def unzz(z):
    v = (z >> 1) ^ (-(z & 1) & M32)
    return v & M32


def s32(v):
    v &= M32
    return v - (1 << 32) if v & 0x80000000 else v


def struct_read(bits, kinds, base):
    out = []
    for i, k in enumerate(kinds):
        b = base[i] if base else 0
        if k == "r":
            out.append(bits.read(32) if bits.bit() else b)
        else:
            out.append((b - unzz(bits.v1())) & M32)
    return out


def decode_rpc(data, types):
    bits = Bits(data)
    assert bits.read(8) == 3
    count = bits.v1()
    out = []
    for _ in range(count):
        rid = bits.read(15)
        n = bits.read(16)
        start = bits.pos
        words = struct_read(bits, types[rid], None)
        if bits.pos - start != n:
            raise ValueError("length")
        out.append("%d:%s" % (rid, ".".join(str(w) for w in words)))
    return " ".join(out)


def tick_add(t, d):
    r = (t + d) & M32
    if d > 0 and (r < t or r == 0):
        r = (r + 1) & M32
    if d < 0 and (r > t or r == 0):
        r = (r - 1) & M32
    return r


def decode_input(data, kinds, tick):
    bits = Bits(data)
    n = bits.read(5)
    t = tick_add(tick, -bits.v1())
    e0 = struct_read(bits, kinds, None)
    out = ["%d:%s" % (t, ".".join(map(str, e0)))]
    prev = e0
    for _ in range(n):
        g = bits.read(2) + 1
        if g > 3:
            g = 4 + bits.v1()
        t = tick_add(t, -g)
        e = struct_read(bits, kinds, e0) if bits.bit() else prev
        out.append("%d:%s" % (t, ".".join(map(str, e))))
        prev = e
    return " ".join(out)


class GhostType:
    """W words (presence word first when there is one), their kinds, fields and components."""

    def __init__(self, spec):
        f = spec.split(";")
        self.W, self.F, self.presence, self.all = (int(x) for x in f[0].split(","))
        self.kinds = f[1]
        self.field = [int(x) for x in f[2].split(",")]
        self.comp = [int(x) for x in f[3].split(",")]
        self.mask = [int(x) for x in f[4].split(",")]


def decode_delta(bits, g, base, prev, oldest, extrap, step, lead):
    P = g.all
    out = [0] * g.W
    if g.presence:
        q = base[0] if base else 0
        P = ((q - unzz(bits.v1())) & M32) & g.all
        out[0] = P
    Q = (base[0] if g.presence else g.all) if base else 0
    E = 0
    if extrap and base and prev and oldest:
        E = P & Q
        if g.presence:
            E &= prev[0] & oldest[0]
    G = [0] * g.F
    if base and prev:
        c = (base[0] & prev[0] if g.presence else g.all) & P
        for k in range(g.presence, g.W):
            if (c >> g.comp[k]) & 1 and prev[k] != base[k]:
                G[g.field[k] // 32] |= 1 << (g.field[k] % 32)
    G = [G[i] & g.mask[i] for i in range(g.F)]
    M = [((G[i] - unzz(bits.v1())) & M32) & g.mask[i] for i in range(g.F)]
    for k in range(g.presence, g.W):
        comp = g.comp[k]
        if not (P >> comp) & 1:
            out[k] = 0
            continue
        b = base[k] if base and (Q >> comp) & 1 else 0
        out[k] = b
        if not (M[g.field[k] // 32] >> (g.field[k] % 32)) & 1:
            continue
        if g.kinds[k] == "r":
            if bits.bit():
                out[k] = bits.read(32)
            continue
        pred = b
        if (E >> comp) & 1:
            bv, p, o = s32(b), s32(prev[k]), s32(oldest[k])
            V = bv - p - tdiv((p - o) * step, 16)
            d = bv - p
            if abs(V) < abs(d):
                pred = (bv + tdiv(d * lead, 16)) & M32
        out[k] = (pred - unzz(bits.v1())) & M32
    return out


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def words_of(text):
    return None if text == "-" else [int(x) for x in text.split(".")]


def decode_block(data, g, base, prev, oldest, extrap, step, lead):
    bits = Bits(data)
    assert bits.read(8) == 8
    tick = bits.read(32)
    epoch = bits.read(8)
    assert bits.read(1) == 0 and bits.read(1) == 0
    assert bits.v1() == 0 and bits.v1() == 0 and bits.v1() == 0
    assert bits.read(16) == 1 and bits.read(1) == 0
    ages = [bits.v1(), bits.v1(), bits.v1()]
    assert bits.v1() == 1
    ghost = bits.v1() + 1
    n = bits.v1()
    start = bits.pos
    words = decode_delta(bits, g, base, prev, oldest, extrap, step, lead)
    if bits.pos - start != n:
        raise ValueError("item length")
    return "tick %d epoch %d ages %s ghost %d words %s" % (
        tick, epoch, ".".join(map(str, ages)), ghost, ".".join(map(str, words)))


class Snapshots:
    """A client's view of the snapshot messages (kind 1) it receives, in order.

    Input lines: "type MODE SPEC0 SPEC1 SPEC2 SPEC3" (one per ghost type, in type order, with the type's
    word tables under each mask set), "msg HEX", and "conn K" to read the following messages as
    client K (each client keeps its own states). Every ghost state read is kept by (ghost, tick) so
    that later updates find their baselines. Output per message:
    "tick T epoch E feedback F|- resync R scenes N destroys a.b.. updates G:w.w..;G:w.w.." or "fail WHY".
    """

    def __init__(self):
        self.types = []
        self.states = {}
        self.owned = {}
        self.kind = {}
        self.clients = {}
        self.current = "0"

    def baseline(self, ghost, tick, age, page=False):
        if age == 0:
            return None, 0
        t = tick_add(tick, -age)
        # A page baseline is the page's tick: a member left out of that page (unchanged) is
        # taken at its newest state before it.
        for back in range(256 if page else 1):
            if (ghost, tick_add(t, -back)) in self.states:
                return self.states[(ghost, tick_add(t, -back))], t
        raise ValueError("baseline %d of ghost %d not held" % (t, ghost))

    def update(self, bits, tick, ghost, ages, length, page=False):
        start = bits.pos
        base, t1 = self.baseline(ghost, tick, ages[0], page)
        prev, t2 = self.baseline(ghost, tick, ages[1], page)
        oldest, t3 = self.baseline(ghost, tick, ages[2], page)
        if base is None:
            self.kind[ghost] = bits.v1()
            spawn = bits.v1()
            self.owned[ghost] = bits.bit()
        if ghost not in self.kind:
            raise ValueError("update of unknown ghost %d" % ghost)
        mode, specs = self.types[self.kind[ghost]]
        owner = self.owned[ghost]
        mask_set = (2 if mode == 1 or (mode == 2 and owner) else 0) + owner
        g = specs[mask_set]
        extrap, step, lead = 0, 0, 0
        if base and prev and oldest:
            d0, d1, d2 = s32(tick_sub(tick, t1)), s32(tick_sub(t1, t2)), s32(tick_sub(t2, t3))
            if 0 < d0 < 1 << 24 and 0 < d1 < 1 << 24 and 0 < d2 < 1 << 24:
                extrap, step, lead = 1, 16 * d1 // d2, 16 * d0 // d1
        words = decode_delta(bits, g, base, prev, oldest, extrap, step, lead)
        if bits.pos - start != length:
            raise ValueError("update length %d, read %d" % (length, bits.pos - start))
        self.states[(ghost, tick)] = words
        return words

    def message(self, data):
        bits = Bits(data)
        message_kind = bits.read(8)
        if message_kind not in (1, 8):  # a snapshot, or a block (one large update framed alone)
            raise ValueError("kind")
        tick = bits.read(32)
        epoch = bits.read(8)
        feedback = "-"
        if bits.bit():
            feedback = str(s32(unzz(bits.v1())))
        resync = bits.bit()
        scenes = bits.v1()
        for _ in range(scenes):
            bits.read(32), bits.read(32)
            bits.v1(), bits.v1(), bits.read(32)
            if bits.bit():
                bits.read(32), bits.read(32)
        destroys, previous = [], 0
        for _ in range(bits.v1()):
            previous = previous + bits.v1() + 1
            destroys.append(previous)
        removals, previous = bits.v1(), 0
        for _ in range(removals):
            previous += bits.v1()
            bits.v1()
        total = bits.read(16)
        updates, read, previous, seen_page = [], 0, 0, False
        if resync and (scenes or destroys or removals or total):
            raise ValueError("resync with content")
        while read < total:
            kind = bits.bit()
            if kind == 0 and seen_page:
                raise ValueError("individual run after a page run")
            if kind == 1:
                seen_page, previous = True, 0
            ages = [bits.v1(), bits.v1(), bits.v1()]
            n = bits.v1()
            if n == 0 or read + n > total:
                raise ValueError("run count %d with %d of %d read" % (n, read, total))
            for _ in range(n):
                ghost = previous + bits.v1() + 1
                length = bits.v1()
                words = self.update(bits, tick, ghost, ages, length, kind == 1)
                updates.append("%d:%s" % (ghost, ".".join(map(str, words))))
                previous = ghost
            read += n
        rest = 8 * len(data) - bits.pos
        if rest >= 8 or (rest and bits.read(rest) != 0):
            raise ValueError("%d bits after the updates" % rest)
        return "%stick %d epoch %d feedback %s resync %d scenes %d destroys %s updates %s" % (
            "block " if message_kind == 8 else "", tick, epoch, feedback, resync, scenes, ".".join(map(str, destroys)) or "-", ";".join(updates) or "-")

    def line(self, line):
        f = line.split()
        if f[0] == "type":
            self.types.append((int(f[1]), [GhostType(x) for x in f[2:6]]))
            return None
        if f[0] == "forget":
            self.states, self.owned, self.kind = {}, {}, {}
            return None
        if f[0] == "conn":  # switch to another client's state
            self.clients[self.current] = (self.states, self.owned, self.kind)
            self.current = f[1]
            self.states, self.owned, self.kind = self.clients.get(self.current, ({}, {}, {}))
            return None
        try:
            return self.message(bytes.fromhex(f[1]))
        except (OutOfData, ValueError, AssertionError) as e:
            return "fail %s %s" % (type(e).__name__, e)


def tick_sub(a, b):
    """Distance from tick b to tick a, skipping tick 0."""
    d = s32((a - b) & M32)
    if d > 0 and a < b:
        d -= 1
    elif d < 0 and a > b:
        d += 1
    return d & M32


def decode_line(line):
    """hello HEX | rpc KINDS,KINDS,... HEX | input KINDS TICK HEX |
    block TYPE BASE PREV OLDEST EXTRAP STEP LEAD HEX (states as dotted words or -)"""
    f = line.split()
    data = bytes.fromhex(f[-1])
    try:
        if f[0] == "hello":
            assert len(data) == 9 and data[0] == 4
            return "hello %d" % int.from_bytes(data[1:], "little")
        if f[0] == "rpc":
            return "rpc " + decode_rpc(data, f[1].split(","))
        if f[0] == "input":
            return "input " + decode_input(data, f[1], int(f[2]))
        if f[0] == "block":
            return "block " + decode_block(data, GhostType(f[1]), words_of(f[2]), words_of(f[3]), words_of(f[4]),
                                           int(f[5]), int(f[6]), int(f[7]))
    except (OutOfData, ValueError, AssertionError) as e:
        return "fail %s" % type(e).__name__
    return "unknown"


def canonical(lengths):
    max_bits = max(lengths)
    bl_count = [0] * (max_bits + 1)
    for l in lengths:
        if l:
            bl_count[l] += 1
    code = 0
    bl_count[0] = 0
    next_code = [0] * (max_bits + 1)
    for bits in range(1, max_bits + 1):
        code = (code + bl_count[bits - 1]) << 1
        next_code[bits] = code
    codes = []
    for l in lengths:
        if l:
            codes.append(next_code[l])
            next_code[l] += 1
        else:
            codes.append(0)
    return codes


class Writer:
    """Bits appended least significant first; v1 codes with their prefixes first bit first."""

    def __init__(self):
        self.bits = []

    def put(self, v, n):
        self.bits.extend((v >> i) & 1 for i in range(n))

    def v1(self, v):
        for base, extra, prefix in reversed(V1):
            if v >= base:
                self.bits.extend(int(c) for c in prefix)
                self.put(v - base, extra)
                return

    def bytes(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            out[i >> 3] |= b << (i & 7)
        return bytes(out)


def v1_len(v):
    for base, extra, prefix in reversed(V1):
        if v >= base:
            return len(prefix) + extra


def zz(d):
    return ((d << 1) ^ (d >> 31)) & M32


def write_bitset(w, words):
    bits = [(words[i >> 6] >> (i & 63)) & 1 for i in range(64 * len(words))]
    runs, want, at = [], 1, 0
    while at < len(bits):
        start = at
        while at < len(bits) and bits[at] == want:
            at += 1
        runs.append(at - start)
        want ^= 1
    if sum(v1_len(r) for r in runs) < len(bits):
        w.put(1, 1)
        for r in runs:
            w.v1(r)
    else:
        w.put(0, 1)
        for word in words:
            w.put(word, 64)


def write_commands(line):
    """T epoch final A mask0 mask1 block|- then inputs as ghost:generation:bits:hexpayload.

    Ticks are small here (no wrap), so their differences are plain subtractions."""
    f = line.split()
    t, epoch, final, a, m0, m1, block = int(f[0]), int(f[1]), int(f[2]), int(f[3]), int(f[4], 16), int(f[5], 16), f[6]
    w = Writer()
    w.put(2, 8)
    w.put(t, 32)
    w.put(epoch, 8)
    w.put(final, 1)
    w.put(1 if a else 0, 1)
    if a:
        if t:
            w.v1(zz(t - a))
        else:
            w.put(a, 32)
        write_bitset(w, [m0, m1])
    if block == "-":
        w.put(0, 1)
    else:
        w.put(1, 1)
        w.put(int(block), 16)
    w.put(0, 1)  # no field acknowledgement
    inputs = f[7:]
    w.v1(len(inputs))
    for item in inputs:
        g, gen, nbits, payload = item.split(":")
        g, gen, nbits = int(g), int(gen), int(nbits)
        w.v1(g)
        w.v1(zz(t - gen))
        w.v1(nbits)
        value = int.from_bytes(bytes.fromhex(payload), "little") if payload else 0
        w.put(value, nbits)
    return w.bytes().hex()


def main():
    cmd = sys.argv[1]
    data = sys.stdin.read()
    if cmd == "canonical":
        lengths = [int(x) for x in data.split()]
        for c in canonical(lengths):
            print(c)
    elif cmd == "decode":
        for line in data.splitlines():
            if line.strip():
                print(decode_line(line))
    elif cmd == "snapshots":
        reader = Snapshots()
        for line in data.splitlines():
            if line.strip():
                out = reader.line(line)
                if out is not None:
                    print(out)
    elif cmd == "commands":
        for line in data.splitlines():
            if line.strip():
                print(write_commands(line))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
