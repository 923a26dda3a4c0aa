#!/usr/bin/python3
"""Independent model of the asset callbacks: writes cooked blobs byte by byte from the documented
offset tables (struct), computes the dependency list each blob type's callback must give and the
bytes its resolve must leave, and prints one case per blob for the C++ test to replay.

Output, one block per case:
  case <name>
  type <blob type name>
  settings <present> <gbuffer> <taau> <view_modes> <view_count> <alpha_coverage> <motion> <other_modes>
  settings2 ...   (the renderer settings when the resolve runs)
  remote <0|1>
  file <path>     (files present on disk, any number)
  blob <hex>
  dep <path> <raw> <compressed> <type_hash>   (any number, in order)
  after <hex>     (the blob after the resolve with handles 1000 + i)
  end
"""
import itertools
import struct
import sys

MAGIC = b"\x00QASSET\x00"


def fnv32(s):
    h = 0x811C9DC5
    for c in s.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def fnv64_keywords(words):
    if not words:
        return 0
    h = 0xCBF29CE484222325
    for b in b"|".join(w.encode() for w in words):
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Blob:
    """Root struct at 0, then arrays and strings appended; self-relative offsets."""

    def __init__(self, type_name, root_size):
        self.type_name = type_name
        self.buf = bytearray(root_size)

    def alloc(self, size, align=8):
        while len(self.buf) % align:
            self.buf.append(0)
        at = len(self.buf)
        self.buf.extend(bytes(size))
        return at

    def put(self, fmt, at, *v):
        struct.pack_into("<" + fmt, self.buf, at, *v)

    def string(self, at, text):
        if not text:
            return
        t = self.alloc(len(text) + 1, 1)
        self.buf[t:t + len(text)] = text.encode()
        self.put("iI", at, t - at, len(text))

    def array(self, at, elem_name, elem_size, count, align=4):
        """Writes a BlobPtr at `at`; returns the first element's offset (None when empty)."""
        if count == 0:
            self.put("iIII", at, 0, 0, elem_size, fnv32(elem_name))
            return None
        t = self.alloc(elem_size * count, align)
        self.put("iIII", at, t - at, elem_size * count, elem_size, fnv32(elem_name))
        return t

    def ref(self, at, path, type_size=0, type_name=None):
        self.string(at, path)
        self.put("II", at + 8, type_size, fnv32(type_name) if type_name else 0)

    def finish(self):
        while len(self.buf) % 16:
            self.buf.append(0)
        self.buf[0:8] = MAGIC
        self.put("QQI", 8, len(self.buf), fnv32(self.type_name), 23)
        return bytes(self.buf)


def read_u64(buf, at):
    return struct.unpack_from("<Q", buf, at)[0]


# ---------------------------------------------------------------------------------------------
# Materials (written from the material blob layout)

SHADOW, HDR_OPAQUE = 0, 1
TEXTURE = 5


def write_keywords(b, at, kws):
    first = b.array(at, "MaterialKeywordBlob", 16, len(kws))
    for i, (name, value) in enumerate(kws):
        b.string(first + 16 * i, name)
        b.string(first + 16 * i + 8, value)


def write_material(m):
    b = Blob("MaterialBlobAsset", 256)
    b.ref(56, m.get("shader", ""), 280, "ShaderVariantBlobAsset")
    b.put("IIII", 128, m.get("transparent", 0), m.get("cutoff", 0), m.get("a2c", 0), m.get("lod_fade", 0))
    props = m.get("props", [])
    first = b.array(180, "MaterialPropertyBlob", 36, len(props))
    prop_at = []
    for i, (name, kind, path) in enumerate(props):
        at = first + 36 * i
        b.string(at, name)
        b.put("I", at + 8, kind)
        if kind in (TEXTURE, 8):
            b.ref(at + 12, path, 160, "TextureBlobAsset")
        else:
            b.put("f", at + 12, 0.5)
        prop_at.append(at)
    write_keywords(b, 196, m.get("keywords", []))
    passes = m.get("passes", [])
    first = b.array(212, "MaterialPassBlob", 100, len(passes))
    pass_at = []
    for i, (source, phase, kws) in enumerate(passes):
        at = first + 100 * i
        b.string(at, source)
        b.put("I", at + 8, phase)
        write_keywords(b, at + 84, kws)
        pass_at.append(at)
    drops = m.get("drops", [])
    first = b.array(228, "MaterialQualityDropBlob", 12, len(drops))
    for i, (kw, below) in enumerate(drops):
        b.string(first + 12 * i, kw)
        b.put("I", first + 12 * i + 8, below)
    return b.finish(), prop_at, pass_at


