#!/usr/bin/python3
# Writes hand-made glTF and GLB documents into the folder given, with two manifests:
#   cases.txt   name <TAB> file <TAB> flags <TAB> expected log line ("-" for none)
#               flags: ok (the parse succeeds; else it fails), glb, noresolver, anim (the parse
#               succeeds and gltf_load_animation(0) fails with the line)
#   values.txt  file <TAB> accessor <TAB> expected floats (comma-separated), read after the parse
# Everything is built with json, struct and base64 only, independently of the reader under test.
import base64
import json
import os
import struct
import sys

out = sys.argv[1]
cases = []
values = []


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


class Doc:
    def __init__(self):
        self.bin = bytearray()
        self.j = {"asset": {"version": "2.0"}, "buffers": [{"byteLength": 0}], "bufferViews": [], "accessors": []}

    def view(self, data, stride=None):
        while len(self.bin) % 4:
            self.bin.append(0)
        v = {"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)}
        if stride:
            v["byteStride"] = stride
        self.bin += data
        self.j["bufferViews"].append(v)
        return len(self.j["bufferViews"]) - 1

    def accessor(self, fmt, comp, typ, vals, count, **kw):
        view = self.view(struct.pack('<' + fmt * len(vals), *vals)) if vals is not None else None
        a = {"componentType": comp, "type": typ, "count": count}
        if view is not None:
            a["bufferView"] = view
        a.update(kw)
        self.j["accessors"].append(a)
        return len(self.j["accessors"]) - 1

    def tri(self, n=3):
        # n vertices of positions, one primitive, no indices
        pos = []
        for i in range(n):
            pos += [float(i), float(i % 2), 0.0]
        return self.accessor('f', 5126, "VEC3", pos, n)

    def finish_uri(self):
        self.j["buffers"][0] = {"byteLength": len(self.bin),
                                "uri": "data:application/octet-stream;base64," + base64.b64encode(bytes(self.bin)).decode()}
        return self.j

    def glb(self, json_first=True, pad=b' ', extra=None):
        self.j["buffers"][0] = {"byteLength": len(self.bin)}
        return glb(json.dumps(self.j).encode(), bytes(self.bin), json_first, pad, extra)


def chunk(kind, data, pad=b'\0'):
    body = data + pad * ((4 - len(data) % 4) % 4)
    return struct.pack('<II', len(body), kind) + body


def glb(js, binary, json_first=True, pad=b' ', extra=None, version=2):
    cj = chunk(0x4E4F534A, js, pad)
    cb = chunk(0x004E4942, binary) if binary is not None else b''
    body = (cj + cb) if json_first else (cb + cj)
    if extra:
        body += extra
    return struct.pack('<III', 0x46546C67, version, 12 + len(body)) + body


def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def case(name, data, flags, message='-', ext=None):
    ext = ext or ('glb' if 'glb' in flags.split(',') else 'gltf')
    fname = name + '.' + ext
    if isinstance(data, dict):
        data = json.dumps(data)
    write(fname, data)
    cases.append((name, fname, flags, message))
    return fname


# ---- a well-formed base used by many cases ----------------------------------------------------------
def base():
    d = Doc()
    p = d.tri()
    d.j["meshes"] = [{"primitives": [{"attributes": {"POSITION": p}}]}]
    d.j["nodes"] = [{"mesh": 0}]
    return d


# GLB container
d = base()
case("glb_usual", d.glb(), "ok,glb")
case("glb_bin_first", base().glb(json_first=False), "ok,glb")
extra = chunk(0x12345678, b'junk') + chunk(0x4E4F534A, b'{"broken"')
case("glb_extra_chunks", base().glb(extra=extra), "ok,glb")
case("glb_json_nul_padding", base().glb(pad=b'\0'), "ok,glb")
g = base().glb()
case("glb_trailing_bytes", g + b'garbage!', "ok,glb")
odd = base()
js = json.dumps(odd.finish_uri()).encode()
body = struct.pack('<II', len(js), 0x4E4F534A) + js  # JSON chunk length not a multiple of 4, no padding
case("glb_unpadded_json_only", struct.pack('<III', 0x46546C67, 2, 12 + len(body)) + body, "ok,glb")
case("glb_short", b'glTF\x02\0\0\0\x10\0\0', "glb", "glb too small for header")
case("glb_magic", b'GLTF' + g[4:], "glb", "invalid glb magic: %d" % struct.unpack('<I', b'GLTF')[0])
case("glb_version", g[:4] + struct.pack('<I', 1) + g[8:], "glb", "unsupported glb version: 1")
case("glb_length_over", g[:8] + struct.pack('<I', len(g) + 1) + g[12:], "glb", "glb length exceeds buffer")
case("glb_length_19", g[:8] + struct.pack('<I', 19) + g[12:], "glb", "glb missing json chunk")
only_bin = struct.pack('<III', 0x46546C67, 2, 12 + 12) + chunk(0x004E4942, b'abcd')
case("glb_no_json", only_bin, "glb", "glb missing json chunk")
cut = bytearray(g)
struct.pack_into('<I', cut, 12, len(g))  # JSON chunk claims more than the file
case("glb_chunk_past_end", bytes(cut), "glb", "glb chunk runs past the end of the file")
# GLB without BIN: buffer 0 from a data uri; buffer 0 with neither parses until it is read
d = base()
case("glb_no_bin_data_uri", glb(json.dumps(d.finish_uri()).encode(), None), "ok,glb")
d = Doc()
d.j["buffers"] = [{"byteLength": 4}]
case("glb_no_bin_no_uri", glb(json.dumps(d.j).encode(), None), "ok,glb")
d = base()
d.j["buffers"][0] = {"byteLength": 0}
case("glb_no_bin_view_read", glb(json.dumps(d.j).encode(), None), "glb", "gltf: bufferView 0 names buffer 0 of 1, which holds no data")
# BIN chunk wins over a uri on buffer 0 (the resolver would refuse this file name)
d = base()
d.j["buffers"][0] = {"uri": "missing.bin"}
case("glb_bin_and_uri", glb(json.dumps(d.j).encode(), bytes(d.bin)), "ok,glb")

# JSON syntax
good = json.dumps(base().finish_uri())
case("bom", '\ufeff' + good, "", "gltf: the json document is malformed or truncated")
case("trailing_comma", good[:-1] + ',}', "", "gltf: the json document is malformed or truncated")
case("plus_number", good[:-1] + ',"x":+1}', "", "gltf: the json document is malformed or truncated")
case("truncated", good[:-1], "", "gltf: the json document is malformed or truncated")
case("two_values", good + '{}', "", "gltf: the json document is malformed or truncated")
case("nul_after", good + '\0\0 \0', "ok")
case("nest_512", good[:-1] + ',"extras":' + '[' * 511 + ']' * 511 + '}', "ok")
case("nest_513", good[:-1] + ',"extras":' + '[' * 512 + ']' * 512 + '}', "", "gltf: the json document is malformed or truncated")
case("deep_node_extras", good[:-1].replace('"nodes": [{"mesh": 0}]', '"nodes": [{"mesh": 0, "extras": ' + '{"a":' * 300 + '1' + '}' * 300 + '}]') + '}', "ok")
case("top_array", '[' + good + ']', "", "gltf: document does not begin with a json object")
case("top_scalar", '42', "", "gltf: document does not begin with a json object")
bad_key = good[:-1] + ',"\xff\xfe":1}'
case("bad_utf8_top_key", bad_key.encode('latin-1'), "", "gltf: malformed top-level key at byte %d" % (len(good[:-1]) + 1))
case("bad_utf8_skipped", (good[:-1] + ',"asset2":{"a":"\xff"}}').encode('latin-1'), "", "gltf: unexpected end of document while reading top-level keys")

# Readers that give up
d = base()
d.j["materials"] = [{"pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1, 1]}}]
case("base_color_5", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["nodes"] = [{"translation": [1, 2, 3, 4]}]
case("translation_4", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["meshes"] = {"primitives": []}
case("meshes_not_array", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["nodes"] = [42]
case("node_not_object", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["extensionsUsed"] = ["a", 1]
case("ext_list_number", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["materials"] = [{"doubleSided": 1}]
case("double_sided_number", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")
d = base()
d.j["accessors"][0]["normalized"] = "yes"
case("normalized_string", d.finish_uri(), "", "gltf: unexpected end of document while reading top-level keys")

# Buffers and uris
d = base()
d.j["buffers"] = [{"byteLength": 4}]
case("buffer_no_uri", d.j, "", "gltf: buffer 0 has no uri")
d = base()
d.j["buffers"] = [{"uri": "missing.bin"}]
case("buffer_missing_file", d.j, "", "gltf: buffer 0 ('missing.bin') could not be resolved")
d = base()
d.j["buffers"] = [{"uri": "data:application/octet-stream;base64"}]
case("data_uri_no_comma", d.j, "", "gltf: malformed data uri")
d = base()
d.j["buffers"] = [{"uri": "data:application/octet-stream;base64,"}]
case("data_uri_empty", d.j, "", "gltf: failed to decode a base64 data uri")
d = base()
b64 = base64.b64encode(bytes(d.bin)).decode()
d.j["buffers"] = [{"uri": "data:application/octet-stream;base64," + b64[:8] + "\n" + b64[8:]}]
case("data_uri_line_break", d.j, "", "gltf: buffer 0 ('data uri') could not be resolved")
d = base()
d.j["buffers"] = [{"uri": "ext.bin"}]
case("external_no_resolver", d.j, "noresolver", "gltf: external uri 'ext.bin' but no resolver was given")
d = base()
write("with space.bin", bytes(d.bin))
d.j["buffers"] = [{"uri": "with%20space.bin"}]
case("external_percent", d.j, "ok")
write("pct%zz%4.bin", bytes(d.bin))
d.j["buffers"] = [{"uri": "pct%zz%4.bin"}]
case("external_percent_kept", d.j, "ok")
d.j["buffers"] = [{"uri": "with%20space.bin%00.png"}]
case("external_percent_nul", d.j, "", "gltf: buffer 0 ('with%20space.bin%00.png') could not be resolved")
d.j["buffers"] = [{"uri": "../gltf_outside.bin"}]
case("external_parent_folder", d.j, "", "gltf: buffer 0 ('../gltf_outside.bin') could not be resolved")

# Accessor and view lookups
d = base()
d.j["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = 7
case("accessor_out_of_range", d.finish_uri(), "", "gltf: accessor index 7 out of range (1 present)")
d = base()
d.j["accessors"].append({"componentType": 5126, "type": "VEC4", "count": 67108865})
d.j["meshes"][0]["primitives"][0]["attributes"]["TANGENT"] = 1
case("scalar_limit", d.finish_uri(), "", "gltf: accessor of 67108865 elements exceeds the 268435456 scalar limit")
d = base()
d.j["accessors"][0]["bufferView"] = 5
case("view_out_of_range", d.finish_uri(), "", "gltf: bufferView index 5 out of range (1 present)")
d = base()
d.j["bufferViews"][0]["byteLength"] = 30
case("view_too_short", d.finish_uri(), "", "gltf: bufferView 0 reads bytes 0..36 past its end (view 30 bytes at 0, buffer 36 bytes)")
d = base()
d.j["bufferViews"][0]["byteOffset"] = 4
case("view_past_buffer", d.finish_uri(), "", "gltf: bufferView 0 reads bytes 0..36 past its end (view 36 bytes at 4, buffer 36 bytes)")
d = base()
n = d.accessor('f', 5126, "VEC3", [0.0] * 8, 3)
d.j["bufferViews"][-1]["byteLength"] = 24
d.j["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = n
case("normal_past_view", d.finish_uri(), "", "gltf: bufferView 1 reads bytes 0..36 past its end (view 24 bytes at 36, buffer 68 bytes)")
d = base()
d.j["images"] = [{"bufferView": 0, "mimeType": "image/png"}, {"uri": "x.png"}]
case("image_view", d.finish_uri(), "ok")
d = base()
d.j["images"] = [{"bufferView": 3}]
case("image_view_missing", d.finish_uri(), "", "gltf: bufferView index 3 out of range (1 present)")
case("data_outside_buffers", d.finish_uri(), "", "gltf: the document references data outside its buffers")

# Validation, one case per message
def v(name, edit, message, ok=False):
    d = base()
    d.j["images"] = [{"uri": "a.png"}]
    d.j["textures"] = [{"source": 0, "sampler": 99}]
    d.j["samplers"] = [{}]
    d.j["materials"] = [{}]
    edit(d)
    case(name, d.finish_uri(), "ok" if ok else "", message)


v("val_texture_sampler_99", lambda d: None, "-", ok=True)
v("val_texture_image", lambda d: d.j["textures"].append({"source": 1}), "gltf: texture image index 1 out of range (1 present)")
for key, label in [("baseColorTexture", "base color"), ("metallicRoughnessTexture", "metallic roughness")]:
    v("val_" + key, lambda d, key=key: d.j["materials"].append({"pbrMetallicRoughness": {key: {"index": 1}}}),
      "gltf: %s texture index 1 out of range (1 present)" % label)
for key, label in [("normalTexture", "normal"), ("occlusionTexture", "occlusion"), ("emissiveTexture", "emissive")]:
    v("val_" + key, lambda d, key=key: d.j["materials"].append({key: {"index": 1}}), "gltf: %s texture index 1 out of range (1 present)" % label)
v("val_prim_material", lambda d: d.j["meshes"][0]["primitives"][0].update({"material": 1}), "gltf: primitive material index 1 out of range (1 present)")


def idx(d, vals, comp=5123, fmt='H'):
    d.j["meshes"][0]["primitives"][0]["indices"] = d.accessor(fmt, comp, "SCALAR", vals, len(vals))


v("val_index_u16", lambda d: idx(d, [0, 1, 2, 1, 3]), "gltf: mesh 0 primitive 0 index 4 addresses vertex 3 of 3")
v("val_index_u32", lambda d: idx(d, [2, 70000], 5125, 'I'), "gltf: mesh 0 primitive 0 index 1 addresses vertex 70000 of 3")
# Longer index lists: the bad index inside the runs of eight (16-bit) or four (32-bit) the range
# check scans together, the largest 16-bit value, and two bad ones (the first is named).
v("val_index_u16_run", lambda d: idx(d, [0, 1, 2] * 4 + [1, 65535] + [2] * 7),
  "gltf: mesh 0 primitive 0 index 13 addresses vertex 65535 of 3")
v("val_index_u16_two", lambda d: idx(d, [0, 1, 2, 2, 1, 4, 0, 1, 2, 9, 0, 1, 2, 0, 1, 2, 0]),
  "gltf: mesh 0 primitive 0 index 5 addresses vertex 4 of 3")
v("val_index_u32_run", lambda d: idx(d, [0, 1, 2, 0, 1, 2, 4294967295, 1, 2, 0, 1], 5125, 'I'),
  "gltf: mesh 0 primitive 0 index 6 addresses vertex 4294967295 of 3")


def no_position(d):
    d.j["meshes"][0]["primitives"][0]["attributes"] = {}
    idx(d, [0, 0, 0])


v("val_index_no_position", no_position, "gltf: mesh 0 primitive 0 index 0 addresses vertex 0 of 0")
v("val_node_mesh", lambda d: d.j["nodes"].append({"mesh": 1}), "gltf: node mesh index 1 out of range (1 present)")
v("val_node_skin", lambda d: d.j["nodes"].append({"skin": 0}), "gltf: node skin index 0 out of range (0 present)")
v("val_node_child", lambda d: d.j["nodes"].append({"children": [0, 2]}), "gltf: node child index 2 out of range (2 present)")


def attr(d, name, typ, comps, count=3):
    d.j["meshes"][0]["primitives"][0]["attributes"][name] = d.accessor('f', 5126, typ, [0.5] * (comps * count), count)


v("val_tangent_vec3", lambda d: attr(d, "TANGENT", "VEC3", 3), "gltf: mesh 0 primitive 0 has attributes whose counts disagree with its 3 vertices")
v("val_normal_short", lambda d: attr(d, "NORMAL", "VEC3", 3, 2), "gltf: mesh 0 primitive 0 has attributes whose counts disagree with its 3 vertices")
v("val_color_mat3", lambda d: attr(d, "COLOR_0", "MAT3", 9), "-", ok=True)  # neither VEC3 nor VEC4: no colours
v("val_texcoord2_ignored", lambda d: attr(d, "TEXCOORD_2", "VEC3", 3), "-", ok=True)


def skin(d, joints, ibm_count=None, weights_joint=None, skeleton=None):
    d.j["nodes"] = [{"mesh": 0, "skin": 0}] + [{} for _ in range(max(joints) + 1 if joints else 0)]
    s = {"joints": [j + 1 for j in joints] if joints else []}
    if ibm_count is not None:
        s["inverseBindMatrices"] = d.accessor('f', 5126, "MAT4", [1.0] * (16 * ibm_count), ibm_count)
    if skeleton is not None:
        s["skeleton"] = skeleton
    d.j["skins"] = [s]
    j = weights_joint or 0
    prim = d.j["meshes"][0]["primitives"][0]
    prim["attributes"]["JOINTS_0"] = d.accessor('B', 5121, "VEC4", [j, 0, 0, 0] * 3, 3)
    prim["attributes"]["WEIGHTS_0"] = d.accessor('f', 5126, "VEC4", [1.0, 0, 0, 0] * 3, 3)


v("val_skin_12_of_10", lambda d: skin(d, list(range(10)), 12), "-", ok=True)
v("val_skin_8_of_10", lambda d: skin(d, list(range(10)), 8), "gltf: skin 0 has 10 joints but only 8 inverse bind matrices")
v("val_skin_skeleton", lambda d: skin(d, [0], skeleton=9), "gltf: skin skeleton index 9 out of range (2 present)")


def bad_joint(d):
    skin(d, [0])
    d.j["skins"][0]["joints"] = [5]


v("val_skin_joint", bad_joint, "gltf: skin joint index 5 out of range (2 present)")


def two_skins(d):
    prim = d.j["meshes"][0]["primitives"][0]
    prim["attributes"]["JOINTS_0"] = d.accessor('H', 5123, "VEC4", [25, 0, 0, 0] * 3, 3)
    d.j["nodes"] = [{"mesh": 0, "skin": 0}, {"mesh": 0, "skin": 1}] + [{} for _ in range(30)]
    d.j["skins"] = [{"joints": list(range(2, 32))}, {"joints": list(range(2, 22))}]


v("val_skin_binds_joint", two_skins, "gltf: mesh 0 primitive 0 binds joint 25 of skin 1 (20 joints)")


def unskinned_joints(d):
    prim = d.j["meshes"][0]["primitives"][0]
    prim["attributes"]["JOINTS_0"] = d.accessor('H', 5123, "VEC4", [40, 0, 0, 0] * 3, 3)


v("val_joints_unused", unskinned_joints, "-", ok=True)


def anim(d, channels, samplers):
    d.j["animations"] = [{"channels": channels, "samplers": samplers}]


def keys(d, n):
    return d.accessor('f', 5126, "SCALAR", [i / 10 for i in range(n)], n)


def vals(d, typ, comps, n):
    return d.accessor('f', 5126, typ, [float(i) for i in range(comps * n)], n)


v("val_anim_node", lambda d: anim(d, [{"sampler": 0, "target": {"node": 4, "path": "rotation"}}],
                                 [{"input": keys(d, 2), "output": vals(d, "VEC4", 4, 2)}]),
  "gltf: animation target node index 4 out of range (1 present)")
v("val_anim_skip", lambda d: anim(d, [{"sampler": 1, "target": {"node": 0, "path": "rotation"}},
                                      {"sampler": 3, "target": {"node": 0, "path": "scale"}}],
                                 [{"input": keys(d, 2), "output": vals(d, "VEC4", 4, 2)},
                                  {"input": keys(d, 2), "output": vals(d, "VEC4", 4, 2)}]),
  "gltf: animation channel 1 names sampler 3 of 2 — skipped", ok=True)


# Animation data: counts
def anim_case(name, path, interp, k, vcomps, vtype, vcount, message):
    d = base()
    anim(d, [{"sampler": 0, "target": {"node": 0, "path": path}}],
         [{"input": keys(d, k), "output": vals(d, vtype, vcomps, vcount), "interpolation": interp}])
    case(name, d.finish_uri(), "ok,anim" if message != '-' else "ok,animok", message)


anim_case("anim_rot_linear_40", "rotation", "LINEAR", 10, 4, "VEC4", 10, "-")
anim_case("anim_rot_cubic_120", "rotation", "CUBICSPLINE", 10, 4, "VEC4", 30, "-")
anim_case("anim_rot_cubic_40", "rotation", "CUBICSPLINE", 10, 4, "VEC4", 10, "gltf: animation 0 channel 0 has 10 keys but 40 values")
anim_case("anim_trans_30", "translation", "STEP", 10, 3, "VEC3", 10, "-")
anim_case("anim_scale_90", "scale", "CUBICSPLINE", 10, 3, "VEC3", 30, "-")
anim_case("anim_weights_20", "weights", "LINEAR", 10, 1, "SCALAR", 20, "-")
anim_case("anim_weights_30", "weights", "LINEAR", 10, 1, "SCALAR", 30, "-")
anim_case("anim_weights_25", "weights", "LINEAR", 10, 1, "SCALAR", 25, "gltf: animation 0 channel 0 has 10 keys but 25 values")
anim_case("anim_no_values", "translation", "LINEAR", 10, 3, "VEC3", 0, "gltf: animation 0 channel 0 has 10 keys but 0 values")

# Conversions, strides, sparse, defaults: values read back after the parse
d = base()
a_sb = d.accessor('b', 5120, "SCALAR", [-128, -127, 0, 1, 127], 5, normalized=True)
a_ub = d.accessor('B', 5121, "SCALAR", [0, 1, 128, 255], 4, normalized=True)
a_ss = d.accessor('h', 5122, "SCALAR", [-32768, -32767, 0, 32767], 4, normalized=True)
a_us = d.accessor('H', 5123, "SCALAR", [0, 1, 65535], 3, normalized=True)
a_ui = d.accessor('I', 5125, "SCALAR", [0, 7, 4000000000], 3, normalized=True)
a_raw = d.accessor('b', 5120, "SCALAR", [-128, 5], 2)
a_5124 = d.accessor('i', 5124, "SCALAR", [5, 6], 2)
a_zero = d.accessor('f', 5126, "VEC2", None, 2)
# a stride of 20 for a VEC3 float accessor of count 3 needs 52 bytes of view
strided = struct.pack('<3f8x3f8x3f', 1, 2, 3, 4, 5, 6, 7, 8, 9)
sv = d.view(strided, stride=20)
d.j["accessors"].append({"bufferView": sv, "componentType": 5126, "type": "VEC3", "count": 3})
a_stride = len(d.j["accessors"]) - 1
# sparse over zeros and over data; index 4 (= count) ignored
iv = d.view(struct.pack('<3H', 1, 3, 4))
vv = d.view(struct.pack('<3f', 10.5, 30.5, 99.0))
d.j["accessors"].append({"componentType": 5126, "type": "SCALAR", "count": 4,
                         "sparse": {"count": 3, "indices": {"bufferView": iv, "componentType": 5123},
                                    "values": {"bufferView": vv}}})
a_sparse0 = len(d.j["accessors"]) - 1
base_view = d.view(struct.pack('<4f', 1, 2, 3, 4))
d.j["accessors"].append({"bufferView": base_view, "componentType": 5126, "type": "SCALAR", "count": 4,
                         "sparse": {"count": 3, "indices": {"bufferView": iv, "componentType": 5123},
                                    "values": {"bufferView": vv}}})
a_sparse1 = len(d.j["accessors"]) - 1
iv8 = d.view(struct.pack('<2B', 0, 2))
vv8 = d.view(struct.pack('<4b', 127, -128, -127, 64))
d.j["accessors"].append({"componentType": 5120, "type": "VEC2", "count": 3, "normalized": True,
                         "sparse": {"count": 2, "indices": {"bufferView": iv8, "componentType": 5121},
                                    "values": {"bufferView": vv8}}})
a_sparse8 = len(d.j["accessors"]) - 1
fname = case("values", d.finish_uri(), "ok")
r = lambda xs: [f32(x) for x in xs]
values.append((fname, a_sb, r([-1.0, -1.0, 0.0, 1 / 127, 1.0])))
values.append((fname, a_ub, r([0.0, 1 / 255, 128 / 255, 1.0])))
values.append((fname, a_ss, r([-1.0, -1.0, 0.0, 1.0])))
values.append((fname, a_us, r([0.0, 1 / 65535, 1.0])))
values.append((fname, a_ui, r([0.0, 7.0, 4000000000.0])))
values.append((fname, a_raw, [-128.0, 5.0]))
values.append((fname, a_5124, [0.0, 0.0]))
values.append((fname, a_zero, [0.0, 0.0, 0.0, 0.0]))
values.append((fname, a_stride, [1.0, 2, 3, 4, 5, 6, 7, 8, 9]))
values.append((fname, a_sparse0, [0.0, 10.5, 0.0, 30.5]))
values.append((fname, a_sparse1, [1.0, 10.5, 3.0, 30.5]))
values.append((fname, a_sparse8, r([1.0, -1.0, 0, 0, -1.0, 64 / 127])))

with open(os.path.join(out, "cases.txt"), "w") as f:
    for c in cases:
        f.write("\t".join(c) + "\n")
with open(os.path.join(out, "values.txt"), "w") as f:
    for fn, acc, vs in values:
        f.write("%s\t%d\t%s\n" % (fn, acc, ",".join(repr(x) for x in vs)))
