// The glTF reader: real models compared field by field with tinygltf (accessors converted by glTF's
// rules here, independently of the reader), hand-made documents from make_gltf.py covering every
// refusal, and the record defaults, conversions and allocation limits.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "lib/base/base_arena.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

namespace {

// Takes over the process-wide log sink for its own lifetime and stores the messages, so a test can
// check both what was logged and that nothing was. The destructor removes the sink instead of
// restoring an earlier one, so two of these must not overlap: the tests build one per test or one
// per loop pass.
struct Capture {
  std::vector<std::string> lines;
  // The message is copied by its stated length, so it need not end in a zero byte and the stored
  // line does not depend on the record afterwards.
  static void sink(const LogSinkRecord* r, void* user) { ((Capture*)user)->lines.emplace_back(r->message, r->message_len); }
  Capture() { os_log_set_sink(sink, this); }
  ~Capture() { os_log_set_sink(nullptr, nullptr); }
  // Matches a whole line, not a part of one, so the expected messages in the tests must be spelled
  // out in full with their numbers.
  bool has(const std::string& s) const {
    for (const std::string& l : lines)
      if (l == s) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines) s += "  [" + l + "]\n";
    return s;
  }
};

// A file that can't be opened and a file of 0 bytes both give an empty vector; callers that care
// must tell them apart themselves.
std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Reads uris relative to one folder and refuses absolute paths and ".." components.
int folder_resolver(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc) {
  // The three tests cover ".." at the front ("../a"), in the middle ("a/../b") and at the end
  // ("a/.."). A name that merely begins with dots, such as "..a", passes.
  std::string u = uri;
  if (u.empty() || u[0] == '/' || u == ".." || u.rfind("../", 0) == 0 || u.find("/../") != std::string::npos ||
      (u.size() >= 3 && u.compare(u.size() - 3, 3, "/..") == 0))
    return 0;
  std::string path = *(const std::string*)user + "/" + u;
  // This open only proves that the file exists, because read_file returns the same empty vector
  // for a missing file as for an empty one.
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  fclose(f);
  std::vector<u8> bytes = read_file(path);
  // The extra byte keeps the request above zero for an empty file, so a null result can only mean
  // that the allocator refused. The size reported to the reader leaves it out.
  u8* m = (u8*)alloc->alloc(alloc->ctx, bytes.size() + 1, 16, 0);
  if (!m) return 0;
  memcpy(m, bytes.data(), bytes.size());
  *data = m;
  *size = (u32)bytes.size();
  return 1;
}

// Shares one arena, one resolver and one document among the helpers of a test. The document's
// records come from the arena, so after arena_reset the old contents of doc must not be read until
// the next parse has filled it again.
struct GltfTest : ::testing::Test {
  Arena* arena = nullptr;
  Allocator alloc = {};
  std::string folder;
  // Holds the address of folder, not its text, so parse_file can point the resolver at another
  // directory just by assigning to folder.
  GltfResolver resolver = {folder_resolver, &folder};
  GltfDocument doc = {};
  void SetUp() override {
    arena = arena_create(GB(2), MB(1));
    arena_allocator(&alloc, arena);
  }
  void TearDown() override { arena_destroy(arena); }
  // Sets the resolver's folder to the directory of the file, then picks the GLB or the JSON entry
  // point by the first four bytes. force_glb sends a file to the GLB parser even when those bytes
  // are wrong, which is how a bad header can be tested. use_resolver = false passes a null
  // resolver.
  int parse_file(const std::string& path, bool use_resolver = true, bool force_glb = false) {
    folder = path.substr(0, path.rfind('/'));
    std::vector<u8> bytes = read_file(path);
    EXPECT_FALSE(bytes.empty()) << path;
    const GltfResolver* r = use_resolver ? &resolver : nullptr;
    if (force_glb || (bytes.size() >= 4 && memcmp(bytes.data(), "glTF", 4) == 0))
      return glb_parse(bytes_keep(bytes), (u32)bytes.size(), r, &doc, &alloc);
    // The text lives in a local vector that is gone when this returns, so the document must not
    // keep pointers into it. Only the GLB path needs bytes_keep.
    return gltf_parse((const char*)bytes.data(), (u32)bytes.size(), r, &doc, &alloc);
  }
  int parse_text(const std::string& text) { return gltf_parse(text.data(), (u32)text.size(), &resolver, &doc, &alloc); }
  // GLB bytes must outlive the document: keep them in the arena.
  const u8* bytes_keep(const std::vector<u8>& b) {
    u8* m = (u8*)arena_alloc(arena, b.size(), 16, 0);
    memcpy(m, b.data(), b.size());
    return m;
  }
};

const std::string kData = qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/");

// ---- the peer: tinygltf's model with accessors converted here ----------------------------------------

f32 peer_component(const u8* p, int type, bool norm) {
  // Cases are glTF component type codes. Values wider than a byte are copied out with memcpy
  // because p can have any alignment inside the buffer.
  switch (type) {
    case 5120: {
      f32 v = (f32)(i8)p[0];
      // The signed range has one more negative value than positive ones: -128 / 127 is about
      // -1.008, so it is clamped to -1. The 16-bit case does the same for -32768.
      return norm ? fmaxf(v / 127.0f, -1.0f) : v;
    }
    case 5121: return norm ? p[0] / 255.0f : (f32)p[0];
    case 5122: {
      i16 s;
      memcpy(&s, p, 2);
      return norm ? fmaxf(s / 32767.0f, -1.0f) : (f32)s;
    }
    case 5123: {
      u16 s;
      memcpy(&s, p, 2);
      return norm ? s / 65535.0f : (f32)s;
    }
    case 5125: {
      u32 s;
      memcpy(&s, p, 4);
      // An f32 holds whole numbers exactly up to 16777216, so indices compared by way of this
      // function are exact within that range.
      return (f32)s;
    }
    case 5126: {
      f32 s;
      memcpy(&s, p, 4);
      return s;
    }
  }
  return 0;
}