def stem(path):
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    return name[: name.rindex(".")] if "." in name else name


def keyword_strings(kws, dropped=()):
    out = []
    for name, value in kws:
        if not name or name in dropped:
            continue
        out.append(name if not value else name + "_" + value)
    return sorted(set(out), key=lambda s: s.encode())


def drop_mask(m, level):
    return [j for j, (kw, below) in enumerate(m.get("drops", [])[:32]) if level < below]


def quality_mask(m):
    out, prev = 0, []
    for q in range(3):
        cur = drop_mask(m, q)
        if cur and cur != prev:
            out |= 1 << q
        prev = cur
    return out


def shader_path(name, h):
    return "cooked/shaders/%s_%x_vulkan.qxa" % (name, h) if h else "cooked/shaders/%s_vulkan.qxa" % name


def variant(path, words, g=0, t=0, v=0, ac=0, mv=0, motion=0, lf=0):
    words = set(words)
    if motion:
        words |= {"QX_RENDERER_GBUFFER", "QX_RENDERER_MOTION"}
        if mv:
            words.add("QX_MULTIVIEW")
    else:
        if g or t:
            words.add("QX_RENDERER_GBUFFER")
        if t:
            words.add("QX_RENDERER_TAAU")
        if v:
            words.add("QX_RENDERER_VIEW_MODES")
        if not g and ac:
            words.add("QX_RENDERER_ALPHA_COVERAGE_HW" if ac == 1 else "QX_RENDERER_ALPHA_COVERAGE_MASK")
        if lf:
            words.add("QX_RENDERER_LOD_FADE")
        if mv:
            words.add("QX_MULTIVIEW")
    words = sorted(words, key=lambda s: s.encode())
    s = stem(path)
    return ["/shaders/%s_material.qxt" % s, shader_path(s, fnv64_keywords(words)), path]


def pass_list(m):
    out = []
    if m.get("shader"):
        out.append(dict(path=m["shader"], kws=m.get("keywords", []), phase=HDR_OPAQUE, index=-1))
    for i, (source, phase, kws) in enumerate(m.get("passes", [])):
        if source and len(out) < 8:
            out.append(dict(path=source, kws=kws, phase=phase, index=i))
    return out


def material_terms(m, s):
    P = pass_list(m)
    own = bool(P) and P[0]["index"] == -1
    lf = bool(m.get("lod_fade")) and not m.get("transparent") and bool(P)
    qm = quality_mask(m) if own else 0
    xm = s["xm"] if (s["present"] and P and P[0]["phase"] != SHADOW) else 0
    ac = s["ac"] if (m.get("a2c") and m.get("cutoff")) else 0
    tex = [p for p in m.get("props", []) if p[1] == TEXTURE and p[2]]
    return P, own, lf, qm, xm, ac, tex


def dropped_words(m, level):
    drops = m.get("drops", [])
    return {drops[j][0] for j in drop_mask(m, level)}


