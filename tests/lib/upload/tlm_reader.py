#!/usr/bin/python3
"""An independent reader of .tlm telemetry batches, written from the format's description with
Python's struct module. Prints the header, then one line per event; session-start events (kind 3)
with their texts, crash events (kind 8) with their fields, others with their payload length."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
magic, version, build_kind, variant, tag, machine, session, sha, start, count, reserved = \
    struct.unpack_from("<4sHBBQQQQQHH", data, 0)
assert magic == b"QXTL" and version == 1 and reserved == 0
print("header", build_kind, variant, "%x" % tag, "%x" % session, start, count)
at = 52


def texts(payload, at, n):
    out = []
    for _ in range(n):
        length = payload[at]
        out.append(payload[at + 1:at + 1 + length].decode("utf-8", "replace"))
        at += 1 + length
    return out, at


for _ in range(count):
    kind, length, ms = struct.unpack_from("<HHI", data, at)
    payload = data[at + 8:at + 8 + length]
    at += 8 + length
    if kind == 3:
        app, _, project, _, cores, mib, w, h, scale = struct.unpack_from("<BBQQHIHHH", payload, 0)
        t, end = texts(payload, 30, 14)
        assert end == len(payload)
        print("session", app, "%x" % project, cores, w, h, scale, "|".join(t))
    elif kind == 8:
        app, signal, addr, signature, uptime, project = struct.unpack_from("<BIQQIQ", payload, 0)
        t, end = texts(payload, 33, 3)
        assert end == len(payload)
        print("crash", app, signal, "%x" % addr, "%x" % signature, uptime, "|".join(t))
    else:
        print("event", kind, length)
assert at == len(data)
