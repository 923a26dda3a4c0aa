#!/usr/bin/python3
# An independent reader of qx/1 UDP carrier captures, written from the wire description:
#   udp_oracle.py CAPTURE TOKENKEYHEX PROTOCOL
# CAPTURE holds one datagram per line: "c HEX" (client to server) or "s HEX". From the token key
# it opens the hello's connect token, derives the challenge key and every packet key, opens every
# packet and checks every frame's layout; it reassembles the streams of both directions and
# prints "ok packets=N frames=F stream_bytes=B datagrams=D large=L cipher=C" or fails.
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand(prk, info, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def varint(b, at):
    first = b[at]
    n = 1 << (first >> 6)
    if at + n > len(b):
        raise ValueError("varint past the end")
    v = first & 0x3F
    for k in range(1, n):
        v = (v << 8) | b[at + k]
    return v, at + n, n


def decode_pn(largest, low16):
    expected = 0 if largest is None else largest + 1
    win, half = 1 << 16, 1 << 15
    cand = (expected & ~(win - 1)) | low16
    if cand <= expected - half and cand < (1 << 62) - win:
        return cand + win
    if cand > expected + half and cand >= win:
        return cand - win
    return cand


class Direction:
    def __init__(self, name):
        self.name = name
        self.largest = None
        self.streams = {}
        self.datagrams = 0


def parse_frames(p, d, stats, probe_ok):
    at = 0
    while at < len(p):
        t = p[at]
        at += 1
        stats["frames"] += 1
        if t == 0:
            if any(p[at:]):
                raise ValueError("bytes after padding")
            return
        if t == 1:
            at += 2
            _, at, _ = varint(p, at)
            _, at, _ = varint(p, at)
            at += 3
        elif t in (2, 3):
            n = len(p) - at if t == 3 else None
            if t == 2:
                n, at, _ = varint(p, at)
            data = p[at:at + n]
            if len(data) != n or n == 0 or data[0] >= 16:
                raise ValueError("bad datagram frame")
            d.datagrams += 1
            at += n
        elif t in (4, 5):
            sid, at, _ = varint(p, at)
            off, at, _ = varint(p, at)
            if t == 4:
                n, at, width = varint(p, at)
                if width != 2:
                    raise ValueError("stream length not in the two-byte form")
            else:
                n = len(p) - at
            if sid != 0 and (not sid & 2 or sid >= 64):
                raise ValueError("bad stream id %d" % sid)
            data = p[at:at + n]
            if len(data) != n:
                raise ValueError("stream frame past the end")
            buf = d.streams.setdefault(sid, {})
            buf[off] = data
            at += n
        elif t == 6:
            pass
        elif t == 7:
            _, at, _ = varint(p, at)
            n, at, _ = varint(p, at)
            if at + n > len(p):
                raise ValueError("close reason past the end")
            at += n
        elif t in (8, 9):
            at += 8
        else:
            raise ValueError("frame type %d" % t)
        if at > len(p):
            raise ValueError("frame past the end")


def assemble(pieces):
    out = bytearray()
    for off in sorted(pieces):
        data = pieces[off]
        if off > len(out):
            raise ValueError("hole in a stream at %d" % len(out))
        out[off:off + len(data)] = data
    return bytes(out)


def main():
    capture, token_key, protocol = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    lines = [l.split() for l in open(capture) if l.strip()]
    grams = [(a, bytes.fromhex(b)) for a, b in lines]
    hello = next(g for a, g in grams if a == "c" and g[0] == 4)
    assert len(hello) == 169 and hello[2] == 1 and hello[3] in (0, 1), "hello layout"
    token = hello[5:169]
    assert token[:4] == b"QXT2" and struct.unpack("<Q", token[4:12])[0] == protocol, "token head"
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(token[44:], token[:20], token[20:44], token_key)
    session_key = plain[72:104]
    cipher = hello[3]
    prk = extract(b"qx1 udp ", session_key)
    challenge_key = expand(prk, b"challenge", 32)
    ch = next(g for a, g in grams if a == "s" and g[0] == 5)
    assert len(ch) == 140, "challenge size"
    body = crypto_aead_xchacha20poly1305_ietf_decrypt(ch[25:], ch[:1], ch[1:25], challenge_key)
    cid = body[0:4]
    cookie = body[5:99]
    secret = extract(cookie[:24] + cid, prk)
    keys = {}
    for name, label in (("c", b"c2s"), ("s", b"s2c")):
        key = expand(secret, label + b" key", 32 if cipher else 16)
        iv = expand(secret, label + b" iv", 12)
        keys[name] = (ChaCha20Poly1305(key) if cipher else AESGCM(key), iv)
    dirs = {"c": Direction("c"), "s": Direction("s")}
    stats = {"packets": 0, "frames": 0, "large": 0}
    for a, g in grams:
        t = g[0]
        if t in (4, 5):
            continue
        d = dirs[a]
        if a == "c":
            if t == 6:
                assert g[1:5] == cid and g[5:99] == cookie, "confirm header"
                h = 101
            else:
                assert t == 7 and g[1:5] == cid, "client data header"
                h = 7
        else:
            assert t == 7, "server data type"
            h = 3
        low = struct.unpack(">H", g[h - 2:h])[0]
        pn = decode_pn(d.largest, low)
        aead, iv = keys[a]
        nonce = iv[:4] + bytes(x ^ y for x, y in zip(iv[4:], struct.pack(">Q", pn)))
        p = aead.decrypt(nonce, g[h:], g[:h])
        if d.largest is None or pn > d.largest:
            d.largest = pn
        stats["packets"] += 1
        if len(g) > 1200:
            stats["large"] += 1
        parse_frames(p, d, stats, True)
    total = 0
    for d in dirs.values():
        for sid, pieces in d.streams.items():
            total += len(assemble(pieces))
    client0 = assemble(dirs["c"].streams[0])
    assert client0[0] == 1, "the client's control stream opens with HELLO"
    print("ok packets=%d frames=%d stream_bytes=%d datagrams=%d large=%d cipher=%d" %
          (stats["packets"], stats["frames"], total, dirs["c"].datagrams + dirs["s"].datagrams, stats["large"],
           cipher))


if __name__ == "__main__":
    main()