def material_deps(m, s, remote, files):
    P, own, lf, qm, xm, ac, tex = material_terms(m, s)
    mv = 1 if s["view_count"] >= 2 else 0
    base = dict(g=s["g"], t=s["t"], v=s["v"], ac=ac, mv=mv)
    out = []
    for p in P:
        opts = {} if p["phase"] == SHADOW else base
        out += variant(p["path"], keyword_strings(p["kws"]), **opts)
    if lf:
        out += variant(P[0]["path"], keyword_strings(P[0]["kws"]), lf=1, **base)

    def quality(opts):
        r = []
        for j in range(3):
            if qm >> j & 1:
                words = keyword_strings(m.get("keywords", []), dropped_words(m, j))
                r += variant(P[0]["path"], words, **opts)
                if lf:
                    r += variant(P[0]["path"], words, lf=1, **opts)
        return r

    out += quality(base)
    if s["present"] and s["motion"] and not m.get("transparent") and own:
        mot = variant(P[0]["path"], keyword_strings(P[0]["kws"]), motion=1, mv=mv)
        if remote or mot[1] in files:
            out += mot
    for k in range(3):
        if not xm >> k & 1:
            continue
        opts = dict(g=1 if k >= 1 else 0, t=1 if k == 2 else 0, mv=mv)
        for p in P:
            if p["phase"] != SHADOW:
                out += variant(p["path"], keyword_strings(p["kws"]), **opts)
        if lf:
            out += variant(P[0]["path"], keyword_strings(P[0]["kws"]), lf=1, **opts)
        out += quality(opts)
    out += [p[2] for p in tex]
    return [(d, 0, 0, 0) for d in out]


def material_resolve(m, s2, blob, prop_at, pass_at, n):
    P, own, lf, qm, xm, ac, tex = material_terms(m, s2)
    buf = bytearray(blob)
    H = [1000 + i for i in range(n)]
    b = 0
    for p in P:
        if b + 3 > n:
            break
        at = 80 if p["index"] == -1 else pass_at[p["index"]] + 68
        struct.pack_into("<QQ", buf, at, H[b], H[b + 1])
        b += 3
    struct.pack_into("<Q", buf, 104, 0)
    if lf and b + 3 <= n:
        struct.pack_into("<Q", buf, 104, H[b + 1])
        b += 3
    if own:
        b += bin(qm).count("1") * (6 if lf else 3)
    struct.pack_into("<Q", buf, 96, 0)
    non_shadow = sum(1 for p in P if p["phase"] != SHADOW)
    x = 3 * bin(xm).count("1") * (non_shadow + lf + (1 + lf) * bin(qm).count("1"))
    if x + len(tex) + b + 3 == n:
        struct.pack_into("<Q", buf, 96, H[b + 1])
        b += 3
    t = max(n - len(tex), 0)
    for (name, kind, path), at in zip(m.get("props", []), prop_at):
        if kind == TEXTURE and path and t < n:
            struct.pack_into("<Q", buf, at + 12 + 16, H[t])
            t += 1
    return bytes(buf)


def settings_line(s):
    return "%d %d %d %d %d %d %d %d" % (s["present"], s["g"], s["t"], s["v"], s["view_count"], s["ac"], s["motion"], s["xm"])


def emit(out, name, type_name, blob, deps, after, s=None, s2=None, remote=0, files=()):
    s = s or NO_RENDERER
    s2 = s2 or s
    out.append("case " + name)
    out.append("type " + type_name)
    out.append("settings " + settings_line(s))
    out.append("settings2 " + settings_line(s2))
    out.append("remote %d" % remote)
    for f in files:
        out.append("file " + f)
    out.append("blob " + blob.hex())
    for d in deps:
        out.append("dep %s %d %d %d" % (d[0] if d[0] else '""', d[1], d[2], d[3]))
    out.append("after " + after.hex())
    out.append("end")


NO_RENDERER = dict(present=0, g=0, t=0, v=0, view_count=1, ac=0, motion=0, xm=0)


def R(**kw):
    s = dict(NO_RENDERER, present=1)
    s.update(kw)
    if s["t"]:
        s["g"] = 1
    return s


