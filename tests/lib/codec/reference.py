# Reference answers from python3's zlib, hashlib and base64 for test_lib_codec.
#   reference.py digests FILE   FILE holds records (u32 little-endian length, bytes); prints
#                               "crc32 sha512 md5" in hex per record
#   reference.py base64 COUNT   prints COUNT lines "hex standard urlsafe-unpadded" of random bytes
#   reference.py b64strict      reads texts (one per line, hex) on stdin; prints the bytes of
#                               base64.b64decode(text, validate=True) in hex, or ERR
import base64, binascii, hashlib, random, struct, sys, zlib

mode = sys.argv[1]
if mode == "digests":
    data = open(sys.argv[2], "rb").read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        b = data[pos + 4:pos + 4 + n]
        pos += 4 + n
        print("%08x %s %s" % (zlib.crc32(b), hashlib.sha512(b).hexdigest(), hashlib.md5(b).hexdigest()))
elif mode == "base64":
    rng = random.Random(1234)
    for i in range(int(sys.argv[2])):
        b = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200) if i > 10 else i))
        print(b.hex() or "-", base64.b64encode(b).decode() or "-",
              base64.urlsafe_b64encode(b).rstrip(b"=").decode() or "-")
elif mode == "b64strict":
    for line in sys.stdin.read().split():
        try:
            print(base64.b64decode(bytes.fromhex(line), validate=True).hex() or "-")
        except (binascii.Error, ValueError):
            print("ERR")
