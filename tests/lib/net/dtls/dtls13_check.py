#!/usr/bin/python3
"""Independent check of a captured DTLS 1.3 exchange (RFC 9147) with python3-cryptography.

Input file lines: "suite <hex>", "hs <hex handshake secret>", "c2s <hex datagram>",
"s2c <hex datagram>". From the handshake secret and the transcript it re-derives every
"dtls13" traffic secret and key, unmasks each record number, decrypts every record, checks
content types, fragment headers and the ACK layout, reassembles the handshake, and checks both
CertificateVerify signatures and both Finished values. Prints a summary; exits 1 on any fault.
"""
import hashlib
import hmac
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature  # noqa: F401
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HRR_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def expand_label(secret, label, context, length):
    full = b"dtls13" + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return hkdf_expand(secret, info, length)


class Keys:
    def __init__(self, secret, chacha, epoch):
        kl = 32 if chacha else 16
        self.secret, self.chacha, self.epoch = secret, chacha, epoch
        self.key = expand_label(secret, b"key", b"", kl)
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.sn = expand_label(secret, b"sn", b"", kl)
        self.aead = ChaCha20Poly1305(self.key) if chacha else AESGCM(self.key)

    def mask(self, sample):
        if self.chacha:
            c = Cipher(algorithms.ChaCha20(self.sn, sample[:4] + sample[4:16]), mode=None).encryptor()
            return c.update(bytes(16))
        c = Cipher(algorithms.AES(self.sn), modes.ECB()).encryptor()
        return c.update(sample[:16])

    def next(self):
        return Keys(expand_label(self.secret, b"traffic upd", b"", 32), self.chacha, self.epoch + 1)


