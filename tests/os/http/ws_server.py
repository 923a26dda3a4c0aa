#!/usr/bin/python3
# WebSocket servers for the client tests on 127.0.0.1: python3-websockets (subprotocol "qx1")
# and a raw listener whose handshake answers are scripted (wrong accept key, 200, bad frames).
# A third port serves the same over TLS with an untrusted certificate.
# Prints "PORTS <websockets> <raw> <tls>" and serves until its parent ends.
import asyncio
import base64
import datetime
import hashlib
import ipaddress
import os
import socket
import ssl
import tempfile
import threading
import time

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

last_close = {"code": None}


async def handler(ws, path):
    try:
        await serve_path(ws, path)
    except websockets.ConnectionClosed:
        pass


async def serve_path(ws, path):
    if path == "/echo":
        await ws.send("proto:%s" % ws.subprotocol)
        async for message in ws:
            await ws.send(message)
    elif path == "/fragmented":
        await ws.send(["ab", "cd", "ef"])
        await ws.send([b"\x01\x02", b"\x03"])
        await ws.wait_closed()
    elif path.startswith("/close/"):
        await ws.send("before")
        await ws.close(int(path[7:]), "bye")
    elif path == "/ping":
        pong = await ws.ping(b"p" * 125)
        await asyncio.wait_for(pong, 5)
        await ws.send("pong received")
        await ws.wait_closed()
    elif path == "/big":
        await ws.send(b"\x00" * (2 * 1024 * 1024))
        await ws.wait_closed()
    elif path == "/record-close":
        await ws.send("ready")
        await ws.wait_closed()
        last_close["code"] = ws.close_code
    elif path == "/last-close":
        await ws.send(str(last_close["code"]))
        await ws.wait_closed()


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def raw_client(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    lines = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
    key = headers.get("sec-websocket-key", "")
    good = accept_for(key)
    if path == "/wrong-accept":
        bad = accept_for(key + "x")
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % bad).encode())
    elif path == "/no-accept":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    elif path == "/status-200":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif path.startswith("/frames/"):
        # The head and scripted frames in one write, then the given raw bytes.
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "SEC-WEBSOCKET-ACCEPT:\t%s  \r\n\r\n" % good).encode() + bytes.fromhex(path[8:]))
    elif path == "/drop-while-connecting":
        pass
    # Keep the connection a moment after the scripted bytes, then end it (what the client makes of
    # the end is part of several cases; the bytes before it arrive first either way).
    time.sleep(0.1)
    conn.close()


def raw_server(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=raw_client, args=(conn,), daemon=True).start()


def tls_context():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .sign(key, hashes.SHA256()))
    folder = tempfile.mkdtemp(prefix="qx_ws_")
    cert_path, key_path = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    return context


async def main():
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw.bind(("127.0.0.1", 0))
    raw.listen(16)
    threading.Thread(target=raw_server, args=(raw,), daemon=True).start()
    server = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["qx1"], max_size=None)
    port = server.sockets[0].getsockname()[1]
    secure = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["qx1"], max_size=None, ssl=tls_context())
    print("PORTS %d %d %d" % (port, raw.getsockname()[1], secure.sockets[0].getsockname()[1]), flush=True)
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.2)
    os._exit(0)


asyncio.run(main())
