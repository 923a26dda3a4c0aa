#!/usr/bin/python3
"""Independent reader of the six classic .ttgame bundles.

Usage: classic_bundle_reference.py <bundle folder> <pixel folder>

Each bundle is read with struct and hashlib: the "TTGAME01" header (entry count, version 1), the
80-byte records (name length, size, offset, kind, SHA-256 as 64 hex digits) with their names, every
entry's digest checked against its bytes. "manifest.json" and "table.json" are parsed by Python's
json and by jq (where installed); every picture passes pngcheck, is named by the first 60 digits of its SHA-256, and
decodes with Pillow (as RGBA) to the pixels the game's own decoder wrote to <pixel folder>/<key>.raw (its
width, height and channel count in <key>.txt). The piece counts are checked per game, and the
mahjong tiles' faces against a Mulberry32 Fisher-Yates shuffle from 0x4D41484A.

Prints one line per picture, "<game> <key> <width>x<height>", then "ok"; any failure exits 1.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

from PIL import Image

GAMES = ["chess", "checkers", "backgammon", "go", "dominoes", "mahjong"]
# Pieces of each table document: figures, checkers (with the cube), two stone bags, the bones, the
# 144 tiles and two dice.
# jq checks the two documents where it is installed (Debian jq).
JQ = shutil.which("jq")
PIECES = {"chess": 32, "checkers": 24, "backgammon": 35, "go": 2, "dominoes": 28, "mahjong": 146}


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def mulberry32(state):
    state = (state + 0x6D2B79F5) & 0xFFFFFFFF
    t = ((state ^ (state >> 15)) * (state | 1)) & 0xFFFFFFFF
    t ^= (t + (((t ^ (t >> 7)) * (t | 61)) & 0xFFFFFFFF)) & 0xFFFFFFFF
    return state, (t ^ (t >> 14)) & 0xFFFFFFFF


def mahjong_order():
    order = [v for v in range(34) for _ in range(4)] + list(range(34, 42))
    state = 0x4D41484A
    for i in range(143, 0, -1):
        state, r = mulberry32(state)
        j = r % (i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def read_bundle(path):
    data = open(path, "rb").read()
    if len(data) < 16 or data[:8] != b"TTGAME01":
        fail(path + ": header")
    count, version = struct.unpack_from("<II", data, 8)
    if version != 1 or count == 0:
        fail("%s: count %d version %d" % (path, count, version))
    entries = {}
    at = 16
    end_of_directory = 16
    for _ in range(count):
        name_len, size, offset, kind = struct.unpack_from("<IIII", data, at)
        digest = data[at + 16:at + 80].decode("ascii")
        name = data[at + 80:at + 80 + name_len].decode("utf-8")
        at += 80 + name_len
        end_of_directory = at
        body = data[offset:offset + size]
        if len(body) != size:
            fail("%s: %s runs past the end" % (path, name))
        if hashlib.sha256(body).hexdigest() != digest:
            fail("%s: digest of %s" % (path, name))
        if kind != 0 or name in entries:
            fail("%s: %s kind %d or repeated" % (path, name, kind))
        entries[name] = (offset, body)
    # The bodies follow the directory back to back, in the records' order, up to the file's end.
    expected = end_of_directory
    for offset, body in entries.values():
        if offset != expected:
            fail("%s: body at %d, expected %d" % (path, offset, expected))
        expected += len(body)
    if expected != len(data):
        fail("%s: %d bytes after the bodies" % (path, len(data) - expected))
    return {name: body for name, (offset, body) in entries.items()}


def check_json(game, name, body):
    value = json.loads(body.decode("utf-8"))
    if JQ is None:
        return value
    jq = subprocess.run([JQ, "-e", "type == \"object\""], input=body, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE)
    if jq.returncode != 0:
        fail("%s %s: jq %s" % (game, name, jq.stderr.decode()))
    return value


def main():
    folder, pixels = sys.argv[1], sys.argv[2]
    for game in GAMES:
        entries = read_bundle(os.path.join(folder, game + ".ttgame"))
        manifest = check_json(game, "manifest.json", entries["manifest.json"])
        table = check_json(game, "table.json", entries["table.json"])
        if manifest.get("id") != "classic." + game:
            fail(game + ": manifest id")
        pieces = table["pieces"]
        if len(pieces) != PIECES[game]:
            fail("%s: %d pieces" % (game, len(pieces)))
        if game == "go" and [p["kind"] for p in pieces] != ["bag", "bag"]:
            fail("go: the two bags")
        if game == "mahjong":
            tiles = [p["card"] for p in pieces if p.get("customDeck") == "mahjong_tiles"]
            dice = [p for p in pieces if p.get("sides") == 6]
            if tiles != mahjong_order() or len(dice) != 2:
                fail("mahjong: tile order or dice")
        pictures = sorted(name for name in entries if name.startswith("assets/sha256/"))
        if len(entries) != 2 + len(pictures):
            fail(game + ": entries other than the manifest, the table and pictures")
        for name in pictures:
            body = entries[name]
            key = name[len("assets/sha256/"):]
            if key != hashlib.sha256(body).hexdigest()[:60]:
                fail("%s: key %s" % (game, key))
            png = os.path.join(pixels, key + ".png")
            open(png, "wb").write(body)
            check = subprocess.run(["pngcheck", "-q", png], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0:
                fail("%s: pngcheck %s" % (game, check.stdout.decode()))
            width, height, channels = (int(v) for v in open(os.path.join(pixels, key + ".txt")).read().split())
            image = Image.open(png)
            image.load()
            if image.size != (width, height) or channels != 4:
                fail("%s: %s is %s %s" % (game, key, image.size, image.mode))
            if image.convert("RGBA").tobytes() != open(os.path.join(pixels, key + ".raw"), "rb").read():
                fail("%s: %s pixels differ" % (game, key))
            print("%s %s %dx%d" % (game, key, width, height))
    print("ok")


if __name__ == "__main__":
    main()