def main():
    suite, hs, grams = None, None, []
    for line in open(sys.argv[1]):
        kind, value = line.split()
        if kind == "suite":
            suite = int(value, 16)
        elif kind == "hs":
            hs = bytes.fromhex(value)
        else:
            grams.append((kind, bytes.fromhex(value)))
    chacha = suite == 0x1303
    # First pass: plaintext records give the ClientHello(s) and ServerHello for the handshake keys.
    msgs = {"c2s": {}, "s2c": {}}
    frags = {"c2s": {}, "s2c": {}}
    stats = {"records": 0, "acks": 0, "app": {}, "types": set()}

    def take_handshake(direction, epoch, body):
        if len(body) < 12:
            fail("handshake record shorter than its fragment header")
        at = 0
        while at < len(body):
            if len(body) - at < 12:
                fail("trailing bytes after a fragment")
            t = body[at]
            mlen = int.from_bytes(body[at + 1:at + 4], "big")
            seq = int.from_bytes(body[at + 4:at + 6], "big")
            off = int.from_bytes(body[at + 6:at + 9], "big")
            flen = int.from_bytes(body[at + 9:at + 12], "big")
            if off + flen > mlen or at + 12 + flen > len(body):
                fail("fragment outside its message")
            slot = frags[direction].setdefault((epoch, seq), [t, mlen, bytearray(mlen), set()])
            if slot[0] != t or slot[1] != mlen:
                fail("fragments of one message disagree")
            slot[2][off:off + flen] = body[at + 12:at + 12 + flen]
            slot[3].update(range(off, off + flen))
            if len(slot[3]) == mlen and seq not in msgs[direction]:
                msgs[direction][seq] = (t, bytes(slot[2]), epoch)
            at += 12 + flen

    def transcript_hash(messages):
        return hashlib.sha256(b"".join(bytes([t]) + len(b).to_bytes(3, "big") + b for t, b in messages)).digest()

    for direction, d in grams:
        at = 0
        while at < len(d):
            if 0x20 <= d[at] <= 0x3F:
                break
            if len(d) - at < 13 or d[at + 1] != 0xFE:
                fail("bad plaintext header")
            n = int.from_bytes(d[at + 11:at + 13], "big")
            if int.from_bytes(d[at + 3:at + 5], "big") == 0 and d[at] == 22:
                take_handshake(direction, 0, d[at + 13:at + 13 + n])
            at += 13 + n

    c0 = [msgs["c2s"][s] for s in sorted(msgs["c2s"]) if msgs["c2s"][s][2] == 0]
    s0 = [msgs["s2c"][s] for s in sorted(msgs["s2c"]) if msgs["s2c"][s][2] == 0]
    head = []
    if s0 and s0[0][0] == 2 and s0[0][1][2:34] == HRR_RANDOM:
        ch1 = hashlib.sha256(bytes([1]) + len(c0[0][1]).to_bytes(3, "big") + c0[0][1]).digest()
        head = [(254, ch1), (2, s0[0][1]), (1, c0[1][1]), (2, s0[1][1])]
        print("hello retry request checked in the transcript")
    else:
        head = [(1, c0[0][1]), (2, s0[0][1])]
    h_sh = transcript_hash(head)
    c_hs = expand_label(hs, b"c hs traffic", h_sh, 32)
    s_hs = expand_label(hs, b"s hs traffic", h_sh, 32)
    keys = {"c2s": {2: Keys(c_hs, chacha, 2)}, "s2c": {2: Keys(s_hs, chacha, 2)}}

    def app_keys(hash_sfin):
        derived = expand_label(hs, b"derived", hashlib.sha256(b"").digest(), 32)
        master = hkdf_extract(derived, bytes(32))
        keys["c2s"][3] = Keys(expand_label(master, b"c ap traffic", hash_sfin, 32), chacha, 3)
        keys["s2c"][3] = Keys(expand_label(master, b"s ap traffic", hash_sfin, 32), chacha, 3)

    # Second pass: protected records, in capture order; application keys appear once the server
    # Finished has been reassembled.
    for direction, d in grams:
        at = 0
        while at < len(d):
            first = d[at]
            if not 0x20 <= first <= 0x3F:
                at += 13 + int.from_bytes(d[at + 11:at + 13], "big")
                continue
            if first & 0x10 or not first & 0x08 or not first & 0x04:
                fail("unexpected unified header bits %02x" % first)
            n = int.from_bytes(d[at + 3:at + 5], "big")
            rec = d[at:at + 5 + n]
            at += 5 + n
            if len(rec) != 5 + n or n < 17:
                fail("short protected record")
            if 3 not in keys["c2s"] and len(msgs["s2c"]) >= 1:
                sm = [msgs["s2c"][s] for s in sorted(msgs["s2c"])]
                if sm and sm[-1][0] == 20:
                    app_keys(transcript_hash(head + [(t, b) for t, b, e in sm if e == 2]))
            opened = None
            for epoch, k in sorted(keys[direction].items()):
                if epoch & 3 != first & 3:
                    continue
                m = k.mask(rec[5:21])
                header = bytes([first, rec[1] ^ m[0], rec[2] ^ m[1]]) + rec[3:5]
                seq = int.from_bytes(header[1:3], "big")
                nonce = bytes(a ^ b for a, b in zip(k.iv, seq.to_bytes(12, "big")))
                try:
                    opened = (epoch, k.aead.decrypt(nonce, rec[5:], header))
                    break
                except Exception:
                    continue
            if opened is None:
                fail("record that no key opens (%s, first byte %02x)" % (direction, first))
            epoch, pt = opened
            pt = pt.rstrip(b"\0")
            ctype, body = pt[-1], pt[:-1]
            stats["records"] += 1
            stats["types"].add(ctype)
            if ctype == 22:
                take_handshake(direction, epoch, body)
                for seq in sorted(msgs[direction]):
                    t, b, e = msgs[direction][seq]
                    if t == 24 and (direction, seq) not in stats.setdefault("ku", set()):
                        stats["ku"].add((direction, seq))
                        if len(b) != 1 or b[0] > 1:
                            fail("malformed KeyUpdate")
                        top = max(keys[direction])
                        keys[direction][top + 1] = keys[direction][top].next()
            elif ctype == 26:
                if len(body) < 2 or int.from_bytes(body[:2], "big") != len(body) - 2 or (len(body) - 2) % 16:
                    fail("ACK layout")
                entries = [struct.unpack(">QQ", body[2 + 16 * i:18 + 16 * i]) for i in range((len(body) - 2) // 16)]
                if entries != sorted(entries) or any(e[0] < 2 or e[0] > 6 for e in entries):
                    fail("ACK entries out of order or epoch")
                stats["acks"] += 1
            elif ctype == 23:
                if epoch < 3:
                    fail("application data before epoch 3")
                stats["app"][(direction, epoch)] = stats["app"].get((direction, epoch), 0) + 1
            elif ctype != 21:
                fail("content type %d" % ctype)

    # Handshake checks: CertificateVerify and Finished of both sides.
    sm = [(t, b) for t, b, e in (msgs["s2c"][s] for s in sorted(msgs["s2c"])) if e == 2 and t != 24]
    cm = [(t, b) for t, b, e in (msgs["c2s"][s] for s in sorted(msgs["c2s"])) if e == 2 and t != 24]
    if [t for t, b in sm] != [8, 13, 11, 15, 20] or [t for t, b in cm] != [11, 15, 20]:
        fail("handshake flights %s %s" % ([t for t, b in sm], [t for t, b in cm]))

    def check_side(prior, flight, label, secret):
        cert_body = flight[-3][1]
        ctx_len = cert_body[0]
        first_len = int.from_bytes(cert_body[1 + ctx_len + 3:1 + ctx_len + 6], "big")
        der = cert_body[1 + ctx_len + 6:1 + ctx_len + 6 + first_len]
        key = x509.load_der_x509_certificate(der).public_key()
        h_cert = transcript_hash(prior + flight[:-2])
        cv = flight[-2][1]
        if cv[:2] != b"\x04\x03":
            fail("signature scheme")
        content = b"\x20" * 64 + label + b"\0" + h_cert
        key.verify(cv[4:], content, ec.ECDSA(hashes.SHA256()))
        fin_key = expand_label(secret, b"finished", b"", 32)
        want = hmac.new(fin_key, transcript_hash(prior + flight[:-1]), hashlib.sha256).digest()
        if flight[-1][1] != want:
            fail("Finished of " + label.decode())

    check_side(head, sm, b"TLS 1.3, server CertificateVerify", s_hs)
    check_side(head + sm, cm, b"TLS 1.3, client CertificateVerify", c_hs)
    print("records %d, acks %d, types %s" % (stats["records"], stats["acks"], sorted(stats["types"])))
    for (direction, epoch), count in sorted(stats["app"].items()):
        print("application %s epoch %d: %d" % (direction, epoch, count))
    print("certificate verify and finished checked")


main()
