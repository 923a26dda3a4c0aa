#!/usr/bin/python3
# An independent connect-token peer on PyNaCl's XChaCha20-Poly1305 (libsodium).
#   token_peer.py seal KEY PROTOCOL CLIENT USERHEX EXPIRY NONCE SESSIONKEY  -> token hex
#   token_peer.py open KEY PROTOCOL TOKENHEX                               -> "client user key expiry" or "refused"
import struct
import sys

from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)
from nacl.exceptions import CryptoError


def seal(key, protocol, client, user, expiry, nonce, session_key):
    head = b"QXT2" + struct.pack("<QQ", protocol, expiry)
    plain = struct.pack("<Q", client) + user[:64].ljust(64, b"\0") + session_key
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(plain, head, nonce, key)
    return head + nonce + sealed


def open_token(key, protocol, token):
    if len(token) != 164 or token[:4] != b"QXT2" or struct.unpack("<Q", token[4:12])[0] != protocol:
        return None
    try:
        plain = crypto_aead_xchacha20poly1305_ietf_decrypt(token[44:], token[:20], token[20:44], key)
    except CryptoError:
        return None
    expiry = struct.unpack("<Q", token[12:20])[0]
    return struct.unpack("<Q", plain[:8])[0], plain[8:72], plain[72:104], expiry


def main():
    a = sys.argv
    key = bytes.fromhex(a[2])
    protocol = int(a[3])
    if a[1] == "seal":
        print(seal(key, protocol, int(a[4]), bytes.fromhex(a[5]), int(a[6]), bytes.fromhex(a[7]),
                   bytes.fromhex(a[8])).hex())
    else:
        r = open_token(key, protocol, bytes.fromhex(a[4]))
        print("refused" if r is None else "%d %s %s %d" % (r[0], r[1].hex(), r[2].hex(), r[3]))


main()
