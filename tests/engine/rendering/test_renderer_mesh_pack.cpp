// Vertex packing's fixed vectors, mesh splitting's edge cases and the cooked submesh decoder's
// hand-made streams (one triangle, a shared edge, degenerate triangles, a short index list,
// indices past the vertex count, a restart code, a five-byte varint, truncated streams).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <vector>

#include "os/core/os_thread_context.h"
#include "renderer_test_util.h"

std::vector<u8> mesh_test_blob(u32 index_count, u32 vertex_count, const f32* box, u32 flags, const std::vector<u8>& indices,
                               const std::vector<u8>& vertices);
std::vector<u8> mesh_test_ans(const std::vector<i16>& values);
std::vector<u8> mesh_test_vertex_stream(const std::vector<std::vector<u8>>& streams);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);
void* mesh_test_blob_exact(const u32* words, const f32* box, const u8* a, u32 alen, const u8* b, u32 blen);
void mesh_test_blob_exact_free(void* record, u32 alen, u32 blen);

namespace {

// The calling thread as lane 0 of 1, so that decoding finds its lane's scratch arenas.
struct LaneContext {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  LaneContext() {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
  }
  ~LaneContext() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct ScratchArena {
  LaneContext lane;
  Arena* arena = arena_create(1ull << 30, 0);
  Allocator a;
  ScratchArena() { arena_allocator(&a, arena); }
  ~ScratchArena() { arena_destroy(arena); }
};

u32 pack_one(v3 p, v3 n, const v4* t, u32 word, MeshPackVerticesDesc base = {}) {
  MeshPackVerticesDesc d = base;
  d.vertex_count = 1;
  d.positions = &p;
  d.normals = &n;
  d.tangents = t;
  if (!d.pos_extent[0]) {
    d.pos_extent[0] = d.pos_extent[1] = d.pos_extent[2] = 1.0f;
    d.uv_extent[0] = d.uv_extent[1] = 1.0f;
  }
  u32 w[12] = {};
  mesh_pack_vertex_words(w, &d);
  return w[word];
}

TEST(RendererMeshPack, FixedVectors) {
  v3 up = {0, 0, 1};
  // Positions on the box faces, outside it, and a flat axis.
  MeshPackVerticesDesc box = {};
  box.pos_min[0] = -1, box.pos_min[1] = 2, box.pos_min[2] = 0;
  box.pos_extent[0] = 2, box.pos_extent[1] = 4, box.pos_extent[2] = 1e-6f;
  box.uv_extent[0] = box.uv_extent[1] = 1;
  EXPECT_EQ(pack_one({-1, 2, 0}, up, nullptr, 0, box), 0u);
  EXPECT_EQ(pack_one({1, 6, 0}, up, nullptr, 0, box), 0xFFFFFFFFu);
  EXPECT_EQ(pack_one({-5, 9, 0}, up, nullptr, 0, box), 0xFFFF0000u);
  EXPECT_EQ(pack_one({0, 4, 0}, up, nullptr, 0, box) & 0xFFFF, 32768u);
  EXPECT_EQ(pack_one({0, 4, 0}, up, nullptr, 1, box) & 0xFFFF, 0u);
  // Normals: (0, 0, -1) packs u 32767, v 1023; (0, 0, 0) packs u 0, v 512.
  struct N {
    v3 n;
    u32 u16v, v10;
  } normals[] = {{{0, 0, -1}, 32767, 1023}, {{0, 0, 0}, 0, 512}, {{0, 0, 1}, 0, 512}, {{1, 0, 0}, 32767, 512},
                 {{-1, 0, 0}, (u32)(u16)-32767, 512}, {{0, 1, 0}, 0, 1023}, {{0, -1, 0}, 0, 0}};
  for (const N& c : normals) {
    EXPECT_EQ(pack_one({0, 0, 0}, c.n, nullptr, 1) >> 16, c.u16v) << c.n.x << " " << c.n.y << " " << c.n.z;
    EXPECT_EQ(pack_one({0, 0, 0}, c.n, nullptr, 2) & 0x3FF, c.v10);
  }
  // Without tangents: tangent x 1023, y 512, both sign bits.
  u32 w2 = pack_one({0, 0, 0}, up, nullptr, 2);
  EXPECT_EQ((w2 >> 10) & 0x3FF, 1023u);
  EXPECT_EQ((w2 >> 20) & 0x3FF, 512u);
  EXPECT_EQ(w2 >> 30, 3u);
  v4 tan = {0, 1, -0.5f, -1};
  w2 = pack_one({0, 0, 0}, up, &tan, 2);
  EXPECT_EQ((w2 >> 10) & 0x3FF, 512u);
  EXPECT_EQ((w2 >> 20) & 0x3FF, 1023u);
  EXPECT_EQ(w2 >> 30, 0u);
  // A tangent past the unit range clamps rather than wrapping its 10 bits.
  v4 big = {4, -7, 0, 1};
  w2 = pack_one({0, 0, 0}, up, &big, 2);
  EXPECT_EQ((w2 >> 10) & 0x3FF, 1023u);
  EXPECT_EQ((w2 >> 20) & 0x3FF, 0u);
  // Weights.
  struct W {
    f32 w[4];
    u32 word;
  } weights[] = {{{0.5f, 0.5f, 0, 0}, 127u | 128u << 8},
                 {{0, 0, 0, 0}, 0},
                 {{1, 0, 0, 0}, 255},
                 {{0, 0, 0, 3}, 255u << 24},
                 {{1, 1, 1, 1}, 63u | 64u << 8 | 64u << 16 | 64u << 24},
                 {{-1, 1, 0, 0}, 255u << 8},
                 {{NAN, INFINITY, 1, 0}, 255u << 16},
                 {{5, -9, 0, 0}, 255u}};
  for (const W& c : weights) EXPECT_EQ(mesh_pack_weights(c.w[0], c.w[1], c.w[2], c.w[3]), c.word) << c.w[0] << " " << c.w[1];
  // Half floats.
  struct H {
    f32 v;
    u16 h;
  } halves[] = {{1.0f, 0x3C00}, {-2.0f, 0xC000}, {1e-5f, 0}, {1e5f, 0x7C00}, {-1e5f, 0xFC00}, {0.5f, 0x3800}, {65504.0f, 0x7BFF}};
  for (const H& c : halves) EXPECT_EQ(mesh_pack_half(c.v), c.h) << c.v;
  // Non-finite positions, UVs and normals count as 0.
  MeshPackVerticesDesc nf = box;
  v2 bad_uv = {NAN, INFINITY};
  nf.uvs = &bad_uv;
  EXPECT_EQ(pack_one({NAN, INFINITY, -INFINITY}, up, nullptr, 0, nf), pack_one({0, 0, 0}, up, nullptr, 0, nf));
  EXPECT_EQ(pack_one({0, 0, 0}, {NAN, 0, INFINITY}, nullptr, 1, nf), pack_one({0, 0, 0}, {0, 0, 0}, nullptr, 1, nf));
  EXPECT_EQ(pack_one({0, 0, 0}, up, nullptr, 3, nf), 0u);
}

// Random meshes of every layout (strides 4 to 12) with boundary values packed here and by a numpy
// model written from the layout's rules (test_renderer_mesh_pack_model.py, Debian's python3):
// equal word for word.
TEST(RendererMeshPack, MatchesNumpyModel) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<f32> uni(-1.5f, 1.5f);
  auto pick = [&](std::initializer_list<f32> special, f32 lo, f32 hi) {
    std::vector<f32> v(special);
    u32 r = rng() % (v.size() + 4);
    return r < v.size() ? v[r] : lo + (hi - lo) * (f32)(rng() % 100001) / 100000.0f;
  };
  std::vector<u8> file;
  auto put = [&](const void* p, size_t n) { file.insert(file.end(), (const u8*)p, (const u8*)p + n); };
  std::vector<u32> expect;
  u32 cases = 0;
  std::set<u32> strides;
  put(&cases, 4);
  for (u32 combo = 0; combo < 288; combo++) {
    u32 c = combo;
    u32 tan = c % 2; c /= 2;
    u32 uvs = c % 2; c /= 2;
    u32 uv1 = c % 2; c /= 2;
    u32 col = c % 3; c /= 3;
    u32 aux = c % 2; c /= 2;
    u32 onr = c % 2; c /= 2;
    u32 jnt = c % 3;
    const u32 vc = 24;
    f32 box[10] = {uni(rng), uni(rng), uni(rng), 0.5f + (f32)(rng() % 100), 1e-6f, 2.0f, uni(rng), uni(rng), 1.0f, 1e-6f};
    if (combo % 5 == 0) box[3] = 1e-6f;
    std::vector<v3> pos(vc), nrm(vc), onrm(vc);
    std::vector<v4> tg(vc), cl(vc), wt(vc);
    std::vector<v2> uv(vc), u1(vc);
    std::vector<u32> ax(vc);
    std::vector<u16> jt(4 * vc);
    const f32 inf = INFINITY, nan = NAN;
    for (u32 i = 0; i < vc; i++) {
      for (u32 k = 0; k < 3; k++) {
        f32 lo = box[k], hi = box[k] + box[3 + k];
        (&pos[i].x)[k] = pick({lo, hi, lo - 1, hi + 1, nan, inf, -inf}, lo, hi);
      }
      const v3 seams[] = {{0, 0, -1}, {0, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0.5f, -0.5f, 0}, {-0.3f, 0.2f, -0.5f}, {nan, 0, 1}, {0, 0, 1}};
      nrm[i] = rng() % 2 ? seams[rng() % 8] : v3{uni(rng), uni(rng), uni(rng)};
      onrm[i] = rng() % 2 ? seams[rng() % 8] : v3{uni(rng), uni(rng), uni(rng)};
      tg[i] = v4{pick({1, -1, 0, 2, nan}, -1.2f, 1.2f), pick({1, -1, 0, -3}, -1, 1), pick({0, -0.0f}, -1, 1), pick({1, -1, 0}, -1, 1)};
      uv[i] = v2{pick({box[6], box[6] + 1, nan}, -2, 2), pick({box[7], inf}, -2, 2)};
      u1[i] = v2{pick({0, 1, -0.5f, 1.5f}, 0, 1), pick({0, 1, nan}, 0, 1)};
      if (col == 2)
        cl[i] = v4{pick({1, -2, 1e-5f, 1e5f, 65504, 6.1e-5f, 6.0e-5f, -0.0f, nan, inf}, -70000, 70000), pick({0.5f}, -1, 1),
                   pick({3.14159f}, -10, 10), pick({1}, 0, 1)};
      else
        cl[i] = v4{pick({0, 1, -1, 2, nan, inf}, 0, 1), pick({0.5f}, -0.2f, 1.2f), pick({1}, 0, 1), pick({0}, 0, 1)};
      ax[i] = rng();
      for (u32 k = 0; k < 4; k++) jt[4 * i + k] = (u16)(jnt == 2 ? rng() : rng() % 256);
      const v4 ties[] = {{0.5f, 0.5f, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}, {-1, 2, 0, 0}, {nan, 1, 1, 0}, {0.2f, 0.2f, 0.2f, 0.4f}};
      wt[i] = rng() % 2 ? ties[rng() % 7] : v4{(f32)(rng() % 1000) / 999, (f32)(rng() % 1000) / 999, (f32)(rng() % 10) / 9, 0};
    }
    MeshPackVerticesDesc d = {};
    d.vertex_count = vc;
    d.positions = pos.data(), d.normals = nrm.data();
    d.tangents = tan ? tg.data() : nullptr;
    d.uvs = uvs ? uv.data() : nullptr;
    d.uvs1 = uv1 ? u1.data() : nullptr;
    d.colors = col ? cl.data() : nullptr;
    d.colors_f16 = col == 2;
    d.aux = aux ? ax.data() : nullptr;
    d.outline_normals = onr ? onrm.data() : nullptr;
    d.joint_indices = jnt ? jt.data() : nullptr;
    d.joint_weights = jnt ? wt.data() : nullptr;
    d.joint_index_bits = jnt == 2 ? 16 : 8;
    memcpy(d.pos_min, box, 12), memcpy(d.pos_extent, box + 3, 12), memcpy(d.uv_min, box + 6, 8), memcpy(d.uv_extent, box + 8, 8);
    u32 stride = mesh_pack_stride(&d);
    strides.insert(stride);
    std::vector<u32> words(vc * stride);
    mesh_pack_vertex_words(words.data(), &d);
    expect.insert(expect.end(), words.begin(), words.end());
    u32 flags = tan | uvs << 1 | uv1 << 2 | (col != 0) << 3 | (col == 2) << 4 | aux << 5 | onr << 6 | (jnt != 0) << 7 | (jnt == 2) << 8;
    u32 head[2] = {vc, flags};
    put(head, 8), put(box, 40), put(pos.data(), 12 * vc), put(nrm.data(), 12 * vc);
    if (tan) put(tg.data(), 16 * vc);
    if (uvs) put(uv.data(), 8 * vc);
    if (uv1) put(u1.data(), 8 * vc);
    if (col) put(cl.data(), 16 * vc);
    if (aux) put(ax.data(), 4 * vc);
    if (onr) put(onrm.data(), 12 * vc);
    if (jnt) put(jt.data(), 8 * vc), put(wt.data(), 16 * vc);
    cases++;
  }
  EXPECT_EQ(strides.size(), 9u);  // 4 .. 12
  memcpy(file.data(), &cases, 4);
  std::string in = ::testing::TempDir() + "pack_model_in.bin", out = ::testing::TempDir() + "pack_model_out.bin";
  FILE* f = fopen(in.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  std::string here = QX_RENDER_TEST_SOURCE_DIR;
  std::string cmd = "/usr/bin/python3 " + here + "/test_renderer_mesh_pack_model.py " + in + " " + out;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<u32> got(expect.size() + 1);
  size_t n = fread(got.data(), 4, got.size(), f);
  fclose(f);
  ASSERT_EQ(n, expect.size());
  u32 mismatches = 0;
  for (size_t i = 0; i < expect.size(); i++)
    if (expect[i] != got[i] && mismatches++ < 10) ADD_FAILURE() << "word " << i << ": ours " << std::hex << expect[i] << " numpy " << got[i];
  EXPECT_EQ(mismatches, 0u);
}

TEST(RendererMeshPack, StridesAndJointWidth) {
  ScratchArena s;
  v3 pos[2] = {{0, 0, 0}, {1, 1, 1}};
  v3 nrm[2] = {{0, 0, 1}, {0, 0, 1}};
  v2 uv[2] = {{0, 0}, {1, 1}};
  v4 col[2] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
  u32 aux[2] = {7, 9};
  u16 joints[8] = {0, 1, 2, 255, 3, 4, 5, 6};
  v4 wts[2] = {{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}};
  u16 idx[3] = {0, 1, 0};
  SubMeshDesc d = {};
  d.vertex_count = 2, d.index_count = 3, d.indices = idx, d.positions = pos, d.normals = nrm;
  d.bounds = {{0, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(mesh_pack_submesh_desc(&d, &s.a).vertex_stride, 4u);
  d.uvs = uv, d.uvs1 = uv, d.colors = col, d.colors_f16 = 1, d.aux = aux, d.outline_normals = nrm;
  d.joint_indices = joints, d.joint_weights = wts;
  MeshPackedVertices p = mesh_pack_submesh_desc(&d, &s.a);
  EXPECT_EQ(p.joint_index_bits, 8u);
  EXPECT_EQ(p.vertex_stride, 11u);
  joints[5] = 256;
  p = mesh_pack_submesh_desc(&d, &s.a);
  EXPECT_EQ(p.joint_index_bits, 16u);
  EXPECT_EQ(p.vertex_stride, 12u);
  EXPECT_EQ(p.has_uv1 + p.has_colors + p.colors_f16 + p.has_aux + p.has_outline_normals, 5u);
  EXPECT_EQ(p.vertices[12 + 5], 0x3C000000u);              // second vertex: half r = 0, g = 1
  EXPECT_EQ(p.vertices[12 + 6], 0x3C000000u);              // b = 0, a = 1
  EXPECT_EQ(p.vertices[12 + 7], 9u);                       // aux
  EXPECT_EQ(p.vertices[12 + 9], 3u | 256u << 16);          // 16-bit joints
  EXPECT_EQ(p.vertices[12 + 10], 5u | 6u << 16);
  EXPECT_EQ(p.vertices[12 + 11], 127u | 128u << 8);        // weights
  EXPECT_EQ(p.indices, idx);
}

TEST(RendererMeshSplit, EdgeCases) {
  ScratchArena s;
  // A strip of quads: (2 n) vertices, each quad two triangles over four vertices.
  auto strip = [&](u32 verts, std::vector<u32>* idx, std::vector<v3>* pos, std::vector<v3>* nrm) {
    pos->resize(verts), nrm->assign(verts, v3{0, 0, 1});
    for (u32 i = 0; i < verts; i++) (*pos)[i] = v3{(f32)(i / 2), (f32)(i % 2), (f32)(i % 7)};
    idx->clear();
    for (u32 q = 0; q + 3 < verts; q += 2) {
      idx->insert(idx->end(), {q, q + 1, q + 2});
      idx->insert(idx->end(), {q + 2, q + 1, q + 3});
    }
  };
  std::vector<u32> idx;
  std::vector<v3> pos, nrm;
  for (u32 verts : {65534u, 65536u}) {
    strip(verts, &idx, &pos, &nrm);
    SubMeshDesc d = {};
    d.vertex_count = verts, d.index_count = (u32)idx.size(), d.index_format = GPU_INDEX_FORMAT_U32, d.indices = idx.data();
    d.positions = pos.data(), d.normals = nrm.data();
    MeshDesc m = mesh_desc_split(&d, &s.a);
    EXPECT_EQ(m.submesh_count, verts <= 65535 ? 1u : 2u) << verts;
    u32 total = 0;
    for (u32 k = 0; k < m.submesh_count; k++) {
      const SubMeshDesc& p = m.submeshes[k];
      EXPECT_EQ(p.index_format, (u32)GPU_INDEX_FORMAT_U16);
      EXPECT_LE(p.vertex_count, 65535u);
      const u16* pi = (const u16*)p.indices;
      EXPECT_EQ(pi[0], 0);
      EXPECT_EQ(pi[1], 1);
      EXPECT_EQ(pi[2], 2);
      EXPECT_EQ(p.bounds.max.x, (f32)(verts / 2 - 1));
      EXPECT_EQ(p.bounds.max.z, 6.0f);
      total += p.index_count;
    }
    EXPECT_EQ(total, (u32)idx.size());
  }
  // Exactly 65,535 distinct vertices in a fan of triangles is one part; one more makes two.
  for (u32 verts : {65535u, 65536u}) {
    std::vector<u32> fan;
    for (u32 i = 1; i + 1 < verts; i++) fan.insert(fan.end(), {0, i, i + 1});
    pos.assign(verts, v3{1, 2, 3}), nrm.assign(verts, v3{0, 0, 1});
    SubMeshDesc d = {};
    d.vertex_count = verts, d.index_count = (u32)fan.size(), d.index_format = GPU_INDEX_FORMAT_U32, d.indices = fan.data();
    d.positions = pos.data(), d.normals = nrm.data();
    EXPECT_EQ(mesh_desc_split(&d, &s.a).submesh_count, verts == 65535 ? 1u : 2u);
  }
  // Unused vertices are dropped; a degenerate first triangle numbers fewer vertices.
  v3 p5[5] = {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  v3 n5[5] = {};
  u16 i6[6] = {3, 3, 2, 2, 4, 0};
  SubMeshDesc d = {};
  d.vertex_count = 5, d.index_count = 6, d.indices = i6, d.positions = p5, d.normals = n5;
  d.bounds = {{-100, -100, -100}, {100, 100, 100}};
  MeshDesc m = mesh_desc_split(&d, &s.a);
  ASSERT_EQ(m.submesh_count, 1u);
  EXPECT_EQ(m.submeshes[0].vertex_count, 4u);
  const u16* o = (const u16*)m.submeshes[0].indices;
  EXPECT_EQ(std::vector<u16>(o, o + 6), (std::vector<u16>{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(m.submeshes[0].bounds.max.x, 1.0f);  // the input's own box is ignored
  EXPECT_EQ(m.submeshes[0].uvs, nullptr);
}

TEST(RendererMeshSplitDeathTest, Assertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  v3 p[3] = {};
  u32 idx[4] = {0, 1, 3, 0};
  SubMeshDesc d = {};
  d.vertex_count = 3, d.positions = p, d.normals = p, d.indices = idx, d.index_format = GPU_INDEX_FORMAT_U32;
  d.index_count = 4;
  EXPECT_DEATH({ ScratchArena s; mesh_desc_split(&d, &s.a); }, "4 indices is not a triangle list");
  d.index_count = 0;
  EXPECT_DEATH({ ScratchArena s; mesh_desc_split(&d, &s.a); }, "0 indices is not a triangle list");
  d.index_count = 3;
  EXPECT_DEATH({ ScratchArena s; mesh_desc_split(&d, &s.a); }, "triangle 0 indexes vertex 3 of 3");
  d.normals = nullptr;
  EXPECT_DEATH({ ScratchArena s; mesh_desc_split(&d, &s.a); }, "needs vertices, positions and normals \\(3 vertices\\)");
}

// ---------------------------------------------------------------------------------------------
// Decoder streams made by hand

const f32 kBox[10] = {0, 0, 0, 2047, 2047, 2047, 0, 0, 1, 1};
// The decoded position of quantised value q in kBox (table entry times the extent).
f32 deq(u32 q) { return (f32)q * (1.0f / 2047.0f) * 2047.0f; }

std::vector<u8> index_stream(std::vector<u8> body, u32 tris, std::vector<u8> aux = {}) {
  std::vector<u8> s = {0xE1};
  s.insert(s.end(), body.begin(), body.end());
  (void)tris;
  aux.resize(16, 0);
  s.insert(s.end(), aux.begin(), aux.end());
  return s;
}

// A vertex stream for flags 0 whose positions in order numbers are `q` (3 per order number) with
// delta coding only; the other streams are zero.
std::vector<u8> delta_positions(const std::vector<i16>& residuals, u32 vertices) {
  std::vector<i16> zeros((u64)vertices * 4, 0);
  std::vector<i16> n3(zeros.begin(), zeros.begin() + 3 * vertices), n2(zeros.begin(), zeros.begin() + 2 * vertices);
  return mesh_test_vertex_stream({mesh_test_ans(residuals), mesh_test_ans(n3), mesh_test_ans(zeros), mesh_test_ans(n2)});
}

std::vector<u16> indices_of(const SubMeshDesc& d) {
  const u16* p = (const u16*)d.indices;
  return std::vector<u16>(p, p + d.index_count);
}

TEST(RendererMeshDecode, HandMadeStreams) {
  ScratchArena s;
  RenderLogCapture log;
  log.install();
  // One triangle: order 0, 1, 2 for vertices 1, 2, 0, all delta coded.
  {
    std::vector<u8> is = index_stream({0xF0}, 1);
    std::vector<u8> blob = mesh_test_blob(3, 3, kBox, 0, is, delta_positions({10, 20, 30, 1, 1, 1, 5, -3, 2}, 3));
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 1, 2}));
    EXPECT_EQ(d.positions[1].x, deq(10));
    EXPECT_EQ(d.positions[2].y, deq(21));
    EXPECT_EQ(d.positions[0].x, deq(16));
    EXPECT_EQ(d.positions[0].y, deq(18));
    EXPECT_EQ(d.positions[0].z, deq(33));
    EXPECT_EQ(d.normals[0].x, -1.0f);
  }
  // Two triangles over a shared edge: vertex 3 predicted as v2 + v1 - v0.
  {
    std::vector<u8> is = index_stream({0xF0, 0x10}, 2);
    std::vector<u8> blob = mesh_test_blob(6, 4, kBox, 0, is, delta_positions({100, 100, 100, 10, 0, 0, 0, 10, 0, 1, 2, 3}, 4));
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 1, 2, 2, 1, 3}));
    // v1 = 100, v2 = 110,100,100, v0 = 110,110,100, v3 = v2 + v1 - v0 + (1, 2, 3) = 101, 92, 103.
    EXPECT_EQ(d.positions[3].x, deq(101));
    EXPECT_EQ(d.positions[3].y, deq(92));
    EXPECT_EQ(d.positions[3].z, deq(103));
  }
  // A degenerate triangle by varints (a five-byte one among them): its vertices 3 and 4 are numbered
  // last in vertex order; a restart code 0xFE with aux byte 0 repeats (0, 1, 2).
  {
    std::vector<u8> is = index_stream({0xF0, 0xFF, 0xFE, 0xFF, 0x86, 0x80, 0x80, 0x80, 0x70, 0x00, 0x02, 0x00}, 3);
    std::vector<u8> blob =
        mesh_test_blob(9, 5, kBox, 0, is, delta_positions({1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}, 5));
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 1, 2, 3, 3, 4, 0, 1, 2}));
    // Orders: v1 0, v2 1, v0 2, v3 3, v4 4: x = 1 + order number.
    for (u32 v = 0; v < 5; v++) EXPECT_EQ(d.positions[v].x, deq(1 + (v == 0 ? 2 : v == 1 ? 0 : v == 2 ? 1 : v))) << v;
  }
  // Index count 4: one triangle, the fourth index 0.
  {
    std::vector<u8> is = index_stream({0xF0}, 1);
    std::vector<u8> blob = mesh_test_blob(4, 3, kBox, 0, is, delta_positions({5, 5, 5, 0, 0, 0, 0, 0, 0}, 3));
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 1, 2, 0}));
    EXPECT_EQ(d.positions[0].x, deq(5));
  }
  // Indices past the vertex count: attributes and indices all zero.
  {
    std::vector<u8> is = index_stream({0xF0}, 1);
    std::vector<u8> blob = mesh_test_blob(3, 2, kBox, 8, is, delta_positions({5, 5, 5, 0, 0, 0}, 2));
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 0, 0}));
    EXPECT_EQ(d.positions[0].x, 0.0f);
    EXPECT_EQ(d.normals[1].z, 0.0f);
    ASSERT_NE(d.colors, nullptr);
    EXPECT_EQ(d.colors[1].w, 0.0f);
  }
  // A varint running into the auxiliary table ends decoding with one error; the whole triangles
  // before it stay.
  {
    log.lines.clear();
    std::vector<u8> is = index_stream({0xF0, 0xFF, 0xFF, 0x86}, 2);
    is[4] = 0x86;  // continuation bit set: the varint would read the auxiliary table
    std::vector<u8> blob = mesh_test_blob(6, 5, kBox, 0, is, {});
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>{0, 1, 2, 0, 0, 0}));
    EXPECT_EQ(log.count("submesh 'test submesh'"), 1u);
  }
  // A stream shorter than its code bytes and auxiliary table counts as empty.
  {
    std::vector<u8> is = {0xE1, 0xF0, 0, 0};
    std::vector<u8> blob = mesh_test_blob(6, 3, kBox, 0, is, {});
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    EXPECT_EQ(indices_of(d), (std::vector<u16>(6, 0)));
  }
  // Vertex stream sizes that do not fit: every attribute zero.
  {
    std::vector<u8> vs = delta_positions({5, 5, 5, 0, 0, 0, 0, 0, 0}, 3);
    for (u32 cut : {1u, 7u, (u32)vs.size() - 1}) {
      std::vector<u8> blob = mesh_test_blob(3, 3, kBox, 0, index_stream({0xF0}, 1), std::vector<u8>(vs.begin(), vs.begin() + cut));
      SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
      EXPECT_EQ(d.positions[0].x, 0.0f) << cut;
    }
    u32 huge = 0x7FFFFFFF;
    memcpy(vs.data(), &huge, 4);
    std::vector<u8> blob = mesh_test_blob(3, 3, kBox, 0, index_stream({0xF0}, 1), vs);
    EXPECT_EQ(submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a).positions[0].x, 0.0f);
  }
  log.remove();
}

