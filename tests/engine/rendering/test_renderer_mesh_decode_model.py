#!/usr/bin/python3
# An independent model of the cooked submesh decoder, written from the format's rules: the
# triangle index code (edge and vertex FIFOs, auxiliary table, zigzag varints), the corner table
# with its unpaired-edge behaviour, the traversal, parallelogram prediction and dequantisation.
# It makes random index streams using every code kind and random residuals, decodes them, and
# writes cases for the C++ test (argv[1]): the C++ side ANS-codes the residuals with the landed
# encoder, decodes the record and compares with the positions and normals written here. An encoder
# written from the same rules turns real meshes (grids with and without holes, random triangle
# soups, degenerate and non-manifold ones, up to 65,535 vertices) into index streams and residuals;
# the model's own decoding gives back their indices exactly and their positions and normals within
# one quantisation step.
import random
import struct
import sys

import numpy as np

f32 = np.float32


def zigzag(d):
    return ((d << 1) ^ (d >> 31)) & 0xFFFFFFFF


def varint(v, five=False):
    out = []
    while True:
        b = v & 0x7F
        v >>= 7
        if v or (five and len(out) < 4):
            out.append(b | 0x80)
        else:
            out.append(b)
            return out


def read_varint(data, at, last):
    v = 0
    for i in range(5):
        b = data[at]
        at += 1
        v |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            break
    v &= 0xFFFFFFFF
    d = (v >> 1) ^ (-(v & 1) & 0xFFFFFFFF)
    return at, (last + d) & 0xFFFFFFFF


def decode_indices(s, count):
    tris = count // 3
    codes = s[1:1 + tris]
    at = 1 + tris
    aux = s[len(s) - 16:]
    ea, eb, vf = [0xFFFFFFFF] * 16, [0xFFFFFFFF] * 16, [0xFFFFFFFF] * 16
    ep = vp = nxt = last = 0
    out = []

    def vat(k):
        return vf[(vp - k) & 15]

    for c in codes:
        def vpush(v):
            nonlocal vp
            vf[vp] = v
            vp = (vp + 1) & 15

        def epush(a, b):
            nonlocal ep
            ea[ep], eb[ep] = a, b
            ep = (ep + 1) & 15

        if c < 0xF0:
            e = (ep - 1 - (c >> 4)) & 15
            a, b = ea[e], eb[e]
            fec = c & 15
            if fec < 13:
                if fec == 0:
                    c3 = nxt
                    nxt += 1
                    vpush(c3)
                else:
                    c3 = vat(1 + fec)
            else:
                if fec == 15:
                    at, c3 = read_varint(s, at, last)
                else:
                    c3 = (last - 1 if fec == 13 else last + 1) & 0xFFFFFFFF
                last = c3
                vpush(c3)
            out += [a, b, c3]
            epush(c3, b)
            epush(a, c3)
            continue
        if c <= 0xFD:
            x = aux[c & 15]
            feb, fec = x >> 4, x & 15
            a = nxt
            nxt += 1
            if feb == 0:
                b = nxt
                nxt += 1
            else:
                b = vat(feb)
            if fec == 0:
                c3 = nxt
                nxt += 1
            else:
                c3 = vat(fec)
            out += [a, b, c3]
            vpush(a)
            if feb == 0:
                vpush(b)
            if fec == 0:
                vpush(c3)
        else:
            x = s[at]
            at += 1
            feb, fec = x >> 4, x & 15
            if x == 0:
                nxt = 0
            a = 0
            if c == 0xFE:
                a = nxt
                nxt += 1
            if feb == 0:
                b = nxt
                nxt += 1
            else:
                b = vat(feb)
            if fec == 0:
                c3 = nxt
                nxt += 1
            else:
                c3 = vat(fec)
            if c == 0xFF:
                at, last = read_varint(s, at, last)
                a = last
            if feb == 15:
                at, last = read_varint(s, at, last)
                b = last
            if fec == 15:
                at, last = read_varint(s, at, last)
                c3 = last
            out += [a, b, c3]
            vpush(a)
            if feb in (0, 15):
                vpush(b)
            if fec in (0, 15):
                vpush(c3)
        epush(b, a)
        epush(c3, b)
        epush(a, c3)
    out = [v & 0xFFFF for v in out]
    return out + [0] * (count - len(out))


def nxt_c(c):
    return c - 2 if c % 3 == 2 else c + 1


def prv_c(c):
    return c + 2 if c % 3 == 0 else c - 1