// Flattens an accessor to count * comps numbers in three layers: zeros, then the buffer view if
// there is one, then the sparse replacements. The order matters, since sparse entries must
// overwrite the base values, and an accessor with neither stays all zero.
std::vector<f64> peer_values(const tinygltf::Model& m, int index) {
  const tinygltf::Accessor& a = m.accessors[index];
  int comps = tinygltf::GetNumComponentsInType(a.type);
  int csize = tinygltf::GetComponentSizeInBytes(a.componentType);
  std::vector<f64> out((size_t)comps * a.count, 0.0);
  // Source and destination positions are separate because sparse values are stored packed but land
  // anywhere. For a float VEC3, sparse entry 1 aimed at element 5 reads from byte 12 and writes
  // out[15] to out[17].
  auto element = [&](const u8* base, size_t stride, size_t j, size_t dst) {
    for (int k = 0; k < comps; k++) out[dst * comps + k] = peer_component(base + stride * j + (size_t)csize * k, a.componentType, a.normalized);
  };
  if (a.bufferView >= 0) {
    const tinygltf::BufferView& v = m.bufferViews[a.bufferView];
    const u8* base = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset;
    // ByteStride gives the view's own stride for interleaved data, or the packed element size when
    // the view names none.
    size_t stride = (size_t)a.ByteStride(v);
    for (size_t j = 0; j < a.count; j++) element(base, stride, j, j);
  }
  if (a.sparse.isSparse) {
    const tinygltf::BufferView& iv = m.bufferViews[a.sparse.indices.bufferView];
    const tinygltf::BufferView& vv = m.bufferViews[a.sparse.values.bufferView];
    const u8* ib = m.buffers[iv.buffer].data.data() + iv.byteOffset + a.sparse.indices.byteOffset;
    const u8* vb = m.buffers[vv.buffer].data.data() + vv.byteOffset + a.sparse.values.byteOffset;
    int isize = tinygltf::GetComponentSizeInBytes(a.sparse.indices.componentType);
    for (int i = 0; i < a.sparse.count; i++) {
      // Sparse indices are 1, 2 or 4 bytes wide. Clearing t first lets the narrow ones fill just
      // the low bytes, which gives the right number on a little-endian machine.
      u32 t = 0;
      memcpy(&t, ib + (size_t)isize * i, isize);
      // An index past the end is skipped here, as writing it would run outside out.
      if (t < a.count) element(vb, (size_t)comps * csize, i, t);
    }
  }
  return out;
}

// Equal, or one unit in the last place apart for normalised values (a division here, a product of
// the reciprocal in the reader).
void expect_floats(const f32* got, u32 count, const std::vector<f64>& want, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the test that called it. Checking the size first
  // keeps the loop from reading past want.
  ASSERT_EQ(count, want.size()) << what;
  for (u32 i = 0; i < count; i++) {
    f32 w = (f32)want[i];
    // An expected 0 makes the tolerance below 0 as well, so zeros have to match exactly.
    if (got[i] == w) continue;
    // The allowance is relative: 1.2e-7 is just over 2^-23, the gap between 1 and the next f32. A
    // NaN fails the comparison.
    ASSERT_LE(fabsf(got[i] - w), fabsf(w) * 1.2e-7f) << what << " at " << i << ": " << got[i] << " vs " << w;
  }
}

// Compares one named attribute. If the file lacks it, the reader must report a count of 0;
// otherwise the count is in floats, so 24 VEC3 positions give 72.
void expect_attribute(const tinygltf::Model& m, const tinygltf::Primitive& p, const char* name, const GltfFloats& got,
                      const std::string& what) {
  auto it = p.attributes.find(name);
  if (it == p.attributes.end()) {
    EXPECT_EQ(got.count, 0u) << what << " " << name;
    return;
  }
  std::vector<f64> v = peer_values(m, it->second);
  // The reader stores colours as four floats, so the peer's RGB values get an alpha of 1 before
  // the comparison: two colours grow from 6 numbers to 8.
  if (std::string(name) == "COLOR_0" && m.accessors[it->second].type == TINYGLTF_TYPE_VEC3) {
    std::vector<f64> rgba;
    for (size_t i = 0; i + 2 < v.size(); i += 3) rgba.insert(rgba.end(), {v[i], v[i + 1], v[i + 2], 1.0});
    v = rgba;
  }
  expect_floats(got.data, got.count, v, what + " " + name);
}

