#!/usr/bin/env python3
"""An independent reader and writer of the game's table document.

check FILE   checks a document as the game writes it: no blanks outside strings, every object's
             members in their fixed order (optional members where they may stand), and each number
             with its fixed count of decimals. Prints "ok <pieces> <zones>" or the fault.
odd DIR      writes documents in old and odd forms (indented, members missing or mistyped) into DIR.
"""
import json
import os
import re
import sys

ROOT = ["schemaVersion", "table", "board", "camera", "turn", "seats", "pieces", "customDecks", "zones",
        "snapPoints", "assets", "scripts"]
TABLE = ["shape", "sizeX", "sizeZ", "halfX", "halfZ", "frame", "surface", "room", "noRim", "grid", "cellSize", "snap",
         "terrainSnap"]
BOARD = ["halfX", "halfZ", "mat", "tile_m", "align", "assetHash?"]
CAMERA = ["yaw", "pitch", "distance", "topDown", "focus"]
TURN = ["current", "round", "viewer", "classic", "puzzle?", "puzzleSolved?", "cubePower", "cubeOwner", "cubeOffer",
        "cubeWinner", "rolled"]
PIECE = ["id", "kind", "label", "pos", "rot", "locked", "faceUp", "mesh", "color", "scale", "toolbox", "hand",
         "handOrder", "back", "catalogId?", "customDeck?", "customKind?", "assetHash?", "sourceImageHash?", "tags?",
         "notes?", "tint?", "stateIndex?", "stateCount?", "cardFinish?", "cardLandscape?", "counter?", "sides?",
         "value?", "pair?", "card?", "cards?", "infinite?", "items?"]
ITEM = ["kind", "mesh", "color", "sides", "card", "origin_id?", "tags?"]
ZONE = ["kind", "seat", "center", "half", "yaw"]
DECIMALS = {"sizeX": 3, "sizeZ": 3, "halfX": 3, "halfZ": 3, "cellSize": 5, "tile_m": 5, "yaw": None, "pitch": 4,
            "distance": 4, "scale": 5}


class Fault(Exception):
    pass


def order(pairs, spec, where):
    keys = [k for k, _ in pairs]
    i = 0
    for k in keys:
        while i < len(spec) and spec[i].rstrip("?") != k:
            if not spec[i].endswith("?"):
                raise Fault("%s: %s before %s" % (where, k, spec[i]))
            i += 1
        if i == len(spec):
            raise Fault("%s: unexpected or misplaced %s in %s" % (where, k, keys))
        i += 1
    for rest in spec[i:]:
        if not rest.endswith("?"):
            raise Fault("%s: %s missing" % (where, rest))
    return dict(pairs)


def fixed(text, key, decimals, scope=""):
    for m in re.finditer(r'"%s":(-?[0-9][0-9.]*)' % key, text):
        v = m.group(1)
        if "." not in v or len(v.split(".")[1]) != decimals:
            raise Fault("%s%s written as %s" % (scope, key, v))