MATERIALS = {
    "plain": dict(shader="shaders/lit.glsl", keywords=[("NORMALMAP", ""), ("MODE", "fast")]),
    "rich": dict(
        shader="shaders/pbr.glsl",
        keywords=[("ZED", ""), ("DETAIL", ""), ("B_KW", "2"), ("", "skipped"), ("a_low", ""), ("B", "KW_2")],
        props=[("albedo", TEXTURE, "/textures/wood"), ("tint", 0, ""), ("empty", TEXTURE, ""),
               ("rt", 8, "/targets/rt"), ("normal", TEXTURE, "/textures/wood_n")],
        passes=[("", 3, []), ("shaders/shadow.glsl", SHADOW, [("CAST", "")]),
                ("shaders/outline.glsl", 5, [("WIDTH", "2")])],
        drops=[("DETAIL", 3), ("ZED", 2), ("a_low", 1), ("NOPE", 2)],
        cutoff=1, a2c=1, lod_fade=1),
    "transparent_lf": dict(shader="shaders/glass.glsl", keywords=[("X", "")], transparent=1, lod_fade=1,
                           props=[("albedo", TEXTURE, "/textures/glass")]),
    "shadow_first": dict(passes=[("shaders/shadow.glsl", SHADOW, []), ("shaders/extra.glsl", 4, [("K", "")])],
                         lod_fade=1, props=[("albedo", TEXTURE, "/t/a")]),
    "empty_passes_lf": dict(lod_fade=1, props=[("albedo", TEXTURE, "/t/a"), ("b", TEXTURE, "/t/b")]),
    "drop_ultra": dict(shader="shaders/lit.glsl", keywords=[("A", ""), ("B", "")], drops=[("A", 3), ("B", 1)],
                       lod_fade=1),
}

SETTINGS = [
    ("none", NO_RENDERER),
    ("forward", R()),
    ("gbuffer", R(g=1)),
    ("taau", R(t=1)),
    ("viewmodes", R(v=1)),
    ("stereo", R(view_count=2)),
    ("ac1", R(ac=1)),
    ("ac2", R(ac=2)),
    ("ac1_gbuffer", R(ac=1, g=1)),
    ("motion", R(motion=1)),
    ("xm1", R(xm=1, g=1)),
    ("xm2", R(xm=2)),
    ("xm4", R(xm=4)),
    ("xm6_stereo", R(xm=6, view_count=2, v=1, ac=2)),
    ("all", R(t=1, v=1, view_count=2, ac=1, motion=1, xm=1)),
]


def motion_file(m, s):
    P = pass_list(m)
    if not P:
        return None
    return variant(P[0]["path"], keyword_strings(P[0]["kws"]), motion=1, mv=1 if s["view_count"] >= 2 else 0)[1]


def material_cases(out):
    for (mname, m), (sname, s) in itertools.product(MATERIALS.items(), SETTINGS):
        blob, prop_at, pass_at = write_material(m)
        variants = [("", 0, ())]
        if s["motion"]:
            mf = motion_file(m, s)
            variants = [("_nofile", 0, ()), ("_file", 0, (mf,) if mf else ()), ("_remote", 1, ())]
        for suffix, remote, files in variants:
            deps = material_deps(m, s, remote, set(files))
            after = material_resolve(m, s, blob, prop_at, pass_at, len(deps))
            emit(out, "%s_%s%s" % (mname, sname, suffix), "MaterialBlobAsset", blob, deps, after, s, s, remote, files)
    # The renderer changes between the two callbacks: every texture reference must stay right.
    for mname in ("rich", "plain", "shadow_first"):
        m = MATERIALS[mname]
        blob, prop_at, pass_at = write_material(m)
        for (a, sa), (b2, sb) in [(("forward", R()), ("xm6", R(xm=6))), (("xm6", R(xm=6)), ("motion", R(motion=1))),
                                  (("xm2", R(xm=2, g=1)), ("none", NO_RENDERER))]:
            deps = material_deps(m, sa, 0, set())
            after = material_resolve(m, sb, blob, prop_at, pass_at, len(deps))
            emit(out, "%s_change_%s_to_%s" % (mname, a, b2), "MaterialBlobAsset", blob, deps, after, sa, sb)


# ---------------------------------------------------------------------------------------------
# Particle materials

