#!/usr/bin/python3
"""Every member offset of the renderer's shared uniform blocks, as spirv-cross reflects them from
compiled programs (nested members included), equals the byte tables of the blocks.

usage: scene_layout_reflect.py SPIRV_CROSS MONO.spv MULTIVIEW.spv
"""
import json
import subprocess
import sys

SCENE = [
    ("view_proj", 0), ("view", 64), ("view_proj_unjittered", 128), ("prev_view_proj", 192),
    ("camera_pos", 256), ("time", 268), ("scene_color_idx", 272), ("scene_depth_idx", 276),
    ("xform_count", 280), ("bone_cur_base", 284), ("bone_prev_base", 288), ("bs_weights_cur_base", 292),
    ("bs_weights_prev_base", 296), ("texture_lod_bias", 300), ("pre_exposure", 304), ("render_width", 308),
    ("render_height", 312), ("near_plane", 316), ("far_plane", 320), ("sample_count", 324),
    ("view_flags", 328), ("view_mode", 332), ("prev_time", 336), ("_st_pad0", 340), ("_st_pad1", 344),
    ("_st_pad2", 348), ("lod_origin", 352), ("inv_view_proj_rot", 368), ("volume_view_proj_rot", 432),
    ("lights", 496), ("projection_override", 656),
]
LIGHT_PARAMS = [("directional", 0), ("ambient", 128), ("ambient_intensity", 140), ("directional_count", 144),
                ("_lp_pad0", 148)]
DIRECTIONAL = [("direction", 0), ("_dl_pad0", 12), ("color", 16), ("intensity", 28)]
OVERRIDE = [("view_proj", 0), ("view_proj_unjittered", 64), ("prev_view_proj", 128), ("band", 192), ("remap", 208)]
LIGHTING = [("_QxFogInput", 0, 112), ("_QxAerialPerspective", 112, 32), ("_QxClusters", 144, 48),
            ("_QxDecals", 192, 32), ("_QxAmbientInput", 224, 32), ("_QxReflectionInput", 256, 32),
            ("_QxClouds", 288, 448), ("_QxShadowInput", 736, 448), ("_QxCloudShadow", 1184, 48),
            ("_QxAoInput", 1232, 48), ("_QxBloomInput", 1280, 32), ("_QxExposureInput", 1312, 16),
            ("_QxLensFlareInput", 1328, 16), ("_QxGodRaysInput", 1344, 16)]

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: %r, want %r" % (what, got, want))


def reflect(tool, spv):
    return json.loads(subprocess.run([tool, spv, "--reflect"], check=True, capture_output=True, text=True).stdout)


def members(refl, type_id):
    return {m["name"]: m for m in refl["types"][type_id]["members"]}


def check_members(refl, type_id, table, where):
    got = members(refl, type_id)
    check(where + " member names", sorted(got), sorted(n for n, _ in table))
    for name, off in table:
        if name in got:
            check("%s.%s offset" % (where, name), got[name]["offset"], off)
    return got


def check_view(refl, type_id, where):
    got = check_members(refl, type_id, SCENE, where)
    if "lights" not in got or "projection_override" not in got:
        return
    lights = check_members(refl, got["lights"]["type"], LIGHT_PARAMS, where + ".lights")
    check(where + ".lights.directional stride", lights["directional"].get("array_stride"), 32)
    check(where + ".lights.directional size", lights["directional"].get("array"), [4])
    check_members(refl, lights["directional"]["type"], DIRECTIONAL, where + ".lights.directional")
    check_members(refl, got["projection_override"]["type"], OVERRIDE, where + ".projection_override")


def ubo(refl, name):
    for u in refl["ubos"]:
        if refl["types"][u["type"]]["name"] == name:
            return u
    failures.append("no uniform block " + name)
    return None


def main():
    tool, mono_spv, multi_spv = sys.argv[1:4]
    mono = reflect(tool, mono_spv)
    block = ubo(mono, "_SceneParams")
    if block:
        check("_SceneParams size", block["block_size"], 880)
        check_view(mono, block["type"], "_SceneParams")
    lighting = ubo(mono, "_QxLighting")
    if lighting:
        check("_QxLighting size", lighting["block_size"], 1360)
        got = check_members(mono, lighting["type"], [(n, o) for n, o, _ in LIGHTING], "_QxLighting")
        for name, off, size in LIGHTING:
            words = got[name]
            inner = mono["types"][words["type"]]["members"][0]
            check(name + " size", inner["array"][0] * inner["array_stride"], size)
    for name, size in (("_QxWaterInput", 192), ("_QxProbes", 6176)):
        u = ubo(mono, name)
        if u:
            check(name + " size", u["block_size"], size)

    multi = reflect(tool, multi_spv)
    block = ubo(multi, "_SceneParams")
    if block:
        check("multiview _SceneParams size", block["block_size"], 1760)
        views = members(multi, block["type"])["views"]
        check("multiview views offset", views["offset"], 0)
        check("multiview views stride", views.get("array_stride"), 880)
        check_view(multi, views["type"], "multiview _SceneParams.views")
    if failures:
        print("\n".join(failures))
        return 1
    print("all block offsets agree (%d uniform blocks mono, %d multiview)" % (len(mono["ubos"]), len(multi["ubos"])))
    return 0


sys.exit(main())
