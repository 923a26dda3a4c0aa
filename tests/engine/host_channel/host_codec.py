#!/usr/bin/python3
"""An independent codec of host channel records, written with Python's struct module.
  host_codec.py build OUT             writes a batch from the host: hello (hash 0x1234), records
  host_codec.py parse IN              prints one line per record the application flushed
  host_codec.py peer FD               a fake host on a socket: reads the hello and one frame, answers
                                      with its hello and two messages, then stops reading"""
import os
import socket
import struct
import sys

HASH = 0x1234


def record(tag, request, flags, payload, attachment=b""):
    head = struct.pack("<6I", tag, request, flags, len(payload), len(attachment), 0)
    body = head + payload + attachment
    size = (len(payload) + len(attachment) + 31) & ~7
    return body + b"\0" * (size - len(body))


def parse(data):
    out, at = [], 0
    while at + 24 <= len(data):
        tag, request, flags, pl, al, reserved = struct.unpack_from("<6I", data, at)
        payload = data[at + 24:at + 24 + pl]
        attachment = data[at + 24 + pl:at + 24 + pl + al]
        out.append("%d %d %d %s %s" % (tag, request, flags, payload.hex(), attachment.hex()))
        at += (pl + al + 31) & ~7
    return out


def main():
    cmd = sys.argv[1]
    if cmd == "build":
        batch = record(0, 0, 0, struct.pack("<Q", HASH))
        batch += record(10, 0, 0, b"ABCDEFGH")                   # FROM_HOST 10, 8 bytes
        batch += record(10, 0, 0, b"ABCDEFGH", b"tail-bytes")    # with an attachment
        batch += record(11, 7, 1, b"\x01\x02\x03\x04")           # a reply to request 7
        open(sys.argv[2], "wb").write(batch)
    elif cmd == "parse":
        print("\n".join(parse(open(sys.argv[2], "rb").read())))
    elif cmd == "peer":
        s = socket.socket(fileno=int(sys.argv[2]))
        data = b""
        while len(data) < 32 + 32:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        lines = parse(data)
        print("\n".join(lines), flush=True)
        s.sendall(record(0, 0, 0, struct.pack("<Q", HASH)) + record(10, 0, 0, b"12345678") + record(10, 0, 0, b"abcdefgh"))
        # Stop reading; stay until the parent closes its end.
        while True:
            r = os.read(sys.stdin.fileno(), 1)
            if not r:
                break


if __name__ == "__main__":
    main()
