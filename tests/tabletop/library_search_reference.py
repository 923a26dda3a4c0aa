#!/usr/bin/env python3
"""The asset library's search as python says it: a candidate matches when the query occurs in one of
its strings, the letters A to Z folded to lower case and every other byte (UTF-8 included) compared
as it is. Reads the candidates and queries (hex-encoded UTF-8, one record a line) and prints, per
query, the matches as "kind:index" in the search's order."""
import sys

def fold(b):
    return b.lower()  # bytes.lower() folds A..Z only

cands, queries = [], []
for line in open(sys.argv[1], encoding="ascii"):
    parts = line.split()
    if parts[0] == "q":
        queries.append(bytes.fromhex(parts[1]) if len(parts) > 1 else b"")
    else:
        kind, index = int(parts[1]), int(parts[2])
        cands.append((kind, index, [fold(bytes.fromhex(p)) for p in parts[3:]]))
for q in queries:
    fq = fold(q)
    print(" ".join("%d:%d" % (k, i) for k, i, strings in cands if any(fq in s for s in strings)))
