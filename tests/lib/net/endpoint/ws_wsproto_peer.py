#!/usr/bin/python3
# A WebSocket client built on python3-wsproto for the endpoint's WebSocket carrier tests:
# ws_wsproto_peer.py PORT HELLO_HEX MAX_MESSAGE CASE. Opens /qx with subprotocol "qx1", sends HELLO,
# waits for WELCOME, then sends the frames of one case built by wsproto's frame layer:
#   unmasked   a binary frame as a server would send it (no mask)
#   text       a text message
#   orphan     a continuation frame with no message begun
#   interleave a new binary frame while a fragmented message is open
#   too_big    a reliable record of MAX_MESSAGE + 1 bytes after its lane byte
# Prints "goodbye CODE REASON" for the server's GOODBYE record and "close CODE" for its close frame.
import socket
import sys

from wsproto import ConnectionType, WSConnection
from wsproto.events import (AcceptConnection, BytesMessage, CloseConnection, Message, RejectConnection, Request,
                            TextMessage)
from wsproto.frame_protocol import FrameProtocol


def read_varint(b, i):
    n = 1 << (b[i] >> 6)
    v = b[i] & 0x3F
    for k in range(1, n):
        v = (v << 8) | b[i + k]
    return v, i + n


def frames_of(case, max_message):
    client = FrameProtocol(client=True, extensions=[])
    if case == "unmasked":
        return FrameProtocol(client=False, extensions=[]).send_data(b"\x01x", fin=True)
    if case == "orphan":
        client.send_data(b"\x01a", fin=False)  # only its continuation goes out
        return client.send_data(b"b", fin=True)
    if case == "interleave":
        other = FrameProtocol(client=True, extensions=[])
        return client.send_data(b"\x01a", fin=False) + other.send_data(b"\x01b", fin=True)
    if case == "too_big":
        return client.send_data(b"\x01" + b"z" * (max_message + 1), fin=True)
    raise SystemExit("unknown case " + case)


def main(port, hello, max_message, case):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    ws = WSConnection(ConnectionType.CLIENT)
    sock.sendall(ws.send(Request(host="127.0.0.1", target="/qx", subprotocols=["qx1"])))
    welcomed = False
    sent = False
    while True:
        data = sock.recv(65536)
        ws.receive_data(data if data else None)
        for event in ws.events():
            if isinstance(event, AcceptConnection):
                print("subprotocol", event.subprotocol, flush=True)
                sock.sendall(ws.send(Message(data=hello)))
            elif isinstance(event, RejectConnection):
                print("rejected", event.status_code, flush=True)
                return 1
            elif isinstance(event, TextMessage):
                print("text message", flush=True)
            elif isinstance(event, BytesMessage):
                record = bytes(event.data)
                if record[:2] == b"\x20\x02":
                    welcomed = True
                elif record[:2] == b"\x20\x04":
                    code, at = read_varint(record, 2)
                    print("goodbye", code, record[at:].decode(), flush=True)
            elif isinstance(event, CloseConnection):
                print("close", event.code, flush=True)
                return 0
        if welcomed and not sent:
            sent = True
            if case == "text":
                sock.sendall(ws.send(Message(data="text")))
            else:
                sock.sendall(frames_of(case, max_message))
        if not data:
            print("eof", flush=True)
            return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