// Walks both models side by side, first the array counts, then each kind of record. The counts use
// ASSERT so that a mismatch returns before either side is indexed out of range. Channel keys and
// values are compared too, so the caller must run gltf_load_animation on each animation
// beforehand.
void expect_same_as_peer(const GltfDocument& doc, const tinygltf::Model& m, const std::string& file) {
  ASSERT_EQ(doc.mesh_count, m.meshes.size()) << file;
  ASSERT_EQ(doc.node_count, m.nodes.size()) << file;
  ASSERT_EQ(doc.material_count, m.materials.size()) << file;
  ASSERT_EQ(doc.texture_count, m.textures.size()) << file;
  ASSERT_EQ(doc.image_count, m.images.size()) << file;
  ASSERT_EQ(doc.sampler_count, m.samplers.size()) << file;
  ASSERT_EQ(doc.skin_count, m.skins.size()) << file;
  ASSERT_EQ(doc.animation_count, m.animations.size()) << file;
  ASSERT_EQ(doc.extensions_used.count, m.extensionsUsed.size()) << file;
  for (u32 i = 0; i < doc.extensions_used.count; i++) EXPECT_EQ(m.extensionsUsed[i], doc.extensions_used.strings[i]);
  for (u32 mi = 0; mi < doc.mesh_count; mi++) {
    const GltfMesh& mesh = doc.meshes[mi];
    const tinygltf::Mesh& pm = m.meshes[mi];
    // The reader gives a null pointer for a missing name where tinygltf gives an empty string, so
    // the two are treated as equal. The other name checks follow the same rule.
    EXPECT_EQ(pm.name, mesh.name ? mesh.name : "");
    ASSERT_EQ(mesh.primitive_count, pm.primitives.size());
    ASSERT_EQ(mesh.weight_count, pm.weights.size());
    for (u32 w = 0; w < mesh.weight_count; w++) EXPECT_EQ(mesh.weights[w], (f32)pm.weights[w]);
    for (u32 pi = 0; pi < mesh.primitive_count; pi++) {
      const GltfPrimitive& p = mesh.primitives[pi];
      const tinygltf::Primitive& pp = pm.primitives[pi];
      std::string what = file + " mesh " + std::to_string(mi) + " primitive " + std::to_string(pi);
      EXPECT_EQ(p.mode, (u32)pp.mode) << what;
      // tinygltf marks a missing index with -1, which the cast turns into 0xFFFFFFFF. The reader's
      // value for "none" has to be that same number here and in the mesh, skin, texture and image
      // checks below.
      EXPECT_EQ(p.material, (u32)pp.material) << what;
      for (const char* a : {"POSITION", "NORMAL", "TANGENT", "TEXCOORD_0", "TEXCOORD_1", "COLOR_0", "WEIGHTS_0"}) {
        // Maps the attribute name to the reader's field. The last branch takes whatever is left,
        // so a name added to the list above needs its own test here or it would be compared with
        // weights0.
        const GltfFloats* got = !strcmp(a, "POSITION")     ? &p.position
                                : !strcmp(a, "NORMAL")     ? &p.normal
                                : !strcmp(a, "TANGENT")    ? &p.tangent
                                : !strcmp(a, "TEXCOORD_0") ? &p.texcoord0
                                : !strcmp(a, "TEXCOORD_1") ? &p.texcoord1
                                : !strcmp(a, "COLOR_0")    ? &p.color0
                                                           : &p.weights0;
        expect_attribute(m, pp, a, *got, what);
      }
      auto pos = pp.attributes.find("POSITION");
      // The vertex count comes from POSITION alone; a primitive without it has 0 vertices whatever
      // other attributes it holds.
      EXPECT_EQ(p.vertex_count, pos == pp.attributes.end() ? 0u : (u32)m.accessors[pos->second].count) << what;
      auto joints = pp.attributes.find("JOINTS_0");
      if (joints == pp.attributes.end()) {
        EXPECT_EQ(p.joint_count, 0u);
      } else {
        std::vector<f64> v = peer_values(m, joints->second);
        // joint_count counts single joint numbers, not vertices: four for each vertex, as JOINTS_0
        // is a VEC4.
        ASSERT_EQ(p.joint_count, v.size()) << what;
        for (u32 i = 0; i < p.joint_count; i++) ASSERT_EQ((f64)p.joints0[i], v[i]) << what << " joint " << i;
      }
      if (pp.indices < 0) {
        EXPECT_EQ(p.index_count, 0u) << what;
      } else {
        const tinygltf::Accessor& ia = m.accessors[pp.indices];
        std::vector<f64> v = peer_values(m, pp.indices);
        ASSERT_EQ(p.index_count, v.size()) << what;
        // Byte and 16-bit indices both end up as 16-bit in the reader, and just the 32-bit
        // component type keeps its width. So 36 byte-sized indices must give indices_size 72.
        EXPECT_EQ(p.indices_32bit, ia.componentType == 5125 ? 1u : 0u);
        EXPECT_EQ(p.indices_size, p.index_count * (p.indices_32bit ? 4u : 2u));
        for (u32 i = 0; i < p.index_count; i++) {
          u32 got = p.indices_32bit ? ((u32*)p.indices)[i] : ((u16*)p.indices)[i];
          ASSERT_EQ((f64)got, v[i]) << what << " index " << i;
        }
      }
      ASSERT_EQ(p.target_count, pp.targets.size()) << what;
      for (u32 t = 0; t < p.target_count; t++) {
        // A morph target is only an attribute map in tinygltf. Wrapping it in a temporary
        // primitive lets expect_attribute check it like ordinary vertex data.
        const tinygltf::Primitive fake = [&] {
          tinygltf::Primitive x;
          x.attributes = pp.targets[t];
          return x;
        }();
        expect_attribute(m, fake, "POSITION", p.targets[t].position, what + " target");
        expect_attribute(m, fake, "NORMAL", p.targets[t].normal, what + " target");
        expect_attribute(m, fake, "TANGENT", p.targets[t].tangent, what + " target");
      }
    }
  }
  for (u32 i = 0; i < doc.node_count; i++) {
    const GltfNode& n = doc.nodes[i];
    const tinygltf::Node& pn = m.nodes[i];
    std::string what = file + " node " + std::to_string(i);
    EXPECT_EQ(pn.name, n.name ? n.name : "") << what;
    // tinygltf leaves these vectors empty when the file omits them, while the reader fills in the
    // identity transform, with rotation (0, 0, 0, 1).
    static const f32 t0[3] = {0, 0, 0}, r0[4] = {0, 0, 0, 1}, s0[3] = {1, 1, 1};
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(n.translation[k], pn.translation.empty() ? t0[k] : (f32)pn.translation[k]) << what;
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(n.rotation[k], pn.rotation.empty() ? r0[k] : (f32)pn.rotation[k]) << what;
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(n.scale[k], pn.scale.empty() ? s0[k] : (f32)pn.scale[k]) << what;
    EXPECT_EQ(n.has_matrix, pn.matrix.empty() ? 0u : 1u) << what;
    for (u32 k = 0; k < 16 && !pn.matrix.empty(); k++) EXPECT_EQ(n.matrix[k], (f32)pn.matrix[k]) << what;
    EXPECT_EQ(n.mesh, (u32)pn.mesh) << what;
    EXPECT_EQ(n.skin, (u32)pn.skin) << what;
    ASSERT_EQ(n.child_count, pn.children.size()) << what;
    for (u32 c = 0; c < n.child_count; c++) {
      EXPECT_EQ(n.children[c], (u32)pn.children[c]) << what;
      // The parent link is derived from the child lists. This check needs nodes with a single
      // parent, because for a child listed twice the reader keeps the later parent.
      EXPECT_EQ(doc.nodes[n.children[c]].parent, (i32)i) << what;
    }
  }
  for (u32 i = 0; i < doc.material_count; i++) {
    const GltfMaterial& g = doc.materials[i];
    const tinygltf::Material& pm = m.materials[i];
    std::string what = file + " material " + std::to_string(i);
    EXPECT_EQ(pm.name, g.name ? g.name : "") << what;
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(g.base_color_factor[k], (f32)pm.pbrMetallicRoughness.baseColorFactor[k]) << what;
    EXPECT_EQ(g.metallic_factor, (f32)pm.pbrMetallicRoughness.metallicFactor) << what;
    EXPECT_EQ(g.roughness_factor, (f32)pm.pbrMetallicRoughness.roughnessFactor) << what;
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(g.emissive_factor[k], (f32)pm.emissiveFactor[k]) << what;
    EXPECT_EQ(g.base_color_texture, (u32)pm.pbrMetallicRoughness.baseColorTexture.index) << what;
    EXPECT_EQ(g.metallic_roughness_texture, (u32)pm.pbrMetallicRoughness.metallicRoughnessTexture.index) << what;
    EXPECT_EQ(g.normal_texture, (u32)pm.normalTexture.index) << what;
    EXPECT_EQ(g.occlusion_texture, (u32)pm.occlusionTexture.index) << what;
    if (pm.occlusionTexture.index >= 0) {
      EXPECT_EQ(g.occlusion_texcoord, (u32)pm.occlusionTexture.texCoord) << what;
      EXPECT_EQ(g.occlusion_strength, (f32)pm.occlusionTexture.strength) << what;
    }
    EXPECT_EQ(g.emissive_texture, (u32)pm.emissiveTexture.index) << what;
    // Alpha modes are 0 for opaque, 1 for mask and 2 for blend, with any other text counted as
    // opaque.
    EXPECT_EQ(g.alpha_mode, pm.alphaMode == "MASK" ? 1u : pm.alphaMode == "BLEND" ? 2u : 0u) << what;
    EXPECT_EQ(g.alpha_cutoff, (f32)pm.alphaCutoff) << what;
    EXPECT_EQ(g.double_sided, pm.doubleSided ? 1u : 0u) << what;
  }
  for (u32 i = 0; i < doc.texture_count; i++) {
    EXPECT_EQ(doc.textures[i].image, (u32)m.textures[i].source) << file;
    EXPECT_EQ(doc.textures[i].sampler, (u32)m.textures[i].sampler) << file;
  }
  for (u32 i = 0; i < doc.sampler_count; i++) {
    const tinygltf::Sampler& s = m.samplers[i];
    // A filter missing from the file is -1 in tinygltf but 0 in the reader. The wrap modes need no
    // such mapping, as both sides fill in a default.
    EXPECT_EQ(doc.samplers[i].mag_filter, s.magFilter < 0 ? 0u : (u32)s.magFilter) << file;
    EXPECT_EQ(doc.samplers[i].min_filter, s.minFilter < 0 ? 0u : (u32)s.minFilter) << file;
    EXPECT_EQ(doc.samplers[i].wrap_s, (u32)s.wrapS) << file;
    EXPECT_EQ(doc.samplers[i].wrap_t, (u32)s.wrapT) << file;
  }
  for (u32 i = 0; i < doc.image_count; i++) {
    const tinygltf::Image& pi = m.images[i];
    const GltfImage& g = doc.images[i];
    EXPECT_EQ(pi.name, g.name ? g.name : "") << file;
    if (g.uri && !strncmp(g.uri, "data:", 5)) {  // tinygltf decodes these and drops the uri
      // Parsing leaves an embedded data uri as text, so data stays null; only images stored in a
      // buffer view come with their bytes.
      EXPECT_EQ(g.data, nullptr) << file;
      continue;
    }
    EXPECT_EQ(pi.mimeType, g.mime_type ? g.mime_type : "") << file;
    if (pi.bufferView >= 0) {
      const tinygltf::BufferView& v = m.bufferViews[pi.bufferView];
      ASSERT_EQ(g.size, v.byteLength) << file;
      EXPECT_EQ(memcmp(g.data, m.buffers[v.buffer].data.data() + v.byteOffset, g.size), 0) << file;
    } else {
      EXPECT_EQ(g.data, nullptr) << file;
      EXPECT_STREQ(g.uri, pi.uri.c_str()) << file;
    }
  }
  for (u32 i = 0; i < doc.skin_count; i++) {
    const GltfSkin& s = doc.skins[i];
    const tinygltf::Skin& ps = m.skins[i];
    ASSERT_EQ(s.joint_count, ps.joints.size()) << file;
    for (u32 j = 0; j < s.joint_count; j++) EXPECT_EQ(s.joints[j], (u32)ps.joints[j]) << file;
    EXPECT_EQ(s.skeleton, (u32)ps.skeleton) << file;
    // inverse_bind_count counts matrices, so it is multiplied by 16 to match the peer's flat list
    // of floats.
    if (ps.inverseBindMatrices >= 0)
      expect_floats(s.inverse_bind_matrices, s.inverse_bind_count * 16, peer_values(m, ps.inverseBindMatrices),
                    file + " inverse bind matrices");
  }
  for (u32 a = 0; a < doc.animation_count; a++) {
    const GltfAnimation& an = doc.animations[a];
    const tinygltf::Animation& pa = m.animations[a];
    ASSERT_EQ(an.channel_count, pa.channels.size()) << file;
    for (u32 c = 0; c < an.channel_count; c++) {
      const GltfChannel& ch = an.channels[c];
      const tinygltf::AnimationChannel& pc = pa.channels[c];
      const tinygltf::AnimationSampler& ps = pa.samplers[pc.sampler];
      std::string what = file + " animation " + std::to_string(a) + " channel " + std::to_string(c);
      EXPECT_EQ(ch.node, (u32)pc.target_node) << what;
      // Path codes are 0 translation, 1 rotation, 2 scale and 3 weights; an unknown name falls to
      // 0, as it does in the reader.
      u32 path = pc.target_path == "rotation" ? 1 : pc.target_path == "scale" ? 2 : pc.target_path == "weights" ? 3 : 0;
      EXPECT_EQ(ch.path, path) << what;
      EXPECT_EQ(ch.interpolation, ps.interpolation == "STEP" ? 1u : ps.interpolation == "CUBICSPLINE" ? 2u : 0u) << what;
      expect_floats(ch.keys.data, ch.keys.count, peer_values(m, ps.input), what + " keys");
      expect_floats(ch.values.data, ch.values.count, peer_values(m, ps.output), what + " values");
    }
  }
}

