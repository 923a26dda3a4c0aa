#!/usr/bin/env python3
# An independent reader of the pipeline cache file (little-endian, struct only).
#   check FILE VENDOR DEVICE DRIVER UUIDHEX COUNT  -> "ok" or the first field that is wrong
#   defects FILE OUTDIR                            -> one file per loader defect, names printed
import os
import struct
import sys

MAGIC = b"\x00QASSET\x00"


def fnv32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def check(path, vendor, device, driver, uuid, count):
    data = open(path, "rb").read()
    if len(data) < 112:
        return "short file"
    magic, size, type_hash, version, flags, layout, pad = struct.unpack_from("<8sQQIIII", data, 0)
    deps = data[40:56]
    want = [(magic, MAGIC, "magic"), (size, len(data), "asset_size"), (type_hash, fnv32("GpuPipelineCacheBlob"), "asset_type_hash"),
            (version, 23, "version"), (flags, 0, "flags"), (layout, 0, "layout_hash"), (pad, 0, "_pad0"), (deps, bytes(16), "dependencies")]
    cache_version, ident, ven, dev, drv = struct.unpack_from("<IIIIQ", data, 56)
    want += [(cache_version, 2, "cache version"), (ident, 1, "identity version"), (ven, vendor, "vendor"), (dev, device, "device"),
             (drv, driver, "driver version"), (data[80:96], uuid, "uuid words")]
    off, p, elem, elem_hash = struct.unpack_from("<iIII", data, 96)
    want += [(off, 16, "payload offset"), (p, len(data) - 112, "payload size"), (elem, 1, "element size"), (elem_hash, fnv32("u8"), "element type hash")]
    for got, exp, name in want:
        if got != exp:
            return "%s: %r != %r" % (name, got, exp)
    pay = data[112:]
    (n,) = struct.unpack_from("<Q", pay, 0)
    if n != count:
        return "entries: %d != %d" % (n, count)
    at = 8 + 16 * n
    last = None
    for i in range(n):
        key, o, s = struct.unpack_from("<QII", pay, 8 + 16 * i)
        if last is not None and key <= last:
            return "keys not ascending at %d" % i
        if o != at:
            return "entry %d offset %d, expected %d (data back to back)" % (i, o, at)
        blob = pay[o:o + s]
        # Each entry is a driver blob with its VkPipelineCacheHeaderVersionOne.
        hs, hv, bv, bd = struct.unpack_from("<IIII", blob, 0)
        if hs < 32 or hs > s or hv != 1 or bv != vendor or bd != device or blob[16:32] != uuid:
            return "entry %d: driver blob header" % i
        at += s
        last = key
    if at != len(pay):
        return "payload ends at %d, data at %d" % (len(pay), at)
    return "ok"


def defects(path, outdir):
    data = bytearray(open(path, "rb").read())
    p = len(data) - 112
    (n,) = struct.unpack_from("<Q", data, 112)

    def put(fmt, at, value):
        d = bytearray(data)
        struct.pack_into(fmt, d, at, value)
        return d

    cases = {
        "magic": put("<B", 1, ord("X")),
        "header_version": put("<I", 24, 22),
        "type_hash": put("<Q", 16, fnv32("GpuPipelineCacheBlob2")),
        "asset_size": put("<Q", 8, len(data) + 1),
        "cache_version": put("<I", 56, 3),
        "identity_version": put("<I", 60, 2),
        "vendor": put("<I", 64, struct.unpack_from("<I", data, 64)[0] ^ 1),
        "device": put("<I", 68, struct.unpack_from("<I", data, 68)[0] ^ 1),
        "driver": put("<Q", 72, struct.unpack_from("<Q", data, 72)[0] + 1),
        "uuid_low": put("<Q", 80, struct.unpack_from("<Q", data, 80)[0] ^ 1),
        "uuid_high": put("<Q", 88, struct.unpack_from("<Q", data, 88)[0] ^ (1 << 63)),
        "element_size": put("<I", 104, 2),
        "element_hash": put("<I", 108, fnv32("u16")),
        "payload_offset": put("<i", 96, 17),
        "payload_offset_back": put("<i", 96, -96),
        "payload_size": put("<I", 100, p + 1),
        "entry_count": put("<Q", 112, n * 1000),
        "entry_offset_low": put("<I", 112 + 8 + 8, 8),
        "entry_past_end": put("<I", 112 + 8 + 12, p),
        "truncated": data[:-1],
    }
    if n >= 2:
        k0, k1 = struct.unpack_from("<QQ", data, 112 + 8)[0], struct.unpack_from("<Q", data, 112 + 8 + 16)[0]
        d = bytearray(data)
        struct.pack_into("<Q", d, 112 + 8 + 16, k0)
        cases["keys_equal"] = d
        d = bytearray(data)
        struct.pack_into("<Q", d, 112 + 8, k1)
        struct.pack_into("<Q", d, 112 + 8 + 16, k0)
        cases["keys_descending"] = d
    trunc = bytearray(data[:-1])
    struct.pack_into("<Q", trunc, 8, len(trunc))
    struct.pack_into("<I", trunc, 100, p - 1)
    cases["truncated_consistent"] = trunc
    os.makedirs(outdir, exist_ok=True)
    for name, body in cases.items():
        open(os.path.join(outdir, name), "wb").write(bytes(body))
        print(name)


if __name__ == "__main__":
    if sys.argv[1] == "check":
        print(check(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), bytes.fromhex(sys.argv[6]), int(sys.argv[7])))
    else:
        defects(sys.argv[2], sys.argv[3])