def particle_cases(out):
    for name, source, fog, texs, s in [
        ("particle_plain", "shaders/spark.glsl", 0, ["/t/a"], R()),
        ("particle_fog_mono", "shaders/spark.glsl", 1, [], R()),
        ("particle_fog_stereo", "fx/smoke.glsl", 1, ["/t/a", "/t/b"], R(view_count=2)),
        ("particle_no_source", "", 1, ["/t/a", "/t/b"], R()),
    ]:
        b = Blob("ParticleMaterialBlobAsset", 192)
        b.ref(56, source, 280, "ShaderVariantBlobAsset")
        b.put("I", 144, fog)
        first = b.array(176, "MaterialPropertyBlob", 36, len(texs))
        for i, t in enumerate(texs):
            b.string(first + 36 * i, "tex%d" % i)
            b.put("I", first + 36 * i + 8, TEXTURE)
            b.ref(first + 36 * i + 12, t, 160, "TextureBlobAsset")
        blob = b.finish()
        deps = []
        sc = 0
        if source:
            st = stem(source)
            h = fnv64_keywords(["QX_MULTIVIEW"]) if s["view_count"] >= 2 else 0
            deps = ["/shaders/%s_material.qxt" % st, shader_path(st + "_cs", 0), shader_path(st, h), source]
            if fog:
                nm = "%s_%x" % (st, h) if h else st
                deps += [shader_path(nm + "_fog", 0), shader_path(nm + "_fog_clouds", 0)]
            sc = len(deps)
        deps += texs
        buf = bytearray(blob)
        n = len(deps)
        H = [1000 + i for i in range(n)]
        if sc:
            struct.pack_into("<QQQ", buf, 80, H[0], H[1], H[2])
            if fog:
                struct.pack_into("<QQ", buf, 104, H[4], H[5])
        for i in range(len(texs)):
            struct.pack_into("<Q", buf, first + 36 * i + 28, H[sc + i])
        emit(out, name, "ParticleMaterialBlobAsset", blob, [(d, 0, 0, 0) for d in deps], bytes(buf), s, s)


# ---------------------------------------------------------------------------------------------
# Reference walks

def ref_handle_at(ref_at):
    return ref_at + 16


def model_case(out):
    # Two meshes of two submeshes, only the second submesh of each names a material; a node and a
    # joint so every array of the model is present.
    b = Blob("ModelBlobAsset", 248)
    meshes = b.array(152, "MeshBlobAsset", 108, 2)
    refs = []
    for i in range(2):
        b.string(meshes + 108 * i, "mesh%d" % i)
        subs = b.array(meshes + 108 * i + 8, "SubMeshBlobAsset", 120, 2)
        b.array(meshes + 108 * i + 24, "BlendshapeTarget", 24, 0)
        for j in range(2):
            at = subs + 120 * j
            b.ref(at + 8, "/materials/m%d.qxt" % i if j == 1 else "", 256, "MaterialBlobAsset")
            if j == 1:
                refs.append((at + 8, "/materials/m%d.qxt" % i))
    joints = b.array(168, "JointBlobAsset", 88, 1)
    b.put("i", joints + 64, -1)
    names = b.array(184, "StringBlob", 8, 1)
    b.string(names, "root")
    order = b.array(200, "u32", 4, 1)
    b.array(216, "SkinBindBlobAsset", 72, 0)
    nodes = b.array(232, "ModelNodeBlobAsset", 152, 1)
    b.string(nodes, "node")
    b.put("i", nodes + 16, -1)
    return b, refs