// Random index streams using every code kind (edge codes with each FIFO reference, 0xF0-0xFD with
// an auxiliary table, 0xFE, 0xFF, varints of 1 to 5 bytes) and random residuals made by an
// independent python3 model of the decoder (test_renderer_mesh_decode_model.py), which also
// decodes them; then six real meshes (grids with and without a hole, a random soup, degenerate
// and non-manifold ones, 65,535 shuffled vertices) encoded by the model's encoder, whose decoding
// it checked against the source (indices exact, attributes within one quantisation step). The
// residuals are ANS-coded here; the decoded indices, positions and normals equal the model's
// exactly.
TEST(RendererMeshDecode, MatchesPythonModel) {
  ScratchArena s;
  os_log_set_sink([](const LogSinkRecord*, void*) {}, nullptr);
  std::string here = QX_RENDER_TEST_SOURCE_DIR;
  std::string path = ::testing::TempDir() + "decode_model_cases.bin";
  std::string cmd = "/usr/bin/python3 " + here + "/test_renderer_mesh_decode_model.py " + path;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<u8> all;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.insert(all.end(), buf, buf + n);
  fclose(f);
  size_t at = 0;
  auto take = [&](void* dst, size_t bytes) {
    ASSERT_LE(at + bytes, all.size());
    memcpy(dst, all.data() + at, bytes);
    at += bytes;
  };
  u32 cases = 0;
  take(&cases, 4);
  EXPECT_EQ(cases, 66u);  // 60 random streams, 6 encoded meshes
  u32 mismatched = 0, zeroed = 0;
  for (u32 c = 0; c < cases; c++) {
    u32 head[3];
    take(head, 12);
    const u32 ic = head[0], vc = head[1];
    std::vector<u8> stream(head[2]);
    take(stream.data(), stream.size());
    f32 box[10] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    take(box, 24);
    std::vector<i16> rp(3 * vc), rn(3 * vc);
    take(rp.data(), rp.size() * 2);
    take(rn.data(), rn.size() * 2);
    std::vector<u16> want_idx(ic);
    take(want_idx.data(), ic * 2);
    std::vector<f32> want_pos(3 * vc), want_nrm(3 * vc);
    take(want_pos.data(), want_pos.size() * 4);
    take(want_nrm.data(), want_nrm.size() * 4);
    std::vector<u8> vs = mesh_test_vertex_stream({mesh_test_ans(rp), mesh_test_ans(rn), mesh_test_ans(std::vector<i16>(4 * vc, 0)),
                                                  mesh_test_ans(std::vector<i16>(2 * vc, 0))});
    std::vector<u8> blob = mesh_test_blob(ic, vc, box, 0, stream, vs);
    TempScope scope;
    temp_scope_begin(&scope, s.arena);
    SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)blob.data(), &s.a);
    bool same = memcmp(d.indices, want_idx.data(), ic * 2) == 0 && memcmp(d.positions, want_pos.data(), 12ull * vc) == 0 &&
                memcmp(d.normals, want_nrm.data(), 12ull * vc) == 0;
    if (!same && mismatched++ < 5) ADD_FAILURE() << "case " << c << ": " << ic << " indices, " << vc << " vertices";
    bool all_zero = true;
    for (u32 i = 0; i < ic; i++) all_zero &= want_idx[i] == 0;
    zeroed += all_zero;
    temp_scope_end(&scope);
  }
  EXPECT_EQ(mismatched, 0u);
  EXPECT_GE(zeroed, 6u);  // the cases with an index past the vertex count
  EXPECT_LT(zeroed, cases);
  os_log_set_sink(nullptr, nullptr);
}