def corner_table(idx, vc):
    n = len(idx)
    if any(i >= vc for i in idx):
        return None
    opp = [-1] * n
    lastc = [-1] * vc
    for c, v in enumerate(idx):
        lastc[v] = c
    slots = [0] * vc
    for v in idx:
        slots[v] += 1
    lists = [[None] * slots[v] for v in range(vc)]
    cursor = [0] * vc
    for t in range(0, n - n % 3, 3):
        p, q, r = idx[t], idx[t + 1], idx[t + 2]
        if p == q or q == r or p == r:
            continue
        for corner, frm, to in ((t, q, r), (t + 1, r, p), (t + 2, p, q)):
            lst = lists[to]
            found = -1
            for s in range(len(lst)):
                if lst[s] is None:
                    break
                if lst[s][0] == frm:
                    found = s
                    break
            if found >= 0:
                oc = lst[found][1]
                opp[corner], opp[oc] = oc, corner
                s = found
                while s + 1 < len(lst):
                    lst[s] = lst[s + 1]
                    s += 1
                    if lst[s - 1] is None:
                        break
                lst[-1] = None
            else:
                lists[frm][cursor[frm]] = (to, corner)
                cursor[frm] += 1
    return opp, lastc


def traversal(idx, vc, opp, lastc):
    tris = len(idx) // 3
    corners = tris * 3
    visited = [False] * tris
    order = [-1] * vc
    corner_of = []

    def number(v, c):
        order[v] = len(corner_of)
        corner_of.append(c)

    def done(c):
        return c < 0 or c >= corners or visited[c // 3]

    for t in range(tris):
        if visited[t]:
            continue
        a, b, c = idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]
        if a == b or b == c or a == c:
            visited[t] = True
            continue
        if order[b] < 0:
            number(b, 3 * t + 1)
        if order[c] < 0:
            number(c, 3 * t + 2)
        stack = [3 * t]
        while stack:
            e = stack[-1]
            if visited[e // 3]:
                stack.pop()
                continue
            while True:
                visited[e // 3] = True
                v = idx[e]
                if order[v] < 0:
                    interior = False
                    g0 = lastc[v]
                    if g0 >= 0:
                        g = g0
                        for _ in range(corners + 1):
                            nc = nxt_c(g)
                            if nc >= corners or opp[nc] < 0:
                                break
                            g = nxt_c(opp[nc])
                            if g == g0:
                                interior = True
                                break
                    number(v, e)
                    across = opp[nxt_c(e)]
                    if interior and across >= 0:
                        e = across
                        continue
                left, right = opp[prv_c(e)], opp[nxt_c(e)]
                ld, rd = done(left), done(right)
                if not ld and not rd:
                    stack[-1] = left
                    stack.append(right)
                    break
                if not rd:
                    e = right
                    continue
                if not ld:
                    e = left
                    continue
                stack.pop()
                break
    for v in range(vc):
        if order[v] < 0:
            number(v, 0)
    return order, corner_of


def parallelogram(res, k, bits, idx, opp, order, corner_of):
    rng = 1 << bits
    mask = rng - 1
    corners = len(idx) - len(idx) % 3

    def wrap(x):
        if x > mask:
            x -= rng
        elif x < 0:
            x += rng
        return x & mask

    vals = []
    for j in range(len(corner_of)):
        r = res[j * k:(j + 1) * k]
        if j == 0:
            vals.append([wrap(x) for x in r])
            continue
        c = corner_of[j]
        o = opp[c] if 0 <= c < corners else -1
        if o >= 0:
            m, h, g = order[idx[o]], order[idx[nxt_c(o)]], order[idx[prv_c(o)]]
            if m < j and h < j and g < j:
                vals.append([wrap(r[i] + min(max(vals[g][i] + vals[h][i] - vals[m][i], 0), mask)) for i in range(k)])
                continue
        vals.append([wrap(r[i] + vals[j - 1][i]) for i in range(k)])
    return vals


def table(bits):
    recip = f32(1) / f32((1 << bits) - 1)
    return [f32(i) * recip for i in range(1 << bits)]


AUX = [0x00, 0x01, 0x10, 0x02, 0x20, 0x11, 0x03, 0x30, 0x12, 0x21, 0x04, 0x40, 0x13, 0x31, 0x05, 0x50]


def encode_indices(idx):
    """The index list (whole triangles, each kept in its own vertex order) as a code stream the
    decoder above turns back into the same list."""
    ea, eb, vf = [0xFFFFFFFF] * 16, [0xFFFFFFFF] * 16, [0xFFFFFFFF] * 16
    ep = vp = nxt = last = 0
    codes, extra = [], []

    def vfind(v, lo, hi):
        for k in range(lo, hi + 1):
            if vf[(vp - k) & 15] == v:
                return k
        return 0

    def vpush(v):
        nonlocal vp
        vf[vp] = v
        vp = (vp + 1) & 15

    def epush(a, b):
        nonlocal ep
        ea[ep], eb[ep] = a, b
        ep = (ep + 1) & 15

    def delta(v):
        nonlocal last
        d = (v - last) & 0xFFFFFFFF
        last = v
        d = d - (1 << 32) if d >= 1 << 31 else d
        return varint(zigzag(d))

    for t in range(0, len(idx) - len(idx) % 3, 3):
        a, b, c = idx[t], idx[t + 1], idx[t + 2]
        fe = next((k for k in range(15) if (ea[(ep - 1 - k) & 15], eb[(ep - 1 - k) & 15]) == (a, b)), -1)
        if fe >= 0:
            k = vfind(c, 2, 13)
            if k:
                fec = k - 1
            elif c == nxt:
                fec = 0
                nxt += 1
                vpush(c)
            elif c == (last - 1) & 0xFFFFFFFF:
                fec, last = 13, c
                vpush(c)
            elif c == (last + 1) & 0xFFFFFFFF:
                fec, last = 14, c
                vpush(c)
            else:
                fec = 15
                extra += delta(c)
                vpush(c)
            codes.append(fe << 4 | fec)
            epush(c, b)
            epush(a, c)
            continue
        if a == nxt:
            n1 = nxt + 1
            feb = 0 if b == n1 else vfind(b, 1, 14)
            n2 = n1 + 1 if feb == 0 and b == n1 else n1
            fec = 0 if c == n2 else vfind(c, 1, 14)
            ok_b = (feb == 0 and b == n1) or feb > 0
            ok_c = (fec == 0 and c == n2) or fec > 0
            if ok_b and ok_c and (feb << 4 | fec) in AUX[:14]:
                codes.append(0xF0 + AUX.index(feb << 4 | fec))
                nxt = n2 + (1 if fec == 0 else 0)
                vpush(a)
                if feb == 0:
                    vpush(b)
                if fec == 0:
                    vpush(c)
                epush(b, a)
                epush(c, b)
                epush(a, c)
                continue
        # The general codes: 0xFE when a is the next new vertex, else 0xFF with a's delta.
        fresh = a == nxt
        n = nxt + 1 if fresh else nxt
        if b == n:
            feb, n = 0, n + 1
        else:
            feb = vfind(b, 1, 14) or 15
        if c == n and not (feb == 0 and nxt != 0):
            fec, n = 0, n + 1
        else:
            fec = vfind(c, 1, 14) or 15
        if feb == 0 and fec == 0 and nxt != 0:
            fec = 15  # a zero byte would restart the counter
        codes.append(0xFE if fresh else 0xFF)
        extra.append(feb << 4 | fec)
        if not fresh:
            extra += delta(a)
        if feb == 15:
            extra += delta(b)
        if fec == 15:
            extra += delta(c)
        nxt = n if fresh or feb == 0 or fec == 0 else nxt
        vpush(a)
        if feb in (0, 15):
            vpush(b)
        if fec in (0, 15):
            vpush(c)
        epush(b, a)
        epush(c, b)
        epush(a, c)
    return bytes([0xE1] + codes + extra + AUX)


def encode_residuals(q, k, bits, idx, opp, order, corner_of):
    """Residuals that the parallelogram decoder turns back into the quantised values q (per vertex,
    k components): the same predictions, subtracted."""
    mask = (1 << bits) - 1
    corners = len(idx) - len(idx) % 3
    by_order = [None] * len(corner_of)
    for v in range(len(order)):
        by_order[order[v]] = q[v]
    res = []
    for j in range(len(corner_of)):
        if j == 0:
            pred = [0] * k
        else:
            pred = by_order[j - 1]
            c = corner_of[j]
            o = opp[c] if 0 <= c < corners else -1
            if o >= 0:
                m, h, g = order[idx[o]], order[idx[nxt_c(o)]], order[idx[prv_c(o)]]
                if m < j and h < j and g < j:
                    pred = [min(max(by_order[g][i] + by_order[h][i] - by_order[m][i], 0), mask) for i in range(k)]
        res += [by_order[j][i] - pred[i] for i in range(k)]
    return res


def mesh_grid(w, h, hole=None):
    idx = []
    for y in range(h - 1):
        for x in range(w - 1):
            if hole and hole[0] <= x < hole[1] and hole[0] <= y < hole[1]:
                continue
            a, b, c, d = y * w + x, y * w + x + 1, (y + 1) * w + x, (y + 1) * w + x + 1
            idx += [a, b, c, c, b, d]
    return idx, w * h


def mesh_cases(rnd):
    """Real meshes: (name, indices, vertex count)."""
    out = [("grid", *mesh_grid(9, 7)), ("bordered grid with a hole", *mesh_grid(20, 20, (5, 11)))]
    # Random soups: triangles over a shuffled vertex numbering.
    vc = 400
    soup = []
    for _ in range(500):
        soup += rnd.sample(range(vc), 3)
    out.append(("random", soup, vc))
    # Degenerate triangles among a grid's, and vertices no index uses.
    idx, vc = mesh_grid(12, 10)
    for t in range(0, 60, 9):
        idx[t + 1] = idx[t]
    out.append(("degenerate", idx, vc + 5))
    # Non-manifold: three triangles on one edge, a flipped pair, a bow-tie vertex.
    idx = [0, 1, 2, 1, 0, 3, 0, 1, 4, 2, 1, 5, 5, 1, 2, 6, 7, 0, 8, 9, 0, 4, 5, 3]
    out.append(("non-manifold", idx, 10))
    # The largest submesh: 65,535 vertices in a grid, renumbered by a shuffle.
    idx, vc = mesh_grid(255, 257)
    perm = list(range(vc))
    rnd.shuffle(perm)
    out.append(("65535 vertices", [perm[i] for i in idx], vc))
    return out


def encode_case(rnd, name, idx, vc):
    """A mesh with made-up smooth positions and unit normals, encoded and decoded again."""
    box = np.array([-2, -1, 0.25, 3, 1.5, 0.75], dtype=np.float32)
    g = np.random.RandomState(rnd.randrange(1 << 30))
    u, w = g.random_sample(vc), g.random_sample(vc)
    ext = box[3:] - box[:3]
    src_pos = (box[:3] + ext * np.stack([u, w, 0.5 + 0.5 * np.sin(3 * u) * np.cos(2 * w)], axis=1)).astype(np.float32)
    n = np.stack([g.uniform(-1, 1, vc), g.uniform(-1, 1, vc), g.uniform(0.1, 1, vc)], axis=1)
    src_nrm = (n / np.linalg.norm(n, axis=1)[:, None]).astype(np.float32)
    s = encode_indices(idx)
    assert decode_indices(s, len(idx)) == idx, name
    opp, lastc = corner_table(idx, vc)
    order, corner_of = traversal(idx, vc, opp, lastc)
    qp = np.rint((src_pos - box[:3]) / ext * 2047).astype(int).tolist()
    qn = np.rint((src_nrm + 1) / 2 * 255).astype(int).tolist()
    res_pos = encode_residuals(qp, 3, 11, idx, opp, order, corner_of)
    res_nrm = encode_residuals(qn, 3, 8, idx, opp, order, corner_of)
    assert all(-32768 <= r <= 32767 for r in res_pos + res_nrm)
    vp = parallelogram(res_pos, 3, 11, idx, opp, order, corner_of)
    vn = parallelogram(res_nrm, 3, 8, idx, opp, order, corner_of)
    qv_pos = np.array([vp[o] for o in order])
    qv_nrm = np.array([vn[o] for o in order])
    assert (qv_pos == np.array(qp)).all() and (qv_nrm == np.array(qn)).all(), name
    t11, t8 = np.array(table(11), dtype=np.float32), np.array(table(8), dtype=np.float32)
    pos = (t11[qv_pos] * ext + box[:3]).astype(np.float32)
    nrm = (np.float32(2) * t8[qv_nrm] - np.float32(1)).astype(np.float32)
    # Within one quantisation step of the source.
    assert (np.abs(pos - src_pos) <= ext / 2047 * 1.0001).all(), name
    assert (np.abs(nrm - src_nrm) <= 2 / 255 * 1.0001).all(), name
    return (len(idx), vc, s, box[:6].tolist(), res_pos, res_nrm, idx, pos.reshape(-1).tolist(), nrm.reshape(-1).tolist())


def random_stream(rnd, tris):
    # Codes of every kind; vertex references stay near the counters so most meshes are valid.
    aux = [rnd.choice([0x00, 0x01, 0x10, 0x12, 0x21, 0x0F, 0xF0, 0x33]) for _ in range(16)]
    codes, extra = [], []
    for t in range(tris):
        kind = rnd.random()
        if t == 0:
            # 0xFF with extra byte 0 restarts the counter and moves `last` away from zero, so
            # that later small steps stay in range.
            codes.append(0xFF)
            extra += [0x00] + varint(zigzag(500))
        elif kind < 0.1:
            c = 0xF0 + rnd.randrange(14)
            codes.append(c)
        elif kind < 0.6:
            fe = rnd.randrange(3)
            fec = rnd.choice([0, 0, 0, 1, 2, 13, 14, 15])
            codes.append(fe << 4 | fec)
            if fec == 15:
                extra += varint(zigzag(rnd.randrange(-3, 4)), five=rnd.random() < 0.2)
        elif kind < 0.8:
            codes.append(0xFE)
            x = rnd.choice([0x00, 0x01, 0x10, 0x12, 0xF0, 0x0F, 0xFF, 0x11])
            extra.append(x)
            vs = [v for v in ((x >> 4) == 15, (x & 15) == 15) if v]
            for _ in vs:
                extra += varint(zigzag(rnd.randrange(-5, 6)), five=rnd.random() < 0.2)
        else:
            codes.append(0xFF)
            x = rnd.choice([0x00, 0x01, 0x10, 0xFF, 0x0F, 0xF1])
            extra.append(x)
            extra += varint(zigzag(rnd.randrange(-4, 5)), five=rnd.random() < 0.2)
            for v in ((x >> 4) == 15, (x & 15) == 15):
                if v:
                    extra += varint(zigzag(rnd.randrange(-4, 5)))
    return bytes([0xE1] + codes + extra + aux)


def main():
    rnd = random.Random(41)
    cases = []
    kinds_seen = set()
    case = 0
    while case < 60:
        tris = rnd.choice([1, 2, 5, 40, 300, 2000])
        s = random_stream(rnd, tris)
        if max(decode_indices(s, 3 * tris)) > 20000:
            continue
        case += 1
        for c in s[1:1 + tris]:
            kinds_seen.add('edge' if c < 0xF0 else ('aux' if c <= 0xFD else hex(c)))
        ic = 3 * tris + rnd.choice([0, 0, 1])
        idx = decode_indices(s, ic)
        vc = max(idx) + 1 + rnd.choice([0, 0, 3])
        if case % 10 == 9:
            vc = max(1, max(idx))  # an index past the vertex count
        ct = corner_table(idx, vc)
        res_pos = [rnd.randrange(-40, 41) for _ in range(3 * vc)]
        res_nrm = [rnd.randrange(-300, 300) for _ in range(3 * vc)]
        box = [f32(-2), f32(-1), f32(0.5), f32(3), f32(1.5), f32(0.5)]  # flat z
        pos = [f32(0)] * (3 * vc)
        nrm = [f32(0)] * (3 * vc)
        out_idx = idx if ct else [0] * ic
        if ct:
            opp, lastc = ct
            order, corner_of = traversal(idx, vc, opp, lastc)
            vp = parallelogram(res_pos, 3, 11, idx, opp, order, corner_of)
            vn = parallelogram(res_nrm, 3, 8, idx, opp, order, corner_of)
            t11, t8 = table(11), table(8)
            ext = [box[3 + k] - box[k] for k in range(3)]
            ext = [e if e >= f32(1e-7) else f32(1e-7) for e in ext]
            for v in range(vc):
                for k in range(3):
                    pos[3 * v + k] = t11[vp[order[v]][k]] * ext[k] + box[k]
                    nrm[3 * v + k] = f32(2) * t8[vn[order[v]][k]] - f32(1)
        cases.append((ic, vc, s, box, res_pos, res_nrm, out_idx, pos, nrm))
    assert {'edge', 'aux', '0xfe', '0xff'} <= kinds_seen
    for name, idx, vc in mesh_cases(rnd):
        cases.append(encode_case(rnd, name, idx, vc))
    with open(sys.argv[1], "wb") as f:
        f.write(struct.pack("<I", len(cases)))
        for ic, vc, s, box, rp, rn, oi, pos, nrm in cases:
            f.write(struct.pack("<III", ic, vc, len(s)))
            f.write(s)
            f.write(np.array(box, dtype=np.float32).tobytes())
            f.write(np.array(rp, dtype=np.int16).tobytes())
            f.write(np.array(rn, dtype=np.int16).tobytes())
            f.write(np.array(oi, dtype=np.uint16).tobytes())
            f.write(np.array(pos, dtype=np.float32).tobytes())
            f.write(np.array(nrm, dtype=np.float32).tobytes())


if __name__ == "__main__":
    main()