// Reports success without touching the pixels. The stb decoders are compiled out above, and the
// comparison needs just the image's name, type, uri and view.
bool no_image_decode(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  return true;
}

}  // namespace

TEST_F(GltfTest, RealModelsMatchTinygltf) {
  std::vector<std::string> files = {
      "BoxTextured/BoxTextured.gltf",         "BoxTexturedEmbedded/BoxTextured.gltf",
      "BoxTexturedBinary/BoxTextured.glb",     "2CylinderEngine.glb",
      "AnimatedMorphCube/AnimatedMorphCube.gltf", "simple_skin/simple_skin.gltf",
      "textureTransform/TextureTransformTest.gltf", "wrongTypes/badExtension.gltf",
      "wrongTypes/badNumber.gltf",             "wrongTypes/badString.gltf",
  };
  for (int i = 0; i < 16; i++) {
    char name[64];
    snprintf(name, sizeof(name), "Mesh_PrimitiveMode/Mesh_PrimitiveMode_%02d.gltf", i);
    files.push_back(name);
  }
  u32 animations = 0, skins = 0, targets = 0, images_in_views = 0;
  for (const std::string& f : files) {
    Capture log;
    // Drops the previous model's records before the next parse fills doc again, so memory use
    // stays at one model however long the list grows.
    arena_reset(arena);
    std::string path = kData + f;
    ASSERT_EQ(parse_file(path), 1) << f << "\n" << log.all();
    // A valid model must also be silent: a warning on any of these files fails the test.
    EXPECT_TRUE(log.lines.empty()) << f << "\n" << log.all();
    // Parsing alone does not fetch key and value arrays, so each animation is loaded before the
    // comparison reads them.
    for (u32 a = 0; a < doc.animation_count; a++) ASSERT_TRUE(gltf_load_animation(&doc, a, &alloc)) << f;
    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(no_image_decode, nullptr);
    std::string err, warn;
    // tinygltf needs to be told the format, here by file extension, while parse_file looks at the
    // first bytes.
    bool ok = path.size() > 4 && path.compare(path.size() - 4, 4, ".glb") == 0
                  ? loader.LoadBinaryFromFile(&m, &err, &warn, path)
                  : loader.LoadASCIIFromFile(&m, &err, &warn, path);
    ASSERT_TRUE(ok) << f << " " << err;
    expect_same_as_peer(doc, m, f);
    animations += doc.animation_count;
    skins += doc.skin_count;
    for (u32 i = 0; i < doc.image_count; i++) images_in_views += doc.images[i].data != nullptr;
    for (u32 i = 0; i < doc.mesh_count; i++)
      for (u32 p = 0; p < doc.meshes[i].primitive_count; p++) targets += doc.meshes[i].primitives[p].target_count;
  }
  // The loops in expect_same_as_peer pass trivially when a model has nothing to loop over. These
  // totals prove that the list really reached animations, skins, morph targets and images inside
  // buffer views.
  EXPECT_GT(animations, 0u);
  EXPECT_GT(skins, 0u);
  EXPECT_GT(targets, 0u);
  EXPECT_GT(images_in_views, 0u);
}