def walk_cases(out):
    b, refs = model_case(out)
    emit_walk(out, "model_two_meshes", b, refs)

    b = Blob("ModelBlobAsset", 248)
    meshes = b.array(152, "MeshBlobAsset", 108, 1)
    subs = b.array(meshes + 8, "SubMeshBlobAsset", 120, 3)
    for j in range(3):
        b.ref(subs + 120 * j + 8, "", 256, "MaterialBlobAsset")
    emit_walk(out, "model_no_materials", b, [])

    b = Blob("UIFontFamilyBlobAsset", 80)
    b.string(56, "Serif")
    first = b.array(64, "FontStyleEntry", 28, 3)
    paths = ["/fonts/a.ttf", "", "/fonts/c.ttf"]
    refs = []
    for i, p in enumerate(paths):
        b.put("HBB", first + 28 * i, 400 + 300 * i, i & 1, 5)
        b.ref(first + 28 * i + 4, p)
        if p:
            refs.append((first + 28 * i + 4, p))
    emit_walk(out, "font_family_empty_style", b, refs)

    b = Blob("SceneBlobAsset", 80)
    b.string(56, "scenes/s")
    first = b.array(64, "SceneChunkRef", 52, 3)
    refs, zeros = [], []
    for i in range(3):
        at = first + 52 * i
        b.put("I", at, 1 if i == 1 else 0)
        b.ref(at + 4, "scenes/s/c%d" % i, 112, "EntityChunkBlobAsset")
        b.put("Q", at + 20, 77)  # a stale handle: the resolve rewrites every chunk
        if i == 1:
            zeros.append(at + 4)
        else:
            refs.append((at + 4, "scenes/s/c%d" % i))
    emit_walk(out, "scene_skip_middle", b, refs, zeros, fnv32("EntityChunkBlobAsset"))

    for type_name, size in (("EntityChunkBlobAsset", 112), ("PrefabBlobAsset", 120)):
        b = Blob(type_name, size)
        deps = b.array(40, "StringBlob", 8, 2)
        b.string(deps, "prefabs/door.qxt")
        b.string(deps + 8, "models/door.glb")
        blocks = b.array(60, "SceneChunkBlock", 40, 1)
        b.put("II", blocks, 1, 0)
        ids = b.array(blocks + 8, "u64", 8, 1, 8)
        b.put("Q", ids, 42)
        cols = b.array(blocks + 24, "SceneChunkColumn", 32, 1)
        data = b.array(cols + 16, "u8", 1, 4)
        b.array(76, "u64", 8, 0)
        inst = b.array(92, "PrefabInstanceBlob", 64, 1, 8)
        ov = b.array(inst + 12, "PrefabOverrideBlob", 56, 1, 8)
        b.array(ov + 40, "PrefabFieldSpan", 8, 1)
        b.array(inst + 44, "PrefabRemovedComponent", 16, 1, 8)
        blob = b.finish()
        emit(out, type_name.lower(), type_name, blob,
             [("prefabs/door.qxt", 0, 0, 0), ("models/door.glb", 0, 0, 0)], blob)

    b = Blob("TerrainBlobAsset", 160)
    refs = []

    def tref(at, path, tn="TextureBlobAsset", ts=160, counts=True):
        b.ref(at, path, ts, tn)
        if path and counts:
            refs.append((at, path))

    tref(56, "/t/height")
    sp = b.array(100, "TerrainSplatmapBlob", 24, 1)
    tref(sp, "/t/splat")
    layers = b.array(116, "TerrainLayerBlob", 76, 2)
    for i in range(2):
        b.ref(layers + 76 * i, "/t/alb%d" % i, 160, "TextureBlobAsset")
        b.ref(layers + 76 * i + 24, "/t/nrm%d" % i, 160, "TextureBlobAsset")
    for i in range(2):
        refs.append((layers + 76 * i, "/t/alb%d" % i))
    for i in range(2):
        refs.append((layers + 76 * i + 24, "/t/nrm%d" % i))
    grass = b.array(144, "TerrainGrassTypeBlob", 116, 1)
    tref(grass, "/t/grass")
    tref(grass + 24, "")
    lods = b.array(grass + 100, "TerrainGrassLodBlob", 72, 2)
    tref(lods, "/m/grass_lod0.glb", "ModelBlobAsset", 248)
    b.put("I", lods + 72 + 24, 1)
    tref(lods + 72, "/m/billboard.glb", "ModelBlobAsset", 248, counts=False)
    emit_walk(out, "terrain_layers", b, refs)

    b = Blob("VfxBlobAsset", 80)
    b.string(56, "sparks")
    el = b.array(64, "VfxElemBlob", 392, 2)
    b.ref(el + 368, "/fx/spark_mat.qxt", 192, "ParticleMaterialBlobAsset")
    b.ref(el + 392 + 4, "/t/smoke", 160, "TextureBlobAsset")
    stops = b.array(el + 392 + 32, "VfxStopBlob", 20, 2)
    b.ref(el + 392 + 368, "/fx/smoke_mat.qxt", 192, "ParticleMaterialBlobAsset")
    emit_walk(out, "vfx_material_only", b, [(el + 368, "/fx/spark_mat.qxt"), (el + 396, "/t/smoke"),
                                           (el + 392 + 368, "/fx/smoke_mat.qxt")])


