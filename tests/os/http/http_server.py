#!/usr/bin/python3
# A scripted HTTP/1.1 server for the client tests, on 127.0.0.1: two plain ports (for
# cross-origin redirects) and one TLS port with a fresh self-signed certificate for 127.0.0.1.
# Prints "PORTS <a> <b> <tls> <cert.pem>" and serves until its parent ends or /quit is asked.
import datetime
import ipaddress
import os
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

lock = threading.Lock()
accepts = 0
counts = {}
ports = {}


def body_bytes(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


def make_cert(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        global accepts
        with lock:
            accepts += 1
            self.conn_id = accepts
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        if target.startswith("/early"):
            return method, target, headers, head, b""  # answered before its body is read
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        body, self.buf = self.buf[:length], self.buf[length:]
        return method, target, headers, head, body

    def send(self, status, headers=(), body=b"", length=True, head_only=False):
        extra = "".join("%s: %s\r\n" % h for h in headers)
        text = "HTTP/1.1 %s\r\nX-Conn: %d\r\nX-Accepts: %d\r\n%s" % (status, self.conn_id, accepts, extra)
        if length:
            text += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(text.encode() + b"\r\n" + (b"" if head_only else body))

    def handle(self):
        while True:
            req = self.read_request()
            if req is None:
                return
            method, target, headers, head, body = req
            path, _, query = target.partition("?")
            params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
            with lock:
                counts[path] = counts.get(path, 0) + 1
            parts = path.strip("/").split("/")
            kind = parts[0]
            arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            if kind == "len" or kind == "download":
                self.send("200 OK", body=body_bytes(arg), head_only=method == "HEAD")
            elif kind == "notfound":
                self.send("404 Not Found", body=b"missing")
            elif kind == "chunked":
                data = body_bytes(arg)
                parts = [self.head_text("200 OK", [("Transfer-Encoding", "chunked")])]
                for i in range(0, len(data), 7):
                    piece = data[i:i + 7]
                    parts.append(b"%x;ext=%d\r\n" % (len(piece), i) + piece + b"\r\n")
                parts.append(b"0\r\nX-Trailer: t\r\n\r\n")
                out = b"".join(parts)
                if params.get("slow"):
                    for i in range(len(out)):
                        self.sock.sendall(out[i:i + 1])
                        time.sleep(0.0005)
                else:
                    self.sock.sendall(out)
            elif kind == "close":
                self.sock.sendall(self.head_text("200 OK", [("Connection", "close")]) + body_bytes(arg))
                return
            elif kind == "status":
                # No body whatever the length says.
                self.sock.sendall(self.head_text("%d Whatever" % arg, [("Content-Length", "5")]))
            elif kind == "head":
                self.send("200 OK", body=body_bytes(100), head_only=method == "HEAD")
            elif kind == "redirect":
                if arg > 0:
                    self.send("302 Found", [("Location", "/redirect/%d" % (arg - 1))])
                else:
                    self.send("200 OK", body=b"done")
            elif kind in ("r301", "r302", "r303", "r307", "r308"):
                self.send("%s Moved" % kind[1:], [("Location", "/echo")])
            elif kind == "echo":
                self.send("200 OK", body=method.encode() + b"\n" + head + b"\n\n" + body)
            elif kind == "cross":
                self.send("302 Found", [("Location", "http://127.0.0.1:%s/echo" % params["port"])])
            elif kind == "same":
                self.send("302 Found", [("Location", "http://127.0.0.1:%d/echo" % self.server.server_address[1])])
            elif kind == "relative":
                self.send("302 Found", [("Location", "echo#frag")])
            elif kind == "closeafter":
                self.send("200 OK", body=body_bytes(arg))
                self.sock.shutdown(socket.SHUT_RDWR)
                return
            elif kind == "stall":
                self.sock.sendall(self.head_text("200 OK", [("Content-Length", "10")]) + b"abc")
                time.sleep(3)
                return
            elif kind == "hang":
                time.sleep(3)
                return
            elif kind == "truncated":
                # Declares 100 bytes, sends 40 and closes.
                self.sock.sendall(self.head_text("200 OK", [("Content-Length", "100")]) + body_bytes(40))
                return
            elif kind == "badchunk":
                # The CR after the chunk data is an X.
                self.sock.sendall(self.head_text("200 OK", [("Transfer-Encoding", "chunked")]) + b"4\r\nwikiX\n0\r\n\r\n")
            elif kind == "interim":
                # 103 Early Hints and 100 Continue before the final response; split=1 sends each
                # piece on its own after a pause, so that they arrive in separate reads.
                pieces = [b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
                          b"HTTP/1.1 100 Continue\r\n\r\n",
                          self.head_text("200 OK", [("Content-Length", "5")]) + b"final"]
                if params.get("split"):
                    for piece in pieces:
                        self.sock.sendall(piece)
                        time.sleep(0.02)
                else:
                    self.sock.sendall(b"".join(pieces))
            elif kind in ("longline", "longhead"):
                # A head line over 64 KiB, or a head over 256 KiB of shorter lines; then the server
                # records whether the client closed the connection.
                if kind == "longline":
                    extra = [("X-Long", "a" * (arg or 65537))]
                else:
                    extra = [("X-Part-%d" % i, "b" * 6000) for i in range(50)]
                self.sock.sendall(self.head_text("200 OK", extra + [("Content-Length", "2")]) + b"ok")
                self.sock.settimeout(20)
                try:
                    closed = self.sock.recv(1) == b""
                except OSError:
                    closed = True
                if closed:
                    with lock:
                        counts["closed:" + path] = counts.get("closed:" + path, 0) + 1
                return
            elif kind == "early":
                # Refuses the upload at once and reads none of its body for a while.
                self.send("413 Content Too Large", [("Connection", "close")], body=b"big!")
                time.sleep(15)
                return
            elif kind == "count":
                with lock:
                    n = counts.get(params.get("path", ""), 0)
                self.send("200 OK", body=str(n).encode())
            elif kind == "quit":
                self.send("200 OK", body=b"bye")
                os._exit(0)
            else:
                self.send("404 Not Found", body=b"unknown")

    def head_text(self, status, headers):
        extra = "".join("%s: %s\r\n" % h for h in headers)
        return ("HTTP/1.1 %s\r\nX-Conn: %d\r\nX-Accepts: %d\r\n%s\r\n" % (status, self.conn_id, accepts, extra)).encode()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True), addr


def main():
    folder = tempfile.mkdtemp(prefix="qx_http_")
    cert, key = make_cert(folder)
    a = Server(("127.0.0.1", 0), Handler)
    b = Server(("127.0.0.1", 0), Handler)
    t = TlsServer(("127.0.0.1", 0), Handler)
    t.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    t.context.load_cert_chain(cert, key)
    for s in (a, b, t):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS %d %d %d %s" % (a.server_address[1], b.server_address[1], t.server_address[1], cert), flush=True)
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


main()
