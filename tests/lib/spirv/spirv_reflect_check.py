#!/usr/bin/python3
"""Compares our reflection (argv[1], one JSON object per line: the module's path and what we read)
with `spirv-cross <module> --reflect`. Where spirv-cross reports a workgroup size of zeros for a
module that declares it with LocalSizeId (which that spirv-cross does not read), the sizes are
taken from `spirv-dis`'s OpExecutionModeId line and its constants instead. Prints one line per
difference and exits non-zero when there is any."""
import json
import re
import subprocess
import sys


def cross(path):
    out = subprocess.run(["spirv-cross", path, "--reflect"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def dis_local_size(path):
    text = subprocess.run(["spirv-dis", path], check=True, capture_output=True, text=True).stdout
    m = re.search(r"OpExecutionModeId %\w+ LocalSizeId (%\w+) (%\w+) (%\w+)", text)
    if not m:
        return None
    consts = dict(re.findall(r"(%\w+) = OpConstant %\w+ (\d+)", text))
    return [int(consts[g]) for g in m.groups()]


def arr(entry):
    a = entry.get("array")
    if not a:
        return 1
    return a[0] if entry.get("array_size_is_literal", [True])[0] else -1


def main():
    bad = 0
    seen = 0
    for line in open(sys.argv[1]):
        ours = json.loads(line)
        path = ours["path"]
        ref = cross(path)
        seen += 1
        want = []
        for key, kind in (("ubos", 0), ("ssbos", 1), ("textures", 2), ("separate_images", 3), ("separate_samplers", 4),
                          ("images", 5), ("subpass_inputs", 6)):
            for e in ref.get(key, []):
                row = [kind, e.get("set", 0), e.get("binding", 0), e["name"]]
                if kind in (0, 1):
                    row += [e.get("block_size", 0), 1 if (kind == 1 and e.get("readonly")) else 0]
                else:
                    row += [arr(e), 0]
                want.append(row)
        for e in ref.get("push_constants", []):
            want.append([7, 0, 0, e["name"], -1, 0])
        got = []
        for r in ours["resources"]:
            row = [r["kind"], r["set"], r["binding"], r["name"]]
            if r["kind"] in (0, 1):
                row += [r["block_size"], r["readonly"] if r["kind"] == 1 else 0]
            elif r["kind"] == 7:
                row += [-1, 0]
            else:
                row += [r["array_size"] if r["array_size"] else -1, 0]
            got.append(row)
        if sorted(want) != sorted(got):
            print(path, "resources differ:\n  spirv-cross", sorted(want), "\n  ours       ", sorted(got))
            bad += 1
        for key in ("inputs", "outputs"):
            w = sorted([e["location"], e["name"]] for e in ref.get(key, []) if "location" in e)
            g = sorted([e["location"], e["name"]] for e in ours[key])
            if w != g:
                print(path, key, "differ: spirv-cross", w, "ours", g)
                bad += 1
        ep = ref["entryPoints"][0]
        mode = {"vert": 1, "frag": 2, "comp": 4}.get(ep["mode"], 0)
        if mode != ours["stage"] or ep["name"] != ours["entry"]:
            print(path, "entry point differs:", ep, ours["stage"], ours["entry"])
            bad += 1
        if mode == 4:
            size = ep.get("workgroup_size", [0, 0, 0])
            if size == [0, 0, 0]:
                size = dis_local_size(path) or size
            if size != ours["local_size"]:
                print(path, "workgroup size differs:", size, ours["local_size"])
                bad += 1
    print("%d modules compared, %d differences" % (seen, bad))
    sys.exit(1 if bad or seen == 0 else 0)


if __name__ == "__main__":
    main()
