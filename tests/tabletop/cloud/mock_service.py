#!/usr/bin/env python3
"""A local stand-in for the cloud service over HTTPS: configuration, OpenID Connect provider
(discovery, JWKS, authorize, token, userinfo) and the /v1/ API. Made for the cloud client's tests.

Usage: mock_service.py <folder>. Writes <folder>/ca.pem (the test CA the client trusts through
SSL_CERT_FILE), prints the port on the first line of stdout, and records every request as one JSON
line in <folder>/requests.jsonl. <folder>/mode.json (read on every request) steers the answers.
"""
import base64, datetime, hashlib, http.server, json, os, secrets, ssl, sys, threading, time, urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID
import ipaddress
import jwt

folder = sys.argv[1]
lock = threading.Lock()


# Four fixed RSA-2048 keys (the CA's, the server's, the ID token signer's and another signer's):
# generating them took most of a second of every test program's start.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../data/cloud/mock_keys.pem"), "rb") as f:
    pems = f.read().split(b"-----END PRIVATE KEY-----")
fixed_keys = [serialization.load_pem_private_key(p + b"-----END PRIVATE KEY-----\n", None) for p in pems[:4]]


def make_certificates():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = fixed_keys[0]
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Cloud Test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = fixed_keys[1]
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


make_certificates()
signing_key = fixed_keys[2]
other_key = fixed_keys[3]
authorizations = {}  # code -> (challenge, redirect_uri, nonce)
access_tokens = set()
refresh_tokens = set()


