#!/usr/bin/env python3
# An independent reader of replay files, written from the file format: records [u8 kind][u32
# length][payload] (1 segment start, 2 keyframe bytes, 3 keyframe complete, 4 frame bytes); a
# segment's keyframe stream is its header then ghost records, its frame stream tagged
# sub-records (1 message, 2 frame). Usage: net_replay_reader.py <file> <W of type 0>,<W of type 1>...
# Prints one line per fact the tests compare.
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    words = [int(w) for w in sys.argv[2].split(",")]
    pos = 0
    kinds = []
    segments = []
    while pos < len(data):
        kind, length = struct.unpack_from("<BI", data, pos)
        pos += 5
        payload = data[pos:pos + length]
        assert len(payload) == length, "record past the end"
        pos += length
        kinds.append(kind)
        if kind == 1:
            assert length == 8
            segments.append({"start": struct.unpack("<q", payload)[0], "key": b"", "frames": b"", "done": False})
        elif kind == 2:
            assert not segments[-1]["done"]
            segments[-1]["key"] += payload
        elif kind == 3:
            assert length == 0
            segments[-1]["done"] = True
        elif kind == 4:
            segments[-1]["frames"] += payload
        else:
            raise SystemExit("unknown kind %d" % kind)
    # Runs of equal kinds, so that the order of the records shows.
    runs = []
    for k in kinds:
        if not runs or runs[-1] != k:
            runs.append(k)
    print("kinds " + "".join(str(k) for k in runs))
    for s in segments:
        key = s["key"]
        o = 0
        dt, time, itick, ifrac, gen, ack = struct.unpack_from("<fQIfII", key, o)
        o += 28
        o += 16  # ack mask
        (blocks, nsnap) = struct.unpack_from("<II", key, o)
        o += 8
        for _ in range(nsnap):
            _, n = struct.unpack_from("<II", key, o)
            o += 8 + n
        (nblock,) = struct.unpack_from("<I", key, o)
        o += 4
        for _ in range(nblock):
            (n,) = struct.unpack_from("<I", key, o)
            o += 4 + n
        seq, parts, mask, used = struct.unpack_from("<IIII", key, o)
        o += 16 + 64
        if parts:
            o += used
        print("segment start=%d done=%d ack=%d time=%d snapshots=%d" % (s["start"], s["done"], ack, time, nsnap))
        ghosts = 0
        while o < len(key):
            g, t, spawn, owned, updates, last, n = struct.unpack_from("<7I", key, o)
            o += 28
            ticks = struct.unpack_from("<%dI" % n, key, o)
            o += 4 * n
            states = struct.unpack_from("<%dI" % (n * words[t]), key, o)
            o += 4 * n * words[t]
            ghosts += 1
            if n <= 12:
                print("ghost %d type=%d n=%d ticks=%s first=%s" % (g, t, n, ",".join(map(str, ticks)),
                                                                  states[0] if states else "-"))
        assert o == len(key), "keyframe stream overrun"
        print("ghosts %d" % ghosts)
        fr = s["frames"]
        o = 0
        messages = frames = 0
        while o < len(fr):
            tag = fr[o]
            o += 1
            if tag == 1:
                (n,) = struct.unpack_from("<I", fr, o)
                o += 4 + n
                messages += 1
            elif tag == 2:
                o += 20
                frames += 1
            else:
                raise SystemExit("unknown tag %d" % tag)
        assert o == len(fr), "frame stream overrun"
        print("messages %d frames %d" % (messages, frames))


main()
