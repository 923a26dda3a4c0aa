#!/usr/bin/env python3
"""Checks a settings document as written by the game: one line, no blanks outside strings, the
members in order, dec2/dec4 numbers with exactly that many decimals. Prints "ok" or the fault."""
import json
import re
import sys

ORDER = ["version", "uiScale", "mouseSens", "invertOrbit", "gfxQuality", "visualStyle", "masterVol", "sfxVol",
         "ambVol", "colorblind", "autosaveMin", "tutorialDone", "bookmarks", "motion", "recent", "keys",
         "archiveNames", "nameConfirmed", "displayName", "hotseatNames", "reversiCasual", "reversiStrategic"]
DEC2 = ["uiScale", "mouseSens", "masterVol", "sfxVol", "ambVol"]

text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text, object_pairs_hook=lambda p: p)
keys = [k for k, _ in doc if k not in ("pyramid", "reversi")]
optional = [k for k, _ in doc if k in ("pyramid", "reversi")]
at = [k for k, _ in doc]
if optional and at[at.index("hotseatNames") + 1:at.index("reversiCasual")] != optional:
    print("order", at)
    sys.exit(0)
if keys != ORDER:
    print("order", keys)
    sys.exit(0)
outside = re.sub(r'"(\\.|[^"\\])*"', '""', text)
if re.search(r"\s", outside):
    print("blank")
    sys.exit(0)
for k in DEC2:
    if not re.search('"%s":-?\\d+\\.\\d{2}[,}]' % k, text):
        print("dec2", k)
        sys.exit(0)
marks = re.findall(r'\{"v":(true|false),"yaw":(-?\d+\.\d{4}),"pitch":(-?\d+\.\d{4}),"dist":(-?\d+\.\d{4}),'
                   r'"td":(true|false),"f":\[(-?\d+\.\d{4}),(-?\d+\.\d{4}),(-?\d+\.\d{4})\]\}', text)
if len(marks) != 9:
    print("bookmarks", len(marks))
    sys.exit(0)
d = dict(doc)
if len(d["keys"]) != 26 or sorted(d["keys"]) != list(range(26)) or len(d["recent"]) != 3 or len(d["hotseatNames"]) != 4:
    print("arrays")
    sys.exit(0)
print("ok", d["displayName"], d["masterVol"], d["autosaveMin"])
