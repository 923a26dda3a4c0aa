# Makes the ID-token matrix for test_lib_codec with python3-jwt and python3-cryptography.
# Usage: make_tokens.py DATA_DIR NOW
# Prints one "JWKS <json>" line, then "TOKEN <name> <expected result> <token>" lines.
# The keys in DATA_DIR are throwaway test keys made for these tests only.
import base64, hashlib, hmac, json, sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

data, now = sys.argv[1], int(sys.argv[2])

def load(name):
    with open(f"{data}/test_only_{name}.pem", "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)

keys = {name: load(name) for name in ("rsa1024", "rsa2048", "rsa2048b", "rsa3072", "rsa4096")}

def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def jwk(kid, key, **extra):
    pub = key.public_key().public_numbers()
    n = pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")
    e = pub.e.to_bytes((pub.e.bit_length() + 7) // 8, "big")
    return dict(kty="RSA", kid=kid, use="sig", alg="RS256", n=b64u(n), e=b64u(e), **extra)

jwks = {"keys": [
    {"kty": "EC", "kid": "ec", "crv": "P-256", "x": "AAAA", "y": "AAAA"},
    jwk("k2048", keys["rsa2048"]),
    jwk("k3072", keys["rsa3072"]),
    jwk("k4096", keys["rsa4096"]),
    jwk("short", keys["rsa1024"]),
]}
print("JWKS " + json.dumps(jwks))

def claims(**over):
    c = {"iss": "https://id.example", "sub": "user-1", "aud": "pellimore", "nonce": "n-0S6_WzA2Mj",
         "name": "Ada", "iat": now - 10, "exp": now + 3600}
    c.update(over)
    return {k: v for k, v in c.items() if v is not None}

def pyjwt(payload, key="rsa2048", kid="k2048", alg="RS256", headers=None):
    h = {"kid": kid} if kid is not None else {}
    h.update(headers or {})
    return jwt.encode(payload, keys[key], algorithm=alg, headers=h)

def raw(header, payload_bytes, key="rsa2048", sign=True, sig=None):
    signing_input = b64u(json.dumps(header).encode()) + "." + b64u(payload_bytes)
    if sig is None:
        sig = keys[key].sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256()) if sign else b"\x01" * 256
    return signing_input + "." + b64u(sig)

def out(name, expect, token):
    print(f"TOKEN {name} {expect} {token}")

hdr = {"alg": "RS256", "typ": "JWT", "kid": "k2048"}
for bits in (2048, 3072, 4096):
    out(f"valid_{bits}", 0, pyjwt(claims(), key=f"rsa{bits}", kid=f"k{bits}"))
out("wrong_key_same_kid", 3, pyjwt(claims(), key="rsa2048b", kid="k2048"))
good = pyjwt(claims())
h, p, s = good.split(".")
out("other_payload", 3, h + "." + b64u(json.dumps(claims(sub="admin")).encode()) + "." + s)
out("truncated_signature", 3, h + "." + p + "." + b64u(base64.urlsafe_b64decode(s + "==")[:-1]))
out("short_modulus", 3, pyjwt(claims(), key="rsa1024", kid="short"))
out("unknown_kid", 2, pyjwt(claims(), kid="k9999"))
out("ec_kid", 2, pyjwt(claims(), kid="ec"))
out("exp_at_skew", 0, pyjwt(claims(exp=now - 60, iat=now - 100)))
out("expired", 4, pyjwt(claims(exp=now - 61, iat=now - 100)))
out("iat_at_skew", 0, pyjwt(claims(iat=now + 60)))
out("not_yet_valid", 5, pyjwt(claims(iat=now + 61)))
out("alg_rs512", 1, pyjwt(claims(), alg="RS512"))
out("alg_none", 1, raw({"alg": "none", "kid": "k2048"}, json.dumps(claims()).encode(), sign=False))
# HS256 keyed with the public key's text: the classic algorithm-confusion forgery.
pub_pem = keys["rsa2048"].public_key().public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
si = b64u(json.dumps({"alg": "HS256", "kid": "k2048"}).encode()) + "." + b64u(json.dumps(claims()).encode())
out("alg_hs256", 1, si + "." + b64u(hmac.new(pub_pem, si.encode(), hashlib.sha256).digest()))
out("kid_empty", 1, pyjwt(claims(), kid=""))
out("kid_missing", 1, pyjwt(claims(), kid=None))
out("crit", 1, pyjwt(claims(), headers={"crit": ["exp"]}))
out("aud_array", 1, pyjwt(claims(aud=["pellimore", "other"])))
out("exp_float", 1, raw(hdr, b'{"iat":%d,"exp":1.5e9}' % now))
out("exp_string", 1, pyjwt(claims(exp=str(now + 3600))))
out("no_iat", 1, pyjwt(claims(iat=None)))
out("no_exp", 1, pyjwt(claims(exp=None)))
out("lone_surrogate", 1, raw(hdr, b'{"iat":%d,"exp":%d,"name":"\\udc00"}' % (now, now + 60)))
out("name_escapes", 0, raw(hdr, b'{"iat":%d,"exp":%d,"name":"\\u00e9\\ud83d\\ude00\\n\\"\\/"}' % (now, now + 60)))
out("blank_payload", 1, raw(hdr, b"   "))