TEST(RendererMeshDecode, VarintAndDequantTable) {
  ScratchArena s;
  const u8 five[] = {0x86, 0x80, 0x80, 0x80, 0x7F};
  const u8* c = five;
  EXPECT_EQ(mesh_index_decode_varint(&c, 10), 10u + 0x78000003u);  // bits past 32 of the fifth byte drop
  EXPECT_EQ(c, five + 5);
  const u8 neg[] = {0x01};
  c = neg;
  EXPECT_EQ(mesh_index_decode_varint(&c, 0), 0xFFFFFFFFu);
  const f32* t = mesh_dequant_table(8, &s.a);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[255], 255.0f * (1.0f / 255.0f));
  EXPECT_EQ(t[17], 17.0f * (1.0f / 255.0f));
}

// Every truncation and single-byte change of either array of valid records decodes and packs
// inside the arrays (the sanitizer build checks the reads) with no index past the vertex count.
TEST(RendererMeshDecode, DamagedRecordsStayInBounds) {
  ScratchArena s;
  os_log_set_sink([](const LogSinkRecord*, void*) {}, nullptr);
  for (u32 flags : {0u, 11u, 15u}) {
    std::vector<u8> blob = mesh_test_strip_blob(4, flags, flags + 1);
    u32 words[4];
    f32 box[10];
    const u8* streams[2];
    u32 lengths[2];
    mesh_blob_read_submesh((const SubMeshBlobAsset*)blob.data(), words, box, streams, lengths, nullptr);
    std::vector<u8> arrays[2] = {std::vector<u8>(streams[0], streams[0] + lengths[0]),
                                 std::vector<u8>(streams[1], streams[1] + lengths[1])};
    auto run = [&](const std::vector<u8>& a, const std::vector<u8>& b) {
      void* rec = mesh_test_blob_exact(words, box, a.data(), (u32)a.size(), b.data(), (u32)b.size());
      TempScope scope;
      temp_scope_begin(&scope, s.arena);
      MeshPackedVertices p = mesh_pack_vertices((const SubMeshBlobAsset*)rec, nullptr, &s.a);
      for (u32 i = 0; i < p.index_count; i++) ASSERT_LT(p.indices[i], p.vertex_count);
      temp_scope_end(&scope);
      mesh_test_blob_exact_free(rec, (u32)a.size(), (u32)b.size());
    };
    for (u32 which = 0; which < 2; which++) {
      for (u32 len = 0; len < arrays[which].size(); len++) {
        std::vector<u8> cut(arrays[which].begin(), arrays[which].begin() + len);
        which ? run(arrays[0], cut) : run(cut, arrays[1]);
      }
      for (u32 at = 0; at < arrays[which].size(); at++)
        for (u32 v : {0x00u, 0xFFu, 0x80u, 0x01u, 0x7Fu}) {
          std::vector<u8> m = arrays[which];
          m[at] = (u8)(v == 0x01u || v == 0x80u ? m[at] ^ v : v);
          which ? run(arrays[0], m) : run(m, arrays[1]);
        }
    }
  }
  os_log_set_sink(nullptr, nullptr);
}

}  // namespace
