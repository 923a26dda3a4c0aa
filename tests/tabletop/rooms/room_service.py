#!/usr/bin/python3
"""A stand-in room service for tests and local play (python3-websockets).

Paths below one base URL: "/host", "/join/<code>", "/rehost/<code>" and the voice relay
"/voice/<code>?mode=opus". Every message is one text line: a kind word and its arguments.
Codes are 8 hexadecimal characters; guests' login ID tokens are RS256 JWTs (issuer = the base URL
in http(s) form, audience = the room code, nonce = the host's certificate digest from its "ticket"
line) verified with the JWKS the host gets in "keys". TURN credentials follow coturn's
--use-auth-secret form: user "expiry:id", credential base64(HMAC-SHA1(secret, user)).

    python3 room_service.py --port 8443 [--cert c.pem --key k.pem] [--turn-secret S] [--rtc]
The first line on standard output is "listening <port>".

Playing in a room on one machine:
    turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --use-auth-secret \
        --static-auth-secret=pellimore-test-turn-secret --realm=pellimore.test --allow-loopback-peers --no-cli --no-tls --no-dtls
    python3 tests/tabletop/rooms/room_service.py --port 8443
    pellimore --rooms-url ws://127.0.0.1:8443 --host-room --name Ann      (logs "rooms: hosting CODE")
    pellimore --rooms-url ws://127.0.0.1:8443 --room CODE --name Bob
A service on another host must be reached over TLS: give it --cert and --key and use wss://.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import secrets
import ssl
import sys
import time

import jwt
import websockets
from cryptography.hazmat.primitives.asymmetric import rsa

LINE_MAX = 4096
RECLAIM_SECONDS = 60


def b64url_uint(value):
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


class Room:
    def __init__(self, code, host_id):
        self.code = code
        self.host_id = host_id
        self.host = None
        self.secret = secrets.token_hex(16)
        self.guests = {}  # peer id -> websocket
        self.bundle = None
        self.expiry = None


class Service:
    def __init__(self, args):
        self.args = args
        self.rooms = {}
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pub = self.key.public_key().public_numbers()
        self.kid = secrets.token_hex(4)
        self.jwks = json.dumps({"keys": [{"kty": "RSA", "use": "sig", "alg": "RS256", "kid": self.kid,
                                          "n": b64url_uint(pub.n), "e": b64url_uint(pub.e)}]},
                               separators=(",", ":"))

    def issuer(self, path_request):
        if self.args.issuer:
            return self.args.issuer
        scheme = "https" if self.args.cert else "http"
        return "%s://%s:%d" % (scheme, self.args.host_name, self.args.port)

    def turn_credentials(self, user_id):
        user = "%d:%s" % (int(time.time()) + self.args.turn_ttl, user_id)
        digest = hmac.new(self.args.turn_secret.encode(), user.encode(), hashlib.sha1).digest()
        return user, base64.b64encode(digest).decode()

    def token(self, room, guest_id, digest):
        now = int(time.time())
        if self.args.hostile_nonce:
            # A hostile service: the login names a certificate digest other than the host's.
            digest = "%064x" % (int(digest, 16) ^ 1) if digest else "0" * 64
        claims = {"iss": self.issuer(None), "aud": room.code, "sub": guest_id, "nonce": digest,
                  "name": "", "iat": now, "exp": now + 300}
        return jwt.encode(claims, self.key, algorithm="RS256", headers={"kid": self.kid})

    async def send(self, ws, line):
        try:
            await ws.send(line)
        except websockets.ConnectionClosed:
            pass

    async def lines(self, ws):
        async for message in ws:
            if isinstance(message, str) and len(message.encode()) <= LINE_MAX:
                kind, _, rest = message.partition(" ")
                yield kind, rest

    async def admit(self, ws, want_secret=None):
        nonce = secrets.token_hex(8)
        await self.send(ws, "admit " + nonce)
        async for kind, rest in self.lines(ws):
            if kind != "admit":
                continue
            words = rest.split(" ")
            if words[0] != nonce:
                return False
            if want_secret is None:
                return True
            return len(words) == 2 and hmac.compare_digest(words[1], want_secret)
        return False

    async def start_host(self, ws, room):
        room.host = ws
        room.expiry = None
        user, credential = self.turn_credentials(room.host_id)
        # The host starts hosting on "ready": its credentials, keys and secret come first.
        await self.send(ws, "servers %s %s" % (user, credential))
        await self.send(ws, "keys " + self.jwks)
        await self.send(ws, "host_secret " + room.secret)
        await self.send(ws, "ready %s %s %s" % (room.code, room.host_id, "rtc" if self.args.rtc else "quic"))

    async def run_host(self, ws, room):
        try:
            async for kind, rest in self.lines(ws):
                if kind == "bundle":
                    room.bundle = rest
                    for g in list(room.guests.values()):
                        await self.send(g, "bundle " + rest)
                elif kind == "ticket":
                    words = rest.split(" ")
                    if len(words) != 3:
                        continue
                    peer, digest, ticket = words
                    guest = room.guests.get(peer)
                    if self.args.replay_ticket:
                        # Tests: every later guest presents the first guest's ticket, as one that
                        # copied it would, with its own login.
                        room.first_ticket = getattr(room, "first_ticket", None) or ticket
                        ticket = room.first_ticket
                    if guest is not None:
                        await self.send(guest, "ticket %s %s" % (ticket, self.token(room, peer, digest)))
                elif kind == "signal":
                    peer, _, line = rest.partition(" ")
                    guest = room.guests.get(peer)
                    if guest is not None:
                        await self.send(guest, "signal host " + line)
                elif kind in ("kick", "demote", "role"):
                    words = rest.split(" ")
                    guest = room.guests.get(words[0])
                    if guest is None:
                        continue
                    if kind == "kick":
                        await self.send(guest, "kicked")
                        await guest.close()
                    elif kind == "demote":
                        await self.send(guest, "role spectator")
                    elif len(words) == 2 and words[1] in ("player", "promoted"):
                        await self.send(guest, "role " + words[1])
        finally:
            if room.host is ws:
                room.host = None
                room.expiry = time.time() + RECLAIM_SECONDS
                for g in list(room.guests.values()):
                    await self.send(g, "host_reconnecting")

    async def run_guest(self, ws, room):
        peer = secrets.token_hex(6)
        room.guests[peer] = ws
        try:
            user, credential = self.turn_credentials(peer)
            await self.send(ws, "servers %s %s" % (user, credential))
            await self.send(ws, "ready %s %s %s" % (room.code, peer, "rtc" if self.args.rtc else "quic"))
            await self.send(ws, "bundle " + (room.bundle if room.bundle is not None else "none"))
            async for kind, rest in self.lines(ws):
                if kind == "bundle_ready" and room.host is not None:
                    await self.send(room.host, "peer " + peer)
                elif kind == "signal" and room.host is not None:
                    target, _, line = rest.partition(" ")
                    if target == "host":
                        await self.send(room.host, "signal %s %s" % (peer, line))
        finally:
            room.guests.pop(peer, None)
            if room.host is not None:
                await self.send(room.host, "left " + peer)

    async def run_voice(self, ws, room):
        room.voice = getattr(room, "voice", set())
        room.voice.add(ws)
        try:
            async for message in ws:
                if isinstance(message, bytes) and 8 <= len(message) <= LINE_MAX:
                    for other in list(room.voice):
                        if other is not ws:
                            await self.send(other, message)
        finally:
            room.voice.discard(ws)

    def live_room(self, code):
        room = self.rooms.get(code.upper())
        if room and room.host is None and room.expiry and room.expiry < time.time():
            del self.rooms[room.code]
            return None
        return room

    async def handler(self, ws, path):
        try:
            await self.route(ws, path)
        except websockets.ConnectionClosed:
            pass

    async def route(self, ws, path):
        path, _, query = path.partition("?")
        if path == "/host":
            code = secrets.token_hex(4).upper()
            while code in self.rooms:
                code = secrets.token_hex(4).upper()
            room = Room(code, secrets.token_hex(6))
            self.rooms[code] = room
            if not await self.admit(ws):
                del self.rooms[code]
                return
            await self.start_host(ws, room)
            await self.run_host(ws, room)
        elif path.startswith("/rehost/"):
            room = self.live_room(path[8:])
            if room is None or room.host is not None:
                return
            if not await self.admit(ws, room.secret):
                return
            await self.start_host(ws, room)
            await self.run_host(ws, room)
        elif path.startswith("/join/"):
            room = self.live_room(path[6:])
            if room is None or room.host is None:
                return
            await self.run_guest(ws, room)
        elif path.startswith("/voice/") and query == "mode=opus":
            room = self.live_room(path[7:])
            if room is not None:
                await self.run_voice(ws, room)


async def main(args):
    service = Service(args)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(service.handler, args.bind, args.port, ssl=context,
                                max_size=1 << 20) as server:
        args.port = server.sockets[0].getsockname()[1]
        print("listening %d" % args.port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host-name", default="127.0.0.1", help="the host name in the issuer URL")
    p.add_argument("--issuer", default="", help="the issuer (default: the base URL in http(s) form)")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--turn-secret", default="pellimore-test-turn-secret")
    p.add_argument("--turn-ttl", type=int, default=3600)
    p.add_argument("--rtc", action="store_true", help="end \"ready\" lines in rtc")
    p.add_argument("--hostile-nonce", action="store_true",
                   help="tests: logins name another certificate digest than the host's ticket line")
    p.add_argument("--replay-ticket", action="store_true",
                   help="tests: every guest gets the first guest's ticket (with its own login)")
    try:
        asyncio.run(main(p.parse_args()))
    except KeyboardInterrupt:
        sys.exit(0)