TEST_F(GltfTest, RealFilesThatFailOrRecord) {
  struct Case {
    const char* file;
    int ok;
    // The exact log line wanted, or null when the log is not checked for this file.
    const char* message;
  } cases[] = {
      {"gltf1/BoxTextured.gltf", 0, "gltf: unexpected end of document while reading top-level keys"},
      {"IndexOutOfRange/IndexOutOfRange.gltf", 0, "gltf: mesh 0 primitive 0 index 0 addresses vertex 255 of 24"},
      {"IndexOutOfRange/AllIndicesOutOfRange.gltf", 0, "gltf: mesh 0 primitive 0 index 0 addresses vertex 65535 of 24"},
      {"wrongTypes/badArray.gltf", 0, "gltf: unexpected end of document while reading top-level keys"},
      {"wrongTypes/badObject.gltf", 0, "gltf: unexpected end of document while reading top-level keys"},
      {"wrongTypes/badUint.gltf", 1, nullptr},
      {"draco/2CylinderEngine.gltf", 1, nullptr},
  };
  // The Draco file must stay last in the table: the checks after the loop read the document left
  // by the final pass, whose arena has not been reset yet.
  for (const Case& c : cases) {
    Capture log;
    arena_reset(arena);
    EXPECT_EQ(parse_file(kData + c.file), c.ok) << c.file << "\n" << log.all();
    if (c.message) {
      EXPECT_TRUE(log.has(c.message)) << c.file << "\n" << log.all();
    }
  }
  // The Draco model parses with its required extension recorded for the importer to refuse.
  ASSERT_EQ(doc.extensions_required.count, 1u);
  EXPECT_STREQ(doc.extensions_required.strings[0], "KHR_draco_mesh_compression");
  // badUint's base colour texture -1 reads as none.
  arena_reset(arena);
  // Parsed a second time because the Draco file has since replaced the document from the loop.
  ASSERT_EQ(parse_file(kData + "wrongTypes/badUint.gltf"), 1);
  EXPECT_EQ(doc.materials[0].base_color_texture, GLTF_NONE);
}

