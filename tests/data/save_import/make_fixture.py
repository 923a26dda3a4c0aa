#!/usr/bin/env python3
"""Writes a Tabletop Simulator style save and its Mods folder for the save importer's tests.

usage: make_fixture.py <folder>   ->  <folder>/sample_tts_save.json and <folder>/Mods/...

Everything here is made by this script (python's json, Pillow for the pictures, plain text for
the OBJ model); the save uses only the keys the importer reads.
"""
import json
import os
import sys

from PIL import Image

BASE = "http://pellimore.invalid/fixture/"


def key(url):
    return "".join(c for c in url if c.isascii() and c.isalnum())


def picture(path, size, colour, fmt="PNG"):
    img = Image.new("RGB", size, colour)
    for x in range(0, size[0], 5):
        for y in range(size[1]):
            img.putpixel((x, y), (255 - colour[0], 255 - colour[1], 255 - colour[2]))
    img.save(path, fmt)


def transform(px=0, py=1, pz=0, rx=0, ry=0, rz=0, sx=1, sy=1, sz=1):
    return {"posX": px, "posY": py, "posZ": pz, "rotX": rx, "rotY": ry, "rotZ": rz,
            "scaleX": sx, "scaleY": sy, "scaleZ": sz}


def main():
    out = sys.argv[1]
    images = os.path.join(out, "Mods", "Images")
    os.makedirs(images, exist_ok=True)
    os.makedirs(os.path.join(out, "Mods", "Models"), exist_ok=True)

    face = BASE + "cards/face_sheet.png"
    back = BASE + "cards/back.png"
    token = BASE + "art/token.png"
    figurine = BASE + "art/standee.jpg"
    board = BASE + "art/board.png"
    mesh = BASE + "models/pawn.obj"
    mesh_tex = BASE + "models/pawn_diffuse.png"
    picture(os.path.join(images, key(face) + ".png"), (100, 70), (30, 90, 160))
    picture(os.path.join(images, key(back) + ".png"), (10, 14), (140, 20, 20))
    picture(os.path.join(images, key(token) + ".png"), (16, 16), (200, 180, 40))
    picture(os.path.join(images, key(figurine) + ".jpg"), (12, 20), (40, 160, 60), "JPEG")
    picture(os.path.join(images, key(board) + ".png"), (32, 24), (90, 60, 30))
    picture(os.path.join(images, key(mesh_tex) + ".png"), (8, 8), (120, 120, 200))
    with open(os.path.join(out, "Mods", "Models", key(mesh) + ".obj"), "w") as f:
        f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\n"
                "f 1/1 2/2 3/3\nf 1/1 3/3 4/2\nf 1/1 4/2 2/2\nf 2/2 4/2 3/3\n")

    deck_sheet = {"1": {"FaceURL": face, "BackURL": back, "NumWidth": 10, "NumHeight": 7, "UniqueBack": False}}
    objects = []
    # A custom deck of 200 ids (128 kept), its cards named.
    objects.append({"Name": "DeckCustom", "Nickname": "Sheet Deck", "Transform": transform(-20, 1, 5),
                    "CustomDeck": deck_sheet, "DeckIDs": [100 + (i % 70) for i in range(200)],
                    "ContainedObjects": [{"Name": "Card", "CardID": 100 + i, "Nickname": "Sheet card %d" % i,
                                          "Tags": ["sheet"]} for i in range(3)]})
    # A plain deck without ids or sheet: four standard cards.
    objects.append({"Name": "Deck", "Nickname": "Plain Deck", "Transform": transform(-10, 1, 5)})
    # Cards: 245 on the sheet is card 45; 99 without a sheet is the playing card 47, turned sideways.
    objects.append({"Name": "CardCustom", "Nickname": "Card 245", "CardID": 245, "CustomDeck": deck_sheet,
                    "Transform": transform(0, 1, 5)})
    objects.append({"Name": "Card", "Nickname": "Card 99", "CardID": 1099, "SidewaysCard": True,
                    "Transform": transform(5, 1, 5)})
    for i in range(3):
        objects.append({"Name": "CardCustom", "Nickname": "Loose %d" % i, "CardID": 100 + i,
                        "CustomDeck": deck_sheet, "Transform": transform(10 + i, 1, 5)})
    # A bag of 60 objects of every kind (48 kept).
    kinds = ["Chess_Pawn", "Chip_10", "Die_8", "Card", "BlockSquare", "Custom_Model"]
    objects.append({"Name": "Bag", "Nickname": "Big Bag", "Transform": transform(20, 1, 0),
                    "ColorDiffuse": {"r": 0.1, "g": 0.1, "b": 0.1},
                    "ContainedObjects": [{"Name": kinds[i % len(kinds)], "CardID": 100 + i,
                                          "Tags": ["t%d" % i]} for i in range(60)]})
    # Dice of every name.
    for i, name in enumerate(["Die_4", "Die_6", "Die_8", "Die_10", "Die_12", "Die_20", "Custom_Dice", "Die_Piecepack"]):
        objects.append({"Name": name, "Nickname": name, "Transform": transform(-25 + 4 * i, 1, -10)})
    # A model with its OBJ and texture in the cache, and one whose files are nowhere.
    objects.append({"Name": "Custom_Model", "Nickname": "Pawn Model", "Transform": transform(0, 1, -5, sx=2, sy=2, sz=2),
                    "CustomMesh": {"MeshURL": mesh, "DiffuseURL": mesh_tex}})
    objects.append({"Name": "Custom_Model", "Nickname": "Lost Model", "Transform": transform(3, 1, -5),
                    "CustomMesh": {"MeshURL": BASE + "missing/model.obj", "DiffuseURL": BASE + "missing/model.png"}})
    # Tokens and tiles, a figurine and a board.
    objects.append({"Name": "Custom_Token", "Nickname": "Gold Token", "Transform": transform(6, 1, -5),
                    "CustomImage": {"ImageURL": token}, "Tags": ["", "loot", 7, "gold"]})
    objects.append({"Name": "Custom_Tile", "Nickname": "Lost Tile", "Transform": transform(9, 1, -5),
                    "CustomImage": {"ImageURL": BASE + "missing/tile.png"}})
    objects.append({"Name": "Figurine_Custom", "Nickname": "Standee", "Transform": transform(12, 1, -5),
                    "CustomImage": {"ImageURL": figurine}})
    objects.append({"Name": "Custom_Board", "Nickname": "Board", "CustomImage": {"ImageURL": board}})
    # Colours and transforms at their edges.
    objects.append({"Name": "BlockSquare", "Nickname": "No Transform"})
    objects.append({"Name": "BlockSquare", "Nickname": "High", "Transform": transform(100, 20, 10),
                    "ColorDiffuse": {"r": 0, "g": 0, "b": 1}, "Locked": True})
    objects.append({"Name": "BlockSquare", "Nickname": "Tiny", "Transform": transform(0, 0, 0, sx=0.01, sy=0.01, sz=0.01),
                    "ColorDiffuse": {"r": 1, "g": 0, "b": 0}})
    objects.append({"Name": "BlockSquare", "Nickname": "A name far longer than thirty-one characters",
                    "Description": "Big", "Transform": transform(0, 1, 0, sx=10, sy=10, sz=10),
                    "ColorDiffuse": {"r": 1, "g": 1, "b": 1}})
    # A notecard, triggers and scripts.
    objects.append({"Name": "Notecard", "Nickname": "Rules", "Description": "Draw two cards each turn.",
                    "LuaScript": "function onLoad()\n\n  print('hi')\r\nend\n"})
    objects.append({"Name": "HandTrigger", "Nickname": "Red hand", "Color": "Red",
                    "Transform": transform(0, 1, -20, sx=12, sz=5)})
    objects.append({"Name": "FogOfWarTrigger", "Nickname": "Fog", "FogColor": "Blue", "Color": "Red",
                    "Transform": transform(10, 1, 10, ry=90)})
    objects.append({"Name": "ScriptingTrigger", "Nickname": "Score zone", "Transform": transform(10, 1, -10)})
    objects.append({"Name": "Die_6", "Nickname": "Scripted die", "LuaScript": "local a = 1\nlocal b = 2\n",
                    "Transform": transform(-5, 1, 0)})
    save = {
        "SaveName": "Pellimore Fixture",
        "Table": "Table_Hexagon",
        "Sky": "Sky_Museum",
        "TableURL": BASE + "missing/table.png",
        "LuaScript": "-- global\nfunction onLoad() end\n",
        "ObjectStates": objects,
        "Hands": {"HandTransforms": [
            {"Color": c, "Transform": transform(x, 1, z, sx=11, sz=4)}
            for c, x, z in [("White", 0, -30), ("Green", -30, 0), ("Blue", 0, 30), ("Red", 30, 0)]]},
    }
    with open(os.path.join(out, "sample_tts_save.json"), "w") as f:
        json.dump(save, f, indent=1)


if __name__ == "__main__":
    main()
