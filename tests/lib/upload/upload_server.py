#!/usr/bin/python3
# A scripted HTTPS upload API for the uploader tests, on 127.0.0.1. It makes a test CA and four
# TLS ports: "good" (a certificate for 127.0.0.1 from the test CA), "otherca" (from another CA),
# "expired" and "wrongname" (from the test CA, expired or for another name), plus one plain HTTP
# port. Every request that reaches a handler is appended as one tab-separated line to
# <folder>/requests.log: method, path, port, the Authorization, X-Content-SHA512, Content-Type and
# X-Symbol-Kind headers ("-" when absent), hashlib's SHA-512 of the body, its length and the body
# in hex. Answers come from <folder>/script.json:
#   {"generation": N, "paths": {"<path prefix>": [200, 409, "drop", "slow", ...]}}
# the longest matching prefix answers with its next entry (the last one repeats; none: 200);
# "drop" closes the connection without an answer, "slow" answers 200 after two seconds. A new
# generation restarts every sequence. Prints "PORTS <good> <otherca> <expired> <wrongname> <plain>
# <folder>" and serves until its parent ends.
import hashlib
import datetime
import http.server
import ipaddress
import json
import os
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

folder = tempfile.mkdtemp(prefix="qx_upload_server_")
lock = threading.Lock()
state = {"generation": None, "counts": {}}


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn)).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, ip, expired, tag):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    start, end = (now - datetime.timedelta(days=10), now - datetime.timedelta(days=5)) if expired else \
        (now - datetime.timedelta(days=1), now + datetime.timedelta(days=2))
    cert = (x509.CertificateBuilder().subject_name(name(ip)).issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(ip))]), False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(folder, tag + ".pem")
    key_path = os.path.join(folder, tag + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def next_answer(path):
    try:
        with open(os.path.join(folder, "script.json")) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {"generation": 0, "paths": {}}
    with lock:
        if script.get("generation") != state["generation"]:
            state["generation"] = script.get("generation")
            state["counts"] = {}
        best = None
        for prefix in script.get("paths", {}):
            if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
                best = prefix
        if best is None:
            return 200
        seq = script["paths"][best]
        i = state["counts"].get(best, 0)
        state["counts"][best] = i + 1
        return seq[min(i, len(seq) - 1)] if seq else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # TCP_NODELAY: with Nagle's rule an answer written after TLS 1.3's session tickets waits for the
    # client's delayed ACK (40 ms a request).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        fields = [self.command, self.path, str(self.server.server_address[1])]
        for h in ("Authorization", "X-Content-SHA512", "Content-Type", "X-Symbol-Kind"):
            fields.append(self.headers.get(h, "-"))
        fields += [hashlib.sha512(body).hexdigest(), str(len(body)), body.hex()]
        with lock:
            with open(os.path.join(folder, "requests.log"), "a") as f:
                f.write("\t".join(fields) + "\n")
        answer = next_answer(self.path)
        if answer == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if answer == "slow":
            time.sleep(2)
            answer = 200
        self.send_response(int(answer))
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(cert=None, key=None):
    srv = Server(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


ca_key, ca_cert = make_ca("qx upload test CA")
other_key, other_cert = make_ca("another CA")
with open(os.path.join(folder, "ca.pem"), "wb") as f:
    f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
good = serve(*make_leaf(ca_key, ca_cert, "127.0.0.1", False, "good"))
otherca = serve(*make_leaf(other_key, other_cert, "127.0.0.1", False, "otherca"))
expired = serve(*make_leaf(ca_key, ca_cert, "127.0.0.1", True, "expired"))
wrongname = serve(*make_leaf(ca_key, ca_cert, "127.0.0.2", False, "wrongname"))
plain = serve()
print("PORTS %d %d %d %d %d %s" % (good, otherca, expired, wrongname, plain, folder), flush=True)
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)