def b64u(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def mode():
    try:
        with open(os.path.join(folder, "mode.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # TCP_NODELAY: with Nagle's rule a body written after its headers (or an answer after TLS 1.3's
    # session tickets) waits for the client's delayed ACK, 40 ms a request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {"method": method, "path": parts.path, "query": parts.query,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body.decode("latin-1"), "body_sha256": hashlib.sha256(body).hexdigest()}
        with lock:
            for name in ("requests.jsonl", "all_requests.jsonl"):
                with open(os.path.join(folder, name), "a") as f:
                    f.write(json.dumps(record) + "\n")
        m = mode()
        status, answer, extra = self.route(method, parts.path, urllib.parse.parse_qs(parts.query), body, m)
        ctype = "application/json"
        if isinstance(answer, bytes):
            ctype = "application/octet-stream"
        self.reply(status, answer, ctype, extra)

    def id_token(self, m, nonce):
        iss = self.base() + "/idp"
        now = int(time.time())
        claims = {"iss": iss, "sub": "user-1", "aud": "pellimore-test", "nonce": nonce, "iat": now, "exp": now + 600,
                  "name": "Test Player"}
        kind = m.get("id_token", "good")
        key, alg = signing_key, "RS256"
        if kind == "wrong_nonce": claims["nonce"] = "x" + nonce
        if kind == "wrong_aud": claims["aud"] = "someone-else"
        if kind == "wrong_iss": claims["iss"] = iss + "x"
        if kind == "expired": claims["iat"], claims["exp"] = now - 1000, now - 200
        if kind == "no_sub": del claims["sub"]
        if kind == "bad_signature": key = other_key
        if kind == "none":
            return jwt.encode(claims, None, algorithm="none", headers={"kid": "k1"})
        if kind == "hs256":
            return jwt.encode(claims, "secret-secret-secret-secret-secret", algorithm="HS256", headers={"kid": "k1"})
        return jwt.encode(claims, key, algorithm=alg, headers={"kid": "k1"})

    def tokens(self, m):
        access, refresh = "at-" + secrets.token_urlsafe(24), "rt-" + secrets.token_urlsafe(m.get("refresh_bytes", 24))
        access_tokens.add(access)
        refresh_tokens.add(refresh)
        answer = {"access_token": access, "token_type": m.get("token_type", "Bearer"), "refresh_token": refresh}
        if "expires_in" in m:
            if m["expires_in"] is not None:
                answer["expires_in"] = m["expires_in"]
        else:
            answer["expires_in"] = 3600
        return answer

    def route(self, method, path, query, body, m):
        base = self.base()
        idp = base + "/idp"
        if path == "/config.json":
            config = {"api": base + "//", "api_base": "https://wrong.invalid", "client_id": "pellimore-test",
                      "scope": "openid profile", "authority": idp, "rooms_url": "wss://127.0.0.1:1/rooms"}
            config.update(m.get("config", {}))
            for k in m.get("config_drop", []):
                config.pop(k, None)
            return 200, config, ()
        if path == "/idp/.well-known/openid-configuration":
            doc = {"issuer": idp, "authorization_endpoint": idp + "/authorize", "token_endpoint": idp + "/token",
                   "userinfo_endpoint": idp + "/userinfo", "jwks_uri": idp + "/jwks"}
            doc.update(m.get("discovery", {}))
            return 200, doc, ()
        if path == "/idp/jwks":
            n = signing_key.public_key().public_numbers()
            return 200, {"keys": [{"kty": "RSA", "kid": "k1", "use": "sig", "alg": "RS256", "n": b64u(n.n),
                                   "e": b64u(n.e)}]}, ()
        if path == "/idp/authorize":
            q = {k: v[0] for k, v in query.items()}
            code = "code-" + secrets.token_urlsafe(16)
            authorizations[code] = (q.get("code_challenge"), q.get("redirect_uri"), q.get("nonce"))
            target = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return 302, "", (("Location", target),)
        if path == "/idp/token":
            form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode()).items()}
            if form.get("grant_type") == "authorization_code":
                entry = authorizations.pop(form.get("code"), None)
                if not entry or form.get("client_id") != "pellimore-test" or form.get("redirect_uri") != entry[1]:
                    return 400, {"error": "invalid_grant"}, ()
                challenge = base64.urlsafe_b64encode(hashlib.sha256(form.get("code_verifier", "").encode()).digest())
                if challenge.rstrip(b"=").decode() != entry[0]:
                    return 400, {"error": "invalid_grant", "error_description": "pkce"}, ()
                answer = self.tokens(m)
                answer["id_token"] = self.id_token(m, entry[2])
                return 200, answer, ()
            if form.get("grant_type") == "refresh_token":
                if m.get("refresh_status"):
                    return m["refresh_status"], {"error": "server"}, ()
                if form.get("refresh_token") not in refresh_tokens and not m.get("any_refresh"):
                    return 400, {"error": "invalid_grant"}, ()
                return 200, self.tokens(m), ()
            return 400, {"error": "unsupported_grant_type"}, ()
        if path == "/idp/userinfo":
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or auth[7:] not in access_tokens:
                return 401, {}, ()
            return 200, {"sub": m.get("userinfo_sub", "user-1"), "name": "Test Player"}, ()
        if path.startswith("/v1/"):
            api = path[4:]
            routes = m.get("api", {})
            key = method + " " + api
            if key in routes:
                r = routes[key]
                if isinstance(r, dict) and "status" in r:
                    return r["status"], r.get("body", {}), ()
                return 200, r, ()
            if method == "GET" and api.startswith("sandbox-assets/"):
                blob = m.get("blobs", {}).get(api[len("sandbox-assets/"):])
                if blob is None:
                    return 404, {}, ()
                return 200, base64.b64decode(blob), ()
            if method == "POST" and api == "sandbox-assets/upload":
                digest = m.get("upload_sha256") or hashlib.sha256(body).hexdigest()
                return 200, {"sha256": digest}, ()
            if method == "POST" and api == "sandbox-assets/prepare":
                have = set(m.get("have", []))
                hashes_ = json.loads(body)["hashes"]
                return 200, {"missing": [h for h in hashes_ if h not in have]}, ()
            if method == "POST" and api == "games":
                return 200, {"id": "game id/1"}, ()
            if method == "POST" and api.endswith("/versions"):
                return 200, {"ok": True}, ()
            if method == "PATCH" and api.startswith("games/"):
                return 200, {"ok": True}, ()
            return 404, {"error": "not found"}, ()
        return 404, {"error": "not found"}, ()

    def do_GET(self): self.handle_any("GET")
    def do_POST(self): self.handle_any("POST")
    def do_PUT(self): self.handle_any("PUT")
    def do_PATCH(self): self.handle_any("PATCH")
    def do_DELETE(self): self.handle_any("DELETE")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
