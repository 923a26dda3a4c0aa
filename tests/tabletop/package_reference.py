#!/usr/bin/env python3
"""An independent reader and writer of the game's package container (struct and hashlib).

read FILE    prints "ok" and one line per entry (name, kind, size, digest right or wrong) or the fault.
write DIR T  writes packages in other forms around the table document T: entries in another order
             with gaps between the data (unpacked offsets), version 2, all-zero digests, no manifest,
             a classic game id, a corrupted asset.
"""
import hashlib
import os
import struct
import sys


def read(path):
    data = open(path, "rb").read()
    if data[:8] not in (b"TTGAME01", b"TTOBJ01\0"):
        return "fault: magic"
    count, version = struct.unpack_from("<II", data, 8)
    out = ["ok %d %d" % (count, version)]
    at = 16
    end_of_directory = 16
    for _ in range(count):
        name_len, size, offset, kind = struct.unpack_from("<IIII", data, at)
        digest = data[at + 16:at + 80].decode()
        name = data[at + 80:at + 80 + name_len].decode()
        at += 80 + name_len
        body = data[offset:offset + size]
        right = hashlib.sha256(body).hexdigest() == digest
        out.append("%s %d %d %s" % (name, kind, size, "right" if right else "wrong"))
    if at != sum([0]) + at:
        pass
    return "\n".join(out)


def package(entries, version=1, pad=0, zero_digest=False, magic=b"TTGAME01"):
    directory = b""
    data = b""
    base = 16 + sum(80 + len(n.encode()) for n, _, _ in entries)
    for name, kind, body in entries:
        data += b"\xee" * pad
        digest = b"\0" * 64 if zero_digest else hashlib.sha256(body).hexdigest().encode()
        directory += struct.pack("<IIII", len(name.encode()), len(body), base + len(data), kind) + digest + name.encode()
        data += body
    return magic + struct.pack("<II", len(entries), version) + directory + data


def write(out, table_path):
    table = open(table_path, "rb").read()
    image = bytes(range(256)) * 8
    script = b"print('hello')"
    manifest = b'{"name":"Python Table","id":"local.py"}'
    forms = {
        "reordered": package([("assets/sha256/" + hashlib.sha256(image).hexdigest(), 1, image),
                              ("scripts/main.lua", 2, script), ("table.json", 0, table), ("manifest.json", 0, manifest)],
                             pad=7),
        "version2": package([("manifest.json", 0, manifest), ("table.json", 0, table)], version=2),
        "zero_digests": package([("table.json", 0, table), ("assets/sha256/whatever", 1, image)], zero_digest=True),
        "no_manifest": package([("table.json", 0, table)]),
        "classic_go": package([("manifest.json", 0, b'{"id":"classic.go","name":"Go"}'), ("table.json", 0, table)]),
        "classic_other": package([("manifest.json", 0, b'{"id":"classic.","name":"X"}'), ("table.json", 0, table)]),
        "ignored": package([("table.json", 0, table), ("readme.txt", 1, b"hi"), ("assets/x.png", 1, image)]),
    }
    corrupt = bytearray(package([("table.json", 0, table), ("assets/sha256/" + hashlib.sha256(image).hexdigest(), 1,
                                                                image)]))
    corrupt[-1] ^= 0xFF
    forms["corrupt_asset"] = bytes(corrupt)
    # The second entry's data lies beyond the end: the walk stops, the table before it still loads.
    cut = bytearray(package([("table.json", 0, table), ("scripts/late.lua", 2, script)]))
    forms["past_end"] = bytes(cut[:-4])
    for name, body in forms.items():
        open(os.path.join(out, name + ".ttgame"), "wb").write(body)
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "read":
        print(read(sys.argv[2]))
    else:
        write(sys.argv[2], sys.argv[3])