def emit_walk(out, name, b, refs, zeros=(), type_hash=0):
    blob = b.finish()
    buf = bytearray(blob)
    for i, (at, _) in enumerate(refs):
        struct.pack_into("<Q", buf, at + 16, 1000 + i)
    for at in zeros:
        struct.pack_into("<Q", buf, at + 16, 0)
    emit(out, name, b.type_name, blob, [(p, 0, 0, type_hash) for _, p in refs], bytes(buf))


# ---------------------------------------------------------------------------------------------
# Data files (probing cases live in the C++ test's temporary tree; these are the remote forms)

def datafile_cases(out):
    def first_ref_blob(type_name, size, path, fill):
        b = Blob(type_name, size)
        b.ref(56, path, 1, "u8")
        fill(b)
        return b.finish()

    def with_handle(blob):
        buf = bytearray(blob)
        struct.pack_into("<Q", buf, 72, 1000)
        return bytes(buf)

    for fmt, name in [(0, "bc1"), (2, "bc1"), (3, "bc3"), (4, "bc5"), (5, "bc7"), (6, "bc1"), (7, "bc1"), (8, "rgba8")]:
        blob = first_ref_blob("TextureBlobAsset", 160, "/t/wood", lambda b: b.put("III", 80, fmt, 64, 32))
        emit(out, "texture_remote_%d" % fmt, "TextureBlobAsset", blob, [("/t/wood_%s.ktx" % name, 1, 1, 0)],
             with_handle(blob), remote=1)
    blob = first_ref_blob("TextureBlobAsset", 160, "/t/h", lambda b: b.put("I", 80, 1))
    emit(out, "texture_remote_r16", "TextureBlobAsset", blob, [("/t/h.r16", 1, 1, 0)], with_handle(blob), remote=1)
    for ff, ext, comp in [(0, ".wav", 1), (1, ".wav", 1), (2, ".qoa", 0)]:
        blob = first_ref_blob("AudioClipBlobAsset", 96, "/a/ding", lambda b: b.put("IfI", 80, ff, 0.8, 1))
        emit(out, "audio_remote_%d" % ff, "AudioClipBlobAsset", blob, [("/a/ding" + ext, 1, comp, 0)],
             with_handle(blob), remote=1)
    blob = first_ref_blob("HdrEnvironmentBlobAsset", 96, "/env/sky", lambda b: None)
    emit(out, "hdr", "HdrEnvironmentBlobAsset", blob, [("/env/sky_bc6h.ktx", 1, 0, 0)], with_handle(blob))
    blob = first_ref_blob("HdrEnvironmentBlobAsset", 96, "", lambda b: None)
    emit(out, "hdr_empty", "HdrEnvironmentBlobAsset", blob, [], blob)
    blob = first_ref_blob("ReflectionProbeCaptureBlobAsset", 88, "/probes/p0", lambda b: b.put("If", 80, 128, 1.5))
    emit(out, "probe", "ReflectionProbeCaptureBlobAsset", blob, [("/probes/p0.ktx", 1, 1, 0)], with_handle(blob))
    blob = first_ref_blob("ReflectionProbeCaptureBlobAsset", 88, "", lambda b: None)
    emit(out, "probe_empty", "ReflectionProbeCaptureBlobAsset", blob, [], blob)

    def splat_fill(b):
        b.string(80, "scans/room.ply")
        b.put("IIIIII", 88, 1, 0, 1000, 4, 3, 1)
        b.put("4f", 136, 0.3, 0, 0, 0)
        b.put("I", 164, 1)

    blob = first_ref_blob("SplatSceneBlobAsset", 168, "/splats/room", splat_fill)
    emit(out, "splat", "SplatSceneBlobAsset", blob, [("/splats/room.splatbin", 1, 0, 0)], with_handle(blob))
    blob = first_ref_blob("SplatSceneBlobAsset", 168, "", lambda b: None)
    emit(out, "splat_empty", "SplatSceneBlobAsset", blob, [(".splatbin", 1, 0, 0)], with_handle(blob))


def main():
    out = []
    material_cases(out)
    particle_cases(out)
    walk_cases(out)
    datafile_cases(out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
