#!/usr/bin/python3
"""Makes RS256 ID tokens and their key set for the server's login tests.

Usage: net_tokens.py NOW [NONCE]. Prints the JWKS (made by jwcrypto) on the first line, then one
"case token" line per case, signed by PyJWT with keys from python3-cryptography.
"""
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from jwcrypto import jwk

now = int(sys.argv[1])
nonce = sys.argv[2] if len(sys.argv) > 2 else "ab12cd"  # a server's certificate digest text
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
public = json.loads(jwk.JWK.from_pem(pem).export_public())
public.update(kid="k1", alg="RS256", use="sig")
print(json.dumps({"keys": [public]}))

base = dict(iss="https://id.example", aud="pellimore", nonce=nonce, sub="player-1", name="Alice",
            iat=now - 10, exp=now + 600)


def token(claims, signer=key, kid="k1"):
    return jwt.encode(claims, signer, algorithm="RS256", headers={"kid": kid})


cases = [
    ("valid", token(base)),
    ("expired", token({**base, "exp": now - 120})),
    ("future", token({**base, "iat": now + 120})),
    ("issuer", token({**base, "iss": "https://other.example"})),
    ("audience", token({**base, "aud": "another-title"})),
    ("nonce", token({**base, "nonce": "ffee00"})),
    ("kid", token(base, kid="k2")),
    ("signature", token(base, signer=other)),
    ("sub65", token({**base, "sub": "s" * 65})),
    ("name129", token({**base, "name": "n" * 129})),
    ("sub64name128", token({**base, "sub": "s" * 64, "name": "n" * 128})),
    ("emptyname", token({**base, "name": ""})),
]
for name, text in cases:
    print(name, text)