def check(path):
    text = open(path, encoding="utf-8").read()
    outside = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    if re.search(r"\s", outside):
        raise Fault("blank outside strings")
    root = json.loads(text, object_pairs_hook=lambda p: p)
    r = order(root, ROOT, "root")
    if r["schemaVersion"] != 2:
        raise Fault("schemaVersion")
    order(r["table"], TABLE, "table")
    order(r["board"], BOARD, "board")
    order(r["camera"], CAMERA, "camera")
    order(r["turn"], TURN, "turn")
    seats = [dict(s) for s in r["seats"]]
    if [s["name"] for s in seats] != ["South", "West", "North", "East"]:
        raise Fault("seats")
    ids = []
    for p in r["pieces"]:
        d = order(p, PIECE, "piece")
        ids.append(d["id"])
        for it in d.get("items", []):
            order(it, ITEM, "bag item")
    if ids != sorted(ids):
        raise Fault("pieces not in id order")
    for z in r["zones"]:
        order(z, ZONE, "zone")
    # Decimals: the vectors and rotations 5, the zones 4 (centre, half) and 5 (yaw).
    for m in re.finditer(r'"(pos|rot|focus|color)":\[([^\]]*)\]', text):
        for v in m.group(2).split(","):
            if not re.fullmatch(r"-?\d+\.\d{5}", v):
                raise Fault("%s element %s" % (m.group(1), v))
    for m in re.finditer(r'"(center|half)":\[([^\]]*)\]', text):
        for v in m.group(2).split(","):
            if not re.fullmatch(r"-?\d+\.\d{4}", v):
                raise Fault("%s element %s" % (m.group(1), v))
    table_text = re.search(r'"table":\{[^}]*\}', text).group(0)
    for k in ("sizeX", "sizeZ", "halfX", "halfZ"):
        fixed(table_text, k, 3, "table.")
    fixed(table_text, "cellSize", 5)
    cam = re.search(r'"camera":\{[^}]*\}', text).group(0)
    for k in ("yaw", "pitch", "distance"):
        fixed(cam, k, 4, "camera.")
    for k, n in (("tile_m", 5), ("scale", 5)):
        fixed(text, k, n)
    for m in re.finditer(r'"(id|mesh|color|hand|handOrder|back|tint|sides|value|pair|card|current|round)":([^,}\][]*)',
                         text):
        if m.group(1) == "color" and m.group(2) == "":
            continue  # the seats' colours are vectors
        if not re.fullmatch(r"\d+", m.group(2)):
            raise Fault("uint %s written as %s" % (m.group(1), m.group(2)))
    return "ok %d %d" % (len(r["pieces"]), len(r["zones"]))


def odd(out):
    docs = {
        # An old table: "halfX" without "sizeX", a doubling cube stored as a die, mistyped members.
        "old": {"schemaVersion": 2, "table": {"halfX": 0.3, "sizeZ": "wide", "frame": "teak", "grid": "hex",
                                              "snap": "yes"},
                "camera": {"yaw": 0.5, "pitch": 0.9, "distance": 2.5},
                "turn": {"classic": 3, "cubePower": 9, "cubeOwner": -2, "current": 7},
                "pieces": [{"kind": "die", "label": "Doubling Cube", "color": 7, "id": 5},
                           {"kind": "die"},
                           {"kind": "die", "sides": 7, "id": 16777217, "pair": 16777219, "tint": 4278190335},
                           {"kind": "card", "card": 60, "faceUp": 0, "rot": [0, 0, 0, 2]},
                           {"kind": "mini", "mesh": -3, "color": 99, "hand": 1e30, "handOrder": -5},
                           {"kind": "counter", "counter": -1e12},
                           {"kind": "chip", "mesh": 7},
                           {"kind": "deck", "cards": list(range(200)), "id": 9},
                           {"kind": "deck", "cards": []},
                           {"kind": "bag", "items": [{"kind": 4, "color": 31, "card": 53, "origin_id": 2 ** 53 + 2},
                                                     {"kind": 3, "origin_id": 77, "tags": "t" * 100}]},
                           {"kind": "teapot", "pos": [0.1, 0.02]},
                           "not a piece"],
                "zones": [{"kind": "layout", "seat": 6, "center": [0.1, 0.2], "half": [0.3]} for _ in range(20)]},
        "minimal": {"schemaVersion": 2, "camera": {"yaw": 0, "pitch": 0.78, "distance": 1.72}, "pieces": []},
        "string_version": {"schemaVersion": "2", "pieces": []},
        "version_three": {"schemaVersion": 3, "pieces": []},
    }
    for name, doc in docs.items():
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, indent=2))
    print("ok")


if __name__ == "__main__":
    try:
        if sys.argv[1] == "check":
            print(check(sys.argv[2]))
        else:
            odd(sys.argv[2])
    except Fault as e:
        print("fault:", e)