// Runs the Python script into a temporary folder, then works through the two lists it writes.
// cases.txt has four tab-separated columns: a label, a file, flags, and the expected log line or
// "-". values.txt gives a file, an accessor index and the floats that accessor must yield.
TEST_F(GltfTest, HandMadeDocuments) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qx_gltfXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cmd = std::string("/usr/bin/python3 ") + qx_src("@QX_SOURCE_DIR@" "/tests/lib/gltf/make_gltf.py ") + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
  FILE* f = fopen((std::string(dir) + "/cases.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[4096];
  u32 count = 0;
  while (fgets(line, sizeof(line), f)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::vector<std::string> col;
    size_t s = 0, t;
    while ((t = l.find('\t', s)) != std::string::npos) {
      col.push_back(l.substr(s, t - s));
      s = t + 1;
    }
    // What follows the last tab is the fourth column. Empty columns are kept as empty strings, so
    // the count check below catches a malformed line.
    col.push_back(l.substr(s));
    ASSERT_EQ(col.size(), 4u) << l;
    // Commas are put around the list so that a search finds whole flags. In "ok,animok" the search
    // for ",ok," hits the first flag, and "animok" alone does not count as "ok".
    const std::string& flags = "," + col[2] + ",";
    bool want_ok = flags.find(",ok,") != std::string::npos;
    bool anim = flags.find(",anim,") != std::string::npos, anim_ok = flags.find(",animok,") != std::string::npos;
    Capture log;
    arena_reset(arena);
    int got = parse_file(std::string(dir) + "/" + col[1], flags.find(",noresolver,") == std::string::npos,
                         flags.find(",glb,") != std::string::npos);
    // With the anim flag, the expected message belongs to gltf_load_animation further down and not
    // to the parse.
    bool parse_message_expected = col[3] != "-" && !anim;
    ASSERT_EQ(got, want_ok ? 1 : 0) << col[0] << "\n" << log.all();
    bool has = log.has(col[3]);
    if (parse_message_expected) {
      EXPECT_TRUE(has) << col[0] << " wants [" << col[3] << "]\n" << log.all();
    }
    bool quiet = log.lines.empty();
    // An accepted document with no message of its own must log nothing. One that is accepted with
    // a message is a warning case, checked just above.
    if (want_ok && !parse_message_expected) {
      EXPECT_TRUE(quiet) << col[0] << "\n" << log.all();
    }
    if (anim || anim_ok) {
      // Loading has to return 1 for animok and 0 for anim. The log is searched again afterwards
      // because the earlier result predates this call.
      EXPECT_EQ(gltf_load_animation(&doc, 0, &alloc), anim_ok) << col[0];
      has = log.has(col[3]);
      if (anim) {
        EXPECT_TRUE(has) << col[0] << " wants [" << col[3] << "]\n" << log.all();
      }
    }
    count++;
  }
  fclose(f);
  // Guards against a script that stops early: a short or empty list would otherwise pass without
  // testing much.
  EXPECT_GT(count, 80u);

  f = fopen((std::string(dir) + "/values.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  u32 value_lines = 0;
  while (fgets(line, sizeof(line), f)) {
    char file[256];
    u32 accessor;
    char list[2048];
    // The widths 255 and 2047 leave room for the closing zero in the two buffers. %s stops at
    // white space, so the list of numbers must be written without any.
    ASSERT_EQ(sscanf(line, "%255s\t%u\t%2047s", file, &accessor, list), 3);
    std::vector<f32> want;
    for (char* tok = strtok(list, ","); tok; tok = strtok(nullptr, ",")) want.push_back((f32)strtod(tok, nullptr));
    arena_reset(arena);
    ASSERT_EQ(parse_file(std::string(dir) + "/" + file), 1);
    f32 out[64];
    // The return value is the number of floats delivered, and it must equal the length of the
    // list. The last argument is the room in out, so a line can list at most 64 values.
    ASSERT_EQ(gltf_accessor_read_floats(doc.data, accessor, out, 64), want.size()) << accessor;
    for (size_t i = 0; i < want.size(); i++) {
      // Whole numbers must match exactly. Fractions, such as normalised components, may differ by
      // the same relative 1.2e-7 that expect_floats allows.
      if (want[i] == floorf(want[i])) {
        EXPECT_EQ(out[i], want[i]) << "accessor " << accessor << " value " << i;
      } else {
        EXPECT_LE(fabsf(out[i] - want[i]), fabsf(want[i]) * 1.2e-7f) << "accessor " << accessor << " value " << i;
      }
    }
    value_lines++;
  }
  fclose(f);
  EXPECT_EQ(value_lines, 12u);
  system((std::string("rm -rf ") + dir).c_str());
}

// One document packs in many odd but accepted inputs: missing fields, arrays that are too short,
// unknown words and numbers of the wrong kind. It must parse without a message, and the checks pin
// down what each of them turns into.
TEST_F(GltfTest, RecordDefaultsAndModelRules) {
  const char* text = R"({
    "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "images": [{"uri": "a.png"}, {"uri": "b.png"}, {"uri": "c.png"}, {"uri": "d.png"}, {"uri": "e.png"}, {"uri": "f.webp"}],
    "textures": [{"source": 2, "extensions": {"EXT_texture_webp": {"source": 5}}},
                 {"extensions": {"EXT_texture_webp": {"source": 5}}, "source": 2},
                 {"source": 1, "extensions": {"EXT_texture_webp": {"source": -1}}}],
    "samplers": [{}],
    "materials": [{}, {"alphaMode": "mask", "extras": {"k": [1, "x"]}},
                  {"alphaMode": "BLEND", "doubleSided": true, "emissiveFactor": [0.5, 0.25],
                   "occlusionTexture": {"index": 0, "texCoord": 1, "scale": 0.25},
                   "normalTexture": {"index": 1, "scale": 2, "texCoord": 1},
                   "extensions": {"KHR_materials_emissive_strength": {"emissiveStrength": 4.5}, "X": {}},
                   "pbrMetallicRoughness": {"baseColorFactor": [0.1, 0.2], "metallicFactor": 0,
                                            "baseColorTexture": {"index": 2, "extensions": {"KHR_texture_transform": {}}}}}],
    "nodes": [{"children": [1, 2]}, {"matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1], "translation": [1, 2, 3], "extras": 7},
              {"name": "n2", "mesh": 2.9}, {"children": [2], "rotation": [0, 0.5]}],
    "meshes": [{"primitives": []}, {"primitives": []}, {"primitives": [], "weights": [0.5, 1], "extras": {"a": 1, "targetNames": ["up", "down"]}}],
    "accessors": [{"componentType": 5126, "type": "MAT3", "count": 2}, {"componentType": 5126, "type": "VEC4", "count": 1}],
    "skins": [{"joints": [0], "inverseBindMatrices": 1}],
    "animations": [{"name": "go", "channels": [{"target": {"node": 0, "path": "colour"}}],
                    "samplers": [{"input": 0, "output": 0, "interpolation": "cubic"}]}],
    "extensionsUsed": ["EXT_texture_webp", "X"]
  })";
  Capture log;
  ASSERT_EQ(parse_text(text), 1) << log.all();
  EXPECT_TRUE(log.lines.empty()) << log.all();
  // Textures 0 and 1 hold the same two sources in opposite key order. Both must end at the WebP
  // image 5 and not at 2, so the extension wins wherever it stands.
  EXPECT_EQ(doc.textures[0].image, 5u);
  EXPECT_EQ(doc.textures[1].image, 5u);
  // An extension source of -1 counts as absent, so the plain source 1 stays.
  EXPECT_EQ(doc.textures[2].image, 1u);
  EXPECT_EQ(doc.textures[0].sampler, GLTF_NONE);
  // An empty sampler gets the repeat wrap mode, 10497, while an unset filter stays 0 so that it
  // can be told apart from a chosen one.
  EXPECT_EQ(doc.samplers[0].wrap_s, 10497u);
  EXPECT_EQ(doc.samplers[0].mag_filter, 0u);
  const GltfMaterial& m0 = doc.materials[0];
  for (f32 v : m0.base_color_factor) EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(m0.metallic_factor, 1.0f);
  EXPECT_EQ(m0.roughness_factor, 1.0f);
  EXPECT_EQ(m0.alpha_cutoff, 0.5f);
  EXPECT_EQ(m0.emissive_strength, 1.0f);
  EXPECT_EQ(m0.occlusion_strength, 1.0f);
  for (u32 t : {m0.base_color_texture, m0.metallic_roughness_texture, m0.normal_texture, m0.occlusion_texture, m0.emissive_texture})
    EXPECT_EQ(t, GLTF_NONE);
  EXPECT_EQ(doc.materials[1].alpha_mode, 0u);  // "mask" is not "MASK"
  // Extras are kept as the raw JSON text, spaces included, and not as parsed values.
  EXPECT_STREQ(doc.materials[1].extras, R"({"k": [1, "x"]})");
  const GltfMaterial& m2 = doc.materials[2];
  EXPECT_EQ(m2.alpha_mode, 2u);
  EXPECT_EQ(m2.double_sided, 1u);
  EXPECT_EQ(m2.emissive_factor[0], 0.5f);
  EXPECT_EQ(m2.emissive_factor[1], 0.25f);
  // A short array overwrites just the entries it has. The third emissive value keeps its default 0
  // here, and the third base colour value below keeps its default 1.
  EXPECT_EQ(m2.emissive_factor[2], 0.0f);
  EXPECT_EQ(m2.occlusion_texcoord, 1u);
  // The value is taken from the scale key of the occlusionTexture record.
  EXPECT_EQ(m2.occlusion_strength, 0.25f);
  EXPECT_EQ(m2.normal_texture, 1u);
  EXPECT_EQ(m2.emissive_strength, 4.5f);
  EXPECT_EQ(m2.base_color_factor[1], 0.2f);
  EXPECT_EQ(m2.base_color_factor[2], 1.0f);
  // An explicit 0 must survive; it is not the same as a missing factor, which becomes 1.
  EXPECT_EQ(m2.metallic_factor, 0.0f);
  EXPECT_EQ(m2.base_color_texture, 2u);
  const GltfNode* n = doc.nodes;
  EXPECT_EQ(n[1].has_matrix, 1u);
  // Matrices are stored by columns, so the translation 5, 6, 7 sits at entries 12 to 14.
  EXPECT_EQ(n[1].matrix[12], 5.0f);
  // This node has both a matrix and a translation. The reader keeps both and has_matrix tells the
  // user of the record that a matrix was given.
  EXPECT_EQ(n[1].translation[2], 3.0f);
  EXPECT_EQ(n[1].scale[0], 1.0f);
  EXPECT_STREQ(n[1].extras, "7");
  EXPECT_EQ(n[2].mesh, 2u);  // 2.9 truncates
  EXPECT_EQ(n[2].parent, 3);  // child of 0 and of 3: the later one
  EXPECT_EQ(n[1].parent, 0);
  EXPECT_EQ(n[0].parent, -1);
  EXPECT_EQ(n[3].rotation[1], 0.5f);
  // Two values were given for the rotation, so w keeps its default 1.
  EXPECT_EQ(n[3].rotation[3], 1.0f);
  EXPECT_EQ(doc.meshes[2].weight_count, 2u);
  ASSERT_EQ(doc.meshes[2].target_name_count, 2u);
  EXPECT_STREQ(doc.meshes[2].target_names[1], "down");
  EXPECT_EQ(doc.data->accessors[0].type, (u32)GLTF_SCALAR);  // MAT3 reads as SCALAR
  EXPECT_EQ(doc.skins[0].inverse_bind_matrices, nullptr);  // VEC4 accessor: none, no message
  // An unknown path or interpolation name is no error: it falls back to translation and linear.
  EXPECT_EQ(doc.animations[0].channels[0].path, (u32)GLTF_PATH_TRANSLATION);
  EXPECT_EQ(doc.animations[0].channels[0].interpolation, (u32)GLTF_LINEAR);
  EXPECT_STREQ(doc.extensions_used.strings[1], "X");
  EXPECT_EQ(doc.images[5].data, nullptr);

  // Only the asset record and the scene list: every count 0.
  ASSERT_EQ(parse_text(R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": []}]})"), 1);
  // doc still held the counts of the larger document, so zeros here also show that a parse clears
  // what an earlier one left.
  EXPECT_EQ(doc.mesh_count + doc.node_count + doc.material_count + doc.animation_count + doc.data->accessor_count, 0u);
  // "meshes" before "buffers" decodes the same.
  ASSERT_EQ(parse_text(R"({"meshes": [{"primitives": [{"attributes": {"POSITION": 0, "COLOR_0": 0}}]}],
    "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 1}],
    "bufferViews": [{"buffer": 0, "byteLength": 12}],
    "buffers": [{"byteLength": 12, "uri": "data:,AACAPwAAAEAAAEBA"}]})"), 1);
  // The count is in floats: one VEC3 gives 3. The same accessor also feeds COLOR_0, where it gives
  // 4.
  ASSERT_EQ(doc.meshes[0].primitives[0].position.count, 3u);
  EXPECT_EQ(doc.meshes[0].primitives[0].position.data[2], 3.0f);
  const GltfFloats& rgba = doc.meshes[0].primitives[0].color0;  // VEC3 colours get alpha 1
  ASSERT_EQ(rgba.count, 4u);
  EXPECT_EQ(rgba.data[2], 3.0f);
  EXPECT_EQ(rgba.data[3], 1.0f);
}

TEST_F(GltfTest, AccessorReadsAndUris) {
  // A hand-built data table: one 64-byte buffer.
  u8 buf[64];
  // Each byte holds its own position, so a byte read from offset i must yield i. Bytes 16 to 19
  // are then replaced by a number too large for 16 bits.
  for (u32 i = 0; i < 64; i++) buf[i] = (u8)i;
  u32 big = 70000;
  memcpy(buf + 16, &big, 4);
  const u8* bufs[1] = {buf};
  u32 sizes[1] = {64};
  // View 0 spans the whole buffer. View 1 starts at byte 60 and is 8 long, so it ends at 68, past
  // the 64 bytes that exist.
  GltfBufferView views[2] = {{0, 0, 64, 0}, {0, 60, 8, 0}};
  GltfAccessor acc[4] = {};
  // 67108864 elements of 4 components are exactly 268435456 scalars, the largest count accepted.
  // The next accessor has one element more and must fail. Neither has a view, so the count alone
  // decides.
  acc[0] = {GLTF_NONE, 0, GLTF_FLOAT, GLTF_VEC4, 67108864};
  acc[1] = {GLTF_NONE, 0, GLTF_FLOAT, GLTF_VEC4, 67108865};
  acc[2] = {0, 16, GLTF_UNSIGNED_INT, GLTF_SCALAR, 1};
  acc[3] = {0, 0, GLTF_UNSIGNED_BYTE, GLTF_SCALAR, 3};
  GltfData d = {bufs, sizes, nullptr, 1, views, 2, acc, 4, 0};
  Capture log;
  EXPECT_EQ(gltf_accessor_scalar_count(&d, &acc[0]), 268435456u);
  EXPECT_EQ(d.data_error, 0u);
  EXPECT_EQ(gltf_accessor_scalar_count(&d, &acc[1]), 0u);
  EXPECT_TRUE(log.has("gltf: accessor of 67108865 elements exceeds the 268435456 scalar limit"));
  EXPECT_EQ(d.data_error, 1u);
  d.data_error = 0;
  // A view past its buffer fails every read, also one of 0 bytes.
  EXPECT_EQ(gltf_view_bytes(&d, 1, 0, 0), nullptr);
  EXPECT_TRUE(log.has("gltf: bufferView 1 reads bytes 0..0 past its end (view 8 bytes at 60, buffer 64 bytes)"));
  // Cleared by hand so that the check after the joint and index reads shows whether those reads
  // raised an error of their own.
  d.data_error = 0;
  u16* joints;
  ASSERT_EQ(gltf_accessor_read_u16(&d, 2, &alloc, &joints), 1u);
  // 70000 does not fit in 16 bits and is held at the maximum. Plain truncation would give 4464, a
  // believable but wrong joint.
  EXPECT_EQ(joints[0], 65535);
  u32 wide, count;
  void* idx;
  // Returns the size in bytes: three byte-sized indices are widened to 16 bits, which makes 6. The
  // 32-bit accessor below keeps its width and gives 4.
  EXPECT_EQ(gltf_accessor_read_indices(&d, 3, &wide, &count, &alloc, &idx), 6u);
  EXPECT_EQ(wide, 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(((u16*)idx)[2], 2);
  EXPECT_EQ(gltf_accessor_read_indices(&d, 2, &wide, &count, &alloc, &idx), 4u);
  EXPECT_EQ(wide, 1u);
  EXPECT_EQ(((u32*)idx)[0], 70000u);
  EXPECT_EQ(d.data_error, 0u);

  // Uris.
  const u8* data;
  u32 size;
  EXPECT_FALSE(gltf_load_uri(nullptr, "", &data, &size, &alloc));
  // A data uri carries its own bytes, so it loads with a null resolver.
  ASSERT_TRUE(gltf_load_uri(nullptr, "data:text/plain;base64,aGVsbG8=", &data, &size, &alloc));
  EXPECT_EQ(std::string((const char*)data, size), "hello");
  std::vector<std::string> seen;
  // Records the uri as the resolver receives it, after percent decoding, and answers with one
  // fixed byte so that the load succeeds.
  GltfResolver spy = {[](void* user, const char* uri, const u8** out, u32* n, Allocator*) {
                        ((std::vector<std::string>*)user)->push_back(uri);
                        *out = (const u8*)"x";
                        *n = 1;
                        return 1;
                      },
                      &seen};
  EXPECT_TRUE(gltf_load_uri(&spy, "a%20b%41%4a.png", &data, &size, &alloc));
  // A broken escape is passed on unchanged: here one hex digit is missing, and in the next uri
  // "g1" is not hex and the last "%" has nothing after it.
  EXPECT_TRUE(gltf_load_uri(&spy, "c%2", &data, &size, &alloc));
  EXPECT_TRUE(gltf_load_uri(&spy, "d%g1%", &data, &size, &alloc));
  // An escaped zero byte would cut the name short at "e". It is refused before the resolver is
  // asked, so seen holds three names and not four.
  EXPECT_FALSE(gltf_load_uri(&spy, "e%00f", &data, &size, &alloc));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "a bAJ.png");
  EXPECT_EQ(seen[1], "c%2");
  EXPECT_EQ(seen[2], "d%g1%");
}

// Channels use samplers 0, 0, 1, 0 in that order. The first two share one key array; the last one
// uses sampler 0 again, but after a channel with another sampler, so it gets its own copy.
TEST_F(GltfTest, ChannelsShareKeysOnlyWhenConsecutive) {
  // The three accessors read the same 24 bytes with counts 2, 6 and 3. Six values are two VEC3 for
  // the translation and scale channels with 2 keys, and two weights per key for the weights
  // channel with 3.
  const char* text = R"({"buffers": [{"uri": "data:,AAAAAAAAgD8AAABAAABAQAAAgEAAAKBA"}],
    "bufferViews": [{"buffer": 0, "byteLength": 24}],
    "accessors": [{"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 2},
                  {"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 6},
                  {"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 3}],
    "nodes": [{}],
    "animations": [{"channels": [{"sampler": 0, "target": {"node": 0}}, {"sampler": 0, "target": {"node": 0, "path": "scale"}},
                                 {"sampler": 1, "target": {"node": 0, "path": "weights"}}, {"sampler": 0, "target": {"node": 0}}],
                    "samplers": [{"input": 0, "output": 1}, {"input": 2, "output": 1, "interpolation": "STEP"}]}]})";
  Capture log;
  ASSERT_EQ(parse_text(text), 1) << log.all();
  ASSERT_TRUE(gltf_load_animation(&doc, 0, &alloc)) << log.all();
  const GltfChannel* c = doc.animations[0].channels;
  EXPECT_EQ(c[0].keys.data, c[1].keys.data);
  EXPECT_NE(c[0].keys.data, c[3].keys.data);
  // Values are not shared, even though both channels name the same output accessor.
  EXPECT_NE(c[0].values.data, c[1].values.data);
  EXPECT_EQ(c[3].keys.count, 2u);
  EXPECT_EQ(c[2].keys.data[2], 2.0f);
  EXPECT_EQ(c[2].interpolation, (u32)GLTF_STEP);
  // The document has one animation, so index 1 must be refused and not read past the array.
  EXPECT_FALSE(gltf_load_animation(&doc, 1, &alloc));
}

// A budget allocator over an arena: refuses (null) past its budget, like the importer's.
struct Budget {
  Arena* arena;
  // Bytes still allowed. It only goes down, as nothing is given back.
  u64 left;
  static void* alloc(void* ctx, u64 size, u64 align, i32 zero) {
    Budget* b = (Budget*)ctx;
    // The alignment is counted as well, as the most that padding could cost. A refusal leaves the
    // budget as it was, so a smaller request can still succeed later.
    if (size + align > b->left) return nullptr;
    b->left -= size + align;
    return arena_alloc(b->arena, size, align, zero);
  }
};

TEST_F(GltfTest, AllocationLimits) {
  // Each accessor without a view asks for a zeroed 1 GiB array.
  std::string text = R"({"accessors": [)";
  // The count sits exactly at the scalar limit: 268435456 floats of 4 bytes are 1 GiB. It
  // therefore passes the limit check, and the refusal has to come from the allocator.
  for (int i = 0; i < 8; i++) text += std::string(i ? "," : "") + R"({"componentType": 5126, "type": "VEC4", "count": 67108864})";
  text += R"(], "meshes": [{"primitives": [)";
  // One primitive per accessor, so a parse that went through would need 8 GiB, well beyond the
  // fixture's arena too.
  for (int i = 0; i < 8; i++) text += std::string(i ? "," : "") + "{\"attributes\": {\"POSITION\": " + std::to_string(i) + "}}";
  text += "]}]}";
  Budget b = {arena, MB(256)};
  // Just alloc and ctx are set and any other member stays zero, so the null returned by
  // Budget::alloc is the reader's sign that memory has run out.
  Allocator budget = {};
  budget.alloc = Budget::alloc;
  budget.ctx = &b;
  Capture log;
  EXPECT_EQ(gltf_parse(text.data(), (u32)text.size(), &resolver, &doc, &budget), 0);
  EXPECT_TRUE(log.has("gltf: out of memory")) << log.all();
  // The same through an arena that reports its room: refused before the arena would stop.
  Arena* small = arena_create(MB(64), KB(64));
  Allocator sa = {};
  arena_allocator(&sa, small);
  // Cleared before each further attempt; otherwise the message from the one before would satisfy
  // the next check.
  log.lines.clear();
  EXPECT_EQ(gltf_parse(text.data(), (u32)text.size(), &resolver, &doc, &sa), 0);
  EXPECT_TRUE(log.has("gltf: out of memory")) << log.all();
  arena_destroy(small);
  // A text of 2^32 - 1 bytes is refused without copying it (only its first byte is looked at).
  log.lines.clear();
  // The real string is a single character, so the reader has to refuse on the stated size before
  // it scans the text. Adding one to this size in a u32 would wrap to 0.
  EXPECT_EQ(gltf_parse("{", 0xFFFFFFFFu, &resolver, &doc, &alloc), 0);
  EXPECT_TRUE(log.has("gltf: the json document is malformed or truncated"));
  // The stated size decides, not the text: the pointer holds a valid "{}", but 0 bytes make an
  // empty document.
  EXPECT_EQ(gltf_parse("{}", 0, &resolver, &doc, &alloc), 0);
  EXPECT_TRUE(log.has("gltf: empty document"));
}
