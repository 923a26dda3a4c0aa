#!/usr/bin/python3
"""A fake embedding host of the game, written with Python's struct module: on the socket FD it reads
the game's hello, answers with its own and sends table requests (kind 20), storage results and
file chunks (kind 21) and fetches (kind 18) against an http.server it runs itself; it prints every
reply record (kinds 17 and 19) as "kind id status data-hex" and the requests its server saw, then
stops.
  host_peer.py FD"""
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

# The record layout is the host channel's own (tests/engine/host_channel/host_codec.py); no
# bytecode is written beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "host_channel"))
from host_codec import record  # noqa: E402

HASH = 0x2141BB5AB533DE04


def parse(data):
    """Whole records from the front of data, and the bytes left over."""
    out, at = [], 0
    while at + 24 <= len(data):
        tag, request, flags, pl, al, reserved = struct.unpack_from("<6I", data, at)
        size = (pl + al + 31) & ~7
        if at + size > len(data):
            break
        out.append((tag, data[at + 24:at + 24 + pl], data[at + 24 + pl:at + 24 + pl + al]))
        at += size
    return out, data[at:]


seen = []


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle_any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if self.path == "/slow":
            time.sleep(0.3)
        seen.append("%s %s|%s|%s|%s|%s" % (self.command, self.path, self.headers.get("Accept"),
                    self.headers.get("Authorization"), self.headers.get("Content-Type"), body))
        out = ("pong:" + body).encode()
        self.send_response(201)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % server.server_address[1]


def table(request_id, operation, data=b"", index=0, name_length=0, kind=0):
    return record(20, 0, 0, struct.pack("<5I", request_id, operation, index, name_length, kind), data)


def storage(name, listing, content=b"", offset=0, total=0):
    name = name.encode()
    return record(21, 0, 0, struct.pack("<4I", offset, total, len(name), listing), name + content)


def fetch(request_id, method, meta, body=b""):
    text = json.dumps(meta).encode()
    return record(18, 0, 0, struct.pack("<3I", request_id, len(text), method), text + body)


doc = b'{"schemaVersion":2,"pieces":[{"kind":"die"},{"kind":"die"},{"kind":"die"}]}'
blob = "blob/0/" + "ab" * 32
requests = [
    # The saved table in three chunks, the last one first (ignored until its turn).
    storage("saves/table_v2.json", 0, doc[:20], 0, len(doc)),
    storage("saves/table_v2.json", 0, doc[50:], 50, len(doc)),
    storage("saves/table_v2.json", 0, doc[20:50], 20, len(doc)),
    storage("saves/table_v2.json", 0, doc[50:], 50, len(doc)),
    storage(blob, 0, b"PIXELS", 0, 6),
    table(1, 0),                                   # the table as loaded from the chunks
    table(2, 1, b'{"schemaVersion":2,\0"pieces":[]}'),  # a NUL: refused
    table(3, 4, b"rules.luareturn 1", 0, 9, 2),
    table(4, 2),                                   # the blob and the script
    table(5, 3, b"", 1),
    table(6, 5, b"cloud:abc", 0, 0, 1),
    table(7, 5, b"", 0, 0, 0),                     # a failed load with nothing waiting: {id, 0}
    table(8, 9),
    fetch(10, 1, {"url": base + "/slow", "authorization": "Bearer t", "contentType": "text/plain"}, b"ping"),
    fetch(11, 0, {"url": base + "/busy"}),         # while the first runs: {id, 0} at once
    fetch(12, 0, {"authorization": "x"}),          # no url: {id, 0}
]

s = socket.socket(fileno=int(sys.argv[1]))
s.settimeout(30)
data = b""
while len(data) < 32:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("the game closed the channel before its hello")
    data += chunk
records, data = parse(data)
if records[0][0] != 0 or records[0][1] != struct.pack("<Q", HASH):
    sys.exit("unexpected hello %r" % (records[0],))
s.sendall(record(0, 0, 0, struct.pack("<Q", HASH)) + b"".join(requests))
replies = []
expected = 11  # ids 1 to 8 and 10 to 12
deadline = time.time() + 30
while len(replies) < expected and time.time() < deadline:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    data += chunk
    records, data = parse(data)
    for tag, payload, attachment in records:
        if tag in (17, 19):
            request_id, status = struct.unpack("<2I", payload)
            replies.append("%d %d %d %s" % (tag, request_id, status, attachment.hex()))
for line in replies + ["seen " + r for r in seen]:
    print(line, flush=True)
